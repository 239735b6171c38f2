// Image glue of the port driver. Its driver entry is built with the port
// driver; until then the image loads and does nothing.
#include "platform/kernel.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
void sarnelUnload(DRIVER_OBJECT*) {}
} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char*) {
    drv->driverUnload = sarnelUnload;
    return STATUS_SUCCESS;
}
