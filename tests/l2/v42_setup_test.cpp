// V.42 setup tables: the configuration block from the B2 element and the
// driver-wide modem values, its trace lines, connect records of every length
// the modem sends, the modem information record, T401 by state and the
// carving of the bulk buffer by its size.
#include "dsp/dsp.h"
#include "l2/v42_setup.h"
#include "tests/l2/v42bis/v42bis_support.h"
#include "tests/support/dsp_channel.h"

#include <gtest/gtest.h>

using namespace v42test;

namespace {

// A B2 configuration element: frame parameters with an XID of `xid` octets,
// then the V.42 options, a skipped field and the DLC element.
Bytes element(const Bytes& options, const Bytes& skipped, const Bytes& dlc, uint16_t xid = 0) {
    // The length octet is only a placeholder until the rest is in place. The XID length goes low
    // octet first, as does the 0x0800 before it.
    Bytes e = {0, 0x00, 0x08, 0, 0, 7, 7, uint8_t(xid), uint8_t(xid >> 8)};
    // The XID octets are filled with 0xEE, so a builder that failed to step over them would read
    // 0xEE as options and miss the expected values.
    e.resize(9 + xid, 0xEE);
    e.insert(e.end(), options.begin(), options.end());
    e.push_back(uint8_t(skipped.size()));
    e.insert(e.end(), skipped.begin(), skipped.end());
    e.push_back(uint8_t(dlc.size()));
    e.insert(e.end(), dlc.begin(), dlc.end());
    // The length octet does not count itself: 9 fixed octets, 4 options and two empty length
    // octets make 15, so it holds 14. One octet holds the length, so an element may have at most
    // 256 octets in all.
    e[0] = uint8_t(e.size() - 1);
    return e;
}

class V42Config : public ::testing::Test {
  protected:
    // dsp_mgmt is global and its modem values are merged into each block built, so they must be
    // zero before a test. TearDown runs the same reset, which keeps the values one test sets from
    // reaching the next.
    void SetUp() override {
        setUpPool();
        dsp_mgmt.modem.protocol_neg = 0;
        dsp_mgmt.modem.protocol_opt = 0;
        dsp_mgmt.modem.break_config = 0;
    }
    void TearDown() override { SetUp(); }
    Bytes build(const uint8_t* e) {
        // The 0xCC fill shows up any octet the builder leaves unwritten, since the tables expect
        // zeros and defaults where the element gives nothing.
        Bytes cfg(kV42ConfigSize, 0xCC);
        v42_config_build(e, cfg.data());
        return cfg;
    }
};

TEST_F(V42Config, DerivationTable) {
    // N1 2048, address A 0x47, B 3, modulo 127, window 7, XID 2 octets, SDLC options 0x11.
    const Bytes fullDlc = {0x00, 0x08, 0x47, 0x03, 127, 7, 2, 0, 0xAA, 0xBB, 0x11};
    // Missing or cut parts fall back to address 0x30, modulo 7 and options 27, and an address of 0
    // counts as missing. Break 7 is reduced to 3. A DLC length of 40 with 11 octets left is held
    // to 11. In the last row, three of the four option octets remain and none of them is used: a
    // partial options field counts as absent.
    const struct {
        const char* what;
        Bytes e; // empty: no element
        uint8_t neg, opt, brk, more, dlcLength, address, modulo, options;
    } cases[] = {
        {"no configuration", {}, 0, 0, 0, 0, 0, 0x30, 7, 27},
        {"fewer than 9 octets", {5, 1, 2, 3, 4, 5}, 0, 0, 0, 0, 0, 0x30, 7, 27},
        {"options without DLC element", element({0x05, 0x41, 0x07, 0x02}, {}, {}), 0x05, 0x41, 3, 2, 0, 0x30, 7, 27},
        {"full DLC element", element({0x01, 0, 1, 0}, {9, 9}, fullDlc), 1, 0, 1, 0, 11, 0x47, 127, 0x11},
        {"after an XID of 3", element({0x02, 0, 0, 0}, {}, fullDlc, 3), 2, 0, 0, 0, 11, 0x47, 127, 0x11},
        {"DLC element of 4: N1, address 0", element({0, 0, 0, 0}, {}, {0x00, 0x08, 0x00, 0x03}), 0, 0, 0, 0, 4,
         0x30, 7, 27},
        {"modulo 7, XID too long for the element", element({0, 0, 0, 0}, {}, {0, 8, 0x21, 3, 7, 7, 5, 0, 1}), 0, 0,
         0, 0, 9, 0x21, 7, 27},
        {"DLC length beyond the element", [&] { Bytes e = element({0, 0, 0, 0}, {}, fullDlc); e[e.size() - 12] = 40;
             return e; }(), 0, 0, 0, 0, 11, 0x47, 127, 0x11},
        {"options cut by the element's end", [] { Bytes e = element({0x04, 0x01, 0x02, 0x03}, {}, {});
             e.resize(e.size() - 3); e[0] = uint8_t(e.size() - 1); return e; }(), 0, 0, 0, 0, 0, 0x30, 7, 27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty row stands for no element at all and is passed as a null pointer, not as an
        // element of length 0.
        Bytes cfg = build(c.e.empty() ? nullptr : c.e.data());
        EXPECT_EQ(cfg[0], c.neg);
        EXPECT_EQ(cfg[1], c.opt);
        EXPECT_EQ(cfg[2], c.brk);
        EXPECT_EQ(cfg[3], c.more);
        EXPECT_EQ(cfg[kV42CfgDlcLength], c.dlcLength);
        EXPECT_EQ(cfg[kV42CfgSdlcAddress], c.address);
        EXPECT_EQ(cfg[kV42CfgSdlcModulo], c.modulo);
        EXPECT_EQ(cfg[kV42CfgSdlcOptions], c.options);
    }
    // The DLC element is copied as it came.
    Bytes cfg = build(element({0, 0, 0, 0}, {}, fullDlc).data());
    // The copy starts at octet 5, after four option octets and the DLC length octet. The defaults
    // checked above are held in fields of their own, so they do not alter it.
    EXPECT_TRUE(std::equal(fullDlc.begin(), fullDlc.end(), cfg.begin() + 5));
}

TEST_F(V42Config, DriverWideValuesAndTraceLines) {
    dsp_mgmt.modem.protocol_neg = V42_NEG_NO_SDLC;
    dsp_mgmt.modem.protocol_opt = V42_OPT_NONE_ON_V32BIS;
    dsp_mgmt.modem.break_config = 3;
    const Bytes e = element({V42_NEG_NO_LAPM | V42_NEG_REQUIRE, V42_OPT_NO_MNP3, 1, 0}, {}, {});
    Bytes cfg = build(e.data());
    // The driver-wide bits add to those of the element and clear none: each side sets bits here
    // that the other lacks, and all of them must come out.
    EXPECT_EQ(cfg[0], V42_NEG_NO_LAPM | V42_NEG_REQUIRE | V42_NEG_NO_SDLC);
    EXPECT_EQ(cfg[1], V42_OPT_NO_MNP3 | V42_OPT_NONE_ON_V32BIS);
    EXPECT_EQ(cfg[2], 3);
    v42_config_trace(e.data(), cfg.data());
    // The first line dumps the element as it came, the others show the merged block. So SDLC is
    // FALSE and the V.32bis line TRUE although only the driver-wide values ask for it. The
    // V42_NEG_NO_ and V42_OPT_NO_ bits are printed inverted: a set bit reads FALSE.
    const char* expected[] = {
        "DLC[00] 0e 00 08 00 00 07 07 00 00 05 08 01 00 00 00",
        "V42-V42bis:               FALSE",
        "MNP-MNP5:                 TRUE",
        "Require Protocol:         TRUE",
        "V.42 detection:           TRUE",
        "Compression:              TRUE",
        "Require Protocol V.34 up: FALSE",
        "SDLC:                     FALSE",
        "no Protocol if 1200:      FALSE",
        "buffer in V.42 detection: FALSE",
        "V.42 SREJ:                TRUE",
        "MNP3:                     FALSE",
        "MNP4:                     TRUE",
        "MNP10:                    TRUE",
        "no Protocol if V.22bis:   FALSE",
        "no Protocol if V.32bis:   TRUE",
        "break:                    DESTRUCTIVE",
    };
    // This has to be an ASSERT: with fewer lines logged, the loop below would index past the end
    // of the log.
    ASSERT_EQ(logLines().size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(logLines()[i], expected[i]);
}

// ---- connect records ---------------------------------------------------------------------------

TEST(V42ModemInfo, ConnectRecordsOfEveryLength) {
    // The two directions get different speeds, so the cases can tell a record that carries the
    // receive speed from one where it has to be taken from the connect speed.
    softtest::ModemConnect m;
    m.status = 0x1234;
    m.norm = 5;
    m.options = 0x0100;
    m.speed = 28800;
    m.roundtrip = 20;
    m.txSpeed = 28800;
    m.rxSpeed = 26400;
    // Each longer record adds fields, and what is absent keeps a default. At 9 octets norm and
    // speed are missing, giving modulation 6 and 33600. At 11 they arrive, at 19 the round trip of
    // 20 replaces 10, at 33 the receive speed parts from the connect speed, and at 34 the tail is
    // present.
    const struct {
        uint16_t length;
        uint8_t modulation;
        uint32_t connect, tx, rx;
        uint16_t roundtrip;
        bool tail;
    } cases[] = {
        {9, 6, 33600, 33600, 33600, 10, false},  {11, 5, 28800, 28800, 28800, 10, false},
        {19, 5, 28800, 28800, 28800, 20, false}, {33, 5, 28800, 28800, 26400, 20, false},
        {34, 5, 28800, 28800, 26400, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes r = softtest::modemConnectRecord(4, m, c.length);
        ASSERT_EQ(r.size(), c.length);
        V42ModemInfo info{};
        v42_modem_info_parse(r.data(), uint16_t(r.size()), &info);
        EXPECT_EQ(info.modulation, c.modulation);
        // The parsed options come from the record's status, 0x1234, not from m.options, which is
        // 0x0100.
        EXPECT_EQ(info.options, c.length > 9 ? 0x1234 : 1);
        EXPECT_EQ(info.connect_speed, c.connect);
        EXPECT_EQ(info.tx_speed, c.tx);
        EXPECT_EQ(info.rx_speed, c.rx);
        EXPECT_EQ(info.roundtrip, c.roundtrip);
        EXPECT_EQ(info.values[2], c.tail ? 3429 : 0);
        EXPECT_EQ(info.octets[2], c.tail ? 38 : 128);
    }
}

TEST(V42ModemInfo, RecordCarriesTheProtocolBits) {
    const Bytes r = softtest::modemConnectRecord(2);
    V42ModemInfo info{};
    v42_modem_info_parse(r.data(), uint16_t(r.size()), &info);
    uint8_t out[kV42ModemInfoLength];
    v42_modem_info_record(info, 4, V42_PROTO_LAPM | V42_PROTO_V42BIS, out);
    Bytes expected = r;
    expected[0] = 4;
    // The record written back must match the parsed one octet for octet, except for the first
    // octet and the two protocol bits. The bits are ORed in, so what octet 4 already held has to
    // survive.
    expected[4] |= 0x24;
    EXPECT_EQ(Bytes(out, out + sizeof out), expected);
    // Without a connect speed the record carries the greater of the two.
    info.connect_speed = 0;
    v42_modem_info_record(info, 2, V42_PROTO_TRANSPARENT, out);
    // The speed lies in three octets, low one first: 33600 is 0x8340, so they are 0x40, 0x83 and
    // 0.
    EXPECT_EQ(out[6] | out[7] << 8 | out[8] << 16, 33600);
    EXPECT_EQ(out[4] & 0x02, 0x02);
}

// ---- T401 --------------------------------------------------------------------------------------

TEST(V42Timers, T401ByState) {
    // A tick is 20 ms, and the added 19 rounds up. States 0 and 1 add the round trip to T401.
    // States 2 and 3 also add 800000 / tx, the time for 800 bits in ms: 27 at 28800, 666 at 1200,
    // giving 1095 / 20 = 54 ticks. State 4 takes T401 alone, 400 / 20 = 20. A T401 of 0 gives 25
    // ticks whatever the state, and a speed of 0 must not be divided by.
    const struct {
        uint8_t state;
        uint32_t tx;
        uint16_t roundtrip, t401ms, ticks;
    } cases[] = {
        {0, 28800, 10, 400, (10 + 419) / 20}, {1, 2400, 100, 400, (100 + 419) / 20},
        {2, 28800, 10, 400, (27 + 10 + 419) / 20}, {3, 1200, 10, 400, (666 + 10 + 419) / 20},
        {4, 28800, 10, 400, 20},               {7, 28800, 10, 0, 25},
        {2, 0, 10, 390, 20},                   {0, 0, 10, 0, 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(v42_t401_ticks(c.state, c.tx, c.roundtrip, c.t401ms), c.ticks)
            << int(c.state) << " " << c.tx << " " << c.t401ms;
}

// ---- bulk buffer -------------------------------------------------------------------------------

TEST(V42Bulk, CarvingBySize) {
    // The transmit buffers take 6000 octets, MNP 9580 more and class 5 another 1576, which ends at
    // 17156. V.42bis ends at 38928 with or without MNP, so the MNP state shares its space and is
    // not added behind it. With neither protocol allowed nothing is carved, not even the transmit
    // buffers.
    const struct {
        uint32_t size;
        bool v42bisAllowed, mnpAllowed;
        bool tx, v42bis, mnp, mnp5;
        uint32_t unusedOffset, unusedSize, modem;
        const char* line;
    } cases[] = {
        {5999, true, true, false, false, false, false, 0, 5999, 5999, nullptr},
        {6000, true, true, true, false, false, false, 6000, 0, 0, "not enough memory for compression"},
        {9312, true, true, true, false, false, false, 6000, 3312, 3312, "needed:38928, granted:3312"},
        {15584, true, true, true, false, true, false, 15580, 4, 4, "required:1576Bytes - available:4"},
        {15584 + 1576, true, true, true, false, true, true, 17156, 4, 4, nullptr},
        {38928, true, true, true, true, true, true, 38928, 0, 0, "unused:0x00009810, 0"},
        {65536, true, true, true, true, true, true, 38928, 26608, 14400, nullptr},
        {65536, false, true, true, false, true, true, 17156, 48380, 14400, nullptr},
        {65536, true, false, true, true, false, false, 38928, 26608, 14400, nullptr},
        {65536, false, false, false, false, false, false, 0, 65536, 14400, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " v42bis " << c.v42bisAllowed << " mnp " << c.mnpAllowed);
        setUpPool();
        V42BulkLayout b = v42_bulk_layout(c.size, c.v42bisAllowed, c.mnpAllowed, true);
        EXPECT_EQ(b.tx_buffers, c.tx);
        EXPECT_EQ(b.v42bis, c.v42bis);
        EXPECT_EQ(b.mnp, c.mnp);
        EXPECT_EQ(b.mnp5, c.mnp5);
        EXPECT_EQ(b.unused_offset, c.unusedOffset);
        EXPECT_EQ(b.unused_size, c.unusedSize);
        // The modem gets what is left unused, up to 14400 octets: 3312 stays 3312, 26608 is cut to
        // 14400.
        EXPECT_EQ(b.modem_length, c.modem);
        if (c.line) {
            EXPECT_EQ(countLines(c.line), 1) << c.line;
        }
    }
    // Compression off: no class 5 state and no line about it.
    setUpPool();
    // At this size the table above has class 5 refused for want of memory, with a line logged.
    // Here compression is off, so the same shortage must pass in silence.
    V42BulkLayout b = v42_bulk_layout(15584, false, true, false);
    EXPECT_TRUE(b.mnp);
    EXPECT_FALSE(b.mnp5);
    EXPECT_EQ(countLines("MNP5 disabled"), 0);
}

} // namespace

// The element SDLC takes over with: short ones completed, the XID length held
// to the element, the option octet added.
TEST(V42SdlcElement, CompletesTheDlcElement) {
    struct Row {
        const char* name;
        Bytes dlc;      // the DLC element after its length octet
        uint8_t more;   // octet 3 of the block
        Bytes expected; // length octet first
    };
    // Fewer than four octets are dropped as a whole, even the 0x40 given for N1. The default N1 is
    // the 2140 passed in, 0x085C, low octet first. An XID length of 40 with one octet behind it
    // becomes 1. The added option octet is 27, or 31 when octet 3 of the block holds 2; one that
    // came with the element is not changed.
    const Row rows[] = {
        {"none takes the defaults", {}, 0, {9, 0x5C, 0x08, 0x30, 0, 7, 7, 0, 0, 27}},
        {"one octet takes the defaults", {0x40}, 2, {9, 0x5C, 0x08, 0x30, 0, 7, 7, 0, 0, 31}},
        {"four octets get modulo and window 7", {0x00, 0x01, 0x21, 0x22}, 0, {9, 0, 1, 0x21, 0x22, 7, 7, 0, 0, 27}},
        {"six octets keep theirs", {0, 1, 0x21, 0x22, 127, 15}, 0, {9, 0, 1, 0x21, 0x22, 127, 15, 0, 0, 27}},
        {"an XID length beyond the element is held", {0, 1, 0x21, 0, 7, 7, 40, 0, 0xAA}, 0,
         {10, 0, 1, 0x21, 0, 7, 7, 1, 0, 0xAA, 27}},
        {"an option octet present stays", {0, 1, 0x21, 0, 7, 7, 1, 0, 0xAA, 0x05}, 0,
         {10, 0, 1, 0x21, 0, 7, 7, 1, 0, 0xAA, 0x05}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t cfg[kV42ConfigSize] = {};
        cfg[3] = r.more;
        // The block is filled by hand, not by v42_config_build, so a row can set the DLC element
        // and octet 3 independently. Its address, modulo and options fields stay 0, and the
        // expected defaults do not come from them.
        cfg[kV42CfgDlcLength] = uint8_t(r.dlc.size());
        std::copy(r.dlc.begin(), r.dlc.end(), cfg + kV42CfgDlcLength + 1);
        uint8_t out[kV42SdlcElementMax] = {};
        // The returned count includes the length octet: the first row has length 9 and returns 10.
        const uint32_t n = v42_sdlc_element(cfg, 2140, out);
        EXPECT_EQ(Bytes(out, out + n), r.expected);
    }
}
