// Soft timers: 40 nodes on an active, an expired and a free list under
// SoftTimerLock.
#include "softstack/stimer.h"

#include "softstack/sched.h"
#include "sys/base/dbg.h"

SysLock SoftTimerLock;
uint8_t stimer_ticked = 0;

namespace {

SoftTimer nodes[kSoftTimerNodes];
SoftTimer* activeList = nullptr;
SoftTimer* expiredList = nullptr;
SoftTimer* freeList = nullptr;

// Unlinks the node of `counter` from a list; null when not on it.
SoftTimer* unlink(SoftTimer** list, int32_t* counter) {
    for (SoftTimer** p = list; *p; p = &(*p)->next) {
        if ((*p)->counter == counter) {
            SoftTimer* n = *p;
            *p = n->next;
            n->next = nullptr;
            return n;
        }
    }
    return nullptr;
}

void push(SoftTimer** list, SoftTimer* n) {
    n->next = *list;
    *list = n;
}

} // namespace

void stimer_init_pool(uint32_t count) {
    if (count > kSoftTimerNodes) count = kSoftTimerNodes;
    activeList = expiredList = freeList = nullptr;
    for (uint32_t i = count; i-- > 0;) {
        nodes[i] = SoftTimer{};
        push(&freeList, &nodes[i]);
    }
}

uint32_t stimer_free_nodes() {
    uint32_t n = 0;
    sys_AcquireLock(&SoftTimerLock);
    for (SoftTimer* t = freeList; t; t = t->next) ++n;
    sys_ReleaseLock(&SoftTimerLock);
    return n;
}

void stimer_start(int32_t* counter, uint16_t ticks, uint64_t user, MsgList* queue, StackTask* task,
                  SoftTimerCallback callback, uint16_t extra) {
    if (!counter) return;
    // Every user passes at least one tick; a zero would leave the node on
    // the active list with an idle counter, so it counts as one.
    if (ticks == 0) ticks = 1;
    sys_AcquireLock(&SoftTimerLock);
    for (SoftTimer* t = activeList; t; t = t->next) {
        if (t->counter == counter) {
            // A restart keeps what the first start gave.
            *counter = ticks;
            sys_ReleaseLock(&SoftTimerLock);
            return;
        }
    }
    if (*counter == -1) {
        // Expired, not delivered yet: the pending expiry is delivered.
        sys_ReleaseLock(&SoftTimerLock);
        return;
    }
    SoftTimer* n = freeList;
    if (!n) {
        sys_ReleaseLock(&SoftTimerLock);
        dbgMaintEntry("stimer_start FATAL no free timer (counter %p, ticks %d)", static_cast<void*>(counter),
                      int(ticks));
        return;
    }
    freeList = n->next;
    n->counter = counter;
    n->queue = queue;
    n->task = task;
    n->user = user;
    n->callback = callback;
    n->extra = extra;
    *counter = ticks;
    push(&activeList, n);
    sys_ReleaseLock(&SoftTimerLock);
}

void stimer_start_task(int32_t* counter, uint16_t ticks, uint64_t user, MsgList* queue, StackTask* task,
                       SoftTimerCallback callback) {
    stimer_start(counter, ticks, user, queue, task, callback, 0);
}

void stimer_stop(int32_t* counter) {
    if (!counter) return;
    sys_AcquireLock(&SoftTimerLock);
    if (*counter != -1) {
        if (SoftTimer* n = unlink(&activeList, counter)) push(&freeList, n);
    }
    // A node waiting on the expired list stays there; the next run finds
    // its counter no longer -1 and discards it.
    *counter = 0;
    sys_ReleaseLock(&SoftTimerLock);
}

void stimer_tick() {
    sys_AcquireLock(&SoftTimerLock);
    SoftTimer** p = &activeList;
    while (*p) {
        SoftTimer* n = *p;
        if (*n->counter == 1) {
            *n->counter = -1;
            *p = n->next;
            push(&expiredList, n);
        } else {
            --*n->counter;
            p = &n->next;
        }
    }
    stimer_ticked = 1;
    sys_ReleaseLock(&SoftTimerLock);
}

void stimer_run() {
    sys_AcquireLock(&SoftTimerLock);
    while (SoftTimer* n = expiredList) {
        expiredList = n->next;
        push(&freeList, n);
        if (*n->counter != -1) continue;
        *n->counter = 0;
        if (n->queue) {
            // Without a free chunk the message is lost; the task and the
            // callback still run.
            if (MsgBuf* m = msg_alloc_append(n->queue)) {
                msg_set_code(m, uint16_t(n->user));
                msg_set_length(m, 0);
            }
        }
        if (n->task) task_schedule(n->task);
        if (n->callback) {
            SoftTimerCallback cb = n->callback;
            uint64_t user = n->user;
            sys_ReleaseLock(&SoftTimerLock);
            cb(user);
            sys_AcquireLock(&SoftTimerLock);
        }
    }
    sys_ReleaseLock(&SoftTimerLock);
}
