// Callback handling and the layer's entries: number matching, the calling
// number prefix, callback reservations from CBCP (expected callers on the
// line that dialled, callback numbers on the line that answered), their
// substitution into the callback dial, their lifetime on the check timer,
// configuration requests and the common entry rules.
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

// The record is zeroed before the number is set. A null subaddress means that none is given.
IsdnNumber num(const char* n, const char* sub = nullptr) {
    IsdnNumber r{};
    isdnNumberSet(&r, n, sub);
    return r;
}

// Each row gives two numbers, whether subaddresses count, and the expected result. Numbers match
// when one is the tail of the other once leading zeros are dropped: 0301234567 becomes 301234567,
// which ends in 1234567. The rows that swap a short and a long number expect the same result both
// ways, and an empty number matches nothing.
TEST(ShCbNumberMatch, Table) {
    struct Case {
        const char* a;
        const char* aSub;
        const char* b;
        const char* bSub;
        bool sub;
        int match;
    } cases[] = {
        {"0301234567", "", "301234567", "", true, 1},
        {"1234567", "", "301234567", "", true, 1},
        {"301234567", "", "1234567", "", true, 1},
        {"0301234567", "", "0301234568", "", true, 0},
        {"0007", "", "7", "", true, 1},      // zeros stripped down to 3 digits: "007" ends in "7"
        {"0001", "", "0002", "", true, 0},
        {"", "", "123", "", true, 0},
        {"123", "", "", "", true, 0},
        {"123", "12", "123", "12", true, 1},
        {"123", "12", "123", "13", true, 0},
        {"123", "12", "123", "", true, 0},     // one subaddress missing
        {"123", "12", "123", "13", false, 1},  // PIAFS: subaddresses not compared
        {"123", "", "123", "", true, 1},
    };
    for (const auto& c : cases) {
        IsdnNumber a = num(c.a, c.aSub);
        IsdnNumber b = num(c.b, c.bSub);
        EXPECT_EQ(numberMatch(&a, &b, c.sub), c.match) << c.a << "|" << c.aSub << " vs " << c.b << "|" << c.bSub;
    }
}

// A data call with the same speed in both directions. Tests vary the protocol, because it shows
// later which call's attributes were used.
connAttr dataAttr(uint32_t protocol = ISDN_PROTO_HDLC_SYNC) {
    connAttr a{};
    a.speed = a.speedBack = ISDN_SPEED(27);
    a.bearerCaps = ISDN_BC_DATA;
    a.protocol = protocol;
    return a;
}

// Fills one half of the request and leaves the other zero, so the layer can tell a call this side
// dialled from one it answered. An address shorter than the field is terminated by the zeroed
// record.
ShCallbackRequest callbackRequest(bool dialledHalf, uint32_t mode, uint32_t delay, const char* address) {
    ShCallbackRequest r{};
    r.type = CONFIG_CALLBACK_NUMBER;
    ShCallbackHalf& h = dialledHalf ? r.dialled : r.answered;
    h.mode = mode;
    h.delay = delay;
    std::memcpy(h.address, address, std::min(std::strlen(address), sizeof h.address)); // may fill the field
    return r;
}

// The helpers run a whole call, leave a callback reservation on its line and bring the line back
// to idle; the test then listens, rings or dials and looks at what came out above and below.
// Reservation times follow from the negotiated delay: 120 s plus the delay in seconds, so 5 gives
// 125000 ms and 10 gives 130000 ms, while 0 gives 135000 ms.
class Callback : public ShTest {
protected:
    // A dialled call on `line` that negotiated a callback from the number dialled.
    void expectCallbackOn(ShEnd& e, uint32_t line, const char* dialled, uint32_t delay = 0) {
        ASSERT_EQ(e.dial(line, dialled), 0u);
        e.connectLine(line);
        settle();
        // The request goes in while the call is connected, before the drop. Filling the dialled
        // half makes the number an expected caller and not a number to call.
        auto req = callbackRequest(true, 1, delay, dialled);
        ASSERT_EQ(e.config(line, &req), 0u);
        e.dropLine(line);
        settle();
        ASSERT_EQ(e.state(line), SHCB_IDLE);
    }
    // An answered call on `line` from `caller` that negotiated a callback.
    void answeredWithCallback(ShEnd& e, uint32_t line, const char* caller, uint32_t mode, uint32_t delay,
                              const char* address, uint32_t protocol = ISDN_PROTO_HDLC_SYNC) {
        ASSERT_EQ(e.listen(line), 0u);
        e.rec.ring(line, dataAttr(), caller, "1");
        settle();
        // Accepts through the entry itself to pass attributes of its own. The protocol enters here
        // and not with the ring, and the callback dial takes it over later.
        IalAcceptParam p{};
        p.cb = e.uppers[line].cb();
        p.attr = dataAttr(protocol);
        ASSERT_EQ(shCbIfAccept(e.id(line), &p), 0u);
        e.connectLine(line);
        settle();
        // In the answered half the address is the number to call back. When it is empty the
        // caller's own number serves, and when that is empty too the line is just blocked.
        auto req = callbackRequest(false, mode, delay, address);
        ASSERT_EQ(e.config(line, &req), 0u);
        e.dropLine(line);
        settle();
        ASSERT_EQ(e.state(line), SHCB_IDLE);
    }
    // `pass`: 1 for the first offer of the layer below, 0 for the second.
    uint32_t ring(ShEnd& e, uint32_t line, const char* caller, connAttr attr = dataAttr(), uint32_t calledType = 0,
                  uint32_t pass = 1) {
        // Returned as it is when nothing was delivered, so a lost ring is not taken for an answer.
        uint32_t answer = 0xFFFFFFFF;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RING;
        ev.cause = ISDN_CAUSE_OK;
        ev.value = pass;
        ev.attr = attr;
        isdnNumberSet(&ev.numberA, caller, nullptr);
        isdnNumberSet(&ev.numberB, "1", nullptr);
        ev.numberB.type = calledType;
        e.rec.post(line, ev);
        settle();
        // The layer answers in the event record itself, so the cause is read after settle has
        // delivered it. Tests also read numberA and attr from this record to see what the layer
        // below gets back.
        answer = e.rec.delivered.empty() ? answer : e.rec.delivered.back().cause;
        return answer;
    }
};

TEST_F(Callback, ExpectedCallerIsRecognisedAndItsAttributesTaken) {
    ShEnd& e = end(0, 2, "1");
    // The line dials 0301234567 and is later rung by 301234567, so recognising the caller depends
    // on the leading zero being ignored in the match.
    expectCallbackOn(e, 0, "0301234567");
    EXPECT_TRUE(traced("Line 0 ==> save callback CPN '0301234567'-->'0301234567' / time 135000 ms"));
    EXPECT_EQ(e.lineRec(0)->expectedTime, 135000u);
    ASSERT_EQ(e.listen(0), 0u);

    // Differs from the saved protocol on purpose, so that the check below can tell which of the
    // two the upper layer saw.
    connAttr offered = dataAttr(ISDN_PROTO_X75_SYNC);
    EXPECT_EQ(ring(e, 0, "301234567", offered), ISDN_CAUSE_OK);
    ASSERT_EQ(e.uppers[0].count(ISDN_EVENT_RING), 1);
    const IsdnEvent& rg = e.uppers[0].events.back();
    EXPECT_EQ(rg.attr.protocol, ISDN_PROTO_HDLC_SYNC); // the saved call's attributes
    EXPECT_TRUE(traced("Line 0 ==> Callback number '0301234567' identified"));
    // Identifying the caller uses the reservation up.
    EXPECT_EQ(e.lineRec(0)->expectedTime, 0u);

    // The identified callback starts with default link parameters below.
    ASSERT_EQ(e.accept(0), 0u);
    e.connectLine(0);
    settle();
    // Looked at from the end, since the call that made the reservation may have left configuration
    // requests too. The last two have to be the address and then the link parameters.
    auto configs = e.rec.callsOf(RecordingLayer::Entry::Config);
    ASSERT_GE(configs.size(), 2u);
    EXPECT_EQ(configs[configs.size() - 2].configType, CONFIG_NETWORK_ADDRESS);
    ASSERT_EQ(configs.back().configType, CONFIG_LINK_PARAMETERS);
    ShLinkParams lp;
    // The recorded request is plain bytes, so it is copied into the structure before its fields
    // are read.
    std::memcpy(&lp, configs.back().config.data(), sizeof lp);
    EXPECT_EQ(lp.maxSendFrame, 1500u);
    EXPECT_EQ(lp.maxRecvFrame, 1500u);
    EXPECT_EQ(lp.sendFraming, 0x100u);
    EXPECT_EQ(lp.recvFraming, 0x100u);
    EXPECT_EQ(lp.sendAccm, 0xFFFFFFFFu);
    EXPECT_EQ(lp.recvAccm, 0xFFFFFFFFu);
    EXPECT_EQ(lp.sendCompression, 0u);
}

// An identified callback that ends before it connects leaves nothing for
// the line's next call: that one is not configured as a callback below.
TEST_F(Callback, IdentifiedCallbackThatNeverConnectsIsForgotten) {
    ShEnd& e = end(0, 2, "1");
    expectCallbackOn(e, 0, "0301234567");
    ASSERT_EQ(e.listen(0), 0u);
    EXPECT_EQ(ring(e, 0, "301234567"), ISDN_CAUSE_OK);
    ASSERT_TRUE(traced("Line 0 ==> Callback number '0301234567' identified"));
    ASSERT_EQ(e.accept(0), 0u);
    // The call ends after the accept but before the connect, which is the point where the default
    // link parameters would have been sent.
    e.dropLine(0);
    settle();
    ASSERT_EQ(e.state(0), SHCB_IDLE);

    // Taken before the next call, so a configuration request sent on its connect would show as a
    // difference.
    size_t configs = e.rec.callsOf(RecordingLayer::Entry::Config).size();
    ASSERT_EQ(e.dial(0, "4711", ISDN_BC_MODEM, ISDN_PROTO_HDLC_SYNC), 0u);
    e.connectLine(0);
    settle();
    EXPECT_EQ(e.state(0), SHCB_CONNECTED);
    EXPECT_EQ(e.rec.callsOf(RecordingLayer::Entry::Config).size(), configs);
}

TEST_F(Callback, ReservedLineRefusesOtherCallersUnlessIgnored) {
    for (uint32_t ignore : {0u, 1u}) {
        // The old layer has to go before end makes adapter 0 again, because shCbInit refuses an
        // adapter that is already there (see InitChecks). The traces go too, so that a match
        // belongs to this round.
        ends_.clear();
        clearTraces();
        ShEnd& e = end(0, 1, "1", "IgnoreCallbackNumber = dword:" + std::to_string(ignore));
        expectCallbackOn(e, 0, "0301234567");
        ASSERT_EQ(e.listen(0), 0u);
        // 4711 is not the expected caller. With 0 the reserved line refuses it; with 1 the line
        // offers it to the upper layer like an ordinary call.
        uint32_t answer = ring(e, 0, "4711");
        if (ignore) {
            EXPECT_EQ(answer, ISDN_CAUSE_OK);
            EXPECT_EQ(e.state(0), SHCB_OFFERING);
        } else {
            EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
            EXPECT_TRUE(traced("Line 0 ==> Reserved for callback from '0301234567'"));
            EXPECT_EQ(e.state(0), SHCB_IDLE);
            EXPECT_EQ(e.uppers[0].count(ISDN_EVENT_RING), 0);
        }
    }
}

// A line that waits for its callback and would take the call (from that
// caller, or from any caller with IgnoreCallbackNumber) had its offer in the
// first pass or cannot get one (another controller, another number): the
// other lines hold the call back in the first pass only, and take it in the
// second.
TEST_F(Callback, CallLeftToAnotherLineIsTakenInTheSecondPass) {
    struct Case {
        uint32_t ignore;
        const char* caller;
        const char* refusal;
    };
    const Case cases[] = {
        {0, "301234567", "Line 0 ==> Callback for Line 1 ignored"},
        {1, "4711", "Line 0 ==> no Callback from '0301234567' reserved"},
    };
    for (const Case& c : cases) {
        ends_.clear();
        clearTraces();
        ShEnd& e = end(0, 2, "1", "IgnoreCallbackNumber = dword:" + std::to_string(c.ignore));
        expectCallbackOn(e, 1, "0301234567");
        ASSERT_EQ(e.listen(0), 0u);
        EXPECT_EQ(ring(e, 0, c.caller), ISDN_CAUSE_REJECT) << c.caller;
        EXPECT_TRUE(traced(c.refusal)) << c.refusal;
        EXPECT_EQ(e.state(0), SHCB_IDLE);
        clearTraces();
        EXPECT_EQ(ring(e, 0, c.caller, dataAttr(), 0, 0), ISDN_CAUSE_OK) << c.caller;
        EXPECT_FALSE(traced(c.refusal)) << c.refusal;
        EXPECT_EQ(e.state(0), SHCB_OFFERING);
        EXPECT_EQ(e.uppers[0].count(ISDN_EVENT_RING), 1);
        // Taken as an ordinary call: the other line's reservation stays.
        EXPECT_GT(e.lineRec(1)->expectedTime, 0u);
    }
}

// A line that is to call back a number refuses that number's call itself:
// the other lines hold it back for that line in both passes.
TEST_F(Callback, CallFromTheNumberToCallBackIsRefusedInBothPasses) {
    ShEnd& e = end(0, 2, "1");
    answeredWithCallback(e, 1, "301234567", 1, 0, "0301234567");
    ASSERT_EQ(e.listen(0), 0u);
    for (uint32_t pass : {1u, 0u}) {
        clearTraces();
        EXPECT_EQ(ring(e, 0, "301234567", dataAttr(), 0, pass), ISDN_CAUSE_REJECT) << pass;
        EXPECT_TRUE(traced("Line 0 ==> Callback for Line 1 ignored")) << pass;
        EXPECT_EQ(e.state(0), SHCB_IDLE);
    }
}

TEST_F(Callback, ReservationWithDelayZeroLasts135SecondsOfIdleTime) {
    ShEnd& e = end(0, 1, "1");
    expectCallbackOn(e, 0, "0301234567");
    ASSERT_EQ(e.listen(0), 0u);
    // 134 s and 1 s reach the limit exactly. The refused ring in between neither renews nor
    // shortens the time, and once it has run out the same caller is taken.
    run(134000);
    EXPECT_GT(e.lineRec(0)->expectedTime, 0u);
    EXPECT_EQ(ring(e, 0, "4711"), ISDN_CAUSE_REJECT);
    run(1000);
    EXPECT_EQ(e.lineRec(0)->expectedTime, 0u);
    EXPECT_EQ(ring(e, 0, "4711"), ISDN_CAUSE_OK);
}

TEST_F(Callback, ReservationTimeStandsStillWhileTheLineIsBusy) {
    ShEnd& e = end(0, 1, "1");
    expectCallbackOn(e, 0, "0301234567", 10); // 130 s
    // The dial takes the line out of idle. The 200 s that follow are longer than the whole
    // reservation, yet the time stays at its full 130000 ms.
    ASSERT_EQ(e.dial(0, "999"), 0u);
    run(200000);
    EXPECT_EQ(e.lineRec(0)->expectedTime, 130000u);
}

TEST_F(Callback, AnsweredCallbackNumberSubstitutesTheDial) {
    ShEnd& e = end(0, 2, "1");
    // Delay 5 gives 125 s. The X.75 protocol marks this call, so finding it in the later dial
    // shows that the saved attributes went along with the number.
    answeredWithCallback(e, 1, "301234567", 1, 5, "0301234567", ISDN_PROTO_X75_SYNC);
    EXPECT_TRUE(traced("Line 1 ==> save callback ADDR '0301234567' / time 125000 ms"));
    EXPECT_EQ(e.lineRec(1)->callbackTime, 125000u);
    // The upper layer dials the callback on another line.
    ASSERT_EQ(e.dial(0, "301234567"), 0u);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_STREQ(dials[0].number.number, "0301234567");
    EXPECT_EQ(dials[0].attr.protocol, ISDN_PROTO_X75_SYNC);
    EXPECT_TRUE(traced("Line 0 ==> Callback for Line 1 cleared"));
    EXPECT_EQ(e.lineRec(1)->callbackTime, 0u);
}

// A callback dial the layer below refuses leaves the reservation in place:
// the next dial is the callback still, to the saved number.
TEST_F(Callback, RefusedCallbackDialKeepsTheReservation) {
    ShEnd& e = end(0, 2, "1");
    for (uint32_t line : {1u, 0u}) { // another line's record, the line's own
        SCOPED_TRACE(line);
        answeredWithCallback(e, line, "301234567", 1, 5, "0301234567", ISDN_PROTO_X75_SYNC);
        // Makes the next dial fail below; the one after it succeeds again.
        e.rec.queueResult(RecordingLayer::Entry::Dial, LAYER_BAD_STATE);
        EXPECT_EQ(e.dial(0, line ? "301234567" : "777"), uint32_t(LAYER_BAD_STATE));
        // The full time is still there. If a failed dial used the reservation up, the retry would
        // go out to the number as dialled.
        EXPECT_EQ(e.lineRec(line)->callbackTime, 125000u);
        EXPECT_EQ(e.state(0), SHCB_IDLE);
        ASSERT_EQ(e.dial(0, line ? "301234567" : "777"), 0u);
        auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
        // The refused attempt is recorded as well, so the first round already gives two.
        ASSERT_GE(dials.size(), 2u);
        EXPECT_STREQ(dials.back().number.number, "0301234567");
        EXPECT_EQ(dials.back().attr.protocol, ISDN_PROTO_X75_SYNC);
        EXPECT_EQ(e.lineRec(line)->callbackTime, 0u);
        e.connectLine(0);
        settle();
        e.dropLine(0);
        settle();
        ASSERT_EQ(e.state(0), SHCB_IDLE);
    }
}

TEST_F(Callback, CallbackNumberReservationExpiresAfter135Seconds) {
    ShEnd& e = end(0, 2, "1");
    answeredWithCallback(e, 1, "301234567", 1, 0, "0301234567");
    // Delay 0 gives 135 s, and at exactly that time the record is gone. The number then goes out
    // as dialled, without the leading zero of the saved one, and the dial finds nothing to clear.
    run(135000);
    EXPECT_EQ(e.lineRec(1)->callbackTime, 0u);
    ASSERT_EQ(e.dial(0, "301234567"), 0u);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_STREQ(dials[0].number.number, "301234567");
    EXPECT_FALSE(traced("Callback for Line 1 cleared"));
}

TEST_F(Callback, ShortholdSwitchedOnAtRunTimeStillTimesOut) {
    ShEnd& e = end(0, 1, "1", "ShortholdTime = dword:2");
    // A numeric request that turns the mode on after the layer was started without it. The
    // timeouts below have to work even so.
    auto on = [] {
        ConfigValueRequest r{};
        r.type = CONFIG_RECONFIGURE_VALUE;
        r.name = "ShortholdMode";
        r.value = 1;
        r.length = 4;
        r.data.number = 1;
        return r;
    }();
    ASSERT_EQ(e.config(0, &on), 0u);
    ASSERT_EQ(e.dial(0, "42"), 0u);
    e.connectLine(0);
    settle();
    // ShortholdTime is 2 s, so two idle seconds make the line ask its peer. No reply comes, and
    // two more seconds switch shorthold off while the call stays connected.
    run(2000);
    ASSERT_EQ(e.state(0), SHCB_SH_REQUESTED);
    run(2000);
    EXPECT_TRUE(traced("Line 0 ==> no reply, disable shorthold mode"));
    EXPECT_EQ(e.state(0), SHCB_CONNECTED);
}

TEST_F(Callback, OwnReservationPrefixesAndForcesAnalogBearer) {
    ShEnd& e = end(0, 1, "1",
                   "CallbackPrefix = sz:\"0\"\nCallbackPrefixMode = dword:1\nForceAnalogBcOnCallback = dword:1");
    // No address is negotiated, so the callback goes to the caller's own number with the prefix in
    // front: 0 and 301234567 give 0301234567. The protocol 0x07000820 is turned into 0x07000800 by
    // ForceAnalogBcOnCallback when the line dials.
    answeredWithCallback(e, 0, "301234567", 2, 0, "", 0x07000820);
    EXPECT_TRUE(traced("Line 0 ==> save callback OAD '0301234567' / time 135000 ms"));
    EXPECT_EQ(e.lineRec(0)->callbackNumber.numberLength, 0);
    ASSERT_EQ(e.dial(0, "301234567"), 0u);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_STREQ(dials[0].number.number, "0301234567");
    EXPECT_EQ(dials[0].attr.protocol, 0x07000800u);
    EXPECT_TRUE(traced("Line 0 ==> Callback reservation cleared"));
    EXPECT_TRUE(traced("Line 0 ==> Substitute BC 0x6000001/0x7000800 for 0x6000001/0x7800001"));
}

TEST_F(Callback, AnsweredLineWithoutNumberIsOnlyBlocked) {
    ShEnd& e = end(0, 1, "1");
    // With neither a caller number nor an address there is nothing to dial. The line is just kept
    // free for 121 s, which is 120 s plus the delay of 1 s.
    answeredWithCallback(e, 0, "", 2, 1, "");
    EXPECT_TRUE(traced("Line 0 ==> block line 121000 ms for callback"));
    ASSERT_EQ(e.listen(0), 0u);
    // While blocked the line takes no other call.
    EXPECT_EQ(ring(e, 0, "4711"), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("Line 0 ==> no Callback to '' possible"));
}

TEST_F(Callback, PrefixIsAddedAndRemovedAgainOnRefusal) {
    ShEnd& e = end(0, 2, "1", "CallbackPrefix = sz:\"0\"");
    ASSERT_EQ(e.listen(0), 0u);
    // An idle line without a reservation takes the call. The prefixed number goes to the upper
    // layer and into the line record.
    EXPECT_EQ(ring(e, 0, "301234567"), ISDN_CAUSE_OK);
    EXPECT_STREQ(e.uppers[0].events.back().numberA.number, "0301234567");
    EXPECT_STREQ(e.lineRec(0)->number.number, "0301234567");

    // A line reserved for a callback refuses: the number goes back as it came.
    answeredWithCallback(e, 1, "555", 1, 0, "777");
    ASSERT_EQ(e.listen(1), 0u);
    EXPECT_EQ(ring(e, 1, "301234567"), ISDN_CAUSE_REJECT);
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "301234567");
    EXPECT_TRUE(traced("Line 1 ==> Original OAD '301234567'"));

    // No prefix when the number would not fit.
    std::string longNumber(59, '9');
    ASSERT_EQ(e.disc(0), 0u);
    e.rec.post(0, ISDN_EVENT_IDLE);
    settle();
    ASSERT_EQ(e.state(0), SHCB_IDLE);
    EXPECT_EQ(ring(e, 0, longNumber.c_str()), ISDN_CAUSE_OK);
    EXPECT_EQ(std::string(e.uppers[0].events.back().numberA.number), longNumber);

    // A number that got no prefix loses nothing when the offer is refused,
    // even when it begins with the prefix's digits.
    std::string longZero = "0" + std::string(58, '8');
    EXPECT_EQ(ring(e, 1, longZero.c_str()), ISDN_CAUSE_REJECT);
    EXPECT_EQ(std::string(e.rec.delivered.back().numberA.number), longZero);
    EXPECT_EQ(e.rec.delivered.back().numberA.numberLength, 59u);
}

// The layer below offers a refused call to the next line in the same
// record: a refusal from above hands it back as it came to this layer.
TEST_F(Callback, OfferRefusedAboveGoesOnAsItCame) {
    ShEnd& e = end(0, 2, "1", "CallbackPrefix = sz:\"0\"");
    ASSERT_EQ(e.listen(0), 0u);
    // The layer itself would take this call. The refusal comes from above, after the upper layer
    // has seen the prefixed number.
    e.uppers[0].ringAnswer = ISDN_CAUSE_REJECT;
    EXPECT_EQ(ring(e, 0, "301234567"), ISDN_CAUSE_REJECT);
    EXPECT_STREQ(e.uppers[0].events.back().numberA.number, "0301234567");
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "301234567");
    EXPECT_EQ(e.rec.delivered.back().numberA.numberLength, 9u);
    EXPECT_EQ(e.state(0), SHCB_IDLE);

    // An identified callback refused above: its saved attributes stay here.
    expectCallbackOn(e, 1, "0301234567");
    ASSERT_EQ(e.listen(1), 0u);
    e.uppers[1].ringAnswer = ISDN_CAUSE_REJECT;
    // Two views of one offer: the upper layer sees the saved HDLC protocol, while the layer below
    // gets back the X.75 it sent and the number without the prefix.
    EXPECT_EQ(ring(e, 1, "301234567", dataAttr(ISDN_PROTO_X75_SYNC)), ISDN_CAUSE_REJECT);
    EXPECT_EQ(e.uppers[1].events.back().attr.protocol, ISDN_PROTO_HDLC_SYNC);
    EXPECT_EQ(e.rec.delivered.back().attr.protocol, ISDN_PROTO_X75_SYNC);
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "301234567");
    // Cleared on the refusal, so that the line's next call is not configured as a callback.
    EXPECT_EQ(e.lineRec(1)->callbackIdentified, 0u);
}

TEST_F(Callback, GroupRingForAHeldConnectionIsLeftToItsLine) {
    ShEnd& e = end(0, 2, "1");
    ASSERT_EQ(e.listen(1), 0u);
    // Line 0 holds a shorthold connection with 5551000 (set up directly).
    e.lineRec(0)->state = SHCB_SH_HOLD;
    e.lineRec(0)->number = num("5551000");
    EXPECT_EQ(ring(e, 1, "5551000", dataAttr(), 0x80), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("Line 1 ==> Resume for Line 0 ignored"));
    EXPECT_EQ(ring(e, 1, "5551000", dataAttr(), 0), ISDN_CAUSE_OK);
    e.lineRec(0)->state = SHCB_IDLE;
}

// The server's signalling call for a held client connection that reaches
// another controller than the client's line: the line there refuses it, and
// in the second pass, with the client's line still holding (it never got the
// call), starts the client's redial as the client's own line would.
TEST_F(Callback, SignalForAHeldClientOnAnotherControllerStartsItsRedial) {
    ShEnd& e = end(0, 2, "1", "ShortholdMode = dword:1");
    ASSERT_EQ(e.listen(0), 0u);
    // These fields put the line where a client is after it dialled and went on hold. The signal is
    // compared with the peer's number set here.
    ShCbLine* client = e.lineRec(1);
    client->ops = &shCbClientOps;
    client->state = SHCB_SH_HOLD;
    client->dialled = 1;
    client->ownMode = SH_MODE_TRADITIONAL;
    client->number = num("5551000");
    EXPECT_EQ(ring(e, 0, "5551000", dataAttr(), 0x80), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("Line 0 ==> Resume for Line 1 ignored"));
    EXPECT_EQ(client->state, SHCB_SH_HOLD);
    EXPECT_EQ(ring(e, 0, "5551000", dataAttr(), 0x80, 0), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("clientAccept - Line 1 ==> triggered by '5551000'"));
    EXPECT_EQ(client->state, SHCB_SH_REDIAL);
    EXPECT_EQ(e.state(0), SHCB_IDLE);
    // The redial waits for SH_CLIENT_DISC_DELAY_MS, so nothing has been dialled yet. After that
    // time the dial goes out on the client's line and not on the one that was rung.
    EXPECT_TRUE(e.rec.callsOf(RecordingLayer::Entry::Dial).empty());
    run(SH_CLIENT_DISC_DELAY_MS);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].line, e.id(1));
    EXPECT_EQ(client->state, SHCB_SH_RESUME);
    // Empties the line's queues before the state is overwritten, so that nothing is left waiting
    // on an idle line.
    shFlushQueues(client);
    client->state = SHCB_IDLE;
}

// Two held client connections to the same server, both on another
// controller than the one the server's signals reach: the first signal
// started the first client's redial; the second signal is for the client
// still holding, and starts its redial (the one already redialling takes no
// second start).
TEST_F(Callback, SecondSignalForHeldClientsStartsTheOneStillHolding) {
    ShEnd& e = end(0, 3, "1", "ShortholdMode = dword:1");
    ASSERT_EQ(e.listen(0), 0u);
    // Both clients have the same peer number, so the number cannot choose between them; the state
    // has to.
    ShCbLine* held[2] = {e.lineRec(1), e.lineRec(2)};
    for (ShCbLine* c : held) {
        c->ops = &shCbClientOps;
        c->state = SHCB_SH_HOLD;
        c->dialled = 1;
        c->ownMode = SH_MODE_TRADITIONAL;
        c->number = num("5551000");
    }
    EXPECT_EQ(ring(e, 0, "5551000", dataAttr(), 0x80, 0), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("clientAccept - Line 1 ==> triggered by '5551000'"));
    EXPECT_EQ(held[0]->state, SHCB_SH_REDIAL);
    EXPECT_EQ(held[1]->state, SHCB_SH_HOLD);
    EXPECT_EQ(ring(e, 0, "5551000", dataAttr(), 0x80, 0), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("clientAccept - Line 2 ==> triggered by '5551000'"));
    EXPECT_EQ(held[0]->state, SHCB_SH_REDIAL);
    EXPECT_EQ(held[1]->state, SHCB_SH_REDIAL);
    // One wait covers both redials, which go out in the order they were started.
    run(SH_CLIENT_DISC_DELAY_MS);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    ASSERT_EQ(dials.size(), 2u);
    EXPECT_EQ(dials[0].line, e.id(1));
    EXPECT_EQ(dials[1].line, e.id(2));
    for (ShCbLine* c : held) {
        shFlushQueues(c);
        c->state = SHCB_IDLE;
    }
}

TEST_F(Callback, GroupRingResumesOnlyTheLineItBelongsTo) {
    ShEnd& e = end(0, 2, "1", "ShortholdMode = dword:1");
    // Two server lines holding connections with different clients (set up directly).
    for (uint32_t i = 0; i < 2; ++i) {
        e.lineRec(i)->ops = &shCbServerOps;
        e.lineRec(i)->state = SHCB_SH_HOLD;
        // A held line has to listen below to be offered the ring of its client.
        ASSERT_EQ(shListen(e.lineRec(i)), 0u);
    }
    e.lineRec(0)->number = num("5551000");
    e.lineRec(1)->number = num("5553000");
    EXPECT_EQ(ring(e, 1, "5551000", dataAttr(), 0x80), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("compare - Line 0 ==> cpn '5551000' == incoming '5551000'"));
    EXPECT_EQ(e.state(1), SHCB_SH_HOLD);
    EXPECT_TRUE(e.rec.callsOf(RecordingLayer::Entry::Accept).empty());
    // On the right line the layer answers the ring by itself: it accepts below with the event mask
    // for a server's resume, and the line leaves hold.
    EXPECT_EQ(ring(e, 0, "5551000", dataAttr(), 0x80), ISDN_CAUSE_OK);
    EXPECT_EQ(e.state(0), SHCB_SH_RESUME);
    auto accepts = e.rec.callsOf(RecordingLayer::Entry::Accept);
    ASSERT_EQ(accepts.size(), 1u);
    EXPECT_EQ(accepts[0].line, e.id(0));
    EXPECT_EQ(accepts[0].cb.eventMask, SH_MASK_SERVER_RESUME_ACCEPT);
    // The operations and the state were set by hand, so they are put back by hand.
    for (uint32_t i = 0; i < 2; ++i) {
        e.lineRec(i)->ops = &shCbDefaultOps;
        e.lineRec(i)->state = SHCB_IDLE;
    }
}

// A line on hold listens for its own peer only; any other call it refuses
// goes on to the next line with the number it came with.
TEST_F(Callback, HeldLineRefusesOtherCallersUnchanged) {
    ShEnd& e = end(0, 1, "1", "ShortholdMode = dword:1\nCallbackPrefix = sz:\"0\"");
    // Client and server lines decide about a ring through different operations, so both sets are
    // tried.
    for (const ShCbLineOps* ops : {&shCbClientOps, &shCbServerOps}) {
        e.lineRec(0)->ops = ops;
        e.lineRec(0)->state = SHCB_SH_HOLD;
        // The held number is kept with the prefix: 0 and 5551000. An incoming number gets the
        // prefix before it is compared and has to lose it again when the call is refused.
        e.lineRec(0)->number = num("05551000");
        ASSERT_EQ(shListen(e.lineRec(0)), 0u);
        EXPECT_EQ(ring(e, 0, "301234567"), ISDN_CAUSE_REJECT);
        EXPECT_STREQ(e.rec.delivered.back().numberA.number, "301234567");
        EXPECT_EQ(e.rec.delivered.back().numberA.numberLength, 9u);
        EXPECT_EQ(e.state(0), SHCB_SH_HOLD);
    }
    // The server's own peer whose call cannot be accepted below.
    e.rec.queueResult(RecordingLayer::Entry::Accept, LAYER_BAD_STATE);
    // The loop ended with the server operations, and 5551000 with the prefix is the held peer, so
    // the line tries to accept. The queued failure turns that into a refusal, and the number goes
    // back without the prefix.
    EXPECT_EQ(ring(e, 0, "5551000"), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("Line 0 ==> Shorthold - ACCEPT call failed"));
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "5551000");
    e.lineRec(0)->ops = &shCbDefaultOps;
    e.lineRec(0)->state = SHCB_IDLE;
}

TEST_F(Callback, RingOutsideTheMaskIsRefused) {
    // The upper layer's last record (a dial) does not select RING, while the
    // line below still listens from before.
    ShEnd& e = end(0, 1, "1");
    ASSERT_EQ(e.listen(0), 0u);
    IalDialParam dp{};
    dp.cb = e.uppers[0].cb(ISDN_EVENTS_NEEDED_CALL);
    dp.attr = dataAttr();
    isdnNumberSet(&dp.number, "42", nullptr);
    ASSERT_EQ(shCbIfDial(e.id(0), &dp), 0u);
    // Ends the dial from below. The line is idle again, but the dial's record is still the one in
    // force, and it decides about the ring that follows.
    e.rec.post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_BUSY);
    settle();
    ASSERT_EQ(e.state(0), SHCB_IDLE);
    EXPECT_EQ(ring(e, 0, "42"), ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("shCbPostEvent - Line 0 ==> Listen disabled"));
    EXPECT_EQ(e.state(0), SHCB_IDLE);
}

// ---- configuration --------------------------------------------------------------------------

ConfigValueRequest reconf(const char* name, uint32_t type, uint32_t number, const char* text = nullptr,
                          uint32_t line = 0) {
    // The type argument goes into the value field and tells how the data is read: 1 for a number,
    // 2 for text. Text is passed by pointer, so it has to outlive the request, and its length
    // counts the terminator.
    ConfigValueRequest r{};
    r.type = CONFIG_RECONFIGURE_VALUE;
    r.line = line;
    r.name = name;
    r.value = type;
    if (text) {
        r.length = uint32_t(std::strlen(text) + 1);
        r.data.pointer = text;
    } else {
        r.length = 4;
        r.data.number = number;
    }
    return r;
}

TEST_F(Callback, ReconfigureTable) {
    ShEnd& e = end(0, 1, "1", "ShortholdTime = dword:30");
    EXPECT_EQ(e.layer()->ShortholdTime, 30u);
    // Kept in variables because the requests in the table point into them.
    std::string prefix32(32, '5');
    std::string prefix40(40, '6');
    // The rows run in order on one layer, so a later row meets what earlier ones have set. The
    // result tells a change that works at once (0) from one that waits for a restart, and
    // passedDown tells whether the layer below received the request.
    struct Case {
        ConfigValueRequest req;
        uint32_t result;
        bool passedDown;
    } cases[] = {
        {reconf("ShortholdTime", 1, 5), 0, false},
        {reconf("ShortholdMode", 1, 2), 0, false},
        {reconf("NumberChecking", 1, 1), CONFIG_NEEDS_RESTART, false},
        {reconf("NumberChecking", 1, 0), 0, false},
        {reconf("NumberCheckingSubPath", 2, 0, "x.txt"), CONFIG_NEEDS_RESTART, false},
        {reconf("CallbackPrefix", 1, 0), LAYER_BAD_PARAM, false},
        {reconf("CallbackPrefix", 3, 0), CONFIG_NEEDS_RESTART, false},
        {reconf("IgnoreCallbackNumber", 1, 1, nullptr, 1), 0, false}, // one line only: ignored
        {reconf("CallbackPrefix", 2, 0, prefix40.c_str()), 0, false},
        {reconf("CheckFCS", 1, 1), 0, true},
    };
    for (auto& c : cases) {
        // The difference is taken per row, so a request that goes on below is charged to the right
        // name. CheckFCS is the one row that expects it.
        size_t before = e.rec.callsOf(RecordingLayer::Entry::Config).size();
        EXPECT_EQ(e.config(0, &c.req), c.result) << c.req.name;
        EXPECT_EQ(e.rec.callsOf(RecordingLayer::Entry::Config).size() - before, c.passedDown ? 1u : 0u)
            << c.req.name;
    }
    EXPECT_EQ(e.layer()->ShortholdTime, 5u);
    EXPECT_EQ(e.layer()->ShortholdMode, 2u);
    EXPECT_EQ(e.layer()->IgnoreCallbackNumber, 0u);
    // Forty digits are cut to 32 and the request still succeeds; the 32 digits sent next fit
    // whole.
    EXPECT_EQ(std::string(e.layer()->CallbackPrefix), std::string(32, '6'));
    auto r = reconf("CallbackPrefix", 2, 0, prefix32.c_str());
    EXPECT_EQ(e.config(0, &r), 0u);
    EXPECT_EQ(std::string(e.layer()->CallbackPrefix), prefix32);

    // Called directly to reach cases that the requests above do not: an operation number that is
    // refused, and an operation whose value is missing.
    EXPECT_EQ(SHCBconfigureParam(e.layer(), 1, &r, 4), 0u);
    EXPECT_EQ(SHCBconfigureParam(e.layer(), 7, &r, 4), LAYER_BAD_STATE);
    EXPECT_EQ(SHCBconfigureParam(e.layer(), 2, nullptr, 4), LAYER_BAD_PARAM);
    EXPECT_TRUE(traced("SHCBconfigureParam - missing value!"));
    EXPECT_TRUE(traced("configureParam - illegal Id (7)"));
}

TEST_F(Callback, LinkRequestsAreKeptAndPassedDown) {
    ShEnd& e = end(0, 1, "1");
    const uint8_t addr[6] = {1, 2, 3, 4, 5, 6};
    e.negotiate(0, 0x01020304, 0x05060708, addr);
    ShCompressionRequest comp{};
    comp.type = CONFIG_COMPRESSION_MODE;
    // The send half alone is filled, so a receive type of 0 shows that the two halves are kept
    // apart.
    comp.send.type = 18;
    comp.send.length = 4;
    EXPECT_EQ(e.config(0, &comp), 0u);
    EXPECT_EQ(std::memcmp(e.lineRec(0)->ownAddress, addr, 6), 0);
    // Magic numbers are kept with the highest byte first: 0x05060708 has 0x08 at index 3, and
    // 0x01020304 has 0x01 at index 0.
    EXPECT_EQ(e.lineRec(0)->remoteMagic[3], 0x08);
    EXPECT_EQ(e.lineRec(0)->linkParams.localMagic[0], 0x01);
    EXPECT_EQ(e.lineRec(0)->compression.send.type, 18u);
    EXPECT_EQ(e.lineRec(0)->compression.recv.type, 0u);
    EXPECT_EQ(e.rec.callsOf(RecordingLayer::Entry::Config).size(), 3u);
}

TEST_F(Callback, ManagementValues) {
    ShEnd& e = end(0, 1, "1", "ShortholdTime = dword:12");
    // The pointer leads to the layer's own field, so the write through it below changes the
    // running configuration at once.
    uint32_t* t = shCbAdapterNumber(0, "ShortholdTime");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(*t, 12u);
    *t = 3;
    EXPECT_EQ(e.layer()->ShortholdTime, 3u);
    // A text value has no number to point to. Adapters 1 and 34 were not started, so they give
    // null as well.
    EXPECT_EQ(shCbAdapterNumber(0, "CallbackPrefix"), nullptr);
    EXPECT_EQ(shCbAdapterNumber(1, "ShortholdTime"), nullptr);
    EXPECT_EQ(shCbAdapterNumber(34, "ShortholdTime"), nullptr);

    std::string p31(31, '1'), p32(32, '2');
    // The size counts the terminator: 31 digits need 32 bytes and are taken, while 32 digits need
    // 33 and are refused with the old value kept. A reconfiguration request takes 32 digits.
    EXPECT_TRUE(shCbWriteAdapterPrefix(0, p31.c_str(), 32));
    EXPECT_EQ(std::string(shCbAdapterPrefix(0)), p31);
    EXPECT_FALSE(shCbWriteAdapterPrefix(0, p32.c_str(), 33));
    EXPECT_TRUE(traced("Managment Update CallbackPrefix: buffer oversized!"));
    EXPECT_EQ(std::string(shCbAdapterPrefix(0)), p31);
    EXPECT_EQ(shCbAdapterPrefix(7), nullptr);

    bool found = false;
    EXPECT_EQ(shCbLineState(0, 0, &found), SHCB_IDLE);
    EXPECT_TRUE(found);
}

// ---- entries ------------------------------------------------------------------------------------

TEST_F(Callback, EntryChecks) {
    ShEnd& e = end(0, 2, "1");
    IalDialParam dial{};
    dial.cb = e.uppers[0].cb();
    pktDesc pkt{};
    struct Case {
        const char* what;
        uint32_t result;
        uint32_t expected;
    } cases[] = {
        {"bad LineID", shCbIfDial(kLineIdLimit, &dial), LAYER_NO_LINE},
        {"line beyond count", shCbIfDial(MakeLineID(0, 2), &dial), LAYER_NO_LINE},
        {"empty slot", shCbIfDial(MakeLineID(5, 0), &dial), LAYER_NO_LINE},
        {"accept without offer", e.accept(0), LAYER_BAD_STATE},
        {"disc in idle", e.disc(0), LAYER_BAD_STATE},
        {"send without call", shCbIfSend(e.id(0), &pkt), LAYER_BAD_STATE},
        {"recv without call", shCbIfRecv(e.id(0), &pkt), LAYER_BAD_STATE},
        {"config NULL", shcbIfConfig(e.id(0), nullptr), LAYER_BAD_PARAM},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    // A line in use refuses both a second dial and a listen.
    ASSERT_EQ(e.dial(1, "42"), 0u);
    EXPECT_EQ(e.dial(1, "43"), LAYER_BAD_STATE);
    EXPECT_TRUE(traced("shCbIfDial - Line 1 ==> currently not idle (0x2)"));
    EXPECT_EQ(e.listen(1), LAYER_BAD_STATE);
}

TEST_F(Callback, RecordsComeBackUnchangedAndCarryTheLayerBelow) {
    ShEnd& e = end(0, 1, "1");
    Upper& u = e.uppers[0];
    IalListenParam lp{};
    lp.cb = u.cb(0x7FFF);
    lp.listenCaps = 1;
    // The layer below gets the layer's own context and handler, but the caller's record has to
    // come back as it was. This copy is compared with it byte for byte.
    cbContext before = lp.cb;
    ASSERT_EQ(shCbIfListen(e.id(0), &lp), 0u);
    EXPECT_EQ(std::memcmp(&lp.cb, &before, sizeof before), 0);
    auto listens = e.rec.callsOf(RecordingLayer::Entry::Listen);
    EXPECT_EQ(listens.back().cb.context, e.lineRec(0));
    EXPECT_EQ(listens.back().cb.cbHandler, &genericCbHandler);

    IalDialParam dp{};
    dp.cb = u.cb(ISDN_EVENTS_NEEDED_CALL);
    dp.attr = dataAttr();
    isdnNumberSet(&dp.number, "42", nullptr);
    before = dp.cb;
    ASSERT_EQ(shCbIfDial(e.id(0), &dp), 0u);
    EXPECT_EQ(std::memcmp(&dp.cb, &before, sizeof before), 0);
    auto dials = e.rec.callsOf(RecordingLayer::Entry::Dial);
    // The layer needs events for itself that the caller may not have asked for, so it adds its own
    // bits to the mask it passes down.
    EXPECT_EQ(dials.back().cb.eventMask, ISDN_EVENTS_NEEDED_CALL | SH_MASK_DIAL_ADD);
    EXPECT_EQ(e.lineRec(0)->dialled, 1);

    IalDiscParam disc{};
    disc.cb = u.cb(0x600);
    before = disc.cb;
    ASSERT_EQ(shCbIfDisc(e.id(0), &disc), 0u);
    EXPECT_EQ(std::memcmp(&disc.cb, &before, sizeof before), 0);
    // Brings the line back to idle; without it the listen below would be refused.
    e.rec.post(0, ISDN_EVENT_IDLE);
    settle();

    ASSERT_EQ(e.listen(0), 0u);
    e.rec.ring(0, dataAttr(), "7", "1");
    settle();
    IalAcceptParam ap{};
    ap.cb = u.cb(ISDN_EVENTS_NEEDED_CALL);
    ap.attr = dataAttr();
    before = ap.cb;
    ASSERT_EQ(shCbIfAccept(e.id(0), &ap), 0u);
    EXPECT_EQ(std::memcmp(&ap.cb, &before, sizeof before), 0);
    auto accepts = e.rec.callsOf(RecordingLayer::Entry::Accept);
    EXPECT_EQ(accepts.back().cb.eventMask, ISDN_EVENTS_NEEDED_CALL | SH_MASK_ACCEPT_ADD);
    // Accepting makes this line the answering side: the mark left by the earlier dial is cleared
    // and the server operations take over.
    EXPECT_EQ(e.lineRec(0)->dialled, 0);
    EXPECT_EQ(e.lineRec(0)->ops, &shCbServerOps);
}

TEST_F(Callback, InitChecks) {
    ShEnd& e = end(0, 1, "1");
    // The pointer is null but its address is not, so shCbInit has to check what the address leads
    // to.
    HwInfo* hw = nullptr;
    const LayerIf* lif = e.rec.layerIf();
    EXPECT_EQ(shCbInit(nullptr, e.miniport, &hw, &lif), nullptr);
    EXPECT_TRUE(traced("shCbInit - (Null) Parameter(s), abort !!"));
    // Set again for each try, because shCbInit gets its address and could change it.
    lif = e.rec.layerIf();
    EXPECT_EQ(shCbInit(nullptr, e.miniport, e.rec.hwInfo(), &lif), nullptr);
    EXPECT_TRUE(traced("shCbInit - Adapter 0 ==> always initialized !!"));
    RecordingLayer none(3, 1);
    none.hw().ChannelCount = 0;
    lif = none.layerIf();
    // Its address stands for another miniport, so the refusal comes from the channel count of 0
    // and not from the adapter already being there.
    int other = 0;
    EXPECT_EQ(shCbInit(nullptr, &other, none.hwInfo(), &lif), nullptr);
    EXPECT_TRUE(traced("NO ISDN CARDS FOUND !!"));
    // The failed tries have left adapter 0 usable, and the found argument may be null.
    EXPECT_EQ(shCbLineState(0, 0, nullptr), SHCB_IDLE);
    // Starts as true, to show that asking for a line that does not exist writes false.
    bool found = true;
    shCbLineState(0, 1, &found);
    EXPECT_FALSE(found);
}

} // namespace
