// Test main: a test that leaves a verifier report behind (lock misuse, level
// violations, leaks, double completion) fails the program, with the test's
// name and the report. Tests that provoke a report on purpose take it with
// platform::verifierTake() and check it.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

int g_dirtyTests = 0;

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        platform::verifierTake();
        platform::Scheduler::instance().reset();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        auto left = platform::verifierTake();
        if (left.empty()) return;
        ++g_dirtyTests;
        std::fprintf(stderr, "[ VERIFIER ] %s.%s left %zu report(s):\n", info.test_suite_name(), info.name(),
                     left.size());
        for (auto& l : left) std::fprintf(stderr, "[ VERIFIER ]   %s\n", l.c_str());
    }
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    int rc = RUN_ALL_TESTS();
    if (g_dirtyTests) {
        std::fprintf(stderr, "[ VERIFIER ] %d test(s) left verifier reports\n", g_dirtyTests);
        return 1;
    }
    return rc;
}
