// Device properties of the plug-and-play devices behind miniport adapters: the
// stand-in for NdisMGetDeviceProperty and IoGetDeviceProperty.
//
// One table per machine, kept in the machine's attachments under
// "device_props"; the machine's set-up (or a test) installs it and tells which
// physical device sits under a miniport handle and what its properties read.
// Without a table, or for a handle without an entry, a miniport has no
// physical device (a root-enumerated adapter).
#pragma once

#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/ndis.h"

#include <map>
#include <string>

// The properties this system reads.
enum DEVICE_REGISTRY_PROPERTY : uint32_t {
    DevicePropertyHardwareID = 1,
    DevicePropertyDriverKeyName = 10,
};

// Physical, functional and next lower device of a miniport; resource lists
// are not modelled (both come back NULL). Any out-pointer may be NULL.
PLATFORM_API void NdisMGetDeviceProperty(NDIS_HANDLE miniportHandle, DEVICE_OBJECT** physical,
                                         DEVICE_OBJECT** functional, DEVICE_OBJECT** nextLower,
                                         void** allocatedResources, void** translatedResources);

// Copies the property as a NUL-terminated UTF-16 string into the buffer;
// `resultLength` gets the bytes needed including the NUL. Unknown device or
// property: STATUS_INVALID_PARAMETER; buffer too short: STATUS_BUFFER_TOO_SMALL.
PLATFORM_API NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property,
                                          uint32_t bufferLength, void* buffer, uint32_t* resultLength);

namespace platform {

struct DeviceProps {
    std::map<NDIS_HANDLE, DEVICE_OBJECT*> physical;
    std::map<DEVICE_OBJECT*, std::map<uint32_t, std::u16string>> properties;
};

// Registry path under which a driver key name (the DriverKeyName property)
// lives, e.g. "\Registry\Machine\System\CurrentControlSet\Control\Class\" +
// "{...}\0003".
constexpr const char* kDriverKeyRoot = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

PLATFORM_API DeviceProps* installDeviceProps(Machine& m);
PLATFORM_API void uninstallDeviceProps(Machine& m);
PLATFORM_API DeviceProps* devicePropsOf(Machine& m);

} // namespace platform
