// The card firmware's reading of the configuration block the host writes
// into the interface area before the processor starts: the fixed part, the
// element list from offset 224 and its end. Tests compare it with what the
// host was configured with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct PcInitElement {
    uint8_t id = 0;
    uint32_t offset = 0;        // where the element starts
    std::vector<uint8_t> value; // empty for ids with bit 7 (id byte only)
    uint32_t u32() const;       // the value's first bytes, little-endian
};

struct PcInitDecoded {
    // Fixed part.
    uint8_t tei = 0, nt2 = 0, didLen = 0, watchdog = 0, permanent = 0, l1TristateOrQsig = 0, stableL2 = 0,
            noOrderCheck = 0, forceLaw = 0, lowChannel = 0, protocol = 0, crc4 = 0, noHscx30 = 0, dspInfo = 0,
            cardType = 0;
    std::string oad1, osa1, spid1, oad2, osa2, spid2;
    std::vector<PcInitElement> elements;
    uint32_t end = 0;  // offset of the final 0 byte
    std::string error; // empty when the list is well formed and ended
    // The first element with this id (null: none).
    const PcInitElement* find(uint8_t id) const;
    std::vector<const PcInitElement*> all(uint8_t id) const;
};

// Decodes the block at `area` (`size` bytes readable).
PcInitDecoded decodePcInit(const uint8_t* area, uint32_t size);

} // namespace sim
