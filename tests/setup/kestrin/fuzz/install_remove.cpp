// Installation and removal of the product's adapter through the class
// installer, in an order the fuzzer's bytes choose: pre- and post-processing
// of DIF_INSTALLDEVICE (twice, or only half of it), DIF_REMOVE, property
// changes and library reloads, on a machine whose INF files, add-on INF,
// registry values, services and configuration-manager exit codes are made
// from the bytes too. Next to the adapter there may be other network devices:
// one of the product (which keeps the services), foreign ones (which do not)
// or devices made of anything.
//
// What must hold: no crash and no leak; a removal writes nothing into the
// registry and creates or deletes no file; and once the configuration manager
// has answered a removal with 0 (or could not run: 255), the services it
// names are gone or marked for deletion, unless another device of the
// product still needs them, in which case none of them is touched. Any other
// answer touches no service (1 asks for a reboot), and the pre-processing
// call of a removal changes nothing and runs nothing.
#include "platform/machine.h"
#include "platform/user_mode.h"
#include "setup/kestrin/kestrin.h"
#include "tests/support/fuzz_user_mode.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

KESTRIN_EXPORT BOOL DllMain(void*, DWORD reason, void*);
KESTRIN_EXPORT DWORD VeClassInstall(DWORD code, HDEVINFO set, SP_DEVINFO_DATA* data,
                                    COINSTALLER_CONTEXT_DATA* context);

namespace {

constexpr char kMachineRoot[] = "\\Registry\\Machine";
constexpr char kClassKey[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kProductKeyPath[] =
    "\\Registry\\Machine\\SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
constexpr char16_t kNetClass[] = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kGuid[] = "{05E936E4-3890-43FC-9C44-77406618D21C}";
constexpr char16_t kAdapterId[] = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&08F0";
constexpr char16_t kSystemCm[] = u"C:\\WINDOWS\\system32\\VeSrvCfg.exe";
constexpr char16_t kFolderCm[] = u"C:\\Program Files\\Vesk\\VeSrvCfg.exe";
constexpr char16_t kDeviceInf[] = u"C:\\WINDOWS\\inf\\oem3.inf";

const char16_t* const kRemovedOnSuccess[] = {u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv"};
const char16_t* const kRemovedWithoutCm[] = {u"VeCapi", u"Yalmo", u"YalmoSrv", u"Telbrix", u"TelbrixSrv", u"Qalvern"};
const char16_t* const kServiceNames[] = {u"VeCapi", u"Yalmo",  u"YalmoSrv", u"Telbrix",
                                         u"TelbrixSrv", u"Qalvern", u"DepA",     u"DepB"};

// What INF lines are made of.
const char* const kSections[] = {"Version",         "PreInstall",       "PostInstall", "Pre.Services",
                                 "Post.Services",   "Svc.Service",      "Yalmo.Service", "PreClassInstall",
                                 "PostClassInstall", "Pre.Reg",         "Post.Reg",    "Post.Files"};
const char* const kKeys[] = {"Signature", "InstallServices", "StartServices", "AddService", "ServiceBinary",
                             "StartType", "AddReg",          "CopyFiles",     "RegisterDlls", "DelReg"};
const char* const kWords[] = {"Qalvern",       "Telbrix",     "TelbrixSrv",   "Yalmo",        "YalmoSrv",
                              "VeCapi",        "Pre.Services", "Post.Services", "Svc.Service", "Yalmo.Service",
                              "Pre.Reg",       "Post.Reg",    "HKR",          "VendorSpecific", "0x00010001",
                              "0",             "2",           "%12%\\telbrix.sys", "\"$Windows NT$\"", "\"\"",
                              ";",             "PrivItemUid", "WanEndpoints", "CardTypeNum", kGuid};

template <size_t N>
std::string pick(FuzzedDataProvider& in, const char* const (&words)[N]) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(40);
    return words[in.ConsumeIntegralInRange<size_t>(0, N - 1)];
}

// The likely text, else one of the words.
std::string field(FuzzedDataProvider& in, const std::string& likely) {
    return in.ConsumeIntegralInRange<int>(0, 3) ? likely : pick(in, kWords);
}

std::string serviceName(FuzzedDataProvider& in) {
    if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.ConsumeRandomLengthString(40);
    return platform::toUtf8(kServiceNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kServiceNames) - 1)]);
}

// Lines of the words above, now and then any text.
void freeLines(FuzzedDataProvider& in, std::string& text, size_t max) {
    size_t lines = in.ConsumeIntegralInRange<size_t>(0, max);
    for (size_t i = 0; i < lines && in.remaining_bytes(); ++i) {
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
            text += "[" + pick(in, kSections) + "]\n";
            continue;
        }
        text += pick(in, kKeys) + " =";
        size_t fields = in.ConsumeIntegralInRange<size_t>(0, 5);
        for (size_t f = 0; f < fields; ++f) text += (f ? ", " : " ") + pick(in, kWords);
        text += "\n";
    }
}

// An INF: mostly of the product's shape (install sections naming service
// sections, registry sections of the add-on) with odd values and lines in
// between, now and then lines of words or any text.
std::string infText(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return in.ConsumeRandomLengthString(600);
    case 1: {
        std::string text = "[Version]\nSignature=\"$Windows NT$\"\n";
        freeLines(in, text, 24);
        return text;
    }
    default: break;
    }
    std::string text = "[Version]\nSignature=\"$Windows NT$\"\nClass=Net\n";
    for (const char* phase : {"Pre", "Post"}) {
        const std::string services = std::string(phase) + ".Services";
        text += "[" + std::string(phase) + "Install]\n";
        if (in.ConsumeIntegralInRange<int>(0, 7)) text += "InstallServices = " + field(in, services) + "\n";
        if (in.ConsumeIntegralInRange<int>(0, 7)) {
            text += "StartServices =";
            for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n; --n) text += " " + serviceName(in) + ",";
            text += " " + serviceName(in) + "\n";
        }
        text += "[" + services + "]\n";
        std::string sections;
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n; --n) {
            std::string name = serviceName(in);
            text += "AddService = " + name + ", " + field(in, "0") + ", " + field(in, name + ".Service") + "\n";
            sections += "[" + name + ".Service]\nServiceBinary = " + field(in, "%12%\\" + name + ".sys") +
                        "\nStartType = " + field(in, "3") + "\n";
        }
        text += sections;
        freeLines(in, text, 2);
    }
    for (const char* phase : {"Pre", "Post"}) {
        const std::string regs = std::string(phase) + ".Reg";
        text += "[" + std::string(phase) + "ClassInstall]\n";
        if (in.ConsumeIntegralInRange<int>(0, 7)) text += "AddReg = " + field(in, regs) + "\n";
        if (in.ConsumeBool()) text += "CopyFiles = " + field(in, "Post.Files") + "\n";
        if (in.ConsumeBool()) text += "RegisterDlls = " + field(in, "Post.Dlls") + "\n";
        text += "[" + regs + "]\n";
        for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 3); n; --n) {
            bool number = in.ConsumeBool();
            text += "HKR, " + field(in, in.ConsumeBool() ? "VendorSpecific" : "") + ", " + field(in, "AddOn") + ", " +
                    field(in, number ? "0x00010001" : "") + ", " + field(in, number ? "1" : "\"installed\"") + "\n";
        }
        freeLines(in, text, 2);
    }
    return text;
}

platform::RegValue textValue(const std::string& text) {
    platform::RegValue v;
    v.type = platform::RegType::Sz;
    v.text = text;
    return v;
}

// A value of any type, often the one expected.
platform::RegValue anyValue(FuzzedDataProvider& in, const std::string& likely) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return textValue(likely);
    case 1: return fuzzTextValue(in, 300);
    case 2: return fuzzNumberValue(in.ConsumeIntegral<uint32_t>());
    case 3: return fuzzBinaryValue(in, 12);
    default: {
        platform::RegValue v;
        v.type = platform::RegType::MultiSz;
        v.multi = {in.ConsumeRandomLengthString(64), likely};
        return v;
    }
    }
}

// The class key values the installer reads, each of them now and then.
void hostileClassValues(FuzzedDataProvider& in, platform::Registry& r, const std::string& path) {
    struct Name {
        const char* sub;
        const char* name;
        const char* likely;
    };
    const Name names[] = {{"", "PrivItemUid", kGuid},      {"\\VendorSpecific", "PrivItemUid", kGuid},
                          {"\\VendorSpecific", "CardTypeNum", "1"}, {"", "IsdnSwitchType", "1"},
                          {"", "WanEndpoints", "1"}};
    for (const Name& n : names) {
        if (!in.ConsumeBool()) continue;
        platform::RegValue v = in.ConsumeBool() ? fuzzNumberValue(in.ConsumeIntegralInRange<uint32_t>(0, 130))
                                                : anyValue(in, n.likely);
        r.setValue(r.openKey(path + n.sub, true), n.name, v);
    }
}

// The devices beside the adapter.
enum class Peer { Product, Foreign, Anything };

Peer addPeer(FuzzedDataProvider& in, platform::UserMode& um, platform::Registry& reg, size_t index) {
    Peer kind = Peer(in.ConsumeIntegralInRange<int>(0, 2));
    std::u16string number = u"000" + std::u16string(1, char16_t(u'8' + index));
    platform::UmDevice d;
    d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&10F" + std::u16string(1, char16_t(u'0' + index));
    d.driverKey = std::u16string(kNetClass) + u"\\" + number;
    std::string classKey = std::string(kClassKey) + "\\" + platform::toUtf8(number);
    switch (kind) {
    case Peer::Product: // marked in its class key or under VendorSpecific, in any case of letters
        d.hardwareIds = {u"PCI\\VEN_1133&DEV_E020"};
        reg.setValue(reg.openKey(classKey + (in.ConsumeBool() ? "\\VendorSpecific" : ""), true), "PrivItemUid",
                     textValue(in.ConsumeBool() ? kGuid : "{05e936e4-3890-43fc-9c44-77406618d21c}"));
        break;
    case Peer::Foreign: // a miniport by its hardware id, another product, or a device on its way out
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0: d.hardwareIds = {u"ROOT\\X", u"yalmominiport"}; break;
        case 1:
            reg.setValue(reg.openKey(classKey, true), "PrivItemUid",
                         textValue("{00000000-0000-0000-0000-000000000000}"));
            break;
        default:
            reg.setValue(reg.openKey(classKey, true), "PrivItemUid", textValue(kGuid));
            d.status |= DN_WILL_BE_REMOVED;
            break;
        }
        break;
    case Peer::Anything:
        if (in.ConsumeBool()) d.instanceId = fuzzWideText(in, 420, u' ', u'~');
        if (d.instanceId.empty()) d.instanceId = u"X";
        d.hasDriverKey = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        if (in.ConsumeBool()) d.driverKey = fuzzWideText(in, 300, u' ', u'~');
        for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 3); k; --k)
            d.hardwareIds.push_back(in.ConsumeBool() ? u"YALMOMINIPORT" : fuzzWideText(in, 200, u' ', u'~'));
        d.statusReadable = in.ConsumeBool();
        d.status = in.ConsumeIntegral<uint32_t>();
        hostileClassValues(in, reg, classKey);
        break;
    }
    um.addDevice(d);
    return kind;
}

// Services already there: in any state, slow to stop or never stopping,
// failing to start, with dependents.
void addServices(FuzzedDataProvider& in, platform::UserMode& um) {
    for (const char16_t* name : kServiceNames) {
        if (!in.ConsumeBool()) continue;
        auto& s = um.addService(name, in.ConsumeBool() ? SERVICE_RUNNING : SERVICE_STOPPED);
        const int polls[] = {0, 1, 3, -1};
        s.stopAfterPolls = polls[in.ConsumeIntegralInRange<int>(0, 3)];
        if (in.ConsumeIntegralInRange<int>(0, 3) == 0) s.startError = 1058;
        for (size_t k = in.ConsumeIntegralInRange<size_t>(0, 3); k; --k)
            s.dependents.push_back(kServiceNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kServiceNames) - 1)]);
        s.markedForDelete = in.ConsumeIntegralInRange<int>(0, 15) == 0;
    }
}

// Every key and value under the machine root, as one text.
void dump(const platform::Registry::Key& key, const std::string& path, std::string& out) {
    out += "[" + path + "]\n";
    for (auto& [name, v] : key.values) {
        out += name + "=" + std::to_string(int(v.type)) + ":" + std::to_string(v.dword) + ":" + v.text +
               (v.unterminated ? "!" : "");
        for (auto& m : v.multi) out += "|" + m;
        out.append(v.bytes.begin(), v.bytes.end());
        out += "\n";
    }
    for (auto& [name, sub] : key.subkeys) dump(*sub, path + "\\" + name, out);
}

std::string registryText(platform::Registry& reg) {
    std::string out;
    dump(*reg.openKey(kMachineRoot, true), "", out);
    return out;
}

std::set<std::string> files(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.insert(it->path().string());
    return out;
}

struct Run {
    std::vector<DWORD> exits;  // the configuration manager's exit codes, in turn
    size_t calls = 0;
    bool ranRemove = false;
    DWORD removeExit = 0;
};

void classInstall(DWORD code, bool post) {
    GUID net{};
    DWORD n = 0;
    if (!SetupDiClassGuidsFromNameW(u"Net", &net, 1, &n)) return;
    HDEVINFO set = SetupDiGetClassDevsW(&net, nullptr, nullptr, 0);
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (SetupDiEnumDeviceInfo(set, 0, &data)) {
        COINSTALLER_CONTEXT_DATA context{post ? 1 : 0, 0, nullptr};
        VeClassInstall(code, set, &data, &context);
    }
    SetupDiDestroyDeviceInfoList(set);
}

// Every service with what a removal can change of it, as one text.
std::string servicesText(platform::UserMode& um) {
    std::string out;
    for (auto& [name, s] : um.services)
        out += platform::toUtf8(name) + ":" + std::to_string(s.state) + ":" + std::to_string(s.markedForDelete) +
               ":" + std::to_string(s.stopControls) + "\n";
    return out;
}

// By the whole name: an INF may name a service with a terminator inside.
bool gone(platform::UserMode& um, const std::u16string& name) {
    const platform::UmService* s = um.service(name);
    return !s || s->markedForDelete;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string& root = fuzzFileRoot("kestrin-setup");
    for (auto& entry : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(entry.path());
    FuzzUserMachine fuzz("kestrin-setup");
    auto& um = fuzz.um;
    auto& reg = fuzz.machine.registry();
    if (in.ConsumeBool()) um.version = 0x17700006; // 6.0: the OEM path

    // The adapter: its driver key, source folder and selected INF, now and then anything.
    platform::UmDevice adapter;
    adapter.instanceId = kAdapterId;
    adapter.driverKey = std::u16string(kNetClass) + u"\\0007";
    bool plainAdapter = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    if (!plainAdapter) {
        adapter.driverKey = fuzzWideText(in, 100, u' ', u'~');
        adapter.hasDriverKey = in.ConsumeBool();
    }
    const std::u16string sources[] = {u"C:\\Source\\Telbrix.inf", u"C:\\Source", u"", u"Telbrix.inf",
                                      u"C:\\" + std::u16string(120, u's') + u"\\Telbrix.inf"};
    size_t source = in.ConsumeIntegralInRange<size_t>(0, std::size(sources));
    adapter.driverPath = source < std::size(sources) ? sources[source] : fuzzWideText(in, 300, u' ', u'~');
    adapter.hardwareIds = {u"PCI\\VEN_1133&DEV_E020"};
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) adapter.selectedInf = kDeviceInf;
    um.addDevice(adapter);
    um.writeFile(kDeviceInf, infText(in));
    if (in.ConsumeBool()) um.writeFile(u"C:\\Source\\VeSrvAdd.inf", infText(in));
    if (in.ConsumeBool()) um.writeFile(u"C:\\Source\\VeskCustom.cfg", "cfg");
    if (in.ConsumeBool()) um.writeFile(u"C:\\Source\\VeskCustom.inf", "inf");
    um.writeFile(u"C:\\Setup\\placeholder", "");
    hostileClassValues(in, reg, std::string(kClassKey) + "\\0007");

    // The product key: trace file, configuration manager, product folder.
    auto* product = reg.openKey(kProductKeyPath, true);
    reg.setValue(product, "VeSetupTraceFile",
                 in.ConsumeIntegralInRange<int>(0, 7) ? textValue("C:\\Setup\\VeSetup.log")
                                                      : anyValue(in, "C:\\Setup\\VeSetup.log"));
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: break;
    case 1: reg.setValue(product, "CoMan", textValue(platform::toUtf8(kFolderCm))); break;
    case 2: reg.setValue(product, "CoMan", textValue("C:\\Missing\\VeSrvCfg.exe")); break;
    default: reg.setValue(product, "CoMan", anyValue(in, "C:\\WINDOWS\\inf\\oem3.inf")); break;
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) reg.setValue(product, "Product Folder", anyValue(in, "C:\\Product"));

    Run run;
    for (size_t k = in.ConsumeIntegralInRange<size_t>(1, 4); k; --k) {
        const DWORD exits[] = {0, 1, 255, 0xFFFFFFFF, 3};
        size_t e = in.ConsumeIntegralInRange<size_t>(0, std::size(exits));
        run.exits.push_back(e < std::size(exits) ? exits[e] : in.ConsumeIntegral<uint32_t>());
    }
    auto program = [&run](const std::vector<std::u16string>& argv) {
        DWORD exit = run.exits[run.calls++ % run.exits.size()];
        if (argv.size() > 1 && argv[1] == u"/REMOVE") {
            run.ranRemove = true;
            run.removeExit = exit;
        }
        return platform::UmProgramResult{exit, false};
    };
    if (in.ConsumeIntegralInRange<int>(0, 7) != 0) um.addProgram(kSystemCm, program);
    um.addProgram(kFolderCm, program);

    bool peersKnown = plainAdapter, productPeer = false;
    for (size_t i = in.ConsumeIntegralInRange<size_t>(0, 2); i; --i) {
        Peer p = addPeer(in, um, reg, um.devices.size() - 1);
        peersKnown = peersKnown && p != Peer::Anything;
        productPeer = productPeer || p == Peer::Product;
    }
    addServices(in, um);

    DllMain(nullptr, 1, nullptr);
    for (size_t steps = in.ConsumeIntegralInRange<size_t>(1, 8); steps && in.remaining_bytes(); --steps) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0: classInstall(DIF_INSTALLDEVICE, false); break;
        case 1: classInstall(DIF_INSTALLDEVICE, true); break;
        case 2: classInstall(DIF_PROPERTYCHANGE, in.ConsumeBool()); break;
        case 3: // the library unloaded and loaded again
            DllMain(nullptr, 0, nullptr);
            DllMain(nullptr, 1, nullptr);
            break;
        case 4: { // pre-processing of a removal: nothing to do yet
            std::string registryBefore = registryText(reg), servicesBefore = servicesText(um);
            std::set<std::string> filesBefore = files(root);
            size_t runsBefore = um.runs.size();
            DWORD flagsBefore = um.devices[0].installFlags;
            classInstall(DIF_REMOVE, false);
            if (registryText(reg) != registryBefore || files(root) != filesBefore) std::abort();
            if (servicesText(um) != servicesBefore || um.runs.size() != runsBefore) std::abort();
            if (um.devices[0].installFlags != flagsBefore) std::abort();
            break;
        }
        default: {
            // The device installer marks the adapter on its way out; now and then it does not.
            bool leaving = in.ConsumeIntegralInRange<int>(0, 7) != 0;
            um.devices[0].statusReadable = true;
            if (leaving) um.devices[0].status |= DN_WILL_BE_REMOVED;
            um.failGetExitCode = in.ConsumeIntegralInRange<int>(0, 7) == 0;
            std::set<std::u16string> kept;
            for (auto& [name, s] : um.services)
                if (!s.markedForDelete) kept.insert(s.name);
            std::string registryBefore = registryText(reg), servicesBefore = servicesText(um);
            std::set<std::string> filesBefore = files(root);
            run.ranRemove = false;

            classInstall(DIF_REMOVE, true);

            if (registryText(reg) != registryBefore) std::abort(); // removal writes no value
            if (files(root) != filesBefore) std::abort();          // nor any file
            int32_t rc = !run.ranRemove ? 255 : um.failGetExitCode ? -2 : int32_t(run.removeExit);
            if (rc != 0 && rc != 255 && servicesText(um) != servicesBefore) std::abort(); // no service touched
            if (rc == 1 && !(um.devices[0].installFlags & DI_NEEDREBOOT)) std::abort();   // a reboot asked for
            if (!leaving || !peersKnown) {
                um.failGetExitCode = false;
                break;
            }
            if (productPeer) {
                for (auto& name : kept)
                    if (gone(um, name)) std::abort(); // another device of the product needs it
            } else if (rc == 0) {
                for (const char16_t* name : kRemovedOnSuccess)
                    if (!gone(um, name)) std::abort();
            } else if (rc == 255) {
                for (const char16_t* name : kRemovedWithoutCm)
                    if (!gone(um, name)) std::abort();
            }
            um.failGetExitCode = false;
            break;
        }
        }
    }
    DllMain(nullptr, 0, nullptr);
    return 0;
}
