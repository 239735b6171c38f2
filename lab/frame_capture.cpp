// The B channels' data frames as a pcap file.
#include "lab/frame_capture.h"

namespace lab {

namespace {
constexpr uint32_t kPcapMagic = 0xA1B2C3D4;
constexpr uint32_t kLinkPpp = 9;
constexpr uint32_t kSnapLength = 65535;
} // namespace

// Puts the low byte first whatever the host's byte order: the magic 0xA1B2C3D4 lands as D4 C3 B2
// A1, which tells a pcap reader that the header and record fields are little-endian.
void FrameCapture::u32(uint32_t v) {
    const char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    f_.write(b, 4);
}

bool FrameCapture::open(const std::string& path) {
    f_.open(path, std::ios::binary | std::ios::trunc);
    if (!f_) return false;
    u32(kPcapMagic);
    u32(2 | 4u << 16); // version 2.4
    u32(0);            // time zone
    u32(0);            // accuracy
    u32(kSnapLength);
    u32(kLinkPpp);
    f_.flush();
    return bool(f_);
}

void FrameCapture::add(uint64_t micros, const std::vector<uint8_t>& frame) {
    if (!f_.is_open()) return;
    // A longer frame is cut to the snap length the header declares, while the record still tells
    // its real size: 70000 bytes give 65535 kept and 70000 original.
    const uint32_t kept = uint32_t(frame.size() < kSnapLength ? frame.size() : kSnapLength);
    u32(uint32_t(micros / 1000000));
    u32(uint32_t(micros % 1000000));
    u32(kept);
    u32(uint32_t(frame.size()));
    f_.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(kept));
    f_.flush();
}

} // namespace lab
