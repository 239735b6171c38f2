// The V.42 layer 2 (B2 10 originating, 9 answering) over two modem channels
// joined at a line rate: the connect records, the LAPM link set up by XID
// and SABME/UA, data both ways, the release with its reasons, and the
// fallbacks to a transparent connection or the refusal when a protocol is
// required.
#include "l2/l2proto.h"
#include "l2/v42_detect.h"
#include "l2/v42_setup.h"
#include "tests/l2/v42_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

constexpr uint8_t kV42Connected = 4;
constexpr uint8_t kV42Transparent = 7;
constexpr uint8_t kV42Disconnected = 8;

// A B2 configuration element with N1 and the V.42 option octets, no DLC
// element.
Bytes element(uint8_t negotiation, uint16_t n1 = 0) {
    return {13, uint8_t(n1), uint8_t(n1 >> 8), 0, 0, 0, 0, 0, 0, negotiation, 0, 0, 0, 0};
}

class V42Test : public V42ModemTest {
protected:
    static constexpr uint32_t kRate = 28800;

    // The same text from each end arrives whole at the other.
    void bothWays(const Bytes& text) {
        x_.request(DL_DATA, text);
        y_.request(DL_DATA, text);
        until([&] {
            return joined(y_.data(DL_DATA)).size() >= text.size() && joined(x_.data(DL_DATA)).size() >= text.size();
        });
        EXPECT_EQ(joined(y_.data(DL_DATA)), text);
        EXPECT_EQ(joined(x_.data(DL_DATA)), text);
    }
    void modemPair(const Bytes& cfg) { modemPair(cfg, cfg); }
    void modemPair(const Bytes& cfg, const Bytes& answerer) {
        x_ = softtest::DlUser{};
        y_ = softtest::DlUser{};
        a_ = newResource(0);
        b_ = newResource(1);
        ASSERT_TRUE(softtest::dspLineOpen(&line_, &provider(), a_, b_, kRate));
        layer1(a_, true);
        layer1(b_, true);
        ASSERT_TRUE(x_.attachB(a_, 10, cfg.empty() ? nullptr : cfg.data()));
        ASSERT_TRUE(y_.attachB(b_, 9, answerer.empty() ? nullptr : answerer.data()));
    }
    // Both ends in LAPM at 28800 bit/s, detection off.
    void lapmUp() {
        modemPair(element(V42_NEG_NO_DETECTION));
        softtest::dspLineConnect(&line_, modem(5, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    }
    softtest::ModemConnect modem(uint8_t modulation, uint32_t speed) {
        softtest::ModemConnect m;
        m.norm = modulation;
        m.speed = m.txSpeed = m.rxSpeed = speed;
        return m;
    }
    std::vector<softtest::ModemInfoCall> callsOf(const softtest::DlUser& u) {
        std::vector<softtest::ModemInfoCall> out;
        for (auto& c : softtest::modemInfoCalls())
            if (c.sigId == u.l2->channel_key) out.push_back(c);
        return out;
    }
};

TEST_F(V42Test, LapmBetweenOriginatorAndAnswererCarriesDataAndReleases) {
    // Detection off: the originator opens with its XID. N1 100.
    modemPair(element(V42_NEG_NO_DETECTION, 100));
    EXPECT_EQ(v42test::countLines("V.42 detection:           FALSE"), 2);
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    ASSERT_EQ(x_.l2->state, kV42Connected);
    until([&] { return y_.l2->state == kV42Connected; });
    ASSERT_EQ(y_.l2->state, kV42Connected);
    EXPECT_EQ(v42test::countLines("V.42 - LAPM, Bits/s:28800TX/28800RX + V.42bis in TX/RX, P1:2048, P2:32"), 2);

    // The connect records: 34 octets, codes 4 and 2, LAPM and V.42bis in the
    // protocol bits.
    for (const softtest::DlUser* u : {&x_, &y_}) {
        auto calls = callsOf(*u);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].info.size(), kV42ModemInfoLength);
        EXPECT_EQ(calls[0].info[0], 4);
        EXPECT_EQ(calls[1].info[0], 2);
        ASSERT_EQ(u->data(DL_CONTROL).size(), 2u);
    }
    V42ModemInfo want{};
    uint8_t record[kV42ModemInfoLength];
    v42_modem_info_parse(softtest::modemConnectRecord(4, modem(5, kRate)).data(), kV42ModemInfoLength, &want);
    v42_modem_info_record(want, 4, V42_PROTO_LAPM | V42_PROTO_V42BIS, record);
    EXPECT_EQ(callsOf(x_)[0].info, Bytes(record, record + kV42ModemInfoLength));

    const Bytes toY = v42test::textCorpus(30000, 1), toX = v42test::textCorpus(30000, 2);
    for (size_t at = 0; at < toY.size(); at += 1000) {
        x_.request(DL_DATA, Bytes(toY.begin() + long(at), toY.begin() + long(at + 1000)));
        y_.request(DL_DATA, Bytes(toX.begin() + long(at), toX.begin() + long(at + 1000)));
        until([&] { return !x_.l2->request_queue.head && !y_.l2->request_queue.head; });
    }
    until([&] { return joined(y_.data(DL_DATA)).size() >= toY.size() && joined(x_.data(DL_DATA)).size() >= toX.size(); },
          20000);
    EXPECT_EQ(joined(y_.data(DL_DATA)), toY);
    EXPECT_EQ(joined(x_.data(DL_DATA)), toX);
    for (auto& d : y_.data(DL_DATA)) ASSERT_LE(d.size(), 100u);
    // Compressed: the I frames carried far fewer octets than were sent.
    EXPECT_GT(x_.l2->tx_bytes, 1000u);
    EXPECT_LT(x_.l2->tx_bytes, toY.size() * 2 / 3);

    // A destructive BREAK of 200 ms from each side reaches the other as
    // BREAK set and cleared.
    for (softtest::DlUser* from : {&x_, &y_}) {
        softtest::DlUser& to = from == &x_ ? y_ : x_;
        const size_t before = to.data(DL_CONTROL).size();
        from->request(DL_CONTROL, Bytes{10, 1, 200, 0});
        until([&] { return to.data(DL_CONTROL).size() >= before + 2; }, 200);
        const auto controls = to.data(DL_CONTROL);
        ASSERT_EQ(controls.size(), before + 2);
        EXPECT_EQ(controls[before], Bytes{10});
        EXPECT_EQ(controls[before + 1], Bytes{11});
    }
    // Data flows again after the breaks.
    x_.request(DL_DATA, Bytes{'o', 'k'});
    until([&] { return joined(y_.data(DL_DATA)).size() >= toY.size() + 2; }, 200);
    EXPECT_EQ(Bytes(y_.data(DL_DATA).back()), (Bytes{'o', 'k'}));

    x_.request(DL_RELEASE);
    until([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); });
    EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{4});
    EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{8});
    EXPECT_EQ(x_.l2->state, kV42Disconnected);
    // Management learns the disconnect reason.
    ASSERT_FALSE(callsOf(x_).empty());
    EXPECT_TRUE(callsOf(x_).back().info.empty());
    EXPECT_EQ(callsOf(x_).back().reason, 4);
    finish();
}

// V.42bis over a line that loses 1 % of the frames: REJ and enquiry bring
// back the lost compressed payloads, the decoders stay in step.
TEST_F(V42Test, CompressedDataThroughLoss) {
    modemPair(element(V42_NEG_NO_DETECTION));
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    ASSERT_EQ(y_.l2->state, kV42Connected);
    uint32_t seen = 0;
    provider().drop = [&](uint8_t, const Bytes&) { return ++seen % 97 == 0; };
    const Bytes toY = v42test::textCorpus(64 * 1024, 11), toX = v42test::textCorpus(64 * 1024, 12);
    for (size_t at = 0; at < toY.size(); at += 2048) {
        x_.request(DL_DATA, Bytes(toY.begin() + long(at), toY.begin() + long(at + 2048)));
        y_.request(DL_DATA, Bytes(toX.begin() + long(at), toX.begin() + long(at + 2048)));
        until([&] { return !x_.l2->request_queue.head && !y_.l2->request_queue.head; });
    }
    until([&] { return joined(y_.data(DL_DATA)).size() >= toY.size() && joined(x_.data(DL_DATA)).size() >= toX.size(); },
          50000);
    EXPECT_GT(provider().dropped, 0u) << seen;
    EXPECT_EQ(joined(y_.data(DL_DATA)), toY);
    EXPECT_EQ(joined(x_.data(DL_DATA)), toX);
    provider().drop = nullptr;
    finish();
}

// The modem retrains (DCD and CTS off, then on again) while data flows: the
// link waits and carries on; the modem's disconnect then releases the link
// with the modem's reason.
TEST_F(V42Test, RetrainKeepsTheLinkAndDisconnectReleasesIt) {
    modemPair(element(V42_NEG_NO_DETECTION));
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    ASSERT_EQ(y_.l2->state, kV42Connected);
    const Bytes toY = v42test::textCorpus(8000, 4);
    for (size_t at = 0; at < toY.size(); at += 1000)
        x_.request(DL_DATA, Bytes(toY.begin() + long(at), toY.begin() + long(at + 1000)));
    settle(200);
    for (uint8_t id : {a_, b_}) {
        softtest::dspIndicateStatus(&provider(), id, softtest::kDspDcdOff, 0);
        softtest::dspIndicateStatus(&provider(), id, softtest::kDspCtsOff, 0);
    }
    settle(10000); // far beyond 20 T401 periods
    EXPECT_EQ(x_.l2->state, kV42Connected);
    EXPECT_EQ(y_.l2->state, kV42Connected);
    softtest::dspLineConnect(&line_, modem(5, kRate));
    until([&] { return joined(y_.data(DL_DATA)).size() >= toY.size(); }, 5000);
    EXPECT_EQ(joined(y_.data(DL_DATA)), toY);
    EXPECT_EQ(x_.count(DL_RELEASE), 0);

    softtest::dspLineDisconnect(&line_, 0x33);
    until([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); }, 100);
    EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{0x33});
    EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{0x33});
    finish();
}

// The layer above stops taking data: past 3000 held bytes the receiver
// says RNR and nothing is lost; once it takes the data again the rest follows.
TEST_F(V42Test, HeldDataMakesTheReceiverBusy) {
    modemPair(element(V42_NEG_NO_DETECTION));
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    ASSERT_EQ(y_.l2->state, kV42Connected);
    y_.consume = false;
    const Bytes toY = v42test::textCorpus(12000, 5);
    for (size_t at = 0; at < toY.size(); at += 1000)
        x_.request(DL_DATA, Bytes(toY.begin() + long(at), toY.begin() + long(at + 1000)));
    settle(8000);
    EXPECT_GT(y_.l2->held_bytes, 3000);
    EXPECT_LT(y_.l2->held_bytes, 3000 + 3 * (128 + 128));
    EXPECT_EQ(x_.l2->state, kV42Connected);
    y_.consume = true;
    y_.take();
    until([&] { return joined(y_.data(DL_DATA)).size() >= toY.size(); }, 3000);
    EXPECT_EQ(joined(y_.data(DL_DATA)), toY);
    finish();
}

// N1 below 16 would cut received data into empty pieces: 2140 instead.
TEST_F(V42Test, SmallN1IsReplaced) {
    modemPair(element(0, 8));
    EXPECT_EQ(x_.l2->max_frame, 2140);
    EXPECT_EQ(v42test::countLines("V.42 - N1 8 too small - using 2140"), 2);
    finish();
}

// Detection on: the originator sends its ODP after marks, the answerer
// recognises it, switches its receiver to HDLC and answers with its ADP;
// both go into the XID phase with HDLC both ways and LAPM carries the data.
TEST_F(V42Test, DetectionWithOdpAndAdpLeadsIntoLapm) {
    modemPair(element(0));
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    ASSERT_EQ(x_.l2->state, kV42Connected);
    ASSERT_EQ(y_.l2->state, kV42Connected);
    EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:"), 1);
    // The framer switches each end asked its modem for.
    auto framers = [&](uint8_t id) {
        std::vector<Bytes> out;
        for (auto& c : softtest::softChannelOf(&provider(), id)->controls)
            if (!c.empty() && c[0] == 1) out.push_back(c);
        return out;
    };
    EXPECT_EQ(framers(a_), (std::vector<Bytes>{{1, 1, 2}, {1, 0, 0}}));
    EXPECT_EQ(framers(b_), (std::vector<Bytes>{{1, 1, 2}, {1, 1, 0}, {1, 0, 0}}));
    bothWays(v42test::textCorpus(4000, 3));
    finish();
}

// An answerer with LAPM off answers the ODP with the ADP that names MNP:
// both ends go over to the MNP link, which carries the data.
TEST_F(V42Test, AdpNamingMnpLeadsBothEndsIntoMnp) {
    constexpr uint8_t kV42Mnp = 6;
    modemPair(element(0), element(V42_NEG_NO_LAPM));
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
    ASSERT_EQ(x_.l2->state, kV42Mnp);
    ASSERT_EQ(y_.l2->state, kV42Mnp);
    EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:"), 1);
    bothWays(v42test::textCorpus(4000, 5));
    finish();
}

// A peer that never answers the ODP: after the retries (and the MNP LRs
// that follow them) the originator goes on transparent, or disconnects with
// reason 3 when a protocol is required.
TEST_F(V42Test, SilentPeerEndsDetectionByConfiguration) {
    for (uint8_t negotiation : {uint8_t(0), V42_NEG_REQUIRE}) {
        SCOPED_TRACE(int(negotiation));
        TearDown();
        SetUp();
        modemPair(element(negotiation));
        provider().drop = [&](uint8_t from, const Bytes&) { return from == b_; };
        softtest::dspLineConnect(&line_, modem(5, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state == kV42Transparent || x_.l2->state == kV42Disconnected; });
        if (negotiation) {
            EXPECT_EQ(x_.l2->state, kV42Disconnected);
            EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{3});
        } else {
            EXPECT_EQ(x_.l2->state, kV42Transparent);
            EXPECT_EQ(x_.count(DL_ESTABLISH), 1u);
        }
        // Three selections' worth of ODP went out, each after its marks.
        EXPECT_GE(line_.frames, 3u * 8u);
        provider().drop = nullptr;
        finish();
    }
}

// An MNP answerer whose ADP never reaches the originator: once its
// detection retries are spent the originator tries MNP (when allowed), the
// answerer waiting for an LR takes it, and the link carries data; with MNP
// off the originator goes on transparent.
TEST_F(V42Test, UnansweredOdpFallsBackToMnp) {
    constexpr uint8_t kV42Mnp = 6;
    for (uint8_t negotiation : {uint8_t(0), V42_NEG_NO_MNP}) {
        SCOPED_TRACE(int(negotiation));
        TearDown();
        SetUp();
        modemPair(element(negotiation), element(V42_NEG_NO_LAPM));
        // The answerer is heard only once the originator left detection.
        provider().drop = [&](uint8_t from, const Bytes&) { return from == b_ && x_.l2->state <= 1; };
        softtest::dspLineConnect(&line_, modem(5, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state > 1; });
        if (negotiation) {
            EXPECT_EQ(x_.l2->state, kV42Transparent);
        } else {
            ASSERT_EQ(x_.l2->state, kV42Mnp);
            until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); });
            ASSERT_EQ(y_.l2->state, kV42Mnp);
            bothWays(v42test::textCorpus(2000, 3));
        }
        provider().drop = nullptr;
        finish();
    }
}

// Characters a plain answerer sent while the originator was detecting are
// held through the MNP attempt and go up once the connection goes on
// transparent.
TEST_F(V42Test, HeldCharactersOutlastTheMnpAttempt) {
    modemPair(element(0));
    provider().drop = [&](uint8_t from, const Bytes&) { return from == b_; };
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    settle(20 * 10);
    ASSERT_EQ(x_.l2->state, 1);
    const Bytes text = {'l', 'o', 'g', 'i', 'n', ':'};
    softChannelReceive(&provider(), a_, text);
    bool mnpTried = false;
    until([&] {
        mnpTried = mnpTried || x_.l2->state == 6;
        return x_.l2->state == kV42Transparent;
    });
    ASSERT_EQ(x_.l2->state, kV42Transparent);
    EXPECT_TRUE(mnpTried);
    EXPECT_EQ(joined(x_.data(DL_DATA)), text);
    provider().drop = nullptr;
    finish();
}

// Once the line is up the modem gets the rest of the bulk buffer (at most
// 14400 octets); when the channel goes down the connection ends with
// reason 8 and the buffer goes back. Transmit and receive speeds of 0 in the
// connect record leave T401 at its longest and LAPM still comes up.
TEST_F(V42Test, ModemBulkMemoryAndChannelLoss) {
    modemPair(element(V42_NEG_NO_DETECTION));
    softtest::ModemConnect m = modem(5, kRate);
    m.txSpeed = m.rxSpeed = 0;
    softtest::dspLineConnect(&line_, m);
    x_.request(DL_ESTABLISH);
    until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
    ASSERT_EQ(x_.l2->state, kV42Connected);
    for (uint8_t id : {a_, b_}) {
        std::vector<Bytes> bulk;
        for (auto& c : softtest::softChannelOf(&provider(), id)->controls)
            if (c.size() == 18 && c[0] == 17 && c[1] == 6) bulk.push_back(c);
        ASSERT_EQ(bulk.size(), 1u);
        EXPECT_EQ(Bytes(bulk[0].begin() + 10, bulk[0].end()), (Bytes{0x40, 0x38, 0, 0, 0, 0, 0, 0})); // 14400
    }
    EXPECT_EQ(v42test::countLines("V.42 - fatal error setting modem bulk !!!"), 0);
    EXPECT_EQ(x_.l2->bulk_next, nullptr);

    layer1(a_, false);
    until([&] { return x_.count(DL_RELEASE) > 0; }, 100);
    EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{8});
    EXPECT_EQ(x_.l2->state, kV42Disconnected);
    EXPECT_EQ(x_.l2->bulk_begin, nullptr);
    EXPECT_EQ(v42test::countLines("V.42 - free buffer pointer:"), 1);
    finish();
}

// What the modulation, the speed and the configuration leave of the protocol.
TEST_F(V42Test, FallbackTable) {
    struct Row {
        const char* name;
        uint8_t negotiation;
        uint8_t modulation;
        uint32_t speed;
        uint8_t state;   // of both ends
        uint16_t reason; // of the released indication, when disconnected
    };
    const Row rows[] = {
        {"V.21 goes transparent although a protocol is required", V42_NEG_REQUIRE, 1, 300, kV42Transparent, 0},
        {"V.23 goes transparent", 0, 2, 1200, kV42Transparent, 0},
        {"V.22 below 1200 bit/s goes transparent", 0, 3, 600, kV42Transparent, 0},
        {"below 1200 bit/s with a protocol required disconnects", V42_NEG_REQUIRE, 3, 600, kV42Disconnected, 3},
        {"LAPM and MNP off go transparent", V42_NEG_NO_LAPM | V42_NEG_NO_MNP, 5, 9600, kV42Transparent, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        modemPair(element(r.negotiation));
        softtest::dspLineConnect(&line_, modem(r.modulation, r.speed));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state == r.state && y_.l2->state == r.state; }, 200);
        EXPECT_EQ(x_.l2->state, r.state);
        EXPECT_EQ(y_.l2->state, r.state);
        if (r.state == kV42Disconnected) {
            // (A request after the disconnect is answered with another one.)
            ASSERT_FALSE(x_.parameters(DL_RELEASE).empty());
            EXPECT_EQ(x_.parameters(DL_RELEASE)[0], r.reason);
            EXPECT_EQ(y_.parameters(DL_RELEASE), std::vector<uint16_t>{r.reason});
            finish();
            continue;
        }
        // Transparent: the octets cross unchanged.
        // The answerer reports its connect 100 ms after it went transparent.
        until([&] { return v42test::countLines("V.42 - transparent, Baudrate:") == 2; }, 100);
        EXPECT_EQ(v42test::countLines("V.42 - transparent, Baudrate:"), 2);
        EXPECT_EQ(x_.count(DL_ESTABLISH) + y_.count(DL_ESTABLISH), 2u);
        x_.request(DL_DATA, Bytes{'a', 't', 'z'});
        until([&] { return y_.count(DL_DATA) > 0; }, 200);
        EXPECT_EQ(joined(y_.data(DL_DATA)), (Bytes{'a', 't', 'z'}));
        x_.request(DL_RELEASE);
        until([&] { return x_.count(DL_RELEASE) > 0; }, 100);
        EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{4});
        finish();
    }
}

// Which modem status reaches the layer above once a transparent connection
// is reported: on modulation 21 the status is passed through (a DCD off goes
// up and keeps the line), on modulation 5 it is not; a status 13 is dropped
// while the instance is congested.
TEST_F(V42Test, ModemStatusToTheLayerAbove) {
    struct Row {
        const char* name;
        uint8_t modulation;
        bool congested;
        size_t dcdUp, statusUp; // records of code 1 and code 13 that went up
    };
    const Row rows[] = {
        {"modulation 21 passes its status through", 21, false, 1, 1},
        {"modulation 5 keeps a DCD off to itself", 5, false, 0, 1},
        {"a congested instance drops status 13", 5, true, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        modemPair(element(V42_NEG_NO_LAPM | V42_NEG_NO_MNP));
        softtest::dspLineConnect(&line_, modem(r.modulation, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.count(DL_ESTABLISH) && y_.count(DL_ESTABLISH); }, 200);
        ASSERT_EQ(y_.l2->state, kV42Transparent);
        settle(200);
        const auto countUp = [&](uint8_t code) {
            size_t n = 0;
            for (auto& d : y_.data(DL_CONTROL)) n += !d.empty() && d[0] == code;
            return n;
        };
        softtest::dspIndicateStatus(&provider(), b_, softtest::kDspDcdOff, 0);
        if (r.congested) y_.l2->congested = 1;
        softtest::dspIndicateModemStatus(&provider(), b_, {0x11, 0x22});
        settle(100);
        y_.l2->congested = 0;
        EXPECT_EQ(countUp(softtest::kDspDcdOff), r.dcdUp);
        EXPECT_EQ(countUp(softtest::kDspModemStatus), r.statusUp);
        if (r.modulation == 21) {
            // The line stays up: data still crosses.
            x_.request(DL_DATA, Bytes{'u', 'p'});
            until([&] { return y_.count(DL_DATA) > 0; }, 200);
            EXPECT_EQ(joined(y_.data(DL_DATA)), (Bytes{'u', 'p'}));
        }
        finish();
    }
}

// Neither LAPM nor MNP but a protocol required: the connection goes to SDLC,
// which links up with the DLC element's station address, carries data and
// passes the connect records up.
// Modulation 72: the XID phase probes for SDLC. With the default SDLC
// options (bit 4 set) the answerer sends SNRM with P to station 0x30; the
// originator hands its connection to SDLC and SDLC there gets the connect
// records and the probe. Unanswered probes end transparent.
TEST_F(V42Test, SdlcProbeOnModulation72) {
    modemPair(element(0));
    x_.request(DL_ESTABLISH);
    y_.request(DL_ESTABLISH);
    softtest::dspLineConnect(&line_, modem(72, 9600));
    until([&] { return x_.l2->b2_code == 4; }, 300);
    ASSERT_EQ(x_.l2->b2_code, 4);
    EXPECT_EQ(v42test::countLines("V.42 - enough ODPs waitx:"), 0);
    until([&] { return x_.l2->state == SDLC_CONNECTED && y_.l2->state == SDLC_CONNECTED; }, 500);
    ASSERT_EQ(y_.l2->b2_code, 4);
    EXPECT_EQ(y_.l2->role, 1);
    y_.request(DL_DATA, Bytes{'s', 'd', 'l', 'c'});
    until([&] { return x_.count(DL_DATA) > 0; }, 500);
    EXPECT_EQ(joined(x_.data(DL_DATA)), (Bytes{'s', 'd', 'l', 'c'}));
    const auto records = x_.data(DL_CONTROL);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0][0], 4);
    EXPECT_TRUE((records[0][4] | records[0][5] << 8) & V42_PROTO_SDLC);
    finish();

    TearDown();
    SetUp();
    modemPair(element(0));
    provider().drop = [&](uint8_t from, const Bytes&) { return from == b_; };
    softtest::dspLineConnect(&line_, modem(72, 9600));
    until([&] { return x_.l2->state == kV42Transparent; }, 300);
    EXPECT_EQ(x_.l2->state, kV42Transparent);
    provider().drop = nullptr;
    finish();
}

TEST_F(V42Test, HandsTheConnectionToSdlc) {
    modemPair(element(V42_NEG_NO_LAPM | V42_NEG_NO_MNP | V42_NEG_REQUIRE));
    x_.request(DL_ESTABLISH);
    softtest::dspLineConnect(&line_, modem(5, kRate));
    until([&] { return x_.l2->b2_code == 4 && y_.l2->b2_code == 4; }, 200);
    EXPECT_EQ(v42test::countLines("V.42 - to_SDLC"), 2);
    EXPECT_EQ(v42test::countLines("V.42 - transition to SDLC"), 2);
    EXPECT_EQ(x_.l2->addr_a, 0x30);
    EXPECT_EQ(x_.l2->modulo, 7);
    until([&] { return x_.l2->state == SDLC_CONNECTED && y_.l2->state == SDLC_CONNECTED; }, 500);
    ASSERT_EQ(x_.l2->state, SDLC_CONNECTED);
    ASSERT_EQ(y_.l2->state, SDLC_CONNECTED);
    EXPECT_EQ(x_.count(DL_ESTABLISH), 1);
    const Bytes toX = v42test::textCorpus(3000, 6);
    for (size_t at = 0; at < toX.size(); at += 1000)
        y_.request(DL_DATA, Bytes(toX.begin() + long(at), toX.begin() + long(at + 1000)));
    x_.request(DL_DATA, Bytes{'b', 'a', 'c', 'k'});
    until([&] { return joined(x_.data(DL_DATA)).size() >= toX.size() && y_.count(DL_DATA) > 0; }, 1000);
    EXPECT_EQ(joined(x_.data(DL_DATA)), toX);
    EXPECT_EQ(joined(y_.data(DL_DATA)), (Bytes{'b', 'a', 'c', 'k'}));
    // The connect records reach the layer above with the SDLC protocol bit.
    for (softtest::DlUser* u : {&x_, &y_}) {
        const auto records = u->data(DL_CONTROL);
        ASSERT_GE(records.size(), 2u);
        EXPECT_EQ(records[0].size(), kV42ModemInfoLength);
        EXPECT_EQ(records[0][0], 4);
        EXPECT_EQ(records[1][0], 2);
        EXPECT_TRUE((records[0][4] | records[0][5] << 8) & V42_PROTO_SDLC);
    }
    x_.request(DL_RELEASE);
    until([&] { return x_.count(DL_RELEASE) > 0; }, 500);
    EXPECT_EQ(x_.count(DL_RELEASE), 1);
    finish();
    EXPECT_EQ(v42test::countLines("Release - Layer 2 SDLC"), 2);
    EXPECT_EQ(v42test::countLines("V.42 - free buffer pointer:"), 2);
}

} // namespace

namespace {
// The modem requests a channel saw, from its `from`-th on.
std::vector<Bytes> requestsFrom(softtest::SoftProvider* p, uint8_t id, size_t from = 0) {
    const auto& all = softtest::softChannelOf(p, id)->controls;
    return std::vector<Bytes>(all.begin() + long(std::min(from, all.size())), all.end());
}
bool saw(const std::vector<Bytes>& requests, const Bytes& request) {
    return std::find(requests.begin(), requests.end(), request) != requests.end();
}
} // namespace

// An XID phase that hears nothing: more than 20 expiries end transparent;
// on V.90 the fifth count asks the modem for its fast fallback (the
// answerer switches back to send its ADP first).
TEST_F(V42Test, XidPhaseRunsOutOfRetries) {
    for (const bool answerer : {false, true}) {
        for (const uint8_t modulation : {uint8_t(5), uint8_t(V42_MOD_V90)}) {
            SCOPED_TRACE(std::to_string(answerer) + " " + std::to_string(modulation));
            TearDown();
            SetUp();
            modemPair(element(V42_NEG_NO_DETECTION));
            softtest::DlUser& u = answerer ? y_ : x_;
            const uint8_t id = answerer ? b_ : a_;
            // The originator hears nothing; the answerer only until its XID
            // phase began.
            provider().drop = [&](uint8_t from, const Bytes&) {
                return answerer ? from == a_ && y_.l2->state == 2 : from == b_;
            };
            softtest::dspLineConnect(&line_, modem(modulation, kRate));
            x_.request(DL_ESTABLISH);
            until([&] { return u.l2->state == 2; });
            ASSERT_EQ(u.l2->state, 2);
            const size_t before = softtest::softChannelOf(&provider(), id)->controls.size();
            until([&] { return u.l2->state == kV42Transparent; }, 4000);
            EXPECT_EQ(u.l2->state, kV42Transparent);
            EXPECT_EQ(u.count(DL_RELEASE), 0u);
            const auto requests = requestsFrom(&provider(), id, before);
            EXPECT_EQ(saw(requests, Bytes{7}), modulation == V42_MOD_V90);
            EXPECT_EQ(saw(requests, Bytes{1, 1, 0}), answerer && modulation == V42_MOD_V90);
            provider().drop = nullptr;
            finish();
        }
    }
}

// The answerer never hears the originator's SABME: after the fifth the
// connection goes on transparent, or ends with reason 3 when a protocol is
// required.
TEST_F(V42Test, UnansweredSabmesGoOnTransparent) {
    for (const bool require : {false, true}) {
        SCOPED_TRACE(require);
        TearDown();
        SetUp();
        modemPair(element(uint8_t(V42_NEG_NO_DETECTION | (require ? V42_NEG_REQUIRE : 0))));
        provider().drop = [&](uint8_t from, const Bytes& f) { return from == a_ && f.size() == 2 && f[1] == 0x7F; };
        softtest::dspLineConnect(&line_, modem(5, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state == kV42Transparent || x_.l2->state == kV42Disconnected; }, 4000);
        EXPECT_EQ(v42test::countLines("V.42 - retry counter expired:5"), 1);
        EXPECT_EQ(x_.l2->state, require ? kV42Disconnected : kV42Transparent);
        EXPECT_EQ(x_.parameters(DL_RELEASE), require ? std::vector<uint16_t>{3} : std::vector<uint16_t>{});
        provider().drop = nullptr;
        finish();
    }
}

// A data phase whose peer falls silent chooses the protocol again instead of
// disconnecting: with detection off the originator is back in its XID phase
// (the start-stop switch asked for first gives way to HDLC).
TEST_F(V42Test, DataPhaseOutOfRetriesSelectsAgain) {
    lapmUp();
    ASSERT_EQ(x_.l2->state, kV42Connected);
    const size_t before = softtest::softChannelOf(&provider(), a_)->controls.size();
    provider().drop = [](uint8_t, const Bytes&) { return true; };
    x_.request(DL_DATA, v42test::textCorpus(2000, 3));
    until([&] { return x_.l2->state != kV42Connected; }, 4000);
    EXPECT_EQ(x_.l2->state, 2);
    EXPECT_EQ(x_.count(DL_RELEASE), 0u);
    EXPECT_EQ(v42test::countLines("V.42 - to_Disc:"), 0);
    settle(100);
    EXPECT_EQ(requestsFrom(&provider(), a_, before), std::vector<Bytes>{(Bytes{1, 0, 0})});
    provider().drop = nullptr;
    finish();
}

// Both ends run out of retries with data outstanding and choose the
// protocol again: the answerer, whose data phase was reported already, comes
// back into LAPM with the originator and the link carries data again.
TEST_F(V42Test, BothEndsOutOfRetriesComeBackIntoLapm) {
    lapmUp();
    provider().drop = [](uint8_t, const Bytes&) { return true; };
    x_.request(DL_DATA, v42test::textCorpus(1000, 3));
    y_.request(DL_DATA, v42test::textCorpus(1000, 4));
    until([&] { return x_.l2->state != kV42Connected && y_.l2->state != kV42Connected; }, 4000);
    provider().drop = nullptr;
    until([&] {
        return (x_.l2->state == kV42Connected && y_.l2->state == kV42Connected) || x_.l2->state >= 5 ||
               y_.l2->state >= 5;
    }, 4000);
    ASSERT_EQ(x_.l2->state, kV42Connected);
    ASSERT_EQ(y_.l2->state, kV42Connected);
    bothWays(v42test::textCorpus(600, 5));
    finish();
}

// Once disconnected the modem is owed its cleardown, and nothing after it;
// the bulk carving names its buffers.
TEST_F(V42Test, DisconnectOwesTheCleardown) {
    lapmUp();
    ASSERT_EQ(x_.l2->state, kV42Connected);
    // A 64 KB bulk buffer each: the V.42bis setup and the MNP setup.
    EXPECT_EQ(v42test::countLines("Buffers:"), 4);
    EXPECT_EQ(v42test::countLines("this->v42bis:               0x"), 2);
    x_.request(DL_RELEASE);
    until([&] { return x_.l2->state == kV42Disconnected && y_.l2->state == kV42Disconnected; }, 500);
    settle(100);
    for (uint8_t id : {a_, b_}) {
        const auto& requests = softtest::softChannelOf(&provider(), id)->controls;
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.back(), Bytes{2});
    }
    finish();
}

// A disconnect names the busy conditions that held: the busy receiver its
// own (ORNR), its peer the other's (PRNR).
TEST_F(V42Test, DisconnectTracesBusyReceivers) {
    lapmUp();
    ASSERT_EQ(y_.l2->state, kV42Connected);
    y_.consume = false;
    x_.request(DL_DATA, v42test::textCorpus(6000, 6));
    settle(4000);
    ASSERT_GT(y_.l2->held_bytes, 3000);
    EXPECT_EQ(v42test::countLines("ORNR"), 0);
    softtest::dspLineDisconnect(&line_, 0x33);
    until([&] { return x_.count(DL_RELEASE) && y_.count(DL_RELEASE); }, 100);
    EXPECT_EQ(v42test::countLines("ORNR"), 1);
    EXPECT_EQ(v42test::countLines("PRNR"), 1);
    EXPECT_EQ(v42test::countLines("flowcontrol"), 0);
    y_.consume = true;
    y_.take();
    finish();
}

// The answerer counts the XID commands it receives: the fourth asks the
// modem for its fast fallback, once (the count then stays marked).
TEST_F(V42Test, FourthXidCommandAsksForFastFallback) {
    modemPair(element(V42_NEG_NO_DETECTION));
    // The answerer hears the originator only until its XID phase began;
    // from then on the test plays the originator.
    provider().drop = [&](uint8_t from, const Bytes&) { return from == a_ && y_.l2->state == 2; };
    softtest::dspLineConnect(&line_, modem(5, kRate));
    x_.request(DL_ESTABLISH);
    until([&] { return y_.l2->state == 2; });
    ASSERT_EQ(y_.l2->state, 2);
    const size_t before = softtest::softChannelOf(&provider(), b_)->controls.size();
    const auto fallbacks = [&] {
        const auto requests = requestsFrom(&provider(), b_, before);
        return std::count(requests.begin(), requests.end(), Bytes{7});
    };
    const Bytes xid = {0x03, 0xAF, 0x82, 0x80, 0x00, 0x00};
    for (int i = 1; i <= 6; ++i) {
        receive(b_, xid);
        settle(40);
        ASSERT_EQ(y_.l2->state, 2);
        EXPECT_EQ(fallbacks(), i < 4 ? 0 : 1) << "after XID command " << i;
    }
    provider().drop = nullptr;
    finish();
}

// A lone DCD at 2400 bit/s already counts as connected: the originator
// enters its XID phase but waits for CTS; CTS completing the connect starts
// its idle timer, and the XID follows 5 ticks later.
TEST_F(V42Test, CtsStartsTheWaitingOriginatorsXid) {
    modemPair(element(V42_NEG_NO_DETECTION));
    std::vector<uint64_t> xids; // when the originator's XID commands went onto the line
    provider().tap = [&](uint8_t from, const Bytes& f) {
        if (from == a_ && f.size() >= 2 && f[0] == 0x03 && (f[1] & ~0x10) == 0xAF)
            xids.push_back(platform::Scheduler::instance().nowMs());
    };
    const softtest::ModemConnect m = modem(5, 2400);
    softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspDcdOn, m));
    settle(1000);
    ASSERT_EQ(x_.l2->state, 2);
    EXPECT_TRUE(xids.empty());
    const uint64_t cts = platform::Scheduler::instance().nowMs();
    softtest::dspIndicateConnect(&provider(), a_, softtest::modemConnectRecord(softtest::kDspCtsOn, m));
    settle(300);
    ASSERT_EQ(xids.size(), 1u);
    EXPECT_GE(xids[0] - cts, 80u);
    EXPECT_LE(xids[0] - cts, 140u);
    provider().tap = nullptr;
    finish();
}

// The bulk buffer is carved once, as its size allows: with 64 KB the
// V.42bis state sits behind the two transmit buffers and nothing calls it
// missing; with too little the setup says so and the connection runs, and
// reports, LAPM without V.42bis.
TEST_F(V42Test, V42bisRunsOnlyWhereItsMemoryIs) {
    struct Row {
        uint32_t size;
        bool v42bis;
    };
    for (const Row r : {Row{65536, true}, Row{30000, false}}) {
        SCOPED_TRACE(r.size);
        TearDown();
        SetUp();
        init_bulk_buffers(2, r.size, 0, 0);
        lapmUp();
        ASSERT_EQ(x_.l2->state, kV42Connected);
        EXPECT_EQ(v42test::countLines("V.42bis - not enough memory for compression"), r.v42bis ? 0 : 2);
        EXPECT_EQ(v42test::countLines("+ V.42bis in TX/RX, P1:2048, P2:32"), r.v42bis ? 2 : 0);
        EXPECT_EQ(v42test::countLines("V.42 - LAPM, Baudrate:28800TX/28800RX"), r.v42bis ? 0 : 2);
        for (const softtest::DlUser* u : {&x_, &y_}) {
            const auto* state = reinterpret_cast<const uint8_t*>(l2_v42bis_link(u->l2)->v42bis);
            EXPECT_EQ(state, r.v42bis ? u->l2->bulk_begin + kV42V42bisState : nullptr);
            const auto calls = callsOf(*u);
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls[0].info[4] | calls[0].info[5] << 8,
                      r.v42bis ? V42_PROTO_LAPM | V42_PROTO_V42BIS : V42_PROTO_LAPM);
        }
        bothWays(v42test::textCorpus(3000, 7));
        finish();
    }
}

// Unit data leaves as a UI command while LAPM runs; the peer ignores a UI
// frame of up to its N1 and keeps the link, whatever the length of the I
// fields it takes.
TEST_F(V42Test, UnitDataUpToN1KeepsThePeersLink) {
    lapmUp();
    ASSERT_EQ(y_.l2->state, kV42Connected);
    for (const size_t length : {size_t(20), size_t(200), size_t(2000)}) {
        SCOPED_TRACE(length);
        x_.request(DL_UNIT_DATA, Bytes(length, 'u'));
        y_.request(DL_UNIT_DATA, Bytes(length, 'v'));
        settle(400);
        EXPECT_EQ(x_.l2->state, kV42Connected);
        EXPECT_EQ(y_.l2->state, kV42Connected);
    }
    EXPECT_EQ(x_.count(DL_RELEASE) + y_.count(DL_RELEASE), 0);
    bothWays(v42test::textCorpus(3000, 8));
    finish();
}

namespace {

// A release that waits in the disconnecting state for the peer's UA keeps
// its reason: the modem's disconnect, the line going down and the channel
// going down all end the link with it (4, the release asked for), not with
// the modem's cause or 8.
TEST_F(V42Test, DisconnectingKeepsItsReason) {
    enum class Event { ModemDisconnect, LineDown, ChannelDown };
    for (const Event e : {Event::ModemDisconnect, Event::LineDown, Event::ChannelDown}) {
        SCOPED_TRACE(int(e));
        TearDown();
        SetUp();
        lapmUp();
        ASSERT_EQ(x_.l2->state, kV42Connected);
        // The answerer's UA never arrives.
        provider().drop = [&](uint8_t from, const Bytes&) { return from == b_; };
        x_.request(DL_RELEASE);
        until([&] { return x_.l2->state == 5; }, 100);
        ASSERT_EQ(x_.l2->state, 5);
        switch (e) {
        case Event::ModemDisconnect: softtest::dspIndicateDisconnect(&provider(), a_, 0x33, 0); break;
        case Event::LineDown:
            softtest::dspIndicateStatus(&provider(), a_, softtest::kDspDcdOff, 0);
            softtest::dspIndicateStatus(&provider(), a_, softtest::kDspCtsOff, 0);
            break;
        case Event::ChannelDown: layer1(a_, false); break;
        }
        settle(40);
        EXPECT_EQ(x_.l2->state, kV42Disconnected);
        EXPECT_EQ(x_.parameters(DL_RELEASE), std::vector<uint16_t>{4});
        provider().drop = nullptr;
        finish();
    }
}

} // namespace

namespace {

// With option octet 3 bit 0 the established indication goes up as soon as
// the channel is up: at once on the answering side, on the originating side
// once the layer above asked to establish; the connection later adds none.
TEST_F(V42Test, EarlyEstablishedIndicationByOption) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        TearDown();
        SetUp();
        Bytes cfg = element(V42_NEG_NO_DETECTION);
        cfg[12] = early ? V42_MORE_EARLY_ESTABLISH : 0; // option octet 3
        modemPair(cfg);
        settle(100);
        EXPECT_EQ(y_.count(DL_ESTABLISH), early ? 1 : 0);
        EXPECT_EQ(x_.count(DL_ESTABLISH), 0);
        x_.request(DL_ESTABLISH);
        settle(100);
        EXPECT_EQ(x_.count(DL_ESTABLISH), early ? 1 : 0);
        softtest::dspLineConnect(&line_, modem(5, kRate));
        until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
        ASSERT_EQ(y_.l2->state, kV42Connected);
        settle(200);
        EXPECT_EQ(x_.count(DL_ESTABLISH), 1);
        EXPECT_EQ(y_.count(DL_ESTABLISH), 1);
        bothWays(v42test::textCorpus(2000, 9));
        finish();
    }
}

// An I frame that arrives while the message pool could not hold its data is
// rejected, not acknowledged (with V.42bis before the decoder runs): the
// peer sends it again and nothing is lost, with and without compression.
TEST_F(V42Test, AnIFrameThePoolCannotHoldIsRejectedAndTakenAgain) {
    for (const uint8_t negotiation : {uint8_t(V42_NEG_NO_DETECTION),
                                      uint8_t(V42_NEG_NO_DETECTION | V42_NEG_NO_COMPRESSION)}) {
        SCOPED_TRACE(int(negotiation));
        TearDown();
        SetUp();
        modemPair(element(negotiation));
        softtest::dspLineConnect(&line_, modem(5, kRate));
        x_.request(DL_ESTABLISH);
        until([&] { return x_.l2->state == kV42Connected && y_.l2->state == kV42Connected; });
        ASSERT_EQ(y_.l2->state, kV42Connected);
        bothWays(v42test::textCorpus(1000, 3));
        // The originator's next I frame (a command: address 0x03) is taken
        // off the line and handed to the answerer while the pool is short.
        Bytes caught;
        provider().drop = [&](uint8_t, const Bytes& f) {
            if (!caught.empty() || f.size() < 4 || f[0] != 0x03 || (f[1] & 1)) return false;
            caught = f;
            return true;
        };
        const Bytes text = v42test::textCorpus(300, 4);
        const size_t before = joined(y_.data(DL_DATA)).size();
        x_.request(DL_DATA, text);
        until([&] { return !caught.empty(); }, 500);
        provider().drop = nullptr;
        ASSERT_FALSE(caught.empty());
        MsgList held{};
        while (MsgBuf* m = msg_alloc()) msg_queue_append(m, &held);
        std::vector<uint8_t> frame(2 + caught.size());
        bch_set_frame_word(frame.data(), uint16_t(caught.size()));
        std::copy(caught.begin(), caught.end(), frame.begin() + 2);
        y_.l2->rx(y_.l2, frame.data(), 1);
        while (MsgBuf* m = msg_queue_pop(&held)) msg_free(m);
        until([&] { return joined(y_.data(DL_DATA)).size() >= before + text.size(); }, 1000);
        const Bytes got = joined(y_.data(DL_DATA));
        EXPECT_EQ(Bytes(got.begin() + long(before), got.end()), text);
        EXPECT_EQ(y_.l2->state, kV42Connected);
        EXPECT_EQ(v42test::countLines("V.42 - V.42bis decoder error"), 0);
        finish();
    }
}

} // namespace
