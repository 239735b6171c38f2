// What every benchmark program shares: a run whose result is wrong fails the
// benchmark and the program (CI runs each program once, small, as a test).
#pragma once

#include <benchmark/benchmark.h>

namespace bench {

inline bool& failed() {
    static bool f = false;
    return f;
}

// Marks the benchmark as failed with the reason; the program then exits 1.
inline void fail(benchmark::State& state, const char* why) {
    failed() = true;
    state.SkipWithError(why);
}

// Runs the benchmarks registered so far; 0 when they ran and none failed.
inline int runAll(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const size_t ran = benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return ran && !failed() ? 0 : 1;
}

} // namespace bench
