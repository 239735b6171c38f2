// A machine with the maintenance driver, the device directory and the
// configuration library, the port driver's service key from a registry
// fixture, and the port driver linked into the test (driver entry and unload
// through the machine, as for an image).
#pragma once

#include "platform/cfglib.h"
#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "platform/serial_devices.h"
#include "platform/zw_registry.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "tests/support/platform_test.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

constexpr const char* kSarnelService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";

inline std::string portdriverFixture(const std::string& name) {
    const char* src = std::getenv("TELBRIX_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/portdriver/fixtures/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class SarnelTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        machine().installQalvern();
        ovad_ = platform::installOvad(machine());
        platform::installCfglib(machine());
        vcommStandinsReset();
    }
    void TearDown() override {
        if (image_ && loaded_) unload();
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        platform::clearFailures(machine());
        EXPECT_EQ(platform::openRegistryHandles(machine()), 0u);
        PlatformTest::TearDown();
    }
    // Registry text relative to the service's Parameters key.
    void params(const std::string& text) {
        std::string err;
        ASSERT_TRUE(machine().registry().loadText(text, std::string(kSarnelService) + "\\Parameters", &err)) << err;
    }
    NTSTATUS load() {
        image_ = machine().attachStaticImage("sarnel", DriverEntry, kSarnelService);
        loaded_ = image_->entryStatus == STATUS_SUCCESS;
        return image_->entryStatus;
    }
    std::vector<std::string> unload() {
        loaded_ = false;
        return machine().unloadImage(image_);
    }
    // The text lines the driver traced, oldest first.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (auto& r : machine_->qalvern()->records())
            if (r.kind() == 3) out.push_back(r.text());
        return out;
    }
    bool traced(const std::string& line) const {
        auto l = lines();
        return std::find(l.begin(), l.end(), line) != l.end();
    }
    size_t countLines(const std::string& part) const {
        size_t n = 0;
        for (auto& l : lines()) n += l.find(part) != std::string::npos;
        return n;
    }
    const platform::RegValue* serialComm(const std::string& name) {
        auto* k = machine().registry().openKey(std::string(kDeviceMapPath) + "\\SERIALCOMM", false);
        return k ? machine().registry().value(k, name) : nullptr;
    }
    platform::Ovad* ovad_ = nullptr;
    platform::DriverImage* image_ = nullptr;
    bool loaded_ = false;
};
