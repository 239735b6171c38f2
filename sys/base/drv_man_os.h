// The operating-system operations (`vesk_os_`) that the management interface
// calls: locks and the soft-ISR deferred call. Each driver that carries the
// management interface provides them with these contracts; these are the WAN
// miniport's, over the driver services. The adapter layer's further
// operations of the same family come with the active adapters.
#pragma once

#include "platform/ndis.h"
#include "sys/base/sys_services.h"

#include <cstdint>

struct VeskDpc;
// Called as routine(record, context).
using VeskDpcRoutine = void (*)(VeskDpc* dpc, void* context);

// One deferred call: a timer whose routine is the trampoline and whose
// context is the record itself, the routine and its context, the direct flag
// (0 timer-driven, 1 run by its owner) and, at the end, an 8-character name.
struct VeskDpc {
    SysTimer timer;
    VeskDpcRoutine routine;
    void* context;
    uint32_t direct;
    char name[8];
};

// The record name that places a deferred call on the miniport handle of the
// adapter hosting the management interface.
constexpr const char* kVeskManagementDpcName = "kdrvmd";

int vesk_os_lock_init(SysLock* lock, const char* name);
void vesk_os_lock_enter(SysLock* lock, void* scratch, const char* name);
void vesk_os_lock_leave(SysLock* lock, void* scratch, const char* name);
void vesk_os_lock_free(SysLock* lock, const char* name);

int vesk_os_dpc_init(VeskDpc* dpc, VeskDpcRoutine routine, void* context);
// A direct record: routine and context, no timer; only its owner runs it.
void vesk_os_dpc_init_direct(VeskDpc* dpc, VeskDpcRoutine routine, void* context);
// 1 when the timer was armed with 0 ms, 0 for a direct record.
int vesk_os_schedule_soft_isr(VeskDpc* dpc);
// Whether it was still queued; 0 when the timer was never set up.
int vesk_os_dpc_cancel(VeskDpc* dpc);
void vesk_os_dpc_stop(VeskDpc* dpc);

