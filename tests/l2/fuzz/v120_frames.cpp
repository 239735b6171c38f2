// libFuzzer target: frames off the line into a V.120 instance (v120_rx) in
// each of its states. The first input byte chooses the instance:
//   bits 0-2  the state the scripted prefix leads to: 0 disconnected,
//             1 establishing, 2 connected, 3 releasing, 4 frame rejected,
//             5 negotiating (code 15), 6 connected with the V.42bis decoder
//             and encoder active (code 15), 7 as 2
//   bit 3     modulo 8 (else 128)
//   bit 4     B2 code 15 (else 8; states 5 and 6 always 15)
// then the steps of fuzz_steps.h.
#include "l2/xid.h"
#include "tests/l2/fuzz/fuzz_steps.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    const uint8_t state = mode & 7;
    const bool mod8 = mode & 8;
    const uint8_t code = (state == 5 || state == 6 || (mode & 0x10)) ? 15 : 8;
    // N1 512, addresses 0x00 0x01, window 7.
    const uint8_t cfg[] = {6, 0x00, 0x02, 0, 0, uint8_t(mod8 ? 7 : 127), 7};
    l2fuzz::runLink(data, size, code, cfg, 1, [&](l2fuzz::Link& l) {
        const uint8_t sabme = mod8 ? 0x3F : 0x7F;
        if (state == 1 || state == 3) {
            l.user.request(DL_ESTABLISH);
            l.pass();
        }
        if (state == 2 || state >= 4) l.frame({0x00, 0x01, sabme});
        if (state == 6) {
            // The peer's XID offers what this side offers: V.42bis both ways.
            uint8_t info[kXidMaxLength];
            uint16_t n = 0;
            xid_build(info, &n, l.user.l2);
            std::vector<uint8_t> f{0x00, 0x01, 0xBF};
            f.insert(f.end(), info, info + n);
            l.frame(f);
            l.frame({0x00, 0x01, uint8_t(mod8 ? 0x11 : 0x01), uint8_t(mod8 ? 0x00 : 0x01)}); // RR with P
        } else if (state == 2 || state == 4 || state == 7) {
            if (code == 15) l.frame({0x00, 0x01, uint8_t(mod8 ? 0x11 : 0x01), uint8_t(mod8 ? 0x00 : 0x01)});
        }
        if (state == 3) {
            l.frame({0x02, 0x01, uint8_t(sabme == 0x7F ? 0x73 : 0x73)});
            l.user.request(DL_RELEASE);
            l.pass();
        }
        if (state == 4) l.frame({0x00, 0x01, 0x0B}); // undefined: FRMR
    });
    env.forget();
    return 0;
}
