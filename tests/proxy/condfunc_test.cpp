// The call manager of the TAPI-proxy address family: address family, SAPs,
// VCs and their lines, make-call checks and results, close-call and
// incoming-call completion by call state, VC activation outcomes and the
// incoming call's parameter block.
#include "proxy_fixture.h"

#include <cstring>

// ---- address family and SAPs -----------------------------------------------------------------------

TEST_F(ProxyTest, SecondOpenOfTheAddressFamilyFails) {
    // Seeded with a non-zero value, so the check after openAf shows that opening the address
    // family clears the adapter's counters and does not merely find them at zero.
    adapter_->stats.TotalMakeCalls = 5;
    openAf();
    EXPECT_EQ(adapter_->stats.TotalMakeCalls, 0u);
    NDIS_HANDLE first = adapter_->NdisAfHandle;
    EXPECT_NE(first, nullptr);
    NDIS_HANDLE ctx = nullptr;
    // The entry point is called directly with a handle, 0x1234, that differs from the one in use.
    // If the refused open overwrote NdisAfHandle, the comparison with first below would show it.
    EXPECT_EQ(ProtocolCmOpenAf(adapter_, nullptr, reinterpret_cast<NDIS_HANDLE>(0x1234), &ctx),
              NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> Attempting to open AF again!"));
    EXPECT_EQ(adapter_->NdisAfHandle, first);
    // The close reports PENDING, but the handle must already be gone when it returns. The counters
    // it traces are zero because the open cleared the 5 set at the start.
    EXPECT_EQ(proxy().closeAf(), NDIS_STATUS_PENDING);
    EXPECT_EQ(adapter_->NdisAfHandle, nullptr);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> TotalMakeCalls=0, TotalAnswers=0"));
}

TEST_F(ProxyTest, SapRegistrationChecks) {
    openAf();
    NDIS_STATUS st;
    // Wrong length or type: refused, the line stays without SAP.
    proxy().registerSap(0, 0, LINEMEDIAMODE_DIGITALDATA, &st, AF_TAPI_SAP_TYPE, 16);
    EXPECT_EQ(st, NDIS_STATUS_INVALID_SAP);
    // Each of the two calls spoils one field: the one above has the right type with length 16,
    // this one a wrong type with length 12. Both must give the same status and leave the line's
    // handle and device state untouched.
    proxy().registerSap(0, 0, LINEMEDIAMODE_DIGITALDATA, &st, 0x1234, 12);
    EXPECT_EQ(st, NDIS_STATUS_INVALID_SAP);
    EXPECT_EQ(link(0)->NdisSapHandle, nullptr);
    EXPECT_EQ(link(0)->DevState, 0u);
    // A line the adapter does not have.
    proxy().registerSap(5, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_TAPI_NODRIVER);
    // The first SAP takes the line: IDLE, INSERVICE, INUSEZERO, listening.
    link(0)->stats.TotalMakeCalls = 9;
    // The address ID 7 differs from the 0 used elsewhere, so SapAddressID below must really come
    // from this registration.
    auto* s = proxy().registerSap(0, 7, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    // The context handed back for a SAP is the line itself. That is why a later test can pass
    // link(0) straight to ProtocolCmDeregisterSap.
    EXPECT_EQ(s->context, link(0));
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(link(0)->DevState, LINEDEVSTATE_INSERVICE);
    EXPECT_EQ(link(0)->AddrState, LINEADDRESSSTATE_INUSEZERO);
    EXPECT_EQ(link(0)->SapAddressID, 7u);
    EXPECT_EQ(link(0)->linkInfo.MaxSendFrameSize, 1500u);
    // The 9 set before the registration is gone: taking the line clears its own counters, as
    // opening the address family clears the adapter's.
    EXPECT_EQ(link(0)->stats.TotalMakeCalls, 0u);
    EXPECT_EQ(lower().callsOf(Entry::Listen).size(), 1u);
    // A second SAP on the same line.
    proxy().registerSap(0, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_INVALID_DATA);
    // Listening refused below: no SAP, resources.
    lower().queueResult(Entry::Listen, 2);
    proxy().registerSap(1, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(link(1)->NdisSapHandle, nullptr);
    EXPECT_TRUE(trace().contains("ProtocolCmRegisterSap - Line 1 ==> Listen failed !"));
}

TEST_F(ProxyTest, DeregisterSapWhenIdleStopsListening) {
    openAf();
    auto* s = sap(0);
    // With no call on the line the SAP is released within the call, so the status is SUCCESS and
    // no later completion is needed. Compare the next test, where a call is up and the status is
    // PENDING.
    EXPECT_EQ(proxy().deregisterSap(s), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(link(0)->NdisSapHandle, nullptr);
    auto listens = lower().callsOf(Entry::Listen);
    // One Listen comes from registering the SAP and one from removing it. Listening is stopped by
    // another Listen whose callback handler is null, not by an entry of its own.
    ASSERT_EQ(listens.size(), 2u);
    EXPECT_EQ(listens[1].cb.cbHandler, nullptr);
}

TEST_F(ProxyTest, DeregisterSapDuringACallCompletesWhenTheLineIsReleased) {
    openAf();
    // connectOutgoing picks the line and reports it through its argument, so both lines get a SAP
    // beforehand and the array finds the one that belongs to the chosen line.
    platform::CoSap* saps[2] = {sap(0), sap(1)};
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // The line still carries a call, so the deregistration is only noted in VCF_SAP_CLOSING and
    // finished later, when the VC is deleted.
    EXPECT_EQ(proxy().deregisterSap(saps[line]), NDIS_STATUS_PENDING);
    EXPECT_TRUE(link(line)->VcFlags & VCF_SAP_CLOSING);
    proxy().closeCall(vc);
    lower().pump();
    // Ending the call is not enough. The line counts as released when its VC is deleted, and until
    // then the client must not be told that the SAP is gone.
    EXPECT_EQ(proxy().count(Ev::DeregisterSapComplete), 0u);
    // Counted just before the delete, so that the difference checked below belongs to deleteVc
    // alone.
    size_t listens = lower().callsOf(Entry::Listen).size();
    ASSERT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(proxy().count(Ev::DeregisterSapComplete), 1u);
    EXPECT_FALSE(saps[line]->registered);
    EXPECT_EQ(link(line)->NdisSapHandle, nullptr);
    EXPECT_FALSE(link(line)->VcFlags & VCF_SAP_CLOSING);
    auto all = lower().callsOf(Entry::Listen);
    ASSERT_EQ(all.size(), listens + 1);
    EXPECT_EQ(all.back().cb.cbHandler, nullptr); // stopped, not restarted
}

TEST_F(ProxyTest, SapRegisteredDuringACallListensWhenTheLineIsReleased) {
    openAf();
    sap(0);
    sap(1);
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // The client drops its SAP and registers it again while the call is up.
    link(line)->NdisSapHandle = nullptr;
    NDIS_STATUS st;
    size_t listens = lower().callsOf(Entry::Listen).size();
    // A first SAP on an idle line sets the call state to IDLE and starts listening. Here a call is
    // up, so the registration must succeed without doing either: the state stays CONNECTED and the
    // number of Listen calls does not change.
    proxy().registerSap(line, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(lower().callsOf(Entry::Listen).size(), listens);
    EXPECT_EQ(link(line)->CallState, LINECALLSTATE_CONNECTED);
    proxy().closeCall(vc);
    lower().pump();
    ASSERT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    auto all = lower().callsOf(Entry::Listen);
    // Exactly one Listen is made up for when the VC goes. Its handler is set, unlike the stopping
    // Listen in the deregistration test, so the line really takes rings for the new SAP.
    ASSERT_EQ(all.size(), listens + 1);
    EXPECT_NE(all.back().cb.cbHandler, nullptr);
}

TEST_F(ProxyTest, SapRegisteredDuringACallListensForItsOwnMediaModes) {
    openAf();
    sap(0, LINEMEDIAMODE_G4FAX);
    sap(1, LINEMEDIAMODE_G4FAX);
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // The fax SAP goes and a data SAP comes while the call is up.
    link(line)->NdisSapHandle = nullptr;
    NDIS_STATUS st;
    // The Listen made at release must use the media modes of this registration. If the line kept
    // the modes of the SAP it had when the call began, the mask at the end would still ask for fax
    // 4.
    proxy().registerSap(line, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
    proxy().closeCall(vc);
    lower().pump();
    ASSERT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    auto all = lower().callsOf(Entry::Listen);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().line, lineId(line));
    // Data, GSM, V.110, V.120 besides modem and fax 3; no fax 4.
    EXPECT_EQ(all.back().listenCaps, 0xB43u);
}

// ---- VCs and lines
// -----------------------------------------------------------------------------------------

TEST_F(ProxyTest, ClientVcsTakeTheHighestFreeLine) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* a = proxy().createVc(&st);
    CoVc* b = proxy().createVc(&st);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->context, link(1));
    EXPECT_EQ(b->context, link(0));
    EXPECT_EQ(proxy().createVc(&st), nullptr);
    EXPECT_EQ(st, NDIS_STATUS_VC_NOT_AVAILABLE);
    EXPECT_TRUE(trace().contains("Adapter 3 ==> no channel available"));
    EXPECT_EQ(proxy().deleteVc(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(proxy().deleteVc(b), NDIS_STATUS_SUCCESS);
    // Deleting a VC must clear every flag on its line. A flag left over would keep the line from
    // being handed out or from taking a ring later.
    EXPECT_EQ(link(0)->VcFlags, 0u);
    // A line the IDI layer reports busy, and a line without SAP, are skipped.
    stubUnavailableLines().insert(lineId(1));
    CoVc* c = proxy().createVc(&st);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->context, link(0));
    proxy().deleteVc(c);
    ProtocolCmDeregisterSap(link(0));
    link(0)->DevState = 0;
    EXPECT_EQ(proxy().createVc(&st), nullptr);
    EXPECT_TRUE(trace().contains("Adapter 3 Line 0 ==> Device not initialized"));
}

TEST_F(ProxyTest, ReleasingAConnectedVcIsNotAccepted) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // A snapshot to compare with after the refusal: a refused release must leave flags, VC handle
    // and call state as they were, because the call goes on.
    uint32_t flags = link(line)->VcFlags;
    // The order a client must keep is close-call first, then the release of the VC. The same
    // deleteVc succeeds below once the close has run its course.
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(link(line)->VcFlags, flags);
    EXPECT_EQ(link(line)->NdisVcHandle, vc);
    EXPECT_EQ(link(line)->CallState, LINECALLSTATE_CONNECTED);
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

TEST_F(ProxyTest, AMakeCallForAnotherLineReservesIt) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st); // line 1
    ASSERT_EQ(vc->context, link(1));
    TapiProxy::MakeCall call;
    call.lineId = 0;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    // A reservation is kept in two places: the calling line stores the number of the line it
    // reserved, with -1 for none, and the reserved line carries VCF_RESERVED. Both must be changed
    // together.
    EXPECT_EQ(link(1)->ReserveLine, 0);
    EXPECT_TRUE(link(0)->VcFlags & VCF_RESERVED);
    // The reserved line is taken only when no other line is free.
    CoVc* second = proxy().createVc(&st);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->context, link(0));
    EXPECT_TRUE(trace().contains("Adapter 3 Line 0 ==> Use a reserved line"));
    proxy().deleteVc(second);
    // A ring on the reserved line is refused.
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "1", "2", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    // The call fails; releasing its VC frees the reservation.
    lower().hangUp(1, ISDN_CAUSE_BUSY);
    lower().pump();
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(link(1)->CallState, LINECALLSTATE_DISCONNECTED);
    ASSERT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(link(0)->VcFlags & VCF_RESERVED);
    EXPECT_EQ(link(1)->ReserveLine, -1);
    EXPECT_EQ(link(1)->CallState, LINECALLSTATE_IDLE);
}

// Three lines are the least that let a VC on one line name two different other lines in turn.
class ThreeLines : public ProxyTest {
  protected:
    // gtest constructs the fixture before it calls SetUp, so the sizes are in place by then.
    ThreeLines() {
        lines_ = 3;
        cardChannels_ = {3};
    }
};

// Calls on one client VC that name other lines: each make-call reserves the
// line it names and gives up the one an earlier call reserved, so that no
// line stays reserved (refusing every ring) once the VC is deleted.
TEST_F(ThreeLines, AnotherMakeCallOnTheVcGivesUpTheEarlierReservation) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    ASSERT_EQ(vc->context, link(2));
    TapiLink* l = link(2);
    // The targets cover three steps: 0 makes the first reservation, 1 replaces it, and the second
    // 1 names the line that is already held, which must stay reserved and not be freed by its own
    // replacement.
    for (uint32_t target : {0u, 1u, 1u}) {
        SCOPED_TRACE(target);
        TapiProxy::MakeCall call;
        call.lineId = target;
        ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
        EXPECT_EQ(l->ReserveLine, int32_t(target));
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ((link(i)->VcFlags & VCF_RESERVED) != 0, i == target) << "line " << i;
        // The call is taken to CONNECTED and back to IDLE in each round, because a make-call on a
        // line that is not IDLE is refused and the next target would never be tried. The VC itself
        // stays, and so does its reservation.
        lower().post(2, ISDN_EVENT_DIALING);
        lower().connect(2);
        lower().pump();
        ASSERT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
        proxy().closeCall(vc);
        lower().pump();
        ASSERT_EQ(l->CallState, LINECALLSTATE_IDLE);
    }
    EXPECT_TRUE(trace().contains("Adapter 3 Line 2 ==> Overwrite reserved line 0"));
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(trace().contains("VC not reserved"));
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(link(i)->VcFlags, 0u) << "line " << i;
    // The line reserved first takes a ring again.
    proxy().incomingAnswer = IncomingAnswer::Accept;
    uint32_t answer = 0;
    CoVc* in = connectIncoming(0, &answer);
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_CONNECTED);
    proxy().closeCall(in);
    lower().pump();
    // The test does not delete this VC. For an incoming call the VC is created by the call
    // manager, which also deletes it once the closed call is idle.
    EXPECT_TRUE(in->deleted);
}

// ---- make-call -------------------------------------------------------------------------------------------

TEST_F(ProxyTest, MakeCallChecksInTheirOrder) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    // One call record is changed step by step, so each refusal is caused by the fields altered
    // since the last one.
    TapiProxy::MakeCall call;
    // An empty address wins over a bad bearer mode.
    call.dest = u"";
    call.bearerMode = 0x40000;
    // All the refusals in this test return NOT_SUPPORTED, so the status cannot tell which check
    // failed. The trace text does, and with two bad fields at once it also shows which check comes
    // first.
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("empty destination address"));
    // A good address is converted before the bad bearer mode is reported.
    call.dest = u"0815";
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("Invalid bearer mode 0x40000"));
    // The number is already stored in the line although the call was refused, which shows that the
    // address is converted before the bearer mode is examined.
    EXPECT_STREQ(l->dialNumber.number, "0815");
    // With the bearer mode repaired, the media mode is the next check to fail. It is repaired in
    // turn below, which leaves the letters in 12ab as the one remaining fault.
    call.bearerMode = LINEBEARERMODE_DATA;
    call.mediaMode = 0x40000;
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("Invalid media mode 0x40000"));
    call.mediaMode = LINEMEDIAMODE_DIGITALDATA;
    call.dest = u"12ab";
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("MakeCall - invalid destination address '12ab'"));
    // None of the four refused calls may reach the layer below or mark the line as outgoing. A
    // line left in another state than IDLE would refuse the next valid make-call.
    EXPECT_TRUE(lower().callsOf(Entry::Dial).empty());
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_FALSE(l->VcFlags & VCF_OUTGOING);
}

TEST_F(ProxyTest, MakeCallParameterBlockIsCheckedBeforeUse) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    TapiProxy::MakeCall call;
    // A media-specific part too short for the make-call record.
    call.claimedSpecificLength = 20;
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    // A destination that runs past the media-specific part.
    call.claimedSpecificLength = 0;
    call.claimedDestLength = 4000;
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    // The lengths come from the client's parameter block, so they must be checked before anything
    // is read through them and before a number is dialled. Neither call gets as far as Dial.
    EXPECT_TRUE(lower().callsOf(Entry::Dial).empty());
    EXPECT_TRUE(trace().contains("malformed call parameters"));
}

TEST_F(ProxyTest, MakeCallReadsATapiPartOffItsAlignment) {
    // Every trace is on: the dump of the outgoing parameters reads the TAPI
    // part too.
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    TapiProxy::MakeCall call;
    // Places the TAPI part at an address that does not fit its type's alignment. The call must
    // still go through with the right number and rate, and the trace merely notes the missing
    // alignment.
    call.misalignedSpecific = true;
    call.dest = u"0301234";
    call.maxRate = 56000;
    // Naming the VC's own line keeps reservations out of this test, hence the -1 expected in
    // ReserveLine below.
    call.lineId = l->lineNo;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    auto dials = lower().callsOf(Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_STREQ(dials[0].number.number, "0301234");
    EXPECT_EQ(dials[0].attr.speed, 0x05000019u);
    EXPECT_EQ(l->ReserveLine, -1);
    EXPECT_TRUE(trace().contains("Pointer alignment is missing"));
    lower().hangUp(l->lineNo);
    lower().pump();
    proxy().deleteVc(vc);
}

TEST_F(ProxyTest, MakeCallTakesRateAndVoiceFromTheLineCallParameters) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    TapiProxy::MakeCall call;
    // The rate is asked for in bits per second. It reaches the layer below as the speed code
    // 0x05000019, while the line keeps the plain 56000 in LinkSpeedTx.
    call.maxRate = 56000;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    auto dials = lower().callsOf(Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_EQ(dials[0].attr.speed, 0x05000019u);
    EXPECT_EQ(l->LinkSpeedTx, 56000u);
    // The line holds a pointer to the client's own parameter block, not a copy, so the block has
    // to stay valid for as long as the line refers to it.
    EXPECT_EQ(l->outCallParams, proxy().callParameters(vc));
    EXPECT_EQ(l->stats.TotalMakeCalls, 1u);
    EXPECT_EQ(adapter_->stats.TotalMakeCalls, 1u);
    // A second make-call on the busy line.
    EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_TRUE(trace().contains("CALL request in non IDLE state"));
    lower().hangUp(l->lineNo);
    lower().pump();
    proxy().deleteVc(vc);

    CoVc* voice = proxy().createVc(&st);
    TapiProxy::MakeCall v;
    // Bearer and media mode decide what is dialled: voice with interactive voice must give the
    // voice bearer and the transparent speech protocol, and also a speed code other than the one
    // for 56000.
    v.bearerMode = LINEBEARERMODE_VOICE;
    v.mediaMode = LINEMEDIAMODE_INTERACTIVEVOICE;
    v.lineId = static_cast<TapiLink*>(voice->context)->lineNo;
    advanceSeconds(11);
    ASSERT_EQ(proxy().makeCall(voice, v), NDIS_STATUS_PENDING);
    dials = lower().callsOf(Entry::Dial);
    EXPECT_EQ(dials.back().attr.bearerCaps, ISDN_BC_VOICE);
    EXPECT_EQ(dials.back().attr.protocol, ISDN_PROTO_SPEECH_TRANSPARENT);
    EXPECT_EQ(dials.back().attr.speed, 0x05000001u);
    lower().hangUp(v.lineId);
    lower().pump();
    proxy().deleteVc(voice);
}

// Pairs a result code of Dial with the status the client gets and a piece of the trace. Results 3
// and 6 both become NOT_SUPPORTED, and 1 and 4 both RESOURCES, so the trace is needed to tell the
// branches apart.
struct DialResultCase {
    uint32_t result;
    NDIS_STATUS status;
    const char* trace;
};

class MakeCallDialResult : public ProxyTest, public testing::WithParamInterface<DialResultCase> {};

TEST_P(MakeCallDialResult, DialResultGivesStatus) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    lower().queueResult(Entry::Dial, GetParam().result);
    // The call fails within the make-call itself, so the status is returned directly and there is
    // no PENDING followed by a completion.
    EXPECT_EQ(proxy().makeCall(vc, TapiProxy::MakeCall{}), GetParam().status);
    EXPECT_TRUE(trace().contains(GetParam().trace)) << GetParam().trace;
    // A dial that was refused must leave no mark: the line is IDLE, the call is not counted, and
    // the VC can be released without a close-call.
    EXPECT_EQ(static_cast<TapiLink*>(vc->context)->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(adapter_->stats.TotalMakeCalls, 0u);
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, MakeCallDialResult,
    testing::Values(DialResultCase{1, NDIS_STATUS_RESOURCES, "not available for dialing"},
                    DialResultCase{3, NDIS_STATUS_NOT_SUPPORTED, "invalid destination address '12345'"},
                    DialResultCase{6, NDIS_STATUS_NOT_SUPPORTED, "invalid media mode"},
                    DialResultCase{4, NDIS_STATUS_RESOURCES, "dial '12345' failed"}));

TEST_F(ProxyTest, FailedActivationDropsTheCallOnceAndCompletesWithItsStatus) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    ASSERT_EQ(proxy().makeCall(vc, TapiProxy::MakeCall{}), NDIS_STATUS_PENDING);
    // Queued before the connect, because the VC is activated when the call connects and not when
    // it is dialled. By then the make-call has already returned PENDING, so the failure can reach
    // the client only through the completion.
    proxy().activateVcResults.push_back(NDIS_STATUS_RESOURCES);
    lower().post(l->lineNo, ISDN_EVENT_DIALING);
    lower().connect(l->lineNo);
    lower().pump();
    // The activation's own status is passed on to the client, not a general FAILURE.
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_RESOURCES);
    // One Disc, not two: the failed activation drops the call, and the events that follow from the
    // disconnect must not drop it again.
    EXPECT_EQ(lower().callsOf(Entry::Disc).size(), 1u);
    EXPECT_FALSE(l->VcFlags & VCF_ACTIVE);
    // The disconnect's IDLE finds DROP.
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
}

TEST_F(ProxyTest, ModemCallCompletesOnTheReassignment) {
    stubDefaultBearer() = ISDN_BC_MODEM;
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    TapiProxy::MakeCall call;
    call.mediaMode = LINEMEDIAMODE_DATAMODEM;
    call.bearerMode = LINEBEARERMODE_VOICE | LINEBEARERMODE_ALTSPEECHDATA;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    lower().post(l->lineNo, ISDN_EVENT_DIALING);
    lower().connect(l->lineNo);
    lower().pump();
    // For a modem call the connect from below is not the end of the set-up. The line stays in
    // DIALING and the make-call keeps waiting until the reassignment brings the negotiated speeds.
    EXPECT_EQ(l->CallState, LINECALLSTATE_DIALING);
    EXPECT_EQ(proxy().count(Ev::MakeCallComplete), 0u);
    EXPECT_EQ(lower().lentCount(l->lineNo), 13u);
    connAttr attr{};
    attr.speed = 0x05000015;     // 28800
    attr.speedBack = 0x05000025; // 33600
    attr.bearerCaps = ISDN_BC_MODEM;
    lower().reassign(l->lineNo, attr);
    lower().pump();
    EXPECT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
    // The two directions are kept apart. LinkSpeed takes the 33600 of the receiving side, which is
    // the faster one here.
    EXPECT_EQ(l->LinkSpeedTx, 28800u);
    EXPECT_EQ(l->LinkSpeedRx, 33600u);
    EXPECT_EQ(l->LinkSpeed, 33600u);
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_SUCCESS);
    // The flow specs carry the negotiated speeds.
    CO_CALL_PARAMETERS* p = proxy().callParameters(vc);
    // Flow specs count bytes per second while the line speeds count bits, hence the division by 8:
    // 28800 gives 3600 for sending and 33600 gives 4200 for receiving.
    EXPECT_EQ(p->CallMgrParameters->Transmit.TokenRate, 28800u / 8);
    EXPECT_EQ(p->CallMgrParameters->Receive.PeakBandwidth, 33600u / 8);
}

// ---- close-call by call state
// ------------------------------------------------------------------------------

struct CloseCase {
    // The state a close-call finds decides whether a Disc goes down and whether the close
    // completes at once. In HANGUP neither happens: the line below is already being cleared, and
    // the completion waits for its IDLE.
    uint32_t state;
    bool disconnects;
    bool completesNow;
    uint32_t stateAfter;
    const char* trace;
};

class CloseCallByState : public ProxyTest, public testing::WithParamInterface<CloseCase> {};

TEST_P(CloseCallByState, StateDecides) {
    const CloseCase& c = GetParam();
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    // The state is set by hand, without a real call below, so each row tests the decision alone
    // and no events from an earlier set-up interfere.
    l->CallState = c.state;
    lower().setResult(Entry::Disc, 0);
    // The return value is PENDING in every row, even where the completion has already been
    // delivered by the time the call returns. A client must therefore be ready for the completion
    // to come first.
    EXPECT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    EXPECT_EQ(lower().callsOf(Entry::Disc).size(), c.disconnects ? 1u : 0u);
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), c.completesNow ? 1u : 0u);
    EXPECT_EQ(l->CallState, c.stateAfter);
    // An empty text in the table means that no trace is expected for that row.
    if (*c.trace) {
        EXPECT_TRUE(trace().contains(c.trace)) << c.trace;
    }
    if (c.state == LINECALLSTATE_OFFERING) {
        EXPECT_EQ(l->DiscMode, LINEDISCONNECTMODE_UNKNOWN);
    }
    // No call exists below, so no IDLE event will arrive to finish the rows that are still
    // waiting. State and pending flag are reset by hand so that the VC can be released.
    l->CallState = LINECALLSTATE_IDLE;
    vc->closeCallPending = false;
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, CloseCallByState,
    testing::Values(
        CloseCase{LINECALLSTATE_IDLE, false, true, LINECALLSTATE_IDLE,
                  "TapiDrop called during LINE_CALL_STATE__IDLE"},
        CloseCase{LINECALLSTATE_OFFERING, true, false, LINECALLSTATE_DROP,
                  "TapiDrop called (RAS Port blocked)"},
        CloseCase{LINECALLSTATE_ACCEPTED, true, false, LINECALLSTATE_DROP, "disconnect after accept"},
        CloseCase{LINECALLSTATE_DISCONNECTED, false, true, LINECALLSTATE_IDLE, ""},
        CloseCase{LINECALLSTATE_HANGUP, false, false, LINECALLSTATE_DROP, "normal disconnect - PENDING"},
        CloseCase{LINECALLSTATE_CONNECTED, true, false, LINECALLSTATE_DROP,
                  "normal disconnect tapiIfDisconnect>>"},
        CloseCase{LINECALLSTATE_PROCEEDING, true, false, LINECALLSTATE_DROP, "ToDo Check State"}));

// The client closes its call while the make-call still waits: dialling, or
// cleared by the network before the line is idle. The make-call fails first,
// then the close completes once the line is idle; each completes once.
struct CloseBeforeConnect {
    const char* name;
    std::vector<uint32_t> events; // from the layer below before the close
    uint32_t stateAtClose;
};

class CloseBeforeConnectTest : public ProxyTest, public testing::WithParamInterface<CloseBeforeConnect> {};

TEST_P(CloseBeforeConnectTest, MakeCallFailsBeforeTheCloseCompletes) {
    const CloseBeforeConnect& c = GetParam();
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    auto* l = static_cast<TapiLink*>(vc->context);
    TapiProxy::MakeCall call;
    call.lineId = l->lineNo;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    for (uint32_t ev : c.events)
        lower().post(l->lineNo, ev, ev == ISDN_EVENT_DISCONNECT ? ISDN_CAUSE_BUSY : ISDN_CAUSE_OK);
    lower().pump();
    // Makes sure that the events led to the state the row is about and that the make-call is still
    // open. Otherwise the close below would test something else.
    ASSERT_EQ(l->CallState, c.stateAtClose);
    EXPECT_EQ(proxy().count(Ev::MakeCallComplete), 0u);
    EXPECT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    // Checked before the next pump: the waiting make-call must fail inside closeCall itself, not
    // on a later event from below.
    ASSERT_EQ(proxy().count(Ev::MakeCallComplete), 1u);
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_FAILURE);
    EXPECT_FALSE(vc->makeCallPending);
    // In HANGUP the network has already cleared the call, so no Disc may be sent and the test has
    // to post the IDLE itself. In the other rows one Disc is sent, and pumping the layer below is
    // enough to bring the line to IDLE.
    const bool cleared = c.stateAtClose == LINECALLSTATE_HANGUP;
    EXPECT_EQ(lower().callsOf(Entry::Disc).size(), cleared ? 0u : 1u);
    if (cleared) lower().post(l->lineNo, ISDN_EVENT_IDLE, ISDN_CAUSE_BUSY);
    lower().pump();
    // Still one: the IDLE that completes the close must not complete the make-call a second time.
    EXPECT_EQ(proxy().count(Ev::MakeCallComplete), 1u);
    ASSERT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    EXPECT_EQ(proxy().last(Ev::CloseCallComplete)->status, NDIS_STATUS_SUCCESS);
    // The loop keeps the last position of each kind. As both counts were just found to be one,
    // these are the only positions and can be compared directly.
    size_t makeAt = 0, closeAt = 0;
    for (size_t i = 0; i < proxy().events.size(); ++i) {
        if (proxy().events[i].kind == Ev::MakeCallComplete) makeAt = i;
        if (proxy().events[i].kind == Ev::CloseCallComplete) closeAt = i;
    }
    EXPECT_LT(makeAt, closeAt);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, CloseBeforeConnectTest,
    testing::Values(CloseBeforeConnect{"Dialtone", {}, LINECALLSTATE_DIALTONE},
                    CloseBeforeConnect{"Dialing", {ISDN_EVENT_DIALING}, LINECALLSTATE_DIALING},
                    CloseBeforeConnect{
                        "Proceeding", {ISDN_EVENT_DIALING, ISDN_EVENT_PROCEEDING}, LINECALLSTATE_PROCEEDING},
                    CloseBeforeConnect{"ClearedWhileDialing",
                                       {ISDN_EVENT_DIALING, ISDN_EVENT_DISCONNECT},
                                       LINECALLSTATE_HANGUP}),
    [](const testing::TestParamInfo<CloseBeforeConnect>& i) { return std::string(i.param.name); });

TEST_F(ProxyTest, CloseCallRefusedBelowCompletesWithFailure) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    lower().queueResult(Entry::Disc, 2);
    EXPECT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    // Completed without any pump: when the layer below refuses the Disc, the close does not wait
    // for an event from there but ends at once with FAILURE.
    ASSERT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    EXPECT_EQ(proxy().last(Ev::CloseCallComplete)->status, NDIS_STATUS_FAILURE);
    EXPECT_FALSE(vc->active);
    // Even a failed close must leave the VC inactive and the line IDLE. A line left CONNECTED
    // would make the release below return NOT_ACCEPTED, and the VC could not be got rid of.
    EXPECT_EQ(link(line)->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
}

TEST_F(ProxyTest, CloseDataMakesTheCompletionInvalidData) {
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    uint8_t data[4] = {1, 2, 3, 4};
    // No call was made on this VC, so the close completes at once, as it does for an IDLE line.
    // The close data changes the status of the completion, not the return value.
    EXPECT_EQ(proxy().closeCall(vc, data, sizeof data), NDIS_STATUS_PENDING);
    EXPECT_EQ(proxy().last(Ev::CloseCallComplete)->status, NDIS_STATUS_INVALID_DATA);
    EXPECT_TRUE(trace().contains("ToDo Send CloseData"));
    proxy().deleteVc(vc);
}

// ---- incoming calls ---------------------------------------------------------------------------------------

// The client accepts at once: the line must already be OFFERING.
TEST_F(ProxyTest, SynchronousAcceptOfAnIncomingCallIsKept) {
    openWithSaps();
    proxy().incomingAnswer = IncomingAnswer::Accept;
    uint32_t answer = 0;
    connAttr attr{};
    attr.speed = attr.speedBack = 0x0500001B;
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    // If OFFERING were set only after the client had been told, an accept given within that
    // indication would find the line IDLE. An accept in IDLE tears the call down, as the
    // IncomingCompleteByState table shows.
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_ACCEPTED);
    EXPECT_EQ(lower().callsOf(Entry::Accept).size(), 1u);
    EXPECT_EQ(proxy().count(Ev::IncomingCloseCall), 0u);
    EXPECT_TRUE(lower().callsOf(Entry::Disc).empty());
    // An answer is counted when the call is accepted, before it is connected.
    EXPECT_EQ(adapter_->stats.TotalAnswers, 1u);
    lower().connect(0);
    lower().pump();
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(proxy().count(Ev::CallConnected), 1u);
    CoVc* vc = proxy().lastIncomingVc();
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_TRUE(vc->deleted);
}

// An offer the client refuses, at once or later. The call manager deletes its
// own VC once the line below is idle again (whether the layer reports the
// clearing and then IDLE, or only IDLE), without any close from the client,
// and the line takes the next ring. An offer the network cleared before the
// client refused it has its VC deleted at the refusal.
enum class OfferEnd { RefusedAtOnce, RefusedLater, ClearedThenRefused };
struct RefusedOffer {
    const char* name;
    OfferEnd how;
    bool onlyIdle; // the layer below reports IDLE without DISCONNECT
};

class RefusedOfferTest : public ProxyTest, public testing::WithParamInterface<RefusedOffer> {};

TEST_P(RefusedOfferTest, VcIsReleasedAndTheNextRingIsOffered) {
    const RefusedOffer& p = GetParam();
    openWithSaps();
    // Refuse answers within the indication, while Pend leaves the call in OFFERING until the test
    // completes it. The cleared case needs Pend too, as the caller has to hang up before the
    // client decides.
    proxy().incomingAnswer = p.how == OfferEnd::RefusedAtOnce ? IncomingAnswer::Refuse : IncomingAnswer::Pend;
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    CoVc* vc = proxy().lastIncomingVc();
    ASSERT_NE(vc, nullptr);
    if (p.how == OfferEnd::ClearedThenRefused) {
        // The caller hangs up while the client still decides.
        EXPECT_EQ(link(0)->CallState, LINECALLSTATE_OFFERING);
        lower().hangUp(0);
        lower().pump();
        EXPECT_EQ(link(0)->CallState, LINECALLSTATE_DISCONNECTED);
        // The client has not answered the offer yet and may still use the VC, so the hang-up moves
        // the line to DISCONNECTED but leaves the VC in place until the refusal arrives.
        EXPECT_FALSE(vc->deleted);
        proxy().completeIncoming(vc, NDIS_STATUS_FAILURE);
        lower().pump();
        EXPECT_TRUE(lower().callsOf(Entry::Disc).empty()) << "the line below is idle already";
        EXPECT_TRUE(trace().contains("cleared offer refused, release VC="));
    } else {
        if (p.how == OfferEnd::RefusedLater) {
            EXPECT_EQ(link(0)->CallState, LINECALLSTATE_OFFERING);
            proxy().completeIncoming(vc, NDIS_STATUS_FAILURE);
            lower().pump();
        }
        // Whether the refusal came at once or later, it must send exactly one Disc.
        EXPECT_EQ(lower().callsOf(Entry::Disc).size(), 1u);
        // The release is refused while the call is being cleared below.
        EXPECT_TRUE(link(0)->VcFlags & VCF_BOUND);
        if (p.onlyIdle)
            lower().post(0, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
        else
            lower().hangUp(0);
        lower().pump();
        EXPECT_TRUE(trace().contains("refused offer ended, release VC="));
    }
    EXPECT_TRUE(lower().callsOf(Entry::Accept).empty());
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(link(0)->VcFlags, 0u);
    EXPECT_EQ(link(0)->NdisVcHandle, nullptr);
    EXPECT_TRUE(vc->deleted);
    // The client never closed this call, so it must not get a close completion for it.
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 0u);

    // A ring after the early-ring window is offered to the client, who takes it.
    advanceSeconds(11);
    proxy().incomingAnswer = IncomingAnswer::Accept;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_ACCEPTED);
    CoVc* next = proxy().lastIncomingVc();
    ASSERT_NE(next, nullptr);
    // The second ring must get a VC of its own. Reusing the deleted one would mean that the line
    // still held the old handle.
    EXPECT_NE(next, vc);
    lower().connect(0);
    lower().pump();
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_CONNECTED);
    proxy().closeCall(next);
    lower().pump();
    EXPECT_TRUE(next->deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, RefusedOfferTest,
    testing::Values(RefusedOffer{"RefusedAtOnce", OfferEnd::RefusedAtOnce, false},
                    RefusedOffer{"RefusedAtOnceOnlyIdle", OfferEnd::RefusedAtOnce, true},
                    RefusedOffer{"RefusedLater", OfferEnd::RefusedLater, false},
                    RefusedOffer{"RefusedLaterOnlyIdle", OfferEnd::RefusedLater, true},
                    RefusedOffer{"ClearedThenRefused", OfferEnd::ClearedThenRefused, false}),
    [](const testing::TestParamInfo<RefusedOffer>& i) { return std::string(i.param.name); });

TEST_F(ProxyTest, RingWhoseVcCannotBeCreatedIsRefused) {
    openWithSaps();
    // The result is used by the VC creation that the ring causes. Without a VC there is nothing to
    // offer to the client, so the ring has to be answered with a reject and the line left as it
    // was.
    proxy().createVcResults.push_back(NDIS_STATUS_RESOURCES);
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "1", "2", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_IDLE);
    EXPECT_FALSE(link(0)->VcFlags & VCF_BOUND);
    // 0xC000009A is the value of NDIS_STATUS_RESOURCES, the status queued above.
    EXPECT_TRUE(trace().contains("NdisMCmCreateVc fails (0xC000009A)"));
}

TEST_F(ProxyTest, PendingActivationOffersTheCallWhenItCompletes) {
    openWithSaps();
    proxy().activateVcResults.push_back(NDIS_STATUS_PENDING);
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "1", "2", &answer);
    lower().pump();
    // The ring is taken and the line put into OFFERING while the activation is still open. The
    // client hears of the call only when the activation has succeeded.
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_OFFERING);
    EXPECT_EQ(proxy().count(Ev::IncomingCall), 0u);
    // Plays the part of NDIS finishing the activation: the context is the line, and the parameters
    // are the block kept in the line itself.
    ProtocolCmActivateVcComplete(NDIS_STATUS_SUCCESS, link(0),
                                 reinterpret_cast<CO_CALL_PARAMETERS*>(link(0)->inCallParams));
    EXPECT_EQ(proxy().count(Ev::IncomingCall), 1u);
    CoVc* vc = proxy().lastIncomingVc();
    vc->active = true;
    proxy().completeIncoming(vc, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_ACCEPTED);
    lower().hangUp(0);
    lower().pump();
    proxy().closeCall(vc);
    lower().pump();
    EXPECT_TRUE(vc->deleted);
}

// Describes what the client's answer to an offer leads to, given its status and the state the line
// is in by then. tearsDown stands for a close indication to the client, deactivates for a
// deactivated VC.
struct IncomingCompleteCase {
    NDIS_STATUS status;
    uint32_t state;
    uint32_t stateAfter;
    bool accepts;
    bool disconnects;
    bool tearsDown;
    bool deactivates;
};

class IncomingCompleteByState : public ProxyTest, public testing::WithParamInterface<IncomingCompleteCase> {};

TEST_P(IncomingCompleteByState, StatusAndStateDecide) {
    const IncomingCompleteCase& c = GetParam();
    openWithSaps();
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "1", "2", &answer);
    lower().pump();
    ASSERT_EQ(answer, ISDN_CAUSE_OK);
    CoVc* vc = proxy().lastIncomingVc();
    // Overwrites the state the ring produced, to imitate a line that moved on before the client
    // answered.
    link(0)->CallState = c.state;
    proxy().completeIncoming(vc, c.status);
    EXPECT_EQ(link(0)->CallState, c.stateAfter);
    EXPECT_EQ(lower().callsOf(Entry::Accept).size(), c.accepts ? 1u : 0u);
    EXPECT_EQ(lower().callsOf(Entry::Disc).size(), c.disconnects ? 1u : 0u);
    // An accept that comes too late, with the line already IDLE or DISCONNECTED, cannot be carried
    // out. The client is told to close the call, and neither Accept nor Disc goes down.
    EXPECT_EQ(proxy().count(Ev::IncomingCloseCall), c.tearsDown ? 1u : 0u);
    EXPECT_EQ(proxy().count(Ev::VcDeactivated), c.deactivates ? 1u : 0u);
    EXPECT_EQ(adapter_->stats.TotalAnswers, c.accepts ? 1u : 0u);
    // Whatever happened, the call ends cleanly.
    lower().hangUp(0);
    lower().pump();
    if (!vc->deleted) {
        // In DISCONNECTED a close-call completes at once and needs no Disc, so the clean-up works
        // whatever state the row left behind.
        link(0)->CallState = LINECALLSTATE_DISCONNECTED;
        proxy().closeCall(vc);
        lower().pump();
    }
    EXPECT_TRUE(vc->deleted);
}

// The rows with status 0 depend on the state alone. Among the failures, FAILURE sends a Disc
// without deactivating the VC and puts an IDLE line back into OFFERING, RESOURCES does both, and a
// status without a meaning of its own, 0x1234, deactivates the VC and leaves the call state alone.
INSTANTIATE_TEST_SUITE_P(
    Proxy, IncomingCompleteByState,
    testing::Values(
        IncomingCompleteCase{0, LINECALLSTATE_OFFERING, LINECALLSTATE_ACCEPTED, true, false, false, false},
        IncomingCompleteCase{0, LINECALLSTATE_IDLE, LINECALLSTATE_IDLE, false, false, true, false},
        IncomingCompleteCase{0, LINECALLSTATE_DISCONNECTED, LINECALLSTATE_DISCONNECTED, false, false, true,
                             false},
        IncomingCompleteCase{0, LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED, false, true, false, false},
        IncomingCompleteCase{NDIS_STATUS_FAILURE, LINECALLSTATE_IDLE, LINECALLSTATE_OFFERING, false, true,
                             false, false},
        IncomingCompleteCase{NDIS_STATUS_RESOURCES, LINECALLSTATE_OFFERING, LINECALLSTATE_OFFERING, false,
                             true, false, true},
        // Cleared by the network before the refusal: the call manager's VC goes at once.
        IncomingCompleteCase{NDIS_STATUS_INVALID_DATA, LINECALLSTATE_DISCONNECTED, LINECALLSTATE_IDLE, false,
                             false, false, true},
        IncomingCompleteCase{0x1234, LINECALLSTATE_CONNECTED, LINECALLSTATE_CONNECTED, false, false, false,
                             true}));

TEST_F(ProxyTest, IncomingCallParameterBlockIsByteExact) {
    openAf();
    NDIS_STATUS st;
    proxy().registerSap(0, 0, LINEMEDIAMODE_DIGITALDATA, &st);
    TapiLink* l = link(0);
    // The values differ from each other so that a field written to the wrong offset shows up. The
    // two speeds differ as well, which tells the sending half of the block from the receiving
    // half.
    l->SapLineID = 0x55;
    l->LinkSpeedTx = 64000;
    l->LinkSpeedRx = 56000;
    l->BearerMode = LINEBEARERMODE_DATA;
    l->MediaMode = LINEMEDIAMODE_DIGITALDATA;
    AllocateIncomingCallParameters(l);
    const uint8_t* b = l->inCallParams;
    // The readers copy bytes out with memcpy because the block is a plain byte array. A cast to a
    // wider type would depend on alignment and break the aliasing rules.
    auto u32 = [b](size_t o) {
        uint32_t v;
        std::memcpy(&v, b + o, 4);
        return v;
    };
    auto u16 = [b](size_t o) {
        uint16_t v;
        std::memcpy(&v, b + o, 2);
        return v;
    };
    auto ptr = [b](size_t o) {
        uint64_t v;
        std::memcpy(&v, b + o, 8);
        return v;
    };
    // Offsets are bytes from the start of the block. The rates are stored in bytes per second:
    // 64000 / 8 gives the 8000 at 24 and 32, and 56000 / 8 the 7000 at 56 and 64. The word at 188
    // keeps 64000 undivided.
    struct {
        size_t offset;
        uint32_t value;
    } words[] = {{0, 1},      {24, 8000},  {28, 1536},   {32, 8000},   {44, 1},    {48, 1536},
                 {56, 7000},  {60, 1536},  {64, 7000},   {76, 1},      {80, 1536}, {88, 0},
                 {92, 0},     {104, 12},   {112, 1536},  {120, 0},     {124, 376}, {128, 0x55},
                 {132, 0},    {136, 2},    {160, 344},   {164, 344},   {168, 344}, {176, 0x55},
                 {180, 0},    {184, 8},    {188, 64000}, {192, 0x100}, {208, 2},   {212, 0xC3D7},
                 {268, 0x40}, {288, 0x40}, {308, 0x40},  {328, 0x40},  {348, 0x40}};
    for (auto& w : words)
        EXPECT_EQ(u32(w.offset), w.value) << "offset " << w.offset;
    // The block points into itself, here to offset 24 and in the next check to offset 104. Copying
    // it elsewhere would leave both pointers aimed at the old place.
    EXPECT_EQ(ptr(8), uint64_t(reinterpret_cast<uintptr_t>(b + 24)));
    EXPECT_EQ(ptr(16), uint64_t(reinterpret_cast<uintptr_t>(b + 104)));
    EXPECT_EQ(u16(144), 344);
    EXPECT_EQ(u16(146), 344);
    EXPECT_EQ(ptr(152), 16u);
    // The field has four bytes, so on a 64-bit build it holds just the low half of the line's
    // address and cannot be turned back into a pointer by itself.
    EXPECT_EQ(u32(172), uint32_t(reinterpret_cast<uintptr_t>(l)));
    // Nothing else is set.
    std::vector<bool> named(512, false);
    // Marks each byte that one of the checks above has covered. A new field has to be added to the
    // table or to these loops, or its bytes will fail the zero check below.
    for (auto& w : words)
        for (size_t i = 0; i < 4; ++i)
            named[w.offset + i] = true;
    for (size_t o : {8, 16, 152})
        for (size_t i = 0; i < 8; ++i)
            named[o + i] = true;
    for (size_t i = 144; i < 148; ++i)
        named[i] = true;
    for (size_t i = 172; i < 176; ++i)
        named[i] = true;
    // Looks at the rest of the 512 bytes, for example 4 to 7 between the first word and the first
    // pointer, so that a stray or misplaced write is found too.
    for (size_t i = 0; i < 512; ++i) {
        if (!named[i]) {
            EXPECT_EQ(b[i], 0) << "byte " << i;
        }
    }
}

TEST_F(ProxyTest, ModifyQoSChangesNothing) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    // Taken before the request, since SUCCESS alone would not show whether the speed had been
    // changed. The request is acknowledged and traced, and the line keeps its rate.
    uint32_t speed = link(line)->LinkSpeedTx;
    EXPECT_EQ(proxy().modifyQoS(vc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(link(line)->LinkSpeedTx, speed);
    EXPECT_TRUE(trace().contains("What do you want to do with this request?"));
    proxy().closeCall(vc);
    lower().pump();
    proxy().deleteVc(vc);
}
