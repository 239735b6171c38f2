#include "lab/sim_board.h"

#include "platform/device_props_table.h"
#include "platform/machine.h"
#include "sys/wmp/cardtype.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace lab {

SimBoard::SimBoard(platform::Machine* machine, uint32_t index, uint32_t cardType,
                   const std::vector<sim::IdiController*>& controllers)
    : machine_(machine), cardType_(cardType), memory_(kLabMemoryBase + index * kLabBoardStride),
      port_(kLabPortBase + index * kLabPortStride) {
    const uint32_t n = uint32_t(controllers.size());
    sim::SharedMemoryCard::Config cc;
    cc.ramSize = kLabCardRam;
    cc.tickMs = kLabCardTickMs;
    cc.imageOffset = kLabImageOffset;
    cc.keepRequests = false; // nobody reads them; a long run would keep every frame
    cc.vector = kLabIrqBase + index;
    cc.memoryBefore = kLabInterfaceAt;
    cc.memoryAfter = kLabCardMemory - kLabInterfaceAt - kLabCardRam;
    for (uint32_t i = 0; i < n; ++i) {
        cards_.push_back(std::make_unique<sim::SharedMemoryCard>(machine, cc));
        links_.push_back(std::make_unique<sim::CardControllerLink>(*cards_.back(), *controllers[i]));
        platform::MemoryRegion r;
        r.physical = memory_ + uint64_t(kLabCardMemory) * i;
        r.length = kLabCardMemory;
        r.host = cards_.back()->memory();
        machine->addMemoryRegion(r);
    }
    platform::PortRange p;
    p.base = port_;
    p.count = n;
    p.read = [this](uint32_t offset, int) -> uint32_t {
        if (offset >= cards_.size()) return 0xFF;
        return cards_[offset]->trapped() ? kLabPortTrapped : kLabPortRunning;
    };
    p.write = [this](uint32_t offset, int, uint32_t value) {
        if (offset < cards_.size() && uint8_t(value) == kLabPortBoot) cards_[offset]->restart();
        if (offset < cards_.size() && uint8_t(value) == kLabPortStart) cards_[offset]->startProcessor();
        if (uint8_t(value) == kLabPortAck)
            for (auto& c : cards_) c->acknowledgeInterrupt();
    };
    machine->addPortRange(p);

    resources_.count = 1;
    CmFullResource& full = resources_.list[0];
    full.count = 3;
    full.partial[0].type = CmResourceTypeMemory;
    full.partial[0].start = memory_;
    full.partial[0].length = kLabCardMemory * n;
    full.partial[1].type = CmResourceTypePort;
    full.partial[1].start = port_;
    full.partial[1].length = n;
    full.partial[2].type = CmResourceTypeInterrupt;
    full.partial[2].level = kLabIrqBase + index;
    full.partial[2].vector = kLabIrqBase + index;
    full.partial[2].affinity = 1;
}

SimBoard::~SimBoard() {
    if (miniport_) {
        if (platform::DeviceProps* props = platform::devicePropsOf(*machine_)) {
            props->physical.erase(miniport_);
            props->resources.erase(miniport_);
            props->properties.erase(&pdo_);
        }
    }
    machine_->removePortRange(port_);
    for (uint32_t i = 0; i < cards_.size(); ++i) machine_->removeMemoryRegion(memory_ + uint64_t(kLabCardMemory) * i);
    links_.clear();
    cards_.clear();
}

std::string SimBoard::setupValues(const std::string& adapterKey, uint32_t cardType) {
    const CardProperties* row = cardPropertiesOf(cardType);
    std::string text = "[" + adapterKey + "\\VendorSpecific]\nXdiDpcTimer = dword:" + std::to_string(kLabPollMs) + "\n";
    for (uint32_t i = 0; row && i < row->controllers; ++i) {
        const std::string line = adapterKey + "\\" + std::to_string(i);
        text += "[" + line + "\\VendorSpecific]\n";
        if (row->bChannels > 2) continue;
        text += "[" + line + "]\nIsdnNumBChannels = dword:" + std::to_string(row->bChannels) + "\n";
        for (uint32_t k = 0; k < row->bChannels; ++k) text += "[" + line + "\\" + std::to_string(k) + "]\n";
    }
    return text;
}

void SimBoard::attach(NDIS_HANDLE miniport) {
    miniport_ = miniport;
    platform::DeviceProps* props = platform::installDeviceProps(*machine_);
    props->physical[miniport] = &pdo_;
    props->resources[miniport] = {resources_, resources_};
    // A PCI board names its model by the device id the binding compares.
    const CardProperties* row = cardPropertiesOf(cardType_);
    if (row && (row->busType == CARD_BUS_PCI || row->busType == CARD_BUS_PCIE)) {
        char id[64];
        std::snprintf(id, sizeof id, "PCI\\VEN_1133&DEV_%04X&SUBSYS_00001133", unsigned(row->hardwareSubId));
        props->properties[&pdo_][DevicePropertyHardwareID] = std::u16string(id, id + std::strlen(id));
    }
}

void SimBoard::trap() {
    for (auto& c : cards_) c->trap();
}

} // namespace lab
