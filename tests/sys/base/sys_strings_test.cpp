// ASCII <-> counted wide string conversions.
#include "tests/sys/sys_fixture.h"

#include <string>

namespace {

// Length counts bytes, so half of it is the number of characters. The text is taken by that count
// and not up to a NUL, which keeps inner NULs in the comparison.
std::u16string wideOf(const NDIS_STRING& s) {
    return std::u16string(s.Buffer, s.Length / 2);
}

} // namespace

struct ToNdisCase {
    const char* name;
    std::string text;
    // In bytes, terminator included: "abc" needs 3 x 2 + 2 = 8, so a maximum of 6 yields an empty
    // string, not a shortened one.
    uint16_t maxLength;
    uint16_t length;
    std::u16string expect;
};

TEST_F(SysTest, AsciiToNdisString) {
    const ToNdisCase cases[] = {
        {"no room for the terminator", "abc", 6, 0, u""},
        {"fits with terminator", "abc", 8, 6, u"abc"},
        {"empty text", "", 8, 0, u""},
        {"maximum below 2 bytes", "", 1, 0, u""},
        {"high characters become blanks", "a\x80z\xff", 16, 8, u"a z "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        char16_t buf[16];
        std::fill(std::begin(buf), std::end(buf), u'#');
        // Length starts at 99 so that the cases expecting 0 show that the call itself wrote it.
        NDIS_STRING s{99, c.maxLength, buf};
        sys_AsciiToNdisString(c.text.c_str(), &s);
        EXPECT_EQ(s.Length, c.length);
        EXPECT_EQ(wideOf(s), c.expect);
        // Checked just for stored text: with a maximum of 1 byte there is no room for even a
        // terminator.
        if (c.length) {
            EXPECT_EQ(buf[c.length / 2], 0);
        }
        EXPECT_EQ(s.MaximumLength, c.maxLength);
    }
}

TEST_F(SysTest, AsciiMultiToNdisStringKeepsInnerNuls) {
    char16_t buf[16];
    NDIS_STRING s{0, sizeof buf, buf};
    // The literal's implicit NUL ends the list, after the explicit one that ends "c". Five
    // characters make Length 10, and the closing NUL brings the space needed to 12 bytes.
    sys_AsciiMultiToNdisString("ab\0c\0", &s);
    EXPECT_EQ(s.Length, 10); // "ab\0c\0": the final NUL of the list is not counted
    EXPECT_EQ(wideOf(s), std::u16string(u"ab\0c\0", 5));
    EXPECT_EQ(buf[5], 0);

    NDIS_STRING small{0, 10, buf}; // needs 12 bytes with the list's end
    sys_AsciiMultiToNdisString("ab\0c\0", &small);
    EXPECT_EQ(small.Length, 0);

    NDIS_STRING empty{0, sizeof buf, buf};
    sys_AsciiMultiToNdisString("\0", &empty);
    EXPECT_EQ(empty.Length, 0);
}

struct ToAsciiCase {
    const char* name;
    std::u16string text;
    // Given apart from the text so that a case can claim an odd length, such as 3 bytes of the 4
    // in "AB".
    uint16_t byteLength; // 0xFFFF: text length x 2
    int bufferLength;
    std::string expect;
};

TEST_F(SysTest, NdisStringToAscii) {
    const ToAsciiCase cases[] = {
        {"ten characters into five bytes", u"0123456789", 0xFFFF, 5, "0123"},
        {"fits", u"abc", 0xFFFF, 8, "abc"},
        {"empty string", u"", 0, 8, ""},
        {"character 128 and above becomes a blank", u"a\u00e9\u0080b", 0xFFFF, 8, "a  b"},
        {"inner NULs are copied", std::u16string(u"a\0b", 3), 0xFFFF, 8, std::string("a\0b", 3)},
        // Odd byte length: not a wide text, the bytes are copied as they are.
        {"odd byte length copied raw", u"AB", 3, 8, std::string("A\0B", 3)},
        // First character 256 or above: raw bytes as well ("AB" little-endian 0x4241).
        {"first character above 255 copied raw", u"\u4241\u4443", 0xFFFF, 8, "ABCD"},
        {"raw copy is cut as well", u"\u4241\u4443", 0xFFFF, 3, "AB"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string text = c.text;
        NDIS_STRING s{uint16_t(c.byteLength == 0xFFFF ? text.size() * 2 : c.byteLength),
                      uint16_t(text.size() * 2 + 2), text.data()};
        char out[16];
        // The filler makes a missing terminator show up, as no byte behind the text is zero
        // beforehand.
        std::memset(out, '#', sizeof out);
        sys_NdisStringToAscii(&s, out, c.bufferLength);
        EXPECT_EQ(std::string(out, c.expect.size()), c.expect);
        EXPECT_EQ(out[c.expect.size()], 0) << "not terminated";
    }
}

TEST_F(SysTest, NdisStringToAsciiLeavesAZeroBufferAlone) {
    char16_t text[] = u"abc";
    NDIS_STRING s{6, 8, text};
    char out[4] = {'#', '#', '#', '#'};
    sys_NdisStringToAscii(&s, out, 0);
    sys_NdisStringToAscii(&s, out, -1);
    sys_NdisStringToAscii(&s, nullptr, 4);
    EXPECT_EQ(out[0], '#');
    // A missing source still ends in an empty, terminated string when the output buffer is usable.
    sys_NdisStringToAscii(nullptr, out, 4);
    EXPECT_EQ(out[0], 0);
}

TEST_F(SysTest, InitUnicodeStringAndAnsiRecord) {
    static const char16_t text[] = u"Telbrix";
    NDIS_STRING s{};
    sys_InitUnicodeString(&s, text);
    // Seven characters take 14 bytes, and MaximumLength adds 2 for the terminator. Buffer points
    // at the caller's text itself, so that text must outlive the string.
    EXPECT_EQ(s.Length, 14);
    EXPECT_EQ(s.MaximumLength, 16);
    EXPECT_EQ(s.Buffer, text);

    char buf[5];
    // Five bytes hold four characters and the NUL, so the name is cut to "Telb" and Length leaves
    // the NUL out.
    AnsiString a{0, sizeof buf, buf};
    sys_NdisStringToAnsi(&a, &s);
    EXPECT_STREQ(buf, "Telb");
    EXPECT_EQ(a.Length, 4);
}

TEST_F(SysTest, PrepareNdisBufferFromAscii) {
    char16_t dst[8];
    // Goes in as the room in bytes and comes back as the bytes needed. Four is less than the 3 x 2
    // = 6 of "abc", so the call returns 0; the count includes no terminator.
    uint32_t size = 4;
    EXPECT_EQ(sys_PrepareNdisBufferFromAscii(dst, "abc", &size), 0u);
    EXPECT_EQ(size, 6u); // the bytes needed
    size = sizeof dst;
    EXPECT_EQ(sys_PrepareNdisBufferFromAscii(dst, "abc", &size), 6u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(std::u16string(dst, 3), u"abc");
    // Both trace lines of class 0x1B00 are written (the maintenance driver formats them).
    EXPECT_TRUE(traced("sys_PrepareNdisBufferFromAscii>>> dst=", 27));
    EXPECT_TRUE(traced("sys_PrepareNdisBufferFromAscii<< len=6", 27));
}
