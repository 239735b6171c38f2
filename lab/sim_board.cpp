#include "lab/sim_board.h"

#include "lab/firmware_set.h"
#include "platform/device_props_table.h"
#include "platform/machine.h"
#include "sys/wmp/cardtype.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace lab {

namespace {

constexpr uint32_t kPollMs = 10;       // the adapter layer's polling timer ("XdiDpcTimer")
constexpr uint32_t kIrqBase = 32;      // board n: interrupt line kIrqBase + n
constexpr uint32_t kPortStride = 0x1000; // board n's port ranges: the model's defaults + n * stride
// Board n carries serial number kSerialBase + n (within the 12 bits the
// bridge's lower serial register holds).
constexpr uint32_t kSerialBase = 1000;

enum class Model { None, PortBri, Pri, Pri2, Analog, QBri, MultiPri, Pri3 };

Model modelOf(uint32_t cardType) {
    switch (cardType) {
    case 21: return Model::PortBri;
    case 23: case 24: case 25: case 43: return Model::Pri;
    case 54: case 56: return Model::Pri2;
    case 77: case 78: case 89: case 90: case 92: case 93: return Model::Analog;
    case 104: case 105: case 106: case 107: case 108: case 109: return Model::Analog;
    case 22: case 52: case 53: case 55: case 60: case 61: case 63: case 87: case 88: return Model::QBri;
    case 99: case 100: case 101: case 102: case 103: return Model::QBri;
    case 79: case 81: case 83: case 85: return Model::MultiPri;
    case 110: case 111: case 112: case 113: case 114: return Model::MultiPri;
    case 70: case 71: case 72: case 73: case 74: case 75: return Model::Pri3;
    case 94: case 95: case 96: case 97: case 98: case 115: case 116: case 117: case 118: return Model::Pri3;
    default: return Model::None;
    }
}

// The card subtype a PRI rev.3 board's VPD EEPROM names: the lab's boards
// are the PCI Express forms (card types 70 and 71 with subtype 3 run as 94
// and 95; 73 to 75, 115 and 116 with subtype 2 as 96 to 98, 117 and 118).
int pri3Subtype(uint32_t cardType) {
    switch (cardType) {
    case 70: case 71: case 94: case 95: return 3;
    case 72: return 1;
    default: return 2;
    }
}

} // namespace

bool SimBoard::modelled(uint32_t cardType) {
    return modelOf(cardType) != Model::None;
}

bool SimBoard::exchangesOverVidi(uint32_t cardType) {
    const Model model = modelOf(cardType);
    return model == Model::MultiPri || model == Model::Pri3;
}

const char* SimBoard::modelledList() {
    return "card types 21 (port-I/O BRI behind a PLX 9050), 23, 24, 25 and 43 (PRI), 54 and 56 (PRI "
           "revision 2), 77, 78, 89, 90, 92, 93 and 104 to 109 (analog) and 22, 52, 53, 55, 60, 61, 63, 87, 88 "
           "and 99 to 103 (4BRI), 79, 81, 83, 85 and 110 to 114 (multi-PRI), 70 to 75, 94 to 98 and 115 to 118 (PRI rev.3)";
}

SimBoard::SimBoard(platform::Machine* machine, uint32_t index, uint32_t cardType,
                   const std::vector<sim::IdiController*>& controllers)
    : machine_(machine), cardType_(cardType), serial_(kSerialBase + index) {
    const Model model = modelOf(cardType);
    if (model == Model::PortBri) {
        sim::PortBriBoard::Config cfg;
        cfg.registers += index * kPortStride;
        cfg.local += index * kPortStride;
        cfg.serial = serial_;
        cfg.vector = kIrqBase + index;
        cfg.keepRequests = false; // nobody reads them; a long run would keep every frame
        bri_ = std::make_unique<sim::PortBriBoard>(machine, cfg);
    } else if (model == Model::Analog || model == Model::QBri) {
        sim::PlxBoard::Config cfg = model == Model::Analog
                                        ? sim::analogBoardConfig(cardType)
                                        : sim::qBriBoardConfig(cardType, uint32_t(controllers.size()));
        cfg.index = index;
        cfg.vector = kIrqBase + index;
        cfg.fpga.expectedBytes = labFpgaBitstreamBytes();
        plx_ = std::make_unique<sim::PlxBoard>(machine, cfg);
    } else if (model == Model::MultiPri) {
        sim::PlxBoard::Config cfg = sim::multiPriBoardConfig(cardType, uint32_t(controllers.size()));
        cfg.index = index;
        cfg.vector = kIrqBase + index;
        cfg.fpga.expectedBytes = labMultiPriFpgaBytes();
        plx_ = std::make_unique<sim::PlxBoard>(machine, cfg);
        // A controller configured for DMA rings gets its front at its first
        // boot: its controller model answers there from then on.
        vidiLinks_.resize(controllers.size());
        plx_->onVidiFront([this, controllers](uint32_t n, sim::VidiCard& front) {
            if (n < controllers.size())
                vidiLinks_[n] = std::make_unique<sim::CardControllerLink>(front, *controllers[n]);
        });
    } else if (model == Model::Pri3) {
        sim::PlxBoard::Config cfg = sim::pri3BoardConfig(cardType, pri3Subtype(cardType));
        cfg.index = index;
        cfg.vector = kIrqBase + index;
        cfg.fpga.expectedBytes = labFpgaBitstreamBytes();
        cfg.vpdSerial = serial_;
        plx_ = std::make_unique<sim::PlxBoard>(machine, cfg);
    } else if (model != Model::None) {
        sim::PriBoard::Config cfg;
        cfg.index = index;
        cfg.revision2 = model == Model::Pri2;
        cfg.serial = serial_;
        cfg.vector = kIrqBase + index;
        cfg.keepRequests = false;
        pri_ = std::make_unique<sim::PriBoard>(machine, cfg);
    }
    sim::SharedMemoryCard* card = bri_ ? &bri_->card() : pri_ ? &pri_->card() : plx_ ? &plx_->card(0) : nullptr;
    if (card && !controllers.empty()) link_ = std::make_unique<sim::CardControllerLink>(*card, *controllers[0]);
    if (model == Model::Pri3 && !controllers.empty()) {
        // With DMA rings the card's controller model sits behind the front
        // the boot chose.
        linked_ = card;
        plx_->onBoot = [this, c = controllers[0]] {
            sim::CardFront* front = &plx_->front(0);
            if (front == linked_) return;
            link_.reset();
            link_ = std::make_unique<sim::CardControllerLink>(*front, *c);
            linked_ = front;
        };
    }
    for (size_t i = 1; plx_ && i < controllers.size(); ++i)
        slotLinks_.push_back(std::make_unique<sim::CardControllerLink>(plx_->card(uint32_t(i)), *controllers[i]));
    if (card) {
        mgmt_ = std::make_unique<sim::CardManagement>(card);
        const CardProperties* row = cardPropertiesOf(cardType);
        const std::string version = std::string("Lab ") + (row ? row->modelName : "board") + " firmware 1.0";
        card->setXlog(std::vector<uint8_t>(version.begin(), version.end()),
                      {{startRecord("firmware started", 0)}, {startRecord("layer 1 ready", 1)}});
    }
}

// A record of the card's log: its time stamp in milliseconds (low 16 bits,
// high 16 bits), the data length and the kind (24: a text), then the text
// with its terminating zero.
std::vector<uint8_t> SimBoard::logRecord(const std::string& text, uint32_t ms) {
    const size_t n = std::min<size_t>(text.size(), kMaxLogText) + 1;
    std::vector<uint8_t> r(8 + n, 0);
    const uint8_t head[8] = {uint8_t(ms), uint8_t(ms >> 8), uint8_t(ms >> 16), uint8_t(ms >> 24),
                             uint8_t(n),  uint8_t(n >> 8),  24,               0};
    std::copy(head, head + 8, r.begin());
    std::copy(text.begin(), text.begin() + long(n - 1), r.begin() + 8);
    return r;
}

// A record of the start-up log, as the driver passes card records on: an
// embedded log entry (code 2), the time stamp's high and low 16 bits, the
// kind and the text.
std::vector<uint8_t> SimBoard::startRecord(const std::string& text, uint32_t ms) {
    std::vector<uint8_t> r = logRecord(text, ms);
    r[4] = r[0];
    r[5] = r[1];
    r[0] = 2;
    r[1] = 0;
    return r;
}

void SimBoard::cardLog(const std::string& text, uint32_t ms) {
    if (!mgmt_) return;
    // The log goes out while the driver has the card's log event on.
    bool on = false;
    for (const sim::CardManagement::Op& op : mgmt_->requests(sim::CardManagement::kEventOn))
        on = on || op.path == "Trace\\Log Buffer";
    if (on) mgmt_->trace(logRecord(text, ms));
}

SimBoard::~SimBoard() {
    if (miniport_) {
        if (platform::DeviceProps* props = platform::devicePropsOf(*machine_)) {
            props->physical.erase(miniport_);
            props->resources.erase(miniport_);
            props->properties.erase(&pdo_);
        }
    }
    vidiLinks_.clear();
    slotLinks_.clear();
    link_.reset();
    mgmt_.reset();
    bri_.reset();
    pri_.reset();
    plx_.reset();
}

uint32_t SimBoard::serial() const {
    const Model model = modelOf(cardType_);
    return model == Model::QBri || model == Model::MultiPri || model == Model::Analog ? 0 : serial_;
}

bool SimBoard::listsControllers() const {
    const Model model = modelOf(cardType_);
    return model == Model::QBri || model == Model::MultiPri;
}

uint32_t SimBoard::memoryLength() const {
    // A multi-PRI controller's dump holds what its window shows.
    if (plx_ && modelOf(cardType_) == Model::MultiPri)
        return plx_->window() ? plx_->window()->windowLength() : plx_->memorySize();
    // A second-generation 4BRI board's dump (but card type 61's) holds the
    // first half of its memory.
    if (plx_ && modelOf(cardType_) == Model::QBri && cardType_ != 22 && cardType_ != 52 && cardType_ != 61)
        return plx_->memorySize() / 2;
    return bri_ ? sim::PortBriBoard::kMemory : pri_ ? pri_->memorySize() : plx_ ? plx_->memorySize() : 0;
}

std::string SimBoard::setupValues(const std::string& adapterKey, uint32_t cardType) {
    const CardProperties* row = cardPropertiesOf(cardType);
    std::string text = "[" + adapterKey + "\\VendorSpecific]\nXdiDpcTimer = dword:" + std::to_string(kPollMs) + "\n";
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
    const CmResourceList* resources = bri_   ? &bri_->resources()
                                      : pri_ ? &pri_->resources()
                                      : plx_ ? &plx_->resources()
                                             : nullptr;
    if (resources) props->resources[miniport] = {*resources, *resources};
    if (bri_) static_cast<platform::MiniportAdapter*>(miniport)->pci = bri_->pci();
    if (plx_) static_cast<platform::MiniportAdapter*>(miniport)->pci = plx_->pci();
    // A PCI board names its model by the device id the binding compares.
    const CardProperties* row = cardPropertiesOf(cardType_);
    if (row && (row->busType == CARD_BUS_PCI || row->busType == CARD_BUS_PCIE)) {
        char id[64];
        std::snprintf(id, sizeof id, "PCI\\VEN_1133&DEV_%04X&SUBSYS_00001133", unsigned(row->hardwareSubId));
        props->properties[&pdo_][DevicePropertyHardwareID] = std::u16string(id, id + std::strlen(id));
    }
}

void SimBoard::trap() {
    if (bri_) bri_->trap();
    if (pri_) pri_->trap();
    if (plx_) plx_->trap(0);
}

bool SimBoard::trapController(uint32_t n) {
    const Model model = modelOf(cardType_);
    if (!plx_ || (model != Model::QBri && model != Model::MultiPri)) return false;
    plx_->trap(n);
    return true;
}

sim::SharedMemoryCard* SimBoard::firstCard() {
    if (bri_) return &bri_->card();
    if (pri_) return &pri_->card();
    if (plx_) return &plx_->card(0);
    return nullptr;
}

void SimBoard::failLoads(int count, sim::SharedMemoryCard::StartFault how, int passed) {
    if (sim::SharedMemoryCard* c = firstCard()) c->failStarts(count, how, passed);
    // The further controllers of a board with one processor per controller
    // start with the first and fail alike.
    for (uint32_t n = 1; plx_ && n < plx_->controllers(); ++n) plx_->card(n).failStarts(count, how, passed);
}

bool SimBoard::refuseLoads(int count, int passed) {
    if (pri_) pri_->failBootSelftests(count, passed);
    if (plx_) plx_->fpga().refuseConfigurations(count, passed);
    return pri_ || plx_;
}

void SimBoard::leaveSignallingAssignsUnanswered(int count, int answered, uint32_t answerAfterMs) {
    if (sim::SharedMemoryCard* c = firstCard()) c->leaveAssignsUnanswered(0x00, count, answered, answerAfterMs);
}

void SimBoard::leaveNetworkAssignsUnanswered(int count, int answered, uint32_t answerAfterMs) {
    if (sim::SharedMemoryCard* c = firstCard()) c->leaveAssignsUnanswered(0x20, count, answered, answerAfterMs);
}

void SimBoard::leaveNetworkRemovesUnanswered(int count, int answered, uint32_t answerAfterMs) {
    if (sim::SharedMemoryCard* c = firstCard()) c->leaveNetworkRemovesUnanswered(count, answered, answerAfterMs);
}

} // namespace lab
