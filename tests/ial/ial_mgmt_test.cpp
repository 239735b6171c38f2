// The layer's rows of the miniport's management tree, read, written and
// executed through a management client: one instance over a simulated BRI
// controller, hosted in slot 0 of the frame's adapter table.
#include "ial/ial.h"
#include "ial/ial_call.h"
#include "ial/ial_mgmt.h"
#include "ial/idi_binding.h"
#include "platform/device_props_table.h"
#include "platform/ovad.h"
#include "platform/ovad_mgmt_client.h"
#include "platform/qalvern.h"
#include "sim/idi_controller.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "sys/wmp/wmp.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using platform::MgmtClient;

namespace {

// The binding's entries are plain functions without a context argument, so they reach the running
// test through these two pointers. SetUp points them at the current fixture before it installs the
// entries.
platform::Machine* g_machine;
std::vector<std::unique_ptr<sim::IdiController>>* g_ctrls;

// Knows just the card type that SetUp writes to the registry as CardTypeNum 0xa.
bool cardRow(uint32_t cardType, IdiCardRow* row) {
    if (cardType != 10) return false;
    *row = IdiCardRow{1, 2, 2, 0, 5, 0, 0}; // BRI, one active controller
    return true;
}

// Makes one controller and fills only the first slot of the arrays, in line with the single
// controller of the card row. The vector owns the controller and the layer gets a bare pointer, so
// the vector must not be cleared before the instance is gone. The name built here is what the
// CardName rows are compared with.
int addDevice(IdiControllerKind, void** handles, IdiRequestFunc* requests, const char*, uint32_t adapterIndex) {
    sim::IdiController::Config c;
    c.name = "MGMT-" + std::to_string(adapterIndex);
    c.cardType = 10;
    c.adapterNumber = adapterIndex;
    g_ctrls->push_back(std::make_unique<sim::IdiController>(g_machine, c));
    handles[0] = g_ctrls->back().get();
    requests[0] = g_ctrls->back()->requestFunc();
    return 1;
}

// Nothing to free: the fixture's vector owns the controllers and drops them in TearDown.
void removeDevice(IdiControllerKind, void*) {}

// Parts that are not assigned here stay null through the value initialisation; only the management
// functions of this layer are supplied.
WmpParts makeParts() {
    WmpParts p{};
    p.mgmt.ialMifRead = ialMifRead;
    p.mgmt.ialMifWrite = ialMifWrite;
    p.mgmt.ialMifEntity = ialMifEntity;
    p.mgmt.ialMifReset = ialMifReset;
    p.mgmt.ialMifTrap = ialMifTrap;
    return p;
}
// Lives at namespace scope because its address is handed to the frame and must stay valid between
// SetUp and TearDown.
const WmpParts kParts = makeParts();

} // namespace

namespace {

// The registry text is loaded under the same key that the adapter is created with, which is how
// the instance finds its settings.
const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0021";

// Brings up one instance from registry text and then the management interface on top of it, so
// each test only has to connect a client. The tests compare what the client sees with the fields
// of `a_`, and some of them also with the simulated controller or the trace.
class IalMgmtTest : public PlatformTest {
protected:
    // The order matters: tracing first, then the binding's entries, the instance with its
    // controller, the frame's slot, and last the management interface that reads through all of
    // them. A failed ASSERT leaves early, but TearDown still runs and must cope with a half-built
    // state.
    void SetUp() override {
        PlatformTest::SetUp();
        // The debug handle is a global that outlives a test, so it is cleared and set up anew each
        // time.
        std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
        dbgDriverHandle.interfaceVersion = 1;
        dbgCurrentHandle = &dbgDriverHandle;
        dbgMaintEntry = dbgNullRegister;
        machine().installQalvern();
        dbgConnect("Telbrix", "1.0");
        // Opens every trace class, since some tests look for the text of refusals.
        dbgSetMask(0xFFFFFFFFu);
        g_machine = &machine();
        g_ctrls = &ctrls_;
        // Static, so that the table stays valid after SetUp returns. The last two entries, for
        // repeated requests and for rebinding, are left null because these tests supply neither.
        static const IdiBindingOps ops{cardRow, addDevice, removeDevice, nullptr, nullptr};
        idiSetBindingOps(&ops);

        std::string err;
        ASSERT_TRUE(machine().registry().loadText(
            "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
            "[VendorSpecific]\nCardTypeNum = dword:0xa\n",
            kKey, &err))
            << err;
        // Kept in `mp_` at once, so that TearDown destroys the adapter even when a later step
        // fails.
        mp_ = machine().createMiniportAdapter(kKey, nullptr);
        // The card's plug-and-play device (a reset needs it).
        platform::installDeviceProps(machine())->physical[mp_] = &pdo_;
        NDIS_HANDLE cfg = nullptr;
        NDIS_STATUS st = NDIS_STATUS_FAILURE;
        // The configuration handle is needed only during ialInit and is closed right after it,
        // before the result is checked, so a refused instance does not leave it open.
        NdisOpenConfiguration(&st, &cfg, mp_);
        HwInfo* hw = nullptr;
        const LayerIf* lif = nullptr;
        a_ = static_cast<IAL_CONTEXT*>(ialInit(cfg, mp_, &hw, &lif));
        NdisCloseConfiguration(cfg);
        ASSERT_NE(a_, nullptr);
        ASSERT_EQ(ialInitIdi(mp_), 1);
        // Lets the work scheduled by the start run in simulated time before anything is read.
        run(50);
        // The index is asked from the layer and not assumed; the paths, the controller's name and
        // the frame's slot all depend on it.
        n_ = ialAdapterIndex(a_);
        // Guards the array accesses below. TearDown tests the same limit before it clears the
        // slot.
        ASSERT_LT(n_, kWmpMaxAdapters);
        wmpAdapters[n_].mpHandle = mp_;
        wmpAdapters[n_].hwInfo = hw;

        // The connection state is global too, so it is cleared before the interface is installed
        // and connected.
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        platform::installOvad(machine());
        ASSERT_EQ(sys_OvadConnect(), 1);
        // The frame's slot of the instance hosts the interface; the tree's
        // rows of the IDI abstraction layer come from the parts table.
        ServiceAdapter.managementHost = int32_t(n_);
        // The parts must be in place before the tree is fetched and started, as the layer's rows
        // are served through them.
        wmpSetParts(&kParts);
        man_DriverTree = wmpManagementRoot();
        // Comes last, because from here on clients can find the driver and reach the rows. Success
        // is 0 here, but 1 for ialInitIdi and sys_OvadConnect.
        ASSERT_EQ(man_Start(MAN_DRIVER_ID_TELBRIX), 0);
    }
    // Undoes SetUp from the top down: the management interface stops first, so no request can
    // reach an instance that is being taken apart.
    void TearDown() override {
        man_Stop();
        sys_OvadDisconnect();
        platform::uninstallOvad(machine());
        man_DriverTree = nullptr;
        ServiceAdapter.managementHost = -1;
        wmpSetParts(nullptr);
        // `n_` still holds the limit when SetUp failed before an index was known; then there is no
        // slot to clear.
        if (n_ < kWmpMaxAdapters) {
            wmpAdapters[n_].mpHandle = nullptr;
            wmpAdapters[n_].hwInfo = nullptr;
        }
        for (auto*& a : ialAdapters)
            if (a) ialIfDeinit(a);
        // Gives work left over from the deinitialisation time to run while the controllers still
        // exist.
        run(10);
        // Safe only after the instances are gone, as they held bare pointers to these controllers.
        ctrls_.clear();
        idiSetBindingOps(nullptr);
        if (mp_) machine().destroyMiniportAdapter(mp_);
        platform::uninstallDeviceProps(machine());
        dbgDeregister();
        PlatformTest::TearDown();
    }
    void run(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }
    // Counts over all records since the store was installed, SetUp included, so the tests ask for
    // at least one match and not for an exact number.
    int traced(const std::string& text) {
        int n = 0;
        for (auto& r : machine().qalvern()->records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    // Puts the instance's index between the top directory and the rest: with index 0, "State" and
    // "Line0" give "State\A0\Line0".
    std::string path(const std::string& top, const std::string& rest) {
        return top + "\\A" + std::to_string(n_) + "\\" + rest;
    }
    // Reads one variable: its element, or nullptr when the read found none.
    bool readOne(MgmtClient& c, const std::string& p, MgmtClient::Element* out) {
        // A directory with several elements also counts as a failure here, and `out` is written
        // only on success.
        if (c.read(p) != OK) return false;
        auto els = c.elements();
        if (els.size() != 1) return false;
        *out = els[0];
        return true;
    }

    // Held through pointers, so a controller keeps its address when the vector grows.
    std::vector<std::unique_ptr<sim::IdiController>> ctrls_;
    platform::MiniportAdapter* mp_ = nullptr;
    // The property table points to this object, so it must live until TearDown has uninstalled the
    // table.
    DEVICE_OBJECT pdo_{};
    IAL_CONTEXT* a_ = nullptr;
    // Starts at the limit, which stands for "no index yet".
    uint32_t n_ = kWmpMaxAdapters;
};

// Numbers travel with the low byte first: 30000 is 0x7530 and becomes 30 75 00 00 in hex.
std::vector<uint8_t> u32(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
// The terminating zero is part of the value, so "77" is sent as three bytes.
std::vector<uint8_t> text(const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
}

// Compares rows of all three top directories with the fields behind them, then checks paths that
// must not exist, the number list and the order of a line's rows.
TEST_F(IalMgmtTest, ReadsShowTheInstance) {
    MgmtClient c(machine());
    ASSERT_TRUE(c.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    // Planted by hand, on two different lines, so that these rows show distinctive values and a
    // mix-up of the lines would be noticed.
    a_->ilinks[1].recvMiss = 3;
    a_->ilinks[0].savedState = 0x20;
    const std::string name = "MGMT-" + std::to_string(n_);
    struct Case {
        std::string top, rest;
        uint8_t type;
        uint32_t number; // for numbers
        std::string text; // for texts
    };
    // The expected numbers are taken from the instance when the table is built. The adapter's
    // NoAnswerTimeout is shown as configured, while a line's row shows it times 1000, so 60 would
    // read as 60000.
    const Case cases[] = {
        {"Info", "CardName", MIF_TEXT, 0, name},
        {"Config", "NoAnswerTimeout", MIF_UINT, a_->NoAnswerTimeout, ""},
        {"Config", "Protocol", MIF_HEX, a_->defaultProtocol, ""},
        {"Config", "ProtocolSpeed", MIF_HEX, a_->defaultSpeed, ""},
        {"Config", "AutomaticReset", MIF_UINT, IAL_WORK_ALLOWED, ""},
        {"Config", "C0\\CardName", MIF_TEXT, 0, name},
        {"Config", "C0\\LineEndPoints", MIF_UINT, a_->usedLines[0], ""},
        {"Config", "C0\\Protocol", MIF_UINT, a_->hwInfo->cardInfo[0].Protocol, ""},
        {"Config", "Line1\\NoAnswerTimeout", MIF_UINT, a_->NoAnswerTimeout * 1000, ""},
        {"Config", "Line0\\NumberTypeMSN", MIF_UINT, a_->links[0].flag_range_check, ""},
        {"State", "ResetWorkItemFlag", MIF_HEX, 0, ""},
        {"State", "C0\\CardName", MIF_TEXT, 0, name},
        {"State", "Line0\\IDI State", MIF_HEX, a_->ilinks[0].state, ""},
        {"State", "Line0\\IDI timeoutstate", MIF_HEX, 0x20, ""},
        {"State", "Line1\\IDI recvUnderflow", MIF_HEX, 3, ""},
        {"State", "Line1\\IDI sigId", MIF_HEX, a_->ilinks[1].sigId, ""},
        {"State", "Line1\\sigEnt\\Id", MIF_HEX, a_->ilinks[1].sigEnt.Id, ""},
        {"State", "Line1\\sigEnt\\user[0]", MIF_HEX, a_->ilinks[1].sigEnt.user[0], ""},
        {"State", "Line1\\netEnt\\user[1]", MIF_HEX, a_->ilinks[1].netEnt.user[1], ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.top + "\\" + k.rest);
        MgmtClient::Element e;
        ASSERT_TRUE(readOne(c, path(k.top, k.rest), &e));
        EXPECT_EQ(e.type, k.type);
        if (k.type == MIF_TEXT)
            EXPECT_EQ(e.text(), k.text);
        else
            EXPECT_EQ(e.number(), k.number);
    }
    // The signalling entity's user word names it, the network entity's too.
    EXPECT_EQ(a_->ilinks[1].sigEnt.user[0], 1u);

    // Absent: a second controller, a third line, a free slot.
    for (const std::string& p : {path("Config", "C1\\CardName"), path("Config", "Line2\\NoAnswerTimeout"),
                                 std::string("State\\A33\\ResetWorkItemFlag")}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(c.read(p), WRONG_COMMAND);
    }

    // The binding's number list of the controller, when read as one.
    const IdiAdapterEntry& ent = idiAdapters[n_];
    // Which branch runs depends on how the binding read the number configuration. Without a valid
    // list the rows must be refused and the reason traced.
    if (ent.msn && ent.numbers[0].valid) {
        std::string list;
        // The separator goes in front of every number but the first, so "1" and "2" give "1;2"
        // without a trailing semicolon.
        for (auto& num : ent.numbers[0].numbers) list += (list.empty() ? "" : ";") + num;
        MgmtClient::Element e;
        ASSERT_TRUE(readOne(c, path("Config", "C0\\MultiSubscriberNumbers"), &e));
        EXPECT_EQ(e.text(), list);
        ASSERT_TRUE(readOne(c, path("Config", "C0\\NumberTypeMSN"), &e));
        EXPECT_EQ(e.number(), ent.numbers[0].mode);
    } else {
        EXPECT_EQ(c.read(path("Config", "C0\\MultiSubscriberNumbers")), WRONG_COMMAND);
        EXPECT_GE(traced("cfg_cntrlr_idi: unable to show MSN from non MSN protocol"), 1);
    }

    // A line's state table lists the layer's rows in order (more than a
    // look-ahead holds: the client offers a receive buffer).
    c.offerReceiveBuffers(1, 2200);
    ASSERT_EQ(c.read(path("State", "Line0")), OK);
    std::vector<std::string> names;
    // Keeps the last component of the path. A path without a backslash stays whole, because npos +
    // 1 wraps to 0.
    for (auto& e : c.elements()) names.push_back(e.path.substr(e.path.rfind('\\') + 1));
    // No call binds the Link to a real line: "IAL -> IDI Line" and "State" are absent.
    const std::vector<std::string> ial = {"IAL State", "========================", "IDI State",
                                          "IDI timeoutstate", "IDI recvUnderflow", "IDI fcActive",
                                          "IDI requestTimer", "IDI indTimer", "IDI waitInd", "IDI sigId",
                                          "IDI netId", "sigEnt", "netEnt"};
    // Looks for the rows as one unbroken run, so a missing, extra or swapped row within it fails.
    // Rows of other parts may stand before or after it.
    auto at = std::search(names.begin(), names.end(), ial.begin(), ial.end());
    EXPECT_NE(at, names.end()) << ::testing::PrintToString(names);
    EXPECT_EQ(c.remove(), OK);
}

// Sends accepted and refused writes to one running instance and then looks at its fields, as a
// refusal must also leave the old value in place.
TEST_F(IalMgmtTest, WritesChangeTheRunningInstance) {
    MgmtClient c(machine());
    ASSERT_TRUE(c.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    const uint8_t usedBefore = a_->usedLines[0];
    struct Case {
        std::string top, rest;
        std::vector<uint8_t> value;
        int rc;
    };
    // The width of a value belongs to the case: NumberTypeMSN and LineEndPoints take one byte,
    // timeouts and protocols four, texts end in a zero. The cases run in this order on the same
    // instance, so their effects add up.
    const Case cases[] = {
        {"Config", "Line0\\NoAnswerTimeout", u32(30000), OK},
        {"Config", "Line1\\IsdnPhoneNumber", text("5551234"), OK},
        {"Config", "Line1\\IsdnSubaddress", text("77"), OK},
        {"Config", "Line0\\NumberTypeMSN", {3}, OK},
        // What the layer refuses (traced) is refused to the client.
        {"Config", "Line1\\NumberTypeMSN", {9}, WRONG_COMMAND},
        {"Config", "Line0\\IsdnPhoneNumber", text(std::string(30, '1')), WRONG_COMMAND},
        {"Config", "Line0\\IsdnMultiSubscriberNumbers", text("1;2"), WRONG_COMMAND},
        {"Config", "AutomaticReset", u32(0xFF), OK},
        {"Config", "C0\\LineEndPoints", {1}, WRONG_COMMAND},
        {"Config", "C0\\Protocol", u32(0xFFFFFFFF), WRONG_COMMAND},
        {"Config", "NoAnswerTimeout", u32(60), WRONG_COMMAND}, // read only
    };
    // Remembered before the loop, since the refused writes are checked against these values
    // afterwards.
    const uint8_t modeBefore = a_->links[1].flag_range_check;
    const uint32_t protocolBefore = a_->hwInfo->cardInfo[0].Protocol;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.top + "\\" + k.rest);
        EXPECT_EQ(c.write(path(k.top, k.rest), k.value), k.rc);
    }
    // The line's timeout is written in the same unit as it is kept, without the factor of 1000
    // that applies to the adapter's setting.
    EXPECT_EQ(a_->ilinks[0].reqTimeout, 30000u);
    EXPECT_EQ(a_->ilinks[1].reqTimeout, a_->NoAnswerTimeout * 1000);
    EXPECT_STREQ(a_->links[1].oad, "5551234");
    // The length leaves out the terminating zero that was sent with the text.
    EXPECT_EQ(a_->links[1].oadLen, 7u);
    EXPECT_STREQ(a_->links[1].osa, "77");
    EXPECT_EQ(a_->links[0].flag_range_check, 3u);
    EXPECT_EQ(a_->links[1].flag_range_check, modeBefore);
    EXPECT_EQ(a_->hwInfo->cardInfo[0].Protocol, protocolBefore);
    EXPECT_GE(traced("Adapter " + std::to_string(n_) + " Line 1 - illegal NumberTypeMSN 9"), 1);
    EXPECT_GE(traced("Adapter " + std::to_string(n_) + " Line 0 - MSN config error"), 1);
    EXPECT_EQ(a_->allowedWork, IAL_WORK_ALLOWED); // unknown work bits are not taken
    EXPECT_EQ(a_->usedLines[0], usedBefore);
    EXPECT_GE(traced("reconfigure: LineEndPoints not possible"), 1);

    // What was written reads back.
    MgmtClient::Element e;
    ASSERT_TRUE(readOne(c, path("Config", "Line1\\IsdnPhoneNumber"), &e));
    EXPECT_EQ(e.text(), "5551234");
    ASSERT_TRUE(readOne(c, path("Config", "Line0\\NoAnswerTimeout"), &e));
    EXPECT_EQ(e.number(), 30000u);

    // AutomaticReset 0 keeps the reset kinds from being scheduled.
    EXPECT_EQ(c.write(path("Config", "AutomaticReset"), u32(0)), OK);
    // Zero is taken as it is, unlike the 0xFF above, of which only the known bits remained.
    EXPECT_EQ(a_->allowedWork, 0u);
    EXPECT_EQ(c.remove(), OK);
}

// A controller's protocol written through the client is taken at the level
// the management interface serves its requests: the device is not read
// there, the card entry gets the new protocol.
TEST_F(IalMgmtTest, ControllerProtocolWriteServedAboveThePassiveLevel) {
    MgmtClient c(machine());
    ASSERT_TRUE(c.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    const uint32_t was = a_->hwInfo->cardInfo[0].Protocol;
    // Picks a value that differs from the present one (2 becomes 3, anything else becomes 2), so
    // the write is a real change whatever the default is.
    const uint32_t other = was == 2 ? 3 : 2;
    EXPECT_EQ(c.write(path("Config", "C0\\Protocol"), u32(other)), OK);
    // Work put off by the write gets time to run before the card entry is checked.
    run(10);
    EXPECT_EQ(a_->hwInfo->cardInfo[0].Protocol, other);
    MgmtClient::Element e;
    ASSERT_TRUE(readOne(c, path("Config", "C0\\Protocol"), &e));
    EXPECT_EQ(e.number(), other);
    EXPECT_EQ(c.remove(), OK);
}

// Each argument must reach the controller as its own reset code, and exactly one reset must follow
// each command.
TEST_F(IalMgmtTest, ResetAndTrapFunctions) {
    MgmtClient c(machine());
    ASSERT_TRUE(c.find("Telbrix"));
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    // The card has a single controller, so the last one made is the one behind this instance.
    sim::IdiController* ctrl = ctrls_.back().get();
    struct Case {
        std::string argument;
        uint8_t code; // the reset code the controller sees
    };
    const Case cases[] = {
        {"", DRIVER_STATUS_OK},
        {"Load", DRIVER_STATUS_FULL_POWER},
        {"Unload", DRIVER_STATUS_POWER_OFF},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.argument);
        const int before = ctrl->resets();
        // Without an argument the element carries no value bytes at all; text("") would send a
        // single zero byte instead.
        auto el = MgmtClient::element(path("State", "Reset"), k.argument.empty() ? std::vector<uint8_t>{}
                                                                                  : text(k.argument));
        EXPECT_EQ(c.send(MgmtClient::kExecute, el), OK);
        // The command's OK comes before this wait, and the controller is looked at only after it,
        // so a reset carried out as scheduled work has time to finish.
        run(200);
        EXPECT_EQ(ctrl->resets(), before + 1);
        EXPECT_EQ(ctrl->lastResetMode(), k.code);
        MgmtClient::Element e;
        // Zero shows that no reset is left pending, and the result row must read 1 after each kind
        // of reset.
        ASSERT_TRUE(readOne(c, path("State", "ResetWorkItemFlag"), &e));
        EXPECT_EQ(e.number(), 0u);
        ASSERT_TRUE(readOne(c, path("State", "ResetWorkItemResult"), &e));
        EXPECT_EQ(e.number(), 1u);
    }

    EXPECT_EQ(c.execute(path("State", "Trap")), OK);
    // Checked without letting simulated time pass, so the trap has to reach the controller within
    // the execute call itself.
    EXPECT_EQ(ctrl->lastResetMode(), DRIVER_STATUS_TRAPPED);
    EXPECT_EQ(c.remove(), OK);
}

} // namespace
