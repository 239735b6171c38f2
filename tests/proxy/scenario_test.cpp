// The layer end to end over a recording lower layer: an outgoing call with
// data both ways and its close, and an incoming call that the network clears,
// with the early-ring rule after it.
#include "proxy_fixture.h"

#include <numeric>

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i);
    return v;
}

} // namespace

TEST_F(ProxyTest, OutgoingCallCarriesDataAndCloses) {
    openWithSaps();
    ASSERT_EQ(proxy().count(Ev::OpenAfComplete), 1u);
    // Both lines listen for data calls.
    auto listens = lower().callsOf(Entry::Listen);
    ASSERT_EQ(listens.size(), 2u);
    for (auto& c : listens) {
        EXPECT_EQ(c.cb.eventMask, 0x08000680u);
        EXPECT_NE(c.listenCaps, 0u);
    }

    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    auto* l = static_cast<TapiLink*>(vc->context);
    // A client VC takes the highest free line.
    EXPECT_EQ(l->lineNo, 1);
    TapiProxy::MakeCall call;
    call.dest = u"12345";
    call.lineId = 1;
    ASSERT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
    EXPECT_EQ(l->CallState, LINECALLSTATE_DIALTONE);
    auto dials = lower().callsOf(Entry::Dial);
    ASSERT_EQ(dials.size(), 1u);
    EXPECT_STREQ(dials[0].number.number, "12345");
    EXPECT_EQ(dials[0].attr.bearerCaps, ISDN_BC_DATA);
    EXPECT_EQ(dials[0].attr.speed, 0x0500001Bu);
    EXPECT_EQ(dials[0].cb.eventMask, 0x08007F36u);

    lower().post(1, ISDN_EVENT_DIALING);
    lower().pump();
    EXPECT_EQ(l->CallState, LINECALLSTATE_DIALING);
    lower().post(1, ISDN_EVENT_PROCEEDING);
    lower().pump();
    EXPECT_EQ(l->CallState, LINECALLSTATE_PROCEEDING);
    lower().connect(1);
    lower().pump();
    EXPECT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(l->DevState, LINEDEVSTATE_CONNECTED);
    EXPECT_EQ(l->AddrState, LINEADDRESSSTATE_INUSEONE);
    ASSERT_NE(proxy().last(Ev::MakeCallComplete), nullptr);
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(vc->active);
    EXPECT_TRUE(l->VcFlags & VCF_ACTIVE);
    EXPECT_EQ(adapter_->stats.TotalMakeCalls, 1u);
    // The connect lent all thirteen receive buffers down.
    EXPECT_EQ(lower().lentCount(1), 13u);

    // One buffer goes down without a copy; a chained 2000-byte packet is cut to 1536.
    lower().setAutoSendDone(false);
    NDIS_PACKET* one = proxy().makePacket({bytes(100, 1)});
    auto big = bytes(2000, 7);
    NDIS_PACKET* chained = proxy().makePacket({std::vector<uint8_t>(big.begin(), big.begin() + 1000),
                                               std::vector<uint8_t>(big.begin() + 1000, big.end())});
    proxy().send(vc, {one, chained});
    auto sent = lower().sentData(1);
    ASSERT_EQ(sent.size(), 2u) << trace().dump();
    EXPECT_EQ(sent[0], bytes(100, 1));
    EXPECT_EQ(sent[1], std::vector<uint8_t>(big.begin(), big.begin() + 1536));
    auto sends = lower().callsOf(Entry::Send);
    EXPECT_EQ(sends[0].packet->data, static_cast<uint8_t*>(one->Private.Head->VirtualAddress));
    EXPECT_EQ(l->NumTxQueued, 2);
    EXPECT_TRUE(proxy().sendCompletions.empty());
    ASSERT_TRUE(lower().completeSend(1));
    ASSERT_TRUE(lower().completeSend(1));
    lower().pump();
    ASSERT_EQ(proxy().sendCompletions.size(), 2u);
    EXPECT_EQ(proxy().sendCompletions[0].packet, one);
    EXPECT_EQ(proxy().sendCompletions[1].packet, chained);
    EXPECT_EQ(proxy().sendCompletions[0].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(proxy().sendCompletions[1].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->NumTxQueued, 0);
    EXPECT_EQ(l->stats.TotalTxBytes, 100u + 1536u);

    // 200 bytes arrive, are indicated in place, returned and lent again.
    auto rx = bytes(200, 33);
    ASSERT_TRUE(lower().receive(1, rx));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 1u);
    EXPECT_EQ(proxy().received[0].data, rx);
    NDIS_PACKET* indicated = proxy().received[0].packet;
    EXPECT_GE(reinterpret_cast<uint8_t*>(indicated->Private.Head->VirtualAddress), l->recvBuf);
    EXPECT_LT(reinterpret_cast<uint8_t*>(indicated->Private.Head->VirtualAddress),
              l->recvBuf + sizeof l->recvBuf);
    EXPECT_EQ(proxy().receiveCompletes, 1u);
    EXPECT_EQ(lower().lentCount(1), 12u);
    proxy().returnPacket(indicated);
    EXPECT_EQ(lower().lentCount(1), 13u);

    // The client closes: DROP, disconnect below, the IDLE completes the close.
    ASSERT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    EXPECT_EQ(l->CallState, LINECALLSTATE_DROP);
    ASSERT_EQ(lower().callsOf(Entry::Disc).size(), 1u);
    EXPECT_EQ(lower().callsOf(Entry::Disc)[0].discCause, ISDN_CAUSE_NORMAL);
    lower().pump();
    ASSERT_NE(proxy().last(Ev::CloseCallComplete), nullptr);
    EXPECT_EQ(proxy().last(Ev::CloseCallComplete)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(l->DevState, LINEDEVSTATE_DISCONNECTED);
    EXPECT_FALSE(vc->active);
    size_t listensBefore = lower().callsOf(Entry::Listen).size();
    ASSERT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->NdisVcHandle, nullptr);
    EXPECT_FALSE(l->VcFlags & (VCF_BOUND | VCF_OUTGOING));
    // The line listens again.
    auto after = lower().callsOf(Entry::Listen);
    ASSERT_EQ(after.size(), listensBefore + 1);
    EXPECT_NE(after.back().cb.cbHandler, nullptr);
    ASSERT_EQ(proxy().closeAf(), NDIS_STATUS_PENDING);
    EXPECT_EQ(proxy().count(Ev::CloseAfComplete), 1u);
}

TEST_F(ProxyTest, IncomingCallClearedByTheNetworkAndTheEarlyRingRule) {
    openWithSaps();
    uint32_t answer = 0;
    connAttr attr{};
    attr.speed = attr.speedBack = 0x0500001B;
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    TapiLink* l = link(0);
    EXPECT_EQ(l->CallState, LINECALLSTATE_OFFERING);
    EXPECT_EQ(l->DevState, LINEDEVSTATE_RINGING);
    EXPECT_STREQ(l->callingNumber.number, "4711");
    EXPECT_STREQ(l->calledNumber.number, "12345");
    CoVc* vc = proxy().lastIncomingVc();
    ASSERT_NE(vc, nullptr);
    EXPECT_TRUE(vc->incomingPending);
    EXPECT_TRUE(vc->active);
    EXPECT_EQ(proxy().count(Ev::IncomingCall), 1u);

    // The client pended; now it accepts.
    proxy().completeIncoming(vc, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->CallState, LINECALLSTATE_ACCEPTED);
    ASSERT_EQ(lower().callsOf(Entry::Accept).size(), 1u);
    EXPECT_EQ(lower().callsOf(Entry::Accept)[0].cb.eventMask, 0x08007F00u);
    EXPECT_EQ(adapter_->stats.TotalAnswers, 1u);
    lower().connect(0);
    lower().pump();
    EXPECT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(proxy().count(Ev::CallConnected), 1u);

    // The network clears with BUSY: HANGUP, teardown towards the client.
    lower().hangUp(0, ISDN_CAUSE_BUSY);
    lower().pump();
    EXPECT_EQ(l->DiscMode, LINEDISCONNECTMODE_BUSY);
    ASSERT_EQ(proxy().count(Ev::IncomingCloseCall), 1u);
    EXPECT_EQ(proxy().last(Ev::IncomingCloseCall)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->CallState, LINECALLSTATE_DISCONNECTED);
    // The client closes: the call manager deletes its own VC and listens again.
    ASSERT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    EXPECT_TRUE(vc->deleted);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(l->NdisVcHandle, nullptr);
    EXPECT_EQ(l->VcFlags, 0u);

    // A ring 9 s after the release is refused, one at 11 s is taken.
    advanceSeconds(9);
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_TRUE(trace().contains("ignore early RING in LINECALLSTATE_IDLE"));
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    advanceSeconds(2);
    lower().ring(0, attr, "4711", "12345", &answer);
    lower().pump();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    EXPECT_EQ(l->CallState, LINECALLSTATE_OFFERING);
    // The client refuses this one; the line clears it.
    CoVc* second = proxy().lastIncomingVc();
    ASSERT_NE(second, vc);
    proxy().completeIncoming(second, NDIS_STATUS_FAILURE);
    lower().hangUp(0, ISDN_CAUSE_NORMAL);
    lower().pump();
    EXPECT_TRUE(second->deleted);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
}

// The same calls with the layer below posting its events from the
// scheduler at dispatch level, as the real layers do from their timers.
TEST_F(ProxyTest, EventsFromDeferredContext) {
    lower().setScheduled(true);
    openWithSaps();
    NDIS_STATUS st;
    CoVc* vc = proxy().createVc(&st);
    ASSERT_EQ(proxy().makeCall(vc, TapiProxy::MakeCall{}), NDIS_STATUS_PENDING);
    auto* l = static_cast<TapiLink*>(vc->context);
    lower().post(l->lineNo, ISDN_EVENT_DIALING);
    lower().connect(l->lineNo);
    platform::Scheduler::instance().runUntilIdle(1000);
    EXPECT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
    proxy().send(vc, proxy().makePacket({bytes(64, 3)}));
    ASSERT_TRUE(lower().receive(l->lineNo, bytes(80, 9)));
    platform::Scheduler::instance().runUntilIdle(1000);
    ASSERT_EQ(proxy().sendCompletions.size(), 1u);
    ASSERT_EQ(proxy().received.size(), 1u);
    proxy().returnPacket(proxy().received[0].packet);
    proxy().closeCall(vc);
    platform::Scheduler::instance().runUntilIdle(1000);
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    // An incoming call offered from the deferred context.
    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    lower().ring(0, attr, "1", "2", &answer);
    platform::Scheduler::instance().runUntilIdle(1000);
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    CoVc* in = proxy().lastIncomingVc();
    ASSERT_NE(in, nullptr);
    proxy().completeIncoming(in, NDIS_STATUS_SUCCESS);
    lower().connect(0);
    platform::Scheduler::instance().runUntilIdle(1000);
    EXPECT_EQ(link(0)->CallState, LINECALLSTATE_CONNECTED);
    lower().hangUp(0);
    platform::Scheduler::instance().runUntilIdle(1000);
    proxy().closeCall(in);
    EXPECT_TRUE(in->deleted);
}

// The network clears an outgoing call after it connected, and the line goes
// idle before the client closes: the make-call completed long ago and is not
// completed again; the client hears of the clearing and closes as usual.
TEST_F(ProxyTest, ConnectedOutgoingCallClearedByTheNetwork) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = connectOutgoing(&line);
    ASSERT_NE(vc, nullptr);
    TapiLink* l = link(line);
    ASSERT_EQ(proxy().count(Ev::MakeCallComplete), 1u);
    lower().hangUp(line, ISDN_CAUSE_BUSY);
    lower().pump();
    EXPECT_EQ(proxy().count(Ev::MakeCallComplete), 1u);
    EXPECT_EQ(proxy().last(Ev::MakeCallComplete)->status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(proxy().count(Ev::IncomingCloseCall), 1u);
    EXPECT_EQ(proxy().last(Ev::IncomingCloseCall)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(l->DiscMode, LINEDISCONNECTMODE_BUSY);
    EXPECT_EQ(l->CallState, LINECALLSTATE_DISCONNECTED);
    ASSERT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    EXPECT_EQ(l->CallState, LINECALLSTATE_IDLE);
    EXPECT_FALSE(vc->active);
    EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(l->VcFlags & (VCF_BOUND | VCF_OUTGOING));
}
