/*
 * Registers the card's 4096-byte control memory and an eight-port range with the machine for as
 * long as the object lives. What the host writes to that memory is decoded on demand by the window
 * queries, so no separate window state exists.
 */
#include "sim/pcmcia_vendor.h"

#include "platform/machine.h"

namespace sim {

namespace {
// The bridge's window control blocks: 32 bytes each from offset 2048.
constexpr uint32_t kWindowBase = 2048, kWindowStride = 32;
constexpr uint8_t kWindowEnabled = 71;
} // namespace

PcmciaVendorCard::PcmciaVendorCard(platform::Machine& m, IpacCard& card, uint32_t secondPort,
                                   uint64_t memoryPhysical)
    : machine_(m), card_(card), secondPort_(secondPort), physical_(memoryPhysical), memory_(kMemoryLength, 0) {
    platform::MemoryRegion r;
    r.physical = physical_;
    r.length = kMemoryLength;
    r.minAccess = 1;
    r.maxAccess = 1;
    r.host = memory_.data();
    machine_.addMemoryRegion(r);
    platform::PortRange p;
    p.base = secondPort_;
    p.count = 8;
    // Presence is checked on each read, so pull() takes effect at once.
    p.read = [this](uint32_t, int) -> uint32_t { return card_.absent() ? 0xFF : 0; };
    p.write = [](uint32_t, int, uint32_t) {};
    machine_.addPortRange(p);
}

// The registrations refer to memory_ and this object, so both must go before the members do.
PcmciaVendorCard::~PcmciaVendorCard() {
    machine_.removePortRange(secondPort_);
    machine_.removeMemoryRegion(physical_);
}

bool PcmciaVendorCard::windowOpen(int n) const {
    return memory_[kWindowBase + uint32_t(n) * kWindowStride] == kWindowEnabled;
}

uint32_t PcmciaVendorCard::windowPort(int n) const {
    const uint32_t b = kWindowBase + uint32_t(n) * kWindowStride;
    // The port's low byte is at +10 and its high byte at +12: 0x00 and 0x03 give 0x300. Window 1's
    // block starts at 2080.
    return uint32_t(memory_[b + 10]) | uint32_t(memory_[b + 12]) << 8;
}

} // namespace sim
