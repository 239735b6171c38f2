// LAPM frames of the V.42 data phase: headers, the classification of
// received frames with the frame rejects they draw, N(R) ranges and BREAK
// times.
#include "l2/v42_frames.h"
#include "tests/l2/v42bis/v42bis_support.h"

#include <gtest/gtest.h>

using namespace v42test;

namespace {

constexpr uint16_t kMaxInfo = 128;
constexpr uint16_t kMaxFrame = 2140;

// `originator` is the role of the receiving side. With the default, a command from the peer
// carries address 1 and a response 3; at the answerer it is the other way round.
V42RxFrame classify(const Bytes& f, bool originator = true) {
    return v42_classify(f.data(), uint16_t(f.size()), originator, kMaxInfo, kMaxFrame);
}

TEST(V42Frames, Headers) {
    uint8_t h[kV42HeaderMax];
    // The arguments are the sender's role, then whether the frame is a command: the originator's
    // commands and the answerer's responses share address 3, the other two share 1.
    EXPECT_EQ(v42_address(true, true), 0x03);
    EXPECT_EQ(v42_address(true, false), 0x01);
    EXPECT_EQ(v42_address(false, true), 0x01);
    EXPECT_EQ(v42_address(false, false), 0x03);
    // Sequence numbers sit above the low bit: N(S) 5 gives 10 and N(R) 127 gives 254.
    EXPECT_EQ(Bytes(h, h + v42_build_i(h, 3, 5, 127)), (Bytes{3, 10, 254}));
    // N(R) 4 gives 8, and the poll/final bit makes it 9.
    EXPECT_EQ(Bytes(h, h + v42_build_s(h, 1, 0x09, 4, true)), (Bytes{1, 0x09, 9}));
    EXPECT_EQ(Bytes(h, h + v42_build_u(h, 3, 0x7F)), (Bytes{3, 0x7F}));
    // The sequence bit is the top bit of the third octet (0x40 or 0xC0), the break type picks the
    // fourth, and the last counts units of 10 ms: 500 gives 50, while 9000 is capped at 255.
    EXPECT_EQ(Bytes(h, h + v42_build_break(h, 3, 1, 1, 0)), (Bytes{3, 3, 0xC0, 0xC0, 0}));
    EXPECT_EQ(Bytes(h, h + v42_build_break(h, 3, 0, 2, 500)), (Bytes{3, 3, 0x40, 0x40, 50}));
    EXPECT_EQ(Bytes(h, h + v42_build_break(h, 3, 0, 3, 9000)), (Bytes{3, 3, 0x40, 0x00, 255}));
    EXPECT_EQ(Bytes(h, h + v42_build_break_ack(h, 1, 1)), (Bytes{1, 3, 0xE0}));
    const uint8_t info[5] = {1, 0x00, 0x08, 1, V42_FRMR_Y};
    // The rejected control octets pass through unchanged, the state numbers 6 and 9 are shifted to
    // 12 and 18, and the reasons come last.
    EXPECT_EQ(Bytes(h, h + v42_build_frmr(h, 1, info, 6, 9)), (Bytes{1, 0x97, 0x00, 0x08, 12, 18 | 2, 4}));
}

TEST(V42Frames, ClassifyTable) {
    setUpPool();
    // Control octets 0x02 and 0x04 carry N(S) 1 and N(R) 2.
    Bytes i128 = {1, 0x02, 0x04};
    i128.resize(3 + 128, 'x');
    Bytes i129 = i128;
    i129.push_back('y');
    const struct {
        const char* what;
        Bytes frame;
        bool originator;
        V42RxKind kind;
        uint8_t reasons;
        // Log text that must appear exactly once; with nullptr the log is not checked at all.
        const char* line;
    } cases[] = {
        {"I frame, 128 octets", i128, true, V42RxKind::I, 0, nullptr},
        {"I frame, 129 octets", i129, true, V42RxKind::Frmr, V42_FRMR_Y, nullptr},
        {"I frame as a response", {3, 0x02, 0x04, 'a'}, true, V42RxKind::Frmr, V42_FRMR_W, nullptr},
        {"I frame, header cut", {1, 0x02}, true, V42RxKind::Ignore, 0, nullptr},
        {"S frame of 4 octets", {3, 0x01, 0x02, 0}, true, V42RxKind::Frmr, V42_FRMR_W | V42_FRMR_X, nullptr},
        {"SREJ", {3, 0x0D, 0x02}, true, V42RxKind::Frmr, V42_FRMR_W, nullptr},
        {"RR response", {3, 0x01, 0x03}, true, V42RxKind::S, 0, nullptr},
        {"unknown DLCI", {0x07, 0x01, 0x02}, true, V42RxKind::Ignore, 0, "unknown DLCI"},
        {"one octet", {0x03}, true, V42RxKind::Ignore, 0, "invalid frame (1 Byte, 03)"},
        {"UA response in the data phase", {3, 0x73}, true, V42RxKind::Frmr, V42_FRMR_W, nullptr},
        {"short FRMR response", {3, 0x87, 1, 2}, true, V42RxKind::Frmr, V42_FRMR_W | V42_FRMR_X, nullptr},
        {"FRMR response", {3, 0x87, 1, 2, 3, 4, 5}, true, V42RxKind::FrmrResponse, 0, nullptr},
        {"BREAK-ACK", {3, 0x03, 0xE0}, true, V42RxKind::BreakAck, 0, "V.42 - BREAK ACK"},
        {"XID command", {1, 0xAF, 0x82}, true, V42RxKind::Ignore, 0, "XID in connected state"},
        {"DISC with P", {1, 0x53}, true, V42RxKind::Disc, 0, nullptr},
        {"SABME at the answerer", {3, 0x6F}, false, V42RxKind::Sabme, 0, nullptr},
        {"unknown two-octet command", {1, 0x8F}, true, V42RxKind::Frmr, V42_FRMR_W | V42_FRMR_X, nullptr},
        {"TEST command with information", {1, 0xE3, 1}, true, V42RxKind::Frmr, V42_FRMR_W, nullptr},
        {"UI command that is no BREAK", {1, 0x03, 0x11}, true, V42RxKind::Ignore, 0, nullptr},
        {"two address octets", {0x02, 0x03, 0x01, 0x03}, true, V42RxKind::S, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines left by an earlier case would add to the count expected to be 1.
        logLines().clear();
        V42RxFrame r = classify(c.frame, c.originator);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.reasons, c.reasons);
        if (c.line) {
            EXPECT_EQ(countLines(c.line), 1) << c.line;
        }
    }
    V42RxFrame r = classify(i128);
    EXPECT_EQ(r.ns, 1);
    EXPECT_EQ(r.nr, 2);
    // The length leaves out the three header octets: 131 - 3 = 128.
    EXPECT_EQ(r.info_length, 128);
    // The reject of a 129-octet I frame names its two control octets and the command.
    r = classify(i129);
    EXPECT_EQ(r.rejected[0], 0x02);
    EXPECT_EQ(r.rejected[1], 0x04);
    EXPECT_TRUE(r.show_command);
    r = classify({1, 0x8F});
    // Address 1 marks this as a command too, so the flag does not simply repeat the frame's
    // direction.
    EXPECT_FALSE(r.show_command);
}

TEST(V42Frames, BreakLengthsAndSequence) {
    setUpPool();
    const struct {
        Bytes frame;
        // A missing or zero length octet means 2500 ms, and 255 means 5000 rather than 2550; 30
        // gives the plain 300.
        uint16_t ms;
        // Taken from the top bit of the fourth octet, and false when that octet is absent.
        bool destructive;
        uint8_t seq;
    } cases[] = {
        {{1, 3, 0x40}, 2500, false, 0},
        {{1, 3, 0xC0, 0xC0, 0}, 2500, true, 1},
        {{1, 3, 0x40, 0x40, 255}, 5000, false, 0},
        {{1, 3, 0x40, 0x00, 30}, 300, false, 0},
    };
    for (const auto& c : cases) {
        V42RxFrame r = classify(c.frame);
        ASSERT_EQ(r.kind, V42RxKind::Break);
        EXPECT_EQ(r.break_ms, c.ms);
        EXPECT_EQ(r.destructive, c.destructive);
        EXPECT_EQ(r.seq, c.seq);
    }
    // Six octets is no BREAK.
    EXPECT_EQ(classify({1, 3, 0x40, 0x00, 30, 0}).kind, V42RxKind::Ignore);
}

TEST(V42Frames, NrRanges) {
    const struct {
        // Distances count modulo 128 from V(A): with V(A) 125, N(R) 1 is 4 ahead. An N(R) up to
        // `window` ahead is valid even past V(S), but acknowledges no further than V(S): 12
        // against V(S) 9 gives 9. From V(A) 5, 21 is 16 ahead and fails.
        uint8_t va, vs, nr, window;
        bool valid;
        uint8_t ackTo;
    } cases[] = {
        {5, 9, 5, 15, true, 5},     {5, 9, 7, 15, true, 7},   {5, 9, 9, 15, true, 9},
        {5, 9, 12, 15, true, 9},    {5, 9, 21, 15, false, 5}, {125, 3, 1, 15, true, 1},
        {125, 3, 126, 15, true, 126}, {125, 3, 10, 15, true, 3}, {0, 0, 16, 15, false, 0},
    };
    for (const auto& c : cases) {
        V42NrCheck r = v42_nr_check(c.va, c.vs, c.nr, c.window);
        EXPECT_EQ(r.valid, c.valid) << int(c.va) << " " << int(c.vs) << " " << int(c.nr);
        // For a refused N(R) the table's `ackTo` is only a filler and is not compared.
        if (r.valid) {
            EXPECT_EQ(r.ack_to, c.ackTo) << int(c.va) << " " << int(c.vs) << " " << int(c.nr);
        }
    }
}

} // namespace
