/*
 * Plays the device side of a VPD read: a hook on configuration writes notices the address
 * register, clears its done bit and schedules an event that later delivers the word, so a newer
 * address replaces a read still pending.
 */
#include "sim/vpd_eeprom.h"

#include "platform/machine.h"

namespace sim {

VpdEeprom::VpdEeprom(platform::Machine* machine, platform::PciFunction* pci, bool swapped, uint32_t readyDelayUs)
    : machine_(machine), pci_(pci), swapped_(swapped), cap_(swapped ? 0x84 : 0x50), delayUs_(readyDelayUs) {
    pci_->config[0x06] |= 0x10; // capability list present
    pci_->config[0x34] = static_cast<uint8_t>(cap_);
    pci_->config[cap_] = 0x03; // VPD
    pci_->onWrite = [this](uint32_t offset, uint32_t length) {
        // True when the write covers the low address byte: with cap_ 0x50, a four-byte write at
        // 0x50 covers 0x52.
        if (offset <= cap_ + 2 && offset + length > cap_ + 2)
            start(static_cast<uint16_t>(pci_->config[cap_ + 2] | (pci_->config[cap_ + 3] & 0x7F) << 8));
    };
}

VpdEeprom::~VpdEeprom() {
    platform::Scheduler::instance().cancel(ticket_);
    pci_->onWrite = nullptr;
}

void VpdEeprom::start(uint16_t address) {
    pci_->config[cap_ + 3] &= 0x7F; // busy
    platform::Scheduler::instance().cancel(ticket_);
    if (static_cast<int>(address) == failAddress_) return;
    auto& s = platform::Scheduler::instance();
    ticket_ = s.post(s.now() + uint64_t(delayUs_) * 10, machine_, nullptr, platform::RunLevel::Device, [this, address] {
        ++reads_;
        // The image repeats every 256 bytes: address 0x104 is word 65 and reads word 1.
        uint32_t w = image_[(address / 4) % 64];
        if (swapped_) w = (w << 16) | (w >> 16);
        for (int i = 0; i < 4; ++i) pci_->config[cap_ + 4 + i] = static_cast<uint8_t>(w >> (8 * i));
        pci_->config[cap_ + 3] |= 0x80;
    }, "vpd read");
}

} // namespace sim
