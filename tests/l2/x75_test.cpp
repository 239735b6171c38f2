// X.75, LAPB and X.25 layer 2: two instances back to back on the software
// channel provider (one on channel number 0, one on 1, so that each plays the
// other address role), and single instances against a scripted peer.
#include "l2/v42bis.h"
#include "tests/l2/l2_fixture.h"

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
    u.consume = false;
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes f{0x01, uint8_t(i << 1)};
        f.resize(2 + 1200, i);
        receive(a_, f);
        pass(2);
    }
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

} // namespace
