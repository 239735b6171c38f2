// The printers' buffered writer: its numbers read as the printf formats they
// stand for, and what it gathers reaches the stream whole and in order.
#include "tools/trace/text_out.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// What `fill` wrote through a TextOut on a memory stream, with the stream's
// own writes between (after a flush) kept in their place.
template <typename Fill> std::string written(Fill fill) {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    {
        TextOut o(f);
        fill(o);
    }
    std::fclose(f);
    std::string s(text, size);
    std::free(text);
    return s;
}

std::string printed(const char* format, long v) {
    char b[64];
    int n = std::snprintf(b, sizeof b, format, v);
    return std::string(b, size_t(n));
}

TEST(TextOutTest, NumbersReadAsTheirPrintfFormats) {
    const long values[] = {0, 1, 7, 9, 10, 42, 99, 100, 999, 1000, 4095, 65535, 65536, 123456789,
                           -1, -5, -42, -999, -1000, LONG_MAX, LONG_MIN};
    struct Format {
        const char* printf;
        int width;
        bool zero;
    };
    const Format formats[] = {{"%ld", 0, false},  {"%2ld", 2, false},  {"%4ld", 4, false},
                              {"%02ld", 2, true}, {"%03ld", 3, true}, {"%04ld", 4, true}};
    for (long v : values)
        for (const Format& f : formats)
            EXPECT_EQ(written([&](TextOut& o) { o.dec(v, f.width, f.zero); }), printed(f.printf, v))
                << f.printf << " of " << v;
    const unsigned long hexValues[] = {0, 1, 0xF, 0x10, 0xAB, 0xFF, 0x100, 0x8000, 0xFFFF, 0x10000, 0xFFFFFFFF};
    const struct {
        const char* printf;
        int width;
    } hexFormats[] = {{"%01lx", 1}, {"%02lx", 2}, {"%04lx", 4}};
    for (unsigned long v : hexValues)
        for (const auto& f : hexFormats)
            EXPECT_EQ(written([&](TextOut& o) { o.hex(uint32_t(v), f.width); }), printed(f.printf, long(v)))
                << f.printf << " of " << v;
    for (int b : {0x00, 0x09, 0x0A, 0x7F, 0x80, 0xC3, 0xFF}) {
        EXPECT_EQ(written([&](TextOut& o) { o.hex2(uint8_t(b)); }), printed("%02lx", b));
        EXPECT_EQ(written([&](TextOut& o) { o.hex2(uint8_t(b), true); }), printed("%02lX", b));
    }
}

TEST(TextOutTest, EverythingReachesTheStreamInOrder) {
    // More than the buffer holds in small pieces, a piece larger than the
    // buffer, the stream's own write after a flush, and bytes of 0.
    std::string expected;
    const std::string out = written([&](TextOut& o) {
        for (int i = 0; i < 300; ++i) {
            o.put(char('a' + i % 26));
            o.text(" x");
            expected += char('a' + i % 26);
            expected += " x";
        }
        const std::string big(1500, 'B');
        o.put(big.data(), big.size());
        expected += big;
        o.put('\0');
        expected += '\0';
        o.flush();
        std::fputs("<direct>", o.stream());
        expected += "<direct>";
        o.put("end");
        expected += "end";
    });
    EXPECT_EQ(out, expected);
}

} // namespace
