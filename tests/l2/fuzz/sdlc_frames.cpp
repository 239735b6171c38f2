// libFuzzer target: frames and provider indications off the line into an
// SDLC instance (sdlc_rx) in each of its states. The first input byte
// chooses the instance:
//   bits 0-2  the state the scripted prefix leads to: 0 disconnected,
//             1 initialisation, 2 XID exchange, 3 SNRM sent, 4 connected
//             (secondary), 5 disconnecting, 6 frame rejected, 7 connected
//             (primary)
//   bit 3     modulo 8 (else 128)
//   bit 4     channel number 1 (else 0)
//   bits 5-7  option bits 0, 3 and 4 (modem link, P/F on every I frame,
//             wait for an establish request)
// then the steps of fuzz_steps.h.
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
    const uint8_t options = uint8_t(((mode >> 5) & 1) | ((mode >> 6) & 1) << 3 | ((mode >> 7) & 1) << 4);
    // N1 1024, address 0xC1, XID information 1 2 3 for the XID exchange, options.
    const uint8_t cfg[] = {14, 0x00, 0x04, 0, 0, uint8_t(mod8 ? 7 : 127), 7, 5, 0, 0, 0, 1, 2, 3, options};
    l2fuzz::runLink(data, size, 4, cfg, (mode & 0x10) ? 1 : 0, [&](l2fuzz::Link& l) {
        const uint8_t snrm = mod8 ? 0x93 : 0xDF;
        if (options & 1) {
            softtest::softChannelIndicate(l.provider, l.id, {4, 0, 0, 6, 0, 0, 0x60, 0x09, 0, 0});
            l.pass();
        }
        switch (state) {
        case 1: l.frame({0xC1, 0xBF}); break;
        case 2:
        case 3:
        case 5:
        case 7:
            l.user.request(DL_ESTABLISH);
            l.pass();
            l2fuzz::settle(120);
            if (state == 3 || state == 5 || state == 7) l.frame({0xC1, 0xBF});
            l2fuzz::settle(120);
            if (state == 5 || state == 7) l.frame({0xC1, 0x73});
            if (state == 5) {
                l.user.request(DL_RELEASE);
                l.pass();
            }
            break;
        case 4:
        case 6:
            if (options & 0x10) {
                l.user.request(DL_ESTABLISH);
                l.pass();
            }
            l.frame({0xC1, snrm});
            if (state == 6) l.frame({0xC1, 0x3B}); // undefined: FRMR
            break;
        default: break;
        }
    });
    env.forget();
    return 0;
}
