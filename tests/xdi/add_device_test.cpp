// Adding and removing active boards through the real add sequence on a
// simulated board: board blocks and adapter slots, the family choice, the
// controller names, directory registration and name lookups, a failure at
// each add step leaving nothing behind, resets and the polling timer that
// carries traffic without an interrupt.
#include "tests/xdi/test_board.h"
#include "tests/xdi/xdi_fixture.h"

#include "platform/cfglib.h"
#include "platform/device_props_table.h"
#include "platform/interrupt_line.h"
#include "platform/ovad.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi.h"
#include "sim/card_link.h"
#include "sim/network.h"
#include "tools/trace/decode/xlog/xlog.h"

#include <cstdio>
#include "sys/base/cfglib.h"
#include "sys/base/ovad.h"
#include "sys/wmp/cfg_readers.h"
#include "xdi/ovad_client.h"

namespace {

constexpr const char* kKey = "PCI\\VEN_1133&DEV_E041\\3&61AAA01&0&1234";
constexpr uint64_t kRamPhysical = 0xF0000000;
constexpr uint32_t kPri = 23;      // single-controller PRI board
constexpr uint32_t kQuadBri = 22;  // four-controller BRI board
constexpr uint32_t kEightPri = 114;

class AddDeviceTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        platform::installOvad(machine());
        testboard::g_faults = {};
        testboard::g_stops = testboard::g_traps = testboard::g_disIrqs = 0;
        testboard::g_interrupt = false;
        testboard::g_card = nullptr;
        for (uint32_t t : {kPri, kQuadBri, kEightPri}) xdiSetFamilyOverride(t, testboard::prepare);
        blocksBefore_ = sys_AllocMemBlocks;
    }
    void TearDown() override {
        // A test that stopped early leaves its board: it goes here.
        for (IoAdapter* a : xdiAdapterTable)
            if (a && a->controllerIndex == 0 && a->cardType) CleanupAdapter(a);
        for (uint32_t t : {kPri, kQuadBri, kEightPri}) xdiSetFamilyOverride(t, nullptr);
        testboard::g_interrupt = false;
        testboard::g_card = nullptr;
        if (tapi_) {
            tapiAdapters[0] = nullptr;
            platform::forgetMiniportRegistration(&machine());
        }
        card_.reset();
        if (config_) NdisCloseConfiguration(config_);
        wmpAdapters[0].configHandle = nullptr;
        wmpAdapters[0].mpHandle = nullptr;
        if (regionAdded_) machine().removeMemoryRegion(kRamPhysical);
        platform::uninstallOvad(machine());
        SysTest::TearDown();
    }
    // The adapter's registry key, a board with its RAM on the bus, and the
    // resource lists the bus driver hands over.
    void values(const std::string& text) {
        std::string error;
        ASSERT_TRUE(machine().registry().loadText("[" + std::string(kReg) + "]\n" + text, kReg, &error)) << error;
    }
    void board(const std::string& cardValues, const std::string& lines = "") {
        values("[VendorSpecific]\n" + cardValues + "[0\\VendorSpecific]\n" + lines);
        if (mp_) return;
        mp_ = machine().createMiniportAdapter(kReg, nullptr);
        NDIS_STATUS st;
        NdisOpenConfiguration(&st, &config_, mp_);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        wmpAdapters[0].mpHandle = mp_;
        wmpAdapters[0].configHandle = config_;
        card_ = std::make_unique<sim::SharedMemoryCard>(&machine(), cardConfig_);
        platform::MemoryRegion r;
        r.physical = kRamPhysical;
        r.length = card_->ramSize();
        r.host = card_->ram();
        machine().addMemoryRegion(r);
        regionAdded_ = true;
        res_.count = 1;
        CmFullResource& full = res_.list[0];
        full.count = 2;
        full.partial[0].type = CmResourceTypeMemory;
        full.partial[0].start = kRamPhysical;
        full.partial[0].length = card_->ramSize();
        full.partial[1].type = CmResourceTypeInterrupt;
        full.partial[1].share = 1;
        full.partial[1].level = 5;
        full.partial[1].vector = 37;
    }
    int add() { return xdiAddDevice(requests_, adapters_, kKey, &res_, &res_, 0); }
    // A board whose card drives interrupt line 37, with the miniport's
    // interrupt services in place (the WAN miniport registered, its adapter
    // instance in slot 0); the board family gets an interrupt routine.
    void interruptBoard(const std::string& cardValues, const std::string& lines = "") {
        cardConfig_.vector = 37;
        board(cardValues, lines);
        if (HasFatalFailure()) return;
        driver_.magic = 1;
        driver_.name = "Telbrix";
        ASSERT_EQ(wmpRegisterMiniport(&driver_, "\\Registry\\Machine\\System\\Services\\Telbrix", nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
                  NDIS_STATUS_SUCCESS);
        tapi_ = std::make_unique<TapiAdapter>();
        tapi_->miniportHandle = mp_;
        tapiAdapters[0] = tapi_.get();
        static_cast<platform::MiniportAdapter*>(mp_)->miniportContext = tapi_.get();
        testboard::g_interrupt = true;
        testboard::g_card = card_.get();
    }
    int slotsTaken() {
        int n = 0;
        for (IoAdapter* a : xdiAdapterTable) n += a != nullptr;
        return n;
    }
    void expectClean() {
        EXPECT_EQ(slotsTaken(), 0);
        EXPECT_EQ(xdiBoardCount, 0u);
        EXPECT_EQ(xdiInstanceCount(), 0u);
        EXPECT_EQ(xdiServiceFlags(), 0u);
        EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
        EXPECT_EQ(sys_Ovad.references, 0);
    }
    // The driver's trace, shown when an add fails unexpectedly.
    std::string log() {
        std::string out;
        for (auto& r : records()) out += r.text() + "\n";
        return out;
    }
    platform::Ovad& ovad() { return *platform::ovadOf(machine()); }
    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }

    static constexpr const char* kReg = "HKLM\\SYSTEM\\Adapters\\0000";
    NDIS_HANDLE mp_ = nullptr;
    NDIS_HANDLE config_ = nullptr;
    std::unique_ptr<sim::SharedMemoryCard> card_;
    bool regionAdded_ = false;
    CmResourceList res_{};
    sim::SharedMemoryCard::Config cardConfig_;
    DRIVER_OBJECT driver_{};
    std::unique_ptr<TapiAdapter> tapi_;
    IdiRequestFunc requests_[8] = {};
    IoAdapter* adapters_[8] = {};
    uint32_t blocksBefore_ = 0;
};

std::string cardType(uint32_t t) {
    return "CardTypeNum = dword:" + std::to_string(t) + "\nSerialNumber = dword:4711\n";
}

// The line keys of `count` basic-rate lines (two B channels each), for
// board()'s second argument.
std::string basicRateLines(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) {
        std::string n = std::to_string(i);
        lines += (i ? "[" + n + "\\VendorSpecific]\n" : "") + "[" + n + "]\nIsdnNumBChannels = dword:2\n";
    }
    return lines;
}

TEST_F(AddDeviceTest, EntitySlotsFollowTheChannelCount) {
    struct Case {
        uint32_t type;
        uint16_t entities;
    } cases[] = {{kPri, 252}, {kQuadBri, 32}};
    for (const Case& c : cases) {
        CardCfg cfg{};
        cfg.cardType = c.type;
        IoAdapter* m = IoAdapterAlloc(&cfg);
        ASSERT_NE(m, nullptr) << c.type;
        EXPECT_EQ(m->maxEntities, c.entities) << c.type;
        EXPECT_STREQ(m->Name, ("#0 " + std::string(m->cardProperties.modelName)).c_str());
        CleanupAdapter(m);
        EXPECT_EQ(slotsTaken(), 0);
    }
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(AddDeviceTest, EightControllerBoardTakesEightSlotsInOrder) {
    CardCfg cfg{};
    cfg.cardType = kEightPri;
    IoAdapter* m = IoAdapterAlloc(&cfg);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(slotsTaken(), 8);
    ASSERT_NE(m->controllerList, nullptr);
    for (uint32_t i = 0; i < 8; ++i) {
        IoAdapter* c = m->controllerList[i];
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->controllerIndex, i);
        EXPECT_EQ(xdiAdapterTable[c->slot], c);
        EXPECT_EQ(c->controllerList, m->controllerList);
    }
    // A multi-PRI board keeps its VIDI mode; other families lose it.
    EXPECT_EQ(cfg.vidiMode, 0u);
    CleanupAdapter(m);
    EXPECT_EQ(slotsTaken(), 0);
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(AddDeviceTest, BoardThatDoesNotFitTheSlotsTakesNone) {
    IoAdapter dummies[29] = {};
    for (uint32_t i = 0; i < 29; ++i) xdiAdapterTable[i] = &dummies[i];
    CardCfg cfg{};
    cfg.cardType = kQuadBri;
    EXPECT_EQ(IoAdapterAlloc(&cfg), nullptr);
    EXPECT_TRUE(traced("AddDevice - support only 32 instances"));
    EXPECT_EQ(slotsTaken(), 29);
    for (uint32_t i = 0; i < 29; ++i) xdiAdapterTable[i] = nullptr;
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(AddDeviceTest, CardTypesWithoutAFamilyAreRefused) {
    xdiSetFamilyOverride(kPri, nullptr);
    CardCfg cfg{};
    cfg.cardType = kPri;
    EXPECT_EQ(IoAdapterAlloc(&cfg), nullptr);
    EXPECT_TRUE(traced("AddDevice ==> unsupported board 'PRI PCI PM'"));
    cfg.cardType = 10; // a board design this layer has no family for
    EXPECT_EQ(IoAdapterAlloc(&cfg), nullptr);
    EXPECT_EQ(slotsTaken(), 0);
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(AddDeviceTest, CardType119FailsBeforeAnythingIsAllocated) {
    board(cardType(119));
    EXPECT_EQ(add(), 0);
    EXPECT_TRUE(traced("AddDevice - unsupported or illegal cardtype 119"));
    EXPECT_TRUE(traced("AddDevice - WMP Adapter 0 failed"));
    expectClean();
}

TEST_F(AddDeviceTest, AddedBoardServesRequestsAndIsRemovedClean) {
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(requests_[0], xdiRequestStubs[a->slot]);
    EXPECT_EQ(a->running, 1u);
    EXPECT_EQ(xdiBoardCount, 1u);
    EXPECT_TRUE(traced("AddDevice - WMP Adapter 0 successful"));
    // The name is made up of serial number and device key tail.
    EXPECT_STREQ(a->Name, "#4711+1234");
    // The polling interval 5 runs the timer at its 20 ms floor.
    EXPECT_TRUE(xdiServiceFlags() & XDI_SERVICE_POLLING);

    // Published in the directory with its long descriptor.
    ASSERT_TRUE(a->ovadRegistered);
    auto stub = reinterpret_cast<platform::OvadRequestFn>(xdiRequestStubs[a->slot]);
    const std::vector<uint8_t>* d = ovad().longForm(stub);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->size(), kOvadDeviceDescriptorSize);
    EXPECT_EQ((*d)[0], 3);  // primary rate
    EXPECT_EQ((*d)[1], 30); // channels
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 16), "#4711+1234");
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 51), kKey);
    EXPECT_STREQ(reinterpret_cast<const char*>(d->data() + 115), "4711");
    EXPECT_EQ(ovad_get_request("#4711+1234"), xdiRequestStubs[a->slot]);
    EXPECT_EQ(xdiFindAdapterFromInstanceName("#4711+1234", 10), 0);
    EXPECT_EQ(xdiFindAdapterFromInstanceName("#4711+123", 9), -1);

    // An entity assigned through the handed-out request function is answered
    // over the card's shared memory; without an interrupt the polling timer
    // picks the answer up.
    User u(IDI_TYPE_SIG);
    u.e.Req = ASSIGN;
    requests_[0](&u.e);
    run(60);
    ASSERT_EQ(u.rcs.size(), 1u) << log();
    EXPECT_EQ(u.rcs[0], ASSIGN_OK);
    EXPECT_TRUE(card_->assigned(u.e.Id));

    xdiRemoveDevice(a);
    EXPECT_EQ(testboard::g_stops, 1);
    EXPECT_EQ(ovad().longForm(stub), nullptr);
    expectClean();
}

TEST_F(AddDeviceTest, AFailureAtEachStepLeavesNothingBehind) {
    struct Case {
        const char* step;
        void (*inject)();
        const char* message;
    } cases[] = {
        {"resources", [] { testboard::g_faults.resources = true; }, "AddDevice - WMP Adapter 0 failed"},
        {"map", [] { testboard::g_faults.map = true; }, "LoadAdapter - #4711+1234(serial#:4711) - Aborted"},
        {"load", [] { testboard::g_faults.load = true; }, "LoadAdapter - Hardware initialization failed!"},
        {"start", [] { testboard::g_faults.start = true; }, "Interrupt test failed!"},
    };
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        testboard::g_faults = {};
        c.inject();
        clearRecords();
        EXPECT_EQ(add(), 0);
        EXPECT_TRUE(traced(c.message));
        expectClean();
        EXPECT_TRUE(ovad().entries().empty() || ovad().longForm(ovad().entries().back().request) == nullptr);
    }
    EXPECT_EQ(testboard::g_traps, 1); // the failed start checks the card for a trap
}

TEST_F(AddDeviceTest, ControllerNamesFollowTheRules) {
    struct Case {
        const char* configured;
        const char* expected;
    } cases[] = {
        {"", "#4711+1234"},
        {"#0 PRI", "#4711+1234"},
        {"Card\x01", "#4711+1234"}, // ends in a control character
        {"ISDN1", "ISDN1"},
    };
    board(cardType(kPri));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        values("[0\\VendorSpecific]\nCardName = sz:\"" + std::string(c.configured) + "\"\n");
        ASSERT_EQ(add(), 1) << log();
        EXPECT_STREQ(adapters_[0]->Name, c.expected);
        xdiRemoveDevice(adapters_[0]);
    }
    expectClean();
}

TEST_F(AddDeviceTest, BindToMtpxLooksUpTheMultiplexerByTheControllerName) {
    // The multiplexer MtpxX1 is in the directory beside Mtpx1 and MtpxX10.
    auto named = [this](const char* name, platform::OvadRequestFn fn) {
        std::vector<uint8_t> lf(kOvadDeviceDescriptorSize, 0);
        lf[0] = 2;
        std::memcpy(lf.data() + 8, &fn, sizeof fn);
        std::strncpy(reinterpret_cast<char*>(lf.data() + 16), name, 31);
        platform::OvadEntry e{2, 2, 1, 0, fn};
        ASSERT_TRUE(ovad().addEntry(e, lf));
    };
    static auto mux = [](void*) {};
    static auto other = [](void*) {};
    named("MtpxX10", other);
    named("MtpxX1", mux);
    board(cardType(kPri), "[0\\VendorSpecific]\nCardName = sz:\"X1\"\nBindTo = sz:\"Mtpx\"\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_EQ(reinterpret_cast<platform::OvadRequestFn>(requests_[0]), +mux);
    EXPECT_TRUE(traced("AddDevice - idiRequest[0]="));
    xdiRemoveDevice(adapters_[0]);
    ovad().removeEntry(mux);
    ovad().removeEntry(other);
    // An unknown binding keeps the controller's own stub.
    board(cardType(kPri), "[0\\VendorSpecific]\nCardName = sz:\"X1\"\nBindTo = sz:\"Nowhere\"\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_EQ(requests_[0], xdiRequestStubs[adapters_[0]->slot]);
    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

TEST_F(AddDeviceTest, DescriptorOfAFurtherControllerCarriesItsNumber) {
    IoAdapter c{};
    c.cardProperties = *cardPropertiesOf(kQuadBri);
    c.serialNumber = 1234;
    c.controllerIndex = 2;
    c.slot = 5;
    c.cardType = kQuadBri;
    std::strcpy(c.Name, "BRI-3");
    uint8_t d[kOvadDeviceDescriptorSize];
    ovadBuildDeviceDescriptor(&c, kKey, d);
    EXPECT_EQ(d[1], 0); // no features: no channels, no feature bits
    EXPECT_EQ(d[2] | d[3], 0);
    EXPECT_EQ(d[51], 0); // the key goes with the master only
    EXPECT_STREQ(reinterpret_cast<const char*>(d + 115), "1234-2");
    c.features = 0x02 | 0x10;
    c.channels = 2;
    ovadBuildDeviceDescriptor(&c, kKey, d);
    uint16_t f;
    std::memcpy(&f, d + 2, 2);
    EXPECT_EQ(f, uint16_t(c.cardProperties.features | 0x80 | 0x200));
    EXPECT_EQ(d[48], 1);
    EXPECT_EQ(d[49] | (d[50] << 8), 263);
}

TEST_F(AddDeviceTest, ResetReloadsTheBoardThroughItsMaster) {
    board(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_FALSE(xdiServiceFlags() & XDI_SERVICE_POLLING);
    EXPECT_EQ(ResetDeviceLoad(a, &res_, &res_), 0);
    EXPECT_TRUE(traced("ResetDeviceLoad - #4711+1234 isn't down"));
    ASSERT_EQ(ResetDevice(a, &res_, &res_), 1);
    EXPECT_EQ(a->running, 1u);
    EXPECT_TRUE(a->ovadRegistered);
    EXPECT_TRUE(traced("ResetDeviceLoad - #4711+1234(serial#:4711) resetload successful"));
    // The same through the controller's request function, with the resource
    // lists in the request block.
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[1] = IDI_SYNC_REQ_RESET;
    const CmResourceList* lists = &res_;
    std::memcpy(b + 36, &lists, sizeof lists);
    std::memcpy(b + 44, &lists, sizeof lists);
    requests_[0](&e);
    EXPECT_EQ(b[IDI_SYNC_STATUS_ANS_OFS], DRIVER_STATUS_OK);
    EXPECT_EQ(a->running, 1u);
    xdiRemoveDevice(a);
    expectClean();
}

TEST_F(AddDeviceTest, CardModesOfADebugBuffer) {
    // Bit 0x20 resets a card without features once after the add.
    testboard::g_faults.features = 0;
    board(cardType(kPri) + "CardMode = dword:0x20\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_TRUE(traced("LoadAdapter - #4711+1234 (PRI PCI PM) - Successful completed as DebugBuffer"));
    EXPECT_EQ(adapters_[0]->cardMode & 0x20, 0u);
    EXPECT_EQ(countTraced("resetunload successful"), 1);
    EXPECT_EQ(countTraced("resetload successful"), 1);
    EXPECT_EQ(adapters_[0]->running, 1u);
    xdiRemoveDevice(adapters_[0]);
    // Mode 3 takes no multiplexer binding.
    clearRecords();
    board(cardType(kPri) + "CardMode = dword:3\n", "BindTo = sz:\"Mtpx\"\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_EQ(requests_[0], xdiRequestStubs[adapters_[0]->slot]);
    EXPECT_FALSE(traced("MtpxCfg("));
    EXPECT_EQ(countTraced("resetunload"), 0);
    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

// A trapped controller is found by the driver-status check, left alone by the
// polling timer and brought back by a reset request with the resource lists.
TEST_F(AddDeviceTest, TrappedControllerRecoversThroughTheResetRequest) {
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    auto sync = [this](uint8_t code, uint8_t mode) {
        ENTITY e{};
        uint8_t* b = idiSyncBytes(&e);
        b[1] = code;
        b[IDI_SYNC_RESET_MODE_OFS] = mode;
        const CmResourceList* lists = &res_;
        std::memcpy(b + 36, &lists, sizeof lists);
        std::memcpy(b + 44, &lists, sizeof lists);
        requests_[0](&e);
        return b[IDI_SYNC_STATUS_ANS_OFS];
    };
    EXPECT_EQ(sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS, 0), DRIVER_STATUS_OK);
    // A trap forced through the reset request runs the family's trap check.
    EXPECT_EQ(sync(IDI_SYNC_REQ_RESET, DRIVER_STATUS_TRAPPED), DRIVER_STATUS_TRAPPED);
    EXPECT_EQ(a->trapped, 3u);
    EXPECT_EQ(testboard::g_traps, 1);
    EXPECT_EQ(sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS, 0), DRIVER_STATUS_TRAPPED);
    clearRecords();
    run(60);
    EXPECT_FALSE(traced("xdiCheckIoAdapters calls VEDpcRoutine")) << "a trapped card is not polled";

    EXPECT_EQ(sync(IDI_SYNC_REQ_RESET, 0), DRIVER_STATUS_OK);
    EXPECT_EQ(a->trapped, 0u);
    EXPECT_EQ(a->running, 1u);
    EXPECT_TRUE(a->ovadRegistered);
    EXPECT_EQ(sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS, 0), DRIVER_STATUS_OK);
    run(60);
    EXPECT_TRUE(traced("xdiCheckIoAdapters calls VEDpcRoutine"));
    xdiRemoveDevice(a);
    expectClean();
}

// The IDI binding's form takes the resource lists of the miniport's device.
TEST_F(AddDeviceTest, BindingAddTakesTheDevicesResources) {
    board(cardType(kPri));
    void* handles[8] = {};
    EXPECT_EQ(xdiBindingAddDevice(handles, requests_, kKey, 0), 0);
    EXPECT_TRUE(traced("AddDevice - NULL arg")) << "no resources, no board";
    platform::DeviceProps* props = platform::installDeviceProps(machine());
    props->resources[mp_] = {res_, res_};
    ASSERT_EQ(xdiBindingAddDevice(handles, requests_, kKey, 0), 1) << log();
    auto* a = static_cast<IoAdapter*>(handles[0]);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(requests_[0], xdiRequestStubs[a->slot]);
    xdiBindingRemoveDevice(handles[0]);
    platform::uninstallDeviceProps(machine());
    expectClean();
}

TEST_F(AddDeviceTest, ConfigurationLibraryValuesOverrideTheRegistry) {
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    lib->setNumber(inst, "SerialNumber", 99);
    lib->setText(inst, "0\\CardName", "FromLib");
    lib->setNumber(inst, "0\\BChnCnt", 20);
    board(cardType(kPri), "CardName = sz:\"ISDN1\"\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_TRUE(xdiServiceFlags() & XDI_SERVICE_CFGLIB);
    EXPECT_STREQ(a->Name, "FromLib");
    EXPECT_EQ(a->serialNumber, 99u);
    EXPECT_EQ(a->channels, 20u);
    EXPECT_TRUE(traced("GetCfglibConfig - reduce B-channels (30 -> 20)"));
    xdiRemoveDevice(a);
    expectClean();
    EXPECT_EQ(sys_Cfglib.references, 0);
    platform::uninstallCfglib(machine());
}

TEST_F(AddDeviceTest, XdiRequestChecksItsAdapter) {
    board(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    ENTITY e{};
    EXPECT_EQ(xdiRequest(nullptr, 0, &e), 0);
    EXPECT_EQ(xdiRequest(adapters_[0], 3, &e), 0);
    EXPECT_TRUE(traced("xdiRequest - parameter mismatch"));
    IoAdapter stray{};
    EXPECT_EQ(xdiRequest(&stray, 0, &e), 0);
    EXPECT_TRUE(traced("xdiRequest - unsupported WMP Adapter 0"));
    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

// An IDI user of a board controller that keeps every answer with its code.
struct CallUser {
    ENTITY e{};
    std::vector<uint8_t> rcs;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> inds;
    uint8_t rx[2048] = {};
    IdiBuffer rb{};
    IdiBuffer xb{};
    std::vector<uint8_t> tx;
    IdiRequestFunc request = nullptr;
    static inline std::map<const ENTITY*, CallUser*> users;

    CallUser(uint8_t type, IdiRequestFunc f) : request(f) {
        e.Id = type;
        e.callback = cb;
        users[&e] = this;
    }
    ~CallUser() { users.erase(&e); }
    static void cb(ENTITY* ent) {
        CallUser* u = users.at(ent);
        if (ent->RState == IDI_RSTATE_RC) {
            u->rcs.push_back(ent->Rc);
            return;
        }
        if (ent->RState == IDI_RSTATE_COPIED) {
            uint16_t n = ent->RNum ? u->rb.length : 0;
            u->inds.emplace_back(ent->Ind, std::vector<uint8_t>(u->rx, u->rx + n));
            return;
        }
        // Look-ahead: take the whole indication.
        u->rb = IdiBuffer{static_cast<uint16_t>(sizeof u->rx), {}, u->rx};
        ent->RBufs = &u->rb;
        ent->RNum = 1;
    }
    void send(uint8_t req, std::vector<uint8_t> data) {
        tx = std::move(data);
        xb = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xb;
        e.XCount = 1;
        e.Req = req;
        request(&e);
    }
    bool got(uint8_t ind) const {
        for (auto& i : inds)
            if (i.first == ind) return true;
        return false;
    }
};

// A peer user straight on a controller model.
struct PeerUser {
    ENTITY e{};
    std::vector<uint8_t> rcs, inds;
    std::vector<uint8_t> tx;
    IdiBuffer xb{};
    static void cb(ENTITY* ent) {
        auto* u = reinterpret_cast<PeerUser*>(ent);
        if (ent->Rc) u->rcs.push_back(ent->Rc);
        if (ent->Ind) {
            u->inds.push_back(ent->Ind);
            ent->Ind = 0;
            ent->RNR = IDI_RNR_DISCARD;
        }
    }
    explicit PeerUser(uint8_t type) {
        e.Id = type;
        e.callback = cb;
    }
    void send(sim::IdiController& c, uint8_t req, std::vector<uint8_t> d = {}) {
        tx = std::move(d);
        xb = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xb;
        e.XCount = 1;
        e.Req = req;
        c.requestFunc()(&e);
    }
};

// A call from the board's controller to a far end, connected and cleared,
// then the entity removed. The card's firmware is a controller model on the
// exchange; the far end is a bare controller model.
void callSetUpAndReleased(platform::Machine& machine, sim::SharedMemoryCard& card, IdiRequestFunc request,
                          const std::function<void(uint64_t)>& run) {
    sim::IdiController::Config cc;
    cc.name = "A";
    sim::IdiController cardSide(&machine, cc);
    cc.name = "B";
    sim::IdiController far(&machine, cc);
    sim::CardControllerLink link(card, cardSide);
    sim::Network net;
    net.attach(&cardSide, {"100"});
    net.attach(&far, {"200"});

    PeerUser sigB(IDI_TYPE_SIG);
    sigB.send(far, ASSIGN, {CAI, 1, 0xC0});
    run(5);
    sigB.send(far, INDICATE_REQ);
    run(5);

    CallUser sig(IDI_TYPE_SIG, request);
    sig.send(ASSIGN, {CAI, 1, 0xC0});
    run(60);
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(link.linkedIds(), 1u);

    std::vector<uint8_t> call{CAI, 1, 0x05, BC, 2, 0x88, 0x90, CPN, 5, 0xFF, '0', '2', '0', '0'};
    sig.send(CALL_REQ, call);
    run(60);
    ASSERT_FALSE(sig.rcs.empty());
    EXPECT_EQ(sig.rcs.back(), OK);
    ASSERT_NE(std::find(sigB.inds.begin(), sigB.inds.end(), INDICATE_IND), sigB.inds.end()) << "the far end rings";
    sigB.send(far, CALL_RES, {CAI, 1, 0x05});
    run(60);
    EXPECT_TRUE(sig.got(CALL_CONF)) << "the call is connected";
    EXPECT_EQ(net.activeCalls(), 1u);

    sig.send(HANGUP, {});
    run(60);
    EXPECT_EQ(net.activeCalls(), 0u);
    EXPECT_NE(std::find(sigB.inds.begin(), sigB.inds.end(), HANGUP), sigB.inds.end()) << "the far end is cleared";

    sig.rcs.clear();
    sig.send(REMOVE, {});
    run(60);
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(link.linkedIds(), 0u);
    EXPECT_EQ(cardSide.assignedEntities(), 0u);
}

TEST_F(AddDeviceTest, CallOverTheAddedBoardIsSetUpAndReleased) {
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    callSetUpAndReleased(machine(), *card_, requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;

    // The trace tool's adapter-log decoder reads the exchange's records of
    // the call as they were written.
    std::string decoded;
    for (auto& r : records()) {
        if (r.classNo() != 5 || r.data.size() < 8) continue;
        unsigned code = r.data[0] | r.data[1] << 8;
        if (code < XDI_LOG_REQ || code > XDI_LOG_IND) continue;
        uint8_t work[16] = {};
        std::memcpy(work, r.data.data(), std::min<size_t>(r.data.size(), sizeof work));
        char* text = nullptr;
        size_t len = 0;
        FILE* out = open_memstream(&text, &len);
        ASSERT_NE(out, nullptr);
        xlogEventDecode(out, work);
        std::fclose(out);
        decoded += text;
        std::free(text);
    }
    for (const char* line : {"S-ASSIGN REQ Id:DSIG_ID, Ch:00, A(00)", "S-RC=ASSIGN_OK", "S-CALL_REQ REQ",
                             "S-CALL_CON IND", "S-HANGUP REQ", "S-REMOVE REQ"})
        EXPECT_NE(decoded.find(line), std::string::npos) << line << "\n" << decoded;

    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

TEST_F(AddDeviceTest, CallRunsOnTheBoardInterruptAndRemovalDisconnectsIt) {
    interruptBoard(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_NE(a->interrupt.InterruptObject, nullptr);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    EXPECT_EQ(a->interrupt.InterruptObject->vector, 37u);
    EXPECT_EQ(a->interrupt.InterruptObject->mode, a->cardProperties.busType == CARD_BUS_PCI
                                                      ? uint32_t(NdisInterruptLevelSensitive)
                                                      : uint32_t(NdisInterruptLatched));
    // No polling timer: only the interrupt carries the traffic.
    EXPECT_FALSE(xdiServiceFlags() & XDI_SERVICE_POLLING);

    callSetUpAndReleased(machine(), *card_, requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    EXPECT_GT(card_->interruptsRaised(), 0);
    EXPECT_GT(a->interruptCount, 0u);
    EXPECT_GE(platform::interruptDeliveries(&machine(), 37), a->interruptCount);
    EXPECT_GT(tapi_->isrCounters[TAPI_COUNT_HANDLER], 0u);
    EXPECT_EQ(tapi_->isrCounters[TAPI_COUNT_ERROR_HANDLER], 0u);
    EXPECT_FALSE(platform::interruptDriven(&machine(), 37)) << "every interrupt was acknowledged";

    xdiRemoveDevice(a);
    EXPECT_EQ(testboard::g_disIrqs, 1) << "interrupts turned off before the disconnection";
    EXPECT_TRUE(traced("#4711+1234: interrupt disconnected")) << log();
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    EXPECT_EQ(tapi_->isrRoutine, nullptr);
    expectClean();
}

TEST_F(AddDeviceTest, BoardDeferredRoutineServesTheControllerThatInterrupted) {
    interruptBoard(cardType(kQuadBri), basicRateLines(4));
    ASSERT_EQ(add(), 1) << log();
    // One connection for the board, on its master.
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    IoAdapter* m = adapters_[0];
    ASSERT_NE(m->interrupt.InterruptObject, nullptr);
    for (uint32_t i = 1; i < m->controllerCount; ++i)
        EXPECT_EQ(m->controllerList[i]->interrupt.InterruptObject, nullptr) << i;

    // The card behind the first controller answers an assign by interrupt.
    User u(IDI_TYPE_SIG);
    u.e.Req = ASSIGN;
    requests_[0](&u.e);
    run(20);
    ASSERT_EQ(u.rcs, std::vector<uint8_t>{ASSIGN_OK}) << log();
    EXPECT_GT(m->interruptCount, 0u);
    for (uint32_t i = 0; i < m->controllerCount; ++i) EXPECT_EQ(m->controllerList[i]->interruptPending, 0u) << i;
    for (uint32_t i = 1; i < m->controllerCount; ++i) EXPECT_EQ(m->controllerList[i]->interruptCount, 0u) << i;
    EXPECT_GT(tapi_->isrCounters[TAPI_COUNT_HANDLER], 0u);

    xdiRemoveDevice(m);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    expectClean();
}

TEST_F(AddDeviceTest, InterruptFailuresLeaveNothingConnected) {
    struct Case {
        const char* what;
        NDIS_STATUS connect;
        bool startFails;
        const char* text;
    } cases[] = {
        {"line taken", NDIS_STATUS_RESOURCE_CONFLICT, false, "LoadAdapter - IoConnectInterrupt() ==> 0xc0000001"},
        {"interrupt test fails", NDIS_STATUS_SUCCESS, true, "Interrupt test failed!"},
    };
    interruptBoard(cardType(kPri));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        testboard::g_faults = {};
        testboard::g_faults.start = c.startFails;
        if (c.connect != NDIS_STATUS_SUCCESS) platform::scriptRegisterInterrupt(machine(), c.connect);
        EXPECT_EQ(add(), 0);
        EXPECT_TRUE(traced(c.text)) << log();
        EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
        expectClean();
    }
}

// Mode 0 becomes mode 1 behind a maintenance driver of the current
// interface; an old one (either old-interface word set) and a configured
// mode keep it.
TEST_F(AddDeviceTest, CardModeZeroBecomesOneBehindACurrentMaintenanceDriver) {
    struct Case {
        uint32_t oldWord1, oldWord2;
        const char* configured;
        uint32_t mode;
        bool changed;
    } cases[] = {
        {0, 0, "", 1, true},
        {0, 0, "CardMode = dword:0x40\n", 0x41, true},
        {0, 0, "CardMode = dword:2\n", 2, false},
        {7, 0, "", 0, false},
        {0, 7, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + std::to_string(c.oldWord1) + "/" + std::to_string(c.oldWord2));
        clearRecords();
        dbgDriverHandle.oldWord1 = c.oldWord1;
        dbgDriverHandle.oldWord2 = c.oldWord2;
        board(cardType(kPri) + c.configured);
        ASSERT_EQ(add(), 1) << log();
        EXPECT_EQ(adapters_[0]->cardMode, c.mode);
        char text[64];
        std::snprintf(text, sizeof text, "#0 PRI PCI PM ==> Change CardMode to 0x%x", c.mode);
        EXPECT_EQ(traced(text), c.changed) << log();
        xdiRemoveDevice(adapters_[0]);
        dbgDriverHandle.oldWord1 = dbgDriverHandle.oldWord2 = 0;
        expectClean();
        values("[VendorSpecific]\nCardMode = dword:0\n");
    }
}

// The library's line values over the registry's, one value a case, on a
// four-controller basic-rate board (two B channels a controller).
TEST_F(AddDeviceTest, ConfigurationLibraryLineValues) {
    struct Case {
        const char* what;
        const char* name; // the library's value
        bool text;
        uint32_t number;
        const char* textValue;
        uint32_t controller; // the controller looked at
        int protocol;        // -1: the registry's
        const char* cardName; // nullptr: the registry's rule
        uint32_t channels;
        const char* trace;
    } cases[] = {
        {"protocol truncated to its byte", "0\\Protocol", false, 300, nullptr, 0, -1, nullptr, 2,
         "SoCfglibGetVal - buffer to small (1)-> value (0x12c) truncated"},
        {"protocol 39 refused", "0\\Protocol", false, 39, nullptr, 0, -1, nullptr, 2,
         "GetCfglibConfig - invalid Protocol Id 39"},
        {"protocol taken", "0\\Protocol", false, 5, nullptr, 0, 5, nullptr, 2, nullptr},
        {"line 2 reads 2\\CardName", "2\\CardName", true, 0, "LINE2", 2, -1, "LINE2", 2,
         "GetCfglibConfig - IoAdapter->Name=LINE2"},
        {"empty card name keeps the registry's", "0\\CardName", true, 0, "", 0, -1, nullptr, 2,
         "GetCfglibConfig - no cardname in Cfglib ==> IoAdapter->Name="},
        {"no B channels keeps the count", "0\\BChnCnt", false, 0, nullptr, 0, -1, nullptr, 2, nullptr},
        {"all B channels keep the count", "0\\BChnCnt", false, 2, nullptr, 0, -1, nullptr, 2, nullptr},
        {"one B channel", "0\\BChnCnt", false, 1, nullptr, 0, -1, nullptr, 1,
         "GetCfglibConfig - reduce B-channels (2 -> 1)"},
    };
    board(cardType(kQuadBri), basicRateLines(4));
    // What the registry alone gives.
    ASSERT_EQ(add(), 1) << log();
    uint32_t registryProtocol[4];
    std::string registryName[4];
    for (uint32_t i = 0; i < 4; ++i) {
        registryProtocol[i] = adapters_[i]->protocolId;
        registryName[i] = adapters_[i]->Name;
    }
    ASSERT_NE(registryProtocol[0], 5u) << "the library's protocol must differ to be seen";
    xdiRemoveDevice(adapters_[0]);
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        if (c.text)
            lib->setText(inst, c.name, c.textValue);
        else
            lib->setNumber(inst, c.name, c.number);
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* a = adapters_[c.controller];
        EXPECT_EQ(a->protocolId, c.protocol < 0 ? registryProtocol[c.controller] : uint32_t(c.protocol));
        EXPECT_EQ(a->Name, std::string(c.cardName ? c.cardName : registryName[c.controller].c_str()));
        EXPECT_EQ(a->channels, c.channels);
        if (c.trace) {
            EXPECT_TRUE(traced(c.trace)) << log();
        }
        xdiRemoveDevice(adapters_[0]);
        lib->removeVariable(inst, c.name, false);
    }
    expectClean();
    platform::uninstallCfglib(machine());
}

} // namespace
