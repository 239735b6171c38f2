// libFuzzer target: the V.42bis decoder over data from the peer. The first
// input byte picks P1, P2, the operation (stream or whole frame) and the
// output limit; the rest is cut into decoder calls at the octets that follow
// each length byte. Every call must end with result 0, 1 or 2; a full output
// goes on with the same input, and no message chunk may be lost.
#ifndef V42BIS_FRAME_FUZZ
#define V42BIS_FRAME_FUZZ 0
#endif

#include "l2/v42bis.h"
#include "softstack/msg.h"
#include "sys/base/dbg.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

struct Env {
    std::vector<uint8_t> pool;
    std::unique_ptr<DICTIONARY> dict = std::make_unique<DICTIONARY>();
    Env() : pool(SetMsgPoolMemory(nullptr)) {
        SetMsgPoolMemory(pool.data());
        InitMsgPool();
        dbgMaintEntry = fuzzFormatLine;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Env env;
    if (size < 1) return 0;
    static const uint16_t p1s[] = {512, 1000, 1024, 2048};
    static const uint8_t p2s[] = {6, 32, 250, 7};
    uint8_t sel = data[0];
    uint8_t op = V42BIS_FRAME_FUZZ ? V42BIS_OP_FRAME : ((sel >> 4) & 1 ? V42BIS_OP_STREAM_V120 : V42BIS_OP_STREAM_V42);
    uint8_t mode = (sel >> 5) & 1 ? V42BIS_MODE_COMPRESSED : V42BIS_MODE_TRANSPARENT;
    uint16_t limit = (sel >> 6) & 1 ? 40 : 2048;
    v42bis_init_dictionary(env.dict.get(), p1s[sel & 3], p2s[(sel >> 2) & 3], op, mode);
    uint32_t before = msg_free_count();
    size_t at = 1;
    while (at < size) {
        size_t n = std::min<size_t>(data[at], size - at - 1);
        const uint8_t* in = data + at + 1;
        at += 1 + n;
        for (int rounds = 0; rounds < 200; ++rounds) {
            MsgBuf* m = msg_alloc();
            if (!m) std::abort();
            MsgCursor c{m, 0};
            int r = v42bis_decode(env.dict.get(), in, uint16_t(n), &c, limit);
            if (r < 0 || r > 2 || c.offset > limit) std::abort();
            msg_free(m);
            if (r != V42BIS_OUTPUT_FULL) break;
        }
    }
    if (msg_free_count() != before) std::abort();
    return 0;
}
