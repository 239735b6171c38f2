// libFuzzer target: status records, detection characters and frames off the
// line into the receive slot of a V.42 instance (B2 9 or 10), with requests
// and time from above. The first input byte chooses the instance:
//   bit 0     originator (B2 10), else answerer (B2 9)
//   bits 1-2  what the configuration leaves: 0 LAPM straight to XID, 1 the
//             detection phase, 2 transparent (no LAPM, no MNP), 3 SDLC (no
//             LAPM, no MNP, a protocol required)
//   bit 3     the modem connects on modulation 21 (status passed through),
//             else 5
//   bit 4     the modem does not connect in the prefix
// then the steps of fuzz_steps.h (status records are indications: length
// byte with bit 7). At the end every message is back and no timer runs.
#include "tests/l2/fuzz/fuzz_steps.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    static const uint8_t kNegotiation[4] = {0x08, 0x00, 0x03, 0x07};
    // N1 256, then the V.42 octets: negotiation, options, break, more, no DLC element.
    const uint8_t cfg[] = {13, 0x00, 0x01, 0, 0, 0, 0, 0, 0, kNegotiation[(mode >> 1) & 3], 0, 3, 0, 0};
    const uint8_t modulation = (mode & 8) ? 21 : 5;
    l2fuzz::runLink(data, size, (mode & 1) ? 10 : 9, cfg, 0, [&](l2fuzz::Link& l) {
        if (mode & 0x10) return;
        if (mode & 1) {
            l.user.request(DL_ESTABLISH);
            l.pass();
        }
        // 28800 bit/s, round trip 10 ms: DCD on, then CTS on.
        for (uint8_t code : {2, 4}) {
            softtest::softChannelIndicate(l.provider, l.id, {code, 0, 0, modulation, 0, 0, 0x80, 0x70, 0, 0, 10, 0});
            l.pass();
        }
        l2fuzz::settle(200);
    });
    env.forget();
    return 0;
}
