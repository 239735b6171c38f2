// The second handset codec on the ISA ISAC/HSCX card of the second hardware
// generation (card type 66, two handsets): monitor messages to 0xB1 and 0xA1
// with their header bits, kind-35 routing, the C/I channel 1 bits, the hook
// debounce, and refused requests.
#include "card_fixture.h"

#include "softstack/card/codec2.h"
#include "softstack/mif.h"

#include <vector>

namespace {

constexpr uint8_t kCix1 = 0xB3; // model register of C/I channel 1

struct Indications {
    std::vector<std::vector<uint8_t>> got;
    static void callback(void* ctx, void*, const uint8_t* data, uint16_t length) {
        static_cast<Indications*>(ctx)->got.emplace_back(data, data + length);
    }
};

class Codec2Test : public BusPassiveCard {
  protected:
    Codec2Test() : BusPassiveCard(66, sim::IpacChip::IsacHscx) {}
    Codec2Driver* codec() { return static_cast<Codec2Driver*>(passive_hw.handset_codec); }
    uint8_t handset(uint16_t kind, uint8_t bchannel) {
        uint8_t id = uint8_t(0x70 + ids_.size());
        if (!BAssign(id, kind, 0, 0, Indications::callback, &ind_, nullptr)) return 0;
        ids_.push_back(id);
        BSwitchOn(id, bchannel, nullptr);
        return id;
    }
    uint8_t control(uint8_t id, std::vector<uint8_t> block) {
        block.insert(block.begin(), uint8_t(block.size()));
        return BControl(id, block.data(), nullptr);
    }
    // Monitor messages sent since `from` (address byte first).
    std::vector<std::vector<uint8_t>> sent(size_t from) {
        settle(200);
        auto& m = card_->monitorSent();
        return std::vector<std::vector<uint8_t>>(m.begin() + long(from), m.end());
    }
    Indications ind_;
};

TEST_F(Codec2Test, TwoHandsetsWithTheirAddressesAndHeaderBits) {
    ASSERT_NE(codec(), nullptr);
    EXPECT_EQ(codec()->variant, 0);
    EXPECT_EQ(codec()->handsets, 2);
    uint8_t a = handset(0x20, 1);
    uint8_t b = handset(0x21, 1);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    // A third is refused.
    EXPECT_FALSE(BAssign(0x7F, 0x22, 0, 0, nullptr, nullptr, nullptr));
    settle(300);
    size_t from = card_->monitorSent().size();
    // MIC_HSET of the first handset in mode 1: C15 = 8 x 16 + 2 to 0xB1, bit
    // 0x40 set for B channel 1 (inverted for the first handset).
    EXPECT_EQ(control(a, {2, 8}), 255);
    EXPECT_EQ(control(b, {2, 8}), 255);
    auto m = sent(from);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0], (std::vector<uint8_t>{0xB1, 0x55, 0x82}));
    EXPECT_EQ(m[1], (std::vector<uint8_t>{0xA1, 0x15, 0x82}));
    // Connected: both connect bits (0x10, 0x20) cleared in C/I channel 1.
    EXPECT_EQ(codec()->shadow & 0x30, 0);
    EXPECT_EQ(card_->reg(kCix1), codec()->shadow);
    // Switched off: connect and loudspeaker bits set again.
    BSwitchOff(a);
    EXPECT_EQ(codec()->shadow & 0x18, 0x18);
}

TEST_F(Codec2Test, HandsetOnWithoutBChannelChangesNothing) {
    uint8_t a = handset(0x20, 0);
    ASSERT_NE(a, 0);
    EXPECT_EQ(codec()->h[0].mode, 0);
    EXPECT_EQ(control(a, {1, 7}), 255);
    EXPECT_EQ(codec()->h[0].mode, 0);
    // Handset off outside mode 1 is refused by its condition.
    EXPECT_EQ(control(a, {1, 6}), 6);
    // A block shorter than its parameters is refused.
    uint8_t shortBlock[3] = {2, 5, 0x01};
    EXPECT_EQ(BControl(a, shortBlock, nullptr), 6);
}

TEST_F(Codec2Test, HookChangesAreDebouncedAndReportedOnce) {
    uint8_t a = handset(0x20, 1);
    ASSERT_NE(a, 0);
    settle(300);
    ind_.got.clear();
    card_->indicateCi1(0x01); // first handset's bit 0x04
    settle(60);
    card_->indicateCi1(0x00);
    settle(60);
    card_->indicateCi1(0x01);
    settle(100);
    EXPECT_TRUE(ind_.got.empty());
    settle(300);
    ASSERT_EQ(ind_.got.size(), 1u);
    EXPECT_EQ(ind_.got[0], (std::vector<uint8_t>{0x01, 0x80}));
    // The state request reports every handset once more.
    ind_.got.clear();
    EXPECT_EQ(control(a, {9}), 255);
    settle(400);
    ASSERT_EQ(ind_.got.size(), 1u);
    EXPECT_EQ(ind_.got[0], (std::vector<uint8_t>{0x01, 0x81}));
}

TEST_F(Codec2Test, TheStateRequestReportsEveryHandset) {
    uint8_t a = handset(0x20, 1);
    uint8_t b = handset(0x21, 2);
    ASSERT_NE(a, 0);
    ASSERT_NE(b, 0);
    card_->indicateCi1(0x01); // first handset's bit 0x04; the second's clear
    settle(400);
    ind_.got.clear();
    EXPECT_EQ(control(b, {9}), 255);
    settle(400);
    using Ind = std::vector<std::vector<uint8_t>>;
    EXPECT_EQ(ind_.got, (Ind{{0x01, 0x81}, {0x01, 0x91}}));
    // Both reported: the next request is taken again.
    EXPECT_EQ(control(a, {9}), 255);
}

TEST_F(Codec2Test, ManagementVariablesPerHandset) {
    ASSERT_NE(mif_codec_second.get, nullptr);
    uint16_t v = 0;
    ASSERT_EQ(mif_codec_second.get(1, 1, 0, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(mif_codec_second.get(1, 3, 0, &v), 0);
    EXPECT_EQ(mif_codec_second.get(1, 1, 13, &v), 0);
    // Variables of variant 1 only are not set here.
    mif_codec_second.set(1, 2, 2, 10);
    ASSERT_EQ(mif_codec_second.get(1, 2, 2, &v), 1);
    EXPECT_EQ(v, 0);
    mif_codec_second.set(1, 2, 0, 20);
    ASSERT_EQ(mif_codec_second.get(1, 2, 0, &v), 1);
    EXPECT_EQ(v, 8);
}

class Codec2Kind35Test : public BusPassiveCard {
  protected:
    Codec2Kind35Test() : BusPassiveCard(66, sim::IpacChip::IsacHscx) {}
};

TEST_F(Codec2Kind35Test, SecondKind35HandsetTakesTheComplementaryRouting) {
    auto* d = static_cast<Codec2Driver*>(passive_hw.handset_codec);
    ASSERT_NE(d, nullptr);
    // Routing applies in variants other than 0: switch this one to variant 2.
    d->variant = 2;
    ASSERT_TRUE(BAssign(0x70, 0x23, 0, 0, nullptr, nullptr, nullptr));
    ids_.push_back(0x70);
    ASSERT_TRUE(BAssign(0x71, 0x23, 0, 0, nullptr, nullptr, nullptr));
    ids_.push_back(0x71);
    BSwitchOn(0x70, 1, nullptr);
    BSwitchOn(0x71, 1, nullptr);
    EXPECT_EQ(d->h[0].routing, 1);
    EXPECT_EQ(d->h[1].routing, 2);
}

} // namespace
