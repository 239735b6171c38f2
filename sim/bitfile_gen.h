// Generated FPGA bitstream files in the three forms the downloads read: a
// raw bitstream, a bitstream behind a leading header, and a Xilinx bit file
// (header with design, part, date and time fields, then the bitstream with
// its preamble).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// A bitstream of the old form: 0xFF, the bit count in the preamble's next
// four bytes (0x2 in the upper nibble), then `bodyBytes` bytes of pattern
// (none of them 0xFF). The bit count covers the bytes behind the first.
Bytes makeOldBitstream(uint32_t bodyBytes, uint8_t seed = 1);
// A bitstream of the new form: four 0xFF bytes, the sync word 0xAA995566,
// then pattern bytes.
Bytes makeNewBitstream(uint32_t bodyBytes, uint8_t seed = 1);

struct XilinxBitFile {
    std::string design = "vsap8.ncd";
    std::string part = "2s200pq208";
    std::string date = "2005/03/14";
    std::string time = "12:34:56";
    Bytes bitstream;
    // Overrides for broken files: the low length byte written for a field
    // (-1: the true length with its terminating zero).
    int designLength = -1;
    int partLength = -1;
    int dateLength = -1;
    int timeLength = -1;
};
// The Xilinx bit-file header (fields 'a' to 'd', the 'e' length) and the bitstream.
Bytes makeXilinxBitFile(const XilinxBitFile& f);

// A bitstream behind a header of `header` bytes (none of them 0xFF).
Bytes makeHeadedBitstream(const std::string& header, const Bytes& bitstream);

} // namespace sim
