// The USB bus stand-in's isochronous transfers (one packet per 1 ms frame,
// per-packet offsets, lengths and statuses, requests queued ASAP behind
// each other, cancel, the device gone), vendor reads and pipe reset.
#include "platform/usb.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <vector>

using platform::Scheduler;

namespace {

// The device callbacks below get this state as their void* argument and change it while a request
// runs. The fixture owns it, so a test can read the recorded packets and the reset count after its
// requests have ended, and each test starts with fresh counters.
struct IsoModel {
    std::vector<uint8_t> config;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out; // time, bytes
    // Counts IN packets across requests, not within one. It wraps from 255 to 0, and as 256 is a
    // multiple of 4 the pattern of lengths and failures in isoIn goes on unbroken.
    uint8_t nextIn = 0;
    uint8_t reg = 0x5A;
    int resets = 0;
};

// Answers for descriptor type 2 alone and stalls the rest. The copy is cut to the caller's room,
// and the number of bytes really copied goes back through got.
USBD_STATUS isoDescriptor(void* m, uint8_t type, uint8_t, uint16_t, uint8_t* out, uint32_t room, uint32_t* got) {
    auto* im = static_cast<IsoModel*>(m);
    if (type != 2) return USBD_STATUS_STALL_PID;
    *got = std::min(uint32_t(im->config.size()), room);
    std::memcpy(out, im->config.data(), *got);
    return USBD_STATUS_SUCCESS;
}
USBD_STATUS isoVendor(void*, uint8_t, uint16_t, uint16_t, const uint8_t*, uint32_t) {
    return USBD_STATUS_SUCCESS;
}
USBD_STATUS isoBulk(void*, uint8_t, const uint8_t*, uint32_t) {
    return USBD_STATUS_STALL_PID;
}
// The reply byte is reg plus the index, cut to 8 bits: index 0x16 gives 0x5A + 0x16 = 0x70. Zero
// room is refused first because out[0] is written without a further check.
USBD_STATUS isoVendorIn(void* m, uint8_t request, uint16_t, uint16_t index, uint8_t* out, uint32_t room,
                        uint32_t* got) {
    if (request != 1 || !room) return USBD_STATUS_STALL_PID;
    out[0] = uint8_t(static_cast<IsoModel*>(m)->reg + index);
    *got = 1;
    return USBD_STATUS_SUCCESS;
}
// Stores a copy of the packet with the scheduler's time at its arrival. Those times are how the
// OUT test proves that packets go out one per millisecond.
USBD_STATUS isoOut(void* m, uint8_t, const uint8_t* data, uint32_t length) {
    static_cast<IsoModel*>(m)->out.emplace_back(Scheduler::instance().nowMs(),
                                                std::vector<uint8_t>(data, data + length));
    return USBD_STATUS_SUCCESS;
}
// Gives packets of 1, 2 and 3 bytes filled with 0x30, 0x31 and 0x32, then an error. The counter
// moves on before the failure is returned, so the packet after it starts the pattern again at one
// byte. A failing call leaves got and out untouched.
USBD_STATUS isoIn(void* m, uint8_t, uint8_t* out, uint32_t room, uint32_t* got) {
    auto* im = static_cast<IsoModel*>(m);
    uint8_t n = uint8_t(im->nextIn++ % 4);
    if (n == 3) return USBD_STATUS_BUFFER_OVERRUN; // every fourth packet fails
    *got = std::min<uint32_t>(n + 1, room);
    std::memset(out, 0x30 + n, *got);
    return USBD_STATUS_SUCCESS;
}
USBD_STATUS isoReset(void* m, uint8_t) {
    ++static_cast<IsoModel*>(m)->resets;
    return USBD_STATUS_SUCCESS;
}
// Both tables are filled by position, so the functions must keep the order of the struct's
// members. The first is handed over at attach, the second afterwards through usbSetDeviceOpsEx.
const platform::UsbDeviceOps kOps{isoDescriptor, isoVendor, isoBulk};
const platform::UsbDeviceOpsEx kOpsEx{isoVendorIn, isoOut, isoIn, isoReset};

// Sends a URB without waiting, so that a test can cancel it, unplug the device or queue another
// request behind it. The URB pointer goes into the next stack location, the one the called driver
// reads, and so must be set before IoCallDriver. The URB and the event must stay alive until
// finishWait, which also frees the IRP returned here.
IRP* start(DEVICE_OBJECT* dev, void* urb, KEVENT* ev) {
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, dev, nullptr, 0, nullptr, 0, 1, ev);
    IoGetNextIrpStackLocation(irp)->argument1 = urb;
    IoCallDriver(dev, irp);
    return irp;
}

// Waits without a time limit. The status is copied out before IoFreeIrp, because the IRP may not
// be read afterwards.
NTSTATUS finishWait(IRP* irp, KEVENT* ev) {
    KeWaitForSingleObject(ev, nullptr);
    NTSTATUS st = irp->status;
    IoFreeIrp(irp);
    return st;
}

// The event can live on this stack frame because finishWait does not return before it is
// signalled.
NTSTATUS submit(DEVICE_OBJECT* dev, void* urb) {
    KEVENT ev;
    KeInitializeEvent(&ev, 1, 0);
    return finishWait(start(dev, urb, &ev), &ev);
}

} // namespace

// Attaches the model and selects its configuration, so that a test body starts with the pipe
// handles in ifc. A request from iso() depends on those handles and on the endpoint addresses
// beside them.
class UsbIsoTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        m.config = {9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 1, 3, 0xFF, 0, 0, 0,
                    7, 5, 0x01, 1, 16, 0, 1, 7, 5, 0x81, 1, 16, 0, 1, 7, 5, 0x82, 2, 64, 0, 1};
        // The total length is known once the list is complete. Writing its low byte is enough
        // here: the table has 39 bytes.
        m.config[2] = uint8_t(m.config.size());
        dev = platform::usbAttach(machine(), "iso", &kOps, &m);
        ASSERT_NE(dev, nullptr);
        platform::usbSetDeviceOpsEx(dev, &kOpsEx);
        bus = platform::usbBusDevice(dev);
        URB urb{};
        urb.UrbSelectConfiguration.Hdr = {sizeof(URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION, 0};
        urb.UrbSelectConfiguration.ConfigurationDescriptor = m.config.data();
        urb.UrbSelectConfiguration.Interface.AlternateSetting = 1;
        ASSERT_EQ(submit(bus, &urb), STATUS_SUCCESS);
        // The bus writes the pipe handles into the URB itself, which is a local, so the interface
        // is copied out for the tests.
        ifc = urb.UrbSelectConfiguration.Interface;
        ASSERT_EQ(ifc.NumberOfPipes, 3u);
        EXPECT_EQ(ifc.Pipes[0].PipeType, UsbdPipeTypeIsochronous);
    }
    // Cuts buf into equal slots: 10 packets of 4 bytes get offsets 0, 4 up to 36 and a buffer
    // length of 40. The direction flag follows bit 0x80 of the endpoint address. The URB keeps a
    // pointer to buf, so buf must outlive the transfer, and packets must fit the IsoPacket array.
    URB_ISOCH_TRANSFER iso(int pipe, uint8_t* buf, uint32_t packets, uint32_t size) {
        URB_ISOCH_TRANSFER t{};
        t.Hdr = {sizeof t, URB_FUNCTION_ISOCH_TRANSFER, 0};
        t.PipeHandle = ifc.Pipes[pipe].PipeHandle;
        t.TransferFlags = USBD_START_ISO_TRANSFER_ASAP | (ifc.Pipes[pipe].EndpointAddress & 0x80 ? USBD_TRANSFER_DIRECTION_IN : 0);
        t.TransferBuffer = buf;
        t.TransferBufferLength = packets * size;
        t.NumberOfPackets = packets;
        for (uint32_t i = 0; i < packets; ++i) t.IsoPacket[i].Offset = i * size;
        return t;
    }
    IsoModel m;
    platform::UsbDevice* dev = nullptr;
    DEVICE_OBJECT* bus = nullptr;
    USBD_INTERFACE_INFORMATION ifc{};
};

TEST_F(UsbIsoTest, OutPacketsOnePerFrameAndRequestsQueuedBehindEachOther) {
    uint8_t a[40], b[40];
    for (int i = 0; i < 40; ++i) {
        a[i] = uint8_t(i);
        b[i] = uint8_t(100 + i);
    }
    URB_ISOCH_TRANSFER ta = iso(0, a, 10, 4), tb = iso(0, b, 10, 4);
    // A packet ends where the next one begins, and the last ends with the buffer. Packet 8
    // therefore grows to bytes 32 to 37 (values 132 to 137), and packet 9 keeps bytes 38 and 39.
    tb.IsoPacket[9].Offset = 38; // a short last packet: the offsets cut the buffer
    KEVENT ea, eb;
    KeInitializeEvent(&ea, 1, 0);
    KeInitializeEvent(&eb, 1, 0);
    uint64_t t0 = Scheduler::instance().nowMs();
    IRP* ia = start(bus, &ta, &ea);
    // Started before the first wait, while the clock stands still, so both requests are pending
    // together and the second has to queue.
    IRP* ib = start(bus, &tb, &eb);
    EXPECT_EQ(platform::usbPendingIso(dev, 0x01), 2u);
    EXPECT_EQ(finishWait(ia, &ea), STATUS_SUCCESS);
    EXPECT_EQ(finishWait(ib, &eb), STATUS_SUCCESS);
    ASSERT_EQ(m.out.size(), 20u);
    // The second request's first packet is entry 10, at t0 + 11, right after the first request's
    // last one at t0 + 10: no frame is lost between them.
    for (size_t i = 0; i < 20; ++i) EXPECT_EQ(m.out[i].first, t0 + 1 + i) << i;
    EXPECT_EQ(m.out[0].second, (std::vector<uint8_t>{0, 1, 2, 3}));
    EXPECT_EQ(m.out[18].second, (std::vector<uint8_t>{132, 133, 134, 135, 136, 137}));
    EXPECT_EQ(m.out[19].second, (std::vector<uint8_t>{138, 139}));
    EXPECT_EQ(ta.ErrorCount, 0u);
    EXPECT_EQ(platform::usbPendingRequests(dev), 0u);
}

TEST_F(UsbIsoTest, InPacketsCarryTheirLengthsAndStatuses) {
    uint8_t buf[80]{};
    URB_ISOCH_TRANSFER t = iso(1, buf, 8, 10);
    EXPECT_EQ(submit(bus, &t), STATUS_SUCCESS);
    // Packets 3 and 7 fail, and the request as a whole still succeeds. A caller has to look at
    // ErrorCount and the packet statuses.
    EXPECT_EQ(t.ErrorCount, 2u);
    for (uint32_t i = 0; i < 8; ++i) {
        if (i % 4 == 3) {
            EXPECT_EQ(t.IsoPacket[i].Status, USBD_STATUS_BUFFER_OVERRUN);
            EXPECT_EQ(t.IsoPacket[i].Length, 0u);
        } else {
            EXPECT_EQ(t.IsoPacket[i].Status, USBD_STATUS_SUCCESS);
            EXPECT_EQ(t.IsoPacket[i].Length, i % 4 + 1);
            // Data stays at the packet's own offset and is not closed up after a short one: packet
            // 1 starts at byte 10 although packet 0 brought one byte.
            EXPECT_EQ(buf[t.IsoPacket[i].Offset], 0x30 + i % 4);
        }
    }
    // Wrong direction, a bulk pipe and too many packets are refused.
    t = iso(1, buf, 8, 10);
    t.TransferFlags = 0;
    EXPECT_EQ(submit(bus, &t), STATUS_INVALID_PARAMETER);
    t = iso(2, buf, 8, 10);
    EXPECT_EQ(submit(bus, &t), STATUS_INVALID_PARAMETER);
    t = iso(1, buf, 8, 10);
    // Raised after iso() has returned, so its loop fills eight entries and the count alone is what
    // gets refused.
    t.NumberOfPackets = kUsbMaxIsoPackets + 1;
    EXPECT_EQ(submit(bus, &t), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbIsoTest, CancelUnplugVendorReadAndPipeReset) {
    uint8_t buf[160]{};
    URB_ISOCH_TRANSFER t = iso(1, buf, 16, 10);
    KEVENT ev;
    KeInitializeEvent(&ev, 1, 0);
    IRP* irp = start(bus, &t, &ev);
    IoCancelIrp(irp);
    // A cancelled request still needs this call, which frees its IRP.
    EXPECT_EQ(finishWait(irp, &ev), STATUS_CANCELLED);
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(platform::usbPendingIso(dev, 0x81), 0u);

    URB urb{};
    uint8_t value = 0;
    urb.UrbControlVendorClassRequest = {{sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE, 0},
                                        USBD_TRANSFER_DIRECTION_IN, &value, 1, 0, 1, 0, 0x16};
    EXPECT_EQ(submit(bus, &urb), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x5A + 0x16);
    EXPECT_EQ(urb.UrbControlVendorClassRequest.TransferBufferLength, 1u);

    URB_PIPE_REQUEST reset{{sizeof(URB_PIPE_REQUEST), URB_FUNCTION_RESET_PIPE, 0}, ifc.Pipes[0].PipeHandle, 0};
    EXPECT_EQ(submit(bus, &reset), STATUS_SUCCESS);
    EXPECT_EQ(m.resets, 1);

    // The device goes while a request runs: its remaining packets and the
    // request end with the device-gone status, later requests too.
    t = iso(1, buf, 16, 10);
    KeInitializeEvent(&ev, 1, 0);
    irp = start(bus, &t, &ev);
    // Sixteen packets need sixteen frames, so after 5 ms packet 0 has its result while packet 15
    // is still to come when the device goes.
    Scheduler::instance().runFor(5);
    platform::usbUnplug(dev);
    EXPECT_EQ(finishWait(irp, &ev), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(t.Hdr.Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(t.IsoPacket[15].Status, USBD_STATUS_DEVICE_GONE);
    EXPECT_EQ(t.IsoPacket[0].Status, USBD_STATUS_SUCCESS);
    t = iso(0, buf, 4, 10);
    EXPECT_EQ(submit(bus, &t), STATUS_DEVICE_NOT_CONNECTED);
    // After the unplug a pipe reset reports a different status from a transfer, so the two
    // expectations are not interchangeable.
    EXPECT_EQ(submit(bus, &reset), STATUS_UNSUCCESSFUL);
}
