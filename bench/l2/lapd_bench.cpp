// I frames per second through two LAPD instances back to back on the
// software channel provider: the D-channel link of a user (TEI 0) and a
// B-channel LAPD instance as its network side, window 7, 260-octet
// information fields, no loss. Each iteration carries 100 frames from the
// user to the network side and checks what arrived. Beside it, when built
// with libosmo-abis, two of its LAPD instances (user and network side, ISDN
// profile) doing the same.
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
#include "bench/l2/bench_stack.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#ifdef TELBRIX_HAVE_OSMO_ABIS
extern "C" {
#include <osmocom/abis/lapd.h>
#include <osmocom/core/logging.h>
#include <osmocom/core/msgb.h>
#include <osmocom/gsm/lapd_core.h>
}
#endif

namespace {

constexpr int kFrames = 100; // queued at once: 100 x 9 chunks fit the pool
constexpr uint16_t kInfo = 260;

// Setup, link establishment and teardown stay outside the timed loop. Once the stack is up, a
// failure sets the error and still runs through the releases and the stop at the end; only a stack
// that did not start returns early, as nothing is attached then.
void lapdBackToBack(benchmark::State& state) {
    // Locals are destroyed in reverse order: the stack goes first, then the scope, then the
    // machine. Keep this order of declaration, or the stack would outlive the machine it runs on.
    platform::Machine machine("bench");
    platform::MachineScope scope(&machine);
    auto stack = bench::startL2Stack();
    if (!stack) {
        bench::fail(state, "the stack did not start");
        return;
    }
    {
        const uint8_t d = l2_line_d_id(0);
        const uint8_t b = CREATEID(0);
        // Both users live in the inner block so that they are gone before stopL2Stack runs.
        softtest::DlUser user, net;
        BAssign(b, 16, 1, 2140, nullptr, nullptr, nullptr);
        // Joining makes the two channels each other's far end; both must also be switched on
        // before the link is requested.
        softtest::softChannelJoin(&stack->provider, d, b);
        softtest::softChannelOf(&stack->provider, d)->on = true;
        softtest::softChannelOf(&stack->provider, b)->on = true;
        // The last value and the last argument of attachD below are the same 7, the window of the
        // link. Change them together, or the two ends no longer match.
        const uint8_t cfg[] = {4, 0x00, 0x01, 127, 7};
        user.attachD(0, 0x01, 7);
        net.attachB(b, 6, cfg);
        // One service pass of the adapter. The waiting loops below are bounded in passes, not in
        // time.
        auto pass = [&] { stack_service(&stack->adapter, 1); };
        user.request(DL_ESTABLISH);
        // Twenty passes are the limit for coming up, and the loop ends as soon as both sides are
        // established. The states are tested again afterwards because the loop may also have ended
        // at its limit.
        for (int i = 0; i < 20 && (user.l2->state != LAPD_ESTABLISHED || net.l2->state != LAPD_ESTABLISHED); ++i)
            pass();
        if (user.l2->state != LAPD_ESTABLISHED || net.l2->state != LAPD_ESTABLISHED) {
            bench::fail(state, "the link did not come up");
        } else {
            std::vector<uint8_t> info(kInfo);
            for (auto _ : state) {
                // Frames of the previous iteration must go, or the count would already stand at
                // 100 and the wait below would end before anything new arrived.
                net.got.clear();
                for (int i = 0; i < kFrames; ++i) {
                    // The first octet numbers the frames 0 to 99. The number is one octet, so
                    // beyond 256 frames it would repeat within a batch.
                    info[0] = uint8_t(i);
                    user.request(DL_DATA, info);
                }
                // The limit turns a lost frame into a failed check instead of an endless loop.
                for (int i = 0; i < 100000 && net.count(DL_DATA) < kFrames; ++i) pass();
                // The last frame can be delivered while its acknowledgement is still under way.
                // Waiting for `outstanding` to reach 0 lets the next iteration start with nothing
                // unacknowledged.
                for (int i = 0; i < 100 && user.l2->outstanding; ++i) pass();
                // The count is tested first, so got.back() is not reached when nothing arrived.
                // Content is checked on the last entry alone: 260 octets, the first of them 99.
                if (net.count(DL_DATA) != kFrames || net.got.back().data.size() != kInfo ||
                    net.got.back().data[0] != uint8_t(kFrames - 1) || user.l2->outstanding != 0) {
                    bench::fail(state, "frames lost or changed");
                    break;
                }
            }
            state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
        }
        // Users and channel are released while the stack still runs; it is stopped only after this
        // block.
        user.release();
        net.release();
        BRelease(b);
    }
    bench::stopL2Stack(stack.get());
}
BENCHMARK(lapdBackToBack)->Unit(benchmark::kMillisecond);

#ifdef TELBRIX_HAVE_OSMO_ABIS
// One side of the libosmo-abis pair: its frames wait in `out` for the other.
struct OsmoSide {
    // Queueing keeps one instance from being called from inside the other's transmit callback;
    // deliver() empties the queue later.
    std::deque<std::vector<uint8_t>> out;
    int established = 0;
    int received = 0;
    // Length and first octet are overwritten by each data frame, so after a batch they describe
    // the last one.
    size_t lastLength = 0;
    uint8_t lastFirst = 0;
    // The callback owns the message: it keeps a copy of the octets and frees the original.
    static void tx(struct msgb* msg, void* ctx) {
        static_cast<OsmoSide*>(ctx)->out.emplace_back(msg->data, msg->data + msg->len);
        msgb_free(msg);
    }
    // Establishment and data are counted here, other primitives are ignored. The message is freed
    // whatever the primitive was, and there may be none.
    static void rx(struct osmo_dlsap_prim* odp, uint8_t, uint8_t, void* ctx) {
        auto* s = static_cast<OsmoSide*>(ctx);
        struct msgb* msg = odp->oph.msg;
        if (odp->oph.primitive == PRIM_DL_EST) ++s->established;
        if (odp->oph.primitive == PRIM_DL_DATA && msg && msgb_l3(msg)) {
            ++s->received;
            s->lastLength = msgb_l3len(msg);
            s->lastFirst = static_cast<const uint8_t*>(msgb_l3(msg))[0];
        }
        if (msg) msgb_free(msg);
    }
};

// Moves frames one way until the queue is empty. What `to` sends in reply lands in its own side's
// queue, so an exchange takes a second call with the sides swapped.
void deliver(OsmoSide& from, struct lapd_instance* to) {
    while (!from.out.empty()) {
        std::vector<uint8_t> f = std::move(from.out.front());
        from.out.pop_front();
        // The 64 octets of headroom come out of the 512, leaving 448 for the frame: enough for 260
        // octets of information and the LAPD header.
        struct msgb* msg = msgb_alloc_headroom(512, 64, "bench");
        std::memcpy(msgb_put(msg, uint16_t(f.size())), f.data(), f.size());
        // msgb_put does not set the layer-2 pointer, so it is set here before the frame is handed
        // to lapd_receive.
        msg->l2h = msg->data;
        int error = 0;
        lapd_receive(to, msg, &error);
    }
}

void osmoBackToBack(benchmark::State& state) {
    // Logging without targets: libosmocore prints nothing.
    static const struct log_info quiet = {};
    // The library may call a benchmark function several times; a static initializer runs log_init
    // just once.
    static const int logging = log_init(&quiet, nullptr);
    (void)logging;
    OsmoSide user, net;
    // Each instance gets its side as the context of both callbacks, so the sides must outlive the
    // instances. The first argument makes this one the user and the next one the network side.
    struct lapd_instance* lu = lapd_instance_alloc2(0, OsmoSide::tx, &user, OsmoSide::rx, &user, &lapd_profile_isdn, "u");
    struct lapd_instance* ln = lapd_instance_alloc2(1, OsmoSide::tx, &net, OsmoSide::rx, &net, &lapd_profile_isdn, "n");
    lapd_sap_start(lu, 0, 0);
    lapd_sap_start(ln, 0, 0);
    for (int i = 0; i < 20 && !(user.established && net.established); ++i) {
        deliver(user, ln);
        deliver(net, lu);
    }
    if (!(user.established && net.established)) {
        bench::fail(state, "the libosmo-abis link did not come up");
    } else {
        std::vector<uint8_t> info(kInfo);
        for (auto _ : state) {
            net.received = 0;
            for (int i = 0; i < kFrames; ++i) {
                info[0] = uint8_t(i);
                // Every frame needs a message of its own, as lapd_transmit takes it over.
                struct msgb* msg = msgb_alloc_headroom(512, 64, "bench");
                std::memcpy(msgb_put(msg, kInfo), info.data(), kInfo);
                lapd_transmit(lu, 0, 0, msg);
            }
            for (int i = 0; i < 100000 && net.received < kFrames; ++i) {
                deliver(user, ln);
                deliver(net, lu);
            }
            // One more exchange after the last frame arrived carries over what the user sent
            // meanwhile and the answers to it, so that they do not fall into the next iteration.
            deliver(user, ln);
            deliver(net, lu);
            if (net.received != kFrames || net.lastLength != kInfo || net.lastFirst != uint8_t(kFrames - 1)) {
                bench::fail(state, "libosmo-abis frames lost or changed");
                break;
            }
        }
        state.SetItemsProcessed(int64_t(state.iterations()) * kFrames);
    }
    // Reached after a failure as well; the instances go before the two sides their callbacks point
    // to.
    lapd_instance_free(lu);
    lapd_instance_free(ln);
}
BENCHMARK(osmoBackToBack)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
