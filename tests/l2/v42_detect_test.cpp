// V.42 protocol selection (the fallback table), the ODP and ADP chunks, and
// the recognition of the peer's characters during detection.
#include "l2/v42_detect.h"
#include "l2/v42_setup.h"
#include "tests/support/dsp_channel.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each row is checked twice: which protocol phase the inputs lead to, and which code refuses a
// transparent connection. The two are independent, so a row may select Detect or Sdlc and still
// carry refusal 3. The role matters as well: with LAPM off and MNP available the originator goes
// straight to Mnp, while the answerer stays in Detect.
TEST(V42Select, FallbackTable) {
    const struct {
        const char* what;
        uint8_t neg, opt, modulation;
        uint32_t speed;
        bool originator, mnpState;
        V42Selection selection;
        // Compared in every row, even where the selection is not Transparent. V.21 and V.23 expect
        // 0 although a protocol is required, whereas V.22 at 600 bit/s with the same flag expects
        // 3.
        uint8_t refusal; // of a transparent connection
    } cases[] = {
        {"V.21 with a protocol required", V42_NEG_REQUIRE, 0, 1, 300, true, true, V42Selection::Transparent, 0},
        {"V.23 with a protocol required", V42_NEG_REQUIRE, 0, 2, 1200, false, true, V42Selection::Transparent, 0},
        {"Bell 103", 0, 0, 9, 1200, true, true, V42Selection::Transparent, 0},
        {"V.22 at 600 bit/s", 0, 0, 3, 600, true, true, V42Selection::Transparent, 0},
        {"V.22 at 600 bit/s, protocol required", V42_NEG_REQUIRE, 0, 3, 600, true, true, V42Selection::Transparent,
         3},
        {"modulation 30", V42_NEG_REQUIRE, 0, 30, 9600, true, true, V42Selection::Transparent, 3},
        {"LAPM and MNP off, required: SDLC", V42_NEG_NO_LAPM | V42_NEG_NO_MNP | V42_NEG_REQUIRE, 0, 6, 33600, true,
         true, V42Selection::Sdlc, 3},
        {"modulation 72: SDLC probe by XID phase", 0, 0, 72, 9600, false, true, V42Selection::Xid, 0},
        {"modulation 72 without SDLC", V42_NEG_NO_SDLC, 0, 72, 9600, false, true, V42Selection::Detect, 0},
        {"LAPM off, originator with MNP", V42_NEG_NO_LAPM, 0, 5, 14400, true, true, V42Selection::Mnp, 0},
        {"LAPM off, answerer with MNP", V42_NEG_NO_LAPM, 0, 5, 14400, false, true, V42Selection::Detect, 0},
        {"LAPM off, no MNP memory", V42_NEG_NO_LAPM, 0, 5, 14400, true, false, V42Selection::Transparent, 0},
        {"no protocol at 1200", 0, V42_OPT_NONE_AT_1200, 3, 1200, true, true, V42Selection::Transparent, 0},
        {"no protocol on V.22bis", 0, V42_OPT_NONE_ON_V22BIS, 4, 2400, true, true, V42Selection::Transparent, 0},
        {"no protocol on V.32bis", 0, V42_OPT_NONE_ON_V32BIS, 5, 14400, true, true, V42Selection::Transparent, 0},
        {"detection off, originator", V42_NEG_NO_DETECTION, 0, 5, 28800, true, true, V42Selection::Xid, 0},
        {"detection off, answerer", V42_NEG_NO_DETECTION, 0, 5, 28800, false, true, V42Selection::Detect, 0},
        {"V.32bis 28800", 0, 0, 5, 28800, true, true, V42Selection::Detect, 0},
        {"required from V.34 up on V.34", V42_NEG_REQUIRE_V34, 0, 6, 33600, true, true, V42Selection::Detect, 3},
    };
    for (const auto& c : cases) {
        // Names the row in a failure message; the EXPECT checks below let the remaining rows run
        // after a mismatch.
        SCOPED_TRACE(c.what);
        // Only the first two octets come from the row; aggregate initialisation zeroes the rest of
        // the configuration.
        uint8_t cfg[kV42ConfigSize] = {c.neg, c.opt};
        V42SelectInput in{cfg, c.modulation, true, c.speed, c.speed, c.speed, c.originator, c.mnpState};
        EXPECT_EQ(v42_select_protocol(in), c.selection);
        EXPECT_EQ(v42_transparent_refusal(cfg, c.modulation, c.speed), c.refusal);
    }
    // Speeds count only while the line is up; no connect speed refuses transparent.
    uint8_t cfg[kV42ConfigSize] = {};
    // The same modulation and 600 bit/s gave Transparent in the table with the third field true.
    // With it false the speed is ignored and detection is chosen.
    EXPECT_EQ(v42_select_protocol({cfg, 3, false, 600, 600, 600, true, true}), V42Selection::Detect);
    // The configuration is all zero here, so the refusal comes from the zero speed and not from a
    // flag requiring a protocol.
    EXPECT_EQ(v42_transparent_refusal(cfg, 3, 0), 3);
}

// Returns exactly the octets written by one call, so an empty vector means the transmitter has
// finished. Progress is kept in p, and successive calls continue the same transmission.
std::vector<uint8_t> odpChunk(V42PatternTx* p, uint32_t speed) {
    std::vector<uint8_t> out(2048);
    out.resize(v42_odp_chunk(p, speed, out.data(), uint16_t(out.size())));
    return out;
}

TEST(V42Patterns, OdpMarksThenWholeCycles) {
    V42PatternTx p;
    v42_pattern_start(&p, 28800);
    // 28800 bit/s is 3600 octets a second, so 360 octets are 100 ms of marks and 2736 octets are
    // 760 ms of pattern.
    EXPECT_EQ(p.marks_budget, 360);
    EXPECT_EQ(p.pattern_budget, 2736);
    auto chunk = odpChunk(&p, 28800);
    // The marks fill the first chunk alone; pattern octets start only with the next call.
    EXPECT_EQ(chunk, std::vector<uint8_t>(360, 0xFF));
    int chunks = 0;
    for (chunk = odpChunk(&p, 28800); !chunk.empty(); chunk = odpChunk(&p, 28800), ++chunks) {
        ASSERT_EQ(chunk.size(), 360u);
        // Indexing from the start of each chunk works because 360 is a multiple of 5, so every
        // chunk begins on a cycle boundary.
        for (size_t i = 0; i < chunk.size(); ++i) ASSERT_EQ(chunk[i], kV42Odp[i % 5]);
    }
    // 2736 / 360 is 7.6, and the last chunk is still sent whole: eight chunks carry 2880 octets,
    // slightly more than the budget.
    EXPECT_EQ(chunks, 8); // 2736 octets in chunks of 360
    // Below 2400 bit/s: 1200 ms of pattern; the chunk is rounded up to whole cycles.
    v42_pattern_start(&p, 1200);
    // 1200 bit/s is 150 octets a second, so 1200 ms take 180 octets.
    EXPECT_EQ(p.pattern_budget, 180);
    // 100 ms at this speed are 15 octets. This first call gives the marks, the second the pattern,
    // which is three whole cycles.
    EXPECT_EQ(odpChunk(&p, 1200).size(), 15u);
    EXPECT_EQ(odpChunk(&p, 1200).size(), 15u);
    v42_pattern_start(&p, 2000);
    // Uses up the marks so that the next call measures a pattern chunk.
    odpChunk(&p, 2000);
    EXPECT_EQ(odpChunk(&p, 2000).size(), 25u); // 25 octets a chunk: five cycles
}

TEST(V42Patterns, AdpCyclesUpTo256) {
    uint8_t out[512];
    // The ADP needs no start call: a zeroed state is the beginning of the transmission.
    V42PatternTx p{};
    uint16_t n = v42_adp_chunk(&p, 28800, false, out, sizeof out);
    // 100 ms at 28800 bit/s would be 360 octets, so the 256 limit applies and 51 cycles fit. The
    // 512-octet buffer is not what limits it.
    EXPECT_EQ(n, 255); // whole 5-octet cycles within 256
    EXPECT_TRUE(std::equal(out, out + 5, kV42AdpLapm));
    EXPECT_TRUE(std::equal(out + 250, out + 255, kV42AdpLapm));
    EXPECT_TRUE(v42_adp_done(&p, 28800));
    EXPECT_EQ(v42_adp_chunk(&p, 28800, false, out, sizeof out), 0);
    p = V42PatternTx{};
    n = v42_adp_chunk(&p, 2400, true, out, sizeof out);
    // 2400 bit/s is 300 octets a second, so a 100 ms chunk holds 30 octets, or six cycles.
    EXPECT_EQ(n, 30);
    EXPECT_TRUE(std::equal(out + 25, out + 30, kV42AdpMnp));
    int chunks = 1;
    while (!v42_adp_done(&p, 2400)) {
        // Requiring progress on each pass also keeps the loop from running forever if the chunk
        // function returns 0 before the ADP is done.
        ASSERT_GT(v42_adp_chunk(&p, 2400, true, out, sizeof out), 0);
        ++chunks;
    }
    // Two chunks give 60 octets, which is short of 80; the third brings the total to 90.
    EXPECT_EQ(chunks, 3); // at least 80 octets
}

// Gives one event per character, in order. The counts stay in d, so a sequence may be split over
// several calls, and several tests feed all but the deciding character here.
std::vector<V42DetectEvent> feed(V42DetectRx* d, bool originator, std::initializer_list<uint8_t> chars) {
    std::vector<V42DetectEvent> events;
    for (uint8_t c : chars) events.push_back(v42_detect_char(d, originator, c));
    return events;
}

TEST(V42DetectRx, FourAlternatingDc1OweTheAdp) {
    using E = V42DetectEvent;
    V42DetectRx d;
    v42_detect_reset(&d);
    EXPECT_EQ(feed(&d, false, {0x11, 0x91, 0x11}), (std::vector<E>{E::None, E::None, E::None}));
    EXPECT_EQ(v42_detect_char(&d, false, 0x91), E::OdpRecognised);
    // A break in the alternation starts the count again.
    EXPECT_EQ(feed(&d, false, {0x11, 0x91, 0x91, 0x11, 0x91}), (std::vector<E>(5, E::None)));
    // The repeated 0x91 counts as the first of a new run: 0x91, 0x11, 0x91 and this 0x11 make
    // four. The run before it started from zero because recognition had cleared the count.
    EXPECT_EQ(v42_detect_char(&d, false, 0x11), E::OdpRecognised);
    // ADP characters seen by the answerer clear its count.
    feed(&d, false, {0x11, 0x91, 0x11, 0x45});
    // Without the clearing by 0x45 this would be the fourth alternating character and would be
    // recognised.
    EXPECT_EQ(v42_detect_char(&d, false, 0x91), E::None);
}

TEST(V42DetectRx, OriginatorNeedsFourAdpCharacters) {
    using E = V42DetectEvent;
    V42DetectRx d;
    v42_detect_reset(&d);
    EXPECT_EQ(feed(&d, true, {0x45, 0x43, 0x45}), (std::vector<E>(3, E::None)));
    EXPECT_EQ(v42_detect_char(&d, true, 0x43), E::AdpRecognised);
    // The kind follows the character after E: 1 for C (0x43), 2 for M (0x4D).
    EXPECT_EQ(d.adp_kind, 1);
    feed(&d, true, {0x45, 0x4D, 0x45});
    EXPECT_EQ(v42_detect_char(&d, true, 0x4D), E::AdpRecognised);
    EXPECT_EQ(d.adp_kind, 2);
    // E E restarts the pair; DC1 clears the originator's count.
    feed(&d, true, {0x45, 0x45, 0x43, 0x11, 0x45, 0x43, 0x45});
    // After the 0x11 the count runs 0x45, 0x43, 0x45, 0x00. The fourth character completes the
    // pair whatever it is, but as neither C nor M it leaves the kind at 0.
    EXPECT_EQ(v42_detect_char(&d, true, 0x00), E::AdpRecognised);
    EXPECT_EQ(d.adp_kind, 0);
}

// The patterns as the peer's start-stop receiver finds them in the bits:
// ODP gives DC1 with even and odd parity, ADP E and C (or M); either is
// recognised within two cycles.
TEST(V42DetectRx, PatternsThroughAStartStopReceiver) {
    using E = V42DetectEvent;
    const std::vector<uint8_t> odp(kV42Odp, kV42Odp + 5), adpCycle(kV42AdpLapm, kV42AdpLapm + 5);
    const auto twice = [](const uint8_t* cycle) {
        std::vector<uint8_t> v(cycle, cycle + 5);
        v.insert(v.end(), cycle, cycle + 5);
        return v;
    };
    const std::vector<uint8_t> adp = twice(kV42AdpLapm), adpMnp = twice(kV42AdpMnp);
    // One cycle yields only two characters, and recognition takes four, hence the two cycles in
    // the cases below.
    EXPECT_EQ(softtest::dspStartStopReceive(odp), (std::vector<uint8_t>{0x11, 0x91}));
    EXPECT_EQ(softtest::dspStartStopReceive(adpCycle), (std::vector<uint8_t>{0x45, 0x43}));
    EXPECT_EQ(softtest::dspStartStopReceive(adp), (std::vector<uint8_t>{0x45, 0x43, 0x45, 0x43}));
    // Continuous marks contain no start bit, so the receiver delivers no characters.
    EXPECT_EQ(softtest::dspStartStopReceive(std::vector<uint8_t>(8, 0xFF)), std::vector<uint8_t>{});

    struct Case {
        const char* what;
        std::vector<uint8_t> octets;
        bool originator;
        E event;
        uint8_t kind;
    } cases[] = {
        {"two ODP cycles", {odp[0], odp[1], odp[2], odp[3], odp[4], odp[0], odp[1], odp[2], odp[3], odp[4]}, false,
         E::OdpRecognised, 0},
        {"one ODP cycle is not enough", odp, false, E::None, 0},
        {"LAPM ADP", adp, true, E::AdpRecognised, 1},
        {"MNP ADP", adpMnp, true, E::AdpRecognised, 2},
        {"the answerer ignores ADP", adp, false, E::None, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        V42DetectRx d;
        v42_detect_reset(&d);
        E got = E::None;
        // The first event is kept and feeding stops there, so later characters cannot alter
        // adp_kind before it is checked.
        for (uint8_t ch : softtest::dspStartStopReceive(c.octets))
            if (got == E::None) got = v42_detect_char(&d, c.originator, ch);
        EXPECT_EQ(got, c.event);
        // The kind is compared only after an ADP; the zeros in the other cases are not checked.
        if (got == E::AdpRecognised) {
            EXPECT_EQ(d.adp_kind, c.kind);
        }
    }
    // Idle HDLC flags reach a start-stop receiver as 0x7E and 0x3F in turn.
    V42DetectRx d;
    v42_detect_reset(&d);
    E got = E::None;
    for (uint8_t ch : softtest::dspStartStopOfHdlc({0x03, 0xAF}))
        if (got == E::None) got = v42_detect_char(&d, false, ch);
    EXPECT_EQ(got, E::Flags);
}

TEST(V42DetectRx, TenFlagsAndStrayCharacters) {
    using E = V42DetectEvent;
    V42DetectRx d;
    v42_detect_reset(&d);
    // Nine alternating flag characters, ending with 0x7E at i = 8, are not enough; the 0x3F that
    // follows is the tenth.
    for (int i = 0; i < 9; ++i) ASSERT_EQ(v42_detect_char(&d, true, i % 2 ? 0x3F : 0x7E), E::None);
    EXPECT_EQ(v42_detect_char(&d, true, 0x3F), E::Flags);
    feed(&d, false, {0x7E, 0x3F, 0x7E, 0x7E});
    // The second 0x7E in a row breaks the alternation and itself counts as the first of a new run.
    EXPECT_EQ(d.flag_count, 1);
    feed(&d, false, {'a', 'T', 0x0D});
    EXPECT_EQ(d.flag_count, 0);
    // The three checks after this one each change a single argument of this accepted call, and
    // each change alone turns the answer to false.
    EXPECT_TRUE(v42_detect_no_protocol(d, false, false, V42_MOD_V22));
    EXPECT_FALSE(v42_detect_no_protocol(d, false, true, V42_MOD_V22));
    EXPECT_FALSE(v42_detect_no_protocol(d, true, false, V42_MOD_V22));
    EXPECT_FALSE(v42_detect_no_protocol(d, false, false, V42_MOD_V32BIS));
}

} // namespace
