// Two RTP links (A and B, B2 code 13) joined through a network model with
// delay, jitter, burst loss, reordering and duplicates: 30 s of A-law from
// A's DSP reach B's DSP in sequence with strictly increasing play times, a
// digit held at A arrives at B as tone requests at its play position, and
// B's report record agrees with the reception statistics of RFC 3550's
// appendix (sequence validation, loss, jitter) run on the same arrivals.
#include "l2/inet_checksum.h"
#include "l2/rtp.h"
#include "tests/l2/l2_fixture.h"
#include "tests/support/dsp_voice.h"
#include "tests/support/rtp_network.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace {

using softtest::DspVoice;

// The reception statistics as RFC 3550's appendix gives them
// (A.1 source validation and sequence tracking, A.3 loss, A.8 jitter), with
// this link's values: a new source is validated by two more packets in
// sequence, a packet up to 3001 ahead is in order, and the cumulative loss is
// clamped at -1.
struct Rfc3550Oracle {
    static constexpr uint32_t kMaxDropout = 3002;
    static constexpr uint32_t kMaxMisorder = 100;
    static constexpr uint32_t kSeqMod = 1 << 16;
    bool haveSource = false;
    uint32_t ssrc = 0;
    uint16_t max_seq = 0;
    uint32_t cycles = 0, base_seq = 0, bad_seq = 0, probation = 0, received = 0;
    uint32_t expected_prior = 0, received_prior = 0;
    int32_t transit = 0;
    double jitter = 0;

    void init_seq(uint16_t seq) {
        base_seq = seq;
        max_seq = seq;
        bad_seq = kSeqMod + 1;
        cycles = 0;
        received = 0;
        received_prior = 0;
        expected_prior = 0;
        jitter = 0;
    }
    // True when the packet counts.
    bool update_seq(uint16_t seq) {
        uint16_t udelta = uint16_t(seq - max_seq);
        if (probation) {
            if (seq == uint16_t(max_seq + 1)) {
                probation--;
                max_seq = seq;
                if (probation == 0) {
                    init_seq(seq);
                    return true;
                }
            } else {
                probation = 1;
                max_seq = seq;
            }
            return false;
        } else if (udelta < kMaxDropout) {
            if (udelta && seq < max_seq) cycles += kSeqMod;
            if (udelta) max_seq = seq;
        } else if (udelta <= kSeqMod - kMaxMisorder) {
            if (seq == bad_seq) {
                init_seq(seq);
            } else {
                bad_seq = (uint32_t(seq) + 1) & (kSeqMod - 1);
                return false;
            }
        }
        return true;
    }
    void packet(uint32_t source, uint16_t seq, uint32_t ts, uint32_t arrival) {
        if (!haveSource || source != ssrc) {
            haveSource = true;
            ssrc = source;
            max_seq = seq;
            probation = 2;
            bad_seq = kSeqMod + 1;
            transit = int32_t(arrival - ts);
            return;
        }
        bool validated = probation == 1 && seq == uint16_t(max_seq + 1);
        if (!update_seq(seq)) return;
        ++received;
        int32_t t = int32_t(arrival - ts);
        if (validated) transit = t;
        int32_t d = t - transit;
        transit = t;
        jitter += (1.0 / 16.0) * (std::abs(double(d)) - jitter);
    }
};

// Telephone events both ways, RED received, and an SSRC in the header sent.
Bytes demoConfig(uint32_t ssrc) {
    Bytes c = {0x40, 0, 0, 0, 0, 0, 12, 0x80, 0x08, 0, 0, 0, 0, 0, 0,
               uint8_t(ssrc >> 24), uint8_t(ssrc >> 16), uint8_t(ssrc >> 8), uint8_t(ssrc)};
    const Bytes maps = {6, 8, 8, 97, 34, 96, 32, 4, 8, 8, 97, 34, 10, 8, 4, 0xA0, 0, 0, 0, 34, 2, 0, 0};
    c.insert(c.end(), maps.begin(), maps.end());
    return c;
}

uint32_t be32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// A packet of encapsulation 0 in IPv4 and UDP (127.0.0.1:5004 to
// 127.0.0.2:5006), both checksums filled.
Bytes ipv4Udp(const Bytes& rtp) {
    uint16_t udpLen = uint16_t(8 + rtp.size());
    Bytes p = {0x45, 0, uint8_t((20 + udpLen) >> 8), uint8_t(20 + udpLen), 0, 1, 0, 0, 64, 17, 0, 0, 127, 0, 0, 1,
               127, 0, 0, 2, 0x13, 0x8C, 0x13, 0x8E, uint8_t(udpLen >> 8), uint8_t(udpLen), 0, 0};
    p.insert(p.end(), rtp.begin(), rtp.end());
    uint16_t ip = inet_checksum(p.data(), 20);
    p[10] = uint8_t(ip >> 8);
    p[11] = uint8_t(ip);
    uint32_t pseudo = inet_sum(p.data() + 12, 8) + 17 + udpLen;
    uint16_t udp = uint16_t(~inet_fold(inet_sum(p.data() + 20, udpLen, pseudo)));
    if (udp == 0) udp = 0xFFFF;
    p[26] = uint8_t(udp >> 8);
    p[27] = uint8_t(udp);
    return p;
}

class RtpDemoTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(4, 8192, 0, 0);
        rtp_dsp_caps = RtpDspCaps{0xFFFFFFFFu, RTP_DSP_CN | RTP_DSP_EVENTS};
        a_ = newResource(1);
        b_ = newResource(2);
        dspA_ = std::make_unique<DspVoice>(&provider(), a_);
        dspB_ = std::make_unique<DspVoice>(&provider(), b_);
    }
    void TearDown() override {
        ua_.release();
        ub_.release();
        dspA_.reset();
        dspB_.reset();
        rtp_dsp_caps = RtpDspCaps{};
        L2ProtoTest::TearDown();
    }
    uint8_t a_ = 0, b_ = 0;
    std::unique_ptr<DspVoice> dspA_, dspB_;
    std::vector<Bytes> capture_;          // the packets B received
    std::vector<uint32_t> arrivalClock_;  // B's DSP clock at each
    softtest::DlUser ua_, ub_;
};

TEST_F(RtpDemoTest, ThirtySecondsOfALawThroughAJitteryLossyNetwork) {
    ASSERT_TRUE(ua_.attachB(a_, 13));
    ASSERT_TRUE(ub_.attachB(b_, 13));
    dspA_->switchOn();
    dspB_->switchOn();
    pass();
    ua_.request(DL_CONTROL, demoConfig(0x11223344));
    ub_.request(DL_CONTROL, demoConfig(0x55667788));
    pass(2);

    softtest::RtpNetwork::Params np;
    np.seed = 7;
    np.delayMs = 40;
    np.jitterMs = 6;
    np.goodToBad = 0.01;
    np.badToGood = 0.4;
    np.lossBad = 0.6;
    np.duplicate = 0.005;
    softtest::RtpNetwork net(np);
    Rfc3550Oracle oracle;

    const uint64_t kTalkMs = 30000;
    const uint64_t kDigitMs = 10000;
    const uint16_t five = 5 | 10 << 8;
    size_t taken = 0;
    int16_t stepAtHighJitter = 0;
    std::vector<std::pair<uint32_t, uint64_t>> sentTimes; // RTP timestamp, ms
    for (uint64_t ms = 0; ms < kTalkMs + 600; ++ms) {
        // The jitter rises for the middle ten seconds and falls again.
        net.params.jitterMs = ms < 10000 ? 4 : ms < 20000 ? 25 : 2;
        if (ms % 20 == 0) {
            if (ms < kTalkMs) dspA_->coded(0, Bytes(160, uint8_t(0xD5 ^ (ms / 20))));
            dspB_->timeReport();
        }
        // The digit "5" held for 100 ms, reported every 20 ms.
        if (ms >= kDigitMs && ms <= kDigitMs + 100 && (ms - kDigitMs) % 20 == 0) {
            uint32_t t = dspA_->clock();
            Bytes ind = {23, uint8_t(t), uint8_t(t >> 8)};
            uint16_t w = ms < kDigitMs + 100 ? five : 0;
            ind.push_back(uint8_t(w));
            ind.push_back(uint8_t(w >> 8));
            softtest::softChannelIndicate(&provider(), a_, ind);
        }
        if (ms == 20000) stepAtHighJitter = rtp_area(ub_.l2).ctx->stepSum;
        settle(1);
        pass();
        for (; taken < ua_.got.size(); ++taken) {
            if (ua_.got[taken].code != DL_DATA) continue;
            net.send(ms, ua_.got[taken].data);
            sentTimes.emplace_back(be32(ua_.got[taken].data, 4), ms);
        }
        for (auto& p : net.arrivals(ms)) {
            capture_.push_back(p);
            arrivalClock_.push_back(dspB_->clock());
            ub_.request(DL_DATA, p);
            oracle.packet(be32(p, 8), uint16_t(p[2] << 8 | p[3]), be32(p, 4), dspB_->clock());
            pass();
        }
        dspB_->collect();
    }
    RtpContext* cb = rtp_area(ub_.l2).ctx;
    ASSERT_NE(cb, nullptr);

    // The network lost and duplicated some; B played nearly all that came.
    EXPECT_GT(net.lost, 0u);
    uint32_t arrived = net.sent - net.lost;
    const auto& played = dspB_->played;
    EXPECT_GT(played.size(), size_t(arrived) * 9 / 10) << "sent " << net.sent << " lost " << net.lost;
    for (size_t i = 1; i < played.size(); ++i) {
        EXPECT_GT(int16_t(uint16_t(played[i].playTime - played[i - 1].playTime)), 0) << i;
        EXPECT_GT(int8_t(uint8_t(played[i].seq - played[i - 1].seq)), 0) << i;
    }
    EXPECT_LT(cb->lateCount, arrived * 3 / 100) << "late " << cb->lateCount;
    // The delay stepped up with the jitter and down again after it.
    EXPECT_GT(stepAtHighJitter, 0);
    EXPECT_LT(cb->stepSum, stepAtHighJitter);

    // The digit: tone requests for "5" only, one run of 100 ms from its play
    // position.
    ASSERT_FALSE(dspB_->tones.empty());
    uint16_t first = 0, last = 0;
    bool haveFirst = false;
    for (const Bytes& t : dspB_->tones) {
        ASSERT_EQ((t.size() - 1) % 4, 0u);
        for (size_t at = 1; at + 4 <= t.size(); at += 4) {
            uint16_t pos = uint16_t(t[at] | t[at + 1] << 8);
            if (t[at + 2] == 0 && t[at + 3] == 0) {
                last = pos;
                continue;
            }
            EXPECT_EQ(t[at + 2], 5);
            if (!haveFirst) first = pos;
            haveFirst = true;
        }
    }
    ASSERT_TRUE(haveFirst);
    EXPECT_EQ(uint16_t(last - first), 800);
    // The event's start plays where the voice of that moment plays.
    const DspVoice::Played* near = nullptr;
    for (const auto& f : played)
        if (!near || std::abs(int16_t(uint16_t(f.playTime - first))) < std::abs(int16_t(uint16_t(near->playTime - first))))
            near = &f;
    ASSERT_NE(near, nullptr);
    EXPECT_LE(std::abs(int16_t(uint16_t(near->playTime - first))), 160);

    // B's report record against the oracle.
    ub_.request(DL_UNIT_DATA, {1});
    pass();
    auto reports = ub_.data(DL_UNIT_DATA);
    ASSERT_EQ(reports.size(), 1u);
    const Bytes& r = reports[0];
    ASSERT_EQ(r.size(), 29u);
    EXPECT_EQ(be32(r, 13), 0x11223344u);
    uint32_t extMax = oracle.cycles + oracle.max_seq;
    int64_t expected = int64_t(extMax) - oracle.base_seq + 1;
    int64_t lost = std::clamp<int64_t>(expected - oracle.received, -1, 8388607);
    int64_t lostInterval = expected - oracle.received;
    uint8_t fraction = expected == 0 || lostInterval <= 0 ? 0 : uint8_t((lostInterval << 8) / expected);
    EXPECT_EQ(be32(r, 21), extMax);
    int32_t cumulative = int32_t(uint32_t(r[18]) << 24 | uint32_t(r[19]) << 16 | uint32_t(r[20]) << 8) >> 8;
    EXPECT_EQ(cumulative, lost);
    EXPECT_EQ(r[17], fraction);
    EXPECT_EQ(cb->received, oracle.received);
    // Jitter: integer arithmetic against the appendix's floating point.
    EXPECT_NEAR(double(be32(r, 25)), oracle.jitter, 2.0 + oracle.jitter * 0.02);
    EXPECT_GT(oracle.jitter, 0.0);

    // tshark on the packets B received, as raw IPv4 (the test wraps them in
    // IPv4 and UDP) at their arrival times.
    if (!tshark::available()) {
        if (tshark::inCi()) FAIL() << "tshark is not installed (a cross-check never skips in CI)";
        GTEST_SKIP() << "tshark is not installed";
    }
    std::vector<Bytes> wrapped;
    std::vector<uint64_t> micros;
    for (size_t i = 0; i < capture_.size(); ++i) {
        wrapped.push_back(ipv4Udp(capture_[i]));
        micros.push_back(uint64_t(arrivalClock_[i] - arrivalClock_[0]) * 125);
    }
    tshark::TempDir dir;
    std::string file = dir.file("demo.pcap");
    ASSERT_TRUE(tshark::writePcapTimed(file, 101, wrapped, micros));
    const std::string decode = " -o ip.check_checksum:TRUE -o udp.check_checksum:TRUE -d udp.port==5006,rtp"
                               " -d rtp.pt==97,rtpevent -d rtp.pt==96,rtp_rfc2198";
    std::string streams = tshark::run("tshark -r " + file + decode + " -q -z rtp,streams 2>&1");
    // The stream line: ... SSRC, payloads, packets, lost (percent), deltas, jitters.
    std::string line;
    for (const std::string& l : tshark::lines(streams))
        if (l.find("0x11223344") != std::string::npos) line = l;
    ASSERT_FALSE(line.empty()) << streams;
    std::string tail = line.substr(line.find("rtpevent") + 8);
    std::istringstream in(tail);
    long pkts = 0, lostT = 0;
    std::string percent;
    double minD, meanD, maxD, minJ, meanJ, maxJ;
    in >> pkts >> lostT >> percent >> minD >> meanD >> maxD >> minJ >> meanJ >> maxJ;
    ASSERT_TRUE(bool(in)) << line;
    EXPECT_EQ(pkts, long(capture_.size()));
    // tshark counts the two packets that validate the source too: the same
    // loss (duplicates count as received in both).
    EXPECT_EQ(lostT, lost) << line;
    // Jitter in milliseconds at 8000 samples per second: the record's last
    // value within tshark's range over the stream.
    double jitterMs = double(be32(r, 25)) / 8.0;
    EXPECT_GE(jitterMs, minJ - 0.5) << line;
    EXPECT_LE(jitterMs, maxJ + 0.5) << line;

    // Checksums, the event blocks ("DTMF Five", end bit 0 as sent) and the
    // redundant blocks ahead of the voice.
    std::string fields = tshark::run("tshark -r " + file + decode +
                                     " -T fields -e ip.checksum.status -e rtp.p_type -e rtpevent.event_id"
                                     " -e rtpevent.end_of_event -e rtp.block-length 2>&1");
    int events = 0, red = 0, voice = 0;
    for (const std::string& l : tshark::lines(fields)) {
        if (l.empty() || !std::isdigit(static_cast<unsigned char>(l[0]))) continue;
        std::vector<std::string> f;
        std::istringstream ls(l);
        for (std::string c; std::getline(ls, c, '\t');) f.push_back(c);
        f.resize(5);
        EXPECT_EQ(f[0], "1") << l;
        if (f[1] == "97") {
            ++events;
            EXPECT_EQ(f[2], "5") << l;
            EXPECT_EQ(f[3], "0") << l;
        } else if (f[1].rfind("96", 0) == 0) {
            // RED: its own type, then the blocks' (events of 4 bytes, the voice).
            ++red;
            EXPECT_NE(f[1].find("97"), std::string::npos) << l;
            EXPECT_EQ(f[2], "5") << l;
            EXPECT_EQ(f[3], "0") << l;
            EXPECT_EQ(f[4].substr(0, 1), "4") << l;
        } else {
            ++voice;
            EXPECT_EQ(f[1], "8") << l;
        }
    }
    EXPECT_GT(events, 0);
    EXPECT_GT(red, 0);
    EXPECT_GT(voice, 1400);
    std::string text = tshark::run("tshark -r " + file + decode + " 2>&1");
    EXPECT_NE(text.find("DTMF Five"), std::string::npos);
    EXPECT_EQ(text.find("Malformed"), std::string::npos);
}

} // namespace
