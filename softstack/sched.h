// Scheduler and start of the soft stack: the pass (started by the card's
// interrupt, by a zero-delay timer armed by every entity request, and by the
// 20 ms tick), the tasks and their run queue, the stack lock and busy flag,
// and stack_init, which builds the whole soft stack in a fixed order.
#pragma once

#include "platform/kernel.h"
#include "softstack/msg.h"
#include "softstack/passive.h"
#include "sys/base/sys_services.h"

#include <cstdint>

struct StackTask;
using StackTaskFunc = void (*)(StackTask* task);

struct StackTask {
    StackTaskFunc callback;
    uint8_t queued;
    StackTask* next;
    MsgList input;
    uint8_t id; // entity Id (or Id-table owner byte) whose requests the task serves
};

constexpr uint32_t kStackTasks = 128;
constexpr uint32_t kStackCycles = 4;
constexpr uint32_t kStackTickMs = 20;

struct StackScheduler {
    StackTask* tasks[kStackTasks];
    uint16_t task_count;
    StackTask* run_head;
    StackTask* run_tail;
    uint8_t busy;
    SysTimer tick_timer;
    SysLock tick_lock; // the stopped flag and the arming of the tick, together
    uint8_t tick_stopped;
    void (*hook)(void* arg); // external hook (vendor requests) run after a pass
    void* hook_arg;
    uint8_t hook_pending;
    uint8_t hook_enabled;
};

extern StackScheduler stack_sched;
extern SysLock stack_lock;
// Management variables the start sets: the B-channel count and the stack's
// Version byte (bit 7: its low bits become the protocol code at the next start).
extern uint8_t BChannelCount;

void StackLock();
void StackUnlock();

void stack_init(uint8_t terminalEndpoints);
void task_schedule(StackTask* task);
void stack_run();
void stack_service(PassiveAdapter* adapter, int callHook);
void WatchDog(void* unused, PassiveAdapter* adapter, void* unused2, void* unused3);
void cliHandleInterrupt(KDPC* dpc, void* adapter, void* arg1, void* arg2);
void xdiDpcRoutine(void* adapter, SysTimer* timer, void* arg2, void* arg3);
void TickTimerCallback(void* adapter, SysTimer* timer, void* arg2, void* arg3);
void InitTickTimer(PassiveAdapter* adapter);
void StartTickTimer(PassiveAdapter* adapter);
void StopTickTimer(PassiveAdapter* adapter);
// Registers a task at the end of the task table (stack_init's order).
bool stack_register_task(StackTask* task);
// The task that serves requests on an Id (its own Id or the Id's owner), or null.
StackTask* stack_task_for_id(uint8_t id);
