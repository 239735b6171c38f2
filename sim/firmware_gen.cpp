// Generators of the firmware files the simulated boards load.
#include "sim/firmware_gen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Writes the low byte first over two bytes that must already exist; the buffer is not grown.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void append(Bytes& b, const Bytes& more) {
    for (uint8_t x : more) b.push_back(x);
}
void appendText(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// `width - 1` octal digits (the low ones of a larger value) and a NUL, as tar writes its numbers.
void octal(Bytes& h, size_t at, size_t width, uint64_t v) {
    // Fills from the right, so 0644 in a field of width 8 becomes "0000644" and the NUL.
    for (size_t i = width - 1; i-- > 0; v >>= 3) h[at + i] = uint8_t('0' + (v & 7));
    h[at + width - 1] = 0;
}

} // namespace

Bytes makeTar(const std::vector<TarMember>& members) {
    Bytes out;
    for (const auto& m : members) {
        Bytes h(512, 0);
        // A name over 100 bytes is cut, and one of exactly 100 fills the field without a NUL.
        std::memcpy(h.data(), m.name.data(), std::min<size_t>(m.name.size(), 100));
        octal(h, 100, 8, 0644);
        octal(h, 108, 8, 0);
        octal(h, 116, 8, 0);
        octal(h, 124, 12, m.data.size());
        octal(h, 136, 12, 0);
        h[156] = '0';
        std::memcpy(&h[257], "ustar", 6);
        h[263] = '0';
        h[264] = '0';
        // The checksum is taken with its own field counted as eight spaces, so they must be in
        // place before the sum.
        std::memset(&h[148], ' ', 8);
        unsigned sum = 0;
        for (uint8_t c : h)
            sum += c;
        // Width 7 gives six digits and a NUL; the eighth byte of the field keeps its space.
        octal(h, 148, 7, sum);
        append(out, h);
        append(out, m.data);
        // Pads to the next 512-byte block: 1212 bytes grow to 1536. An aligned size stays, so an
        // empty member adds just its header.
        out.resize((out.size() + 511) / 512 * 512, 0);
    }
    out.resize(out.size() + 1024, 0);
    return out;
}

Bytes makeProtocolImage(uint32_t length, const std::string& identification) {
    Bytes img(length);
    for (uint32_t i = 0; i < length; ++i)
        img[i] = uint8_t(i * 13 + 5);
    for (uint32_t i = 104; i < 128 && i < length; ++i)
        img[i] = 0;
    for (size_t i = 0; i < identification.size() && 128 + i < length; ++i)
        img[128 + i] = uint8_t(identification[i]);
    // The text gets its NUL only if a byte is left after it; a longer text was cut at the image
    // end.
    if (128 + identification.size() < length) img[128 + identification.size()] = 0;
    return img;
}

Bytes makeDspCombi(const DspCombi& c) {
    Bytes out(62, 0);
    // The 34 characters go in without a NUL; the zeroed bytes up to offset 48 end the text.
    std::memcpy(out.data(), "Ostav.Wempt DSP Download Combifile", 34);
    put16(out, 48, c.version);
    put16(out, 50, uint16_t(62 + c.headerExtension.size()));
    put16(out, 52, uint16_t(c.description.size()));
    put16(out, 54, uint16_t(c.cardTypes.size()));
    put16(out, 58, uint16_t(c.images.size()));
    put16(out, 60, c.bitmapLength);
    append(out, c.headerExtension);
    appendText(out, c.description);
    for (auto [type, bit] : c.cardTypes) {
        Bytes e(4);
        put16(e, 0, type);
        put16(e, 2, bit);
        append(out, e);
    }
    for (const auto& img : c.images) {
        Bytes bitmap(c.bitmapLength, 0);
        // Bit 9 sets mask 0x02 in byte 1. A bit beyond the bitmap is left out.
        for (uint16_t bit : img.cardBits)
            if (bit / 8u < bitmap.size()) bitmap[bit / 8] |= uint8_t(1u << (bit % 8));
        append(out, bitmap);
        Bytes h(82, 0);
        // The count of 29 is explicit because the text holds a NUL in its middle, where a string
        // copy would stop.
        std::memcpy(h.data(), "Ostav.Wempt DSP Download\0File", 29);
        put16(h, 48, img.version);
        for (int i = 0; i < 4; ++i)
            put16(h, 50 + 2 * size_t(i), img.values[i]);
        // An override goes in unchanged while the whole extension is still appended, so the header
        // can disagree with the contents on purpose.
        put16(h, 58, uint16_t(img.headerLength >= 0 ? img.headerLength : int(82 + img.extension.size())));
        put16(h, 60, uint16_t(img.name.size()));
        put16(h, 62, uint16_t(img.data[0].size()));
        put16(h, 64, img.memoryBlocks);
        put16(h, 66, uint16_t(img.data[1].size()));
        put16(h, 68, img.segments);
        put16(h, 70, uint16_t(img.data[2].size()));
        put16(h, 72, img.values[4]);
        put16(h, 74, uint16_t(img.data[3].size()));
        put16(h, 76, img.values[5]);
        put16(h, 78, uint16_t(img.data[4].size()));
        put16(h, 80, img.values[6]);
        append(out, h);
        append(out, img.extension);
        appendText(out, img.name);
        // The blocks must follow in index order, the order of their lengths at offsets 62, 66, 70,
        // 74 and 78.
        for (const auto& d : img.data)
            append(out, d);
    }
    return out;
}

} // namespace sim
