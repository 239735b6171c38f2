// The LAPM engine: two of ours over a lossy frame line (XID, SABME/UA, data
// both ways with REJ and enquiry recovery, BREAK, FRMR, release), and against
// spandsp's V.42 at bit level through spandsp's HDLC coder, in both roles.
#include "l2/v42_lapm.h"
#include "l2/v42_frames.h"
#include "tests/l2/v42bis/v42bis_support.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>

#if TELBRIX_HAVE_SPANDSP
#include "tests/l2/span_v42_peer.h"
#endif

using namespace v42test;

namespace {

struct Side {
    L2Instance link{};
    V42Lapm lapm;
    Bytes got;
    int established = 0;
    int released = -1;
    int fallbacks = 0;
    std::vector<std::pair<uint8_t, uint16_t>> breaks;

    void init(bool originator, uint32_t speed = 28800) {
        V42LapmUser u;
        u.context = this;
        u.data = [](void* c, const uint8_t* b, uint16_t n) {
            auto* s = static_cast<Side*>(c);
            s->got.insert(s->got.end(), b, b + n);
        };
        u.established = [](void* c) { ++static_cast<Side*>(c)->established; };
        u.released = [](void* c, uint8_t r) { static_cast<Side*>(c)->released = r; };
        u.break_received = [](void* c, uint8_t t, uint16_t ms) { static_cast<Side*>(c)->breaks.push_back({t, ms}); };
        u.fast_fallback = [](void* c) { ++static_cast<Side*>(c)->fallbacks; };
        lapm.init(&link, originator, u, speed, speed, 10);
    }
    Bytes next() {
        uint8_t f[kV42LapmFrameMax];
        const uint16_t n = lapm.transmit(f);
        Bytes out(n);
        std::copy_n(f, n, out.begin());
        return out;
    }
    // Every frame due now.
    std::vector<Bytes> drain() {
        std::vector<Bytes> out;
        for (Bytes f = next(); !f.empty() && out.size() < 300; f = next()) out.push_back(f);
        return out;
    }
};

// Two engines over a frame line of 28800 bit/s (72 octets per 20 ms tick
// each way) that loses frames at random.
class LapmPair : public ::testing::Test {
protected:
    void SetUp() override {
        setUpPool();
        a_ = Side{};
        b_ = Side{};
        a_.init(true);
        b_.init(false);
    }
    void tickOnce() {
        for (int dir = 0; dir < 2; ++dir) {
            Side& from = dir ? b_ : a_;
            Side& to = dir ? a_ : b_;
            int budget = 72;
            while (budget > 0) {
                Bytes f = from.next();
                if (f.empty()) break;
                budget -= int(f.size()) + 4;
                ++frames_;
                if (dropIf_ && dropIf_(dir, f)) continue;
                if (loss_ > 0 && std::uniform_real_distribution<>(0, 1)(rng_) < loss_) continue;
                to.lapm.receive(f.data(), uint16_t(f.size()));
            }
        }
        a_.lapm.tick();
        b_.lapm.tick();
    }
    // Runs until `done` or `ticks` pass; feeds the source data as room frees.
    template <class Done>
    bool run(int ticks, Done done) {
        for (int t = 0; t < ticks; ++t) {
            feed(a_, aSrc_, aAt_);
            feed(b_, bSrc_, bAt_);
            tickOnce();
            if (done()) return true;
        }
        return false;
    }
    static void feed(Side& s, const Bytes& src, size_t& at) {
        if (at < src.size() && s.lapm.state() == V42LapmState::Connected)
            at += s.lapm.write(src.data() + at, uint32_t(src.size() - at));
    }
    void establish() {
        a_.lapm.start();
        b_.lapm.start();
        ASSERT_TRUE(run(500, [&] {
            return a_.lapm.state() == V42LapmState::Connected && b_.lapm.state() == V42LapmState::Connected;
        }));
        EXPECT_EQ(a_.established, 1);
        EXPECT_EQ(b_.established, 1);
    }
    // The engine on one side receives `f` and answers with what it sends next.
    static std::vector<Bytes> inject(Side& s, const Bytes& f) {
        s.lapm.receive(f.data(), uint16_t(f.size()));
        return s.drain();
    }

    Side a_, b_; // originator, answerer
    std::mt19937 rng_{42};
    double loss_ = 0;
    std::function<bool(int, const Bytes&)> dropIf_;
    Bytes aSrc_, bSrc_;
    size_t aAt_ = 0, bAt_ = 0;
    uint64_t frames_ = 0;
};

TEST_F(LapmPair, EstablishesByXidAndCarriesDataBothWaysThroughLoss) {
    establish();
    EXPECT_EQ(a_.lapm.window(), 15);
    loss_ = 0.01;
    aSrc_ = textCorpus(256 * 1024, 1);
    bSrc_ = randomCorpus(256 * 1024, 2);
    ASSERT_TRUE(run(400000, [&] { return a_.got.size() == bSrc_.size() && b_.got.size() == aSrc_.size(); }))
        << a_.got.size() << " " << b_.got.size();
    EXPECT_EQ(b_.got, aSrc_);
    EXPECT_EQ(a_.got, bSrc_);
    EXPECT_GT(a_.lapm.retransmissions() + b_.lapm.retransmissions(), 0u);
    EXPECT_GT(countLines("V.42 - retransmit REJ") + int(a_.link.rx_errors + b_.link.rx_errors), 0);
    // The frame length stepped down under loss and has room to grow again.
    EXPECT_LE(a_.lapm.n401_tx(), 128);

    loss_ = 0;
    a_.lapm.release();
    ASSERT_TRUE(run(500, [&] { return a_.released >= 0 && b_.released >= 0; }));
    EXPECT_EQ(a_.released, 4);
    EXPECT_EQ(b_.released, 8);
}

TEST_F(LapmPair, FiveUnansweredSabmesEndTheAttempt) {
    dropIf_ = [](int dir, const Bytes& f) { return dir == 0 && f.size() == 2 && f[1] == 0x7F; };
    a_.lapm.start();
    b_.lapm.start();
    int sabmes = 0;
    auto prev = dropIf_;
    dropIf_ = [&](int dir, const Bytes& f) {
        const bool sabme = prev(dir, f);
        sabmes += sabme;
        return sabme;
    };
    ASSERT_TRUE(run(2000, [&] { return a_.released >= 0; }));
    EXPECT_EQ(a_.released, 8);
    EXPECT_EQ(sabmes, 5);
    EXPECT_EQ(countLines("V.42 - retry counter expired:5"), 1);
}

// Every poll answer that shows lost I frames counts; the twentieth asks the
// modem to fall back.
TEST_F(LapmPair, TwentyLossyPollAnswersAskForFastFallback) {
    establish();
    int polls = 0; // the originator's enquiries that got through
    dropIf_ = [&](int dir, const Bytes& f) {
        if (dir == 0 && f.size() == 3 && (f[1] & 0x01) && (f[2] & 0x01)) ++polls;
        return dir == 0 && f.size() > 3 && !(f[1] & 0x01); // its I frames are lost
    };
    aSrc_ = textCorpus(2000, 3);
    run(20000, [&] { return a_.fallbacks > 0 || a_.released >= 0; });
    EXPECT_EQ(a_.fallbacks, 1);
    EXPECT_GE(polls, 20);
}

// Frames the peer should never send draw the frame reject with its reasons.
TEST_F(LapmPair, FrameRejects) {
    // b answers; a's commands carry 0x03 towards it.
    struct Case {
        Bytes frame;
        uint8_t reasons;
    };
    Bytes i128 = {0x03, 0x00, 0x00};
    i128.resize(3 + 128, 'x');
    Bytes i129 = i128;
    i129.push_back('y');
    const Case cases[] = {
        {i129, V42_FRMR_Y},
        {{0x03, 0x01, 0x00, 0x00}, V42_FRMR_W | V42_FRMR_X}, // S frame of 4 octets
        {{0x03, 0x0D, 0x00}, V42_FRMR_W},                    // SREJ is not taken
        {{0x03, 0x01, 0x20}, V42_FRMR_Z},                    // N(R) 16 never sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.frame));
        SetUp();
        establish();
        if (c.reasons == V42_FRMR_Y) {
            auto ok = inject(b_, i128);
            ASSERT_EQ(b_.got.size(), 128u);
            ASSERT_EQ(b_.lapm.state(), V42LapmState::Connected);
            Bytes next = c.frame;
            next[1] = 0x02; // N(S) 1
            auto out = inject(b_, next);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out[0][1] & 0xEF, 0x87);
            EXPECT_EQ(out[0].back(), V42_FRMR_Y);
        } else {
            auto out = inject(b_, c.frame);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out[0].size(), 7u);
            EXPECT_EQ(out[0][1] & 0xEF, 0x87);
            EXPECT_EQ(out[0][6], c.reasons);
            ASSERT_GE(out.size(), 2u);
            EXPECT_EQ(out[1], (Bytes{0x01, 0x53})); // DISC with P follows
        }
        EXPECT_EQ(b_.lapm.state(), V42LapmState::Disconnecting);
        ASSERT_TRUE(run(100, [&] { return b_.released >= 0; }));
        EXPECT_EQ(b_.released, 9);
    }
}

TEST_F(LapmPair, BreakTimesAndSequenceBits) {
    establish();
    struct Case {
        Bytes frame;
        uint16_t ms;
        bool passedUp;
    };
    // a's BREAKs (UI command 0x03 0x03, then sequence octet, type, length).
    const Case cases[] = {
        {{0x03, 0x03, 0x40, 0x00, 0}, 2500, true},
        {{0x03, 0x03, 0xC0, 0x00, 255}, 5000, true},
        {{0x03, 0x03, 0xC0, 0x00, 255}, 5000, false}, // repeated: acknowledged only
        {{0x03, 0x03, 0x40, 0x00}, 2500, true},
        {{0x03, 0x03, 0xC0, 0x00, 30}, 300, true},
    };
    size_t up = 0;
    for (const Case& c : cases) {
        auto out = inject(b_, c.frame);
        ASSERT_EQ(out.size(), 1u);
        const uint8_t want = uint8_t(0x60 | ((c.frame[2] >> 7) ^ 1) << 7);
        EXPECT_EQ(out[0], (Bytes{0x03, 0x03, want})); // a response of the answerer
        up += c.passedUp;
        ASSERT_EQ(b_.breaks.size(), up);
        if (c.passedUp) {
            EXPECT_EQ(b_.breaks.back().second, c.ms);
        }
        // The data service pauses for the break time.
        b_.lapm.write(reinterpret_cast<const uint8_t*>("z"), 1);
        for (int t = 0; t < (c.ms + 19) / 20 - 1; ++t) {
            b_.lapm.tick();
            ASSERT_TRUE(b_.drain().empty()) << t;
        }
        b_.lapm.tick();
        auto after = b_.drain();
        ASSERT_FALSE(after.empty());
        // Feed a's answers so that the link settles again.
        for (auto& f : after) a_.lapm.receive(f.data(), uint16_t(f.size()));
        ASSERT_TRUE(run(200, [&] { return b_.lapm.unacknowledged() == 0 && !b_.lapm.queued(); }));
    }
}

TEST_F(LapmPair, DestructiveBreakFromEachSideThenDataGoesOn) {
    establish();
    for (int who = 0; who < 2; ++who) {
        Side& s = who ? b_ : a_;
        Side& peer = who ? a_ : b_;
        aSrc_ = textCorpus(20000, 10 + who);
        bSrc_ = textCorpus(20000, 20 + who);
        aAt_ = bAt_ = 0;
        a_.got.clear();
        b_.got.clear();
        run(20, [] { return false; });
        s.lapm.request_break(1, 100);
        ASSERT_TRUE(run(200, [&] { return peer.breaks.size() == 1; }));
        EXPECT_EQ(peer.breaks[0].first & 0x80, 0x80);
        const size_t before = peer.got.size();
        const Bytes tail = textCorpus(30000, 30 + who);
        size_t at = 0;
        ASSERT_TRUE(run(20000, [&] {
            if (s.lapm.state() == V42LapmState::Connected && at < tail.size())
                at += s.lapm.write(tail.data() + at, uint32_t(tail.size() - at));
            return peer.got.size() >= before + tail.size();
        }));
        // Everything after the break arrives intact, behind whatever the
        // break left of the stream in transit.
        EXPECT_EQ(Bytes(peer.got.end() - long(tail.size()), peer.got.end()), tail);
        peer.breaks.clear();
        aSrc_.clear();
        bSrc_.clear();
    }
}

// While a's destructive BREAK (lost on the line) waits for its BREAK-ACK,
// a SABME of the answerer resets the link: a answers UA and the reset link
// carries data again (neither side had numbered a frame yet).
TEST_F(LapmPair, SabmeWhileDestructiveBreakAwaitsItsAckResetsTheLink) {
    establish();
    a_.lapm.request_break(1, 100);
    const auto sent = a_.drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], (Bytes{0x03, 0x03, 0x40, 0xC0, 10})); // lost on the line
    const auto answer = inject(a_, {0x01, 0x7F});
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer[0], (Bytes{0x01, 0x73}));
    const Bytes more = textCorpus(2000, 5);
    aSrc_ = more;
    aAt_ = 0;
    ASSERT_TRUE(run(2000, [&] { return b_.got.size() >= more.size(); }));
    EXPECT_EQ(Bytes(b_.got.end() - long(more.size()), b_.got.end()), more);
}

// Both sides send a destructive BREAK at once: each acknowledges the
// other's while it waits for its own acknowledgement.
TEST_F(LapmPair, DestructiveBreaksCrossingAreBothAcknowledged) {
    establish();
    a_.lapm.request_break(1, 100);
    EXPECT_EQ(a_.drain(), (std::vector<Bytes>{{0x03, 0x03, 0x40, 0xC0, 10}}));
    // b's destructive BREAK (an answerer's command, sequence bit 0).
    EXPECT_EQ(inject(a_, {0x01, 0x03, 0x40, 0xC0, 10}), (std::vector<Bytes>{{0x01, 0x03, 0xE0}}));
    ASSERT_EQ(a_.breaks.size(), 1u);
}

TEST_F(LapmPair, ReleaseWaitsForAcknowledgementAndGivesUpAfter250Ticks) {
    establish();
    aSrc_ = textCorpus(4000, 3);
    dropIf_ = [](int dir, const Bytes&) { return dir == 1; }; // b falls silent
    run(5, [] { return false; });
    ASSERT_GT(a_.lapm.unacknowledged(), 0);
    a_.lapm.release();
    int ticks = 0;
    ASSERT_TRUE(run(400, [&] {
        ++ticks;
        return a_.released >= 0;
    }));
    EXPECT_EQ(a_.released, 4);
    EXPECT_GE(ticks, 250);
    EXPECT_EQ(countLines("V.42 - DISC pending for 5000 ms"), 1);
    EXPECT_EQ(countLines("V.42 - disconnect while congestion"), 1);
}

// An N(R) ahead of V(S) within the window acknowledges what was sent; the
// next I frame is still the next one numbered, never one of the numbers the
// peer named beyond it, in a poll answer (RR with F) or a REJ.
TEST_F(LapmPair, NrAheadOfVsLeavesVsAtTheAcknowledgedFrames) {
    struct Case {
        const char* name;
        Bytes answer; // from the answerer (a response carries 0x03), N(R) 5
        bool poll;    // it answers the originator's enquiry
    };
    const Case cases[] = {
        {"RR with F", {0x03, 0x01, 5 << 1 | 1}, true},
        {"REJ", {0x03, 0x09, 5 << 1}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        establish();
        // Two I frames (N(S) 0 and 1) leave the originator and are lost.
        const Bytes two(2 * a_.lapm.n401_tx(), 'a');
        a_.lapm.write(two.data(), uint32_t(two.size()));
        int iFrames = 0;
        for (const Bytes& f : a_.drain()) iFrames += f.size() > 3 && !(f[1] & 0x01);
        ASSERT_EQ(iFrames, 2);
        if (c.poll) {
            // T401 runs out: the enquiry, RR with P.
            bool enquiry = false;
            for (int t = 0; t < 200 && !enquiry; ++t) {
                a_.lapm.tick();
                for (const Bytes& f : a_.drain()) enquiry |= f == Bytes{0x03, 0x01, 0x01};
            }
            ASSERT_TRUE(enquiry);
        }
        EXPECT_TRUE(inject(a_, c.answer).empty());
        EXPECT_EQ(a_.lapm.unacknowledged(), 0);
        const Bytes more = {'n', 'e', 'x', 't'};
        a_.lapm.write(more.data(), uint32_t(more.size()));
        const auto out = a_.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (Bytes{0x03, 2 << 1, 0, 'n', 'e', 'x', 't'}));
    }
}

#if TELBRIX_HAVE_SPANDSP
// Ours against spandsp's V.42 (detection off: LAPM from the XID on) at bit
// level: our frames through spandsp's HDLC coder, its bits into our frames
// through spandsp's HDLC decoder.

class LapmSpandsp : public ::testing::TestWithParam<bool> {};

TEST_P(LapmSpandsp, SixtyFourKilobytesEachWay) {
    setUpPool();
    const bool weOriginate = GetParam();
    Side us;
    us.init(weOriginate, 28800);
    SpanPeer peer;
    peer.src = textCorpus(64 * 1024, 7);
    peer.v42 = v42_init(nullptr, !weOriginate, 0, SpanPeer::get, SpanPeer::put, &peer);
    ASSERT_NE(peer.v42, nullptr);
    v42_restart(peer.v42);

    hdlc_tx_state_t* tx = hdlc_tx_init(nullptr, 0, 2, 0, nullptr, nullptr);
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, 0, 0, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
            if (len > 0 && ok) static_cast<Side*>(user)->lapm.receive(pkt, uint16_t(len));
        },
        &us);
    us.lapm.start();
    const Bytes mine = randomCorpus(64 * 1024, 8);
    size_t mineAt = 0;
    Bytes pending;
    bool done = false;
    for (uint64_t bit = 0; bit < 400ull * 28800 && !done; ++bit) {
        if (bit % 8 == 0) {
            if (pending.empty()) pending = us.next();
            if (!pending.empty() && hdlc_tx_frame(tx, pending.data(), pending.size()) == 0) pending.clear();
        }
        v42_rx_bit(peer.v42, hdlc_tx_get_bit(tx));
        hdlc_rx_put_bit(rx, v42_tx_bit(peer.v42));
        if (bit % 576 == 575) {
            us.lapm.tick();
            if (us.lapm.state() == V42LapmState::Connected && mineAt < mine.size())
                mineAt += us.lapm.write(mine.data() + mineAt, uint32_t(mine.size() - mineAt));
            done = us.got.size() >= peer.src.size() && peer.got.size() >= mine.size();
        }
    }
    EXPECT_TRUE(done) << us.got.size() << " " << peer.got.size() << " state " << int(us.lapm.state());
    EXPECT_EQ(us.established, 1);
    EXPECT_EQ(us.got, peer.src);
    EXPECT_EQ(peer.got, mine);
    hdlc_tx_free(tx);
    hdlc_rx_free(rx);
    v42_free(peer.v42);
}

INSTANTIATE_TEST_SUITE_P(Roles, LapmSpandsp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WeOriginate" : "WeAnswer"; });
#else
TEST(LapmSpandsp, Required) {
    if (tshark::inCi()) FAIL() << "spandsp is missing (the V.42 cross-check never skips in CI)";
}
#endif

} // namespace
