// Two adapter instances of the layer whose lines are joined back to back by
// the recording lower layers: one TAPI-proxy client calls the other, both
// carry data and the caller clears the call.
#include "proxy_fixture.h"

namespace {

// Runs one complete call between two driver stacks in a single process. Each stack is built from
// the bottom up by make(): registry key and miniport, recording lower layer, adapter from
// tapiInit, then a proxy client. The test alternates between client calls, pump(), which delivers
// the events queued in both lower layers, and checks on both sides. TearDown dismantles each stack
// from the client downwards.
struct Instance {
    uint32_t slot;
    platform::MiniportAdapter* mp = nullptr;
    NDIS_HANDLE config = nullptr;
    std::unique_ptr<RecordingLayer> lower;
    TapiAdapter* adapter = nullptr;
    std::unique_ptr<TapiProxy> proxy;
};

} // namespace

class Loopback : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        trace_ = std::make_unique<TraceCapture>();
        // The stubs keep this state in function-local statics that outlive a test, so a busy line
        // or bearer set earlier would otherwise carry over.
        stubUnavailableLines().clear();
        stubDefaultBearer() = ISDN_BC_DATA;
        // The slots must differ because both instances write to the shared wmpAdapters table, and
        // the names keep their registry keys apart.
        make(a_, 2, "Caller");
        make(b_, 5, "Called");
        RecordingLayer::join(*a_.lower, 0, *b_.lower, 0);
    }
    void TearDown() override {
        for (Instance* i : {&a_, &b_}) {
            for (auto& r : i->proxy->received)
                if (r.packet) i->proxy->returnPacket(r.packet);
            i->proxy.reset();
            EXPECT_EQ(tapiIfDeinit(i->adapter), 1u);
            NdisCloseConfiguration(i->config);
            platform::coForgetAdapter(i->mp);
            wmpAdapters[i->slot] = WmpAdapter{};
            // Goes last, because the adapter was given this object's interface and hardware
            // information.
            i->lower.reset();
        }
        trace_.reset();
        PlatformTest::TearDown();
    }
    void make(Instance& i, uint32_t slot, const char* name) {
        i.slot = slot;
        std::string key = "\\Registry\\Machine\\System\\Adapters\\" + std::string(name);
        std::string error;
        ASSERT_TRUE(machine().registry().loadText(
            "[" + key + "\\VendorSpecific]\nDriverInstance = sz:\"" + name + "\"\n", key, &error));
        i.mp = machine().createMiniportAdapter(key, nullptr);
        wmpAdapters[slot] = WmpAdapter{};
        wmpAdapters[slot].mpHandle = i.mp;
        i.lower = std::make_unique<RecordingLayer>(slot, 1);
        // One line with one B channel, set before tapiInit is handed the hardware information.
        i.lower->hw().cardInfo[0].NumBChannels = 1;
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &i.config, i.mp);
        const LayerIf* lif = i.lower->layerIf();
        i.adapter = static_cast<TapiAdapter*>(tapiInit(i.config, i.mp, i.lower->hwInfo(), &lif));
        ASSERT_NE(i.adapter, nullptr);
        i.mp->miniportContext = i.adapter;
        NDIS_CALL_MANAGER_CHARACTERISTICS chars;
        tapiFillCallManagerCharacteristics(&chars);
        CO_ADDRESS_FAMILY af{CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
        ASSERT_EQ(NdisMCmRegisterAddressFamily(i.mp, &af, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
        NDIS_CO_MINIPORT_HANDLERS handlers;
        tapiFillCoMiniportHandlers(&handlers);
        platform_CoSetMiniportHandlers(i.mp, &handlers);
        i.proxy = std::make_unique<TapiProxy>(i.mp);
        ASSERT_EQ(i.proxy->openAf(), NDIS_STATUS_PENDING);
        NDIS_STATUS sapStatus;
        // Incoming calls reach a client through a SAP it has registered, so the called side needs
        // this before the test dials.
        i.proxy->registerSap(0, 0, LINEMEDIAMODE_DIGITALDATA, &sapStatus);
        ASSERT_EQ(sapStatus, NDIS_STATUS_SUCCESS);
    }
    // Delivering events on one side can queue new ones on the other, so both are pumped in turn
    // until neither has any left. The limit of ten rounds ends an endless exchange.
    void pump() {
        for (int round = 0; round < 10 && (a_.lower->queuedEvents() || b_.lower->queuedEvents()); ++round) {
            a_.lower->pump();
            b_.lower->pump();
        }
    }
    Instance a_, b_;
    std::unique_ptr<TraceCapture> trace_;
};

TEST_F(Loopback, OneClientCallsTheOtherAndBothCarryData) {
    NDIS_STATUS st;
    CoVc* out = a_.proxy->createVc(&st);
    ASSERT_NE(out, nullptr);
    TapiProxy::MakeCall call;
    call.dest = u"5550100";
    ASSERT_EQ(a_.proxy->makeCall(out, call), NDIS_STATUS_PENDING);
    // Must be set before the pump that delivers the call. Holding the answer back keeps the line
    // in OFFERING long enough to be checked.
    b_.proxy->incomingAnswer = IncomingAnswer::Pend;
    // The network answers the call request before the far end rings.
    a_.lower->post(0, ISDN_EVENT_DIALING);
    pump();
    // The called side offers the call to its client with the caller's number.
    CoVc* in = b_.proxy->lastIncomingVc();
    ASSERT_NE(in, nullptr);
    // This is the number dialled as wide text in call.dest, now held as narrow characters on the
    // called line.
    EXPECT_STREQ(b_.adapter->lines[0].calledNumber.number, "5550100");
    EXPECT_EQ(b_.adapter->lines[0].CallState, LINECALLSTATE_OFFERING);
    b_.proxy->completeIncoming(in, NDIS_STATUS_SUCCESS);
    pump();
    EXPECT_EQ(a_.adapter->lines[0].CallState, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(b_.adapter->lines[0].CallState, LINECALLSTATE_CONNECTED);
    EXPECT_EQ(a_.proxy->last(Ev::MakeCallComplete)->status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b_.proxy->count(Ev::CallConnected), 1u);

    // Data both ways, delivered in the other side's receive buffers.
    std::vector<uint8_t> hello(300), reply(1200);
    for (size_t i = 0; i < hello.size(); ++i)
        hello[i] = uint8_t(i);
    // Counts down and wraps every 256 bytes: reply[255] is 0 and reply[256] is 255 again. Lost or
    // shifted bytes therefore show up in the comparison.
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = uint8_t(255 - i);
    a_.proxy->send(out, a_.proxy->makePacket({hello}));
    pump();
    // Two buffers of 700 and 500 bytes must arrive as one packet of 1200, while hello went out in
    // a single buffer.
    b_.proxy->send(in, b_.proxy->makePacket({std::vector<uint8_t>(reply.begin(), reply.begin() + 700),
                                             std::vector<uint8_t>(reply.begin() + 700, reply.end())}));
    pump();
    ASSERT_EQ(b_.proxy->received.size(), 1u);
    EXPECT_EQ(b_.proxy->received[0].data, hello);
    ASSERT_EQ(a_.proxy->received.size(), 1u);
    EXPECT_EQ(a_.proxy->received[0].data, reply);
    ASSERT_EQ(a_.proxy->sendCompletions.size(), 1u);
    EXPECT_EQ(a_.proxy->sendCompletions[0].status, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(b_.proxy->sendCompletions.size(), 1u);
    EXPECT_EQ(b_.proxy->sendCompletions[0].status, NDIS_STATUS_SUCCESS);
    a_.proxy->returnPacket(a_.proxy->received[0].packet);
    b_.proxy->returnPacket(b_.proxy->received[0].packet);

    // The caller clears: its close completes, the called side is torn down.
    ASSERT_EQ(a_.proxy->closeCall(out), NDIS_STATUS_PENDING);
    pump();
    EXPECT_EQ(a_.proxy->count(Ev::CloseCallComplete), 1u);
    EXPECT_EQ(b_.proxy->count(Ev::IncomingCloseCall), 1u);
    // The called client still has to close its own half; only then is its VC expected to be gone,
    // without a deleteVc from the client.
    ASSERT_EQ(b_.proxy->closeCall(in), NDIS_STATUS_PENDING);
    pump();
    EXPECT_TRUE(in->deleted);
    // The caller created this VC itself, so it also deletes it.
    ASSERT_EQ(a_.proxy->deleteVc(out), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a_.adapter->lines[0].CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(b_.adapter->lines[0].CallState, LINECALLSTATE_IDLE);
    EXPECT_EQ(a_.adapter->stats.TotalMakeCalls, 1u);
    EXPECT_EQ(b_.adapter->stats.TotalAnswers, 1u);
    // The 300 bytes of hello count as sent on one side and received on the other.
    EXPECT_EQ(a_.adapter->stats.TotalTxBytes, 300u);
    EXPECT_EQ(b_.adapter->stats.TotalRxBytes, 300u);
    EXPECT_EQ(a_.adapter->stats.TotalRxBytes, 1200u);
}
