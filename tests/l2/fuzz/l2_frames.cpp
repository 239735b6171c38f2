// libFuzzer target: frames off the line into a LAPD or a transparent layer-2
// instance of a freshly started soft stack. The first input byte chooses the
// instance:
//   bit 0  LAPD on the D channel of a network line (else a user line)
//   bit 1  LAPD on a B channel (B2 code 6) instead of the D channel
//   bit 2  modulo 8 (else 128)
//   bit 3  transparent layer 2 (B2 code 3) instead of LAPD
//   bit 4  automatic TEI (D channel)
//   bits 5-7  the LAPD state the scripted prefix leads to (0 to 4)
// then steps, each one byte and what it needs:
//   0: a frame from the line: length byte, bytes (as a provider indication
//      when the length byte has bit 7)
//   1: a request from above: primitive byte, length byte, bytes
//   2: time passes: the number of 20 ms ticks in the next byte
//   3: layer 1 goes down (odd next byte) or up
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

using l2fuzz::settle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    auto stack = std::make_unique<softtest::SoftStack>();
    l2fuzz::configure();
    l3_line_config.network_side = mode & 1;
    l3_line_config.tei_count = 2;
    if (!softtest::softStackStart(stack.get())) __builtin_trap();
    softtest::SoftProvider* p = &stack->provider;
    const uint32_t freeAtStart = msg_free_count();
    const uint32_t timersAtStart = stimer_free_nodes();
    {
        uint8_t id = l2_line_d_id(0);
        softtest::DlUser u;
        const bool bChannel = (mode & 0x0A) != 0;
        if (bChannel) {
            id = CREATEID(0);
            if (!BAssign(id, 16, 1, 2140, nullptr, nullptr, nullptr)) __builtin_trap();
            const uint8_t cfg[] = {4, 0x00, 0x01, uint8_t(mode & 4 ? 7 : 127), 7};
            if (!u.attachB(id, (mode & 8) ? 3 : 6, cfg)) __builtin_trap();
        } else {
            if (!u.attachD(0, (mode & 0x10) ? 0 : 0x01)) __builtin_trap();
            if (mode & 4) u.l2->modulo = 7;
        }
        softtest::SoftChannel* ch = softtest::softChannelOf(p, id);
        ch->on = true;
        auto pass = [&] { stack_service(&stack->adapter, 1); };
        pass();
        // The prefix towards the chosen state, with the peer's C/R.
        const uint8_t state = uint8_t(mode >> 5);
        const uint8_t peerResp = lapd_network_side(u.l2) ? 0x02 : 0;
        if (state >= 2) {
            u.request(DL_ESTABLISH);
            pass();
        }
        if (state >= 3) {
            softtest::softChannelReceive(p, id, {uint8_t(u.l2->addr_a | peerResp), u.l2->addr_b, 0x73});
            pass();
        }
        if (state >= 4) {
            u.request(DL_RELEASE);
            pass();
        }
        l2fuzz::runSteps(data, size, p, id, u, ch, pass);
        u.release();
        if (bChannel) BRelease(id);
    }
    settle(40);
    if (msg_free_count() != freeAtStart) __builtin_trap();
    if (stimer_free_nodes() != timersAtStart) __builtin_trap();
    softtest::softStackStop(stack.get());
    env.forget();
    return 0;
}
