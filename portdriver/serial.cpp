// Creation and removal of the serial devices.
#include "portdriver/serial.h"

#include "portdriver/serial_int.h"

#include "platform/serial_devices.h"
#include "platform/zw_registry.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdio>
#include <cstring>
#include <string>

// Number of the last device set up completely. InitPort raises it only after every step that can
// fail, so a failed attempt uses up no number.
uint32_t serialDeviceCount = 0;

namespace {

constexpr char kSerialCommPath[] = "\\Registry\\Machine\\HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The device map's SERIALCOMM key, created when missing; null when it cannot be.
HANDLE openSerialComm(bool create) {
    // The path has 47 characters, so 80 elements leave room for it and a terminator.
    char16_t wide[80];
    int n = sysAnsiToUnicode(wide, sizeof wide, kSerialCommPath, "InitPort");
    // The conversion returns a length in bytes without the terminator, or a negative value on
    // failure. For this path that is 94, which is the unit UNICODE_STRING expects.
    if (n < 0) return nullptr;
    UNICODE_STRING u{uint16_t(n), uint16_t(sizeof wide), wide};
    HANDLE key = nullptr;
    NTSTATUS st = create ? ZwCreateKey(&key, KEY_ALL_ACCESS, &u, nullptr) : ZwOpenKey(&key, KEY_ALL_ACCESS, &u);
    // The caller owns the handle and must close it. Null stands for a failed conversion as well as
    // a failed registry call, and the exact status is not passed on.
    return st == STATUS_SUCCESS ? key : nullptr;
}

// The front end's deferred routines, in the order of SerialDpcIndex.
constexpr PKDEFERRED_ROUTINE kDpcRoutines[kSerialDpcCount] = {
    CompleteWrite,     CompleteRead,     ReadTimeout,  IntervalReadTimeout, WriteTimeout,
    KillOnError,       CompleteWait,     CompleteImmediate, TimeoutImmediate, TimeoutXoff,
    CompleteXoff,      StartTimerLowerRTS, InvokePerhapsLowerRTS,
};

// Creation and removal both build the name here, so they agree as long as Vcomm.DeviceName stays
// the same in between. With n = 3 the result is that name followed by 3.
void deviceMapName(char* out, size_t size, uint32_t n) {
    std::snprintf(out, size, "%s%u", Vcomm.DeviceName, unsigned(n));
}

} // namespace

// Creates the device, its link and its device map entry, then fills the extension. On failure the
// steps already done are undone in reverse order and *out is left untouched.
NTSTATUS InitPort(const char* portName, SerialExtension** out) {
    uint32_t n = serialDeviceCount + 1;
    PT(11, "[%s] InitPort: %s%u", portName, Vcomm.DeviceName, unsigned(n));
    char valueName[32];
    deviceMapName(valueName, sizeof valueName, n);
    char deviceName[48];
    std::snprintf(deviceName, sizeof deviceName, "\\Device\\%s", valueName);
    char linkName[48];
    std::snprintf(linkName, sizeof linkName, "\\DosDevices\\%s", portName);
    char16_t widePort[kPortNameSize + 1];
    char16_t wideValue[32];
    // Both conversions run before anything is created, so a failure here can return without
    // cleanup.
    int portBytes = sysAnsiToUnicode(widePort, sizeof widePort, portName, "InitPort");
    if (portBytes < 0 || sysAnsiToUnicode(wideValue, sizeof wideValue, valueName, "InitPort") < 0)
        return STATUS_INVALID_PARAMETER;

    DEVICE_OBJECT* dev = nullptr;
    NTSTATUS st = IoCreateDeviceEx(vcommDriverObject, sizeof(SerialExtension), deviceName, FILE_DEVICE_SERIAL_PORT, 0,
                                   1, &dev);
    if (st != STATUS_SUCCESS) {
        PT(1, "[%s] InitPort: IoCreateDevice(%s) err 0x%x", portName, deviceName, st);
        return st;
    }
    st = IoCreateSymbolicLink(linkName, deviceName);
    if (st != STATUS_SUCCESS) {
        PT(1, "[%s] InitPort: IoCreateSymbolicLink() err 0x%x", portName, st);
        IoDeleteDevice(dev);
        return st;
    }
    HANDLE map = openSerialComm(true);
    // The length is counted in bytes, hence the factor of two: a name of 10 characters gives 20.
    UNICODE_STRING value{uint16_t(std::char_traits<char16_t>::length(wideValue) * 2), uint16_t(sizeof wideValue),
                         wideValue};
    // The value is named after the device and its data is the port name. REG_SZ data includes the
    // terminator, so COM5 takes 8 + 2 = 10 bytes. Without a key the status is set by hand, so the
    // same rollback below handles both cases.
    st = map ? ZwSetValueKey(map, &value, 0, REG_SZ, widePort, uint32_t(portBytes) + 2) : STATUS_OBJECT_NAME_NOT_FOUND;
    if (map) ZwClose(map);
    if (st != STATUS_SUCCESS) {
        PT(1, "[%s] InitPort: create device map entry, err 0x%x", portName, st);
        IoDeleteSymbolicLink(linkName);
        IoDeleteDevice(dev);
        return st;
    }
    // Makes the I/O manager pass read and write data through a system buffer instead of the
    // caller's own memory.
    dev->flags |= DO_BUFFERED_IO;
    // The I/O manager refuses opens while this flag is set, and clears it by itself only for
    // devices created in DriverEntry.
    dev->flags &= ~DO_DEVICE_INITIALIZING;
    auto* ext = static_cast<SerialExtension*>(dev->DeviceExtension);
    // Has to come before the assignments below, which it would otherwise wipe out.
    std::memset(ext, 0, sizeof *ext);
    ext->DeviceObject = dev;
    serialDeviceCount = n;
    // Kept per device because serialRemoveDevices rebuilds the device map name from it.
    ext->DeviceNumber = n;
    // Removal builds the link name from this copy, so it must hold the port name in full. The
    // lower-case copy beside it plays no part in that.
    sysStrNCpyZ(ext->DosName, portName, sizeof ext->DosName);
    sysStrLowerZ(ext->LogName, portName, sizeof ext->LogName);
    KeInitializeSpinLock(&ext->VcommLock);
    KeInitializeSpinLock(&ext->ControlLock);
    ext->VcommLockHeld = 0;
    ext->ControlLockHeld = 0;
    KeInitializeDpc(&ext->NotifyDpc, NotifyDpc, ext);
    // Routine and DPC are paired by position alone, so the table must follow the index order. If
    // the count grew without a new table entry, the last routine would be null. Each routine gets
    // the extension as its context.
    for (uint32_t i = 0; i < kSerialDpcCount; ++i) KeInitializeDpc(&ext->Dpc[i], kDpcRoutines[i], ext);
    for (uint32_t i = 0; i < kSerialTimerCount; ++i) KeInitializeTimer(&ext->Timer[i]);
    *out = ext;
    return STATUS_SUCCESS;
}

// Takes down every device on the driver's list; a null driver object or an empty list is accepted
// and does nothing.
void serialRemoveDevices(DRIVER_OBJECT* drv) {
    DEVICE_OBJECT* dev = drv ? drv->deviceObject : nullptr;
    while (dev) {
        // The successor is read first, because dev must not be touched after IoDeleteDevice.
        DEVICE_OBJECT* next = dev->nextDevice;
        auto* ext = static_cast<SerialExtension*>(dev->DeviceExtension);
        // Timers are stopped before the DPCs are dequeued; in the reverse order a timer expiring
        // in between could queue its DPC again.
        for (uint32_t i = 0; i < kSerialTimerCount; ++i) KeCancelTimer(&ext->Timer[i]);
        KeRemoveQueueDpc(&ext->NotifyDpc);
        for (uint32_t i = 0; i < kSerialDpcCount; ++i) KeRemoveQueueDpc(&ext->Dpc[i]);
        char valueName[32];
        deviceMapName(valueName, sizeof valueName, ext->DeviceNumber);
        char16_t wideValue[32];
        int n = sysAnsiToUnicode(wideValue, sizeof wideValue, valueName, "Unload");
        // Opens the key without creating it, as a missing key has no value to delete. If the
        // conversion or the open fails, only the map entry is skipped; the link and the device are
        // still removed.
        if (HANDLE map = n >= 0 ? openSerialComm(false) : nullptr) {
            UNICODE_STRING value{uint16_t(n), uint16_t(sizeof wideValue), wideValue};
            ZwDeleteValueKey(map, &value);
            ZwClose(map);
        }
        char linkName[48];
        std::snprintf(linkName, sizeof linkName, "\\DosDevices\\%s", ext->DosName);
        IoDeleteSymbolicLink(linkName);
        IoDeleteDevice(dev);
        dev = next;
    }
}

// The table belongs to the driver object, so all its devices share these handlers, which find
// their device through the call's arguments. Request types not assigned here keep the entry they
// had. Unlike serialRemoveDevices, this needs a non-null drv.
void serialSetDispatch(DRIVER_OBJECT* drv) {
    drv->majorFunction[IRP_MJ_CREATE] = SerialCreate;
    drv->majorFunction[IRP_MJ_CLOSE] = SerialClose;
    drv->majorFunction[IRP_MJ_CLEANUP] = SerialCleanup;
    drv->majorFunction[IRP_MJ_READ] = SerialRead;
    drv->majorFunction[IRP_MJ_WRITE] = SerialWrite;
    drv->majorFunction[IRP_MJ_DEVICE_CONTROL] = SerialIoControl;
    drv->majorFunction[IRP_MJ_FLUSH_BUFFERS] = SerialFlush;
    drv->majorFunction[IRP_MJ_QUERY_INFORMATION] = SerialQueryInformation;
    drv->majorFunction[IRP_MJ_SET_INFORMATION] = SerialSetInformation;
}
