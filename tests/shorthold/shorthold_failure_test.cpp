// The frame protocol when the peer or the network does not play along: no
// reply to Shorthold_Req, no reply to Resume_Req, failed redials, a server
// that cannot reach its client, a resume from the wrong peer, frames that
// are refused. Each test drives one end over a recording lower layer and
// plays the other side by hand.
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const uint8_t kOwn[6] = {0x40, 0x00, 1, 2, 3, 4};
const uint8_t kPeer[6] = {0x40, 0x00, 9, 8, 7, 6};
constexpr uint32_t kMagicOwn = 0xA1A2A3A4;
constexpr uint32_t kMagicPeer = 0xB1B2B3B4;

std::vector<uint8_t> body(uint8_t type, const uint8_t* addr) {
    std::vector<uint8_t> b(SH_FRAME_BUFFER_SIZE);
    const uint8_t magic[4] = {0xB1, 0xB2, 0xB3, 0xB4};
    b.resize(shBuildFrameBytes(b.data(), b.size(), SH_MODE_TRADITIONAL, type, addr, magic, false, 0));
    return b;
}
std::vector<uint8_t> lcpFrame(uint8_t type, const uint8_t* addr, uint32_t magic) {
    std::vector<uint8_t> b(SH_FRAME_BUFFER_SIZE);
    const uint8_t m[4] = {uint8_t(magic >> 24), uint8_t(magic >> 16), uint8_t(magic >> 8), uint8_t(magic)};
    b.resize(shBuildFrameBytes(b.data(), b.size(), SH_MODE_LCP, type, addr, m, false, 0));
    return b;
}

class ShortholdClient : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        e_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2");
    }
    void connected(uint32_t framing = 0x100) {
        ASSERT_EQ(e_->dial(0, "5552000"), 0u);
        e_->connectLine(0);
        settle();
        ASSERT_EQ(e_->lineRec(0)->ops, &shCbClientOps);
        ASSERT_EQ(e_->lineRec(0)->ownMode, SH_MODE_LCP);
        e_->negotiate(0, kMagicOwn, kMagicPeer, kOwn, framing);
    }
    void hold() {
        connected();
        holdAgain(2000);
    }
    // Idle until Shorthold_Req goes out, answer with Shorthold_Ack, let the channel go.
    void holdAgain(uint32_t idleMs) {
        run(idleMs);
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        ASSERT_TRUE(e_->arrive(0, lcpFrame(Shorthold_Ack, kPeer, kMagicPeer)));
        settle();
        e_->connected[0] = false;
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    }
    std::vector<uint8_t> types() {
        std::vector<uint8_t> t;
        for (auto& f : e_->frames(0)) t.push_back(ShEnd::frameType(f));
        return t;
    }
    Upper& up() { return e_->uppers[0]; }
    size_t dials() { return e_->rec.callsOf(RecordingLayer::Entry::Dial).size(); }
    ShEnd* e_ = nullptr;
};

TEST_F(ShortholdClient, NoReplyFallsBackToTraditionalThenGivesUp) {
    connected();
    run(2000);
    EXPECT_EQ(e_->state(0), SHCB_SH_REQUESTED);
    run(1000);
    EXPECT_TRUE(traced("Line 0 ==> fallback to traditional shorthold mode"));
    EXPECT_EQ(e_->lineRec(0)->ownMode, SH_MODE_TRADITIONAL);
    run(1000);
    EXPECT_TRUE(traced("Line 0 ==> no reply, disable shorthold mode"));
    EXPECT_EQ(e_->lineRec(0)->ownMode, SH_MODE_OFF);
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    auto frames = e_->frames(0);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 52u);
    EXPECT_EQ(frames[1].size(), 9u);
    EXPECT_EQ(frames[1][2], Shorthold_Req);
    // The connection stays, and nobody asks again.
    run(10000);
    EXPECT_EQ(e_->frames(0).size(), 2u);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
    // The frame counter runs on across mode-2 frames only.
    EXPECT_EQ(frames[0][51] + 0u, (shFrameCounter - 1) & 0xFF);
}

TEST_F(ShortholdClient, AddressAndControlCompressionShortensTheFrame) {
    connected(0x300);
    run(2000);
    auto frames = e_->frames(0);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].size(), 50u);
    EXPECT_EQ(frames[0][0], 0xC0);
    EXPECT_EQ(frames[0][1], 0x21);
    EXPECT_EQ(frames[0][4], 0x00);
    EXPECT_EQ(frames[0][5], 0x30);
}

TEST_F(ShortholdClient, TrafficKeepsTheLineUpAndDataWaitsForTheRequest) {
    connected();
    for (int i = 0; i < 5; ++i) {
        run(1000);
        up().send({uint8_t(i)});
        settle();
    }
    EXPECT_EQ(e_->frames(0).size(), 0u);
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    run(2000);
    EXPECT_EQ(e_->state(0), SHCB_SH_REQUESTED);
}

TEST_F(ShortholdClient, ShortholdRejectedByTheServer) {
    connected();
    run(2000);
    ASSERT_TRUE(e_->arrive(0, lcpFrame(Shorthold_Reject, nullptr, kMagicPeer)));
    settle();
    EXPECT_TRUE(traced("Line 0 ==> Shorthold_Req rejected by remote side"));
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(e_->lineRec(0)->ownMode, SH_MODE_OFF);
    run(10000);
    EXPECT_EQ(e_->frames(0).size(), 1u);
}

// A disconnect asked for while Shorthold_Req waits for its answer: when the
// connection goes back to connected instead of into shorthold (no reply,
// rejected, or the request dropped for waiting data), the call is released.
TEST_F(ShortholdClient, DisconnectWhileTheRequestIsOpenEndsTheCallWhenShortholdFails) {
    enum How { NoReply, Rejected, DataWaits };
    for (How how : {NoReply, Rejected, DataWaits}) {
        SCOPED_TRACE(int(how));
        if (how != NoReply) {
            ends_.clear();
            e_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2");
        }
        connected();
        run(2000);
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        if (how == DataWaits) up().send({7});
        ASSERT_EQ(e_->disc(0), 0u);
        size_t discs = e_->rec.callsOf(RecordingLayer::Entry::Disc).size();
        if (how == Rejected) {
            ASSERT_TRUE(e_->arrive(0, lcpFrame(Shorthold_Reject, nullptr, kMagicPeer)));
            settle();
        } else {
            run(how == NoReply ? 2000 : 1000);
        }
        EXPECT_EQ(e_->rec.callsOf(RecordingLayer::Entry::Disc).size(), discs + 1);
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
        EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
        EXPECT_EQ(e_->state(0), SHCB_IDLE);
    }
}

// The call goes below while Shorthold_Req still waits for its answer (the
// far end hung up, the network cleared it, the controller was reset): no
// peer agreed to hold it, so the connection ends for the layers above as it
// would in the connected state, and nothing redials the number later.
TEST_F(ShortholdClient, CallLostBeforeTheAcknowledgementEndsTheConnection) {
    const uint32_t causes[] = {ISDN_CAUSE_NORMAL, ISDN_CAUSE_HARDWARE};
    for (uint32_t cause : causes) {
        SCOPED_TRACE(cause);
        ends_.clear();
        e_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2");
        connected();
        run(2000);
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        e_->dropLine(0, cause);
        settle();
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
        EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
        EXPECT_EQ(e_->state(0), SHCB_IDLE);
        EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
        const size_t dialled = dials();
        up().send({7});
        run(10000);
        EXPECT_EQ(dials(), dialled);
    }
}

TEST_F(ShortholdClient, ForeignMagicIsPassedUpAsData) {
    connected();
    auto f = lcpFrame(Shorthold_Ack, kPeer, 0x01020304);
    ASSERT_TRUE(e_->arrive(0, f));
    settle();
    EXPECT_TRUE(traced("Line 0 ==> unmatched LCP_MAGIC 0x01020304 / 0xB1B2B3B4"));
    ASSERT_EQ(up().received.size(), 1u);
    EXPECT_EQ(up().received[0], f);
}

TEST_F(ShortholdClient, ShortholdRequestFromTheServerIsRejected) {
    connected();
    ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
    settle();
    EXPECT_TRUE(traced("Line 0 ==> Shorthold_Req received, rejected by client"));
    auto t = types();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0], Shorthold_Reject);
    EXPECT_EQ(e_->frames(0)[0].size(), 9u); // answered in the peer's mode
    EXPECT_TRUE(up().received.empty());
    // The connection goes on without shorthold, and still carries data.
    EXPECT_EQ(e_->lineRec(0)->ops, &shCbClientOps);
    EXPECT_EQ(e_->lineRec(0)->ownMode, SH_MODE_OFF);
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(up().send({4, 5, 6}), 0u);
    EXPECT_EQ(up().lend(1600), 0u);
    settle();
    EXPECT_EQ(e_->rec.sentData(0).back(), (std::vector<uint8_t>{4, 5, 6}));
    run(10000);
    EXPECT_EQ(e_->frames(0).size(), 1u); // no Shorthold_Req of its own
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
}

// Acknowledgements that answer no request of the client are handled and
// their buffers lent down again: the connection keeps receiving.
TEST_F(ShortholdClient, UnaskedAcknowledgementsKeepTheReceiveBuffersBelow) {
    connected();
    size_t lent = e_->rec.lentCount(0);
    ASSERT_GT(lent, 0u);
    for (size_t i = 0; i < lent + 2; ++i) {
        ASSERT_TRUE(e_->arrive(0, body(i % 2 ? Resume_Ack : Shorthold_Ack, kPeer))) << i;
        settle();
    }
    EXPECT_EQ(e_->rec.lentCount(0), lent);
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    EXPECT_TRUE(up().received.empty());
    ASSERT_TRUE(e_->arrive(0, {0xC0, 0x21, 0x01}));
    settle();
    EXPECT_EQ(up().received.size(), 1u);
}

// Data from a peer that goes on sending while Shorthold_Req is open: the
// buffers the layer above hands back meanwhile wait here, and when the
// connection stays on its channel (no reply, rejected, or a request of the
// peer) they go down again, so the connection keeps receiving.
TEST_F(ShortholdClient, BuffersHandedBackWhileTheRequestIsOpenGoDownWhenTheCallStays) {
    enum How { NoReply, Rejected, PeerRequest };
    for (How how : {NoReply, Rejected, PeerRequest}) {
        SCOPED_TRACE(int(how));
        if (how != NoReply) {
            ends_.clear();
            e_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2");
        }
        connected();
        size_t lent = e_->rec.lentCount(0);
        ASSERT_GT(lent, 0u);
        run(2000);
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        for (uint8_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(e_->arrive(0, {0x21, 0x45, i, 0x00}));
            settle();
        }
        ASSERT_EQ(up().received.size(), 2u);
        if (how == Rejected) {
            ASSERT_TRUE(e_->arrive(0, lcpFrame(Shorthold_Reject, nullptr, kMagicPeer)));
            settle();
        } else if (how == PeerRequest) {
            ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
            settle();
        } else {
            run(2000);
        }
        ASSERT_EQ(e_->state(0), SHCB_CONNECTED);
        EXPECT_EQ(e_->rec.lentCount(0), lent);
        EXPECT_EQ(e_->lineRec(0)->recvQueue, nullptr);
        ASSERT_TRUE(e_->arrive(0, {0x21, 0x45, 9, 0x00}));
        settle();
        EXPECT_EQ(up().received.size(), 3u);
    }
}

// A buffer handed back from above after the resumed channel connected, while
// Resume_Ack is awaited, goes down once the connection is re-established.
TEST_F(ShortholdClient, BufferHandedBackDuringTheResumeGoesDownWithTheAcknowledgement) {
    hold();
    ASSERT_EQ(up().send({5, 5}), 0u);
    settle();
    e_->connectLine(0);
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_RESUME);
    size_t lent = e_->rec.lentCount(0);
    ASSERT_EQ(up().lend(1600), 0u);
    ASSERT_TRUE(e_->arrive(0, lcpFrame(Resume_Ack, kPeer, kMagicPeer)));
    settle();
    ASSERT_EQ(e_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(e_->rec.lentCount(0), lent + 1);
    EXPECT_EQ(e_->lineRec(0)->recvQueue, nullptr);
}

TEST_F(ShortholdClient, ResumeRequestIsRepeatedSixTimesThenTheConnectionEnds) {
    hold();
    ASSERT_EQ(up().send({5, 5}), 0u);
    settle();
    EXPECT_EQ(e_->state(0), SHCB_SH_RESUME);
    e_->connectLine(0);
    settle();
    run(6500);
    EXPECT_FALSE(traced("Resume_Req, byebye"));
    run(1000);
    EXPECT_TRUE(traced("Line 0 ==> No Reply after 6. Resume_Req, byebye"));
    auto t = types();
    EXPECT_EQ(std::count(t.begin(), t.end(), uint8_t(Resume_Req)), 7);
    run(100);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
    // The frame that never went out came back to the layer above, marked unsent.
    ASSERT_EQ(up().sendDone.size(), 1u);
    EXPECT_EQ(up().sendDoneCause[0], ISDN_CAUSE_SHUTDOWN);
}

TEST_F(ShortholdClient, FailedRedialsAreRepeatedUpToSevenCalls) {
    hold();
    size_t before = dials();
    ASSERT_EQ(up().send({1}), 0u);
    settle();
    for (int call = 0; call < 8; ++call) {
        ASSERT_EQ(dials(), before + call + 1) << call;
        e_->dropLine(0, ISDN_CAUSE_BUSY);
        run(3000);
    }
    EXPECT_TRUE(traced("Line 0 - Shorthold aborted after 7. call / 0. frame"));
    EXPECT_EQ(dials(), before + 8);
    run(10000);
    EXPECT_EQ(dials(), before + 8);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
}

// The counts of failed calls and repeated frames belong to one resume and
// one connection: what an earlier one used up does not end a later one.
TEST_F(ShortholdClient, RetriesOfAnEarlierResumeOrConnectionDoNotCount) {
    // A resume whose Resume_Req had to be repeated once.
    hold();
    ASSERT_EQ(up().send({5, 5}), 0u);
    settle();
    e_->connectLine(0);
    settle();
    run(1000);
    ASSERT_TRUE(e_->arrive(0, lcpFrame(Resume_Ack, kPeer, kMagicPeer)));
    settle();
    ASSERT_EQ(e_->state(0), SHCB_CONNECTED);
    // The next cycle's redial finds the server busy: it is retried.
    holdAgain(3000);
    ASSERT_EQ(up().send({6}), 0u);
    settle();
    e_->dropLine(0, ISDN_CAUSE_BUSY);
    settle();
    EXPECT_EQ(e_->state(0), SHCB_SH_REDIAL);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);

    // Seven more failed redials end that connection.
    for (int call = 0; call < 7; ++call) {
        run(3000);
        e_->dropLine(0, ISDN_CAUSE_BUSY);
        settle();
    }
    ASSERT_EQ(e_->state(0), SHCB_IDLE);
    ASSERT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    // A new connection on the line gets its seven calls again.
    hold();
    size_t before = dials();
    ASSERT_EQ(up().send({7}), 0u);
    settle();
    ASSERT_EQ(dials(), before + 1);
    e_->dropLine(0, ISDN_CAUSE_BUSY);
    settle();
    EXPECT_EQ(e_->state(0), SHCB_SH_REDIAL);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
}

// A disconnect from above during shorthold whose redials all fail before
// the network proceeds (the layer below then reports only IDLE): the line
// gives up and the layer above learns that its connection has ended.
TEST_F(ShortholdClient, DisconnectDuringShortholdWithUnreachableServerEndsIdle) {
    hold();
    size_t before = dials();
    ASSERT_EQ(e_->disc(0), 0u);
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_RESUME);
    for (int call = 0; call < 8; ++call) {
        ASSERT_EQ(dials(), before + call + 1) << call;
        e_->rec.post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_BUSY);
        run(3000);
    }
    EXPECT_TRUE(traced("Line 0 - Shorthold aborted after 7. call / 0. frame"));
    run(10000);
    EXPECT_EQ(dials(), before + 8);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
    EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
}

TEST_F(ShortholdClient, RedialRefusedBelowEndsTheConnectionOnce) {
    hold();
    e_->rec.queueResult(RecordingLayer::Entry::Dial, LAYER_NO_LINE);
    e_->rec.queueResult(RecordingLayer::Entry::Disc, LAYER_BAD_STATE);
    ASSERT_EQ(up().send({1}), 0u);
    settle();
    EXPECT_TRUE(traced("clientReconnectServer - Line 0 ==> dial failed (0x1)"));
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
    ASSERT_EQ(up().sendDone.size(), 1u);
    EXPECT_EQ(up().sendDoneCause[0], ISDN_CAUSE_SHUTDOWN);
}

TEST_F(ShortholdClient, OwnFrameCompletedLateNeverReachesTheUpperLayer) {
    hold();
    e_->rec.setAutoSendDone(false);
    ASSERT_EQ(up().send({3}), 0u);
    settle();
    e_->connectLine(0);
    settle();
    ASSERT_EQ(e_->rec.sendingCount(0), 1u); // the Resume_Req is still out below
    ASSERT_TRUE(e_->arrive(0, body(Resume_Reject, nullptr)));
    settle();
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    settle();
    // Only the upper layer's own frame came back to it.
    ASSERT_EQ(up().sendDone.size(), 1u);
    EXPECT_NE(up().sendDone[0], &e_->lineRec(0)->framePkt);
    EXPECT_EQ(e_->lineRec(0)->framePkt.dataLen, 0u);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
}

TEST_F(ShortholdClient, HandsBackLentBuffersAtTheEnd) {
    hold();
    // The buffers lent at connect came back from below with the channel and wait here.
    EXPECT_EQ(e_->rec.lentCount(0), 0u);
    ASSERT_EQ(e_->disc(0), 0u); // resumes to close
    e_->connectLine(0);
    settle();
    ASSERT_TRUE(e_->arrive(0, body(Resume_Ack, kPeer)));
    settle();
    settle();
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    int shutdownBuffers = 0;
    for (auto& ev : up().events)
        shutdownBuffers += ev.event == ISDN_EVENT_RECV_DONE && ev.cause == ISDN_CAUSE_SHUTDOWN;
    EXPECT_EQ(shutdownBuffers, up().lendOnConnect);
}

// ---- the server -------------------------------------------------------------------------------

class ShortholdServer : public ShTest {
protected:
    void accepted(const char* vendor = "ShortholdMode = dword:1", const char* caller = "5551000") {
        e_ = &end(1, 1, "5552000", vendor);
        acceptCall(caller);
    }
    void acceptCall(const char* caller = "5551000") {
        ASSERT_EQ(e_->listen(0), 0u);
        connAttr attr{};
        attr.bearerCaps = ISDN_BC_DATA;
        attr.protocol = ISDN_PROTO_HDLC_SYNC;
        e_->rec.ring(0, attr, caller, "5552000");
        settle();
        ASSERT_EQ(e_->accept(0), 0u);
        e_->connectLine(0);
        settle();
        ASSERT_EQ(e_->state(0), SHCB_CONNECTED);
        e_->negotiate(0, kMagicOwn, kMagicPeer, kOwn);
    }
    void hold() {
        accepted();
        holdCall();
    }
    void holdCall() {
        ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        e_->dropLine(0);
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    }
    // Data at the held server: it signals the client, which refuses the call
    // and calls back; the server takes the call (the channel not yet up).
    void calledBackForData() {
        hold();
        ASSERT_EQ(up().send({7}), 0u);
        settle();
        ASSERT_EQ(dials(), 1u);
        e_->dropLine(0); // the client refuses the signalling call
        settle();
        connAttr attr{};
        attr.bearerCaps = ISDN_BC_DATA;
        e_->rec.ring(0, attr, "5551000", "5552000");
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_RESUME);
    }
    std::vector<uint8_t> types() {
        std::vector<uint8_t> t;
        for (auto& f : e_->frames(0)) t.push_back(ShEnd::frameType(f));
        return t;
    }
    Upper& up() { return e_->uppers[0]; }
    size_t dials() { return e_->rec.callsOf(RecordingLayer::Entry::Dial).size(); }
    ShEnd* e_ = nullptr;
};

TEST_F(ShortholdServer, RefusesShortholdWhenDisabledOrWithoutCaller) {
    struct Case {
        const char* vendor;
        const char* caller;
        const char* text;
    } cases[] = {
        {"ShortholdMode = dword:0", "5551000", "Line 0 ==> Shorthold_Req, but shorthold mode disabled"},
        {"ShortholdMode = dword:1", "", "Line 0 ==> Shorthold_Req rejected, OAD missing"},
    };
    for (const auto& c : cases) {
        clearTraces();
        ends_.clear();
        accepted(c.vendor, c.caller);
        ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
        settle();
        EXPECT_TRUE(traced(c.text)) << c.vendor;
        auto t = types();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0], Shorthold_Reject);
        EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    }
}

TEST_F(ShortholdServer, UnexpectedFramesWhileConnected) {
    struct Case {
        uint8_t type;
        const char* text;
        uint8_t reply;      // frame sent in answer, 0 none
        bool ends;          // the server ends the connection
    } cases[] = {
        {Shorthold_Ack, "Line 0 ==> Shorthold_Ack during 0x8 ignored", 0, false},
        {Resume_Ack, "Line 0 ==> Resume_Ack during 0x8 ignored", 0, false},
        {Shorthold_Reject, "Line 0 ==> Shorthold_Reject during 0x8 ignored", 0, false},
        {Resume_Req, "RecvPkt - Line 0 ==> Resume_Req during 0x8 rejected", Resume_Reject, false},
        {Resume_Reject, "Line 0 ==> Resume_Reject unexpected by server, byebye", 0, true},
        {Shorthold_Reconnect, "Line 0 ==> Shorthold_Reconnect received, byebye", 0, true},
    };
    for (const auto& c : cases) {
        ends_.clear();
        clearTraces();
        accepted();
        ASSERT_TRUE(e_->arrive(0, body(c.type, kPeer)));
        settle();
        EXPECT_TRUE(traced(c.text)) << shFrameName(c.type);
        auto t = types();
        if (c.reply) {
            ASSERT_EQ(t.size(), 1u) << shFrameName(c.type);
            EXPECT_EQ(t[0], c.reply);
            // After the reply the line answers with the default operations.
            EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
        } else {
            EXPECT_TRUE(t.empty()) << shFrameName(c.type);
        }
        bool released = !e_->rec.callsOf(RecordingLayer::Entry::Disc).empty();
        EXPECT_EQ(released, c.ends) << shFrameName(c.type);
        settle();
        // One DISCONNECT for a connection the server ends (the release below adds none).
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), c.ends ? 1 : 0) << shFrameName(c.type);
        EXPECT_TRUE(up().received.empty());
    }
}

// The client asks again before the Shorthold_Ack of its first request
// reached it: the Ack was lost, or it is late and crosses the repeat (the
// client then takes it and releases the channel). The server acknowledges
// the repeat too, and on either Ack the client lets the channel go: the
// server holds the connection (nothing goes up) and calls the client for its
// data. A disconnect asked for from above meanwhile ends the call.
TEST_F(ShortholdServer, RepeatedRequestIsAcknowledgedAgainAndTheCallHeld) {
    for (bool discFromAbove : {false, true}) {
        SCOPED_TRACE(discFromAbove ? "disconnect from above" : "data from above");
        ends_.clear();
        clearTraces();
        accepted();
        ASSERT_TRUE(e_->arrive(0, lcpFrame(Shorthold_Req, kPeer, kMagicPeer)));
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        ASSERT_EQ(up().lend(1600), 0u); // kept while the request is open
        if (discFromAbove) {
            ASSERT_EQ(e_->disc(0), 0u);
        }
        ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
        settle();
        if (discFromAbove) {
            EXPECT_TRUE(traced("Line 0 ==> Shorthold_Req during 0x1000 rejected"));
            EXPECT_EQ(e_->rec.callsOf(RecordingLayer::Entry::Disc).size(), 1u);
            EXPECT_EQ(e_->state(0), SHCB_IDLE);
            EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
            continue;
        }
        EXPECT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack, Shorthold_Ack}));
        EXPECT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        e_->dropLine(0); // the client releases the channel on an Ack
        settle();
        EXPECT_TRUE(traced("Line 0 ==> Shorthold established"));
        EXPECT_EQ(e_->state(0), SHCB_SH_HOLD);
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
        EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 0);
        ASSERT_EQ(up().send({7}), 0u);
        settle();
        EXPECT_EQ(dials(), 1u); // the server signals the client
    }
}

// The server's own final disconnect over a layer below that reports the
// release it was asked for with the IDLE alone: the layers above still see
// the call end with one DISCONNECT before the IDLE, or it would stay up there
// without a channel.
TEST_F(ShortholdServer, OwnFinalDisconnectIsToldAbove) {
    for (uint8_t type : {Resume_Reject, Shorthold_Reconnect}) {
        ends_.clear();
        accepted();
        e_->rec.setOwnReleaseIdleOnly(true);
        ASSERT_TRUE(e_->arrive(0, body(type, kPeer)));
        settle();
        ASSERT_EQ(e_->rec.callsOf(RecordingLayer::Entry::Disc).size(), 1u) << shFrameName(type);
        std::vector<uint32_t> ends;
        for (const auto& ev : up().events)
            if (ev.event == ISDN_EVENT_DISCONNECT || ev.event == ISDN_EVENT_IDLE) ends.push_back(ev.event);
        EXPECT_EQ(ends, (std::vector<uint32_t>{ISDN_EVENT_DISCONNECT, ISDN_EVENT_IDLE})) << shFrameName(type);
        EXPECT_EQ(e_->state(0), SHCB_IDLE) << shFrameName(type);
    }
}

TEST_F(ShortholdServer, ResumeFromAnotherAddressIsRefused) {
    hold();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    e_->rec.ring(0, attr, "5551000", "5552000");
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_RESUME);
    e_->connectLine(0);
    settle();
    const uint8_t other[6] = {0x40, 0, 6, 6, 6, 6};
    ASSERT_TRUE(e_->arrive(0, body(Resume_Req, other)));
    settle();
    EXPECT_TRUE(traced("Line 0 ==> Resume_Req: Authentication failed, byebye"));
    auto f = e_->frames(0);
    ASSERT_EQ(ShEnd::frameType(f.back()), Resume_Reject);
    EXPECT_EQ(f.back(), body(Resume_Reject, nullptr)); // no address in a reject
    EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
    e_->dropLine(0);
    settle();
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
}

// The client's Resume_Req can arrive while the Shorthold_Reconnect that
// waited for this channel is still out below: the Resume_Ack goes out as
// soon as that frame is done, and the connection goes on.
TEST_F(ShortholdServer, ResumeAcknowledgedWhenTheFrameBlockIsBackFromBelow) {
    calledBackForData();
    e_->rec.setAutoSendDone(false);
    e_->connectLine(0);
    settle();
    ASSERT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack, Shorthold_Reconnect}));
    ASSERT_TRUE(e_->arrive(0, body(Resume_Req, kPeer)));
    settle();
    EXPECT_EQ(e_->state(0), SHCB_CONNECTED);
    ASSERT_TRUE(e_->rec.completeSend(0));
    settle();
    EXPECT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack, Shorthold_Reconnect, Resume_Ack}));
    // The data waiting above follows the acknowledgement, never before it.
    auto sent = e_->rec.sentData(0);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(ShEnd::frameType(sent[sent.size() - 2]), Resume_Ack);
    EXPECT_EQ(sent.back(), (std::vector<uint8_t>{7}));
    EXPECT_EQ(e_->lineRec(0)->ops, &shCbServerOps);
}

// A Resume_Req that is not acknowledged can also arrive while the
// Shorthold_Reconnect is still out below: the Resume_Reject follows that
// frame, and the line leaves the server operations only once the reject has
// gone, so that the client is told to close instead of asking again.
TEST_F(ShortholdServer, ResumeRejectedWhenTheFrameBlockIsBackFromBelow) {
    const uint8_t other[6] = {0x40, 0, 6, 6, 6, 6};
    struct Case {
        bool discFromAbove;
        const uint8_t* address;
        const char* trace;
    } cases[] = {
        {true, kPeer, "RecvPkt - Line 0 ==> Resume_Req, send final close"},
        {false, other, "Line 0 ==> Resume_Req: Authentication failed, byebye"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        ends_.clear();
        clearTraces();
        calledBackForData();
        if (c.discFromAbove) {
            ASSERT_EQ(e_->disc(0), 0u);
        }
        e_->rec.setAutoSendDone(false);
        e_->connectLine(0);
        settle();
        ASSERT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack, Shorthold_Reconnect}));
        ASSERT_TRUE(e_->arrive(0, body(Resume_Req, c.address)));
        settle();
        EXPECT_TRUE(traced(c.trace));
        ASSERT_TRUE(e_->rec.completeSend(0));
        settle();
        EXPECT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack, Shorthold_Reconnect, Resume_Reject}));
        // No data goes before the reject.
        auto sent = e_->rec.sentData(0);
        auto reconnect = std::find_if(sent.begin(), sent.end(),
                                      [](const auto& d) { return ShEnd::frameType(d) == Shorthold_Reconnect; });
        ASSERT_LT(reconnect + 1, sent.end());
        EXPECT_EQ(reconnect[1], body(Resume_Reject, nullptr));
        EXPECT_EQ(e_->lineRec(0)->ops, &shCbServerOps);
        ASSERT_TRUE(e_->rec.completeSend(0));
        settle();
        EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
        e_->dropLine(0);
        settle();
        EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
        EXPECT_EQ(e_->state(0), SHCB_IDLE);
    }
}

// The call goes while the Shorthold_Ack is still on its way down (a reset
// here, the client's cable pulled), or is cleared for another cause than
// the normal clearing of the client's release (its controller out of order,
// the cable here pulled): nobody holds the connection at the other end, so
// it ends as in the connected state, and the caller's next call is a new
// one, not a resume.
TEST_F(ShortholdServer, CallLostInsteadOfReleasedForTheHoldEndsTheConnection) {
    struct Case {
        bool ackSent;
        uint32_t cause;
    };
    const Case cases[] = {{false, ISDN_CAUSE_NORMAL},
                          {false, ISDN_CAUSE_HARDWARE},
                          {true, ISDN_CAUSE_UNAVAIL},
                          {true, ISDN_CAUSE_HARDWARE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ackSent ? "Ack sent, cause " : "Ack below, cause ") + std::to_string(c.cause));
        ends_.clear();
        clearTraces();
        accepted();
        e_->rec.setAutoSendDone(c.ackSent);
        ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
        settle();
        ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
        ASSERT_EQ(types(), (std::vector<uint8_t>{Shorthold_Ack}));
        e_->dropLine(0, c.cause);
        settle();
        EXPECT_FALSE(traced("Shorthold established"));
        EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
        EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
        EXPECT_EQ(e_->state(0), SHCB_IDLE);
        EXPECT_EQ(e_->lineRec(0)->ops, &shCbDefaultOps);
        EXPECT_EQ(up().sendDone.size(), 0u); // the layer's own frame block stays below it
        if (e_->listen(0) != 0u) {
            ADD_FAILURE() << "the line does not listen again";
            continue;
        }
        connAttr attr{};
        attr.bearerCaps = ISDN_BC_DATA;
        e_->rec.ring(0, attr, "5551000", "5552000");
        settle();
        EXPECT_EQ(up().count(ISDN_EVENT_RING), 2);
        EXPECT_EQ(e_->state(0), SHCB_OFFERING);
    }
}

TEST_F(ShortholdServer, ARingFromAnotherCallerIsNotTaken) {
    hold();
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    e_->rec.ring(0, attr, "5559999", "5552000", &answer);
    settle();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_EQ(e_->state(0), SHCB_SH_HOLD);
    EXPECT_EQ(up().count(ISDN_EVENT_RING), 1);
}

// A disconnect from above between Shorthold_Ack and the release of the
// channel: once the line is held the server calls its client to close, as
// for a disconnect during the hold itself, instead of waiting for traffic
// from a client that may stay quiet.
TEST_F(ShortholdServer, DisconnectBeforeTheChannelIsGoneCallsTheClientToClose) {
    accepted();
    ASSERT_TRUE(e_->arrive(0, body(Shorthold_Req, kPeer)));
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_REQUESTED);
    ASSERT_EQ(e_->disc(0), 0u);
    settle();
    EXPECT_EQ(dials(), 0u);
    // The client released the channel: one DISCONNECT and one IDLE below
    // (the release this layer asks for finds no call left).
    e_->rec.line(0).inCall = false;
    e_->dropLine(0);
    settle();
    EXPECT_EQ(dials(), 1u);
    EXPECT_EQ(e_->state(0), SHCB_SH_REDIAL);
    EXPECT_EQ(e_->lineRec(0)->sendQueue, &e_->lineRec(0)->framePkt);
    ShRecognized r;
    ASSERT_EQ(shRecognizeBytes(e_->lineRec(0)->framePkt.data, e_->lineRec(0)->framePkt.dataLen, nullptr, &r), 1);
    EXPECT_EQ(r.type, Resume_Reject);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 0);
}

TEST_F(ShortholdServer, GivesUpAfterThreeFailedReestablishments) {
    hold();
    ASSERT_EQ(up().send({7}), 0u);
    settle();
    ASSERT_EQ(dials(), 1u);
    EXPECT_EQ(ShEnd::frameType(e_->frames(0).empty() ? std::vector<uint8_t>{} : e_->frames(0).back()),
              Shorthold_Ack);
    for (int call = 1; call <= 4; ++call) {
        ASSERT_EQ(dials(), size_t(call));
        e_->dropLine(0, ISDN_CAUSE_NO_ANSWER);
        settle();
        run(7000);
    }
    EXPECT_TRUE(traced("Line 0 ==> Timeout, no dialin from client, retry"));
    EXPECT_EQ(dials(), 4u);
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
    ASSERT_EQ(up().sendDone.size(), 1u);
    EXPECT_EQ(up().sendDoneCause[0], ISDN_CAUSE_SHUTDOWN);
}

// A disconnect from above while a failed re-establishment waits for its
// retry: the line stays held, and the retry calls the client to close.
TEST_F(ShortholdServer, DisconnectWhileARetryWaitsCallsTheClientToClose) {
    hold();
    // The client's resume call comes and goes before any frame.
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;
    e_->rec.ring(0, attr, "5551000", "5552000");
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_RESUME);
    e_->connectLine(0);
    settle();
    e_->dropLine(0);
    settle();
    ASSERT_EQ(e_->state(0), SHCB_SH_HOLD);
    size_t before = dials();
    ASSERT_EQ(e_->disc(0), 0u);
    settle();
    EXPECT_EQ(e_->state(0), SHCB_SH_HOLD);
    run(7000);
    EXPECT_FALSE(traced("serverTimeout - Line 0 ==> unexpected in state 0x8"));
    EXPECT_EQ(dials(), before + 1);
    EXPECT_EQ(e_->state(0), SHCB_SH_REDIAL);
    ASSERT_FALSE(e_->lineRec(0)->sendQueue == nullptr);
    EXPECT_EQ(e_->lineRec(0)->sendQueue, &e_->lineRec(0)->framePkt);
    // No answer at all: the connection ends for the upper layer.
    for (int call = 0; call < 4; ++call) {
        e_->dropLine(0, ISDN_CAUSE_NO_ANSWER);
        settle();
        run(7000);
    }
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(up().count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(e_->state(0), SHCB_IDLE);
}

// A new connection on the line gets its three re-establishments again.
TEST_F(ShortholdServer, RetriesOfAnEarlierConnectionDoNotCount) {
    hold();
    ASSERT_EQ(up().send({7}), 0u);
    settle();
    for (int call = 1; call <= 4; ++call) {
        e_->dropLine(0, ISDN_CAUSE_NO_ANSWER);
        settle();
        run(7000);
    }
    ASSERT_EQ(e_->state(0), SHCB_IDLE);
    ASSERT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    // The next call on the line, held as the first one.
    acceptCall();
    holdCall();
    size_t before = dials();
    ASSERT_EQ(up().send({8}), 0u);
    settle();
    ASSERT_EQ(dials(), before + 1);
    e_->dropLine(0, ISDN_CAUSE_NO_ANSWER);
    settle();
    EXPECT_EQ(e_->state(0), SHCB_SH_HOLD); // waits to call again
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
}

TEST_F(ShortholdServer, ResumedCallWithoutFramesIsAbandoned) {
    hold();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    e_->rec.ring(0, attr, "5551000", "5552000");
    settle();
    e_->connectLine(0);
    settle();
    run(7000);
    EXPECT_TRUE(traced("Line 0 ==> Timeout, no shorthold frame received, abort"));
    settle();
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
}

TEST_F(ShortholdServer, DataOnTheHeldLineEndsIt) {
    hold();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    e_->rec.ring(0, attr, "5551000", "5552000");
    settle();
    e_->connectLine(0);
    settle();
    ASSERT_TRUE(e_->arrive(0, {0x45, 0, 0, 20}));
    settle();
    EXPECT_EQ(up().count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_TRUE(up().received.empty());
}

} // namespace
