// The library's resources: the dialogs of the basic and the full page, the
// string table, the drivers' event-log message table and the logo bitmap.
#include "setup/tazumel/tazumel.h"

#include <cstring>

namespace {

using K = UmControlKind;

// Both dialogs name this font, with a size of 8. Positions and sizes in the tables below are
// dialog units, which scale with the font, so another font changes the layout on screen.
constexpr const WCHAR* kFont = u"MS Sans Serif";

constexpr const WCHAR* kNoteBasic =
    u"The installed version is a basic version delivered with the operating system.";
constexpr const WCHAR* kNoteMore = u"More functions are available from the Quorlane web site.";

// Each row gives id, kind, text, x, y, width and height. Labels that the code does not address
// have the id -1. An up-down starts where its edit ends: 95 + 24 = 119.
constexpr UmControlTemplate kBasicControls[] = {
    {-1, K::Label, u"Logging Level:", 7, 10, 80, 10},
    {kEditLogging, K::Edit, u"", 95, 8, 24, 13},
    {kUpDownLogging, K::UpDown, u"", 119, 8, 10, 13},
    {-1, K::Label, u"No Answer Timeout:", 7, 30, 80, 10},
    {kEditNoAnswer, K::Edit, u"", 95, 28, 24, 13},
    {kUpDownNoAnswer, K::UpDown, u"", 119, 28, 10, 13},
    {kCheckAnalog, K::CheckBox, u"Accept Analog Calls", 7, 50, 120, 10},
    {kButtonShowLog, K::Button, u"Show Log...", 7, 70, 70, 14},
    {kButtonReset, K::Button, u"Reset...", 85, 70, 70, 14},
    {kLinkPlace, K::Static, u"", 7, 150, 200, 10},
    {-1, K::Label, kNoteBasic, 7, 170, 200, 20},
    {-1, K::Label, kNoteMore, 7, 192, 200, 20},
};

// Has the two program buttons instead of the timeout and the analog check box. The fullPage tests
// in page.cpp rely on this split, so moving a control between the tables means changing those
// tests too.
constexpr UmControlTemplate kFullControls[] = {
    {-1, K::Label, u"Logging Level:", 7, 10, 80, 10},
    {kEditLogging, K::Edit, u"", 95, 8, 24, 13},
    {kUpDownLogging, K::UpDown, u"", 119, 8, 10, 13},
    {kButtonShowLog, K::Button, u"Show Log...", 7, 30, 70, 14},
    {kButtonReset, K::Button, u"Reset...", 85, 30, 70, 14},
    {kButtonConfig, K::Button, u"Configuration Manager...", 7, 55, 100, 14},
    {-1, K::Label, u"Sets up the adapters, their lines and the services.", 112, 55, 110, 20},
    {kButtonManagement, K::Button, u"Management...", 7, 80, 100, 14},
    {-1, K::Label, u"Shows the state of the adapters and their calls.", 112, 80, 110, 20},
    {-1, K::Label, u"For additional information and software updates visit our web page at:", 7, 135, 210, 10},
    {kLinkPlace, K::Static, u"", 7, 150, 210, 10},
    {-1, K::Label, kNoteBasic, 7, 170, 200, 20},
    {-1, K::Label, kNoteMore, 7, 192, 200, 20},
};

// One row of the string table. loadString hands out text itself, so it must point to storage that
// lasts as long as the library, as the literals below do.
struct StringEntry {
    uint32_t id;
    const WCHAR* text;
};
constexpr StringEntry kStrings[] = {
    {1, u"https://www.quorlane.example/support"},
};

// The top two bits of a code are its severity in the usual Windows layout: 0x4... informs, 0x8...
// warns and 0xC... reports an error. The texts number their inserts from %2, so whoever fills them
// in must keep that position.
constexpr MessageEntry kMessages[] = {
    {0x400703E8, "Driver %2 version %3 successfully loaded.\r\n"},
    {0x400703E9, "Driver %2 unloaded.\r\n"},
    {0x400703EA, "Adapter %2 restarted.\r\n"},
    {0x400703EC, "Layer 1 up on Line %2 of %3.\r\n"},
    {0x4007041A, "%2.\r\n"},
    {0x80070352, "%2.\r\n"},
    {0xC0070064, "Driver %2 version %3 not loaded.\r\n"},
    {0xC0070065, "Driver %2 cannot load instance %3.%4\r\n"},
    {0xC0070066, "Driver %2 cannot detect hardware for instance %3.\r\n"},
    {0xC0070067, "Driver %2 cannot initialize hardware for instance %3.\r\n"},
    {0xC0070068, "Lost layer 1 framing on line %2 of %3 (check cable or NT).\r\n"},
    {0xC0070069, "Adapter %2 does not respond.\r\n"},
    {0xC007006A, "VECAPI cannot be bound to any adapter\r\n"},
    {0xC0070070, "Fatal timeout condition for line %2 of %3.\r\n"},
    {0xC0070096, "%2.\r\n"},
};

// Bitmap 105: 16 x 8 pixels, 4 bits each; index 7 is light grey (the
// background that takes the button face), the others the mark.
constexpr RGBQUAD kLogoTable[kLogoColors] = {
    {0x00, 0x00, 0x00, 0}, {0x00, 0x00, 0x80, 0}, {0x00, 0x80, 0x00, 0}, {0x00, 0x80, 0x80, 0},
    {0x80, 0x00, 0x00, 0}, {0x80, 0x00, 0x80, 0}, {0x80, 0x80, 0x00, 0}, {0xC0, 0xC0, 0xC0, 0},
    {0x80, 0x80, 0x80, 0}, {0x00, 0x00, 0xFF, 0}, {0x00, 0xFF, 0x00, 0}, {0x00, 0xFF, 0xFF, 0},
    {0xFF, 0x00, 0x00, 0}, {0xFF, 0x00, 0xFF, 0}, {0xFF, 0xFF, 0x00, 0}, {0xFF, 0xFF, 0xFF, 0},
};
// Each byte holds two pixels, so a row of 16 takes 8 bytes. That is already a multiple of 4, the
// row alignment of Windows bitmaps, and no padding is needed.
constexpr uint8_t kLogoPixels[8 * 8] = {
    0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, //
    0x7C, 0xCC, 0x77, 0x77, 0x77, 0x77, 0xCC, 0xC7, //
    0x7C, 0x77, 0xC7, 0x77, 0x77, 0x7C, 0x77, 0xC7, //
    0x7C, 0x77, 0x7C, 0x77, 0x77, 0xC7, 0x77, 0xC7, //
    0x7C, 0x77, 0x77, 0xC7, 0x7C, 0x77, 0x77, 0xC7, //
    0x7C, 0x77, 0x77, 0x7C, 0xC7, 0x77, 0x77, 0xC7, //
    0x7C, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xC7, //
    0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77, //
};

} // namespace

// The count is taken from the array, so a row can be added to the table without a change here.
const UmDialogTemplate kBasicDialog = {kDialogBasic, kFont, 8, 252, 218, kBasicControls,
                                       uint32_t(std::size(kBasicControls))};
const UmDialogTemplate kFullDialog = {kDialogFull, kFont, 8, 252, 218, kFullControls,
                                      uint32_t(std::size(kFullControls))};

// An unknown id gives an empty string, not null, so the result can be used without a check.
const WCHAR* loadString(uint32_t id) {
    for (const StringEntry& s : kStrings)
        if (s.id == id) return s.text;
    return u"";
}

// Compares the whole 32-bit code including its severity bits: 0x400703E8 is found, its low part
// 0x3E8 alone is not. Unlike loadString it returns null for an unknown code, which the caller must
// check.
const MessageEntry* VeMessageText(uint32_t code) {
    for (const MessageEntry& m : kMessages)
        if (m.code == code) return &m;
    return nullptr;
}

// Every caller gets the same writable bitmap, built on the first call, so a colour changed through
// one reference is seen through the others.
LogoBitmap& logoResource() {
    static LogoBitmap bitmap = [] {
        LogoBitmap b{};
        b.width = 16;
        b.height = 8;
        std::memcpy(b.colors, kLogoTable, sizeof kLogoTable);
        // Starts equal to colors. Code that recolours the logo should change colors and leave this
        // copy alone, as it is what the original table can be restored from.
        std::memcpy(b.saved, kLogoTable, sizeof kLogoTable);
        // Points to the constant table instead of copying it, so the pixels must not be written
        // through this pointer.
        b.pixels = kLogoPixels;
        return b;
    }();
    return bitmap;
}
