// The shorthold cycle with the real async/sync conversion layer below each
// shorthold layer: synchronous PPP over ISDN data calls, framing detected on
// the answering side after every re-establishment.
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

namespace {

const uint8_t kAddrA[6] = {0x40, 0x00, 0x0A, 0x0A, 0x0A, 0x0A};
const uint8_t kAddrB[6] = {0x40, 0x00, 0x0B, 0x0B, 0x0B, 0x0B};

// An IP datagram in a PPP frame (address, control, protocol 0x0021).
std::vector<uint8_t> ipFrame(uint8_t tag) {
    return {0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x00, 0x1C, 0x00, tag, 0x00, 0x00, 0x40, 0x11, 0, 0};
}

class ShortholdOverAsync : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        a_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2", true);
        b_ = &end(1, 1, "5552000", "ShortholdMode = dword:1\nShortholdTime = dword:2", true);
        join(*a_, 0, *b_, 0);
        ASSERT_EQ(b_->listen(0), 0u);
        ASSERT_EQ(a_->dial(0, "5552000"), 0u);
        settle();
        ASSERT_EQ(b_->uppers[0].count(ISDN_EVENT_RING), 1);
        ASSERT_EQ(b_->accept(0), 0u);
        settle();
        ASSERT_EQ(a_->uppers[0].count(ISDN_EVENT_CONNECT), 1);
        ASSERT_EQ(b_->uppers[0].count(ISDN_EVENT_CONNECT), 1);
        // The first PPP frame decides the framing at the answering side.
        ASSERT_EQ(a_->uppers[0].send(ipFrame(1)), 0u);
        settle();
        ASSERT_EQ(b_->uppers[0].received.size(), 1u);
        a_->negotiate(0, 0x11111111, 0x22222222, kAddrA);
        b_->negotiate(0, 0x22222222, 0x11111111, kAddrB);
    }
    ShEnd* a_ = nullptr;
    ShEnd* b_ = nullptr;
};

TEST_F(ShortholdOverAsync, HoldAndResumeFromBothEnds) {
    run(3000);
    ASSERT_EQ(a_->state(0), SHCB_SH_HOLD);
    ASSERT_EQ(b_->state(0), SHCB_SH_HOLD);

    ASSERT_EQ(a_->uppers[0].send(ipFrame(2)), 0u);
    run(100);
    EXPECT_EQ(a_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(b_->state(0), SHCB_CONNECTED);
    ASSERT_EQ(b_->uppers[0].received.size(), 2u);
    EXPECT_EQ(b_->uppers[0].received[1], ipFrame(2));

    run(3000);
    ASSERT_EQ(a_->state(0), SHCB_SH_HOLD);
    ASSERT_EQ(b_->uppers[0].send(ipFrame(3)), 0u);
    run(2000);
    EXPECT_EQ(a_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(b_->state(0), SHCB_CONNECTED);
    ASSERT_EQ(a_->uppers[0].received.size(), 1u);
    EXPECT_EQ(a_->uppers[0].received[0], ipFrame(3));

    for (ShEnd* e : {a_, b_}) {
        EXPECT_EQ(e->uppers[0].count(ISDN_EVENT_CONNECT), 1);
        EXPECT_EQ(e->uppers[0].count(ISDN_EVENT_DISCONNECT), 0);
        EXPECT_EQ(e->uppers[0].count(ISDN_EVENT_IDLE), 0);
    }

    ASSERT_EQ(a_->disc(0), 0u);
    settle();
    for (ShEnd* e : {a_, b_}) {
        EXPECT_EQ(e->uppers[0].count(ISDN_EVENT_DISCONNECT), 1);
        EXPECT_EQ(e->uppers[0].count(ISDN_EVENT_IDLE), 1);
        EXPECT_EQ(e->state(0), SHCB_IDLE);
    }
}

} // namespace

namespace {

TEST_F(ShortholdOverAsync, DisconnectDuringShortholdFromEitherEnd) {
    for (int closer = 0; closer < 2; ++closer) {
        if (closer == 1) {
            EXPECT_TRUE(traced("Line 0 ==> Shorthold connection closed"));
            // A second call on the same lines.
            ASSERT_EQ(b_->listen(0), 0u);
            ASSERT_EQ(a_->dial(0, "5552000"), 0u);
            settle();
            ASSERT_EQ(b_->accept(0), 0u);
            settle();
            ASSERT_EQ(a_->uppers[0].send(ipFrame(9)), 0u);
            settle();
            a_->negotiate(0, 0x11111111, 0x22222222, kAddrA);
            b_->negotiate(0, 0x22222222, 0x11111111, kAddrB);
        }
        run(3000);
        ASSERT_EQ(a_->state(0), SHCB_SH_HOLD) << closer;
        ASSERT_EQ(b_->state(0), SHCB_SH_HOLD) << closer;
        ShEnd* e = closer == 0 ? b_ : a_;
        ASSERT_EQ(e->disc(0), 0u);
        run(3000);
        for (ShEnd* x : {a_, b_}) {
            EXPECT_EQ(x->state(0), SHCB_IDLE) << closer;
            EXPECT_EQ(x->uppers[0].count(ISDN_EVENT_CONNECT), closer + 1);
            EXPECT_EQ(x->uppers[0].count(ISDN_EVENT_DISCONNECT), closer + 1);
            EXPECT_EQ(x->uppers[0].count(ISDN_EVENT_IDLE), closer + 1);
        }
    }
    EXPECT_TRUE(traced("Line 0 ==> Shorthold, final disconnect started"));
}

} // namespace

namespace {

// The IDLE that ends a release reported by hand: the buffers lent below go
// back first, as the layer below hands them back.
void releaseDone(ShEnd& e) {
    for (pktDesc* p : e.rec.line(0).lent) {
        p->status = ISDN_CAUSE_SHUTDOWN;
        p->dataLen = 0;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RECV_DONE;
        ev.cause = ISDN_CAUSE_SHUTDOWN;
        isdnEventSetPacket(&ev, p);
        e.rec.post(0, ev);
    }
    e.rec.line(0).lent.clear();
    e.rec.post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    platform::Scheduler::instance().runFor(0);
}

// The client's channel goes in two steps below (DISCONNECT, later IDLE).
// Data from above in between must wait for IDLE: a redial on a line that is
// still being released is refused by the async/sync layer and would end the
// connection.
class ShortholdReleaseOverAsync : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        e_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2", true);
        ASSERT_EQ(e_->dial(0, "5552000"), 0u);
        e_->connectLine(0);
        settle();
        ASSERT_EQ(up().count(ISDN_EVENT_CONNECT), 1);
        e_->negotiate(0, 0x11111111, 0x22222222, kAddrA);
        run(2000);
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        // The release below is reported by hand, one event at a time.
        e_->rec.line(0).inCall = false;
        std::vector<uint8_t> ack(SH_FRAME_BUFFER_SIZE);
        const uint8_t magic[4] = {0x22, 0x22, 0x22, 0x22};
        ack.resize(shBuildFrameBytes(ack.data(), ack.size(), SH_MODE_LCP, Shorthold_Ack, kAddrB, magic, false, 0));
        ASSERT_TRUE(e_->arrive(0, ack));
        settle();
        e_->connected[0] = false;
        e_->rec.post(0, ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL);
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    }
    void lineIdle() { releaseDone(*e_); }
    size_t dials() { return e_->rec.callsOf(RecordingLayer::Entry::Dial).size(); }
    Upper& up() { return e_->uppers[0]; }
    ShEnd* e_ = nullptr;
};

// What comes from above in the window: data, or a hang-up.
enum class FromAbove { Data, Disconnect };

class ShortholdReleaseOverAsyncFrom : public ShortholdReleaseOverAsync,
                                      public ::testing::WithParamInterface<FromAbove> {
protected:
    // Sends data or hangs up, as the test's parameter says.
    void actFromAbove() {
        if (GetParam() == FromAbove::Data)
            ASSERT_EQ(up().send(ipFrame(5)), 0u);
        else
            ASSERT_EQ(e_->disc(0), 0u);
    }
};

TEST_P(ShortholdReleaseOverAsyncFrom, BeforeTheChannelIsIdleResumesAfterIt) {
    size_t before = dials();
    actFromAbove();
    settle();
    EXPECT_EQ(dials(), before);
    lineIdle();
    EXPECT_FALSE(traced("asyncIfDial - Line 0 ==> currently not idle"));
    EXPECT_EQ(dials(), before + 1);
    EXPECT_EQ(e_->state(0), SHCB_SH_RESUME);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 0);
    EXPECT_TRUE(up().sendDone.empty());
}

INSTANTIATE_TEST_SUITE_P(DataOrDisconnect, ShortholdReleaseOverAsyncFrom,
                         ::testing::Values(FromAbove::Data, FromAbove::Disconnect),
                         [](const auto& info) { return info.param == FromAbove::Data ? "Data" : "Disconnect"; });

} // namespace

namespace {

// The same window at the server: the Shorthold_Ack went out and the channel
// is still up, or the client released it, the DISCONNECT is in, the IDLE
// not yet. Data from above then waits for the IDLE and the client is called
// right after it.
class ShortholdServerAckedOverAsync : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        e_ = &end(1, 1, "5552000", "ShortholdMode = dword:1", true);
        ASSERT_EQ(e_->listen(0), 0u);
        connAttr attr{};
        attr.bearerCaps = ISDN_BC_DATA;
        attr.protocol = ISDN_PROTO_HDLC_SYNC;
        e_->rec.ring(0, attr, "5551000", "5552000");
        settle();
        ASSERT_EQ(e_->accept(0), 0u);
        e_->connectLine(0);
        settle();
        ASSERT_TRUE(e_->arrive(0, ipFrame(1)));
        settle();
        ASSERT_EQ(up().received.size(), 1u);
        e_->negotiate(0, 0x22222222, 0x11111111, kAddrB);
        const uint8_t magic[4] = {};
        std::vector<uint8_t> req(SH_FRAME_BUFFER_SIZE);
        req.resize(shBuildFrameBytes(req.data(), req.size(), SH_MODE_TRADITIONAL, Shorthold_Req, kAddrA, magic, false,
                                     0));
        ASSERT_TRUE(e_->arrive(0, req));
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        ASSERT_TRUE(framePkt().dataLen == 0 && e_->lineRec(0)->sendQueue == nullptr); // the Ack is out
    }
    // The client lets the channel go: DISCONNECT below, the IDLE later.
    void clientReleases() {
        e_->rec.line(0).inCall = false;
        e_->connected[0] = false;
        e_->rec.post(0, ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL);
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    }
    // Sends data or hangs up, as `what` says.
    void actFromAbove(FromAbove what) {
        if (what == FromAbove::Data)
            ASSERT_EQ(up().send(ipFrame(5)), 0u);
        else
            ASSERT_EQ(e_->disc(0), 0u);
        settle();
    }
    void expectClientCalledOnce(size_t before) {
        EXPECT_FALSE(traced("serverCallClient - Line 0 ==> dial failed"));
        EXPECT_FALSE(traced("asyncIfDial - Line 0 ==> currently not idle"));
        EXPECT_EQ(dials(), before + 1);
        EXPECT_EQ(e_->state(0), SHCB_SH_REDIAL);
        EXPECT_EQ(e_->lineRec(0)->callRetry, 0u);
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
        EXPECT_TRUE(up().sendDone.empty());
    }
    const pktDesc& framePkt() { return e_->lineRec(0)->framePkt; }
    size_t dials() { return e_->rec.callsOf(RecordingLayer::Entry::Dial).size(); }
    Upper& up() { return e_->uppers[0]; }
    ShEnd* e_ = nullptr;
};

class ShortholdServerAckedOverAsyncFrom : public ShortholdServerAckedOverAsync,
                                          public ::testing::WithParamInterface<FromAbove> {};

// The channel still carries the call when the data come: no call is placed
// on it (the layer below would refuse it, and the data would wait for the
// retry 7 s later); the release that follows calls the client at once.
TEST_P(ShortholdServerAckedOverAsyncFrom, WhileTheChannelIsUpCallsTheClientAfterItsRelease) {
    size_t before = dials();
    actFromAbove(GetParam());
    EXPECT_EQ(dials(), before);
    clientReleases();
    EXPECT_EQ(dials(), before);
    releaseDone(*e_);
    expectClientCalledOnce(before);
}

TEST_P(ShortholdServerAckedOverAsyncFrom, BeforeTheChannelIsIdleCallsTheClientAfterIt) {
    clientReleases();
    size_t before = dials();
    actFromAbove(GetParam());
    EXPECT_EQ(dials(), before);
    releaseDone(*e_);
    expectClientCalledOnce(before);
}

INSTANTIATE_TEST_SUITE_P(DataOrDisconnect, ShortholdServerAckedOverAsyncFrom,
                         ::testing::Values(FromAbove::Data, FromAbove::Disconnect),
                         [](const auto& info) { return info.param == FromAbove::Data ? "Data" : "Disconnect"; });

} // namespace

namespace {

// The server holds the call and its line listens again. The client's resume
// call rings, but the layer below refuses to take it (the ring is turned
// away); the client's next resume call must still reach the shorthold layer
// and be taken, not be ignored under the refused accept's event mask.
TEST_F(ShortholdServerAckedOverAsync, ResumeRefusedBelowLeavesTheLineTakingTheNext) {
    clientReleases();
    releaseDone(*e_);
    ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;
    const size_t accepts = e_->rec.callsOf(RecordingLayer::Entry::Accept).size();
    e_->rec.queueResult(RecordingLayer::Entry::Accept, LAYER_BAD_STATE);
    uint32_t first = ISDN_CAUSE_OK;
    e_->rec.ring(0, attr, "5551000", "5552000", &first);
    settle();
    ASSERT_TRUE(traced("Line 0 ==> Shorthold - ACCEPT call failed"));
    EXPECT_EQ(first, ISDN_CAUSE_REJECT);
    EXPECT_EQ(e_->state(0), SHCB_SH_HOLD);
    EXPECT_EQ(static_cast<AsyncAdapter*>(e_->asyncCtx)->line[0].state, ASYNC_LINK_IDLE);

    uint32_t second = ISDN_CAUSE_IGNORE;
    e_->rec.ring(0, attr, "5551000", "5552000", &second);
    settle();
    EXPECT_EQ(second, ISDN_CAUSE_OK);
    EXPECT_EQ(e_->rec.callsOf(RecordingLayer::Entry::Accept).size(), accepts + 2);
    EXPECT_EQ(e_->state(0), SHCB_SH_RESUME);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
}

} // namespace

namespace {

// The client got the Shorthold_Ack but keeps the channel (it took the Ack for
// lost and went on connected, or it never lets a channel go): no release
// comes. Data from above that wait for it are not held for ever: the server
// tries to call the client as for data while it holds the call, and when
// that cannot be done it ends the connection and returns the data.
TEST_F(ShortholdServerAckedOverAsync, DataWaitingForAReleaseThatNeverComesEndTheConnection) {
    size_t before = dials();
    ASSERT_EQ(up().send(ipFrame(5)), 0u);
    settle();
    EXPECT_EQ(dials(), before);
    run(60000);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().sendDone.size(), 1u);
    EXPECT_EQ(e_->lineRec(0)->sendQueue, nullptr);
}

} // namespace

namespace {

// The same client that keeps the channel after the Shorthold_Ack, with a
// hangup from above (alone or after data) waiting for the release: the
// hangup is not held for ever either. After the retry time the server lets
// the channel go, and the connection ends for the layers above with its IDLE
// and any data handed back.
class ShortholdServerHangupWaitingFor : public ShortholdServerAckedOverAsync,
                                        public ::testing::WithParamInterface<bool> {};

TEST_P(ShortholdServerHangupWaitingFor, AReleaseThatNeverComesEndsTheConnection) {
    const bool withData = GetParam();
    if (withData) {
        ASSERT_EQ(up().send(ipFrame(5)), 0u);
    }
    ASSERT_EQ(e_->disc(0), 0u);
    settle();
    const size_t discs = e_->rec.callsOf(RecordingLayer::Entry::Disc).size();
    run(60000);
    EXPECT_GT(e_->rec.callsOf(RecordingLayer::Entry::Disc).size(), discs);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(up().sendDone.size(), withData ? 1u : 0u);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
}

INSTANTIATE_TEST_SUITE_P(AloneOrAfterData, ShortholdServerHangupWaitingFor, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "AfterData" : "Alone"; });

} // namespace
