// Kernel services of the port driver.
#include "portdriver/sys_srv.h"

#include "platform/serial_devices.h"
#include "portdriver/trace.h"

#include <cstring>

// ---- timers ------------------------------------------------------------------------------

namespace {

// Wraps kernel timers, spin locks, DPCs, events, time, registry reads and pool memory behind small
// routines that take plain C types and ANSI names. A NamedTimer's flag and kernel timer are
// changed under its own T_LOCK, and expiry passes through sysTimerDpc, which clears the flag
// before it calls the owner's routine. Registry reads share one path: wideName converts the name,
// queryValue fetches and checks the type, fits checks the room, and the RegGet functions convert
// or copy the data. Timers, locks and DPCs must pass through their init function before any other
// call on them.
void tlockAcquire(NamedTimer* t, KIRQL* old, bool atDpc) {
    PT(10, "[%s] T_LOCK: ??? %s", t->owner, t->name);
    if (atDpc)
        KeAcquireSpinLockAtDpcLevel(&t->lock);
    else
        KeAcquireSpinLock(&t->lock, old);
    PT(10, "[%s] T_LOCK: +++ %s", t->owner, t->name);
}

// Callers trace and release in the mirror order of tlockAcquire. The atDpc value must match the
// one used to acquire, because only the other form restores an IRQL; with atDpc set, old is
// ignored.
void tlockRelease(NamedTimer* t, KIRQL old, bool atDpc) {
    PT(10, "[%s] T_LOCK: --- %s", t->owner, t->name);
    if (atDpc)
        KeReleaseSpinLockFromDpcLevel(&t->lock);
    else
        KeReleaseSpinLock(&t->lock, old);
}

// Runs at DISPATCH_LEVEL, so the lock is taken in its AtDpc form and no IRQL needs saving. context
// is the NamedTimer that sysTimerInit gave to KeInitializeDpc.
void sysTimerDpc(KDPC*, void* context, void*, void*) {
    auto* t = static_cast<NamedTimer*>(context);
    tlockAcquire(t, nullptr, true);
    t->running = 0;
    tlockRelease(t, 0, true);
    // The routine is called after T_LOCK is released and running is cleared. It may therefore
    // start or stop this same timer; with the lock still held, sysTimerStart would spin on it
    // forever.
    t->routine(t->context);
}

} // namespace

// Keeps only the pointers to name and owner, so both strings must outlive the timer. The
// NamedTimer itself must stay at its address, since the DPC holds a pointer to it.
void sysTimerInit(NamedTimer* t, NamedTimerRoutine routine, void* context, const char* name, const char* owner) {
    KeInitializeTimer(&t->timer);
    KeInitializeDpc(&t->dpc, sysTimerDpc, t);
    t->running = 0;
    KeInitializeSpinLock(&t->lock);
    t->routine = routine;
    t->context = context;
    t->name = name;
    t->owner = owner;
}

// Arms the timer once; there is no period, so a repeating timer has to be started again from its
// routine. Starting a timer that is already pending replaces its due time, because KeSetTimer
// cancels the earlier setting. The result is always 1.
int sysTimerStart(NamedTimer* t, uint32_t ms) {
    KIRQL old = 0;
    tlockAcquire(t, &old, false);
    // Set under the same lock that sysTimerDpc takes to clear it. Even with a delay of 0 ms, the
    // clearing therefore comes after this line.
    t->running = 1;
    // The product is taken in 64 bits: a delay of more than 214,748 ms must
    // not wrap into an absolute time in the past.
    KeSetTimer(&t->timer, sysRelativeDue(ms), &t->dpc);
    tlockRelease(t, old, false);
    return 1;
}

int sysTimerRestart(NamedTimer* t, uint32_t ms) {
    return sysTimerStart(t, ms);
}

// Returns 1 if the timer was still pending, 0 if it had expired or was not started. KeCancelTimer
// does not take back a DPC that is already queued, so after a 0 the routine may still run.
int sysTimerStop(NamedTimer* t) {
    KIRQL old = 0;
    tlockAcquire(t, &old, false);
    int pending = KeCancelTimer(&t->timer) ? 1 : 0;
    t->running = 0;
    tlockRelease(t, old, false);
    return pending;
}

// Gives the state at the moment the lock was held; it may have changed by the time the caller
// looks at the result.
int sysTimerRunning(NamedTimer* t) {
    KIRQL old = 0;
    tlockAcquire(t, &old, false);
    int running = t->running;
    tlockRelease(t, old, false);
    return running;
}

// ---- locks -------------------------------------------------------------------------------

void sysQLockInit(QLock* l, const char* name) {
    l->holds = 0;
    KeInitializeSpinLock(&l->lock);
    l->savedIrql = 0;
    l->name = name;
}

// Not recursive: a second acquire by the holder spins forever. The holder runs at DISPATCH_LEVEL
// until sysQLockRelease.
void sysQLockAcquire(QLock* l) {
    PT(10, "Q_LOCK: ??? %s", l->name);
    KIRQL old = 0;
    // The old IRQL goes into a local first and into the lock only once it is owned. A waiter
    // writing savedIrql directly could overwrite the value the present holder needs for its
    // release.
    KeAcquireSpinLock(&l->lock, &old);
    ++l->holds;
    l->savedIrql = old;
    PT(10, "Q_LOCK: +++ %s %d", l->name, int(l->holds));
}

void sysQLockRelease(QLock* l) {
    PT(10, "Q_LOCK: --- %s %d", l->name, int(l->holds));
    // A release without a matching acquire ends in a bug check. The count then stays at 0 instead
    // of wrapping to 0xFFFFFFFF.
    if (l->holds == 0) {
        KeBugCheckEx(kBugCheckSpinLockNotOwned, 0x32, KeGetCurrentIrql(), reinterpret_cast<uintptr_t>(&l->lock), 0);
        return;
    }
    // Counted down before the spin lock is let go, because holds is protected by that lock.
    --l->holds;
    KeReleaseSpinLock(&l->lock, l->savedIrql);
}

// ---- deferred calls and events -------------------------------------------------------------

namespace {
// Adapts the kernel's DPC signature to SysDpcRoutine, handing the routine its own context and the
// SysDpc it was queued through.
void sysDpcRoutine(KDPC*, void* context, void* arg1, void* arg2) {
    auto* d = static_cast<SysDpc*>(context);
    d->routine(d->context, d, arg1, arg2);
}
} // namespace

void sysDpcInit(SysDpc* d, SysDpcRoutine routine, void* context) {
    d->routine = routine;
    d->context = context;
    KeInitializeDpc(&d->dpc, sysDpcRoutine, d);
}

// Returns 1 if the DPC was queued and -1 if it was already in a queue; in that case the routine
// runs once for both requests.
int sysDpcQueue(SysDpc* d) {
    KIRQL old = 0;
    // At DISPATCH_LEVEL this processor does not drain its DPC queue, so a DPC queued to it cannot
    // start before KeLowerIrql.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    int inserted = KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
    KeLowerIrql(old);
    return inserted ? 1 : -1;
}

// Returns 1 if the DPC was taken out of the queue before it ran, 0 if it was not queued. A 0 does
// not say that a running routine has finished.
int sysDpcRemove(SysDpc* d) {
    return KeRemoveQueueDpc(&d->dpc) ? 1 : 0;
}

// The event starts unsignalled, so a wait before the first sysEventSet blocks.
void sysEventInit(KEVENT* e) {
    KeInitializeEvent(e, 1, 0);
}
void sysEventSet(KEVENT* e) {
    KeSetEvent(e);
}
void sysEventClear(KEVENT* e) {
    KeResetEvent(e);
}
// Waits without a time limit; only a signal ends it.
void sysEventWait(KEVENT* e) {
    KeWaitForSingleObject(e, nullptr);
}

// ---- time --------------------------------------------------------------------------------

void sysLocalTime(SysTimeFields* t) {
    uint64_t now = 0;
    KeQuerySystemTime(&now); // the machines keep local time as system time
    // System time counts 100 ns units since 1601-01-01, so 10,000 of them make a millisecond.
    uint64_t ms = now / 10000;
    int64_t days = int64_t(ms / 86400000);
    uint64_t rest = ms % 86400000;
    t->hour = int16_t(rest / 3600000);
    t->minute = int16_t(rest / 60000 % 60);
    t->second = int16_t(rest / 1000 % 60);
    t->milliseconds = int16_t(rest % 1000);
    t->weekday = int16_t((days + 1) % 7); // 1601-01-01 was a Monday
    // Civil date from days since 1601-01-01 (shifted to the 0000-03-01 era).
    int64_t z = days + 584694; // days from 0000-03-01 (1601-01-01 is day 584694)
    // An era is 400 years or 146,097 days, after which the Gregorian calendar repeats. Day 0 of
    // system time gives z = 584694, era 4 and day of era 306.
    int64_t era = z / 146097;
    int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. Day 1460 is the 29 February that ends the
    // fourth year: (1460 - 1) / 365 gives year 3, where a plain division would give 4.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, which puts the leap day at the end of the year. Day of year
    // 306 gives mp = 10 and d = 1, which is 1 January.
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year that began before them, hence the 1
    // added: era 4 and yoe 0 give 1600, and month 1 makes it 1601.
    int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    t->year = int16_t(y);
    t->month = int16_t(m);
    t->day = int16_t(d);
}

// Interrupt time counts from system start and does not jump when the clock is set, so differences
// of two results are usable as intervals.
uint64_t sysTickMs() {
    return KeQueryInterruptTime() / 10000;
}

// ---- text --------------------------------------------------------------------------------

int sysUnicodeToAnsi(char* buffer, uint32_t size, const char16_t* wide, uint32_t byteLength, const char* caller) {
    // Results are -2 for no room, -1 for any other conversion failure, otherwise the number of
    // characters before the terminator.
    if (!buffer || size == 0) return -2;
    // The string's lengths are 16-bit fields, so a longer input is cut to 0xFFFE bytes, an even
    // number that keeps whole UTF-16 units.
    UNICODE_STRING u{uint16_t(byteLength > 0xFFFE ? 0xFFFE : byteLength), uint16_t(byteLength > 0xFFFE ? 0xFFFE : byteLength),
                     const_cast<char16_t*>(wide)};
    ANSI_STRING a{0, uint16_t(size > 0xFFFF ? 0xFFFF : size), buffer};
    NTSTATUS st = RtlUnicodeStringToAnsiString(&a, &u, 0);
    if (st == STATUS_BUFFER_OVERFLOW) return -2;
    if (st != STATUS_SUCCESS) {
        PT(2, "%s: RtlUnicodeStringToAnsiString() ==> 0x%x", caller, st);
        return -1;
    }
    uint32_t n = a.Length;
    // Keeps the last byte for the terminator: 4 converted characters in a buffer of 4 come back as
    // 3.
    if (n >= size) n = size - 1;
    buffer[n] = 0;
    return int(n);
}

// Returns the length in bytes, not characters, without the terminator: "COM3" gives 8. A null text
// with a usable buffer counts as empty, and every failure gives -1.
int sysAnsiToUnicode(char16_t* buffer, uint32_t byteSize, const char* text, const char* caller) {
    size_t len = text ? std::strlen(text) : 0;
    NTSTATUS st = STATUS_INVALID_PARAMETER;
    UNICODE_STRING u{0, 0, buffer};
    if (buffer && byteSize >= 2 && len <= 0xFFFF) {
        // Two bytes are held back for the terminator written below. A 128-byte buffer therefore
        // takes at most 63 UTF-16 units.
        u.MaximumLength = uint16_t(byteSize - 2 > 0xFFFE ? 0xFFFE : byteSize - 2);
        ANSI_STRING a{uint16_t(len), uint16_t(len), const_cast<char*>(text)};
        st = RtlAnsiStringToUnicodeString(&u, &a, 0);
    }
    if (st != STATUS_SUCCESS) {
        PT(1, "%s: RtlAnsiStringToUnicodeString(%s) ==> 0x%x", caller, text ? text : "", st);
        return -1;
    }
    buffer[u.Length / 2] = 0;
    return u.Length;
}

// ---- registry ------------------------------------------------------------------------------

namespace {

// A UNICODE_STRING over a converted name.
struct WideName {
    char16_t text[64];
    UNICODE_STRING u;
};

// Fills w so that w.u points into w.text. A WideName must therefore not be copied or go out of
// scope while its string is in use. Names of more than 63 units are refused.
bool wideName(WideName& w, const char* name, const char* caller) {
    int n = sysAnsiToUnicode(w.text, sizeof w.text, name, caller);
    if (n < 0) return false;
    w.u = UNICODE_STRING{uint16_t(n), uint16_t(sizeof w.text), w.text};
    return true;
}

// Room for the longest value the driver takes whole (a binding's MSN list of
// 480 characters, in UTF-16) behind the partial information's header.
constexpr uint32_t kQueryArea = 1024;
constexpr uint32_t kPartialData = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
static_assert(kQueryArea - kPartialData >= 2 * 480);

bool isText(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Steps 1 to 3 of every value read: the partial information of a value of the
// requested type, or the result to give (reportMissing decides about a
// missing one).
struct Query {
    alignas(8) uint8_t area[kQueryArea];
    bool cut = false; // longer than the area: its type and length only
    const KEY_VALUE_PARTIAL_INFORMATION* info() const {
        return reinterpret_cast<const KEY_VALUE_PARTIAL_INFORMATION*>(area);
    }
    const uint8_t* data() const { return area + kPartialData; }
};

enum class QueryResult { Ok, Missing, Failed };

// Reads a value into q and checks its type. With reportMissing false, any failing status from
// ZwQueryValueKey counts as Missing and is not traced, not just an absent value.
QueryResult queryValue(HANDLE key, const char* name, uint32_t type, Query& q, bool reportMissing) {
    WideName w;
    if (!wideName(w, name, "RegGetVal")) return QueryResult::Failed;
    uint32_t got = 0;
    NTSTATUS st = ZwQueryValueKey(key, &w.u, KeyValuePartialInformation, q.area, kQueryArea, &got);
    // A value too long for the area still tells its type and length: it is
    // refused as too long, not taken for a missing one.
    q.cut = st == STATUS_BUFFER_OVERFLOW && got >= kQueryArea;
    if (st != STATUS_SUCCESS && !q.cut) {
        if (!reportMissing) return QueryResult::Missing;
        PT(1, "RegGetVal: ZwQueryValueKey(%s) ==> 0x%x", name, st);
        return QueryResult::Failed;
    }
    // Also valid for a cut value, whose header was filled in; the cut itself is left for fits or a
    // length check to refuse.
    if (q.info()->Type != type) {
        PT(1, "RegGetVal: %s ==> type mismatch (0x%x != 0x%x)", name, type, q.info()->Type);
        return QueryResult::Failed;
    }
    return QueryResult::Ok;
}

// Byte length of a text value to convert: the data without the terminator of
// a single string (a list keeps its inner terminators).
uint32_t textBytes(const Query& q, uint32_t type) {
    // An odd trailing byte is dropped, so that only whole UTF-16 units are converted.
    uint32_t n = q.info()->DataLength & ~1u;
    if (type != REG_MULTI_SZ) {
        const uint8_t* d = q.data();
        while (n >= 2 && d[n - 2] == 0 && d[n - 1] == 0) n -= 2;
    }
    return n;
}

const char16_t* textData(const Query& q) {
    return reinterpret_cast<const char16_t*>(q.data());
}

// Step 4: the value was read whole and fits the caller's size.
bool fits(const Query& q, const char* name, uint32_t size, uint32_t needed) {
    // A cut value is refused however large the caller's buffer is, because q.area holds only its
    // beginning.
    if (size >= needed && !q.cut) return true;
    PT(1, "RegGetVal: %s ==> value too long (%d < %d)", name, int(size), int(needed));
    return false;
}

} // namespace

// Opens the key for reading and returns nullptr on any failure. The caller closes the handle with
// sysRegClose, which accepts nullptr. A path may have up to 159 UTF-16 units.
HANDLE sysRegOpen(const char* path) {
    char16_t wide[160];
    int n = sysAnsiToUnicode(wide, sizeof wide, path, "RegOpen");
    if (n < 0) {
        PT(0, "sysRegOpen: failure by ANSI -> UNICODE");
        return nullptr;
    }
    UNICODE_STRING u{uint16_t(n), uint16_t(sizeof wide), wide};
    HANDLE key = nullptr;
    NTSTATUS st = ZwOpenKey(&key, KEY_READ, &u);
    if (st != STATUS_SUCCESS) {
        PT(2, "RegOpen: ZwOpenKey(%s) ==> 0x%x", path, st);
        return nullptr;
    }
    PT(3, "RegOpen: ZwOpenKey(%s) --> OK", path);
    return key;
}

void sysRegClose(HANDLE key) {
    if (key) ZwClose(key);
}

// Returns the length of the subkey's name, -1 after the last subkey, -2 when the name does not fit
// and -3 for other failures. A caller can count index up from 0 until it gets -1.
int RegEnum(HANDLE key, uint32_t index, char* buffer, uint32_t size) {
    alignas(8) uint8_t area[kQueryArea];
    uint32_t got = 0;
    NTSTATUS st = ZwEnumerateKey(key, index, KeyBasicInformation, area, sizeof area, &got);
    if (st == STATUS_NO_MORE_ENTRIES) return -1;
    if (st == STATUS_BUFFER_OVERFLOW) {
        PT(2, "RegEnum: buffer too small");
        return -2;
    }
    if (st != STATUS_SUCCESS) {
        PT(2, "RegEnum: failed 0x%08x", st);
        return -3;
    }
    auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(area);
    // A name that does not fit with its terminator is not cut: it does not fit.
    if (info->NameLength / 2 >= size) return -2;
    int n = sysUnicodeToAnsi(buffer, size, info->Name, info->NameLength, "RegEnum");
    if (n == -2) return -2;
    return n < 0 ? -3 : n;
}

// Returns the characters or bytes stored, 0 for a missing value when reportMissing is 0, and a
// negative number on failure. An empty text also gives 0, so 0 alone does not tell the two apart.
int RegGetVal(HANDLE key, const char* name, uint32_t type, void* buffer, uint32_t size, int reportMissing) {
    Query q;
    switch (queryValue(key, name, type, q, reportMissing != 0)) {
    case QueryResult::Missing: return 0;
    case QueryResult::Failed: return -1;
    case QueryResult::Ok: break;
    }
    uint32_t length = q.info()->DataLength;
    // For text, the room is counted from the stored length with one more for a terminator. "COM3"
    // stored with its own terminator has 10 bytes and needs a size of 6, though 4 characters are
    // returned.
    uint32_t needed = isText(type) ? length / 2 + 1 : length;
    if (!fits(q, name, size, needed)) return -1;
    if (isText(type)) {
        int n = sysUnicodeToAnsi(static_cast<char*>(buffer), size, textData(q), textBytes(q, type), "RegGetVal");
        PT(8, "RegGetVal: %s --> %s", name, n < 1 ? "<null>" : static_cast<char*>(buffer));
        return n;
    }
    if (type == REG_DWORD && length == 4) {
        uint32_t v = 0;
        std::memcpy(&v, q.data(), 4);
        PT(8, "RegGetVal: %s --> 0x%08x", name, v);
    } else {
        PT(8, "RegGetVal: %s --> OK", name);
    }
    std::memcpy(buffer, q.data(), length);
    return int(length);
}

// Unlike RegGetVal, a missing value, a wrong type and a value too long all leave an empty string
// and return 0, so a non-empty buffer is terminated in every case.
int RegGetString(HANDLE key, const char* name, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    Query q;
    int n = 0;
    if (queryValue(key, name, REG_SZ, q, false) == QueryResult::Ok) {
        if (fits(q, name, size, q.info()->DataLength / 2 + 1)) {
            n = sysUnicodeToAnsi(buffer, size, textData(q), textBytes(q, REG_SZ), "RegGetVal");
            PT(8, "RegGetVal: %s --> %s", name, n < 1 ? "<null>" : buffer);
        }
    }
    if (n > 0) return n;
    buffer[0] = 0;
    return 0;
}

// The returned length includes the terminators between the strings, so the list must be walked by
// its inner zeros and not measured with sysStrLen.
int RegGetMultiString(HANDLE key, const char* name, char* buffer, uint32_t size) {
    if (!buffer || size == 0) return 0;
    int n = RegGetVal(key, name, REG_MULTI_SZ, buffer, size, 0);
    if (n > 0) return n;
    buffer[0] = 0;
    return 0;
}

// Returns the bytes copied, or 0 with the variable untouched, so a caller can put its default
// there first.
int RegGetDword(HANDLE key, const char* name, uint32_t* variable) {
    Query q;
    if (queryValue(key, name, REG_DWORD, q, false) != QueryResult::Ok) return 0;
    uint32_t length = q.info()->DataLength;
    if (length > 4) {
        PT(1, "RegGetVal: %s ==> value too long (%d < %d)", name, 4, int(length));
        return 0;
    }
    uint32_t v = 0;
    std::memcpy(&v, q.data(), length);
    PT(8, "RegGetVal: %s --> 0x%08x", name, v);
    // Copies just the stored bytes; a value shorter than 4 bytes leaves the remaining bytes of the
    // variable as they were.
    std::memcpy(variable, q.data(), length);
    return int(length);
}

// ---- memory ------------------------------------------------------------------------------

void* sysAlloc(uint32_t size, void** block) {
    // The block is zeroed, and the pointer is given both as the result and through block; both are
    // null when the pool has no room.
    void* p = ExAllocatePoolWithTag(0, size, kSysPortPoolTag);
    if (p) std::memset(p, 0, size);
    *block = p;
    return p;
}

// Frees the old block before allocating, so its contents are not carried over. If the allocation
// fails, the old block is gone and *block is null.
void* sysRealloc(uint32_t size, void** block) {
    if (*block) sysFree(*block);
    *block = nullptr;
    return sysAlloc(size, block);
}

void sysFree(void* block) {
    if (block) ExFreePool(block);
}

// ---- memory and text routines --------------------------------------------------------------

void* sysMemCpy(void* dst, const void* src, size_t n) {
    // A length of 0 never reaches memcpy, so the pointers may then be null; the other memory
    // routines keep the same rule.
    return n ? std::memcpy(dst, src, n) : dst;
}
void* sysMemSet(void* dst, int value, size_t n) {
    return n ? std::memset(dst, value, n) : dst;
}
void sysMemZero(void* dst, size_t n) {
    if (n) std::memset(dst, 0, n);
}
// Tells only equal (0) from different (1); it gives no order.
int sysMemCmp(const void* a, const void* b, size_t n) {
    return n && std::memcmp(a, b, n) != 0 ? 1 : 0;
}
size_t sysStrLen(const char* s) {
    return std::strlen(s);
}
char* sysStrCpy(char* dst, const char* src) {
    return std::strcpy(dst, src);
}
char* sysStrChr(const char* s, int c) {
    return const_cast<char*>(std::strchr(s, c));
}
char* sysStrPbrk(const char* s, const char* set) {
    if (!s || !*s) return nullptr;
    return const_cast<char*>(std::strpbrk(s, set));
}
int sysStrCmp(const char* a, const char* b) {
    int r = std::strcmp(a, b); // compares as unsigned bytes
    // Reduces strcmp's result to -1, 0 or 1, so callers may compare with exact values.
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

namespace {
// Folds ASCII letters only and ignores the locale; bytes above 0x7F stay as they are.
char foldAZ(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}
} // namespace

// Returns 0 for equal and 1 for different, so it cannot be used for sorting.
int sysStrICmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        if (foldAZ(*a) != foldAZ(*b)) return 1;
        if (!*a) return 0;
    }
}

// Compares at most n characters and stops at a common terminator; n = 0 counts as equal.
int sysStrNICmp(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (foldAZ(a[i]) != foldAZ(b[i])) return 1;
        if (!a[i]) return 0;
    }
    return 0;
}

int32_t sysAtoi(const char* s) {
    // Signs, leading spaces and an empty string are refused here, as the first character must be a
    // digit.
    if (!s || *s < '0' || *s > '9') return -1;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v stays far below the 64-bit limit however long the digit
        // string is.
        if (v > INT32_MAX) return -1; // does not fit: not a number
    }
    // Anything after the digits makes the whole text invalid: "12" gives 12, "12x" gives -1.
    return *s ? -1 : int32_t(v);
}

void sysStrNCpyZ(char* dst, const char* src, size_t size) {
    if (!size) return;
    // strnlen reads at most size - 1 characters, so a longer src is cut without being scanned to
    // its end. A null src gives an empty string.
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n) std::memcpy(dst, src, n);
    dst[n] = 0;
}

void sysStrLowerZ(char* dst, const char* src, size_t size) {
    if (!size) return;
    size_t i = 0;
    for (; src && src[i] && i + 1 < size; ++i) dst[i] = foldAZ(src[i]);
    dst[i] = 0;
}
