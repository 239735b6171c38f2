// SDLC: a primary and a secondary on two joined B channels (XID, SNRM/UA,
// data turned by P/F, DISC) cross-checked with tshark's sdlc dissector, and
// one station against a scripted peer for the timers, retry limits, frame
// rejects, option bits and the modem's line rate.
#include "tests/l2/l2_fixture.h"
#include "tests/support/dsp_channel.h"
#include "tests/support/modem_recorder.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

constexpr uint8_t kAddr = 0xC1;

Bytes payload(uint32_t i, uint8_t salt) {
    Bytes b(1 + (i * 37 + salt) % 200);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k);
    return b;
}

// A B2 configuration: N1, no addresses (0xC1), modulo, window 7, XID
// information and the option byte.
Bytes config(uint16_t n1, uint8_t modulo, const Bytes& xid, uint8_t options) {
    Bytes c = {0, uint8_t(n1), uint8_t(n1 >> 8), 0, 0, modulo, 7, uint8_t(xid.size() + 2), 0, 0, 0};
    c.insert(c.end(), xid.begin(), xid.end());
    c.resize(9 + xid.size() + 2, 0);
    c.push_back(options);
    c[0] = uint8_t(c.size() - 1);
    return c;
}

class SdlcTest : public L2ProtoTest {
  protected:
    void until(const std::function<bool()>& done, int ticks = 3000) {
        for (int i = 0; i < ticks && !done(); ++i) settle(20);
    }
    void finish(std::initializer_list<softtest::DlUser*> users) {
        settle(200);
        for (auto* u : users) u->release();
        provider().tap = nullptr;
        if (a_) BRelease(a_);
        if (b_) BRelease(b_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
    }
    // One station on B channel `bch` against the test as its peer.
    void single(softtest::DlUser& u, const Bytes& cfg, uint8_t bch = 1) {
        a_ = newResource(bch);
        layer1(a_, true);
        ASSERT_TRUE(u.attachB(a_, 4, cfg.data()));
        pass(2);
    }
    std::vector<Bytes> collect(int ticks) {
        std::vector<Bytes> all;
        for (int i = 0; i < ticks; ++i) {
            settle(20);
            for (auto& f : sent(a_)) all.push_back(f);
        }
        return all;
    }
    // A secondary answering SNRM: state 4, the UA with F sent.
    void connectSecondary(softtest::DlUser& u, const Bytes& cfg) {
        single(u, cfg);
        receive(a_, {kAddr, 0x93});
        pass(2);
        ASSERT_EQ(u.l2->state, SDLC_CONNECTED);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    }

    uint8_t a_ = 0, b_ = 0;
};

struct Sent {
    uint64_t ms;
    uint8_t from; // 0 primary, 1 secondary
    Bytes f;
};

// Primary with XID information and secondary over two joined B channels:
// XID, SNRM/UA, 100 I frames each way, DISC/UA; the turn passes only with
// P/F and no station sends without it. Option bit 3 clear: I frames without
// P/F, the turn handed back by an RR with F 3 ticks after the last I frame;
// set: P/F on every I frame. The capture decodes in tshark's sdlc dissector.
TEST_F(SdlcTest, PrimaryAndSecondaryTurnByPf) {
    for (uint8_t options : {uint8_t(0x00), uint8_t(0x08)}) {
        SCOPED_TRACE(int(options));
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::softChannelJoin(&provider(), a_, b_));
        layer1(a_, true);
        layer1(b_, true);
        const Bytes cfgP = config(1024, 7, {0x01, 0x02, 0x03}, options);
        const Bytes cfgS = config(1024, 7, {0x11, 0x22, 0x33, 0x44}, options);
        softtest::DlUser x, y;
        ASSERT_TRUE(x.attachB(a_, 4, cfgP.data()));
        ASSERT_TRUE(y.attachB(b_, 4, cfgS.data()));
        EXPECT_TRUE(traced("SDLC 1024 c1 01 7 7 3 " + std::string(options ? "08" : "00")));
        std::vector<Sent> line;
        provider().tap = [&](uint8_t id, const Bytes& f) {
            line.push_back({platform::Scheduler::instance().nowMs(), uint8_t(id == a_ ? 0 : 1), f});
        };
        x.request(DL_ESTABLISH);
        until([&] { return x.l2->state == SDLC_CONNECTED && y.l2->state == SDLC_CONNECTED; });
        ASSERT_GE(line.size(), 4u);
        EXPECT_EQ(line[0].f, (Bytes{kAddr, 0xBF}));                         // XID with P
        EXPECT_EQ(line[1].f, (Bytes{kAddr, 0xBF, 0x11, 0x22, 0x33, 0x44})); // its XID data, F
        EXPECT_EQ(line[2].f, (Bytes{kAddr, 0x93}));                         // SNRM with P
        EXPECT_EQ(line[3].f, (Bytes{kAddr, 0x73}));                         // UA with F
        EXPECT_EQ(y.count(DL_ESTABLISH), 1);

        for (uint32_t i = 0; i < 100;) {
            for (uint32_t k = 0; k < 20 && i < 100; ++k, ++i) {
                x.request(DL_DATA, payload(i, 3));
                y.request(DL_DATA, payload(i, 7));
            }
            until([&] { return !x.l2->request_queue.head && !y.l2->request_queue.head; });
        }
        until([&] { return x.count(DL_DATA) >= 100 && y.count(DL_DATA) >= 100; }, 20000);
        ASSERT_EQ(y.data(DL_DATA).size(), 100u);
        ASSERT_EQ(x.data(DL_DATA).size(), 100u);
        for (uint32_t i = 0; i < 100; ++i) {
            ASSERT_EQ(y.data(DL_DATA)[i], payload(i, 3)) << i;
            ASSERT_EQ(x.data(DL_DATA)[i], payload(i, 7)) << i;
        }
        EXPECT_EQ(x.count(DL_ESTABLISH), 1); // the primary's at the first I or S frame
        until([&] { return x.l2->va == x.l2->vs && y.l2->va == y.l2->vs; });
        x.request(DL_RELEASE);
        until([&] { return x.count(DL_RELEASE) && y.count(DL_RELEASE); });
        EXPECT_EQ(x.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_EQ(y.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_EQ(line[line.size() - 2].f, (Bytes{kAddr, 0x53}));
        EXPECT_EQ(line.back().f, (Bytes{kAddr, 0x73}));

        // The turn: the primary holds it first; every frame comes from the
        // holder; a frame with P/F hands it over.
        uint8_t holder = 0;
        int iFrames = 0, iWithPf = 0, turnBacks = 0;
        for (size_t k = 0; k < line.size(); ++k) {
            const Sent& s = line[k];
            SCOPED_TRACE(k);
            ASSERT_EQ(s.f[0], kAddr);
            // The primary may start a command (DISC here) at any time.
            bool command = s.from == 0 && (s.f[1] & 3) == 3;
            if (!command) {
                ASSERT_EQ(s.from, holder);
            }
            bool pf = (s.f[1] & 0x10) != 0;
            if ((s.f[1] & 1) == 0) {
                ++iFrames;
                iWithPf += pf;
            }
            // An RR with P/F right after an I frame of the same station: 3 ticks later.
            if ((s.f[1] & 0x0F) == 0x01 && pf && k > 0 && line[k - 1].from == s.from && (line[k - 1].f[1] & 1) == 0) {
                ++turnBacks;
                EXPECT_GE(s.ms - line[k - 1].ms, 40u);
                EXPECT_LE(s.ms - line[k - 1].ms, 100u);
            }
            if (pf) holder = s.from ^ 1;
        }
        EXPECT_GE(iFrames, 200);
        if (options & 0x08) {
            EXPECT_EQ(iWithPf, iFrames);
        } else {
            EXPECT_EQ(iWithPf, 0);
            EXPECT_GT(turnBacks, 0);
        }

        if (options == 0) {
            // tshark: link type 268 (SDLC), SNA off (I-frame data would be
            // taken for it); address and control fields as sent.
            [&] {
                TSHARK_REQUIRE();
                tshark::TempDir dir;
                const std::string pcap = dir.file("sdlc.pcap");
                std::vector<Bytes> packets;
                for (auto& s : line) packets.push_back(s.f);
                ASSERT_TRUE(tshark::writePcap(pcap, 268, packets));
                const std::string out = tshark::run(
                    "tshark -n -r " + pcap +
                    " --disable-protocol sna -T fields -E separator=, -e sdlc.address -e sdlc.control.ftype"
                    " -e sdlc.control.n_s -e sdlc.control.n_r -e sdlc.control.s_ftype 2>/dev/null");
                auto rows = tshark::lines(out);
                while (!rows.empty() && rows.back().empty()) rows.pop_back();
                ASSERT_EQ(rows.size(), line.size()) << out;
                for (size_t k = 0; k < rows.size(); ++k) {
                    const Bytes& f = line[k].f;
                    const uint8_t c = f[1];
                    std::string want = "0xc1,";
                    auto hex = [](int v) {
                        char b[8];
                        std::snprintf(b, sizeof b, "0x%02x", v);
                        return std::string(b);
                    };
                    if ((c & 1) == 0)
                        want += "0x00," + std::to_string((c >> 1) & 7) + "," + std::to_string(c >> 5) + ",";
                    else if ((c & 3) == 1)
                        want += "0x01,," + std::to_string(c >> 5) + "," + hex((c & 0x0C) >> 2); // tshark shows the S-frame type shifted down
                    else
                        want += "0x03,,,";
                    EXPECT_EQ(rows[k], want) << k;
                }
            }();
        }
        finish({&x, &y});
        a_ = b_ = 0;
        if (HasFatalFailure()) return;
    }
}

// A secondary owing responses sends nothing until a frame with P/F gives it
// the turn, and UA carries F only as the last owed response.
TEST_F(SdlcTest, SecondaryWaitsForTheTurnAndUaTakesFOnlyLast) {
    softtest::DlUser u;
    single(u, config(1024, 7, {0x5A}, 0));
    receive(a_, {kAddr, 0xE3}); // TEST without P: UA owed
    pass(3);
    EXPECT_TRUE(sent(a_).empty());
    receive(a_, {0xFF, 0xBF}); // XID to the broadcast address with P
    pass(3);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x63}, {kAddr, 0xBF, 0x5A}}));
    EXPECT_EQ(u.l2->state, SDLC_INITIALISATION);
    receive(a_, {kAddr, 0x93});
    pass(2);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    EXPECT_EQ(u.l2->state, SDLC_CONNECTED);
    EXPECT_EQ(u.count(DL_ESTABLISH), 1);
    // Data waits for the turn; a poll brings the I frames, the last followed
    // by the RR with F 3 ticks later.
    u.request(DL_DATA, {1, 2, 3});
    u.request(DL_DATA, {4, 5});
    auto out = collect(20);
    EXPECT_TRUE(out.empty());
    receive(a_, {kAddr, 0x11}); // RR with P, N(R) 0
    out = collect(10);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Bytes{kAddr, 0x00, 1, 2, 3}));
    EXPECT_EQ(out[1], (Bytes{kAddr, 0x02, 4, 5}));
    EXPECT_EQ(out[2], (Bytes{kAddr, 0x11}));
    // The primary's DISC: DL_RELEASE 0 and the UA with F.
    receive(a_, {kAddr, 0x53});
    pass(2);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
    finish({&u});
}

// Timer values from N1, the XID length and the line rate a modem connect
// record sets (1 to 65535 bit/s taken, others ignored); at very low rates
// the timers stay at 65535 ticks.
TEST_F(SdlcTest, TimersFollowTheModemLineRate) {
    struct Row {
        uint32_t speed;
        uint16_t rate, tframe, tturn, txid;
    };
    const Row rows[] = {
        {0, 64000, 2140 * 1000 / 64000 + 101, 2140 * 1000 / 64000 + 76, 101}, // no record
        {2400, 2400, 992, 967, 102},
        {9600, 9600, 323, 298, 101},
        {70000, 9600, 323, 298, 101}, // above 65535: the previous rate stays
        {1, 1, 65535, 65535, 3101},
    };
    softtest::DlUser u;
    single(u, config(2140, 7, {1, 2, 3}, 0));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.speed);
        if (r.speed) {
            softtest::ModemConnect m;
            m.speed = r.speed;
            softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspCtsOn, m));
            pass(2);
        }
        EXPECT_EQ(sdlc_line_rate(u.l2), r.rate);
        EXPECT_EQ(sdlc_tframe(u.l2), r.tframe);
        EXPECT_EQ(sdlc_tturn(u.l2), r.tturn);
        EXPECT_EQ(sdlc_txid(u.l2), r.txid);
    }
    finish({&u});
}

// A silent peer: XID 4 times (Txid apart), then SNRM 17 times (101 ticks
// apart), then DL_RELEASE 0; without XID information the XID is skipped.
TEST_F(SdlcTest, PrimaryRetryLimits) {
    for (bool xid : {true, false}) {
        SCOPED_TRACE(xid);
        softtest::DlUser u;
        single(u, config(1024, 7, xid ? Bytes{9} : Bytes{}, 0));
        u.request(DL_ESTABLISH);
        auto out = collect(2400);
        int xids = 0, snrms = 0;
        for (auto& f : out) {
            if (f == Bytes{kAddr, 0xBF}) ++xids;
            if (f == Bytes{kAddr, 0x93}) ++snrms;
        }
        EXPECT_EQ(xids, xid ? 4 : 0);
        EXPECT_EQ(snrms, 17);
        EXPECT_EQ(out.size(), size_t(xids + snrms));
        EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
        EXPECT_EQ(u.count(DL_ESTABLISH), 0);
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_TRUE(traced("SDLC re-init 0 1019"));
        finish({&u});
        a_ = 0;
    }
}

// DISC goes out once and 3 more times unanswered; a secondary's FRMR is
// repeated 3 more times; then the link ends with DL_RELEASE 0.
TEST_F(SdlcTest, DiscAndFrmrRetryLimits) {
    {
        softtest::DlUser u;
        single(u, config(1024, 7, {}, 0));
        u.request(DL_ESTABLISH);
        settle(200);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x93}}));
        receive(a_, {kAddr, 0x73});
        pass(2);
        ASSERT_EQ(u.l2->state, SDLC_CONNECTED);
        u.request(DL_RELEASE);
        auto out = collect(600);
        int discs = 0;
        for (auto& f : out) discs += f == Bytes{kAddr, 0x53};
        EXPECT_EQ(discs, 4);
        EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
        EXPECT_TRUE(traced("SDLC re-init 0 1550"));
        // Never in the data phase: DL_ESTABLISH comes just before the release.
        EXPECT_EQ(u.count(DL_ESTABLISH), 0);
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        finish({&u});
        a_ = 0;
    }
    {
        softtest::DlUser u;
        connectSecondary(u, config(1024, 7, {}, 0));
        receive(a_, {kAddr, 0x3B}); // an undefined U frame with P
        auto out = collect(600);
        int frmrs = 0;
        for (auto& f : out) frmrs += f[1] == 0x97;
        EXPECT_EQ(frmrs, 4);
        EXPECT_EQ(out.front(), (Bytes{kAddr, 0x97, 0x3B, 0x10, 0x01}));
        EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
        EXPECT_TRUE(traced("SDLC re-init 0 1649"));
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        finish({&u});
    }
}

// The frame rejects of the connected state, with their site codes; the
// FRMR goes when the turn is given (here: the rejected frame's P/F).
TEST_F(SdlcTest, ConnectedStateFrameRejects) {
    struct Row {
        const char* name;
        Bytes frame;
        Bytes frmr;
        const char* log;
    };
    const Row rows[] = {
        {"W", {kAddr, 0x3B}, {kAddr, 0x97, 0x3B, 0x10, 0x01}, "SDLC - frmr: 1277 01 3b 00 1 01"},
        {"W+X", {kAddr, 0x11, 0x00}, {kAddr, 0x97, 0x11, 0x10, 0x03}, "SDLC - frmr: 1151 01 11 00 1 03"},
        {"Y", Bytes(2 + 17, 0x10), {kAddr, 0x97, 0x10, 0x10, 0x04}, "SDLC - frmr: 1087 01 10 00 1 04"},
        {"Z", {kAddr, 0x71}, {kAddr, 0x97, 0x71, 0x10, 0x08}, "SDLC - frmr: 1168 01 71 00 1 08"},
        {"S code", {kAddr, 0x1D}, {kAddr, 0x97, 0x1D, 0x10, 0x01}, "SDLC - frmr: 1203 01 1d 00 1 01"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        softtest::DlUser u;
        connectSecondary(u, config(16, 7, {}, 0));
        Bytes f = r.frame;
        f[0] = kAddr;
        receive(a_, f);
        pass(2);
        EXPECT_EQ(u.l2->state, SDLC_FRAME_REJECTED);
        EXPECT_EQ(sent(a_), std::vector<Bytes>{r.frmr});
        EXPECT_TRUE(traced(r.log));
        // The primary's SNRM sets the link up again.
        receive(a_, {kAddr, 0x93});
        pass(2);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
        EXPECT_EQ(u.l2->state, SDLC_CONNECTED);
        finish({&u});
        a_ = 0;
    }
}

// An I frame for which no message can be built (the pool is empty) is
// rejected, not acknowledged, and comes up when the peer sends it again.
TEST_F(SdlcTest, AnIFrameThatCannotGoUpIsRejectedNotAcknowledged) {
    softtest::DlUser u;
    connectSecondary(u, config(1024, 7, {}, 0));
    const Bytes f = {kAddr, 0x10, 'x', 'y'}; // I with P, N(S) 0, N(R) 0
    uint8_t buf[2 + 4];
    bch_set_frame_word(buf, 4);
    std::memcpy(buf + 2, f.data(), f.size());
    // The frame is handed to the link while the pool is empty; the passes
    // that answer it run with the pool given back.
    MsgList held{};
    while (MsgBuf* m = msg_alloc()) msg_queue_append(m, &held);
    u.l2->rx(u.l2, buf, 1);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    EXPECT_EQ(collect(10), (std::vector<Bytes>{{kAddr, 0x19}})); // REJ with F, N(R) 0
    EXPECT_EQ(u.l2->vr, 0);
    EXPECT_TRUE(u.data(DL_DATA).empty());
    receive(a_, f);
    EXPECT_EQ(collect(10), (std::vector<Bytes>{{kAddr, 0x31}})); // RR with F, N(R) 1
    EXPECT_EQ(u.data(DL_DATA), (std::vector<Bytes>{{'x', 'y'}}));
    EXPECT_EQ(u.l2->state, SDLC_CONNECTED);
    finish({&u});
}

// A REJ for I frames the channel still holds: they are not handed down a
// second time while held (the channel would take a held message for a
// request of its own and let it go), they leave once and are sent again when
// the channel has let them go; a DISC while they are held again withdraws
// them, and only the UA leaves.
TEST_F(SdlcTest, FramesTheChannelStillHoldsAreNotSentAgainUntilLetGo) {
    softtest::DlUser u;
    connectSecondary(u, config(1024, 7, {}, 0));
    provider().lineRunning = false; // the transmitter keeps what it takes
    u.request(DL_DATA, {1, 2, 3});
    u.request(DL_DATA, {4, 5});
    receive(a_, {kAddr, 0x11}); // RR with P, N(R) 0: the turn
    pass(2);
    receive(a_, {kAddr, 0x19}); // REJ with P, N(R) 0
    pass(2);
    EXPECT_TRUE(channel(a_)->controls.empty());
    provider().lineRunning = true;
    const std::vector<Bytes> first = {{kAddr, 0x00, 1, 2, 3}, {kAddr, 0x02, 4, 5}};
    EXPECT_EQ(sent(a_), first);
    pass(2);
    EXPECT_EQ(sent(a_), first);

    provider().lineRunning = false;
    receive(a_, {kAddr, 0x19});
    pass(2);
    receive(a_, {kAddr, 0x19});
    pass(2);
    receive(a_, {kAddr, 0x53}); // DISC
    pass(2);
    EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
    provider().lineRunning = true;
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    EXPECT_TRUE(channel(a_)->controls.empty());
    finish({&u});
}

// Option bit 4: no SNRM answer before the layer above asks to establish; a
// station whose channel comes up with a non-zero channel number is primary.
TEST_F(SdlcTest, OptionBitFour) {
    {
        softtest::DlUser u;
        single(u, config(1024, 7, {}, 0x10), 0);
        receive(a_, {kAddr, 0x93});
        pass(3);
        EXPECT_TRUE(sent(a_).empty());
        EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
        u.request(DL_ESTABLISH);
        pass(2);
        EXPECT_TRUE(sent(a_).empty());
        receive(a_, {kAddr, 0x93});
        pass(2);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
        EXPECT_EQ(u.l2->state, SDLC_CONNECTED);
        EXPECT_EQ(u.l2->role, 0);
        finish({&u});
        a_ = 0;
    }
    {
        softtest::DlUser u;
        single(u, config(1024, 7, {}, 0x10), 1);
        auto out = collect(20);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], (Bytes{kAddr, 0x93}));
        EXPECT_EQ(u.l2->role, 1);
        finish({&u});
    }
}

// A channel lost before the link was ever indicated, without a request of
// the layer above: DL_ESTABLISH, then DL_RELEASE with cause 8.
TEST_F(SdlcTest, ChannelLostBeforeAnyIndication) {
    softtest::DlUser u;
    single(u, config(1024, 7, {}, 0));
    receive(a_, {kAddr, 0xBF}); // the peer's XID: initialisation mode
    pass(2);
    EXPECT_EQ(u.l2->state, SDLC_INITIALISATION);
    layer1(a_, false);
    pass(2);
    ASSERT_EQ(u.got.size(), 2u);
    EXPECT_EQ(u.got[0].code, DL_ESTABLISH);
    EXPECT_EQ(u.got[1].code, DL_RELEASE);
    EXPECT_EQ(u.got[1].parameter, 8);
    EXPECT_TRUE(traced("SDLC re-init 8 455"));
    finish({&u});
}

// SdlcAttach on an instance that already holds requests (as V.42 leaves
// them when it hands a modem connection over): state 0, the queued load
// counted, the attach line logged; the peer's SNRM connects and the queued
// data goes at the first poll.
TEST_F(SdlcTest, AttachTakesOverAnInstanceWithQueuedRequests) {
    softtest::DlUser u;
    single(u, config(1024, 7, {}, 0));
    u.request(DL_DATA, {7, 7, 7});
    const uint32_t load = l2_queued_load(u.l2->request_queue.head);
    // The load the handing-over protocol counted in its flow count.
    u.l2->outstanding = uint16_t(u.l2->outstanding + load);
    clearRecords();
    ASSERT_EQ(SdlcAttach(u.l2, 10, nullptr), 1);
    EXPECT_EQ(u.l2->state, SDLC_DISCONNECTED);
    EXPECT_EQ(u.l2->inq, load);
    EXPECT_EQ(sdlc_line_rate(u.l2), 64000);
    EXPECT_TRUE(traced("SDLC 1024 c1 01 7 7 0 00"));
    receive(a_, {kAddr, 0x93});
    pass(3);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    receive(a_, {kAddr, 0x11});
    auto out = collect(10);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (Bytes{kAddr, 0x00, 7, 7, 7}));
    finish({&u});
}

// A modem link (option bits 0 and 1): connect data once at the SNRM, codes
// 4 and 2, to the management entity and up as DL_CONTROL (the default record
// when the modem gave none: 0x48 in byte 3, bit 2 of byte 5); a lost channel
// reports its reason to the management entity.
TEST_F(SdlcTest, ModemLinkReportsConnectDataOnce) {
    softtest::clearModemInfoCalls();
    softtest::DlUser u;
    single(u, config(1024, 7, {}, 0x03));
    receive(a_, {kAddr, 0x93});
    pass(2);
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{kAddr, 0x73}}));
    const Bytes record = {0x00, 0x00, 0x00, 0x48, 0x00, 0x04, 0xB0, 0x04, 0x00, 0x00, 0x0A, 0x00};
    std::vector<Bytes> infos;
    for (auto& c : softtest::modemInfoCalls())
        if (c.sigId == u.l2->channel_key) infos.push_back(c.info);
    ASSERT_EQ(infos.size(), 2u);
    Bytes four = record, two = record;
    four[0] = 4;
    two[0] = 2;
    EXPECT_EQ(infos[0], four);
    EXPECT_EQ(infos[1], two);
    EXPECT_EQ(u.data(DL_CONTROL), (std::vector<Bytes>{four, two}));
    // Again at the first data: nothing more.
    receive(a_, {kAddr, 0x11});
    pass(2);
    EXPECT_EQ(softtest::modemInfoCalls().size(), 2u);
    layer1(a_, false);
    pass(2);
    ASSERT_EQ(softtest::modemInfoCalls().size(), 3u);
    EXPECT_TRUE(softtest::modemInfoCalls()[2].info.empty());
    EXPECT_EQ(softtest::modemInfoCalls()[2].reason, 8);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{8});
    finish({&u});
}

} // namespace

