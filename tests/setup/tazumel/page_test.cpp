// The page as the user sees it: values loaded and corrected, validation when
// leaving, apply writing the VendorSpecific values, the basic and the full
// dialog, the programs its buttons start.
#include "tazumel_fixture.h"

namespace {

// Checks the page in its two forms: the basic dialog, template 101, with all three settings, and
// the full dialog, template 107, which appears once CoMan is found under the product key. A test
// first puts registry values in place, since the page reads them when it opens, then types, clicks
// or sends messages and applies. Results show in the registry, in requests_ for what was pushed to
// the miniport, and in the records of desk_ and um_ for boxes, focus, opened links and started
// programs. Tests that open a page in a loop close its sheet before the next round.
constexpr int kEditLogging = 1000, kUpDownLogging = 1001, kEditNoAnswer = 1002, kUpDownNoAnswer = 1003,
              kCheckAnalog = 1004, kButtonConfig = 1006, kButtonManagement = 1007, kButtonReset = 1008;

class PageTest : public TazumelTest {};

TEST_F(PageTest, LoadsAndCorrectsTheStoredValues) {
    // Out of range and missing are treated differently. A timeout of 5 or 61 becomes the lower
    // limit 10, while a missing or wrongly typed one becomes the default 20. A level outside 1 to
    // 4 becomes 1. The box is checked when the low four mask bits are all clear: 0x30 checks it,
    // 0x31 does not. The hex entry holds 45 as binary bytes and is not taken as a number.
    struct Case {
        const char* registry;
        int32_t logging, timeout;
        bool analog;
    } cases[] = {
        {"Logging = dword:7\nNoAnswerTimeout = dword:30\nDisabledServicesMask = dword:0\n", 1, 30, true},
        {"Logging = dword:3\nNoAnswerTimeout = dword:5\nDisabledServicesMask = dword:0x30\n", 3, 10, true},
        {"Logging = dword:4\nNoAnswerTimeout = dword:61\nDisabledServicesMask = dword:0x31\n", 4, 10, false},
        {"Logging = dword:0\nDisabledServicesMask = dword:0x0F\n", 1, 20, false}, // timeout missing: default
        {"Logging = sz:\"2\"\nNoAnswerTimeout = dword:40\n", 1, 40, true}, // wrong type: default, the rest read
        {"NoAnswerTimeout = hex:2d,00,00,00\nDisabledServicesMask = dword:0x3F\n", 1, 20, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry);
        // Each case needs a fresh key, or the timeout of the case before would stand in for the
        // missing one.
        dropVendorKey();
        vendorValues(c.registry);
        auto& page = open();
        EXPECT_EQ(page.templateId(), 101u);
        EXPECT_EQ(show(page.title()), "Vesk");
        EXPECT_EQ(page.position(kUpDownLogging), c.logging);
        EXPECT_EQ(show(page.text(kEditLogging)), std::to_string(c.logging));
        EXPECT_EQ(page.position(kUpDownNoAnswer), c.timeout);
        EXPECT_EQ(show(page.text(kEditNoAnswer)), std::to_string(c.timeout));
        EXPECT_EQ(page.checked(kCheckAnalog), c.analog);
        EXPECT_EQ(page.low(kUpDownLogging), 1);
        EXPECT_EQ(page.high(kUpDownLogging), 4);
        EXPECT_EQ(page.textLimit(kEditLogging), 1);
        EXPECT_EQ(page.low(kUpDownNoAnswer), 10);
        EXPECT_EQ(page.high(kUpDownNoAnswer), 60);
        EXPECT_EQ(page.textLimit(kEditNoAnswer), 2);
        // The reset button is part of the template but hidden, whereas the configuration button
        // does not exist in the basic dialog.
        EXPECT_TRUE(page.hasControl(kButtonReset));
        EXPECT_FALSE(page.visible(kButtonReset));
        EXPECT_FALSE(page.hasControl(kButtonConfig));
        closeSheet();
    }
}

TEST_F(PageTest, FirstApplyAfterAMissingValueWritesAllThree) {
    vendorValues("Logging = dword:2\nDisabledServicesMask = dword:0x10\n");
    auto& page = open();
    // No edit was made: the missing timeout alone marks the page as changed, and the apply stores
    // the default 20 along with the two loaded values.
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 2);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 20);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x10);
    // The flag is gone: an apply without edits writes nothing more.
    vendorValues("Logging = dword:4\n");
    // The page still holds level 2, so a write here would replace the 4 stored behind its back.
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 4);
}

// A value of the wrong type must not make an apply overwrite the values
// stored after it with their defaults.
TEST_F(PageTest, ApplyAfterAWrongTypedValueKeepsTheOthers) {
    vendorValues("Logging = dword:1\nNoAnswerTimeout = sz:\"45\"\nDisabledServicesMask = dword:0x3F\n");
    auto& page = open();
    EXPECT_FALSE(page.checked(kCheckAnalog));
    page.type(kEditLogging, u"3");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 3);
    // The text 45 is not converted; the default 20 replaces it as a number.
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 20);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x3F);
}

TEST_F(PageTest, AnalogCallsCheckBoxSetsTheLowFourBits) {
    // Bits above the low four survive: 0x30 with the box cleared becomes 0x30 | 0x0F = 0x3F, and
    // 0x3F with the box checked loses 0x0F and is 0x30 again.
    struct Case {
        uint32_t stored;
        bool check;
        uint32_t written;
    } cases[] = {{0x30, false, 0x3F}, {0x3F, true, 0x30}, {0x00, false, 0x0F}};
    for (const Case& c : cases) {
        vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:" +
                     std::to_string(c.stored) + "\n");
        auto& page = open();
        page.setChecked(kCheckAnalog, c.check);
        EXPECT_EQ(page.apply(), PSNRET_NOERROR);
        EXPECT_EQ(vendorNumber("DisabledServicesMask"), int64_t(c.written)) << c.stored;
        closeSheet();
    }
}

TEST_F(PageTest, BadFieldKeepsTheSheetOpen) {
    vendorValues("Logging = dword:2\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0\n");
    // The numbers lie just outside the ranges, 0 and 5 around 1 to 4, 9 and 61 around 10 to 60.
    // The other texts are not numbers, though 3a begins with a digit.
    struct Case {
        int edit;
        const char16_t* text;
    } cases[] = {{kEditLogging, u"5"}, {kEditLogging, u"0"}, {kEditLogging, u"x"},
                 {kEditNoAnswer, u"9"}, {kEditNoAnswer, u"61"}, {kEditNoAnswer, u"3a"}};
    auto& page = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.text));
        // Both fields are made valid again first, so that a refusal comes from the one field this
        // case breaks.
        page.type(kEditLogging, u"2");
        page.type(kEditNoAnswer, u"20");
        page.type(c.edit, c.text);
        // The counts below are meant for killActive alone, so whatever the round before left in
        // the records is cleared.
        desk_->beeps.clear();
        desk_->focus.clear();
        desk_->selections.clear();
        EXPECT_EQ(page.killActive(), PSNRET_INVALID);
        ASSERT_EQ(desk_->beeps.size(), 1u);
        EXPECT_EQ(desk_->focus, std::vector<int>{c.edit});
        ASSERT_EQ(desk_->selections.size(), 1u);
        EXPECT_EQ(desk_->selections[0].control, c.edit);
        // With EM_SETSEL an end of -1 means the end of the text, so the bad entry can be typed
        // over.
        EXPECT_EQ(desk_->selections[0].to, -1);
        EXPECT_EQ(page.apply(), PSNRET_INVALID);
    }
    EXPECT_EQ(vendorNumber("Logging"), 2);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 20);
    // A good page passes.
    page.type(kEditLogging, u"3");
    page.type(kEditNoAnswer, u"45");
    EXPECT_EQ(page.killActive(), PSNRET_NOERROR);
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 3);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 45);
}

// An empty field passes validation and keeps the value it had: it does not
// save 0 (outside the page's own range, and the level that stops every trace).
TEST_F(PageTest, EmptyFieldKeepsTheLoadedValue) {
    vendorValues("Logging = dword:3\nNoAnswerTimeout = dword:30\nDisabledServicesMask = dword:0\n");
    auto& page = open();
    page.type(kEditLogging, u"");
    page.type(kEditNoAnswer, u"");
    page.setChecked(kCheckAnalog, false); // a change, so that the page saves
    EXPECT_EQ(page.killActive(), PSNRET_NOERROR);
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    // The cleared box makes the page save; had the empty fields counted as 0, it would show here.
    EXPECT_EQ(vendorNumber("Logging"), 3);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 30);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x0F);
}

// After a save the saved values are the reference: changing back is a change.
TEST_F(PageTest, ChangingBackAfterAnApplyWritesAgain) {
    vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0\n");
    auto& page = open();
    page.type(kEditLogging, u"3");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 3);
    // 1 is the value loaded at the start, so a comparison with that would find nothing to save;
    // the reference is now 3.
    page.type(kEditLogging, u"1");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 1);
}

// A basic page stays basic when a later page of the process finds the
// configuration manager: its call settings are still checked and saved.
TEST_F(PageTest, BasicPageKeepsItsSettingsWhenALaterPageIsFull) {
    vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0x30\n");
    auto& page = open();
    ASSERT_EQ(page.templateId(), 101u);
    loadRegistry("CoMan = sz:\"C:\\\\VeSrv\\\\VeSrvCfg.exe\"\n", kProductKeyPath);
    ASSERT_EQ(enumPages(), 1); // another adapter's sheet, now in full mode
    ASSERT_EQ(pages_.size(), 1u);
    platform::PropertySheet other(pages_.back());
    pages_.pop_back();
    EXPECT_EQ(other.templateId(), 107u);

    // 99 is above the limit of 60. The refusal shows that the page still checks a field that the
    // full dialog lacks.
    page.type(kEditNoAnswer, u"99");
    EXPECT_EQ(page.apply(), PSNRET_INVALID);
    page.type(kEditNoAnswer, u"30");
    page.setChecked(kCheckAnalog, false);
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 30);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x3F);
    // The refused apply pushed nothing, and the push of the good one names just the changed
    // values: Logging is not in it.
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(entriesOf(requests_[0]), (std::vector<std::pair<std::string, uint32_t>>{
                                           {"NoAnswerTimeout", 30}, {"DisabledServicesMask", 0x3F}}));
}

// A failed write is reported and the sheet stays open.
TEST_F(PageTest, FailedWriteIsShownAndKeepsTheSheetOpen) {
    vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0\n");
    auto& page = open();
    // Dropping the key after the page has loaded makes the write fail; error 2 is the Windows code
    // for file not found.
    dropVendorKey();
    page.type(kEditLogging, u"2");
    EXPECT_EQ(page.apply(), PSNRET_INVALID);
    ASSERT_EQ(desk_->messageBoxes.size(), 1u);
    EXPECT_EQ(show(desk_->messageBoxes[0].caption), "VEPRP");
    EXPECT_NE(show(desk_->messageBoxes[0].text).find("error 2"), std::string::npos);
    // What could not be saved is not pushed to the miniport either.
    EXPECT_TRUE(requests_.empty());
}

TEST_F(PageTest, NoPageIsReportedInABox) {
    // Two stages can fail: creating the page, and handing it to the caller's callback. They are
    // refused in turn, and refusePages is reset so that the second stage is reached.
    desk_->refusePages = true;
    EXPECT_EQ(enumPages(), 0);
    ASSERT_EQ(desk_->messageBoxes.size(), 1u);
    EXPECT_EQ(show(desk_->messageBoxes[0].text), "CreatePropertySheetPage failed");
    EXPECT_EQ(show(desk_->messageBoxes[0].caption), "VEPRP");
    desk_->refusePages = false;
    refuseAdd_ = true;
    EXPECT_EQ(enumPages(), 0);
    ASSERT_EQ(desk_->messageBoxes.size(), 2u);
    EXPECT_EQ(show(desk_->messageBoxes[1].text), "AddPropSheetPageProc failed");
    // Without a request or a callback there is nothing to do.
    EXPECT_EQ(enumPropPages_(nullptr, &TazumelTest::addPage, 0), 0);
    EXPECT_EQ(desk_->messageBoxes.size(), 2u);
}

TEST_F(PageTest, DeviceWithoutDriverKeyGetsNoPage) {
    // The driver key leads to the registry key of the adapter's values. Without it no page is
    // created, and the user sees the same box as for a refused creation.
    um_->devices[0].hasDriverKey = false;
    EXPECT_EQ(enumPages(), 0);
    ASSERT_EQ(desk_->messageBoxes.size(), 1u);
    EXPECT_EQ(show(desk_->messageBoxes[0].text), "CreatePropertySheetPage failed");
}

// ---- full mode ----------------------------------------------------------------------------------------

class FullPageTest : public TazumelTest {
  protected:
    void SetUp() override {
        TazumelTest::SetUp();
        if (HasFatalFailure()) return;
        // CoMan under the product key is what selects the full dialog, so it has to be there
        // before a test opens the page.
        loadRegistry("CoMan = sz:\"C:\\\\Program Files\\\\VeSrv\\\\VeSrvCfg.exe\"\n", kProductKeyPath);
        um_->addProgram(u"C:\\Program Files\\VeSrv\\VeSrvCfg.exe",
                        [](const std::vector<std::u16string>&) { return platform::UmProgramResult{0, true}; });
        um_->addProgram(u"C:\\WINDOWS\\system32\\mmc.exe",
                        [](const std::vector<std::u16string>&) { return platform::UmProgramResult{0, true}; });
    }
};

TEST_F(FullPageTest, WritesOnlyLogging) {
    vendorValues("Logging = dword:1\nNoAnswerTimeout = dword:20\nDisabledServicesMask = dword:0x30\n");
    auto& page = open();
    EXPECT_EQ(page.templateId(), 107u);
    // Timeout and analog calls have no controls here, so an apply must not touch them: 20 and 0x30
    // stay as stored.
    EXPECT_FALSE(page.hasControl(kEditNoAnswer));
    EXPECT_FALSE(page.hasControl(kCheckAnalog));
    EXPECT_FALSE(page.visible(kButtonReset));
    page.type(kEditLogging, u"2");
    EXPECT_EQ(page.apply(), PSNRET_NOERROR);
    EXPECT_EQ(vendorNumber("Logging"), 2);
    EXPECT_EQ(vendorNumber("NoAnswerTimeout"), 20);
    EXPECT_EQ(vendorNumber("DisabledServicesMask"), 0x30);
    EXPECT_TRUE(requests_.empty()); // nothing pushed in full mode
}

TEST_F(FullPageTest, ButtonsStartTheirProgramsWithoutWaiting) {
    auto& page = open();
    page.click(kButtonConfig);
    page.click(kButtonManagement);
    ASSERT_EQ(um_->runs.size(), 2u);
    // The configuration manager's path has a blank: it is quoted, so the path is the program.
    EXPECT_EQ(show(um_->runs[0].commandLine), "\"C:\\Program Files\\VeSrv\\VeSrvCfg.exe\"");
    EXPECT_EQ(show(um_->runs[0].image), "C:\\Program Files\\VeSrv\\VeSrvCfg.exe");
    // The console file is expected in CoMan's folder, with VeSrv.msc in place of VeSrvCfg.exe.
    // Unquoted, the blank in the path would split it into two arguments; argv holds just the
    // program and one path.
    EXPECT_EQ(show(um_->runs[1].commandLine), "mmc.exe \"C:\\Program Files\\VeSrv\\VeSrv.msc\"");
    ASSERT_EQ(um_->runs[1].argv.size(), 2u);
    EXPECT_EQ(show(um_->runs[1].argv[1]), "C:\\Program Files\\VeSrv\\VeSrv.msc");
    for (auto& r : um_->runs) {
        EXPECT_TRUE(r.waits.empty());
        EXPECT_FALSE(r.terminated);
        EXPECT_EQ(r.creationFlags, CREATE_NEW_CONSOLE);
        EXPECT_EQ(r.showWindow, SW_SHOWNORMAL);
        EXPECT_EQ(r.title, r.commandLine);
    }
}

TEST_F(FullPageTest, LinkOpensSupportUrlOrTheProductPage) {
    struct Case {
        const char* registry;
        const char* url;
    } cases[] = {
        {"SupportUrl = sz:\"https://support.example/vesk\"\n", "https://support.example/vesk"},
        {"SupportUrl = sz:\"\"\n", "https://www.quorlane.example/support"},
        {"", "https://www.quorlane.example/support"},
        {"SupportUrl = dword:0x41414141\n", "https://www.quorlane.example/support"}, // another type is not taken
    };
    for (const Case& c : cases) {
        // Removes the SupportUrl of the round before, which the case without one would otherwise
        // open.
        dropVendorKey();
        vendorValues(c.registry);
        desk_->shellRuns.clear();
        auto& page = open();
        HWND link = page.child(u"priv1logourl");
        ASSERT_NE(link, nullptr);
        RECT r{};
        GetWindowRect(link, &r);
        EXPECT_EQ(r.top, 150); // over control 1005
        SendMessageW(link, WM_LBUTTONUP, 0, 0);
        ASSERT_EQ(desk_->shellRuns.size(), 1u);
        EXPECT_EQ(show(desk_->shellRuns[0].verb), "open");
        EXPECT_EQ(show(desk_->shellRuns[0].file), c.url);
        closeSheet();
    }
}

// The shell opens SupportUrl only when it is a web address: a program, file or
// share that it names is not run or opened by a click on the link.
TEST_F(FullPageTest, LinkOpensOnlyAWebAddress) {
    struct Case {
        const char* registry;
        bool opened;
    } cases[] = {
        {"SupportUrl = sz:\"HTTP://support.example/vesk\"\n", true},
        {"SupportUrl = sz:\"http://support.example\"\n", true},
        {"SupportUrl = sz:\"C:\\\\WINDOWS\\\\system32\\\\calc.exe\"\n", false},
        {"SupportUrl = sz:\"\\\\\\\\server\\\\share\\\\setup.exe\"\n", false},
        {"SupportUrl = sz:\"file:///C:/WINDOWS/system32/calc.exe\"\n", false},
        {"SupportUrl = sz:\"httpx://support.example\"\n", false},
        {"SupportUrl = sz:\"http:\"\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registry);
        dropVendorKey();
        vendorValues(c.registry);
        desk_->shellRuns.clear();
        auto& page = open();
        HWND link = page.child(u"priv1logourl");
        ASSERT_NE(link, nullptr);
        SendMessageW(link, WM_LBUTTONUP, 0, 0);
        // A refused address opens nothing at all, not even the product page that replaces a
        // missing one.
        EXPECT_EQ(desk_->shellRuns.size(), c.opened ? 1u : 0u);
        closeSheet();
    }
}

TEST_F(PageTest, BasicPageHasNoLinkAndItsLogoTakesTheButtonFace) {
    using RecolorFn = void (*)(void*, const void*, uint32_t, COLORREF);
    auto recolor = reinterpret_cast<RecolorFn>(dlsym(lib_, "LogoRecolor"));
    ASSERT_NE(recolor, nullptr);
    // The table function: light grey takes the face colour, the rest stays.
    uint8_t saved[3][4] = {{0xC0, 0xC0, 0xC0, 0}, {0x00, 0x00, 0xFF, 0}, {0xC0, 0xC0, 0xC1, 0}};
    uint8_t shown[3][4] = {};
    recolor(shown, saved, 3, 0x00112233);
    // A COLORREF is 0x00bbggrr and a table entry is blue, green, red, reserved, so 0x00112233
    // becomes 11 22 33 in that order.
    EXPECT_EQ(std::vector<uint8_t>(shown[0], shown[0] + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0}));
    EXPECT_EQ(std::memcmp(shown[1], saved[1], 4), 0);
    // One step off in a single channel is enough to be left alone: the match is exact.
    EXPECT_EQ(std::memcmp(shown[2], saved[2], 4), 0);

    desk_->buttonFace = 0x00ABCDEF;
    auto& page = open();
    EXPECT_EQ(page.child(u"priv1logourl"), nullptr);
    HWND logo = page.child(u"Ut_Logo");
    ASSERT_NE(logo, nullptr);
    // The logo's table (16 entries, then the saved ones) begins after width and height.
    auto* bitmap = reinterpret_cast<const uint8_t*>(GetWindowLongPtrW(logo, GWLP_USERDATA));
    ASSERT_NE(bitmap, nullptr);
    // Width and height take 8 bytes and an entry 4, so this is entry 7, the light grey, at byte
    // 36.
    const uint8_t* grey = bitmap + 8 + 7 * 4;
    EXPECT_EQ(std::vector<uint8_t>(grey, grey + 3), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
    // A colour change restores the saved table and recolours it.
    desk_->buttonFace = 0x00010203;
    // After the first recolouring this entry no longer holds light grey to match, which is why the
    // saved copy is needed. The table changes in place, so grey still points at the entry.
    page.send(WM_SYSCOLORCHANGE);
    EXPECT_EQ(std::vector<uint8_t>(grey, grey + 3), (std::vector<uint8_t>{0x01, 0x02, 0x03}));
    RECT r{};
    GetWindowRect(logo, &r);
    EXPECT_EQ(r.top, 10);
    EXPECT_EQ(r.right, 252 - 15);
}

} // namespace

namespace {

// A configuration manager without a folder: full mode, but no management console.
TEST_F(TazumelTest, CoManWithoutFolderHasNoManagementCommand) {
    // A bare file name still selects the full dialog, but gives no folder in which to look for the
    // console file.
    loadRegistry("CoMan = sz:\"VeSrvCfg.exe\"\n", kProductKeyPath);
    um_->addProgram(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe",
                    [](const std::vector<std::u16string>&) { return platform::UmProgramResult{0, false, {}}; });
    auto& page = open();
    EXPECT_EQ(page.templateId(), 107u);
    // 1007 is the management button, which starts nothing here; 1006 starts the configuration
    // manager by its bare name, without quotes as it has no blank.
    page.click(1007);
    EXPECT_TRUE(um_->runs.empty());
    page.click(1006);
    ASSERT_EQ(um_->runs.size(), 1u);
    EXPECT_EQ(show(um_->runs[0].commandLine), "VeSrvCfg.exe");
}

// The drivers' event texts are the library's data.
TEST_F(TazumelTest, MessageTableHoldsTheDriversEventTexts) {
    // Mirrors the layout of the library's entry, since the pointer that VeMessageText returns is
    // read through it.
    struct Entry {
        uint32_t code;
        const char* text;
    };
    auto text = reinterpret_cast<const Entry* (*)(uint32_t)>(dlsym(lib_, "VeMessageText"));
    ASSERT_NE(text, nullptr);
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {{0x400703E8, "Driver %2 version %3 successfully loaded.\r\n"},
                 {0xC0070065, "Driver %2 cannot load instance %3.%4\r\n"},
                 {0xC0070068, "Lost layer 1 framing on line %2 of %3 (check cable or NT).\r\n"},
                 {0xC0070096, "%2.\r\n"}};
    for (const Case& c : cases) {
        const Entry* e = text(c.code);
        ASSERT_NE(e, nullptr) << std::hex << c.code;
        // The stored text is compared unformatted, with its numbered inserts and its line end.
        EXPECT_STREQ(e->text, c.text);
    }
    // A code that is not in the table gives null, not the entry next to it.
    EXPECT_EQ(text(0x400703EB), nullptr);
}

} // namespace
