// Starting and stopping the soft stack for tests as the passive adapter's
// card layer does it (buffers, locks, timers, channel providers, stack_init,
// the tick), and the test request entry: it takes the stack lock, hands an
// entity request to the entity layer and arms the zero-delay timer, as the
// adapter's IDI request function does.
#pragma once

#include "records/idi.h"
#include "softstack/passive.h"
#include "tests/support/soft_channel.h"

#include <cstdint>

namespace softtest {

struct SoftStack {
    PassiveAdapter adapter;
    SoftProvider provider;
};

// Brings the stack up over the software provider; false when the message
// pool could not be had.
bool softStackStart(SoftStack* s, uint32_t adapterNumber = 0, uint8_t terminalEndpoints = 1);
// Stops the tick and the zero-delay timer, releases the layer-2 instances and
// frees what the start allocated.
void softStackStop(SoftStack* s);

// The request function of IDI users in the tests.
void softStackRequest(ENTITY* e);

} // namespace softtest
