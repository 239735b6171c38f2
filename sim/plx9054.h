// A PLX 9054-type PCI bridge: its local configuration registers as a memory
// window (and, on boards that have it, the same registers as an I/O port
// range), the interrupt control register, the doorbell, the control register
// whose upper half carries the FPGA's configuration lines and resets the
// board on pulses of bits 14 and 13, and the two DMA channels that walk
// descriptor chains in card RAM and move data to and from host memory by
// physical address.
#pragma once

#include "platform/machine.h"
#include "platform/windowed_memory.h"
#include "sim/fpga.h"

#include <cstdint>
#include <functional>

namespace sim {

class Plx9054 {
public:
    struct Config {
        uint64_t physical = 0;     // the register window
        uint32_t length = 512;
        uint32_t portBase = 0;     // I/O port alias of the registers (0: none)
        FpgaModel* fpga = nullptr; // on the control register's upper half
        FpgaCardRam* ram = nullptr; // the card RAM the DMA channels reach
        // The RAM window whose base the local address space 0 base register
        // (0x04) sets; the DMA channels reach its card memory when `ram` is null.
        platform::WindowedMemory* window = nullptr;
        platform::PciFunction* pci = nullptr;
        bool resetClearsInterruptLine = false; // a board reset clobbers config byte 0x3C
        bool lbrd0Unreadable = false;          // LBRD0 reads all ones
        bool dmaHangs = false;                 // a started channel never reads done
    };
    Plx9054(platform::Machine* m, Config c);
    ~Plx9054();
    Plx9054(const Plx9054&) = delete;
    Plx9054& operator=(const Plx9054&) = delete;

    uint32_t read(uint32_t offset, int width);
    void write(uint32_t offset, int width, uint32_t value);
    // The register as stored (no side effects).
    uint32_t reg(uint32_t offset) const;
    void setReg(uint32_t offset, uint32_t value);

    // Local interrupt sources other than the FPGA (the card's firmware).
    std::function<bool()> localInterrupt;
    // A reset pulse on bit 14 or 13 of the control register's upper half.
    std::function<void(int bit)> onReset;
    // The host wrote the doorbell register (the bits still set).
    std::function<void(uint32_t left)> onDoorbellWritten;
    uint32_t resetPulses() const { return resetPulses_; }
    uint32_t doorbellRaise(uint32_t bits); // the card rings the doorbell
    // A PCI Express capability at `at` (device control at `at` + 8) in a
    // configuration space, in the capability list.
    static void addPciExpressCapability(platform::PciFunction* f, uint8_t at = 0x4C);
    // Descriptors walked and bytes moved by the DMA channels, and chains cut
    // short (an address no memory answers, a chain without end).
    uint32_t dmaDescriptors(int channel) const { return descriptors_[channel]; }
    uint64_t dmaBytes(int channel) const { return bytes_[channel]; }
    uint32_t dmaErrors(int channel) const { return errors_[channel]; }

private:
    uint32_t readByte(uint32_t offset);
    void writeByte(uint32_t offset, uint8_t value);
    void runChannel(int channel);
    platform::Machine* machine_;
    Config config_;
    uint8_t regs_[512] = {};
    uint32_t resetPulses_ = 0;
    uint32_t descriptors_[2] = {};
    uint64_t bytes_[2] = {};
    uint32_t errors_[2] = {};
    bool hung_[2] = {};
};

} // namespace sim
