// Stand-in for the passive adapter's card-layer interface: it keeps the
// contract the IDI binding relies on (add, remove, the request function and
// its synchronous answers) without the host-side protocol stack behind it.
// Entity requests go to a behavioural IDI controller model.
#pragma once

#include "records/idi.h"

#include <cstdint>
#include <string>

namespace sim {
class IdiController;

struct PassiveStandinConfig {
    uint32_t cardType = 3;    // row of the card-type table
    std::string name;         // configured adapter name; empty: the model name
    uint32_t serial = 0x4711;
    bool hardwareFails = false; // the hardware start fails
};

// Settings of the next cliAddDevice.
void passiveStandinConfigure(const PassiveStandinConfig& cfg);
// The model behind the added adapter (NULL when none), for scripting answers.
IdiController* passiveStandinController();
// What IDI_SYNC_REQ_PORTDRV_HOOK stored.
const uint8_t* passiveStandinHook();
bool passiveStandinStopped();
uint32_t passiveStandinRestarts();
} // namespace sim

// The card-layer interface of the passive adapter.
int cliAddDevice(void** adapterHandle, IdiRequestFunc* request, const char* deviceKey, void* physicalDevice,
                 void* nextDevice, uint32_t adapterIndex);
void cliRemoveDevice(void* adapterHandle);
void cliIdiRequestEntry(ENTITY* e);
