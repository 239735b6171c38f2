// Kernel stand-in over the scheduler: levels, spin locks, events and waits,
// DPCs and kernel timers, pool, delays, the I/O manager.
#include "platform/kernel.h"
#include "platform/kernel_raise.h"
#include "platform/work_item.h"
#include "platform/machine.h"
#include "platform/internal.h"
#include "platform/serial_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>

using namespace platform;

namespace platform {

bool requirePassive(const char* fn) {
    // Only reports and answers. The wait and delay calls back out on false, while IoCreateDevice
    // and IoGetDeviceObjectPointer go on regardless.
    if (current().irql > PASSIVE_LEVEL) {
        verifierFail("level", "%s called at level %d (passive level required)", fn, current().irql);
        return false;
    }
    return true;
}

std::string lowerAscii(std::string s) {
    // The cast matters: tolower is undefined for a negative char other than EOF.
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace platform

namespace {

constexpr uint32_t kLockMagic = 0x4b4c434b;  // 'KLCK'
constexpr uint32_t kEventMagic = 0x4b45564e; // 'KEVN'
constexpr uint32_t kDpcMagic = 0x4b445043;   // 'KDPC'
constexpr uint32_t kTimerMagic = 0x4b544d52; // 'KTMR'
constexpr uint32_t kIrpMagic = 0x49525021;   // 'IRP!'
// ObDereferenceObject tells a file from a device by the first 32 bits of the object, so the mark
// must stay the first member.
constexpr uint32_t kFileMagic = 0x46494c45;  // 'FILE'

Scheduler& sched() { return Scheduler::instance(); }

[[gnu::cold, gnu::noinline]] void levelTooHigh(const char* fn) {
    verifierFail("level", "%s called at level %d (dispatch level or below required)", fn, current().irql);
}

// The callers below ignore the result and carry on after the report, so a call at too high a level
// still does its work.
bool requireAtMostDispatch(const char* fn) {
    if (current().irql > DISPATCH_LEVEL) [[unlikely]] {
        levelTooHigh(fn);
        return false;
    }
    return true;
}

// The cancel lock of code that runs outside any machine.
KSPIN_LOCK g_cancelLock = {kLockMagic, 0, nullptr, "cancel"};

// Acquire and release each look the lock up again, so both must run with the same current machine
// or the release reaches another lock.
KSPIN_LOCK* cancelLock() {
    Machine* m = current().machine;
    return m ? &m->cancelLock : &g_cancelLock;
}

// Runs the scheduler from a waiting passive caller until `done` or `deadline`.
// Returns true when done.
bool waitUntil(const std::function<bool()>& done, const int64_t* timeout100ns) {
    auto& s = sched();
    if (!timeout100ns) {
        // Wait without limit: something queued must end it.
        if (s.runUntil(done, 24ull * 3600 * 1000)) return true;
        // The limit passed above is one day in milliseconds; reaching it counts as never ending.
        verifierFail("wait", "a wait without time-out never ended (nothing left to run)");
        return false;
    }
    int64_t t = *timeout100ns;
    // Negative means relative to now, otherwise an absolute time, in 100-ns units: -50000 at time
    // 20000 gives a deadline of 70000.
    uint64_t deadline = t < 0 ? s.now() + uint64_t(-t) : uint64_t(t);
    if (deadline <= s.now()) {
        // The deadline has passed already, but work that is due still gets one run before the
        // condition is tested.
        s.runDue();
        return done();
    }
    // Rounded up to whole milliseconds so the wait is not cut short: 10001 units left give 2 ms,
    // 10000 give 1.
    uint64_t ms = (deadline - s.now() + 9999) / 10000;
    return s.runUntil(done, ms);
}

} // namespace

extern "C" {

// ---- levels ----------------------------------------------------------------

KIRQL KeGetCurrentIrql() { return current().irql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    KIRQL cur = current().irql;
    // A wrong direction is reported, yet the level is set as asked, here and in KeLowerIrql.
    if (newIrql < cur) verifierFail("level", "KeRaiseIrql to %d below the current level %d", newIrql, cur);
    if (oldIrql) *oldIrql = cur;
    current().irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    KIRQL cur = current().irql;
    if (newIrql > cur) verifierFail("level", "KeLowerIrql to %d above the current level %d", newIrql, cur);
    current().irql = newIrql;
}

// ---- spin locks -----------------------------------------------------------

void KeInitializeSpinLock(KSPIN_LOCK* lock) {
    lock->magic = kLockMagic;
    lock->depthTag = 0;
    lock->owner = nullptr;
    if (!lock->name) lock->name = "";
}

// The verifier's reports of lock misuse, out of the lock calls' way (every
// frame takes dozens of locks; none of these happens on a sound path).
[[gnu::cold, gnu::noinline]] static void lockUninitialised(KSPIN_LOCK* lock) {
    verifierFail("spin lock", "acquire of an uninitialised spin lock %p", (void*)lock);
    // Marked as initialised so that the same lock is not reported again at its next acquire.
    lock->magic = kLockMagic;
}
[[gnu::cold, gnu::noinline]] static void lockTakenTwice(KSPIN_LOCK* lock) {
    verifierFail("spin lock", "spin lock %p taken twice by the same holder", (void*)lock);
}
[[gnu::cold, gnu::noinline]] static void lockStillHeld(KSPIN_LOCK* lock) {
    verifierFail("spin lock", "spin lock %p is still held by a holder that returned to the scheduler", (void*)lock);
}
[[gnu::cold, gnu::noinline]] static void lockNotHeld(KSPIN_LOCK* lock) {
    verifierFail("spin lock", "release of spin lock %p that is not held", (void*)lock);
}
[[gnu::cold, gnu::noinline]] static void lockNotOwner(KSPIN_LOCK* lock) {
    verifierFail("spin lock", "spin lock %p released by a non-owner", (void*)lock);
}

// The slow acquire reports misuse and leaves the level alone; its callers deal with that.
static void acquire(KSPIN_LOCK* lock) {
    if (lock->magic != kLockMagic) [[unlikely]]
        lockUninitialised(lock);
    // The owner is the number of the running frame stored as a pointer value. It is only compared,
    // never dereferenced.
    void* me = reinterpret_cast<void*>(uintptr_t(current().frame));
    if (lock->owner == me) [[unlikely]] {
        lockTakenTwice(lock);
        // Neither the owner nor locksHeld changes, so one release frees the lock and a second one
        // is reported as not held.
        return; // a real processor would spin for ever
    }
    if (lock->owner) [[unlikely]]
        lockStillHeld(lock);
    // After the report of a lock left behind, the new holder takes it over so that the run can go
    // on.
    lock->owner = me;
    current().locksHeld++;
}

// Both refusals leave owner and locksHeld untouched, which keeps the count equal to what this
// frame really took.
static void release(KSPIN_LOCK* lock) {
    void* me = reinterpret_cast<void*>(uintptr_t(current().frame));
    if (lock->owner == nullptr) [[unlikely]] {
        lockNotHeld(lock);
        return;
    }
    if (lock->owner != me) [[unlikely]] {
        lockNotOwner(lock);
        return;
    }
    lock->owner = nullptr;
    current().locksHeld--;
}

// The lock calls run dozens of times per frame: each checks in one test
// that it is on the sound path (level allowed, record initialised, lock free
// or held by this holder as the release expects) and does the work inline;
// anything else goes to the full sequence below, which makes the verifier's
// reports in their order.
[[gnu::noinline]] static KIRQL acquireChecked(KSPIN_LOCK* lock) {
    requireAtMostDispatch("KeAcquireSpinLock");
    // The level is read before anything raises it, because the caller needs it back at release.
    KIRQL old = current().irql;
    acquire(lock);
    // Raises only: a caller already above dispatch level was reported and keeps its level.
    if (current().irql < DISPATCH_LEVEL) current().irql = DISPATCH_LEVEL;
    return old;
}

static inline KIRQL acquireRaise(KSPIN_LOCK* lock) {
    Context& c = current();
    KIRQL old = c.irql;
    // Any owner goes to the checked path, even this frame itself; acquire() then tells a double
    // take from a lock left held.
    if (old > DISPATCH_LEVEL || lock->magic != kLockMagic || lock->owner) [[unlikely]]
        return acquireChecked(lock);
    lock->owner = reinterpret_cast<void*>(uintptr_t(c.frame));
    c.locksHeld++;
    // No comparison is needed, as the test above let through only levels up to dispatch.
    c.irql = DISPATCH_LEVEL;
    return old;
}

KIRQL KeAcquireSpinLockRaiseToDpc(KSPIN_LOCK* lock) { return acquireRaise(lock); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    KIRQL old = acquireRaise(lock);
    if (oldIrql) *oldIrql = old;
}

// The level is restored even when release() refused the lock, so a reported misuse does not leave
// the caller at dispatch level.
[[gnu::noinline]] static void releaseChecked(KSPIN_LOCK* lock, KIRQL oldIrql) {
    release(lock);
    current().irql = oldIrql;
}

// A holder's frame is never 0 (host code is frame 1, each item run a later
// one), so a lock its holder releases is never free.
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
    Context& c = current();
    if (lock->owner != reinterpret_cast<void*>(uintptr_t(c.frame))) [[unlikely]]
        return releaseChecked(lock, oldIrql);
    lock->owner = nullptr;
    c.locksHeld--;
    // The level comes from the caller, not from the lock, so nested locks must be released in
    // reverse order. With A taken at 0 and B at 2, releasing A first with level 0 would leave B
    // held at passive level.
    c.irql = oldIrql;
}

// Being below dispatch level is reported but not corrected, and the lock is taken all the same.
[[gnu::noinline]] static void acquireAtDpcChecked(KSPIN_LOCK* lock) {
    if (current().irql < DISPATCH_LEVEL)
        verifierFail("level", "KeAcquireSpinLockAtDpcLevel called at level %d", current().irql);
    acquire(lock);
}

// Leaves the level as it is and hands back no old one, so it pairs with
// KeReleaseSpinLockFromDpcLevel.
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    Context& c = current();
    if (c.irql < DISPATCH_LEVEL || lock->magic != kLockMagic || lock->owner) [[unlikely]]
        return acquireAtDpcChecked(lock);
    lock->owner = reinterpret_cast<void*>(uintptr_t(c.frame));
    c.locksHeld++;
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    Context& c = current();
    if (lock->owner != reinterpret_cast<void*>(uintptr_t(c.frame))) [[unlikely]]
        return release(lock);
    lock->owner = nullptr;
    c.locksHeld--;
}

// One cancel lock per machine, as there is one per computer.
void IoAcquireCancelSpinLock(KIRQL* oldIrql) { KeAcquireSpinLock(cancelLock(), oldIrql); }

void IoReleaseCancelSpinLock(KIRQL oldIrql) { KeReleaseSpinLock(cancelLock(), oldIrql); }

// ---- events ---------------------------------------------------------------------

void KeInitializeEvent(KEVENT* ev, int notification, int signalled) {
    ev->magic = kEventMagic;
    ev->notification = notification;
    // Any non-zero value is stored as 1, so the previous states that set and reset return are 0 or
    // 1.
    ev->signalled = signalled ? 1 : 0;
}

int32_t KeSetEvent(KEVENT* ev) {
    if (ev->magic != kEventMagic) verifierFail("event", "KeSetEvent on an uninitialised event %p", (void*)ev);
    int32_t prev = ev->signalled;
    // No waiter is woken from here: a waiting caller runs the scheduler and sees the flag when its
    // condition is tested next.
    ev->signalled = 1;
    return prev;
}

int32_t KeResetEvent(KEVENT* ev) {
    int32_t prev = ev->signalled;
    ev->signalled = 0;
    return prev;
}

// Only a look: unlike a successful wait, it does not use up the signal of a non-notification
// event.
int32_t KeReadStateEvent(const KEVENT* ev) { return ev->signalled; }

NTSTATUS KeWaitForSingleObject(KEVENT* ev, const int64_t* timeout100ns) {
    if (ev->magic != kEventMagic) {
        verifierFail("event", "wait on an uninitialised event %p", (void*)ev);
        return STATUS_UNSUCCESSFUL;
    }
    // A zero time-out is a poll. It never runs the scheduler, so it is allowed above passive
    // level.
    bool zeroWait = timeout100ns && *timeout100ns == 0;
    // At a raised level a real wait ends here with a time-out, even if the event is signalled.
    if (!zeroWait && !requirePassive("KeWaitForSingleObject")) return STATUS_TIMEOUT;
    // Applies to polls and to events already signalled as well; the wait goes on after the report.
    if (current().locksHeld) verifierFail("wait", "wait while holding %d spin lock(s)", current().locksHeld);
    // A signalled event is taken at once without running other work. Otherwise the condition reads
    // the event again and again, so the event must outlive the wait.
    bool ok = ev->signalled || (!zeroWait && waitUntil([ev] { return ev->signalled != 0; }, timeout100ns));
    if (!ok) return STATUS_TIMEOUT;
    // Without `notification`, one successful wait uses the signal up: a second poll straight after
    // the first returns STATUS_TIMEOUT.
    if (!ev->notification) ev->signalled = 0;
    return STATUS_SUCCESS;
}

// ---- DPCs and timers ---------------------------------------------------------------

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context) {
    // Not for a DPC that is queued: clearing `queued` and `ticket` would lose hold of an item that
    // still runs.
    dpc->magic = kDpcMagic;
    dpc->queued = 0;
    dpc->routine = routine;
    dpc->context = context;
    dpc->arg1 = dpc->arg2 = nullptr;
    dpc->ticket = 0;
}

int KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2) {
    if (dpc->magic != kDpcMagic) {
        verifierFail("dpc", "KeInsertQueueDpc on an uninitialised DPC %p", (void*)dpc);
        return 0;
    }
    // A queued DPC is not queued twice, and the arguments of the first call stand: inserting (1,
    // 2) and then (3, 4) runs once with 1 and 2.
    if (dpc->queued) return 0;
    dpc->queued = 1;
    dpc->arg1 = arg1;
    dpc->arg2 = arg2;
    auto& ctx = current();
    // The item holds only the pointer and reads routine and arguments when it runs, so the record
    // must stay alive until then or be removed first.
    dpc->ticket = sched().postDriverWork(sched().now(), ctx.machine, ctx.image, RunLevel::Dispatch, [dpc] {
        // Cleared before the routine runs, so that the routine can queue its own DPC again.
        dpc->queued = 0;
        dpc->ticket = 0;
        dpc->routine(dpc, dpc->context, dpc->arg1, dpc->arg2);
    }, "DPC");
    return 1;
}

int KeRemoveQueueDpc(KDPC* dpc) {
    // The flag is already 0 once the routine has started, so a running DPC cannot be taken back
    // and gives 0.
    if (!dpc->queued) return 0;
    sched().cancel(dpc->ticket);
    dpc->queued = 0;
    dpc->ticket = 0;
    return 1;
}

// Forgets the ticket as well, so an armed timer must be cancelled before it is initialised again.
void KeInitializeTimer(KTIMER* timer) {
    timer->magic = kTimerMagic;
    timer->armed = 0;
    timer->dpc = nullptr;
    timer->periodMs = 0;
    timer->ticket = 0;
}

[[gnu::cold, gnu::noinline]] static void timerUninitialised(KTIMER* timer) {
    verifierFail("timer", "KeSetTimer on an uninitialised timer %p", (void*)timer);
    // Gives the checked set below sound fields to go on with: not armed and no ticket.
    KeInitializeTimer(timer);
}

} // extern "C"

// A timer's expiry: the work runs on the setter's machine and image (the
// context gives them back), and the one pointer it holds keeps it free of an
// allocation of its own.
namespace {
struct TimerExpiry {
    KTIMER* timer;
    void operator()() const {
        // Read up front, because the timer is not touched again once the routine has been entered.
        KDPC* dpc = timer->dpc;
        if (timer->periodMs > 0) {
            // The next period: this item again, on its machine and image.
            auto& s = sched();
            // The new ticket is stored before the routine runs and `armed` stays 1, so the routine
            // can stop its own periodic timer with KeCancelTimer. A period of 5 ms adds 50000
            // units to the time of this expiry.
            timer->ticket = s.repost(s.now() + uint64_t(timer->periodMs) * 10000);
        } else {
            // A one-shot timer is disarmed first, so its routine can set it again as a fresh
            // timer.
            timer->armed = 0;
            timer->ticket = 0;
        }
        // The routine is called directly, not through KeInsertQueueDpc: `queued` stays as it was,
        // KeRemoveQueueDpc cannot stop it, and both arguments are null. Without a DPC the expiry
        // only updates the timer.
        if (dpc) dpc->routine(dpc, dpc->context, nullptr, nullptr);
    }
};
} // namespace

// The due time of a timer set for `dueTime100ns` at `now`.
static inline uint64_t timerDue(int64_t dueTime100ns, uint64_t now) {
    // A relative time within the machine's 1 ms clock tick expires at the
    // next tick, as a kernel's timer does (a 100-ns re-arm does not spin).
    if (dueTime100ns < 0 && -dueTime100ns < 10000) return (now / 10000 + 1) * 10000;
    // At time 25000 a due time of -20000 gives 45000, while -1 falls under the tick rule above and
    // gives 30000. Zero and positive values are absolute times.
    return dueTime100ns < 0 ? now + uint64_t(-dueTime100ns) : uint64_t(dueTime100ns);
}

// The whole sequence, for every case: reports, a timer armed already, any
// due time.
[[gnu::noinline]] static int setTimerChecked(KTIMER* timer, int64_t dueTime100ns, int32_t periodMs, KDPC* dpc) {
    Context& c = current();
    if (c.irql > DISPATCH_LEVEL) [[unlikely]]
        levelTooHigh("KeSetTimer");
    if (timer->magic != kTimerMagic) [[unlikely]]
        timerUninitialised(timer);
    auto& s = sched();
    // Kept from before the change, since the caller is told whether the timer was armed already.
    const int wasArmed = timer->armed;
    const uint64_t due = timerDue(dueTime100ns, s.now());
    // The queued expiry reads DPC and period through the timer, so these new values also apply to
    // an expiry that is merely moved.
    timer->dpc = dpc;
    timer->periodMs = periodMs;
    timer->armed = 1;
    // An armed timer set again moves its queued expiry (the work stays);
    // one whose expiry is running or gone is armed anew.
    if (wasArmed) {
        // The moved expiry also takes on the machine and image of the caller that set it last. A
        // result of 0 means there was nothing to move.
        if (const uint64_t t = s.requeue(timer->ticket, due, c.machine, c.image)) {
            timer->ticket = t;
            return wasArmed;
        }
        // The old ticket is given up before a new expiry is posted, so that the timer does not end
        // up with two.
        s.cancel(timer->ticket);
    }
    timer->ticket = s.postDriverWork(due, c.machine, c.image, RunLevel::Dispatch, TimerExpiry{timer}, "timer");
    return wasArmed;
}

// Every way of setting a timer (the kernel's calls and the framework's
// miniport timers) comes here directly. The usual set, of a timer not armed
// at a sound level, for the time the clock stands at (a miniport timer of
// 0 ms), is done here without a call; anything else goes the whole way.
int platform::setTimer(KTIMER* timer, int64_t dueTime100ns, int32_t periodMs, KDPC* dpc) {
    Context& c = current();
    Scheduler* s = detail::g_scheduler.load(std::memory_order_acquire);
    // With no scheduler yet, the checked path is taken, which gets one through sched().
    if (c.irql > DISPATCH_LEVEL || timer->magic != kTimerMagic || timer->armed || !s) [[unlikely]]
        return setTimerChecked(timer, dueTime100ns, periodMs, dpc);
    uint64_t ticket;
    // Nothing in the timer has changed up to here, so when the post is refused the checked path
    // starts from the state the caller left.
    if (!s->postDriverWorkHere(timerDue(dueTime100ns, s->now()), c.machine, c.image, RunLevel::Dispatch,
                               TimerExpiry{timer}, "timer", &ticket)) [[unlikely]]
        return setTimerChecked(timer, dueTime100ns, periodMs, dpc);
    // Can be filled in after the post, because the expiry holds only the timer's address and reads
    // these when it runs.
    timer->dpc = dpc;
    timer->periodMs = periodMs;
    timer->armed = 1;
    timer->ticket = ticket;
    // The fast path is entered only by a timer that was not armed, hence 0.
    return 0;
}

extern "C" {

int KeSetTimerEx(KTIMER* timer, int64_t dueTime100ns, int32_t periodMs, KDPC* dpc) {
    return setTimer(timer, dueTime100ns, periodMs, dpc);
}

// Period 0 makes it a one-shot timer.
int KeSetTimer(KTIMER* timer, int64_t dueTime100ns, KDPC* dpc) { return setTimer(timer, dueTime100ns, 0, dpc); }

int KeCancelTimer(KTIMER* timer) {
    // An uninitialised timer counts as not armed and is not reported, unlike in the set calls.
    if (timer->magic != kTimerMagic) return 0;
    // A cancel finds what it cancels: the expiry was still queued.
    const int wasArmed = timer->armed && sched().cancel(timer->ticket);
    // Done even when the cancel found nothing, so a later set does not try to move a stale ticket.
    timer->armed = 0;
    timer->ticket = 0;
    return wasArmed;
}

// ---- pool ---------------------------------------------------------------------

static Machine* poolMachine(const char* fn) {
    // Pool blocks belong to a machine, so without a current one the callers get null and give up
    // after the report.
    Machine* m = current().machine;
    if (!m) verifierFail("pool", "%s outside any machine", fn);
    return m;
}

void* ExAllocatePoolWithQuotaTag(int poolType, size_t size, uint32_t tag) {
    // A request above the quota fails quietly, before any level or machine check; one of exactly
    // the quota still goes through.
    if (size > kProcessPoolQuota) return nullptr;
    return ExAllocatePoolWithTag(poolType, size, tag);
}

// The pool type is ignored. The block is the current machine's and must be freed while that
// machine is current.
void* ExAllocatePoolWithTag(int, size_t size, uint32_t tag) {
    requireAtMostDispatch("ExAllocatePoolWithTag");
    Machine* m = poolMachine("ExAllocatePoolWithTag");
    if (!m) return nullptr;
    return m->poolAllocate(size, tag);
}

// The tag is not compared with the one given at allocation.
void ExFreePoolWithTag(void* p, uint32_t) { ExFreePool(p); }

void ExFreePool(void* p) {
    requireAtMostDispatch("ExFreePool");
    if (!p) {
        // Unlike free() in C, a NULL block is reported here.
        verifierFail("pool", "free of a NULL block");
        return;
    }
    Machine* m = poolMachine("ExFreePool");
    if (!m) return;
    if (!m->poolFree(p)) verifierFail("pool", "free of %p, which is not a live block of this machine", p);
}

// ---- delays ------------------------------------------------------------------------

void KeStallExecutionProcessor(uint32_t microseconds) {
    auto& s = sched();
    // One microsecond is 10 clock units, so a stall of 50 moves the clock on by 500. There is no
    // level check.
    s.advanceTo(s.now() + uint64_t(microseconds) * 10);
}

NTSTATUS KeDelayExecutionThread(const int64_t* interval100ns) {
    // Above passive level the call returns at once with success, without sleeping.
    if (!requirePassive("KeDelayExecutionThread")) return STATUS_SUCCESS;
    if (current().locksHeld) verifierFail("wait", "sleep while holding %d spin lock(s)", current().locksHeld);
    auto& s = sched();
    int64_t t = interval100ns ? *interval100ns : 0;
    // Same sign rule as in waitUntil. A null interval counts as 0, an absolute time that is never
    // ahead of the clock.
    uint64_t target = t < 0 ? s.now() + uint64_t(-t) : uint64_t(t);
    s.sleepTo(target);
    return STATUS_SUCCESS;
}

// ---- I/O manager -------------------------------------------------------------------

NTSTATUS IoCreateDevice(DRIVER_OBJECT* drv, uint32_t extensionSize, const char* name, uint32_t deviceType,
                        DEVICE_OBJECT** dev) {
    // The result is ignored: a call at a raised level is reported and still creates the device.
    requirePassive("IoCreateDevice");
    Machine* m = current().machine;
    if (!m || !dev) return STATUS_INVALID_PARAMETER;
    return m->createDevice(drv, extensionSize, name ? name : "", deviceType, dev);
}

void IoDeleteDevice(DEVICE_OBJECT* dev) {
    Machine* m = current().machine;
    if (!m || !dev) return;
    m->deleteDevice(dev);
}

NTSTATUS IoCreateSymbolicLink(const char* linkName, const char* deviceName) {
    Machine* m = current().machine;
    if (!m || !linkName || !deviceName) return STATUS_INVALID_PARAMETER;
    // A planned failure is returned before the link is added, so there is nothing to undo.
    if (NTSTATUS st = takeFailure("IoCreateSymbolicLink")) return st;
    return m->addLink(linkName, deviceName) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(const char* linkName) {
    Machine* m = current().machine;
    if (!m || !linkName) return STATUS_INVALID_PARAMETER;
    return m->removeLink(linkName) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoGetDeviceObjectPointer(const char* name, uint32_t, FILE_OBJECT** file, DEVICE_OBJECT** dev) {
    requirePassive("IoGetDeviceObjectPointer");
    Machine* m = current().machine;
    if (!m || !name || !file || !dev) return STATUS_INVALID_PARAMETER;
    DEVICE_OBJECT* d = m->findDevice(name);
    if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
    auto* f = new FILE_OBJECT{kFileMagic, d};
    // This reference belongs to the file object. The caller gives it back by dereferencing the
    // file, not the device.
    d->referenceCount++;
    *file = f;
    *dev = d;
    return STATUS_SUCCESS;
}

void ObReferenceObject(void* object) {
    if (!object) return;
    auto* magic = static_cast<uint32_t*>(object);
    // Only a device object is counted here; other kinds are left alone without a report.
    if (*magic == kDeviceMagic) static_cast<DEVICE_OBJECT*>(object)->referenceCount++;
}

void ObDereferenceObject(void* object) {
    if (!object) {
        verifierFail("object", "dereference of a NULL object");
        return;
    }
    auto* magic = static_cast<uint32_t*>(object);
    // A file object has no count of its own: one dereference returns its device reference and
    // frees it.
    if (*magic == kFileMagic) {
        auto* f = static_cast<FILE_OBJECT*>(object);
        if (f->deviceObject) f->deviceObject->referenceCount--;
        f->magic = 0;
        delete f;
    } else if (*magic == kDeviceMagic) {
        auto* d = static_cast<DEVICE_OBJECT*>(object);
        // Reaching zero does not delete the device; that is left to IoDeleteDevice.
        if (--d->referenceCount < 0) verifierFail("object", "device object %p dereferenced below zero", object);
    } else {
        verifierFail("object", "dereference of an unknown object %p", object);
    }
}

IRP* IoBuildDeviceIoControlRequest(uint32_t code, DEVICE_OBJECT* dev, void* in, uint32_t inLen, void* out,
                                   uint32_t outLen, int internal, KEVENT* event) {
    auto* irp = new IRP{};
    irp->magic = kIrpMagic;
    irp->majorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    irp->ioControlCode = code;
    irp->inputBuffer = in;
    irp->inputLength = inLen;
    irp->outputBuffer = out;
    irp->outputLength = outLen;
    irp->status = STATUS_PENDING;
    irp->userEvent = event;
    // One location per device in the stack, held between 1 and kIrpMaxStackSize; a null device
    // gets 1.
    irp->stackCount = int8_t(dev && dev->stackSize > 1 ? std::min<int>(dev->stackSize, kIrpMaxStackSize) : 1);
    // Starts one past the last location and counts down with each send. With 3 locations it starts
    // at 4, and the first IoCallDriver makes it 3, which is stack[2].
    irp->currentLocation = int8_t(irp->stackCount + 1);
    // The location the first driver will see as its current one, filled in before the send.
    IO_STACK_LOCATION* next = &irp->stack[irp->stackCount - 1];
    next->majorFunction = uint8_t(irp->majorFunction);
    next->ioControlCode = code;
    next->argument1 = internal ? in : nullptr;
    if (Machine* m = current().machine) {
        // The machine is remembered in the IRP, so sending and freeing reach it whatever machine
        // is current by then.
        irp->internal = m;
        m->irpBuilt(irp, dev);
    }
    return irp;
}

NTSTATUS IoCallDriver(DEVICE_OBJECT* dev, IRP* irp) {
    if (!dev || !irp || irp->magic != kIrpMagic) {
        verifierFail("irp", "IoCallDriver with a bad device or IRP");
        return STATUS_INVALID_PARAMETER;
    }
    requireAtMostDispatch("IoCallDriver");
    if (auto* m = static_cast<Machine*>(irp->internal)) m->irpSent(irp, dev);
    irp->device = dev;
    if (irp->stackCount > 0) {
        // A reused IRP (it came back to its owner) starts over.
        if (irp->currentLocation == irp->stackCount + 1) irp->completed = 0;
        // An IRP with 2 locations starts at 3 and can go down twice, to 2 and 1; a third send is
        // refused here.
        if (irp->currentLocation <= 1) {
            verifierFail("irp", "IRP %p sent with no stack location left", (void*)irp);
            return STATUS_INVALID_PARAMETER;
        }
        --irp->currentLocation;
        IO_STACK_LOCATION* loc = &irp->stack[irp->currentLocation - 1];
        loc->deviceObject = dev;
        // The owner of an IRP from IoAllocateIrp describes the request in the stack location, so
        // the codes used for dispatch are copied from there at each send.
        if (irp->ioAllocated) {
            irp->majorFunction = loc->majorFunction;
            irp->ioControlCode = loc->ioControlCode;
        }
    }
    // A request from outside any driver (an application's file call) enters
    // the driver that owns the device, as every other way into a driver does:
    // what its dispatch allocates is that driver's, seen by its pool report
    // and by its unload's leak check.
    std::optional<MachineScope> entered;
    // A driver calling down already has an image and keeps it. The scope lasts until this function
    // returns, so it covers the dispatch and the checks after it.
    if (!current().image && current().machine)
        if (DriverImage* owner = current().machine->imageOf(dev->driverObject))
            entered.emplace(current().machine, owner, current().irql);
    NTSTATUS st;
    auto* holder = static_cast<DeviceRecord*>(dev->internal);
    // The driver's own table comes first, then the dispatch function in the device's record; a
    // request that neither takes is completed as not supported.
    if (dev->driverObject && irp->majorFunction <= IRP_MJ_MAXIMUM_FUNCTION &&
        dev->driverObject->majorFunction[irp->majorFunction]) {
        st = dev->driverObject->majorFunction[irp->majorFunction](dev, irp);
    } else if (holder && holder->dispatch) {
        st = holder->dispatch(dev, irp);
    } else {
        irp->status = STATUS_NOT_SUPPORTED;
        irp->information = 0;
        IoCompleteRequest(irp, 0);
        st = STATUS_NOT_SUPPORTED;
    }
    // Pending is accepted if the IRP was marked or has completed meanwhile; any other status
    // promises that it is already complete.
    if (st == STATUS_PENDING) {
        if (!irp->pending && !irp->completed)
            verifierFail("irp", "dispatch returned pending without marking IRP %p pending", (void*)irp);
    } else if (!irp->completed) {
        verifierFail("irp", "dispatch returned 0x%08x without completing IRP %p", st, (void*)irp);
    }
    return st;
}

void IoMarkIrpPending(IRP* irp) {
    if (irp) irp->pending = 1;
}

PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) {
    if (!irp) return nullptr;
    // The old routine tells who owns the cancel: a driver that gets null back knows the routine
    // was already taken or never set.
    PDRIVER_CANCEL old = irp->cancelRoutine;
    irp->cancelRoutine = routine;
    return old;
}

int IoCancelIrp(IRP* irp) {
    if (!irp || irp->magic != kIrpMagic || irp->completed) return 0;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Set even when there is no routine to call. Completion then follows the on-cancel flag
    // instead of the success and error flags.
    irp->cancel = 1;
    // Taken out under the cancel lock, so it runs once at most and completion does not find it
    // still set.
    PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return 0;
    }
    // The routine is entered with the cancel lock held and must release it itself, passing this
    // level.
    irp->cancelIrql = irql;
    routine(irp->device, irp);
    return 1;
}

void IoCompleteRequest(IRP* irp, int) {
    if (!irp || irp->magic != kIrpMagic) {
        verifierFail("irp", "completion of a bad IRP %p", (void*)irp);
        return;
    }
    if (irp->completed) {
        verifierFail("irp", "IRP %p completed twice", (void*)irp);
        return;
    }
    if (irp->cancelRoutine)
        verifierFail("irp", "IRP %p completed with its cancel routine still set", (void*)irp);
    // Stays set when a completion routine keeps the IRP; sending it again from the top location or
    // IoReuseIrp clears it.
    irp->completed = 1;
    // Unwind the stack locations: each caller's completion routine runs as
    // asked; one that keeps the IRP ends the completion here.
    while (irp->stackCount > 0 && irp->currentLocation <= irp->stackCount) {
        IO_STACK_LOCATION* loc = &irp->stack[irp->currentLocation - 1];
        PIO_COMPLETION_ROUTINE routine = loc->completionRoutine;
        uint8_t control = loc->control;
        void* context = loc->context;
        // Moved up before the call, so the routine sees its own location as the current one. With
        // 2 locations and the lower driver completing, the routine stored in stack[0] runs with
        // location 2 current.
        ++irp->currentLocation;
        // Read anew for each location, because a completion routine may change the status. Failure
        // codes have the top bit set and so are negative.
        bool ok = int32_t(irp->status) >= 0;
        bool call = routine && (irp->cancel ? (control & SL_INVOKE_ON_CANCEL) != 0
                                            : (control & (ok ? SL_INVOKE_ON_SUCCESS : SL_INVOKE_ON_ERROR)) != 0);
        if (!call) continue;
        // Whoever created the IRP has no location of its own, so its routine gets a null device.
        DEVICE_OBJECT* caller =
            irp->currentLocation <= irp->stackCount ? irp->stack[irp->currentLocation - 1].deviceObject : nullptr;
        // The routine may have freed the IRP, so it is not touched again; the event and the final
        // callback are skipped too.
        if (routine(caller, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
    }
    if (irp->userEvent) KeSetEvent(irp->userEvent);
    // Comes last, as nothing here reads the IRP afterwards and the callback may free it.
    if (irp->completionRoutine) irp->completionRoutine(irp, irp->completionContext);
}

void IoFreeIrp(IRP* irp) {
    if (!irp || irp->magic != kIrpMagic) return;
    // An IRP from IoAllocateIrp that was never sent may go without completing. In the other cases
    // the report is made and the IRP is freed anyway.
    if (!irp->completed && (!irp->ioAllocated || irp->device)) verifierFail("irp", "IRP %p freed before it completed", (void*)irp);
    if (auto* m = static_cast<Machine*>(irp->internal)) m->irpFreed(irp);
    irp->magic = 0;
    delete irp;
}

IRP* IoAllocateIrp(int8_t stackSize, int) {
    if (stackSize < 1 || stackSize > kIrpMaxStackSize) return nullptr;
    auto* irp = new IRP{};
    IoInitializeIrp(irp, sizeof(IRP), stackSize);
    // Set after IoInitializeIrp, which overwrites the whole record; the same holds for `internal`
    // below.
    irp->ioAllocated = 1;
    if (Machine* m = current().machine) {
        irp->internal = m;
        m->irpBuilt(irp, nullptr);
    }
    return irp;
}

// The same for every stack size, so a caller's own packet must always hold a full IRP.
uint16_t IoSizeOfIrp(int8_t) { return uint16_t(sizeof(IRP)); }

void IoInitializeIrp(IRP* irp, uint16_t packetSize, int8_t stackSize) {
    if (!irp || packetSize < sizeof(IRP) || stackSize < 1 || stackSize > kIrpMaxStackSize) {
        verifierFail("irp", "IoInitializeIrp with a bad packet (%u bytes, %d locations)", packetSize, stackSize);
        return;
    }
    *irp = IRP{};
    irp->magic = kIrpMagic;
    irp->status = STATUS_PENDING;
    irp->stackCount = stackSize;
    irp->currentLocation = int8_t(stackSize + 1);
}

void IoReuseIrp(IRP* irp, NTSTATUS status) {
    if (!irp || irp->magic != kIrpMagic) return;
    if (irp->cancelRoutine) verifierFail("irp", "IRP %p reused with its cancel routine set", (void*)irp);
    // Saved because IoInitializeIrp wipes the record. Completion routines, event and device are
    // not kept and must be set again.
    void* internal = irp->internal;
    uint8_t allocated = irp->ioAllocated;
    int8_t count = irp->stackCount;
    IoInitializeIrp(irp, sizeof(IRP), count);
    irp->internal = internal;
    irp->ioAllocated = allocated;
    irp->status = status;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    // A location above stackCount means that the IRP was not sent yet or has come back to its
    // owner.
    if (!irp || irp->currentLocation < 1 || irp->currentLocation > irp->stackCount) {
        verifierFail("irp", "IRP %p has no current stack location", (void*)irp);
        return nullptr;
    }
    return &irp->stack[irp->currentLocation - 1];
}

IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    if (!irp || irp->currentLocation < 2) {
        verifierFail("irp", "IRP %p has no next stack location", (void*)irp);
        return nullptr;
    }
    // The location that the next IoCallDriver makes current: with 3 current this is stack[1], and
    // after the send 2 is current, again stack[1].
    return &irp->stack[irp->currentLocation - 2];
}

void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, int onSuccess, int onError,
                            int onCancel) {
    // The routine is stored in the location of the driver below, so it must be set before
    // IoCallDriver moves on.
    IO_STACK_LOCATION* loc = IoGetNextIrpStackLocation(irp);
    if (!loc) return;
    loc->completionRoutine = routine;
    loc->context = context;
    // Replaces earlier flags; with all three off the routine is never called.
    loc->control = uint8_t((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                           (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

void platform_WriteEventLog(uint32_t code, const char* const* strings, int count) {
    Machine* m = current().machine;
    if (!m) return;
    EventLogEntry e{code, {}};
    for (int i = 0; i < count; ++i) e.strings.push_back(strings[i] ? strings[i] : "");
    m->eventLog().push_back(std::move(e));
}

struct IO_WORKITEM {
    DEVICE_OBJECT* dev;
    // Non-zero only while the item is queued, which is how IoFreeWorkItem knows what to cancel.
    uint64_t ticket;
};

// The caller owns the item and ends it with IoFreeWorkItem; running it does not free it.
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* dev) { return new IO_WORKITEM{dev, 0}; }

void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, int, void* context) {
    auto& ctx = current();
    // Runs at passive level, so a routine queued from a DPC may wait or sleep.
    item->ticket = sched().postDriverWork(sched().now(), ctx.machine, ctx.image, RunLevel::Passive,
                                          [item, routine, context] {
                                              // Cleared first, and the item is not used after the
                                              // routine is entered, so the routine may free it or
                                              // queue it again.
                                              item->ticket = 0;
                                              routine(item->dev, context);
                                          },
                                          "work item");
}

void IoFreeWorkItem(IO_WORKITEM* item) {
    if (!item) return;
    // A queued item must be cancelled before the delete, or its run would use freed memory.
    if (item->ticket) sched().cancel(item->ticket);
    delete item;
}

} // extern "C"
