// Facility decoder: BER element table, ROSE components, operation values and
// names, reject problems, advice of charge, network facility extension and
// the generic dump.
#include "decode_test_util.h"
#include "tools/trace/decode/ppp/facility.h"

#include <gtest/gtest.h>

using namespace decode_test;

namespace {

using Lines = std::vector<std::string>;

// One facHexDump line at a depth (the line start's 29 blanks already removed).
std::string hd(int depth, const char* hexPart, const char* chars, const char* label = "", int offset = 0) {
    // Each octet adds three characters, a blank and two hex digits, so hd(3, "05", ".") starts its
    // hex column as " 05". The column is built apart from the rest of the line because it has to
    // be padded by itself before the character column follows.
    std::string h;
    for (Bytes b = hex(hexPart); uint8_t v : b) {
        // Room for exactly the blank, two digits and the terminator. A uint8_t never needs more
        // than two hex digits, so nothing is cut off.
        char x[4];
        std::snprintf(x, sizeof x, " %02x", v);
        h += x;
    }
    // 48 columns are sixteen octets of three characters each. Padding puts the character column at
    // the same place for short dumps; resize would also cut a longer hexPart without notice, so
    // one call describes at most sixteen octets.
    h.resize(48, ' ');
    // "[0000]" takes six characters and the terminator, which leaves one spare.
    char off[8];
    std::snprintf(off, sizeof off, "[%04x]", offset);
    // The label stands between the depth blanks and the offset, as in "  featureIdentifier[0000]
    // 03 05". With an empty label the line for hd(3, "05", ".") is three blanks, "[0000] 05", 45
    // blanks of padding, one separating blank and the dot.
    return std::string(size_t(depth), ' ') + label + off + h + " " + chars;
}

// Expected text line at a nesting depth, one blank for each level. The cases state the depth as a
// number so that a wrong indentation shows up as a failure and can't be overlooked in a literal.
// Lines at depth 0 are written as plain strings.
std::string at(int depth, const std::string& text) {
    return std::string(size_t(depth), ' ') + text;
}

// One row of the table: the octets that go in and the complete list of lines that must come out.
// Rows are plain aggregates, so the order of the fields is the order of the values in each
// initializer of kCases.
struct FacCase {
    // Becomes the last part of the test's name, so it must be unique within the table and may hold
    // only letters, digits and underscores.
    const char* name;
    // Hex octets in pairs, blanks between them optional, without the leading length octet, which
    // facOut adds. That octet is a single byte, so a case can carry at most 255 octets. In "91 a1
    // 0b 02 01 01 02 01 07 30 03 80 01 05" the profile is 91, the invoke holds 0x0b = 11 octets,
    // the invoke ID is 1, the operation value is 7, and the argument is a sequence of three octets
    // around one context element with the value 05.
    const char* contents; // profile and components
    // Every line in order, compared exactly, including trailing blanks such as the one after
    // "Protocol Profile". Lengths in parentheses are decimal with three digits. A dump stands one
    // level deeper than the element it belongs to, which is why hd often has a greater depth than
    // the at line before it.
    Lines lines;
};

// The fixture has no state of its own and only ties the test body to FacCase. A new input needs
// just another row in kCases, no new test function.
class Facility : public testing::TestWithParam<FacCase> {};

// The octets pass through facLines and facOut into facilityDecode, whose output is captured as a
// string and split at its newlines. Text before the first newline is dropped by facLines, and a
// trailing newline would give an extra empty entry and fail the comparison.
TEST_P(Facility, PrintsTheComponents) {
    const FacCase& c = GetParam();
    const Lines got = facLines(hex(c.contents));
    // Comparing whole vectors also catches missing, repeated and additional lines, which matters
    // for the cases where the decoder must print nothing more, such as NfeOutOfOrder.
    EXPECT_EQ(got, c.lines);
}

// Groups of cases: the same operation value under different profiles (7 is an ETSI name under 91,
// a QSIG name under 9f and bare under 90), operations given by object identifier, incomplete
// invokes, the other component types, and damaged lengths. Arcs are base 128: in 04 00 82 71 01 04
// the octets 82 71 give 2 * 128 + 113 = 369. Damage inside the first element leaves just "Parse
// Error1", while damage after a complete one keeps that component below a syntax error line. An
// indefinite length counts its contents without its own closing zeros, hence 13 in
// IndefiniteInvokeLikeDefinite.
const FacCase kCases[] = {
    {"UnknownProfile", "92 a1 03 02 01 01", {"Unknown Protocol Profile 92"}},
    {"NoProfileOctet", "", {"Unknown Protocol Profile  0"}},
    {"ProfileOnly", "91", {"91 Protocol Profile "}},
    {"EtsiLocalOperation",
     "91 a1 0b 02 01 01 02 01 07 30 03 80 01 05",
     {"91 Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"),
      at(1, "30 Sequence(003):"), at(2, "80 Context specific(001):"), hd(3, "05", ".")}},
    {"IsoQsigLocalOperation",
     "9f a1 0b 02 01 01 02 01 07 30 03 80 01 05",
     {"9f Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"), at(1, "Protocol Type ISO QSIG"),
      at(1, "OP QSIGcallTransferIdentify (7)"), at(1, "30 Sequence(003):"),
      at(2, "80 Context specific(001):"), hd(3, "05", ".")}},
    {"IntercomLocalOperation",
     "90 a1 06 02 01 01 02 01 07",
     {"90 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"), at(1, "Protocol Type INTERCOM"),
      at(1, "OP (7)")}},
    {"EtsiUnnamedValueInRange",
     "91 a1 06 02 01 01 02 01 10",
     {"91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP 16 (16)")}},
    {"AocFinalWithCurrency",
     "91 a1 1b 02 01 01 02 01 3d 30 13 30 11 a1 0f 81 03 45 55 52 a2 08 81 03 00 12 34 82 01 03",
     {"91 Protocol Profile ", "A1 Invoke(027):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ECMA QSIG without OID"), at(1, "OP QSIGaocFinal (61)"),
      at(2, "CurrencyAmount 0x1234"), at(2, "Multiplier one")}},
    {"AocInterimWithoutAmount",
     "91 a1 0b 02 01 01 02 01 3e 30 03 81 01 00",
     {"91 Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ECMA QSIG without OID"), at(1, "OP QSIGaocInterim (62)"),
      at(2, "CurrencyAmount 0x0"), at(2, "Multiplier oneThousandth")}},
    {"AocFinalBadMultiplier",
     "91 a1 1b 02 01 01 02 01 3d 30 13 30 11 a1 0f 81 03 45 55 52 a2 08 81 03 00 12 34 82 01 07",
     {"91 Protocol Profile ", "A1 Invoke(027):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ECMA QSIG without OID"), at(1, "OP QSIGaocFinal (61)")}},
    {"CmnInformFeatureIdentifier",
     "9f a1 14 02 01 01 02 01 55 30 0c 82 03 05 a0 c0 06 05 2b 0c 02 01 07",
     {"9f Protocol Profile ", "A1 Invoke(020):", at(1, "InvokeID 0x1"), at(1, "Protocol Type ISO QSIG"),
      at(1, "OP QSIGcmnInform (85)"), at(1, "30 Sequence(012):"), at(2, "82 Context specific(003):"),
      hd(3, "05 a0 c0", "..."), at(2, "06 ObjectIdentifier(005):"), at(3, "(1)(3)(12)(2)(1)(7)"),
      hd(3, "2b 0c 02 01 07", "....."), hd(2, "03 05", "..", "featureIdentifier")}},
    {"EtsiOidOperation",
     "91 a1 0d 02 01 01 06 06 04 00 82 71 01 04 05 00",
     {"91 Protocol Profile ", "A1 Invoke(013):", at(1, "InvokeID 0x1"), at(1, "OI (0)(4)(0)(369)(1)(4)"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIectLinkIdRequest (4)"),
      at(1, "05 Null(000):")}},
    {"EtsiOidOperationWithoutArgument",
     "91 a1 0b 02 01 01 06 06 04 00 82 71 01 04",
     {"91 Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"), at(1, "OI (0)(4)(0)(369)(1)(4)"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIectLinkIdRequest (4)")}},
    {"EtsiOidUnderIsoProfileIsUnknown",
     "9f a1 0b 02 01 01 06 06 04 00 82 71 01 04",
     {"9f Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"), at(1, "OI (0)(4)(0)(369)(1)(4)"),
      at(1, "OI unknown"), at(1, "06 ObjectIdentifier(006):"), at(2, "(0)(4)(0)(369)(1)(4)"),
      hd(2, "04 00 82 71 01 04", "...q..")}},
    {"NortelExtension",
     "9f a1 0c 02 01 01 06 07 2b 0c 02 87 77 01 04",
     {"9f Protocol Profile ", "A1 Invoke(012):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(12)(2)(1015)(1)(4)"),
      at(1, "Protocol Type ISO QSIG + NORTEL extensions"), at(1, "OP (4)")}},
    {"NortelOtherContinuation",
     "91 a1 0e 02 01 01 06 07 2b 0c 02 87 77 01 05 05 00",
     {"91 Protocol Profile ", "A1 Invoke(014):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(12)(2)(1015)(1)(5)"),
      at(1, "Protocol Type ECMA + NORTEL extensions"), at(1, "OI unknown"), at(1, "05 Null(000):")}},
    {"TenovisWithoutArgument",
     "9f a1 0b 02 01 01 06 06 2b 0c 02 87 6d 05",
     {"9f Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(12)(2)(1005)(5)"),
      at(1, "Protocol Type ISO QSIG + TENOVIS extensions"), at(1, "OI unknown"),
      at(1, "06 ObjectIdentifier(006):"), at(2, "(1)(3)(12)(2)(1005)(5)"),
      hd(2, "2b 0c 02 87 6d 05", "....m.")}},
    {"AlcatelUnderIntercomProfileHasNoLine",
     "90 a1 0c 02 01 01 06 07 2b 0c 02 88 52 b6 6d",
     {"90 Protocol Profile ", "A1 Invoke(012):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(12)(2)(1106)(7021)"),
      at(1, "OP ALCATELKeypad (7021)")}},
    {"AlcatelValueOutsideRanges",
     "91 a1 0b 02 01 01 06 06 2b 0c 02 88 52 32",
     {"91 Protocol Profile ", "A1 Invoke(011):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(12)(2)(1106)(50)"),
      at(1, "Protocol Type ECMA + Alcatelextensions"), at(1, "OP (50)")}},
    {"CornetUnderIsoProfile",
     "9f a1 0d 02 01 01 06 08 2b 0c 02 88 53 02 01 00",
     {"9f Protocol Profile ", "A1 Invoke(013):", at(1, "InvokeID 0x1"),
      at(1, "OI (1)(3)(12)(2)(1107)(2)(1)(0)"), at(1, "Protocol Type ISO QSIG + CornetNQ"),
      at(1, "OP 0 (0)")}},
    {"UsTbct",
     "91 a1 0a 02 01 01 06 05 2b 11 66 03 02",
     {"91 Protocol Profile ", "A1 Invoke(010):", at(1, "InvokeID 0x1"), at(1, "OI (1)(3)(17)(102)(3)(2)"),
      at(1, "Protocol Type US TBCT Operations"), at(1, "OP Transfers2 (2)")}},
    {"UsTelcordiaErrors",
     "9f a1 0c 02 01 01 06 07 2a 86 48 ce 15 01 65",
     {"9f Protocol Profile ", "A1 Invoke(012):", at(1, "InvokeID 0x1"),
      at(1, "OI (1)(2)(840)(10005)(1)(101)"), at(1, "Protocol Type US Telcordia1 Errors"),
      at(1, "OP Invalidargument (101)")}},
    {"InvokeIdIsSigned",
     "91 a1 06 02 01 ff 02 01 07",
     {"91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0xffffffff"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)")}},
    {"LinkedId",
     "91 a1 09 02 01 01 80 01 05 02 01 07",
     {"91 Protocol Profile ", "A1 Invoke(009):", at(1, "InvokeID 0x1"), at(1, "LinkedID 0x5"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)")}},
    {"InvokeIdOnly",
     "91 a1 03 02 01 01",
     {"91 Protocol Profile ", "A1 Invoke(003):", at(1, "InvokeID 0x1"), "Parse Error2 b",
      hd(0, "a1 03 02 01 01", ".....")}},
    {"LinkedIdWithoutOperation",
     "91 a1 06 02 01 01 80 01 05",
     {"91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"), at(1, "LinkedID 0x5"),
      "Parse Error2 3", hd(0, "a1 06 02 01 01 80 01 05", "........")}},
    {"NoInvokeId",
     "91 a1 03 04 01 01",
     {"91 Protocol Profile ", "A1 Invoke(003):", at(1, "no InvokeID"), "Parse Error2 ffffffff",
      hd(0, "a1 03 04 01 01", ".....")}},
    {"UnknownOperationForm",
     "91 a1 06 02 01 01 04 01 07",
     {"91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"), at(1, "unknown"),
      "Parse Error2 ffffffff", hd(0, "a1 06 02 01 01 04 01 07", "........")}},
    {"EmptyInvoke",
     "91 a1 00",
     {"91 Protocol Profile ", "A1 Invoke(000):", "Parse Error2 1", hd(0, "a1 00", "..")}},
    {"IndefiniteInvokeLikeDefinite",
     "91 a1 80 02 01 01 02 01 07 30 80 80 01 05 00 00 00 00",
     {"91 Protocol Profile ", "A1 Invoke(013):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"),
      at(1, "30 Sequence(003):"), at(2, "80 Context specific(001):"), hd(3, "05", ".")}},
    {"IndefinitePrimitiveEndsAtZeros",
     "91 a1 0c 02 01 01 02 01 07 04 80 41 42 00 00",
     {"91 Protocol Profile ", "A1 Invoke(012):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"),
      at(1, "04 OctetString(002):"), hd(2, "41 42", "AB")}},
    {"ReturnResult",
     "91 a2 0b 02 01 01 30 06 02 01 07 80 01 05",
     {"91 Protocol Profile ", "A2 ReturnResult APDU(011):", at(1, "InvokeID 0x1"),
      at(2, "Protocol Type ETSI Suppl. Services"), at(2, "OP ETSIactivationDiversion (7)"),
      at(2, "80 Context specific(001):"), hd(3, "05", ".")}},
    {"ReturnResultOidWithoutResult",
     "91 a2 0d 02 01 01 30 08 06 06 04 00 82 71 01 04",
     {"91 Protocol Profile ", "A2 ReturnResult APDU(013):", at(1, "InvokeID 0x1"),
      at(2, "OI (0)(4)(0)(369)(1)(4)"), at(2, "Protocol Type ETSI Suppl. Services"),
      at(2, "OP ETSIectLinkIdRequest (4)")}},
    {"ReturnResultLocalValueWithoutResult",
     "91 a2 08 02 01 01 30 03 02 01 07",
     {"91 Protocol Profile ", "A2 ReturnResult APDU(008):", at(1, "InvokeID 0x1"),
      at(2, "Protocol Type ETSI Suppl. Services")}},
    {"ReturnResultWithoutSequence",
     "91 a2 03 02 01 01",
     {"91 Protocol Profile ", "A2 ReturnResult APDU(003):", at(1, "InvokeID 0x1")}},
    {"ReturnError",
     "91 a3 09 02 01 01 02 01 0c 80 01 05",
     {"91 Protocol Profile ", "A3 ReturnError APDU(009):", at(1, "InvokeID 0x1"), at(1, "02 Integer(001):"),
      hd(2, "0c", "."), at(1, "80 Context specific(001):"), hd(2, "05", ".")}},
    {"RejectWithNullInvokeId",
     "91 a4 05 05 00 81 01 01",
     {"91 Protocol Profile ", "A4 Reject APDU(005):", at(1, "InvokeID 0x0"),
      at(1, "81 InvokeProblem unrecognisedOperation")}},
    {"RejectProblems",
     "91 a4 06 02 01 02 80 01 02 a4 06 02 01 03 82 01 02 a4 06 02 01 04 83 01 04 a4 06 02 01 05 80 01 05 "
     "a4 06 02 01 06 84 01 00",
     {"91 Protocol Profile ", "A4 Reject APDU(006):", at(1, "InvokeID 0x2"),
      at(1, "80 GeneralProblem badlyStructuredAPDU"), "A4 Reject APDU(006):", at(1, "InvokeID 0x3"),
      at(1, "82 ReturnResultProblem mistypedResult"), "A4 Reject APDU(006):", at(1, "InvokeID 0x4"),
      at(1, "83 ReturnErrorProblem mistypedParameter"), "A4 Reject APDU(006):", at(1, "InvokeID 0x5"),
      "A4 Reject APDU(006):", at(1, "InvokeID 0x6"), at(1, "84 unknown value ")}},
    // An element without contents has no value: none is taken from the octets behind it.
    {"RejectProblemWithoutContents",
     "91 a4 05 02 01 01 81 00 02 01 02",
     {"91 Protocol Profile ", "A4 Reject APDU(005):", at(1, "InvokeID 0x1"), "02 Integer(001):",
      hd(1, "02", ".")}},
    {"RejectProblemWithoutContentsAtTheEnd",
     "91 a4 05 02 01 01 80 00",
     {"91 Protocol Profile ", "A4 Reject APDU(005):", at(1, "InvokeID 0x1")}},
    {"InterpretationWithoutContents",
     "91 8b 00 02 01 01",
     {"91 Protocol Profile ", "8B Interpretation(000):", "02 Integer(001):", hd(1, "01", ".")}},
    {"InterpretationAndNfe",
     "91 8b 01 01 aa 06 80 01 00 82 01 01 a1 06 02 01 01 02 01 07",
     {"91 Protocol Profile ", "8B Interpretation(001):", at(1, "01 clearCallIfAnyInvokePduNotRecognised"),
      "AA NFE(006):", at(1, "80 Source Entity endPINX"), at(1, "82 Destination Entity anyTypeOfPINX"),
      "A1 Invoke(006):", at(1, "InvokeID 0x1"), at(1, "Protocol Type ETSI Suppl. Services"),
      at(1, "OP ETSIactivationDiversion (7)")}},
    {"UnknownInterpretation",
     "91 8b 01 07",
     {"91 Protocol Profile ", "8B Interpretation(001):", at(1, "unknown Interpretation 7")}},
    {"NfeWithAddresses",
     "91 aa 10 80 01 01 a1 03 02 01 05 82 01 00 a3 03 02 01 06",
     {"91 Protocol Profile ", "AA NFE(016):", at(1, "80 Source Entity anyTypeOfPINX"),
      at(1, "A1 Source Entity Address "), at(2, "02 Integer(001):"), hd(3, "05", "."),
      at(1, "82 Destination Entity endPINX"), at(1, "A3 Destination Entity Address "),
      at(2, "02 Integer(001):"), hd(3, "06", ".")}},
    {"NfeOutOfOrder", "91 aa 06 82 01 01 80 01 00", {"91 Protocol Profile ", "AA NFE(006):"}},
    {"OtherTopLevelElementsAreDumped",
     "91 02 01 05 45 00 df 00 c3 00 1f 00",
     {"91 Protocol Profile ", "02 Integer(001):", hd(1, "05", "."),
      "45 Application(000):", "df Private(000):", "c3 Private(000):", "1f (000):", "45 Application(000):",
      "df Private(000):", "c3 Private(000):", "1f (000):", "df Private(000):", "c3 Private(000):",
      "1f (000):", "c3 Private(000):", "1f (000):", "1f (000):"}},
    {"InvalidLengthOctet", "91 a1 85 01", {"Parse Error1 ff"}},
    {"LengthPastTheEnd", "91 a1 0e 02 01 01", {"Parse Error1 ff"}},
    {"LengthOctetsPastTheEnd", "91 a1 83 00 01", {"Parse Error1 ff"}},
    {"ChildPastItsParent", "91 30 03 04 05 00 00 00 00 00", {"Parse Error1 ff"}},
    {"OpenIndefiniteAtTheEnd", "91 a1 80 02 01 01", {"Parse Error1 ff"}},
    {"IndefinitePrimitiveWithoutEnd", "91 04 80 41 42", {"Parse Error1 ff"}},
    {"SecondComponentBroken",
     "91 a1 06 02 01 01 02 01 07 a1 05 02 01",
     {"!!!!!Syntaxerror detected!!!!!", "91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)")}},
    // A broken header after complete components drops only itself.
    {"BrokenLengthAfterTheComponents",
     "91 a1 06 02 01 01 02 01 07 a1 06 02 01 02 02 01 08 30 85",
     {"!!!!!Syntaxerror detected!!!!!", "91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"), "A1 Invoke(006):",
      at(1, "InvokeID 0x2"), at(1, "Protocol Type ETSI Suppl. Services"),
      at(1, "OP ETSIdeactivationDiversion (8)")}},
    {"LoneTagAfterTheComponents",
     "91 a1 06 02 01 01 02 01 07 a1 06 02 01 02 02 01 08 05",
     {"!!!!!Syntaxerror detected!!!!!", "91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"), "A1 Invoke(006):",
      at(1, "InvokeID 0x2"), at(1, "Protocol Type ETSI Suppl. Services"),
      at(1, "OP ETSIdeactivationDiversion (8)")}},
    {"LoneTagAfterTheOnlyComponent",
     "91 a1 06 02 01 01 02 01 07 05",
     {"!!!!!Syntaxerror detected!!!!!", "91 Protocol Profile ", "A1 Invoke(006):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)")}},
    {"EmptyIndefiniteSequence",
     "91 a1 0c 02 01 01 02 01 07 30 80 00 00 05 00",
     {"91 Protocol Profile ", "A1 Invoke(012):", at(1, "InvokeID 0x1"),
      at(1, "Protocol Type ETSI Suppl. Services"), at(1, "OP ETSIactivationDiversion (7)"),
      at(1, "30 Sequence(000):"), at(1, "05 Null(000):")}},
    // Eleven nested sequences: the element at depth 10 is shown, the one at 11 is not.
    {"DepthTenShownElevenNot",
     "91 30 1a 30 18 30 16 30 14 30 12 30 10 30 0e 30 0c 30 0a 30 08 30 06 02 01 01 02 01 02",
     {"91 Protocol Profile ", "30 Sequence(026):", at(1, "30 Sequence(024):"), at(2, "30 Sequence(022):"),
      at(3, "30 Sequence(020):"), at(4, "30 Sequence(018):"), at(5, "30 Sequence(016):"),
      at(6, "30 Sequence(014):"), at(7, "30 Sequence(012):"), at(8, "30 Sequence(010):"),
      at(9, "30 Sequence(008):"), at(10, "30 Sequence(006):"), hd(11, "02 01 01 02 01 02", "......")}},
};

// Names each instance after its case, as in Components/Facility.PrintsTheComponents/LinkedId.
// Without the function the instances would be numbered, and inserting a row would shift the
// numbers of all later ones.
INSTANTIATE_TEST_SUITE_P(Components, Facility, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FacCase>& i) { return std::string(i.param.name); });

// Overflow between components is survivable: the elements that already have rows are complete, so
// they are still printed. The next test covers overflow within a component, where this doesn't
// hold.
TEST(FacilityDecode, TableFullAtTopLevelKeepsTheTable) {
    // 101 top-level NULLs: the table holds 100, the parse reports a syntax
    // error and the kept elements are printed.
    Bytes c = {0x91};
    // Two octets for each NULL give 202, and with the profile 203, which still fits the one length
    // octet that facOut puts in front.
    for (int i = 0; i < 101; ++i)
        c.insert(c.end(), {0x05, 0x00});
    const Lines lines = facLines(c);
    // Stops the test here if the output is too short, because the checks below index the first two
    // lines.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "!!!!!Syntaxerror detected!!!!!");
    EXPECT_EQ(lines[1], "91 Protocol Profile ");
    // Each top-level element dumps itself and every later row: 100 + 99 + ... + 1.
    EXPECT_EQ(lines.size(), 2u + 5050u);
}

// The sequence takes a row itself, so its 100 NULLs need 101 rows in total. The table runs out
// while the only top-level element is still open, no complete element remains to print, and the
// whole output is a single error line.
TEST(FacilityDecode, TableFullInsideAnElementFails) {
    // The contents are 100 * 2 = 200 octets. A short length ends at 127, so the long form is
    // needed: 0x81 announces one further octet, which holds 200.
    Bytes c = {0x91, 0x30, 0x81, 200};
    for (int i = 0; i < 100; ++i)
        c.insert(c.end(), {0x05, 0x00});
    // The code is 1 here, unlike the ff that the damaged lengths in kCases give. A second string
    // in the braces would bring in a comma at which the macro splits its arguments, so a longer
    // list has to be built before the call.
    EXPECT_EQ(facLines(c), Lines{"Parse Error1 1"});
}

TEST(FacilityDecode, LongObjectIdentifiers) {
    // 25 arcs: the operation line shows at most 20 within 79 characters, and
    // the identifier is unknown.
    Bytes oid = {0x2b};
    // The octet 0x2b is 43 = 1 * 40 + 3 and stands for the first two arcs. The 23 that follow run
    // from 100 to 122, all below 128, so each is a complete arc and prints as five characters,
    // such as "(100)".
    for (int i = 0; i < 23; ++i)
        oid.push_back(uint8_t(100 + i));
    // The invoke's length is 3 for the invoke ID element, 2 for the identifier's tag and length,
    // and 24 for the identifier, together 29. All lengths stay below 128, so the short form is
    // enough.
    Bytes c = {0x91, 0xa1, uint8_t(3 + 2 + oid.size()), 0x02, 0x01, 0x01, 0x06, uint8_t(oid.size())};
    c.insert(c.end(), oid.begin(), oid.end());
    const Lines lines = facLines(c);
    ASSERT_GE(lines.size(), 5u);
    // rfind with position 0 can match only at the start, so this checks a prefix and leaves open
    // where the decoder cuts the list. The leading blank is depth 1.
    EXPECT_EQ(lines[3].rfind(" OI (1)(3)(100)(101)", 0), 0u) << lines[3];
    // facLines has removed the 29 blanks of the line start, so they are added back to get the
    // printed width. Uncut, the line would need 29 + 4 + 6 + 23 * 5 = 154 characters, so the width
    // limit really takes effect.
    EXPECT_LE(29 + lines[3].size(), 79u);
    EXPECT_EQ(lines[4], " OI unknown");
    // The dump's identifier line stays within 96 characters and ends with a mark.
    const std::string& arcs = lines[6];
    // The blanks are added back here too. At depth 2 the full list would take 29 + 2 + 121 = 152
    // characters, well over the limit.
    EXPECT_LE(29 + arcs.size(), 96u) << arcs;
    EXPECT_EQ(arcs.substr(arcs.size() - 3), "...");
}

// Looks up texts directly, by table number and operation value, without a message around them. The
// result is true for values within a table even when they have no proper name, and t is read only
// after a true result. In kCases the two outcomes appear as "OP 16 (16)" for an unnamed value in
// range and "OP (50)" for one outside.
TEST(FacilityDecode, OperationTables) {
    std::string t;
    // 106 and 107 mark the upper end of table 0: the first is still found, the second isn't.
    ASSERT_TRUE(zorvath::fac::facOperationText(0, 106, t));
    EXPECT_EQ(t, "QSIGcallIdentificationUpdate");
    // A reserved value counts as found and has this text in place of a name.
    ASSERT_TRUE(zorvath::fac::facOperationText(0, 25, t));
    EXPECT_EQ(t, "reserved");
    EXPECT_FALSE(zorvath::fac::facOperationText(0, 107, t));
    // A value in range without a name gives its own decimal digits, so 0 becomes "0", whereas 47
    // lies beyond this table and fails.
    ASSERT_TRUE(zorvath::fac::facOperationText(1, 0, t));
    EXPECT_EQ(t, "0");
    EXPECT_FALSE(zorvath::fac::facOperationText(1, 47, t));
    // This table has gaps: 110 and 7069 are found but 7050 between them is not, so a check against
    // the lowest and highest value alone would not do.
    ASSERT_TRUE(zorvath::fac::facOperationText(4, 7069, t));
    EXPECT_EQ(t, "ALCATELdivertionLegInfoCSTA");
    ASSERT_TRUE(zorvath::fac::facOperationText(4, 110, t));
    EXPECT_EQ(t, "110");
    EXPECT_FALSE(zorvath::fac::facOperationText(4, 7050, t));
    // 105 has a text and 50 has none.
    ASSERT_TRUE(zorvath::fac::facOperationText(7, 105, t));
    EXPECT_EQ(t, "Parameternotsupported");
    EXPECT_FALSE(zorvath::fac::facOperationText(7, 50, t));
    // These table numbers give no text for the value 1. The number is streamed into the message,
    // in decimal, because a failure in the loop wouldn't otherwise tell which one it was.
    for (int ns : {0xA, 0xD, 0xE})
        EXPECT_FALSE(zorvath::fac::facOperationText(ns, 1, t)) << ns;
    // The same small values recur in several tables, so a name follows only from table number and
    // value together. This call and the next check one value in each of two neighbouring ETSI
    // tables.
    ASSERT_TRUE(zorvath::fac::facOperationText(0xB, 6, t));
    EXPECT_EQ(t, "ETSIectLoopTest");
    ASSERT_TRUE(zorvath::fac::facOperationText(0xC, 2, t));
    EXPECT_EQ(t, "ETSIcCNRInterrogate");
}

// facParse takes the bare elements, without length octet or profile. A row is written for each
// element when its header is met, so a parent comes before its children: the sequence at offset 8
// is row 3, its child at offset 10 is row 4, and the NULL at 13 follows as a second top-level
// element.
TEST(FacParse, RowsInDocumentOrder) {
    const Bytes c = hex("a1 0b 02 01 01 02 01 07 30 03 80 01 05 05 00");
    zorvath::fac::FacTable t;
    ASSERT_EQ(zorvath::fac::facParse(c.data(), int(c.size()), t), 0);
    // Nested elements count as well. The loop below reads rows 0 to 5, so it must not run with a
    // different count.
    ASSERT_EQ(t.count(), 6);
    // The parent is a row index, and 255 means that the element has none. The header is 2
    // throughout, one tag and one length octet. The content field is unsigned to match
    // contentLength in the comparison.
    const struct {
        int offset, parent, depth, header;
        uint32_t content;
    } want[] = {{0, 255, 0, 2, 11}, {2, 0, 1, 2, 1},  {5, 0, 1, 2, 1},
                {8, 0, 1, 2, 3},    {10, 3, 2, 2, 1}, {13, 255, 0, 2, 0}};
    for (int i = 0; i < 6; ++i) {
        const auto& r = t.rows[i];
        // The row's tag points into the parsed buffer and isn't a copy of the octet, so the buffer
        // has to outlive the use of the rows. Subtracting its start gives the element's offset.
        EXPECT_EQ(r.tag - c.data(), want[i].offset) << i;
        // Each row knows its own position, the same number that its children hold as their parent.
        EXPECT_EQ(r.index, i);
        EXPECT_EQ(r.parent, want[i].parent) << i;
        EXPECT_EQ(r.depth, want[i].depth) << i;
        EXPECT_EQ(r.headerLength, want[i].header) << i;
        EXPECT_EQ(r.contentLength, want[i].content) << i;
    }
}

// The low seven bits of the first length octet give the number of octets that follow: 81 03, 82 00
// 02 and 84 00 00 00 01 mean 3, 2 and 1. Leading zeros are accepted. The elements lie back to
// back, so a wrong header length would make the next one start at the wrong octet.
TEST(FacParse, LongLengthForms) {
    Bytes c = hex("04 81 03 41 42 43 04 82 00 02 44 45 04 84 00 00 00 01 46");
    zorvath::fac::FacTable t;
    ASSERT_EQ(zorvath::fac::facParse(c.data(), int(c.size()), t), 0);
    ASSERT_EQ(t.count(), 3);
    // One tag octet, the 81 and one length octet; the forms below add one and three more, giving 4
    // and 6.
    EXPECT_EQ(t.rows[0].headerLength, 3);
    EXPECT_EQ(t.rows[0].contentLength, 3u);
    EXPECT_EQ(t.rows[1].headerLength, 4);
    EXPECT_EQ(t.rows[2].headerLength, 6);
    EXPECT_EQ(t.rows[2].contentLength, 1u);
    // A four-octet length far beyond the element fails cleanly.
    c = hex("04 84 ff ff ff ff 00");
    // The length 0xffffffff would be -1 as a signed 32-bit number and could pass a careless
    // comparison with the single octet that is left. The result 255 is the ff of the "Parse Error1
    // ff" lines in kCases. The table still comes from the first parse, and its rows aren't read
    // again after c has been replaced.
    EXPECT_EQ(zorvath::fac::facParse(c.data(), int(c.size()), t), 255);
}

} // namespace
