// Device creation as serial drivers use it (device type, characteristics, the
// exclusive flag, buffered I/O), the walk of a driver's device list, the
// kernel's bug check and failure injection for the creation calls.
#pragma once

#include "platform/kernel.h"

#include <string>

constexpr uint32_t FILE_DEVICE_SERIAL_PORT = 0x1B;
constexpr uint32_t DO_BUFFERED_IO = 0x00000004;
constexpr uint32_t DO_EXCLUSIVE = 0x00000008;
constexpr uint32_t DO_DEVICE_INITIALIZING = 0x00000080;

// Status codes of serial devices.
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = 0xC0000002;
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = 0xC00000A3;
constexpr NTSTATUS STATUS_SERIAL_MORE_WRITES = 0x40010005;
constexpr NTSTATUS STATUS_SERIAL_COUNTER_TIMEOUT = 0x4001000C;
// The priority boost of a completed serial request.
constexpr int IO_SERIAL_INCREMENT = 2;
// File information classes.
constexpr uint32_t FileStandardInformation = 5;
constexpr uint32_t FilePositionInformation = 14;
constexpr uint32_t FileAllocationInformation = 19;
constexpr uint32_t FileEndOfFileInformation = 20;

extern "C" {

// The kernel's full creation call: a device of the driver (listed in its
// device list) with the given characteristics; `exclusive` allows one open
// handle at a time (DO_EXCLUSIVE in the flags).
PLATFORM_API NTSTATUS IoCreateDeviceEx(DRIVER_OBJECT* drv, uint32_t extensionSize, const char* name,
                                       uint32_t deviceType, uint32_t characteristics, int exclusive,
                                       DEVICE_OBJECT** dev);

// Stops the system in the kernel; here a verifier failure naming the code and
// the four parameters. It returns, so the test can go on and report.
PLATFORM_API void KeBugCheckEx(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

} // extern "C"

namespace platform {
class Machine;
// Makes the next call(s) named `call` of the machine fail with `status`: after
// `skip` successful calls, `count` calls fail. Calls that consult it:
// "IoCreateDevice" (through IoCreateDeviceEx), "IoCreateSymbolicLink",
// "ZwCreateKey", "ZwSetValueKey".
PLATFORM_API void failNext(Machine& m, const std::string& call, NTSTATUS status, int skip = 0, int count = 1);
PLATFORM_API void clearFailures(Machine& m);
// The injected status for a call of the current machine (consumed), or 0.
PLATFORM_API NTSTATUS takeFailure(const char* call);
} // namespace platform
