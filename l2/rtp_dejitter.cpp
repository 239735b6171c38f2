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

uint32_t rtp_ts_scaled(const RtpContext* c, uint32_t ts) {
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

int32_t rtp_payload_samples_of(uint8_t codec, const uint8_t* p, uint32_t n) {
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

// ---- the dejitter buffer ------------------------------------------------------------------------
// Reorder queue (ack_queue): code word the arrival time, payload bytes 0-1
// the converted timestamp's low half, byte 2 the sequence number's low byte,
// byte 3 the payload type with the marker. Play-out queue (ready_queue):
// code word 4 and the play time in bytes 0-1; requests for the DSP keep
// their own codes.

#include "l2/rtp_check.h"
#include "l2/rtp_log.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr uint32_t kPlayLead = 80;
constexpr uint32_t kRoomMargin = 132;

uint16_t word0(const MsgBuf* m) {
    return uint16_t(m->data[4] | m->data[5] << 8);
}
void setWord0(MsgBuf* m, uint16_t v) {
    m->data[4] = uint8_t(v);
    m->data[5] = uint8_t(v >> 8);
}
uint8_t seqByte(const MsgBuf* m) {
    return m->data[6];
}
uint32_t reorderTs(const RtpContext* c, const MsgBuf* m) {
    return c->reorderTsBase + uint32_t(int32_t(int16_t(uint16_t(word0(m) - uint16_t(c->reorderTsBase)))));
}
uint16_t reorderSeqOf(const RtpContext* c, const MsgBuf* m) {
    return uint16_t(c->reorderSeq + int8_t(uint8_t(seqByte(m) - uint8_t(c->reorderSeq))));
}
uint32_t playTimeOf(const RtpContext* c, const MsgBuf* m) {
    return c->dspPlayPos + uint32_t(int32_t(int16_t(uint16_t(word0(m) - uint16_t(c->dspPlayPos)))));
}

void freeCounted(L2Instance* l2, MsgBuf* m) {
    uint32_t load = uint32_t(msg_length(m)) + kL2MessageOverhead;
    l2->outstanding = uint16_t(l2->outstanding > load ? l2->outstanding - load : 0);
    msg_free(m);
    l2_check_flow(l2);
}

bool hasVoiceFrame(const MsgList* q) {
    for (const MsgBuf* m = q->head; m; m = m->next_msg)
        if (rtp_is_voice_frame(m)) return true;
    return false;
}

void subtractAll(uint16_t* bins, uint32_t v) {
    // No bin of a histogram lies above the bin before it: a packet raises
    // bins 0 .. i together, and the ceiling, the decay and the clearing act
    // on all bins alike. An empty first bin is an empty histogram.
    if (bins[0] == 0) return;
    // Bins are 16 bits: a larger v empties them as 65535 does.
    const uint16_t w = uint16_t(std::min<uint32_t>(v, 0xFFFF));
#if defined(__SSE2__)
    // Saturating subtractions, eight bins and then two in one step each.
    const __m128i ws = _mm_set1_epi16(int16_t(w));
    __m128i lo;
    std::memcpy(&lo, bins, 16);
    lo = _mm_subs_epu16(lo, ws);
    std::memcpy(bins, &lo, 16);
    int32_t two;
    std::memcpy(&two, bins + 8, 4);
    two = _mm_cvtsi128_si32(_mm_subs_epu16(_mm_cvtsi32_si128(two), ws));
    std::memcpy(bins + 8, &two, 4);
#else
    for (int i = 0; i < 10; ++i) bins[i] = uint16_t(bins[i] > w ? bins[i] - w : 0);
#endif
}

int32_t applyStep(L2Instance* l2, RtpContext* c, int32_t step, uint32_t now) {
    RTP_LOG("RTPL2 Dejitter delay stepup/down %c%ld", step < 0 ? '-' : '+', long(std::abs(step)));
    rtp_shift_schedule(l2, c, step, now);
    return step;
}

// Signed 16-bit distance of two play times or timestamps.
int32_t diff16(uint32_t a, uint32_t b) {
    return int16_t(uint16_t(a - b));
}

// Delay changes wait while incoming telephone events are scheduled.
bool eventsScheduled(const RtpContext* c) {
    return rtp_events_scheduled(c);
}

int32_t quickStepDown(L2Instance* l2, RtpContext* c, uint32_t now) {
    int64_t f = c->frameDuration;
    int64_t x = c->maxLateRatio;
    int64_t bin[10];
    int64_t S = 0;
    for (int i = 0; i < 10; ++i) {
        int32_t g = int32_t(c->earlyHistogram[i]) - int32_t(c->earlySnapshot[i]);
        bin[i] = g > 0 ? g : 0;
        c->earlySnapshot[i] = uint16_t(bin[i]);
        S += bin[i];
    }
    int64_t N = bin[0];
    if (N <= 0) return 0;
    int64_t v = (N / 2 + 10 * S) / N;
    int64_t U = 0;
    for (int i = 0; i < 9; ++i) {
        int64_t dv = v - 10 * i - 5;
        U += (bin[i] - bin[i + 1]) * dv * dv;
    }
    int64_t den = N - bin[9];
    if (den != 0) U = (U + den / 2) / den;
    if (U < 0) U = 0;
    int64_t sigma = rtp_isqrt(uint64_t(U));
    int64_t J = int64_t(rtp_delay_factor(c->maxLateRatio)) * sigma / 10;
    int64_t k = 0;
    while (k < 10 && J + 10 * k + 10 <= v && bin[k] >= N - x * N / 1000) ++k;
    int64_t step = -k * f;
    dbgMaintEntry("quickStepdown: %ld %ld %d %ld / %d %d %d %d %d %d / %c%ld", long(v), long(U), int(sigma), long(J),
                  int(bin[0]), int(bin[1]), int(bin[2]), int(bin[3]), int(bin[4]), int(bin[5]), step < 0 ? '-' : '+',
                  long(-step));
    if (step == 0) {
        std::copy(c->earlyHistogram, c->earlyHistogram + 10, c->earlySnapshot);
        return 0;
    }
    rtp_clear_histograms(c);
    return applyStep(l2, c, int32_t(step), now);
}

// Removes the messages for which drop() answers true, freeing them counted.
template <typename Drop>
uint32_t filterQueue(L2Instance* l2, MsgList* q, Drop drop) {
    MsgBuf* m = q->head;
    *q = MsgList{};
    uint32_t dropped = 0;
    while (m) {
        MsgBuf* next = m->next_msg;
        m->next_msg = nullptr;
        if (drop(m)) {
            freeCounted(l2, m);
            ++dropped;
        } else {
            rtp_queue_append(m, q);
        }
        m = next;
    }
    return dropped;
}

// The packet's message as a voice frame: four header bytes, then the
// payload, moved to the front of the message's own chunks.
// Null, the message freed, for a chain shorter than its length.
MsgBuf* voiceMessage(MsgBuf* m, uint16_t payloadOffset, uint16_t n, uint8_t seqLow, uint8_t pt) {
    if (!msg_keep_first_chunk(m, uint16_t(payloadOffset - 4), uint16_t(n + 4))) {
        msg_free(m);
        return nullptr;
    }
    m->data[6] = seqLow;
    m->data[7] = pt;
    return m;
}

} // namespace

void rtp_reorder_drop_head(L2Instance* l2, RtpContext* c) {
    MsgBuf* m = rtp_queue_pop(&l2->ack_queue);
    if (!m) return;
    freeCounted(l2, m);
    if (c->reorderCount) --c->reorderCount;
}

void rtp_playout_drop_head(L2Instance* l2, RtpContext* c) {
    MsgBuf* m = rtp_queue_pop(&l2->ready_queue);
    if (!m) return;
    freeCounted(l2, m);
    if (c->playoutCount) --c->playoutCount;
    ++c->lateCount;
    rtp_follow_playout_head(c, &l2->ready_queue);
}

void rtp_dsp_time_report_full(L2Instance* l2, RtpContext* c, const uint8_t* b, uint16_t n) {
    if (n < 5) {
        RTP_LOG("RTPL2 invalid packet %d %d", 5, int(n));
        return;
    }
    if (!rtp_late_report(c, b)) {
        rtp_time_report(l2, c, b);
        return;
    }
    uint16_t pos = uint16_t(b[1] | b[2] << 8);
    uint32_t playPos = c->dspPlayPos + uint32_t(diff16(pos, c->dspPlayPos));
    int8_t lateStep = int8_t(uint8_t(b[3] - uint8_t(c->dspLateCount)));
    c->dspPlayPos = playPos;
    c->dspLateCount = uint16_t(c->dspLateCount + lateStep);
    uint32_t now = c->lastNow;
    rtp_query_sample_time(l2, c, &now);
    c->dspReportTime = now;
    c->dspTimeValid = 1;
    rtp_adapt_delay(l2, c, c->dspPlayPos, c->dspReportTime);
    ++c->lateCount;
    if (diff16(c->dspPlayPos, c->nextPlayTime) > 0) c->nextPlayTime = uint16_t(c->dspPlayPos);
    rtp_schedule_tx(l2);
}

namespace {

int32_t adaptLate(L2Instance* l2, RtpContext* c, int32_t cc, uint32_t now);

// The early histogram's first bin at its weight: the step down by the first
// bin that lies below the first one's share, all three histograms cleared.
[[gnu::noinline]] int32_t earlyStepDown(L2Instance* l2, RtpContext* c, uint32_t now) {
    const int32_t f = c->frameDuration ? c->frameDuration : 1;
    const uint32_t x = c->maxLateRatio;
    const uint32_t e0 = c->earlyHistogram[0];
    int k = 10;
    for (int i = 1; i < 10; ++i) {
        if (c->earlyHistogram[i] < e0 - x * e0 / 1000) {
            k = i;
            break;
        }
    }
    rtp_clear_histograms(c);
    return applyStep(l2, c, -k * f, now);
}

// Expanded on the direct way of every packet; rtp_adapt_delay for the rest.
[[gnu::always_inline]] inline int32_t adaptDelay(L2Instance* l2, RtpContext* c, uint32_t P, uint32_t now) {
    if (eventsScheduled(c)) return 0;
    const int32_t cc = diff16(P, c->dspPlayPos);
    int64_t d = int64_t(int32_t(c->dspReportTime - now)) + cc - int32_t(kPlayLead);
    // Late (the slack used up) only when the play time is not ahead either.
    if (d <= 0) return cc > 0 ? 0 : adaptLate(l2, c, cc, now);
    // Early or on time.
    const int32_t f = c->frameDuration ? c->frameDuration : 1;
    const uint32_t x = c->maxLateRatio;
    uint32_t W = c->histogramWeight;
    uint32_t g;
    if (W + x < c->weightMax) {
        W += x;
        g = 2 * x;
    } else {
        W = c->weightMax;
        g = x;
    }
    c->histogramWeight = uint16_t(W);
    subtractAll(c->lateHistogram, g);
    if (d < f) {
        subtractAll(c->earlyHistogram, 1000);
    } else {
        for (int i = 0; i < 10 && d >= int64_t(c->minDelay) + f; ++i) {
            c->earlyHistogram[i] = uint16_t(std::min<uint32_t>(c->earlyHistogram[i] + g, W));
            d -= f;
        }
    }
    const uint32_t e0 = c->earlyHistogram[0];
    if (e0 >= W) return earlyStepDown(l2, c, now);
    const uint32_t s0 = c->earlySnapshot[0];
    if (e0 < s0) {
        std::copy(c->earlyHistogram, c->earlyHistogram + 10, c->earlySnapshot);
        return 0;
    }
    if (e0 - s0 <= c->framesPer10s * x) return 0;
    return quickStepDown(l2, c, now);
}

} // namespace

int32_t rtp_adapt_delay(L2Instance* l2, RtpContext* c, uint32_t P, uint32_t now) {
    return adaptDelay(l2, c, P, now);
}

namespace {

// The late event of the delay adaptation: slack d <= 0 and the play time c
// not ahead of the DSP's position.
int32_t adaptLate(L2Instance* l2, RtpContext* c, int32_t cc, uint32_t now) {
    int32_t f = c->frameDuration ? c->frameDuration : 1;
    uint32_t x = c->maxLateRatio;
    uint32_t W = c->histogramWeight;
    W = std::min<uint32_t>(W + 500, c->weightMax);
    c->histogramWeight = uint16_t(W);
    subtractAll(c->earlyHistogram, 1000);
    int32_t L = std::min<int32_t>(f - cc, c->maxDelay);
    for (int i = 0; i < 10 && L >= f; ++i) {
        c->lateHistogram[i] = uint16_t(std::min<uint32_t>(c->lateHistogram[i] + 1000u, W));
        L -= f;
    }
    uint32_t l0 = c->lateHistogram[0];
    if (l0 >= W) {
        int k = 10;
        for (int i = 1; i < 10; ++i) {
            if (c->lateHistogram[i] <= x * l0 / 1000) {
                k = i;
                break;
            }
        }
        rtp_clear_histograms(c);
        return applyStep(l2, c, k * f, now);
    }
    return 0;
}

} // namespace

void rtp_shift_schedule(L2Instance* l2, RtpContext* c, int32_t step, uint32_t now) {
    c->stepSum = int16_t(c->stepSum + step);
    int64_t behind = int64_t(int32_t(now - c->dspReportTime)) + int32_t(kPlayLead);
    uint32_t dropped = filterQueue(l2, &l2->ready_queue, [&](MsgBuf* m) {
        if (!rtp_is_voice_frame(m)) return false;
        uint32_t P = playTimeOf(c, m);
        int32_t rel = int32_t(P - c->dspPlayPos);
        uint16_t moved = uint16_t(P + uint32_t(step));
        int64_t moved64 = int64_t(step) + rel;
        if (moved64 <= behind || moved64 > int32_t(c->timeWindowAhead) ||
            (c->frameHanded && diff16(moved, c->lastPlayTime) <= 0))
            return true;
        setWord0(m, moved);
        return false;
    });
    c->playoutCount = uint16_t(c->playoutCount > dropped ? c->playoutCount - dropped : 0);
    rtp_follow_playout_head(c, &l2->ready_queue);
    c->schedulePosBase += uint32_t(step);
    if (step < 0) rtp_schedule_tx(l2);
}

int32_t rtp_step_down(L2Instance* l2, RtpContext* c, uint32_t now) {
    if (eventsScheduled(c)) return 0;
    rtp_clear_histograms(c);
    return applyStep(l2, c, -int32_t(c->frameDuration), now);
}

namespace {

} // namespace

namespace {

// Where a voice frame goes among the play-out queue's voice frames, in
// sequence order relative to playSeq: before `at` (a frame with the same
// sequence byte is replaced), behind `prev` (null: at the head); `at` null
// appends. Found on the schedule test's walk and taken while the queue and
// playSeq stay as they were.
struct PlayoutSpot {
    MsgBuf* prev;
    MsgBuf* at;
    const MsgBuf* head;
    const MsgBuf* tail;
    uint16_t playSeq;
};

// Expanded where each packet is buffered; rtp_fits_schedule for the others.
// The one walk of the play-out queue finds the neighbours the packet's play
// time must lie between and, with `spot`, its place in the queue.
[[gnu::always_inline]] inline bool fitsSchedule(L2Instance* l2, RtpContext* c, uint16_t s, uint32_t T, uint32_t now,
                                                int32_t* R, PlayoutSpot* spot) {
    *R = int32_t(c->schedulePosBase + (T - c->scheduleTsBase) - c->dspPlayPos);
    const uint16_t playSeq = c->playSeq;
    if (rtp_log_on()) {
        long ahead = long(*R) + long(int32_t(now - c->dspReportTime));
        dbgMaintEntry("%s,%d: RTPL2 TX %d/%d %d/%d %c%d %d %c%ld", "RTP_L2", __LINE__, int(c->lateHistogram[0]),
                      int(c->earlyHistogram[0]), int(c->histogramWeight), int(c->weightMax),
                      c->stepSum < 0 ? '-' : '+', std::abs(int(c->stepSum)), int(c->lateCount), ahead < 0 ? '-' : '+',
                      std::labs(ahead));
    }
    const int32_t mine = int16_t(uint16_t(s - playSeq));
    // Within -behind .. +ahead: one unsigned compare each.
    if (uint32_t(mine + int32_t(c->seqWindowBehind)) > uint32_t(c->seqWindowBehind) + c->seqWindowAhead) return false;
    if (uint32_t(*R) + c->timeWindowBehind > uint32_t(c->timeWindowBehind) + c->timeWindowAhead) return false;
    int32_t lowerSeq = INT32_MIN, higherSeq = INT32_MAX;
    int32_t lowerPlay = 0, higherPlay = 0;
    MsgBuf* prev = nullptr;
    MsgBuf* at = nullptr;
    const uint16_t playPos = uint16_t(c->dspPlayPos);
    for (MsgBuf *m = l2->ready_queue.head, *before = nullptr; m; before = m, m = m->next_msg) {
        if (!rtp_is_voice_frame(m)) continue;
        const int32_t o = int8_t(uint8_t(seqByte(m) - uint8_t(playSeq)));
        if (spot && !at && o >= mine) {
            at = m;
            prev = before;
        }
        // Its sequence number (playSeq plus o) less the packet's.
        const int32_t d = int16_t(uint16_t(playSeq + o - s));
        if (d < 0 && d > lowerSeq) {
            lowerSeq = d;
            lowerPlay = int16_t(uint16_t(word0(m) - playPos));
        } else if (d > 0 && d < higherSeq) {
            higherSeq = d;
            higherPlay = int16_t(uint16_t(word0(m) - playPos));
        }
    }
    if (lowerSeq != INT32_MIN && *R < lowerPlay) return false;
    if (higherSeq != INT32_MAX && *R > higherPlay) return false;
    if (spot && l2->ready_queue.head) *spot = PlayoutSpot{prev, at, l2->ready_queue.head, l2->ready_queue.tail, playSeq};
    return true;
}

} // namespace

bool rtp_fits_schedule(L2Instance* l2, RtpContext* c, uint16_t s, uint32_t T, uint32_t now, int32_t* R) {
    return fitsSchedule(l2, c, s, T, now, R, nullptr);
}

namespace {

// The direct way's insertion at play time P (after the schedule test and
// any delay step); `spot` from the test's walk, or null to walk again.
[[gnu::always_inline]] inline void playoutInsert(L2Instance* l2, RtpContext* c, MsgBuf* m, uint16_t s, uint32_t T,
                                                 uint32_t P, const PlayoutSpot* spot) {
    if (int32_t(P - c->dspPlayPos) <= 0) {
        if (int16_t(uint16_t(s - c->playSeq)) > 0) c->playSeq = s;
        msg_free(m);
        ++c->lateCount;
        return;
    }
    msg_set_code(m, DL_DATA);
    setWord0(m, uint16_t(P));
    m->data[6] = uint8_t(s);
    MsgList& q = l2->ready_queue;
    if (!q.head) {
        // Alone in the queue: its head, and playSeq follows it.
        m->next_msg = nullptr;
        q.head = q.tail = m;
        l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
        ++c->playoutCount;
        c->schedulePosBase = P;
        c->scheduleTsBase = T;
        c->playSeq = uint16_t(c->playSeq + int8_t(uint8_t(uint8_t(s) - uint8_t(c->playSeq))));
        rtp_schedule_tx(l2);
        return;
    }
    MsgBuf* prev;
    MsgBuf* at;
    if (spot && spot->head == q.head && spot->tail == q.tail && spot->playSeq == c->playSeq) {
        prev = spot->prev;
        at = spot->at;
    } else {
        // In sequence order among the voice frames; requests keep their place.
        const int32_t mine = int16_t(uint16_t(s - c->playSeq));
        prev = nullptr;
        for (at = q.head; at; prev = at, at = at->next_msg)
            if (rtp_is_voice_frame(at) && int8_t(uint8_t(seqByte(at) - uint8_t(c->playSeq))) >= mine) break;
    }
    if (!at) {
        rtp_queue_append(m, &q);
    } else {
        const bool same = int8_t(uint8_t(seqByte(at) - uint8_t(c->playSeq))) == int16_t(uint16_t(s - c->playSeq));
        m->next_msg = same ? at->next_msg : at;
        if (prev) prev->next_msg = m;
        else q.head = m;
        if (same) {
            // The later copy replaces the earlier.
            if (q.tail == at) q.tail = m;
            at->next_msg = nullptr;
            freeCounted(l2, at);
            if (c->playoutCount) --c->playoutCount;
        }
    }
    l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
    ++c->playoutCount;
    c->schedulePosBase = P;
    c->scheduleTsBase = T;
    rtp_follow_playout_head(c, &q);
    rtp_schedule_tx(l2);
}

void reorderInsert(L2Instance* l2, RtpContext* c, MsgBuf* m, uint16_t s, uint32_t T, uint32_t a) {
    msg_set_code(m, uint16_t(a));
    setWord0(m, uint16_t(T));
    m->data[6] = uint8_t(s);
    int32_t seqLimit = std::min<int32_t>(c->seqWindowAhead + c->seqWindowBehind, 100);
    int32_t timeLimit = std::min<int32_t>(c->timeWindowAhead + c->timeWindowBehind, 20000);
    MsgBuf* old = l2->ack_queue.head;
    l2->ack_queue = MsgList{};
    bool placed = false;
    while (old) {
        MsgBuf* next = old->next_msg;
        old->next_msg = nullptr;
        int32_t o = int8_t(uint8_t(seqByte(old) - uint8_t(s)));
        int32_t t = diff16(word0(old), T);
        bool keep = std::abs(o) <= seqLimit && std::abs(t) <= timeLimit && !(o > 0 && t < 0) && !(o < 0 && t > 0);
        if (!keep || (o == 0 && !placed)) {
            freeCounted(l2, old);
            if (c->reorderCount) --c->reorderCount;
        } else {
            if (o > 0 && !placed) {
                rtp_queue_append(m, &l2->ack_queue);
                placed = true;
            }
            rtp_queue_append(old, &l2->ack_queue);
        }
        old = next;
    }
    if (!placed) rtp_queue_append(m, &l2->ack_queue);
    l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
    ++c->reorderCount;
    c->reorderSeq = s;
    c->reorderTsBase = T;
    c->lastArrival = uint16_t(a);
}

} // namespace

namespace {

// The dejitter part of a packet's arrival: its message (payload F bytes at
// payloadOffset) becomes the voice frame and goes the direct way into the
// play-out queue when it fits the running schedule (true), else into the
// reorder queue, or is freed. T is the timestamp on the codec clock.
[[gnu::noinline]] bool bufferPacket(L2Instance* l2, RtpContext* c, MsgBuf* packet, const RtpRxPacket& pk, uint32_t T,
                                    uint32_t now) {
    const uint16_t payloadOffset = pk.payloadOffset;
    const uint16_t F = pk.payloadLength;
    const uint16_t s = pk.seq;
    const uint32_t ts = pk.timestamp;
    const uint8_t pt = pk.payloadType;
    if (c->playing) {
        int32_t R = 0;
        PlayoutSpot spot;
        if (fitsSchedule(l2, c, s, T, now, &R, &spot)) {
            if (l2->ack_queue.head) rtp_reorder_drop_head(l2, c);
            const int32_t step = adaptDelay(l2, c, c->dspPlayPos + uint32_t(R), now);
            // A step moved or dropped play-out frames: the place is looked up again.
            bool moved = step != 0;
            R += step;
            if (R > 0) {
                while (l2->ack_queue.head && uint32_t(F) + l2->outstanding + kRoomMargin >= l2->tx_budget)
                    rtp_reorder_drop_head(l2, c);
                while (c->playoutCount && uint32_t(F) + l2->outstanding + kRoomMargin >= l2->tx_budget && R > 0) {
                    int32_t down = rtp_step_down(l2, c, now);
                    moved = true;
                    if (down == 0) break;
                    R += down;
                }
            }
            // The schedule moved by the steps taken, R with it.
            if (MsgBuf* m = voiceMessage(packet, payloadOffset, F, uint8_t(s), pt))
                playoutInsert(l2, c, m, s, T, c->dspPlayPos + uint32_t(R), moved ? nullptr : &spot);
            return true;
        }
    }
    T = rtp_ts_to_codec_save(c, ts);
    bool dropped = false;
    while (l2->ack_queue.head && uint32_t(F) + l2->outstanding + kRoomMargin >= l2->tx_budget) {
        rtp_reorder_drop_head(l2, c);
        dropped = true;
    }
    uint32_t need = uint32_t(F) + l2->outstanding + (c->playing ? 4 : kRoomMargin);
    if (need >= l2->tx_budget) msg_free(packet);
    else if (MsgBuf* m = voiceMessage(packet, payloadOffset, F, uint8_t(s), pt)) reorderInsert(l2, c, m, s, T, now);
    if (const uint8_t* events = c->reorderEvents) {
        c->reorderEvents = nullptr;
        // A change that ended the link flushed the queues.
        if (!rtp_receive_events(l2, c, false, events, pk)) return false;
    }
    if (!hasVoiceFrame(&l2->ready_queue) && rtp_ready_to_schedule(l2, c, dropped)) {
        rtp_schedule_start(l2, c, now);
        c->playing = 1;
    }
    return false;
}

// bufferArrival's frame, decided and its histograms updated: the voice
// frame at its play time, alone in the play-out queue (its payload, as
// bufferArrival made sure, begins in the first chunk and lies within the
// message).
[[gnu::noinline]] bool queueAlone(L2Instance* __restrict l2, RtpContext* __restrict c, MsgBuf* __restrict packet,
                                  const RtpRxPacket& pk, uint32_t T) {
    const uint32_t P = c->schedulePosBase + (T - c->scheduleTsBase);
    const uint16_t s = pk.seq;
    c->schedulePosBase = P;
    c->scheduleTsBase = T;
    c->playSeq = uint16_t(c->playSeq + int8_t(uint8_t(uint8_t(s) - uint8_t(c->playSeq))));
    ++c->playoutCount;
    const uint32_t F = pk.payloadLength;
    l2->outstanding = uint16_t(l2->outstanding + F + 4 + kL2MessageOverhead);
    l2->ready_queue.head = l2->ready_queue.tail = packet;
    packet->next_msg = nullptr;
    rtp_schedule_tx(l2);
    const uint32_t frameHead = (P & 0xFFFF) | uint32_t(uint8_t(s)) << 16 | uint32_t(pk.payloadType) << 24;
    msg_keep_front(packet, uint16_t(pk.payloadOffset - 4), uint16_t(F + 4));
    msg_set_code(packet, DL_DATA);
    packet->data[4] = uint8_t(frameHead);
    packet->data[5] = uint8_t(frameHead >> 8);
    packet->data[6] = uint8_t(frameHead >> 16);
    packet->data[7] = uint8_t(frameHead >> 24);
    return true;
}

// A packet's arrival at the dejitter buffer (bufferPacket), the usual one
// taken here: the schedule running, both queues empty (every frame before it
// handed over, nothing waiting for a new schedule), no telephone event
// scheduled, no log line to write, and a payload that begins in the
// message's first chunk behind a header of at least 5 bytes. The packet fits
// the schedule within its windows (there are no neighbours to fit between),
// there is no reorder frame to drop, and the delay adaptation finds it early
// with no step to take: then the frame becomes the play-out queue's only
// entry, all as bufferPacket's direct way does it. Everything is decided
// before anything changes; any other case goes to bufferPacket.
[[gnu::noinline]] bool bufferArrival(L2Instance* __restrict l2, RtpContext* __restrict c, MsgBuf* __restrict packet,
                                     const RtpRxPacket& pk, uint32_t T, uint32_t now) {
    if (!c->playing || (uintptr_t(l2->ready_queue.head) | uintptr_t(l2->ack_queue.head)) || eventsScheduled(c) ||
        rtp_log_on() || uint32_t(pk.payloadOffset) - 5 > kMsgFirstPayload - 5u ||
        uint32_t(pk.payloadOffset) + pk.payloadLength > msg_length(packet) ||
        (c->playoutCount && uint32_t(pk.payloadLength) + l2->outstanding + kRoomMargin >= l2->tx_budget))
        return bufferPacket(l2, c, packet, pk, T, now);
    // The schedule's windows (the play time R ahead of the DSP's position:
    // within the time window when not beyond its front), and the delay
    // adaptation (adaptDelay) of an early packet, of slack d.
    const int32_t R = int32_t(c->schedulePosBase + (T - c->scheduleTsBase) - c->dspPlayPos);
    const int32_t mine = int16_t(uint16_t(pk.seq - c->playSeq));
    int64_t d = int64_t(int32_t(c->dspReportTime - now)) + int16_t(uint16_t(R)) - int32_t(kPlayLead);
    if (uint32_t(mine + int32_t(c->seqWindowBehind)) > uint32_t(c->seqWindowBehind) + c->seqWindowAhead ||
        uint32_t(R) - 1 >= c->timeWindowAhead || d <= 0)
        return bufferPacket(l2, c, packet, pk, T, now);
    // It takes no step: the histograms' new first bins tell (a first early
    // bin below its snapshot, unsigned, lies far above the quick step-down's
    // margin).
    const int32_t f = c->frameDuration ? c->frameDuration : 1;
    const uint32_t x = c->maxLateRatio;
    uint32_t W = c->histogramWeight + x;
    uint32_t g = 2 * x;
    if (W >= c->weightMax) {
        W = c->weightMax;
        g = x;
    }
    const int64_t minSlack = int64_t(c->minDelay) + f;
    const uint32_t e = c->earlyHistogram[0];
    uint32_t e0 = e;
    if (d < f) e0 = e > 1000 ? e - 1000 : 0;
    else if (d >= minSlack) e0 = std::min<uint32_t>(e + g, W);
    if (e0 >= W || e0 - c->earlySnapshot[0] > c->framesPer10s * x) return bufferPacket(l2, c, packet, pk, T, now);
    // Taken: the histograms as adaptDelay leaves them.
    c->histogramWeight = uint16_t(W);
    subtractAll(c->lateHistogram, g);
    if (d < f) {
        subtractAll(c->earlyHistogram, 1000);
    } else if (d >= minSlack) {
        c->earlyHistogram[0] = uint16_t(e0);
        for (int i = 1; i < 10 && (d -= f) >= minSlack; ++i)
            c->earlyHistogram[i] = uint16_t(std::min<uint32_t>(c->earlyHistogram[i] + g, W));
    }
    return queueAlone(l2, c, packet, pk, T);
}

// rtp_buffer_packet for a sender whose clock is not the codec's.
[[gnu::noinline]] bool bufferScaled(L2Instance* l2, RtpContext* c, MsgBuf* packet, const RtpRxPacket& pk,
                                    uint32_t now) {
    return bufferArrival(l2, c, packet, pk, rtp_ts_scaled(c, pk.timestamp), now);
}

} // namespace

bool rtp_buffer_packet(L2Instance* l2, RtpContext* c, MsgBuf* packet, const RtpRxPacket& pk, uint32_t now) {
    // The sender's clock mostly is the codec's: the timestamp as it is.
    if (c->streamRate == c->codecRate) return bufferArrival(l2, c, packet, pk, pk.timestamp, now);
    return bufferScaled(l2, c, packet, pk, now);
}

bool rtp_ready_to_schedule(L2Instance* l2, RtpContext* c, bool forced) {
    if (c->reorderCount < 2 || !l2->ack_queue.head) return false;
    uint32_t oldest = reorderTs(c, l2->ack_queue.head);
    uint32_t newest = reorderTs(c, l2->ack_queue.tail);
    int32_t span = int32_t(newest - oldest);
    if (!forced && span < int32_t(c->maxDelay)) return false;
    int64_t A = 0;
    const MsgBuf* m = l2->ack_queue.head;
    while (m) {
        // A run of consecutive sequence numbers from m.
        const MsgBuf* first = m;
        const MsgBuf* last = m;
        while (last->next_msg && uint16_t(reorderSeqOf(c, last->next_msg) - reorderSeqOf(c, last)) == 1)
            last = last->next_msg;
        if (last != first) {
            uint32_t t0 = reorderTs(c, first);
            A += int32_t(reorderTs(c, first->next_msg) - t0) + int32_t(reorderTs(c, last) - t0);
        }
        m = last->next_msg;
    }
    return int64_t(span) < 2 * A;
}

uint16_t rtp_estimate_ts_rate(L2Instance* l2, RtpContext* c) {
    int agree = 0;
    uint16_t candidate = 0;
    uint16_t result = c->streamRate;
    for (const MsgBuf* m = l2->ack_queue.head; m && m->next_msg; m = m->next_msg) {
        const MsgBuf* n = m->next_msg;
        if (uint16_t(reorderSeqOf(c, n) - reorderSeqOf(c, m)) != 1) continue;
        int codec = rtp_rx_codec(c, m->data[7] & 0x7F);
        if (codec < 0 || codec >= RTP_AUDIO_CODECS || !(rtp_dsp_caps.codecMask >> codec & 1)) continue;
        uint8_t payload[kRtpMaxPayload];
        uint16_t len = msg_length(m) > 4 ? uint16_t(msg_length(m) - 4) : 0;
        if (len > sizeof payload) len = sizeof payload;
        MsgCursor at{const_cast<MsgBuf*>(m), 4};
        if (len) msg_read(m, payload, len, &at);
        int32_t h = rtp_payload_samples(uint8_t(codec), payload, len);
        if (h == 0 || h == -1) continue;
        uint16_t estimate = rtp_rate_estimate(c->streamRate, uint16_t(word0(n) - word0(m)), h);
        if (estimate == 0) continue;
        if (agree && estimate == candidate) {
            ++agree;
        } else {
            candidate = estimate;
            agree = 1;
        }
        if (agree >= 2) {
            result = candidate;
            break;
        }
    }
    RTP_LOG("RTPL2 timestamp rate %d %ld %ld %ld", agree, long(c->codecRate), long(c->streamRate), long(result));
    return result;
}

namespace {

// The raw timestamp on the codec clock for a sender clock of `rate`.
uint32_t absoluteConvert(uint32_t raw, uint32_t rate, uint32_t codecRate) {
    if (rate == codecRate || rate == 0 || codecRate == 0) return raw;
    if (rate < codecRate) return raw * (codecRate / rate);
    return raw / (rate / codecRate);
}

int64_t floorDiv64(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

} // namespace

void rtp_rescale_reorder(L2Instance* l2, RtpContext* c, uint16_t rate, uint32_t base) {
    int32_t limit = std::min<int32_t>(c->timeWindowAhead + c->timeWindowBehind, 20000);
    uint32_t dropped = filterQueue(l2, &l2->ack_queue, [&](MsgBuf* m) {
        int64_t old = int32_t(reorderTs(c, m) - c->reorderTsBase);
        int64_t now = floorDiv64(old * c->streamRate, rate);
        if (now > limit || now < -limit) return true;
        setWord0(m, uint16_t(base + uint32_t(now)));
        return false;
    });
    c->reorderCount = uint16_t(c->reorderCount > dropped ? c->reorderCount - dropped : 0);
}

void rtp_schedule_start(L2Instance* l2, RtpContext* c, uint32_t now) {
    uint16_t rate = rtp_estimate_ts_rate(l2, c);
    if (rate != c->streamRate) {
        uint32_t base = absoluteConvert(c->lastRawTimestamp, rate, c->codecRate);
        rtp_rescale_reorder(l2, c, rate, base);
        rtp_event_in_rescale(c, rate, base);
        c->reorderTsBase = base;
        c->streamRate = rate;
        c->jitter = 0;
        c->transit = int32_t(now - base);
    }
    if (!l2->ack_queue.head || !c->reorderCount) return;
    int64_t count = c->reorderCount;
    int64_t sum = 0;
    auto transit = [&](const MsgBuf* m) {
        return int64_t(int16_t(uint16_t(msg_code(m) - c->lastArrival))) - int64_t(int32_t(reorderTs(c, m) - c->reorderTsBase));
    };
    for (const MsgBuf* m = l2->ack_queue.head; m; m = m->next_msg) sum += transit(m);
    int64_t mean = sum >= 0 ? (sum + count / 2) / count : -((-sum + count / 2) / count);
    int64_t V = 0;
    for (const MsgBuf* m = l2->ack_queue.head; m; m = m->next_msg) {
        int64_t d = transit(m) - mean;
        V += (d * d + count / 2) / count;
    }
    uint32_t sigma = rtp_isqrt(uint64_t(V));
    uint32_t D = rtp_target_delay(c, sigma);
    uint32_t newest = reorderTs(c, l2->ack_queue.tail);
    const MsgBuf* start = l2->ack_queue.head;
    while (start->next_msg && int32_t(newest - reorderTs(c, start->next_msg)) >= int32_t(D)) start = start->next_msg;
    uint32_t startTs = reorderTs(c, start);
    c->playSeq = reorderSeqOf(c, start);
    c->scheduleTsBase = c->reorderTsBase;
    c->schedulePosBase = now + c->dspPlayPos - c->dspReportTime - (startTs - c->reorderTsBase) + kPlayLead;
    dbgMaintEntry("schedStats: %ld %ld %d %ld / %04x %08lx / %04x %08lx %08lx %08lx", long(mean), long(V), int(sigma),
                  long(D), int(c->playSeq), (unsigned long)startTs, int(c->playSeq), (unsigned long)c->scheduleTsBase,
                  (unsigned long)c->schedulePosBase, (unsigned long)c->dspPlayPos);
    while (MsgBuf* m = rtp_queue_pop(&l2->ack_queue)) {
        uint32_t P = c->schedulePosBase + (reorderTs(c, m) - c->scheduleTsBase);
        int32_t ds = int16_t(uint16_t(reorderSeqOf(c, m) - c->playSeq));
        int32_t rel = int32_t(P - c->dspPlayPos);
        bool drop = ds < -int32_t(c->seqWindowBehind) || ds > int32_t(c->seqWindowAhead) || rel <= 0 ||
                    rel > int32_t(c->timeWindowAhead) || (c->frameHanded && diff16(P, c->lastPlayTime) <= 0);
        dbgMaintEntry(drop ? "schedDEL: %04x %04x %08lx / %04x %08lx %08lx %08lx"
                           : "schedOK: %04x %04x %08lx / %04x %08lx %08lx %08lx",
                      int(seqByte(m)), int(msg_code(m)), (unsigned long)P, int(c->playSeq),
                      (unsigned long)c->scheduleTsBase, (unsigned long)c->schedulePosBase, (unsigned long)c->dspPlayPos);
        if (drop) {
            freeCounted(l2, m);
            continue;
        }
        msg_set_code(m, DL_DATA);
        setWord0(m, uint16_t(P));
        rtp_queue_append(m, &l2->ready_queue);
        ++c->playoutCount;
    }
    c->reorderCount = 0;
    rtp_clear_histograms(c);
    c->nextPlayTime = uint16_t(c->dspPlayPos);
    rtp_schedule_tx(l2);
    rtp_event_in_activate(l2, c);
}

// ---- a packet's arrival -------------------------------------------------------------------------

void rtp_receive_packet(L2Instance* l2, RtpContext* c, MsgBuf* m) {
    uint32_t now = c->lastNow;
    rtp_query_sample_time(l2, c, &now);
    uint16_t n = msg_length(m);
    l2_count_tx(l2, n);
    static uint8_t packet[kRtpMaxPayload];
    if (n > sizeof packet) {
        RTP_LOG("RTPL2 invalid packet %d %d", int(sizeof packet), int(n));
        msg_free(m);
        return;
    }
    // One pass from packet to queue: the headers are checked where they lie,
    // in the message's first chunk (only a packet whose checks or events read
    // further is copied out), then the statistics and the buffering.
    const uint8_t* p = m->data + 4;
    RtpRxPacket pk;
    RtpCheck checked = rtp_check_packet_inline(c, p, n < kMsgFirstPayload ? n : kMsgFirstPayload, n, &pk);
    auto flatten = [&] {
        msg_read(m, packet, n, nullptr);
        p = packet;
    };
    if (checked == RtpCheck::needsMore) {
        flatten();
        checked = rtp_check_packet_in(c, p, n, n, &pk);
    }
    if (checked != RtpCheck::passed) {
        msg_free(m);
        return;
    }
    const uint8_t pt = pk.payloadType & 0x7F;
    bool audio = true;
    uint32_t T;
    if (uint8_t(pt + 1) == c->rxQuietKey && pk.ssrc == c->announcedSsrc) {
        // The source and payload type of a packet that changed nothing: the
        // tracked source, the active audio codec, nothing to indicate.
        if (pk.redCount && p != packet) flatten();
        T = rtp_ts_to_codec(c, pk.timestamp);
        rtp_seq_update(c, pk.seq, T, now);
    } else {
        c->rxQuietKey = 0;
        audio = pk.codec >= 0 && pk.codec < RTP_AUDIO_CODECS;
        // Telephone events read the payload or the redundant blocks.
        if ((pk.redCount || !audio) && p != packet) flatten();
        T = rtp_ts_to_codec(c, pk.timestamp);
        bool counted = false;
        if (pk.ssrc != c->remoteSsrc) rtp_new_source(c, pk.ssrc, pk.seq, T, now);
        else counted = rtp_seq_update(c, pk.seq, T, now);
        uint32_t bits = 0;
        if (counted && (!c->ssrcAnnounced || c->announcedSsrc != pk.ssrc)) {
            c->ssrcAnnounced = 1;
            c->announcedSsrc = pk.ssrc;
            bits |= 1;
        }
        if (!(c->payloadTypesSeen[pt >> 3] >> (pt & 7) & 1)) {
            c->payloadTypesSeen[pt >> 3] = uint8_t(c->payloadTypesSeen[pt >> 3] | 1u << (pt & 7));
            bits |= 4;
        }
        if (audio && pk.codec != c->activeCodec) bits |= 2;
        if (bits && !rtp_change_indication(l2, c, bits, pk.ssrc, pk.payloadType)) {
            msg_free(m);
            return;
        }
        if (audio && pk.codec == c->activeCodec && c->ssrcAnnounced && c->announcedSsrc == pk.ssrc &&
            c->remoteSsrc == pk.ssrc)
            c->rxQuietKey = uint8_t(pt + 1);
    }
    bool playing = false;
    if (audio) {
        // The message becomes the voice frame (the buffer owns it now); what
        // the events read was copied out above.
        c->reorderEvents = pk.redCount ? packet : nullptr;
        playing = bufferArrival(l2, c, m, pk, T, now);
        m = nullptr;
        const bool handed = pk.redCount && !c->reorderEvents;
        c->reorderEvents = nullptr;
        if (handed) return; // on the reorder way, before a schedule start
    } else if (c->playing) {
        int32_t R = 0;
        playing = fitsSchedule(l2, c, pk.seq, T, now, &R, nullptr);
    }
    // An audio packet without redundant blocks carries no events.
    if (pk.redCount || !audio) rtp_receive_events(l2, c, playing, packet, pk);
    if (m) msg_free(m);
}
