// Framework primitives of a miniport over the kernel stand-in and the machine.
#include "platform/ndis.h"
#include "platform/internal.h"
#include "platform/machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <list>
#include <string>

using namespace platform;

namespace platform {
// Finds the region an access falls in; regionChecked tries the shared memory when this gives null.
MemoryRegion* regionForAccess(const volatile void* p);
}

namespace {

// Marks at the start of handles and in work items. They are compared before the object is used, so
// that a wrong pointer is reported and the call refused.
constexpr uint32_t kConfigMagic = 0x4e434647; // 'NCFG'
constexpr uint32_t kFileMagic = 0x4e46494c;   // 'NFIL'
constexpr uint32_t kWorkMagic = 0x4e574b49;   // 'NWKI'

// One open registry key together with all that was handed out from it. Parameters, strings and
// blobs sit in lists because their elements do not move when more are added, so pointers given to
// the driver hold until the handle is closed.
struct ConfigHandle {
    uint32_t magic;
    Machine* machine;
    Registry::Key* key;
    ConfigHandle* parent;
    std::list<NDIS_CONFIGURATION_PARAMETER> params;
    std::list<std::u16string> strings;
    std::list<std::vector<uint8_t>> blobs;
    std::list<ConfigHandle*> children;
};

// Turns a driver's handle into the object. A null or foreign handle is reported under the caller's
// name and gives null, on which the callers return with their failure result.
ConfigHandle* configFrom(NDIS_HANDLE h, const char* fn) {
    auto* c = static_cast<ConfigHandle*>(h);
    if (!c || c->magic != kConfigMagic) {
        verifierFail("ndis", "%s with an invalid configuration handle %p", fn, h);
        return nullptr;
    }
    return c;
}

// Length counts bytes, so it is halved to get characters. Conversion stops at a NUL inside that
// length, and characters from 0x80 up become '?'. A null string or buffer gives an empty name.
std::string narrow(const NDIS_STRING* s) {
    std::string out;
    if (!s || !s->Buffer) return out;
    for (size_t i = 0; i < s->Length / 2u; ++i) {
        char16_t c = s->Buffer[i];
        if (c == 0) break;
        out += c < 0x80 ? char(c) : '?';
    }
    return out;
}

// An open file. mapped is null while there is no mapping, and length is the size found at open,
// which mapping and unmapping both use.
struct FileRecord {
    uint32_t magic;
    int fd;
    uint32_t length;
    void* mapped;
    std::string name;
};

// Frees the children first, so closing a key also ends the handles opened below it. It does not
// unlink c from its own parent; NdisCloseConfiguration does that beforehand.
void closeConfig(ConfigHandle* c) {
    for (auto* child : c->children) closeConfig(child);
    c->magic = 0;
    delete c;
}

} // namespace

extern "C" {

// ---- memory ------------------------------------------------------------------------

NDIS_STATUS NdisAllocateMemoryWithTag(void** va, uint32_t length, uint32_t tag) {
    if (!va) return NDIS_STATUS_FAILURE;
    *va = ExAllocatePoolWithTag(0, length, tag);
    // A failed allocation leaves a null in *va as well as returning the status.
    return *va ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

// Length and flags are not needed; the pool is given the pointer alone.
void NdisFreeMemory(void* va, uint32_t, uint32_t) { ExFreePool(va); }
void NdisZeroMemory(void* p, size_t len) { std::memset(p, 0, len); }
void NdisMoveMemory(void* dst, const void* src, size_t len) { std::memmove(dst, src, len); }

// ---- timers ---------------------------------------------------------------------------

static void miniportTimerDpc(KDPC*, void* context, void*, void*) {
    // The DPC's context is the timer structure itself, from which the driver's function and its
    // context are taken. The other three arguments are passed as null.
    auto* t = static_cast<NDIS_MINIPORT_TIMER*>(context);
    t->function(nullptr, t->context, nullptr, nullptr);
}

void NdisMInitializeTimer(NDIS_MINIPORT_TIMER* timer, NDIS_HANDLE miniport, PNDIS_TIMER_FUNCTION function,
                          void* context) {
    KeInitializeTimer(&timer->timer);
    // The DPC keeps a pointer to the timer structure, so the structure must stay where it is while
    // the timer can fire.
    KeInitializeDpc(&timer->dpc, miniportTimerDpc, timer);
    timer->function = function;
    timer->context = context;
    timer->miniport = miniport;
}

void NdisMSetTimer(NDIS_MINIPORT_TIMER* timer, uint32_t ms) {
    // Negative due times are relative and count in units of 100 ns, so 5 ms becomes -50000.
    // Widening to 64 bits before multiplying keeps large values from overflowing.
    setTimer(&timer->timer, -int64_t(ms) * 10000, 0, &timer->dpc);
}

void NdisMSetPeriodicTimer(NDIS_MINIPORT_TIMER* timer, uint32_t ms) {
    // The first expiry comes after ms and the period is ms again. A period of 0 would mean a timer
    // that fires once, so it is raised to 1.
    setTimer(&timer->timer, -int64_t(ms) * 10000, int32_t(ms ? ms : 1), &timer->dpc);
}

void NdisMCancelTimer(NDIS_MINIPORT_TIMER* timer, int* cancelled) {
    int c = KeCancelTimer(&timer->timer);
    // The result is optional: a caller that does not care passes null.
    if (cancelled) *cancelled = c;
}

// ---- spin locks ---------------------------------------------------------------------

void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock) {
    lock->spinLock.name = nullptr;
    KeInitializeSpinLock(&lock->spinLock);
    lock->oldIrql = PASSIVE_LEVEL;
}

void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock) {
    // A held lock is reported, but its mark is cleared all the same.
    if (lock->spinLock.owner) verifierFail("spin lock", "NdisFreeSpinLock of a held lock %p", (void*)lock);
    lock->spinLock.magic = 0;
}

void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock) {
    // The old level goes into a local first and is stored once the lock is held. Until then
    // oldIrql belongs to the present holder, whose release still needs it.
    KIRQL old;
    KeAcquireSpinLock(&lock->spinLock, &old);
    lock->oldIrql = old;
}

void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock) { KeReleaseSpinLock(&lock->spinLock, lock->oldIrql); }
// The Dpr pair leaves oldIrql alone and expects the caller to be at dispatch level already.
// Acquire and release must therefore come from the same pair, or the release would restore a stale
// level.
void NdisDprAcquireSpinLock(NDIS_SPIN_LOCK* lock) { KeAcquireSpinLockAtDpcLevel(&lock->spinLock); }
void NdisDprReleaseSpinLock(NDIS_SPIN_LOCK* lock) { KeReleaseSpinLockFromDpcLevel(&lock->spinLock); }

// ---- work items and events ---------------------------------------------------------------

void NdisInitializeWorkItem(NDIS_WORK_ITEM* item, NDIS_PROC routine, void* context) {
    // Must run before the first NdisScheduleWorkItem, which checks the mark set here. Running it
    // on a queued item would clear queued and so lose the guard against queueing it twice.
    item->Context = context;
    item->Routine = routine;
    item->magic = kWorkMagic;
    item->queued = 0;
    item->ticket = 0;
}

NDIS_STATUS NdisScheduleWorkItem(NDIS_WORK_ITEM* item) {
    if (!item || item->magic != kWorkMagic) {
        verifierFail("work item", "NdisScheduleWorkItem on an uninitialised item %p", (void*)item);
        return NDIS_STATUS_FAILURE;
    }
    // An item can be queued once at a time; a second request is reported and refused while the
    // first stays queued.
    if (item->queued) {
        verifierFail("work item", "work item %p scheduled again while queued", (void*)item);
        return NDIS_STATUS_FAILURE;
    }
    item->queued = 1;
    // The work is posted for the machine and image that are current now, not those current when it
    // runs.
    auto& ctx = current();
    auto& s = Scheduler::instance();
    item->ticket = s.postDriverWork(s.now(), ctx.machine, ctx.image, RunLevel::Passive, [item] {
        // Cleared before the routine is called, so that the routine may schedule the same item
        // again. Nothing touches the item after the routine, which may therefore also free it.
        item->queued = 0;
        item->ticket = 0;
        item->Routine(item, item->Context);
    }, "work item");
    return NDIS_STATUS_SUCCESS;
}

// The event starts out not signalled, so a wait blocks until NdisSetEvent.
void NdisInitializeEvent(NDIS_EVENT* ev) { KeInitializeEvent(&ev->event, 1, 0); }
void NdisSetEvent(NDIS_EVENT* ev) { KeSetEvent(&ev->event); }
void NdisResetEvent(NDIS_EVENT* ev) { KeResetEvent(&ev->event); }

int NdisWaitEvent(NDIS_EVENT* ev, uint32_t ms) {
    // Zero milliseconds means waiting without a limit, not polling. Otherwise a timeout gives a
    // status other than STATUS_SUCCESS, and so a return of 0.
    if (ms == 0) return KeWaitForSingleObject(&ev->event, nullptr) == STATUS_SUCCESS;
    int64_t t = -int64_t(ms) * 10000;
    return KeWaitForSingleObject(&ev->event, &t) == STATUS_SUCCESS;
}

void NdisMSleep(uint32_t microseconds) {
    // Ten units of 100 ns make a microsecond, and the minus sign makes the delay relative: 50
    // becomes -500.
    int64_t t = -int64_t(microseconds) * 10;
    KeDelayExecutionThread(&t);
}

void NdisStallExecution(uint32_t microseconds) { KeStallExecutionProcessor(microseconds); }
void NdisGetCurrentSystemTime(uint64_t* time) { KeQuerySystemTime(time); }

// ---- configuration --------------------------------------------------------------------

void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* handle, NDIS_HANDLE wrapperContext) {
    *status = NDIS_STATUS_FAILURE;
    *handle = nullptr;
    // Status and handle already hold the failure result here, so each early return below reports
    // failure without further work. The other configuration calls follow the same pattern.
    requirePassive("NdisOpenConfiguration");
    MiniportAdapter* a = adapterFromHandle(wrapperContext, "NdisOpenConfiguration");
    if (!a) return;
    Registry::Key* key = a->machine->registry().openKey(a->registryPath, false);
    if (!key) return;
    *handle = new ConfigHandle{kConfigMagic, a->machine, key, nullptr, {}, {}, {}, {}};
    *status = NDIS_STATUS_SUCCESS;
}

void NdisOpenConfigurationKeyByName(NDIS_STATUS* status, NDIS_HANDLE handle, const NDIS_STRING* name,
                                    NDIS_HANDLE* subKey) {
    *status = NDIS_STATUS_FAILURE;
    *subKey = nullptr;
    requirePassive("NdisOpenConfigurationKeyByName");
    ConfigHandle* c = configFrom(handle, "NdisOpenConfigurationKeyByName");
    if (!c) return;
    std::string n = narrow(name);
    if (n.empty()) return;
    // The name is looked up below the key of the given handle, and a missing key ends in failure.
    Registry::Key* k = c->machine->registry().subKey(c->key, n, false);
    if (!k) return;
    auto* child = new ConfigHandle{kConfigMagic, c->machine, k, c, {}, {}, {}, {}};
    // The parent keeps the child so that closing the parent frees it too; the child's own parent
    // pointer lets it be closed earlier.
    c->children.push_back(child);
    *subKey = child;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE handle) {
    ConfigHandle* c = configFrom(handle, "NdisCloseConfiguration");
    if (!c) return;
    if (c->parent) {
        // Without this the parent would keep a pointer to the freed child and free it again when
        // it is closed.
        c->parent->children.remove(c);
    }
    closeConfig(c);
}

// Reads one value and converts it to the type asked for where that is possible. The result is
// built in a local and added to the handle's list at the end, so a value that cannot be converted
// leaves no parameter behind.
void NdisReadConfiguration(NDIS_STATUS* status, NDIS_CONFIGURATION_PARAMETER** param, NDIS_HANDLE handle,
                           const NDIS_STRING* keyword, NDIS_PARAMETER_TYPE type) {
    *status = NDIS_STATUS_FAILURE;
    *param = nullptr;
    requirePassive("NdisReadConfiguration");
    ConfigHandle* c = configFrom(handle, "NdisReadConfiguration");
    if (!c) return;
    const RegValue* v = c->machine->registry().value(c->key, narrow(keyword));
    if (!v) return;
    NDIS_CONFIGURATION_PARAMETER p{};
    p.ParameterType = type;
    auto keepString = [&](const std::u16string& s, uint16_t lengthBytes) {
        // The parameter points into the copy owned by the handle. MaximumLength is two bytes more
        // than the length because the copy has a NUL after its text.
        c->strings.push_back(s);
        auto& kept = c->strings.back();
        p.ParameterData.StringData.Buffer = kept.data();
        p.ParameterData.StringData.Length = lengthBytes;
        p.ParameterData.StringData.MaximumLength = uint16_t(lengthBytes + 2);
    };
    auto widen = [](const std::string& s) {
        std::u16string w;
        // Going through unsigned char keeps bytes from 0x80 up positive: 0xE9 becomes 0x00E9 and
        // not 0xFFE9.
        for (unsigned char ch : s) w += char16_t(ch);
        return w;
    };
    switch (type) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
        if (v->type == RegType::Dword) {
            p.ParameterData.IntegerData = v->dword;
        } else if (v->type == RegType::Sz || v->type == RegType::ExpandSz) {
            char* end = nullptr;
            // Text has to be a number to its very end. "1F" read as hexadecimal gives 31, but read
            // as decimal it stops at the F and fails, as does an empty text.
            unsigned long n = std::strtoul(v->text.c_str(), &end, type == NdisParameterHexInteger ? 16 : 10);
            if (v->text.empty() || (end && *end)) return;
            p.ParameterData.IntegerData = uint32_t(n);
        } else {
            return;
        }
        // A hexadecimal request also comes back marked as a plain integer; the type asked for only
        // selects the base for text.
        p.ParameterType = NdisParameterInteger;
        break;
    case NdisParameterString:
        if (v->type == RegType::Sz || v->type == RegType::ExpandSz) {
            // The byte counts are 16 bits wide. The longest text accepted, 32766 characters, has a
            // length of 65532 and a MaximumLength of 65534, which still fit.
            if (v->text.size() > 0x7FFE) return;
            keepString(widen(v->text), uint16_t(v->text.size() * 2));
        } else if (v->type == RegType::Dword) {
            // A number read as a string comes back as its decimal text.
            std::string t = std::to_string(v->dword);
            keepString(widen(t), uint16_t(t.size() * 2));
            p.ParameterType = NdisParameterString;
        } else {
            return;
        }
        break;
    // For "ab" and "c" the buffer holds a, b, NUL, c, NUL, which is 5 characters and a length of
    // 10. The NUL that ends the kept string serves as the list's final one. A single string is
    // returned as a list of one.
    case NdisParameterMultiString: {
        // Strings one after another, each with its NUL; the length counts
        // them, the list's final NUL is not counted.
        std::u16string w;
        if (v->type == RegType::MultiSz) {
            for (auto& s : v->multi) {
                w += widen(s);
                w += char16_t(0);
            }
        } else if (v->type == RegType::Sz || v->type == RegType::ExpandSz) {
            w = widen(v->text);
            w += char16_t(0);
        } else {
            return;
        }
        // The limit here is on bytes, so a list may have up to 16383 characters with its NULs
        // counted.
        if (w.size() * 2 > 0x7FFE) return;
        uint16_t len = uint16_t(w.size() * 2);
        keepString(w, len);
        break;
    }
    case NdisParameterBinary:
        // The length field has 16 bits, so longer values are refused and not cut. No other
        // registry type is converted to binary.
        if (v->type != RegType::Binary || v->bytes.size() > 0xFFFF) return;
        // A copy is kept so that the buffer given out does not depend on the registry's own value.
        c->blobs.push_back(v->bytes);
        p.ParameterData.BinaryData.Length = uint16_t(c->blobs.back().size());
        p.ParameterData.BinaryData.Buffer = c->blobs.back().data();
        break;
    default:
        return;
    }
    // The caller gets a pointer to this list element, which stays valid until the handle or one of
    // its parents is closed.
    c->params.push_back(p);
    *param = &c->params.back();
    *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(NDIS_STATUS* status, NDIS_HANDLE handle, const NDIS_STRING* keyword,
                            const NDIS_CONFIGURATION_PARAMETER* param) {
    *status = NDIS_STATUS_FAILURE;
    requirePassive("NdisWriteConfiguration");
    ConfigHandle* c = configFrom(handle, "NdisWriteConfiguration");
    if (!c || !param) return;
    std::string name = narrow(keyword);
    if (name.empty()) return;
    RegValue v;
    // Unlike narrow, this keeps NULs, which the list forms below need as separators, and takes the
    // low byte of each character.
    auto narrowAll = [](const NDIS_STRING& s) {
        std::string out;
        for (size_t i = 0; s.Buffer && i < s.Length / 2u; ++i) out += char(s.Buffer[i] & 0xFF);
        return out;
    };
    switch (param->ParameterType) {
    case NdisParameterInteger:
    // Both integer types are stored as the same number, so the difference between decimal and
    // hexadecimal is not kept.
    case NdisParameterHexInteger:
        v.type = RegType::Dword;
        v.dword = param->ParameterData.IntegerData;
        break;
    case NdisParameterString: {
        std::string all = narrowAll(param->ParameterData.StringData);
        // A string that holds inner NULs is a list of strings.
        if (all.find('\0') != std::string::npos) {
            v.type = RegType::MultiSz;
            std::string cur;
            for (char ch : all) {
                if (ch == '\0') {
                    // Empty pieces are dropped, so two NULs in a row add nothing: a, NUL, NUL, b
                    // gives the two strings "a" and "b".
                    if (!cur.empty()) v.multi.push_back(cur);
                    cur.clear();
                } else {
                    cur += ch;
                }
            }
            // Keeps a last string that has no NUL behind it.
            if (!cur.empty()) v.multi.push_back(cur);
        } else {
            v.type = RegType::Sz;
            v.text = all;
        }
        break;
    }
    case NdisParameterMultiString: {
        v.type = RegType::MultiSz;
        std::string cur;
        for (char ch : narrowAll(param->ParameterData.StringData)) {
            if (ch == '\0') {
                if (!cur.empty()) v.multi.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        // The list's last string counts even if the caller left out its NUL.
        if (!cur.empty()) v.multi.push_back(cur);
        break;
    }
    case NdisParameterBinary: {
        v.type = RegType::Binary;
        auto* b = static_cast<const uint8_t*>(param->ParameterData.BinaryData.Buffer);
        // A null buffer writes an empty binary value, whatever its length field says.
        if (b) v.bytes.assign(b, b + param->ParameterData.BinaryData.Length);
        break;
    }
    default:
        return;
    }
    // Reached after all checks, so a refused parameter leaves the registry as it was.
    c->machine->registry().setValue(c->key, name, v);
    *status = NDIS_STATUS_SUCCESS;
}

// Reads the value "NetworkAddress" as hexadecimal text and gives out its bytes. The buffer belongs
// to the handle and lives until that is closed.
void NdisReadNetworkAddress(NDIS_STATUS* status, void** address, uint32_t* length, NDIS_HANDLE handle) {
    *status = NDIS_STATUS_FAILURE;
    *address = nullptr;
    *length = 0;
    ConfigHandle* c = configFrom(handle, "NdisReadNetworkAddress");
    if (!c) return;
    const RegValue* v = c->machine->registry().value(c->key, "NetworkAddress");
    if (!v || (v->type != RegType::Sz && v->type != RegType::ExpandSz)) return;
    std::vector<uint8_t> bytes;
    std::string hex;
    // Other characters are skipped as separators, so "02-1A" and "021A" both give the bytes 0x02
    // and 0x1A.
    for (char ch : v->text)
        if (std::isxdigit(static_cast<unsigned char>(ch))) hex += ch;
    // Two digits make a byte, so an odd count is refused, as are texts without digits and those of
    // more than 32 bytes.
    if (hex.empty() || hex.size() % 2 || hex.size() > 64) return;
    for (size_t i = 0; i < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    c->blobs.push_back(bytes);
    *address = c->blobs.back().data();
    *length = uint32_t(bytes.size());
    *status = NDIS_STATUS_SUCCESS;
}

// ---- files -----------------------------------------------------------------------------

void NdisOpenFile(NDIS_STATUS* status, NDIS_HANDLE* file, uint32_t* length, const NDIS_STRING* name,
                  NDIS_PHYSICAL_ADDRESS) {
    *status = NDIS_STATUS_FILE_NOT_FOUND;
    *file = nullptr;
    if (length) *length = 0;
    requirePassive("NdisOpenFile");
    Machine* m = currentMachine();
    // Without a current machine or a file directory set for it, each name counts as not found.
    if (!m || m->fileDirectory().empty()) return;
    std::string n = narrow(name);
    // Names stay inside the driver file directory: no absolute paths, no '..'.
    std::string rel;
    for (char ch : n) rel += (ch == '\\') ? '/' : ch;
    if (rel.empty() || rel[0] == '/') return;
    size_t start = 0;
    // Looks at one part between slashes per round. Just a part that is exactly ".." is refused, so
    // "a/../b" fails and "a..b" passes. A trailing slash leaves an empty last part, which ends the
    // loop.
    while (start <= rel.size()) {
        size_t e = rel.find('/', start);
        std::string part = rel.substr(start, e == std::string::npos ? std::string::npos : e - start);
        if (part == "..") return;
        if (e == std::string::npos) break;
        start = e + 1;
    }
    std::string path = resolveCaselessPath(m->fileDirectory(), rel);
    // Write access is tried first because NdisMapFile derives the mapping's protection from how
    // the file was opened. A file that cannot be written is still opened for reading.
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    // Directories, devices and files above 0x7FFFFFFF bytes are turned away, so the size fits the
    // 32-bit length. The status differs from that of a missing file.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF) {
        ::close(fd);
        *status = NDIS_STATUS_ERROR_READING_FILE;
        return;
    }
    auto* rec = new FileRecord{kFileMagic, fd, uint32_t(st.st_size), nullptr, n};
    *file = rec;
    if (length) *length = rec->length;
    *status = NDIS_STATUS_SUCCESS;
}

// The counterpart of configFrom for files: reports a wrong handle under the caller's name and
// gives null.
static FileRecord* fileFrom(NDIS_HANDLE h, const char* fn) {
    auto* f = static_cast<FileRecord*>(h);
    if (!f || f->magic != kFileMagic) {
        verifierFail("ndis", "%s with an invalid file handle %p", fn, h);
        return nullptr;
    }
    return f;
}

void NdisCloseFile(NDIS_HANDLE file) {
    FileRecord* f = fileFrom(file, "NdisCloseFile");
    if (!f) return;
    // Closing with a mapping in place is reported, and then the mapping is taken down here because
    // the record that knows its address is about to go.
    if (f->mapped) {
        verifierFail("ndis", "file %s closed while mapped", f->name.c_str());
        munmap(f->mapped, f->length);
    }
    ::close(f->fd);
    f->magic = 0;
    delete f;
}

void NdisMapFile(NDIS_STATUS* status, void** mapped, NDIS_HANDLE file) {
    *status = NDIS_STATUS_FAILURE;
    *mapped = nullptr;
    FileRecord* f = fileFrom(file, "NdisMapFile");
    if (!f) return;
    // A handle has one mapping at a time. A second request fails and gives a null address, not the
    // existing one.
    if (f->mapped) {
        *status = NDIS_STATUS_ALREADY_MAPPED;
        return;
    }
    // mmap refuses a length of 0. Success comes with a null address here, and as mapped stays
    // null, NdisUnmapFile has nothing to do.
    if (f->length == 0) {
        // An empty file maps to nothing.
        *status = NDIS_STATUS_SUCCESS;
        return;
    }
    // A shared writable mapping of a descriptor opened read-only would be refused, so write
    // protection follows the access mode the file really has.
    int writable = fcntl(f->fd, F_GETFL) & O_ACCMODE;
    int prot = PROT_READ | (writable == O_RDWR ? PROT_WRITE : 0);
    void* p = mmap(nullptr, f->length, prot, MAP_SHARED, f->fd, 0);
    if (p == MAP_FAILED) {
        *status = NDIS_STATUS_RESOURCES;
        return;
    }
    f->mapped = p;
    *mapped = p;
    *status = NDIS_STATUS_SUCCESS;
}

void NdisUnmapFile(NDIS_HANDLE file) {
    FileRecord* f = fileFrom(file, "NdisUnmapFile");
    if (!f || !f->mapped) return;
    // Waits until changes made through the mapping are written to the file, before the mapping
    // goes away.
    msync(f->mapped, f->length, MS_SYNC);
    munmap(f->mapped, f->length);
    f->mapped = nullptr;
}

// ---- PCI, I/O space, DMA ------------------------------------------------------------

uint32_t NdisReadPciSlotInformation(NDIS_HANDLE miniport, uint32_t, uint32_t offset, void* buffer, uint32_t length) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisReadPciSlotInformation");
    if (!a || !a->pci || !buffer || offset >= 256) return 0;
    // The configuration space modelled here has 256 bytes. A request reaching past it is cut, and
    // the return value tells how much was done: offset 250 with length 16 gives 6.
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(buffer, a->pci->config + offset, n);
    return n;
}

uint32_t NdisWritePciSlotInformation(NDIS_HANDLE miniport, uint32_t, uint32_t offset, const void* buffer,
                                     uint32_t length) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisWritePciSlotInformation");
    if (!a || !a->pci || !buffer || offset >= 256) return 0;
    uint32_t n = std::min<uint32_t>(length, 256 - offset);
    std::memcpy(a->pci->config + offset, buffer, n);
    // Told after the bytes are stored, and with the shortened length, so the device model finds
    // the new contents in config.
    if (a->pci->onWrite) a->pci->onWrite(offset, n);
    return n;
}

NDIS_STATUS NdisMMapIoSpace(void** va, NDIS_HANDLE miniport, NDIS_PHYSICAL_ADDRESS pa, uint32_t length) {
    *va = nullptr;
    requirePassive("NdisMMapIoSpace");
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMMapIoSpace");
    if (!a) return NDIS_STATUS_FAILURE;
    // The physical address comes in two 32-bit halves; widening the high one before the shift
    // keeps its bits.
    uint64_t phys = (uint64_t(pa.HighPart) << 32) | pa.LowPart;
    if (length == 0) return NDIS_STATUS_FAILURE;
    // The lookup takes the length as well as the start, and a range without a region is a resource
    // conflict.
    const MemoryRegion* r = a->machine->findRegionByPhysical(phys, length);
    if (!r) return NDIS_STATUS_RESOURCE_CONFLICT;
    *va = r->host + (phys - r->physical);
    // Mappings are counted per region, as several may overlap in time. Mapping again also clears
    // the mark left by an earlier last unmap, which makes register accesses valid again.
    if (MemoryRegion* mapped = a->machine->regionByHost(*va)) {
        ++mapped->mappings;
        mapped->unmapped = false;
    }
    return NDIS_STATUS_SUCCESS;
}

void NdisMUnmapIoSpace(NDIS_HANDLE miniport, void* va, uint32_t) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMUnmapIoSpace");
    if (!a || !va) return;
    MemoryRegion* r = a->machine->regionByHost(va);
    // The last mapping's release marks the region, and later register accesses to it are reported.
    // An unmap without a counted mapping changes nothing.
    if (r && r->mappings && --r->mappings == 0) r->unmapped = true;
}

NDIS_STATUS NdisMRegisterIoPortRange(void** portOffset, NDIS_HANDLE miniport, uint32_t initialPort,
                                     uint32_t numberOfPorts) {
    *portOffset = nullptr;
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMRegisterIoPortRange");
    if (!a) return NDIS_STATUS_FAILURE;
    // Tests the first and the last port: 8 ports from 0x300 are checked at 0x300 and 0x307. The
    // offset handed out is the port number itself, which the port functions take as it is.
    if (!a->machine->findPort(initialPort) || !a->machine->findPort(initialPort + numberOfPorts - 1))
        return NDIS_STATUS_RESOURCE_CONFLICT;
    *portOffset = reinterpret_cast<void*>(uintptr_t(initialPort));
    return NDIS_STATUS_SUCCESS;
}

void NdisMDeregisterIoPortRange(NDIS_HANDLE miniport, uint32_t, uint32_t, void*) {
    // There is nothing to undo, since registering keeps no record; the call is made for its check
    // of the handle.
    adapterFromHandle(miniport, "NdisMDeregisterIoPortRange");
}

NDIS_STATUS NdisMAllocateMapRegisters(NDIS_HANDLE miniport, uint32_t, uint8_t, uint32_t needed, uint32_t) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMAllocateMapRegisters");
    if (!a) return NDIS_STATUS_FAILURE;
    // An adapter can hold one set at a time and must free it before asking for another.
    if (a->mapRegisters) return NDIS_STATUS_RESOURCES;
    a->mapRegisters = int(needed);
    return NDIS_STATUS_SUCCESS;
}

void NdisMFreeMapRegisters(NDIS_HANDLE miniport) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMFreeMapRegisters");
    if (!a) return;
    // Freeing without an allocation is reported; the count ends at 0 either way.
    if (!a->mapRegisters) verifierFail("ndis", "NdisMFreeMapRegisters without map registers");
    a->mapRegisters = 0;
}

void NdisMAllocateSharedMemory(NDIS_HANDLE miniport, uint32_t length, int, void** va, NDIS_PHYSICAL_ADDRESS* pa) {
    *va = nullptr;
    // There is no status to return, so failure shows as a null address, which is why both outputs
    // are cleared before the checks.
    pa->LowPart = pa->HighPart = 0;
    requirePassive("NdisMAllocateSharedMemory");
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMAllocateSharedMemory");
    if (!a || length == 0) return;
    a->machine->sharedAllocate(length, va, pa, current().image);
}

void NdisMFreeSharedMemory(NDIS_HANDLE miniport, uint32_t, int, void* va, NDIS_PHYSICAL_ADDRESS) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMFreeSharedMemory");
    if (!a) return;
    // The machine looks the block up by its address alone; the length and physical address passed
    // in are not compared.
    if (!a->machine->sharedFree(va)) verifierFail("ndis", "NdisMFreeSharedMemory of unknown memory %p", va);
}

// ---- register and port access ------------------------------------------------------------

// A register access must fall in a region a device model owns (or in the
// machine's shared memory, which is plain memory) and have a width the region
// accepts; anything else is reported and not carried out.
static MemoryRegion* regionChecked(const volatile void* p, int width, const char* fn, bool* plain) {
    *plain = false;
    Machine* m = currentMachine();
    MemoryRegion* r = regionForAccess(p);
    if (!r) {
        // Null together with plain set means shared memory, which the caller accesses directly.
        // Null with plain clear means the access was reported and must not be done.
        if (m && m->isSharedMemory(p, uint32_t(width))) {
            *plain = true;
            return nullptr;
        }
        verifierFail("register", "%s at %p, which no region owns", fn, const_cast<const void*>(
                                                                              reinterpret_cast<const volatile void*>(p)));
        return nullptr;
    }
    // The host address can still be found after the last unmap, so the flag is what tells a late
    // access from a valid one.
    if (r->unmapped) {
        verifierFail("register", "%s at %p, in the region at physical 0x%llx after its mapping was released", fn,
                     const_cast<const void*>(reinterpret_cast<const volatile void*>(p)),
                     static_cast<unsigned long long>(r->physical));
        return nullptr;
    }
    const auto offset = uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host));
    // The whole access has to fit, not just its first byte: 4 bytes at offset 0xFE of a region of
    // 0x100 would end at 0x102 and are refused.
    if (width < r->minAccess || width > r->maxAccess || offset + uint32_t(width) > r->length) {
        verifierFail("register", "%s at offset 0x%x of the region at physical 0x%llx: width %d (the region takes %d to %d)",
                     fn, offset, static_cast<unsigned long long>(r->physical), width, r->minAccess, r->maxAccess);
        return nullptr;
    }
    *plain = !r->read && !r->write;
    // A region with neither callback is plain memory. With just one of them it is not, and the
    // callers handle the missing direction themselves.
    return r;
}

[[gnu::noinline]] static uint32_t regReadChecked(const volatile void* p, int width, const char* fn) {
    bool plain;
    MemoryRegion* r = regionChecked(p, width, fn, &plain);
    if (!plain) {
        if (r && r->read)
            return r->read(uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host)), width);
        // A refused read, or one from a region that can only be written, gives all ones in the
        // width read: 0xFF for one byte, since the shift is then 24, and 0xFFFFFFFF for four.
        return 0xFFFFFFFFu >> (32 - 8 * width);
    }
    switch (width) {
    case 1: return *static_cast<const volatile uint8_t*>(p);
    case 2: return *static_cast<const volatile uint16_t*>(p);
    default: return *static_cast<const volatile uint32_t*>(p);
    }
}

[[gnu::noinline]] static void regWriteChecked(volatile void* p, int width, uint32_t v, const char* fn) {
    bool plain;
    MemoryRegion* r = regionChecked(p, width, fn, &plain);
    if (!plain) {
        // A write that was refused, or that goes to a region with just a read callback, is
        // dropped.
        if (r && r->write)
            r->write(uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host)), width, v);
        return;
    }
    switch (width) {
    case 1: *static_cast<volatile uint8_t*>(p) = uint8_t(v); break;
    case 2: *static_cast<volatile uint16_t*>(p) = uint16_t(v); break;
    default: *static_cast<volatile uint32_t*>(p) = v; break;
    }
}

// The region of a sound access to a region found before (inside it, of a
// width it takes) and the access's offset in it; null for anything else,
// which the checked calls above handle (looking for the region, with their
// reports).
static inline MemoryRegion* regionOfSound(const volatile void* p, int width, uint32_t* offset) {
    Machine* m = currentMachine();
    if (!m) [[unlikely]]
        return nullptr;
    // Considers regions found earlier, so the first access to a region comes back null here and
    // takes the checked path.
    MemoryRegion* r = m->foundRegionByHost(p);
    if (!r || r->unmapped) [[unlikely]]
        return nullptr;
    *offset = uint32_t(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host));
    // The same limits as in regionChecked, but without a report: on null the caller goes to the
    // checked path, which repeats the test and reports it.
    if (width < r->minAccess || width > r->maxAccess || *offset + uint32_t(width) > r->length) [[unlikely]]
        return nullptr;
    return r;
}

[[gnu::always_inline]] static inline uint32_t regRead(const volatile void* p, int width, const char* fn) {
    uint32_t offset;
    // The fast path must give the same results as regReadChecked: the callback if there is one,
    // all ones if there is only a write callback, and otherwise the memory itself. fn is used just
    // for reports.
    if (MemoryRegion* r = regionOfSound(p, width, &offset)) [[likely]] {
        if (r->read) return r->read(offset, width);
        if (r->write) return 0xFFFFFFFFu >> (32 - 8 * width);
        switch (width) {
        case 1: return *static_cast<const volatile uint8_t*>(p);
        case 2: return *static_cast<const volatile uint16_t*>(p);
        default: return *static_cast<const volatile uint32_t*>(p);
        }
    }
    return regReadChecked(p, width, fn);
}

[[gnu::always_inline]] static inline void regWrite(volatile void* p, int width, uint32_t v, const char* fn) {
    uint32_t offset;
    if (MemoryRegion* r = regionOfSound(p, width, &offset)) [[likely]] {
        if (r->write) return r->write(offset, width, v);
        // A region that has only a read callback ignores writes, as in regWriteChecked.
        if (r->read) return;
        switch (width) {
        case 1: *static_cast<volatile uint8_t*>(p) = uint8_t(v); break;
        case 2: *static_cast<volatile uint16_t*>(p) = uint16_t(v); break;
        default: *static_cast<volatile uint32_t*>(p) = v; break;
        }
        return;
    }
    regWriteChecked(p, width, v, fn);
}

// The register functions differ in width and in the name used for reports; the value is cut to the
// width of the return type.
uint8_t READ_REGISTER_UCHAR(volatile uint8_t* reg) { return uint8_t(regRead(reg, 1, "READ_REGISTER_UCHAR")); }
uint16_t READ_REGISTER_USHORT(volatile uint16_t* reg) { return uint16_t(regRead(reg, 2, "READ_REGISTER_USHORT")); }
uint32_t READ_REGISTER_ULONG(volatile uint32_t* reg) { return regRead(reg, 4, "READ_REGISTER_ULONG"); }
void WRITE_REGISTER_UCHAR(volatile uint8_t* reg, uint8_t v) { regWrite(reg, 1, v, "WRITE_REGISTER_UCHAR"); }
void WRITE_REGISTER_USHORT(volatile uint16_t* reg, uint16_t v) { regWrite(reg, 2, v, "WRITE_REGISTER_USHORT"); }
void WRITE_REGISTER_ULONG(volatile uint32_t* reg, uint32_t v) { regWrite(reg, 4, v, "WRITE_REGISTER_ULONG"); }

static uint32_t portRead(uintptr_t port, int width) {
    Machine* m = currentMachine();
    PortRange* r = m ? m->findPort(uint32_t(port)) : nullptr;
    // A range without a read callback is treated like a port nobody owns: it is reported and reads
    // as all ones in the width asked for.
    if (!r || !r->read) {
        verifierFail("port", "read of port 0x%lx that no device owns", (unsigned long)port);
        return 0xFFFFFFFFu >> (32 - 8 * width);
    }
    // The device sees an offset in its range, not the port number: port 0x304 of a range based at
    // 0x300 arrives as 4.
    return r->read(uint32_t(port) - r->base, width);
}

static void portWrite(uintptr_t port, int width, uint32_t v) {
    Machine* m = currentMachine();
    PortRange* r = m ? m->findPort(uint32_t(port)) : nullptr;
    // A write with no taker is reported and dropped.
    if (!r || !r->write) {
        verifierFail("port", "write of port 0x%lx that no device owns", (unsigned long)port);
        return;
    }
    r->write(uint32_t(port) - r->base, width, v);
}

uint8_t READ_PORT_UCHAR(uintptr_t port) { return uint8_t(portRead(port, 1)); }
uint16_t READ_PORT_USHORT(uintptr_t port) { return uint16_t(portRead(port, 2)); }
uint32_t READ_PORT_ULONG(uintptr_t port) { return portRead(port, 4); }
void WRITE_PORT_UCHAR(uintptr_t port, uint8_t v) { portWrite(port, 1, v); }
void WRITE_PORT_USHORT(uintptr_t port, uint16_t v) { portWrite(port, 2, v); }
void WRITE_PORT_ULONG(uintptr_t port, uint32_t v) { portWrite(port, 4, v); }
void READ_PORT_BUFFER_UCHAR(uintptr_t port, uint8_t* buffer, uint32_t count) {
    // The port stays the same for each byte and the buffer alone advances, as for a device that
    // delivers a stream through one port. A count of 0 does nothing.
    for (uint32_t i = 0; i < count; ++i) buffer[i] = uint8_t(portRead(port, 1));
}
void WRITE_PORT_BUFFER_UCHAR(uintptr_t port, const uint8_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) portWrite(port, 1, buffer[i]);
}

// ---- error log -----------------------------------------------------------------------

void NdisWriteErrorLogEntry(NDIS_HANDLE miniport, uint32_t errorCode, uint32_t numberOfValues, ...) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisWriteErrorLogEntry");
    if (!a) return;
    ErrorLogEntry e{a, errorCode, {}};
    va_list ap;
    va_start(ap, numberOfValues);
    // At most 16 values are kept, whatever the count says. Each is fetched as 32 bits, so callers
    // must pass arguments of that size.
    for (uint32_t i = 0; i < numberOfValues && i < 16; ++i) e.values.push_back(va_arg(ap, uint32_t));
    va_end(ap);
    // The adapter's log takes a copy of the values before the entry is moved into the machine's
    // log; the other way round there would be none left to copy.
    a->errorLog.push_back({errorCode, e.values});
    a->machine->errorLog().push_back(std::move(e));
}

} // extern "C"
