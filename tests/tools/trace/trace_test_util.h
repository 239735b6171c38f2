// Helpers of the trace tool's tests: records built byte by byte, the parser's
// output captured, local time fixed to UTC.
#pragma once

#include "tools/trace/zorvath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace tracetest {

// FILETIME of 2026-12-16 at the given time of day (UTC).
inline uint64_t fileTimeAt(int hour, int minute, int second, int ms = 0) {
    // tm counts years from 1900 and months from 0, so 126 and 11 are December 2026. timegm reads
    // the fields as UTC whatever TZ says.
    tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 16;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    uint64_t unixSecs = uint64_t(timegm(&t));
    // FILETIME counts 100 ns steps from 1601, which lies 11644473600 seconds before 1970; a
    // millisecond is 10000 steps.
    return (unixSecs + 11644473600ULL) * 10000000ULL + uint64_t(ms) * 10000ULL;
}

// The class is the high byte and the kind the low four bits. A processor number sets bit 0x80 and
// fills bits 4 to 6, so it must be below 8: type(1, 3, 1) is 0x193, type(1, 3) is 0x103.
inline uint16_t type(int cls, int kind, int proc = -1) {
    uint16_t t = uint16_t(cls << 8 | kind);
    if (proc >= 0) t |= uint16_t(0x80 | proc << 4);
    return t;
}

inline void addRecord(std::vector<uint8_t>& buf, uint64_t time, uint16_t driverId, uint16_t msgType,
                      uint32_t seq, const void* data, size_t size) {
    // Kept as an offset because resize may move the buffer.
    size_t at = buf.size();
    buf.resize(at + dbgrec::recordLength(size));
    dbgrec::writeRecord(buf.data() + at, time, driverId, msgType, seq, data, size);
}

inline void addText(std::vector<uint8_t>& buf, uint64_t time, uint16_t driverId, uint16_t msgType,
                    uint32_t seq, const std::string& text) {
    // The text goes in without a terminating zero.
    addRecord(buf, time, driverId, msgType, seq, text.data(), text.size());
}

// The old record form: driver id, msgType, sequence, u32 size, 4 unused bytes, time, data.
inline void addOld(std::vector<uint8_t>& buf, uint64_t time, uint16_t driverId, uint16_t msgType,
                   uint32_t seq, const void* data, uint32_t size) {
    size_t at = buf.size();
    // 24 bytes of header plus the data, rounded up to a multiple of 8: a size of 5 or 8 takes 32
    // bytes. resize zeroes the unused header bytes and the padding.
    buf.resize(at + ((size + 31) & ~7u));
    uint8_t* p = buf.data() + at;
    std::memcpy(p, &driverId, 2);
    std::memcpy(p + 2, &msgType, 2);
    std::memcpy(p + 4, &seq, 4);
    std::memcpy(p + 8, &size, 4);
    std::memcpy(p + 16, &time, 8);
    std::memcpy(p + 24, data, size);
}

class TraceTest : public testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        resetSettings();
        out_ = std::tmpfile();
        traceOut() = out_;
    }
    void TearDown() override {
        // Done before the close, so that traceOut() does not keep a closed stream.
        traceOut() = stdout;
        std::fclose(out_);
    }
    // What the parser printed since the last call.
    std::string output() {
        std::fflush(out_);
        long end = std::ftell(out_);
        std::string s(size_t(end) - taken_, '\0');
        std::fseek(out_, long(taken_), SEEK_SET);
        size_t n = std::fread(s.data(), 1, s.size(), out_);
        s.resize(n);
        // Back to the end, so later prints append; C also requires a reposition between reading
        // and writing the same stream.
        std::fseek(out_, 0, SEEK_END);
        taken_ = size_t(end);
        return s;
    }
    // `buf` is a copy, so the caller's bytes stay as they were; `left` receives the count as the
    // parser leaves it.
    std::string parse(std::vector<uint8_t> buf, uint32_t* left = nullptr) {
        uint32_t count = uint32_t(buf.size());
        parseTraceBuffer(buf.data(), &count);
        if (left) *left = count;
        return output();
    }
    FILE* out_ = nullptr;
    // Offset in out_ up to which output() has already returned the text.
    size_t taken_ = 0;
};

} // namespace tracetest
