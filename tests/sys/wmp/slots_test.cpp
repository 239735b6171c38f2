// Adapter-slot lookups, PCI configuration space, I/O memory mapping and DMA
// page tables, through the simulated framework.
#include "tests/sys/sys_fixture.h"

#include "ial/hwinfo.h"
#include "sys/wmp/wmp_parts.h"

#include <cstring>
#include <vector>

// Checks the services that work on the global wmpAdapters table. SetUp binds slot 2 by hand to a
// simulated miniport adapter and fills in its number and name. Slots 3 and 5 then serve as free
// slots, and indexes from 34 up as ones outside the table. Each test calls the services directly
// and compares return values, trace lines and the simulated machine's counts of pool blocks,
// shared blocks and map registers.
class SlotTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        adapter_ = machine().createMiniportAdapter("\\Registry\\Machine\\Adapter0", nullptr);
        WmpAdapter& s = wmpAdapters[2];
        s.mpHandle = adapter_;
        s.topContext = this;
        s.InstanceNo = 7;
        // Three characters and the terminator, so 3 is the length that the name lookups have to be
        // given.
        std::strcpy(s.InstanceName, "abc");
        // Some tests expect an exact number of trace lines, so nothing recorded during the setup
        // may be left over.
        clearRecords();
    }
    // The handle that the lookups have to find in slot 2. The PCI and DMA tests also set or read
    // its pci and mapRegisters directly.
    platform::MiniportAdapter* adapter_ = nullptr;
};

TEST_F(SlotTest, LookupsByHandleAndNumber) {
    EXPECT_EQ(wmpGetMiniportHandle(2), adapter_);
    EXPECT_EQ(wmpGetMiniportHandle(3), nullptr);
    EXPECT_EQ(wmpGetMiniportHandle(34), nullptr);
    EXPECT_EQ(wmpGetConfigHandle(2), nullptr); // only while wmpInit runs
    EXPECT_EQ(wmpGetAdapterIndex(adapter_), 2);
    EXPECT_EQ(wmpGetAdapterIndex(nullptr), -1);
    int other = 0;
    EXPECT_EQ(wmpGetAdapterIndex(&other), -1);
    // The null handle and the address of other each leave one trace line.
    EXPECT_EQ(countTraced("Telbrix - unable to identify mpHandle", 2), 2);
    EXPECT_EQ(wmpFindInstanceNo(7), 2);
    EXPECT_EQ(wmpFindInstanceNo(8), -1);
    EXPECT_TRUE(traced("Telbrix - unable to identify InstanceNo 8", 2));
}

// The length is passed apart from the name, so a case can give fewer characters than the string
// has, or none.
struct NameCase {
    const char* name;
    uint32_t length;
    int result;
};

// A match needs the stored length and the same characters over that length. "abcd" with length 3
// finds "abc", while "abc" with length 2 finds nothing, although "ab" begins the stored name.
TEST_F(SlotTest, InstanceNameMatchesExactLength) {
    const NameCase cases[] = {
        {"abc", 3, 2},   {"abc", 2, -1}, {"ab", 2, -1},
        {"abcd", 4, -1}, {"abcd", 3, 2}, // the first 3 characters
        {"", 0, -1},     {"abc", 0, -1}, {nullptr, 3, -1},
    };
    for (auto& c : cases) {
        // std::string must not be built from a null pointer, so the null case gets a printable
        // label.
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + "/" + std::to_string(c.length));
        EXPECT_EQ(wmpFindInstanceName(c.name, c.length), c.result);
    }
    EXPECT_TRUE(traced("Telbrix - unable to identify InstanceName ab(2)", 2));
    EXPECT_TRUE(traced("Telbrix - unable to identify InstanceName (Null)(3)", 2));
}

TEST_F(SlotTest, EmptyNamesNeverMatchFreeSlots) {
    // Free slots have empty names: asking for an empty name finds none of them.
    EXPECT_EQ(wmpFindInstanceName("", 0), -1);
    // One zero byte equals the first byte of a zeroed name, so a plain comparison over length 1
    // would wrongly accept a free slot.
    char zero[1] = {0};
    EXPECT_EQ(wmpFindInstanceName(zero, 1), -1);
}

TEST_F(SlotTest, InstanceIdentityAndCfglibHandle) {
    int marker = 0;
    wmpSetCfglibHandle(2, &marker);
    uint32_t no = 0, len = 0;
    char* name = nullptr;
    void* h = nullptr;
    wmpGetInstance(2, &no, &name, &len, &h);
    EXPECT_EQ(no, 7u);
    EXPECT_STREQ(name, "abc");
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(h, &marker);

    // The variables still hold the values of slot 2, so the null name and zero length show that
    // the call overwrites them for a free slot too.
    wmpGetInstance(5, &no, &name, &len, &h); // free slot: empty name
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(len, 0u);

    // Starts from a value other than 0, so the 0 expected below must have been written by the
    // call.
    no = 9;
    wmpGetInstance(34, &no, &name, &len, &h);
    EXPECT_EQ(no, 0u);
    EXPECT_EQ(h, nullptr);
    wmpSetCfglibHandle(40, &marker);
    // One line for reading index 34 and one for setting index 40.
    EXPECT_EQ(countTraced("Telbrix - unable to identify Instance for Adapter (", 2), 2);
}

// Each step that can be missing has its own trace text: index out of the table, no hwInfo, no
// cardInfo. The result is 0 in all of these cases.
TEST_F(SlotTest, HwInfoCounts) {
    EXPECT_EQ(wmpGetHwInfoNumCards(2), 0u);
    EXPECT_TRUE(traced("Adapter 2 ==> wmpGetHwInfoNumCards - hwInfo missing", 3));
    EXPECT_EQ(wmpGetHwInfoNumCards(34), 0u);
    EXPECT_TRUE(traced("Adapter 34 ==> wmpGetHwInfoNumCards - out of table", 3));
    EXPECT_EQ(wmpGetHwInfoNumChannels(2), 0u);
    EXPECT_TRUE(traced("Adapter 2 ==> wmpGetHwInfoNumChannels - hwInfo missing", 3));
    EXPECT_EQ(wmpGetHwInfoNumChannels(99), 0u);
    EXPECT_EQ(wmpGetHwInfoCardFamily(2), 0u);
    EXPECT_TRUE(traced("Adapter 2 ==> wmpGetHwInfoCardFamily - hwInfo missing", 3));

    HwInfo hw{kHwInfoVersion, 2, 4, nullptr, nullptr};
    // The slot keeps a pointer to hw, so setting hw.cardInfo further down takes effect without
    // another assignment.
    wmpAdapters[2].hwInfo = &hw;
    EXPECT_EQ(wmpGetHwInfoNumCards(2), 2u);
    EXPECT_EQ(wmpGetHwInfoNumChannels(2), 4u);
    EXPECT_EQ(wmpGetHwInfoCardFamily(2), 0u);
    EXPECT_TRUE(traced("Adapter 2 ==> wmpGetHwInfoCardFamily - cardInfo missing", 3));

    HwCardInfo cards[2] = {};
    // Only the first card gets a type, and the answer has to be the family of that type.
    cards[0].Cardtype = 20;
    hw.cardInfo = cards;
    EXPECT_EQ(wmpGetHwInfoCardFamily(2), wmpCardFamilyOfType(20));
}

TEST_F(SlotTest, CheckProtocolAsksTheLayerOfABoundSlot) {
    // "Keep the protocol, plus one" shows that the layer was asked.
    WmpParts parts{};
    parts.checkProtocol = [](NDIS_HANDLE, uint32_t, uint32_t, uint32_t protocol) { return protocol + 1; };
    wmpSetParts(&parts);
    EXPECT_EQ(CheckProtocol(2, 0, 5), 6u);
    // Slot 3 has no handle, so the callback is not reached and 5 stays 5 instead of becoming 6.
    EXPECT_EQ(CheckProtocol(3, 0, 5), 5u);
    EXPECT_TRUE(traced("Telbrix - CheckProtocol empty handle for adapter 3", 3));
    // A driver without the layer keeps the protocol and says so.
    wmpSetParts(nullptr);
    EXPECT_EQ(CheckProtocol(2, 0, 5), 5u);
    EXPECT_TRUE(traced("Telbrix - CheckProtocol without a protocol check, protocol 5 kept", 3));
}

TEST_F(SlotTest, PciConfigurationSpaceOfSlotZero) {
    platform::PciFunction* pci = machine().addPciFunction();
    pci->config[0] = 0x33;
    pci->config[1] = 0x11;
    adapter_->pci = pci;
    uint8_t id[2] = {};
    // The result is the number of bytes transferred, so the refused calls below return 0.
    EXPECT_EQ(TelbrixReadPciResources(2, 0, id, 2), 2u);
    EXPECT_EQ(id[0], 0x33);
    EXPECT_EQ(id[1], 0x11);
    const uint8_t cmd[2] = {0x07, 0x00};
    EXPECT_EQ(TelbrixWritePciResources(2, 4, cmd, 2), 2u);
    EXPECT_EQ(pci->config[4], 0x07);

    EXPECT_EQ(TelbrixReadPciResources(3, 0, id, 2), 0u);
    EXPECT_TRUE(traced("TelbrixReadPciResources: illegal parameter for adapter 3", 2));
    EXPECT_EQ(TelbrixReadPciResources(2, 0, nullptr, 2), 0u);
    EXPECT_EQ(TelbrixWritePciResources(2, 0, nullptr, 2), 0u);
    EXPECT_TRUE(traced("TelbrixWritePciResources: illegal parameter for adapter 2", 2));
}

TEST_F(SlotTest, IoMemoryMapping) {
    std::vector<uint8_t> card(0x1000);
    platform::MemoryRegion r;
    r.physical = 0xFE000000;
    r.length = 0x1000;
    r.host = card.data();
    machine().addMemoryRegion(r);

    uint64_t slot = 0xDEADBEEF00000000ull | 0xFE000100u; // only the lower half is the address
    wmpMapIoMemory(2, &slot, 0x100);
    // The address lies 0x100 bytes into the region, so the mapping must point 0x100 bytes into its
    // host buffer. The same variable carries the physical address in and the mapped address out,
    // over all 64 bits.
    EXPECT_EQ(slot, uint64_t(reinterpret_cast<uintptr_t>(card.data() + 0x100)));
    EXPECT_TRUE(traced("wmpMapIoMemory: NdisMMapIoSpace(0xfe000100[256]) ==> ", 9));
    UnmapIoMemory(2, reinterpret_cast<void*>(slot), 0x100);

    // The region ends at 0xFE000FFF, so no host memory backs this address. A failed mapping leaves
    // 0 in the variable, not the old address.
    slot = 0x12340000;
    wmpMapIoMemory(2, &slot, 0x100); // nothing lives there
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(traced("NdisMMapIoSpace: resource conflict", 3));
    EXPECT_TRUE(traced("wmpMapIoMemory: NdisMMapIoSpace(0x12340000[256]) ==> failed!", 3));

    slot = 0xFE000000;
    wmpMapIoMemory(3, &slot, 0x100);
    EXPECT_EQ(slot, 0u);
    EXPECT_TRUE(traced("wmpMapIoMemory: Cannot get Miniport Handle", 2));

    // Length 0 leaves the address as it was, unlike a failure, which clears it.
    slot = 0xFE000000;
    wmpMapIoMemory(2, &slot, 0); // nothing to do
    EXPECT_EQ(slot, 0xFE000000u);
    wmpMapIoMemory(2, nullptr, 16);
    UnmapIoMemory(3, card.data(), 16);
    EXPECT_TRUE(traced("UnmapIoMemory: Cannot get Miniport Handle", 2));
    // The region points into the local vector and has to go before the vector is destroyed.
    machine().removeMemoryRegion(0xFE000000);
}

// ---- DMA tables ---------------------------------------------------------------------------------

TEST_F(SlotTest, DmaTableOfPages) {
    size_t poolBefore = machine().poolBlocks();
    // Arguments are the slot, the number of pages and the number of map registers. The table gets
    // one entry more than there are pages, and a null va marks its end.
    DmaMapEntry* t = wmpAllocDmaMapping(2, 3, 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(adapter_->mapRegisters, 1);
    EXPECT_EQ(machine().sharedBlocks(), 3u);
    EXPECT_EQ(t[3].va, nullptr); // the end entry
    EXPECT_EQ(t[3].mpHandle, adapter_);
    EXPECT_EQ(wmpDmaMapCountFree(t), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(t[i].va, nullptr);
        EXPECT_EQ(t[i].physHigh, 0u);
        EXPECT_EQ(t[i].mpHandle, adapter_);
    }
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 0);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 1);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 2);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), -1); // all busy
    EXPECT_EQ(wmpDmaMapCountFree(t), 0u);
    // With pages 0 and 2 busy, the freed page 1 is the only one that the next allocation can
    // return.
    wmpDmaMapFreeEntry(t, 1);
    EXPECT_EQ(wmpDmaMapCountFree(t), 1u);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 1);

    void* va = nullptr;
    uint32_t low = 0, high = 7;
    EXPECT_EQ(wmpDmaMapGetEntry(t, 2, &va, &low), t[2].va);
    EXPECT_EQ(va, t[2].va);
    EXPECT_EQ(low, t[2].physLow);
    EXPECT_EQ(wmpDmaMapGetEntryHigh(t, 2, &high), 0u);
    EXPECT_EQ(high, 0u);

    // Reset only marks the pages as free. The shared memory stays until wmpFreeDmaMapping below.
    wmpDmaMapReset(t);
    EXPECT_EQ(wmpDmaMapCountFree(t), 3u);
    EXPECT_TRUE(traced("Alloc RxDMA adapter:2", 4));
    EXPECT_TRUE(traced("- yes", 4));

    // The second argument repeats the map register count given at allocation, so that the register
    // is returned as well.
    wmpFreeDmaMapping(t, 1);
    EXPECT_EQ(adapter_->mapRegisters, 0);
    EXPECT_EQ(machine().sharedBlocks(), 0u);
    EXPECT_EQ(machine().poolBlocks(), poolBefore);
    EXPECT_EQ(countTraced("Free DMA map entry: ", 4), 3);
}

// A request for no pages succeeds with a table that holds just the end entry, whereas a failure
// returns a null pointer.
TEST_F(SlotTest, DmaTableWithoutPagesEndsAtItsFirstEntry) {
    DmaMapEntry* t = wmpAllocDmaMapping(2, 0, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0].va, nullptr);
    EXPECT_EQ(wmpDmaMapCountFree(t), 0u);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), -1);
    EXPECT_EQ(adapter_->mapRegisters, 0);
    wmpFreeDmaMapping(t, 0);
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

struct HighPageCase {
    const char* name;
    int highAt; // which page lands above 4 GB
    int mapRegisters;
};

// The table has four pages, so the cases fail with none, two or three good pages before the bad
// one. Everything taken up to then must be given back, the map register included.
TEST_F(SlotTest, PageAbove4GbFailsTheWholeTable) {
    const HighPageCase cases[] = {
        {"first page, with map register", 0, 1},
        {"third page, with map register", 2, 1},
        {"last page, without map register", 3, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        size_t poolBefore = machine().poolBlocks();
        machine().forceHighAddressAt(c.highAt);
        EXPECT_EQ(wmpAllocDmaMapping(2, 4, c.mapRegisters), nullptr);
        EXPECT_TRUE(traced("Failed to alloc DMA map entry: " + std::to_string(c.highAt) + "=v(", 3));
        EXPECT_EQ(machine().sharedBlocks(), 0u);
        EXPECT_EQ(adapter_->mapRegisters, 0);
        EXPECT_EQ(machine().poolBlocks(), poolBefore);
        // Switches the forced address off, so that it cannot affect a later allocation.
        machine().forceHighAddressAt(-1);
    }
}

TEST_F(SlotTest, DmaTableRefusals) {
    EXPECT_EQ(wmpAllocDmaMapping(3, 2, 1), nullptr);
    EXPECT_TRUE(traced("Alloc DMA mapping: invalid WMP handle", 2));
    // The map register is taken already: the framework refuses a second one.
    adapter_->mapRegisters = 1;
    EXPECT_EQ(wmpAllocDmaMapping(2, 2, 1), nullptr);
    EXPECT_TRUE(traced("to allocate DMA map registers", 3));
    // The refused call must not release the register that was already taken.
    EXPECT_EQ(adapter_->mapRegisters, 1);
    adapter_->mapRegisters = 0;
    EXPECT_EQ(machine().sharedBlocks(), 0u);

    // The table services take a NULL table quietly.
    EXPECT_EQ(wmpDmaMapCountFree(nullptr), 0u);
    EXPECT_EQ(wmpDmaMapAllocEntry(nullptr), -1);
    wmpDmaMapReset(nullptr);
    wmpDmaMapFreeEntry(nullptr, 0);
    wmpFreeDmaMapping(nullptr, 1);
}

TEST_F(SlotTest, IndexesOutsideTheTableTouchNothing) {
    DmaMapEntry* t = wmpAllocDmaMapping(2, 2, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 0);
    EXPECT_EQ(wmpDmaMapAllocEntry(t), 1);
    // Indexes arrive in IDI requests of other drivers: the end entry and
    // anything beyond it are no page (ASan sees a write past the table).
    for (int index : {2, 3, 1000, -1}) {
        SCOPED_TRACE(index);
        wmpDmaMapFreeEntry(t, index);
        // The outputs start with values other than zero, so the checks below show that a refused
        // index clears them.
        void* va = t;
        uint32_t low = 7, high = 7;
        EXPECT_EQ(wmpDmaMapGetEntry(t, index, &va, &low), nullptr);
        EXPECT_EQ(va, nullptr);
        EXPECT_EQ(low, 0u);
        EXPECT_EQ(wmpDmaMapGetEntryHigh(t, index, &high), 0u);
        EXPECT_EQ(high, 0u);
    }
    EXPECT_EQ(t[2].busy, 0u);
    EXPECT_EQ(wmpDmaMapCountFree(t), 0u); // both pages still busy
    wmpDmaMapFreeEntry(t, 1);
    EXPECT_EQ(wmpDmaMapCountFree(t), 1u);
    wmpFreeDmaMapping(t, 0);
}

TEST_F(SlotTest, InstanceNumberIsLookedUpInBoundSlotsOnly) {
    // Slot 2 is bound with number 7; give slot 5 number 0. Free slots are
    // zeroed (number 0 too) and must not answer for it.
    WmpAdapter& s = wmpAdapters[5];
    s.mpHandle = adapter_;
    s.topContext = &s;
    s.InstanceNo = 0;
    EXPECT_EQ(wmpFindInstanceNo(0), 5);
    EXPECT_EQ(wmpFindInstanceNo(7), 2);
    // InstanceNo stays 0 and would still match, so the -1 below can only come from the slot being
    // unbound.
    s.topContext = nullptr; // halted: zeroed slot
    s.mpHandle = nullptr;
    EXPECT_EQ(wmpFindInstanceNo(0), -1);
    EXPECT_TRUE(traced("Telbrix - unable to identify InstanceNo 0", 2));
}
