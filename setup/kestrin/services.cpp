// Services, INF processing, the device table and the configuration-manager
// program, as the class installer uses them.
#include "setup/kestrin/kestrin.h"

#include <cstdlib>
#include <cstring>

namespace {

// GENERIC_EXECUTE carries the start and stop rights and GENERIC_READ the status query, so this one
// mask serves SoServiceStart as well as the stopping of dependents in OpenServiceStop.
constexpr DWORD kStartAccess = GENERIC_READ | GENERIC_EXECUTE | SERVICE_INTERROGATE;
constexpr int kStopPolls = 100;
constexpr DWORD kStopPollMs = 10;
constexpr DWORD kDependentsBufferBytes = 480;
constexpr DWORD kMaxDependents = 10;
// The driver detail record ends in a list of ids of variable length, so it gets more bytes than
// its declared size.
constexpr DWORD kDriverDetailBytes = 1840;
// lineText passes this size to SetupAPI without asking its caller, so a buffer handed to it must
// hold at least 256 characters.
constexpr size_t kLineTextChars = 256;

// SoServiceRemoveIfUnused clears and refills this table on each call. It is shared by the process
// and has no lock, and nothing found in an earlier call survives.
SoDevTbl g_devTbl;

// Polls a service that was told to stop until it is stopped, at most 100
// rounds of 10 ms. 1 stopped, 0 an error (traced with `label`) or still running.
int waitStopped(SC_HANDLE service, const std::u16string& name, const char* label) {
    SERVICE_STATUS status{};
    BOOL ok = ControlService(service, SERVICE_CONTROL_INTERROGATE, &status);
    // The state is asked for before the first sleep, so a service that has already stopped costs
    // no delay. With 100 sleeps of 10 ms the wait comes to about one second.
    for (int polls = 0; ok && status.dwCurrentState != SERVICE_STOPPED && polls < kStopPolls; ++polls) {
        Sleep(kStopPollMs);
        ok = ControlService(service, SERVICE_CONTROL_INTERROGATE, &status);
    }
    if (!ok) {
        DWORD e = GetLastError();
        // A stopped service can no longer answer an interrogation, so this error means that the
        // stop is complete and falls through to the success trace.
        if (e != ERROR_SERVICE_NOT_ACTIVE) {
            SoTrace("OpenServiceStop - %s %s failed (%u)", label, u8(name).c_str(), e);
            return 0;
        }
    } else if (status.dwCurrentState != SERVICE_STOPPED) {
        return 0;
    }
    SoTrace("OpenServiceStop - Service '%s' stopped", u8(name).c_str());
    return 1;
}

// Reads one line of the section; 1 with text (possibly empty), 0 when the
// line is missing (traced, not an error) and -1 on an error.
int lineText(HINF inf, const std::u16string& section, const char* key, const char16_t* wkey, WCHAR* text) {
    // No required length is asked for, so a line that does not fit in 256 characters comes back as
    // a failure and ends in -1. The key is passed twice: wide for the call, narrow for the trace.
    if (SetupGetLineTextW(nullptr, inf, section.c_str(), wkey, text, kLineTextChars, nullptr)) return 1;
    DWORD e = GetLastError();
    if (e == ERROR_LINE_NOT_FOUND) {
        SoTrace("SetupGetLineText %s - SPAPI_E_LINE_NOT_FOUND", key);
        return 0;
    }
    SoTrace("SetupGetLineText %s failed (0x%x)", key, hresultOf(e));
    return -1;
}

// An argument as the C runtime reads it back: as it stands unless it holds a
// blank, a tab or a quote; then quoted, with the backslashes that precede a
// quote doubled.
std::u16string quoteArgument(const std::u16string& arg, bool always) {
    if (!always && arg.find_first_of(u" \t\"") == std::u16string::npos) return arg;
    std::u16string out = u"\"";
    // Backslashes are counted and held back, because how many must be written depends on the
    // character that follows them.
    size_t slashes = 0;
    for (char16_t c : arg) {
        if (c == u'\\') {
            ++slashes;
            continue;
        }
        if (c == u'"') {
            // One backslash before a quote gives 1 * 2 + 1 = 3: two that read back as the one
            // backslash, and a third that makes the quote part of the text instead of the end of
            // the argument.
            out.append(slashes * 2 + 1, u'\\');
        } else {
            out.append(slashes, u'\\');
        }
        slashes = 0;
        out += c;
    }
    // Backslashes at the end stand before the closing quote and are doubled as well. With a single
    // one, a path that ends in a backslash would turn the closing quote into text and swallow what
    // follows.
    out.append(slashes * 2, u'\\');
    out += u'"';
    return out;
}

// Tests that the file exists and can be read at this moment. The handle is closed again at once,
// so nothing keeps the file in place until it is used.
bool fileOpens(const std::u16string& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == UM_INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

} // namespace

// ---- services ------------------------------------------------------------------------------------

int SoServiceStart(const std::u16string& name) {
    // Execute access lets the manager be connected to, which is enough to open a service by name;
    // the rights that matter are asked for on the service itself.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_EXECUTE);
    if (!manager) {
        SoTrace("SoServiceStart - OpenSCManager %s failed", u8(name).c_str());
        return 0;
    }
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), kStartAccess);
    if (!service) {
        SoTrace("SoServiceStart - OpenService %s failed", u8(name).c_str());
        CloseServiceHandle(manager);
        return 0;
    }
    // Becomes 1 just when this call gets the start accepted, without waiting for the service to
    // reach its running state. A service found in another state than stopped leaves it at 0, as an
    // error does.
    int result = 0;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service, &status)) {
        SoTrace("SoServiceStart - QueryServiceStatus %s failed (%u)", u8(name).c_str(), GetLastError());
    } else if (status.dwCurrentState == SERVICE_STOPPED) {
        if (StartServiceW(service, 0, nullptr)) {
            SoTrace("SoServiceStart - Service '%s' was started", u8(name).c_str());
            result = 1;
        } else {
            SoTrace("SoServiceStart - StartService %s failed (%u)", u8(name).c_str(), GetLastError());
        }
    } else {
        SoTrace("SoServiceStart - Service '%s' already running", u8(name).c_str());
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return result;
}

// Works on handles that the caller opened and still owns: neither is closed here, on any path. The
// service handle needs the rights to interrogate, to stop and to list dependents. Returns 1 when
// the service is stopped at the end, including when it was stopped at the start.
int OpenServiceStop(const std::u16string& name, SC_HANDLE manager, SC_HANDLE service) {
    if (!manager) {
        SoTrace("OpenServiceStop - Service Manager not open");
        return 0;
    }
    if (!service) {
        SoTrace("OpenServiceStop - Service %s not open", u8(name).c_str());
        return 0;
    }
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_INTERROGATE, &status)) {
        DWORD e = GetLastError();
        // Interrogating a service that is not running fails with this error, so it counts as
        // stopped already.
        if (e == ERROR_SERVICE_NOT_ACTIVE) return 1;
        SoTrace("OpenServiceStop - QueryServiceStatus %s failed (%u)", u8(name).c_str(), e);
        return 0;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) return 1;

    // The bytes are read as ENUM_SERVICE_STATUSW records, which hold pointers; a plain byte array
    // would not guarantee their alignment.
    alignas(ENUM_SERVICE_STATUSW) uint8_t buffer[kDependentsBufferBytes];
    auto* dependents = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer);
    DWORD needed = 0, count = 0;
    // A list that does not fit in the buffer makes this call fail too, and the function then gives
    // up before it has stopped anything.
    if (!EnumDependentServicesW(service, SERVICE_ACTIVE, dependents, sizeof buffer, &needed, &count)) {
        SoTrace("OpenServiceStop - EnumDependentServices '%s' failed (%u) ServicesReturned (%d)", u8(name).c_str(),
                GetLastError(), int(count));
        return 0;
    }
    if (count > kMaxDependents) {
        SoTrace("OpenServiceStop - ServicesReturned (%d) > LoDepServicesBuf (%d)", int(count), int(kMaxDependents));
        return 0;
    }
    // The service manager refuses to stop a service while others that depend on it are running, so
    // they go first. The list comes in reverse start order, which lets it be worked through from
    // the front.
    for (DWORD i = 0; i < count; ++i) {
        // The names lie in the same buffer, behind the records.
        const WCHAR* p = dependents[i].lpServiceName;
        const auto* end = reinterpret_cast<const WCHAR*>(buffer + sizeof buffer);
        // A name pointer is followed just when it points into the buffer, and its length is then
        // measured no further than the buffer's end.
        if (!p || p < reinterpret_cast<const WCHAR*>(buffer) || p >= end) continue;
        std::u16string dependent(p, boundedLength(p, size_t(end - p)));
        SC_HANDLE d = OpenServiceW(manager, dependent.c_str(), kStartAccess);
        if (!d) continue;
        SoTrace("OpenServiceStop - Control '%s'", u8(dependent).c_str());
        // If a dependent refuses the stop, the main service is left running; dependents stopped in
        // earlier rounds are not started again.
        if (!ControlService(d, SERVICE_CONTROL_STOP, &status)) {
            SoTrace("OpenServiceStop - ControlService '%s' failed (%u)", u8(dependent).c_str(), GetLastError());
            CloseServiceHandle(d);
            return 0;
        }
        // The result is not needed here: if the dependent is still active, the stop request to the
        // main service below is refused and reports the failure.
        waitStopped(d, dependent, "tLoDepServiceStatus");
        CloseServiceHandle(d);
    }
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        SoTrace("OpenServiceStop - ControlService '%s' failed (%u)", u8(name).c_str(), GetLastError());
        return 0;
    }
    return waitStopped(service, name, "tLoServiceStatus");
}

int SoServiceRemove(const std::u16string& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, GENERIC_EXECUTE);
    if (!manager) {
        SoTrace("SoServiceRemove - OpenSCManager failed");
        return 0;
    }
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_ALL_ACCESS);
    if (!service) {
        // The error is saved first, because closing the manager handle may replace it.
        DWORD e = GetLastError();
        CloseServiceHandle(manager);
        // A service that is not there counts as removed, so the removal can be repeated.
        if (e == ERROR_SERVICE_DOES_NOT_EXIST) {
            SoTrace("SoServiceRemove - Service %s doesn't exist", u8(name).c_str());
            return 1;
        }
        SoTrace("SoServiceRemove - OpenService %s failed (%u)", u8(name).c_str(), e);
        return 0;
    }
    // The deletion is tried whatever this returns. Windows marks a service that is still running
    // for deletion and drops it once it has stopped and its last handle is closed.
    OpenServiceStop(name, manager, service);
    if (!DeleteService(service)) {
        SoTrace("SoServiceRemove - DeleteService '%s' failed (%u)", u8(name).c_str(), GetLastError());
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        return 0;
    }
    // Our own handle has to go before the check below, since an open handle alone would keep the
    // deleted service in existence.
    CloseServiceHandle(service);
    Sleep(0);
    // A service that still opens is only marked for delete.
    SC_HANDLE again = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
    int result = again ? 0 : 1;
    if (again) CloseServiceHandle(again);
    CloseServiceHandle(manager);
    return result;
}

int SoServiceRemoveIfUnused(const std::u16string& name) {
    // SoDevTblBuildCb takes the first entry with an empty instance id as free, so the table must
    // be zeroed before each build.
    std::memset(&g_devTbl, 0, sizeof g_devTbl);
    // Without a device list it is unknown whether the service is still in use, so it is kept and
    // the call reports 1.
    if (!SoDevTblBuild(SoDevTblBuildCb, &g_devTbl)) return 1;
    for (auto& e : g_devTbl.entries) {
        // One device marked by PrivItemUid keeps the service. Devices of kind 2, found by hardware
        // id, do not: a table that holds nothing but those leads on to the removal.
        if (e.instanceId[0] && e.kind == 1) return 1;
    }
    return SoServiceRemove(name);
}

// ---- device table -----------------------------------------------------------------------------------

int SoDevTblBuild(SoDevTblCallback callback, SoDevTbl* table) {
    GUID netClass{};
    DWORD required = 0;
    if (!SetupDiClassGuidsFromNameW(u"Net", &netClass, 1, &required) || required < 1) {
        SoTrace("DE: SetupDiClassGuidsFromName failed (0x%x)", hresultOf(GetLastError()));
        return 0;
    }
    // No flag limits the set to present devices, so it also lists those that are configured but
    // not plugged in; SoDevTblBuildCb sorts them out.
    HDEVINFO set = SetupDiGetClassDevsW(&netClass, nullptr, nullptr, 0);
    if (set == UM_INVALID_HANDLE_VALUE) {
        SoTrace("DE: Create device list failed (0x%x)", hresultOf(GetLastError()));
        return 0;
    }
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA data{};
        // SetupAPI checks this size and rejects the record if it is not set.
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInfo(set, i, &data)) break;
        WCHAR id[256];
        if (!SetupDiGetDeviceInstanceIdW(set, &data, id, std::size(id), nullptr)) {
            SoTrace("DE: get device id failed (0x%x)", hresultOf(GetLastError()));
            continue;
        }
        // The id lies in a buffer local to this round, so the callback must copy what it wants to
        // keep.
        callback(table, id);
    }
    SetupDiDestroyDeviceInfoList(set);
    return 1;
}

void SoDevTblBuildCb(SoDevTbl* table, const WCHAR* instanceId) {
    std::u16string id(instanceId);
    SoTrace("SoDevTblBuildCb: %s", u8(id).c_str());
    SoDevTblEntry* entry = nullptr;
    for (auto& e : table->entries) {
        if (!e.instanceId[0]) {
            entry = &e;
            break;
        }
    }
    // With all 32 entries taken, further devices are dropped without a trace line. An id must
    // leave room for its terminator, so at most 387 characters fit.
    if (!entry || id.size() >= std::size(entry->instanceId)) return;
    DEVINST node = 0;
    // With flags 0 this finds a device just when it is in the current device tree, so devices that
    // are listed but absent end here.
    if (CM_Locate_DevNodeW(&node, instanceId, 0) != CR_SUCCESS) return;

    uint32_t kind = 0;
    if (SoDevTblCheckDevice(node)) {
        kind = 1;
    } else {
        WCHAR ids[256] = {};
        DWORD length = sizeof ids;
        if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_HARDWAREID, nullptr, ids, &length, 0) != CR_SUCCESS)
            return;
        // The length comes back in bytes and is turned into characters, limited to the buffer.
        size_t chars = std::min<size_t>(length / sizeof(WCHAR), std::size(ids));
        // The property is a list of strings, each with its terminator, closed by an empty one. For
        // "AB" followed by "YALMOMINIPORT", the first step goes from 0 to 3 and the second from 3
        // to 17, where the empty string ends the loop.
        for (size_t at = 0; at < chars && ids[at];) {
            size_t n = boundedLength(ids + at, chars - at);
            if (n == chars - at) break; // no terminator within the buffer
            if (_wcsicmp(ids + at, u"YALMOMINIPORT") == 0) kind = 2;
            at += n + 1;
        }
        if (!kind) return;
    }

    DWORD status = 0, problem = 0;
    CONFIGRET cr = CM_Get_DevNode_Status(&status, &problem, node, 0);
    // A status that cannot be read does not rule the device out: it is traced and the device is
    // still entered.
    if (cr != CR_SUCCESS) {
        SoTrace("Get Devicestatus(%s) failed with 0x%X", u8(id).c_str(), cr);
    } else {
        SoTrace("Devicestatus(%s): %08X, %08X", u8(id).c_str(), status, problem);
        // A device already on its way out is not entered, so it does not hold back
        // SoServiceRemoveIfUnused.
        if (status & DN_WILL_BE_REMOVED) return;
    }
    SoTrace("Our device found: %s", u8(id).c_str());
    // Nothing is written to the entry before this point, so each early return above leaves it free
    // for the next device. An entry with an instance id therefore has its kind and devNode too.
    std::copy(id.begin(), id.end(), entry->instanceId);
    entry->instanceId[id.size()] = 0;
    entry->kind = kind;
    entry->devNode = node;
    WCHAR key[256] = {};
    DWORD length = sizeof key;
    // The driver key is optional and stays empty in a zeroed table if it cannot be read or is too
    // long. Fewer than 128 bytes means at most 63 characters, which leaves the last place for the
    // terminator.
    if (CM_Get_DevNode_Registry_PropertyW(node, CM_DRP_DRIVER, nullptr, key, &length, 0) == CR_SUCCESS &&
        length < sizeof entry->driverKey) {
        size_t n = boundedLength(key, length / sizeof(WCHAR));
        std::copy(key, key + n, entry->driverKey);
        entry->driverKey[n] = 0;
    }
}

// The driver property names the device's key below the class root, and the PrivItemUid value in
// that key decides whether the device is ours. A failed step on the way counts as not ours.
int SoDevTblCheckDevice(DEVINST devNode) {
    WCHAR key[256] = {};
    DWORD length = sizeof key;
    if (CM_Get_DevNode_Registry_PropertyW(devNode, CM_DRP_DRIVER, nullptr, key, &length, 0) != CR_SUCCESS)
        return 0;
    std::u16string driverKey(key, boundedLength(key, std::min<size_t>(length / sizeof(WCHAR), std::size(key))));
    HKEY classKey = nullptr;
    if (regOpenSubKey(kClassRoot, driverKey, KEY_ALL_ACCESS, &classKey) != LONG(ERROR_SUCCESS)) return 0;
    WCHAR uid[256];
    DWORD e = regReadString(classKey, u"PrivItemUid", uid, std::size(uid));
    RegCloseKey(classKey);
    // The VENDORSPECIFIC sub-key is tried when the value is missing or not a string. A string that
    // can be read but differs from our GUID settles the matter without this second look.
    if (e != ERROR_SUCCESS) {
        std::u16string vendor = driverKey + u"\\VENDORSPECIFIC";
        if (vendor.size() >= std::size(key)) return 0;
        if (regOpenSubKey(kClassRoot, vendor, KEY_ALL_ACCESS, &classKey) != LONG(ERROR_SUCCESS)) return 0;
        e = regReadString(classKey, u"PrivItemUid", uid, std::size(uid));
        RegCloseKey(classKey);
        if (e != ERROR_SUCCESS) return 0;
    }
    return _wcsicmp(uid, kProductGuid) == 0 ? 1 : 0;
}

// ---- INF files ------------------------------------------------------------------------------------------

int SoDeviceInfFileOpen(HDEVINFO set, SP_DEVINFO_DATA* data, HINF* inf) {
    // A driver must already be selected for the device, since its record leads to the INF file. On
    // success the caller owns the handle in *inf and has to close it; on failure *inf is left as
    // it was.
    SP_DRVINFO_DATA_V2_W driver{};
    driver.cbSize = sizeof driver;
    if (!SetupDiGetSelectedDriverW(set, data, &driver)) {
        SoTrace("SetupDiGetSelectedDriver failed");
        return 0;
    }
    auto* detail = static_cast<SP_DRVINFO_DETAIL_DATA_W*>(std::malloc(kDriverDetailBytes));
    if (!detail) {
        SoTrace("malloc failed");
        return 0;
    }
    std::memset(detail, 0, kDriverDetailBytes);
    // This is the size of the declared structure, as SetupAPI demands; the size of the whole
    // allocation goes into the call as its own argument.
    detail->cbSize = sizeof(SP_DRVINFO_DETAIL_DATA_W);
    if (!SetupDiGetDriverInfoDetailW(set, data, &driver, detail, kDriverDetailBytes, nullptr)) {
        SoTrace("SetupDiGetDriverInfoDetail failed");
        std::free(detail);
        return 0;
    }
    // The file name is copied out because the record that holds it is freed on the next line.
    std::u16string file(detail->InfFileName, boundedLength(detail->InfFileName, std::size(detail->InfFileName)));
    std::free(detail);
    SoTrace("Inffile='%s'", u8(file).c_str());
    HINF h = SetupOpenInfFileW(file.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (h == UM_INVALID_HANDLE_VALUE) {
        SoTrace("SetupOpenInfFile failed");
        return 0;
    }
    *inf = h;
    return 1;
}

int SoServicesInstall(const std::u16string& section, HDEVINFO set, SP_DEVINFO_DATA* data) {
    HINF inf = nullptr;
    if (!SoDeviceInfFileOpen(set, data, &inf)) {
        SoTrace("SoDeviceInfFileOpen failed");
        return 0;
    }
    WCHAR text[kLineTextChars] = {};
    int result = 0;
    int r = lineText(inf, section, "InstallServices", u"InstallServices", text);
    if (r <= 0) {
        SetupCloseInfFile(inf);
        // A section without an InstallServices line has nothing to install, which is success;
        // StartServices is then not looked at either.
        return r == 0 ? 1 : 0;
    }
    if (!text[0]) {
        SoTrace("InstallServices is empty");
        SetupCloseInfFile(inf);
        return 1;
    }
    SoTrace("InstallServices='%s'", u8(text).c_str());
    // The line's text is the name of another INF section, the one that describes the services. The
    // flag moves their tags to the front of their load order group.
    if (!SetupInstallServicesFromInfSectionW(inf, text, SPSVCINST_TAGTOFRONT)) {
        SoTrace("Install service %s failed (0x%x)", u8(text).c_str(), hresultOf(GetLastError()));
        SoTrace("SoServicesInstall failed");
        SetupCloseInfFile(inf);
        return 0;
    }
    r = lineText(inf, section, "StartServices", u"StartServices", text);
    // The text is already in our buffer, so the INF can be closed here, once for all the returns
    // that follow.
    SetupCloseInfFile(inf);
    if (r <= 0) return r == 0 ? 1 : 0;
    if (!text[0]) {
        SoTrace("StartServices is empty");
        return 1;
    }
    SoTrace("StartServices='%s'", u8(text).c_str());
    // After the first start that fails, the later services are left alone.
    bool started = true;
    std::u16string names(text);
    size_t start = 0;
    // Splits the text at its commas without trimming. "A,B" gives "A" from position 0 and then "B"
    // from position 2, where no further comma is found and the break ends the loop.
    while (start <= names.size()) {
        size_t comma = names.find(u',', start);
        std::u16string name = names.substr(start, comma == std::u16string::npos ? std::u16string::npos : comma - start);
        SoTrace("%s ==> SoServiceStart", u8(section).c_str());
        if (started) started = SoServiceStart(name) == 1;
        if (comma == std::u16string::npos) break;
        start = comma + 1;
    }
    result = started ? 1 : 0;
    return result;
}

int SoDeviceServicesInstall(const std::u16string& section, HDEVINFO set, SP_DEVINFO_DATA* data) {
    WCHAR id[256];
    // The id is not used any further; a device that cannot supply one ends the call before any
    // service is installed.
    if (!SetupDiGetDeviceInstanceIdW(set, data, id, std::size(id), nullptr)) {
        SoTrace("SetupDiGetDeviceInstanceId failed (0x%x)", hresultOf(GetLastError()));
        return 0;
    }
    return SoServicesInstall(section, set, data) ? 1 : 0;
}

// `source` is the folder that holds the INF and also the root from which its files are copied;
// `driverKey` is the device's key relative to the class root.
bool installInf(const std::u16string& section, const std::u16string& driverKey, const std::u16string& source) {
    std::u16string file = source + u"\\VeSrvAdd.inf";
    SoTrace("installInf: Inf File %s", u8(file).c_str());
    HINF inf = SetupOpenInfFileW(file.c_str(), nullptr, INF_STYLE_WIN4, nullptr);
    if (inf == UM_INVALID_HANDLE_VALUE) return false;
    std::u16string keyPath = u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + driverKey;
    SoTrace("installInf: Reg Key %s", u8(keyPath).c_str());
    HKEY key = nullptr;
    // This key becomes the root for the section's relative registry entries, so they land in the
    // device's own driver key.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_ALL_ACCESS, &key) != LONG(ERROR_SUCCESS)) {
        SetupCloseInfFile(inf);
        return false;
    }
    // The default callback needs this context during the whole installation, so it is released
    // after the call has returned.
    void* queue = SetupInitDefaultQueueCallback(nullptr);
    bool ok = SetupInstallFromInfSectionW(nullptr, inf, section.c_str(), SPINST_ALL, key, source.c_str(),
                                          SP_COPY_SOURCEPATH_ABSOLUTE, SetupDefaultQueueCallbackW, queue, nullptr,
                                          nullptr) != 0;
    // The error is read before the clean-up calls below, which could replace it.
    if (!ok) SoTrace("installInf: SetupInstallFromInfSection failed (0x%x)", hresultOf(GetLastError()));
    SetupTermDefaultQueueCallback(queue);
    SetupCloseInfFile(inf);
    RegCloseKey(key);
    SoTrace("installInf: return(%d)", ok ? 1 : 0);
    return ok;
}

// ---- configuration manager ------------------------------------------------------------------------------

bool getCoManPath(std::u16string* path) {
    // The path in the product key comes first and the program in the system directory second.
    // *path is written just before a return of true, so on false the caller's text is unchanged.
    HKEY key = nullptr;
    LONG e = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_READ, &key);
    if (e != LONG(ERROR_SUCCESS)) {
        SoTrace("getCoManPath: open product registry key failed: 0x%08x", unsigned(e));
    } else {
        // A value longer than the buffer is not used (nor one that fills it
        // without its terminator: cut short, it could name another program).
        WCHAR value[kCoManChars] = {};
        e = LONG(regReadString(key, u"CoMan", value, kCoManChars));
        RegCloseKey(key);
        // ERROR_CANTREAD is 1012, the code by which regReadString reports a value of another type.
        if (e == LONG(ERROR_CANTREAD)) {
            SoTrace("getCoManPath: value 'CoMan' is not a string");
        } else if (e != LONG(ERROR_SUCCESS)) {
            SoTrace("getCoManPath: query value 'CoMan' failed: 0x%08x", unsigned(e));
        } else {
            std::u16string candidate(value);
            if (!candidate.empty() && fileOpens(candidate)) {
                *path = candidate;
                return true;
            }
            SoTrace("getCoManPath: CM file '%s' not exist: 0x%08x", u8(candidate).c_str(), GetLastError());
        }
    }
    WCHAR system[kCoManChars] = {};
    uint32_t n = GetSystemDirectoryW(system, kCoManChars);
    // On success the return value is the length without the terminator; if the buffer is too small
    // it is the size needed. A value of 128 or more therefore means that the buffer holds no
    // usable path.
    if (n == 0 || n >= kCoManChars) return false;
    std::u16string fallback = std::u16string(system, n) + u"\\VeSrvCfg.exe";
    if (fallback.size() >= kCoManChars || !fileOpens(fallback)) return false;
    *path = fallback;
    return true;
}

int32_t SoWizardCall(const std::u16string& argument) {
    std::u16string program;
    if (!getCoManPath(&program)) {
        SoTrace("SoWizardCall: retrieve path to Configuration Manager file failed.");
        return 255;
    }
    // The program is named as the application and quoted on the command line,
    // so that a blank in its path cannot start another program; an argument
    // with a blank stays one argument.
    std::u16string line = quoteArgument(program, true) + u" " + quoteArgument(argument, false);
    // The whole line is measured after quoting, because quotes and doubled backslashes lengthen
    // it. At most 255 characters pass, so the zeroed array below keeps its terminator.
    if (argument.size() >= kArgumentChars || line.size() >= kCommandLineChars) {
        SoTrace("SoWizardCall: command '%s' too long, not started", u8(argument).c_str());
        return 255;
    }
    // CreateProcessW may write to the command line, so it gets an array of its own and not the
    // string's constant text.
    WCHAR commandLine[kCommandLineChars] = {};
    std::copy(line.begin(), line.end(), commandLine);
    SoTrace("SoWizardCall: %s started", u8(line).c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), commandLine, nullptr, nullptr, 0, 0, nullptr, nullptr, &startup, &process)) {
        SoTrace("Cannot start process: %s", u8(line).c_str());
        return 255;
    }
    // Waits without a time limit: the caller is blocked until the configuration manager exits.
    WaitForSingleObject(process.hProcess, INFINITE);
    int32_t result;
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) {
        // The exit code is passed on unchanged, so a program that itself exits with 255 looks to
        // the caller like one that could not be started.
        result = int32_t(code);
    } else {
        SoTrace("SoWizardCall: GetExitCode fails with 0x%x", hresultOf(GetLastError()));
        result = -2;
    }
    // CreateProcessW hands over a thread handle and a process handle, and both are ours to close;
    // the process handle is needed until the exit code has been read.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}
