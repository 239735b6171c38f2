// The adapters' property page "Vesk": its export, the page context with the
// settings loaded from the adapter's VendorSpecific key, the dialog (basic or
// full), validation, apply, "Show Log..." and the programs it starts.
#include "setup/tazumel/tazumel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const WCHAR* kClassRoot = u"SYSTEM\\CurrentControlSet\\Control\\Class";
constexpr const WCHAR* kProductKey = u"Software\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
constexpr const WCHAR* kCaption = u"VEPRP";
constexpr const WCHAR* kTitle = u"Vesk";

constexpr uint32_t kLoggingDefault = 1, kLoggingLow = 1, kLoggingHigh = 4;
constexpr uint32_t kNoAnswerDefault = 20, kNoAnswerLow = 10, kNoAnswerHigh = 60;
constexpr uint32_t kAnalogServices = 0xF;
constexpr size_t kValidateChars = 10;
// The size of a kPathChars text buffer in bytes, because the registry calls count bytes, not
// characters.
constexpr DWORD kBytes = DWORD(kPathChars * sizeof(WCHAR));

constexpr DWORD kLogRunMs = 10000, kLogReplayMs = 10000, kLogListMs = 5000;

// "a" + "\" + "b" within kPathChars characters; false when it does not fit.
bool joinKey(const WCHAR* a, const WCHAR* b, const WCHAR* tail, std::u16string* out) {
    *out = std::u16string(a) + u"\\" + b;
    if (tail) *out += tail;
    return out->size() < 2 * kPathChars;
}

// Null until WM_INITDIALOG has stored the pointer, so handlers of messages that may come earlier
// must check it.
PageContext* contextOf(HWND dialog) {
    return reinterpret_cast<PageContext*>(GetWindowLongPtrW(dialog, DWLP_USER));
}

// ---- control helpers -------------------------------------------------------------------------------

void SetUpDown(HWND dialog, int upDown, int edit, int32_t lower, int32_t upper, int editLength, int32_t position) {
    SendDlgItemMessageW(dialog, upDown, UDM_SETBUDDY, reinterpret_cast<WPARAM>(GetDlgItem(dialog, edit)), 0);
    SendDlgItemMessageW(dialog, upDown, UDM_SETRANGE32, WPARAM(lower), LPARAM(upper));
    SendDlgItemMessageW(dialog, edit, EM_LIMITTEXT, WPARAM(editLength), 0);
    SendDlgItemMessageW(dialog, upDown, UDM_SETPOS32, 0, LPARAM(position));
}

// The up-down's position; 0 when it reports an error.
uint32_t GetUpDownPos(HWND dialog, int upDown) {
    BOOL error = 0;
    LRESULT pos = SendDlgItemMessageW(dialog, upDown, UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(&error));
    return error || pos < 0 ? 0 : uint32_t(pos);
}

void SetCheck(HWND dialog, int id, bool on) {
    SendDlgItemMessageW(dialog, id, BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool GetCheck(HWND dialog, int id) {
    return SendDlgItemMessageW(dialog, id, BM_GETCHECK, 0, 0) == LRESULT(BST_CHECKED);
}

// The edit's whole text as a number of `base` within lower..upper; an empty
// or missing field passes. A bad one is selected, beeped at and focused.
bool ValidateEditRange(HWND dialog, int edit, uint32_t lower, uint32_t upper, int base) {
    WCHAR text[kValidateChars + 1] = {};
    if (!GetDlgItem(dialog, edit)) return true;
    UINT n = GetDlgItemTextW(dialog, edit, text, int(std::size(text)));
    if (n == 0) return true;
    bool ok = true;
    // At most 10 digits reach this sum, so 64 bits cannot overflow, whereas 9999999999 would not
    // fit into 32.
    uint64_t v = 0;
    for (UINT i = 0; i < n && ok; ++i) {
        // Anything but a decimal digit becomes 99, which exceeds the base and fails the field.
        // "1a" is therefore refused as a whole, not read as 1.
        int digit = text[i] >= u'0' && text[i] <= u'9' ? text[i] - u'0' : 99;
        if (digit >= base) ok = false;
        else v = v * uint64_t(base) + uint64_t(digit);
    }
    if (ok && v >= lower && v <= upper) return true;
    SendDlgItemMessageW(dialog, edit, EM_SETSEL, 0, -1);
    MessageBeep(MB_OK);
    SetFocus(GetDlgItem(dialog, edit));
    // The sheet reads its answer from DWLP_MSGRESULT, so a caller that gets false must leave this
    // value alone.
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, PSNRET_INVALID);
    return false;
}

void showError(HWND owner, const char* what, DWORD error) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (error %u).", what, unsigned(error));
    // Widens character by character, which is right only for ASCII; what must therefore be plain
    // ASCII text.
    std::u16string t(text, text + std::strlen(text));
    MessageBoxW(owner, t.c_str(), kCaption, MB_OK | MB_ICONERROR);
}

// ---- the page -----------------------------------------------------------------------------------------

DWORD PageLoadSettings(const SP_PROPSHEETPAGE_REQUEST* request, PageContext* c) {
    if (!request || !c) return ERROR_INVALID_PARAMETER;
    c->requestSize = request->cbSize;
    c->requestPage = request->PageRequested;
    c->deviceInfoSet = request->DeviceInfoSet;
    if (request->DeviceInfoData) c->deviceInfoData = *request->DeviceInfoData;
    // Set before the registry is read, because RegReadValue leaves the buffer alone when it does
    // not take a value.
    c->loadedLogging = kLoggingDefault;
    c->loadedNoAnswerTimeout = kNoAnswerDefault;
    c->loadedDisabledServices = 0;
    DWORD type = 0;
    // The length is one character short of the buffer, which keeps the last one free for the
    // terminator set below.
    if (!SetupDiGetDeviceRegistryPropertyW(c->deviceInfoSet, &c->deviceInfoData, SPDRP_DRIVER, &type,
                                           reinterpret_cast<uint8_t*>(c->driverKey), kBytes - sizeof(WCHAR),
                                           nullptr))
        return GetLastError();
    c->driverKey[kPathChars - 1] = 0;
    std::u16string vendor, classKey;
    if (joinKey(kClassRoot, c->driverKey, u"\\VendorSpecific", &vendor)) {
        struct Value {
            const WCHAR* name;
            DWORD type;
            void* buffer;
            DWORD length;
            bool counts; // a missing one sets flag bit 0
        } values[] = {
            {u"Logging", REG_DWORD, &c->loadedLogging, 4, true},
            {u"NoAnswerTimeout", REG_DWORD, &c->loadedNoAnswerTimeout, 4, true},
            {u"DisabledServicesMask", REG_DWORD, &c->loadedDisabledServices, 4, true},
            {u"SupportUrl", REG_SZ, c->supportUrl, kBytes, false},
        };
        for (const Value& v : values) {
            DWORD error = 0;
            // An error of 0 here means that the value exists but has the wrong type or size; it
            // then does not count as missing.
            if (RegReadValue(HKEY_LOCAL_MACHINE, vendor.c_str(), v.name, v.type, v.buffer, v.length, &error)) continue;
            // A value that cannot be read (of another type or size) keeps its
            // default, and the ones after it are still read: an apply writes
            // all three, and would otherwise put defaults over stored values
            // the user never saw.
            if (v.counts && error == ERROR_FILE_NOT_FOUND) c->flags |= kFlagValueMissing;
        }
    }
    DWORD error = 0;
    // When this fails the id stays empty. OpenMiniportDevice then refuses it, so an apply still
    // saves to the registry but sends nothing to the miniport.
    if (joinKey(kClassRoot, c->driverKey, nullptr, &classKey))
        RegReadValue(HKEY_LOCAL_MACHINE, classKey.c_str(), u"NetCfgInstanceID", REG_SZ, c->netCfgInstanceId, kBytes,
                     &error);
    // A stored level of 0 or 7 becomes 1. The corrected level is also the reference for changes,
    // so it alone does not make an apply write anything.
    if (c->loadedLogging < kLoggingLow || c->loadedLogging > kLoggingHigh) c->loadedLogging = kLoggingDefault;
    if (c->loadedNoAnswerTimeout < kNoAnswerLow || c->loadedNoAnswerTimeout > kNoAnswerHigh)
        c->loadedNoAnswerTimeout = kNoAnswerLow;
    c->editLogging = c->loadedLogging;
    c->editNoAnswerTimeout = c->loadedNoAnswerTimeout;
    c->editDisabledServices = c->loadedDisabledServices;
    return 0;
}

void PageInitControls(HWND dialog, const PageContext* c) {
    SetUpDown(dialog, kUpDownLogging, kEditLogging, kLoggingLow, kLoggingHigh, 1, int32_t(c->loadedLogging));
    // The full dialog has no controls for the timeout and the analog calls, so they are skipped
    // here, in PageValidate and in PageReadControls.
    if (c->fullPage) return;
    SetUpDown(dialog, kUpDownNoAnswer, kEditNoAnswer, kNoAnswerLow, kNoAnswerHigh, 2,
              int32_t(c->loadedNoAnswerTimeout));
    // Checked only when all four low bits are clear: 0x10 shows a check mark, 0x01 does not.
    SetCheck(dialog, kCheckAnalog, (c->loadedDisabledServices & kAnalogServices) == 0);
}

bool PageValidate(HWND dialog, const PageContext* c) {
    if (!ValidateEditRange(dialog, kEditLogging, kLoggingLow, kLoggingHigh, 10)) return false;
    if (!c->fullPage && !ValidateEditRange(dialog, kEditNoAnswer, kNoAnswerLow, kNoAnswerHigh, 10))
        return false;
    return true;
}

// The edited values; whether any differs from its loaded value or a value
// was missing. An empty field (the up-down reports an error) keeps the
// loaded value.
bool PageReadControls(HWND dialog, PageContext* c) {
    uint32_t logging = GetUpDownPos(dialog, kUpDownLogging);
    // Validation lets an empty field pass, and this is where it gets its value: the loaded one,
    // which then counts as unchanged.
    c->editLogging = logging ? logging : c->loadedLogging;
    if (!c->fullPage) {
        uint32_t timeout = GetUpDownPos(dialog, kUpDownNoAnswer);
        c->editNoAnswerTimeout = timeout ? timeout : c->loadedNoAnswerTimeout;
        // Only the four analog bits change and the others survive: a loaded 0x10 stays 0x10 when
        // checked and becomes 0x1F when unchecked.
        c->editDisabledServices = GetCheck(dialog, kCheckAnalog) ? c->loadedDisabledServices & ~kAnalogServices
                                                                  : c->loadedDisabledServices | kAnalogServices;
    }
    // A missing value forces a save even when the user changed nothing, so that the shown defaults
    // get stored.
    return c->editLogging != c->loadedLogging || c->editNoAnswerTimeout != c->loadedNoAnswerTimeout ||
           c->editDisabledServices != c->loadedDisabledServices || (c->flags & kFlagValueMissing);
}

bool writeDword(const PageContext* c, const WCHAR* name, uint32_t value, DWORD* error) {
    std::u16string vendor;
    if (!joinKey(kClassRoot, c->driverKey, u"\\VendorSpecific", &vendor)) {
        *error = ERROR_INVALID_PARAMETER;
        return false;
    }
    return RegWriteValue(HKEY_LOCAL_MACHINE, vendor.c_str(), name, REG_DWORD, &value, 4, error) != 0;
}

// Basic mode: the three values, the trace level and the live settings. The
// result is the registry's error; the miniport's answer is not the user's
// concern (the registry already holds the values it reads when it starts).
DWORD PageSaveAll(PageContext* c) {
    DWORD error = 0;
    // Stops at the first failed write. Values written before it stay in the registry, but the flag
    // and the loaded values are untouched, so the next apply writes all three again.
    if (!writeDword(c, u"Logging", c->editLogging, &error) ||
        !writeDword(c, u"NoAnswerTimeout", c->editNoAnswerTimeout, &error) ||
        !writeDword(c, u"DisabledServicesMask", c->editDisabledServices, &error))
        return error ? error : ERROR_INVALID_PARAMETER;
    c->flags &= ~kFlagValueMissing;
    // This and the live push compare with the loaded values, so both must run before those are
    // replaced below.
    if (c->editLogging != c->loadedLogging) SetLoggingLevel(c->editLogging);
    PushLiveSettings({c->netCfgInstanceId, c->loadedNoAnswerTimeout, c->editNoAnswerTimeout,
                      c->loadedDisabledServices, c->editDisabledServices});
    // What is saved is the reference for the next apply.
    c->loadedLogging = c->editLogging;
    c->loadedNoAnswerTimeout = c->editNoAnswerTimeout;
    c->loadedDisabledServices = c->editDisabledServices;
    return 0;
}

// Full mode: the trace level only.
DWORD PageSaveLogging(PageContext* c) {
    DWORD error = 0;
    // The timeout and the service mask are not written, as the full page offers no way to edit
    // them.
    if (!writeDword(c, u"Logging", c->editLogging, &error)) return error ? error : ERROR_INVALID_PARAMETER;
    c->flags &= ~kFlagValueMissing;
    if (c->editLogging != c->loadedLogging) SetLoggingLevel(c->editLogging);
    c->loadedLogging = c->editLogging;
    return 0;
}

// Starts a command line in a new console; false when it cannot start.
bool startProgram(const std::u16string& command, STARTUPINFOW* startup, PROCESS_INFORMATION* process) {
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own. On
    // success the caller owns both handles in process and must close them.
    std::u16string line = command;
    return CreateProcessW(nullptr, line.data(), nullptr, nullptr, 0, CREATE_NEW_CONSOLE, nullptr, nullptr, startup,
                          process) != 0;
}

void RunProgram(const std::u16string& command) {
    // The commands stay empty until readCoMan has found the configuration manager.
    if (command.empty()) return;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.flags = STARTF_USESHOWWINDOW;
    startup.showWindow = SW_SHOWNORMAL;
    startup.title = command.c_str();
    PROCESS_INFORMATION process{};
    if (!startProgram(command, &startup, &process)) return;
    // Closing the handles does not end the program; it runs on without being waited for.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

void ShowLog(HWND dialog) {
    WCHAR system[kPathChars] = {};
    UINT n = GetSystemDirectoryW(system, kPathChars);
    // For a buffer that is too small the call returns the size it needs, so a result of kPathChars
    // or more means that no path was stored.
    if (n == 0 || n >= kPathChars) return;
    std::u16string d(system, n);
    std::u16string log = d + u"\\drivers\\vesdn\\log";
    std::u16string tool = d + u"\\zorvath.exe";
    // The order is fixed: the second step creates the text file with ">" and the third appends to
    // it with ">>". The text is opened only after all three have been started and have ended or
    // run out of time.
    struct Step {
        std::u16string command;
        DWORD limitMs;
    } steps[] = {
        {tool + u" -o " + log, kLogRunMs},
        {u"cmd /C " + tool + u" -i " + log + u".3 > " + log + u".txt", kLogReplayMs},
        {u"cmd /C " + tool + u" -l >>" + log + u".txt", kLogListMs},
    };
    for (const Step& s : steps) {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.flags = STARTF_USESHOWWINDOW;
        startup.showWindow = SW_HIDE;
        PROCESS_INFORMATION process{};
        if (!startProgram(s.command, &startup, &process)) return;
        // The wait blocks the dialog's thread, for at most 10 + 10 + 5 = 25 seconds over the three
        // steps. A step that overruns its limit is ended and the next one still runs.
        if (WaitForSingleObject(process.hProcess, s.limitMs) != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 1);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    std::u16string text = log + u".txt";
    ShellExecuteW(dialog, u"open", text.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void onApply(HWND dialog, PageContext* c) {
    if (!PageValidate(dialog, c)) return; // the result stays "invalid": the sheet stays open
    // When nothing differs and no value was missing, nothing is written and the apply still counts
    // as a success.
    if (PageReadControls(dialog, c)) {
        DWORD error = c->fullPage ? PageSaveLogging(c) : PageSaveAll(c);
        if (error) {
            showError(dialog, "The settings could not be saved", error);
            // Keeps the sheet open after a failed save. The edited values are still in the
            // controls, so the user can try again.
            SetWindowLongPtrW(dialog, DWLP_MSGRESULT, PSNRET_INVALID);
            return;
        }
    }
    SetWindowLongPtrW(dialog, DWLP_MSGRESULT, PSNRET_NOERROR);
}

INT_PTR PageDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG: {
        // For a property page lParam points to the page structure, whose own lParam holds the
        // context put there by PageCreate.
        auto* page = reinterpret_cast<PROPSHEETPAGEW*>(lParam);
        auto* c = page ? reinterpret_cast<PageContext*>(page->lParam) : nullptr;
        if (!c) return 0;
        SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(c));
        PageInitControls(dialog, c);
        // An address from the registry goes first; string 1 of the library is the fallback.
        if (c->fullPage) CreateUrlControl(dialog, c->supportUrl[0] ? c->supportUrl : loadString(1));
        CreateLogoControl(dialog);
        ShowWindow(GetDlgItem(dialog, kButtonReset), SW_HIDE);
        return 1;
    }
    case WM_NOTIFY: {
        auto* h = reinterpret_cast<const NMHDR*>(lParam);
        PageContext* c = contextOf(dialog);
        if (!h || !c) return 0;
        if (h->code == PSN_KILLACTIVE) {
            // On failure PageValidate has already stored PSNRET_INVALID, so only success is set
            // here. Returning 1 makes the sheet use the stored result.
            if (PageValidate(dialog, c)) SetWindowLongPtrW(dialog, DWLP_MSGRESULT, PSNRET_NOERROR);
            return 1;
        }
        if (h->code == PSN_APPLY) {
            onApply(dialog, c);
            return 1;
        }
        return 0;
    }
    case WM_COMMAND:
        switch (int(wParam & 0xFFFF)) {
        case kButtonConfig: RunProgram(pageProcess().configCommand); return 1;
        case kButtonManagement: RunProgram(pageProcess().managementCommand); return 1;
        case kButtonShowLog: ShowLog(dialog); return 1;
        default: return 0;
        }
    case WM_SYSCOLORCHANGE:
    case WM_QUERYNEWPALETTE:
    case WM_PALETTECHANGED:
        // Windows sends these messages to top-level windows, so child controls learn of them only
        // when they are passed on. Returning 0 leaves the default handling in place.
        ForwardToChild(dialog, message, wParam, lParam);
        return 0;
    default:
        return 0;
    }
}

// Frees the context when the page is destroyed, whether or not its dialog was ever shown. The
// memory comes from calloc, hence free. The result 1 lets the page be created when the callback is
// asked about that.
UINT PageCallback(HWND, UINT message, PROPSHEETPAGEW* page) {
    if (message == PSPCB_RELEASE && page && page->lParam) {
        std::free(reinterpret_cast<PageContext*>(page->lParam));
        page->lParam = 0;
    }
    return 1;
}

// The configuration manager's command and the management console's.
void readCoMan() {
    WCHAR coMan[kPathChars] = {};
    DWORD error = 0;
    // Without a usable value the process state stays as it is, so the page is the basic one unless
    // an earlier call found the manager.
    if (!RegReadValue(HKEY_LOCAL_MACHINE, kProductKey, u"CoMan", REG_SZ, coMan, kBytes, &error) || !coMan[0]) return;
    PageProcess& p = pageProcess();
    std::u16string path = coMan;
    // A program path with blanks is quoted, so that the path is the program.
    p.configCommand = path.find(u' ') != std::u16string::npos && path[0] != u'"' ? u"\"" + path + u"\"" : path;
    size_t slash = path.rfind(u'\\');
    if (slash != std::u16string::npos) {
        // Keeps the final backslash and drops a leading quote, because the command adds its own:
        // "C:\A B\cm.exe" leads to mmc.exe "C:\A B\VeSrv.msc".
        std::u16string folder = path.substr(0, slash + 1);
        if (folder[0] == u'"') folder.erase(0, 1);
        p.managementCommand = u"mmc.exe \"" + folder + u"VeSrv.msc\"";
    }
    p.fullMode = true;
}

HPROPSHEETPAGE PageCreate(const WCHAR* title, const SP_PROPSHEETPAGE_REQUEST* request, HINSTANCE module) {
    // The zeroed memory is what PageLoadSettings relies on: no flags set and all texts empty.
    auto* c = static_cast<PageContext*>(std::calloc(1, sizeof(PageContext)));
    if (!c) return nullptr;
    if (PageLoadSettings(request, c) != 0) {
        std::free(c);
        return nullptr;
    }
    readCoMan();
    // A page keeps the dialog it was created with, also when a later page of
    // the process finds the configuration manager.
    c->fullPage = pageProcess().fullMode;
    PROPSHEETPAGEW page{};
    page.dwSize = sizeof page;
    // PSP_DLGINDIRECT makes the sheet take the template from pResource, and PSP_USECALLBACK is
    // needed for PageCallback to run and free the context.
    page.dwFlags = PSP_DLGINDIRECT | PSP_USETITLE | PSP_USECALLBACK;
    page.hInstance = module;
    page.pResource = c->fullPage ? &kFullDialog : &kBasicDialog;
    page.pszTitle = title;
    page.pfnDlgProc = PageDlgProc;
    page.lParam = reinterpret_cast<LPARAM>(c);
    page.pfnCallback = PageCallback;
    HPROPSHEETPAGE h = CreatePropertySheetPageW(&page);
    // Until the page exists this function owns the context; afterwards it belongs to the page and
    // PageCallback frees it.
    if (!h) std::free(c);
    return h;
}

} // namespace

// The one state shared by the pages of the process: module, commands and mode. It is built on
// first use, which does not depend on the order of static initialisation.
PageProcess& pageProcess() {
    static PageProcess p;
    return p;
}

// ---- registry helpers ----------------------------------------------------------------------------------

int RegReadValue(HKEY root, const WCHAR* subKey, const WCHAR* name, DWORD type, void* buffer, DWORD length,
                 DWORD* error) {
    *error = 0;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_READ, &key);
    if (rc != LONG(ERROR_SUCCESS)) {
        *error = DWORD(rc);
        return 0;
    }
    // Read aside: the caller's buffer changes only when the value is taken.
    std::vector<uint8_t> data(length + sizeof(WCHAR), 0);
    DWORD got = 0, size = length;
    rc = RegQueryValueExW(key, name, nullptr, &got, data.data(), &size);
    RegCloseKey(key);
    if (rc == LONG(ERROR_MORE_DATA)) return 0; // does not fit
    if (rc != LONG(ERROR_SUCCESS)) {
        *error = DWORD(rc);
        return 0;
    }
    if (got != type || size > length) return 0;
    // A shorter value would otherwise overwrite only part of the caller's number.
    if (type == REG_DWORD && size != 4) return 0;
    if (type == REG_SZ) {
        // The text must end within the buffer.
        size_t chars = size / sizeof(WCHAR), capacity = length / sizeof(WCHAR);
        auto* text = reinterpret_cast<const WCHAR*>(data.data());
        size_t n = 0;
        while (n < chars && text[n]) ++n;
        // Leaves room for the terminator: a buffer of 4 characters takes "abc" but refuses "abcd".
        // Stored text without a terminator is accepted under the same rule, as the cleared buffer
        // supplies one.
        if (n >= capacity) return 0;
        std::memset(buffer, 0, length);
        std::memcpy(buffer, text, n * sizeof(WCHAR));
        return 1;
    }
    std::memcpy(buffer, data.data(), size);
    return 1;
}

// Opens the key but does not create it, so a missing VendorSpecific key makes the save fail. The
// length is in bytes.
int RegWriteValue(HKEY root, const WCHAR* subKey, const WCHAR* name, DWORD type, const void* data, DWORD length,
                  DWORD* error) {
    *error = 0;
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(root, subKey, 0, KEY_WRITE, &key);
    if (rc == LONG(ERROR_SUCCESS)) {
        rc = RegSetValueExW(key, name, 0, type, static_cast<const uint8_t*>(data), length);
        RegCloseKey(key);
    }
    *error = DWORD(rc);
    return rc == LONG(ERROR_SUCCESS) ? 1 : 0;
}

// ---- exports ----------------------------------------------------------------------------------------

TAZUMEL_EXPORT BOOL DllMain(void* module, DWORD reason, void*) {
    if (reason == 1) { // process attach
        // Starts from a clean state, then keeps the module handle that EnumPropPages passes on for
        // the dialogs.
        pageProcess() = PageProcess{};
        pageProcess().module = module;
    }
    // Windows does not remove a DLL's window classes when it is unloaded; a class left behind
    // would point to code that is gone.
    if (reason == 0) unregisterControlClasses(); // process detach
    return 1;
}

TAZUMEL_EXPORT BOOL EnumPropPages(SP_PROPSHEETPAGE_REQUEST* request, LPFNADDPROPSHEETPAGE addPage, LPARAM context) {
    if (!request || !addPage) return 0;
    HPROPSHEETPAGE page = PageCreate(kTitle, request, pageProcess().module);
    if (!page) {
        MessageBoxW(nullptr, u"CreatePropertySheetPage failed", kCaption, MB_OK);
        return 0;
    }
    if (!addPage(page, context)) {
        // A page that the sheet did not take still belongs to this function. Destroying it also
        // frees its context, through PageCallback.
        DestroyPropertySheetPage(page);
        MessageBoxW(nullptr, u"AddPropSheetPageProc failed", kCaption, MB_OK);
        return 0;
    }
    return 1;
}
