// The other cards with an IPACX: the PCI card (type 58) with the chip in a
// memory window behind the bridge, and the two cards whose B channels a DSP
// serves, on PCI (type 64, the bridge's upper bank registers beside the
// chip) and on ISA (type 69, its own port layout). Each starts through the
// card layer, takes layer 1 up through its interrupt path and sends a D
// frame; the DSP cards leave the chip's B channels alone.
#include "card_fixture.h"

#include "platform/ndis_interrupt.h"
#include "softstack/card/codec2.h"
#include "softstack/card/ipacx.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBridge = 0xD1000000ull;
constexpr uint64_t kWindow = 0xD2000000ull;

CmResourceList pciList() {
    CmResourceList l = isaList(kPort, kIrq, false, true);
    CmFullResource& f = l.list[0];
    f.interfaceType = 5;
    for (uint64_t at : {kBridge, kWindow}) {
        CmPartialResource& m = f.partial[f.count++];
        m.type = CmResourceTypeMemory;
        m.start = at;
        m.length = at == kBridge ? 64 : 0x1000;
    }
    return l;
}

enum class Form { Pci, Isa69 };

struct CardCase {
    uint32_t cardType;
    Form form;
    bool bServed;
    const char* name;
};

class IpacxCards : public PassiveCard, public ::testing::WithParamInterface<CardCase> {
  protected:
    IpacxCards() : PassiveCard(GetParam().cardType) { chip_ = sim::IpacChip::Ipacx; }
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        if (GetParam().form == Form::Pci) {
            card_->attachPci(kWindow, kBridge);
            raw_ = pciList();
            xlat_ = raw_;
        } else {
            card_->setDspCardPorts(true);
        }
        bus_.plug(card_.get());
        ASSERT_EQ(add(), 1);
        d_ = l2_line_d_id(0);
    }
    void TearDown() override {
        bus_.unplug(card_.get());
        PassiveCard::TearDown();
    }
    std::string log() {
        std::string all;
        for (auto& l : trace().lines) all += l.text + "\n";
        return all;
    }

    sim::StBus bus_;
    uint8_t d_ = 0;
};

TEST_P(IpacxCards, StartsThroughItsBusForm) {
    const CardCase& c = GetParam();
    EXPECT_NE(log().find("Initialize IPACX in TE mode"), std::string::npos);
    std::vector<uint8_t> r51 = writesTo(0x51, 0), r52 = writesTo(0x52, 0);
    if (c.bServed) {
        EXPECT_EQ(card_->reg(0x57), 0x53);
    } else {
        // No B channels on the chip: both B-channel registers set to 0.
        EXPECT_EQ(card_->reg(0x57), 0x58);
        ASSERT_FALSE(r51.empty());
        ASSERT_FALSE(r52.empty());
        EXPECT_EQ(r51.front(), 0x00);
        EXPECT_EQ(r52.front(), 0x00);
    }
    if (c.cardType == 58 || c.cardType == 64) {
        // The bridge's reset sequence, and its interrupt enabled.
        const std::vector<uint32_t> reset = {0x6000000, 0x4000000, 0x6000000};
        EXPECT_TRUE(std::search(card_->bridgeControls().begin(), card_->bridgeControls().end(), reset.begin(),
                                reset.end()) != card_->bridgeControls().end());
        EXPECT_EQ(card_->interruptControl() & 0x2, 0x2u);
    }
    if (c.cardType == 64) {
        EXPECT_EQ(card_->upperBank(0), 5);
        EXPECT_EQ(card_->upperBank(1), 8);
    }
}

TEST_P(IpacxCards, BChannelsOnlyWhereTheChipServesThem) {
    const CardCase& c = GetParam();
    bool assigned = BAssign(0x70, 16, 1, 2048, nullptr, nullptr, nullptr);
    EXPECT_EQ(assigned, c.bServed);
    if (assigned) BRelease(0x70);
}

TEST_P(IpacxCards, LayerOneAndADFrameThroughTheInterrupt) {
    BActivate(d_);
    settle(40);
    ASSERT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(BCheck(d_), 1);
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    std::vector<uint8_t> bytes(70);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x20 + i);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(40);
    ASSERT_EQ(card_->dSent().size(), 1u);
    EXPECT_EQ(card_->dSent()[0].size(), 74u);
    // Taken down by the network: state 0 after the guard time.
    bus_.deactivate();
    settle(1000);
    EXPECT_EQ(BGetL1State(d_), 0);
}

// The stop at removal leaves the chip quiet: a layer-1 change from the
// network afterwards raises no interrupt that no routine is left to serve
// (on PCI the line is shared and level-sensitive). The ISA card is held in
// reset through its status port instead, which the model does not show.
TEST_P(IpacxCards, RemovalLeavesTheChipsInterruptsOff) {
    if (GetParam().form != Form::Pci) GTEST_SKIP() << "the PCI cards only";
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    card_->indicate(8);
    settle(10);
    EXPECT_FALSE(card_->interruptLine());
}

// A card that is gone reads all ones: its interrupt routine, run for the
// shared line, serves no B channel that the chip does not have (the DSP
// cards' B records have no receive buffers), and layer 1 still comes up
// once the card answers again.
TEST_P(IpacxCards, InterruptWhileTheCardReadsAllOnes) {
    card_->setAbsent(true);
    ipacx_isr(static_cast<IpacxDriver*>(passive_hw.ipac));
    card_->setAbsent(false);
    EXPECT_EQ(BGetL1State(d_), 0);
    BActivate(d_);
    settle(40);
    EXPECT_EQ(BGetL1State(d_), 7);
}

// Class-2 cards carry the handset codecs, except card type 64: the ISA DSP
// card of the second hardware generation starts them in variant 2.
TEST_P(IpacxCards, HandsetCodecsOnTheClassTwoCardOtherThan64) {
    auto* codec = static_cast<Codec2Driver*>(passive_hw.handset_codec);
    if (GetParam().cardType != 69) {
        EXPECT_EQ(codec, nullptr);
        return;
    }
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->variant, 2);
    EXPECT_EQ(codec->handsets, 2);
    EXPECT_EQ(codec->h[0].setting[0], 5); // MIC_HSET of variants 0 and 2
    // Two kind-35 handsets on one B channel: the second takes the routing
    // complementary to the first.
    ASSERT_TRUE(BAssign(0x70, 0x23, 0, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BAssign(0x71, 0x23, 0, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x72, 0x20, 0, 0, nullptr, nullptr, nullptr));
    BSwitchOn(0x70, 1, nullptr);
    BSwitchOn(0x71, 1, nullptr);
    EXPECT_EQ(codec->h[0].routing, 1);
    EXPECT_EQ(codec->h[1].routing, 2);
    BRelease(0x70);
    BRelease(0x71);
    EXPECT_EQ(codec->h[0].assigned, 0);
}

// A reset whose resource lists cannot be applied fails and leaves the card
// on the ranges it had: the interrupt routine (another device drives the
// shared line) and the stop at removal still reach mapped registers, and a
// reset with good lists starts the card again.
TEST_P(IpacxCards, FailedResetWithNewListsKeepsTheMappedRanges) {
    if (GetParam().form != Form::Pci) GTEST_SKIP() << "the memory-mapped cards only";
    auto reset = [this](const CmResourceList* raw, const CmResourceList* xlat) {
        ENTITY e{};
        e.Rc = IDI_SYNC_REQ_RESET;
        uint8_t* b = idiSyncBytes(&e);
        for (int i = 0; i < 8; ++i) {
            b[36 + i] = uint8_t(uint64_t(uintptr_t(raw)) >> (8 * i));
            b[44 + i] = uint8_t(uint64_t(uintptr_t(xlat)) >> (8 * i));
        }
        request_(&e);
        return b[3];
    };
    // The memory areas missing; the second area on no device of the machine;
    // no translated list.
    CmResourceList noMemory = isaList(kPort, kIrq, false, true);
    CmResourceList unmappable = pciList();
    unmappable.list[0].partial[2].start = 0xD7000000ull;
    const struct {
        const CmResourceList* xlat;
        const char* line;
    } bad[] = {
        {&noMemory, ": incomplete resources"},
        {&unmappable, ": Memory Mapping failed"},
        {nullptr, "SetResources: RawResources/XlatResources ==> NULL"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(reset(&raw_, c.xlat), 0xAF);
        EXPECT_TRUE(trace().contains(c.line));
        EXPECT_EQ(passive_hw.device_present, 0);
        EXPECT_EQ(platform::raiseInterrupt(&machine(), kIrq), 1);
        settle(1);
        EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
    }
    EXPECT_EQ(reset(&raw_, &xlat_), 0xA3);
    EXPECT_EQ(passive_hw.device_present, 1);
    BActivate(d_);
    settle(40);
    EXPECT_EQ(BGetL1State(d_), 7);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Cards, IpacxCards,
                         ::testing::Values(CardCase{58, Form::Pci, true, "PciIpacx58"},
                                           CardCase{64, Form::Pci, false, "PciDsp64"},
                                           CardCase{69, Form::Isa69, false, "IsaDsp69"}),
                         [](const ::testing::TestParamInfo<CardCase>& i) { return std::string(i.param.name); });

} // namespace
