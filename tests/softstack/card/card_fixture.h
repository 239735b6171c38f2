// Fixture of the passive adapter's tests: one adapter instance of the
// NDIS/PROXY layer (whose interrupt services the card layer uses), the
// adapter's registry rows (card type 44, the ISA IPAC card, on line "Line0"),
// the device directory, an IPAC card model at port 0x300 / interrupt 5 and
// its resource lists.
#pragma once

#include "oid_fixture.h"

#include "l3/l3.h"
#include "platform/ovad.h"
#include "sim/ipac_card.h"
#include "softstack/bchan.h"
#include "softstack/card/card.h"
#include "softstack/card/ipac.h"
#include "softstack/l2inst.h"
#include "softstack/msg.h"
#include "softstack/mif.h"
#include "softstack/sched.h"
#include "dsp/dsp_driver.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>


inline constexpr uint32_t kPort = 0x300;
inline constexpr uint32_t kIrq = 5;

inline CmResourceList isaList(uint32_t port, uint32_t irq, bool withPort = true, bool withIrq = true) {
    CmResourceList l{};
    l.count = 1;
    CmFullResource& f = l.list[0];
    f.interfaceType = 1;
    if (withPort) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypePort;
        p.start = port;
        p.length = 8;
    }
    if (withIrq) {
        CmPartialResource& p = f.partial[f.count++];
        p.type = CmResourceTypeInterrupt;
        p.vector = irq;
        p.level = irq;
        p.affinity = 1;
    }
    return l;
}

class PassiveCard : public OidTest {
  protected:
    // rootValues: values of the adapter's key itself; sections: further sub-keys.
    explicit PassiveCard(uint32_t cardType = 44, const std::string& rootValues = "",
                         const std::string& sections = "") {
        registryText_ = rootValues + registryText_;
        registryText_ += sections + "[VendorSpecific]\nCardTypeNum = dword:" + std::to_string(cardType) +
                         "\nSerialNumber = dword:4711\n[Line0]\nIsdnNumBChannels = dword:2\n"
                         "[Line0\\VendorSpecific]\n";
    }
    void SetUp() override {
        OidTest::SetUp();
        if (HasFatalFailure()) return;
        wmpAdapters[kSlot].configHandle = config_;
        platform::installOvad(machine());
        stack_config = StackConfig{};
        passiveForgetProtocol();
        card_ = std::make_unique<sim::IpacCard>(machine(), kPort, kIrq, chip_);
        raw_ = isaList(kPort, kIrq);
        xlat_ = raw_;
    }
    void TearDown() override {
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
        card_.reset();
        platform::uninstallOvad(machine());
        if (HasFailure())
            for (auto& l : trace().lines) std::printf("trace: %s\n", l.text.c_str());
        OidTest::TearDown();
    }
    int add(const char* key = kKey) {
        return cliAddDevice(&handle_, &request_, key, &raw_, &xlat_, kSlot);
    }
    ENTITY sync(uint8_t code, uint8_t param = 0) {
        ENTITY e{};
        e.Rc = code;
        idiSyncBytes(&e)[IDI_SYNC_PARAM] = param;
        request_(&e);
        return e;
    }
    void settle(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    ProviderChannel* dChannel() { return bch_provider_channel(l2_line_d_id(0)); }

    // Values the driver wrote to one register of the card model since `from`.
    std::vector<uint8_t> writesTo(uint8_t reg, size_t from) {
        std::vector<uint8_t> v;
        auto& w = card_->writes();
        for (size_t i = from; i < w.size(); ++i)
            if (w[i].first == reg) v.push_back(w[i].second);
        return v;
    }

    std::unique_ptr<sim::IpacCard> card_;
    sim::IpacChip chip_ = sim::IpacChip::Ipac; // set by a fixture before SetUp
    CmResourceList raw_{}, xlat_{};
    void* handle_ = nullptr;
    IdiRequestFunc request_ = nullptr;
};

// A card of the given type and chip on an S/T bus, added: the chip drivers'
// tests.
class BusPassiveCard : public PassiveCard {
  protected:
    BusPassiveCard(uint32_t cardType, sim::IpacChip chip) : PassiveCard(cardType) { chip_ = chip; }
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        bus_.plug(card_.get());
        ASSERT_EQ(add(), 1);
        d_ = l2_line_d_id(0);
    }
    void TearDown() override {
        for (uint8_t id : ids_) BRelease(id);
        bus_.unplug(card_.get());
        PassiveCard::TearDown();
    }
    // Layer 1 up on the terminal's request.
    void activate() {
        BActivate(d_);
        settle(20);
        ASSERT_EQ(BGetL1State(d_), 7);
    }

    sim::StBus bus_;
    uint8_t d_ = 0;
    std::vector<uint8_t> ids_; // B-channel Ids released at the end
};

// The D frames of the chip drivers' tests: a 4-byte header before `cont`'s
// 96 bytes makes a frame of 100 bytes.
inline uint8_t kDFrameHeader[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};

// A flush while a D frame is half written gives the frame up: the rest of it
// does not go out as a frame of its own, and the next frame is whole.
// `settle(ms)` runs the card, `sent()` lists the D frames on the line.
void expectFlushGivesUpTheDFrame(uint8_t d, MsgBuf* cont, auto settle, auto sent) {
    BTransmit(d, kDFrameHeader, cont);
    BFlush(d);
    settle(20);
    EXPECT_TRUE(sent().empty());
    BTransmit(d, kDFrameHeader, cont);
    settle(20);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0].size(), 100u);
}

// A reset of the hardware while a D frame is being written: the chip's
// transmitter starts empty, and so does the driver's (`txBusy()`), with room
// for the next frame. `reset()` answers the reset request's entity.
void expectResetLeavesTheDTransmitterFree(uint8_t d, MsgBuf* cont, auto reset, auto settle, auto txBusy) {
    BTransmit(d, kDFrameHeader, cont);
    msg_free(cont);
    ENTITY e = reset();
    ASSERT_EQ(idiSyncBytes(&e)[3], 0xA3);
    settle(20);
    EXPECT_EQ(txBusy(), 0);
    EXPECT_NE(BTxRoom(d, nullptr), 0);
}

// The tone level limit on a chip driver's B channel: under the management
// option's flag a transparent 64 kbit/s channel (kind 18) assigned on `id`
// gets a generator-only tone state, other kinds and every kind without the
// limit keep the full state, and release resets it. `state` gives the tone
// state of the record the assign takes.
template <class StateOf>
void expectLevelLimitTable(uint8_t id, uint8_t coefficientSet, StateOf state) {
    struct Case {
        uint16_t kind;
        uint8_t limit;
        uint8_t generatorOnly;
    };
    const Case cases[] = {{18, 1, 1}, {18, 0, 0}, {16, 1, 0}, {0xC0, 1, 0}};
    uint8_t saved = mif_part68_flag;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.kind << "/" << int(c.limit));
        mif_part68_flag = c.limit;
        ASSERT_TRUE(BAssign(id, c.kind, 1, 2048, nullptr, nullptr, nullptr));
        EXPECT_EQ(state().gen_only, c.generatorOnly);
        EXPECT_EQ(state().coeff_set, coefficientSet);
        BRelease(id);
        EXPECT_EQ(state().gen_only, 0);
        EXPECT_EQ(state().coeff_set, coefficientSet);
    }
    mif_part68_flag = saved;
}
