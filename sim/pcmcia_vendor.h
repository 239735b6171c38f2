// The PCMCIA form of the ISA card with an ISAC and an HSCX, as the vendor
// cards build it: the card model at its port, a second port range of the
// card's bridge, the bridge's control memory (mapped PCMCIA memory) with its
// two I/O windows, and the vendor port at port + 3 (the codec path's bits).
// Pulling the card makes every port read 0xFF and stops its interrupt.
#pragma once

#include "sim/ipac_card.h"

#include <cstdint>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class PcmciaVendorCard {
  public:
    static constexpr uint32_t kMemoryLength = 4096;

    PcmciaVendorCard(platform::Machine& m, IpacCard& card, uint32_t secondPort, uint64_t memoryPhysical);
    ~PcmciaVendorCard();
    PcmciaVendorCard(const PcmciaVendorCard&) = delete;
    PcmciaVendorCard& operator=(const PcmciaVendorCard&) = delete;

    // I/O window 0 (the second port) or 1 (the card's port): open (mode byte
    // 71 written to its control byte) and the port it decodes.
    bool windowOpen(int n) const;
    uint32_t windowPort(int n) const;
    uint8_t memory(uint32_t offset) const { return offset < kMemoryLength ? memory_[offset] : 0; }

    // The card taken out of its slot.
    void pull() { card_.setAbsent(true); }

  private:
    platform::Machine& machine_;
    IpacCard& card_;
    uint32_t secondPort_;
    uint64_t physical_;
    std::vector<uint8_t> memory_;
};

} // namespace sim
