// XID build and parse, T401 and the frame-length adaptation.
#include "l2/xid.h"
#include "tests/l2/v42bis/v42bis_support.h"

#include <gtest/gtest.h>

using namespace v42test;

namespace {

// The tests call the XID and frame-length functions directly on one bare L2Instance, with no
// channel or peer behind it. SetUp zeroes the instance and stores a non-null placeholder as its
// V.42bis state. Each test then sets b2_code, window or the link's own xid_ fields, calls the
// function and reads the result back through link(). State carries over between the blocks of one
// test, so their order matters: max_frame 2048 and window 7, set for code 12, still hold when code
// 15 is built.
class XidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setUpPool();
        l2_ = L2Instance{};
        // Only the eight bytes of dummy_ lie behind this pointer, so nothing called from this
        // fixture may read a dictionary through it.
        link()->v42bis = reinterpret_cast<L2_V42BIS_DICTIONARY*>(&dummy_);
    }
    L2V42bisLink* link() { return l2_v42bis_link(&l2_); }
    Bytes build() {
        uint8_t buf[kXidMaxLength];
        // xid_build has to store a length even when it builds nothing: an untouched 0xFFFF would
        // make the returned range run past buf instead of looking empty.
        uint16_t n = 0xFFFF;
        xid_build(buf, &n, &l2_);
        return Bytes(buf, buf + n);
    }
    L2Instance l2_;
    uint64_t dummy_ = 0; // stands for a V.42bis state: the defaults only test the pointer
};

// Digits are taken in pairs and a space is skipped only between pairs, so each group needs an even
// number of digits: "0013" gives 00 13. A single digit left at the end is dropped without an
// error.
Bytes hex(const char* s) {
    Bytes out;
    for (const char* p = s; p[0] && p[1];) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        out.push_back(uint8_t(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

} // namespace

TEST_F(XidTest, BuildsTheThreeFieldsByteExact) {
    l2_.b2_code = 9;
    l2_.role = 1;
    xid_defaults(&l2_);
    // The byte comparison below cannot pin this value: 32 octets would be 0100 in bits, while the
    // built field carries 0400 in both N401 parameters.
    EXPECT_EQ(link()->xid_n401_a, 32);
    EXPECT_EQ(build(), hex("82 80 0013 03 03 8A 89 00 05 02 0400 06 02 0400 07 01 0F 08 01 0F"
                           " F0 000F 00 03 563432 01 01 03 02 02 0800 03 01 20"));
    l2_.b2_code = 12;
    l2_.max_frame = 2048;
    l2_.window = 7;
    xid_defaults(&l2_);
    EXPECT_EQ(link()->xid_n401_o, 2048);
    EXPECT_EQ(link()->xid_k_a, 7);
    EXPECT_EQ(build(), hex("F0 0016 00 0A 4341504932302F583735 01 01 03 02 02 0800 03 01 20"));
    l2_.b2_code = 15;
    xid_defaults(&l2_);
    EXPECT_EQ(build(), hex("82 F0 0010 00 04 56313230 01 01 03 02 02 0800 03 01 20"));
    // Without a V.42bis state: no private group (X.75 sends nothing).
    link()->v42bis = nullptr;
    l2_.b2_code = 1;
    xid_defaults(&l2_);
    EXPECT_TRUE(build().empty());
    l2_.b2_code = 10;
    xid_defaults(&l2_);
    // Four octets of header (82 80 0013) and 19 of parameters; the F0 group is gone.
    EXPECT_EQ(build().size(), 23u);
    // Another code changes nothing.
    l2_.b2_code = 7;
    link()->xid_n401_o = 77;
    xid_defaults(&l2_);
    EXPECT_EQ(link()->xid_n401_o, 77);
    EXPECT_EQ(countLines("Fatal - cannot build XID - unknown protocol"), 1);
}

// A parse writes the agreed values over the link's own ones, normally the lower of the two. N401
// travels in bits: 0200 is 512 bits, so 64 octets replace the own 128, while 2000 is 1024 octets
// and leaves 128. A missing private group clears P0 only, leaving P1 and P2.
TEST_F(XidTest, ParseTable) {
    struct Case {
        const char* name;
        uint8_t b2;
        const char* field;
        uint16_t n401_o, n401_a;
        uint8_t k_o, k_a, p0;
        uint16_t p1;
        uint8_t p2;
    };
    // Own values before each parse: N401 128/128, k 15/15, P0 3, P1 2048, P2 32.
    const Case cases[] = {
        {"no private group", 9, "82 80 0007 05 02 0200 07 01 05", 64, 128, 5, 15, 0, 2048, 32},
        {"bits to octets, lower of", 9, "82 80 0008 05 02 0400 06 02 2000 F0 0003 01 01 01", 128, 128, 15, 15,
         1, 2048, 32},
        {"wrong parameter lengths", 9, "82 80 0007 05 01 02 07 02 0001 F0 0009 01 02 0001 02 01 05 03 00", 128,
         128, 15, 15, 0, 0, 0},
        {"private lower of", 12, "F0 000A 01 01 02 02 02 0400 03 01 10", 128, 128, 15, 15, 2, 1024, 16},
        {"unknown group skipped", 12, "33 44 F0 0003 01 01 03", 128, 128, 15, 15, 3, 2048, 32},
        {"user data skipped", 12, "FF 0002 F0 00 F0 0003 01 01 01", 128, 128, 15, 15, 1, 2048, 32},
        {"group length past the field", 9, "82 80 0030 05 02 0100 F0 0003 01 01 01", 128, 128, 15, 15, 0, 2048,
         32},
        {"private length past the field", 12, "F0 0009 01 01 01", 128, 128, 15, 15, 3, 2048, 32},
        {"group length 0", 9, "82 80 0000 F0 0003 01 01 01", 128, 128, 15, 15, 3, 2048, 32},
        {"V.42 without format identifier", 9, "80 0004 07 01 01", 128, 128, 15, 15, 3, 2048, 32},
        {"parameter past its group", 9, "82 80 0003 05 02 01 F0 0003 01 01 01", 128, 128, 15, 15, 1,
         2048, 32},
        {"window 0 leaves the own one", 9, "82 80 0006 07 01 00 08 01 00 F0 0003 01 01 03", 128, 128, 15, 15, 3,
         2048, 32},
        {"P1 below 512 switches off", 12, "F0 000A 01 01 03 02 02 0100 03 01 20", 128, 128, 15, 15, 0, 256, 32},
        {"P2 below 6 switches off", 12, "F0 000A 01 01 03 02 02 0800 03 01 00", 128, 128, 15, 15, 0, 2048, 0},
        {"set id of length 0 ends the group", 12, "F0 0005 00 00 01 01 01", 128, 128, 15, 15, 0, 2048, 32},
        {"empty field", 12, "", 128, 128, 15, 15, 0, 2048, 32},
        {"lowered, then a parse ended early", 12, "F0 0008 01 01 03 02 00 03 01 20 FF 0000", 128, 128, 15, 15, 0, 0,
         32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        L2V42bisLink* x = link();
        l2_.b2_code = c.b2;
        // Set anew for each row because the parse overwrites them: the first row leaves xid_n401_o
        // at 64, which would break the 128 expected by the second.
        x->xid_n401_o = x->xid_n401_a = 128;
        x->xid_k_o = x->xid_k_a = 15;
        x->xid_v42bis.p0 = 3;
        x->xid_v42bis.p1 = 2048;
        x->xid_v42bis.p2 = 32;
        // For the empty row data() may be null, with a size of 0.
        Bytes field = hex(c.field);
        xid_parse(field.data(), uint16_t(field.size()), &l2_);
        EXPECT_EQ(x->xid_n401_o, c.n401_o);
        EXPECT_EQ(x->xid_n401_a, c.n401_a);
        EXPECT_EQ(x->xid_k_o, c.k_o);
        EXPECT_EQ(x->xid_k_a, c.k_a);
        EXPECT_EQ(x->xid_v42bis.p0, c.p0);
        EXPECT_EQ(x->xid_v42bis.p1, c.p1);
        EXPECT_EQ(x->xid_v42bis.p2, c.p2);
    }
    EXPECT_GE(countLines("Empty XID received!"), 1);
    // The octets 33 and 44 of one row give a line each.
    EXPECT_GE(countLines("parse XID - unknown group ID"), 2);
    EXPECT_GE(countLines("number of codewords, remote peer:0400, local:0800"), 1);
    EXPECT_GE(countLines("outside 512..2048 / 6..250, no compression"), 2);
}

// spandsp's V.42 sends the HDLC options as four octets (group length 20):
// that parameter is ignored, N401 and k apply; no private group, no V.42bis.
TEST_F(XidTest, ParsesTheFieldSpandspsV42Sends) {
    l2_.b2_code = 10;
    l2_.role = 0;
    xid_defaults(&l2_);
    Bytes field = hex("82 80 0014 03 04 8A 89 00 00 05 02 0200 06 02 0100 07 01 0A 08 01 07");
    // 0200 and 0100 bits become 64 and 32 octets.
    xid_parse(field.data(), uint16_t(field.size()), &l2_);
    EXPECT_EQ(link()->xid_n401_o, 64);
    EXPECT_EQ(link()->xid_n401_a, 32);
    EXPECT_EQ(link()->xid_k_o, 10);
    EXPECT_EQ(link()->xid_k_a, 7);
    EXPECT_EQ(link()->xid_v42bis.p0, 0);
}

TEST_F(XidTest, T401AndN401) {
    l2_.window = 15;
    link()->xid_n401_o = 128;
    link()->xid_n401_a = 64;
    xid_timers(&l2_, 28800, 33600, 40, true);
    // (134 * 15 * 8000 / 28800) + 40 + 201
    EXPECT_EQ(link()->t401_ms, 558 + 241);
    EXPECT_EQ(link()->n401_tx, 128);
    xid_timers(&l2_, 1200, 1200, 0, false);
    // The N401 is now 64: 70 * 15 * 8000 / 1200 is already 7000 ms, and the result is held at the
    // maximum.
    EXPECT_EQ(link()->t401_ms, kXidT401Max);
    EXPECT_EQ(link()->n401_tx, 64);
    l2_.window = 1;
    xid_timers(&l2_, 10000000, 10000000, 0, true);
    // The transmission time truncates to 0 here, leaving the fixed 201.
    EXPECT_EQ(link()->t401_ms, 201);
    l2_.window = 0;
    xid_timers(&l2_, 10000000, 10000000, 0, true);
    EXPECT_EQ(link()->t401_ms, 201);
    // A speed of 0 (not reported) gives the longest T401 instead of a division by 0.
    l2_.window = 15;
    xid_timers(&l2_, 0, 28800, 0, true);
    EXPECT_EQ(link()->t401_ms, kXidT401Max);
}

TEST_F(XidTest, FrameLengthWalk) {
    // Plays one window: the errors first, then as many good frames as the row asks for, returning
    // the length given after the last one.
    auto window = [&](int errors) {
        uint16_t len = 0;
        // Bound before any step, so the frame count stays that of the starting row even if the row
        // changes during the window.
        const FrameLengthRow& row = kFrameLengthTable[link()->frame_adapt.row];
        for (int i = 0; i < errors; ++i) frame_length_step(&l2_, false, true);
        for (int i = 0; i < row.frames; ++i) len = frame_length_step(&l2_, true, false);
        return len;
    };
    // Cap 128: from row 4 good windows climb to row 2 and stop there.
    EXPECT_EQ(frame_length_init(&l2_, 128), 128);
    link()->frame_adapt.row = 4;
    EXPECT_EQ(window(0), 96);
    EXPECT_EQ(window(0), 128);
    EXPECT_EQ(window(0), 128);
    EXPECT_EQ(link()->frame_adapt.row, 2);
    // Errors: above step 1 one row, above step 2 two rows.
    EXPECT_EQ(window(4), 96);
    // From row 3 to row 5, passing over row 4.
    EXPECT_EQ(window(31), 42);
    EXPECT_EQ(window(14), 42) << "between the thresholds the row stays";
    // Row 0 never steps back; errors move it.
    EXPECT_EQ(frame_length_init(&l2_, 1000), 256);
    EXPECT_EQ(window(0), 256);
    EXPECT_EQ(window(1), 256);
    EXPECT_EQ(window(2), 192);
    // A fresh start is needed, as the window before left row 1.
    EXPECT_EQ(frame_length_init(&l2_, 256), 256);
    EXPECT_EQ(window(6), 128);
    // From row 6 step 2 moves one row; row 7 stays.
    link()->frame_adapt.row = 6;
    EXPECT_EQ(window(86), 16);
    EXPECT_EQ(window(200), 16);
    // A cap below 16 keeps row 7.
    EXPECT_EQ(frame_length_init(&l2_, 10), 16);
    EXPECT_EQ(window(0), 16);
    // 100 is no table length, so the longest row within the cap is taken.
    EXPECT_EQ(frame_length_init(&l2_, 100), 96);
}
