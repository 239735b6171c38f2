// Card-side decoder of the host's configuration block.
#include "sim/pcinit_decode.h"

#include <cstring>

namespace sim {

// Values shorter than four bytes are zero-extended and bytes after the fourth are ignored: {0x34,
// 0x12} gives 0x1234, an empty value 0.
uint32_t PcInitElement::u32() const {
    uint32_t v = 0;
    for (size_t i = 0; i < value.size() && i < 4; ++i) v |= uint32_t(value[i]) << (8 * i);
    return v;
}

// The result points into elements, so it is valid only while that vector is neither changed nor
// destroyed.
const PcInitElement* PcInitDecoded::find(uint8_t id) const {
    for (const auto& e : elements)
        if (e.id == id) return &e;
    return nullptr;
}

// Matches come in list order, which keeps repeated ids distinguishable. The pointers have the same
// lifetime as those from find.
std::vector<const PcInitElement*> PcInitDecoded::all(uint8_t id) const {
    std::vector<const PcInitElement*> out;
    for (const auto& e : elements)
        if (e.id == id) out.push_back(&e);
    return out;
}

namespace {

// A text field is 32 bytes and need not end in 0; the length limit keeps a full field from running
// into the next one.
std::string text(const uint8_t* area, uint32_t offset) {
    const auto* p = reinterpret_cast<const char*>(area + offset);
    return std::string(p, strnlen(p, 32));
}

} // namespace

PcInitDecoded decodePcInit(const uint8_t* area, uint32_t size) {
    PcInitDecoded d;
    // This one check covers every fixed read below: the last text field starts at 192 and ends at
    // 224.
    if (size < 224) {
        d.error = "area shorter than the fixed part";
        return d;
    }
    d.tei = area[8];
    d.nt2 = area[9];
    d.didLen = area[10];
    d.watchdog = area[11];
    d.permanent = area[12];
    d.l1TristateOrQsig = area[13];
    d.stableL2 = area[14];
    d.noOrderCheck = area[15];
    d.forceLaw = area[16];
    d.lowChannel = area[18];
    d.protocol = area[19];
    d.crc4 = area[20];
    d.noHscx30 = area[21];
    d.dspInfo = area[22];
    d.cardType = area[26];
    d.oad1 = text(area, 32);
    d.osa1 = text(area, 64);
    d.spid1 = text(area, 96);
    d.oad2 = text(area, 128);
    d.osa2 = text(area, 160);
    d.spid2 = text(area, 192);
    uint32_t at = 224;
    // Leaves either at the 0 id, with end set, or with error set. On error the elements decoded so
    // far are kept and end stays 0.
    for (;;) {
        if (at >= size) {
            d.error = "element list runs past the area";
            return d;
        }
        uint8_t id = area[at];
        if (id == 0) break;
        PcInitElement e;
        e.id = id;
        e.offset = at;
        if (id & 0x80) {
            d.elements.push_back(e);
            at += 1;
            continue;
        }
        // The first test makes sure the length byte itself is readable before the second uses it.
        // At offset 224 with length 3, the element takes bytes 224 to 228, so size must be at
        // least 229.
        if (at + 2 > size || at + 2 + area[at + 1] > size) {
            d.error = "element runs past the area";
            return d;
        }
        e.value.assign(area + at + 2, area + at + 2 + area[at + 1]);
        at += 2 + area[at + 1];
        d.elements.push_back(std::move(e));
    }
    d.end = at;
    return d;
}

} // namespace sim
