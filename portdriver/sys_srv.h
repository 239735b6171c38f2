// Kernel services of the port driver: named timers, named spin locks with a
// hold counter, deferred calls, events, time, registry reads by ANSI name,
// pool memory and small text routines. Every lock and timer step can be
// followed in the trace (debug-mask bit 10).
#pragma once

#include "platform/kernel.h"
#include "platform/zw_registry.h"

#include <cstddef>
#include <cstdint>

// ---- timers --------------------------------------------------------------------------
using NamedTimerRoutine = void (*)(void* context);

struct NamedTimer {
    uint8_t running;
    KSPIN_LOCK lock; // T_LOCK
    KTIMER timer;
    KDPC dpc;
    NamedTimerRoutine routine;
    void* context;
    const char* name;
    const char* owner;
};

void sysTimerInit(NamedTimer* t, NamedTimerRoutine routine, void* context, const char* name, const char* owner);
int sysTimerStart(NamedTimer* t, uint32_t ms);
int sysTimerRestart(NamedTimer* t, uint32_t ms); // the second entry point, same contract
int sysTimerStop(NamedTimer* t);
int sysTimerRunning(NamedTimer* t);
// Due time of a relative wait of `ms` milliseconds in 100 ns units (negative).
constexpr int64_t sysRelativeDue(uint32_t ms) {
    return -int64_t(ms) * 10000;
}

// ---- locks ---------------------------------------------------------------------------
struct QLock {
    uint32_t holds;
    KSPIN_LOCK lock;
    KIRQL savedIrql;
    const char* name;
};

constexpr uint32_t kBugCheckSpinLockNotOwned = 0xC4; // with parameter 0x32

void sysQLockInit(QLock* l, const char* name);
void sysQLockAcquire(QLock* l);
void sysQLockRelease(QLock* l);

// ---- deferred calls and events -----------------------------------------------------------
struct SysDpc;
using SysDpcRoutine = void (*)(void* context, SysDpc* dpc, void* arg1, void* arg2);
struct SysDpc {
    KDPC dpc;
    SysDpcRoutine routine;
    void* context;
};

void sysDpcInit(SysDpc* d, SysDpcRoutine routine, void* context);
int sysDpcQueue(SysDpc* d);
int sysDpcRemove(SysDpc* d);

void sysEventInit(KEVENT* e);
void sysEventSet(KEVENT* e);
void sysEventClear(KEVENT* e);
void sysEventWait(KEVENT* e);

// ---- time ---------------------------------------------------------------------------------
struct SysTimeFields {
    int16_t year, month, day, hour, minute, second, milliseconds, weekday;
};
static_assert(sizeof(SysTimeFields) == 16);

void sysLocalTime(SysTimeFields* t);
uint64_t sysTickMs();

// ---- registry -----------------------------------------------------------------------------
HANDLE sysRegOpen(const char* path);
void sysRegClose(HANDLE key);
int RegEnum(HANDLE key, uint32_t index, char* buffer, uint32_t size);
int RegGetVal(HANDLE key, const char* name, uint32_t type, void* buffer, uint32_t size, int reportMissing);
int RegGetString(HANDLE key, const char* name, char* buffer, uint32_t size);
int RegGetMultiString(HANDLE key, const char* name, char* buffer, uint32_t size);
int RegGetDword(HANDLE key, const char* name, uint32_t* variable);

// ---- memory -------------------------------------------------------------------------------
constexpr uint32_t kSysPortPoolTag = 0x206b6444; // "Ddk " in memory order

void* sysAlloc(uint32_t size, void** block);
void* sysRealloc(uint32_t size, void** block);
void sysFree(void* block);

// ---- memory and text routines ---------------------------------------------------------------
void* sysMemCpy(void* dst, const void* src, size_t n);
void* sysMemSet(void* dst, int value, size_t n);
void sysMemZero(void* dst, size_t n);
int sysMemCmp(const void* a, const void* b, size_t n);
size_t sysStrLen(const char* s);
char* sysStrCpy(char* dst, const char* src);
char* sysStrChr(const char* s, int c);
char* sysStrPbrk(const char* s, const char* set);
int sysStrCmp(const char* a, const char* b);
int sysStrICmp(const char* a, const char* b);
int sysStrNICmp(const char* a, const char* b, size_t n);
// Decimal digits only; -1 for anything else, and for a value beyond 0x7FFFFFFF.
int32_t sysAtoi(const char* s);
int sysUnicodeToAnsi(char* buffer, uint32_t size, const char16_t* wide, uint32_t byteLength, const char* caller);
int sysAnsiToUnicode(char16_t* buffer, uint32_t byteSize, const char* text, const char* caller);
// Copies at most size - 1 characters and terminates (size > 0).
void sysStrNCpyZ(char* dst, const char* src, size_t size);
// A-Z folded to a-z, at most size - 1 characters.
void sysStrLowerZ(char* dst, const char* src, size_t size);
