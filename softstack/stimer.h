// Soft timers of the soft stack: one-shot timers counted in 20 ms ticks, each
// named by a counter its user keeps in its own record (0 idle, above 0 ticks
// left, -1 expired and waiting for delivery). The tick only moves counters
// and lists; expiries are delivered later, inside the stack's pass.
#pragma once

#include "softstack/msg.h"
#include "sys/base/sys_services.h"

#include <cstdint>

struct StackTask;

using SoftTimerCallback = void (*)(uint64_t user);

struct SoftTimer {
    SoftTimer* next;
    int32_t* counter;
    MsgList* queue;
    StackTask* task;
    SoftTimerCallback callback;
    uint64_t user;
    uint16_t extra;
};

constexpr uint32_t kSoftTimerNodes = 40;

extern SysLock SoftTimerLock;

void stimer_init_pool(uint32_t nodes);
void stimer_start(int32_t* counter, uint16_t ticks, uint64_t user, MsgList* queue, StackTask* task,
                  SoftTimerCallback callback, uint16_t extra);
void stimer_start_task(int32_t* counter, uint16_t ticks, uint64_t user, MsgList* queue, StackTask* task,
                       SoftTimerCallback callback);
void stimer_stop(int32_t* counter);
void stimer_tick();
void stimer_run();

// Set by every tick, cleared by the scheduler after it ran the expired timers.
extern uint8_t stimer_ticked;
// Nodes on the free list (for tests and the management counters).
uint32_t stimer_free_nodes();
