// Virtual adapters: a multiplexed adapter created and combined through the
// multiplexer's management entities, and adapters bound by name to an entry
// of the device directory.
#include "tests/xdi/board_fixture.h"
#include "tests/xdi/xdi_fixture.h"

#include "platform/cfglib.h"
#include "platform/mtpx.h"
#include "sim/idi_controller.h"
#include "sys/base/cfglib.h"
#include "sys/base/drv_man.h"
#include "sys/wmp/slots.h"
#include "xdi/ovad_client.h"
#include "xdi/virtual_adapter.h"

#include <gtest/gtest.h>

namespace {

using Op = std::tuple<std::string, uint8_t, std::string, std::string>;

void targetRequest(ENTITY* e) {
    if (e->Req == 0 && e->Rc == IDI_SYNC_REQ_NAME) {
        uint8_t* b = idiSyncBytes(e);
        std::memset(b + IDI_SYNC_PARAM, 0, 32);
        std::memcpy(b + IDI_SYNC_PARAM, "Target", 6);
    }
}
// The controller of the same name once its board is back.
void targetAgainRequest(ENTITY* e) {
    targetRequest(e);
}

// Lists a controller named "Target" in the directory under `f`.
void listTarget(platform::Machine& m, IdiRequestFunc f) {
    platform::OvadEntry target{5, 2, 0x1B, 0, reinterpret_cast<platform::OvadRequestFn>(f)};
    std::vector<uint8_t> longForm(263, 0);
    longForm[0] = 5;
    std::memcpy(longForm.data() + 8, &target.request, sizeof target.request);
    std::memcpy(longForm.data() + 16, "Target", 6);
    ASSERT_TRUE(platform::ovadOf(m)->addEntry(target, longForm));
}

class VirtualAdapterTest : public BoardTest {
protected:
    void TearDown() override {
        mux_.reset();
        BoardTest::TearDown();
    }
    void multiplexed(const std::string& lines) {
        registerAdapter(CARD_TYPE_MTPX, "", lines);
    }
    std::vector<Op> ops() {
        std::vector<Op> out;
        for (auto& o : mux_->ops()) out.emplace_back(o.owner, o.code, o.path, std::string(o.value.begin(), o.value.end()));
        return out;
    }
    int add() { return AddVirtualDevice(&v_, &request_, kKey, 0); }
    std::unique_ptr<platform::Multiplexer> mux_;
    VirtualAdapter* v_ = nullptr;
    IdiRequestFunc request_ = nullptr;
};

const std::string kZero4(4, '\0');

TEST_F(VirtualAdapterTest, MultiplexedAdapterIsCreatedCombinedAndTakenApart) {
    for (bool infoFirst : {true, false}) {
        SCOPED_TRACE(infoFirst);
        mux_ = std::make_unique<platform::Multiplexer>(machine());
        mux_->setInfoBeforeRc(infoFirst);
        multiplexed("CardName = sz:\"Mux1\"\nCombine = multi_sz:\"A\",\"B\"\n");
        uint32_t blocks = sys_AllocMemBlocks;
        ASSERT_EQ(add(), 1) << log();
        ASSERT_NE(v_, nullptr);
        EXPECT_EQ(reinterpret_cast<void*>(request_), reinterpret_cast<void*>(ovad_get_request("Mux1")));
        EXPECT_STREQ(virtualAdapterBindTo(v_), "Mux1");
        run(50);
        std::vector<Op> phases = {
            {"MTPXMGMT", ASSIGN, "", ""},
            {"MTPXMGMT", MAN_WRITE, "NameToUse", "Mux1"},
            {"MTPXMGMT", MAN_WRITE, "Create", kZero4},
            {"MTPXMGMT", MAN_READ, "Create", ""},
            {"MTPXMGMT", REMOVE, "", ""},
            {"Mux1", ASSIGN, "", ""},
            {"Mux1", MAN_WRITE, "Cfg\\AdaptersByName\\Adapter", "A"},
            {"Mux1", MAN_EXECUTE, "Cfg\\AdaptersByName\\Add", ""},
            {"Mux1", MAN_WRITE, "Cfg\\AdaptersByName\\Adapter", "B"},
            {"Mux1", MAN_EXECUTE, "Cfg\\AdaptersByName\\Add", ""},
            {"Mux1", REMOVE, "", ""},
        };
        EXPECT_EQ(ops(), phases);
        EXPECT_EQ(mux_->combined("Mux1"), (std::vector<std::string>{"A", "B"}));
        EXPECT_EQ(virtualAdapterState(v_), 10u);
        EXPECT_EQ(virtualAdapterMgmtState(v_), 7u);

        mux_->clear();
        RemoveVirtualDevice(v_);
        std::vector<Op> stop = {
            {"Mux1", ASSIGN, "", ""},
            {"Mux1", MAN_WRITE, "Cfg\\AdaptersByName\\Adapter", "A"},
            {"Mux1", MAN_EXECUTE, "Cfg\\AdaptersByName\\Del", ""},
            {"Mux1", MAN_WRITE, "Cfg\\AdaptersByName\\Adapter", "B"},
            {"Mux1", MAN_EXECUTE, "Cfg\\AdaptersByName\\Del", ""},
            {"Mux1", REMOVE, "", ""},
        };
        EXPECT_EQ(ops(), stop);
        EXPECT_TRUE(mux_->combined("Mux1").empty());
        EXPECT_EQ(virtualAdapterCount(), 0u);
        EXPECT_EQ(xdiInstanceCount(), 0u);
        EXPECT_LT(sys_AllocMemBlocks, blocks + 1);
        mux_.reset();
        unregisterAdapter();
    }
}

TEST_F(VirtualAdapterTest, RefusedAddGoesOnAndAFailedRemovalIsTriedAgain) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    multiplexed("CardName = sz:\"Mux2\"\nCombine = multi_sz:\"A\",\"B\"\n");
    mux_->refuse("Mux2", MAN_EXECUTE, "Cfg\\AdaptersByName\\Add", 0xE2);
    ASSERT_EQ(add(), 1) << log();
    run(50);
    EXPECT_EQ(mux_->combined("Mux2"), (std::vector<std::string>{"B"}));
    EXPECT_TRUE(traced("[MtpxMgmt 0]:Failed to Add Idi adapter name =[A]"));
    // The stop's removal is refused once: the adapter is bound again and the
    // next stop deletes the names once more.
    mux_->refuse("Mux2", REMOVE, "", 0xE2);
    mux_->clear();
    RemoveVirtualDevice(v_);
    EXPECT_TRUE(traced("[MtpxMgmt 0]:Remove MGMT Entity failed"));
    int removes = 0;
    for (auto& o : mux_->ops()) removes += o.code == REMOVE;
    EXPECT_EQ(removes, 2);
    EXPECT_EQ(virtualAdapterCount(), 0u);
}

// A stop whose assign is refused is tried again: the names are deleted
// before the record goes.
TEST_F(VirtualAdapterTest, RefusedAssignOfTheStopIsTriedAgain) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    multiplexed("CardName = sz:\"Mux9\"\nCombine = multi_sz:\"A\",\"B\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(50);
    ASSERT_EQ(mux_->combined("Mux9"), (std::vector<std::string>{"A", "B"}));
    mux_->refuse("Mux9", ASSIGN, "", 0xE2);
    mux_->clear();
    RemoveVirtualDevice(v_);
    EXPECT_TRUE(traced("[MtpxMgmt 0]:Failed to assign MTPX management entity"));
    EXPECT_FALSE(traced("VirtualAdapterStop failed"));
    EXPECT_TRUE(mux_->combined("Mux9").empty());
    int assigns = 0;
    for (auto& o : mux_->ops()) assigns += o.code == ASSIGN;
    EXPECT_EQ(assigns, 2);
    EXPECT_EQ(mux_->ops().back().code, REMOVE);
    EXPECT_EQ(virtualAdapterCount(), 0u);
}

TEST_F(VirtualAdapterTest, WithoutTheMultiplexerTheStartGivesUpAfterTwentyTries) {
    multiplexed("CardName = sz:\"Mux3\"\n");
    uint64_t before = platform::Scheduler::instance().nowMs();
    EXPECT_EQ(add(), 0);
    uint64_t spent = platform::Scheduler::instance().nowMs() - before;
    EXPECT_GE(spent, 380u);
    EXPECT_LE(spent, 420u);
    EXPECT_EQ(countTraced("[MtpxMgmt 0]:VirtualAdapterStart - The Managment Mtpx IDI_DRIVER is missing!"), 20);
    EXPECT_EQ(virtualAdapterCount(), 0u);
    EXPECT_EQ(xdiInstanceCount(), 0u);
}

TEST_F(VirtualAdapterTest, ThirtyThirdAdapterIsRefused) {
    std::vector<VirtualAdapter*> all;
    for (int i = 0; i < 32; ++i) all.push_back(VirtualAdapterAlloc());
    EXPECT_EQ(VirtualAdapterAlloc(), nullptr);
    EXPECT_TRUE(traced("AddVirtualDevice - support only 32 instances"));
    for (VirtualAdapter* v : all) EXPECT_EQ(VirtualAdapterFree(v), 1);
    EXPECT_EQ(VirtualAdapterFree(nullptr), 0);
    EXPECT_EQ(xdiInstanceCount(), 0u);
}

TEST_F(VirtualAdapterTest, OtherCardTypesBindByBindToOrCardName) {
    listTarget(machine(), targetRequest);
    struct Case {
        const char* lines;
        const char* libName; // a value of the configuration library over the registry's, or none
        const char* libValue;
        bool bound;
    } cases[] = {
        {"CardName = sz:\"Target\"\n", nullptr, nullptr, true},
        {"CardName = sz:\"Other\"\n", nullptr, nullptr, false},
        {"CardName = sz:\"Other\"\nBindTo = sz:\"Target\"\n", nullptr, nullptr, true},
        {"CardName = sz:\"Other\"\nBindTo = sz:\"\"\n", "0\\BindTo", "Target", true},
        {"CardName = sz:\"Other\"\nBindTo = sz:\"\"\n", "0\\CardName", "Target", true},
        {"CardName = sz:\"Target\"\nBindTo = sz:\"\"\n", "0\\CardName", "Other", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lines) + (c.libName ? c.libName : ""));
        registerAdapter(2, "", c.lines);
        if (c.libName) {
            platform::Cfglib* lib = platform::installCfglib(machine());
            lib->setText(lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo), c.libName, c.libValue);
        }
        v_ = nullptr;
        request_ = nullptr;
        EXPECT_EQ(add(), c.bound ? 1 : 0);
        if (c.bound) {
            EXPECT_EQ(request_, targetRequest);
            RemoveVirtualDevice(v_);
        } else {
            EXPECT_TRUE(traced("AddVirtualDevice - Request function missing"));
        }
        EXPECT_EQ(virtualAdapterCount(), 0u);
        if (c.libName) {
            EXPECT_EQ(sys_Cfglib.references, 0);
            platform::uninstallCfglib(machine());
        }
        unregisterAdapter();
    }
    platform::ovadOf(machine())->removeEntry(reinterpret_cast<platform::OvadRequestFn>(targetRequest));
}

// The board of the adapter's controller is removed and added again: while
// the directory has no controller of its name the adapter has none to bind
// to, and then it binds to the one listed under that name now.
TEST_F(VirtualAdapterTest, AdapterBoundByNameBindsAgainToTheControllerOfItsName) {
    listTarget(machine(), targetRequest);
    registerAdapter(2, "", "CardName = sz:\"Other\"\nBindTo = sz:\"Target\"\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_EQ(xdiBindingRebindVirtualDevice(v_), targetRequest);
    platform::ovadOf(machine())->removeEntry(reinterpret_cast<platform::OvadRequestFn>(targetRequest));
    EXPECT_EQ(xdiBindingRebindVirtualDevice(v_), nullptr);
    listTarget(machine(), targetAgainRequest);
    EXPECT_EQ(xdiBindingRebindVirtualDevice(v_), targetAgainRequest);
    EXPECT_TRUE(traced("RebindVirtualDevice - WMP Adapter 0 bound again to Target"));
    RemoveVirtualDevice(v_);
    EXPECT_EQ(virtualAdapterCount(), 0u);
    unregisterAdapter();
    platform::ovadOf(machine())->removeEntry(reinterpret_cast<platform::OvadRequestFn>(targetAgainRequest));
}

} // namespace

namespace {

// A multiplexer that does not answer while the removal waits: the record
// stays until the answer comes, and goes then.
TEST_F(VirtualAdapterTest, RecordWithAnOutstandingRequestGoesWithItsAnswer) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    multiplexed("CardName = sz:\"Mux4\"\nCombine = multi_sz:\"A\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(50);
    mux_->hold(true);
    RemoveVirtualDevice(v_);
    EXPECT_TRUE(traced("VirtualAdapterStop failed"));
    EXPECT_EQ(virtualAdapterCount(), 1u);
    mux_->hold(false);
    run(50);
    EXPECT_EQ(virtualAdapterCount(), 0u);
    EXPECT_EQ(xdiInstanceCount(), 0u);
    // The services go with the next release of the adapter layer.
    EXPECT_EQ(XdiServiceAdapterDeinit(), 0u);
    EXPECT_EQ(xdiServiceFlags(), 0u);
}

// An answer that comes after the removal gave up and leaves the entity
// assigned (the assign of either phase) is followed by the entity's removal
// before the record goes: the multiplexer keeps no entity of a freed record.
TEST_F(VirtualAdapterTest, LateAssignAnswerIsFollowedByTheRemovalBeforeTheRecordGoes) {
    for (bool phaseOne : {true, false}) {
        SCOPED_TRACE(phaseOne);
        mux_ = std::make_unique<platform::Multiplexer>(machine());
        multiplexed("CardName = sz:\"Mux6\"\nCombine = multi_sz:\"A\"\n");
        std::string owner = phaseOne ? "MTPXMGMT" : "Mux6";
        if (phaseOne) {
            mux_->hold(true);
            EXPECT_EQ(add(), 0);
        } else {
            ASSERT_EQ(add(), 1) << log();
            run(50);
            mux_->hold(true);
            mux_->clear();
            RemoveVirtualDevice(v_);
        }
        EXPECT_EQ(virtualAdapterCount(), 1u);
        mux_->hold(false);
        run(50);
        std::vector<Op> expected = {{owner, ASSIGN, "", ""}, {owner, REMOVE, "", ""}};
        EXPECT_EQ(ops(), expected);
        EXPECT_EQ(virtualAdapterCount(), 0u);
        EXPECT_EQ(xdiInstanceCount(), 0u);
        // The services go with the next release of the adapter layer.
        EXPECT_EQ(XdiServiceAdapterDeinit(), 0u);
        mux_.reset();
        unregisterAdapter();
    }
}

// A removal that comes while the names are still being added (at each
// request of the add sequence in turn) deletes the names once the adding
// ended, before the record goes: the multiplexer combines no name of an
// adapter that is gone.
TEST_F(VirtualAdapterTest, RemovalWhileNamesAreAddedDeletesThemBeforeTheRecordGoes) {
    // Phase 2 takes: assign, write A, add A, write B, add B, remove.
    for (size_t step = 1; step <= 6; ++step) {
        SCOPED_TRACE(step);
        mux_ = std::make_unique<platform::Multiplexer>(machine());
        multiplexed("CardName = sz:\"Mux8\"\nCombine = multi_sz:\"A\",\"B\"\n");
        ASSERT_EQ(add(), 1) << log();
        ASSERT_TRUE(platform::Scheduler::instance().runUntil([&] { return mux_->ops().size() >= 5 + step; }, 50));
        ASSERT_EQ(mux_->ops().size(), 5 + step);
        RemoveVirtualDevice(v_);
        EXPECT_TRUE(mux_->combined("Mux8").empty());
        EXPECT_FALSE(traced("VirtualAdapterStop failed"));
        int dels = 0;
        for (auto& o : mux_->ops()) dels += o.path == "Cfg\\AdaptersByName\\Del";
        EXPECT_EQ(dels, 2);
        EXPECT_EQ(mux_->ops().back().code, REMOVE);
        EXPECT_EQ(virtualAdapterCount(), 0u);
        EXPECT_EQ(xdiInstanceCount(), 0u);
        mux_.reset();
        unregisterAdapter();
    }
}

// The configuration block of a multiplexed adapter is written through the
// multiplexed adapter's management entity; requests of other entities on
// the multiplexed adapter reach the first combined controller.
TEST_F(VirtualAdapterTest, MultiplexedAdapterTakesItsConfigurationAndPassesRequestsOn) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    sim::IdiController::Config cc;
    cc.name = "A";
    sim::IdiController ctrl(&machine(), cc);
    std::vector<uint8_t> longForm(263, 0);
    longForm[0] = 2;
    longForm[1] = 2;
    IdiRequestFunc fn = ctrl.requestFunc();
    std::memcpy(longForm.data() + 8, &fn, sizeof fn);
    std::memcpy(longForm.data() + 16, "A", 1);
    ASSERT_TRUE(platform::ovadOf(machine())->addEntry(
        platform::OvadEntry{2, 2, 0x1B, 0, reinterpret_cast<platform::OvadRequestFn>(fn)}, longForm));
    registerAdapter(CARD_TYPE_MTPX, "FileConfiguration = dword:1\n",
                    "CardName = sz:\"Mux5\"\nCombine = multi_sz:\"A\"\nPcCfg = multi_sz:\"W=Line\\\\Mode Y 3\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(100);
    bool written = false;
    for (auto& o : mux_->ops())
        written |= o.owner == "Mux5" && o.code == MAN_WRITE && o.path == "Line\\Mode" &&
                   o.value == std::vector<uint8_t>{3};
    EXPECT_TRUE(written);

    User u(IDI_TYPE_SIG);
    u.e.Req = ASSIGN;
    request_(&u.e);
    run(50);
    ASSERT_EQ(u.rcs.size(), 1u);
    EXPECT_EQ(u.rcs[0], ASSIGN_OK);
    EXPECT_TRUE(ctrl.assigned(&u.e));
    u.e.Req = REMOVE;
    request_(&u.e);
    run(50);
    RemoveVirtualDevice(v_);
    platform::ovadOf(machine())->removeEntry(reinterpret_cast<platform::OvadRequestFn>(fn));
}

} // namespace

namespace {

// A Combine name too long for a request is skipped; 93 characters fit.
TEST_F(VirtualAdapterTest, CombineNamesTooLongForARequestAreSkipped) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    std::string fits(93, 'f'), tooLong(94, 'x');
    multiplexed("CardName = sz:\"Mux6\"\nCombine = multi_sz:\"A\",\"" + tooLong + "\",\"" + fits + "\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(50);
    EXPECT_EQ(mux_->combined("Mux6"), (std::vector<std::string>{"A", fits}));
    EXPECT_TRUE(traced("[MtpxMgmt 0]: Combine name of 94 characters skipped"));
    RemoveVirtualDevice(v_);
    EXPECT_TRUE(mux_->combined("Mux6").empty());
}

} // namespace

namespace {

// The multiplexed adapter's configuration file, its last line without a line
// end, goes line by line through the multiplexed adapter's management entity.
TEST_F(VirtualAdapterTest, MultiplexedAdapterTakesItsConfigurationFile) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    const std::string text = "W = Line\\Mode Y 5\nE = Line\\Reset";
    dir_.put("MtpxAdapter.cfg", sim::Bytes(text.begin(), text.end()));
    registerAdapter(CARD_TYPE_MTPX, "FileConfiguration = dword:1\n", "CardName = sz:\"Mux7\"\nCombine = multi_sz:\"A\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(100);
    std::vector<Op> lines;
    for (const Op& o : ops())
        if (std::get<0>(o) == "Mux7" && std::get<2>(o).rfind("Line\\", 0) == 0) lines.push_back(o);
    EXPECT_EQ(lines, (std::vector<Op>{{"Mux7", MAN_WRITE, "Line\\Mode", "\x05"}, {"Mux7", MAN_EXECUTE, "Line\\Reset", ""}}));
    RemoveVirtualDevice(v_);
}

} // namespace

namespace {

KIRQL g_nameLevel = 0xFF;
void levelRequest(ENTITY* e) {
    if (e->Req == 0 && e->Rc == IDI_SYNC_REQ_NAME) {
        g_nameLevel = KeGetCurrentIrql();
        std::memset(idiSyncBytes(e) + IDI_SYNC_PARAM, 0, 32);
        std::memcpy(idiSyncBytes(e) + IDI_SYNC_PARAM, "Other", 5);
    }
}

// Start and stop run at passive level and keep it while they ask the device
// directory, the adapters' names and send the assign that begins a sequence.
TEST_F(VirtualAdapterTest, StartAndStopCallOutAtPassiveLevel) {
    platform::OvadEntry other{65, 2, 0x1B, 0, reinterpret_cast<platform::OvadRequestFn>(levelRequest)};
    std::vector<uint8_t> longForm(263, 0);
    longForm[0] = 65;
    ASSERT_TRUE(platform::ovadOf(machine())->addEntry(other, longForm));
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    multiplexed("CardName = sz:\"Mux10\"\nCombine = multi_sz:\"A\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(50);
    EXPECT_EQ(g_nameLevel, PASSIVE_LEVEL);
    RemoveVirtualDevice(v_);
    int assigns = 0;
    for (auto& o : mux_->ops()) {
        if (o.code != ASSIGN) continue;
        ++assigns;
        EXPECT_EQ(o.level, PASSIVE_LEVEL) << o.owner;
    }
    EXPECT_EQ(assigns, 3); // phase 1, phase 2 and the stop
    EXPECT_EQ(virtualAdapterCount(), 0u);
    platform::ovadOf(machine())->removeEntry(reinterpret_cast<platform::OvadRequestFn>(levelRequest));
}

} // namespace

namespace {

// An entity of a multiplexed adapter's user, with the indications it got.
struct MuxUser {
    ENTITY e{};
    std::vector<uint8_t> rcs;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> inds;
    uint8_t rx[256] = {};
    IdiBuffer rbuf{};
    static inline std::map<const ENTITY*, MuxUser*> all;
    explicit MuxUser(uint8_t type) {
        e.Id = type;
        e.callback = callback;
        all[&e] = this;
    }
    ~MuxUser() { all.erase(&e); }
    MuxUser(const MuxUser&) = delete;
    MuxUser& operator=(const MuxUser&) = delete;
    static void callback(ENTITY* ent) {
        MuxUser* u = all.at(ent);
        if (ent->RState == IDI_RSTATE_RC) {
            u->rcs.push_back(ent->Rc);
        } else if (ent->RState == IDI_RSTATE_COMPLETE) {
            u->rbuf = IdiBuffer{static_cast<uint16_t>(sizeof u->rx), {}, u->rx};
            ent->RBufs = &u->rbuf;
            ent->RNum = 1;
        } else if (ent->RState == IDI_RSTATE_COPIED) {
            u->inds.emplace_back(ent->Ind, std::vector<uint8_t>(u->rx, u->rx + u->rbuf.length));
        }
    }
};

// The adapter that carries a multiplexed adapter's entities leaves the
// directory (its board is reset or removed): the multiplexer reports the
// change of the multiplexed adapter once and removes the signalling entities
// it passed on there; once the adapter is back, a new ASSIGN reaches it.
TEST_F(VirtualAdapterTest, EntitiesOfAnAdapterThatLeavesTheDirectoryAreRemoved) {
    mux_ = std::make_unique<platform::Multiplexer>(machine());
    sim::IdiController::Config cc;
    cc.name = "A";
    sim::IdiController ctrl(&machine(), cc);
    IdiRequestFunc fn = ctrl.requestFunc();
    std::vector<uint8_t> longForm(263, 0);
    longForm[0] = 2;
    longForm[1] = 2;
    std::memcpy(longForm.data() + 8, &fn, sizeof fn);
    std::memcpy(longForm.data() + 16, "A", 1);
    const platform::OvadEntry entry{2, 2, 0x1B, 0, reinterpret_cast<platform::OvadRequestFn>(fn)};
    platform::Ovad* ovad = platform::ovadOf(machine());
    ASSERT_TRUE(ovad->addEntry(entry, longForm));
    registerAdapter(CARD_TYPE_MTPX, "", "CardName = sz:\"Mux5\"\nCombine = multi_sz:\"A\"\n");
    ASSERT_EQ(add(), 1) << log();
    run(100);

    MuxUser sig1(IDI_TYPE_SIG), sig2(IDI_TYPE_SIG), net(IDI_TYPE_NET);
    for (MuxUser* u : {&sig1, &sig2, &net}) {
        u->e.Req = ASSIGN;
        request_(&u->e);
        run(50);
        ASSERT_EQ(u->rcs, std::vector<uint8_t>{ASSIGN_OK});
    }

    ASSERT_TRUE(ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(fn)));
    run(50);
    std::vector<uint8_t> facility{ESC, 0, FTY, 0x81, 0x01, 0x01, 0x00};
    const auto* p = reinterpret_cast<const uint8_t*>(&request_);
    facility.insert(facility.end(), p, p + sizeof request_);
    facility[1] = static_cast<uint8_t>(facility.size() - 2);
    using Ind = std::pair<uint8_t, std::vector<uint8_t>>;
    EXPECT_EQ(sig1.inds, (std::vector<Ind>{{INFO_IND, facility}, {SIG_REMOVED_IND, {}}}));
    EXPECT_EQ(sig2.inds, (std::vector<Ind>{{SIG_REMOVED_IND, {}}}));
    EXPECT_TRUE(net.inds.empty());

    // Back in the directory: the next ASSIGN finds it again.
    ASSERT_TRUE(ovad->addEntry(entry, longForm));
    MuxUser again(IDI_TYPE_SIG);
    again.e.Req = ASSIGN;
    request_(&again.e);
    run(50);
    EXPECT_EQ(again.rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_TRUE(ctrl.assigned(&again.e));
    again.e.Req = REMOVE;
    request_(&again.e);
    run(50);
    RemoveVirtualDevice(v_);
    ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(fn));
}

} // namespace
