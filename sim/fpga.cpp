// FPGA configuration port, control area, card RAM with faults and the
// memory test program of the boards behind a PLX 9054-type bridge.
#include "sim/fpga.h"

namespace sim {

// ---- configuration port -------------------------------------------------------------------

void FpgaModel::write(uint16_t value) {
    // Keeps only the mode bits, so data, clock and done bits do not affect the mode comparison.
    const uint16_t mode = value & 0x000D;
    if (mode == 0x000C) {
        // Every write in this mode starts over and is counted, even a repeated one. A partly
        // shifted byte is dropped, but pending refusals stay.
        configuring_ = false;
        configured_ = false;
        interrupt_ = false;
        received_.clear();
        bits_ = 0;
        shift_ = 0;
        surplusBits_ = 0;
        // Configuring starts only when the previous write was in clear mode; going to 0x000D from
        // anywhere else leaves the port idle.
        ++clears_;
    } else if (mode == 0x000D && !configuring_ && !configured_ && (last_ & 0x000D) == 0x000C) {
        configuring_ = true;
    }
    // The edge is judged against the previous write, so last_ may only be replaced after this, and
    // before the early returns below.
    const bool rising = (value & 0x0100) && !(last_ & 0x0100);
    last_ = value;
    if (!rising || mode != 0x000D) return;
    if (configured_) {
        ++surplusBits_;
        return;
    }
    // After a refused download neither flag is set, so further clocks are ignored until the next
    // clear.
    if (!configuring_) return;
    // The first bit ends up highest: 1, 0, 1 and five zeros give 0xA0.
    shift_ = uint8_t(shift_ << 1 | ((value >> 10) & 1));
    if (++bits_ < 8) return;
    received_.push_back(shift_);
    bits_ = 0;
    shift_ = 0;
    // With expectedBytes 0 the download never completes and bytes just collect.
    if (config_.expectedBytes && received_.size() >= config_.expectedBytes) {
        configuring_ = false;
        // Passes are used up before refusals: refuseConfigurations(2, 1) lets the first download
        // succeed, refuses the next two and accepts the fourth.
        if (refusePass_ > 0) {
            --refusePass_;
        } else if (refuse_ > 0) {
            --refuse_;
            return;
        }
        configured_ = true;
        if (config_.signalsInterrupt) interrupt_ = true;
    }
}

// A done fault changes only what the host reads; configured_ and the interrupt keep their real
// state.
uint16_t FpgaModel::read() const {
    bool done = configured_;
    if (config_.done == DoneFault::StuckLow) done = false;
    if (config_.done == DoneFault::StuckHigh) done = true;
    // The last written value reads back, except that bit 1 shows done instead of what was written
    // there.
    return uint16_t((last_ & ~0x0002) | (done ? 0x0002 : 0));
}

// ---- control area -------------------------------------------------------------------------

FpgaControlArea::FpgaControlArea(platform::Machine* m, FpgaModel* fpga, Config c)
    : machine_(m), fpga_(fpga), config_(std::move(c)) {
    platform::MemoryRegion r;
    r.physical = config_.physical;
    r.length = config_.length;
    r.minAccess = config_.minAccess;
    r.maxAccess = 4;
    // The access width is ignored: a register is known by its exact offset, so a 16-bit access at
    // offset 2 is not part of register 0. The callbacks hold `this`, so the destructor has to
    // remove the region.
    r.read = [this](uint32_t offset, int) { return read(offset); };
    r.write = [this](uint32_t offset, int, uint32_t v) { write(offset, v); };
    machine_->addMemoryRegion(r);
}

FpgaControlArea::~FpgaControlArea() { machine_->removeMemoryRegion(config_.physical); }

uint32_t FpgaControlArea::read(uint32_t offset) {
    uint32_t own = 0;
    // The board's own answer goes before the information block and stored registers. If it returns
    // false, its value is discarded and the lookup goes on.
    if (onRead && onRead(offset, own)) return own;
    // The block is read by word: infoAt + 4 gives info[1]. It hides values written to the same
    // offsets, which are still stored and recorded.
    if (offset >= config_.infoAt && offset < config_.infoAt + 4 * config_.info.size()) {
        ++infoReads_;
        return config_.info[(offset - config_.infoAt) / 4];
    }
    auto it = regs_.find(offset);
    // A register that was never written reads 0.
    return it == regs_.end() ? 0 : it->second;
}

void FpgaControlArea::write(uint32_t offset, uint32_t value) {
    // Recording, storing and acknowledging come before onWrite, so the callback already sees the
    // new state.
    writes_.emplace_back(offset, value);
    regs_[offset] = value;
    for (uint32_t r : config_.interruptRegisters)
        if (r == offset && value == 0 && fpga_) fpga_->acknowledgeInterrupt();
    if (onWrite) onWrite(offset, value);
}

// ---- card RAM -----------------------------------------------------------------------------

FpgaCardRam::FpgaCardRam(platform::Machine* m, uint64_t physical, uint32_t length)
    : machine_(m), physical_(physical), mem_(length), lastWritten_(length), lastWidth_(length) {
    platform::MemoryRegion r;
    r.physical = physical;
    r.length = length;
    // Each access is split into bytes, lowest address first, so faults apply per byte whatever the
    // width.
    r.read = [this](uint32_t offset, int width) {
        uint32_t v = 0;
        for (int i = 0; i < width; ++i) v |= uint32_t(byte(offset + uint32_t(i))) << (8 * i);
        return v;
    };
    r.write = [this](uint32_t offset, int width, uint32_t v) {
        for (int i = 0; i < width; ++i) setByte(offset + uint32_t(i), uint8_t(v >> (8 * i)), width);
    };
    machine_->addMemoryRegion(r);
}

FpgaCardRam::~FpgaCardRam() { machine_->removeMemoryRegion(physical_); }

uint32_t FpgaCardRam::where(uint32_t offset) const {
    if (faults_.aliasedLine >= 0) offset &= ~(1u << faults_.aliasedLine);
    // The memory size serves as the mark for an address outside the RAM; callers test for it.
    return offset < mem_.size() ? offset : uint32_t(mem_.size());
}

uint8_t FpgaCardRam::byte(uint32_t offset) const {
    uint32_t at = where(offset);
    if (at >= mem_.size()) return 0xFF;
    uint8_t v = mem_[at];
    // Faults act on reading only and mem_ keeps the true value, so changing the faults takes
    // effect at once. Before the first write the last value and width count as 0.
    for (const auto& w : faults_.wrong)
        if (w.offset == at && lastWritten_[at] == w.written && (!w.width || w.width == lastWidth_[at])) v = w.reads;
    // Stuck bits are applied last and therefore also change a wrong byte's value.
    for (const auto& s : faults_.stuck)
        if (s.offset == at) v = s.one ? uint8_t(v | (1u << s.bit)) : uint8_t(v & ~(1u << s.bit));
    return v;
}

void FpgaCardRam::setByte(uint32_t offset, uint8_t v, int width) {
    uint32_t at = where(offset);
    if (at >= mem_.size()) return;
    mem_[at] = v;
    lastWritten_[at] = v;
    // Card-side writes use width 0 by default, so they never trigger a wrong byte that asks for a
    // width of 1, 2 or 4.
    lastWidth_[at] = uint8_t(width);
}

uint32_t FpgaCardRam::word(uint32_t offset) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(byte(offset + i)) << (8 * i);
    return v;
}

void FpgaCardRam::setWord(uint32_t offset, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) setByte(offset + i, uint8_t(v >> (8 * i)));
}

// ---- memory test program ------------------------------------------------------------------

namespace {
// Byte offsets from the test area, consecutive words that start() clears in one loop.
constexpr uint32_t kLive = 268, kBoot = 272, kResult = 276, kTest = 280, kAddress = 284, kRead = 288,
                   kExpected = 292;
constexpr uint32_t kTickMs = 100;
} // namespace

MemTestProgram::MemTestProgram(platform::Machine* m, FpgaCardRam* ram, uint32_t areaOffset, Config c)
    : machine_(m), ram_(ram), area_(areaOffset), config_(c) {}

MemTestProgram::MemTestProgram(platform::Machine* m, uint8_t* memory, uint32_t areaOffset, Config c)
    : machine_(m), memory_(memory), area_(areaOffset), config_(c) {}

uint32_t MemTestProgram::word(uint32_t at) const {
    // Through the card RAM the program meets the injected faults; plain memory has none.
    if (ram_) return ram_->word(at);
    return uint32_t(memory_[at]) | uint32_t(memory_[at + 1]) << 8 | uint32_t(memory_[at + 2]) << 16 |
           uint32_t(memory_[at + 3]) << 24;
}

void MemTestProgram::setWord(uint32_t at, uint32_t v) {
    if (ram_) return ram_->setWord(at, v);
    for (uint32_t i = 0; i < 4; ++i) memory_[at + i] = uint8_t(v >> (8 * i));
}

MemTestProgram::~MemTestProgram() { stop(); }

void MemTestProgram::start() {
    // Cancels a timer still pending from an earlier start, so two tick chains never run side by
    // side.
    stop();
    running_ = true;
    ++starts_;
    elapsed_ = 0;
    // The host's three words lie below the cleared range and must be in place before the start;
    // later changes to them are not noticed.
    command_ = word(area_ + 256);
    length_ = word(area_ + 260);
    kind_ = word(area_ + 264);
    for (uint32_t o = kLive; o <= kExpected; o += 4) setWord(area_ + o, 0);
    if (config_.outcome != Outcome::NoBoot) setWord(area_ + kBoot, 1);
    ticket_ = platform::Scheduler::instance().postAfterMs(kTickMs, machine_, platform::RunLevel::Device,
                                                         [this] { tick(); }, "memory test program");
}

void MemTestProgram::stop() {
    running_ = false;
    if (ticket_) platform::Scheduler::instance().cancel(ticket_);
    ticket_ = 0;
}

void MemTestProgram::tick() {
    // The timer has just fired, so its ticket is forgotten before stop() could cancel it.
    ticket_ = 0;
    if (!running_) return;
    elapsed_ += kTickMs;
    // The event comes on the first tick at or after runMs: 1000 gives the tenth tick, 250 the
    // third, at 300 ms.
    const bool due = elapsed_ >= config_.runMs;
    // A stalled program freezes its live counter from the event on, though ticks continue.
    if (!(due && config_.outcome == Outcome::Stall)) setWord(area_ + kLive, word(area_ + kLive) + 1);
    if (due) {
        switch (config_.outcome) {
        case Outcome::Pass:
            setWord(area_ + kAddress, area_);
            setWord(area_ + kResult, 1);
            return;
        case Outcome::Fail:
            // The result is written last, so a host that polls it finds the details complete.
            setWord(area_ + kTest, config_.failTest);
            setWord(area_ + kAddress, config_.failAddress);
            setWord(area_ + kRead, config_.failRead);
            setWord(area_ + kExpected, config_.failExpected);
            setWord(area_ + kResult, config_.failCode);
            return;
        // A second boot count shows the restart. As after a result, no tick follows and the live
        // counter stands still, but running_ stays true until stop().
        case Outcome::Restart: setWord(area_ + kBoot, 2); return;
        case Outcome::Stall:
        // Both keep ticking; NoBoot goes on counting live while its boot word stays 0.
        case Outcome::NoBoot: break;
        }
    }
    ticket_ = platform::Scheduler::instance().postAfterMs(kTickMs, machine_, platform::RunLevel::Device,
                                                         [this] { tick(); }, "memory test program");
}

} // namespace sim
