// The resource, window and interrupt-start operations of the families
// behind a PLX 9054-type bridge, on a board whose windows are plain memory
// on the bus: the interrupt check of every PCI family, the multi-controller
// hand-over, the memory-length check, the VIDI fallback without DMA pages,
// the PRI rev.3 card-type correction and the VPD serial number.
#include "tests/sys/sys_fixture.h"

#include "platform/machine.h"
#include "sys/wmp/cfg_readers.h"
#include "xdi/board_resources.h"
#include "xdi/io_adapter.h"

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint64_t kBridge = 0xA1000000;
constexpr uint64_t kDram = 0xA2000000;
constexpr uint64_t kControl = 0xA4000000;
constexpr uint32_t kPorts = 0xD000;
constexpr uint32_t kMemory = 0x100000;

class BridgeBoardTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        mp_ = machine().createMiniportAdapter("HKLM\\SYSTEM\\Adapters\\0000", nullptr);
        mp_->pci = machine().addPciFunction();
        wmpAdapters[0].mpHandle = mp_;
        region(kBridge, 512);
        region(kDram, kMemory);
        region(kControl, 0x40000);
        platform::PortRange ports;
        ports.base = kPorts;
        ports.count = 256;
        ports.read = [this](uint32_t o, int) { return uint32_t(portBytes_[o]); };
        ports.write = [this](uint32_t o, int, uint32_t v) { portBytes_[o] = uint8_t(v); };
        machine().addPortRange(ports);
    }
    void TearDown() override {
        machine().removePortRange(kPorts);
        SysTest::TearDown();
        memory_.clear();
    }
    void region(uint64_t physical, uint32_t length) {
        memory_.emplace_back(length);
        platform::MemoryRegion r;
        r.physical = physical;
        r.length = length;
        r.host = memory_.back().data();
        machine().addMemoryRegion(r);
    }
    uint8_t* host(uint64_t physical) { return machine().findRegionByPhysical(physical, 1)->host; }
    // Bridge registers, DRAM and control area, optionally a port range, and
    // the interrupt at `level`.
    CmResourceList resources(uint32_t level = 7, uint32_t dramLength = kMemory, bool ports = true) {
        CmResourceList l{};
        l.count = 1;
        CmFullResource& f = l.list[0];
        auto add = [&f](uint8_t type, uint64_t start, uint32_t length) {
            CmPartialResource& p = f.partial[f.count++];
            p.type = type;
            p.start = start;
            p.length = length;
        };
        add(CmResourceTypeMemory, kBridge, 512);
        add(CmResourceTypeMemory, kDram, dramLength);
        add(CmResourceTypeMemory, kControl, 0x40000);
        if (ports) add(CmResourceTypePort, kPorts, 256);
        CmPartialResource& irq = f.partial[f.count++];
        irq.type = CmResourceTypeInterrupt;
        irq.level = level;
        irq.vector = level;
        return l;
    }
    IoAdapter* board(uint32_t cardType) {
        xdiSetFamilyOverride(cardType, [](IoAdapter*) { return 1; });
        CardCfg cfg{};
        cfg.cardType = cardType;
        IoAdapter* m = IoAdapterAlloc(&cfg);
        xdiSetFamilyOverride(cardType, nullptr);
        if (m) m->memoryLength = kMemory;
        return m;
    }
    // The board's removal frees every controller's DMA map with its record:
    // a map left behind is reported by the machine's pool check at teardown.
    void freeBoard(IoAdapter* m) {
        FreeIoMemory(m);
        CleanupAdapter(m);
    }
    platform::MiniportAdapter* mp_ = nullptr;
    uint8_t portBytes_[256] = {};
    std::vector<std::vector<uint8_t>> memory_; // the windows' memory (plain, on the bus)
};

} // namespace

TEST_F(BridgeBoardTest, EveryPciFamilyRefusesInterruptLevelsOneAnd255) {
    using Op = int (*)(IoAdapter*, const CmResourceList*, const CmResourceList*);
    const Op ops[] = {QPriAssignPciResources, QBriAssignPciResources, QBri2AssignPciResources,
                      QBri2AssignPciExpressResources, analog_assign_resources, pri3_assign_resources,
                      pri_assign_resources};
    for (uint32_t level : {1u, 255u, 0u}) {
        for (Op op : ops) {
            clearRecords();
            IoAdapter a{};
            a.cardType = 72;
            CmResourceList l = resources(level);
            EXPECT_EQ(op(&a, &l, &l), 0);
            EXPECT_TRUE(traced("PCI config: No valid BIOS IRQ (" + std::to_string(level) + ") configuration"));
        }
    }
    // The port-I/O BRI family takes its interrupt unchecked.
    IoAdapter a{};
    CmResourceList l = resources(255);
    EXPECT_EQ(xdiTakeInterrupt(&a, &l, false), 1);
    EXPECT_EQ(a.interruptLevel, 255u);
}

TEST_F(BridgeBoardTest, MultiControllerBoardIsSetUpByItsFirstController) {
    IoAdapter* m = board(81); // four PRI controllers
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->controllerCount, 4u);
    CmResourceList l = resources(7, 2 * kMemory, false);
    EXPECT_EQ(QPriAssignPciResources(m->controllerList[2], &l, &l), 0);
    EXPECT_TRUE(traced("QPriAssignPciResources - wrong Controller 2"));
    ASSERT_EQ(QPriAssignPciResources(m, &l, &l), 1);
    for (uint32_t i = 1; i < 4; ++i) {
        IoAdapter* c = m->controllerList[i];
        EXPECT_EQ(c->masterAdapter, m);
        EXPECT_EQ(c->interruptLevel, 7u);
        EXPECT_EQ(c->ramPhysical, kDram);
        EXPECT_EQ(c->serialNumber, m->serialNumber);
    }
    EXPECT_EQ(m->ctlPhysical, kControl);
    // The DRAM range is longer than the card memory: logged and replaced.
    EXPECT_EQ(map_qPri_memory(m->controllerList[1], ""), 0);
    EXPECT_TRUE(traced("map_qPri_memory - wrong Controller 1"));
    m->vidiMode = 1;
    m->controllerList[1]->vidiMode = 1;
    machine().failPoolAllocation(0); // the first 106-page mapping gets no table
    ASSERT_EQ(map_qPri_memory(m, ""), 1) << "";
    EXPECT_TRUE(traced("map_qPri_memory - MemoryLength mismatch 2097152 / 1048576"));
    EXPECT_EQ(m->ramPhysLength, kMemory);
    EXPECT_TRUE(traced(std::string(m->Name) + ": Failed to get DMA ==> vidi mode can't be supported!"));
    EXPECT_EQ(m->vidiMode, 0u);
    EXPECT_EQ(m->controllerList[1]->vidiMode, 1u) << "the next controller got its 106 pages";
    EXPECT_EQ(m->dramWord, uint32_t(kDram));
    EXPECT_EQ(m->prom, m->rst + 0x6E);
    for (uint32_t i = 0; i < 4; ++i) {
        IoAdapter* c = m->controllerList[i];
        EXPECT_EQ(c->ram, m->ram + i * 0x11000) << i;
        EXPECT_EQ(c->ctl, m->ctl) << i;
        EXPECT_EQ(c->dramWord, m->dramWord) << i;
        EXPECT_NE(c->dmaMap, nullptr) << i;
    }
    freeBoard(m);
}

TEST_F(BridgeBoardTest, SecondGenerationBriMapsHalfItsMemoryAndItsPorts) {
    IoAdapter* m = board(53);
    ASSERT_NE(m, nullptr);
    CmResourceList l = resources();
    ASSERT_EQ(QBri2AssignPciResources(m, &l, &l), 1);
    EXPECT_EQ(m->portPhysical, kPorts);
    portBytes_[0x69] = 0xFF;
    ASSERT_EQ(map_qBri_memory(m, ""), 1);
    EXPECT_EQ(m->ramLength, kMemory / 2);
    EXPECT_EQ(m->port, uintptr_t(kPorts));
    EXPECT_EQ(m->promPort, uintptr_t(kPorts + 0x6E));
    EXPECT_EQ(portBytes_[0x69], 0);
    // The interrupt start through the port, the card's register in the control area.
    std::memset(m->ctl + 0x400, 0xFF, 4);
    EXPECT_EQ(qBri_start_interrupts(m), 1);
    EXPECT_EQ(portBytes_[0x69], 0x09);
    EXPECT_EQ(m->ctl[0x400], 0);
    EXPECT_EQ(m->interruptCount, 1u);
    freeBoard(m);
    // With DisableIoPort the port range is neither taken nor mapped.
    m = board(53);
    ASSERT_NE(m, nullptr);
    m->disableIoPort = 1;
    ASSERT_EQ(QBri2AssignPciResources(m, &l, &l), 1);
    ASSERT_EQ(map_qBri_memory(m, ""), 1);
    EXPECT_EQ(m->port, 0u);
    EXPECT_EQ(m->prom, m->rst + 0x6E);
    freeBoard(m);
}

TEST_F(BridgeBoardTest, AnalogBoardStartsItsInterruptsInTheBridge) {
    IoAdapter* m = board(77);
    ASSERT_NE(m, nullptr);
    IoAdapter& a = *m;
    std::strcpy(a.Name, "AM");
    CmResourceList l = resources();
    l.list[0].partial[2].type = CmResourceTypeNull; // no control range: DRAM + 8 MB
    ASSERT_EQ(analog_assign_resources(&a, &l, &l), 1);
    EXPECT_EQ(a.ctlPhysical, kDram + 0x800000);
    a.ctlPhysical = kControl;
    ASSERT_EQ(map_analog_memory(&a, ""), 1);
    EXPECT_NE(a.dmaMap, nullptr);
    std::memset(a.ctl + 0x400, 0xFF, 4);
    EXPECT_EQ(analog_start_interrupts(&a), 1);
    EXPECT_EQ(a.rst[0x69], 0x09);
    EXPECT_EQ(a.ctl[0x400], 0);
    freeBoard(m);
}

TEST_F(BridgeBoardTest, Pri3BoardTakesItsPortsAndPciExpressType) {
    IoAdapter* m = board(71);
    ASSERT_NE(m, nullptr);
    IoAdapter& a = *m;
    std::strcpy(a.Name, "PM3");
    a.cardSubtype = 3;
    a.cardProperties = *cardPropertiesOf(71);
    CmResourceList l = resources();
    ASSERT_EQ(pri3_assign_resources(&a, &l, &l), 1);
    EXPECT_EQ(a.cardType, 95u);
    EXPECT_STREQ(a.cardProperties.modelName, cardPropertiesOf(95)->modelName);
    ASSERT_EQ(map_pri3_memory(&a, ""), 1);
    EXPECT_EQ(a.port, uintptr_t(kPorts));
    uint32_t* intcsr = reinterpret_cast<uint32_t*>(a.rst + 0x68);
    *intcsr = 0x10000;
    a.io.adapter = &a;
    EXPECT_EQ(pri3_test_interrupt(&a), 0) << "no card answers the ready interrupt";
    EXPECT_EQ(*intcsr, 0x300u);
    EXPECT_TRUE(traced("INTCSR=00000300"));
    freeBoard(m);
    // Without the port range the windows are refused.
    IoAdapter b{};
    std::strcpy(b.Name, "PM3");
    b.cardType = 72;
    b.memoryLength = kMemory;
    CmResourceList noPorts = resources(7, kMemory, false);
    EXPECT_EQ(pri3_assign_resources(&b, &noPorts, &noPorts), 0);
    b.rstPhysical = kBridge, b.ramPhysical = kDram, b.ramPhysLength = kMemory, b.ctlPhysical = kControl;
    EXPECT_EQ(map_pri3_memory(&b, ""), 0);
    EXPECT_TRUE(traced("PM3: PortIo CONTROL is not available"));
    for (const XdiMappedWindow& w : b.mappedWindows) EXPECT_EQ(w.base, nullptr);
}

TEST_F(BridgeBoardTest, MissingResourcesAreNamedByKindAndNumber) {
    CmResourceList l = resources();
    ASSERT_NE(xdiGetResource(&l, CmResourceTypeInterrupt, 1), nullptr);
    EXPECT_EQ(xdiGetResource(&l, CmResourceTypeInterrupt, 1)->level, 7u);
    ASSERT_NE(xdiGetResource(&l, CmResourceTypeMemory, 2), nullptr);
    EXPECT_EQ(xdiGetResource(&l, CmResourceTypeMemory, 2)->start, kDram);
    EXPECT_FALSE(traced("not provided"));
    struct Case {
        uint32_t kind, n;
        const char* message;
    } cases[] = {
        {CmResourceTypeInterrupt, 2, "WDM config: Interrupt # 2 not provided"},
        {CmResourceTypeMemory, 4, "WDM config: MemoryAddr # 4 not provided"},
        {CmResourceTypePort, 2, "WDM config: PortAddr # 2 not provided"},
    };
    for (const Case& k : cases) {
        clearRecords();
        EXPECT_EQ(xdiGetResource(&l, k.kind, k.n), nullptr) << k.message;
        EXPECT_TRUE(traced(k.message, 3)) << k.message; // trace bit 2
    }
    const CmResourceList empty{};
    const CmResourceList* emptyLists[] = {&empty, nullptr};
    for (const CmResourceList* list : emptyLists) {
        clearRecords();
        EXPECT_EQ(xdiGetResource(list, CmResourceTypeMemory, 1), nullptr);
        EXPECT_TRUE(traced("WDM config: No system resources provided !", 2)); // trace bit 1
    }
    // A family's operation that misses a range says which one.
    clearRecords();
    IoAdapter b{};
    b.cardType = 72;
    CmResourceList noPorts = resources(7, kMemory, false);
    EXPECT_EQ(pri3_assign_resources(&b, &noPorts, &noPorts), 0);
    EXPECT_TRUE(traced("WDM config: PortAddr # 1 not provided"));
}

TEST_F(BridgeBoardTest, VpdSerialNumber) {
    // The VPD capability at 0x4C: a write of the address starts a read, which
    // completes (bit 31) with the word in the data register at 0x50.
    uint32_t image[64] = {};
    int failing = -1;
    platform::PciFunction* pci = mp_->pci;
    pci->onWrite = [&](uint32_t offset, uint32_t) {
        if (offset != 0x4C) return;
        uint32_t v;
        std::memcpy(&v, pci->config + 0x4C, 4);
        uint32_t address = (v >> 16) & 0x7FFF;
        if (int(address) == failing) return;
        v |= 0x80000000u;
        std::memcpy(pci->config + 0x4C, &v, 4);
        std::memcpy(pci->config + 0x50, &image[(address / 4) % 64], 4);
    };
    struct Case {
        uint32_t atFC, at80;
        int failing;
        uint32_t serial;
    } cases[] = {
        {4711, 815, -1, 4711},
        {0xFFFFFFFF, 815, -1, 815},
        {0, 815, -1, 815},
        {0xFFFFFFFF, 0xFFFFFFFF, -1, 0},
        {4711, 815, 8, 4711},
    };
    for (const Case& c : cases) {
        clearRecords();
        image[63] = c.atFC;
        image[32] = c.at80;
        failing = c.failing;
        IoAdapter a{};
        EXPECT_EQ(read_vpd_serial(&a), c.serial) << c.atFC << "/" << c.at80;
        if (c.failing >= 0) {
            EXPECT_TRUE(traced("EEPROM[8] read failed (0x80003)"));
        }
    }
    pci->onWrite = nullptr;
}

// A board without the 9050's port range: the serial comes from the memory
// mapped copy of its registers (memory range 1), only from a range the
// mapping service can reach.
TEST_F(BridgeBoardTest, Plx9050SerialFromTheRegisterMemoryRange) {
    uint8_t* regs = host(kBridge);
    regs[0x22] = 0xAB, regs[0x23] = 0x10; // 0x10AB: the high nibble is not part of it
    regs[0x26] = 0xDE, regs[0x27] = 0x0C;
    struct Case {
        uint64_t start;
        uint32_t serial;
        const char* message;
    } cases[] = {
        {kBridge, 0xAB0CDE, "PLX 9050 - Serial No. 11209950"},
        {kBridge | uint64_t(1) << 32, 0, "PLX 9050 - no Serial No. present"},
    };
    for (const Case& c : cases) {
        clearRecords();
        CmResourceList l = resources(7, kMemory, false);
        l.list[0].partial[0].start = c.start;
        IoAdapter a{};
        EXPECT_EQ(briGetSerial(&a, &l), c.serial) << c.message;
        EXPECT_TRUE(traced(c.message)) << c.message;
    }
}
