// Soft timers on the virtual clock: the edge cases of starting, restarting,
// stopping and delivering, driven by the 20 ms tick, and the two rules of the
// driver's timers that the stack relies on.
#include "tests/softstack/softstack_fixture.h"

namespace {

// These tests arm soft timers, advance them one tick at a time and compare the values that
// callbacks append to this list with the expected order. The tests read a timer's state from its
// counter: positive while running, -1 between expiry and delivery, 0 when idle or refused. Several
// end by checking that the free node count is back at kSoftTimerNodes, which exposes a lost node.
// The last test leaves soft timers and checks when a SysTimer with zero delay runs.
std::vector<uint64_t> fired;

void recordCallback(uint64_t user) {
    fired.push_back(user);
}

int32_t selfCounter = 0;
int selfRuns = 0;
// Rearms itself from inside its own delivery, twice: started with 100, it records 100, 101 and
// 102, and the third run stops the chain. This needs the counter to have left -1 before the
// callback runs, because a start on -1 is ignored.
void restartSelf(uint64_t user) {
    fired.push_back(user);
    if (++selfRuns < 3) stimer_start(&selfCounter, 2, user + 1, nullptr, nullptr, restartSelf, 0);
}

struct TimerTest : MsgPoolTest {
    void SetUp() override {
        MsgPoolTest::SetUp();
        std::memset(&SoftTimerLock, 0, sizeof SoftTimerLock);
        sys_InitializeLock(&SoftTimerLock);
        stimer_init_pool(kSoftTimerNodes);
        stimer_ticked = 0;
        fired.clear();
        selfRuns = 0;
        selfCounter = 0;
    }
    // One 20 ms tick and the pass's delivery.
    void tick() {
        stimer_tick();
        if (stimer_ticked) {
            // Cleared before the run, so that the clear cannot wipe out a flag raised while
            // stimer_run is working.
            stimer_ticked = 0;
            stimer_run();
        }
    }
};

} // namespace

TEST_F(TimerTest, ExpiryAfterItsTicks) {
    int32_t a = 0, b = 0;
    stimer_start(&a, 1, 11, nullptr, nullptr, recordCallback, 0);
    stimer_start(&b, 50, 22, nullptr, nullptr, recordCallback, 0);
    tick();
    EXPECT_EQ(fired, std::vector<uint64_t>{11});
    EXPECT_EQ(a, 0);
    // One tick has already passed, so b goes from 49 down to 1 here and expires on the 50th tick,
    // not earlier.
    for (int i = 0; i < 48; ++i) tick();
    EXPECT_EQ(fired.size(), 1u);
    EXPECT_EQ(b, 1);
    tick();
    EXPECT_EQ(fired, (std::vector<uint64_t>{11, 22}));
    EXPECT_EQ(stimer_free_nodes(), kSoftTimerNodes);
}

TEST_F(TimerTest, EdgeCases) {
    struct Case {
        const char* name;
        void (*run)(std::vector<uint64_t>& expect, int32_t* c);
    };
    const Case cases[] = {
        {"a restart keeps the first callback and value",
         [](std::vector<uint64_t>& expect, int32_t* c) {
             stimer_start(c, 5, 1, nullptr, nullptr, recordCallback, 0);
             // The restart passes a null callback and the value 2, yet delivery must still record
             // 1; only the tick count is replaced.
             stimer_start(c, 2, 2, nullptr, nullptr, nullptr, 0);
             EXPECT_EQ(*c, 2);
             expect = {1};
         }},
        {"a stop after the expiry tick suppresses the delivery",
         [](std::vector<uint64_t>& expect, int32_t* c) {
             stimer_start(c, 1, 3, nullptr, nullptr, recordCallback, 0);
             // Calls stimer_tick directly, not tick(), to hold the timer in the state between
             // expiry and delivery.
             stimer_tick();
             EXPECT_EQ(*c, -1);
             stimer_stop(c);
             EXPECT_EQ(*c, 0);
             expect = {};
         }},
        {"a start on -1 does nothing; the pending expiry is delivered",
         [](std::vector<uint64_t>& expect, int32_t* c) {
             stimer_start(c, 1, 4, nullptr, nullptr, recordCallback, 0);
             stimer_tick();
             // Had this start been accepted, its 9 ticks would outlast the 6 that follow, leaving
             // the counter nonzero and a node in use.
             stimer_start(c, 9, 5, nullptr, nullptr, recordCallback, 0);
             EXPECT_EQ(*c, -1);
             expect = {4};
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fired.clear();
        int32_t c = 0;
        std::vector<uint64_t> expect;
        k.run(expect, &c);
        // Six ticks outlast the longest first start of 5, so a leftover from before a restart or
        // stop would show up as an extra delivery.
        for (int i = 0; i < 6; ++i) tick();
        EXPECT_EQ(fired, expect);
        EXPECT_EQ(c, 0);
        EXPECT_EQ(stimer_free_nodes(), kSoftTimerNodes);
    }
}

TEST_F(TimerTest, SameTickExpiriesComeInReverseOfTheActiveList) {
    // The active list holds the latest start first; the tick moves each
    // expiring node to the head of the expired list, and the run delivers
    // from that head: the reverse of the active list's order.
    int32_t c[3] = {};
    for (int i = 0; i < 3; ++i) stimer_start(&c[i], 2, uint64_t(i), nullptr, nullptr, recordCallback, 0);
    tick();
    tick();
    // The active list is 2, 1, 0; moving each to the expired head gives 0, 1, 2, which is the
    // order of the starts.
    EXPECT_EQ(fired, (std::vector<uint64_t>{0, 1, 2}));
}

TEST_F(TimerTest, ACallbackRestartsItsOwnTimerOnAFreshNode) {
    stimer_start(&selfCounter, 2, 100, nullptr, nullptr, restartSelf, 0);
    // The deliveries fall on ticks 2, 4 and 6; the remaining four ticks show that no fourth one
    // follows.
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(fired, (std::vector<uint64_t>{100, 101, 102}));
    EXPECT_EQ(selfCounter, 0);
    EXPECT_EQ(stimer_free_nodes(), kSoftTimerNodes);
}

TEST_F(TimerTest, ExpiryPostsAMessageAndSchedulesTheTask) {
    MsgList q{};
    int32_t c = 0;
    stimer_start(&c, 1, 0x1234FF05, &q, nullptr, nullptr, 0);
    tick();
    ASSERT_NE(q.head, nullptr);
    // The message code is the low 16 bits of the timer's value: 0x1234FF05 gives 0xFF05.
    EXPECT_EQ(msg_code(q.head), 0xFF05);
    EXPECT_EQ(msg_length(q.head), 0);
    msg_queue_free_head(&q);
}

TEST_F(TimerTest, AllNodesInUseRefusesAStartWithATraceLine) {
    int32_t c[kSoftTimerNodes + 1] = {};
    for (uint32_t i = 0; i < kSoftTimerNodes; ++i) stimer_start(&c[i], 5, i, nullptr, nullptr, recordCallback, 0);
    // Drops the trace of the successful starts, so the count below covers the refused one alone.
    clearRecords();
    stimer_start(&c[kSoftTimerNodes], 5, 99, nullptr, nullptr, recordCallback, 0);
    EXPECT_EQ(c[kSoftTimerNodes], 0);
    EXPECT_EQ(countLines(records(), "stimer_start FATAL no free timer"), 1);
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_EQ(fired.size(), kSoftTimerNodes);
}

TEST_F(TimerTest, ExpiryWithoutAFreeChunkStillCallsBack) {
    // Holds every chunk so that the expiry cannot post its message; the list is kept to give the
    // chunks back at the end.
    std::vector<MsgBuf*> all;
    while (MsgBuf* m = msg_alloc()) all.push_back(m);
    MsgList q{};
    int32_t c = 0;
    stimer_start(&c, 1, 7, &q, nullptr, recordCallback, 0);
    tick();
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(fired, std::vector<uint64_t>{7});
    for (MsgBuf* m : all) msg_free(m);
}

// ---- the driver's timers under the stack ------------------------------------------------

namespace {
std::vector<int> order;
void zeroDelay(void*, SysTimer*, void*, void*) {
    order.push_back(2);
}
} // namespace

TEST_F(SysTest, AZeroDelayTimerRunsAtTheNextDispatchNotInline) {
    SysTimer t{};
    t.callback = zeroDelay;
    sys_InitializeTimer(&t);
    order.clear();
    // Arming from inside dispatch work tells the two behaviours apart: an inline call would record
    // 2 before 1.
    platform::Scheduler::instance().postAfterMs(0, &machine(), platform::RunLevel::Dispatch, [&] {
        sys_SetTimer(&t, 0);
        order.push_back(1); // the arming work goes on first
    });
    platform::Scheduler::instance().runFor(0);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // A re-arm cancels first: one run only.
    order.clear();
    sys_SetTimer(&t, 0);
    sys_SetTimer(&t, 0);
    platform::Scheduler::instance().runFor(0);
    EXPECT_EQ(order, (std::vector<int>{2}));
}
