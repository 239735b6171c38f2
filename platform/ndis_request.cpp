// Framework stand-in: miniport registration, adapter attributes, the request
// path and the adapters' statistics devices.
#include "platform/ndis_request.h"

#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/tapi_proxy.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace platform;

namespace {

// Plays the framework between a miniport driver and its callers, with all state kept per machine
// in FrameworkState. A driver opens a wrapper, registers its handlers through that handle, then
// sets attributes for an adapter, which stores its context and may create its statistics device.
// Kernel-style queries and sets go straight to miniportRequest. A user-mode control travels as an
// IRP to the device, where statsDispatch turns it into a statistics request for the same function.
// The caller's rights travel beside the IRP in a map.
constexpr uint32_t kWrapperMagic = 0x57524150; // 'WRAP'

// The object a wrapper handle points to. The magic is compared before the machine pointer is used,
// so a null or foreign handle is reported instead of followed.
struct Wrapper {
    uint32_t magic;
    Machine* machine;
};

// The framework's state of one machine: its miniport driver's registration,
// the adapters' attributes and statistics devices, scripted answers.
struct FrameworkState : MachinePart {
    static constexpr const char* kPartKey = "ndis_framework";
    std::unique_ptr<MiniportRegistration> registration;
    std::unique_ptr<Wrapper> wrapper;
    std::map<MiniportAdapter*, MiniportAttributes> attributes;
    struct StatsDevice {
        // Kept together with the name, so that a later lookup of the name can tell whether it
        // still leads to this same object.
        DEVICE_OBJECT* device;
        std::string deviceName;
        std::string userName;
    };
    std::map<MiniportAdapter*, StatsDevice> devices;
    // One-shot: the next NdisMInitializeWrapper clears it and leaves the handle null.
    bool failNextWrapper = false;
    bool haveRegisterStatus = false;
    NDIS_STATUS registerStatus = NDIS_STATUS_SUCCESS;
    // Requestor rights of device controls under way, by IRP.
    std::map<IRP*, uint32_t> requestors;
};

FrameworkState& state(Machine* m) { return partOf<FrameworkState>(*m); }

// Maps a failed request to the user-mode error number, for example NDIS_STATUS_BUFFER_TOO_SHORT to
// 122. A status without a case becomes 31, the general failure. STATUS_INVALID_PARAMETER has no
// case here because userDeviceIoControl answers 87 for it beforehand.
uint32_t errorOfStatus(NDIS_STATUS st) {
    switch (st) {
    case NDIS_STATUS_SUCCESS:
        return 0;
    case NDIS_STATUS_ACCESS_DENIED:
        return 5;
    case NDIS_STATUS_INVALID_DATA:
        return 13;
    case NDIS_STATUS_NOT_SUPPORTED:
    case NDIS_STATUS_INVALID_OID:
        return 50;
    case NDIS_STATUS_INVALID_LENGTH:
    case NDIS_STATUS_BUFFER_TOO_SHORT:
        return 122;
    default:
        return 31;
    }
}

// The statistics query of one device control: the OID is the first word of
// the input, the output buffer is the information buffer.
NTSTATUS statsDispatch(MiniportAdapter* adapter, DEVICE_OBJECT*, IRP* irp) {
    NTSTATUS st = STATUS_SUCCESS;
    irp->information = 0;
    if (irp->majorFunction != IRP_MJ_DEVICE_CONTROL) {
        // Open, cleanup and close succeed without reaching the miniport; other major functions are
        // refused.
        st = (irp->majorFunction == IRP_MJ_CREATE || irp->majorFunction == IRP_MJ_CLOSE ||
              irp->majorFunction == IRP_MJ_CLEANUP)
                 ? STATUS_SUCCESS
                 : STATUS_NOT_SUPPORTED;
    } else if (irp->ioControlCode != IOCTL_NDIS_QUERY_GLOBAL_STATS) {
        st = STATUS_NOT_SUPPORTED;
    } else if (!irp->inputBuffer || irp->inputLength < sizeof(NDIS_OID)) {
        st = STATUS_INVALID_PARAMETER;
    } else {
        NDIS_REQUEST req{};
        req.RequestType = NdisRequestQueryStatistics;
        auto& requestors = state(adapter->machine).requestors;
        auto r = requestors.find(irp);
        // An IRP that did not come through userDeviceIoControl has no entry and gets no rights, so
        // NdisRequestMayConfigure is false for it.
        req.RequestorRights = r == requestors.end() ? 0 : r->second;
        std::memcpy(&req.DATA.QUERY_INFORMATION.Oid, irp->inputBuffer, sizeof(NDIS_OID));
        req.DATA.QUERY_INFORMATION.InformationBuffer = irp->outputBuffer;
        // Without an output buffer the length is forced to 0, so the handler is never told of room
        // that has no memory behind it.
        req.DATA.QUERY_INFORMATION.InformationBufferLength = irp->outputBuffer ? irp->outputLength : 0;
        // Passing the current level means miniportRequest has nothing to raise, and the handler
        // runs at the level the IRP arrived on.
        st = miniportRequest(adapter, nullptr, &req, current().irql);
        if (st == NDIS_STATUS_SUCCESS) {
            uint32_t w = req.DATA.QUERY_INFORMATION.BytesWritten;
            // The count comes from the driver, so it is capped at the caller's buffer: 64 reported
            // bytes for a 16-byte buffer become 16. After a failure it stays 0.
            irp->information = w > irp->outputLength ? irp->outputLength : w;
        }
    }
    irp->status = st;
    IoCompleteRequest(irp, 0);
    return st;
}

} // namespace

// A user-mode open. It holds a reference on the device from userOpenDevice until userCloseDevice,
// and its administrator flag decides the rights of the controls sent through it.
struct platform::UserDevice {
    Machine* machine;
    DEVICE_OBJECT* device;
    bool administrator;
};

extern "C" {

void NdisMInitializeWrapper(NDIS_HANDLE* wrapperHandle, DRIVER_OBJECT* driver, const char* registryPath,
                            void*) {
    if (!wrapperHandle) return;
    *wrapperHandle = nullptr;
    Machine* m = currentMachine();
    if (!m) return;
    FrameworkState& s = state(m);
    if (s.failNextWrapper) {
        s.failNextWrapper = false;
        return;
    }
    // A further call replaces both the registration and the wrapper, so registerCalls starts again
    // from 0 and a handle from an earlier call is no longer valid.
    s.registration = std::make_unique<MiniportRegistration>();
    s.registration->driver = driver;
    s.registration->registryPath = registryPath ? registryPath : "";
    s.registration->wrapperOpen = true;
    s.wrapper = std::make_unique<Wrapper>();
    s.wrapper->magic = kWrapperMagic;
    s.wrapper->machine = m;
    *wrapperHandle = s.wrapper.get();
}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle, NDIS_MINIPORT_CHARACTERISTICS* chars,
                                  uint32_t size) {
    auto* w = static_cast<Wrapper*>(wrapperHandle);
    if (!w || w->magic != kWrapperMagic) {
        verifierFail("ndis", "NdisMRegisterMiniport with an invalid wrapper handle %p", wrapperHandle);
        return NDIS_STATUS_FAILURE;
    }
    FrameworkState& s = state(w->machine);
    MiniportRegistration* reg = s.registration.get();
    if (!reg) return NDIS_STATUS_FAILURE;
    ++reg->registerCalls;
    // A scripted answer is used up by one call. A scripted failure is returned before the
    // characteristics are looked at; a scripted success still goes through the checks below.
    if (s.haveRegisterStatus) {
        s.haveRegisterStatus = false;
        if (s.registerStatus != NDIS_STATUS_SUCCESS) return s.registerStatus;
    }
    // The size must match exactly, so a table of another layout is refused before any of its
    // fields is read.
    if (!chars || size != sizeof(NDIS_MINIPORT_CHARACTERISTICS)) return NDIS_STATUS_BAD_CHARACTERISTICS;
    if (chars->MajorNdisVersion != 5) return NDIS_STATUS_BAD_VERSION;
    // Copied by value, so later changes to the driver's own table have no effect here.
    reg->chars = *chars;
    reg->registered = true;
    return NDIS_STATUS_SUCCESS;
}

void NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, void*) {
    auto* w = static_cast<Wrapper*>(wrapperHandle);
    if (!w || w->magic != kWrapperMagic) {
        verifierFail("ndis", "NdisTerminateWrapper with an invalid wrapper handle %p", wrapperHandle);
        return;
    }
    // Clears the flags but keeps the record, so registerCalls can still be read. With `registered`
    // false, miniportRequest fails and miniportPnpEvent returns false. The objects are freed by
    // forgetMiniportRegistration.
    if (MiniportRegistration* reg = state(w->machine).registration.get()) {
        reg->wrapperOpen = false;
        reg->registered = false;
    }
}

void NdisMSetAttributesEx(NDIS_HANDLE miniport, NDIS_HANDLE adapterContext, uint32_t hangCheckSeconds,
                          uint32_t attributeFlags, uint32_t interfaceType) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMSetAttributesEx");
    if (!a) return;
    MiniportAttributes& at = state(a->machine).attributes[a];
    // Starts from defaults, so a repeated call leaves nothing behind from the earlier one.
    at = MiniportAttributes{};
    at.set = true;
    at.context = adapterContext;
    at.hangCheckSeconds = hangCheckSeconds;
    at.flags = attributeFlags;
    at.interfaceType = interfaceType;
    // This is the context that miniportRequest and miniportPnpEvent hand to the driver's handlers.
    a->miniportContext = adapterContext;
    // The adapter's device for user-mode programs, named by its network
    // configuration id when the adapter's key has one.
    if (Registry::Key* key = a->machine->registry().openKey(a->registryPath, false)) {
        const RegValue* id = a->machine->registry().value(key, "NetCfgInstanceID");
        // The result is not used: if the device cannot be created, the attributes still hold and
        // the adapter simply has no new device.
        if (id && id->type == RegType::Sz && !id->text.empty()) createStatisticsDevice(a, id->text);
    }
    MiniportRegistration* reg = miniportRegistration(a->machine);
    // The connection-oriented handlers are copied from the registration at this moment, so
    // NdisMRegisterMiniport has to succeed before this call for them to be bound.
    if (reg && reg->registered) {
        NDIS_CO_MINIPORT_HANDLERS h{};
        h.CoActivateVcHandler = reg->chars.CoActivateVcHandler;
        h.CoDeactivateVcHandler = reg->chars.CoDeactivateVcHandler;
        h.CoSendPacketsHandler = reg->chars.CoSendPacketsHandler;
        h.ReturnPacketHandler = reg->chars.ReturnPacketHandler;
        h.CancelSendPacketsHandler = reg->chars.CancelSendPacketsHandler;
        platform_CoSetMiniportHandlers(miniport, &h);
    }
}

} // extern "C"

namespace platform {

MiniportRegistration* miniportRegistration(Machine* m) { return m ? state(m).registration.get() : nullptr; }

// Frees the Wrapper that the driver's handle points to, so that handle must not be used after
// this.
void forgetMiniportRegistration(Machine* m) {
    state(m).registration.reset();
    state(m).wrapper.reset();
}

// The result points into the map. It stays valid while other adapters come and go, until
// forgetMiniportAdapter erases this entry; a repeated NdisMSetAttributesEx changes it in place.
const MiniportAttributes* miniportAttributes(MiniportAdapter* adapter) {
    auto& at = state(adapter->machine).attributes;
    auto it = at.find(adapter);
    return it == at.end() ? nullptr : &it->second;
}

// Must run before the adapter is freed: the maps are keyed by its address, which a later adapter
// could reuse, and the device's dispatch holds the raw pointer.
void forgetMiniportAdapter(MiniportAdapter* adapter) {
    removeStatisticsDevice(adapter);
    state(adapter->machine).attributes.erase(adapter);
}

void scriptWrapperFailure(Machine& m) { state(&m).failNextWrapper = true; }

void scriptRegisterMiniport(Machine& m, NDIS_STATUS status) {
    state(&m).haveRegisterStatus = true;
    state(&m).registerStatus = status;
}

NDIS_STATUS miniportRequest(MiniportAdapter* adapter, NDIS_HANDLE vcContext, NDIS_REQUEST* request,
                            KIRQL level) {
    if (!adapter || !request) return NDIS_STATUS_FAILURE;
    MiniportRegistration* reg = miniportRegistration(adapter->machine);
    if (!reg || !reg->registered || !reg->chars.CoRequestHandler) return NDIS_STATUS_FAILURE;
    // Enters the adapter's machine and image for the time of the call, keeping the caller's
    // interrupt level.
    MachineScope scope(adapter->machine, adapter->image, current().irql);
    KIRQL old = current().irql;
    // The level is raised when needed but never lowered. A request for DISPATCH_LEVEL (2) from
    // PASSIVE_LEVEL (0) raises and later restores 0; a request for 0 from level 2 stays at 2.
    if (level > old) KeRaiseIrql(level, &old);
    NDIS_STATUS st = reg->chars.CoRequestHandler(adapter->miniportContext, vcContext, request);
    if (level > old) KeLowerIrql(old);
    return st;
}

NDIS_STATUS miniportQuery(MiniportAdapter* adapter, NDIS_HANDLE vcContext, NDIS_OID oid, void* buffer,
                          uint32_t length, uint32_t* written, uint32_t* needed, KIRQL level) {
    NDIS_REQUEST req{};
    req.RequestType = NdisRequestQueryInformation;
    req.RequestorRights = NDIS_REQUESTOR_KERNEL;
    req.DATA.QUERY_INFORMATION.Oid = oid;
    req.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    req.DATA.QUERY_INFORMATION.InformationBufferLength = length;
    NDIS_STATUS st = miniportRequest(adapter, vcContext, &req, level);
    // Both counts are handed out whatever the status, so a caller can read the needed size after a
    // failure. They are 0 when the handler set nothing or was never reached.
    if (written) *written = req.DATA.QUERY_INFORMATION.BytesWritten;
    if (needed) *needed = req.DATA.QUERY_INFORMATION.BytesNeeded;
    return st;
}

NDIS_STATUS miniportSet(MiniportAdapter* adapter, NDIS_HANDLE vcContext, NDIS_OID oid, void* buffer,
                        uint32_t length, uint32_t* read, uint32_t* needed, KIRQL level) {
    // Mirrors miniportQuery, but fills the SET_INFORMATION member and reports the bytes the
    // handler consumed instead of those it wrote.
    NDIS_REQUEST req{};
    req.RequestType = NdisRequestSetInformation;
    req.RequestorRights = NDIS_REQUESTOR_KERNEL;
    req.DATA.SET_INFORMATION.Oid = oid;
    req.DATA.SET_INFORMATION.InformationBuffer = buffer;
    req.DATA.SET_INFORMATION.InformationBufferLength = length;
    NDIS_STATUS st = miniportRequest(adapter, vcContext, &req, level);
    if (read) *read = req.DATA.SET_INFORMATION.BytesRead;
    if (needed) *needed = req.DATA.SET_INFORMATION.BytesNeeded;
    return st;
}

bool miniportPnpEvent(MiniportAdapter* adapter, uint32_t event, void* buffer, uint32_t length) {
    if (!adapter) return false;
    MiniportRegistration* reg = miniportRegistration(adapter->machine);
    if (!reg || !reg->registered || !reg->chars.PnPEventNotifyHandler) return false;
    MachineScope scope(adapter->machine, adapter->image, PASSIVE_LEVEL);
    // The handler returns nothing, so true means that it was called, not that it accepted the
    // event.
    reg->chars.PnPEventNotifyHandler(adapter->miniportContext, event, buffer, length);
    return true;
}

// For an id of "abc" this creates "\Device\abc" and links "\DosDevices\abc" to it. The record is
// stored last, so a failed creation leaves none behind.
bool createStatisticsDevice(MiniportAdapter* adapter, const std::string& instanceId) {
    if (!adapter || instanceId.empty()) return false;
    Machine* m = adapter->machine;
    FrameworkState& s = state(m);
    auto known = s.devices.find(adapter);
    if (known != s.devices.end()) {
        // An adapter record of the same address that still has its device.
        if (m->findDevice(known->second.deviceName) == known->second.device) return false;
        // The recorded name now leads to no device or to a different one, so the record is stale
        // and is dropped without deleting any device.
        s.devices.erase(known);
    }
    DEVICE_OBJECT* dev = nullptr;
    std::string devName = "\\Device\\" + instanceId;
    if (m->createDevice(nullptr, 0, devName, 0x17 /* network device */, &dev) != STATUS_SUCCESS) return false;
    // The dispatch captures the adapter pointer itself, so the device has to be removed before the
    // adapter goes.
    m->setDeviceDispatch(dev,
                         [adapter](DEVICE_OBJECT* d, IRP* irp) { return statsDispatch(adapter, d, irp); });
    std::string userName = "\\DosDevices\\" + instanceId;
    m->addLink(userName, devName);
    s.devices[adapter] = FrameworkState::StatsDevice{dev, devName, userName};
    return true;
}

void removeStatisticsDevice(MiniportAdapter* adapter) {
    Machine* m = adapter->machine;
    FrameworkState& s = state(m);
    auto it = s.devices.find(adapter);
    if (it == s.devices.end()) return;
    m->removeLink(it->second.userName);
    if (DEVICE_OBJECT* dev = m->findDevice(it->second.deviceName)) {
        // Another device may have taken the name since; comparing the pointers keeps that one from
        // being deleted.
        if (dev == it->second.device) m->deleteDevice(dev);
    }
    s.devices.erase(it);
}

// Returns null with the reason in *error: 31 without a current machine, 2 when the name leads to
// no device. On success the caller owns the result and gives it back with userCloseDevice.
UserDevice* userOpenDevice(const std::string& path, bool administrator, uint32_t* error) {
    uint32_t dummy;
    // Lets the code below write the error without testing the pointer each time.
    if (!error) error = &dummy;
    *error = 0;
    Machine* m = currentMachine();
    if (!m) {
        *error = 31;
        return nullptr;
    }
    // "\\.\name" is the user-mode form of "\DosDevices\name"; as on the
    // real system, "\\.\GLOBALROOT\rest" leads to "\rest", any object name.
    std::string name = path;
    if (name.rfind("\\\\.\\", 0) == 0) {
        name = name.substr(4);
        // The prefix is 11 characters with its backslash, and cutting at 10 keeps that backslash:
        // "GLOBALROOT\Device\abc" becomes "\Device\abc". The comparison ignores case. A path
        // without the "\\.\" prefix is looked up as it stands.
        if (lowerAscii(name.substr(0, 11)) == "globalroot\\")
            name = name.substr(10);
        else
            name = "\\DosDevices\\" + name;
    }
    DEVICE_OBJECT* dev = m->findDevice(name);
    if (!dev) {
        *error = 2;
        return nullptr;
    }
    // Taken before the pointer is stored; userCloseDevice releases it.
    ObReferenceObject(dev);
    return new UserDevice{m, dev, administrator};
}

void userCloseDevice(UserDevice* device) {
    if (!device) return;
    ObDereferenceObject(device->device);
    delete device;
}

// Sends one control and waits for nothing: the result is read as soon as IoCallDriver returns. The
// outputs are preset to 0 bytes and failure, so the early returns leave defined values.
uint32_t userDeviceIoControl(UserDevice* device, uint32_t code, const void* in, uint32_t inLength, void* out,
                             uint32_t outLength, uint32_t* returned, NDIS_STATUS* status) {
    if (returned) *returned = 0;
    if (status) *status = NDIS_STATUS_FAILURE;
    if (!device) return 87;
    // The I/O manager's copy of the input: the caller's buffer may also be the output.
    std::vector<uint8_t> input(static_cast<const uint8_t*>(in),
                               static_cast<const uint8_t*>(in) + (in ? inLength : 0));
    // Empty input is passed as a null pointer, which statsDispatch refuses with
    // STATUS_INVALID_PARAMETER, seen by the caller as 87.
    IRP* irp = IoBuildDeviceIoControlRequest(code, device->device, input.empty() ? nullptr : input.data(),
                                             uint32_t(input.size()), out, out ? outLength : 0, 0, nullptr);
    if (!irp) return 31;
    auto& requestors = state(device->machine).requestors;
    // Has to be stored before IoCallDriver, because statsDispatch looks the rights up while that
    // call runs.
    requestors[irp] = device->administrator ? NDIS_REQUESTOR_ADMIN : 0;
    NTSTATUS st = IoCallDriver(device->device, irp);
    // Erased before the IRP is freed, or a later IRP at the same address could inherit these
    // rights.
    requestors.erase(irp);
    uint32_t written = uint32_t(irp->information);
    // A completed IRP carries the final status; otherwise the dispatch's return value is all there
    // is. Both this and the byte count are read before IoFreeIrp.
    NTSTATUS final = irp->completed ? irp->status : st;
    IoFreeIrp(irp);
    if (status) *status = final;
    if (final == STATUS_INVALID_PARAMETER) return 87;
    // On this path *returned keeps its 0, so a byte count is reported for a successful control
    // alone.
    if (final != STATUS_SUCCESS) return errorOfStatus(final);
    if (returned) *returned = written;
    return 0;
}

} // namespace platform
