// The port driver's management variables through the platform's management
// client, and the soft-ISR deferred call under them.
#include "platform/ovad_mgmt_client.h"
#include "portdriver/glue.h"
#include "sys/base/ovad.h"
#include "sarnel_fixture.h"

#include <memory>

namespace {

// Checks the driver from outside, through a management client that reads, writes and executes
// variables by path, and from inside, by comparing the results with Vcomm, the port descriptors
// and the trace. The fixture loads the driver from a registry file before it attaches the client,
// and detaches the client before the base fixture takes the driver down. The soft-ISR test needs
// no driver: it runs a deferred call on a machine of its own and counts the runs.
constexpr int kOk = 0xFF;
constexpr int kAssignOk = 0xEF;

class MgmtTest : public SarnelTest {
protected:
    void SetUp() override {
        SarnelTest::SetUp();
        params(portdriverFixture("mgmt.reg"));
        ASSERT_EQ(load(), STATUS_SUCCESS);
        client_ = std::make_unique<platform::MgmtClient>(machine());
        ASSERT_TRUE(client_->find("SARNEL"));
        ASSERT_EQ(client_->assign(), kAssignOk);
    }
    void TearDown() override {
        // A failed assertion in SetUp skips the test body but not TearDown, so the client may not
        // exist yet. It is also null after a test that has already detached it.
        if (client_) client_->remove();
        client_.reset();
        SarnelTest::TearDown();
    }
    std::vector<uint8_t> text(const std::string& s) {
        std::vector<uint8_t> v(s.begin(), s.end());
        // The terminating zero is part of the value sent: "Other" becomes six bytes.
        v.push_back(0);
        return v;
    }
    std::unique_ptr<platform::MgmtClient> client_;
};

TEST_F(MgmtTest, DriverNameAndRoot) {
    auto name = client_->syncRequest(1);
    // Two bytes stand before the name, and "SARNEL" has six letters, so anything under eight is
    // too short to compare.
    ASSERT_GE(name.size(), 8u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.data()) + 2), "SARNEL");
    ASSERT_EQ(client_->read("MIF Version"), kOk);
    EXPECT_EQ(client_->elements().at(0).number(), 0x115u);
    ASSERT_EQ(client_->read("Build"), kOk);
    EXPECT_EQ(client_->elements().at(0).text(), "214-305");
    ASSERT_EQ(client_->read("Config\\ModemID"), kOk);
    EXPECT_EQ(client_->elements().at(0).text(), "Quorlane Vesk Modem");
    ASSERT_EQ(client_->read("Config\\NumPorts"), kOk);
    EXPECT_EQ(client_->elements().at(0).number(), 3u);
}

TEST_F(MgmtTest, PortsAndBindings) {
    ASSERT_EQ(client_->read("Config\\Port2\\A1\\MSN"), kOk);
    EXPECT_EQ(client_->elements().at(0).text(), "4711");
    ASSERT_EQ(client_->read("Config\\Port2\\A1\\numMSNs"), kOk);
    EXPECT_EQ(client_->elements().at(0).number(), 2u);
    ASSERT_EQ(client_->read("Config\\Port2\\A1\\BindTo"), kOk);
    EXPECT_EQ(client_->elements().at(0).text(), "Adapter X");
    EXPECT_TRUE(traced("portbind_info: invalid command 4"));
    ASSERT_EQ(client_->read("Config\\Port3\\Name"), kOk);
    EXPECT_EQ(client_->elements().at(0).text(), "com3");
    // Ports are numbered from 1 and three are configured, so 4 and 0 are the nearest numbers
    // outside the range.
    EXPECT_NE(client_->read("Config\\Port4\\Name"), kOk);
    EXPECT_NE(client_->read("Config\\Port0\\Name"), kOk);
    EXPECT_NE(client_->read("Config\\Port1\\A1\\LineType"), kOk); // no binding
    // A binding number can be changed in place.
    ASSERT_EQ(client_->write("Config\\Port2\\A1\\CallPolicyIncoming", {2, 0, 0, 0}), kOk);
    // Paths count from 1 and the arrays from 0: Port2\A1 is descriptor 1, binding 0. The four
    // bytes written are little-endian, giving 2.
    EXPECT_EQ(portDescAt(1)->port->bindings[0].CallPolicyIncoming, 2u);
}

TEST_F(MgmtTest, PortWithoutContextIsRefused) {
    PortDesc* d = portDescAt(2);
    ASSERT_NE(d, nullptr);
    PortContext* p = d->port;
    // The descriptor stays in use while its port is missing, which is the state GetPort must
    // refuse. The pointer is put back at the end so that the teardown finds the port again.
    d->port = nullptr;
    EXPECT_NE(client_->read("Config\\Port3\\Name"), kOk);
    EXPECT_TRUE(traced("GetPort: invalid port: Port NULL, CurPort 2, PortDesc[3]"));
    EXPECT_TRUE(traced("cfg_port_dir: invalid port"));
    d->port = p;
}

TEST_F(MgmtTest, WritesTakeOnlyWritableNumbersOfTheirSize) {
    ASSERT_EQ(client_->write("Config\\RspDelay", {10}), kOk);
    EXPECT_EQ(Vcomm.RspDelay, 10);
    // A longer value is cut to the row's one byte; nothing beside it changes.
    uint32_t fixes = Vcomm.Fixes;
    // The 0x55 bytes are markers: a copy of the full length would put them into whatever follows
    // RspDelay. Comparing Fixes with its earlier value would show that.
    ASSERT_EQ(client_->write("Config\\RspDelay", {11, 0x55, 0x55, 0x55}), kOk);
    EXPECT_EQ(Vcomm.RspDelay, 11);
    EXPECT_EQ(Vcomm.Fixes, fixes);
    // Little-endian again: E8 03 is 0x03E8, or 1000.
    ASSERT_EQ(client_->write("Config\\RingOn", {0xE8, 0x03}), kOk);
    EXPECT_EQ(Vcomm.RingOn, 1000);
    EXPECT_NE(client_->write("Config\\NumPorts", {1, 0, 0, 0}), kOk);
    EXPECT_NE(client_->write("Config\\DeviceName", text("Other")), kOk);
    EXPECT_NE(client_->write("Config\\Port1\\InitCmds", text("ATZ")), kOk);
    // A refusal alone doesn't prove that nothing was stored, so the name and the port count are
    // checked as well.
    EXPECT_STREQ(Vcomm.DeviceName, "Sarnel");
    EXPECT_EQ(Vcomm.descsInUse, 3u);
}

TEST_F(MgmtTest, DebugDumpDumpsEveryDevice) {
    ASSERT_EQ(client_->execute("Debug\\Dump"), kOk);
    EXPECT_TRUE(traced("[com1] Dump - Begin"));
    EXPECT_TRUE(traced("[com2] Dump - End"));
    EXPECT_TRUE(traced("[com3] Dump - End"));
    // One such line is expected from each of the three ports.
    EXPECT_EQ(countLines("    CurrentReadIrp               "), 3u);
    EXPECT_EQ(countLines("    ControlLockHeld              0"), 3u);
    EXPECT_EQ(countLines("    IntervalTime                 0x0000000000000000"), 3u);
}

// The routine works through these globals because it is registered with a null context. Each round
// of the test sets them anew before its first schedule.
int g_isrRuns = 0;
VeskDpc* g_isr = nullptr;
bool g_reenter = false;

// Only the first run triggers another one; without that condition the call would keep itself going
// forever.
void isrRoutine(VeskDpc* d, void*) {
    ++g_isrRuns;
    if (g_reenter && g_isrRuns == 1) {
        // Another processor enters while this run is going on: it returns at
        // once and this run repeats.
        vesk_os_soft_isr_dpc(nullptr, d, nullptr, nullptr);
        // Still 1 shows that the nested entry came back without running the routine; the repeat
        // follows after this run returns.
        EXPECT_EQ(g_isrRuns, 1);
    }
    // In the other mode the routine queues itself in the ordinary way while it is still running.
    if (!g_reenter && g_isrRuns == 1) vesk_os_schedule_soft_isr(g_isr);
}

// Both rounds must end at two runs. Without re-entry, two schedules before the start merge into
// one run, and the schedule made inside it gives the second. With re-entry, the nested call gives
// the second.
TEST(SoftIsr, AScheduleDuringARunGivesExactlyOneMoreRun) {
    platform::Machine m("isr");
    platform::MachineScope scope(&m);
    for (bool reenter : {false, true}) {
        VeskDpc d;
        g_isr = &d;
        g_isrRuns = 0;
        g_reenter = reenter;
        ASSERT_EQ(vesk_os_dpc_init(&d, isrRoutine, nullptr), 0);
        EXPECT_EQ(vesk_os_schedule_soft_isr(&d), 0);
        EXPECT_EQ(vesk_os_schedule_soft_isr(&d), 1); // already queued
        platform::Scheduler::instance().runUntilIdle(1000);
        EXPECT_EQ(g_isrRuns, 2);
        // The call object is local to the round, so it is stopped before it goes out of scope.
        // After that a schedule is refused with -1.
        vesk_os_dpc_stop(&d);
        EXPECT_EQ(vesk_os_schedule_soft_isr(&d), -1);
    }
    platform::Scheduler::instance().reset();
}

} // namespace

namespace {

void bogusRequest(ENTITY*) {}

// The management descriptor's registration with the directory and its
// removal at unload, each logged; a removal the directory refuses and a
// directory that cannot be found are logged as such.
TEST_F(MgmtTest, DescriptorRegistrationIsLogged) {
    // Compares only the start and end of a line, because the request address between them can
    // differ from run to run.
    auto ending = [&](const std::string& head, const std::string& tail) {
        for (auto& l : lines())
            if (l.rfind(head, 0) == 0 && l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    };
    EXPECT_TRUE(ending("vesk_os_add_adapter_descriptor: add req=(0x", ") type=0x80"));
    OvadDescriptor d{};
    d.type = 0x80;
    // Only the address matters: it was never registered, so the directory has no entry to remove
    // for it.
    d.request = &bogusRequest;
    vesk_os_add_adapter_descriptor(&d, 0);
    EXPECT_TRUE(traced("vesk_os_add_adapter_descriptor: cannot register"));
    // The helper name points nowhere: no device to send to.
    params("Software = sz:\"SarnelNowhere\"\n");
    std::string err;
    // This fills the key that the Software value now names. The next call therefore looks for a
    // device that doesn't exist and logs it as missing.
    ASSERT_TRUE(machine().registry().loadText("NameOvad = sz:\"Nowhere\"\n",
                                              "\\Registry\\Machine\\Software\\SarnelNowhere", &err))
        << err;
    vesk_os_add_adapter_descriptor(&d, 1);
    EXPECT_TRUE(traced("vesk_os_add_adapter_descriptor - OvadDeviceObject is missing"));
    params("Software = sz:\"\"\n");
    // The client is detached before the driver unloads. Resetting the pointer keeps TearDown from
    // removing it a second time.
    client_->remove();
    client_.reset();
    unload();
    EXPECT_TRUE(ending("vesk_os_add_adapter_descriptor: remove req=(0x", ") type=0x80"));
}

} // namespace
