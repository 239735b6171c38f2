// Resource lists, the per-bus resources the card layer requires, the PCI
// port swap, the bridge detection of the hardware check and the ISA
// interrupt map, on adapter records the tests fill.
#include "card_fixture.h"

#include "platform/machine.h"

namespace {

// Calls the card layer's resource and hardware functions directly on a record the test fills,
// without adding an adapter. Results land partly in that record and partly in the global
// passive_hw, so both start from their defaults in each test.
class PassiveResourcesTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        a_ = PassiveAdapter{};
        std::strcpy(a_.line_name, "Card");
        passive_hw = PassiveHw{};
        passive_hw.adapter = &a_;
        trace_ = std::make_unique<TraceCapture>();
    }
    void TearDown() override {
        // passive_hw.adapter points into the fixture, so the global is cleared before a_ goes away
        // with the test object.
        passive_hw = PassiveHw{};
        trace_.reset();
        PlatformTest::TearDown();
    }
    // The order is fixed: the ports at entries 0 and 1, the interrupt at 2. Tests append from
    // count or blank entry 1, so a change of order would alter what they check.
    static CmResourceList ports(uint64_t p1, uint32_t l1, uint64_t p2, uint32_t l2, uint32_t irq) {
        CmResourceList l{};
        l.count = 1;
        CmFullResource& f = l.list[0];
        f.partial[f.count++] = CmPartialResource{CmResourceTypePort, 0, 0, p1, l1, 0, 0, 0};
        f.partial[f.count++] = CmPartialResource{CmResourceTypePort, 0, 0, p2, l2, 0, 0, 0};
        f.partial[f.count++] = CmPartialResource{CmResourceTypeInterrupt, 0, 0, 0, 0, irq, irq, 1};
        return l;
    }
    PassiveAdapter a_{};
    std::unique_ptr<TraceCapture> trace_;
};

TEST_F(PassiveResourcesTest, GetResourcesTakesTwoOfEachAndOneInterrupt) {
    CmResourceList l = ports(0x300, 8, 0x400, 16, 5);
    CmFullResource& f = l.list[0];
    // Surplus entries do not fail the call. The third port, the second interrupt and the DMA entry
    // are each traced and passed over, and the first ones found keep their places in the result.
    f.partial[f.count++] = CmPartialResource{CmResourceTypePort, 0, 0, 0x500, 8, 0, 0, 0};
    f.partial[f.count++] = CmPartialResource{CmResourceTypeInterrupt, 0, 0, 0, 0, 9, 9, 1};
    f.partial[f.count++] = CmPartialResource{CmResourceTypeDma, 0, 0, 0, 0, 0, 0, 0};
    PassiveResources r{};
    ASSERT_EQ(GetResources(&l, &r), 1);
    EXPECT_EQ(r.present, kResPort1 | kResPort2 | kResIrq);
    EXPECT_EQ(r.port1, 0x300u);
    EXPECT_EQ(r.port2, 0x400u);
    EXPECT_EQ(r.vector, 5u);
    EXPECT_TRUE(trace_->contains("GetResources: more than two ports"));
    EXPECT_TRUE(trace_->contains("GetResources: more than one irq"));
    EXPECT_TRUE(trace_->contains("GetResources: ignore resource type 0x4"));
    EXPECT_EQ(GetResources(nullptr, &r), 0);
    EXPECT_TRUE(trace_->contains("GetResources: resources empty"));
    // The entries themselves are still good; only the count, one above the array's capacity, makes
    // the list unacceptable.
    l.list[0].count = kCmMaxPartials + 1;
    EXPECT_EQ(GetResources(&l, &r), 0);
    EXPECT_TRUE(trace_->contains("GetResources: null descriptor"));
}

TEST_F(PassiveResourcesTest, PciPortCardsTakeTheShorterRangeAsPrimaryPort) {
    a_.bus_type = kPassiveBusPci;
    a_.card_type = 3;
    a_.card_class = 2;
    // The lengths decide, not the order: the 256-byte range comes first here, so the 8-byte one at
    // 0x2000 becomes primary. The second list already has the short range first and keeps its
    // order, even though the record still holds the swapped ports from the first call.
    CmResourceList l = ports(0x1000, 256, 0x2000, 8, 11);
    ASSERT_TRUE(SetResources(&a_, &l, &l));
    EXPECT_EQ(a_.interface_type, 5u);
    EXPECT_EQ(a_.primary_port, 0x2000u);
    EXPECT_EQ(a_.secondary_port, 0x1000u);
    l = ports(0x1000, 8, 0x2000, 256, 11);
    ASSERT_TRUE(SetResources(&a_, &l, &l));
    EXPECT_EQ(a_.primary_port, 0x1000u);
    EXPECT_EQ(a_.secondary_port, 0x2000u);
    EXPECT_FALSE(SetResources(&a_, nullptr, &l));
    EXPECT_TRUE(trace_->contains("SetResources: RawResources/XlatResources ==> NULL"));
}

TEST_F(PassiveResourcesTest, EachBusRequiresItsResources) {
    struct Case {
        uint8_t bus;
        uint32_t type;
        bool secondPort;
        bool ok;
        uint32_t interface;
    } cases[] = {
        {kPassiveBusIsa, 44, false, true, 1},
        {kPassiveBusPcmcia, 2, false, true, 8},
        {kPassiveBusPci, 3, false, false, 5}, // a PCI port card needs both ports
        {kPassiveBusPci, 3, true, true, 5},
        {4, 7, false, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.bus));
        a_ = PassiveAdapter{};
        std::strcpy(a_.line_name, "Card");
        a_.bus_type = c.bus;
        a_.card_type = c.type;
        CmResourceList l = ports(0x300, 8, 0x400, 8, 5);
        // Blanking the type drops the second port but leaves the count and the interrupt's
        // position alone.
        if (!c.secondPort) l.list[0].partial[1].type = CmResourceTypeNull;
        EXPECT_EQ(SetResources(&a_, &l, &l), c.ok);
        // Checked for the refused row too: the interface type is set even when the resources turn
        // out incomplete.
        EXPECT_EQ(a_.interface_type, c.interface);
        if (c.ok) {
            EXPECT_EQ(a_.interrupt_number, 5u);
        }
    }
    EXPECT_TRUE(trace_->contains("Card: incomplete resources"));
}

TEST_F(PassiveResourcesTest, BridgeDetectionOfPciPortCards) {
    struct Bridge {
        uint16_t at38, at34;
        uint8_t plx;
        const char* name;
    } bridges[] = {{1, 0, 65, "CheckHardware: PLX 9050"},
                   {0, 2000, 9, "CheckHardware: PLX 9060"},
                   {0, 1999, 65, "CheckHardware: PLX 9050"}};
    for (const Bridge& b : bridges) {
        SCOPED_TRACE(b.name);
        platform::PortRange r;
        r.base = 0x2000;
        r.count = 128;
        // The row is captured by value, and every offset other than 38 and 34 reads as zero.
        r.read = [b](uint32_t offset, int) -> uint32_t { return offset == 38 ? b.at38 : offset == 34 ? b.at34 : 0; };
        r.write = [](uint32_t, int, uint32_t) {};
        machine().addPortRange(r);
        a_ = PassiveAdapter{};
        a_.bus_type = kPassiveBusPci;
        a_.card_type = 3;
        a_.card_class = 2;
        a_.interrupt_number = 11;
        a_.primary_port = 0x1000;
        a_.secondary_port = 0x2000;
        platform::PortRange card;
        card.base = 0x1000;
        card.count = 32;
        card.read = [](uint32_t, int) -> uint32_t { return 0; };
        card.write = [](uint32_t, int, uint32_t) {};
        machine().addPortRange(card);
        // Two rows expect the same 9050 line, so a line left from an earlier row would hide a
        // missing one.
        trace_->lines.clear();
        EXPECT_EQ(CheckHardware(&a_), 1);
        EXPECT_EQ(passive_hw.plx_value, b.plx);
        EXPECT_TRUE(trace_->contains(b.name));
        // The reset port is an offset into the secondary range: 0x204C for the 9050, 0x2069 for
        // the 9060.
        EXPECT_EQ(passive_hw.pci_reset_port, b.plx == 65 ? 0x2000u + 76 : 0x2000u + 105);
        EXPECT_EQ(passive_hw.l1_led_mask, 32);
        // Both ranges go before the next row registers its own at the same bases.
        machine().removePortRange(0x2000);
        machine().removePortRange(0x1000);
    }
    // The record is otherwise the last row's complete one, so the missing second port alone causes
    // the refusal.
    a_.secondary_port = 0;
    EXPECT_EQ(CheckHardware(&a_), 0);
    EXPECT_TRUE(trace_->contains("CheckHardware: miss resource"));
}

TEST_F(PassiveResourcesTest, IsaClassOneInterruptMap) {
    a_.bus_type = kPassiveBusIsa;
    a_.card_class = 1;
    a_.card_type = 1;
    for (uint32_t irq : {3u, 4u, 9u, 10u, 11u, 12u}) {
        a_.interrupt_number = irq;
        // Interrupts 3 and 4 give 2 and 3, 9 gives 1, and 10 to 12 give 4 to 6. For interrupt 10
        // the control shadow is then 4 | 0x88 = 0x8C and the DSP control 0x84.
        uint8_t bits = irq == 9 ? 1 : irq <= 4 ? uint8_t(irq - 1) : uint8_t(irq - 6);
        EXPECT_EQ(StartHardware(&a_), 1) << irq;
        EXPECT_EQ(passive_hw.control_shadow, bits | 0x88) << irq;
        EXPECT_EQ(passive_hw.dsp_control, (bits & 0x77) | 0x80) << irq;
    }
    // 5 falls in the gap between 4 and 9, where the map has no code, so the start is refused.
    a_.interrupt_number = 5;
    EXPECT_EQ(StartHardware(&a_), 0);
    EXPECT_TRUE(trace_->contains("StartHardware: Invalid interrupt 5!"));
}

} // namespace
