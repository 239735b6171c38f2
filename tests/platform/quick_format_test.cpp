// The trace formatter writes what vsnprintf writes, or leaves the format to it.
#include "platform/quick_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Both {
    std::string quick, libc;
    int quickN = 0, libcN = 0;
};

Both format(size_t cap, const char* fmt, ...) {
    char a[512], b[512];
    Both r;
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    r.quickN = platform::formatText(a, cap, fmt, args);
    r.libcN = std::vsnprintf(b, cap, fmt, again);
    va_end(again);
    va_end(args);
    r.quick.assign(a, size_t(r.quickN < 0 ? 0 : std::min<int>(r.quickN, int(cap) - 1)));
    r.libc.assign(b, size_t(r.libcN < 0 ? 0 : std::min<int>(r.libcN, int(cap) - 1)));
    return r;
}

#define SAME(cap, ...)                                                                                       \
    do {                                                                                                     \
        Both r = format(cap, __VA_ARGS__);                                                                   \
        EXPECT_EQ(r.quick, r.libc) << #__VA_ARGS__;                                                          \
        EXPECT_EQ(r.quickN, r.libcN) << #__VA_ARGS__;                                                        \
    } while (0)

TEST(QuickFormat, WritesWhatVsnprintfWrites) {
    SAME(256, ">A%d Id=0x%x Req=0x%x", 0, 0x41, 0x81);
    SAME(256, "%5d|%-5d|%05d|%-05d|%d", -42, -42, -42, 42, INT_MIN);
    SAME(256, "%u %x %X %08lx %llu %lld", 4000000000u, 0xdeadbeefu, 0xabcu, 0x12345678ul, ULLONG_MAX, LLONG_MIN);
    SAME(256, "%hhx %hx %hhd %hd %zu %zd", 0x1ff, 0x1ffff, 200, 40000, size_t(77), ptrdiff_t(-3));
    SAME(256, "[%s] [%10s] [%-10s] [%.3s] [%.*s] [%*d] [%-*d]", "abc", "abc", "abc", "abcdef", 2, "xyz", 6, 5, -6, 5);
    SAME(256, "%c%c%5c%-3c| 100%% %%d", 'a', 'b', 'c', 'd');
    SAME(256, "trailing %");
    SAME(256, "%02x:%02x:%02x", 1, 0xab, 0x100);
    SAME(256, "");
    // Left to vsnprintf, same result.
    SAME(256, "%+d % d %#x %.3d %p %5.2f %s", 5, 5, 255, 7, static_cast<void*>(nullptr), 3.14159, static_cast<const char*>(nullptr));
    // Cut short at the buffer's end.
    SAME(8, "%s and %d", "a long text", 12345);
    SAME(1, "%d", 123);
}

TEST(QuickFormat, LeavesWhatItDoesNotKnow) {
    char out[64];
    auto quick = [&](const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        int n = platform::quickFormat(out, sizeof out, fmt, args);
        va_end(args);
        return n;
    };
    EXPECT_EQ(quick("%f", 1.0), -1);
    EXPECT_EQ(quick("%p", static_cast<void*>(out)), -1);
    EXPECT_EQ(quick("%s", static_cast<const char*>(nullptr)), -1);
    EXPECT_EQ(quick("%.2d", 3), -1);
    EXPECT_EQ(quick("%100s", "x"), -1); // does not fit
    EXPECT_EQ(quick("Id=0x%x", 0x41), 7);
    EXPECT_STREQ(out, "Id=0x41");
}

// A format read once prints what vsnprintf prints, run after run, with the
// same arguments or others, and cut short where the buffer ends.
TEST(QuickFormat, CompiledFormatRunsAgain) {
    platform::FormatProgram p;
    ASSERT_TRUE(p.compile("<A%d Id=0x%x Rc=0x%X %ld|%5u|%-3d|%%|%s"));
    auto run = [&](size_t cap, ...) {
        va_list args;
        va_start(args, cap);
        char out[128];
        int n = p.run(out, cap, args);
        va_end(args);
        return n < 0 ? std::string("-1") : std::string(out, size_t(n));
    };
    for (int i : {0, 7, -1, INT_MAX, INT_MIN}) {
        char want[128];
        std::snprintf(want, sizeof want, "<A%d Id=0x%x Rc=0x%X %ld|%5u|%-3d|%%|%s", i, unsigned(i), unsigned(i),
                      long(i) * 3, unsigned(i) & 0xFFF, i % 100, "end");
        EXPECT_EQ(run(128, i, unsigned(i), unsigned(i), long(i) * 3, unsigned(i) & 0xFFF, i % 100, "end"), want);
    }
    // Every place where the text may end: the last byte stays for the NUL.
    const std::string whole = run(128, 12, 0xabcu, 0xABCu, -5l, 9u, 3, "s");
    for (size_t cap = 1; cap <= whole.size(); ++cap)
        EXPECT_EQ(run(cap, 12, 0xabcu, 0xABCu, -5l, 9u, 3, "s"), "-1") << cap;
    EXPECT_EQ(run(whole.size() + 1, 12, 0xabcu, 0xABCu, -5l, 9u, 3, "s"), whole);
    for (const char* bad : {"%f", "%+d", "%#x", "trailing %", "%p", "%9999d"}) EXPECT_FALSE(p.compile(bad)) << bad;
}

// A format of numbers packed now and printed later: capture() tells the
// length of the text runPacked() writes, which is what snprintf writes, at
// every change in the count of digits and at the ends of each type.
TEST(QuickFormat, PackedNumbersPrintLaterAsTheyWouldNow) {
    const char* fmt = "<%d|%u|%x|%X|%ld|%lu|%lx|%lld|%i>";
    platform::FormatProgram p;
    ASSERT_TRUE(p.compile(fmt));
    ASSERT_TRUE(p.numbersOnly());
    ASSERT_EQ(p.packedSize(), 4u * 5 + 8u * 4);
    std::vector<uint64_t> values{0, UINT64_MAX, uint64_t(INT64_MIN), uint64_t(INT64_MAX), INT_MAX, uint64_t(INT_MIN),
                                 UINT_MAX, 10000000000000000000ull, 9999999999999999999ull};
    for (uint64_t power = 1, hex = 1; power <= UINT64_MAX / 10; power *= 10, hex = hex <= UINT64_MAX / 16 ? hex * 16 : hex)
        for (uint64_t v : {power - 1, power, hex - 1, hex}) {
            values.push_back(v);
            values.push_back(0 - v);
        }
    auto pack = [&](uint8_t* packed, ...) {
        va_list args;
        va_start(args, packed);
        const size_t n = p.capture(packed, args);
        va_end(args);
        return n;
    };
    // The bounds a store sizes its records by hold every length captured.
    size_t shortest = 0, longest = 0;
    ASSERT_TRUE(p.capturedLengths(&shortest, &longest));
    EXPECT_EQ(shortest, std::strlen("<||||||||>") + 9);
    EXPECT_EQ(longest, std::strlen("<||||||||>") + 11 + 10 + 8 + 8 + 20 + 20 + 16 + 20 + 11);
    for (uint64_t v : values) {
        const int i = int(uint32_t(v));
        const unsigned u = unsigned(v);
        const long l = long(v);
        const unsigned long ul = v;
        const long long ll = (long long)(v);
        const int negated = int(0u - uint32_t(v)); // -i without an overflow at INT_MIN
        char want[256];
        const int wantN = std::snprintf(want, sizeof want, fmt, i, u, u, u, l, ul, ul, ll, negated);
        uint8_t packed[64];
        EXPECT_EQ(pack(packed, i, u, u, u, l, ul, ul, ll, negated), size_t(wantN)) << want;
        EXPECT_GE(size_t(wantN), shortest) << want;
        EXPECT_LE(size_t(wantN), longest) << want;
        char out[256];
        ASSERT_EQ(p.runPacked(out, sizeof out, packed), wantN) << want;
        EXPECT_EQ(std::string(out), std::string(want));
    }
}

// The digit counts of 32-bit numbers (by their steps and written out per
// base) are the lengths snprintf prints, on both sides of every change in
// the count of digits.
TEST(QuickFormat, DigitCountsOf32BitNumbers) {
    using namespace platform::format_digits;
    std::vector<uint32_t> values{0, 1, UINT32_MAX};
    for (uint64_t p = 10; p <= UINT32_MAX; p *= 10) values.insert(values.end(), {uint32_t(p - 1), uint32_t(p)});
    for (uint64_t p = 16; p <= UINT32_MAX; p *= 16) values.insert(values.end(), {uint32_t(p - 1), uint32_t(p)});
    for (unsigned b = 0; b < 32; ++b) values.insert(values.end(), {(1u << b) - 1, 1u << b, (1u << b) + 1});
    for (uint32_t v : values) {
        char text[16];
        const size_t dec = size_t(std::snprintf(text, sizeof text, "%u", v));
        const size_t hex = size_t(std::snprintf(text, sizeof text, "%x", v));
        EXPECT_EQ(decimalDigits32(v), dec) << v;
        EXPECT_EQ(digits32(v, kDigitSteps.step), dec) << v;
        EXPECT_EQ(hexDigits32(v), hex) << v;
        EXPECT_EQ(digits32(v, kDigitSteps.step + kHexSteps), hex) << v;
    }
}

// A format of 32-bit numbers writes the text snprintf gives straight into a
// record's bytes, exactly of the size capture() measured and no byte more;
// asked for another size it writes nothing.
TEST(QuickFormat, NarrowTextsAreWrittenInPlace) {
    const char* formats[] = {"", "Reset starts", "%d", "<A%d Id=0x%x Req=0x%X>", "%u%x%i", "xdi: Id 0x%x / Req 0x%x / Rc 0x%x",
                             "%x|%d|%u|%X|%d and a literal part longer than sixteen bytes %u.",
                             "100%% at %d"};
    const uint32_t values[] = {0, 7, 10, 255, 4096, 99999, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF6, 0xFFFFFFFF};
    for (const char* fmt : formats) {
        platform::FormatProgram p;
        ASSERT_TRUE(p.compile(fmt)) << fmt;
        ASSERT_TRUE(p.narrow()) << fmt;
        for (uint32_t v : values) {
            const uint32_t a = v, b = v * 7 + 1, c = ~v;
            char want[256];
            const int wantN = std::snprintf(want, sizeof want, fmt, a, b, c, a, b, c);
            auto pack = [&](uint8_t* packed, ...) {
                va_list args;
                va_start(args, packed);
                const size_t n = p.capture(packed, args);
                va_end(args);
                return n;
            };
            uint8_t packed[64];
            const size_t size = pack(packed, a, b, c, a, b, c);
            ASSERT_EQ(size, size_t(wantN)) << fmt;
            char out[256];
            std::memset(out, '#', sizeof out);
            ASSERT_TRUE(p.writeNarrow(out, size, packed)) << fmt;
            EXPECT_EQ(std::string(out, size), std::string(want)) << fmt;
            EXPECT_EQ(out[size], '#') << fmt; // nothing beyond the text
            std::memset(out, '#', sizeof out);
            EXPECT_FALSE(p.writeNarrow(out, size + 1, packed)) << fmt;
            if (size) {
                EXPECT_FALSE(p.writeNarrow(out, size - 1, packed)) << fmt;
            }
            EXPECT_EQ(std::string(out, size + 1), std::string(size + 1, '#')) << fmt;
        }
    }
    platform::FormatProgram wide;
    ASSERT_TRUE(wide.compile("%ld"));
    uint8_t packed[8] = {};
    char out[8];
    EXPECT_FALSE(wide.writeNarrow(out, 1, packed)); // not narrow: left to runPacked()
}

// The longest text of each kind of number is the bound capturedLengths()
// gives; a format without a plan gives none.
TEST(QuickFormat, CapturedLengthsReachTheLongestNumbers) {
    struct Case {
        const char* format;
        long long value;
    } cases[] = {
        {"%d", INT_MIN}, {"%u", -1}, {"%x", -1}, {"%ld", LLONG_MIN}, {"%lu", -1}, {"%lX", -1},
    };
    for (const Case& c : cases) {
        platform::FormatProgram p;
        ASSERT_TRUE(p.compile(c.format));
        size_t shortest = 0, longest = 0;
        ASSERT_TRUE(p.capturedLengths(&shortest, &longest)) << c.format;
        EXPECT_EQ(shortest, 1u) << c.format;
        char text[64];
        const bool wide = c.format[1] == 'l';
        const int n = wide ? std::snprintf(text, sizeof text, c.format, (long)c.value)
                           : std::snprintf(text, sizeof text, c.format, int(c.value));
        EXPECT_EQ(longest, size_t(n)) << c.format;
    }
    platform::FormatProgram strings;
    ASSERT_TRUE(strings.compile("%s=%d"));
    size_t shortest = 0, longest = 0;
    EXPECT_FALSE(strings.capturedLengths(&shortest, &longest));
}

// Whether a format can print a text: a sure "no" only where numbers alone
// fill its conversions and the text's other characters are not in its
// literal parts.
TEST(QuickFormat, FormatMayPrint) {
    struct Case {
        const char* format;
        const char* text;
        bool may;
    } cases[] = {
        {">A%d Id=0x%x Req=0x%x", "Reset starts", false},
        {">A%d Id=0x%x Req=0x%x", "(Q.931 Cause) - ", false},
        {">A%d Id=0x%x Req=0x%x", "Id=0x4", true},       // a literal part and a number
        {">A%d Id=0x%x Req=0x%x", "1 Id=0xff Req", true}, // across conversions
        {">A%d Id=0x%x Req=0x%x", "A1 Id", true},
        {">A%d Id=0x%x Req=0x%x", "Id=0x2 Rq", false}, // "Rq" stands in no literal part
        {">A%d Id=0x%x Req=0x%x", "1234", true},          // a number alone
        {"Line %d ==> %s", "Reset starts", true},         // a string prints anything
        {"char %c", "x", true},
        {"%5.2f", "Reset", true},                         // left to vsnprintf: anything
        {"Reset finishes", "Reset finishes", true},
        {"Reset finished", "Reset finishes", false},
        {"100%% done %d", "% done 4", true},
        {"%d%d", "-", true},
        {"%d", "x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::formatMayPrint(c.format, c.text), c.may) << c.format << " / " << c.text;
}

} // namespace
