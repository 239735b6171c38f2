// Framework stand-in for a miniport's interrupt: the interrupt object behind
// an NDIS_MINIPORT_INTERRUPT, its registration on a vector of the machine,
// and a simulated interrupt line. A raised line runs the registered driver's
// ISR handler at device level; when that asks for it, the handle-interrupt
// handler follows as a deferred call at dispatch level (at most one queued).
#pragma once

#include "platform/ndis_request.h"

#include <cstdint>

enum NDIS_INTERRUPT_MODE : uint32_t {
    NdisInterruptLevelSensitive = 0,
    NdisInterruptLatched = 1,
};

// The kernel interrupt object (the platform's record of one connection).
struct KINTERRUPT {
    uint32_t magic;
    uint32_t vector;
    uint32_t level;
    uint32_t mode;
    uint32_t shared;
    uint32_t requestIsr;
    void* adapter; // the framework's adapter (platform::MiniportAdapter*)
    uint32_t dpcQueued;
    uint64_t dpcTicket;
};

// Owned by the caller; its first field is the kernel interrupt object, NULL
// while nothing is connected.
struct NDIS_MINIPORT_INTERRUPT {
    KINTERRUPT* InterruptObject;
    KINTERRUPT object; // storage of the connection
};

extern "C" {

PLATFORM_API NDIS_STATUS NdisMRegisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt, NDIS_HANDLE miniport,
                                                uint32_t vector, uint32_t level, uint8_t requestIsr,
                                                uint8_t shared, NDIS_INTERRUPT_MODE mode);
PLATFORM_API void NdisMDeregisterInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt);

} // extern "C"

namespace platform {

class Machine;

// The machine's next NdisMRegisterInterrupt answers `status` without connecting.
PLATFORM_API void scriptRegisterInterrupt(Machine& m, NDIS_STATUS status);
// Raises the line of `vector` on the machine: queues the ISR of every
// connection on it, with the adapter's image attached (run them with the
// scheduler). Returns the connections reached. A connection still there when
// its image unloads (or, without an image, when the machine goes) is reported.
PLATFORM_API int raiseInterrupt(Machine* m, uint32_t vector);
// Connections on the machine (all vectors).
PLATFORM_API int connectedInterrupts(Machine* m);

} // namespace platform
