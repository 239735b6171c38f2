// USB bus driver stand-in: the request blocks (URBs) a USB function driver
// sends as IOCTL_INTERNAL_USB_SUBMIT_URB to its USB device object, and the
// host side that puts a device model on a machine's bus. The bus answers
// descriptor reads, select configuration (pipe handles and types), vendor
// device requests and bulk or interrupt transfers; errors can be scripted per
// request kind or endpoint, and transfers complete on the virtual clock.
#pragma once

#include "platform/kernel.h"

#include <cstdint>
#include <functional>
#include <string>

constexpr uint32_t IOCTL_INTERNAL_USB_SUBMIT_URB = 0x00220003;

using USBD_STATUS = uint32_t;
constexpr USBD_STATUS USBD_STATUS_SUCCESS = 0;
constexpr USBD_STATUS USBD_STATUS_STALL_PID = 0xC0000004;
constexpr USBD_STATUS USBD_STATUS_DEV_NOT_RESPONDING = 0xC0000005;
constexpr USBD_STATUS USBD_STATUS_BUFFER_OVERRUN = 0xC000000C;
constexpr USBD_STATUS USBD_STATUS_INVALID_PARAMETER = 0x80000300;
constexpr USBD_STATUS USBD_STATUS_CANCELED = 0xC0010000;

constexpr uint16_t URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr uint16_t URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr uint16_t URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr uint16_t URB_FUNCTION_VENDOR_DEVICE = 0x0017;

constexpr uint32_t USBD_TRANSFER_DIRECTION_IN = 0x1;
constexpr uint32_t USBD_SHORT_TRANSFER_OK = 0x2;

constexpr uint8_t USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr uint8_t USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr uint8_t USB_STRING_DESCRIPTOR_TYPE = 3;
constexpr uint8_t USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr uint8_t USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

enum USBD_PIPE_TYPE : uint32_t {
    UsbdPipeTypeControl = 0,
    UsbdPipeTypeIsochronous = 1,
    UsbdPipeTypeBulk = 2,
    UsbdPipeTypeInterrupt = 3,
};

struct URB_HEADER {
    uint16_t Length;
    uint16_t Function;
    USBD_STATUS Status;
};

struct USBD_PIPE_INFORMATION {
    uint16_t MaximumPacketSize;
    uint8_t EndpointAddress;
    uint8_t Interval;
    USBD_PIPE_TYPE PipeType;
    void* PipeHandle;
    uint32_t MaximumTransferSize; // in: what the driver asks for
    uint32_t PipeFlags;
};

// Room for up to eight pipes (the drivers here use six or eight).
constexpr uint32_t kUsbMaxPipes = 8;
struct USBD_INTERFACE_INFORMATION {
    uint16_t Length;
    uint8_t InterfaceNumber;
    uint8_t AlternateSetting;
    uint8_t Class;
    uint8_t SubClass;
    uint8_t Protocol;
    uint8_t Reserved;
    void* InterfaceHandle;
    uint32_t NumberOfPipes; // in: pipes the driver has room for; out: pipes of the interface
    USBD_PIPE_INFORMATION Pipes[kUsbMaxPipes];
};

struct URB_SELECT_CONFIGURATION {
    URB_HEADER Hdr;
    const void* ConfigurationDescriptor; // null: unconfigure
    void* ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct URB_CONTROL_DESCRIPTOR_REQUEST {
    URB_HEADER Hdr;
    void* TransferBuffer;
    uint32_t TransferBufferLength; // in: room; out: bytes received
    uint8_t Index;
    uint8_t DescriptorType;
    uint16_t LanguageId;
};

struct URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    URB_HEADER Hdr;
    uint32_t TransferFlags;
    void* TransferBuffer;
    uint32_t TransferBufferLength;
    uint8_t RequestTypeReservedBits;
    uint8_t Request;
    uint16_t Value;
    uint16_t Index;
};

struct URB_BULK_OR_INTERRUPT_TRANSFER {
    URB_HEADER Hdr;
    void* PipeHandle;
    uint32_t TransferFlags;
    uint32_t TransferBufferLength; // in: buffer size; out: bytes transferred
    void* TransferBuffer;
};

union URB {
    URB_HEADER UrbHeader;
    URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
};

namespace platform {

class Machine;

// The device model behind one USB device (a sim/ model): what the bus asks
// of it. Every call returns a USBD status.
struct UsbDeviceOps {
    // Copies up to `room` bytes of the descriptor into `out`, *got = bytes.
    USBD_STATUS (*getDescriptor)(void* model, uint8_t type, uint8_t index, uint16_t language, uint8_t* out,
                                 uint32_t room, uint32_t* got);
    // A vendor device request with data to the device.
    USBD_STATUS (*vendorOut)(void* model, uint8_t request, uint16_t value, uint16_t index, const uint8_t* data,
                             uint32_t length);
    // A bulk or interrupt OUT transfer on the endpoint (address without bit 7).
    USBD_STATUS (*bulkOut)(void* model, uint8_t endpoint, const uint8_t* data, uint32_t length);
};

struct UsbDevice;

// Puts a device on the machine's USB bus: its physical device object and the
// bus driver's device object (the next lower device a function driver sends
// its URBs to). The device lives until usbDetach or the machine ends.
PLATFORM_API UsbDevice* usbAttach(Machine& m, const std::string& name, const UsbDeviceOps* ops, void* model);
PLATFORM_API void usbDetach(UsbDevice* dev);
PLATFORM_API DEVICE_OBJECT* usbPhysicalDevice(UsbDevice* dev);
PLATFORM_API DEVICE_OBJECT* usbBusDevice(UsbDevice* dev);

// The model hands `length` bytes to the host on IN endpoint `endpoint`: the
// oldest pending IN transfer completes with them (at dispatch level, on the
// clock); while none is pending the bytes wait in order.
PLATFORM_API void usbDeliverIn(UsbDevice* dev, uint8_t endpoint, const uint8_t* data, uint32_t length);
// IN transfers pending on the endpoint, and requests of every kind the bus holds.
PLATFORM_API uint32_t usbPendingIn(UsbDevice* dev, uint8_t endpoint);
PLATFORM_API uint32_t usbPendingRequests(UsbDevice* dev);

// Scripted errors. The next `count` requests of URB function `function`
// (bulk: on endpoint `endpoint`, IN when bit 7 is set) fail with `usbd` and
// request status `nt`; `usbd` 0 with `stall` holds them until cancelled.
struct UsbFailure {
    uint16_t function;
    uint8_t endpoint;
    USBD_STATUS usbd;
    NTSTATUS nt;
    int count;
    bool stall;
    bool noCancel; // a held request ignores cancel (a bus driver that does not let go)
};
PLATFORM_API void usbScriptFailure(UsbDevice* dev, const UsbFailure& failure);
// The oldest pending IN transfer of the endpoint fails with these statuses;
// false when none is pending.
PLATFORM_API bool usbFailPendingIn(UsbDevice* dev, uint8_t endpoint, USBD_STATUS usbd, NTSTATUS nt);
// Completes every request held by a scripted stall with these statuses.
PLATFORM_API void usbCompleteHeld(UsbDevice* dev, USBD_STATUS usbd, NTSTATUS nt);
// The device is gone: every pending IN transfer fails, and so does every
// later request, none reaching the model.
PLATFORM_API void usbUnplug(UsbDevice* dev);
// Changes the answer of select configuration before it goes back (tests of a
// driver's pipe checks).
PLATFORM_API void usbSetSelectHook(UsbDevice* dev, std::function<void(USBD_INTERFACE_INFORMATION&)> hook);
// Delay of OUT and control completions in ms (default 1).
PLATFORM_API void usbSetCompletionDelay(UsbDevice* dev, uint32_t ms);

} // namespace platform

// ---- isochronous transfers, vendor reads and pipe reset ----------------------------------

constexpr uint16_t URB_FUNCTION_ISOCH_TRANSFER = 0x000A;
constexpr uint16_t URB_FUNCTION_RESET_PIPE = 0x001E;
constexpr uint32_t USBD_START_ISO_TRANSFER_ASAP = 0x4;
constexpr USBD_STATUS USBD_STATUS_DEVICE_GONE = 0xC0007000;
constexpr USBD_STATUS USBD_STATUS_ISO_NOT_ACCESSED_BY_HW = 0xC0020000;
constexpr uint32_t kUsbMaxIsoPackets = 32;

struct USBD_ISO_PACKET_DESCRIPTOR {
    uint32_t Offset; // in: where the packet lies in the transfer buffer
    uint32_t Length; // OUT: ignored (the next packet's offset ends it); IN: out: bytes received
    USBD_STATUS Status;
};

// One request of up to kUsbMaxIsoPackets packets, one packet per 1 ms
// frame. With USBD_START_ISO_TRANSFER_ASAP it starts behind the pipe's
// earlier requests.
struct URB_ISOCH_TRANSFER {
    URB_HEADER Hdr;
    void* PipeHandle;
    uint32_t TransferFlags;
    uint32_t TransferBufferLength;
    void* TransferBuffer;
    uint32_t StartFrame;
    uint32_t NumberOfPackets;
    uint32_t ErrorCount; // out: packets that failed
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[kUsbMaxIsoPackets];
};

struct URB_PIPE_REQUEST {
    URB_HEADER Hdr;
    void* PipeHandle;
    uint32_t Reserved;
};

namespace platform {

// What a device model with isochronous endpoints and readable registers
// answers besides UsbDeviceOps. A null entry refuses its requests.
struct UsbDeviceOpsEx {
    // A vendor device request with data from the device: up to `room` bytes
    // into `out`, *got = bytes.
    USBD_STATUS (*vendorIn)(void* model, uint8_t request, uint16_t value, uint16_t index, uint8_t* out,
                            uint32_t room, uint32_t* got);
    // One isochronous OUT packet in its 1 ms frame (endpoint without bit 7).
    USBD_STATUS (*isoOut)(void* model, uint8_t endpoint, const uint8_t* data, uint32_t length);
    // One isochronous IN packet in its 1 ms frame: up to `room` bytes, *got = bytes.
    USBD_STATUS (*isoIn)(void* model, uint8_t endpoint, uint8_t* out, uint32_t room, uint32_t* got);
    // A pipe reset of the endpoint (address with bit 7 for IN).
    USBD_STATUS (*resetPipe)(void* model, uint8_t endpoint);
};
PLATFORM_API void usbSetDeviceOpsEx(UsbDevice* dev, const UsbDeviceOpsEx* ops);
// Isochronous requests the bus holds on the endpoint (address with bit 7 for IN).
PLATFORM_API uint32_t usbPendingIso(UsbDevice* dev, uint8_t endpoint);

} // namespace platform
