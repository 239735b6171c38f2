// Device removal: the configuration manager's exit code decides which
// services go; a service goes only when no device of the product needs it.
#include "kestrin_fixture.h"

namespace {

// The order matters: removed() reports in this order, and the exit code test compares the same
// list with the stop order found in the trace.
const std::vector<std::u16string> kAllServices = {u"VeCapi",  u"Yalmo",      u"YalmoSrv",
                                                  u"Telbrix", u"TelbrixSrv", u"Qalvern"};

class KestrinRemoveTest : public KestrinTest {
protected:
    void SetUp() override {
        // The base set-up comes first, because um_ and device 0 must exist before they are changed
        // here. A device with DN_WILL_BE_REMOVED does not count as one that still needs the
        // services; the last case of the second-device test relies on the same rule.
        KestrinTest::SetUp();
        // The device being removed is on its way out.
        um_->devices[0].status |= DN_WILL_BE_REMOVED;
        addServices();
    }
    void addServices() {
        // Starting from an empty list undoes what an earlier case left behind: stopped or missing
        // services, delete marks and added dependents. Pointers and references from um_->service()
        // must be fetched again afterwards.
        um_->services.clear();
        for (auto& s : kAllServices) um_->addService(s, SERVICE_RUNNING).stopAfterPolls = 1;
    }
    // Lists what is missing, in the order of kAllServices and not in the order of removal. A
    // service that is only marked for deletion still exists and is not listed.
    std::vector<std::u16string> removed() const {
        std::vector<std::u16string> out;
        for (auto& s : kAllServices) {
            if (!um_->service(s)) out.push_back(s);
        }
        return out;
    }
    // Services in the order the trace shows them stopped, from line `from` on.
    std::vector<std::u16string> stoppedInOrder(int from) const {
        std::vector<std::u16string> out;
        auto lines = traceLines();
        // The trace grows over a whole test, so callers take its line count before a call and pass
        // it as `from`, which keeps the stops of earlier calls out.
        for (size_t i = size_t(from); i < lines.size(); ++i) {
            size_t at = lines[i].find("OpenServiceStop - Service '");
            if (at == std::string::npos) continue;
            // 27 is the length of the searched text including its opening quote, so the name
            // starts there and ends before the next quote: "Service 'Yalmo'" gives Yalmo.
            std::string rest = lines[i].substr(at + 27);
            out.push_back(platform::toUtf16(rest.substr(0, rest.find('\''))));
        }
        return out;
    }
    // Adds a second product device whose class key is `classKeyText`.
    void addSecondDevice(const std::vector<std::u16string>& hardwareIds, const std::string& classKeyText,
                         DWORD status = 0x0180200A) {
        platform::UmDevice d;
        d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&10F0";
        // The 0008 must match the section loaded below, or the device would not find the class key
        // under test.
        d.driverKey = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0008";
        d.hardwareIds = hardwareIds;
        d.status = status;
        um_->addDevice(d);
        // The text may open a section of its own: values after "[0008\VendorSpecific]" land in
        // that subkey and not in 0008 itself.
        loadRegistry("[0008]\n" + classKeyText, kClassKeyPath);
    }
};

TEST_F(KestrinRemoveTest, TheConfigurationManagersExitCodeDecidesWhichServicesGo) {
    struct Case {
        const char* what;
        DWORD exit;
        bool failExitCode;
        bool noProgram;
        std::vector<std::u16string> removed;
        bool reboot;
        const char* traced;
    };
    // The services without VeCapi and Qalvern, in the same relative order as in kAllServices, so
    // that removed() can be compared with it directly.
    const std::vector<std::u16string> four = {u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv"};
    // Exit code 0 takes four services, while 255 and a missing program take all six. The other
    // results leave every service in place, and only 1 asks for a reboot. The "-2" case has exit
    // code 0 as well, so it would lose four services if the failed query were overlooked.
    const Case cases[] = {
        {"0", 0, false, false, four, false, "SoWizardCall: /REMOVE finished successfully"},
        {"1", 1, false, false, {}, true, "SoWizardCall: /REMOVE finished --> Set DI_NEEDREBOOT Flag"},
        {"255", 255, false, false, kAllServices, false, "SoWizardCall: \"C:\\WINDOWS\\system32\\VeSrvCfg.exe\" /REMOVE"},
        {"no program", 0, false, true, kAllServices, false,
         "SoWizardCall: retrieve path to Configuration Manager file failed."},
        {"-2", 0, true, false, {}, false, "SoWizardCall: GetExitCode fails with 0x80070005"},
        {"-1", 0xFFFFFFFF, false, false, {}, false, "SoWizardCall: /REMOVE finished unsuccessfully"},
        {"3", 3, false, false, {}, false, "SoWizardCall: /REMOVE finished with 3"},
    };
    std::string program = um_->hostPath(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe");
    for (const Case& c : cases) {
        addServices();
        // Case "1" sets the reboot flag and the next case expects none, so the flags must not
        // carry over.
        um_->devices[0].installFlags = 0;
        um_->failGetExitCode = c.failExitCode;
        cmExit_ = c.exit;
        std::error_code ec;
        // The file is missing for this case only. It is put back at the end of the loop body,
        // since the cases that follow need the program to run.
        if (c.noProgram) std::filesystem::remove(program, ec);
        int from = int(traceLines().size());

        EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u) << c.what;

        EXPECT_EQ(removed(), c.removed) << c.what;
        EXPECT_EQ(stoppedInOrder(from), c.removed) << c.what << ": services go in this order";
        EXPECT_EQ(needReboot(), c.reboot) << c.what;
        EXPECT_GE(traceAt(c.traced, from), 0) << c.what << "\n" << trace();
        if (c.noProgram) addConfigurationManager(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe");
    }
}

TEST_F(KestrinRemoveTest, PreprocessingDoesNothing) {
    // The false is what the trace shows as Post 0; in that phase the configuration manager is not
    // even started.
    EXPECT_EQ(classInstall(DIF_REMOVE, false), 0u);
    EXPECT_TRUE(cmCalls_.empty());
    EXPECT_TRUE(removed().empty());
    EXPECT_GE(traceAt("VeClassInstall: REMOVE, Post 0"), 0);
}

TEST_F(KestrinRemoveTest, AQalvernThatDoesNotGoAsksForARebootAndOneThatDoesNotExistCountsAsRemoved) {
    // With exit code 0 Qalvern would not be among the services to remove; 255 brings it in.
    cmExit_ = 255;
    um_->service(u"Qalvern")->stopAfterPolls = -1; // never stops
    auto& clock = platform::Scheduler::instance();
    uint64_t before = clock.now();

    EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u);

    // The clock counts units of 100 ns, so 10000 of them make a millisecond. The whole second
    // belongs to Qalvern: the services that stop at their first poll add less than a millisecond
    // together.
    EXPECT_EQ((clock.now() - before) / 10000, 1000u) << "100 polls of 10 ms, then it is left running";
    ASSERT_NE(um_->service(u"Qalvern"), nullptr);
    EXPECT_TRUE(um_->service(u"Qalvern")->markedForDelete) << "deleted all the same, gone when it stops";
    EXPECT_TRUE(needReboot());
    EXPECT_GE(traceAt("DIF_REMOVE Qalvern failed --> Set DI_NEEDREBOOT Flag"), 0);

    um_->services.clear();
    // The first half left the reboot flag set; it has to be cleared for the check below to say
    // something about this call.
    um_->devices[0].installFlags = 0;
    EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u);
    EXPECT_FALSE(needReboot());
    EXPECT_GE(traceAt("SoServiceRemove - Service Qalvern doesn't exist"), 0);
}

TEST_F(KestrinRemoveTest, DependentsAreStoppedFirstButElevenAreTooManyToStop) {
    auto& yalmo = *um_->service(u"Yalmo");
    yalmo.dependents = {u"DepA", u"DepB"};
    // DepA takes longer to stop than DepB and is still expected first, so the order does not
    // depend on which one stops sooner.
    um_->addService(u"DepA", SERVICE_RUNNING).stopAfterPolls = 3;
    um_->addService(u"DepB", SERVICE_RUNNING).stopAfterPolls = 1;
    int from = int(traceLines().size());

    EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u);

    EXPECT_EQ(um_->service(u"Yalmo"), nullptr);
    // Dependents are only stopped; unlike Yalmo they stay installed.
    EXPECT_EQ(um_->service(u"DepA")->state, SERVICE_STOPPED);
    auto stopped = stoppedInOrder(from);
    ASSERT_GE(stopped.size(), 3u);
    EXPECT_EQ(std::vector<std::u16string>(stopped.begin(), stopped.begin() + 3),
              (std::vector<std::u16string>{u"DepA", u"DepB", u"Yalmo"}));

    addServices();
    auto& busy = *um_->service(u"Yalmo");
    // With eleven dependents the enumeration fails. Then neither they nor Yalmo receive a stop
    // control, but Yalmo is marked for deletion all the same and stays running.
    for (int i = 0; i < 11; ++i) {
        std::u16string name = u"Dep" + platform::toUtf16(std::to_string(i));
        busy.dependents.push_back(name);
        um_->addService(name, SERVICE_RUNNING);
    }
    EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u);
    ASSERT_NE(um_->service(u"Yalmo"), nullptr);
    EXPECT_EQ(um_->service(u"Yalmo")->state, SERVICE_RUNNING);
    EXPECT_EQ(um_->service(u"Yalmo")->stopControls, 0u);
    EXPECT_TRUE(um_->service(u"Yalmo")->markedForDelete);
    EXPECT_EQ(um_->service(u"Dep0")->stopControls, 0u);
    EXPECT_GE(traceAt("OpenServiceStop - EnumDependentServices 'Yalmo' failed"), 0);
}

TEST_F(KestrinRemoveTest, AServiceStaysWhileAnotherDeviceOfTheProductNeedsIt) {
    struct Case {
        const char* what;
        std::vector<std::u16string> hardwareIds;
        std::string classKey;
        DWORD status;
        bool removedAll;
    };
    const std::string uid = "PrivItemUid = sz:\"{05e936e4-3890-43fc-9c44-77406618d21c}\"\n";
    // The PrivItemUid mark makes a device count, whether it stands in the class key or under
    // VendorSpecific. A miniport hardware id without the mark does not, and neither does a marked
    // device that is being removed.
    const Case cases[] = {
        {"a second device of the product", {u"PCI\\VEN_1133"}, uid, 0x0180200A, false},
        {"the mark under VendorSpecific", {u"PCI\\VEN_1133"}, "[0008\\VendorSpecific]\n" + uid, 0x0180200A, false},
        {"only a miniport by hardware id", {u"ROOT\\X", u"yalmominiport"}, "Other = dword:1\n", 0x0180200A, true},
        {"a second device on its way out", {u"PCI\\VEN_1133"}, uid, 0x0180200A | DN_WILL_BE_REMOVED, true},
    };
    for (const Case& c : cases) {
        addServices();
        um_->devices.resize(1);
        // A mark left in 0008 by an earlier case would make the miniport case look like a device
        // of the product.
        machine().registry().openKey(std::string(kClassKeyPath), true)->subkeys.erase("0008");
        addSecondDevice(c.hardwareIds, c.classKey, c.status);

        EXPECT_EQ(classInstall(DIF_REMOVE, true), 0u) << c.what;

        std::vector<std::u16string> expect;
        // "All" means the four services that go with exit code 0; VeCapi and Qalvern stay in any
        // case.
        if (c.removedAll) expect = {u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv"};
        EXPECT_EQ(removed(), expect) << c.what;
    }
    // 0x0180200A with DN_WILL_BE_REMOVED (0x00040000) added is 0184200A, so this line stems from
    // the last case.
    EXPECT_GE(traceAt("Devicestatus(PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&10F0): 0184200A, 00000000"), 0) << trace();
}

} // namespace
