// The runner's table of calls by VC: what it finds after any mix of adds and
// erases is what a plain map of the same operations holds, across its growth
// and the shifts back of erased entries' runs.
#include "lab/vc_table.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

namespace {

struct FakeCall {
    int id;
};

using Table = lab::VcTable<FakeCall>;

// Every VC of `vcs` is found as the reference has it, or not at all.
void expectSame(const Table& t, const std::map<const platform::CoVc*, std::pair<FakeCall*, int>>& ref,
                const std::vector<platform::CoVc*>& vcs, const char* when) {
    ASSERT_EQ(t.size(), ref.size()) << when;
    for (size_t i = 0; i < vcs.size(); ++i) {
        const platform::CoVc* vc = vcs[i];
        const auto* e = t.find(vc);
        const auto it = ref.find(vc);
        if (it == ref.end()) {
            EXPECT_EQ(e, nullptr) << when << ": VC " << i << " found after it left";
            continue;
        }
        ASSERT_NE(e, nullptr) << when << ": VC " << i << " lost";
        EXPECT_EQ(e->vc, vc);
        EXPECT_EQ(e->call, it->second.first);
        EXPECT_EQ(e->end, it->second.second);
    }
}

TEST(VcTable, MatchesAMapThroughAddsAndErases) {
    // VCs picked here and there from a larger block, so that their homes
    // in the table collide and form runs (VCs side by side would fall into
    // slots of their own), and calls for them; erase orders: the order of
    // adding, the reverse, and a scattered one.
    constexpr size_t kVcs = 700, kBlock = 40000;
    std::vector<platform::CoVc> block(kBlock);
    std::vector<bool> taken(kBlock);
    std::vector<platform::CoVc*> vcs;
    for (uint64_t x = 12345; vcs.size() < kVcs;) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        const size_t k = size_t(x >> 33) % kBlock;
        if (!taken[k]) vcs.push_back(&block[k]);
        taken[k] = true;
    }
    std::vector<FakeCall> calls(kVcs);
    for (size_t i = 0; i < kVcs; ++i) calls[i].id = int(i);
    std::vector<size_t> forward(kVcs), backward(kVcs), scattered(kVcs);
    for (size_t i = 0; i < kVcs; ++i) {
        forward[i] = i;
        backward[i] = kVcs - 1 - i;
        scattered[i] = (i * 389) % kVcs; // 389 and 700 are coprime: each once
    }
    for (const auto* order : {&forward, &backward, &scattered}) {
        Table t;
        std::map<const platform::CoVc*, std::pair<FakeCall*, int>> ref;
        expectSame(t, ref, vcs, "empty");
        for (size_t i = 0; i < kVcs; ++i) {
            t.add(vcs[i], &calls[i], int(i & 1));
            ref.emplace(vcs[i], std::make_pair(&calls[i], int(i & 1)));
            if (i % 97 == 0) expectSame(t, ref, vcs, "adding");
        }
        expectSame(t, ref, vcs, "all added");
        // A VC keeps the first call it was given.
        t.add(vcs[5], &calls[6], 1);
        expectSame(t, ref, vcs, "added again");
        // Half go, a few come back with other calls, the rest go.
        for (size_t k = 0; k < kVcs; ++k) {
            const size_t i = (*order)[k];
            t.erase(vcs[i]);
            ref.erase(vcs[i]);
            if (k % 53 == 0) expectSame(t, ref, vcs, "erasing");
            if (k == kVcs / 2) {
                for (size_t j = 0; j <= k; j += 7) {
                    const size_t back = (*order)[j];
                    t.add(vcs[back], &calls[(back + 1) % kVcs], 0);
                    ref.emplace(vcs[back], std::make_pair(&calls[(back + 1) % kVcs], 0));
                }
                expectSame(t, ref, vcs, "some back");
            }
        }
        expectSame(t, ref, vcs, "erased once each");
        // Erasing what is not there changes nothing.
        t.erase(vcs[(*order)[1]]); // gone, and not among those that came back
        t.erase(nullptr);
        expectSame(t, ref, vcs, "erased again");
    }
}

TEST(VcTable, NoVcIsNeverFound) {
    Table t;
    FakeCall c{1};
    EXPECT_EQ(t.find(nullptr), nullptr);
    t.add(nullptr, &c, 0);
    EXPECT_EQ(t.size(), 0u);
    EXPECT_EQ(t.find(nullptr), nullptr);
}

} // namespace
