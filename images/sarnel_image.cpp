// Image glue of the port driver. It links the driver base (trace client,
// management interface, configuration-library and directory clients); its
// driver entry is built with the port driver, and until then the image loads
// and does nothing.
//
// The management interface asks each driver for its variable tree and name
// and for the operating-system glue it runs on. Until the port driver brings
// its own, the image serves no tree and refuses locks and deferred calls, so
// the interface cannot start.
#include "platform/kernel.h"
#include "sys/base/drv_man.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

const MifVariable* man_GetRoot() {
    return nullptr;
}
const char* man_GetDriverName() {
    return "SARNEL";
}

int vesk_os_lock_init(SysLock*, const char*) {
    return -1;
}
void vesk_os_lock_enter(SysLock*, void*, const char*) {}
void vesk_os_lock_leave(SysLock*, void*, const char*) {}
void vesk_os_lock_free(SysLock*, const char*) {}
int vesk_os_dpc_init(VeskDpc*, VeskDpcRoutine, void*) {
    return -1;
}
int vesk_os_schedule_soft_isr(VeskDpc*) {
    return 0;
}
void vesk_os_dpc_stop(VeskDpc*) {}

namespace {
void sarnelUnload(DRIVER_OBJECT*) {}
} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char*) {
    drv->driverUnload = sarnelUnload;
    return STATUS_SUCCESS;
}
