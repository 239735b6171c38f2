// The device directory and configuration library stand-ins on their own:
// what they answer to malformed requests, and that each machine has its own.
#include "platform/cfglib.h"
#include "platform/machine.h"
#include "platform/ovad.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <vector>

using namespace platform;

namespace {

// The tests use these two for their addresses: an entry is registered, looked up and removed by
// its request function.
void fnA(void*) {}
void fnB(void*) {}

// Installs the directory and the library on the test's machine and reaches the directory as a
// driver would, through its device name and I/O requests.
class OvadStandInTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ovad_ = installOvad(machine());
        lib_ = installCfglib(machine());
        FILE_OBJECT* file = nullptr;
        // Finds the device by name, so installOvad has to come first.
        ASSERT_EQ(IoGetDeviceObjectPointer(kOvadDeviceName, 0, &file, &dev_), STATUS_SUCCESS);
        // Only the file's reference is given back here; `dev_` stays in use until TearDown
        // uninstalls the directory.
        ObDereferenceObject(file);
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp.
        uninstallCfglib(machine());
        uninstallOvad(machine());
        PlatformTest::TearDown();
    }
    // Sends one request and returns its status; `info` receives the count of bytes the device
    // reports. A nonzero `internal` sends it as an internal device control.
    NTSTATUS ioctl(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                   uint64_t* info = nullptr, int internal = 0) {
        IRP* irp = IoBuildDeviceIoControlRequest(code, dev_, const_cast<void*>(in), inLen, out, outLen,
                                                 internal, nullptr);
        NTSTATUS st = IoCallDriver(dev_, irp);
        // Must be read before the IRP is freed. Freeing it right after the call also means that
        // the device has to complete each request within IoCallDriver.
        if (info) *info = irp->information;
        IoFreeIrp(irp);
        return st;
    }
    Ovad* ovad_ = nullptr;
    Cfglib* lib_ = nullptr;
    DEVICE_OBJECT* dev_ = nullptr;
};

} // namespace

TEST_F(OvadStandInTest, DeviceRequestsCheckTheirBuffers) {
    uint16_t small = 0;
    // Two bytes are offered for a four-byte version.
    EXPECT_EQ(ioctl(kOvadIoctlVersion, nullptr, 0, &small, sizeof small), STATUS_BUFFER_TOO_SMALL);
    uint32_t version = 0;
    uint64_t info = 0;
    EXPECT_EQ(ioctl(kOvadIoctlVersion, nullptr, 0, &version, sizeof version, &info), STATUS_SUCCESS);
    EXPECT_EQ(version, 2u);
    EXPECT_EQ(info, 4u);

    OvadEntry e{1, 2, 3, 0, fnA};
    // Eight bytes are less than a whole entry; the next case has the full size but no request
    // function.
    EXPECT_EQ(ioctl(kOvadIoctlRegister, &e, 8, nullptr, 0), STATUS_INVALID_PARAMETER);
    OvadEntry none{1, 2, 3, 0, nullptr};
    EXPECT_EQ(ioctl(kOvadIoctlRegister, &none, sizeof none, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(kOvadIoctlRegister, &e, sizeof e, nullptr, 0), STATUS_SUCCESS);
    // The function is already registered, so the second try collides.
    EXPECT_EQ(ioctl(kOvadIoctlRegister, &e, sizeof e, nullptr, 0), STATUS_OBJECT_NAME_COLLISION);
    // A long descriptor is listed by its first 16 bytes and kept whole.
    std::vector<uint8_t> longForm(263, 0xAB);
    OvadEntry f{3, 2, 1, 0, fnB};
    // The entry forms the head of the long descriptor and the 0xAB bytes its tail. It uses fnB
    // because fnA is taken.
    std::memcpy(longForm.data(), &f, sizeof f);
    EXPECT_EQ(ioctl(kOvadIoctlRegister, longForm.data(), uint32_t(longForm.size()), nullptr, 0),
              STATUS_SUCCESS);
    ASSERT_NE(ovad_->longForm(fnB), nullptr);
    EXPECT_EQ(*ovad_->longForm(fnB), longForm);

    // The list fills what the caller offers, in whole entries.
    uint8_t list[40] = {};
    // Three entries are registered, the directory's own and the two from above, but 40 bytes hold
    // only two of 16: 32 are reported and the last 8 stay unused. The own entry comes first, then
    // the one of type 1.
    EXPECT_EQ(ioctl(kOvadIoctlList, nullptr, 0, list, sizeof list, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, 32u);
    EXPECT_EQ(list[0], kOvadTypeKAdapter);
    EXPECT_EQ(list[16], 1);

    OvadRequestFn gone = fnA;
    // The input is the function's address itself, so four bytes are half a pointer.
    EXPECT_EQ(ioctl(kOvadIoctlDeregister, &gone, 4, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ioctl(kOvadIoctlDeregister, &gone, sizeof gone, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(ioctl(kOvadIoctlDeregister, &gone, sizeof gone, nullptr, 0), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ioctl(0x80010000, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    // The version request that succeeded above is refused when sent as an internal one.
    EXPECT_EQ(ioctl(kOvadIoctlVersion, nullptr, 0, &version, sizeof version, nullptr, 1),
              STATUS_NOT_SUPPORTED);
}

TEST_F(OvadStandInTest, KAdapterServesTheCallingMachine) {
    Machine other("m1");
    Ovad* otherOvad = nullptr;
    {
        // The second machine is the current one only within this block; afterwards requests go to
        // the test's machine again.
        MachineScope s(&other);
        otherOvad = installOvad(other);
    }
    uint8_t block[kKAdapterRequestSize] = {};
    block[1] = kKAdapterGetCfglib;
    // The entry takes no machine argument: it serves whichever machine is current. Byte 1 carries
    // the request code in and the served mark out.
    Ovad::kadapterRequest()(block);
    EXPECT_EQ(block[1], kKAdapterServed);
    void* table = nullptr;
    // Copied bytewise, as the block is a plain byte array with no promise of pointer alignment.
    std::memcpy(&table, block + kKAdapterTableOffset, sizeof table);
    EXPECT_EQ(table, static_cast<void*>(lib_->table()));
    EXPECT_EQ(ovad_->kadapterRequestCount(kKAdapterGetCfglib), 1u);
    {
        // The other machine has no library: served, with no table.
        MachineScope s(&other);
        // Clears the first answer; otherwise its table pointer could pass for this machine's.
        std::memset(block, 0, sizeof block);
        block[1] = kKAdapterGetCfglib;
        Ovad::kadapterRequest()(block);
        std::memcpy(&table, block + kKAdapterTableOffset, sizeof table);
        EXPECT_EQ(table, nullptr);
        EXPECT_EQ(otherOvad->kadapterRequestCount(kKAdapterGetCfglib), 1u);
        // Uninstalled while `other` is still current and before it is destroyed at the end of the
        // test.
        uninstallOvad(other);
    }
    // Unknown codes and asynchronous blocks are left unserved.
    std::memset(block, 0, sizeof block);
    // An unserved block keeps its code, which is how a caller tells it from a served one.
    block[1] = 77;
    Ovad::kadapterRequest()(block);
    EXPECT_EQ(block[1], 77);
    // A 1 in byte 0 makes the block asynchronous; the same code was served above with a 0 there.
    block[0] = 1;
    block[1] = kKAdapterGetCfglib;
    Ovad::kadapterRequest()(block);
    EXPECT_EQ(block[1], kKAdapterGetCfglib);
    // No clock data unless it was set.
    std::memset(block, 0, sizeof block);
    block[1] = kKAdapterClockData;
    Ovad::kadapterRequest()(block);
    EXPECT_EQ(block[1], kKAdapterClockData);
}

TEST_F(OvadStandInTest, LibraryNumbersAndTexts) {
    auto* inst = lib_->addInstance(kCfgOwnerDriverInstance, 1);
    // One signed byte 0xFF is -1, so a four-byte read must give 0xFFFFFFFF and not 255.
    lib_->setNumber(inst, "Minus", 0xFF, 1, kCfgTypeSigned);
    lib_->setNumber(inst, "Big", 0x1FF, 2, kCfgTypeUnsigned);
    lib_->setText(inst, "Name", "abc");
    CfgTable* t = lib_->table();
    uint32_t v = 0, len = 0;
    EXPECT_EQ(t->readUnsigned4(lib_->variable(inst, "Minus"), &v, 216, &len), 0);
    EXPECT_EQ(v, 0xFFFFFFFFu); // sign-extended
    uint8_t b = 0;
    // 0x1FF needs two bytes; the one-byte read refuses it instead of cutting it to 0xFF.
    EXPECT_EQ(t->readUnsigned1(lib_->variable(inst, "Big"), &b, 216, &len), kCfgBufferTooSmall);
    EXPECT_EQ(t->readNumber4(lib_->variable(inst, "Big"), &v, 216, &len), kCfgWrongType);
    char text[4];
    len = 0;
    EXPECT_EQ(t->readText(lib_->variable(inst, "Name"), text, sizeof text, &len), 0);
    EXPECT_STREQ(text, "abc");
    // "abc" needs four bytes with its NUL. The refused read still reports that size in `len`, so a
    // caller can come back with enough room.
    EXPECT_EQ(t->readText(lib_->variable(inst, "Name"), text, 3, &len), kCfgBufferTooSmall);
    EXPECT_EQ(len, 4u);
    // The address of a local stands for a handle the library never gave out; each call has to
    // recognise that and answer with an error or do nothing.
    int bogus = 0;
    EXPECT_EQ(t->readText(&bogus, text, sizeof text, &len), kCfgNotFound);
    EXPECT_EQ(t->findVariable(&bogus, nullptr, &len), kCfgIllegalParameter);
    EXPECT_EQ(t->readInstanceVar(t, &bogus, "Name", kCfgTypeText, &len, text), kCfgIllegalParameter);
    t->releaseInstance(t, &bogus); // ignored
    // The ignored release must not have pushed the count below zero.
    EXPECT_EQ(lib_->openInstanceHandles(), 0);
}

TEST_F(OvadStandInTest, ShortTableEndsAtItsSize) {
    // The table is cut at 184 bytes: findInstance lies before the cut, while the three entries
    // checked for null lie beyond it.
    lib_->setShortTable(184);
    CfgTable* t = lib_->table();
    EXPECT_EQ(t->size, 184u);
    EXPECT_NE(t->findInstance, nullptr);
    EXPECT_EQ(t->releaseInstance, nullptr);
    EXPECT_EQ(t->instanceIdent, nullptr);
    EXPECT_EQ(t->findVariable, nullptr);
    // Zero brings the full table back. `t` is not fetched again, so the change has to be made in
    // place, in the table that callers already hold.
    lib_->setShortTable(0);
    EXPECT_EQ(t->size, kCfglibTableSize);
    EXPECT_NE(t->findVariable, nullptr);
}
