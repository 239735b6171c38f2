// Captures the driver's trace output in a test: every class is enabled and
// each print lands, formatted, in a list the test can search (for example to
// prove that no secret reaches a trace). Block prints (hex dumps) are kept as
// their bytes.
#pragma once

#include "sys/base/dbg.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

struct TraceCapture {
    struct Line {
        uint32_t dbgClass;
        std::string text;           // formatted text prints
        std::vector<uint8_t> bytes; // block prints (0x600, 0xE00)
    };

    TraceCapture() {
        saved_ = dbgDriverHandle;
        dbgDriverHandle.dbgMask = 0xFFFFFFFF;
        dbgDriverHandle.dbg_prt = &TraceCapture::print;
        dbgDriverHandle.dbg_ev = nullptr;
        current() = this;
    }
    ~TraceCapture() {
        dbgDriverHandle = saved_;
        current() = nullptr;
    }
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<Line> lines;

    bool contains(const std::string& needle) const {
        for (const auto& l : lines)
            if (l.text.find(needle) != std::string::npos) return true;
        return false;
    }
    size_t count(const std::string& needle) const {
        size_t n = 0;
        for (const auto& l : lines)
            if (l.text.find(needle) != std::string::npos) ++n;
        return n;
    }
    // True when the byte sequence appears in any line, as raw bytes of a block
    // print or as text, or as hex digits (either case, with or without spaces)
    // in a text line.
    bool containsBytes(const std::vector<uint8_t>& needle) const {
        if (needle.empty()) return false;
        std::string raw(needle.begin(), needle.end());
        std::string hexUpper, hexLower, hexUpperSp, hexLowerSp;
        for (size_t i = 0; i < needle.size(); ++i) {
            char b[4];
            std::snprintf(b, sizeof b, "%02X", needle[i]);
            hexUpper += b;
            hexUpperSp += (i ? " " : "") + std::string(b);
            std::snprintf(b, sizeof b, "%02x", needle[i]);
            hexLower += b;
            hexLowerSp += (i ? " " : "") + std::string(b);
        }
        for (const auto& l : lines) {
            std::string bytes(l.bytes.begin(), l.bytes.end());
            if (bytes.find(raw) != std::string::npos) return true;
            for (const auto* s : {&raw, &hexUpper, &hexLower, &hexUpperSp, &hexLowerSp})
                if (l.text.find(*s) != std::string::npos) return true;
        }
        return false;
    }
    std::string dump() const {
        std::string out;
        for (const auto& l : lines) {
            char c[16];
            std::snprintf(c, sizeof c, "[%04X] ", l.dbgClass);
            out += c;
            out += l.bytes.empty() ? l.text : "<" + std::to_string(l.bytes.size()) + " bytes>";
            out += "\n";
        }
        return out;
    }

  private:
    static TraceCapture*& current() {
        static TraceCapture* c = nullptr;
        return c;
    }
    static void print(uint16_t, uint32_t dbgClass, const char* format, va_list args) {
        TraceCapture* c = current();
        if (!c) return;
        Line l;
        l.dbgClass = dbgClass;
        if (dbgClass == 0x600 || dbgClass == 0xE00) {
            va_list copy;
            va_copy(copy, args);
            uint32_t length = va_arg(copy, uint32_t);
            va_end(copy);
            const uint8_t* p = reinterpret_cast<const uint8_t*>(format);
            if (p) l.bytes.assign(p, p + length);
        } else {
            char buf[2048];
            va_list copy;
            va_copy(copy, args);
            std::vsnprintf(buf, sizeof buf, format, copy);
            va_end(copy);
            l.text = buf;
        }
        c->lines.push_back(std::move(l));
    }
    DbgHandle saved_{};
};
