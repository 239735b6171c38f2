// The page's two drawn controls: the web-page link, which opens its text with
// the shell when clicked, and the logo, whose light grey takes the system's
// button-face colour. The window classes are registered once per process.
#include "setup/tazumel/tazumel.h"

namespace {

constexpr const WCHAR* kUrlClass = u"priv1logourl";
constexpr const WCHAR* kLogoClass = u"Ut_Logo";
constexpr RECT kUrlDefaultPlace = {20, 300, 20 + 210, 300 + 20};
constexpr int kLogoTop = 10;
constexpr int kLogoRightMargin = 15;

bool g_urlClass = false;
bool g_logoClass = false;

// Whether the text is a web address (http or https, in any case). Only such a
// text is handed to the shell: it comes from the registry, and the same "open"
// would run a program or open a file or share that it names.
bool isWebAddress(const WCHAR* text) {
    for (const char16_t* scheme : {u"http://", u"https://"}) {
        size_t n = 0;
        for (; scheme[n] && text[n]; ++n) {
            char16_t c = text[n] >= u'A' && text[n] <= u'Z' ? char16_t(text[n] - u'A' + u'a') : text[n];
            if (c != scheme[n]) break;
        }
        if (!scheme[n]) return true;
    }
    return false;
}

void OpenUrl(HWND window) {
    WCHAR url[kPathChars] = {};
    if (GetWindowTextW(window, url, int(kPathChars)) > 0 && isWebAddress(url))
        ShellExecuteW(GetParent(window), u"open", url, nullptr, nullptr, SW_SHOWNORMAL);
}

LRESULT UrlWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_LBUTTONUP:
        OpenUrl(window);
        return 0;
    case WM_PAINT: // blue, underlined "MS Sans Serif" of height 8: nothing is drawn here
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// The shown table from the saved one with the current button face.
void LogoSetColors(LogoBitmap& b) {
    LogoRecolor(b.colors, b.saved, kLogoColors, GetSysColor(COLOR_BTNFACE));
}

// The bitmap's own table, kept for later colour changes (once per process).
void LogoSaveColors(LogoBitmap& b) {
    static bool saved = false;
    if (saved) return;
    for (uint32_t i = 0; i < kLogoColors; ++i) b.saved[i] = b.colors[i];
    saved = true;
}

// Blitting and palette realisation are the display's work; nothing is painted.
void LogoBlit(HWND, const LogoBitmap&) {}

LRESULT LogoWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* bitmap = reinterpret_cast<LogoBitmap*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_SYSCOLORCHANGE:
        if (bitmap) LogoSetColors(*bitmap);
        return 0;
    case WM_PAINT:
        if (bitmap) LogoBlit(window, *bitmap);
        return 0;
    case WM_QUERYNEWPALETTE:
    case WM_PALETTECHANGED:
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

struct Forwarded {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

BOOL forwardOne(HWND child, LPARAM context) {
    auto* m = reinterpret_cast<const Forwarded*>(context);
    SendMessageW(child, m->message, m->wParam, m->lParam);
    return 1;
}

} // namespace

void LogoRecolor(RGBQUAD* colors, const RGBQUAD* saved, uint32_t count, COLORREF face) {
    if (!colors || !saved) return;
    for (uint32_t i = 0; i < count; ++i) {
        colors[i] = saved[i];
        if (saved[i].rgbRed == 0xC0 && saved[i].rgbGreen == 0xC0 && saved[i].rgbBlue == 0xC0) {
            colors[i].rgbRed = uint8_t(face & 0xFF);
            colors[i].rgbGreen = uint8_t((face >> 8) & 0xFF);
            colors[i].rgbBlue = uint8_t((face >> 16) & 0xFF);
        }
    }
}

HWND CreateUrlControl(HWND dialog, const WCHAR* url) {
    if (!g_urlClass) {
        WNDCLASSW c{0, UrlWndProc, pageProcess().module, kUrlClass};
        g_urlClass = RegisterClassW(&c) != 0;
    }
    RECT place = kUrlDefaultPlace;
    if (HWND at = GetDlgItem(dialog, kLinkPlace)) GetWindowRect(at, &place);
    return CreateWindowExW(0, kUrlClass, url, 0, place.left, place.top, place.right - place.left,
                           place.bottom - place.top, dialog, 0, pageProcess().module, nullptr);
}

HWND CreateLogoControl(HWND dialog) {
    if (!g_logoClass) {
        WNDCLASSW c{0, LogoWndProc, pageProcess().module, kLogoClass};
        g_logoClass = RegisterClassW(&c) != 0;
    }
    LogoBitmap& b = logoResource();
    LogoSaveColors(b);
    LogoSetColors(b);
    RECT page{};
    GetClientRect(dialog, &page);
    HWND logo = CreateWindowExW(0, kLogoClass, u"", 0, page.right - kLogoRightMargin - b.width, kLogoTop, b.width,
                                b.height, dialog, 0, pageProcess().module, nullptr);
    if (logo) SetWindowLongPtrW(logo, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&b));
    return logo;
}

void ForwardToChild(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    Forwarded m{message, wParam, lParam};
    EnumChildWindows(dialog, forwardOne, reinterpret_cast<LPARAM>(&m));
}

void unregisterControlClasses() {
    if (g_urlClass) UnregisterClassW(kUrlClass, pageProcess().module);
    if (g_logoClass) UnregisterClassW(kLogoClass, pageProcess().module);
    g_urlClass = g_logoClass = false;
}
