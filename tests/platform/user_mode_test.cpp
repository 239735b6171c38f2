// The user-mode stand-ins behave as the setup libraries' callers rely on:
// process start by the platform's command-line rules, the registry API's
// errors, the INF parser.
#include "platform/user_mode.h"
#include "tests/support/platform_test.h"

#include <stdlib.h>

#include <filesystem>

namespace {

class UserModeTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        // A writable array, because mkdtemp replaces the X characters in place with a unique name.
        char dir[] = "/tmp/usermode-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        um_ = &platform::userMode(machine());
        um_->fileRoot = root_;
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form reports a failure without throwing, so the base class is still torn
        // down.
        std::filesystem::remove_all(root_, ec);
        PlatformTest::TearDown();
    }
    // Exit code 42 marks a start that reached a recorder. The paths add up in started_, while
    // argv_ holds the arguments of the latest start. The path is captured by value since the
    // lambda outlives this call.
    void addRecorder(const std::u16string& path) {
        um_->addProgram(path, [this, path](const std::vector<std::u16string>& argv) {
            started_.push_back(path);
            argv_ = argv;
            return platform::UmProgramResult{42, false};
        });
    }
    // Starts a command line; the exit code, or -1 when nothing started.
    int64_t run(const std::u16string& line, const WCHAR* application = nullptr) {
        // CreateProcessW may write into its command line, so it gets a copy. The result is 64 bits
        // wide so that -1 cannot be mistaken for a 32-bit exit code.
        std::u16string buffer = line;
        STARTUPINFOW si{};
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(application, buffer.data(), nullptr, nullptr, 0, 0, nullptr, nullptr, &si, &pi)) return -1;
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return code;
    }
    std::string root_;
    platform::UserMode* um_ = nullptr;
    std::vector<std::u16string> started_;
    std::vector<std::u16string> argv_;
};

TEST_F(UserModeTest, AnUnquotedPathWithABlankIsTriedPrefixByPrefix) {
    addRecorder(u"C:\\Program Files\\Vesk\\cm.exe");
    // With no C:\Program.exe present, the attempt at the first blank finds nothing and the longer
    // path is tried.
    EXPECT_EQ(run(u"C:\\Program Files\\Vesk\\cm.exe /ADD:0007"), 42);
    EXPECT_EQ(started_.back(), u"C:\\Program Files\\Vesk\\cm.exe");

    addRecorder(u"C:\\Program.exe");
    EXPECT_EQ(run(u"c:\\program files\\vesk\\CM.EXE /ADD:0007"), 42);
    EXPECT_EQ(started_.back(), u"C:\\Program.exe") << "the planted program wins without quotes";
    EXPECT_EQ(run(u"\"C:\\Program Files\\Vesk\\cm.exe\" /ADD:0007"), 42);
    EXPECT_EQ(started_.back(), u"C:\\Program Files\\Vesk\\cm.exe");
    // With an application name given, that name picks the program and the command line supplies
    // just the arguments.
    EXPECT_EQ(run(u"x /ADD:0007", u"C:\\Program Files\\Vesk\\cm.exe"), 42);
    EXPECT_EQ(started_.back(), u"C:\\Program Files\\Vesk\\cm.exe");

    EXPECT_EQ(run(u"C:\\missing.exe"), -1);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The four successful starts are listed; the missing program leaves no entry.
    EXPECT_EQ(um_->runs.size(), 4u);
}

TEST_F(UserModeTest, ArgumentsAreSplitAsTheCRuntimeSplitsThem) {
    addRecorder(u"C:\\cm.exe");
    struct Case {
        std::u16string line;
        std::vector<std::u16string> argv;
    };
    const Case cases[] = {
        {u"\"C:\\cm.exe\" a b", {u"C:\\cm.exe", u"a", u"b"}},
        {u"\"C:\\cm.exe\" /ADD:7-CFGALL=C:\\My Dir\\x.cfg", {u"C:\\cm.exe", u"/ADD:7-CFGALL=C:\\My", u"Dir\\x.cfg"}},
        {u"\"C:\\cm.exe\" \"/ADD:7-CFGALL=C:\\My Dir\\x.cfg\"", {u"C:\\cm.exe", u"/ADD:7-CFGALL=C:\\My Dir\\x.cfg"}},
        {u"\"C:\\cm.exe\" \"a\\\\\" b\\\"c", {u"C:\\cm.exe", u"a\\", u"b\"c"}},
        {u"\"C:\\cm.exe\" ", {u"C:\\cm.exe"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.line), 42);
        EXPECT_EQ(argv_, c.argv) << platform::toUtf8(c.line);
    }
}

TEST_F(UserModeTest, RegistryValuesComeBackTypedWithTheApisErrors) {
    std::string error;
    ASSERT_TRUE(machine().registry().loadText("[Key]\nText = sz:\"abc\"\nNumber = dword:7\n",
                                              "\\Registry\\Machine\\SOFTWARE", &error));
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\MISSING", 0, KEY_READ, &key), 2);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\KEY", 0, KEY_READ, &key), 0);
    WCHAR text[4];
    // The text needs 8 bytes, three characters and the terminator at 2 bytes each. With 6 the call
    // fails with 234 (more data) and puts 8 into size, which the next call relies on.
    DWORD type = 0, size = 6;
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<uint8_t*>(text), &size), 234);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<uint8_t*>(text), &size), 0);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(text), u"abc");
    EXPECT_EQ(RegQueryValueExW(key, u"None", nullptr, &type, nullptr, &size), 2);
    // An empty binary value reads as nothing, into a buffer too.
    platform::RegValue empty;
    empty.type = platform::RegType::Binary;
    // Written directly into the machine's registry, because the key handle is open for reading
    // only and would refuse it.
    machine().registry().setValue(machine().registry().openKey("\\Registry\\Machine\\SOFTWARE\\Key", false),
                                  "Empty", empty);
    uint8_t bytes[4] = {9, 9, 9, 9};
    size = sizeof bytes;
    EXPECT_EQ(RegQueryValueExW(key, u"Empty", nullptr, &type, bytes, &size), 0);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 0u);
    // The filler byte is still there, so a value without data leaves the buffer alone.
    EXPECT_EQ(bytes[0], 9);
    uint8_t one[4] = {1, 0, 0, 0};
    EXPECT_EQ(RegSetValueExW(key, u"Number", 0, REG_DWORD, one, 4), 5) << "opened for reading only";
    EXPECT_EQ(RegCloseKey(key), 0);
}

TEST_F(UserModeTest, InfFilesNeedTheirSignatureAndGiveLinesAsFields) {
    um_->writeFile(u"C:\\a.inf", "[Version]\nSignature = \"$Windows NT$\"\n[S]\nKey = \"x, y\" , z ; note\n");
    um_->writeFile(u"C:\\b.inf", "[Version]\nClass = Net\n");
    um_->writeFile(u"C:\\c.inf", "Key = outside\n");
    uint32_t line = 0;
    EXPECT_EQ(SetupOpenInfFileW(u"C:\\b.inf", nullptr, INF_STYLE_WIN4, &line), UM_INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_WRONG_INF_STYLE);
    EXPECT_EQ(SetupOpenInfFileW(u"C:\\c.inf", nullptr, INF_STYLE_WIN4, &line), UM_INVALID_HANDLE_VALUE);
    // The entry on the first line stands before any section, and the parser reports that line's
    // number.
    EXPECT_EQ(line, 1u);
    HINF inf = SetupOpenInfFileW(u"C:\\A.INF", nullptr, INF_STYLE_WIN4, &line);
    ASSERT_NE(inf, UM_INVALID_HANDLE_VALUE);
    WCHAR text[8];
    DWORD need = 0;
    EXPECT_FALSE(SetupGetLineTextW(nullptr, inf, u"s", u"key", text, 4, &need));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The quotes, the blanks around the fields and the note after the semicolon are dropped. That
    // leaves x, y,z with 6 characters, and the terminator makes 7, too many for a room of 4.
    EXPECT_EQ(need, 7u);
    EXPECT_TRUE(SetupGetLineTextW(nullptr, inf, u"s", u"key", text, 8, &need));
    EXPECT_EQ(std::u16string(text), u"x, y,z");
    // The section exists but has no such key, which is reported as a missing line.
    EXPECT_FALSE(SetupGetLineTextW(nullptr, inf, u"S", u"Other", text, 8, &need));
    EXPECT_EQ(GetLastError(), ERROR_LINE_NOT_FOUND);
    SetupCloseInfFile(inf);
    EXPECT_EQ(um_->hostPath(u"C:\\..\\etc\\passwd"), "") << "paths stay inside the machine's drives";
}

} // namespace
