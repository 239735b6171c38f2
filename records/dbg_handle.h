// A driver's registration record with the maintenance driver. The maintenance
// driver reads and writes it by position, so the layout is fixed: 168 bytes,
// little-endian, entries are 64-bit code addresses.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

using DbgDeregisterEntry = void (*)(void* handle);
using DbgPrintEntry = void (*)(uint16_t driverId, uint32_t dbgClass, const char* format, va_list args);
using DbgOldPrintEntry = void (*)(uint16_t driverId, const char* format, va_list args);
using DbgEventEntry = void (*)(uint16_t driverId, uint32_t code, va_list strings);
// The registration entry: called with a marker text and the handle, or (by
// code that calls it untyped) as a plain printf.
using DbgRegisterEntry = void (*)(const char* format, ...);

struct DbgHandle {
    uint8_t reserved0;
    uint8_t interfaceVersion;        // 1
    uint16_t id;                     // 0xFFFF until assigned
    uint8_t reserved4[12];
    uint32_t oldWord1;               // set only by an old-interface maintenance driver
    uint32_t oldWord2;
    uint8_t reserved24[8];
    uint32_t dbgMask;
    char drvName[16];
    char drvTag[64];                 // version text; an old driver writes its deregister entry at offset 112
    uint32_t reserved116;
    DbgDeregisterEntry dbg_end;
    DbgPrintEntry dbg_prt;
    DbgOldPrintEntry dbg_old;
    DbgEventEntry dbg_ev;
    DbgPrintEntry dbg_irq;           // second print entry: adapter trace records
    uint64_t reserved160;
};

static_assert(sizeof(void*) == 8, "entries are 64-bit code addresses");
static_assert(sizeof(DbgHandle) == 168);
static_assert(offsetof(DbgHandle, id) == 2);
static_assert(offsetof(DbgHandle, oldWord1) == 16);
static_assert(offsetof(DbgHandle, oldWord2) == 20);
static_assert(offsetof(DbgHandle, dbgMask) == 32);
static_assert(offsetof(DbgHandle, drvName) == 36);
static_assert(offsetof(DbgHandle, drvTag) == 52);
static_assert(offsetof(DbgHandle, dbg_end) == 120);
static_assert(offsetof(DbgHandle, dbg_prt) == 128);
static_assert(offsetof(DbgHandle, dbg_old) == 136);
static_assert(offsetof(DbgHandle, dbg_ev) == 144);
static_assert(offsetof(DbgHandle, dbg_irq) == 152);

constexpr size_t kDbgHandleOldDeregisterOffset = 112;
// The three bytes a registration call passes in place of a format.
inline constexpr char kDbgRegisterMarker[4] = {'\0', '\xFF', '\0', '\0'};
