// Framework stand-in: the interrupt line a device model drives and
// releases, latched and level-sensitive connections on it, redelivery while
// the line stays driven, the storm guard, and functions synchronised with
// the interrupt.
#include "platform/ndis.h"
#include "platform/interrupt_line.h"
#include "tests/support/platform_test.h"

#include <functional>
#include <string>

namespace {

constexpr uint32_t kVector = 11;

// The miniport side: the service routine counts its runs and lets the test
// decide when the device releases the line.
struct Probe {
    int isrRuns = 0;
    int dpcRuns = 0;
    KIRQL syncLevel = 0;
    platform::Machine* machine = nullptr;
    std::function<void()> onIsr;
};
Probe* g_probe = nullptr;

void probeIsr(uint8_t* recognised, uint8_t* queue, NDIS_HANDLE) {
    ++g_probe->isrRuns;
    if (g_probe->onIsr) g_probe->onIsr();
    *recognised = *queue = 1;
}
void probeDpc(NDIS_HANDLE) {
    ++g_probe->dpcRuns;
}

class InterruptLineTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        g_probe = &probe_;
        adapter_ = machine().createMiniportAdapter("\\Registry\\Machine\\Line\\0", nullptr);
        NDIS_HANDLE wrapper = nullptr;
        NdisMInitializeWrapper(&wrapper, &driver_, "\\Registry\\Machine\\Line", nullptr);
        NDIS_MINIPORT_CHARACTERISTICS chars{};
        chars.MajorNdisVersion = 5;
        chars.ISRHandler = probeIsr;
        chars.HandleInterruptHandler = probeDpc;
        ASSERT_EQ(NdisMRegisterMiniport(wrapper, &chars, sizeof chars), NDIS_STATUS_SUCCESS);
    }
    void TearDown() override {
        if (interrupt_.InterruptObject) NdisMDeregisterInterrupt(&interrupt_);
        platform::forgetMiniportRegistration(&machine());
        machine().destroyMiniportAdapter(adapter_);
        g_probe = nullptr;
        PlatformTest::TearDown();
    }
    void connect(NDIS_INTERRUPT_MODE mode, uint32_t vector = kVector) {
        ASSERT_EQ(NdisMRegisterInterrupt(&interrupt_, adapter_, vector, vector, 1, 0, mode), NDIS_STATUS_SUCCESS);
    }
    void run() { platform::Scheduler::instance().runFor(1); }

    DRIVER_OBJECT driver_{};
    platform::MiniportAdapter* adapter_ = nullptr;
    NDIS_MINIPORT_INTERRUPT interrupt_{};
    Probe probe_;
};

TEST_F(InterruptLineTest, DrivenLineIsDeliveredByModeUntilReleased) {
    // The device releases its line on the third service-routine run.
    struct Case {
        const char* what;
        NDIS_INTERRUPT_MODE mode;
        int isrRuns;
    } cases[] = {
        {"latched: one edge, one delivery", NdisInterruptLatched, 1},
        {"level: again after each run while driven", NdisInterruptLevelSensitive, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe_ = Probe{};
        probe_.onIsr = [this] {
            if (probe_.isrRuns == 3) platform::releaseInterrupt(&machine(), kVector);
        };
        connect(c.mode);
        platform::driveInterrupt(&machine(), kVector);
        // Driving a line already driven is no new edge.
        platform::driveInterrupt(&machine(), kVector);
        run();
        EXPECT_EQ(probe_.isrRuns, c.isrRuns);
        EXPECT_GE(probe_.dpcRuns, 1);
        if (c.mode == NdisInterruptLatched) {
            EXPECT_TRUE(platform::interruptDriven(&machine(), kVector));
            platform::releaseInterrupt(&machine(), kVector);
        }
        EXPECT_FALSE(platform::interruptDriven(&machine(), kVector));
        // A new edge after the release is delivered again.
        probe_.onIsr = [this] { platform::releaseInterrupt(&machine(), kVector); };
        platform::driveInterrupt(&machine(), kVector);
        run();
        EXPECT_EQ(probe_.isrRuns, c.isrRuns + 1);
        NdisMDeregisterInterrupt(&interrupt_);
        interrupt_ = NDIS_MINIPORT_INTERRUPT{};
    }
}

// The lines of the low vectors are kept by number, the others looked up:
// lines of both kinds, side by side, are driven, delivered, counted and
// released alike, each on its own.
TEST_F(InterruptLineTest, LinesOfLowAndHighVectorsBehaveAlike) {
    const uint32_t vectors[] = {kVector, 255, 256, 4000};
    for (uint32_t vector : vectors) {
        SCOPED_TRACE(vector);
        probe_ = Probe{};
        probe_.onIsr = [this, vector] {
            if (probe_.isrRuns == 2) platform::releaseInterrupt(&machine(), vector);
        };
        const uint32_t before = platform::interruptDeliveries(&machine(), vector);
        connect(NdisInterruptLevelSensitive, vector);
        EXPECT_FALSE(platform::interruptDriven(&machine(), vector));
        platform::driveInterrupt(&machine(), vector);
        platform::driveInterrupt(&machine(), kVector + 1); // another line, no connection on it
        EXPECT_TRUE(platform::interruptDriven(&machine(), vector));
        run();
        EXPECT_EQ(probe_.isrRuns, 2);
        EXPECT_EQ(platform::interruptDeliveries(&machine(), vector), before + 2);
        EXPECT_FALSE(platform::interruptDriven(&machine(), vector));
        EXPECT_TRUE(platform::interruptDriven(&machine(), kVector + 1));
        platform::releaseInterrupt(&machine(), kVector + 1);
        NdisMDeregisterInterrupt(&interrupt_);
        interrupt_ = NDIS_MINIPORT_INTERRUPT{};
    }
}

TEST_F(InterruptLineTest, LevelLineNoServiceRoutineQuietsIsMaskedAndReported) {
    connect(NdisInterruptLevelSensitive);
    platform::driveInterrupt(&machine(), kVector);
    run();
    EXPECT_EQ(probe_.isrRuns, 1000);
    auto reports = platform::verifierTake();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("interrupt storm on vector 11"), std::string::npos) << reports[0];
    // Released and driven again, the line is delivered anew.
    platform::releaseInterrupt(&machine(), kVector);
    probe_.onIsr = [this] { platform::releaseInterrupt(&machine(), kVector); };
    platform::driveInterrupt(&machine(), kVector);
    run();
    EXPECT_EQ(probe_.isrRuns, 1001);
}

uint8_t syncFunction(void* context) {
    auto* p = static_cast<Probe*>(context);
    p->syncLevel = KeGetCurrentIrql();
    // The line driven meanwhile reaches the service routine afterwards.
    platform::driveInterrupt(p->machine, kVector);
    return p->isrRuns == 0 ? 7 : 0;
}

TEST_F(InterruptLineTest, SynchronisedFunctionRunsAtDeviceLevelWithTheInterruptHeldOff) {
    connect(NdisInterruptLatched);
    probe_.machine = &machine();
    probe_.onIsr = [this] { platform::releaseInterrupt(&machine(), kVector); };
    EXPECT_EQ(NdisMSynchronizeWithInterrupt(&interrupt_, syncFunction, &probe_), 7);
    EXPECT_EQ(probe_.syncLevel, DEVICE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    run();
    EXPECT_EQ(probe_.isrRuns, 1);
    // Not connected: refused and reported.
    NDIS_MINIPORT_INTERRUPT other{};
    EXPECT_EQ(NdisMSynchronizeWithInterrupt(&other, syncFunction, &probe_), 0);
    EXPECT_EQ(platform::verifierTake().size(), 1u);
}

} // namespace
