// The PRI board model: register windows routed to the board, card RAM shared
// with the card firmware model, and the boot loader on the card's tick.
#include "sim/pri_board.h"

#include "platform/interrupt_line.h"
#include "platform/machine.h"

#include <cstring>

namespace sim {

namespace {

// Models a PRI card whose host drives it through a reset register, DSP registers, configuration
// registers, a flash window and shared RAM. Leaving reset starts a boot loader that polls command
// words in RAM on the card's tick and, given the right start address, hands over to the firmware
// model. The firmware runs until it answers a stop handshake or the card is put back in reset.
// Interrupts stay pending until the host writes the acknowledge value to the status register.
constexpr uint32_t kCsSize = 8192;
constexpr uint32_t kFlashSize = 0x8000;
constexpr uint32_t kCfgSize = 4096;
constexpr uint32_t kInterruptStatus = 0xC18;
constexpr uint32_t kStartAddress = 0xA0011000;
constexpr uint16_t kGroupBase[5] = {0x800, 0x840, 0x1000, 0x1040, 0};

// The DSP whose data (or address) register sits at `offset` of CS, or -1.
int dspAt(uint32_t offset, bool* address) {
    for (int g = 0; g < 5; ++g) {
        // Stops at DSP 29, so the last group, based at 0, covers only offsets 0x00 and 0x08 and
        // their address registers, clear of the reset register at 0x20.
        for (int k = 0; k < 7 && g * 7 + k < 30; ++k) {
            uint32_t data = kGroupBase[g] + 8u * uint32_t(k);
            if (offset == data || offset == data + 0x80) {
                *address = offset != data;
                // Offset 0x1008 is the second register of group 2 and gives DSP 15.
                return g * 7 + k;
            }
        }
    }
    return -1;
}

} // namespace

PriBoard::PriBoard(platform::Machine* machine, const Config& cfg)
    : machine_(machine), cfg_(cfg), memLen_(cfg.revision2 ? 0x800000 : 0x400000) {
    SharedMemoryCard::Config cc;
    cc.ramSize = 0x10000;
    cc.memoryBefore = kInterfaceAt;
    // The RAM region below exposes memLen_ bytes from card_->memory(), so the card's areas
    // together have to cover that length.
    cc.memoryAfter = memLen_ - kImageAt;
    cc.keepRequests = cfg.keepRequests;
    card_ = std::make_unique<SharedMemoryCard>(machine, cc);
    card_->onInterrupt([this] {
        // Set even when no vector is configured, so a host that polls the status register still
        // sees the interrupt.
        pending_ = true;
        if (cfg_.vector) platform::driveInterrupt(machine_, cfg_.vector);
    });
    ramPhys_ = 0xC0000000ull + uint64_t(cfg.index) * 0x1000000;
    // Each board takes 0x40000 bytes of register space in four blocks of 0x10000; board 1 starts
    // at 0xB0040000.
    uint64_t regs = 0xB0000000ull + uint64_t(cfg.index) * 0x40000;
    csPhys_ = regs;
    flashPhys_ = regs + 0x10000;
    cfgPhys_ = regs + 0x20000;

    platform::MemoryRegion ram;
    ram.physical = ramPhys_;
    ram.length = memLen_;
    // Host accesses go straight to the card's memory without a callback, which is why tick() has
    // to look for commands.
    ram.host = card_->memory();
    machine_->addMemoryRegion(ram);
    // Register windows: the machine keeps their address space.
    auto windowOf = [](uint64_t phys, uint32_t length, uint8_t minAccess, uint8_t maxAccess) {
        platform::MemoryRegion r;
        r.physical = phys;
        r.length = length;
        r.minAccess = minAccess;
        r.maxAccess = maxAccess;
        return r;
    };
    // Byte access serves the reset register, 16-bit access the DSP registers.
    platform::MemoryRegion cs = windowOf(csPhys_, kCsSize, 1, 2);
    cs.read = [this](uint32_t o, int w) { return csRead(o, w); };
    cs.write = [this](uint32_t o, int w, uint32_t v) { csWrite(o, w, v); };
    machine_->addMemoryRegion(cs);
    platform::MemoryRegion flash = windowOf(flashPhys_, kFlashSize, 1, 4);
    flash.read = [this](uint32_t o, int w) { return flashRead(o, w); };
    // Writes to the flash window are dropped.
    flash.write = [](uint32_t, int, uint32_t) {};
    machine_->addMemoryRegion(flash);
    // Restricted to 32-bit accesses, so the handlers can ignore the width and index by offset / 4.
    platform::MemoryRegion cfgr = windowOf(cfgPhys_, kCfgSize, 4, 4);
    cfgr.read = [this](uint32_t o, int w) { return cfgRead(o, w); };
    cfgr.write = [this](uint32_t o, int w, uint32_t v) { cfgWrite(o, w, v); };
    machine_->addMemoryRegion(cfgr);

    // The information block.
    block_[28] = cfg.year;
    block_[29] = cfg.month;
    block_[30] = cfg.day;
    block_[32] = 3, block_[33] = 1;
    block_[36] = 7, block_[37] = 2;
    block_[40] = 0, block_[41] = cfg.revision2 ? 2 : 1;
    for (int i = 0; i < 4; ++i) block_[44 + i] = uint8_t(cfg.serial >> (8 * i));
    // At most 12 bytes are copied; a shorter signature leaves the rest of its field as it was.
    std::memcpy(block_ + 48, cfg.signature.data(), std::min<size_t>(12, cfg.signature.size()));

    resources_.count = 1;
    CmFullResource& f = resources_.list[0];
    f.interfaceType = 5; // PCI
    auto memory = [&f](uint64_t start, uint32_t length) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypeMemory;
        p.start = start;
        p.length = length;
    };
    memory(ramPhys_, memLen_);
    memory(regs + 0x30000, 256); // the bridge's own registers (not used by this family)
    memory(csPhys_, kCsSize);
    memory(flashPhys_, kFlashSize);
    memory(cfgPhys_, kCfgSize);
    CmPartialResource& irq = f.partial[f.count++];
    irq.type = CmResourceTypeInterrupt;
    irq.share = 1;
    irq.level = cfg.level;
    irq.vector = cfg.vector;
    irq.affinity = 1;
    // The boot loader and the stop handshake are looked at every
    // millisecond, right after the card's own look.
    card_->onTick([](void* board) { static_cast<PriBoard*>(board)->tick(); }, this);
}

PriBoard::~PriBoard() {
    // The card holds a raw pointer to this board, so the tick is detached before anything is torn
    // down.
    card_->onTick(nullptr, nullptr);
    if (pending_ && cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
    machine_->removeMemoryRegion(ramPhys_);
    machine_->removeMemoryRegion(csPhys_);
    machine_->removeMemoryRegion(flashPhys_);
    machine_->removeMemoryRegion(cfgPhys_);
}

uint32_t PriBoard::ram32(uint32_t o) const {
    // Offsets count from the start of card RAM, not from the interface area.
    const uint8_t* m = card_->memory() + o;
    return uint32_t(m[0]) | uint32_t(m[1]) << 8 | uint32_t(m[2]) << 16 | uint32_t(m[3]) << 24;
}
void PriBoard::put32(uint32_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) card_->memory()[o + uint32_t(i)] = uint8_t(v >> (8 * i));
}

void PriBoard::tick() {
    uint8_t* iface = card_->memory() + kInterfaceAt;
    if (bootLoader_) {
        // Advances once per tick while the boot loader runs, which shows the host a live card;
        // frozenCounter suppresses that.
        if (!cfg_.frozenCounter) put32(0x10, ram32(0x10) + 1);
        if (ram32(0) == 3) {
            // The command is cleared whatever the address says. With a wrong address the boot
            // loader stays active and waits for another 3.
            put32(0, 0);
            if (ram32(4) == kStartAddress) {
                bootLoader_ = false;
                firmware_ = true;
                card_->startProcessor();
            }
        }
    }
    // The firmware's stop handshake.
    if (firmware_ && iface[0x11] == 2) {
        iface[0x11] = 0;
        // Cleared so that the handshake is answered once; another answer needs a new boot.
        firmware_ = false;
        ++stops_;
    }
}

void PriBoard::resetWrite(uint8_t v) {
    // Actions follow changes of value: writing 0x8D or 0 a second time neither restarts the card
    // nor boots it again.
    uint8_t before = reset_;
    reset_ = v;
    if (v == 0x8D && before != 0x8D) {
        // Held in reset: the firmware is gone; the card boots afresh.
        bootLoader_ = false;
        // After a stop handshake firmware_ is already false, so the start count is what shows that
        // the card still needs a restart.
        if (firmware_ || card_->processorStarts() || card_->trapped()) card_->restart();
        firmware_ = false;
    } else if (v == 0 && before != 0) {
        bootLoader_ = true;
        ++bootStarts_;
        // Planned passes are used up before planned failures: with one of each, the first boot
        // follows the configuration, the second fails and later ones follow the configuration
        // again.
        bool fails = cfg_.boardSelftestFails;
        if (passBoots_ > 0)
            --passBoots_;
        else if (failBoots_ > 0)
            --failBoots_, fails = true;
        // The self-test result word: 1 for failure, 0 for success.
        put32(0x0C, fails ? 1 : 0);
    }
}

uint32_t PriBoard::csRead(uint32_t offset, int width) {
    if (offset == 0x20 && width == 1) return reset_;
    bool address = false;
    int dsp = dspAt(offset, &address);
    if (dsp < 0 || width != 2 || address) return 0;
    bool answers = reset_ == 0x83 && (cfg_.dspPresent >> dsp & 1);
    // A DSP that is absent or not released returns the complement, so a read-back test fails for
    // any value: 0x1234 comes back as 0xEDCB.
    return answers ? dspData_[dsp] : uint16_t(~dspData_[dsp]);
}

void PriBoard::csWrite(uint32_t offset, int width, uint32_t v) {
    if (offset == 0x20 && width == 1) {
        resetWrite(uint8_t(v));
        return;
    }
    bool address = false;
    int dsp = dspAt(offset, &address);
    if (dsp >= 0 && width == 2 && !address) dspData_[dsp] = uint16_t(v);
}

uint32_t PriBoard::cfgRegister(uint32_t offset) const { return offset < kCfgSize ? cfgRegs_[offset / 4] : 0; }

uint32_t PriBoard::cfgRead(uint32_t offset, int) {
    // The status comes from pending_, not from the stored word; cfgRegister() still returns what
    // the host last wrote.
    if (offset == kInterruptStatus) return pending_ ? 0x80000000u : 0;
    return cfgRegs_[offset / 4];
}

void PriBoard::cfgWrite(uint32_t offset, int, uint32_t v) {
    cfgRegs_[offset / 4] = v;
    // Only this exact value acknowledges, and only while an interrupt is pending, so the line is
    // not released twice.
    if (offset == kInterruptStatus && v == 0xFC1FFFFF && pending_) {
        pending_ = false;
        if (cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
    }
}

uint32_t PriBoard::flashRead(uint32_t offset, int width) {
    // The information block shows only with all three register settings in place; otherwise the
    // whole window reads 0xFF.
    bool open = (cfgRegs_[0xC3C / 4] & 0x08) && cfgRegs_[0x440 / 4] == 0 && cfgRegs_[0x444 / 4] == 255;
    uint32_t v = 0;
    // Goes from the highest byte down, which gives a little-endian value. Offset 0x7FDC maps to
    // block_[28], the year.
    for (int i = width - 1; i >= 0; --i) {
        uint32_t at = offset + uint32_t(i);
        uint8_t b = open && at >= 0x7FC0 ? block_[at - 0x7FC0] : 0xFF;
        v = v << 8 | b;
    }
    return v;
}

void PriBoard::trap() {
    card_->trap();
    uint8_t* mem = card_->memory();
    // The trap record goes to the start of card RAM, while the ring words below go to the image
    // area.
    std::memcpy(mem + 0x80, mem + kInterfaceAt + 0x80, 0xB0);
    // The card model keeps its ring behind its descriptor in the interface area.
    put32(kImageAt + 0x70, kInterfaceAt + 0x8100);
    // These values are offsets from the start of card RAM.
    put32(kImageAt + 0x74, kInterfaceAt + 0x8080);
    put32(kImageAt + 0x78, kInterfaceAt + 0x8084);
}

} // namespace sim
