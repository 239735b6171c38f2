// The USB bus driver stand-in: URBs to a device model on the machine's bus.
#include "platform/usb.h"

#include "platform/internal.h"
#include "platform/machine.h"

#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

namespace platform {

// Answers the URBs a driver submits by calling a device model, and gives most IRPs back later from
// scheduler callbacks. The path through dispatch splits three ways: bulk and interrupt IN
// transfers wait in inQueue until pump pairs them with delivered data, isochronous ones advance in
// isoQueue frame by frame, and the rest wait in held for the device's delay or, when stalled, for
// usbCompleteHeld or a cancel. Transfers need a select-configuration request first, since it fills
// the pipe table. When IoSetCancelRoutine gives back null, pump, isoFrame and the delayed
// completion leave the IRP to cancelRoutine.
struct UsbPipeRecord {
    uint8_t address;
    USBD_PIPE_TYPE type;
};

// Shared ownership lets a scheduled callback hold the device, so one that fires after usbDetach
// still finds the queues it needs.
struct UsbDevice : std::enable_shared_from_this<UsbDevice> {
    Machine* machine = nullptr;
    std::string name;
    const UsbDeviceOps* ops = nullptr;
    void* model = nullptr;
    DEVICE_OBJECT* pdo = nullptr;
    DEVICE_OBJECT* bus = nullptr;
    // Pipe handles point into this table (stable while the device lives).
    UsbPipeRecord pipes[kUsbMaxPipes]{};
    // Entries of pipes at or beyond this count match no handle, so before a configuration is
    // selected every transfer is refused.
    uint32_t pipeCount = 0;
    // Bulk and interrupt IN requests waiting for data, oldest first, indexed by the low four bits
    // of the endpoint address: 0x81 uses entry 1.
    std::deque<IRP*> inQueue[16];
    // Data delivered but not yet claimed by a request. One entry fills one transfer; entries are
    // neither merged nor split.
    std::deque<std::vector<uint8_t>> backlog[16];
    std::vector<IRP*> held; // completing later or stalled
    std::vector<UsbFailure> failures;
    // Set by usbUnplug as well as usbDetach. Alone it still leaves the device objects in place and
    // answering with failure statuses.
    bool unplugged = false;
    bool detached = false; // the model is gone: nothing reaches it any more
    // Applies to requests completed through hold; IN data and isochronous frames have their own
    // timing.
    uint32_t delayMs = 1;
    std::function<void(USBD_INTERFACE_INFORMATION&)> selectHook;
    // Optional functions. Where the table or an entry is null, dispatch and isoFrame use a default
    // status instead.
    const UsbDeviceOpsEx* ex = nullptr;
    // Isochronous requests per endpoint (index: address & 0x0F, plus 16 for IN),
    // the front one in progress, one packet per 1 ms frame.
    std::deque<IRP*> isoQueue[32];
    // True while a frame callback is outstanding for the queue. It keeps a second request from
    // starting a second timer, which would move packets at twice the rate.
    bool isoRunning[32]{};
};

namespace {

// The device extension holds just a pointer to the UsbDevice, written by usbAttach for both device
// objects, so either one leads to the same device.
UsbDevice* deviceOf(DEVICE_OBJECT* dev) {
    return dev && dev->DeviceExtension ? *static_cast<UsbDevice**>(dev->DeviceExtension) : nullptr;
}

// A request with stack locations carries its URB in the current location; one without carries it
// in the input buffer. The result can be null, which dispatch rejects before anything is queued.
URB* urbOf(IRP* irp) {
    IO_STACK_LOCATION* loc = irp->stackCount > 0 ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    return loc ? static_cast<URB*>(loc->argument1) : static_cast<URB*>(irp->inputBuffer);
}

// Takes the IRP off whichever list holds it. Finding none is normal: isoFrame and usbFailPendingIn
// may already have popped a request whose cancel has begun. Returning right after the erase also
// avoids using an invalidated iterator.
void forget(UsbDevice* d, IRP* irp) {
    for (auto& q : d->isoQueue)
        for (auto it = q.begin(); it != q.end(); ++it)
            if (*it == irp) {
                q.erase(it);
                return;
            }
    for (auto& q : d->inQueue)
        for (auto it = q.begin(); it != q.end(); ++it)
            if (*it == irp) {
                q.erase(it);
                return;
            }
    for (auto it = d->held.begin(); it != d->held.end(); ++it)
        if (*it == irp) {
            d->held.erase(it);
            return;
        }
}

// The URB status must be written before IoCompleteRequest, because the owner may free both IRP and
// URB during completion. Callers must not touch either afterwards.
void finish(IRP* irp, USBD_STATUS usbd, NTSTATUS nt) {
    if (URB* urb = urbOf(irp)) urb->UrbHeader.Status = usbd;
    irp->status = nt;
    IoCompleteRequest(irp, 0);
}

// Runs with the cancel spin lock held. The IRP leaves its list before the lock is released, so no
// later pump or frame can pick it up, and it is completed only after the release, since completion
// runs the owner's code.
void cancelRoutine(DEVICE_OBJECT* dev, IRP* irp) {
    UsbDevice* d = deviceOf(dev);
    if (d) forget(d, irp);
    IoReleaseCancelSpinLock(irp->cancelIrql);
    if (URB* urb = urbOf(irp)) {
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER)
            urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
    }
    finish(irp, USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

// Holds the IRP pending (cancelable) and, unless `stall`, completes it after
// the device's delay with the given statuses.
NTSTATUS hold(UsbDevice* d, IRP* irp, USBD_STATUS usbd, NTSTATUS nt, bool stall, bool cancelable = true) {
    // The caller returns STATUS_PENDING, so the IRP has to be marked pending before anything can
    // complete it. A request that is not cancelable must also be stalled, because the callback
    // below reads a missing cancel routine as a cancel in progress.
    IoMarkIrpPending(irp);
    if (cancelable) IoSetCancelRoutine(irp, cancelRoutine);
    d->held.push_back(irp);
    if (!stall) {
        // The callback keeps the device alive through this reference even if usbDetach deletes the
        // device objects during the delay.
        auto self = d->shared_from_this();
        Scheduler::instance().postAfterMs(d->delayMs, d->machine, RunLevel::Dispatch, [self, irp, usbd, nt] {
            // Membership in held is checked before the IRP is touched: a cancel or usbCompleteHeld
            // may have completed it during the delay, and the pointer may then be dead.
            bool mine = false;
            for (auto* h : self->held) mine |= h == irp;
            if (!mine || !IoSetCancelRoutine(irp, nullptr)) return; // cancelled meanwhile
            forget(self.get(), irp);
            finish(irp, usbd, nt);
        }, "usb completion");
    }
    return STATUS_PENDING;
}

// Completes the oldest pending IN transfer of the endpoint with waiting data.
void pump(UsbDevice* d, uint8_t ep) {
    auto& q = d->inQueue[ep];
    auto& b = d->backlog[ep];
    while (!q.empty() && !b.empty()) {
        IRP* irp = q.front();
        // The request stays at the front for cancelRoutine to remove, and the data stays in the
        // backlog.
        if (!IoSetCancelRoutine(irp, nullptr)) return; // being cancelled
        q.pop_front();
        // Data and request both leave their queues before finish, since the completion may submit
        // another IN transfer or deliver more data.
        std::vector<uint8_t> bytes = std::move(b.front());
        b.pop_front();
        auto& t = urbOf(irp)->UrbBulkOrInterruptTransfer;
        uint32_t n = uint32_t(bytes.size());
        USBD_STATUS us = USBD_STATUS_SUCCESS;
        // Bytes that do not fit are dropped, not kept for the next request: 100 bytes delivered to
        // a 64-byte buffer give a length of 64 with the overrun status. An empty delivery
        // completes its request with length 0.
        if (n > t.TransferBufferLength) {
            n = t.TransferBufferLength;
            us = USBD_STATUS_BUFFER_OVERRUN;
        }
        if (n) std::memcpy(t.TransferBuffer, bytes.data(), n);
        t.TransferBufferLength = n;
        finish(irp, us, us ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
    }
}

// Posting with delay 0 keeps the completion out of the caller's stack: a driver never sees its
// transfer finish inside the call that submitted it. Extra pumps do no harm, as pump stops when
// either queue is empty.
void schedulePump(UsbDevice* d, uint8_t ep) {
    auto self = d->shared_from_this();
    Scheduler::instance().postAfterMs(0, d->machine, RunLevel::Dispatch, [self, ep] { pump(self.get(), ep); },
                                      "usb in transfer");
}

// Uses up one count of the first matching entry: a count of 2 fails two requests, and a count of 0
// or less still fails one. For bulk and interrupt transfers the full address must match, direction
// bit included, so 0x81 does not match 0x01. The entry is copied to `out` because it may be erased
// here.
const UsbFailure* takeScripted(UsbDevice* d, uint16_t function, uint8_t endpoint, UsbFailure* out) {
    for (auto it = d->failures.begin(); it != d->failures.end(); ++it) {
        if (it->function != function) continue;
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER && it->endpoint != endpoint) continue;
        *out = *it;
        if (--it->count <= 0) d->failures.erase(it);
        return out;
    }
    return nullptr;
}

// Reads the model's configuration descriptor, finds the interface and alternate setting the caller
// asked for, and turns its endpoints into pipe records and handles. The driver's own copy of the
// descriptor is not parsed, only tested for null.
NTSTATUS selectConfiguration(UsbDevice* d, URB_SELECT_CONFIGURATION& sc, USBD_STATUS* usbd) {
    // A null descriptor succeeds without changing the pipe table.
    if (!sc.ConfigurationDescriptor) return STATUS_SUCCESS;
    std::vector<uint8_t> cfg(4096);
    uint32_t got = 0;
    if ((*usbd = d->ops->getDescriptor(d->model, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, cfg.data(),
                                       uint32_t(cfg.size()), &got)) != USBD_STATUS_SUCCESS)
        return STATUS_UNSUCCESSFUL;
    auto& ifc = sc.Interface;
    // A caller that states a pipe count limits the walk to it; 0 means as many as the table holds.
    // With a count of 1, an interface with two endpoints fails at the second one.
    uint32_t room = ifc.NumberOfPipes ? std::min<uint32_t>(ifc.NumberOfPipes, kUsbMaxPipes) : kUsbMaxPipes;
    bool inside = false, found = false;
    uint32_t n = 0;
    // Each descriptor begins with its own length. With lengths 9, 9, 7 and 7 the walk visits
    // offsets 0, 9, 18 and 25 and ends at 32. A length below 2 or one reaching past `got` ends it,
    // which prevents an endless loop and reads beyond the data.
    for (uint32_t at = 0; at + 2 <= got && cfg[at] >= 2 && at + cfg[at] <= got; at += cfg[at]) {
        const uint8_t* p = &cfg[at];
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && p[0] >= 9) {
            // Endpoints belong to the interface descriptor before them, so each new interface
            // turns collection on or off. Other descriptor types in between leave it unchanged.
            inside = p[2] == ifc.InterfaceNumber && p[3] == ifc.AlternateSetting;
            if (inside) {
                found = true;
                ifc.Class = p[5];
                ifc.SubClass = p[6];
                ifc.Protocol = p[7];
            }
        } else if (inside && p[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && p[0] >= 7) {
            if (n >= room) {
                *usbd = USBD_STATUS_INVALID_PARAMETER;
                return STATUS_INVALID_PARAMETER;
            }
            auto& pi = ifc.Pipes[n];
            d->pipes[n] = UsbPipeRecord{p[2], USBD_PIPE_TYPE(p[3] & 3)};
            pi.EndpointAddress = p[2];
            pi.PipeType = USBD_PIPE_TYPE(p[3] & 3);
            // The size is stored low byte first: 0x00, 0x02 gives 512.
            pi.MaximumPacketSize = uint16_t(p[4] | (p[5] << 8));
            pi.Interval = p[6];
            // The handle is the record's address, which dispatch later compares with the table.
            // Selecting again reuses the same addresses for the new endpoints.
            pi.PipeHandle = &d->pipes[n];
            if (!pi.MaximumTransferSize) pi.MaximumTransferSize = 4096;
            ++n;
        }
    }
    if (!found) {
        *usbd = USBD_STATUS_INVALID_PARAMETER;
        return STATUS_INVALID_PARAMETER;
    }
    d->pipeCount = n;
    ifc.NumberOfPipes = n;
    ifc.InterfaceHandle = d;
    sc.ConfigurationHandle = d;
    // The hook runs last, so it sees the finished interface and can alter what the driver
    // receives.
    if (d->selectHook) d->selectHook(ifc);
    return STATUS_SUCCESS;
}

// ---- isochronous transfers ---------------------------------------------------------------

void isoStep(const std::shared_ptr<UsbDevice>& d, uint32_t q);

// One 1 ms frame of the endpoint's front request: its next packet; the
// request completes after its last packet.
void isoFrame(const std::shared_ptr<UsbDevice>& d, uint32_t q) {
    // The queue index is the endpoint number, plus 16 for IN: 0x81 is queue 17 and 0x01 is queue
    // 1.
    auto& queue = d->isoQueue[q];
    // The last request may have been cancelled or detached since this frame was posted. Clearing
    // the flag lets the next submission start the timer again.
    if (queue.empty()) {
        d->isoRunning[q] = false;
        return;
    }
    IRP* irp = queue.front();
    auto& t = *reinterpret_cast<URB_ISOCH_TRANSFER*>(urbOf(irp));
    uint32_t i = t.StartFrame; // packets done so far
    bool in = q >= 16;
    uint8_t ep = uint8_t(q & 0x0F);
    auto* buf = static_cast<uint8_t*>(t.TransferBuffer);
    USBD_ISO_PACKET_DESCRIPTOR& p = t.IsoPacket[i];
    // A packet reaches to the next packet's offset, the last one to the end of the buffer. With
    // offsets 0, 192 and 384 in 576 bytes, each gets 192. Offsets that run backwards or past the
    // buffer give a room of 0.
    uint32_t end = i + 1 < t.NumberOfPackets ? t.IsoPacket[i + 1].Offset : t.TransferBufferLength;
    uint32_t room = p.Offset <= end && end <= t.TransferBufferLength ? end - p.Offset : 0;
    // An unplugged device still uses up one frame per packet, so a running request ends at its
    // usual time with its remaining packets marked as gone.
    if (d->unplugged) {
        p.Status = USBD_STATUS_DEVICE_GONE;
        p.Length = 0;
    } else if (in) {
        uint32_t got = 0;
        p.Status = d->ex && d->ex->isoIn ? d->ex->isoIn(d->model, ep, buf + p.Offset, room, &got)
                                         : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
        // The model's count is cut to the room, so the packet never claims bytes beyond its own
        // part of the buffer.
        p.Length = p.Status == USBD_STATUS_SUCCESS ? std::min(got, room) : 0;
    } else {
        p.Status = d->ex && d->ex->isoOut ? d->ex->isoOut(d->model, ep, buf + p.Offset, room)
                                          : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }
    if (p.Status != USBD_STATUS_SUCCESS) ++t.ErrorCount;
    t.StartFrame = i + 1;
    if (t.StartFrame >= t.NumberOfPackets) {
        // Popped before completion, so a request submitted from the completion routine queues
        // behind the others. isoRunning is still true then, so that submission starts no second
        // timer.
        queue.pop_front();
        if (IoSetCancelRoutine(irp, nullptr)) {
            bool gone = d->unplugged;
            // Failed packets show in their own status and in ErrorCount; the request as a whole
            // succeeds unless the device is unplugged at its last packet.
            USBD_STATUS us = gone ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_SUCCESS;
            finish(irp, us, gone ? STATUS_DEVICE_NOT_CONNECTED : STATUS_SUCCESS);
        }
    }
    isoStep(d, q);
}

// Posts the next frame while requests remain. The first packet moves 1 ms after submission, so a
// request of 8 packets on an idle endpoint completes after 8 ms.
void isoStep(const std::shared_ptr<UsbDevice>& d, uint32_t q) {
    if (d->isoQueue[q].empty()) {
        d->isoRunning[q] = false;
        return;
    }
    d->isoRunning[q] = true;
    Scheduler::instance().postAfterMs(1, d->machine, RunLevel::Dispatch, [d, q] { isoFrame(d, q); },
                                      "usb iso frame");
}

// Handles isochronous transfers and pipe resets, which scripted failures do not affect because
// dispatch branches here before looking at them.
NTSTATUS dispatchEx(UsbDevice* d, IRP* irp, URB* urb) {
    UsbPipeRecord* pipe = nullptr;
    // The two URB kinds keep the pipe handle in different structures, so the function code selects
    // the layout.
    void* handle = urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER
                       ? reinterpret_cast<URB_ISOCH_TRANSFER*>(urb)->PipeHandle
                       : reinterpret_cast<URB_PIPE_REQUEST*>(urb)->PipeHandle;
    // The handle is only compared, never dereferenced, so a stale or invented value is refused
    // without being read through.
    for (uint32_t i = 0; i < d->pipeCount; ++i)
        if (handle == &d->pipes[i]) pipe = &d->pipes[i];
    if (!pipe) return hold(d, irp, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, false);
    if (urb->UrbHeader.Function == URB_FUNCTION_RESET_PIPE) {
        // A reset reaches the model at once, but its result comes back after the delay. Requests
        // already queued on the pipe stay there.
        USBD_STATUS us = d->unplugged ? USBD_STATUS_DEVICE_GONE
                         : d->ex && d->ex->resetPipe ? d->ex->resetPipe(d->model, pipe->address)
                                                     : USBD_STATUS_SUCCESS;
        return hold(d, irp, us, us == USBD_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, false);
    }
    auto& t = *reinterpret_cast<URB_ISOCH_TRANSFER*>(urb);
    bool in = (pipe->address & 0x80) != 0;
    // These checks keep isoFrame's indexing valid: it reads IsoPacket[0] without testing the
    // count, and the limit bounds the later packets.
    if (pipe->type != UsbdPipeTypeIsochronous || in != ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0) ||
        !t.NumberOfPackets || t.NumberOfPackets > kUsbMaxIsoPackets || !t.TransferBuffer)
        return hold(d, irp, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, false);
    if (d->unplugged) return hold(d, irp, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, false);
    t.ErrorCount = 0;
    t.StartFrame = 0; // counts the packets done while the request runs
    uint32_t q = uint32_t(pipe->address & 0x0F) + (in ? 16u : 0u);
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancelRoutine);
    d->isoQueue[q].push_back(irp);
    if (!d->isoRunning[q]) isoStep(d->shared_from_this(), q);
    return STATUS_PENDING;
}

// The order of checks matters: detached comes before all URB handling, an unknown bulk pipe is
// refused even when unplugged, and scripted failures are used up only by requests that would
// otherwise reach the model.
NTSTATUS dispatch(DEVICE_OBJECT* dev, IRP* irp) {
    UsbDevice* d = deviceOf(dev);
    IO_STACK_LOCATION* loc = irp->stackCount > 0 ? IoGetCurrentIrpStackLocation(irp) : nullptr;
    uint32_t major = loc ? loc->majorFunction : irp->majorFunction;
    uint32_t code = loc ? loc->ioControlCode : irp->ioControlCode;
    URB* urb = urbOf(irp);
    if (!d || major != IRP_MJ_INTERNAL_DEVICE_CONTROL || code != IOCTL_INTERNAL_USB_SUBMIT_URB || !urb) {
        // A request that is not a URB submission is completed on the spot, neither pended nor
        // delayed.
        irp->status = STATUS_NOT_SUPPORTED;
        IoCompleteRequest(irp, 0);
        return STATUS_NOT_SUPPORTED;
    }
    if (d->detached) return hold(d, irp, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED, false);
    uint16_t function = urb->UrbHeader.Function;
    uint8_t endpoint = 0;
    UsbPipeRecord* pipe = nullptr;
    if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) {
        for (uint32_t i = 0; i < d->pipeCount; ++i)
            if (urb->UrbBulkOrInterruptTransfer.PipeHandle == &d->pipes[i]) pipe = &d->pipes[i];
        if (!pipe) return hold(d, irp, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER, false);
        endpoint = pipe->address;
    }
    if (function == URB_FUNCTION_ISOCH_TRANSFER || function == URB_FUNCTION_RESET_PIPE)
        return dispatchEx(d, irp, urb);
    if (d->unplugged) {
        // Nothing answers on the wire any more: no request reaches the model.
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        if (function == URB_FUNCTION_VENDOR_DEVICE) urb->UrbControlVendorClassRequest.TransferBufferLength = 0;
        if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) urb->UrbControlDescriptorRequest.TransferBufferLength = 0;
        // The lengths were set to 0 first, so the driver does not take its requested length for
        // bytes transferred.
        return hold(d, irp, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_NOT_CONNECTED, false);
    }
    UsbFailure f{};
    if (takeScripted(d, function, endpoint, &f)) {
        // The zero statuses are never reported: a stalled request ends only through
        // usbCompleteHeld or, unless noCancel is set, a cancel.
        if (f.stall) return hold(d, irp, 0, 0, true, !f.noCancel);
        if (function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER) urb->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        return hold(d, irp, f.usbd, f.nt, false);
    }
    // For the cases below the model acts during submission, and only the completion is delayed:
    // OUT data has reached the model before the driver sees the request finish.
    USBD_STATUS us = USBD_STATUS_SUCCESS;
    NTSTATUS nt = STATUS_SUCCESS;
    switch (function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        auto& r = urb->UrbControlDescriptorRequest;
        uint32_t got = 0;
        us = d->ops->getDescriptor(d->model, r.DescriptorType, r.Index, r.LanguageId,
                                   static_cast<uint8_t*>(r.TransferBuffer), r.TransferBufferLength, &got);
        r.TransferBufferLength = us == USBD_STATUS_SUCCESS ? got : 0;
        break;
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
        nt = selectConfiguration(d, urb->UrbSelectConfiguration, &us);
        break;
    case URB_FUNCTION_VENDOR_DEVICE: {
        auto& r = urb->UrbControlVendorClassRequest;
        if (r.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            uint32_t got = 0;
            us = d->ex && d->ex->vendorIn ? d->ex->vendorIn(d->model, r.Request, r.Value, r.Index,
                                                             static_cast<uint8_t*>(r.TransferBuffer),
                                                             r.TransferBufferLength, &got)
                                          : USBD_STATUS_STALL_PID;
            r.TransferBufferLength = us == USBD_STATUS_SUCCESS ? got : 0;
        } else
            us = d->ops->vendorOut(d->model, r.Request, r.Value, r.Index,
                                   static_cast<const uint8_t*>(r.TransferBuffer), r.TransferBufferLength);
        break;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        auto& t = urb->UrbBulkOrInterruptTransfer;
        bool in = (pipe->address & 0x80) != 0;
        // The transfer flag must agree with bit 0x80 of the pipe's address; otherwise no data
        // moves.
        if (in != ((t.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0)) {
            us = USBD_STATUS_INVALID_PARAMETER;
            break;
        }
        // An IN transfer has no time limit. It waits until data arrives, a cancel, or an unplug;
        // data already in the backlog needs a pump now, as no new delivery may follow.
        if (in) {
            IoMarkIrpPending(irp);
            IoSetCancelRoutine(irp, cancelRoutine);
            d->inQueue[pipe->address & 0x0F].push_back(irp);
            if (!d->backlog[pipe->address & 0x0F].empty()) schedulePump(d, pipe->address & 0x0F);
            return STATUS_PENDING;
        }
        us = d->ops->bulkOut(d->model, pipe->address & 0x0F, static_cast<const uint8_t*>(t.TransferBuffer),
                             t.TransferBufferLength);
        break;
    }
    default:
        us = USBD_STATUS_INVALID_PARAMETER;
        nt = STATUS_NOT_SUPPORTED;
        break;
    }
    // A USB failure without an NT status of its own becomes STATUS_UNSUCCESSFUL; a more specific
    // one, such as from selectConfiguration, is kept.
    if (us != USBD_STATUS_SUCCESS && nt == STATUS_SUCCESS) nt = STATUS_UNSUCCESSFUL;
    return hold(d, irp, us, nt, false);
}

} // namespace

// Creates the two device objects and returns a pointer that the caller does not own and may use
// until usbDetach. The operations table and model are kept as pointers, so both must outlive the
// attachment. Returns null if a device object cannot be created.
UsbDevice* usbAttach(Machine& m, const std::string& name, const UsbDeviceOps* ops, void* model) {
    auto d = std::make_shared<UsbDevice>();
    d->machine = &m;
    d->name = name;
    d->ops = ops;
    d->model = model;
    if (m.createDevice(nullptr, sizeof(UsbDevice*), "\\Device\\USBPDO-" + name, 0x22, &d->pdo) != STATUS_SUCCESS ||
        m.createDevice(nullptr, sizeof(UsbDevice*), "\\Device\\USBHUB-" + name, 0x22, &d->bus) != STATUS_SUCCESS)
        return nullptr;
    for (DEVICE_OBJECT* dev : {d->pdo, d->bus}) {
        *static_cast<UsbDevice**>(dev->DeviceExtension) = d.get();
        dev->stackSize = 1;
        // The device objects own the device: it goes with them.
        m.setDeviceDispatch(dev, [d](DEVICE_OBJECT* o, IRP* irp) { return dispatch(o, irp); });
    }
    return d.get();
}

// Order matters here: the flags go up first so that requests submitted from a completion routine
// are refused, then the queues are emptied, and the device objects go last.
void usbDetach(UsbDevice* d) {
    if (!d) return;
    // The device leaves the bus and its model may go right after: requests
    // still queued come back now with the device-gone status (their owner
    // frees them), and no later request or frame reaches the model.
    d->unplugged = true;
    d->detached = true;
    for (auto& q : d->isoQueue)
        while (!q.empty()) {
            IRP* irp = q.front();
            q.pop_front();
            // If a cancel has already begun, cancelRoutine completes the request; its search
            // through the queues then finds nothing.
            if (IoSetCancelRoutine(irp, nullptr)) finish(irp, USBD_STATUS_DEVICE_GONE, STATUS_DEVICE_NOT_CONNECTED);
        }
    usbUnplug(d);
    // Copied out first, because deleting the device objects can release the last reference to `d`.
    Machine* m = d->machine;
    DEVICE_OBJECT* pdo = d->pdo;
    DEVICE_OBJECT* bus = d->bus;
    m->deleteDevice(pdo); // the last one frees the device
    m->deleteDevice(bus);
}

DEVICE_OBJECT* usbPhysicalDevice(UsbDevice* d) { return d ? d->pdo : nullptr; }
DEVICE_OBJECT* usbBusDevice(UsbDevice* d) { return d ? d->bus : nullptr; }

// Copies the bytes, so the caller's buffer is free on return. Data sent before any request is
// waiting stays in the backlog.
void usbDeliverIn(UsbDevice* d, uint8_t endpoint, const uint8_t* data, uint32_t length) {
    uint8_t ep = endpoint & 0x0F;
    d->backlog[ep].emplace_back(data, data + length);
    schedulePump(d, ep);
}

uint32_t usbPendingIn(UsbDevice* d, uint8_t endpoint) { return uint32_t(d->inQueue[endpoint & 0x0F].size()); }

// Counts what the driver is still owed, including stalled and delayed requests; undelivered
// backlog data is not counted.
uint32_t usbPendingRequests(UsbDevice* d) {
    size_t n = d->held.size();
    for (auto& q : d->inQueue) n += q.size();
    for (auto& q : d->isoQueue) n += q.size();
    return uint32_t(n);
}

void usbScriptFailure(UsbDevice* d, const UsbFailure& failure) { d->failures.push_back(failure); }

// Fails the oldest waiting IN request that is not being cancelled, and returns false if there is
// none. The request moves to held and completes after the delay, so it still counts in
// usbPendingRequests but no longer in usbPendingIn.
bool usbFailPendingIn(UsbDevice* d, uint8_t endpoint, USBD_STATUS usbd, NTSTATUS nt) {
    auto& q = d->inQueue[endpoint & 0x0F];
    while (!q.empty()) {
        IRP* irp = q.front();
        q.pop_front();
        if (!IoSetCancelRoutine(irp, nullptr)) continue; // being cancelled
        urbOf(irp)->UrbBulkOrInterruptTransfer.TransferBufferLength = 0;
        hold(d, irp, usbd, nt, false);
        return true;
    }
    return false;
}

void usbCompleteHeld(UsbDevice* d, USBD_STATUS usbd, NTSTATUS nt) {
    std::vector<IRP*> held;
    // Emptying held first lets completion routines submit new requests, which land in the fresh
    // list and are not completed here. Delayed callbacks for these IRPs then find them missing and
    // do nothing.
    held.swap(d->held);
    for (IRP* irp : held) {
        IoSetCancelRoutine(irp, nullptr);
        finish(irp, usbd, nt);
    }
}

// Each pass moves one request out of an IN queue, so the loop ends when the queue is empty.
// Isochronous requests are left to run out frame by frame.
void usbUnplug(UsbDevice* d) {
    d->unplugged = true;
    for (uint8_t ep = 0; ep < 16; ++ep)
        while (usbFailPendingIn(d, ep, USBD_STATUS_DEV_NOT_RESPONDING, STATUS_DEVICE_NOT_CONNECTED)) {
        }
}

void usbSetSelectHook(UsbDevice* d, std::function<void(USBD_INTERFACE_INFORMATION&)> hook) {
    d->selectHook = std::move(hook);
}

// The delay is read when a request enters hold, so requests already waiting keep the earlier one.
void usbSetCompletionDelay(UsbDevice* d, uint32_t ms) { d->delayMs = ms; }

// The table is not copied, so it must stay valid while the device uses it. Null restores the
// defaults: vendor IN requests stall, isochronous packets are marked as not accessed, and pipe
// resets succeed.
void usbSetDeviceOpsEx(UsbDevice* d, const UsbDeviceOpsEx* ops) { d->ex = ops; }

// Needs the full address, since 0x81 and 0x01 have separate queues. The request in progress is
// counted too.
uint32_t usbPendingIso(UsbDevice* d, uint8_t endpoint) {
    return uint32_t(d->isoQueue[(endpoint & 0x0F) + ((endpoint & 0x80) ? 16 : 0)].size());
}

} // namespace platform
