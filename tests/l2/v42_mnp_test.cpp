// The V.42 layer falling back to MNP over two modem channels joined at a
// line rate: LAPM off, the originator opens with LR, data both ways with and
// without class 5 and through lost frames, BREAK by LN/LNA, and the release
// by LD.
#include "l2/l2proto.h"
#include "l2/mnp.h"
#include "l2/v42_setup.h"
#include "tests/l2/v42_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

constexpr uint8_t kStateMnp = 6;
constexpr uint8_t kStateTransparent = 7;
constexpr uint8_t kStateDisconnected = 8;

class V42MnpTest : public V42ModemTest {
protected:
    void wait(const std::function<bool()>& done, int ticks = 5000) { until(done, ticks); }
    // The originator and the answerer with their option octets 0 of the
    // V.42 configuration (octet 1 alike); the modem connects at `rate`.
    void open(uint8_t xNegotiation, uint8_t yNegotiation, uint8_t options, uint32_t rate, uint8_t modulation) {
        const Bytes xCfg = {13, 0, 1, 0, 0, 0, 0, 0, 0, xNegotiation, options, 0, 0, 0};
        const Bytes yCfg = {13, 0, 1, 0, 0, 0, 0, 0, 0, yNegotiation, options, 0, 0, 0};
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::dspLineOpen(&line_, &provider(), a_, b_, rate));
        layer1(a_, true);
        layer1(b_, true);
        ASSERT_TRUE(x_.attachB(a_, 10, xCfg.data()));
        ASSERT_TRUE(y_.attachB(b_, 9, yCfg.data()));
        softtest::ModemConnect m;
        m.norm = modulation;
        m.speed = m.txSpeed = m.rxSpeed = rate;
        softtest::dspLineConnect(&line_, m);
    }
    // Both sides with the same option octets 0 and 1.
    void connect(uint8_t negotiation, uint8_t options, uint32_t rate, uint8_t modulation = 5) {
        open(negotiation, negotiation, options, rate, modulation);
        wait([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    }
    void exchange(size_t n, uint32_t seed, int ticks = 40000) {
        const Bytes toY = v42test::textCorpus(n, seed), toX = v42test::textCorpus(n, seed + 1);
        for (size_t at = 0; at < n; at += 1000) {
            const size_t end = std::min(n, at + 1000);
            x_.request(DL_DATA, Bytes(toY.begin() + long(at), toY.begin() + long(end)));
            y_.request(DL_DATA, Bytes(toX.begin() + long(at), toX.begin() + long(end)));
            wait([&] { return !x_.l2->request_queue.head && !y_.l2->request_queue.head; });
        }
        wait([&] { return joined(y_.data(DL_DATA)).size() >= n && joined(x_.data(DL_DATA)).size() >= n; }, ticks);
        EXPECT_EQ(joined(y_.data(DL_DATA)), toY);
        EXPECT_EQ(joined(x_.data(DL_DATA)), toX);
    }
};

struct MnpCase {
    const char* name;
    uint8_t negotiation, options;
    uint32_t rate;
    const char* report;
    uint16_t protocol;
};

const MnpCase kCases[] = {
    {"class 4 with class 5", V42_NEG_NO_LAPM, 0, 28800, "V.42 - MNP4, Bits/s:28800TX/28800RX + MNP5",
     V42_PROTO_MNP4 | V42_PROTO_MNP5},
    {"class 4, compression off", V42_NEG_NO_LAPM | V42_NEG_NO_COMPRESSION, 0, 28800,
     "V.42 - MNP4, Bits/s:28800TX/28800RX", V42_PROTO_MNP4},
    {"class 2 at 2400", V42_NEG_NO_LAPM, V42_OPT_NO_MNP3 | V42_OPT_NO_MNP4, 2400,
     "V.42 - MNP2, Bits/s:2400TX/2400RX", V42_PROTO_MNP2},
};

class V42MnpFraming : public V42MnpTest, public ::testing::WithParamInterface<int> {};

TEST_P(V42MnpFraming, FallbackCarriesDataBothWays) {
    const MnpCase& c = kCases[GetParam()];
    SCOPED_TRACE(c.name);
    // The start-stop line: every frame opens with SYN DLE STX, DLEs doubled.
    bool framed = true, doubled = false;
    provider().tap = [&](uint8_t, const Bytes& f) {
        if (c.rate == 2400 && f.size() > 3) {
            framed = framed && f[0] == MNP_SYN && f[1] == MNP_DLE && f[2] == MNP_STX;
            for (size_t i = 3; i + 3 < f.size(); ++i)
                if (f[i] == MNP_DLE && f[i + 1] == MNP_DLE) doubled = true;
        }
    };
    connect(c.negotiation, c.options, c.rate);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    EXPECT_EQ(v42test::countLines(c.report), 2);
    for (auto& call : softtest::modemInfoCalls()) {
        ASSERT_EQ(call.info.size(), kV42ModemInfoLength);
        EXPECT_EQ(uint16_t(call.info[4] | call.info[5] << 8) & 0x05C6, c.protocol);
    }
    exchange(c.rate == 2400 ? 1500 : 30000, 21);
    if (c.rate == 2400) {
        x_.request(DL_DATA, Bytes{0x10, 0x10, 'x', 0x10});
        wait([&] { return joined(y_.data(DL_DATA)).size() >= 1504; }, 500);
        EXPECT_TRUE(framed);
        EXPECT_TRUE(doubled);
    }
    provider().tap = nullptr;
    finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, V42MnpFraming, ::testing::Range(0, 3));

// Octet framing (classes 3 and 4) runs on the modem's HDLC framer at both
// ends; class 2 stays on start-stop characters.
class V42MnpFramer : public V42MnpTest, public ::testing::WithParamInterface<bool> {};

TEST_P(V42MnpFramer, OctetFramingSwitchesTheModemToHdlc) {
    const bool class2 = GetParam();
    connect(V42_NEG_NO_LAPM, class2 ? uint8_t(V42_OPT_NO_MNP3 | V42_OPT_NO_MNP4) : uint8_t(0), 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    exchange(3000, 5);
    for (const uint8_t id : {a_, b_}) {
        const auto& requests = softtest::softChannelOf(&provider(), id)->controls;
        const bool hdlc = std::find(requests.begin(), requests.end(), Bytes{1, 0, 0}) != requests.end();
        EXPECT_EQ(hdlc, !class2) << int(id);
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(Classes, V42MnpFramer, ::testing::Bool());

// 1 % of the frames lost: LT data comes back from the last N(R).
TEST_F(V42MnpTest, LostFramesAreRecovered) {
    connect(V42_NEG_NO_LAPM, 0, 28800);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    uint32_t seen = 0;
    provider().drop = [&](uint8_t, const Bytes&) { return ++seen % 97 == 0; };
    exchange(64 * 1024, 31, 60000);
    EXPECT_GT(provider().dropped, 0u);
    provider().drop = nullptr;
    finish();
}

// CRC-16/ARC bit by bit: reflected polynomial 0xA001, initial value 0, no
// final inversion.
uint16_t crcArc(const Bytes& octets) {
    uint16_t crc = 0;
    for (uint8_t c : octets) {
        crc = uint16_t(crc ^ c);
        for (int bit = 0; bit < 8; ++bit) crc = crc & 1 ? uint16_t(crc >> 1 ^ 0xA001) : uint16_t(crc >> 1);
    }
    return crc;
}

// A start-stop frame as the modem carries it: SYN DLE STX, the frame with
// its DLEs doubled, DLE ETX, then the CRC of the frame and ETX, low octet
// first. True when it is built so and its CRC holds.
bool wireFrameGood(const Bytes& f) {
    if (f.size() < 7 || f[0] != MNP_SYN || f[1] != MNP_DLE || f[2] != MNP_STX) return false;
    Bytes frame;
    size_t i = 3;
    for (; i + 1 < f.size(); ++i) {
        if (f[i] != MNP_DLE) {
            frame.push_back(f[i]);
        } else if (f[i + 1] == MNP_DLE) {
            frame.push_back(MNP_DLE);
            ++i;
        } else {
            break;
        }
    }
    if (i + 4 != f.size() || f[i + 1] != MNP_ETX) return false;
    frame.push_back(MNP_ETX);
    return crcArc(frame) == uint16_t(f[i + 2] | f[i + 3] << 8);
}

TEST(MnpWireCrc, IndependentCrcMatchesItsCheckValues) {
    EXPECT_EQ(crcArc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xBB3D);
    EXPECT_EQ(crcArc(Bytes{'a', 'b', 'c'}), 0x9738);
}

// At full size: class 4 with start-stop framing at 28800 bit/s, 256 KB of
// text each way while 1 % of the frames are lost; every frame on the line
// carries the CRC an independent computation gives.
TEST_F(V42MnpTest, FullSizeThroughLossWithTheCrcOnTheWire) {
    uint32_t frames = 0, bad = 0, seen = 0;
    provider().tap = [&](uint8_t, const Bytes& f) {
        ++frames;
        if (!wireFrameGood(f)) ++bad;
    };
    connect(V42_NEG_NO_LAPM, V42_OPT_NO_MNP3, 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    provider().drop = [&](uint8_t, const Bytes&) { return ++seen % 100 == 0; };
    exchange(256 * 1024, 61, 200000);
    EXPECT_GT(provider().dropped, 20u);
    provider().drop = nullptr;
    provider().tap = nullptr;
    EXPECT_GT(frames, 1000u);
    EXPECT_EQ(bad, 0u);
    finish();
}

// A BREAK each way (destructive from the originator, expedited back), then
// the release: LD reaches the answerer.
TEST_F(V42MnpTest, BreakAndRelease) {
    connect(V42_NEG_NO_LAPM, 0, 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    for (softtest::DlUser* from : {&x_, &y_}) {
        softtest::DlUser& to = from == &x_ ? y_ : x_;
        const size_t before = to.data(DL_CONTROL).size();
        from->request(DL_CONTROL, Bytes{10, uint8_t(from == &x_ ? 1 : 2)});
        wait([&] { return to.data(DL_CONTROL).size() >= before + 2; }, 300);
        const auto controls = to.data(DL_CONTROL);
        ASSERT_EQ(controls.size(), before + 2);
        EXPECT_EQ(controls[before], Bytes{10});
        EXPECT_EQ(controls[before + 1], Bytes{11});
    }
    EXPECT_EQ(v42test::countLines("MNP - BREAK TO SEND"), 2);
    exchange(4000, 41);
    x_.request(DL_RELEASE);
    wait([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); }, 500);
    EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{10});
    // On an octet-framed link the LD ends the peer at once, with reason 8.
    EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{8});
    EXPECT_EQ(v42test::countLines("MNP - disconnect receive:0xff"), 1);
    EXPECT_EQ(y_.l2->state, kStateDisconnected);
    finish();
}

// DL_ESTABLISH on a running MNP link starts timer 2 with 25 ticks, which
// runs on beside the MNP tick until the link ends.
TEST_F(V42MnpTest, EstablishTimerRunsUntilTheRelease) {
    connect(V42_NEG_NO_LAPM, 0, 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    EXPECT_EQ(x_.l2->timer_count[2], 0);
    x_.request(DL_ESTABLISH);
    settle(20);
    EXPECT_GT(x_.l2->timer_count[2], 0);
    EXPECT_LE(x_.l2->timer_count[2], 25);
    settle(20 * 60); // past two expiries
    EXPECT_GT(x_.l2->timer_count[2], 0);
    EXPECT_EQ(x_.count(DL_ESTABLISH), 1);
    exchange(3000, 43);
    x_.request(DL_RELEASE);
    wait([&] { return x_.count(DL_RELEASE) != 0; }, 500);
    EXPECT_EQ(x_.l2->state, kStateDisconnected);
    EXPECT_EQ(x_.l2->timer_count[2], 0);
    finish();
}

// The answerer waiting for LR on V.22, V.22bis or Bell 212A: a peer that
// sends plain characters gets a transparent connection, unless a protocol is
// required; on other modulations the answerer keeps waiting.
struct LrWaitCase {
    uint8_t modulation;
    bool require;
    bool transparent;
};
const LrWaitCase kLrWaitCases[] = {{3, false, true}, {4, false, true}, {8, false, true}, {3, true, false},
                                   {5, false, false}};

class V42MnpLrWait : public V42MnpTest, public ::testing::WithParamInterface<int> {};

TEST_P(V42MnpLrWait, PlainCharactersOnSlowModulationsGoTransparent) {
    const LrWaitCase& c = kLrWaitCases[GetParam()];
    const uint8_t answerer = uint8_t(V42_NEG_NO_LAPM | (c.require ? V42_NEG_REQUIRE : 0));
    // The originator detects, but knows no MNP: the ADP naming MNP leaves it
    // transparent while the answerer waits for its LR.
    open(V42_NEG_NO_MNP, answerer, 0, 1200, c.modulation);
    wait([&] { return y_.l2->state == kStateMnp && x_.l2->state == kStateTransparent; }, 1000);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    ASSERT_EQ(x_.l2->state, kStateTransparent);
    const Bytes text = {'h', 'e', 'l', 'l', 'o', ' ', 'a', 't', ' ', '1', '2', '0', '0'};
    x_.request(DL_ESTABLISH);
    x_.request(DL_DATA, text);
    settle(20 * 50);
    if (c.transparent) {
        EXPECT_EQ(y_.l2->state, kStateTransparent);
        EXPECT_EQ(joined(y_.data(DL_DATA)), text);
        EXPECT_EQ(y_.count(DL_ESTABLISH), 1);
    } else {
        EXPECT_EQ(y_.l2->state, kStateMnp);
        EXPECT_TRUE(y_.data(DL_DATA).empty());
    }
    finish();
}

INSTANTIATE_TEST_SUITE_P(Cases, V42MnpLrWait, ::testing::Range(0, 5));

// An answerer that still waits for LAPM takes an LR and goes over to MNP.
TEST_F(V42MnpTest, AnswererWaitingForLapmTakesAnLr) {
    open(V42_NEG_NO_LAPM, V42_NEG_NO_DETECTION, 0, 28800, 5);
    wait([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    ASSERT_EQ(y_.l2->state, kStateMnp);
    exchange(5000, 51);
    finish();
}

} // namespace

namespace {

// An answerer still detecting takes an LR that follows the last pattern
// characters in the same block: it goes over to MNP and answers with its
// LR.
TEST_F(V42MnpTest, AnswererTakesAnLrBehindPatternCharacters) {
    Bytes fromY;
    provider().drop = [&](uint8_t from, const Bytes&) { return from == a_; };
    provider().tap = [&](uint8_t from, const Bytes& f) {
        if (from == b_) fromY.insert(fromY.end(), f.begin(), f.end());
    };
    open(0, 0, 0, 28800, 5);
    settle(20);
    ASSERT_EQ(y_.l2->state, 1);
    uint8_t lr[kMnpLrMax];
    const uint16_t n = mnp_lr_build(lr, 3, 8, 256, 3, false, 0);
    uint8_t wire[mnp_async_size(kMnpLrMax)];
    const size_t w = mnp_async_frame(lr, n, wire, sizeof wire);
    Bytes block = {0x11, 0x91};
    block.insert(block.end(), wire, wire + w);
    fromY.clear();
    softChannelReceive(&provider(), b_, block);
    settle(20 * 5);
    EXPECT_EQ(y_.l2->state, kStateMnp);
    // The LR response went out: a start-stop frame of type LR.
    const Bytes start = {MNP_SYN, MNP_DLE, MNP_STX};
    const auto at = std::search(fromY.begin(), fromY.end(), start.begin(), start.end());
    ASSERT_TRUE(fromY.end() - at > 5);
    EXPECT_EQ(at[4], MNP_LR);
    provider().drop = nullptr;
    provider().tap = nullptr;
    finish();
}

// An answerer that went over to MNP on a stray frame and then sees the
// originator's ODP sends its ADP while it waits for the LR, and stays in
// the MNP phase.
TEST_F(V42MnpTest, AnswererWaitingForLrSendsItsOwedAdp) {
    Bytes fromY;
    provider().drop = [&](uint8_t from, const Bytes&) { return from == a_; };
    provider().tap = [&](uint8_t from, const Bytes& f) {
        if (from == b_) fromY.insert(fromY.end(), f.begin(), f.end());
    };
    open(V42_NEG_NO_LAPM, 0, 0, 28800, 5);
    settle(20);
    // A start-stop LA with a good CRC: not an LR, but a complete frame.
    const Bytes la = {3, MNP_LA, 1, 4};
    Bytes checked = la;
    checked.push_back(MNP_ETX);
    const uint16_t crc = crcArc(checked);
    Bytes wire = {MNP_SYN, MNP_DLE, MNP_STX};
    wire.insert(wire.end(), la.begin(), la.end());
    wire.insert(wire.end(), {MNP_DLE, MNP_ETX, uint8_t(crc), uint8_t(crc >> 8)});
    softChannelReceive(&provider(), b_, wire);
    settle(20 * 5);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:"), 0);
    fromY.clear();
    softChannelReceive(&provider(), b_, Bytes{0x11, 0x91, 0x11, 0x91});
    settle(20 * 50);
    EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:00"), 1);
    EXPECT_EQ(y_.l2->state, kStateMnp);
    // Whole ADP cycles for LAPM (E, 10 marks, C, 10 marks), at least 80
    // octets and 200 ms of 28800 bit/s, at most 256.
    const Bytes cycle = {0x8A, 0xFE, 0x6F, 0xE8, 0xFF};
    ASSERT_GE(fromY.size(), 80u);
    EXPECT_LE(fromY.size(), 256u);
    EXPECT_EQ(fromY.size() % cycle.size(), 0u);
    for (size_t i = 0; i < fromY.size(); ++i) ASSERT_EQ(fromY[i], cycle[i % cycle.size()]) << i;
    // Sent once: more ODP characters owe nothing further.
    const size_t sent = fromY.size();
    softChannelReceive(&provider(), b_, Bytes{0x11, 0x91, 0x11, 0x91});
    settle(20 * 20);
    EXPECT_EQ(fromY.size(), sent);
    provider().drop = nullptr;
    provider().tap = nullptr;
    finish();
}

} // namespace

namespace {

// A receiver that stops taking data holds the MNP link by flow control (an
// LA with credit 0 on the line); the modem's disconnect then names it.
TEST_F(V42MnpTest, DisconnectUnderFlowControl) {
    connect(V42_NEG_NO_LAPM, 0, 28800);
    ASSERT_EQ(y_.l2->state, kStateMnp);
    bool creditZero = false; // the answerer's LA with credit 0 crossed
    provider().tap = [&](uint8_t from, const Bytes& f) {
        for (size_t i = 0; from == b_ && i + 3 < f.size(); ++i)
            creditZero |= f[i] == 3 && f[i + 1] == MNP_LA && f[i + 3] == 0;
    };
    y_.consume = false;
    x_.request(DL_DATA, v42test::textCorpus(6000, 61));
    wait([&] { return creditZero; }, 500);
    ASSERT_TRUE(creditZero);
    ASSERT_GT(y_.l2->held_bytes, 3000);
    EXPECT_EQ(v42test::countLines("flowcontrol"), 0);
    const size_t before = softtest::softChannelOf(&provider(), b_)->controls.size();
    softtest::dspLineDisconnect(&line_, 0x33);
    settle(100);
    y_.consume = true;
    y_.take();
    EXPECT_EQ(v42test::countLines("V.42 - to_Disc:0x33"), 2);
    EXPECT_EQ(v42test::countLines("flowcontrol"), 1); // the answerer's only
    EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{0x33});
    EXPECT_EQ(y_.l2->state, kStateDisconnected);
    settle(100);
    const auto& controls = softtest::softChannelOf(&provider(), b_)->controls;
    EXPECT_EQ(std::vector<Bytes>(controls.begin() + long(before), controls.end()), std::vector<Bytes>{Bytes{2}});
    provider().tap = nullptr;
    finish();
}

} // namespace

namespace {

// Without class 5 a data request goes into the 4096-octet send ring as it
// is; one longer than the ring goes in as the ring has room, in order with
// what follows it.
TEST_F(V42MnpTest, RequestLongerThanTheSendRing) {
    connect(V42_NEG_NO_LAPM | V42_NEG_NO_COMPRESSION, 0, 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    Bytes sent;
    for (const size_t length : {size_t(4096), size_t(9000), size_t(10)}) {
        const Bytes part = v42test::textCorpus(length, uint32_t(70 + length));
        sent.insert(sent.end(), part.begin(), part.end());
        x_.request(DL_DATA, part);
    }
    wait([&] { return joined(y_.data(DL_DATA)).size() >= sent.size(); }, 3000);
    EXPECT_EQ(joined(y_.data(DL_DATA)), sent);
    EXPECT_EQ(x_.l2->request_queue.head, nullptr);
    finish();
}

} // namespace

namespace {

// A destructive BREAK from the peer while a request longer than the send
// ring is only partly in it: what was in transit is dropped, the rest of the
// request follows; nothing of it goes twice.
TEST_F(V42MnpTest, DestructiveBreakDuringALongRequestSendsNothingTwice) {
    connect(V42_NEG_NO_LAPM | V42_NEG_NO_COMPRESSION, 0, 28800);
    ASSERT_EQ(x_.l2->state, kStateMnp);
    const Bytes text = v42test::textCorpus(12000, 81);
    x_.request(DL_DATA, text);
    wait([&] { return joined(y_.data(DL_DATA)).size() >= 1000; }, 500);
    ASSERT_NE(x_.l2->request_queue.head, nullptr); // still partly taken
    y_.request(DL_CONTROL, Bytes{10, 1});
    wait([&] { return !x_.l2->request_queue.head; }, 3000);
    settle(2000);
    const Bytes got = joined(y_.data(DL_DATA));
    ASSERT_GE(got.size(), 1000u);
    EXPECT_LE(got.size(), text.size());
    EXPECT_EQ(Bytes(got.end() - 1000, got.end()), Bytes(text.end() - 1000, text.end()));
    finish();
}

} // namespace
