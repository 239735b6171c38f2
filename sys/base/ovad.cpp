// Client of the device directory: connection, KAdapter requests, descriptor
// registration and the notification callback.
#include "sys/base/ovad.h"

#include "sys/base/dbg.h"

#include <cstring>

// All zero is the disconnected state: no references, device, KAdapter request function or
// notification handle. sys_OvadDisconnect restores it when the last reference goes.
OvadClient sys_Ovad;

namespace {

// One handler per kind: setting another replaces the previous one. Neither connecting nor
// disconnecting touches these two, so a handler may be set before sys_OvadConnect and outlives a
// reconnect.
OvadAdapterRemoved g_adapterRemoved = nullptr;
OvadAdapterRemoved g_controllerRemoved = nullptr;

template <typename T> void putAt(uint8_t* p, size_t off, T v) {
    std::memcpy(p + off, &v, sizeof v);
}
template <typename T> T getAt(const uint8_t* p, size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

// The entry of a directory's descriptor as the trace tool shows it.
void* fnPtr(IdiRequestFunc f) {
    // Copying the bytes avoids a cast between function and object pointers; it relies on both
    // having the same size.
    void* p;
    std::memcpy(&p, &f, sizeof p);
    return p;
}

// Synchronous request to a controller or driver of the directory.
void syncRequest(IdiRequestFunc f, uint8_t code, uint8_t* block) {
    // Clearing first lets a caller reuse one block for several requests, and a field the callee
    // leaves alone reads as 0. The answer comes back in the same block.
    std::memset(block, 0, sizeof(ENTITY));
    block[0] = 0;
    block[1] = code;
    f(reinterpret_cast<ENTITY*>(block));
}

} // namespace

NTSTATUS sys_OVADIoCtrlSend(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                            OvadReqStep* failed) {
    // Cleared before the first exit, so a failed request reports 0 bytes.
    if (returned) *returned = 0;
    *failed = OvadReqStep::None;
    if (!sys_Ovad.device) {
        *failed = OvadReqStep::Connect;
        return STATUS_UNSUCCESSFUL;
    }
    // No event is passed, so nothing here waits for completion; the result is taken as soon as
    // IoCallDriver returns.
    IRP* irp = IoBuildDeviceIoControlRequest(code, sys_Ovad.device, in, inLen, out, outLen, 0, nullptr);
    if (!irp) {
        *failed = OvadReqStep::Build;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS st = IoCallDriver(sys_Ovad.device, irp);
    // Anything but STATUS_SUCCESS counts as a failed call, STATUS_PENDING included, and `returned`
    // then stays 0.
    if (st != STATUS_SUCCESS)
        *failed = OvadReqStep::Call;
    else if (returned)
        *returned = uint32_t(irp->information);
    // The directory completes at once; an IRP it kept is its own to finish.
    if (irp->completed) IoFreeIrp(irp);
    return st;
}

// One device-control request to the directory, completed synchronously; the
// status of the call is the result.
NTSTATUS sys_OVADIoCtrlReq(const char* name, uint32_t code, void* in, uint32_t inLen, void* out,
                           uint32_t outLen, uint32_t* returned) {
    OvadReqStep failed;
    NTSTATUS st = sys_OVADIoCtrlSend(code, in, inLen, out, outLen, returned, &failed);
    // The step only selects the message; the caller sees nothing but the status.
    switch (failed) {
    case OvadReqStep::None: break;
    case OvadReqStep::Connect: DBG_F("sys_OVADIoCtrlReq: %s ==> not connected", name); break;
    case OvadReqStep::Build: DBG_F("sys_OVADIoCtrlReq: %s - IoBuildDeviceIoControlRequest() ==> NULL", name); break;
    case OvadReqStep::Call: DBG_F("sys_OVADIoCtrlReq: %s - IoCallDriver() ==> 0x%x", name, st); break;
    }
    return st;
}

// Asks the directory's interface version; 0 when it could not be asked.
bool ovadVersion(uint32_t* version) {
    // On false, `*version` is left untouched. A successful answer shorter than four bytes gives
    // true with version 0, which the callers' comparison with kOvadVersion then rejects.
    uint32_t v = 0, got = 0;
    if (sys_OVADIoCtrlReq("OVAD_GET_DESC", OVAD_COMMON_DRIVER_VERSION, nullptr, 0, &v, sizeof v, &got) !=
        STATUS_SUCCESS)
        return false;
    *version = got >= sizeof v ? v : 0;
    return true;
}

int sys_OvadConnect() {
    // Counted before anything can fail, because the error paths below undo it through
    // sys_OvadDisconnect. On a version mismatch at the first connect the count goes 0, 1, 0 and
    // the device is cleared, so the next call starts afresh. Later callers only add a reference
    // and must each give it back.
    ++sys_Ovad.references;
    if (sys_Ovad.references > 1) {
        DBG_V("sys_OvadConnect - References (%d)", sys_Ovad.references);
        return 1;
    }
    if (!sys_Ovad.device) {
        FILE_OBJECT* file = nullptr;
        DEVICE_OBJECT* dev = nullptr;
        NTSTATUS st = IoGetDeviceObjectPointer(kOvadDevice, 0x1F01FF, &file, &dev);
        if (st != STATUS_SUCCESS || !dev) {
            DBG_E("sys_OvadConnect: IoGetDeviceObjectPointer(%s) ==> 0x%x", kOvadDevice, st);
            sys_OvadDisconnect();
            return 0;
        }
        // The directory stays loaded while drivers use it; only the file
        // object's reference is given back.
        ObDereferenceObject(file);
        // Must be set before ovadVersion, since sys_OVADIoCtrlSend takes its target from here.
        sys_Ovad.device = dev;
    } else {
        DBG_E("sys_OvadConnect - OvadDeviceObject exists already, References (%d)", sys_Ovad.references);
    }

    uint32_t version = 0;
    if (!ovadVersion(&version)) {
        sys_OvadDisconnect();
        return 0;
    }
    // The match is exact: a higher version is refused just like a lower one.
    if (version != kOvadVersion) {
        DBG_E("sys_OvadConnect: version conflict between OVAD (0x%x) and driver (0x%x)!", version,
              kOvadVersion);
        sys_OvadDisconnect();
        return 0;
    }

    // Static, so that 1280 bytes stay off the kernel stack. Only a call that raises the count from
    // 0 to 1 gets this far.
    static uint8_t list[kOvadListBytes];
    std::memset(list, 0, sizeof list);
    uint32_t got = 0;
    if (sys_OVADIoCtrlReq("OVAD_GET_DESC", OVAD_GET_REQUEST, nullptr, 0, list, sizeof list, &got) !=
        STATUS_SUCCESS) {
        DBG_E("sys_OvadConnect: size of Descriptor Buffer!");
        sys_OvadDisconnect();
        return 0;
    }
    // Keeps the walk inside the buffer whatever length was reported. The division then drops a
    // partial last entry: 40 bytes give 2 descriptors.
    if (got > sizeof list) got = sizeof list;
    uint32_t count = got / sizeof(OvadDescriptor);
    // Stops at the first KAdapter entry that has a request function; one with a null function does
    // not end the search.
    for (uint32_t i = 0; i < count && !sys_Ovad.kadapterRequest; ++i) {
        OvadDescriptor d;
        std::memcpy(&d, list + i * sizeof d, sizeof d);
        switch (d.type) {
        case OVAD_KADAPTER:
            // Keeps type, channels, features and the reserved word; the request function, at
            // offset 8, is stored separately.
            std::memcpy(sys_Ovad.kadapterHead, &d, sizeof sys_Ovad.kadapterHead);
            sys_Ovad.kadapterRequest = d.request;
            break;
        case 0:
        case IDI_MADAPTER:
        case IDI_DRIVER:
        case 254:
        case 255:
            break;
        default:
            // Only logged: adapters in the list are not stored, and an unusable one does not fail
            // the connection.
            if (!ovadValidAdapter(d)) DBG_E("sys_OvadConnect - Unsupported adapter type %d", d.type);
            break;
        }
    }

    // A missing KAdapter or a refused registration is logged but the connect still returns 1. The
    // handle then stays 0, which tells sys_OvadDisconnect that there is nothing to deregister.
    if (sys_Ovad.kadapterRequest) {
        KAdapterRequest r{};
        r.raw[kKAdapterCode] = KADAPTER_REGISTER_NOTIFY;
        putAt<OvadNotifyCallback>(r.raw, kKAdapterCallback, sys_OvadNotifyCallback);
        putAt<void*>(r.raw, kKAdapterContext, nullptr);
        sys_KAdapterRequest(&r);
        // The answer overwrites the request code in the same record, so the handle is read only
        // once that byte has changed from 1 to 0xFF.
        if (r.raw[kKAdapterCode] == KADAPTER_SERVED)
            sys_Ovad.notifyHandle = getAt<uint32_t>(r.raw, kKAdapterHandle);
        else
            DBG_E("sys_OvadConnect: sys_OvadNotifyCallback isn't active!");
    } else {
        DBG_E("sys_OvadConnect: KAdapter is missing!");
    }
    DBG_L("sys_OvadConnect - References (%d)", sys_Ovad.references);
    return 1;
}

void sys_OvadDisconnect() {
    --sys_Ovad.references;
    if (sys_Ovad.references < 0) {
        DBG_E("sys_OvadDisconnect - References underflow");
        sys_Ovad.references = 0;
    } else if (sys_Ovad.references == 0) {
        // Deregistration has to come before the fields are cleared, because sys_KAdapterRequest
        // calls through kadapterRequest.
        if (sys_Ovad.notifyHandle && sys_Ovad.kadapterRequest) {
            KAdapterRequest r{};
            r.raw[kKAdapterCode] = KADAPTER_DEREGISTER_NOTIFY;
            putAt<uint32_t>(r.raw, kKAdapterHandle, sys_Ovad.notifyHandle);
            sys_KAdapterRequest(&r);
        }
        sys_Ovad.notifyHandle = 0;
        sys_Ovad.kadapterRequest = nullptr;
        std::memset(sys_Ovad.kadapterHead, 0, sizeof sys_Ovad.kadapterHead);
        // Nothing is dereferenced here: sys_OvadConnect already gave back the file object's
        // reference.
        sys_Ovad.device = nullptr;
    }
    DBG_V("sys_OvadDisconnect - References (%d)", sys_Ovad.references);
}

int sys_KAdapterRequest(void* request) {
    if (!sys_Ovad.kadapterRequest) {
        DBG_E("sys_KAdapterRequest - KAdapter is missing!");
        return 0;
    }
    if (!request) {
        DBG_E("sys_KAdapterRequest - Request is missing!");
        return 0;
    }
    sys_Ovad.kadapterRequest(static_cast<ENTITY*>(request));
    return 1;
}

// Needs a live connection, as the version query fails without a device. Descriptors therefore have
// to be removed before the last sys_OvadDisconnect.
void vesk_os_add_adapter_descriptor(const OvadDescriptor* descriptor, int flag) {
    if (!descriptor) return;
    uint32_t version = 0;
    if (!ovadVersion(&version)) return;
    if (version != kOvadVersion) {
        DBG_E("vesk_os_add_adapter_descriptor: version conflict between OVAD (0x%x) and driver (0x%x)!",
              version, kOvadVersion);
        return;
    }
    NTSTATUS st;
    if (flag) {
        OvadDescriptor d = *descriptor;
        st = sys_OVADIoCtrlReq("OVAD_REG_DESCRIPTOR", OVAD_REG_DEV, &d, sizeof d, nullptr, 0, nullptr);
    } else {
        // The request function alone identifies the entry to remove, so it must be the one that
        // was registered.
        IdiRequestFunc f = descriptor->request;
        st = sys_OVADIoCtrlReq("OVAD_DEREG_DESCRIPTOR", OVAD_DEREG, &f, sizeof f, nullptr, 0, nullptr);
    }
    // The caller is not told of a failure; it shows only in the log.
    if (st != STATUS_SUCCESS) return;
    DBG_L("vesk_os_add_adapter_descriptor - %s req=(%p) type=0x%x", flag ? "add" : "remove",
          fnPtr(descriptor->request), descriptor->type);
}

void sys_OvadSetAdapterRemoved(OvadAdapterRemoved handler) {
    g_adapterRemoved = handler;
}

void sys_OvadSetControllerRemoved(OvadAdapterRemoved handler) {
    g_controllerRemoved = handler;
}

int32_t sys_OvadNotifyCallback(void*, const void* descriptor, uint32_t removed, void*) {
    OvadDescriptor d{};
    if (descriptor) std::memcpy(&d, descriptor, sizeof d);
    if (!descriptor || !d.request) {
        DBG_E("sys_OvadNotifyCallback with empty descriptor or request ignored!");
        return 0;
    }
    // Aligned because syncRequest passes it on as an ENTITY.
    alignas(8) uint8_t block[sizeof(ENTITY)];
    if (d.type == IDI_MADAPTER) {
        if (!removed) {
            DBG_V("sys_OvadNotifyCallback - New IDI_MADAPTER with request=%p notified!", fnPtr(d.request));
        } else {
            DBG_V("sys_OvadNotifyCallback - Remove IDI_MADAPTER adapter with request=%p notified!",
                  fnPtr(d.request));
            if (g_adapterRemoved) g_adapterRemoved(d.request);
        }
    } else if (d.type == IDI_DRIVER) {
        if (!removed) {
            syncRequest(d.request, IDI_SYNC_REQ_NAME, block);
            char name[IDI_SYNC_NAME_MAX + 1];
            std::memcpy(name, block + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
            name[IDI_SYNC_NAME_MAX] = 0; // the driver's answer need not be terminated
            DBG_V("sys_OvadNotifyCallback - New IDI_DRIVER adapter %s with request=%p is notified", name,
                  fnPtr(d.request));
        } else {
            DBG_V("sys_OvadNotifyCallback - Remove IDI_DRIVER adapter notified!");
        }
    } else if (ovadValidAdapter(d)) {
        if (!removed) {
            // Each request clears the block, so every value is copied out before the next one is
            // sent. On removal the controller is not called; its function pointer only serves as
            // its identity.
            syncRequest(d.request, IDI_SYNC_REQ_SERIAL, block);
            uint32_t serial = getAt<uint32_t>(block, IDI_SYNC_SERIAL_OFS);
            syncRequest(d.request, IDI_SYNC_REQ_ADAPTER_NUMBERS, block);
            uint32_t logical = getAt<uint32_t>(block, IDI_SYNC_ADAPNUM_SLOT_OFS);
            syncRequest(d.request, IDI_SYNC_REQ_NAME, block);
            char name[IDI_SYNC_NAME_MAX + 1];
            std::memcpy(name, block + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
            name[IDI_SYNC_NAME_MAX] = 0;
            DBG_V("sys_OvadNotifyCallback - adding adapter %s with request=%p, serial_no=%d logical_no=%d",
                  name, fnPtr(d.request), serial, logical);
        } else {
            DBG_V("sys_OvadNotifyCallback - removing IdiAdapter with request=%p", fnPtr(d.request));
            if (g_controllerRemoved) g_controllerRemoved(d.request);
        }
    } else if (d.type < OVAD_KADAPTER) {
        // Reached, for example, by type 100, or by type 5 with zero channels, which
        // ovadValidAdapter turns down.
        DBG_E("sys_OvadNotifyCallback - Unsupported adapter type %d", d.type);
    } else if (!removed) {
        DBG_V("sys_OvadNotifyCallback - New %d adapter notified!", d.type);
    } else {
        DBG_V("sys_OvadNotifyCallback - Remove %d adapter notified!", d.type);
    }
    return 0;
}
