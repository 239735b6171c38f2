// The MNP link between two engines joined directly: the LR exchange and its
// refusals, data both ways in each framing with and without class 5, lost
// frames, exhausted credits, attention and the release with LD.
#include "l2/mnp_link.h"
#include "tests/l2/mnp/mnp_pair.h"
#include "tests/l2/mnp/mnp_support.h"

#include <gtest/gtest.h>

using namespace mnptest;

namespace {

MnpLinkConfig config(bool class3, bool class4, uint32_t speed = 28800) {
    MnpLinkConfig c;
    c.class3 = class3;
    c.class4 = class4;
    c.tx_speed = c.rx_speed = speed;
    c.roundtrip = 10;
    c.max_frame = 200;
    return c;
}

// Writes what each side still has to send, as far as its ring takes it.
struct Feeder {
    Bytes data[2];
    size_t at[2] = {0, 0};
    void feed(MnpPair& p) {
        for (int i = 0; i < 2; ++i) {
            if (at[i] >= data[i].size()) continue;
            const uint32_t n = uint32_t(std::min<size_t>(1000, data[i].size() - at[i]));
            at[i] += p.link(i).write(data[i].data() + at[i], n);
        }
    }
    bool done(MnpPair& p) const {
        return p.side[1]->got.size() >= data[0].size() && p.side[0]->got.size() >= data[1].size();
    }
};

void carry(MnpPair& p, Feeder& f, int ticks = 60000) {
    for (int i = 0; i < ticks && !f.done(p); ++i) {
        f.feed(p);
        p.step();
    }
}

struct Framing {
    const char* name;
    bool class3, class4, compression;
    uint8_t mode, optimisation;
};

TEST(MnpLink, DataBothWaysInEachFraming) {
    const Framing cases[] = {
        {"class 4 octet framing with class 5", true, true, true, 3, 3},
        {"class 4 octet framing", true, true, false, 3, 3},
        {"class 3", true, false, false, 3, 1},
        {"class 2 start-stop", false, false, false, 2, 1},
        {"start-stop, optimised, class 5", false, true, true, 2, 3},
    };
    for (const Framing& c : cases) {
        SCOPED_TRACE(c.name);
        MnpPair p;
        p.start(config(c.class3, c.class4), config(c.class3, c.class4), c.compression);
        p.run(200, [&] { return p.link(0).phase() == MNP_PHASE_DATA && p.link(1).phase() == MNP_PHASE_DATA; });
        ASSERT_EQ(p.link(0).phase(), MNP_PHASE_DATA);
        ASSERT_EQ(p.link(1).phase(), MNP_PHASE_DATA);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(p.link(i).negotiated().mode, c.mode);
            EXPECT_EQ(p.link(i).negotiated().optimisation, c.optimisation);
            EXPECT_EQ(p.link(i).compressing(), c.compression);
            EXPECT_EQ(p.side[i]->established, 1);
        }
        Feeder f;
        f.data[0] = v42test::textCorpus(40000, 3);
        f.data[1] = v42test::textCorpus(30000, 4);
        f.data[1].insert(f.data[1].end(), 300, 0x10); // DLEs to double, a long run to repeat
        carry(p, f);
        EXPECT_EQ(p.side[1]->got, f.data[0]);
        EXPECT_EQ(p.side[0]->got, f.data[1]);
        for (uint16_t n : p.side[1]->pieces) ASSERT_LE(n, 200);
        EXPECT_EQ(p.link(0).retransmissions(), 0u);
    }
}

TEST(MnpLink, LostFramesAreSentAgain) {
    for (bool octet : {true, false}) {
        SCOPED_TRACE(octet ? "octet framing" : "start-stop");
        MnpPair p;
        p.start(config(octet, true), config(octet, true), false);
        p.run(200, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
        // Every 23rd frame of the data phase is lost, LTs and LAs alike.
        uint64_t n = 0;
        p.drop = [&](int, const Bytes&) { return ++n % 23 == 0; };
        Feeder f;
        f.data[0] = v42test::textCorpus(60000, 5);
        f.data[1] = v42test::textCorpus(20000, 6);
        carry(p, f);
        EXPECT_EQ(p.side[1]->got, f.data[0]);
        EXPECT_EQ(p.side[0]->got, f.data[1]);
        EXPECT_GT(p.dropped, 10u);
        EXPECT_GT(p.link(0).retransmissions(), 0u);
        EXPECT_EQ(p.side[0]->released, -1);
        EXPECT_EQ(p.side[1]->released, -1);
    }
}

// LTs that arrive while no message could take their data are not
// acknowledged (with class 5 before the decoder runs): the peer sends them
// again once the pool is back, and nothing is lost.
TEST(MnpLink, LtDataThePoolCannotHoldIsTakenAgainLater) {
    for (bool compression : {false, true}) {
        SCOPED_TRACE(compression ? "class 5" : "plain");
        MnpPair p;
        p.start(config(true, true), config(true, true), compression);
        p.run(200, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
        Feeder f;
        f.data[0] = v42test::textCorpus(20000, 8);
        for (int i = 0; i < 20; ++i) {
            f.feed(p);
            p.step();
        }
        const size_t before = p.side[1]->got.size();
        p.side[1]->free_chunks = 0;
        for (int i = 0; i < 10; ++i) {
            f.feed(p);
            p.step();
        }
        EXPECT_EQ(p.side[1]->got.size(), before);
        p.side[1]->free_chunks = 2000;
        carry(p, f);
        EXPECT_EQ(p.side[1]->got, f.data[0]);
        EXPECT_EQ(p.side[0]->released, -1);
    }
}

TEST(MnpLink, ExhaustedCreditsHoldTheSenderUntilTheReceiverIsFree) {
    MnpPair p;
    p.start(config(true, true), config(true, true), false);
    p.run(200, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
    p.link(1).set_busy(true); // LA with credit 0
    Feeder f;
    f.data[0] = v42test::textCorpus(20000, 7);
    for (int i = 0; i < 500; ++i) {
        f.feed(p);
        p.step();
    }
    EXPECT_TRUE(p.link(1).flow_stopped());
    EXPECT_TRUE(p.side[1]->got.empty());
    EXPECT_GT(p.link(0).ring_used(), kMnpRing - 1000); // the ring filled and nothing left it
    p.link(1).set_busy(false); // the next pass restores the credit
    carry(p, f);
    EXPECT_EQ(p.side[1]->got, f.data[0]);
    EXPECT_EQ(p.side[0]->released, -1);
}

TEST(MnpLink, AttentionReachesThePeerOnceAndDestructiveRestartsTheDataPhase) {
    MnpPair p;
    p.start(config(true, true), config(true, true), true);
    p.run(200, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
    // The first LNA is lost: the repeated LN is acknowledged again, the
    // BREAK goes up once.
    int lnas = 0;
    p.drop = [&](int, const Bytes& fr) { return fr.size() > 1 && fr[1] == MNP_LNA && ++lnas == 1; };
    for (uint8_t type : {2, 3, 1, 1}) {
        const int from = type == 3 ? 1 : 0;
        const size_t before = p.side[1 - from]->breaks.size();
        const int established = p.side[1 - from]->established;
        p.link(from).request_break(type);
        p.run(1000, [&] { return p.side[1 - from]->breaks.size() > before && lnas > 0; });
        p.run(200);
        ASSERT_EQ(p.side[1 - from]->breaks.size(), before + 1);
        EXPECT_EQ(p.side[1 - from]->breaks.back(), type);
        EXPECT_EQ(p.side[1 - from]->established, established + (type == 1 ? 1 : 0));
    }
    // Data still flows after the destructive ones (sequence numbers kept).
    Feeder f;
    f.data[0] = v42test::textCorpus(5000, 8);
    f.data[1] = v42test::textCorpus(5000, 9);
    p.side[0]->got.clear();
    p.side[1]->got.clear();
    carry(p, f);
    EXPECT_EQ(p.side[1]->got, f.data[0]);
    EXPECT_EQ(p.side[0]->got, f.data[1]);
    EXPECT_EQ(p.side[0]->released, -1);
}

TEST(MnpLink, ReleaseSendsLdWithItsReason) {
    captureLog();
    MnpPair p;
    p.start(config(false, true), config(false, true), false);
    p.run(200, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
    p.link(0).release();
    p.run(100, [&] { return p.side[0]->released >= 0 && p.side[1]->released >= 0; });
    EXPECT_EQ(p.side[0]->released, 10);
    EXPECT_EQ(p.side[1]->released, 10);
    EXPECT_EQ(countLines("MNP - disconnect receive:0xff"), 1);

    // The peer stops answering: four retransmissions end the link with
    // reasons 4 in the LD.
    logLines().clear();
    MnpPair q;
    q.start(config(false, true), config(false, true), false);
    q.run(200, [&] { return q.link(1).phase() == MNP_PHASE_DATA; });
    q.drop = [](int from, const Bytes&) { return from == 1; };
    Feeder f;
    f.data[0] = v42test::textCorpus(3000, 10);
    for (int i = 0; i < 3000 && (q.side[0]->released < 0 || q.side[1]->released < 0); ++i) {
        f.feed(q);
        q.step();
    }
    EXPECT_EQ(countLines("disc-retrans:4>=4"), 1);
    EXPECT_EQ(countLines("MNP - disconnect receive:0x04"), 1);
    EXPECT_EQ(q.side[0]->released, 10);
    EXPECT_EQ(q.side[1]->released, 10);
}

TEST(MnpLink, SilentPeerEndsTheLrPhaseTransparent) {
    // With a protocol required the deadline leaves room for three LRs.
    MnpPair p;
    MnpLinkConfig required = config(true, true);
    required.require = true;
    p.start(required, required);
    int lrs = 0;
    p.drop = [&](int from, const Bytes&) { return from == 0 && ++lrs; };
    p.run(2000, [&] { return p.side[0]->transparent; });
    EXPECT_TRUE(p.side[0]->transparent);
    EXPECT_EQ(lrs, 3);
    EXPECT_EQ(p.link(0).reason(), 1);
    // On V.22bis only the first LR goes.
    MnpPair q;
    MnpLinkConfig slow = config(true, true, 2400);
    slow.modulation = 4;
    q.start(slow, slow);
    lrs = 0;
    q.drop = [&](int from, const Bytes&) { return from == 0 && ++lrs; };
    q.run(2000, [&] { return q.side[0]->transparent; });
    EXPECT_TRUE(q.side[0]->transparent);
    EXPECT_EQ(lrs, 1);
}

// LRs from the peer: what the answerer settles, or that it stays silent.
TEST(MnpLink, LrNegotiationTable) {
    struct Case {
        const char* name;
        Bytes params; // after LI, type 1, 2
        bool accepted;
        uint16_t n401;
        uint8_t k, optimisation;
        bool compression;
    };
    const Bytes constant = {1, 6, 1, 0, 0, 0, 0, 255};
    auto with = [&](std::initializer_list<Bytes> parts) {
        Bytes b = constant;
        for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    const Case cases[] = {
        {"N401 64", with({{2, 1, 3}, {3, 1, 8}, {4, 2, 0x40, 0x00}, {8, 1, 3}}), true, 64, 8, 3, false},
        {"N401 256", with({{2, 1, 3}, {3, 1, 8}, {4, 2, 0x00, 0x01}}), true, 256, 8, 0, false},
        {"N401 63", with({{2, 1, 3}, {3, 1, 8}, {4, 2, 0x3F, 0x00}}), false, 0, 0, 0, false},
        {"k 0", with({{2, 1, 3}, {3, 1, 0}, {4, 2, 0x00, 0x01}}), false, 0, 0, 0, false},
        {"k 32 held to ours", with({{2, 1, 3}, {3, 1, 32}, {4, 2, 0x00, 0x01}}), true, 256, 15, 0, false},
        {"optimisation of length 2", with({{2, 1, 3}, {3, 1, 4}, {4, 2, 0, 1}, {8, 2, 3, 3}}), true, 256, 4, 0, false},
        {"class 5 offered", with({{2, 1, 3}, {3, 1, 4}, {4, 2, 0, 1}, {8, 1, 3}, {9, 1, 1}}), true, 256, 4, 3, true},
        {"window missing", with({{2, 1, 3}, {4, 2, 0, 1}}), false, 0, 0, 0, false},
        {"parameter beyond LI", with({{2, 1, 3}, {3, 1, 4}, {4, 9, 0, 1}}), false, 0, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MnpSide s;
        MnpLinkConfig cfg = config(true, true);
        s.link.init(cfg, mnpUserOf(&s), &s.coder);
        s.link.start();
        Bytes lr = {0, MNP_LR, 2};
        lr.insert(lr.end(), c.params.begin(), c.params.end());
        lr[0] = uint8_t(lr.size() - 1);
        Bytes wire(mnp_async_size(lr.size()));
        wire.resize(mnp_async_frame(lr.data(), lr.size(), wire.data(), wire.size()));
        s.link.receive(wire.data(), uint16_t(wire.size()));
        EXPECT_EQ(s.link.lr_role(), c.accepted ? 2 : 0);
        EXPECT_EQ(s.out.size(), c.accepted ? 1u : 0u);
        if (!c.accepted) continue;
        EXPECT_EQ(s.link.negotiated().n401, c.n401);
        EXPECT_EQ(s.link.negotiated().k, c.k);
        EXPECT_EQ(s.link.negotiated().optimisation, c.optimisation);
        EXPECT_EQ(s.link.negotiated().compression != 0, c.compression);
        // The response carries the settled values back.
        MnpDeframer d{};
        mnp_deframer_reset(&d);
        uint16_t n = 0;
        for (uint8_t b : s.out.front()) n = n ? n : mnp_deframe(&d, b);
        ASSERT_GT(n, 0);
        MnpOffers ours{3, 15, 256, 3, 1, true};
        MnpNegotiated back{};
        ASSERT_TRUE(mnp_lr_parse(d.frame, n, &ours, &back));
        EXPECT_EQ(back.n401, c.n401);
        EXPECT_EQ(back.k, c.k);
    }
}

} // namespace
