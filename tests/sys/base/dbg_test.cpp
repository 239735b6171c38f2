// Trace client: registration with the machine's maintenance driver, one
// record per class, binary blocks, events, the adapter trace entry, the old
// maintenance driver and the absent one.
#include "tests/sys/sys_fixture.h"

#include "records/debug_entry.h"

#include <cstdint>

using platform::Qalvern;

namespace {

// Checks the trace client from both ends: tests drive its connect, print and event calls, then
// read what arrived in the simulated machine's driver list, trace store and event log. The client
// state is global, chiefly dbgDriverHandle with its mask and entry pointers, so tests change that
// handle directly to reach rare states. SysTest begins with a registered client, and a test
// wanting a different registration deregisters first. Most tests clear the store just before the
// calls they count. SysTestNoMaint repeats the connect on a machine without the maintenance
// driver.
const Qalvern::Driver* findDriver(const std::vector<Qalvern::Driver>& list, const std::string& name) {
    // The result points into the caller's vector, so callers keep the list in a local variable; a
    // temporary would leave the pointer dangling.
    for (auto& d : list)
        if (d.name == name) return &d;
    return nullptr;
}

} // namespace

TEST_F(SysTest, ConnectRegistersWithTheMaintenanceDriver) {
    EXPECT_TRUE(dbgIsConnected());
    EXPECT_EQ(dbgMaintEntry, &platform::qalvernRegistrationEntry);
    auto drivers = machine().qalvern()->drivers();
    const Qalvern::Driver* d = findDriver(drivers, "Telbrix");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, dbgDriverHandle.id);
    EXPECT_NE(dbgDriverHandle.id, 0xFFFF);
    EXPECT_EQ(d->version, "1.0 (2026-12-16/12:00)");
    // The driver keeps the address of the client's global handle, so handle and registration are
    // tied together until deregistration.
    EXPECT_EQ(d->handle, static_cast<void*>(&dbgDriverHandle));
    EXPECT_EQ(dbgDriverHandle.interfaceVersion, 1);
    EXPECT_NE(dbgDriverHandle.dbg_prt, nullptr);
    EXPECT_NE(dbgDriverHandle.dbg_end, nullptr);
}

TEST_F(SysTest, RegistrationMaskKeepsTheAlwaysBits) {
    // dbgConnect registers with 0x40184; the fixture then sets its own mask.
    dbgDeregister();
    // This connect takes effect only because of the deregistration before it; on a registered
    // handle it would change nothing.
    dbgConnect("Telbrix", "v");
    // 0x83 is bits 0, 1 and 7. Joined with 0x40184 it gives 0x40187.
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x40184u | 0x83u);
    dbgSetMask(0);
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x83u);
    // A new mask replaces the old one instead of adding to it: bits 2, 8 and 18 from the connect
    // are already gone, and 0x10000 gives 0x10083.
    dbgSetMask(0x10000);
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x10083u);
}

TEST_F(SysTest, SecondConnectDoesNothing) {
    uint16_t id = dbgDriverHandle.id;
    dbgConnect("Other", "2.0");
    EXPECT_EQ(dbgDriverHandle.id, id);
    EXPECT_STREQ(dbgDriverHandle.drvName, "Telbrix");
    EXPECT_EQ(machine().qalvern()->drivers().size(), 1u);
}

TEST_F(SysTest, LongNamesAreCutToTheirFields) {
    std::string version(100, 'v');
    // Unlike dbgConnect, dbgRegister goes ahead on a handle that is already registered. The
    // 20-letter name keeps 15 characters and the 100-character version 63, each followed by its
    // NUL.
    ASSERT_EQ(dbgRegister("ABCDEFGHIJKLMNOPQRST", version.c_str(), 0), 1);
    EXPECT_STREQ(dbgDriverHandle.drvName, "ABCDEFGHIJKLMNO");
    EXPECT_EQ(std::string(dbgDriverHandle.drvTag), std::string(63, 'v'));
    auto drivers = machine().qalvern()->drivers();
    ASSERT_EQ(drivers.size(), 1u); // the earlier registration of the handle ended
    EXPECT_EQ(drivers[0].name, "ABCDEFGHIJKLMNO");
}

struct TextClassCase {
    const char* name;
    void (*print)(const char*, ...);
    // Zero-based mask bit; the class number stored in a record is one higher.
    unsigned bit;
};

TEST_F(SysTest, EveryTextClassReachesTheStoreWithItsClassAndDriverId) {
    const TextClassCase cases[] = {
        {"L", dbgPrint00, 0},  {"F", dbgPrint01, 1},  {"E", dbgPrint02, 2},  {"V", dbgPrint03, 3},
        {"R", dbgPrint08, 8},  {"M", dbgPrint09, 9},  {"S", dbgPrint10, 10}, {"I", dbgPrint11, 11},
        {"T", dbgPrint12, 12}, {"t", dbgPrint16, 16}, {"n", dbgPrint17, 17}, {"c", dbgPrint18, 18},
        {"s", dbgPrint19, 19}, {"x", dbgPrint20, 20}, {"r", dbgPrint21, 21}, {"0", dbgPrint24, 24},
        {"1", dbgPrint25, 25}, {"2", dbgPrint26, 26}, {"3", dbgPrint27, 27},
    };
    clearRecords();
    for (auto& c : cases)
        c.print("class %s bit %u", c.name, c.bit);
    auto recs = records();
    // The count must match before the loop indexes recs by case number; the store keeps the order
    // of the calls.
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(recs[i].classNo(), cases[i].bit + 1);
        // dbgClassOf gives the class number shifted left by 8: bit 3 is class 4, hence 0x400.
        EXPECT_EQ(uint32_t(recs[i].classNo()) << 8, dbgClassOf(cases[i].bit));
        EXPECT_EQ(recs[i].driverId, dbgDriverHandle.id);
        EXPECT_EQ(recs[i].text(),
                  std::string("class ") + cases[i].name + " bit " + std::to_string(cases[i].bit));
    }
}

TEST_F(SysTest, BinaryBlocksCarryPointerAndLength) {
    const uint8_t block[] = {0x00, 0x25, 0x73, 0xFF, 0x10}; // a NUL and "%s": never formatted
    clearRecords();
    dbgPrint05(block, sizeof block);
    dbgPrint13(block, 3);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].classNo(), 6);
    EXPECT_EQ(recs[0].kind(), dbgrec::KindBinary);
    // The block starts with a zero byte, so a copy that stopped at a NUL would come out empty. The
    // length argument alone decides: 5 bytes here, the first 3 in the second record.
    EXPECT_EQ(recs[0].data, std::vector<uint8_t>(block, block + sizeof block));
    EXPECT_EQ(recs[1].classNo(), 14);
    EXPECT_EQ(recs[1].data, std::vector<uint8_t>(block, block + 3));
    EXPECT_EQ(recs[1].driverId, dbgDriverHandle.id);
}

TEST_F(SysTest, CallSiteMacrosTestTheClassBit) {
    dbgSetMask(0); // only 0x83 stays: L, F and events
    clearRecords();
    DBG_L("line %d", 1);
    DBG_F("error %d", 2);
    DBG_E("warning %d", 3);
    DBG_M("memory %d", 4);
    const uint8_t b[2] = {1, 2};
    DBG_B(b, 2);
    auto recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].text(), "line 1");
    EXPECT_EQ(recs[1].text(), "error 2");

    // M and B are now added to the bits that always stay, so the same two calls that were silent
    // above each leave a record.
    dbgSetMask(1u << DBG_BIT_M | 1u << DBG_BIT_B);
    clearRecords();
    DBG_M("memory %d", 4);
    DBG_B(b, 2);
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(SysTest, CallSitesPointTheCurrentHandleAtTheDriversHandle) {
    DbgHandle other{};
    // The call site has to repoint this before printing. It also matters afterwards, since other
    // ends with this test and the global would dangle.
    dbgCurrentHandle = &other; // left behind by some other client
    clearRecords();
    DBG_F("back to our own handle");
    EXPECT_EQ(dbgCurrentHandle, &dbgDriverHandle);
    // Class 2 is bit 1, the F class.
    EXPECT_TRUE(traced("back to our own handle", 2));
}

TEST_F(SysTest, EventsReachTheEventLog) {
    clearRecords();
    // The strings are a variable argument list ended by a null pointer, cast so that it is passed
    // as a const char*. The terminator is not stored, which leaves two strings.
    DBG_EVENT(EVENT_DRIVER_LOADED, "Telbrix", "1.0", (const char*)nullptr);
    ASSERT_EQ(machine().eventLog().size(), 1u);
    EXPECT_EQ(machine().eventLog()[0].code, EVENT_DRIVER_LOADED);
    EXPECT_EQ(machine().eventLog()[0].strings, (std::vector<std::string>{"Telbrix", "1.0"}));
    ASSERT_EQ(records().size(), 1u);
    // An event goes to two places: the event log and, as class 8 (bit 7), the trace store.
    EXPECT_EQ(records()[0].classNo(), 8);

    // Without mask bit 7 the call site writes nothing.
    dbgDriverHandle.dbgMask &= ~(1u << DBG_BIT_EVENT);
    // The bit was cleared in the field itself because dbgSetMask would put bit 7 back. The log
    // still holds just the first event.
    DBG_EVENT(EVENT_ADAPTER_RESTARTED, "A1", (const char*)nullptr);
    EXPECT_EQ(machine().eventLog().size(), 1u);
}

TEST_F(SysTest, UntypedPrintsGoThroughTheRegistrationEntry) {
    clearRecords();
    dbgMaintPrint("VEOutOfEntities %d", 7);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].text(), "VEOutOfEntities 7");
}

struct XlogCase {
    const char* name;
    bool bit19;
    bool secondEntry;
    bool recordForm;
    int expectedClass; // 0: nothing
};

TEST_F(SysTest, XlogChoosesItsEntryAndClass) {
    const XlogCase cases[] = {
        {"bit 19 clear: nothing", false, true, false, 0},
        {"bit 19 clear, record: nothing", false, true, true, 0},
        {"text form: class 0x400", true, true, false, 4},
        {"record form: class 0x500", true, true, true, 5},
        {"no second print entry: oldest print", true, false, false, 1},
    };
    const uint8_t rec[] = {0xDE, 0xAD, 0xBE, 0xEF};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh registration: connecting while registered does nothing, so a
        // dbg_irq cleared by one case would stay null for the next.
        dbgDeregister();
        dbgConnect("Telbrix", "1.0");
        dbgSetMask(c.bit19 ? (1u << DBG_BIT_s) : 0);
        // With this entry gone, xlog falls back to the oldest print, which records class 1.
        if (!c.secondEntry) dbgDriverHandle.dbg_irq = nullptr;
        clearRecords();
        if (c.recordForm)
            DBG_XLOG("", rec, 220u, (unsigned)sizeof rec);
        else
            DBG_XLOG("A(%d) xlog %s", 3, "text");
        auto recs = records();
        if (!c.expectedClass) {
            EXPECT_TRUE(recs.empty());
            continue;
        }
        ASSERT_EQ(recs.size(), 1u);
        // Bit 19 only opens the gate. The record carries class 4 or 5, not the class 20 that
        // dbgPrint19 would give.
        EXPECT_EQ(recs[0].classNo(), c.expectedClass);
        EXPECT_EQ(recs[0].driverId, dbgDriverHandle.id);
        if (c.recordForm) {
            // The record form puts the code before the data as two bytes, low byte first: 220
            // becomes 220, 0, and the four bytes of rec follow.
            std::vector<uint8_t> want = {220, 0, 0xDE, 0xAD, 0xBE, 0xEF};
            EXPECT_EQ(recs[0].data, want);
        } else {
            EXPECT_EQ(recs[0].text(), "A(3) xlog text");
        }
    }
}

TEST_F(SysTest, XlogNeedsARegistration) {
    // Bit 19 is set so that the mask cannot be the reason for the silence; the null dbg_end has to
    // be.
    dbgSetMask(1u << DBG_BIT_s);
    dbgDriverHandle.dbg_end = nullptr; // not registered
    clearRecords();
    DBG_XLOG("text %d", 1);
    EXPECT_TRUE(records().empty());
}

TEST_F(SysTest, DeregisterSilencesEverything) {
    dbgDeregister();
    EXPECT_FALSE(dbgIsConnected());
    // Even the bits that dbgSetMask always keeps are gone.
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0u);
    EXPECT_EQ(dbgDriverHandle.dbg_prt, nullptr);
    EXPECT_TRUE(machine().qalvern()->drivers().empty());
    clearRecords();
    DBG_F("after deregistration");
    // A direct call skips the mask test of the call-site macros, so the print function itself has
    // to cope with the null entry.
    dbgPrint01("even unguarded");
    dbgMaintPrint("untyped %d", 1);
    dbgEvent(EVENT_DRIVER_LOADED, "x", (const char*)nullptr);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(machine().eventLog().empty());
    // A later connect registers again.
    dbgConnect("Telbrix", "1.0");
    EXPECT_TRUE(dbgIsConnected());
    EXPECT_EQ(machine().qalvern()->drivers().size(), 1u);
}

TEST_F(SysTest, MaintInterfaceIsTakenFromAFreshOpen) {
    EXPECT_EQ(dbgGetMaintInterface(), &platform::qalvernRegistrationEntry);
    dbgDeregister();
    // The lookup does not depend on the registration, so it still finds the entry after a
    // deregistration.
    EXPECT_EQ(dbgGetMaintInterface(), &platform::qalvernRegistrationEntry);
}

TEST_F(SysTest, OldMaintenanceDriverIsRefused) {
    dbgDeregister();
    machine().qalvern()->setOldInterface(true);
    clearRecords();
    dbgConnect("Telbrix", "1.0");
    // The client says so once through the registration entry, then ends the
    // registration and stays silent.
    EXPECT_EQ(countTraced("Telbrix: Cannot log to old maint driver !"), 1);
    DbgHandle zero{};
    // The whole handle must be zero again, including its id, name, mask and entry pointers.
    EXPECT_EQ(std::memcmp(&dbgDriverHandle, &zero, sizeof zero), 0);
    EXPECT_TRUE(machine().qalvern()->drivers().empty());
    // The refusal message is already in the store, so the silence is checked against this count
    // and not against an empty store.
    size_t before = records().size();
    DBG_F("not traced");
    DBG_XLOG("not traced %d", 1);
    EXPECT_EQ(records().size(), before);
    // 0 reports the refusal; a successful registration returns 1.
    EXPECT_EQ(dbgRegister("Telbrix", "1.0", 0), 0);
}

class SysTestNoMaint : public SysTest {
  protected:
    void SetUp() override {
        // Set before the base SetUp runs, so that the machine is set up without the driver.
        withQalvern_ = false;
        SysTest::SetUp();
    }
};

TEST_F(SysTestNoMaint, AbsentMaintenanceDriverMakesEveryPrintANoOp) {
    dbgConnect("Telbrix", "1.0");
    EXPECT_FALSE(dbgIsConnected());
    EXPECT_EQ(dbgMaintEntry, &dbgNullRegister);
    EXPECT_EQ(dbgGetMaintInterface(), nullptr);
    // The version is filled in even without a connection, so it cannot serve as a sign of one;
    // dbg_prt is null here.
    EXPECT_EQ(dbgDriverHandle.interfaceVersion, 1);
    EXPECT_EQ(dbgDriverHandle.dbg_prt, nullptr);
    // Every entry returns at once, whatever the mask says.
    dbgDriverHandle.dbgMask = 0xFFFFFFFFu;
    const uint8_t b[4] = {};
    dbgPrint00("x");
    dbgPrint01("x %s", "y");
    dbgPrint27("x");
    dbgPrint05(b, 4);
    dbgPrint13(b, 4);
    dbgEvent(EVENT_DRIVER_LOADED, "a", (const char*)nullptr);
    dbgXlog("x");
    dbgXlog("", b, 1u, 4u);
    dbgMaintPrint("x %d", 1);
    DBG_F("x");
    EXPECT_TRUE(machine().eventLog().empty());
    dbgDeregister();
    // Deregistering works without a registration too, and clears the mask set by hand above.
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0u);
}

// A maintenance device whose extension holds no entry leaves the client unconnected.
TEST_F(SysTestNoMaint, DeviceWithoutEntryLeavesTheClientUnconnected) {
    DEVICE_OBJECT* dev = nullptr;
    // The device can be found by name, so the open succeeds and the client has to look at the
    // entry itself. The 8 bytes asked for here are the extension zeroed next.
    ASSERT_EQ(machine().createDevice(nullptr, 8, kQalvernDeviceName, 0, &dev), STATUS_SUCCESS);
    std::memset(dev->DeviceExtension, 0, 8);
    dbgConnect("Telbrix", "1.0");
    EXPECT_FALSE(dbgIsConnected());
    EXPECT_EQ(dbgGetMaintInterface(), nullptr);
    machine().deleteDevice(dev);
}
