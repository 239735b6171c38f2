// One adapter instance of the NDIS/PROXY layer on a simulated machine: the
// frame's slot, a recording lower layer standing for the PPP filter layer,
// the layer's registrations with the connection-oriented framework, and the
// TAPI-proxy client that drives its call manager.
#pragma once

#include "ial_stubs.h"
#include "platform/tapi_proxy.h"
#include "proxy/tapi.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "tests/async/trace_capture.h"
#include "tests/support/platform_test.h"
#include "tests/support/recording_layer.h"

#include <memory>
#include <string>
#include <vector>

using platform::CoVc;
using platform::IncomingAnswer;
using platform::TapiProxy;
using Ev = platform::TapiProxy::Ev;
using Entry = RecordingLayer::Entry;

// Tests reach the instance through the accessors and never build it themselves. A derived fixture
// that wants another layout changes the fields below before ProxyTest::SetUp runs, since SetUp
// reads them once.
class ProxyTest : public PlatformTest {
  protected:
    // The same number indexes wmpAdapters, is given to the recording layer and goes into every
    // LineID, so all three agree on the adapter.
    static constexpr uint32_t kSlot = 3;
    static constexpr const char* kKey = "\\Registry\\Machine\\System\\Adapters\\0003";

    // Lines of the instance and how they are spread over controllers.
    uint16_t lines_ = 2;
    // One entry per controller: the vector's size becomes the controller count and each value that
    // controller's NumBChannels. The default is one controller with 2 channels, matching lines_ =
    // 2; nothing here checks the sum, so change both together.
    std::vector<uint16_t> cardChannels_ = {2};
    uint32_t cardServices_ = 0x7FFFF;
    std::string registryText_ = "[VendorSpecific]\nDriverInstance = sz:\"ISDN1\"\n";

    void SetUp() override {
        PlatformTest::SetUp();
        // Capturing starts before tapiInit, so a test can also look for what was traced during
        // setup.
        trace_ = std::make_unique<TraceCapture>();
        // These stub settings are not members of the fixture and outlast a test, so each setup
        // puts them back to known values.
        stubUnavailableLines().clear();
        stubDefaultBearer() = ISDN_BC_DATA;
        std::string error;
        ASSERT_TRUE(
            machine().registry().loadText("[" + std::string(kKey) + "]\n" + registryText_, kKey, &error))
            << error;
        mp_ = machine().createMiniportAdapter(kKey, nullptr);
        wmpAdapters[kSlot] = WmpAdapter{};
        wmpAdapters[kSlot].mpHandle = mp_;
        lower_ = std::make_unique<RecordingLayer>(kSlot, lines_, uint16_t(cardChannels_.size()));
        for (size_t i = 0; i < cardChannels_.size(); ++i) {
            lower_->hw().cardInfo[i].NumBChannels = cardChannels_[i];
            lower_->hw().cardInfo[i].bearerMask = cardServices_;
            lower_->hw().cardInfo[i].Cardtype = 10;
        }
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config_, mp_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        // lif is handed upwards: it starts as the recording layer's interface, stackMiddle may
        // replace it with that of a layer in between, and tapiInit must leave tapiLayerIf in it.
        const LayerIf* lif = lower_->layerIf();
        stackMiddle(&lif);
        ASSERT_NE(lif, nullptr);
        adapter_ = static_cast<TapiAdapter*>(tapiInit(config_, mp_, lower_->hwInfo(), &lif));
        ASSERT_NE(adapter_, nullptr);
        ASSERT_EQ(lif, &tapiLayerIf);
        // The context, the address family and the VC handlers are set by hand here, without a
        // miniport registration. The proxy client comes last, when all three are in place.
        mp_->miniportContext = adapter_;
        NDIS_CALL_MANAGER_CHARACTERISTICS chars;
        tapiFillCallManagerCharacteristics(&chars);
        CO_ADDRESS_FAMILY af{CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
        ASSERT_EQ(NdisMCmRegisterAddressFamily(mp_, &af, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
        NDIS_CO_MINIPORT_HANDLERS handlers;
        tapiFillCoMiniportHandlers(&handlers);
        platform_CoSetMiniportHandlers(mp_, &handlers);
        proxy_ = std::make_unique<TapiProxy>(mp_);
    }

    // Teardown runs from the top layer down. The null checks matter because googletest calls
    // TearDown even when an ASSERT in SetUp has stopped halfway.
    void TearDown() override {
        // Every indicated packet goes back before the instance goes.
        if (proxy_) {
            for (auto& r : proxy_->received)
                if (r.packet) proxy_->returnPacket(r.packet);
        }
        proxy_.reset();
        if (adapter_) {
            EXPECT_EQ(tapiIfDeinit(adapter_), 1u);
        }
        adapter_ = nullptr;
        // Called after tapiIfDeinit and before lower_ is released, so a middle layer still has the
        // layer beneath it while it shuts down.
        unstackMiddle();
        if (config_) NdisCloseConfiguration(config_);
        config_ = nullptr;
        platform::coForgetAdapter(mp_);
        wmpAdapters[kSlot] = WmpAdapter{};
        lower_.reset();
        trace_.reset();
        PlatformTest::TearDown();
    }

    // A line layer of the driver between this layer and the recording one:
    // initialised over `*lif`, it puts its own interface there.
    virtual void stackMiddle(const LayerIf** lif) { (void)lif; }
    virtual void unstackMiddle() {}

    TapiLink* link(uint32_t i) { return &adapter_->lines[i]; }
    LineID lineId(uint32_t i) const { return MakeLineID(kSlot, i); }
    RecordingLayer& lower() { return *lower_; }
    TapiProxy& proxy() { return *proxy_; }
    TraceCapture& trace() { return *trace_; }

    // The expected answer is NDIS_STATUS_PENDING, not success. A failing ASSERT leaves only this
    // helper; the calling test carries on.
    void openAf() { ASSERT_EQ(proxy().openAf(), NDIS_STATUS_PENDING); }
    platform::CoSap* sap(uint32_t line, uint32_t media = LINEMEDIAMODE_DIGITALDATA) {
        NDIS_STATUS st;
        platform::CoSap* s = proxy().registerSap(line, 0, media, &st);
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
        return s;
    }
    void openWithSaps() {
        openAf();
        for (uint32_t i = 0; i < lines_; ++i)
            sap(i);
    }
    // The scheduler counts in milliseconds, so advanceSeconds(3) runs 3000 of them.
    void advanceSeconds(uint64_t s) { platform::Scheduler::instance().runFor(s * 1000); }

    // An outgoing call on a client VC that reaches CONNECTED.
    CoVc* connectOutgoing(uint32_t* onLine = nullptr) {
        NDIS_STATUS st;
        CoVc* vc = proxy().createVc(&st);
        EXPECT_EQ(st, NDIS_STATUS_SUCCESS);
        if (!vc) return nullptr;
        // The caller does not choose the line: it is read from the TapiLink that the new VC
        // carries as its context, and passed back through onLine.
        auto* l = static_cast<TapiLink*>(vc->context);
        TapiProxy::MakeCall call;
        call.lineId = l->lineNo;
        EXPECT_EQ(proxy().makeCall(vc, call), NDIS_STATUS_PENDING);
        // The events are posted in call order and pump() then works them off, so the state is
        // checked only after it.
        lower().post(l->lineNo, ISDN_EVENT_DIALING);
        lower().post(l->lineNo, ISDN_EVENT_PROCEEDING);
        lower().connect(l->lineNo);
        lower().pump();
        EXPECT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
        if (onLine) *onLine = l->lineNo;
        return vc;
    }

    // A ring on `line` that the client accepts (pended, then completed) and that connects.
    CoVc* connectIncoming(uint32_t line, uint32_t* answer = nullptr) {
        connAttr attr{};
        attr.speed = attr.speedBack = 0x0500001B;
        attr.bearerCaps = ISDN_BC_DATA;
        attr.protocol = ISDN_PROTO_HDLC_SYNC;
        uint32_t cause = 0;
        lower().ring(line, attr, "4711", "12345", &cause);
        lower().pump();
        if (answer) *answer = cause;
        CoVc* vc = proxy().lastIncomingVc();
        // Without a VC or with a refusing cause the ring ends here and nothing is connected.
        // Callers should look at the result and at *answer before they rely on a connected call.
        if (!vc || cause != ISDN_CAUSE_OK) return vc;
        // A client that answered at once has nothing to complete; only a pended call is accepted
        // here, and that before the line connects.
        if (vc->incomingPending) proxy().completeIncoming(vc, NDIS_STATUS_SUCCESS);
        lower().connect(line);
        lower().pump();
        return vc;
    }

    // The raw pointers do not own what they point to: adapter_ is given back through tapiIfDeinit
    // and config_ through NdisCloseConfiguration, both in TearDown.
    platform::MiniportAdapter* mp_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
    TapiAdapter* adapter_ = nullptr;
    std::unique_ptr<RecordingLayer> lower_;
    std::unique_ptr<TapiProxy> proxy_;
    std::unique_ptr<TraceCapture> trace_;
};
