// libFuzzer target: an XID information field from the peer, parsed for each
// protocol that negotiates (V.42, X.75, V.120). Whatever the field, the
// negotiated V.42bis parameters stay within what the coder runs with.
#include "l2/xid.h"
#include "sys/base/dbg.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbgMaintEntry = fuzzFormatLine;
    static uint64_t state;
    for (uint8_t code : {9, 12, 15}) {
        L2Instance l2{};
        l2.b2_code = code;
        l2.max_frame = 2048;
        l2.window = 7;
        l2_v42bis_link(&l2)->v42bis = reinterpret_cast<L2_V42BIS_DICTIONARY*>(&state);
        xid_defaults(&l2);
        xid_parse(data, uint16_t(size > 0xFFFF ? 0xFFFF : size), &l2);
        const L2V42bisLink* x = l2_v42bis_link(&l2);
        if (x->xid_v42bis.p0 && !v42bis_params_valid(x->xid_v42bis.p1, x->xid_v42bis.p2)) std::abort();
        if (x->xid_k_o == 0 || x->xid_k_a == 0) std::abort();
        uint8_t out[kXidMaxLength];
        uint16_t n = 0;
        xid_build(out, &n, &l2);
        if (n > kXidMaxLength) std::abort();
        xid_timers(&l2, 0, 1200, 100, true);
    }
    return 0;
}
