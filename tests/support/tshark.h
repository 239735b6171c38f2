// Cross-checks with the Debian tshark binary as a black box: one classic
// pcap writer, one runner and one rule for a missing tshark, shared by every
// test program that compares its frames with tshark's dissectors.
//
// A cross-check never skips under CI=true: without tshark it fails there.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace tshark {

constexpr uint32_t kLinkPpp = 9;
constexpr uint32_t kLinkUser0 = 147;

// The option that has tshark dissect link type 147 (User 0) as Q.931.
inline const char* kUser0AsQ931 = "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"q931\",\"0\",\"\",\"0\",\"\"'";

inline bool available() {
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

inline bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// Output of a shell command (empty when it could not run).
inline std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The lines of a command's output (without their ends).
inline std::vector<std::string> lines(const std::string& out) {
    std::vector<std::string> v;
    for (size_t at = 0; at < out.size();) {
        size_t nl = out.find('\n', at);
        if (nl == std::string::npos) nl = out.size();
        v.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return v;
}

// A private directory under /tmp, removed with its files.
class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/telbrix-tshark-XXXXXX";
        path_ = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Classic pcap: global header and one record per packet, one second apart.
inline bool writePcap(const std::string& path, uint32_t linkType, const std::vector<std::vector<uint8_t>>& packets) {
    std::ofstream f(path, std::ios::binary);
    if (!f) return false;
    auto u32 = [&](uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        f.write(reinterpret_cast<const char*>(b), 4);
    };
    auto u16 = [&](uint16_t v) {
        const uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
        f.write(reinterpret_cast<const char*>(b), 2);
    };
    u32(0xA1B2C3D4);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(65535);
    u32(linkType);
    uint32_t second = 0;
    for (const auto& p : packets) {
        u32(second++);
        u32(0);
        u32(uint32_t(p.size()));
        u32(uint32_t(p.size()));
        f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
    return bool(f);
}

// Classic pcap with a time for each packet (microseconds from the start).
inline bool writePcapTimed(const std::string& path, uint32_t linkType, const std::vector<std::vector<uint8_t>>& packets,
                           const std::vector<uint64_t>& micros) {
    std::ofstream f(path, std::ios::binary);
    if (!f || micros.size() != packets.size()) return false;
    auto u32 = [&](uint32_t v) {
        const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
        f.write(reinterpret_cast<const char*>(b), 4);
    };
    u32(0xA1B2C3D4);
    u32(2 | 4u << 16);
    u32(0);
    u32(0);
    u32(65535);
    u32(linkType);
    for (size_t i = 0; i < packets.size(); ++i) {
        u32(uint32_t(micros[i] / 1000000));
        u32(uint32_t(micros[i] % 1000000));
        u32(uint32_t(packets[i].size()));
        u32(uint32_t(packets[i].size()));
        f.write(reinterpret_cast<const char*>(packets[i].data()), std::streamsize(packets[i].size()));
    }
    return bool(f);
}

} // namespace tshark

// Skips a cross-check without tshark, or fails it under CI=true.
#define TSHARK_REQUIRE()                                                                                     \
    do {                                                                                                     \
        if (!tshark::available()) {                                                                          \
            if (tshark::inCi()) FAIL() << "tshark is not installed (a cross-check never skips in CI)";     \
            GTEST_SKIP() << "tshark is not installed";                                                       \
        }                                                                                                    \
    } while (0)
