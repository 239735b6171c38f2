// User-mode stand-ins: last error, version, system directory, time of day,
// the machine's file system, the registry API and processes.
#include "platform/user_mode.h"

#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/ndis_request.h"
#include "platform/qalvern.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace platform {

// ---- text -----------------------------------------------------------------------------

std::string toUtf8(const std::u16string& s) {
    // Walks the UTF-16 units and writes one to four bytes for each code point. A high surrogate
    // followed by a low one is joined first: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
    // U+1F600.
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            // The low half is consumed here; otherwise the next round would take it for a lone
            // surrogate and add a U+FFFD.
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD; // a lone surrogate
        }
        // The range picks the length: U+0041 stays one byte, while U+20AC takes the three-byte
        // form E2 82 AC.
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Decodes one sequence per round. A byte that cannot start a sequence, or a sequence cut off by
// the end of the string, becomes U+FFFD and moves on by a single byte, so decoding picks up again
// at the next one.
std::u16string toUtf16(const std::string& s) {
    std::u16string out;
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t c = 0xFFFD;
        // The top bits of the first byte give the length: 110 means 2, 1110 means 3, 11110 means
        // 4. Anything else at or above 0x80, such as a stray continuation byte, gives 0.
        int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            ++i;
        } else {
            // The mask keeps the payload bits of the first byte: 0x1F for length 2, 0x0F for 3,
            // 0x07 for 4. Each further byte then adds six bits.
            c = len == 1 ? b : b & (0xFF >> (len + 1));
            for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
            i += len;
        }
        // Code points above the 16-bit range are split into a surrogate pair, the reverse of
        // toUtf8: U+1F600 minus 0x10000 is 0xF600, which gives D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

// Folds ASCII letters and leaves other characters as they are, so names that differ in the case of
// an accented letter count as different in paths, services and _wcsicmp.
static char16_t lowerChar(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c;
}

namespace {

std::u16string lowerU16(std::u16string s) {
    for (auto& c : s) c = lowerChar(c);
    return s;
}

} // namespace

bool equalNoCase(const std::u16string& a, const std::u16string& b) {
    return lowerU16(a) == lowerU16(b);
}

// ---- the machine's user mode -------------------------------------------------------------

UserMode& userMode(Machine& m) {
    // The state is made on first use and kept as a part of the machine, so later calls for the
    // same machine find the same object under the same key.
    if (auto* um = static_cast<UserMode*>(m.part("user mode"))) return *um;
    return *static_cast<UserMode*>(m.addPart("user mode", std::make_unique<UserMode>()));
}

// Maps a drive path to a host path: C:\Dir\a.txt becomes fileRoot/c/Dir/a.txt. An empty result
// means the path has no place on the host (no file root, no drive letter, or a ".." in it), and
// callers have to test for it before touching the file system.
std::string UserMode::hostPath(const std::u16string& path) const {
    if (fileRoot.empty() || path.size() < 2 || path[1] != u':') return {};
    char16_t drive = lowerChar(path[0]);
    if (drive < u'a' || drive > u'z') return {};
    std::string dir = fileRoot + "/" + char(drive);
    size_t start = 2;
    // start may equal the size, as after a trailing separator; substr then gives an empty part,
    // which is skipped, and the loop ends because no further separator is found.
    while (start <= path.size()) {
        size_t end = path.find_first_of(u"\\/", start);
        std::u16string part = path.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
        // A parent step could climb out of the drive's directory, so the whole path is refused
        // rather than resolved.
        if (part == u"..") return {};
        if (!part.empty() && part != u".") {
            std::string name = toUtf8(part);
            std::error_code ec;
            std::string match;
            // The host file system may be case sensitive, so each component is looked up by
            // scanning its directory without regard to case. A missing or unreadable directory
            // sets ec and ends the scan.
            for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
                 it.increment(ec)) {
                std::string n = it->path().filename().string();
                if (equalNoCase(toUtf16(n), part)) {
                    match = n;
                    break;
                }
            }
            // A component with no match keeps the caller's spelling. That lets writeFile and
            // _wfopen form the path of a file that does not exist yet.
            dir += "/" + (match.empty() ? name : match);
        }
        if (end == std::u16string::npos) break;
        start = end + 1;
    }
    return dir;
}

bool UserMode::writeFile(const std::u16string& path, const std::string& content) {
    std::string host = hostPath(path);
    if (host.empty()) return false;
    std::error_code ec;
    // The error code is not looked at: if the directories could not be made, the stream fails to
    // open and the function returns false through it.
    std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out);
}

UmService& UserMode::addService(const std::u16string& name, DWORD state) {
    // The key is the lowered name, while the entry keeps the caller's spelling. Adding a service
    // that already exists resets all its fields before the new name and state are set.
    UmService& s = services[lowerU16(name)];
    s = UmService{};
    s.name = name;
    s.state = state;
    return s;
}

UmService* UserMode::service(const std::u16string& name) {
    auto it = services.find(lowerU16(name));
    return it == services.end() ? nullptr : &it->second;
}

void UserMode::addProgram(const std::u16string& path, UmProgram program) {
    // The file has to exist because findImage and CreateProcessW accept a regular file and nothing
    // else; what the program does comes from the map. The map key is the host path, so a lookup
    // with different letter case reaches the same entry.
    writeFile(path, "MZ");
    programs[hostPath(path)] = std::move(program);
}

DEVINST UserMode::addDevice(const UmDevice& device) {
    devices.push_back(device);
    // The number handed out is the index plus one, which keeps 0 free as "no device"; device()
    // subtracts it again. The first device added is 1.
    return DEVINST(devices.size());
}

UmDevice* UserMode::device(DEVINST devInst) {
    if (devInst == 0 || devInst > devices.size()) return nullptr;
    return &devices[devInst - 1];
}

// The user mode of the machine the caller entered; a call outside any machine
// is a verifier report.
UserMode* currentUserMode(const char* fn) {
    Machine* m = currentMachine();
    if (!m) {
        // The report may return, so callers still have to handle the null that follows.
        verifierFail("user mode", "%s called outside a machine", fn);
        return nullptr;
    }
    return &userMode(*m);
}

} // namespace platform

using platform::currentUserMode;
using platform::toUtf16;
using platform::toUtf8;
using platform::UserMode;

namespace {

// Each thread has its own value. The calls below set it when they fail and leave it alone when
// they succeed, so it means something just after a failure.
thread_local DWORD t_lastError = 0;

constexpr uint32_t kHandleMagic = 0x484d5555; // 'UUMH'
enum class HandleKind { File, Process, Thread, Device };

// One struct serves all handle kinds, with the fields of the other kinds left at their defaults.
// fd belongs to files; exitCode, running, run and um to processes; a thread handle uses none of
// them.
struct UmHandle {
    uint32_t magic = kHandleMagic;
    HandleKind kind;
    int fd = -1;
    DWORD exitCode = 0;
    bool running = false;
    // An index rather than a pointer, because runs grows while handles are open. Users check it
    // against the size before they use it.
    size_t run = 0;                              // a process: its entry in UserMode::runs
    UserMode* um = nullptr;
    platform::Machine* machine = nullptr;        // a device: the machine it belongs to
    bool maintenance = false;                    // the maintenance device
    platform::UserDevice* device = nullptr;      // another device
};

// Turns a caller's handle into the object, or null when it is of another kind. The null and
// invalid-value tests must come before magic is read, as neither of those values points to an
// object.
UmHandle* handleOf(HANDLE h, HandleKind kind) {
    auto* u = static_cast<UmHandle*>(h);
    if (!u || h == UM_INVALID_HANDLE_VALUE || u->magic != kHandleMagic || u->kind != kind) return nullptr;
    return u;
}

// Accepts the empty string that hostPath returns for an unmapped path and answers false for it, so
// callers can pass the result on directly.
bool isRegularFile(const std::string& host) {
    struct stat st {};
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

DWORD GetLastError() {
    return t_lastError;
}

void SetLastError(DWORD error) {
    t_lastError = error;
}

DWORD GetVersion() {
    UserMode* um = currentUserMode("GetVersion");
    return um ? um->version : 0;
}

uint32_t GetSystemDirectoryW(WCHAR* buffer, uint32_t size) {
    UserMode* um = currentUserMode("GetSystemDirectoryW");
    if (!um) return 0;
    const std::u16string& d = um->systemDirectory;
    // The two results count differently. For a 19-character directory, a size of 19 writes nothing
    // and returns 20, the room needed with the terminator; a size of 20 copies the text and
    // returns 19, without the terminator.
    if (!buffer || size <= d.size()) return uint32_t(d.size() + 1);
    std::memcpy(buffer, d.data(), d.size() * sizeof(WCHAR));
    buffer[d.size()] = 0;
    return uint32_t(d.size());
}

WCHAR* _wstrtime(WCHAR* buffer) {
    // The clock counts units of 100 ns, so ten million make a second. The remainder by 86400 keeps
    // the time of day: 45296 seconds print as 12:34:56.
    uint64_t seconds = platform::Scheduler::instance().now() / 10000000ull;
    uint32_t t = uint32_t(seconds % 86400);
    char text[9];
    std::snprintf(text, sizeof text, "%02u:%02u:%02u", t / 3600, t / 60 % 60, t % 60);
    // Copies nine units, the eight characters and the terminator, so the caller's buffer needs
    // room for nine.
    for (int i = 0; i < 9; ++i) buffer[i] = char16_t(text[i]);
    return buffer;
}

int WideCharToMultiByte(uint32_t codePage, DWORD, const WCHAR* text, int length, char* out, int size,
                        const char*, BOOL* usedDefault) {
    // No default character is used with UTF-8, so the flag is cleared before the arguments are
    // checked.
    if (usedDefault) *usedDefault = 0;
    if (codePage != CP_UTF8 || !text || size < 0 || (size > 0 && !out)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A length of -1 takes the text up to and with its terminator.
    std::u16string in = length < 0 ? std::u16string(text) + u'\0' : std::u16string(text, size_t(length));
    std::string u8 = toUtf8(in);
    // A size of 0 asks for the number of bytes needed and writes nothing. A buffer that is too
    // small is also left untouched, but reported as an error.
    if (size == 0) return int(u8.size());
    if (u8.size() > size_t(size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, u8.data(), u8.size());
    return int(u8.size());
}

int _wcsicmp(const WCHAR* a, const WCHAR* b) {
    for (;; ++a, ++b) {
        char16_t x = platform::lowerChar(*a), y = platform::lowerChar(*b);
        // A shorter text ends the loop by itself, since its terminator differs from the other's
        // character: "abc" against "ab" returns 99, the code of 'c'. Equal texts stop at their
        // common terminator with 0.
        if (x != y || !x) return int(x) - int(y);
    }
}

void Sleep(DWORD milliseconds) {
    auto& s = platform::Scheduler::instance();
    // Moves the virtual clock instead of blocking the thread; a millisecond is 10000 clock units.
    // Zero returns without touching the clock.
    if (milliseconds) s.advanceTo(s.now() + uint64_t(milliseconds) * 10000);
}

// ---- files ---------------------------------------------------------------------------------

namespace {

// "\\.\name": a device of the machine.
HANDLE openDevice(UserMode* um, const std::u16string& path) {
    platform::Machine* m = platform::currentMachine();
    std::u16string name = path.substr(4);
    auto* h = new UmHandle{};
    h->kind = HandleKind::Device;
    h->machine = m;
    if (platform::equalNoCase(name, u"Wempt_QALVERN")) {
        // This device needs both the model and its device object on the machine; with either one
        // absent the open fails as if the name did not exist.
        if (!m->qalvern() || !m->findDevice("\\Device\\Wempt_QALVERN")) {
            delete h;
            SetLastError(ERROR_FILE_NOT_FOUND);
            return UM_INVALID_HANDLE_VALUE;
        }
        h->maintenance = true;
        return h;
    }
    uint32_t error = 0;
    // The opener gets the full path with its prefix, and whether the user is an administrator. If
    // it fails without giving a code, the caller sees ERROR_FILE_NOT_FOUND.
    h->device = platform::userOpenDevice(toUtf8(path), um->administrator, &error);
    if (!h->device) {
        delete h;
        SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
        return UM_INVALID_HANDLE_VALUE;
    }
    return h;
}

} // namespace

HANDLE CreateFileW(const WCHAR* path, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
    UserMode* um = currentUserMode("CreateFileW");
    if (!um || !path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return UM_INVALID_HANDLE_VALUE;
    }
    // Device names are split off before hostPath is asked, because they have no drive letter and
    // would come back as missing files. The rfind from position 0 tests the prefix alone.
    if (std::u16string(path).rfind(u"\\\\.\\", 0) == 0) {
        if (disposition != OPEN_EXISTING) {
            SetLastError(ERROR_ACCESS_DENIED);
            return UM_INVALID_HANDLE_VALUE;
        }
        return openDevice(um, path);
    }
    // Only what the libraries ask: an existing file opened for reading.
    if (disposition != OPEN_EXISTING || (access & ~(GENERIC_READ | GENERIC_EXECUTE))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return UM_INVALID_HANDLE_VALUE;
    }
    std::string host = um->hostPath(path);
    struct stat st {};
    // The stat comes before the open so that a missing path and an existing one that is no regular
    // file, such as a directory, give different errors.
    if (host.empty() || ::stat(host.c_str(), &st) != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return UM_INVALID_HANDLE_VALUE;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return UM_INVALID_HANDLE_VALUE;
    }
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return UM_INVALID_HANDLE_VALUE;
    }
    auto* h = new UmHandle{};
    h->kind = HandleKind::File;
    h->fd = fd;
    return h;
}

BOOL CloseHandle(HANDLE handle) {
    auto* u = static_cast<UmHandle*>(handle);
    if (!u || handle == UM_INVALID_HANDLE_VALUE || u->magic != kHandleMagic) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // Handles of all kinds end here. Closing a process handle does not stop the process or remove
    // its entry from runs, so the record can still be read later.
    if (u->fd >= 0) ::close(u->fd);
    if (u->device) platform::userCloseDevice(u->device);
    u->magic = 0;
    delete u;
    return 1;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD inLength, void* out, DWORD outLength,
                     DWORD* returned, void*) {
    UmHandle* h = handleOf(device, HandleKind::Device);
    if (returned) *returned = 0;
    if (!h) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    uint32_t n = 0, error = 0;
    if (h->maintenance) {
        // The model is asked for on each call rather than kept in the handle, so a handle without
        // a model behind it yields ERROR_FILE_NOT_FOUND.
        platform::Qalvern* q = h->machine->qalvern();
        error = q ? q->control(code, in, inLength, out, outLength, &n) : ERROR_FILE_NOT_FOUND;
    } else {
        error = platform::userDeviceIoControl(h->device, code, in, inLength, out, outLength, &n, nullptr);
    }
    // On failure the caller's count stays at the 0 written on entry, whatever n holds.
    if (error) {
        SetLastError(error);
        return 0;
    }
    if (returned) *returned = n;
    return 1;
}

FILE* _wfopen(const WCHAR* path, const WCHAR* mode) {
    UserMode* um = currentUserMode("_wfopen");
    if (!um || !path || !mode) return nullptr;
    std::string m;
    for (const WCHAR* p = mode; *p; ++p) {
        // The host's fopen has no text flag, so 't' is dropped: "rt" becomes "r". Characters
        // outside r, w, a, b and + refuse the open, which also rules out modes with an encoding
        // suffix.
        if (*p == u't') continue;
        if (*p != u'r' && *p != u'w' && *p != u'a' && *p != u'b' && *p != u'+') return nullptr;
        m += char(*p);
    }
    if (m.empty()) return nullptr;
    std::string host = um->hostPath(path);
    if (host.empty()) return nullptr;
    struct stat st {};
    bool exists = ::stat(host.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return nullptr;
    if (!exists && m[0] == 'r') return nullptr;
    // 'e' asks the C library to open with close-on-exec, as CreateFileW does with O_CLOEXEC.
    m += 'e';
    return std::fopen(host.c_str(), m.c_str());
}

// ---- registry ---------------------------------------------------------------------------------

namespace {

// Resolves a registry handle to its key, or null for a bad handle or a call outside a machine.
// HKEY_LOCAL_MACHINE is a fixed value and not an allocated UmRegKey, so it is handled before magic
// is read. access may be null; RegSetValueExW is the caller that needs the rights.
platform::Registry::Key* keyOf(HKEY h, DWORD* access) {
    platform::Machine* m = platform::currentMachine();
    if (!m) return nullptr;
    if (h == HKEY_LOCAL_MACHINE) {
        if (access) *access = KEY_ALL_ACCESS;
        return m->registry().openKey("\\Registry\\Machine", true);
    }
    if (!h || h->magic != kUmRegKeyMagic) return nullptr;
    if (access) *access = h->access;
    return h->key;
}

// A missing name becomes the empty string: RegOpenKeyExW then opens the parent itself.
std::string nameOf(const WCHAR* name) {
    return name ? toUtf8(name) : std::string();
}

// The value's data as the API hands it out.
std::vector<uint8_t> bytesOf(const platform::RegValue& v) {
    // Text is kept as UTF-8 and goes out as UTF-16, low byte first. "A" gives 41 00 00 00, or 41
    // 00 when it was stored without a terminator.
    std::vector<uint8_t> out;
    auto putText = [&](const std::string& s, bool terminator) {
        for (char16_t c : toUtf16(s)) {
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        if (!terminator) return;
        out.push_back(0);
        out.push_back(0);
    };
    switch (v.type) {
    case platform::RegType::Sz:
    case platform::RegType::ExpandSz: putText(v.text, !v.unterminated); break;
    case platform::RegType::Dword:
        for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v.dword >> (8 * i)));
        break;
    case platform::RegType::MultiSz:
        // Each string brings its own terminator and one more ends the list: "A" and "B" give 41 00
        // 00 00 42 00 00 00 00 00. An empty list gives just the final two zero bytes.
        for (auto& s : v.multi) putText(s, true);
        out.push_back(0);
        out.push_back(0);
        break;
    case platform::RegType::Binary: out = v.bytes; break;
    case platform::RegType::None: break;
    }
    return out;
}

// Reads UTF-16 up to the first zero unit or the end of the data; an odd last byte is ignored. used
// counts the bytes taken including the terminator, which lets callers tell whether there was one
// and where the next string starts.
std::u16string textOf(const uint8_t* data, DWORD size, size_t* used = nullptr) {
    std::u16string s;
    size_t i = 0;
    for (; i + 1 < size; i += 2) {
        char16_t c = char16_t(data[i] | (data[i + 1] << 8));
        if (!c) {
            i += 2;
            break;
        }
        s += c;
    }
    if (used) *used = i;
    return s;
}

} // namespace

LONG RegOpenKeyExW(HKEY parent, const WCHAR* subKey, DWORD, DWORD access, HKEY* out) {
    if (!out) return LONG(ERROR_INVALID_PARAMETER);
    *out = nullptr;
    platform::Machine* m = platform::currentMachine();
    platform::Registry::Key* k = keyOf(parent, nullptr);
    if (!m || !k) return LONG(ERROR_INVALID_HANDLE);
    std::string path = nameOf(subKey);
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Empty parts are skipped, so leading, doubled or trailing backslashes do no harm, and an
        // empty path gives a new handle to the parent. A missing part is an error; keys are not
        // created here.
        if (!part.empty()) {
            k = m->registry().subKey(k, part, false);
            if (!k) return LONG(ERROR_FILE_NOT_FOUND);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    *out = new UmRegKey{kUmRegKeyMagic, k, access};
    return LONG(ERROR_SUCCESS);
}

LONG RegQueryValueExW(HKEY key, const WCHAR* name, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
    platform::Machine* m = platform::currentMachine();
    platform::Registry::Key* k = keyOf(key, nullptr);
    if (!m || !k) return LONG(ERROR_INVALID_HANDLE);
    if (data && !size) return LONG(ERROR_INVALID_PARAMETER);
    const platform::RegValue* v = m->registry().value(k, nameOf(name));
    if (!v) return LONG(ERROR_FILE_NOT_FOUND);
    // The type is filled in before the size is looked at, so the caller gets it from a size query
    // and from ERROR_MORE_DATA too.
    if (type) *type = DWORD(v->type);
    std::vector<uint8_t> bytes = bytesOf(*v);
    if (!data) {
        if (size) *size = DWORD(bytes.size());
        return LONG(ERROR_SUCCESS);
    }
    // A short buffer is left untouched and *size tells the room needed, so the caller can allocate
    // and ask again.
    if (*size < bytes.size()) {
        *size = DWORD(bytes.size());
        return LONG(ERROR_MORE_DATA);
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    *size = DWORD(bytes.size());
    return LONG(ERROR_SUCCESS);
}

LONG RegSetValueExW(HKEY key, const WCHAR* name, DWORD, DWORD type, const uint8_t* data, DWORD size) {
    platform::Machine* m = platform::currentMachine();
    DWORD access = 0;
    platform::Registry::Key* k = keyOf(key, &access);
    if (!m || !k) return LONG(ERROR_INVALID_HANDLE);
    // The rights are those asked for in RegOpenKeyExW, which stores them without checking; this is
    // where a key opened for reading turns down a write.
    if (!(access & KEY_SET_VALUE)) return LONG(ERROR_ACCESS_DENIED);
    if (!data && size) return LONG(ERROR_INVALID_PARAMETER);
    platform::RegValue v;
    switch (type) {
    case REG_DWORD:
        if (size < 4) return LONG(ERROR_INVALID_PARAMETER);
        v.type = platform::RegType::Dword;
        // The top byte is widened to unsigned before the shift, since 0x80 or more shifted by 24
        // would not fit a signed int. Bytes after the fourth are ignored.
        v.dword = uint32_t(data[0] | (data[1] << 8) | (data[2] << 16) | (uint32_t(data[3]) << 24));
        break;
    case REG_SZ: {
        v.type = platform::RegType::Sz;
        size_t used = 0;
        // For 41 00 00 00 used is 4 against 2 bytes of text, so a terminator was there; for 41 00
        // both are 2. Text after the first zero unit is dropped.
        std::u16string text = textOf(data, size, &used);
        v.text = toUtf8(text);
        // As the registry keeps the bytes it is given, a text may lack its terminator.
        v.unterminated = used == text.size() * 2;
        break;
    }
    case REG_MULTI_SZ: {
        v.type = platform::RegType::MultiSz;
        size_t pos = 0;
        // Each round takes one string with its terminator and moves pos past it. An empty string
        // marks the end of the list, and data that stops without one ends it too.
        while (pos + 1 < size) {
            size_t used = 0;
            std::u16string s = textOf(data + pos, DWORD(size - pos), &used);
            if (s.empty()) break;
            v.multi.push_back(toUtf8(s));
            pos += used;
        }
        break;
    }
    case REG_BINARY:
        v.type = platform::RegType::Binary;
        v.bytes.assign(data, data + size);
        break;
    default: return LONG(ERROR_INVALID_PARAMETER);
    }
    m->registry().setValue(k, nameOf(name), v);
    return LONG(ERROR_SUCCESS);
}

LONG RegCloseKey(HKEY key) {
    // The predefined key was not allocated by RegOpenKeyExW, so closing it succeeds without
    // freeing anything.
    if (key == HKEY_LOCAL_MACHINE) return LONG(ERROR_SUCCESS);
    if (!key || key->magic != kUmRegKeyMagic) return LONG(ERROR_INVALID_HANDLE);
    key->magic = 0;
    delete key;
    return LONG(ERROR_SUCCESS);
}

// ---- processes ------------------------------------------------------------------------------------

namespace {

bool isBlank(char16_t c) {
    return c == u' ' || c == u'\t';
}

// The arguments of a command line as the C runtime splits them.
std::vector<std::u16string> splitArguments(const std::u16string& line) {
    std::vector<std::u16string> argv;
    size_t i = 0, n = line.size();
    // The program name: up to the closing quote or the first blank, no escapes.
    std::u16string first;
    // The program name follows its own rule: backslashes before a quote are plain characters, so a
    // quoted directory path survives unchanged.
    if (i < n && line[i] == u'"') {
        ++i;
        while (i < n && line[i] != u'"') first += line[i++];
        if (i < n) ++i;
    } else {
        while (i < n && !isBlank(line[i])) first += line[i++];
    }
    argv.push_back(first);
    for (;;) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(line[i]))) {
            size_t slashes = 0;
            // Backslashes are counted first, because their meaning depends on whether a quote
            // follows the run.
            while (i < n && line[i] == u'\\') {
                ++slashes;
                ++i;
            }
            if (i < n && line[i] == u'"') {
                // Before a quote, each pair stands for one backslash, and an odd one left over
                // makes the quote literal. So \\" gives one backslash and opens or closes quoting,
                // while \" gives a plain quote character.
                arg.append(slashes / 2, u'\\');
                if (slashes % 2) {
                    arg += u'"';
                    ++i;
                } else if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    // Two quotes in a row inside a quoted part give one quote character, and the
                    // argument stays quoted.
                    arg += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.append(slashes, u'\\');
                if (i < n && (quoted || !isBlank(line[i]))) arg += line[i++];
            }
        }
        // Pushed even when empty, so "" on the command line counts as an argument.
        argv.push_back(arg);
    }
    return argv;
}

bool hasExtension(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    size_t dot = path.rfind(u'.');
    // The dot has to come after the last separator: C:\a.b\tool has no extension and gets .exe
    // added by findImage.
    return dot != std::u16string::npos && (slash == std::u16string::npos || dot > slash);
}

// The file a command line runs: a quoted first word as it stands, an
// unquoted one prefix by prefix at each blank.
std::u16string findImage(UserMode& um, const std::u16string& line) {
    if (!line.empty() && line[0] == u'"') {
        size_t close = line.find(u'"', 1);
        std::u16string p = line.substr(1, close == std::u16string::npos ? std::u16string::npos : close - 1);
        if (!hasExtension(p)) p += u".exe";
        return isRegularFile(um.hostPath(p)) ? p : std::u16string();
    }
    // For C:\My Tools\x.exe /a the candidates are C:\My.exe, then C:\My Tools\x.exe; the first
    // that exists wins, so an earlier match hides a longer one.
    size_t pos = 0;
    for (;;) {
        size_t blank = line.find_first_of(u" \t", pos);
        std::u16string p = line.substr(0, blank);
        if (!p.empty()) {
            std::u16string candidate = hasExtension(p) ? p : p + u".exe";
            if (isRegularFile(um.hostPath(candidate))) return candidate;
            // A bare program name is looked for in the system directory.
            if (candidate.find_first_of(u"\\:/") == std::u16string::npos) {
                // A name without a drive has no host path, so the test above fails for a bare name
                // and this one is what finds it.
                std::u16string inSystem = um.systemDirectory + u"\\" + candidate;
                if (isRegularFile(um.hostPath(inSystem))) return inSystem;
            }
        }
        if (blank == std::u16string::npos) return {};
        pos = blank + 1;
    }
}

} // namespace

BOOL CreateProcessW(const WCHAR* application, WCHAR* commandLine, void*, void*, BOOL, DWORD creationFlags, void*,
                    const WCHAR*, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    UserMode* um = currentUserMode("CreateProcessW");
    if (!um || !info || (!application && !commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Without a command line the application path takes its place, and it is then split at blanks
    // like any other line.
    std::u16string line = commandLine ? std::u16string(commandLine) : std::u16string(application);
    std::u16string image;
    if (application) {
        // A given application is taken as it stands: no extension is added and the system
        // directory is not searched.
        if (isRegularFile(um->hostPath(application))) image = application;
    } else {
        image = findImage(*um, line);
    }
    if (image.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    // A file that exists but was not registered through addProgram has nothing to run, and is
    // reported as a bad image rather than a missing one.
    auto prog = um->programs.find(um->hostPath(image));
    if (prog == um->programs.end()) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return 0;
    }
    platform::UmProcessRun run;
    run.image = image;
    run.commandLine = line;
    run.argv = splitArguments(line);
    run.creationFlags = creationFlags;
    if (startup) {
        run.startFlags = startup->flags;
        run.showWindow = startup->showWindow;
        if (startup->title) run.title = startup->title;
    }
    // Recorded before the program runs, so runs that the program starts itself, as the command
    // interpreter does, come after it in the list.
    um->runs.push_back(run);
    size_t index = um->runs.size() - 1;
    platform::UmProgram program = prog->second; // the program may add programs or runs
    // The program runs to its end inside this call. The process handle then reports a result
    // already known, except that a result marked as hanging counts as running until
    // TerminateProcess.
    platform::UmProgramResult r = program(run.argv);
    static DWORD nextId = 100;
    auto* p = new UmHandle{};
    p->kind = HandleKind::Process;
    p->exitCode = r.exitCode;
    p->running = r.hangs;
    p->run = index;
    p->um = um;
    // The thread handle is there to be closed; WaitForSingleObject and the other process calls
    // refuse it because of its kind.
    auto* t = new UmHandle{};
    t->kind = HandleKind::Thread;
    info->hProcess = p;
    info->hThread = t;
    info->dwProcessId = nextId++;
    info->dwThreadId = nextId++;
    return 1;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    UmHandle* p = handleOf(handle, HandleKind::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    // Each wait is noted with its timeout, even for a process that has ended, so the record shows
    // how the caller waited.
    if (p->um && p->run < p->um->runs.size()) p->um->runs[p->run].waits.push_back(milliseconds);
    if (!p->running) return WAIT_OBJECT_0;
    // Just TerminateProcess clears running, so an endless wait could not finish; it is reported
    // instead of blocking.
    if (milliseconds == INFINITE) {
        platform::verifierFail("process", "endless wait for a process that never ends");
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // The whole timeout passes on the virtual clock before the result is given.
    Sleep(milliseconds);
    return WAIT_TIMEOUT;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
    UmHandle* p = handleOf(process, HandleKind::Process);
    UserMode* um = currentUserMode("GetExitCodeProcess");
    if (!p || !exitCode || !um || um->failGetExitCode) {
        // With a good process handle, the other causes (no place for the code, no machine, or
        // failGetExitCode set) all read as access denied.
        SetLastError(p ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
        return 0;
    }
    *exitCode = p->running ? 259 : p->exitCode; // STILL_ACTIVE
    return 1;
}

BOOL TerminateProcess(HANDLE process, uint32_t exitCode) {
    UmHandle* p = handleOf(process, HandleKind::Process);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    // A process that has already ended keeps its own exit code and is not marked as terminated,
    // yet the call succeeds.
    if (p->running) {
        p->running = false;
        p->exitCode = exitCode;
        if (p->um && p->run < p->um->runs.size()) p->um->runs[p->run].terminated = true;
    }
    return 1;
}

namespace platform {

void UserMode::addCommandInterpreter() {
    // Registers a small interpreter that handles /C with one command and output redirection. The
    // stored function holds this, so it must not outlive the UserMode object or be copied into
    // another one.
    addProgram(systemDirectory + u"\\cmd.exe", [this](const std::vector<std::u16string>& argv) {
        UmProgramResult failed{1, false, {}};
        size_t i = 1;
        while (i < argv.size() && !(equalNoCase(argv[i], u"/C"))) ++i;
        if (i >= argv.size()) return failed;
        std::vector<std::u16string> words;
        std::u16string target;
        bool append = false;
        for (++i; i < argv.size(); ++i) {
            const std::u16string& w = argv[i];
            // A redirection may stand anywhere after /C, joined to its target or apart from it:
            // ">>C:\o.txt" sets append and the target C:\o.txt, while a lone ">" takes the next
            // word. With several, the last one counts.
            if (!w.empty() && w[0] == u'>') {
                append = w.size() > 1 && w[1] == u'>';
                target = w.substr(append ? 2 : 1);
                if (target.empty() && i + 1 < argv.size()) target = argv[++i];
                if (target.empty()) return failed;
                continue;
            }
            words.push_back(w);
        }
        if (words.empty()) return failed;
        std::u16string line;
        // Splitting removed the quotes, so words with blanks are quoted again; otherwise findImage
        // and splitArguments would break them apart.
        for (auto& w : words) {
            if (!line.empty()) line += u' ';
            line += w.find_first_of(u" \t") == std::u16string::npos ? w : u"\"" + w + u"\"";
        }
        std::u16string image = findImage(*this, line);
        auto prog = image.empty() ? programs.end() : programs.find(hostPath(image));
        if (prog == programs.end()) return failed;
        UmProcessRun run;
        run.image = image;
        run.commandLine = line;
        run.argv = splitArguments(line);
        // The inner command gets an entry of its own, beside the one CreateProcessW made for the
        // interpreter.
        runs.push_back(run);
        UmProgram program = prog->second;
        UmProgramResult r = program(runs.back().argv);
        if (!target.empty()) {
            std::string host = hostPath(target);
            // The target is opened after the command has run, so a target that cannot be opened
            // gives exit code 1 although the command did its work.
            std::ofstream f(host, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
            if (host.empty() || !f) return failed;
            f << r.output;
            // The output went to the file, so it is taken out of the result. The exit code and the
            // hanging state pass through, and an interpreter whose command hangs counts as running
            // too.
            r.output.clear();
        }
        return r;
    });
}

} // namespace platform
