// Binding of an instance to its plug-and-play device: the driver instance
// number written into the device's driver key and behind the driver name, and
// the comparison of the device's hardware identification with the card row.
#include "ial/ial.h"
#include "ial/idi_binding.h"
#include "platform/device_props_table.h"
#include "platform/qalvern.h"
#include "sim/idi_controller.h"
#include "sys/base/dbg.h"
#include "tests/ial/ial_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The fixture's cardRow hands this row to the driver, so a test has to fill it before it starts
// the instance. Each test writes the whole row, which keeps values from an earlier one out.
IdiCardRow g_row;

// The adapter's registry key, under whose VendorSpecific subkey DriverInstance is looked up. The
// number expected there comes from the end of the device's driver key property, as in Net\0021,
// and not from this path.
const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0021";

struct Case {
    const char* name;
    uint32_t busType;
    uint32_t family;
    uint32_t hwFamily;
    bool withDevice;
    const char16_t* driverKey; // nullptr: no such property
    const char16_t* hardwareId;
    // 0 is expected only where the hardware identification was compared and differs. A device that
    // cannot be compared, for want of a property or because of its bus type, is still bound.
    int bound;                   // ialInitIdi's answer
    const char* driverInstance;  // nullptr: not written
    const char* driverName;
    const char* trace;           // a line the binding traces
};

// The row's number is 0xE014 throughout. DEV_0E014 matches because leading zeros do not count,
// while DEV_E0141 is longer and does not. On bus type 1 a different number is refused with family
// 3 and hwFamily 5, but passes with family 2 or hwFamily 1. Instance 0000 gives the name suffix -0
// but is not written to the registry, and a driver key that is too long leaves the name without a
// number.
const Case kCases[] = {
    {"pci_match", 3, 2, 5, true, u"Net\\0021", u"PCI\\VEN_1133&DEV_E014&SUBSYS_00001133", 1, "21", "Telbrix-21",
     "checkHardwareId - Device Id 0xe014 matches"},
    {"pci_express_leading_zeros", 9, 2, 5, true, u"Net\\0021", u"PCI\\VEN_1133&DEV_0E014", 1, "21", "Telbrix-21",
     "checkHardwareId - Device Id 0xe014 matches"},
    {"pci_mismatch", 3, 2, 5, true, u"Net\\0021", u"PCI\\VEN_1133&DEV_E015&SUBSYS_00001133", 0, "21", "Telbrix-21",
     "checkHardwareId - Device Id mismatch (:E015&SUBSYS_00001133: != :E014: 4 Bytes)"},
    {"pci_longer_id_mismatch", 3, 2, 5, true, u"Net\\0021", u"PCI\\VEN_1133&DEV_E0141", 0, "21", "Telbrix-21",
     "checkHardwareId - Device Id mismatch"},
    {"pci_no_dev", 3, 2, 5, true, u"Net\\0021", u"PCI\\VEN_1133", 0, "21", "Telbrix-21",
     "checkHardwareId - Device Id mismatch"},
    {"isa_match", 1, 3, 5, true, u"Net\\0021", u"ISAPNP\\TBX0E014", 1, "21", "Telbrix-21",
     "checkHardwareId - Device Id 0xe014 matches"},
    {"isa_mismatch", 1, 3, 5, true, u"Net\\0021", u"ISAPNP\\TBX0E099", 0, "21", "Telbrix-21",
     "checkHardwareId - Device Id mismatch"},
    {"isa_family2_passes", 1, 2, 5, true, u"Net\\0021", u"ISAPNP\\TBX0E099", 1, "21", "Telbrix-21",
     "idiInit - AddDevice"},
    {"isa_hwfamily1_passes", 1, 3, 1, true, u"Net\\0021", u"ISAPNP\\TBX0E099", 1, "21", "Telbrix-21",
     "idiInit - AddDevice"},
    {"usb_passes", 5, 2, 5, true, u"Net\\0021", u"USB\\VID_1133&PID_0001", 1, "21", "Telbrix-21",
     "idiInit - AddDevice"},
    {"bus0_passes_with_log", 0, 2, 5, true, u"Net\\0021", u"ROOT\\X", 1, "21", "Telbrix-21",
     "checkHardwareId - illegal bustype 0 for CardType 5"},
    {"unknown_bus_passes", 4, 2, 5, true, u"Net\\0021", u"MCA\\X", 1, "21", "Telbrix-21",
     "checkHardwareId - cannot compare device id, unknown bustype 4"},
    {"instance_zero", 3, 2, 5, true, u"Net\\0000", u"PCI\\DEV_E014", 1, nullptr, "Telbrix-0",
     "idiInit - OpenConfig (Net\\0000) failed"},
    {"no_hardware_id_passes", 3, 2, 5, true, u"Net\\0021", nullptr, 1, "21", "Telbrix-21",
     "GetDeviceProperty: IoGetDeviceProperty(DevicePropertyHardwareID) ==> 0xc000000d"},
    {"driver_key_too_long", 3, 2, 5, true,
     u"{4D36E972-E325-11CE-BFC1-08002BE10318}\\Network\\Adapters\\Telbrix\\0021", u"PCI\\DEV_E014", 1, nullptr,
     "Telbrix", "GetDeviceProperty: DevicePropertyDriverKeyName ==> result buffer too small (69 >= 64)"},
    {"no_physical_device", 3, 2, 5, false, nullptr, nullptr, 1, nullptr, "Telbrix", "idiInit: PhysicalDevice ==> NULL"},
};

class IdiDevicePropsTest : public IalFixture, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        IalFixture::SetUp();
        // The property table belongs to the simulated machine, so it is installed after the base
        // SetUp and before the adapter exists. It is taken away again in afterAdapters.
        props_ = platform::installDeviceProps(machine());
        // CardTypeNum 5 ties the parts together: cardRow knows only this type, and configure gives
        // the simulated controller the same one.
        mp_ = createAdapter(kKey, "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                                  "[VendorSpecific]\nCardTypeNum = dword:5\n");
    }
    void afterAdapters() override { platform::uninstallDeviceProps(machine()); }
    bool cardRow(uint32_t cardType, IdiCardRow* row) override {
        if (cardType != 5) return false;
        *row = g_row;
        return true;
    }
    void configure(sim::IdiController::Config& c, uint32_t adapterIndex, uint32_t) override {
        c.name = "PNP-" + std::to_string(adapterIndex);
        c.cardType = 5;
        c.adapterNumber = adapterIndex;
    }
    // Starting the instance is left to the tests and not done in SetUp, because the row and the
    // device's properties have to be in place before.
    IAL_CONTEXT* init() { return initInstance(mp_); }

    platform::DeviceProps* props_ = nullptr;
    platform::MiniportAdapter* mp_ = nullptr;
    // Only its address matters here: it is what the adapter's physical device points to and the
    // key under which the properties are stored.
    DEVICE_OBJECT pdo_{};
};

TEST_P(IdiDevicePropsTest, BindsToTheDevice) {
    const Case& c = GetParam();
    g_row = IdiCardRow{1, 2, c.family, 0, c.busType, 0xE014, c.hwFamily};
    if (c.withDevice) {
        props_->physical[mp_] = &pdo_;
        // A property that is null in the case is not entered at all, so reading it fails, which is
        // different from reading an empty text.
        if (c.driverKey) props_->properties[&pdo_][DevicePropertyDriverKeyName] = c.driverKey;
        if (c.hardwareId) props_->properties[&pdo_][DevicePropertyHardwareID] = c.hardwareId;
    } else {
        props_->physical.erase(mp_);
    }
    IAL_CONTEXT* a = init();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ialInitIdi(mp_), c.bound);
    run(20);
    EXPECT_STREQ(idiAdapters[ialAdapterIndex(a)].DriverName, c.driverName);
    EXPECT_TRUE(traced(c.trace)) << allTraces();
    auto& reg = machine().registry();
    // The number is read back from the registry and compared as text, so 21 must be written
    // without the leading zeros of 0021. Where the case names no instance, the value must not
    // exist at all.
    platform::Registry::Key* vs = reg.openKey(std::string(kKey) + "\\VendorSpecific", false);
    ASSERT_NE(vs, nullptr);
    const platform::RegValue* v = reg.value(vs, "DriverInstance");
    if (c.driverInstance) {
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->text, c.driverInstance);
    } else {
        EXPECT_EQ(v, nullptr);
    }
    if (c.bound == 0) {
        EXPECT_TRUE(ctrls_.empty()) << "no controller is created for a foreign device";
    }
}

// The case's name becomes part of the test's name. It may therefore hold only letters, digits and
// underscores, and has to be unique in the table.
INSTANTIATE_TEST_SUITE_P(Cases, IdiDevicePropsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });


} // namespace

namespace {

// A protocol change of a running instance is stored only while the device is
// still the card its row names.
TEST_F(IdiDevicePropsTest, ProtocolChangeChecksTheDevice) {
    g_row = IdiCardRow{1, 2, 2, 0, 3, 0xE014, 5};
    props_->physical[mp_] = &pdo_;
    props_->properties[&pdo_][DevicePropertyDriverKeyName] = u"Net\\0021";
    props_->properties[&pdo_][DevicePropertyHardwareID] = u"PCI\\VEN_1133&DEV_E014";
    IAL_CONTEXT* a = init();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ialInitIdi(mp_), 1);
    run(20);
    const uint32_t idx = ialAdapterIndex(a);
    const uint32_t was = a->hwInfo->cardInfo[0].Protocol;
    // Picks a protocol that differs from the present one whatever that is: 2 becomes 3, and
    // anything else becomes 2. With an equal value the checks below could not tell a stored change
    // from a refused one.
    const uint32_t other = was == 2 ? 3 : 2;

    props_->properties[&pdo_][DevicePropertyHardwareID] = u"PCI\\VEN_1133&DEV_E099";
    // The call returns the protocol asked for even when the device does not match, so the return
    // value does not show a refusal. Only the stored Protocol does.
    EXPECT_EQ(ialCheckProtocol(mp_, idx, 0, other), other);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Protocol, was) << "a foreign device keeps the protocol";

    // With the matching identification back in place the same call stores the change, without a
    // new start of the instance. The property is thus read afresh for the check and not taken from
    // the binding.
    props_->properties[&pdo_][DevicePropertyHardwareID] = u"PCI\\VEN_1133&DEV_E014";
    EXPECT_EQ(ialCheckProtocol(mp_, idx, 0, other), other);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Protocol, other);
}

// Above passive level the device's properties are not read: the change is
// checked against the identification the binding read.
TEST_F(IdiDevicePropsTest, ProtocolChangeAboveThePassiveLevel) {
    g_row = IdiCardRow{1, 2, 2, 0, 3, 0xE014, 5};
    props_->physical[mp_] = &pdo_;
    props_->properties[&pdo_][DevicePropertyDriverKeyName] = u"Net\\0021";
    props_->properties[&pdo_][DevicePropertyHardwareID] = u"PCI\\VEN_1133&DEV_E014";
    IAL_CONTEXT* a = init();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ialInitIdi(mp_), 1);
    run(20);
    const uint32_t idx = ialAdapterIndex(a);
    const uint32_t other = a->hwInfo->cardInfo[0].Protocol == 2 ? 3 : 2;
    // The binding has already traced this line, so its count is taken here and compared again
    // after the change.
    const int matched = traced("checkHardwareId - Device Id 0xe014 matches");
    KIRQL old = 0;
    // IoGetDeviceProperty may be called only at passive level. At DISPATCH_LEVEL the check has to
    // work from what was read earlier, and the level is lowered right after the call so that the
    // rest of the test runs as usual.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(ialCheckProtocol(mp_, idx, 0, other), other);
    KeLowerIrql(old);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Protocol, other);
    // One more line than before shows that the comparison was really made at the raised level and
    // that the change was not simply let through.
    EXPECT_EQ(traced("checkHardwareId - Device Id 0xe014 matches"), matched + 1);
}

} // namespace
