// Random B-channel blocks into the soft HDLC framer's receive side: the flag
// hunt, zero-bit removal, aborts, check sequences and the overflow of the
// receive buffer, with transmission clocked by the same blocks. Byte 0
// picks 56 kbit/s (bit 0) and the block length (the rest, plus one); the
// rest is the line. A frame handed up never claims more than the buffer.
#include "prot/lib/softhdlc.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const uint8_t* line;
size_t lineLeft;
size_t blockLength;
uint8_t block[2 + 256];

void chipReceive(ProviderChannel* pc) {
    pc->result = 0;
    if (!lineLeft) return;
    size_t n = lineLeft < blockLength ? lineLeft : blockLength;
    bch_set_frame_word(block, uint16_t(n));
    std::memcpy(block + 2, line, n);
    line += n;
    lineLeft -= n;
    pc->frame = block;
    pc->result = 1;
}
void chipTxRoom(ProviderChannel* pc) {
    pc->result = 1;
}
void chipTransmit(ProviderChannel* pc) {
    if (pc->cont) msg_set_code(pc->cont, 0);
}
const ChannelOps chipOps = {nullptr, nullptr,     nullptr, nullptr, chipTxRoom, chipTransmit, nullptr,
                            chipReceive, nullptr, nullptr, nullptr, nullptr,    nullptr};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    auto s = std::make_unique<SoftHdlc>();
    softhdlc_init(s.get(), 1);
    ProviderChannel pc{};
    pc.ops = &chipOps;
    uint16_t kind = (data[0] & 1) ? kSoftHdlcKind56 : kSoftHdlcKind64;
    uint16_t parameter = 0;
    uint8_t channel = 1;
    softhdlc_assign(s.get(), &pc, &kind, &channel, &parameter, nullptr);
    pc.bchannel = 1;
    pc.ops->switch_on(&pc);
    blockLength = size_t(data[0] >> 1) + 1;
    line = data + 1;
    lineLeft = size - 1;
    for (int i = 0; i < 100000; ++i) {
        pc.ops->receive(&pc);
        if (!pc.result) break;
        if (bch_frame_word(pc.frame) > kSoftHdlcRxBuffer - 2) std::abort();
        softhdlc_tick(s.get());
    }
    pc.ops->release(&pc);
    return 0;
}
