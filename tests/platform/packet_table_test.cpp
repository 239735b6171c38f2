// The TAPI-proxy stand-in's tables of packets by address: whatever order
// packets go in and come out (sends completed out of order, indications
// returned late), every packet still in finds its own value and a packet
// taken out is gone, also after the table grew and after entries that
// probed past a hole were shifted back into it.
#include "platform/tapi_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

TEST(PacketTable, AgreesWithAMapUnderAnyOrderOfPutsAndTakes) {
    std::vector<NDIS_PACKET> packets(600);
    platform::PacketTable<uint64_t> table;
    std::map<const NDIS_PACKET*, uint64_t> want;
    uint32_t seed = 12345;
    auto random = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (uint64_t op = 0; op < 40000; ++op) {
        // Few packets at first (the table small and crowded), all of them later.
        const NDIS_PACKET* p = &packets[random(op < 5000 ? 40 : uint32_t(packets.size()))];
        switch (random(3)) {
        case 0:
            EXPECT_EQ(table.put(p, op), !want.count(p));
            want[p] = op;
            break;
        case 1: {
            uint64_t v = UINT64_MAX;
            const bool was = want.count(p) != 0;
            ASSERT_EQ(table.take(p, &v), was) << op;
            if (was) {
                EXPECT_EQ(v, want[p]);
            }
            want.erase(p);
            break;
        }
        default: {
            const uint64_t* v = table.find(p);
            ASSERT_EQ(v != nullptr, want.count(p) != 0) << op;
            if (v) {
                EXPECT_EQ(*v, want[p]);
            }
        }
        }
        ASSERT_EQ(table.size(), want.size());
    }
    for (auto& [p, v] : want) {
        const uint64_t* got = table.find(p);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(*got, v);
    }
}

// Values that own what they hold move in and out whole.
TEST(PacketTable, OwningValuesMoveInAndOut) {
    std::vector<NDIS_PACKET> packets(200);
    platform::PacketTable<std::unique_ptr<int>> table;
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(table.put(&packets[i], std::make_unique<int>(i)));
    for (int i = 0; i < 200; i += 2) {
        std::unique_ptr<int> v;
        ASSERT_TRUE(table.take(&packets[i], &v));
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, i);
    }
    EXPECT_FALSE(table.take(&packets[0]));
    EXPECT_EQ(table.size(), 100u);
    for (int i = 1; i < 200; i += 2) {
        auto* v = table.find(&packets[i]);
        ASSERT_TRUE(v && *v);
        EXPECT_EQ(**v, i);
    }
}

} // namespace
