// One controller's traffic three ways: a network entity sends data requests
// and takes data indications of the same length
//   - through the DMA rings (VIDI): the adapter layer's ring exchange, the
//     card's DMA front and a controller model behind it;
//   - through shared memory: the adapter layer's shared-memory exchange, the
//     card's shared memory and the same controller model behind it;
//   - on a bare controller model, the entity on its request function;
// and reports frames per second and host nanoseconds per byte. A request
// that does not reach the controller whole, or an indication that does not
// arrive whole, fails the run. Frames of 20 bytes travel inside a ring
// entry, frames of 1200 bytes in a page.
#include "bench/bench_check.h"

#include "platform/machine.h"
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/shm_card.h"
#include "sim/vidi_card.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/slots.h"
#include "xdi/io_adapter.h"
#include "xdi/vidi.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kPages = 106;
constexpr int kStepLimitMs = 200; // virtual time one frame may take

// The network entity of the benchmark's IDI user.
struct NetUser {
    ENTITY e{};
    int rcs = 0;
    uint8_t lastRc = 0;
    int inds = 0;
    std::vector<uint8_t> lastInd;
    uint8_t rx[4096] = {};
    IdiBuffer rbuf{};
    IdiBuffer xbuf{};
    std::vector<uint8_t> tx;
};
NetUser* g_user = nullptr;

void userCallback(ENTITY* e) {
    NetUser* u = g_user;
    if (!u || e != &u->e) return;
    if (e->RState == IDI_RSTATE_RC) {
        ++u->rcs;
        u->lastRc = e->Rc;
        return;
    }
    if (e->RState == IDI_RSTATE_COPIED) {
        ++u->inds;
        u->lastInd.assign(u->rx, u->rx + u->rbuf.length);
        return;
    }
    // Look-ahead: one buffer for the whole indication.
    u->rbuf = IdiBuffer{uint16_t(sizeof u->rx), {}, u->rx};
    e->RBufs = &u->rbuf;
    e->RNum = 1;
    e->RNR = 0;
}

enum class Path { Vidi, SharedMemory, Bare };

int g_miniportTag;

// One machine with the controller on the path; the adapter layer's
// controller in slot 0 unless the path is the bare controller.
class Rig {
public:
    explicit Rig(Path path)
        : path_(path), machineOwned_(std::make_unique<platform::Machine>("bench")),
          scope_(std::make_unique<platform::MachineScope>(machineOwned_.get())), machine_(*machineOwned_) {
        std::memset(&dbgDriverHandle, 0, sizeof dbgDriverHandle);
        dbgDriverHandle.interfaceVersion = 1;
        dbgCurrentHandle = &dbgDriverHandle;
        std::memset(wmpAdapters, 0, sizeof wmpAdapters);
        sim::IdiController::Config cc;
        cc.keptRequests = 4;
        controller_ = std::make_unique<sim::IdiController>(&machine_, cc);
        if (path == Path::Bare) {
            request_ = controller_->requestFunc();
            ok_ = true;
            return;
        }
        a_ = std::make_unique<IoAdapter>();
        std::strcpy(a_->Name, "BENCH");
        a_->features = 1;
        if (path == Path::Vidi) {
            wmpAdapters[0].mpHandle = machine_.createMiniportAdapter("\\Registry\\Machine\\Bench0", nullptr);
            a_->ram = window_.data();
            a_->ramLength = uint32_t(window_.size());
            a_->vidiMode = 1;
            a_->dmaMap = wmpAllocDmaMapping(0, kPages, 0);
            if (!a_->dmaMap) return;
            xdiUseVidi(a_.get());
        } else {
            wmpAdapters[0].mpHandle = &g_miniportTag;
            shm_ = std::make_unique<sim::SharedMemoryCard>(&machine_, sim::SharedMemoryCard::Config{});
            a_->ram = shm_->ram();
            a_->ramLength = shm_->ramSize();
            xdiUseSharedMemory(a_.get());
        }
        if (xdiAdapterInit(a_.get(), table_, 32) != 0) return;
        a_->running = 1;
        xdiAdapterTable[0] = a_.get();
        auto interrupt = [this] {
            auto& s = platform::Scheduler::instance();
            s.postDriverWork(s.now(), &machine_, nullptr, platform::RunLevel::Dispatch,
                             [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "card interrupt");
        };
        if (path == Path::Vidi) {
            if (vidiStart(a_.get()) != 0) return;
            vidi_ = std::make_unique<sim::VidiCard>(&machine_, window_.data(), uint32_t(window_.size()));
            uint32_t w[6];
            xdiVidiRingGeometry(a_.get(), w);
            std::vector<uint8_t> element(sizeof w);
            std::memcpy(element.data(), w, sizeof w);
            if (!vidi_->setRings(element)) return;
            vidi_->onInterrupt(interrupt);
            link_ = std::make_unique<sim::CardControllerLink>(*vidi_, *controller_);
            vidi_->startProcessor();
            platform::Scheduler::instance().runFor(20);
            if (a_->vidi.started != 1) return;
        } else {
            shm_->onInterrupt(interrupt);
            link_ = std::make_unique<sim::CardControllerLink>(*shm_, *controller_);
        }
        request_ = xdiRequestStubs[0];
        ok_ = true;
    }
    ~Rig() {
        link_.reset();
        vidi_.reset();
        if (a_) {
            xdiAdapterTable[0] = nullptr;
            if (path_ == Path::Vidi) {
                vidiStop(a_.get());
                if (a_->dmaMap) wmpFreeDmaMapping(static_cast<DmaMapEntry*>(a_->dmaMap), 0);
            }
            xdiAdapterCleanup(a_.get());
        }
        shm_.reset();
        controller_.reset();
        std::memset(wmpAdapters, 0, sizeof wmpAdapters);
        scope_.reset();
        machineOwned_.reset();
        platform::Scheduler::instance().reset();
        platform::verifierTake();
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    bool ok() const { return ok_; }
    // Runs virtual time until `done` holds; false when it did not within the limit.
    template <typename F> bool runUntil(F done) {
        for (int i = 0; i < kStepLimitMs && !done(); ++i) platform::Scheduler::instance().runFor(1);
        return done();
    }
    bool send(NetUser& u, uint8_t req, const std::vector<uint8_t>& data) {
        u.tx = data;
        u.xbuf = IdiBuffer{uint16_t(u.tx.size()), {}, u.tx.data()};
        u.e.XBufs = &u.xbuf;
        u.e.XCount = u.tx.empty() ? 0 : 1;
        u.e.Req = req;
        u.e.ReqCh = 0;
        const int before = u.rcs;
        request_(&u.e);
        return runUntil([&] { return u.rcs > before; }) && u.lastRc == (req == ASSIGN ? ASSIGN_OK : OK);
    }
    // The entity the controller model knows the user's entity by.
    ENTITY* farEntity(NetUser& u) {
        if (path_ == Path::Bare) return &u.e;
        return controller_->requests().total() ? controller_->requests().back().entity : nullptr;
    }
    sim::IdiController& controller() { return *controller_; }

private:
    Path path_;
    std::unique_ptr<platform::Machine> machineOwned_;
    std::unique_ptr<platform::MachineScope> scope_;
    platform::Machine& machine_;
    std::unique_ptr<sim::IdiController> controller_;
    std::unique_ptr<IoAdapter> a_;
    XdiEntitySlot table_[32] = {};
    std::vector<uint8_t> window_ = std::vector<uint8_t>(0x1000);
    std::unique_ptr<sim::VidiCard> vidi_;
    std::unique_ptr<sim::SharedMemoryCard> shm_;
    std::unique_ptr<sim::CardControllerLink> link_;
    IdiRequestFunc request_ = nullptr;
    bool ok_ = false;
};

void BM_NetworkData(benchmark::State& state, Path path) {
    const size_t length = size_t(state.range(0));
    Rig rig(path);
    if (!rig.ok()) return bench::fail(state, "the controller did not start");
    NetUser u;
    u.e.Id = IDI_TYPE_NET;
    u.e.callback = userCallback;
    g_user = &u;
    if (!rig.send(u, ASSIGN, {})) {
        g_user = nullptr;
        return bench::fail(state, "the network entity was not assigned");
    }
    ENTITY* far = rig.farEntity(u);
    std::vector<uint8_t> data(length);
    uint64_t frames = 0;
    bool good = far != nullptr;
    const auto began = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!good) break;
        data[0] = uint8_t(frames);
        if (!rig.send(u, N_DATA, data) || rig.controller().requests().back().data != data) {
            good = false;
            break;
        }
        const int inds = u.inds;
        rig.controller().indicate(far, N_DATA, data);
        if (!rig.runUntil([&] { return u.inds > inds; }) || u.lastInd != data) {
            good = false;
            break;
        }
        frames += 2;
    }
    const double hostNs = double(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - began)
                                        .count());
    if (good) rig.send(u, REMOVE, {});
    g_user = nullptr;
    if (!good) return bench::fail(state, "a frame did not arrive whole");
    const double bytes = double(frames) * double(length);
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.counters["host_ns/byte"] = bytes > 0 ? hostNs / bytes : 0.0;
}

BENCHMARK_CAPTURE(BM_NetworkData, vidi, Path::Vidi)->Arg(20)->Arg(1200);
BENCHMARK_CAPTURE(BM_NetworkData, shared_memory, Path::SharedMemory)->Arg(20)->Arg(1200);
BENCHMARK_CAPTURE(BM_NetworkData, bare_controller, Path::Bare)->Arg(20)->Arg(1200);

} // namespace

int main(int argc, char** argv) { return bench::runAll(argc, argv); }
