// X.75, LAPB and X.25 layer 2: two instances back to back on the software
// channel provider (one on channel number 0, one on 1, so that each plays the
// other address role), and single instances against a scripted peer.
#include "l2/hdlc_control.h"
#include "l2/v42bis.h"
#include "tests/l2/l2_fixture.h"
#include "tests/support/dsp_channel.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

Bytes payload(uint32_t i, uint8_t salt, uint32_t maxLen = 240) {
    Bytes b(1 + (i * 29 + salt) % maxLen);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k);
    return b;
}

// Mixed text and binary: compressible runs of words and noise.
Bytes mixed(uint32_t size, uint32_t seed) {
    static const char* words[] = {"telephony ", "adapter ", "channel ", "frame ", "link ", "the ", "and ", "of "};
    Bytes out;
    Lcg rng{seed};
    while (out.size() < size) {
        uint32_t kind = rng.next() % 4;
        if (kind < 3) {
            const char* w = words[rng.next() % 8];
            out.insert(out.end(), w, w + std::strlen(w));
        } else {
            uint32_t n = 1 + rng.next() % 40;
            for (uint32_t k = 0; k < n; ++k) out.push_back(uint8_t(rng.next()));
        }
    }
    out.resize(size);
    return out;
}

class X75Test : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(2, 65536, 0, 0);
    }
    // x on code 12 and its peer y on code 1, established, both with N1 4000
    // so that a whole 3000-byte compressed frame decodes.
    void compressedPair(softtest::DlUser& x, softtest::DlUser& y) {
        pair();
        const uint8_t cfg[] = {2, 0xA0, 0x0F};
        ASSERT_TRUE(x.attachB(a_, 12, cfg));
        ASSERT_TRUE(y.attachB(b_, 1, cfg));
        establish(x, y);
    }

    // Two resources joined back to back, layer 1 up.
    void pair() {
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::softChannelJoin(&provider(), a_, b_));
        layer1(a_, true);
        layer1(b_, true);
    }
    void until(const std::function<bool()>& done, int ticks = 3000) {
        for (int i = 0; i < ticks && !done(); ++i) settle(20);
    }
    void establish(softtest::DlUser& caller, softtest::DlUser& answerer) {
        caller.request(DL_ESTABLISH);
        until([&] { return caller.l2->state == X75_CONNECTED && answerer.l2->state == X75_CONNECTED; });
        ASSERT_EQ(caller.l2->state, X75_CONNECTED);
        ASSERT_EQ(answerer.l2->state, X75_CONNECTED);
        until([&] { return caller.count(DL_ESTABLISH) && answerer.count(DL_ESTABLISH); });
        EXPECT_EQ(caller.count(DL_ESTABLISH), 1);
        EXPECT_EQ(answerer.count(DL_ESTABLISH), 1);
    }
    void release(softtest::DlUser& x, softtest::DlUser& y) {
        x.request(DL_RELEASE);
        until([&] { return x.count(DL_RELEASE) && y.count(DL_RELEASE); });
        EXPECT_EQ(x.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_EQ(y.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_EQ(x.l2->state, X75_DISCONNECTED);
        EXPECT_EQ(y.l2->state, X75_DISCONNECTED);
    }
    void finish(softtest::DlUser& x, softtest::DlUser& y) {
        settle(200);
        x.release();
        y.release();
        provider().tap = nullptr;
        provider().drop = nullptr;
        BRelease(a_);
        BRelease(b_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
    }
    // Sends `frames` payloads each way and checks they arrive complete and in order.
    void exchange(softtest::DlUser& x, softtest::DlUser& y, uint32_t frames, uint32_t maxLen = 240) {
        // Fed in slices, so that the message pool keeps room.
        for (uint32_t i = 0; i < frames;) {
            for (uint32_t k = 0; k < 20 && i < frames; ++k, ++i) {
                x.request(DL_DATA, payload(i, 3, maxLen));
                y.request(DL_DATA, payload(i, 7, maxLen));
            }
            until([&] { return !x.l2->request_queue.head && !y.l2->request_queue.head; });
        }
        until([&] { return x.count(DL_DATA) >= int(frames) && y.count(DL_DATA) >= int(frames); }, 100000);
        auto atY = y.data(DL_DATA);
        auto atX = x.data(DL_DATA);
        ASSERT_EQ(atY.size(), frames);
        ASSERT_EQ(atX.size(), frames);
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(atY[i], payload(i, 3, maxLen)) << i;
            ASSERT_EQ(atX[i], payload(i, 7, maxLen)) << i;
        }
        until([&] { return !x.l2->outstanding && !y.l2->outstanding; });
    }

    uint8_t a_ = 0, b_ = 0;
};

TEST_F(X75Test, EstablishDataAndReleaseModuloEight) {
    pair();
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 5));
    ASSERT_TRUE(y.attachB(b_, 5));
    std::vector<Bytes> line;
    provider().tap = [&](uint8_t, const Bytes& f) { line.push_back(f); };
    establish(x, y);
    // Channel 0 sends its commands with addr_b, channel 1 with addr_a.
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line[0], (Bytes{0x01, 0x3F})); // SABM with P
    EXPECT_EQ(line[1], (Bytes{0x01, 0x73})); // UA with F
    exchange(x, y, 60);
    release(x, y);
    finish(x, y);
}

TEST_F(X75Test, DataBothWaysWithLossRecovers) {
    for (uint8_t modulo : {uint8_t(7), uint8_t(127)}) {
        SCOPED_TRACE(int(modulo));
        pair();
        const uint8_t cfg[] = {6, 0x00, 0x04, 0, 0, modulo, modulo == 7 ? uint8_t(7) : uint8_t(30)};
        softtest::DlUser x, y;
        ASSERT_TRUE(x.attachB(a_, 1, cfg));
        ASSERT_TRUE(y.attachB(b_, 1, cfg));
        establish(x, y);
        Lcg rng{modulo * 31u + 5};
        uint32_t rejects = 0, polls = 0;
        provider().drop = [&](uint8_t, const Bytes&) { return rng.next() % 100 < 5; };
        provider().tap = [&](uint8_t, const Bytes& f) {
            bool m128 = modulo == 127;
            if (f.size() == (m128 ? 3u : 2u) && (f[1] & 0x0F) == 0x09) ++rejects;
            if (f.size() == (m128 ? 3u : 2u) && (f[1] & 3) == 1 && (m128 ? (f[2] & 1) : (f[1] & 0x10))) ++polls;
        };
        exchange(x, y, 150);
        EXPECT_GT(provider().dropped, 0u);
        EXPECT_GT(rejects + polls, 0u);
        provider().drop = nullptr;
        release(x, y);
        finish(x, y);
        if (HasFatalFailure()) return;
        provider().dropped = 0;
    }
}

// X.25 layer 2: modulo 128, commands with addr_b on both channel numbers (the
// two sides then need crossed addresses in their configurations).
TEST_F(X75Test, X25LayerTwoModulo128TwoThousandFrames) {
    pair();
    const uint8_t cfgA[] = {6, 0x00, 0x01, 0x01, 0x03, 127, 60};
    const uint8_t cfgB[] = {6, 0x00, 0x01, 0x03, 0x01, 127, 60};
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 7, cfgA));
    ASSERT_TRUE(y.attachB(b_, 7, cfgB));
    EXPECT_EQ(x.l2->t1_ticks, 50);
    uint32_t cmdOk = 0, bad = 0;
    provider().tap = [&](uint8_t id, const Bytes& f) {
        // I frames are commands: the sender's addr_b.
        if (f.size() >= 3 && (f[1] & 1) == 0) (f[0] == (id == a_ ? 0x03 : 0x01) ? cmdOk : bad)++;
    };
    establish(x, y);
    exchange(x, y, 2000, 120);
    EXPECT_GE(cmdOk, 4000u);
    EXPECT_EQ(bad, 0u);
    release(x, y);
    finish(x, y);
}

// The B channel's capture (the software channel's tap written as pcap, user
// link type 147) as tshark's lapb dissector reads it, with X.25 switched off
// so that I-frame data is not taken for X.25 packets: lapb.address and the
// lapb.control fields agree with the frames the link sent, modulo 8. The
// dissector sees no direction and reads every frame as a command (P, and
// the command names of the U frames).
TEST_F(X75Test, LapbCaptureDecodesInTshark) {
    TSHARK_REQUIRE();
    pair();
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 5));
    ASSERT_TRUE(y.attachB(b_, 5));
    std::vector<std::pair<uint8_t, Bytes>> line;
    provider().tap = [&](uint8_t id, const Bytes& f) { line.push_back({id, f}); };
    establish(x, y);
    exchange(x, y, 20);
    release(x, y);
    provider().tap = nullptr;
    ASSERT_GE(line.size(), 44u);

    tshark::TempDir dir;
    const std::string pcap = dir.file("b.pcap");
    std::vector<Bytes> packets;
    for (auto& l : line) packets.push_back(l.second);
    ASSERT_TRUE(tshark::writePcap(pcap, tshark::kLinkUser0, packets));
    const std::string out = tshark::run(
        "tshark -n -r " + pcap + " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"lapb\",\"0\",\"\",\"0\",\"\"'" +
        " --disable-protocol x25 -T fields -e lapb.address -e lapb.control.ftype -e lapb.control.n_s"
        " -e lapb.control.n_r -e lapb.control.p -e lapb.control.s_ftype -e lapb.control.u_modifier_cmd 2>/dev/null");
    auto rows = tshark::lines(out);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), line.size()) << out;
    auto num = [](const std::string& v) { return v.empty() ? -1 : int(std::stoul(v, nullptr, 0)); };
    uint8_t nextNs[2] = {0, 0};
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> col;
        for (size_t at = 0;;) {
            size_t tab = rows[i].find('\t', at);
            col.push_back(rows[i].substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        col.resize(7);
        const uint8_t from = line[i].first == a_ ? 0 : 1;
        const Bytes& f = line[i].second;
        const uint8_t ctl = f[1];
        EXPECT_EQ(num(col[0]), f[0]);
        EXPECT_EQ(num(col[4]) == 1, ((ctl >> 4) & 1) == 1); // shown only when set
        if ((ctl & 1) == 0) {
            // I frames are commands: channel 0 sends them with 0x01, channel 1 with 0x03,
            // numbered one after the other from 0, modulo 8.
            EXPECT_EQ(num(col[1]), 0);
            EXPECT_EQ(f[0], from == 0 ? 0x01 : 0x03);
            EXPECT_EQ(num(col[2]), nextNs[from]);
            nextNs[from] = uint8_t((nextNs[from] + 1) & 7);
            EXPECT_EQ(num(col[3]), ctl >> 5);
        } else if ((ctl & 3) == 1) {
            EXPECT_EQ(num(col[1]), 1);
            EXPECT_EQ(num(col[3]), ctl >> 5);
            EXPECT_EQ(num(col[5]), (ctl >> 2) & 3);
        } else {
            EXPECT_EQ(num(col[1]), 3);
            EXPECT_EQ(num(col[6]), (ctl & 0xEC) >> 2);
        }
    }
    // SABM/P and UA/F open the capture (tshark: address 0x01, SABM), DISC/P and UA/F close it.
    EXPECT_EQ(rows.front(), "0x01\t0x03\t\t\t1\t\t0x0b");
    EXPECT_EQ(line[1].second, (Bytes{0x01, 0x73}));
    EXPECT_EQ(line[line.size() - 2].second[1], 0x53);
    EXPECT_EQ(line.back().second[1], 0x73);
    finish(x, y);
}

// One instance against a scripted peer on channel number 1: it sends
// commands with addr_a (3) and takes commands on addr_b (1).
class X75PeerTest : public X75Test {
  protected:
    // An instance of `code` on B channel `bch`, asked to establish.
    void attach(softtest::DlUser& u, uint8_t bch, uint8_t code, const uint8_t* cfg = nullptr, int passes = 2) {
        a_ = newResource(bch);
        layer1(a_, true);
        ASSERT_TRUE(u.attachB(a_, code, cfg));
        u.request(DL_ESTABLISH);
        pass(passes);
    }
    void up(softtest::DlUser& u, uint8_t code = 5) {
        attach(u, 1, code);
        auto out = sent(a_);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], (Bytes{0x03, 0x3F}));
        receive(a_, {0x03, 0x73});
        pass(2);
        ASSERT_EQ(u.l2->state, X75_CONNECTED);
    }
    // Three 1200-byte I frames the layer above does not take: our own
    // receiver becomes busy.
    void fillUntilOwnBusy(softtest::DlUser& u) {
        u.consume = false;
        for (uint8_t i = 0; i < 3; ++i) {
            Bytes f{0x01, uint8_t(i << 1)};
            f.resize(2 + 1200, i);
            receive(a_, f);
            pass(2);
        }
    }
    // The frames sent during `ticks` ticks of 20 ms.
    std::vector<Bytes> collect(uint8_t id, int ticks) {
        std::vector<Bytes> all;
        for (int i = 0; i < ticks; ++i) {
            settle(20);
            for (auto& f : sent(id)) all.push_back(f);
        }
        return all;
    }
    void down(softtest::DlUser& u) {
        u.release();
        BRelease(a_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
    }
};

TEST_F(X75PeerTest, InvalidNrGivesFrmrZAndPeerSabmRecovers) {
    softtest::DlUser u;
    up(u);
    // An RR command with N(R) 3 while nothing was sent.
    receive(a_, {0x01, 0x61});
    pass(2);
    EXPECT_EQ(u.l2->state, X75_FRAME_REJECTED);
    auto out = sent(a_);
    ASSERT_EQ(out.size(), 1u);
    // FRMR (F = P 0) with the incoming-command address: rejected control, V(S)/V(R)/C-R, Z.
    EXPECT_EQ(out[0], (Bytes{0x01, 0x87, 0x61, 0x10, 0x08}));
    EXPECT_TRUE(traced("X.75 - frmr: 1237 01 61 00 0 08"));
    // The FRMR is repeated at T1.
    out = collect(a_, 160);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0][1], 0x87);
    receive(a_, {0x01, 0x3F});
    pass(2);
    out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (Bytes{0x01, 0x73}));
    EXPECT_EQ(u.l2->state, X75_CONNECTED);
    // Until the layer above asks to establish again, its data is dropped;
    // then the link is set up anew.
    EXPECT_TRUE(u.l2->cond_flags & 0x20);
    u.request(DL_DATA, {1, 2, 3});
    pass(2);
    EXPECT_TRUE(sent(a_).empty());
    u.request(DL_ESTABLISH);
    pass(2);
    out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (Bytes{0x03, 0x3F}));
    EXPECT_EQ(u.l2->state, X75_ESTABLISHING);
    down(u);
}

TEST_F(X75PeerTest, FrameRejectsInConnectedState) {
    struct Case {
        Bytes frame;
        Bytes frmrInfo;
        const char* line;
    } cases[] = {
        {{0x01, 0x6F}, {0x6F, 0x10, 0x01}, "X.75 - frmr: 1310 01 6f 00 0 01"},           // SABME on modulo 8: W
        {{0x01, 0x01, 0x00}, {0x01, 0x10, 0x03}, "X.75 - frmr: 1218 01 01 00 0 03"},     // RR too long: W+X
        {{0x03, 0x00, 0x00}, {0x00, 0x00, 0x01}, "X.75 - frmr: 1328 00 00 00 0 01"},     // I response: W
        {{0x01, 0x0D}, {0x0D, 0x10, 0x01}, "X.75 - frmr: 1277 01 0d 00 0 01"},           // S code 3: W
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        softtest::DlUser u;
        up(u);
        clearRecords();
        receive(a_, c.frame);
        pass(2);
        EXPECT_EQ(u.l2->state, X75_FRAME_REJECTED);
        auto out = sent(a_);
        ASSERT_FALSE(out.empty());
        Bytes want{0x01, 0x87};
        want.insert(want.end(), c.frmrInfo.begin(), c.frmrInfo.end());
        EXPECT_EQ(out[0], want);
        EXPECT_TRUE(traced(c.line));
        down(u);
    }
}

TEST_F(X75PeerTest, SabmRetryLimitAndDmWithF) {
    softtest::DlUser u;
    attach(u, 1, 5);
    uint32_t sabms = 0;
    for (auto& f : sent(a_)) sabms += f == Bytes{0x03, 0x3F};
    for (int i = 0; i < 1500 && u.l2->state == X75_ESTABLISHING; ++i)
        for (auto& f : collect(a_, 1)) sabms += f == Bytes{0x03, 0x3F};
    EXPECT_EQ(sabms, 8u);
    EXPECT_EQ(u.l2->state, X75_DISCONNECTED);
    EXPECT_TRUE(traced("X.75 re-init 0 1052"));
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    // Refused with DM/F: DL_RELEASE cause 10, state 1 without a timer.
    u.request(DL_ESTABLISH);
    pass(2);
    sent(a_);
    receive(a_, {0x03, 0x1F});
    pass(2);
    EXPECT_EQ(u.l2->state, X75_ESTABLISHING);
    EXPECT_EQ(u.parameters(DL_RELEASE), (std::vector<uint16_t>{0, 10}));
    EXPECT_TRUE(collect(a_, 300).empty());
    u.request(DL_RELEASE);
    pass(2);
    EXPECT_EQ(u.l2->state, X75_DISCONNECTED);
    EXPECT_EQ(u.parameters(DL_RELEASE), (std::vector<uint16_t>{0, 10, 10}));
    down(u);
}

TEST_F(X75PeerTest, ReleaseWithUnacknowledgedFramesPollsThenDiscs) {
    softtest::DlUser u;
    up(u);
    u.request(DL_DATA, {1});
    pass(2);
    auto out = sent(a_);
    ASSERT_EQ(out.size(), 1u);
    u.request(DL_RELEASE);
    pass(2);
    out = sent(a_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x03, 0x11})); // RR with P
    // No answer: "timeout in release", then DISC.
    settle(151 * 20 + 40);
    out = sent(a_);
    EXPECT_TRUE(traced("timeout in release"));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x03, 0x53}));
    receive(a_, {0x03, 0x73});
    pass(2);
    EXPECT_EQ(u.l2->state, X75_DISCONNECTED);
    down(u);
}

TEST_F(X75PeerTest, OwnReceiverBusyIgnoresIFramesAndPollsWhenClear) {
    softtest::DlUser u;
    up(u);
    fillUntilOwnBusy(u);
    sent(a_);
    EXPECT_GT(u.l2->held_bytes, 3000);
    EXPECT_TRUE(u.l2->cond_flags & 1);
    receive(a_, {0x01, 0x16, 9}); // N(S) 3 with P: only answered, with RNR
    pass(2);
    auto out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x01, 0x75})); // RNR with F, N(R) 3
    EXPECT_EQ(u.l2->vr, 3);
    u.consume = true;
    u.take();
    pass(2);
    out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x03, 0x71})); // RR command with P
    down(u);
}

// The RR command with P that ends our own busy state runs T1 like any poll:
// when it or the peer's answer is lost, the expiry ends the wait and data
// flows again; an answer with F ends it at once.
TEST_F(X75PeerTest, ThePollAfterOwnBusyRunsT1) {
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered);
        softtest::DlUser u;
        up(u);
        fillUntilOwnBusy(u);
        ASSERT_TRUE(u.l2->cond_flags & l2ctl::kOwnBusy);
        u.consume = true;
        u.take();
        pass(2);
        auto out = sent(a_);
        ASSERT_FALSE(out.empty());
        ASSERT_EQ(out.back(), (Bytes{0x03, 0x71})); // RR command with P
        if (answered) receive(a_, {0x03, 0x11}); // RR response with F, N(R) 0
        u.request(DL_DATA, {'z'});
        const Bytes iFrame{0x03, 0x60, 'z'}; // N(S) 0, N(R) 3
        int at = -1;
        for (int tick = 0; tick < 200 && at < 0; ++tick)
            for (auto& f : collect(a_, 1))
                if (f == iFrame) at = tick;
        if (answered)
            EXPECT_EQ(at, 0);
        else
            EXPECT_GE(at, 140); // after T1 (151 ticks from the poll)
        EXPECT_NE(at, -1) << "the I frame was never sent";
        EXPECT_EQ(u.l2->state, X75_CONNECTED);
        down(u);
        if (HasFatalFailure()) return;
    }
}

TEST_F(X75PeerTest, ConfigurationDumpReadsOnlyTheGivenBytes) {
    // Length 4: the V.42bis block is missing; the dump shows 00 for the rest.
    const uint8_t cfg[] = {4, 0x00, 0x08, 0x03, 0x01};
    softtest::DlUser u;
    attach(u, 1, 12, cfg);
    EXPECT_TRUE(traced("X.75 - V.42bis B2 configuration parameter error - using default values"));
    EXPECT_TRUE(traced("dlc[0..16]: 04 00 08 03  01 00 00 00  00 00 00 00  00 00 00 00  00 00"));
    EXPECT_EQ(u.l2->state, X75_NEGOTIATING);
    down(u);
}

// X.75 with V.42bis: the caller (B2 12) sends XID and SABM, the answerer (B2
// 1) answers UA with its XID; mixed data each way arrives identical.
class X75V42bisTest : public X75Test {
  protected:
    void run(uint32_t total);
};

TEST_F(X75V42bisTest, SixtyKilobytesEachWay) {
    run(60 * 1024);
}

// A megabyte of mixed data each way, every frame compressed by itself.
TEST_F(X75V42bisTest, MegabyteEachWay) {
    run(1 << 20);
}

void X75V42bisTest::run(uint32_t kTotal) {
    pair();
    // The answerer lowers P1 to 1024 through its V.42bis block.
    const uint8_t cfgB[] = {15, 0x00, 0x08, 0, 0, 7, 7, 6, 0, 0, 0, 0x00, 0x04, 32, 0, 0};
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 12));
    ASSERT_TRUE(y.attachB(b_, 1, cfgB));
    std::vector<Bytes> line;
    provider().tap = [&](uint8_t, const Bytes& f) { line.push_back(f); };
    establish(x, y);
    ASSERT_GE(line.size(), 3u);
    EXPECT_EQ(line[0][1], 0xBF); // XID
    EXPECT_EQ(line[1], (Bytes{0x01, 0x3F}));
    EXPECT_EQ(line[2][1], 0x73); // UA with F carrying the XID answer
    EXPECT_GT(line[2].size(), 2u);
    ASSERT_NE(l2_v42bis_link(x.l2)->v42bis, nullptr);
    ASSERT_NE(l2_v42bis_link(y.l2)->v42bis, nullptr);
    EXPECT_EQ(l2_v42bis_link(x.l2)->xid_v42bis.p1, 1024);
    EXPECT_EQ(l2_v42bis_link(y.l2)->xid_v42bis.p1, 1024);
    provider().tap = nullptr;

    Bytes dx = mixed(kTotal, 1), dy = mixed(kTotal, 2);
    uint64_t wire = 0;
    provider().tap = [&](uint8_t, const Bytes& f) { wire += f.size(); };
    size_t at = 0;
    Lcg rng{9};
    std::vector<size_t> cuts;
    while (at < kTotal) {
        size_t n = std::min<size_t>(kTotal - at, 1 + rng.next() % 2048);
        cuts.push_back(n);
        at += n;
    }
    // Fed in slices so that the message pool keeps room.
    size_t sent = 0, off = 0;
    Bytes gotX, gotY;
    auto collect = [&](softtest::DlUser& u, Bytes* into) {
        for (auto& ind : u.got)
            if (ind.code == DL_DATA) into->insert(into->end(), ind.data.begin(), ind.data.end());
        u.got.clear();
    };
    while (sent < cuts.size() || gotX.size() < kTotal || gotY.size() < kTotal) {
        for (int k = 0; k < 2 && sent < cuts.size(); ++k, ++sent) {
            size_t n = cuts[sent];
            x.request(DL_DATA, Bytes(dx.begin() + off, dx.begin() + off + n));
            y.request(DL_DATA, Bytes(dy.begin() + off, dy.begin() + off + n));
            off += n;
        }
        size_t before = gotX.size() + gotY.size();
        for (int i = 0; i < 200; ++i) {
            settle(20);
            collect(x, &gotX);
            collect(y, &gotY);
            if (!x.l2->request_queue.head && !y.l2->request_queue.head && !x.l2->outstanding && !y.l2->outstanding)
                break;
        }
        ASSERT_TRUE(gotX.size() + gotY.size() > before || sent < cuts.size()) << "no progress";
        ASSERT_EQ(x.l2->state, X75_CONNECTED);
    }
    ASSERT_EQ(gotY.size(), dx.size());
    ASSERT_EQ(gotX.size(), dy.size());
    EXPECT_TRUE(gotY == dx);
    EXPECT_TRUE(gotX == dy);
    EXPECT_LT(wire, uint64_t(2 * kTotal)); // compressed on the line
    provider().tap = nullptr;
    release(x, y);
    finish(x, y);
}

// A UA without information runs the link uncompressed.
TEST_F(X75PeerTest, UaWithoutXidRunsUncompressed) {
    softtest::DlUser u;
    attach(u, 0, 12, nullptr, 3);
    auto out = sent(a_);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0][0], 0x01);
    EXPECT_EQ(out[0][1], 0xBF);
    EXPECT_EQ(out[1], (Bytes{0x01, 0x3F}));
    receive(a_, {0x01, 0x73});
    pass(2);
    EXPECT_EQ(u.l2->state, X75_CONNECTED);
    EXPECT_EQ(l2_v42bis_link(u.l2)->v42bis, nullptr);
    u.request(DL_DATA, {'a', 'b'});
    pass(2);
    out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), (Bytes{0x01, 0x00, 'a', 'b'}));
    down(u);
}


// Data the layer above queues right behind its DL_ESTABLISH: the XID command
// still goes first, then the SABM; a retry while the channel took nothing
// sends the waiting XID once, not a second copy behind it; no UI frame
// follows.
TEST_F(X75PeerTest, TheXidGoesFirstAndOnceBeforeQueuedData) {
    softtest::DlUser u;
    a_ = newResource(0);
    layer1(a_, true);
    ASSERT_TRUE(u.attachB(a_, 12));
    provider().capacity = 0; // the channel takes no frame past the first retry
    u.request(DL_ESTABLISH);
    u.request(DL_DATA, {'d', 'a', 't', 'a'});
    settle(60 * 20);
    ASSERT_EQ(u.l2->state, X75_NEGOTIATING);
    ASSERT_EQ(u.l2->retry, 1);
    provider().capacity = 4;
    auto out = sent(a_);
    for (int i = 0; i < 3 && out.empty(); ++i) out = collect(a_, 1);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_GT(out[0].size(), 2u);
    EXPECT_EQ(out[0][0], 0x01);
    EXPECT_EQ(out[0][1], 0xBF); // XID with P
    EXPECT_EQ(out[1], (Bytes{0x01, 0x3F}));
    const Bytes xid = out[0];
    // Unanswered: the next retry sends XID and SABM again, nothing else.
    out = collect(a_, 160);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], xid);
    EXPECT_EQ(out[1], (Bytes{0x01, 0x3F}));
    // The peer's UA carries its XID answer: compression, and the data goes
    // as one I frame, with no UI frame behind it.
    Bytes ua{0x01, 0x73};
    ua.insert(ua.end(), xid.begin() + 2, xid.end());
    receive(a_, ua);
    pass(3);
    ASSERT_EQ(u.l2->state, X75_CONNECTED);
    EXPECT_NE(l2_v42bis_link(u.l2)->v42bis, nullptr);
    out = sent(a_);
    for (auto& f : collect(a_, 20)) out.push_back(f);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0][0], 0x01);
    EXPECT_EQ(out[0][1], 0x00); // I frame, N(S) 0, N(R) 0
    down(u);
}

// The same against a peer instance: the link compresses, the data arrives
// as sent, and the peer's layer above is given no XID bytes as DL_CONTROL.
TEST_F(X75Test, DataQueuedBehindTheEstablishRequestGoesCompressed) {
    pair();
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 12));
    ASSERT_TRUE(y.attachB(b_, 1));
    const Bytes text = mixed(600, 4);
    x.request(DL_ESTABLISH);
    x.request(DL_DATA, text);
    until([&] { return y.count(DL_DATA) && !x.l2->outstanding; });
    ASSERT_EQ(x.l2->state, X75_CONNECTED);
    EXPECT_NE(l2_v42bis_link(x.l2)->v42bis, nullptr);
    EXPECT_NE(l2_v42bis_link(y.l2)->v42bis, nullptr);
    EXPECT_EQ(y.data(DL_DATA), std::vector<Bytes>{text});
    EXPECT_EQ(y.count(DL_CONTROL), 0);
    release(x, y);
    finish(x, y);
}

// The bulk buffer decides: 38927 bytes are one short of the compressor's
// memory (three lines, no XID, the link runs uncompressed), 38928 compress.
TEST_F(X75Test, BulkBufferOfExactlyTheCompressorsMemoryCompresses) {
    for (uint32_t size : {38927u, 38928u}) {
        SCOPED_TRACE(size);
        const bool compresses = size == 38928;
        init_bulk_buffers(2, size, 0, 0);
        clearRecords();
        pair();
        softtest::DlUser x, y;
        ASSERT_TRUE(x.attachB(a_, 12));
        ASSERT_TRUE(y.attachB(b_, 1));
        std::vector<Bytes> line;
        provider().tap = [&](uint8_t, const Bytes& f) { line.push_back(f); };
        establish(x, y);
        ASSERT_FALSE(line.empty());
        EXPECT_EQ(line[0][1], compresses ? 0xBF : 0x3F); // XID, or straight to SABM
        const bool lines = traced("V.42bis - not enough memory for compression") &&
                           traced("needed:38928, granted:38927, MAX_PACKET_SIZE:3000, sizeof(NODE):8") &&
                           traced("sizeof(L2_V42BIS_DICTIONARY):32928, sizeof(DICTIONARY):16462");
        EXPECT_EQ(lines, !compresses);
        EXPECT_EQ(traced("X.75 - V.42bis buffer allocation failed, no compression"), !compresses);
        EXPECT_EQ(traced("X.75 - V.42bis Buffer allocated"), compresses);
        EXPECT_EQ(l2_v42bis_link(x.l2)->v42bis != nullptr, compresses);
        // Text through the link: compressed on the line only with the memory.
        uint64_t wire = 0, sentBytes = 0;
        provider().tap = [&](uint8_t id, const Bytes& f) {
            if (id == a_ && f.size() > 2 && (f[1] & 1) == 0) wire += f.size() - 2;
        };
        const std::string text = "the frame of the link of the channel of the adapter, and the link of the frame ";
        for (int i = 0; i < 20; ++i) {
            Bytes b(text.begin(), text.end());
            b.insert(b.end(), text.begin(), text.end());
            sentBytes += b.size();
            x.request(DL_DATA, b);
        }
        until([&] { return y.count(DL_DATA) == 20 && !x.l2->outstanding; });
        ASSERT_EQ(y.count(DL_DATA), 20);
        for (auto& d : y.data(DL_DATA)) EXPECT_EQ(d.size(), 2 * text.size());
        if (compresses)
            EXPECT_LT(wire, sentBytes / 2);
        else
            EXPECT_EQ(wire, sentBytes);
        provider().tap = nullptr;
        release(x, y);
        finish(x, y);
        if (HasFatalFailure()) return;
    }
}

// Fewer than 100 free message chunks at a service call: the fatal line, and a
// connected link releases (DISC); 100 free chunks are enough.
TEST_F(X75PeerTest, ShortOfChunksGivesTheFatalLineAndDisc) {
    for (uint32_t left : {100u, 99u}) {
        SCOPED_TRACE(left);
        softtest::DlUser u;
        up(u);
        sent(a_);
        clearRecords();
        MsgList held{};
        while (msg_free_count() > left) {
            MsgBuf* m = msg_alloc();
            ASSERT_NE(m, nullptr);
            msg_queue_append(m, &held);
        }
        ASSERT_EQ(msg_free_count(), left);
        pass(1);
        while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
        auto out = sent(a_);
        if (left < 100) {
            EXPECT_TRUE(traced("X.75 - fatal: free_buffer:99 < 100"));
            EXPECT_EQ(u.l2->state, X75_RELEASING);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out[0], (Bytes{0x03, 0x53})); // DISC with P
            receive(a_, {0x03, 0x73});
            pass(2);
            EXPECT_EQ(u.l2->state, X75_DISCONNECTED);
        } else {
            EXPECT_FALSE(traced("X.75 - fatal: free_buffer"));
            EXPECT_EQ(u.l2->state, X75_CONNECTED);
            EXPECT_TRUE(out.empty());
        }
        down(u);
        if (HasFatalFailure()) return;
    }
}

// Compression short of chunks in mid-pass: a 9000-byte message of noise
// needs 3000-byte frames of 94 chunks each, and 150 are free at the service
// call. The encoder stops before it takes input it could not send; when the
// chunks come back the rest follows, and every byte arrives in order.
TEST_F(X75Test, CompressionShortOfChunksWaitsForThemAndLosesNothing) {
    softtest::DlUser x, y;
    ASSERT_NO_FATAL_FAILURE(compressedPair(x, y));
    ASSERT_NE(l2_v42bis_link(x.l2)->v42bis, nullptr);
    Bytes data(9000);
    Lcg rng{11};
    for (auto& b : data) b = uint8_t(rng.next());
    ASSERT_TRUE(x.request(DL_DATA, data));
    clearRecords();
    MsgList held{};
    while (msg_free_count() > 150) msg_queue_append(msg_alloc(), &held);
    x.l2->service(x.l2, 1);
    EXPECT_EQ(x.l2->vq, 1); // one frame, the rest waits
    EXPECT_NE(x.l2->request_queue.head, nullptr);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    Bytes got;
    until([&] {
        for (auto& ind : y.got)
            if (ind.code == DL_DATA) got.insert(got.end(), ind.data.begin(), ind.data.end());
        y.got.clear();
        return got.size() >= data.size() && !x.l2->outstanding;
    });
    EXPECT_EQ(x.l2->state, X75_CONNECTED);
    EXPECT_EQ(y.l2->state, X75_CONNECTED);
    EXPECT_FALSE(traced("fatal: free_buffer"));
    EXPECT_TRUE(got == data) << got.size();
    release(x, y);
    finish(x, y);
}

// A message whose compressed end goes past the 3000-byte frame limit (2999
// bytes of noise: one octet too many): the fatal line, and the octets past
// the limit go at once as a frame of their own instead of waiting for a next
// message; the message after it arrives in step.
TEST_F(X75Test, OutputPastTheFrameLimitIsSentWithoutWaiting) {
    softtest::DlUser x, y;
    ASSERT_NO_FATAL_FAILURE(compressedPair(x, y));
    Bytes data(2999);
    Lcg rng{11};
    for (auto& b : data) b = uint8_t(1 + rng.next() % 255);
    Bytes got;
    auto arrived = [&](size_t size) {
        until([&] {
            for (auto& ind : y.got)
                if (ind.code == DL_DATA) got.insert(got.end(), ind.data.begin(), ind.data.end());
            y.got.clear();
            return got.size() >= size && !x.l2->outstanding;
        }, 200);
    };
    clearRecords();
    ASSERT_TRUE(x.request(DL_DATA, data));
    arrived(data.size());
    EXPECT_TRUE(traced("X.75 - fatal, V.42bis did not compress the whole frame at once"));
    EXPECT_TRUE(got == data) << got.size();
    const Bytes more(40, 'z');
    ASSERT_TRUE(x.request(DL_DATA, more));
    data.insert(data.end(), more.begin(), more.end());
    arrived(data.size());
    EXPECT_TRUE(got == data) << got.size();
    EXPECT_EQ(y.l2->state, X75_CONNECTED);
    release(x, y);
    finish(x, y);
}

// A compressed I frame that arrives while the pool cannot hold its decoded
// data: it is not decoded (the dictionary stays as the sender's resend
// expects) but rejected, and when it comes again it arrives whole; no frame
// reject, the link stays up.
TEST_F(X75Test, ACompressedFrameThePoolCannotHoldIsRejectedAndTakenAgain) {
    pair();
    softtest::DlUser x, y;
    ASSERT_TRUE(x.attachB(a_, 12));
    ASSERT_TRUE(y.attachB(b_, 1));
    establish(x, y);
    ASSERT_NE(l2_v42bis_link(y.l2)->v42bis, nullptr);
    Bytes caught;
    provider().drop = [&](uint8_t from, const Bytes& f) {
        if (!caught.empty() || from != a_ || f.size() < 3 || (f[1] & 1)) return false;
        caught = f;
        return true;
    };
    const Bytes text = mixed(2000, 6); // decoded: 63 chunks
    ASSERT_TRUE(x.request(DL_DATA, text));
    until([&] { return !caught.empty(); }, 50);
    ASSERT_FALSE(caught.empty());
    provider().drop = nullptr;
    clearRecords();
    std::vector<uint8_t> buf(2 + caught.size());
    bch_set_frame_word(buf.data(), uint16_t(caught.size()));
    std::memcpy(buf.data() + 2, caught.data(), caught.size());
    MsgList held{};
    while (msg_free_count() > 40) msg_queue_append(msg_alloc(), &held);
    y.consume = false;
    y.l2->rx(y.l2, buf.data(), 1);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    y.consume = true;
    y.take();
    EXPECT_EQ(y.l2->vr, 0);
    EXPECT_EQ(y.count(DL_DATA), 0);
    until([&] { return y.count(DL_DATA) && !x.l2->outstanding; });
    EXPECT_FALSE(traced("X.75 - frmr:"));
    EXPECT_EQ(y.l2->state, X75_CONNECTED);
    EXPECT_EQ(y.data(DL_DATA), std::vector<Bytes>{text});
    release(x, y);
    finish(x, y);
}

// The peer's SABM in state 2: after data the link is set up again (a second
// DL_ESTABLISH) and the unacknowledged I frames go again, renumbered from 0;
// before any data it is only answered.
TEST_F(X75PeerTest, SabmInConnectedStateRenumbersAfterData) {
    for (bool data : {false, true}) {
        SCOPED_TRACE(data);
        softtest::DlUser u;
        up(u);
        Bytes p1{'a'}, p2{'b', 'b'}, p3{'c', 'c', 'c'};
        if (data) {
            u.request(DL_DATA, p1);
            u.request(DL_DATA, p2);
            u.request(DL_DATA, p3);
            pass(2);
            auto out = sent(a_);
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[2], (Bytes{0x03, 0x04, 'c', 'c', 'c'})); // N(S) 2
            receive(a_, {0x03, 0x21}); // RR response, N(R) 1
            pass(2);
            EXPECT_EQ(u.l2->va, 1);
        }
        receive(a_, {0x01, 0x3F});
        pass(3);
        auto out = sent(a_);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], (Bytes{0x01, 0x73}));
        EXPECT_EQ(u.l2->state, X75_CONNECTED);
        EXPECT_EQ(u.count(DL_ESTABLISH), data ? 2 : 1);
        if (data) {
            // Frames 2 and 3 again as N(S) 0 and 1, V(R) 0.
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[1], (Bytes{0x03, 0x00, 'b', 'b'}));
            EXPECT_EQ(out[2], (Bytes{0x03, 0x02, 'c', 'c', 'c'}));
            receive(a_, {0x03, 0x41}); // RR response, N(R) 2
            pass(2);
            EXPECT_EQ(u.l2->va, 2);
            EXPECT_EQ(u.l2->vs, 2);
        } else {
            EXPECT_EQ(out.size(), 1u);
        }
        down(u);
        if (HasFatalFailure()) return;
    }
}

// A REJ for I frames the channel still holds, plain and compressed: they are
// not handed down a second time while held (the channel would take a held
// message for a request of its own and let it go), they leave once and are
// sent again, as they were, when the channel has let them go; a DISC while
// they are held again withdraws them, and only the UA leaves.
TEST_F(X75PeerTest, FramesTheChannelStillHoldsAreNotSentAgainUntilLetGo) {
    struct Case {
        const char* name;
        uint8_t code, bch, out, in; // commands sent / received on `out` / `in`
    };
    for (const Case& c : {Case{"X75", 5, 1, 0x03, 0x01}, Case{"X75 V.42bis", 12, 0, 0x01, 0x03}}) {
        SCOPED_TRACE(c.name);
        softtest::DlUser u;
        if (c.code == 12) {
            attach(u, c.bch, c.code, nullptr, 3);
            auto out = sent(a_);
            ASSERT_EQ(out.size(), 2u);
            Bytes ua{c.out, 0x73};
            ua.insert(ua.end(), out[0].begin() + 2, out[0].end());
            receive(a_, ua);
            pass(3);
            ASSERT_EQ(u.l2->state, X75_CONNECTED);
            ASSERT_NE(l2_v42bis_link(u.l2)->v42bis, nullptr);
        } else {
            up(u, c.code);
        }
        sent(a_);
        provider().lineRunning = false; // the transmitter keeps what it takes
        u.request(DL_DATA, mixed(200, 1));
        u.request(DL_DATA, mixed(200, 2));
        pass(2);
        receive(a_, {c.out, 0x09}); // REJ response, N(R) 0
        pass(2);
        EXPECT_TRUE(channel(a_)->controls.empty());
        provider().lineRunning = true;
        auto first = sent(a_);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0][1], 0x00); // N(S) 0
        EXPECT_EQ(first[1][1], 0x02); // N(S) 1
        pass(2);
        EXPECT_EQ(sent(a_), first);

        provider().lineRunning = false;
        receive(a_, {c.out, 0x09});
        pass(2);
        receive(a_, {c.out, 0x09});
        pass(2);
        receive(a_, {c.in, 0x53}); // DISC, P
        pass(2);
        EXPECT_EQ(u.l2->state, X75_DISCONNECTED);
        provider().lineRunning = true;
        EXPECT_EQ(sent(a_), std::vector<Bytes>{Bytes({c.in, 0x73})});
        EXPECT_TRUE(channel(a_)->controls.empty());
        down(u);
        if (HasFatalFailure()) return;
    }
}

// Modem links: two X.75 instances over the DSP channel stand-in, each with
// the modem-link option (x75_options bit 0) and, as a case asks, bit 1
// (connect data up) and bit 2 (modem status up).
class X75ModemTest : public X75Test {
  protected:
    static constexpr uint32_t kRate = 9600;

    void SetUp() override {
        X75Test::SetUp();
        softtest::clearModemInfoCalls();
    }
    void TearDown() override {
        softtest::dspLineClose(&line_);
        X75Test::TearDown();
    }
    void modemPair(uint8_t options, uint8_t codeX = 5, uint8_t codeY = 5) {
        x_ = softtest::DlUser{};
        y_ = softtest::DlUser{};
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::dspLineOpen(&line_, &provider(), a_, b_, kRate));
        layer1(a_, true);
        layer1(b_, true);
        // N1 1024, default addresses, modulo 8, window 7, no V.42bis block, options.
        const uint8_t cfg[] = {9, 0x00, 0x04, 0, 0, 7, 7, 0, 0, options};
        ASSERT_TRUE(x_.attachB(a_, codeX, cfg));
        ASSERT_TRUE(y_.attachB(b_, codeY, cfg));
        provider().tap = [this](uint8_t id, const Bytes& f) {
            onLine_.push_back({platform::Scheduler::instance().nowMs(), id, f});
        };
    }
    // The modem calls of one instance.
    std::vector<softtest::ModemInfoCall> callsOf(const softtest::DlUser& u) {
        std::vector<softtest::ModemInfoCall> out;
        for (auto& c : softtest::modemInfoCalls())
            if (c.sigId == u.l2->channel_key) out.push_back(c);
        return out;
    }
    std::vector<Bytes> controls(const softtest::DlUser& u) { return u.data(DL_CONTROL); }
    // CTS comes on at x (DCD first), then the link is set up.
    void connect(const softtest::ModemConnect& m = {}, uint16_t length = softtest::kModemConnectRecordLength) {
        softtest::dspLineConnect(&line_, m, length);
        x_.request(DL_ESTABLISH);
        until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
        ASSERT_EQ(x_.l2->state, X75_CONNECTED);
        ASSERT_EQ(y_.l2->state, X75_CONNECTED);
    }
    void finishModem() {
        provider().tap = nullptr;
        finish(x_, y_);
    }

    struct Seen {
        uint64_t ms;
        uint8_t from;
        Bytes frame;
    };
    softtest::DspLine line_;
    softtest::DlUser x_, y_;
    std::vector<Seen> onLine_;
};

// No SABM goes out before the modem reports CTS on; the SABM follows the CTS
// indication after 5 ticks; the connect data (codes 4 and 2) goes to the
// management entity and, with bit 1, up as DL_CONTROL.
TEST_F(X75ModemTest, SabmWaitsForCtsAndConnectDataIsReported) {
    modemPair(0x03);
    x_.request(DL_ESTABLISH);
    settle(3000);
    EXPECT_EQ(x_.l2->state, X75_ESTABLISHING);
    EXPECT_TRUE(onLine_.empty());
    // DCD on alone does not start the link.
    softtest::ModemConnect m;
    m.speed = 14400;
    softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspDcdOn, m));
    settle(1000);
    EXPECT_TRUE(onLine_.empty());
    softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspCtsOn, m));
    pass(1); // the stack takes the indication now
    const uint64_t cts = platform::Scheduler::instance().nowMs();
    settle(80);
    EXPECT_TRUE(onLine_.empty()) << "SABM before the 5 ticks";
    settle(60);
    ASSERT_FALSE(onLine_.empty());
    EXPECT_EQ(onLine_[0].frame, (Bytes{0x01, 0x3F}));
    EXPECT_GE(onLine_[0].ms - cts, 100u);
    EXPECT_LE(onLine_[0].ms - cts, 140u);
    until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    ASSERT_EQ(x_.l2->state, X75_CONNECTED);
    // One SABM only: the 5-tick expiry sent it.
    int sabms = 0;
    for (auto& f : onLine_) sabms += f.frame == Bytes{0x01, 0x3F};
    EXPECT_EQ(sabms, 1);

    // x kept the CTS-on record: codes 4 and 2 with bit 3 of byte 5 set.
    auto calls = callsOf(x_);
    ASSERT_EQ(calls.size(), 2u);
    Bytes want = softtest::modemConnectRecord(4, m);
    want[5] |= 0x08;
    EXPECT_EQ(calls[0].info, want);
    EXPECT_EQ(calls[0].reason, 8);
    want[0] = 2;
    EXPECT_EQ(calls[1].info, want);
    auto up = controls(x_);
    ASSERT_EQ(up.size(), 2u);
    EXPECT_EQ(up[1], want);
    // y never had a modem indication: the 12 default bytes (V.22, 1200 bit/s).
    calls = callsOf(y_);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].info, (Bytes{0x04, 0x00, 0x00, 0x03, 0x00, 0x08, 0xB0, 0x04, 0x00, 0x00, 0x0A, 0x00}));
    EXPECT_EQ(calls[1].info[0], 2);
    // Reported once: a later CTS on is reported by itself (not passed up without bit 2).
    softtest::clearModemInfoCalls();
    softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspCtsOn, m, 12));
    settle(40);
    calls = callsOf(x_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].info.size(), 12u);
    EXPECT_EQ(controls(x_).size(), 2u);
    exchange(x_, y_, 20);
    release(x_, y_);
    finishModem();
}

// With V.42bis the caller's XID and SABM wait for CTS in the same way, and
// go out once, 5 ticks after it.
TEST_F(X75ModemTest, XidWaitsForCts) {
    modemPair(0x01, 12, 1);
    x_.request(DL_ESTABLISH);
    settle(2000);
    EXPECT_EQ(x_.l2->state, X75_NEGOTIATING);
    EXPECT_TRUE(onLine_.empty());
    softtest::dspLineConnect(&line_);
    pass(1);
    const uint64_t cts = platform::Scheduler::instance().nowMs();
    until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    ASSERT_GE(onLine_.size(), 3u);
    EXPECT_EQ(onLine_[0].frame[1], 0xBF);
    EXPECT_GE(onLine_[0].ms - cts, 100u);
    EXPECT_EQ(onLine_[1].frame, (Bytes{0x01, 0x3F}));
    int xids = 0;
    for (auto& f : onLine_) xids += f.from == a_ && f.frame[1] == 0xBF;
    EXPECT_EQ(xids, 1);
    EXPECT_NE(l2_v42bis_link(x_.l2)->v42bis, nullptr);
    exchange(x_, y_, 20);
    release(x_, y_);
    finishModem();
}

// Connect records of any length: what the record reaches is reported, a
// record shorter than 6 bytes is filled up to 6 (byte 5 carries bit 3).
TEST_F(X75ModemTest, ConnectRecordsOfAnyLength) {
    for (uint16_t length : {uint16_t(1), uint16_t(5), uint16_t(6), uint16_t(10), uint16_t(20), uint16_t(34)}) {
        SCOPED_TRACE(length);
        modemPair(0x01);
        softtest::ModemConnect m;
        connect(m, length);
        auto calls = callsOf(x_);
        ASSERT_EQ(calls.size(), 2u);
        Bytes want = softtest::modemConnectRecord(4, m, length);
        if (want.size() < 6) want.resize(6, 0);
        want[5] |= 0x08;
        EXPECT_EQ(calls[0].info, want);
        EXPECT_TRUE(controls(x_).empty()); // bit 1 clear: not passed up
        release(x_, y_);
        finishModem();
        softtest::dspLineClose(&line_);
        softtest::clearModemInfoCalls();
        onLine_.clear();
        if (HasFatalFailure()) return;
    }
}

// Modem status indications: DCD/CTS off (1, 3) go up only with bit 2 once
// the connect data was reported; 13 goes up while the pool has room.
TEST_F(X75ModemTest, ModemStatusIndicationsGoUpAsOptioned) {
    for (uint8_t options : {uint8_t(0x01), uint8_t(0x05)}) {
        SCOPED_TRACE(int(options));
        modemPair(options);
        softtest::dspIndicateStatus(&provider(), a_, softtest::kDspDcdOff, 0x1234); // before the report
        connect();
        softtest::dspIndicateStatus(&provider(), a_, softtest::kDspCtsOff, 0x0102);
        softtest::dspIndicateModemStatus(&provider(), a_, {7, 8, 9});
        settle(40);
        // The DCD off before the report is dropped; without bit 1 the connect
        // data stays with the management entity.
        if (options & 4)
            EXPECT_EQ(controls(x_), (std::vector<Bytes>{{3, 0x02, 0x01}, {13, 7, 8, 9}}));
        else
            EXPECT_EQ(controls(x_), (std::vector<Bytes>{{13, 7, 8, 9}}));
        // With bit 2 a later CTS on goes up as reported (code 4, bit 3 of byte 5).
        softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspCtsOn, {}, 8));
        settle(40);
        auto up = controls(x_);
        if (options & 4) {
            ASSERT_EQ(up.size(), 3u);
            EXPECT_EQ(up[2], (Bytes{4, 0, 0, 6, 0, 0x08, 0x40, 0x83}));
        } else {
            EXPECT_EQ(up.size(), 1u);
        }
        release(x_, y_);
        finishModem();
        softtest::dspLineClose(&line_);
        onLine_.clear();
        if (HasFatalFailure()) return;
    }
}

// The modem drops the line: the link re-initialises with the cause as its
// reason (0 while releasing), the reason goes to the management entity, and
// DL_RELEASE carries 8 for cause 8, 10 for 11, else 0.
TEST_F(X75ModemTest, ProviderDisconnectReinitialisesWithItsCause) {
    struct Case {
        uint8_t cause;
        uint16_t released;
    } cases[] = {{8, 8}, {11, 10}, {3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.cause));
        modemPair(0x01);
        connect();
        softtest::clearModemInfoCalls();
        clearRecords();
        softtest::dspLineDisconnect(&line_, c.cause, 0x41);
        until([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); });
        EXPECT_EQ(x_.l2->state, X75_DISCONNECTED);
        EXPECT_EQ(y_.l2->state, X75_DISCONNECTED);
        EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{c.released});
        EXPECT_TRUE(traced("X.75 re-init " + std::to_string(c.cause) + " 497"));
        auto calls = callsOf(x_);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_TRUE(calls[0].info.empty());
        EXPECT_EQ(calls[0].reason, c.cause);
        finishModem();
        softtest::dspLineClose(&line_);
        onLine_.clear();
        if (HasFatalFailure()) return;
    }
    // While releasing (DISC sent) the reason is 0.
    modemPair(0x01);
    connect();
    softtest::clearModemInfoCalls();
    provider().drop = [](uint8_t, const Bytes&) { return true; }; // the UA never comes
    x_.request(DL_RELEASE);
    until([&] { return x_.l2->state == X75_RELEASING; });
    ASSERT_EQ(x_.l2->state, X75_RELEASING);
    softtest::dspIndicateDisconnect(&provider(), a_, 8);
    settle(40);
    EXPECT_EQ(x_.l2->state, X75_DISCONNECTED);
    auto calls = callsOf(x_);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].reason, 0);
    y_.request(DL_RELEASE);
    settle(200);
    finishModem();
}

// The stand-in's line rate: frames take their time on the line.
TEST_F(X75ModemTest, FramesCrossAtTheLineRate) {
    modemPair(0x01);
    connect();
    const uint64_t start = platform::Scheduler::instance().now();
    const uint64_t bytesBefore = line_.bytes;
    exchange(x_, y_, 40);
    const uint64_t took = platform::Scheduler::instance().now() - start;
    ASSERT_GT(line_.bytes, bytesBefore);
    // Both directions run at once: the busier one bounds the time from below.
    const uint64_t perDirection = softtest::dspFrameTime(line_, uint32_t((line_.bytes - bytesBefore) / 2));
    EXPECT_GE(took, perDirection * 9 / 10);
    release(x_, y_);
    finishModem();
}

} // namespace

namespace {

// An I frame for which no message can be built (the pool is empty) is
// rejected, not acknowledged, and comes up when the peer sends it again.
TEST_F(X75PeerTest, AnIFrameThatCannotGoUpIsRejectedNotAcknowledged) {
    softtest::DlUser u;
    up(u);
    sent(a_);
    // The frame is handed to the link while the pool is empty; the pass
    // that sends the answer runs with the pool given back.
    MsgList held{};
    while (MsgBuf* m = msg_alloc()) msg_queue_append(m, &held);
    uint8_t frame[2 + 5];
    bch_set_frame_word(frame, 5);
    const uint8_t bytes[5] = {0x01, 0x00, 'a', 'b', 'c'}; // I command, N(S) 0, N(R) 0
    std::memcpy(frame + 2, bytes, sizeof bytes);
    u.l2->rx(u.l2, frame, 1);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    pass(2);
    EXPECT_EQ(u.count(DL_DATA), 0);
    EXPECT_EQ(u.l2->vr, 0);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x01, 0x09}})); // REJ response, N(R) 0
    receive(a_, {0x01, 0x00, 'a', 'b', 'c'});
    pass(2);
    EXPECT_EQ(u.count(DL_DATA), 1);
    EXPECT_EQ(u.l2->vr, 1);
    EXPECT_EQ(u.l2->state, X75_CONNECTED);
    down(u);
}

// The peer's SABM on a connected link resets it: a busy state the peer
// announced before does not hold the renumbered frames back.
TEST_F(X75PeerTest, APeerResetEndsItsBusyState) {
    softtest::DlUser u;
    up(u);
    sent(a_);
    u.request(DL_DATA, {'a'});
    pass(2);
    ASSERT_EQ(sent(a_).size(), 1u);
    receive(a_, {0x03, 0x05}); // RNR response, N(R) 0
    pass(2);
    receive(a_, {0x01, 0x3F}); // SABM, P
    pass(2);
    auto out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (Bytes{0x01, 0x73})); // UA, F
    EXPECT_EQ(u.l2->cond_flags & (l2ctl::kPeerBusy | l2ctl::kRecovery), 0);
    bool resent = false;
    for (auto& f : out) resent |= f.size() == 3 && f[0] == 0x03 && (f[1] & 0x01) == 0 && f[2] == 'a';
    for (auto& f : collect(a_, 1500)) resent |= f.size() == 3 && f[0] == 0x03 && (f[1] & 0x01) == 0 && f[2] == 'a';
    EXPECT_TRUE(resent);
    down(u);
}

// The wait for a release ends with the link: a link set up again within it
// is not taken down by it.
TEST_F(X75PeerTest, AReleaseWaitDoesNotOutliveItsLink) {
    softtest::DlUser u;
    up(u);
    u.request(DL_DATA, {1});
    pass(2);
    sent(a_);
    u.request(DL_RELEASE);
    pass(2);
    ASSERT_EQ(sent(a_).back(), (Bytes{0x03, 0x11})); // RR with P: waiting for the acknowledgement
    receive(a_, {0x01, 0x53}); // the peer's DISC ends the link first
    pass(3);
    sent(a_);
    ASSERT_EQ(u.l2->state, X75_DISCONNECTED);
    u.request(DL_ESTABLISH);
    pass(2);
    ASSERT_EQ(sent(a_).back(), (Bytes{0x03, 0x3F}));
    receive(a_, {0x03, 0x73});
    pass(2);
    ASSERT_EQ(u.l2->state, X75_CONNECTED);
    for (auto& f : collect(a_, 200)) EXPECT_NE(f, (Bytes{0x03, 0x53})) << "DISC on the new link";
    EXPECT_EQ(u.l2->state, X75_CONNECTED);
    down(u);
}

} // namespace
