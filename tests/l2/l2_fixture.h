// Fixture of the layer-2 protocol tests: a soft stack started over the
// software channel provider with the protocols of l2/ in the attach table,
// the layer-3 placeholder's own data link left out (a DlUser takes its place),
// a seeded random source, and helpers to play the peer on the D channel.
#pragma once

#include "l2/l2proto.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "tests/support/dl_user.h"
#include "tests/support/l2_stack.h"
#include "tests/support/soft_stack.h"
#include "tests/sys/sys_fixture.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The seeded generator that decides which frames the line loses.
struct Lcg {
    uint32_t state;
    uint32_t next() {
        state = state * 1103515245u + 12345u;
        return (state >> 16) & 0x7FFF;
    }
};

class L2ProtoTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        softtest::configureL2Stack();
        RandomSeed(0x5eed);
        stack_ = std::make_unique<softtest::SoftStack>();
        ASSERT_TRUE(softtest::softStackStart(stack_.get()));
        d_ = l2_line_d_id(0);
        freeAtStart_ = msg_free_count();
        timersAtStart_ = stimer_free_nodes();
    }
    void TearDown() override {
        softtest::softStackStop(stack_.get());
        stack_.reset();
        std::memset(l2_attach_table, 0, sizeof l2_attach_table);
        bch_ulaw = 0;
        SysTest::TearDown();
    }

    softtest::SoftProvider& provider() { return stack_->provider; }
    softtest::SoftChannel* channel(uint8_t id) { return softtest::softChannelOf(&provider(), id); }
    // One pass of the stack (no time passes).
    void pass(int n = 1) {
        for (int i = 0; i < n; ++i) stack_service(&stack_->adapter, 1);
    }
    // Lets virtual time run (the tick runs the stack every 20 ms).
    void settle(uint64_t ms) { platform::Scheduler::instance().runFor(ms); }

    // Layer 1 of a resource up or down (down with the deactivation event).
    void layer1(uint8_t id, bool up) {
        softtest::SoftChannel* c = channel(id);
        c->on = up;
        if (!up) c->events |= BCH_DEACT;
    }
    // A B-channel resource for B2Assign.
    uint8_t newResource(uint8_t bchannel) {
        uint8_t id = CREATEID(0);
        EXPECT_TRUE(BAssign(id, 16, bchannel, 2140, nullptr, nullptr, nullptr));
        return id;
    }

    // The peer on an unjoined resource: frames in, frames out.
    void receive(uint8_t id, const Bytes& frame) { softtest::softChannelReceive(&provider(), id, frame); }
    Bytes frame(const Bytes& b) { return b; }
    std::vector<Bytes> sent(uint8_t id) {
        softtest::softLineStep(&provider());
        softtest::SoftChannel* c = channel(id);
        std::vector<Bytes> out = std::move(c->lineOut);
        c->lineOut.clear();
        return out;
    }

    // The letters of the MDL error records written so far.
    std::string mdlErrors() {
        std::string s;
        for (auto& r : records()) {
            if (r.classNo() != 5 || r.data.size() < 4) continue;
            if ((r.data[0] | r.data[1] << 8) == kTraceMdlError) s += char(r.data[2]);
        }
        return s;
    }

    std::unique_ptr<softtest::SoftStack> stack_;
    uint8_t d_ = 0;
    uint32_t freeAtStart_ = 0;
    uint32_t timersAtStart_ = 0;
};
