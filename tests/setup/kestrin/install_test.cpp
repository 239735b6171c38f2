// Device installation through the class installer: services of the product
// INF, the add-on INF, the configuration manager's commands, DI_NEEDREBOOT.
#include "kestrin_fixture.h"

namespace {

// Each test arranges the fixture's machine (files, services, device, registry), runs the class
// installer for one pass or both, and then reads back the services, the recorded commands, the
// trace and the reboot flag. The second argument of classInstall selects the pass: false before
// the default installation, true after it. Services, commands, trace lines and install flags pile
// up over the calls of one test, so tests with several calls clear what they compare or look at
// the newest entry. This key is the class key of the fixture's device and has to end in the same
// number as its driver key.
const std::string kDeviceKey = std::string(kClassKeyPath) + "\\0007";

TEST_F(KestrinTest, PreprocessingOnNt5RunsTheUpgradeCommandsAroundTheAddOnInfAndStartsThePreInstallServices) {
    um_->writeFile(u"C:\\Source\\VeSrvAdd.inf", kAddOnInf);

    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, false), 0u);

    EXPECT_EQ(cmArguments(), (std::vector<std::u16string>{u"/PREUPGRADE:0007", u"/PREUPGRADENEWCM:0007"}));
    // Written by the add-on INF's [PreClassInstall] section, whose HKR root is the device's class
    // key.
    auto* pre = value(kDeviceKey, "PreUpgrade");
    ASSERT_NE(pre, nullptr);
    EXPECT_EQ(pre->dword, 1u);
    ASSERT_NE(um_->service(u"Qalvern"), nullptr);
    EXPECT_EQ(um_->service(u"Qalvern")->state, SERVICE_RUNNING);
    // The service keeps the INF's text: %12% is not expanded to a directory.
    EXPECT_EQ(um_->service(u"Qalvern")->binary, u"%12%\\qalvern.sys");
    EXPECT_EQ(um_->service(u"Telbrix"), nullptr) << "post-processing services are not installed before";
    EXPECT_FALSE(needReboot());

    int first = traceAt("VeClassInstall: INSTALLDEVICE, Preprocessing");
    // An assertion and not an expectation, because the line before this one is read next and index
    // -1 would lie outside the vector.
    ASSERT_GE(first, 1);
    EXPECT_EQ(traceLines()[size_t(first - 1)].size(), 9u) << "each call begins with a line of the time only";
    // Each search starts at the line found before it. When one finds nothing, its -1 makes the
    // later searches return -1 too, so the strict comparisons below fail for a missing line as
    // well as for a wrong order.
    int upgrade = traceAt("SoWizardCall( /PREUPGRADE:0007 )", first);
    int inf = traceAt("installInf: return(1)", upgrade);
    int newCm = traceAt("SoWizardCall( /PREUPGRADENEWCM:0007 )", inf);
    int started = traceAt("SoServiceStart - Service 'Qalvern' was started", newCm);
    EXPECT_TRUE(upgrade > first && inf > upgrade && newCm > inf && started > newCm) << trace();
    EXPECT_GE(traceAt("VeClassInstall: INSTALLDEVICE, source path: 'C:\\Source'"), 0);
}

TEST_F(KestrinTest, PostprocessingStartsThePostInstallServicesInstallsTheAddOnAndAddsWithTheCustomFile) {
    struct Case {
        bool cfg, inf;
        std::u16string argument;
    };
    // The order of precedence: with both files present the .cfg wins, the .inf counts when it is
    // alone, and without either the command carries just the driver key number.
    const Case cases[] = {
        {true, true, u"/ADD:0007-CFGALL=C:\\Source\\VeskCustom.cfg"},
        {false, true, u"/ADD:0007-DEF=C:\\Source\\VeskCustom.inf"},
        {false, false, u"/ADD:0007"},
    };
    um_->writeFile(u"C:\\Source\\VeSrvAdd.inf", kAddOnInf);
    for (const Case& c : cases) {
        // The cases share one machine, so files of the previous case have to go. The error code
        // absorbs the removal of a file that is not there.
        std::error_code ec;
        std::filesystem::remove(um_->hostPath(u"C:\\Source\\VeskCustom.cfg"), ec);
        std::filesystem::remove(um_->hostPath(u"C:\\Source\\VeskCustom.inf"), ec);
        if (c.cfg) um_->writeFile(u"C:\\Source\\VeskCustom.cfg", "cfg");
        if (c.inf) um_->writeFile(u"C:\\Source\\VeskCustom.inf", "inf");
        // Services left running by the previous case would count as failed starts, which stops the
        // rest of the start list.
        um_->services.clear();
        cmCalls_.clear();

        EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);

        EXPECT_EQ(cmArguments(), std::vector<std::u16string>{c.argument}) << show(c.argument);
        for (auto* name : {u"Telbrix", u"TelbrixSrv", u"Yalmo"}) {
            ASSERT_NE(um_->service(name), nullptr) << show(name);
            EXPECT_EQ(um_->service(name)->state, SERVICE_RUNNING) << show(name);
        }
    }
    // HKR with the subkey VendorSpecific ends up below the device's class key, not in it.
    auto* addOn = value(kDeviceKey + "\\VendorSpecific", "AddOn");
    ASSERT_NE(addOn, nullptr);
    EXPECT_EQ(addOn->text, "installed");
    ASSERT_FALSE(um_->infActions.empty());
    // The list of INF actions is not cleared between the cases, so entry 0 comes from the first of
    // them.
    EXPECT_EQ(um_->infActions[0].directive, u"CopyFiles");
    EXPECT_EQ(um_->infActions[0].sourceRoot, u"C:\\Source");
    EXPECT_FALSE(needReboot());
}

TEST_F(KestrinTest, AStartThatFailsLeavesTheLaterServicesAloneAndAsksForAReboot) {
    struct Case {
        const char* what;
        DWORD state;
        DWORD startError;
    };
    const Case cases[] = {{"already running", SERVICE_RUNNING, 0}, {"start fails", SERVICE_STOPPED, 1058}};
    for (const Case& c : cases) {
        um_->services.clear();
        // The flag set by the first case would otherwise satisfy the second.
        um_->devices[0].installFlags = 0;
        // Telbrix exists before the INF is processed and is first in StartServices, so its failure
        // comes before the other two are tried.
        auto& telbrix = um_->addService(u"Telbrix", c.state);
        telbrix.startError = c.startError;

        EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u) << c.what;

        // Both services are installed, or the pointer would be null; it is just the starting that
        // stops at Telbrix.
        EXPECT_EQ(um_->service(u"TelbrixSrv")->starts, 0u) << c.what;
        EXPECT_EQ(um_->service(u"Yalmo")->starts, 0u) << c.what;
        EXPECT_TRUE(needReboot()) << c.what;
        // The last entry is taken because the commands of both cases are collected in one list.
        EXPECT_EQ(cmArguments().back(), u"/ADD:0007") << "the configuration manager runs all the same";
    }
    EXPECT_GE(traceAt("SoServiceStart - Service 'Telbrix' already running"), 0);
    EXPECT_GE(traceAt("SoServiceStart - StartService Telbrix failed (1058)"), 0);
    EXPECT_GE(traceAt("PostInstall failed (0x"), 0);
    EXPECT_GE(traceAt("Set DI_NEEDREBOOT flag"), 0);
}

TEST_F(KestrinTest, FromVersion6TheOemPathInstallsServicesAndAddsWithoutCustomFiles) {
    // The low word holds the version, major number in the low byte: 0x0006 is 6.0. The high word
    // is the build, 0x1770 = 6000.
    um_->version = 0x17700006; // 6.0
    // Both files are there to be ignored: on the older path the first would write PreUpgrade and
    // the second would turn the command into -CFGALL.
    um_->writeFile(u"C:\\Source\\VeSrvAdd.inf", kAddOnInf);
    um_->writeFile(u"C:\\Source\\VeskCustom.cfg", "cfg");

    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, false), 0u);
    EXPECT_TRUE(cmCalls_.empty());
    EXPECT_EQ(value(kDeviceKey, "PreUpgrade"), nullptr) << "no add-on INF on the OEM path";
    EXPECT_EQ(um_->service(u"Qalvern")->state, SERVICE_RUNNING);

    um_->addService(u"Telbrix", SERVICE_RUNNING); // PostInstall fails
    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);
    // A single command after two passes: the first pass ran none, and the failed start did not
    // hold back this one.
    EXPECT_EQ(cmArguments(), std::vector<std::u16string>{u"/ADD:0007"});
    EXPECT_FALSE(needReboot()) << "the OEM path does not ask for a reboot";
    EXPECT_GE(traceAt("VeClassInstall: installation with oem inf file"), 0);
}

TEST_F(KestrinTest, ADriverKeyThatDoesNotReadGives1012AndASourcePathThatDoesNotFitGives111) {
    um_->devices[0].hasDriverKey = false;
    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, false), 1012u);
    // The trace shows another code than the caller gets: 0x8007000d is Win32 error 13 as an
    // HRESULT, while the call returns 1012.
    EXPECT_GE(traceAt("Fct GetDevRegProp failed (0x8007000d)"), 0) << trace();

    // The driver key has to read again, or the call would end with 1012 before the source path
    // matters.
    um_->devices[0].hasDriverKey = true;
    // 303 characters, more than the 260 of MAX_PATH. The code 111 appears in the trace as 0x6f.
    um_->devices[0].driverPath = u"C:\\" + std::u16string(300, u'x');
    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, false), 111u);
    EXPECT_GE(traceAt("VeClassInstall: get source path failed: 0x6f."), 0);
    EXPECT_TRUE(um_->services.empty()) << "nothing is installed";
}

TEST_F(KestrinTest, ABlankInThePathsNeitherStartsAnotherProgramNorSplitsTheArgument) {
    bool plantedRan = false;
    // Given an unquoted command line, Windows cuts at the first blank and tries C:\Program.exe
    // before the program meant. This one is planted to show whether that happens.
    um_->addProgram(u"C:\\Program.exe", [&](const std::vector<std::u16string>&) {
        plantedRan = true;
        return platform::UmProgramResult{0, false};
    });
    addConfigurationManager(u"C:\\Program Files\\Vesk\\VeSrvCfg.exe");
    // CoMan is loaded after the fixture's attach and still decides which program runs, so it is
    // read during the call. The backslashes are escaped twice, for C++ and for the registry text.
    loadRegistry("CoMan = sz:\"C:\\\\Program Files\\\\Vesk\\\\VeSrvCfg.exe\"\n", kProductKeyPath);
    um_->devices[0].driverPath = u"C:\\My Source\\Telbrix.inf";
    um_->writeFile(u"C:\\My Source\\VeskCustom.cfg", "cfg");

    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);

    EXPECT_FALSE(plantedRan);
    ASSERT_EQ(um_->runs.size(), 1u);
    EXPECT_EQ(um_->runs[0].image, u"C:\\Program Files\\Vesk\\VeSrvCfg.exe");
    ASSERT_EQ(cmCalls_.size(), 1u);
    // The whole argument list is compared: a split at the blank would give a second element, which
    // cmArguments would not show.
    EXPECT_EQ(cmCalls_[0], std::vector<std::u16string>{u"/ADD:0007-CFGALL=C:\\My Source\\VeskCustom.cfg"});
}

// A "CoMan" text stored without its terminator is taken whole when it fits
// the 127 characters, and not cut to another program when it does not.
TEST_F(KestrinTest, AnUnterminatedCoManIsTakenWholeOrNotAtAll) {
    const std::u16string fits = u"C:\\" + std::u16string(120, u'c') + u".exe"; // 127 characters
    ASSERT_EQ(fits.size(), 127u);
    addConfigurationManager(fits);
    struct Case {
        std::u16string value;
        std::u16string ran;
    } cases[] = {
        {fits, fits},
        {fits + u"x", u"C:\\WINDOWS\\system32\\VeSrvCfg.exe"}, // 128 characters: the fallback
    };
    for (const Case& c : cases) {
        um_->runs.clear();
        // The value is loaded as an ordinary text first and then altered in place, which gives it
        // the missing terminator.
        loadRegistry("CoMan = sz:\"x\"\n", kProductKeyPath);
        platform::RegValue* v = value(kProductKeyPath, "CoMan");
        ASSERT_NE(v, nullptr);
        v->text = std::string(c.value.begin(), c.value.end());
        v->unterminated = true;
        EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);
        ASSERT_EQ(um_->runs.size(), 1u) << trace();
        // In the second case this is the program the fixture registered under the system
        // directory.
        EXPECT_EQ(um_->runs[0].image, c.ran);
        if (c.value.size() == 128) { // cut to 127 characters, it would have named the program above
            EXPECT_GE(traceAt("getCoManPath: query value 'CoMan' failed: 0x000000ea"), 0) << trace();
        }
    }
}

TEST_F(KestrinTest, ACustomFileCommandThatDoesNotFitFallsBackToThePlainAdd) {
    // The folder has 113 characters, so the driver path (125) still fits, but the command would
    // need 17 for "/ADD:0007-CFGALL=", 113 for the folder and 15 for the file: 145 in all.
    std::u16string folder = u"C:\\" + std::u16string(110, u's');
    um_->devices[0].driverPath = folder + u"\\Telbrix.inf";
    um_->writeFile(folder + u"\\VeskCustom.cfg", "cfg");

    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);

    EXPECT_EQ(cmArguments(), std::vector<std::u16string>{u"/ADD:0007"});
    EXPECT_GE(traceAt("VeskCustom.cfg' left out"), 0) << trace();
}

TEST_F(KestrinTest, InfFailuresAreTracedInTheirHresultForm) {
    // Replaces the INF selected for the device, which is where the services come from; the copy in
    // C:\Source stays intact.
    um_->writeFile(u"C:\\WINDOWS\\inf\\oem3.inf", R"([Version]
Signature="$Windows NT$"
[PostInstall]
InstallServices = Missing.Services
)");
    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, true), 0u);
    // 0x800f0101 is the HRESULT form of the setup error for a section not found: InstallServices
    // names one the INF lacks.
    EXPECT_GE(traceAt("Install service Missing.Services failed (0x800f0101)"), 0) << trace();
    EXPECT_TRUE(needReboot());

    // Without the reset the flag from the failed call above would still be set at the last check.
    um_->devices[0].installFlags = 0;
    um_->writeFile(u"C:\\WINDOWS\\inf\\oem3.inf", "[Version]\nSignature=\"$Windows NT$\"\n[PreInstall]\nOther = 1\n");
    EXPECT_EQ(classInstall(DIF_INSTALLDEVICE, false), 0u);
    EXPECT_GE(traceAt("SetupGetLineText InstallServices - SPAPI_E_LINE_NOT_FOUND"), 0);
    EXPECT_FALSE(needReboot()) << "a section without services is not a failure";
}

} // namespace
