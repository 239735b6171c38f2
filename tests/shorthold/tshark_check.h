// Cross-check of frames with the Debian tshark binary as a black box: the
// frames are written to a pcap file with link type 9 (PPP) and tshark's
// verbose decode is returned. Tests skip when tshark is not installed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

inline bool tsharkAvailable() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

// Writes `frames` as a DLT_PPP capture and returns tshark's verbose text
// (empty when tshark could not run).
inline std::string tsharkDecodePpp(const std::vector<std::vector<uint8_t>>& frames) {
    char path[] = "/tmp/shorthold_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        return {};
    }
    auto put32 = [&](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [&](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(9); // LINKTYPE_PPP
    uint32_t sec = 0;
    for (const auto& fr : frames) {
        put32(++sec);
        put32(0);
        put32(uint32_t(fr.size()));
        put32(uint32_t(fr.size()));
        std::fwrite(fr.data(), 1, fr.size(), f);
    }
    std::fclose(f);
    std::string cmd = std::string("tshark -r ") + path + " -V 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    unlink(path);
    return out;
}
