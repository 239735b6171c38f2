// Shorthold cycles over a two-ended call: a client (the line that dialled)
// and a server (the line that answered), each a shorthold layer over a
// recording lower layer, joined so that a dial on one end rings the other.
// The layers above must see one continuous connection.
#include "tests/shorthold/sh_fixture.h"
#include "tests/shorthold/tshark_check.h"

#include <gtest/gtest.h>

namespace {

const uint8_t kAddrA[6] = {0x40, 0x00, 0x0A, 0x0A, 0x0A, 0x0A};
const uint8_t kAddrB[6] = {0x40, 0x00, 0x0B, 0x0B, 0x0B, 0x0B};
constexpr uint32_t kMagicA = 0x11223344;
constexpr uint32_t kMagicB = 0x55667788;

const char* kVendor = "ShortholdMode = dword:1\nShortholdTime = dword:2";

class ShortholdCycle : public ShTest {
protected:
    virtual std::string vendor() const { return kVendor; }
    void SetUp() override {
        ShTest::SetUp();
        a_ = &end(0, 1, "5551000", vendor());
        b_ = &end(1, 1, "5552000", vendor());
        join(*a_, 0, *b_, 0);
    }

    // Dial from A, answer at B, negotiate as the PPP filter would.
    void connectCall() {
        ASSERT_EQ(b_->listen(0), 0u);
        ASSERT_EQ(a_->dial(0, "5552000"), 0u);
        settle();
        ASSERT_EQ(B().count(ISDN_EVENT_RING), 1);
        EXPECT_STREQ(B().events.back().numberA.number, "5551000");
        ASSERT_EQ(b_->accept(0), 0u);
        settle();
        ASSERT_EQ(A().count(ISDN_EVENT_CONNECT), 1);
        ASSERT_EQ(B().count(ISDN_EVENT_CONNECT), 1);
        a_->negotiate(0, kMagicA, kMagicB, kAddrA);
        b_->negotiate(0, kMagicB, kMagicA, kAddrB);
        ASSERT_EQ(a_->state(0), SHCB_CONNECTED);
        ASSERT_EQ(b_->state(0), SHCB_CONNECTED);
    }

    // Idle until both ends hold the connection without a B-channel.
    void enterShorthold() {
        run(3000);
        ASSERT_EQ(a_->state(0), SHCB_SH_HOLD);
        ASSERT_EQ(b_->state(0), SHCB_SH_HOLD);
    }

    void expectOneConnection(int disconnects) {
        for (Upper* u : {&A(), &B()}) {
            EXPECT_EQ(u->count(ISDN_EVENT_CONNECT), 1);
            EXPECT_EQ(u->count(ISDN_EVENT_DISCONNECT), disconnects);
            EXPECT_EQ(u->count(ISDN_EVENT_IDLE), disconnects);
        }
    }

    std::vector<std::vector<uint8_t>> framesSent(ShEnd& e) {
        std::vector<std::vector<uint8_t>> out;
        for (auto& d : e.rec.sentData(0))
            if (!d.empty() && (d[0] == 0xAB || (d.size() > 12 && d[12] == 0xAB) || (d.size() > 10 && d[10] == 0xAB)))
                out.push_back(d);
        return out;
    }

    Upper& A() { return a_->uppers[0]; }
    Upper& B() { return b_->uppers[0]; }
    ShEnd* a_ = nullptr;
    ShEnd* b_ = nullptr;
};

TEST_F(ShortholdCycle, IdleCallIsPutOnHoldUnnoticedAbove) {
    connectCall();
    A().send({1, 2, 3});
    B().send({4, 5});
    settle();
    ASSERT_EQ(B().received.size(), 1u);
    ASSERT_EQ(A().received.size(), 1u);

    enterShorthold();
    expectOneConnection(0);
    EXPECT_TRUE(traced("Line 0 ==> send Shorthold_Req after 2 sec."));
    EXPECT_TRUE(traced("RecvPkt - Line 0 ==> Shorthold_Req accepted"));
    EXPECT_GE(countTraced("Line 0 ==> Shorthold established"), 2);
    // Neither end's upper layer saw the frames.
    EXPECT_EQ(A().received.size(), 1u);
    EXPECT_EQ(B().received.size(), 1u);

    auto fa = framesSent(*a_);
    ASSERT_EQ(fa.size(), 1u);
    ASSERT_EQ(fa[0].size(), 52u);
    EXPECT_EQ(fa[0][4], 0x0B);
    EXPECT_EQ(fa[0][14], Shorthold_Req);
    EXPECT_EQ(std::memcmp(&fa[0][15], kAddrA, 6), 0);
    auto fb = framesSent(*b_);
    ASSERT_EQ(fb.size(), 1u);
    EXPECT_EQ(fb[0][14], Shorthold_Ack);
    EXPECT_EQ(std::memcmp(&fb[0][15], kAddrB, 6), 0);
    EXPECT_EQ(std::memcmp(a_->lineRec(0)->remoteAddress, kAddrB, 6), 0);
    EXPECT_EQ(std::memcmp(b_->lineRec(0)->remoteAddress, kAddrA, 6), 0);

    TSHARK_REQUIRE();
    std::string out = tsharkDecodePpp(fa);
    EXPECT_NE(out.find("Discard Request"), std::string::npos) << out;
    EXPECT_NE(out.find("Magic Number: 0x11223344"), std::string::npos) << out;
}

TEST_F(ShortholdCycle, DataAtTheClientRedialsAndResumes) {
    connectCall();
    enterShorthold();
    size_t dialsBefore = a_->rec.callsOf(RecordingLayer::Entry::Dial).size();
    ASSERT_EQ(A().send({9, 8, 7, 6}), 0u);
    run(100);
    EXPECT_EQ(a_->rec.callsOf(RecordingLayer::Entry::Dial).size(), dialsBefore + 1);
    EXPECT_EQ(a_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(b_->state(0), SHCB_CONNECTED);
    ASSERT_EQ(B().received.size(), 1u);
    EXPECT_EQ(B().received[0], (std::vector<uint8_t>{9, 8, 7, 6}));
    EXPECT_GE(countTraced("Line 0 ==> Shorthold connection reestablished"), 2);
    auto fa = framesSent(*a_);
    ASSERT_EQ(fa.size(), 2u);
    EXPECT_EQ(fa[1][14], Resume_Req);
    auto fb = framesSent(*b_);
    ASSERT_EQ(fb.size(), 2u);
    EXPECT_EQ(fb[1][14], Resume_Ack);
    // The redial carried the original call's number and attributes.
    auto dials = a_->rec.callsOf(RecordingLayer::Entry::Dial);
    EXPECT_STREQ(dials.back().number.number, "5552000");
    EXPECT_EQ(dials.back().cb.eventMask, SH_MASK_CLIENT_REDIAL);
    // The line configuration of the new channel was replayed below.
    int linkParams = 0;
    for (auto& c : a_->rec.callsOf(RecordingLayer::Entry::Config)) linkParams += c.configType == CONFIG_LINK_PARAMETERS;
    EXPECT_EQ(linkParams, 2);
    // Traffic flows both ways, and the send completed upward.
    B().send({1});
    settle();
    EXPECT_EQ(A().received.size(), 1u);
    EXPECT_EQ(A().sendDone.size(), 1u);
    expectOneConnection(0);

    // And the line holds again after the next idle period.
    run(3000);
    EXPECT_EQ(a_->state(0), SHCB_SH_HOLD);
    expectOneConnection(0);
}

TEST_F(ShortholdCycle, DataAtTheServerMakesTheClientCallBack) {
    connectCall();
    enterShorthold();
    ASSERT_EQ(B().send({0x42, 0x43}), 0u);
    settle();
    // The server called the client; the client refused and waits 1200 ms.
    auto bDials = b_->rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(bDials.size(), 1u);
    EXPECT_STREQ(bDials[0].number.number, "5551000");
    EXPECT_EQ(bDials[0].cb.eventMask, SH_MASK_SERVER_CALL);
    EXPECT_TRUE(traced("clientAccept - Line 0 ==> triggered by '5552000'"));
    EXPECT_EQ(a_->state(0), SHCB_SH_REDIAL);
    auto aDiscs = a_->rec.callsOf(RecordingLayer::Entry::Disc);
    ASSERT_FALSE(aDiscs.empty());
    EXPECT_EQ(aDiscs.back().discCause, ISDN_CAUSE_REJECT);
    size_t aDials = a_->rec.callsOf(RecordingLayer::Entry::Dial).size();
    run(1000);
    EXPECT_EQ(a_->rec.callsOf(RecordingLayer::Entry::Dial).size(), aDials);
    run(500);
    EXPECT_EQ(a_->rec.callsOf(RecordingLayer::Entry::Dial).size(), aDials + 1);
    EXPECT_EQ(a_->state(0), SHCB_CONNECTED);
    EXPECT_EQ(b_->state(0), SHCB_CONNECTED);
    ASSERT_EQ(A().received.size(), 1u);
    EXPECT_EQ(A().received[0], (std::vector<uint8_t>{0x42, 0x43}));
    auto fb = framesSent(*b_);
    bool reconnectSent = false;
    for (auto& f : fb) reconnectSent |= f[14] == Shorthold_Reconnect;
    EXPECT_TRUE(reconnectSent);
    expectOneConnection(0);
}

TEST_F(ShortholdCycle, DisconnectAtTheServerDuringShortholdEndsWithResumeReject) {
    connectCall();
    enterShorthold();
    ASSERT_EQ(b_->disc(0), 0u);
    run(2000);
    EXPECT_TRUE(traced("Line 0 ==> Shorthold connection closed"));
    auto fb = framesSent(*b_);
    bool rejectSent = false;
    for (auto& f : fb) rejectSent |= f[14] == Resume_Reject;
    EXPECT_TRUE(rejectSent);
    run(100);
    EXPECT_EQ(a_->state(0), SHCB_IDLE);
    EXPECT_EQ(b_->state(0), SHCB_IDLE);
    expectOneConnection(1);
    EXPECT_EQ(a_->lineRec(0)->ops, &shCbDefaultOps);
    EXPECT_EQ(b_->lineRec(0)->ops, &shCbDefaultOps);
}

TEST_F(ShortholdCycle, DisconnectAtTheClientDuringShortholdResumesThenCloses) {
    connectCall();
    enterShorthold();
    ASSERT_EQ(a_->disc(0), 0u);
    run(200);
    EXPECT_TRUE(traced("Line 0 ==> Shorthold, final disconnect started"));
    EXPECT_EQ(a_->state(0), SHCB_IDLE);
    EXPECT_EQ(b_->state(0), SHCB_IDLE);
    expectOneConnection(1);
}

// A server that checks its callers keeps the caller in the form the check
// gives it (the file's replacement, and never a prefix): the client's resume
// call is recognised in that same form.
TEST_F(ShortholdCycle, ResumeReachesAServerThatChecksNumbers) {
    struct Case {
        const char* file;
        std::string extra;
        const char* caller;
    };
    for (const Case& c : {Case{"5551000 ^ 0305551000\n", "", "0305551000"},
                          Case{"5551000\n", "\nCallbackPrefix = sz:\"0\"", "5551000"}}) {
        SCOPED_TRACE(c.file);
        ends_.clear();
        writeFile("callers.txt", c.file);
        a_ = &end(0, 1, "5551000", kVendor);
        b_ = &end(1, 1, "5552000",
                  std::string(kVendor) + "\nNumberChecking = dword:1\nNumberCheckingFile = sz:\"callers.txt\"" + c.extra);
        join(*a_, 0, *b_, 0);
        ASSERT_EQ(b_->layer()->NumberChecking, 1u);
        ASSERT_EQ(b_->listen(0), 0u);
        ASSERT_EQ(a_->dial(0, "5552000"), 0u);
        settle();
        ASSERT_EQ(B().count(ISDN_EVENT_RING), 1);
        EXPECT_STREQ(B().events.back().numberA.number, c.caller);
        ASSERT_EQ(b_->accept(0), 0u);
        settle();
        a_->negotiate(0, kMagicA, kMagicB, kAddrA);
        b_->negotiate(0, kMagicB, kMagicA, kAddrB);
        enterShorthold();
        ASSERT_EQ(A().send({9, 8, 7}), 0u);
        run(100);
        EXPECT_EQ(a_->state(0), SHCB_CONNECTED);
        EXPECT_EQ(b_->state(0), SHCB_CONNECTED);
        ASSERT_EQ(B().received.size(), 1u);
        EXPECT_EQ(B().received[0], (std::vector<uint8_t>{9, 8, 7}));
        expectOneConnection(0);
    }
}

TEST_F(ShortholdCycle, HangUpWhileConnectedIsOneDisconnect) {
    connectCall();
    ASSERT_EQ(a_->disc(0), 0u);
    settle();
    expectOneConnection(1);
    EXPECT_EQ(a_->state(0), SHCB_IDLE);
    EXPECT_EQ(b_->state(0), SHCB_IDLE);
}

// The registry's shorthold time in seconds, counted in milliseconds: a time
// too long to count holds the idle call off for as long as there is, not for
// what is left of it once the count runs over (4294968 s would be 704 ms).
struct IdleTimeCase {
    const char* name;
    uint32_t seconds;
    uint32_t stateAfter3s;
};

class ShortholdTimeCycle : public ShortholdCycle, public testing::WithParamInterface<IdleTimeCase> {
protected:
    std::string vendor() const override {
        return "ShortholdMode = dword:1\nShortholdTime = dword:" + std::to_string(GetParam().seconds);
    }
};

TEST_P(ShortholdTimeCycle, AnIdleCallIsHeldOnlyAfterTheConfiguredTime) {
    connectCall();
    run(3000);
    EXPECT_EQ(a_->state(0), GetParam().stateAfter3s);
    EXPECT_EQ(b_->state(0), GetParam().stateAfter3s);
}

const IdleTimeCase kIdleTimes[] = {
    {"TwoSeconds", 2, SHCB_SH_HOLD},
    {"TooLongToCountOnce", 4294968, SHCB_CONNECTED},
    {"TooLongToCountTwice", 8589935, SHCB_CONNECTED},
    {"LargestNumber", 0xFFFFFFFF, SHCB_CONNECTED},
};
INSTANTIATE_TEST_SUITE_P(Registry, ShortholdTimeCycle, testing::ValuesIn(kIdleTimes),
                         [](const testing::TestParamInfo<IdleTimeCase>& i) { return std::string(i.param.name); });

} // namespace
