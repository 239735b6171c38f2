// IRP stack locations, completion routines that keep their IRP, cancel, and
// the USB bus stand-in answering URBs from a small device model.
#include "platform/usb.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <vector>

using platform::Scheduler;

namespace {

// Records what reaches the device, as copies, so an empty list proves that a request was stopped
// before it. One model may serve two devices, as in the bulk test, and their records then share
// these lists.
struct Model {
    std::vector<uint8_t> config;
    std::vector<std::vector<uint8_t>> vendor; // value, then data
    std::vector<std::vector<uint8_t>> out;
};

// Serves the device descriptor for type 1 and the configuration for type 2. The source and size
// are picked before the type is checked, but another type is refused before anything is copied.
// The copy is cut to the caller's room and its length returned through got.
USBD_STATUS modelDescriptor(void* m, uint8_t type, uint8_t, uint16_t, uint8_t* out, uint32_t room, uint32_t* got) {
    auto* model = static_cast<Model*>(m);
    static const uint8_t device[18] = {18, 1, 0x10, 1, 0, 0, 0, 8, 0x34, 0x12, 0x78, 0x56, 1, 0, 1, 2, 0, 1};
    const uint8_t* src = type == 1 ? device : model->config.data();
    uint32_t n = type == 1 ? 18 : uint32_t(model->config.size());
    if (type != 1 && type != 2) return USBD_STATUS_STALL_PID;
    *got = std::min(n, room);
    std::memcpy(out, src, *got);
    return USBD_STATUS_SUCCESS;
}
// Puts the value in front of the data, high byte first: value 0x7F92 with the data byte 1 is
// stored as {0x7F, 0x92, 1}. The unnamed parameters are not recorded, so a test cannot check them
// through the model.
USBD_STATUS modelVendor(void* m, uint8_t, uint16_t value, uint16_t, const uint8_t* data, uint32_t len) {
    std::vector<uint8_t> v{uint8_t(value >> 8), uint8_t(value)};
    v.insert(v.end(), data, data + len);
    static_cast<Model*>(m)->vendor.push_back(v);
    return USBD_STATUS_SUCCESS;
}
// Stores the endpoint address as the first byte and the data after it, so transfers to different
// endpoints can be told apart in one list.
USBD_STATUS modelOut(void* m, uint8_t ep, const uint8_t* data, uint32_t len) {
    std::vector<uint8_t> v{ep};
    v.insert(v.end(), data, data + len);
    static_cast<Model*>(m)->out.push_back(v);
    return USBD_STATUS_SUCCESS;
}
const platform::UsbDeviceOps kOps{modelDescriptor, modelVendor, modelOut};

// Builds a configuration with one interface and the given endpoints, in the order given. Each
// endpoint adds 7 bytes to the 18 fixed ones, so three make 39, and that sum is patched into byte
// 2 at the end. One byte holds the total for up to 33 endpoints (249); one more would need the
// high byte as well.
std::vector<uint8_t> configWith(std::initializer_list<std::pair<uint8_t, uint8_t>> endpoints) {
    std::vector<uint8_t> c{9, 2, 0, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, uint8_t(endpoints.size()), 0xFF, 0, 0, 0};
    for (auto [addr, attr] : endpoints) c.insert(c.end(), {7, 5, addr, attr, 64, 0, 1});
    c[2] = uint8_t(c.size());
    return c;
}

struct Sync {
    KEVENT ev;
    IRP* irp;
};

// Sends a URB the way function drivers do: built request, wait on its event.
NTSTATUS submit(DEVICE_OBJECT* dev, URB* urb, int64_t timeoutMs = 5000) {
    KEVENT ev;
    KeInitializeEvent(&ev, 1, 0);
    IRP* irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, dev, nullptr, 0, nullptr, 0, 1, &ev);
    IoGetNextIrpStackLocation(irp)->argument1 = urb;
    NTSTATUS st = IoCallDriver(dev, irp);
    // A request finished within the call has its result in the returned status already. The wait,
    // and the status read from the IRP, are for a pending one.
    if (st == STATUS_PENDING) {
        // A negative timeout is relative and counts units of 100 ns: 3000 ms become -30000000.
        int64_t t = -timeoutMs * 10000;
        if (KeWaitForSingleObject(&ev, &t) == STATUS_TIMEOUT) {
            IoCancelIrp(irp);
            // The second wait has no limit, since the bus may use the IRP, the URB and the event
            // until the cancelled request has completed. Leaving earlier would free the IRP and
            // this stack frame under it. The caller then gets the IRP's own status, such as
            // STATUS_CANCELLED, and not STATUS_TIMEOUT.
            KeWaitForSingleObject(&ev, nullptr);
        }
        st = irp->status;
    }
    IoFreeIrp(irp);
    return st;
}

} // namespace

// Attaches a model with three endpoints but leaves it unconfigured. A test that needs pipe handles
// calls select() first.
class UsbBusTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // The order fixes the pipe numbers the tests use: 0x01 becomes pipe 0, 0x81 pipe 1 and
        // 0x82 pipe 2.
        model.config = configWith({{0x01, 2}, {0x81, 2}, {0x82, 3}});
        dev = platform::usbAttach(machine(), "t0", &kOps, &model);
        ASSERT_NE(dev, nullptr);
        bus = platform::usbBusDevice(dev);
    }
    // Offers room for six pipes and copies back the interface as the bus filled it in, with the
    // real count. A failed ASSERT leaves this helper but not the calling test, which then goes on
    // with the ifc it passed in; callers zero it beforehand.
    void select(USBD_INTERFACE_INFORMATION* ifc) {
        URB urb{};
        urb.UrbSelectConfiguration.Hdr = {sizeof(URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION, 0};
        urb.UrbSelectConfiguration.ConfigurationDescriptor = model.config.data();
        urb.UrbSelectConfiguration.Interface.NumberOfPipes = 6;
        for (auto& p : urb.UrbSelectConfiguration.Interface.Pipes) p.MaximumTransferSize = 64;
        ASSERT_EQ(submit(bus, &urb), STATUS_SUCCESS);
        *ifc = urb.UrbSelectConfiguration.Interface;
    }
    Model model;
    platform::UsbDevice* dev = nullptr;
    DEVICE_OBJECT* bus = nullptr;
};

TEST_F(UsbBusTest, DescriptorsSelectConfigurationAndVendorRequests) {
    uint8_t buf[64]{};
    URB urb{};
    urb.UrbControlDescriptorRequest = {{sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                                        0xFF},
                                       buf, 18, 0, USB_DEVICE_DESCRIPTOR_TYPE, 0};
    uint64_t t0 = Scheduler::instance().nowMs();
    EXPECT_EQ(submit(bus, &urb), STATUS_SUCCESS);
    EXPECT_GE(Scheduler::instance().nowMs() - t0, 1u); // completes on the clock
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(urb.UrbControlDescriptorRequest.TransferBufferLength, 18u);
    // The two bytes are stored low byte first: 0x34 and 0x12 give 0x1234.
    EXPECT_EQ(buf[8] | buf[9] << 8, 0x1234);

    USBD_INTERFACE_INFORMATION ifc{};
    select(&ifc);
    ASSERT_EQ(ifc.NumberOfPipes, 3u);
    EXPECT_EQ(ifc.Pipes[1].EndpointAddress, 0x81);
    EXPECT_EQ(ifc.Pipes[1].PipeType, UsbdPipeTypeBulk);
    EXPECT_EQ(ifc.Pipes[2].PipeType, UsbdPipeTypeInterrupt);
    EXPECT_EQ(ifc.Pipes[0].MaximumTransferSize, 64u);
    EXPECT_NE(ifc.Pipes[0].PipeHandle, ifc.Pipes[1].PipeHandle);
    EXPECT_EQ(ifc.Class, 0xFF);

    uint8_t one = 1;
    urb = {};
    urb.UrbControlVendorClassRequest = {{sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE, 0},
                                        0, &one, 1, 0, 0xA0, 0x7F92, 0};
    EXPECT_EQ(submit(bus, &urb), STATUS_SUCCESS);
    ASSERT_EQ(model.vendor.size(), 1u);
    EXPECT_EQ(model.vendor[0], (std::vector<uint8_t>{0x7F, 0x92, 1}));

    // A scripted failure, then a request held until the caller's wait gives up and cancels it.
    platform::usbScriptFailure(dev, {URB_FUNCTION_VENDOR_DEVICE, 0, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL, 1, false, false});
    // The same URB is sent again on purpose: the earlier request succeeded with it, so the failure
    // comes from the script and not from the request.
    EXPECT_EQ(submit(bus, &urb), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    platform::usbScriptFailure(dev, {URB_FUNCTION_VENDOR_DEVICE, 0, 0, 0, 1, true, false});
    t0 = Scheduler::instance().nowMs();
    EXPECT_EQ(submit(bus, &urb, 3000), STATUS_CANCELLED);
    // The scheduler's clock moves by exactly the caller's timeout, which shows that the cancelled
    // request completes without further delay.
    EXPECT_EQ(Scheduler::instance().nowMs() - t0, 3000u);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    // Still the one record from the first request: neither the scripted failure nor the held
    // request got through to the model.
    EXPECT_EQ(model.vendor.size(), 1u);
    EXPECT_EQ(platform::usbPendingRequests(dev), 0u);
}

// A device gone from the bus answers nothing: a vendor request, a bulk OUT
// transfer, a descriptor read and a select configuration fail as not
// responding, and none of them reaches the model.
TEST_F(UsbBusTest, AnUnpluggedDeviceAnswersNoRequest) {
    USBD_INTERFACE_INFORMATION ifc{};
    // Has to come before the unplug, because the bulk transfer below needs a pipe handle and
    // selecting fails once the device is gone.
    select(&ifc);
    platform::usbUnplug(dev);

    uint8_t one = 1;
    URB vendor{};
    vendor.UrbControlVendorClassRequest = {{sizeof(URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE, 0},
                                           0, &one, 1, 0, 0xA0, 0x7F92, 0};
    uint8_t data[4] = {1, 2, 3, 4};
    URB out{};
    out.UrbBulkOrInterruptTransfer = {{sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, 0},
                                      ifc.Pipes[0].PipeHandle, 0, sizeof data, data};
    uint8_t buf[64]{};
    URB descriptor{};
    descriptor.UrbControlDescriptorRequest = {
        {sizeof(URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, 0}, buf, 18, 0,
        USB_DEVICE_DESCRIPTOR_TYPE, 0};
    URB config{};
    config.UrbSelectConfiguration.Hdr = {sizeof(URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION, 0};
    config.UrbSelectConfiguration.ConfigurationDescriptor = model.config.data();
    config.UrbSelectConfiguration.Interface.NumberOfPipes = 6;
    for (URB* urb : {&vendor, &out, &descriptor, &config}) {
        SCOPED_TRACE(urb->UrbHeader.Function);
        EXPECT_EQ(submit(bus, urb), STATUS_DEVICE_NOT_CONNECTED);
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    }
    // The requests went out with lengths of 4, 1 and 18. The bus replaces them with the bytes
    // really moved, here none.
    EXPECT_EQ(out.UrbBulkOrInterruptTransfer.TransferBufferLength, 0u);
    EXPECT_EQ(vendor.UrbControlVendorClassRequest.TransferBufferLength, 0u);
    EXPECT_EQ(descriptor.UrbControlDescriptorRequest.TransferBufferLength, 0u);
    EXPECT_TRUE(model.vendor.empty());
    EXPECT_TRUE(model.out.empty());
    EXPECT_EQ(platform::usbPendingRequests(dev), 0u);
}

namespace {
// One IN transfer with what it needs to be sent repeatedly. The URB points at the buffer and the
// completion routine gets the address of the struct, so it must not move or go away while a
// transfer is pending. It does not own the IRP.
struct Reception {
    URB urb{};
    uint8_t buffer[64]{};
    IRP* irp = nullptr;
    std::vector<NTSTATUS> seen;
    bool keep = true;
};

// Logs the status of a completion, then decides who has the IRP next.
// STATUS_MORE_PROCESSING_REQUIRED stops the completion there and leaves the IRP with the test,
// which may post it again. With keep cleared the completion goes on and signals the IRP's user
// event.
NTSTATUS received(DEVICE_OBJECT*, IRP* irp, void* context) {
    auto* r = static_cast<Reception*>(context);
    r->seen.push_back(irp->status);
    return r->keep ? STATUS_MORE_PROCESSING_REQUIRED : STATUS_SUCCESS;
}

// Sends or resends a reception. The URB is rebuilt because the bus overwrites its length: after a
// 6-byte frame it would offer 6 bytes and not 64. IoReuseIrp resets the IRP, so the stack location
// and the completion routine are set after it. The three ones ask for the routine on success, on
// error and on cancel. The IRP must not be in flight.
void post(Reception& r, DEVICE_OBJECT* bus, void* pipe) {
    r.urb.UrbBulkOrInterruptTransfer = {{sizeof(URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER,
                                         0},
                                        pipe, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 64, r.buffer};
    IoReuseIrp(r.irp, STATUS_SUCCESS);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(r.irp);
    next->majorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->ioControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->argument1 = &r.urb;
    IoSetCompletionRoutine(r.irp, received, &r, 1, 1, 1);
    EXPECT_EQ(IoCallDriver(bus, r.irp), STATUS_PENDING);
}
} // namespace

TEST_F(UsbBusTest, BulkTransfersKeptByTheirCompletionRoutineCancelledAndFailed) {
    USBD_INTERFACE_INFORMATION ifc{};
    select(&ifc);
    void* in = ifc.Pipes[1].PipeHandle;

    // Driver-owned memory made an IRP, as drivers that keep request pools do.
    std::vector<uint8_t> memory(IoSizeOfIrp(2));
    Reception a, b;
    a.irp = IoAllocateIrp(2, 0);
    b.irp = reinterpret_cast<IRP*>(memory.data());
    // This IRP lives in the vector, so it must not go to IoFreeIrp, and the vector has to outlast
    // its transfers.
    IoInitializeIrp(b.irp, IoSizeOfIrp(2), 2);
    post(a, bus, in);
    post(b, bus, in);
    // The endpoint is given here without its direction bit, while the delivery below uses 0x81;
    // both mean the same IN pipe.
    EXPECT_EQ(platform::usbPendingIn(dev, 1), 2u);

    const uint8_t frame[6] = {1, 5, 0, 2, 0xAA, 0xBB};
    platform::usbDeliverIn(dev, 0x81, frame, sizeof frame);
    // A delivery completes on the clock, so the routine's record is looked at after some time has
    // run.
    Scheduler::instance().runFor(5);
    ASSERT_EQ(a.seen.size(), 1u); // the oldest transfer takes it
    EXPECT_EQ(a.seen[0], STATUS_SUCCESS);
    EXPECT_EQ(a.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 6u);
    EXPECT_EQ(std::memcmp(a.buffer, frame, 6), 0);
    EXPECT_EQ(b.seen.size(), 0u);

    // Resubmitted from its owner; the device then goes: every IN transfer fails.
    post(a, bus, in);
    // The reception b has waited since the start and a was just queued behind it. Both must fail:
    // b gets its first status and a its second.
    platform::usbUnplug(dev);
    Scheduler::instance().runFor(5);
    ASSERT_EQ(b.seen.size(), 1u);
    EXPECT_EQ(b.seen[0], STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(b.urb.UrbHeader.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    ASSERT_EQ(a.seen.size(), 2u);

    // A pending transfer is cancelled: its routine runs on cancel.
    platform::UsbDevice* other = platform::usbAttach(machine(), "t1", &kOps, &model);
    DEVICE_OBJECT* bus2 = platform::usbBusDevice(other);
    // The members now name the new device, because select() sends through bus. From here on other
    // is the unplugged one, and the handle in the variable in belongs to it, so the posts below
    // take theirs from the newly filled ifc.
    std::swap(bus, bus2);
    std::swap(dev, other);
    select(&ifc);
    post(a, bus, ifc.Pipes[1].PipeHandle);
    // The routine has already run when this returns; the checks below do not advance the clock.
    EXPECT_EQ(IoCancelIrp(a.irp), 1);
    ASSERT_EQ(a.seen.size(), 3u);
    EXPECT_EQ(a.seen[2], STATUS_CANCELLED);
    EXPECT_EQ(a.urb.UrbHeader.Status, USBD_STATUS_CANCELED);
    EXPECT_EQ(IoCancelIrp(a.irp), 0); // came back: nothing to cancel

    // A routine that lets the completion go on: the user event is signalled.
    KEVENT ev;
    KeInitializeEvent(&ev, 1, 0);
    b.keep = false;
    post(b, bus, ifc.Pipes[1].PipeHandle);
    // Set after post(), whose IoReuseIrp resets the IRP, and before the clock runs and the
    // transfer can complete.
    b.irp->userEvent = &ev;
    platform::usbDeliverIn(dev, 1, frame, 4);
    Scheduler::instance().runFor(2);
    EXPECT_EQ(KeReadStateEvent(&ev), 1);
    EXPECT_EQ(b.urb.UrbBulkOrInterruptTransfer.TransferBufferLength, 4u);
    EXPECT_EQ(platform::usbPendingRequests(dev), 0u);
    // Frees the allocated IRP, which came back through its routine and is not pending. The other
    // one goes with its vector.
    IoFreeIrp(a.irp);
    platform::usbDetach(other);
    platform::usbDetach(dev);
}
