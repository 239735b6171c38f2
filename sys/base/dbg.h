// Trace client of the maintenance driver: connection and registration, one
// print function per trace class, events for the system event log and the
// entry for adapter trace records.
//
// A call site tests the class bit in the debug mask before it formats
// anything; the DBG_x macros below do that (and point the current handle at
// the driver's own handle), so a disabled class costs one bit test.
#pragma once

#include "records/dbg_handle.h"
#include "records/debug_entry.h"

#include <cstdint>

#define DBG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// The driver's registration record (all zero but the interface byte at load)
// and the handle the print functions use; every trace site sets the latter
// to the former.
extern DbgHandle dbgDriverHandle;
extern DbgHandle* dbgCurrentHandle;

// The maintenance driver's registration entry while connected, dbgNullRegister
// while not. Code that traces without a class test calls it as a printf.
extern DbgRegisterEntry dbgMaintEntry;
// The same pointer under the name other parts of the driver call it by.
inline DbgRegisterEntry& dbgMaintPrint = dbgMaintEntry;

// Device of the maintenance driver.
constexpr const char* kQalvernDeviceName = "\\Device\\Wempt_QALVERN";

// Mask bits the driver always keeps set, and the mask at registration.
constexpr uint32_t kDbgAlwaysMask = 0x83;
constexpr uint32_t kDbgRegisterMask = 0x40184;

// Class of a message (a DbgClass): (mask bit + 1) << 8.
constexpr dbgrec::DbgClass dbgClassOf(unsigned bit) {
    return dbgrec::dbgClassOfBit(bit);
}

enum DbgBit : unsigned {
    DBG_BIT_L = 0,
    DBG_BIT_F = 1,
    DBG_BIT_E = 2,
    DBG_BIT_V = 3,
    DBG_BIT_X = 4,    // adapter trace records (dbgXlog text form)
    DBG_BIT_XLOG = 5, // (pointer, length) of one XLOG entry
    DBG_BIT_EVENT = 7,
    DBG_BIT_R = 8,
    DBG_BIT_M = 9,
    DBG_BIT_S = 10,
    DBG_BIT_I = 11,
    DBG_BIT_T = 12,
    DBG_BIT_B = 13, // (pointer, length) hex dump
    DBG_BIT_t = 16,
    DBG_BIT_n = 17,
    DBG_BIT_c = 18,
    DBG_BIT_s = 19, // also gates dbgXlog
    DBG_BIT_x = 20,
    DBG_BIT_r = 21,
    DBG_BIT_0 = 24,
    DBG_BIT_1 = 25,
    DBG_BIT_2 = 26,
    DBG_BIT_3 = 27,
};

// Classes of dbgXlog.
constexpr uint32_t kDbgXlogTextClass = 0x400;
constexpr uint32_t kDbgXlogRecordClass = 0x500;

// Event codes the WAN miniport writes.
constexpr uint32_t EVENT_DRIVER_LOADED = 0x400703E8;        // driver name, version
constexpr uint32_t EVENT_INSTANCE_LOAD_FAILED = 0xC0070065; // driver name, "", ""
constexpr uint32_t EVENT_ADAPTER_RESTARTED = 0x400703EA;    // adapter name
constexpr uint32_t EVENT_HARDWARE_INIT_FAILED = 0xC0070067; // driver name, device key name
constexpr uint32_t EVENT_LAYER1_LOST = 0xC0070068;          // line number, adapter name
constexpr uint32_t EVENT_ADAPTER_NO_RESPONSE = 0xC0070069;  // adapter name
constexpr uint32_t EVENT_FATAL_TIMEOUT = 0xC0070070;        // line number, adapter name

// ---- connection -------------------------------------------------------------------
void dbgNullRegister(const char* format, ...);
void dbgConnect(const char* driverName, const char* versionText);
int dbgRegister(const char* driverName, const char* versionText, uint32_t mask);
void dbgDeregister();
DbgRegisterEntry dbgGetMaintInterface();
void dbgSetMask(uint32_t mask);
// True while a registration entry other than dbgNullRegister is kept.
bool dbgIsConnected();

// ---- prints (the caller has tested the class bit) ------------------------------------
void dbgPrint00(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint01(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint02(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint03(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint05(const void* data, uint32_t length);
void dbgPrint08(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint09(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint10(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint11(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint12(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint13(const void* data, uint32_t length);
void dbgPrint16(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint17(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint18(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint19(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint20(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint21(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint24(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint25(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint26(const char* format, ...) DBG_PRINTF(1, 2);
void dbgPrint27(const char* format, ...) DBG_PRINTF(1, 2);

// Event for the system event log: insertion strings, ended by NULL.
void dbgEvent(uint32_t code, ...);
// Adapter trace: text form dbgXlog(format, ...); record form
// dbgXlog("", record pointer, record code, record length).
void dbgXlog(const char* format, ...);

// ---- call-site helpers --------------------------------------------------------------------
// True when the class bit is set in the driver's mask (read once).
inline bool dbgOn(unsigned bit) {
    dbgCurrentHandle = &dbgDriverHandle;
    return (dbgDriverHandle.dbgMask >> bit) & 1u;
}

#define DBG_CLASS_(bit, fn, ...)                                                                             \
    do {                                                                                                     \
        if (dbgOn(bit)) fn(__VA_ARGS__);                                                                     \
    } while (0)

#define DBG_L(...) DBG_CLASS_(DBG_BIT_L, dbgPrint00, __VA_ARGS__)
#define DBG_F(...) DBG_CLASS_(DBG_BIT_F, dbgPrint01, __VA_ARGS__)
#define DBG_E(...) DBG_CLASS_(DBG_BIT_E, dbgPrint02, __VA_ARGS__)
#define DBG_V(...) DBG_CLASS_(DBG_BIT_V, dbgPrint03, __VA_ARGS__)
#define DBG_XLOGBLOCK(ptr, len) DBG_CLASS_(DBG_BIT_XLOG, dbgPrint05, ptr, len)
#define DBG_R(...) DBG_CLASS_(DBG_BIT_R, dbgPrint08, __VA_ARGS__)
#define DBG_M(...) DBG_CLASS_(DBG_BIT_M, dbgPrint09, __VA_ARGS__)
#define DBG_S(...) DBG_CLASS_(DBG_BIT_S, dbgPrint10, __VA_ARGS__)
#define DBG_I(...) DBG_CLASS_(DBG_BIT_I, dbgPrint11, __VA_ARGS__)
#define DBG_T(...) DBG_CLASS_(DBG_BIT_T, dbgPrint12, __VA_ARGS__)
#define DBG_B(ptr, len) DBG_CLASS_(DBG_BIT_B, dbgPrint13, ptr, len)
#define DBG_t(...) DBG_CLASS_(DBG_BIT_t, dbgPrint16, __VA_ARGS__)
#define DBG_n(...) DBG_CLASS_(DBG_BIT_n, dbgPrint17, __VA_ARGS__)
#define DBG_c(...) DBG_CLASS_(DBG_BIT_c, dbgPrint18, __VA_ARGS__)
#define DBG_s(...) DBG_CLASS_(DBG_BIT_s, dbgPrint19, __VA_ARGS__)
#define DBG_x(...) DBG_CLASS_(DBG_BIT_x, dbgPrint20, __VA_ARGS__)
#define DBG_r(...) DBG_CLASS_(DBG_BIT_r, dbgPrint21, __VA_ARGS__)
#define DBG_0(...) DBG_CLASS_(DBG_BIT_0, dbgPrint24, __VA_ARGS__)
#define DBG_1(...) DBG_CLASS_(DBG_BIT_1, dbgPrint25, __VA_ARGS__)
#define DBG_2(...) DBG_CLASS_(DBG_BIT_2, dbgPrint26, __VA_ARGS__)
#define DBG_3(...) DBG_CLASS_(DBG_BIT_3, dbgPrint27, __VA_ARGS__)
// Events are written only with mask bit 7; the list of strings ends with NULL.
#define DBG_EVENT(...) DBG_CLASS_(DBG_BIT_EVENT, dbgEvent, __VA_ARGS__)
// dbgXlog tests bit 19 itself; the call site tests it first, so that an
// adapter trace nobody asked for costs no call.
#define DBG_XLOG(...)                                                                                        \
    do {                                                                                                     \
        if (dbgOn(DBG_BIT_s)) dbgXlog(__VA_ARGS__);                                                          \
    } while (0)
