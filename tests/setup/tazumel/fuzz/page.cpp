// The property page over what it reads and what the user types: the
// adapter's vendor values of any type and length (texts without their
// terminator, numbers out of range), the instance id and the configuration
// manager's path; then random texts in the two edit fields, the check box
// toggled, and the page left and applied. Nothing reads or writes outside
// its buffers, and a value the page writes back is a number within its range.
#include "platform/desktop.h"
#include "platform/machine.h"
#include "platform/user_mode.h"
#include "setup/tazumel/tazumel.h"
#include "tests/support/fuzz_user_mode.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr char kClassKey[] =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
constexpr char kProductKeyPath[] =
    "\\Registry\\Machine\\SOFTWARE\\ISDN\\{2FB94364-75A3-4FB7-B195-4C27A8DD401A}";

// Small numbers get a case of their own: 0 to 70 spans both ranges in kRanges and the values just
// outside them, which a random 32-bit number would rarely hit. The other cases give any number, a
// text or binary data.
platform::RegValue value(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
        return fuzzNumberValue(in.ConsumeIntegralInRange<uint32_t>(0, 70));
    case 1:
        return fuzzNumberValue(in.ConsumeIntegral<uint32_t>());
    case 2:
        return fuzzTextValue(in, 600);
    default:
        return fuzzBinaryValue(in, 8);
    }
}

BOOL addPage(HPROPSHEETPAGE page, LPARAM context) {
    // The context is the address of the vector, passed as LPARAM by the call of EnumPropPages
    // below; the two casts must agree.
    reinterpret_cast<std::vector<HPROPSHEETPAGE>*>(context)->push_back(page);
    return 1;
}

// Both limits are allowed values.
struct Range {
    const char* name;
    uint32_t low, high;
};
constexpr Range kRanges[] = {{"Logging", 1, 4}, {"NoAnswerTimeout", 10, 60}};

} // namespace

TAZUMEL_EXPORT BOOL DllMain(void* module, DWORD reason, void*);
TAZUMEL_EXPORT BOOL EnumPropPages(SP_PROPSHEETPAGE_REQUEST* request, LPFNADDPROPSHEETPAGE addPage,
                                  LPARAM context);

// The first part of the input builds the registry and what remains drives the user's actions.
// Changing the order of the Consume calls therefore changes what stored inputs mean.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    FuzzUserMachine fuzz("tazumel-fuzz");
    platform::Machine& machine = fuzz.machine;
    auto& um = fuzz.um;
    platform::desktop(machine);
    auto& reg = machine.registry();

    platform::UmDevice d;
    d.instanceId = u"PCI\\VEN_1133&DEV_E020\\4&1A2B3C&0&08F0";
    // One run in eight gives the device a random driver key, while the vendor values are still
    // written under 0007.
    d.driverKey = in.ConsumeIntegralInRange<int>(0, 7) ? u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\0007"
                                                       : fuzzWideText(in, 300, u'0' - 2, u'9' + 1);
    um.addDevice(d);
    auto* vendor = reg.openKey(std::string(kClassKey) + "\\0007\\VendorSpecific", true);
    for (const char* name : {"Logging", "NoAnswerTimeout", "DisabledServicesMask", "SupportUrl"})
        if (in.ConsumeBool()) reg.setValue(vendor, name, value(in));
    if (in.ConsumeBool())
        reg.setValue(reg.openKey(std::string(kClassKey) + "\\0007", true), "NetCfgInstanceID", value(in));
    if (in.ConsumeBool()) reg.setValue(reg.openKey(kProductKeyPath, true), "CoMan", value(in));
    uint32_t before[2] = {};
    for (size_t i = 0; i < 2; ++i) {
        const auto* v = reg.value(vendor, kRanges[i].name);
        // Missing values and those that are not numbers share one marker. The old number is kept
        // because a bad value that was already there and that the page leaves alone is no failure.
        before[i] = v && v->type == platform::RegType::Dword ? v->dword : 0xFFFFFFFF;
    }

    DllMain(nullptr, 1, nullptr);
    GUID net{};
    DWORD n = 0;
    // A failure here means the simulated machine is not set up properly; stopping is better than
    // running on without testing the page.
    if (!SetupDiClassGuidsFromNameW(u"Net", &net, 1, &n)) __builtin_trap();
    HDEVINFO set = SetupDiGetClassDevsW(&net, nullptr, nullptr, 0);
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    if (!SetupDiEnumDeviceInfo(set, 0, &dev)) __builtin_trap();
    SP_PROPSHEETPAGE_REQUEST request{sizeof request, SPPSR_ENUM_ADV_DEVICE_PROPERTIES, set, &dev};
    std::vector<HPROPSHEETPAGE> pages;
    bool applied = false;
    if (EnumPropPages(&request, &addPage, reinterpret_cast<LPARAM>(&pages)) && pages.size() == 1) {
        platform::PropertySheet sheet(pages.back());
        // Each round takes at least one byte for the choice, so the loop ends with the input.
        while (in.remaining_bytes()) {
            switch (in.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
                // The characters run from '.' to ':', which are the digits and their nearest
                // neighbours, so both numbers and near-numbers turn up often.
                sheet.type(kEditLogging, fuzzWideText(in, 12, u'0' - 2, u'9' + 1));
                break;
            case 1:
                sheet.type(kEditNoAnswer, fuzzWideText(in, 12, u'0' - 2, u'9' + 1));
                break;
            case 2:
                sheet.setChecked(kCheckAnalog, in.ConsumeBool());
                break;
            case 3:
                sheet.killActive();
                break;
            default:
                // apply() stands on the left so that it runs every time; the other way round, one
                // success would skip all later applies.
                applied = sheet.apply() == PSNRET_NOERROR || applied;
                break;
            }
        }
    }
    // The sheet has ended with its block, before the device set it was opened from is released.
    SetupDiDestroyDeviceInfoList(set);
    // A value written back is a number within its range.
    for (size_t i = 0; i < 2 && applied; ++i) {
        const auto* v = reg.value(vendor, kRanges[i].name);
        if (!v) continue;
        if (v->type != platform::RegType::Dword) continue;
        // A stored timeout of 70 that is still 70 passes; one that became 61 aborts.
        if (v->dword != before[i] && (v->dword < kRanges[i].low || v->dword > kRanges[i].high)) std::abort();
    }
    // Pairs with the attach call (reason 1) above, as each input runs in the same process.
    DllMain(nullptr, 0, nullptr);
    return 0;
}
