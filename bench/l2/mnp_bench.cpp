// MNP: the class 5 coder in bytes per second of uncompressed data and its
// ratio (input / output) on skewed text, encoded in messages of 1024
// characters into LT-sized budgets and decoded into messages of 2140; and the
// frame check (CRC-16/ARC) beside spandsp's crc_itu16_calc, which has the
// same table form with another polynomial.
//
// Every coder run first checks that what it compressed decodes back.
#include "l2/mnp.h"
#include "l2/mnp5.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
#include <spandsp/telephony.h>

#include <spandsp/crc.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kCorpus = 256 * 1024;
constexpr size_t kMessage = 1024;
// Output space offered to each encoder call. The encoder may run past it by up to kMnp5Overshoot
// bytes, which the buffer in encode() adds.
constexpr size_t kBudget = 256;
constexpr size_t kDeliver = 2140;

// Text with a skewed character distribution, runs of spaces and of one
// character, now and then a binary octet.
Bytes skewedText() {
    // Each entry is drawn equally often; the skew comes from the letters the words share and from
    // the two long runs.
    static const char* words[] = {"the ", "modem ", "error ", "correction ", "class ", "five ", "link ", "\r\n",
                                  "data ", "         ", "====================", "and ", "of ", "e", "t"};
    std::mt19937 rng(5);
    Bytes out;
    // The size is tested for every character as well, so the last word may be cut and the corpus
    // is exactly 262,144 bytes.
    while (out.size() < kCorpus) {
        if (rng() % 30 == 0) {
            out.push_back(uint8_t(rng()));
            continue;
        }
        const char* w = words[rng() % (sizeof words / sizeof *words)];
        while (*w && out.size() < kCorpus) out.push_back(uint8_t(*w++));
    }
    return out;
}

// Built on the first call and kept. The benchmarks call it before their timed loops, so the
// generation is not measured.
const Bytes& corpus() {
    static const Bytes c = skewedText();
    return c;
}

// The static coder is reset on each call, so the same input gives the same output, but two threads
// must not call this at once.
Bytes encode(const Bytes& in) {
    static Mnp5Coder c;
    mnp5_init(&c);
    Bytes out;
    out.reserve(in.size());
    uint8_t lt[kBudget + kMnp5Overshoot];
    for (size_t at = 0; at < in.size();) {
        // The encoder is never offered bytes beyond the current message. A call may stop early
        // when the budget is full, so the inner loop goes on from what was consumed.
        const size_t end = std::min(in.size(), at + kMessage);
        while (at < end) {
            size_t written = 0;
            at += mnp5_encode(&c, in.data() + at, end - at, lt, kBudget, &written);
            out.insert(out.end(), lt, lt + written);
        }
    }
    // Takes out what the coder still holds after the last message; without it the end of the data
    // would be missing from the round trip.
    const size_t n = mnp5_flush(&c, lt);
    out.insert(out.end(), lt, lt + n);
    return out;
}

// Cuts the coded data every 256 bytes, whatever lengths the encoder wrote. A code may therefore
// straddle two pieces, and the coder carries its state from one call to the next.
Bytes decode(const Bytes& coded) {
    static Mnp5Coder c;
    mnp5_init(&c);
    Bytes out;
    out.reserve(kCorpus);
    uint8_t msg[kDeliver];
    for (size_t at = 0; at < coded.size();) {
        const size_t give = std::min(kBudget, coded.size() - at);
        size_t used = 0;
        // One piece can fill several messages. Using up its input is not enough to stop: when a
        // message fills in the middle of a run, `repeat_pending` asks for another call, which has
        // no input left but still gives output.
        do {
            size_t consumed = 0;
            const size_t got = mnp5_decode(&c, coded.data() + at + used, give - used, &consumed, msg, sizeof msg);
            used += consumed;
            out.insert(out.end(), msg, msg + got);
            // Without this, a call that neither reads nor writes would repeat forever.
            if (!got && !consumed) break;
        } while (used < give || c.repeat_pending);
        at += give;
    }
    return out;
}

// The round trip is checked once, before the timed loop. What is timed includes building the
// output vector.
void BM_Mnp5Encode(benchmark::State& state) {
    const Bytes& data = corpus();
    const Bytes coded = encode(data);
    if (decode(coded) != data) return bench::fail(state, "class 5 round trip differs");
    for (auto _ : state) benchmark::DoNotOptimize(encode(data).size());
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(data.size()) / double(coded.size());
}
BENCHMARK(BM_Mnp5Encode)->Unit(benchmark::kMillisecond);

void BM_Mnp5Decode(benchmark::State& state) {
    const Bytes& data = corpus();
    const Bytes coded = encode(data);
    if (decode(coded) != data) return bench::fail(state, "class 5 round trip differs");
    for (auto _ : state) benchmark::DoNotOptimize(decode(coded).size());
    // Counts the uncompressed bytes, not the coded ones, so that the rate compares directly with
    // that of the encoder.
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
    state.counters["ratio"] = double(data.size()) / double(coded.size());
}
BENCHMARK(BM_Mnp5Decode)->Unit(benchmark::kMillisecond);

void BM_CrcOurs(benchmark::State& state) {
    const Bytes& data = corpus();
    const uint8_t abc[] = {'a', 'b', 'c'};
    // A known value catches a wrong polynomial or bit order, which a speed measurement alone would
    // not show.
    if (mnp_crc(abc, 3, 0) != 0x9738) return bench::fail(state, "CRC-16/ARC of abc is not 0x9738");
    for (auto _ : state) benchmark::DoNotOptimize(mnp_crc(data.data(), data.size(), 0));
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_CrcOurs)->Unit(benchmark::kMicrosecond);

#ifdef TELBRIX_HAVE_SPANDSP
void BM_CrcSpandsp(benchmark::State& state) {
    const Bytes& data = corpus();
    // The result is not compared with mnp_crc, since the polynomials differ. The length of 262,144
    // fits the int parameter.
    for (auto _ : state) benchmark::DoNotOptimize(crc_itu16_calc(data.data(), int(data.size()), 0));
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_CrcSpandsp)->Unit(benchmark::kMicrosecond);
#endif

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
