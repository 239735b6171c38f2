// The local-interrupt check and the trap dump of the PRI boards behind a
// PLX 9054-type bridge.
#include "xdi/plx_pri.h"

#include "xdi/board_resources.h"
#include "xdi/board_slots.h"
#include "xdi/fpga.h"
#include "xdi/plx_bridge.h"

#include <cstring>

namespace {

constexpr uint32_t kTrapSignature = 0x80;
constexpr uint32_t kTrapRecord = 0x90;
constexpr uint32_t kRingWord = 0x70;
constexpr uint32_t kFirstIndexWord = 0x74;
constexpr uint32_t kSecondIndexWord = 0x78;
constexpr uint32_t kRingMax = 0x10000;

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

int check_local_interrupt(IoAdapter* a) {
    if (a->running) return 0;
    const uint32_t before = xdiPlxReadRst(a, PLX9054_INTCSR, 4);
    const bool pciEnabled = before & PLX9054_INTCSR_PCI_ENABLE;
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, (before & ~PLX9054_INTCSR_PCI_ENABLE) | PLX9054_INTCSR_LOCAL_ENABLE);
    uint32_t changes = 0;
    uint32_t last = xdiPlxReadRst(a, PLX9054_INTCSR, 4) & PLX9054_INTCSR_LOCAL_ACTIVE;
    for (int i = 0; i < 800 && changes < 4; ++i) {
        uint32_t now = xdiPlxReadRst(a, PLX9054_INTCSR, 4) & PLX9054_INTCSR_LOCAL_ACTIVE;
        if (now != last) ++changes;
        last = now;
    }
    uint32_t after = xdiPlxReadRst(a, PLX9054_INTCSR, 4) & ~PLX9054_INTCSR_LOCAL_ENABLE;
    if (pciEnabled) after |= PLX9054_INTCSR_PCI_ENABLE;
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, after);
    return changes >= 4 ? 0 : -1;
}

namespace {

// The log ring of a trapped slot p, held in the span bytes of mapped RAM from
// p on; marks the adapter trapped (2) when the ring is printed.
void dumpSlotRing(IoAdapter* a, const uint8_t* p, uint32_t span, uint32_t memLen) {
    const uint32_t ring = le32(p + kRingWord) % memLen;
    const uint32_t first = le32(p + kFirstIndexWord) % memLen;
    const uint32_t second = le32(p + kSecondIndexWord) % memLen;
    // No ring, or one the mapped RAM does not hold (a ring of u16 words
    // starts on an even offset).
    if (ring == 0 || ring >= memLen - 1 || ring >= span || (ring & 1)) return;
    if (uint64_t(first) + 2 > span || uint64_t(second) + 2 > span) return;
    uint32_t size = span - ring;
    if (size > kRingMax) size = kRingMax;
    size &= ~1u;
    XdiXlog x{reinterpret_cast<const uint16_t*>(p + ring), uint32_t(p[first] | p[first + 1] << 8),
              uint32_t(p[second] | p[second + 1] << 8)};
    xdiDumpXlog(a, &x, size);
    a->trapped = 2;
}

} // namespace

// A card found trapped also leaves its memory in the dump file when the
// adapter is configured to dump ("DumpMemoryToFile"): the family's dump
// operation is run by nothing else.
void pri3_trap_dump(IoAdapter* a) {
    IoAdapter* m = xdiBoardMaster(a);
    uint8_t* ram = xdiPlxCardRam(m);
    const uint32_t mapped = ram ? m->mappedWindows[0].length : 0;
    const uint32_t memLen = a->memoryLength;
    const uint64_t slot = uint64_t(a->controllerIndex) * kXdiControllerSlot;
    if (!ram || !memLen || slot + kTrapRecord + sizeof(XdiTrapRecord) > mapped) return;
    const uint8_t* p = ram + slot;
    const uint32_t signature = le32(p + kTrapSignature);
    if (signature == 0x99999999u || signature == 0x99999901u) {
        XdiTrapRecord t;
        std::memcpy(&t, p + kTrapRecord, sizeof t);
        xdiDumpTrap(a, &t);
        a->trapped = 1;
    }
    dumpSlotRing(a, p, uint32_t(mapped - slot), memLen);
    if (a->trapped) xdiCallDumpHook(a);
}
