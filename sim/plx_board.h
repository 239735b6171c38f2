// A board behind a PLX 9054-type bridge as the analog and 4BRI families
// see it: the bridge's registers (memory window, optionally an I/O port
// alias) with the FPGA on the control half-word, the card's control area
// (processor control, interrupt register, FPGA information block) and one
// card RAM shared by the board's controllers, each running the card firmware
// model in its own slot (interface area at slot + 0x1000). The card's
// interrupt raises the bridge's local interrupt until the interrupt register
// is written 0; the processor runs after 1 then 3 in its control register
// and stops on 0 or on a reset pulse.
//
// The PRI rev.3 configuration: the processor register at control 0x20000
// (bits 0 and 1 run the CPU, bits 7 to 15 release the DSPs, whose register
// groups answer in the control area), the start signature and boot count at
// card RAM 0x480, a VPD EEPROM with the card subtype, the doorbell, stop
// handshake and FPGA line as on the multi-PRI boards.
//
// The multi-PRI configuration differs: 64 MB of card memory seen through an
// 8 MB window whose base the bridge's local window register (0x04) moves,
// the processor held by bit 27 of its control register and released once
// bits 27 and 28 are clear, one doorbell bit per controller in place of the
// interrupt register, the start signature and boot count in controller 0's
// interface area, the stop handshake on its byte 0x11, and the configured
// FPGA toggling its local interrupt line. A controller whose configuration
// block announces DMA rings at a boot gets the card's DMA front in front of
// its controller model (request counter at its slot's 0x68, its doorbell
// bit rung by the front).
#pragma once

#include "platform/cm_resources.h"
#include "platform/windowed_memory.h"
#include "sim/fpga.h"
#include "sim/plx9054.h"
#include "sim/shm_card.h"
#include "sim/vidi_card.h"
#include "sim/vpd_eeprom.h"

#include <cstdint>
#include <functional>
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
        uint32_t infoAt = 0x800;        // the information block in the control area
        uint32_t pcmOffset = 0xFF00;    // the controllers' PCM area in their interface area
        // Card memory beyond the window (0: the window shows all of it).
        uint32_t cardMemoryLength = 0;
        bool holdBit = false;           // processor control by its hold bits 27 and 28
        bool doorbell = false;          // controller n rings doorbell bit n
        bool startSignature = false;    // 0x88888888 and the boot count at interface + 0x200, 0x210
        bool stopHandshake = false;     // the firmware answers 2 in interface byte 0x11 with 0
        bool fpgaBeat = false;          // the configured FPGA toggles its local interrupt line
        // Card RAM addresses of the start signature and the boot count.
        uint32_t signatureAt = 0x1000 + 0x200;
        uint32_t bootCountAt = 0x1000 + 0x210;
        // PRI rev.3: DSPs fitted (bit n: DSP n of the groups at control
        // 0x800, 0x840, 0x1000, 0x1040 and 0, seven each); they answer on
        // their 16-bit data and address registers while bits 7 to 15 of
        // the processor register release them.
        uint32_t dsps = 0;
        // A VPD EEPROM with this card subtype (-1: none) and serial number.
        int vpdSubtype = -1;
        uint32_t vpdSerial = 0;
        // A broken RAM cell: these bits of the byte at `ramFaultAt` read 0
        // through the host's register accesses.
        uint32_t ramFaultAt = 0;
        uint8_t ramFaultMask = 0;
    };

    PlxBoard(platform::Machine* machine, const Config& cfg);
    ~PlxBoard();
    PlxBoard(const PlxBoard&) = delete;
    PlxBoard& operator=(const PlxBoard&) = delete;

    SharedMemoryCard& card(uint32_t controller = 0) { return *cards_[controller]; }
    uint32_t controllers() const { return uint32_t(cards_.size()); }
    // The front the controller's model sits behind since the last boot: the
    // DMA front when the host asked for DMA rings, else the shared memory.
    CardFront& front(uint32_t controller = 0);
    // The controller's DMA front (null until a boot asked for it).
    VidiCard* vidiCard(uint32_t controller = 0) { return controller < vidi_.size() ? vidi_[controller].get() : nullptr; }
    // Told of a controller's DMA front when a boot first creates it (before
    // it takes its rings), so that a controller model can be joined to it.
    void onVidiFront(std::function<void(uint32_t controller, VidiCard& front)> fn) { vidiCreated_ = std::move(fn); }
    // The whole card memory (behind the window on a windowed board).
    uint8_t* memory() { return window_ ? window_->card() : faultyRam_ ? faultyRam_ : memory_.data(); }
    uint32_t memorySize() const {
        return window_ ? window_->cardLength() : faultyRam_ ? cfg_.memoryLength : uint32_t(memory_.size());
    }
    // The host's movable window (null on a board without one).
    platform::WindowedMemory* window() { return window_.get(); }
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
    // Multi-PRI: boots that wrote the start signature, stop handshakes
    // answered; the firmware can be told not to answer the handshake, the
    // FPGA not to drive its local interrupt line.
    uint32_t bootCount() const { return boots_; }
    uint32_t stopsAnswered() const { return stops_; }
    void answerStops(bool on) { answerStops_ = on; }
    void fpgaSilent(bool silent) { fpgaSilent_ = silent; }
    // Called after every processor start, once the fronts are set up.
    std::function<void()> onBoot;
    // The VPD EEPROM (null without one).
    VpdEeprom* vpd() { return vpd_.get(); }
    // The card's memory test program: the processor's first start runs it
    // in place of the firmware (null: none).
    void runTestProgram(MemTestProgram* p) { testProgram_ = p; }

private:
    void controlWrite(uint32_t offset, uint32_t value);
    void stopProcessor();
    void put32(uint32_t at, uint32_t v);
    void startProcessor();
    bool localLine();
    void tick();
    void raise(uint32_t controller);
    void startVidi(uint32_t controller);
    bool dspRead(uint32_t offset, uint32_t& value);

    platform::Machine* machine_;
    Config cfg_;
    std::vector<uint8_t> memory_;
    std::unique_ptr<platform::WindowedMemory> window_;
    uint8_t* faultyRam_ = nullptr; // the RAM with a broken cell (freed with its region)
    std::vector<std::unique_ptr<SharedMemoryCard>> cards_;
    std::vector<std::unique_ptr<VidiCard>> vidi_;
    std::function<void(uint32_t, VidiCard&)> vidiCreated_;
    uint32_t vidiMask_ = 0; // controllers that run the DMA front since the last boot
    std::unique_ptr<FpgaModel> fpga_;
    std::unique_ptr<FpgaControlArea> control_;
    std::unique_ptr<Plx9054> bridge_;
    std::unique_ptr<VpdEeprom> vpd_;
    platform::PciFunction* pci_ = nullptr;
    CmResourceList resources_{};
    uint64_t ramPhys_, rstPhys_, ctlPhys_;
    uint32_t portBase_ = 0;
    uint32_t lastProcessor_ = 0;
    bool running_ = false;
    uint32_t starts_ = 0;
    bool pending_ = false;
    uint32_t raised_ = 0;
    uint32_t boots_ = 0;
    uint32_t stops_ = 0;
    bool answerStops_ = true;
    bool fpgaSilent_ = false;
    bool beat_ = false;
    uint64_t ticket_ = 0;
    MemTestProgram* testProgram_ = nullptr;
};

// The board of an analog card type (77, 78, 89, 90, 92, 93, 104 to 109).
PlxBoard::Config analogBoardConfig(uint32_t cardType);
// The board of a 4BRI card type with its number of controllers: the first
// generation (22, 52) or the second (PCI boards with the I/O port alias,
// 99 to 102 on PCI Express).
PlxBoard::Config qBriBoardConfig(uint32_t cardType, uint32_t controllers);
// The board of a multi-PRI card type (79, 81, 83, 85, 110 to 114) with its
// number of controllers.
PlxBoard::Config multiPriBoardConfig(uint32_t cardType, uint32_t controllers);
// The board of a PRI rev.3 card type (70 to 75, 94 to 98, 115 to 118) whose
// VPD EEPROM names the card subtype (3 or 2 on the PCI Express forms).
PlxBoard::Config pri3BoardConfig(uint32_t cardType, int subtype);

} // namespace sim
