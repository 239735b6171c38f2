// Generators of FPGA bitstream files.
#include "sim/bitfile_gen.h"

namespace sim {

namespace {

Bytes pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    // Seeds 0 and 1 give the same bytes; a given seed repeats its pattern on every run.
    uint32_t x = seed ? seed : 1;
    for (auto& v : b) {
        x = x * 1103515245u + 12345u;
        v = uint8_t(x >> 16);
        // Keeps 0xFF out of the body, so that no body byte can pass for the start of a bitstream.
        if (v == 0xFF) v = 0x7E;
    }
    return b;
}

// The big-endian length counts the terminating zero: "2s200pq208" gives 00 0B. An override changes
// only the low length byte; the text is still written in full.
void field(Bytes& out, char key, const std::string& text, int lengthOverride) {
    uint32_t n = uint32_t(text.size()) + 1;
    out.push_back(uint8_t(key));
    out.push_back(uint8_t(n >> 8));
    out.push_back(lengthOverride >= 0 ? uint8_t(lengthOverride) : uint8_t(n));
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

} // namespace

Bytes makeOldBitstream(uint32_t bodyBytes, uint8_t seed) {
    // The count: the bits behind the leading 0xFF (preamble and body).
    uint32_t bits = (4 + bodyBytes) * 8;
    // The 24-bit count sits between a leading 2 and a closing F nibble: 100 body bytes make 832
    // bits, 0x340, written as FF 20 00 34 0F.
    Bytes b{0xFF, uint8_t(0x20 | ((bits >> 20) & 0x0F)), uint8_t(bits >> 12), uint8_t(bits >> 4),
            uint8_t(((bits & 0x0F) << 4) | 0x0F)};
    Bytes body = pattern(bodyBytes, seed);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes makeNewBitstream(uint32_t bodyBytes, uint8_t seed) {
    Bytes b{0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0x99, 0x55, 0x66};
    Bytes body = pattern(bodyBytes, seed);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

Bytes makeXilinxBitFile(const XilinxBitFile& f) {
    Bytes out{0x00, 0x09, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x0F, 0xF0, 0x00, 0x00, 0x01};
    field(out, 'a', f.design, f.designLength);
    field(out, 'b', f.part, f.partLength);
    field(out, 'c', f.date, f.dateLength);
    field(out, 'd', f.time, f.timeLength);
    uint32_t n = uint32_t(f.bitstream.size());
    // Unlike the fields before it, 'e' has a four-byte big-endian length and no terminating zero.
    out.push_back('e');
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(n >> s));
    out.insert(out.end(), f.bitstream.begin(), f.bitstream.end());
    return out;
}

Bytes makeHeadedBitstream(const std::string& header, const Bytes& bitstream) {
    Bytes out(header.begin(), header.end());
    // The first 0xFF of the result is then the bitstream's own, which marks where the header ends.
    for (auto& v : out)
        if (v == 0xFF) v = 0xFE;
    out.insert(out.end(), bitstream.begin(), bitstream.end());
    return out;
}

} // namespace sim
