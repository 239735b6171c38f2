// An application's view of a device: open a DOS name through its link,
// read, write, device control, flush, file information, cancel, and close
// (cleanup, then close). Every request is an IRP with one system buffer
// (buffered I/O) sent to the device's driver; a completion callback tells the
// caller when it is done. Exclusive devices take one open handle at a time.
#pragma once

#include "platform/kernel.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

constexpr NTSTATUS STATUS_ACCESS_DENIED = 0xC0000022;

namespace platform {

struct UserFile;
using FileDone = std::function<void(IRP* irp)>;

// Opens "\DosDevices\<name>" (or a full "\Device\..." name). Null on failure,
// with the status in *status.
PLATFORM_API UserFile* fileOpen(const std::string& name, NTSTATUS* status = nullptr);
// Cleanup, then close; frees the handle and every request it issued (a
// request still pending then is a verifier failure). Returns the close status.
PLATFORM_API NTSTATUS fileClose(UserFile* f);
// Requests. The IRP stays valid until fileClose; its status, information and
// system buffer hold the result once irp->completed is set.
PLATFORM_API IRP* fileRead(UserFile* f, uint32_t length, FileDone done = {});
PLATFORM_API IRP* fileWrite(UserFile* f, const void* data, uint32_t length, FileDone done = {});
PLATFORM_API IRP* fileIoctl(UserFile* f, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength,
                            FileDone done = {});
PLATFORM_API IRP* fileFlush(UserFile* f, FileDone done = {});
PLATFORM_API IRP* fileQueryInformation(UserFile* f, uint32_t infoClass, uint32_t length);
PLATFORM_API IRP* fileSetInformation(UserFile* f, uint32_t infoClass, const void* data, uint32_t length);
// Cancels a pending request (IoCancelIrp); 1 when a cancel routine ran.
PLATFORM_API int fileCancel(IRP* irp);
// The output bytes of a completed request (information bytes of the buffer).
PLATFORM_API std::vector<uint8_t> fileOutput(const IRP* irp);
// Frees the completed requests of a handle (long-running clients).
PLATFORM_API void fileReap(UserFile* f);
// The device behind a handle.
PLATFORM_API DEVICE_OBJECT* fileDevice(const UserFile* f);
// Handles open on a device (an unload of its driver waits for them).
PLATFORM_API int fileOpenCount(const DEVICE_OBJECT* device);

} // namespace platform
