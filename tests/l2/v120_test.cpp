// V.120: two links on joined B channels (code 8 plain, code 15 with V.42bis
// negotiated by XID), and one link against a scripted peer for the frame
// rules, the timers and the mended faults.
#include "l2/v42bis.h"
#include "tests/l2/l2_fixture.h"
#include "tests/support/tshark.h"

#include <gtest/gtest.h>

#if TELBRIX_HAVE_SPANDSP
#include <spandsp.h>
#endif

#include <cstring>
#include <functional>

namespace {

// Data of the layer above: a V.120 header octet, then the bytes.
Bytes message(const Bytes& data, uint8_t header = 0x83) {
    Bytes m{header};
    m.insert(m.end(), data.begin(), data.end());
    return m;
}

Bytes text(uint32_t size, uint32_t seed) {
    static const char* words[] = {"terminal ", "adaption ", "break ", "segment ", "link ", "the ", "of ", "data "};
    Bytes out;
    Lcg rng{seed};
    while (out.size() < size) {
        const char* w = words[rng.next() % 8];
        out.insert(out.end(), w, w + std::strlen(w));
        if (rng.next() % 5 == 0) out.push_back(uint8_t(rng.next()));
    }
    out.resize(size);
    return out;
}

// Modulo 128, window 7, N1 2140.
const uint8_t kConfig[] = {6, 0x5C, 0x08, 0, 0, 127, 7};

class V120Test : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        init_bulk_buffers(2, 65536, 0, 0);
    }
    void until(const std::function<bool()>& done, int ticks = 3000) {
        for (int i = 0; i < ticks && !done(); ++i) settle(20);
    }
    void pair(uint8_t code, const uint8_t* cfg = kConfig) {
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::softChannelJoin(&provider(), a_, b_));
        layer1(a_, true);
        layer1(b_, true);
        ASSERT_TRUE(x_.attachB(a_, code, cfg));
        ASSERT_TRUE(y_.attachB(b_, code, cfg));
        provider().tap = [this](uint8_t id, const Bytes& f) { line_.push_back({uint8_t(id == a_ ? 0 : 1), f}); };
    }
    void establish() {
        x_.request(DL_ESTABLISH);
        until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
        ASSERT_EQ(x_.l2->state, V120_CONNECTED);
        ASSERT_EQ(y_.l2->state, V120_CONNECTED);
    }
    void release() {
        x_.request(DL_RELEASE);
        until([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); });
        EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{10});
        EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    }
    void finish() {
        settle(200);
        x_.release();
        y_.release();
        provider().tap = nullptr;
        BRelease(a_);
        BRelease(b_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
    }
    // The data of the DL_DATA messages (header octets dropped), joined.
    static Bytes joined(const softtest::DlUser& u) {
        Bytes all;
        for (auto& m : u.data(DL_DATA))
            if (!m.empty()) all.insert(all.end(), m.begin() + 1, m.end());
        return all;
    }
    // Sends `data` from u in messages of `piece` octets.
    void feed(softtest::DlUser& u, const Bytes& data, uint32_t piece) {
        for (uint32_t at = 0; at < data.size();) {
            for (int k = 0; k < 20 && at < data.size(); ++k) {
                uint32_t n = std::min<uint32_t>(piece, uint32_t(data.size() - at));
                u.request(DL_DATA, message(Bytes(data.begin() + at, data.begin() + at + n)));
                at += n;
            }
            until([&] { return !u.l2->request_queue.head; });
        }
    }

    struct Seen {
        uint8_t from;
        Bytes f;
    };
    uint8_t a_ = 0, b_ = 0;
    softtest::DlUser x_, y_;
    std::vector<Seen> line_;
};

// Code 8: SABME/UA, a 1000-octet message leaves as four I frames of at most
// 259 data octets plus the header octet, data both ways, DISC/UA.
TEST_F(V120Test, PlainLinkSegmentsAndReleases) {
    pair(8);
    establish();
    ASSERT_GE(line_.size(), 2u);
    EXPECT_EQ(line_[0].f, (Bytes{0x00, 0x01, 0x7F}));
    EXPECT_EQ(line_[1].f, (Bytes{0x02, 0x01, 0x73}));
    line_.clear();
    const Bytes big = text(1000, 1);
    x_.request(DL_DATA, message(big));
    until([&] { return y_.count(DL_DATA) >= 1 && x_.l2->va == x_.l2->vs; });
    std::vector<Bytes> iframes;
    for (auto& s : line_)
        if (s.from == 0 && (s.f[2] & 1) == 0) iframes.push_back(s.f);
    ASSERT_EQ(iframes.size(), 4u);
    uint32_t total = 0;
    for (auto& f : iframes) {
        EXPECT_LE(f.size(), 4u + 1 + 259);
        EXPECT_EQ(f[4], 0x83);
        total += uint32_t(f.size() - 5);
    }
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(joined(y_), big);
    const Bytes back = text(5000, 2);
    feed(y_, back, 700);
    until([&] { return joined(x_).size() >= back.size(); });
    EXPECT_EQ(joined(x_), back);
    release();
    finish();
}

// Code 15: SABME/UA, XID from the initiator answered by the answerer, 64 KB
// each way compressed, with breaks from both sides: DL_CONTROL 0x0A and 0x0B
// up, 0x40 on the messages delivered during a received break.
TEST_F(V120Test, V42bisLinkWithBreaks) {
    pair(15);
    establish();
    ASSERT_GE(line_.size(), 4u);
    EXPECT_EQ(line_[0].f, (Bytes{0x00, 0x01, 0x7F}));
    EXPECT_EQ(line_[1].f, (Bytes{0x02, 0x01, 0x73}));
    EXPECT_EQ(Bytes(line_[2].f.begin(), line_[2].f.begin() + 3), (Bytes{0x00, 0x01, 0xAF}));
    EXPECT_EQ(line_[2].from, 0);
    EXPECT_EQ(Bytes(line_[3].f.begin(), line_[3].f.begin() + 3), (Bytes{0x02, 0x01, 0xAF}));
    ASSERT_NE(l2_v42bis_link(x_.l2)->v42bis, nullptr);
    ASSERT_NE(l2_v42bis_link(y_.l2)->v42bis, nullptr);
    const Bytes fromX = text(65536, 3), fromY = text(65536, 4);
    feed(x_, Bytes(fromX.begin(), fromX.begin() + 30000), 100);
    feed(y_, Bytes(fromY.begin(), fromY.begin() + 30000), 333);
    // A break from each side in the middle.
    x_.request(DL_CONTROL, {0x0A});
    y_.request(DL_CONTROL, {0x0A});
    x_.request(DL_DATA, message({'!'}, 0xC3)); // data during the break carries BR
    until([&] { return x_.l2->va == x_.l2->vs && y_.l2->va == y_.l2->vs; });
    x_.request(DL_CONTROL, {0x0B});
    y_.request(DL_CONTROL, {0x0B});
    feed(x_, Bytes(fromX.begin() + 30000, fromX.end()), 1000);
    feed(y_, Bytes(fromY.begin() + 30000, fromY.end()), 77);
    until([&] { return joined(y_).size() >= fromX.size() + 1 && joined(x_).size() >= fromY.size(); }, 20000);
    Bytes wantAtY(fromX.begin(), fromX.begin() + 30000);
    wantAtY.push_back('!');
    wantAtY.insert(wantAtY.end(), fromX.begin() + 30000, fromX.end());
    EXPECT_EQ(joined(y_), wantAtY);
    EXPECT_EQ(joined(x_), fromY);
    for (auto* u : {&x_, &y_}) {
        auto controls = u->data(DL_CONTROL);
        ASSERT_EQ(controls.size(), 2u);
        EXPECT_EQ(controls[0], Bytes{0x0A});
        EXPECT_EQ(controls[1], Bytes{0x0B});
    }
    // At y the '!' came during the break: its message has 0x40.
    bool sawBreakData = false;
    int control = 0;
    for (auto& g : y_.got) {
        if (g.code == DL_CONTROL) ++control;
        if (g.code != DL_DATA) continue;
        EXPECT_EQ((g.data[0] & 0x40) != 0, control == 1);
        sawBreakData |= control == 1;
    }
    EXPECT_TRUE(sawBreakData);
    // Compressed: far fewer octets crossed than were sent.
    uint64_t octets = 0;
    for (auto& s : line_) octets += s.f.size();
    EXPECT_LT(octets, 2 * 65536u);
    // The stream x sent (I-frame data after the header octet, each N(S)
    // once) decodes in spandsp's V.42bis to what y delivered.
    Bytes stream;
    uint8_t next = 0;
    for (auto& s : line_) {
        if (s.from != 0 || s.f.size() < 5 || (s.f[2] & 1) || (s.f[2] >> 1) != next) continue;
        next = uint8_t((next + 1) & 0x7F);
        stream.insert(stream.end(), s.f.begin() + 5, s.f.end());
    }
#if TELBRIX_HAVE_SPANDSP
    {
        const XidV42bis& p = l2_v42bis_link(x_.l2)->xid_v42bis;
        Bytes decoded;
        auto collect = [](void* user, const uint8_t* msg, int len) {
            auto* out = static_cast<Bytes*>(user);
            out->insert(out->end(), msg, msg + len);
        };
        v42bis_state_t* sp = v42bis_init(nullptr, 1, p.p1, p.p2, collect, nullptr, 1024, collect, &decoded, 1024);
        ASSERT_NE(sp, nullptr);
        v42bis_decompress(sp, stream.data(), int(stream.size()));
        v42bis_decompress_flush(sp);
        v42bis_release(sp);
        std::free(sp);
        EXPECT_EQ(decoded, wantAtY);
    }
#else
    if (tshark::inCi()) FAIL() << "spandsp is missing (the stream cross-check never skips in CI)";
#endif
    release();
    finish();
}

// The capture of a code-8 link (user link type 147 given to tshark's v120
// dissector): v120.lli and the v120.control fields agree with the frames
// sent. The dissector's header-octet fields are not relied on: the header
// octets are read here.
TEST_F(V120Test, CaptureDecodesInTshark) {
    TSHARK_REQUIRE();
    pair(8);
    establish();
    x_.request(DL_DATA, message(text(600, 5)));
    y_.request(DL_DATA, message(text(30, 6)));
    until([&] { return y_.count(DL_DATA) >= 1 && x_.count(DL_DATA) >= 1; });
    until([&] { return x_.l2->va == x_.l2->vs && y_.l2->va == y_.l2->vs; });
    release();
    provider().tap = nullptr;
    ASSERT_GE(line_.size(), 8u);
    tshark::TempDir dir;
    const std::string pcap = dir.file("v120.pcap");
    std::vector<Bytes> packets;
    for (auto& l : line_) packets.push_back(l.f);
    ASSERT_TRUE(tshark::writePcap(pcap, tshark::kLinkUser0, packets));
    const std::string out = tshark::run(
        "tshark -n -r " + pcap + " -o 'uat:user_dlts:\"User 0 (DLT=147)\",\"v120\",\"0\",\"\",\"0\",\"\"'" +
        " -T fields -E separator=, -e v120.lli -e v120.control.ftype -e v120.control.n_s -e v120.control.n_r"
        " -e v120.control.p -e v120.control.f -e v120.control.s_ftype -e v120.control.u_modifier_cmd"
        " -e v120.control.u_modifier_resp 2>/dev/null");
    auto rows = tshark::lines(out);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    ASSERT_EQ(rows.size(), line_.size()) << out;
    auto hex = [](int v, int width) {
        char b[16];
        std::snprintf(b, sizeof b, "0x%0*x", width, v);
        return std::string(b);
    };
    int iFrames = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(k);
        const Bytes& f = line_[k].f;
        const bool response = (f[0] & 2) != 0;
        const uint8_t c = f[2];
        const std::string pf = c == 0 ? "" : "1";
        std::string want = hex((f[0] >> 1) << 7 | f[1] >> 1, 4) + ",";
        if ((c & 1) == 0) {
            ++iFrames;
            EXPECT_EQ(f[4], 0x83); // the header octet: E, B, F
            bool p = f[3] & 1;
            want += "0x0000," + std::to_string(c >> 1) + "," + std::to_string(f[3] >> 1) + "," +
                    (p && !response ? "1" : "") + "," + (p && response ? "1" : "") + ",,,";
        } else if ((c & 3) == 1) {
            bool p = f[3] & 1;
            want += "0x0001,," + std::to_string(f[3] >> 1) + "," + (p && !response ? "1" : "") + "," +
                    (p && response ? "1" : "") + "," + hex(c & 0x0C, 4) + ",,";
        } else {
            bool p = c & 0x10;
            uint8_t m = uint8_t((c & 0xEC) >> 2);
            want += "0x03,,," + std::string(p && !response ? "1" : "") + "," + (p && response ? "1" : "") + ",," +
                    (response ? "," + hex(m, 2) : hex(m, 2) + ",");
        }
        EXPECT_EQ(rows[k], want);
    }
    EXPECT_GE(iFrames, 4);
    finish();
}

// One link on B channel 1 against the test as its peer (address octets
// 0x00 0x01; commands 0x00, responses 0x02).
class V120PeerTest : public V120Test {
  protected:
    void single(softtest::DlUser& u, uint8_t code = 8, const uint8_t* cfg = kConfig) {
        a_ = newResource(1);
        layer1(a_, true);
        ASSERT_TRUE(u.attachB(a_, code, cfg));
        pass(2);
    }
    // The peer sets the link up: SABME with P, UA with F back.
    void up(softtest::DlUser& u, uint8_t code = 8, const uint8_t* cfg = kConfig) {
        single(u, code, cfg);
        receive(a_, {0x00, 0x01, 0x7F});
        pass(2);
        auto out = sent(a_);
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out[0], (Bytes{0x02, 0x01, 0x73}));
        ASSERT_EQ(u.l2->state, V120_CONNECTED);
    }
    std::vector<Bytes> collect(int ticks) {
        std::vector<Bytes> all;
        for (int i = 0; i < ticks; ++i) {
            settle(20);
            for (auto& f : sent(a_)) all.push_back(f);
        }
        return all;
    }
    void down(softtest::DlUser& u) {
        settle(100);
        u.release();
        BRelease(a_);
        EXPECT_EQ(msg_free_count(), freeAtStart_);
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
    }
    // An I command N(S) 0, N(R) 0 with `info` octets of information.
    static Bytes iFrame(const Bytes& info) {
        Bytes f{0x00, 0x01, 0x00, 0x00};
        f.insert(f.end(), info.begin(), info.end());
        return f;
    }
};

// Length rules of the connected state: I frames up to 260 information octets
// are taken, 300 draw FRMR W+X; S frames of the wrong length W+X (a
// modulo-128 RR of 3 octets lacks its N(R)), unknown S and U codes W, U
// responses of other lengths W+X. The FRMR has the modulo-128 layout.
TEST_F(V120PeerTest, ConnectedStateFrameRules) {
    struct Row {
        const char* name;
        Bytes frame;
        Bytes frmr; // empty: accepted
    };
    const Row rows[] = {
        {"I 260", iFrame(message(Bytes(259, 0x55))), {}},
        {"I 300", iFrame(message(Bytes(299, 0x55))), {0x02, 0x01, 0x87, 0x00, 0x00, 0x00, 0x01, 0x03}},
        {"RR 3", {0x00, 0x01, 0x01}, {0x02, 0x01, 0x87, 0x01, 0x00, 0x00, 0x01, 0x03}},
        {"RR 5", {0x00, 0x01, 0x01, 0x00, 0x00}, {0x02, 0x01, 0x87, 0x01, 0x00, 0x00, 0x01, 0x03}},
        {"S code", {0x00, 0x01, 0x0D, 0x00}, {0x02, 0x01, 0x87, 0x0D, 0x00, 0x00, 0x01, 0x01}},
        {"N(R)", {0x00, 0x01, 0x01, 0x06}, {0x02, 0x01, 0x87, 0x01, 0x06, 0x00, 0x01, 0x08}},
        {"U cmd", {0x00, 0x01, 0x0B}, {0x02, 0x01, 0x87, 0x0B, 0x00, 0x00, 0x01, 0x01}},
        {"U resp 4", {0x02, 0x01, 0x63, 0x00}, {0x02, 0x01, 0x87, 0x63, 0x00, 0x00, 0x00, 0x03}},
        {"DM resp", {0x02, 0x01, 0x0F}, {0x02, 0x01, 0x87, 0x0F, 0x00, 0x00, 0x00, 0x01}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        softtest::DlUser u;
        up(u);
        receive(a_, r.frame);
        pass(2);
        auto out = sent(a_);
        if (r.frmr.empty()) {
            EXPECT_EQ(u.l2->state, V120_CONNECTED);
            ASSERT_EQ(u.data(DL_DATA).size(), 1u);
            EXPECT_EQ(u.data(DL_DATA)[0].size(), 260u);
        } else {
            EXPECT_EQ(u.l2->state, V120_FRAME_REJECTED);
            ASSERT_FALSE(out.empty());
            EXPECT_EQ(out[0], r.frmr);
        }
        down(u);
        if (HasFatalFailure()) return;
    }
}

// A UA response in the connected state: DL_RELEASE 10, the queues flushed,
// and no frame of the link is taken any more (the instance goes back with
// B2Release).
TEST_F(V120PeerTest, UaInConnectedStateReleases) {
    softtest::DlUser u;
    up(u);
    u.request(DL_DATA, message({1, 2, 3}));
    receive(a_, {0x02, 0x01, 0x63});
    pass(3);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{10});
    EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
    EXPECT_EQ(u.l2->ack_queue.head, nullptr);
    sent(a_);
    receive(a_, {0x00, 0x01, 0x7F});
    pass(3);
    EXPECT_TRUE(sent(a_).empty());
    EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
    down(u);
}

// A DISC command in the connected state: the UA (F = P) with the link's
// address, DL_RELEASE 0, and the link waits in state 0 (no SABME). A SABME
// in the connected state: UA, DL_ESTABLISH again.
TEST_F(V120PeerTest, DiscAndSabmeInConnectedState) {
    {
        softtest::DlUser u;
        up(u);
        receive(a_, {0x00, 0x01, 0x53});
        auto out = collect(200);
        EXPECT_EQ(out, (std::vector<Bytes>{{0x02, 0x01, 0x73}}));
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
        EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
        down(u);
    }
    {
        softtest::DlUser u;
        up(u);
        receive(a_, {0x00, 0x01, 0x7F});
        pass(2);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x02, 0x01, 0x73}}));
        EXPECT_EQ(u.l2->state, V120_CONNECTED);
        EXPECT_EQ(u.count(DL_ESTABLISH), 2);
        down(u);
    }
}

// A REJ for I frames the channel still holds: they are not handed down a
// second time while held (the channel would take a held message for a
// request of its own and let it go), they leave once and are sent again when
// the channel has let them go; a DISC while they are held again withdraws
// them, and only the UA leaves.
TEST_F(V120PeerTest, FramesTheChannelStillHoldsAreNotSentAgainUntilLetGo) {
    softtest::DlUser u;
    up(u);
    provider().lineRunning = false; // the transmitter keeps what it takes
    u.request(DL_DATA, message({1, 2, 3}));
    u.request(DL_DATA, message({4, 5}));
    pass(2);
    receive(a_, {0x02, 0x01, 0x09, 0x00}); // REJ response, N(R) 0
    pass(2);
    EXPECT_TRUE(channel(a_)->controls.empty());
    provider().lineRunning = true;
    const std::vector<Bytes> first = {{0x00, 0x01, 0x00, 0x00, 0x83, 1, 2, 3}, {0x00, 0x01, 0x02, 0x00, 0x83, 4, 5}};
    EXPECT_EQ(sent(a_), first);
    pass(2);
    EXPECT_EQ(sent(a_), first);

    provider().lineRunning = false;
    receive(a_, {0x02, 0x01, 0x09, 0x00});
    pass(2);
    receive(a_, {0x02, 0x01, 0x09, 0x00});
    pass(2);
    receive(a_, {0x00, 0x01, 0x53}); // DISC, P
    pass(2);
    EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
    provider().lineRunning = true;
    EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x02, 0x01, 0x73}}));
    EXPECT_TRUE(channel(a_)->controls.empty());
    down(u);
}

// Unanswered I frame: 3 polls 50 ticks apart, then DISC 4 times, then
// DL_RELEASE 10 and a new SABME. Idle: a poll after 500 ticks.
TEST_F(V120PeerTest, PollDiscLimitsAndIdleSupervision) {
    {
        softtest::DlUser u;
        up(u);
        u.request(DL_DATA, message({9}));
        auto out = collect(600);
        int polls = 0, discs = 0, sabmes = 0;
        for (auto& f : out) {
            polls += f == Bytes{0x00, 0x01, 0x01, 0x01};
            discs += f == Bytes{0x00, 0x01, 0x53};
            sabmes += f == Bytes{0x00, 0x01, 0x7F};
        }
        EXPECT_EQ(polls, 3);
        EXPECT_EQ(discs, 4);
        EXPECT_GE(sabmes, 1);
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{10});
        down(u);
    }
    {
        softtest::DlUser u;
        up(u);
        auto out = collect(495);
        EXPECT_TRUE(out.empty());
        out = collect(10);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x01, 0x01})); // RR command with P
        receive(a_, {0x02, 0x01, 0x01, 0x01});              // RR response with F
        pass(2);
        EXPECT_EQ(u.l2->state, V120_CONNECTED);
        EXPECT_FALSE(u.l2->cond_flags & 0x10);
        down(u);
    }
}

// Received data: each I frame's data goes up at once without the decoder; a
// BR header gives DL_CONTROL 0x0A, 0x40 on the following messages, and a
// header without BR DL_CONTROL 0x0B.
TEST_F(V120PeerTest, ReceivedBreak) {
    softtest::DlUser u;
    up(u);
    auto i = [](uint8_t ns, const Bytes& info) {
        Bytes f{0x00, 0x01, uint8_t(ns << 1), 0x00};
        f.insert(f.end(), info.begin(), info.end());
        return f;
    };
    receive(a_, i(0, {0x83, 'a'}));
    receive(a_, i(1, {0xC3}));
    receive(a_, i(2, {0xC3, 'b'}));
    receive(a_, i(3, {0x83, 'c'}));
    pass(3);
    ASSERT_EQ(u.got.size(), 7u);
    EXPECT_EQ(u.got[1].data, (Bytes{0x83, 'a'}));
    EXPECT_EQ(u.got[2].data, (Bytes{0xC3}));
    EXPECT_EQ(u.got[3].data, Bytes{0x0A});
    EXPECT_EQ(u.got[4].data, (Bytes{0xC3, 'b'}));
    EXPECT_EQ(u.got[5].data, Bytes{0x0B});
    EXPECT_EQ(u.got[6].data, (Bytes{0x83, 'c'}));
    down(u);
}

// An I frame for which not every message can be built (the pool gives out
// before its last piece, or before the DL_CONTROL of a break beginning with
// it) is rejected, not acknowledged, and nothing of it goes up; when the
// peer sends it again it comes up whole, each piece once.
TEST_F(V120PeerTest, AnIFrameThatCannotGoUpWholeIsRejectedNotAcknowledged) {
    const uint8_t n1of40[] = {6, 40, 0, 0, 0, 127, 7}; // pieces of 38 octets
    const Bytes cut = text(200, 7);
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < cut.size(); at += 38)
        pieces.push_back(message(Bytes(cut.begin() + at, cut.begin() + std::min<size_t>(at + 38, cut.size()))));
    struct Row {
        const char* name;
        const uint8_t* cfg;
        Bytes info;
        uint32_t freeChunks; // left in the pool while the frame is taken
        std::vector<softtest::DlUser::Indication> up;
    };
    std::vector<Row> rows = {
        {"no chunk", kConfig, message({'a', 'b', 'c'}), 0, {{DL_DATA, 0, message({'a', 'b', 'c'})}}},
        {"last pieces", n1of40, message(cut), 5, {}},
        {"break control", kConfig, message({'b'}, 0xC3), 1, {{DL_DATA, 0, {0xC3, 'b'}}, {DL_CONTROL, 0, {0x0A}}}},
    };
    for (const Bytes& p : pieces) rows[1].up.push_back({DL_DATA, 0, p});
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        softtest::DlUser u;
        up(u, 8, r.cfg);
        sent(a_);
        u.got.clear();
        // The frame is handed to the link while the pool is short; the pass
        // that sends the answer runs with the pool given back.
        const Bytes f = iFrame(r.info);
        std::vector<uint8_t> buf(2 + f.size());
        bch_set_frame_word(buf.data(), uint16_t(f.size()));
        std::memcpy(buf.data() + 2, f.data(), f.size());
        MsgList held{};
        while (msg_free_count() > r.freeChunks) msg_queue_append(msg_alloc(), &held);
        u.l2->rx(u.l2, buf.data(), 1);
        while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
        pass(2);
        EXPECT_TRUE(u.got.empty());
        EXPECT_EQ(u.l2->vr, 0);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x02, 0x01, 0x09, 0x00}})); // REJ response, N(R) 0
        receive(a_, f);
        pass(2);
        ASSERT_EQ(u.got.size(), r.up.size());
        for (size_t k = 0; k < r.up.size(); ++k) {
            EXPECT_EQ(u.got[k].code, r.up[k].code) << k;
            EXPECT_EQ(u.got[k].data, r.up[k].data) << k;
        }
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x02, 0x01, 0x01, 0x02}})); // RR response, N(R) 1
        EXPECT_EQ(u.l2->state, V120_CONNECTED);
        down(u);
        if (HasFatalFailure()) return;
    }
}

// Code 15: an answerer that receives data before any XID runs uncompressed;
// an initiator whose XID stays unanswered (3 tries) goes on uncompressed.
TEST_F(V120PeerTest, XidNegotiationFallsBackToPlain) {
    {
        softtest::DlUser u;
        single(u, 15);
        receive(a_, {0x00, 0x01, 0x7F});
        pass(2);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x02, 0x01, 0x73}}));
        EXPECT_EQ(u.l2->state, V120_NEGOTIATING);
        receive(a_, iFrame(message({'h', 'i'})));
        pass(2);
        EXPECT_EQ(u.l2->state, V120_CONNECTED);
        EXPECT_EQ(l2_v42bis_link(u.l2)->v42bis, nullptr);
        EXPECT_EQ(u.count(DL_ESTABLISH), 1);
        ASSERT_EQ(u.data(DL_DATA).size(), 1u);
        EXPECT_EQ(u.data(DL_DATA)[0], message({'h', 'i'}));
        down(u);
    }
    {
        softtest::DlUser u;
        single(u, 15);
        u.request(DL_ESTABLISH);
        pass(2);
        EXPECT_EQ(sent(a_), (std::vector<Bytes>{{0x00, 0x01, 0x7F}}));
        receive(a_, {0x02, 0x01, 0x73});
        auto out = collect(400);
        int xids = 0;
        for (auto& f : out) xids += f.size() > 3 && f[2] == 0xAF;
        EXPECT_EQ(xids, 3);
        EXPECT_EQ(u.l2->state, V120_CONNECTED);
        EXPECT_EQ(l2_v42bis_link(u.l2)->v42bis, nullptr);
        EXPECT_EQ(u.count(DL_ESTABLISH), 1);
        down(u);
    }
}

// SABME 4 times unanswered, then DL_RELEASE 0; N1 below 16 is replaced by
// 2140 with a log line.
TEST_F(V120PeerTest, SabmeRetriesAndSmallN1) {
    softtest::DlUser u;
    const uint8_t cfg[] = {6, 2, 0, 0, 0, 127, 7};
    single(u, 8, cfg);
    EXPECT_EQ(u.l2->max_frame, 2140);
    EXPECT_TRUE(traced("V.120 - N1 2 too small - using 2140"));
    u.request(DL_ESTABLISH);
    auto out = collect(300);
    EXPECT_EQ(out, std::vector<Bytes>(4, Bytes{0x00, 0x01, 0x7F}));
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{0});
    EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
    down(u);
}

// Fewer than 100 free message chunks: the fatal line and DISC.
TEST_F(V120PeerTest, ShortOfChunksGivesTheFatalLineAndDisc) {
    softtest::DlUser u;
    up(u);
    sent(a_);
    MsgList held{};
    while (msg_free_count() > 99) msg_queue_append(msg_alloc(), &held);
    pass(1);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    EXPECT_TRUE(traced("V.120 - fatal: free_buffer:99 < 100"));
    EXPECT_EQ(u.l2->state, V120_RELEASING);
    auto out = sent(a_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], (Bytes{0x00, 0x01, 0x53}));
    receive(a_, {0x02, 0x01, 0x73});
    pass(2);
    EXPECT_EQ(u.l2->state, V120_DISCONNECTED);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{10});
    down(u);
}

// Code 15 with a short configuration: the V.42bis block is missing; the
// dump shows only the given bytes (00 for the rest).
TEST_F(V120PeerTest, ShortConfigurationDumpReadsOnlyTheGivenBytes) {
    const uint8_t cfg[] = {4, 0x00, 0x08, 0x00, 0x01};
    softtest::DlUser u;
    single(u, 15, cfg);
    receive(a_, {0x00, 0x01, 0x3F}); // SABM: the short configuration leaves modulo 8
    pass(2);
    EXPECT_TRUE(traced("V.120 - V.42bis B2 config. para. - no parameters supplied or error - using default values"));
    EXPECT_TRUE(traced("dlc[0..16]: 04 00 08 00  01 00 00 00  00 00 00 00  00 00 00 00  00 00"));
    EXPECT_EQ(u.l2->state, V120_NEGOTIATING);
    down(u);
}

// With the V.42bis decoder, received data is collected: a message without
// BR, C2 or C1 goes up only when the flush timer (2 ticks after a transmit
// pass) expires.
TEST_F(V120Test, FlushTimerDeliversCollectedData) {
    pair(15);
    establish();
    x_.request(DL_DATA, message({'a', 'b', 'c'}));
    pass(4);
    ASSERT_NE(y_.l2->rx_pending, nullptr);
    EXPECT_EQ(y_.count(DL_DATA), 0);
    settle(20);
    EXPECT_EQ(y_.count(DL_DATA), 0);
    settle(60);
    EXPECT_EQ(y_.data(DL_DATA), std::vector<Bytes>{message({'a', 'b', 'c'})});
    release();
    finish();
}

// With the decoder, a frame whose decoding the pool cuts short is rejected,
// not acknowledged: what was decoded of it has gone up, and when the peer
// sends it again decoding goes on where it stopped, so the stream arrives
// whole and nothing of it twice.
TEST_F(V120Test, ACompressedFrameCutShortByThePoolGoesOnWhenSentAgain) {
    pair(15);
    establish();
    ASSERT_NE(l2_v42bis_link(y_.l2)->v42bis, nullptr);
    // x's first I frame is caught on the line and handed to y while only
    // four chunks are free (and y's user takes nothing): its decoded octets
    // need nine.
    Bytes caught;
    provider().drop = [&](uint8_t from, const Bytes& f) {
        if (!caught.empty() || from != a_ || f.size() < 5 || (f[2] & 1)) return false;
        caught = f;
        return true;
    };
    const Bytes data = text(259, 8);
    x_.request(DL_DATA, message(data));
    until([&] { return !caught.empty(); }, 50);
    ASSERT_FALSE(caught.empty());
    provider().drop = nullptr;
    line_.clear();
    std::vector<uint8_t> buf(2 + caught.size());
    bch_set_frame_word(buf.data(), uint16_t(caught.size()));
    std::memcpy(buf.data() + 2, caught.data(), caught.size());
    MsgList held{};
    while (msg_free_count() > 4) msg_queue_append(msg_alloc(), &held);
    y_.consume = false;
    y_.l2->rx(y_.l2, buf.data(), 1);
    while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
    y_.consume = true;
    y_.take();
    EXPECT_EQ(y_.l2->vr, 0);
    EXPECT_EQ(y_.count(DL_DATA), 1); // what was decoded before the pool gave out
    until([&] { return joined(y_).size() >= data.size() && x_.l2->va == x_.l2->vs; });
    EXPECT_EQ(joined(y_), data);
    bool rejected = false;
    for (auto& s : line_) rejected |= s.from == 1 && s.f.size() == 4 && s.f[2] == 0x09;
    EXPECT_TRUE(rejected) << "no REJ from the receiver";
    release();
    finish();
}

// Short of chunks in mid-pass: 100 free at the service call hold eleven
// frames of 260 octets. The sender stops before it takes data it could not
// queue (plain, and with the V.42bis encoder, whose dictionary would move
// on); when the chunks come back the rest follows, every octet in order.
TEST_F(V120Test, ShortOfChunksInMidPassLosesNothing) {
    for (uint8_t code : {uint8_t(8), uint8_t(15)}) {
        SCOPED_TRACE(int(code));
        x_ = softtest::DlUser{};
        y_ = softtest::DlUser{};
        pair(code);
        establish();
        ASSERT_EQ(l2_v42bis_link(x_.l2)->v42bis != nullptr, code == 15);
        const Bytes data = code == 15 ? text(20000, 5) : text(5000, 6);
        ASSERT_TRUE(x_.request(DL_DATA, message(data)));
        clearRecords();
        MsgList held{};
        while (msg_free_count() > 100) msg_queue_append(msg_alloc(), &held);
        x_.l2->service(x_.l2, 1);
        EXPECT_EQ(x_.l2->vq, 11);
        EXPECT_NE(x_.l2->request_queue.head, nullptr);
        while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
        until([&] { return joined(y_).size() >= data.size() && x_.l2->va == x_.l2->vs && !x_.l2->request_queue.head; });
        EXPECT_FALSE(traced("fatal: free_buffer"));
        EXPECT_EQ(x_.l2->state, V120_CONNECTED);
        EXPECT_TRUE(joined(y_) == data) << joined(y_).size();
        release();
        finish();
        line_.clear();
        if (HasFatalFailure()) return;
    }
}

} // namespace

