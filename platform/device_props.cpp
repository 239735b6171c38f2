// Device properties stand-in: see platform/device_props.h and platform/device_props_table.h.
#include "platform/device_props_table.h"
#include "platform/internal.h"

#include <cstring>

namespace platform {

namespace {
// Answers a driver's queries about the device behind a miniport from a DeviceProps table attached
// to the machine under this key. The table must be installed and filled first; without it the
// queries yield null pointers or STATUS_INVALID_PARAMETER. Both calls look at the current
// machine's table only.
constexpr const char* kAttachment = "device_props";
}

DeviceProps* installDeviceProps(Machine& m) {
    // A repeated install returns the existing table with its contents kept.
    if (DeviceProps* p = devicePropsOf(m)) return p;
    auto* p = new DeviceProps;
    // The attachment is an untyped raw pointer, so uninstallDeviceProps has to delete the table.
    m.attachments()[kAttachment] = p;
    return p;
}

void uninstallDeviceProps(Machine& m) {
    DeviceProps* p = devicePropsOf(m);
    if (!p) return;
    m.attachments().erase(kAttachment);
    delete p;
}

DeviceProps* devicePropsOf(Machine& m) {
    auto it = m.attachments().find(kAttachment);
    return it == m.attachments().end() ? nullptr : static_cast<DeviceProps*>(it->second);
}

} // namespace platform

namespace {
platform::DeviceProps* currentProps() {
    platform::Machine* m = platform::currentMachine();
    return m ? platform::devicePropsOf(*m) : nullptr;
}
} // namespace

extern "C" {

void NdisMGetDeviceProperty(NDIS_HANDLE miniportHandle, DEVICE_OBJECT** physical, DEVICE_OBJECT** functional,
                            DEVICE_OBJECT** nextLower, void** allocatedResources, void** translatedResources) {
    DEVICE_OBJECT* pdo = nullptr;
    DEVICE_OBJECT* lower = nullptr;
    void* raw = nullptr;
    void* translated = nullptr;
    if (platform::DeviceProps* p = currentProps()) {
        auto it = p->physical.find(miniportHandle);
        if (it != p->physical.end()) pdo = it->second;
        auto lo = p->nextLower.find(miniportHandle);
        if (lo != p->nextLower.end()) lower = lo->second;
        auto r = p->resources.find(miniportHandle);
        if (r != p->resources.end()) {
            // These point into the table's own entry, not at copies, so they hold only while that
            // entry exists.
            raw = &r->second.first;
            translated = &r->second.second;
        }
    }
    if (physical) *physical = pdo;
    if (functional) *functional = nullptr;
    // With no lower device recorded, the physical device stands in for it.
    if (nextLower) *nextLower = lower ? lower : pdo;
    if (allocatedResources) *allocatedResources = raw;
    if (translatedResources) *translatedResources = translated;
}

NTSTATUS IoGetDeviceProperty(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property, uint32_t bufferLength,
                             void* buffer, uint32_t* resultLength) {
    if (resultLength) *resultLength = 0;
    if (!platform::requirePassive("IoGetDeviceProperty")) return STATUS_INVALID_PARAMETER;
    platform::DeviceProps* p = currentProps();
    if (!p || !device) return STATUS_INVALID_PARAMETER;
    auto dev = p->properties.find(device);
    if (dev == p->properties.end()) return STATUS_INVALID_PARAMETER;
    auto prop = dev->second.find(property);
    if (prop == dev->second.end()) return STATUS_INVALID_PARAMETER;
    // Bytes including the terminator: a three-character property needs (3 + 1) * 2 = 8.
    const uint32_t need = static_cast<uint32_t>((prop->second.size() + 1) * sizeof(char16_t));
    // Reported before the buffer is checked, so a caller can ask with a null buffer, allocate that
    // much and call again.
    if (resultLength) *resultLength = need;
    if (!buffer || bufferLength < need) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, prop->second.c_str(), need);
    return STATUS_SUCCESS;
}

} // extern "C"
