// Host side of the window-manager stand-in (platform/winuser.h): the machine's
// desktop with its recorders (message boxes, beeps, focus, selections, the
// shell's runs) and its settings (the button-face colour, a refused page),
// and a property sheet showing one page headless, through which a test types,
// clicks, switches away and applies. Library code never includes this.
#pragma once

#include "platform/machine.h"
#include "platform/winuser.h"

#include <string>
#include <vector>

namespace platform {

struct UmMessageBox {
    std::u16string text;
    std::u16string caption;
    UINT type;
};

struct UmShellRun {
    std::u16string verb;
    std::u16string file;
    std::u16string parameters;
};

struct UmSelection {
    int control;
    LPARAM from;
    LPARAM to;
};

struct PLATFORM_API Desktop : MachinePart {
    COLORREF buttonFace = 0x00D8E9EC;
    bool refusePages = false;          // CreatePropertySheetPageW gives no page
    std::vector<UmMessageBox> messageBoxes;
    std::vector<UINT> beeps;
    std::vector<int> focus;            // control ids given the focus
    std::vector<UmSelection> selections;
    std::vector<UmShellRun> shellRuns;
};

// The desktop of a machine (created on first use).
PLATFORM_API Desktop& desktop(Machine& m);

// One page shown on a property sheet: created with its dialog (WM_INITDIALOG
// with the page record as parameter), released (PSPCB_RELEASE) when the sheet
// goes.
class PLATFORM_API PropertySheet {
  public:
    explicit PropertySheet(HPROPSHEETPAGE page);
    ~PropertySheet();
    PropertySheet(const PropertySheet&) = delete;
    PropertySheet& operator=(const PropertySheet&) = delete;

    HWND dialog() const;
    uint32_t templateId() const;
    std::u16string title() const;
    bool hasControl(int id) const;
    bool visible(int id) const;
    std::u16string text(int id) const;
    // What the user types: the whole text, cut at the edit's limit.
    void type(int id, const std::u16string& text);
    int textLimit(int id) const;
    int32_t position(int upDown) const;
    int32_t low(int upDown) const;
    int32_t high(int upDown) const;
    bool checked(int id) const;
    void setChecked(int id, bool on);
    void click(int id);
    // The sheet's notifications; the page's answer (DWLP_MSGRESULT).
    LRESULT killActive();
    LRESULT apply();
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // The child window of a class the page created (null when none).
    HWND child(const std::u16string& className) const;

  private:
    LRESULT notify(UINT code);
    UmSheetPage* page_;
    HWND dialog_ = nullptr;
};

} // namespace platform
