// Generated firmware files of the simulated boards, shared by the tests and
// the lab: ustar archives, protocol images and DSP download combifiles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

struct TarMember {
    std::string name;
    Bytes data;
};
// A POSIX ustar archive of the members, ended by two zero blocks.
Bytes makeTar(const std::vector<TarMember>& members);

// A protocol image of `length` bytes (at least 208): a byte pattern, header
// words 104 to 127 left zero, the identification text at 128.
Bytes makeProtocolImage(uint32_t length, const std::string& identification);

// One image of a DSP combifile.
struct DspImage {
    std::vector<uint16_t> cardBits; // bits of its card bitmap
    uint16_t values[7] = {};        // A to G
    uint16_t memoryBlocks = 0;
    uint16_t segments = 0;
    Bytes extension;
    std::string name;
    Bytes data[5];
    // Overrides for broken files.
    uint16_t version = 0x0100;
    int headerLength = -1; // -1: 82 + extension size
};
struct DspCombi {
    std::string description = "Generated DSP code";
    std::vector<std::pair<uint16_t, uint16_t>> cardTypes; // card type, bit number
    uint16_t bitmapLength = 2;
    Bytes headerExtension;
    std::vector<DspImage> images;
    uint16_t version = 0x0100;
};
Bytes makeDspCombi(const DspCombi& combi);

} // namespace sim
