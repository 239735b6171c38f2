// The WAN miniport's `vesk_os_` locks and soft-ISR deferred calls, as the
// management interface relies on them.
#include "sys/base/drv_man_os.h"

#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/wmp/wmp.h"

#include <cstring>

namespace {

// The routine of every timer-driven record.
void veskTimerTrampoline(void* context, SysTimer*, void*, void*) {
    auto* dpc = static_cast<VeskDpc*>(context);
    if (dpc && dpc->routine) dpc->routine(dpc, dpc->context);
}

} // namespace

// The miniport's variable tree: the frame points man_DriverTree at its root
// table before it starts the interface.
const MifVariable* man_DriverTree = nullptr;
const char* man_DriverName = "Telbrix";

const MifVariable* man_GetRoot() {
    return man_DriverTree;
}
const char* man_GetDriverName() {
    return man_DriverName;
}

int vesk_os_lock_init(SysLock* lock, const char*) {
    if (!lock) return -1;
    sys_InitializeLock(lock);
    return 0;
}

void vesk_os_lock_enter(SysLock* lock, void*, const char*) {
    sys_AcquireLock(lock);
}

void vesk_os_lock_leave(SysLock* lock, void*, const char*) {
    sys_ReleaseLock(lock);
}

void vesk_os_lock_free(SysLock* lock, const char*) {
    if (lock) sys_FreeLock(lock);
}

int vesk_os_dpc_init(VeskDpc* dpc, VeskDpcRoutine routine, void* context) {
    if (!dpc) return -1;
    if (std::strncmp(dpc->name, kVeskManagementDpcName, sizeof dpc->name) != 0) {
        // The adapter layer's records run on their own adapter's handle; that
        // form arrives with the active adapters.
        DBG_F("vesk_os_dpc_init - no adapter for deferred call %p", static_cast<void*>(dpc));
        return -1;
    }
    // The management interface's record keeps its name and runs on the
    // hosting adapter's miniport handle.
    NDIS_HANDLE host = wmpGetManagementHandle();
    if (!host) return -1;
    dpc->timer.miniport = host;
    dpc->timer.callback = veskTimerTrampoline;
    dpc->timer.context = dpc;
    dpc->routine = routine;
    dpc->context = context;
    dpc->direct = 0;
    sys_InitializeTimer(&dpc->timer);
    return 0;
}

void vesk_os_dpc_init_direct(VeskDpc* dpc, VeskDpcRoutine routine, void* context) {
    if (!dpc) return;
    std::memset(dpc, 0, sizeof *dpc);
    dpc->routine = routine;
    dpc->context = context;
    dpc->direct = 1;
}

int vesk_os_schedule_soft_isr(VeskDpc* dpc) {
    if (!dpc || dpc->direct) return 0;
    return sys_SetTimer(&dpc->timer, 0);
}

int vesk_os_dpc_cancel(VeskDpc* dpc) {
    if (!dpc || dpc->direct || !(dpc->timer.flags & SYS_TIMER_INITIALIZED)) return 0;
    int queued = 0;
    NdisMCancelTimer(&dpc->timer.timer, &queued);
    dpc->timer.flags &= ~SYS_TIMER_ACTIVE;
    return queued;
}

void vesk_os_dpc_stop(VeskDpc* dpc) {
    vesk_os_dpc_cancel(dpc);
}
