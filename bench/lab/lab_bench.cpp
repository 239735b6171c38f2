// Benchmarks of the WAN miniport end to end, run by the lab on two machines
// joined by the network model, its lines switched to infinite speed. Times
// are host processor times of the virtual clock's work, taken by the lab's
// runner:
//   DataPath        frames sent on every connected call, down through the five
//                   layers of A, across the controller models and the network,
//                   up through B's layers to B's client: frames per second and
//                   host nanoseconds per byte, timed from the send until the
//                   last byte has arrived (all the clock's work meanwhile: the
//                   cards' ticks, the interrupts, the client's polling); A
//                   hangs up once the frames have arrived.
//   DataPathLong    the same on 2 calls, a short run and a long one: the
//                   long run's peak memory against the short one's.
//   CallSetupRelease  every call placed, answered, connected and hung up: host
//                   nanoseconds per call.
//   Soak            short calls one after another (placed, 5 frames, hung up),
//                   fed to the runner as the run goes and retired once done:
//                   calls per second of host processor time, and peak memory
//                   (run 1,000 and 10,000 apart to compare their peaks).
// The first two with 1, 2, 30 and 120 simultaneous calls (30 lines on each
// primary-rate adapter, as many adapters as the calls need). Every run checks that each byte sent arrived unchanged
// (a run that loses or changes one fails), and reports the process's peak
// resident memory so far.
#include "lab/runner.h"
#include "lab/scenario.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <algorithm>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/resource.h>

namespace {

constexpr int kLinesPerAdapter = 30;
constexpr int kPriCardType = 23; // the PRI board (30 B channels)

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
        // A send action takes at most 100,000 frames.
        for (int left = frames; left > 0; left -= 100000)
            s += "at 2s send c" + std::to_string(c) + " A " + std::to_string(std::min(left, 100000)) + "x" +
                 std::to_string(bytes) + "\n";
        // Every byte arrives, or the run fails.
        s += "expect c" + std::to_string(c) + " bytes B >= " + std::to_string(frames * bytes) + "\n";
    }
    // A hangs up once every frame has arrived (at once when none were sent).
    for (int c = 0; c < calls; ++c) s += "at 2s hangup c" + std::to_string(c) + " A when-delivered\n";
    return s;
}

// A soak of `calls` short calls one after another: each is placed, sends 5
// frames of 1500 bytes and is hung up as the next one is placed. The
// scenario holds the machines only: the calls' actions are made as the run
// goes (from the three of a parsed template), so that the run holds no
// script of its calls and memory stays flat however many it places.
const char* const kSoakMachines = "scenario \"soak\"\n"
                                  "machine A\n  adapter 0 card 23 lines 30 number 100\n"
                                  "machine B\n  adapter 0 card 23 lines 30 number 200\n  answer accept\n"
                                  "wire A.0 B.0\n";
constexpr int kSoakFrames = 5;
constexpr int kSoakFrameBytes = 1500;

class SoakFeed {
public:
    SoakFeed(int calls, const lab::Scenario& tmpl) : calls_(calls), tmpl_(tmpl.actions) {}
    // Call c at 100 + 700c ms, its frames 400 ms later, its hang-up at the
    // instant the next call is placed (before it).
    bool next(lab::Action* a) {
        if (tmpl_.size() != 3 || call_ >= calls_) return false;
        static constexpr uint64_t kAfter[3] = {0, 400, 700};
        *a = tmpl_[step_];
        a->call = "c" + std::to_string(call_);
        a->timeMs = 100 + 700 * uint64_t(call_) + kAfter[step_];
        if (++step_ == 3) {
            step_ = 0;
            ++call_;
        }
        return true;
    }

private:
    int calls_;
    int call_ = 0;
    int step_ = 0;
    std::vector<lab::Action> tmpl_; // call, send, hang-up
};

// Peak resident memory of the process so far, in MiB.
double peakRssMb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

// The machines' files (configuration, firmware) go to a directory of this
// process's own: two benchmark runs at once must not write over each other's
// files while an adapter reads them.
std::string scratchDir;

bool runOnce(benchmark::State& state, const std::string& text, lab::RunStats* stats,
             std::function<bool(lab::Action*)> feed = {}) {
    lab::Scenario sc;
    std::string err;
    if (!lab::parseScenario(text, &sc, &err)) {
        bench::fail(state, err.c_str());
        return false;
    }
    // The summary goes to a scratch file: its failures are shown when the run fails.
    FILE* summary = std::tmpfile();
    lab::RunOptions opt;
    opt.image = TELBRIX_LAB_IMAGE;
    opt.outDir = scratchDir;
    opt.writeRaw = false;
    opt.quiet = true;
    opt.out = summary ? summary : stdout;
    // Lines of infinite speed: what is measured is the host's work per byte,
    // not the line time a real B channel takes.
    opt.lineTime = false;
    if (feed) {
        opt.moreActions = std::move(feed);
        opt.retireCalls = true;
    }
    int rc = lab::runScenario(sc, opt, stats);
    if (summary) {
        std::rewind(summary);
        char line[512];
        int shown = 0;
        while (rc != lab::kRunPassed && std::fgets(line, sizeof line, summary) && shown < 10)
            if (std::strstr(line, "failed:") || std::strstr(line, "not in this build")) {
                std::fputs(line, stderr);
                ++shown;
            }
        std::fclose(summary);
    }
    if (rc != lab::kRunPassed) {
        bench::fail(state, rc == lab::kRunPieceMissing ? "a piece of the system is missing from this build"
                                                        : "the scenario failed; run it with the lab to see why");
        return false;
    }
    // Every byte sent arrived, unchanged.
    if (stats->bytesReceived != stats->bytesSent || stats->receivedChecksum != stats->sentChecksum) {
        bench::fail(state, "bytes were lost or changed on the way");
        return false;
    }
    return true;
}

// `warm`: one untimed run first, so that the heap has grown to its working
// size (not for the runs whose peak memory is compared).
void dataPath(benchmark::State& state, bool warm) {
    const int calls = int(state.range(0));
    // About range(1) frames in all, at least 20 on every call.
    const int frames = std::max(20, int(state.range(1)) / calls);
    const int bytes = 1500;
    const std::string text = scenarioText(calls, frames, bytes);
    uint64_t ns = 0, framesSent = 0, bytesSent = 0;
    lab::RunStats first;
    if (warm && !runOnce(state, text, &first)) return;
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
    state.counters["peak_rss_MiB"] = peakRssMb();
    state.SetBytesProcessed(int64_t(bytesSent));
}

void DataPath(benchmark::State& state) {
    dataPath(state, true);
}

// The long run's memory against the short one's (DataPathLong runs first in
// its process, the short run before the long one): their peaks must lie
// within 10 % of each other when `strict` (the long run).
bool strictMemory = false;
void DataPathLong(benchmark::State& state) {
    static double shortPeak = 0;
    dataPath(state, false);
    if (state.error_occurred()) return;
    const double peak = peakRssMb();
    if (shortPeak == 0) {
        shortPeak = peak;
        return;
    }
    const double growth = (peak - shortPeak) / shortPeak * 100.0;
    state.counters["rss_growth_pct"] = growth;
    if (strictMemory && growth > 10.0) bench::fail(state, "peak memory grew more than 10 % from the short run");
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
    state.counters["peak_rss_MiB"] = peakRssMb();
}

void Soak(benchmark::State& state) {
    const int calls = int(state.range(0));
    lab::Scenario tmpl;
    std::string err;
    if (!lab::parseScenario(std::string(kSoakMachines) + "at 100ms call c0 A.0 200\n"
                                                        "at 500ms send c0 A " + std::to_string(kSoakFrames) + "x" +
                                std::to_string(kSoakFrameBytes) + "\nat 800ms hangup c0 A\n",
                            &tmpl, &err)) {
        bench::fail(state, err.c_str());
        return;
    }
    uint64_t ns = 0, done = 0;
    for (auto _ : state) {
        lab::RunStats st;
        SoakFeed feed(calls, tmpl);
        if (!runOnce(state, kSoakMachines, &st, [&feed](lab::Action* a) { return feed.next(a); })) return;
        if (st.callsConnected != uint32_t(calls)) {
            bench::fail(state, "not every call connected");
            return;
        }
        // Every call's frames went out (and, as runOnce checked, arrived unchanged).
        if (st.bytesSent != uint64_t(calls) * kSoakFrames * kSoakFrameBytes) {
            bench::fail(state, "not every call sent its frames");
            return;
        }
        state.SetIterationTime(double(st.scriptNs) / 1e9);
        ns += st.scriptNs;
        done += st.callsConnected;
    }
    if (ns) state.counters["calls_per_s"] = double(done) / (double(ns) / 1e9);
    state.counters["peak_rss_MiB"] = peakRssMb();
}

// Registered by main: `--short` (CI) runs each once with small sizes, to
// show that it builds, runs and checks what it measured; `--long` runs
// DataPathLong with 10^4 and 10^6 frames (about a minute of host time).
void registerAll(bool brief, bool longRun) {
    const int iterations = brief ? 1 : 3;
    // Memory stays flat from 10^4 to 10^6 frames (only with --long: 10^6
    // frames take a minute; CI runs 40 and 200 once). First, so that no
    // other benchmark's memory counts in its peaks.
    auto* dl = benchmark::RegisterBenchmark("DataPathLong", DataPathLong);
    if (longRun) dl->Args({2, 10000})->Args({2, 1000000});
    else dl->Args({2, 40})->Args({2, 200});
    dl->ArgNames({"calls", "frames"})->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    // 20,000 frames (30 MB) in all: each timed run lasts some 50 ms of host
    // time, long enough for its figure to be steady on a shared host (runs of
    // 2,000 frames, about 5 ms, differed by half from one run to the next).
    auto* dp = benchmark::RegisterBenchmark("DataPath", DataPath);
    for (int calls : {1, 2, 30, 120}) dp->Args({calls, brief ? 40 : 20000});
    dp->ArgNames({"calls", "frames"})->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    auto* cs = benchmark::RegisterBenchmark("CallSetupRelease", CallSetupRelease);
    for (int calls : brief ? std::vector<int>{2} : std::vector<int>{1, 2, 30, 120}) cs->Arg(calls);
    cs->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
    // 10,000 calls go at the rate of 1,000.
    benchmark::RegisterBenchmark("Soak", Soak)
        ->Args(brief ? std::vector<int64_t>{20} : std::vector<int64_t>{1000})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    if (!brief)
        benchmark::RegisterBenchmark("Soak", Soak)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(
            benchmark::kMillisecond);
}

} // namespace

int main(int argc, char** argv) {
    bool brief = false, longRun = false;
    int out = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) brief = true;
        else if (std::strcmp(argv[i], "--long") == 0) longRun = true;
        else argv[out++] = argv[i];
    }
    argc = out;
    strictMemory = longRun;
    char dir[] = "/tmp/lab_bench.XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("lab_bench: mkdtemp");
        return 1;
    }
    scratchDir = dir;
    registerAll(brief, longRun);
    const int rc = bench::runAll(argc, argv);
    std::error_code ec;
    std::filesystem::remove_all(scratchDir, ec);
    return rc;
}
