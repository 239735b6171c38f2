// The class installer's exports, its setup trace and the handling of device
// installation, removal and property change.
#include "setup/kestrin/kestrin.h"

#include "sys/wmp/cardtype.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace {

// Null means tracing is off and SoTrace returns at once. DllMain opens the file on process attach
// and closes it on detach, and every line in between goes through this one handle, without a lock.
FILE* g_traceFile = nullptr;

// The edition of the card-type table the installer knows: types 0 to 114.
constexpr DWORD kLastCardType = 114;
constexpr size_t kTraceLineChars = 1024;
constexpr size_t kSourcePathChars = 260;

// The driver key (SPDRP_DRIVER, 128 bytes).
bool readDriverKey(HDEVINFO set, SP_DEVINFO_DATA* data, std::u16string* key) {
    WCHAR buffer[64] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, data, SPDRP_DRIVER, &type, reinterpret_cast<uint8_t*>(buffer),
                                           sizeof buffer, nullptr)) {
        return false;
    }
    // The property buffer may come back without a terminator, so the length is bounded by the 64
    // characters of the buffer. On failure `key` stays untouched and the caller reads the cause
    // from GetLastError.
    key->assign(buffer, boundedLength(buffer, std::size(buffer)));
    return true;
}

// The instance key: the part of the driver key behind its last backslash.
std::u16string instanceKeyOf(const std::u16string& driverKey) {
    // With the last backslash as the cut, a key of the form `class\0003` gives `0003`. A key
    // without a backslash is returned whole.
    size_t slash = driverKey.rfind(u'\\');
    return slash == std::u16string::npos ? driverKey : driverKey.substr(slash + 1);
}

// Asks for a restart through the device's install parameters instead of the return code. The
// parameters are read first and written back with one flag added, so the other settings of the
// device survive. A failure is only traced, and the calling step goes on.
void setNeedReboot(HDEVINFO set, SP_DEVINFO_DATA* data) {
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(set, data, &params)) {
        SoTrace("SetupDiGetDeviceInstallParams failed (0x%x)", hresultOf(GetLastError()));
        return;
    }
    params.Flags |= DI_NEEDREBOOT;
    if (!SetupDiSetDeviceInstallParamsW(set, data, &params))
        SoTrace("SetupDiSetDeviceInstallParams failed (0x%x)", hresultOf(GetLastError()));
}

bool endsWithInf(const std::u16string& path) {
    // A path that is nothing but the extension does not count as an INF name. The check also keeps
    // the pointer arithmetic in the next step inside the string.
    if (path.size() <= 4) return false;
    return _wcsicmp(path.c_str() + path.size() - 4, u".inf") == 0;
}

bool getProductFolder(WCHAR* buffer, DWORD sizeBytes) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != LONG(ERROR_SUCCESS)) return false;
    // The caller passes bytes while regReadString counts characters: a 260-character buffer
    // arrives as 520 and is handed on as 260. An empty value counts as no product folder.
    DWORD e = regReadString(key, u"Product Folder", buffer, sizeBytes / sizeof(WCHAR));
    RegCloseKey(key);
    return e == ERROR_SUCCESS && buffer[0] != 0;
}

bool existsAddOnInf(const std::u16string& source) {
    std::u16string path = source + u"\\VeSrvAdd.inf";
    HINF inf = SetupOpenInfFileW(path.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    // Setup API reports a failed open with the invalid handle value, not with null. An INF that
    // exists but cannot be opened or parsed therefore counts as absent.
    if (inf == UM_INVALID_HANDLE_VALUE) return false;
    SetupCloseInfFile(inf);
    return true;
}

bool existsCustomFile(const std::u16string& source, const std::u16string& name) {
    std::u16string path = source + u"\\" + name;
    // Existence is tested by opening for reading, so a file that is present but not readable is
    // treated as missing.
    FILE* f = _wfopen(path.c_str(), u"rt");
    if (!f) return false;
    std::fclose(f);
    return true;
}

// The source folder: DriverPath of the install parameters without its INF
// file name; 111 when it does not fit `capacity` characters.
DWORD GetSourcePath(WCHAR* buffer, size_t capacity, HDEVINFO set, SP_DEVINFO_DATA* data) {
    // The structure size must be set before the call, because Setup API checks it.
    SP_DEVINSTALL_PARAMS_W params{};
    params.cbSize = sizeof params;
    if (!SetupDiGetDeviceInstallParamsW(set, data, &params)) return GetLastError();
    std::u16string path(params.DriverPath, boundedLength(params.DriverPath, std::size(params.DriverPath)));
    // DriverPath can name either a folder or an INF file. `D:\drv\net.inf` becomes `D:\drv`, a
    // folder passes unchanged, and a bare `net.inf` leaves an empty path, which installDevice
    // takes as an installation with an OEM INF.
    if (endsWithInf(path)) {
        size_t slash = path.rfind(u'\\');
        path = slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
    }
    // The terminator is counted here: with a capacity of 260 the longest path accepted has 259
    // characters. The buffer is not written when the path is refused.
    if (path.size() + 1 > capacity) return ERROR_BUFFER_OVERFLOW;
    std::copy(path.begin(), path.end(), buffer);
    buffer[path.size()] = 0;
    return ERROR_SUCCESS;
}

void wizardCall(const std::u16string& command) {
    SoTrace("SoWizardCall( %s )", u8(command).c_str());
    SoWizardCall(command);
}

// The /ADD command after an installation from the product's folder: a custom
// configuration file wins over a custom INF; a command that would not fit
// its buffer leaves the file out rather than cut the path.
std::u16string addCommand(const std::u16string& instance, const std::u16string& source) {
    std::u16string plain = u"/ADD:" + instance;
    const char16_t* file = nullptr;
    const char16_t* form = nullptr;
    if (existsCustomFile(source, u"VeskCustom.cfg")) {
        file = u"VeskCustom.cfg";
        form = u"-CFGALL=";
    } else if (existsCustomFile(source, u"VeskCustom.inf")) {
        file = u"VeskCustom.inf";
        form = u"-DEF=";
    }
    if (!file) return plain;
    std::u16string path = source + u"\\" + file;
    std::u16string full = plain + form + path;
    // The strict comparison leaves one character for the terminator. When the full form is too
    // long, the device is still added, only without its custom configuration.
    if (full.size() < kArgumentChars) return full;
    SoTrace("VeClassInstall: command too long, '%s' left out", u8(path).c_str());
    return plain;
}

// Runs twice per installation, once before and once after the default processing, told apart by
// `post`. Both passes work out the source folder and the instance key anew, since nothing is kept
// between the calls. Failures of the service steps do not fail the installation; with a product
// INF they ask for a restart instead.
DWORD installDevice(HDEVINFO set, SP_DEVINFO_DATA* data, bool post) {
    SoTrace("VeClassInstall: INSTALLDEVICE, %s", post ? "Postprocessing" : "Preprocessing");
    WCHAR sourceBuffer[kSourcePathChars] = {};
    // The low byte is the major Windows version, and bit 31 marks the non-NT line, which makes the
    // masked value large and the test false. Version 5.1 gives 5 and looks up the folder; from 6
    // on `source` stays empty, so the installation takes the OEM path.
    if ((GetVersion() & 0x800000FF) < 6) {
        DWORD e = GetSourcePath(sourceBuffer, std::size(sourceBuffer), set, data);
        if (e != ERROR_SUCCESS) {
            SoTrace("VeClassInstall: get source path failed: 0x%x.", e);
            return e;
        }
    }
    std::u16string source(sourceBuffer);
    bool oem = source.empty();
    if (oem) {
        SoTrace("VeClassInstall: installation with oem inf file");
    } else {
        SoTrace("VeClassInstall: installation with product inf file");
        SoTrace("VeClassInstall: INSTALLDEVICE, source path: '%s'", u8(source).c_str());
    }
    std::u16string driverKey;
    if (!readDriverKey(set, data, &driverKey)) {
        SoTrace("Fct GetDevRegProp failed (0x%x)", hresultOf(GetLastError()));
        return ERROR_CANTREAD;
    }
    std::u16string instance = instanceKeyOf(driverKey);

    if (!post) {
        // The add-on INF's section runs between two wizard commands, and all three steps come
        // before the PreInstall services. OEM installations skip them because they have no source
        // folder.
        if (!oem && existsAddOnInf(source)) {
            wizardCall(u"/PREUPGRADE:" + instance);
            installInf(u"PreClassInstall", driverKey, source);
            wizardCall(u"/PREUPGRADENEWCM:" + instance);
        }
        // The service step stands first in the condition, so it runs for OEM installations too.
        // Only its failure is passed over there.
        if (!SoDeviceServicesInstall(u"PreInstall", set, data) && !oem) {
            SoTrace("PreInstall failed (0x%x)", hresultOf(GetLastError()));
            SoTrace("Set DI_NEEDREBOOT flag");
            setNeedReboot(set, data);
        }
        return ERROR_SUCCESS;
    }

    bool installed = SoDeviceServicesInstall(u"PostInstall", set, data) != 0;
    // Saved directly after the service step, because the trace and wizard calls that follow can
    // overwrite the thread's last error.
    DWORD error = GetLastError();
    if (oem) {
        std::u16string command = u"/ADD:" + instance;
        SoTrace("SoWizardCall( %s)", u8(command).c_str());
        SoWizardCall(command);
        return ERROR_SUCCESS;
    }
    if (!installed) {
        SoTrace("PostInstall failed (0x%x)", hresultOf(error));
        SoTrace("Set DI_NEEDREBOOT flag");
        setNeedReboot(set, data);
    }
    // The add-on section comes before the /ADD command, so its changes are in place when the
    // wizard handles the new instance.
    if (existsAddOnInf(source)) installInf(u"PostClassInstall", driverKey, source);
    std::u16string command = addCommand(instance, source);
    SoTrace("SoWizardCall( %s)", u8(command).c_str());
    SoWizardCall(command);
    return ERROR_SUCCESS;
}

// Acts only after the default removal has run. The wizard's result decides which services are
// tried for removal and whether a restart is requested; the function itself reports success in
// every case.
DWORD removeDevice(HDEVINFO set, SP_DEVINFO_DATA* data, bool post) {
    SoTrace("VeClassInstall: REMOVE, Post %d", post ? 1 : 0);
    if (!post) return ERROR_SUCCESS;
    const std::u16string command = u"/REMOVE";
    SoTrace("SoWizardCall( %s )", u8(command).c_str());
    int32_t rc = SoWizardCall(command);
    switch (rc) {
    case 0:
        SoTrace("SoWizardCall: %s finished successfully", u8(command).c_str());
        for (const char16_t* s : {u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv"}) SoServiceRemoveIfUnused(s);
        break;
    case 1:
        SoTrace("SoWizardCall: %s finished --> Set DI_NEEDREBOOT Flag", u8(command).c_str());
        setNeedReboot(set, data);
        break;
    // This result also covers VeCapi and Qalvern, which the result 0 leaves alone. `removed` is
    // overwritten on each pass, so only the last service, Qalvern, decides about the restart and
    // must stay at the end of the list.
    case 255: {
        int removed = 0;
        for (const char16_t* s : {u"VeCapi", u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv", u"Qalvern"})
            removed = SoServiceRemoveIfUnused(s);
        if (!removed) {
            SoTrace("DIF_REMOVE Qalvern failed --> Set DI_NEEDREBOOT Flag");
            setNeedReboot(set, data);
        }
        break;
    }
    // Ends without a trace line, unlike the other results.
    case -2: break;
    case -1: SoTrace("SoWizardCall: %s finished unsuccessfully", u8(command).c_str()); break;
    default: SoTrace("SoWizardCall: %s finished with %d", u8(command).c_str(), rc); break;
    }
    return ERROR_SUCCESS;
}

// After a property change: WanEndpoints must agree with the card and the
// switch type. 3010 when it was corrected.
DWORD SoPropertyChange(HDEVINFO set, SP_DEVINFO_DATA* data) {
    std::u16string driverKey;
    if (!readDriverKey(set, data, &driverKey)) {
        SoTrace("Fct GetDevRegProp failed (0x%x)", hresultOf(GetLastError()));
        return ERROR_CANTREAD;
    }
    HKEY key = nullptr;
    DWORD cardType = 0;
    DWORD e = DWORD(regOpenSubKey(kClassRoot, driverKey + u"\\VendorSpecific", KEY_READ, &key));
    if (e != ERROR_SUCCESS) return e;
    e = regReadDword(key, u"CardTypeNum", &cardType);
    RegCloseKey(key);
    if (e != ERROR_SUCCESS) return e;
    SoTrace("CardType=0x%x", cardType);
    // Guards the table index below: a type above 114 has no known row, so the endpoints are left
    // as they are.
    if (cardType > kLastCardType) return ERROR_SUCCESS;
    // The multiplexed virtual adapter has the lines it is given: its row
    // counts the channels it can combine, not the channels of a line, and
    // the miniport does not fit its lines to a switch type.
    if (cardType == CARD_TYPE_MTPX) return ERROR_SUCCESS;
    const DWORD controllers = CardPropertiesTable[cardType].controllers;
    const DWORD channels = CardPropertiesTable[cardType].bChannels;
    // Cards with at most two channels per controller need no fitting to the switch type.
    if (channels <= 2) return ERROR_SUCCESS;

    DWORD switchType = 0;
    e = DWORD(regOpenSubKey(kClassRoot, driverKey, KEY_READ, &key));
    if (e != ERROR_SUCCESS) return e;
    e = regReadDword(key, u"IsdnSwitchType", &switchType);
    RegCloseKey(key);
    // A missing or unreadable switch type is treated like 0, which ends the function successfully
    // without a correction.
    if (e != ERROR_SUCCESS) switchType = 0;
    SoTrace("IsdnSwitchType=0x%x", switchType);
    if (switchType == 0) return ERROR_SUCCESS;

    WCHAR folder[260] = {};
    if (getProductFolder(folder, sizeof folder)) {
        // The configuration manager corrects the value itself.
        size_t slash = driverKey.find(u'\\');
        std::u16string instance = slash == std::u16string::npos ? std::u16string() : driverKey.substr(slash + 1);
        wizardCall(u"/PROPCHG:" + instance);
        return ERROR_SUCCESS;
    }

    e = DWORD(regOpenSubKey(kClassRoot, driverKey, KEY_ALL_ACCESS, &key));
    if (e != ERROR_SUCCESS) return e;
    DWORD endpoints = 0;
    e = regReadDword(key, u"WanEndpoints", &endpoints);
    if (e != ERROR_SUCCESS) {
        RegCloseKey(key);
        return e;
    }
    SoTrace("Get WanEndpoints=0x%x", endpoints);
    DWORD value = endpoints;
    // Switch types with one of these bits cap the value at 23 per controller. The others use the
    // card's own channel count, and a value of exactly 23 per controller is raised to it as well.
    // With 4 controllers of 30 channels, 120 becomes 92 in the first case; in the second 92
    // becomes 120, 130 becomes 120, and 100 stays.
    if (switchType & 0x81F) {
        if (value > controllers * 23) value = controllers * 23;
    } else if (value == controllers * 23 || value > controllers * channels) {
        value = controllers * channels;
    }
    DWORD result = ERROR_SUCCESS;
    // The registry is written only when the value changes, so a repeated call finds nothing to
    // correct and asks for no further restart.
    if (value != endpoints) {
        e = regWriteDword(key, u"WanEndpoints", value);
        result = e == ERROR_SUCCESS ? ERROR_SUCCESS_REBOOT_REQUIRED : e;
    }
    SoTrace("WanEndpoints=0x%x", value);
    RegCloseKey(key);
    return result;
}

} // namespace

// ---- setup trace -----------------------------------------------------------------------------

void traceFileOpen() {
    // Closing first means a second call cannot leak the handle of an earlier one.
    traceFileClose();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key) != LONG(ERROR_SUCCESS)) return;
    WCHAR path[260] = {};
    DWORD e = regReadString(key, u"VeSetupTraceFile", path, std::size(path));
    RegCloseKey(key);
    if (e != ERROR_SUCCESS || !path[0]) return;
    // Append mode keeps the lines of earlier runs. If the open fails the handle is null and
    // tracing stays off.
    g_traceFile = _wfopen(path, u"at");
}

void traceFileClose() {
    if (g_traceFile) std::fclose(g_traceFile);
    g_traceFile = nullptr;
}

// Formats in two passes, first to measure and then to write, so the text has no fixed limit until
// the line is cut. Arguments must be narrow strings, which is why callers convert wide text with
// u8 first.
void SoTrace(const char* format, ...) {
    if (!g_traceFile) return;
    WCHAR time[9];
    _wstrtime(time);
    va_list args;
    va_start(args, format);
    va_list again;
    // The measuring pass uses up `args`, so the second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // At least one zero byte is allocated, so a formatting error or an empty text gives a line
    // with the time alone.
    std::vector<char> text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // One line of 1024 wide characters holds the time, the blank and the
    // text; what does not fit is cut.
    std::string line = u8(std::u16string(time)) + " ";
    // The eight characters of `hh:mm:ss` and the blank are already used, which leaves 1014 of the
    // 1023 for the text.
    size_t chars = 9;
    for (size_t i = 0; text[i] && chars < kTraceLineChars - 1;) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length of the UTF-8 sequence. The limit counts UTF-16 units, so
        // a four-byte sequence costs two, as a surrogate pair, and the shorter ones cost one.
        // Whole sequences are copied or dropped, so the cut never splits a character.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        size_t units = len == 4 ? 2 : 1;
        if (chars + units > kTraceLineChars - 1) break;
        for (size_t k = 0; k < len && text[i]; ++k) line += text[i++];
        chars += units;
    }
    line += '\n';
    std::fputs(line.c_str(), g_traceFile);
    // Flushing after each line keeps the trace complete up to the last call if the host process
    // ends abruptly.
    std::fflush(g_traceFile);
}

std::string u8(const std::u16string& text) {
    if (text.empty()) return {};
    // The length is passed explicitly, so the result counts no terminator and the string gets
    // exactly `n` bytes. Empty text has to return earlier, because the conversion rejects a length
    // of 0.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

DWORD hresultOf(DWORD error) {
    // Setup API errors need their own branch since they are negative as signed numbers: 0xE0000203
    // becomes 0x800F0203. Plain Win32 codes go to the next branch, where 5 becomes 0x80070005.
    // Zero and codes that are already HRESULTs pass unchanged.
    if ((error & 0xE0000000) == 0xE0000000) return 0x800F0000 | (error & 0xFFFF);
    if (int32_t(error) > 0) return 0x80070000 | (error & 0xFFFF);
    return error;
}

// Returns `capacity` when no terminator is found, which regReadString uses to recognise a text
// that does not fit.
size_t boundedLength(const WCHAR* text, size_t capacity) {
    size_t n = 0;
    while (n < capacity && text[n]) ++n;
    return n;
}

// ---- registry helpers ---------------------------------------------------------------------------

LONG regOpenSubKey(const std::u16string& keyPath, const std::u16string& subKey, DWORD access, HKEY* out) {
    HKEY parent = nullptr;
    LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &parent);
    if (e != LONG(ERROR_SUCCESS)) return e;
    e = RegOpenKeyExW(parent, subKey.c_str(), 0, access, out);
    // The subkey handle stays valid without its parent, so the parent is closed whether or not the
    // second open worked. On success the caller must close `*out`.
    RegCloseKey(parent);
    return e;
}

// `capacity` counts characters, not bytes. Once it is nonzero, each failure leaves an empty string
// in the buffer, so callers never see partial text.
DWORD regReadString(HKEY key, const WCHAR* name, WCHAR* buffer, DWORD capacity) {
    if (!capacity) return ERROR_INVALID_PARAMETER;
    DWORD type = 0;
    DWORD size = capacity * sizeof(WCHAR);
    buffer[0] = 0;
    LONG e = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size);
    if (e != LONG(ERROR_SUCCESS)) {
        buffer[0] = 0;
        return DWORD(e);
    }
    if (type != REG_SZ) {
        buffer[0] = 0;
        return ERROR_CANTREAD;
    }
    // The stored text need not carry its terminator; one that fills the
    // buffer without it does not fit, and is not cut to a shorter text.
    size_t chars = boundedLength(buffer, size / sizeof(WCHAR));
    if (chars >= capacity) {
        buffer[0] = 0;
        return ERROR_MORE_DATA;
    }
    buffer[chars] = 0;
    return ERROR_SUCCESS;
}

DWORD regReadDword(HKEY key, const WCHAR* name, DWORD* out) {
    DWORD type = 0;
    uint8_t data[4] = {};
    DWORD size = sizeof data;
    LONG e = RegQueryValueExW(key, name, nullptr, &type, data, &size);
    // A value longer than four bytes is reported as unreadable, the same as one of the wrong type
    // or a shorter one. `*out` is written only on success, so a default set by the caller survives
    // a failure.
    if (e == LONG(ERROR_MORE_DATA)) return ERROR_CANTREAD;
    if (e != LONG(ERROR_SUCCESS)) return DWORD(e);
    if (type != REG_DWORD || size != 4) return ERROR_CANTREAD;
    *out = DWORD(data[0]) | DWORD(data[1]) << 8 | DWORD(data[2]) << 16 | DWORD(data[3]) << 24;
    return ERROR_SUCCESS;
}

DWORD regWriteDword(HKEY key, const WCHAR* name, DWORD value) {
    // The bytes are laid out in little-endian order, as REG_DWORD stores them and regReadDword
    // puts them together again.
    uint8_t data[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return DWORD(RegSetValueExW(key, name, 0, REG_DWORD, data, sizeof data));
}

// ---- exports ----------------------------------------------------------------------------------------

KESTRIN_EXPORT BOOL DllMain(void*, DWORD reason, void*) {
    if (reason == 1) traceFileOpen();  // process attach
    if (reason == 0) traceFileClose(); // process detach
    return 1;
}

KESTRIN_EXPORT DWORD VeClassInstall(DWORD code, HDEVINFO set, SP_DEVINFO_DATA* data, COINSTALLER_CONTEXT_DATA* context) {
    SoTrace("%s", "");
    // A call without a context counts as preprocessing.
    bool post = context && context->PostProcessing != 0;
    switch (code) {
    case DIF_INSTALLDEVICE: return installDevice(set, data, post);
    case DIF_REMOVE: return removeDevice(set, data, post);
    case DIF_PROPERTYCHANGE:
        SoTrace("VeClassInstall: PROPERTYCHANGE, Post %d", post ? 1 : 0);
        // Runs in both passes. Only the result for a corrected value has an effect, the restart
        // request; other errors are dropped, so a property change is never blocked from here.
        if (SoPropertyChange(set, data) == ERROR_SUCCESS_REBOOT_REQUIRED) {
            SoTrace("Set DI_NEEDREBOOT Flag");
            setNeedReboot(set, data);
        }
        return ERROR_SUCCESS;
    // Other install functions are accepted without action, which lets the default handling go on.
    default: return ERROR_SUCCESS;
    }
}

KESTRIN_EXPORT DWORD VeGetSetupVersion() {
    return 2;
}

KESTRIN_EXPORT int32_t VeWizardRun() {
    return SoWizardCall(u"");
}
