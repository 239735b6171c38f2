// libFuzzer target: frames off the line into an X.75, LAPB or X.25 layer-2
// instance (x75_rx) in each of its states, on a freshly started soft stack
// with bulk buffers for V.42bis. The first input byte chooses the instance:
//   bits 0-1  B2 code: 5 (X.75), 1 (X.75 with the V.42bis trial, answering),
//             12 (X.75 V.42bis, calling), 7 (X.25 layer 2)
//   bit 2     modulo 8 (else 128)
//   bit 3     channel number 1 (else 0; code 7 always plays channel 0)
//   bits 4-6  the state the scripted prefix leads to: 0 disconnected,
//             1 establishing, 2 connected, 3 releasing, 4 frame rejected,
//             5 XID negotiation (5 and 7: as 1)
//   bit 7     modem link (x75_options bit 0, waiting for CTS)
// then the steps of fuzz_steps.h.
// At the end the instance is released and the stack stops: every message
// must be back in the pool and no timer may run.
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
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"
#include "tests/support/traced_machine.h"
#include "tests/l2/fuzz/fuzz_steps.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using l2fuzz::settle;

constexpr uint8_t kCodes[4] = {5, 1, 12, 7};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    auto stack = std::make_unique<softtest::SoftStack>();
    l2fuzz::configure();
    if (!softtest::softStackStart(stack.get())) __builtin_trap();
    init_bulk_buffers(2, 65536, 0, 0);
    softtest::SoftProvider* p = &stack->provider;
    const uint32_t freeAtStart = msg_free_count();
    const uint32_t timersAtStart = stimer_free_nodes();
    {
        const uint8_t code = kCodes[mode & 3];
        const bool mod8 = mode & 4;
        const uint8_t bch = (mode & 8) ? 1 : 0;
        const uint8_t state = uint8_t((mode >> 4) & 7);
        const uint8_t id = CREATEID(0);
        if (!BAssign(id, 16, bch, 2140, nullptr, nullptr, nullptr)) __builtin_trap();
        const uint8_t cfg[] = {9, 0x00, 0x04, 0, 0, uint8_t(mod8 ? 7 : 127), 7, 0, 0, uint8_t(mode >> 7)};
        softtest::DlUser u;
        if (!u.attachB(id, code, cfg)) __builtin_trap();
        softtest::SoftChannel* ch = softtest::softChannelOf(p, id);
        ch->on = true;
        std::function<void()> pass = [&] {
            stack_service(&stack->adapter, 1);
            softtest::softLineStep(p);
            ch->lineOut.clear();
        };
        auto frame = [&](std::vector<uint8_t> f) {
            softtest::softChannelReceive(p, id, f);
            pass();
        };
        pass();
        // The addresses: commands of this side and of the peer.
        const bool ch0 = bch == 0 || code == 7;
        const uint8_t ours = ch0 ? u.l2->addr_b : u.l2->addr_a;
        const uint8_t theirs = ch0 ? u.l2->addr_a : u.l2->addr_b;
        if (mode & 0x80) {
            softtest::softChannelIndicate(p, id, {4, 0, 0, 6, 0, 0, 0x40, 0x83, 0, 0});
            pass();
            settle(120);
        }
        if (state >= 1 && state != 5) {
            u.request(DL_ESTABLISH);
            pass();
        }
        if (state == 5) {
            if (code == 12) {
                u.request(DL_ESTABLISH);
                pass();
            } else {
                // The peer's XID: this side answers it.
                frame({theirs, 0xBF, 0x82, 0x80, 0x00});
            }
        }
        if (state >= 2 && state <= 4) {
            if (code == 12) frame({ours, 0xBF, 0x82, 0x80, 0x00}); // an XID answer without V.42bis
            frame({ours, 0x73});
        }
        if (state == 3) {
            u.request(DL_RELEASE);
            pass();
        }
        if (state == 4) {
            // An RR command with an N(R) nothing was sent for.
            if (mod8)
                frame({theirs, 0x61});
            else
                frame({theirs, 0x01, 0x06});
        }
        l2fuzz::runSteps(data, size, p, id, u, ch, pass);
        u.release();
        BRelease(id);
    }
    settle(40);
    if (msg_free_count() != freeAtStart) __builtin_trap();
    if (stimer_free_nodes() != timersAtStart) __builtin_trap();
    softtest::softStackStop(stack.get());
    env.forget();
    return 0;
}
