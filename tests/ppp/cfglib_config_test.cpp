// Values of the async/sync and PPP filter layers read from the configuration
// library when the instance is configured anew or one variable changes.
#include "tests/ppp/ppp_fixture.h"

#include "platform/cfglib.h"
#include "platform/ovad.h"
#include "sys/base/cfglib.h"
#include "sys/base/ovad.h"

namespace {

// Stacks the async layer and the PPP layer on a recording lower layer, sends configuration
// requests in at the top, and checks which layer takes a value and what still reaches the bottom.
// Both layers are created without a configuration handle, and the values checked arrive by request
// from an instance of the configuration library. SetUp installs and connects the services before
// it builds the layers from the bottom up; TearDown goes the other way.
class CfglibConfigTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // Both connection blocks are globals that outlive a test, so they are cleared before
        // connecting and again after disconnecting.
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
        platform::installOvad(machine());
        lib = platform::installCfglib(machine());
        // The number 3 must match InstanceNo in variableRequest.
        inst = lib->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 3);
        lib->setNumber(inst, "YalmoFeatures", 0x8200);
        lib->setNumber(inst, "CheckFCS", 0);
        lib->setNumber(inst, "Other", 1);
        ASSERT_EQ(sys_OvadConnect(), 1);
        sys_CfglibConnect(nullptr, nullptr, 0);
        // The connect call's own result is not looked at; a filled access pointer is the sign that
        // it worked.
        ASSERT_NE(sys_Cfglib.access, nullptr);
        lower = std::make_unique<RecordingLayer>(0, 1);
        const LayerIf* li = lower->layerIf();
        // li is both input and output: asyncInit takes the lower layer's interface from it and
        // leaves its own there, which pppInit then builds on. At the end it holds the interface of
        // the top layer.
        asyncCtx = asyncInit(nullptr, &tag, lower->hwInfo(), &li);
        pppCtx = pppInit(nullptr, &tag, lower->hwInfo(), &li);
        ASSERT_NE(pppCtx, nullptr);
        top = li;
    }
    void TearDown() override {
        // The upper layer goes first, since it was built on the interface of the one below.
        pppIfDeinit(pppCtx);
        asyncIfDeinit(asyncCtx);
        lower.reset();
        // One disconnect need not be enough, so it is repeated until the access pointer is
        // cleared. This has to happen before the library is uninstalled.
        while (sys_Cfglib.access)
            sys_CfglibDisconnect(nullptr);
        sys_OvadDisconnect();
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        PlatformTest::TearDown();
    }
    // Asks the top layer to reread one variable and returns its answer. If ref is given it is sent
    // in place of the variable's handle and name is not used, which lets a test pass a pointer the
    // library does not know.
    uint32_t variableRequest(const char* name, void* ref = nullptr) {
        ConfigInstanceVariableRequest r{};
        r.type = CONFIG_CFGLIB_INSTANCE_VARIABLE;
        r.InstanceNo = 3;
        r.variable = reinterpret_cast<uint64_t>(ref ? ref : lib->variable(inst, name));
        return top->IfConfig(MakeLineID(0, 0), reinterpret_cast<ConfigRequest*>(&r));
    }
    size_t passedDown(uint32_t type) {
        size_t n = 0;
        for (auto& c : lower->callsOf(RecordingLayer::Entry::Config))
            n += c.configType == type;
        return n;
    }

    int tag = 0;
    platform::Cfglib* lib = nullptr;
    platform::Cfglib::Instance* inst = nullptr;
    std::unique_ptr<RecordingLayer> lower;
    void* asyncCtx = nullptr;
    void* pppCtx = nullptr;
    const LayerIf* top = nullptr;
};

TEST_F(CfglibConfigTest, InstanceHandleReachesEveryLayer) {
    TraceCapture trace;
    ConfigInstanceHandleRequest r{};
    r.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
    setConfigInstanceHandle(&r, inst);
    // A single request serves the whole stack: each layer picks out its own value and passes the
    // request on, so the bottom sees it once. A request for a single variable stops at the layer
    // that owns it.
    EXPECT_EQ(top->IfConfig(MakeLineID(0, 0), reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(static_cast<PppAdapter*>(pppCtx)->features, 0x8200u);
    EXPECT_EQ(static_cast<AsyncAdapter*>(asyncCtx)->checkFcs, 0u);
    EXPECT_TRUE(trace.contains("Adapter 0 ==> YalmoFeatures = 0x8200")) << trace.dump();
    EXPECT_TRUE(trace.contains("Adapter 0 ==> CheckFCS = 0x0")) << trace.dump();
    EXPECT_EQ(passedDown(CONFIG_CFGLIB_INSTANCE_HANDLE), 1u);
}

TEST_F(CfglibConfigTest, ChangedVariables) {
    lib->setNumber(inst, "YalmoFeatures", 0x100);
    EXPECT_EQ(variableRequest("YalmoFeatures"), 0u);
    EXPECT_EQ(static_cast<PppAdapter*>(pppCtx)->features, 0x100u);
    // 7 differs from both 0 and 1, so the check shows that the number is stored as it is and not
    // reduced to a flag.
    lib->setNumber(inst, "CheckFCS", 7);
    EXPECT_EQ(variableRequest("CheckFCS"), 0u);
    EXPECT_EQ(static_cast<AsyncAdapter*>(asyncCtx)->checkFcs, 7u);
    EXPECT_EQ(passedDown(CONFIG_CFGLIB_INSTANCE_VARIABLE), 0u); // both taken by their layer
    EXPECT_EQ(variableRequest("Other"), 0u);                    // not ours: down to the bottom
    EXPECT_EQ(passedDown(CONFIG_CFGLIB_INSTANCE_VARIABLE), 1u);
    TraceCapture trace;
    // The address of a local int is not a variable of the library, so no name can be found for it
    // and the request is answered with 11.
    int unknown = 0;
    EXPECT_EQ(variableRequest(nullptr, &unknown), 11u);
    EXPECT_TRUE(trace.contains("CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing"));
}

} // namespace
