// The resources the bus driver assigned to one physical device, as a
// miniport receives them (raw and translated lists of the same shape): I/O
// port ranges, interrupts and memory ranges.
#pragma once

#include <cstdint>

enum DeviceResourceType : uint8_t {
    DeviceResourcePort = 1,
    DeviceResourceInterrupt = 2,
    DeviceResourceMemory = 3,
};

struct DeviceResource {
    uint8_t type;   // DeviceResourceType
    uint8_t shared; // 1: the resource may be shared with another device
    uint16_t flags;
    uint32_t length; // ports and memory
    uint64_t start;  // port number or physical address
    uint32_t level;  // interrupts
    uint32_t vector; // interrupts
};

constexpr uint32_t kDeviceResourceMax = 8;

struct DeviceResourceList {
    uint32_t count;
    DeviceResource entries[kDeviceResourceMax];
};

// The first resource of a type (index-th of it), or null.
inline const DeviceResource* deviceResourceFind(const DeviceResourceList* list, uint8_t type, uint32_t index = 0) {
    if (!list) return nullptr;
    for (uint32_t i = 0; i < list->count && i < kDeviceResourceMax; ++i)
        if (list->entries[i].type == type && index-- == 0) return &list->entries[i];
    return nullptr;
}
