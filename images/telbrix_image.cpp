// Image glue of the WAN miniport. Until the miniport frame's own driver entry
// is built, the image's entry only connects the trace client and writes the
// banner, so that machines can load it and trace.
#include "platform/kernel.h"
#include "sys/dbg.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
void telbrixUnload(DRIVER_OBJECT*) { dbgDeregister(); }
} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char*) {
    drv->driverUnload = telbrixUnload;
    dbgConnect("Telbrix", "0.1 (2026-12-16/21:00)");
    DBG_L("Telbrix - driver image loaded");
    return STATUS_SUCCESS;
}
