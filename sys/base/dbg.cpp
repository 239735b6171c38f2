// Trace client of the maintenance driver.
#include "sys/base/dbg.h"

#include "platform/kernel.h"

#include <cstdarg>
#include <cstring>

// All zero but the interface byte until the driver registers.
DbgHandle dbgDriverHandle{0,  1, 0,       {},      0,       0,       {},      0, {},
                          {}, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0};
// Print, event and xlog calls go through this pointer, while registration and mask changes work on
// dbgDriverHandle itself. A null here silences the output.
DbgHandle* dbgCurrentHandle = &dbgDriverHandle;

// Lets dbgMaintEntry be called without a null test before a connection; its address also serves as
// the "not connected" mark.
void dbgNullRegister(const char*, ...) {}

DbgRegisterEntry dbgMaintEntry = dbgNullRegister;

namespace {

constexpr uint32_t kAllAccess = 0x1F01FF;

// The maintenance driver keeps the address of its registration function in
// the first word of its device extension.
DbgRegisterEntry openMaintEntry() {
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* dev = nullptr;
    if (IoGetDeviceObjectPointer(kQalvernDeviceName, kAllAccess, &file, &dev) != STATUS_SUCCESS || !dev)
        return nullptr;
    // The successful lookup left a reference on the file object; it is given back here, before the
    // extension is examined, so both outcomes below are covered.
    if (file) ObDereferenceObject(file);
    if (!dev->DeviceExtension) return nullptr;
    DbgRegisterEntry entry = nullptr;
    std::memcpy(&entry, dev->DeviceExtension, sizeof entry);
    return entry;
}

// Cuts the text to room - 1 characters and zeroes the rest, so the field stays terminated; null
// gives an empty text. room must be at least 1, or room - 1 wraps.
void copyText(char* dst, size_t room, const char* src) {
    std::memset(dst, 0, room);
    if (!src) return;
    size_t n = strnlen(src, room - 1);
    std::memcpy(dst, src, n);
}

DbgDeregisterEntry oldDeregisterEntry(const DbgHandle& h) {
    DbgDeregisterEntry e = nullptr;
    std::memcpy(&e, reinterpret_cast<const uint8_t*>(&h) + kDbgHandleOldDeregisterOffset, sizeof e);
    return e;
}

// Hands an argument list that the caller builds here to a print entry.
void callPrint(DbgPrintEntry entry, uint16_t id, uint32_t dbgClass, const char* format, ...) {
    va_list args;
    va_start(args, format);
    entry(id, dbgClass, format, args);
    va_end(args);
}

// Before registration dbg_prt is empty and the text is dropped. The mask is not tested here; the
// class goes along to the entry.
void vprint(uint32_t dbgClass, const char* format, va_list args) {
    DbgHandle* h = dbgCurrentHandle;
    if (!h || !h->dbg_prt) return;
    h->dbg_prt(h->id, dbgClass, format, args);
}

// A block of bytes: the pointer travels as the format, the length as its one argument.
void printBlock(uint32_t dbgClass, const void* data, uint32_t length) {
    DbgHandle* h = dbgCurrentHandle;
    if (!h || !h->dbg_prt) return;
    callPrint(h->dbg_prt, h->id, dbgClass, static_cast<const char*>(data), length);
}

} // namespace

// True once an entry was found, even if the registration that followed yielded no print entry.
bool dbgIsConnected() {
    return dbgMaintEntry != dbgNullRegister;
}

void dbgConnect(const char* driverName, const char* versionText) {
    if (dbgMaintEntry != dbgNullRegister) return;
    DbgRegisterEntry entry = openMaintEntry();
    if (!entry) return;
    // Must be set before dbgRegister, which calls through it. When no entry was found it stays
    // unset, so a later dbgConnect tries again.
    dbgMaintEntry = entry;
    dbgRegister(driverName, versionText, kDbgRegisterMask);
}

int dbgRegister(const char* driverName, const char* versionText, uint32_t mask) {
    DbgHandle& h = dbgDriverHandle;
    // An earlier registration is ended first, because the memset wipes the dbg_end pointer needed
    // for that.
    if (h.dbg_end) h.dbg_end(&h);
    std::memset(&h, 0, sizeof h);
    h.dbgMask = mask | kDbgAlwaysMask;
    h.interfaceVersion = 1;
    h.id = 0xFFFF;
    copyText(h.drvName, sizeof h.drvName, driverName);
    copyText(h.drvTag, sizeof h.drvTag, versionText);
    // The marker takes the place of a format and the handle's address follows as argument; the
    // entries filled in there are examined next.
    dbgMaintEntry(kDbgRegisterMarker, &h);
    if (h.dbg_prt) return 1;
    DbgDeregisterEntry oldEnd = oldDeregisterEntry(h);
    if ((h.dbg_end || oldEnd) && (h.oldWord1 || h.oldWord2)) {
        // A maintenance driver that knows only the old interface: say so
        // through its own entry, end the registration and stay silent.
        dbgMaintEntry("%s: Cannot log to old maint driver !", h.drvName);
        // Replaces dbg_end even when the old entry is null; then no end call is made and the
        // handle is just cleared.
        h.dbg_end = oldEnd;
        if (h.dbg_end) h.dbg_end(&h);
        std::memset(&h, 0, sizeof h);
    }
    return 0;
}

// The entry is reset first, so direct calls through it do nothing from here on. dbg_end still
// needs the filled handle, hence the memset comes last.
void dbgDeregister() {
    DbgHandle& h = dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    if (h.dbg_end) h.dbg_end(&h);
    std::memset(&h, 0, sizeof h);
}

// Looks the entry up without storing it, so the connection state does not change.
DbgRegisterEntry dbgGetMaintInterface() {
    return openMaintEntry();
}

// The bits of kDbgAlwaysMask cannot be switched off.
void dbgSetMask(uint32_t mask) {
    dbgDriverHandle.dbgMask = mask | kDbgAlwaysMask;
}

// A variadic function cannot pass its "..." on, so each print function builds a va_list for
// vprint.
#define DBG_DEFINE_PRINT(name, cls)                                                                          \
    void name(const char* format, ...) {                                                                     \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        vprint(cls, format, args);                                                                           \
        va_end(args);                                                                                        \
    }

// The class is the decimal number in the name plus one, shifted left by 8: dbgPrint12 gives 13, or
// 0xD00. The block printers 05 and 13 below follow the same rule.
DBG_DEFINE_PRINT(dbgPrint00, 0x100)
DBG_DEFINE_PRINT(dbgPrint01, 0x200)
DBG_DEFINE_PRINT(dbgPrint02, 0x300)
DBG_DEFINE_PRINT(dbgPrint03, 0x400)
DBG_DEFINE_PRINT(dbgPrint08, 0x900)
DBG_DEFINE_PRINT(dbgPrint09, 0xA00)
DBG_DEFINE_PRINT(dbgPrint10, 0xB00)
DBG_DEFINE_PRINT(dbgPrint11, 0xC00)
DBG_DEFINE_PRINT(dbgPrint12, 0xD00)
DBG_DEFINE_PRINT(dbgPrint16, 0x1100)
DBG_DEFINE_PRINT(dbgPrint17, 0x1200)
DBG_DEFINE_PRINT(dbgPrint18, 0x1300)
DBG_DEFINE_PRINT(dbgPrint19, 0x1400)
DBG_DEFINE_PRINT(dbgPrint20, 0x1500)
DBG_DEFINE_PRINT(dbgPrint21, 0x1600)
DBG_DEFINE_PRINT(dbgPrint24, 0x1900)
DBG_DEFINE_PRINT(dbgPrint25, 0x1A00)
DBG_DEFINE_PRINT(dbgPrint26, 0x1B00)
DBG_DEFINE_PRINT(dbgPrint27, 0x1C00)

void dbgPrint05(const void* data, uint32_t length) {
    printBlock(0x600, data, length);
}
void dbgPrint13(const void* data, uint32_t length) {
    printBlock(0xE00, data, length);
}

void dbgEvent(uint32_t code, ...) {
    DbgHandle* h = dbgCurrentHandle;
    if (!h || !h->dbg_ev) return;
    va_list strings;
    va_start(strings, code);
    h->dbg_ev(h->id, code, strings);
    va_end(strings);
}

void dbgXlog(const char* format, ...) {
    DbgHandle* h = dbgCurrentHandle;
    if (!h || !h->dbg_end) return;
    // Either entry will do; dbg_irq is preferred below, and dbg_old receives no class.
    if (!h->dbg_irq && !h->dbg_old) return;
    if (!((h->dbgMask >> DBG_BIT_s) & 1u)) return;
    if (!format) return;
    va_list args;
    va_start(args, format);
    // An empty but non-null format selects the record class instead of the text class.
    if (h->dbg_irq)
        h->dbg_irq(h->id, format[0] ? kDbgXlogTextClass : kDbgXlogRecordClass, format, args);
    else
        h->dbg_old(h->id, format, args);
    va_end(args);
}
