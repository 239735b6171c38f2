// PPP, RAS and BTX framing of the data path.
#include "modem_fixture.h"
#include "portdriver/framing.h"
#include "sys/base/crc16.h"

#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;


TEST(FramingCrc, CheckValues) {
    const uint8_t* s = reinterpret_cast<const uint8_t*>("123456789");
    EXPECT_EQ(uint16_t(~Fcs16::update(0xFFFF, s, 9)), 0x906E);
    uint8_t withFcs[11];
    std::memcpy(withFcs, s, 9);
    withFcs[9] = 0x6E;
    withFcs[10] = 0x90;
    EXPECT_EQ(Fcs16::update(0xFFFF, withFcs, 11), 0xF0B8);
    EXPECT_EQ(rasCrc(s, 9), 0x31C3);
    EXPECT_EQ(btxCrc(s, 9), 0xBB3D);
}

TEST(FramingAsync, RoundTripAtEverySplit) {
    Bytes frame = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x7E, 0x7D, 0x11, 0x13, 0x91, 0x93, 0x00, 0x1F, 0x20, 0x41};
    Bytes wire = encodeAsync(frame, 0xFFFFFFFF);
    EXPECT_EQ(wire.front(), 0x7E);
    EXPECT_EQ(wire.back(), 0x7E);
    for (uint8_t b : Bytes(wire.begin() + 1, wire.end() - 1)) EXPECT_TRUE(b >= 0x20 && b != 0x7E);
    for (size_t cut = 0; cut <= wire.size(); ++cut) {
        uint8_t out[2048];
        PppDecoder d{};
        d.phase = 3;
        d.out = out;
        d.outSize = sizeof out;
        d.in = wire.data();
        d.inLength = uint32_t(cut);
        uint32_t n = Implode(&d, 0);
        if (!d.done) {
            d.in = wire.data() + cut;
            d.inLength = uint32_t(wire.size() - cut);
            n = Implode(&d, 0);
        }
        ASSERT_TRUE(d.done) << cut;
        EXPECT_EQ(Bytes(out, out + n), frame) << cut;
    }
}

TEST(FramingAsync, DecoderErrors) {
    uint8_t out[8];
    auto decode = [&](Bytes in) {
        PppDecoder d{};
        d.out = out;
        d.outSize = sizeof out;
        d.in = in.data();
        d.inLength = uint32_t(in.size());
        uint32_t n = Implode(&d, 0);
        return d.done ? int(n) : -1;
    };
    EXPECT_EQ(decode({0x7E, 0x7D, 0x5E, 0x7E}), -1);                        // garbled: one byte
    EXPECT_EQ(decode({0x7E, 1, 2, 0x7D, 0x7E, 1, 2, 3, 4, 0x7E}), 2);     // broken, then the next frame
    EXPECT_EQ(decode({0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x7E, 1, 2, 3, 4, 0x7E}), 2); // overrun, then hunt
    // A 2048-byte frame of escaped bytes fits the receive work area whole.
    Bytes big(2048, 0x7E);
    Bytes wire(kPortRxWorkSize);
    PppEncoder e{};
    e.in = big.data();
    e.inLength = 2048;
    e.out = wire.data();
    e.outSize = kPortRxWorkSize;
    pppAsyncFrame(&e, 0xFFFFFFFF);
    EXPECT_EQ(e.phase, 0);
}

TEST(FramingDetect, Starts) {
    Bytes lcp = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    EXPECT_EQ(isSyncLcp(lcp.data(), 8), 1);
    lcp[7] = 5;
    EXPECT_EQ(isSyncLcp(lcp.data(), 8), 0);
    Bytes a = {0x7E, 0xFF, 0x03, 0xC0, 0x21, 0x01};
    EXPECT_EQ(isAsyncPpp(a.data(), 6), 1);
    EXPECT_EQ(isAsyncPpp(a.data(), 5), -1);
    EXPECT_EQ(isAsyncPpp(lcp.data(), 8), 0);
    Bytes ras = {0x16, 0x02, 0x00, 0x03, 0xF0, 0xF0, 0x55, 0x03, 0x00, 0x00};
    EXPECT_EQ(isRasAsync(ras.data(), 10), 1);
    ras[7] = 0;
    EXPECT_EQ(isRasAsync(ras.data(), 10), 0);
}

TEST(FramingLcp, AccmRemovedAndAckRebuilt) {
    PppTrack t;
    pppTrackInit(&t, 0);
    Bytes req = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x10, 0x02, 0x06, 0x00, 0x0A,
                 0x00, 0x00, 0x05, 0x06, 0x11, 0x22, 0x33, 0x44};
    uint8_t* f = req.data();
    uint32_t n = pppLcp(&t, &f, uint32_t(req.size()), '>');
    Bytes toNet(f, f + n);
    EXPECT_EQ(toNet, (Bytes{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x05, 0x06, 0x11, 0x22, 0x33, 0x44}));
    Bytes ack = toNet;
    ack[4] = 2;
    f = ack.data();
    n = pppLcp(&t, &f, uint32_t(ack.size()), '<');
    Bytes toApp(f, f + n);
    Bytes expected = req;
    expected[4] = 2;
    EXPECT_EQ(toApp, expected);
    EXPECT_EQ(t.app.accm, 0x000A0000u);
    // A network request without ACCM gains one of 0; a Nak of only that is dropped.
    Bytes nreq = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04};
    f = nreq.data();
    n = pppLcp(&t, &f, uint32_t(nreq.size()), '<');
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(Bytes(f + 14, f + 20), (Bytes{0x02, 0x06, 0, 0, 0, 0}));
    Bytes nak = {0xFF, 0x03, 0xC0, 0x21, 0x03, 0x02, 0x00, 0x0A, 0x02, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};
    f = nak.data();
    EXPECT_EQ(pppLcp(&t, &f, uint32_t(nak.size()), '>'), 0u);
    f = nreq.data();
    EXPECT_EQ(pppLcp(&t, &f, uint32_t(nreq.size()), '<'), uint32_t(nreq.size())); // no more adding
    // A Nak of the added ACCM with other options, of any length the decoder
    // passes: the ACCM is remembered and the Nak loses only that option.
    for (uint8_t other : {4, 250}) {
        SCOPED_TRACE(int(other));
        PppTrack tn;
        pppTrackInit(&tn, 0);
        f = nreq.data();
        ASSERT_EQ(pppLcp(&tn, &f, uint32_t(nreq.size()), '<'), 20u);
        Bytes longNak = {0xFF, 0x03, 0xC0, 0x21, 0x03, 0x02, 0x00, 0x00, 0x02, 0x06, 0x00, 0x0A, 0x00, 0x00, 0x20, other};
        for (int i = 2; i < other; ++i) longNak.push_back(uint8_t(i));
        const uint32_t lcpLen = uint32_t(longNak.size()) - 4;
        longNak[6] = uint8_t(lcpLen >> 8);
        longNak[7] = uint8_t(lcpLen);
        Bytes expected = longNak;
        expected.erase(expected.begin() + 8, expected.begin() + 14);
        expected[6] = uint8_t((lcpLen - 6) >> 8);
        expected[7] = uint8_t(lcpLen - 6);
        f = longNak.data();
        n = pppLcp(&tn, &f, uint32_t(longNak.size()), '>');
        EXPECT_EQ(Bytes(f, f + n), expected);
        EXPECT_EQ(tn.net.remembered, 1);
        EXPECT_EQ(tn.net.savedAccm, 0x000A0000u);
    }
    // An option length below 2 ends the scan: handled as without ACCM.
    PppTrack t2;
    pppTrackInit(&t2, 0x20);
    Bytes odd = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x03, 0x00, 0x0A, 0x05, 0x01, 0x02, 0x06, 0, 0};
    f = odd.data();
    EXPECT_EQ(pppLcp(&t2, &f, uint32_t(odd.size()), '>'), uint32_t(odd.size()));
}

// A request that comes with padding after the packet gets its added ACCM
// option inside the packet; the padding stays behind it.
TEST(FramingLcp, AccmAddedToAPaddedRequest) {
    PppTrack t;
    pppTrackInit(&t, 0);
    Bytes req = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02, 0x00, 0x0A, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00};
    uint8_t* f = req.data();
    uint32_t n = pppLcp(&t, &f, uint32_t(req.size()), '<');
    EXPECT_EQ(Bytes(f, f + n), (Bytes{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02, 0x00, 0x10, 0x05, 0x06, 0x01, 0x02,
                                      0x03, 0x04, 0x02, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

// LCP and IPCP keep their pending action in the same bytes of the
// application's side: an answer of one protocol must neither turn into an Ack
// of the other's saved request nor wipe the other's pending action.
TEST(FramingLcp, AnswersKeepToTheirOwnProtocol) {
    const Bytes ipReq = {0xFF, 0x03, 0x80, 0x21, 0x01, 0x05, 0x00, 0x0A, 0x03, 0x06, 10, 0, 0, 1};
    {
        SCOPED_TRACE("a late LCP Ack while an IPCP null request is out");
        PppTrack t;
        pppTrackInit(&t, 0x08);
        Bytes req = ipReq;
        uint8_t* f = req.data();
        ASSERT_EQ(pppIpcp(&t, &f, uint32_t(req.size()), '>'), 8u); // the null request
        Bytes lcpAck = {0xFF, 0x03, 0xC0, 0x21, 0x02, 0x07, 0x00, 0x04};
        const Bytes lcpAckAsSent = lcpAck;
        f = lcpAck.data();
        uint32_t n = pppLcp(&t, &f, uint32_t(lcpAck.size()), '<');
        EXPECT_EQ(Bytes(f, f + n), lcpAckAsSent);
        Bytes nulAck = {0xFF, 0x03, 0x80, 0x21, 0x02, 0x05, 0x00, 0x04};
        f = nulAck.data();
        n = pppIpcp(&t, &f, uint32_t(nulAck.size()), '<');
        Bytes expected = ipReq;
        expected[4] = 0x02;
        EXPECT_EQ(Bytes(f, f + n), expected);
    }
    {
        SCOPED_TRACE("a stray IPCP Ack while the LCP request without its ACCM is out");
        PppTrack t;
        pppTrackInit(&t, 0);
        Bytes req = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x0A, 0x00, 0x00};
        const Bytes reqAsSent = req;
        uint8_t* f = req.data();
        ASSERT_EQ(pppLcp(&t, &f, uint32_t(req.size()), '>'), 8u); // the ACCM option deleted
        Bytes ipAck = ipReq;
        ipAck[4] = 0x02;
        const Bytes ipAckAsSent = ipAck;
        f = ipAck.data();
        uint32_t n = pppIpcp(&t, &f, uint32_t(ipAck.size()), '<');
        EXPECT_EQ(Bytes(f, f + n), ipAckAsSent);
        Bytes lcpAck = {0xFF, 0x03, 0xC0, 0x21, 0x02, 0x07, 0x00, 0x04};
        f = lcpAck.data();
        n = pppLcp(&t, &f, uint32_t(lcpAck.size()), '<');
        Bytes expected = reqAsSent;
        expected[4] = 0x02;
        EXPECT_EQ(Bytes(f, f + n), expected);
        EXPECT_EQ(t.app.accm, 0x000A0000u);
    }
}

class FramingPortTest : public ModemTest {
  protected:
    // A dialled call up in PPP framing (+iF1) with IPCP null requests (+iG8).
    void pppCallWithNullRequests() {
        start();
        fe().at("ATZ9\r");
        fe().at("AT+iF1\r");
        fe().at("AT+iG8\r");
        fe().at("ATD1\r");
        UpInfo up{9, 0, 2048, 64000, 64000, 0, 0};
        ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
        fe().read();
    }
    // A dialled PPP call with split size 100 and a 400-byte transmit queue
    // that already holds an LCP echo request of 100 bytes (which tells the
    // port that PPP is spoken), held back by the adapter. Returns that frame.
    Bytes pppCallWithQueueHeldBack() {
        start();
        fe().at("ATZ9\r");
        fe().at("ATD1\r");
        UpInfo up{9, 0, 100, 64000, 64000, 0, 0};
        EXPECT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
        fe().read();
        static uint8_t txArea[400];
        EXPECT_EQ(SetQ(port(), nullptr, 0, txArea, sizeof txArea), 1);
        isdn_.sent.clear();
        Bytes a = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x60};
        a.insert(a.end(), 92, 0x41);
        Bytes wireA = encodeAsync(a, 0xFFFFFFFF);
        PortCts(isdn_.lastChannel, port(), 0); // the adapter holds data back
        uint32_t n = 0;
        PortWrite(port(), wireA.data(), uint32_t(wireA.size()), &n);
        EXPECT_EQ(n, wireA.size());
        port()->commErrors = 0;
        return a;
    }
    // Every byte handed to the line so far, in order.
    Bytes lineBytes() const {
        Bytes line;
        for (auto& e : isdn_.sent) line.insert(line.end(), e.data.begin(), e.data.end());
        return line;
    }
};

TEST_F(FramingPortTest, RasFrameFromTheNetwork) {
    start();
    fe().at("ATZ9\r");
    fe().at("AT+iF3D1\r");
    UpInfo up{9, 0, 2048, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    fe().read();
    Bytes frame = {0xF0, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8};
    Receive(isdn_.lastChannel, port(), frame.data(), 10, kDataN);
    std::string got = fe().read();
    ASSERT_EQ(got.size(), 17u);
    EXPECT_EQ(uint8_t(got[0]), 0x16);
    EXPECT_EQ(uint8_t(got[14]), 0x03);
    // The application's RAS frame goes out as its contents.
    Bytes app(got.begin(), got.end());
    uint32_t n = 0;
    PortWrite(port(), app.data(), uint32_t(app.size()), &n);
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].data, frame);
}

TEST_F(FramingPortTest, PppFromTheApplicationLosesItsAccm) {
    start();
    fe().at("ATZ9\r");
    fe().at("ATD1\r");
    UpInfo up{9, 0, 2048, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    fe().read();
    Bytes req = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x02, 0x06, 0x00, 0x0A, 0x00, 0x00};
    Bytes wire = encodeAsync(req, 0xFFFFFFFF);
    uint32_t n = 0;
    PortWrite(port(), wire.data(), uint32_t(wire.size()), &n);
    EXPECT_EQ(port()->fr.rnaState, RNA_PPP_SYNC);
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].data, (Bytes{0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}));
    // The network acknowledges; the application gets an Ack of what it sent.
    Bytes ack = {0xFF, 0x03, 0xC0, 0x21, 0x02, 0x01, 0x00, 0x04};
    Receive(isdn_.lastChannel, port(), ack.data(), uint32_t(ack.size()), kDataN);
    std::string got = fe().read();
    Bytes expected = req;
    expected[4] = 2;
    EXPECT_EQ(Bytes(got.begin(), got.end()), encodeAsync(expected, 0xFFFFFFFF));
}

// A network LCP request too long to be rewritten passes unchanged, is logged
// as such and clears the pending action of the shorter request before it: the
// application's Ack of the long request reaches the network as it was sent,
// not as an Ack of the earlier request.
TEST_F(FramingPortTest, LongNetworkRequestClearsTheAddedAccm) {
    ASSERT_NO_FATAL_FAILURE(pppCallWithNullRequests());
    Bytes shortReq = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04};
    Receive(isdn_.lastChannel, port(), shortReq.data(), uint32_t(shortReq.size()), kDataN);
    ASSERT_TRUE(traced("< pppLcp REQ: ACCM=0 (add)"));
    fe().read();
    // A request of 120 bytes: magic number, then an unknown option filling it.
    Bytes longReq = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x02, 0x00, 116, 0x05, 0x06, 0x01, 0x02, 0x03, 0x04, 0x20, 106};
    for (uint8_t i = 2; i < 106; ++i) longReq.push_back(i);
    ASSERT_EQ(longReq.size(), 120u);
    Receive(isdn_.lastChannel, port(), longReq.data(), uint32_t(longReq.size()), kDataN);
    EXPECT_TRUE(traced("< pppLcp REQ: can't add ACCM"));
    std::string got = fe().read();
    EXPECT_EQ(Bytes(got.begin(), got.end()), encodeAsync(longReq, 0xFFFFFFFF));
    Bytes ack = longReq;
    ack[4] = 0x02;
    Bytes wire = encodeAsync(ack, 0xFFFFFFFF);
    uint32_t n = 0;
    size_t before = isdn_.sent.size();
    PortWrite(port(), wire.data(), uint32_t(wire.size()), &n);
    ASSERT_EQ(isdn_.sent.size(), before + 1);
    EXPECT_EQ(isdn_.sent.back().data, ack);
    // A long IPCP Nak from the network likewise ends the application's null requests.
    Bytes ipReq = {0xFF, 0x03, 0x80, 0x21, 0x01, 0x07, 0x00, 0x0A, 0x03, 0x06, 10, 0, 0, 1};
    wire = encodeAsync(ipReq, 0xFFFFFFFF);
    PortWrite(port(), wire.data(), uint32_t(wire.size()), &n);
    ASSERT_EQ(port()->fr.track.app.pending, 2);
    Bytes ipNak = {0xFF, 0x03, 0x80, 0x21, 0x03, 0x07, 0x00, 116, 0x03, 0x06, 10, 0, 0, 2};
    while (ipNak.size() < 120) ipNak.insert(ipNak.end(), {0x81, 0x06, 0, 0, 0, 0});
    ipNak.resize(120);
    Receive(isdn_.lastChannel, port(), ipNak.data(), uint32_t(ipNak.size()), kDataN);
    EXPECT_EQ(port()->fr.track.app.pending, 0);
    EXPECT_EQ(port()->fr.track.app.flags & 0x10, 0);
}

// IPCP null requests (+iG8): the application's address request goes to the
// network as an empty request, and the network's Ack of that comes back to
// the application as an Ack of the request it sent. The address option is
// IP-Address (6 bytes) or IP-Addresses (10 bytes); either side may leave out
// address and control.
TEST_F(FramingPortTest, IpcpNullRequestAndItsAck) {
    ASSERT_NO_FATAL_FAILURE(pppCallWithNullRequests());
    const Bytes ip = {0x03, 0x06, 10, 0, 0, 1};
    const Bytes ips = {0x01, 0x0A, 10, 0, 0, 1, 10, 0, 0, 2};
    const Bytes hdr = {0xFF, 0x03};
    struct Case {
        const char* name;
        Bytes option;
        bool reqHdr; // the application's request carries FF 03
        bool ackHdr; // the network's Ack carries FF 03
    } cases[] = {
        {"ip-address", ip, true, true},
        {"ip-addresses", ips, true, true},
        {"ack without address and control", ip, true, false},
        {"request without address and control", ip, false, true},
    };
    uint8_t id = 0x20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        Bytes req = c.reqHdr ? hdr : Bytes{};
        const Bytes head = {0x80, 0x21, 0x01, id, 0x00, uint8_t(4 + c.option.size())};
        req.insert(req.end(), head.begin(), head.end());
        req.insert(req.end(), c.option.begin(), c.option.end());
        Bytes wire = encodeAsync(req, 0xFFFFFFFF);
        uint32_t n = 0;
        size_t before = isdn_.sent.size();
        PortWrite(port(), wire.data(), uint32_t(wire.size()), &n);
        ASSERT_EQ(isdn_.sent.size(), before + 1);
        Bytes nul = c.reqHdr ? hdr : Bytes{};
        nul.insert(nul.end(), {0x80, 0x21, 0x01, id, 0x00, 0x04});
        EXPECT_EQ(isdn_.sent.back().data, nul);
        Bytes ack = c.ackHdr ? hdr : Bytes{};
        ack.insert(ack.end(), {0x80, 0x21, 0x02, id, 0x00, 0x04});
        Receive(isdn_.lastChannel, port(), ack.data(), uint32_t(ack.size()), kDataN);
        Bytes expected = req;
        expected[c.reqHdr ? 4 : 2] = 0x02;
        std::string got = fe().read();
        EXPECT_EQ(Bytes(got.begin(), got.end()), encodeAsync(expected, port()->fr.track.net.accm));
    }
}

// A PPP frame longer than the connection's frame size goes out in several
// entries. When the transmit queue cannot take all of them, it takes none:
// the decoded frame is held back whole and goes out when the queue has room,
// once, not its first entries twice.
TEST_F(FramingPortTest, PppFrameQueuedWholeOrNotAtAll) {
    Bytes a = pppCallWithQueueHeldBack();
    ASSERT_FALSE(HasFatalFailure());
    Bytes b = {0xFF, 0x03, 0x00, 0x21};
    b.insert(b.end(), 296, 0x42);
    Bytes wireB = encodeAsync(b, 0xFFFFFFFF);
    uint32_t n = 0;
    PortWrite(port(), wireB.data(), uint32_t(wireB.size()), &n);
    EXPECT_EQ(n, wireB.size()); // taken in, held back
    EXPECT_EQ(port()->commErrors & 0x100u, 0x100u);
    EXPECT_EQ(port()->txQueue.count, 100u + 2u); // frame a alone
    PortCts(isdn_.lastChannel, port(), 1);
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    EXPECT_EQ(lineBytes(), expected);
    EXPECT_EQ(isdn_.sent.size(), 4u);
}

// A PPP frame whose bytes come in two writes is decoded when the second one
// ends it. When the transmit queue cannot take it then, the frame stays built
// and the second write counts as taken: the decoder has taken its bytes in
// and could not rebuild the frame from them again. A later write waits for
// the held frame and is refused; once the queue has room the held frame goes
// out by itself, once and whole.
TEST_F(FramingPortTest, PppFrameOverTwoWritesIsHeldWhenTheQueueIsFull) {
    Bytes a = pppCallWithQueueHeldBack();
    ASSERT_FALSE(HasFatalFailure());
    Bytes b = {0xFF, 0x03, 0x00, 0x21};
    b.insert(b.end(), 296, 0x42);
    Bytes c = {0xFF, 0x03, 0xC0, 0x21, 0x09, 0x02, 0x00, 0x08, 0x43, 0x43, 0x43, 0x43};
    Bytes wireB = encodeAsync(b, 0xFFFFFFFF), wireC = encodeAsync(c, 0xFFFFFFFF);
    uint32_t n = 0;
    size_t half = wireB.size() / 2;
    PortWrite(port(), wireB.data(), uint32_t(half), &n);
    EXPECT_EQ(n, half);
    PortWrite(port(), wireB.data() + half, uint32_t(wireB.size() - half), &n);
    EXPECT_EQ(n, wireB.size() - half);
    EXPECT_EQ(port()->commErrors & 0x100u, 0x100u);
    EXPECT_TRUE(traced("[" + std::string(port()->name) + "] Write: Xmit: Q full"));
    EXPECT_EQ(port()->txQueue.count, 100u + 2u); // frame a alone
    // The next frame waits for the held one.
    port()->commErrors = 0;
    PortWrite(port(), wireC.data(), uint32_t(wireC.size()), &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port()->commErrors & 0x100u, 0x100u);
    // Room in the queue: a goes, then the held frame b, without a write.
    PortCts(isdn_.lastChannel, port(), 1);
    EXPECT_EQ(port()->heldLength, 0u);
    PortWrite(port(), wireC.data(), uint32_t(wireC.size()), &n);
    EXPECT_EQ(n, wireC.size());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(lineBytes(), expected);
    EXPECT_EQ(isdn_.sent.size(), 5u);
}

TEST_F(FramingPortTest, BtxPageInBlocks) {
    start();
    fe().at("ATZ11\r");
    fe().at("ATD1\r");
    UpInfo up{10, 0, 2048, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    fe().read();
    auto part = [&](uint16_t hdr, size_t n, uint8_t fill) {
        Bytes m = {uint8_t(hdr), uint8_t(hdr >> 8)};
        m.insert(m.end(), n, fill);
        Receive(isdn_.lastChannel, port(), m.data(), uint32_t(m.size()), kDataN);
    };
    part(260, 300, 'a');
    part(4, 300, 'b');
    EXPECT_EQ(fe().read(), "\x04\x10\x05");
    part(1, 5, 'h'); // plain data while the page is offered is held
    struct {
        const char* ack;
        size_t block;
        uint8_t end;
    } steps[] = {{"\x10" "0", 256, 0x17}, {"\x10" "1", 256, 0x17}, {"\x10" "0", 88, 0x03}};
    for (auto& s : steps) {
        fe().write(s.ack);
        std::string b = fe().read();
        ASSERT_EQ(b.size(), s.block + 6);
        EXPECT_EQ(uint8_t(b[b.size() - 3]), s.end);
        Bytes body(b.begin() + 2, b.end() - 4);
        body.push_back(s.end);
        uint16_t crc = btxCrc(body.data(), uint32_t(body.size()));
        EXPECT_EQ(uint8_t(b[b.size() - 2]), uint8_t(crc));
    }
    fe().write("\x10" "1");
    EXPECT_EQ(fe().read(), "\x04hhhhh");
    // A wrong acknowledgement.
    part(4, 10, 'c');
    fe().read();
    fe().write("\x10" "1");
    EXPECT_EQ(fe().read(), "\x10\x04");
    // Plain data from the application goes out with its header.
    port()->fr.btxPhase = 0;
    fe().write(std::string(130, 'w'));
    ASSERT_GE(isdn_.sent.size(), 2u);
    EXPECT_EQ(isdn_.sent[isdn_.sent.size() - 2].data.size(), 128u);
    EXPECT_EQ(isdn_.sent.back().data.size(), 6u);
}

// Frames that the framing rewrites grow on their way to the application: the
// port takes a frame only when its longest form fits the ring, and the ISDN
// layer offers it again once the application has read. Data passed on as they
// stand are counted as they are.
TEST_F(FramingPortTest, AFrameThatMayNotFitEncodedIsOfferedAgain) {
    start();
    fe().at("ATZ9\r");
    fe().at("AT+iF1\r");
    fe().at("ATD1\r");
    UpInfo up{9, 0, 2048, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    fe().read();
    Esc(port(), 3, nullptr, nullptr); // RTS on: the application takes data
    auto ipFrame = [](size_t n, uint8_t fill) {
        Bytes f = {0xFF, 0x03, 0x00, 0x21};
        f.insert(f.end(), n - 4, fill);
        return f;
    };
    Bytes plain = ipFrame(1000, 0x42);
    for (int i = 0; i < 3; ++i) Receive(isdn_.lastChannel, port(), plain.data(), uint32_t(plain.size()), kDataN);
    ASSERT_EQ(port()->rx.count, 3u * encodeAsync(plain, 0xFFFFFFFF).size());
    // Every byte of this one is escaped: as it stands it would fit the ring,
    // encoded it does not.
    Bytes flags = ipFrame(1000, 0x7E);
    EXPECT_EQ(PortWant(isdn_.lastChannel, port(), uint32_t(flags.size())), 0);
    fe().read();
    ASSERT_EQ(PortWant(isdn_.lastChannel, port(), uint32_t(flags.size())), 1);
    Receive(isdn_.lastChannel, port(), flags.data(), uint32_t(flags.size()), kDataN);
    std::string got = fe().read();
    EXPECT_EQ(Bytes(got.begin(), got.end()), encodeAsync(flags, 0xFFFFFFFF));
    EXPECT_EQ(port()->commErrors & 0x1u, 0u);
    // Passed on unchanged: the block counts as it is.
    port()->fr.rnaState = RNA_PPP_ASYNC;
    Bytes block(4000, 0x7E);
    Receive(isdn_.lastChannel, port(), block.data(), uint32_t(block.size()), kDataN);
    ASSERT_EQ(port()->rx.count, 4000u);
    EXPECT_EQ(PortWant(isdn_.lastChannel, port(), 96), 1);
    EXPECT_EQ(PortWant(isdn_.lastChannel, port(), 97), 0);
}

} // namespace
