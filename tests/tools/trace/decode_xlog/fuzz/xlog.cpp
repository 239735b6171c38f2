// libFuzzer target for the adapter-log and CAPI 2.0 decoders. The first input
// byte picks the entry (adapter log normal / compact, multi-entry log, CAPI),
// the rest is the record's data, held in a buffer of exactly that size so that
// any read past the record is caught. The frames and signalling messages the
// log carries go on to the real hex dump and Q.931 decoder.
#include "tests/support/null_stream.h"
#include "tools/trace/decoders.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    unsigned which = data[0] & 3;
    size_t n = size - 1;
    if (n > dbgrec::kMaxData) n = dbgrec::kMaxData;
    auto* raw = static_cast<uint8_t*>(std::malloc(dbgrec::kHeaderSize + n));
    dbgrec::DebugEntryHeader h{0, uint16_t(n), dbgrec::kNewFormMarker, 1, dbgrec::msgType(which == 2 ? 6 : 5,
                                                                                            dbgrec::KindBinary),
                               1};
    std::memcpy(raw, &h, sizeof h);
    if (n) std::memcpy(raw + dbgrec::kHeaderSize, data + 1, n);
    const auto* entry = reinterpret_cast<const DebugEntry*>(raw);
    FILE* out = nullStream();
    switch (which) {
    case 0: xlogDecode(out, entry, 0); break;
    case 1: xlogDecode(out, entry, 1); break;
    case 2: multiXlogDecode(out, entry); break;
    default: capiDecode(out, entry); break;
    }
    std::free(raw);
    return 0;
}
