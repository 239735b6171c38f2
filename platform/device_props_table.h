// Host side of the device properties: one table per machine, kept in the
// machine's attachments under "device_props". The machine's set-up (or a
// test) installs it and tells which physical device sits under a miniport
// handle and what its properties read. Without a table, or for a handle
// without an entry, a miniport has no physical device (a root-enumerated
// adapter).
#pragma once

#include "platform/device_props.h"
#include "platform/cm_resources.h"
#include "platform/machine.h"

#include <map>
#include <string>

namespace platform {

struct DeviceProps {
    std::map<NDIS_HANDLE, DEVICE_OBJECT*> physical;
    // The resources the bus driver assigned to a miniport's device: raw and
    // translated list (none: NdisMGetDeviceProperty answers NULL for both).
    std::map<NDIS_HANDLE, std::pair<CmResourceList, CmResourceList>> resources;
    std::map<DEVICE_OBJECT*, std::map<uint32_t, std::u16string>> properties;
    // The device below a miniport's device that its requests go down to (a
    // USB device: the bus driver's device object); none: the physical device.
    std::map<NDIS_HANDLE, DEVICE_OBJECT*> nextLower;
};

// Registry path under which a driver key name lives.
constexpr const char* kDriverKeyRoot = DRIVER_KEY_ROOT;

PLATFORM_API DeviceProps* installDeviceProps(Machine& m);
PLATFORM_API void uninstallDeviceProps(Machine& m);
PLATFORM_API DeviceProps* devicePropsOf(Machine& m);

} // namespace platform
