// The IPACX driver against the chip model of the ISA IPACX card (card type
// 59) on an S/T bus: layer 1 (activation from either side, the supervision,
// the held layer 1), the D channel with the status byte left in the FIFO,
// the loop controls, and the B channels' programming.
#include "card_fixture.h"

#include "softstack/card/ipacx.h"
#include "softstack/mif.h"

#include <cstdarg>
#include <vector>

namespace {

constexpr uint8_t kCix0 = 0x2E, kCmdrD = 0x21;

class IpacxDriverTest : public BusPassiveCard {
  protected:
    IpacxDriverTest() : BusPassiveCard(59, sim::IpacChip::Ipacx) {}
    void TearDown() override {
        if (bId_) BRelease(bId_);
        BusPassiveCard::TearDown();
    }
    IpacxDriver* driver() { return static_cast<IpacxDriver*>(passive_hw.ipac); }
    void isr() { ipacx_isr(driver()); }
    uint8_t control(uint8_t bchannel, uint8_t request) {
        uint8_t block[3] = {2, bchannel, request};
        return BControl(d_, block, nullptr);
    }

    uint8_t bId_ = 0;
};

TEST_F(IpacxDriverTest, StartsInTerminalModeWithItsTables) {
    std::string log;
    for (auto& l : trace().lines) log += l.text + "\n";
    EXPECT_NE(log.find("Initialize IPACX in TE mode"), std::string::npos);
    EXPECT_EQ(card_->reg(0x57), 0x53); // B channels served
    EXPECT_EQ(card_->reg(0x50), 0xF8); // last entry of the start-up table
    EXPECT_EQ(card_->reg(kCix0), 0x0F);
    EXPECT_EQ(card_->reg(0x70), 0x0B); // B masks
    EXPECT_EQ(card_->reg(0x80), 0x0B);
    // The interrupt test ran through the auxiliary source and ended it.
    std::vector<uint8_t> aux = writesTo(0x3F, 0);
    EXPECT_NE(std::find(aux.begin(), aux.end(), 0x7F), aux.end());
    EXPECT_EQ(card_->reg(0x3F), 0xFF);
}

TEST_F(IpacxDriverTest, LayerOneComesUpFromEitherSide) {
    // From the terminal: AR8 on C/I channel 0, activated by the bus.
    BActivate(d_);
    EXPECT_EQ(card_->reg(kCix0), 0x8F);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(BCheck(d_), 1);
    EXPECT_EQ(driver()->d.l1_timer, 0);
    // Deactivated by the network: the state holds for the 40-tick guard.
    bus_.deactivate();
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    settle(900);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(card_->reg(kCix0), 0x0F);
    // From the network: the bus activates without a request.
    bus_.activate();
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    // Resynchronising (4) while active: state 8, then AR (8): state 6.
    card_->indicate(4);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 8);
    card_->indicate(8);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 6);
}

TEST_F(IpacxDriverTest, UnansweredActivationTimesOut) {
    bus_.unplug(card_.get());
    BActivate(d_);
    settle(20);
    EXPECT_EQ(BCheck(d_), 2);
    settle(8200);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(driver()->d.l1_timer, 0);
    EXPECT_EQ(card_->reg(kCix0), 0x0F);
}

// A D frame offered while layer 1 is not active is dropped and its message
// let go (code word 0), as after a sending.
TEST_F(IpacxDriverTest, DFramesDroppedWhileInactiveAreReleased) {
    uint8_t header[2 + 3] = {3, 0, 0x02, 0xFF, 0x03};
    MsgBuf* cont = msg_from_bytes(header, 3, nullptr, 0);
    ASSERT_NE(cont, nullptr);
    msg_set_code(cont, 4);
    BTransmit(d_, header, cont);
    settle(20);
    EXPECT_TRUE(card_->dSent().empty());
    EXPECT_EQ(msg_code(cont), 0);
    msg_free(cont);
}

// A flush while a D frame is half written gives the frame up: the rest of
// it does not go out as a frame of its own, and the next frame is whole.
TEST_F(IpacxDriverTest, FlushGivesUpTheDFrameInTransmission) {
    activate();
    std::vector<uint8_t> bytes(96, 0x5A);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    expectFlushGivesUpTheDFrame(d_, cont, [this](int ms) { settle(ms); }, [this] { return card_->dSent(); });
    msg_free(cont);
}

// A reset of the hardware while a D frame is being written: the transmit
// reset of the hardware init does not make the driver write the rest of
// the frame as a frame of its own, and the transmitter is free afterwards.
TEST_F(IpacxDriverTest, HardwareResetDuringADFrameLeavesTheTransmitterFree) {
    activate();
    std::vector<uint8_t> bytes(96, 0x5A);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    expectResetLeavesTheDTransmitterFree(
        d_, cont, [this] { return sync(IDI_SYNC_REQ_RESET); }, [this](int ms) { settle(ms); },
        [this] { return driver()->d.tx_busy; });
    EXPECT_TRUE(card_->dSent().empty());
}

// What a connection left behind in the receiver is not the next one's: a
// frame cut off by the switch-off does not prefix the next frame, and a
// frame nobody took before the release is not handed to the next assign.
TEST_F(IpacxDriverTest, BReceiveStartsAfreshForEachConnection) {
    activate();
    bId_ = 0x72;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    card_->receiveB(1, std::vector<uint8_t>(1000, 0x33));
    isr(); // ten rounds: the first 640 bytes
    BSwitchOff(bId_);
    BSwitchOn(bId_, 1, nullptr);
    card_->receiveB(1, {9, 8, 7});
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(id, bId_);
    EXPECT_EQ(bch_frame_word(frame), 3);
    EXPECT_EQ(frame[2], 9);
    card_->receiveB(1, {1, 2, 3});
    isr();
    BSwitchOff(bId_);
    BRelease(bId_);
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
}

// AI8 resets the transmitter: a D frame it cuts off is given up, its rest
// does not go out as a frame of its own.
TEST_F(IpacxDriverTest, ActivationIndicationGivesUpTheDFrameItCutsOff) {
    activate();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    std::vector<uint8_t> bytes(96, 0x5A);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    card_->indicate(4);
    BTransmit(d_, header, cont);
    card_->indicate(12);
    settle(20);
    for (auto& f : card_->dSent()) EXPECT_EQ(f.size(), 100u);
    EXPECT_EQ(driver()->d.tx_busy, 0);
    msg_free(cont);
}

TEST_F(IpacxDriverTest, DFramesGoOutWithTransmitLastBlock) {
    activate();
    size_t from = card_->writes().size();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    std::vector<uint8_t> bytes(96);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(0x10 + i);
    MsgBuf* cont = msg_from_bytes(bytes.data(), uint16_t(bytes.size()), nullptr, 0);
    ASSERT_NE(cont, nullptr);
    EXPECT_NE(BTxRoom(d_, nullptr), 0);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(20);
    std::vector<uint8_t> blocks;
    for (uint8_t c : writesTo(kCmdrD, from))
        if (c == 0x08 || c == 0x02) blocks.push_back(c);
    EXPECT_EQ(blocks, (std::vector<uint8_t>{0x08, 0x08, 0x08, 0x02}));
    ASSERT_EQ(card_->dSent().size(), 1u);
    EXPECT_EQ(card_->dSent()[0].size(), 100u);
}

TEST_F(IpacxDriverTest, DFramesAreReceivedWithoutTheirStatusByte) {
    activate();
    // 264 and 265 bytes cross the 256 mark of the byte count (RBCHD).
    for (size_t n : {264u, 265u, 31u, 32u, 3u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7 + 1);
        card_->receiveD(f);
        isr();
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        uint8_t got = BReceive(&frame, &id, &ch);
        if (n > 264) {
            EXPECT_EQ(got, 0);
        } else {
            ASSERT_EQ(got, 1);
            uint16_t len = bch_frame_word(frame) & 0x7FFF;
            EXPECT_EQ(std::vector<uint8_t>(frame + 2, frame + 2 + len), f);
        }
    }
    // A frame whose status byte reports a failed check is dropped and counted.
    uint16_t errors = bch_counters.d.rx_errors;
    card_->receiveD({1, 2, 3}, true);
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    EXPECT_EQ(bch_counters.d.rx_errors, errors + 1);
}

TEST_F(IpacxDriverTest, LayerOneHeldByConfigurationAndByControl) {
    // Bit 0 of L1HuntGroupConf at hardware init holds layer 1.
    stack_config.l1_hunt_group_conf = 0x01;
    size_t from = card_->writes().size();
    BInitProviders(0);
    EXPECT_EQ(stack_config.l1_hunt_group_conf, 0x81);
    EXPECT_EQ(card_->reg(0x30) & 0x08, 0x08);
    EXPECT_TRUE(writesTo(kCix0, from).empty());
    // An activation request only reports a status change.
    from = card_->writes().size();
    BActivate(d_);
    EXPECT_TRUE(writesTo(kCix0, from).empty());
    EXPECT_EQ(BCheck(d_) & 4, 4);
    // Indication 1 while held: state 0, no C/I command.
    card_->indicate(1);
    isr();
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_TRUE(writesTo(kCix0, from).empty());
    // Released by request 7: C/I idle, and an activation goes out again.
    EXPECT_EQ(control(1, 7), 255);
    EXPECT_EQ(stack_config.l1_hunt_group_conf, 0x01);
    EXPECT_EQ(card_->reg(0x30) & 0x08, 0);
    EXPECT_EQ(card_->reg(kCix0), 0x0F);
    activate();
    // Held again by request 6: state 0 at once.
    EXPECT_EQ(control(2, 6), 255);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(stack_config.l1_hunt_group_conf & 0x80, 0x80);
    EXPECT_EQ(card_->reg(0x34) & 0xE0, 0);
    EXPECT_EQ(control(1, 7), 255);
}

TEST_F(IpacxDriverTest, LoopControlRegisterTable) {
    struct Case {
        uint8_t bchannel, request;
        uint8_t r44, r45, r4e, r50;
    };
    // Starting from 0x44 = 0, 0x45 = 0, 0x4E = 0, 0x50 = 0xF8.
    const Case cases[] = {
        {1, 1, 0x80, 0x00, 0x0A, 0xF8}, {1, 2, 0x00, 0x00, 0x0A, 0xF0}, {1, 3, 0x00, 0x00, 0x00, 0xF8},
        {2, 1, 0x00, 0x81, 0x14, 0xF8}, {2, 2, 0x00, 0x01, 0x14, 0xE8}, {2, 0, 0x00, 0x00, 0x00, 0xF8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "B" << int(c.bchannel) << " request " << int(c.request));
        EXPECT_EQ(control(c.bchannel, c.request), 255);
        EXPECT_EQ(card_->reg(0x44), c.r44);
        EXPECT_EQ(card_->reg(0x45), c.r45);
        EXPECT_EQ(card_->reg(0x4E), c.r4e);
        EXPECT_EQ(card_->reg(0x50), c.r50);
        // Each case starts from the loop registers cleared.
        for (uint8_t r : {0x44, 0x45, 0x4E}) IpacWrite(&passive_hw, r, 0);
        IpacWrite(&passive_hw, 0x50, 0xF8);
    }
}

TEST_F(IpacxDriverTest, BChannelKindsProgramModeAndTimeSlots) {
    activate();
    struct Case {
        uint16_t kind;
        uint8_t bchannel;
        uint8_t mode, exm, ts1, ts2, control;
    };
    const Case cases[] = {
        {16, 1, 0xC8, 0x01, 0x80, 0x00, 0x88},
        {18, 2, 0x88, 0x00, 0x81, 0x00, 0x88},
        {20, 1, 0xC8, 0x01, 0x80, 0x81, 0x98},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        IpacWrite(&passive_hw, 0x4B, 0);
        bId_ = 0x70;
        ASSERT_TRUE(BAssign(bId_, c.kind, c.bchannel, 2048, nullptr, nullptr, nullptr));
        BSwitchOn(bId_, c.bchannel, nullptr);
        // The first assign takes record B (base 0x80, slots 0x4A/0x4B).
        EXPECT_EQ(card_->reg(0x82), c.mode);
        EXPECT_EQ(card_->reg(0x83), c.exm);
        EXPECT_EQ(card_->reg(0x4A), c.ts1);
        EXPECT_EQ(card_->reg(0x4B), c.ts2);
        EXPECT_EQ(card_->reg(0x52), c.control);
        BSwitchOff(bId_);
        EXPECT_EQ(card_->reg(0x82), 0xC0);
        BRelease(bId_);
        bId_ = 0;
    }
    // 56 kbit/s, a kind of another provider and frames over 3000 bytes are refused.
    EXPECT_FALSE(BAssign(0x71, 17, 1, 2048, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x71, 0x30, 1, 2048, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x71, 16, 1, 3001, nullptr, nullptr, nullptr));
    // Both records in use: a third is refused.
    ASSERT_TRUE(BAssign(0x71, 16, 1, 2048, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BAssign(0x72, 16, 2, 2048, nullptr, nullptr, nullptr));
    EXPECT_FALSE(BAssign(0x73, 16, 1, 2048, nullptr, nullptr, nullptr));
    BRelease(0x71);
    BRelease(0x72);
    std::string log;
    for (auto& l : trace().lines) log += l.text + "\n";
    EXPECT_NE(log.find("Rx overflow : 0/0"), std::string::npos);
    EXPECT_NE(log.find("Rx no buffer: 0/0"), std::string::npos);
}

// Under the tone level limit a transparent 64 kbit/s channel's tone state
// is the generator's only.
TEST_F(IpacxDriverTest, LevelLimitMakesTransparentTonesGeneratorOnly) {
    uint8_t saved = mif_part68_flag;
    mif_part68_flag = 1;
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 18, 1, 2048, nullptr, nullptr, nullptr));
    EXPECT_EQ(driver()->b[1].chan.dtmf.gen_only, 1); // record B is taken first
    EXPECT_EQ(driver()->b[1].chan.dtmf.coeff_set, 16);
    ASSERT_TRUE(BAssign(0x71, 16, 2, 2048, nullptr, nullptr, nullptr));
    EXPECT_EQ(driver()->b[0].chan.dtmf.gen_only, 0);
    BRelease(0x71);
    mif_part68_flag = saved;
}

TEST_F(IpacxDriverTest, InterruptRoutineStopsAfterTenRounds) {
    activate();
    // Three frames of 200 bytes: seven rounds each (six blocks and the end).
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t k = 0; k < 3; ++k) {
        frames.emplace_back(200, uint8_t(0x30 + k));
        card_->receiveD(frames.back());
    }
    auto taken = [] {
        std::vector<std::vector<uint8_t>> got;
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        while (BReceive(&frame, &id, &ch) == 1) {
            uint16_t len = bch_frame_word(frame) & 0x7FFF;
            got.emplace_back(frame + 2, frame + 2 + len);
        }
        return got;
    };
    isr();
    // Ten rounds: the first frame, and three blocks of the second.
    EXPECT_EQ(taken(), std::vector<std::vector<uint8_t>>(frames.begin(), frames.begin() + 1));
    EXPECT_TRUE(card_->interruptLine());
    // The rest on the next interrupts.
    std::vector<std::vector<uint8_t>> rest;
    for (int i = 0; i < 5; ++i) {
        isr();
        for (auto& f : taken()) rest.push_back(f);
    }
    EXPECT_EQ(rest, std::vector<std::vector<uint8_t>>(frames.begin() + 1, frames.end()));
}

TEST_F(IpacxDriverTest, CheckOfAV110ChannelIsTheChipsUntilTheFramerGivesUp) {
    activate();
    // Asynchronous V.110 on B1 with nobody on the other end: no frame
    // arrives (the card is off the bus, its chip still sees layer 1 active).
    bus_.unplug(card_.get());
    card_->indicate(12);
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 0x55, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    EXPECT_NE(BCheck(bId_), 0);
    // The synchronisation timer counts 9300 ticks of 20 ms, however often
    // the chip's tick runs.
    settle(20u * 9250);
    EXPECT_NE(BCheck(bId_), 0);
    settle(20u * 100);
    EXPECT_EQ(BCheck(bId_), 0);
    EXPECT_EQ(BCheck(d_), 1);
    BSwitchOff(bId_);
}

// The trace records the post functions write (the record class of the
// trace client's second print entry), by type.
std::vector<uint16_t> postedTypes;
void recordPrint(uint16_t, uint32_t dbgClass, const char*, va_list args) {
    if (dbgClass != 0x500) return;
    va_list a;
    va_copy(a, args);
    (void)va_arg(a, const void*);
    postedTypes.push_back(uint16_t(va_arg(a, unsigned)));
    va_end(a);
}

// A V.110 call's sends and receives go through the framer, which never
// posts the chip's trace record: the hardware init of a reset forgets it,
// and the next B channel's post writes nothing of that call.
TEST_F(IpacxDriverTest, HardwareInitForgetsTheTraceRecordOfAV110Call) {
    activate();
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 0x55, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    settle(200); // the bus clocks the transparent channel's bytes in
    BSwitchOff(bId_);
    BRelease(bId_);
    bId_ = 0;
    ENTITY e = sync(IDI_SYNC_REQ_RESET);
    ASSERT_EQ(idiSyncBytes(&e)[3], 0xA3);

    DbgHandle saved = dbgDriverHandle;
    dbgDriverHandle.dbg_end = [](void*) {};
    dbgDriverHandle.dbg_irq = recordPrint;
    postedTypes.clear();
    bId_ = 0x71;
    ASSERT_TRUE(BAssign(bId_, 16, 2, 2048, nullptr, nullptr, nullptr));
    BCheck(bId_);
    dbgDriverHandle.dbg_end = saved.dbg_end;
    dbgDriverHandle.dbg_irq = saved.dbg_irq;
    EXPECT_EQ(postedTypes, std::vector<uint16_t>{});
}

// A transparent channel with the largest frame length hands the chunk it
// has on before the 64-byte block that would not fit the buffer.
TEST_F(IpacxDriverTest, TransparentChunksOfTheLargestFrameLengthAreHandedOn) {
    activate();
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 18, 1, 3000, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    for (int i = 0; i < 47; ++i) {
        card_->clockIn(1, std::vector<uint8_t>(64, uint8_t(i)));
        isr();
    }
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(id, bId_);
    ASSERT_EQ(bch_frame_word(frame), 46u * 64u);
    EXPECT_EQ(frame[2], 0);
    EXPECT_EQ(frame[2 + 46 * 64 - 1], 45);
    EXPECT_EQ(driver()->b[1].rx_no_buffer, 0u);
}

TEST_F(IpacxDriverTest, UnknownBControlIsRefusedWithItsLogLine) {
    activate();
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    uint8_t block[3] = {2, 9, 0};
    EXPECT_EQ(BControl(bId_, block, nullptr), 6);
    std::string log;
    for (auto& l : trace().lines) log += l.text + "\n";
    EXPECT_NE(log.find("hscx_ctrl: unknown request 9"), std::string::npos);
}

} // namespace
