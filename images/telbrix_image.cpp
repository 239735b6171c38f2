// Image glue of the WAN miniport. The image exports one symbol, the driver's
// entry point `DriverEntry`; every other symbol of the linked parts stays
// hidden. The frame receives the driver's parts table here.
#include "images/telbrix_parts.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
    return wmpDriverEntry(driverObject, registryPath, &telbrixParts);
}
