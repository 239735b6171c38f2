// A port-I/O BRI board (card type 21): 1 MB of card memory at card address
// 0x1F700000 reached through a data port (advancing by the access width),
// an address register and a page register, with the interface area in its
// last 64 KB shared with the card firmware model, and a control port (0
// holds the CPU, 8 runs it and acknowledges the interrupt, bit 0 reads the
// pending interrupt). On PCI the ports sit behind a PLX 9050 bridge: its
// registers (serial number at 0x22 and 0x26, interrupt control at 0x4C,
// local space 0 range register at 0x00) in port range 1, the card's ports in
// local space 0 (port range 2), both placed by the base address registers
// of the PCI function, whose size probes the model answers. A register range
// at an address with bit 7 set reads as zeros (the bridge's misalignment).
// Every page, address and data access is checked to run under a lock.
#pragma once

#include "platform/cm_resources.h"
#include "sim/shm_card.h"

#include <cstdint>
#include <memory>

namespace platform {
class Machine;
struct PciFunction;
} // namespace platform

namespace sim {

class PortBriBoard {
public:
    struct Config {
        bool pci = true;
        uint32_t registers = 0xE080; // port range 1 (PCI: the 9050 registers)
        uint32_t local = 0xE100;     // port range 2 (PCI: the card's ports)
        uint32_t localSize = 0x100;  // what the size probe of local space 0 answers
        uint32_t serial = 0x123456;  // 24 bits
        uint32_t vector = 0;
        uint32_t level = 11;
        bool keepRequests = true;    // the card keeps complete requests (off for long runs)
    };
    static constexpr uint32_t kMemory = 0x100000;
    static constexpr uint32_t kInterfaceAt = 0xF0000;

    PortBriBoard(platform::Machine* machine, const Config& cfg);
    ~PortBriBoard();
    PortBriBoard(const PortBriBoard&) = delete;
    PortBriBoard& operator=(const PortBriBoard&) = delete;

    SharedMemoryCard& card() { return *card_; }
    uint8_t* memory() { return card_->memory(); }
    platform::PciFunction* pci() { return pci_; }
    const CmResourceList& resources() const { return resources_; }
    // Page, address and data accesses made without any lock held.
    int unlockedAccesses() const { return unlocked_; }
    int accesses() const { return accesses_; }
    uint8_t page() const { return page_; }
    uint8_t interruptControl() const { return intControl_; }
    bool running() const { return running_; }
    uint32_t registersAt() const { return regsAt_; }
    uint32_t localAt() const { return localAt_; }
    // The card CPU traps: the trap record at card address 0x80 and 0x90, the
    // log ring described by the words at 112 to 120.
    void trap();
    // Called at every page, address or data access (tests interleave work).
    void onAccess(std::function<void()> fn) { onAccess_ = std::move(fn); }

private:
    uint32_t localRead(uint32_t offset, int width);
    void localWrite(uint32_t offset, int width, uint32_t v);
    uint32_t regRead(uint32_t offset, int width);
    void regWrite(uint32_t offset, int width, uint32_t v);
    void configWritten(uint32_t offset, uint32_t length);
    void place();
    void sequenceAccess();
    uint32_t cardOffset() const { return (uint32_t(page_ & 0x0F) << 16) | address_; }
    void control(uint8_t v);

    platform::Machine* machine_;
    Config cfg_;
    std::unique_ptr<SharedMemoryCard> card_;
    platform::PciFunction* pci_ = nullptr;
    CmResourceList resources_{};
    uint32_t regsAt_ = 0, localAt_ = 0, localSize_ = 0;
    uint32_t rangeRegister_ = 0;
    uint8_t page_ = 0;
    uint16_t address_ = 0;
    uint8_t intControl_ = 0;
    bool running_ = false;
    bool pending_ = false;
    int unlocked_ = 0;
    int accesses_ = 0;
    std::function<void()> onAccess_;
};

} // namespace sim
