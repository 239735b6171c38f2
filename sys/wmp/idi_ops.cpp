// What the IDI binding needs from the other parts of the driver: the card-type
// table and the add and remove functions of the three kinds of controller.
// The frame hands them over at driver entry.
#include "ial/idi_binding.h"
#include "sys/wmp/wmp.h"

bool wmpCardRow(uint32_t cardType, IdiCardRow* row);
int cliAddDevice(void** adapterHandle, IdiRequestFunc* request, const char* deviceKey, void* physicalDevice,
                 void* nextDevice, uint32_t adapterIndex);
void cliRemoveDevice(void* adapterHandle);
int xdiAddDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
void xdiRemoveDevice(void* handle);
int AddVirtualDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
void RemoveVirtualDevice(void* handle);

// Kinds of controller whose layer is not linked add nothing.
__attribute__((weak)) int cliAddDevice(void**, IdiRequestFunc*, const char*, void*, void*, uint32_t) {
    return 0;
}
__attribute__((weak)) void cliRemoveDevice(void*) {}
__attribute__((weak)) int xdiAddDevice(void**, IdiRequestFunc*, const char*, uint32_t) {
    return 0;
}
__attribute__((weak)) void xdiRemoveDevice(void*) {}
__attribute__((weak)) int AddVirtualDevice(void**, IdiRequestFunc*, const char*, uint32_t) {
    return 0;
}
__attribute__((weak)) void RemoveVirtualDevice(void*) {}

namespace {

int addDevice(IdiControllerKind kind, void** handles, IdiRequestFunc* requests, const char* deviceKey,
              uint32_t adapterIndex) {
    switch (kind) {
    case IDI_KIND_PASSIVE:
        return cliAddDevice(&handles[0], &requests[0], deviceKey, nullptr, nullptr, adapterIndex);
    case IDI_KIND_VIRTUAL:
        return AddVirtualDevice(handles, requests, deviceKey, adapterIndex);
    default:
        return xdiAddDevice(handles, requests, deviceKey, adapterIndex);
    }
}

void removeDevice(IdiControllerKind kind, void* handle) {
    switch (kind) {
    case IDI_KIND_PASSIVE:
        cliRemoveDevice(handle);
        break;
    case IDI_KIND_VIRTUAL:
        RemoveVirtualDevice(handle);
        break;
    default:
        xdiRemoveDevice(handle);
        break;
    }
}

const IdiBindingOps kOps{wmpCardRow, addDevice, removeDevice};

} // namespace

void wmpSetBindingOps() {
    idiSetBindingOps(&kOps);
}
