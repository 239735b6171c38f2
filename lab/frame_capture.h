// The data frames the B channels of a run carry, written as they cross to a
// classic pcap file of link type PPP (9), one record a frame, stamped with
// the virtual clock; flushed after every frame, so that a reader sees the
// frames while the lab still runs. Meant for calls that carry PPP.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace lab {

class FrameCapture {
public:
    // False when the file cannot be written.
    bool open(const std::string& path);
    bool isOpen() const { return f_.is_open(); }
    void add(uint64_t micros, const std::vector<uint8_t>& frame);

private:
    void u32(uint32_t v);
    std::ofstream f_;
};

} // namespace lab
