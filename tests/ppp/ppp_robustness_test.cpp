// Frames off the line are outside input: mutated and truncated control frames
// (fixed seeds) through both filters never read or write outside their
// buffers (AddressSanitizer watches), and every block goes back to its owner.
#include "tests/ppp/ppp_fixture.h"

#include <random>

namespace {

constexpr uint16_t kProtocols[] = {0xC021, 0xC023, 0xC025, 0xC027, 0xC029, 0xC02B, 0xC02D, 0xC223,
                                   0x8021, 0x802B, 0x803D, 0x803F, 0x80FB, 0x80FD, 0x003D, 0xC227};

Bytes randomControlFrame(std::mt19937& rng) {
    uint16_t proto = kProtocols[rng() % (sizeof kProtocols / sizeof kProtocols[0])];
    Bytes data(rng() % 60);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng() % 4 ? rng() % 24 : rng());
    Bytes f = pppFrame(proto, static_cast<uint8_t>(1 + rng() % 16), static_cast<uint8_t>(rng() % 4), data,
                       rng() % 4 != 0);
    switch (rng() % 5) {
    case 0:
        f.resize(rng() % (f.size() + 1));
        break; // truncated
    case 1:
        f[std::min<size_t>(f.size() - 1, 4 + rng() % 4)] = static_cast<uint8_t>(rng());
        break; // header byte
    case 2:
        if (f.size() > 8) f[8 + rng() % (f.size() - 8)] = static_cast<uint8_t>(rng());
        break;
    default:
        break;
    }
    return f;
}

TEST_F(PppLayerTest, MutatedFramesBothDirections) {
    for (uint32_t seed = 1; seed <= 6; ++seed) {
        TraceCapture trace; // every class on: the dumps and their masking run too
        std::mt19937 rng(seed);
        reconfigure(seed % 2 ? 0xFF00 : 0);
        top.recvEntry = ppp->IfRecv;
        dial(seed % 3 ? ISDN_BC_DATA : ISDN_BC_MODEM, 0);
        // Received blocks stay with the test from here on: each frame gets its own buffer.
        top.recvEntry = nullptr;
        while (lower->lentCount(0)) {
            lower->receive(0, Bytes{0x00, 0x21, 0x45});
            lower->pump();
        }
        for (int i = 0; i < 400; ++i) {
            Bytes f = randomControlFrame(rng);
            if (rng() % 2) {
                // From the peer, in a buffer just big enough (patches in place must fit it).
                pktDesc* p = pool.make(static_cast<uint32_t>(f.size() + rng() % 12));
                ASSERT_EQ(ppp->IfRecv(top.id, p), 0u);
                lower->receive(0, f);
                lower->pump();
                EXPECT_LE(p->dataLen, p->bufSize);
                // A dropped frame's buffer was lent down again: take it back.
                while (lower->lentCount(0)) {
                    lower->receive(0, Bytes{0x00, 0x21, 0x45});
                    lower->pump();
                }
            } else if (!f.empty()) {
                blocks.push_back(std::make_unique<SendBlock>(f));
                ppp->IfSend(top.id, &blocks.back()->desc);
                lower->pump();
            }
        }
        lower->hangUp(0);
        lower->pump();
        EXPECT_EQ(line().held, nullptr);
    }
}

TEST_F(PppLayerTest, TerminateAckRewriteNeedsRoomForTheAddressField) {
    dial(ISDN_BC_DATA);
    Bytes req = pppFrame(0x80FB, 1, 1, opt(18, {0, 0, 0, 1}));
    fromLocal(req);
    Bytes termAck = pppFrame(0x80FB, 6, 1, {});
    size_t stored = req.size() - 4; // the CCP packet without protocol and address fields
    // Room for the rewrite without the address bytes only: the frame passes unchanged.
    top.recvEntry = nullptr;
    while (lower->lentCount(0)) {
        lower->receive(0, Bytes{0x00, 0x21, 0x45});
        lower->pump();
    }
    pktDesc* small = pool.make(static_cast<uint32_t>(stored + 8 + 1));
    ASSERT_EQ(ppp->IfRecv(top.id, small), 0u);
    lower->receive(0, termAck);
    lower->pump();
    EXPECT_EQ(top.frames.back(), termAck);
    pktDesc* big = pool.make(static_cast<uint32_t>(stored + 10));
    ASSERT_EQ(ppp->IfRecv(top.id, big), 0u);
    lower->receive(0, termAck);
    lower->pump();
    EXPECT_EQ(top.frames.back()[4], 8); // LCP Protocol-Reject
    EXPECT_EQ(big->dataLen, stored + 10);
}

} // namespace
