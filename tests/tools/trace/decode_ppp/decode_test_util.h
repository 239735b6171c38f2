// Helpers of the decoder tests: records built from bytes and printer output
// captured as a string.
#pragma once

#include "tools/trace/decoders.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace decode_test {

using Bytes = std::vector<uint8_t>;

inline Bytes hex(const char* text) {
    Bytes out;
    const char* p = text;
    while (*p) {
        while (*p == ' ')
            ++p;
        if (!*p) break;
        char two[3] = {p[0], p[1], 0};
        out.push_back(uint8_t(std::strtoul(two, nullptr, 16)));
        p += 2;
    }
    return out;
}

template <class F> std::string capture(F f) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    f(out);
    std::fclose(out);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

inline DebugEntry entry(const Bytes& data) {
    DebugEntry e{};
    e.hdr.size = uint16_t(data.size());
    e.hdr.marker = 0xFFFF;
    e.hdr.msgType = dbgrec::msgType(18, dbgrec::KindBinary);
    if (!data.empty()) std::memcpy(e.data, data.data(), data.size());
    return e;
}

// Whole pppDecode output of a record.
inline std::string pppOut(const Bytes& data) {
    DebugEntry e = entry(data);
    return capture([&](FILE* f) { pppDecode(f, &e); });
}

// The decoded text alone: between "N bytes" and the first dump line.
inline std::string pppTextOf(const Bytes& data) {
    std::string s = pppOut(data);
    size_t start = s.find(" bytes") + 6;
    size_t dump = s.find("\n  0x0000  ");
    return s.substr(start, dump == std::string::npos ? std::string::npos : dump - start);
}

inline std::string q931Out(const Bytes& m) {
    return capture([&](FILE* f) { q931Print(f, m.data(), int(m.size())); });
}

// Element lines of a Q.931 message (after the header line), without the indentation.
inline std::vector<std::string> q931Lines(const Bytes& m) {
    std::string s = q931Out(m);
    std::vector<std::string> lines;
    size_t pos = 0;
    while ((pos = s.find('\n', pos)) != std::string::npos) {
        size_t next = s.find('\n', pos + 1);
        std::string line = s.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        lines.push_back(line.substr(line.find_first_not_of(' ') == std::string::npos ? line.size() : 28));
        pos = pos + 1;
    }
    return lines;
}

// facilityDecode on element contents (profile first); the length octet is added.
inline std::string facOut(const Bytes& contents) {
    Bytes ie;
    ie.push_back(uint8_t(contents.size()));
    ie.insert(ie.end(), contents.begin(), contents.end());
    return capture([&](FILE* f) { facilityDecode(f, ie.data()); });
}

// Facility output as lines with the 29-blank line start removed (depth blanks kept).
inline std::vector<std::string> facLines(const Bytes& contents) {
    std::string s = facOut(contents);
    std::vector<std::string> lines;
    size_t pos = 0;
    while ((pos = s.find('\n', pos)) != std::string::npos) {
        size_t next = s.find('\n', pos + 1);
        std::string line = s.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        lines.push_back(line.size() >= 29 ? line.substr(29) : line);
        pos = pos + 1;
    }
    return lines;
}

} // namespace decode_test
