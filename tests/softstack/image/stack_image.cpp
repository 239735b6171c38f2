// A driver image carrying the soft stack for the two-machine tests: its entry
// connects the trace client and starts the stack over the software provider
// with the raw layer 2; its unload stops the stack. Each machine loads its own
// copy, so every driver-wide record of the stack is per machine.
#include "records/idi.h"
#include "softstack/entity.h"
#include "softstack/msg.h"
#include "sys/base/dbg.h"
#include "tests/support/raw_l2.h"
#include "tests/support/soft_stack.h"

#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

softtest::SoftStack stack;

void unload(DRIVER_OBJECT*) {
    softtest::softStackStop(&stack);
    dbgDeregister();
}

} // namespace

DRIVER_EXPORT NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char* registryPath) {
    drv->driverUnload = unload;
    dbgConnect(registryPath && *registryPath ? registryPath : "Stack", "1.0 (2026-12-17/02:00)");
    dbgSetMask(0xFFFFFFFF);
    softtest::rawL2Install(3);
    return softtest::softStackStart(&stack) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The machine's request function.
DRIVER_EXPORT void StackRequest(ENTITY* e) {
    softtest::softStackRequest(e);
}

// Occupied entity slots, free message chunks, the Id the next CREATEID hands out.
DRIVER_EXPORT void StackCounts(uint32_t* entities, uint32_t* freeChunks) {
    *entities = ent_table.count;
    *freeChunks = msg_free_count();
}
