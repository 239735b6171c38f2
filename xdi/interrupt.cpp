// The board interrupt of active controllers: the direct data deferred call
// of each controller, the trampolines the miniport's interrupt services call,
// the board deferred routine of multi-controller boards, and connecting and
// disconnecting the interrupt.
#include "xdi/io_adapter.h"

#include "platform/interrupt_line.h"
#include "proxy/ndis_register.h"
#include "sys/base/dbg.h"

namespace {

void dataDpcRoutine(VeskDpc*, void* context) {
    auto* a = static_cast<IoAdapter*>(context);
    if (a) xdiDataDpc(a);
}

// Interrupt trampoline of a board with several controllers: context = master.
uint8_t boardIsr(KINTERRUPT*, void* context, TapiAdapter*) {
    auto* m = static_cast<IoAdapter*>(context);
    return m && m->isr && m->isr(m) ? 1 : 0;
}

// Interrupt trampoline of a single controller: context = its data record.
uint8_t controllerIsr(KINTERRUPT*, void* context, TapiAdapter*) {
    auto* d = static_cast<VeskDpc*>(context);
    auto* a = d ? static_cast<IoAdapter*>(d->context) : nullptr;
    return a && a->isr && a->isr(a) ? 1 : 0;
}

// Deferred trampoline of an interrupt's handler: context = a record.
void deferredTrampoline(KDPC*, void* context, void*, void*) {
    auto* d = static_cast<VeskDpc*>(context);
    if (!d || !d->routine) return;
    if (auto* a = static_cast<IoAdapter*>(d->context)) a->interruptPending = 0;
    d->routine(d, d->context);
}

uint8_t clearInterruptsSynchronised(void* context) {
    return ClearInterrupts(static_cast<IoAdapter*>(context)) ? 1 : 0;
}

} // namespace

void xdiInitDataDpc(IoAdapter* a) {
    vesk_os_dpc_init_direct(&a->dataDpc, dataDpcRoutine, a);
    a->interruptPending = 0;
}

void xdiScheduleInterruptDpc(IoAdapter* a) {
    ++a->interruptCount;
    // A direct record is not armed: the interrupt's deferred routine runs it.
    if (vesk_os_schedule_soft_isr(&a->dataDpc) == 0) a->interruptPending = 1;
}

void qBriVEDpcRoutine(KDPC*, void* context, void*, void*) {
    auto* m = static_cast<IoAdapter*>(context);
    if (!m) {
        DBG_F("XDI:qBriVEDpcRoutine - Parameter error");
        return;
    }
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    for (uint32_t i = 0; i < n && i < 8; ++i) {
        IoAdapter* c = m->controllerList ? m->controllerList[i] : (i == 0 ? m : nullptr);
        if (!c || !c->interruptPending) continue;
        c->interruptPending = 0;
        if (m->notAvailable) c->notAvailable = m->notAvailable;
        xdiDataDpc(c);
    }
}

NTSTATUS xdiConnectInterrupt(IoAdapter* m) {
    bool board = m->controllerCount > 1;
    m->interrupt = NDIS_MINIPORT_INTERRUPT{};
    NTSTATUS st = tapiRegisterInterrupt(
        m->adapterIndex, board ? boardIsr : controllerIsr, board ? qBriVEDpcRoutine : deferredTrampoline,
        board ? static_cast<void*>(m) : static_cast<void*>(&m->dataDpc), &m->interrupt, m->interruptVector,
        m->interruptLevel, m->cardProperties.busType == CARD_BUS_PCI ? 1 : 0, m->interruptShared);
    if (st != STATUS_SUCCESS) m->interrupt.InterruptObject = nullptr;
    return st;
}

void xdiDisconnectInterrupt(IoAdapter* m) {
    if (!m->interrupt.InterruptObject) return;
    NdisMSynchronizeWithInterrupt(&m->interrupt, clearInterruptsSynchronised, m);
    wmpDeregisterInterrupt(m->adapterIndex, &m->interrupt);
    m->interrupt.InterruptObject = nullptr;
    DBG_L("%s: interrupt disconnected", m->Name);
}
