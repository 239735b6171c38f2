// libFuzzer target: Facility element contents (protocol profile and BER).
#include "tests/support/null_stream.h"
#include "tools/trace/decoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Hands the input to facilityDecode as a length octet plus contents, cut to the 255 that octet can
// state and held in a block with no spare byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* sink = nullStream();
    if (size > 255) size = 255;
    auto* ie = static_cast<uint8_t*>(std::malloc(size + 1));
    ie[0] = uint8_t(size);
    if (size) std::memcpy(ie + 1, data, size);
    facilityDecode(sink, ie);
    std::free(ie);
    return 0;
}
