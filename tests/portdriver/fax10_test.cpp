// Fax class 1.0 between two ports over the fax modem model: +F34, the V.8
// start of a V.34 call, the control and primary channels with their rate
// indications and the application's DLE commands, the end of the call, the
// fallback to V.21 and the V.8 answer timer.
#include "fax1_fixture.h"

#include "dsp/dsp_fax.h"

#include <string>
#include <vector>

namespace {

const std::string kConnect = "\r\nCONNECT\r\n";
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kEtx = "\x10\x03";
const std::string kEot = "\x10\x04";

// The caller sends (+A8E call function A1), the answerer receives; primary
// rates up to 14 and 12 x 2400 bit/s, control rates 2400 and 1200 bit/s.
const std::string kCaller = ";+F34=14,1,2;+A8E=1,1,A1";
const std::string kAnswerer = ";+F34=12,1,1";

class Fax10Test : public Fax1Fixture {
protected:
    void connect10(const std::string& a = kCaller, const std::string& b = kAnswerer) { connect(a, b, "1.0"); }
    // Both ports on the V.34 control channel.
    void toControl(const std::string& a = kCaller, const std::string& b = kAnswerer) {
        connect10(a, b);
        ASSERT_TRUE(runUntil([&] { return port(0)->fax.f1.phase == F1_CTRL && port(1)->fax.f1.phase == F1_CTRL; }));
        run(10);
    }
    bool sentCtrl(int i, const Bytes& msg) {
        for (const Msg& m : sent_[i])
            if (m.type == 10 && m.data == msg) return true;
        return false;
    }
    // A DCD_ON or CTS_ON with the V.34 state.
    static Bytes v34State(uint8_t ind, char channel, uint32_t txRate, uint32_t rxRate, uint16_t c1, uint16_t c2) {
        Bytes d(24, 0);
        d[0] = ind;
        d[3] = uint8_t(channel);
        for (int i = 0; i < 4; ++i) {
            d[12 + size_t(i)] = uint8_t(txRate >> (8 * i));
            d[16 + size_t(i)] = uint8_t(rxRate >> (8 * i));
        }
        d[20] = uint8_t(c1), d[21] = uint8_t(c1 >> 8), d[22] = uint8_t(c2), d[23] = uint8_t(c2 >> 8);
        return d;
    }
    static std::string dle(std::initializer_list<uint8_t> cmds) {
        std::string s;
        for (uint8_t c : cmds) s += {'\x10', char(c)};
        return s;
    }
};

TEST_F(Fax10Test, F34StoresRatesAndEnablesV34BeforeTheCall) {
    isdn_.caps = 1;
    start();
    fe().at("ATE0+IU0+FCLASS=1.0\r");
    EXPECT_EQ(fe().at("AT+F34=15\r"), kError);
    EXPECT_EQ(fe().at("AT+F34=1,1,3\r"), kError);
    EXPECT_EQ(port(0)->fax.f1.v34On, 0);
    EXPECT_EQ(fe().at("AT+F34=10,12\r"), kOk);
    EXPECT_EQ(fe().at("AT+F34?\r"), "\r\n+F34: 10,10,0,0,0\r\n" + kOk);
    EXPECT_EQ(fe().at("AT+F34=?\r"), "\r\n+F34: (0-14),(0-14),(0-2),(0-14),(0-14)\r\n" + kOk);
    EXPECT_EQ(port(0)->fax.f1.v34On, 1);
    EXPECT_TRUE(sent_[0].empty()); // before a call nothing goes to the adapter
}

TEST_F(Fax10Test, V34CallThroughControlAndPrimaryChannels) {
    connect10();
    // Both sides ask for V.34 with their roles and rates.
    EXPECT_TRUE(sentCtrl(0, {9, 2, 0, 0x60, 0x09, 0x60, 0x09, 0x40, 0x83, 0x60, 0x09, 0x40, 0x83, 0, 0x03}));
    EXPECT_TRUE(sentCtrl(1, {9, 3, 0, 0xB0, 0x04, 0x60, 0x09, 0x80, 0x70, 0x60, 0x09, 0x80, 0x70, 0, 0x03}));
    // Control channel: the rate report, CONNECT and the rate indication with both control rates.
    EXPECT_EQ(take(0, 600), "\r\n+F34:12,2,1\r\n" + kConnect + dle({'m', 0x7B, 'o', 'n'}));
    EXPECT_EQ(take(1), "\r\n+F34:12,1,2\r\n" + kConnect + dle({'m', 0x7B, 'n', 'o'}));
    EXPECT_EQ(port(0)->fax.f1.source, 1);
    EXPECT_EQ(port(1)->fax.f1.source, 0);

    // DIS, DCS, CFR on the control channel: frames end with DLE ETX alone.
    write(1, framed({0xFF, 0x13, 0x80, 0x00}));
    EXPECT_EQ(take(0), str({0xFF, 0x13, 0x80, 0x00, 0, 0}) + kEtx);
    write(0, framed({0xFF, 0x13, 0x83, 0x10}));
    EXPECT_EQ(take(1), str({0xFF, 0x13, 0x83, 0x10, 0x10, 0, 0}) + kEtx);
    write(1, framed({0xFF, 0x13, 0x84}));
    EXPECT_TRUE(sentCtrl(1, {15, 40, 0})); // the receiver waits for the turnaround mark
    take(0);
    // DLE PRI from the sender: the mark, then both on the primary channel.
    write(0, Bytes{0x10, 'k'});
    EXPECT_TRUE(sentCtrl(0, {14, 40, 0}));
    EXPECT_EQ(port(0)->fax.f1.phase, F1_TOPR);
    ASSERT_TRUE(runUntil([&] { return port(0)->fax.f1.phase == F1_PRI && port(1)->fax.f1.phase == F1_PRI; }));
    EXPECT_EQ(modes(0).back(), (Bytes{0, 0, 0, 0x0F, 0x90, 0xD0, 0x02})); // 12 x 60
    EXPECT_EQ(modes(1).back(), (Bytes{0, 0, 0, 0x0F, 0x18, 0, 0}));
    EXPECT_EQ(take(0), dle({'k', 0x7B}));
    EXPECT_EQ(take(1), dle({'k', 0x7B}));

    // A page frame; a DLE SUB stands for two DLE.
    write(0, Bytes{0xFF, 0x03, 0x06, 0x00, 0x10, 0x1A, 0x10, 0x03});
    EXPECT_EQ(take(1), str({0xFF, 0x03, 0x06, 0x00, 0x10, 0x10, 0x10, 0x10, 0, 0}) + kEtx);
    // DLE CTRL from the receiver is refused and changes nothing.
    size_t before = sent_[1].size();
    write(1, Bytes{0x10, 'm'});
    EXPECT_TRUE(countLines("fax1WriteHdlc: <DLE><CTRL> from recipient"));
    EXPECT_EQ(sent_[1].size(), before);
    EXPECT_EQ(port(1)->fax.f1.phase, F1_PRI);
    // DLE CTRL from the sender: back on the control channel.
    write(0, Bytes{0x10, 'm'});
    EXPECT_EQ(modes(0).back(), (Bytes{0, 0, 0, 0x0E, 0x90, 2, 0}));
    ASSERT_TRUE(runUntil([&] { return port(0)->fax.f1.phase == F1_CTRL && port(1)->fax.f1.phase == F1_CTRL; }));
    EXPECT_EQ(modes(1).back(), (Bytes{0, 0, 0, 0x0E, 0x18, 2, 0}));
    EXPECT_EQ(take(0), dle({'m', 0x7B, 'o', 'n'}));
    EXPECT_EQ(take(1), dle({'m', 0x7B, 'n', 'o'}));
    // A new preferred control rate and maximum primary rate (DLE n, DLE x).
    write(0, Bytes{0x10, 'n', 0x10, 'x'});
    EXPECT_EQ(port(0)->fax.f1.f34[2], 1);
    EXPECT_EQ(port(0)->fax.f1.f34[0], 9);
    EXPECT_EQ(port(0)->fax.f1.f34[1], 1);

    // DLE EOT ends the call: quiet control channel for 1 s (reason 5), sync, cleardown.
    write(0, Bytes{0x10, 0x04});
    EXPECT_EQ(port(0)->fax.f1.phase, F1_TODI);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 5);
    run(999);
    EXPECT_EQ(port(0)->fax.f1.phase, F1_TODI);
    run(1);
    EXPECT_EQ(port(0)->fax.f1.phase, F1_DISC);
    auto m = modes(0);
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m[m.size() - 2], (Bytes{0, 0, 0, 0, 0x08, 0, 0})); // sync, and after SYNC the cleardown
    EXPECT_EQ(m.back(), Bytes{2});
    EXPECT_EQ(take(0), kEot + kOk);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 0);
}

TEST_F(Fax10Test, OriginateActionSixAndAnswerInCommandMode) {
    // Originate action 6: the peer's menu and +A8J:1 before the rate report;
    // answer action 2: the menu and OK, the rate indication waits for ATO.
    toControl(";+F34=14,1,2;+A8E=6,1,A1", ";+F34=12,1,1;+A8E=1,2");
    EXPECT_EQ(take(0), "\r\n+A8A:1\r\n\r\n+A8M:8185D410\r\n\r\n+A8J:1\r\n\r\n+F34:12,2,1\r\n" + kConnect + dle({'m', 0x7B, 'o', 'n'}));
    EXPECT_EQ(take(1), "\r\n+A8M:8185D410\r\n" + kOk);
    EXPECT_EQ(port(1)->ModemState, MS_ESCAPE);
    write(0, framed({0xFF, 0x13, 0x80, 0x00}));
    run(300);
    EXPECT_EQ(atTake(1, "ATO\r"),
              "\r\n+A8J:1\r\n\r\n+F34:12,1,2\r\n" + kConnect + dle({'m', 0x7B, 'n', 'o'}) +
                  str({0xFF, 0x13, 0x80, 0x00, 0, 0}) + kEtx);
}

// A carrier without V.34 data on the control channel: the receiver's
// application gets DLE EOT and the class-1 carrier error (V1 or V0), and the
// call goes on in V.21.
TEST_F(Fax10Test, CarrierWithoutV34FallsBackToV21) {
    toControl();
    take(1);
    deliver(1, 9, {kDspIndDcdOn});
    EXPECT_EQ(take(1), kEot + "\r\n+FCERROR\r\n");
    EXPECT_EQ(port(1)->fax.f1.v34On, 0);
    EXPECT_EQ(port(1)->fax.f1.phase, F1_DCD);
    EXPECT_EQ(port(1)->fax.f1.curMode, 0x1002);
    EXPECT_TRUE(sentCtrl(1, {9, 0, 0, 0xB0, 0x04, 0x60, 0x09, 0x80, 0x70, 0x60, 0x09, 0x80, 0x70, 0, 0x03}));
    EXPECT_EQ(countLines("fax1CtsDcdOn: fallback DCD_ON  in CTRL"), 1u);
}

// Only the caller offers V.34: V.8 ends in V.21, whose carrier turns V.34
// off (a set-up with role 0) and the call goes on as in class 1.
TEST_F(Fax10Test, PeerWithoutV34GoesOnInV21) {
    connect10(kCaller, "");
    run(100);
    EXPECT_EQ(take(0), kConnect);
    EXPECT_EQ(port(0)->fax.f1.v34On, 0);
    EXPECT_EQ(port(0)->fax.f1.phase, F1_RECV);
    EXPECT_TRUE(sentCtrl(0, {9, 0, 0, 0x60, 0x09, 0x60, 0x09, 0x40, 0x83, 0x60, 0x09, 0x40, 0x83, 0, 0x03}));
    write(1, framed({0xFF, 0x13, 0x80, 0x00}));
    EXPECT_EQ(take(0, 600), str({0xFF, 0x13, 0x80, 0x00, 0, 0}) + kEtx + kOk);
}

// After the fallback's "+FCERROR" the application is in command mode: the
// V.21 carrier that follows gives no CONNECT there; the application's
// +FRH=3 gets it and the frame.
TEST_F(Fax10Test, CarrierAfterTheFallbackWaitsForFrh) {
    toControl();
    take(1);
    deliver(1, 9, {kDspIndDcdOn});
    EXPECT_EQ(take(1), kEot + "\r\n+FCERROR\r\n");
    ASSERT_EQ(port(1)->fax.f1.phase, F1_DCD);
    deliver(1, 9, {kDspIndDcdOn}); // the V.21 carrier
    EXPECT_EQ(take(1), "");
    EXPECT_EQ(port(1)->fax.f1.phase, F1_RECV);
    EXPECT_EQ(atTake(1, "AT+FRH=3\r"), kConnect);
    deliver(1, 8, {0xFF, 0x13, 0x80, 0x00, 0, 0, kDspHdlc});
    EXPECT_EQ(take(1), str({0xFF, 0x13, 0x80, 0x00, 0, 0}) + kEtx + kOk);
}

TEST_F(Fax10Test, FallbackAnswersF4InNumericMode) {
    toControl(kCaller, ";+F34=12,1,2"); // equal control rates: one rate character
    EXPECT_EQ(take(1), "\r\n+F34:12,2\r\n" + kConnect + dle({'m', 0x7B, 'o'}));
    port(1)->profile.V = 0;
    deliver(1, 9, {kDspIndCtsOn});
    EXPECT_EQ(take(1), kEot + "+F4\r");
}

TEST_F(Fax10Test, UnexpectedChannelIndicationIsTraced) {
    toControl();
    deliver(0, 9, v34State(kDspIndCtsOn, 'G', 28800, 0, 2400, 2400));
    EXPECT_EQ(port(0)->fax.f1.phase, F1_CTRL);
    EXPECT_EQ(countLines("fax1CtsDcdOn: unexpected CTS_ON  PRI in CTRL SRC"), 1u);
}

TEST_F(Fax10Test, V8AnswerTimer) {
    connect10(kCaller, ";+F34=12;+A8E=1,3");
    EXPECT_EQ(port(1)->fax.f1.phase, F1_V8);
    EXPECT_EQ(port(1)->fax.f1.timerReason, 6);
    take(1, 0);
    run(299);
    EXPECT_EQ(fe(1).read(), "");
    run(1);
    EXPECT_EQ(take(1, 60), "\r\n+A8C:1\r\n");
    run(3500 - 60 - 1);
    EXPECT_EQ(fe(1).read(), "");
    run(1);
    EXPECT_EQ(take(1, 60), "\r\n+A8C:1\r\n");
}

} // namespace

namespace {

// The answering application that took the V.8 choice (answer action 3)
// and then answers without V.34 (+A8E answer action 0) still gives the
// adapter its V.34 set-up, with role 0, before V.21 starts.
TEST_F(Fax10Test, V8AnswerWithoutV34SendsTheSetUp) {
    connect10(kCaller, ";+F34=12;+A8E=1,3");
    ASSERT_EQ(port(1)->fax.f1.phase, F1_V8);
    run(100);
    write(1, {'x'}); // the application leaves the V.8 wait
    EXPECT_EQ(take(1, 60), kOk);
    auto setups = [&] {
        std::vector<Bytes> out;
        for (const Msg& m : sent_[1])
            if (m.type == 10 && !m.data.empty() && m.data[0] == kDspFaxV34Setup) out.push_back(m.data);
        return out;
    };
    ASSERT_TRUE(setups().empty());
    EXPECT_EQ(fe(1).at("AT+A8E=1,0\r"), "");
    EXPECT_EQ(port(1)->fax.f1.v34On, 0);
    ASSERT_EQ(setups().size(), 1u);
    EXPECT_EQ(setups()[0], (Bytes{9, 0, 0, 0, 0, 0, 0, 0x80, 0x70, 0, 0, 0x80, 0x70, 0, 0x03}));
    EXPECT_EQ(port(1)->fax.f1.phase, F1_CTS);
}

} // namespace
