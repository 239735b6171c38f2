// ISDN events to TAPI states: the event x call-state tables, the ring rule,
// call information taken from events and the call translation of an offer.
#include "proxy_fixture.h"

#include <cstring>

namespace {

// One row of the event table: the call state and VC flags put on the line, the event fired at it,
// and what must follow. In the DisconnectConnected row a CONNECTED line with VCF_ACTIVE gets
// DISCONNECT with ISDN_CAUSE_BUSY. It must end in HANGUP with no disconnect sent below, one
// close-call indicated to the client and LINEDISCONNECTMODE_BUSY recorded.
struct EventCase {
    const char* name;
    uint32_t event;
    uint32_t cause;
    uint32_t state;
    uint32_t flags; // VC flags besides VCF_BOUND of the client VC
    uint32_t stateAfter;
    uint32_t discs;     // disconnects sent below
    uint32_t teardowns; // incoming close-calls to the client
    uint32_t discMode;  // 0: not looked at
    const char* trace;  // "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// EventCase. Without it a failing row would be printed as raw bytes instead of its name.
std::ostream& operator<<(std::ostream& o, const EventCase& c) {
    return o << c.name;
}

} // namespace

class EventTable : public ProxyTest, public testing::WithParamInterface<EventCase> {};

// The state is written straight into the link and the handler is called directly, so a row can
// start in a state without playing a whole call up to it. The handler's effects are checked as
// soon as it returns, with no pump in between.
TEST_P(EventTable, EventInState) {
    const EventCase& c = GetParam();
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st); // line 1, with a VC handle for the NDIS calls
    TapiLink* l = link(1);
    l->CallState = c.state;
    // The flags are ORed in because createVc has already bound the line; a plain assignment would
    // lose VCF_BOUND.
    l->VcFlags |= c.flags;
    // Cleared so that a mode found afterwards can only come from this event.
    l->DiscMode = 0;
    // No makeCall ran in these rows, so the client side's note of a pending make-call is set by
    // hand to agree with VCF_OUTGOING. IdleDialingOutgoing, for example, expects the handler to
    // complete such a call.
    vc->makeCallPending = (c.flags & VCF_OUTGOING) != 0;
    IsdnEvent ev{};
    ev.event = c.event;
    ev.cause = c.cause;
    tapiCallbackHandler(&ev, l);
    EXPECT_EQ(l->CallState, c.stateAfter);
    EXPECT_EQ(lower().callsOf(Entry::Disc).size(), c.discs);
    EXPECT_EQ(proxy().count(Ev::IncomingCloseCall), c.teardowns);
    if (c.discMode) {
        EXPECT_EQ(l->DiscMode, c.discMode);
    }
    // Only the presence of the text is tested; further trace output does not fail a row.
    if (*c.trace) {
        EXPECT_TRUE(trace().contains(c.trace)) << c.trace;
    }
    // Clean up whatever the event left.
    l->CallState = LINECALLSTATE_IDLE;
    // VCF_BOUND is left alone on purpose: the VC still exists and deleteVc below has to release
    // it.
    l->VcFlags &= ~(VCF_OUTGOING | VCF_ACTIVE | VCF_INCOMING);
    vc->makeCallPending = false;
    // The event may already have led to the VC being deleted or detached from the line, and then
    // there is nothing left to delete.
    if (!vc->deleted && l->NdisVcHandle) {
        EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    }
}

// Short names for call states only. BUSY here is the call state, not the disconnect cause or the
// disconnect mode of the same name; the rows write those two out in full.
constexpr uint32_t IDLE = LINECALLSTATE_IDLE, OFFERING = LINECALLSTATE_OFFERING,
                   ACCEPTED = LINECALLSTATE_ACCEPTED, DIALTONE = LINECALLSTATE_DIALTONE,
                   DIALING = LINECALLSTATE_DIALING, PROCEEDING = LINECALLSTATE_PROCEEDING,
                   CONNECTED = LINECALLSTATE_CONNECTED, DISCONNECTED = LINECALLSTATE_DISCONNECTED,
                   HANGUP = LINECALLSTATE_HANGUP, DROP = LINECALLSTATE_DROP, BUSY = LINECALLSTATE_BUSY;
constexpr uint32_t OK = ISDN_CAUSE_OK;

// Columns follow the order of EventCase. PROCEEDING from DIALTONE reaches only DIALING; it takes
// DIALING to reach PROCEEDING. A DISCONNECT in CONNECTED maps its cause to the mode, while
// OFFERING, ACCEPTED and DIALING record NOANSWER even for NORMAL or BUSY. The trace texts carry
// numeric state and event values, so CST_0x100 is CONNECTED, and they must change together with
// those constants. The case names become test names, so they have to be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(
    Proxy, EventTable,
    testing::Values(
        EventCase{"DialingFromDialtone", ISDN_EVENT_DIALING, OK, DIALTONE, 0, DIALING, 0, 0, 0, ""},
        EventCase{"DialingFromIdle", ISDN_EVENT_DIALING, OK, IDLE, 0, DIALING, 0, 0, 0,
                  "DIALING without DIALTONE state"},
        EventCase{"DialingFromDisconnected", ISDN_EVENT_DIALING, OK, DISCONNECTED, 0, DIALING, 0, 0, 0,
                  "DIALING without DIALTONE state"},
        EventCase{"DialingFromConnected", ISDN_EVENT_DIALING, OK, CONNECTED, 0, CONNECTED, 0, 0, 0,
                  "illegal event `ISDN_EV_0x8000002` in `CST_0x100`"},
        EventCase{"ProceedingFromDialtone", ISDN_EVENT_PROCEEDING, OK, DIALTONE, 0, DIALING, 0, 0, 0, ""},
        EventCase{"ProceedingFromIdle", ISDN_EVENT_PROCEEDING, OK, IDLE, 0, DIALING, 0, 0, 0,
                  "PROCEEDING from `CST_0x1`"},
        EventCase{"ProceedingFromDialing", ISDN_EVENT_PROCEEDING, OK, DIALING, 0, PROCEEDING, 0, 0, 0, ""},
        EventCase{"ProceedingFromOffering", ISDN_EVENT_PROCEEDING, OK, OFFERING, 0, OFFERING, 0, 0, 0,
                  "illegal event `ISDN_EV_0x8000004`"},
        EventCase{"ConnectFromDisconnected", ISDN_EVENT_CONNECT, OK, DISCONNECTED, 0, DISCONNECTED, 1, 0, 0,
                  "skip CONNECTED from `CST_0x4000`"},
        EventCase{"ConnectFromIdle", ISDN_EVENT_CONNECT, OK, IDLE, 0, IDLE, 0, 0, 0,
                  "illegal event `ISDN_EV_0x8000100`"},
        EventCase{"ConnectNotOutgoing", ISDN_EVENT_CONNECT, OK, DIALING, 0, DIALING, 0, 0, 0,
                  "The call wasn't marked as outgoing!"},
        EventCase{"DisconnectConnected", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_BUSY, CONNECTED, VCF_ACTIVE,
                  HANGUP, 0, 1, LINEDISCONNECTMODE_BUSY, ""},
        EventCase{"DisconnectConnectedTimeout", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_TIMEOUT, CONNECTED,
                  VCF_ACTIVE, HANGUP, 0, 1, LINEDISCONNECTMODE_NOANSWER,
                  "TIMEOUT during `CST_0x10000000` ignored"},
        EventCase{"DisconnectDrop", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_REJECT, DROP, 0, DROP, 0, 0,
                  LINEDISCONNECTMODE_REJECT, ""},
        EventCase{"DisconnectDropTimeout", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_TIMEOUT, DROP, 0, DROP, 0, 0,
                  LINEDISCONNECTMODE_NOANSWER, "TIMEOUT during `CST_0x20000000` ignored"},
        EventCase{"DisconnectOffering", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL, OFFERING, 0, HANGUP, 0, 1,
                  LINEDISCONNECTMODE_NOANSWER, "Line 1 ==> TIMEOUT"},
        EventCase{"DisconnectAccepted", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL, ACCEPTED, 0, HANGUP, 0, 1,
                  LINEDISCONNECTMODE_NOANSWER, ""},
        EventCase{"DisconnectDialing", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_BUSY, DIALING, 0, HANGUP, 0, 0,
                  LINEDISCONNECTMODE_NOANSWER, ""},
        EventCase{"DisconnectIdle", ISDN_EVENT_DISCONNECT, OK, IDLE, 0, IDLE, 0, 0, 0,
                  "Make sure that a pending call is not signaled."},
        EventCase{"DisconnectHangup", ISDN_EVENT_DISCONNECT, OK, HANGUP, 0, HANGUP, 0, 0, 0, ""},
        EventCase{"DisconnectOther", ISDN_EVENT_DISCONNECT, ISDN_CAUSE_CONGESTION, BUSY, 0, HANGUP, 0, 1,
                  LINEDISCONNECTMODE_CONGESTION, "Check the CallState!"},
        EventCase{"IdleOffering", ISDN_EVENT_IDLE, OK, OFFERING, 0, IDLE, 0, 0, 0, "Which new CST?"},
        EventCase{"IdleAccepted", ISDN_EVENT_IDLE, OK, ACCEPTED, 0, DISCONNECTED, 0, 1, 0, "Call fails"},
        EventCase{"IdleDialingOutgoing", ISDN_EVENT_IDLE, OK, DIALING, VCF_OUTGOING, DISCONNECTED, 0, 0, 0,
                  "CompleteCmMakeCall unsuccessfully"},
        EventCase{"IdleDialtone", ISDN_EVENT_IDLE, OK, DIALTONE, VCF_OUTGOING, DISCONNECTED, 0, 0, 0,
                  "Missing implementation"},
        EventCase{"IdleHangupNotOutgoing", ISDN_EVENT_IDLE, OK, HANGUP, 0, DISCONNECTED, 0, 0, 0,
                  "The call wasn't marked as outgoing!"},
        EventCase{"IdleDisconnected", ISDN_EVENT_IDLE, OK, DISCONNECTED, 0, IDLE, 0, 0, 0, ""},
        EventCase{"IdleDrop", ISDN_EVENT_IDLE, OK, DROP, 0, IDLE, 0, 0, 0, ""},
        EventCase{"IdleConnected", ISDN_EVENT_IDLE, OK, CONNECTED, 0, CONNECTED, 0, 0, 0,
                  "Missing implementation"},
        EventCase{"AlertChangesNothing", ISDN_EVENT_ALERT, OK, DIALING, 0, DIALING, 0, 0, 0, ""},
        EventCase{"DialtoneChangesNothing", ISDN_EVENT_DIALTONE, OK, DIALTONE, 0, DIALTONE, 0, 0, 0, ""}),
    [](const testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

// The clearing arrives while the call is still DIALING, so the link goes to HANGUP and records
// NOANSWER despite the BUSY cause. The idle that follows then finds an outgoing call that never
// connected, completes the make-call with a failure and leaves the link DISCONNECTED.
TEST_F(ProxyTest, IdleOfAnOutgoingCallFailsTheMakeCall) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    ASSERT_EQ(proxy().makeCall(vc, TapiProxy::MakeCall{}), NDIS_STATUS_PENDING);
    TapiLink* l = static_cast<TapiLink*>(vc->context);
    lower().post(l->lineNo, ISDN_EVENT_DIALING);
    lower().hangUp(l->lineNo, ISDN_CAUSE_BUSY);
    lower().pump();
    EXPECT_EQ(l->DiscMode, LINEDISCONNECTMODE_NOANSWER);
    ASSERT_EQ(proxy().count(Ev::MakeCallComplete), 1u);
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(l->CallState, LINECALLSTATE_DISCONNECTED);
    // No closeCall comes first, since the call was never established. Deleting the VC is what
    // takes the link from DISCONNECTED back to IDLE.
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(l->DevState, LINEDEVSTATE_DISCONNECTED);
}

// The caller hangs up after the client accepted and before the connect: the
// line below only goes idle. The client hears of it, closes, and the line
// takes calls again.
TEST_F(ProxyTest, AcceptedCallClearedBeforeTheConnectIsToldToTheClient) {
    openWithSaps();
    connAttr attr{};
    attr.speed = attr.speedBack = 0x0500001B;
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;
    uint32_t answer = 0;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    ASSERT_EQ(answer, ISDN_CAUSE_OK);
    CoVc* vc = proxy().lastIncomingVc();
    ASSERT_NE(vc, nullptr);
    ASSERT_TRUE(vc->incomingPending);
    proxy().completeIncoming(vc, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(link(0)->CallState, LINECALLSTATE_ACCEPTED);
    // No DISCONNECT precedes this IDLE, so the idle handling for ACCEPTED is the only place from
    // which the client can be told.
    lower().post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    lower().pump();
    ASSERT_EQ(proxy().count(Ev::IncomingCloseCall), 1u);
    EXPECT_EQ(proxy().last(Ev::IncomingCloseCall)->status, NDIS_STATUS_SUCCESS);
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    // The VC of an incoming call belongs to the call manager, which deletes it when the close
    // completes. That is why no deleteVc follows here, unlike in the outgoing tests.
    EXPECT_TRUE(vc->deleted);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(link(0)->VcFlags, 0u);
    EXPECT_EQ(link(0)->NdisVcHandle, nullptr);
}

// An accept the layer below refused tore the call down already: the line
// going idle afterwards does not tell the client a second time.
TEST_F(ProxyTest, RefusedAcceptThenIdleTellsTheClientOnce) {
    openWithSaps();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    uint32_t answer = 0;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    CoVc* vc = proxy().lastIncomingVc();
    ASSERT_NE(vc, nullptr);
    // Queued before the client answers, because the accept goes down from within completeIncoming.
    lower().queueResult(Entry::Accept, LAYER_BAD_STATE);
    proxy().completeIncoming(vc, NDIS_STATUS_SUCCESS);
    // The link stays in ACCEPTED although the client has already been told. This is the same state
    // in which the previous test expects an IDLE to tell the client, so the state alone cannot
    // decide whether another indication is due.
    ASSERT_EQ(link(0)->CallState, LINECALLSTATE_ACCEPTED);
    ASSERT_EQ(proxy().count(Ev::IncomingCloseCall), 1u);
    lower().post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    lower().pump();
    EXPECT_EQ(proxy().count(Ev::IncomingCloseCall), 1u);
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_TRUE(vc->deleted);
    EXPECT_EQ(link(0)->VcFlags, 0u);
}

// The client pended an offer and has not answered when the caller hangs up:
// the line below only goes idle. The client hears of it; whether it closes
// the call or refuses the offer, the call manager's VC goes and the line
// takes the next ring.
TEST_F(ProxyTest, PendedOfferWhoseCallerLeftIsToldToTheClient) {
    openWithSaps();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "client refuses" : "client closes");
        // The counter runs on through both passes, so each pass compares against its own starting
        // value.
        const size_t teardowns = proxy().count(Ev::IncomingCloseCall);
        uint32_t answer = 0;
        lower().ring(0, attr, "4711", "12345", &answer);
        lower().pump();
        ASSERT_EQ(answer, ISDN_CAUSE_OK);
        CoVc* vc = proxy().lastIncomingVc();
        ASSERT_NE(vc, nullptr);
        ASSERT_TRUE(vc->incomingPending);
        // The IdleOffering row has no pended offer behind it and expects no close-call. Here the
        // client still holds the offer, so the same event in the same state must reach it.
        lower().post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
        lower().pump();
        ASSERT_EQ(proxy().count(Ev::IncomingCloseCall), teardowns + 1);
        if (refuse)
            proxy().completeIncoming(vc, NDIS_STATUS_FAILURE);
        else
            proxy().closeCall(vc);
        lower().pump();
        EXPECT_TRUE(vc->deleted);
        EXPECT_EQ(link(0)->CallState, LINECALLSTATE_IDLE);
        EXPECT_EQ(link(0)->VcFlags, 0u);
        EXPECT_EQ(link(0)->NdisVcHandle, nullptr);
        // The line has just been released, and a ring 9 s after a release is refused while one at
        // 11 s is taken. Without this step the next pass, or the ring after the loop, would be
        // rejected.
        advanceSeconds(11);
    }
    uint32_t answer = 0;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
}

TEST_F(ProxyTest, IdleWithSendsOutstandingIsTraced) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // Has to come before the send; otherwise the frame would be completed by itself and nothing
    // would be outstanding when the line goes idle.
    lower().setAutoSendDone(false);
    proxy().send(vc, proxy().makePacket({std::vector<uint8_t>(10, 1)}));
    // DROP is forced without closing the call, so that the IDLE takes the link to IDLE while the
    // layer below still holds the frame.
    link(line)->CallState = LINECALLSTATE_DROP;
    IsdnEvent idle{};
    idle.event = ISDN_EVENT_IDLE;
    idle.cause = ISDN_CAUSE_NORMAL;
    tapiCallbackHandler(&idle, link(line));
    EXPECT_TRUE(trace().contains("IDLE before SEND_DONE"));
    // The frame comes back after the drop and fails.
    lower().completeSend(line, ISDN_CAUSE_SHUTDOWN);
    lower().pump();
    ASSERT_EQ(proxy().sendCompletions.size(), 1u);
    EXPECT_EQ(proxy().sendCompletions[0].status, NDIS_STATUS_FAILURE);
    // The VC is deleted only after the late completion has handed the packet back to the client.
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

TEST_F(ProxyTest, ReassignOutOfServiceAndCharging) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    TapiLink* l = link(line);
    // The last argument is the value carried by the event, and it ends up as the number of
    // charging units.
    lower().post(line, ISDN_EVENT_CHARGING, OK, 17);
    lower().pump();
    EXPECT_EQ(l->ChargingUnits, 17u);
    // A facility element longer than the charging data keeps its first 84 bytes.
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_FACILITY;
    // For this event the cause field holds the number of bytes that follow. Byte i is filled with
    // i + 1, so when 100 bytes are cut to 84 the last one kept, at index 83, holds 84.
    ev.cause = 100;
    for (size_t i = 0; i < 100; ++i)
        isdnEventBytes(&ev)[ISDN_EVENT_VALUE_OFFSET + i] = uint8_t(i + 1);
    lower().post(line, ev);
    lower().pump();
    EXPECT_EQ(l->ChargingDataLength, 84u);
    EXPECT_EQ(l->ChargingData[83], 84);
    connAttr attr{};
    lower().reassign(line, attr, ISDN_CAUSE_OUT_OF_SERVICE);
    lower().pump();
    EXPECT_EQ(l->DevState, LINEDEVSTATE_OUTOFSERVICE);
    // A speed code beyond the table stops the update.
    attr.speed = 0x0500003A;
    // This code is a good one, 9600 in the Translate rows. The receive speed must still stay as it
    // was, because the bad transmit code ends the update before either speed is stored.
    attr.speedBack = 0x05000010;
    // Taken after the out-of-service reassign, so the comparison covers the second reassign alone.
    uint32_t tx = l->LinkSpeedTx, rx = l->LinkSpeedRx;
    lower().reassign(line, attr);
    lower().pump();
    EXPECT_EQ(l->LinkSpeedTx, tx);
    EXPECT_EQ(l->LinkSpeedRx, rx);
    EXPECT_TRUE(trace().contains("GetSpeedRate - illegal speed parameter 0x500003a"));
    proxy().closeCall(vc);
    lower().pump();
    proxy().deleteVc(vc);
}

TEST_F(ProxyTest, HandlerRefusesMissingRecords) {
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_DIALING;
    tapiCallbackHandler(nullptr, link(0));
    EXPECT_TRUE(trace().contains("tapiCallbackHandler - (Null) Parameter(s) !!"));
    tapiCallbackHandler(&ev, nullptr);
    EXPECT_TRUE(trace().contains("tapiCallbackHandler - (NULL) Link/Adapter Structure"));
    // The adapter was not opened in this test, so the link still has its zero state, which is not
    // LINECALLSTATE_IDLE. A DIALING event that got through would have changed it.
    EXPECT_EQ(link(0)->CallState, 0u);
}

// ---- the ring rule
// ------------------------------------------------------------------------------------------

TEST_F(ProxyTest, RingRefusedOnABusyOrReservedLine) {
    openWithSaps();
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    struct {
        uint32_t state, flags;
    } cases[] = {{LINECALLSTATE_CONNECTED, 0},
                 {LINECALLSTATE_DISCONNECTED, 0},
                 {LINECALLSTATE_IDLE, VCF_RESERVED},
                 {LINECALLSTATE_IDLE, VCF_BOUND}};
    // The first two cases are refused for their call state, the last two for a flag on an idle
    // line. The early-ring rule plays no part, as this line has not been released yet. A refusal
    // must also leave state and flags exactly as they were.
    for (auto& c : cases) {
        link(0)->CallState = c.state;
        link(0)->VcFlags = c.flags;
        uint32_t answer = 0;
        lower().ring(0, attr, "1", "2", &answer);
        lower().pump();
        EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
        EXPECT_EQ(link(0)->CallState, c.state);
        EXPECT_EQ(link(0)->VcFlags, c.flags);
    }
    EXPECT_EQ(proxy().count(Ev::IncomingCall), 0u);
    link(0)->CallState = LINECALLSTATE_IDLE;
    link(0)->VcFlags = 0;
}

// A lastRelease of 0 means that no release has happened, not a release at time zero, so the
// waiting time does not apply to the first ring. Closing the call stores a real time, and from
// then on the rule counts.
TEST_F(ProxyTest, LineThatNeverReleasedTakesItsFirstRingAtOnce) {
    openWithSaps();
    EXPECT_EQ(link(0)->lastRelease, 0);
    uint32_t answer = 1;
    connectIncoming(0, &answer);
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_CONNECTED);
    CoVc* vc = proxy().lastIncomingVc();
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_TRUE(vc->deleted);
    EXPECT_NE(link(0)->lastRelease, 0);
}

// ---- call translation
// ----------------------------------------------------------------------------------------

struct TranslateCase {
    // Holds the bearer capability and the two speed codes of an offer, then the expected media
    // mode and the rates in bits per second. The link speed is the lower of the two directions:
    // 1200 out and 75 back give 75.
    uint32_t bc;
    uint32_t speed, speedBack;
    uint32_t media;
    uint32_t tx, rx, link;
};

class Translate : public ProxyTest, public testing::WithParamInterface<TranslateCase> {};

// Calls the translation directly, without opening the adapter or ringing the line. The bearer mode
// is DATA in every row, voice included, and the calling number of the event becomes the number to
// dial.
TEST_P(Translate, OfferGivesModesAndSpeeds) {
    const TranslateCase& c = GetParam();
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_RING;
    ev.attr.bearerCaps = c.bc;
    ev.attr.speed = c.speed;
    ev.attr.speedBack = c.speedBack;
    isdnNumberSet(&ev.numberA, "0815", nullptr);
    tapiTranslate(link(0), &ev);
    EXPECT_EQ(link(0)->MediaMode, c.media);
    EXPECT_EQ(link(0)->BearerMode, LINEBEARERMODE_DATA);
    EXPECT_EQ(link(0)->LinkSpeedTx, c.tx);
    EXPECT_EQ(link(0)->LinkSpeedRx, c.rx);
    EXPECT_EQ(link(0)->LinkSpeed, c.link);
    EXPECT_STREQ(link(0)->dialNumber.number, "0815");
    EXPECT_EQ(link(0)->attr.bearerCaps, c.bc);
    // Compares two truth values, so the trace must appear for an unknown media mode and must be
    // absent for a known one.
    EXPECT_EQ(trace().contains("unsupported MediaMode"), c.media == LINEMEDIAMODE_UNKNOWN);
}

// A speed code does not always stand for one rate: 0x05000001 gives 3100 in both directions of the
// voice row, but as the return speed beside 0x05000015 it gives 56000. Voice and BTX both end in
// media mode 0x2, TAPI's unknown mode, and are the rows that expect the trace about an unsupported
// mode.
INSTANTIATE_TEST_SUITE_P(
    Proxy, Translate,
    testing::Values(TranslateCase{ISDN_BC_DATA, 0x0500001B, 0x0500001B, 0x100, 64000, 64000, 64000},
                    TranslateCase{ISDN_BC_MODEM, 0x05000015, 0x05000001, 0x100, 56000, 56000, 56000},
                    TranslateCase{ISDN_BC_MODEM, 0x0500000A, 0x05000005, 0x100, 1200, 75, 75},
                    TranslateCase{ISDN_BC_V110, 0x05000010, 0x05000010, 0x100, 9600, 9600, 9600},
                    TranslateCase{ISDN_BC_GSM, 0x05000010, 0x05000010, 0x100, 9600, 9600, 9600},
                    TranslateCase{ISDN_BC_V120, 0x0500001B, 0x0500001B, 0x100, 64000, 64000, 64000},
                    TranslateCase{ISDN_BC_FAX3, 0x05000010, 0x05000010, 0x20, 9600, 9600, 9600},
                    TranslateCase{ISDN_BC_FAX4, 0x0500001B, 0x0500001B, 0x80, 64000, 64000, 64000},
                    TranslateCase{ISDN_BC_BTX2, 0x0500001B, 0x0500001B, 0x400, 64000, 64000, 64000},
                    TranslateCase{ISDN_BC_VOICE, 0x05000001, 0x05000001, 0x2, 3100, 3100, 3100},
                    TranslateCase{ISDN_BC_BTX, 0x0500003F, 0x0500003F, 0x2, 0, 0, 0}));
