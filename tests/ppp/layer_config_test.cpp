// The registry values of the async/sync and PPP filter layers ("CheckFCS",
// "YalmoFeatures") read at init through the adapter's configuration handle.
#include "tests/ppp/ppp_fixture.h"

namespace {

// Checks how the async and PPP layers start when they are given a real configuration handle. The
// fixture loads registry text under the adapter's key, creates the adapter on that key and opens
// the handle through NDIS. One test initialises both layers, reads back the values and then dials
// a call; the other makes each initialisation fail. The context pointers start as null, so
// TearDown can clean up after either one.
const char* kAdapterKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0007";

class LayerConfigTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        std::string err;
        // The values sit in the VendorSpecific subkey of the adapter key, not in the key itself;
        // the trace lines checked below name them with that prefix.
        ASSERT_TRUE(machine().registry().loadText(
            "[VendorSpecific]\nYalmoFeatures = dword:0x8100\nCheckFCS = dword:0\n", kAdapterKey, &err))
            << err;
        adapter = machine().createMiniportAdapter(kAdapterKey, nullptr);
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        // NdisOpenConfiguration returns nothing and reports through st, which is preset to a
        // failure so that an untouched status cannot pass.
        NdisOpenConfiguration(&st, &config, adapter);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        lower = std::make_unique<RecordingLayer>(0, 1);
    }
    void TearDown() override {
        // Either context may be null, as in the test where every init is refused or after an
        // ASSERT that stops early. PPP goes before async because it was built on top of it.
        if (pppCtx) pppIfDeinit(pppCtx);
        if (asyncCtx) asyncIfDeinit(asyncCtx);
        if (config) NdisCloseConfiguration(config);
        lower.reset();
        PlatformTest::TearDown();
    }
    platform::MiniportAdapter* adapter = nullptr;
    NDIS_HANDLE config = nullptr;
    std::unique_ptr<RecordingLayer> lower;
    void* asyncCtx = nullptr;
    void* pppCtx = nullptr;
    int tag = 0;
};

TEST_F(LayerConfigTest, ValuesReadAtInit) {
    // Must exist before the init calls, whose lines it is to catch.
    TraceCapture trace;
    const LayerIf* li = lower->layerIf();
    asyncCtx = asyncInit(config, &tag, lower->hwInfo(), &li);
    ASSERT_NE(asyncCtx, nullptr);
    EXPECT_EQ(static_cast<AsyncAdapter*>(asyncCtx)->checkFcs, 0u);
    EXPECT_TRUE(trace.contains("asyncInit - VendorSpecific\\CheckFCS = 0x0")) << trace.dump();
    pppCtx = pppInit(config, &tag, lower->hwInfo(), &li);
    ASSERT_NE(pppCtx, nullptr);
    EXPECT_EQ(static_cast<PppAdapter*>(pppCtx)->features, 0x8100u);
    EXPECT_TRUE(trace.contains("pppInit - VendorSpecific\\YalmoFeatures = 0x8100")) << trace.dump();
    // The same miniport handle a second time is refused.
    const LayerIf* again = lower->layerIf();
    // Uses a separate interface variable, so li still leads to the first PPP instance, which the
    // call below is dialled through.
    EXPECT_EQ(pppInit(config, &tag, lower->hwInfo(), &again), nullptr);
    EXPECT_TRUE(trace.contains("pppInit - Adapter 0 ==> always initialized !!"));
    // The decoder checks the FCS whatever the value says.
    IalDialParam d{};
    TopLayer top;
    d.cb = top.cb();
    d.attr = connAttr{0, 0, 0, ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}};
    ASSERT_EQ(li->IfDial(MakeLineID(0, 0), &d), 0u);
    // The per-line state is checked only after the connect has been reported and pump has
    // delivered it through the layers.
    lower->connect(0);
    lower->pump();
    EXPECT_EQ(static_cast<AsyncAdapter*>(asyncCtx)->line[0].dec.checkFcs, 1);
    EXPECT_EQ(static_cast<PppAdapter*>(pppCtx)->line[0].remote.lcp.discard, 1);
    EXPECT_EQ(static_cast<PppAdapter*>(pppCtx)->line[0].remote.chap.discard, 0);
}

TEST_F(LayerConfigTest, InitRefusesMissingPieces) {
    TraceCapture trace;
    // The address passed is valid but the interface it holds is null, which both layers must
    // notice. The results are not stored in the context members, so TearDown has nothing to
    // release.
    const LayerIf* none = nullptr;
    EXPECT_EQ(asyncInit(config, &tag, lower->hwInfo(), &none), nullptr);
    EXPECT_EQ(pppInit(config, &tag, lower->hwInfo(), &none), nullptr);
    EXPECT_TRUE(trace.contains("asyncInit - (Null) Parameter(s), abort !!"));
    EXPECT_TRUE(trace.contains("pppInit - (Null) Parameter(s), abort !!"));
    // From here on the interface is valid, so the channel count of zero is the only reason left
    // for a refusal.
    lower->hw().ChannelCount = 0;
    const LayerIf* li = lower->layerIf();
    EXPECT_EQ(asyncInit(config, &tag, lower->hwInfo(), &li), nullptr);
    EXPECT_TRUE(trace.contains("asyncInit - Adapter 0 ==> NO ISDN CARDS FOUND !!"));
    EXPECT_EQ(li, lower->layerIf()); // the caller's interface variable untouched on failure
}

} // namespace
