// Stand-ins for hexDumpLine and q931Print while the PPP / Q.931 decoder group
// is not part of the build. They print a plain, recognisable form; the tests
// build their expectations by calling the same functions, so they hold with
// the real printers too.
#ifndef XLOG_TESTS_WITH_PPP_DECODER

#include "tools/trace/decoders.h"

void hexDumpLine(FILE* out, const uint8_t* bytes, int offset, int count) {
    if (count <= 0) return;
    if (count > 16) count = 16;
    std::fprintf(out, "\n  0x%04x ", unsigned(offset));
    for (int i = 0; i < count; ++i) std::fprintf(out, " %02X", bytes[i]);
}

void q931Print(FILE* out, const uint8_t* msg, int length) {
    std::fprintf(out, "<q931 %d:", length);
    for (int i = 0; i < length; ++i) std::fprintf(out, " %02X", msg[i]);
    std::fprintf(out, ">");
}

#endif
