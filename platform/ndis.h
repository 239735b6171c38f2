// Network-driver framework stand-in: the primitives a miniport uses (memory,
// miniport timers, spin locks, work items, events, configuration over the
// registry, files, PCI configuration space, I/O-space mapping, map registers,
// shared memory, the error log). Registration of miniports, call managers and
// the connection-oriented calls live beside this header.
#pragma once

#include "platform/kernel.h"

using NDIS_STATUS = uint32_t;
using NDIS_HANDLE = void*;

// NDIS_STATUS is unsigned, so a test such as status < 0 never succeeds, even for 0xC0000001.
// Compare with the named constants instead. A nonzero value need not mean failure: the 0x0000 and
// 0x0001 groups below hold pending and informational results.
constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000;
// The request was taken but its outcome is not known yet. Buffers and context handed over with it
// must stay valid until the completion arrives.
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103;
constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = 0x00010001;
constexpr NDIS_STATUS NDIS_STATUS_NOT_COPIED = 0x00010002;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
constexpr NDIS_STATUS NDIS_STATUS_CALL_ACTIVE = 0x00010007;
// The three codes that start with 0xC000 equal the general kernel statuses for unsuccessful,
// insufficient resources and not supported. The 0xC001 codes are specific to networking.
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = 0xC0000001;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = 0xC000009A;
constexpr NDIS_STATUS NDIS_STATUS_CLOSING = 0xC0010002;
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = 0xC001000D;
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = 0xC00000BB;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PACKET = 0xC001000F;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = 0xC0010014;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = 0xC0010015;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = 0xC0010016;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = 0xC0010017;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_REMOVED = 0xC0010018;
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = 0xC0010019;
constexpr NDIS_STATUS NDIS_STATUS_FILE_NOT_FOUND = 0xC001001B;
constexpr NDIS_STATUS NDIS_STATUS_ERROR_READING_FILE = 0xC001001C;
constexpr NDIS_STATUS NDIS_STATUS_ALREADY_MAPPED = 0xC001001D;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCE_CONFLICT = 0xC001001E;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC001001F;

// Counted wide string: lengths in bytes.
struct NDIS_STRING {
    // Each char16_t takes two bytes, so a five-character name has Length 10. Length leaves out any
    // terminator, and the 16-bit field limits a string to 32767 characters.
    uint16_t Length;
    uint16_t MaximumLength;
    char16_t* Buffer;
};

// A 64-bit bus address in two halves: 0x123456000 is stored as HighPart 0x1 and LowPart
// 0x23456000. Code that uses LowPart alone loses everything above 4 GB.
struct NDIS_PHYSICAL_ADDRESS {
    uint32_t LowPart;
    uint32_t HighPart;
};

extern "C" {

// ---- memory ----------------------------------------------------------------
PLATFORM_API NDIS_STATUS NdisAllocateMemoryWithTag(void** va, uint32_t length, uint32_t tag);
// The length must be the one given at allocation, so the caller has to remember it. Memory from
// NdisAllocateMemoryWithTag is freed with flags 0.
PLATFORM_API void NdisFreeMemory(void* va, uint32_t length, uint32_t flags);
PLATFORM_API void NdisZeroMemory(void* p, size_t len);
PLATFORM_API void NdisMoveMemory(void* dst, const void* src, size_t len);

// ---- miniport timers ----------------------------------------------------------
using PNDIS_TIMER_FUNCTION = void (*)(void* systemSpecific1, void* context, void* systemSpecific2,
                                      void* systemSpecific3);
// The timer and its DPC are embedded, so this storage must outlive any queued expiry. Cancel the
// timer before freeing the structure that contains it. The callback runs as a DPC and must not
// block.
struct NDIS_MINIPORT_TIMER {
    KTIMER timer;
    KDPC dpc;
    PNDIS_TIMER_FUNCTION function;
    // Reaches the callback as its second argument, after systemSpecific1.
    void* context;
    NDIS_HANDLE miniport;
};
PLATFORM_API void NdisMInitializeTimer(NDIS_MINIPORT_TIMER* timer, NDIS_HANDLE miniport,
                                       PNDIS_TIMER_FUNCTION function, void* context);
PLATFORM_API void NdisMSetTimer(NDIS_MINIPORT_TIMER* timer, uint32_t ms);
// Unlike NdisMSetTimer, which fires once per call, this rearms itself after every period until it
// is cancelled.
PLATFORM_API void NdisMSetPeriodicTimer(NDIS_MINIPORT_TIMER* timer, uint32_t ms);
// *cancelled: 1 when the timer was still queued.
PLATFORM_API void NdisMCancelTimer(NDIS_MINIPORT_TIMER* timer, int* cancelled);

// ---- spin locks -------------------------------------------------------------
struct NDIS_SPIN_LOCK {
    KSPIN_LOCK spinLock;
    // The interrupt level to restore on release. It is kept in the lock rather than by the caller,
    // so only the current holder may rely on it.
    KIRQL oldIrql;
};
PLATFORM_API void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
PLATFORM_API void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
PLATFORM_API void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
PLATFORM_API void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
// For callers already at dispatch level, such as timer callbacks. It skips raising and saving the
// interrupt level, so pair it with NdisDprReleaseSpinLock; the plain release would restore an
// oldIrql that this acquire did not set.
PLATFORM_API void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock);
PLATFORM_API void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock);

// ---- work items and events -------------------------------------------------
struct NDIS_WORK_ITEM;
using NDIS_PROC = void (*)(NDIS_WORK_ITEM* item, void* context);
// Storage belongs to the caller and must stay valid until Routine has been called. Routine
// receives the item itself, so it can free or reuse it. Callers supply only the routine and
// context through NdisInitializeWorkItem.
struct NDIS_WORK_ITEM {
    void* Context;
    NDIS_PROC Routine;
    uint32_t magic;
    uint32_t queued;
    uint64_t ticket;
};
PLATFORM_API void NdisInitializeWorkItem(NDIS_WORK_ITEM* item, NDIS_PROC routine, void* context);
// Moves work from dispatch level to a system worker thread, where the routine may block, for
// example in NdisMSleep or NdisWaitEvent.
PLATFORM_API NDIS_STATUS NdisScheduleWorkItem(NDIS_WORK_ITEM* item);

struct NDIS_EVENT {
    KEVENT event;
};
PLATFORM_API void NdisInitializeEvent(NDIS_EVENT* ev);
PLATFORM_API void NdisSetEvent(NDIS_EVENT* ev);
// A set event stays signalled until it is reset. Reset it before starting the operation to be
// waited for; resetting afterwards could erase a completion that has already arrived.
PLATFORM_API void NdisResetEvent(NDIS_EVENT* ev);
// 0 ms waits forever; returns 1 when signalled.
PLATFORM_API int NdisWaitEvent(NDIS_EVENT* ev, uint32_t ms);

// Takes microseconds, while the timers and NdisWaitEvent take milliseconds: a 10 ms pause is 10000
// here. It gives up the processor, so it may not be called at dispatch level or with a spin lock
// held.
PLATFORM_API void NdisMSleep(uint32_t microseconds);
// Busy-waits without yielding, so it works at raised interrupt level but should be kept to very
// short hardware delays.
PLATFORM_API void NdisStallExecution(uint32_t microseconds);
// Counts in units of 100 nanoseconds, so one second is a difference of 10000000.
PLATFORM_API void NdisGetCurrentSystemTime(uint64_t* time);

// ---- configuration over the registry ------------------------------------------
enum NDIS_PARAMETER_TYPE : uint32_t {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
    NdisParameterBinary = 4,
};
struct BINARY_DATA {
    uint16_t Length;
    void* Buffer;
};
struct NDIS_CONFIGURATION_PARAMETER {
    // Selects the valid union member: both integer types use IntegerData, both string types use
    // StringData, and binary uses BinaryData. Check it before reading, since the members share
    // storage.
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        uint32_t IntegerData;
        NDIS_STRING StringData;
        BINARY_DATA BinaryData;
    } ParameterData;
};
// Opens the configuration of the adapter whose registry key the framework
// handed the miniport at initialisation (a WrapperConfigurationContext).
PLATFORM_API void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* handle, NDIS_HANDLE wrapperContext);
// The subkey has its own handle, which needs its own NdisCloseConfiguration call.
PLATFORM_API void NdisOpenConfigurationKeyByName(NDIS_STATUS* status, NDIS_HANDLE handle,
                                                 const NDIS_STRING* name, NDIS_HANDLE* subKey);
PLATFORM_API void NdisCloseConfiguration(NDIS_HANDLE handle);
// The parameter stays valid until the configuration handle is closed.
PLATFORM_API void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** param,
                                        NDIS_HANDLE handle, const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type);
PLATFORM_API void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE handle, const NDIS_STRING* keyword,
                                         const NDIS_CONFIGURATION_PARAMETER* param);
// The returned address belongs to the configuration handle. Copy it out before closing, and check
// both status and length first.
PLATFORM_API void NdisReadNetworkAddress(NDIS_STATUS* status, void** address, uint32_t* length,
                                         NDIS_HANDLE handle);

// ---- files ----------------------------------------------------------------------
// Paths name files of the machine's driver file directory; the framework can
// open and map existing files only (no create, no extend).
PLATFORM_API void NdisOpenFile(NDIS_STATUS* status, NDIS_HANDLE* file, uint32_t* length, const NDIS_STRING* name,
                               NDIS_PHYSICAL_ADDRESS highest);
PLATFORM_API void NdisCloseFile(NDIS_HANDLE file);
// A file has one mapping at a time; mapping it again before NdisUnmapFile gives
// NDIS_STATUS_ALREADY_MAPPED. Unmap before closing.
PLATFORM_API void NdisMapFile(NDIS_STATUS* status, void** mapped, NDIS_HANDLE file);
PLATFORM_API void NdisUnmapFile(NDIS_HANDLE file);

// ---- PCI, I/O space, DMA ------------------------------------------------------------
PLATFORM_API uint32_t NdisReadPciSlotInformation(NDIS_HANDLE miniport, uint32_t slot, uint32_t offset, void* buffer,
                                                 uint32_t length);
PLATFORM_API uint32_t NdisWritePciSlotInformation(NDIS_HANDLE miniport, uint32_t slot, uint32_t offset,
                                                  const void* buffer, uint32_t length);
// Device memory must be mapped before the READ_REGISTER and WRITE_REGISTER calls can reach it.
// Keep va and length, because the unmap needs the same pair.
PLATFORM_API NDIS_STATUS NdisMMapIoSpace(void** va, NDIS_HANDLE miniport, NDIS_PHYSICAL_ADDRESS pa, uint32_t length);
PLATFORM_API void NdisMUnmapIoSpace(NDIS_HANDLE miniport, void* va, uint32_t length);
// The result is a void pointer, but the port calls take uintptr_t, so cast it and add the register
// offset: offset 4 is reached at the cast base plus 4.
PLATFORM_API NDIS_STATUS NdisMRegisterIoPortRange(void** portOffset, NDIS_HANDLE miniport, uint32_t initialPort,
                                                  uint32_t numberOfPorts);
PLATFORM_API void NdisMDeregisterIoPortRange(NDIS_HANDLE miniport, uint32_t initialPort, uint32_t numberOfPorts,
                                             void* portOffset);
PLATFORM_API NDIS_STATUS NdisMAllocateMapRegisters(NDIS_HANDLE miniport, uint32_t dmaChannel, uint8_t dmaSize,
                                                   uint32_t physicalMapRegistersNeeded, uint32_t maximumBufferSize);
PLATFORM_API void NdisMFreeMapRegisters(NDIS_HANDLE miniport);
// Returns no status, so failure shows as a null *va. The processor uses va and the device is given
// pa; keep both, with length and cached, for the matching free.
PLATFORM_API void NdisMAllocateSharedMemory(NDIS_HANDLE miniport, uint32_t length, int cached, void** va,
                                            NDIS_PHYSICAL_ADDRESS* pa);
PLATFORM_API void NdisMFreeSharedMemory(NDIS_HANDLE miniport, uint32_t length, int cached, void* va,
                                        NDIS_PHYSICAL_ADDRESS pa);

// Register and port access: routed to the device model that owns the address.
PLATFORM_API uint8_t READ_REGISTER_UCHAR(volatile uint8_t* reg);
PLATFORM_API uint16_t READ_REGISTER_USHORT(volatile uint16_t* reg);
PLATFORM_API uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg);
PLATFORM_API void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t v);
PLATFORM_API void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t v);
PLATFORM_API void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t v);
PLATFORM_API uint8_t READ_PORT_UCHAR(uintptr_t port);
PLATFORM_API uint16_t READ_PORT_USHORT(uintptr_t port);
PLATFORM_API uint32_t READ_PORT_ULONG(uintptr_t port);
PLATFORM_API void WRITE_PORT_UCHAR(uintptr_t port, uint8_t v);
PLATFORM_API void WRITE_PORT_USHORT(uintptr_t port, uint16_t v);
PLATFORM_API void WRITE_PORT_ULONG(uintptr_t port, uint32_t v);
// Byte strings from and to one port (the string I/O instructions).
PLATFORM_API void READ_PORT_BUFFER_UCHAR(uintptr_t port, uint8_t* buffer, uint32_t count);
PLATFORM_API void WRITE_PORT_BUFFER_UCHAR(uintptr_t port, const uint8_t* buffer, uint32_t count);

// ---- error log ----------------------------------------------------------------------
PLATFORM_API void NdisWriteErrorLogEntry(NDIS_HANDLE miniport, uint32_t errorCode, uint32_t numberOfValues, ...);

} // extern "C"
