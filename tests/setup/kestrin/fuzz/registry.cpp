// What the class installer reads from the machine, at random: the devices
// and hardware ids the device installer lists, the class keys' values (of
// any type, texts without their terminator, numbers out of range, card types
// beyond the table) and the product key's paths. The device table is built
// and a property change handled; neither reads or writes outside its
// buffers, every entry of the table stays terminated, and WanEndpoints is
// left a number.
#include "platform/machine.h"
#include "platform/user_mode.h"
#include "setup/kestrin/kestrin.h"
#include "tests/support/fuzz_user_mode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// One input becomes one machine: the fuzzer's bytes choose one to three devices, the values in
// their class keys and the product key's paths. The library is then taken through attach, table
// build, a property change for each listed Net device, and detach. Registry and files have to be
// in place before the attach, and the WanEndpoints snapshot has to be taken before library code
// runs, because the last check compares against it. A broken rule ends in abort, which the fuzzer
// reports as a crash; the results of the library's calls are ignored.
KESTRIN_EXPORT BOOL DllMain(void*, DWORD reason, void*);
KESTRIN_EXPORT DWORD VeClassInstall(DWORD code, HDEVINFO set, SP_DEVINFO_DATA* data,
                                    COINSTALLER_CONTEXT_DATA* context);

namespace {

constexpr char kClassKey[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kProductKeyPath[] =
    "\\Registry\\Machine\\SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";
constexpr char16_t kNetClass[] = u"{4D36E972-E325-11CE-BFC1-08002BE10318}";

// `likely` is a text the reader could accept. It goes in as it is (0) or behind a random string in
// a multi-string (4), so that inputs get past the first checks as well as failing them.
platform::RegValue value(FuzzedDataProvider& in, const std::string& likely) {
    platform::RegValue v;
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        v.type = platform::RegType::Sz;
        v.text = likely;
        return v;
    case 1:
        return fuzzTextValue(in, 600);
    case 2:
        return fuzzNumberValue(in.ConsumeIntegral<uint32_t>());
    case 3:
        return fuzzBinaryValue(in, 12);
    default:
        v.type = platform::RegType::MultiSz;
        v.multi = {in.ConsumeRandomLengthString(64), likely};
        return v;
    }
}

// The key is opened for creation before the choices are made, so it exists even when the four
// names are skipped. A skipped name covers the missing value.
void setValues(FuzzedDataProvider& in, platform::Registry& r, const std::string& path) {
    auto* key = r.openKey(path, true);
    const char* names[] = {"PrivItemUid", "CardTypeNum", "IsdnSwitchType", "WanEndpoints"};
    for (const char* name : names) {
        if (!in.ConsumeBool()) continue;
        std::string likely =
            std::strcmp(name, "PrivItemUid") == 0 ? "{05E936E4-3890-43FC-9C44-77406618D21C}" : "1";
        r.setValue(key, name, value(in, likely));
    }
}

// boundedLength gives the capacity when it finds no terminator inside, hence the strict
// comparison: 4 characters in a buffer of 4 fail, 3 pass.
bool terminated(const WCHAR* text, size_t capacity) {
    return boundedLength(text, capacity) < capacity;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FuzzUserMachine fuzz("kestrin-fuzz");
    platform::Machine& machine = fuzz.machine;
    auto& um = fuzz.um;
    auto& reg = machine.registry();

    // With at most three devices '0' + i stays a single digit, so the class keys run from 0000 to
    // 0002.
    size_t devices = in.ConsumeIntegralInRange<size_t>(1, 3);
    for (size_t i = 0; i < devices; ++i) {
        platform::UmDevice d;
        d.instanceId = in.ConsumeBool()
                           ? u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&0" + std::u16string(1, u'0' + i)
                           : fuzzWideText(in, 420, u' ', u'~');
        if (d.instanceId.empty()) d.instanceId = u"X";
        std::u16string number = u"000" + std::u16string(1, char16_t(u'0' + i));
        d.hasDriverKey = in.ConsumeIntegralInRange<int>(0, 7) != 0;
        // The well-formed key carries the number of the class key filled below: i = 1 gives
        // {...}\0001. The random text may match no class key.
        d.driverKey =
            in.ConsumeBool() ? std::u16string(kNetClass) + u"\\" + number : fuzzWideText(in, 300, u' ', u'~');
        size_t ids = in.ConsumeIntegralInRange<size_t>(0, 3);
        for (size_t k = 0; k < ids; ++k)
            d.hardwareIds.push_back(in.ConsumeBool() ? u"YALMOMINIPORT" : fuzzWideText(in, 200, u' ', u'~'));
        d.statusReadable = in.ConsumeBool();
        d.status = in.ConsumeIntegral<uint32_t>();
        um.addDevice(d);
        std::string classKey = std::string(kClassKey) + "\\000" + char('0' + i);
        setValues(in, reg, classKey);
        // The subkey draws its own values, so the two places can disagree about the same name.
        setValues(in, reg, classKey + "\\VendorSpecific");
    }
    auto* product = reg.openKey(kProductKeyPath, true);
    // The trace path is fixed, unlike the other product values, so that the file can be removed at
    // the end.
    platform::RegValue trace;
    trace.type = platform::RegType::Sz;
    trace.text = "C:\\Setup\\VeSetup.log";
    reg.setValue(product, "VeSetupTraceFile", trace);
    if (in.ConsumeBool()) reg.setValue(product, "Product Folder", value(in, "C:\\Product"));
    if (in.ConsumeBool()) reg.setValue(product, "CoMan", value(in, "C:\\WINDOWS\\system32\\VeSrvCfg.exe"));
    um.addProgram(u"C:\\WINDOWS\\system32\\VeSrvCfg.exe", [](const std::vector<std::u16string>&) {
        return platform::UmProgramResult{0, false};
    });
    // Writing a file creates C:\Setup, the folder the trace file goes into.
    um.writeFile(u"C:\\Setup\\placeholder", "");

    std::vector<bool> wasNumber(devices);
    // Looks the value up again on each call, so no pointer is held across library code that may
    // replace it. Null means no key or no value.
    auto endpoints = [&](size_t i) {
        auto* key = reg.openKey(std::string(kClassKey) + "\\000" + char('0' + i), false);
        return key ? reg.value(key, "WanEndpoints") : nullptr;
    };
    for (size_t i = 0; i < devices; ++i)
        wasNumber[i] = endpoints(i) && endpoints(i)->type == platform::RegType::Dword;

    DllMain(nullptr, 1, nullptr);
    SoDevTbl table{};
    SoDevTblBuild(SoDevTblBuildCb, &table);
    // The whole table is checked, not just the devices added: an entry still zeroed passes as an
    // empty text.
    for (auto& e : table.entries)
        if (!terminated(e.instanceId, std::size(e.instanceId)) ||
            !terminated(e.driverKey, std::size(e.driverKey)))
            std::abort();

    GUID net{};
    DWORD n = 0;
    if (SetupDiClassGuidsFromNameW(u"Net", &net, 1, &n)) {
        HDEVINFO set = SetupDiGetClassDevsW(&net, nullptr, nullptr, 0);
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
            // The first field is 0 for the preprocessing pass.
            COINSTALLER_CONTEXT_DATA context{0, 0, nullptr};
            VeClassInstall(DIF_PROPERTYCHANGE, set, &dev, &context);
        }
        SetupDiDestroyDeviceInfoList(set);
    }
    // WanEndpoints, when it was a number, stays one.
    for (size_t i = 0; i < devices; ++i)
        if (wasNumber[i] && (!endpoints(i) || endpoints(i)->type != platform::RegType::Dword)) std::abort();
    DllMain(nullptr, 0, nullptr);
    // Removed after the detach, so that nothing traced by this input is left for the next one.
    std::remove(um.hostPath(u"C:\\Setup\\VeSetup.log").c_str());
    return 0;
}
