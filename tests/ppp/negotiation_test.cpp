// A two-sided PPP negotiation replayed through the PPP filter layer stacked on
// the async/sync layer over the recording lower layer, on an analog call: the
// local engine speaks synchronous PPP, the peer async PPP on the line.
#include "tests/ppp/ppp_fixture.h"

#include <algorithm>

namespace {

constexpr uint16_t LCP = 0xC021, CHAP = 0xC223, CBCP = 0xC029, CCP = 0x80FB;

class NegotiationTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        lower = std::make_unique<RecordingLayer>(0, 1);
        const LayerIf* li = lower->layerIf();
        asyncCtx = asyncInit(nullptr, reinterpret_cast<NDIS_HANDLE>(&tag), lower->hwInfo(), &li);
        ASSERT_NE(asyncCtx, nullptr);
        pppCtx = pppInit(nullptr, reinterpret_cast<NDIS_HANDLE>(&tag), lower->hwInfo(), &li);
        ASSERT_NE(pppCtx, nullptr);
        ppp = li;
        top.id = MakeLineID(0, 0);
        top.recvEntry = ppp->IfRecv;
    }
    void TearDown() override {
        pppIfDeinit(pppCtx);
        asyncIfDeinit(asyncCtx);
        lower.reset();
        PlatformTest::TearDown();
    }

    // A V.90 modem call dialled and up, four receive blocks lent.
    void modemCallUp() {
        IalDialParam d{};
        d.cb = top.cb();
        d.attr = connAttr{0, 0, 0, ISDN_BC_MODEM, ISDN_PROTO_V90, {0, 0, 0}};
        ASSERT_EQ(ppp->IfDial(top.id, &d), 0u);
        lower->connect(0);
        lower->pump();
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(ppp->IfRecv(top.id, pool.make(1600)), 0u);
    }
    // The peer's frame on the line, escaped with the ACCM the peer sends with.
    Bytes peer(const Bytes& body) {
        size_t before = top.frames.size();
        EXPECT_TRUE(lower->receive(0, asyncFrame(body, peerAccm)));
        lower->pump();
        return top.frames.size() > before ? top.frames.back() : Bytes{};
    }
    // The local engine's frame; returns the frames that reached the line (decoded).
    std::vector<Bytes> local(const Bytes& frame) {
        blocks.push_back(std::make_unique<SendBlock>(frame));
        size_t before = lineBytes.size();
        EXPECT_EQ(ppp->IfSend(top.id, &blocks.back()->desc), 0u);
        lower->pump();
        Bytes all;
        for (const auto& c : lower->sentData(0))
            all.insert(all.end(), c.begin(), c.end());
        Bytes fresh(all.begin() + before, all.end());
        lineBytes = all;
        return decodeLine(fresh);
    }
    std::vector<Bytes> decodeLine(const Bytes& stream) {
        AsyncDecoder dec{};
        dec.state = ASYNC_DEC_HUNT;
        dec.checkFcs = 1;
        dec.accm = 0;
        Bytes work(2140);
        dec.outStart = dec.out = work.data();
        dec.outCapacity = 2140;
        dec.in = stream.data();
        dec.inCount = static_cast<uint32_t>(stream.size());
        std::vector<Bytes> out;
        while (dec.inCount) {
            uint32_t n = asyncImplode(&dec);
            if (n) {
                out.emplace_back(work.begin(), work.begin() + n);
                dec.outStart = dec.out = work.data();
            }
        }
        return out;
    }
    size_t configsOf(uint32_t type) {
        size_t n = 0;
        for (auto& c : lower->callsOf(RecordingLayer::Entry::Config))
            n += c.configType == type;
        return n;
    }

    int tag = 0;
    std::unique_ptr<RecordingLayer> lower;
    void* asyncCtx = nullptr;
    void* pppCtx = nullptr;
    const LayerIf* ppp = nullptr;
    TopLayer top;
    RecvPool pool;
    std::vector<std::unique_ptr<SendBlock>> blocks;
    Bytes lineBytes;
    uint32_t peerAccm = 0xFFFFFFFF;
};

TEST_F(NegotiationTest, AnalogCallNegotiation) {
    TraceCapture trace;
    IalDialParam d{};
    d.cb = top.cb();
    d.attr = connAttr{0, ISDN_SPEED(37), ISDN_SPEED(37), ISDN_BC_MODEM, ISDN_PROTO_V90, {0, 0, 0}};
    ASSERT_EQ(ppp->IfDial(top.id, &d), 0u);
    lower->connect(0);
    lower->pump();
    ASSERT_EQ(top.count(ISDN_EVENT_CONNECT), 1u);
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(ppp->IfRecv(top.id, pool.make(1600)), 0u);

    // LCP. The peer asks for ACCM 0x000A0000; the engine is shown 0xFFFFFFFF.
    Bytes peerOpts = cat({mruOpt(1500), accmOpt(0x000A0000), opt(3, {0xC2, 0x23, 0x05}), magicOpt(0x1A2B3C4D),
                          opt(7, {}), opt(8, {})});
    Bytes seen = peer(pppFrame(LCP, 1, 1, peerOpts));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(accmOf(seen), 0xFFFFFFFF);
    // The engine's own request (no ACCM: it runs synchronous PPP) gets one on the line.
    Bytes localOpts = cat({mruOpt(1500), magicOpt(0x55AA1234), opt(7, {}), opt(8, {})});
    Bytes localReq = pppFrame(LCP, 1, 1, localOpts);
    auto out = local(localReq);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(accmOf(out[0]), 0x000A0000);
    EXPECT_EQ(lcpLength(out[0]), lcpLength(localReq) + 6);
    // The engine acks what it saw; the peer gets its real ACCM back.
    Bytes seenOpts(seen.begin() + 8, seen.end());
    out = local(pppFrame(LCP, 2, 1, seenOpts));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(accmOf(out[0]), 0x000A0000);
    EXPECT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 0u);
    // The peer acks the request it received (with the ACCM): the engine sees its own request back.
    {
        Bytes sentReq = decodeLine(lineBytes)[0];
        Bytes ackOpts(sentReq.begin() + 8, sentReq.end());
        seen = peer(pppFrame(LCP, 2, 1, ackOpts));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(Bytes(seen.begin() + 8, seen.end()), localOpts);
    EXPECT_EQ(accmOf(seen), -1);
    // Exactly one set of link parameters reached the async layer (and passed below it).
    EXPECT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 1u);
    AsyncLine& aline = static_cast<AsyncAdapter*>(asyncCtx)->line[0];
    EXPECT_EQ(aline.enc.accm, 0x000A0000u);
    EXPECT_EQ(aline.dec.accm, 0x000A0000u);
    peerAccm = 0x000A0000; // the peer, too, escapes by the negotiated map from now on

    // CHAP: the engine authenticates the peer.
    Bytes challenge = {0xC1, 0x01, 0x93, 0x02, 0x75, 0x03, 0x57, 0x04,
                       0x39, 0x05, 0x1B, 0x06, 0xFD, 0x07, 0xDF, 0x08};
    Bytes response = {0x0F, 0x10, 0x2D, 0x0E, 0x4B, 0x0D, 0x69, 0x0C,
                      0x87, 0x0B, 0xA5, 0x0A, 0xC3, 0x09, 0xE1, 0x11};
    size_t start = lineBytes.size();
    out = local(pppFrame(CHAP, 1, 1, cat({{16}, challenge, {'s', 'r', 'v'}})));
    ASSERT_EQ(out.size(), 1u);
    // Encoded with the negotiated ACCM: 0x01..0x08 travel unescaped, 0x11 and 0x13 never do.
    Bytes chapOnLine(lineBytes.begin() + start, lineBytes.end());
    EXPECT_NE(std::find(chapOnLine.begin(), chapOnLine.end(), 0x01), chapOnLine.end());
    EXPECT_EQ(std::find(chapOnLine.begin(), chapOnLine.end(), 0x11), chapOnLine.end());
    ASSERT_FALSE(peer(pppFrame(CHAP, 2, 1, cat({{16}, response, {'d', 'i', 'a', 'l', 'i', 'n'}}))).empty());
    local(pppFrame(CHAP, 3, 1, {'O', 'K'}));
    EXPECT_TRUE(trace.contains("AUTH for user 'dialin' ok"));

    // CBCP: the engine offers callback, the peer names a number, the engine acks.
    Bytes cbOpt = {2, 12, 5, 1, '0', '3', '0', '1', '2', '3', '4', 0};
    local(pppFrame(CBCP, 1, 1, {2, 3, 0}));
    peer(pppFrame(CBCP, 2, 1, cbOpt));
    local(pppFrame(CBCP, 3, 1, cbOpt));
    EXPECT_EQ(configsOf(CONFIG_CALLBACK_NUMBER), 1u);

    // CCP: BSD compress agreed for the engine's direction.
    local(pppFrame(CCP, 1, 1, opt(21, {0x2F})));
    peer(pppFrame(CCP, 2, 1, opt(21, {0x2F})));
    EXPECT_EQ(configsOf(CONFIG_COMPRESSION_MODE), 1u);
    EXPECT_TRUE(trace.contains("Line 0 ==> CCP send 10(1) - 2F 00 00 00"));

    // Nothing of the negotiation showed the engine another ACCM; no secret reached a trace.
    for (const auto& f : top.frames) {
        if (f.size() > 8 && f[2] == 0xC0 && f[3] == 0x21) {
            int64_t a = accmOf(f);
            EXPECT_TRUE(a == -1 || a == 0xFFFFFFFF);
        }
    }
    EXPECT_FALSE(trace.containsBytes(challenge)) << trace.dump();
    EXPECT_FALSE(trace.containsBytes(response)) << trace.dump();
    EXPECT_EQ(top.sendDone.size(), blocks.size());
}

// The line-level escaping after link parameters follows the negotiated map.
TEST_F(NegotiationTest, EncodingFollowsTheNegotiatedAccm) {
    modemCallUp();
    if (HasFatalFailure()) return;
    Bytes ctl = {0xFF, 0x03, 0x00, 0x21, 0x01, 0x02, 0x11, 0x13, 0x1F};
    local(ctl);
    size_t before = lineBytes.size();
    EXPECT_EQ(lineBytes, asyncFrame(ctl, 0xFFFFFFFF)); // before LCP: every control character escaped
    Bytes lopts = mruOpt(1500);
    peer(pppFrame(LCP, 1, 1, cat({lopts, accmOpt(0)})));
    auto sent = local(pppFrame(LCP, 1, 1, lopts));
    local(pppFrame(LCP, 2, 1, cat({lopts, accmOpt(0xFFFFFFFF)})));
    Bytes ackOpts(sent[0].begin() + 8, sent[0].end());
    peer(pppFrame(LCP, 2, 1, ackOpts));
    ASSERT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 1u);
    before = lineBytes.size();
    local(ctl);
    Bytes last(lineBytes.begin() + before, lineBytes.end());
    EXPECT_EQ(last, asyncFrame(ctl, 0)); // ACCM 0: only the fixed escapes
}

// The local engine asks first, so the peer is asked for map 0 and may send
// every control character unescaped, though it asks for 0x01 and 0x02
// escaped itself: its data must come through whole.
TEST_F(NegotiationTest, ReceiveMapIsTheOneThePeerWasAskedFor) {
    modemCallUp();
    if (HasFatalFailure()) return;
    Bytes lopts = cat({mruOpt(1500), magicOpt(0x01020304)});
    auto sent = local(pppFrame(LCP, 1, 1, lopts));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(accmOf(sent[0]), 0); // the map asked of the peer
    peer(pppFrame(LCP, 2, 1, Bytes(sent[0].begin() + 8, sent[0].end())));
    peer(pppFrame(LCP, 1, 7, cat({mruOpt(1500), accmOpt(0x00000006)})));
    local(pppFrame(LCP, 2, 7, cat({mruOpt(1500), accmOpt(0xFFFFFFFF)})));
    ASSERT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 1u);
    peerAccm = 0;
    Bytes ip = {0xFF, 0x03, 0x00, 0x21, 0x45, 0x01, 0x02, 0x03, 0x1F, 0x00};
    EXPECT_EQ(peer(ip), ip);
}

// The peer Naks the local MRU with the default, so the local engine asks
// again without the option (the default applies): the negotiated maps still
// reach the line, and the peer's unescaped control characters come through.
TEST_F(NegotiationTest, MapsApplyAfterTheLocalMruWasNakedToTheDefault) {
    modemCallUp();
    if (HasFatalFailure()) return;
    local(pppFrame(LCP, 1, 1, cat({mruOpt(1524), magicOpt(0x01020304)})));
    peer(pppFrame(LCP, 3, 1, mruOpt(1500)));
    auto sent = local(pppFrame(LCP, 1, 2, magicOpt(0x01020304)));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(accmOf(sent[0]), 0);
    peer(pppFrame(LCP, 2, 2, Bytes(sent[0].begin() + 8, sent[0].end())));
    peer(pppFrame(LCP, 1, 7, cat({mruOpt(1500), accmOpt(0)})));
    local(pppFrame(LCP, 2, 7, cat({mruOpt(1500), accmOpt(0xFFFFFFFF)})));
    ASSERT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 1u);
    peerAccm = 0;
    Bytes ip = {0xFF, 0x03, 0x00, 0x21, 0x45, 0x01, 0x02, 0x03, 0x1F, 0x00};
    EXPECT_EQ(peer(ip), ip);
    size_t before = lineBytes.size();
    local(ip);
    Bytes last(lineBytes.begin() + before, lineBytes.end());
    EXPECT_EQ(last, asyncFrame(ip, 0));
}

// The peer asks for 0x01 and 0x02 escaped, then Naks the map the local
// request asks of it with one of its own: the frames to the peer still
// escape what it asked for.
TEST_F(NegotiationTest, SendMapStaysThePeersAfterItsNak) {
    modemCallUp();
    if (HasFatalFailure()) return;
    peer(pppFrame(LCP, 1, 7, cat({mruOpt(1500), accmOpt(0x00000006)})));
    local(pppFrame(LCP, 2, 7, cat({mruOpt(1500), accmOpt(0xFFFFFFFF)})));
    Bytes lopts = cat({mruOpt(1500), magicOpt(0x01020304)});
    local(pppFrame(LCP, 1, 1, lopts));
    peer(pppFrame(LCP, 3, 1, accmOpt(0)));
    auto sent = local(pppFrame(LCP, 1, 2, lopts));
    ASSERT_EQ(sent.size(), 1u);
    peer(pppFrame(LCP, 2, 2, Bytes(sent[0].begin() + 8, sent[0].end())));
    ASSERT_EQ(configsOf(CONFIG_LINK_PARAMETERS), 1u);
    Bytes ip = {0xFF, 0x03, 0x00, 0x21, 0x45, 0x01, 0x02, 0x03, 0x1F, 0x00};
    size_t before = lineBytes.size();
    local(ip);
    Bytes last(lineBytes.begin() + before, lineBytes.end());
    EXPECT_EQ(last, asyncFrame(ip, 0x00000006));
}

} // namespace
