// Driver entry of the port driver: parameters, the port list from its three
// sources, the serial devices and the unload.
#include "portdriver/serial.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "sarnel_fixture.h"

#include <map>

namespace {

using EntryTest = SarnelTest;

// Maps the names of the ports in use to their key names, so a comparison does not depend on the
// order of the list. In the tests below, ports named in "ComPort" have an empty key and numbered
// ones have their number.
std::map<std::string, std::string> portList() {
    std::map<std::string, std::string> out;
    for (PortDesc* d = Vcomm.ports; d; d = d->next)
        if (d->inUse) out[d->name] = d->keyName;
    return out;
}

TEST_F(EntryTest, ParametersOutOfRangeKeepTheirDefaults) {
    // Wrong type, out of range, too long and not a number are mixed with a few good values, to
    // show that a bad one does not stop the others from being read.
    params("Logging = sz:\"0\"\n"
           "NumPorts = dword:3\n"
           "RingOn = sz:\"300\"\n"
           "RingOff = sz:\"501\"\n"
           "Profile = sz:\"0\"\n"
           "CallbackTimeout = sz:\"4\"\n"
           "ReuseDelay = sz:\"0\"\n"
           "RspDelay = sz:\"12a\"\n"
           "Fixes = sz:\"8\"\n"
           "DeviceName = sz:\"ABCDEFGHIJKLMNOPQRST\"\n"
           "ModemID = sz:\"Test Modem\"\n");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    EXPECT_EQ(dbgDriverHandle.dbgMask, 0x40087u);
    // 300 is refused and leaves the default of 2000, while 501 for RingOff is taken.
    EXPECT_EQ(Vcomm.RingOn, 2000);
    EXPECT_EQ(Vcomm.RingOff, 501);
    EXPECT_EQ(Vcomm.Profile, 1u);
    EXPECT_EQ(Vcomm.CallbackTimeout, 60u);
    EXPECT_EQ(Vcomm.ReuseDelay, 5u);
    EXPECT_EQ(Vcomm.RspDelay, 0);
    EXPECT_EQ(Vcomm.Fixes, 8u);
    EXPECT_STREQ(Vcomm.DeviceName, "Sarnel");
    EXPECT_STREQ(Vcomm.ModemID, "Test Modem");
    EXPECT_STREQ(Vcomm.PortName, "COM");
    // NumPorts came as a dword where a string is wanted, so it counts as missing. A driver without
    // ports still loads.
    EXPECT_TRUE(portList().empty());
    EXPECT_TRUE(traced("RegGetVal: NumPorts ==> type mismatch (0x1 != 0x4)"));
    EXPECT_TRUE(traced("RegGetVal: DeviceName ==> value too long (9 < 22)"));
    EXPECT_TRUE(traced("Ctrl: no port"));
    EXPECT_TRUE(traced("SARNEL: loading successful (no ports)"));
}

// 4294967298 is 2 to the power of 32 plus 2: cut to 32 bits it would be 2 and make two ports, so
// the overflow has to be noticed.
TEST_F(EntryTest, NumbersThatAreNotNumbersCountAsMissing) {
    struct Case {
        const char* text;
        size_t ports;
    } cases[] = {{"2a", 0}, {"", 0}, {"4294967298", 0}, {"2", 2}};
    for (auto& c : cases) {
        params(std::string("NumPorts = sz:\"") + c.text + "\"\n");
        ASSERT_EQ(load(), STATUS_SUCCESS);
        EXPECT_EQ(portList().size(), c.ports) << c.text;
        // Each case loads the driver afresh, so the one before must be unloaded with no report.
        EXPECT_TRUE(unload().empty());
    }
}

TEST_F(EntryTest, LoggingSelectsTheMask) {
    struct Case {
        const char* logging;
        // Level 2 adds 0x20000 to the mask of level 1 and level 3 sets the low 31 bits. For 2048,
        // which is 0x800, the mask is that bit together with 0x83.
        uint32_t mask;
    } cases[] = {{"0", 0x40087}, {"1", 0x40087}, {"2", 0x60087}, {"3", 0x7FFFFFFF}, {"2048", 0x883}};
    for (auto& c : cases) {
        params(std::string("Logging = sz:\"") + c.logging + "\"\n");
        ASSERT_EQ(load(), STATUS_SUCCESS);
        EXPECT_EQ(dbgDriverHandle.dbgMask, c.mask) << c.logging;
        EXPECT_TRUE(unload().empty());
    }
}

TEST_F(EntryTest, PortsFromAllThreeSources) {
    params(portdriverFixture("sources.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    std::map<std::string, std::string> expect = {
        {"COM3", ""}, {"COM4", ""}, {"com5", "5"}, {"COM6", "6"}, {"COM7", "7"}, {"COM12", "12"}};
    EXPECT_EQ(portList(), expect);
    // A port that is asked for again is found and used, not added twice.
    EXPECT_TRUE(traced("AllocPort: using already exist port"));
    EXPECT_TRUE(traced("SARNEL: loading successful"));
    // The driver binds once for its six ports, and unbinds once at unload.
    EXPECT_EQ(vcommStandinLog.bindCalls, 1u);
    auto report = unload();
    EXPECT_TRUE(report.empty());
    EXPECT_EQ(vcommStandinLog.unbindCalls, 1u);
    EXPECT_TRUE(traced("SARNEL: Unloaded"));
}

TEST_F(EntryTest, OverlongNamesAndNumbersGetNoPort) {
    // The second name has 16 characters and is dropped, while COM1 beside it stays. Counting two
    // ports from 999 gives 999 and 1000, and the fourth digit rules out the latter. That makes the
    // two trace lines counted below.
    params("ComPort = sz:\"COM1,ABCDEFGHIJKLMNOP\"\n"
           "NumPorts = sz:\"2\"\n"
           "FirstPort = sz:\"999\"\n");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    std::map<std::string, std::string> expect = {{"COM1", ""}, {"COM999", "999"}};
    EXPECT_EQ(portList(), expect);
    EXPECT_EQ(countLines("too long, port ignored"), 2u);
}

// Numbers beyond three digits never make a port: the driver stops at the
// first of them instead of refusing every one that "NumPorts" asks for.
TEST_F(EntryTest, HugePortCountStopsAtTheFirstOverlongNumber) {
    // The count runs 998, 999, 1000 and ends there with one trace line. Going on to the full
    // 100000 would refuse 99998 numbers one by one.
    params("NumPorts = sz:\"100000\"\n"
           "FirstPort = sz:\"998\"\n");
    ASSERT_EQ(load(), STATUS_SUCCESS);
    std::map<std::string, std::string> expect = {{"COM998", "998"}, {"COM999", "999"}};
    EXPECT_EQ(portList(), expect);
    EXPECT_EQ(countLines("too long, port ignored"), 1u);
}

TEST_F(EntryTest, DevicesLinksAndDeviceMap) {
    params(portdriverFixture("devices.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    DEVICE_OBJECT* d1 = machine().findDevice("\\Device\\Sarnel1");
    DEVICE_OBJECT* d2 = machine().findDevice("\\Device\\Sarnel2");
    ASSERT_NE(d1, nullptr);
    ASSERT_NE(d2, nullptr);
    // The lookup follows the symbolic link, so the DOS name leads to the same device object.
    EXPECT_EQ(machine().findDevice("\\DosDevices\\COM5"), d1);
    EXPECT_EQ(machine().findDevice("\\DosDevices\\com7"), d2);
    EXPECT_EQ(d1->deviceType, FILE_DEVICE_SERIAL_PORT);
    EXPECT_TRUE(d1->flags & DO_EXCLUSIVE);
    EXPECT_TRUE(d1->flags & DO_BUFFERED_IO);
    auto* e1 = static_cast<SerialExtension*>(d1->DeviceExtension);
    auto* e2 = static_cast<SerialExtension*>(d2->DeviceExtension);
    // The two names are kept apart: one has the port's name in lower case, the other in upper
    // case.
    EXPECT_STREQ(e1->LogName, "com5");
    EXPECT_STREQ(e1->DosName, "COM5");
    // The device number counts the ports created and gives the suffix of Sarnel2; it is not the 7
    // of the port's name.
    EXPECT_EQ(e2->DeviceNumber, 2u);
    EXPECT_EQ(e1->OpenFn, &Open);
    // The device map ties the device name to the port name. Its entries must go at unload along
    // with the links and devices.
    ASSERT_NE(serialComm("Sarnel1"), nullptr);
    EXPECT_EQ(serialComm("Sarnel1")->text, "COM5");
    EXPECT_EQ(serialComm("Sarnel2")->text, "com7");
    EXPECT_TRUE(traced("[COM5] InitPort: Sarnel1"));
    EXPECT_TRUE(unload().empty());
    EXPECT_EQ(machine().findDevice("\\DosDevices\\COM5"), nullptr);
    EXPECT_EQ(machine().findDevice("\\Device\\Sarnel2"), nullptr);
    EXPECT_EQ(serialComm("Sarnel1"), nullptr);
    EXPECT_EQ(serialComm("Sarnel2"), nullptr);
}

// Whichever step fails for COM5, what was already created for it is undone and the load still
// succeeds. Its number is free again, so com7 becomes Sarnel1 and there is no Sarnel2.
TEST_F(EntryTest, FailedCreationStepsLeaveNothingAndKeepTheNumber) {
    struct Case {
        const char* call;
        const char* line;
    } cases[] = {{"ZwSetValueKey", "[COM5] InitPort: create device map entry, err 0xc000009a"},
                 {"IoCreateSymbolicLink", "[COM5] InitPort: IoCreateSymbolicLink() err 0xc000009a"},
                 {"IoCreateDevice", "[COM5] InitPort: IoCreateDevice(\\Device\\Sarnel1) err 0xc000009a"}};
    for (auto& c : cases) {
        params(portdriverFixture("devices.reg"));
        // Applies to the next such call, which is the one for COM5; the same call for com7 then
        // works.
        platform::failNext(machine(), c.call, STATUS_INSUFFICIENT_RESOURCES);
        machine().qalvern()->clear();
        ASSERT_EQ(load(), STATUS_SUCCESS);
        EXPECT_TRUE(traced(c.line)) << c.call;
        EXPECT_TRUE(traced("Ctrl: add 'COM5' err"));
        EXPECT_EQ(machine().findDevice("\\DosDevices\\COM5"), nullptr) << c.call;
        EXPECT_EQ(machine().findDevice("\\Device\\Sarnel2"), nullptr) << c.call;
        EXPECT_EQ(machine().findDevice("\\DosDevices\\com7"), machine().findDevice("\\Device\\Sarnel1"));
        EXPECT_EQ(serialComm("Sarnel1")->text, "com7");
        EXPECT_TRUE(unload().empty());
    }
}

TEST_F(EntryTest, NoDirectoryListFailsTheEntryWithNothingLeft) {
    params(portdriverFixture("devices.reg"));
    // Unlike a port that cannot be created, this fails the whole entry, so no device or pool block
    // may remain.
    ovad_->failNext(OVAD_GET_REQUEST, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(load(), STATUS_SERIAL_NO_DEVICE_INITED);
    EXPECT_EQ(machine().findDevice("\\Device\\Sarnel1"), nullptr);
    EXPECT_EQ(machine().poolBlocks(), 0u);
    EXPECT_TRUE(unload().empty());
}

TEST_F(EntryTest, FailedManagementStartRemovesTheDevices) {
    params(portdriverFixture("devices.reg") + "Logging = sz:\"3\"\n");
    ASSERT_EQ(man_Start(MAN_DRIVER_ID_SARNEL), 0); // taken: the driver's own start is refused
    // The failure comes after the driver has bound to VCOMM, so the entry has to unbind as well as
    // take back its devices, map entries and memory.
    EXPECT_EQ(load(), STATUS_SERIAL_NO_DEVICE_INITED);
    EXPECT_TRUE(traced("DriverEntry - initialize of management interface failed"));
    EXPECT_EQ(machine().findDevice("\\Device\\Sarnel1"), nullptr);
    EXPECT_EQ(serialComm("Sarnel1"), nullptr);
    EXPECT_EQ(machine().poolBlocks(), 0u);
    EXPECT_EQ(vcommStandinLog.unbindCalls, 1u);
}

TEST_F(EntryTest, UnloadWithAnOpenPortStillCompletes) {
    params(portdriverFixture("devices.reg"));
    ASSERT_EQ(load(), STATUS_SUCCESS);
    int32_t err = 0;
    // The port is left open on purpose; its handle is not closed before the unload.
    ASSERT_NE(Open("COM5", nullptr, &err), nullptr);
    // A driver's unload routine cannot refuse, so the open port is traced and the teardown goes on
    // to the end, down to the last pool block.
    EXPECT_TRUE(unload().empty());
    EXPECT_TRUE(traced("Exit: Port is still open!"));
    EXPECT_TRUE(traced("Unload: Terminating VCOMM module failed, but driver unload cannot be stopped!"));
    EXPECT_TRUE(traced("SARNEL: Unloaded"));
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

} // namespace
