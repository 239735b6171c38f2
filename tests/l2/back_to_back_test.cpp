// Two LAPD instances joined back to back on the software channel: the
// D-channel link of a user (TEI 0) against a B-channel LAPD instance that
// learns from the user's frames that it is the network side. Frames are lost
// on the line; the capture of the line decodes in tshark.
#include "tests/l2/l2_fixture.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

constexpr uint32_t kLinkLapd = 203; // raw LAPD frames

Bytes payload(uint32_t i, uint8_t salt) {
    Bytes b(1 + (i * 29 + salt) % 240);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k);
    return b;
}

class BackToBackTest : public L2ProtoTest {
  protected:
    struct Run {
        std::vector<Bytes> capture;
        uint32_t rejSeen = 0;
        uint32_t enquiries = 0;
        bool ok = false;
    };

    // Establishes, carries `frames` I frames each way with `lossPercent` of the
    // frames lost, and releases; checks the data and that nothing is left.
    void run(uint32_t frames, uint32_t lossPercent, uint32_t seed, Run* r, uint8_t modulo = 127) {
        uint8_t b = newResource(1);
        ASSERT_TRUE(softtest::softChannelJoin(&provider(), d_, b));
        layer1(d_, true);
        layer1(b, true);
        Lcg rng{seed};
        provider().tap = [&](uint8_t, const Bytes& f) {
            r->capture.push_back(f);
            if (modulo == 127 && f.size() == 4 && f[2] == 0x09) ++r->rejSeen;
            if (modulo == 127 && f.size() == 4 && (f[2] & 3) == 1 && (f[3] & 1)) ++r->enquiries;
            if (modulo == 7 && f.size() == 3 && (f[2] & 0x0F) == 0x09) ++r->rejSeen;
            if (modulo == 7 && f.size() == 3 && (f[2] & 0x13) == 0x11 && !(f[0] & 2)) ++r->enquiries;
        };
        provider().drop = [&](uint8_t, const Bytes&) { return rng.next() % 100 < lossPercent; };

        softtest::DlUser user, net;
        ASSERT_TRUE(user.attachD(0, 0x01));
        user.l2->modulo = modulo; // the line's default is modulo 128
        const uint8_t cfg[] = {4, 0x00, 0x01, modulo, 7};
        ASSERT_TRUE(net.attachB(b, 6, cfg));
        EXPECT_EQ(net.l2->role & 1, 1); // a user until the peer says otherwise

        user.request(DL_ESTABLISH);
        for (int i = 0; i < 2000 && !(user.l2->state == LAPD_ESTABLISHED && net.l2->state == LAPD_ESTABLISHED); ++i)
            settle(20);
        ASSERT_EQ(user.l2->state, LAPD_ESTABLISHED);
        ASSERT_EQ(net.l2->state, LAPD_ESTABLISHED);
        EXPECT_EQ(net.l2->role & 1, 0); // learned: the network side
        EXPECT_GE(user.count(DL_ESTABLISH), 1);

        for (uint32_t i = 0; i < frames; ++i) {
            user.request(DL_DATA, payload(i, 3));
            net.request(DL_DATA, payload(i, 7));
        }
        for (int i = 0; i < 20000 && (user.count(DL_DATA) < int(frames) || net.count(DL_DATA) < int(frames)); ++i)
            settle(20);
        ASSERT_EQ(net.count(DL_DATA), int(frames));
        ASSERT_EQ(user.count(DL_DATA), int(frames));
        auto atNet = net.data(DL_DATA);
        auto atUser = user.data(DL_DATA);
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(atNet[i], payload(i, 3)) << i;
            ASSERT_EQ(atUser[i], payload(i, 7)) << i;
        }
        // Everything acknowledged, then DISC/UA.
        for (int i = 0; i < 2000 && (user.l2->outstanding || net.l2->outstanding); ++i) settle(20);
        EXPECT_EQ(user.l2->outstanding, 0);
        EXPECT_EQ(net.l2->outstanding, 0);
        user.request(DL_RELEASE);
        for (int i = 0; i < 2000 && !(user.count(DL_RELEASE) && net.count(DL_RELEASE)); ++i) settle(20);
        EXPECT_EQ(user.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
        EXPECT_EQ(net.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
        EXPECT_EQ(user.l2->state, LAPD_TEI_ASSIGNED);
        EXPECT_EQ(net.l2->state, LAPD_TEI_ASSIGNED);
        settle(200);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_); // no timer runs
        user.release();
        net.release();
        provider().tap = nullptr;
        provider().drop = nullptr;
        BRelease(b);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
        r->ok = !HasFatalFailure();
    }
};

TEST_F(BackToBackTest, FiftyFramesEachWayWithFivePercentLoss) {
    Run r;
    run(50, 5, 2026, &r);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(provider().dropped, 0u);
    EXPECT_GT(r.rejSeen, 0u);   // a gap answered by REJ
    EXPECT_GT(r.enquiries, 0u); // T200 ran out: timer recovery
}

TEST_F(BackToBackTest, ModuloEightWithLoss) {
    Run r;
    run(50, 5, 99, &r, 7);
    ASSERT_TRUE(r.ok);
    EXPECT_GT(provider().dropped, 0u);
    EXPECT_GT(r.rejSeen + r.enquiries, 0u);
}

TEST_F(BackToBackTest, TwoHundredFramesEachWayWithoutLoss) {
    Run r;
    run(200, 0, 1, &r);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(provider().dropped, 0u);
    EXPECT_EQ(r.rejSeen, 0u);
}

// The frames of a run and a TEI exchange, decoded by tshark's lapd and
// tei_management dissectors: no malformed frame, and the fields agree.
TEST_F(BackToBackTest, CaptureDecodesInTshark) {
    TSHARK_REQUIRE();
    Run r;
    run(20, 5, 7, &r);
    ASSERT_TRUE(r.ok);
    std::vector<Bytes> frames = r.capture;
    // A user's identity request and check response, as the stack sends them.
    {
        layer1(d_, true);
        sent(d_);
        softtest::DlUser u;
        ASSERT_TRUE(u.attachD(0, 0));
        u.request(DL_ESTABLISH);
        pass();
        auto out = sent(d_);
        ASSERT_EQ(out.size(), 1u);
        frames.push_back(out[0]);
        uint16_t ri = uint16_t(out[0][4] | out[0][5] << 8);
        receive(d_, {0xFE, 0xFF, 0x03, 0x0F, uint8_t(ri), uint8_t(ri >> 8), 0x02, 0x81});
        receive(d_, {0xFE, 0xFF, 0x03, 0x0F, 0x00, 0x00, 0x04, 0xFF});
        pass(2);
        for (auto& f : sent(d_)) frames.push_back(f);
        u.release();
    }
    tshark::TempDir dir;
    std::string pcap = dir.file("lapd.pcap");
    ASSERT_TRUE(tshark::writePcap(pcap, kLinkLapd, frames));
    // The information fields are test data, not Q.931 messages.
    std::string out = tshark::run("tshark -r " + pcap +
                                  " -T fields -E separator=/t -E occurrence=f -e lapd.sapi -e lapd.tei -e lapd.cr"
                                  " -e lapd.control.ftype -e lapd.control.n_s -e lapd.control.n_r -e lapd.control.p"
                                  " -e lapd.control.f -e tei.msg -e tei.reference -e tei.action -e _ws.malformed"
                                  " --disable-protocol q931 2>/dev/null");
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, frames.size()) << line;
        const Bytes& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ": " + line);
        std::vector<std::string> col;
        std::istringstream cells(line);
        std::string c;
        while (std::getline(cells, c, '\t')) col.push_back(c);
        col.resize(12);
        EXPECT_EQ(col[11], "");
        EXPECT_EQ(col[0], std::to_string(f[0] >> 2));
        EXPECT_EQ(col[1], std::to_string(f[1] >> 1));
        EXPECT_EQ(col[2], std::to_string((f[0] >> 1) & 1));
        bool mgmt = f[0] >> 2 == 63 && f[1] == 0xFF;
        if (mgmt) {
            EXPECT_EQ(col[8], std::to_string(f[6]));
            EXPECT_EQ(col[9], std::to_string(f[4] << 8 | f[5])); // shown as a big-endian number
            EXPECT_EQ(col[10], std::to_string(f[7] >> 1));
        } else if ((f[2] & 1) == 0) {
            EXPECT_EQ(col[4], std::to_string(f[2] >> 1));
            EXPECT_EQ(col[5], std::to_string(f[3] >> 1));
        } else if ((f[2] & 3) == 1) {
            EXPECT_EQ(col[5], std::to_string(f[3] >> 1));
        }
        ++i;
    }
    EXPECT_EQ(i, frames.size()) << out;
}

} // namespace
