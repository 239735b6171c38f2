// Tazumel, the adapters' property page: what its parts share.
// page.cpp holds the exports, the page context and the dialog; controls.cpp
// the link and logo controls; resources.cpp the dialog templates, the string
// and message tables and the logo bitmap; driver_control.cpp the maintenance
// device and the private request to the running miniport.
#pragma once

#include "platform/winuser.h"

#include <cstddef>
#include <cstdint>
#include <string>

#define TAZUMEL_EXPORT extern "C" __attribute__((visibility("default")))

// ---- controls and dialogs ------------------------------------------------------------------------
constexpr uint32_t kDialogBasic = 101;
constexpr uint32_t kDialogFull = 107;
constexpr uint32_t kBitmapLogo = 105;
constexpr int kEditLogging = 1000;
constexpr int kUpDownLogging = 1001;
constexpr int kEditNoAnswer = 1002;
constexpr int kUpDownNoAnswer = 1003;
constexpr int kCheckAnalog = 1004;
constexpr int kLinkPlace = 1005;
constexpr int kButtonConfig = 1006;
constexpr int kButtonManagement = 1007;
constexpr int kButtonReset = 1008;
constexpr int kButtonShowLog = 1009;

extern const UmDialogTemplate kBasicDialog;
extern const UmDialogTemplate kFullDialog;

// String 1: the product's web page, shown when SupportUrl is empty.
const WCHAR* loadString(uint32_t id);

// The drivers' event-log message table.
struct MessageEntry {
    uint32_t code;
    const char* text;
};
TAZUMEL_EXPORT const MessageEntry* VeMessageText(uint32_t code);

// ---- the page ------------------------------------------------------------------------------------
constexpr size_t kPathChars = 256;

// Flag bit 0: a value was missing when the page was created; the next apply writes.
constexpr uint32_t kFlagValueMissing = 0x1;

struct PageContext {
    uint32_t loadedLogging, loadedNoAnswerTimeout, loadedDisabledServices;
    uint32_t editLogging, editNoAnswerTimeout, editDisabledServices;
    DWORD requestSize, requestPage; // the device installer's request: its first two words
    HDEVINFO deviceInfoSet;
    SP_DEVINFO_DATA deviceInfoData;
    WCHAR driverKey[kPathChars];
    WCHAR supportUrl[kPathChars];
    WCHAR netCfgInstanceId[kPathChars];
    uint32_t flags;
    bool fullPage; // shows the full dialog (the mode when the page was created)
};

// Process-wide state (the library's lifetime).
struct PageProcess {
    HINSTANCE module = nullptr;
    bool fullMode = false;
    std::u16string configCommand;
    std::u16string managementCommand;
};
PageProcess& pageProcess();

// Registry helpers: 1 when the value was read (the expected type, fitting the
// buffer; a text ends within it), else 0 and the registry error (0 when the
// value has another type or does not fit).
int RegReadValue(HKEY root, const WCHAR* subKey, const WCHAR* name, DWORD type, void* buffer, DWORD length,
                 DWORD* error);
int RegWriteValue(HKEY root, const WCHAR* subKey, const WCHAR* name, DWORD type, const void* data, DWORD length,
                  DWORD* error);

// ---- link and logo controls ------------------------------------------------------------------------
HWND CreateUrlControl(HWND dialog, const WCHAR* url);
HWND CreateLogoControl(HWND dialog);
void ForwardToChild(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
void unregisterControlClasses();

// The logo's bitmap: a device-independent bitmap with a 16-entry colour table.
struct RGBQUAD {
    uint8_t rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
constexpr uint32_t kLogoColors = 16;
struct LogoBitmap {
    int32_t width, height;
    RGBQUAD colors[kLogoColors]; // what is shown
    RGBQUAD saved[kLogoColors];  // the bitmap's own table
    const uint8_t* pixels;       // 4 bits a pixel, rows of 4-byte multiples
};
// The logo window's GWLP_USERDATA points at the process's LogoBitmap.
LogoBitmap& logoResource();
// Replaces light grey (0xC0C0C0) of the saved table by `face` in `colors`.
TAZUMEL_EXPORT void LogoRecolor(RGBQUAD* colors, const RGBQUAD* saved, uint32_t count, COLORREF face);

// ---- driver control ---------------------------------------------------------------------------------
constexpr size_t kListedNameChars = 256;
constexpr size_t kMaxListedDrivers = 10;

struct ListedDriver {
    char name[kListedNameChars];
    uint32_t driverId;
    uint32_t mask;
};

// Debug masks by trace level 0..4.
uint32_t levelMask(uint32_t level);

void MaintListDrivers(ListedDriver* list, size_t count);
// Fills up to `count` entries from a driver-list answer of `length` bytes;
// `getMask` (may be null) reads each entry's mask.
TAZUMEL_EXPORT void MaintWalkDriverList(const uint8_t* answer, size_t length, ListedDriver* list, size_t count,
                                        void (*getMask)(ListedDriver* entry));
void MaintGetMask(ListedDriver* entry);
void MaintSetMask(const ListedDriver* entry);
void SetLoggingLevel(uint32_t level);

struct LiveSettings {
    const WCHAR* netCfgInstanceId;
    uint32_t loadedNoAnswerTimeout, newNoAnswerTimeout;
    uint32_t loadedDisabledServices, newDisabledServices;
};
DWORD PushLiveSettings(const LiveSettings& values);
DWORD OpenMiniportDevice(const WCHAR* netCfgInstanceId, HANDLE* handle);
DWORD QueryPrivOid(HANDLE handle, uint32_t requestType, uint8_t* buffer, DWORD size, DWORD* returned,
                   uint32_t oid);
void CloseMiniportDevice(HANDLE handle);
