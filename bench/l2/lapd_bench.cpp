// I frames per second through two LAPD instances back to back on the
// software channel provider: the D-channel link of a user (TEI 0) and a
// B-channel LAPD instance as its network side, window 7, 260-octet
// information fields, no loss. Each iteration carries 100 frames from the
// user to the network side and checks what arrived.
#include "l2/l2proto.h"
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

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kFrames = 100; // queued at once: 100 x 9 chunks fit the pool
constexpr uint16_t kInfo = 260;

void lapdBackToBack(benchmark::State& state) {
    platform::Machine machine("bench");
    platform::MachineScope scope(&machine);
    std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
    dbgDriverHandle.interfaceVersion = 1;
    dbgCurrentHandle = &dbgDriverHandle;
    dbgMaintEntry = dbgNullRegister;
    std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    std::memset(l2_attach_table, 0, sizeof l2_attach_table);
    l2_install_protocols();
    stack_config = StackConfig{};
    stack_config.dchannel_disabled = 1;
    l3_line_config = L3LineConfig{};
    nl_bindings = NlBindingTable{};
    auto stack = std::make_unique<softtest::SoftStack>();
    if (!softtest::softStackStart(stack.get())) {
        bench::fail(state, "the stack did not start");
        return;
    }
    {
        const uint8_t d = l2_line_d_id(0);
        const uint8_t b = CREATEID(0);
        softtest::DlUser user, net;
        BAssign(b, 16, 1, 2140, nullptr, nullptr, nullptr);
        softtest::softChannelJoin(&stack->provider, d, b);
        softtest::softChannelOf(&stack->provider, d)->on = true;
        softtest::softChannelOf(&stack->provider, b)->on = true;
        const uint8_t cfg[] = {4, 0x00, 0x01, 127, 7};
        user.attachD(0, 0x01, 7);
        net.attachB(b, 6, cfg);
        auto pass = [&] { stack_service(&stack->adapter, 1); };
        user.request(DL_ESTABLISH);
        for (int i = 0; i < 20 && (user.l2->state != LAPD_ESTABLISHED || net.l2->state != LAPD_ESTABLISHED); ++i)
            pass();
        if (user.l2->state != LAPD_ESTABLISHED || net.l2->state != LAPD_ESTABLISHED) {
            bench::fail(state, "the link did not come up");
        } else {
            std::vector<uint8_t> info(kInfo);
            for (auto _ : state) {
                net.got.clear();
                for (int i = 0; i < kFrames; ++i) {
                    info[0] = uint8_t(i);
                    user.request(DL_DATA, info);
                }
                for (int i = 0; i < 100000 && net.count(DL_DATA) < kFrames; ++i) pass();
                for (int i = 0; i < 100 && user.l2->outstanding; ++i) pass();
                if (net.count(DL_DATA) != kFrames || net.got.back().data.size() != kInfo ||
                    net.got.back().data[0] != uint8_t(kFrames - 1) || user.l2->outstanding != 0) {
                    bench::fail(state, "frames lost or changed");
                    break;
                }
            }
            state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
        }
        user.release();
        net.release();
        BRelease(b);
    }
    softtest::softStackStop(stack.get());
    platform::Scheduler::instance().reset();
    platform::verifierTake();
}
BENCHMARK(lapdBackToBack)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
