// A driver's trace connection to the maintenance driver of the current
// machine with every class on, and, for programs without a test fixture
// (the fuzzers), a machine entered on this thread that has one.
#pragma once

#include "platform/machine.h"
#include "platform/qalvern.h"
#include "sys/base/dbg.h"

#include <cstring>

// Installs the maintenance driver on `m` and connects the driver's trace to it,
// every class on.
inline void connectTraceAllClasses(platform::Machine& m) {
    std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
    dbgDriverHandle.interfaceVersion = 1;
    dbgCurrentHandle = &dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    m.installQalvern();
    dbgConnect("Telbrix", "1.0");
    dbgSetMask(0xFFFFFFFFu);
}

struct TracedMachine {
    platform::Machine machine{"fuzz"};
    platform::MachineScope scope{&machine};
    TracedMachine() { connectTraceAllClasses(machine); }
    // Drops the records kept so far (a fuzzer does after every input).
    void forget() { machine.qalvern()->clear(); }
};
