// Transparent layer 2 on B channels of the software provider: establishment
// by code, data with send confirmations between two joined channels, the
// provider's indications, silence while DTMF tones play, receive drops and
// layer-1 loss.
#include "softstack/passive.h"
#include "tests/l2/l2_fixture.h"

#include <gtest/gtest.h>

namespace {

class TransparentTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        a_ = newResource(1);
        b_ = newResource(2);
    }
    void join() { ASSERT_TRUE(softtest::softChannelJoin(&provider(), a_, b_)); }
    uint8_t a_ = 0, b_ = 0;
};

TEST_F(TransparentTest, Code3EstablishesWithLayer1Code2WaitsForTheRequest) {
    softtest::DlUser ua, ub;
    ASSERT_TRUE(ua.attachB(a_, 3));
    ASSERT_TRUE(ub.attachB(b_, 2));
    pass();
    EXPECT_TRUE(ua.got.empty());
    // With layer 1 down a DL_ESTABLISH request is answered by DL_RELEASE.
    ub.request(DL_ESTABLISH);
    pass();
    EXPECT_EQ(ub.count(DL_RELEASE), 1);
    EXPECT_EQ(ub.count(DL_ESTABLISH), 0);

    layer1(a_, true);
    layer1(b_, true);
    pass();
    EXPECT_EQ(ua.parameters(DL_ESTABLISH), std::vector<uint16_t>{0});
    EXPECT_EQ(ub.count(DL_ESTABLISH), 0);
    ub.request(DL_ESTABLISH);
    pass();
    EXPECT_EQ(ub.count(DL_ESTABLISH), 1);
    pass(3);
    EXPECT_EQ(ua.count(DL_ESTABLISH), 1);
    ua.release();
    ub.release();
    EXPECT_TRUE(traced("Release - Layer 2 Transparent"));
}

// The byte that holds a D-channel instance's TEI octet holds the network
// layer kind in a transparent one: an X.25 link on the D channel asking for
// TEI octet 1 is not refused because of it.
TEST_F(TransparentTest, ItsLayerThreeKindIsNoTeiOfAnX25Link) {
    softtest::DlUser b, x;
    ASSERT_TRUE(b.attachB(a_, 2, nullptr, 1));
    ASSERT_EQ(b.l2->config_byte, 1);
    EXPECT_TRUE(x.attachD(0x40, 0x01, 1, 1));
    EXPECT_FALSE(traced("already in use"));
    x.release();
    b.release();
}

TEST_F(TransparentTest, TenKilobytesEachWayWithConfirmations) {
    join();
    layer1(a_, true);
    layer1(b_, true);
    softtest::DlUser ua, ub;
    ASSERT_TRUE(ua.attachB(a_, 3));
    ASSERT_TRUE(ub.attachB(b_, 3));
    pass();
    const int kMessages = 50;
    auto bytes = [](int i, uint8_t salt) {
        Bytes v(200);
        for (size_t k = 0; k < v.size(); ++k) v[k] = uint8_t(i * salt + k);
        return v;
    };
    for (int i = 0; i < kMessages; ++i) {
        ua.request(DL_DATA | DL_CONFIRM, bytes(i, 3));
        ub.request(DL_DATA | DL_CONFIRM, bytes(i, 5));
    }
    for (int i = 0; i < 500 && (ua.count(DL_DATA) < kMessages || ub.count(DL_DATA) < kMessages); ++i) pass();
    ASSERT_EQ(ub.count(DL_DATA), kMessages);
    ASSERT_EQ(ua.count(DL_DATA), kMessages);
    for (int i = 0; i < kMessages; ++i) {
        EXPECT_EQ(ub.data(DL_DATA)[i], bytes(i, 3));
        EXPECT_EQ(ua.data(DL_DATA)[i], bytes(i, 5));
    }
    pass(3);
    EXPECT_EQ(ua.count(DL_DATA_SENT), kMessages);
    EXPECT_EQ(ub.count(DL_DATA_SENT), kMessages);
    EXPECT_EQ(ua.l2->outstanding, 0);
    EXPECT_EQ(ub.l2->outstanding, 0);
    EXPECT_EQ(ua.l2->tx_bytes, uint32_t(kMessages * 200));

    // Layer-1 loss releases the link.
    layer1(a_, false);
    pass();
    EXPECT_EQ(ua.count(DL_RELEASE), 1);
    EXPECT_EQ(ua.l2->outstanding, 0);
    ua.release();
    ub.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(TransparentTest, ProviderIndications) {
    softtest::DlUser u;
    ASSERT_TRUE(u.attachB(a_, 2));
    // Indication 6 while not connected: nothing goes up.
    softtest::softChannelIndicate(&provider(), a_, {6});
    pass();
    EXPECT_TRUE(u.got.empty());
    layer1(a_, true);
    u.request(DL_ESTABLISH);
    pass();
    u.got.clear();
    softtest::softChannelIndicate(&provider(), a_, {6});
    softtest::softChannelIndicate(&provider(), a_, {7});
    softtest::softChannelIndicate(&provider(), a_, {13, 1});
    softtest::softChannelIndicate(&provider(), a_, {42, 9});
    pass(4);
    ASSERT_EQ(u.got.size(), 4u);
    EXPECT_EQ(u.got[0].code, DL_DATA_SENT);
    EXPECT_EQ(u.got[1].code, DL_CONTROL);
    EXPECT_EQ(u.got[1].data, Bytes{7});
    EXPECT_EQ(u.got[2].data, (Bytes{13, 1}));
    EXPECT_EQ(u.got[3].data, (Bytes{42, 9}));
    // Under congestion 13 and 27 are dropped, others still go up.
    u.got.clear();
    u.l2->congested = 1;
    u.l2->held_bytes = 2600;
    softtest::softChannelIndicate(&provider(), a_, {27});
    softtest::softChannelIndicate(&provider(), a_, {16});
    pass(2);
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.got[0].data, Bytes{16});
    // A flush request is confirmed at the transmitter's idle event.
    u.got.clear();
    u.l2->congested = 0;
    u.l2->held_bytes = 0;
    u.request(DL_CONTROL, {5});
    pass(3);
    EXPECT_EQ(channel(a_)->controls.back(), Bytes{5});
    channel(a_)->events |= BCH_EVENT;
    pass();
    ASSERT_EQ(u.got.size(), 1u);
    EXPECT_EQ(u.got[0].data, Bytes{7});
    u.release();
}

TEST_F(TransparentTest, SilenceWhileDtmfIsOutstanding) {
    for (uint8_t ulaw : {0, 1}) {
        SCOPED_TRACE(int(ulaw));
        bch_ulaw = ulaw;
        layer1(a_, true);
        softtest::DlUser u;
        ASSERT_TRUE(u.attachB(a_, 3));
        pass();
        sent(a_);
        u.request(DL_CONTROL, {16, '5'});
        // The line stands still: silence is added while fewer than 400 bytes wait.
        provider().lineRunning = false;
        pass(3);
        EXPECT_EQ(softtest::softPending(*channel(a_)), 3u * 188u);
        auto out = sent(a_);
        ASSERT_EQ(out.size(), 3u);
        for (auto& f : out) EXPECT_EQ(f, Bytes(188, ulaw ? 0xFF : 0xAB));
        // Once they left, more follow.
        pass();
        EXPECT_EQ(sent(a_).size(), 3u);
        provider().lineRunning = true;
        softtest::softChannelIndicate(&provider(), a_, {16});
        pass(2);
        sent(a_);
        pass(2);
        EXPECT_TRUE(sent(a_).empty());
        EXPECT_EQ(u.data(DL_CONTROL), std::vector<Bytes>{Bytes{16}});
        pass();
        EXPECT_EQ(u.l2->outstanding, 0);
        u.release();
    }
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

TEST_F(TransparentTest, ReceiveDrops) {
    layer1(a_, true);
    softtest::DlUser voice, fax, packet;
    ASSERT_TRUE(voice.attachB(a_, 3));
    pass();
    voice.l2->congested = 1;
    voice.l2->held_bytes = 2600;
    softtest::softChannelReceive(&provider(), a_, {1, 2, 3});
    pass();
    EXPECT_EQ(voice.count(DL_DATA), 0);
    voice.release();

    ASSERT_TRUE(fax.attachB(a_, 3, nullptr, 6));
    pass();
    fax.l2->congested = 1;
    fax.l2->held_bytes = 2600;
    softtest::softChannelReceive(&provider(), a_, {1, 2, 3});
    pass();
    EXPECT_EQ(fax.count(DL_DATA), 1);
    fax.release();

    const uint8_t cfg[] = {2, 100, 0};
    ASSERT_TRUE(packet.attachB(a_, 3, cfg, 4));
    pass();
    softtest::softChannelReceive(&provider(), a_, Bytes(101, 0x42));
    softtest::softChannelReceive(&provider(), a_, Bytes(100, 0x42));
    pass(2);
    EXPECT_EQ(packet.count(DL_DATA), 1);
    EXPECT_TRUE(traced("TR L2: discarding too long frame 101 100"));
    packet.release();
}

TEST_F(TransparentTest, SecondEstablishDropsQueuedDataAndDataWhileDownIsDiscarded) {
    layer1(a_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachB(a_, 2));
    u.request(DL_ESTABLISH);
    pass();
    provider().capacity = 0; // the transmitter takes nothing
    u.request(DL_DATA, {1});
    u.request(DL_DATA, {2});
    u.request(DL_ESTABLISH);
    pass(3);
    EXPECT_EQ(u.count(DL_ESTABLISH), 2);
    EXPECT_EQ(u.l2->outstanding, 0);
    EXPECT_EQ(u.l2->ready_queue.head, nullptr);
    provider().capacity = 4;
    layer1(a_, false);
    pass();
    u.request(DL_DATA, {3});
    pass();
    EXPECT_EQ(u.l2->request_queue.head, nullptr);
    EXPECT_EQ(u.l2->outstanding, 0);
    EXPECT_TRUE(sent(a_).empty());
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

// A channel whose device has gone away reports only the deactivation bit,
// pass after pass: the connection is released and data are discarded, as
// with layer 1 down.
TEST_F(TransparentTest, ADeviceThatHasGoneAwayReleasesTheConnection) {
    layer1(a_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachB(a_, 3));
    pass();
    ASSERT_EQ(u.count(DL_ESTABLISH), 1);
    passive_hw.device_present = 0;
    pass();
    EXPECT_EQ(u.count(DL_RELEASE), 1);
    u.request(DL_DATA, {1});
    pass(2);
    EXPECT_EQ(u.l2->request_queue.head, nullptr);
    EXPECT_EQ(u.l2->ready_queue.head, nullptr);
    EXPECT_EQ(u.l2->outstanding, 0);
    EXPECT_EQ(u.count(DL_ESTABLISH), 1);
    passive_hw.device_present = 1;
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

} // namespace
