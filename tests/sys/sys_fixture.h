// Fixture of the driver-service tests: one machine with its maintenance
// driver, the driver's trace client registered with every class enabled, and
// the driver-wide state of the services put back to load state around each
// test (the test program is one driver image).
#pragma once

#include "platform/machine.h"
#include "platform/qalvern.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "sys/base/sys_services.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <string>
#include <vector>

inline void resetSysDriverState() {
    std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
    dbgDriverHandle.interfaceVersion = 1;
    dbgCurrentHandle = &dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    sys_AllocMemBlocks = 0;
    sys_AllocMemBytes = 0;
}

class SysTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        resetSysDriverState();
        if (withQalvern_) {
            machine().installQalvern();
            dbgConnect("Telbrix", "1.0 (2026-12-16/12:00)");
            dbgSetMask(0xFFFFFFFFu);
        }
    }
    void TearDown() override {
        dbgDeregister();
        resetSysDriverState();
        PlatformTest::TearDown();
    }

    std::vector<platform::Qalvern::Record> records() {
        if (!machine().qalvern()) return {};
        return machine().qalvern()->records();
    }
    void clearRecords() {
        if (machine().qalvern()) machine().qalvern()->clear();
    }
    // Records of the driver (not untyped prints) whose text contains `text`.
    int countTraced(const std::string& text, int classNo = -1) {
        int n = 0;
        for (auto& r : records()) {
            if (classNo >= 0 && r.classNo() != classNo) continue;
            if (r.text().find(text) != std::string::npos) ++n;
        }
        return n;
    }
    bool traced(const std::string& text, int classNo = -1) { return countTraced(text, classNo) > 0; }

    bool withQalvern_ = true;
};
