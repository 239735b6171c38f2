// Device installer and configuration manager stand-ins: device information
// sets over the machine's devices, INF files through a small parser
// (sections, lines, key = fields), device nodes.
#include "platform/internal.h"
#include "platform/user_mode.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

using platform::currentUserMode;
using platform::equalNoCase;
using platform::toUtf16;
using platform::UmDevice;
using platform::UserMode;

namespace {

// The one class handled here: the name lookup returns it, device sets are built for no other, and
// enumeration reports it for each device.
constexpr GUID kNetClassGuid = {0x4D36E972, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
// Last error for a caller's structure that is null or whose cbSize does not match.
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;

// Comparing raw bytes works because the fields of GUID (4 + 2 + 2 + 8 bytes) leave no padding
// between them.
bool sameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Copies text with its terminator; false when it does not fit.
bool copyText(const std::u16string& s, WCHAR* out, size_t capacity) {
    // The capacity counts characters and must leave room for the terminator: a text of 3 needs at
    // least 4. Nothing is written when it does not fit.
    if (!out || capacity <= s.size()) return false;
    std::memcpy(out, s.data(), s.size() * sizeof(WCHAR));
    out[s.size()] = 0;
    return true;
}

// REG_SZ / REG_MULTI_SZ bytes of text.
std::vector<uint8_t> textBytes(const std::vector<std::u16string>& list, bool multi) {
    std::vector<uint8_t> out;
    for (auto& s : list) {
        for (char16_t c : s) {
            // Low byte first, so "A" becomes 41 00. The list {"AB"} gives 6 bytes as a single
            // string and 8 as a multi-string, whose extra empty string ends the list.
            out.push_back(uint8_t(c));
            out.push_back(uint8_t(c >> 8));
        }
        out.push_back(0);
        out.push_back(0);
    }
    if (multi) {
        out.push_back(0);
        out.push_back(0);
    }
    return out;
}

// ---- device information sets ----------------------------------------------------------------

constexpr uint32_t kDevInfoMagic = 0x49445553; // 'SUDI'

// What an HDEVINFO points to. It holds device numbers rather than pointers, taken when the set is
// made; a device added to the machine later does not appear in it.
struct DevInfoSet {
    uint32_t magic = kDevInfoMagic;
    std::vector<DEVINST> devices;
};

// Turns a handle into its set, or null. The null and invalid-handle tests must come before the
// magic is read, as neither value can be dereferenced. The last error is left to the caller.
DevInfoSet* setOf(HDEVINFO h) {
    auto* s = static_cast<DevInfoSet*>(h);
    if (!s || h == UM_INVALID_HANDLE_VALUE || s->magic != kDevInfoMagic) return nullptr;
    return s;
}

// Common entry check of the calls that take a set and a device. It sets the last error for a bad
// handle, a bad structure size or a device outside the set, so callers just return 0 on null.
UmDevice* deviceOf(HDEVINFO set, const SP_DEVINFO_DATA* data, const char* fn) {
    UserMode* um = currentUserMode(fn);
    DevInfoSet* s = setOf(set);
    if (!um || !s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Only DevInst identifies the device; the ClassGuid the caller passes is not looked at. A
    // number that exists on the machine but not in this set is refused.
    for (DEVINST d : s->devices) {
        if (d == data->DevInst) return um->device(d);
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
}

// ---- INF files ------------------------------------------------------------------------------------

constexpr uint32_t kInfMagic = 0x464e4955; // 'UINF'

// One directive: "AddReg = A, B" has the key AddReg and the fields A and B.
struct InfLine {
    std::u16string key; // empty for a line without "="
    std::vector<std::u16string> fields;
};

// Lines stay in file order, which is the order the install functions carry them out.
struct InfSection {
    std::u16string name;
    std::vector<InfLine> lines;
};

// What an HINF points to: the whole file parsed into memory, so the file on disk is not read again
// after opening.
struct InfFile {
    uint32_t magic = kInfMagic;
    std::vector<InfSection> sections;
};

// Carriage returns are stripped along with blanks, which is what lets files with CR LF line ends
// parse after a split at the line feed alone.
std::u16string trimmed(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t' || s[b] == u'\r')) ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t' || s[e - 1] == u'\r')) --e;
    return s.substr(b, e - b);
}

// Fields of a line: split at commas outside quotes, quotes removed ("" is a
// quote inside a quoted field); a ';' outside quotes starts a comment.
std::vector<std::u16string> splitFields(const std::u16string& s) {
    std::vector<std::u16string> fields;
    std::u16string cur;
    // Tells a line with nothing on it from one with an empty field: empty text gives no fields,
    // while "a," gives two, the second empty.
    bool quoted = false, any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        if (c == u'"') {
            // A doubled quote counts as a character only inside quotes: "a""b" gives a"b. Outside
            // them the first quote opens and the second closes, so "" alone is an empty field.
            if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
                cur += u'"';
                ++i;
            } else {
                quoted = !quoted;
            }
            any = true;
        } else if (!quoted && c == u';') {
            break;
        } else if (!quoted && c == u',') {
            fields.push_back(trimmed(cur));
            cur.clear();
            any = true;
        } else {
            cur += c;
            any = true;
        }
    }
    // The last field has no comma after it to push it, so it is added here, also when a comment
    // ended the scan.
    if (any) fields.push_back(trimmed(cur));
    return fields;
}

// Position of the first '=' outside quotes and before any comment.
size_t keySeparator(const std::u16string& s) {
    bool quoted = false;
    for (size_t i = 0; i < s.size(); ++i) {
        // A doubled quote flips the state twice and so leaves it unchanged, which is why it needs
        // no case of its own. In "a=b"=c the result is 5, the second equals sign.
        if (s[i] == u'"') quoted = !quoted;
        if (!quoted && s[i] == u';') return std::u16string::npos;
        if (!quoted && s[i] == u'=') return i;
    }
    return std::u16string::npos;
}

// The bytes FF FE at the start mark little-endian UTF-16, which is put together pair by pair; an
// odd byte at the end is dropped. Anything else goes through toUtf16.
std::u16string decodeInf(const std::string& bytes) {
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        std::u16string s;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) s += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
        return s;
    }
    return toUtf16(bytes);
}

// Parses the text; false with the line number on a section header that does
// not close or a line outside any section.
bool parseInf(const std::u16string& text, InfFile& inf, uint32_t* errorLine) {
    uint32_t lineNo = 0;
    size_t pos = 0;
    // Equality is allowed so that empty text, or text ending in a line feed, gets a last pass over
    // an empty line, which is skipped. A last line without a line feed sets pos past the size to
    // end the loop.
    while (pos <= text.size()) {
        size_t nl = text.find(u'\n', pos);
        std::u16string line = trimmed(text.substr(pos, nl == std::u16string::npos ? std::u16string::npos : nl - pos));
        pos = nl == std::u16string::npos ? text.size() + 1 : nl + 1;
        // Counted before blank and comment lines are skipped, so the reported number is the
        // one-based line in the file.
        ++lineNo;
        if (line.empty() || line[0] == u';') continue;
        if (line[0] == u'[') {
            size_t close = line.find(u']');
            if (close == std::u16string::npos) {
                if (errorLine) *errorLine = lineNo;
                return false;
            }
            // Text after the bracket is ignored, so a comment may follow the header. For "[Net]"
            // the bracket is at 4 and the name is the 3 characters from position 1.
            inf.sections.push_back(InfSection{trimmed(line.substr(1, close - 1)), {}});
            continue;
        }
        if (inf.sections.empty()) {
            if (errorLine) *errorLine = lineNo;
            return false;
        }
        InfLine l;
        size_t eq = keySeparator(line);
        if (eq != std::u16string::npos) {
            l.key = trimmed(line.substr(0, eq));
            l.fields = splitFields(line.substr(eq + 1));
        } else {
            l.fields = splitFields(line);
        }
        // Drops a line that holds nothing but an equals sign, with or without a comment after it.
        if (!l.key.empty() || !l.fields.empty()) inf.sections.back().lines.push_back(std::move(l));
    }
    return true;
}

InfFile* infOf(HINF h) {
    auto* f = static_cast<InfFile*>(h);
    if (!f || h == UM_INVALID_HANDLE_VALUE || f->magic != kInfMagic) return nullptr;
    return f;
}

// Names compare without case and the first match wins. The last error stays untouched, so a lookup
// that may fail, such as the one for Version, can choose its own error.
const InfSection* sectionOf(const InfFile& inf, const std::u16string& name) {
    for (auto& s : inf.sections) {
        if (equalNoCase(s.name, name)) return &s;
    }
    return nullptr;
}

// A section the caller names: a missing one is the caller's error.
const InfSection* requireSection(const InfFile& inf, const std::u16string& name) {
    const InfSection* s = sectionOf(inf, name);
    if (!s) SetLastError(ERROR_SECTION_NOT_FOUND);
    return s;
}

// Quotes are already gone at this point, so a field that contains a comma can't be told from two
// fields in the result.
std::u16string joinFields(const std::vector<std::u16string>& fields) {
    std::u16string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) out += u',';
        out += fields[i];
    }
    return out;
}

// The whole text must be a number that fits 32 bits. Base 0 takes the base from the prefix: "0x10"
// is 16, "010" is 8 and "10" is 10. On failure *out keeps its value, which callers use to keep a
// default.
bool parseNumber(const std::u16string& s, uint32_t* out) {
    std::string t = platform::toUtf8(s);
    // Needed because strtoull would stop at the terminator at once, and empty text would pass as
    // 0.
    if (t.empty()) return false;
    char* end = nullptr;
    unsigned long long v = std::strtoull(t.c_str(), &end, 0);
    if (!end || *end || v > 0xFFFFFFFFull) return false;
    *out = uint32_t(v);
    return true;
}

// One AddReg line: HKR, sub-key, value name, flags, data.
bool addRegLine(platform::Machine& m, platform::Registry::Key* base, const InfLine& line) {
    const auto& f = line.fields;
    // Flags and data may be left out, but the value name may not. Only keys relative to the
    // caller's key are accepted.
    if (f.size() < 3 || !equalNoCase(f[0], u"HKR")) return false;
    platform::Registry::Key* k = base;
    if (!f[1].empty()) {
        std::string sub = platform::toUtf8(f[1]);
        size_t start = 0;
        // Goes down one level per part: "Ndi\params" looks up Ndi under the base and then params
        // under Ndi. Empty parts, from a leading, doubled or trailing backslash, are skipped.
        while (k && start <= sub.size()) {
            size_t end = sub.find('\\', start);
            std::string part = sub.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!part.empty()) k = m.registry().subKey(k, part, true);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (!k) return false;
    }
    // Missing or empty flags mean 0, a string. "HKR,Ndi,Speed,0x00010001,5" stores the number 5,
    // and the same line with no flags and no data stores an empty string.
    uint32_t flags = 0;
    if (f.size() > 3 && !f[3].empty() && !parseNumber(f[3], &flags)) return false;
    std::u16string data = f.size() > 4 ? f[4] : std::u16string();
    platform::RegValue v;
    if (flags == 0x00010001) {
        v.type = platform::RegType::Dword;
        // Missing data fails here, since parseNumber refuses empty text; a number has no default
        // as a string has.
        if (!parseNumber(data, &v.dword)) return false;
    } else if (flags == 0) {
        v.type = platform::RegType::Sz;
        v.text = platform::toUtf8(data);
    } else {
        return false;
    }
    m.registry().setValue(k, platform::toUtf8(f[2]), v);
    return true;
}

} // namespace

// ---- device information ---------------------------------------------------------------------

BOOL SetupDiClassGuidsFromNameW(const WCHAR* className, GUID* list, DWORD size, DWORD* required) {
    if (!className || !required) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The one class this system installs into.
    *required = equalNoCase(className, u"Net") ? 1 : 0;
    // An unknown class name is not an error: the call succeeds with a count of 0, so callers have
    // to look at *required as well as the result.
    if (*required && list && size >= 1) list[0] = kNetClassGuid;
    // A size of 0 for a known class fails but has already reported the count of 1, so a caller can
    // ask first and allocate after.
    if (*required && size < 1) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return 1;
}

// The enumerator, parent and flags have no effect. Failure gives UM_INVALID_HANDLE_VALUE and not
// null; a set that is returned belongs to the caller until SetupDiDestroyDeviceInfoList.
HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, const WCHAR*, void*, DWORD) {
    UserMode* um = currentUserMode("SetupDiGetClassDevsW");
    if (!um || !classGuid) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return UM_INVALID_HANDLE_VALUE;
    }
    if (!sameGuid(*classGuid, kNetClassGuid)) {
        SetLastError(ERROR_INVALID_CLASS);
        return UM_INVALID_HANDLE_VALUE;
    }
    auto* s = new DevInfoSet;
    for (size_t i = 0; i < um->devices.size(); ++i) {
        // A device number is its position in the machine's list plus one, so the first device is 1
        // and 0 names none. CM_Locate_DevNodeW numbers them the same way, so the two interfaces
        // can share numbers.
        if (equalNoCase(um->devices[i].className, u"Net")) s->devices.push_back(DEVINST(i + 1));
    }
    return s;
}

// Callers count up from 0 until ERROR_NO_MORE_ITEMS. They must set cbSize first; the other fields
// are filled in here and make the structure fit for the calls that go through deviceOf.
BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* data) {
    DevInfoSet* s = setOf(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return 0;
    }
    if (index >= s->devices.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return 0;
    }
    data->ClassGuid = kNetClassGuid;
    data->DevInst = s->devices[index];
    data->Reserved = 0;
    return 1;
}

BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) {
    DevInfoSet* s = setOf(set);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    s->magic = 0;
    delete s;
    return 1;
}

BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* data, WCHAR* id, DWORD size, DWORD* required) {
    UmDevice* d = deviceOf(set, data, "SetupDiGetDeviceInstanceIdW");
    if (!d) return 0;
    // Reported before the copy is tried, so a call without a buffer fails but learns the size.
    // Sizes are in characters here, terminator included, and not in bytes as for the registry
    // properties.
    if (required) *required = DWORD(d->instanceId.size() + 1);
    if (!copyText(d->instanceId, id, size)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    return 1;
}

BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* data, DWORD property, DWORD* type,
                                       uint8_t* buffer, DWORD size, DWORD* required) {
    UmDevice* d = deviceOf(set, data, "SetupDiGetDeviceRegistryPropertyW");
    if (!d) return 0;
    std::vector<uint8_t> bytes;
    DWORD t = REG_SZ;
    // A device without a driver key or hardware ids falls through to ERROR_INVALID_DATA, the same
    // answer as for a property that is not supported.
    if (property == SPDRP_DRIVER && d->hasDriverKey) {
        bytes = textBytes({d->driverKey}, false);
    } else if (property == SPDRP_HARDWAREID && !d->hardwareIds.empty()) {
        bytes = textBytes(d->hardwareIds, true);
        t = REG_MULTI_SZ;
    } else {
        SetLastError(ERROR_INVALID_DATA);
        return 0;
    }
    // Type and size are given out before the buffer is checked, so a first call with no buffer
    // tells the caller what to allocate. A partial value is never copied.
    if (type) *type = t;
    if (required) *required = DWORD(bytes.size());
    if (!buffer || size < bytes.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    return 1;
}

BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DEVINSTALL_PARAMS_W* p) {
    UmDevice* d = deviceOf(set, data, "SetupDiGetDeviceInstallParamsW");
    if (!d) return 0;
    if (!p || p->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return 0;
    }
    // Flags and path come from the device itself and not from the set, so what
    // SetupDiSetDeviceInstallParamsW stored is seen through other sets too.
    p->Flags = d->installFlags;
    p->FlagsEx = 0;
    // A path of the field's full length fills it without a terminator.
    size_t n = std::min(d->driverPath.size(), std::size(p->DriverPath));
    std::memcpy(p->DriverPath, d->driverPath.data(), n * sizeof(WCHAR));
    if (n < std::size(p->DriverPath)) p->DriverPath[n] = 0;
    return 1;
}

BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, SP_DEVINFO_DATA* data, const SP_DEVINSTALL_PARAMS_W* p) {
    UmDevice* d = deviceOf(set, data, "SetupDiSetDeviceInstallParamsW");
    if (!d) return 0;
    if (!p || p->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return 0;
    }
    d->installFlags = p->Flags;
    // The scan stops at the end of the array, so a path that fills all 260 characters without a
    // terminator is taken whole, as the getter may hand it out.
    size_t n = 0;
    while (n < std::size(p->DriverPath) && p->DriverPath[n]) ++n;
    d->driverPath.assign(p->DriverPath, n);
    return 1;
}

BOOL SetupDiGetSelectedDriverW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_V2_W* driver) {
    UmDevice* d = deviceOf(set, data, "SetupDiGetSelectedDriverW");
    if (!d) return 0;
    if (!driver || driver->cbSize != sizeof(SP_DRVINFO_DATA_V2_W)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return 0;
    }
    // The selected INF only decides whether there is a driver to report. The record gets fixed
    // text, and the INF path comes from SetupDiGetDriverInfoDetailW.
    if (d->selectedInf.empty()) {
        SetLastError(ERROR_NO_DRIVER_SELECTED);
        return 0;
    }
    driver->DriverType = 2; // SPDIT_COMPATDRIVER
    driver->Reserved = 0;
    copyText(u"Network adapter", driver->Description, std::size(driver->Description));
    driver->MfgName[0] = 0;
    driver->ProviderName[0] = 0;
    return 1;
}

BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* data, SP_DRVINFO_DATA_V2_W* driver,
                                 SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size, DWORD* required) {
    UmDevice* d = deviceOf(set, data, "SetupDiGetDriverInfoDetailW");
    if (!d) return 0;
    // The driver record only has to be present; its contents are not read, because the device has
    // at most one selected driver.
    if (!driver || d->selectedInf.empty()) {
        SetLastError(ERROR_NO_DRIVER_SELECTED);
        return 0;
    }
    // Starts at 1 for the terminator that ends the list. Ids "AB" and "C" make 1 + 3 + 2 = 6
    // characters, 12 bytes after the fixed part.
    size_t ids = 1;
    for (auto& h : d->hardwareIds) ids += h.size() + 1;
    // Measured from the offset of HardwareID and not from the structure's size, which already
    // includes one character of the list.
    size_t need = offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID) + ids * sizeof(WCHAR);
    if (required) *required = DWORD(need);
    // Here cbSize must be the size of the declared structure while size is that of the real
    // buffer, ids included. The buffer must at least reach HardwareID, as the fields before it are
    // written next.
    if (!detail || detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) ||
        size < offsetof(SP_DRVINFO_DETAIL_DATA_W, HardwareID)) {
        SetLastError(detail && detail->cbSize != sizeof(SP_DRVINFO_DETAIL_DATA_W) ? ERROR_INVALID_USER_BUFFER
                                                                                  : ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    copyText(u"", detail->SectionName, std::size(detail->SectionName));
    if (!copyText(d->selectedInf, detail->InfFileName, std::size(detail->InfFileName))) detail->InfFileName[0] = 0;
    copyText(u"Network adapter", detail->DrvDescription, std::size(detail->DrvDescription));
    // A buffer that holds only the fixed part still gets those fields, though the call fails.
    // Callers after the INF name alone can use it despite ERROR_INSUFFICIENT_BUFFER.
    if (size < need) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    WCHAR* out = detail->HardwareID;
    for (auto& h : d->hardwareIds) {
        std::memcpy(out, h.data(), h.size() * sizeof(WCHAR));
        out += h.size();
        *out++ = 0;
    }
    *out = 0;
    return 1;
}

// ---- INF files ------------------------------------------------------------------------------

HINF SetupOpenInfFileW(const WCHAR* path, const WCHAR*, DWORD style, uint32_t* errorLine) {
    UserMode* um = currentUserMode("SetupOpenInfFileW");
    // Cleared first, so a number other than 0 afterwards comes from the parser and not from one of
    // the other failures.
    if (errorLine) *errorLine = 0;
    if (!um || !path || !(style & INF_STYLE_WIN4)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return UM_INVALID_HANDLE_VALUE;
    }
    std::string host = um->hostPath(path);
    // Binary mode keeps the bytes as they are, which the UTF-16 test and the pairing in decodeInf
    // depend on.
    std::ifstream in(host, std::ios::binary);
    if (host.empty() || !in) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return UM_INVALID_HANDLE_VALUE;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto* inf = new InfFile;
    if (!parseInf(decodeInf(bytes), *inf, errorLine)) {
        delete inf;
        SetLastError(ERROR_GENERAL_SYNTAX);
        return UM_INVALID_HANDLE_VALUE;
    }
    // Parsing succeeded, but the file counts as a WIN4 INF only if Version has a Signature of
    // exactly one field with one of the two values below, in either case. Otherwise it is freed
    // and refused.
    bool signed4 = false;
    if (const InfSection* v = sectionOf(*inf, u"Version")) {
        for (auto& l : v->lines) {
            if (equalNoCase(l.key, u"Signature") && l.fields.size() == 1 &&
                (equalNoCase(l.fields[0], u"$Windows NT$") || equalNoCase(l.fields[0], u"$Chicago$"))) {
                signed4 = true;
            }
        }
    }
    if (!signed4) {
        delete inf;
        SetLastError(ERROR_WRONG_INF_STYLE);
        return UM_INVALID_HANDLE_VALUE;
    }
    return inf;
}

void SetupCloseInfFile(HINF h) {
    if (InfFile* inf = infOf(h)) {
        inf->magic = 0;
        delete inf;
    }
}

BOOL SetupGetLineTextW(void*, HINF h, const WCHAR* section, const WCHAR* key, WCHAR* buffer, DWORD size,
                       DWORD* required) {
    InfFile* inf = infOf(h);
    if (!inf || !section || !key) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const InfSection* s = requireSection(*inf, section);
    if (!s) return 0;
    // The first line with the key answers; later lines with the same key are not reached.
    for (auto& l : s->lines) {
        if (!equalNoCase(l.key, key)) continue;
        std::u16string text = joinFields(l.fields);
        if (required) *required = DWORD(text.size() + 1);
        // Without a buffer the call succeeds, unlike with one that is too small; both report the
        // size needed.
        if (!buffer) return 1;
        if (!copyText(text, buffer, size)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        return 1;
    }
    SetLastError(ERROR_LINE_NOT_FOUND);
    return 0;
}

BOOL SetupInstallServicesFromInfSectionW(HINF h, const WCHAR* section, DWORD) {
    UserMode* um = currentUserMode("SetupInstallServicesFromInfSectionW");
    InfFile* inf = infOf(h);
    if (!um || !inf || !section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const InfSection* s = requireSection(*inf, section);
    if (!s) return 0;
    for (auto& l : s->lines) {
        if (!equalNoCase(l.key, u"AddService")) continue;
        if (l.fields.empty() || l.fields[0].empty()) {
            SetLastError(ERROR_GENERAL_SYNTAX);
            return 0;
        }
        // The third field names the section with the service's settings: in "AddService =
        // Serial,2,Serial_Inst" that is Serial_Inst. The second field is not read.
        const InfSection* install = l.fields.size() > 2 ? requireSection(*inf, l.fields[2]) : nullptr;
        if (!install) {
            // When the section was named but is missing, requireSection has set the error; only
            // the short line needs it set here.
            if (l.fields.size() <= 2) SetLastError(ERROR_SECTION_NOT_FOUND);
            return 0;
        }
        platform::UmService* svc = um->service(l.fields[0]);
        // A service that exists is updated in place, and settings its section does not mention
        // keep their values. Services from earlier lines stay when a later line fails.
        if (!svc) svc = &um->addService(l.fields[0]);
        for (auto& il : install->lines) {
            if (il.fields.empty()) continue;
            if (equalNoCase(il.key, u"ServiceBinary")) svc->binary = il.fields[0];
            // The result is ignored on purpose of the default: text that is not a number leaves
            // the start type as it was.
            if (equalNoCase(il.key, u"StartType")) parseNumber(il.fields[0], &svc->startType);
        }
    }
    return 1;
}

BOOL SetupInstallFromInfSectionW(void*, HINF h, const WCHAR* section, DWORD flags, HKEY relativeKey,
                                 const WCHAR* sourceRoot, DWORD, PSP_FILE_CALLBACK_W, void*, HDEVINFO,
                                 SP_DEVINFO_DATA*) {
    UserMode* um = currentUserMode("SetupInstallFromInfSectionW");
    platform::Machine* m = platform::currentMachine();
    InfFile* inf = infOf(h);
    if (!um || !m || !inf || !section) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const InfSection* s = requireSection(*inf, section);
    if (!s) return 0;
    for (auto& l : s->lines) {
        if (l.key.empty()) continue;
        if (!equalNoCase(l.key, u"AddReg")) {
            // Recorded whatever the flags say; they only govern AddReg below. A null source root
            // is recorded as empty text.
            um->infActions.push_back({section, l.key, joinFields(l.fields), sourceRoot ? sourceRoot : u""});
            continue;
        }
        if (!(flags & SPINST_REGISTRY)) continue;
        // The null and HKEY_LOCAL_MACHINE tests must stay ahead of the magic, which is read
        // through the handle. The key must also have been opened with the right to set values.
        if (!relativeKey || relativeKey == HKEY_LOCAL_MACHINE || relativeKey->magic != kUmRegKeyMagic ||
            !(relativeKey->access & KEY_SET_VALUE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        // One AddReg line may name several sections, taken in order. The first bad line or missing
        // section ends the call, and values already written stay.
        for (auto& name : l.fields) {
            const InfSection* regs = requireSection(*inf, name);
            if (!regs) return 0;
            for (auto& rl : regs->lines) {
                if (!addRegLine(*m, relativeKey->key, rl)) {
                    SetLastError(ERROR_GENERAL_SYNTAX);
                    return 0;
                }
            }
        }
    }
    return 1;
}

// Nothing here reads the int; it gives the caller a context that is not null.
// SetupTermDefaultQueueCallback has to get it back, since it deletes it as an int.
void* SetupInitDefaultQueueCallback(void*) {
    return new int(0);
}

void SetupTermDefaultQueueCallback(void* context) {
    delete static_cast<int*>(context);
}

uint32_t SetupDefaultQueueCallbackW(void*, uint32_t, uintptr_t, uintptr_t) {
    return 1; // FILEOP_DOIT
}

// ---- configuration manager ------------------------------------------------------------------------

CONFIGRET CM_Locate_DevNodeW(DEVINST* devInst, const WCHAR* instanceId, DWORD) {
    // Errors of this group are the return value, where the SetupDi calls return 0 and set the last
    // error.
    UserMode* um = currentUserMode("CM_Locate_DevNodeW");
    if (!um || !devInst || !instanceId) return CR_INVALID_POINTER;
    for (size_t i = 0; i < um->devices.size(); ++i) {
        if (equalNoCase(um->devices[i].instanceId, instanceId)) {
            *devInst = DEVINST(i + 1);
            return CR_SUCCESS;
        }
    }
    return CR_NO_SUCH_DEVNODE;
}

CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST devInst, DWORD property, DWORD* type, void* buffer,
                                            DWORD* length, DWORD) {
    UserMode* um = currentUserMode("CM_Get_DevNode_Registry_PropertyW");
    if (!um || !length) return CR_INVALID_POINTER;
    UmDevice* d = um->device(devInst);
    if (!d) return CR_INVALID_DEVNODE;
    std::vector<uint8_t> bytes;
    DWORD t = REG_SZ;
    // These property numbers are one higher than the SPDRP ones (0x0A against 9 for the driver
    // key), so the two sets of constants can't be exchanged.
    if (property == CM_DRP_DRIVER && d->hasDriverKey) {
        bytes = textBytes({d->driverKey}, false);
    } else if (property == CM_DRP_HARDWAREID && !d->hardwareIds.empty()) {
        bytes = textBytes(d->hardwareIds, true);
        t = REG_MULTI_SZ;
    } else {
        return CR_NO_SUCH_VALUE;
    }
    if (type) *type = t;
    // *length goes in as the buffer's size in bytes and comes out as the size needed or written. A
    // driver key of 10 characters needs 22 bytes; with less, or no buffer, nothing is copied.
    if (!buffer || *length < bytes.size()) {
        *length = DWORD(bytes.size());
        return CR_BUFFER_SMALL;
    }
    std::memcpy(buffer, bytes.data(), bytes.size());
    *length = DWORD(bytes.size());
    return CR_SUCCESS;
}

CONFIGRET CM_Get_DevNode_Status(DWORD* status, DWORD* problem, DEVINST devInst, DWORD) {
    UserMode* um = currentUserMode("CM_Get_DevNode_Status");
    if (!um || !status || !problem) return CR_INVALID_POINTER;
    UmDevice* d = um->device(devInst);
    if (!d) return CR_INVALID_DEVNODE;
    // The device number is valid but its status is set to be unreadable, which is reported as a
    // missing node. Neither output is written then.
    if (!d->statusReadable) return CR_NO_SUCH_DEVNODE;
    *status = d->status;
    *problem = d->problem;
    return CR_SUCCESS;
}
