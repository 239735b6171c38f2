// The address-keyed table the models look their entities up in, bare and
// with the values found last remembered in front of it: whatever order
// entries come and go in (runs of neighbours, erasures in the middle of a
// probe run, growth), each finds exactly what an ordered map finds.
#include "platform/address_table.h"
#include "records/idi.h"
#include "sim/found_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace {

struct Step {
    const char* name;
    size_t objects;  // entities the steps pick from
    size_t rounds;
    uint32_t seed;
    int eraseEvery;  // every n-th step erases (the others set)
};

class PtrTableTest : public ::testing::TestWithParam<Step> {};

template <class Table> void findsWhatAnOrderedMapFinds(const Step& s) {
    std::vector<ENTITY> objects(s.objects);
    Table table;
    std::map<const ENTITY*, int> expected;
    uint32_t x = s.seed;
    auto next = [&x] {
        x = x * 1664525u + 1013904223u;
        return x >> 8;
    };
    for (size_t i = 0; i < s.rounds; ++i) {
        ENTITY* e = &objects[next() % objects.size()];
        if (next() % uint32_t(s.eraseEvery) == 0) {
            EXPECT_EQ(table.erase(e), expected.erase(e) == 1);
        } else {
            const int v = int(i);
            table[e] = v;
            expected[e] = v;
        }
        ASSERT_EQ(table.size(), expected.size());
        // The object just changed, found at once and again.
        for (int k = 0; k < 2; ++k) {
            const int* got = table.find(e);
            ASSERT_EQ(got != nullptr, expected.count(e) == 1);
            if (got) {
                ASSERT_EQ(*got, expected.at(e));
            }
        }
        // Every object, present or not, answers as the map does.
        if (i % 7 == 0 || i + 1 == s.rounds) {
            for (const ENTITY& o : objects) {
                const int* got = table.find(&o);
                auto it = expected.find(&o);
                ASSERT_EQ(got != nullptr, it != expected.end()) << "object " << (&o - objects.data());
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
        }
    }
    size_t seen = 0;
    table.forEach([&](ENTITY* e, int v) {
        ++seen;
        EXPECT_EQ(expected.at(e), v);
    });
    EXPECT_EQ(seen, expected.size());
    table.clear();
    EXPECT_TRUE(table.empty());
    for (const ENTITY& o : objects) EXPECT_FALSE(table.contains(&o));
}

TEST_P(PtrTableTest, FindsWhatAnOrderedMapFinds) {
    findsWhatAnOrderedMapFinds<platform::AddressTable<ENTITY, int>>(GetParam());
    findsWhatAnOrderedMapFinds<sim::FoundTable<ENTITY, int>>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tables, PtrTableTest,
                         ::testing::Values(Step{"few", 3, 200, 1, 2}, Step{"growing", 300, 3000, 7, 5},
                                           Step{"churn", 70, 5000, 42, 2}, Step{"full_then_empty", 40, 4000, 9, 3},
                                           Step{"many", 1000, 8000, 1234, 4}),
                         [](const ::testing::TestParamInfo<Step>& i) { return std::string(i.param.name); });

TEST(PtrTable, ValuesOfAMissingKeyAreMadeAndAnErasedKeyIsGone) {
    std::vector<ENTITY> objects(3);
    platform::AddressTable<ENTITY, std::vector<int>> table;
    table[&objects[1]].push_back(5);
    table[&objects[1]].push_back(6);
    EXPECT_EQ(table.find(&objects[1])->size(), 2u);
    EXPECT_EQ(table.find(&objects[0]), nullptr);
    EXPECT_FALSE(table.erase(&objects[0]));
    EXPECT_TRUE(table.erase(&objects[1]));
    EXPECT_FALSE(table.contains(&objects[1]));
    EXPECT_TRUE(table[&objects[1]].empty()); // made afresh, not the old value
}

} // namespace
