// Benchmarks of the WAN miniport end to end, run by the lab on two machines
// joined by the network model, its lines switched to infinite speed. Times are host times of the virtual clock's
// work (steady clock), taken by the lab's runner:
//   DataPath        frames sent on every connected call, down through the five
//                   layers of A, across the controller models and the network,
//                   up through B's layers to B's client: frames per second and
//                   host nanoseconds per byte.
//   CallSetupRelease  every call placed, answered, connected and hung up: host
//                   nanoseconds per call.
// Both with 1, 2, 30 and 120 simultaneous calls (30 lines on each primary-rate
// adapter, as many adapters as the calls need).
#include "lab/runner.h"
#include "lab/scenario.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kLinesPerAdapter = 30;
constexpr int kPriCardType = 16;

// Two machines with enough primary-rate adapters for `calls`; A's adapter i
// calls B's adapter i. Every call sends `frames` frames of `bytes` bytes from
// A (none when frames is 0), then A hangs up.
std::string scenarioText(int calls, int frames, int bytes) {
    const int adapters = (calls + kLinesPerAdapter - 1) / kLinesPerAdapter;
    std::string s = "scenario \"benchmark\"\n";
    for (const char* m : {"A", "B"}) {
        s += std::string("machine ") + m + "\n";
        for (int i = 0; i < adapters; ++i)
            s += "  adapter " + std::to_string(i) + " card " + std::to_string(kPriCardType) + " lines " +
                 std::to_string(kLinesPerAdapter) + " number " + (m[0] == 'A' ? "10" : "20") + std::to_string(i) +
                 "\n";
        if (m[0] == 'B') s += "  answer accept\n";
    }
    for (int i = 0; i < adapters; ++i) s += "wire A." + std::to_string(i) + " B." + std::to_string(i) + "\n";
    for (int c = 0; c < calls; ++c) {
        int a = c / kLinesPerAdapter;
        s += "at 100ms call c" + std::to_string(c) + " A." + std::to_string(a) + " 20" + std::to_string(a) + "\n";
    }
    for (int c = 0; c < calls; ++c) {
        s += "expect c" + std::to_string(c) + " connected\n";
        if (!frames) continue;
        s += "at 2s send c" + std::to_string(c) + " A " + std::to_string(frames) + "x" + std::to_string(bytes) + "\n";
        // Every byte arrives, or the run fails.
        s += "expect c" + std::to_string(c) + " bytes B >= " + std::to_string(frames * bytes) + "\n";
    }
    for (int c = 0; c < calls; ++c) s += "at 3s hangup c" + std::to_string(c) + " A\n";
    return s;
}

bool runOnce(benchmark::State& state, const std::string& text, lab::RunStats* stats) {
    lab::Scenario sc;
    std::string err;
    if (!lab::parseScenario(text, &sc, &err)) {
        state.SkipWithError(err.c_str());
        return false;
    }
    static FILE* devnull = std::fopen("/dev/null", "w");
    lab::RunOptions opt;
    opt.image = TELBRIX_LAB_IMAGE;
    opt.outDir = "/tmp";
    opt.writeRaw = false;
    opt.quiet = true;
    opt.out = devnull ? devnull : stdout;
    // Lines of infinite speed: what is measured is the host's work per byte,
    // not the line time a real B channel takes.
    opt.lineTime = false;
    int rc = lab::runScenario(sc, opt, stats);
    if (rc != lab::kRunPassed) {
        state.SkipWithError(rc == lab::kRunPieceMissing ? "a piece of the system is missing from this build"
                                                        : "the scenario failed; run it with the lab to see why");
        return false;
    }
    return true;
}

void DataPath(benchmark::State& state) {
    const int calls = int(state.range(0));
    // About 2000 frames in all, at least 20 on every call.
    const int frames = std::max(20, 2000 / calls);
    const int bytes = 1500;
    const std::string text = scenarioText(calls, frames, bytes);
    uint64_t ns = 0, framesSent = 0, bytesSent = 0;
    for (auto _ : state) {
        lab::RunStats st;
        if (!runOnce(state, text, &st)) return;
        state.SetIterationTime(double(st.sendNs) / 1e9);
        ns += st.sendNs;
        framesSent += st.framesSent;
        bytesSent += st.bytesSent;
    }
    if (ns == 0) return;
    state.counters["frames_per_s"] = double(framesSent) / (double(ns) / 1e9);
    state.counters["ns_per_byte"] = double(ns) / double(bytesSent);
    state.SetBytesProcessed(int64_t(bytesSent));
}

void CallSetupRelease(benchmark::State& state) {
    const int calls = int(state.range(0));
    const std::string text = scenarioText(calls, 0, 0);
    uint64_t ns = 0, done = 0;
    for (auto _ : state) {
        lab::RunStats st;
        if (!runOnce(state, text, &st)) return;
        state.SetIterationTime(double(st.scriptNs) / 1e9);
        ns += st.scriptNs;
        done += st.callsConnected;
    }
    if (done) state.counters["ns_per_call"] = double(ns) / double(done);
}

BENCHMARK(DataPath)->Arg(1)->Arg(2)->Arg(30)->Arg(120)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(CallSetupRelease)
    ->Arg(1)
    ->Arg(2)
    ->Arg(30)
    ->Arg(120)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
