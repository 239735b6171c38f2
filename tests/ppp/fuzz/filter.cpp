// libFuzzer target: the PPP filter's parsers on one line of an adapter. The
// input is a feature byte, a bearer byte and then frames, each a header byte
// (bit 7: received from the peer, else sent by the local engine; bits 0..6 and
// the next byte: the length) and its bytes. The frames go through the send
// or receive filter in order, so that negotiations advance across them; each
// frame sits in a buffer of exactly its size (every other received one with
// a few spare bytes, as receive buffers have, for a patch in place), and its
// masked copy and BAP options text are made too. Traces are on.
#include "ppp/ppp_if.h"
#include "ppp/ppp_parse.h"
#include "sys/base/sys_services.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct Env : TracedMachine {
    PppAdapter adapter{};
    PppLine lines[2]{};
    Env() {
        sys_InitializeLock(&adapter.lock);
        adapter.lines = 2;
        adapter.line = lines;
        pppAdapters[0] = &adapter;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 2) return 0;
    const uint32_t features = uint32_t(data[0]) << 8 | (data[0] & 0x0F);
    const uint32_t bearers[] = {1, 2, 4, 8, 0x10, 0x40};
    const uint32_t bearer = bearers[data[1] % 6];
    env.adapter.features = features;
    for (uint16_t i = 0; i < 2; ++i) {
        PppLine& l = env.lines[i];
        std::memset(&l, 0, sizeof l);
        l.lineIndex = i;
        l.adapterIndex = 0;
        l.state = PPP_LINE_CONNECTED;
        l.bearer = bearer;
        pppResetOptionBlock(&l.local, i, features, bearer);
        pppResetOptionBlock(&l.remote, i, features, bearer);
        l.substitute.data = l.substituteData;
        l.substitute.bufSize = sizeof l.substituteData;
    }
    PppLine* line = &env.lines[1];
    size_t pos = 2;
    while (pos + 2 <= size) {
        const bool received = data[pos] & 0x80;
        size_t len = size_t(data[pos] & 0x7F) << 8 | data[pos + 1];
        pos += 2;
        if (len > size - pos) len = size - pos;
        const size_t spare = received && (len & 1) ? 8 : 0;
        std::unique_ptr<uint8_t[]> frame(new uint8_t[len + spare ? len + spare : 1]);
        if (len) std::memcpy(frame.get(), data + pos, len);
        pos += len;
        pktDesc block{};
        block.bufSize = uint32_t(len + spare);
        block.dataLen = uint32_t(len);
        block.data = frame.get();
        PppFilterResult result{};
        if (received) {
            pppRecvFilter(line, &block, &result);
            if (block.dataLen > block.bufSize) __builtin_trap();
        } else {
            line->held = nullptr;
            pppSendFilter(line, &block, &result);
        }
        uint8_t masked[2200];
        uint32_t hidden = 0;
        pppMaskedCopy(frame.get(), block.dataLen, masked, sizeof masked, &hidden);
        char text[200];
        BAPoptions(frame.get(), block.dataLen, text, sizeof text);
        if (std::strlen(text) >= sizeof text) __builtin_trap();
    }
    pppDetectMultilink(line);
    env.forget();
    return 0;
}
