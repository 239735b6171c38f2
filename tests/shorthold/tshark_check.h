// Cross-check of frames with tshark: the frames are written to a pcap file
// with link type 9 (PPP) and tshark's verbose decode is returned.
#pragma once

#include "tests/support/tshark.h"

#include <cstdint>
#include <string>
#include <vector>

// tshark's verbose text of `frames` as a DLT_PPP capture (empty when tshark
// could not run).
inline std::string tsharkDecodePpp(const std::vector<std::vector<uint8_t>>& frames) {
    tshark::TempDir dir;
    const std::string path = dir.file("ppp.pcap");
    if (!tshark::writePcap(path, tshark::kLinkPpp, frames)) return {};
    return tshark::run("tshark -r " + path + " -V 2>/dev/null");
}
