// Fallback printers for decoder groups that are not built into this program:
// the byte count and a hex dump. The decoder groups' own definitions replace
// these at link time.
#include "tools/trace/decoders.h"

#include <cctype>

namespace {

// Prints rows of sixteen bytes; the last row takes the remainder. Twenty bytes give a row of 16 at
// offset 0 and a row of 4 at offset 16, and a count of zero prints nothing.
void dumpBytes(FILE* out, const uint8_t* p, int n) {
    for (int off = 0; off < n; off += 16)
        hexDumpLine(out, p + off, off, n - off < 16 ? n - off : 16);
}

// The size in the header is capped at kMaxData, so a dump driven by it stays inside the entry's
// data array.
int entrySize(const DebugEntry* e) {
    int n = e->hdr.size;
    return n > int(dbgrec::kMaxData) ? int(dbgrec::kMaxData) : n;
}

} // namespace

__attribute__((weak)) void hexDumpLine(FILE* out, const uint8_t* bytes, int offset, int count) {
    std::fprintf(out, "  %04x: ", offset);
    for (int i = 0; i < 16; ++i) {
        // Missing bytes become three blanks, the width of a printed byte, so the text column of a
        // short row lines up with the full rows above.
        if (i < count)
            std::fprintf(out, "%02x ", bytes[i]);
        else
            std::fputs("   ", out);
    }
    std::fputc(' ', out);
    for (int i = 0; i < count; ++i)
        std::fputc(std::isprint(bytes[i]) ? bytes[i] : '.', out);
    std::fputc('\n', out);
}

__attribute__((weak)) void pppDecode(FILE* out, const DebugEntry* e) {
    std::fprintf(out, "%d bytes\n", entrySize(e));
    dumpBytes(out, e->data, entrySize(e));
}

__attribute__((weak)) void rawDecode(FILE* out, const DebugEntry* e) {
    std::fprintf(out, "%d bytes\n", entrySize(e));
    dumpBytes(out, e->data, entrySize(e));
}

// Reports the length it is given without reading the message, and writes no newline, so the output
// line stays open.
__attribute__((weak)) void q931Print(FILE* out, const uint8_t* msg, int length) {
    std::fprintf(out, "Q.931 %d bytes", length);
    (void)msg;
}

__attribute__((weak)) void q931PrintIe(FILE* out, int protocolDiscriminator, int elementKey,
                                       const uint8_t* lengthOctet) {
    // The element's length is the first octet at the pointer; a null pointer prints as 0 bytes.
    std::fprintf(out, "IE %02x/%02x %d bytes", protocolDiscriminator, elementKey,
                 lengthOctet ? lengthOctet[0] : 0);
}

__attribute__((weak)) void facilityDecode(FILE* out, const uint8_t* lengthOctet) {
    std::fprintf(out, "facility %d bytes", lengthOctet ? lengthOctet[0] : 0);
}

__attribute__((weak)) void xlogDecode(FILE* out, const DebugEntry* e, int) {
    std::fprintf(out, "%d bytes\n", entrySize(e));
    dumpBytes(out, e->data, entrySize(e));
}

__attribute__((weak)) void multiXlogDecode(FILE* out, const DebugEntry* e) {
    std::fprintf(out, "%d bytes\n", entrySize(e));
    dumpBytes(out, e->data, entrySize(e));
}

__attribute__((weak)) void capiDecode(FILE* out, const DebugEntry* e) {
    std::fprintf(out, "%d bytes\n", entrySize(e));
    dumpBytes(out, e->data, entrySize(e));
}
