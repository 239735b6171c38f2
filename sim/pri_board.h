// A PRI board on the machine's bus: card RAM (memory range 1) shared with
// the card firmware model, the CS window with the DSP register groups and
// the board reset register at CS + 0x20 (memory range 3), the 32 KB flash
// window whose last 64 bytes are the information block (range 4) and the
// CFG window with the interrupt registers at 0xC18 and the flash access bits
// (range 5). A boot loader runs while the reset register is 0: it moves the
// live counter at RAM 0x10, reports the board selftest at RAM 0x0C and starts
// the firmware on command 3 at RAM 0 with start address 0xA0011000.
#pragma once

#include "platform/cm_resources.h"
#include "sim/shm_card.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class PriBoard {
public:
    struct Config {
        uint32_t index = 0;          // board number on the bus (its addresses follow from it)
        bool revision2 = false;      // 8 MB card memory
        uint32_t dspPresent = 0x3FFFFFFF; // DSPs that answer the probe (bits 0 to 29)
        uint32_t serial = 4242;
        std::string signature = "VESKserverPR";
        uint8_t year = 5, month = 7, day = 21;
        uint32_t vector = 0;         // interrupt line (0: none)
        uint32_t level = 9;          // interrupt level in the resource list
        bool frozenCounter = false;  // the boot loader's live counter stands still
        bool boardSelftestFails = false;
        bool keepRequests = true;    // the card keeps complete requests (off for long runs)
    };
    static constexpr uint32_t kInterfaceAt = 0x1000;
    static constexpr uint32_t kImageAt = 0x11000;

    PriBoard(platform::Machine* machine, const Config& cfg);
    ~PriBoard();
    PriBoard(const PriBoard&) = delete;
    PriBoard& operator=(const PriBoard&) = delete;

    SharedMemoryCard& card() { return *card_; }
    uint8_t* memory() { return card_->memory(); }
    uint32_t memorySize() const { return memLen_; }
    // The resource list the bus driver hands over (raw and translated alike).
    const CmResourceList& resources() const { return resources_; }
    uint8_t resetRegister() const { return reset_; }
    uint32_t bootLoaderStarts() const { return bootStarts_; }
    int stopHandshakes() const { return stops_; }
    uint32_t cfgRegister(uint32_t offset) const;
    bool interruptPending() const { return pending_; }
    // The card CPU traps: the trap record at RAM 0x80 and 0x90, its log ring
    // described at the image's words 0x70 to 0x78.
    void trap();
    void setDspPresent(uint32_t bitmap) { cfg_.dspPresent = bitmap; }
    // The boot loader reports its board selftest failed at the `count`
    // loads after the next `passed` ones (a load: the host clears the
    // selftest result and the boot loader runs again after the DSP probe).
    void failBootSelftests(int count, int passed = 0) {
        failBoots_ = count;
        passBoots_ = passed;
    }

private:
    void tick();
    void resetWrite(uint8_t v);
    uint32_t csRead(uint32_t offset, int width);
    void csWrite(uint32_t offset, int width, uint32_t v);
    uint32_t cfgRead(uint32_t offset, int width);
    void cfgWrite(uint32_t offset, int width, uint32_t v);
    uint32_t flashRead(uint32_t offset, int width);
    uint32_t ram32(uint32_t o) const;
    void put32(uint32_t o, uint32_t v);

    platform::Machine* machine_;
    Config cfg_;
    uint32_t memLen_;
    std::unique_ptr<SharedMemoryCard> card_;
    uint64_t ramPhys_, csPhys_, flashPhys_, cfgPhys_;
    CmResourceList resources_{};
    uint8_t reset_ = 0x8D;
    bool bootLoader_ = false;
    bool firmware_ = false;
    bool pending_ = false;
    uint32_t bootStarts_ = 0;
    int failBoots_ = 0;
    int passBoots_ = 0;
    int stops_ = 0;
    uint16_t dspData_[30] = {};
    uint32_t cfgRegs_[1024] = {};
    uint8_t block_[64] = {};
};

} // namespace sim
