// Board resources, windows and interrupt tests of the PRI and port-I/O BRI
// families: which resource of the plug-and-play lists is which window, the
// interrupt check, the mapping of the windows (every failure unmaps all of
// the adapter), and the tests that the card's interrupt reaches the driver.
#include "xdi/board_resources.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "xdi/board_load.h"
#include "xdi/board_slots.h"

#include <cstring>

namespace {

// Turns the plug-and-play lists into physical addresses on the adapter, maps them, and then checks
// that the card can interrupt. The steps meet in IoAdapter: the assign functions fill the physical
// fields, the map functions turn those into pointers or port numbers, and the tests work through
// them, so they have to run in that order. Memory windows are recorded in mappedWindows, which
// FreeIoMemory walks. RAM has to be the first window mapped, because xdiSlotDebugArea takes entry
// 0 for it.
const CmPartialResource* memoryRange(const CmResourceList* l, uint32_t n) {
    return xdiGetResource(l, CmResourceTypeMemory, n);
}
const CmPartialResource* portRange(const CmResourceList* l, uint32_t n) {
    return xdiGetResource(l, CmResourceTypePort, n);
}

} // namespace

const CmPartialResource* xdiGetResource(const CmResourceList* list, uint32_t kind, uint32_t n) {
    bool empty = true;
    for (uint32_t f = 0; list && f < list->count && f < kCmMaxFull; ++f)
        if (list->list[f].count) empty = false;
    if (empty) {
        DBG_F("%s config: No system resources provided !", "WDM");
        return nullptr;
    }
    // n counts from 1 and the search index from 0, so n = 3 looks up index 2. An n of 0 is refused
    // because n - 1 would wrap to 0xFFFFFFFF, and a kind above 0xFF because the cast would turn,
    // say, 0x103 into 3.
    const CmPartialResource* r = n && kind <= 0xFF ? cmResourceFind(list, uint8_t(kind), n - 1) : nullptr;
    if (!r) {
        const char* what = kind == CmResourceTypePort        ? "PortAddr"
                           : kind == CmResourceTypeInterrupt ? "Interrupt"
                                                             : "MemoryAddr";
        DBG_E("%s config: %s # %ld not provided", "WDM", what, long(n));
    }
    return r;
}

// Waits in 10 ms steps, at most 100, for the card's interrupt after the
// ready-interrupt request.
int xdiWaitReadyInterrupt(IoAdapter* a) {
    a->io.readyIntRequested = 1;
    if (a->io.mem.writeByte) a->io.mem.writeByte(&a->io, XDI_COM_READY_INT, 1);
    // Callers must clear interruptCount first: a count left from before would end the loop at once
    // and pass as success. NdisMSleep takes microseconds and blocks, so this needs PASSIVE_LEVEL
    // and gives up after about one second.
    for (int i = 0; i < 100 && !a->interruptCount; ++i) NdisMSleep(10000);
    return a->interruptCount != 0;
}

uint8_t* xdiMapWindow(IoAdapter* a, uint64_t physical, uint32_t length) {
    // The mapping service takes 32-bit bus addresses: a range above 4 GB is
    // not mapped (its low half would name another device's window).
    if (!physical || !length || physical >> 32) return nullptr;
    // slot carries the bus address in and the virtual address out; zero afterwards means the
    // mapping failed.
    uint64_t slot = uint32_t(physical);
    wmpMapIoMemory(a->adapterIndex, &slot, length);
    auto* va = reinterpret_cast<uint8_t*>(uintptr_t(slot));
    if (!va) return nullptr;
    for (XdiMappedWindow& w : a->mappedWindows) {
        if (w.base) continue;
        w = XdiMappedWindow{va, length};
        return va;
    }
    // With no free entry FreeIoMemory could not find this window later, so it is released here and
    // reported as not mapped.
    UnmapIoMemory(a->adapterIndex, va, length);
    return nullptr;
}

int xdiMapFailed(IoAdapter* a, const char* window) {
    DBG_F("%s: Mapping %s to memory failed", a->Name, window);
    FreeIoMemory(a);
    return 0;
}

int xdiTakeInterrupt(IoAdapter* a, const CmResourceList* raw, bool check) {
    const CmPartialResource* irq = xdiGetResource(raw, CmResourceTypeInterrupt, 1);
    // A missing interrupt counts as level 0, so with check set it fails the range test; without
    // check the null test further down catches it.
    int level = irq ? int(irq->level) : 0;
    if (check && (level <= 1 || level == 255)) {
        DBG_F("PCI config: No valid BIOS IRQ (%d) configuration", level);
        return 0;
    }
    if (!irq) return 0;
    a->interruptLevel = irq->level;
    a->interruptVector = irq->vector;
    a->interruptAffinity = uint32_t(irq->affinity);
    a->interruptShared = irq->share;
    // In Windows interrupt descriptors level-sensitive is the flags value 0, not a bit, so it is
    // found by comparison.
    a->interruptLevelSensitive = irq->flags == 0;
    return 1;
}

int pri_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!xdiTakeInterrupt(a, raw, true)) return 0;
    uint32_t serial = priGetSerial(a, translated);
    // A serial of 0 leaves the value already on the adapter; if that is 0 too, map_pri_memory
    // tries the flash.
    if (serial) a->serialNumber = serial;
    const CmPartialResource* ram = memoryRange(translated, 1);
    const CmPartialResource* cs = memoryRange(translated, 3);
    const CmPartialResource* flash = memoryRange(translated, 4);
    const CmPartialResource* cfg = memoryRange(translated, 5);
    // All four ranges are looked up before any address is stored, so a missing one leaves the old
    // addresses in place. Memory range 2 is not used.
    if (!ram || !cs || !flash || !cfg) return 0;
    a->ramPhysical = ram->start;
    a->ramPhysLength = ram->length;
    a->rstPhysical = cs->start;
    a->promPhysical = flash->start;
    a->cfgPhysical = cfg->start;
    return 1;
}

int bri_assign_pci_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!xdiTakeInterrupt(a, raw, false)) return 0;
    const CmPartialResource* regs = portRange(translated, 1);
    const CmPartialResource* ports = portRange(translated, 2);
    if (!regs || !ports) return 0;
    // Stored before the serial is read: doing it afterwards would overwrite a swap recorded by
    // briGetSerial.
    a->bridgePhysical = uint32_t(regs->start);
    a->portPhysical = uint32_t(ports->start);
    a->portLength = ports->length;
    // The serial reader may swap the two ranges (and records them then).
    uint32_t serial = briGetSerial(a, translated);
    if (serial) a->serialNumber = serial;
    return 1;
}

int bri_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!xdiTakeInterrupt(a, raw, false)) return 0;
    const CmPartialResource* ports = portRange(translated, 1);
    if (!ports) return 0;
    a->portPhysical = uint32_t(ports->start);
    a->portLength = ports->length;
    return 1;
}

// Looks for the type on both sides of the table. Type 73 with subtype 2 becomes 96; with another
// subtype it stays 73 without a message. A type that is already a corrected one, such as 96, is
// returned as it is, so a second call changes nothing.
uint32_t pri3CorrectCardType(uint32_t cardType, uint8_t subtype) {
    static constexpr struct {
        uint32_t from;
        uint8_t subtype;
        uint32_t to;
    } kCorrections[] = {{70, 3, 94}, {71, 3, 95}, {73, 2, 96}, {74, 2, 97}, {75, 2, 98}, {115, 2, 117}, {116, 2, 118}};
    for (const auto& c : kCorrections) {
        if (c.from == cardType && c.subtype == subtype) return c.to;
        if (c.to == cardType) {
            if (c.subtype != subtype)
                DBG_F("PCI config: Illegal Cardsubtype %d for Cardtype %d", int(subtype), int(cardType));
            return cardType;
        }
    }
    // 72 has no correction but is a valid type, so it is admitted by hand. An unknown type such as
    // 50 is logged and still returned unchanged.
    bool known = cardType == 72;
    for (const auto& c : kCorrections) known = known || c.from == cardType;
    if (!known) DBG_F("PCI config: Illegal Cardtype %d", int(cardType));
    return cardType;
}

// ---- windows ---------------------------------------------------------------------------

void FreeIoMemory(IoAdapter* a) {
    for (XdiMappedWindow& w : a->mappedWindows) {
        if (!w.base) continue;
        DBG_R("FreeIoMemory: MmUnMapIoSpace(%p[%ld])", w.base, long(w.length));
        UnmapIoMemory(a->adapterIndex, w.base, w.length);
    }
    // Clearing the table makes a second call harmless and gives the next mapping entry 0.
    std::memset(a->mappedWindows, 0, sizeof a->mappedWindows);
    a->ram = nullptr;
    a->ramLength = 0;
    a->cfg = a->cfgBase = a->ctl = a->rst = a->csBase = a->prom = nullptr;
}

int map_pri_memory(IoAdapter* a, const char*) {
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    a->ram = xdiMapWindow(a, a->ramPhysical, a->memoryLength);
    if (!a->ram) return xdiMapFailed(a, "DRAM");
    a->ramLength = a->memoryLength;
    a->cardAddress = uint32_t(a->ramPhysical);
    a->csBase = xdiMapWindow(a, a->rstPhysical, kPriCsSize);
    if (!a->csBase) return xdiMapFailed(a, "CS_MEM");
    a->rst = a->csBase + 0x20;
    a->prom = xdiMapWindow(a, a->promPhysical, kPriFlashSize);
    if (!a->prom) return xdiMapFailed(a, "FLASHPROM_MEM");
    a->cfgBase = xdiMapWindow(a, a->cfgPhysical, kPriCfgSize);
    if (!a->cfgBase) return xdiMapFailed(a, "CFG_MEM");
    if (!a->serialNumber) a->serialNumber = priReadFlash(a);
    a->cfg = a->cfgBase + kPriCfgInterrupt;
    // Freed with the adapter record.
    if (a->memoryLength == 0x800000 && !a->dmaMap) a->dmaMap = wmpAllocDmaMapping(a->adapterIndex, 64, 0);
    return 1;
}

int map_bri_pci(IoAdapter* a, const char*) {
    void* regs = nullptr;
    void* ports = nullptr;
    NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
    // Claims 128 bridge ports and 32 card ports. They are not entered in mappedWindows, so
    // FreeIoMemory leaves them alone.
    if (!mp || NdisMRegisterIoPortRange(&regs, mp, a->bridgePhysical, 128) != NDIS_STATUS_SUCCESS ||
        NdisMRegisterIoPortRange(&ports, mp, a->portPhysical, 32) != NDIS_STATUS_SUCCESS) {
        DBG_F("%s: Mapping %s to memory failed", a->Name, "PORTS");
        a->bridgePort = a->port = 0;
        return 0;
    }
    a->bridgePort = reinterpret_cast<uintptr_t>(regs);
    a->port = reinterpret_cast<uintptr_t>(ports);
    a->pagePort = a->port + 12;
    a->controlPort = a->port + 0x10;
    WRITE_PORT_UCHAR(a->bridgePort + 0x4C, 0x41);
    return 1;
}

int map_bri_ports(IoAdapter* a, const char*) {
    void* ports = nullptr;
    NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
    if (!mp || NdisMRegisterIoPortRange(&ports, mp, a->portPhysical, 8) != NDIS_STATUS_SUCCESS) {
        DBG_F("%s: Mapping %s to memory failed", a->Name, "PORTS");
        a->port = 0;
        return 0;
    }
    a->bridgePort = 0;
    a->port = reinterpret_cast<uintptr_t>(ports);
    a->pagePort = a->port + 6;
    a->controlPort = a->port + 7;
    return 1;
}

// ---- interrupt tests -------------------------------------------------------------------

int pri_test_interrupt(IoAdapter* a) {
    // Cleared before the card is touched; clearing it after the request could wipe out an
    // interrupt that had already come.
    a->interruptCount = 0;
    if (a->cfg) WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(a->cfg), 0xFC1FFFFF);
    return xdiWaitReadyInterrupt(a);
}

int bri_test_interrupt(IoAdapter* a) {
    a->interruptCount = 0;
    return xdiWaitReadyInterrupt(a);
}

void xdiSlotDebugArea(IoAdapter* a, bool halfMemory, uint8_t* block) {
    // The board's RAM is mapped by its first controller; controller n's
    // interface area lies in slot n of it.
    const IoAdapter* m = xdiBoardMaster(a);
    auto* base = static_cast<uint8_t*>(m->mappedWindows[0].base);
    const uint64_t at = uint64_t(a->controllerIndex) * kXdiControllerSlot + kXdiSlotInterfaceAt;
    const uint64_t mapped = base ? m->mappedWindows[0].length : 0;
    // The block must be filled first, since the length clamped below is read back from it. An area
    // that starts beyond the mapped RAM is passed as null.
    xdiCommonDebugArea(a, at < mapped ? base + at : nullptr, halfMemory, block);
    uint32_t length = 0;
    std::memcpy(&length, block + sizeof(void*), sizeof length);
    const uint64_t room = at < mapped ? mapped - at : 0;
    // With 0x20000 bytes mapped and the area at 0x1F000, room is 0x1000, so a length of 0x4000 is
    // cut to 0x1000; an area outside the mapping gets length 0.
    if (length > room) {
        length = uint32_t(room);
        std::memcpy(block + sizeof(void*), &length, sizeof length);
    }
}

void debug_buffer_area(IoAdapter* a, uint8_t* block) { xdiSlotDebugArea(a, false, block); }
