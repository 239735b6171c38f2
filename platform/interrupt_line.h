// Framework stand-in: the interrupt line per vector that device models drive
// and release, and synchronising a function with a connected interrupt.
#pragma once

#include "platform/ndis_interrupt.h"

#include <cstdint>

extern "C" {

// Runs `function`(context) at device level with the connection's service
// routine held off: an interrupt arriving meanwhile is delivered after it.
// Returns what the function returned.
using NDIS_SYNCHRONIZE_FUNCTION = uint8_t (*)(void* context);
PLATFORM_API uint8_t NdisMSynchronizeWithInterrupt(NDIS_MINIPORT_INTERRUPT* interrupt,
                                                   NDIS_SYNCHRONIZE_FUNCTION function, void* context);

} // extern "C"

namespace platform {

class Machine;

// The interrupt line of `vector`, driven by a device model. Driving a released
// line delivers the interrupt to every connection on it (an edge: latched
// connections see it once). While the line stays driven, a level-sensitive
// connection gets it again after each run of its service routine, until a
// device releases the line; a line that no service routine quiets is masked
// and reported as a storm. Releasing a line that is not driven does nothing.
PLATFORM_API void driveInterrupt(Machine* m, uint32_t vector);
PLATFORM_API void releaseInterrupt(Machine* m, uint32_t vector);
PLATFORM_API bool interruptDriven(Machine* m, uint32_t vector);
// Service-routine runs on the line of `vector` so far.
PLATFORM_API uint32_t interruptDeliveries(Machine* m, uint32_t vector);

} // namespace platform
