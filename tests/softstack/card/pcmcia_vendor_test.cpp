// The vendor cards' PCMCIA form of the ISAC/HSCX card (card type 32): the
// bridge's I/O windows opened at the check and closed at the stop, the vendor
// requests, the card pulled out of its slot, and a B channel switched to the
// handset codec.
#include "card_fixture.h"

#include "platform/cm_resources.h"
#include "sim/pcmcia_vendor.h"
#include "softstack/card/hscx.h"

#include <memory>
#include <vector>

namespace {

constexpr uint32_t kSecondPort = 0x180;
constexpr uint64_t kBridgeMemory = 0xD0000000ull;

CmResourceList pcmciaList() {
    return cmPcmciaList(kPort, 8, kIrq, kSecondPort, kBridgeMemory, sim::PcmciaVendorCard::kMemoryLength);
}

int isrCalls = 0, dpcCalls = 0;
void isrHook(void*) { ++isrCalls; }
void dpcHook(void*) { ++dpcCalls; }
uint8_t syncedCall(void* arg) { return uint8_t(*static_cast<int*>(arg) + 1); }

void put64(uint8_t* b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
}

class PcmciaVendorTest : public PassiveCard {
  protected:
    PcmciaVendorTest() : PassiveCard(32) { chip_ = sim::IpacChip::IsacHscx; }
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        isrCalls = dpcCalls = 0;
        form_ = std::make_unique<sim::PcmciaVendorCard>(machine(), *card_, kSecondPort, kBridgeMemory);
        raw_ = pcmciaList();
        xlat_ = raw_;
        ASSERT_EQ(add(), 1);
    }
    void TearDown() override {
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        form_.reset();
        PassiveCard::TearDown();
    }
    // A vendor request: sub-code, flag byte, and the hooks to register.
    ENTITY vendor(uint8_t sub, uint8_t flag = 0, void (*isr)(void*) = nullptr, void (*dpc)(void*) = nullptr) {
        ENTITY e{};
        uint8_t* b = idiSyncBytes(&e);
        e.Rc = 128;
        b[2] = sub;
        b[3] = flag;
        put64(b + 4, uint64_t(uintptr_t(isr)));
        put64(b + 12, uint64_t(uintptr_t(dpc)));
        request_(&e);
        return e;
    }
    std::unique_ptr<sim::PcmciaVendorCard> form_;
};

TEST_F(PcmciaVendorTest, BridgeWindowsOpenAtTheCheckAndCloseAtTheStop) {
    EXPECT_TRUE(form_->windowOpen(0));
    EXPECT_TRUE(form_->windowOpen(1));
    EXPECT_EQ(form_->windowPort(0), kSecondPort);
    EXPECT_EQ(form_->windowPort(1), kPort);
    EXPECT_EQ(form_->memory(2050), 1);
    EXPECT_EQ(form_->memory(2082), 137);
    EXPECT_EQ(form_->memory(2066), 7);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_EQ(form_->memory(2048), 64);
    EXPECT_EQ(form_->memory(2080), 64);
    EXPECT_FALSE(form_->windowOpen(0));
    EXPECT_FALSE(form_->windowOpen(1));
}

TEST_F(PcmciaVendorTest, VendorRequests) {
    card_->setVendorInput(0x5A);
    struct Case {
        const char* what;
        uint8_t sub, flag;
        void (*isr)(void*);
        uint8_t rc;
    };
    const Case cases[] = {
        {"register without an ISR hook", 129, 0, nullptr, 7},
        {"register", 129, 0, isrHook, 0xFF},
        {"a second registration", 129, 0, isrHook, 7},
        {"deregister", 143, 0, nullptr, 0xFF},
        {"register after deregistering", 129, 0, isrHook, 0xFF},
        {"status", 130, 0, nullptr, 0xFF},
        {"vendor port bit 0", 132, 1, nullptr, 0xFF},
        {"vendor port with bit 2", 133, 0, nullptr, 0xFF},
        {"unknown sub-code", 7, 0, nullptr, 1},
    };
    for (const Case& c : cases) {
        ENTITY e = vendor(c.sub, c.flag, c.isr, c.isr ? dpcHook : nullptr);
        EXPECT_EQ(e.Rc, c.rc) << c.what;
        if (c.sub == 130 || (c.sub == 129 && c.rc == 0xFF)) {
            const uint8_t* b = idiSyncBytes(&e);
            EXPECT_EQ(b[28] | b[29] << 8, int(kSecondPort)) << c.what;
            EXPECT_EQ(b[32], 0x5A) << c.what;
        }
    }
    // 132 set bit 0 of the shadow; 133 wrote the shadow with bit 2 only.
    ASSERT_GE(card_->vendorWrites().size(), 2u);
    const auto& w = card_->vendorWrites();
    EXPECT_EQ(w[w.size() - 2], 0x01);
    EXPECT_EQ(w.back(), 0x05);
    // The request code 128 is the vendor's only while the card is one.
    EXPECT_EQ(passive_hw.vendor_flag, 1);
}

TEST_F(PcmciaVendorTest, SynchronisedCallNeedsTheHooks) {
    int value = 41;
    auto call = [&] {
        ENTITY e{};
        uint8_t* b = idiSyncBytes(&e);
        e.Rc = 128;
        b[2] = 131;
        put64(b + 36, uint64_t(uintptr_t(&syncedCall)));
        put64(b + 44, uint64_t(uintptr_t(&value)));
        request_(&e);
        return e;
    };
    ENTITY e = call();
    EXPECT_EQ(e.Rc, 1); // no ISR hook yet
    ASSERT_EQ(vendor(129, 0, isrHook, dpcHook).Rc, 0xFF);
    e = call();
    EXPECT_EQ(e.Rc, 0xFF);
    EXPECT_EQ(idiSyncBytes(&e)[52], 42);
    // The stop calls the DPC hook once and forgets both hooks.
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_EQ(dpcCalls, 1);
}

TEST_F(PcmciaVendorTest, CardPulledIsLoggedOnceAndTheTickStops) {
    ASSERT_EQ(vendor(129, 0, isrHook, dpcHook).Rc, 0xFF);
    settle(50);
    form_->pull();
    settle(500);
    EXPECT_EQ(trace().count("WatchDog: PCMCIA card removed"), 1u);
    EXPECT_EQ(passive_hw.device_present, 0);
    // Status of an absent device: the second port and the status bytes
    // cleared, the hooks gone; a new registration is refused.
    ENTITY e = vendor(130);
    EXPECT_EQ(e.Rc, 0xFF);
    const uint8_t* b = idiSyncBytes(&e);
    EXPECT_EQ(b[28] | b[29] << 8 | b[33] | b[34] | b[35], 0);
    EXPECT_EQ(vendor(129, 0, isrHook, dpcHook).Rc, 7);
    const size_t lines = trace().lines.size();
    settle(500);
    EXPECT_EQ(trace().count("WatchDog: PCMCIA card removed"), 1u);
    EXPECT_LE(trace().lines.size(), lines + 1);
}

// The pass that an entity request or the interrupt starts looks for the card
// as well, not only the 20 ms tick's.
TEST_F(PcmciaVendorTest, ThePassOfARequestFindsTheCardPulled) {
    settle(50);
    form_->pull();
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    EXPECT_EQ(passive_hw.device_present, 0);
    EXPECT_EQ(trace().count("WatchDog: PCMCIA card removed"), 1u);
    settle(100);
    EXPECT_EQ(trace().count("WatchDog: PCMCIA card removed"), 1u);
}

// A change that sets the hook pending flag (here the codec path's control
// bit 2) has the DPC hook called by the next pass of the interrupt or
// zero-delay path, once; without registered hooks nothing is called.
TEST_F(PcmciaVendorTest, APendingHookRunsTheDpcHookInTheNextPass) {
    CodecPathPort(&passive_hw, 0x01);
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    CodecPathPort(&passive_hw, 0x00);
    EXPECT_EQ(dpcCalls, 0);
    ASSERT_EQ(vendor(129, 0, isrHook, dpcHook).Rc, 0xFF);
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    EXPECT_EQ(dpcCalls, 0);
    CodecPathPort(&passive_hw, 0x01);
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    EXPECT_EQ(dpcCalls, 1);
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    EXPECT_EQ(dpcCalls, 1);
    CodecPathPort(&passive_hw, 0x00);
    ASSERT_EQ(vendor(143).Rc, 0xFF);
    xdiDpcRoutine(handle_, nullptr, nullptr, nullptr);
    EXPECT_EQ(dpcCalls, 1);
}

TEST_F(PcmciaVendorTest, HandsetCallRoutesTheCodecPathThroughTheVendorPort) {
    ASSERT_NE(passive_hw.codec_path, nullptr);
    ASSERT_TRUE(BAssign(0x72, 0x30, 1, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x73, 0x30, 2, 0, nullptr, nullptr, nullptr));
    bch_ulaw = 1;
    BSwitchOn(0x72, 1, nullptr);
    ASSERT_FALSE(card_->vendorWrites().empty());
    EXPECT_EQ(card_->vendorWrites().back() & 0x02, 0x02);
    EXPECT_EQ(passive_hw.control_shadow & 0x06, 0x06);
    BSwitchOff(0x72);
    EXPECT_EQ(card_->vendorWrites().back() & 0x02, 0);
    EXPECT_EQ(passive_hw.control_shadow & 0x06, 0);
    bch_ulaw = 0;
    BRelease(0x72);
}

} // namespace
