// STAND-IN of the lab, linked only into the lab's copy of the WAN miniport
// image: the board family of the lab's active boards (lab/lab_board.h). The
// product's board families are not in this build, so the image's driver
// entry installs this one for every active card type; the adapter layer adds,
// loads, polls, resets and removes the boards through it as through any
// family. Its resources are the board's memory range (one card RAM per
// controller) and its control ports; at load it boots each card and loads its
// firmware from the driver directory the way every family does, and it reads
// a trapped card from its control port.
#include "images/telbrix_parts.h"
#include "lab/lab_board.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/cardtype.h"
#include "sys/wmp/slots.h"
#include "xdi/board_load.h"
#include "xdi/io_adapter.h"

#include <cstdint>

namespace {

struct BoardState {
    uint64_t physical;
    uint32_t length;
    uint32_t port;
    uint32_t ports;
};

// The shared-memory engine's interrupt test, which the family's runs behind
// its trap check.
XdiIoByteOp g_engineTest;

uint32_t controllersOf(IoAdapter* m) {
    return m->controllerCount ? m->controllerCount : 1;
}
IoAdapter* controllerOf(IoAdapter* m, uint32_t i) {
    return m->controllerList ? m->controllerList[i] : m;
}
BoardState* stateOf(IoAdapter* c) {
    IoAdapter* m = c->controllerList ? c->controllerList[0] : c;
    return m ? static_cast<BoardState*>(m->familyState) : nullptr;
}

void release(IoAdapter* a) {
    if (a->familyState) sys_FreeMem(&a->familyState, "labboard");
}

int resources(IoAdapter* a, const CmResourceList*, const CmResourceList* translated) {
    const CmPartialResource* mem = cmResourceFind(translated, CmResourceTypeMemory);
    const CmPartialResource* port = cmResourceFind(translated, CmResourceTypePort);
    const uint32_t n = controllersOf(a);
    if (!mem || !port || mem->length < uint64_t(n) * kLabCardMemory || port->length < n) {
        DBG_F("%s: the lab's board needs %u card memory windows and control ports", a->Name, unsigned(n));
        return 0;
    }
    release(a);
    auto* st = static_cast<BoardState*>(sys_AllocMem(sizeof(BoardState), "labboard"));
    if (!st) return 0;
    st->physical = mem->start;
    st->length = mem->length;
    st->port = uint32_t(port->start);
    st->ports = port->length;
    if (const CmPartialResource* irq = cmResourceFind(translated, CmResourceTypeInterrupt)) {
        a->interruptLevel = irq->level;
        a->interruptVector = irq->vector;
        a->interruptShared = irq->share;
    }
    a->familyState = st;
    a->familyRelease = release;
    return 1;
}

int map(IoAdapter* m, const char*) {
    BoardState* st = stateOf(m);
    if (!st) return 0;
    NDIS_HANDLE mp = wmpGetMiniportHandle(m->adapterIndex);
    for (uint32_t i = 0; i < controllersOf(m); ++i) {
        IoAdapter* c = controllerOf(m, i);
        const uint64_t pa = st->physical + uint64_t(kLabCardMemory) * i;
        NDIS_PHYSICAL_ADDRESS phys{};
        phys.LowPart = uint32_t(pa);
        phys.HighPart = uint32_t(pa >> 32);
        void* va = nullptr;
        if (NdisMMapIoSpace(&va, mp, phys, kLabCardMemory) != NDIS_STATUS_SUCCESS) return 0;
        c->ram = static_cast<uint8_t*>(va);
        c->ramLength = kLabCardMemory;
        c->memoryLength = kLabCardMemory;
        c->cardAddress = uint32_t(pa);
        c->mappedWindows[0] = XdiMappedWindow{va, kLabCardMemory};
        c->interfaceOffset = 0xEF00;
    }
    return 1;
}

// Releases a loaded card's processor.
void startCpu(IoAdapter* c) {
    if (BoardState* st = stateOf(c)) WRITE_PORT_UCHAR(st->port + c->controllerIndex, kLabPortStart);
}

constexpr uint32_t kSelftestPolls = 300;
constexpr XdiFirmwareLayout kLayout{kLabCardMemory, kLabInterfaceAt, kLabCardRam, kLabImageAt,
                                    kLabDspFile,    "lab_board_load", kSelftestPolls, startCpu};
static_assert(kLabInterfaceAt + kLabCardRam == kLabImageAt);

// Boots every card of the board and loads its firmware the common way; the
// load starts over the whole card memory each time (a reset loads again).
int load(IoAdapter* m) {
    BoardState* st = stateOf(m);
    if (!st) return 0;
    for (uint32_t i = 0; i < controllersOf(m); ++i) {
        IoAdapter* c = controllerOf(m, i);
        WRITE_PORT_UCHAR(st->port + i, kLabPortBoot);
        c->ram = static_cast<uint8_t*>(c->mappedWindows[0].base);
        c->ramLength = c->mappedWindows[0].length;
        if (!xdiLoadFirmware(c, kLayout)) return 0;
    }
    return 1;
}

int startTest(IoAdapter* c) {
    BoardState* st = stateOf(c);
    return st && READ_PORT_UCHAR(st->port + c->controllerIndex) == kLabPortRunning ? 1 : 0;
}

void nothing(IoAdapter*) {}

// What the trapped card left: its processor's trap record and its log ring.
void trap(IoAdapter* c) {
    DBG_F("%s: card trapped", c->Name);
    xdiCommonTrapDump(c, c->ram, kLabImageOffset, false);
}

// Each look at the card asks its control port first: a trapped card
// answers nothing, so the controller is marked trapped, which the
// driver-status request reports and the reset clears.
uint8_t testInterrupt(XdiIoContext* io) {
    IoAdapter* c = io->adapter;
    BoardState* st = stateOf(c);
    if (st && READ_PORT_UCHAR(st->port + c->controllerIndex) == kLabPortTrapped) {
        if (!c->trapped) {
            trap(c);
            if (!c->trapped) c->trapped = 1;
        }
        return 0;
    }
    return g_engineTest ? g_engineTest(io) : 0;
}

// Claims the interrupt for every running controller whose card raised it
// and acknowledges the board.
int isr(IoAdapter* m) {
    BoardState* st = stateOf(m);
    bool claimed = false;
    for (uint32_t i = 0; i < controllersOf(m); ++i) {
        IoAdapter* c = controllerOf(m, i);
        if (!c->running || !c->testInterrupt || !c->testInterrupt(&c->io)) continue;
        xdiScheduleInterruptDpc(c);
        claimed = true;
    }
    if (st) WRITE_PORT_UCHAR(st->port, kLabPortAck);
    return claimed ? 1 : 0;
}

int prepare(IoAdapter* m) {
    for (uint32_t i = 0; i < controllersOf(m); ++i) {
        IoAdapter* c = controllerOf(m, i);
        xdiUseSharedMemory(c);
        if (c->testInterrupt != testInterrupt) g_engineTest = c->testInterrupt;
        c->testInterrupt = testInterrupt;
        c->map = map;
        c->load = load;
        c->startTest = startTest;
        c->stop = nothing;
        c->disIrq = nothing;
        c->trap = trap;
        c->isr = isr;
        c->familyTag = kLabFamilyTag;
        c->memoryLength = kLabCardMemory;
    }
    m->resources = resources;
    return 1;
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject,
                                                                       const char* registryPath) {
    for (uint32_t t = 0; t < kCardTypeCount; ++t) {
        const uint8_t family = CardPropertiesTable[t].cardFamily;
        if (family == CARD_FAMILY_ACTIVE || family == CARD_FAMILY_ACTIVE_FIRST) xdiSetFamilyOverride(t, prepare);
    }
    return wmpDriverEntry(driverObject, registryPath, &telbrixParts);
}
