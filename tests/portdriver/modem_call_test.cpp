// Calls of the emulated modem over a double of the ISDN layer: dialling,
// answering, ringing, the binding check, the escape sequence and the DTR
// actions.
#include "modem_fixture.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

class CallTest : public ModemTest {
protected:
    CallParms offered(const char* called, uint8_t service = 7, const char* caller = "0301234") {
        CallParms c{};
        std::strcpy(c.number, called);
        std::strcpy(c.ownNumber, caller);
        c.service = service;
        c.protocol = 1;
        c.speedCode = 255;
        return c;
    }
    uint8_t lines(int i = 0) { return *port(i)->modemStatus; }
};

TEST_F(CallTest, OutgoingCallDataEscapeOnlineAndHangUp) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0X1\r");
    EXPECT_EQ(f.at("ATD123\r"), ""); // no result until the call is up
    EXPECT_EQ(isdn_.dials, 1);
    EXPECT_STREQ(isdn_.lastCall.number, "123");
    EXPECT_EQ(isdn_.lastCall.protocol, 1);
    EXPECT_EQ(isdn_.lastCall.modem.CWait, 60);
    EXPECT_EQ(port()->ModemState, MS_DIALING);
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    EXPECT_EQ(PortUp(isdn_.channel(3), port(), &up), 0); // not the port's channel
    EXPECT_EQ(PortUp(isdn_.lastChannel, port(), &up), 1);
    EXPECT_EQ(f.read(), "\r\nCONNECT 64000\r\n");
    EXPECT_EQ(port()->ModemState, MS_DATA);
    EXPECT_EQ(lines() & (MSR_DCD | MSR_DSR | MSR_CTS), MSR_DCD | MSR_DSR | MSR_CTS);

    // Data both ways.
    EXPECT_EQ(f.write("hello"), 5u);
    ASSERT_EQ(isdn_.sent.size(), 1u);
    EXPECT_EQ(isdn_.sent[0].type, kDataN);
    EXPECT_EQ(std::string(isdn_.sent[0].data.begin(), isdn_.sent[0].data.end()), "hello");
    const uint8_t in[] = {'a', 'b', 'c'};
    EXPECT_EQ(Receive(isdn_.lastChannel, port(), in, 3, kDataN), 1);
    EXPECT_EQ(f.read(), "abc");

    // +++ with its guard times, ATO back, ATH ends the call.
    run(1000);
    f.write("+++");
    EXPECT_EQ(f.read(), "");
    run(999);
    EXPECT_EQ(f.read(), "");
    run(2);
    EXPECT_EQ(f.read(), "\r\nOK\r\n");
    EXPECT_EQ(port()->ModemState, MS_ESCAPE);
    EXPECT_EQ(f.at("ATO\r"), "\r\nOK\r\n");
    EXPECT_EQ(port()->ModemState, MS_DATA);
    run(1000);
    f.write("+++");
    run(1001);
    EXPECT_EQ(f.read(), "\r\nOK\r\n");
    EXPECT_EQ(f.at("ATH\r"), "\r\nOK\r\n");
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(isdn_.lastDropCause, 98);
    EXPECT_EQ(port()->ModemState, MS_COMMAND);
    EXPECT_EQ(lines() & MSR_DCD, 0);
    EXPECT_EQ(f.at("ATO\r"), "\r\nERROR\r\n"); // no connection to return to
}

TEST_F(CallTest, EscapeSequenceNeedsItsGuardTimes) {
    start();
    connectOut();
    FrontEnd& f = fe();
    // A fourth character in the same write.
    run(1000);
    f.write("++++");
    run(1500);
    EXPECT_EQ(f.read(), "");
    // Too short a pause before.
    run(1000);
    f.write("x");
    run(500);
    f.write("+++");
    run(1500);
    EXPECT_EQ(f.read(), "");
    // A gap of 1000 ms between two of them: the guard timer clears the count.
    run(1000);
    f.write("+");
    run(1000);
    f.write("++");
    run(1500);
    EXPECT_EQ(f.read(), "");
    // One character per write, less than 1000 ms apart, counts. (Three writes
    // each more than 1000 ms apart cannot: the guard timer ends the attempt
    // after 1000 ms without an escape character.)
    run(1000);
    f.write("+");
    run(400);
    f.write("+");
    run(400);
    f.write("+");
    run(1001);
    EXPECT_EQ(f.read(), "\r\nOK\r\n");
    // S2 of 128 or more switches detection off.
    f.at("ATS2=200O\r");
    run(1000);
    f.write("\xC8\xC8\xC8");
    run(1500);
    EXPECT_EQ(port()->ModemState, MS_DATA);
}

// The guard time before the escape across the wrap of the 32-bit
// millisecond tick count (a machine up for 49.7 days), in one call: its
// first write, an escape 400 ms after the wrap; then a write 600 ms before
// the wrap and the escape 500 ms after it; then a write only 300 ms before
// the wrap and the escape 200 ms after it, too soon; and a write when the
// count is 0, the escape 500 ms after it, too soon as well.
TEST_F(CallTest, EscapeGuardTimeHoldsAcrossTheWrapOfTheTickCount) {
    struct Case {
        const char* name;
        int64_t writeBeforeWrapMs; // -1: no write before the escape
        uint64_t escapeAfterWrapMs;
        bool escapes;
    } const cases[] = {
        {"first write of the call, 400 ms after the wrap", -1, 400, true},
        {"write 600 ms before the wrap, escape 500 ms after it", 600, 500, true},
        {"write 300 ms before the wrap, escape 200 ms after it", 300, 200, false},
        {"write in the wrap's own millisecond, escape 500 ms after it", 0, 500, false},
    };
    struct UpTimeBack {
        ~UpTimeBack() { platform::Scheduler::instance().resetUpTime(); }
    } back;
    start();
    connectOut();
    FrontEnd& f = fe();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = c.writeBeforeWrapMs < 0 ? 0 : uint64_t(c.writeBeforeWrapMs);
        platform::Scheduler::instance().setUpTime(((uint64_t(1) << 32) - before - 1500) * 10000);
        run(1500);
        if (c.writeBeforeWrapMs >= 0) f.write("x");
        run(before + c.escapeAfterWrapMs);
        EXPECT_EQ(uint32_t(KeQueryInterruptTime() / 10000), c.escapeAfterWrapMs);
        f.write("+++");
        run(1001);
        EXPECT_EQ(f.read(), c.escapes ? "\r\nOK\r\n" : "");
        EXPECT_EQ(port()->ModemState, c.escapes ? MS_ESCAPE : MS_DATA);
        if (port()->ModemState == MS_ESCAPE) {
            EXPECT_NE(f.at("ATO\r").find("OK"), std::string::npos);
        }
    }
}

TEST_F(CallTest, ResultOfAFailedCallByLevel) {
    start();
    FrontEnd& f = fe();
    struct {
        const char* x;
        uint8_t cause;
        const char* text;
    } cases[] = {{"X4", 'A', "\r\nBUSY\r\n"}, {"X0", 'A', "\r\nNO CARRIER\r\n"}, {"X4", 'C', "\r\nNO ANSWER\r\n"},
                 {"X3", 'C', "\r\nNO CARRIER\r\n"}, {"X4", 'B', "\r\nNO CARRIER\r\n"}, {"X4", 'z', "\r\nERROR\r\n"}};
    for (auto& c : cases) {
        f.at(std::string("ATE0") + c.x + "D5\r");
        EXPECT_EQ(PortDown(isdn_.lastChannel, port(), c.cause, 0), 0);
        EXPECT_EQ(f.read(), c.text) << c.x << " " << c.cause;
        EXPECT_EQ(port()->ModemState, MS_COMMAND);
    }
    // A second report of the same call finds no link.
    EXPECT_EQ(PortDown(isdn_.lastChannel, port(), 'A', 0), 0);
    EXPECT_EQ(f.read(), "");
}

TEST_F(CallTest, NoFreeChannelIsRetriedEvery20ms) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    isdn_.dialCauses = std::string(11, 'a');
    EXPECT_EQ(f.at("ATD123\r"), "");
    EXPECT_EQ(port()->ModemState, MS_DIAL_DELAY);
    run(190);
    EXPECT_EQ(f.read(), "");
    run(20);
    EXPECT_EQ(f.read(), "\r\nERROR\r\n");
    EXPECT_EQ(isdn_.dials, 11);
    EXPECT_EQ(port()->ModemState, MS_COMMAND);
    // Cause "g" gives ERROR at once; "f" NO DIALTONE under X4.
    isdn_.dialCauses = "g";
    EXPECT_EQ(f.at("ATD1\r"), "\r\nERROR\r\n");
    isdn_.dialCauses = "f";
    EXPECT_EQ(f.at("ATD1\r"), "\r\nNO DIALTONE\r\n");
    // A retry that finds a channel dials; writing while it waits aborts it.
    isdn_.dialCauses = "a";
    f.at("ATD1\r");
    run(25);
    EXPECT_EQ(port()->ModemState, MS_DIALING);
    EXPECT_EQ(f.at("x"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(isdn_.lastDropCause, 98);
}

// A dial of more digits for a call that stays in command mode, refused by
// the ISDN layer, ends with its result in command mode: the call it was
// meant for is dropped, not left up on a channel the port forgot.
TEST_F(CallTest, FailedDialFromDialingEscapeDropsItsCall) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    EXPECT_EQ(f.at("ATD123;\r"), "");
    ASSERT_EQ(port()->ModemState, MS_DIALING_ESCAPE);
    ChannelRecord* held = isdn_.lastChannel;
    isdn_.dialCauses = "z";
    EXPECT_EQ(f.at("ATD456\r"), "\r\nERROR\r\n");
    EXPECT_EQ(port()->ModemState, MS_COMMAND);
    EXPECT_EQ(isdn_.drops, 1);
    EXPECT_EQ(isdn_.lastDropCause, 98);
    EXPECT_EQ(port()->channel, nullptr);
    // The dropped call coming up later is no call of the port's.
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    EXPECT_EQ(PortUp(held, port(), &up), 0);
    EXPECT_EQ(f.read(), "");
}

// An unload with open ports frees their contexts: no timer or deferred call
// of the modem is left to run on them.
TEST_F(CallTest, UnloadLeavesNoModemTimerArmed) {
    start("", 2);
    isdn_.dialCauses = "a";
    fe(0).at("ATD123\r");
    ASSERT_EQ(port(0)->ModemState, MS_DIAL_DELAY);
    fe(1).at("ATS0=1\r");
    CallParms call = offered("555");
    ASSERT_EQ(ring(isdn_.channel(1), &call), port(1));
    open_.clear(); // the unload frees the contexts
    EXPECT_EQ(unload(), std::vector<std::string>{});
    run(5000);
}

TEST_F(CallTest, DialStringGrammar) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0\r");
    EXPECT_EQ(f.at("ATD12r34/" + std::string(23, '5') + "\r"), "\r\nERROR\r\n"); // subaddress of 23
    EXPECT_EQ(isdn_.dials, 0);
    EXPECT_EQ(f.at("ATD12r34/" + std::string(22, '5') + "^56k+iO777+xyz\r"), "");
    EXPECT_STREQ(isdn_.lastCall.number, "1234");
    EXPECT_EQ(isdn_.lastCall.reverse, 1);
    EXPECT_EQ(isdn_.lastCall.modem.MOpt & 0x80, 0x80);
    EXPECT_EQ(uint8_t(isdn_.lastCall.calledSub[0]), kSubaddressType);
    EXPECT_EQ(std::strlen(isdn_.lastCall.calledSub), 23u);
    EXPECT_STREQ(isdn_.lastCall.ownNumber, "777");
    EXPECT_EQ(isdn_.lastCall.speedCode, 9);
    EXPECT_STREQ(port()->profile.ownNumber, ""); // the modifiers change only this call
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    EXPECT_EQ(f.at("ATD;\r"), ""); // an empty number with ";" is accepted
    EXPECT_EQ(port()->ModemState, MS_DIALING_ESCAPE);
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    EXPECT_EQ(f.at("ATD/12\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("ATD12+i\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("ATD12;x\r"), "\r\nERROR\r\n");
    EXPECT_EQ(f.at("ATD" + std::string(107, '1') + "\r"), "\r\nERROR\r\n"); // the line is too long anyway
    // A +iM modifier sets the port mode, as the command does.
    EXPECT_EQ(f.at("ATD12+iM3\r"), "");
    EXPECT_EQ(port()->portMode, 3);
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    // Modem calls carry the error-correction block.
    f.at("ATZ5\r"); // ATZ ends its line
    f.at("ATE0\\N4%C0D9\r");
    ASSERT_EQ(isdn_.lastEc.size(), 11u);
    EXPECT_EQ(isdn_.lastEc[9], 0x46 | 0x10);
}

TEST_F(CallTest, IncomingCallRingsAndAnswersBySelf) {
    start("", 2);
    FrontEnd& b = fe(1);
    b.at("ATE0S0=2\r");
    CallParms call = offered("4711");
    EXPECT_EQ(ring(isdn_.channel(1), &call), port(0)); // the first free port wins
    PortDown(isdn_.channel(1), port(0), 'B', 0);
    EXPECT_EQ(fe(0).read().find("NO CARRIER") != std::string::npos, true); // caller hung up while OFFERED
    fe(0).at("ATS0=255\r");                                                  // port 0 takes no calls now
    EXPECT_EQ(ring(isdn_.channel(1), &call), port(1));
    EXPECT_EQ(b.read(), "\r\nRING\r\n");
    EXPECT_EQ(lines(1) & MSR_RI, MSR_RI);
    run(Vcomm.RingOn);
    EXPECT_EQ(lines(1) & MSR_RI, 0);
    EXPECT_EQ(isdn_.answers, 0);
    run(Vcomm.RingOff);
    EXPECT_EQ(b.read(), "\r\nRING\r\n");
    EXPECT_EQ(isdn_.answers, 1);
    EXPECT_EQ(port(1)->ModemState, MS_ANSWERED);
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    EXPECT_EQ(PortUp(isdn_.channel(1), port(1), &up), 1);
    EXPECT_EQ(b.read(), "\r\nCONNECT 64000\r\n");
    // The remote side hangs up: one NO CARRIER.
    PortDown(isdn_.channel(1), port(1), 'B', 0);
    EXPECT_EQ(b.read(), "\r\nNO CARRIER\r\n");
    run(10000);
    EXPECT_EQ(b.read(), "");
}

TEST_F(CallTest, ConnectTexts) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0V0\r");
    connectOut();
    fe().at("+++"); // not an escape: no guard time before
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    EXPECT_EQ(f.read(), "3\r");
    f.at("ATV0D1\r");
    UpInfo up{1, 0, 2048, 64000, 64000, 0, 0};
    PortUp(isdn_.lastChannel, port(), &up);
    EXPECT_EQ(f.read(), "18\r");
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    f.at("ATV1X0D1\r");
    PortUp(isdn_.lastChannel, port(), &up);
    EXPECT_EQ(f.read(), "\r\nCONNECT\r\n");
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    // A modem call with \V1 answers the long form.
    f.at("ATZ5\r");
    f.at("ATE0\\V1D1\r");
    UpInfo modem{5, 0, 2048, 31200, 33600, 0x20, 6};
    PortUp(isdn_.lastChannel, port(), &modem);
    EXPECT_EQ(f.read(), "\r\nCONNECT V34/LAPM/V42BIS/33600:TX/31200:RX\r\n");
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    // A speed outside the list is reported as 64000.
    f.at("ATZ1\r");
    f.at("ATE0D1\r");
    UpInfo odd{1, 0, 2048, 12345, 0, 0, 0};
    PortUp(isdn_.lastChannel, port(), &odd);
    EXPECT_EQ(f.read(), "\r\nCONNECT 64000\r\n");
}

TEST_F(CallTest, ResponsesAreSpacedAndWaitForUnreadData) {
    start();
    FrontEnd& f = fe();
    f.at("ATE0+iD100D1\r");
    sysQLockAcquire(&port()->lock);
    atResult(port(), RC_RING);
    atResult(port(), RC_OK);
    sysQLockRelease(&port()->lock);
    run(99);
    EXPECT_EQ(f.read(), "");
    run(1);
    EXPECT_EQ(f.read(), "\r\nRING\r\n");
    // Unread data holds the next one back.
    sysQLockAcquire(&port()->lock);
    RxEnq(port(), reinterpret_cast<const uint8_t*>("z"), 1);
    sysQLockRelease(&port()->lock);
    run(300);
    EXPECT_EQ(f.read(), "z");
    run(100);
    EXPECT_EQ(f.read(), "\r\nOK\r\n");
}

TEST_F(CallTest, CallerIdTexts) {
    start();
    FrontEnd& f = fe();
    struct {
        const char* mode;
        const char* caller;
        const char* name;
        const char* firstRing;
    } cases[] = {
        {"1", "0301234", "", "\r\nRING CID: 0301234\r\n"},
        {"5", "0301234", "", "\r\nRING CID: 0301234 DAD: 4711\r\n"},
        {"9", "0301234", "", "\r\nRING NMBR=0301234\r\n"},
        {"8", "", "", "\r\nRING\r\n"},
        {"8", "0301234", "Ann", "\r\nRING\r\n"},
    };
    for (auto& c : cases) {
        f.at(std::string("ATE0#CID=") + c.mode + "\r");
        CallParms call = offered("4711", 7, c.caller);
        std::strcpy(call.callingName, c.name);
        ASSERT_EQ(ring(isdn_.channel(1), &call), port());
        EXPECT_EQ(f.read(), c.firstRing);
        run(Vcomm.RingOn);
        std::string after = f.read();
        if (std::string(c.mode) == "8") {
            EXPECT_NE(after.find("\r\nDATE = "), std::string::npos);
            EXPECT_NE(after.find("\r\nTIME = "), std::string::npos);
            EXPECT_NE(after.find(c.caller[0] ? "\r\nNMBR = 0301234\r\n" : "\r\nNMBR = P\r\n"), std::string::npos);
            EXPECT_EQ(after.find("NAME = Ann") != std::string::npos, c.name[0] != 0);
        }
        run(Vcomm.RingOff);
        std::string second = f.read();
        if (std::string(c.mode) == "9") {
            EXPECT_EQ(second, "\r\nRING\r\n");
        }
        PortDown(isdn_.channel(1), port(), 'B', 0);
        f.read();
    }
    // A subaddress with a control character, and one that does not fit.
    CallParms call = offered("4711");
    std::strcpy(call.ownSub, "P1\x01");
    call.ownSub[0] = 0x50;
    ASSERT_EQ(ring(isdn_.channel(1), &call), port());
    EXPECT_STREQ(port()->profile.lastCaller, "0301234/1\\x01");
    PortDown(isdn_.channel(1), port(), 'B', 0);
    std::strcpy(call.ownNumber, std::string(44, '9').c_str());
    ASSERT_EQ(ring(isdn_.channel(1), &call), port());
    EXPECT_EQ(std::string(port()->profile.lastCaller), std::string(44, '9'));
}

struct RingCase {
    const char* called;
    uint8_t service;
    int expected; // index of the port, -1 none
};

class RingTest : public CallTest, public testing::WithParamInterface<RingCase> {};

TEST_P(RingTest, PortByAddressAndService) {
    start("", 3);
    fe(0).at("AT+iA12\r");
    fe(1).at("AT+iA512\r");
    fe(2).at("ATS0=255\r");
    const RingCase& c = GetParam();
    CallParms call = offered(c.called, c.service);
    PortContext* got = ring(isdn_.channel(1), &call);
    EXPECT_EQ(got, c.expected < 0 ? nullptr : port(c.expected));
    if (!got) {
        EXPECT_EQ(call.cause, 0x60);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RingTest,
                         testing::Values(RingCase{"4512", 7, 1}, RingCase{"4511", 7, -1}, RingCase{"12", 7, 0},
                                         RingCase{"512", 1, 1}));

TEST_F(CallTest, EqualPortsAlternateOnlyWithRoundRobin) {
    for (uint32_t fixes : {0u, 4u}) {
        start("Fixes = sz:\"" + std::to_string(fixes) + "\"\n", 2);
        std::vector<PortContext*> got;
        for (int i = 0; i < 4; ++i) {
            CallParms call = offered("1");
            PortContext* p = ring(isdn_.channel(1), &call);
            ASSERT_NE(p, nullptr);
            got.push_back(p);
            PortDown(isdn_.channel(1), p, 'B', 0);
        }
        if (fixes)
            EXPECT_TRUE(got[0] != got[1] && got[1] != got[2] && got[0] == got[2]);
        else
            EXPECT_TRUE(got[0] == got[1] && got[1] == got[2] && got[2] == got[3]);
        for (PortContext* p : open_) Close(p);
        open_.clear();
        unload();
    }
}

TEST_F(CallTest, ServicesAndBusyPorts) {
    start("", 2);
    fe(0).at("AT&F5\r"); // service 1/2: an analog modem
    fe(1).at("ATZ14\r"); // service 255
    CallParms digital = offered("1", 7);
    EXPECT_EQ(ring(isdn_.channel(1), &digital), port(1));
    CallParms analog = offered("1", 1);
    EXPECT_EQ(ring(isdn_.channel(2), &analog), port(0)); // 1 is busy; 255 refuses analog anyway
    CallParms another = offered("1", 1);
    EXPECT_EQ(ring(isdn_.channel(3), &another), nullptr);
    EXPECT_EQ(another.cause, 'A'); // some port was busy
}

// The scan lets go of a port once it has looked at it: an ATD on the port
// it chose, made while it looks at the ports after that one, keeps its call.
// The offered call goes to the next free port instead, and when there is
// none it is refused as busy.
TEST_F(CallTest, PortTakenDuringTheScanIsNotOffered) {
    start("", 2);
    static FrontEnd* dialler;
    static bool dialled;
    static DbgPrintEntry forward;
    forward = dbgDriverHandle.dbg_prt;
    // The line of the second port's examination: the first port, chosen
    // already, is unlocked then.
    dbgDriverHandle.dbg_prt = [](uint16_t id, uint32_t cls, const char* format, va_list args) {
        va_list copy;
        va_copy(copy, args);
        char line[256];
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        forward(id, cls, format, args);
        if (!dialled && dialler && std::strstr(line, "ring: com2 ")) {
            dialled = true;
            dialler->write("ATD456\r");
        }
    };
    struct Case {
        bool secondBusy;
        int expected;
        uint8_t cause;
    };
    for (const Case& c : {Case{false, 1, 0}, Case{true, -1, 'A'}}) {
        for (int i = 0; i < 2; ++i) fe(i).at("ATH\r");
        if (c.secondBusy) fe(1).at("ATD789\r");
        dialler = &fe(0);
        dialled = false;
        CallParms call = offered("1");
        PortContext* got = ring(isdn_.channel(3), &call);
        ASSERT_TRUE(dialled);
        EXPECT_EQ(got, c.expected < 0 ? nullptr : port(c.expected)) << c.secondBusy;
        EXPECT_EQ(port(0)->ModemState, MS_DIALING) << c.secondBusy;
        EXPECT_EQ(port(0)->channel, isdn_.lastChannel) << c.secondBusy;
        if (got) {
            EXPECT_EQ(got->ModemState, MS_OFFERED);
            EXPECT_EQ(got->channel, isdn_.channel(3));
        } else {
            EXPECT_EQ(call.cause, c.cause);
        }
        dialler = nullptr;
    }
    dbgDriverHandle.dbg_prt = forward;
}

TEST_F(CallTest, ReuseDelayKeepsAPortFree) {
    start("Fixes = sz:\"8\"\nReuseDelay = sz:\"5\"\n");
    CallParms call = offered("1");
    ASSERT_EQ(ring(isdn_.channel(1), &call), port());
    PortDown(isdn_.channel(1), port(), 'B', 0);
    EXPECT_EQ(ring(isdn_.channel(1), &call), nullptr);
    run(5001);
    EXPECT_EQ(ring(isdn_.channel(1), &call), port());
}

TEST_F(CallTest, BindingCheck) {
    start();
    PortContext* p = port();
    auto bind = [&](const char* adapter, uint32_t channels, uint32_t services, uint32_t policy, uint32_t mode,
                    std::vector<const char*> msns) {
        PortBinding& b = p->bindings[p->bindingCount++];
        b = PortBinding{};
        std::strcpy(b.BindTo, adapter);
        b.BindToChannels = channels;
        b.AcceptServicesMask = services;
        b.CallPolicyIncoming = policy;
        b.NumberModeMSN = mode;
        for (const char* m : msns) std::strcpy(b.MSN[b.numMSNs++], m);
    };
    bind("A", 0x1, 0xFFFF, 3, 1, {"11", "22"});
    bind("B", 0, 0xFFFF0000, 3, 0, {"300", "399"});
    bind("C", 0, 0xFFFFFFFF, 1, 1, {});
    struct {
        const char* adapter;
        uint32_t channel;
        uint8_t service;
        const char* number;
        int outgoing;
        int fits;
    } cases[] = {
        {"a", 0, 1, "4711", 0, 1},    {"A", 0, 1, "4712", 0, 0},  {"A", 0x2, 1, "4711", 0, 0},
        {"A", 0x3, 2, "9922", 0, 1},  {"A", 0, 7, "11", 0, 0},    {"A", 0, 1, "", 0, 0},
        {"B", 0, 7, "12350", 0, 1},   {"B", 0, 7, "1400", 0, 0},  {"B", 0, 7, "299", 0, 0},
        {"B", 0, 1, "350", 0, 0},     {"C", 0, 1, "1", 0, 0},     {"C", 0, 1, "1", 1, 1},
        {"D", 0, 1, "1", 0, 0},       {"A", 0, 1, "11", 1, 1},
    };
    for (auto& c : cases) {
        CallParms call{};
        std::strcpy(call.adapter, c.adapter);
        call.channelMask = c.channel;
        call.service = c.service;
        std::strcpy(c.outgoing ? call.ownNumber : call.number, c.number);
        sysQLockAcquire(&p->lock);
        EXPECT_EQ(checkBinding(p, &call, c.outgoing), c.fits) << c.adapter << " " << c.number;
        sysQLockRelease(&p->lock);
    }
    p->bindingCount = 0;
}

// A call without an own number tries each binding with that binding's
// first MSN: the next adapter is not offered the MSN of the one before.
TEST_F(CallTest, EachBindingOffersItsOwnMsn) {
    start();
    PortContext* p = port();
    auto bind = [&](const char* adapter, const char* msn) {
        PortBinding& b = p->bindings[p->bindingCount++];
        b = PortBinding{};
        std::strcpy(b.BindTo, adapter);
        b.AcceptServicesMask = 0xFFFFFFFF;
        b.CallPolicyIncoming = 2;
        b.NumberModeMSN = 1;
        std::strcpy(b.MSN[b.numMSNs++], msn);
    };
    bind("A", "11");
    bind("B", "22");
    isdn_.dialCauses = "g"; // no channel on the first adapter
    fe().at("ATE0\r");
    EXPECT_EQ(fe().at("ATD123\r"), "");
    EXPECT_EQ(isdn_.dials, 2);
    EXPECT_STREQ(isdn_.lastCall.adapter, "B");
    EXPECT_STREQ(isdn_.lastCall.ownNumber, "22");
    p->bindingCount = 0;
}

TEST_F(CallTest, DtrActionsByAmpQAndAmpD) {
    start();
    enum Outcome { NONE, ESCAPE, HANGUP, RESET };
    const Outcome table[4][4] = {{NONE, ESCAPE, HANGUP, RESET},
                                 {HANGUP, ESCAPE, HANGUP, RESET},
                                 {HANGUP, HANGUP, HANGUP, RESET},
                                 {HANGUP, HANGUP, HANGUP, RESET}};
    FrontEnd& f = fe();
    for (int q = 0; q < 4; ++q) {
        for (int d = 0; d < 4; ++d) {
            f.at("ATZ\r");
            f.at("ATE0X1&Q" + std::to_string(q) + "&D" + std::to_string(d) + "S0=7\r");
            connectOut();
            int drops = isdn_.drops;
            Esc(port(), 6, nullptr, nullptr);
            std::string out = f.read();
            switch (table[q][d]) {
            case NONE:
                EXPECT_EQ(out, "");
                EXPECT_EQ(port()->ModemState, MS_DATA);
                break;
            case ESCAPE:
                EXPECT_EQ(out, "\r\nOK\r\n");
                EXPECT_EQ(port()->ModemState, MS_ESCAPE);
                break;
            case HANGUP:
                EXPECT_EQ(out, "\r\nOK\r\n");
                EXPECT_EQ(isdn_.drops, drops + 1);
                EXPECT_EQ(port()->ModemState, MS_COMMAND);
                break;
            case RESET:
                EXPECT_EQ(out, "");
                EXPECT_EQ(port()->profile.S[0], 0); // the profile was loaded again
                EXPECT_EQ(port()->ModemState, MS_COMMAND);
                break;
            }
            if (port()->ModemState != MS_COMMAND) PortDown(isdn_.lastChannel, port(), 'B', 0); // the far end hangs up
            f.read();
        }
    }
}

TEST_F(CallTest, CallbackDialOnProfile14) {
    start("Fixes = sz:\"1\"\nCallbackTimeout = sz:\"10\"\n");
    FrontEnd& f = fe();
    f.at("ATZ14\r");
    f.at("ATE0\r");
    EXPECT_EQ(f.at("ATD12345\r"), "\r\nERROR\r\n"); // no inbound call yet
    CallParms call = offered("4711", 7);
    call.protocol = 9;
    ASSERT_EQ(ring(isdn_.channel(1), &call), port());
    f.at("ATA\r");
    UpInfo up{9, 0, 2048, 64000, 64000, 0, 0};
    PortUp(isdn_.channel(1), port(), &up);
    PortDown(isdn_.channel(1), port(), 'B', 0);
    f.read();
    run(5000);
    EXPECT_EQ(f.at("ATD12345\r"), "");
    EXPECT_EQ(isdn_.lastCall.protocol, 9);
    EXPECT_STREQ(isdn_.lastCall.number, "12345");
    PortDown(isdn_.lastChannel, port(), 'B', 0);
    f.read();
    run(10001);
    EXPECT_EQ(f.at("ATD12345\r"), "\r\nERROR\r\n");
}

} // namespace
