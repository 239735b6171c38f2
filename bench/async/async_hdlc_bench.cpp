// Throughput of the async HDLC coder in bytes per second: encoding frames into
// 2048-byte chunks as the async/sync layer does, and decoding a received
// stream cut into blocks, for the ACCM after connect (every control character
// escaped) and a negotiated one.
//
// The frames vary (64 different frames of random bytes and lengths around the
// size asked for), so that the branch predictor cannot learn one frame; every
// run first checks that each encoded frame decodes back to itself with a good
// FCS, and a run whose check fails fails the program.
//
// Beside them, on the same frames, spandsp's byte-level HDLC (CRC-16, one flag
// between frames): its framing is bit-synchronous (bit stuffing, not the octet
// stuffing of RFC 1662), the same work of framing a frame and checking its FCS
// on a different line code. Its round trip is checked the same way.
#include "async/async_hdlc.h"

#include "bench/bench_check.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#ifdef TELBRIX_HAVE_SPANDSP
// After the standard headers (telephony.h defines names that <cmath> declares);
// telephony.h first: the others build on its declarations.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>
#endif

namespace {

constexpr size_t kFrames = 64;

// kFrames frames of random bytes, their lengths spread over length/2..length.
std::vector<std::vector<uint8_t>> randomFrames(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> frames(kFrames);
    for (auto& f : frames) {
        f.resize(std::max<size_t>(1, length / 2 + rng() % (length / 2 + 1)));
        for (auto& b : f) b = static_cast<uint8_t>(rng());
    }
    return frames;
}

size_t totalBytes(const std::vector<std::vector<uint8_t>>& frames) {
    size_t n = 0;
    for (auto& f : frames) n += f.size();
    return n;
}

// Encodes one frame into `area`-sized chunks; appends them to `out` when given.
void encodeFrame(const std::vector<uint8_t>& frame, uint32_t accm, std::vector<uint8_t>& area,
                 std::vector<uint8_t>* out) {
    AsyncEncoder enc{};
    enc.state = ASYNC_ENC_IDLE;
    enc.accm = accm;
    enc.in = frame.data();
    enc.inCount = static_cast<uint32_t>(frame.size());
    do {
        enc.outStart = enc.out = area.data();
        enc.outSize = static_cast<uint32_t>(area.size());
        uint32_t n = asyncFrameEncode(&enc);
        benchmark::DoNotOptimize(n);
        if (out) out->insert(out->end(), area.begin(), area.begin() + n);
    } while (enc.state != ASYNC_ENC_IDLE);
}

std::vector<uint8_t> encodeAll(const std::vector<std::vector<uint8_t>>& frames, uint32_t accm) {
    std::vector<uint8_t> out, area(2048);
    for (auto& f : frames) encodeFrame(f, accm, area, &out);
    return out;
}

// Decodes the stream in blocks of 1500 bytes; calls `got` with each frame.
template <class Got> void decodeAll(const std::vector<uint8_t>& stream, uint32_t accm, std::vector<uint8_t>& work, Got got) {
    AsyncDecoder dec{};
    dec.state = ASYNC_DEC_HUNT;
    dec.checkFcs = 1;
    dec.accm = accm;
    dec.outStart = dec.out = work.data();
    dec.outCapacity = static_cast<uint32_t>(work.size());
    const size_t block = 1500;
    for (size_t pos = 0; pos < stream.size(); pos += block) {
        dec.in = stream.data() + pos;
        dec.inCount = static_cast<uint32_t>(std::min(block, stream.size() - pos));
        while (dec.inCount) {
            if (uint32_t n = asyncImplode(&dec)) {
                got(work.data(), n);
                dec.outStart = dec.out = work.data();
            }
        }
    }
}

// Every frame comes back as it was (the decoder drops a frame whose FCS is bad).
bool roundTrips(const std::vector<std::vector<uint8_t>>& frames, uint32_t accm) {
    std::vector<uint8_t> work(4096);
    size_t i = 0;
    bool same = true;
    decodeAll(encodeAll(frames, accm), accm, work, [&](const uint8_t* p, uint32_t n) {
        same = same && i < frames.size() && frames[i].size() == n && std::equal(p, p + n, frames[i].begin());
        ++i;
    });
    return same && i == frames.size();
}

void BM_AsyncEncode(benchmark::State& state) {
    const auto frames = randomFrames(static_cast<size_t>(state.range(0)), 1);
    const uint32_t accm = static_cast<uint32_t>(state.range(1));
    if (!roundTrips(frames, accm)) return bench::fail(state, "a frame did not decode back to itself");
    std::vector<uint8_t> area(2048);
    size_t i = 0;
    for (auto _ : state) {
        encodeFrame(frames[i], accm, area, nullptr);
        i = (i + 1) % kFrames;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(frames) / kFrames));
}

void BM_AsyncDecode(benchmark::State& state) {
    const auto frames = randomFrames(static_cast<size_t>(state.range(0)), 2);
    const uint32_t accm = static_cast<uint32_t>(state.range(1));
    if (!roundTrips(frames, accm)) return bench::fail(state, "a frame did not decode back to itself");
    const auto stream = encodeAll(frames, accm);
    std::vector<uint8_t> work(4096);
    size_t decoded = 0;
    for (auto _ : state) {
        decodeAll(stream, accm, work, [&](const uint8_t*, uint32_t) { ++decoded; });
        benchmark::ClobberMemory();
    }
    if (decoded != state.iterations() * kFrames) return bench::fail(state, "frames were lost while decoding");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(frames)));
}

void BM_Fcs16(benchmark::State& state) {
    const auto frames = randomFrames(static_cast<size_t>(state.range(0)), 3);
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(asyncFcs16(ASYNC_FCS_INIT, frames[i].data(), frames[i].size()));
        i = (i + 1) % kFrames;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(frames) / kFrames));
}

#ifdef TELBRIX_HAVE_SPANDSP
// spandsp's transmitter: frames are queued one at a time; its underflow
// callback tells that the last one has gone out.
struct SpanTx {
    hdlc_tx_state_t* tx = nullptr;
    bool drained = false;
    SpanTx() {
        tx = hdlc_tx_init(nullptr, 0, 1, 0, [](void* me) { static_cast<SpanTx*>(me)->drained = true; }, this);
    }
    ~SpanTx() { hdlc_tx_free(tx); }
    SpanTx(const SpanTx&) = delete;
    SpanTx& operator=(const SpanTx&) = delete;
    // Encodes one frame in `area`-sized pieces; appends them to `out` when given.
    bool encode(const std::vector<uint8_t>& frame, std::vector<uint8_t>& area, std::vector<uint8_t>* out) {
        drained = false;
        if (hdlc_tx_frame(tx, frame.data(), frame.size()) != 0) return false;
        while (!drained) {
            int n = hdlc_tx_get(tx, area.data(), area.size());
            benchmark::DoNotOptimize(n);
            if (out && n > 0) out->insert(out->end(), area.begin(), area.begin() + n);
        }
        return true;
    }
};

std::vector<uint8_t> spanEncodeAll(const std::vector<std::vector<uint8_t>>& frames) {
    SpanTx t;
    std::vector<uint8_t> out, area(256);
    hdlc_tx_flags(t.tx, 4);
    for (auto& f : frames)
        if (!t.encode(f, area, &out)) return {};
    return out;
}

// Decodes the stream in blocks of 1500 bytes; calls `got` with each good frame.
template <class Got> void spanDecodeAll(const std::vector<uint8_t>& stream, Got got) {
    hdlc_rx_state_t* rx = hdlc_rx_init(
        nullptr, 0, 0, 1,
        [](void* user, const uint8_t* pkt, int len, int ok) {
            if (len >= 0 && ok) (*static_cast<Got*>(user))(pkt, static_cast<uint32_t>(len));
        },
        &got);
    hdlc_rx_set_max_frame_len(rx, 2048);
    const size_t block = 1500;
    for (size_t pos = 0; pos < stream.size(); pos += block)
        hdlc_rx_put(rx, stream.data() + pos, static_cast<int>(std::min(block, stream.size() - pos)));
    hdlc_rx_free(rx);
}

bool spanRoundTrips(const std::vector<std::vector<uint8_t>>& frames) {
    size_t i = 0;
    bool same = true;
    // A trailing flag closes the last frame.
    std::vector<uint8_t> stream = spanEncodeAll(frames);
    stream.insert(stream.end(), 4, 0x7E);
    spanDecodeAll(stream, [&](const uint8_t* p, uint32_t n) {
        same = same && i < frames.size() && frames[i].size() == n && std::equal(p, p + n, frames[i].begin());
        ++i;
    });
    return same && i == frames.size();
}

void BM_SpandspEncode(benchmark::State& state) {
    const auto frames = randomFrames(static_cast<size_t>(state.range(0)), 1);
    if (!spanRoundTrips(frames)) return bench::fail(state, "a frame did not decode back to itself");
    SpanTx t;
    std::vector<uint8_t> area(256);
    size_t i = 0;
    for (auto _ : state) {
        if (!t.encode(frames[i], area, nullptr)) return bench::fail(state, "a frame was refused");
        i = (i + 1) % kFrames;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(frames) / kFrames));
}

void BM_SpandspDecode(benchmark::State& state) {
    const auto frames = randomFrames(static_cast<size_t>(state.range(0)), 2);
    if (!spanRoundTrips(frames)) return bench::fail(state, "a frame did not decode back to itself");
    std::vector<uint8_t> stream = spanEncodeAll(frames);
    stream.insert(stream.end(), 4, 0x7E);
    size_t decoded = 0;
    for (auto _ : state) {
        spanDecodeAll(stream, [&](const uint8_t*, uint32_t) { ++decoded; });
        benchmark::ClobberMemory();
    }
    if (decoded != state.iterations() * kFrames) return bench::fail(state, "frames were lost while decoding");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalBytes(frames)));
}

BENCHMARK(BM_SpandspEncode)->Arg(400);
BENCHMARK(BM_SpandspDecode)->Arg(400);
#endif

BENCHMARK(BM_AsyncEncode)->Args({64, 0xFFFFFFFF})->Args({400, 0xFFFFFFFF})->Args({1500, 0xFFFFFFFF})->Args({1500, 0x000A0000});
BENCHMARK(BM_AsyncDecode)->Args({64, 0xFFFFFFFF})->Args({400, 0xFFFFFFFF})->Args({1500, 0xFFFFFFFF})->Args({1500, 0x000A0000});
BENCHMARK(BM_Fcs16)->Arg(1500);

} // namespace

int main(int argc, char** argv) {
    return bench::runAll(argc, argv);
}
