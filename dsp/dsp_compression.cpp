// The compression and error-correction options of a modem connection, taken
// from the B2 configuration element and the driver-wide modem values.
#include "dsp/dsp.h"

#include <algorithm>
#include <cstring>

void dsp_compression_options(const uint8_t* element, uint8_t* out) {
    std::memset(out, 0, kDspCompressionBlock);
    if (element && element[0] > 8) {
        const uint32_t length = element[0]; // element[1..length] are its bytes
        const uint32_t c = 9 + uint32_t(element[7] | element[8] << 8);
        if (c + 3 <= length) {
            out[0] = element[c];
            out[1] = element[c + 1];
            out[2] = element[c + 2] & 3;
            out[3] = element[c + 3];
            // A length-prefixed field to skip, then the DLC element.
            const uint32_t skip = c + 4;
            if (skip <= length) {
                const uint32_t dlc = skip + 1 + element[skip];
                if (dlc <= length) {
                    const uint32_t n = std::min<uint32_t>({element[dlc], 31, length - dlc});
                    out[4] = uint8_t(n);
                    std::memcpy(out + 5, element + dlc + 1, n);
                }
            }
        }
    }
    out[0] |= dsp_mgmt.modem.protocol_neg;
    out[1] |= dsp_mgmt.modem.protocol_opt;
    if (dsp_mgmt.modem.break_config) out[2] = dsp_mgmt.modem.break_config;
}
