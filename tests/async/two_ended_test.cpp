// Two async/sync layers joined back to back through the two-ended recording
// harness: an analog call from A to B, frames both ways through the async
// HDLC conversion of each side, and the release idling both.
#include "tests/async/async_layer_fixture.h"

namespace {

class TwoEndedTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        lowerA = std::make_unique<RecordingLayer>(0, 1);
        lowerB = std::make_unique<RecordingLayer>(1, 1);
        RecordingLayer::join(*lowerA, 0, *lowerB, 0);
        const LayerIf* la = lowerA->layerIf();
        ctxA = asyncInit(nullptr, reinterpret_cast<NDIS_HANDLE>(&tagA), lowerA->hwInfo(), &la);
        const LayerIf* lb = lowerB->layerIf();
        ctxB = asyncInit(nullptr, reinterpret_cast<NDIS_HANDLE>(&tagB), lowerB->hwInfo(), &lb);
        ASSERT_NE(ctxA, nullptr);
        ASSERT_NE(ctxB, nullptr);
        ifA = la;
        ifB = lb;
        topA.id = MakeLineID(0, 0);
        topB.id = MakeLineID(1, 0);
        topA.recvEntry = ifA->IfRecv;
        topB.recvEntry = ifB->IfRecv;
    }
    void TearDown() override {
        asyncIfDeinit(ctxA);
        asyncIfDeinit(ctxB);
        lowerA.reset();
        lowerB.reset();
        PlatformTest::TearDown();
    }
    void pump() {
        for (int i = 0; i < 10 && (lowerA->queuedEvents() || lowerB->queuedEvents()); ++i) {
            lowerA->pump();
            lowerB->pump();
        }
    }

    int tagA = 0, tagB = 0;
    std::unique_ptr<RecordingLayer> lowerA, lowerB;
    void* ctxA = nullptr;
    void* ctxB = nullptr;
    const LayerIf* ifA = nullptr;
    const LayerIf* ifB = nullptr;
    TopLayer topA, topB;
    RecvPool pool;
};

TEST_F(TwoEndedTest, AnalogCallCarriesFramesBothWays) {
    IalListenParam listen{};
    listen.cb = topB.cb();
    ASSERT_EQ(ifB->IfListen(topB.id, &listen), 0u);
    IalDialParam dial{};
    dial.cb = topA.cb();
    dial.attr = connAttr{0, ISDN_SPEED(37), ISDN_SPEED(37), ISDN_BC_MODEM, ISDN_PROTO_V90, {0, 0, 0}};
    isdnNumberSet(&dial.number, "4711", nullptr);
    ASSERT_EQ(ifA->IfDial(topA.id, &dial), 0u);
    pump();
    const IsdnEvent* ring = topB.first(ISDN_EVENT_RING);
    ASSERT_NE(ring, nullptr);
    EXPECT_STREQ(ring->numberB.number, "4711");
    IalAcceptParam acc{};
    acc.cb = topB.cb();
    acc.attr = ring->attr;
    ASSERT_EQ(ifB->IfAccept(topB.id, &acc), 0u);
    pump();
    ASSERT_EQ(topA.count(ISDN_EVENT_CONNECT), 1u);
    ASSERT_EQ(topB.count(ISDN_EVENT_CONNECT), 1u);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ifA->IfRecv(topA.id, pool.make(1600)), 0u);
        ASSERT_EQ(ifB->IfRecv(topB.id, pool.make(1600)), 0u);
    }
    Bytes f1 = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    Bytes f2(1400);
    for (size_t i = 0; i < f2.size(); ++i)
        f2[i] = static_cast<uint8_t>(i);
    SendBlock a1(f1), a2(f2), b1(f2);
    ASSERT_EQ(ifA->IfSend(topA.id, &a1.desc), 0u);
    ASSERT_EQ(ifA->IfSend(topA.id, &a2.desc), 0u);
    ASSERT_EQ(ifB->IfSend(topB.id, &b1.desc), 0u);
    pump();
    ASSERT_EQ(topB.frames.size(), 2u);
    EXPECT_EQ(topB.frames[0], f1);
    EXPECT_EQ(topB.frames[1], f2);
    ASSERT_EQ(topA.frames.size(), 1u);
    EXPECT_EQ(topA.frames[0], f2);
    EXPECT_EQ(topA.sendDone.size(), 2u);
    EXPECT_EQ(topB.sendDone.size(), 1u);

    IalDiscParam disc{};
    disc.cb = topA.cb();
    disc.cause = ISDN_CAUSE_NORMAL;
    ASSERT_EQ(ifA->IfDisc(topA.id, &disc), 0u);
    pump();
    EXPECT_EQ(topA.count(ISDN_EVENT_IDLE), 1u);
    EXPECT_EQ(topB.count(ISDN_EVENT_IDLE), 1u);
    // Every lent buffer came back to its owner.
    size_t backA = 0, backB = 0;
    for (const auto& e : topA.events)
        backA += e.event == ISDN_EVENT_RECV_DONE && e.cause == ISDN_CAUSE_SHUTDOWN;
    for (const auto& e : topB.events)
        backB += e.event == ISDN_EVENT_RECV_DONE && e.cause == ISDN_CAUSE_SHUTDOWN;
    EXPECT_EQ(backA, 4u);
    EXPECT_EQ(backB, 4u);
}

TEST_F(TwoEndedTest, RefusedRingFailsTheCall) {
    IalListenParam listen{};
    listen.cb = topB.cb();
    ASSERT_EQ(ifB->IfListen(topB.id, &listen), 0u);
    topB.ringAnswer = ISDN_CAUSE_REJECT;
    IalDialParam dial{};
    dial.cb = topA.cb();
    dial.attr = connAttr{0, 0, 0, ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}};
    ASSERT_EQ(ifA->IfDial(topA.id, &dial), 0u);
    pump();
    EXPECT_EQ(topA.count(ISDN_EVENT_DISCONNECT), 1u);
    EXPECT_EQ(topA.count(ISDN_EVENT_IDLE), 1u);
    EXPECT_EQ(static_cast<AsyncAdapter*>(ctxA)->line[0].state, ASYNC_LINK_IDLE);
    EXPECT_EQ(static_cast<AsyncAdapter*>(ctxB)->line[0].state, ASYNC_LINK_IDLE);
}

} // namespace
