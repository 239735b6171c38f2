// RTP layer 2 as a link of the soft stack over a DSP voice channel of the
// software provider: establishment by code, the payload configuration and
// the codec configuration it sends the DSP, packets played out through the
// dejitter buffer, codec changes, the channel's event bit, release and
// layer-1 loss; the delay adaptation, the stream-rate detection and the
// reception statistics on a live link.
#include "l2/rtp.h"
#include "tests/l2/l2_fixture.h"
#include "tests/support/dsp_voice.h"
#include "tests/support/pool_hold.h"
#include "tests/support/rtp_network.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using softtest::DspVoice;

const Bytes kDefaultConfig = {0x40, 0, 0, 0, 0, 0};

// An RTP packet: version 2, payload type (marker in bit 7), sequence number,
// timestamp, SSRC, payload.
Bytes rtpPacket(uint8_t pt, uint16_t seq, uint32_t ts, uint32_t ssrc, const Bytes& payload) {
    Bytes p = {0x80, pt, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16), uint8_t(ts >> 8),
               uint8_t(ts), uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

class RtpLinkTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(4, 8192, 0, 0);
        rtp_dsp_caps = RtpDspCaps{0xFFFFFFFFu, RTP_DSP_CN | RTP_DSP_EVENTS};
        id_ = newResource(1);
        dsp_ = std::make_unique<DspVoice>(&provider(), id_);
    }
    void TearDown() override {
        givePool();
        user_.release();
        dsp_.reset();
        rtp_dsp_caps = RtpDspCaps{};
        L2ProtoTest::TearDown();
    }

    RtpContext* ctx() { return user_.l2 ? rtp_area(user_.l2).ctx : nullptr; }
    // A code-13 link, switched on, configured with `cfg`, its DSP reporting.
    void configuredLink(const Bytes& cfg = kDefaultConfig) {
        ASSERT_TRUE(user_.attachB(id_, 13));
        dsp_->switchOn();
        pass();
        ASSERT_NE(ctx(), nullptr);
        user_.request(DL_CONTROL, cfg);
        pass(2);
        dsp_->collect();
        ASSERT_EQ(ctx()->configState, 2);
    }
    // Virtual time in 20 ms ticks; the DSP reports its play-out position
    // every tick and takes what the link handed down.
    void run(int ticks) {
        for (int i = 0; i < ticks; ++i) {
            dsp_->timeReport();
            settle(20);
            dsp_->collect();
        }
    }
    // The packet from the network for the link.
    void packet(const Bytes& p) { user_.request(DL_DATA, p); }
    // Holds the message pool empty: every free message taken, until given
    // back.
    void takePool() { pool_.take(); }
    void givePool() { pool_.give(); }

    uint8_t id_ = 0;
    std::unique_ptr<DspVoice> dsp_;
    softtest::DlUser user_;
    softtest::PoolHold pool_;
};

TEST_F(RtpLinkTest, Code13EstablishesByItselfCode14Waits) {
    ASSERT_TRUE(user_.attachB(id_, 13));
    pass();
    EXPECT_EQ(user_.count(DL_ESTABLISH), 0);
    EXPECT_EQ(ctx(), nullptr);
    dsp_->switchOn();
    pass();
    EXPECT_EQ(user_.count(DL_ESTABLISH), 1);
    ASSERT_NE(ctx(), nullptr);
    EXPECT_EQ(ctx()->activeCodec, 8);
    EXPECT_EQ(ctx()->configState, 0);

    uint8_t other = newResource(2);
    softtest::DlUser waits;
    ASSERT_TRUE(waits.attachB(other, 14));
    layer1(other, true);
    pass(3);
    EXPECT_EQ(waits.count(DL_ESTABLISH), 0);
    EXPECT_EQ(rtp_area(waits.l2).ctx, nullptr);
    waits.request(DL_ESTABLISH);
    pass();
    EXPECT_EQ(waits.count(DL_ESTABLISH), 1);
    EXPECT_NE(rtp_area(waits.l2).ctx, nullptr);
    waits.release();
    EXPECT_TRUE(traced("Release - Layer 2 RTP"));
}

TEST_F(RtpLinkTest, ConfigurationBlocksAreReadAtEstablishment) {
    // B2 block: the late ratio 20 and 100 ms maximum delay after X = 0.
    const Bytes dlc = {13, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 100, 0, 0, 0};
    const Bytes nlc = {5, 1, 0, 0, 0, 3};
    user_.l2 = B2Assign(id_, &user_.queue, softtest::DlUser::callback, &user_, 13, dlc.data(), 1,
                        const_cast<uint8_t*>(nlc.data()));
    ASSERT_NE(user_.l2, nullptr);
    dsp_->switchOn();
    pass();
    ASSERT_NE(ctx(), nullptr);
    EXPECT_EQ(ctx()->maxLateRatio, 20);
    EXPECT_EQ(ctx()->maxDelayMs, 100);
    EXPECT_EQ(ctx()->maxDelay, 800);
    EXPECT_EQ(ctx()->rxEncap, 1);
    EXPECT_EQ(ctx()->rxHeaderOffset, 3);
}

TEST_F(RtpLinkTest, PayloadConfigurationSendsTheCodecConfiguration) {
    configuredLink();
    ASSERT_EQ(dsp_->configs.size(), 1u);
    // Codec 8 with options 160: mode 3 (bits 0 and 1), frame size 160, no
    // events, maximum event duration 1000.
    EXPECT_EQ(dsp_->configs[0], (Bytes{32, 8, 3, 0, 160, 0, 0, 0, 0xE8, 3}));
    EXPECT_EQ(ctx()->codecDelay, 356);

    // The channel's event bit purges and sends the configuration again: 2, 3, 2.
    dsp_->switchOn();
    pass();
    EXPECT_EQ(ctx()->configState, 2);
    dsp_->collect();
    EXPECT_EQ(dsp_->configs.size(), 2u);
    EXPECT_EQ(ctx()->dspTimeValid, 0);

    // Other requests for the DSP pass unchanged.
    user_.request(DL_CONTROL, {22, 1, 2, 3});
    pass(2);
    dsp_->collect();
    ASSERT_EQ(dsp_->tones.size(), 1u);
    EXPECT_EQ(dsp_->tones[0], (Bytes{22, 1, 2, 3}));
}

TEST_F(RtpLinkTest, ConfigurationStateSteps) {
    ASSERT_TRUE(user_.attachB(id_, 13));
    dsp_->switchOn();
    pass();
    ASSERT_NE(ctx(), nullptr);
    // A packet before any payload configuration is dropped.
    dsp_->timeReport();
    packet(rtpPacket(8, 1, 0, 5, Bytes(160, 0)));
    pass();
    EXPECT_EQ(user_.l2->request_queue.head, nullptr);
    EXPECT_EQ(ctx()->reorderCount, 0);
    EXPECT_EQ(ctx()->remoteSsrc, 0u);
    // Held back: the configuration is queued (1) until the link hands it on.
    provider().capacity = 0;
    user_.request(DL_CONTROL, kDefaultConfig);
    pass();
    EXPECT_EQ(ctx()->configState, 1);
    provider().capacity = 4;
    pass();
    EXPECT_EQ(ctx()->configState, 2);
}

// The codec configuration that the channel's event bit sends again goes out
// once the message pool has room for it, when the pool was empty.
TEST_F(RtpLinkTest, ACodecConfigurationTheEmptyPoolHeldBackGoesOutLater) {
    configuredLink();
    dsp_->configs.clear();
    takePool();
    dsp_->switchOn();
    pass();
    dsp_->collect();
    EXPECT_TRUE(dsp_->configs.empty());
    givePool();
    run(2);
    EXPECT_EQ(ctx()->configState, 2);
    ASSERT_EQ(dsp_->configs.size(), 1u);
    EXPECT_EQ(dsp_->configs[0][1], 8);
}

// A codec change found on a received packet takes effect only with its
// codec configuration on the way to the DSP: while the pool cannot hold
// the message the link keeps the old codec and hands nothing of the new
// one over; the configuration then reaches the DSP before the frames.
TEST_F(RtpLinkTest, ACodecChangeTheEmptyPoolHeldBackReachesTheDspBeforeItsFrames) {
    // Receive map: 0 -> PCMU (0), 8 -> PCMA (8).
    configuredLink({0x40, 0, 0, 0, 0, 0, 0, 4, 0, 0, 8, 8, 2, 8, 8});
    dsp_->configs.clear();
    run(1);
    // The new source's first packets wait in the reorder queue; the one
    // that brings the change comes due within ticks 8 to 12. In those the
    // pool is emptied whenever the link reads the DSP's clock, just before
    // it looks at the frame.
    for (uint16_t i = 0; i < 20; ++i) {
        packet(rtpPacket(0, uint16_t(i), 160u * i, 9, Bytes(160, 1)));
        const bool hold = i >= 8 && i < 13;
        if (hold) dsp_->onClockQuery = [this] { takePool(); };
        pass();
        run(1);
        if (hold) {
            EXPECT_EQ(ctx()->activeCodec, 8);
            EXPECT_TRUE(dsp_->configs.empty());
            dsp_->onClockQuery = nullptr;
            givePool();
        }
        // With room again the change goes out at once.
        if (i == 13) {
            EXPECT_EQ(dsp_->configs.size(), 1u);
        }
        for (const auto& p : dsp_->played) {
            if (p.kind == 1) {
                ASSERT_FALSE(dsp_->configs.empty()) << "a frame of the new codec before its configuration";
            }
        }
    }
    run(5);
    ASSERT_FALSE(dsp_->configs.empty());
    EXPECT_EQ(dsp_->configs[0][1], 0);
    EXPECT_EQ(ctx()->activeCodec, 0);
    ASSERT_FALSE(dsp_->played.empty());
    EXPECT_EQ(dsp_->played.back().kind, 1);
}

TEST_F(RtpLinkTest, APacketWaitsForTheFirstTimeReport) {
    configuredLink();
    packet(rtpPacket(8, 100, 1000, 0x1234, Bytes(160, 1)));
    pass(3);
    EXPECT_NE(user_.l2->request_queue.head, nullptr);
    EXPECT_EQ(ctx()->reorderCount, 0);
    dsp_->timeReport();
    pass();
    EXPECT_EQ(user_.l2->request_queue.head, nullptr);
    EXPECT_EQ(ctx()->reorderCount, 1);
}

TEST_F(RtpLinkTest, PacketsInRealTimePlayInOrder) {
    configuredLink();
    run(1);
    const int kPackets = 60;
    for (int i = 0; i < kPackets; ++i) {
        packet(rtpPacket(8, uint16_t(100 + i), 1000 + 160u * uint32_t(i), 0x1234, Bytes(160, uint8_t(i))));
        run(1);
    }
    run(10);
    EXPECT_TRUE(traced("schedStats:"));
    // Buffering collects the maximum delay, then the schedule starts with the
    // newest frames; everything after plays in order and in time.
    ASSERT_GE(dsp_->played.size(), 40u);
    EXPECT_EQ(dsp_->played.back().seq, uint8_t(100 + kPackets - 1));
    for (size_t i = 0; i < dsp_->played.size(); ++i) {
        const auto& f = dsp_->played[i];
        EXPECT_EQ(f.kind, 0); // G.711 A-law
        EXPECT_EQ(f.payload, Bytes(160, uint8_t(f.seq - 100)));
        if (i) {
            EXPECT_EQ(uint8_t(f.seq - dsp_->played[i - 1].seq), 1);
            EXPECT_EQ(uint16_t(f.playTime - dsp_->played[i - 1].playTime), 160);
        }
    }
    EXPECT_EQ(ctx()->lateCount, 0);
    EXPECT_FALSE(traced("RTPL2 Dropping late packet"));
}

TEST_F(RtpLinkTest, PayloadsAfterHeadersOfEveryLengthPlayAsTheyCame) {
    // The payload follows 0 to 15 CSRCs: it begins in the message's first
    // chunk (up to 3 CSRCs), exactly at its end (4) or in a later chunk, and
    // every frame plays with its bytes as sent.
    configuredLink();
    run(1);
    const int kPackets = 64;
    auto payloadOf = [](int i) {
        Bytes b(160);
        for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * 13 + int(k) * 7 + 1);
        return b;
    };
    for (int i = 0; i < kPackets; ++i) {
        const uint8_t csrcs = uint8_t(i % 16);
        Bytes p = rtpPacket(8, uint16_t(100 + i), 1000 + 160u * uint32_t(i), 0x1234, {});
        p[0] = uint8_t(0x80 | csrcs);
        for (uint8_t k = 0; k < csrcs * 4; ++k) p.push_back(uint8_t(0xC0 + k));
        const Bytes payload = payloadOf(i);
        p.insert(p.end(), payload.begin(), payload.end());
        packet(p);
        run(1);
    }
    run(10);
    ASSERT_GE(dsp_->played.size(), 40u);
    EXPECT_EQ(dsp_->played.back().seq, uint8_t(100 + kPackets - 1));
    for (const auto& f : dsp_->played) EXPECT_EQ(f.payload, payloadOf(uint8_t(f.seq - 100))) << int(f.seq);
    EXPECT_EQ(ctx()->lateCount, 0);
}

TEST_F(RtpLinkTest, BurstsTakeTheirPlaceInThePlayOutQueue) {
    const uint32_t poolBefore = msg_free_count();
    configuredLink();
    run(1);
    auto send = [&](int k, uint8_t fill) {
        packet(rtpPacket(8, uint16_t(100 + k), 1000 + 160u * uint32_t(k), 0x1234, Bytes(160, fill)));
    };
    for (int k = 0; k < 20; ++k) {
        send(k, uint8_t(k));
        run(1);
    }
    ASSERT_EQ(ctx()->playing, 1);
    // 22 comes first and waits in the play-out queue for 20 and 21; in the
    // same tick 21, a later copy of 21 (it replaces the first), 23, then 20
    // take their places around it; the stream goes on.
    send(22, 22);
    pass();
    ASSERT_EQ(ctx()->playoutCount, 1);
    send(21, 0xEE);
    send(21, 21);
    send(23, 23);
    send(20, 20);
    run(1);
    for (int k = 24; k < 40; ++k) {
        send(k, uint8_t(k));
        run(1);
    }
    run(12);
    ASSERT_GE(dsp_->played.size(), 30u);
    EXPECT_EQ(dsp_->played.back().seq, uint8_t(100 + 39));
    for (size_t i = 0; i < dsp_->played.size(); ++i) {
        const auto& f = dsp_->played[i];
        EXPECT_EQ(f.payload, Bytes(160, uint8_t(f.seq - 100))) << int(f.seq);
        if (i) {
            EXPECT_EQ(uint8_t(f.seq - dsp_->played[i - 1].seq), 1) << int(f.seq);
        }
    }
    EXPECT_EQ(ctx()->lateCount, 0);
    EXPECT_EQ(ctx()->playoutCount, 0);
    EXPECT_EQ(user_.l2->outstanding, 0);
    user_.request(DL_RELEASE);
    pass(2);
    user_.take();
    user_.release();
    EXPECT_EQ(msg_free_count(), poolBefore);
}

TEST_F(RtpLinkTest, ReleaseIsServedBehindAWaitingPacket) {
    configuredLink();
    packet(rtpPacket(8, 1, 0, 7, Bytes(160, 0)));
    pass(2);
    ASSERT_NE(user_.l2->request_queue.head, nullptr);
    // The DSP never reports: the release must not wait behind the packet.
    user_.request(DL_RELEASE);
    pass();
    EXPECT_EQ(user_.l2->request_queue.head, nullptr);
    ASSERT_EQ(user_.count(DL_RELEASE), 1);
    EXPECT_EQ(user_.data(DL_RELEASE)[0], Bytes{1});
    EXPECT_FALSE(user_.l2->link_flags & RTP_ESTABLISHED);
}

TEST_F(RtpLinkTest, LayerOneLossReleasesOnceAndFreesTheContext) {
    configuredLink();
    dsp_->switchOff();
    pass(3);
    EXPECT_EQ(user_.count(DL_RELEASE), 1);
    EXPECT_EQ(ctx(), nullptr);
    // The bulk buffers are all free again.
    uint32_t size = kRtpContextBytes;
    void* b[4];
    for (auto& p : b) p = alloc_bulk_buffer(&size);
    for (auto* p : b) EXPECT_NE(p, nullptr);
    for (auto* p : b) free_bulk_buffer(p);
    // auto-establish was cleared: no establishment by itself.
    dsp_->switchOn();
    pass(2);
    EXPECT_EQ(user_.count(DL_ESTABLISH), 1);
    EXPECT_EQ(ctx(), nullptr);
}

// A release while the message pool is empty (layer 1 lost, the release
// asked for, a new source ending the link) reaches the layer above once the
// pool has room again: exactly one DL_RELEASE, with what it carries.
TEST_F(RtpLinkTest, AReleaseTheEmptyPoolHeldBackReachesTheLayerAboveOnce) {
    enum Cause { kLayer1Loss, kAsked, kNewSource };
    struct Case {
        const char* name;
        Bytes config;
        Cause cause;
        Bytes carried; // data of the DL_RELEASE (none: the cause form)
    };
    const Case cases[] = {
        {"layer-1 loss", kDefaultConfig, kLayer1Loss, {}},
        {"release asked for", kDefaultConfig, kAsked, {1}},
        {"new source", {0x40, 1, 0, 0, 0, 0}, kNewSource, {1, 1, 0, 0, 0, 0, 0, 0xAB, 0xCD, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configuredLink(c.config);
        if (HasFatalFailure()) return;
        switch (c.cause) {
        case kLayer1Loss: dsp_->switchOff(); break;
        case kAsked: user_.request(DL_RELEASE); break;
        case kNewSource:
            run(1);
            for (uint16_t i = 0; i < 3; ++i) packet(rtpPacket(8, i, 160u * i, 0xABCD, Bytes(160, 0)));
            break;
        }
        takePool();
        pass();
        EXPECT_FALSE(user_.l2->link_flags & RTP_ESTABLISHED);
        // A link that frees nothing on the way down waits for the pool;
        // the others hand the release up with the chunks they free.
        if (c.cause == kLayer1Loss) {
            pass(2);
            EXPECT_EQ(user_.count(DL_RELEASE), 0);
        }
        givePool();
        pass();
        ASSERT_EQ(user_.count(DL_RELEASE), 1);
        EXPECT_EQ(user_.data(DL_RELEASE)[0], c.carried);
        run(2);
        EXPECT_EQ(user_.count(DL_RELEASE), 1);
        user_.release();
        user_.got.clear();
        dsp_->switchOff();
        pass();
    }
}

TEST_F(RtpLinkTest, NoBulkBufferRefusesTheLink) {
    init_bulk_buffers(0, 0, 0, 0);
    ASSERT_TRUE(user_.attachB(id_, 14));
    dsp_->switchOn();
    pass();
    user_.request(DL_ESTABLISH);
    pass();
    EXPECT_EQ(user_.count(DL_RELEASE), 1);
    EXPECT_EQ(user_.count(DL_ESTABLISH), 0);
    EXPECT_TRUE(traced("RTPL2 Cannot get bulk buffer 00000000 0"));
}

TEST_F(RtpLinkTest, CodedFramesGoUpAsPackets) {
    configuredLink();
    dsp_->coded(0, Bytes(160, 0x55));
    settle(20);
    dsp_->coded(0, Bytes(160, 0x56));
    pass(2);
    auto got = user_.data(DL_DATA);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), 172u);
    EXPECT_EQ(got[0][1], 8);
    EXPECT_EQ(uint16_t(got[1][2] << 8 | got[1][3]), uint16_t((got[0][2] << 8 | got[0][3]) + 1));
    uint32_t t0 = uint32_t(got[0][4]) << 24 | got[0][5] << 16 | got[0][6] << 8 | got[0][7];
    uint32_t t1 = uint32_t(got[1][4]) << 24 | got[1][5] << 16 | got[1][6] << 8 | got[1][7];
    EXPECT_EQ(t1 - t0, 160u);
    // Indications of the DSP other than time and digit reports go up.
    softtest::softChannelIndicate(&provider(), id_, {9, 1});
    pass();
    ASSERT_EQ(user_.count(DL_CONTROL), 1);
    EXPECT_EQ(user_.data(DL_CONTROL)[0], (Bytes{9, 1}));
}

TEST_F(RtpLinkTest, CodecChangeOnAReceivedPacketConfiguresTheDspFirst) {
    // Receive map: 0 -> PCMU (0), 8 -> PCMA (8).
    configuredLink({0x40, 0, 0, 0, 0, 0, 0, 4, 0, 0, 8, 8, 2, 8, 8});
    dsp_->configs.clear();
    run(1);
    for (uint16_t i = 0; i < 20; ++i) {
        packet(rtpPacket(0, uint16_t(i), 160u * i, 9, Bytes(160, 1)));
        run(1);
    }
    run(5);
    ASSERT_FALSE(dsp_->configs.empty());
    EXPECT_EQ(dsp_->configs[0][1], 0);
    EXPECT_EQ(ctx()->activeCodec, 0);
    ASSERT_FALSE(dsp_->played.empty());
    EXPECT_EQ(dsp_->played[0].kind, 1); // G.711 µ-law
    // The packets announced the new source, the codec and the payload type.
    EXPECT_TRUE(traced("RTPL2 change indication"));
}

// The link takes over the layer above's packet messages: each becomes its
// voice frame in place (whatever the header length) or is freed, on every
// path - failed checks, unplayable payload types, duplicates, late frames,
// the channel's event bit, release. Afterwards the pool holds what it held
// before and nothing is counted outstanding.
TEST_F(RtpLinkTest, PacketMessagesAreTakenOverAndFreedOnEveryPath) {
    const uint32_t poolBefore = msg_free_count();
    configuredLink();
    run(1);
    // Sequence i: i % 4 CSRCs, with 6 of them (a header past the message's
    // first chunk) every tenth, and three bytes of padding every tenth.
    auto streamPacket = [](int i) {
        Bytes payload(160, uint8_t(i));
        int csrcs = i % 10 == 9 ? 6 : i % 4;
        bool padded = i % 10 == 5;
        if (padded) payload.insert(payload.end(), {0, 0, 3});
        Bytes p = rtpPacket(8, uint16_t(100 + i), 1000 + 160u * uint32_t(i), 0x1234, {});
        p[0] = uint8_t(0x80 | (padded ? 0x20 : 0) | csrcs);
        p.insert(p.end(), size_t(4 * csrcs), 0xCC);
        p.insert(p.end(), payload.begin(), payload.end());
        return p;
    };
    Bytes bad = rtpPacket(8, 1, 0, 0x1234, Bytes(160, 0));
    bad[0] = 0x40;
    for (int i = 0; i < 60; ++i) {
        // Every eighth pair swapped.
        int k = i % 8 == 6 ? i + 1 : i % 8 == 7 ? i - 1 : i;
        packet(streamPacket(k));
        if (i % 9 == 4) packet(streamPacket(k)); // a duplicate
        if (i % 13 == 3) packet(bad);
        if (i == 30) packet(rtpPacket(99, uint16_t(100 + 31), 1000 + 160u * 31, 0x1234, Bytes(160, 0)));
        if (i == 50) packet(streamPacket(20)); // long late
        run(1);
    }
    run(10);
    ASSERT_GE(dsp_->played.size(), 30u);
    for (const auto& f : dsp_->played) EXPECT_EQ(f.payload, Bytes(160, uint8_t(f.seq - 100))) << int(f.seq);
    // Frames queued when the channel's event bit purges, and when the link
    // is released.
    for (int i = 60; i < 70; ++i) packet(streamPacket(i));
    pass(2);
    dsp_->switchOn();
    pass(2);
    dsp_->timeReport();
    for (int i = 70; i < 80; ++i) packet(streamPacket(i));
    pass(2);
    user_.request(DL_RELEASE);
    pass(2);
    dsp_->collect();
    EXPECT_EQ(user_.l2->outstanding, 0);
    user_.take();
    user_.release();
    EXPECT_EQ(msg_free_count(), poolBefore);
}

TEST_F(RtpLinkTest, ReceivedPacketsFailingTheChecksAreDropped) {
    configuredLink();
    run(1);
    Bytes bad = rtpPacket(8, 1, 0, 5, Bytes(160, 0));
    bad[0] = 0x40; // version 1
    packet(bad);
    packet(rtpPacket(0xC8, 1, 0, 5, {}));
    packet(rtpPacket(99, 1, 0, 5, Bytes(160, 0))); // not in the receive map: not played
    run(20);
    EXPECT_TRUE(traced("RTPL2 invalid packet fields 40 08"));
    EXPECT_TRUE(traced("RTPL2 invalid packet fields 80 c8"));
    EXPECT_TRUE(dsp_->played.empty());
}

TEST_F(RtpLinkTest, LateHistogramStepsTheDelayUp) {
    configuredLink();
    RtpContext* c = ctx();
    c->dspPlayPos = 5000;
    c->dspReportTime = 7000;
    // Lateness of two frames: bins 0 and 1; the weight grows by 500 each.
    EXPECT_EQ(rtp_adapt_delay(user_.l2, c, 5000 - 160, 7000), 0);
    EXPECT_EQ(c->lateHistogram[0], 1000);
    EXPECT_EQ(c->histogramWeight, 1500);
    EXPECT_EQ(rtp_adapt_delay(user_.l2, c, 5000 - 160, 7000), 320);
    EXPECT_TRUE(traced("RTPL2 Dejitter delay stepup/down +320"));
    EXPECT_EQ(c->stepSum, 320);
    EXPECT_EQ(c->histogramWeight, 1000);
    // A positive distance without slack is neither early nor late.
    EXPECT_EQ(rtp_adapt_delay(user_.l2, c, 5000 + 40, 7000), 0);
}

TEST_F(RtpLinkTest, EarlyHistogramStepsTheDelayDown) {
    configuredLink();
    RtpContext* c = ctx();
    c->dspPlayPos = 5000;
    c->dspReportTime = 7000;
    // Packets 3 frames early, again and again: the weight reaches its
    // maximum and bin 0 catches up with it.
    int32_t step = 0;
    int i = 0;
    for (; i < 2000 && step == 0; ++i) step = rtp_adapt_delay(user_.l2, c, 5000 + 80 + 3 * 160 + 10, 7000);
    EXPECT_LT(step, 0);
    EXPECT_EQ(step % 160, 0);
    EXPECT_TRUE(traced("RTPL2 Dejitter delay stepup/down -"));
}

TEST_F(RtpLinkTest, SenderClockOfTwiceTheCodecRateIsDetected) {
    configuredLink();
    run(1);
    // 16000 timestamp units per second for 8000-sample A-law.
    for (uint16_t i = 0; i < 14; ++i) packet(rtpPacket(8, uint16_t(50 + i), 320u * i, 3, Bytes(160, 0)));
    run(30);
    EXPECT_EQ(ctx()->streamRate, 16000);
    EXPECT_TRUE(traced("RTPL2 timestamp rate 2 8000 8000 16000"));
    ASSERT_GE(dsp_->played.size(), 10u);
    for (size_t i = 1; i < dsp_->played.size(); ++i)
        EXPECT_EQ(uint16_t(dsp_->played[i].playTime - dsp_->played[i - 1].playTime), 160);
}

TEST_F(RtpLinkTest, NewSourceEndsTheLinkWithOptionBit0) {
    // Link option bit 0: a new SSRC ends the link.
    configuredLink({0x40, 1, 0, 0, 0, 0});
    run(1);
    for (uint16_t i = 0; i < 3; ++i) packet(rtpPacket(8, uint16_t(i), 160u * i, 0xABCD, Bytes(160, 0)));
    run(3);
    EXPECT_TRUE(traced("RTPL2 change disconnect 00000001 0000abcd 08"));
    ASSERT_EQ(user_.count(DL_RELEASE), 1);
    EXPECT_EQ(user_.data(DL_RELEASE)[0], (Bytes{1, 1, 0, 0, 0, 0, 0, 0xAB, 0xCD, 8}));
    EXPECT_FALSE(user_.l2->link_flags & RTP_ESTABLISHED);
}

// Reception statistics: the report record after a sequence of packets.
TEST_F(RtpLinkTest, ReceptionStatistics) {
    configuredLink();
    RtpContext* c = ctx();
    struct Case {
        const char* name;
        std::vector<uint16_t> seqs;
        uint32_t received;
        int32_t cumulativeLost;
        uint8_t fraction;
        uint32_t extMax;
    } cases[] = {
        {"in order", {10, 11, 12, 13, 14}, 3, 0, 0, 14},
        {"wrap", {65532, 65533, 65534, 65535, 0, 1}, 4, 0, 0, 65536 + 1},
        {"probation restart", {5, 7, 8, 9}, 2, 0, 0, 9},
        {"duplicate", {1, 2, 3, 3, 4}, 3, -1, 0, 4},
        {"loss", {1, 2, 3, 5, 6}, 3, 1, 64, 6},
        {"jump of 5000 then restart", {1, 2, 3, 5003, 5004, 5005}, 2, 0, 0, 5005},
    };
    for (auto& k : cases) {
        rtp_new_source(c, 77, k.seqs[0], 0, 0);
        for (size_t i = 1; i < k.seqs.size(); ++i) rtp_seq_update(c, k.seqs[i], uint32_t(160 * i), uint32_t(160 * i));
        uint8_t r[29];
        rtp_build_report(c, r);
        EXPECT_EQ(c->received, k.received) << k.name;
        int32_t cum = int32_t(uint32_t(r[18]) << 24 | uint32_t(r[19]) << 16 | uint32_t(r[20]) << 8) >> 8;
        EXPECT_EQ(cum, k.cumulativeLost) << k.name;
        EXPECT_EQ(r[17], k.fraction) << k.name;
        EXPECT_EQ(uint32_t(r[21]) << 24 | r[22] << 16 | r[23] << 8 | r[24], k.extMax) << k.name;
        EXPECT_EQ(uint32_t(r[13]) << 24 | r[14] << 16 | r[15] << 8 | r[16], 77u) << k.name;
    }
    // The report goes up on request.
    user_.request(DL_UNIT_DATA, {1});
    pass();
    ASSERT_EQ(user_.count(DL_UNIT_DATA), 1);
    EXPECT_EQ(user_.data(DL_UNIT_DATA)[0].size(), 29u);
    EXPECT_TRUE(traced("RTCP RR 0000004d"));
}

// A minute of packets through a jittery, lossy network that duplicates and
// reorders some: the jitter rises and falls, the DSP reports a late frame now
// and then, some packets carry CSRCs and the source changes once. What the
// DSP played (each frame's play time, sequence, kind and bytes), the late
// drops, the delay steps and the statistics stay exactly these.
TEST_F(RtpLinkTest, AJitteryMinutePlaysExactlyAsBefore) {
    configuredLink();
    softtest::RtpNetwork::Params np;
    np.seed = 361;
    np.delayMs = 40;
    np.goodToBad = 0.02;
    np.badToGood = 0.3;
    np.lossBad = 0.5;
    np.duplicate = 0.01;
    softtest::RtpNetwork net(np);
    const uint64_t kTalkMs = 60000, kNewSourceMs = 40000;
    uint32_t sent = 0;
    for (uint64_t ms = 0; ms < kTalkMs + 600; ++ms) {
        net.params.jitterMs = ms < 15000 ? 4 : ms < 30000 ? 30 : ms < 45000 ? 12 : 2;
        if (ms % 20 == 0) {
            if (ms % 3000 == 1000)
                dsp_->late();
            else
                dsp_->timeReport();
            if (ms < kTalkMs) {
                const bool second = ms >= kNewSourceMs;
                const uint16_t seq = uint16_t((second ? 9000 : 65000) + sent);
                const uint32_t ts = (second ? 77777u : 123u) + 160u * sent;
                Bytes payload(160);
                for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t(sent * 3 + k);
                Bytes p = rtpPacket(8, seq, ts, second ? 0xBEEF : 0x1234, {});
                const uint8_t csrcs = sent % 7 == 3 ? uint8_t(sent % 6) : 0;
                p[0] = uint8_t(0x80 | csrcs);
                for (uint8_t k = 0; k < csrcs * 4; ++k) p.push_back(uint8_t(k));
                p.insert(p.end(), payload.begin(), payload.end());
                net.send(ms, p);
                ++sent;
            }
        }
        settle(1);
        for (auto& p : net.arrivals(ms)) packet(p);
        pass();
        dsp_->collect();
    }
    ASSERT_NE(ctx(), nullptr);
    uint64_t digest = 14695981039346656037ull;
    auto mix = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) digest = (digest ^ uint8_t(v >> (8 * i))) * 1099511628211ull;
    };
    for (const auto& f : dsp_->played) {
        mix(f.playTime);
        mix(f.seq | uint32_t(f.kind) << 8);
        mix(uint32_t(f.payload.size()));
        for (uint8_t b : f.payload) mix(b);
    }
    user_.request(DL_UNIT_DATA, {1});
    pass();
    ASSERT_EQ(user_.count(DL_UNIT_DATA), 1);
    const Bytes report = user_.data(DL_UNIT_DATA)[0];
    ASSERT_EQ(report.size(), 29u);
    for (size_t i = 13; i < report.size(); ++i) mix(report[i]);
    EXPECT_EQ(net.lost, 71u);
    EXPECT_EQ(net.duplicated, 28u);
    EXPECT_EQ(dsp_->played.size(), 2890u);
    EXPECT_EQ(ctx()->lateCount, 61);
    EXPECT_EQ(ctx()->stepSum, 960);
    EXPECT_EQ(ctx()->received, 983u);
    EXPECT_EQ(digest, 0x1393a228ec8df5c8ull);
}

// The usual arrival (the schedule running, nothing queued before it) and
// the usual frame handed to the DSP have quick ways of their own, taken only
// while no log line is to be written. The same network trace played with the
// log on (every packet the whole way) and off gives the same frames at the
// same times, the same link record to the last byte and the same pool.
TEST_F(RtpLinkTest, QuickWaysPlayAsTheWholeWay) {
    struct Run {
        std::vector<DspVoice::Played> played;
        std::vector<uint8_t> record;
        uint32_t poolAfter = 0;
    };
    auto play = [&](const softtest::RtpNetwork::Params& np, double lateJitterMs, bool logged) {
        // A fresh link from the same phase of the stack's tick and the same
        // random numbers.
        settle(40 - platform::Scheduler::instance().nowMs() % 20);
        RandomSeed(0x5eed);
        const uint8_t id = newResource(2);
        Run out;
        {
            DspVoice dsp(&provider(), id);
            softtest::DlUser user;
            EXPECT_TRUE(user.attachB(id, 13));
            dsp.switchOn();
            pass();
            user.request(DL_CONTROL, kDefaultConfig);
            pass(2);
            const DbgRegisterEntry entry = dbgMaintEntry;
            if (!logged) dbgMaintEntry = dbgNullRegister;
            softtest::RtpNetwork net(np);
            const uint64_t kTalkMs = 12000;
            uint32_t sent = 0;
            for (uint64_t ms = 0; ms < kTalkMs + 600; ++ms) {
                if (ms >= kTalkMs / 2) net.params.jitterMs = lateJitterMs;
                if (ms % 20 == 0) {
                    if (ms % 2000 == 1000) dsp.late();
                    else dsp.timeReport();
                    if (ms < kTalkMs) {
                        Bytes payload(160);
                        for (size_t k = 0; k < payload.size(); ++k) payload[k] = uint8_t(sent * 5 + k);
                        Bytes p = rtpPacket(8, uint16_t(65500 + sent), 4000u + 160u * sent, 0x4321, {});
                        const uint8_t csrcs = sent % 9 == 4 ? uint8_t(sent % 5) : 0;
                        p[0] = uint8_t(0x80 | csrcs);
                        for (uint8_t k = 0; k < csrcs * 4; ++k) p.push_back(uint8_t(k));
                        p.insert(p.end(), payload.begin(), payload.end());
                        net.send(ms, p);
                        ++sent;
                    }
                }
                settle(1);
                for (auto& p : net.arrivals(ms)) user.request(DL_DATA, p);
                pass();
                dsp.collect();
            }
            dbgMaintEntry = entry;
            const RtpContext* c = rtp_area(user.l2).ctx;
            EXPECT_NE(c, nullptr);
            if (c) out.record.assign(reinterpret_cast<const uint8_t*>(c), reinterpret_cast<const uint8_t*>(c + 1));
            out.played = dsp.played;
            user.release();
        }
        BRelease(id);
        pass();
        out.poolAfter = msg_free_count();
        return out;
    };
    struct Case {
        uint32_t seed;
        double jitterMs, lateJitterMs;
        double goodToBad, duplicate;
    };
    const Case cases[] = {
        {11, 1, 2, 0, 0},       // a quiet network: nearly every packet the usual one
        {12, 4, 25, 0.02, 0.01}, // jitter that rises, losses in bursts, duplicates
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.seed);
        softtest::RtpNetwork::Params np;
        np.seed = k.seed;
        np.delayMs = 40;
        np.jitterMs = k.jitterMs;
        np.goodToBad = k.goodToBad;
        np.badToGood = 0.3;
        np.lossBad = 0.5;
        np.duplicate = k.duplicate;
        const Run whole = play(np, k.lateJitterMs, true);
        const Run quick = play(np, k.lateJitterMs, false);
        ASSERT_GT(whole.played.size(), 400u);
        ASSERT_EQ(quick.played.size(), whole.played.size());
        for (size_t i = 0; i < whole.played.size(); ++i) {
            const auto &a = whole.played[i], &b = quick.played[i];
            ASSERT_TRUE(a.playTime == b.playTime && a.seq == b.seq && a.kind == b.kind && a.payload == b.payload &&
                        a.clock == b.clock)
                << "frame " << i;
        }
        EXPECT_EQ(quick.record, whole.record);
        EXPECT_EQ(quick.poolAfter, whole.poolAfter);
    }
}

// ---- telephone events ------------------------------------------------------------------------

// Telephone events (97) and A-law (8) both ways; codec 8 options 160, event
// parameters 0.
const Bytes kEventConfig = {0x40, 0, 0, 0, 0, 0, 0, 4, 8, 8, 97, 34, 4, 8, 8, 97, 34,
                            10, 8, 4, 0xA0, 0, 0, 0, 34, 2, 0, 0};

uint32_t be32At(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

class RtpEventTest : public RtpLinkTest {
  protected:
    // A digit report of the DSP: (time, word) entries.
    void digits(std::initializer_list<std::pair<uint16_t, uint16_t>> entries) {
        Bytes ind = {23};
        for (auto [t, w] : entries) ind.insert(ind.end(), {uint8_t(t), uint8_t(t >> 8), uint8_t(w), uint8_t(w >> 8)});
        softtest::softChannelIndicate(&provider(), id_, ind);
        pass();
    }
    std::vector<Bytes> packetsUp() {
        std::vector<Bytes> out;
        for (auto& g : user_.got)
            if (g.code == DL_DATA) out.push_back(g.data);
        user_.got.clear();
        return out;
    }
};

TEST_F(RtpEventTest, DigitHeldFor100msIsOneEventOfGrowingDuration) {
    configuredLink(kEventConfig);
    packetsUp();
    const uint16_t five = 5 | 10 << 8; // key "5", level 10
    digits({{1000, five}});
    auto first = packetsUp();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0][1], 97);
    EXPECT_EQ(first[0].size(), 16u);
    EXPECT_EQ(Bytes(first[0].begin() + 12, first[0].end()), (Bytes{5, 53, 0, 160}));
    uint32_t ts = be32At(first[0], 4);
    // Reports every 20 ms: repeated when the clock passes another 50 ms.
    digits({{1160, five}});
    digits({{1320, five}});
    digits({{1480, five}});
    digits({{1640, five}});
    digits({{1800, 0}});
    auto more = packetsUp();
    ASSERT_EQ(more.size(), 2u);
    EXPECT_EQ(more[0][15], uint8_t(1320 + 160 - 1000));
    EXPECT_EQ(uint16_t(more[1][14] << 8 | more[1][15]), 1640 + 160 - 1000);
    for (auto& p : more) {
        EXPECT_EQ(p[1], 97);
        EXPECT_EQ(be32At(p, 4), ts); // the event's start
        EXPECT_EQ(p[12], 5);
    }
    // The end report closes the event at its end time.
    RtpContext* c = ctx();
    ASSERT_NE(c->outTail, kRtpNoEvent);
    EXPECT_EQ(c->outEvents[c->outTail].duration, 800);
    EXPECT_EQ(c->eventEnded, 1);
}

TEST_F(RtpEventTest, VoiceAfterADigitCarriesTheEventAsRedundantBlock) {
    configuredLink(kEventConfig);
    uint32_t t0 = dsp_->clock();
    digits({{uint16_t(t0), 5 | 10 << 8}});
    packetsUp();
    settle(30);
    dsp_->coded(0, Bytes(160, 0x33));
    pass();
    auto got = packetsUp();
    ASSERT_EQ(got.size(), 1u);
    const Bytes& p = got[0];
    EXPECT_EQ(p[1], 96); // RED without a transmit-map entry for codec 32
    ASSERT_EQ(p.size(), 12u + 4 + 1 + 4 + 160);
    uint16_t offset = uint16_t(p[13] << 6 | p[14] >> 2);
    EXPECT_EQ(p[12], 0x80 | 97);
    EXPECT_EQ(offset, 240);
    EXPECT_EQ(((p[14] & 3) << 8) | p[15], 4);
    EXPECT_EQ(p[16], 8); // the final header: the voice
    EXPECT_EQ(p[17], 5);
    EXPECT_EQ(Bytes(p.begin() + 21, p.end()), Bytes(160, 0x33));
}

TEST_F(RtpEventTest, VoiceOverlappingAnEventIsSuppressedWithBit8) {
    // Event parameters 0x100: voice frames under an event are not sent.
    Bytes cfg = kEventConfig;
    cfg[cfg.size() - 1] = 1;
    configuredLink(cfg);
    uint32_t t0 = dsp_->clock();
    digits({{uint16_t(t0), 5 | 10 << 8}});
    packetsUp();
    settle(10);
    dsp_->coded(0, Bytes(160, 0x33));
    pass();
    auto got = packetsUp();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 97);
    EXPECT_EQ(got[0].size(), 16u);
}

TEST_F(RtpEventTest, ReceivedEventsBecomeToneRequestsAtTheirPlayPosition) {
    configuredLink(kEventConfig);
    run(1);
    uint16_t seq = 0;
    for (int i = 0; i < 40; ++i) {
        packet(rtpPacket(8, seq++, 160u * uint32_t(i), 0x55, Bytes(160, 0xD5)));
        run(1);
    }
    ASSERT_EQ(ctx()->playing, 1);
    // "5" from timestamp 6400, 100 ms, each packet twice (same start and
    // duration: one entry), and a short block that is ignored.
    const uint32_t start = 160 * 40;
    for (int k = 1; k <= 5; ++k) {
        Bytes ev = {5, 10, uint8_t((160 * k) >> 8), uint8_t(160 * k)};
        packet(rtpPacket(97, seq, start, 0x55, ev));
        packet(rtpPacket(97, seq, start, 0x55, ev));
        ++seq;
        packet(rtpPacket(97, seq++, start + 800, 0x55, {5, 10, 0}));
        run(1);
    }
    run(10);
    ASSERT_FALSE(dsp_->tones.empty());
    const Bytes& t = dsp_->tones[0];
    ASSERT_GE(t.size(), 5u);
    EXPECT_EQ(t[0], 22);
    EXPECT_EQ(t[3], 5);      // digit index of "5"
    EXPECT_EQ(t[4], 63 - 10); // level from the volume
    // Its play position is where the event's timestamp falls in the schedule.
    RtpContext* c = ctx();
    uint16_t expected = uint16_t(c->schedulePosBase + start - c->scheduleTsBase);
    EXPECT_EQ(uint16_t(t[1] | t[2] << 8), expected);
    // The tone ends 800 samples after it started: the last stop entry.
    const Bytes& last = dsp_->tones.back();
    ASSERT_GE(last.size(), 9u);
    EXPECT_EQ(uint16_t(last[last.size() - 4] | last[last.size() - 3] << 8), uint16_t(expected + 800));
    EXPECT_EQ(last[last.size() - 2], 0);
    EXPECT_TRUE(traced("RTPL2 DTMF"));
    // Every request names the same key; the 3-byte blocks at 800 samples
    // later started nothing.
    for (auto& r : dsp_->tones) {
        EXPECT_EQ(r[3], 5);
        EXPECT_LT(uint16_t(uint16_t(r[1] | r[2] << 8) - expected), 800);
    }
}

// A tone request the pool cannot hold is asked for again once it has room:
// the event is not taken as requested.
TEST_F(RtpEventTest, AToneRequestTheEmptyPoolHeldBackGoesOutLater) {
    configuredLink(kEventConfig);
    run(1);
    uint16_t seq = 0;
    for (int i = 0; i < 40; ++i) {
        packet(rtpPacket(8, seq++, 160u * uint32_t(i), 0x55, Bytes(160, 0xD5)));
        run(1);
    }
    ASSERT_EQ(ctx()->playing, 1);
    const uint32_t start = 160 * 40;
    const Bytes ev = {5, 10, 0, 160};
    packet(rtpPacket(97, seq, start, 0x55, ev));
    packet(rtpPacket(97, seq, start, 0x55, ev));
    // Every clock read before a tone request finds the pool empty.
    dsp_->onClockQuery = [this] { takePool(); };
    run(2);
    dsp_->onClockQuery = nullptr;
    givePool();
    EXPECT_TRUE(dsp_->tones.empty());
    EXPECT_TRUE(traced("RTPL2 DTMF"));
    run(1);
    ASSERT_FALSE(dsp_->tones.empty());
    EXPECT_EQ(dsp_->tones[0][0], 22);
    EXPECT_EQ(dsp_->tones[0][3], 5);
}

TEST_F(RtpEventTest, ReceivedEventsNotToBePlayedDoNotHoldTheDelayAdaptation) {
    // Event parameters with bit 3: received events are not played.
    Bytes cfg = kEventConfig;
    cfg[cfg.size() - 2] = 0x08;
    configuredLink(cfg);
    run(1);
    uint16_t seq = 0;
    uint32_t ts = 0;
    auto voice = [&] {
        packet(rtpPacket(8, seq++, ts, 0x55, Bytes(160, 0xD5)));
        ts += 160;
    };
    for (int i = 0; i < 40; ++i) {
        voice();
        run(1);
    }
    ASSERT_EQ(ctx()->playing, 1);
    // "5" for 100 ms amid the voice.
    const uint32_t start = ts;
    for (int k = 1; k <= 5; ++k) {
        packet(rtpPacket(97, seq++, start, 0x55, {5, 10, uint8_t((160 * k) >> 8), uint8_t(160 * k)}));
        voice();
        run(1);
    }
    for (int i = 0; i < 20; ++i) {
        voice();
        run(1);
    }
    // No tone is requested, nothing stays scheduled, and a late report of
    // the DSP feeds the delay adaptation again.
    EXPECT_TRUE(dsp_->tones.empty());
    EXPECT_EQ(ctx()->inScheduled, kRtpNoEvent);
    const uint16_t weight = ctx()->histogramWeight;
    dsp_->late();
    pass();
    EXPECT_EQ(ctx()->histogramWeight, weight + 500);
}

TEST_F(RtpEventTest, EventsOfThePacketThatStartsTheSchedulePlay) {
    // A-law and telephone events, received also as redundant blocks (96).
    const Bytes cfg = {0x40, 0, 0, 0, 0, 0, 0, 6, 8, 8, 96, 32, 97, 34, 4, 8, 8, 97, 34,
                       10, 8, 4, 0xA0, 0, 0, 0, 34, 2, 0, 0};
    configuredLink(cfg);
    run(1);
    // Ten packets are buffered; the eleventh spans the largest delay and
    // starts the schedule. It alone carries "5" (800 samples from its own
    // timestamp), as a redundant block ahead of its voice.
    for (uint16_t i = 0; i < 10; ++i) packet(rtpPacket(8, i, 160u * i, 0x55, Bytes(160, 0xD5)));
    Bytes red = {0x80 | 97, 0, 0, 4, 8, 5, 10, 800 >> 8, 800 & 0xFF};
    red.insert(red.end(), 160, 0xD5);
    packet(rtpPacket(96, 10, 1600, 0x55, red));
    pass();
    ASSERT_EQ(ctx()->playing, 1);
    run(10);
    ASSERT_FALSE(dsp_->tones.empty());
    EXPECT_EQ(dsp_->tones[0][3], 5); // digit index of "5"
}

} // namespace
