// Kernel stand-in: levels, spin locks, events, DPCs, kernel timers, pool, time,
// delays and the I/O manager's name space. Driver code calls only these
// functions; the machine they act on is the one the scheduler entered.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#define PLATFORM_API __attribute__((visibility("default")))

using NTSTATUS = uint32_t;
using KIRQL = uint8_t;

constexpr NTSTATUS STATUS_SUCCESS = 0x00000000;
constexpr NTSTATUS STATUS_PENDING = 0x00000103;
constexpr NTSTATUS STATUS_TIMEOUT = 0x00000102;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr NTSTATUS STATUS_INVALID_PARAMETER = 0xC000000D;
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = 0xC000000E;
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034;
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = 0xC0000035;
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = 0xC000009A;
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = 0xC0000023;
constexpr NTSTATUS STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr NTSTATUS STATUS_CANCELLED = 0xC0000120;
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016;
constexpr NTSTATUS STATUS_NO_MEMORY = 0xC0000017;
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = 0xC000009D;

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL DEVICE_LEVEL = 5;

extern "C" {

// ---- levels ----------------------------------------------------------------
PLATFORM_API KIRQL KeGetCurrentIrql();
PLATFORM_API void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
PLATFORM_API void KeLowerIrql(KIRQL newIrql);

// ---- spin locks ---------------------------------------------------------------
// The record is ours: the platform keeps the owner so that it can report a lock
// taken twice, released by a non-owner or still held when control returns to
// the scheduler.
struct KSPIN_LOCK {
    uint32_t magic;
    uint32_t depthTag;
    void* owner;      // the scheduler item that holds it, NULL when free
    const char* name; // optional, for reports
};
PLATFORM_API void KeInitializeSpinLock(KSPIN_LOCK* lock);
PLATFORM_API void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
PLATFORM_API void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
PLATFORM_API void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
PLATFORM_API void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);
PLATFORM_API void IoAcquireCancelSpinLock(KIRQL* oldIrql);
PLATFORM_API void IoReleaseCancelSpinLock(KIRQL oldIrql);

// ---- events -----------------------------------------------------------------
struct KEVENT {
    uint32_t magic;
    int32_t signalled;
    int32_t notification; // 1 notification event, 0 synchronisation (auto-reset)
};
PLATFORM_API void KeInitializeEvent(KEVENT* ev, int notification, int signalled);
PLATFORM_API int32_t KeSetEvent(KEVENT* ev);
PLATFORM_API int32_t KeResetEvent(KEVENT* ev);
PLATFORM_API int32_t KeReadStateEvent(const KEVENT* ev);
// Waits at passive level. timeout100ns < 0: relative, 0: poll, NULL: forever.
// While it waits the virtual clock advances and due work runs.
PLATFORM_API NTSTATUS KeWaitForSingleObject(KEVENT* ev, const int64_t* timeout100ns);

// ---- DPCs and kernel timers -------------------------------------------------
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);
struct KDPC {
    uint32_t magic;
    uint32_t queued;
    PKDEFERRED_ROUTINE routine;
    void* context;
    void* arg1;
    void* arg2;
    uint64_t ticket; // scheduler entry while queued
};
PLATFORM_API void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
PLATFORM_API int KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
PLATFORM_API int KeRemoveQueueDpc(KDPC* dpc);

struct KTIMER {
    uint32_t magic;
    uint32_t armed;
    KDPC* dpc;
    int64_t periodMs;
    uint64_t ticket;
};
PLATFORM_API void KeInitializeTimer(KTIMER* timer);
// dueTime100ns < 0 relative (the usual form), >= 0 absolute system time.
PLATFORM_API int KeSetTimer(KTIMER* timer, int64_t dueTime100ns, KDPC* dpc);
PLATFORM_API int KeSetTimerEx(KTIMER* timer, int64_t dueTime100ns, int32_t periodMs, KDPC* dpc);
PLATFORM_API int KeCancelTimer(KTIMER* timer);

// ---- pool -------------------------------------------------------------------
PLATFORM_API void* ExAllocatePoolWithTag(int poolType, size_t size, uint32_t tag);
PLATFORM_API void ExFreePoolWithTag(void* p, uint32_t tag);
PLATFORM_API void ExFreePool(void* p);
// Pool charged to the quota of the process that made the request: NULL when
// the block is larger than the quota a process has here (1 MB), as the
// kernel's call with POOL_QUOTA_FAIL_INSTEAD_OF_RAISE answers.
constexpr size_t kProcessPoolQuota = 1u << 20;
PLATFORM_API void* ExAllocatePoolWithQuotaTag(int poolType, size_t size, uint32_t tag);

// ---- time and delays ----------------------------------------------------------
// System time: 100 ns units since 1601-01-01 UTC, the virtual clock.
PLATFORM_API void KeQuerySystemTime(uint64_t* time);
// The kernel's shared user data page, read without a call.
struct KUSER_SHARED_DATA_STANDIN {
    volatile uint64_t SystemTime;
    volatile uint64_t InterruptTime;
};
PLATFORM_API const KUSER_SHARED_DATA_STANDIN* SharedUserData();
PLATFORM_API uint64_t KeQueryInterruptTime();
// Busy wait: advances the clock and runs what falls due (device models move on).
PLATFORM_API void KeStallExecutionProcessor(uint32_t microseconds);
// Sleep at passive level.
PLATFORM_API NTSTATUS KeDelayExecutionThread(const int64_t* interval100ns);

// ---- I/O manager --------------------------------------------------------------
struct DRIVER_OBJECT;
struct DEVICE_OBJECT;
struct FILE_OBJECT;

struct LIST_ENTRY {
    LIST_ENTRY* flink;
    LIST_ENTRY* blink;
};

using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* dev, struct IRP* irp, void* context);

// One stack location of an IRP: what the driver it is sent to gets
// (IoGetCurrentIrpStackLocation) and the completion routine that its caller
// set (IoSetCompletionRoutine on the next location).
struct IO_STACK_LOCATION {
    uint8_t majorFunction;
    uint8_t minorFunction;
    uint8_t flags;
    uint8_t control;          // SL_INVOKE_ON_*
    uint32_t ioControlCode;   // Parameters.DeviceIoControl.IoControlCode
    void* argument1;          // Parameters.Others.Argument1 (the URB of a USB request)
    void* argument2;
    DEVICE_OBJECT* deviceObject;
    PIO_COMPLETION_ROUTINE completionRoutine;
    void* context;
};
constexpr uint8_t SL_INVOKE_ON_CANCEL = 0x20;
constexpr uint8_t SL_INVOKE_ON_SUCCESS = 0x40;
constexpr uint8_t SL_INVOKE_ON_ERROR = 0x80;
constexpr int kIrpMaxStackSize = 8;

struct IRP {
    uint32_t magic;
    uint32_t majorFunction;   // IRP_MJ_*
    uint32_t ioControlCode;
    uint32_t inputLength;
    uint32_t outputLength;
    void* inputBuffer;
    void* outputBuffer;
    NTSTATUS status;          // IoStatus.Status
    uint64_t information;     // IoStatus.Information
    uint32_t completed;
    uint32_t pending;
    KEVENT* userEvent;        // signalled on completion, may be NULL
    void* internal;           // platform use
    // Cancel support: the Cancel flag, the cancel lock's level handed to the
    // cancel routine, and the routine itself (IoSetCancelRoutine).
    uint8_t cancel;
    KIRQL cancelIrql;
    void (*cancelRoutine)(DEVICE_OBJECT* dev, IRP* irp);
    // The list entry the current owner of the IRP may use for its queues.
    LIST_ENTRY listEntry;
    // Buffered I/O: the one system buffer of a read, write or device control
    // (input copied in, output copied back on completion).
    void* systemBuffer;
    // Parameters.Others of the current stack location: Argument3 and
    // Argument4 (drivers keep their own words there), and the information
    // class of a query or set information request.
    void* argument3;
    uint64_t argument4;
    uint32_t infoClass;
    // The device the IRP was last sent to (IoCallDriver).
    DEVICE_OBJECT* device;
    // Called once when the IRP completes (after the user event), may be NULL.
    void (*completionRoutine)(IRP* irp, void* context);
    void* completionContext;
    // Stack locations: stackCount of them; currentLocation counts from
    // stackCount + 1 (not yet sent) down to 1 (the lowest driver). IRPs of
    // IoAllocateIrp and IoBuildDeviceIoControlRequest have them; the flat
    // fields above stay the request for drivers that read those.
    int8_t stackCount;
    int8_t currentLocation;
    uint8_t ioAllocated;      // from IoAllocateIrp (freed with IoFreeIrp)
    IO_STACK_LOCATION stack[kIrpMaxStackSize];
};

// IRP_MJ_READ: length in outputLength; IRP_MJ_WRITE: length in inputLength;
// both use systemBuffer.

constexpr uint32_t IRP_MJ_CREATE = 0x00;
constexpr uint32_t IRP_MJ_CLOSE = 0x02;
constexpr uint32_t IRP_MJ_READ = 0x03;
constexpr uint32_t IRP_MJ_WRITE = 0x04;
constexpr uint32_t IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr uint32_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr uint32_t IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr uint32_t IRP_MJ_SET_INFORMATION = 0x06;
constexpr uint32_t IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr uint32_t IRP_MJ_CLEANUP = 0x12;
constexpr uint32_t IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* dev, IRP* irp);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* drv);

struct DRIVER_OBJECT {
    uint32_t magic;
    const char* name;
    PDRIVER_DISPATCH majorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
    PDRIVER_UNLOAD driverUnload;
    void* driverExtension;
    void* internal; // platform use: the image
    DEVICE_OBJECT* deviceObject; // the driver's devices, newest first (nextDevice links them)
};

struct DEVICE_OBJECT {
    uint32_t magic;
    int32_t referenceCount;
    DRIVER_OBJECT* driverObject;
    void* DeviceExtension;
    uint32_t deviceType;
    uint32_t flags;
    void* internal; // platform use
    DEVICE_OBJECT* nextDevice; // next device of the same driver
    uint32_t characteristics;
    int8_t stackSize; // stack locations an IRP sent to it needs (0 counts as 1)
};

struct FILE_OBJECT {
    uint32_t magic;
    DEVICE_OBJECT* deviceObject;
};

// Names are ASCII here ("\Device\Wempt_QALVERN"); the original's counted wide
// strings are converted by the callers that have them.
PLATFORM_API NTSTATUS IoCreateDevice(DRIVER_OBJECT* drv, uint32_t extensionSize, const char* name,
                                     uint32_t deviceType, DEVICE_OBJECT** dev);
PLATFORM_API void IoDeleteDevice(DEVICE_OBJECT* dev);
PLATFORM_API NTSTATUS IoCreateSymbolicLink(const char* linkName, const char* deviceName);
PLATFORM_API NTSTATUS IoDeleteSymbolicLink(const char* linkName);
PLATFORM_API NTSTATUS IoGetDeviceObjectPointer(const char* name, uint32_t access, FILE_OBJECT** file,
                                               DEVICE_OBJECT** dev);
PLATFORM_API void ObDereferenceObject(void* object);
PLATFORM_API void ObReferenceObject(void* object);
PLATFORM_API IRP* IoBuildDeviceIoControlRequest(uint32_t code, DEVICE_OBJECT* dev, void* in, uint32_t inLen,
                                                void* out, uint32_t outLen, int internal, KEVENT* event);
PLATFORM_API NTSTATUS IoCallDriver(DEVICE_OBJECT* dev, IRP* irp);
PLATFORM_API void IoCompleteRequest(IRP* irp, int priorityBoost);
PLATFORM_API void IoMarkIrpPending(IRP* irp);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* dev, IRP* irp);
// Sets the IRP's cancel routine (NULL clears it) and returns the old one,
// atomically.
PLATFORM_API PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);
// Marks the IRP cancelled and, when it has a cancel routine, calls it with the
// cancel lock held (the routine releases it at irp->cancelIrql). Returns 1
// when a routine was called.
PLATFORM_API int IoCancelIrp(IRP* irp);
// Releases an IRP built by IoBuildDeviceIoControlRequest once it completed
// (the I/O manager does this itself in the original).
PLATFORM_API void IoFreeIrp(IRP* irp);

// ---- IRPs with stack locations ------------------------------------------------
// An IRP of the I/O manager with `stackSize` locations (freed with IoFreeIrp).
PLATFORM_API IRP* IoAllocateIrp(int8_t stackSize, int chargeQuota);
// The bytes an IRP with `stackSize` locations takes in a driver's own memory.
PLATFORM_API uint16_t IoSizeOfIrp(int8_t stackSize);
// Makes the memory at `irp` (packetSize bytes, from IoSizeOfIrp) an IRP with
// `stackSize` locations; the driver owns and frees that memory itself.
PLATFORM_API void IoInitializeIrp(IRP* irp, uint16_t packetSize, int8_t stackSize);
// Makes an IRP that came back (its completion routine returned
// STATUS_MORE_PROCESSING_REQUIRED) ready to be sent again.
PLATFORM_API void IoReuseIrp(IRP* irp, NTSTATUS status);
PLATFORM_API IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
PLATFORM_API IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
// The routine runs when the driver below completes the IRP, on success, error
// or cancel as asked; STATUS_MORE_PROCESSING_REQUIRED from it ends the
// completion there: the IRP is the caller's again (no event, no user routine).
PLATFORM_API void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, int onSuccess,
                                         int onError, int onCancel);

// ---- registry -------------------------------------------------------------------
// The kernel's registry calls on absolute paths ("\Registry\Machine\..."), passive
// level only. Names are ASCII here; string data is UTF-16 with its NUL, as stored.
constexpr uint32_t RTL_REGISTRY_ABSOLUTE = 0;
constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;
// STATUS_SUCCESS when the key exists, STATUS_OBJECT_NAME_NOT_FOUND otherwise.
PLATFORM_API NTSTATUS RtlCheckRegistryKey(uint32_t relativeTo, const char* path);
// Writes one value (REG_SZ or REG_DWORD) into the key at `path`, which is
// created when its parent exists.
PLATFORM_API NTSTATUS RtlWriteRegistryValue(uint32_t relativeTo, const char* path, const char* valueName,
                                            uint32_t valueType, const void* valueData, uint32_t valueLength);

// Error log of the kernel (event-log entries written by drivers).
PLATFORM_API void platform_WriteEventLog(uint32_t code, const char* const* strings, int count);

} // extern "C"
