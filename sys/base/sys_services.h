// Driver services over the kernel and NDIS primitives: counted memory, timers
// with state flags, spin locks that remember their state, work items that can
// be waited for, the system time and ASCII <-> counted wide string conversion.
// The rest of the driver calls these, never the primitives directly.
#pragma once

#include "platform/kernel_raise.h"
#include "platform/ndis.h"
#include "sys/base/dbg.h"

#include <cstddef>
#include <cstdint>

// Pool tag of every allocation of the driver: "Vesk" in memory order.
constexpr uint32_t kSysPoolTag = 0x6b736556;

// Largest block sys_AllocateMemory hands out.
constexpr uint32_t kSysMaxCountedBlock = 0x400000;

// ---- memory ----------------------------------------------------------------------
struct MemDescriptor {
    uint64_t check;    // size XOR (address OR flags)
    uint32_t flags;    // always 0; passed to the release call
    void* address;     // NULL when nothing is allocated
    uint32_t size;     // filled by the caller before the allocation
    const char* owner; // may be NULL; named in the memory trace lines
};

// Live counted blocks and their bytes (management "AllocMemBlocks" / "AllocMemBytes").
extern uint32_t sys_AllocMemBlocks;
extern uint32_t sys_AllocMemBytes;

void* sys_AllocateMemory(MemDescriptor* mem);
void sys_FreeMemory(MemDescriptor* mem);
void* sys_AllocMem(uint32_t size, const char* owner);
void sys_FreeMem(void** block, const char* owner);
void sys_MoveMemory(void* dst, const void* src, uint32_t length);

// ---- timers ----------------------------------------------------------------------
constexpr uint32_t SYS_TIMER_INITIALIZED = 1;
constexpr uint32_t SYS_TIMER_ACTIVE = 2;
constexpr uint32_t SYS_TIMER_RUNNING = 4;

struct SysTimer;
using SysTimerCallback = void (*)(void* context, SysTimer* timer, void* systemArg2, void* systemArg3);

// The owner fills miniport handle, callback and context before initialising.
struct SysTimer {
    NDIS_HANDLE miniport;
    uint32_t flags;
    SysTimerCallback callback;
    void* context;
    NDIS_MINIPORT_TIMER timer;
};

int sys_InitializeTimer(SysTimer* timer);
int sys_InitializePeriodicTimer(SysTimer* timer);
int sys_SetTimer(SysTimer* timer, uint32_t ms);
int sys_SetPeriodicTimer(SysTimer* timer, uint32_t ms);
int sys_CancelTimer(SysTimer* timer);
int sys_TimerActive(const SysTimer* timer);

// ---- locks -----------------------------------------------------------------------
constexpr uint32_t SYS_LOCK_INITIALIZED = 0x100;
constexpr uint32_t SYS_LOCK_ACQUIRED = 0x200;

struct SysLock {
    void* reserved; // 0
    uint32_t flags;
    KSPIN_LOCK spinLock;
    KIRQL savedIrql; // level of the holder before it acquired
};

int sys_InitializeLock(SysLock* lock);
int sys_FreeLock(SysLock* lock);

// The refusals of the lock calls, out of their way: every frame takes and
// releases dozens of locks, and none of these happens on a sound path.
[[gnu::cold]] int sysRefuseAcquire(const SysLock* lock);
[[gnu::cold]] int sysRefuseRelease(const SysLock* lock);
[[gnu::cold]] void sysAcquiredTwice();
[[gnu::cold]] int sysReleasedTwice();

// Taking and letting go of a lock are made in line at every caller: they
// are the most frequent calls of the driver.
inline int sys_AcquireLock(SysLock* lock) {
    if (!lock || !(lock->flags & SYS_LOCK_INITIALIZED)) [[unlikely]]
        return sysRefuseAcquire(lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock->spinLock);
    if (lock->flags & SYS_LOCK_ACQUIRED) [[unlikely]] {
        // The holder's saved level stays: overwriting it with the raised
        // level would leave the processor at dispatch level after the release.
        sysAcquiredTwice();
    } else {
        lock->savedIrql = old;
        DBG_S("sys_AcquireLock - ok");
    }
    lock->flags |= SYS_LOCK_ACQUIRED;
    return 1;
}

inline int sys_ReleaseLock(SysLock* lock) {
    if (!lock || !(lock->flags & SYS_LOCK_INITIALIZED)) [[unlikely]]
        return sysRefuseRelease(lock);
    if (!(lock->flags & SYS_LOCK_ACQUIRED)) [[unlikely]]
        return sysReleasedTwice();
    DBG_S("sys_ReleaseLock - ok");
    lock->flags &= ~SYS_LOCK_ACQUIRED;
    KeReleaseSpinLock(&lock->spinLock, lock->savedIrql);
    return 1;
}

// ---- work items ------------------------------------------------------------------
// The routine is an NDIS work routine; the NDIS work item it receives is the
// first field of the SysWorkItem, so sys_WorkItemFrom() finds the record. The
// routine ends every run with sys_WorkItemDone or sys_WorkItemDoneStatus.
struct SysWorkItem {
    NDIS_WORK_ITEM item;
    NDIS_EVENT idle;  // signalled while no run is pending
    uint32_t pending; // changed with atomic operations only
    uint32_t result;
};

inline SysWorkItem* sys_WorkItemFrom(NDIS_WORK_ITEM* item) {
    return reinterpret_cast<SysWorkItem*>(item);
}

int sys_InitializeWorkItem(SysWorkItem* item, NDIS_PROC routine, void* context);
uint32_t sys_ScheduleWorkItem(SysWorkItem* item);
uint32_t sys_WorkItemDone(SysWorkItem* item);
uint32_t sys_WorkItemDoneStatus(SysWorkItem* item, uint32_t value);
uint32_t sys_WaitWorkItem(SysWorkItem* item);
uint32_t sys_WaitWorkItemStatus(SysWorkItem* item);

// ---- time ------------------------------------------------------------------------
// 100 ns units since 1601-01-01, from the shared user data page.
void sys_GetSystemTime(uint64_t* time);

// ---- strings ---------------------------------------------------------------------
// Counted ASCII string (lengths in bytes).
struct AnsiString {
    uint16_t Length;
    uint16_t MaximumLength;
    char* Buffer;
};

void sys_InitUnicodeString(NDIS_STRING* str, const char16_t* text);
void sys_AsciiToNdisString(const char* text, NDIS_STRING* str);
void sys_AsciiMultiToNdisString(const char* list, NDIS_STRING* str);
void sys_NdisStringToAscii(const NDIS_STRING* str, char* buffer, int bufferLength);
void sys_NdisStringToAnsi(AnsiString* dst, const NDIS_STRING* str);
uint32_t sys_PrepareNdisBufferFromAscii(void* dst, const char* src, uint32_t* dstSize);
