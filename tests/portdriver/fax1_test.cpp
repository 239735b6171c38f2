// Fax class 1 between two ports over the fax modem model: a T.30 exchange
// scripted as a T.31 application writes it (frames with +FTH and +FRH, page
// data with +FTM and +FRM), the mode and sync messages byte by byte, the
// escape queue, DLE handling and the "Fax1" timer on the virtual clock.
#include "fax1_fixture.h"

#include "dsp/dsp_fax.h"

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace {

class Fax1Test : public Fax1Fixture {
protected:
    // Port 0 got the answerer's DIS with the given +FIT (10,1 unless said)
    // and waits for its application: the wait's timer runs for a time.
    void waitForTheApplication(const std::string& fit = "10,1") {
        connect(";+FIT=" + fit);
        run(100);
        write(1, framed({0xFF, 0x13, 0x80}));
        run(1000);
        take(0);
        ASSERT_EQ(port(0)->fax.f1.timerReason, fit[0] == '0' ? 0 : 4);
    }
};

const std::string kConnect = "\r\nCONNECT\r\n";
const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kDleEtx = "\x10\x03";

TEST_F(Fax1Test, T30ExchangeThroughTheModems) {
    connect();
    // The caller listens for V.21 frames, the answerer sends them; both after 75 ms.
    ASSERT_EQ(modes(0).size(), 1u);
    ASSERT_EQ(modes(1).size(), 1u);
    EXPECT_EQ(modes(0)[0], (Bytes{0, 0x58, 0x02, 0x02, 0x10, 0, 0}));
    EXPECT_EQ(modes(1)[0], (Bytes{0, 0x58, 0x02, 0x02, 0x90, 32, 0}));
    run(74);
    EXPECT_EQ(port(1)->fax.f1.phase, F1_CTS);
    run(1);
    EXPECT_EQ(port(1)->fax.f1.phase, F1_XMIT); // CTS_ON
    EXPECT_EQ(port(0)->fax.f1.phase, F1_RECV); // DCD_ON
    EXPECT_EQ(take(1), kConnect);
    EXPECT_EQ(take(0), kConnect);
    // The caller's receiver synchronised on the carrier.
    EXPECT_EQ(modes(0).back(), (Bytes{0, 0, 0, 0, 0x08, 0, 0}));

    // CSI without the final bit: the transmitter stays on, CONNECT follows
    // when the frame has gone out (length x 27 + 81 ms).
    const Bytes csi = {0xFF, 0x03, 0x40, 0x10, 0x31, 0x32};
    write(1, framed(csi));
    EXPECT_EQ(sent_[1].back().type, 8u);
    EXPECT_EQ(sent_[1].back().data, csi); // the DLE undoubled
    EXPECT_EQ(port(1)->fax.f1.timerReason, 3);
    run(6 * 27 + 80);
    EXPECT_EQ(port(1)->fax.f1.timerReason, 3);
    run(1);
    EXPECT_EQ(port(1)->fax.f1.timerReason, 0);
    EXPECT_EQ(take(1), kConnect);
    // The caller got the frame with its check bytes, DLE doubled, and OK.
    EXPECT_EQ(take(0), str({0xFF, 0x03, 0x40, 0x10, 0x10, 0x31, 0x32, 0, 0}) + kDleEtx + kOk);

    // DIS with the final bit while the caller's application is in command mode.
    const Bytes dis = {0xFF, 0x13, 0x80, 0x00, 0x46};
    write(1, framed(dis));
    EXPECT_EQ(modes(1).back(), (Bytes{0, 0, 0, 0, 0x08, 0, 0})); // the transmitter stops with a sync
    run(1000);
    EXPECT_EQ(take(1), kOk); // the adapter confirmed the end of the transmission
    EXPECT_EQ(take(0), "");  // queued
    // +FRH=3 twice: the queued frame at once, then the end of the carrier.
    EXPECT_EQ(atTake(0, "AT+FRH=3\r"), kConnect + str({0xFF, 0x13, 0x80, 0, 0x46, 0, 0}) + kDleEtx + kOk);
    EXPECT_EQ(atTake(0, "AT+FRH=3\r"), kError);
    EXPECT_EQ(atTake(0, "AT+F34=10\r"), kError); // a call without V.34 fax

    // DCS from the caller.
    EXPECT_EQ(fe(0).at("AT+FTH=3\r"), "");
    EXPECT_EQ(fe(1).at("AT+FRH=3\r"), "");
    EXPECT_EQ(take(0), kConnect);
    EXPECT_EQ(take(1), kConnect);
    uint64_t before = lastSync_[0];
    write(0, framed({0xFF, 0x13, 0x83, 0x00}));
    ASSERT_TRUE(runUntil([&] { return lastSync_[0] != before; }));

    // Page data at 9600 bit/s after 2 x 80 ms of silence, counted from the last SYNC.
    fe(0).write("AT+FTS=8\r");
    fe(0).write("AT+FTS=8\r");
    fe(0).write("AT+FTM=96\r");
    uint32_t elapsed = uint32_t(now() - lastSync_[0]);
    ASSERT_LT(elapsed, 160u);
    uint32_t d8 = (160 - elapsed) * 8;
    EXPECT_EQ(modes(0).back(), (Bytes{0, uint8_t(d8), uint8_t(d8 >> 8), 0x06, 0x80, 0, 0}));
    fe(1).write("AT+FRM=96\r");
    EXPECT_EQ(take(1), str({0xFF, 0x13, 0x83, 0x00, 0, 0}) + kDleEtx + kOk + kConnect);
    EXPECT_EQ(take(0), kOk + kOk + kOk + kConnect);
    Bytes page(3000);
    for (size_t i = 0; i < page.size(); ++i) page[i] = uint8_t(i * 7);
    Bytes written;
    for (uint8_t b : page) {
        written.push_back(b);
        if (b == 0x10) written.push_back(0x10);
    }
    written.push_back(0x10);
    written.push_back(0x03);
    for (size_t o = 0; o < written.size(); o += 200)
        write(0, Bytes(written.begin() + long(o), written.begin() + long(std::min(written.size(), o + 200))));
    run(5000);
    Bytes expect;
    for (uint8_t b : page) {
        expect.push_back(b);
        if (b == 0x10) expect.push_back(0x10);
    }
    EXPECT_EQ(take(1), str(expect) + kDleEtx + "\r\nNO CARRIER\r\n");
    EXPECT_EQ(take(0), kOk);
    EXPECT_EQ(modem_->stats(0).dataBytes, page.size());
}

TEST_F(Fax1Test, ModeMessageKeeps75msAfterSync) {
    connect();
    run(100);
    write(1, framed({0xFF, 0x13, 0x80}));
    ASSERT_TRUE(runUntil([&] { return lastSync_[1] != 0; }));
    // Right after the answerer's SYNC a mode message asks for the rest of 75 ms.
    fe(1).write("AT+FRH=3\r");
    uint32_t elapsed = uint32_t(now() - lastSync_[1]);
    ASSERT_LT(elapsed, 75u);
    Bytes m = modes(1).back();
    EXPECT_EQ(m[1] | m[2] << 8, int((75 - elapsed) * 8));
    EXPECT_EQ(m[3] | m[4] << 8, 0x1002);
    // Long after it the delay is gone; a byte from the application ends the reception.
    run(5000);
    take(1);
    write(1, {'x'});
    EXPECT_EQ(take(1), kDleEtx + kOk);
    fe(1).write("AT+FRM=96\r");
    m = modes(1).back();
    EXPECT_EQ(m[1] | m[2] << 8, 0);
    EXPECT_EQ(m[3] | m[4] << 8, 0x0006);
}

TEST_F(Fax1Test, CompressedDleAndAdaptiveReception) {
    connect(";+FDD=1;+FAR=1");
    take(0);
    take(1);
    // +FDD: a received doubled DLE becomes DLE SUB.
    write(1, framed({0xFF, 0x03, 0x10, 0x10, 0x10, 0x41}));
    run(1000);
    EXPECT_EQ(take(0), str({0xFF, 0x03, 0x10, 0x1A, 0x10, 0x10, 0x41, 0, 0}) + kDleEtx + kOk);
    take(1);
    // +FAR=1: V.21 detected while waiting in +FRM answers +FRH:3 and goes on in V.21.
    v21DuringFrm();
    EXPECT_EQ(take(0), "\r\n+FRH:3\r\n" + kConnect);
    EXPECT_EQ(port(0)->fax.f1.curMode, 0x1002);
}

// +FDD: a DLE that ends a delivery is completed by the next one, also when
// that is the carrier loss: the page end still reads as DLE ETX.
TEST_F(Fax1Test, PendingDleIsCompletedAtTheCarrierLoss) {
    connect(";+FDD=1");
    run(1000);
    take(0);
    Fax1State& f = port(0)->fax.f1;
    f.phase = F1_RECV;
    f.outstanding = 0;
    f.reconfigRequested = 0;
    f.pendingSyncs = 0;
    port(0)->ModemState = MS_DATA;
    deliver(0, 8, Bytes{0x41, 0x10, kDspData});
    deliver(0, 8, Bytes{kDspFlushedData});
    EXPECT_EQ(fe(0).read(), str({0x41, 0x10, 0x10}) + kDleEtx + "\r\nNO CARRIER\r\n");
}

// A class-1 call that ends after its class was set to 0 stops its "Fax1"
// timer: it does not drop the port's next call.
TEST_F(Fax1Test, HangupAfterAClassChangeStopsTheTimer) {
    waitForTheApplication();
    EXPECT_EQ(atTake(0, "AT+FCLASS=0\r"), kOk);
    PortDown(isdn_.lastChannel, port(0), 0x10, 0); // the far end clears the call
    take(0);
    EXPECT_EQ(port(0)->fax.f1.up, 0);
    fe(0).at("ATD456\r");
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    ASSERT_EQ(PortUp(isdn_.lastChannel, port(0), &up), 1);
    take(0, 300);
    const int drops = isdn_.drops;
    EXPECT_EQ(take(0, 11000), "");
    EXPECT_EQ(isdn_.drops, drops);
}

// ATH ends the class-1 side with the call: its "Fax1" timer neither sends a
// stray result nor drops the call the port dials next.
TEST_F(Fax1Test, HookEndsTheClassOneCall) {
    waitForTheApplication();
    EXPECT_EQ(atTake(0, "ATH\r"), kOk);
    EXPECT_EQ(port(0)->fax.f1.up, 0);
    fe(0).write("ATD456\r");
    ASSERT_EQ(port(0)->ModemState, MS_DIALING);
    const int drops = isdn_.drops;
    EXPECT_EQ(take(0, 11000), "");
    EXPECT_EQ(isdn_.drops, drops);
    EXPECT_EQ(port(0)->ModemState, MS_DIALING);
}

TEST_F(Fax1Test, V21DetectedWithoutAdaptiveReception) {
    connect();
    v21DuringFrm();
    EXPECT_EQ(take(0), "\r\n+FCERROR\r\n");
    EXPECT_EQ(port(0)->ModemState, MS_ESCAPE);
}

TEST_F(Fax1Test, MissingTransmissionEndsTheCall) {
    connect();
    // The answerer got CONNECT for its transmission at 75 ms and writes nothing.
    run(100);
    EXPECT_EQ(port(1)->fax.f1.timerReason, 2);
    run(4974);
    EXPECT_EQ(isdn_.drops, 0);
    run(1);
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(take(1), kConnect + kError);
}

// ATO after the final frame went out (phase IDLE) is refused, and the port
// stays in command mode: the next command line is answered, not taken as
// fax data.
TEST_F(Fax1Test, RefusedOnlineKeepsCommandMode) {
    connect();
    run(100);
    write(1, framed({0xFF, 0x13, 0x80}));
    run(1000);
    EXPECT_EQ(take(1), kConnect + kOk);
    ASSERT_EQ(port(1)->fax.f1.phase, F1_IDLE);
    EXPECT_EQ(atTake(1, "ATO\r"), kError);
    EXPECT_EQ(port(1)->ModemState, MS_ESCAPE);
    EXPECT_EQ(atTake(1, "AT+FCLASS?\r"), "\r\n1\r\n" + kOk);
}

TEST_F(Fax1Test, CarrierAndApplicationTimers) {
    connect(";+FIT=255,1");
    run(100);
    write(1, framed({0xFF, 0x13, 0x80}));
    run(1000);
    take(0);
    take(1);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 4); // waiting for the application
    fe(0).write("AT+FRM=96\r");
    EXPECT_EQ(port(0)->fax.f1.timerReason, 1);
    run(59999);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 1);
    run(1);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 4);
    EXPECT_EQ(take(0), "\r\nNO CARRIER\r\n"); // 60 s without carrier
    // +FIT=255 waits 255 s (a due time beyond 214 s), then ends the call.
    run(255000 - 300 - 1);
    EXPECT_EQ(isdn_.drops, 0);
    run(1);
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(take(0), kError);
    EXPECT_EQ(port(0)->faxClass, FAX_CLASS1); // action 1 keeps the class
}

TEST_F(Fax1Test, CommandsNeedAClassOneCall) {
    isdn_.caps = 1;
    start();
    fe().at("ATE0+IU0+FCLASS=1\r");
    EXPECT_EQ(fe().at("AT+FTH=3\r"), kError);
    EXPECT_EQ(fe().at("AT+FTS=1\r"), kError);
    EXPECT_EQ(fe().at("AT+FTS=?\r"), "\r\n0-255\r\n" + kOk);
}

} // namespace

namespace {

// A new +FIT time while the port waits for the application counts from
// the command, and +FIT=0 turns the wait's timer off at once: the time set
// before does not end the call.
TEST_F(Fax1Test, NewInactivityTimeTakesOverTheWait) {
    waitForTheApplication();
    run(5000);
    EXPECT_EQ(atTake(0, "AT+FIT=20,1\r"), kOk);
    run(19000);
    EXPECT_EQ(isdn_.drops, 0);
    EXPECT_EQ(atTake(0, "AT+FIT=0,0\r"), kOk);
    EXPECT_EQ(take(0, 30000), "");
    EXPECT_EQ(isdn_.drops, 0);
    EXPECT_EQ(port(0)->fax.f1.up, 1);
    EXPECT_EQ(port(0)->faxClass, FAX_CLASS1);
}

} // namespace

namespace {

// A port that waits for its application without an inactivity time starts
// the wait's timer when +FIT sets one: the idle application's call ends.
TEST_F(Fax1Test, InactivityTimeSetDuringTheWaitEndsAnIdleCall) {
    waitForTheApplication("0,0");
    EXPECT_EQ(atTake(0, "AT+FIT=10,1\r"), kOk);
    EXPECT_EQ(port(0)->fax.f1.timerReason, 4);
    run(11000);
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(port(0)->fax.f1.up, 0);
    EXPECT_EQ(port(0)->faxClass, FAX_CLASS1);
}

} // namespace
