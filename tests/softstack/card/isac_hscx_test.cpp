// The ISAC and HSCX drivers against the model of the ISA card with both
// chips (card type 26) on an S/T bus: the status-port latch and the
// interrupt test, layer 1 (held or free), the D channel, the IOM monitor
// ring, the HSCX's 32-byte FIFOs with channel A seen through channel B's
// interrupt status, and the codec path.
#include "card_fixture.h"

#include "softstack/card/hscx.h"
#include "softstack/card/isac.h"
#include "softstack/mif.h"

#include <vector>

namespace {

constexpr uint8_t kCix0 = 0xB1, kMocr = 0xBA, kStcr = 0xB7, kAdf2 = 0xB9; // model registers (ISAC at 0x80 +)

class IsacHscxTest : public BusPassiveCard {
  protected:
    IsacHscxTest() : BusPassiveCard(26, sim::IpacChip::IsacHscx) {}
    IsacDChannel* isac() { return static_cast<IsacDChannel*>(passive_hw.isac); }
    uint8_t openB(uint8_t id, uint8_t bchannel, uint16_t kind = 16) {
        if (!BAssign(id, kind, bchannel, 2048, nullptr, nullptr, nullptr)) return 0;
        ids_.push_back(id);
        BSwitchOn(id, bchannel, nullptr);
        return id;
    }
    MsgBuf* message(uint16_t length, uint8_t first) {
        std::vector<uint8_t> bytes(length);
        for (uint16_t i = 0; i < length; ++i) bytes[i] = uint8_t(first + i);
        MsgBuf* m = msg_from_bytes(bytes.data(), length, nullptr, 0);
        if (m) msg_set_code(m, 4);
        return m;
    }
};

TEST_F(IsacHscxTest, LayerOneAndDFramesThroughTheIsac) {
    EXPECT_EQ(card_->reg(kCix0), 0x03);
    BActivate(d_);
    EXPECT_EQ(card_->reg(kCix0), 0x23);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    // A frame out in 32-byte blocks, the last one with XTF|XME.
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(60, 0x40);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(20);
    ASSERT_EQ(card_->dSent().size(), 1u);
    EXPECT_EQ(card_->dSent()[0].size(), 64u);
    // Frames in: up to 264 bytes; a failed check is lost.
    for (size_t n : {264u, 40u}) {
        std::vector<uint8_t> f(n, uint8_t(n));
        card_->receiveD(f);
        // The interrupt routine now, before the stack's pass could take it.
        for (int i = 0; i < 10; ++i) isac_isr(isac());
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        ASSERT_EQ(BReceive(&frame, &id, &ch), 1) << n;
        EXPECT_EQ(bch_frame_word(frame) & 0x7FFF, n);
    }
    // EI in the active state: back to state 0 with the LED off, and the
    // layer-1 trace record carries value 2 (the trace code less one).
    ASSERT_EQ(BGetL1State(d_), 7);
    EXPECT_NE(passive_hw.control_shadow & passive_hw.l1_led_mask, 0);
    card_->indicate(6);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(passive_hw.control_shadow & passive_hw.l1_led_mask, 0);
    EXPECT_EQ(isac()->trace_code, 3);
    EXPECT_EQ(isac()->trace_done, 3);
}

// A D frame offered while C/I shows no AI8 is dropped and its message let
// go (code word 0), as after a sending.
TEST_F(IsacHscxTest, DFramesDroppedWhileInactiveAreReleased) {
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(20, 0x40);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    settle(20);
    EXPECT_TRUE(card_->dSent().empty());
    EXPECT_EQ(msg_code(cont), 0);
    msg_free(cont);
}

// A flush while a D frame is half written gives the frame up: the rest of
// it does not go out as a frame of its own, and the next frame is whole.
// A reset of the hardware while a D frame is being written: the chip's
// transmitter starts empty, and so does the driver's, with room for the
// next frame.
TEST_F(IsacHscxTest, HardwareResetDuringADFrameLeavesTheTransmitterFree) {
    activate();
    std::vector<uint8_t> bytes(96, 0x5A);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    expectResetLeavesTheDTransmitterFree(
        d_, cont, [this] { return sync(IDI_SYNC_REQ_RESET); }, [this](int ms) { settle(ms); },
        [this] { return isac()->tx_busy; });
}

TEST_F(IsacHscxTest, FlushGivesUpTheDFrameInTransmission) {
    activate();
    MsgBuf* cont = message(96, 0x40);
    ASSERT_NE(cont, nullptr);
    expectFlushGivesUpTheDFrame(d_, cont, [this](int ms) { settle(ms); }, [this] { return card_->dSent(); });
    msg_free(cont);
}

TEST_F(IsacHscxTest, HeldLayerOneRefusesActivationUntilReleased) {
    stack_config.l1_hunt_group_conf = 0x01;
    BInitProviders(0);
    EXPECT_EQ(card_->reg(kCix0), 0x07);
    EXPECT_EQ(stack_config.l1_hunt_group_conf, 0x81);
    size_t from = card_->writes().size();
    BActivate(d_);
    EXPECT_TRUE(writesTo(kCix0, from).empty());
    EXPECT_EQ(BCheck(d_) & 4, 4);
    uint8_t release[3] = {2, 1, 7};
    EXPECT_EQ(BControl(d_, release, nullptr), 6);
    EXPECT_EQ(card_->reg(kCix0), 0x3F);
    EXPECT_EQ(stack_config.l1_hunt_group_conf, 0x01);
    BActivate(d_);
    EXPECT_EQ(card_->reg(kCix0), 0x23);
}

TEST_F(IsacHscxTest, MonitorMessagesGoOutByteByByte) {
    const uint8_t first[3] = {0x11, 0x22, 0x33}, second[1] = {0x44};
    size_t from = card_->writes().size();
    isac_mon_write(isac(), 0xA0, first, 3);
    isac_mon_write(isac(), 0xA2, second, 1);
    settle(50);
    ASSERT_EQ(card_->monitorSent().size(), 2u);
    EXPECT_EQ(card_->monitorSent()[0], (std::vector<uint8_t>{0xA0, 0x11, 0x22, 0x33}));
    EXPECT_EQ(card_->monitorSent()[1], (std::vector<uint8_t>{0xA2, 0x44}));
    // Each message ends with MOCR 0x20 and an STCR start; the next one
    // began on the SIN after the pause (STCR 0x02).
    EXPECT_EQ(writesTo(kMocr, from), (std::vector<uint8_t>{0x30, 0x20, 0x30, 0x20}));
    std::vector<uint8_t> stcr = writesTo(kStcr, from);
    ASSERT_GE(stcr.size(), 3u);
    EXPECT_EQ(stcr[0], 0x08);
    EXPECT_EQ(stcr[1], 0x02);
    EXPECT_EQ(isac()->mon_queued, 0);
    EXPECT_EQ(isac()->mon_active, 0);
}

TEST_F(IsacHscxTest, MonitorMessageThatDoesNotFitIsDropped) {
    const uint8_t two[2] = {1, 2};
    std::vector<uint8_t> big(253, 0x55);
    uint16_t errors = bch_counters.d.tx_errors;
    isac_mon_write(isac(), 0xA0, two, 2); // starts at once: 2 bytes stay queued
    EXPECT_EQ(isac()->mon_queued, 2);
    isac_mon_write(isac(), 0xA0, big.data(), 253);
    EXPECT_EQ(bch_counters.d.tx_errors, errors + 1);
    EXPECT_EQ(isac()->mon_queued, 2);
    // An aborted message is skipped.
    card_->abortMonitor();
    settle(50);
    ASSERT_EQ(card_->monitorSent().size(), 1u);
    EXPECT_EQ(card_->monitorSent()[0], (std::vector<uint8_t>{0xA0}));
    EXPECT_EQ(isac()->mon_queued, 0);
}

TEST_F(IsacHscxTest, HscxFramesInThirtyTwoByteBlocks) {
    activate();
    // The first channel assigned is the HSCX's channel B (core 1), the
    // second channel A (core 0).
    ASSERT_EQ(openB(0x70, 1), 0x70);
    ASSERT_EQ(openB(0x71, 2), 0x71);
    EXPECT_EQ(card_->bChannelOf(1), 1);
    EXPECT_EQ(card_->bChannelOf(0), 2);
    // 31 bytes plus the status byte fill one block exactly: RBCL reads 0
    // (32) and the frame has 31 bytes. It arrives on channel A, reported
    // through channel B's ISTA.
    std::vector<uint8_t> f31(31), f100(100);
    for (size_t i = 0; i < f31.size(); ++i) f31[i] = uint8_t(i + 1);
    for (size_t i = 0; i < f100.size(); ++i) f100[i] = uint8_t(200 - i);
    card_->receiveB(0, f31);
    card_->receiveB(1, f100);
    for (int i = 0; i < 10; ++i) hscx_isr(static_cast<HscxDriver*>(passive_hw.hscx));
    std::vector<std::vector<uint8_t>> got;
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    while (BReceive(&frame, &id, &ch)) {
        if (!frame) continue;
        uint16_t n = bch_frame_word(frame) & 0x7FFF;
        got.emplace_back(frame + 2, frame + 2 + n);
        frame[0] = frame[1] = 0;
    }
    // The resource manager polls the channels in its own order.
    ASSERT_EQ(got.size(), 2u);
    if (got[0].size() != f31.size()) std::swap(got[0], got[1]);
    EXPECT_EQ(got[0], f31);
    EXPECT_EQ(got[1], f100);
    // Transmit: both slots busy refuses the third frame and counts it.
    uint8_t header[2] = {0, 0};
    uint16_t errors = bch_counters.b.tx_errors;
    MsgBuf* m1 = message(200, 1);
    MsgBuf* m2 = message(200, 2);
    MsgBuf* m3 = message(20, 3);
    BTransmit(0x70, header, m1);
    BTransmit(0x70, header, m2);
    BTransmit(0x70, header, m3);
    EXPECT_EQ(msg_code(m3), 0);
    EXPECT_EQ(bch_counters.b.tx_errors, errors + 1);
    settle(200);
    msg_free(m1);
    msg_free(m2);
    msg_free(m3);
    ASSERT_GE(bus_.bFrames().size(), 2u);
    EXPECT_EQ(bus_.bFrames()[0].second.size(), 200u);
}

// Under the tone level limit a transparent 64 kbit/s channel's tone state
// is the generator's only, with the HSCX's coefficient set.
TEST_F(IsacHscxTest, LevelLimitMakesTransparentTonesGeneratorOnly) {
    uint8_t saved = mif_part68_flag;
    mif_part68_flag = 1;
    ASSERT_EQ(openB(0x70, 1, 18), 0x70);
    ASSERT_EQ(openB(0x71, 2, 16), 0x71);
    auto* hscx = static_cast<HscxDriver*>(passive_hw.hscx);
    EXPECT_EQ(hscx->b[1].dtmf.gen_only, 1); // channel B is taken first
    EXPECT_EQ(hscx->b[1].dtmf.coeff_set, 8);
    EXPECT_EQ(hscx->b[0].dtmf.gen_only, 0);
    mif_part68_flag = saved;
}

TEST_F(IsacHscxTest, CodecPathTakesOneKind0x30AndSetsThePorts) {
    ASSERT_NE(cpath_init(&passive_hw), nullptr);
    EXPECT_FALSE(BAssign(0x72, 0x31, 1, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BAssign(0x72, 0x30, 1, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x73, 0x30, 1, 0, nullptr, nullptr, nullptr));
    struct Case {
        uint8_t ulaw, bchannel;
        uint8_t control, strobe;
    };
    for (const Case& c : {Case{1, 1, 0x06, 0x01}, Case{0, 2, 0x04, 0x02}}) {
        bch_ulaw = c.ulaw;
        BSwitchOn(0x72, c.bchannel, nullptr);
        EXPECT_EQ(passive_hw.control_shadow & 0x06, c.control);
        EXPECT_EQ(card_->reg(kAdf2) & 0x07, c.strobe);
        BSwitchOff(0x72);
        EXPECT_EQ(passive_hw.control_shadow & 0x06, 0);
        EXPECT_EQ(card_->reg(kAdf2) & 0x07, 0);
    }
    bch_ulaw = 0;
    BRelease(0x72);
    ASSERT_TRUE(BAssign(0x73, 0x30, 1, 0, nullptr, nullptr, nullptr));
    BRelease(0x73);
}

} // namespace
