// A machine with the product installed as the device installer finds it: one
// network adapter of the product (driver key ...\0007), its INF, the product
// key with the setup trace file, a fake configuration manager that records
// its arguments, and the class installer loaded and attached.
#pragma once

#include "platform/user_mode.h"
#include "tests/support/platform_test.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The fixture builds a complete simulated machine for each test and drives the real library in it
// through the two entry points found with dlsym. SetUp fills files, registry and device list first
// and attaches last, because the library picks up the product key's settings on attach. A test
// then calls classInstall and looks at the results through the helpers: commands are collected in
// cmCalls_ by the fake program, trace lines are read from the log file, and flags and services
// come from um_. TearDown detaches before it unloads the library and deletes the files.
inline constexpr char kClassKeyPath[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
inline constexpr char kProductKeyPath[] =
    "\\Registry\\Machine\\SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
inline constexpr char16_t kProductGuidText[] = u"{05E936E4-3890-43FC-9C44-77406618D21C}";

// The product's INF: services before and after the default installation.
inline constexpr char kProductInf[] = R"(; product INF
[Version]
Signature="$Windows NT$"
Class=Net

[PreInstall]
InstallServices = Pre.Services
StartServices = Qalvern

[Pre.Services]
AddService = Qalvern, 0, Qalvern.Service

[PostInstall]
InstallServices = Post.Services
StartServices = Telbrix, TelbrixSrv, Yalmo

[Post.Services]
AddService = Telbrix, 2, Telbrix.Service
AddService = TelbrixSrv, 0, TelbrixSrv.Service
AddService = Yalmo, 0, Yalmo.Service

[Qalvern.Service]
ServiceBinary = %12%\qalvern.sys
StartType = 1
[Telbrix.Service]
ServiceBinary = %12%\telbrix.sys
StartType = 3
[TelbrixSrv.Service]
ServiceBinary = %11%\telbrixsrv.exe
[Yalmo.Service]
ServiceBinary = %12%\yalmo.sys
)";

// The add-on INF of the product's source folder.
inline constexpr char kAddOnInf[] = R"([Version]
Signature="$Windows NT$"

[PreClassInstall]
AddReg = Pre.Reg

[PostClassInstall]
AddReg = Post.Reg
CopyFiles = Post.Files
RegisterDlls = Post.Dlls

[Pre.Reg]
HKR,,PreUpgrade,0x00010001,1
[Post.Reg]
HKR,VendorSpecific,AddOn,,"installed"
)";

class KestrinTest : public PlatformTest {
protected:
    using ClassInstallFn = DWORD (*)(DWORD, HDEVINFO, SP_DEVINFO_DATA*, COINSTALLER_CONTEXT_DATA*);

    void SetUp() override {
        PlatformTest::SetUp();
        // mkdtemp writes the generated name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/kestrin-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root_ = dir;
        um_ = &platform::userMode(machine());
        um_->fileRoot = root_;

        platform::UmDevice d;
        d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&08F0";
        // The number 0007 ties the device to the class key loaded below and returns in the
        // commands, as in /ADD:0007.
        d.driverKey = u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0007";
        d.hardwareIds = {u"PCI\\VEN_1133&DEV_E020"};
        // The two INF paths play different parts: the folder of driverPath is the source path,
        // searched for the add-on INF and the custom files, while selectedInf supplies the service
        // sections.
        d.driverPath = u"C:\\Source\\Telbrix.inf";
        d.selectedInf = u"C:\\WINDOWS\\inf\\oem3.inf";
        um_->addDevice(d);
        um_->writeFile(u"C:\\WINDOWS\\inf\\oem3.inf", kProductInf);
        um_->writeFile(u"C:\\Source\\Telbrix.inf", kProductInf);
        // Creates the folder C:\Setup, so that the trace file can be opened in it.
        um_->writeFile(u"C:\\Setup\\placeholder", "");
        loadRegistry("[0007]\nPrivItemUid = sz:\"{05E936E4-3890-43FC-9C44-77406618D21C}\"\n", kClassKeyPath);
        loadRegistry("VeSetupTraceFile = sz:\"C:\\\\Setup\\\\VeSetup.log\"\n", kProductKeyPath);
        addConfigurationManager(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe");

        // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a test;
        // RTLD_LOCAL keeps the library's symbols from serving other modules.
        lib_ = dlopen(KESTRIN_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_, nullptr) << dlerror();
        classInstall_ = reinterpret_cast<ClassInstallFn>(dlsym(lib_, "VeClassInstall"));
        dllMain_ = reinterpret_cast<BOOL (*)(void*, DWORD, void*)>(dlsym(lib_, "DllMain"));
        ASSERT_NE(classInstall_, nullptr);
        ASSERT_NE(dllMain_, nullptr);
        // Comes last, when the pointer has been checked and the product key holds the trace file's
        // path.
        attach();
    }

    void TearDown() override {
        // A failed assertion ends SetUp early but TearDown still runs, hence the null checks. The
        // detach needs the library loaded, so it comes before dlclose.
        if (dllMain_) dllMain_(nullptr, 0, nullptr);
        if (lib_) dlclose(lib_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
        PlatformTest::TearDown();
    }

    // The library's process attach, again after the product key changed.
    void attach() { dllMain_(nullptr, 1, nullptr); }

    // A failed load ends this helper, not the test that called it. Keys and values not named in
    // `text` are kept, so a test can add to the product key.
    void loadRegistry(const std::string& text, const std::string& base) {
        std::string error;
        ASSERT_TRUE(machine().registry().loadText(text, base, &error)) << error;
    }
    // Gives null for a missing key as well as for a missing value. The const is cast away so that
    // a test can alter the stored value in place.
    platform::RegValue* value(const std::string& key, const std::string& name) {
        auto* k = machine().registry().openKey(key, false);
        return k ? const_cast<platform::RegValue*>(machine().registry().value(k, name)) : nullptr;
    }

    // A fake configuration manager: records its arguments, exits with cmExit_.
    void addConfigurationManager(const std::u16string& path) {
        um_->addProgram(path, [this](const std::vector<std::u16string>& argv) {
            // The first element is the program's own name and is dropped. Through the captured
            // `this`, cmExit_ is read when the program runs, so a test may change it after
            // registering.
            cmCalls_.push_back(std::vector<std::u16string>(argv.begin() + 1, argv.end()));
            return platform::UmProgramResult{cmExit_, false};
        });
    }

    // Calls the class installer for device `index` of the "Net" class.
    DWORD classInstall(DWORD code, bool post, size_t index = 0) {
        GUID net{};
        DWORD n = 0;
        EXPECT_TRUE(SetupDiClassGuidsFromNameW(u"Net", &net, 1, &n));
        HDEVINFO set = SetupDiGetClassDevsW(&net, nullptr, nullptr, 0);
        SP_DEVINFO_DATA data{};
        // SetupAPI checks this size to recognise the structure, so it has to be set before the
        // enumeration.
        data.cbSize = sizeof data;
        EXPECT_TRUE(SetupDiEnumDeviceInfo(set, DWORD(index), &data));
        // 1 marks the pass after the default installation, 0 the one before it.
        COINSTALLER_CONTEXT_DATA context{post ? 1 : 0, 0, nullptr};
        DWORD rc = classInstall_(code, set, &data, &context);
        SetupDiDestroyDeviceInfoList(set);
        return rc;
    }

    bool needReboot(size_t index = 0) const { return um_->devices[index].installFlags & DI_NEEDREBOOT; }

    // Reads the file anew on each call, so later lines are seen. A file that does not exist gives
    // an empty text.
    std::string trace() const {
        std::ifstream in(um_->hostPath(u"C:\\Setup\\VeSetup.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> traceLines() const {
        std::vector<std::string> lines;
        std::istringstream in(trace());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
    // Position of the first trace line holding `text` at or after `from`; -1 when none.
    int traceAt(const std::string& text, int from = 0) const {
        auto lines = traceLines();
        // A negative `from` turns into a huge index and the loop does not run, so a -1 from an
        // earlier search gives -1 again.
        for (size_t i = size_t(from); i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return int(i);
        }
        return -1;
    }

    // Takes just the first argument of each run, or an empty text when there was none. A test that
    // cares about further arguments has to look at cmCalls_.
    std::vector<std::u16string> cmArguments() const {
        std::vector<std::u16string> out;
        for (auto& c : cmCalls_) out.push_back(c.empty() ? u"" : c[0]);
        return out;
    }

    std::string root_;
    // Belongs to machine(), not to the fixture, so it is not freed here.
    platform::UserMode* um_ = nullptr;
    void* lib_ = nullptr;
    ClassInstallFn classInstall_ = nullptr;
    BOOL (*dllMain_)(void*, DWORD, void*) = nullptr;
    // One entry for each run of the fake program, in order of the runs, without the program name.
    // A test that repeats calls clears it itself.
    std::vector<std::vector<std::u16string>> cmCalls_;
    DWORD cmExit_ = 0;
};

// Printable UTF-16 for assertion messages.
inline std::string show(const std::u16string& s) {
    return platform::toUtf8(s);
}
