// libFuzzer target: Q.931 messages with facility decoding on.
#include "tests/support/null_stream.h"
#include "tools/trace/decoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Feeds the input to q931Print from a heap copy of its own size, one byte for empty input, after
// setting decodeFacilities in the settings decoderSettings() returns.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* sink = nullStream();
    decoderSettings().decodeFacilities = true;
    auto* msg = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(msg, data, size);
    q931Print(sink, msg, int(size));
    std::free(msg);
    return 0;
}
