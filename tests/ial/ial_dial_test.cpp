// Dial strings: number characters kept, skipped and refused, sub-addresses,
// the length limits, and the options after '^' with their prefix matching.
#include "ial/ial.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct DialResult {
    uint32_t length;
    IsdnNumber number;
    connAttr attr;
};

// Converts `text` with attributes set to known values beforehand, so a test can tell an option
// that changed a field from one that left it alone. A returned length of 0 means that no usable
// number came out.
DialResult dial(const char* text) {
    DialResult r{};
    r.attr.bearerCaps = ISDN_BC_DATA;
    r.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    r.attr.speed = r.attr.speedBack = ialSpeedCodeForRate(64000);
    // A non-zero marker, without which the clearing of this store by options could not be seen.
    r.attr.bcElement[0] = 0x11223344;
    r.length = ialConvertNumber(0x30002, text, &r.number, &r.attr);
    return r;
}

// The returned length counts only the characters kept: "P 0-89 (4711)" gives 7 for "0894711". A
// sub-address after '|' is not counted, and a line break ends the number.
TEST(IalDial, NumberCharactersAndSubaddress) {
    struct Case {
        const char* text;
        uint32_t length;
        const char* number;
        const char* sub;
    } cases[] = {
        {"4711", 4, "4711", ""},
        {"P 0-89 (4711)", 7, "0894711", ""}, // '-', '(' and ')' traced and skipped
        {"T*31#AbCd", 8, "*31#AbCd", ""},
        {"4711|12ab", 4, "4711", "12ab"},
        {"4711\r\n99", 4, "4711", ""},
        {"", 0, "", ""},
        {"WWW", 0, "", ""},
        {"|123", 0, "", ""},
    };
    for (const Case& c : cases) {
        DialResult r = dial(c.text);
        EXPECT_EQ(r.length, c.length) << c.text;
        // Without a number the contents of the result are not part of the expectation, so only the
        // length is checked.
        if (!c.length) continue;
        EXPECT_STREQ(r.number.number, c.number) << c.text;
        EXPECT_STREQ(r.number.subaddress, c.sub) << c.text;
        EXPECT_EQ(r.number.subaddressLength, std::strlen(c.sub));
    }
}

// Text over a limit is refused as a whole, not cut: 59 digits pass and 60 give 0. A sub-address of
// 24 characters also gives 0, although the number "1" before it is fine.
TEST(IalDial, LengthLimits) {
    EXPECT_EQ(dial(std::string(59, '1').c_str()).length, 59u);
    EXPECT_EQ(dial(std::string(60, '1').c_str()).length, 0u);
    EXPECT_EQ(dial(("1|" + std::string(23, 's')).c_str()).length, 1u);
    EXPECT_EQ(dial(("1|" + std::string(24, 's')).c_str()).length, 0u);
}

// Option names match in either case. Several options add up from left to right: in "1^MODEM^XP"
// the bearer set by MODEM stays, while the protocol differs from what either option gives alone.
// Unknown and empty options leave bearer, protocol and speed as they were.
TEST(IalDial, Options) {
    struct Case {
        const char* text;
        uint32_t bearer;
        uint32_t protocol;
        uint32_t rate;
    } cases[] = {
        {"1^g", 0x06000200, 0x07000080, 9600},  // a prefix of GSM, tried before GSM1
        {"1^gsm2", 0x06000200, 0x07000050, 9600},
        {"1^PIAFS2", 0x06000001, 0x07010000, 64000},
        {"1^piafs10", 0x06000001, 0x070A0000, 32000},
        {"1^MODEM", 0x06000002, 0x07000800, 33600},
        {"1^V.90", 0x06000002, 0x07002000, 56000},
        {"1^v.110", 0x06000100, 0x07000001, 9600},
        {"1^v.120", 0x06000800, 0x07000001, 64000},
        {"1^x.75", ISDN_BC_DATA, 0x07800002, 64000},
        {"1^ASYNC", ISDN_BC_DATA, 0x07000001, 64000},
        {"1^XP", 0x06000001, 0x07800001, 64000},
        {"1^MODEM^XP", 0x06000002, 0x07000100, 33600},
        {"1^FIX", ISDN_BC_DATA, 0x07880001, 64000},
        {"1^56k", ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 56000},
        {"1^9600", ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 9600},
        {"1^115200", ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 64000}, // no row: unchanged
        {"1^bogus^^", ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, 64000},
    };
    for (const Case& c : cases) {
        DialResult r = dial(c.text);
        // Only the digit before the first '^' counts, whatever the options do.
        EXPECT_EQ(r.length, 1u) << c.text;
        EXPECT_EQ(r.attr.bearerCaps, c.bearer) << c.text;
        EXPECT_EQ(r.attr.protocol, c.protocol) << c.text;
        EXPECT_EQ(r.attr.speed, ialSpeedCodeForRate(c.rate)) << c.text;
        EXPECT_EQ(r.attr.bcElement[0], 0u) << c.text; // the raw BC store is cleared by options
    }
}

// The option adds an 's' to the number itself, so "4711" becomes "4711s". At 59 digits there is no
// room left: the 's' is dropped, the length stays 59 and index 59 keeps the terminating zero.
TEST(IalDial, SemiPermanentStaysInsideTheNumber) {
    DialResult r = dial("4711^SP");
    EXPECT_STREQ(r.number.number, "4711s");
    r = dial((std::string(59, '1') + "^SP").c_str());
    EXPECT_EQ(r.number.numberLength, 59u);
    EXPECT_EQ(r.number.number[59], 0);
}

// A known rate returns 1 and sets both directions to the same code. A rate without a row returns 0
// and leaves the speed untouched.
TEST(IalDial, SpeedTable) {
    connAttr a{};
    EXPECT_EQ(ialSetSpeed(64000, &a), 1u);
    EXPECT_EQ(a.speed, ialSpeedCodeForRate(64000));
    EXPECT_EQ(a.speedBack, a.speed);
    connAttr b{};
    EXPECT_EQ(ialSetSpeed(115200, &b), 0u);
    EXPECT_EQ(b.speed, 0u);
}

TEST(IalDial, WideNumberTakesTheLowBytes) {
    // The low bytes of 0x0134 and 0x0137 are 0x34 and 0x37, the characters '4' and '7'. The
    // literal is split because the digits "11" would otherwise be read as part of the hex escape
    // before them.
    const char16_t text[] = u"\x0134\x0137" u"11^V.90";
    IsdnNumber n{};
    connAttr a{};
    // The count is in characters without the terminator: four digits, '^' and the four of "V.90"
    // make 9.
    EXPECT_EQ(ialConvertWideNumber(0x30002, text, 9, &n, &a), 4u);
    EXPECT_STREQ(n.number, "4711");
    EXPECT_EQ(a.protocol, 0x07002000u);
    std::u16string longer(70, u'5');
    // Unlike the narrow form, which refuses 60 digits, the wide form cuts this text of 70 down to
    // 59.
    EXPECT_EQ(ialConvertWideNumber(0x30002, longer.c_str(), 70, &n, &a), 59u);
    // A null text gives 0 even with a count of 5.
    EXPECT_EQ(ialConvertWideNumber(0x30002, nullptr, 5, &n, &a), 0u);
}

} // namespace
