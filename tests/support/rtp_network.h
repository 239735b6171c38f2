// A network between two links' upper layers for the RTP tests: it carries
// packets with a base delay and jitter (which reorders them), loses them in
// bursts (a Gilbert-Elliott chain of a good and a bad state) and duplicates
// some, all from a fixed seed, so that every run sees the same trace.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace softtest {

struct RtpNetwork {
    struct Params {
        uint32_t seed = 1;
        double delayMs = 30;        // base one-way delay
        double jitterMs = 0;        // exponential jitter of this mean on top
        double goodToBad = 0;       // chance per packet of entering the bad state
        double badToGood = 0.5;     // chance per packet of leaving it
        double lossGood = 0;        // loss chance in the good state
        double lossBad = 0;         // loss chance in the bad state
        double duplicate = 0;       // chance of a second copy (with its own delay)
    };

    explicit RtpNetwork(const Params& p) : params(p), rng(p.seed) {}

    // A packet sent at `nowMs`.
    void send(uint64_t nowMs, const std::vector<uint8_t>& bytes) {
        ++sent;
        if (bad ? chance(params.badToGood) : chance(params.goodToBad)) bad = !bad;
        if (chance(bad ? params.lossBad : params.lossGood)) {
            ++lost;
            return;
        }
        schedule(nowMs, bytes);
        if (chance(params.duplicate)) {
            ++duplicated;
            schedule(nowMs, bytes);
        }
    }

    // The packets that arrive by `nowMs`, in arrival order.
    std::vector<std::vector<uint8_t>> arrivals(uint64_t nowMs) {
        std::vector<std::vector<uint8_t>> out;
        while (!inFlight.empty() && inFlight.begin()->first.first <= nowMs * 1000) {
            out.push_back(std::move(inFlight.begin()->second));
            inFlight.erase(inFlight.begin());
        }
        return out;
    }

    Params params;
    std::mt19937 rng;
    bool bad = false;
    uint64_t order = 0;
    uint32_t sent = 0, lost = 0, duplicated = 0;
    // Keyed by (arrival in microseconds, sending order).
    std::map<std::pair<uint64_t, uint64_t>, std::vector<uint8_t>> inFlight;

  private:
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < p; }
    void schedule(uint64_t nowMs, const std::vector<uint8_t>& bytes) {
        double d = params.delayMs;
        if (params.jitterMs > 0) d += std::exponential_distribution<double>(1.0 / params.jitterMs)(rng);
        uint64_t at = nowMs * 1000 + uint64_t(d * 1000);
        inFlight.emplace(std::make_pair(at, order++), bytes);
    }
};

} // namespace softtest
