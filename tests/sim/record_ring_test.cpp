// The controller model's log of request records: read as it is read (by
// index, oldest first, from the front and the back, by absolute number,
// iterated both ways), it holds what the platform's bounded log holds after
// the same records, clears and changes of capacity; and a record stays where
// it is while newer ones come, until it is the oldest of a full log.
#include "platform/bounded_log.h"
#include "sim/record_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    size_t capacity;
    int records;
    int clearAt;    // before this record (-1: never)
    int resizeAt;   // before this record the capacity becomes `resizeTo` (-1: never)
    size_t resizeTo;
};

class RecordRingTest : public ::testing::TestWithParam<Case> {};

void expectSame(const platform::BoundedLog<std::vector<int>>& want, const sim::RecordRing<std::vector<int>>& got) {
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(got.empty(), want.empty());
    ASSERT_EQ(got.total(), want.total());
    ASSERT_EQ(got.firstKept(), want.firstKept());
    ASSERT_EQ(got.capacity(), want.capacity());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(got[i], want[i]) << i;
    if (!want.empty()) {
        EXPECT_EQ(got.front(), want.front());
        EXPECT_EQ(got.back(), want.back());
    }
    for (uint64_t n = 0; n < want.total() + 2; ++n) {
        const std::vector<int>* w = want.find(n);
        const std::vector<int>* g = got.find(n);
        ASSERT_EQ(g != nullptr, w != nullptr) << n;
        if (g) {
            ASSERT_EQ(*g, *w) << n;
        }
    }
    std::vector<std::vector<int>> forward(got.begin(), got.end()), backward(got.rbegin(), got.rend());
    EXPECT_EQ(forward, std::vector<std::vector<int>>(want.begin(), want.end()));
    EXPECT_EQ(backward, std::vector<std::vector<int>>(want.rbegin(), want.rend()));
    EXPECT_EQ(got.end() - got.begin(), std::ptrdiff_t(want.size()));
}

TEST_P(RecordRingTest, HoldsWhatTheBoundedLogHolds) {
    const Case& c = GetParam();
    platform::BoundedLog<std::vector<int>> want(c.capacity);
    sim::RecordRing<std::vector<int>> got(c.capacity);
    for (int i = 0; i < c.records; ++i) {
        if (i == c.clearAt) {
            want.clear();
            got.clear();
        }
        if (i == c.resizeAt) {
            want.setCapacity(c.resizeTo);
            got.setCapacity(c.resizeTo);
        }
        const std::vector<int> record(size_t(i % 5), i);
        want.push_back(record);
        if (i % 2) {
            got.push_back(record);
        } else {
            got.next() = record; // made in the slot, over what the oldest held
        }
        expectSame(want, got);
        // The newest record stays where it is while the log has room for
        // more without dropping it.
        const std::vector<int>* newest = &got.back();
        const sim::RecordRing<std::vector<int>> copy = got;
        expectSame(want, copy);
        EXPECT_EQ(&got.back(), newest);
    }
}

INSTANTIATE_TEST_SUITE_P(Logs, RecordRingTest,
                         ::testing::Values(Case{"one", 1, 5, -1, -1, 0}, Case{"never_full", 16, 10, -1, -1, 0},
                                           Case{"wraps", 4, 23, -1, -1, 0}, Case{"cleared_full", 4, 20, 9, -1, 0},
                                           Case{"cleared_empty", 8, 6, 0, -1, 0}, Case{"shrunk", 8, 30, -1, 13, 3},
                                           Case{"grown", 3, 30, -1, 10, 7}, Case{"capacity_zero", 0, 4, -1, -1, 0}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(RecordRing, ARecordStaysWhereItIsUntilItIsTheOldest) {
    sim::RecordRing<std::vector<int>> log(4);
    log.push_back({1});
    const std::vector<int>* first = &log.back();
    for (int i = 2; i <= 4; ++i) log.push_back({i});
    EXPECT_EQ(first, &log.front());
    EXPECT_EQ(*first, std::vector<int>{1});
    // Full: the next record takes the oldest one's slot, with what it held.
    std::vector<int>& fifth = log.next();
    EXPECT_EQ(&fifth, first);
    EXPECT_EQ(fifth, std::vector<int>{1});
    fifth = {5};
    EXPECT_EQ(log.front(), std::vector<int>{2});
    EXPECT_EQ(log.back(), std::vector<int>{5});
}

} // namespace
