// Helpers of the V.42bis tests and fuzzers: the message pool on static
// memory, a capture of the untyped log lines, corpora, and our encoder and
// decoder driven over whole buffers.
#pragma once

#include "l2/v42bis.h"
#include "softstack/msg.h"
#include "sys/base/dbg.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace v42test {

using Bytes = std::vector<uint8_t>;

inline std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}
inline void captureLine(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (logLines().size() < 100000) logLines().push_back(text);
}
inline int countLines(const std::string& text) {
    int n = 0;
    for (auto& l : logLines())
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

// The message pool on memory of its own; log lines captured.
inline void setUpPool() {
    static std::vector<uint8_t> memory(SetMsgPoolMemory(nullptr));
    SetMsgPoolMemory(memory.data());
    InitMsgPool();
    dbgMaintEntry = captureLine;
    logLines().clear();
}

// ---- corpora ---------------------------------------------------------------------------------
inline Bytes textCorpus(size_t n, uint32_t seed) {
    static const char* words[] = {"the ", "link ", "frame ", "compression ", "dictionary ", "of ", "and ",
                                  "channel ", "V.42bis ", "string ", "codeword ", "\r\n", "modem ", "data ",
                                  "X.75 ", "answer ", "call ", "to ", "a ", "is "};
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        while (*w && out.size() < n) out.push_back(uint8_t(*w++));
    }
    return out;
}
inline Bytes randomCorpus(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}
inline Bytes runsCorpus(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < n) {
        uint8_t b = uint8_t(rng());
        size_t run = 1 + rng() % 600;
        for (size_t i = 0; i < run && out.size() < n; ++i) out.push_back(b);
    }
    return out;
}
// Every octet is the escape character of the moment (it advances by 51 each
// time), mixed with a few plain runs of it.
inline Bytes escapeCorpus(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    uint8_t esc = 0;
    while (out.size() < n) {
        if (rng() % 8 == 0) {
            out.push_back(0);
            if (esc == 0) esc = uint8_t(esc + 51);
        } else {
            out.push_back(esc);
            esc = uint8_t(esc + 51);
        }
    }
    return out;
}

// ---- our coder ------------------------------------------------------------------------------
inline MsgBuf* message(const uint8_t* data, size_t n) {
    return msg_from_bytes(data, uint16_t(n), nullptr, 0);
}

// The input cut into messages at `cuts` (offsets); each message is one run of
// encoder calls with more = 1, except where `flushAt` says (and at the end).
// Every returned output is one element.
struct EncodeRun {
    std::vector<Bytes> outputs;
    uint16_t largest = 0;
};
inline EncodeRun encodeAll(DICTIONARY* d, const Bytes& data, const std::vector<size_t>& cuts,
                           const std::vector<bool>& flushAt, uint16_t limit, uint8_t* tbuf, uint8_t* cbuf) {
    EncodeRun run;
    size_t at = 0;
    for (size_t k = 0; k <= cuts.size(); ++k) {
        size_t end = k < cuts.size() ? cuts[k] : data.size();
        bool last = k == cuts.size();
        uint8_t more = last || (k < flushAt.size() && flushAt[k]) ? 0 : 1;
        MsgBuf* m = message(data.data() + at, end - at);
        MsgCursor c{m, 0};
        uint16_t left = uint16_t(end - at);
        do {
            uint8_t* out = nullptr;
            uint16_t before = c.offset;
            uint16_t n = v42bis_encode(d, &c, left, more, nullptr, tbuf, cbuf, &out, limit);
            left = uint16_t(left - (c.offset - before));
            if (n) {
                run.outputs.emplace_back(out, out + n);
                if (n > run.largest) run.largest = n;
            }
        } while (left);
        msg_free(m);
        at = end;
    }
    // Octets carried past the last output.
    for (int guard = 0; guard < 4 && d->carried_count; ++guard) {
        uint8_t* out = nullptr;
        MsgCursor c{nullptr, 0};
        uint16_t n = v42bis_encode(d, &c, 0, 0, nullptr, tbuf, cbuf, &out, limit);
        if (n) run.outputs.emplace_back(out, out + n);
    }
    return run;
}

// Decodes one input into messages of at most `limit` octets (a full one goes
// on with the same input); appends the octets to `plain`. Returns the last
// result.
inline int decodeInto(DICTIONARY* d, const uint8_t* in, uint16_t n, uint16_t limit, Bytes* plain) {
    for (;;) {
        MsgBuf* m = msg_alloc();
        if (!m) return -1;
        MsgCursor c{m, 0};
        int r = v42bis_decode(d, in, n, &c, limit);
        msg_set_length(m, c.offset);
        Bytes got(c.offset);
        msg_read(m, got.data(), c.offset, nullptr);
        msg_free(m);
        plain->insert(plain->end(), got.begin(), got.end());
        if (r != V42BIS_OUTPUT_FULL) return r;
    }
}

} // namespace v42test
