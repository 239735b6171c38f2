// Probes of the verifier: each breaks one rule once and must see its report,
// naming the machine, the image and the place.
#include "platform/kernel.h"
#include "platform/ndis.h"
#include "platform/ndis_co.h"
#include "platform/ndis_interrupt.h"
#include "platform/ndis_request.h"
#include "platform/tapi_proxy.h"
#include "tests/support/platform_test.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using platform::Machine;
using platform::MachineScope;

// Reports of a machine of the test's own that goes when the step is done.
std::vector<std::string> reportsAtMachineEnd(const std::function<void(Machine&)>& step) {
    // Reports left by earlier work are failed here and taken off the list, so what is returned at
    // the end belongs to this step and its machine.
    for (auto& l : platform::verifierTake()) ADD_FAILURE() << "verifier: " << l;
    {
        // The machine is held by pointer so that its end comes at a chosen point: the scope that
        // makes it current closes first, then reset() destroys it with whatever the step left
        // behind.
        auto m = std::make_unique<Machine>("probe");
        {
            MachineScope scope(m.get());
            step(*m);
        }
        m.reset();
    }
    // The scheduler is one instance that outlives the machine. It is reset between steps so that a
    // timer or a waiting work item of one step does not carry over into the next.
    platform::Scheduler::instance().reset();
    return platform::verifierTake();
}

// A report matches when it contains the needle, so an expectation can stop before a part that
// varies: "timer due at" matches whatever time follows.
bool has(const std::vector<std::string>& reports, const std::string& needle) {
    for (auto& r : reports)
        if (r.find(needle) != std::string::npos) return true;
    return false;
}

// One report a line, for the message of a failed expectation.
std::string all(const std::vector<std::string>& reports) {
    std::string s;
    for (auto& r : reports) s += r + "\n";
    return s;
}

// The DPC probes need a routine that can be queued, not one that does anything.
void noop(KDPC*, void*, void*, void*) {}

// Sends a control request to a new device of the machine whose driver
// completes it at once or keeps it pending; the IRP is neither waited for nor freed.
void sendIrp(const char* device, uint32_t code, int internal, bool complete) {
    DEVICE_OBJECT* dev = nullptr;
    IoCreateDevice(nullptr, 0, device, 0, &dev);
    // The flag is captured by value, so the dispatch routine does not depend on this call's frame.
    platform::currentMachine()->setDeviceDispatch(dev, [complete](DEVICE_OBJECT*, IRP* irp) {
        if (complete) {
            IoCompleteRequest(irp, 0);
            return STATUS_SUCCESS;
        }
        // A driver that returns STATUS_PENDING must mark the IRP pending first; the two go
        // together.
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    // The internal argument picks the major function: the case that passes 1 expects
    // IRP_MJ_INTERNAL_DEVICE_CONTROL, the one that passes 0 expects IRP_MJ_DEVICE_CONTROL. The
    // IRP's pointer is not kept, so a step has no way to free it later.
    IoCallDriver(dev, IoBuildDeviceIoControlRequest(code, dev, nullptr, 0, nullptr, 0, internal, nullptr));
}

// One leak: a label for the trace, the step that leaves something behind, and the part of the
// report that must name it.
struct MachineEndCase {
    const char* what;
    std::function<void(Machine&)> step;
    const char* report;
};

TEST(VerifierProbe, WhatCodeWithoutAnImageHoldsIsReportedWhenTheMachineGoes) {
    // Static because the DPC and the timer stay queued after their step has returned, until the
    // machine goes; locals of a step would be dead by then. Each step initialises what it uses
    // anew.
    static KDPC dpc;
    static KTIMER timer;
    const MachineEndCase cases[] = {
        {"pool", [](Machine&) { ExAllocatePoolWithTag(0, 24, 0x6b6e6c50); },
         "[probe] machine end: pool block still allocated: 24 bytes, tag 'Plnk'"},
        {"shared memory",
         [](Machine& m) {
             platform::MiniportAdapter* a = m.createMiniportAdapter("\\Registry\\Machine\\A", nullptr);
             void* va = nullptr;
             NDIS_PHYSICAL_ADDRESS pa{};
             // The report gives 4096 bytes for the 100 asked for: the size is counted in whole
             // pages.
             NdisMAllocateSharedMemory(a, 100, 0, &va, &pa);
         },
         "machine end: shared memory still allocated: 4096 bytes at physical 0x10000000"},
        {"queued DPC",
         [](Machine&) {
             KeInitializeDpc(&dpc, noop, nullptr);
             // The scheduler is not run afterwards, so the DPC is still in the queue when the
             // machine goes.
             KeInsertQueueDpc(&dpc, nullptr, nullptr);
         },
         "machine end: still queued: DPC"},
        {"armed timer",
         [](Machine&) {
             KeInitializeDpc(&dpc, noop, nullptr);
             KeInitializeTimer(&timer);
             // A negative due time is relative, in units of 100 ns: -10000000 is one second from
             // now. The step does not let time pass, so the timer is still armed at the end.
             KeSetTimer(&timer, -10000000, &dpc);
         },
         "machine end: still queued: timer due at"},
        {"waiting work item",
         [](Machine&) {
             // The event is not set anywhere, and it is static because the work item still waits
             // on it after this step has returned.
             static NDIS_EVENT never;
             static NDIS_WORK_ITEM item;
             NdisInitializeEvent(&never);
             NdisInitializeWorkItem(&item, [](NDIS_WORK_ITEM*, void*) { NdisWaitEvent(&never, 10000); }, nullptr);
             NdisScheduleWorkItem(&item);
             // Lets the item start and block in its wait. Without this it would be an item that
             // has not begun, not the wait that the report names.
             platform::Scheduler::instance().runFor(1);
         },
         "machine end: still queued: wait of a work item due at +"},
        {"packet pool",
         [](Machine&) {
             NDIS_STATUS st;
             NDIS_HANDLE pool;
             NdisAllocatePacketPool(&st, &pool, 8, 0);
             NDIS_PACKET* p;
             // One of the eight descriptors is taken and not given back, which is the "1 packet(s)
             // still out" of the report.
             NdisAllocatePacket(&st, &p, pool);
         },
         "machine end: packet pool still allocated: 8 descriptors, 1 packet(s) still out"},
        {"pending IRP", [](Machine&) { sendIrp("\\Device\\Sink", 0x220004, 1, false); },
         "machine end: IRP still pending (never completed): IRP_MJ_INTERNAL_DEVICE_CONTROL 0x00220004 on "
         "\\Device\\Sink"},
        {"IRP never freed", [](Machine&) { sendIrp("\\Device\\Done", 0x220008, 0, true); },
         "machine end: IRP completed and never freed: IRP_MJ_DEVICE_CONTROL 0x00220008 on \\Device\\Done"},
    };
    // Each case runs on a machine of its own, so one case cannot pass on what another left.
    // Further reports do not fail a case; they are printed when the expected one is missing.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reports = reportsAtMachineEnd(c.step);
        EXPECT_TRUE(has(reports, c.report)) << all(reports);
    }
}

// A static image on the fixture's machine, unloaded by the test.
class ImageProbe : public PlatformTest {
protected:
    // The base fixture goes first, as it provides the machine that the image is attached to.
    void SetUp() override {
        PlatformTest::SetUp();
        image_ = machine().attachStaticImage("probe", nullptr, "\\Registry\\Machine\\Probe");
    }
    // Taking the reports also empties the list. image_ keeps its old value after the unload, so
    // the tests use it before this call.
    std::vector<std::string> unload() {
        machine().unloadImage(image_);
        return platform::verifierTake();
    }
    platform::DriverImage* image_ = nullptr;
};

TEST_F(ImageProbe, AnIrpBuiltByTheImageAndNeverCompletedIsReportedAtUnload) {
    DEVICE_OBJECT* dev = nullptr;
    ASSERT_EQ(IoCreateDevice(nullptr, 0, "\\Device\\Slow", 0, &dev), STATUS_SUCCESS);
    machine().setDeviceDispatch(dev, [](DEVICE_OBJECT*, IRP* irp) {
        IoMarkIrpPending(irp);
        return STATUS_PENDING;
    });
    {
        // The scope names the image as well as the machine, so the IRP is put down to the image:
        // hence "built by probe" in the report.
        MachineScope in(&machine(), image_);
        IRP* irp = IoBuildDeviceIoControlRequest(0x100, dev, nullptr, 0, nullptr, 0, 0, nullptr);
        EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    }
    auto reports = unload();
    // The control code is printed with eight digits, so 0x100 is looked for as 0x00000100.
    EXPECT_TRUE(has(reports, "[m0/probe] unload: IRP still pending (never completed): IRP_MJ_DEVICE_CONTROL "
                             "0x00000100 on \\Device\\Slow, built by probe"))
        << all(reports);
    // The device was created outside the image's scope and without a driver object. The test
    // removes it itself, once the report that names it has been taken.
    machine().deleteDevice(dev);
}

// The driver side of a miniport whose interrupt handlers note the image they
// run with.
const platform::DriverImage* g_isrImage = nullptr;
// Kept outside the test because the handlers are plain functions and cannot capture. Null means
// that the handler has not run.
const platform::DriverImage* g_dpcImage = nullptr;
// Besides claiming the interrupt, the handler asks for the deferred one to be queued. Without that
// second flag probeDpc would not run and g_dpcImage would stay null.
void probeIsr(uint8_t* recognised, uint8_t* queue, NDIS_HANDLE) {
    g_isrImage = platform::current().image;
    *recognised = *queue = 1;
}
void probeDpc(NDIS_HANDLE) { g_dpcImage = platform::current().image; }

TEST_F(ImageProbe, InterruptsRunWithTheImageAndAConnectionLeftIsReportedAtUnload) {
    platform::MiniportAdapter* a = machine().createMiniportAdapter("\\Registry\\Machine\\Probe\\0", image_);
    NDIS_MINIPORT_INTERRUPT interrupt{};
    {
        MachineScope in(&machine(), image_);
        NDIS_HANDLE wrapper = nullptr;
        NdisMInitializeWrapper(&wrapper, &image_->driverObject, "\\Registry\\Machine\\Probe", nullptr);
        NDIS_MINIPORT_CHARACTERISTICS chars{};
        chars.MajorNdisVersion = 5;
        chars.ISRHandler = probeIsr;
        chars.HandleInterruptHandler = probeDpc;
        // Registration comes before the interrupt: NdisMRegisterInterrupt is given no handlers, so
        // the ones to call come from these characteristics.
        ASSERT_EQ(NdisMRegisterMiniport(wrapper, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
        // Vector and level are 9, the ISR is asked for (1) and the line is not shared (0). The
        // interrupt structure is declared outside this scope, since the connection lasts until the
        // unload.
        ASSERT_EQ(NdisMRegisterInterrupt(&interrupt, a, 9, 9, 1, 0, NdisInterruptLatched), NDIS_STATUS_SUCCESS);
    }
    // Raised outside the scope that names the image, so the image the handlers see must come from
    // the connection and not from the caller.
    EXPECT_EQ(platform::raiseInterrupt(&machine(), 9), 1);
    // The deferred handler needs the scheduler to run, so g_dpcImage is checked after this.
    platform::Scheduler::instance().runFor(1);
    EXPECT_EQ(g_isrImage, image_);
    EXPECT_EQ(g_dpcImage, image_);
    auto reports = unload();
    EXPECT_TRUE(has(reports, "[m0/probe] unload: interrupt still connected: vector 9 of \\Registry\\Machine\\Probe\\0"))
        << all(reports);
    // The registration and the adapter stay until the report has been taken, as it names the
    // adapter's registry key.
    platform::forgetMiniportRegistration(&machine());
    machine().destroyMiniportAdapter(a);
}

TEST_F(ImageProbe, PacketAndBufferPoolsOfTheImageAreReportedAtUnload) {
    {
        MachineScope in(&machine(), image_);
        NDIS_STATUS st;
        NDIS_HANDLE packets, buffers;
        // No packet is taken from this pool, so its report counts 0 still out. The buffer pool
        // must get a report of its own.
        NdisAllocatePacketPool(&st, &packets, 4, 0);
        NdisAllocateBufferPool(&st, &buffers, 2);
    }
    auto reports = unload();
    EXPECT_TRUE(has(reports, "[m0/probe] unload: packet pool still allocated: 4 descriptors, 0 packet(s) still out"))
        << all(reports);
    EXPECT_TRUE(has(reports, "[m0/probe] unload: buffer pool still allocated: 2 descriptors")) << all(reports);
}

using VerifierTest = PlatformTest;

TEST_F(VerifierTest, RegisterAccessOutsideAnyRegionOrOfAWidthTheRegionRefuses) {
    platform::MemoryRegion r;
    r.physical = 0xFD000000;
    r.length = 0x100;
    r.minAccess = r.maxAccess = 4; // a window of 32-bit registers
    uint32_t last = 0;
    // The handler puts the offset into its answer, so a read shows both that the handler ran and
    // where it was aimed: offset 8 gives 0xABC00008.
    r.read = [](uint32_t offset, int) { return 0xABC00000u | offset; };
    r.write = [&last](uint32_t, int, uint32_t v) { last = v; };
    machine().addMemoryRegion(r);
    platform::MiniportAdapter* a = machine().createMiniportAdapter("\\Registry\\Machine\\Regs", nullptr);
    void* va = nullptr;
    NDIS_PHYSICAL_ADDRESS pa{0xFD000000, 0};
    ASSERT_EQ(NdisMMapIoSpace(&va, a, pa, 0x100), NDIS_STATUS_SUCCESS);
    auto* regs = static_cast<volatile uint8_t*>(va);

    EXPECT_EQ(READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(regs + 8)), 0xABC00008u);
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(regs + 4), 7);
    EXPECT_EQ(last, 7u);
    // Accesses of the right width leave no report, so those taken below come from the refused
    // accesses.
    EXPECT_EQ(platform::verifierCount(), 0u);

    // A byte access to a 32-bit window is refused: reads give all ones, writes do nothing.
    EXPECT_EQ(READ_REGISTER_UCHAR(regs + 8), 0xFFu);
    EXPECT_TRUE(platform::verifierTakeOne(
        "[m0] register: READ_REGISTER_UCHAR at offset 0x8 of the region at physical 0xfd000000: width 1 (the "
        "region takes 4 to 4)"));
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(regs + 4), 9);
    // Still the 7 of the allowed write: the handler was not called with the 9.
    EXPECT_EQ(last, 7u);
    EXPECT_TRUE(platform::verifierTakeOne("WRITE_REGISTER_USHORT at offset 0x4"));

    // An address no region owns (host memory the driver never mapped).
    uint32_t stray = 0;
    EXPECT_EQ(READ_REGISTER_ULONG(&stray), 0xFFFFFFFFu);
    EXPECT_TRUE(platform::verifierTakeOne("READ_REGISTER_ULONG at "));
    WRITE_REGISTER_ULONG(&stray, 5);
    // The write is dropped and not passed on to the host address, although that is a live
    // variable.
    EXPECT_EQ(stray, 0u);
    EXPECT_TRUE(platform::verifierTakeOne("which no region owns"));

    // Shared memory is plain memory to the register calls.
    void* shared = nullptr;
    NDIS_PHYSICAL_ADDRESS spa{};
    NdisMAllocateSharedMemory(a, 64, 0, &shared, &spa);
    ASSERT_NE(shared, nullptr);
    // A 16-bit access, the width that the register window refused above, works here and leaves the
    // value in place.
    WRITE_REGISTER_USHORT(static_cast<volatile uint16_t*>(shared), 0x1234);
    EXPECT_EQ(READ_REGISTER_USHORT(static_cast<volatile uint16_t*>(shared)), 0x1234);
    // Freed with the length and physical address of the allocation, and before the adapter it was
    // made for.
    NdisMFreeSharedMemory(a, 64, 0, shared, spa);
    machine().destroyMiniportAdapter(a);
}

// A register access reaches the first region, in the order they were added,
// whose host memory holds the address, however often it was asked before
// (the machine keeps the regions it found): with overlapping regions, after
// a region went and for regions of other pages side by side.
TEST_F(VerifierTest, RegisterAccessReachesTheFirstRegionThatHoldsTheAddress) {
    // The window of handlers owns a buffer of the test's (the machine frees
    // it); the plain region lies in its upper half and beyond its end.
    auto* windowMemory = static_cast<uint8_t*>(std::calloc(1, 256));
    ASSERT_NE(windowMemory, nullptr);
    // The window covers bytes 0 to 127 of the buffer and the plain region bytes 64 to 191, so
    // bytes 64 to 127 belong to both.
    platform::MemoryRegion window;
    window.physical = 0xFD000000;
    window.length = 128;
    window.host = windowMemory;
    window.read = [](uint32_t offset, int) { return 0xAB000000u | offset; };
    window.write = [](uint32_t, int, uint32_t) {};
    machine().addMemoryRegion(window);
    platform::MemoryRegion plain;
    plain.physical = 0xFD100000;
    plain.length = 128;
    plain.host = windowMemory + 64;
    machine().addMemoryRegion(plain);
    // Fills from the start of the plain region to the end of the buffer. A plain read then gives
    // 0x5A5A5A5A and a window read 0xAB000000 with the offset, so the value tells which region
    // answered.
    std::memset(windowMemory + 64, 0x5A, 192);
    // Another plain region, of memory of its own on other pages.
    std::vector<uint8_t> far(0x3000, 0x33);
    platform::MemoryRegion other;
    other.physical = 0xFD200000;
    other.length = uint32_t(far.size());
    other.host = far.data();
    machine().addMemoryRegion(other);
    auto at = [](uint8_t* p) { return reinterpret_cast<volatile uint32_t*>(p); };

    struct Step {
        const char* what;
        uint8_t* where;
        uint32_t want;
    };
    // The order matters: each step follows one that another region answered or that lay elsewhere
    // in the overlap. After +160, which the plain region holds alone, +96 lies in both and must
    // give the window's offset 0x60, not the region found just before.
    const Step steps[] = {
        {"only the plain region", windowMemory + 160, 0x5A5A5A5Au},
        {"both: the window, added first", windowMemory + 96, 0xAB000060u},
        {"only the window", windowMemory + 8, 0xAB000008u},
        {"both again", windowMemory + 64, 0xAB000040u},
        {"the other region's first page", far.data() + 4, 0x33333333u},
        {"its last page", far.data() + 0x2ff0, 0x33333333u},
        {"both after the others", windowMemory + 100, 0xAB000064u},
        {"only the plain region again", windowMemory + 188, 0x5A5A5A5Au},
    };
    // The second round asks for the same addresses once every region has already been found.
    for (int round = 0; round < 2; ++round)
        for (const Step& st : steps) {
            SCOPED_TRACE(st.what);
            EXPECT_EQ(READ_REGISTER_ULONG(at(st.where)), st.want);
        }
    EXPECT_EQ(platform::verifierCount(), 0u);

    // Gone regions are not reached any more, through what was found before
    // or anew.
    machine().removeMemoryRegion(plain.physical);
    EXPECT_EQ(READ_REGISTER_ULONG(at(windowMemory + 96)), 0xAB000060u);
    // Byte 160 was the plain region's alone, so after its removal the read gives all ones and a
    // report, although the buffer itself is still there.
    EXPECT_EQ(READ_REGISTER_ULONG(at(windowMemory + 160)), 0xFFFFFFFFu);
    EXPECT_TRUE(platform::verifierTakeOne("READ_REGISTER_ULONG at "));
    WRITE_REGISTER_ULONG(at(far.data() + 8), 0x01020304u);
    EXPECT_EQ(READ_REGISTER_ULONG(at(far.data() + 8)), 0x01020304u);
    machine().removeMemoryRegion(other.physical);
    WRITE_REGISTER_ULONG(at(far.data() + 8), 0x55);
    // The low byte of 0x01020304, stored first on a little-endian host. Had the write of 0x55
    // landed, it would be 0x55.
    EXPECT_EQ(far[8], 0x04);
    EXPECT_TRUE(platform::verifierTakeOne("which no region owns"));
    EXPECT_EQ(platform::verifierCount(), 0u);
}

TEST_F(VerifierTest, EachMachineHasItsOwnCancelLock) {
    Machine other("m1");
    KIRQL old0, old1;
    // Held on the fixture's machine while the other one takes its own. If both shared one lock,
    // the inner acquire would take a lock that is already held.
    IoAcquireCancelSpinLock(&old0);
    {
        MachineScope in(&other);
        IoAcquireCancelSpinLock(&old1);
        IoReleaseCancelSpinLock(old1);
    }
    IoReleaseCancelSpinLock(old0);
    EXPECT_EQ(platform::verifierCount(), 0u);
}

// Descriptors freed and allocated again come back as new ones (fields and
// protocol-reserved bytes cleared); one freed twice is refused, and the
// pools still count and bound what is out.
TEST_F(VerifierTest, PacketsAndBuffersFreedComeBackClearedAndAreNotFreedTwice) {
    constexpr uint32_t kReserved = 24;
    NDIS_STATUS st;
    NDIS_HANDLE packets, buffers;
    NdisAllocatePacketPool(&st, &packets, 2, kReserved);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    NdisAllocateBufferPool(&st, &buffers, 2);
    ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
    uint8_t data[2][8] = {};
    // The first round sees new descriptors; the later two see those that the round before had
    // filled, chained and freed.
    for (int round = 0; round < 3; ++round) {
        NDIS_PACKET* p[2];
        NDIS_BUFFER* b[2];
        for (int i = 0; i < 2; ++i) {
            NdisAllocatePacket(&st, &p[i], packets);
            ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
            NdisAllocateBuffer(&st, &b[i], buffers, data[i], 5 + i);
            ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
            for (uint32_t k = 0; k < kReserved; ++k) EXPECT_EQ(p[i]->ProtocolReserved[k], 0) << round;
            EXPECT_EQ(p[i]->Private.Head, nullptr);
            EXPECT_EQ(p[i]->Private.TotalLength, 0u);
            EXPECT_EQ(p[i]->Status, 0u);
            EXPECT_EQ(b[i]->Next, nullptr);
            EXPECT_EQ(b[i]->VirtualAddress, data[i]);
            EXPECT_EQ(b[i]->ByteCount, uint32_t(5 + i));
            // Used as a driver would, to be cleared for the next round.
            std::memset(p[i]->ProtocolReserved, 0xA5, kReserved);
            // A status other than 0, so that the check for 0 in the next round proves it was
            // cleared.
            NDIS_SET_PACKET_STATUS(p[i], NDIS_STATUS_RESOURCES);
        }
        NDIS_PACKET* more;
        NdisAllocatePacket(&st, &more, packets);
        EXPECT_EQ(st, NDIS_STATUS_RESOURCES); // the pool's two are out
        EXPECT_EQ(more, nullptr);
        // Two packets and two buffers; the refused third packet is not counted.
        EXPECT_EQ(platform::coLiveDescriptors(), 4u);
        // Chaining also sets the packet's head and length and links the first buffer to the
        // second, which the next round must find cleared.
        NdisChainBufferAtBack(p[0], b[0]);
        NdisChainBufferAtBack(p[0], b[1]);
        // Freeing a packet does not free its buffers, so they are taken off first. The loop ends
        // when the chain is empty and the unchain gives null.
        for (NDIS_BUFFER* u = nullptr;;) {
            NdisUnchainBufferAtFront(p[0], &u);
            if (!u) break;
            NdisFreeBuffer(u);
        }
        NdisFreePacket(p[0]);
        NdisFreePacket(p[1]);
        EXPECT_EQ(platform::coLiveDescriptors(), 0u);
        // The second free must be recognised from the stale pointer and must not lower the count
        // again.
        NdisFreePacket(p[1]);
        EXPECT_TRUE(platform::verifierTakeOne("NdisFreePacket with an invalid packet")) << round;
        NdisFreeBuffer(b[0]);
        EXPECT_TRUE(platform::verifierTakeOne("NdisFreeBuffer with an invalid buffer")) << round;
        EXPECT_EQ(platform::coLiveDescriptors(), 0u);
    }
    NdisFreePacketPool(packets);
    NdisFreeBufferPool(buffers);
    EXPECT_EQ(platform::coLivePools(), 0u);
    EXPECT_EQ(platform::verifierCount(), 0u);
}

TEST_F(VerifierTest, TakingOneReportLeavesTheOthers) {
    // The report is put together from the current machine, the given category and the text, here
    // "[m0] probe: first".
    platform::verifierFail("probe", "first");
    platform::verifierFail("probe", "second");
    EXPECT_TRUE(platform::verifierTakeOne("second"));
    EXPECT_FALSE(platform::verifierTakeOne("second"));
    auto left = platform::verifierTake();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], "[m0] probe: first");
}

} // namespace
