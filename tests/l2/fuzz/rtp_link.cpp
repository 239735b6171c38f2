// libFuzzer target: the receive path of a configured RTP layer 2 link on a
// DSP voice channel of a freshly started soft stack. The input starts with a
// payload configuration (a length byte, then its bytes after the leading
// 0x40), then steps, each one byte and what it needs:
//   0: a packet from the layer above: length byte, bytes
//   1: a DSP indication: length byte, bytes (time reports, digit reports
//      and any other)
//   2: a DSP time report of the current position, late when the next byte is odd
//   3: time passes: the number of 20 ms ticks in the next byte (at most 15),
//      the DSP reporting every tick
//   4: a coded frame of the DSP: length byte, bytes
//   5: a request from above (DL_CONTROL or DL_UNIT_DATA by the next byte's
//      bit 0): length byte, bytes
//   6: the channel's event bit
//   7: an RTCP report request
// At the end the link is released and the stack stops: every message must be
// back in the pool and no timer may run.
#include "l2/l2proto.h"
#include "l2/rtp.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "tests/support/dl_user.h"
#include "tests/support/dsp_voice.h"
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"
#include "tests/support/traced_machine.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void settle(uint64_t ms) {
    platform::Scheduler::instance().runFor(ms);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static TracedMachine env;
    if (size < 1) return 0;
    auto stack = std::make_unique<softtest::SoftStack>();
    std::memset(l2_attach_table, 0, sizeof l2_attach_table);
    l2_install_protocols();
    stack_config = StackConfig{};
    stack_config.dchannel_disabled = 1;
    l3_line_config = L3LineConfig{};
    nl_bindings = NlBindingTable{};
    RandomSeed(1);
    rtp_dsp_caps = RtpDspCaps{0x4000C11Du, RTP_DSP_CN | RTP_DSP_EVENTS};
    if (!softtest::softStackStart(stack.get())) __builtin_trap();
    init_bulk_buffers(2, 8192, 0, 0);
    softtest::SoftProvider* p = &stack->provider;
    const uint32_t freeAtStart = msg_free_count();
    const uint32_t timersAtStart = stimer_free_nodes();
    {
        uint8_t id = CREATEID(0);
        if (!BAssign(id, 16, 1, 2140, nullptr, nullptr, nullptr)) __builtin_trap();
        softtest::DspVoice dsp(p, id);
        softtest::DlUser u;
        // UDP in front of the RTP header both ways.
        const uint8_t nlc[] = {17, 1, 0, 1, 0, 0, 0, 0, 0, 8, 0x13, 0x8C, 0x13, 0x8E, 0, 0, 0, 0};
        u.l2 = B2Assign(id, &u.queue, softtest::DlUser::callback, &u, 13, nullptr, 1,
                        data[0] & 0x80 ? const_cast<uint8_t*>(nlc) : nullptr);
        if (!u.l2) __builtin_trap();
        auto pass = [&] {
            stack_service(&stack->adapter, 1);
            dsp.collect();
        };
        dsp.switchOn();
        pass();
        size_t pos = 0;
        const size_t cfgLen = data[pos++] & 0x7F;
        const size_t n0 = cfgLen < size - pos ? cfgLen : size - pos;
        std::vector<uint8_t> cfg = {0x40};
        cfg.insert(cfg.end(), data + pos, data + pos + n0);
        pos += n0;
        u.request(DL_CONTROL, cfg);
        pass();
        auto bytes = [&]() {
            const uint8_t len = pos < size ? data[pos++] : 0;
            const size_t n = len < size - pos ? len : size - pos;
            std::vector<uint8_t> v(data + pos, data + pos + n);
            pos += n;
            return v;
        };
        while (pos < size) {
            const uint8_t op = data[pos++] & 7;
            switch (op) {
            case 0: u.request(DL_DATA, bytes()); break;
            case 1: softtest::softChannelIndicate(p, id, bytes()); break;
            case 2:
                if (pos < size && (data[pos++] & 1)) dsp.late();
                else dsp.timeReport();
                break;
            case 3: {
                const uint8_t ticks = pos < size ? uint8_t(data[pos++] & 15) : 1;
                for (uint8_t i = 0; i < ticks; ++i) {
                    dsp.timeReport();
                    settle(20);
                    dsp.collect();
                }
                break;
            }
            case 4: softtest::softChannelReceive(p, id, bytes()); break;
            case 5: {
                const uint8_t code = pos < size && (data[pos++] & 1) ? DL_UNIT_DATA : DL_CONTROL;
                u.request(code, bytes());
                break;
            }
            case 6: dsp.switchOn(); break;
            default: u.request(DL_UNIT_DATA, {1}); break;
            }
            pass();
        }
        u.release();
        BRelease(id);
    }
    settle(40);
    if (msg_free_count() != freeAtStart) __builtin_trap();
    if (stimer_free_nodes() != timersAtStart) __builtin_trap();
    rtp_dsp_caps = RtpDspCaps{};
    softtest::softStackStop(stack.get());
    env.forget();
    return 0;
}
