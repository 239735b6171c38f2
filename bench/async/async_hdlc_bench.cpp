// Throughput of the async HDLC coder in bytes per second: encoding frames into
// 2048-byte chunks as the async/sync layer does, and decoding a received
// stream cut into blocks, for the ACCM after connect (every control character
// escaped) and a negotiated one.
//
// The bit-synchronous HDLC framer of spandsp is a different framing (bit
// stuffing, not the octet stuffing of RFC 1662), so there is no like-for-like
// spandsp figure to put beside these.
#include "async/async_hdlc.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

std::vector<uint8_t> randomFrame(size_t length, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> f(length);
    for (auto& b : f)
        b = static_cast<uint8_t>(rng());
    return f;
}

std::vector<uint8_t> encodeAll(const std::vector<uint8_t>& frame, uint32_t accm, size_t frames) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> area(2048);
    for (size_t i = 0; i < frames; ++i) {
        AsyncEncoder enc{};
        enc.state = ASYNC_ENC_IDLE;
        enc.accm = accm;
        enc.in = frame.data();
        enc.inCount = static_cast<uint32_t>(frame.size());
        do {
            enc.outStart = enc.out = area.data();
            enc.outSize = static_cast<uint32_t>(area.size());
            uint32_t n = asyncFrameEncode(&enc);
            out.insert(out.end(), area.begin(), area.begin() + n);
        } while (enc.state != ASYNC_ENC_IDLE);
    }
    return out;
}

void BM_AsyncEncode(benchmark::State& state) {
    auto frame = randomFrame(static_cast<size_t>(state.range(0)), 1);
    uint32_t accm = static_cast<uint32_t>(state.range(1));
    std::vector<uint8_t> area(2048);
    for (auto _ : state) {
        AsyncEncoder enc{};
        enc.state = ASYNC_ENC_IDLE;
        enc.accm = accm;
        enc.in = frame.data();
        enc.inCount = static_cast<uint32_t>(frame.size());
        do {
            enc.outStart = enc.out = area.data();
            enc.outSize = static_cast<uint32_t>(area.size());
            benchmark::DoNotOptimize(asyncFrameEncode(&enc));
        } while (enc.state != ASYNC_ENC_IDLE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_AsyncDecode(benchmark::State& state) {
    auto frame = randomFrame(static_cast<size_t>(state.range(0)), 2);
    uint32_t accm = static_cast<uint32_t>(state.range(1));
    auto stream = encodeAll(frame, accm, 16);
    std::vector<uint8_t> work(2140);
    const size_t block = 1500;
    for (auto _ : state) {
        AsyncDecoder dec{};
        dec.state = ASYNC_DEC_HUNT;
        dec.checkFcs = 1;
        dec.accm = accm;
        dec.outStart = dec.out = work.data();
        dec.outCapacity = static_cast<uint32_t>(work.size());
        for (size_t pos = 0; pos < stream.size(); pos += block) {
            dec.in = stream.data() + pos;
            dec.inCount = static_cast<uint32_t>(std::min(block, stream.size() - pos));
            while (dec.inCount) {
                if (asyncImplode(&dec)) dec.outStart = dec.out = work.data();
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
}

void BM_Fcs16(benchmark::State& state) {
    auto frame = randomFrame(static_cast<size_t>(state.range(0)), 3);
    for (auto _ : state)
        benchmark::DoNotOptimize(asyncFcs16(ASYNC_FCS_INIT, frame.data(), frame.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_AsyncEncode)->Args({64, 0xFFFFFFFF})->Args({1500, 0xFFFFFFFF})->Args({1500, 0x000A0000});
BENCHMARK(BM_AsyncDecode)->Args({64, 0xFFFFFFFF})->Args({1500, 0xFFFFFFFF})->Args({1500, 0x000A0000});
BENCHMARK(BM_Fcs16)->Arg(1500);

} // namespace

BENCHMARK_MAIN();
