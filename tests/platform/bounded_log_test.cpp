// The stand-ins' bounded record logs: whatever the order of additions and
// capacity changes, the log holds the newest entries oldest first, as a deque
// cut to the capacity would, finds each by its absolute number, and an entry
// stays where it is until the log is full and it is the oldest (then its
// place, with what it holds, is the next entry's).
#include "platform/bounded_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace {

struct Entry {
    uint64_t n = 0;
    std::vector<uint8_t> data; // owns memory: a replaced entry must not leak it
};

TEST(BoundedLog, HoldsTheNewestEntriesAsACutDequeWould) {
    platform::BoundedLog<Entry> log(5);
    std::deque<uint64_t> want;
    size_t capacity = 5;
    uint32_t seed = 99;
    auto random = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    uint64_t added = 0;
    for (int op = 0; op < 3000; ++op) {
        if (random(50) == 0) {
            capacity = 1 + random(9);
            log.setCapacity(capacity);
            while (want.size() > capacity) want.pop_front();
        } else {
            const uint64_t n = added++;
            Entry& e = random(2) ? log.emplace_back(Entry{n, std::vector<uint8_t>(n % 7, uint8_t(n))})
                                 : (log.push_back(Entry{n, std::vector<uint8_t>(n % 7, uint8_t(n))}), log.back());
            EXPECT_EQ(e.n, n);
            want.push_back(n);
            if (want.size() > capacity) want.pop_front();
        }
        ASSERT_EQ(log.size(), want.size()) << op;
        ASSERT_EQ(log.total(), added);
        ASSERT_EQ(log.firstKept(), added - want.size());
        std::vector<uint64_t> forward, backward;
        for (const Entry& e : log) forward.push_back(e.n);
        for (auto it = log.rbegin(); it != log.rend(); ++it) backward.push_back(it->n);
        std::reverse(backward.begin(), backward.end());
        const std::vector<uint64_t> expected(want.begin(), want.end());
        ASSERT_EQ(forward, expected) << op;
        ASSERT_EQ(backward, expected) << op;
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(log[i].n, want[i]);
            ASSERT_EQ(log[i].data.size(), want[i] % 7);
        }
        if (!want.empty()) {
            EXPECT_EQ(log.front().n, want.front());
            EXPECT_EQ(log.back().n, want.back());
        }
        // By absolute number: gone, kept, not there yet.
        if (log.firstKept() > 0) {
            EXPECT_EQ(log.find(log.firstKept() - 1), nullptr);
        }
        for (uint64_t n = log.firstKept(); n < added; ++n) ASSERT_EQ(log.find(n)->n, n);
        EXPECT_EQ(log.find(added), nullptr);
    }
}

TEST(BoundedLog, AnEntryStaysInPlaceUntilItIsTheOldestOfAFullLog) {
    platform::BoundedLog<Entry> log(4);
    const Entry* first = &log.emplace_back(Entry{0, {}});
    for (uint64_t n = 1; n < 4; ++n) log.emplace_back(Entry{n, {}});
    EXPECT_EQ(first, &log.front());
    EXPECT_EQ(first->n, 0u);
    // The fifth entry takes the oldest one's place; the second is the oldest now.
    const Entry* second = &log[1];
    EXPECT_EQ(&log.emplace_back(Entry{4, {}}), first);
    EXPECT_EQ(&log.front(), second);
    EXPECT_EQ(log.back().n, 4u);
    // The next slot of a full log is the oldest entry as it is, for its
    // maker to take over what it holds; while not full, a fresh one.
    log.back().data = {1, 2, 3};
    for (int i = 0; i < 3; ++i) log.emplace_back(Entry{uint64_t(5 + i), {}});
    Entry& reused = log.nextSlot();
    EXPECT_EQ(reused.n, 4u);
    EXPECT_EQ(reused.data, (std::vector<uint8_t>{1, 2, 3}));
    reused = Entry{8, {}};
    EXPECT_EQ(log.total(), 9u);
    EXPECT_EQ(log.front().n, 5u);
    EXPECT_EQ(log.back().n, 8u);
    EXPECT_EQ(log.find(8), &reused);
    // Clearing keeps the count of entries ever added.
    log.clear();
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(log.total(), 9u);
    EXPECT_EQ(log.find(8), nullptr);
    Entry& fresh = log.nextSlot();
    EXPECT_EQ(fresh.n, 0u);
    EXPECT_TRUE(fresh.data.empty());
    fresh.n = 9;
    EXPECT_EQ(log.find(9)->n, 9u);
}

} // namespace
