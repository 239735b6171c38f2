// Driver services: counted memory, timers, spin locks, work items and time.
#include "sys/base/sys_services.h"

#include "sys/base/dbg.h"
#include "platform/kernel_raise.h"

#include <atomic>
#include <cstring>

// Wraps kernel and NDIS primitives in calls that check their arguments, trace a refusal and keep
// their state in a record the caller owns. A record is set up first, by filling in its size or by
// an initialise call, and its flags or pending count then decide what later calls do. Counted
// blocks go through a descriptor that is sealed on allocation and verified on release, and these
// two counters follow them. Timer callbacks update the flags that the set and cancel calls read.
// Work items run from schedule to done, with an event that lets other threads wait for the end.
uint32_t sys_AllocMemBlocks = 0;
uint32_t sys_AllocMemBytes = 0;

// ---- memory ----------------------------------------------------------------------------

static uint64_t memCheckWord(const MemDescriptor* mem) {
    // For size 0x100, address 0x2000 and flags 0 the word is 0x2100. If the size changes after the
    // allocation, the comparison in sys_FreeMemory fails.
    return uint64_t(mem->size) ^ (uint64_t(reinterpret_cast<uintptr_t>(mem->address)) | mem->flags);
}

// The caller fills in size and owner beforehand; address, flags and check are written here.
void* sys_AllocateMemory(MemDescriptor* mem) {
    if (!mem) {
        DBG_F("sys_AllocateMemory - illegal structure ptr");
        return nullptr;
    }
    // Cleared before the size is tested, so after every later failure the descriptor holds no
    // block and sys_FreeMemory refuses it. A descriptor that still owns a block must not be passed
    // in, because its address is lost here.
    mem->address = nullptr;
    // The limit itself is allowed: 0x400000 bytes pass, 0x400001 are rejected.
    if (mem->size == 0 || mem->size > kSysMaxCountedBlock) {
        DBG_F("sys_AllocateMemory - reject length 0x%lx", (unsigned long)mem->size);
        return nullptr;
    }
    void* block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, mem->size, kSysPoolTag) != NDIS_STATUS_SUCCESS || !block) {
        DBG_F("sys_AllocateMemory - failed to alloc %ld bytes", (long)mem->size);
        return nullptr;
    }
    std::memset(block, 0, mem->size);
    mem->flags = 0;
    mem->address = block;
    // Computed last because it covers the flags and the address set just above.
    mem->check = memCheckWord(mem);
    sys_AllocMemBlocks += 1;
    sys_AllocMemBytes += mem->size;
    if (mem->owner)
        DBG_M("%s - alloc addr %p / %d bytes", mem->owner, block, (int)mem->size);
    else
        DBG_M("sys_AllocateMemory - alloc addr %p / %d bytes", block, (int)mem->size);
    return block;
}

void sys_FreeMemory(MemDescriptor* mem) {
    if (!mem || !mem->address) {
        DBG_F("sys_FreeMemory - illegal structure ptr or address");
        return;
    }
    // On a mismatch neither address nor size can be relied on, so the block is not released and
    // the counters stay as they are.
    if (mem->check != memCheckWord(mem)) {
        DBG_F("sys_FreeMemory - memory descriptor corrupted");
        return;
    }
    // The counters serve diagnostics; an unbalanced free is reported and
    // leaves them at zero rather than wrapping round.
    if (sys_AllocMemBlocks == 0) {
        DBG_F("sys_FreeMemory - unbalanced call to memory allocator");
    } else {
        sys_AllocMemBlocks -= 1;
    }
    sys_AllocMemBytes = sys_AllocMemBytes >= mem->size ? sys_AllocMemBytes - mem->size : 0;
    if (mem->owner)
        DBG_M("%s - free addr %p / %d bytes", mem->owner, mem->address, (int)mem->size);
    else
        DBG_M("sys_FreeMemory - free addr %p / %d bytes", mem->address, (int)mem->size);
    // Copies are taken because the fields are cleared before the release call, which still needs
    // the values.
    void* block = mem->address;
    uint32_t size = mem->size;
    uint32_t flags = mem->flags;
    // With the address gone, a second free of the same descriptor stops at the first check.
    mem->address = nullptr;
    mem->check = 0;
    // The size has to be filled in again before the descriptor is used for another allocation.
    mem->size = 0;
    NdisFreeMemory(block, size, flags);
}

// Uncounted variant: there is no descriptor, no size limit and no effect on the counters. Blocks
// from here go back through sys_FreeMem, not sys_FreeMemory.
void* sys_AllocMem(uint32_t size, const char* owner) {
    if (!owner) owner = "IDI";
    void* block = nullptr;
    if (NdisAllocateMemoryWithTag(&block, size, kSysPoolTag) != NDIS_STATUS_SUCCESS || !block) {
        DBG_F("sys_AllocMem - failed to alloc %ld bytes", (long)size);
        return nullptr;
    }
    std::memset(block, 0, size);
    DBG_M("%s - alloc ptr %p len %ld", owner, block, (long)size);
    return block;
}

// Takes the address of the caller's pointer so that it can be set to null, which makes a repeated
// free a traced refusal.
void sys_FreeMem(void** block, const char* owner) {
    if (!owner) owner = "IDI";
    if (!block || !*block) {
        DBG_F("%s ==> return illegal (Null) ptr", owner);
        return;
    }
    DBG_M("%s - free ptr %p", owner, *block);
    NdisFreeMemory(*block, 0, 0);
    *block = nullptr;
}

// Source and destination may overlap. Null pointers and a zero length are ignored without a trace.
void sys_MoveMemory(void* dst, const void* src, uint32_t length) {
    if (dst == src || length == 0 || !dst || !src) return;
    std::memmove(dst, src, length);
}

// ---- timers ------------------------------------------------------------------------------

static void sys_TimerCallback(void* ss1, void* context, void* ss2, void* ss3) {
    (void)ss1;
    auto* t = static_cast<SysTimer*>(context);
    // ACTIVE goes before the callback runs, so the callback can arm the timer again with
    // sys_SetTimer and that new ACTIVE flag survives.
    t->flags &= ~SYS_TIMER_ACTIVE;
    t->flags |= SYS_TIMER_RUNNING;
    if (t->callback) t->callback(t->context, t, ss2, ss3);
    // The record is written after the callback returns, so the callback must not free it.
    t->flags &= ~SYS_TIMER_RUNNING;
}

static void sys_PeriodicTimerCallback(void* ss1, void* context, void* ss2, void* ss3) {
    (void)ss1;
    auto* t = static_cast<SysTimer*>(context);
    // Unlike the one-shot callback this leaves ACTIVE set, since a periodic timer stays queued
    // until it is cancelled.
    t->flags |= SYS_TIMER_RUNNING;
    if (t->callback) t->callback(t->context, t, ss2, ss3);
    t->flags &= ~SYS_TIMER_RUNNING;
}

int sys_InitializeTimer(SysTimer* timer) {
    if (!timer) {
        DBG_F("sys_InitializeTimer - illegal structure ptr");
        return 0;
    }
    NdisMInitializeTimer(&timer->timer, timer->miniport, sys_TimerCallback, timer);
    // Assigned rather than combined, which drops ACTIVE and RUNNING; a timer must not be armed
    // when it is initialised again.
    timer->flags = SYS_TIMER_INITIALIZED;
    return 1;
}

// Pairs with sys_SetPeriodicTimer: the callback installed here keeps ACTIVE across expiries.
int sys_InitializePeriodicTimer(SysTimer* timer) {
    if (!timer) {
        DBG_F("sys_InitializePeriodicTimer - illegal structure ptr");
        return 0;
    }
    NdisMInitializeTimer(&timer->timer, timer->miniport, sys_PeriodicTimerCallback, timer);
    timer->flags = SYS_TIMER_INITIALIZED;
    return 1;
}

// A timer that was never initialised has no NDIS timer to arm or cancel.
static bool timerUsable(SysTimer* timer, const char* who) {
    if (!timer) {
        DBG_F("%s - illegal structure ptr", who);
        return false;
    }
    if (!(timer->flags & SYS_TIMER_INITIALIZED)) {
        DBG_F("%s - structure not initialized", who);
        return false;
    }
    return true;
}

int sys_SetTimer(SysTimer* timer, uint32_t ms) {
    if (!timerUsable(timer, "sys_SetTimer")) return 0;
    if (timer->flags & SYS_TIMER_ACTIVE) {
        int cancelled = 0;
        NdisMCancelTimer(&timer->timer, &cancelled);
    }
    // Set before arming, because a short timer may fire at once and clear the flag; setting it
    // afterwards would mark an expired timer as active.
    timer->flags |= SYS_TIMER_ACTIVE;
    NdisMSetTimer(&timer->timer, ms);
    return 1;
}

int sys_SetPeriodicTimer(SysTimer* timer, uint32_t ms) {
    if (!timerUsable(timer, "sys_SetPeriodicTimer")) return 0;
    if (timer->flags & SYS_TIMER_ACTIVE) {
        int cancelled = 0;
        NdisMCancelTimer(&timer->timer, &cancelled);
    }
    timer->flags |= SYS_TIMER_ACTIVE;
    NdisMSetPeriodicTimer(&timer->timer, ms);
    return 1;
}

// Returns 1 for an initialised timer even if nothing was queued.
int sys_CancelTimer(SysTimer* timer) {
    if (!timerUsable(timer, "sys_CancelTimer")) return 0;
    int cancelled = 0;
    if (timer->flags & SYS_TIMER_ACTIVE) {
        NdisMCancelTimer(&timer->timer, &cancelled);
        timer->flags &= ~SYS_TIMER_ACTIVE;
    } else {
        // The cancel is tried without ACTIVE too, so a timer queued behind the flag's back is
        // stopped and reported.
        NdisMCancelTimer(&timer->timer, &cancelled);
        if (cancelled) DBG_E("Timer was queued, but not ACTIVE flaged!");
    }
    return 1;
}

int sys_TimerActive(const SysTimer* timer) {
    if (!timer) return 0;
    // A one-shot timer reads 0 inside its own callback until it is armed again; a periodic one
    // reads 1 until cancelled.
    return (timer->flags & SYS_TIMER_INITIALIZED) && (timer->flags & SYS_TIMER_ACTIVE) ? 1 : 0;
}

// ---- locks -------------------------------------------------------------------------------

int sys_InitializeLock(SysLock* lock) {
    if (!lock) {
        DBG_F("sys_InitializeLock - illegal structure ptr");
        return 0;
    }
    // The flags are read before anything is written, so the record must be zeroed before its first
    // use. Refusing a second call keeps a held lock from being reset.
    if (lock->flags & SYS_LOCK_INITIALIZED) {
        DBG_L("sys_InitializeLock - lock already initialized");
        return 0;
    }
    lock->reserved = nullptr;
    std::memset(&lock->spinLock, 0, sizeof lock->spinLock);
    KeInitializeSpinLock(&lock->spinLock);
    lock->savedIrql = PASSIVE_LEVEL;
    // Written last, as sys_AcquireLock goes by this flag; the assignment also clears an old
    // ACQUIRED.
    lock->flags = SYS_LOCK_INITIALIZED;
    return 1;
}

int sysRefuseAcquire(const SysLock* lock) {
    if (!lock)
        DBG_F("sys_AcquireLock - illegal structure ptr");
    else
        DBG_F("sys_AcquireLock - structure not initialized");
    return 0;
}

int sysRefuseRelease(const SysLock* lock) {
    if (!lock)
        DBG_F("sys_ReleaseLock - illegal structure ptr");
    else
        DBG_F("sys_ReleaseLock - structure not initialized");
    return 0;
}

void sysAcquiredTwice() {
    DBG_F("sys_AcquireLock - lock always acquired, expect some trouble");
}

// Returns 1, which sys_ReleaseLock passes on, without touching the spin lock.
int sysReleasedTwice() {
    DBG_F("sys_ReleaseLock - lock always released, expect some trouble");
    return 1;
}

int sys_FreeLock(SysLock* lock) {
    if (!lock) {
        DBG_F("sys_FreeLock - illegal structure ptr");
        return 0;
    }
    if (!(lock->flags & SYS_LOCK_INITIALIZED)) {
        DBG_F("sys_FreeLock - structure not initialized");
        return 0;
    }
    if (lock->flags & SYS_LOCK_ACQUIRED)
        DBG_F("sys_FreeLock - lock already acquired, expect some trouble");
    else
        DBG_S("sys_FreeLock - ok");
    // Allows sys_InitializeLock again; until then acquire and release are refused.
    lock->flags &= ~SYS_LOCK_INITIALIZED;
    return 1;
}

// ---- work items ----------------------------------------------------------------------------

static std::atomic_ref<uint32_t> pendingOf(SysWorkItem* item) {
    return std::atomic_ref<uint32_t>(item->pending);
}

// Returns 0 for success and -1 for bad parameters, unlike the timer and lock initialisers, which
// return 1 and 0.
int sys_InitializeWorkItem(SysWorkItem* item, NDIS_PROC routine, void* context) {
    if (!item || !routine) {
        DBG_F("sys_InitializeWorkItem: illegal parameter");
        return -1;
    }
    NdisInitializeWorkItem(&item->item, routine, context);
    item->pending = 0;
    item->result = 0;
    NdisInitializeEvent(&item->idle);
    // Starts signalled, so a wait before the first schedule returns at once.
    NdisSetEvent(&item->idle);
    return 0;
}

uint32_t sys_ScheduleWorkItem(SysWorkItem* item) {
    if (!item) {
        DBG_F("sys_ScheduleWorkItem: illegal parameter");
        return 0;
    }
    auto pending = pendingOf(item);
    // The caller that sees 0 starts the run. If two requests arrive together, one gets 0 and
    // schedules, the other gets 1 and takes its count back.
    uint32_t before = pending.fetch_add(1);
    if (before == 0) {
        // Reset before scheduling; done afterwards, it could wipe out the signal of a run that had
        // already finished.
        NdisResetEvent(&item->idle);
        item->result = 0;
        if (NdisScheduleWorkItem(&item->item) != NDIS_STATUS_SUCCESS) {
            // Nothing will run: the item is idle again.
            DBG_F("sys_ScheduleWorkItem: NdisScheduleWorkItem failed");
            pending.fetch_sub(1);
            NdisSetEvent(&item->idle);
            return 0;
        }
        return before + 1;
    }
    // A run is pending already; it will do the work of this request too.
    return pending.fetch_sub(1) - 1;
}

uint32_t sys_WorkItemDone(SysWorkItem* item) {
    if (!item) {
        DBG_F("sys_WorkItemDone: illegal parameter");
        return 0;
    }
    // Count down before the item shows idle: a schedule that comes in between
    // then finds the count at 0 and starts a new run instead of being folded
    // into the run that is ending.
    auto pending = pendingOf(item);
    uint32_t now = pending.load();
    // The count is unsigned, so taking 1 from 0 would wrap to 0xffffffff and block later
    // schedules.
    if (now == 0) {
        DBG_F("sys_WorkItemDone: no run pending");
    } else {
        now = pending.fetch_sub(1) - 1;
    }
    if (now == 0) NdisSetEvent(&item->idle);
    return now;
}

uint32_t sys_WorkItemDoneStatus(SysWorkItem* item, uint32_t value) {
    if (!item) {
        DBG_F("sys_WorkItemDone: illegal parameter");
        return 0;
    }
    // Stored before the event is signalled, so a waiter that wakes finds the value.
    item->result = value;
    return sys_WorkItemDone(item);
}

uint32_t sys_WaitWorkItem(SysWorkItem* item) {
    if (!item) {
        DBG_F("sys_WaitWorkItem: illegal parameter");
        return 0;
    }
    // A timeout of 0 makes NdisWaitEvent wait without limit, so the caller must be able to block.
    NdisWaitEvent(&item->idle, 0);
    return pendingOf(item).load();
}

uint32_t sys_WaitWorkItemStatus(SysWorkItem* item) {
    if (!item) {
        DBG_F("sys_WaitWorkItem: illegal parameter");
        return 0;
    }
    NdisWaitEvent(&item->idle, 0);
    // A new schedule sets the result to 0, so read it before starting another run.
    return item->result;
}

// ---- time ------------------------------------------------------------------------------------

void sys_GetSystemTime(uint64_t* time) {
    if (!time) return;
    *time = SharedUserData()->SystemTime;
}
