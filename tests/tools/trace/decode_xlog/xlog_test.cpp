// Adapter log decoder: B-channel lines, the event printer's lines, IDI names,
// XDI request / return-code / indication records, signalling reassembly,
// register dumps and multi-entry records.
#include "xlog_test_util.h"

#include <gtest/gtest.h>

using namespace xlogtest;

namespace {

// Feeds hand-built records to the adapter-log decoders and compares the printed text with literal
// or computed expectations. Tables of LineCase cover records that can be judged alone, while the
// reassembly and register dump tests send sequences in which a line depends on earlier records.
// The decoder keeps pending fragments and register values between calls, so the fixture clears
// them before each test. Hex dumps and Q.931 text are expected through the hexDump and q931
// helpers instead of being spelled out.
class XlogTest : public testing::Test {
protected:
    void SetUp() override { xlogResetState(); }
};

// One record and the exact text it must print. The description is shown only on failure, and
// compact is handed to the decoder as its B-channel format switch.
struct LineCase {
    const char* what;
    Bytes data;
    int compact;
    std::string expected;
};

// Fewer than three bytes are reported as malformed. A three-byte record is decoded with the
// missing bytes taken as zero: 01 02 05 becomes length 5 and five zero bytes. Channels with the
// high bit set print as a minus and the complement, so 0xFE is -1 and 0xFF is -0.
TEST_F(XlogTest, MalformedAndBChannelLines) {
    Bytes forty = seq(0x10, 40);
    const LineCase cases[] = {
        {"empty", {}, 0, "- malformed empty xlog format\n"},
        {"one byte", {0x07}, 0, "- malformed xlog format: 0x07\n"},
        {"two bytes", {0x07, 0x08}, 1, "- malformed xlog format: 0x07 0x08\n"},
        {"compact transmit", {0x01, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, 1, "B5-X(003) AA BB CC \n"},
        {"normal transmit", {0x01, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, 0,
         "B5-X(003) 3 bytes" + hexDump({0xAA, 0xBB, 0xCC}) + "\n"},
        {"channel 0xFF is -0", {0x02, 0xFF, 0x02, 0x00, 0x11, 0x22}, 1, "B-0-R(002) 11 22 \n"},
        {"channel 0xFE is -1", {0x02, 0xFE, 0x02, 0x00, 0x11, 0x22}, 1, "B-1-R(002) 11 22 \n"},
        {"declared 0", {0x01, 0x00, 0x00, 0x00, 0x11}, 1, "B0-X(000)  0 bytes\n"},
        {"exactly 4 bytes", {0x01, 0x00, 0x05, 0x00}, 0, "B0-X(005)  0 bytes\n"},
        {"negative declared length counts as larger", {0x01, 0x00, 0xFF, 0xFF, 0x11, 0x22}, 1,
         "B0-X(-01) 11 22 cont\n"},
        {"3 data bytes go to the event printer", {0x01, 0x02, 0x05}, 0, "B2-X(005) 00 00 00 00 00\n"},
        {"event code 0 is a dump", {0x00, 0x11, 0x22}, 0, "3 bytes" + hexDump({0x00, 0x11, 0x22}) + "\n"},
    };
    // The length 0xFFFF is printed as a signed number, -01, yet still counts as more than the two
    // bytes present, hence the cont mark. With no data to show, even the compact form falls back
    // to "0 bytes".
    for (const auto& c : cases) EXPECT_EQ(xlog(c.data, c.compact), c.expected) << c.what;
}

TEST_F(XlogTest, BChannelLineShowsAtMost28PresentBytes) {
    Bytes forty = seq(0x10, 40);
    // Declares 100 bytes but holds 40, so neither number decides what is shown: the limit of 28
    // does.
    Bytes rec = cat({{0x01, 0x00}, le16(100), forty});
    std::string compact = "B0-X(100) ";
    for (int i = 0; i < 28; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "%02X ", 0x10 + i);
        compact += b;
    }
    // Only the compact form marks the cut with cont; the normal form below gives the number of
    // bytes shown instead.
    EXPECT_EQ(xlog(rec, 1), compact + "cont\n");
    EXPECT_EQ(xlog(rec, 0), "B0-X(100) 28 bytes" + hexDump(forty, 0, 28) + "\n");
    // Declared 20 of 40 present: 20 shown, no "cont".
    Bytes rec20 = cat({{0x01, 0x00}, le16(20), forty});
    // Here the declared length is the smallest of the three limits, so 20 bytes are shown although
    // 40 are present.
    EXPECT_EQ(xlog(rec20, 0), "B0-X(020) 20 bytes" + hexDump(forty, 0, 20) + "\n");
}

TEST_F(XlogTest, EventLines) {
    // Event lines stop after 30 bytes. With 45 declared and present, the text ends with byte 0x1E
    // and the cont mark.
    Bytes d45 = seq(1, 45);
    std::string d30;
    for (int i = 1; i <= 30; ++i) {
        char b[8];
        std::snprintf(b, sizeof b, " %02X", i);
        d30 += b;
    }
    const LineCase cases[] = {
        {"D-channel 45 bytes shows 30", cat({{0x03, 0x00}, le16(45), d45}), 0, "D-X(045)" + d30 + " cont\n"},
        {"D-channel receive", {0x04, 0x00, 0x02, 0x00, 0xAA, 0xBB}, 0, "D-R(002) AA BB\n"},
        {"signalling event", {0x05, 0x00, 0x34, 0x12, 0x03, 0x00, 1, 2, 3}, 0, "SIG-EVENT(003)1234 - 01 02 03\n"},
        {"link-layer indication", {0x06, 0x00, 0x02, 0x00}, 0, "LL_ESTABLISH IND\n"},
        {"link-layer name 7 is empty", {0x06, 0x00, 0x07, 0x00}, 0, " IND\n"},
        {"link-layer indication out of range", {0x06, 0x00, 0x0E, 0x00}, 0, "UNKNOWN LL IND\n"},
        {"link-layer request", {0x07, 0x00, 0x04, 0x00}, 0, "LL_DATA REQ\n"},
        {"link-layer request 0", {0x07, 0x00, 0x00, 0x00}, 0, "UNKNOWN LL REQ\n"},
        {"debug", {0x08, 0x00, 0xEF, 0xBE, 0x02, 0x00, 1, 2}, 0, "DEBUGBEEF - 01 02\n"},
        {"MDL error", {0x09, 0x00, 'A', 'B'}, 0, "MDL-ERROR(AB)\n"},
        {"MDL error one character", {0x09, 0x00, 'C', 0x00}, 0, "MDL-ERROR(C)\n"},
        {"utask to pc", {0x0A, 0x00, 0x1F, 0x00}, 0, "UTASK->PC(1F)\n"},
        {"pc to utask", {0x0B, 0x00, 0x1F, 0x00}, 0, "PC->UTASK(1F)\n"},
        {"X transmit", {0x0C, 0x00, 0x02, 0x00, 1, 2}, 0, "X-X(002) 01 02\n"},
        {"X receive", {0x0D, 0x00, 0x01, 0x00, 9}, 0, "X-R(001) 09\n"},
        {"N-DATA with flag 0x20", {0x0E, 0x00, 0x28, 0x03, 0x22, 0x05}, 0, "[05] N-DATA IND Id:22, Ch:03\n"},
        {"N-CDATA", {0x0E, 0x00, 0x0F, 0x03, 0x22, 0x05}, 0, "[05] N-CDATA IND Id:22, Ch:03\n"},
        {"unnamed indication", {0x0E, 0x00, 0x0E, 0x03, 0x22, 0x05}, 0,
         "[05] N-UNKNOWN NS IND(0e) Id:22, Ch:03\n"},
        {"network assign", {0x0F, 0x00, 0x01, 0x03, 0x20, 0x05}, 0, "[05] N-ASSIGN REQ Id:NL_ID, Ch:03\n"},
        {"network remove", {0x0F, 0x00, 0xFF, 0x03, 0x22, 0x05}, 0, "[05] N-REMOVE REQ Id:22, Ch:03\n"},
        {"network XON", {0x0F, 0x00, 0x0F, 0x03, 0x22, 0x05}, 0, "[05] N-XON REQ Id:22, Ch:03\n"},
        {"network uremove", {0x0F, 0x00, 0xFE, 0x03, 0x22, 0x05}, 0, "[05] N-UREMOVE REQ Id:22, Ch:03\n"},
        {"network connect", {0x0F, 0x00, 0x02, 0x03, 0x22, 0x05}, 0, "[05] N-CONNECT REQ Id:22, Ch:03\n"},
        {"unnamed request", {0x0F, 0x00, 0x0E, 0x03, 0x22, 0x05}, 0, "[05] N-UNKNOWN NS REQ(0e) Id:22, Ch:03\n"},
        {"task", {0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 'h', 'e', 'l', 'l', 'o', 0}, 0, "TASK 03: hello\n"},
        {"task text without NUL", {0x10, 0x00, 0x03, 0x00, 0x00, 0x00, 'h', 'i'}, 0, "TASK 03: hi\n"},
        {"io request", {0x12, 0x00, 0x1F, 0x00}, 0, "IO-REQ 1f\n"},
        {"io confirm", {0x13, 0x00, 0x1F, 0x00}, 0, "IO-CON 1f\n"},
        {"layer-1 state", {0x14, 0x00, 0x03, 0x00}, 0, "L1_UP\n"},
        {"layer-1 state unknown", {0x14, 0x00, 0x0B, 0x00}, 0, "UNKNOWN L1 STATE (0x000b)\n"},
        {"text", {0x18, 0x00, 'a', 'b', 'c'}, 0, "abc\n"},
        {"return code named", {0xC9, 0x00, 0x03, 0x01, 0x22, 0x07}, 0, "[07] N-RC= | WRONG_ID Id:22, Ch:01\n"},
        {"assign return code", {0xC9, 0x00, 0xE0, 0x01, 0x22, 0x07}, 0, "[07] N-RC=ASSIGN_RC | e0 Id:22, Ch:01\n"},
        {"assign failure code", {0xC9, 0x00, 0xE7, 0x01, 0x22, 0x07}, 0, "[07] N-RC=e7 Id:22, Ch:01\n"},
        {"ok on the global error id", {0xC9, 0x00, 0xFF, 0x01, 0x3F, 0x07}, 0,
         "[07] N-RC=OK Id:NL_ID+GL_ERR_ID, Ch:01\n"},
        {"flow control", {0xC9, 0x00, 0x10, 0x01, 0x22, 0x07}, 0, "[07] N-RC= | N_FLOW_CONTROL Id:22, Ch:01\n"},
        {"unnamed low code", {0xC9, 0x00, 0x08, 0x01, 0x22, 0x07}, 0, "[07] N-RC= | 08 Id:22, Ch:01\n"},
        {"timer interrupt", {0xC9, 0x00, 0xFE, 0x01, 0x22, 0x07}, 0, "[07] N-RC=TIMER_INT Id:22, Ch:01\n"},
        {"code 0xF3", {0xC9, 0x00, 0xF3, 0x01, 0x22, 0x07}, 0, "[07] N-RC=f3 Id:22, Ch:01\n"},
        {"not ready", {0xCA, 0x00, 0x00, 0x01, 0x22, 0x07}, 0, "[07] N-RNR Id:22, Ch:01\n"},
        {"unknown event code", {0x63, 0x00, 0x00}, 0, "\n"},
    };
    // In the network rows the bytes after the code word are code, channel, id and sequence number,
    // and the last of them is printed first, in brackets. Bit 0x20 of an indication is ignored for
    // the name, so 0x28 still reads N-DATA. Id 0x3F is the network id 0x20 with its low five bits
    // all set, which adds GL_ERR_ID.
    for (const auto& c : cases) EXPECT_EQ(xlog(c.data, c.compact), c.expected) << c.what;
}

TEST_F(XlogTest, XdiRecordLines) {
    // A request takes 8 bytes: the code word 0xDC, adapter 1, then sequence number, id, channel,
    // code and entity kind. Kind 0 means signalling, 32 network and 224 management, and it decides
    // which name table the code is looked up in.
    auto req = [](unsigned seqNo, unsigned id, unsigned ch, unsigned code, unsigned kind) {
        return Bytes{0xDC, 0x00, 0x01, uint8_t(seqNo), uint8_t(id), uint8_t(ch), uint8_t(code), uint8_t(kind)};
    };
    // Sequence number 8 and channel 2 are fixed. The cb byte picks the word after the channel: 0
    // is DELIVERY, 1 CALLBACK and 2 ASSIGN, while another value such as 9 prints none.
    auto rc = [](unsigned id, unsigned code, unsigned kind, unsigned cb) {
        return Bytes{0xDD, 0x00, 0x01, 0x08, uint8_t(id), 0x02, uint8_t(code), uint8_t(kind), uint8_t(cb), 0x00};
    };
    // The state byte decides how info is used: 1 prints it as RNR and 2 as RNum, while 0 and 3
    // print DELIVERY and COMPLETE without it. State 9 leaves the word empty, which is why that row
    // expects two spaces.
    auto ind = [](unsigned id, unsigned code, unsigned kind, unsigned info, unsigned state) {
        return Bytes{0xDE, 0x00, 0x01, 0x09, uint8_t(id), 0x00, uint8_t(code), uint8_t(kind), uint8_t(info),
                     uint8_t(state)};
    };
    const LineCase cases[] = {
        {"signalling assign", req(7, 0, 0, 1, 0), 0, "XDI[07] S-ASSIGN REQ Id:DSIG_ID, Ch:00, A(01)\n"},
        {"call request", req(7, 5, 0, 1, 0), 0, "XDI[07] S-CALL_REQ REQ Id:05, Ch:00, A(01)\n"},
        {"unknown signalling request", req(7, 5, 0, 99, 0), 0, "XDI[07] S-UNKNOWN(63) REQ Id:05, Ch:00, A(01)\n"},
        {"network assign", req(8, 32, 2, 1, 32), 0, "XDI[08] N-ASSIGN REQ Id:NL_ID, Ch:02, A(01)\n"},
        {"network data", req(8, 0x21, 2, 8, 32), 0, "XDI[08] N-DATA REQ Id:21, Ch:02, A(01)\n"},
        {"network remove", req(8, 0x21, 2, 255, 32), 0, "XDI[08] N-REMOVE REQ Id:21, Ch:02, A(01)\n"},
        {"network unnamed", req(8, 0x21, 2, 0x0E, 32), 0, "XDI[08] N-UNKNOWN NS(0e) REQ Id:21, Ch:02, A(01)\n"},
        {"management read", req(8, 224, 0, 2, 224), 0, "XDI[08] M-MAN_READ REQ Id:MAN_ID, Ch:00, A(01)\n"},
        {"other entity kind", req(8, 0x61, 0, 3, 7), 0, "XDI[08] ?-(03) REQ Id:61, Ch:00, A(01)\n"},
        {"rc callback", rc(0x3F, 0xFF, 32, 1), 0, "XDI[08] N-RC=OK Id:NL_ID+GL_ERR_ID, Ch:02 CALLBACK A(01)\n"},
        {"rc ready", rc(5, 253, 0, 0), 0, "XDI[08] S-RC=READY_INT Id:05, Ch:02 DELIVERY A(01)\n"},
        {"rc assign", rc(255, 0xEF, 224, 2), 0, "XDI[08] MAN-RC=ASSIGN_OK Id:MAN_ID+GL_ERR_ID, Ch:02 ASSIGN A(01)\n"},
        {"rc other kind", rc(31, 0x02, 5, 9), 0, "XDI[08] RC= | WRONG_COMMAND Id:DSIG_ID+GL_ERR_ID, Ch:02 A(01)\n"},
        {"call indication", ind(5, 2, 0, 0, 3), 0, "XDI[09] S-CALL_IND IND Id:05, Ch:00 COMPLETE A(01)\n"},
        {"info indication", ind(5, 13, 0, 0, 0), 0, "XDI[09] S-INFO_IND IND Id:05, Ch:00 DELIVERY A(01)\n"},
        {"network rnr", ind(0x21, 15, 32, 4, 1), 0, "XDI[09] N-CDATA IND Id:21, Ch:00 RNR=4 A(01)\n"},
        {"network data flag", ind(0x21, 0x28, 32, 0, 2), 0, "XDI[09] N-DATA IND Id:21, Ch:00 RNum=0 A(01)\n"},
        {"management event", ind(224, 3, 224, 0, 3), 0, "XDI[09] M-MAN_EVENT_IND IND Id:MAN_ID, Ch:00 COMPLETE A(01)\n"},
        {"management unknown", ind(224, 7, 224, 0, 9), 0, "XDI[09] M-UNKNOWN(07) IND Id:MAN_ID, Ch:00  A(01)\n"},
        {"other kind indication", ind(0xA0, 1, 9, 0, 0), 0, "XDI[09] ?-(01) IND Id:TIMER_ID, Ch:00 DELIVERY A(01)\n"},
    };
    // Ids print by name when they stand for a whole entity: 0 is DSIG_ID, 32 NL_ID, 160 TIMER_ID
    // and 224 MAN_ID. Low five bits of 31 add GL_ERR_ID, so 255 reads MAN_ID+GL_ERR_ID. Unnamed
    // codes are shown in hex, 99 as 63.
    for (const auto& c : cases) EXPECT_EQ(xlog(c.data, c.compact), c.expected) << c.what;
}

// Signalling fragment: code 21 or 22 with the tag and continuation bit in the
// code word's high byte, the kind word and the fragment.
Bytes fragment(unsigned event, unsigned tag, bool cont, unsigned kind, const Bytes& bytes) {
    // Event 21 with tag 1 gives 0x0215 for a first fragment and 0x0315 for a continuation. The low
    // byte stays the event code, so the decoder still recognises the record.
    unsigned cw = event | tag << 9 | (cont ? 0x100 : 0);
    return cat({le16(cw), le16(kind), le16(unsigned(bytes.size())), bytes});
}

TEST_F(XlogTest, SignallingMessageInThreeFragments) {
    const Bytes q931Msg = {0x08, 0x01, 0x05, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3};
    // Four header bytes and nine message bytes make 13, cut into 5, 4 and 4. The first cut falls
    // one byte into the Q.931 message, so no fragment but the first holds the header.
    const Bytes collected = cat({le16(32), {0x00, 0x00}, q931Msg});
    EXPECT_EQ(xlog(fragment(21, 1, false, 0, Bytes(collected.begin(), collected.begin() + 5))), "MORE\n");
    // Other records in between (another copy operation, another file) do not disturb the reassembly.
    EXPECT_EQ(xlog({0x04, 0x00, 0x01, 0x00, 0x7E}), "D-R(001) 7E\n");
    // Carries the continuation flag and the same tag 1, which is what lets it join the pending
    // message after the unrelated D-channel record.
    EXPECT_EQ(xlog(fragment(21, 1, true, 0, Bytes(collected.begin() + 5, collected.begin() + 9))), "MORE\n");
    // Kind 1 completes the message. The count is 13 - 4 = 9, as the header is left out.
    EXPECT_EQ(xlog(fragment(21, 1, true, 1, Bytes(collected.begin() + 9, collected.end()))),
              "SIG-X(009) 08 01 05 05 04 03 80 90 A3\n" + q931(q931Msg) + "\n");
}

TEST_F(XlogTest, ForeignContinuationDropsThePendingMessage) {
    // Leaves a message pending under tag 1 for the next two records to act on.
    EXPECT_EQ(xlog(fragment(21, 1, false, 0, {0x10, 0x00, 0x00, 0x00, 0x08})), "MORE\n");
    // Tag 2 doesn't match the pending tag 1, so the collected bytes are discarded.
    EXPECT_EQ(xlog(fragment(21, 2, true, 0, {0x01})), "MORE\n");
    // The tag is right again and the kind says last fragment, but nothing is pending any more, so
    // only MORE is printed and no half message reaches the Q.931 decoder.
    EXPECT_EQ(xlog(fragment(21, 1, true, 1, {0x01, 0x05})), "MORE\n");
    // A new message starts clean.
    EXPECT_EQ(xlog(fragment(21, 3, false, 1, {0x10, 0x00, 0x00, 0x00, 0x08, 0x01, 0x81, 0x07})),
              "SIG-R(004) 08 01 81 07\n" + q931({0x08, 0x01, 0x81, 0x07}) + "\n");
}

TEST_F(XlogTest, ReassemblyIsBoundedBy1000Bytes) {
    // 600 + 400 bytes fit exactly.
    Bytes first = cat({le16(0), {0, 0}, Bytes(596, 0x41)});
    EXPECT_EQ(xlog(fragment(21, 1, false, 0, first)), "MORE\n");
    std::string out = xlog(fragment(21, 1, true, 1, Bytes(400, 0x42)));
    // The first word is 0, neither 0x20 for transmit nor 0x10 for receive, and this prints a small
    // x. Only the start of the line is compared here; the full message is checked through the
    // Q.931 text.
    ASSERT_EQ(out.substr(0, 10), "SIG-x(996)");
    Bytes message = cat({Bytes(596, 0x41), Bytes(400, 0x42)});
    EXPECT_NE(out.find("\n" + q931(message) + "\n"), std::string::npos);

    // One byte more is dropped with a marker; its remaining fragments find nothing pending.
    EXPECT_EQ(xlog(fragment(21, 2, false, 0, first)), "MORE\n");
    // 600 + 401 is one byte over the limit. The number shown is the length of the fragment that
    // overflowed, not of the message.
    EXPECT_EQ(xlog(fragment(21, 2, true, 0, Bytes(401, 0x42))),
              "SIG-FRAGMENT(401) message exceeds 1000 bytes, dropped\n");
    EXPECT_EQ(xlog(fragment(21, 2, true, 1, {0x01})), "MORE\n");
    // A huge fragment length from a short record is bounded too.
    EXPECT_EQ(xlog(cat({le16(21 | 4 << 9), le16(1), le16(0xFFFF), {0x01}})),
              "SIG-FRAGMENT(65535) message exceeds 1000 bytes, dropped\n");
}

// The kind word has the event in its low byte and a detail in its high byte. For event 1, a failed
// call, that is the call state: 0x0A01 is state 10, Active, and 0x1E01 is state 30, beyond the
// names and so printed as a number. For event 2 it is the SPID result, 2 for accepted and 1 for
// rejected.
TEST_F(XlogTest, SignallingEvents) {
    struct Case {
        const char* what;
        Bytes data;
        std::string expected;
    } cases[] = {
        {"timeout", fragment(22, 1, false, 0x0A01, {0x00, 0xFF, 0x00, 0x00}),
         "EVENT: Call failed in State 'Active'\n                     Signaling Timeout T309\n"},
        {"link down, layer 1", fragment(22, 1, false, 0x0001, {0xFF, 0xFF, 0x00, 0x00, 0x08}),
         "EVENT: Call failed in State 'Null state'\n                     Link disconnected, Layer-1 error (cable or NT)\n"},
        {"link down, TEI", fragment(22, 1, false, 0x0101, {0xFF, 0xFF, 0x00, 0x00, 0x0A}),
         "EVENT: Call failed in State 'Call initiated'\n                     Link disconnected, TEI error\n"},
        {"state beyond the table", fragment(22, 1, false, 0x1E01, {0x00, 0xFF, 0x00, 0x00}),
         "EVENT: Call failed in State '30'\n                     Signaling Timeout 30\n"},
        {"message with the failure", fragment(22, 1, false, 0x0401, {0x10, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 0x45}),
         "EVENT: Call failed in State 'Call delivered'\n" + q931({0x08, 0x01, 0x01, 0x45}) + "\n"},
        {"spid accepted", fragment(22, 1, false, 0x0202, {0x04, '1', '2', '3', '4'}), "EVENT: SPID accepted '1234'\n"},
        {"spid length bounded", fragment(22, 1, false, 0x0102, {0x09, '1', '2', '3'}), "EVENT: SPID rejected '123'\n"},
        {"other event", fragment(22, 1, false, 0x0105, {0x01, 0x02}), "EVENT0105 - 01 02\n"},
        {"other message", fragment(21, 1, false, 0x0002, {0x01, 0x02}), "MSG0002 - 01 02\n"},
        {"message of its header only", fragment(21, 1, false, 0x0001, {0x20, 0x00, 0x00, 0x00}), "SIG-X(000)\n"},
        {"signalling event kind", fragment(21, 1, false, 0x0001, {0x05, 0x00, 0x00, 0x00, 0x01}), "SIG-EVENT 0005 01\n\n"},
    };
    // The first data word gives the cause of a failed call: 0xFF00 is a timeout and 0xFFFF a lost
    // link, with byte 4 telling layer 1 (0x08) from TEI (0x0A). A SPID length of 9 with three
    // characters present prints those three.
    for (const auto& c : cases) {
        // SetUp runs once for the whole test, so each row needs its own reset to stay independent
        // of the fragments before it.
        xlogResetState();
        EXPECT_EQ(xlog(c.data), c.expected) << c.what;
    }
}

TEST_F(XlogTest, RegisterDump) {
    Bytes part1 = {0x32, 0x00};
    Bytes part2 = {0x32, 0x01};
    for (uint32_t i = 0; i < 20; ++i) {
        // Word i holds i + 1, so a value shows which register it should land in. Only word 1, cr,
        // differs: 0x24 >> 2 is 9, the MIPS code for a breakpoint.
        part1 = cat({part1, le32(i == 1 ? 0x24 : i + 1)});
        // Word 19 is the exception class, of which just the low 16 bits are printed: 0xABCD0077
        // becomes 0077.
        part2 = cat({part2, le32(i == 19 ? 0xABCD0077 : 0x100 + i)});
    }
    EXPECT_EQ(xlog(part1), "Register Dump part #1 received.\n");
    std::string out = xlog(part2);
    // The names are in print order. The first 20 take their values from part 1, the other 18 from
    // part 2, starting with s0.
    const char* names[] = {"sr", "cr", "epc", "vadr", "zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0",
                           "t1", "t2", "t3", "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                           "s6", "s7", "t8", "t9", "k0", "k1", "gp", "sp", "s8", "ra", "mdlo", "mdhi"};
    std::string expected = "Register Dump part #2 received, printing now:\n"
                           "CPU Exception Class: 0077 Code:Breakpoint                 \n";
    for (int i = 0; i < 38; ++i) {
        // From index 20 on the values come from part 2, whose words count from 0x100: ra is index
        // 35 and gives 0x100 + 15 = 0x10F.
        uint32_t v = i == 1 ? 0x24 : i < 20 ? uint32_t(i + 1) : uint32_t(0x100 + i - 20);
        char b[32];
        std::snprintf(b, sizeof b, "%-4s= %08x", names[i], v);
        expected += b;
        // Four registers fill a line. Index 37 ends the last line early, as 38 registers make nine
        // full lines and a pair.
        expected += (i % 4 == 3 || i == 37) ? "\n" : "\t";
    }
    expected += "\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(out.substr(out.find("sr ")), expected.substr(expected.find("sr ")));
    EXPECT_NE(out.find("sr  = 00000001\tcr  = 00000024\tepc = 00000003\tvadr= 00000004\n"), std::string::npos);
    EXPECT_NE(out.find("ra  = 0000010f\nmdlo= 00000110\tmdhi= 00000111\n\n"), std::string::npos);

    // Part 2 without part 1 prints the zeros of a fresh dump.
    xlogResetState();
    // Without the reset, the values of the part 1 sent above would still be there.
    EXPECT_NE(xlog(part2).find("sr  = 00000000\tcr  = 00000000"), std::string::npos);
}

TEST_F(XlogTest, EyeAudioAndCapi11) {
    EXPECT_EQ(xlog({0x17, 0x02, 0x04, 0x00, 0x34, 0x12, 0xCD, 0xAB}), "[*,2] EYE 1234 ABCD\n");
    EXPECT_EQ(xlog({0x17, 0xFF, 0x02, 0x00, 0x34, 0x12}), "[*,-0] EYE 1234\n");
    std::string eye = xlog(cat({{0x17, 0x01}, le16(200), Bytes(200, 0x11)}));
    // 200 bytes are 100 words, of which 50 are shown at five characters each, then " cont" and the
    // newline: 9 + 250 + 5 + 1 = 265.
    EXPECT_EQ(eye.size(), std::string("[*,1] EYE").size() + 50 * 5 + 5 + 1);
    EXPECT_EQ(eye.substr(eye.size() - 11), " 1111 cont\n");
    // 51 words (101 or 102 bytes) still fill the line exactly: all are shown,
    // the last one included, and nothing is marked as cut.
    for (unsigned count : {101u, 102u}) {
        Bytes words;
        for (unsigned i = 0; i < 51; ++i) words = cat({words, le16(0x1000 + i)});
        // An odd byte count is rounded up to whole words, so 101 and 102 both mean 51 words. The
        // last is 0x1000 + 50 = 0x1032.
        std::string full = xlog(cat({{0x17, 0x01}, le16(count), words}));
        EXPECT_EQ(full.size(), std::string("[*,1] EYE").size() + 51 * 5 + 1) << count;
        EXPECT_EQ(full.substr(full.size() - 11), " 1031 1032\n") << count;
    }
    // 52 words no longer fit: 50 and the marker.
    std::string cut = xlog(cat({{0x17, 0x01}, le16(103), Bytes(104, 0x22)}));
    EXPECT_EQ(cut.size(), std::string("[*,1] EYE").size() + 50 * 5 + 5 + 1);
    EXPECT_EQ(cut.substr(cut.size() - 11), " 2222 cont\n");

    // Each byte has its bits reversed and the second byte of a pair is printed first: 01 02 become
    // 80 and 40, shown as 4080, and 03 04 become 20C0.
    EXPECT_EQ(xlog({0x19, 0x01, 0x04, 0x00, 0x01, 0x02, 0x03, 0x04}),
              "Audio1 (004)\n  (0000) - [*,1] SAMPLE[] 4080 20C0\n");
    // A line holds ten samples of two bytes. 22 bytes make 11, so the last one starts a second
    // line whose offset, 0020, counts bytes in decimal.
    std::string audio = xlog(cat({{0x19, 0xFE}, le16(22), Bytes(22, 0x80)}));
    EXPECT_EQ(audio, "Audio-1 (022)\n  (0000) - [*,-1] SAMPLE[] 0101 0101 0101 0101 0101 0101 0101 0101 0101 0101"
                     "\n  (0020) - [*,-1] SAMPLE[] 0101\n");

    // The declared length includes its own two bytes: 2 for the length, 2 each for application,
    // command pair and message number, and 4 of data make 12.
    Bytes capi11 = cat({{0x82, 0x00}, le16(12), le16(1), {0x02, 0x00}, le16(5), {0xAA, 0xBB, 0xCC, 0xDD}});
    EXPECT_EQ(xlog(capi11), "CAPI11_PUT(012) APPL 0001 0005:CONNECT REQ\n" + std::string(46, ' ') + " AA BB CC DD\n");
    Bytes capi11get = cat({{0x82, 0x01}, le16(8), le16(1), {0x55, 0x07}, le16(5)});
    // With code 0x82 the second byte separates PUT (0) from GET (1). Command 0x55 and subcommand 7
    // have no names and are shown as numbers. The empty data line keeps its 46 spaces.
    EXPECT_EQ(xlog(capi11get), "CAPI11_GET(008) APPL 0001 0005:CMD(55) SUB(7)\n" + std::string(46, ' ') + "\n");
    // A length beyond the record is held to the work buffer (zero fill shown).
    std::string big = xlog(cat({{0x83, 0x00}, le16(0xFFFF), le16(1), {0x86, 0x02}, le16(5)}));
    // The declared 65535 bytes are cut to 2140 shown, three characters each, after the 46 spaces
    // of indentation and before the newline.
    EXPECT_EQ(big.size(), std::string("CAPI11_GET(65535) APPL 0001 0005:DATA_B3 IND\n").size() + 46 + 3 * 2140 + 1);
}

TEST_F(XlogTest, MultiEntryRecords) {
    // 3,725,007 ms = hour 1, second 125 of the hour, 7 ms.
    const Bytes stamp = {0x38, 0x00, 0xCF, 0xD6};
    // Byte 0 is the entry type, 1 for text and 2 for a log record, and byte 1 is the number shown
    // as P(n), left out when it is 0.
    EXPECT_EQ(multi(cat({{0x01, 0x02}, stamp, str("hi"), {0}})), "1:0125:007 - P(2) hi\n");
    EXPECT_EQ(multi(cat({{0x01, 0x00}, stamp, str("hi")})), "1:0125:007 - hi\n");
    EXPECT_EQ(multi(cat({{0x02, 0x00}, stamp, {0x03, 0x00, 0x02, 0x00, 0xAA, 0xBB}})), "1:0125:007 - D-X(002) AA BB\n");
    // B-channel data comes out in the compact form here, since multiXlogDecode takes no format
    // argument.
    EXPECT_EQ(multi(cat({{0x02, 0x03}, stamp, {0x01, 0x05, 0x03, 0x00, 0xAA, 0xBB, 0xCC}})),
              "1:0125:007 - P(3) B5-X(003) AA BB CC \n");
    // An entry that is only its 6-byte header is passed on as an empty record, so the second dash
    // belongs to the inner message. A record shorter than the header, as in the last check, is
    // reported by the outer decoder with its raw bytes.
    EXPECT_EQ(multi(cat({{0x02, 0x00}, stamp})), "1:0125:007 - - malformed empty xlog format\n");
    EXPECT_EQ(multi(cat({{0x05, 0x00}, stamp})), "1:0125:007 - unknown message type 0x05\n");
    EXPECT_EQ(multi({0x02, 0x00, 0x00, 0x00}), "- malformed multi xlog format: 0x02 0x00 0x00 0x00\n");
}

TEST_F(XlogTest, IdiNameFunctions) {
    struct Case {
        unsigned code;
        const char* rc;
    } rcs[] = {{0xFC, "OK_FC"}, {0xFD, "READY_INT"}, {0xEF, "ASSIGN_OK"}, {0x20, "20"}, {0x01, " | UNKNOWN_COMMAND"},
               {0x07, " | OUT_OF_RESOURCES"}, {0xE5, "e5"}, {0x00, " | 00"}};
    // Codes whose top three bits are clear start with a bar, named or not: 0x07 and 0x00 both do.
    // 0x20 is the first above that range and prints as plain hex.
    for (const auto& c : rcs) {
        char text[64] = "";
        idiRcName(c.code, text, sizeof text);
        EXPECT_STREQ(text, c.rc) << c.code;
    }
    char text[64] = "";
    // The last argument chooses between request names (true) and indication names (false). Code 9
    // shows the difference further down: it is M-MAN_COMBI_IND as an indication and unknown as a
    // request.
    idiSigReqName(2, text, sizeof text, true);
    EXPECT_STREQ(text, "S-LISTEN_REQ");
    // The buffer is emptied before each further call so that the comparison sees the new name
    // alone.
    text[0] = 0;
    idiSigReqName(68, text, sizeof text, false);
    EXPECT_STREQ(text, "S-CALL_PEND_NOTIFY");
    text[0] = 0;
    idiManReqName(9, text, sizeof text, false);
    EXPECT_STREQ(text, "M-MAN_COMBI_IND");
    text[0] = 0;
    idiManReqName(9, text, sizeof text, true);
    EXPECT_STREQ(text, "M-UNKNOWN(09)");
    // The text never grows past its capacity.
    char small[8] = "";
    idiSigReqName(68, small, sizeof small, false);
    // Eight bytes hold seven characters and the terminating NUL, so S-CALL_PEND_NOTIFY is cut
    // after S-CALL_.
    EXPECT_STREQ(small, "S-CALL_");
}

} // namespace
