// MNP class 5: the codes on the wire for runs, rank 255 and the flush, and
// round trips over skewed text cut at random points.
#include "l2/mnp5.h"
#include "tests/l2/mnp/mnp_support.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

using namespace mnptest;

namespace {

std::string bitsOf(const uint8_t* p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        for (int b = 7; b >= 0; --b) s += char('0' + ((p[i] >> b) & 1));
    return s;
}

// Encodes everything and flushes; the bits on the wire.
std::string encodeBits(const Bytes& in) {
    Mnp5Coder c;
    mnp5_init(&c);
    Bytes out(in.size() * 3 + 16);
    size_t written = 0;
    EXPECT_EQ(mnp5_encode(&c, in.data(), in.size(), out.data(), out.size() - kMnp5Overshoot, &written), in.size());
    written += mnp5_flush(&c, out.data() + written);
    return bitsOf(out.data(), written);
}

Bytes decodeAll(const Bytes& coded) {
    Mnp5Coder c;
    mnp5_init(&c);
    Bytes out(coded.size() * 300 + 16);
    size_t consumed = 0;
    out.resize(mnp5_decode(&c, coded.data(), coded.size(), &consumed, out.data(), out.size()));
    EXPECT_EQ(consumed, coded.size());
    return out;
}

const std::string kA = "110" "100001"; // 'a' (rank 97 at start: group 6, body 33)
const std::string kRank0 = "000" "0";
const std::string kFlush = "111" "11111111";

TEST(Mnp5, ThreeEqualCharactersAndAnotherGiveRepeatZero) {
    const std::string b = "110" "100010"; // 'b' keeps rank 98 after 'a' moved to rank 0
    const std::string expected = kA + kRank0 + kRank0 + kRank0 + b + kFlush;
    std::string bits = encodeBits({'a', 'a', 'a', 'b'});
    ASSERT_EQ(bits.size() % 8, 0u);
    EXPECT_EQ(bits.substr(0, expected.size()), expected);
    EXPECT_EQ(bits.substr(expected.size()), std::string(bits.size() - expected.size(), '1'));
}

TEST(Mnp5, RunOf254GivesThreeCodesRepeat250AndAFreshCode) {
    Bytes run(254, 'a');
    const std::string rank250 = "111" "1111010";
    const std::string expected = kA + kRank0 + kRank0 + rank250 + kRank0;
    std::string bits = encodeBits(run);
    EXPECT_EQ(bits.substr(0, expected.size()), expected);
    EXPECT_EQ(bits.substr(expected.size(), kFlush.size()), kFlush);
    Bytes coded;
    for (size_t i = 0; i < bits.size(); i += 8) coded.push_back(uint8_t(std::stoi(bits.substr(i, 8), nullptr, 2)));
    EXPECT_EQ(decodeAll(coded), run);
}

TEST(Mnp5, Rank255IsTheOnlyElevenBitCode) {
    // 0xFF has rank 255 at the start.
    EXPECT_EQ(encodeBits({0xFF}).substr(0, 11), "111" "11111110");
    // Every other character's code at the start (its rank is the character) is at most 10 bits.
    for (unsigned ch = 0; ch < 256; ++ch) {
        Mnp5Coder c;
        mnp5_init(&c);
        uint8_t out[8];
        size_t written = 0;
        const uint8_t one = uint8_t(ch);
        mnp5_encode(&c, &one, 1, out, 4, &written);
        const size_t bits = written * 8 + c.nbits;
        EXPECT_EQ(bits, ch == 255 ? 11u : ch < 2 ? 4u : 3u + std::bit_width(ch) - 1) << ch;
    }
    // 111 11111111 decodes to nothing: it is the flush.
    const Bytes flushOnly = {0xFF, 0xFF};
    EXPECT_TRUE(decodeAll(flushOnly).empty());
}

TEST(Mnp5, FlushSendsNothingWithoutPendingBits) {
    Mnp5Coder c;
    mnp5_init(&c);
    uint8_t out[16];
    EXPECT_EQ(mnp5_flush(&c, out), 0u);
    // Two 'a' (9 + 4 bits) leave 5 bits pending; the flush ends the octet with ones.
    size_t written = 0;
    const uint8_t aa[] = {'a', 'a'};
    mnp5_encode(&c, aa, 2, out, 8, &written);
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(mnp5_bits_pending(&c));
    size_t n = mnp5_flush(&c, out + written);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(out[2] & 1, 1);
    EXPECT_FALSE(mnp5_bits_pending(&c));
    EXPECT_EQ(mnp5_flush(&c, out), 0u);
}

Bytes skewedText(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    static const char* words[] = {"the ", "modem ", "error ", "correction ", "MNP ", "class ", "five ", "\r\n",
                                  "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", "    ", "link "};
    Bytes out;
    while (out.size() < n) {
        if (rng() % 50 == 0) {
            out.insert(out.end(), 1 + rng() % 600, uint8_t(rng()));
            continue;
        }
        if (rng() % 20 == 0) {
            out.push_back(uint8_t(rng()));
            continue;
        }
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        while (*w) out.push_back(uint8_t(*w++));
    }
    out.resize(n);
    return out;
}

TEST(Mnp5, RoundTripSplitAtRandomPoints) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed * 77);
        const Bytes text = skewedText(200000, seed);
        Mnp5Coder enc, dec;
        mnp5_init(&enc);
        mnp5_init(&dec);
        Bytes coded;
        size_t at = 0;
        while (at < text.size()) {
            // Messages of up to 1024 characters into budgets like an LT's, a flush now and then.
            const size_t chunk = std::min<size_t>(1 + rng() % 1024, text.size() - at);
            const size_t budget = 1 + rng() % 260;
            uint8_t out[260 + kMnp5Overshoot];
            size_t written = 0;
            at += mnp5_encode(&enc, text.data() + at, chunk, out, budget, &written);
            ASSERT_LE(written, budget + kMnp5Overshoot);
            coded.insert(coded.end(), out, out + written);
            if (rng() % 8 == 0) {
                written = mnp5_flush(&enc, out);
                coded.insert(coded.end(), out, out + written);
            }
        }
        uint8_t tail[kMnp5Overshoot];
        size_t n = mnp5_flush(&enc, tail);
        coded.insert(coded.end(), tail, tail + n);
        EXPECT_LT(coded.size(), text.size() / 2);

        Bytes decoded;
        size_t pos = 0;
        while (pos < coded.size() || decoded.size() < text.size()) {
            const size_t give = std::min<size_t>(1 + rng() % 300, coded.size() - pos);
            uint8_t out[2048];
            size_t consumed = 0;
            const size_t cap = 1 + rng() % sizeof out;
            size_t got = mnp5_decode(&dec, coded.data() + pos, give, &consumed, out, cap);
            ASSERT_LE(got, cap);
            pos += consumed;
            decoded.insert(decoded.end(), out, out + got);
            if (give == 0 && got == 0) break;
        }
        EXPECT_EQ(pos, coded.size());
        ASSERT_EQ(decoded.size(), text.size());
        EXPECT_TRUE(decoded == text);
    }
}

} // namespace
