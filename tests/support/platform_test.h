// Fixture for tests that drive code through one simulated machine: the
// machine is entered for the test body and every verifier report, including
// those the machine gives when it goes, must be taken by the test itself.
#pragma once

#include "platform/machine.h"

#include <gtest/gtest.h>

#include <memory>

class PlatformTest : public testing::Test {
protected:
    void SetUp() override {
        machine_ = std::make_unique<platform::Machine>("m0");
        scope_ = std::make_unique<platform::MachineScope>(machine_.get());
    }
    // The machine goes first: what the test's code still holds (pool, shared
    // memory, queued work, pending IRPs, connected interrupts, packet pools)
    // is reported then, and every report left fails the test.
    void TearDown() override {
        scope_.reset();
        machine_.reset();
        platform::Scheduler::instance().reset();
        auto left = platform::verifierTake();
        for (auto& l : left) ADD_FAILURE() << "verifier: " << l;
    }
    platform::Machine& machine() { return *machine_; }
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<platform::MachineScope> scope_;
};
