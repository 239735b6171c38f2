// Token expansion and the symbolic name tables.
#include "trace_test_util.h"

#include <set>

using namespace tracetest;

namespace {

// The static buffer is overwritten by the next call, but each result is copied into its own string
// first. Its 20000 bytes must hold the longest expansion these tests ask for, or the output is
// cut.
std::string expand(const std::string& text) {
    static char out[20000];
    expandTokenText(text.c_str(), out, sizeof out);
    return out;
}

} // namespace

// `expected` is the whole output line, including the text around the tokens, and not just the
// name.
struct TokenCase {
    const char* text;
    const char* expected;
};

TEST(TokenTest, TokensOfTheRecordTexts) {
    const TokenCase cases[] = {
        {"`CST_0x100`", "LINE_CALL_STATE__CONNECTED"},
        {"`CST_0x101`", "LINE_CALL_STATE__???"},
        {"`CST_0x10000000`", "LINE_CALL_STATE__HANGUP"},
        {"`OID_0x00010101`", "OID_GEN_SUPPORTED_LIST"},
        {"`OID_0xff010101`", "OID_0xFF010101"},
        {"`OID_0x07030115`", "OID_TAPI_MAKE_CALL"},
        {"`XYZ_0x5`", "XYZ_0x5"},
        {"one ` backquote", "one ` backquote"},
        {"`ISDN_EV_0x8000100`", "ISDN_EVENT_CONNECT"},
        {"`ISDN_EV_0x100`", "ISDN_EVENT_CONNECT"},
        {"`ISDN_EV_0x8003000`", "ISDN_EVENT_TRANSFER"},
        {"`ISDN_EV_0x37FF`", "ISDN_EVENTS_ALL"},
        {"`ISDN_CAUSE_0x2000000`", "ISDN_CAUSE_OK"},
        {"`ISDN_CAUSE_0x2200000`", "ISDN_CAUSE_TIMEOUT"},
        {"`ISDN_CAUSE_0x3`", "ISDN_CAUSE_???"},
        {"OID_0x0001010C_ without backquotes", "OID_GEN_VENDOR_ID without backquotes"},
        {"OID_0x0001010Cx not a token", "OID_0x0001010Cx not a token"},
        {"`LMM_0x1`", "LINE_MEDIA_MODE__???"},
        {"`LMM_0x10`", "LINE_MEDIA_MODE__DATAMODEM"},
        {"`AST_0x4`", "LINE_ADDRESS_STATE__INUSEZERO"},
        {"`CIS_0x8000`", "LINE_CALL_INFO_STATE__CALLERID"},
        {"`DST_0x1000000`", "LINE_DEV_STATE__REMOVED"},
        {"`LDM_0x80000`", "LINE_DISCONNECT_MODE__CANCELLED"},
        {"`LAF_0x2`", "LINE_ADDR_FEATURE__MAKECALL"},
        {"`LBM_0x8`", "LINE_BEARER_MODE__DATA"},
        {"`LCF_0x80000000`", "LINE_CALL_FEATURE__SETCALLDATA"},
        {"`LCP_0x4`", "LINE_CALL_PRIVILEGE__OWNER"},
        {"`CST_0x1g`", "LINE_CALL_STATE__IDLE"},
        // A value beyond 32 bits reads as the largest one, not as its low 32 bits.
        {"`CST_0x100000001`", "LINE_CALL_STATE__???"},
        {"`OID_0x100010101`", "OID_0xFFFFFFFF"},
        {"`CST_0x000000100`", "LINE_CALL_STATE__CONNECTED"},
        {"a `CST_0x1` b `DST_0x4` c", "a LINE_CALL_STATE__IDLE b LINE_DEV_STATE__CONNECTED c"},
        {"`CST_0x1` `unclosed", "LINE_CALL_STATE__IDLE `unclosed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(expand(c.text), c.expected) << c.text;
}

TEST(TokenTest, ExpansionOfAFullRecordFitsItsBuffer) {
    // The shortest token that gives the longest name, as often as a record holds it.
    std::string text;
    // One token is 12 characters with its backquotes, so the loop stops when another would pass
    // kMaxData.
    while (text.size() + 12 <= dbgrec::kMaxData)
        text += "`LCF_0x1000`";
    std::string out = expand(text);
    // Each 12 characters grow to 32, so a cut anywhere would make the size smaller than this
    // product.
    EXPECT_EQ(out.size(), (text.size() / 12) * std::strlen("LINE_CALL_FEATURE__MONITORDIGITS"));
    char small[16];
    // A buffer of 16 takes 15 characters and the terminating zero, which is exactly
    // "LINE_CALL_STATE": a name too long for the buffer is cut, not left out.
    expandTokenText("`CST_0x100` and more", small, sizeof small);
    EXPECT_EQ(std::string(small), "LINE_CALL_STATE");
}

TEST(TokenTest, OidTokenFormAndNames) {
    // The number is padded to eight digits and closed with an underscore, the form that expansion
    // recognises without backquotes.
    EXPECT_STREQ(oidToken(0x1010c), "OID_0x0001010C_");
    EXPECT_STREQ(oidName(0xFF010101), "OID_0xFF010101");
    EXPECT_STREQ(oidName(0x12345678), "OID_0x12345678");
    EXPECT_STREQ(oidName(0x04010107), "OID_WAN_GET_INFO");
    EXPECT_STREQ(oidName(0xFE001001), "OID_CO_TAPI_CM_CAPS");
}

TEST(TokenTest, OidTableIsSortedUniqueAndBelowTheVendorRange) {
    size_t n = 0;
    const OidNameEntry* t = oidNameTable(&n);
    // Stops here on a short table, since the loop below would pass on an empty one without
    // checking anything.
    ASSERT_GT(n, 200u);
    std::set<std::string> names;
    for (size_t i = 0; i < n; ++i) {
        if (i) {
            // Strictly less, so two entries with the same value fail as well as two in the wrong
            // order.
            EXPECT_LT(t[i - 1].value, t[i].value) << t[i].name;
        }
        EXPECT_LT(t[i].value, 0xFF000000u) << t[i].name;
        EXPECT_EQ(std::string(t[i].name).rfind("OID_", 0), 0u);
        // The order check covers only values; the set finds one name given to two values.
        EXPECT_TRUE(names.insert(t[i].name).second) << t[i].name;
        EXPECT_STREQ(oidName(t[i].value), t[i].name);
    }
}

TEST(TokenTest, NameTablesGiveOneNamePerExactValue) {
    // 0x3 joins two bits, of which 0x1 alone is IDLE: a combined value is not split into names.
    EXPECT_STREQ(lineCallStateName(0x3), "LINE_CALL_STATE__???");
    EXPECT_STREQ(lineCallStateName(0), "LINE_CALL_STATE__???");
    EXPECT_STREQ(lineCallStateName(0x20000000), "LINE_CALL_STATE__DROP");
    EXPECT_STREQ(lineMediaModeName(0x4000), "LINE_MEDIA_MODE__VOICEVIEW");
    EXPECT_STREQ(isdnEventName(0x08002000), "ISDN_EVENT_RECV_DONE");
    EXPECT_STREQ(isdnCauseName(0x02090000), "ISDN_CAUSE_CABLE");
    EXPECT_STREQ(lineCallPrivilegeName(8), "LINE_CALL_PRIVILEGE__???");
}
