// MNP helpers: the frame check against its catalogue values, start-stop
// framing and the deframer, the LR negotiation, the fields of received
// frames (short frames refused) and the data-phase T401.
#include "l2/mnp.h"
#include "sys/base/crc16.h"
#include "tests/l2/mnp/mnp_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace mnptest;

namespace {

// Runs the check over the characters of a C string without its closing NUL, from a start value of
// 0, so the results compare directly with published check values.
uint16_t crcOf(const char* s) {
    return mnp_crc(reinterpret_cast<const uint8_t*>(s), std::strlen(s), 0);
}

TEST(MnpCrc, CatalogueValues) {
    EXPECT_EQ(crcOf("123456789"), 0xBB3D);
    EXPECT_EQ(crcOf("abc"), 0x9738);
    EXPECT_EQ(Crc16Arc::kTable.t[1], 0xC0C1);
    // The stuffed variant skips each DLE and takes the octet after it.
    const uint8_t plain[] = {0x10, 0x41, 0x03};
    // Read as DLE pairs this is 10, 41, 03, the same octets as plain. The last pair matters: a DLE
    // before 03 drops out just as one before 10 does, so a closing DLE ETX adds only the ETX to
    // the check.
    const uint8_t stuffed[] = {0x10, 0x10, 0x41, 0x10, 0x03};
    EXPECT_EQ(mnp_crc_unstuffed(stuffed, sizeof stuffed, 0), mnp_crc(plain, sizeof plain, 0));
}

// Sizes the buffer with mnp_async_size, then cuts it to the length the builder reports. A refused
// frame, reported as 0, would come back empty.
Bytes frameOf(const Bytes& f) {
    Bytes out(mnp_async_size(f.size()));
    out.resize(mnp_async_frame(f.data(), f.size(), out.data(), out.size()));
    return out;
}

// Feeds octets to the deframer; the frames it returns.
std::vector<Bytes> deframe(MnpDeframer* d, const Bytes& in) {
    std::vector<Bytes> frames;
    for (uint8_t b : in) {
        // The length is nonzero only on the octet that completes a good frame. The frame is copied
        // out at once because the deframer has one buffer for whatever follows.
        uint16_t n = mnp_deframe(d, b);
        if (n) frames.emplace_back(d->frame, d->frame + n);
    }
    return frames;
}

TEST(MnpAsync, FrameOnTheWireDoublesDleAndChecksUnstuffed) {
    const Bytes f = {2, MNP_LT, 0x10, 'a', 0x10, 0x03};
    const Bytes wire = frameOf(f);
    // Both 0x10 octets of the data are doubled, but the 0x03 goes out once although it equals ETX:
    // only DLE followed by ETX ends a frame.
    const Bytes head = {MNP_SYN, MNP_DLE, MNP_STX, 2, MNP_LT, 0x10, 0x10, 'a', 0x10, 0x10, 0x03, MNP_DLE, MNP_ETX};
    ASSERT_EQ(wire.size(), head.size() + 2);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), wire.begin()));
    // The check covers the undoubled frame and the ETX, but not the opening SYN DLE STX. It
    // follows the ETX with the low octet first.
    Bytes checked = f;
    checked.push_back(MNP_ETX);
    const uint16_t crc = mnp_crc(checked.data(), checked.size(), 0);
    EXPECT_EQ(wire[wire.size() - 2], uint8_t(crc));
    EXPECT_EQ(wire[wire.size() - 1], uint8_t(crc >> 8));
    // The frame needs 13 + 2 = 15 octets on the wire, so a buffer of 8 is refused with 0 rather
    // than filled in part.
    uint8_t small[8];
    EXPECT_EQ(mnp_async_frame(f.data(), f.size(), small, sizeof small), 0u);

    MnpDeframer d{};
    mnp_deframer_reset(&d);
    // Noise, a repeated SYN and a second frame right after the first.
    Bytes in = {0x55, MNP_SYN, MNP_SYN};
    // Copying from the second octet on leaves out the frame's own SYN; the second SYN already in
    // the buffer stands in for it.
    in.insert(in.end(), wire.begin() + 1, wire.end());
    const Bytes second = frameOf({4, MNP_LNA, 1, 1, 3});
    in.insert(in.end(), second.begin(), second.end());
    auto frames = deframe(&d, in);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], f);
    EXPECT_EQ(frames[1], (Bytes{4, MNP_LNA, 1, 1, 3}));
}

TEST(MnpAsync, DeframerDropsBadCheckOverflowAndEmptyFrames) {
    MnpDeframer d{};
    mnp_deframer_reset(&d);
    Bytes bad = frameOf({2, MNP_LT, 1, 'x'});
    // Octets 0 to 4 are SYN, DLE, STX, the LI and the type, so octet 5 is the sequence number 1,
    // which becomes 0x21. That is no DLE, so the framing stays intact and only the check fails.
    bad[5] ^= 0x20; // a data octet hit on the line
    EXPECT_TRUE(deframe(&d, bad).empty());
    EXPECT_EQ(d.bad_crc, 1u);

    // 299 octets and the ETX fit; one more does not.
    Bytes fits(299, 'z');
    // The same deframer goes on after the dropped frame, so this also shows that a bad check
    // leaves nothing behind that spoils the next frame.
    auto frames = deframe(&d, frameOf(fits));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], fits);
    Bytes longer(300, 'z');
    EXPECT_TRUE(deframe(&d, frameOf(longer)).empty());
    EXPECT_EQ(d.overflows, 1u);

    // An empty frame gives nothing; a DLE before another octet keeps that octet.
    EXPECT_TRUE(deframe(&d, frameOf({})).empty());
    // Built by hand, since mnp_async_frame puts a DLE only before another DLE or its own framing
    // octets. The check below is taken over a, b and ETX, without the DLE before b.
    Bytes odd = {MNP_SYN, MNP_DLE, MNP_STX, 'a', MNP_DLE, 'b', MNP_DLE, MNP_ETX};
    const uint8_t sum[] = {'a', 'b', MNP_ETX};
    const uint16_t crc = mnp_crc(sum, 3, 0);
    odd.push_back(uint8_t(crc));
    odd.push_back(uint8_t(crc >> 8));
    frames = deframe(&d, odd);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Bytes{'a', 'b'}));
    EXPECT_FALSE(mnp_deframer_busy(&d));
}

// ---- LR ----------------------------------------------------------------------------------------

MnpOffers offers() {
    // Our side of the negotiation: framing mode 3, window 15, N401 256, optimisation 3,
    // compression 1 and compression allowed. Tests take a fresh copy because mnp_lr_parse can
    // write to it.
    return MnpOffers{3, 15, 256, 3, 1, true};
}

// Puts the 11 octets that open an LR here ahead of the given parameters and sets the LI, which
// counts all octets but itself. With mode, k and N401 the frame has 11 + 3 + 3 + 4 = 21 octets and
// an LI of 20.
Bytes lr(const Bytes& params) {
    Bytes f = {0, MNP_LR, 2, 1, 6, 1, 0, 0, 0, 0, 255};
    f.insert(f.end(), params.begin(), params.end());
    f[0] = uint8_t(f.size() - 1);
    return f;
}

// Each parameter is type, length, value. N401 has its low octet first, so 0x00 0x01 is 256.
const Bytes kMode = {2, 1, 3}, kK = {3, 1, 8}, kN401 = {4, 2, 0x00, 0x01};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(MnpLr, BuildAndParseRoundTrip) {
    uint8_t f[kMnpLrMax];
    uint16_t n = mnp_lr_build(f, 3, 15, 256, 3, true, 1);
    EXPECT_EQ(n, kMnpLrMax);
    EXPECT_EQ(f[0], n - 1);
    MnpOffers local = offers();
    // With no compression of our own but compression still allowed, the parser takes over what the
    // other side offers.
    local.compression = 0;
    MnpNegotiated neg{};
    ASSERT_TRUE(mnp_lr_parse(f, n, &local, &neg));
    EXPECT_EQ(neg.mode, 3);
    EXPECT_TRUE(neg.octet_framing);
    EXPECT_EQ(neg.k, 15);
    EXPECT_EQ(neg.n401, 256);
    EXPECT_EQ(neg.optimisation, 3);
    EXPECT_EQ(neg.compression, 1);
    EXPECT_EQ(local.compression, 1); // the accepted compression becomes our offer
    // Without optimisation and compression the LR ends after N401.
    EXPECT_EQ(mnp_lr_build(f, 2, 1, 64, 0, false, 0), 21);
}

TEST(MnpLr, ParameterTable) {
    // The negotiated values count only when ok is true. The line is a piece of log text that must
    // appear exactly once; nullptr leaves the log unchecked.
    struct Case {
        const char* what;
        Bytes frame;
        bool ok;
        uint8_t mode, k;
        uint16_t n401;
        uint8_t optimisation;
        const char* line;
    };
    // Accepted values are the lower of both sides: k 32 against 15 gives 15, N401 64 against 256
    // gives 64, mode 2 against 3 gives 2. A wrong length refuses the LR for N401, but for
    // optimisation it only drops that parameter. The log texts must match the parser's letter for
    // letter.
    const Case cases[] = {
        {"N401 0x40 0x00", lr(cat({kMode, kK, {4, 2, 0x40, 0x00}})), true, 3, 8, 64, 0,
         "optimization parameter not avaialable"},
        {"N401 0x00 0x01", lr(cat({kMode, kK, kN401})), true, 3, 8, 256, 0, "negotitated parameters"},
        {"N401 63", lr(cat({kMode, kK, {4, 2, 63, 0}})), false, 0, 0, 0, 0, "N401 value invalid (63)"},
        {"N401 length 1", lr(cat({kMode, kK, {4, 1, 0x40}})), false, 0, 0, 0, 0, "N401 length invalid (2!=1)"},
        {"k 0", lr(cat({kMode, {3, 1, 0}, kN401})), false, 0, 0, 0, 0, "K value invalid (0)"},
        {"k 32 against our 15", lr(cat({kMode, {3, 1, 32}, kN401})), true, 3, 15, 256, 0, nullptr},
        {"framing mode 2", lr(cat({{2, 1, 2}, kK, kN401})), true, 2, 8, 256, 0, nullptr},
        {"mode missing", lr(cat({kK, kN401})), false, 0, 0, 0, 0, "mandatory parameter missing"},
        {"optimisation of length 2", lr(cat({kMode, kK, kN401, {8, 2, 3, 3}})), true, 3, 8, 256, 0,
         "optimization length invalid (1!=2)"},
        {"optimisation 1", lr(cat({kMode, kK, kN401, {8, 1, 1}})), true, 3, 8, 256, 1, "parameter:0x01"},
        {"unknown and V.42bis skipped", lr(cat({{0x22, 2, 9, 9}, {14, 4, 1, 2, 3, 4}, kMode, kK, kN401})), true, 3,
         8, 256, 0, "V42.bis compression - ignored"},
        {"octet 2 not 2", [] { Bytes f = lr(cat({kMode, kK, kN401})); f[2] = 3; return f; }(), false, 0, 0, 0, 0,
         nullptr},
        {"parameter beyond the LI", [] { Bytes f = lr(cat({kMode, kK, kN401, {9, 1}})); f[0] = uint8_t(f.size() - 1);
             // The LI is true to the frame here, but parameter 9 announces one value octet and the
             // frame ends before it.
             return f; }(), false, 0, 0, 0, 0, "beyond LI"},
        {"LI beyond the frame", [] { Bytes f = lr(cat({kMode, kK, kN401})); f[0] = uint8_t(f.size()); return f; }(),
         false, 0, 0, 0, 0, "LR refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        captureLog();
        MnpOffers local = offers();
        MnpNegotiated neg{};
        EXPECT_EQ(mnp_lr_parse(c.frame.data(), uint16_t(c.frame.size()), &local, &neg), c.ok);
        if (c.ok) {
            EXPECT_EQ(neg.mode, c.mode);
            EXPECT_EQ(neg.k, c.k);
            EXPECT_EQ(neg.n401, c.n401);
            EXPECT_EQ(neg.optimisation, c.optimisation);
        }
        if (c.line) {
            EXPECT_EQ(countLines(c.line), 1) << c.line;
        }
    }
}

TEST(MnpLr, CompressionOffer) {
    captureLog();
    const Bytes base = cat({kMode, kK, kN401});
    MnpOffers local = offers();
    local.compression_allowed = false;
    MnpNegotiated neg{};
    // The length is 11 opening octets, 10 in base and 3 for the compression parameter, hence
    // base.size() + 14.
    ASSERT_TRUE(mnp_lr_parse(lr(cat({base, {9, 1, 1}})).data(), uint16_t(base.size() + 14), &local, &neg));
    EXPECT_EQ(neg.compression, 0);
    EXPECT_EQ(countLines("MNP - Compression locally not supported"), 1);
    local = offers();
    // Offers 0x01 and 0x02 have nothing in common: the LR is still accepted, only without
    // compression.
    Bytes f = lr(cat({base, {9, 1, 0x02}}));
    ASSERT_TRUE(mnp_lr_parse(f.data(), uint16_t(f.size()), &local, &neg));
    EXPECT_EQ(neg.compression, 0);
    EXPECT_EQ(countLines("not compliant, local:0x01, remote:0x02"), 1);
    // Unlike an optimisation parameter of wrong length, a compression parameter of length 2
    // refuses the whole LR.
    f = lr(cat({base, {9, 2, 1, 1}}));
    EXPECT_FALSE(mnp_lr_parse(f.data(), uint16_t(f.size()), &local, &neg));
}

// ---- frames ------------------------------------------------------------------------------------

TEST(MnpFrames, BuiltFramesParseBack) {
    uint8_t b[kMnpHeaderMax + 4];
    MnpFrame f{};
    // Covers both header forms. An LT is {2, type, number} with fixed fields and {4, type, 1, 1,
    // number} without, so builder and parser must be given the same flag.
    for (bool fixed : {true, false}) {
        uint16_t n = mnp_build_lt(b, fixed, 9);
        b[n] = 'x';
        b[n + 1] = 'y';
        ASSERT_TRUE(mnp_frame_fields(b, uint16_t(n + 2), fixed, &f));
        EXPECT_EQ(f.type, MNP_LT);
        EXPECT_EQ(f.ns, 9);
        ASSERT_EQ(f.data_length, 2);
        EXPECT_EQ(f.data[0], 'x');
        n = mnp_build_la(b, fixed, 7, 3);
        ASSERT_TRUE(mnp_frame_fields(b, n, fixed, &f));
        EXPECT_EQ(f.nr, 7);
        EXPECT_EQ(f.credit, 3);
    }
    // The builder runs as an argument, so b is filled before the parser reads it. LN, LNA and LD
    // are built in one form only, without a fixed flag.
    ASSERT_TRUE(mnp_frame_fields(b, mnp_build_ln(b, 4, 1), false, &f));
    EXPECT_EQ(f.seq, 4);
    EXPECT_EQ(f.attention, 1);
    ASSERT_TRUE(mnp_frame_fields(b, mnp_build_lna(b, 5), false, &f));
    EXPECT_EQ(f.seq, 5);
    ASSERT_TRUE(mnp_frame_fields(b, mnp_build_ld(b, 0x0A, 0x22), false, &f));
    EXPECT_EQ(f.reason, 0x0A);
    EXPECT_EQ(f.user_reason, 0x22);
}

TEST(MnpFrames, ShortFramesAreDropped) {
    // The LI values fall short of what each type needs: an LT needs 4 without fixed fields and 2
    // with them. In the second case an LI of 4 calls for 5 octets, but only 4 are there.
    const struct {
        const char* what;
        Bytes frame;
        bool fixed;
    } cases[] = {
        {"one octet", {2}, false},
        {"LI beyond the frame", {4, MNP_LT, 1, 1}, false},
        {"LT with LI 3 unoptimised", {3, MNP_LT, 1, 1, 'a'}, false},
        {"LT with LI 1", {1, MNP_LT}, true},
        {"LA with LI 2", {2, MNP_LA, 1}, true},
        {"LN with LI 4", {4, MNP_LN, 1, 1, 1}, false},
        {"LNA with LI 3", {3, MNP_LNA, 1, 1}, false},
        {"LD with LI 3", {3, MNP_LD, 1, 1}, false},
        {"LR with LI 3", {3, MNP_LR, 2, 1}, false},
    };
    for (const auto& c : cases) {
        MnpFrame f{};
        EXPECT_FALSE(mnp_frame_fields(c.frame.data(), uint16_t(c.frame.size()), c.fixed, &f)) << c.what;
    }
    // An LT whose header fills the frame carries no data (never a negative length).
    const Bytes bare = {4, MNP_LT, 1, 1, 6};
    MnpFrame f{};
    ASSERT_TRUE(mnp_frame_fields(bare.data(), uint16_t(bare.size()), false, &f));
    // 5 octets less the LI octet and the 4 it counts leave 0.
    EXPECT_EQ(f.data_length, 0);
}

TEST(MnpTimers, HostT401) {
    // The code is the rate in hundreds of bits per second, rounded down: 29333 gives 293. The
    // rates 7200 and 0 both give 12 instead.
    EXPECT_EQ(mnp_speed_code(28800), 288);
    EXPECT_EQ(mnp_speed_code(29333), 293);
    EXPECT_EQ(mnp_speed_code(2400), 24);
    EXPECT_EQ(mnp_speed_code(7200), 12);
    EXPECT_EQ(mnp_speed_code(0), 12);
    MnpNegotiated octet{3, true, 8, 128, 256, MNP_OPT_GROWTH | MNP_OPT_FIXED_FIELD, 0};
    // ((256 + 0 + 7) * 8 + 0 + 16) * 8 / 288 + 10
    EXPECT_EQ(mnp_host_t401(octet, 28800, 10), (263 * 8 + 16) * 8 / 288 + 10);
    MnpNegotiated async{2, false, 1, 64, 64, 0, 0};
    // ((64 + 3 + 9) * 1 + 8 + 22) * 10 / 24
    EXPECT_EQ(mnp_host_t401(async, 2400, 0), (76 + 8 + 22) * 10 / 24);
}

} // namespace
