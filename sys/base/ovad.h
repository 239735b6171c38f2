// Client of the device directory OVAD: the reference-counted connection, the
// walk of the descriptor list for the directory's own entry (`KAdapter`),
// the notification callback, the `KAdapter` request call and the
// registration of the driver's own descriptors.
#pragma once

#include "records/idi.h"
#include "platform/kernel.h"

#include <cstddef>
#include <cstdint>

// ---- descriptor ------------------------------------------------------------------------
// The form in which the directory lists, registers and reports entries.
struct OvadDescriptor {
    uint8_t type; // 1..63 adapter controller, 65, 128, 253 (see below)
    uint8_t channels;
    uint16_t features;
    uint32_t reserved;
    IdiRequestFunc request; // called with a pointer to a request record
};
static_assert(sizeof(OvadDescriptor) == 16);
static_assert(offsetof(OvadDescriptor, type) == 0);
static_assert(offsetof(OvadDescriptor, channels) == 1);
static_assert(offsetof(OvadDescriptor, features) == 2);
static_assert(offsetof(OvadDescriptor, reserved) == 4);
static_assert(offsetof(OvadDescriptor, request) == 8);

constexpr uint8_t IDI_MADAPTER = 65;   // management adapter
constexpr uint8_t IDI_DRIVER = 128;    // a driver's own descriptor
constexpr uint8_t OVAD_KADAPTER = 253; // the directory itself

// A valid adapter descriptor: type below 64, channels, features and a request function.
inline bool ovadValidAdapter(const OvadDescriptor& d) {
    return d.type < 64 && d.channels != 0 && d.features != 0 && d.request != nullptr;
}

// ---- device-control requests --------------------------------------------------------------
constexpr const char* kOvadDevice = "\\Device\\Wempt_OVAD";
constexpr uint32_t OVAD_COMMON_DRIVER_VERSION = 0x80010BF8; // out: u32 version
constexpr uint32_t OVAD_GET_REQUEST = 0x8001080C;           // out: descriptor list
constexpr uint32_t OVAD_REG_DEV = 0x80010804;               // in: one descriptor
constexpr uint32_t OVAD_DEREG = 0x80010808;                 // in: the request function
constexpr uint32_t kOvadVersion = 2;
constexpr uint32_t kOvadListBytes = 1280; // 80 entries of 16 bytes

// ---- KAdapter request record ----------------------------------------------------------------
// At least 100 bytes, zero-filled; the callback at 84 is not aligned, so the
// fields are reached through the accessors.
struct KAdapterRequest {
    uint8_t raw[100];
};
static_assert(sizeof(KAdapterRequest) == 100);

constexpr uint8_t KADAPTER_REGISTER_NOTIFY = 1;
constexpr uint8_t KADAPTER_DEREGISTER_NOTIFY = 2;
constexpr uint8_t KADAPTER_GET_CFGLIB = 16;
constexpr uint8_t KADAPTER_CLOCK_DATA = 145;
constexpr uint8_t KADAPTER_SERVED = 0xFF;
constexpr size_t kKAdapterCode = 1;
constexpr size_t kKAdapterHandle = 80;   // u32: request 1 out, request 2 in
constexpr size_t kKAdapterCallback = 84; // request 1
constexpr size_t kKAdapterContext = 92;  // request 1
constexpr size_t kKAdapterTable = 80;    // request 16: pointer out

// Notification callback given to the directory: (context, descriptor, removed, reserved).
using OvadNotifyCallback = int32_t (*)(void* context, const void* descriptor, uint32_t removed,
                                       void* reserved);

// ---- client state (driver-wide) ------------------------------------------------------------
struct OvadClient {
    DEVICE_OBJECT* device; // "\Device\Wempt_OVAD" while connected
    int32_t references;
    uint8_t kadapterHead[8]; // the KAdapter descriptor's first 8 bytes
    IdiRequestFunc kadapterRequest;
    uint32_t notifyHandle; // 0: no notification registered
};
extern OvadClient sys_Ovad;

int sys_OvadConnect();
// The step at which a request to the directory failed.
enum class OvadReqStep { None, Connect, Build, Call };
// One device-control request to the directory, completed synchronously and
// not logged: the status of the call is the result, `failed` the step that
// failed (each client logs it in its own words).
NTSTATUS sys_OVADIoCtrlSend(uint32_t code, void* in, uint32_t inLen, void* out, uint32_t outLen, uint32_t* returned,
                            OvadReqStep* failed);
// One device-control request to the directory, completed synchronously; the
// status of the call is the result (`name` names the request in messages).
NTSTATUS sys_OVADIoCtrlReq(const char* name, uint32_t code, void* in, uint32_t inLen, void* out,
                           uint32_t outLen, uint32_t* returned);
// The directory's interface version; false when it could not be asked.
bool ovadVersion(uint32_t* version);
void sys_OvadDisconnect();
// 1 when the record was handed to the KAdapter's request function; the caller
// reads byte 1 for 0xFF.
int sys_KAdapterRequest(void* request);
// Registers (flag 1) or deregisters (flag 0) a descriptor of this driver.
void vesk_os_add_adapter_descriptor(const OvadDescriptor* descriptor, int flag);
int32_t sys_OvadNotifyCallback(void* reserved, const void* descriptor, uint32_t removed, void* reserved2);

// Who is told when a management adapter leaves the directory (the WAN
// miniport's IDI binding); NULL, the default, tells no one.
using OvadAdapterRemoved = void (*)(IdiRequestFunc request);
void sys_OvadSetAdapterRemoved(OvadAdapterRemoved handler);
// Who is told when an adapter's controller leaves the directory (the IDI
// binding, whose virtual adapters may be bound to it); NULL tells no one.
void sys_OvadSetControllerRemoved(OvadAdapterRemoved handler);
