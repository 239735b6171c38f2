// The data checksum the lab and the TAPI-proxy stand-in compare: the same
// value however the bytes are cut into pieces (a sender hands one buffer, a
// receiver may see several), the Fletcher sums over little-endian words that
// it is defined as, and a changed, lost or added byte shows.
#include "platform/data_checksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// The definition, a word at a time; a last partial word counts as one more.
uint64_t byDefinition(const std::vector<uint8_t>& d) {
    uint64_t a = 0, b = 0;
    for (size_t i = 0; i < d.size(); i += 8) {
        uint64_t w = 0;
        for (size_t k = 0; k < 8 && i + k < d.size(); ++k) w |= uint64_t(d[i + k]) << (8 * k);
        a += w;
        b += a;
    }
    return (b * 0x9E3779B97F4A7C15ull) ^ a ^ (uint64_t(d.size()) << 1);
}

std::vector<uint8_t> bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    for (auto& x : d) {
        seed = seed * 1103515245u + 12345u;
        x = uint8_t(seed >> 16);
    }
    return d;
}

TEST(DataChecksum, AnyPiecesGiveTheDefinedSum) {
    for (size_t n : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 64u, 100u, 127u, 128u, 255u, 256u, 257u, 383u, 1500u, 4099u}) {
        const auto d = bytes(n, uint32_t(n) + 1);
        const uint64_t want = byDefinition(d);
        EXPECT_EQ(platform::dataChecksum(d.data(), d.size()), want) << n << " bytes in one piece";
        for (size_t cut : {1u, 3u, 8u, 13u, 32u, 40u}) {
            platform::DataChecksum c;
            for (size_t at = 0; at < n; at += cut) c.add(d.data() + at, std::min(cut, n - at));
            EXPECT_EQ(c.value(), want) << n << " bytes in pieces of " << cut;
        }
    }
}

// Sums that wrap: all bytes set, long enough for every lane's sums to pass
// 2^64, taken whole and after a start that leaves the blocks unaligned.
TEST(DataChecksum, SumsThatWrapGiveTheDefinedSum) {
    for (size_t n : {size_t(256), size_t(4096), size_t(65536 + 77)}) {
        const std::vector<uint8_t> d(n, 0xFF);
        EXPECT_EQ(platform::dataChecksum(d.data(), d.size()), byDefinition(d)) << n << " bytes";
        platform::DataChecksum c;
        c.add(d.data(), 3);
        c.add(d.data() + 3, n - 3);
        EXPECT_EQ(c.value(), byDefinition(d)) << n << " bytes after 3";
    }
}

TEST(DataChecksum, AChangedLostOrAddedByteShows) {
    const auto d = bytes(1500, 7);
    const uint64_t sum = platform::dataChecksum(d.data(), d.size());
    for (size_t at : {0u, 5u, 31u, 32u, 777u, 1499u}) {
        auto changed = d;
        changed[at] ^= 0x01;
        EXPECT_NE(platform::dataChecksum(changed.data(), changed.size()), sum) << "byte " << at;
    }
    EXPECT_NE(platform::dataChecksum(d.data(), d.size() - 1), sum);
    auto longer = d;
    longer.push_back(0);
    EXPECT_NE(platform::dataChecksum(longer.data(), longer.size()), sum);
}

// A changed byte summed in place gives what summing the changed bytes gives,
// in a whole word, in the held last part, at a word's ends, up and down.
TEST(DataChecksum, AByteChangedInPlaceGivesTheSumOfTheChangedBytes) {
    for (size_t n : {1u, 8u, 13u, 1500u, 1503u}) {
        const auto d = bytes(n, uint32_t(n) * 3 + 1);
        platform::DataChecksum c;
        c.add(d.data(), d.size());
        for (size_t at : {size_t(0), size_t(4), size_t(7), n / 2, n - 1}) {
            if (at >= n) continue;
            for (uint8_t now : {uint8_t(0), uint8_t(d[at] + 1), uint8_t(d[at] - 1), uint8_t(0xFF)}) {
                auto changed = d;
                changed[at] = now;
                EXPECT_EQ(c.withByte(at, d[at], now).value(), byDefinition(changed))
                    << n << " bytes, byte " << at << " to " << unsigned(now);
            }
        }
    }
}

} // namespace
