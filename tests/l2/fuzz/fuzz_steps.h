// The part the layer-2 fuzz targets share: a stack configuration for a
// fresh start with the protocols of l2/ and no D-channel layer 3, and the
// interpreter of the input's steps after the target's own first byte:
//   0: a frame from the line: length byte, bytes (as a provider indication
//      when the length byte has bit 7)
//   1: a request from above: primitive byte, length byte, bytes
//   2: time passes: the number of 20 ms ticks in the next byte
//   3: layer 1 goes down (odd next byte) or up
#pragma once

#include "l2/l2proto.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "tests/support/dl_user.h"
#include "tests/support/l2_stack.h"
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"

#include "softstack/entity.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"

#include "platform/machine.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace l2fuzz {

inline void settle(uint64_t ms) {
    platform::Scheduler::instance().runFor(ms);
}

// The stack's configuration before softStackStart.
inline void configure() {
    softtest::configureL2Stack();
    RandomSeed(1);
}

// Runs the steps of data[1..size) against the instance of `u` on resource
// `id`; `pass` runs the stack once.
inline void runSteps(const uint8_t* data, size_t size, softtest::SoftProvider* p, uint8_t id, softtest::DlUser& u,
                     softtest::SoftChannel* ch, const std::function<void()>& pass) {
    size_t pos = 1;
    while (pos < size) {
        const uint8_t op = data[pos++] & 3;
        if (op == 0 && pos < size) {
            const uint8_t len = data[pos++];
            const size_t n = (len & 0x7F) < size - pos ? (len & 0x7F) : size - pos;
            std::vector<uint8_t> f(data + pos, data + pos + n);
            pos += n;
            if (len & 0x80)
                softtest::softChannelIndicate(p, id, f);
            else
                softtest::softChannelReceive(p, id, f);
            pass();
        } else if (op == 1 && pos + 1 < size) {
            const uint8_t code = data[pos], len = data[pos + 1];
            pos += 2;
            const size_t n = len < size - pos ? len : size - pos;
            u.request(uint16_t(code & 0x4F), std::vector<uint8_t>(data + pos, data + pos + n));
            pos += n;
            pass();
        } else if (op == 2 && pos < size) {
            settle(uint64_t(data[pos++]) * 20);
        } else if (op == 3 && pos < size) {
            const bool down = data[pos++] & 1;
            ch->on = !down;
            if (down) ch->events |= BCH_DEACT;
            pass();
        }
        softtest::softLineStep(p);
        ch->lineOut.clear();
    }
}

// One B-channel instance of `code` with configuration `cfg` on a freshly
// started stack (bulk buffers for V.42bis) on channel number `bch`: `prefix`
// leads it to a state (its `frame` sends a frame from the line, `pass` runs
// the stack once), then the input's steps run. At the end the instance is
// released and the stack stops: every message must be back in the pool and
// no timer may run.
struct Link {
    softtest::SoftProvider* provider;
    uint8_t id;
    softtest::DlUser& user;
    std::function<void()> pass;
    void frame(const std::vector<uint8_t>& f) {
        softtest::softChannelReceive(provider, id, f);
        pass();
    }
};
inline void runLink(const uint8_t* data, size_t size, uint8_t code, const uint8_t* cfg, uint8_t bch,
                    const std::function<void(Link&)>& prefix) {
    auto stack = std::make_unique<softtest::SoftStack>();
    configure();
    if (!softtest::softStackStart(stack.get())) __builtin_trap();
    init_bulk_buffers(2, 65536, 0, 0);
    softtest::SoftProvider* p = &stack->provider;
    const uint32_t freeAtStart = msg_free_count();
    const uint32_t timersAtStart = stimer_free_nodes();
    {
        const uint8_t id = CREATEID(0);
        if (!BAssign(id, 16, bch, 2140, nullptr, nullptr, nullptr)) __builtin_trap();
        softtest::DlUser u;
        if (!u.attachB(id, code, cfg)) __builtin_trap();
        softtest::SoftChannel* ch = softtest::softChannelOf(p, id);
        ch->on = true;
        Link link{p, id, u, [&] {
                      stack_service(&stack->adapter, 1);
                      softtest::softLineStep(p);
                      ch->lineOut.clear();
                  }};
        link.pass();
        prefix(link);
        runSteps(data, size, p, id, u, ch, link.pass);
        u.release();
        BRelease(id);
    }
    settle(40);
    if (msg_free_count() != freeAtStart) __builtin_trap();
    if (stimer_free_nodes() != timersAtStart) __builtin_trap();
    softtest::softStackStop(stack.get());
}

} // namespace l2fuzz
