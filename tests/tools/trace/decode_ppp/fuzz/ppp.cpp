// libFuzzer target: PPP frames and raw dumps from trace records. The record
// is allocated to its exact size so that any read past it is caught.
#include "tests/support/null_stream.h"
#include "tools/trace/decoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* sink = nullStream();
    if (size > dbgrec::kMaxData) size = dbgrec::kMaxData;
    auto* raw = static_cast<uint8_t*>(std::malloc(sizeof(dbgrec::DebugEntryHeader) + size));
    dbgrec::DebugEntryHeader h{
        0, uint16_t(size), dbgrec::kNewFormMarker, 1, dbgrec::msgType(18, dbgrec::KindBinary), 1};
    std::memcpy(raw, &h, sizeof h);
    if (size) std::memcpy(raw + sizeof h, data, size);
    const auto* entry = reinterpret_cast<const DebugEntry*>(raw);
    pppDecode(sink, entry);
    rawDecode(sink, entry);
    std::free(raw);
    return 0;
}
