// The FPGA of the boards behind a PLX 9054-type bridge, as the host sees it:
// its configuration lines on the bridge control half-word, the card's
// control area (interrupt register and FPGA information block), the card RAM
// with injectable faults, and the card's memory test program answering in
// its mailbox.
#pragma once

#include "platform/machine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

// The configuration port: 0x000C clears the configuration memory, 0x000D
// configures; data bit 10 is sampled on the rising edge of clock bit 8, the
// most significant bit of each byte first. Done (bit 1) rises once the
// expected number of bytes arrived; the configured FPGA then signals on the
// local interrupt until the card's interrupt register is written 0.
class FpgaModel {
public:
    enum class DoneFault { None, StuckLow, StuckHigh };
    struct Config {
        uint32_t expectedBytes = 0;
        DoneFault done = DoneFault::None;
        bool interruptStuck = false;  // the acknowledge does not clear the local interrupt
        bool signalsInterrupt = true; // the configured FPGA raises the local interrupt
    };
    explicit FpgaModel(Config c) : config_(c) {}

    void write(uint16_t value);
    uint16_t read() const;

    bool configured() const { return configured_; }
    const Bytes& received() const { return received_; }
    uint32_t clears() const { return clears_; }
    // Bits clocked in after done rose.
    uint32_t surplusBits() const { return surplusBits_; }
    bool interruptActive() const { return interrupt_; }
    // The card's interrupt register was written 0.
    void acknowledgeInterrupt() {
        if (!config_.interruptStuck) interrupt_ = false;
    }
    Config& config() { return config_; }
    // The `count` bitstream downloads after the next `passed` ones are
    // refused: the FPGA takes every byte but done stays low.
    void refuseConfigurations(int count, int passed = 0) {
        refuse_ = count;
        refusePass_ = passed;
    }

private:
    Config config_;
    uint16_t last_ = 0;
    bool configuring_ = false;
    bool configured_ = false;
    bool interrupt_ = false;
    uint8_t shift_ = 0;
    int bits_ = 0;
    uint32_t clears_ = 0;
    uint32_t surplusBits_ = 0;
    int refuse_ = 0;
    int refusePass_ = 0;
    Bytes received_;
};

// The card's control area: a register window of 32-bit registers where the
// interrupt registers acknowledge the FPGA's interrupt and the FPGA
// information block lies at its offset; every write is recorded.
class FpgaControlArea {
public:
    struct Config {
        uint64_t physical = 0;
        uint32_t length = 0x40000;
        std::vector<uint32_t> interruptRegisters{0x400};
        uint32_t infoAt = 0x800;
        std::vector<uint32_t> info; // the information block's words
        uint8_t minAccess = 4;      // 2: 16-bit registers too (DSP register groups)
    };
    FpgaControlArea(platform::Machine* m, FpgaModel* fpga, Config c);
    ~FpgaControlArea();
    FpgaControlArea(const FpgaControlArea&) = delete;
    FpgaControlArea& operator=(const FpgaControlArea&) = delete;

    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);
    const std::vector<std::pair<uint32_t, uint32_t>>& writes() const { return writes_; }
    uint32_t infoReads() const { return infoReads_; }
    // Called when the card's processor control register changes (offset, value).
    std::function<void(uint32_t offset, uint32_t value)> onWrite;
    // A register the board answers itself: true with the value read.
    std::function<bool(uint32_t offset, uint32_t& value)> onRead;

private:
    platform::Machine* machine_;
    FpgaModel* fpga_;
    Config config_;
    std::map<uint32_t, uint32_t> regs_;
    std::vector<std::pair<uint32_t, uint32_t>> writes_;
    uint32_t infoReads_ = 0;
};

// Card RAM of a board as a memory window, with faults: a bit stuck at 0 or 1,
// a byte that reads back wrong after a chosen value was written to it (by
// an access of a chosen width), and
// an address line the RAM ignores (its accesses alias the address without it).
class FpgaCardRam {
public:
    struct StuckBit {
        uint32_t offset;
        uint8_t bit;
        bool one;
    };
    struct WrongByte {
        uint32_t offset;
        uint8_t written; // the value after which it reads wrong
        uint8_t reads;
        int width = 0; // only after a write of this width (1, 2, 4; 0 any)
    };
    struct Faults {
        std::vector<StuckBit> stuck;
        std::vector<WrongByte> wrong;
        int aliasedLine = -1; // address bit ignored, -1 none
    };
    FpgaCardRam(platform::Machine* m, uint64_t physical, uint32_t length);
    ~FpgaCardRam();
    FpgaCardRam(const FpgaCardRam&) = delete;
    FpgaCardRam& operator=(const FpgaCardRam&) = delete;

    Faults& faults() { return faults_; }
    uint32_t length() const { return uint32_t(mem_.size()); }
    uint64_t physical() const { return physical_; }
    // The model's own access (the card side: processor, DMA engine).
    uint8_t byte(uint32_t offset) const;
    void setByte(uint32_t offset, uint8_t v, int width = 0);
    uint32_t word(uint32_t offset) const;
    void setWord(uint32_t offset, uint32_t v);

private:
    uint32_t where(uint32_t offset) const;
    platform::Machine* machine_;
    uint64_t physical_;
    Bytes mem_;
    std::vector<uint8_t> lastWritten_;
    std::vector<uint8_t> lastWidth_;
    Faults faults_;
};

// The card's memory test program: started with the processor, it answers
// in the mailbox at the test area (boot and live counters, result, failing
// test, address and values).
class MemTestProgram {
public:
    enum class Outcome { Pass, Fail, Stall, Restart, NoBoot };
    struct Config {
        Outcome outcome = Outcome::Pass;
        uint32_t runMs = 1000; // until the result (Pass, Fail) or the event (Stall, Restart)
        uint32_t failCode = 3;
        uint32_t failTest = 2;
        uint32_t failAddress = 0x1234;
        uint32_t failRead = 0x55;
        uint32_t failExpected = 0xAA;
    };
    MemTestProgram(platform::Machine* m, FpgaCardRam* ram, uint32_t areaOffset, Config c);
    // The same program on plain card memory (a board without RAM faults).
    MemTestProgram(platform::Machine* m, uint8_t* memory, uint32_t areaOffset, Config c);
    ~MemTestProgram();
    void start(); // the processor was released
    void stop();  // the processor was stopped
    bool running() const { return running_; }
    uint32_t starts() const { return starts_; }
    // What the host wrote into the mailbox when the program started.
    uint32_t command() const { return command_; }
    uint32_t testLength() const { return length_; }
    uint32_t boardKind() const { return kind_; }

private:
    void tick();
    uint32_t word(uint32_t at) const;
    void setWord(uint32_t at, uint32_t v);
    platform::Machine* machine_;
    FpgaCardRam* ram_ = nullptr;
    uint8_t* memory_ = nullptr;
    uint32_t area_;
    Config config_;
    bool running_ = false;
    uint32_t starts_ = 0;
    uint32_t command_ = 0, length_ = 0, kind_ = 0;
    uint32_t elapsed_ = 0;
    uint64_t ticket_ = 0;
};

} // namespace sim
