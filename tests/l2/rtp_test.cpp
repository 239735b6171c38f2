// RTP layer 2: the Internet checksum, the configuration blocks and payload
// configuration, the frame kinds of the DSP, packet building with its UDP
// and IPv4 headers, and the checks of packets from the layer above.
#include "l2/inet_checksum.h"
#include "l2/rtp.h"
#include "tests/l2/l2_fixture.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <cctype>
#include <memory>

namespace {

TEST(InetChecksum, NumericalExampleAndChaining) {
    // The worked example of the Internet checksum's definition.
    const uint8_t bytes[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
    EXPECT_EQ(inet_fold(inet_sum(bytes, sizeof bytes)), 0xDDF2);
    EXPECT_EQ(inet_checksum(bytes, sizeof bytes), 0x220D);
    // Pieces of even length chain; an odd tail is padded with zero.
    EXPECT_EQ(inet_fold(inet_sum(bytes + 4, 4, inet_sum(bytes, 4))), 0xDDF2);
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(inet_fold(inet_sum(odd, 3)), 0x0402);
    // Carries fold back in.
    const uint8_t ones[] = {0xFF, 0xFF, 0x00, 0x01};
    EXPECT_EQ(inet_fold(inet_sum(ones, 4)), 0x0001);
}

// 28 bytes of IPv4 and UDP headers for the template: 127.0.0.1:5004 to
// 127.0.0.2:5006, identification 1, TTL 64.
const Bytes kIpUdp = {0x45, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 0x7F, 0x00,
                      0x00, 0x01, 0x7F, 0x00, 0x00, 0x02, 0x13, 0x8C, 0x13, 0x8E, 0x00, 0x00, 0x00, 0x00};

Bytes nlcBlock(uint8_t rxEncap, uint8_t txEncap, uint8_t rxOff, uint8_t txOff, const Bytes& tmpl, int tmplLen = -1) {
    Bytes b = {0, rxEncap, 0, txEncap, 0, rxOff, 0, txOff, 0, uint8_t(tmplLen < 0 ? tmpl.size() : size_t(tmplLen))};
    b.insert(b.end(), tmpl.begin(), tmpl.end());
    b[0] = uint8_t(b.size() - 1);
    return b;
}

Bytes dlcBlock(const Bytes& params, uint16_t skip = 0) {
    Bytes b = {0, 1, 2, 3, 4, 5, 6, uint8_t(skip), uint8_t(skip >> 8)};
    b.insert(b.end(), skip, 0xEE);
    b.insert(b.end(), params.begin(), params.end());
    b[0] = uint8_t(b.size() - 1);
    return b;
}

class RtpTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        rtp_dsp_caps = RtpDspCaps{0xFFFFFFFFu, RTP_DSP_CN | RTP_DSP_EVENTS};
        ctx_ = std::make_unique<RtpContext>();
        std::memset(&l2_, 0, sizeof l2_);
        l2_.upper_queue = &up_;
        l2_.link_flags = 0x01;
    }
    void TearDown() override {
        while (!msg_queue_empty(&up_)) msg_queue_free_head(&up_);
        rtp_dsp_caps = RtpDspCaps{};
        L2ProtoTest::TearDown();
    }
    // A link from its blocks and payload configuration.
    void link(const Bytes* dlc, const Bytes* nlc, const Bytes& cfg = {0x40, 0, 0, 0, 0, 0}) {
        rtp_parse_dlc(ctx(), dlc ? dlc->data() : nullptr);
        rtp_parse_nlc(ctx(), nlc ? nlc->data() : nullptr);
        rtp_init_context(ctx());
        rtp_configure(ctx(), cfg.data(), uint16_t(cfg.size()));
    }
    RtpContext* ctx() { return ctx_.get(); }
    // The packets sent up so far, taken off the upper queue.
    std::vector<Bytes> sent() {
        std::vector<Bytes> out;
        while (MsgBuf* m = msg_queue_pop(&up_)) {
            EXPECT_EQ(msg_code(m) & 0x0F, DL_DATA);
            Bytes b(msg_length(m));
            msg_read(m, b.data(), uint16_t(b.size()), nullptr);
            out.push_back(b);
            msg_free(m);
        }
        l2_.held_bytes = 0;
        return out;
    }
    // A coded frame of the DSP: clock, counter, kind, data, type 2.
    void frame(uint16_t clock, uint8_t counter, uint8_t kind, const Bytes& data) {
        Bytes f = {uint8_t(clock), uint8_t(clock >> 8), counter, kind};
        f.insert(f.end(), data.begin(), data.end());
        f.push_back(2);
        rtp_dsp_voice_frame(&l2_, ctx(), f.data(), uint16_t(f.size()));
    }

    std::unique_ptr<RtpContext> ctx_;
    L2Instance l2_;
    MsgList up_{};
};

// ---- configuration ---------------------------------------------------------------------------

TEST_F(RtpTest, DejitterParametersOfTheB2Block) {
    struct Case {
        Bytes block;
        uint16_t late, maxMs, minMs;
        const char* line;
    } cases[] = {
        {{9, 1, 2, 3, 4, 5, 6, 0, 0, 0x20}, 10, 200, 0, nullptr},       // 9 bytes: defaults
        {dlcBlock({0x20}), 10, 200, 0, nullptr},                          // one parameter byte
        {dlcBlock({0x20, 0}), 32, 200, 0, nullptr},                       // late ratio only
        {dlcBlock({0, 0, 5, 0}), 10, 20, 0, "Max dejitter delay too short, correcting 5 20"},
        {dlcBlock({10, 0, 100, 0, 0x2C, 1}), 10, 100, 100, "Min > Max dejitter delay, correcting 300 100"},
        {dlcBlock({0xE9, 3, 0xD0, 7, 0xD0, 7}, 3), 1000, 1000, 1000, "Max late packet ratio out of range, correcting 1001 1000"},
        {dlcBlock({1, 0, 0, 0, 0xD0, 7}), 1, 200, 200, "Min dejitter delay too long, correcting 2000 1000"},
    };
    for (auto& c : cases) {
        clearRecords();
        rtp_parse_dlc(ctx(), c.block.data());
        EXPECT_EQ(ctx()->maxLateRatio, c.late);
        EXPECT_EQ(ctx()->maxDelayMs, c.maxMs);
        EXPECT_EQ(ctx()->minDelayMs, c.minMs);
        if (c.line) {
            EXPECT_TRUE(traced(c.line)) << c.line;
        }
    }
    // 2000 ms min, 1000 max after the correction: min follows max.
    rtp_parse_dlc(ctx(), dlcBlock({0, 0, 0xD0, 7, 0xD0, 7}).data());
    EXPECT_EQ(ctx()->maxDelayMs, 1000);
    EXPECT_TRUE(traced("RTP_L2,"));
    EXPECT_TRUE(traced(": DLC"));
}

TEST_F(RtpTest, EncapsulationOfTheB3Block) {
    // Five bytes: the fields beyond them are 0.
    const Bytes five = {5, 2, 0, 0, 0, 7, 0x55, 0x55};
    rtp_parse_nlc(ctx(), five.data());
    EXPECT_EQ(ctx()->rxEncap, 2);
    EXPECT_EQ(ctx()->txEncap, 0);
    EXPECT_EQ(ctx()->rxHeaderOffset, 7);
    EXPECT_EQ(ctx()->txHeaderOffset, 0);
    EXPECT_EQ(ctx()->templateLength, 0);
    EXPECT_EQ(ctx()->headerLength, 12);
    EXPECT_TRUE(traced(": NLC 02 00 00 00 07"));

    Bytes ok = nlcBlock(2, 2, 0, 0, kIpUdp);
    rtp_parse_nlc(ctx(), ok.data());
    EXPECT_EQ(ctx()->templateLength, 28);
    EXPECT_EQ(ctx()->headerLength, 40);

    // Blocks whose template cannot be used are refused: nothing is taken.
    Bytes big(128, 0);
    Bytes cut = kIpUdp;
    cut.resize(20);
    Bytes farIp = kIpUdp;
    farIp[0] = 0x4F; // IHL 15: the UDP and RTP headers lie beyond the template
    Bytes shortIp = kIpUdp;
    shortIp[0] = 0x44; // IHL 4: less than an IPv4 header
    struct Case {
        Bytes block;
    } refused[] = {
        {nlcBlock(1, 1, 0, 0, big)},            // 137 + 1 bytes: longer than the template
        {nlcBlock(2, 2, 0, 0, cut, 28)},        // template length beyond the bytes given
        {nlcBlock(0, 0, 0, 0, Bytes(120, 0))},  // no room for the RTP header
        {nlcBlock(2, 2, 0, 0, farIp)},
        {nlcBlock(2, 2, 0, 0, shortIp)},
        {nlcBlock(1, 1, 30, 30, kIpUdp)},       // UDP header beyond the template
        {Bytes{5, 0, 0, 1, 0, 0}},             // UDP without a template
    };
    for (auto& c : refused) {
        clearRecords();
        rtp_parse_nlc(ctx(), c.block.data());
        EXPECT_TRUE(traced("RTPL2 NLC template refused"));
        EXPECT_EQ(ctx()->rxEncap, 0);
        EXPECT_EQ(ctx()->txEncap, 0);
        EXPECT_EQ(ctx()->templateLength, 0);
        EXPECT_EQ(ctx()->headerLength, 12);
    }
}

TEST_F(RtpTest, PayloadConfiguration) {
    link(nullptr, nullptr);
    // Only the first six bytes: the default maps.
    EXPECT_EQ(rtp_rx_codec(ctx(), 8), 8);
    EXPECT_EQ(rtp_tx_payload_type(ctx(), 8), 8);
    EXPECT_EQ(ctx()->configuredCodec, 8);
    EXPECT_EQ(ctx()->frameSize, 160);
    EXPECT_EQ(ctx()->codecOptions, 160);
    EXPECT_EQ(ctx()->headerLength, 12);
    EXPECT_TRUE(traced(": RTPCFG 40 00 00 00 00 00"));

    // A receive map empties the transmit map and the codec parameters.
    const Bytes rxOnly = {0x40, 0, 0, 0, 0, 0, 0, 4, 0, 0, 97, 34};
    EXPECT_EQ(rtp_configure(ctx(), rxOnly.data(), uint16_t(rxOnly.size())), 8);
    // The type looked up last before the new maps is looked up anew.
    EXPECT_EQ(rtp_rx_codec(ctx(), 8), -1);
    EXPECT_EQ(rtp_rx_codec(ctx(), 0), 0);
    EXPECT_EQ(rtp_rx_codec(ctx(), 97), 34);
    EXPECT_EQ(rtp_rx_codec(ctx(), 97), 34);
    EXPECT_EQ(rtp_tx_payload_type(ctx(), 8), -1);
    EXPECT_EQ(ctx()->eventFlags, 2);
    EXPECT_TRUE(traced("RTPL2 DTMF parms not found"));
    EXPECT_TRUE(traced("RTPL2 no primary payload found, using PCMA_8000"));

    // A transmit map without a payload type below 32: codec 8 with its line.
    clearRecords();
    const Bytes txHigh = {0x40, 0, 0, 0, 0, 0, 0, 0, 2, 96, 32};
    EXPECT_EQ(rtp_configure(ctx(), txHigh.data(), uint16_t(txHigh.size())), 8);
    EXPECT_TRUE(traced("RTPL2 no primary payload found, using PCMA_8000"));

    // Options, flags, SSRC, an RTP header and all three lists.
    clearRecords();
    const Bytes full = {0x40, 0, 0, 1, 0, 8, 1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 12, 0x80, 18, 0, 0, 0, 0,
                        0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 4, 18, 18, 13, 33, 4, 18, 18, 13, 33, 8, 18, 4, 0x11, 0,
                        0xA0, 0, 33, 2, 0, 0};
    EXPECT_EQ(rtp_configure(ctx(), full.data(), uint16_t(full.size())), 18);
    EXPECT_EQ(ctx()->linkOptions, 0x10000u);
    EXPECT_EQ(ctx()->optionFlags, 1u);
    EXPECT_EQ(ctx()->expectedSsrc, 0x11223344u);
    EXPECT_EQ(ctx()->txSsrc, 0xAABBCCDDu);
    EXPECT_EQ(ctx()->ssrcAnnounced, 1);
    EXPECT_EQ(ctx()->cnFlags, 3);
    EXPECT_EQ(ctx()->codecOptions, 0x11);
    EXPECT_EQ(ctx()->codecRate, 8000);
    EXPECT_EQ(ctx()->frameSize, 160);
    uint8_t cc[10];
    rtp_build_codec_config(ctx(), cc);
    EXPECT_EQ(Bytes(cc, cc + 10), (Bytes{32, 18, 0, 0, 160, 0, 0, 0, 0xE8, 3}));
    EXPECT_EQ(ctx()->codecDelay, 80);
}

TEST_F(RtpTest, PayloadConfigurationsThatDoNotFitAreRefused) {
    struct Case {
        const char* what;
        Bytes cfg;
    } cases[] = {
        {"maps of more than 256 bytes", [] {
             Bytes b = {0x40, 0, 0, 0, 0, 0, 0, 200};
             b.insert(b.end(), 200, 8);
             b.push_back(100);
             b.insert(b.end(), 100, 8);
             return b;
         }()},
        {"an RTP header past the template", [] {
             Bytes b = {0x40, 0, 0, 0, 0, 0, 130};
             b.insert(b.end(), 130, 0x80);
             return b;
         }()},
        {"an RTP header shorter than its fixed part", {0x40, 0, 0, 0, 0, 0, 4, 0x80, 8, 0, 0}},
        {"a map running past the end", {0x40, 0, 0, 0, 0, 0, 0, 6, 0, 0}},
    };
    for (auto& c : cases) {
        link(nullptr, nullptr);
        clearRecords();
        EXPECT_EQ(rtp_configure(ctx(), c.cfg.data(), uint16_t(c.cfg.size())), 8) << c.what;
        EXPECT_TRUE(traced("RTPL2 payload configuration refused")) << c.what;
        EXPECT_EQ(rtp_rx_codec(ctx(), 8), 8) << c.what;
        EXPECT_EQ(ctx()->headerLength, 12) << c.what;
        EXPECT_EQ(ctx()->headerTemplate[1], 8) << c.what;
    }
}

TEST_F(RtpTest, CodecsWithoutFrameSizeAreUnsupported) {
    link(nullptr, nullptr);
    // Codec 2 with frame size 1 rounds to 0; codec 14 with 4 as well; codec
    // 10 has no table row.
    const Bytes cfgs[] = {
        {0x40, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 6, 2, 4, 0, 0, 1, 0},
        {0x40, 0, 0, 0, 0, 0, 0, 0, 2, 14, 14, 6, 14, 4, 0, 0, 4, 0},
        {0x40, 0, 0, 0, 0, 0, 0, 0, 2, 10, 10},
    };
    for (auto& cfg : cfgs) {
        clearRecords();
        EXPECT_EQ(rtp_configure(ctx(), cfg.data(), uint16_t(cfg.size())), 8);
        EXPECT_TRUE(traced("RTPL2 Unsupported payload protocol"));
        EXPECT_EQ(ctx()->configuredCodec, 8);
        EXPECT_EQ(ctx()->codecRate, 8000);
        EXPECT_GT(ctx()->frameSize, 0);
    }
    EXPECT_FALSE(rtp_set_codec(ctx(), 11));
    // Codec 14 with 163 samples rounds down to 160.
    const Bytes g728 = {0x40, 0, 0, 0, 0, 0, 0, 0, 2, 14, 14, 6, 14, 4, 0, 0, 163, 0};
    EXPECT_EQ(rtp_configure(ctx(), g728.data(), uint16_t(g728.size())), 14);
    EXPECT_EQ(ctx()->frameSize, 160);
}

TEST_F(RtpTest, CodecModeWordsAndDelays) {
    link(nullptr, nullptr);
    struct Case {
        uint8_t codec;
        uint16_t options;
        uint16_t mode, delay;
    } cases[] = {
        {0, 0, 3, 356}, {8, 1, 2, 356}, {8, 2, 1, 0}, {14, 3, 0, 0}, {3, 0, 1, 160}, {30, 1, 0, 160},
        {18, 0, 3, 80}, {18, 1, 2, 80}, {18, 0x10, 1, 80}, {4, 0, 11, 200}, {4, 1, 3, 200},
        {4, 0x110, 13, 200}, {6, 0x1234, 0x1234, 0},
    };
    for (auto& c : cases) {
        ctx()->configuredCodec = c.codec;
        ctx()->codecOptions = c.options;
        uint8_t out[10];
        rtp_build_codec_config(ctx(), out);
        EXPECT_EQ(out[0], 32);
        EXPECT_EQ(out[1], c.codec);
        EXPECT_EQ(out[2] | out[3] << 8, c.mode) << int(c.codec) << " " << c.options;
        EXPECT_EQ(ctx()->codecDelay, c.delay) << int(c.codec);
    }
    // Event word: detection when events are sent, play-out when received.
    ctx()->codecOptions = 0;
    ctx()->eventFlags = 3;
    ctx()->eventParams = 0;
    uint8_t out[10];
    rtp_build_codec_config(ctx(), out);
    EXPECT_EQ(out[6], 3);
    ctx()->eventParams = 0x0C;
    rtp_build_codec_config(ctx(), out);
    EXPECT_EQ(out[6], 0);
    ctx()->eventParams = 0x10C;
    rtp_build_codec_config(ctx(), out);
    EXPECT_EQ(out[6], 1);
}

// ---- frames of the DSP -----------------------------------------------------------------------

TEST_F(RtpTest, FrameKinds) {
    link(nullptr, nullptr);
    auto g723 = [](std::initializer_list<int> sizes) {
        Bytes b;
        for (int s : sizes) {
            Bytes f(size_t(s), 0x10);
            f[0] = uint8_t(s == 24 ? 0 : s == 20 ? 1 : s == 4 ? 2 : 3);
            b.insert(b.end(), f.begin(), f.end());
        }
        return b;
    };
    struct Case {
        uint8_t kind;
        Bytes data;
        uint8_t codec;
        uint32_t samples;
        uint16_t send;
        bool silence;
    } cases[] = {
        {0, Bytes(160, 0xD5), 8, 160, 160, false},
        {1, Bytes(80, 0xFF), 0, 80, 80, false},
        {2, g723({24, 20, 4}), 4, 720, 48, false},
        {2, g723({24, 20, 4, 1}), 4, 960, 48, true},
        {2, g723({24, 1, 1, 1}), 4, 960, 24, true},
        {4, Bytes(5, 0), 4, 240, 4, true},
        {6, Bytes(80, 0), 2, 160, 80, false},
        {7, Bytes(40, 0), 14, 160, 40, false},
        {8, Bytes(12, 0), 18, 160, 12, false},
        {8, Bytes(13, 0), 18, 240, 12, true},
        {8, Bytes(21, 0), 18, 240, 20, true},
        {10, Bytes(3, 0), 18, 80, 2, true},
        {11, Bytes(34, 0), 3, 320, 33, true},
        {13, Bytes(2, 0), 3, 160, 1, true},
        {14, Bytes(28, 0), 30, 320, 28, false},
        {16, Bytes(1, 0), 30, 160, 0, true},
        {17, Bytes(31, 0), 31, 160, 31, false},
        {19, Bytes(2, 0), 31, 160, 1, true},
    };
    for (auto& c : cases) {
        Bytes f = {0, 0, 0, c.kind};
        f.insert(f.end(), c.data.begin(), c.data.end());
        f.push_back(2);
        RtpFrameClass fc;
        ASSERT_TRUE(rtp_classify_frame(ctx(), f.data(), uint16_t(f.size()), &fc)) << int(c.kind);
        EXPECT_EQ(fc.codec, c.codec) << int(c.kind);
        EXPECT_EQ(fc.samples, c.samples) << int(c.kind) << " " << c.data.size();
        EXPECT_EQ(fc.sendBytes, c.send) << int(c.kind) << " " << c.data.size();
        EXPECT_EQ(fc.silence, c.silence) << int(c.kind) << " " << c.data.size();
    }
    const Bytes unknown = {0, 0, 0, 9, 1, 2};
    RtpFrameClass fc;
    EXPECT_FALSE(rtp_classify_frame(ctx(), unknown.data(), uint16_t(unknown.size()), &fc));
    EXPECT_TRUE(traced("RTPL2 Unhandled packet type 09"));
}

// ---- sending ---------------------------------------------------------------------------------

uint16_t be16At(const Bytes& b, size_t at) {
    return uint16_t(b[at] << 8 | b[at + 1]);
}
uint32_t be32At(const Bytes& b, size_t at) {
    return uint32_t(be16At(b, at)) << 16 | be16At(b, at + 2);
}

TEST_F(RtpTest, PacketsInIpv4AndUdp) {
    Bytes nlc = nlcBlock(2, 2, 0, 0, kIpUdp);
    link(nullptr, &nlc);
    uint16_t seq = ctx()->txSeq;
    uint32_t ts = ctx()->txTimestamp;
    frame(1000, 1, 0, Bytes(160, 0x55));
    frame(1160, 2, 0, Bytes(161, 0x56)); // odd data length
    frame(1320, 3, 0, Bytes(160, 0x57));
    auto pk = sent();
    ASSERT_EQ(pk.size(), 3u);
    const Bytes& p = pk[0];
    ASSERT_EQ(p.size(), 200u);
    EXPECT_EQ(be16At(p, 2), 200);      // IPv4 total length
    EXPECT_EQ(be16At(p, 24), 180);     // UDP length
    EXPECT_EQ(p[28], 0x80);
    EXPECT_EQ(p[29], 8);
    for (size_t i = 0; i < pk.size(); ++i) {
        const Bytes& q = pk[i];
        EXPECT_EQ(inet_fold(inet_sum(q.data(), 20)), 0xFFFF);
        uint16_t udpLen = be16At(q, 24);
        EXPECT_EQ(udpLen, q.size() - 20);
        uint32_t pseudo = inet_sum(q.data() + 12, 8) + 17 + udpLen;
        EXPECT_EQ(inet_fold(inet_sum(q.data() + 20, udpLen, pseudo)), 0xFFFF) << i;
        EXPECT_EQ(be16At(q, 30), uint16_t(seq + i));
    }
    // The first frame advances by its samples, later ones by the DSP clock.
    EXPECT_EQ(be32At(pk[0], 32), ts + 160);
    EXPECT_EQ(be32At(pk[1], 32), ts + 320);
    EXPECT_EQ(be32At(pk[2], 32), ts + 480);
    EXPECT_EQ(ctx()->packetsSent, 3u);
    EXPECT_EQ(ctx()->octetsSent, 481u);
    EXPECT_EQ(ctx()->lastTimestampSent, ts + 480);
    // The checks of the receiving side accept them.
    ctx()->rxEncap = 2;
    ctx()->optionFlags = 2;
    RtpRxPacket rx;
    ASSERT_TRUE(rtp_check_packet(ctx(), pk[1].data(), uint16_t(pk[1].size()), &rx));
    EXPECT_EQ(rx.payloadOffset, 40);
    EXPECT_EQ(rx.payloadLength, 161);
    EXPECT_EQ(rx.codec, 8);
}

TEST_F(RtpTest, UdpEncapsulationKeepsTheTemplatesChecksum) {
    Bytes udp(kIpUdp.begin() + 20, kIpUdp.end());
    udp[6] = 0x12;
    udp[7] = 0x34;
    Bytes nlc = nlcBlock(1, 1, 0, 0, udp);
    link(nullptr, &nlc);
    frame(0, 0, 0, Bytes(20, 0xD5));
    auto pk = sent();
    ASSERT_EQ(pk.size(), 1u);
    EXPECT_EQ(pk[0].size(), 40u);
    EXPECT_EQ(be16At(pk[0], 4), 40);
    EXPECT_EQ(be16At(pk[0], 6), 0x1234);
}

TEST_F(RtpTest, MarkerAfterSilenceAndComfortNoise) {
    // Comfort noise in the transmit map (payload type 13) with parameters.
    const Bytes cfg = {0x40, 0, 0, 0, 0, 0, 0, 4, 8, 8, 13, 33, 4, 8, 8, 13, 33, 4, 33, 2, 0, 0};
    link(nullptr, nullptr, cfg);
    frame(0, 0, 0, Bytes(160, 1));
    frame(160, 1, 2 + 2, Bytes(5, 0)); // G.723.1 silence frame: 4 bytes sent as PT 4
    frame(320, 2, 0, Bytes(160, 1));
    frame(480, 3, 5, Bytes(2, 7));      // comfort noise after speech: sent
    frame(640, 4, 5, Bytes(2, 7));      // and the next one not
    frame(800, 5, 0, Bytes(160, 1));
    auto pk = sent();
    ASSERT_EQ(pk.size(), 5u);
    EXPECT_EQ(pk[0][1], 8);
    EXPECT_EQ(pk[1][1], 4);
    EXPECT_EQ(pk[2][1], 0x88);
    EXPECT_EQ(pk[3][1], 13);
    EXPECT_EQ(pk[3].size(), 14u);
    EXPECT_EQ(pk[4][1], 0x88);
    // Timestamps follow the DSP clock across the gap.
    EXPECT_EQ(be32At(pk[4], 4) - be32At(pk[0], 4), 800u);

    // With link option bit 16 every comfort-noise frame goes out.
    Bytes all = cfg;
    all[3] = 1;
    link(nullptr, nullptr, all);
    frame(0, 0, 0, Bytes(160, 1));
    frame(160, 1, 5, Bytes(2, 7));
    frame(320, 2, 5, Bytes(2, 7));
    EXPECT_EQ(sent().size(), 3u);

    // Without comfort noise in the map a kind-5 frame is silence: its last
    // byte dropped, sent as PT 19, and the next voice carries the marker.
    link(nullptr, nullptr);
    frame(0, 0, 5, Bytes(3, 7));
    frame(160, 1, 0, Bytes(160, 1));
    auto q = sent();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0][1], 19);
    EXPECT_EQ(q[0].size(), 14u);
    EXPECT_EQ(q[1][1], 0x88);
}

TEST_F(RtpTest, PacketsAreHeldBackWhileCongestedOrDown) {
    link(nullptr, nullptr);
    uint16_t seq = ctx()->txSeq;
    l2_.congested = 1;
    frame(0, 0, 0, Bytes(160, 1));
    l2_.congested = 0;
    l2_.link_flags = 0;
    frame(160, 1, 0, Bytes(160, 1));
    EXPECT_TRUE(sent().empty());
    l2_.link_flags = 1;
    // 20 packets of 172 bytes pass the 3000 held bytes: congested.
    for (int i = 0; i < 20; ++i) frame(uint16_t(320 + 160 * i), uint8_t(2 + i), 0, Bytes(160, 1));
    EXPECT_TRUE(l2_.congested);
    auto pk = sent();
    ASSERT_FALSE(pk.empty());
    EXPECT_EQ(be16At(pk[0], 2), uint16_t(seq + 2)); // the sequence advanced for the dropped ones
}

// ---- receiving -------------------------------------------------------------------------------

Bytes rtpPacket(uint8_t b0, uint8_t b1, uint32_t ssrc, const Bytes& rest) {
    Bytes p = {b0, b1, 0x12, 0x34, 0, 0, 0x10, 0, uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8),
               uint8_t(ssrc)};
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

TEST_F(RtpTest, ReceiveChecks) {
    // Receive map: 8 -> PCMA, 96 -> RED, 97 -> events.
    const Bytes cfg = {0x40, 0, 0, 0, 0, 0, 0, 6, 8, 8, 96, 32, 97, 34, 2, 8, 8};
    link(nullptr, nullptr, cfg);
    struct Case {
        const char* what;
        Bytes packet;
        const char* line; // null: accepted
        uint16_t payloadOffset, payloadLength;
    } cases[] = {
        {"plain", rtpPacket(0x80, 8, 1, Bytes(160, 0)), nullptr, 12, 160},
        {"version 1", rtpPacket(0x40, 8, 1, Bytes(10, 0)), "RTPL2 invalid packet fields 40 08", 0, 0},
        {"sender report", rtpPacket(0x80, 0xC8, 1, Bytes(10, 0)), "RTPL2 invalid packet fields 80 c8", 0, 0},
        {"receiver report", rtpPacket(0x81, 0xC9, 1, Bytes(10, 0)), "RTPL2 invalid packet fields 81 c9", 0, 0},
        {"short header", Bytes{0x80, 8, 0, 0, 0}, "RTPL2 invalid packet 12 5", 0, 0},
        {"short CSRCs", rtpPacket(0x82, 8, 1, Bytes(4, 0)), "RTPL2 invalid packet 20 16", 0, 0},
        {"short extension header", rtpPacket(0x90, 8, 1, Bytes(2, 0)), "RTPL2 invalid packet 16 14", 0, 0},
        {"short extension", rtpPacket(0x90, 8, 1, Bytes{0xBE, 0xDE, 0, 2, 1, 2, 3}), "RTPL2 invalid packet 24 19", 0, 0},
        {"extension", rtpPacket(0x90, 8, 1, Bytes{0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 9, 9}), nullptr, 20, 2},
        {"padding 3", rtpPacket(0xA0, 8, 1, Bytes{1, 2, 3, 4, 5, 0, 0, 3}), nullptr, 12, 5},
        {"padding past payload", rtpPacket(0xA0, 8, 1, Bytes{1, 2, 9}), "RTPL2 invalid packet 21 15", 0, 0},
        {"padding without payload", rtpPacket(0xA0, 8, 1, Bytes{}), "RTPL2 invalid packet 13 12", 0, 0},
        {"RED", rtpPacket(0x80, 96, 1, Bytes{0xE1, 0x00, 0xA0, 0x04, 97, 1, 2, 3, 4, 5, 6}), nullptr, 21, 2},
        {"RED header past the end", rtpPacket(0x80, 96, 1, Bytes{0xE1, 0x00}), "RTPL2 invalid packet 16 14", 0, 0},
        {"RED blocks past the end", rtpPacket(0x80, 96, 1, Bytes{0xE1, 0x00, 0xA0, 0x10, 97, 1}), "RTPL2 invalid packet 33 18", 0, 0},
        {"RED without final header", rtpPacket(0x80, 96, 1, Bytes{}), "RTPL2 invalid packet 13 12", 0, 0},
    };
    for (auto& c : cases) {
        clearRecords();
        RtpRxPacket rx;
        bool ok = rtp_check_packet(ctx(), c.packet.data(), uint16_t(c.packet.size()), &rx);
        EXPECT_EQ(ok, c.line == nullptr) << c.what;
        if (c.line) {
            EXPECT_TRUE(traced(c.line)) << c.what << ": " << c.line;
            EXPECT_TRUE(traced("RTP_L2,")) << c.what;
        } else {
            EXPECT_EQ(rx.payloadOffset, c.payloadOffset) << c.what;
            EXPECT_EQ(rx.payloadLength, c.payloadLength) << c.what;
        }
    }
    RtpRxPacket rx;
    Bytes red = rtpPacket(0x80, 0xE0, 1, Bytes{0xE1, 0x00, 0xA0, 0x04, 97, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(rtp_check_packet(ctx(), red.data(), uint16_t(red.size()), &rx));
    EXPECT_EQ(rx.payloadType, 0x80 | 97);
    EXPECT_EQ(rx.codec, 34);
    ASSERT_EQ(rx.redCount, 1);
    EXPECT_EQ(rx.red[0].payloadType, 97);
    EXPECT_EQ(rx.red[0].timestampOffset, 40);
    EXPECT_EQ(rx.red[0].offset, 17);
    EXPECT_EQ(rx.red[0].length, 4);

    // An unknown SSRC with option bit 0.
    ctx()->optionFlags = 1;
    ctx()->expectedSsrc = 0x01020304;
    clearRecords();
    Bytes other = rtpPacket(0x80, 8, 0xCAFEBABE, Bytes(10, 0));
    EXPECT_FALSE(rtp_check_packet(ctx(), other.data(), uint16_t(other.size()), &rx));
    EXPECT_TRUE(traced("RTPL2 unknown SSRC packet cafebabe 01020304"));
    Bytes known = rtpPacket(0x80, 8, 0x01020304, Bytes(10, 0));
    EXPECT_TRUE(rtp_check_packet(ctx(), known.data(), uint16_t(known.size()), &rx));
}

TEST_F(RtpTest, ReceiveChecksOfIpv4AndUdp) {
    Bytes nlc = nlcBlock(2, 2, 4, 0, kIpUdp);
    link(nullptr, &nlc);
    frame(0, 0, 0, Bytes(21, 0x33));
    auto pk = sent();
    ASSERT_EQ(pk.size(), 1u);
    Bytes good = {9, 9, 9, 9}; // the receive header offset skips 4 bytes
    good.insert(good.end(), pk[0].begin(), pk[0].end());
    ctx()->optionFlags = 2;
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        const char* line;
    } cases[] = {
        {"good", 0, 9, nullptr},
        {"IPv4 checksum", 4 + 10, 0x00, "RTPL2 wrong IP checksum packet"},
        {"UDP checksum", 4 + 27, 0x00, "RTPL2 wrong UDP checksum packet"},
        {"data", 4 + 45, 0x34, "RTPL2 wrong UDP checksum packet"},
    };
    for (auto& c : cases) {
        Bytes p = good;
        p[c.at] = c.value;
        clearRecords();
        RtpRxPacket rx;
        EXPECT_EQ(rtp_check_packet(ctx(), p.data(), uint16_t(p.size()), &rx), c.line == nullptr) << c.what;
        if (c.line) {
            EXPECT_TRUE(traced(c.line)) << c.what;
        }
    }
    // A datagram sent without a UDP checksum is dropped when checks are on.
    Bytes zero = good;
    zero[4 + 26] = zero[4 + 27] = 0;
    RtpRxPacket rx;
    clearRecords();
    EXPECT_FALSE(rtp_check_packet(ctx(), zero.data(), uint16_t(zero.size()), &rx));
    EXPECT_TRUE(traced("RTPL2 wrong UDP checksum packet"));
    // Without option bit 1 nothing is verified.
    ctx()->optionFlags = 0;
    EXPECT_TRUE(rtp_check_packet(ctx(), zero.data(), uint16_t(zero.size()), &rx));
    EXPECT_EQ(rx.payloadOffset, 4 + 40);
    // Short datagrams.
    ctx()->optionFlags = 2;
    clearRecords();
    EXPECT_FALSE(rtp_check_packet(ctx(), good.data(), 23, &rx));
    EXPECT_TRUE(traced("RTPL2 invalid packet 24 23"));
    clearRecords();
    EXPECT_FALSE(rtp_check_packet(ctx(), good.data(), 40, &rx));
    EXPECT_TRUE(traced("RTPL2 invalid packet 44 40"));
}

// The change indications of received packets, packet by packet: a source
// once counted, a codec other than the active one on every packet (also
// after a run of packets that changed nothing, when the active codec changes
// under them), a payload type once. A step with a codec first sets it up as
// the play-out would.
TEST_F(RtpTest, ChangeIndicationsOfReceivedPackets) {
    // Receive map: 0 -> PCMU, 8 -> PCMA, 18 -> G.729.
    link(nullptr, nullptr, {0x40, 0, 0, 0, 0, 0, 0, 6, 0, 0, 8, 8, 18, 18, 2, 8, 8});
    // The payload types of the receive map count as seen: payload type 18
    // is taken out again, so that its first packet is one not seen before.
    ctx()->payloadTypesSeen[18 >> 3] = uint8_t(ctx()->payloadTypesSeen[18 >> 3] & ~(1u << (18 & 7)));
    struct Step {
        int setCodec; // -1: none
        uint8_t pt;
        uint16_t seq;
        uint32_t ssrc;
        uint32_t bits; // of the indication, 0: none
    } steps[] = {
        {-1, 8, 1, 0xA, 0}, // a new source is counted after its probation
        {-1, 8, 2, 0xA, 0},
        {-1, 8, 3, 0xA, 1},
        {-1, 8, 4, 0xA, 0},
        {-1, 8, 5, 0xA, 0},
        {0, 8, 6, 0xA, 2}, // the active codec changed between two packets
        {-1, 8, 7, 0xA, 2},
        {8, 8, 8, 0xA, 0},
        {-1, 0, 9, 0xA, 2},
        {-1, 8, 10, 0xA, 0},
        {-1, 18, 11, 0xA, 6},
        {-1, 18, 12, 0xA, 2},
        {-1, 8, 100, 0xB, 0}, // another source
        {-1, 8, 101, 0xB, 0},
        {-1, 8, 102, 0xB, 1},
        {-1, 8, 103, 0xB, 0},
        {-1, 8, 13, 0xA, 0}, // the first source again: new once more
        {-1, 8, 14, 0xA, 0},
        {-1, 8, 15, 0xA, 1},
        {-1, 8, 16, 0xA, 0},
    };
    for (const Step& s : steps) {
        if (s.setCodec >= 0) {
            ASSERT_TRUE(rtp_set_codec(ctx(), uint8_t(s.setCodec)));
        }
        Bytes p = rtpPacket(0x80, s.pt, s.ssrc, Bytes(20, 0xD5));
        p[2] = uint8_t(s.seq >> 8);
        p[3] = uint8_t(s.seq);
        p[7] = uint8_t(s.seq);
        MsgBuf* m = msg_from_bytes(p.data(), uint16_t(p.size()), nullptr, 0);
        ASSERT_NE(m, nullptr);
        rtp_receive_packet(&l2_, ctx(), m);
        uint32_t bits = 0;
        int indications = 0;
        while (MsgBuf* u = msg_queue_pop(&up_)) {
            Bytes b(msg_length(u));
            msg_read(u, b.data(), uint16_t(b.size()), nullptr);
            if ((msg_code(u) & 0x0F) == DL_CONTROL && b.size() == 10 && b[0] == 0x41) {
                bits = uint32_t(b[1]) | uint32_t(b[2]) << 8 | uint32_t(b[3]) << 16 | uint32_t(b[4]) << 24;
                ++indications;
            }
            msg_free(u);
        }
        l2_.held_bytes = 0;
        EXPECT_EQ(indications, s.bits ? 1 : 0) << "sequence " << s.seq;
        EXPECT_EQ(bits, s.bits) << "sequence " << s.seq;
    }
}

// tshark reads the built packets as raw IPv4 and checks both checksums.
TEST_F(RtpTest, TsharkAcceptsBuiltPackets) {
    TSHARK_REQUIRE();
    Bytes nlc = nlcBlock(2, 2, 0, 0, kIpUdp);
    link(nullptr, &nlc);
    frame(0, 0, 0, Bytes(160, 0xD5));
    frame(160, 1, 0, Bytes(161, 0x55));
    frame(320, 2, 4, Bytes(5, 0));
    frame(480, 3, 0, Bytes(160, 0xD5));
    auto pk = sent();
    ASSERT_EQ(pk.size(), 4u);
    tshark::TempDir dir;
    std::string file = dir.file("rtp.pcap");
    ASSERT_TRUE(tshark::writePcap(file, 101, pk));
    std::string out = tshark::run("tshark -r " + file +
                                  " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -d udp.port==5006,rtp"
                                  " -T fields -e ip.len -e udp.length -e ip.checksum.status -e udp.checksum.status"
                                  " -e rtp.seq -e rtp.timestamp -e rtp.marker -e rtp.p_type 2>&1");
    std::vector<std::string> lines;
    for (const std::string& l : tshark::lines(out))
        if (!l.empty() && std::isdigit(static_cast<unsigned char>(l[0]))) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << out;
    uint16_t seq = be16At(pk[0], 30);
    uint32_t ts = be32At(pk[0], 32);
    const char* sizes[] = {"200\t180", "201\t181", "44\t24", "200\t180"};
    const char* marker[] = {"0", "0", "0", "1"};
    const char* pt[] = {"8", "8", "4", "8"};
    uint32_t tsSteps[] = {0, 160, 320, 480};
    for (size_t i = 0; i < 4; ++i) {
        std::string want = std::string(sizes[i]) + "\t1\t1\t" + std::to_string(uint16_t(seq + i)) + "\t" +
                           std::to_string(ts + tsSteps[i]) + "\t" + marker[i] + "\t" + pt[i];
        EXPECT_EQ(lines[i], want) << out;
    }
}

} // namespace

namespace {

// ---- dejitter arithmetic ---------------------------------------------------------------------

TEST_F(RtpTest, TargetDelayAnchors) {
    link(nullptr, nullptr);
    ASSERT_TRUE(rtp_set_codec(ctx(), 8));
    ctx()->frameSize = 160;
    EXPECT_EQ(ctx()->weightMax, 11000);
    EXPECT_EQ(rtp_late_level(10), 12);
    EXPECT_EQ(rtp_delay_factor(10), 26);
    EXPECT_EQ(rtp_target_delay(ctx(), 40), 104u);
    EXPECT_EQ(rtp_target_delay(ctx(), 0), ctx()->minDelay);
    EXPECT_EQ(rtp_target_delay(ctx(), 10000), 1600u); // maxDelay: 200 ms
    EXPECT_EQ(rtp_late_level(1000), 32);
    EXPECT_EQ(rtp_delay_factor(1000), 0);
    EXPECT_EQ(rtp_late_level(0), 0);
    EXPECT_EQ(rtp_delay_factor(0), 34);
    EXPECT_EQ(rtp_isqrt(720), 26u);
    EXPECT_EQ(rtp_isqrt(1u << 20), 1024u);
}

TEST_F(RtpTest, ClockConversions) {
    link(nullptr, nullptr);
    ctx()->codecRate = 8000;
    ctx()->streamRate = 16000;
    ctx()->scheduleTsBase = 1000;
    ctx()->reorderTsBase = 1000;
    // k = 2 relative to the base: B + floor((T - 2B) / 2).
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 2000), 1000u);
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 2320), 1160u);
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 1999), 999u); // towards minus infinity
    EXPECT_EQ(rtp_ts_to_codec_save(ctx(), 2321), 1160u);
    EXPECT_EQ(ctx()->lastRawTimestamp, 2321u);
    ctx()->streamRate = 8000;
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 12345), 12345u);
    ctx()->codecRate = 16000;
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 100), 200u);
    EXPECT_EQ(rtp_dsp_to_codec(ctx(), 100), 200u);
    // A rate of 0 converts nothing rather than dividing by it.
    ctx()->streamRate = 0;
    EXPECT_EQ(rtp_ts_to_codec(ctx(), 77), 77u);
}

TEST_F(RtpTest, FrameDurationsAndRateEstimates) {
    auto g723 = [](Bytes b) { return rtp_payload_samples(4, b.data(), uint32_t(b.size())); };
    Bytes f24(24, 0), f20(20, 1), f4(4, 2);
    Bytes two = f24;
    two.insert(two.end(), f20.begin(), f20.end());
    EXPECT_EQ(g723(two), 480);
    EXPECT_EQ(g723(f4), 0);
    EXPECT_EQ(g723(Bytes(23, 0)), -1);
    const uint8_t z[40] = {};
    struct Case {
        uint8_t codec;
        uint32_t n;
        int32_t samples;
    } cases[] = {{8, 160, 160}, {0, 80, 80}, {2, 80, 160}, {3, 33, 160}, {3, 34, 160}, {14, 40, 160},
                 {18, 20, 160}, {18, 12, 0}, {18, 13, -1}, {30, 28, 320}, {31, 31, 160}, {33, 5, 0}, {9, 10, -1}};
    for (auto& c : cases) EXPECT_EQ(rtp_payload_samples(c.codec, z, c.n), c.samples) << int(c.codec) << " " << c.n;
    // A sender stamping 16000 per second for 160-sample frames.
    EXPECT_EQ(rtp_rate_estimate(8000, 320, 160), 16000);
    // Timestamps that do not advance, or a rate beyond 16 bits, are no rate.
    EXPECT_EQ(rtp_rate_estimate(8000, 0, 160), 0);
    EXPECT_EQ(rtp_rate_estimate(8000, 2000, 160), 0);
    EXPECT_EQ(rtp_rate_estimate(8000, 320, 0), 0);
    EXPECT_EQ(rtp_rate_estimate(8000, 320, -1), 0);
}

} // namespace
