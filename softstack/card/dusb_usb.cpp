// The HFC-S USB adapter's bus side: configuration with alternate setting 1,
// the six isochronous FIFO streams with 16 requests each, transmit refill
// with rate control, receive parsing, the receive deferred routine, the
// queue layer's transmit entry, register access (synchronous, the write
// chain and the register-queue request), pipe reset and stop.
#include "softstack/card/dusb.h"

#include "platform/usb.h"
#include "platform/work_item.h"
#include "softstack/card/usb_v1.h"
#include "softstack/passive.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <algorithm>
#include <cstring>

// Runs the adapter's USB traffic as requests that renew themselves. UsbV4StartDevice configures
// the device, binds pipes to FIFOs and starts the D streams; then each completion parses or
// refills its slot and submits it again until completionChecks refuses. Received bytes go into the
// rings, which kick a timer routine that delivers them as messages with a leading queue byte,
// while vesk_usb_transmit feeds the transmit rings. The records g and g_dev are shared by all of
// this, so the stop and the next start wait, for a limited time, for requests still out.
int hfc_usb_ch_event(uint32_t length, const uint8_t* message);

namespace {

// A negative wait is relative and counts units of 100 ns, so this is 50 minutes.
constexpr int64_t kWait100ns = -3000000LL * 10000; // 3,000,000 ms
constexpr uint32_t kTag = 0x34425355;              // 'USB4'
constexpr uint32_t kPackets = 10;
constexpr uint32_t kIsoUrbLength = 272;
constexpr uint32_t kVendorUrbLength = 136;
// vendorRequest clears sizeof(URB) bytes, so the block must hold at least that many.
constexpr uint32_t kChainUrbBytes = std::max<uint32_t>(152, sizeof(URB));
constexpr USBD_STATUS kIsoRequestFailed = 0xC0000B00;
constexpr NTSTATUS kAccessViolation = 0xC0000005;
// The most payload readChannel takes at once; its buffer has one byte more for the queue number.
constexpr uint32_t kMaxRxMessage = 2063;

struct V4Globals {
    PassiveAdapter* adapter;
    DEVICE_OBJECT* lower;
    int8_t stack_count;
    // One event serves all synchronous requests, so two of them must not run at the same time.
    KEVENT sync_event;
    uint8_t device_desc[18];
    // Still holds the selected interface after configuration; UsbV4StartDevice reads the pipe
    // handles from it.
    URB select;
    SysLock submit_lock;
    // Set to 0 ms to run the receive routine soon. Its callback is null before the first start and
    // after a stop, which makes vesk_kick_recv_dpc do nothing.
    SysTimer recv_dpc;
    uint32_t bad_packets;
    UsbV4MessageSink sink;
    // Pipe resets queued and not yet through with the device object, and
    // the run of the device (counted at every start) they were queued in.
    std::atomic<uint32_t> resets_queued;
    uint32_t run;
};
V4Globals g;
DusbDevice g_dev;

#define DUSB_TRACE(bit, ...)                                                                                 \
    do {                                                                                                     \
        if (dusb_debug & (bit)) dbgMaintEntry(__VA_ARGS__);                                                  \
    } while (0)

const char* urbName(uint16_t f) {
    switch (f) {
    case URB_FUNCTION_SELECT_CONFIGURATION: return "SELECT_CONFIGURATION";
    case URB_FUNCTION_ISOCH_TRANSFER: return "ISOCH_TRANSFER";
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return "GET_DESCRIPTOR_FROM_DEVICE";
    case URB_FUNCTION_VENDOR_DEVICE: return "VENDOR_DEVICE";
    case URB_FUNCTION_RESET_PIPE: return "RESET_PIPE";
    default: return "UNKNOWN";
    }
}

// Sends the request and blocks until the bus has returned it, so callers may keep the URB and its
// data on the stack but must run where waiting is allowed. A failure of the IRP, of the driver
// call or of the URB itself comes back as STATUS_UNSUCCESSFUL; the log tells them apart.
NTSTATUS UsbV4CallUSBDSync(DEVICE_OBJECT* device, URB* urb) {
    uint16_t f = urb->UrbHeader.Function;
    if (f != URB_FUNCTION_VENDOR_DEVICE)
        DBG_0("UsbV4CallUSBDSync: URB_FUNCTION_%s (0x%x)", urbName(f), unsigned(f));
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, device, nullptr, 0, nullptr, 0, 1,
                                             &g.sync_event);
    if (!irp) {
        DBG_E("UsbV4CallUSBDSync: IoBuildDeviceIoControlRequest() ==> NULL");
        return STATUS_UNSUCCESSFUL;
    }
    // Reset before the call, since the request may complete inside IoCallDriver and a later reset
    // would wipe out its signal.
    KeResetEvent(&g.sync_event);
    IoGetNextIrpStackLocation(irp)->argument1 = urb;
    NTSTATUS st = IoCallDriver(device, irp);
    if (st == STATUS_PENDING) {
        int64_t timeout = kWait100ns;
        if (KeWaitForSingleObject(&g.sync_event, &timeout) == STATUS_TIMEOUT) {
            bool back = false;
            // Cancelling only asks for the request: a nonzero result does not mean that it is
            // back, so the event is waited for again.
            if (!IoCancelIrp(irp)) {
                DBG_F("UsbV4CallUSBDSync: TIMEOUT ==> Irp not cancelable");
            } else {
                DBG_E("UsbV4CallUSBDSync: TIMEOUT, wait for cancel");
                back = KeWaitForSingleObject(&g.sync_event, &timeout) != STATUS_TIMEOUT;
                if (!back)
                    DBG_F("UsbV4CallUSBDSync: Cancel failed");
                else
                    DBG_E("UsbV4CallUSBDSync: Irp cancelled");
            }
            // The bus still holds the request and the caller's request block
            // (and its data): both must stay until it comes back.
            if (!back) KeWaitForSingleObject(&g.sync_event, nullptr);
            IoFreeIrp(irp);
            return STATUS_UNSUCCESSFUL;
        }
        st = irp->status;
    } else if (st != STATUS_SUCCESS) {
        DBG_E("UsbV4CallUSBDSync: IoCallDriver ==> NT 0x%x / Irp 0x%x / URB 0x%x", unsigned(st),
              unsigned(uintptr_t(irp)), unsigned(uintptr_t(urb)));
        return STATUS_UNSUCCESSFUL;
    }
    IoFreeIrp(irp);
    // The IRP can succeed while the USB request inside it failed, so both results are tested.
    if (st != STATUS_SUCCESS || urb->UrbHeader.Status != USBD_STATUS_SUCCESS) {
        DBG_E("UsbV4CallUSBDSync: Error ==> Status - Irp 0x%x / URB 0x%x", unsigned(uintptr_t(irp)),
              unsigned(uintptr_t(urb)));
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// Sends the request block with an IRP of its own; the completion frees both.
NTSTATUS UsbV4CallUSBDAsync(DEVICE_OBJECT* device, URB* urb, PIO_COMPLETION_ROUTINE completion, void* context) {
    sys_AcquireLock(&g.submit_lock);
    uint16_t f = urb->UrbHeader.Function;
    if (f != URB_FUNCTION_VENDOR_DEVICE)
        DBG_0("UsbV4CallUSBDAsync: URB_FUNCTION_%s (0x%x)", urbName(f), unsigned(f));
    // The stack size was taken from the lower device in UsbV4StartDevice, which must have run
    // before.
    IRP* irp = IoAllocateIrp(g.stack_count, 0);
    if (!irp) {
        sys_ReleaseLock(&g.submit_lock);
        return STATUS_UNSUCCESSFUL;
    }
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->argument1 = urb;
    // The three ones have the completion called on success, error and cancellation alike.
    IoSetCompletionRoutine(irp, completion, context, 1, 1, 1);
    NTSTATUS st = IoCallDriver(device, irp);
    sys_ReleaseLock(&g.submit_lock);
    // Pending counts as success here; how the transfer itself ended is known only in the
    // completion routine.
    if (st == STATUS_SUCCESS || st == STATUS_PENDING) return STATUS_SUCCESS;
    DBG_L("UsbV4CallUSBDAsync: IoCallDriver ==> NT 0x%x / Irp 0x%x / URB 0x%x", unsigned(st),
          unsigned(uintptr_t(irp)), unsigned(uintptr_t(urb)));
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS getDescriptor(uint8_t type, uint8_t index, uint16_t language, void* buffer, uint32_t* length) {
    return UsbGetDescriptor(UsbV4CallUSBDSync, g.lower, type, index, language, buffer, length);
}

// String descriptors are UTF-16 behind a two-byte header, and only the low byte of each character
// is kept. A length byte of 18 gives (18 - 2) / 2 = 8 characters; text takes at most 127 and the
// terminator. The first index that fails ends the listing.
void dumpStrings(uint8_t first, uint8_t last) {
    uint8_t buffer[256];
    // The counter is wider than last, so that a last of 255 would still end the loop.
    for (uint32_t i = first; i <= last; ++i) {
        uint32_t got = sizeof buffer;
        // An answer without a length of its own is an empty one.
        if (getDescriptor(USB_STRING_DESCRIPTOR_TYPE, uint8_t(i), 0x0409, buffer, &got) != STATUS_SUCCESS ||
            got < 2 || buffer[0] < 2)
            break;
        char text[128];
        uint32_t chars = std::min<uint32_t>((std::min<uint32_t>(buffer[0], got) - 2) / 2, sizeof text - 1);
        for (uint32_t c = 0; c < chars; ++c) text[c] = char(buffer[2 + 2 * c]);
        text[chars] = 0;
        DBG_R("String %d - %s", int(i), text);
    }
}

NTSTATUS configureInterface(uint8_t number) {
    URB& urb = g.select;
    NTSTATUS st = UsbSelectConfiguration({.call = UsbV4CallUSBDSync,
                                          .lower = g.lower,
                                          .tag = kTag,
                                          .urbLength = 256,
                                          .interfaceLength = 216,
                                          .number = number,
                                          .alternate = 1,
                                          .pipes = kUsbMaxPipes,
                                          .maxTransfer = kDusbSlotBytes,
                                          .dumpRaw = false},
                                         urb);
    if (st != STATUS_SUCCESS) return st;
    auto& sc = urb.UrbSelectConfiguration;
    DumpInterfaceInfo(&sc.Interface);
    DBG_L("VeskUSB: Configuration successful");
    return STATUS_SUCCESS;
}

// Needs g.lower set beforehand: the requests below go there, while the argument is only tested for
// null. Returns 1 on success and 0 on failure.
int ConfigureV4Device(DEVICE_OBJECT* device) {
    if (!device) {
        DBG_F("ConfigureV4Device: NULL device");
        return 0;
    }
    KeInitializeEvent(&g.sync_event, 1, 0);
    uint32_t got = sizeof g.device_desc;
    NTSTATUS st = getDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, g.device_desc, &got);
    if (st != STATUS_SUCCESS) {
        DBG_F("ConfigureV4Device: read desc error 0x%x", unsigned(st));
        return 0;
    }
    DumpDescriptors(g.device_desc, got);
    dumpStrings(1, 3);
    st = configureInterface(0);
    if (st != STATUS_SUCCESS) {
        DBG_F("VeskUSB: LoadDevice ==> config error 0x%x", unsigned(st));
        return 0;
    }
    dumpStrings(1, 6);
    return 1;
}

// ---- isochronous streams ----------------------------------------------------------------

NTSTATUS vesk_tx_iso_complete(DEVICE_OBJECT*, IRP* irp, void* context);
NTSTATUS vesk_rx_iso_complete(DEVICE_OBJECT*, IRP* irp, void* context);

URB_ISOCH_TRANSFER* isoOf(DusbSlot* s) { return static_cast<URB_ISOCH_TRANSFER*>(s->urb); }

// Rebuilds the URB from nothing, because the last transfer left its results in it. Ten packets of
// 16 bytes start at offsets 0, 16 and so on up to 144 and cover 160 bytes. For receive this layout
// is final; for transmit refill replaces the packet table and the total length.
void setupIso(DusbFifo* f, DusbSlot* s) {
    URB_ISOCH_TRANSFER* t = isoOf(s);
    std::memset(t, 0, sizeof *t);
    t->Hdr = {uint16_t(kIsoUrbLength), URB_FUNCTION_ISOCH_TRANSFER, 0};
    t->PipeHandle = f->pipe;
    bool rx = f->number & 1;
    t->TransferFlags = rx ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP)
                          : USBD_START_ISO_TRANSFER_ASAP;
    std::memset(s->data, f->fill_byte, sizeof s->data);
    t->TransferBuffer = s->data;
    t->TransferBufferLength = kDusbSlotBytes;
    // With the ASAP flag set the bus driver picks the first frame itself, so this number does not
    // decide the start.
    t->StartFrame = 1024;
    t->NumberOfPackets = kPackets;
    for (uint32_t i = 0; i < kPackets; ++i) t->IsoPacket[i] = {16 * i, 16, 0};
}

// The next ten transmit packets from the ring, packed without gaps: a
// header byte, then the payload; the sizes make the rate control.
void refill(DusbFifo* f, DusbSlot* s) {
    URB_ISOCH_TRANSFER* t = isoOf(s);
    DusbDevice* dev = f->device;
    // rx_status is the second header byte that vesk_rx_packets stored last, so the transmit rate
    // follows what the receive streams report. With the FIFO's bit set the slow size applies: a B
    // request drops from 81 to 79 payload bytes, a D request from at most 30 to at most 10.
    bool filled = dev->rx_status & f->fill_bit;
    uint32_t at = 0;
    for (uint32_t i = 0; i < kPackets; ++i) {
        uint32_t ask = f->number == kFifoDTx ? (filled ? f->size_slow : f->size_first)
                       : i == 0              ? (filled ? f->size_slow : f->size_first)
                                             : f->size_next;
        uint8_t* p = s->data + at;
        uint8_t end = 0;
        uint32_t n = dusb_read_user_data(f, p + 1, ask, &end);
        uint32_t len;
        // An HDLC packet carries only what the ring gave. A lone 5-byte D frame at 3 bytes a
        // packet goes out as header 0 with 3 bytes, header 1 with 2 bytes and, the ring being
        // empty, eight single header bytes of 1: 15 bytes in all.
        if (f->hdlc) {
            p[0] = end || !n ? 1 : 0;
            len = n + 1;
        } else {
            // A transparent packet has ask payload bytes in either case, with the gap filled up,
            // so an empty ring does not change the data rate.
            if (n < ask) {
                std::memset(p + 1 + n, f->fill_byte, ask - n);
                p[0] = 0;
            } else {
                p[0] = f->fill_byte;
            }
            len = ask + 1;
        }
        t->IsoPacket[i] = {at, len, 0};
        at += len;
    }
    t->TransferBufferLength = at;
}

void initRequest(DusbFifo* f, DusbSlot* s) {
    setupIso(f, s);
    // Transmit requests go out as a refill would build them: a request of
    // full 16-byte packets of fill bytes would put 160 bytes per 10 ms on a
    // 80-byte line, and every D packet would carry fill bytes as a frame.
    if (!(f->number & 1)) refill(f, s);
    // IoReuseIrp resets the IRP for another trip, so the stack location and the completion routine
    // have to be set again after it.
    IoReuseIrp(static_cast<IRP*>(s->irp), STATUS_SUCCESS);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(static_cast<IRP*>(s->irp));
    next->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->argument1 = s->urb;
    IoSetCompletionRoutine(static_cast<IRP*>(s->irp), (f->number & 1) ? vesk_rx_iso_complete : vesk_tx_iso_complete,
                           s, 1, 1, 1);
}

NTSTATUS submit(DusbSlot* s) {
    // Marked before the call because the completion may run inside it and clear the flag; set
    // afterwards, a returned request would look as if it were still out.
    s->on_bus = 1;
    NTSTATUS st = IoCallDriver(g.lower, static_cast<IRP*>(s->irp));
    return st == STATUS_PENDING ? STATUS_SUCCESS : st;
}

// Only for a slot that is off the bus, since the bus uses both blocks until the request returns.
// Null pointers are skipped and the freed ones set to null, so a second call does nothing.
void freeSlot(DusbSlot* s) {
    if (s->irp) IoFreeIrp(static_cast<IRP*>(s->irp));
    if (s->urb) ExFreePool(s->urb);
    s->irp = s->urb = nullptr;
    s->orphan = 0;
}

// Steps 1-3 of both completions: true when the request goes on.
bool completionChecks(DusbSlot* s, const char* who, const char* unlinkedFmt) {
    // Cleared first, whatever follows: vesk_start_usb_fifo, the stop and the next start read this
    // flag to decide whether the slot may be sent, freed or cleared.
    s->on_bus = 0;
    DusbFifo* f = s->fifo;
    // An orphan was left behind by a stop that had waited long enough, and its memory goes here.
    // The test has to come before the others, which return without freeing anything.
    if (s->orphan) {
        freeSlot(s);
        return false;
    }
    if (!g_dev.connected) {
        DBG_F("%s: Device stopped (Context: %p)", who, static_cast<void*>(s));
        if (f) ++f->stopped_returns;
        return false;
    }
    if (!f) {
        DBG_F("%s: Invalid fifo", who);
        return false;
    }
    if (!f->device) {
        DBG_F("%s: Invalid dev", who);
        return false;
    }
    if (!f->active) {
        DBG_F("%s: fifo not active/device not connected", who);
        return false;
    }
    URB_ISOCH_TRANSFER* t = isoOf(s);
    USBD_STATUS st = t->Hdr.Status;
    // USBD error codes have the top bit set and are negative as signed values. Only a device that
    // is gone, or an access violation in the first packet of a failed request, stops the slot
    // here; after other errors it is sent again.
    if (int32_t(st) < 0) {
        DBG_F(unlinkedFmt, int(f->number), static_cast<void*>(t), unsigned(st));
        if (st == USBD_STATUS_DEVICE_GONE) {
            DBG_F("%s: Surprise removal", who);
            passive_hw.device_present = 0;
            return false;
        }
        if (st == kIsoRequestFailed) {
            const auto* p = t->IsoPacket;
            DBG_F("%s: iso packet status 1-5  [%08X,%08X,%08X,%08X,%08X]", who, p[0].Status, p[1].Status,
                  p[2].Status, p[3].Status, p[4].Status);
            DBG_F("%s: iso packet status 6-10 [%08X,%08X,%08X,%08X,%08X]", who, p[5].Status, p[6].Status,
                  p[7].Status, p[8].Status, p[9].Status);
            if (p[0].Status == kAccessViolation) {
                DBG_F("%s: Pre-Surprise removal", who);
                passive_hw.device_present = 0;
                return false;
            }
        }
    }
    return true;
}

NTSTATUS vesk_tx_iso_complete(DEVICE_OBJECT*, IRP*, void* context) {
    auto* s = static_cast<DusbSlot*>(context);
    if (!completionChecks(s, "vesk_tx_iso_complete", "vesk_tx_iso_complete: Fifo/Urb %d/%p unlinked, status=%x"))
        return STATUS_MORE_PROCESSING_REQUIRED;
    DusbFifo* f = s->fifo;
    // The flush comes first, so that the refill inside initRequest does not send bytes that were
    // to be dropped.
    dusb_flush_pending(f);
    initRequest(f, s);
    NTSTATUS st = submit(s);
    if (st != STATUS_SUCCESS)
        DBG_F("vesk_tx_iso_complete: Submitting urb failed for Fifo/Urb %d/%p %x", int(f->number), s->urb,
              unsigned(st));
    // This status makes the I/O manager leave the IRP alone, which it must, because the slot owns
    // the IRP and uses it again.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS vesk_rx_iso_complete(DEVICE_OBJECT*, IRP*, void* context) {
    auto* s = static_cast<DusbSlot*>(context);
    if (!completionChecks(s, "vesk_rx_iso_complete", "vesk_rx_iso_complete: Fifo/Urb %d/%p unlinked, status=%08X"))
        return STATUS_MORE_PROCESSING_REQUIRED;
    DusbFifo* f = s->fifo;
    URB_ISOCH_TRANSFER* t = isoOf(s);
    const char* after = "";
    // The packets must be parsed before initRequest, which clears the packet table and overwrites
    // the data buffer. After a URB error the data is skipped, but the slot still goes back out and
    // the stream continues.
    if (t->Hdr.Status == USBD_STATUS_SUCCESS) {
        uint32_t offsets[kPackets], lengths[kPackets];
        uint32_t n = std::min<uint32_t>(t->NumberOfPackets, kPackets);
        for (uint32_t i = 0; i < n; ++i) {
            offsets[i] = t->IsoPacket[i].Offset;
            lengths[i] = t->IsoPacket[i].Length;
        }
        vesk_rx_packets(f, s->data, kDusbSlotBytes, offsets, lengths, n);
    } else {
        after = " (after URB error)";
    }
    initRequest(f, s);
    NTSTATUS st = submit(s);
    if (st != STATUS_SUCCESS)
        DBG_F("vesk_rx_iso_complete: Submitting urb failed for Fifo/Urb %d/%p %x%s", int(f->number), s->urb,
              unsigned(st), after);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- receive deferred routine ---------------------------------------------------------

void deliver(const uint8_t* msg, uint32_t n) {
    if (g.sink)
        g.sink(n, msg);
    else
        hfc_usb_ch_event(n, msg);
}

// Takes one read from the ring and delivers it with the queue number in front, so 160 bytes become
// a message of 161. The static buffer is overwritten by the next read: only one call may run at a
// time, and the consumer can use the pointer only until it returns.
bool readChannel(DusbDevice* dev, uint8_t queue) {
    static uint8_t msg[kMaxRxMessage + 1];
    DusbFifo* f = &dev->fifo[queue == VESK_USB_QUE_CH_D ? kFifoDRx : queue == VESK_USB_QUE_CH_B1 ? kFifoB1Rx : kFifoB2Rx];
    uint8_t end = 0;
    uint32_t n = dusb_read_user_data(f, msg + 1, kMaxRxMessage, &end);
    if (!n) {
        DBG_F("V4RecvDpc: (%s) dusb_read_user_data failed",
              queue == VESK_USB_QUE_CH_D    ? "VESK_USB_QUE_CH_D"
              : queue == VESK_USB_QUE_CH_B1 ? "VESK_USB_QUE_CH_B1"
                                            : "VESK_USB_QUE_CH_B2");
        return false;
    }
    if (queue != VESK_USB_QUE_CH_D)
        DUSB_TRACE(0x02, queue == VESK_USB_QUE_CH_B1 ? "V4RecvDpc: B1-Channel (%d bytes)\n"
                                                     : "V4RecvDpc: B2-Channel (%d bytes)\n",
                   int(n));
    msg[0] = queue;
    deliver(msg, n + 1);
    return true;
}

// Delivers one item per round and starts again from the top, so driver events go before register
// results, those before D data, and B data comes last. It ends when nothing is left, and also on a
// failed read, as the same test could succeed again and keep the loop spinning.
void V4RecvDpc(DusbDevice* dev) {
    for (;;) {
        if (dusb_can_data_read(dev, VESK_USB_QUE_DRIVER)) {
            uint8_t m[4] = {VESK_USB_QUE_DRIVER, 0, 0, 0};
            if (dusb_read_queue_driver(dev, &m[1], &m[2], &m[3]) != 0) {
                DBG_F("V4RecvDpc: dusb_read_queue_driver failed");
                return;
            }
            deliver(m, 4);
            continue;
        }
        if (dusb_can_data_read(dev, VESK_USB_QUE_REGS)) {
            // A register read has no consumer: its value is dropped and the
            // register queue is free again.
            dev->qreg_state = 0;
            continue;
        }
        if (dusb_can_data_read(dev, VESK_USB_QUE_CH_D)) {
            if (!readChannel(dev, VESK_USB_QUE_CH_D)) return;
            continue;
        }
        // The B channels take turns as first choice. From the start value 3 the first such round
        // tries 4 and then 3, the next one 3 and then 4, so steady traffic on one cannot starve
        // the other.
        dev->b_turn = dev->b_turn == 4 ? 3 : 4;
        uint8_t first = uint8_t(dev->b_turn), second = first == 4 ? 3 : 4;
        uint8_t q = dusb_can_data_read(dev, first) ? first : dusb_can_data_read(dev, second) ? second : 0;
        if (!q || !readChannel(dev, q)) return;
    }
}

void v4recvDpcRoutine(void* context, SysTimer*, void*, void*) {
    if (!context) {
        DBG_F("usb:v4recvDpcRoutine - Parameter error");
        return;
    }
    V4RecvDpc(static_cast<DusbDevice*>(context));
}

void kickReceive(DusbDevice*) { vesk_kick_recv_dpc(); }

// ---- timers ---------------------------------------------------------------------------

void t3Routine(void* context, SysTimer*, void*, void*) {
    auto* dev = static_cast<DusbDevice*>(context);
    dusb_timer_expire_t3(dev);
    // T31 follows an expired T3, unless the device is no longer connected.
    vesk_start_t31(dev);
}
void t31Routine(void* context, SysTimer*, void*, void*) { dusb_timer_expire_t31(static_cast<DusbDevice*>(context)); }
void t4Routine(void* context, SysTimer*, void*, void*) {
    dusb_timer_expire_t4(static_cast<DusbDevice*>(context));
    // Lets the receive routine look for events that the expiry may have left pending.
    vesk_kick_recv_dpc();
}

void initTimer(SysTimer* t, NDIS_HANDLE miniport, SysTimerCallback cb, void* context) {
    *t = SysTimer{};
    t->miniport = miniport;
    t->callback = cb;
    t->context = context;
    sys_InitializeTimer(t);
}

// Returns 1 only when the timer was set by this call. A running timer keeps its first expiry and
// is not extended; one that initTimer never set up is refused.
int startTimer(SysTimer* t, uint32_t ms) {
    if (!t->callback || sys_TimerActive(t)) return 0;
    sys_SetTimer(t, ms);
    return 1;
}

// ---- register access -------------------------------------------------------------------

void vendorRequest(URB* urb, bool read, uint8_t reg, uint8_t value, uint8_t* in) {
    // The register number travels in Index. A write carries its byte in Value and has no data
    // stage; a read has the device send one byte to in, which must stay valid until the request is
    // back.
    std::memset(urb, 0, sizeof *urb);
    auto& r = urb->UrbControlVendorClassRequest;
    r.Hdr = {uint16_t(kVendorUrbLength), URB_FUNCTION_VENDOR_DEVICE, 0};
    r.TransferFlags = read ? USBD_TRANSFER_DIRECTION_IN : 0;
    r.TransferBuffer = read ? in : nullptr;
    r.TransferBufferLength = read ? 1 : 0;
    // 0xC0 is a vendor request to the device with data coming in, 0x40 one going out. Writing 5 to
    // register 0x10 thus gives type 0x40, Value 5, Index 0x10 and length 0.
    r.RequestTypeReservedBits = read ? 0xC0 : 0x40;
    r.Request = read ? 1 : 0;
    r.Value = read ? 0 : value;
    r.Index = reg;
}

NTSTATUS vesk_bct_complete(DEVICE_OBJECT*, IRP* irp, void*);
void vesk_bct_request(DusbDevice* dev);

// Drops the queued writes and returns the chain to idle; with chain_urb null the next
// vesk_bct_queue starts a new one. The URB must be off the bus by now.
void discardChain(DusbDevice* dev) {
    if (dev->chain_urb) ExFreePool(dev->chain_urb);
    dev->chain_urb = nullptr;
    dev->chain_count = 0;
    dev->chain_rd = dev->chain_wr = 0;
}

// Sends the write at chain_rd. One URB serves the whole chain: it is allocated for the first
// write, used again from each completion and freed after the last, so a chain_urb that is not null
// means that the chain is running.
void vesk_bct_request(DusbDevice* dev) {
    if (!dev->chain_urb) dev->chain_urb = ExAllocatePoolWithTag(0, kChainUrbBytes, kTag);
    if (!dev->chain_urb) {
        DBG_F("vesk_bct_request: URB alloc failed, dicarding chain (cnt=%d)", int(dev->chain_count.load()));
        discardChain(dev);
        return;
    }
    uint32_t at = dev->chain_rd;
    dev->chain_last_reg = dev->chain_reg[at];
    vendorRequest(static_cast<URB*>(dev->chain_urb), false, dev->chain_reg[at], dev->chain_val[at], nullptr);
    // The index moves on when the write is sent, but chain_count drops only in the completion, so
    // the write on the bus still takes up one of the 100 places.
    dev->chain_rd = (at + 1) % 100;
    DUSB_TRACE(0x20, "vesk_bct_request : reg(%02x),cnt=%d\n", unsigned(dev->chain_last_reg),
               int(dev->chain_count.load()));
    NTSTATUS st = UsbV4CallUSBDAsync(g.lower, static_cast<URB*>(dev->chain_urb), vesk_bct_complete, dev);
    if (st != STATUS_SUCCESS) {
        DBG_F("vesk_bct_request: URB submit failed 0x%08X), discard chain (cnt=%d)", unsigned(st),
              int(dev->chain_count.load()));
        discardChain(dev);
    }
}

NTSTATUS vesk_bct_complete(DEVICE_OBJECT*, IRP* irp, void* context) {
    IoFreeIrp(irp);
    auto* dev = static_cast<DusbDevice*>(context);
    if (!dev->connected) {
        // The device was stopped meanwhile (and may be gone): the rest of
        // the chain is not sent.
        discardChain(dev);
    } else if (dev->chain_count.load() == 0 || --dev->chain_count == 0) {
        // The chain is empty, and the next queued write has to start it again, which the null
        // pointer tells vesk_bct_queue. The count was tested for zero before being lowered, so it
        // does not wrap.
        if (dev->chain_urb) ExFreePool(dev->chain_urb);
        dev->chain_urb = nullptr;
    } else {
        vesk_bct_request(dev);
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS vesk_qreg_complete(DEVICE_OBJECT*, IRP* irp, void* context) {
    IoFreeIrp(irp);
    auto* dev = static_cast<DusbDevice*>(context);
    // The state goes from 0, free, to 2, on the bus, and to 1, done. V4RecvDpc brings it back to
    // 0, so without the kick below the register queue could stay closed.
    if (dev->qreg_state == 2) dev->qreg_state = 1;
    if (dev->qreg_urb) ExFreePool(dev->qreg_urb);
    dev->qreg_urb = nullptr;
    vesk_kick_recv_dpc();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- pipe reset ------------------------------------------------------------------------

struct ResetWork {
    IO_WORKITEM* item;
    void* pipe;
    // Value of g.run when the reset was queued; if it differs later, the pipe handle belongs to an
    // earlier run.
    uint32_t run;
    // Part of the record because it must outlive the routine that sends it.
    URB urb;
};

NTSTATUS UsbV4ResetCompletion(DEVICE_OBJECT*, IRP* irp, void* context) {
    auto* w = static_cast<ResetWork*>(context);
    DBG_L("UsbV4ResetCompletion: Irp Status ==> %08X", unsigned(irp->status));
    IoFreeIrp(irp);
    IoFreeWorkItem(w->item);
    ExFreePool(w);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Runs in a system worker thread. Both ways out lower resets_queued once, as their last step,
// because UsbV4StopDevice waits for zero before the device object may go.
void DeferredResetPipe(DEVICE_OBJECT*, void* context) {
    auto* w = static_cast<ResetWork*>(context);
    DBG_L("DeferredResetPipe(%08X)", unsigned(uintptr_t(w->pipe)));
    // The device was stopped since (and may be gone, with its pipes; a run
    // started since has pipes of its own): there is nothing left to reset.
    if (!g_dev.connected || w->run != g.run) {
        DBG_L("DeferredResetPipe(%08X) device stopped", unsigned(uintptr_t(w->pipe)));
        IoFreeWorkItem(w->item);
        ExFreePool(w);
        --g.resets_queued;
        return;
    }
    std::memset(&w->urb, 0, sizeof w->urb);
    auto* r = reinterpret_cast<URB_PIPE_REQUEST*>(&w->urb);
    r->Hdr = {40, URB_FUNCTION_RESET_PIPE, 0};
    r->PipeHandle = w->pipe;
    // The request block lives in the work record until the completion.
    NTSTATUS st = UsbV4CallUSBDAsync(g.lower, &w->urb, UsbV4ResetCompletion, w);
    if (int32_t(st) < 0) {
        DBG_F("DeferredResetPipe(%08X) failed ==> %x", unsigned(uintptr_t(w->pipe)), unsigned(st));
        IoFreeWorkItem(w->item);
        ExFreePool(w);
    } else {
        DBG_L("DeferredResetPipe(%08X) OK", unsigned(uintptr_t(w->pipe)));
    }
    // The request is the bus's now: the stop may go on.
    --g.resets_queued;
}

// Only asks for the requests back. They return through their completions, which may run before
// IoCancelIrp does.
void cancelSlots(DusbFifo* f) {
    for (DusbSlot& s : f->slot)
        if (s.on_bus && s.irp) IoCancelIrp(static_cast<IRP*>(s.irp));
}

uint32_t slotsOnBus(const DusbFifo* f) {
    uint32_t n = 0;
    for (const DusbSlot& s : f->slot) n += s.on_bus;
    return n;
}

// Covers the requests that complete into g_dev: the isochronous slots, the write chain and the
// register request. Pipe resets are counted apart, in g.resets_queued.
bool requestsOut(const DusbDevice* dev) {
    for (const DusbFifo& f : dev->fifo)
        if (slotsOnBus(&f)) return true;
    return dev->chain_urb || dev->qreg_urb;
}

} // namespace

// ---- interface --------------------------------------------------------------------------

DusbDevice* UsbV4Device() { return &g_dev; }
uint32_t UsbV4BadPackets() { return g.bad_packets; }
void UsbV4SetMessageSink(UsbV4MessageSink sink) { g.sink = sink; }

// A packet of exactly 16 bytes means that the next one continues it without a header. A 16-byte
// packet followed by one of 6 gives 14 and then 6 payload bytes, 20 in all; the end bit from the
// first header is applied with the second packet, since only one shorter than 16 closes the
// transfer. last_len and last_end_bit are kept in the FIFO so that this also works from one
// request to the next.
void vesk_rx_packets(DusbFifo* f, const uint8_t* buffer, uint32_t bufferLength, const uint32_t* offsets,
                     const uint32_t* lengths, uint32_t packets) {
    for (uint32_t i = 0; i < packets; ++i) {
        uint32_t off = offsets[i], len = lengths[i];
        // off is tested first, so bufferLength - off cannot wrap. A bad packet sets last_len to 0,
        // and the next one is read as beginning with a header.
        if (off > bufferLength || len > bufferLength - off || len > 16) {
            ++g.bad_packets;
            f->last_len = 0;
            continue;
        }
        const uint8_t* p = buffer + off;
        if ((dusb_debug & 0x10) && len > 2)
            dbgMaintEntry("vesk_rx_iso_complete: Fifo %d receiving %d user bytes\n", int(f->number), int(len - 2));
        if (f->last_len == 16) {
            dusb_write_user_data(f, p, len, len < 16 ? f->last_end_bit : false);
        } else if (len >= 2) {
            // The second byte is stored for the rate control in refill. On the D FIFO the high
            // half of the first byte goes to dusb_l1handler, and the lowest bit is the end bit:
            // 0x71 gives 7 and a frame end.
            if (f->device) f->device->rx_status = p[1];
            if (f->number == kFifoDRx && f->device) dusb_l1handler(f->device, p[0] >> 4);
            f->last_end_bit = p[0] & 1;
            if (len > 2) dusb_write_user_data(f, p + 2, len - 2, len < 16 ? (p[0] & 1) : false);
        } else if (len == 1) {
            ++g.bad_packets; // a header without its fill byte
        }
        f->last_len = len;
    }
}

void vesk_kick_recv_dpc() {
    if (g.recv_dpc.callback) sys_SetTimer(&g.recv_dpc, 0);
}

int vesk_start_t3(DusbDevice* dev) { return startTimer(&dev->t3, 8000); }
// Refused once connected is cleared, so that a T3 routine still running cannot set this timer for
// a stopped device.
int vesk_start_t31(DusbDevice* dev) { return dev->connected ? startTimer(&dev->t31, 6) : 0; }
int vesk_start_t4(DusbDevice* dev) { return startTimer(&dev->t4, 800); }
void vesk_stop_l1_timers(DusbDevice* dev) {
    // A start that failed early leaves timers that were never set up; their null callback has them
    // skipped.
    for (SysTimer* t : {&dev->t3, &dev->t31, &dev->t4})
        if (t->callback) sys_CancelTimer(t);
}

// Blocks until the request is back. A failure is only logged, and the result is then 0 unless a
// byte had arrived, so the caller cannot tell it from a register value.
uint8_t vesk_hfcreg_read(DusbDevice*, uint8_t reg) {
    URB urb;
    uint8_t value = 0;
    vendorRequest(&urb, true, reg, 0, &value);
    NTSTATUS st = UsbV4CallUSBDSync(g.lower, &urb);
    if (st != STATUS_SUCCESS)
        DBG_F("vesk_hfcreg_read: failed to read from address 0x%02x (Status=0x%08X)", unsigned(reg), unsigned(st));
    return value;
}

// Blocks until the request is back, unlike vesk_bct_queue, and returns STATUS_SUCCESS, which is 0,
// or STATUS_UNSUCCESSFUL.
uint32_t vesk_hfcreg_write(DusbDevice*, uint8_t reg, uint8_t value) {
    URB urb;
    vendorRequest(&urb, false, reg, value, nullptr);
    NTSTATUS st = UsbV4CallUSBDSync(g.lower, &urb);
    if (st != STATUS_SUCCESS)
        DBG_F("vesk_hfcreg_write: failed to write to address 0x%02x (Status=0x%08X)", unsigned(reg), unsigned(st));
    return st;
}

// Queues a register write without waiting for it. Returns 1 when 100 writes are held, the one on
// the bus included, and otherwise 0; a later failure to send shows only in the log.
int vesk_bct_queue(DusbDevice* dev, uint8_t reg, uint8_t value) {
    if (dev->chain_count >= 100) {
        DBG_F("vesk_bct_queue : Queue full(max=%d vs %d)", 100, int(dev->chain_count.load()));
        return 1;
    }
    dev->chain_reg[dev->chain_wr] = reg;
    dev->chain_val[dev->chain_wr] = value;
    dev->chain_wr = (dev->chain_wr + 1) % 100;
    ++dev->chain_count;
    // The entry is stored and counted before this test, because a request started here reads it at
    // once. If the chain is running, a completion picks the entry up in its turn.
    if (!dev->chain_urb) vesk_bct_request(dev);
    return 0;
}

// Works on the qreg fields the caller has filled in; kind 1 reads and kind 2 writes. Returns 0
// when sent, 254 for another kind, 255 without memory, and otherwise the submit status. A read
// puts its byte into qreg_val, so the device record has to stay until the completion.
int vesk_qreg_request(DusbDevice* dev) {
    if (dev->qreg_kind != 1 && dev->qreg_kind != 2) {
        DBG_F("vesk_qreg_request: Invalid qreg request (%d)", int(dev->qreg_kind));
        return 254;
    }
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(0, sizeof(URB), kTag));
    if (!urb) {
        DBG_F("vesk_qreg_request: URB allocation failed");
        return 255;
    }
    dev->qreg_urb = urb;
    vendorRequest(urb, dev->qreg_kind == 1, dev->qreg_reg, dev->qreg_val, &dev->qreg_val);
    // Set before the submit, since the completion turns 2 into 1 and may run before the call
    // returns.
    dev->qreg_state = 2;
    NTSTATUS st = UsbV4CallUSBDAsync(g.lower, urb, vesk_qreg_complete, dev);
    if (st != STATUS_SUCCESS) {
        DBG_F("vesk_qreg_request: URB submit failed (%d), discard chain (cnt=%d)", int(st),
              int(dev->chain_count.load()));
        dev->qreg_state = 0;
        return int(st);
    }
    return 0;
}

// Returns 0 only when this call started the stream. 1 stands for a failure, but also for a FIFO
// that is already active.
int vesk_start_usb_fifo(DusbFifo* f) {
    if (f->active) return 1;
    DusbDevice* dev = f->device;
    // The configuration gave this FIFO no endpoint: it has nothing to stream on.
    if (!dev || !f->pipe) {
        DBG_F("vesk_start_usb_fifo: no pipe for Fifo %d", int(f - g_dev.fifo));
        return 1;
    }
    dusb_start_fifo(dev, f);
    // Set before the first submit, because completionChecks does not send a request again for an
    // inactive FIFO.
    f->active = 1;
    f->last_len = 0;
    for (uint32_t i = 0; i < kDusbSlots; ++i) {
        DusbSlot* s = &f->slot[i];
        s->fifo = f;
        if (s->on_bus) continue; // the bus still holds it: it rejoins when it returns
        s->orphan = 0;
        // vesk_stop_usb_fifo leaves the memory in the slots, so a restart allocates only what is
        // not there yet.
        if (!s->irp) s->irp = IoAllocateIrp(g.stack_count, 0);
        if (!s->urb) s->urb = ExAllocatePoolWithTag(0, sizeof(URB_ISOCH_TRANSFER), kTag);
        if (!s->irp || !s->urb) {
            DBG_F("vesk_start_usb_fifo: Alloc urb failed for Fifo %d", int(f->number));
            return 1;
        }
        initRequest(f, s);
        NTSTATUS st = submit(s);
        if (st != STATUS_SUCCESS) {
            f->active = 0;
            DBG_F("vesk_start_usb_fifo: Submitting urb failed for Fifo/Urb %d/%p %x", int(f->number), s->urb,
                  unsigned(st));
            return 1;
        }
    }
    f->stopped_returns = 0;
    return 0;
}

// Returns without waiting for the cancelled requests. A nonzero reset also queues a pipe reset;
// when there is no memory for it, the FIFO is stopped all the same.
void vesk_stop_usb_fifo(DusbFifo* f, int reset) {
    DusbDevice* dev = f->device;
    if (!dev || !f->pipe) return; // never set up, never started
    dusb_stop_fifo(dev, f);
    // Inactive before the cancel: a request that comes back at once must
    // not be sent again.
    f->active = 0;
    cancelSlots(f);
    if (!reset) return;
    DBG_L("ResetPipe(%08X) (DO %08X)", unsigned(uintptr_t(f->pipe)), unsigned(uintptr_t(g.lower)));
    auto* w = static_cast<ResetWork*>(ExAllocatePoolWithTag(0, sizeof(ResetWork), kTag));
    IO_WORKITEM* item = w ? IoAllocateWorkItem(g.lower) : nullptr;
    if (!item) {
        DBG_F("ResetPipe(%08X) Unable to allocate work item", unsigned(uintptr_t(f->pipe)));
        if (w) ExFreePool(w);
        return;
    }
    w->item = item;
    w->pipe = f->pipe;
    w->run = g.run;
    // Counted before queueing: the worker may run at once and lower the count, which is unsigned
    // and would wrap below zero.
    ++g.resets_queued;
    IoQueueWorkItem(item, DeferredResetPipe, DelayedWorkQueue, w);
    DBG_L("ResetPipe(%08X) Queued", unsigned(uintptr_t(f->pipe)));
}

// The first byte selects the queue and the rest is for it. A good result is the number of bytes
// taken, the queue byte included. Failures give -1, except that the register queue passes on the
// code of vesk_qreg_request. An empty message is treated as queue 0.
int vesk_usb_transmit(const uint8_t* m, uint32_t n) {
    DusbDevice* dev = &g_dev;
    if (!m) {
        DBG_L("vesk_usb_transmit: No data buffer");
        return -1;
    }
    uint8_t q = n ? m[0] : 0;
    switch (q) {
    case VESK_USB_QUE_REGS: {
        if (n != 4) {
            DBG_L("vesk_usb_transmit: VESK_USB_QUE_REGS - Invalid size");
            return -1;
        }
        // There is room for one register request only: the qreg fields must not be overwritten
        // while the last one is out or its result has not been cleared by V4RecvDpc.
        if (!dusb_can_data_write(dev, q)) {
            DBG_L("vesk_usb_transmit: VESK_USB_QUE_REGS - dusb_can_data_write failed");
            return -1;
        }
        dev->qreg_kind = m[1];
        dev->qreg_reg = m[2];
        dev->qreg_val = m[3];
        int r = vesk_qreg_request(dev);
        if (r == 0) return 4;
        DBG_L("vesk_usb_transmit: VESK_USB_QUE_REGS - vesk_qreg_request failed\n");
        return r;
    }
    case VESK_USB_QUE_CH_D: {
        // 301 is the queue byte plus the D FIFO's max_frame of 300, the size for which
        // dusb_can_data_write then checks the room.
        if (n < 2 || n > 301) {
            DBG_L("vesk_usb_transmit: VESK_USB_QUE_CH_D - Invalid size");
            return -1;
        }
        if (!dusb_can_data_write(dev, q)) {
            DBG_L("vesk_usb_transmit: VESK_USB_QUE_CH_D - dusb_can_data_write failed");
            return -1;
        }
        DusbFifo* f = &dev->fifo[kFifoDTx];
        return int(dusb_write_user_data(f, m + 1, n - 1, f->hdlc != 0)) + 1;
    }
    case VESK_USB_QUE_CH_B1:
    case VESK_USB_QUE_CH_B2: {
        const char* name = q == VESK_USB_QUE_CH_B1 ? "VESK_USB_QUE_CH_B1" : "VESK_USB_QUE_CH_B2";
        // 2061 is the queue byte plus a max_frame of 2060. With hdlc 0, as dusb_init_fifo sets it
        // for the B FIFOs, no frame end is recorded and the bytes simply join the stream.
        if (n < 2 || n > 2061) {
            DBG_L("vesk_usb_transmit: %s - Invalid size (%d)\n", name, int(n));
            return -1;
        }
        if (!dusb_can_data_write(dev, q)) {
            DBG_L("vesk_usb_transmit: %s - dusb_can_data_write failed\n", name);
            return -1;
        }
        DusbFifo* f = &dev->fifo[q == VESK_USB_QUE_CH_B1 ? kFifoB1Tx : kFifoB2Tx];
        // The ring takes the payload whole or not at all, so this gives n, or 1 when nothing was
        // stored.
        return int(dusb_write_user_data(f, m + 1, n - 1, f->hdlc != 0)) + 1;
    }
    case VESK_USB_QUE_DRIVER:
        if (n != 4) {
            DBG_L("vesk_usb_transmit: VESK_USB_QUE_DRIVER - Invalid size");
            return -1;
        }
        if (dusb_write_queue_driver(dev, m[1], m[2], m[3]) == 0) return 4;
        DBG_L("vesk_usb_transmit: VESK_USB_QUE_DRIVER - dusb_write_queue_driver failed\n");
        return -1;
    default:
        DBG_L("vesk_usb_transmit: Unknown queue - %d", int(q));
        return -1;
    }
}

// Returns 1 when the device runs and 0 at the first failure. The order counts: g.lower, the event
// and the lock must be ready before ConfigureV4Device sends its requests, and a FIFO needs its
// pipe and ring before its stream starts.
int UsbV4StartDevice(PassiveAdapter* a, DEVICE_OBJECT* device) {
    DusbDevice* dev = &g_dev;
    // Requests of the last run that the stop did not wait for (a FIFO's
    // cancelled ones, the register chain's) complete into this record and
    // free what they hold there: they come back before it is cleared.
    for (int waited = 0; requestsOut(dev) && waited < 1000; waited += 100) {
        int64_t interval = -100LL * 10000;
        KeDelayExecutionThread(&interval);
    }
    std::memset(static_cast<void*>(dev), 0, sizeof *dev);
    // Pipe resets queued in an earlier run see the new number and leave the new pipes alone.
    ++g.run;
    dusb_clear_events(dev);
    dev->card_type = 91;
    dev->lower_device = device;
    dev->connected = 1;
    dev->b_turn = 3;
    dev->kick_receive = kickReceive;
    g.adapter = a;
    g.lower = device;
    g.stack_count = int8_t((device ? device->stackSize : 0) + 1);
    g.bad_packets = 0;
    NDIS_HANDLE miniport = wmpGetMiniportHandle(0);
    initTimer(&g.recv_dpc, miniport, v4recvDpcRoutine, dev);
    KeInitializeEvent(&g.sync_event, 1, 0);
    sys_InitializeLock(&g.submit_lock);
    if (!ConfigureV4Device(device)) return 0;
    const USBD_INTERFACE_INFORMATION& ifc = g.select.UrbSelectConfiguration.Interface;
    for (uint32_t i = 0; i < ifc.NumberOfPipes && i < kUsbMaxPipes; ++i) {
        const USBD_PIPE_INFORMATION& p = ifc.Pipes[i];
        if (p.PipeType != UsbdPipeTypeIsochronous) {
            DBG_F("UsbV4StartDevice: endpoint bmAttributes corrupted");
            return 0;
        }
        // A receive slot offers its whole buffer in one transfer, so a pipe with a smaller limit
        // is refused.
        if (p.MaximumTransferSize < kDusbSlotBytes) {
            DBG_F("UsbV4StartDevice: endpoint (%d) wMaxPacketSize corrupted (%d vs %d)", int(i),
                  int(p.MaximumTransferSize), int(kDusbSlotBytes));
            return 0;
        }
        int fifo;
        // The result is the FIFO's number in its set-up, even for transmit and odd for receive.
        // Endpoints 0x08 and 0x88 are accepted but not bound to a FIFO.
        switch (p.EndpointAddress) {
        case 0x05: fifo = 0; break;
        case 0x85: fifo = 1; break;
        case 0x06: fifo = 2; break;
        case 0x86: fifo = 3; break;
        case 0x07: fifo = 4; break;
        case 0x87: fifo = 5; break;
        case 0x08:
        case 0x88: continue;
        default: DBG_F("UsbV4StartDevice: endpoint bEndpointAddress corrupted"); return 0;
        }
        DusbFifo* f = &dev->fifo[fifo];
        f->pipe = p.PipeHandle;
        dusb_init_fifo(dev, f, p.EndpointAddress);
        f->interval = p.Interval;
    }
    // startTimer refuses a timer without a callback, so this comes before the streams, whose
    // packets reach the layer 1 handler.
    initTimer(&dev->t3, miniport, t3Routine, dev);
    initTimer(&dev->t31, miniport, t31Routine, dev);
    initTimer(&dev->t4, miniport, t4Routine, dev);
    dusb_hfc_init(dev);
    if (vesk_start_usb_fifo(&dev->fifo[kFifoDRx])) {
        DBG_F("UsbV4StartDevice: can't start DCh-Receive fifo");
        return 0;
    }
    if (vesk_start_usb_fifo(&dev->fifo[kFifoDTx])) {
        DBG_F("UsbV4StartDevice: can't start DCh-Transmit fifo");
        return 0;
    }
    dusb_init(dev);
    dusb_start(dev);
    return 1;
}

// Takes down the receive routine first, then the connection and the layer 1 timers, then the
// streams. The waits are bounded, to about 1 s for each active FIFO and another 1 s for the queued
// pipe resets.
void UsbV4StopDevice(PassiveAdapter*) {
    DusbDevice* dev = &g_dev;
    DBG_L("UsbV4StopDevice:");
    if (g.recv_dpc.callback) sys_CancelTimer(&g.recv_dpc);
    dusb_disconnect(dev);
    vesk_stop_l1_timers(dev);
    for (DusbFifo& f : dev->fifo) {
        if (f.active) {
            dusb_stop_fifo(dev, &f);
            cancelSlots(&f);
            // Each round sleeps 100 ms, as the negative interval is relative, so there are ten
            // rounds at most. Slots still out after that become orphans below.
            for (int waited = 0; slotsOnBus(&f) && waited < 1000; waited += 100) {
                int64_t interval = -100LL * 10000;
                KeDelayExecutionThread(&interval);
            }
            f.active = 0;
        }
        // Requests the bus still holds free themselves when they return.
        for (DusbSlot& s : f.slot) {
            if (s.on_bus)
                s.orphan = 1;
            else
                freeSlot(&s);
        }
    }
    // A pipe reset queued before the stop sends its request to the device
    // object, which may go once the stop returned: it finds the device
    // stopped and lets it be, or has its request on the bus by then.
    for (int waited = 0; g.resets_queued.load() && waited < 1000; waited += 100) {
        int64_t interval = -100LL * 10000;
        KeDelayExecutionThread(&interval);
    }
    if (g.submit_lock.flags) sys_FreeLock(&g.submit_lock);
    // From here on vesk_kick_recv_dpc does nothing, so a late completion cannot set the timer
    // again.
    g.recv_dpc.callback = nullptr;
    dev->kick_receive = nullptr;
}
