// The first-generation USB adapter's bus side.
#include "softstack/card/usb_v1.h"

#include "softstack/card/card.h"
#include "softstack/card/usb_chip.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>

// LoadDevice compares vendor and product together and skips entries whose product is 0, so the
// last entry matches nothing: an adapter reporting 0x1F3C/0x0000 is still refused.
const UsbV1Id kUsbV1Ids[4] = {{0x1F3C, 0x2001}, {0x1F3C, 0x2002}, {0x1F3C, 0x2011}, {0x1F3C, 0x0000}};

namespace {

// Negative, so the kernel wait counts from now instead of up to an absolute system time. In units
// of 100 ns it comes to 3,000 seconds, or 50 minutes.
constexpr int64_t kWait100ns = -3000000LL * 10000; // 3,000,000 ms
constexpr uint32_t kTag = 0x42535556;              // 'VUSB'

struct UsbV1Request;
struct RequestList {
    UsbV1Request* first;
    UsbV1Request* last;
    uint32_t count;
};

// One transfer with all it needs: list links, the frame buffer the bus reads or fills, the URB and
// the IRP. The structure is the context of its own completion routine, so its memory must stay
// valid until the bus has returned the IRP.
struct UsbV1Request {
    UsbV1Request* next;
    UsbV1Request* prev;
    uint8_t pipe;
    uint8_t in;
    uint8_t frame[kUsbV1FrameSize];
    URB urb;
    IRP* irp; // in the request's block, behind it
};

// Requests circulate between these lists. A transmit request goes from xmit_free to xmit_pend in
// Xmit, to xmit_done in XmitComplete and back to xmit_free in xmitDpcRoutine. A receive request
// leaves recv_free at StartIo and then alternates between recv_pend and recv_done until the device
// is stopped.
struct UsbV1Pipe {
    void* in_handle;
    void* out_handle;
    uint8_t index;
    // Number given to the next outgoing message of this pipe, control messages included; as a byte
    // it runs from 255 back to 0.
    uint8_t xmit_seq;
    // Raised by Xmit for each message and lowered by XmitComplete when it finds the request on
    // xmit_pend. Xmit compares it with kUsbV1MaxPending to hold back B and D frames.
    uint32_t xmit_pending;
    RequestList xmit_pend, xmit_done, xmit_free, recv_pend, recv_done, recv_free;
};

// The interface information block with room for the six pipes.
struct SelectRequest {
    // Kept in the device record and not on a stack, because LoadDevice reads the pipe handles out
    // of it after the firmware download, long after ConfigureDevice has returned.
    URB urb;
};

// State of the one adapter this driver serves. A non-null lower_device means loading has begun,
// request_mem means the requests exist, and adapter means StartIo has run; the entry points use
// these three to refuse calls out of order. The lock covers the request lists, xmit_pending and
// xmit_seq.
struct UsbV1Device {
    PassiveAdapter* adapter;
    DEVICE_OBJECT* lower_device;
    uint8_t device_desc[18];
    SelectRequest select;
    uint32_t pipe_count;
    uint8_t* request_mem;
    uint16_t irp_size;
    uint8_t stack_count;
    uint8_t stop_flags; // bit 7 stopping, bit 0 device gone
    // A notification event: it stays signalled until StopDevice resets it, so a completion that
    // comes before the wait begins is not lost.
    KEVENT stop_event;
    // Shared by each synchronous CallUSBD, which initialises it afresh, so two such calls must not
    // overlap.
    KEVENT sync_event;
    SysTimer xmit_dpc;
    SysTimer recv_dpc;
    SysLock lock;
    UsbV1Pipe pipe[kUsbV1Pipes];
};

// Cleared as a whole by cleanup, which brings the driver back to the not-loaded state and lets
// LoadDevice accept a device again.
UsbV1Device dev;
// Kept outside the cleared area.
uint8_t expected_seq[kUsbV1Pipes];
// One held-back data frame for each of pipes 0 and 1, used by UsbV1RecvFrame to swap two frames
// that arrived in the wrong order. The flag says whether a frame is held; LoadDevice clears it so
// that no frame is carried into a new run.
struct Deferral {
    uint32_t flag;
    uint32_t length;
    uint8_t frame[kUsbV1FrameSize];
} deferral[2];
// Request memory whose requests did not all come back at a stop: it is freed
// only when the last of them has (never while the bus owns one). Each stop
// that gives up leaves a block of its own, and the bus may still own some of
// an earlier one's requests when a later run stops.
struct Orphan {
    // Null marks the slot as empty; cleanup fills the first such slot and orphanReturned empties
    // it again.
    uint8_t* mem;
    // Size of the whole block, so that a returning request can be matched to its block by address
    // alone.
    uint32_t bytes;
    // Requests of this block still with the bus. Each return lowers it, and the block is freed
    // when it reaches 0.
    uint32_t out;
};
constexpr uint32_t kOrphans = 4;
Orphan orphans[kOrphans];

// kStopping turns new transmissions away and keeps completions from scheduling further work. kGone
// records that a failed receive has already reported the device as absent, so StopDevice does not
// report it a second time.
constexpr uint8_t kStopping = 0x80, kGone = 0x01;

// ---- request lists ---------------------------------------------------------------------
void listAdd(RequestList& l, UsbV1Request* r) {
    r->next = nullptr;
    r->prev = l.last;
    if (l.last)
        l.last->next = r;
    else
        l.first = r;
    l.last = r;
    ++l.count;
}
// The request must be on this very list: with null links a stranger would be taken for the sole
// member, and both ends of the list would be overwritten. The completion routines therefore ask
// listHas first.
void listRemove(RequestList& l, UsbV1Request* r) {
    if (r->prev)
        r->prev->next = r->next;
    else
        l.first = r->next;
    if (r->next)
        r->next->prev = r->prev;
    else
        l.last = r->prev;
    r->next = r->prev = nullptr;
    --l.count;
}
// Takes from the head while listAdd appends at the tail, so requests leave in the order they came;
// for recv_done this keeps frames in completion order. Returns null when the list is empty.
UsbV1Request* listTake(RequestList& l) {
    UsbV1Request* r = l.first;
    if (r) listRemove(l, r);
    return r;
}
bool listHas(const RequestList& l, const UsbV1Request* r) {
    for (const UsbV1Request* p = l.first; p; p = p->next)
        if (p == r) return true;
    return false;
}

uint32_t requestStride() {
    // The structure is rounded up to a multiple of 16 so that the IRP behind it starts aligned: a
    // size of 200 would give (200 + 15) & ~15 = 208. The result depends on dev.irp_size, so it is
    // valid from InitRequests until cleanup clears the record.
    return uint32_t((sizeof(UsbV1Request) + 15) & ~size_t(15)) + dev.irp_size;
}

const char* urbName(uint16_t f) {
    switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return "BULK_OR_INTERRUPT_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE: return "VENDOR_DEVICE";
    default: return "UNKNOWN";
    }
}

NTSTATUS getDescriptor(uint8_t type, uint8_t index, uint16_t language, void* buffer, uint32_t* length) {
    return UsbGetDescriptor(CallUSBD, dev.lower_device, type, index, language, buffer, length);
}

// Sends data to the adapter in a vendor control request whose Value field carries the target
// address. No direction flag is set, which makes it a transfer to the device; the const_cast is
// there because the URB field takes a non-const pointer. CallUSBD waits for completion, so the
// caller's buffer and this stack URB last long enough.
NTSTATUS vendorWrite(uint16_t value, const uint8_t* data, uint32_t length) {
    URB urb{};
    auto& r = urb.UrbControlVendorClassRequest;
    r.Hdr = {sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE, 0};
    r.TransferFlags = 0;
    r.TransferBuffer = const_cast<uint8_t*>(data);
    r.TransferBufferLength = length;
    r.Request = kUsbV1VendorRequest;
    r.Value = value;
    r.Index = 0;
    return CallUSBD(dev.lower_device, &urb);
}

// Writes a single byte to the controller's CPU control address: 1 holds the CPU in reset, 0 lets
// it run. DownloadIntelHex brackets the memory writes with the two calls.
NTSTATUS cpuControl(uint8_t hold) {
    const char* state = hold ? "RESET" : "WORKING";
    NTSTATUS st = vendorWrite(kUsbV1CpuControl, &hold, 1);
    if (st != STATUS_SUCCESS)
        DBG_F("VeskUSB: failed to set CPU into %s state", state);
    else
        DBG_L("VeskUSB: set CPU into %s state", state);
    return st;
}

// `busOwned`: requests of this run the bus has not given back.
void cleanup(uint32_t busOwned = 0) {
    DBG_L("VeskUSB: Cleanup");
    // Cancel both deferred routines before the record holding them goes
    // (a load that failed never got as far as the start that sets them up).
    for (SysTimer* t : {&dev.xmit_dpc, &dev.recv_dpc})
        if (t->flags & SYS_TIMER_INITIALIZED) sys_CancelTimer(t);
    // With nothing left at the bus the request memory can be freed at once. Otherwise it moves to
    // an Orphan slot, and orphanReturned frees it later. This has to come before the memset, since
    // requestStride still needs dev.irp_size.
    if (dev.request_mem) {
        if (busOwned == 0) {
            ExFreePool(dev.request_mem);
        } else {
            // With every slot taken the block is never freed: the bus may
            // still write into it.
            for (Orphan& o : orphans) {
                if (o.mem) continue;
                o = Orphan{dev.request_mem, requestStride() * kUsbV1Requests, busOwned};
                break;
            }
        }
    }
    // The flags show whether InitRequests got as far as setting up the lock; a load that failed
    // earlier has none to free.
    if (dev.lock.flags) sys_FreeLock(&dev.lock);
    // Also resets stop_flags, lower_device and adapter, so the next StartDevice passes its checks.
    // The sequence numbers, the deferral slots, the orphans and the frame sink lie outside the
    // record and survive.
    std::memset(&dev, 0, sizeof dev);
}

// A request that came back after its stop gave up waiting: the memory goes
// with the last one.
bool orphanReturned(UsbV1Request* r) {
    // The request is recognised by its address alone, without looking at dev, which by now may be
    // cleared or belong to a later run. Both completion routines ask this first and leave
    // everything else alone when the answer is true.
    auto* at = reinterpret_cast<uint8_t*>(r);
    for (Orphan& o : orphans) {
        if (!o.mem || at < o.mem || at >= o.mem + o.bytes) continue;
        // With three requests outstanding, out goes 3, 2, 1, 0 and the third return frees the
        // block. The request passed in lies inside that block, so the caller must not touch it
        // after a true result.
        if (--o.out == 0) {
            ExFreePool(o.mem);
            o = Orphan{};
        }
        return true;
    }
    return false;
}

void buildBulk(UsbV1Request* r, bool in, uint32_t length) {
    UsbV1Pipe& p = dev.pipe[r->pipe];
    // The IRP and the URB are reused, so both are built anew for each submission. The bus writes
    // the IRP's status and stack position, and replaces TransferBufferLength with the number of
    // bytes actually moved.
    IoInitializeIrp(r->irp, dev.irp_size, int8_t(dev.stack_count));
    std::memset(&r->urb, 0, sizeof r->urb);
    auto& t = r->urb.UrbBulkOrInterruptTransfer;
    t.Hdr = {128, URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0};
    t.PipeHandle = in ? p.in_handle : p.out_handle;
    // Short transfers are accepted because a frame may be smaller than the full buffer offered;
    // Recv then takes the true length from the URB.
    t.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK;
    t.TransferBufferLength = length;
    t.TransferBuffer = r->frame;
    // The request is described in the stack location the lower driver will see as its own, with
    // the URB as its first argument. The completion routine is also stored there, so callers set
    // it after buildBulk.
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(r->irp);
    next->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->argument1 = &r->urb;
}

NTSTATUS RecvComplete(DEVICE_OBJECT*, IRP* irp, void* context);
NTSTATUS XmitComplete(DEVICE_OBJECT*, IRP* irp, void* context);

void submitRecv(UsbV1Request* r) {
    // Clears the last frame so that a short transfer does not leave old bytes behind the new ones.
    // The request must already be on recv_pend when this function is called, as its completion can
    // run before IoCallDriver returns.
    std::memset(r->frame, 0, sizeof r->frame);
    buildBulk(r, true, kUsbV1FrameSize);
    IoSetCompletionRoutine(r->irp, RecvComplete, r, 1, 1, 1);
    IoCallDriver(dev.lower_device, r->irp);
}

void traceFrame(const char* prefix, uint32_t pipe, const uint8_t* f, uint32_t d) {
    char name[24];
    // Expects a frame whose header length has been checked, since the dump covers the header and n
    // data bytes. Bytes the transfer brought beyond that are shown as the figure after the plus
    // sign.
    uint32_t n = f[3];
    if (d > kUsbV1FrameHeader + n)
        DBG_I("VeskUSB: %s[%u] --> #%03d data %d(+%d) - %s", prefix, unsigned(pipe), f[2], int(n),
              int(d - kUsbV1FrameHeader - n), UsbV1TypeName(f[1], name, sizeof name));
    else
        DBG_I("VeskUSB: %s[%u] --> #%03d data %d - %s", prefix, unsigned(pipe), f[2], int(n),
              UsbV1TypeName(f[1], name, sizeof name));
    DBG_B(f, kUsbV1FrameHeader + n);
}

NTSTATUS RecvComplete(DEVICE_OBJECT*, IRP* irp, void* context) {
    auto* r = static_cast<UsbV1Request*>(context);
    if (orphanReturned(r)) return STATUS_MORE_PROCESSING_REQUIRED;
    sys_AcquireLock(&dev.lock);
    UsbV1Pipe& p = dev.pipe[r->pipe];
    // Membership is checked before unlinking, because listRemove would damage the list if the
    // request were not on it. Moving the request before the event is set matters to StopDevice,
    // which counts recv_pend after it wakes.
    if (listHas(p.recv_pend, r)) listRemove(p.recv_pend, r);
    listAdd(p.recv_done, r);
    uint8_t stopping = dev.stop_flags & kStopping;
    sys_ReleaseLock(&dev.lock);
    if (stopping) {
        KeSetEvent(&dev.stop_event);
        DBG_E("RecvComplete[%d] --> Cancelling", int(r->pipe));
        // This status makes the I/O manager stop processing the IRP. The driver owns the memory
        // and uses it again, so every return path here gives the same answer, failed transfers
        // included.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A failed receive is treated as the adapter having been unplugged. The request stays on
    // recv_done, and no deferred routine is scheduled for it.
    if (irp->status != STATUS_SUCCESS || r->urb.UrbHeader.Status != USBD_STATUS_SUCCESS) {
        DBG_F("RecvComplete[%d]: Error ==> IoStat=0x%x UrbStat=0x%x - assume SURPRISE REMOVAL", int(r->pipe),
              unsigned(irp->status), unsigned(r->urb.UrbHeader.Status));
        dev.stop_flags |= kGone;
        ClearDevicePresent();
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A delay of 0 hands the frame to the deferred routine as soon as possible, so that protocol
    // work runs outside the bus driver's completion call.
    sys_SetTimer(&dev.recv_dpc, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS XmitComplete(DEVICE_OBJECT*, IRP* irp, void* context) {
    auto* r = static_cast<UsbV1Request*>(context);
    if (orphanReturned(r)) return STATUS_MORE_PROCESSING_REQUIRED;
    sys_AcquireLock(&dev.lock);
    UsbV1Pipe& p = dev.pipe[r->pipe];
    // The counter is lowered only together with the removal from xmit_pend, and not below zero, so
    // that it keeps in step with the list.
    if (listHas(p.xmit_pend, r)) {
        listRemove(p.xmit_pend, r);
        if (p.xmit_pending) --p.xmit_pending;
    }
    listAdd(p.xmit_done, r);
    uint8_t stopping = dev.stop_flags & kStopping;
    sys_ReleaseLock(&dev.lock);
    if (stopping) {
        KeSetEvent(&dev.stop_event);
        DBG_V("VeskUSB: Xmit[%d] --> #%03d complete (Cancelling)", int(r->pipe), r->frame[2]);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // A failed transmission is logged but not repeated. The request is recycled like a successful
    // one, and the layer above is prompted to go on.
    if (irp->status != STATUS_SUCCESS || r->urb.UrbHeader.Status != USBD_STATUS_SUCCESS)
        DBG_E("VeskUSB: Xmit[%d] --> #%03d complete (IoStat=0x%x UrbStat=0x%x)", int(r->pipe), r->frame[2],
              unsigned(irp->status), unsigned(r->urb.UrbHeader.Status));
    else
        DBG_I("VeskUSB: Xmit[%d] --> #%03d complete", int(r->pipe), r->frame[2]);
    sys_SetTimer(&dev.xmit_dpc, 0);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void xmitDpcRoutine(void* context, SysTimer*, void*, void*) {
    auto* a = static_cast<PassiveAdapter*>(context);
    if (!a) {
        DBG_F("usb:xmitDpcRoutine - Parameter error");
        return;
    }
    if (dev.stop_flags & kStopping) {
        DBG_E("VeskUSB: XmitDpc after STOP_DEVICE");
        return;
    }
    sys_AcquireLock(&dev.lock);
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        UsbV1Pipe& p = dev.pipe[i];
        if (!p.xmit_done.count) continue;
        while (UsbV1Request* r = listTake(p.xmit_done)) listAdd(p.xmit_free, r);
        // The lock is dropped for the call upwards, because a callee that sends at once comes back
        // through Xmit, which takes the same lock. The finished requests are already on xmit_free
        // by then, so they can be used for that send.
        sys_ReleaseLock(&dev.lock);
        cliUsbTransmit(a, i);
        sys_AcquireLock(&dev.lock);
    }
    sys_ReleaseLock(&dev.lock);
}

// When set, it receives frames in place of cliUsbReceive.
UsbV1FrameSink frameSink;

void handOver(uint32_t pipe, const uint8_t* f, uint32_t d) {
    traceFrame("Recv", pipe, f, d);
    if (frameSink)
        frameSink(f);
    else if (dev.adapter)
        cliUsbReceive(dev.adapter, f);
}

void Recv(PassiveAdapter* a) {
    if (!a) {
        DBG_F("usb:recvDpcRoutine - Parameter error");
        return;
    }
    if (dev.stop_flags & kStopping) {
        DBG_E("VeskUSB: Recv ==> after STOP_DEVICE");
        return;
    }
    sys_AcquireLock(&dev.lock);
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        UsbV1Pipe& p = dev.pipe[i];
        while (UsbV1Request* r = listTake(p.recv_done)) {
            // Delivery runs without the lock so that the receiving code may call Xmit. The request
            // is on no list meanwhile, and it goes back to the bus only after UsbV1RecvFrame
            // returns, since submitRecv clears the frame buffer.
            sys_ReleaseLock(&dev.lock);
            UsbV1RecvFrame(i, r->frame, r->urb.UrbBulkOrInterruptTransfer.TransferBufferLength);
            sys_AcquireLock(&dev.lock);
            // A stop may have begun while the lock was released. The request is then parked on
            // recv_free instead of being offered to the bus again, and the loop goes on to empty
            // recv_done.
            if (dev.stop_flags & kStopping) {
                listAdd(p.recv_free, r);
                continue;
            }
            // With nothing else pending on this pipe, the adapter had no buffer to send into until
            // this request goes back.
            if (!p.recv_pend.count) DBG_E("VeskUSB: Recv[%u] ==> Recv Pool EMPTY", unsigned(i));
            listAdd(p.recv_pend, r);
            sys_ReleaseLock(&dev.lock);
            submitRecv(r);
            sys_AcquireLock(&dev.lock);
        }
    }
    sys_ReleaseLock(&dev.lock);
}

void recvDpcRoutine(void* context, SysTimer*, void*, void*) { Recv(static_cast<PassiveAdapter*>(context)); }

bool freeRequests() {
    // Despite its name this frees nothing: it only tells whether the request memory exists.
    return dev.request_mem != nullptr;
}

} // namespace

const char* UsbV1TypeName(uint8_t type, char* buffer, uint32_t size) {
    // Indexed by message type in the order of UsbMsgType; the gaps at 2 and 6 are null and come
    // out as illegal.
    static const char* const kNames[] = {
        "B_FRAME_MORE", "B_FRAME_FINAL", nullptr, "B_FRAME_ABORT", "D_FRAME_MORE", "D_FRAME_FINAL", nullptr,
        "D_FRAME_ABORT", "IPAC_RESET", "IPAC_START", "IPAC_HALT", "ISAC_RESET", "ISAC_AR", "ISAC_FLUSH",
        "ISAC_CTRL", "ISAC_TIMEOUT", "HSCX_ASSIGN", "HSCX_RESET", "HSCX_RELEASE", "HSCX_SW", "HSCX_SW_OFF",
        "HSCX_ABORT"};
    if (type == 255) return "DEBUG_INFO";
    if (type < sizeof kNames / sizeof kNames[0] && kNames[type]) return kNames[type];
    // Here the text goes into the caller's buffer, so the result lives no longer than that buffer.
    // Type 2 gives ILLEGAL(0x02), which needs 14 bytes with its terminator.
    std::snprintf(buffer, size, "ILLEGAL(0x%02X)", type);
    return buffer;
}

NTSTATUS CallUSBD(DEVICE_OBJECT* device, URB* urb) {
    uint16_t f = urb->UrbHeader.Function;
    if (f != URB_FUNCTION_VENDOR_DEVICE) DBG_0("CallUSBD: URB_FUNCTION_%s (0x%x)", urbName(f), unsigned(f));
    // Type 1 is a synchronization event, which resets itself when the wait is satisfied. It starts
    // unsignalled so that an earlier call cannot end this one's wait.
    KeInitializeEvent(&dev.sync_event, 1, 0);
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0, 1,
                                             &dev.sync_event);
    if (!irp) {
        DBG_F("CallUSBD: IoBuildDeviceIoControlRequest() ==> NULL");
        return STATUS_UNSUCCESSFUL;
    }
    IoGetNextIrpStackLocation(irp)->argument1 = urb;
    NTSTATUS st = IoCallDriver(device, irp);
    if (st == STATUS_PENDING) {
        int64_t timeout = kWait100ns;
        if (KeWaitForSingleObject(&dev.sync_event, &timeout) == STATUS_TIMEOUT) {
            if (!IoCancelIrp(irp)) {
                DBG_F("CallUSBD: TIMEOUT ==> Irp not cancelable");
            } else {
                DBG_F("CallUSBD: TIMEOUT, wait for cancel");
            }
            // Cancelling only asks for completion, so the second wait has no time limit. The URB
            // and often its data buffer are on the caller's stack, and returning while the bus
            // still uses them would let it write into dead frames.
            KeWaitForSingleObject(&dev.sync_event, nullptr);
            if (irp->status == STATUS_CANCELLED)
                DBG_F("CallUSBD: Irp cancelled");
            else
                DBG_F("CallUSBD: Cancel failed");
        }
        st = irp->status;
    } else if (st != STATUS_SUCCESS) {
        DBG_F("CallUSBD: IoCallDriver ==> NT 0x%x / Irp 0x%x / URB 0x%x", unsigned(st),
              unsigned(uintptr_t(irp)), unsigned(uintptr_t(urb)));
    }
    IoFreeIrp(irp);
    // A request can succeed as an IRP and still fail on the bus, so both statuses must be good.
    // The caller gets one general error; the details are in the log alone.
    if (st != STATUS_SUCCESS || urb->UrbHeader.Status != USBD_STATUS_SUCCESS) {
        DBG_F("CallUSBD: Error ==> Status - Irp 0x%x / URB 0x%x", unsigned(uintptr_t(irp)),
              unsigned(uintptr_t(urb)));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

namespace {
int hexDigit(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
} // namespace

// Every scan is bounded by the image, and a record must decode to exactly
// its count plus five bytes: anything else is an invalid record.
NTSTATUS DownloadIntelHex(const uint8_t* image, uint32_t length) {
    // The CPU is held in reset first, so that it does not execute memory while its program is
    // being replaced.
    NTSTATUS st = cpuControl(1);
    if (st != STATUS_SUCCESS) return st;
    uint32_t pos = 0, total = 0;
    uint8_t rec[5 + 255];
    for (;;) {
        while (pos < length && image[pos] != ':') ++pos;
        if (pos >= length) {
            DBG_F("VeskUSB: Download - no end record");
            return STATUS_UNSUCCESSFUL;
        }
        ++pos;
        uint32_t n = 0;
        // The digits end at the first character below '0', which covers line ends and blanks. A
        // colon lies above '0', so a record that follows without a separator is reported as
        // invalid characters.
        while (pos < length && image[pos] >= '0') {
            // A lone last digit gets 0 as its partner. That is no hex digit, so an odd number of
            // digits at the end of the image is refused and not read past.
            uint8_t c1 = image[pos], c2 = pos + 1 < length ? image[pos + 1] : 0;
            int hi = hexDigit(c1), lo = hexDigit(c2);
            if (hi < 0 || lo < 0) {
                DBG_F("VeskUSB: invalid chars 0x%02X 0x%02X reclen %d", c1, c2, int(n));
                return STATUS_UNSUCCESSFUL;
            }
            // Checked before the store. The buffer holds the largest legal record, 255 data bytes
            // plus count, two address bytes, type and checksum: 260 in all.
            if (n == sizeof rec) {
                DBG_F("VeskUSB: invalid record (more than %d bytes)", int(sizeof rec));
                return STATUS_UNSUCCESSFUL;
            }
            rec[n++] = uint8_t(hi << 4 | lo);
            pos += 2;
        }
        if (n < 5 || n != uint32_t(rec[0]) + 5) {
            DBG_F("VeskUSB: invalid record (%d bytes for count %d)", int(n), n ? int(rec[0]) : 0);
            return STATUS_UNSUCCESSFUL;
        }
        uint8_t sum = 0;
        // The checksum byte makes the record's bytes add up to 0 modulo 256. For the end record
        // :00000001FF the bytes are 00 00 00 01 FF, whose sum 0x100 is cut to 0, so it passes.
        for (uint32_t i = 0; i < n; ++i) sum = uint8_t(sum + rec[i]);
        if (sum) {
            DBG_B(rec, n);
            DBG_F("VeskUSB: wrong record checksum 0x%02X", rec[n - 1]);
            return STATUS_UNSUCCESSFUL;
        }
        uint32_t count = rec[0];
        // The address is stored high byte first, so 12 34 means 0x1234. The range checks below add
        // the count in 32 bits, because a 16-bit sum could wrap and pass.
        uint16_t address = uint16_t(rec[1] << 8 | rec[2]);
        uint8_t type = rec[3];
        // The end record's data lands in the same window as any other: a
        // write beyond it is refused before anything reaches the controller.
        if (type == 1 && uint32_t(address) + count > uint32_t(kUsbV1MemoryEnd) + 1) {
            DBG_F("VeskUSB: Download address out of range");
            return STATUS_INVALID_PARAMETER;
        }
        if (type == 1) {
            // An end record may carry data, which is written before the CPU starts. The usual one
            // has a count of 0 and skips the write. Then comes a pause of one second and the
            // release from reset.
            if (count && (st = vendorWrite(address, rec + 4, count)) != STATUS_SUCCESS) return st;
            total += count;
            SleepMs(1000);
            if ((st = cpuControl(0)) != STATUS_SUCCESS) return st;
            DBG_L("VeskUSB: Download OK - %d bytes", int(total));
            return STATUS_SUCCESS;
        }
        if (uint32_t(address) + count > uint32_t(kUsbV1MemoryEnd) + 1) {
            DBG_F("VeskUSB: Download address out of range");
            return STATUS_INVALID_PARAMETER;
        }
        if (type != 0) {
            DBG_L("VeskUSB: Download OK - %d bytes", int(total));
            return STATUS_SUCCESS;
        }
        if (count) {
            if ((st = vendorWrite(address, rec + 4, count)) != STATUS_SUCCESS) {
                DBG_F("VeskUSB: addr 0x%04x len %d ==> xfer failed (0x%x)", address, int(count), unsigned(st));
                return st;
            }
            total += count;
        }
    }
}

void ReadStringDescriptors(uint8_t first, uint8_t last) {
    uint8_t buffer[512];
    // The index is 32 bits wide so that the loop still ends when last is 255. A string that cannot
    // be read ends the listing, but loading goes on, since this is output for the log only.
    for (uint32_t i = first; i <= last; ++i) {
        uint32_t got = sizeof buffer;
        std::memset(buffer, 0, sizeof buffer);
        if (getDescriptor(USB_STRING_DESCRIPTOR_TYPE, uint8_t(i), 0x0409, buffer, &got) != STATUS_SUCCESS) {
            DBG_F("VeskUSB: cannot read StringDesc %d", int(i));
            break;
        }
        if (got < 2 || buffer[0] < 2) break;
        char text[256];
        // Two bytes of header are followed by 16-bit characters, of which the low byte is kept.
        // The length byte is at most 255, giving (255 - 2) / 2 = 126 characters, which fit into
        // text with the terminator.
        uint32_t chars = (std::min<uint32_t>(buffer[0], got) - 2) / 2;
        for (uint32_t c = 0; c < chars; ++c) text[c] = char(buffer[2 + 2 * c]);
        text[chars] = 0;
        DBG_R("String %d - %s", int(i), text);
    }
}

namespace {
// The format must consume exactly one unsigned value. The line goes to both debug channels.
void line(const char* label, const char* fmt, unsigned v) {
    char value[48];
    std::snprintf(value, sizeof value, fmt, v);
    DBG_V("%-22s%s", label, value);
    DBG_R("%-22s%s", label, value);
}
void text(const char* s) {
    DBG_V("%s", s);
    DBG_R("%s", s);
}
} // namespace

void DumpDescriptors(const uint8_t* b, uint32_t length) {
    static const char* const kClasses[] = {nullptr, "AUDIO", "COMMUNICATIONS", "HUMAN DEVIVCE INTERFACE", "MONITOR",
                                           "PHYSICAL INTERFACE", "POWER", "PRINTER", "STORAGE", "HUB"};
    text("****************************************");
    // Walks the descriptors by their own length bytes. A zero length ends the walk, as it would
    // otherwise never advance, and at least two bytes must remain because the type is read
    // directly.
    for (uint32_t at = 0; at + 2 <= length && b[at];) {
        const uint8_t* d = b + at;
        // A descriptor claiming more than is left is cut to the rest. The two helpers below give 0
        // for bytes beyond n, so a truncated descriptor prints zeros and is not read past its end.
        uint32_t n = std::min<uint32_t>(d[0], length - at);
        auto byte = [&](uint32_t i) -> unsigned { return i < n ? d[i] : 0; };
        auto word = [&](uint32_t i) -> unsigned { return byte(i) | byte(i + 1) << 8; };
        text("--------------------------");
        switch (d[1]) {
        case 1:
            text("DescriptorType        Device");
            line("bcdUSB", "0x%04X", word(2));
            if (byte(4) >= 1 && byte(4) <= 9) {
                char s[64];
                std::snprintf(s, sizeof s, "%-22s%s", "DeviceClass", kClasses[byte(4)]);
                text(s);
            } else {
                char s[64];
                std::snprintf(s, sizeof s, "DeviceClass         0x%02X", byte(4));
                text(s);
            }
            line("DeviceSubClass", "0x%02X", byte(5));
            line("DeviceProtocol", "0x%02X", byte(6));
            line("MaxPacketSize0", "%d", byte(7));
            line("VendorId", "0x%04X", word(8));
            line("ProductId", "0x%04X", word(10));
            line("bcdDevice", "0x%04X", word(12));
            line("Manufacturer", "%d", byte(14));
            line("Product", "%d", byte(15));
            line("SerialNumber", "%d", byte(16));
            line("NumConfigurations", "%d", byte(17));
            break;
        case 2:
            text("DescriptorType        Configuration");
            line("TotalLength", "%d", word(2));
            line("NumInterfaces", "%d", byte(4));
            line("ConfigurationValue", "%d", byte(5));
            line("Configuration", "%d", byte(6));
            if (byte(7) & 0x80) text("Attribute             BUS POWERED");
            if (byte(7) & 0x40) text("Attribute             SELF POWERED");
            if (byte(7) & 0x20) text("Attribute             REMOTE WAKEUP");
            // The descriptor counts in steps of 2 mA, so a byte of 50 is printed as 100.
            line("MaxPower [mA]", "%d", byte(8) * 2);
            break;
        case 3: {
            char s[160], str[128];
            uint32_t chars = n >= 2 ? std::min<uint32_t>((n - 2) / 2, sizeof str - 1) : 0;
            for (uint32_t c = 0; c < chars; ++c) str[c] = char(d[2 + 2 * c]);
            str[chars] = 0;
            std::snprintf(s, sizeof s, "String              '%s'", str);
            text(s);
            break;
        }
        case 4:
            text("DescriptorType        Interface");
            line("InterfaceNumber", "%d", byte(2));
            line("AlternateSetting", "%d", byte(3));
            line("NumEndpoints", "%d", byte(4));
            line("InterfaceClass", "0x%02X", byte(5));
            line("InterfaceSubClass", "0x%02X", byte(6));
            line("InterfaceProtocol", "0x%02X", byte(7));
            line("Interface", "%d", byte(8));
            break;
        case 5: {
            static const char* const kTypes[] = {"CTRL", " ISO", "BULK", " INT"};
            char s[64];
            // The low four bits of the address are the endpoint number and bit 7 the direction:
            // 0x81 prints as 1_IN, 0x02 as 2_OUT.
            std::snprintf(s, sizeof s, "Endpoint            %s%d_%s", kTypes[byte(3) & 3], byte(2) & 0x0F,
                          (byte(2) & 0x80) ? "IN" : "OUT");
            text(s);
            line("MaxPacketSize", "%d", word(4));
            if ((byte(3) & 3) == 3) line("Interval [ms]", "%d", byte(6));
            break;
        }
        case 7:
            line("SelfPowerConsumedD0", "%d", byte(3) | byte(4) << 8);
            break;
        case 8:
            line("PowerSummaryId", "%d", byte(2));
            break;
        default:
            DBG_B(d, n);
            break;
        }
        at += n;
    }
    text("****************************************");
}

void DumpInterfaceInfo(const USBD_INTERFACE_INFORMATION* info) {
    static const char* const kTypes[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    char s[64];
    text("VeskUSB Interface Information:");
    line("Length", "%d", info->Length);
    std::snprintf(s, sizeof s, "Number of Pipes     %d", int(info->NumberOfPipes));
    text(s);
    line("InterfaceNumber", "%d", info->InterfaceNumber);
    line("AlternateSetting", "%d", info->AlternateSetting);
    // The count comes from the block itself, so it is also bounded by the size of the Pipes array.
    for (uint32_t i = 0; i < info->NumberOfPipes && i < kUsbMaxPipes; ++i) {
        const USBD_PIPE_INFORMATION& p = info->Pipes[i];
        text("--------------------------");
        std::snprintf(s, sizeof s, "%-22s%s", "PipeType", kTypes[p.PipeType & 3]);
        text(s);
        std::snprintf(s, sizeof s, "EndpointAddress   0x%02x", unsigned(p.EndpointAddress));
        text(s);
        line("MaxPacketSize", "%d", p.MaximumPacketSize);
        std::snprintf(s, sizeof s, "MaximumTransferSize %d", int(p.MaximumTransferSize));
        text(s);
        line("Interval", "%d", p.Interval);
        std::snprintf(s, sizeof s, "Handle            0x%x", unsigned(uintptr_t(p.PipeHandle)));
        text(s);
    }
}

NTSTATUS UsbGetDescriptor(UsbCall call, DEVICE_OBJECT* lower, uint8_t type, uint8_t index, uint16_t language,
                          void* buffer, uint32_t* length) {
    // The transfer goes through the routine passed in, so the helper is not tied to CallUSBD. The
    // length is the buffer's capacity on entry and the number of bytes received on return, or 0
    // after a failure.
    URB urb{};
    auto& r = urb.UrbControlDescriptorRequest;
    r.Hdr = {sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0};
    r.TransferBuffer = buffer;
    r.TransferBufferLength = *length;
    r.Index = index;
    r.DescriptorType = type;
    r.LanguageId = language;
    NTSTATUS st = call(lower, &urb);
    *length = st == STATUS_SUCCESS ? r.TransferBufferLength : 0;
    return st;
}

NTSTATUS UsbSelectConfiguration(const UsbSelect& how, URB& urb) {
    auto* desc = static_cast<uint8_t*>(ExAllocatePoolWithTag(0, 4096, how.tag));
    if (!desc) {
        DBG_F("VeskUSB: Alloc 4K bytes for ConfigDesc failed");
        return STATUS_NO_MEMORY;
    }
    uint32_t got = 4000;
    // Fewer than 9 bytes would not hold the fixed part of a configuration descriptor, whose total
    // length is read from bytes 2 and 3 just below.
    if (UsbGetDescriptor(how.call, how.lower, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, desc, &got) != STATUS_SUCCESS ||
        got < 9) {
        DBG_F("VeskUSB: could not read ConfigDesc");
        ExFreePool(desc);
        return STATUS_UNSUCCESSFUL;
    }
    DBG_L("VeskUSB: ConfigDesc - TotalLength %d (%d bytes recvd)", int(desc[2] | desc[3] << 8), int(got));
    if (how.dumpRaw) DBG_B(desc, got);
    DumpDescriptors(desc, got);
    std::memset(&urb, 0, sizeof urb);
    auto& sc = urb.UrbSelectConfiguration;
    sc.Hdr = {how.urbLength, URB_FUNCTION_SELECT_CONFIGURATION, 0};
    sc.ConfigurationDescriptor = desc;
    sc.Interface.Length = how.interfaceLength;
    sc.Interface.InterfaceNumber = how.number;
    sc.Interface.AlternateSetting = how.alternate;
    sc.Interface.NumberOfPipes = how.pipes;
    // The transfer limit is an input for each pipe and must be set before the call; handles,
    // addresses and types are filled in by the bus driver.
    for (uint32_t i = 0; i < how.pipes; ++i) sc.Interface.Pipes[i].MaximumTransferSize = how.maxTransfer;
    NTSTATUS st = how.call(how.lower, &urb);
    ExFreePool(desc);
    // The descriptor has to exist during the call only. The URB outlives it in the device record,
    // so its pointer to the freed memory is cleared.
    sc.ConfigurationDescriptor = nullptr;
    if (st != STATUS_SUCCESS) {
        DBG_F("VeskUSB: SelectConfiguration failed");
        return st;
    }
    return STATUS_SUCCESS;
}

NTSTATUS ConfigureDevice(uint8_t a) {
    DBG_L("VeskUSB: ConfigureDevice");
    // The two lengths passed below describe a request with six pipe entries, so they must change
    // together with the pipe count.
    URB& urb = dev.select.urb;
    NTSTATUS st = UsbSelectConfiguration({.call = CallUSBD,
                                          .lower = dev.lower_device,
                                          .tag = kTag,
                                          .urbLength = 208,
                                          .interfaceLength = 168,
                                          .number = a,
                                          .alternate = a,
                                          .pipes = 6,
                                          .maxTransfer = kUsbV1FrameSize,
                                          .dumpRaw = true},
                                         urb);
    if (st != STATUS_SUCCESS) return st;
    auto& sc = urb.UrbSelectConfiguration;
    dev.pipe_count = sc.Interface.NumberOfPipes;
    DumpInterfaceInfo(&sc.Interface);
    DBG_L("VeskUSB: Configuration successful");
    return STATUS_SUCCESS;
}

int UsbV1CheckPipes(const USBD_INTERFACE_INFORMATION* info) {
    // Handles are gathered here first and copied to dev.pipe after all pipes have passed, so a
    // refusal leaves the device record as it was.
    void* handles[kUsbV1Pipes][2] = {};
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        for (int in = 1; in >= 0; --in) {
            const char* dir = in ? "IN" : "OUT";
            // Pipe i uses endpoint number i + 1, with bit 7 set for input: pipe 0 needs 0x81 and
            // 0x01, pipe 2 needs 0x83 and 0x03. The order of the entries in the interface block
            // does not matter.
            uint8_t address = uint8_t((i + 1) | (in ? 0x80 : 0));
            const USBD_PIPE_INFORMATION* found = nullptr;
            for (uint32_t k = 0; k < info->NumberOfPipes && k < kUsbMaxPipes; ++k)
                if (info->Pipes[k].EndpointAddress == address) found = &info->Pipes[k];
            if (!found) {
                DBG_F("VeskUSB: non existent %s pipe %d", dir, int(i + 1));
                return 0;
            }
            if (!found->PipeHandle) {
                DBG_F("VeskUSB: no handle for %s pipe %d", dir, int(i + 1));
                return 0;
            }
            if (found->PipeType != UsbdPipeTypeBulk && found->PipeType != UsbdPipeTypeInterrupt) {
                DBG_F("VeskUSB: invalid type of %s pipe %d", dir, int(i + 1));
                return 0;
            }
            // Receive requests offer a buffer of a whole frame, so a pipe limited to less could
            // not take them.
            if (found->MaximumTransferSize < kUsbV1FrameSize) {
                DBG_F("VeskUSB: insufficient transfer size of %s pipe %d", dir, int(i + 1));
                return 0;
            }
            handles[i][in] = found->PipeHandle;
        }
    }
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        dev.pipe[i].index = uint8_t(i);
        dev.pipe[i].in_handle = handles[i][1];
        dev.pipe[i].out_handle = handles[i][0];
    }
    return 1;
}

namespace {
int InitRequests() {
    KeInitializeEvent(&dev.stop_event, 0, 0);
    sys_InitializeLock(&dev.lock);
    int stack = dev.lower_device->stackSize > 0 ? dev.lower_device->stackSize : 1;
    // One stack location more than the lower device asks for, and at least two. The IRP size
    // follows from this, and the stride from the IRP size, so these steps must keep their order.
    dev.stack_count = uint8_t(stack + 1);
    dev.irp_size = IoSizeOfIrp(int8_t(dev.stack_count));
    uint32_t stride = requestStride();
    // kUsbV1Requests must cover kUsbV1Pipes times the transmit and receive requests per pipe,
    // because the loops below place that many in the block.
    uint32_t bytes = stride * kUsbV1Requests;
    dev.request_mem = static_cast<uint8_t*>(ExAllocatePoolWithTag(0, bytes, kTag));
    if (!dev.request_mem) {
        DBG_F("VeskUSB: Alloc %d bytes for Requests failed", int(bytes));
        return 0;
    }
    std::memset(dev.request_mem, 0, bytes);
    uint32_t k = 0;
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        for (uint32_t j = 0; j < kUsbV1XmitPerPipe + kUsbV1RecvPerPipe; ++j, ++k) {
            auto* r = reinterpret_cast<UsbV1Request*>(dev.request_mem + k * stride);
            r->pipe = uint8_t(i);
            r->in = j >= kUsbV1XmitPerPipe;
            // The IRP takes the last irp_size bytes of the request's stride, directly behind the
            // rounded-up structure.
            r->irp = reinterpret_cast<IRP*>(reinterpret_cast<uint8_t*>(r) + stride - dev.irp_size);
            IoInitializeIrp(r->irp, dev.irp_size, int8_t(dev.stack_count));
            listAdd(r->in ? dev.pipe[i].recv_free : dev.pipe[i].xmit_free, r);
        }
    }
    return 1;
}

int loadFail() {
    cleanup();
    return 0;
}

// The firmware file from the driver's file directory, read whole.
uint8_t* loadFile(const char* path, uint32_t* length) {
    NDIS_HANDLE file = nullptr;
    *length = 0;
    if (sys_OpenFile(&file, path, 1, length) != 0) return nullptr;
    // An empty file gives no image and so counts as a failed load, as does a read that returns
    // fewer bytes than the file has. On success the caller owns the block and frees it with
    // ExFreePool.
    uint8_t* image = *length ? static_cast<uint8_t*>(ExAllocatePoolWithTag(0, *length, kTag)) : nullptr;
    if (image && sys_ReadFile(file, path, image, 0, *length) != *length) {
        ExFreePool(image);
        image = nullptr;
    }
    sys_CloseFile(file);
    return image;
}
} // namespace

int LoadDevice(DEVICE_OBJECT* device) {
    DBG_L("VeskUSB: LoadDevice");
    if (!device) {
        DBG_F("VeskUSB: LoadDevice ==> NULL device");
        return 0;
    }
    // A device already set means an earlier load is still in place; it must be stopped first, or
    // its request memory would be lost.
    if (dev.lower_device) {
        DBG_F("VeskUSB: LoadDevice ==> illegal call");
        return 0;
    }
    dev.lower_device = device;
    KeInitializeEvent(&dev.sync_event, 1, 0);
    uint32_t got = sizeof dev.device_desc;
    NTSTATUS st = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, dev.device_desc, &got);
    if (st != STATUS_SUCCESS || got < sizeof dev.device_desc) {
        DBG_F("VeskUSB: LoadDevice ==> read desc error 0x%x", unsigned(st ? st : STATUS_UNSUCCESSFUL));
        return loadFail();
    }
    DumpDescriptors(dev.device_desc, got);
    // Descriptor words are stored low byte first: bytes 01 20 at offset 10 make the product
    // 0x2001, the first entry of the table.
    uint16_t vendor = uint16_t(dev.device_desc[8] | dev.device_desc[9] << 8);
    uint16_t product = uint16_t(dev.device_desc[10] | dev.device_desc[11] << 8);
    bool known = false;
    for (const UsbV1Id& id : kUsbV1Ids) known |= id.vendor == vendor && id.product == product && id.product != 0;
    if (!known) {
        DBG_F("VeskUSB: LoadDevice ==> unsupported vendor/product ID 0x%04X/%04X", vendor, product);
        return loadFail();
    }
    ReadStringDescriptors(1, 3);
    // Configuration comes before the download and its result stays in dev.select; the pipes are
    // checked and the requests built once the firmware has been accepted. A failure on the way
    // goes through loadFail, which clears the record so that a later attempt starts afresh.
    if ((st = ConfigureDevice(0)) != STATUS_SUCCESS) {
        DBG_F("VeskUSB: LoadDevice ==> config error 0x%x", unsigned(st));
        return loadFail();
    }
    DBG_L("VeskUSB: Download 'usbdload.hex'");
    uint32_t length = 0;
    uint8_t* image = loadFile("vesdn\\usbdload.hex", &length);
    if (!image) {
        st = STATUS_UNSUCCESSFUL;
    } else {
        st = DownloadIntelHex(image, length);
        ExFreePool(image);
    }
    if (st != STATUS_SUCCESS) {
        DBG_F("VeskUSB: LoadDevice ==> download error 0x%x", unsigned(st));
        return loadFail();
    }
    ReadStringDescriptors(1, 6);
    if (!UsbV1CheckPipes(&dev.select.urb.UrbSelectConfiguration.Interface) || !InitRequests()) {
        DBG_F("VeskUSB: LoadDevice ==> aborted");
        return loadFail();
    }
    // Numbering starts at 0 with each load. These variables lie outside the record, so cleanup
    // does not reset them.
    expected_seq[0] = expected_seq[1] = 0;
    deferral[0].flag = deferral[1].flag = 0;
    DBG_L("VeskUSB: LoadDevice --> successful");
    return 1;
}

int StartIo(PassiveAdapter* a) {
    DBG_L("VeskUSB: StartIo");
    if (dev.adapter || !dev.lower_device || !dev.request_mem) {
        DBG_F("VeskUSB: StartIo ==> illegal call");
        return 0;
    }
    // Set before the first receive is submitted, since a frame may arrive at once and handOver
    // needs the adapter to deliver it.
    dev.adapter = a;
    NDIS_HANDLE miniport = wmpGetMiniportHandle(a->adapter_number);
    dev.xmit_dpc = SysTimer{};
    dev.xmit_dpc.miniport = miniport;
    dev.xmit_dpc.callback = xmitDpcRoutine;
    dev.xmit_dpc.context = a;
    sys_InitializeTimer(&dev.xmit_dpc);
    dev.recv_dpc = SysTimer{};
    dev.recv_dpc.miniport = miniport;
    dev.recv_dpc.callback = recvDpcRoutine;
    dev.recv_dpc.context = a;
    sys_InitializeTimer(&dev.recv_dpc);
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        UsbV1Pipe& p = dev.pipe[i];
        sys_AcquireLock(&dev.lock);
        UsbV1Request* batch[kUsbV1RecvPerPipe];
        uint32_t n = 0;
        // Requests are moved to recv_pend under the lock but submitted after it is released: a
        // completion may run inside IoCallDriver and takes the same lock. The batch cannot
        // overflow, as a pipe has kUsbV1RecvPerPipe receive requests in total.
        while (UsbV1Request* r = listTake(p.recv_free)) {
            listAdd(p.recv_pend, r);
            batch[n++] = r;
        }
        sys_ReleaseLock(&dev.lock);
        for (uint32_t k = 0; k < n; ++k) submitRecv(batch[k]);
    }
    DBG_L("VeskUSB: StartIo --> successful");
    return 1;
}

int StartDevice(PassiveAdapter* a, DEVICE_OBJECT* device) {
    DBG_L("VeskUSB: StartDevice");
    if (!device) {
        DBG_F("VeskUSB: StartDevice ==> NULL device");
        return 0;
    }
    if (dev.lower_device || dev.adapter) {
        DBG_F("VeskUSB: StartDevice ==> illegal call");
        return 0;
    }
    if (!LoadDevice(device)) return 0;
    // LoadDevice cleans up after its own failures, StartIo does not, so the loaded state is
    // released here.
    if (!StartIo(a)) {
        cleanup();
        return 0;
    }
    DBG_L("VeskUSB: StartDevice --> successful");
    return 1;
}

// Returns 1 once the message has been handed to the bus and 0 when it was refused; a later
// transfer error shows up in the log only. The data is copied into the request, so the caller may
// reuse its buffer on return.
int Xmit(uint32_t p, uint8_t type, const uint8_t* data, uint32_t n) {
    if (dev.stop_flags & kStopping) {
        DBG_E("VeskUSB: Xmit ==> after STOP_DEVICE");
        return 0;
    }
    if (p >= kUsbV1Pipes) {
        DBG_F("VeskUSB: Xmit ==> bad PipeIndex %d", int(p));
        return 0;
    }
    if (!dev.request_mem || !dev.adapter) return 0;
    if (!data) n = 0;
    if (n > kUsbV1MaxData || (p == 2 && n > kUsbV1MaxDataPipe2)) {
        DBG_F("VeskUSB: Xmit[%d] ==> bad data size %d", int(p), int(n));
        return 0;
    }
    UsbV1Pipe& pipe = dev.pipe[p];
    sys_AcquireLock(&dev.lock);
    // Types 0 to 7 are the B and D frame messages and are held to the pending limit. Control
    // messages, from IPAC_RESET (8) upwards, pass it and can use the remaining requests, so a busy
    // data stream does not keep them out.
    if (type <= 7 && pipe.xmit_pending >= kUsbV1MaxPending) {
        sys_ReleaseLock(&dev.lock);
        DBG_V("VeskUSB: Xmit[%d] --> already %d xmits pending", int(p), int(pipe.xmit_pending));
        return 0;
    }
    // If xmit_free is empty, a finished request whose deferred routine has not yet run is taken
    // from xmit_done. The message is refused when both lists are empty.
    UsbV1Request* r = listTake(pipe.xmit_free);
    if (!r) {
        if (!pipe.xmit_done.count) {
            sys_ReleaseLock(&dev.lock);
            DBG_F("VeskUSB: Xmit[%d] --> out of descriptors (pend %d done %d)", int(p), int(pipe.xmit_pend.count),
                  int(pipe.xmit_done.count));
            return 0;
        }
        DBG_E("VeskUSB: Xmit[%d] --> Use Req from XmitDone list", int(p));
        r = listTake(pipe.xmit_done);
    }
    // The header holds pipe, type, sequence number and data length. The number is taken under the
    // lock, so two senders on one pipe cannot get the same one.
    r->frame[0] = uint8_t(p);
    r->frame[1] = type;
    r->frame[2] = pipe.xmit_seq++;
    r->frame[3] = uint8_t(n);
    if (n) std::memcpy(r->frame + kUsbV1FrameHeader, data, n);
    char name[24];
    DBG_I("VeskUSB: Xmit[%d] --> #%03d data %d - %s", int(p), r->frame[2], int(n), UsbV1TypeName(type, name, sizeof name));
    DBG_B(r->frame, n + kUsbV1FrameHeader);
    buildBulk(r, false, n + kUsbV1FrameHeader);
    // Listed as pending before submission, because XmitComplete may run before IoCallDriver
    // returns and must find the request on xmit_pend.
    listAdd(pipe.xmit_pend, r);
    ++pipe.xmit_pending;
    sys_ReleaseLock(&dev.lock);
    IoSetCompletionRoutine(r->irp, XmitComplete, r, 1, 1, 1);
    IoCallDriver(dev.lower_device, r->irp);
    return 1;
}

void UsbV1RecvFrame(uint32_t i, const uint8_t* f, uint32_t d) {
    if (i >= kUsbV1Pipes) return;
    if (d < kUsbV1FrameHeader) {
        DBG_F("VeskUSB: Recv[%u] ==> frame too short (%d < %d)", unsigned(i), int(d), int(kUsbV1FrameHeader));
        DBG_B(f, d);
        return;
    }
    if (d > kUsbV1FrameSize) d = kUsbV1FrameSize;
    // The pipe number in the header must agree with the pipe the frame came in on; a mismatch
    // drops the frame without touching the sequence state.
    if (f[0] != i) {
        DBG_F("VeskUSB: Recv[%u] ==> bad pipe %d in header", unsigned(i), f[0]);
        return;
    }
    uint32_t n = f[3];
    if (n >= 61) {
        DBG_F("VeskUSB: Recv[%u] ==> bad size %d in header", unsigned(i), int(n));
        return;
    }
    // The header's length must lie within what the transfer brought.
    if (kUsbV1FrameHeader + n > d) {
        DBG_F("VeskUSB: Recv[%u] ==> frame too short (%d < %d)", unsigned(i), int(d), int(kUsbV1FrameHeader + n));
        DBG_B(f, d);
        return;
    }
    uint8_t type = f[1];
    if (type == 255) {
        const uint8_t* x = f + kUsbV1FrameHeader;
        uint8_t dbg[9] = {};
        // Copies at most nine bytes into a zeroed buffer, so a shorter debug message prints zeros
        // for the missing ones. Debug frames end here and do not count in the sequence.
        std::memcpy(dbg, x, std::min<uint32_t>(n, sizeof dbg));
        DBG_I("VeskUSB: Recv[%u] --> #%03d %d DEBUG - %05d %c%c%c %02x %02x %02x", unsigned(i), f[2], int(n),
              int(dbg[0] | dbg[1] << 8), dbg[2] >= 32 && dbg[2] < 127 ? dbg[2] : '.',
              dbg[3] >= 32 && dbg[3] < 127 ? dbg[3] : '.', dbg[4] >= 32 && dbg[4] < 127 ? dbg[4] : '.', dbg[5],
              dbg[6], dbg[7]);
        return;
    }
    // Only B_FRAME_MORE and B_FRAME_FINAL are compared with the expected number; other messages
    // are handed over whatever number they carry.
    bool data = type == 0 || type == 1;
    // Pipe 2 has no deferral slot: its frames are handed over as they come.
    bool held = i < 2 && deferral[i].flag;
    // While a frame is held, the next one is passed without comparing its number, as it is taken
    // to be the late one. With 5 expected and 6 arriving, 6 is held and 6 becomes expected; then 5
    // arrives and is delivered, 6 follows from the slot, and 7 is expected.
    bool inOrder = i >= 2 || held || !data || f[2] == expected_seq[i];
    if (inOrder) {
        handOver(i, f, d);
        // A control message that arrives while a frame is held goes straight through and leaves it
        // in the slot; the next data frame releases it.
        if (held && data) {
            DBG_L("RecvDpc: Processing deferred frame %d", deferral[i].frame[2]);
            handOver(i, deferral[i].frame, deferral[i].length);
            deferral[i].flag = 0;
        }
    } else {
        DBG_L("RecvDpc: Out-of-sequence detected. Deferring frame %d (expected %d)", f[2], expected_seq[i]);
        std::memset(deferral[i].frame, 0, sizeof deferral[i].frame);
        std::memcpy(deferral[i].frame, f, d);
        deferral[i].length = d;
        deferral[i].flag = 1;
    }
    // Counts each B frame message received, aborts and held frames included. It adds one and does
    // not copy the received number; as a byte it wraps from 255 to 0 just as the sender's byte
    // does.
    if (type == 0 || type == 1 || type == 3) expected_seq[i] = uint8_t(expected_seq[i] + 1);
}

void StopDevice(PassiveAdapter*) {
    DBG_L("VeskUSB: StopDevice");
    if (!dev.adapter) {
        DBG_L("VeskUSB: StopDevice ==> already stopped");
        // A device that was loaded but never started has no requests at the bus, so it can be
        // released at once.
        if (dev.lower_device) cleanup();
        return;
    }
    uint8_t was = dev.stop_flags;
    // Set before the lists are read: a completion that still saw the flag clear has by then taken
    // its request off the pending list under the lock.
    dev.stop_flags |= kStopping;
    if (!(was & kGone)) ClearDevicePresent();
    uint32_t pending = 0;
    for (uint32_t i = 0; i < kUsbV1Pipes; ++i) {
        UsbV1Pipe& p = dev.pipe[i];
        // The pending requests are copied under the lock and cancelled after it is released, since
        // IoCancelIrp may run the completion routine, which takes the same lock. The array has
        // room for all the requests a pipe owns.
        UsbV1Request* list[kUsbV1XmitPerPipe + kUsbV1RecvPerPipe];
        uint32_t n = 0;
        sys_AcquireLock(&dev.lock);
        for (UsbV1Request* r = p.xmit_pend.first; r; r = r->next) list[n++] = r;
        for (UsbV1Request* r = p.recv_pend.first; r; r = r->next) list[n++] = r;
        sys_ReleaseLock(&dev.lock);
        for (uint32_t k = 0; k < n; ++k)
            if (!IoCancelIrp(list[k]->irp)) DBG_F("VeskUSB: STOP_DEVICE ==> Irp not cancelable");
        pending += n;
    }
    DBG_L("VeskUSB: StopDevice --> %d pending I/O requests", int(pending));
    uint32_t left = pending;
    while (left) {
        int64_t timeout = kWait100ns;
        NTSTATUS st = KeWaitForSingleObject(&dev.stop_event, &timeout);
        // Reset before counting again. A completion unlinks its request before it sets the event,
        // so one that fell before the reset is seen in the count, and one after it sets the event
        // anew.
        KeResetEvent(&dev.stop_event);
        if (st == STATUS_TIMEOUT) {
            DBG_F("VeskUSB: StopDevice ==> Cancel did not complete");
            break;
        }
        // Several completions may have set the event once between them, so the lists are counted
        // afresh instead of subtracting one for each wakeup.
        left = 0;
        sys_AcquireLock(&dev.lock);
        for (auto& p : dev.pipe) left += p.xmit_pend.count + p.recv_pend.count;
        sys_ReleaseLock(&dev.lock);
    }
    // Requests the bus still owns keep their memory until they come back.
    cleanup(left);
}

void UsbV1UseDevice(DEVICE_OBJECT* device) {
    // Sets the device without loading it. LoadDevice and StartDevice refuse to run while it is
    // set.
    dev.lower_device = device;
}

void UsbV1SetFrameSink(UsbV1FrameSink sink) {
    // Passing null returns the frames to cliUsbReceive. The setting survives a stop, as it is not
    // part of the device record.
    frameSink = sink;
}

int UsbV1Loaded() { return dev.request_mem != nullptr; }
int UsbV1Running() { return dev.adapter != nullptr; }
// Requests the bus has not yet returned, from the present run and from earlier stops that gave up
// waiting. Without request memory only the earlier ones count.
uint32_t UsbV1Outstanding() {
    uint32_t n = 0;
    for (const Orphan& o : orphans) n += o.out;
    if (!freeRequests()) return n;
    for (auto& p : dev.pipe) n += p.xmit_pend.count + p.recv_pend.count;
    return n;
}
uint32_t UsbV1XmitPending(uint32_t pipe) { return pipe < kUsbV1Pipes ? dev.pipe[pipe].xmit_pending : 0; }
// Gives null for a pipe number out of range, and also before UsbV1CheckPipes has stored the
// handles.
void* UsbV1PipeHandle(uint32_t pipe, int in) {
    return pipe < kUsbV1Pipes ? (in ? dev.pipe[pipe].in_handle : dev.pipe[pipe].out_handle) : nullptr;
}
