// Framework stand-in: interrupt connections and the simulated interrupt line.
#include "platform/ndis_interrupt.h"

#include "platform/internal.h"
#include "platform/machine.h"

#include <algorithm>
#include <deque>
#include <map>
#include <vector>

using namespace platform;

namespace {

constexpr uint32_t kInterruptMagic = 0x4b494e54; // 'KINT'

struct InterruptState {
    std::map<Machine*, std::vector<NDIS_MINIPORT_INTERRUPT*>> connections;
    std::deque<NDIS_STATUS> scripted;
};

InterruptState& state() {
    static InterruptState s;
    return s;
}

bool connected(Machine* m, NDIS_MINIPORT_INTERRUPT* i) {
    auto it = state().connections.find(m);
    if (it == state().connections.end()) return false;
    return std::find(it->second.begin(), it->second.end(), i) != it->second.end();
}

// The deferred call of one connection: the driver's handle-interrupt handler.
void runHandler(Machine* m, NDIS_MINIPORT_INTERRUPT* i) {
    if (!connected(m, i)) return;
    i->object.dpcQueued = 0;
    auto* a = static_cast<MiniportAdapter*>(i->object.adapter);
    MiniportRegistration* reg = miniportRegistration(m);
    if (!reg || !reg->registered || !reg->chars.HandleInterruptHandler) return;
    reg->chars.HandleInterruptHandler(a->miniportContext);
}

void runIsr(Machine* m, NDIS_MINIPORT_INTERRUPT* i) {
    if (!connected(m, i)) return;
    auto* a = static_cast<MiniportAdapter*>(i->object.adapter);
    MiniportRegistration* reg = miniportRegistration(m);
    if (!reg || !reg->registered || !reg->chars.ISRHandler) return;
    uint8_t recognised = 0, queue = 0;
    reg->chars.ISRHandler(&recognised, &queue, a->miniportContext);
    if (queue && !i->object.dpcQueued) {
        i->object.dpcQueued = 1;
        i->object.dpcTicket = Scheduler::instance().postAfterMs(
            0, m, RunLevel::Dispatch, [m, i] { runHandler(m, i); }, "miniport interrupt DPC");
    }
}

} // namespace

extern "C" {

NDIS_STATUS NdisMRegisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt, NDIS_HANDLE miniport, uint32_t vector,
                                   uint32_t level, uint8_t requestIsr, uint8_t shared,
                                   NDIS_INTERRUPT_MODE mode) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMRegisterInterrupt");
    if (!a || !interrupt) return NDIS_STATUS_FAILURE;
    if (current().irql > PASSIVE_LEVEL)
        verifierFail("level", "NdisMRegisterInterrupt called at level %d (passive level required)",
                     current().irql);
    InterruptState& s = state();
    if (!s.scripted.empty()) {
        NDIS_STATUS st = s.scripted.front();
        s.scripted.pop_front();
        if (st != NDIS_STATUS_SUCCESS) return st;
    }
    Machine* m = a->machine;
    if (connected(m, interrupt)) {
        verifierFail("ndis", "NdisMRegisterInterrupt: interrupt record %p is already connected",
                     (void*)interrupt);
        return NDIS_STATUS_FAILURE;
    }
    // A line already taken by a connection that does not share refuses another.
    for (NDIS_MINIPORT_INTERRUPT* other : s.connections[m]) {
        if (other->object.vector == vector && (!other->object.shared || !shared))
            return NDIS_STATUS_RESOURCE_CONFLICT;
    }
    interrupt->object = KINTERRUPT{};
    interrupt->object.magic = kInterruptMagic;
    interrupt->object.vector = vector;
    interrupt->object.level = level;
    interrupt->object.mode = mode;
    interrupt->object.shared = shared ? 1 : 0;
    interrupt->object.requestIsr = requestIsr ? 1 : 0;
    interrupt->object.adapter = a;
    interrupt->InterruptObject = &interrupt->object;
    s.connections[m].push_back(interrupt);
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt) {
    if (!interrupt) return;
    for (auto& [m, list] : state().connections) {
        auto it = std::find(list.begin(), list.end(), interrupt);
        if (it == list.end()) continue;
        if (interrupt->object.dpcQueued) Scheduler::instance().cancel(interrupt->object.dpcTicket);
        interrupt->object.dpcQueued = 0;
        interrupt->object.magic = 0;
        list.erase(it);
        return;
    }
    verifierFail("ndis", "NdisMDeregisterInterrupt of an interrupt record %p that is not connected",
                 (void*)interrupt);
}

} // extern "C"

namespace platform {

void scriptRegisterInterrupt(NDIS_STATUS status) {
    state().scripted.push_back(status);
}

int raiseInterrupt(Machine* m, uint32_t vector) {
    int n = 0;
    auto it = state().connections.find(m);
    if (it == state().connections.end()) return 0;
    for (NDIS_MINIPORT_INTERRUPT* i : it->second) {
        if (i->object.vector != vector) continue;
        Scheduler::instance().postAfterMs(
            0, m, RunLevel::Device, [m, i] { runIsr(m, i); }, "interrupt");
        ++n;
    }
    return n;
}

int connectedInterrupts(Machine* m) {
    auto it = state().connections.find(m);
    return it == state().connections.end() ? 0 : int(it->second.size());
}

} // namespace platform
