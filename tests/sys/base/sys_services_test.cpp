// Driver services: counted memory, timers, locks, work items and time.
#include "tests/sys/sys_fixture.h"

#include <cstdint>
#include <ctime>

using platform::Scheduler;

// ---- memory ------------------------------------------------------------------------------------

struct AllocCase {
    // Size asked for, and whether the allocation has to succeed.
    uint32_t size;
    bool ok;
};

TEST_F(SysTest, CountedAllocationLimits) {
    // The limit is 0x400000 bytes (4 MiB), itself allowed; one byte more is refused, and so is
    // zero. The largest 32-bit value would wrap to a small one if anything were added to it before
    // the comparison.
    const AllocCase cases[] = {
        {0, false}, {1, true}, {0x400000, true}, {0x400001, false}, {0xFFFFFFFF, false}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.size);
        size_t poolBefore = machine().poolBlocks();
        MemDescriptor mem{};
        mem.size = c.size;
        mem.owner = "test";
        void* p = sys_AllocateMemory(&mem);
        EXPECT_EQ(p != nullptr, c.ok);
        // The descriptor follows the result in both outcomes, so a refused allocation leaves a
        // null address in it.
        EXPECT_EQ(mem.address, p);
        if (!c.ok) {
            // A refusal must leave no trace in the books: neither a pool block nor a counted one.
            EXPECT_EQ(machine().poolBlocks(), poolBefore);
            EXPECT_EQ(sys_AllocMemBlocks, 0u);
            continue;
        }
        EXPECT_EQ(sys_AllocMemBlocks, 1u);
        EXPECT_EQ(sys_AllocMemBytes, c.size);
        // The check value ties size and address together by XOR: size 0x10 at address 0x1000 gives
        // 0x1010. The free compares against it, so a change to either field shows.
        EXPECT_EQ(mem.check, uint64_t(c.size) ^ uint64_t(reinterpret_cast<uintptr_t>(p)));
        // The platform fills fresh pool with a pattern: the service zeroes it.
        auto* bytes = static_cast<uint8_t*>(p);
        EXPECT_EQ(bytes[0], 0);
        // First and last byte together show that the whole length was cleared. For size 1 they are
        // the same byte.
        EXPECT_EQ(bytes[c.size - 1], 0);
        sys_FreeMemory(&mem);
        // The free empties the descriptor, so a second free of it meets a null address and is
        // refused instead of returning the block twice.
        EXPECT_EQ(mem.address, nullptr);
        EXPECT_EQ(mem.size, 0u);
        EXPECT_EQ(sys_AllocMemBlocks, 0u);
        EXPECT_EQ(sys_AllocMemBytes, 0u);
        EXPECT_EQ(machine().poolBlocks(), poolBefore);
    }
    EXPECT_TRUE(traced("sys_AllocateMemory - reject length 0x0", 2));
    EXPECT_TRUE(traced("sys_AllocateMemory - reject length 0x400001", 2));
    // The owner text of the descriptor becomes the prefix of the allocation and free messages.
    EXPECT_TRUE(traced("test - alloc addr", 10));
    EXPECT_TRUE(traced("test - free addr", 10));
}

TEST_F(SysTest, CountedAllocationTagsThePool) {
    MemDescriptor mem{};
    mem.size = 16;
    ASSERT_NE(sys_AllocateMemory(&mem), nullptr);
    // The tag is looked for in the platform's own report, which shows that it reached the pool and
    // not just the trace.
    auto report = machine().poolReport(nullptr);
    bool tagged = false;
    for (auto& line : report)
        if (line.find("Vesk") != std::string::npos) tagged = true;
    EXPECT_TRUE(tagged) << "pool report does not name the tag";
    // No owner was set, so the message falls back to the name of the service.
    EXPECT_TRUE(traced("sys_AllocateMemory - alloc addr", 10));
    sys_FreeMemory(&mem);
}

TEST_F(SysTest, FreeWithTamperedDescriptorIsRefused) {
    MemDescriptor mem{};
    mem.size = 64;
    void* p = sys_AllocateMemory(&mem);
    ASSERT_NE(p, nullptr);
    size_t poolBefore = machine().poolBlocks();
    // The stored check value was made from 64, so size 65 no longer matches it. The service must
    // then touch neither the block, the counters nor the descriptor.
    mem.size = 65;
    sys_FreeMemory(&mem);
    EXPECT_TRUE(traced("sys_FreeMemory - memory descriptor corrupted", 2));
    EXPECT_EQ(mem.address, p);
    EXPECT_EQ(sys_AllocMemBlocks, 1u);
    EXPECT_EQ(sys_AllocMemBytes, 64u);
    EXPECT_EQ(machine().poolBlocks(), poolBefore);
    // With the true size back the free goes through, which shows that the refused call left the
    // check value and the address as they were.
    mem.size = 64;
    sys_FreeMemory(&mem);
    EXPECT_EQ(machine().poolBlocks(), poolBefore - 1);
}

TEST_F(SysTest, FreeOfNothingIsRefused) {
    MemDescriptor empty{};
    sys_FreeMemory(nullptr);
    sys_FreeMemory(&empty);
    // A null descriptor and a descriptor with a null address share one message, so two calls give
    // a count of 2.
    EXPECT_EQ(countTraced("sys_FreeMemory - illegal structure ptr or address", 2), 2);
    EXPECT_EQ(sys_AllocateMemory(nullptr), nullptr);
    EXPECT_TRUE(traced("sys_AllocateMemory - illegal structure ptr", 2));
}

TEST_F(SysTest, UnbalancedFreeIsReportedAndCountersStayAtZero) {
    MemDescriptor mem{};
    mem.size = 8;
    ASSERT_NE(sys_AllocateMemory(&mem), nullptr);
    // Subtracting one block and 8 bytes from zero would take the counters below it. They must stay
    // at 0, and the memory is still given back, as the null address shows.
    sys_AllocMemBlocks = 0; // as if some other path had miscounted
    sys_AllocMemBytes = 0;
    sys_FreeMemory(&mem);
    EXPECT_TRUE(traced("sys_FreeMemory - unbalanced call to memory allocator", 2));
    EXPECT_EQ(sys_AllocMemBlocks, 0u);
    EXPECT_EQ(sys_AllocMemBytes, 0u);
    EXPECT_EQ(mem.address, nullptr);
}

TEST_F(SysTest, UncountedAllocation) {
    // 0x500000 is above the limit of the counted service, which does not apply here. The index
    // 0x4FFFFF is the last byte of the block, so the clearing reached the end.
    void* p = sys_AllocMem(0x500000, "big");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(p)[0x4FFFFF], 0);
    EXPECT_EQ(sys_AllocMemBlocks, 0u);
    EXPECT_TRUE(traced("big - alloc ptr", 10));
    // The free takes the address of the pointer so that it can set the caller's copy to null. That
    // makes the next call with the same pointer a traced refusal.
    sys_FreeMem(&p, "big");
    EXPECT_EQ(p, nullptr);
    EXPECT_TRUE(traced("big - free ptr", 10));
    sys_FreeMem(&p, nullptr);
    // Where no name is given, the trace uses IDI in its place, for allocations as well as for
    // frees.
    EXPECT_TRUE(traced("IDI ==> return illegal (Null) ptr", 2));
    sys_FreeMem(nullptr, "x");
    EXPECT_TRUE(traced("x ==> return illegal (Null) ptr", 2));
    void* q = sys_AllocMem(4, nullptr);
    EXPECT_TRUE(traced("IDI - alloc ptr", 10));
    sys_FreeMem(&q, nullptr);
    // Both blocks of this test have gone back, and the refused frees changed nothing.
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

TEST_F(SysTest, MoveMemoryHandlesOverlap) {
    char up[] = "abcdefgh";
    // The target starts inside the source. Copying from the low end would read bytes it had just
    // written and give abababah, so this direction has to be copied from the high end.
    sys_MoveMemory(up + 2, up, 5);
    EXPECT_STREQ(up, "ababcdeh");
    char down[] = "abcdefgh";
    // Here the source starts inside the target, and copying from the low end is the right order.
    sys_MoveMemory(down, down + 2, 5);
    EXPECT_STREQ(down, "cdefgfgh");
    char same[] = "abc";
    sys_MoveMemory(same, same, 3);
    EXPECT_STREQ(same, "abc");
}

// ---- timers -------------------------------------------------------------------------------------

namespace {

// Filled in by the callback, because the timer's flags have changed again by the time the
// scheduler returns to the test.
struct TimerProbe {
    int runs = 0;
    uint32_t flagsSeen = 0;
    uint64_t lastMs = 0;
    void* contextSeen = nullptr;
    SysTimer* timerSeen = nullptr;
};

void probeCallback(void* context, SysTimer* timer, void*, void*) {
    auto* p = static_cast<TimerProbe*>(context);
    ++p->runs;
    p->flagsSeen = timer->flags;
    p->lastMs = Scheduler::instance().nowMs();
    p->contextSeen = context;
    p->timerSeen = timer;
}

// The timer holds the address of the probe next to it, so an object of this type must stay where
// it is while its timer is in use. Callback and context are set before the initialisation, which
// has to keep them.
struct TimerSetup {
    SysTimer timer{};
    TimerProbe probe;
    explicit TimerSetup(bool periodic) {
        timer.callback = probeCallback;
        timer.context = &probe;
        if (periodic)
            sys_InitializePeriodicTimer(&timer);
        else
            sys_InitializeTimer(&timer);
    }
};

} // namespace

TEST_F(SysTest, OneShotTimerFiresOnceAndDropsActive) {
    TimerSetup t(false);
    EXPECT_EQ(t.timer.flags, SYS_TIMER_INITIALIZED);
    EXPECT_EQ(sys_TimerActive(&t.timer), 0);
    uint64_t start = Scheduler::instance().nowMs();
    EXPECT_EQ(sys_SetTimer(&t.timer, 100), 1);
    EXPECT_EQ(sys_TimerActive(&t.timer), 1);
    // The test stops one millisecond short and then takes the last one, so a timer that is early
    // or late by a single millisecond fails.
    Scheduler::instance().runFor(99);
    EXPECT_EQ(t.probe.runs, 0);
    Scheduler::instance().runFor(1);
    EXPECT_EQ(t.probe.runs, 1);
    EXPECT_EQ(t.probe.lastMs - start, 100u);
    // ACTIVE is already gone while the callback runs and RUNNING is set. RUNNING is dropped once
    // the callback has returned, which leaves INITIALIZED alone.
    EXPECT_EQ(t.probe.flagsSeen, SYS_TIMER_INITIALIZED | SYS_TIMER_RUNNING);
    EXPECT_EQ(t.probe.contextSeen, &t.probe);
    EXPECT_EQ(t.probe.timerSeen, &t.timer);
    EXPECT_EQ(t.timer.flags, SYS_TIMER_INITIALIZED);
    Scheduler::instance().runFor(1000);
    EXPECT_EQ(t.probe.runs, 1);
}

TEST_F(SysTest, PeriodicTimerKeepsActiveUntilCancelled) {
    TimerSetup t(true);
    EXPECT_EQ(sys_SetPeriodicTimer(&t.timer, 50), 1);
    Scheduler::instance().runFor(200);
    // The runs fall at 50, 100, 150 and 200 ms; the one due exactly at the end of the period
    // counts.
    EXPECT_EQ(t.probe.runs, 4);
    // Unlike a one-shot timer, a periodic one stays ACTIVE during and after its callback. Only the
    // cancel clears the flag and empties the queue.
    EXPECT_EQ(t.probe.flagsSeen, SYS_TIMER_INITIALIZED | SYS_TIMER_ACTIVE | SYS_TIMER_RUNNING);
    EXPECT_EQ(t.timer.flags, SYS_TIMER_INITIALIZED | SYS_TIMER_ACTIVE);
    EXPECT_EQ(sys_CancelTimer(&t.timer), 1);
    EXPECT_EQ(t.timer.flags, SYS_TIMER_INITIALIZED);
    Scheduler::instance().runFor(200);
    EXPECT_EQ(t.probe.runs, 4);
    EXPECT_EQ(Scheduler::instance().queued(), 0u);
}

TEST_F(SysTest, SetTimerOnAnArmedTimerRearmsWithTheNewDelay) {
    TimerSetup t(false);
    uint64_t start = Scheduler::instance().nowMs();
    sys_SetTimer(&t.timer, 100);
    Scheduler::instance().runFor(50);
    // Set at 50 ms with a delay of 300, the timer is due at 350. It must not run at 100, where the
    // first setting would have ended, and it must run only once.
    sys_SetTimer(&t.timer, 300);
    Scheduler::instance().runFor(100); // the first delay has passed
    EXPECT_EQ(t.probe.runs, 0);
    Scheduler::instance().runFor(250);
    EXPECT_EQ(t.probe.runs, 1);
    EXPECT_EQ(t.probe.lastMs - start, 350u);
}

TEST_F(SysTest, CancelledTimerDoesNotFire) {
    TimerSetup t(false);
    sys_SetTimer(&t.timer, 10);
    EXPECT_EQ(sys_CancelTimer(&t.timer), 1);
    EXPECT_EQ(sys_TimerActive(&t.timer), 0);
    Scheduler::instance().runFor(100);
    EXPECT_EQ(t.probe.runs, 0);
    // Cancelling an idle timer is quiet.
    clearRecords();
    // The result is 1 for an idle timer too, so it tells that the timer was valid and not that
    // something was stopped.
    EXPECT_EQ(sys_CancelTimer(&t.timer), 1);
    EXPECT_FALSE(traced("Timer was queued"));
}

TEST_F(SysTest, QueuedTimerWithoutActiveFlagIsTraced) {
    TimerSetup t(false);
    sys_SetTimer(&t.timer, 10);
    // The flag and the platform's queue now disagree. Cancel has to go by the queue: trusting the
    // flag would leave the timer to fire into an owner that thinks it is stopped.
    t.timer.flags &= ~SYS_TIMER_ACTIVE; // the owner lost track of it
    EXPECT_EQ(sys_CancelTimer(&t.timer), 1);
    EXPECT_TRUE(traced("Timer was queued, but not ACTIVE flaged!", 3));
    Scheduler::instance().runFor(100);
    EXPECT_EQ(t.probe.runs, 0);
}

TEST_F(SysTest, UninitialisedTimerIsRefused) {
    // A zeroed timer lacks the INITIALIZED flag. Each call must return 0 for it, and the last
    // check shows that none of them queued anything.
    SysTimer t{};
    EXPECT_EQ(sys_SetTimer(&t, 10), 0);
    EXPECT_EQ(sys_SetPeriodicTimer(&t, 10), 0);
    EXPECT_EQ(sys_CancelTimer(&t), 0);
    EXPECT_EQ(sys_SetTimer(nullptr, 10), 0);
    EXPECT_EQ(sys_InitializeTimer(nullptr), 0);
    EXPECT_EQ(sys_TimerActive(nullptr), 0);
    EXPECT_EQ(Scheduler::instance().queued(), 0u);
}

namespace {
void rearmingCallback(void* context, SysTimer* timer, void*, void*) {
    auto* p = static_cast<TimerProbe*>(context);
    // The count is raised before the comparison, so the first and second run set the timer again
    // and the third does not: runs at 20, 40 and 60 ms.
    if (++p->runs < 3) sys_SetTimer(timer, 20);
}
} // namespace

TEST_F(SysTest, OneShotTimerMayRearmItselfFromItsCallback) {
    TimerSetup t(false);
    t.timer.callback = rearmingCallback;
    sys_SetTimer(&t.timer, 20);
    Scheduler::instance().runFor(1000);
    EXPECT_EQ(t.probe.runs, 3);
    // Setting the timer inside its callback works because ACTIVE was dropped before the call.
    // After the third run nobody sets it again, so it ends inactive.
    EXPECT_EQ(sys_TimerActive(&t.timer), 0);
}

// ---- locks --------------------------------------------------------------------------------------

TEST_F(SysTest, LockRaisesAndRestoresTheLevel) {
    // Acquire raises the processor to DISPATCH_LEVEL and release brings back the level from
    // before. Code between the two must therefore not wait or touch pageable memory.
    SysLock lock{};
    EXPECT_EQ(sys_InitializeLock(&lock), 1);
    EXPECT_EQ(lock.flags, SYS_LOCK_INITIALIZED);
    EXPECT_EQ(sys_AcquireLock(&lock), 1);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(lock.flags, SYS_LOCK_INITIALIZED | SYS_LOCK_ACQUIRED);
    EXPECT_TRUE(traced("sys_AcquireLock - ok", 11));
    EXPECT_EQ(sys_ReleaseLock(&lock), 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(traced("sys_ReleaseLock - ok", 11));
    EXPECT_EQ(sys_FreeLock(&lock), 1);
    EXPECT_TRUE(traced("sys_FreeLock - ok", 11));
    EXPECT_EQ(lock.flags, 0u);
}

// One wrong call and what it must give. The initialise field says whether the lock is set up
// first; the result can be 1 although the misuse is traced.
struct LockMisuseCase {
    const char* name;
    int (*call)(SysLock*);
    bool initialise;
    int result;
    const char* text;
};

TEST_F(SysTest, LockMisuseIsTracedAndRefused) {
    const LockMisuseCase cases[] = {
        {"acquire NULL", sys_AcquireLock, false, 0, "sys_AcquireLock - illegal structure ptr"},
        {"release NULL", sys_ReleaseLock, false, 0, "sys_ReleaseLock - illegal structure ptr"},
        {"free NULL", sys_FreeLock, false, 0, "sys_FreeLock - illegal structure ptr"},
        {"init NULL", sys_InitializeLock, false, 0, "sys_InitializeLock - illegal structure ptr"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        EXPECT_EQ(c.call(nullptr), c.result);
        EXPECT_TRUE(traced(c.text, 2));
    }
    const LockMisuseCase uninit[] = {
        {"acquire", sys_AcquireLock, false, 0, "sys_AcquireLock - structure not initialized"},
        {"release", sys_ReleaseLock, false, 0, "sys_ReleaseLock - structure not initialized"},
        {"free", sys_FreeLock, false, 0, "sys_FreeLock - structure not initialized"},
        {"release unacquired", sys_ReleaseLock, true, 1,
         "sys_ReleaseLock - lock always released, expect some trouble"},
    };
    for (auto& c : uninit) {
        SCOPED_TRACE(c.name);
        SysLock lock{};
        if (c.initialise) sys_InitializeLock(&lock);
        // Cleared after the set-up, so that only the call under test can supply the expected
        // message.
        clearRecords();
        EXPECT_EQ(c.call(&lock), c.result);
        EXPECT_TRUE(traced(c.text, 2));
        // Releasing a lock that was never acquired must not change the processor level, even
        // though the call returns 1.
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    }
    SysLock twice{};
    sys_InitializeLock(&twice);
    clearRecords();
    // A second initialisation is refused with 0, so it cannot wipe the state of a lock that is in
    // use.
    EXPECT_EQ(sys_InitializeLock(&twice), 0);
    EXPECT_TRUE(traced("sys_InitializeLock - lock already initialized", 1));
}

TEST_F(SysTest, LockTakenTwiceIsReportedByThePlatformAndTraced) {
    SysLock lock{};
    sys_InitializeLock(&lock);
    ASSERT_EQ(sys_AcquireLock(&lock), 1);
    // A real spin lock would spin forever when its holder takes it again. The platform reports it
    // and goes on, which lets the test see both the trace and the report.
    EXPECT_EQ(sys_AcquireLock(&lock), 1);
    EXPECT_TRUE(traced("sys_AcquireLock - lock always acquired, expect some trouble", 2));
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("taken twice"), std::string::npos) << reports[0];
    // One release gives the processor back at the level before the first acquire.
    EXPECT_EQ(sys_ReleaseLock(&lock), 1);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(platform::verifierTake().empty());
}

TEST_F(SysTest, FreeingAnAcquiredLockIsTraced) {
    SysLock lock{};
    sys_InitializeLock(&lock);
    sys_AcquireLock(&lock);
    // The free succeeds in spite of the trace and clears INITIALIZED, but it does not give the
    // spin lock back, so the processor level is still raised.
    EXPECT_EQ(sys_FreeLock(&lock), 1);
    EXPECT_TRUE(traced("sys_FreeLock - lock already acquired, expect some trouble", 2));
    EXPECT_EQ(lock.flags & SYS_LOCK_INITIALIZED, 0u);
    // Not initialised any more: a release is refused, so give the spin lock back directly.
    EXPECT_EQ(sys_ReleaseLock(&lock), 0);
    // This works because the free left the saved level in the structure. Without it the processor
    // would stay at DISPATCH_LEVEL for whatever runs next.
    KeReleaseSpinLock(&lock.spinLock, lock.savedIrql);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// ---- work items ---------------------------------------------------------------------------------

namespace {

struct WorkProbe {
    SysWorkItem item{};
    int runs = 0;
    uint32_t status = 0;
    bool rescheduleAfterDone = false;
    // The starting values 99 and -1 differ from the expected 0 and 1, so a routine that never ran
    // cannot pass for a good result.
    uint32_t pendingAtDone = 99;
    int idleAtDone = -1;
};

void workRoutine(NDIS_WORK_ITEM* ndisItem, void* context) {
    auto* p = static_cast<WorkProbe*>(context);
    // The platform hands over its own NDIS item, and the service finds the enclosing item from it.
    EXPECT_EQ(sys_WorkItemFrom(ndisItem), &p->item);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ++p->runs;
    // The run number is added to the status so that each run reports a value of its own: with 40
    // the first run gives 41.
    p->pendingAtDone = sys_WorkItemDoneStatus(&p->item, p->status + uint32_t(p->runs));
    p->idleAtDone = KeReadStateEvent(&p->item.idle.event);
    // Only the first run schedules again; otherwise the scheduler would never become idle.
    if (p->rescheduleAfterDone && p->runs == 1) sys_ScheduleWorkItem(&p->item);
}

} // namespace

TEST_F(SysTest, WorkItemScheduledTwiceRunsOnce) {
    WorkProbe p;
    p.status = 40;
    ASSERT_EQ(sys_InitializeWorkItem(&p.item, workRoutine, &p), 0);
    // A new item counts as idle, so waiting for one that was never scheduled does not block.
    EXPECT_EQ(KeReadStateEvent(&p.item.idle.event), 1);
    EXPECT_EQ(sys_ScheduleWorkItem(&p.item), 1u);
    // The second request finds a run pending and is folded into it: the result is 1 again, but the
    // count stays at 1.
    EXPECT_EQ(sys_ScheduleWorkItem(&p.item), 1u);
    EXPECT_EQ(p.item.pending, 1u);
    EXPECT_EQ(KeReadStateEvent(&p.item.idle.event), 0);
    Scheduler::instance().runUntilIdle();
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(p.item.pending, 0u);
    EXPECT_EQ(sys_WaitWorkItemStatus(&p.item), 41u);
}

TEST_F(SysTest, WaitWorkItemRunsThePendingWork) {
    WorkProbe p;
    p.status = 7;
    sys_InitializeWorkItem(&p.item, workRoutine, &p);
    sys_ScheduleWorkItem(&p.item);
    // The scheduler has not been run since the item was scheduled, so the wait itself has to let
    // the work go ahead. The status is 7 + 1 = 8.
    EXPECT_EQ(sys_WaitWorkItemStatus(&p.item), 8u);
    EXPECT_EQ(p.runs, 1);
    EXPECT_EQ(sys_WaitWorkItem(&p.item), 0u);
}

TEST_F(SysTest, WorkItemIsIdleOnlyOnceItsCountIsDown) {
    // The routine ends its run, then schedules again: the second request is a
    // run of its own, not folded into the run that was ending.
    WorkProbe p;
    p.rescheduleAfterDone = true;
    sys_InitializeWorkItem(&p.item, workRoutine, &p);
    sys_ScheduleWorkItem(&p.item);
    Scheduler::instance().runUntilIdle();
    // Had the count still been 1 when the routine scheduled again, the request would have been
    // taken as already pending and lost, leaving one run.
    EXPECT_EQ(p.runs, 2);
    // At each end of a run the count was already 0 when the item showed idle.
    EXPECT_EQ(p.pendingAtDone, 0u);
    EXPECT_EQ(p.idleAtDone, 1);
    EXPECT_EQ(p.item.pending, 0u);
    EXPECT_EQ(KeReadStateEvent(&p.item.idle.event), 1);
}

TEST_F(SysTest, WorkItemDoneWithoutARunIsReported) {
    WorkProbe p;
    sys_InitializeWorkItem(&p.item, workRoutine, &p);
    // There is no run to end, so the count must stay at 0 and not be taken below it.
    EXPECT_EQ(sys_WorkItemDone(&p.item), 0u);
    EXPECT_EQ(p.item.pending, 0u);
    EXPECT_TRUE(traced("sys_WorkItemDone: no run pending", 2));
}

TEST_F(SysTest, WorkItemWithoutRoutineIsRefused) {
    SysWorkItem item{};
    EXPECT_EQ(sys_InitializeWorkItem(&item, nullptr, nullptr), -1);
    EXPECT_EQ(sys_InitializeWorkItem(nullptr, workRoutine, nullptr), -1);
    // A missing routine and a missing item give the same message and the result -1; a good
    // initialisation gives 0.
    EXPECT_EQ(countTraced("sys_InitializeWorkItem: illegal parameter", 2), 2);
    EXPECT_EQ(sys_ScheduleWorkItem(nullptr), 0u);
}

// ---- time ---------------------------------------------------------------------------------------

TEST_F(SysTest, SystemTimeIsTheVirtualClockIn100nsSince1601) {
    uint64_t t0 = 0;
    sys_GetSystemTime(&t0);
    EXPECT_EQ(t0, SharedUserData()->SystemTime);
    Scheduler::instance().runFor(1500);
    uint64_t t1 = 0;
    sys_GetSystemTime(&t1);
    // A millisecond is 10000 units of 100 ns, so 1500 ms are 15000000 units. The clock is virtual
    // and moves only with the scheduler, so the difference can be compared exactly.
    EXPECT_EQ(t1 - t0, 1500u * 10000u);
    // 116444736000000000 is 1970-01-01 in these units; the clock runs in this century.
    std::time_t unix = std::time_t((t1 - 116444736000000000ull) / 10000000ull);
    std::tm tm{};
    gmtime_r(&unix, &tm);
    // The year in std::tm counts from 1900. A range is checked and not a fixed year, which is
    // enough to catch a wrong epoch or unit.
    EXPECT_GE(tm.tm_year + 1900, 2000);
    EXPECT_LT(tm.tm_year + 1900, 2100);
}
