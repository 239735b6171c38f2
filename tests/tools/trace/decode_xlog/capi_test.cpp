// CAPI 2.0 message decoder: header line, parameter walk, PLCI pairing, the
// message printers, B protocol / NCPI / additional info, facility and
// manufacturer parameters.
#include "xlog_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace xlogtest;

namespace {

class CapiTest : public testing::Test {
protected:
    // The PLCI table and the decoder's state outlive a test. The tests reuse the same PLCIs, and a
    // confirmation for a PLCI already known removes it, so entries left by an earlier test would
    // change the results of the next one.
    void SetUp() override {
        plciTableReset();
        xlogResetState();
    }
};

// Builds the header for a message whose address was recognised: head() gives the part up to the
// message number, then comes the address with its kind, CNTR, PLCI or NCCI. The application ID is
// fixed at 1, so messages compared with it must be built with ApplID 1.
std::string plciHead(const std::string& name, unsigned msgNo, const char* kind, uint32_t id) {
    char b[48];
    std::snprintf(b, sizeof b, " %s: 0x%08x\n", kind, id);
    return head(name, 1, msgNo) + b;
}

// The address kind follows the highest part in use: 0x10201 is an NCCI, 0x201 a PLCI and 0x1 a
// controller. An NCPI claiming 5 bytes with one present fails the walk "ds", and then the address
// is not printed either. Command 0x87 with subcommand 0x01 has no name but is still decoded, while
// subcommand 0x84 has no format and stops with a notice. Five bytes are one short of the six-byte
// header.
TEST_F(CapiTest, HeaderAndMalformedMessages) {
    struct Case {
        const char* what;
        Bytes msg;
        std::string expected;
    } cases[] = {
        {"unknown command", capiMsg(1, 0x99, 0x80, 1, {}), head("CMD 0x99 0x80", 1, 1) + "\n    --> unknown command!\n"},
        {"ALERT IND with parameters", capiMsg(1, 0x01, 0x82, 2, le32(0x101)), head("ALERT IND", 1, 2) + "\n"},
        {"ALERT IND without", capiMsg(1, 0x01, 0x82, 2, {}), head("ALERT IND", 1, 2) + "\n    - Parameters missing!\n"},
        {"NCPI past the end", capiMsg(1, 0x82, 0x82, 3, cat({le32(0x10101), {0x05, 0x01}})),
         head("CONNECT_B3 IND", 1, 3) + "\n    --> wrong message format! (expected ds)\n"},
        {"NCCI", capiMsg(1, 0x84, 0x81, 4, cat({le32(0x10201), le16(0)})),
         plciHead("DISCONNECT_B3 CONF", 4, "NCCI", 0x10201) + "    Info: initiated\n\n"},
        {"PLCI", capiMsg(1, 0x84, 0x81, 4, cat({le32(0x201), le16(0x2002)})),
         plciHead("DISCONNECT_B3 CONF", 4, "PLCI", 0x201) + "    Info: illegal Controller/PLCI/NCCI\n\n"},
        {"controller", capiMsg(1, 0x84, 0x81, 4, cat({le32(0x1), le16(0x4711)})),
         plciHead("DISCONNECT_B3 CONF", 4, "CNTR", 0x1) + "    Info: unknown value\n\n"},
        {"subcommand without a format", capiMsg(1, 0x02, 0x84, 5, le32(1)),
         head("CMD 0x02 0x84", 1, 5) + "\n    --> unknown subcommand!\n"},
        {"unnamed subcommand walks its kind", capiMsg(1, 0x87, 0x01, 6, cat({le32(0x101), le16(0)})),
         plciHead("CMD 0x87 0x01", 6, "PLCI", 0x101) + "    Info: initiated\n\n"},
        {"short header", Bytes{1, 0, 2, 0x80, 0}, "    - Bad Message (length < header)!\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.msg), c.expected) << c.what;
}

// A record starts with a word for the direction, 0x81 for GET, and the total length. A length of 2
// covers only itself, so no header is left. The length is taken as signed: 0xFFFE is -2 and prints
// as -02 in the three-digit field.
TEST_F(CapiTest, RecordEntryPrintsDirectionDumpAndMessage) {
    EXPECT_EQ(xlog({0x81, 0x00, 0x02, 0x00}), "CAPI20_GET(002)\n    - Bad Message (length < header)!\n");
    // Six bytes of header, a dword and a word make 12 bytes; the total length adds its own two,
    // which gives the 014 in the expected text.
    Bytes msg = capiMsg(1, 0x84, 0x81, 4, cat({le32(0x10201), le16(0)}));
    EXPECT_EQ(xlog(capiRecordData(true, msg)),
              "CAPI20_PUT(014)" + hexDump(msg) + "\n" + plciHead("DISCONNECT_B3 CONF", 4, "NCCI", 0x10201) +
                  "    Info: initiated\n\n");
    // A total length beyond the record reads the zero fill, never past the buffer.
    std::string big = xlog(cat({le16(0x81), le16(0x7FFF), capiMsg(1, 0x86, 0x83, 1, cat({le32(0x10101), le16(7)}))}));
    // Seventeen characters are exactly "CAPI20_GET(32767)". The dump behind it is left out of the
    // comparison, since its size depends on how much the decoder shows for such a length.
    EXPECT_EQ(big.substr(0, 17), "CAPI20_GET(32767)");
    // Despite the wrong total length the real message is decoded, down to its data handle.
    EXPECT_NE(big.find(plciHead("DATA_B3 RESP", 1, "NCCI", 0x10101) + "    Data handle: 0x0007\n\n"), std::string::npos);
    // A negative total length dumps nothing.
    EXPECT_EQ(xlog(cat({le16(0x81), le16(0xFFFE), Bytes(8, 0)})), "CAPI20_GET(-02)\n    - Bad Message (length < header)!\n");
}

// The sample is a byte, a structure with the long length form (FF, then 05 00) and a byte. The
// structure's pointer must skip the marker and both length bytes, so it is data + 4, and the last
// byte is found at data + 9.
TEST_F(CapiTest, ParameterWalk) {
    CapiParam p[kCapiMaxParams];
    const Bytes longStruct = {0x01, 0xFF, 0x05, 0x00, 'a', 'b', 'c', 'd', 'e', 0x77};
    ASSERT_TRUE(capiWalkParams(longStruct.data(), uint32_t(longStruct.size()), "bsb", p));
    EXPECT_EQ(p[1].length, 5u);
    EXPECT_EQ(p[1].ptr, longStruct.data() + 4);
    EXPECT_EQ(capiByte(p[2]), 0x77u);
    // The entry behind the last parameter has a null pointer. Printers can use it to see where the
    // parameters end, so the array needs room for one entry more than the format has letters.
    EXPECT_EQ(p[3].ptr, nullptr);

    // What fits is decided by the data a format letter needs: a structure needs at least its
    // length byte, the long form all three, and the content must end within the data. Bytes left
    // over are no error, and "r" accepts an empty rest. An empty format fits anything.
    struct Case {
        const char* what;
        Bytes data;
        const char* format;
        bool fits;
    } cases[] = {
        {"struct starting at the end", {0x01, 0x00}, "ws", false},
        {"long struct without its length", {0xFF, 0x05}, "s", false},
        {"long struct longer than the data", {0xFF, 0x05, 0x00, 1, 2}, "s", false},
        {"leftover data", {1, 2, 3}, "w", true},
        {"empty rest", {1, 2}, "wr", true},
        {"empty format", {1, 2}, "", true},
        {"dword past the end", {1, 2, 3}, "d", false},
        {"zero-length struct", {0x00}, "s", true},
    };
    for (const auto& c : cases) EXPECT_EQ(capiWalkParams(c.data.data(), uint32_t(c.data.size()), c.format, p), c.fits) << c.what;
}

// B protocol structure: B1, B2, B3 and three configurations (and an optional rest).
Bytes bprotocol(unsigned b1, unsigned b2, unsigned b3, const Bytes& c1 = {}, const Bytes& c2 = {}, const Bytes& c3 = {},
                const Bytes& rest = {}) {
    // The three configurations get their length byte here, but rest is appended as it is, so a
    // global configuration must be passed already wrapped, as in cstruct(le16(2)). With everything
    // empty the result is 3 * 2 + 3 = 9 bytes, the (0x9) in several expected texts.
    return cat({le16(b1), le16(b2), le16(b3), cstruct(c1), cstruct(c2), cstruct(c3), rest});
}

// The B protocol goes in as content and is wrapped here, so an empty argument gives a present but
// zero-length structure. The remaining parameters are fixed, because the pairing tests care only
// about the controller and the B protocol.
Bytes connectReq(unsigned msgNo, uint32_t controller, const Bytes& bproto) {
    return capiMsg(1, 0x02, 0x80, msgNo,
                   cat({le32(controller), le16(17), cstruct({0x81, '1', '2', '3'}), cstruct({0x01, 0x80, '5', '6'}),
                        cstruct({}), cstruct({}), cstruct(bproto), cstruct({}), cstruct({}), cstruct({}), cstruct({})}));
}

// The information word is 0, so this confirms success. The PLCI appears here for the first time,
// as the request named only the controller; that is why the decoder has to carry the B protocol
// over from the request.
Bytes connectConf(unsigned msgNo, uint32_t plci) { return capiMsg(1, 0x02, 0x81, msgNo, cat({le32(plci), le16(0)})); }

// Four words and a structure of one length byte and five characters: 8 + 6 = 14 bytes, the 0xe of
// the expected text.
Bytes faxNcpi() { return cat({le16(14400), le16(1), le16(0), le16(3), cstruct(str("+4940"))}); }

// This layout appears only when the table holds a fax B3 protocol for the connection. Otherwise
// the same bytes come out as plain hex, so the tests use the text as a probe for what the table
// has recorded.
const std::string kFaxNcpiText = "    NCPI (0xe): \n        Rate: 14400\n        Resolution: 0x1\n        Format: 0x0 (SFF)\n"
                                 "        Pages: 3\n        Receive ID (0x5): '+4940'\n";

// Calls the printer without a message around it. The id selects the connection in the PLCI table,
// and with it the layout, so the result depends on the messages parsed before.
std::string ncpi(const Bytes& content, uint32_t id) {
    Capture c;
    capiPrintNcpi(content.data(), uint32_t(content.size()), c.f(), id);
    return c.str();
}

TEST_F(CapiTest, ConfirmationsPairWithRequestsInOrder) {
    // Both requests are outstanding before the first confirmation arrives. The different B3
    // protocols, 4 and 7, make a swapped pairing visible in the checks below.
    parse(connectReq(1, 1, bprotocol(4, 4, 4)));
    parse(connectReq(2, 1, bprotocol(7, 7, 7)));
    parse(connectConf(1, 0x101));
    parse(connectConf(2, 0x201));
    // plciLookup returns 0 for an unknown PLCI, so these assertions must pass before the result is
    // used as an index; slot 0 does not stand for a found connection.
    ASSERT_NE(plciLookup(0x101), 0u);
    ASSERT_NE(plciLookup(0x201), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x101)].b3, 4);
    // The NCCI 0x10101 in the next check carries the PLCI 0x101 in its low 16 bits, and that part
    // is enough to find the slot.
    EXPECT_EQ(plciTable().slots[plciLookup(0x201)].b3, 7);
    // An NCCI finds its PLCI: the first connection's NCPI is a fax NCPI.
    EXPECT_EQ(ncpi(faxNcpi(), 0x10101), kFaxNcpiText);
    // The second connection's B3 protocol is the modem's.
    EXPECT_EQ(ncpi(cat({le16(14400), le16(1)}), 0x10201),
              "    NCPI (0x4): \n        Rate: 14400\n        Protocol: 0x1 (V.42/V.42bis)\n");

    // A confirmation for a PLCI already known removes it and assigns nothing.
    parse(connectConf(3, 0x101));
    // With the entry gone, the NCCI of that connection no longer selects a layout, and the single
    // byte is printed in hex.
    EXPECT_EQ(plciLookup(0x101), 0u);
    EXPECT_EQ(ncpi({0xAA}, 0x10101), "    NCPI (0x1): AA \n");
}

TEST_F(CapiTest, RefusedConnectDoesNotTakeTheNextPlci) {
    // The fax request is refused: its confirmation carries only the controller.
    parse(connectReq(1, 1, bprotocol(4, 4, 4)));
    // The id 1 has no PLCI part, yet this confirmation must still use up the waiting fax request.
    // If the request stayed in the queue, the next confirmation would pair with it and PLCI 0x101
    // would get B3 protocol 4 instead of 7.
    parse(capiMsg(1, 0x02, 0x81, 1, cat({le32(1), le16(0x2003)})));
    parse(connectReq(2, 1, bprotocol(7, 7, 7)));
    parse(connectConf(2, 0x101));
    ASSERT_NE(plciLookup(0x101), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x101)].b3, 7);
    // The four bytes are read in the modem layout, rate and protocol, which confirms through the
    // printer what the slot shows directly.
    EXPECT_EQ(ncpi(cat({le16(14400), le16(1)}), 0x10101),
              "    NCPI (0x4): \n        Rate: 14400\n        Protocol: 0x1 (V.42/V.42bis)\n");
    // A refusal with no request waiting changes nothing.
    parse(capiMsg(1, 0x02, 0x81, 3, cat({le32(2), le16(0x2002)})));
    EXPECT_EQ(plciTable().slots[plciLookup(0x101)].b3, 7);
}

TEST_F(CapiTest, OnlyAssignPlciConfirmationsAssign) {
    // Builds a manufacturer confirmation with a successful information word. The command varies,
    // since only command 1, Assign PLCI, may take part in the pairing.
    auto manuConf = [](unsigned msgNo, uint32_t id, unsigned command) {
        return capiMsg(1, 0xFF, 0x81, msgNo, cat({le32(id), le32(0x5645), le16(command), le16(0)}));
    };
    // The structure behind command 1 holds a word, two bytes and the wrapped B protocol. The id is
    // a parameter because a request names just the controller when it asks for a new PLCI.
    auto assignReq = [](unsigned msgNo, uint32_t id, const Bytes& bproto) {
        return capiMsg(1, 0xFF, 0x80, msgNo,
                       cat({le32(id), le32(0x5645), le16(1), cstruct(cat({le16(0), {1, 1}, cstruct(bproto)}))}));
    };
    // An outgoing fax call waits for its PLCI while a DSP control command
    // on another call's PLCI is confirmed.
    parse(connectReq(1, 1, bprotocol(4, 4, 4)));
    // Command 3 is confirmed while the fax request is still waiting. If any manufacturer
    // confirmation were paired, PLCI 0x201 would take the fax protocols and the later confirmation
    // for 0x101 would find no request.
    parse(manuConf(2, 0x201, 3));
    EXPECT_EQ(plciLookup(0x201), 0u);
    parse(connectConf(1, 0x101));
    ASSERT_NE(plciLookup(0x101), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x101)].b3, 4);
    // Such a confirmation on a PLCI in use keeps its B protocols.
    parse(manuConf(3, 0x101, 3));
    // A known PLCI is removed by a connect confirmation, so this checks that command 3 does not
    // run into that path and the entry survives.
    ASSERT_NE(plciLookup(0x101), 0u);
    EXPECT_EQ(ncpi(faxNcpi(), 0x10101), kFaxNcpiText);
    // Assign PLCI still pairs its confirmation with the request.
    parse(assignReq(4, 1, bprotocol(7, 7, 7)));
    // The same confirmation type as above, but with command 1: now it takes the waiting request,
    // and PLCI 0x301 gets the modem protocols.
    parse(manuConf(4, 0x301, 1));
    ASSERT_NE(plciLookup(0x301), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x301)].b3, 7);
    // A refused Assign PLCI does not take the PLCI of the next request.
    parse(assignReq(5, 1, bprotocol(4, 4, 4)));
    // As with a refused connect, the address is the bare controller and the information word is
    // not 0. The waiting request must be dropped here, or PLCI 0x401 below would end up with B3
    // protocol 4.
    parse(capiMsg(1, 0xFF, 0x81, 5, cat({le32(1), le32(0x5645), le16(1), le16(0x2003)})));
    parse(connectReq(6, 1, bprotocol(7, 7, 7)));
    parse(connectConf(6, 0x401));
    ASSERT_NE(plciLookup(0x401), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x401)].b3, 7);
}

// The same NCPI bytes are printed before and after the disconnect, so the change from named fields
// to hex shows that the indication removed the connection.
TEST_F(CapiTest, DisconnectReleasesThePlci) {
    parse(connectReq(1, 1, bprotocol(4, 4, 4)));
    parse(connectConf(1, 0x101));
    EXPECT_EQ(ncpi(faxNcpi(), 0x101), kFaxNcpiText);
    // Only the reason varies. The address is a PLCI, because this indication ends the whole
    // connection and not just one B3 connection.
    auto disc = [](unsigned reason) { return capiMsg(1, 0x04, 0x82, 9, cat({le32(0x101), le16(reason)})); };
    // Reasons 0x34xx carry a network cause in the low byte, with the top bit dropped: 0x90 becomes
    // 16, normal call clearing.
    EXPECT_EQ(parse(disc(0x3490)), plciHead("DISCONNECT IND", 9, "PLCI", 0x101) + "    Reason: Normal call clearing\n\n");
    // The words are stored low byte first, so the rate 14400 = 0x3840 shows up as 40 38.
    EXPECT_EQ(ncpi(faxNcpi(), 0x101), "    NCPI (0xe): 40 38 01 00 00 00 03 00 05 2B 34 39 34 30 \n");
    // Two more cases on a PLCI that is no longer in the table, which must not disturb the message
    // output. Cause 4 has no text and prints as its number, while 0x3301 is named as a whole and
    // not split into a cause.
    EXPECT_EQ(parse(disc(0x3404)), plciHead("DISCONNECT IND", 9, "PLCI", 0x101) + "    Reason: 4\n\n");
    EXPECT_EQ(parse(disc(0x3301)), plciHead("DISCONNECT IND", 9, "PLCI", 0x101) + "    Reason: protocol error layer 1\n\n");
}

TEST_F(CapiTest, LeastRecentlyUsedSlotIsReused) {
    // The shift binds tighter than the or, so this is 1 | (p << 8): PLCI p on controller 1. All
    // 255 entries must be held at once, which the next loop confirms before the order of use is
    // tested.
    for (unsigned p = 1; p <= 255; ++p) plciFindOrAdd(1 | p << 8);
    for (unsigned p = 1; p <= 255; ++p) ASSERT_NE(plciLookup(1 | p << 8), 0u) << p;
    plciTouch(0x101); // PLCI 1 is used again: PLCI 2 is now the least recently used
    // One entry more than fits, so the slot of the least recently used PLCI is taken over. Because
    // 0x101 was touched, that is 0x201, whose lookup must then fail while 0x101 stays.
    unsigned s = plciFindOrAdd(0x103); // controller 3, PLCI 1
    EXPECT_EQ(plciLookup(0x103), s);
    EXPECT_EQ(plciLookup(0x201), 0u);
    EXPECT_NE(plciLookup(0x101), 0u);
    // Controller 0 gets a slot but is never entered or moved.
    unsigned before = plciTable().slots[0].next;
    // The low byte 0 means controller 0. The call must leave the link of slot 0 unchanged and the
    // PLCI unknown, so such an address cannot push out a real connection.
    plciFindOrAdd(0x0500);
    EXPECT_EQ(plciTable().slots[0].next, before);
    EXPECT_EQ(plciLookup(0x0500), 0u);
}

// A zero-length B protocol means the defaults, and these are recorded for the pairing like any
// other choice. The fax NCPI afterwards comes out in hex, so the defaults do not select the fax
// layout.
TEST_F(CapiTest, EmptyBProtocolRecordsTheDefaults) {
    Bytes req = connectReq(1, 1, {});
    std::string out = parse(req);
    // The heading with length 0x0 must be followed directly by the next parameter, without any
    // protocol lines in between.
    EXPECT_NE(out.find("    Calling Party Subaddress (0x0): \n    B protocol (0x0):\n    BC (0x0): "), std::string::npos) << out;
    parse(connectConf(1, 0x101));
    EXPECT_EQ(ncpi(faxNcpi(), 0x10101), "    NCPI (0xe): 40 38 01 00 00 00 03 00 05 2B 34 39 34 30 \n");
}

// This request already names the PLCI, so the protocols are entered for 0x201 at once, with no
// confirmation to wait for. The indication with the NCCI 0x10201 then shows its NCPI in the fax
// layout.
TEST_F(CapiTest, SelectBProtocolChoosesTheNcpiLayout) {
    Bytes sel = capiMsg(1, 0x41, 0x80, 3, cat({le32(0x201), cstruct(bprotocol(4, 4, 4))}));
    std::string out = parse(sel);
    EXPECT_EQ(out, plciHead("SELECT_B_PROTOCOL REQ", 3, "PLCI", 0x201) +
                       "    B protocol (0x9):\n      B1 protocol: 4 (T.30 modem for fax group 3 and real-time FAX over IP)\n"
                       "      B2 protocol: 4 (T.30)\n      B3 protocol: 4 (T.30)\n      B1 configuration (0x0): \n"
                       "      B2 configuration (0x0): \n      B3 configuration (0x0): \n\n");
    Bytes ind = capiMsg(1, 0x82, 0x82, 4, cat({le32(0x10201), cstruct(faxNcpi())}));
    EXPECT_EQ(parse(ind), plciHead("CONNECT_B3 IND", 4, "NCCI", 0x10201) + kFaxNcpiText + "\n");
}

// Prints a B protocol on its own. The defaults give the normal indentation; kBProtocolIndent
// shifts the whole block by four more blanks.
std::string bproto(const Bytes& content, unsigned flags = 0, uint32_t id = 0) {
    Capture c;
    capiPrintBProtocol(content.data(), uint32_t(content.size()), c.f(), id, flags);
    return c.str();
}

// A configuration that does not fit its format reports the error behind its heading, and the
// printer carries on with the next configuration. Derived values: TEI assignment 5 is a fixed
// value 5 >> 1 = 2, and the offset 0xFFFC is a signed word, -4. The length 0x11 of the V.110 case
// is 6 bytes of protocols, 1 + 8 for B1 and two empty structures. A B1 protocol without a known
// layout shows its configuration in hex.
TEST_F(CapiTest, BProtocolConfigurations) {
    struct Case {
        const char* what;
        Bytes content;
        unsigned flags;
        std::string expected;
    } cases[] = {
        {"empty", {}, 0, "    B protocol (0x0):\n"},
        {"not walkable", {0x01, 0x00}, kBProtocolIndent, "        B protocol (0x2):\n          --> wrong format! (expected wwwsss)\n"},
        {"V.110 async", bprotocol(2, 1, 0, cat({le16(9600), le16(8), le16(2), le16(1)})), 0,
         "    B protocol (0x11):\n      B1 protocol: 2 (V.110 async start/stop)\n      B2 protocol: 1 (Transparent)\n"
         "      B3 protocol: 0 (Transparent)\n      B1 configuration (0x8): \n        Rate: 9600\n        Bits/char: 8\n"
         "        Parity: even\n        Stop bits: 2\n      B2 configuration (0x0): \n      B3 configuration (0x0): \n"},
        {"V.110 config too short", bprotocol(2, 1, 0, {0x01}), 0,
         "    B protocol (0xa):\n      B1 protocol: 2 (V.110 async start/stop)\n      B2 protocol: 1 (Transparent)\n"
         "      B3 protocol: 0 (Transparent)\n      B1 configuration (0x1):         --> wrong format! (expected wwww)\n"
         "      B2 configuration (0x0): \n      B3 configuration (0x0): \n"},
        {"modem, indented", bprotocol(7, 7, 7, cat({le16(0), le16(8), le16(0), le16(0), le16(0x0B), le16(3)})),
         kBProtocolIndent,
         "        B protocol (0x15):\n          B1 protocol: 7 (Modem with full negotiation)\n"
         "          B2 protocol: 7 (Modem with full negotiation)\n          B3 protocol: 7 (Modem)\n"
         "          B1 configuration (0xc): \n            Rate: 0\n            Bits/char: 8\n            Parity: none\n"
         "            Stop bits: 1\n            Options: 0xb (disable retrain, disable calling tone, guard tone 550 Hz, "
         "speaker off, silent)\n            Speed-Negotiation: 0x3 (V.8)\n          B2 configuration (0x0): \n"
         "          B3 configuration (0x0): \n"},
        {"LAPD with a fixed TEI", bprotocol(0, 3, 0, {}, {0x05, 0x00, 0x00, 0x00, 0x00}), 0,
         "    B protocol (0xe):\n      B1 protocol: 0 (64 kBit/s HDLC)\n      B2 protocol: 3 (LAPD for D channel X.25)\n"
         "      B3 protocol: 0 (Transparent)\n      B1 configuration (0x0): \n      B2 configuration (0x5): \n"
         "        TEI assignment: 0x5 (fixed value 2)\n        Address B: 0x0\n        Modulo Mode: 0x0\n"
         "        Window Size: 0x0\n        XID (0x0): \n      B3 configuration (0x0): \n"},
        {"IP transport of three words", bprotocol(1, 1, 30, {}, {}, cat({le16(2), le16(9), le16(0xFFFC)})), 0,
         "    B protocol (0xf):\n      B1 protocol: 1 (64 kBit/s transparent)\n      B2 protocol: 1 (Transparent)\n"
         "      B3 protocol: 30 (Transparent protocol for communication over IP)\n      B1 configuration (0x0): \n"
         "      B2 configuration (0x0): \n      B3 configuration (0x6): \n        transmit frame encapsulation: 2 IP+UDP\n"
         "        receive frame encapsulation: 1 UDP\n        Transmit header offset: -4\n"},
        {"global configuration", bprotocol(0, 0, 0, {}, {}, {}, cstruct(le16(2))), 0,
         "    B protocol (0xc):\n      B1 protocol: 0 (64 kBit/s HDLC)\n      B2 protocol: 0 (X.75 SLP (ISO 7776))\n"
         "      B3 protocol: 0 (Transparent)\n      B1 configuration (0x0): \n      B2 configuration (0x0): \n"
         "      B3 configuration (0x0): \n      Global configuration (0x2): \n        B Channel Operation: 2 (DCE, answer)\n"},
        {"unknown B1 in hex", bprotocol(12, 1, 0, {0xAB, 0xCD}), 0,
         "    B protocol (0xb):\n      B1 protocol: 12 (unknown value)\n      B2 protocol: 1 (Transparent)\n"
         "      B3 protocol: 0 (Transparent)\n      B1 configuration (0x2): AB CD \n      B2 configuration (0x0): \n"
         "      B3 configuration (0x0): \n"},
    };
    for (const auto& c : cases) EXPECT_EQ(bproto(c.content, c.flags), c.expected) << c.what;
}

// The three configurations belong to protocol 31 on each layer and are checked piecewise, so a
// change in the headings around them does not break the test.
TEST_F(CapiTest, IpTemplateAndVoiceConfigurations) {
    // A 28-byte IPv4 header template: 0x45 is version 4 with a header of 5 * 4 = 20 bytes, and the
    // tenth byte, 17, marks UDP, so the ports come right behind the header. 13 88 is 5000 and 13
    // 89 is 5001, in network byte order, unlike the CAPI words around them.
    Bytes ipv4 = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0x13, 0x88, 0x13, 0x89,
                  0, 8, 0, 0};
    std::string out = bproto(bprotocol(31, 31, 31, cat({{18}, cstruct(cat({le16(0x1), le16(160)}))}),
                                       cat({le16(5), le16(60)}), cat({le16(2), le16(2), le16(0), le16(0), cstruct(ipv4)})));
    // Payload 18 comes with its own structure of two words. Options word 1 turns on bit 0 alone,
    // and each option known for this payload is listed with its state, also when off. The length
    // 0x6 is the payload byte, a length byte and four bytes of content.
    EXPECT_NE(out.find("      B1 configuration (0x6): \n        Payload: 18 G729  G.729\n"
                       "          Payload dependent parameters (0x04):\n            Options: 0x0001\n"
                       "              Bit0 Disable voice activity detection: on\n"
                       "              Bit1 Disable comfort noise generator: off\n"
                       "              Bit2 Disable DTMF detection: off\n              Bit3 Disable DTMF generation: off\n"
                       "            Packetisation interval in sample times: 160\n"),
              std::string::npos)
        << out;
    // Two plain words without a nested structure, followed at once by the next configuration; the
    // check includes the start of that heading to rule out extra lines.
    EXPECT_NE(out.find("      B2 configuration (0x4): \n        Maximum late packet rate in 1/1000: 5\n"
                       "        Maximum dejitter delay in milliseconds: 60\n      B3 configuration"),
              std::string::npos)
        << out;
    // The template is shown twice, once as raw bytes with its length 0x1c and once decoded into
    // addresses and ports.
    EXPECT_NE(out.find("        Transmit frame encapsulation: 2 IP+UDP\n        Receive  frame encapsulation: 2 IP+UDP\n"
                       "        Transmit header offset: 0\n        Receive  header offset: 0\n"
                       "        Encapsulation header template (0x1c): 45 00 00 1C 00 00 00 00 40 11 00 00 0A 00 00 01 "
                       "0A 00 00 02 13 88 13 89 00 08 00 00 \n          IPv4\n            SRC 10.0.0.1 PORT 5000\n"
                       "            DST 10.0.0.2 PORT 5001\n"),
              std::string::npos)
        << out;
}

TEST_F(CapiTest, RtpNcpi) {
    // Puts the connection into the table directly and sets its B3 protocol by hand, so the RTP
    // layout can be tested without a request and confirmation.
    plciFindOrAdd(0x501);
    plciTable().slots[plciLookup(0x501)].b3 = 31;
    // The first byte 0x82 holds version 2 in its top two bits, a clear extension bit and a CSRC
    // count of 2 in the low four. The template ends after the SSRC, so the two announced sources
    // are not there and no CSRC line may be printed.
    Bytes tpl12 = {0x82, 0, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    // The parts add up to 4 + 1 + 13 + 3 + 5 + 1 = 27 bytes, the 0x1b of the heading. Payload
    // lists are pairs of bytes, so four bytes are two mappings. The empty settings structure at
    // the end must give a format notice instead of silence.
    Bytes content = cat({le32(1), cstruct({}), cstruct(tpl12), cstruct({0, 0}), cstruct({8, 8, 18, 18}), cstruct({})});
    EXPECT_EQ(ncpi(content, 0x10501),
              "    NCPI (0x1b): \n      Connect options: 0x00000001\n        Bit0 Disconnect B3 on SSRC change: on\n"
              "        Bit1 Disconnect B3 on payload type change: off\n        Bit2 Disconnect B3 on unknown payload type: off\n"
              "        Bit16 Generate silence information packets: off\n      RTP packet filter configuration (0x00): \n"
              "      RTP header template in network byte order (0x0c): 82 00 00 00 00 00 00 00 11 22 33 44 \n"
              "        Version     : 2\n        X, Extension: 0\n        CSRC count  : 2\n        SSRC        : 0x11223344\n"
              "      RTP supported transmit payloads (0x02): 1 mapping\n        RTP  0 -  0 PCMU  G.711, u-law coded PCM\n"
              "      RTP active receive payloads (0x04): 2 mappings\n        RTP  8 -  8 PCMA  G.711, A-law coded PCM\n"
              "        RTP 18 - 18 G729  G.729\n      RTP payload protocol settings (0x00):\n"
              "            --> wrong format! (expected bs)\n");

    // Eight more bytes provide the two sources that the count in the first byte announces, and now
    // both CSRC lines appear.
    Bytes tpl20 = cat({tpl12, {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4}});
    // The settings are a sequence of selector byte and structure, repeated until the content ends.
    // Two entries with different option sets show that the walk goes on and that the option list
    // depends on the selector: for 34, the word 0x100 sets bit 8.
    Bytes settings = cat({{18}, cstruct(cat({le16(1), le16(160)})), {34}, cstruct(cat({le16(0x100), le16(40)}))});
    Bytes content2 = cat({le32(0), cstruct({}), cstruct(tpl20), cstruct({}), cstruct({}), cstruct(settings)});
    // Addressed by the PLCI this time and not by an NCCI; both must lead to the same slot and
    // layout.
    std::string out = ncpi(content2, 0x501);
    EXPECT_NE(out.find("        SSRC        : 0x11223344\n        CSRC        : 0xa1a2a3a4\n"
                       "        CSRC        : 0xb1b2b3b4\n      RTP supported transmit payloads (0x00): 0 mappings\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("        payload protocol selector: 18 G729  G.729\n          Options: 0x0001\n"
                       "            Bit0 Disable voice activity detection: on\n"
                       "            Bit1 Disable comfort noise generator: off\n"
                       "            Bit2 Disable DTMF detection: off\n            Bit3 Disable DTMF generation: off\n"
                       "          Packetisation interval in sample times: 160\n"
                       "        payload protocol selector: 34 Additional, DTMF dyn, DTMF as redundant data (RFC 2833)\n"
                       "          Options: 0x0100\n            Bit2 Disable DTMF detection: off\n"
                       "            Bit3 Disable DTMF generation: off\n            Bit8 Suppress DTMF in audio signal: on\n"
                       "          Redundancy time in milliseconds: 40\n"),
              std::string::npos)
        << out;
    // An AMR setting too short for its eight words ends the printer.
    Bytes amr = cat({le32(0), cstruct({}), cstruct({}), cstruct({}), cstruct({}), cstruct(cat({{28}, cstruct(le16(1))}))});
    // Compares everything from the settings heading to the end, so any output after the format
    // notice would fail the test.
    std::string amrOut = ncpi(amr, 0x501);
    EXPECT_EQ(amrOut.substr(amrOut.find("      RTP payload protocol settings")),
              "      RTP payload protocol settings (0x04):\n        payload protocol selector: 28 AMR-NR, AMR NB dyn\n"
              "              --> wrong format! (expected wwwwwwww)\n");
}

// Prints additional info on its own; the flag moves the block four blanks to the right, as the B
// protocol's indent flag does.
std::string addInfo(const Bytes& content, bool indent = false) {
    Capture c;
    capiPrintAdditionalInfo(content.data(), uint32_t(content.size()), c.f(), indent);
    return c.str();
}

TEST_F(CapiTest, AdditionalInfo) {
    // The channel information has 6 bytes, but mode 3 needs two words and at least three bytes of
    // mask, so the notice asks for 7 to 36. In the facility data array A1 has its top bit set and
    // stands alone, while 1C is followed by a length and two bytes, which gives two lines.
    EXPECT_EQ(addInfo(cat({cstruct({0x03, 0, 0, 0, 1, 2}), cstruct({}), cstruct({}), cstruct({0xA1, 0x1C, 0x02, 0x91, 0x81})})),
              "    Additional Info (0xf):\n      B channel info (0x6): use channel allocation\n"
              "        --> wrong format! (expected 7..36 bytes)\n      Keypad facility (0x0): \n"
              "      User user data (0x0): \n      Facility data array (0x5):\n        A1 \n        1C 02 91 81 \n");
    // Seven bytes are just enough: mode 3, operation 1 and a three-byte mask. The facility element
    // claims 9 bytes but has none, and what is there is printed without reading on. The fifth
    // structure, sending complete, is optional; the case above leaves it out and gets no line for
    // it.
    EXPECT_EQ(addInfo(cat({cstruct({0x03, 0, 1, 0, 0xFF, 0x0F, 0}), cstruct({'*'}), cstruct({}), cstruct({0x1C, 0x09}),
                           cstruct(le16(1))}),
                      true),
              "        Additional Info (0x11):\n          B channel info (0x7): use channel allocation\n"
              "            Operation: DCE mode\n            Channel mask array: FF 0F 00 \n"
              "          Keypad facility (0x1): 2A \n          User user data (0x0): \n"
              "          Facility data array (0x2):\n            1C 09 \n          Sending complete (0x2):\n"
              "            Mode: 1 (add sending complete)\n");
    // A single length byte claiming 5 bytes fails the outer walk, so none of the parts is printed.
    EXPECT_EQ(addInfo({0x05}), "    Additional Info (0x1):\n      --> wrong format! (expected ssss)\n");
    // Here the outer walk succeeds and only the first part is too short for its word, so the error
    // stays with that part and the others follow as usual.
    EXPECT_EQ(addInfo(cat({cstruct({0x04}), cstruct({}), cstruct({}), cstruct({})})),
              "    Additional Info (0x5):\n      B channel info (0x1): \n        --> wrong format! (expected w)\n"
              "      Keypad facility (0x0): \n      User user data (0x0): \n      Facility data array (0x0):\n");
}

// Masks list a name for each set bit: 0x41 is bits 0 and 6, and 0x10012 is bits 1, 4 and 16. Only
// the first CIP mask explains a value of zero. The 64-bit data pointer is stored low byte first,
// so 11 to 88 reads 0x8877665544332211; without it the other fields still print before the notice.
// Information numbers are split by their top bits: 0x4000 has units in a dword, 0x8045 is network
// event 0x45, and 0x0028 is element 0x28.
TEST_F(CapiTest, MessagePrinters) {
    struct Case {
        const char* what;
        Bytes msg;
        std::string expected;
    } cases[] = {
        {"listen", capiMsg(1, 0x05, 0x80, 1, cat({le32(1), le32(0x41), le32(0), le32(4), cstruct({}), cstruct({})})),
         plciHead("LISTEN REQ", 1, "CNTR", 1) +
             "    Info mask: 0x41 (cause, charging)\n    CIP mask: 0x0 (signalling of incoming calls disabled)\n"
             "    CIP mask 2: 0x4 (reserved)\n    Calling Party Number (0x0): \n    Calling Party Subaddress (0x0): \n\n"},
        {"listen with CIP bits", capiMsg(1, 0x05, 0x80, 1, cat({le32(1), le32(0), le32(0x10012), le32(0), cstruct({}), cstruct({})})),
         plciHead("LISTEN REQ", 1, "CNTR", 1) +
             "    Info mask: 0x0 \n    CIP mask: 0x10012 (speech, 3.1 kHz audio, telephony)\n"
             "    CIP mask 2: 0x0 \n    Calling Party Number (0x0): \n    Calling Party Subaddress (0x0): \n\n"},
        {"data with 64-bit pointer",
         capiMsg(1, 0x86, 0x80, 7, cat({le32(0x10101), le32(0), le16(100), le16(1), le16(0x4),
                                         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}})),
         plciHead("DATA_B3 REQ", 7, "NCCI", 0x10101) +
             "    Data: 0x00000000\n    Data length: 100\n    Data handle: 0x0001\n    Flags: 0x4 (delivery confirmation bit)\n"
             "    Data64: 0x8877665544332211\n\n"},
        {"data without the 64-bit pointer",
         capiMsg(1, 0x86, 0x82, 7, cat({le32(0x10101), le32(0), le16(1), le16(2), le16(0x8010)})),
         plciHead("DATA_B3 IND", 7, "NCCI", 0x10101) +
             "    Data: 0x00000000\n    Data length: 1\n    Data handle: 0x0002\n    Flags: 0x8010 (break, framing error bit)\n"
             "      --> wrong format! (expected ddwwwq)\n\n"},
        {"charges", capiMsg(1, 0x08, 0x82, 8, cat({le32(0x101), le16(0x4000), cstruct({5, 0, 0, 0})})),
         plciHead("INFO IND", 8, "PLCI", 0x101) +
             "    Info number: 0x4000 (charges in charging units)\n    Info element (0x4): 5 units\n\n"},
        {"info element", capiMsg(1, 0x08, 0x82, 8, cat({le32(0x101), le16(0x0028), cstruct(str("Hi"))})),
         plciHead("INFO IND", 8, "PLCI", 0x101) +
             "    Info number: 0x0028 (Q.931 info element)\n    Information type: 0x28 (Display)\n"
             "    Info element (0x2): 48 69 \n\n"},
        {"network event", capiMsg(1, 0x08, 0x82, 8, cat({le32(0x101), le16(0x8045), cstruct({})})),
         plciHead("INFO IND", 8, "PLCI", 0x101) +
             "    Info number: 0x8045 (Q.931 network event)\n      Event: 0x45 (disconnect)\n    Info element (0x0): \n\n"},
        {"connect active", capiMsg(1, 0x03, 0x82, 9, cat({le32(0x101), cstruct({0x01, 0x80, '7'}), cstruct({}), cstruct({})})),
         plciHead("CONNECT_ACTIVE IND", 9, "PLCI", 0x101) +
             "    Connected Number (0x3): 0x01 0x80 '7'\n    Connected Subaddress (0x0): \n    LLC (0x0): \n\n"},
        {"number shorter than its header", capiMsg(1, 0x03, 0x82, 9, cat({le32(0x101), cstruct({0x01}), cstruct({}), cstruct({})})),
         plciHead("CONNECT_ACTIVE IND", 9, "PLCI", 0x101) +
             "    Connected Number (0x1): 0x01 ''\n    Connected Subaddress (0x0): \n    LLC (0x0): \n\n"},
        {"connect response", capiMsg(1, 0x02, 0x83, 10, cat({le32(0x101), le16(3), cstruct({}), cstruct({}), cstruct({}), cstruct({}), cstruct({})})),
         plciHead("CONNECT RESP", 10, "PLCI", 0x101) +
             "    Reject: reject call, user busy\n    B protocol (0x0):\n    Connected Number (0x0): \n"
             "    Connected Subaddress (0x0): \n    LLC (0x0): \n    Additional Info (0x0):\n\n"},
        {"disconnect B3", capiMsg(1, 0x84, 0x82, 11, cat({le32(0x10101), le16(0x3301), cstruct({})})),
         plciHead("DISCONNECT_B3 IND", 11, "NCCI", 0x10101) + "    Reason_B3: protocol error layer 1\n    NCPI (0x0): \n\n"},
        {"portability", capiMsg(1, 0xD4, 0x82, 12, cat({le32(0x101), le16(0x3490), le16(1)})),
         plciHead("PORTABILITY IND", 12, "PLCI", 0x101) +
             "    Info: 0x3490 (Normal call clearing)\n    Portability selector: resume\n\n"},
        {"portability request", capiMsg(1, 0xD4, 0x80, 12, cat({le32(0x101), le16(0), cstruct(str("ab"))})),
         plciHead("PORTABILITY REQ", 12, "PLCI", 0x101) + "    Portability selector: suspend\n    Call Identity (0x2): a b \n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.msg), c.expected) << c.what;
}

// Suits requests and indications, whose parameters are address, selector and structure. A
// confirmation has an information word before the selector and must be built with capiMsg. The
// fixed message number 20 matches the expected heads below.
Bytes facility(unsigned sub, unsigned selector, const Bytes& param) {
    return capiMsg(1, 0x80, sub, 20, cat({le32(0x101), le16(selector), cstruct(param)}));
}

TEST_F(CapiTest, FacilityParameters) {
    // Both heads are for the same address and number; the two subcommands are kept apart because a
    // selector can have different layouts for a request and an indication, as the handset cases
    // show.
    const std::string H = plciHead("FACILITY REQ", 20, "PLCI", 0x101);
    const std::string HI = plciHead("FACILITY IND", 20, "PLCI", 0x101);
    // Some notes on the expected texts: a DTMF request may end after its function word, but one
    // byte is too short even for that. Line interconnect takes either a PLCI and a mask, or a mask
    // and a list of participants, each wrapped in its own structure. In the call forwarding list
    // the second instance has one more word than the first, and only that one gets the line for
    // remote enabled. The AMR request byte 0x72 splits into mode 7 and reserved bits 2. Unknown
    // selectors fall back to hex.
    struct Case {
        const char* what;
        Bytes msg;
        std::string expected;
    } cases[] = {
        {"handset request in hex", facility(0x80, 0, {0x31, 0x32}),
         H + "    Facility selector: 0x0 Handset support\n    Facility parameter (0x2): 31 32 \n\n"},
        {"handset digits", facility(0x82, 0, {'1', '2'}),
         HI + "    Facility selector: 0x0 Handset support\n    Facility parameter (0x2): \n      Handset digits: 1 2 \n\n"},
        {"DTMF function only", facility(0x80, 1, le16(1)),
         H + "    Facility selector: 0x1 DTMF\n    Facility parameter (0x2): \n      Function: Start DTMF listen\n\n"},
        {"DTMF of one byte", facility(0x80, 1, {0x01}),
         H + "    Facility selector: 0x1 DTMF\n    Facility parameter (0x1):       --> wrong format! (expected wwws)\n\n"},
        {"DTMF send", facility(0x80, 1, cat({le16(3), le16(40), le16(50), cstruct(str("12")), cstruct(le16(5))})),
         H + "    Facility selector: 0x1 DTMF\n    Facility parameter (0xc): \n      Function: Send DTMF digits\n"
             "      Tone-Duration: 40 ms\n      Gap-Duration: 50 ms\n      DTMF-Digits (0x2): 1 2 \n"
             "      DTMF-Characteristics (0x2):\n        DTMF Selectivity: 5\n\n"},
        {"call forwarding activate",
         facility(0x80, 3, cat({le16(9), cstruct(cat({le32(1), le16(0), le16(0), cstruct({}), cstruct({0x01, 0x00, 0x80, '5', '5'}),
                                                      cstruct({})}))})),
         H + "    Facility selector: 0x3 Supplementary Services\n    Facility parameter (0x13): \n      Function: CF activate\n"
             "      Supplementary Service parameter (0x10):\n        Handle: 0x1\n        Call-Forwarding type: 0x0 (CFU)\n"
             "        Basic Service: 0x0\n        Served User Number: (0x0): \n"
             "        Forwarded-to-Number: (0x5): 0x01 0x00 0x80 '55'\n        Forwarded-to-Subaddress: (0x0): \n\n"},
        {"call forwarding type 7", facility(0x80, 3, cat({le16(0x0A), cstruct(cat({le32(2), le16(7), le16(0), cstruct({})}))})),
         H + "    Facility selector: 0x3 Supplementary Services\n    Facility parameter (0xc): \n      Function: CF deactivate\n"
             "      Supplementary Service parameter (0x9):\n        Handle: 0x2\n        Call-Forwarding type: 0x7 (reserved)\n"
             "        Basic Service: 0x0\n        Served User Number: (0x0): \n\n"},
        {"diversion information",
         facility(0x82, 3, cat({le16(0x8008), cstruct(cat({le16(1), le16(1), le16(2), cstruct({}), cstruct({0, 0, 0x80, '7'}),
                                                           cstruct({}), cstruct({}), cstruct({})}))})),
         HI + "    Facility selector: 0x3 Supplementary Services\n    Facility parameter (0x12): \n"
              "      Function: diversion information\n      Supplementary Service parameter (0xf):\n"
              "        Basic Service: 0x1\n        Diversion reason: 0x1 (CFU)\n        Last divertiing reason: 0x2 (CFB)\n"
              "        Served User Subaddress: (0x0): \n        Calling Number: (0x4): 0x00 0x00 0x80 '7'\n"
              "        Calling Subaddress: (0x0): \n        Original called number: (0x0): \n"
              "        Last diverting number: (0x0): \n\n"},
        {"interrogation with two instances",
         facility(0x82, 3, cat({le16(0x0B), cstruct(cat({le16(0), le32(2),
                                                        cstruct(cat({cstruct(cat({le16(1), le16(0), cstruct({0, 0, 0x80, '1'}), cstruct({}), cstruct({})})),
                                                                     cstruct(cat({le16(2), le16(0), cstruct({}), cstruct({}), cstruct({}), le16(1)}))}))}))})),
         HI + "    Facility selector: 0x3 Supplementary Services\n    Facility parameter (0x20): \n"
              "      Function: CF interrogate parameters\n      Supplementary Service parameter (0x1d):\n"
              "        Reason: 0x0\n        Handle: 0x2\n        Instances: (0x16):\n"
              "          Call-Forwarding type: 0x1 (CFB)\n          Basic Service: 0x0\n"
              "          Served User Number: (0x4): 0x00 0x00 0x80 '1'\n          Forwarded-to-Number: (0x0): \n"
              "          Forwarded-to-Subaddress: (0x0): \n          Call-Forwarding type: 0x2 (CFNR)\n"
              "          Basic Service: 0x0\n          Served User Number: (0x0): \n          Forwarded-to-Number: (0x0): \n"
              "          Forwarded-to-Subaddress: (0x0): \n          Remote Enabled: 0x1\n\n"},
        {"line interconnect, PLCI and mask", facility(0x80, 5, cat({le16(1), cstruct(cat({le32(0x201), le32(3)}))})),
         H + "    Facility selector: 0x5 Line Interconnect\n    Facility parameter (0xb): \n      Function: Connect\n"
             "      Line Interconnect parameter (0x8):\n        PLCI: 0x00000201\n        Mask: 0x00000003 (Conf. A->B, Conf. B->A)\n\n"},
        {"line interconnect, list form", facility(0x80, 5, cat({le16(1), cstruct(cat({le32(4), cstruct(cstruct(cat({le32(0x301), le32(1)})))}))})),
         H + "    Facility selector: 0x5 Line Interconnect\n    Facility parameter (0x11): \n      Function: Connect\n"
             "      Line Interconnect parameter (0xe):\n        Mask: 0x00000004 (Monitor A)\n          PLCI: 0x00000301\n"
             "          Mask: 0x00000001 (Conn. A->B)\n\n"},
        {"voice over IP not walkable", facility(0x80, 0xFE, {0x01}),
         H + "    Facility selector: 0xfe Voice over IP\n    Facility parameter (0x1):       --> wrong format! (expected ws)\n\n"},
        {"voice over IP AMR mode request", facility(0x80, 0xFE, cat({le16(5), cstruct(cat({{0}, cstruct({0x72})}))})),
         H + "    Facility selector: 0xfe Voice over IP\n    Facility parameter (0x6): \n      Function: RTP control\n"
             "      VoIP request parameter (0x3):\n        Function (0): AMR mode request\n"
             "          Bits[3:0] (0x02): reserved\n          Bits[7:4] Codec mode (7): 12.2 kBit/s\n\n"},
        {"echo canceller", facility(0x80, 8, cat({le16(1), cstruct(cat({le16(1), le16(64), le16(0)}))})),
         H + "    Facility selector: 0x8 Echo Cancellation\n    Facility parameter (0x9): \n"
             "      Function: Enable line echo canceller operation\n      Echo Canceller parameter (0x6):\n"
             "        Options: 0x0001 (Enable NLP)\n        Tail Length: 64\n        Pre-Delay Length: 0\n\n"},
        {"unknown selector in hex", facility(0x82, 0x42, {0x01, 0x02}),
         HI + "    Facility selector: 0x42 reserved\n    Facility parameter (0x2): 01 02 \n\n"},
        {"empty parameter", facility(0x80, 3, {}),
         H + "    Facility selector: 0x3 Supplementary Services\n    Facility parameter (0x0): \n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.msg), c.expected) << c.what;

    // In a confirmation the inner structure of function 5 is just an information word. It prints
    // as the bare number 0x3010, while the outer information word of 0 is translated to its text.
    Bytes conf = capiMsg(1, 0x80, 0x81, 21, cat({le32(0x101), le16(0), le16(3), cstruct(cat({le16(5), cstruct(le16(0x3010))}))}));
    EXPECT_EQ(parse(conf), plciHead("FACILITY CONF", 21, "PLCI", 0x101) +
                               "    Info: initiated\n    Facility selector: 0x3 Supplementary Services\n"
                               "    Facility parameter (0x5): \n      Function: resume\n"
                               "      Supplementary Service parameter (0x2):\n        Info: 0x3010\n\n");
}

TEST_F(CapiTest, MoreProtocolConfigurations) {
    struct Case {
        const char* what;
        Bytes content;
        // Only the configuration under test is compared, as a substring, because the protocol
        // headings around it are covered by the test with full texts.
        std::string part;
    } cases[] = {
        {"T.38", bprotocol(4, 30, 4, {}, cat({le16(4), le16(1), le16(14400), le16(1), le16(200), le16(400), le16(2), le16(1),
                                                 le16(2), le16(0x8000), le16(2)})),
         "      B2 configuration (0x16): \n        Transport protocol: 4 UDP/UDPTL\n        ASN.1 version: 1 Version 0 (1998)\n"
         "        Maximum bit rate: 14400\n        T.38 options: 0x1 (Fill bit removal to save bandwidth)\n"
         "        Maximum datagram size: 200\n        Maximum buffer size: 400\n"
         "        Error correction: 0x2 (Redundancy through Parity FEC)\n"
         "        secondaries added in each UDPTL packet: 1\n        primaries represented by a FEC field: 2\n"
         "        T.30 options: 0x8000 (Suppress ECM operation)\n        T.30 options 2: 0x2 (Suppress V.34 FAX)\n"},
        {"X.25", bprotocol(0, 0, 2, {}, {}, cat({le16(1), le16(2), le16(3), le16(4), le16(5), le16(6), le16(7), le16(8)})),
         "      B3 configuration (0x10): \n        LIC: 0x1\n        HIC: 0x2\n        LTC: 0x3\n        HTC: 0x4\n"
         "        LOC: 0x5\n        HOC: 0x6\n        Modulo Mode: 0x7\n        Window Size: 0x8\n"},
        {"X.75 with V.42bis", bprotocol(0, 8, 0, {}, cat({{3, 1, 8, 7}, le16(0), le16(2048), le16(250)})),
         "      B2 configuration (0xa): \n        Address A: 0x3\n        Address B: 0x1\n        Modulo Mode: 0x8\n"
         "        Window Size: 0x7\n\n        Direction: 0\n        Code words: 0x800\n        Max string length: 0xfa\n"},
        {"fax with extensions", bprotocol(4, 4, 5, {}, {}, cat({le16(0x8001), le16(4), cstruct({}), cstruct({})})),
         "      B3 configuration (0x6): \n        Options: 0x8001 (enable high resolution, do not use ECM)\n"
         "        Format: 0x4 (TIFF)\n        Station ID (0x0): \n        Headline (0x0): \n"},
        {"modem options", bprotocol(7, 7, 7, {}, le16(0x11)),
         "      B2 configuration (0x2): \n        Options: 0x11 (disable V.42/V.42bis, disable compression)\n"},
        {"X.25 config too short", bprotocol(0, 0, 3, {}, {}, le16(1)),
         "      B3 configuration (0x2):         --> wrong format! (expected wwwwwwww)\n"},
    };
    // The whole output is added to the failure message, since a substring search alone does not
    // show where the text differs.
    for (const auto& c : cases) {
        std::string out = bproto(c.content);
        EXPECT_NE(out.find(c.part), std::string::npos) << c.what << "\n" << out;
    }

    // Sets up a connection with B3 protocol 2 directly in the table, since the layout of an NCPI
    // cannot be seen from its bytes.
    plciFindOrAdd(0x701);
    plciTable().slots[plciLookup(0x701)].b3 = 2;
    // Three leading bytes are the D-bit, group and channel number, and whatever follows is printed
    // in hex with its own length, here one byte.
    EXPECT_EQ(ncpi({1, 2, 3, 0xAA}, 0x701), "    NCPI (0x4): \n      D-Bit: on\n      PVC group number: 0x2\n"
                                            "      PVC number: 0x3\n      Bytes following id field (0x1): AA \n");
    // Two bytes are one short of the fixed part. The printer gives the notice and no partial
    // fields.
    EXPECT_EQ(ncpi({0, 2}, 0x701), "    NCPI (0x2):         --> wrong format! (expected bbbl)\n");
}

TEST_F(CapiTest, MoreFacilityParameters) {
    // The cases share one pattern: function word, then a structure whose layout depends on the
    // function and on the subcommand. The wakeup list is the exception, with its entries standing
    // directly behind the count; two are printed before the stray 0x07, which claims seven bytes,
    // ends the walk. The single CCBS instance is wrapped twice, once as an instance and once as
    // the list, so 14 bytes of content give a list length of 0xf. Counters print in hex: 1000 is
    // 0x3e8.
    struct Case {
        const char* what;
        Bytes msg;
        std::string part;
    } cases[] = {
        {"wakeup", facility(0x80, 4, cat({le16(2), cstruct({0x80, '5'}), le32(0), cstruct({}), le32(2), {0x07}})),
         "      Number of awake request parameters: 2\n        Called Party Number (0x2): 0x80 '5'\n"
         "        CIP mask: 0x0 (signalling of incoming calls disabled)\n        Called Party Number (0x0): \n"
         "        CIP mask: 0x2 (speech)\n        --> wrong format! (expected sd)\n"},
        {"echo canceller supported", capiMsg(1, 0x80, 0x81, 20, cat({le32(0x101), le16(0), le16(6),
                                                                      cstruct(cat({le16(0), cstruct(cat({le16(0), le16(1), le16(64), le16(10)}))}))})),
         "      Function: Get supported services\n      Echo Canceller parameter (0x8):\n"
         "        Info: 0x0000 (initiated)\n        Supported Options: 0x0001 (NLP)\n"
         "        Supported Tail Length: 64\n        Supported Pre-Delay Length: 10\n"},
        {"line interconnect services", capiMsg(1, 0x80, 0x81, 20, cat({le32(1), le16(0), le16(5),
                                                                         cstruct(cat({le16(0), cstruct(cat({le16(0), le32(0x3), le32(2), le32(4)}))}))})),
         "      Function: Get Supported Services\n      Line Interconnect parameter (0xe):\n"
         "        Info: 0x0000 (initiated)\n        Supported Services: 0x00000003 (Interconnect, Monitoring)\n"
         "        Supported Interconnects: 2\n        Supported Branches: 4\n"},
        {"CCBS interrogation", facility(0x82, 3, cat({le16(0x11), cstruct(cat({le16(0), le32(5), le16(1),
                                                                              cstruct(cstruct(cat({le16(7), le16(1), cstruct({}), cstruct({}),
                                                                                                   cstruct({}), cstruct({0, 0, 0x80, '9'}),
                                                                                                   cstruct({}), cstruct({})})))}))})),
         "        Reason: 0x0\n        Handle: 0x00000005\n        CCBS Recall Mode: 0x1\n        CCBS Instances: (0xf):\n"
         "          CCBS Reference: 0x7\n          CIP Value: 0x1\n          BC (0x0): \n          LLC (0x0): \n"
         "          HLC (0x0): \n          Address of B-party: (0x4): 0x00 0x00 0x80 '9'\n"
         "          Subaddress of B-party: (0x0): \n          Subaddress of A-party: (0x0): \n"},
        {"message waiting", facility(0x82, 3, cat({le16(0x8014), cstruct(cat({le16(1), le32(3), le16(0), le16(9), cstruct({}),
                                                                              cstruct({}), cstruct(str("1200")), cstruct({0x00, 0x81, '1', '2'})}))})),
         "        Basic Service: 0x1\n        Number of Messages: 0x3\n        Message Status: 0x0\n"
         "        Message Reference: 0x9\n        Controlling User Number: (0x0): \n"
         "        Controlling User Provided Number: (0x0): \n        Time: (0x4): '1200'\n"
         "        Called Party Number (0x4):  00 81 '12'\n"},
        {"voice over IP confirmation", capiMsg(1, 0x80, 0x81, 20, cat({le32(0x101), le16(0), le16(0xFE),
                                                                          cstruct(cat({le16(5), cstruct({0, 0, 1})}))})),
         "      Function: RTP control\n      VoIP confirmation parameter (0x3):\n"
         "        Voice over IP info (0x0000): initiated\n        RTP control function (1): AMR mode indication\n"},
        {"V.42bis info", capiMsg(1, 0x80, 0x81, 20, cat({le32(0x101), le16(0), le16(2),
                                                           cstruct(cat({le16(0), le16(3), le16(2048), le16(250), le32(1000),
                                                                        le32(500), le32(800), le32(1600)}))})),
         "      V.42bis info: 0x0\n      Compression mode: 0x3\n      Code words: 0x800\n      Max string length: 0xfa\n"
         "      Tx total: 0x3e8\n      Tx compressed: 0x1f4\n      Rx total: 0x320\n      Rx uncompressed: 0x640\n"},
        // A list whose last entry runs past its end shows the entries before it and says so.
        {"served user numbers, broken list",
         facility(0x82, 3, cat({le16(0x0C), cstruct(cat({le16(0), le32(2), cstruct(cat({cstruct({0, 0, 0x80, '1'}), {0x05, '2'}}))}))})),
         "        Served User Numbers: (0x7):\n          0x00 0x00 0x80 '1'\n        --> wrong format! (expected s)\n\n"},
        {"call forwarding instances, broken list",
         facility(0x82, 3, cat({le16(0x0B), cstruct(cat({le16(0), le32(2), cstruct({0x09, 1})}))})),
         "        Instances: (0x2):\n        --> wrong format! (expected s)\n\n"},
        {"CCBS instances, broken list",
         facility(0x82, 3, cat({le16(0x11), cstruct(cat({le16(0), le32(5), le16(1), cstruct({0xFF, 0x10})}))})),
         "        CCBS Instances: (0x2):\n        --> wrong format! (expected s)\n\n"},
    };
    for (const auto& c : cases) {
        // parse() runs the entire message through the decoder, so each case also depends on the
        // right choice of printer for its subcommand and selector.
        std::string out = parse(c.msg);
        EXPECT_NE(out.find(c.part), std::string::npos) << c.what << "\n" << out;
    }

    // The two characters at the end have no layout of their own for this command and are printed
    // one by one. The length 0x07 counts everything behind the manufacturer ID: 2 for the command,
    // 2 for the bytes after it and 3 for the structure.
    Bytes read = capiMsg(1, 0xFF, 0x80, 33, cat({le32(1), le32(0x5645), le16(0x12), {0x00, 0x02}, cstruct(str("ab"))}));
    EXPECT_EQ(parse(read), plciHead("MANUFACTURER REQ", 33, "CNTR", 1) +
                               "    Manu ID: 0x00005645\n    Info(0x07):\n      Command: 0x0012 _VE_MANAGEMENT_INFO\n"
                               "        command: 0x0002 _VE_MANAGEMENT_INFO_READ\n        info   : a b \n\n");
}

// Runs the element walker with the real element printer as its callback. The context carries the
// indentation and the output file, and must live until the walk returns, as only its address is
// passed.
std::string elements(const Bytes& data) {
    Capture c;
    CapiMgmtContext ctx{"  ", c.f()};
    capiWalkElements(data.data(), uint32_t(data.size()), capiPrintMgmtElement, &ctx);
    return c.str();
}

// Pads a name to the printer's 50-character column. resize() would also cut a longer name; the
// longest one used here has 49 characters, so none is shortened.
std::string pad50(const char* s) {
    std::string t(s);
    t.resize(50, ' ');
    return t;
}

TEST_F(CapiTest, ManufacturerAndManagementInfo) {
    // A confirmation has an information word between the command and the management data, which
    // the request does not have, so the printer must tell the two apart by the subcommand.
    Bytes identify = capiMsg(1, 0xFF, 0x81, 30, cat({le32(1), le32(0x5645), le16(0x12), le16(0), {0x01}, cstruct({2})}));
    EXPECT_EQ(parse(identify), plciHead("MANUFACTURER CONF", 30, "CNTR", 1) +
                                   "    Manu ID: 0x00005645\n    Info(0x07):\n      Command: 0x0012 _VE_MANAGEMENT_INFO\n"
                                   "         Info: 0x0000 initiated\n        command: 0x0001 _VE_MANAGEMENT_INFO_IDENTIFY\n"
                                   "       Controllers: 2\n\n\n");

    // Each element is an identifier, a length and a value. Here a one-byte value of 1 is shown as
    // Yes.
    EXPECT_EQ(elements({0x02, 0x01, 0x01}), "  " + pad50("_VE_MANAGEMENT_INFO_READ_VSCAPI_IE") + ": Yes\n");
    // One byte is an identifier without a length, so the name column is still printed and the
    // format notice takes the place of the value.
    EXPECT_EQ(elements({0x81}), "  " + pad50("unknown") + ": " + "  --> wrong i.e. format!\n");
    // An identifier without a name is no error: its length is still used to find the value, which
    // is shown in hex.
    EXPECT_EQ(elements({0x09, 0x03, 0xAA, 0xBB, 0xCC}), "  " + pad50("unknown") + ": AA BB CC \n");
    // An element whose length runs past its structure is cut there.
    EXPECT_EQ(elements({0x03, 0x04, 0x01, 0x02}), "  " + pad50("_VE_MANAGEMENT_INFO_READ_ADAPTER_SERIAL_NUMBER_IE") + ": 01 02 \n");
    // Two elements in a row show that the walk moves on by the stated length. The card type is a
    // word printed in decimal, the card ID a dword printed in hex, both stored low byte first.
    EXPECT_EQ(elements({0x04, 0x02, 0x05, 0x00, 0x05, 0x04, 0x78, 0x56, 0x34, 0x12}),
              "  " + pad50("_VE_MANAGEMENT_INFO_READ_CARD_TYPE_IE") + ": 5\n  " +
                  pad50("_VE_MANAGEMENT_INFO_READ_CARD_ID_IE") + ": 0x12345678\n");

    // Assign PLCI records the B protocol for the message's PLCI.
    Bytes assign = capiMsg(1, 0xFF, 0x80, 31,
                           cat({le32(0x601), le32(0x5645), le16(1), cstruct(cat({le16(0), {1, 1}, cstruct(bprotocol(4, 4, 5))}))}));
    // The length 0x11 is 2 for the command, 1 for the structure's length byte and 14 for its
    // content: a word, two bytes and the 9-byte B protocol with its own length byte.
    std::string out = parse(assign);
    EXPECT_NE(out.find("    Info(0x11):\n      Command: 0x0001 Assign PLCI\n      Hardware resource: 0 B channel layer 1\n"
                       "      B-channel ID: 1\n      Usage: 1 connect\n        B protocol (0x9):\n"),
              std::string::npos)
        << out;
    // The request already names PLCI 0x601, so the entry exists without a confirmation, unlike in
    // the pairing tests where the request holds only the controller.
    ASSERT_NE(plciLookup(0x601), 0u);
    EXPECT_EQ(plciTable().slots[plciLookup(0x601)].b3, 5);

    // An indication has no command that the printer would decode, so everything behind the
    // manufacturer ID is shown in hex with its length.
    Bytes ind = capiMsg(1, 0xFF, 0x82, 32, cat({le32(1), le32(0x5645), {0xDE, 0xAD}}));
    EXPECT_EQ(parse(ind), plciHead("MANUFACTURER IND", 32, "CNTR", 1) +
                              "    Manu ID: 0x00005645\n    Manufacturer specific (0x2): DE AD \n\n");
}

} // namespace
