// LAPD on the D channel against a scripted peer: establishment, the protocol
// errors of multiple-frame operation, flow, broadcast UI, the SAPI-16 link
// and layer-1 loss.
#include "tests/l2/l2_fixture.h"
#include "tests/support/pool_hold.h"
#include "tools/trace/decode/xlog/xlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

// Frames of the network side towards a user with TEI 0 (commands C/R 1,
// responses C/R 0), SAPI 0.
const Bytes kUaF = {0x00, 0x01, 0x73};

class LapdTest : public L2ProtoTest {
  protected:
    // I frames of 200 octets that the user does not take, until more than
    // 3000 bytes are held; the next N(S).
    uint8_t fillUntilBusy(softtest::DlUser& u) {
        u.consume = false;
        Bytes info(200, 0x11);
        uint8_t ns = 0;
        while (u.l2->held_bytes < 3001) {
            Bytes f = {0x02, 0x01, uint8_t(ns << 1), 0x00};
            f.insert(f.end(), info.begin(), info.end());
            receive(d_, f);
            pass();
            ++ns;
        }
        return ns;
    }
    // A user-side link with TEI 0 in multiple-frame operation.
    void establish(softtest::DlUser& u, uint8_t tei = 0x01) {
        layer1(d_, true);
        ASSERT_TRUE(u.attachD(0, tei));
        u.request(DL_ESTABLISH);
        pass();
        auto out = sent(d_);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (Bytes{0x00, tei, 0x7F})); // SABME, P
        EXPECT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
        receive(d_, {0x00, tei, 0x73});
        pass();
        ASSERT_EQ(u.l2->state, LAPD_ESTABLISHED);
        ASSERT_EQ(u.parameters(DL_ESTABLISH), std::vector<uint16_t>{0});
        EXPECT_EQ(l2_led_state, 1);
    }
    bool sabmeSent(const std::vector<Bytes>& out) {
        for (auto& f : out)
            if (f.size() == 3 && f[2] == 0x7F) return true;
        return false;
    }
};

TEST_F(LapdTest, EstablishesCarriesDataBothWaysAndReleases) {
    softtest::DlUser u;
    establish(u);
    u.request(DL_DATA, {'a', 'b', 'c'});
    pass();
    auto out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x00, 0x00, 'a', 'b', 'c'})); // I, N(S) 0, N(R) 0
    EXPECT_EQ(u.l2->outstanding, 3 + kL2MessageOverhead);

    // The peer's I frame N(S) 0 N(R) 1 acknowledges ours and is delivered.
    receive(d_, {0x02, 0x01, 0x00, 0x02, 'x', 'y'});
    pass();
    EXPECT_EQ(u.data(DL_DATA), std::vector<Bytes>{Bytes({'x', 'y'})});
    EXPECT_EQ(u.l2->outstanding, 0);
    out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x02, 0x01, 0x01, 0x02})); // RR response, N(R) 1

    u.request(DL_RELEASE);
    pass();
    out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x53})); // DISC, P
    receive(d_, kUaF);
    pass();
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    EXPECT_EQ(l2_led_state, 0);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

TEST_F(LapdTest, ProtocolErrorsInMultipleFrameOperation) {
    struct Case {
        const char* name;
        Bytes frame;
        char letter;
        bool reEstablish;
        bool recovery; // the link is in timer recovery first
    };
    Bytes tooLong = {0x02, 0x01, 0x00, 0x00};
    tooLong.resize(4 + 261, 0x55);
    const Case cases[] = {
        {"UA", {0x00, 0x01, 0x63}, 'C', false, false},
        {"DM F=0", {0x00, 0x01, 0x0F}, 'E', true, false},
        {"DM F=1 in timer recovery", {0x00, 0x01, 0x1F}, 'B', true, true},
        {"invalid N(R)", {0x00, 0x01, 0x01, 0x0A}, 'J', true, false},
        {"I frame too long", tooLong, 'O', true, false},
        {"S frame of 5 octets", {0x02, 0x01, 0x01, 0x00, 0x00}, 'M', true, false},
        {"S frame of 3 octets", {0x02, 0x01, 0x01}, 'M', true, false},
        {"unknown S", {0x02, 0x01, 0x0D, 0x00}, 'L', true, false},
        {"I frame with response C/R", {0x00, 0x01, 0x00, 0x00, 'x'}, 'L', true, false},
        {"SABM on modulo 128", {0x02, 0x01, 0x3F}, 'L', true, false},
        {"UA of 4 octets", {0x00, 0x01, 0x63, 0x00}, 'M', true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        softtest::DlUser u;
        establish(u);
        if (c.recovery) {
            settle(kLapdT203 * 20 + 40); // T203 runs out: enquiry, timer recovery
            ASSERT_TRUE(u.l2->cond_flags & LAPD_TIMER_RECOVERY);
        }
        sent(d_);
        clearRecords();
        receive(d_, c.frame);
        pass();
        EXPECT_EQ(mdlErrors(), std::string(1, c.letter));
        if (c.reEstablish) {
            EXPECT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
            EXPECT_TRUE(sabmeSent(sent(d_)));
        } else {
            EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
            EXPECT_TRUE(sent(d_).empty());
        }
        EXPECT_EQ(u.count(DL_RELEASE), 0);
        u.release();
        EXPECT_EQ(msg_free_count(), freeAtStart_);
    }
}

TEST_F(LapdTest, SabmeInMultipleFrameOperationResetsAndLosesUnacknowledgedFrames) {
    softtest::DlUser u;
    establish(u);
    u.request(DL_DATA, {1, 2, 3});
    u.request(DL_DATA, {4});
    pass(2);
    EXPECT_EQ(sent(d_).size(), 2u);
    EXPECT_EQ(u.l2->vs, 2);
    clearRecords();
    receive(d_, {0x02, 0x01, 0x7F});
    pass();
    EXPECT_EQ(mdlErrors(), "F");
    EXPECT_EQ(u.parameters(DL_ESTABLISH), (std::vector<uint16_t>{0, 0}));
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    EXPECT_EQ(u.l2->vs, 0);
    EXPECT_EQ(u.l2->va, 0);
    EXPECT_EQ(u.l2->vr, 0);
    EXPECT_EQ(u.l2->outstanding, 0);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x73})}); // UA F=1, user response
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

// An I frame for which no message can be built (the pool is empty) is not
// acknowledged but rejected, and comes up when the peer sends it again.
TEST_F(LapdTest, AnIFrameThatCannotGoUpIsRejectedNotAcknowledged) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    std::vector<MsgBuf*> hog;
    while (MsgBuf* m = msg_alloc()) hog.push_back(m);
    receive(d_, {0x02, 0x01, 0x00, 0x00, 'x', 'y'}); // I, N(S) 0
    pass();
    for (MsgBuf* m : hog) msg_free(m);
    EXPECT_EQ(sent(d_), (std::vector<Bytes>{{0x02, 0x01, 0x09, 0x00}})); // REJ, N(R) 0
    EXPECT_EQ(u.l2->vr, 0);
    EXPECT_TRUE(u.data(DL_DATA).empty());
    receive(d_, {0x02, 0x01, 0x00, 0x00, 'x', 'y'});
    pass();
    EXPECT_EQ(u.data(DL_DATA), (std::vector<Bytes>{{'x', 'y'}}));
    EXPECT_EQ(sent(d_), (std::vector<Bytes>{{0x02, 0x01, 0x01, 0x02}})); // RR, N(R) 1
    u.release();
}

TEST_F(LapdTest, PollAndRejectRecovery) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    // An I frame with P: RR response F=1, counted as one receive error.
    receive(d_, {0x02, 0x01, 0x00, 0x01, 'p'});
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x01, 0x03})});
    EXPECT_EQ(u.l2->rx_errors, 1);
    // N(S) 2 where 1 is due: one REJ, then nothing more until the gap closes.
    receive(d_, {0x02, 0x01, 0x04, 0x00, 'z'});
    receive(d_, {0x02, 0x01, 0x06, 0x00, 'z'});
    pass(2);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x09, 0x02})});
    receive(d_, {0x02, 0x01, 0x02, 0x00, 'q'});
    pass();
    EXPECT_EQ(u.data(DL_DATA), (std::vector<Bytes>{Bytes({'p'}), Bytes({'q'})}));
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x01, 0x04})});

    // A REJ from the peer sends the unacknowledged frames again from N(R).
    u.request(DL_DATA, {'A'});
    u.request(DL_DATA, {'B'});
    pass(2);
    EXPECT_EQ(sent(d_).size(), 2u);
    receive(d_, {0x00, 0x01, 0x09, 0x02}); // REJ response N(R) 1
    pass();
    auto out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x02, 0x04, 'B'}));
    u.release();
}

// A REJ for frames the channel still holds: they are not handed down a
// second time while held (the channel would take a held message for a
// request of its own and let it go), they leave once and are sent again when
// the channel has let them go; a flush withdraws frames still held.
TEST_F(LapdTest, FramesTheChannelStillHoldsAreNotSentAgainUntilLetGo) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    provider().lineRunning = false; // the transmitter keeps what it takes
    u.request(DL_DATA, {'A'});
    u.request(DL_DATA, {'B'});
    pass(2);
    receive(d_, {0x00, 0x01, 0x09, 0x00}); // REJ response N(R) 0
    pass();
    EXPECT_TRUE(channel(d_)->controls.empty());
    provider().lineRunning = true;
    EXPECT_EQ(sent(d_), (std::vector<Bytes>{{0x00, 0x01, 0x00, 0x00, 'A'}, {0x00, 0x01, 0x02, 0x00, 'B'}}));
    pass();
    EXPECT_EQ(sent(d_), (std::vector<Bytes>{{0x00, 0x01, 0x00, 0x00, 'A'}, {0x00, 0x01, 0x02, 0x00, 'B'}}));

    // Held again, the peer rejects them and then disconnects: only the UA leaves.
    provider().lineRunning = false;
    receive(d_, {0x00, 0x01, 0x09, 0x00});
    pass();
    receive(d_, {0x00, 0x01, 0x09, 0x00});
    receive(d_, {0x02, 0x01, 0x53}); // DISC, P
    pass();
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    provider().lineRunning = true;
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x73})});
    EXPECT_TRUE(channel(d_)->controls.empty());
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

// The peer's DISC, and then its SABME and DISC, while the message pool is
// empty: the layer above hears nothing until chunks are free, then every
// indication once, in order, with its cause.
TEST_F(LapdTest, IndicationsTheEmptyPoolHeldBackReachTheUserOnceInOrder) {
    softtest::DlUser u;
    establish(u);
    softtest::PoolHold pool;
    u.got.clear();
    pool.take();
    receive(d_, {0x02, 0x01, 0x53}); // DISC, P
    pass();
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x73})});
    EXPECT_TRUE(u.got.empty());
    pool.give();
    pass();
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    pass();
    EXPECT_EQ(u.got.size(), 1u);

    u.got.clear();
    pool.take();
    receive(d_, {0x02, 0x01, 0x7F}); // SABME, P
    pass();
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    receive(d_, {0x02, 0x01, 0x53});
    pass();
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    EXPECT_TRUE(u.got.empty());
    pool.give();
    pass();
    ASSERT_EQ(u.got.size(), 2u);
    EXPECT_EQ(u.got[0].code, DL_ESTABLISH);
    EXPECT_EQ(u.got[1].code, DL_RELEASE);
    EXPECT_EQ(u.got[1].parameter, LAPD_CAUSE_RELEASED);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(LapdTest, TimerRecoveryEnquiresAndGivesUpAfterRetries) {
    softtest::DlUser u;
    establish(u);
    u.request(DL_DATA, {'A'});
    pass();
    sent(d_);
    clearRecords();
    // T200 runs out three times: an enquiry each time, then MDL error I and re-establishment.
    for (int i = 0; i < 3; ++i) {
        settle(kLapdT200 * 20 + 20);
        auto out = sent(d_);
        ASSERT_FALSE(out.empty()) << i;
        EXPECT_EQ(out.back(), (Bytes{0x00, 0x01, 0x01, 0x01})) << i; // RR command, P
    }
    settle(kLapdT200 * 20 + 20);
    EXPECT_EQ(mdlErrors(), "I");
    EXPECT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
    EXPECT_EQ(u.l2->outstanding, 0);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

TEST_F(LapdTest, EnquiryAnsweredWithFinalResumesTransmission) {
    softtest::DlUser u;
    establish(u);
    u.request(DL_DATA, {'A'});
    pass();
    sent(d_);
    settle(kLapdT200 * 20 + 20);
    ASSERT_TRUE(u.l2->cond_flags & LAPD_TIMER_RECOVERY);
    sent(d_);
    receive(d_, {0x00, 0x01, 0x01, 0x01}); // RR response F=1, N(R) 0: A is sent again
    pass();
    EXPECT_FALSE(u.l2->cond_flags & LAPD_TIMER_RECOVERY);
    auto out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x00, 0x00, 'A'}));
    u.release();
}

TEST_F(LapdTest, The128thUnacknowledgedFrameWaits) {
    softtest::DlUser u;
    establish(u);
    u.l2->window = 127;
    for (int i = 0; i < 130; ++i) u.request(DL_DATA, {uint8_t(i)});
    pass(140);
    EXPECT_EQ(u.l2->vq, 127);
    EXPECT_EQ(u.l2->vs, 127);
    uint32_t waiting = 0;
    for (MsgBuf* m = u.l2->request_queue.head; m; m = m->next_msg) ++waiting;
    EXPECT_EQ(waiting, 3u);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(LapdTest, ReleaseWaitsUntilEverythingIsAcknowledged) {
    softtest::DlUser u;
    establish(u);
    u.request(DL_DATA, {'A'});
    u.request(DL_DATA, {'B'});
    pass(2);
    u.request(DL_RELEASE);
    pass(3);
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    sent(d_);
    receive(d_, {0x00, 0x01, 0x01, 0x04}); // RR N(R) 2
    pass(2);
    EXPECT_EQ(u.l2->state, LAPD_AWAIT_RELEASE);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x01, 0x53})});
    receive(d_, {0x00, 0x01, 0x73});
    pass();
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(LapdTest, OwnReceiverBusyAbove3000HeldBytes) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    uint8_t ns = fillUntilBusy(u);
    pass();
    auto out = sent(d_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x00, 0x01, 0x05, uint8_t(ns << 1)})); // RNR command
    EXPECT_TRUE(u.l2->cond_flags & LAPD_OWN_BUSY);
    u.take();
    pass();
    out = sent(d_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x00, 0x01, 0x01, uint8_t(ns << 1)})); // RR command
    u.release();
}

// An I frame that arrives while the receiver is busy is not taken and is
// answered with RNR, so that the peer waits; a REJ would clear the peer's
// busy condition and have it send the frame again at once. Once the
// receiver is free again the frame is asked for with REJ and taken.
TEST_F(LapdTest, AnIFrameWhileOwnReceiverBusyIsAnsweredWithRnr) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    uint8_t ns = fillUntilBusy(u);
    pass();
    sent(d_);
    ASSERT_TRUE(u.l2->cond_flags & LAPD_OWN_BUSY);
    size_t delivered = u.data(DL_DATA).size();
    for (int i = 0; i < 2; ++i) {
        receive(d_, {0x02, 0x01, uint8_t(ns << 1), 0x00, 'b'});
        pass();
        EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x02, 0x01, 0x05, uint8_t(ns << 1)})}) << i; // RNR
        EXPECT_EQ(u.data(DL_DATA).size(), delivered) << i;
    }
    u.consume = true;
    u.take();
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x01, 0x09, uint8_t(ns << 1)})}); // REJ command
    receive(d_, {0x02, 0x01, uint8_t(ns << 1), 0x00, 'b'});
    pass();
    auto data = u.data(DL_DATA);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), Bytes({'b'}));
    u.release();
}

TEST_F(LapdTest, BroadcastUiIsDeliveredUiToTheOwnTeiIsNot) {
    softtest::DlUser u;
    establish(u);
    receive(d_, {0x02, 0xFF, 0x13, 'b'}); // broadcast UI with P
    receive(d_, {0x02, 0x01, 0x03, 'o'});
    pass(2);
    EXPECT_EQ(u.data(DL_UNIT_DATA), std::vector<Bytes>{Bytes({'b'})});
    EXPECT_EQ(mdlErrors(), "");
    // Our UI goes to the broadcast TEI.
    sent(d_);
    u.request(DL_UNIT_DATA, {'u'});
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0xFF, 0x03, 'u'})});
    pass();
    EXPECT_EQ(u.l2->outstanding, 0);
    u.release();
}

TEST_F(LapdTest, Sapi16LinkEstablishesItself) {
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0x40, 0x01, 7, 1));
    pass();
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    settle(kLapdSapi16Timer * 20 + 40);
    EXPECT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
    auto out = sent(d_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x40, 0x01, 0x7F}));
    receive(d_, {0x40, 0x01, 0x73});
    pass();
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    EXPECT_EQ(u.parameters(DL_ESTABLISH), std::vector<uint16_t>{1});
    u.release();
}

// An X.25 link awaiting establishment passes up the I frames of a peer that
// is already established; the information of other frames (an FRMR, a UI
// to the own TEI) is no packet and does not go up.
TEST_F(LapdTest, AnX25LinkAwaitingEstablishmentPassesUpOnlyIFrames) {
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0x40, 0x01, 7, 1));
    u.request(DL_ESTABLISH);
    pass();
    ASSERT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
    sent(d_);
    receive(d_, {0x40, 0x01, 0x87, 0x00, 0x00, 0x00, 0x00, 0x01}); // FRMR response
    receive(d_, {0x42, 0x01, 0x03, 0x10, 0x00, 0x00});             // UI command
    receive(d_, {0x42, 0x01, 0x00, 0x00, 0x10, 0x01});             // I, N(S) 0
    pass(3);
    EXPECT_EQ(u.data(DL_DATA), std::vector<Bytes>{Bytes({0x10, 0x01})});
    EXPECT_EQ(u.l2->vr, 1);
    u.release();
}

TEST_F(LapdTest, LayerOneLossReleasesWithCause8) {
    softtest::DlUser u;
    establish(u);
    layer1(d_, false);
    pass();
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_LAYER1});
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    // A second establishment broken off by a deactivation.
    layer1(d_, true);
    u.request(DL_ESTABLISH);
    pass();
    EXPECT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
    layer1(d_, false);
    pass();
    EXPECT_EQ(u.parameters(DL_RELEASE), (std::vector<uint16_t>{LAPD_CAUSE_LAYER1, LAPD_CAUSE_LAYER1}));
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(LapdTest, ShortAndForeignFramesAreIgnored) {
    softtest::DlUser u;
    establish(u);
    sent(d_);
    clearRecords();
    const Bytes frames[] = {{}, {0x02}, {0x02, 0x01}, {0x06, 0x01, 0x7F}, {0x02, 0x03, 0x7F}, {0x02, 0x01, 0x00}};
    for (const Bytes& f : frames) receive(d_, f);
    pass(8);
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    EXPECT_EQ(mdlErrors(), "");
    EXPECT_EQ(u.count(DL_DATA), 0);
    u.release();
}

} // namespace

namespace {

// The MDL error record as the adapter log holds it prints through the trace
// tool's adapter-log decoder.
TEST_F(LapdTest, MdlErrorRecordPrintsInTheAdapterLogDecoder) {
    softtest::DlUser u;
    establish(u);
    clearRecords();
    receive(d_, {0x00, 0x01, 0x01, 0x0A}); // invalid N(R)
    pass();
    std::string printed;
    for (auto& r : records()) {
        if (r.classNo() != 5 || r.data.size() < 2 || r.data[0] != kTraceMdlError) continue;
        uint8_t work[64] = {};
        std::memcpy(work, r.data.data(), std::min(r.data.size(), sizeof work));
        char text[64] = {};
        FILE* f = fmemopen(text, sizeof text - 1, "w");
        ASSERT_NE(f, nullptr);
        xlogEventDecode(f, work);
        std::fclose(f);
        printed += text;
    }
    EXPECT_EQ(printed, "MDL-ERROR(J)\n");
    u.release();
}

} // namespace
