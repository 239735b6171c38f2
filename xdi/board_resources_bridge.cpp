// Board resources, windows, interrupt starts, memory dumps and debug-buffer
// areas of the families behind a PLX 9054-type bridge: multi-PRI, analog,
// 4BRI (both generations, PCI and PCI Express) and PRI rev.3. The
// multi-controller operations run on controller 0 and hand the board's
// values to the other controllers.
#include "xdi/board_resources.h"

#include "xdi/board_load.h"
#include "xdi/mpri_board.h"
#include "xdi/pri3_board.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

// Takes boards behind a bridge through three stages: the assign functions store interrupt, serial
// number and physical ranges, the map functions turn the ranges into windows, and the start
// functions open the bridge's interrupt path. On multi-controller boards controller 0 is the one
// assigned and mapped, and the others receive copies of its values and pointers. The bridge
// registers are reached through the rst window or through a mapped port range; takeControlHalf and
// intcsrByte1 choose by whether port is nonzero. In VIDI mode the start also waits for the card's
// start message.
constexpr uint32_t kControllerSlot = 0x11000;

bool secondGeneration(uint32_t t) {
    switch (t) {
    case 53: case 55: case 60: case 61: case 63: case 87: case 88: case 99: case 100: case 101: case 102: case 103:
        return true;
    default: return false;
    }
}
// Second-generation 4BRI boards other than card type 61 see half their memory.
bool halfMemory(const IoAdapter* a) { return secondGeneration(a->cardType) && a->cardType != 61; }

uint32_t controllers(const IoAdapter* m) { return m->controllerCount ? m->controllerCount : 1; }
IoAdapter* controller(IoAdapter* m, uint32_t i) { return m->controllerList ? m->controllerList[i] : m; }

const CmPartialResource* memoryRange(const CmResourceList* l, uint32_t n) {
    return xdiGetResource(l, CmResourceTypeMemory, n);
}

// Bridge registers (memory 1), DRAM (memory 2) and the control area (memory
// 3, by default DRAM + 0x800000 where `controlDefault`).
bool takeBridgeRanges(IoAdapter* a, const CmResourceList* translated, bool controlDefault) {
    const CmPartialResource* bridge = memoryRange(translated, 1);
    const CmPartialResource* dram = memoryRange(translated, 2);
    const CmPartialResource* control = memoryRange(translated, 3);
    // All three lookups have run by now, so an absent memory 3 is logged even where the default
    // replaces it. No field is written unless the required ranges are there.
    if (!bridge || !dram || (!control && !controlDefault)) return false;
    a->rstPhysical = bridge->start;
    a->ramPhysical = dram->start;
    a->ramPhysLength = dram->length;
    // With DRAM at 0xE0000000 the default control area is at 0xE0800000.
    a->ctlPhysical = control ? control->start : dram->start + 0x800000;
    return true;
}

// The board's values to the other controllers (`resources`: also the
// interrupt and memory resource values).
void shareWithControllers(IoAdapter* m, bool resources) {
    for (uint32_t i = 1; i < controllers(m); ++i) {
        IoAdapter* c = controller(m, i);
        c->adapterIndex = m->adapterIndex;
        c->serialNumber = m->serialNumber;
        c->masterAdapter = m;
        c->cardSubtype = m->cardSubtype;
        // Without resources the others get just the shared identity; their physical addresses and
        // interrupt values stay as they were.
        if (!resources) continue;
        c->interruptLevel = m->interruptLevel;
        c->interruptVector = m->interruptVector;
        c->interruptAffinity = m->interruptAffinity;
        c->interruptShared = m->interruptShared;
        c->interruptLevelSensitive = m->interruptLevelSensitive;
        c->rstPhysical = m->rstPhysical;
        c->ramPhysical = m->ramPhysical;
        c->ramPhysLength = m->ramPhysLength;
        c->ctlPhysical = m->ctlPhysical;
        c->portPhysical = m->portPhysical;
        c->portLength = m->portLength;
    }
    m->masterAdapter = m;
}

bool onlyController0(IoAdapter* a, const char* who) {
    if (a->controllerIndex == 0) return true;
    DBG_F("%s - wrong Controller %d", who, int(a->controllerIndex));
    return false;
}

int multiResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated, const char* who,
                   bool vpdSerial, bool withPort, bool shareResources) {
    if (!onlyController0(a, who)) return 0;
    if (!xdiTakeInterrupt(a, raw, true)) return 0;
    uint32_t serial = vpdSerial ? read_vpd_serial(a) : xdiReadSerial(a);
    if (serial) a->serialNumber = serial;
    if (!takeBridgeRanges(a, translated, true)) return 0;
    // Zero tells the map functions that there is no port range, which makes them reach the bridge
    // through memory.
    a->portPhysical = 0;
    // Where a port range is wanted its absence is an error, but disableIoPort skips the request
    // altogether, so such a board does not fail for lack of one.
    if (withPort && !a->disableIoPort) {
        const CmPartialResource* port = xdiGetResource(translated, CmResourceTypePort, 1);
        if (!port) return 0;
        a->portPhysical = uint32_t(port->start);
        a->portLength = port->length;
    }
    // Done last, so that the other controllers are given a complete set of values; a failure above
    // leaves them untouched.
    shareWithControllers(a, shareResources);
    return 1;
}

// The port range of 256 ports; false when it cannot be had.
bool mapPorts(IoAdapter* a) {
    void* ports = nullptr;
    NDIS_HANDLE mp = wmpGetMiniportHandle(a->adapterIndex);
    if (!a->portPhysical || !mp || NdisMRegisterIoPortRange(&ports, mp, a->portPhysical, 256) != NDIS_STATUS_SUCCESS) {
        DBG_F("%s: PortIo CONTROL is not available", a->Name);
        a->port = 0;
        return false;
    }
    a->port = reinterpret_cast<uintptr_t>(ports);
    return true;
}

// The FPGA control half-word and the upper INTCSR byte: through the port
// range when it is mapped, else in the bridge window.
void takeControlHalf(IoAdapter* a) {
    // Exactly one of prom and promPort is left set. Offset 0x69 holds bits 8 to 15 of the INTCSR
    // at 0x68; writing 0 there clears the bits that the start functions set later, so they stay
    // clear while the windows are being set up.
    if (a->port) {
        a->prom = nullptr;
        a->promPort = a->port + 0x6E;
        WRITE_PORT_UCHAR(a->port + 0x69, 0);
    } else {
        a->promPort = 0;
        a->prom = a->rst + 0x6E;
        WRITE_REGISTER_UCHAR(a->rst + 0x69, 0);
    }
}

void checkMemoryLength(IoAdapter* a, const char* who) {
    if (a->ramPhysLength == a->memoryLength) return;
    DBG_F("%s - MemoryLength mismatch %d / %d", who, int(a->ramPhysLength), int(a->memoryLength));
    // The configured length wins: the mapping uses memoryLength, and the physical length is
    // brought into line after the message.
    a->ramPhysLength = a->memoryLength;
}

// The DMA pages of a controller: 106 in VIDI mode (switched off, with its
// message, when they cannot be had), else `pages`.
void dmaPages(IoAdapter* c, uint32_t pages) {
    if (c->dmaMap) return;
    if (c->vidiMode) {
        c->dmaMap = wmpAllocDmaMapping(c->adapterIndex, 106, 0);
        if (c->dmaMap) return;
        // The start functions test vidiMode, so clearing it here sends them down the ordinary
        // path; the controller then goes on to ask for its normal page count.
        c->vidiMode = 0;
        DBG_F("%s: Failed to get DMA ==> vidi mode can't be supported!", c->Name);
    }
    if (pages) c->dmaMap = wmpAllocDmaMapping(c->adapterIndex, pages, 0);
}

// The other controllers of a board see the master's windows.
void shareWindows(IoAdapter* m) {
    for (uint32_t i = 1; i < controllers(m); ++i) {
        IoAdapter* c = controller(m, i);
        // Controller 2 sees the RAM from 0x22000 on, with its length reduced by as much.
        c->ram = m->ram ? m->ram + i * kControllerSlot : nullptr;
        // The comparison keeps the unsigned subtraction from wrapping when a slot starts beyond
        // the mapped RAM.
        c->ramLength = m->ramLength > i * kControllerSlot ? m->ramLength - i * kControllerSlot : 0;
        c->rst = m->rst;
        c->ctl = m->ctl;
        // prom and promPort come from takeControlHalf, so sharing has to follow it. The windows
        // stay recorded with the master, which is the one that unmaps them.
        c->prom = m->prom;
        c->promPort = m->promPort;
        c->port = m->port;
        c->dramWord = m->dramWord;
    }
}

volatile uint32_t* reg32(uint8_t* base, uint32_t offset) { return reinterpret_cast<volatile uint32_t*>(base + offset); }

void intcsrByte1(IoAdapter* a, uint8_t v) {
    if (a->port)
        WRITE_PORT_UCHAR(a->port + 0x69, v);
    else if (a->rst)
        WRITE_REGISTER_UCHAR(a->rst + 0x69, v);
}

// Doorbell acknowledged, INTCSR bit 16 cleared, bits 8 and 9 set.
void enableBridgeInterrupts(IoAdapter* a) {
    if (!a->rst) return;
    // Writing back the bits just read acknowledges them before interrupts are enabled, so an old
    // doorbell does not fire at once.
    WRITE_REGISTER_ULONG(reg32(a->rst, 0x64), READ_REGISTER_ULONG(reg32(a->rst, 0x64)));
    // Other bits are kept: 0x0F010000 becomes 0x0F000300.
    uint32_t intcsr = (READ_REGISTER_ULONG(reg32(a->rst, 0x68)) & ~0x10000u) | 0x300;
    WRITE_REGISTER_ULONG(reg32(a->rst, 0x68), intcsr);
    DBG_L("INTCSR=%08x", unsigned(READ_REGISTER_ULONG(reg32(a->rst, 0x68))));
}

// Up to 2000 waits of 10 ms for the card's start message on the
// adapter's rings.
int waitVidiStarted(IoAdapter* a) {
    for (int i = 0; i < 2000 && !a->vidi.started; ++i) NdisMSleep(10000);
    if (a->vidi.started) {
        DBG_L("A(%d) VIDI ADAPTER STARTED", int(a->slot));
        return 1;
    }
    DBG_F("A(%d) VIDI ADAPTER START FAILED", int(a->slot));
    return 0;
}

} // namespace

// ---- resources -------------------------------------------------------------------------

int QPriAssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    return multiResources(a, raw, translated, "QPriAssignPciResources", false, false, true);
}

int QBriAssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    // The serial comes from read_vpd_serial, and the other controllers are not given the interrupt
    // and memory values.
    return multiResources(a, raw, translated, "QBriAssignPciResources", true, false, false);
}

int QBri2AssignPciResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    return multiResources(a, raw, translated, "QBri2AssignPciResources", false, true, true);
}

int QBri2AssignPciExpressResources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    return multiResources(a, raw, translated, "QBri2AssignPciExpressResources", false, false, true);
}

int analog_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!xdiTakeInterrupt(a, raw, true)) return 0;
    uint32_t serial = xdiReadSerial(a);
    if (serial) a->serialNumber = serial;
    return takeBridgeRanges(a, translated, true) ? 1 : 0;
}

int pri3_assign_resources(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!xdiTakeInterrupt(a, raw, true)) return 0;
    uint32_t serial = xdiReadSerial(a);
    if (serial) a->serialNumber = serial;
    uint32_t type = pri3CorrectCardType(a->cardType, a->cardSubtype);
    if (type != a->cardType) {
        a->cardType = type;
        // The properties follow the corrected type; if the type has no row, the old properties
        // stay.
        if (const CardProperties* row = cardPropertiesOf(type)) a->cardProperties = *row;
    }
    // Unlike the other families here, this one requires both memory 3 and a port range.
    if (!takeBridgeRanges(a, translated, false)) return 0;
    const CmPartialResource* port = xdiGetResource(translated, CmResourceTypePort, 1);
    if (!port) return 0;
    a->portPhysical = uint32_t(port->start);
    a->portLength = port->length;
    return 1;
}

// ---- windows ---------------------------------------------------------------------------

int map_qPri_memory(IoAdapter* a, const char*) {
    if (!onlyController0(a, "map_qPri_memory")) return 0;
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    checkMemoryLength(a, "map_qPri_memory");
    // RAM goes first so that it lands in entry 0 of the emptied table, where the debug area looks
    // for it.
    if (!(a->ram = xdiMapWindow(a, a->ramPhysical, a->memoryLength))) return xdiMapFailed(a, "DRAM");
    a->ramLength = a->memoryLength;
    if (!(a->ctl = xdiMapWindow(a, a->ctlPhysical, 0x10000))) return xdiMapFailed(a, "CONTROL");
    if (!(a->rst = xdiMapWindow(a, a->rstPhysical, 512))) return xdiMapFailed(a, "CONTROL");
    a->port = 0;
    if (a->portPhysical && !mapPorts(a)) a->port = 0;
    // Needs rst mapped and the port decided, because it writes to the bridge through one of them.
    takeControlHalf(a);
    shareWindows(a);
    // Starts at 0: each controller, the master included, has its own DMA map and settles VIDI mode
    // for itself.
    for (uint32_t i = 0; i < controllers(a); ++i) dmaPages(controller(a, i), 64);
    return 1;
}

int map_analog_memory(IoAdapter* a, const char*) {
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    if (!(a->ram = xdiMapWindow(a, a->ramPhysical, a->memoryLength))) return xdiMapFailed(a, "DRAM");
    a->ramLength = a->memoryLength;
    if (!(a->ctl = xdiMapWindow(a, a->ctlPhysical, 0x40000))) return xdiMapFailed(a, "CONTROL");
    if (!(a->rst = xdiMapWindow(a, a->rstPhysical, 512))) return xdiMapFailed(a, "CONTROL");
    a->port = 0;
    takeControlHalf(a);
    if (!a->dmaMap) a->dmaMap = wmpAllocDmaMapping(a->adapterIndex, 32, 0);
    return 1;
}

int map_qBri_memory(IoAdapter* a, const char*) {
    if (!onlyController0(a, "map_qBri_memory")) return 0;
    bool second = secondGeneration(a->cardType);
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    uint32_t length = halfMemory(a) ? a->memoryLength / 2 : a->memoryLength;
    if (!(a->ram = xdiMapWindow(a, a->ramPhysical, length))) return xdiMapFailed(a, "DRAM");
    a->ramLength = length;
    // The register that qBri_start_interrupts writes must lie inside this window: 0x400 for the
    // second generation, 0x608 for the first.
    if (!(a->ctl = xdiMapWindow(a, a->ctlPhysical, second ? 0x8000 : 0x2000))) return xdiMapFailed(a, "CONTROL");
    if (!(a->rst = xdiMapWindow(a, a->rstPhysical, 256))) return xdiMapFailed(a, "CONTROL");
    a->port = 0;
    if (!a->disableIoPort && a->portPhysical) mapPorts(a); // without it the memory access is used
    takeControlHalf(a);
    shareWindows(a);
    if (second)
        for (uint32_t i = 0; i < controllers(a); ++i) dmaPages(controller(a, i), 2);
    return 1;
}

int map_qBri_e_memory(IoAdapter* a, const char*) {
    if (!onlyController0(a, "map_qBri_e_memory")) return 0;
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    if (!(a->ram = xdiMapWindow(a, a->ramPhysical, a->memoryLength / 2))) return xdiMapFailed(a, "DRAM");
    a->ramLength = a->memoryLength / 2;
    if (!(a->ctl = xdiMapWindow(a, a->ctlPhysical, 0x8000))) return xdiMapFailed(a, "CONTROL");
    if (!(a->rst = xdiMapWindow(a, a->rstPhysical, 512))) return xdiMapFailed(a, "CONTROL");
    a->port = 0;
    takeControlHalf(a);
    shareWindows(a);
    for (uint32_t i = 0; i < controllers(a); ++i) dmaPages(controller(a, i), 2);
    return 1;
}

int map_pri3_memory(IoAdapter* a, const char*) {
    a->dramWord = uint32_t(a->ramPhysical);
    FreeIoMemory(a);
    checkMemoryLength(a, "map_qPri_memory");
    if (!(a->ram = xdiMapWindow(a, a->ramPhysical, a->memoryLength))) return xdiMapFailed(a, "DRAM");
    a->ramLength = a->memoryLength;
    if (!(a->ctl = xdiMapWindow(a, a->ctlPhysical, 0x40000))) return xdiMapFailed(a, "CONTROL");
    if (!(a->rst = xdiMapWindow(a, a->rstPhysical, 512))) return xdiMapFailed(a, "CONTROL");
    a->port = 0;
    a->prom = a->rst + 0x6E;
    WRITE_REGISTER_UCHAR(a->rst + 0x69, 0);
    // Here the port range is not optional, so failing to get it gives back all the windows already
    // mapped.
    if (!mapPorts(a)) {
        FreeIoMemory(a);
        return 0;
    }
    dmaPages(a, 64);
    return 1;
}

// ---- interrupt starts ------------------------------------------------------------------

int analog_start_interrupts(IoAdapter* a) {
    // No interrupt is waited for; the count is set to 1 as if one had arrived, and the start
    // reports success.
    a->interruptCount = 1;
    if (a->ctl) WRITE_REGISTER_ULONG(reg32(a->ctl, 0x400), 0);
    // 0x09 in this byte sets bits 8 and 11 of the INTCSR and clears the rest of bits 8 to 15.
    intcsrByte1(a, 0x09);
    return 1;
}

int qBri_start_interrupts(IoAdapter* a) {
    // The bridge is common to the board, so controller 0 opens it for all and the others just
    // report success.
    if (a->controllerIndex != 0) return 1;
    a->interruptCount = 1;
    if (a->ctl) WRITE_REGISTER_ULONG(reg32(a->ctl, secondGeneration(a->cardType) ? 0x400 : 0x608), 0);
    intcsrByte1(a, 0x09);
    return 1;
}

int qPri_start_interrupts(IoAdapter* a) {
    a->interruptCount = 0;
    // Controller 0 has to be started first: the others touch neither the bridge nor the processor,
    // and in VIDI mode they would wait for a card that is not running.
    if (a->controllerIndex == 0) enableBridgeInterrupts(a);
    if (!a->vidiMode) return 1;
    if (a->controllerIndex == 0) {
        DBG_L("VIDI: INTERRUPTS ACTIVATED, START ADAPTER NOW");
        // The processor is started after the interrupts are enabled, so its start message does not
        // arrive while the bridge still holds them back.
        start_qPri_cpu(a);
    }
    // The card announces itself on every controller's rings.
    return waitVidiStarted(a);
}

int pri3_test_interrupt(IoAdapter* a) {
    a->interruptCount = 0;
    enableBridgeInterrupts(a);
    // Without VIDI mode a real interrupt must arrive within about a second; with it the start
    // message counts instead, with a limit of about 20 seconds.
    if (!a->vidiMode) return xdiWaitReadyInterrupt(a);
    DBG_L("VIDI: INTERRUPTS ACTIVATED, START ADAPTER NOW");
    start_pri3_cpu(a);
    return waitVidiStarted(a);
}

// ---- memory dumps and debug-buffer areas ------------------------------------------------

void analog_mem_dump(IoAdapter* a) {
    xdiWriteMemoryDump(a, static_cast<const uint8_t*>(a->mappedWindows[0].base), a->memoryLength);
}

void qBri_mem_dump(IoAdapter* a) {
    if (a->controllerIndex != 0) return;
    uint32_t length = halfMemory(a) ? a->memoryLength / 2 : a->memoryLength;
    uint8_t* ram = static_cast<uint8_t*>(a->mappedWindows[0].base);
    uint64_t slot = 0;
    // With unmapUnusedMem set the recorded window is not relied on: the RAM is mapped for the dump
    // alone. This mapping bypasses mappedWindows, so it has to be released below with the same
    // length.
    if (a->unmapUnusedMem) {
        slot = uint32_t(a->ramPhysical);
        wmpMapIoMemory(a->adapterIndex, &slot, length);
        ram = reinterpret_cast<uint8_t*>(uintptr_t(slot));
        if (!ram) {
            DBG_F("qBri_mem_dump: Cannot Map RAM area");
            return;
        }
    }
    xdiWriteMemoryDump(a, ram, length);
    if (a->unmapUnusedMem) UnmapIoMemory(a->adapterIndex, ram, length);
}

void qBri_debug_buffer_area(IoAdapter* a, uint8_t* block) { xdiSlotDebugArea(a, halfMemory(a), block); }
