// Driver entry, adapter initialisation, halt, shutdown and reset of the
// WAN miniport frame, driven as the framework drives them.
#include "frame_fixture.h"

#include "platform/ovad_mgmt_client.h"

namespace {

using frame_test::rows;

// Drives the frame from driver load to halt and checks the state it leaves behind. A test loads
// the driver first, then creates adapters and initialises them; failures and card data are set in
// TestStack beforehand, because the layers read them while they are being built. Results are read
// from the adapter slots, ServiceAdapter, the trace and the recorded order of layer deinits. The
// services connected for the instances must be gone once no instance is left.
TEST_F(FrameTest, DriverEntryRegistersAndDropsTheServicesAgain) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    EXPECT_GE(traced("Telbrix - WAN Miniport Driver yalmo/5/nt "), 1) << dumpTrace();
    EXPECT_EQ(traced("Telbrix - NDIS 5.1 interface version registered"), 1);
    bool loaded = false;
    // The event must carry the driver name as its first string; the code alone is not enough.
    for (auto& e : machine().eventLog())
        if (e.code == EVENT_DRIVER_LOADED && !e.strings.empty() && e.strings[0] == "Telbrix") loaded = true;
    EXPECT_TRUE(loaded);
    // No instance yet: every connection is dropped again.
    EXPECT_EQ(ServiceAdapter.flags, 0u);
    EXPECT_EQ(ServiceAdapter.instances, 0u);
    EXPECT_FALSE(dbgIsConnected());
    EXPECT_EQ(lib_->registrations(), 0u);
}

// The whole life of two instances: the stack of four with the real top layer,
// management on adapter 0, the library's notifications, halts in order.
TEST_F(FrameTest, TwoInstancesWithAFailingMiddleLayer) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    TestStack::get().fail[2] = true; // the shorthold/callback layer fails
    auto* a0 = newAdapter(0, instanceText(1, "", 1));
    ASSERT_EQ(initialize(a0), NDIS_STATUS_SUCCESS) << dumpTrace();
    // The helper offers WAN at index 0 and CoWAN at index 1, so 1 means that the
    // connection-oriented medium was chosen.
    EXPECT_EQ(lastSelected_, 1u);
    // The bottom layer copies these values when it is initialised, so only the second adapter gets
    // two controllers and four lines; adapter 0 keeps one and two.
    TestStack::get().controllers = 2;
    TestStack::get().lines = 4;
    auto* a1 = newAdapter(1, instanceText(2, "second"));
    ASSERT_EQ(initialize(a1), NDIS_STATUS_SUCCESS) << dumpTrace();

    // Five table rows less the failed one leave four layers. The stack closes up over the gap, so
    // position 2 is now the PPP filter, which is row 3 of the table.
    ASSERT_EQ(wmpAdapters[0].layerCount, 4u);
    EXPECT_EQ(wmpAdapters[0].topContext, tapiAdapters[0]);
    EXPECT_EQ(std::string(wmpLayerName(0, 2)), "PPP Filter Layer");
    EXPECT_EQ(std::string(wmpLayerName(0, 3)), "NDIS/PROXY Layer");
    // The PPP filter layer sits directly on the async/sync layer.
    EXPECT_EQ(TestStack::get().below[3][0], &frame_test::Pass<1>::kIf);
    // The failure flag stays set for both adapters, so each initialisation reports the ignored
    // layer once.
    EXPECT_GE(traced("wmpInit - registration of Shorthold/Callback Layer failed, ignored"), 2);
    // There is one binding call for each instance, not for each controller: the second adapter has
    // two controllers.
    EXPECT_EQ(stubBindCalls().size(), 2u);
    EXPECT_EQ(ServiceAdapter.instances, 2u);
    EXPECT_EQ(std::string(wmpAdapters[1].InstanceName), "second");
    EXPECT_EQ(wmpAdapters[1].InstanceNo, 2u);
    // Only these four bits are compared, so other flags may be set without failing the test.
    EXPECT_EQ(ServiceAdapter.flags & (SA_DBG_CONNECTED | SA_OVAD | SA_CFGLIB | SA_MANAGEMENT),
              SA_DBG_CONNECTED | SA_OVAD | SA_CFGLIB | SA_MANAGEMENT);
    EXPECT_EQ(ServiceAdapter.managementHost, 0);
    void* shutdownContext = nullptr;
    EXPECT_EQ(platform_ShutdownHandler(a0, &shutdownContext), &wmpShutdown);
    EXPECT_EQ(shutdownContext, a0->miniportContext);

    // The management client reads the tree hosted on adapter 0.
    {
        platform::MgmtClient c(machine());
        ASSERT_TRUE(c.find("Telbrix"));
        ASSERT_EQ(c.assign(), ASSIGN_OK);
        ASSERT_EQ(c.read("Info"), OK);
        std::vector<std::string> paths;
        uint32_t count = 0;
        for (auto& e : c.elements()) {
            paths.push_back(e.path);
            if (e.path == "Info\\AdapterCount") count = e.number();
        }
        // The count must agree with the subtrees: A0 and A1 are present and A2 is not.
        EXPECT_EQ(count, 2u);
        EXPECT_NE(std::find(paths.begin(), paths.end(), "Info\\A0"), paths.end());
        EXPECT_NE(std::find(paths.begin(), paths.end(), "Info\\A1"), paths.end());
        EXPECT_EQ(std::find(paths.begin(), paths.end(), "Info\\A2"), paths.end());
        ASSERT_EQ(c.read("Config\\Logging"), OK);
        ASSERT_EQ(c.elements().size(), 1u);
        EXPECT_EQ(c.elements()[0].number(), 0xFFFFFFFFu); // Logging 1, then the mask of the second
        ASSERT_EQ(c.read("Info\\A1\\ControllerCount"), OK);
        ASSERT_EQ(c.elements().size(), 1u);
        EXPECT_EQ(c.elements()[0].number(), 2u);
        ASSERT_EQ(c.read("Info\\A0\\Cardtype"), OK);
        ASSERT_EQ(c.elements().size(), 1u);
        EXPECT_EQ(c.elements()[0].number(), 10u);
        EXPECT_EQ(c.remove(), OK);
    }

    // Notifications of the configuration library.
    auto* inst1 = lib_->addInstance(CFGLIB_OWNER_DRIVER_INSTANCE, 1);
    auto answers = lib_->setNumber(inst1, "Logging", 0x200, 4, platform::kCfgTypeNumber, true);
    // Without this check an empty answer list would skip the loop below and the test would pass
    // without testing anything.
    ASSERT_FALSE(answers.empty());
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, 0);
        }
    // The new level has replaced the 0xFFFFFFFF that the second instance left.
    EXPECT_EQ(wmpEnv.logging, 0x200u);
    EXPECT_TRUE(ServiceAdapter.keptMask & 0x200);

    // This value has to travel further than Logging: it must arrive in the NDIS/PROXY layer's own
    // adapter record, which is checked below.
    answers = lib_->setNumber(inst1, "DisabledServicesMask", 0x4, 4, platform::kCfgTypeSigned, true);
    for (auto& a : answers)
        if (a.context == &ServiceAdapter.instances) {
            EXPECT_EQ(a.result, 0);
        }
    EXPECT_EQ(tapiAdapters[0]->DisabledServicesMask, 0x4u) << dumpTrace();

    // The library knows the adapter by its instance number 2, while the frame keeps it in slot 1;
    // the trace checked below names the slot.
    auto* adapterInst = lib_->addInstance(CFGLIB_OWNER_ADAPTER, 2);
    answers = lib_->configureInstance(adapterInst);
    bool sawAdapter = false;
    // The answer with a null context belongs to the adapter notification. Its result is -2 and the
    // adapter is left running, so the halts below still find both instances.
    for (auto& a : answers)
        if (a.context == nullptr) {
            sawAdapter = true;
            EXPECT_EQ(a.result, -2);
        }
    EXPECT_TRUE(sawAdapter);
    EXPECT_GE(traced("wmp_CfglibNotifyCallback Adapter - Don't reset Adapter (1) now!"), 1);

    // Halt adapter 0: layers top-down with the NDIS/PROXY layer last; management moves.
    TestStack::get().deinits.clear();
    halt(a0);
    // Only three names are expected for four layers: the real top layer does not write to this
    // list, and its end shows in the tapiAdapters entry instead. The shorthold layer was never
    // part of this stack.
    std::vector<std::string> expect = {"0:PPP Filter Layer", "0:ASYNC/SYNC Conversion Layer",
                                       "0:IDI Abstraction Layer"};
    EXPECT_EQ(TestStack::get().deinits, expect);
    EXPECT_EQ(tapiAdapters[0], nullptr);
    EXPECT_EQ(wmpAdapters[0].topContext, nullptr);
    // Adapter 0 hosted the management tree, so the hosting moves to the remaining instance instead
    // of ending.
    EXPECT_EQ(ServiceAdapter.managementHost, 1);
    EXPECT_EQ(ServiceAdapter.instances, 1u);
    // Halt must also take back the shutdown handler, whose context would otherwise point to an
    // adapter that is gone.
    EXPECT_EQ(platform_ShutdownHandler(a0, nullptr), nullptr);
    EXPECT_GE(traced("wmpHalt - Adapter 0 - shutdown NDIS/PROXY Layer"), 1);

    // Halt adapter 1: the services go.
    halt(a1);
    // With the last instance gone the shared state returns to its start values: no flags, host -1,
    // an empty mask and no library registrations.
    EXPECT_EQ(ServiceAdapter.instances, 0u);
    EXPECT_EQ(ServiceAdapter.flags, 0u);
    EXPECT_EQ(ServiceAdapter.managementHost, -1);
    EXPECT_EQ(ServiceAdapter.keptMask, 0u);
    EXPECT_EQ(lib_->registrations(), 0u);
    EXPECT_FALSE(dbgIsConnected());
}

TEST_F(FrameTest, ThirtyFifthInstanceIsRefusedAndFreedSlotsAreReusedLowestFirst) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    std::vector<platform::MiniportAdapter*> mps;
    // Slots 0 to 33 are filled, which is the whole table. The instance numbers 100 to 133 differ
    // from the slot numbers, so the two cannot be confused.
    for (int i = 0; i < 34; ++i) {
        mps.push_back(newAdapter(i, instanceText(100 + uint32_t(i), "", 0)));
        ASSERT_EQ(initialize(mps.back()), NDIS_STATUS_SUCCESS) << i;
    }
    auto* extra = newAdapter(34, instanceText(200, "", 0));
    EXPECT_EQ(initialize(extra), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_GE(traced("DriverInit - refused additional AddAdapter !"), 1);
    EXPECT_GE(traced("DriverInit - Adapter registration failed (0xc001001e)"), 1);
    // The refused adapter must not be counted.
    EXPECT_EQ(ServiceAdapter.instances, 34u);

    // Slot 7 is freed before slot 3, yet the next instance must get 3: the lowest free slot wins,
    // not the one freed first.
    halt(mps[7]);
    halt(mps[3]);
    ASSERT_EQ(initialize(extra), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wmpGetAdapterIndex(extra), 3);
}

TEST_F(FrameTest, SameHandleTwiceLeavesTheBoundSlot) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(1));
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS);
    void* ctx = a->miniportContext;
    NDIS_STATUS openError;
    uint32_t selected;
    NDIS_MEDIUM media[] = {NdisMediumCoWan};
    // The handle is already bound to slot 0. The second call must fail without touching that slot
    // and without taking slot 1 for the same handle.
    EXPECT_EQ(DriverInit(&openError, &selected, media, 1, a, a), NDIS_STATUS_FAILURE);
    EXPECT_GE(traced("DriverInit - Adapter 0 ==> already initialized !!"), 1);
    EXPECT_EQ(wmpAdapters[0].topContext, ctx);
    EXPECT_EQ(wmpAdapters[0].mpHandle, a);
    EXPECT_EQ(wmpAdapters[1].topContext, nullptr);
    EXPECT_EQ(ServiceAdapter.instances, 1u);
}

TEST_F(FrameTest, MediumChecks) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(1));
    // WAN alone is not enough: the list has no CoWAN entry, so the call fails before an adapter
    // slot is bound.
    EXPECT_EQ(initialize(a, {NdisMedium802_3, NdisMediumWan}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    // The helper sets the index to 99 before the call, so 0 shows that the failing call wrote it.
    EXPECT_EQ(lastSelected_, 0u);
    ASSERT_FALSE(a->errorLog.empty());
    EXPECT_EQ(a->errorLog.back().first, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION);
    EXPECT_EQ(a->errorLog.back().second, std::vector<uint32_t>{2});
    for (auto& s : wmpAdapters)
        EXPECT_EQ(s.topContext, nullptr);

    NDIS_STATUS openError;
    // Missing pointers and a zero count return the same status as an unsuitable list, but leave a
    // log entry with three values and a trace of their own.
    EXPECT_EQ(DriverInit(&openError, nullptr, nullptr, 0, a, a), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(a->errorLog.back().second.size(), 3u);
    EXPECT_GE(traced("DriverInit - medium parameters corrupted"), 1);
    for (auto& s : wmpAdapters)
        EXPECT_EQ(s.topContext, nullptr);
    // Nothing stays connected after the failures.
    EXPECT_EQ(ServiceAdapter.flags, 0u);
}

// A failing bottom or top layer, or a failing controller binding, takes the
// whole stack down again, top first.
struct FatalCase {
    const char* what;
    int failRow;    // -1: none
    int bindResult; // result of the controller binding
    std::vector<std::string> deinits;
    const char* trace;
};

// Each case runs on a fresh fixture, so a failure set for one case does not reach the next.
class FrameFatal : public FrameTest, public testing::WithParamInterface<FatalCase> {};

TEST_P(FrameFatal, StackIsTakenDownCompletely) {
    const FatalCase& c = GetParam();
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    if (c.failRow >= 0) TestStack::get().fail[c.failRow] = true;
    stubBindResult() = c.bindResult;
    // The name and the number are given so that the checks below can show that neither survives
    // the failure.
    auto* a = newAdapter(0, instanceText(5, "abc"));
    EXPECT_EQ(initialize(a), NDIS_STATUS_FAILURE);
    EXPECT_EQ(TestStack::get().deinits, c.deinits);
    // The free slot keeps nothing of the instance it did not bind: neither
    // its name nor its number answers for it.
    EXPECT_EQ(wmpFindInstanceName("abc", 3), -1);
    // The outputs start with non-zero values, so the zeros and the null name below prove that the
    // call fills them in for an empty slot too.
    uint32_t number = 99, nameLength = 99;
    char other[] = "x";
    char* name = other;
    void* handle = nullptr;
    wmpGetInstance(0, &number, &name, &nameLength, &handle);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(nameLength, 0u);
    EXPECT_EQ(wmpAdapters[0].hwInfo, nullptr);
    EXPECT_GE(traced(c.trace), 1) << dumpTrace();
    ASSERT_FALSE(a->errorLog.empty());
    EXPECT_EQ(a->errorLog.back().first, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND);
    EXPECT_EQ(wmpAdapters[0].topContext, nullptr);
    EXPECT_EQ(wmpAdapters[0].layerCount, 0u);
    EXPECT_EQ(tapiAdapters[0], nullptr);
    EXPECT_EQ(ServiceAdapter.instances, 0u);
    EXPECT_EQ(ServiceAdapter.flags, 0u);
    bool event = false;
    for (auto& e : machine().eventLog())
        if (e.code == EVENT_INSTANCE_LOAD_FAILED) event = true;
    // The event is expected only when a layer fails to register. The binding case has failRow -1
    // and must not log it.
    EXPECT_EQ(event, c.failRow >= 0);
}

// A failing top layer takes down rows 3 to 0. A failing bottom layer has nothing to undo, so its
// list is empty. A failed binding happens with the full stack in place, and the real top layer
// again leaves no name in the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameFatal,
    testing::Values(FatalCase{"top",
                              4,
                              1,
                              {"0:PPP Filter Layer", "0:Shorthold/Callback Layer",
                               "0:ASYNC/SYNC Conversion Layer", "0:IDI Abstraction Layer"},
                              "wmpInit - registration of NDIS/PROXY Layer failed"},
                    FatalCase{"bottom", 0, 1, {}, "wmpInit - registration of IDI Abstraction Layer failed"},
                    FatalCase{"binding",
                              -1,
                              0,
                              {"0:PPP Filter Layer", "0:Shorthold/Callback Layer",
                               "0:ASYNC/SYNC Conversion Layer", "0:IDI Abstraction Layer"},
                              "wmpInit - initialisation of IDI Hardware Layer failed"}),
    [](const testing::TestParamInfo<FatalCase>& i) { return std::string(i.param.what); });

// An address family that cannot be registered comes after the controllers
// are bound: their interrupts carry the NDIS/PROXY layer's adapter as
// context until the layers below release them, so the stack goes as halt
// takes it down, the top layer last.
TEST_F(FrameTest, AnAddressFamilyThatIsRefusedTakesTheStackDownAsHaltDoes) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(5, "abc"));
    // The framework refuses the family: one is registered on the handle already.
    CO_ADDRESS_FAMILY af{CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
    NDIS_CALL_MANAGER_CHARACTERISTICS chars;
    tapiFillCallManagerCharacteristics(&chars);
    // Registering the family here first is what makes the frame's own registration fail later,
    // after the controllers are bound.
    ASSERT_EQ(NdisMCmRegisterAddressFamily(a, &af, &chars, sizeof chars), NDIS_STATUS_SUCCESS);

    EXPECT_EQ(initialize(a), NDIS_STATUS_FAILURE);
    EXPECT_EQ(TestStack::get().deinits,
              (std::vector<std::string>{"0:PPP Filter Layer", "0:Shorthold/Callback Layer",
                                        "0:ASYNC/SYNC Conversion Layer", "0:IDI Abstraction Layer"}));
    // The bottom layer's deinit sets this flag if the tapiAdapters entry is already empty. False
    // means that the top layer's adapter outlived the bottom layer; the next line then checks that
    // it is gone in the end.
    EXPECT_FALSE(TestStack::get().topGoneBeforeBottom);
    EXPECT_EQ(tapiAdapters[0], nullptr);
    EXPECT_EQ(wmpAdapters[0].layerCount, 0u);
    EXPECT_EQ(wmpAdapters[0].topContext, nullptr);
    ASSERT_FALSE(a->errorLog.empty());
    // This code differs from the one logged for a failed layer or binding, so the log tells the
    // two causes apart.
    EXPECT_EQ(a->errorLog.back().first, NDIS_ERROR_CODE_OUT_OF_RESOURCES);
    EXPECT_EQ(ServiceAdapter.instances, 0u);
}

TEST_F(FrameTest, ResetIsNeverDoneAndShutdownReachesTheBinding) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(1));
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS);
    int addressing = 0;
    EXPECT_EQ(wmpReset(&addressing, a->miniportContext), NDIS_STATUS_NOT_RESETTABLE);
    EXPECT_EQ(addressing, 1);
    EXPECT_GE(traced("Reset Adapter 0 - nice try for REAL hardware"), 1);
    addressing = 0;
    // Only the address of this variable is used, as a context that belongs to no adapter.
    int unknown;
    EXPECT_EQ(wmpReset(&addressing, &unknown), NDIS_STATUS_NOT_RESETTABLE);
    EXPECT_EQ(addressing, 1);
    EXPECT_GE(traced("Telbrix - unable to identify handle"), 1);

    EXPECT_TRUE(platform_ShutdownAdapter(a));
    // The shutdown arrives at the binding with the adapter index 0; the unknown context below must
    // not add a second call.
    EXPECT_EQ(stubShutdownCalls(), std::vector<uint32_t>{0});
    wmpShutdown(&unknown);
    EXPECT_EQ(stubShutdownCalls().size(), 1u);
    // Halting an unknown context changes nothing.
    wmpHalt(&unknown);
    wmpHalt(nullptr);
    EXPECT_EQ(ServiceAdapter.instances, 1u);
    // The guard must be back at 0 after the halts that found no adapter, too.
    EXPECT_EQ(wmpInitGuard, 0u);
}

TEST_F(FrameTest, EnvironmentOfEachInstance) {
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a =
        newAdapter(0, "[VendorSpecific]\nInstanceNo = dword:5\nInstanceId = dword:7\nLogging = dword:2\n");
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS);
    // InstanceId takes precedence over InstanceNo when both are present: 7, not 5. The second
    // adapter below has no InstanceId, so its InstanceNo of 9 is used.
    EXPECT_EQ(wmpAdapters[0].InstanceNo, 7u);
    EXPECT_EQ(wmpGetLogging(), 2u);
    // No Logging value: the level of the previous instance stays.
    auto* b = newAdapter(1, "[VendorSpecific]\nInstanceNo = dword:9\n");
    ASSERT_EQ(initialize(b), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wmpEnv.logging, 2u);
    EXPECT_EQ(wmpAdapters[1].InstanceNo, 9u);
    EXPECT_EQ(wmpAdapters[1].InstanceName[0], 0);
}

TEST_F(FrameTest, WithoutTheOutsideServicesTheDriverStillWorks) {
    withOvad_ = false;
    withCfglib_ = false;
    // SetUp has already run with both services installed and reads the flags only while it runs,
    // so the fixture is taken down and built again. The framework's own TearDown then matches this
    // second SetUp.
    TearDown();
    SetUp();
    ASSERT_EQ(loadDriver(), STATUS_SUCCESS);
    auto* a = newAdapter(0, instanceText(1));
    ASSERT_EQ(initialize(a), NDIS_STATUS_SUCCESS);
    // Only the two missing services are checked; initialisation has to succeed without them, and
    // the halt must still clear all flags.
    EXPECT_EQ(ServiceAdapter.flags & (SA_OVAD | SA_CFGLIB), 0u);
    EXPECT_GE(traced("ServiceAdapter ==> OVAD Connection failed!"), 1);
    halt(a);
    EXPECT_EQ(ServiceAdapter.flags, 0u);
}

} // namespace
