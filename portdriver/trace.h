// Trace link of the port driver: the registration with the maintenance driver
// under a configurable device name, the mapping of "Logging" to the debug
// mask, and the dumps of the serial device records. Every trace line carries
// one debug-mask bit; the line is formatted only when that bit is set.
#pragma once

#include "sys/base/dbg.h"

#include <cstdint>

// Name and version the driver registers with.
constexpr const char* kSarnelName = "SARNEL";
constexpr const char* kSarnelVersion = "Port Driver portdrv/3.srv/nt 214-305";

// True when bit `bit` of the driver's debug mask is set.
inline bool ptOn(unsigned bit) {
    dbgCurrentHandle = &dbgDriverHandle;
    return (dbgDriverHandle.dbgMask >> bit) & 1u;
}

// One text line of class (bit + 1) x 0x100; the caller has tested the bit.
void ptPrint(unsigned bit, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Trace a line when its bit is set.
#define PT(bit, ...)                                                                                         \
    do {                                                                                                     \
        if (ptOn(bit)) ptPrint(bit, __VA_ARGS__);                                                            \
    } while (0)

struct SerialExtension;

void dbgAttach();
void dbgSetLevel(uint32_t level);
void dbgDetach();
void dbgExit();
// The log sink that passes a line to the maintenance driver's print entry.
void dbgForward(const char* first, ...);
void Dump(const SerialExtension* ext);
void DumpAll();
