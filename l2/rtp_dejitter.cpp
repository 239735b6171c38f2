// RTP layer 2 dejitter arithmetic: the target delay from the arrival jitter
// and the accepted late ratio, clock conversions between the sender's
// timestamp clock, the DSP's clock and the codec's, and frame durations.
#include "l2/rtp.h"

namespace {

// Floor division of a signed value by a positive divisor.
int32_t floorDiv(int32_t a, int32_t k) {
    int32_t q = a / k;
    return (a % k != 0 && a < 0) ? q - 1 : q;
}

uint32_t convert(uint32_t t, uint32_t from, uint32_t to, uint32_t base) {
    if (from == to || from == 0 || to == 0) return t;
    if (from < to) return t * (to / from);
    uint32_t k = from / to;
    return base + uint32_t(floorDiv(int32_t(t - base * k), int32_t(k)));
}

} // namespace

uint32_t rtp_isqrt(uint64_t v) {
    uint64_t r = 0;
    uint64_t bit = uint64_t(1) << 62;
    while (bit > v) bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return uint32_t(r);
}

int rtp_late_level(uint16_t maxLateRatio) {
    uint32_t x = maxLateRatio;
    if (x == 0) return 0;
    int e = 48;
    while (x < 32768) {
        x <<= 1;
        e -= 3;
    }
    while (x >= 65536) {
        x >>= 1;
        e += 3;
    }
    if (x >= 52016) e += 2;
    else if (x >= 41285) e += 1;
    return e;
}

uint16_t rtp_delay_factor(uint16_t maxLateRatio) {
    int v = (30 - rtp_late_level(maxLateRatio)) * 40;
    return uint16_t(rtp_isqrt(uint64_t(v > 0 ? v : 0)));
}

uint32_t rtp_target_delay(const RtpContext* c, uint32_t sigma) {
    uint64_t d = uint64_t(rtp_delay_factor(c->maxLateRatio)) * sigma / 10;
    if (d < c->minDelay) d = c->minDelay;
    if (d > c->maxDelay) d = c->maxDelay;
    return uint32_t(d);
}

uint32_t rtp_ts_to_codec(const RtpContext* c, uint32_t ts) {
    return convert(ts, c->streamRate, c->codecRate, c->scheduleTsBase);
}

uint32_t rtp_ts_to_codec_save(RtpContext* c, uint32_t ts) {
    c->lastRawTimestamp = ts;
    return convert(ts, c->streamRate, c->codecRate, c->reorderTsBase);
}

uint32_t rtp_dsp_to_codec(RtpContext* c, uint32_t clock) {
    if (c->codecRate == 8000 || c->codecRate == 0) return clock;
    if (c->codecRate > 8000) return clock * (c->codecRate / 8000u);
    c->dspClockBase = convert(clock, 8000, c->codecRate, c->dspClockBase);
    return c->dspClockBase;
}

int32_t rtp_payload_samples(uint8_t codec, const uint8_t* p, uint32_t n) {
    switch (codec) {
    case 0:
    case 8: return int32_t(n);
    case 2: return int32_t(2 * n);
    case 3: return int32_t(160 * (n / 33));
    case 4: {
        static constexpr uint8_t kBytes[4] = {24, 20, 4, 1};
        uint32_t at = 0;
        int32_t samples = 0;
        uint8_t last = 0;
        while (at < n) {
            last = p[at] & 3;
            at += kBytes[last];
            samples += 240;
        }
        if (at != n) return -1;
        return n && last >= 2 ? 0 : samples;
    }
    case 14: return int32_t(20 * (n / 5));
    case 18: return n % 10 == 0 ? int32_t(80 * (n / 10)) : n % 10 == 2 ? 0 : -1;
    case 30: return int32_t(160 * (n / 14));
    case 31: return int32_t(160 * (n / 31));
    case RTP_CODEC_CN: return 0;
    default: return -1;
    }
}

uint16_t rtp_rate_estimate(uint16_t streamRate, uint16_t tsDiff, int32_t duration) {
    if (duration <= 0) return 0;
    uint32_t estimate = uint32_t(tsDiff) * streamRate / uint32_t(duration);
    return estimate > 0xFFFF ? 0 : uint16_t(estimate);
}
