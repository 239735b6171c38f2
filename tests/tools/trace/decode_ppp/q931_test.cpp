// Q.931 message printer: header, message types, elements with codeset
// shifts, causes, numbers and malformed messages.
#include "decode_test_util.h"
#include "tools/trace/decode/ppp/q931.h"

#include <gtest/gtest.h>

using namespace decode_test;

namespace {

// The header and line-end tests compare whole output strings, so this fixed indentation is part of
// what they expect and is not skipped over.
const std::string k21(21, ' ');

// The name field becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits or underscores, as gtest demands.
struct HeaderCase {
    const char* name;
    const char* message;
    const char* head; // after the 21 blanks, before the first element
};

class Q931Header : public testing::TestWithParam<HeaderCase> {};

// The comparison covers the entire output, so each case also shows that a message without elements
// ends right behind its type, with no line end or trailing blank.
TEST_P(Q931Header, PrintsDiscriminatorCallReferenceAndType) {
    const HeaderCase& c = GetParam();
    EXPECT_EQ(q931Out(hex(c.message)), k21 + c.head);
}

// Example: 08 02 80 05 45 is discriminator 08, a reference of two octets printed as 8005, then
// type 0x45 = 69, DISC. A three-octet reference keeps just the top bit of its first octet: 81
// gives CR8000 and 01 gives CR0000. Where the message ends early, the absent octets count as zero,
// so 08 02 81 prints CR8100 and MT00 before the notice.
const HeaderCase kHeaders[] = {
    {"SetupOneOctetReference", "08 01 81 05", "Q.931  CR81 SETUP"},
    {"TwoOctetReferenceWithFlag", "08 02 80 05 45", "Q.931  CR8005 DISC"},
    {"TwoOctetReferenceNoFlag", "08 02 12 34 5A", "Q.931  CR1234 REL_COM"},
    {"NoReference", "08 00 7D", "Q.931  CR0000 STATUS"},
    {"LongReferenceFlag", "08 03 81 02 03 62", "Q.931  CR8000 FACILITY"},
    {"LongReferenceNoFlag", "08 03 01 02 03 62", "Q.931  CR0000 FACILITY"},
    {"UnknownDiscriminator", "09 01 05 01", "PD(09CR05)  ALERT"},
    {"UnknownDiscriminatorLongReference", "09 02 00 05 01", "PD(09CR0005)  ALERT"},
    {"Cornet", "0C 01 01 0F", "CORNET CR01 CONN_ACK"},
    {"Dkze", "40 01 01 07", "DKZE   CR01 CONN"},
    {"Tr6", "41 01 01 6E", "1TR6   CR01 NOTIFY"},
    {"UnknownType", "08 01 01 7F", "Q.931  CR01 MT7f"},
    {"EmptyMessage", "", "PD(00CR0000)  MT00 message too short"},
    {"ReferenceBeyondMessage", "08 02 81", "Q.931  CR8100 MT00 message too short"},
    {"TypeMissing", "08 01 81", "Q.931  CR81 MT00 message too short"},
};

// The generator names each test after its case in place of an index, so a failure report shows
// which row broke.
INSTANTIATE_TEST_SUITE_P(Messages, Q931Header, testing::ValuesIn(kHeaders),
                         [](const testing::TestParamInfo<HeaderCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(Q931Print, EveryMessageTypeHasItsName) {
    const struct {
        int type;
        const char* name;
    } types[] = {{1, "ALERT"},     {2, "CALL_PROC"},     {3, "PROGRESS"},      {5, "SETUP"},
                 {7, "CONN"},      {13, "SETUP_ACK"},    {15, "CONN_ACK"},     {32, "USER_INFO"},
                 {33, "SUSP_REJ"}, {34, "RESUME_REJ"},   {36, "HOLD_REQ"},     {37, "SUSP"},
                 {38, "RESUME"},   {40, "HOLD_ACK"},     {45, "SUSP_ACK"},     {46, "RESUME_ACK"},
                 {48, "HOLD_REJ"}, {49, "RETRIEVE_REQ"}, {51, "RETRIEVE_ACK"}, {55, "RETRIEVE_REJ"},
                 {69, "DISC"},     {70, "RESTART"},      {77, "REL"},          {78, "RESTART_ACK"},
                 {90, "REL_COM"},  {96, "SEGMENT"},      {98, "FACILITY"},     {100, "REGISTER"},
                 {109, "GINFO"},   {110, "NOTIFY"},      {117, "STATUS_ENQ"},  {121, "CONGESTION_CTRL"},
                 {123, "INFO"},    {125, "STATUS"}};
    // Counting the named values over the whole octet range closes the table from the other side:
    // it has 34 distinct types, so a count of 34 means no further value has a name. Adding a
    // message type needs both a row and a new count.
    int named = 0;
    for (int t = 0; t < 256; ++t)
        if (zorvath::q931::messageTypeName(t)) ++named;
    EXPECT_EQ(named, 34);
    for (const auto& t : types)
        EXPECT_STREQ(zorvath::q931::messageTypeName(t.type), t.name) << t.type;
}

// A value without a text comes back as its decimal number, never as null, so callers can print the
// result as it is. The values 0, 4, 126 and 60 check that fallback at the ends and in a gap of the
// tables.
TEST(Q931Print, CauseTablesNameOrNumberEveryValue) {
    EXPECT_STREQ(zorvath::q931::q931CauseText(16), "Normal call clearing");
    EXPECT_STREQ(zorvath::q931::q931CauseText(127), "Internetworking, unspecified");
    EXPECT_STREQ(zorvath::q931::q931CauseText(0), "0");
    EXPECT_STREQ(zorvath::q931::q931CauseText(4), "4");
    EXPECT_STREQ(zorvath::q931::q931CauseText(126), "126");
    EXPECT_STREQ(zorvath::q931::tr6CauseText(59), "User busy");
    EXPECT_STREQ(zorvath::q931::tr6CauseText(0), "0");
    EXPECT_STREQ(zorvath::q931::tr6CauseText(60), "60");
}

struct ElementCase {
    const char* name;
    const char* message;
    std::vector<std::string> lines; // element lines after the 28-blank indentation
};

class Q931Elements : public testing::TestWithParam<ElementCase> {};

// Comparing the vectors checks the number and order of the lines as well as their text, so an
// element that prints an extra line or none fails here.
TEST_P(Q931Elements, PrintsOneLinePerElement) {
    const ElementCase& c = GetParam();
    EXPECT_EQ(q931Lines(hex(c.message)), c.lines);
}

// Causes drop the top bit: 90 is 0x10 = 16, and BC is 0x3C = 60. In numbers, octets up to the
// first with its top bit set print in hex and the rest as digits, so 01 83 34 35 36 gives 01 83
// '456'. Shift 96 locks codeset 6 for what follows, while 9E selects it for one element, after
// which the locked codeset applies again. An element running past the message ends the output with
// an error.
const ElementCase kElements[] = {
    {"CauseQ931", "08 01 81 4D 08 02 80 90", {"Cause 80 90 'Normal call clearing'"}},
    {"CauseWithExtensionOctet", "08 01 81 4D 08 03 00 80 91", {"Cause 00 80 91 'User busy'"}},
    {"CauseWithoutValue", "08 01 81 4D 08 01 80", {"Cause 80"}},
    {"CauseTr6", "41 01 81 4D 08 02 BC 00", {"Cause bc 00 '60'"}},
    {"CauseTr6Named", "41 01 81 4D 08 01 BB", {"Cause bb 'User busy'"}},
    {"CauseTr6Empty", "41 01 81 4D 08 00", {"Cause '0'"}},
    {"CauseOtherDiscriminator", "0C 01 81 4D 08 02 80 90", {"Cause 80 90"}},
    {"CalledPartyNumber", "08 01 81 05 70 04 81 31 32 33", {"Called Party Number 81 '123'"}},
    {"CallingPartyNumberTwoOctets", "08 01 81 05 6C 05 01 83 34 35 36", {"Calling Party Number 01 83 '456'"}},
    {"NumberWithoutEndOctet", "08 01 81 05 70 02 31 32", {"Called Party Number 31 32 ''"}},
    {"Keypad", "08 01 81 7B 2C 03 2A 33 23", {"Key  '*3#'"}},
    {"SendingComplete", "08 01 81 05 A1", {"Sending complete"}},
    {"OtherSingleOctets", "08 01 81 05 A0 B2 D1 B1", {"MORE", "Congestion level", "0/d1 ", "0/b1 "}},
    {"GenericElement", "08 01 81 05 04 03 80 90 A3", {"Bearer Capability 80 90 a3"}},
    {"UnknownElement", "08 01 81 05 55 01 00", {"0/55  00"}},
    {"EmptyElement", "08 01 81 05 18 00", {"Channel Id"}},
    {"LockingShift",
     "08 01 81 05 96 02 01 00 02 01 00",
     {"SHIFT LOCK 06", "Charging Info 00", "Charging Info 00"}},
    {"NonLockingShift", "08 01 81 05 9E 02 01 00 02 01 00", {"SHIFT 06", "Charging Info 00", "0/02  00"}},
    {"NonLockingAfterLocking",
     "08 01 81 05 95 1A 01 00 9E 1A 01 00 1A 01 00 1A 01 00",
     {"SHIFT LOCK 05", "Advice of Charge 00", "SHIFT 06", "Advice of Charge 00", "Advice of Charge 00",
      "Advice of Charge 00"}},
    {"ShiftBackToZero",
     "08 01 81 05 96 03 01 41 90 08 02 80 90",
     {"SHIFT LOCK 06", "Date 'A'", "SHIFT LOCK 00", "Cause 80 90 'Normal call clearing'"}},
    {"CodesetSevenUnknown", "08 01 81 05 9F 01 02 00 00", {"SHIFT 07", "7/01  00 00"}},
    {"LengthPastEnd", "08 01 81 05 70 09 81 31", {"Called Party NumberIE length error"}},
    {"LengthOctetMissing",
     "08 01 81 05 04 02 80 90 70",
     {"Bearer Capability 80 90", "Called Party NumberIE length error"}},
    {"UnknownLengthPastEnd", "08 01 81 05 55 05 00", {"0/55 IE length error"}},
    {"FacilityWithoutDecoding", "08 01 81 62 1C 03 91 A1 00", {"Facility 91 a1 00"}},
};

INSTANTIATE_TEST_SUITE_P(Messages, Q931Elements, testing::ValuesIn(kElements),
                         [](const testing::TestParamInfo<ElementCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(Q931Print, NoLineEndAtTheEnd) {
    // A line end stands in front of each element and none follows the last one, so the caller
    // decides how the message's final line is closed.
    const std::string out = q931Out(hex("08 01 81 05 A1 70 02 81 31"));
    EXPECT_EQ(out, k21 + "Q.931  CR81 SETUP\n" + std::string(28, ' ') + "Sending complete\n" +
                       std::string(28, ' ') + "Called Party Number 81 '1'");
}

TEST(Q931Print, FacilityDecodedOnlyWithTheSetting) {
    const Bytes m = hex("08 01 81 62 1C 09 91 A1 06 02 01 01 02 01 07");
    // The setting is state shared with the other tests, so it is set explicitly before each of the
    // two runs instead of relying on its initial value.
    decoderSettings().decodeFacilities = false;
    EXPECT_EQ(q931Out(m).find("Protocol Profile"), std::string::npos);
    decoderSettings().decodeFacilities = true;
    const std::string out = q931Out(m);
    // Switched off before the checks, so that a failing check cannot leave decoding on for
    // FacilityWithoutDecoding, which expects plain hex.
    decoderSettings().decodeFacilities = false;
    EXPECT_NE(
        out.find("Facility 91 a1 06 02 01 01 02 01 07\n" + std::string(29, ' ') + "91 Protocol Profile "),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("OP ETSIactivationDiversion (7)"), std::string::npos) << out;
}

// The key joins codeset and element identifier: 0x603 is element 03 of codeset 6, the date,
// printed as text, while 0x004 is element 04 of codeset 0 and prints the same bytes in hex. The
// data starts at the length octet, since the key already replaces the identifier.
TEST(Q931PrintIe, ElementByKeyFromItsLengthOctet) {
    const Bytes date = hex("03 31 32 33");
    EXPECT_EQ(capture([&](FILE* f) { q931PrintIe(f, 8, 0x603, date.data()); }), " '123'");
    EXPECT_EQ(capture([&](FILE* f) { q931PrintIe(f, 8, 0x004, date.data()); }), " 31 32 33");
    const Bytes subaddress = hex("03 A0 50 51");
    EXPECT_EQ(capture([&](FILE* f) { q931PrintIe(f, 8, 0x071, subaddress.data()); }), " a0 'PQ'");
}

} // namespace
