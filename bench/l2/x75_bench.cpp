// I frames per second through two X.75 instances back to back on the
// software channel provider, modulo 8, window 7, 260-octet information fields
// of text, no loss: plain (B2 code 5 on both sides) and with V.42bis (the
// caller B2 12 negotiates it by XID with an answerer of B2 1; every frame is
// compressed by itself). Each iteration carries 100 frames from the caller
// to the answerer and checks what arrived. Beside them, in the same run, the
// links no public peer implements: an SDLC primary and secondary (B2 4, the
// turn passed by P/F) and V.120 (B2 8 plain, B2 15 with V.42bis in stream
// form; each message a header octet and 259 data octets, so one I frame).
#include "l2/l2proto.h"
#include "l2/v42bis.h"
#include "l3/l3.h"
#include "nl/nl.h"
#include "platform/machine.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "tests/support/dl_user.h"
#include "tests/support/soft_channel.h"
#include "tests/support/soft_stack.h"

#include "bench/bench_check.h"
#include "bench/l2/bench_stack.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kFrames = 100;
constexpr uint16_t kInfo = 260;

// Text of the kind a terminal session carries, one frame's worth per index.
std::vector<uint8_t> textFrame(int i) {
    static const char* words[] = {"channel ", "frame ", "the ", "link ", "adapter ", "of ", "data ", "and "};
    std::vector<uint8_t> f;
    uint32_t s = uint32_t(i) * 2654435761u + 1;
    while (f.size() < kInfo) {
        s = s * 1103515245u + 12345u;
        const char* w = words[(s >> 16) & 7];
        f.insert(f.end(), w, w + std::strlen(w));
    }
    f.resize(kInfo);
    return f;
}

// The data octets that arrived at `u` (V.120: after each message's header octet).
uint64_t arrived(const softtest::DlUser& u, uint8_t header) {
    uint64_t n = 0;
    for (const auto& g : u.got)
        if (g.code == DL_DATA) n += g.data.size() - (header && !g.data.empty() ? 1 : 0);
    return n;
}

void x75BackToBack(benchmark::State& state, uint8_t callerCode, uint8_t answererCode, bool compressed,
                   uint8_t connected = X75_CONNECTED, uint8_t header = 0) {
    platform::Machine machine("bench");
    platform::MachineScope scope(&machine);
    auto stack = bench::startL2Stack();
    if (!stack) {
        bench::fail(state, "the stack did not start");
        return;
    }
    init_bulk_buffers(2, 65536, 0, 0);
    {
        const uint8_t a = CREATEID(0);
        const uint8_t b = CREATEID(0);
        BAssign(a, 16, 0, 2140, nullptr, nullptr, nullptr);
        BAssign(b, 16, 1, 2140, nullptr, nullptr, nullptr);
        softtest::softChannelJoin(&stack->provider, a, b);
        softtest::softChannelOf(&stack->provider, a)->on = true;
        softtest::softChannelOf(&stack->provider, b)->on = true;
        softtest::DlUser caller, answerer;
        caller.attachB(a, callerCode);
        answerer.attachB(b, answererCode);
        auto pass = [&] { stack_service(&stack->adapter, 1); };
        caller.request(DL_ESTABLISH);
        for (int i = 0; i < 500 && (caller.l2->state != connected || answerer.l2->state != connected); ++i) {
            pass();
            // SDLC starts its commands by timer; a V.120 answerer without
            // data ends the XID negotiation at its third timeout.
            platform::Scheduler::instance().runFor(20);
        }
        const bool v42bis = l2_v42bis_link(caller.l2)->v42bis && l2_v42bis_link(answerer.l2)->v42bis;
        if (caller.l2->state != connected || answerer.l2->state != connected) {
            bench::fail(state, "the link did not come up");
        } else if (v42bis != compressed) {
            bench::fail(state, compressed ? "V.42bis was not negotiated" : "V.42bis is on");
        } else {
            std::vector<std::vector<uint8_t>> frames;
            for (int i = 0; i < kFrames; ++i) {
                frames.push_back(textFrame(i));
                if (header) {
                    // The header octet first; the message stays one I frame.
                    frames.back().pop_back();
                    frames.back().insert(frames.back().begin(), header);
                }
            }
            const uint64_t want = uint64_t(kFrames) * (kInfo - (header ? 1 : 0));
            uint64_t onLine = 0;
            stack->provider.tap = [&](uint8_t from, const std::vector<uint8_t>& f) {
                if (from == a) onLine += f.size();
            };
            for (auto _ : state) {
                answerer.got.clear();
                for (int i = 0; i < kFrames; ++i) caller.request(DL_DATA, frames[size_t(i)]);
                for (int i = 0; i < 100000 && arrived(answerer, header) < want; ++i) {
                    pass();
                    // The turn timer (SDLC) and the flush timer (V.120) run on time.
                    if (i % 8 == 7) platform::Scheduler::instance().runFor(20);
                }
                for (int i = 0; i < 100 && caller.l2->outstanding; ++i) {
                    pass();
                    platform::Scheduler::instance().runFor(20);
                }
                const bool same = header ? arrived(answerer, header) == want : answerer.count(DL_DATA) == kFrames &&
                                                                                  answerer.got.back().data == frames.back();
                if (!same || caller.l2->outstanding != 0) {
                    bench::fail(state, "frames lost or changed");
                    break;
                }
            }
            stack->provider.tap = nullptr;
            state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
            state.SetBytesProcessed(int64_t(state.iterations()) * kFrames * kInfo);
            if (state.iterations())
                state.counters["line/info"] = double(onLine) / (double(state.iterations()) * kFrames * kInfo);
        }
        caller.release();
        answerer.release();
        BRelease(a);
        BRelease(b);
    }
    bench::stopL2Stack(stack.get());
}

void x75Plain(benchmark::State& state) {
    x75BackToBack(state, 5, 5, false);
}
void x75V42bis(benchmark::State& state) {
    x75BackToBack(state, 12, 1, true);
}
void sdlcPrimarySecondary(benchmark::State& state) {
    x75BackToBack(state, 4, 4, false, SDLC_CONNECTED);
}
void v120Plain(benchmark::State& state) {
    x75BackToBack(state, 8, 8, false, V120_CONNECTED, 0x83);
}
void v120V42bis(benchmark::State& state) {
    x75BackToBack(state, 15, 15, true, V120_CONNECTED, 0x83);
}
BENCHMARK(x75Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(x75V42bis)->Unit(benchmark::kMillisecond);
BENCHMARK(sdlcPrimarySecondary)->Unit(benchmark::kMillisecond);
BENCHMARK(v120Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(v120V42bis)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
