// Speed of the crash-dump scan (`zorvath -a`) over three shapes of dump: a
// trace in rising order, many distinct texts under one number (untyped prints
// behind one numbered record), and many copies of one trace. The records go to
// a raw file on /dev/null, so that the scan, its ordering and its duplicate
// test are what is measured, not the parser.
#include "tools/trace/win_standin.h"
#include "tools/trace/zorvath.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

enum class Shape { Rising, TextsOfOneNumber, RepeatedCopies };

constexpr size_t kCopies = 16;

struct Dump {
    std::vector<uint8_t> bytes;
    size_t records = 0; // what the scan keeps of it
};

void append(Dump& d, uint64_t time, uint16_t type, uint32_t seq, const std::string& text) {
    size_t at = d.bytes.size();
    d.bytes.resize(at + dbgrec::recordLength(text.size()));
    dbgrec::writeRecord(d.bytes.data() + at, time, 1, type, seq, text.data(), text.size());
}

// About `kbytes` KB of records, the whole image (every copy) a multiple of
// the scan's 4096-byte step.
Dump makeDump(Shape shape, size_t kbytes) {
    Dump d;
    const uint64_t time = currentFileTime() - 86400ULL * 10000000ULL; // a day ago
    const uint16_t numbered = 1 << 8 | 3, text = 1 << 8 | 1;
    for (uint32_t i = 0; d.bytes.size() < kbytes * 1024; ++i) {
        const std::string n = std::to_string(i);
        switch (shape) {
        case Shape::TextsOfOneNumber:
            if (i == 0) append(d, time, numbered, 1, "the record before the prints");
            else append(d, time, text, 1, "untyped print " + n);
            break;
        default:
            if (i % 2 == 0) append(d, time + i, numbered, i / 2 + 1, "Line 1 ==> state " + n);
            else append(d, time + i, text, i / 2 + 1, "remark " + n);
            break;
        }
        ++d.records;
    }
    d.bytes.resize((d.bytes.size() + 4095) & ~size_t(4095));
    if (shape == Shape::RepeatedCopies) {
        const std::vector<uint8_t> one = d.bytes;
        for (size_t c = 1; c < kCopies; ++c)
            d.bytes.insert(d.bytes.end(), one.begin(), one.end());
    }
    return d;
}

void scanDump(benchmark::State& state, Shape shape) {
    const Dump dump = makeDump(shape, size_t(state.range(0)));
    const std::string path = "/tmp/dump-scan-bench-" + std::to_string(getpid()) + ".dmp";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(dump.bytes.data(), 1, dump.bytes.size(), f) != dump.bytes.size()) {
        if (f) std::fclose(f);
        bench::fail(state, "the dump could not be written");
        return;
    }
    std::fclose(f);
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    settings().rawFile = sink;
    size_t kept = 0;
    for (auto _ : state) {
        freeDumpList();
        analyseCrashDump(path.c_str());
        kept = dumpListSize();
    }
    freeDumpList();
    settings().rawFile = -1;
    ::close(sink);
    std::remove(path.c_str());
    state.counters["records"] = double(kept);
    state.SetBytesProcessed(int64_t(state.iterations() * dump.bytes.size()));
    // Every record once, also from the copies.
    if (kept != dump.records) bench::fail(state, "the scan kept other records than the dump holds");
}

void BM_DumpScanRising(benchmark::State& state) {
    scanDump(state, Shape::Rising);
}
void BM_DumpScanTextsOfOneNumber(benchmark::State& state) {
    scanDump(state, Shape::TextsOfOneNumber);
}
void BM_DumpScanRepeatedCopies(benchmark::State& state) {
    scanDump(state, Shape::RepeatedCopies);
}
// The argument: KB of records (of each copy).
BENCHMARK(BM_DumpScanRising)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpScanTextsOfOneNumber)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DumpScanRepeatedCopies)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
