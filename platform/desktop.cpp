// Window-manager stand-in: windows as records, dialogs from in-memory
// templates, the controls' messages, property-sheet pages, the recorders.
#include "platform/desktop.h"

#include "platform/internal.h"
#include "platform/user_mode.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace platform {

// Keeps windows, dialogs, controls and property-sheet pages as heap records and answers the Win32
// window calls from them, with nothing drawn. A window handle is the address of its record, which
// calls check through windowOf before use. SendMessageW routes a message to the dialog procedure,
// to a registered class's window procedure or to the built-in control behaviour. PropertySheet
// builds a dialog from a page's template and then drives it through these same calls. Beeps,
// message boxes, focus, selections and shell runs are recorded on the current machine's Desktop,
// made on first request, while registered classes are shared by the whole process.
Desktop& desktop(Machine& m) {
    if (auto* d = static_cast<Desktop*>(m.part("desktop"))) return *d;
    return *static_cast<Desktop*>(m.addPart("desktop", std::make_unique<Desktop>()));
}

} // namespace platform

using platform::Desktop;

constexpr uint32_t kWindowMagic = 0x574d5555; // 'UUMW'

// One record type serves dialogs (isDialog, dlgProc), windows of a registered class (proc) and
// template controls (neither). A parent owns its children through these raw pointers, and
// destroyTree frees them.
struct UmWindow {
    uint32_t magic = kWindowMagic;
    UmWindow* parent = nullptr;
    std::vector<UmWindow*> children;
    int id = -1;
    UmControlKind kind = UmControlKind::Static;
    bool isDialog = false;
    std::u16string className;
    std::u16string text;
    WNDPROC proc = nullptr;
    DLGPROC dlgProc = nullptr;
    bool visible = true;
    RECT rect{};
    // Zero means unlimited: PropertySheet::type cuts the text only when this is positive.
    int limit = 0;
    // An up-down's range may be given backwards, with low above high. The code that checks or
    // clamps against it orders the two ends first.
    int32_t low = 0, high = 100, pos = 0;
    // A link to another window, not ownership: destroying the up-down leaves its buddy alone.
    UmWindow* buddy = nullptr;
    bool checked = false;
    LONG_PTR msgResult = 0, user = 0, userData = 0;
};

struct UmSheetPage {
    // A copy of the caller's record. Its address is what the page callback and WM_INITDIALOG
    // receive, so it must stay put for the page's lifetime.
    PROPSHEETPAGEW record;
    std::u16string title;
    bool released = false;
};

namespace {

std::map<std::u16string, WNDCLASSW>& classes() {
    static std::map<std::u16string, WNDCLASSW> c;
    return c;
}

UmWindow* windowOf(HWND w) {
    return (w && w->magic == kWindowMagic) ? w : nullptr;
}

Desktop* currentDesktop() {
    platform::Machine* m = platform::currentMachine();
    return m ? &platform::desktop(*m) : nullptr;
}

// Frees the children first, so a window gets WM_DESTROY once its child list is empty. The magic is
// cleared only after that, so the window procedure can still use its own handle. The window is not
// taken out of its parent's list here; a caller destroying a child must do so beforehand.
void destroyTree(UmWindow* w) {
    for (UmWindow* c : w->children) destroyTree(c);
    w->children.clear();
    if (w->proc) w->proc(w, WM_DESTROY, 0, 0);
    w->magic = 0;
    delete w;
}

// std::clamp needs its lower bound first, so the ends are sorted: 120 in a range given as 100 to 0
// becomes 100.
int32_t clampTo(int32_t v, int32_t a, int32_t b) {
    int32_t lo = std::min(a, b), hi = std::max(a, b);
    return std::clamp(v, lo, hi);
}

// The buddy's text as an up-down reads it: a decimal number within the range.
bool buddyValue(const UmWindow* ud, int32_t* out) {
    if (!ud->buddy) return false;
    const std::u16string& t = ud->buddy->text;
    // Ten characters reach at most 9999999999, which the 64-bit sum holds without overflow.
    if (t.empty() || t.size() > 10) return false;
    int64_t v = 0;
    size_t i = 0;
    bool neg = t[0] == u'-';
    if (neg) i = 1;
    // A lone minus sign has no digits and is refused.
    if (i >= t.size()) return false;
    for (; i < t.size(); ++i) {
        if (t[i] < u'0' || t[i] > u'9') return false;
        v = v * 10 + (t[i] - u'0');
    }
    if (neg) v = -v;
    // The range ends are 32-bit, so a value that passes here also fits the 32-bit result. On a
    // refusal the result is left untouched.
    if (v < std::min(ud->low, ud->high) || v > std::max(ud->low, ud->high)) return false;
    *out = int32_t(v);
    return true;
}

std::u16string decimal(int32_t v) {
    // Digits and the minus sign are ASCII, so widening each char gives the right UTF-16 unit.
    std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// What a control does with a message of its own.
LRESULT controlMessage(UmWindow* w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETTEXT:
        w->text = lParam ? reinterpret_cast<const WCHAR*>(lParam) : u"";
        return 1;
    case EM_LIMITTEXT:
        w->limit = int(wParam);
        return 0;
    case EM_SETSEL:
        if (Desktop* d = currentDesktop()) d->selections.push_back({w->id, LPARAM(wParam), lParam});
        return 0;
    case BM_GETCHECK:
        return w->checked ? LRESULT(BST_CHECKED) : LRESULT(BST_UNCHECKED);
    case BM_SETCHECK:
        // A value other than BST_CHECKED clears the check.
        w->checked = wParam == BST_CHECKED;
        return 0;
    case UDM_SETBUDDY: {
        UmWindow* old = w->buddy;
        // A null handle, or one whose record lacks the magic, removes the buddy.
        w->buddy = windowOf(reinterpret_cast<HWND>(wParam));
        return reinterpret_cast<LRESULT>(old);
    }
    case UDM_SETRANGE32:
        w->low = int32_t(wParam);
        w->high = int32_t(lParam);
        // A narrower range pulls the position to its nearest end, but the buddy's text is not
        // rewritten until a position is set.
        w->pos = clampTo(w->pos, w->low, w->high);
        return 0;
    case UDM_GETRANGE32:
        if (wParam) *reinterpret_cast<int32_t*>(wParam) = w->low;
        if (lParam) *reinterpret_cast<int32_t*>(lParam) = w->high;
        return 0;
    case UDM_SETPOS32: {
        int32_t old = w->pos;
        // With a range of 0 to 100, setting 150 stores 100 and writes "100" into the buddy; the
        // result is the position before the call.
        w->pos = clampTo(int32_t(lParam), w->low, w->high);
        if (w->buddy) w->buddy->text = decimal(w->pos);
        return old;
    }
    case UDM_GETPOS32: {
        int32_t v = 0;
        // The buddy's text takes precedence over the stored position, since it may have been
        // edited since. With range 0 to 100, position 7 and text "250", the position stays 7 and
        // the error flag is set to 1; text "42" makes it 42 with flag 0.
        bool ok = buddyValue(w, &v);
        if (ok) w->pos = v;
        if (lParam) *reinterpret_cast<BOOL*>(lParam) = ok ? 0 : 1;
        return w->pos;
    }
    default:
        return 0;
    }
}

} // namespace

extern "C" {

HPROPSHEETPAGE CreatePropertySheetPageW(const PROPSHEETPAGEW* page) {
    Desktop* d = currentDesktop();
    // Only a page with an in-memory template and a dialog procedure is accepted, which lets
    // PropertySheet read the template without checking it again.
    if (!page || !d || d->refusePages || !(page->dwFlags & PSP_DLGINDIRECT) || !page->pResource ||
        !page->pfnDlgProc)
        return nullptr;
    auto* p = new UmSheetPage{*page, {}, false};
    if ((page->dwFlags & PSP_USETITLE) && page->pszTitle) p->title = page->pszTitle;
    // The title now lives in the page's own string, so the copied record must not keep pointing at
    // the caller's text.
    p->record.pszTitle = nullptr;
    if (page->dwFlags & PSP_USECALLBACK && page->pfnCallback) page->pfnCallback(nullptr, PSPCB_CREATE, &p->record);
    return p;
}

// For a page that was never given to a PropertySheet, because a sheet deletes its page itself. The
// release callback runs before the delete, as it is handed the record inside the page.
BOOL DestroyPropertySheetPage(HPROPSHEETPAGE page) {
    if (!page) return 0;
    if (!page->released && (page->record.dwFlags & PSP_USECALLBACK) && page->record.pfnCallback)
        page->record.pfnCallback(nullptr, PSPCB_RELEASE, &page->record);
    delete page;
    return 1;
}

HWND GetDlgItem(HWND dialog, int id) {
    UmWindow* d = windowOf(dialog);
    if (!d) return nullptr;
    // Searches direct children only; with duplicate ids the earliest created wins.
    for (UmWindow* c : d->children)
        if (c->id == id) return c;
    return nullptr;
}

int GetDlgCtrlID(HWND window) {
    UmWindow* w = windowOf(window);
    return w ? w->id : 0;
}

HWND GetParent(HWND window) {
    UmWindow* w = windowOf(window);
    return w ? w->parent : nullptr;
}

LRESULT SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    if (w->isDialog) {
        if (!w->dlgProc) return 0;
        INT_PTR handled = w->dlgProc(w, message, wParam, lParam);
        // For WM_NOTIFY the dialog procedure's return only says whether it handled the message.
        // The answer itself is what it stored under DWLP_MSGRESULT. For other messages the return
        // value is passed on directly.
        if (message == WM_NOTIFY) return handled ? w->msgResult : 0;
        return handled;
    }
    // A class's procedure sees the message before the built-in behaviour, and reaches the latter
    // only by calling DefWindowProcW.
    if (w->proc) return w->proc(w, message, wParam, lParam);
    return controlMessage(w, message, wParam, lParam);
}

LRESULT SendDlgItemMessageW(HWND dialog, int id, UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(GetDlgItem(dialog, id), message, wParam, lParam);
}

BOOL SetDlgItemTextW(HWND dialog, int id, const WCHAR* text) {
    UmWindow* c = GetDlgItem(dialog, id);
    if (!c) return 0;
    // Sets the text directly: no message is sent and the edit limit is not applied.
    c->text = text ? text : u"";
    return 1;
}

UINT GetDlgItemTextW(HWND dialog, int id, WCHAR* buffer, int size) {
    UmWindow* c = GetDlgItem(dialog, id);
    if (!buffer || size <= 0) return 0;
    // Emptied before the control is checked, so a missing control still leaves a terminated
    // string.
    buffer[0] = 0;
    if (!c) return 0;
    // The size includes the terminator: size 4 with text "12345" copies "123" and returns 3.
    size_t n = std::min(c->text.size(), size_t(size - 1));
    std::memcpy(buffer, c->text.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return UINT(n);
}

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    // The two dialog slots exist only on dialogs; the user-data slot exists on every window.
    // Another index changes nothing and returns 0.
    LONG_PTR* slot = index == DWLP_MSGRESULT && w->isDialog ? &w->msgResult
                     : index == DWLP_USER && w->isDialog    ? &w->user
                     : index == GWLP_USERDATA               ? &w->userData
                                                            : nullptr;
    if (!slot) return 0;
    LONG_PTR old = *slot;
    *slot = value;
    return old;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    if (index == DWLP_MSGRESULT && w->isDialog) return w->msgResult;
    if (index == DWLP_USER && w->isDialog) return w->user;
    if (index == GWLP_USERDATA) return w->userData;
    return 0;
}

BOOL ShowWindow(HWND window, int show) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    BOOL was = w->visible;
    w->visible = show != SW_HIDE;
    return was;
}

HWND SetFocus(HWND window) {
    UmWindow* w = windowOf(window);
    if (w)
        if (Desktop* d = currentDesktop()) d->focus.push_back(w->id);
    return nullptr;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
    UmWindow* w = windowOf(window);
    if (!w || !rect) return 0;
    *rect = w->rect;
    return 1;
}

BOOL GetClientRect(HWND window, RECT* rect) {
    UmWindow* w = windowOf(window);
    if (!w || !rect) return 0;
    *rect = RECT{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
    return 1;
}

BOOL EnumChildWindows(HWND parent, WNDENUMPROC proc, LPARAM context) {
    UmWindow* p = windowOf(parent);
    if (!p || !proc) return 0;
    // Walks a copy, because the callback may create or destroy children and so change the list
    // during the loop.
    std::vector<UmWindow*> children = p->children;
    for (UmWindow* c : children)
        if (!proc(c, context)) break;
    return 1;
}

ATOM RegisterClassW(const WNDCLASSW* windowClass) {
    if (!windowClass || !windowClass->lpszClassName || !windowClass->lpfnWndProc) return 0;
    auto& c = classes();
    if (c.count(windowClass->lpszClassName)) return 0; // a class is registered once per process
    c[windowClass->lpszClassName] = *windowClass;
    return ATOM(c.size() + 0xC000);
}

BOOL UnregisterClassW(const WCHAR* className, HINSTANCE) {
    return className && classes().erase(className) ? 1 : 0;
}

HWND CreateWindowExW(DWORD, const WCHAR* className, const WCHAR* text, DWORD, int x, int y, int width, int height,
                     HWND parent, uintptr_t id, HINSTANCE, void*) {
    if (!className) return nullptr;
    auto it = classes().find(className);
    if (it == classes().end()) return nullptr;
    UmWindow* p = windowOf(parent);
    auto* w = new UmWindow{};
    w->className = className;
    w->text = text ? text : u"";
    // The procedure is copied at creation, so unregistering the class later does not affect this
    // window. No creation message is sent to it.
    w->proc = it->second.lpfnWndProc;
    w->id = int(id);
    w->rect = RECT{x, y, x + width, y + height};
    w->parent = p;
    if (p) p->children.push_back(w);
    return w;
}

BOOL DestroyWindow(HWND window) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    if (w->parent) {
        auto& c = w->parent->children;
        // Detached before being freed, or the parent's own destruction would free it a second
        // time.
        c.erase(std::remove(c.begin(), c.end(), w), c.end());
    }
    destroyTree(w);
    return 1;
}

LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    UmWindow* w = windowOf(window);
    if (!w) return 0;
    if (message == WM_SETTEXT || message == WM_GETTEXT) return controlMessage(w, message, wParam, lParam);
    return 0;
}

int GetWindowTextW(HWND window, WCHAR* buffer, int size) {
    UmWindow* w = windowOf(window);
    if (!w || !buffer || size <= 0) return 0;
    size_t n = std::min(w->text.size(), size_t(size - 1));
    std::memcpy(buffer, w->text.data(), n * sizeof(WCHAR));
    buffer[n] = 0;
    return int(n);
}

BOOL MessageBeep(UINT type) {
    if (Desktop* d = currentDesktop()) d->beeps.push_back(type);
    return 1;
}

int MessageBoxW(HWND, const WCHAR* text, const WCHAR* caption, UINT type) {
    if (Desktop* d = currentDesktop())
        d->messageBoxes.push_back({text ? text : u"", caption ? caption : u"", type});
    return IDOK;
}

COLORREF GetSysColor(int index) {
    Desktop* d = currentDesktop();
    if (index == COLOR_BTNFACE && d) return d->buttonFace;
    return 0;
}

HINSTANCE ShellExecuteW(HWND, const WCHAR* verb, const WCHAR* file, const WCHAR* parameters, const WCHAR*, int) {
    Desktop* d = currentDesktop();
    // Callers of ShellExecute take results above 32 as success, so 2 reports failure and 42
    // success.
    if (!d || !file) return reinterpret_cast<HINSTANCE>(uintptr_t(2));
    d->shellRuns.push_back({verb ? verb : u"", file, parameters ? parameters : u""});
    return reinterpret_cast<HINSTANCE>(uintptr_t(42));
}

} // extern "C"

// ---- the host's property sheet ----------------------------------------------------------------

namespace platform {

// Takes ownership of the page. A null page leaves the sheet without a dialog, and its queries then
// give empty or zero results.
PropertySheet::PropertySheet(HPROPSHEETPAGE page) : page_(page) {
    if (!page_) return;
    const UmDialogTemplate* t = page_->record.pResource;
    auto* d = new UmWindow{};
    d->isDialog = true;
    d->dlgProc = page_->record.pfnDlgProc;
    d->text = page_->title;
    d->rect = RECT{0, 0, t->cx, t->cy};
    for (uint32_t i = 0; i < t->count; ++i) {
        const UmControlTemplate& c = t->controls[i];
        auto* w = new UmWindow{};
        w->parent = d;
        w->id = c.id;
        w->kind = c.kind;
        w->text = c.text ? c.text : u"";
        w->rect = RECT{c.x, c.y, c.x + c.cx, c.y + c.cy};
        d->children.push_back(w);
    }
    dialog_ = d;
    // Sent once all controls exist, so the page's handler can find and fill them.
    SendMessageW(d, WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&page_->record));
}

PropertySheet::~PropertySheet() {
    // The dialog goes first, while the page record is still alive for window procedures handling
    // WM_DESTROY. The release callback follows, and the page is deleted last.
    if (dialog_) destroyTree(dialog_);
    if (page_) {
        if ((page_->record.dwFlags & PSP_USECALLBACK) && page_->record.pfnCallback)
            page_->record.pfnCallback(nullptr, PSPCB_RELEASE, &page_->record);
        page_->released = true;
        delete page_;
    }
}

HWND PropertySheet::dialog() const {
    return dialog_;
}

uint32_t PropertySheet::templateId() const {
    return page_ ? page_->record.pResource->id : 0;
}

std::u16string PropertySheet::title() const {
    return page_ ? page_->title : std::u16string();
}

bool PropertySheet::hasControl(int id) const {
    return GetDlgItem(dialog_, id) != nullptr;
}

bool PropertySheet::visible(int id) const {
    UmWindow* c = GetDlgItem(dialog_, id);
    return c && c->visible;
}

std::u16string PropertySheet::text(int id) const {
    UmWindow* c = GetDlgItem(dialog_, id);
    return c ? c->text : std::u16string();
}

void PropertySheet::type(int id, const std::u16string& text) {
    UmWindow* c = GetDlgItem(dialog_, id);
    if (!c) return;
    // With a limit of 3, typing "12345" stores "123". The dialog is not notified of the change.
    c->text = c->limit > 0 && text.size() > size_t(c->limit) ? text.substr(0, size_t(c->limit)) : text;
}

int PropertySheet::textLimit(int id) const {
    UmWindow* c = GetDlgItem(dialog_, id);
    return c ? c->limit : 0;
}

int32_t PropertySheet::position(int upDown) const {
    UmWindow* c = GetDlgItem(dialog_, upDown);
    return c ? c->pos : 0;
}

int32_t PropertySheet::low(int upDown) const {
    UmWindow* c = GetDlgItem(dialog_, upDown);
    return c ? c->low : 0;
}

int32_t PropertySheet::high(int upDown) const {
    UmWindow* c = GetDlgItem(dialog_, upDown);
    return c ? c->high : 0;
}

bool PropertySheet::checked(int id) const {
    UmWindow* c = GetDlgItem(dialog_, id);
    return c && c->checked;
}

void PropertySheet::setChecked(int id, bool on) {
    UmWindow* c = GetDlgItem(dialog_, id);
    if (!c) return;
    // The state changes before the click is sent, so a handler that queries the box sees the new
    // value. The notification code goes in the high word of wParam and the control id in the low
    // word.
    c->checked = on;
    SendMessageW(dialog_, WM_COMMAND, WPARAM(BN_CLICKED) << 16 | WPARAM(uint16_t(id)), reinterpret_cast<LPARAM>(c));
}

void PropertySheet::click(int id) {
    UmWindow* c = GetDlgItem(dialog_, id);
    SendMessageW(dialog_, WM_COMMAND, WPARAM(BN_CLICKED) << 16 | WPARAM(uint16_t(id)), reinterpret_cast<LPARAM>(c));
}

LRESULT PropertySheet::notify(UINT code) {
    if (!dialog_) return 0;
    // Cleared so that a handler which claims the notification without storing an answer does not
    // return the one from an earlier notification.
    dialog_->msgResult = 0;
    NMHDR h{nullptr, 0, code};
    return SendMessageW(dialog_, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&h));
}

LRESULT PropertySheet::killActive() {
    return notify(PSN_KILLACTIVE);
}

LRESULT PropertySheet::apply() {
    return notify(PSN_APPLY);
}

LRESULT PropertySheet::send(UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(dialog_, message, wParam, lParam);
}

HWND PropertySheet::child(const std::u16string& className) const {
    if (!dialog_) return nullptr;
    // Template controls have an empty class name, so a named class finds only windows made through
    // CreateWindowExW.
    for (UmWindow* c : dialog_->children)
        if (c->className == className) return c;
    return nullptr;
}

} // namespace platform
