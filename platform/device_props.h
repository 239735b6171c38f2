// Device properties of the plug-and-play device behind a miniport adapter:
// the stand-in for NdisMGetDeviceProperty and IoGetDeviceProperty, the calls
// driver code makes. The table behind them is host code
// (platform/device_props_table.h).
#pragma once

#include "platform/kernel.h"
#include "platform/ndis.h"

// The properties this system reads.
enum DEVICE_REGISTRY_PROPERTY : uint32_t {
    DevicePropertyHardwareID = 1,
    DevicePropertyDriverKeyName = 10,
};

// The root under which a device's driver key (its DriverKeyName property, e.g.
// "{class}\0003") lives, for the kernel's absolute registry calls.
#define DRIVER_KEY_ROOT "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"

extern "C" {

// Physical, functional and next lower device of a miniport, and the raw and
// translated resource lists of its device (CmResourceList, NULL when the
// machine gave it none). Any out-pointer may be NULL.
PLATFORM_API void NdisMGetDeviceProperty(NDIS_HANDLE miniportHandle, DEVICE_OBJECT** physical,
                                         DEVICE_OBJECT** functional, DEVICE_OBJECT** nextLower,
                                         void** allocatedResources, void** translatedResources);

// Copies the property as a NUL-terminated UTF-16 string into the buffer;
// `resultLength` gets the bytes needed including the NUL. Unknown device or
// property: STATUS_INVALID_PARAMETER; buffer too short: STATUS_BUFFER_TOO_SMALL.
// Passive level only.
PLATFORM_API NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property,
                                          uint32_t bufferLength, void* buffer, uint32_t* resultLength);

} // extern "C"
