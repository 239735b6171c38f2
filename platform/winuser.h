// User-mode stand-in of the window manager as a property page uses it,
// headless: property-sheet pages and their release callback, dialogs built
// from in-memory templates (labels, edits with a text limit, up-downs with a
// range and a buddy edit, check boxes, buttons), window classes and child
// windows with their procedures, message boxes, beeps, focus, the system
// colours and the shell's "open". Nothing is drawn. The host side (showing a
// page, typing, clicking, the recorders) is platform/desktop.h.
#pragma once

#include "platform/setupapi.h"

#include <cstdint>

using HWND = struct UmWindow*;
using HINSTANCE = void*;
using HPROPSHEETPAGE = struct UmSheetPage*;
using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using LONG_PTR = intptr_t;
using INT_PTR = intptr_t;
using COLORREF = uint32_t; // 0x00BBGGRR
using ATOM = uint16_t;

using DLGPROC = INT_PTR (*)(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// ---- messages ---------------------------------------------------------------------------------
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_SETTEXT = 0x000C;
constexpr UINT WM_GETTEXT = 0x000D;
constexpr UINT WM_PAINT = 0x000F;
constexpr UINT WM_SYSCOLORCHANGE = 0x0015;
constexpr UINT WM_NOTIFY = 0x004E;
constexpr UINT WM_INITDIALOG = 0x0110;
constexpr UINT WM_COMMAND = 0x0111;
constexpr UINT WM_LBUTTONUP = 0x0202;
constexpr UINT WM_QUERYNEWPALETTE = 0x030F;
constexpr UINT WM_PALETTECHANGED = 0x0311;
constexpr UINT EM_SETSEL = 0x00B1;
constexpr UINT EM_LIMITTEXT = 0x00C5;
constexpr UINT BM_GETCHECK = 0x00F0;
constexpr UINT BM_SETCHECK = 0x00F1;
constexpr UINT UDM_SETBUDDY = 0x0469;
constexpr UINT UDM_SETRANGE32 = 0x046F;
constexpr UINT UDM_GETRANGE32 = 0x0470;
constexpr UINT UDM_SETPOS32 = 0x0471;
constexpr UINT UDM_GETPOS32 = 0x0472; // lParam: BOOL* set when the buddy's text is no number in range

constexpr UINT BN_CLICKED = 0;
constexpr WPARAM BST_UNCHECKED = 0;
constexpr WPARAM BST_CHECKED = 1;

// Window words of a dialog (64-bit offsets).
constexpr int DWLP_MSGRESULT = 0;
constexpr int DWLP_USER = 16;
constexpr int GWLP_USERDATA = -21;

constexpr int SW_SHOW = 5; // SW_HIDE and SW_SHOWNORMAL come with win32.h

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_ICONERROR = 0x10;
constexpr int IDOK = 1;

constexpr int COLOR_BTNFACE = 15;

// Property-sheet notifications (WM_NOTIFY codes) and their results.
constexpr UINT PSN_KILLACTIVE = UINT(-201);
constexpr UINT PSN_APPLY = UINT(-202);
constexpr LRESULT PSNRET_NOERROR = 0;
constexpr LRESULT PSNRET_INVALID = 1;

struct NMHDR {
    HWND hwndFrom;
    uintptr_t idFrom;
    UINT code;
};

struct RECT {
    int32_t left, top, right, bottom;
};

// ---- dialog templates (in memory, PSP_DLGINDIRECT) ---------------------------------------------------
enum class UmControlKind : uint8_t { Label, Edit, UpDown, CheckBox, Button, Static };

struct UmControlTemplate {
    int32_t id;            // -1 for labels without id
    UmControlKind kind;
    const WCHAR* text;
    int16_t x, y, cx, cy;  // dialog units
};

struct UmDialogTemplate {
    uint32_t id;
    const WCHAR* font;
    uint16_t pointSize;
    int16_t cx, cy;
    const UmControlTemplate* controls;
    uint32_t count;
};

// ---- property-sheet pages ------------------------------------------------------------------------
constexpr DWORD PSP_DLGINDIRECT = 0x1;
constexpr DWORD PSP_USETITLE = 0x8;
constexpr DWORD PSP_USECALLBACK = 0x80;
constexpr UINT PSPCB_RELEASE = 1;
constexpr UINT PSPCB_CREATE = 2;

struct PROPSHEETPAGEW;
using LPFNPSPCALLBACKW = UINT (*)(HWND window, UINT message, PROPSHEETPAGEW* page);

struct PROPSHEETPAGEW {
    DWORD dwSize;
    DWORD dwFlags;
    HINSTANCE hInstance;
    const UmDialogTemplate* pResource;
    const WCHAR* pszTitle;
    DLGPROC pfnDlgProc;
    LPARAM lParam;
    LPFNPSPCALLBACKW pfnCallback;
};

using LPFNADDPROPSHEETPAGE = BOOL (*)(HPROPSHEETPAGE page, LPARAM context);

// The device installer's request for property pages.
constexpr DWORD SPPSR_ENUM_ADV_DEVICE_PROPERTIES = 3;
struct SP_PROPSHEETPAGE_REQUEST {
    DWORD cbSize;
    DWORD PageRequested;
    HDEVINFO DeviceInfoSet;
    SP_DEVINFO_DATA* DeviceInfoData;
};

// ---- window classes ----------------------------------------------------------------------------------
struct WNDCLASSW {
    UINT style;
    WNDPROC lpfnWndProc;
    HINSTANCE hInstance;
    const WCHAR* lpszClassName;
};

using WNDENUMPROC = BOOL (*)(HWND window, LPARAM context);

extern "C" {

PLATFORM_API HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page);
// Releases a page that was never shown (its callback sees PSPCB_RELEASE).
PLATFORM_API BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page);

PLATFORM_API HWND GetDlgItem(HWND dialog, int id);
PLATFORM_API int GetDlgCtrlID(HWND window);
PLATFORM_API HWND GetParent(HWND window);
PLATFORM_API LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
PLATFORM_API LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam);
PLATFORM_API BOOL SetDlgItemTextW(HWND dialog, int id, const WCHAR* text);
// Copies at most size - 1 characters and a terminator; gives the length copied.
PLATFORM_API UINT GetDlgItemTextW(HWND dialog, int id, WCHAR* buffer, int size);
PLATFORM_API LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value);
PLATFORM_API LONG_PTR GetWindowLongPtrW(HWND window, int index);
PLATFORM_API BOOL ShowWindow(HWND window, int show);
PLATFORM_API HWND SetFocus(HWND window);
// The window's place in its parent's coordinates.
PLATFORM_API BOOL GetWindowRect(HWND window, RECT* rect);
PLATFORM_API BOOL GetClientRect(HWND window, RECT* rect);
PLATFORM_API BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM context);

// Classes are registered once per process; a library unregisters its own
// before it is unloaded.
PLATFORM_API ATOM RegisterClassW(const WNDCLASSW* windowClass);
PLATFORM_API BOOL UnregisterClassW(const WCHAR* className, HINSTANCE instance);
PLATFORM_API HWND CreateWindowExW(DWORD exStyle, const WCHAR* className, const WCHAR* text, DWORD style, int x,
                                  int y, int width, int height, HWND parent, uintptr_t id, HINSTANCE instance,
                                  void* param);
PLATFORM_API BOOL DestroyWindow(HWND window);
PLATFORM_API LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
PLATFORM_API int GetWindowTextW(HWND window, WCHAR* buffer, int size);

PLATFORM_API BOOL MessageBeep(UINT type);
PLATFORM_API int MessageBoxW(HWND owner, const WCHAR* text, const WCHAR* caption, UINT type);
PLATFORM_API COLORREF GetSysColor(int index);
// The shell: a result above 32 is success.
PLATFORM_API HINSTANCE ShellExecuteW(HWND owner, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters,
                                     const WCHAR* directory, int show);

} // extern "C"
