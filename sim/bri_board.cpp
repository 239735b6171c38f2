// The port-I/O BRI board model: its port ranges on the machine's bus, the
// card memory behind page, address and data ports, the PLX 9050 registers
// and base address registers on PCI.
#include "sim/bri_board.h"

#include "platform/interrupt_line.h"
#include "platform/machine.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kRegisterPorts = 128;

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
// Stores the low byte first whatever the host's byte order, as PCI configuration space needs.
void set32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

} // namespace

PortBriBoard::PortBriBoard(platform::Machine* machine, const Config& cfg) : machine_(machine), cfg_(cfg) {
    SharedMemoryCard::Config cc;
    cc.ramSize = 0x10000;
    // The 64 KB interface area follows 0xF0000 bytes of other card memory, which makes up the 1 MB
    // of kMemory.
    cc.memoryBefore = kInterfaceAt;
    cc.pcmOffset = 0xFF00;
    cc.keepRequests = cfg.keepRequests;
    card_ = std::make_unique<SharedMemoryCard>(machine, cc);
    card_->onInterrupt([this] {
        // Recorded even without a vector, so that the control port can still show the interrupt to
        // a polling reader.
        pending_ = true;
        if (cfg_.vector) platform::driveInterrupt(machine_, cfg_.vector);
    });
    regsAt_ = cfg.registers;
    localAt_ = cfg.local;
    localSize_ = cfg.pci ? cfg.localSize : 8;
    // In the register, the size becomes a mask with the I/O bit set: 0x100 gives 0xFFFFFF01.
    rangeRegister_ = ~(localSize_ - 1) | 1;

    resources_.count = 1;
    CmFullResource& f = resources_.list[0];
    f.interfaceType = cfg.pci ? 5 : 1;
    auto ports = [&f](uint32_t start, uint32_t length) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypePort;
        p.start = start;
        p.length = length;
    };
    if (cfg.pci) {
        ports(regsAt_, kRegisterPorts);
        ports(localAt_, localSize_);
        pci_ = machine_->addPciFunction();
        uint8_t* c = pci_->config;
        c[0] = 0x33, c[1] = 0x11, c[2] = 0x15, c[3] = 0xE0;
        c[4] = 3;
        // Bit 0 marks a base address register as I/O space.
        set32(c + 0x14, regsAt_ | 1);
        set32(c + 0x18, localAt_ | 1);
        c[0x3C] = uint8_t(cfg.level);
        pci_->onWrite = [this](uint32_t offset, uint32_t length) { configWritten(offset, length); };
    } else {
        ports(localAt_, 8);
    }
    CmPartialResource& irq = f.partial[f.count++];
    irq.type = CmResourceTypeInterrupt;
    irq.level = cfg.level;
    irq.vector = cfg.vector;
    irq.affinity = 1;
    place();
}

PortBriBoard::~PortBriBoard() {
    // The callback holds a pointer to this board, so it must be cleared before the board goes.
    if (pci_) pci_->onWrite = nullptr;
    machine_->removePortRange(regsAt_);
    machine_->removePortRange(localAt_);
    // An interrupt that was never acknowledged would otherwise leave the line driven.
    if (pending_ && cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
}

// The port ranges where the base address registers put them.
void PortBriBoard::place() {
    machine_->removePortRange(regsAt_);
    machine_->removePortRange(localAt_);
    machine_->removePortRange(regsAt_);
    platform::PortRange local;
    local.base = localAt_;
    local.count = localSize_;
    local.read = [this](uint32_t o, int w) { return localRead(o, w); };
    local.write = [this](uint32_t o, int w, uint32_t v) { localWrite(o, w, v); };
    machine_->addPortRange(local);
    if (!cfg_.pci) return;
    platform::PortRange regs;
    regs.base = regsAt_;
    regs.count = kRegisterPorts;
    regs.read = [this](uint32_t o, int w) { return regRead(o, w); };
    regs.write = [this](uint32_t o, int w, uint32_t v) { regWrite(o, w, v); };
    machine_->addPortRange(regs);
}

// Runs after the new bytes are in the configuration space. It answers size probes and moves the
// port ranges to newly written bases. A write that covers only part of a base address register is
// ignored here.
void PortBriBoard::configWritten(uint32_t offset, uint32_t length) {
    uint8_t* c = pci_->config;
    for (uint32_t bar : {0x14u, 0x18u}) {
        if (offset > bar || offset + length < bar + 4) continue;
        uint32_t v = get32(c + bar);
        uint32_t size = bar == 0x14 ? kRegisterPorts : localSize_;
        // A size probe: 128 register ports answer 0xFFFFFF81. The ranges stay mapped where they
        // were, and writing the old base back afterwards moves nothing.
        if (v == 0xFFFFFFFF) {
            set32(c + bar, ~(size - 1) | 1);
            continue;
        }
        uint32_t base = v & ~3u;
        set32(c + bar, base | 1);
        uint32_t& at = bar == 0x14 ? regsAt_ : localAt_;
        if (at == base) continue;
        // Both ranges are removed under their old bases before `at` changes, because place() knows
        // only the new ones.
        machine_->removePortRange(regsAt_);
        machine_->removePortRange(localAt_);
        at = base;
        // While both registers hold the same base, neither range is mapped; the write that
        // separates them maps both again.
        if (regsAt_ != localAt_) place();
    }
}

// Callers run this before they touch the page, address or memory, so work done by onAccess_ can
// still change what the current access reaches. Control port accesses do not pass through here.
void PortBriBoard::sequenceAccess() {
    ++accesses_;
    if (platform::current().locksHeld == 0) ++unlocked_;
    if (onAccess_) onAccess_();
}

// The data port is at 0 and the address port at 4 on both buses; page and control are at 12 and
// 0x10 on PCI, at 6 and 7 otherwise.
uint32_t PortBriBoard::localRead(uint32_t offset, int width) {
    uint32_t pagePort = cfg_.pci ? 12 : 6;
    uint32_t controlPort = cfg_.pci ? 0x10 : 7;
    if (offset == controlPort) return pending_ ? 1 : 0;
    if (offset == pagePort) {
        sequenceAccess();
        return page_;
    }
    if (offset == 4) {
        sequenceAccess();
        return address_;
    }
    if (offset != 0) return 0;
    sequenceAccess();
    uint32_t at = cardOffset();
    uint32_t v = card_->memory()[at];
    // The second byte wraps at the end of card memory, while the address register wraps within its
    // page. A two-byte read at page 3, address 0xFFFF, takes bytes 0x3FFFF and 0x40000 and leaves
    // address 1 in page 3.
    if (width == 2) v |= uint32_t(card_->memory()[(at + 1) % kMemory]) << 8;
    address_ = uint16_t(address_ + width);
    return v;
}

void PortBriBoard::localWrite(uint32_t offset, int width, uint32_t v) {
    uint32_t pagePort = cfg_.pci ? 12 : 6;
    uint32_t controlPort = cfg_.pci ? 0x10 : 7;
    if (offset == controlPort) {
        control(uint8_t(v));
        return;
    }
    if (offset == pagePort) {
        sequenceAccess();
        page_ = uint8_t(v);
        return;
    }
    if (offset == 4) {
        sequenceAccess();
        address_ = uint16_t(v);
        return;
    }
    if (offset != 0) return;
    sequenceAccess();
    uint32_t at = cardOffset();
    card_->memory()[at] = uint8_t(v);
    if (width == 2) card_->memory()[(at + 1) % kMemory] = uint8_t(v >> 8);
    address_ = uint16_t(address_ + width);
}

// Values other than 0 and 8 do nothing. A repeated 0 restarts the card only if it ran or trapped
// in between. The first 8 after a hold starts the processor; later ones only acknowledge a pending
// interrupt.
void PortBriBoard::control(uint8_t v) {
    if (v == 0) {
        if (running_ || card_->trapped()) card_->restart();
        running_ = false;
        return;
    }
    if (v == 8) {
        if (!running_) {
            running_ = true;
            card_->startProcessor();
        }
        if (pending_) {
            pending_ = false;
            if (cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
        }
    }
}

uint32_t PortBriBoard::regRead(uint32_t offset, int width) {
    if (regsAt_ & 0x80) return 0; // the misaligned register range reads as zeros
    uint32_t v = 0;
    switch (offset) {
    case 0x00: v = rangeRegister_; break;
    case 0x22: v = (cfg_.serial >> 16) & 0xFFF; break;
    case 0x26: v = cfg_.serial & 0xFFF; break;
    case 0x4C: v = intControl_; break;
    default: break;
    }
    return width == 4 ? v : v & (width == 2 ? 0xFFFF : 0xFF);
}

void PortBriBoard::regWrite(uint32_t offset, int, uint32_t v) {
    if (offset == 0x00) {
        rangeRegister_ = v;
        // Turns the range mask back into a size: 0xFFFFFF01 gives 0x100. Later size probes answer
        // with it, but the mapped range keeps its old length until place() runs again.
        localSize_ = ~(v & ~0xFu) + 1;
    } else if (offset == 0x4C) {
        intControl_ = uint8_t(v);
    }
}

void PortBriBoard::trap() {
    card_->trap();
    uint8_t* mem = card_->memory();
    // Copies 0xB0 bytes of the interface area to card addresses 0x80 to 0x12F, after the card
    // model has trapped. The words set below at 112 to 123 lie just under that block, so neither
    // overwrites the other.
    std::memcpy(mem + 0x80, mem + kInterfaceAt + 0x80, 0xB0);
    constexpr uint32_t kCardBase = 0x1F700000;
    // These are absolute card addresses, not offsets into `mem`: the first is 0x1F7F8100.
    set32(mem + 112, kCardBase + kInterfaceAt + 0x8100);
    set32(mem + 116, kCardBase + kInterfaceAt + 0x8080);
    set32(mem + 120, kCardBase + kInterfaceAt + 0x8084);
}

} // namespace sim
