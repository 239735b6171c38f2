// PLX 9054-type bridge: local configuration registers with their side
// effects, the FPGA lines on the control register and the DMA channels.
#include "sim/plx9054.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kDoorbell = 0x64;
constexpr uint32_t kIntcsr = 0x68;
constexpr uint32_t kControl = 0x6C;
constexpr uint32_t kLbrd0 = 0x18;
constexpr uint32_t kDpr[2] = {0x90, 0xA4};
constexpr uint32_t kCsr[2] = {0xA8, 0xA9};
// Bounds a chain that loops or never sets its end bit.
constexpr uint32_t kMaxDescriptors = 4096;
} // namespace

// The length is cut to the register file's size. The memory region and the optional port range
// share the same read and write, so side effects are identical through both. The callbacks capture
// this, hence the removal in the destructor.
Plx9054::Plx9054(platform::Machine* m, Config c) : machine_(m), config_(c) {
    if (config_.length > sizeof regs_) config_.length = sizeof regs_;
    platform::MemoryRegion r;
    r.physical = config_.physical;
    r.length = config_.length;
    r.read = [this](uint32_t offset, int width) { return read(offset, width); };
    r.write = [this](uint32_t offset, int width, uint32_t v) { write(offset, width, v); };
    machine_->addMemoryRegion(r);
    if (config_.portBase) {
        platform::PortRange p;
        p.base = config_.portBase;
        p.count = 256;
        p.read = [this](uint32_t offset, int width) { return read(offset, width); };
        p.write = [this](uint32_t offset, int width, uint32_t v) { write(offset, width, v); };
        machine_->addPortRange(p);
    }
}

Plx9054::~Plx9054() {
    machine_->removeMemoryRegion(config_.physical);
    if (config_.portBase) machine_->removePortRange(config_.portBase);
}

// Reads the stored bytes without the computed status bits that readByte adds; bytes past the
// register file count as 0.
uint32_t Plx9054::reg(uint32_t offset) const {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4 && offset + i < sizeof regs_; ++i) v |= uint32_t(regs_[offset + i]) << (8 * i);
    return v;
}

void Plx9054::setReg(uint32_t offset, uint32_t value) {
    for (uint32_t i = 0; i < 4 && offset + i < sizeof regs_; ++i) regs_[offset + i] = uint8_t(value >> (8 * i));
}

// The card's side of the doorbell: bits are ORed in here and cleared by host writes in writeByte.
// While any is set, the interrupt status shows it.
uint32_t Plx9054::doorbellRaise(uint32_t bits) {
    setReg(kDoorbell, reg(kDoorbell) | bits);
    return reg(kDoorbell);
}

// Going byte by byte gives computed bits the right place at any width or alignment.
uint32_t Plx9054::read(uint32_t offset, int width) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= readByte(offset + uint32_t(i)) << (8 * i);
    return v;
}

uint32_t Plx9054::readByte(uint32_t offset) {
    if (offset >= sizeof regs_) return 0xFF;
    if (config_.lbrd0Unreadable && offset >= kLbrd0 && offset < kLbrd0 + 4) return 0xFF;
    uint8_t v = regs_[offset];
    if (offset == kIntcsr + 1) {
        bool local = (config_.fpga && config_.fpga->interruptActive()) || (localInterrupt && localInterrupt());
        // Bits 7 and 5 of this byte, bits 15 and 13 of the register, are worked out on each read:
        // the local interrupt from the FPGA or the callback, and a nonzero doorbell. Stored values
        // for them are ignored.
        v = uint8_t((v & ~0xA0) | (local ? 0x80 : 0) | (reg(kDoorbell) ? 0x20 : 0));
    } else if (offset == kControl + 2 && config_.fpga) {
        // Bit 1 of this byte, bit 17 of the register, is the live level of the FPGA's output, not
        // what was last written.
        v = uint8_t((v & ~0x02) | (config_.fpga->read() & 0x02));
    } else if (offset == kCsr[0] || offset == kCsr[1]) {
        int c = offset == kCsr[0] ? 0 : 1;
        // Bit 4 reports the channel done. Transfers finish inside the write that starts them, so
        // it reads 0 only while a channel is hung.
        v = uint8_t((v & ~0x10) | (hung_[c] ? 0 : 0x10));
    }
    return v;
}

void Plx9054::write(uint32_t offset, int width, uint32_t value) {
    if (offset >= sizeof regs_) return;
    // Taken before the bytes are stored, so that the reset lines below can be tested for a rising
    // edge.
    const uint16_t promBefore = uint16_t(reg(kControl) >> 16);
    bool promTouched = false;
    for (int i = 0; i < width; ++i) {
        uint32_t at = offset + uint32_t(i);
        if (at == kControl + 2 || at == kControl + 3) promTouched = true;
        writeByte(at, uint8_t(value >> (8 * i)));
    }
    // True when the access overlaps 0x64 to 0x67, even if it starts lower. It runs after all bytes
    // are stored, so the callback sees the bits that remain after clearing.
    if (onDoorbellWritten && offset < kDoorbell + 4 && offset + uint32_t(width) > kDoorbell)
        onDoorbellWritten(reg(kDoorbell));
    // A write touching 0x04 to 0x07 moves the window. The low four bits are not part of the
    // address, and the base wraps at the card's length.
    if (config_.window && offset < 0x08 && offset + uint32_t(width) > 0x04)
        config_.window->setBase((reg(0x04) & ~0xFu) % config_.window->cardLength());
    if (promTouched) {
        const uint16_t prom = uint16_t(reg(kControl) >> 16);
        // Bits 14 and 13 of the upper half are the reset lines, and only a 0 to 1 change counts.
        // Going from 0x0000 to 0x4000 gives one pulse; writing 0x4000 again gives none.
        for (int bit : {14, 13})
            if ((prom & (1u << bit)) && !(promBefore & (1u << bit))) {
                ++resetPulses_;
                if (config_.resetClearsInterruptLine && config_.pci) config_.pci->config[0x3C] = 0;
                if (onReset) onReset(bit);
            }
        // The FPGA gets the whole upper half once per access, after both bytes are in place, so a
        // wide write never shows it a half-updated value.
        if (config_.fpga) config_.fpga->write(prom);
    }
}

void Plx9054::writeByte(uint32_t offset, uint8_t value) {
    if (offset >= kDoorbell && offset < kDoorbell + 4) {
        // A 1 clears its bit and a 0 leaves it: with 0x05 stored, writing 0x04 leaves 0x01.
        regs_[offset] &= uint8_t(~value); // written back to clear
        return;
    }
    if (offset == kCsr[0] || offset == kCsr[1]) {
        int c = offset == kCsr[0] ? 0 : 1;
        // Start (bit 1) and done (bit 4) are not stored: start acts only at the moment of the
        // write, and done is computed in readByte. Writing 0x03 therefore stores 0x01.
        regs_[offset] = uint8_t(value & ~0x12);
        // A transfer needs enable and start in the same write. Setting start alone does not run
        // the channel.
        if ((value & 0x03) == 0x03) {
            if (config_.dmaHangs) {
                hung_[c] = true;
                return;
            }
            runChannel(c);
        } else if (!(value & 0x01)) {
            hung_[c] = false; // disabling the channel aborts it
        }
        return;
    }
    regs_[offset] = value;
}

// Walks the chain from the descriptor pointer: each descriptor (card RAM,
// 16 bytes) moves its count of bytes between the host address and the card
// address, in the direction of bit 3 of its next field; bit 1 ends the chain.
void Plx9054::runChannel(int c) {
    FpgaCardRam* ram = config_.ram;
    platform::WindowedMemory* window = config_.window;
    // Card RAM takes precedence when configured; otherwise the window's card memory is used and
    // must be ok.
    if (!ram && (!window || !window->ok())) {
        ++errors_[c];
        return;
    }
    const uint32_t cardLength = ram ? ram->length() : window->cardLength();
    auto byte = [&](uint32_t at) { return ram ? ram->byte(at) : window->card()[at]; };
    auto setByte = [&](uint32_t at, uint8_t v) {
        if (ram)
            ram->setByte(at, v);
        else
            window->card()[at] = v;
    };
    // Bytes past the end of card memory read as 0xFF. A descriptor wholly outside thus has a count
    // of 0xFFFFFFFF and fails the length check below.
    auto word = [&](uint32_t at) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(at + i < cardLength ? byte(at + i) : 0xFF) << (8 * i);
        return v;
    };
    // The low four bits are flags, not address, so descriptors lie on 16-byte boundaries.
    uint32_t at = reg(kDpr[c]) & ~0xFu;
    for (uint32_t n = 0; n < kMaxDescriptors; ++n) {
        uint32_t host = word(at), local = word(at + 4), count = word(at + 8), next = word(at + 12);
        ++descriptors_[c];
        uint8_t* h = machine_->sharedHost(host, count);
        // The sum is made in 64 bits, so a large address plus count cannot wrap to a small value
        // and pass. A failing descriptor is counted but moves nothing; earlier ones in the chain
        // keep their effect.
        if (!h || uint64_t(local) + count > cardLength) {
            ++errors_[c];
            return;
        }
        // Bit 3 set copies from card to host, clear from host to card.
        if (next & 8) {
            for (uint32_t i = 0; i < count; ++i) h[i] = byte(local + i);
        } else {
            for (uint32_t i = 0; i < count; ++i) setByte(local + i, h[i]);
        }
        bytes_[c] += count;
        if (next & 2) return;
        at = next & ~0xFu;
    }
    // Reached only after 4096 descriptors without an end bit; the data they moved stays moved.
    ++errors_[c];
}

void Plx9054::addPciExpressCapability(platform::PciFunction* f, uint8_t at) {
    uint8_t* c = f->config;
    c[0x06] |= 0x10; // capability list
    c[at] = 0x10;    // PCI Express
    // Puts the new capability at the head of the list: its next pointer takes the old head before
    // 0x34 is overwritten. With 0x34 holding 0x40 and at 0x60, the list becomes 0x60, then 0x40.
    // Adding the same offset twice would make the entry point to itself.
    c[at + 1] = c[0x34];
    c[at + 2] = 0x01; // version 1, endpoint
    c[0x34] = at;
}

} // namespace sim
