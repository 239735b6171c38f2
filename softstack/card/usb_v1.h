// The first-generation USB adapter's bus side: loading (descriptors, the
// controller firmware "usbdload.hex" into the held CPU, configuration and
// the three pipe pairs), the framed message transport with its request
// pools, sequence numbers and deferred routines, and stopping. The chip
// driver (usb_chip.h) sends through Xmit and receives through the card
// layer's hand-offs.
#pragma once

#include "platform/usb.h"
#include "softstack/passive.h"

#include <cstdint>

// Frame header on the bus: pipe index, message type, sequence number, length.
constexpr uint32_t kUsbV1FrameHeader = 4;
constexpr uint32_t kUsbV1FrameSize = 64;
constexpr uint32_t kUsbV1MaxData = 60;
constexpr uint32_t kUsbV1MaxDataPipe2 = 32;
constexpr uint32_t kUsbV1Pipes = 3;
constexpr uint32_t kUsbV1XmitPerPipe = 7;
constexpr uint32_t kUsbV1RecvPerPipe = 8;
constexpr uint32_t kUsbV1Requests = kUsbV1Pipes * (kUsbV1XmitPerPipe + kUsbV1RecvPerPipe);
constexpr uint32_t kUsbV1MaxPending = 5;
constexpr uint16_t kUsbV1MemoryEnd = 0x1B3F;
constexpr uint16_t kUsbV1CpuControl = 0x7F92;
constexpr uint8_t kUsbV1VendorRequest = 0xA0;

// The supported adapters' identifiers (product 0: an empty slot).
struct UsbV1Id {
    uint16_t vendor, product;
};
extern const UsbV1Id kUsbV1Ids[4];

int StartDevice(PassiveAdapter* adapter, DEVICE_OBJECT* device);
void StopDevice(PassiveAdapter* adapter);
int LoadDevice(DEVICE_OBJECT* device);
int StartIo(PassiveAdapter* adapter);
int Xmit(uint32_t pipe, uint8_t type, const uint8_t* data, uint32_t length);
NTSTATUS CallUSBD(DEVICE_OBJECT* device, URB* urb);
NTSTATUS DownloadIntelHex(const uint8_t* image, uint32_t length);
NTSTATUS ConfigureDevice(uint8_t interfaceNumber);
void ReadStringDescriptors(uint8_t first, uint8_t last);
void DumpDescriptors(const uint8_t* buffer, uint32_t length);
void DumpInterfaceInfo(const USBD_INTERFACE_INFORMATION* info);

// The descriptor read and the configuration step both USB drivers share; each
// driver passes its own synchronous call and lower device.
using UsbCall = NTSTATUS (*)(DEVICE_OBJECT* device, URB* urb);
NTSTATUS UsbGetDescriptor(UsbCall call, DEVICE_OBJECT* lower, uint8_t type, uint8_t index, uint16_t language,
                          void* buffer, uint32_t* length);
// What a driver selects: the URB and interface lengths it announces, the
// interface and alternate setting, how many pipes and their transfer size,
// and whether the raw configuration descriptor goes to the trace too.
struct UsbSelect {
    UsbCall call;
    DEVICE_OBJECT* lower;
    uint32_t tag;
    uint16_t urbLength;
    uint16_t interfaceLength;
    uint8_t number;
    uint8_t alternate;
    uint32_t pipes;
    uint32_t maxTransfer;
    bool dumpRaw;
};
// Reads the configuration descriptor, traces it and selects the interface
// into `urb`; the answer stays there for the caller.
NTSTATUS UsbSelectConfiguration(const UsbSelect& how, URB& urb);
// The pipe check of the configuration's answer: 1 when all six pipes pass.
int UsbV1CheckPipes(const USBD_INTERFACE_INFORMATION* info);
// The received-frame routine of the receive deferred run (tests and fuzzing
// call it with a frame as a transfer brought it): checks and hands over.
void UsbV1RecvFrame(uint32_t pipe, const uint8_t* frame, uint32_t length);
// The message type's name as traced ("ILLEGAL(0x..)" for undefined ones).
const char* UsbV1TypeName(uint8_t type, char* buffer, uint32_t size);

// Test and fuzzing entries: the USB device the synchronous requests go to
// without a load, and where handed-over frames go instead of the card layer.
void UsbV1UseDevice(DEVICE_OBJECT* device);
using UsbV1FrameSink = void (*)(const uint8_t* frame);
void UsbV1SetFrameSink(UsbV1FrameSink sink);

// State for tests: loaded/running, requests the bus still holds, and the
// transmissions pending on a pipe.
int UsbV1Loaded();
int UsbV1Running();
uint32_t UsbV1Outstanding();
uint32_t UsbV1XmitPending(uint32_t pipe);
// Driver-wide copy of the pipe handles after a successful check.
void* UsbV1PipeHandle(uint32_t pipe, int in);

// ---- card layer hand-offs (the first-generation adapter's chip driver) ----
void cliUsbTransmit(PassiveAdapter* adapter, uint32_t pipe);
void cliUsbReceive(PassiveAdapter* adapter, const uint8_t* frame);
int UsbXmitIfPresent(uint32_t pipe, uint8_t type, const uint8_t* data, uint32_t length);

// ---- card layer rows of the USB adapters (bus type 5) ----
constexpr uint32_t kUsbV4CardType = 91;
int InitUsbHardwareDriver(PassiveAdapter* adapter, PassiveHw& hw);
int StartUsbHardware(PassiveAdapter* adapter);
bool DisableUsbHardware(PassiveAdapter* adapter);
int StartUsbDevice(PassiveAdapter* adapter, void* nextDevice);
void StopUsbDevice(PassiveAdapter* adapter);
