// Test main: a test that leaves a verifier report behind (lock misuse, level
// violations, leaks, double completion) fails the program, with the test's
// name and the report. Tests that provoke a report on purpose take it with
// platform::verifierTake() and check it.
#include "platform/machine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

int g_dirtyTests = 0;

// Reports nobody took: from a test, or from what ran between tests (suite
// set-up and tear-down, machines shared by a suite).
void flagLeft(const std::string& where) {
    auto left = platform::verifierTake();
    if (left.empty()) return;
    ++g_dirtyTests;
    std::fprintf(stderr, "[ VERIFIER ] %s left %zu report(s):\n", where.c_str(), left.size());
    for (auto& l : left) std::fprintf(stderr, "[ VERIFIER ]   %s\n", l.c_str());
}

class VerifierListener : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        flagLeft(std::string("what ran before ") + info.test_suite_name() + "." + info.name());
        platform::Scheduler::instance().reset();
    }
    void OnTestEnd(const testing::TestInfo& info) override {
        flagLeft(std::string(info.test_suite_name()) + "." + info.name());
    }
};

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new VerifierListener);
    int rc = RUN_ALL_TESTS();
    flagLeft("what ran after the last test");
    if (g_dirtyTests) {
        std::fprintf(stderr, "[ VERIFIER ] %d test(s) left verifier reports\n", g_dirtyTests);
        return 1;
    }
    return rc;
}
