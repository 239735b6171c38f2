// The layer's values from the configuration library: at init (after the
// registry), when an instance is configured anew, and when one variable
// changes; each notification of the library turns into the configuration
// request the frame passes down the stack.
#include "platform/cfglib.h"
#include "platform/ovad.h"
#include "sys/base/cfglib.h"
#include "sys/base/ovad.h"
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

namespace {

// Connects the layer under test to a simulated configuration library and checks which values it
// takes and which requests it passes down. Values set on lib_ arrive on two paths: read at init
// while end() builds the stack, or through a notification that onNotify turns into a configuration
// request, keeping the result in results_. SetUp installs and connects everything before a test
// calls end(), so init can already see the library. The sys_Ovad and sys_Cfglib globals outlive a
// test, so they are cleared on both sides of it.
class ShCfglib : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
        platform::installOvad(machine());
        lib_ = platform::installCfglib(machine());
        ASSERT_EQ(sys_OvadConnect(), 1);
        // Passing this as context lets the static onNotify find its fixture again; the returned
        // handle is what TearDown needs to end the registration.
        notify_ = sys_CfglibConnect(&ShCfglib::onNotify, this, CFGLIB_OWNER_DRIVER_INSTANCE);
        ASSERT_NE(notify_, nullptr);
        inst_ = lib_->addInstance(platform::kCfgOwnerDriverInstance, 0);
    }
    void TearDown() override {
        // The layers go first, while both libraries are still connected and installed.
        ends_.clear();
        // Null if SetUp stopped at an earlier assertion. The loop after it releases whatever
        // connections are still counted in access.
        if (notify_) sys_CfglibDisconnect(notify_);
        while (sys_Cfglib.access) sys_CfglibDisconnect(nullptr);
        sys_OvadDisconnect();
        std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
        std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        ShTest::TearDown();
    }

    // What the frame does with a notification: a request down the stack.
    static int32_t onNotify(void* context, const void* record, void* instance, void*) {
        auto* self = static_cast<ShCfglib*>(context);
        // A null record means the whole instance was configured anew, and the request carries the
        // instance handle; otherwise the record names one changed variable.
        if (!record) {
            ConfigInstanceHandleRequest r{};
            r.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
            setConfigInstanceHandle(&r, instance);
            self->results_.push_back(shcbIfConfig(MakeLineID(0, 0), reinterpret_cast<ConfigRequest*>(&r)));
        } else {
            const auto* n = static_cast<const CfglibNotify*>(record);
            ConfigInstanceVariableRequest r{};
            r.type = CONFIG_CFGLIB_INSTANCE_VARIABLE;
            r.InstanceNo = n->number;
            r.variable = reinterpret_cast<uint64_t>(n->variable);
            self->results_.push_back(shcbIfConfig(MakeLineID(0, 0), reinterpret_cast<ConfigRequest*>(&r)));
        }
        return 0;
    }

    platform::Cfglib* lib_ = nullptr;
    platform::Cfglib::Instance* inst_ = nullptr;
    void* notify_ = nullptr;
    // One result per notification, in order of arrival.
    std::vector<uint32_t> results_;
};

TEST_F(ShCfglib, LibraryValuesFollowTheRegistryAtInit) {
    lib_->setNumber(inst_, "ShortholdTime", 9);
    lib_->setText(inst_, "CallbackPrefix", "00");
    // The registry text disagrees with the library on two values, and the library wins both;
    // ShortholdMode is only in the registry, so its 1 stays.
    ShEnd& e = end(0, 1, "1", "ShortholdTime = dword:30\nShortholdMode = dword:1\nCallbackPrefix = sz:\"9\"");
    EXPECT_EQ(e.layer()->ShortholdTime, 9u);
    EXPECT_EQ(e.layer()->ShortholdMode, 1u);
    EXPECT_STREQ(e.layer()->CallbackPrefix, "00");
    EXPECT_TRUE(traced("shCbInit - VendorSpecific\\ShortholdTime = 0x9"));
    EXPECT_TRUE(traced("shCbInit - VendorSpecific\\CallbackPrefix = \"00\""));
}

TEST_F(ShCfglib, InstanceConfiguredAnewSetsEveryValueAndGoesDown) {
    ShEnd& e = end(0, 1, "1");
    // Set after init and without a notification, so the layer sees these values only when
    // configureInstance runs: three sets, one result.
    lib_->setNumber(inst_, "ShortholdTime", 42);
    lib_->setNumber(inst_, "IgnoreCallbackNumber", 1);
    lib_->setText(inst_, "CallbackPrefix", "0049");
    lib_->configureInstance(inst_);
    ASSERT_EQ(results_.size(), 1u);
    EXPECT_EQ(results_[0], 0u);
    EXPECT_EQ(e.layer()->ShortholdTime, 42u);
    EXPECT_EQ(e.layer()->IgnoreCallbackNumber, 1u);
    EXPECT_STREQ(e.layer()->CallbackPrefix, "0049");
    EXPECT_TRUE(traced("Adapter 0 ==> ShortholdTime = 0x2a"));
    EXPECT_TRUE(traced("Adapter 0 ==> CallbackPrefix = 0049(4)"));
    // ShortholdMode was never set in the library; the failed read is traced but doesn't spoil the
    // result, which is still 0.
    EXPECT_TRUE(traced("Adapter 0 ==> CONFIG_CFGLIB_INSTANCE_HANDLE ShortholdMode failed"));
    auto configs = e.rec.callsOf(RecordingLayer::Entry::Config);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].configType, CONFIG_CFGLIB_INSTANCE_HANDLE);
}

TEST_F(ShCfglib, ChangedVariableIsTakenOrPassedDown) {
    ShEnd& e = end(0, 1, "1");
    // The final true makes each set call notify by itself, so three calls give three results
    // without configureInstance.
    lib_->setNumber(inst_, "ShortholdTime", 7, 4, platform::kCfgTypeNumber, true);
    lib_->setNumber(inst_, "NumberChecking", 1, 4, platform::kCfgTypeNumber, true);
    lib_->setNumber(inst_, "CheckFCS", 1, 4, platform::kCfgTypeNumber, true);
    ASSERT_EQ(results_.size(), 3u);
    EXPECT_EQ(results_[0], 0u);
    EXPECT_EQ(e.layer()->ShortholdTime, 7u);
    EXPECT_TRUE(traced("findIndex - ShortholdTime is at 1"));
    EXPECT_EQ(results_[1], uint32_t(CONFIG_NEEDS_RESTART)); // cannot change at run time
    EXPECT_EQ(e.layer()->NumberChecking, 0u);
    auto configs = e.rec.callsOf(RecordingLayer::Entry::Config);
    ASSERT_EQ(configs.size(), 1u); // only the variable that is not the layer's
    EXPECT_EQ(configs[0].configType, CONFIG_CFGLIB_INSTANCE_VARIABLE);
}

} // namespace
