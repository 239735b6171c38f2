// LAPM throughput: 32 KB from the originator to the answerer at bit level,
// two of our LAPM engines beside two of spandsp's V.42 contexts (detection
// off). Both run their frames through spandsp's HDLC coder, so that what
// differs is the protocol engine; bytes per second of delivered data.
//
// Every run checks that the data arrived complete.
#include "l2/v42_lapm.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
#include <spandsp.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kData = 32 * 1024;
constexpr uint32_t kBitsPerTick = 576; // 20 ms at 28800 bit/s
// A minute of line time, 1,728,000 bits. The 32 KB are 262,144 bits, about 9.1 s without framing,
// so only a stalled link reaches the limit.
constexpr uint64_t kBitLimit = 60ull * 28800;

// The fixed seed gives both benchmarks the same bytes in every run.
Bytes corpus() {
    std::mt19937 rng(9);
    Bytes out(kData);
    for (auto& b : out) b = uint8_t(rng());
    return out;
}

#ifdef TELBRIX_HAVE_SPANDSP
// One end of the link: the protocol engine with its HDLC sender and receiver. The callbacks hold
// the object's address, so it must not be copied or moved after init().
struct Ours {
    L2Instance link{};
    V42Lapm lapm;
    hdlc_tx_state_t* tx = nullptr;
    hdlc_rx_state_t* rx = nullptr;
    Bytes pending;
    size_t got = 0;

    void init(bool originator) {
        V42LapmUser u;
        u.context = this;
        // Delivered data is only counted, not compared; the check at the end of a run is on the
        // length.
        u.data = [](void* c, const uint8_t*, uint16_t n) { static_cast<Ours*>(c)->got += n; };
        lapm.init(&link, originator, u, 28800, 28800, 10);
        tx = hdlc_tx_init(nullptr, 0, 2, 0, nullptr, nullptr);
        rx = hdlc_rx_init(
            nullptr, 0, 0, 1,
            [](void* c, const uint8_t* f, int len, int ok) {
                // spandsp also reports line status through this handler, with a negative length;
                // those reports and bad frames do not reach the engine.
                if (len > 0 && ok) static_cast<Ours*>(c)->lapm.receive(f, uint16_t(len));
            },
            this);
        lapm.start();
    }
    void feed() {
        // A frame taken from the engine stays in `pending` until the HDLC sender accepts it. While
        // the sender is busy it refuses, and the same frame is offered again at the next call;
        // dropping it here would look like a line error to the protocol.
        if (pending.empty()) {
            uint8_t f[kV42LapmFrameMax];
            pending.assign(f, f + lapm.transmit(f));
        }
        if (!pending.empty() && hdlc_tx_frame(tx, pending.data(), pending.size()) == 0) pending.clear();
    }
    ~Ours() {
        if (tx) hdlc_tx_free(tx);
        if (rx) hdlc_rx_free(rx);
    }
};

void BM_LapmOurs(benchmark::State& state) {
    const Bytes data = corpus();
    for (auto _ : state) {
        // Each iteration starts a new pair, so establishing the link is part of the measured time.
        Ours a, b;
        a.init(true);
        b.init(false);
        size_t at = 0;
        uint64_t bit = 0;
        for (; bit < kBitLimit && b.got < data.size(); ++bit) {
            // The engines are asked for a frame every 8 bit times, not at every bit.
            if (bit % 8 == 0) {
                a.feed();
                b.feed();
            }
            // One step carries one bit in each direction, so acknowledgements flow back while data
            // is sent.
            hdlc_rx_put_bit(b.rx, hdlc_tx_get_bit(a.tx));
            hdlc_rx_put_bit(a.rx, hdlc_tx_get_bit(b.tx));
            // Falls on bits 575, 1151 and so on, the end of each 20 ms. write() may take less than
            // offered; `at` moves by what it took and the rest follows at a later tick.
            if (bit % kBitsPerTick == kBitsPerTick - 1) {
                a.lapm.tick();
                b.lapm.tick();
                if (a.lapm.state() == V42LapmState::Connected && at < data.size())
                    at += a.lapm.write(data.data() + at, uint32_t(data.size() - at));
            }
        }
        if (b.got != data.size()) {
            bench::fail(state, "our LAPM did not deliver everything");
            return;
        }
        // Line time the transfer took, independent of the processor: 288,000 bits would give 10 s.
        // Each iteration overwrites it.
        state.counters["line_s"] = double(bit) / 28800.0;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_LapmOurs)->Unit(benchmark::kMillisecond);

struct SpanSide {
    v42_state_t* v42 = nullptr;
    // Null on the answerer, which then has nothing to send, so both ends can share the same
    // callbacks.
    const Bytes* src = nullptr;
    size_t at = 0;
    size_t got = 0;
};

void BM_LapmSpandsp(benchmark::State& state) {
    const Bytes data = corpus();
    for (auto _ : state) {
        SpanSide a, b;
        a.src = &data;
        auto get = [](void* u, uint8_t* msg, int max) {
            auto* s = static_cast<SpanSide*>(u);
            if (!s->src) return 0;
            // Never more than is left: with 32,700 bytes sent and room for 128, the last 68 go
            // out; after that the result is 0.
            const int n = int(std::min<size_t>(size_t(max), s->src->size() - s->at));
            std::copy(s->src->begin() + long(s->at), s->src->begin() + long(s->at) + n, msg);
            s->at += size_t(n);
            return n;
        };
        auto put = [](void* u, const uint8_t*, int len) {
            // Negative lengths are status reports, not data.
            if (len > 0) static_cast<SpanSide*>(u)->got += size_t(len);
        };
        a.v42 = v42_init(nullptr, 1, 0, get, put, &a);
        b.v42 = v42_init(nullptr, 0, 0, get, put, &b);
        v42_restart(a.v42);
        v42_restart(b.v42);
        uint64_t bit = 0;
        // Unlike the loop above there is no tick: these contexts are driven by the bit calls
        // alone.
        for (; bit < kBitLimit && b.got < data.size(); ++bit) {
            v42_rx_bit(b.v42, v42_tx_bit(a.v42));
            v42_rx_bit(a.v42, v42_tx_bit(b.v42));
        }
        // Freed before the check so that the early return leaks nothing.
        v42_free(a.v42);
        v42_free(b.v42);
        if (b.got != data.size()) {
            bench::fail(state, "spandsp's V.42 did not deliver everything");
            return;
        }
        state.counters["line_s"] = double(bit) / 28800.0;
    }
    state.SetBytesProcessed(int64_t(state.iterations() * data.size()));
}
BENCHMARK(BM_LapmSpandsp)->Unit(benchmark::kMillisecond);
#endif

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
