// A minimal memory-mapped board family for the tests: its resources are one
// memory range (the card RAM, split evenly among the controllers) and an
// optional interrupt; map, load and start only take the window and mark the
// controller running over the shared-memory engine. Faults fail one step.
// In firmware mode (one controller) the range is the whole card memory and
// the load runs the sequence every family shares: protocol image from the
// driver directory (archive or plain file), identified, placed and verified,
// the DSP download table, the configuration block, the processor start and
// the selftest.
#pragma once

#include "platform/ndis.h"
#include "sim/shm_card.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/slots.h"
#include "sys/base/dbg.h"
#include "xdi/board_load.h"
#include "xdi/io_adapter.h"
#include "xdi/pcinit.h"

#include <cstring>

namespace testboard {

struct Faults {
    bool resources = false;
    bool map = false;
    bool load = false;
    bool start = false;
    uint32_t features = 1; // what the load finds (0: debug buffer)
    bool trapFound = false; // the trap check finds the card's processor trapped
};
inline Faults g_faults;
inline int g_stops;
inline int g_traps;
// With an interrupt service routine (boards without one run from the
// polling timer); its acknowledge goes to the card's interrupt register.
inline bool g_interrupt;
inline sim::SharedMemoryCard* g_card;
inline int g_disIrqs;
inline bool g_firmware;

// Card memory of firmware mode: the interface area at 0x1000, the protocol
// image at 0x11000, the DSP code behind it.
constexpr uint32_t kCardMemory = 0x80000;
constexpr uint32_t kInterfaceAt = 0x1000;
constexpr uint32_t kInterfaceSize = 0x10000;
constexpr uint32_t kImageAt = 0x11000;
constexpr const char* kFamilyTag = "PM";
constexpr const char* kDefaultDspFile = "dspdload.bin";
constexpr uint32_t kSelftestPolls = 300;

struct State {
    uint64_t physical;
    uint32_t length;
    DmaMapEntry* dma; // firmware mode: pages the card may use for cross-connections
};
// DMA pages of a firmware-mode board.
constexpr uint32_t kDmaPages = 4;

inline void release(IoAdapter* a) {
    auto* st = static_cast<State*>(a->familyState);
    // At the board's removal the adapter record's release freed the map
    // already; at a reload it is still the adapter's.
    if (st && st->dma && a->dmaMap == st->dma) {
        wmpFreeDmaMapping(st->dma, 0);
        a->dmaMap = nullptr;
    }
    if (a->familyState) sys_FreeMem(&a->familyState, "testboard");
}

inline int resources(IoAdapter* a, const CmResourceList*, const CmResourceList* translated) {
    if (g_faults.resources) return 0;
    const CmPartialResource* mem = cmResourceFind(translated, CmResourceTypeMemory);
    if (!mem) return 0;
    release(a);
    auto* st = static_cast<State*>(sys_AllocMem(sizeof(State), "testboard"));
    if (!st) return 0;
    st->physical = mem->start;
    st->length = mem->length;
    st->dma = nullptr;
    a->familyState = st;
    a->familyRelease = release;
    if (g_firmware) {
        st->dma = wmpAllocDmaMapping(a->adapterIndex, kDmaPages, 0);
        a->dmaMap = st->dma;
    }
    if (const CmPartialResource* irq = cmResourceFind(translated, CmResourceTypeInterrupt)) {
        a->interruptLevel = irq->level;
        a->interruptVector = irq->vector;
        a->interruptShared = irq->share;
    }
    return 1;
}

inline int map(IoAdapter* m, const char*) {
    if (g_faults.map) return 0;
    auto* st = static_cast<State*>(m->familyState);
    if (!st) return 0;
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    uint32_t stride = st->length / n;
    NDIS_HANDLE mp = wmpGetMiniportHandle(m->adapterIndex);
    for (uint32_t i = 0; i < n; ++i) {
        IoAdapter* c = m->controllerList ? m->controllerList[i] : m;
        uint64_t pa = st->physical + uint64_t(stride) * i;
        NDIS_PHYSICAL_ADDRESS phys{};
        phys.LowPart = uint32_t(pa);
        phys.HighPart = uint32_t(pa >> 32);
        void* va = nullptr;
        if (NdisMMapIoSpace(&va, mp, phys, stride) != NDIS_STATUS_SUCCESS) return 0;
        c->ram = static_cast<uint8_t*>(va);
        c->ramLength = stride;
        c->cardAddress = uint32_t(pa);
        c->mappedWindows[0] = XdiMappedWindow{va, stride};
        c->interfaceOffset = 0xEF00;
    }
    return 1;
}

inline int load(IoAdapter* m) {
    if (g_faults.load) return 0;
    if (g_card) g_card->maskInterrupt(false);
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    for (uint32_t i = 0; i < n; ++i) (m->controllerList ? m->controllerList[i] : m)->features = g_faults.features;
    return 1;
}

// The common load sequence (firmware mode); the window maps card address 0.
inline void startCpu(IoAdapter*) {
    if (g_card) {
        g_card->maskInterrupt(false);
        g_card->startProcessor();
    }
}
constexpr XdiFirmwareLayout kLayout{kCardMemory, kInterfaceAt, kInterfaceSize, kImageAt,
                                    kDefaultDspFile, "test_brakmor_load", kSelftestPolls, startCpu};
inline int firmwareLoad(IoAdapter* m) {
    if (g_faults.load) return 0;
    return xdiLoadFirmware(m, kLayout);
}

inline void firmwareTrap(IoAdapter* a) {
    ++g_traps;
    if (a->mappedWindows[0].base)
        xdiCommonTrapDump(a, static_cast<const uint8_t*>(a->mappedWindows[0].base), kImageAt, false);
}

inline int startTest(IoAdapter*) {
    return g_faults.start ? 0 : 1;
}
inline void stop(IoAdapter*) {
    ++g_stops;
}
inline void disIrq(IoAdapter*) {
    ++g_disIrqs;
    if (g_card) g_card->maskInterrupt(true);
}
// Claims the interrupt for every running controller whose card raised it
// and acknowledges the board.
inline int isr(IoAdapter* m) {
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    bool claimed = false;
    for (uint32_t i = 0; i < n; ++i) {
        IoAdapter* c = m->controllerList ? m->controllerList[i] : m;
        if (!c->running || !c->testInterrupt || !c->testInterrupt(&c->io)) continue;
        xdiScheduleInterruptDpc(c);
        claimed = true;
    }
    if (g_card) g_card->acknowledgeInterrupt();
    return claimed ? 1 : 0;
}
inline void trap(IoAdapter* a) {
    ++g_traps;
    if (g_faults.trapFound) a->trapped = 1;
}

inline int prepare(IoAdapter* m) {
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    for (uint32_t i = 0; i < n; ++i) {
        IoAdapter* c = m->controllerList ? m->controllerList[i] : m;
        xdiUseSharedMemory(c);
        c->map = map;
        c->load = load;
        c->startTest = startTest;
        c->stop = stop;
        c->disIrq = disIrq;
        c->trap = trap;
        c->isr = g_interrupt ? isr : nullptr;
        if (g_firmware) {
            c->familyTag = kFamilyTag;
            c->memoryLength = kCardMemory;
            c->load = firmwareLoad;
            c->trap = firmwareTrap;
        }
    }
    m->resources = resources;
    return 1;
}

} // namespace testboard
