// The kernel stand-in: clock order, timers, DPCs, waits, locks, levels, pool
// and the I/O manager, with the verifier reports they must give.
#include "platform/kernel.h"
#include "platform/kernel_raise.h"
#include "platform/ndis.h"
#include "tests/support/platform_test.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using platform::Scheduler;

namespace {

// Takes the one report the step should give; any other stays and fails the test.
bool takeReport(const char* needle) { return platform::verifierTakeOne(needle); }

struct Trace {
    std::vector<std::string> events;
};

// A work item waiting for a guard as the miniport's instances do, in short
// sleeps (at most `tries` of them): what it found.
std::string pollGuard(const int& guard, int tries) {
    int slept = 0;
    while (guard && slept < tries) {
        ++slept;
        NdisMSleep(10);
    }
    return guard ? "waiter gave up" : slept ? "waiter waited" : "waiter";
}

} // namespace

using KernelTest = PlatformTest;

// The up-time that the drivers read starts where a run puts it and runs on
// with the clock, across the wrap of its 32-bit millisecond count; the
// system time does not move with it, and the default comes back.
TEST_F(KernelTest, UpTimeStartsWhereARunPutsItAndRunsOnWithTheClock) {
    auto& s = platform::Scheduler::instance();
    uint64_t system = 0;
    KeQuerySystemTime(&system);
    const uint64_t sinceStart = KeQueryInterruptTime();
    const uint64_t wrap = uint64_t(1) << 32; // ms
    s.setUpTime((wrap - 5) * 10000);
    EXPECT_EQ(KeQueryInterruptTime(), (wrap - 5) * 10000);
    EXPECT_EQ(SharedUserData()->InterruptTime, (wrap - 5) * 10000);
    s.runFor(8);
    EXPECT_EQ(KeQueryInterruptTime() / 10000, wrap + 3);
    EXPECT_EQ(uint32_t(KeQueryInterruptTime() / 10000), 3u);
    uint64_t later = 0;
    KeQuerySystemTime(&later);
    EXPECT_EQ(later - system, 80000u);
    s.resetUpTime();
    EXPECT_EQ(KeQueryInterruptTime(), sinceStart + 80000);
}

// A test that set the up-time and ended before putting it back leaves the
// next test the default: the reset between tests puts it back.
TEST_F(KernelTest, ResetForANewTestPutsTheUpTimeBack) {
    auto& s = platform::Scheduler::instance();
    const uint64_t sinceStart = KeQueryInterruptTime();
    s.setUpTime((uint64_t(1) << 32) * 10000);
    s.reset();
    EXPECT_EQ(KeQueryInterruptTime(), sinceStart);
    s.runFor(3);
    EXPECT_EQ(KeQueryInterruptTime(), sinceStart + 30000);
}

TEST_F(KernelTest, WorkRunsInTimeOrderTiesInArrivalOrder) {
    auto& s = Scheduler::instance();
    std::vector<int> order;
    s.postAfterMs(20, &machine(), platform::RunLevel::Dispatch, [&] { order.push_back(3); });
    s.postAfterMs(10, &machine(), platform::RunLevel::Dispatch, [&] { order.push_back(1); });
    s.postAfterMs(10, &machine(), platform::RunLevel::Dispatch, [&] { order.push_back(2); });
    uint64_t t0 = s.nowMs();
    s.runFor(15);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.nowMs() - t0, 15u);
    s.runUntilIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Many items, cancelled out of order and posted again into the places the
// cancelled ones left: the rest still run in time order, ties in arrival
// order, and a ticket of work that ran or was cancelled cancels nothing
// (not the work that took its place).
TEST_F(KernelTest, CancelledAndRunWorkLeavesTheOrderAndItsTicketsDead) {
    auto& s = Scheduler::instance();
    std::vector<int> order;
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 64; ++i) {
        const int ms = 1 + (i * 37) % 16; // due times out of order, with ties
        tickets.push_back(s.postAfterMs(uint64_t(ms), &machine(), platform::RunLevel::Dispatch,
                                        [&order, i] { order.push_back(i); }));
    }
    for (int i = 0; i < 64; i += 3) EXPECT_TRUE(s.cancel(tickets[size_t(i)]));
    EXPECT_FALSE(s.cancel(tickets[0])); // cancelled already
    std::vector<uint64_t> again;
    for (int i = 64; i < 80; ++i)
        again.push_back(s.postAfterMs(uint64_t(1 + (i * 37) % 16), &machine(), platform::RunLevel::Dispatch,
                                      [&order, i] { order.push_back(i); }));
    for (int i = 0; i < 64; i += 3) EXPECT_FALSE(s.pending(tickets[size_t(i)])) << i;
    for (uint64_t t : again) EXPECT_TRUE(s.pending(t));
    s.runUntilIdle();
    std::vector<int> expected;
    for (int ms = 1; ms <= 16; ++ms)
        for (int i = 0; i < 80; ++i)
            if ((i >= 64 || i % 3 != 0) && 1 + (i * 37) % 16 == ms) expected.push_back(i);
    EXPECT_EQ(order, expected);
    for (uint64_t t : tickets) EXPECT_FALSE(s.cancel(t));
    for (uint64_t t : again) EXPECT_FALSE(s.pending(t));
    // A post after everything ran takes a slot used before; the old tickets stay dead.
    bool ran = false;
    const uint64_t late = s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch, [&] { ran = true; });
    for (uint64_t t : tickets) EXPECT_FALSE(s.cancel(t));
    EXPECT_TRUE(s.pending(late));
    s.runUntilIdle();
    EXPECT_TRUE(ran);
}

// Queued work owns its captures, small (kept in place) or large (on the
// heap), copyable or move-only: they reach the work intact when it runs and
// go when it ran, was cancelled or dropped with its machine's work.
TEST_F(KernelTest, QueuedWorkOwnsItsCapturesUntilItRunsOrGoes) {
    auto& s = Scheduler::instance();
    auto token = std::make_shared<int>(7);
    std::array<uint8_t, 100> big{};
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 3);
    std::vector<int> seen;
    auto pattern = [](const std::array<uint8_t, 100>& b) {
        int sum = 0;
        for (size_t i = 0; i < b.size(); ++i) sum += b[i] == uint8_t(i * 3);
        return sum;
    };
    std::function<void()> wrapped = [&seen, token] { seen.push_back(*token + 2); };
    s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch, [&seen, token] { seen.push_back(*token); });
    s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch,
                  [&seen, &pattern, token, big] { seen.push_back(pattern(big)); });
    s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch,
                  [&seen, p = std::make_unique<int>(*token + 1)] { seen.push_back(*p); });
    s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch, std::move(wrapped));
    const uint64_t gone = s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch,
                                        [&seen, token, big] {
                                            (void)big;
                                            seen.push_back(-1);
                                        });
    s.postAfterMs(5, &machine(), platform::RunLevel::Dispatch, [&seen, token] { seen.push_back(-2); });
    EXPECT_EQ(token.use_count(), 6);
    EXPECT_TRUE(s.cancel(gone));
    EXPECT_EQ(token.use_count(), 5);
    s.runFor(2);
    EXPECT_EQ(seen, (std::vector<int>{7, 100, 8, 9}));
    EXPECT_EQ(token.use_count(), 2); // the work due later holds it
    s.dropFor(&machine(), nullptr);
    EXPECT_EQ(token.use_count(), 1);
    EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
}

// Work queued for the instant the clock stands at runs after the timed work
// of that instant queued before it, in arrival order; cancelled work of the
// instant, at its front or behind it, runs no more; a stall at raised level
// lets device work of the instant pass the dispatch work queued before it.
TEST_F(KernelTest, WorkForTheCurrentInstantKeepsArrivalOrder) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    std::vector<std::string> order;
    uint64_t n2 = 0, n3 = 0;
    const size_t before = s.queued();
    auto note = [&](const char* what) { return [&order, what] { order.push_back(what); }; };
    s.postAfterMs(1, &machine(), RunLevel::Dispatch, note("h1"));
    s.postAfterMs(1, &machine(), RunLevel::Dispatch, [&] {
        order.push_back("p");
        s.post(s.now(), &machine(), nullptr, RunLevel::Dispatch, [&] {
            order.push_back("n1");
            EXPECT_TRUE(s.cancel(n3)); // at the front once the stale n2 is passed
        });
        n2 = s.post(s.now(), &machine(), nullptr, RunLevel::Dispatch, note("n2"));
        n3 = s.post(s.now(), &machine(), nullptr, RunLevel::Dispatch, note("n3"));
        s.post(s.now() + 10000, &machine(), nullptr, RunLevel::Dispatch, note("later"));
        EXPECT_TRUE(s.cancel(n2)); // behind the front
        EXPECT_FALSE(s.pending(n2));
        EXPECT_EQ(s.queued(), before + 4); // h2, n1, n3, later
    });
    s.postAfterMs(1, &machine(), RunLevel::Dispatch, note("h2"));
    s.runFor(1);
    EXPECT_EQ(order, (std::vector<std::string>{"h1", "p", "h2", "n1"}));
    EXPECT_FALSE(s.pending(n3));
    EXPECT_EQ(s.queued(), before + 1);
    s.runFor(1);
    EXPECT_EQ(order.back(), "later");
    EXPECT_EQ(s.queued(), before);

    order.clear();
    {
        platform::MachineScope raised(&machine(), nullptr, DISPATCH_LEVEL);
        s.post(s.now(), &machine(), nullptr, RunLevel::Dispatch, note("dispatch"));
        s.post(s.now(), &machine(), nullptr, RunLevel::Device, note("device"));
        s.runDue();
        EXPECT_EQ(order, (std::vector<std::string>{"device"}));
    }
    s.runDue();
    EXPECT_EQ(order, (std::vector<std::string>{"device", "dispatch"}));
    EXPECT_EQ(s.queued(), before);
}

// Work that queues a great deal while it runs (more items than one block of
// slots holds) keeps its captures where they are: it runs in its slot, its
// own ticket already dead, and what it queued runs after it in time order,
// ties in arrival order.
TEST_F(KernelTest, WorkQueuingMuchWhileItRunsKeepsItsCaptures) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    struct State {
        std::vector<int> order;
        uint64_t self = 0;
        std::string tag = std::string(40, 'w'); // on the heap
    };
    auto state = std::make_shared<State>();
    platform::Machine* m = &machine();
    constexpr int kQueued = 2000;
    const size_t before = s.queued();
    state->self = s.postAfterMs(1, m, RunLevel::Dispatch, [state, m, &s] {
        EXPECT_FALSE(s.pending(state->self));
        EXPECT_FALSE(s.cancel(state->self));
        for (int i = 0; i < kQueued; ++i)
            s.post(s.now() + uint64_t(i % 7) * 10000, m, nullptr, RunLevel::Dispatch,
                   [st = state.get(), i] { st->order.push_back(i); });
        // The captures read after the queue grew under the running work.
        state->order.push_back(state->tag == std::string(40, 'w') ? -1 : -2);
    });
    s.runFor(1);
    EXPECT_EQ(s.queued(), before + size_t(kQueued) - (kQueued + 6) / 7); // those due now ran
    s.runFor(10);
    std::vector<int> expected{-1};
    for (int d = 0; d < 7; ++d)
        for (int i = d; i < kQueued; i += 7) expected.push_back(i);
    EXPECT_EQ(state->order, expected);
    EXPECT_EQ(state.use_count(), 1); // the work that ran let go of it
    EXPECT_EQ(s.queued(), before);
}

// Work spread over many due times at once and over few again keeps time
// order, ties in arrival order, however a post finds its due time (the
// earliest, the last one queued for, or any other), cancelled work aside.
TEST_F(KernelTest, ManyDueTimesKeepTimeOrderTiesInArrivalOrder) {
    auto& s = Scheduler::instance();
    std::vector<std::pair<int, int>> ran; // (ms, id)
    std::map<int, std::vector<int>> model;
    const uint64_t t0 = s.now();
    int id = 0;
    auto at = [&](int ms) {
        model[ms].push_back(id);
        const int mine = id++;
        return s.post(t0 + uint64_t(ms) * 10000, &machine(), nullptr, platform::RunLevel::Dispatch,
                      [&ran, ms, mine] { ran.emplace_back(ms, mine); });
    };
    std::vector<std::pair<uint64_t, int>> tickets; // ticket, ms
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200; ++i) {
            const int ms = 1 + (i * 73) % 200; // each of 1..200 once a round, out of order
            tickets.emplace_back(at(ms), ms);
        }
    for (size_t i = 0; i < tickets.size(); i += 5) {
        EXPECT_TRUE(s.cancel(tickets[i].first));
        auto& ids = model[tickets[i].second];
        ids.erase(std::find(ids.begin(), ids.end(), int(i)));
    }
    s.runFor(190); // 10 due times left
    for (int ms = 205; ms >= 191; --ms) at(ms);
    at(193);
    s.runFor(20);
    std::vector<std::pair<int, int>> expected;
    for (auto& [ms, ids] : model)
        for (int i : ids) expected.emplace_back(ms, i);
    EXPECT_EQ(ran, expected);
}

// A stall at raised level over several due times runs the device work of
// each in time order, ties in arrival order, and passes the dispatch work
// queued before it; that work runs in its own order once the level drops.
TEST_F(KernelTest, StallAtRaisedLevelRunsDeviceWorkOfEachDueTimeInOrder) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    std::vector<std::string> order;
    const size_t before = s.queued();
    const uint64_t t0 = s.now();
    auto at = [&](int ms, RunLevel level, const char* what) {
        s.post(t0 + uint64_t(ms) * 10000, &machine(), nullptr, level, [&order, what] { order.push_back(what); });
    };
    at(3, RunLevel::Device, "dev3");
    at(1, RunLevel::Dispatch, "dsp1");
    at(2, RunLevel::Dispatch, "dsp2a");
    at(2, RunLevel::Device, "dev2a");
    at(5, RunLevel::Dispatch, "dsp5");
    at(2, RunLevel::Device, "dev2b");
    at(2, RunLevel::Dispatch, "dsp2b");
    {
        platform::MachineScope raised(&machine(), nullptr, DISPATCH_LEVEL);
        s.runFor(4);
        EXPECT_EQ(order, (std::vector<std::string>{"dev2a", "dev2b", "dev3"}));
    }
    s.runDue();
    EXPECT_EQ(order, (std::vector<std::string>{"dev2a", "dev2b", "dev3", "dsp1", "dsp2a", "dsp2b"}));
    s.runFor(1);
    EXPECT_EQ(order.back(), "dsp5");
    EXPECT_EQ(s.queued(), before);
}

// Periodic work that queues itself again as its last step (repost) takes
// the place a post made at that moment would take, keeps its captures (no
// copy is made) and its old ticket dead; cancelled or dropped with its
// machine's work after it re-queued itself, while it still runs or later,
// its captures stay intact until it returned and go then.
TEST_F(KernelTest, RepostedWorkKeepsItsPlaceCapturesAndTickets) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    struct Tick {
        std::vector<std::string> order;
        uint64_t ticket = 0;
        int runs = 0;
        int cancelAt = -1; // in this run, after re-queueing: cancel the new ticket
        int dropAt = -1;   // in this run, after re-queueing: drop the machine's work
    };
    auto st = std::make_shared<Tick>();
    platform::Machine* m = &machine();
    auto note = [t = st.get()](std::string what) { return [t, what] { t->order.push_back(what); }; };
    const size_t before = s.queued();
    ASSERT_EQ(s.queuedFor(m, nullptr), 0u);
    const uint64_t t0 = s.now();
    st->ticket = s.post(t0 + 10000, m, nullptr, RunLevel::Device, [st, m, &s, note, big = std::string(60, 't')] {
        const int run = ++st->runs;
        st->order.push_back("tick" + std::to_string(run));
        const uint64_t old = st->ticket;
        // Queued before the tick re-queues itself: ahead of it in the next instant.
        s.post(s.now() + 10000, m, nullptr, RunLevel::Dispatch, note("ahead" + std::to_string(run)));
        st->ticket = s.repost(s.now() + 10000);
        EXPECT_NE(st->ticket, old);
        EXPECT_FALSE(s.pending(old));
        EXPECT_FALSE(s.cancel(old));
        EXPECT_TRUE(s.pending(st->ticket));
        if (run == st->cancelAt) {
            EXPECT_TRUE(s.cancel(st->ticket));
        }
        if (run == st->dropAt) s.dropFor(m, nullptr);
        // The captures are still there once the queue let go of the work.
        st->order.push_back(big == std::string(60, 't') ? "intact" : "broken");
    }, "periodic");
    EXPECT_EQ(st.use_count(), 2);
    s.runFor(1);
    s.post(t0 + 20000, m, nullptr, RunLevel::Dispatch, note("behind")); // after the re-queue
    s.runFor(1);
    EXPECT_EQ(st->order, (std::vector<std::string>{"tick1", "intact", "ahead1", "tick2", "intact", "behind"}));
    EXPECT_EQ(st.use_count(), 2); // the queued tick holds it
    EXPECT_EQ(s.queued(), before + 2);

    // Cancelled while it runs, after it queued itself again.
    st->cancelAt = 3;
    s.runFor(1);
    EXPECT_EQ(st->runs, 3);
    EXPECT_EQ(st->order.back(), "intact");
    s.runFor(5);
    EXPECT_EQ(st->runs, 3);
    EXPECT_EQ(st.use_count(), 1); // the tick's work went when it returned
    EXPECT_EQ(s.queued(), before);

    // The machine's work dropped while it runs, and later while it waits.
    for (int dropAt : {1, 0}) {
        st->runs = 0;
        st->dropAt = dropAt;
        st->order.clear();
        st->ticket = s.post(s.now() + 10000, m, nullptr, RunLevel::Device, [st, &s, m] {
            ++st->runs;
            st->ticket = s.repost(s.now() + 10000);
            if (st->runs == st->dropAt) s.dropFor(m, nullptr);
            st->order.push_back(st->runs == st->dropAt ? "dropped" : "queued");
        }, "periodic");
        s.runFor(2);
        if (dropAt == 0) {
            EXPECT_EQ(st->order, (std::vector<std::string>{"queued", "queued"}));
            EXPECT_TRUE(s.pending(st->ticket));
            s.dropFor(m, nullptr);
        } else {
            EXPECT_EQ(st->order, (std::vector<std::string>{"dropped"}));
        }
        EXPECT_FALSE(s.pending(st->ticket));
        EXPECT_EQ(st.use_count(), 1);
        EXPECT_EQ(s.queued(), before);
    }
}

// Periodic items of one instant requeue themselves for the same next one,
// with other work queued between them and their buckets used again for
// other times: each instant runs its work in arrival order.
TEST_F(KernelTest, PeriodicItemsOfOneInstantKeepTheirArrivalOrder) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    platform::Machine* m = &machine();
    std::vector<std::string> order;
    uint64_t tickets[2] = {};
    int runs[2] = {};
    const uint64_t t0 = s.now();
    for (int i = 0; i < 2; ++i) {
        tickets[i] = s.post(t0 + 10000, m, nullptr, RunLevel::Device, [&, i] {
            const int run = ++runs[i];
            order.push_back(std::string(1, char('a' + i)) + std::to_string(run));
            if (run < 3) tickets[i] = s.repost(s.now() + 10000);
            if (i == 0) {
                // Between a's and b's re-queue, for the same next instant,
                // and for times no one else uses (buckets made and gone).
                s.post(s.now() + 10000, m, nullptr, RunLevel::Dispatch,
                       [&order, run] { order.push_back("w" + std::to_string(run)); });
                s.post(s.now() + 5000 + 1000 * run, m, nullptr, RunLevel::Dispatch,
                       [&order, run] { order.push_back("x" + std::to_string(run)); });
            }
        }, "periodic");
    }
    s.runFor(5);
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "x1", "a2", "w1", "b2", "x2", "a3", "w2", "b3", "x3",
                                               "w3"}));
    EXPECT_EQ(s.queuedFor(m, nullptr), 0u);
}

// Work posted as a callable is made in the slot that queues it; work posted
// as a work is moved in. Both ways, by each of the three posts, for the
// earliest due time queued, a later one, one earlier than every one queued
// (posted from outside the machines) and one not queued yet, with free slots
// or slots to make, the queue keeps one order: time order, ties in arrival
// order.
TEST_F(KernelTest, WorkMadeInItsSlotOrMovedInKeepsOneOrder) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    std::vector<int> ran;
    std::map<uint64_t, std::vector<int>> model; // due -> ids, in arrival order
    int id = 0;
    enum Way { Post, PostDriverWork, PostAfterMs };
    auto post = [&](uint64_t due, Way way, bool asWork) {
        if (due < s.now()) due = s.now();
        if (way == PostAfterMs) due = s.now() + (due - s.now()) / 10000 * 10000;
        model[due].push_back(id);
        auto fn = [&ran, mine = id++] { ran.push_back(mine); };
        const uint64_t ms = (due - s.now()) / 10000;
        switch (way) {
        case Post:
            if (asWork) s.post(due, &machine(), nullptr, RunLevel::Dispatch, platform::Work(fn));
            else s.post(due, &machine(), nullptr, RunLevel::Dispatch, fn);
            break;
        case PostDriverWork:
            if (asWork) s.postDriverWork(due, &machine(), nullptr, RunLevel::Dispatch, platform::Work(fn), "w");
            else s.postDriverWork(due, &machine(), nullptr, RunLevel::Dispatch, fn, "w");
            break;
        case PostAfterMs:
            if (asWork) s.postAfterMs(ms, &machine(), RunLevel::Dispatch, platform::Work(fn));
            else s.postAfterMs(ms, &machine(), RunLevel::Dispatch, fn);
            break;
        }
    };
    // Due times in ms from the start: later ones first (the earliest queued
    // is then later than now), now, times in between and beyond.
    const int pattern[] = {3, 1, 0, 0, 2, 1, 0, 3, 5, 0, 4, 1};
    const uint64_t t0 = s.now();
    int n = 0;
    for (int round = 0; round < 30; ++round) // more items than the free slots: slots are made both ways
        for (int ms : pattern) {
            ++n;
            post(t0 + uint64_t(ms) * 10000, Way(n % 3), n % 2 == 0);
        }
    // Work that runs posts for its own instant (the earliest queued) and
    // for later ones, both ways, between the work queued before.
    model[t0 + 20000].push_back(id);
    s.post(t0 + 20000, &machine(), nullptr, RunLevel::Dispatch, [&, mine = id++] {
        ran.push_back(mine);
        for (int i = 0; i < 12; ++i) post(s.now() + uint64_t(i % 3) * 10000, Way(i % 3), i % 4 < 2);
    });
    s.runFor(10);
    std::vector<int> expected;
    for (auto& [due, ids] : model) expected.insert(expected.end(), ids.begin(), ids.end());
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
}

// What a work holds goes in the context of the code that ran the queue, as
// it does once the work ran in its own: after advancing the clock, after
// each item of a run until a condition holds, when cancelled, and in a stall
// inside an item (the item's context). Work without such captures runs
// between, in its own context.
TEST_F(KernelTest, WorkCapturesGoInTheContextOfTheCallerOfTheQueue) {
    auto& s = Scheduler::instance();
    using platform::RunLevel;
    struct Seen {
        platform::Machine* machine;
        KIRQL irql;
        int locksHeld;
    };
    std::vector<Seen> gone;
    std::vector<Seen> inside;
    // Notes the context it goes in (a moved-from one notes nothing).
    struct Witness {
        std::vector<Seen>* out;
        explicit Witness(std::vector<Seen>* o) : out(o) {}
        Witness(Witness&& o) noexcept : out(o.out) { o.out = nullptr; }
        ~Witness() {
            if (out) out->push_back({platform::current().machine, platform::current().irql, platform::current().locksHeld});
        }
    };
    platform::Machine other("m1");
    auto plain = [&inside] {
        inside.push_back({platform::current().machine, platform::current().irql, platform::current().locksHeld});
    };
    auto holding = [&inside, &gone] {
        return [&inside, w = Witness(&gone)] {
            inside.push_back({platform::current().machine, platform::current().irql, platform::current().locksHeld});
        };
    };
    struct Case {
        const char* what;
        std::function<void()> run;
        KIRQL goneAt;
        platform::Machine* goneOn;
    };
    const Case cases[] = {
        {"advanceTo", [&] { s.runFor(1); }, PASSIVE_LEVEL, &machine()},
        {"runDue", [&] { s.runDue(); }, PASSIVE_LEVEL, &machine()},
        {"runUntil", [&] { s.runUntil([] { return false; }, 1); }, PASSIVE_LEVEL, &machine()},
        {"stall inside an item",
         [&] {
             s.post(s.now(), &other, nullptr, RunLevel::Dispatch, [&] { KeStallExecutionProcessor(10); });
             s.runDue();
         },
         DISPATCH_LEVEL, &other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gone.clear();
        inside.clear();
        const bool stall = c.goneOn == &other;
        const uint64_t due = s.now() + (stall ? 10 : 0);
        s.post(due, &other, nullptr, RunLevel::Device, plain);
        s.post(due, &other, nullptr, RunLevel::Device, holding());
        s.post(due, &other, nullptr, RunLevel::Device, plain);
        c.run();
        ASSERT_EQ(inside.size(), 3u);
        for (const Seen& in : inside) {
            EXPECT_EQ(in.machine, &other);
            EXPECT_EQ(in.irql, DEVICE_LEVEL);
        }
        ASSERT_EQ(gone.size(), 1u);
        EXPECT_EQ(gone[0].machine, c.goneOn);
        EXPECT_EQ(gone[0].irql, c.goneAt);
        EXPECT_EQ(platform::current().machine, &machine());
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    // Cancelled: at once, in the canceller's context.
    gone.clear();
    EXPECT_TRUE(s.cancel(s.post(s.now() + 10000, &other, nullptr, RunLevel::Dispatch, holding())));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].machine, &machine());
}

TEST_F(KernelTest, MiniportTimersOneShotPeriodicAndCancel) {
    static int oneShot, periodic;
    oneShot = periodic = 0;
    NDIS_MINIPORT_TIMER a{}, b{};
    NdisMInitializeTimer(&a, nullptr, [](void*, void*, void*, void*) { ++oneShot; }, nullptr);
    NdisMInitializeTimer(&b, nullptr, [](void*, void*, void*, void*) {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++periodic;
    }, nullptr);
    NdisMSetTimer(&a, 100);
    NdisMSetTimer(&a, 300); // re-arm with the new delay
    NdisMSetPeriodicTimer(&b, 100);
    auto& s = Scheduler::instance();
    s.runFor(250);
    EXPECT_EQ(oneShot, 0);
    EXPECT_EQ(periodic, 2);
    s.runFor(100);
    EXPECT_EQ(oneShot, 1);
    int cancelled = -1;
    NdisMCancelTimer(&b, &cancelled);
    EXPECT_EQ(cancelled, 1);
    NdisMCancelTimer(&a, &cancelled);
    EXPECT_EQ(cancelled, 0);
    s.runFor(1000);
    EXPECT_EQ(periodic, 3);
    EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
}

// A timer set again while it waits runs where a timer set anew at that
// moment would: after the work queued for its new time before, ahead of the
// work queued after.
TEST_F(KernelTest, TimerSetAgainRunsWhereOneSetAnewWould) {
    struct Case {
        int firstMs;
        int againMs;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {5, 10, {"A", "timer", "B"}},  {20, 10, {"A", "timer", "B"}}, {10, 10, {"A", "timer", "B"}},
        {10, 5, {"timer", "A", "B"}},  {5, 15, {"A", "B", "timer"}},
    };
    auto& s = Scheduler::instance();
    for (const Case& c : cases) {
        std::vector<std::string> order;
        KDPC dpc;
        KeInitializeDpc(&dpc, [](KDPC*, void* ctx, void*, void*) {
            static_cast<std::vector<std::string>*>(ctx)->push_back("timer");
        }, &order);
        KTIMER timer;
        KeInitializeTimer(&timer);
        EXPECT_EQ(KeSetTimer(&timer, -int64_t(c.firstMs) * 10000, &dpc), 0);
        s.postAfterMs(10, &machine(), platform::RunLevel::Dispatch, [&order] { order.push_back("A"); });
        EXPECT_EQ(KeSetTimer(&timer, -int64_t(c.againMs) * 10000, &dpc), 1);
        s.postAfterMs(10, &machine(), platform::RunLevel::Dispatch, [&order] { order.push_back("B"); });
        s.runFor(20);
        EXPECT_EQ(order, c.want) << "set for " << c.firstMs << " ms, then " << c.againMs << " ms";
        EXPECT_EQ(KeCancelTimer(&timer), 0);
        EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
    }
}

// A periodic timer's next expiry is queued before its routine runs (ahead of
// the work the routine queues for that instant); the routine may set its
// own timer again or cancel it.
TEST_F(KernelTest, PeriodicTimerRequeuesAheadOfItsRoutinesWork) {
    struct State {
        KTIMER timer;
        KDPC dpc;
        int runs = 0;
        int cancelled = -1;
        std::vector<std::string> order;
        platform::Machine* m = nullptr;
    } st;
    st.m = &machine();
    KeInitializeTimer(&st.timer);
    KeInitializeDpc(&st.dpc, [](KDPC*, void* ctx, void*, void*) {
        auto* st = static_cast<State*>(ctx);
        const int run = ++st->runs;
        st->order.push_back("tick" + std::to_string(run));
        if (run == 2) {
            EXPECT_EQ(KeSetTimerEx(&st->timer, -20000, 1, &st->dpc), 1); // from 3 ms to 4 ms
        }
        if (run == 3) st->cancelled = KeCancelTimer(&st->timer);
        auto* order = &st->order;
        Scheduler::instance().postAfterMs(1, st->m, platform::RunLevel::Dispatch,
                                          [order, run] { order->push_back("after" + std::to_string(run)); });
    }, &st);
    EXPECT_EQ(KeSetTimerEx(&st.timer, -10000, 1, &st.dpc), 0);
    Scheduler::instance().runFor(10);
    EXPECT_EQ(st.order,
              (std::vector<std::string>{"tick1", "tick2", "after1", "after2", "tick3", "after3"}));
    EXPECT_EQ(st.cancelled, 1);
    EXPECT_EQ(Scheduler::instance().queuedFor(&machine(), nullptr), 0u);
}

TEST_F(KernelTest, WaitAdvancesTheClockAndRunsWhatFallsDue) {
    NDIS_EVENT ev;
    NdisInitializeEvent(&ev);
    auto& s = Scheduler::instance();
    s.postAfterMs(40, &machine(), platform::RunLevel::Dispatch, [&] { NdisSetEvent(&ev); });
    uint64_t t0 = s.nowMs();
    EXPECT_TRUE(NdisWaitEvent(&ev, 100));
    EXPECT_EQ(s.nowMs() - t0, 40u);
    NdisResetEvent(&ev);
    EXPECT_FALSE(NdisWaitEvent(&ev, 30));
    EXPECT_EQ(s.nowMs() - t0, 70u);
    NdisMSleep(10000);
    EXPECT_EQ(s.nowMs() - t0, 80u);
}

TEST_F(KernelTest, WorkItemsRunAtPassiveLevelAndMayWait) {
    static NDIS_EVENT ev;
    static int ran;
    ran = 0;
    NdisInitializeEvent(&ev);
    NDIS_WORK_ITEM item;
    NdisInitializeWorkItem(&item, [](NDIS_WORK_ITEM*, void*) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        NdisMSleep(5000);
        ++ran;
        NdisSetEvent(&ev);
    }, nullptr);
    EXPECT_EQ(NdisScheduleWorkItem(&item), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(NdisWaitEvent(&ev, 0));
    EXPECT_EQ(ran, 1);
}

// Work items take turns: a sleep inside one runs the timers, DPCs and
// devices that fall due, but not another work item on its stack. The second
// waits on a guard that the sleeping first holds, as the miniport's resets
// of two instances do; run inside the first's sleep it would spin forever.
TEST_F(KernelTest, SleepingWorkItemHoldsItsTurnAgainstAQueuedOne) {
    static Trace trace;
    static int guard;
    trace.events.clear();
    guard = 0;
    auto& s = Scheduler::instance();
    NDIS_WORK_ITEM holder, waiter;
    NdisInitializeWorkItem(&waiter, [](NDIS_WORK_ITEM*, void*) { trace.events.push_back(pollGuard(guard, 10000)); },
                           nullptr);
    NdisInitializeWorkItem(&holder, [](NDIS_WORK_ITEM*, void* waiterItem) {
        guard = 1;
        trace.events.push_back("holder sleeps");
        NdisScheduleWorkItem(static_cast<NDIS_WORK_ITEM*>(waiterItem));
        NdisMSleep(20000);
        trace.events.push_back("holder wakes");
        guard = 0;
    }, &waiter);
    s.postAfterMs(5, &machine(), platform::RunLevel::Dispatch, [] { trace.events.push_back("dpc"); });
    const uint64_t t0 = s.nowMs();
    EXPECT_EQ(NdisScheduleWorkItem(&holder), NDIS_STATUS_SUCCESS);
    s.runFor(100);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"holder sleeps", "dpc", "holder wakes", "waiter"}));
    EXPECT_EQ(s.nowMs() - t0, 100u);
    EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
}

// The turn a sleeping work item holds is its machine's: a work item that
// another machine queues meanwhile runs at once, not once the sleeper woke
// (a board reset sleeping for seconds on one machine held up every other
// machine's resets).
TEST_F(KernelTest, SleepingWorkItemHoldsOnlyItsOwnMachinesTurn) {
    static Trace trace;
    static uint64_t otherRanAt;
    static platform::Machine* otherM;
    trace.events.clear();
    otherRanAt = 0;
    auto& s = Scheduler::instance();
    platform::Machine other("m1");
    static NDIS_WORK_ITEM holder, mine, theirs;
    NdisInitializeWorkItem(&holder, [](NDIS_WORK_ITEM*, void*) {
        trace.events.push_back("holder sleeps");
        NdisMSleep(20000);
        trace.events.push_back("holder wakes");
    }, nullptr);
    NdisInitializeWorkItem(&mine, [](NDIS_WORK_ITEM*, void*) { trace.events.push_back("own machine's"); }, nullptr);
    NdisInitializeWorkItem(&theirs, [](NDIS_WORK_ITEM*, void*) {
        EXPECT_EQ(platform::currentMachine(), otherM);
        otherRanAt = Scheduler::instance().nowMs();
        trace.events.push_back("other machine's");
    }, nullptr);
    otherM = &other;
    const uint64_t t0 = s.nowMs();
    EXPECT_EQ(NdisScheduleWorkItem(&holder), NDIS_STATUS_SUCCESS);
    s.postAfterMs(5, &machine(), platform::RunLevel::Dispatch, [] { NdisScheduleWorkItem(&mine); });
    s.postAfterMs(5, &other, platform::RunLevel::Dispatch, [] { NdisScheduleWorkItem(&theirs); });
    s.runFor(100);
    EXPECT_EQ(trace.events,
              (std::vector<std::string>{"holder sleeps", "other machine's", "holder wakes", "own machine's"}));
    EXPECT_EQ(otherRanAt - t0, 5u);
    EXPECT_EQ(s.queuedFor(&other, nullptr), 0u);
    otherM = nullptr;
}

// While a work item of one machine sleeps for long and work of its machine
// waits for it, the devices of another machine tick on: the due times of
// what ran do not pile up in the queue behind the waiting work (every step
// of the clock would pass them all again), and the waiting work runs, in
// its order, once the sleeper woke.
TEST_F(KernelTest, LongSleepOfOneMachineLeavesNoPileOfDueTimesBehindItsWaitingWork) {
    static Trace trace;
    static size_t ticks;
    static uint64_t tick;
    trace.events.clear();
    ticks = 0;
    auto& s = Scheduler::instance();
    platform::Machine other("m1");
    static NDIS_WORK_ITEM holder, first, second;
    NdisInitializeWorkItem(&holder, [](NDIS_WORK_ITEM*, void*) {
        trace.events.push_back("holder sleeps");
        NdisMSleep(2000000);
        trace.events.push_back("holder wakes");
    }, nullptr);
    NdisInitializeWorkItem(&first, [](NDIS_WORK_ITEM*, void*) { trace.events.push_back("first"); }, nullptr);
    NdisInitializeWorkItem(&second, [](NDIS_WORK_ITEM*, void*) { trace.events.push_back("second"); }, nullptr);
    EXPECT_EQ(NdisScheduleWorkItem(&holder), NDIS_STATUS_SUCCESS);
    s.postAfterMs(1, &machine(), platform::RunLevel::Dispatch, [] { NdisScheduleWorkItem(&first); });
    s.postAfterMs(2, &machine(), platform::RunLevel::Dispatch, [] { NdisScheduleWorkItem(&second); });
    tick = s.postAfterMs(1, &other, platform::RunLevel::Device, [] {
        ++ticks;
        auto& sched = Scheduler::instance();
        tick = sched.repost(sched.now() + 10000);
    }, "device tick");
    size_t most = 0;
    for (int ms = 0; ms < 1500; ++ms) {
        s.runFor(1);
        most = std::max(most, s.dueTimes());
    }
    EXPECT_EQ(ticks, 1500u);
    EXPECT_LT(most, 100u);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"holder sleeps"}));
    s.runFor(600);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"holder sleeps", "holder wakes", "first", "second"}));
    EXPECT_EQ(ticks, 2100u);
    s.cancel(tick);
    EXPECT_EQ(s.queuedFor(&other, nullptr), 0u);
}

// An event wait hands the turn on: a work item that holds the guard and
// waits for an event (set by a DPC, by a work item queued before the next,
// or never) leaves its stack; the next work item, polling the guard in a
// sleep, runs on its own stack meanwhile, never inside the wait, and the
// holder goes on inside that sleep once its event came. Nested inside the
// wait the poller would poll for ever: the holder below it could not go on.
TEST_F(KernelTest, WaitingWorkItemLetsOthersRunOffItsStack) {
    struct Case {
        const char* setter; // "dpc", "work item" or "nothing"
        std::vector<std::string> events;
        uint64_t holderDoneMs;
    };
    static Trace trace;
    static int guard;
    static NDIS_EVENT ev;
    static NDIS_WORK_ITEM holder, waiter, setter;
    static const Case* now;
    const Case cases[] = {
        {"dpc", {"holder waits", "dpc sets", "holder goes on", "waiter waited"}, 5},
        {"work item", {"holder waits", "work item sets", "holder goes on", "waiter"}, 0},
        {"nothing", {"holder waits", "holder timed out", "waiter waited"}, 50},
    };
    auto& s = Scheduler::instance();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setter);
        now = &c;
        trace.events.clear();
        guard = 0;
        static uint64_t doneAt;
        doneAt = 0;
        NdisInitializeEvent(&ev);
        NdisInitializeWorkItem(&waiter, [](NDIS_WORK_ITEM*, void*) {
            trace.events.push_back(pollGuard(guard, 100000));
        }, nullptr);
        NdisInitializeWorkItem(&setter, [](NDIS_WORK_ITEM*, void*) {
            trace.events.push_back("work item sets");
            NdisSetEvent(&ev);
        }, nullptr);
        NdisInitializeWorkItem(&holder, [](NDIS_WORK_ITEM*, void*) {
            guard = 1;
            if (std::string(now->setter) == "work item") NdisScheduleWorkItem(&setter);
            NdisScheduleWorkItem(&waiter);
            if (std::string(now->setter) == "dpc")
                Scheduler::instance().postAfterMs(5, platform::currentMachine(), platform::RunLevel::Dispatch, [] {
                    trace.events.push_back("dpc sets");
                    NdisSetEvent(&ev);
                });
            trace.events.push_back("holder waits");
            trace.events.push_back(NdisWaitEvent(&ev, 50) ? "holder goes on" : "holder timed out");
            doneAt = Scheduler::instance().nowMs();
            guard = 0;
        }, nullptr);
        const uint64_t t0 = s.nowMs();
        EXPECT_EQ(NdisScheduleWorkItem(&holder), NDIS_STATUS_SUCCESS);
        s.runFor(200);
        EXPECT_EQ(trace.events, c.events);
        EXPECT_EQ(doneAt - t0, c.holderDoneMs);
        EXPECT_EQ(s.nowMs() - t0, 200u);
        EXPECT_EQ(s.queuedFor(&machine(), nullptr), 0u);
    }
}

TEST_F(KernelTest, SpinLockMisuseIsReported) {
    NDIS_SPIN_LOCK lock;
    NdisAllocateSpinLock(&lock);
    NdisAcquireSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KIRQL old;
    KeAcquireSpinLock(&lock.spinLock, &old); // taken twice
    EXPECT_TRUE(takeReport("taken twice"));
    NdisReleaseSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    NdisReleaseSpinLock(&lock); // not held
    EXPECT_TRUE(takeReport("not held"));

    // Held across a return to the scheduler.
    Scheduler::instance().postAfterMs(1, &machine(), platform::RunLevel::Dispatch,
                                      [&] { NdisDprAcquireSpinLock(&lock); }, "leaky DPC");
    Scheduler::instance().runFor(2);
    EXPECT_TRUE(takeReport("held across the return of leaky DPC"));
}

// Every way off the lock calls' sound path still gives its report, leaves the
// level and the holder's count as the full check sequence does, and a lock
// left sound afterwards works again.
TEST_F(KernelTest, SpinLockChecksOffTheFastPathReport) {
    auto held = [] { return platform::current().locksHeld; };
    struct Case {
        const char* what;
        std::function<void(KSPIN_LOCK&)> misuse; // ends with the lock free and the level passive
        std::vector<const char*> reports;
    };
    const std::vector<Case> cases = {
        {"uninitialised record",
         [&](KSPIN_LOCK& l) {
             l.magic = 0;
             KIRQL old = 7;
             KeAcquireSpinLock(&l, &old); // reported, then taken as initialised
             EXPECT_EQ(old, PASSIVE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             EXPECT_EQ(held(), 1);
             KeReleaseSpinLock(&l, old);
         },
         {"uninitialised spin lock"}},
        {"acquire above dispatch level",
         [&](KSPIN_LOCK& l) {
             KIRQL passive;
             KeRaiseIrql(DEVICE_LEVEL, &passive);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             EXPECT_EQ(old, DEVICE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
             KeReleaseSpinLock(&l, old);
             KeLowerIrql(passive);
         },
         {"dispatch level or below required"}},
        {"raise-to-dispatch form: sound, then above dispatch level and taken twice",
         [&](KSPIN_LOCK& l) {
             EXPECT_EQ(KeAcquireSpinLockRaiseToDpc(&l), PASSIVE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             EXPECT_EQ(held(), 1);
             EXPECT_EQ(KeAcquireSpinLockRaiseToDpc(&l), DISPATCH_LEVEL); // taken twice
             EXPECT_EQ(held(), 1);
             KeReleaseSpinLock(&l, PASSIVE_LEVEL);
             EXPECT_TRUE(takeReport("taken twice"));
             EXPECT_TRUE(platform::verifierTake().empty());
             KIRQL passive;
             KeRaiseIrql(DEVICE_LEVEL, &passive);
             KIRQL old = KeAcquireSpinLockRaiseToDpc(&l);
             EXPECT_EQ(old, DEVICE_LEVEL);
             EXPECT_EQ(KeGetCurrentIrql(), DEVICE_LEVEL);
             KeReleaseSpinLock(&l, old);
             KeLowerIrql(passive);
         },
         {"KeAcquireSpinLock called at level"}},
        {"AtDpcLevel form at passive level",
         [&](KSPIN_LOCK& l) {
             KeAcquireSpinLockAtDpcLevel(&l);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
             EXPECT_EQ(held(), 1);
             KeReleaseSpinLockFromDpcLevel(&l);
         },
         {"KeAcquireSpinLockAtDpcLevel called at level 0"}},
        {"AtDpcLevel forms taken twice and released twice",
         [&](KSPIN_LOCK& l) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeAcquireSpinLockAtDpcLevel(&l);
             KeAcquireSpinLockAtDpcLevel(&l);
             EXPECT_EQ(held(), 1);
             KeReleaseSpinLockFromDpcLevel(&l);
             KeReleaseSpinLockFromDpcLevel(&l);
             EXPECT_EQ(held(), 0);
             KeLowerIrql(old);
         },
         {"taken twice", "not held"}},
        {"release of a free lock restores the level",
         [&](KSPIN_LOCK& l) {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLock(&l, old);
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
             EXPECT_EQ(held(), 0);
         },
         {"not held"}},
        {"lock left held by a DPC: released and taken by another holder",
         [&](KSPIN_LOCK& l) {
             Scheduler::instance().postAfterMs(1, &machine(), platform::RunLevel::Dispatch,
                                               [&] { KeAcquireSpinLockAtDpcLevel(&l); }, "leaky DPC");
             Scheduler::instance().runFor(2);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLock(&l, old); // not ours: stays with the DPC, level restored
             EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
             EXPECT_NE(l.owner, nullptr);
             KeReleaseSpinLockFromDpcLevel(&l);
             EXPECT_EQ(held(), 0);
             KeAcquireSpinLock(&l, &old); // reported, then taken over
             EXPECT_EQ(held(), 1);
             EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
             KeReleaseSpinLock(&l, old);
         },
         {"held across the return of leaky DPC", "released by a non-owner", "released by a non-owner",
          "still held by a holder that returned"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KSPIN_LOCK lock{};
        KeInitializeSpinLock(&lock);
        c.misuse(lock);
        for (const char* r : c.reports) EXPECT_TRUE(takeReport(r)) << r;
        EXPECT_TRUE(platform::verifierTake().empty());
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        EXPECT_EQ(held(), 0);
        EXPECT_EQ(lock.owner, nullptr);
        // Sound again: no report.
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeReleaseSpinLock(&lock, old);
        EXPECT_TRUE(platform::verifierTake().empty());
    }
}

TEST_F(KernelTest, SleepingAtDispatchLevelIsReported) {
    Scheduler::instance().postAfterMs(1, &machine(), platform::RunLevel::Dispatch, [] { NdisMSleep(10); });
    Scheduler::instance().runFor(2);
    EXPECT_TRUE(takeReport("passive level required"));
}

TEST_F(KernelTest, DpcQueuedOnceRunsAtDispatch) {
    static int runs;
    runs = 0;
    KDPC dpc;
    KeInitializeDpc(&dpc, [](KDPC*, void*, void*, void*) {
        EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
        ++runs;
    }, nullptr);
    EXPECT_EQ(KeInsertQueueDpc(&dpc, nullptr, nullptr), 1);
    EXPECT_EQ(KeInsertQueueDpc(&dpc, nullptr, nullptr), 0);
    Scheduler::instance().runDue();
    EXPECT_EQ(runs, 1);
}

TEST_F(KernelTest, PoolCountsPerMachineAndRefusesForeignFrees) {
    void* p = ExAllocatePoolWithTag(0, 64, 0x6b736556);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(machine().poolBlocks(), 1u);
    auto report = machine().poolReport(nullptr);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_NE(report[0].find("tag 'Vesk'"), std::string::npos);
    ExFreePool(p);
    EXPECT_EQ(machine().poolBlocks(), 0u);
    int local;
    ExFreePool(&local);
    EXPECT_TRUE(takeReport("not a live block"));
}

TEST_F(KernelTest, DeviceObjectsByNameAndIrpCompletionChecks) {
    DEVICE_OBJECT* dev = nullptr;
    ASSERT_EQ(IoCreateDevice(nullptr, 16, "\\Device\\Test0", 0, &dev), STATUS_SUCCESS);
    DEVICE_OBJECT* dup = nullptr;
    EXPECT_EQ(IoCreateDevice(nullptr, 16, "\\Device\\TEST0", 0, &dup), STATUS_OBJECT_NAME_COLLISION);
    static int calls;
    calls = 0;
    machine().setDeviceDispatch(dev, [](DEVICE_OBJECT*, IRP* irp) {
        ++calls;
        irp->status = STATUS_SUCCESS;
        irp->information = 4;
        IoCompleteRequest(irp, 0);
        if (calls == 2) IoCompleteRequest(irp, 0); // the second call completes twice
        return STATUS_SUCCESS;
    });
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* found = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer("\\device\\test0", 0, &file, &found), STATUS_SUCCESS);
    EXPECT_EQ(found, dev);
    EXPECT_EQ(dev->referenceCount, 1);
    ObDereferenceObject(file);
    EXPECT_EQ(dev->referenceCount, 0);

    for (int i = 0; i < 2; ++i) {
        IRP* irp = IoBuildDeviceIoControlRequest(0x1234, dev, nullptr, 0, nullptr, 0, 1, nullptr);
        EXPECT_EQ(IoCallDriver(dev, irp), STATUS_SUCCESS);
        IoFreeIrp(irp);
    }
    EXPECT_TRUE(takeReport("completed twice"));

    ASSERT_EQ(IoGetDeviceObjectPointer("\\Device\\Test0", 0, &file, &found), STATUS_SUCCESS);
    IoDeleteDevice(dev);
    EXPECT_TRUE(takeReport("deleted while referenced"));
    // The file object outlives the device in this test only; drop it without touching the device.
    file->deviceObject = nullptr;
    ObDereferenceObject(file);
    EXPECT_EQ(IoGetDeviceObjectPointer("\\Device\\Test0", 0, &file, &found), STATUS_OBJECT_NAME_NOT_FOUND);
}
