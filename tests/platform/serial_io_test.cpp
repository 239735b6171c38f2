// The platform's application file API and the IRP's cancel support on a
// device of a small driver: exclusive open, requests left pending and
// cancelled, completion exactly once, and kernel timers within one tick.
#include "platform/machine.h"
#include "platform/serial_devices.h"
#include "platform/serial_io.h"
#include "tests/support/platform_test.h"

#include <vector>

namespace {

// A driver whose device keeps every read pending with a cancel routine
// (and, when asked, takes a block at each open that it forgets at close).
std::vector<IRP*> held;
bool keepOnOpen = false;
void* kept = nullptr;

void cancelHeld(DEVICE_OBJECT*, IRP* irp) {
    for (auto it = held.begin(); it != held.end(); ++it)
        if (*it == irp) {
            held.erase(it);
            break;
        }
    IoReleaseCancelSpinLock(irp->cancelIrql);
    irp->status = STATUS_CANCELLED;
    IoCompleteRequest(irp, 0);
}

NTSTATUS dispatch(DEVICE_OBJECT*, IRP* irp) {
    if (irp->majorFunction == IRP_MJ_READ) {
        IoMarkIrpPending(irp);
        IoSetCancelRoutine(irp, cancelHeld);
        held.push_back(irp);
        return STATUS_PENDING;
    }
    if (irp->majorFunction == IRP_MJ_CREATE && keepOnOpen) kept = ExAllocatePoolWithTag(0, 6144, 0x7065654B);
    irp->status = STATUS_SUCCESS;
    IoCompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

NTSTATUS entry(DRIVER_OBJECT* drv, const char*) {
    for (auto& f : drv->majorFunction) f = dispatch;
    drv->driverUnload = [](DRIVER_OBJECT* d) {
        IoDeleteSymbolicLink("\\DosDevices\\HELD");
        IoDeleteDevice(d->deviceObject);
    };
    DEVICE_OBJECT* dev = nullptr;
    NTSTATUS st = IoCreateDeviceEx(drv, 0, "\\Device\\Held1", FILE_DEVICE_SERIAL_PORT, 0, 1, &dev);
    if (st == STATUS_SUCCESS) st = IoCreateSymbolicLink("\\DosDevices\\HELD", "\\Device\\Held1");
    return st;
}

class SerialIoTest : public PlatformTest {};

// What a driver's dispatch allocates for an application's open is that
// driver's: its pool report shows it while the file is open, and its unload
// reports it when it was never given back.
TEST_F(SerialIoTest, BlockMadeForAnApplicationsOpenIsTheDriversOwn) {
    kept = nullptr;
    keepOnOpen = true;
    auto* image = machine().attachStaticImage("held", entry, "");
    ASSERT_EQ(image->entryStatus, STATUS_SUCCESS);
    NTSTATUS st = 0;
    platform::UserFile* f = platform::fileOpen("HELD", &st);
    keepOnOpen = false;
    ASSERT_NE(f, nullptr);
    ASSERT_NE(kept, nullptr);
    const std::vector<std::string> expected = machine().poolReport(image);
    ASSERT_EQ(expected.size(), 1u);
    EXPECT_EQ(expected[0].rfind("pool block still allocated: 6144 bytes, tag 'Keep', allocation #", 0), 0u);
    EXPECT_EQ(platform::fileClose(f), STATUS_SUCCESS);
    EXPECT_EQ(machine().unloadImage(image), expected);
    EXPECT_EQ(platform::verifierTake().size(), 1u);
    ExFreePool(kept);
}

TEST_F(SerialIoTest, ExclusiveOpenCancelAndCompletionOnce) {
    held.clear();
    auto* image = machine().attachStaticImage("held", entry, "");
    ASSERT_EQ(image->entryStatus, STATUS_SUCCESS);
    NTSTATUS st = 0;
    platform::UserFile* f = platform::fileOpen("HELD", &st);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(platform::fileOpen("HELD", &st), nullptr);
    EXPECT_EQ(st, STATUS_ACCESS_DENIED);
    EXPECT_EQ(platform::fileOpen("NONE", &st), nullptr);
    EXPECT_EQ(st, STATUS_OBJECT_NAME_NOT_FOUND);

    int done = 0;
    IRP* r = platform::fileRead(f, 8, [&](IRP*) { ++done; });
    EXPECT_FALSE(r->completed);
    EXPECT_EQ(platform::fileCancel(r), 1);
    EXPECT_TRUE(r->completed);
    EXPECT_EQ(r->status, STATUS_CANCELLED);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(platform::fileCancel(r), 0); // completed: nothing to cancel

    // A request completed with its cancel routine still set is reported.
    IRP* r2 = platform::fileRead(f, 8);
    ASSERT_EQ(held.size(), 1u);
    held.clear();
    r2->status = STATUS_SUCCESS;
    IoCompleteRequest(r2, 0);
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("cancel routine"), std::string::npos);
    IoSetCancelRoutine(r2, nullptr);

    EXPECT_EQ(platform::fileClose(f), STATUS_SUCCESS);
    f = platform::fileOpen("HELD", &st);
    ASSERT_NE(f, nullptr);
    platform::fileClose(f);
    machine().unloadImage(image);
}

TEST_F(SerialIoTest, TimerWithinOneTickExpiresAtTheNextTick) {
    static int fired;
    fired = 0;
    KDPC dpc;
    KTIMER timer;
    KeInitializeDpc(&dpc, [](KDPC*, void*, void*, void*) { ++fired; }, nullptr);
    KeInitializeTimer(&timer);
    uint64_t start = 0;
    KeQuerySystemTime(&start);
    KeSetTimer(&timer, -1, &dpc); // 100 ns
    platform::Scheduler::instance().runFor(0);
    EXPECT_EQ(fired, 0);
    platform::Scheduler::instance().runFor(1);
    EXPECT_EQ(fired, 1);
    uint64_t now = 0;
    KeQuerySystemTime(&now);
    EXPECT_LE(now - start, 10000u);
}

} // namespace
