// Throughput of the soft V.110 framer per user rate and mode (asynchronous
// 8N1 characters, synchronous HDLC frames): the user bytes a core encodes
// into the B-channel byte stream, and decodes out of it, per second, and
// how many 64 kbit/s channels (8000 line bytes a second each way) one core
// carries at that cost.
//
// Two framers are brought to data transfer face to face. One second of the
// line is then recorded while A sends user data and B sends none: A's
// output (data-bearing) and B's (idle frames). The encoding benchmark runs A
// from its recorded state over B's idle stream, queueing the same data; the
// decoding benchmark runs B from its recorded state over A's stream. Before
// timing, each checks its run against the recording: the encoder's output
// must decode, through B, to the data; the decoder must deliver the data
// intact. A wrong result fails the program.
#include "prot/lib/softv110.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kTick = 160;          // line bytes of one 20 ms tick
constexpr size_t kRecordTicks = 50;    // one second of the line

struct Recording {
    std::unique_ptr<SoftV110Channel> a, b; // the framers as the recording starts
    Bytes toA, toB;                        // the line bytes each received, tick by tick
    Bytes data;                            // the user data A sends
    uint8_t mode = 1;
    size_t chunk = 200;                    // bytes a queued frame carries
    bool ok = false;
};

std::unique_ptr<SoftV110Channel> framer(uint8_t rateCode, uint8_t mode) {
    auto ch = std::make_unique<SoftV110Channel>();
    const uint8_t block[] = {6, 0, rateCode, 0, 0, 0, 0};
    ch->max_frame = 2048;
    if (!v110_setup(ch.get(), block, mode)) return nullptr;
    softv110_switch_on(ch.get());
    return ch;
}

// Queues as much of `data` from `at` as the framer takes.
void feed(SoftV110Channel* ch, const Bytes& data, size_t chunk, size_t& at) {
    while (at < data.size() && softv110_tx_room(ch)) {
        size_t n = std::min(chunk, data.size() - at);
        if (!softv110_queue(ch, data.data() + at, uint16_t(n), nullptr)) break;
        at += n;
    }
}

size_t drain(SoftV110Channel* ch, Bytes* into) {
    size_t n = 0;
    uint16_t len = 0;
    while (const uint8_t* p = softv110_block(ch, &len)) {
        if (into) into->insert(into->end(), p, p + len);
        n += len;
        softv110_block_done(ch);
    }
    return n;
}

// Runs `ch` over `input` tick by tick, queueing `data` (when given) and
// collecting what it sends and delivers. Returns the user bytes sent
// (with data) or delivered.
size_t run(SoftV110Channel* ch, const Bytes& input, const Bytes* data, size_t chunk, Bytes* sent, Bytes* got) {
    Bytes out(kTick + 160);
    size_t at = 0, delivered = 0;
    for (size_t pos = 0; pos < input.size(); pos += kTick) {
        if (data) feed(ch, *data, chunk, at);
        size_t n = softv110_process(ch, input.data() + pos, std::min(kTick, input.size() - pos), out.data());
        if (sent) sent->insert(sent->end(), out.begin(), out.begin() + long(n));
        softv110_tick(ch);
        delivered += drain(ch, got);
    }
    if (!data) return delivered;
    // Sent: what was queued, less what still waits in the transmit buffers.
    for (const V110TxBuffer& t : ch->tx)
        if (t.total) at -= std::min<size_t>(at, size_t(t.total - t.position));
    return at;
}

Recording record(uint8_t rateCode, uint8_t mode) {
    Recording r;
    r.mode = mode;
    auto a = framer(rateCode, mode), b = framer(rateCode, mode);
    if (!a || !b) return r;
    // Synchronous: about ten HDLC frames a second.
    const uint32_t rate = v110_rate(a->rateIndex)->user_rate;
    r.chunk = mode == 2 ? std::clamp<size_t>(rate / 80, 16, 256) : 200;
    Bytes toA(kTick, 0xFF), toB(kTick, 0xFF), carryA, carryB, out(kTick + 160);
    auto pace = [](Bytes& carry, Bytes& to) {
        to.assign(carry.begin(), carry.begin() + long(std::min(kTick, carry.size())));
        carry.erase(carry.begin(), carry.begin() + long(to.size()));
        to.resize(kTick, 0xFF);
    };
    // Up to data transfer, then the recording.
    size_t at = 0;
    r.data.resize(std::max<size_t>(64, rate / 8 * 2));
    for (size_t i = 0; i < r.data.size(); ++i) r.data[i] = uint8_t(i * 37 + 11);
    Bytes got;
    int recorded = -1;
    for (int tick = 0; tick < 400 && recorded < int(kRecordTicks); ++tick) {
        if (recorded < 0 && a->v110State == 4 && b->v110State == 4) {
            r.a = std::make_unique<SoftV110Channel>(*a);
            r.b = std::make_unique<SoftV110Channel>(*b);
            recorded = 0;
        }
        if (recorded >= 0) {
            feed(a.get(), r.data, r.chunk, at);
            r.toA.insert(r.toA.end(), toA.begin(), toA.end());
            r.toB.insert(r.toB.end(), toB.begin(), toB.end());
            ++recorded;
        }
        size_t na = softv110_process(a.get(), toA.data(), toA.size(), out.data());
        carryB.insert(carryB.end(), out.begin(), out.begin() + long(na));
        size_t nb = softv110_process(b.get(), toB.data(), toB.size(), out.data());
        carryA.insert(carryA.end(), out.begin(), out.begin() + long(nb));
        softv110_tick(a.get());
        softv110_tick(b.get());
        drain(a.get(), nullptr);
        drain(b.get(), recorded >= 0 ? &got : nullptr);
        pace(carryA, toA);
        pace(carryB, toB);
    }
    r.ok = r.a && !got.empty() && std::equal(got.begin(), got.end(), r.data.begin());
    return r;
}

void BM_Encode(benchmark::State& state) {
    Recording r = record(uint8_t(state.range(0)), uint8_t(state.range(1)));
    if (!r.ok) return bench::fail(state, "the framers did not carry the data while recording");
    SoftV110Channel a = *r.a;
    Bytes sent;
    size_t queued = run(&a, r.toA, &r.data, r.chunk, &sent, nullptr);
    // What the encoder sent decodes, through B, to the data.
    SoftV110Channel b = *r.b;
    Bytes got;
    run(&b, sent, nullptr, 0, nullptr, &got);
    if (got.empty() || !std::equal(got.begin(), got.end(), r.data.begin()))
        return bench::fail(state, "the encoded stream does not decode to the data");
    for (auto _ : state) {
        a = *r.a;
        benchmark::DoNotOptimize(run(&a, r.toA, &r.data, r.chunk, nullptr, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations() * queued));
    state.counters["channels"] =
        benchmark::Counter(double(state.iterations()) * double(r.toA.size()) / 8000.0, benchmark::Counter::kIsRate);
}

void BM_Decode(benchmark::State& state) {
    Recording r = record(uint8_t(state.range(0)), uint8_t(state.range(1)));
    if (!r.ok) return bench::fail(state, "the framers did not carry the data while recording");
    SoftV110Channel b = *r.b;
    Bytes got;
    size_t delivered = run(&b, r.toB, nullptr, 0, nullptr, &got);
    if (got.empty() || !std::equal(got.begin(), got.end(), r.data.begin()))
        return bench::fail(state, "the decoder did not deliver the data intact");
    for (auto _ : state) {
        b = *r.b;
        size_t n = run(&b, r.toB, nullptr, 0, nullptr, nullptr);
        if (n != delivered) return bench::fail(state, "a decoding run delivered another amount");
    }
    state.SetBytesProcessed(int64_t(state.iterations() * delivered));
    state.counters["channels"] =
        benchmark::Counter(double(state.iterations()) * double(r.toB.size()) / 8000.0, benchmark::Counter::kIsRate);
}

// Rate codes 1 (600), 3 (2400), 5 (9600), 6 (19200), 7 (38400) bit/s; mode
// 1 asynchronous, 2 synchronous.
void rates(benchmark::internal::Benchmark* b) {
    for (int mode : {1, 2})
        for (int code : {1, 3, 5, 6, 7}) b->Args({code, mode});
    b->ArgNames({"rate_code", "mode"});
}

BENCHMARK(BM_Encode)->Apply(rates);
BENCHMARK(BM_Decode)->Apply(rates);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
