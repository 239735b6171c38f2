// Operating-system services of the passive adapter for the soft stack.
#include "softstack/os_services.h"

#include "platform/ndis.h"
#include "softstack/mif.h"
#include "softstack/msg.h"
#include "sys/base/dbg.h"

#include <cstdarg>

// Ties the soft stack to its surroundings: pool and block memory, random numbers, the layer-2 LED,
// card presence and binary tracing. Blocks taken through AllocMemory are listed in the adapter,
// and veskFreeMemory later walks that list; the message pool's memory has its own field and its
// own pair of calls. AllocStackMemory and DevicePresent work on the shared hardware record defined
// here, so its adapter must be set before stack blocks can be remembered.
PassiveHw passive_hw;

int GetBuffers(PassiveAdapter* adapter) {
    if (adapter->msg_pool_memory) {
        DBG_F("GetBuffers: duplicate call");
        return 0;
    }
    // The null call only asks for the size; the pool gets its memory in a second call, once the
    // allocation has succeeded.
    uint32_t size = SetMsgPoolMemory(nullptr);
    void* memory = sys_AllocMem(size, "veskGetBuffers");
    if (!memory) {
        DBG_F("GetBuffers: Out of memory (%d)", int(size));
        return 0;
    }
    adapter->msg_pool_memory = memory;
    SetMsgPoolMemory(memory);
    return 1;
}

void veskFreeBuffers(PassiveAdapter* adapter) {
    if (adapter->msg_pool_memory) sys_FreeMem(&adapter->msg_pool_memory, "veskFreeBuffers");
    SetMsgPoolMemory(nullptr);
}

void* AllocMemory(PassiveAdapter* savedList, uint32_t size) {
    void* block = sys_AllocMem(size, "veskAllocMemory");
    if (!block) {
        DBG_F("AllocMemory: Out of memory (%d)", int(size));
        return nullptr;
    }
    // With no list, or with all 12 places taken, the block is still returned, but veskFreeMemory
    // will not release it.
    if (savedList && savedList->saved_count < kPassiveSavedBlocks)
        savedList->saved_blocks[savedList->saved_count++] = block;
    else
        DBG_E("AllocMemory: Not saved (%d)", int(size));
    return block;
}

void veskFreeMemory(PassiveAdapter* adapter) {
    while (adapter->saved_count) {
        void*& block = adapter->saved_blocks[--adapter->saved_count];
        if (block) sys_FreeMem(&block, "veskFreeMemory");
    }
}

void* AllocStackMemory(uint32_t size, void** out) {
    void* block = AllocMemory(passive_hw.adapter, size);
    if (out) *out = block;
    return block;
}

namespace {
bool randomSeeded = false;
uint32_t randomState = 0;
} // namespace

int Random() {
    if (!randomSeeded) {
        uint64_t now = 0;
        sys_GetSystemTime(&now);
        randomState = uint32_t(now);
        randomSeeded = true;
    }
    // Wraps modulo 2^32; bits 16 to 30 give a result of 0 to 32767. Seed 1 gives state 2745024 and
    // returns 41.
    randomState = randomState * 214013u + 2531011u;
    return int((randomState >> 16) & 0x7FFF);
}

void RandomSeed(uint32_t seed) {
    randomState = seed;
    randomSeeded = true;
}

uint8_t l2_led_state = 0;
void (*l2_led_routine)(void*, int) = nullptr;

void SetL2Led(uint8_t on) {
    l2_led_state = on ? 1 : 0;
    if (l2_led_routine) l2_led_routine(nullptr, on);
}

int DevicePresent() {
    if (!passive_hw.device_present) return 0;
    // A zero status port skips the read, leaving the flag alone to decide.
    if (passive_hw.bus_type == kPassiveBusPcmcia && passive_hw.status_port &&
        READ_PORT_UCHAR(uintptr_t(passive_hw.status_port)) == 0xFF)
        return 0;
    return 1;
}

void ClearDevicePresent() {
    passive_hw.device_present = 0;
}

namespace {

// Mask bit that lets records of a type through to the debug trace.
unsigned xlogBit(uint8_t type) {
    switch (type) {
    case 1: return 20;
    case 2: return 21;
    case 3: case 4: case 5: case 21: case 22: return 18;
    case 6: case 7: case 14: case 15: return 19;
    case 9: return 2;
    case 20: return 0;
    case 23: return 24;
    default: return 3;
    }
}

void xlogPrint(DbgHandle* h, uint32_t dbgClass, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (h->dbg_irq)
        h->dbg_irq(h->id, dbgClass, format, args);
    else
        h->dbg_old(h->id, format, args);
    va_end(args);
}

} // namespace

void stack_xlog(const char* format, const void* record, uint16_t type, uint16_t length) {
    DbgHandle* h = &dbgDriverHandle;
    dbgCurrentHandle = h;
    if (!h->dbg_end || (!h->dbg_irq && !h->dbg_old)) return;
    // Only the low byte picks the bit: type 0x0203 counts as 3 and tests bit 18, yet is printed
    // whole.
    if (!((h->dbgMask >> xlogBit(uint8_t(type))) & 1u)) return;
    const char* f = format ? format : "";
    xlogPrint(h, f[0] ? 0x400u : 0x500u, f, record, unsigned(type), unsigned(length));
}

void trace_record(const void* record, uint16_t type, uint16_t length) {
    stack_xlog("", record, type, length);
    // Runs even when the debug mask has dropped the record above.
    mif_trace_msg(record, type, length, 0, 0);
}
