// A board of the lab on a simulated machine, as the product image's board
// families drive it: a port-I/O BRI board (card type 21, behind its PLX 9050)
// or a PRI board (card types 23 to 25 and 43, revision 2: 54 and 56), or a
// board behind a PLX 9054-type bridge with its FPGA (the analog card types
// 77, 78, 89, 90, 92, 93 and 104 to 109, the 4BRI card types 22 and 52, 53,
// 55, 60, 61, 63, 87, 88 and 99 to 103, the multi-PRI card types 79, 81,
// 83, 85 and 110 to 114 in shared-memory or VIDI mode, each controller of the
// board in its own slot of the card RAM, and the PRI rev.3 card types 70 to 75,
// 94 to 98 and 115 to 118, whose VPD names the subtype that makes a PCI type its PCI
// Express form and whose controller model follows the exchange the card
// boots with: shared memory or DMA rings), whose card firmware is a controller model (one
// per controller) on the network model, the board's
// ports or windows and interrupt line on the machine's bus, and the
// plug-and-play device with the hardware identification and the resource
// lists the adapter layer takes. The driver loads the board's firmware from
// the machine's driver directory, where the lab writes its firmware set
// (lab/firmware_set.h).
#pragma once

#include "platform/cm_resources.h"
#include "platform/kernel.h"
#include "platform/ndis.h"
#include "sim/bri_board.h"
#include "sim/card_mgmt.h"
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/plx_board.h"
#include "sim/pri_board.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace lab {

class SimBoard {
public:
    // The card types the lab has a simulated board for, and their list in
    // the lab's words.
    static bool modelled(uint32_t cardType);
    static const char* modelledList();
    // The board families whose driver exchanges over VIDI DMA unless the
    // adapter's vidi_mode is 0 (multi-PRI, PRI rev.3): that load reads no
    // selftest word, and its interrupt test waits for the card's
    // announcement on the rings.
    static bool exchangesOverVidi(uint32_t cardType);

    // Board `index` of the machine (its addresses and interrupt line follow
    // from it) of a modelled card type, one controller model per controller
    // of the type.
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
    // device's hardware identification, its PCI function and resource lists.
    void attach(NDIS_HANDLE miniport);
    // The card's processor stops (until the driver loads it again).
    void trap();
    // Only the processor of controller `n` of a board with one per
    // controller (4BRI, multi-PRI) stops; false: the board has no such one.
    bool trapController(uint32_t n);
    // The `count` loads of the board after the next `passed` ones fail as
    // `how` says (its first controller's selftest, or its interrupt test);
    // the load after them succeeds.
    void failLoads(int count, sim::SharedMemoryCard::StartFault how, int passed = 0);
    // The `count` loads after the next `passed` ones are refused by the
    // board: a PRI board's boot loader reports its board selftest failed,
    // the FPGA of a board behind a bridge never signals done. False: the
    // board has neither (the port-I/O BRI board).
    bool refuseLoads(int count, int passed = 0);
    // The card takes the next `count` signalling ASSIGNs after the next
    // `answered` ones and answers them `answerAfterMs` later (0: never).
    void leaveSignallingAssignsUnanswered(int count, int answered = 0, uint32_t answerAfterMs = 0);
    // The same for the network entities' ASSIGNs, or their REMOVEs.
    void leaveNetworkAssignsUnanswered(int count, int answered = 0, uint32_t answerAfterMs = 0);
    void leaveNetworkRemovesUnanswered(int count, int answered = 0, uint32_t answerAfterMs = 0);
    // The card's firmware writes a text to its log: while the driver has the
    // card's "Log Buffer" event on, the card sends it as a trace record on
    // its management entities (time stamp: the card's milliseconds `ms`).
    void cardLog(const std::string& text, uint32_t ms);
    // The serial number the driver reads from the board (flash block, bridge
    // registers or VPD EEPROM; 0 on the 4BRI, multi-PRI and analog boards,
    // whose EEPROM holds none), whether the driver keeps a list of the
    // board's controllers (4BRI and multi-PRI boards, even of one controller:
    // their names carry the controller's number) and the card memory a dump
    // of its first controller holds (the window a multi-PRI controller maps,
    // half a second-generation 4BRI board's memory).
    uint32_t serial() const;
    bool listsControllers() const;
    uint32_t memoryLength() const;

private:
    // The shared-memory card of the board's first controller (none: a board
    // without one).
    sim::SharedMemoryCard* firstCard();
    static constexpr size_t kMaxLogText = 100;
    static std::vector<uint8_t> logRecord(const std::string& text, uint32_t ms);
    static std::vector<uint8_t> startRecord(const std::string& text, uint32_t ms);
    platform::Machine* machine_;
    uint32_t cardType_;
    uint32_t serial_;
    NDIS_HANDLE miniport_ = nullptr;
    DEVICE_OBJECT pdo_{};
    std::unique_ptr<sim::PortBriBoard> bri_;
    std::unique_ptr<sim::PriBoard> pri_;
    std::unique_ptr<sim::CardControllerLink> link_;
    // The card firmware's management tree (trace variables, configuration
    // lines), and its start-up log served at registration.
    std::unique_ptr<sim::CardManagement> mgmt_;
    std::unique_ptr<sim::PlxBoard> plx_;
    // The links of a bridge board's further controllers (the first is link_).
    std::vector<std::unique_ptr<sim::CardControllerLink>> slotLinks_;
    // A multi-PRI board's controllers on their DMA fronts (VIDI mode).
    std::vector<std::unique_ptr<sim::CardControllerLink>> vidiLinks_;
    // The front the first controller's link serves (PRI rev.3: it follows
    // the exchange the card booted with).
    sim::CardFront* linked_ = nullptr;
};

} // namespace lab
