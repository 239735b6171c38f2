// Fixtures of the soft stack's tests: one machine with its maintenance
// driver and every trace class on (SysTest), the message pool set up, and,
// for the stack tests, a started soft stack over the software provider with
// the raw layer-2 protocol in the attach table.
#pragma once

#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/msg.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "tests/support/raw_l2.h"
#include "tests/support/soft_stack.h"
#include "tests/sys/sys_fixture.h"

#include <cstring>
#include <vector>

// Untyped lines (dbgMaintEntry) whose text contains `text`.
inline int countLines(const std::vector<platform::Qalvern::Record>& recs, const std::string& text) {
    int n = 0;
    for (auto& r : recs)
        if (r.text().find(text) != std::string::npos) ++n;
    return n;
}

// The message pool alone, on pool memory of the machine.
class MsgPoolTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        std::memset(&adapter_, 0, sizeof adapter_);
        passive_hw = PassiveHw{};
        passive_hw.adapter = &adapter_;
        ASSERT_EQ(GetBuffers(&adapter_), 1);
        InitMsgPool();
    }
    void TearDown() override {
        veskFreeBuffers(&adapter_);
        veskFreeMemory(&adapter_);
        passive_hw = PassiveHw{};
        SysTest::TearDown();
    }
    PassiveAdapter adapter_;
};

// A started soft stack.
class StackTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        std::memset(l2_attach_table, 0, sizeof l2_attach_table);
        softtest::rawL2Install(3);
        softtest::rawL2Install(6);
        stack_config = StackConfig{};
        nl_bindings = NlBindingTable{};
        stack_ = std::make_unique<softtest::SoftStack>();
        ASSERT_TRUE(softtest::softStackStart(stack_.get()));
    }
    void TearDown() override {
        softtest::softStackStop(stack_.get());
        stack_.reset();
        std::memset(l2_attach_table, 0, sizeof l2_attach_table);
        SysTest::TearDown();
    }
    softtest::SoftProvider& provider() { return stack_->provider; }
    PassiveAdapter* adapter() { return &stack_->adapter; }
    // Lets the zero-delay timer and the tick run what is due.
    void settle(uint64_t ms = 0) { platform::Scheduler::instance().runFor(ms); }
    std::unique_ptr<softtest::SoftStack> stack_;
};
