// V.42 protocol selection, detection patterns and their recognition.
#include "l2/v42_detect.h"

#include "l2/v42_setup.h"

#include <algorithm>
#include <cstring>

namespace {

// Chooses how a connection starts and, where it is to detect, supplies the octets of the detection
// patterns and judges the characters that come back. v42_pattern_start has to set the budgets in a
// V42PatternTx before the chunk functions run, which then advance its counters. v42_detect_char
// takes one character at a time and keeps its progress in a V42DetectRx, so a pattern may span
// received blocks. Nothing here sends or switches protocol: the caller acts on the returned
// selection, lengths and events.
bool oneOf(uint8_t m, std::initializer_list<uint8_t> set) {
    return std::find(set.begin(), set.end(), m) != set.end();
}

bool slowModulation(uint8_t m) {
    return oneOf(m, {V42_MOD_V21, V42_MOD_V23, V42_MOD_BELL103});
}

} // namespace

// The first matching test decides, so the order is the priority: plain SDLC and the codes 72 to 75
// win over the speed and modulation tests below, which could otherwise make the connection
// transparent.
V42Selection v42_select_protocol(const V42SelectInput& in) {
    const uint8_t neg = in.cfg[0], opt = in.cfg[1];
    const bool sdlc = !(neg & V42_NEG_NO_SDLC);
    const bool lapmOff = neg & V42_NEG_NO_LAPM;
    const bool mnpOff = neg & V42_NEG_NO_MNP;
    const uint8_t m = in.modulation;
    if (m >= 21 && m <= 69) return V42Selection::Transparent;
    if (sdlc && lapmOff && mnpOff && (neg & V42_NEG_REQUIRE)) return V42Selection::Sdlc;
    if (sdlc && m >= 72 && m <= 75) return V42Selection::Xid;
    // A speed of 0 is unknown and is skipped. One slow direction is enough: 1200, 1200 and 75 give
    // Transparent.
    if (in.line_up) {
        for (uint32_t s : {in.connect_speed, in.tx_speed, in.rx_speed})
            if (s && s < 1200) return V42Selection::Transparent;
    }
    if (slowModulation(m)) return V42Selection::Transparent;
    if (lapmOff && (mnpOff || !in.mnp_state)) return V42Selection::Transparent;
    if ((opt & V42_OPT_NONE_AT_1200) && in.connect_speed == 1200) return V42Selection::Transparent;
    if ((opt & V42_OPT_NONE_ON_V22BIS) && m == V42_MOD_V22BIS) return V42Selection::Transparent;
    if ((opt & V42_OPT_NONE_ON_V32BIS) && (m == V42_MOD_V32BIS || m == 18)) return V42Selection::Transparent;
    // An answerer with LAPM off does not leave here; it falls through to Detect, and v42_adp_chunk
    // has the MNP cycle for it.
    if (in.originator && in.mnp_state && lapmOff) return V42Selection::Mnp;
    if (in.originator && (neg & V42_NEG_NO_DETECTION)) return V42Selection::Xid;
    return V42Selection::Detect;
}

uint8_t v42_transparent_refusal(const uint8_t* cfg, uint8_t modulation, uint32_t connect_speed) {
    const uint8_t neg = cfg[0];
    if ((neg & V42_NEG_REQUIRE) && !slowModulation(modulation)) return 3;
    if ((neg & V42_NEG_REQUIRE_V34) && oneOf(modulation, {V42_MOD_V34, V42_MOD_V90, 19, 20})) return 3;
    if (connect_speed == 0) return 3;
    return 0;
}

// ---- patterns ---------------------------------------------------------------------------------

void v42_pattern_start(V42PatternTx* p, uint32_t tx_speed) {
    *p = V42PatternTx{};
    // Bits per second times milliseconds over 8000 gives octets: 2400 bit/s for 760 ms is 228. The
    // cap keeps the result within 16 bits.
    const uint64_t ms = tx_speed < 2400 ? 1200 : 760;
    p->pattern_budget = uint16_t(std::min<uint64_t>(uint64_t(tx_speed) * ms / 8000, 0xFFFF));
    p->marks_budget = uint16_t(std::min<uint64_t>(uint64_t(tx_speed) * 100 / 8000, 0xFFFF));
}

uint16_t v42_odp_chunk(V42PatternTx* p, uint32_t tx_speed, uint8_t* out, uint16_t capacity) {
    uint32_t chunk = tx_speed ? tx_speed / 80 : uint32_t(p->marks_budget) + p->pattern_budget;
    chunk = std::min<uint32_t>(std::max<uint32_t>(chunk, 1), capacity);
    uint16_t n = 0;
    if (p->marks_sent < p->marks_budget) {
        n = uint16_t(std::min<uint32_t>(chunk, p->marks_budget - p->marks_sent));
        std::memset(out, 0xFF, n);
        p->marks_sent = uint16_t(p->marks_sent + n);
        return n;
    }
    // The budget is tested before a chunk, not within it, so the last one may overshoot: at 2400
    // bit/s eight chunks of 30 octets make 240 against a budget of 228.
    if (p->sent >= p->pattern_budget) return 0;
    // Whole cycles: the chunk rounded up to a multiple of 5, within the room given.
    uint32_t cycles = (chunk + 4) / 5;
    while (cycles && cycles * 5 > capacity) --cycles;
    for (uint32_t c = 0; c < cycles; ++c, n = uint16_t(n + 5)) std::memcpy(out + n, kV42Odp, 5);
    p->sent = uint16_t(p->sent + n);
    return n;
}

uint16_t v42_adp_chunk(V42PatternTx* p, uint32_t tx_speed, bool lapm_off, uint8_t* out, uint16_t capacity) {
    if (p->sent >= kV42AdpMax) return 0;
    uint32_t chunk = tx_speed ? tx_speed / 80 : kV42AdpMax;
    chunk = std::min<uint32_t>({std::max<uint32_t>(chunk, kV42AdpCycle), capacity, uint32_t(kV42AdpMax - p->sent)});
    const uint8_t* cycle = lapm_off ? kV42AdpMnp : kV42AdpLapm;
    uint16_t n = 0;
    // A partial cycle is left out. With an unknown speed and enough capacity this gives 51 cycles,
    // 255 octets, and the last of the 256 stays unused.
    for (; uint32_t(n) + kV42AdpCycle <= chunk; n = uint16_t(n + kV42AdpCycle)) std::memcpy(out + n, cycle, kV42AdpCycle);
    p->sent = uint16_t(p->sent + n);
    return n;
}

bool v42_adp_done(const V42PatternTx* p, uint32_t tx_speed) {
    // At most what whole cycles within 256 octets come to.
    constexpr uint32_t kMost = kV42AdpMax - kV42AdpMax % kV42AdpCycle;
    // Without the cap a fast link could not finish: 14400 bit/s asks for 360 octets, but
    // v42_adp_chunk stops at 255.
    const uint32_t enough = std::min<uint32_t>(std::max<uint32_t>(80, tx_speed / 40), kMost);
    return p->sent >= enough;
}

// ---- detection receive ------------------------------------------------------------------------

namespace {

constexpr uint8_t kE = 0x45, kC = 0x43, kM = 0x4D, kDc1 = 0x11, kDc1Parity = 0x91, kFlag = 0x7E, kFlagShifted = 0x3F;

} // namespace

void v42_detect_reset(V42DetectRx* d) {
    *d = V42DetectRx{};
}

V42DetectEvent v42_detect_char(V42DetectRx* d, bool originator, uint8_t c) {
    // HDLC flags seen as characters, alternating.
    if (c == kFlag || c == kFlagShifted) {
        // The two forms have to alternate; the same one twice in a row restarts the run at 1. The
        // DC1 count below works alike.
        d->flag_count = (d->flag_count && c != d->last_flag) ? uint8_t(d->flag_count + 1) : 1;
        d->last_flag = c;
        if (d->flag_count >= 10) {
            d->flag_count = 0;
            return V42DetectEvent::Flags;
        }
        return V42DetectEvent::None;
    }
    d->flag_count = 0;
    if (c == kE || c == kC || c == kM || c == 0x00) {
        if (!originator) {
            d->odp_count = 0;
            return V42DetectEvent::None;
        }
        if (c == kE) {
            // An E while another E is still open restarts the count. E, C, E, C counts 1, 2, 3, 4
            // and is recognised with kind 1.
            d->adp_count = d->pair_open ? 1 : uint8_t(d->adp_count + 1);
            d->pair_open = true;
        } else {
            // C, M or 0x00 right after an E completes the pair and tells its kind.
            ++d->adp_count;
            if (d->pair_open) d->adp_kind = c == kC ? 1 : c == kM ? 2 : 0;
            d->pair_open = false;
        }
        if (d->adp_count >= 4) {
            d->adp_count = 0;
            d->pair_open = false;
            return V42DetectEvent::AdpRecognised;
        }
        return V42DetectEvent::None;
    }
    if (c == kDc1 || c == kDc1Parity) {
        if (originator) {
            d->adp_count = 0;
            d->pair_open = false;
            return V42DetectEvent::None;
        }
        d->odp_count = (d->odp_count && c != d->last_dc1) ? uint8_t(d->odp_count + 1) : 1;
        d->last_dc1 = c;
        if (d->odp_count >= 4) {
            d->odp_count = 0;
            return V42DetectEvent::OdpRecognised;
        }
        return V42DetectEvent::None;
    }
    // Saturates, since a wrap to 0 would undo the test for three or more in
    // v42_detect_no_protocol.
    if (d->other_chars < 255) ++d->other_chars;
    if (originator) {
        // A character of no pattern restarts the originator's count.
        d->adp_count = 1;
        d->pair_open = false;
    }
    return V42DetectEvent::None;
}

bool v42_detect_no_protocol(const V42DetectRx& d, bool assembling_mnp, bool require, uint8_t modulation) {
    // A count of 3 is a pattern one character short of recognition, so it holds off the
    // transparent fallback.
    return d.other_chars >= 3 && d.odp_count <= 2 && d.adp_count <= 2 && !assembling_mnp && !require &&
           oneOf(modulation, {V42_MOD_V22, V42_MOD_V22BIS, V42_MOD_BELL212A});
}
