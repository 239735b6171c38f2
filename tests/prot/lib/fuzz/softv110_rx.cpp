// Random B-channel byte streams into the soft V.110 framer's receive side:
// the frame search, the S/X handshake and the data extraction into the
// receive blocks, with start/stop characters or HDLC frames in the data
// bits. Byte 0 picks the rate code (low nibble), the mode (bit 4: HDLC) and
// whether the framer starts synchronised (bit 5); byte 1 is the character
// format, byte 2 the maximum frame length in tens of bytes; the rest is
// the line. A receive block never holds more than 2048 bytes.
#include "prot/lib/softv110.h"

#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    auto ch = std::make_unique<SoftV110Channel>();
    const uint8_t block[7] = {6, 0, uint8_t(data[0] & 0x0F), data[1], 0, 0, 0};
    ch->max_frame = uint16_t(data[2] * 10);
    if (!v110_setup(ch.get(), block, (data[0] & 0x10) ? 2 : 1)) return 0;
    softv110_switch_on(ch.get());
    ch->v110State = (data[0] & 0x20) ? 4 : 2;
    data += 3;
    size -= 3;
    static uint8_t out[160 + 80];
    while (size) {
        size_t n = size < 160 ? size : 160;
        softv110_process(ch.get(), data, n, out);
        softv110_tick(ch.get());
        data += n;
        size -= n;
        uint16_t len = 0;
        while (const uint8_t* p = softv110_block(ch.get(), &len)) {
            if (len > kV110BlockData) std::abort();
            volatile uint8_t sink = len ? p[len - 1] : 0;
            (void)sink;
            softv110_block_done(ch.get());
        }
    }
    return 0;
}
