// Scheduler and stack start.
#include "softstack/sched.h"

#include "l3/l3.h"
#include "nl/nl.h"
#include "platform/ndis.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>

StackScheduler stack_sched;
SysLock stack_lock;
uint8_t BChannelCount = 0;

namespace {
StackScheduler& S = stack_sched;

constexpr uint32_t kCardClassIpac = 13;
constexpr uint32_t kCardTypeHfcUsb = 91;

StackTask* findTask(uint8_t id) {
    int16_t owner = IdTable[id];
    for (uint16_t i = 0; i < S.task_count; ++i) {
        StackTask* t = S.tasks[i];
        if (!t) continue;
        if (t->id == id) return t;
        if (owner != kIdFree && t->id == uint8_t(owner & 0xFF)) return t;
    }
    return nullptr;
}

// Hands out the ring head as the current request; false ends the cycle at
// once (a slot in the ring whose entity is gone).
bool handOutRequest() {
    ent_clear_current();
    StackLock();
    uint8_t head = ent_table.ring_head;
    if (!head) {
        StackUnlock();
        return true;
    }
    ENTITY* e = ent_table.slots[head];
    if (!e) {
        // Nothing can answer a slot without its entity: take it out of the
        // ring so that the requests behind it are served.
        ent_table.ring_head = ent_table.ring_next[head];
        ent_table.ring_next[head] = 0;
        StackUnlock();
        return false;
    }
    ent_table.cur_req = e->Req;
    ent_table.cur_id = e->Id;
    ent_table.cur_ch = e->ReqCh;
    ent_table.cur_aux = 0;
    ent_table.cur_valid = 1;
    StackUnlock();
    if (e->Req == 0) {
        if (idiIdAssigned(e->Id))
            ent_send_rc(e->Id, e->ReqCh, WRONG_COMMAND);
        else
            ent_send_rc(uint8_t(e->Id | 0x1F), e->ReqCh, 0xE2);
        return true;
    }
    uint8_t id = e->Id;
    if (!idiIdAssigned(id) && e->Req == UREMOVE) {
        // The user took the entity away while its assign still waited here
        // (the UREMOVE replaced the assign's request code): the assign goes
        // with it. Nothing answers a UREMOVE; the entity leaves its slot with
        // Id 0, as after the removal of an assigned one.
        ent_user_removed();
        return true;
    }
    if (idiIdAssigned(id)) {
        if (e->Req == REMOVE) ent_table.slot_flags[head] |= ENT_SLOT_REMOVING;
    } else {
        ent_table.slot_type[head] = id;
    }
    if (StackTask* t = findTask(id)) {
        task_schedule(t);
        return true;
    }
    if (idiIdAssigned(id)) {
        ent_send_rc(id, 0, WRONG_ID);
    } else {
        ent_consume(0, false);
        ent_table.slots[head] = nullptr;
        if (ent_table.count) --ent_table.count;
        ent_table.slot_flags[head] = 0;
        ent_table.slot_type[head] = 0;
        e->More &= uint8_t(~ENT_MORE_PENDING);
        e->Id = uint8_t(id | 0x1F);
        e->Rc = 0xE7;
        e->RcCh = 0;
        e->RState = IDI_RSTATE_RC;
        if (e->callback) e->callback(e);
    }
    return true;
}

void runQueue() {
    StackTask* t = S.run_head;
    S.run_head = S.run_tail = nullptr;
    while (t) {
        StackTask* next = t->next;
        t->queued = 0;
        t->next = nullptr;
        t->callback(t);
        if (!msg_queue_empty(&t->input) && !t->queued) task_schedule(t);
        t = next;
    }
}

} // namespace

void StackLock() {
    sys_AcquireLock(&stack_lock);
}

void StackUnlock() {
    sys_ReleaseLock(&stack_lock);
}

void task_schedule(StackTask* task) {
    if (!task || task->queued) return;
    task->queued = 1;
    task->next = nullptr;
    if (S.run_head)
        S.run_tail->next = task;
    else
        S.run_head = task;
    S.run_tail = task;
}

StackTask* stack_task_for_id(uint8_t id) {
    return findTask(id);
}

bool stack_register_task(StackTask* task) {
    if (!task || S.task_count >= kStackTasks) return false;
    S.tasks[S.task_count++] = task;
    return true;
}

void stack_run() {
    if (stimer_ticked) {
        stimer_ticked = 0;
        stimer_run();
    }
    for (uint32_t cycle = 0; cycle < kStackCycles; ++cycle) {
        stack_l2_pump();
        bool goOn = handOutRequest();
        if (goOn) {
            runQueue();
            stack_l2_pump();
        }
        if (!S.run_head) break;
    }
}

static void rearmTick();

// A pass hands out one request when its task finishes at once; the rest wait
// for the next trigger, normally the tick. With the card gone the tick no
// longer re-arms itself, and a request left in the ring would wait for the
// next request of any user (a detach or halt waiting for its answers would
// give up): while requests wait, the tick runs on.
static void keepTickForWaitingRequests() {
    if (passive_hw.device_present) return;
    StackLock();
    bool waiting = ent_table.ring_head != 0;
    StackUnlock();
    if (waiting) rearmTick();
}

void stack_service(PassiveAdapter* adapter, int callHook) {
    // Every pass, whatever started it, looks whether a PCMCIA card is still
    // in its slot.
    PassiveHw& hw = passive_hw;
    if (hw.bus_type == kPassiveBusPcmcia && hw.pcmcia_check && hw.status_port &&
        READ_PORT_UCHAR(uintptr_t(hw.status_port)) == 0xFF) {
        hw.device_present = 0;
        if (hw.card_started && !hw.int_failures) {
            DBG_L("WatchDog: PCMCIA card removed");
            hw.int_failures = 1;
        }
    }

    StackLock();
    if (S.busy) {
        StackUnlock();
        return;
    }
    S.busy = 1;
    StackUnlock();

    if (hw.d_tick) hw.d_tick(hw.d_context);
    bool skipB = adapter && adapter->card_class == kCardClassIpac && adapter->card_type != kCardTypeHfcUsb;
    if (hw.b_tick && !skipB) hw.b_tick(hw.b_context);
    if (hw.codec_poll) hw.codec_poll(hw.codec_context);

    stack_run();

    StackLock();
    if (callHook && S.hook_enabled && S.hook_pending) {
        S.hook_pending = 0;
        if (S.hook) {
            void (*fn)(void*) = S.hook;
            void* arg = S.hook_arg;
            StackUnlock();
            fn(arg);
            StackLock();
        }
    }
    S.busy = 0;
    StackUnlock();
    keepTickForWaitingRequests();
}

// The pass's own re-arm leaves a stop alone: a removal that stopped the tick
// while this pass ran on another processor must not find it armed again (and
// its flag cleared) once the pass ends, or one more pass runs over the freed
// stack.
static void rearmTick() {
    sys_AcquireLock(&S.tick_lock);
    if (!S.tick_stopped) sys_SetTimer(&S.tick_timer, kStackTickMs);
    sys_ReleaseLock(&S.tick_lock);
}

void WatchDog(void*, PassiveAdapter* adapter, void*, void*) {
    stimer_tick();
    PassiveHw& hw = passive_hw;
    stack_service(adapter, 0);
    if (hw.device_present) rearmTick();
}

void cliHandleInterrupt(KDPC*, void* adapter, void*, void*) {
    stack_service(static_cast<PassiveAdapter*>(adapter), 1);
}

void xdiDpcRoutine(void* adapter, SysTimer*, void*, void*) {
    if (!adapter) {
        DBG_F("xdi:xdiDpcRoutine - Parameter error");
        return;
    }
    cliHandleInterrupt(nullptr, adapter, nullptr, nullptr);
}

void TickTimerCallback(void* adapter, SysTimer*, void*, void*) {
    if (S.tick_stopped) return;
    WatchDog(nullptr, static_cast<PassiveAdapter*>(adapter), nullptr, nullptr);
}

void InitTickTimer(PassiveAdapter* adapter) {
    S.tick_timer = SysTimer{};
    S.tick_timer.miniport = wmpGetMiniportHandle(adapter->adapter_number);
    S.tick_timer.callback = TickTimerCallback;
    S.tick_timer.context = adapter;
    sys_InitializeTimer(&S.tick_timer);
    S.tick_lock = SysLock{};
    sys_InitializeLock(&S.tick_lock);
    sys_InitializeLock(&SoftTimerLock);
    S.tick_stopped = 0;
}

void StartTickTimer(PassiveAdapter*) {
    sys_AcquireLock(&S.tick_lock);
    sys_SetTimer(&S.tick_timer, kStackTickMs);
    S.tick_stopped = 0;
    sys_ReleaseLock(&S.tick_lock);
}

void StopTickTimer(PassiveAdapter*) {
    sys_AcquireLock(&S.tick_lock);
    S.tick_stopped = 1;
    sys_CancelTimer(&S.tick_timer);
    sys_ReleaseLock(&S.tick_lock);
}

void stack_init(uint8_t terminalEndpoints) {
    // 1. Everything of the previous run is forgotten.
    stimer_ticked = 0;
    std::memset(S.tasks, 0, sizeof S.tasks);
    S.task_count = 0;
    S.run_head = S.run_tail = nullptr;
    ent_init();
    std::memset(IdTable, 0, sizeof IdTable);
    std::memset(IdIndexMap, 0, sizeof IdIndexMap);
    // 2. A protocol chosen through management takes effect now.
    if (stack_config.version & 0x80) {
        stack_config.protocol = stack_config.version & 0x7F;
        stack_config.version = 0;
    }
    // 3.-6.
    l3_protocol_init();
    BChannelCount = 2;
    stimer_init_pool(kSoftTimerNodes);
    InitMsgPool();
    ent_init_ids();
    // 7.-9.
    stack_rm_init();
    nl_init();
    if (!stack_config.dchannel_disabled) {
        dl_link_create(0, 0);
        l3_terminal_endpoints = terminalEndpoints;
        for (uint32_t i = 0; l3v_create_pc(i); ++i) {
        }
    } else {
        l3_terminal_endpoints = 0;
    }
    // 10. The tasks, in this order.
    stack_register_task(nl_entity_init());
    for (uint32_t i = 0; i < 35; ++i) {
        StackTask* t = pcd_create(i);
        if (!t) break;
        stack_register_task(t);
    }
    stack_register_task(mif_init());
}
