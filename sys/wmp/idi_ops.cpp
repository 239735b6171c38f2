// What the IDI binding needs from the other parts of the driver: the card-type
// table and the add and remove functions of the three kinds of controller,
// taken from the driver's parts table. The frame hands them over at driver
// entry.
#include "ial/idi_binding.h"
#include "platform/device_props.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/wmp.h"

bool wmpCardRow(uint32_t cardType, IdiCardRow* row);

namespace {

const char* kindName(IdiControllerKind kind) {
    switch (kind) {
    case IDI_KIND_PASSIVE:
        return "passive";
    case IDI_KIND_VIRTUAL:
        return "virtual";
    default:
        return "active";
    }
}

// A kind whose adapter layer this driver does not carry adds nothing: the
// binding refuses the adapter.
int missing(IdiControllerKind kind, const char* deviceKey) {
    DBG_F("Telbrix - no add function for %s controllers in this driver (%s)", kindName(kind),
          deviceKey ? deviceKey : "?");
    return 0;
}

int addDevice(IdiControllerKind kind, void** handles, IdiRequestFunc* requests, const char* deviceKey,
              uint32_t adapterIndex) {
    const WmpParts& p = wmpParts();
    switch (kind) {
    case IDI_KIND_PASSIVE:
    {
        if (!p.cliAddDevice) return missing(kind, deviceKey);
        // The passive card takes its ports and interrupt from the resource
        // lists the bus driver assigned to the miniport's device.
        void* raw = nullptr;
        void* translated = nullptr;
        // A USB adapter has none: the card layer talks to its device
        // through the physical device and the bus driver's device below it.
        DEVICE_OBJECT* physical = nullptr;
        DEVICE_OBJECT* lower = nullptr;
        NdisMGetDeviceProperty(wmpGetMiniportHandle(adapterIndex), &physical, nullptr, &lower, &raw, &translated);
        if (!raw && !translated && physical && lower && physical != lower)
            return p.cliAddDevice(&handles[0], &requests[0], deviceKey, physical, lower, adapterIndex);
        return p.cliAddDevice(&handles[0], &requests[0], deviceKey, raw, translated, adapterIndex);
    }
    case IDI_KIND_VIRTUAL:
        if (!p.addVirtualDevice) return missing(kind, deviceKey);
        return p.addVirtualDevice(handles, requests, deviceKey, adapterIndex);
    default:
        if (!p.xdiAddDevice) return missing(kind, deviceKey);
        return p.xdiAddDevice(handles, requests, deviceKey, adapterIndex);
    }
}

// Only an added controller is removed, and only by the layer that added it.
void removeDevice(IdiControllerKind kind, void* handle) {
    const WmpParts& p = wmpParts();
    void (*remove)(void*) = kind == IDI_KIND_PASSIVE   ? p.cliRemoveDevice
                            : kind == IDI_KIND_VIRTUAL ? p.removeVirtualDevice
                                                       : p.xdiRemoveDevice;
    if (remove)
        remove(handle);
    else
        DBG_F("Telbrix - no remove function for %s controllers in this driver", kindName(kind));
}

// Only active controllers have an entry of their own for a request their
// request function left unanswered.
int request(IdiControllerKind kind, void* handle, uint32_t adapterIndex, ENTITY* e) {
    if (kind != IDI_KIND_ACTIVE) return 0;
    if (!wmpParts().xdiRequest) {
        DBG_F("Telbrix - no request entry for active controllers in this driver");
        return 0;
    }
    return wmpParts().xdiRequest(handle, adapterIndex, e);
}

// A virtual adapter binds again to what the directory knows under its name.
IdiRequestFunc rebind(IdiControllerKind kind, void* handle, IdiRequestFunc bound) {
    if (kind != IDI_KIND_VIRTUAL || !wmpParts().rebindVirtualDevice) return bound;
    return wmpParts().rebindVirtualDevice(handle);
}

const IdiBindingOps kOps{wmpCardRow, addDevice, removeDevice, request, rebind};

} // namespace

void wmpSetBindingOps() {
    if (wmpParts().setBindingOps)
        wmpParts().setBindingOps(&kOps);
    else
        DBG_F("Telbrix - no controller binding in this driver");
}
