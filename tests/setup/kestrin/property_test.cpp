// Property change (the WanEndpoints correction), the version, the wizard and
// the setup trace file.
#include "kestrin_fixture.h"

namespace {

const std::string kDeviceKey = std::string(kClassKeyPath) + "\\0007";

TEST_F(KestrinTest, APropertyChangeCorrectsWanEndpointsFromTheCardTable) {
    struct Case {
        const char* cardType; // registry text of CardTypeNum
        const char* switchType;
        uint32_t before, after;
        bool reboot;
    };
    const Case cases[] = {
        {"dword:20", "dword:0x1", 50, 46, true},   // 2 x 30 channels on a T1-style switch: 2 x 23
        {"dword:20", "dword:0x20", 46, 60, true},  // 2 x 23 on an E1 switch: 2 x 30
        {"dword:20", "dword:0x20", 61, 60, true},
        {"dword:20", "dword:0x800", 40, 40, false},
        {"dword:20", "dword:0x20", 50, 50, false},
        {"dword:115", "dword:0x1", 50, 50, false}, // beyond the installer's table
        {"dword:13", "dword:0x1", 50, 50, false},  // two channels per controller
        {"dword:76", "dword:0x1", 46, 46, false},  // the multiplexed adapter keeps its lines
        {"dword:76", "dword:0x80", 23, 23, false},
        {"dword:20", "dword:0", 50, 50, false},
        {"sz:\"20\"", "dword:0x1", 50, 50, false}, // not a number: left alone
    };
    for (const Case& c : cases) {
        um_->devices[0].installFlags = 0;
        loadRegistry(std::string("[0007]\nIsdnSwitchType = ") + c.switchType + "\nWanEndpoints = dword:" +
                         std::to_string(c.before) + "\n[0007\\VendorSpecific]\nCardTypeNum = " + c.cardType + "\n",
                     kClassKeyPath);
        std::string what = std::string(c.cardType) + " " + c.switchType + " " + std::to_string(c.before);

        EXPECT_EQ(classInstall(DIF_PROPERTYCHANGE, true), 0u) << what;

        EXPECT_EQ(value(kDeviceKey, "WanEndpoints")->dword, c.after) << what;
        EXPECT_EQ(needReboot(), c.reboot) << what;
    }
    EXPECT_GE(traceAt("Get WanEndpoints=0x32"), 0);
    EXPECT_GE(traceAt("WanEndpoints=0x2e"), 0);
    EXPECT_GE(traceAt("Set DI_NEEDREBOOT Flag"), 0);
}

TEST_F(KestrinTest, WithAProductFolderTheConfigurationManagerMakesTheCorrection) {
    loadRegistry("[0007]\nIsdnSwitchType = dword:1\nWanEndpoints = dword:50\n"
                 "[0007\\VendorSpecific]\nCardTypeNum = dword:20\n",
                 kClassKeyPath);
    loadRegistry("Product Folder = sz:\"C:\\\\Program Files\\\\Vesk\"\n", kProductKeyPath);

    EXPECT_EQ(classInstall(DIF_PROPERTYCHANGE, false), 0u);

    EXPECT_EQ(cmArguments(), std::vector<std::u16string>{u"/PROPCHG:0007"});
    EXPECT_EQ(value(kDeviceKey, "WanEndpoints")->dword, 50u);
    EXPECT_FALSE(needReboot());
}

TEST_F(KestrinTest, VersionWizardAndOtherCodes) {
    auto version = reinterpret_cast<DWORD (*)()>(dlsym(lib_, "VeGetSetupVersion"));
    auto wizard = reinterpret_cast<int32_t (*)()>(dlsym(lib_, "VeWizardRun"));
    ASSERT_NE(version, nullptr);
    ASSERT_NE(wizard, nullptr);
    EXPECT_EQ(version(), 2u);

    cmExit_ = 7;
    EXPECT_EQ(wizard(), 7);
    ASSERT_EQ(cmCalls_.size(), 1u);
    EXPECT_TRUE(cmCalls_[0].empty()) << "started without a command";

    std::error_code ec;
    std::filesystem::remove(um_->hostPath(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe"), ec);
    EXPECT_EQ(wizard(), 255);

    EXPECT_EQ(classInstall(1 /* DIF_SELECTDEVICE */, false), 0u);
    EXPECT_TRUE(um_->services.empty());
}

TEST_F(KestrinTest, TraceLinesCarryTheTimeAndNoTraceFileMeansNoTracing) {
    platform::Scheduler::instance().runFor(3723 * 1000); // one hour, two minutes and three seconds on
    classInstall(DIF_REMOVE, false);
    auto lines = traceLines();
    ASSERT_GE(lines.size(), 2u);
    const std::string& last = lines.back();
    ASSERT_EQ(last.size(), 9 + std::string("VeClassInstall: REMOVE, Post 0").size());
    EXPECT_EQ(last[2], ':');
    EXPECT_EQ(last[5], ':');
    EXPECT_EQ(last[8], ' ');
    EXPECT_EQ(lines[lines.size() - 2], last.substr(0, 9)) << "the time alone begins the call";

    // A trace file value of the wrong type turns tracing off.
    loadRegistry("VeSetupTraceFile = dword:1\n", kProductKeyPath);
    attach();
    size_t before = traceLines().size();
    classInstall(DIF_REMOVE, false);
    EXPECT_EQ(traceLines().size(), before);

    // So does a name that fills its 260 characters without a terminator: cut
    // to 259, it would name another file.
    const std::string cut = "C:\\Setup\\" + std::string(250, 'n');
    ASSERT_EQ(cut.size(), 259u);
    loadRegistry("VeSetupTraceFile = sz:\"x\"\n", kProductKeyPath);
    platform::RegValue* v = value(kProductKeyPath, "VeSetupTraceFile");
    ASSERT_NE(v, nullptr);
    v->text = cut + "n";
    v->unterminated = true;
    attach();
    classInstall(DIF_REMOVE, false);
    EXPECT_EQ(traceLines().size(), before);
    EXPECT_FALSE(std::filesystem::exists(um_->hostPath(std::u16string(cut.begin(), cut.end()))));
}

} // namespace
