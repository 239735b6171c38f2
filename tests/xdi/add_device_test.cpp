// Adding and removing active boards through the real add sequence on a
// simulated board: board blocks and adapter slots, the family choice, the
// controller names, directory registration and name lookups, a failure at
// each add step leaving nothing behind, resets and the polling timer that
// carries traffic without an interrupt.
#include "tests/support/file_name_cases.h"
#include "tests/xdi/call_helpers.h"
#include "tests/xdi/firmware_fixture.h"
#include "tests/xdi/test_board.h"
#include "tests/xdi/xdi_fixture.h"

#include "platform/cfglib.h"
#include "platform/device_props_table.h"
#include "platform/interrupt_line.h"
#include "platform/ovad.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi.h"
#include "sim/card_link.h"
#include "sim/card_mgmt.h"
#include "sim/firmware_gen.h"
#include "sim/network.h"
#include "sim/pcinit_decode.h"
#include "tools/trace/decode/xlog/xlog.h"
#include "xdi/cfg_mif.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include "sys/base/cfglib.h"
#include "sys/base/ovad.h"
#include "sys/wmp/cfg_readers.h"
#include "xdi/card_trace.h"
#include "xdi/cfg.h"
#include "xdi/ovad_client.h"
#include "xdi/pcinit.h"

namespace {

constexpr const char* kKey = "PCI\\VEN_1133&DEV_E041\\3&61AAA01&0&1234";
constexpr uint64_t kRamPhysical = 0xF0000000;
constexpr uint32_t kPri = 23;      // single-controller PRI board
constexpr uint32_t kQuadBri = 22;  // four-controller BRI board
constexpr uint32_t kEightPri = 114;
constexpr uint32_t kBriV2 = 12; // single-controller basic-rate board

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
        for (uint32_t t : {kPri, kQuadBri, kEightPri, kBriV2}) xdiSetFamilyOverride(t, nullptr);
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
        r.length = card_->memorySize();
        r.host = card_->memory();
        machine().addMemoryRegion(r);
        regionAdded_ = true;
        res_.count = 1;
        CmFullResource& full = res_.list[0];
        full.count = 2;
        full.partial[0].type = CmResourceTypeMemory;
        full.partial[0].start = kRamPhysical;
        full.partial[0].length = card_->memorySize();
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
    // The card name in line `line`'s registry key, as the add left it.
    std::string registryCardName(uint32_t line) {
        auto* key = machine().registry().openKey(std::string(kReg) + "\\" + std::to_string(line) + "\\VendorSpecific",
                                                 false);
        const platform::RegValue* v = key ? machine().registry().value(key, "CardName") : nullptr;
        return v ? v->text : "<none>";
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
    CardCfg cfg{};
    cfg.cardType = 10; // a board design this layer has no family for
    EXPECT_EQ(IoAdapterAlloc(&cfg), nullptr);
    EXPECT_TRUE(traced("AddDevice ==> unsupported board 'BRI PCI'"));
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
        clearRecords();
        ASSERT_EQ(add(), 1) << log();
        EXPECT_STREQ(adapters_[0]->Name, c.expected);
        // The name the controller runs under is written back to its line.
        EXPECT_EQ(registryCardName(0), c.expected);
        EXPECT_TRUE(traced(std::string("Setconfig for ") + c.expected));
        xdiRemoveDevice(adapters_[0]);
    }
    expectClean();
    // Each controller of a board writes its own line key.
    values("[0\\VendorSpecific]\nCardName = sz:\"\"\n");
    board(cardType(kQuadBri), basicRateLines(4));
    ASSERT_EQ(add(), 1) << log();
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(registryCardName(i), "#4711-" + std::to_string(i + 1) + "+1234") << i;
    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

// A line record the registry cannot give fails the add, which leaves nothing
// behind.
TEST_F(AddDeviceTest, UnreadableLineFailsTheAdd) {
    board(cardType(kPri));
    std::string error;
    ASSERT_TRUE(machine().registry().loadText("IsdnSwitchType = dword:0x7777\n", kReg, &error)) << error;
    EXPECT_EQ(add(), 0);
    EXPECT_TRUE(traced(std::string("GetConfig - VeGetLineCfg(") + kKey + ") ==> failed")) << log();
    EXPECT_TRUE(traced("AddDevice - WMP Adapter 0 failed"));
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

// The features word of the directory entry is the card type's word with the
// controller's own bits, whatever an earlier registration of the same
// controller wrote: a master that first ran without features (a debug
// buffer) and one whose image lost a feature are published as they run now.
TEST_F(AddDeviceTest, RegistrationAgainPublishesTheCardTypesFeatures) {
    const uint16_t base = cardPropertiesOf(kPri)->features;
    ASSERT_EQ(base & 0x80, 0);
    auto published = [&]() -> int {
        OvadDescriptor list[32];
        uint32_t n = ovad_get_descriptors(list, sizeof list);
        for (uint32_t i = 0; i < n; ++i)
            if (list[i].request == requests_[0]) return list[i].features;
        return -1;
    };
    testboard::g_faults.features = 0;
    board(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(published(), 0) << "a master without features is published with none";
    const struct {
        uint32_t features;
        int expected;
    } runs[] = {{0x02, base | 0x80}, {0x01, base}, {0x02 | 0x04, base | 0x80 | 0x100}};
    for (const auto& r : runs) {
        SCOPED_TRACE(r.features);
        testboard::g_faults.features = r.features;
        ASSERT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
        EXPECT_EQ(published(), r.expected);
    }
    xdiRemoveDevice(a);
    expectClean();
}

TEST_F(AddDeviceTest, DirectoryRequestsThatFailAreLoggedUnderTheClientsNames) {
    IoAdapter c{};
    c.cardProperties = *cardPropertiesOf(kPri);
    c.cardType = kPri;
    c.slot = 3;
    std::strcpy(c.Name, "PRI-1");
    // Not connected: nothing goes out.
    ovad_deregister_device(&c);
    EXPECT_TRUE(traced("ovad_send_req: OVAD_DEREG ==> not connected")) << log();
    EXPECT_EQ(ovad_get_request("PRI-1"), nullptr);
    EXPECT_TRUE(traced("ovad_send_out_req: OVAD_GET_DESC ==> not connected")) << log();

    ASSERT_EQ(sys_OvadConnect(), 1);
    ovad().failNext(OVAD_REG_DEV, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(ovad_register_device(&c, kKey), 0);
    EXPECT_TRUE(traced("ovad_send_req: OVAD_REG_DEV - IoCallDriver() ==> 0xc000009a")) << log();
    ovad().failNext(OVAD_GET_REQUEST, STATUS_INSUFFICIENT_RESOURCES);
    uint8_t list[256];
    EXPECT_EQ(ovad_get_descriptors(list, sizeof list), 0u);
    EXPECT_TRUE(traced("ovad_send_bufs_req: OVAD_GET_REQUEST - IoCallDriver() ==> 0xc000009a")) << log();
    ovad().failNext(OVAD_DEREG, STATUS_INSUFFICIENT_RESOURCES);
    ovad_deregister_device(&c);
    EXPECT_TRUE(traced("ovad_send_req: OVAD_DEREG - IoCallDriver() ==> 0xc000009a")) << log();

    // A directory of another version takes no registration.
    ovad().setVersion(3);
    EXPECT_EQ(ovad_register_device(&c, kKey), 0);
    EXPECT_TRUE(traced("XDI: version conflict between OVAD and XDI ==> don't register device! ")) << log();
    ovad().setVersion(2);
    EXPECT_EQ(ovad_register_device(&c, kKey), 1);
    // The descriptor is cleared before it is filled (trace bit 9).
    EXPECT_TRUE(traced("ovad_register_device - clear memory ", 10)) << log();
    EXPECT_TRUE(traced(" len 263", 10)) << log();
    uint8_t block[8];
    std::memset(block, 0xA5, sizeof block);
    xdiClearMemory(block, sizeof block, nullptr);
    EXPECT_EQ(std::count(block, block + sizeof block, 0), 8);
    EXPECT_TRUE(traced("XDI - clear memory ", 10)) << log();
    // The lookup that finds it is traced with the directory requests (bit 24).
    EXPECT_EQ(ovad_get_request("PRI-1"), xdiRequestStubs[3]);
    EXPECT_TRUE(traced("ovad_get_request: PRI-1 ", 25)) << log();
    ovad_deregister_device(&c);
    sys_OvadDisconnect();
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

// A card that runs as a debug buffer is available once loaded, also when it
// was loaded again by a reset (the one after the add that CardMode 0x20 asks
// for, or a reset request): the driver status answers 163 with the card type,
// as the IDI binding needs it to take the adapter.
TEST_F(AddDeviceTest, DebugBufferLoadedAgainIsAvailable) {
    testboard::g_faults.features = 0;
    auto status = [&] {
        ENTITY e{};
        e.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
        idiSyncBytes(&e)[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_FULL_POWER;
        requests_[0](&e);
        return idiSyncBytes(&e)[IDI_SYNC_STATUS_ANS_OFS];
    };
    for (const char* mode : {"CardMode = dword:0x20\n", "CardMode = dword:0\n"}) {
        SCOPED_TRACE(mode);
        clearRecords();
        board(cardType(kPri) + mode);
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* a = adapters_[0];
        EXPECT_TRUE(traced("Successful completed as DebugBuffer"));
        EXPECT_EQ(status(), DRIVER_STATUS_OK);
        ASSERT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
        EXPECT_EQ(a->running, 1u);
        EXPECT_EQ(status(), DRIVER_STATUS_OK);
        xdiRemoveDevice(a);
    }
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

TEST_F(AddDeviceTest, ResetWhoseInterruptTestFailsLeavesTheInterruptFree) {
    interruptBoard(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_EQ(platform::connectedInterrupts(&machine()), 1);
    testboard::g_faults.start = true;
    EXPECT_EQ(ResetDevice(a, &res_, &res_), 0);
    EXPECT_TRUE(traced("Interrupt test failed!"));
    EXPECT_EQ(a->running, 0u);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    // The board loads again on the next request.
    testboard::g_faults = {};
    clearRecords();
    EXPECT_EQ(ResetDeviceLoad(a, &res_, &res_), 1) << log();
    EXPECT_EQ(a->running, 1u);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    xdiRemoveDevice(a);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    expectClean();
}

// A reset whose interrupt test fails finds the card trapped; the next load
// that succeeds runs the controller as a running one, not as a trapped one.
TEST_F(AddDeviceTest, ReloadAfterAStartThatFoundATrapRunsUntrapped) {
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    testboard::g_faults.start = true;
    testboard::g_faults.trapFound = true;
    EXPECT_EQ(ResetDevice(a, &res_, &res_), 0);
    EXPECT_TRUE(traced("Interrupt test failed!"));
    EXPECT_EQ(a->trapped, 1u);
    testboard::g_faults = {};
    ASSERT_EQ(ResetDeviceLoad(a, &res_, &res_), 1) << log();
    EXPECT_EQ(a->trapped, 0u);
    ENTITY e{};
    idiSyncBytes(&e)[1] = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    requests_[0](&e);
    EXPECT_EQ(idiSyncBytes(&e)[IDI_SYNC_STATUS_ANS_OFS], DRIVER_STATUS_OK);
    clearRecords();
    run(60);
    EXPECT_TRUE(traced("xdiCheckIoAdapters calls VEDpcRoutine")) << "polled again";
    xdiRemoveDevice(a);
    expectClean();
}

// A reset whose load fails leaves the board out of service, and the driver
// status says so until a load succeeds: it never reports the controller as
// running (163) while it refuses every request, nor as not available yet
// (161), which the IDI abstraction layer's check takes for a board that
// needs no reset. It reports the board as trapped (174), and a reset loads
// the board that is down again, failing while the load fails.
TEST_F(AddDeviceTest, FailedReloadIsReportedNotAvailable) {
    board(cardType(kPri));
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    auto status = [&] {
        ENTITY e{};
        e.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
        idiSyncBytes(&e)[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_OK;
        requests_[0](&e);
        return idiSyncBytes(&e)[IDI_SYNC_STATUS_ANS_OFS];
    };
    EXPECT_EQ(status(), DRIVER_STATUS_OK);
    struct Case {
        const char* what;
        testboard::Faults faults;
    } cases[] = {{"interrupt test", {}}, {"download", {}}};
    cases[0].faults.start = true;
    cases[1].faults.load = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testboard::g_faults = c.faults;
        EXPECT_EQ(ResetDevice(a, &res_, &res_), 0);
        EXPECT_EQ(a->running, 0u);
        EXPECT_EQ(status(), DRIVER_STATUS_TRAPPED);
        User u(IDI_TYPE_SIG);
        u.send(ASSIGN, {});
        EXPECT_EQ(u.e.Rc, UNKNOWN_COMMAND);
        EXPECT_EQ(ResetDevice(a, &res_, &res_), 0);
        EXPECT_EQ(status(), DRIVER_STATUS_TRAPPED);
        testboard::g_faults = {};
        EXPECT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
        EXPECT_EQ(status(), DRIVER_STATUS_OK);
    }
    xdiRemoveDevice(a);
    expectClean();
}

// A load that fails after its map keeps the windows it mapped until the
// board is loaded again or removed: the next load gives them back before it
// maps its own, so the board holds one mapping per window throughout.
TEST_F(AddDeviceTest, ReloadAfterAFailedLoadGivesItsWindowsBack) {
    struct Case {
        uint32_t type;
        uint32_t windows;
    } cases[] = {{kPri, 1}, {kQuadBri, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        testboard::g_faults = {};
        board(cardType(c.type), basicRateLines(4));
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* a = adapters_[0];
        platform::MemoryRegion* ram = machine().regionByHost(card_->memory());
        ASSERT_NE(ram, nullptr);
        EXPECT_EQ(ram->mappings, c.windows);
        testboard::g_faults.start = true;
        EXPECT_EQ(ResetDevice(a, &res_, &res_), 0);
        EXPECT_EQ(ram->mappings, c.windows);
        EXPECT_EQ(ResetDeviceLoad(a, &res_, &res_), 0);
        EXPECT_EQ(ram->mappings, c.windows);
        testboard::g_faults = {};
        EXPECT_EQ(ResetDeviceLoad(a, &res_, &res_), 1) << log();
        EXPECT_EQ(a->running, 1u);
        EXPECT_EQ(ram->mappings, c.windows);
        xdiRemoveDevice(a);
        EXPECT_EQ(ram->mappings, 0u);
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

TEST_F(AddDeviceTest, LibraryFileNamesOutsideTheDriverDirectoryKeepTheDefault) {
    board(cardType(kPri));
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    XdiServiceAdapterInit("Telbrix");
    ASSERT_TRUE(xdiCfglibConnected());
    const char* names[] = {"ProtocolFile", "DspFile", "FPGAFile", "FaxTask", "UsbFile"};
    for (const auto& c : telbrix_test::kFileNameCases) {
        SCOPED_TRACE(c.name);
        for (const char* n : names) lib->setText(inst, n, c.name);
        lib->setNumber(inst, "FileConfiguration", 1);
        clearRecords();
        FileCfg f{};
        std::strcpy(f.dspFile, "dspdload.bin");
        std::strcpy(f.usbFile, "usb.bin");
        ASSERT_TRUE(VeGetCfglibFile(0, &f));
        EXPECT_EQ(f.fileConfiguration, 1u);
        EXPECT_EQ(std::string(f.protocolFile), c.inside ? c.name : "");
        EXPECT_EQ(std::string(f.dspFile), c.inside ? c.name : "dspdload.bin");
        EXPECT_EQ(std::string(f.fpgaFile), c.inside ? c.name : "");
        EXPECT_EQ(std::string(f.faxTask), c.inside ? c.name : "");
        EXPECT_EQ(std::string(f.usbFile), c.inside ? c.name : "usb.bin");
        EXPECT_EQ(countTraced("is outside the driver directory, ignored"), c.inside ? 0 : 5) << log();
        if (!c.inside) {
            EXPECT_TRUE(traced("VeGetCfglibFile - ProtocolFile '" + std::string(c.name) +
                               "' is outside the driver directory, ignored"));
        }
    }
    // The install directory may lie anywhere.
    lib->setText(inst, "InstallDir", "C:\\Drv");
    CardCfg card{};
    ASSERT_TRUE(VeGetCfglib(0, &card));
    EXPECT_STREQ(card.installDir, "C:\\Drv");
    EXPECT_EQ(XdiServiceAdapterDeinit(), 0u);
    platform::uninstallCfglib(machine());
}

} // namespace

namespace {

// A board loaded the way every family loads it, from a firmware set the
// generators write into the machine's driver directory.
class FirmwareLoadTest : public AddDeviceTest {
  public:
    void SetUp() override {
        AddDeviceTest::SetUp();
        dir_.create(machine(), "load");
        root_ = dir_.root;
        testboard::g_firmware = true;
        cardConfig_.memoryBefore = testboard::kInterfaceAt;
        cardConfig_.memoryAfter = testboard::kCardMemory - testboard::kImageAt;
    }
    void TearDown() override {
        testboard::g_firmware = false;
        AddDeviceTest::TearDown();
        dir_.remove();
    }
    void put(const std::string& name, const sim::Bytes& bytes) { dir_.put(name, bytes); }
    void putText(const std::string& name, const std::string& text) {
        put(name, sim::Bytes(text.begin(), text.end()));
    }
    // The protocol image (with its end address) in an archive, and a
    // three-image combifile for the card type.
    sim::Bytes firmwareSet(const std::string& ident = "PRI ETSI test code [F#1]") {
        sim::Bytes img = sim::makeProtocolImage(0x3000, ident);
        uint32_t end = testboard::kImageAt + 0x3000 + 1;
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(end >> (8 * i));
        put("te_prot.pm", sim::makeTar({{"readme.txt", sim::Bytes(1000, 'r')}, {"TE_ETSI.PM", img}}));
        sim::DspCombi combi;
        combi.cardTypes = {{uint16_t(kPri), 3}, {uint16_t(kBriV2), 3}, {uint16_t(kQuadBri), 3}};
        for (int i = 0; i < 3; ++i) {
            sim::DspImage d;
            d.cardBits = {3};
            d.values[0] = uint16_t(0x200 + i);
            d.name = "dsp" + std::to_string(i);
            d.data[0] = sim::Bytes(size_t(64 + i), uint8_t(0x50 + i));
            combi.images.push_back(d);
        }
        put("dspdload.bin", sim::makeDspCombi(combi));
        return img;
    }
    uint8_t* cardMemory() { return card_->memory(); }
    sim::SharedMemoryCard& card() { return *card_; }
    sim::PcInitDecoded received() {
        const auto& block = card_->configuration();
        return sim::decodePcInit(block.data(), uint32_t(block.size()));
    }
    // The registry names an archive without an image for the US switch
    // type; the library names the archive that has one: every controller
    // loads the US image from it, at the add and at a reset.
    void archiveNamedByTheLibrary(uint32_t type) {
        firmwareSet();
        sim::Bytes us = sim::makeProtocolImage(0x3000, "PRI US test code [F#1]");
        uint32_t end = testboard::kImageAt + 0x3000 + 1;
        for (int i = 0; i < 4; ++i) us[124 + size_t(i)] = uint8_t(end >> (8 * i));
        put("te_protu.pm", sim::makeTar({{"TE_US.PM", us}}));
        platform::Cfglib* lib = platform::installCfglib(machine());
        platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
        lib->setNumber(inst, "FileConfiguration", 1);
        lib->setText(inst, "ProtocolFile", "te_protu.PM");
        uint32_t count = type == kPri ? 1 : 4;
        for (uint32_t i = 0; i < count; ++i) lib->setNumber(inst, std::to_string(i) + "\\Protocol", 9);
        board(cardType(type) + "FileConfiguration = dword:1\nProtocolFile = sz:\"te_prot.PM\"\n",
              type == kPri ? "" : basicRateLines(4));
        if (HasFatalFailure()) return;
        testboard::g_card = card_.get();
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* m = adapters_[0];
        EXPECT_STREQ(m->microcode, "PRI US test code [F#1]");
        auto expectUs = [this, count] {
            for (uint32_t i = 0; i < count; ++i) {
                SCOPED_TRACE(i);
                IoAdapter* c = adapters_[i];
                EXPECT_STREQ(c->protocolFile, "te_protu.PM");
                EXPECT_EQ(c->archiveType, 2u);
                EXPECT_STREQ(c->firmwareFile, "TE_US.PM");
                EXPECT_EQ(c->protocolCode, 9u | 0x80);
            }
        };
        expectUs();
        int starts = card_->processorStarts();
        ASSERT_EQ(ResetDevice(m, &res_, &res_), 1) << log();
        EXPECT_EQ(card_->processorStarts(), starts + 1);
        expectUs();
        xdiRemoveDevice(m);
        expectClean();
        platform::uninstallCfglib(machine());
    }
    DriverDirectory dir_;
    std::filesystem::path root_;
};

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

TEST_F(FirmwareLoadTest, BoardIsLoadedFromTheDriverDirectoryAndCallsRun) {
    sim::Bytes img = firmwareSet();
    putText("Adapter.cfg", "P x=0x40 Y 7 8\nW some\\var = 1\nM x=0x11 B 0x5A\n");
    interruptBoard(cardType(kPri) + "XdiDpcTimer = dword:5\nFileConfiguration = dword:1\n",
                   "Tei = dword:5\nPcCfgFile = sz:\"Adapter.cfg\"\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // Found in the archive, identified, placed, patched and copied.
    EXPECT_STREQ(a->protocolFile, "te_prot.PM"); // found whatever the case
    EXPECT_STREQ(a->firmwareFile, "TE_ETSI.PM");
    EXPECT_STREQ(a->microcode, "PRI ETSI test code [F#1]");
    EXPECT_EQ(a->features, 1u);
    const uint8_t* image = cardMemory() + testboard::kImageAt;
    EXPECT_EQ(image[104], 1);
    EXPECT_EQ(image[105], kPri);
    uint32_t base = (testboard::kImageAt + 0x3000 + 1 + 3) & ~3u;
    EXPECT_EQ(le32(image + 108), base);
    EXPECT_EQ(0, std::memcmp(image + 128, img.data() + 128, img.size() - 128));
    // The download table at the code base: three rows, their parts in card memory.
    EXPECT_EQ(le32(cardMemory() + base), 3u);
    XdiDownloadRow rows[3];
    std::memcpy(rows, cardMemory() + base + 4, sizeof rows);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].valueA, 0x200 + i);
        EXPECT_EQ(cardMemory()[rows[i].dataAddress[0]], 0x50 + i);
    }
    // What the card read at its start.
    EXPECT_EQ(card_->processorStarts(), 1);
    sim::PcInitDecoded d = received();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 11);
    EXPECT_EQ(d.protocol, a->protocolCode);
    EXPECT_EQ(d.cardType, kPri);
    EXPECT_EQ(card_->configuration()[0x11], 0x5A);
    ASSERT_NE(d.find(52), nullptr);
    EXPECT_EQ(d.find(52)->u32(), a->dspImageLength);
    ASSERT_NE(d.find(37), nullptr);
    EXPECT_EQ(d.find(37)->u32(), 4711u);
    ASSERT_NE(d.find(0x40), nullptr);
    EXPECT_EQ(d.find(0x40)->value, (std::vector<uint8_t>{7, 8}));
    EXPECT_TRUE(traced("Protocol startup time 0.00 seconds"));
    // The controller then carries calls over the loaded card.
    callSetUpAndReleased(machine(), *card_, requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    xdiRemoveDevice(adapters_[0]);
    expectClean();
}

TEST_F(FirmwareLoadTest, LoadFailuresFailTheAdd) {
    struct Case {
        const char* what;
        std::function<void(FirmwareLoadTest*)> arrange;
        const char* message;
    } cases[] = {
        {"no firmware", [](FirmwareLoadTest*) {}, "xdiSetArchive: cannot find firmware archive (*.PM)"},
        {"no end address",
         [](FirmwareLoadTest* t) {
             t->firmwareSet();
             t->put("te_prot.pm", sim::makeTar({{"TE_ETSI.PM", sim::makeProtocolImage(0x1000, "old [F#1]")}}));
         },
         "Invalid protocol image - protocol end address missing"},
        {"no DSP file",
         [](FirmwareLoadTest* t) {
             t->firmwareSet();
             std::filesystem::remove(t->root_ / "vesdn" / "dspdload.bin");
         },
         "test_brakmor_load: dspdload.bin not found!"},
        {"selftest", [](FirmwareLoadTest* t) { t->firmwareSet(); t->card().failSelftest(true); },
         "Adapter selftest failed (0x0000)!"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(root_ / "vesdn");
        std::filesystem::create_directories(root_ / "vesdn");
        board(cardType(kPri));
        ASSERT_FALSE(HasFatalFailure());
        c.arrange(this);
        clearRecords();
        EXPECT_EQ(add(), 0) << c.what;
        EXPECT_TRUE(traced(c.message)) << c.what << "\n" << log();
        EXPECT_TRUE(traced("LoadAdapter - Hardware initialization failed!")) << c.what;
        card_->failSelftest(false);
        expectClean();
    }
}

TEST_F(FirmwareLoadTest, QsigControllerReceivesItsWholeConfiguration) {
    // The "m" archive, made by GNU tar, is taken before the plain one; QSIG
    // names its image there through the protocol table.
    sim::Bytes img = firmwareSet("QSIG multi code [F#3]");
    put("TE_MULTI.PM", img);
    std::string cmd = "cd '" + dir_.folder().string() + "' && tar --format=ustar -cf te_protm.PM TE_MULTI.PM 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) {
        if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true") FAIL() << "GNU tar missing";
        GTEST_SKIP() << "GNU tar missing";
    }
    std::filesystem::remove(dir_.folder() / "TE_MULTI.PM");
    putText("Adapter.cfg", "# a comment line\n"
                           "W mgmt\\Debug\\Mask = D 0x10\n"
                           "E mgmt\\Reset\n"
                           "M x = 0x11 B 0x5A 0x5B\n"
                           "M x = 0x30 W 258 772\r\n"
                           "P x = 0x40 Y 7 8\n"
                           "P x = 0x41 S \"line text\"\n"
                           "P x = 0x90 D 1\n");
    int clockBlock = 0;
    ovad().setClockData(0x11223344, 0x55667788, 4096, &clockBlock);
    board(cardType(kPri) + "FileConfiguration = dword:1\n",
          "Protocol = dword:21\nTei = dword:5\nPcCfgFile = sz:\"adapter.CFG\"\n"
          "PcCfg = multi_sz:\"P x=0x42 W 0x1234\",\"M x=0x20 B 9\"\n"
          "QSIGCallRefLengthIs1 = dword:1\nQSIGDialect = dword:3\nQSIGLogicChannelId = dword:1\n"
          "QSIGFeatures = dword:0x1234\nModemMinSpeed = dword:2400\n");
    testboard::g_card = card_.get();
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->protocolId, 21u);
    EXPECT_STREQ(a->protocolFile, "te_protm.PM");
    EXPECT_STREQ(a->firmwareFile, "TE_MULTI.PM");
    EXPECT_STREQ(a->microcode, "QSIG multi code [F#3]");
    EXPECT_EQ(a->features, 3u);
    EXPECT_EQ(0, std::memcmp(cardMemory() + testboard::kImageAt + 128, img.data() + 128, img.size() - 128));
    EXPECT_EQ(le32(cardMemory() + a->dspCodeBase), 3u) << "three DSP images in the download table";
    ASSERT_NE(a->mgmtConfig, nullptr);
    ASSERT_NE(a->mgmtConfig2, nullptr);
    EXPECT_STREQ(a->mgmtConfig2, "P x=0x42 W 0x1234\nM x=0x20 B 9\n");
    sim::PcInitDecoded d = received();
    ASSERT_EQ(d.error, "");
    // Fixed part.
    EXPECT_EQ(d.tei, 11);
    EXPECT_EQ(d.protocol, a->protocolCode);
    EXPECT_EQ(d.protocol, 0x80 | 21);
    EXPECT_EQ(d.l1TristateOrQsig, 0x01);
    EXPECT_EQ(d.stableL2 & 0x10, 0x10);
    EXPECT_EQ(d.cardType, kPri);
    // Memory lines of both texts.
    const auto& block = card_->configuration();
    EXPECT_EQ(block[0x11], 0x5A);
    EXPECT_EQ(block[0x12], 0x5B);
    EXPECT_EQ(block[0x20], 9);
    EXPECT_EQ((std::vector<uint8_t>(block.begin() + 0x30, block.begin() + 0x34)),
              (std::vector<uint8_t>{2, 1, 4, 3}));
    // Elements: QSIG values, the card's own, the clock data, the DMA pages,
    // then the parameter lines of the PcCfg text before those of Adapter.cfg.
    ASSERT_NE(d.find(30), nullptr);
    EXPECT_EQ(d.find(30)->u32(), 3u);
    ASSERT_NE(d.find(35), nullptr);
    EXPECT_EQ(d.find(35)->u32(), 0x1234u);
    const auto* card = d.find(20);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->u32(), uint32_t(kRamPhysical));
    EXPECT_EQ(card->value[8], a->slot + 1);
    const auto* clock = d.find(109);
    ASSERT_NE(clock, nullptr);
    ASSERT_EQ(clock->value.size(), 20u);
    EXPECT_EQ(clock->u32(), 0x11223344u);
    EXPECT_EQ(uint32_t(clock->value[8] | clock->value[9] << 8), (a->slot + 1) * 64);
    EXPECT_EQ(uint32_t(clock->value[10] | clock->value[11] << 8), 4096u);
    uint64_t pointer = 0;
    std::memcpy(&pointer, clock->value.data() + 12, 8);
    EXPECT_EQ(pointer, uint64_t(reinterpret_cast<uintptr_t>(&clockBlock)));
    auto pages = d.all(56);
    EXPECT_EQ(pages.size(), size_t(testboard::kDmaPages));
    for (const auto* p : pages) EXPECT_NE(p->u32(), 0u);
    ASSERT_NE(d.find(0x42), nullptr);
    EXPECT_EQ(d.find(0x42)->u32(), 0x1234u);
    ASSERT_NE(d.find(0x40), nullptr);
    EXPECT_LT(d.find(0x42)->offset, d.find(0x40)->offset);
    EXPECT_LT(clock->offset, d.find(0x42)->offset);
    ASSERT_NE(d.find(0x41), nullptr);
    EXPECT_EQ(std::string(d.find(0x41)->value.begin(), d.find(0x41)->value.end()), "line text");
    ASSERT_NE(d.find(0x90), nullptr);
    EXPECT_TRUE(d.find(0x90)->value.empty());
    EXPECT_EQ(d.elements.back().id, 0x90);
    EXPECT_TRUE(traced("Used configuration space " + std::to_string(d.end + 1) + " of 65536 Bytes!"));
    xdiRemoveDevice(a);
    expectClean();
}

// Line values that are 32-bit registry numbers reach the card in narrower
// fields: a value beyond its field is refused with a trace and the card gets
// its default, not the value's low bits. A robbed-bit line's answer delay,
// digit time-out and bearer capability take one byte each of the robbed-bit
// block (300 would be 44; a bearer capability of 0x100 would be 0, not the
// default 4); the QSIG features take the 16-bit element 35 (0x10001 would
// be 1).
TEST_F(FirmwareLoadTest, LineValuesBeyondTheirFieldAreRefused) {
    struct Case {
        uint32_t protocol;
        const char* name;
        uint32_t value;
        int32_t byte;    // robbed bit: offset in the block after its length byte; else -1
        uint32_t sent;   // the byte, or the value of element 35 (0: no element)
        const char* refusal;
    };
    const char* const rbs = "GetRbsConfig - ";
    const char* const qsig = "GetQsigConfig - ";
    const Case cases[] = {
        {19, "RBSAnswerDelay", 200, 1, 200, nullptr},       {19, "RBSAnswerDelay", 255, 1, 255, nullptr},
        {19, "RBSAnswerDelay", 256, 1, 0, rbs},             {19, "RBSAnswerDelay", 300, 1, 0, rbs},
        {19, "RBSrxDigitTimeout", 9, 3, 9, nullptr},        {19, "RBSrxDigitTimeout", 0x105, 3, 0, rbs},
        {19, "RBSBearerCapability", 0x10, 4, 0x10, nullptr}, {19, "RBSBearerCapability", 0x100, 4, 4, rbs},
        {19, "RBSBearerCapability", 0xFFFFFFFF, 4, 4, rbs},
        {21, "QSIGFeatures", 0xFFFF, -1, 0xFFFF, nullptr},  {21, "QSIGFeatures", 0x10000, -1, 0, qsig},
        {21, "QSIGFeatures", 0x10001, -1, 0, qsig},          {21, "QSIGFeatures", 0xFFFFFFFF, -1, 0, qsig},
    };
    // Robbed-bit signalling has its image in the multi-protocol archive only.
    put("te_protm.pm", sim::makeTar({{"TE_MULTI.PM", firmwareSet("PRI multi code [F#1]")}}));
    board(cardType(kPri));
    testboard::g_card = card_.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + std::to_string(c.value));
        values("[0\\VendorSpecific]\nProtocol = dword:" + std::to_string(c.protocol) +
               "\nRBSAnswerDelay = dword:0\nRBSrxDigitTimeout = dword:0\nRBSBearerCapability = dword:0\n"
               "QSIGFeatures = dword:0\n" +
               std::string(c.name) + " = dword:" + std::to_string(c.value) + "\n");
        clearRecords();
        ASSERT_EQ(add(), 1) << log();
        ASSERT_EQ(adapters_[0]->protocolId, c.protocol);
        const auto& block = card_->configuration();
        if (c.byte >= 0) {
            ASSERT_GT(block.size(), size_t(PCINIT_SPID1 + 9));
            EXPECT_EQ(block[PCINIT_SPID1], 8) << "the robbed-bit block's length";
            EXPECT_EQ(block[PCINIT_SPID1 + uint32_t(c.byte)], c.sent);
        } else {
            sim::PcInitDecoded d = received();
            ASSERT_EQ(d.error, "");
            const auto* features = d.find(35);
            EXPECT_EQ(features ? features->u32() : 0u, c.sent);
        }
        for (const char* who : {rbs, qsig})
            EXPECT_EQ(traced(std::string(who) + c.name + " out of range, ignored"), who == c.refusal) << log();
        xdiRemoveDevice(adapters_[0]);
    }
    expectClean();
}

TEST_F(FirmwareLoadTest, SavedAdapterBlockOfTheConfigurationLibraryIsHandedOver) {
    firmwareSet();
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    std::vector<uint8_t> saved(240, 0);
    saved[8] = 0x21;  // TEI of the saved block
    saved[224] = 60;  // one element of the library
    saved[225] = 2;
    saved[226] = 0xAA;
    saved[227] = 0xBB;
    lib->setBlock(inst, std::vector<uint8_t>(saved.begin(), saved.begin() + 229));
    board(cardType(kPri), "Tei = dword:5\n");
    testboard::g_card = card_.get();
    ASSERT_EQ(add(), 1) << log();
    sim::PcInitDecoded d = received();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 0x21) << "the saved block, not the line configuration";
    EXPECT_EQ(d.protocol, adapters_[0]->protocolCode) << "the protocol code goes into a block without one";
    ASSERT_GE(d.elements.size(), 2u);
    EXPECT_EQ(d.elements[0].id, 60);
    EXPECT_EQ(d.elements[1].id, 52);
    EXPECT_EQ(d.elements[1].offset, 228u);
    EXPECT_TRUE(traced("  CfgLib init memory length = 229"));
    EXPECT_EQ(adapters_[0]->savedConfig, nullptr) << "freed after the load";
    xdiRemoveDevice(adapters_[0]);
    expectClean();
    platform::uninstallCfglib(machine());
}

TEST_F(FirmwareLoadTest, ArchiveNamedByTheLibraryChoosesTheImage) {
    archiveNamedByTheLibrary(kPri);
}

TEST_F(FirmwareLoadTest, ArchiveNamedByTheLibraryReachesTheFurtherControllers) {
    // A window of the whole card for each controller.
    cardConfig_.memoryAfter += 3 * testboard::kCardMemory;
    archiveNamedByTheLibrary(kQuadBri);
}

TEST_F(FirmwareLoadTest, ResetHandsTheLibraryBlockOverAgain) {
    firmwareSet();
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    std::vector<uint8_t> saved(229, 0);
    saved[8] = 0x21; // TEI of the saved block
    lib->setBlock(inst, saved);
    board(cardType(kPri), "Tei = dword:5\n");
    testboard::g_card = card_.get();
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_EQ(received().tei, 0x21);
    ASSERT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
    EXPECT_EQ(card_->processorStarts(), 2);
    sim::PcInitDecoded d = received();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 0x21) << "the library's block again, not the line configuration";
    EXPECT_EQ(d.protocol, a->protocolCode);
    xdiRemoveDevice(a);
    expectClean();
    platform::uninstallCfglib(machine());
}

namespace {

// A controller record for the line readers, on the registry of the board.
IoAdapter readerAdapter(uint32_t cardType, uint32_t protocol) {
    IoAdapter c{};
    c.cardType = cardType;
    c.cardProperties = *cardPropertiesOf(cardType);
    c.channels = c.cardProperties.bChannels;
    c.protocolId = protocol;
    return c;
}

} // namespace

TEST_F(AddDeviceTest, SwitchTypeReadersFillTheLineConfiguration) {
    board(cardType(kPri), "RBSAnswerDelay = dword:5\nRBSrxDigitTimeout = dword:7\nRBSSignalMode = dword:128\n"
                          "RBSGlaResPa = dword:2\nRBSStart = dword:1\nRBSNoAnswerSupervision = dword:1\n"
                          "R2Dialect = dword:9\nR2CTryLength = dword:4\nR2CasOptions = dword:17\n"
                          "UsEktsNumCallAppearances = dword:3\nUsEktsFeatAddConf = dword:5\n"
                          "UsEktsFeatMsgWaiting = dword:6\nDisableAutoSpid = dword:1\nCodeVariant = dword:1\n");
    // Robbed-bit signalling: the block in the SPID1 area, the R2 values.
    IoAdapter rbs = readerAdapter(kPri, 19);
    ASSERT_TRUE(GetRbsConfig(&rbs, kKey));
    EXPECT_EQ(std::vector<uint8_t>(rbs.line.spid1, rbs.line.spid1 + 9),
              (std::vector<uint8_t>{8, 5, 0x98, 7, 4, 3, 0, 0, 0}));
    EXPECT_EQ(rbs.line.r2Dialect, 9u);
    EXPECT_EQ(rbs.line.r2CtryLength, 4);
    EXPECT_EQ(rbs.line.r2CasOptions, 17u);
    EXPECT_TRUE(traced("GetRbsConfig - Configure 8 Bytes"));
    IoAdapter wrong = readerAdapter(kPri, 5);
    EXPECT_FALSE(GetRbsConfig(&wrong, kKey));
    EXPECT_TRUE(traced("GetRbsConfig - illegal protocol 5"));
    IoAdapter bri = readerAdapter(kQuadBri, 19);
    EXPECT_FALSE(GetRbsConfig(&bri, kKey));
    EXPECT_TRUE(traced("GetRbsConfig - impossible"));

    // US EKTS on a basic-rate line: the record's values with bit 7.
    IoAdapter ekts = readerAdapter(kQuadBri, 5);
    ASSERT_TRUE(GetUsEktsConfig(&ekts, kKey));
    EXPECT_EQ(ekts.line.numberCallAppearances, 3u);
    EXPECT_EQ(ekts.line.beginConference, 0x85);
    EXPECT_EQ(ekts.line.dropConference, 0);
    EXPECT_EQ(ekts.line.messageWaiting, 0x86);
    EXPECT_EQ(ekts.line.disableAutoSpid, 1);
    // 5ESS: the call appearances as for the others, of the activators only
    // Message Waiting, as it is.
    IoAdapter ess = readerAdapter(kQuadBri, 6);
    ASSERT_TRUE(GetUsEktsConfig(&ess, kKey));
    EXPECT_EQ(ess.line.numberCallAppearances, 3u);
    EXPECT_EQ(ess.line.beginConference, 0);
    EXPECT_EQ(ess.line.messageWaiting, 6);
    IoAdapter pri = readerAdapter(kPri, 5);
    EXPECT_FALSE(GetUsEktsConfig(&pri, kKey));
    EXPECT_TRUE(traced("GetUsEktsConfig - only for BRI"));
    IoAdapter qsig = readerAdapter(kQuadBri, 21);
    EXPECT_FALSE(GetUsEktsConfig(&qsig, kKey));
    EXPECT_TRUE(traced("GetUsEktsConfig - impossible for protcol_id 21"));
    EXPECT_FALSE(GetQsigConfig(&ekts, kKey));
    EXPECT_TRUE(traced("GetQsigConfig - impossible"));

    // BRI revision 1 boards only.
    IoAdapter rev1 = readerAdapter(20, 0);
    EXPECT_TRUE(GetBriRev1Config(&rev1, kKey));
    EXPECT_EQ(rev1.codeVariant, 1u);
    EXPECT_FALSE(GetBriRev1Config(&pri, kKey));
    EXPECT_TRUE(traced("GetBriRev1Config - impossible for cardType 23"));
}

TEST_F(AddDeviceTest, UsEktsDefaultsFollowTheProtocol) {
    board(cardType(kQuadBri), "EnableEKTSDefaults = dword:1\nForceAlert = dword:1\n");
    struct Case {
        uint32_t protocol;
        uint8_t begin, drop, transfer, waiting;
    } cases[] = {{5, 189, 191, 190, 178}, {22, 189, 191, 190, 178}, {23, 188, 190, 189, 178}, {6, 0, 0, 0, 63},
                 {9, 0, 0, 0, 0}};
    for (const Case& k : cases) {
        IoAdapter c = readerAdapter(kQuadBri, k.protocol);
        ASSERT_TRUE(GetUsEktsConfig(&c, kKey)) << k.protocol;
        EXPECT_EQ(c.line.beginConference, k.begin) << k.protocol;
        EXPECT_EQ(c.line.dropConference, k.drop) << k.protocol;
        EXPECT_EQ(c.line.callTransfer, k.transfer) << k.protocol;
        EXPECT_EQ(c.line.messageWaiting, k.waiting) << k.protocol;
        EXPECT_EQ(c.line.forceVoiceMailAlert, 1) << k.protocol;
    }
    EXPECT_TRUE(traced("GetUsEktsConfig - no defaults for protocol_id 9"));
}

TEST_F(AddDeviceTest, NumbersBecomeTheSetsOfTheLine) {
    struct Case {
        const char* what;
        uint32_t protocol;
        std::function<void(LineCfg&)> fill;
        uint32_t sets;
        const char *spid1, *oad1, *spid2, *oad2;
        const char* message;
    } cases[] = {
        {"SPIDs with their numbers", 5,
         [](LineCfg& r) {
             r.spidCount = 3;
             std::strcpy(r.spids[0], "0101");
             std::strcpy(r.spids[1], "0202");
             std::strcpy(r.spids[2], "0303");
             r.numberCount = 2;
             std::strcpy(r.numbers[0], "111");
             std::strcpy(r.numbers[1], "222");
             r.numbersPerSpid[0][0] = 1;
             r.numbersPerSpid[1][0] = kNumberListEnd;
         },
         2, "0101", "222", "0202", "", "GetNumbers - more SPIDs than supported (3 > 2)"},
        {"MSNs by TEI count", 0,
         [](LineCfg& r) {
             r.l2Count = 3;
             r.numberCount = 2;
             std::strcpy(r.numbers[0], "111");
             std::strcpy(r.numbers[1], "222");
         },
         2, "", "111", "", "222", "GetNumbers - more TEI's (3) than configured numbers (2)!"},
        {"no TEI count", 0, [](LineCfg& r) { std::strcpy(r.numbers[0], "111"); }, 1, "", "", "", "", nullptr},
    };
    for (const auto& k : cases) {
        IoAdapter c = readerAdapter(kQuadBri, k.protocol);
        LineCfg r{};
        k.fill(r);
        EXPECT_EQ(GetNumbers(&c, &r), k.sets) << k.what;
        EXPECT_STREQ(c.line.spid1, k.spid1) << k.what;
        EXPECT_STREQ(c.line.oad1, k.oad1) << k.what;
        EXPECT_STREQ(c.line.spid2, k.spid2) << k.what;
        EXPECT_STREQ(c.line.oad2, k.oad2) << k.what;
        if (k.message) {
            EXPECT_TRUE(traced(k.message)) << k.what;
        }
    }
}

TEST_F(FirmwareLoadTest, BasicRateControllerGetsItsNumbers) {
    xdiSetFamilyOverride(kBriV2, testboard::prepare);
    firmwareSet();
    values("[0\\0]\nIsdnPhoneNumber = sz:\"123\"\n[0\\1]\nIsdnPhoneNumber = sz:\"4567\"\n");
    board(cardType(kBriV2), "L2Count = dword:2\nTei = dword:5\n");
    testboard::g_card = card_.get();
    ASSERT_EQ(add(), 1) << log();
    sim::PcInitDecoded d = received();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.cardType, kBriV2);
    EXPECT_EQ(d.tei, 11);
    EXPECT_EQ(d.oad1, "123");
    EXPECT_EQ(d.oad2, "4567");
    const auto& block = card_->configuration();
    EXPECT_EQ((std::vector<uint8_t>(block.begin() + 32, block.begin() + 36)), (std::vector<uint8_t>{'1', '2', '3', 0}));
    ASSERT_NE(d.find(34), nullptr);
    EXPECT_EQ(d.find(34)->u32(), 2u) << "the layer-2 link count";
    EXPECT_EQ(d.all(56).size(), 2u) << "two cross-connection pages on a basic-rate card";
    xdiRemoveDevice(adapters_[0]);
    expectClean();
    xdiSetFamilyOverride(kBriV2, nullptr);
}

// A second user of the board, beside the line layer that holds the request
// function the add handed over, finds the controller by its name in the
// device directory and assigns and removes an entity of its own; the line
// layer's entity stays assigned throughout.
TEST_F(AddDeviceTest, SecondUserFindsTheControllerByNameInTheDirectory) {
    board(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];

    User line(IDI_TYPE_SIG);
    line.e.Req = ASSIGN;
    requests_[0](&line.e);
    run(60);
    ASSERT_EQ(line.rcs, std::vector<uint8_t>{ASSIGN_OK}) << log();

    // Other names in the directory, and a name that is only a prefix, are
    // not this controller.
    EXPECT_EQ(ovad_get_request("#4711+123"), nullptr);
    EXPECT_EQ(ovad_get_request("#4711+12345"), nullptr);
    IdiRequestFunc found = ovad_get_request(a->Name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found, requests_[0]);

    User second(IDI_TYPE_SIG);
    second.e.Req = ASSIGN;
    found(&second.e);
    run(60);
    ASSERT_EQ(second.rcs, std::vector<uint8_t>{ASSIGN_OK}) << log();
    EXPECT_NE(second.e.Id, line.e.Id);
    EXPECT_TRUE(card_->assigned(second.e.Id));
    EXPECT_EQ(card_->assignedCount(), 2u);

    second.rcs.clear();
    second.e.Req = REMOVE;
    second.e.XCount = 0;
    found(&second.e);
    run(60);
    ASSERT_EQ(second.rcs, std::vector<uint8_t>{OK}) << log();
    EXPECT_EQ(card_->assignedCount(), 1u);
    EXPECT_TRUE(card_->assigned(line.e.Id)) << "the line layer's entity is untouched";

    line.rcs.clear();
    line.e.Req = REMOVE;
    requests_[0](&line.e);
    run(60);
    ASSERT_EQ(line.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(card_->assignedCount(), 0u);

    xdiRemoveDevice(a);
    EXPECT_EQ(ovad_get_request("#4711+1234"), nullptr) << "the name is gone with the board";
    expectClean();
}

// A board with its interrupt connected and the polling interval 5: with the
// card's interrupt suppressed, the polling timer alone carries a whole call.
TEST_F(AddDeviceTest, PollingCarriesACallWhileTheInterruptIsSuppressed) {
    interruptBoard(cardType(kPri) + "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_NE(a->interrupt.InterruptObject, nullptr);
    EXPECT_TRUE(xdiServiceFlags() & XDI_SERVICE_POLLING);
    card_->maskInterrupt(true);
    const int raised = card_->interruptsRaised();
    const uint32_t served = a->interruptCount;
    const auto delivered = platform::interruptDeliveries(&machine(), 37);

    callSetUpAndReleased(machine(), *card_, requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    // The card asks for interrupts (its flag byte), the line stays quiet.
    EXPECT_GT(card_->interruptsRaised(), raised);
    EXPECT_EQ(a->interruptCount, served);
    EXPECT_EQ(platform::interruptDeliveries(&machine(), 37), delivered);
    EXPECT_FALSE(platform::interruptDriven(&machine(), 37));

    xdiRemoveDevice(a);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    expectClean();
}

// Behind a maintenance driver that keeps its old-interface words a controller
// stays in card mode 0: it registers its board trace. The W and E lines of its
// configuration texts reach the card's management tree after the add and
// again after a reset; the removal deregisters the board and frees all.
TEST_F(FirmwareLoadTest, CardTraceAndManagementConfigurationFollowTheBoard) {
    firmwareSet();
    putText("Adapter.cfg", "W = mgmt\\Debug\\Mask D 0x10\nE = mgmt\\Reset\nM x = 0x11 B 0x5A\n");
    dbgDriverHandle.oldWord1 = 7;
    board(cardType(kPri) + "FileConfiguration = dword:1\nXdiDpcTimer = dword:5\n",
          "PcCfgFile = sz:\"adapter.CFG\"\nPcCfg = multi_sz:\"W=first Y 1\",\"P x=0x42 W 0x1234\"\n");
    testboard::g_card = card_.get();
    sim::CardManagement mgmt(card_.get());
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->cardMode, 0u);
    ASSERT_NE(a->boardTrace, nullptr);
    run(300);
    auto count = [&](const std::string& path) {
        int n = 0;
        for (auto& op : mgmt.requests()) n += op.path == path;
        return n;
    };
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& d : machine().qalvern()->drivers()) out.push_back(d.name);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"Telbrix", "Adapter 1234"}));
    EXPECT_EQ(count("Trace\\Log Buffer"), 1);
    EXPECT_EQ(count("first"), 1);
    EXPECT_EQ(count("mgmt\\Debug\\Mask"), 1);
    EXPECT_EQ(count("mgmt\\Reset"), 1);
    EXPECT_EQ(cardTraceState(a->boardTrace), 3);

    ASSERT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
    EXPECT_TRUE(traced("stop board level tracing"));
    EXPECT_TRUE(traced("Adapter 0 A(0): restart board level tracing"));
    run(300);
    EXPECT_EQ(count("Trace\\Log Buffer"), 2);
    EXPECT_EQ(count("first"), 2);
    EXPECT_EQ(count("mgmt\\Debug\\Mask"), 2);
    EXPECT_EQ(count("mgmt\\Reset"), 2);

    xdiRemoveDevice(a);
    EXPECT_TRUE(traced("Deregister board tracing for Controller # 0"));
    EXPECT_FALSE(traced("still in State"));
    EXPECT_EQ(names(), (std::vector<std::string>{"Telbrix"}));
    dbgDriverHandle.oldWord1 = 0;
    expectClean();
}

// A reset while the configuration texts are still going to the card through
// the management entity: their requests are cleared with the controller's
// tables and never answered. Those configurations are given up; the reload
// applies the texts afresh and every instance ends.
TEST_F(FirmwareLoadTest, ResetDuringTheManagementConfigurationGivesItUp) {
    firmwareSet();
    putText("Adapter.cfg", "W = mgmt\\Debug\\Mask D 0x10\nE = mgmt\\Reset\n");
    board(cardType(kPri) + "FileConfiguration = dword:1\nXdiDpcTimer = dword:5\n",
          "PcCfgFile = sz:\"adapter.CFG\"\nPcCfg = multi_sz:\"W=first Y 1\"\n");
    testboard::g_card = card_.get();
    sim::CardManagement mgmt(card_.get());
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_EQ(ResetDevice(a, &res_, &res_), 1) << log();
    run(300);
    int first = 0;
    for (auto& op : mgmt.requests()) first += op.path == "first";
    EXPECT_GE(first, 1);
    EXPECT_EQ(FreeCfgMIF(), 0u);
    EXPECT_TRUE(traced("controller gone in State"));
    xdiRemoveDevice(a);
    expectClean();
}
