// The VPD EEPROM of a simulated PCI board: the VPD capability in the
// function's configuration space (at 0x50, or at 0x84 with the two halves of
// every data word swapped). A write of the address register starts a read;
// the data register holds the word and bit 15 of the address register is
// set once the read is done, after a delay.
#pragma once

#include <array>
#include <cstdint>

namespace platform {
class Machine;
struct PciFunction;
} // namespace platform

namespace sim {

class VpdEeprom {
public:
    VpdEeprom(platform::Machine* machine, platform::PciFunction* pci, bool swapped, uint32_t readyDelayUs = 200);
    ~VpdEeprom();
    VpdEeprom(const VpdEeprom&) = delete;
    VpdEeprom& operator=(const VpdEeprom&) = delete;

    std::array<uint32_t, 64>& image() { return image_; }
    uint32_t capability() const { return cap_; }
    // Reads of this byte address never complete (a broken EEPROM cell).
    void failAddress(int address) { failAddress_ = address; }
    int reads() const { return reads_; }

private:
    void start(uint16_t address);

    platform::Machine* machine_;
    platform::PciFunction* pci_;
    bool swapped_;
    uint32_t cap_;
    uint32_t delayUs_;
    std::array<uint32_t, 64> image_{};
    int failAddress_ = -1;
    int reads_ = 0;
    uint64_t ticket_ = 0;
};

} // namespace sim
