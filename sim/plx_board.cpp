// A board behind a PLX 9054-type bridge: bridge, FPGA, control area and the
// controllers' card firmware models in one card RAM.
#include "sim/plx_board.h"

#include "platform/interrupt_line.h"
#include "platform/machine.h"
#include "sim/pcinit_decode.h"

#include <cstdlib>
#include <cstring>

namespace sim {

// Models a card that a host reaches through memory windows, I/O ports and one interrupt. The
// constructor settles the card RAM first, then builds the controllers, FPGA, control area and
// bridge around it and lists the resources; the destructor releases a windowed RAM last. Host
// writes reach controlWrite, which starts or stops the processor, and a firmware start boots the
// controller models and moves those with DMA rings behind a DMA front. Card interrupts meet in
// raise, and raised_ and pending_ hold them until the host acknowledges through the doorbell or
// the interrupt register.
PlxBoard::PlxBoard(platform::Machine* machine, const Config& cfg)
    : machine_(machine), cfg_(cfg), memory_(cfg.cardMemoryLength > cfg.memoryLength ? 0 : cfg.memoryLength, 0) {
    // RAM windows lie 32 MB apart, so board 1 sits at 0xD2000000.
    ramPhys_ = 0xD0000000ull + uint64_t(cfg.index) * 0x2000000;
    if (cfg.cardMemoryLength > cfg.memoryLength)
        window_ = std::make_unique<platform::WindowedMemory>(machine, ramPhys_, cfg.memoryLength, cfg.cardMemoryLength);
    // Each board gets 1 MB of register space: board 1 has its bridge at 0xB8100000 and its control
    // area at 0xB8140000.
    rstPhys_ = 0xB8000000ull + uint64_t(cfg.index) * 0x100000;
    ctlPhys_ = rstPhys_ + 0x40000;
    if (cfg.ioPorts) portBase_ = 0x6000 + cfg.index * 0x100;
    // Must be settled before the controllers are built: each is handed a pointer from memory(),
    // which picks the window, then faultyRam_, then the vector.
    if (cfg.ramFaultMask && !window_) {
        // The RAM becomes a register window the platform owns (and frees).
        faultyRam_ = static_cast<uint8_t*>(std::calloc(1, cfg.memoryLength));
        memory_.clear();
        memory_.shrink_to_fit();
    }

    for (uint32_t n = 0; n < cfg.controllers; ++n) {
        SharedMemoryCard::Config cc;
        cc.ramSize = 0x10000;
        cc.memoryBefore = 0x1000;
        cc.pcmOffset = cfg.pcmOffset;
        // With the default slot size controller 1 starts at 0x11000; 0x1000 bytes before its
        // interface area and 0x10000 bytes of RAM fill the slot exactly.
        cc.boardMemory = memory() + size_t(n) * cfg.slotSize;
        cards_.push_back(std::make_unique<SharedMemoryCard>(machine, cc));
        cards_.back()->onInterrupt([this, n] { raise(n); });
    }
    vidi_.resize(cfg.controllers);

    fpga_ = std::make_unique<FpgaModel>(cfg.fpga);
    FpgaControlArea::Config cc;
    cc.physical = ctlPhys_;
    cc.length = cfg.ctlLength;
    cc.interruptRegisters = {cfg.interruptRegister};
    cc.infoAt = cfg.infoAt;
    cc.info = cfg.fpgaInfo;
    if (cfg.dsps) cc.minAccess = 2;
    control_ = std::make_unique<FpgaControlArea>(machine, fpga_.get(), cc);
    control_->onWrite = [this](uint32_t offset, uint32_t value) { controlWrite(offset, value); };
    if (cfg.dsps) control_->onRead = [this](uint32_t offset, uint32_t& value) { return dspRead(offset, value); };

    pci_ = machine->addPciFunction();
    pci_->config[0x3C] = cfg.interruptLine;
    // 0x34 is the PCI capabilities pointer. Clearing it after the PCI Express capability is added
    // would cut that entry out of the list.
    pci_->config[0x34] = 0;
    if (cfg.pciExpress) Plx9054::addPciExpressCapability(pci_);
    if (cfg.vpdSubtype >= 0) {
        vpd_ = std::make_unique<VpdEeprom>(machine, pci_, cfg.pciExpress);
        vpd_->image()[62] = 0xFFFFFF00u | uint32_t(cfg.vpdSubtype & 0xFF);
        vpd_->image()[63] = cfg.vpdSerial;
    }
    Plx9054::Config bc;
    bc.physical = rstPhys_;
    bc.length = cfg.rstLength;
    bc.portBase = portBase_;
    bc.fpga = fpga_.get();
    bc.pci = pci_;
    bc.resetClearsInterruptLine = cfg.resetClearsInterruptLine;
    bc.lbrd0Unreadable = cfg.lbrd0Unreadable;
    bc.window = window_.get();
    bridge_ = std::make_unique<Plx9054>(machine, bc);
    bridge_->localInterrupt = [this] { return localLine(); };
    bridge_->onReset = [this](int) { stopProcessor(); };
    if (cfg.doorbell)
        bridge_->onDoorbellWritten = [this](uint32_t left) {
            // Keeps just the controllers whose doorbell bits remain. With raised_ 3 and left 2,
            // controller 1 still holds the line; it is released once left is 0.
            raised_ &= left;
            if (left || !pending_) return;
            if (cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
            pending_ = false;
        };

    if (!window_) {
        platform::MemoryRegion ram;
        ram.physical = ramPhys_;
        ram.length = cfg.memoryLength;
        ram.host = memory();
        if (faultyRam_) {
            // The fault acts on host reads alone: the stored byte stays whole, so a mask of 0x01
            // turns a stored 0xFF into 0xFE here while memory() still shows 0xFF.
            ram.read = [this](uint32_t offset, int width) {
                uint32_t v = 0;
                for (int i = 0; i < width; ++i) {
                    const uint32_t at = offset + uint32_t(i);
                    const uint8_t mask = at == cfg_.ramFaultAt ? cfg_.ramFaultMask : 0;
                    v |= uint32_t(faultyRam_[at] & ~mask) << (8 * i);
                }
                return v;
            };
            ram.write = [this](uint32_t offset, int width, uint32_t v) {
                for (int i = 0; i < width; ++i) faultyRam_[offset + uint32_t(i)] = uint8_t(v >> (8 * i));
            };
        }
        machine_->addMemoryRegion(ram);
    }

    resources_.count = 1;
    CmFullResource& f = resources_.list[0];
    f.interfaceType = 5; // PCI
    // From here on this lambda hides the member memory(), so the RAM pointer has to be taken above
    // it.
    auto memory = [&f](uint64_t start, uint32_t length) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypeMemory;
        p.start = start;
        p.length = length;
    };
    memory(rstPhys_, cfg.rstLength);
    memory(ramPhys_, cfg.memoryLength);
    memory(ctlPhys_, cfg.ctlLength);
    if (portBase_) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypePort;
        p.start = portBase_;
        p.length = 256;
    }
    CmPartialResource& irq = f.partial[f.count++];
    irq.type = CmResourceTypeInterrupt;
    irq.share = 1;
    irq.level = cfg.level;
    irq.vector = cfg.vector;
    irq.affinity = 1;
    if (cfg.stopHandshake)
        ticket_ = platform::Scheduler::instance().postAfterMs(1, machine_, platform::RunLevel::Device,
                                                              [this] { tick(); }, "PLX board tick");
}

PlxBoard::~PlxBoard() {
    // The queued tick captures this, so it must be cancelled before the members go.
    if (ticket_) platform::Scheduler::instance().cancel(ticket_);
    if (pending_ && cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
    if (!window_) machine_->removeMemoryRegion(ramPhys_);
    // The bridge holds pointers to the window and FPGA, and the controllers and DMA fronts work in
    // card RAM, so the window goes last.
    vpd_.reset();
    bridge_.reset();
    control_.reset();
    vidi_.clear();
    cards_.clear();
    window_.reset();
}

void PlxBoard::raise(uint32_t n) {
    if (n < cards_.size() && cards_[n]->quiet()) return; // its flag alone (a DMA front's too)
    raised_ |= 1u << n;
    if (cfg_.doorbell) bridge_->doorbellRaise(1u << n);
    // The line is driven once per pending period; a second controller that raises meanwhile adds
    // its bit to raised_ without driving it again.
    if (!pending_ && cfg_.vector) platform::driveInterrupt(machine_, cfg_.vector);
    pending_ = true;
}

CardFront& PlxBoard::front(uint32_t n) {
    // A set bit implies a live vidi_ entry, because startVidi sets it after creating the front.
    if (vidiMask_ & (1u << n)) return *vidi_[n];
    return *cards_[n];
}

// The firmware found the ring element (108) in the controller's
// configuration block: its DMA front takes the rings and announces itself.
void PlxBoard::startVidi(uint32_t n) {
    const std::vector<uint8_t>& block = cards_[n]->configuration();
    PcInitDecoded d = decodePcInit(block.data(), uint32_t(block.size()));
    const PcInitElement* rings = d.find(108);
    if (!rings) return;
    // Created at the first boot that asks for rings and reused by later boots, so the creation
    // callback runs once per controller.
    if (!vidi_[n]) {
        vidi_[n] = std::make_unique<VidiCard>(machine_, memory() + size_t(n) * cfg_.slotSize, cfg_.slotSize);
        vidi_[n]->onInterrupt([this, n] { raise(n); });
        if (vidiCreated_) vidiCreated_(n, *vidi_[n]);
    }
    vidi_[n]->restart(); // the request counter register starts at 0
    // If the rings are refused the mask bit stays clear, and front() goes on returning the shared
    // memory model.
    if (!vidi_[n]->setRings(rings->value)) return;
    vidi_[n]->startProcessor();
    vidiMask_ |= 1u << n;
}

// Stores little-endian at an offset into the whole card memory, wherever the host's window points.
void PlxBoard::put32(uint32_t at, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) memory()[at + i] = uint8_t(v >> (8 * i));
}

void PlxBoard::startProcessor() {
    running_ = true;
    ++starts_;
    // Runs for one start, as long as the program has none behind it. running_ stays true, but no
    // controller boots, no signature is written and onBoot is not called.
    if (testProgram_ && !testProgram_->starts()) {
        testProgram_->start();
        return;
    }
    for (auto& c : cards_) c->startProcessor();
    // Forgets the fronts of the previous boot, so a controller whose new block names no rings
    // falls back to shared memory.
    vidiMask_ = 0;
    // A dead processor takes no rings and writes no start signature.
    const bool dead = cards_[0]->dead();
    // The limit of 32 keeps the shift into vidiMask_ within its width.
    for (uint32_t n = 0; n < cards_.size() && n < 32; ++n)
        if (!cards_[n]->dead()) startVidi(n);
    if (cfg_.startSignature && !dead) {
        // The count goes in before the signature, so a reader that finds the signature also finds
        // the count of this boot.
        put32(cfg_.bootCountAt, ++boots_);
        put32(cfg_.signatureAt, 0x88888888u);
    }
    if (onBoot) onBoot();
}

// The card's interrupt on the 4BRI and analog boards; the FPGA's beat on a
// multi-PRI board (it changes at every look).
bool PlxBoard::localLine() {
    if (!cfg_.doorbell) return pending_;
    // An unconfigured or silenced FPGA returns before the toggle, so beat_ keeps its state until
    // the line comes alive again.
    if (!cfg_.fpgaBeat || fpgaSilent_ || !fpga_->configured()) return false;
    beat_ = !beat_;
    return beat_;
}

void PlxBoard::tick() {
    // The handshake byte lies in controller 0's interface area, at card address 0x1011, and
    // answers for the whole board.
    uint8_t* flag = memory() + 0x1000 + 0x11;
    if (running_ && answerStops_ && *flag == 2) {
        *flag = 0;
        ++stops_;
    }
    // Each post runs once, so the tick posts itself again and stores the new ticket for the
    // destructor to cancel.
    ticket_ = platform::Scheduler::instance().postAfterMs(1, machine_, platform::RunLevel::Device,
                                                          [this] { tick(); }, "PLX board tick");
}

void PlxBoard::stopProcessor() {
    if (testProgram_) testProgram_->stop();
    // A stop while already stopped leaves the controller models untouched; only a running card is
    // restarted.
    if (running_) {
        for (auto& c : cards_) c->restart();
        for (auto& v : vidi_)
            if (v) v->restart();
    }
    running_ = false;
    // After a reset pulse the 1 then 3 sequence has to begin anew and dspRead finds no release
    // bits. When controlWrite made the call, it stores its own value over this.
    lastProcessor_ = 0;
}

void PlxBoard::controlWrite(uint32_t offset, uint32_t value) {
    if (offset == cfg_.processorRegister && cfg_.holdBit) {
        // Bit 27 stops. Bit 28 alone does nothing: 0x08000000 stops, 0x10000000 leaves the card as
        // it is, and 0 then starts it.
        if (value & 0x08000000u)
            stopProcessor();
        else if (!(value & 0x10000000u) && !running_)
            startProcessor();
        lastProcessor_ = value;
    } else if (offset == cfg_.processorRegister) {
        // Only the exact value 3 straight after 1 starts the processor. A later 0xFF83 is merely
        // recorded, which releases the DSPs without disturbing the running firmware.
        if (value == 3 && lastProcessor_ == 1 && !running_) {
            startProcessor();
        } else if (value == 0) {
            stopProcessor();
        }
        lastProcessor_ = value;
    } else if (offset == cfg_.interruptRegister && value == 0) {
        // One write of 0 acknowledges all controllers together. Boards using the doorbell place
        // this register at 0xFFFFFFFC, outside the control area.
        raised_ = 0;
        if (pending_ && cfg_.vector) platform::releaseInterrupt(machine_, cfg_.vector);
        pending_ = false;
    }
}

// A fitted DSP answers while released; any other reads all ones.
bool PlxBoard::dspRead(uint32_t offset, uint32_t& value) {
    static constexpr uint32_t kGroupBase[5] = {0x800, 0x840, 0x1000, 0x1040, 0};
    for (uint32_t dsp = 0; dsp < 31; ++dsp) {
        // Groups hold seven DSPs, 8 bytes apart: DSP 9 is the third of group 1, with data at 0x850
        // and its address register at 0x8D0.
        const uint32_t data = kGroupBase[dsp / 7] + 8 * (dsp % 7);
        if (offset != data && offset != data + 0x80) continue;
        // Any one of bits 7 to 15 releases every fitted DSP. False leaves the value to the control
        // area, true replaces it.
        if ((lastProcessor_ & 0xFF80u) && (cfg_.dsps >> dsp & 1)) return false; // it holds what was written
        value = 0xFFFF;
        return true;
    }
    return false;
}

void PlxBoard::trap(uint32_t n) {
    SharedMemoryCard& c = *cards_[n];
    c.trap();
    const uint32_t slot = n * cfg_.slotSize;
    // Copies the trap record from the interface area to the slot's start: for controller 1, from
    // 0x12080 to 0x11080.
    std::memmove(memory() + slot + 0x80, memory() + slot + 0x1000 + 0x80, 0xB0);
    // The card model keeps its ring behind its descriptor in the interface area.
    put32(slot + 0x70, 0x1000 + 0x8100);
    // Relative to the slot, not to card memory: each controller gets 0x9080 here.
    put32(slot + 0x74, 0x1000 + 0x8080);
    put32(slot + 0x78, 0x1000 + 0x8084);
}

PlxBoard::Config analogBoardConfig(uint32_t cardType) {
    PlxBoard::Config c;
    // Express types get an 8 MB window, the others 16 MB.
    bool express = cardType >= 104 && cardType <= 109;
    c.memoryLength = express ? 0x800000 : 0x1000000;
    c.pciExpress = express;
    return c;
}

PlxBoard::Config qBriBoardConfig(uint32_t cardType, uint32_t controllers) {
    PlxBoard::Config c;
    c.controllers = controllers;
    c.rstLength = 256;
    // The first generation returns early, so its window is 4 MB whatever the number of
    // controllers.
    if (cardType == 22 || cardType == 52) {
        c.memoryLength = 0x400000;
        c.processorRegister = 0x1200;
        c.interruptRegister = 0x608;
        c.clearedAtStop = {0x028};
        c.ctlLength = 0x2000;
        return c;
    }
    bool express = cardType >= 99 && cardType <= 102;
    c.memoryLength = controllers == 1 ? 0x800000 : 0x1000000;
    c.clearedAtStop = {0x000, 0x300};
    c.ctlLength = 0x8000;
    c.pciExpress = express;
    c.ioPorts = !express;
    if (express) c.rstLength = 512;
    return c;
}

} // namespace sim

namespace sim {

PlxBoard::Config multiPriBoardConfig(uint32_t cardType, uint32_t controllers) {
    PlxBoard::Config c;
    c.controllers = controllers;
    c.memoryLength = 0x800000;
    // Being larger than memoryLength, this makes the constructor build a movable window instead of
    // plain RAM.
    c.cardMemoryLength = 0x4000000;
    c.processorRegister = 0x3004;
    c.interruptRegister = 0xFFFFFFFCu; // none: the doorbell
    c.clearedAtStop = {};
    c.ctlLength = 0x10000;
    c.rstLength = 512;
    c.pciExpress = cardType >= 110 && cardType <= 114;
    c.infoAt = 0x9000;
    c.pcmOffset = 0xEF00;
    c.fpga.signalsInterrupt = false;
    c.holdBit = c.doorbell = c.startSignature = c.stopHandshake = c.fpgaBeat = true;
    return c;
}

} // namespace sim

namespace sim {

PlxBoard::Config pri3BoardConfig(uint32_t cardType, int subtype) {
    PlxBoard::Config c;
    c.memoryLength = 0x800000;
    // holdBit stays false, so this register follows the 1 then 3 sequence.
    c.processorRegister = 0x20000;
    c.interruptRegister = 0xFFFFFFFCu; // none: the doorbell
    c.clearedAtStop = {};
    c.ctlLength = 0x40000;
    c.rstLength = 512;
    c.ioPorts = true; // the board's 256-port range
    c.pciExpress = (cardType >= 94 && cardType <= 98) || cardType == 117 || cardType == 118;
    c.infoAt = 0x30000;
    c.pcmOffset = 0xEF00;
    c.fpga.signalsInterrupt = false;
    c.doorbell = c.startSignature = c.stopHandshake = c.fpgaBeat = true;
    // Below the interface area at 0x1000, unlike the default addresses.
    c.signatureAt = 0x480;
    c.bootCountAt = 0x484;
    // Bits 0 to 30, matching the range dspRead searches.
    c.dsps = 0x7FFFFFFF;
    c.vpdSubtype = subtype;
    c.vpdSerial = 0x1234;
    return c;
}

} // namespace sim
