// Fixture of the directory, configuration-library and management-interface
// tests: the driver-service machine with its device directory and
// configuration library installed, and the clients' driver-wide state put
// back to load state around each test.
#pragma once

#include "platform/cfglib.h"
#include "platform/ovad.h"
#include "sys/base/cfglib.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"
#include "tests/sys/sys_fixture.h"

#include <cstring>

inline void resetServiceState() {
    std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
    std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
    std::memset(&man_Block, 0, sizeof man_Block);
    man_DriverTree = nullptr;
    man_DriverName = "Telbrix";
}

class ServicesTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        resetServiceState();
        if (withOvad_) ovad_ = platform::installOvad(machine());
        if (withCfglib_) lib_ = platform::installCfglib(machine());
    }
    void TearDown() override {
        resetServiceState();
        platform::uninstallCfglib(machine());
        platform::uninstallOvad(machine());
        SysTest::TearDown();
    }

    bool withOvad_ = true;
    bool withCfglib_ = true;
    platform::Ovad* ovad_ = nullptr;
    platform::Cfglib* lib_ = nullptr;
};
