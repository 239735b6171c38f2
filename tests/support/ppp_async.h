// PPP frames as an application writes them to a serial port (asynchronous
// HDLC-like framing) for the tests that send them through the port driver:
// the frames of a hex fixture, the frames of a received byte stream, and a
// frame's contents or its framed form.
#pragma once

#include "sys/base/crc16.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace pppasync {

using Bytes = std::vector<uint8_t>;

// The frames of a hex fixture, one a line ('#' lines are comments).
inline std::vector<Bytes> hexFrames(const std::string& text) {
    std::vector<Bytes> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream bytes(line);
        Bytes f;
        unsigned v;
        while (bytes >> std::hex >> v) f.push_back(uint8_t(v));
        out.push_back(f);
    }
    return out;
}

// The asynchronous frames of a byte stream, flag to flag (what comes before
// the first flag is not a frame).
inline std::vector<Bytes> asyncFrames(const std::string& stream) {
    std::vector<Bytes> out;
    Bytes cur;
    for (char ch : stream) {
        cur.push_back(uint8_t(ch));
        if (uint8_t(ch) == 0x7E) {
            if (cur.size() > 2 && cur[0] == 0x7E) out.push_back(cur);
            cur.assign(1, 0x7E);
        }
    }
    return out;
}

// An asynchronous frame's contents: escapes undone, flags and check sequence
// dropped (empty when the check sequence is wrong).
inline Bytes unframe(const Bytes& async) {
    Bytes f;
    for (size_t i = 0; i < async.size(); ++i) {
        if (async[i] == 0x7E) continue;
        if (async[i] == 0x7D && i + 1 < async.size())
            f.push_back(uint8_t(async[++i] ^ 0x20));
        else
            f.push_back(async[i]);
    }
    if (f.size() < 3 || Fcs16::update(0xFFFF, f.data(), f.size()) != 0xF0B8) return {};
    f.resize(f.size() - 2);
    return f;
}

// A frame as an application writes it: check sequence, every control
// character escaped, flags.
inline Bytes frame(const Bytes& f) {
    Bytes all = f;
    const uint16_t fcs = uint16_t(~Fcs16::update(0xFFFF, f.data(), f.size()));
    all.push_back(uint8_t(fcs));
    all.push_back(uint8_t(fcs >> 8));
    Bytes out{0x7E};
    for (uint8_t c : all) {
        if (c < 0x20 || c == 0x7D || c == 0x7E) {
            out.push_back(0x7D);
            out.push_back(uint8_t(c ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
    out.push_back(0x7E);
    return out;
}

} // namespace pppasync
