// The IPAC driver against the chip model on an S/T bus: layer 1 (activation,
// supervision, deactivation), the D channel in 32-byte FIFO blocks, and the
// B channels in HDLC mode with their transmit slots and confirmations.
#include "card_fixture.h"

#include "platform/ndis.h"
#include "platform/ovad_mgmt_client.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"

#include <vector>

namespace {

class IpacDriverTest : public BusPassiveCard {
  protected:
    IpacDriverTest() : BusPassiveCard(44, sim::IpacChip::Ipac) {}
    void TearDown() override {
        if (bId_) BRelease(bId_);
        BusPassiveCard::TearDown();
    }
    IpacDriver* driver() { return static_cast<IpacDriver*>(passive_hw.ipac); }
    // Runs the chip's interrupt routine now, before the stack's pass could
    // take what it received.
    void isr() { ipac_isr(driver()); }
    MsgBuf* message(uint16_t length, uint8_t first, uint16_t code = 4) {
        std::vector<uint8_t> bytes(length);
        for (uint16_t i = 0; i < length; ++i) bytes[i] = uint8_t(first + i);
        MsgBuf* m = msg_from_bytes(bytes.data(), length, nullptr, 0);
        if (m) msg_set_code(m, code);
        return m;
    }
    std::vector<uint8_t> frameBytes(const uint8_t* f) {
        uint16_t n = bch_frame_word(f) & 0x7FFF;
        return std::vector<uint8_t>(f + 2, f + 2 + n);
    }

    uint8_t bId_ = 0;
};

TEST_F(IpacDriverTest, ActivationRequestBringsLayerOneUp) {
    BActivate(d_);
    EXPECT_EQ(card_->reg(0xB1), 0x63);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(BCheck(d_), 1);
    EXPECT_EQ(driver()->d.l1_timer, 0); // supervision stopped by AI8
    // Deactivated by the network while active: the state holds for 40 ticks.
    bus_.deactivate();
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_NE(driver()->d.l1_timer, 0);
    settle(900);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(card_->reg(0xB1), 0x03);
}

TEST_F(IpacDriverTest, UnansweredActivationEndsAfterTheSupervision) {
    bus_.unplug(card_.get());
    BActivate(d_);
    settle(20);
    EXPECT_EQ(BCheck(d_), 2); // timer running
    settle(7800);
    EXPECT_NE(driver()->d.l1_timer, 0);
    settle(400);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(driver()->d.l1_timer, 0);
    EXPECT_EQ(card_->reg(0xB1), 0x03); // back to idle
    // The deactivation event went to the D-channel link's pass once; it is
    // not reported again.
    EXPECT_EQ(driver()->d.status_changed, 0);
    EXPECT_EQ(BCheck(d_), 0);
}

TEST_F(IpacDriverTest, NetworkActivationAndResynchronisation) {
    card_->indicate(8); // AR while deactivated
    settle(20);
    EXPECT_EQ(driver()->d.network_pending, 6);
    card_->indicate(12);
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    card_->indicate(4); // RSY
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 8);
    card_->indicate(8); // AR in 8
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 6);
}

TEST_F(IpacDriverTest, DFramesGoOutInThirtyTwoByteBlocks) {
    activate();
    size_t from = card_->writes().size();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(96, 0x10);
    ASSERT_NE(cont, nullptr);
    EXPECT_NE(BTxRoom(d_, nullptr), 0);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(20);
    std::vector<uint8_t> cmdr = writesTo(0xA1, from);
    std::vector<uint8_t> blocks;
    for (uint8_t c : cmdr)
        if (c == 0x08 || c == 0x0A) blocks.push_back(c);
    EXPECT_EQ(blocks, (std::vector<uint8_t>{0x08, 0x08, 0x08, 0x0A}));
    ASSERT_EQ(card_->dSent().size(), 1u);
    EXPECT_EQ(card_->dSent()[0].size(), 100u);
    EXPECT_EQ(card_->dSent()[0][0], 0x02);
    EXPECT_EQ(card_->dSent()[0][99], uint8_t(0x10 + 95));
}

TEST_F(IpacDriverTest, DFramesLongerThanTheBufferAreDroppedUncopied) {
    activate();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(267, 0x20);
    ASSERT_NE(cont, nullptr);
    uint16_t errors = bch_counters.d.tx_errors;
    BTransmit(d_, header, cont);
    EXPECT_EQ(msg_code(cont), 0); // let go with the frame
    msg_free(cont);
    settle(20);
    EXPECT_TRUE(card_->dSent().empty());
    EXPECT_EQ(bch_counters.d.tx_errors, errors + 1);
    EXPECT_EQ(driver()->d.tx_len, 0);
}

// Once a D frame is copied the message is released (code word 0): LAPD
// frees its UI frames, which nothing acknowledges, and its send budget
// does not fill up with them.
TEST_F(IpacDriverTest, SentUnitDataFramesAreReleased) {
    activate();
    static MsgList indications{};
    L2Instance* l2 = D2Assign(0, &indications, [](void*, uint8_t, uint16_t) {}, nullptr, 0x40, 0x03, 1, 0);
    ASSERT_NE(l2, nullptr);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    for (int i = 0; i < 3; ++i) {
        MsgBuf* m = msg_from_bytes(bytes, sizeof bytes, nullptr, 0);
        ASSERT_NE(m, nullptr);
        msg_set_code(m, DL_UNIT_DATA);
        msg_queue_append(m, &l2->request_queue);
        settle(200);
    }
    EXPECT_EQ(card_->dSent().size(), 3u);
    EXPECT_EQ(l2->send_queue.head, nullptr);
    EXPECT_EQ(l2->outstanding, 0u);
    B2Release(l2);
}

// A UI frame that layer 2 hands down while the network is deactivating
// layer 1 (DR shown, the state still 7 during the supervision) is dropped
// by the driver, and let go with it: it does not stay at the head of layer
// 2's send queue, holding up the UI frames behind it.
TEST_F(IpacDriverTest, UnitDataFramesDroppedDuringDeactivationAreReleased) {
    activate();
    static MsgList indications{};
    L2Instance* l2 = D2Assign(0, &indications, [](void*, uint8_t, uint16_t) {}, nullptr, 0x40, 0x03, 1, 0);
    ASSERT_NE(l2, nullptr);
    const uint8_t bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    auto queueFrame = [&] {
        MsgBuf* m = msg_from_bytes(bytes, sizeof bytes, nullptr, 0);
        ASSERT_NE(m, nullptr);
        msg_set_code(m, DL_UNIT_DATA);
        msg_queue_append(m, &l2->request_queue);
    };
    card_->indicate(0);
    settle(20);
    ASSERT_EQ(BGetL1State(d_), 7);
    queueFrame();
    settle(100);
    EXPECT_TRUE(card_->dSent().empty());
    EXPECT_EQ(l2->send_queue.head, nullptr);
    EXPECT_EQ(l2->outstanding, 0u);
    // Layer 1 down after the supervision; the next frame brings it up and
    // goes out.
    settle(1000);
    ASSERT_EQ(BGetL1State(d_), 0);
    queueFrame();
    settle(200);
    EXPECT_EQ(card_->dSent().size(), 1u);
    EXPECT_EQ(l2->send_queue.head, nullptr);
    EXPECT_EQ(l2->outstanding, 0u);
    B2Release(l2);
}

// A flush while a D frame is half written gives the frame up: the rest of
// it does not go out as a frame of its own, and the next frame is whole.
TEST_F(IpacDriverTest, FlushGivesUpTheDFrameInTransmission) {
    activate();
    MsgBuf* cont = message(96, 0x10);
    ASSERT_NE(cont, nullptr);
    expectFlushGivesUpTheDFrame(d_, cont, [this](int ms) { settle(ms); }, [this] { return card_->dSent(); });
    msg_free(cont);
}

// A reset of the hardware while a D frame is being written: the chip's
// transmitter starts empty, and so does the driver's, with room for the
// next frame.
TEST_F(IpacDriverTest, HardwareResetDuringADFrameLeavesTheTransmitterFree) {
    activate();
    MsgBuf* cont = message(96, 0x10);
    ASSERT_NE(cont, nullptr);
    expectResetLeavesTheDTransmitterFree(
        d_, cont, [this] { return sync(IDI_SYNC_REQ_RESET); }, [this](int ms) { settle(ms); },
        [this] { return driver()->d.tx_busy; });
}

TEST_F(IpacDriverTest, DFramesAreReceivedUpTo264Bytes) {
    activate();
    for (size_t n : {264u, 265u, 3u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7);
        card_->receiveD(f);
        isr();
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        uint8_t got = BReceive(&frame, &id, &ch);
        if (n > 264) {
            EXPECT_EQ(got, 0);
        } else {
            ASSERT_EQ(got, 1);
            EXPECT_EQ(id, d_);
            EXPECT_EQ(frameBytes(frame), f);
        }
    }
    // A frame that failed the check is lost.
    card_->receiveD({1, 2, 3}, true);
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
}

TEST_F(IpacDriverTest, PermanentOptionInvertsCommandResponse) {
    activate();
    stack_config.permanent = 1;
    card_->receiveD({0x00, 0x01, 0x7F});
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frame[2], 0x02);
    stack_config.permanent = 0;
}

TEST_F(IpacDriverTest, BFramesUseTwoSlotsAndConfirmOnce) {
    activate();
    bId_ = 0x70;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    EXPECT_EQ(card_->bChannelOf(1), 1); // channel B of the chip took B1
    uint8_t header[2] = {0, 0};
    MsgBuf* f1 = message(40, 0x30, 0x44); // with a send confirmation
    MsgBuf* f2 = message(10, 0x50);
    MsgBuf* f3 = message(10, 0x60);
    uint16_t r1 = BTransmit(bId_, header, f1);
    uint16_t r2 = BTransmit(bId_, header, f2);
    EXPECT_NE(r1 & 0xFF, 0);
    EXPECT_EQ(r2 & 0xFF, 0); // both slots in use
    BTransmit(bId_, header, f3);
    EXPECT_EQ(msg_code(f3), 0); // refused
    // The second frame starts from the completion path.
    for (int i = 0; i < 4; ++i) isr();
    ASSERT_EQ(bus_.bFrames().size(), 2u);
    EXPECT_EQ(bus_.bFrames()[0].first, 1);
    EXPECT_EQ(bus_.bFrames()[0].second.size(), 40u);
    EXPECT_EQ(bus_.bFrames()[1].second[0], 0x50);
    // Data received after the confirmation comes after it.
    card_->receiveB(1, {9, 8, 7});
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(id, bId_);
    EXPECT_EQ(bch_frame_word(frame), 0x8003);
    EXPECT_EQ(frame[2], 6);
    EXPECT_EQ(frame[3] | frame[4] << 8, 0);
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frameBytes(frame), (std::vector<uint8_t>{9, 8, 7}));
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    msg_free(f1);
    msg_free(f2);
    msg_free(f3);
}

// What a connection left behind in the receiver is not the next one's: a
// frame cut off by the switch-off does not prefix the next frame, and a
// frame nobody took before the release is not handed to the next assign.
TEST_F(IpacDriverTest, BReceiveStartsAfreshForEachConnection) {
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
    EXPECT_EQ(frameBytes(frame), (std::vector<uint8_t>{9, 8, 7}));
    card_->receiveB(1, {1, 2, 3});
    isr();
    BSwitchOff(bId_);
    BRelease(bId_);
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    card_->receiveB(1, {4, 5});
    isr();
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frameBytes(frame), (std::vector<uint8_t>{4, 5}));
}

// A transparent channel assigned with the largest frame length: its chunk
// limit lies past the last 64-byte block that fits the buffer, and the
// chunk collected so far is handed on before that block, not thrown away
// with the receiver reset.
TEST_F(IpacDriverTest, TransparentChunksOfTheLargestFrameLengthAreHandedOn) {
    activate();
    bId_ = 0x72;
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
    std::vector<uint8_t> bytes = frameBytes(frame);
    ASSERT_EQ(bytes.size(), 46u * 64u);
    EXPECT_EQ(bytes.front(), 0);
    EXPECT_EQ(bytes.back(), 45);
    EXPECT_EQ(driver()->b[1].rx_count, 64); // the last block starts the next chunk
}

TEST_F(IpacDriverTest, UnderrunInHdlcModeCountsAnErrorAndStillConfirms) {
    activate();
    bId_ = 0x71;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 2, nullptr);
    uint8_t header[2] = {0, 0};
    MsgBuf* f = message(100, 0x30, 0x44);
    BTransmit(bId_, header, f);
    uint16_t errors = bch_counters.b.tx_errors;
    card_->underrunB(1);
    isr();
    EXPECT_EQ(bch_counters.b.tx_errors, errors + 1);
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frame[2], 6); // TX CONF
    msg_free(f);
}

// Under the tone level limit (the management option's flag) a transparent
// 64 kbit/s channel's tone state is the generator's only; other kinds, and
// every kind without the limit, keep the full state. Release resets it.
TEST_F(IpacDriverTest, LevelLimitMakesTransparentTonesGeneratorOnly) {
    // Channel B is taken first.
    expectLevelLimitTable(0x74, 16, [this]() -> SOFTDTMF_STATE& { return driver()->b[1].dtmf; });
}

IdiRequestFunc adapterRequest = nullptr;
void mgmtRequest(void* record) {
    adapterRequest(static_cast<ENTITY*>(record));
}

// A subscriber of the trace sees a sent B frame whole: the record carries
// the frame's continuation, from which the bytes beyond the inline part are
// read.
TEST_F(IpacDriverTest, SentBFramesAreTracedWhole) {
    activate();
    adapterRequest = request_;
    platform::MgmtClient client(machine());
    client.attach(mgmtRequest);
    client.offerReceiveBuffers(1, 4096);
    ASSERT_EQ(client.assign(), ASSIGN_OK);
    ASSERT_EQ(client.write("Trace\\Max Log Length", {0xB8, 0x0B}), OK); // 3000
    ASSERT_EQ(client.eventOn("Trace\\Log Buffer"), OK);
    bId_ = 0x73;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    uint8_t header[2] = {0, 0};
    MsgBuf* f = message(100, 0x30);
    ASSERT_NE(f, nullptr);
    client.clearIndications();
    BTransmit(bId_, header, f);
    settle(20);
    std::vector<uint8_t> expect = {100, 0};
    for (uint8_t i = 0; i < 100; ++i) expect.push_back(uint8_t(0x30 + i));
    bool seen = false;
    for (auto& t : client.traceRecords()) {
        if (t.type != 1) continue;
        seen = true;
        EXPECT_EQ(t.channel, 1);
        EXPECT_EQ(t.data, expect);
    }
    EXPECT_TRUE(seen);
    for (int i = 0; i < 4; ++i) isr();
    msg_free(f);
    EXPECT_EQ(client.remove(), OK);
}

// A second card on the bus with no driver: its core A is set to HDLC mode on
// B1 through its registers, and sends and receives frames through them.
class IpacWirePeer {
  public:
    static constexpr uint32_t kPeerPort = 0x380, kPeerIrq = 7;
    IpacWirePeer(platform::Machine& m, sim::StBus& bus) : card(m, kPeerPort, kPeerIrq) {
        bus.plug(&card);
        set(0x22, 0x88); // MODE_B: HDLC
        set(0x30, 0x2F); // TSAR: B1
        set(0x20, 0x00); // MASK_B: nothing masked (the chip's own mask keeps its line low)
    }
    void set(uint8_t reg, uint8_t v) {
        WRITE_PORT_UCHAR(kPeerPort, reg);
        WRITE_PORT_UCHAR(kPeerPort + 1, v);
    }
    uint8_t get(uint8_t reg) {
        WRITE_PORT_UCHAR(kPeerPort, reg);
        return READ_PORT_UCHAR(kPeerPort + 1);
    }
    void send(const std::vector<uint8_t>& frame) {
        for (uint8_t b : frame) set(0x00, b);
        set(0x21, 0x0A); // CMDR: XTF | XME
    }
    // The frame in the receive FIFO with its status byte, released after.
    std::vector<uint8_t> received() {
        std::vector<uint8_t> f;
        if (!(get(0x20) & 0x80)) return f; // no RME
        uint8_t n = get(0x25) & 0x3F;
        for (uint8_t i = 0; i < n; ++i) f.push_back(get(0x00));
        set(0x21, 0x80); // RMC
        return f;
    }
    sim::IpacCard card;
};

// Stuffing-heavy payload: runs of ones, flags and aborts inside the frame.
std::vector<uint8_t> stuffedPayload() {
    std::vector<uint8_t> p;
    for (int i = 0; i < 30; ++i) p.push_back(i % 3 == 0 ? 0x7E : i % 3 == 1 ? 0xFF : 0x7D);
    return p;
}

TEST_F(IpacDriverTest, BFramesCrossTheWireAsHdlcBits) {
    activate();
    bId_ = 0x72;
    ASSERT_TRUE(BAssign(bId_, 16, 1, 2048, nullptr, nullptr, nullptr));
    BSwitchOn(bId_, 1, nullptr);
    ASSERT_EQ(card_->bChannelOf(1), 1);
    IpacWirePeer peer(machine(), bus_);
    ASSERT_EQ(peer.card.bChannelOf(0), 1);
    size_t fromDriver = 0;
    bus_.bWire = [&](const sim::IpacCard* from, int ch, std::vector<uint8_t>&) {
        if (from == card_.get() && ch == 1) ++fromDriver;
    };

    // Driver to peer: the peer's chip deframes the bits into the payload
    // with a good CRC.
    uint8_t header[2] = {0, 0};
    std::vector<uint8_t> sent = stuffedPayload();
    MsgBuf* f = msg_from_bytes(sent.data(), uint16_t(sent.size()), nullptr, 0);
    ASSERT_NE(f, nullptr);
    msg_set_code(f, 4);
    BTransmit(bId_, header, f);
    settle(20);
    std::vector<uint8_t> expect = sent;
    expect.push_back(0xA0);
    EXPECT_EQ(peer.received(), expect);
    EXPECT_GT(fromDriver, 0u); // the frame went out as a bit stream on B1
    msg_free(f);

    // Peer to driver: a good frame is handed up; one whose bits are hit on
    // the wire fails the CRC and is dropped by the receiving chip's driver.
    card_->setNoInterrupt(true);
    peer.send(sent);
    settle(20);
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    while (BReceive(&frame, &id, &ch) == 1 && frame[2] == 6) {} // TX CONF of the driver's frame
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frameBytes(frame), sent);
    uint16_t errors = bch_counters.b.rx_errors;
    size_t steps = 0;
    bool hit = false;
    bus_.bWire = [&](const sim::IpacCard* from, int, std::vector<uint8_t>& bits) {
        // One bit in the frame's second eight bytes on the wire.
        if (from == &peer.card && ++steps == 2) {
            bits[3] ^= 0x10;
            hit = true;
        }
    };
    peer.send(sent);
    settle(20);
    isr();
    EXPECT_TRUE(hit);
    EXPECT_EQ(bch_counters.b.rx_errors, errors + 1);
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    card_->setNoInterrupt(false);
    bus_.bWire = nullptr;
}

} // namespace
