// The soft stack of the layer-2 benchmarks: log lines go nowhere, the
// adapters are cleared and the stack starts over the software channel
// provider with the protocols of l2/ (null when it could not start); and
// its stop.
#pragma once

#include "platform/machine.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "tests/support/l2_stack.h"
#include "tests/support/soft_stack.h"

#include <cstring>
#include <memory>

namespace bench {

inline std::unique_ptr<softtest::SoftStack> startL2Stack() {
    std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
    dbgDriverHandle.interfaceVersion = 1;
    dbgCurrentHandle = &dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    softtest::configureL2Stack();
    auto stack = std::make_unique<softtest::SoftStack>();
    if (!softtest::softStackStart(stack.get())) return nullptr;
    return stack;
}

// Stops the stack and clears what it left on the clock and the verifier.
inline void stopL2Stack(softtest::SoftStack* stack) {
    softtest::softStackStop(stack);
    platform::Scheduler::instance().reset();
    platform::verifierTake();
}

} // namespace bench
