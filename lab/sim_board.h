// An active board of the lab on a simulated machine (lab/lab_board.h): one
// shared-memory card per controller model, whose firmware side is that model,
// the cards' RAM windows and control ports on the machine's bus, and the
// plug-and-play device with the resource lists the adapter layer takes.
#pragma once

#include "lab/lab_board.h"
#include "platform/cm_resources.h"
#include "platform/kernel.h"
#include "platform/ndis.h"
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/shm_card.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace lab {

class SimBoard {
public:
    // Board `index` of the machine (its address ranges follow from it).
    SimBoard(platform::Machine* machine, uint32_t index, uint32_t cardType,
             const std::vector<sim::IdiController*>& controllers);
    ~SimBoard();
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    // What the board's setup writes under the adapter's key (registry text):
    // the polling interval and each controller's line key (a basic-rate
    // line names its B channels, each with a key of its own).
    static std::string setupValues(const std::string& adapterKey, uint32_t cardType);

    // The miniport adapter sits on the board: its physical device, the
    // device's hardware identification and its resource lists.
    void attach(NDIS_HANDLE miniport);
    // Every card's processor stops (until the driver boots it again).
    void trap();

private:
    platform::Machine* machine_;
    uint32_t cardType_;
    uint64_t memory_;
    uint32_t port_;
    NDIS_HANDLE miniport_ = nullptr;
    DEVICE_OBJECT pdo_{};
    CmResourceList resources_{};
    std::vector<std::unique_ptr<sim::SharedMemoryCard>> cards_;
    std::vector<std::unique_ptr<sim::CardControllerLink>> links_;
};

} // namespace lab
