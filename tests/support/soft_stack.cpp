// Soft-stack start and test request entry.
#include "tests/support/soft_stack.h"

#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace softtest {

// Brings the soft stack up around one adapter record, takes it down, and feeds it entity requests.
// The start publishes the record in passive_hw, readies buffers, lock and timers before
// stack_init, and starts the tick last. The stop ends both timers before it releases anything.
// Requests find the adapter through passive_hw, so they are dropped once a stop has cleared it.
bool softStackStart(SoftStack* s, uint32_t adapterNumber, uint8_t terminalEndpoints) {
    std::memset(&s->adapter, 0, sizeof s->adapter);
    PassiveAdapter* a = &s->adapter;
    a->adapter_number = adapterNumber;
    a->terminal_endpoints = terminalEndpoints;
    passive_hw = PassiveHw{};
    passive_hw.adapter = a;
    if (!GetBuffers(a)) return false;
    // Each start runs as a fresh load of the driver would.
    std::memset(&stack_lock, 0, sizeof stack_lock);
    std::memset(&SoftTimerLock, 0, sizeof SoftTimerLock);
    sys_InitializeLock(&stack_lock);
    a->dpc_timer.miniport = wmpGetMiniportHandle(adapterNumber);
    a->dpc_timer.callback = xdiDpcRoutine;
    a->dpc_timer.context = a;
    sys_InitializeTimer(&a->dpc_timer);
    InitTickTimer(a);
    BInitTables();
    softProviderRegister(&s->provider);
    stack_init(terminalEndpoints);
    BInitProviders(0);
    passive_hw.device_present = 1;
    StartTickTimer(a);
    return true;
}

void softStackStop(SoftStack* s) {
    PassiveAdapter* a = &s->adapter;
    StopTickTimer(a);
    sys_CancelTimer(&a->dpc_timer);
    passive_hw.device_present = 0;
    // Only slots marked in use are released, and this comes before the buffers and memory are
    // freed.
    for (uint32_t i = 0; i < kL2Instances; ++i)
        if (l2_manager.in_use[i]) B2Release(&l2_manager.block.inst[i]);
    veskFreeBuffers(a);
    veskFreeMemory(a);
    passive_hw = PassiveHw{};
}

void softStackRequest(ENTITY* e) {
    PassiveAdapter* a = passive_hw.adapter;
    if (!e || !a) return;
    StackLock();
    // An entity with a zero Req takes and drops the lock but arms no timer.
    if (e->Req) {
        ent_request(e);
        sys_SetTimer(&a->dpc_timer, 0);
    }
    StackUnlock();
}

} // namespace softtest
