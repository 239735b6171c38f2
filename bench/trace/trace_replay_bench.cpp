// Replay speed of the trace tool in records per second: a large run of raw
// records (token texts, PPP frames, binary dumps holding Q.931 messages) through
// the record parser and the decoders, as `zorvath -i` does. Beside it, the time
// tshark takes to print the same number of comparable frames (the PPP frames
// and the Q.931 messages written to pcap files), when tshark is installed.
#include "tools/trace/zorvath.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

constexpr size_t kRecords = 30000;

const uint8_t kLcpRequest[] = {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x0E, 0x01,
                               0x04, 0x05, 0xDC, 0x05, 0x06, 0x12, 0x34, 0x56, 0x78};
const uint8_t kQ931Setup[] = {0x08, 0x02, 0x00, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3,
                              0x18, 0x01, 0x89, 0x70, 0x05, 0x81, 0x34, 0x37, 0x31, 0x31};

// Every third record of each sort: texts with tokens, PPP frames, Q.931 dumps;
// or, with `q931Only`, Q.931 dumps alone (the like-for-like set beside tshark).
std::vector<uint8_t> makeRecords(bool q931Only = false) {
    std::vector<uint8_t> buf;
    const char text[] = "Line 1 ==> `CST_0x100` `DST_0x4` OID_0x0001010C_ ok";
    uint64_t time = (1797379200ULL + 11644473600ULL) * 10000000ULL;
    for (size_t i = 0; i < kRecords; ++i) {
        const void* data;
        size_t size;
        uint16_t type;
        switch (q931Only ? 2 : i % 3) {
        case 0:
            data = text, size = sizeof text - 1, type = 1 << 8 | 3;
            break;
        case 1:
            data = kLcpRequest, size = sizeof kLcpRequest, type = 18 << 8 | 4;
            break;
        default:
            data = kQ931Setup, size = sizeof kQ931Setup, type = 14 << 8 | 4;
            break;
        }
        size_t at = buf.size();
        buf.resize(at + dbgrec::recordLength(size));
        dbgrec::writeRecord(buf.data() + at, time + i * 10000, 1, type, uint32_t(i + 1), data, size);
    }
    return buf;
}

// What one replay of the records printed: record lines (those that start
// with the record's time) and the tool's complaints about the sequence.
struct Printed {
    size_t recordLines = 0;
    size_t sequenceErrors = 0;
};

Printed replayOnce(const std::vector<uint8_t>& records) {
    char* text = nullptr;
    size_t size = 0;
    FILE* mem = open_memstream(&text, &size);
    Printed p;
    if (!mem) return p;
    traceOut() = mem;
    std::vector<uint8_t> work = records;
    parserState() = ParserState{};
    uint32_t count = uint32_t(work.size());
    parseTraceBuffer(work.data(), &count);
    std::fclose(mem);
    traceOut() = stdout;
    for (const char* line = text; line && *line;) {
        const char* end = std::strchr(line, '\n');
        const std::string_view l(line, end ? size_t(end - line) : std::strlen(line));
        int h = 0, m = 0, sec = 0, ms = 0;
        if (std::sscanf(std::string(l.substr(0, 13)).c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) == 4) ++p.recordLines;
        if (l.find("sequence mismatch") != std::string_view::npos || l.find("missing sequence") != std::string_view::npos)
            ++p.sequenceErrors;
        line = end ? end + 1 : nullptr;
    }
    std::free(text);
    return p;
}

void BM_ReplayRecords(benchmark::State& state) {
    std::vector<uint8_t> records = makeRecords(state.range(0) != 0);
    settings().sigFlags = 1; // the Q.931 dumps are decoded as messages too
    decoderSettings().sigFlags = 1;
    // It prints what it was given: one line per record, in sequence.
    const Printed printed = replayOnce(records);
    state.counters["record_lines"] = double(printed.recordLines);
    if (printed.recordLines != kRecords || printed.sequenceErrors) {
        bench::fail(state, "the replay printed other records than it was given");
        return;
    }
    FILE* sink = std::fopen("/dev/null", "w");
    traceOut() = sink;
    std::vector<uint8_t> work(records.size());
    for (auto _ : state) {
        work = records;
        parserState() = ParserState{};
        uint32_t count = uint32_t(work.size());
        parseTraceBuffer(work.data(), &count);
        benchmark::DoNotOptimize(count);
    }
    traceOut() = stdout;
    std::fclose(sink);
    state.SetItemsProcessed(int64_t(state.iterations() * kRecords));
}
// 0: the mixed set; 1: Q.931 messages only.
BENCHMARK(BM_ReplayRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A pcap file of `frames` copies of one frame.
std::string writePcap(const char* name, uint32_t linkType, const uint8_t* frame, size_t length,
                      size_t frames) {
    std::string path = std::string("/tmp/") + name + "-" + std::to_string(getpid()) + ".pcap";
    FILE* f = std::fopen(path.c_str(), "wb");
    uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, linkType};
    std::fwrite(header, sizeof header, 1, f);
    for (size_t i = 0; i < frames; ++i) {
        uint32_t rec[4] = {uint32_t(1797379200 + i / 100), uint32_t(i % 100) * 10000, uint32_t(length),
                           uint32_t(length)};
        std::fwrite(rec, sizeof rec, 1, f);
        std::fwrite(frame, length, 1, f);
    }
    std::fclose(f);
    return path;
}

void BM_TsharkSameFrames(benchmark::State& state) {
    if (::access("/usr/bin/tshark", X_OK) != 0) {
        // Beside zorvath it must be: under CI a missing tshark is a failure.
        const char* ci = std::getenv("CI");
        if (ci && std::string(ci) == "true") bench::fail(state, "tshark is not installed");
        else state.SkipWithError("tshark is not installed");
        return;
    }
    // Mixed (0): two thirds of the records are frames, half PPP (link type 9),
    // half Q.931 (user link type 147); Q.931 only (1): every record, as Q.931.
    const bool q931Only = state.range(0) != 0;
    size_t frames = q931Only ? kRecords : kRecords / 3;
    std::string ppp = writePcap("bench-ppp", 9, kLcpRequest, sizeof kLcpRequest, frames);
    std::string q931 = writePcap("bench-q931", 147, kQ931Setup, sizeof kQ931Setup, frames);
    const std::string q931Cmd = "tshark -n -V -o "
                                "'uat:user_dlts:\"User 0 (DLT=147)\",\"q931\",\"0\",\"\",\"0\",\"\"' -r " +
                                q931 + " > /dev/null 2>&1";
    std::string cmd = q931Only ? q931Cmd : "tshark -n -V -r " + ppp + " > /dev/null 2>&1 && " + q931Cmd;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int rc = std::system(cmd.c_str());
        auto end = std::chrono::steady_clock::now();
        if (rc != 0) {
            bench::fail(state, "tshark failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    std::remove(ppp.c_str());
    std::remove(q931.c_str());
    state.SetItemsProcessed(int64_t(state.iterations() * (q931Only ? 1 : 2) * frames));
}
BENCHMARK(BM_TsharkSameFrames)->Arg(0)->Arg(1)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
