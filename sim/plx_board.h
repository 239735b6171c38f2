// A board behind a PLX 9054-type bridge as the analog and 4BRI families
// see it: the bridge's registers (memory window, optionally an I/O port
// alias) with the FPGA on the control half-word, the card's control area
// (processor control, interrupt register, FPGA information block) and one
// card RAM shared by the board's controllers, each running the card firmware
// model in its own slot (interface area at slot + 0x1000). The card's
// interrupt raises the bridge's local interrupt until the interrupt register
// is written 0; the processor runs after 1 then 3 in its control register
// and stops on 0 or on a reset pulse.
#pragma once

#include "platform/cm_resources.h"
#include "sim/fpga.h"
#include "sim/plx9054.h"
#include "sim/shm_card.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
class Machine;
struct PciFunction;
}

namespace sim {

class PlxBoard {
public:
    struct Config {
        uint32_t index = 0;             // board number on the bus (its addresses follow from it)
        uint32_t memoryLength = 0x1000000;
        uint32_t controllers = 1;
        uint32_t slotSize = 0x11000;    // controller n's slot at n * slotSize
        uint32_t processorRegister = 0x200;
        uint32_t interruptRegister = 0x400;
        std::vector<uint32_t> clearedAtStop{0x000};
        uint32_t ctlLength = 0x40000;
        uint32_t rstLength = 512;
        bool ioPorts = false;           // the bridge registers also as an I/O port range
        bool pciExpress = false;        // a PCI Express capability in the configuration space
        uint32_t vector = 0;            // interrupt line (0: none)
        uint32_t level = 9;
        uint8_t interruptLine = 11;     // configuration byte 0x3C
        bool resetClearsInterruptLine = false;
        bool lbrd0Unreadable = false;
        FpgaModel::Config fpga;         // expectedBytes: the bitstream's length
        std::vector<uint32_t> fpgaInfo{8, 1, 4, 4, 1, 2, 0, 0x0E030A07, 0x21};
    };

    PlxBoard(platform::Machine* machine, const Config& cfg);
    ~PlxBoard();
    PlxBoard(const PlxBoard&) = delete;
    PlxBoard& operator=(const PlxBoard&) = delete;

    SharedMemoryCard& card(uint32_t controller = 0) { return *cards_[controller]; }
    uint8_t* memory() { return memory_.data(); }
    uint32_t memorySize() const { return uint32_t(memory_.size()); }
    const CmResourceList& resources() const { return resources_; }
    platform::PciFunction* pci() { return pci_; }
    FpgaModel& fpga() { return *fpga_; }
    Plx9054& bridge() { return *bridge_; }
    FpgaControlArea& control() { return *control_; }
    uint32_t portBase() const { return portBase_; }
    bool processorRunning() const { return running_; }
    uint32_t processorStarts() const { return starts_; }
    bool interruptPending() const { return pending_; }
    // Controllers whose card raised its interrupt since the last acknowledge.
    uint32_t raisedMask() const { return raised_; }
    // The card CPU of a controller traps: the trap record at its slot's 0x80
    // and 0x90, the log ring named by the slot's words 0x70 to 0x78 (card
    // addresses relative to the slot).
    void trap(uint32_t controller = 0);

private:
    void controlWrite(uint32_t offset, uint32_t value);
    void stopProcessor();
    void put32(uint32_t at, uint32_t v);

    platform::Machine* machine_;
    Config cfg_;
    std::vector<uint8_t> memory_;
    std::vector<std::unique_ptr<SharedMemoryCard>> cards_;
    std::unique_ptr<FpgaModel> fpga_;
    std::unique_ptr<FpgaControlArea> control_;
    std::unique_ptr<Plx9054> bridge_;
    platform::PciFunction* pci_ = nullptr;
    CmResourceList resources_{};
    uint64_t ramPhys_, rstPhys_, ctlPhys_;
    uint32_t portBase_ = 0;
    uint32_t lastProcessor_ = 0;
    bool running_ = false;
    uint32_t starts_ = 0;
    bool pending_ = false;
    uint32_t raised_ = 0;
};

// The board of an analog card type (77, 78, 89, 90, 92, 93, 104 to 109).
PlxBoard::Config analogBoardConfig(uint32_t cardType);
// The board of a 4BRI card type with its number of controllers: the first
// generation (22, 52) or the second (PCI boards with the I/O port alias,
// 99 to 102 on PCI Express).
PlxBoard::Config qBriBoardConfig(uint32_t cardType, uint32_t controllers);

} // namespace sim
