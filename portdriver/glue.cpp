// The port driver's side of the shared driver base.
#include "portdriver/glue.h"

#include "portdriver/sys_srv.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "sys/base/sys_services.h"

#include <atomic>
#include <cstring>

// Connects the shared driver base to kernel services: pool memory, adapter requests, device
// directory calls, spin locks and a deferred call. Directory traffic is synchronous in form: find
// the device, build an IRP, send it and look at the status. The deferred call has an order: init
// claims one of two table slots for a record, schedule queues that slot's DPC, the DPC runs the
// record's routine, and stop gives the slot back. The table is searched by record address, so a
// record must stay at its address while in use.
IdiRequestFunc sarnelKAdapterRequest = nullptr;

// ---- pool and KAdapter requests --------------------------------------------------------------------

void* sys_AllocMem(uint32_t size, const char*) {
    void* block = nullptr;
    return sysAlloc(size, &block);
}

// Takes the address of the caller's pointer so that it can be nulled after the free, leaving no
// stale pointer behind.
void sys_FreeMem(void** block, const char*) {
    if (!block) return;
    sysFree(*block);
    *block = nullptr;
}

int sys_KAdapterRequest(void* request) {
    if (!request) {
        PT(2, "sys_KAdapterRequest - Request is missing!");
        return 0;
    }
    if (!sarnelKAdapterRequest) {
        PT(2, "sys_KAdapterRequest - KAdapterRequest is missing!");
        return 0;
    }
    sarnelKAdapterRequest(static_cast<ENTITY*>(request));
    // 1 means only that the request was handed over; its outcome is not reported here.
    return 1;
}

// ---- device directory ------------------------------------------------------------------------------

NTSTATUS sarnelOvadRequest(uint32_t code, void* in, uint32_t inLength, void* out, uint32_t outLength,
                           uint32_t* returned) {
    // Cleared first, so each early return and each status other than STATUS_SUCCESS leaves a count
    // of 0.
    if (returned) *returned = 0;
    DEVICE_OBJECT* dev = GetHelper("NameOvad", "Wempt_OVAD");
    if (!dev) return STATUS_NO_SUCH_DEVICE;
    IRP* irp = IoBuildDeviceIoControlRequest(code, dev, in, inLength, out, outLength, 0, nullptr);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = IoCallDriver(dev, irp);
    if (st == STATUS_SUCCESS && returned) *returned = uint32_t(irp->information);
    // An IRP not yet marked completed is still in use below and must not be freed here.
    if (irp->completed) IoFreeIrp(irp);
    return st;
}

void vesk_os_add_adapter_descriptor(const OvadDescriptor* descriptor, int flag) {
    if (!descriptor) return;
    DEVICE_OBJECT* dev = GetHelper("NameOvad", "Wempt_OVAD");
    if (!dev) {
        PT(1, "vesk_os_add_adapter_descriptor - OvadDeviceObject is missing");
        return;
    }
    // Register: the whole descriptor; remove: its request function.
    OvadDescriptor d = *descriptor;
    IdiRequestFunc f = descriptor->request;
    IRP* irp = flag ? IoBuildDeviceIoControlRequest(OVAD_REG_DEV, dev, &d, sizeof d, nullptr, 0, 0, nullptr)
                    : IoBuildDeviceIoControlRequest(OVAD_DEREG, dev, &f, sizeof f, nullptr, 0, 0, nullptr);
    if (!irp) {
        PT(2, "vesk_os_add_adapter_descriptor: cannot access OVAD");
        return;
    }
    NTSTATUS st = IoCallDriver(dev, irp);
    if (irp->completed) IoFreeIrp(irp);
    // The caller gets no result: any status but STATUS_SUCCESS, a pending one included, shows up
    // only in the trace.
    if (st != STATUS_SUCCESS) {
        PT(2, "vesk_os_add_adapter_descriptor: cannot register");
        return;
    }
    PT(0, "vesk_os_add_adapter_descriptor: %s req=(0x%x) type=0x%x", flag ? "add" : "remove",
       unsigned(reinterpret_cast<uintptr_t>(descriptor->request)), unsigned(descriptor->type));
}

// ---- locks -----------------------------------------------------------------------------------------

int vesk_os_lock_init(SysLock* lock, const char*) {
    if (!lock) return -1;
    std::memset(lock, 0, sizeof *lock);
    KeInitializeSpinLock(&lock->spinLock);
    return 0;
}

void vesk_os_lock_enter(SysLock* lock, void* scratch, const char* name) {
    PT(10, "%s 0x%x ???", name ? name : "", unsigned(reinterpret_cast<uintptr_t>(lock)));
    // The old IRQL goes to a local first: writing it to the lock before owning it could overwrite
    // the value the current holder needs for its release.
    KIRQL old = 0;
    KeAcquireSpinLock(&lock->spinLock, &old);
    lock->savedIrql = old;
    if (scratch) *static_cast<KIRQL*>(scratch) = old;
    PT(10, "%s 0x%x +++", name ? name : "", unsigned(reinterpret_cast<uintptr_t>(lock)));
}

void vesk_os_lock_leave(SysLock* lock, void*, const char* name) {
    PT(10, "%s 0x%x ---", name ? name : "", unsigned(reinterpret_cast<uintptr_t>(lock)));
    // Restores the IRQL kept in the lock, not the caller's scratch copy, so the scratch argument
    // may differ from the one given on enter.
    KeReleaseSpinLock(&lock->spinLock, lock->savedIrql);
}

void vesk_os_lock_free(SysLock*, const char*) {}

// ---- soft-ISR deferred call ------------------------------------------------------------------------
// The shared record carries the miniport's timer; the port driver keeps its
// kernel DPC and the interlocked run counter beside it, one per record.

namespace {

struct SoftIsr {
    VeskDpc* record;
    KDPC dpc;
    std::atomic<int32_t> runs;
};

SoftIsr softIsrs[2];

SoftIsr* softIsrOf(const VeskDpc* record) {
    // The null check matters because free slots hold a null record and would otherwise match.
    for (auto& s : softIsrs)
        if (s.record == record && record) return &s;
    return nullptr;
}

} // namespace

int vesk_os_dpc_init(VeskDpc* record, VeskDpcRoutine routine, void* context) {
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    record->routine = routine;
    record->context = context;
    SoftIsr* s = softIsrOf(record);
    // A record that already has a slot keeps it; otherwise the first free one is taken. With both
    // slots in use by other records, a third gets -1.
    for (auto& x : softIsrs)
        if (!s && !x.record) s = &x;
    if (!s) return -1;
    s->record = record;
    s->runs = 0;
    KeInitializeDpc(&s->dpc, vesk_os_soft_isr_dpc, record);
    return 0;
}

int vesk_os_schedule_soft_isr(VeskDpc* record) {
    SoftIsr* s = softIsrOf(record);
    if (!s) {
        PT(2, "vesk_os_schedule_soft_isr - no DPC prepared");
        return -1;
    }
    KIRQL old = 0;
    // At DISPATCH_LEVEL a DPC queued to this processor cannot start before the IRQL is lowered
    // again.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    int inserted = KeInsertQueueDpc(&s->dpc, nullptr, nullptr);
    KeLowerIrql(old);
    // 0 means newly queued, 1 that the DPC was already waiting, so both requests share one run.
    return inserted ? 0 : 1;
}

void vesk_os_soft_isr_dpc(KDPC*, void* context, void*, void*) {
    auto* record = static_cast<VeskDpc*>(context);
    SoftIsr* s = softIsrOf(record);
    // The counter holds the runs owed. If a second processor enters during a run, it moves 1 to 2
    // and returns; the first then counts 2 down to 1, repeats the routine, counts down to 0 and
    // leaves.
    if (!s || s->runs.fetch_add(1) != 0) return; // running elsewhere: that run repeats
    do {
        record->routine(record, record->context);
    } while (s->runs.fetch_sub(1) - 1 > 0);
}

void vesk_os_dpc_stop(VeskDpc* record) {
    SoftIsr* s = softIsrOf(record);
    if (!s) return;
    KeRemoveQueueDpc(&s->dpc);
    // Frees the slot for another record; scheduling this one then returns -1 until it is
    // initialised again.
    s->record = nullptr;
}

// Takes back a queued call but keeps the slot, so the record can be scheduled again. Nonzero means
// a call was waiting.
int vesk_os_dpc_cancel(VeskDpc* record) {
    SoftIsr* s = softIsrOf(record);
    return s ? KeRemoveQueueDpc(&s->dpc) : 0;
}
