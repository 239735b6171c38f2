// The MNP link engine: LR phase, data phase with LT/LA and credits, N401
// adaptation, LN/LNA attention, LD. Time runs in 10 ms units; the MNP tick
// comes every third 20 ms tick of the layer.
#include "l2/mnp_link.h"

#include "softstack/msg.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <new>

namespace {

constexpr uint16_t kLrPhaseT401 = 250;    // 2.5 s
constexpr uint32_t kLrSpanRequired = 1000; // 10 s with a protocol required
constexpr uint32_t kLrSpan = 500;
constexpr uint32_t kFirstLr = 20;          // the originator's LR after 200 ms
constexpr uint8_t kTickEvery = 3;          // 20 ms ticks per MNP tick
constexpr uint16_t kLrResponseHold = 20;   // ticks an answered LR delays the next MNP tick
constexpr uint16_t kClass5Room = 300;      // ring octets kept free by the encoder
// Taken off the free space before each encode call: the loop runs with at least 301 octets free,
// so the room offered is at least 261.
constexpr uint16_t kClass5Margin = 40;
constexpr uint8_t kLdTicks = 5;            // MNP ticks an LD sent gets before the link ends

bool slowModulation(uint8_t m) {
    return m == 3 || m == 4 || m == 8; // V.22, V.22bis, Bell 212A
}

} // namespace

static_assert(sizeof(MnpLink) <= 6272, "the MNP record must fit its area of the bulk buffer");

// Assigning a value-initialised link zeroes the members that have no initialiser of their own,
// which is why only the values that differ from zero are set below. Everything a previous
// connection left behind goes with it.
void MnpLink::init(const MnpLinkConfig& cfg, const MnpLinkUser& user, Mnp5Coder* mnp5) {
    *this = MnpLink{};
    cfg_ = cfg;
    user_ = user;
    mnp5_ = mnp5;
    if (mnp5_) mnp5_init(mnp5_);
    local_.mode = cfg.class3 ? 3 : 2;
    local_.k = std::clamp<uint8_t>(cfg.k, 1, 31);
    local_.n401 = 256;
    local_.optimisation = cfg.class4 ? 3 : 1;
    // Class 5 is offered only when class 4 is on and the caller supplied a coder state; without
    // one, compressing() could not become true later.
    local_.compression_allowed = cfg.compression && cfg.class4 && mnp5 != nullptr;
    local_.compression = local_.compression_allowed ? 1 : 0;
    phase_ = MNP_PHASE_NONE;
    reason_ = user_reason_ = 255;
    max_retransmit_lr_ = 2;
    max_retransmit_ = 4;
    setN401(64);
    // 7 s between LAs when both speeds are known, 3 s otherwise, since time runs in 10 ms units.
    keepalive_ = cfg.tx_speed && cfg.rx_speed ? 700 : 300;
    // The octets the line carries in 100 ms at 8 bits each: 14400 bit/s gives 180. With the speed
    // unknown, 100 is used.
    threshold_ = cfg.tx_speed ? cfg.tx_speed / 80 : 100;
    deframer_ = MnpDeframer{};
    mnp_deframer_reset(&deframer_);
    // Has to follow max_retransmit_lr_, which goes into the LR span.
    computeTimers(false);
    t401_stopped_ = la_delay_stopped_ = true;
}

void MnpLink::start() {
    // Only an idle link starts; a call in another phase changes nothing.
    if (phase_ != MNP_PHASE_NONE) return;
    phase_ = MNP_PHASE_LR;
    // Role 1 is the originator repeating its LR, 0 the answerer waiting for one, and 2 the
    // answerer that has sent its response. lrFrame() moves 0 to 2.
    lr_role_ = cfg_.originator ? 1 : 0;
    // The originator needs start-stop framing at once to send its LR. The answerer asks for mode 2
    // only after a valid LR has arrived.
    if (user_.framer) user_.framer(user_.context, cfg_.originator ? 2 : 0);
    tick_div_ = 0;
}

void MnpLink::setN401(uint16_t n) {
    n401_ = n;
    const bool fixed = neg_.optimisation & MNP_OPT_FIXED_FIELD;
    // The largest LT is the data plus a header of 3 octets with fixed fields or 5 without, so 64
    // octets of data give 67 or 69. neg_ must hold the negotiated options before this runs.
    max_lt_ = uint16_t(n + (fixed ? 3 : 5));
}

void MnpLink::computeTimers(bool dataPhase) {
    if (!dataPhase) {
        dbgMaintEntry("host_t401:%d", int(host_t401_));
        host_t401_ = kLrPhaseT401;
        success_timer_ = cfg_.require ? kLrSpanRequired : kLrSpan;
    } else {
        // At least one unit, because expired() with a span of 0 would be true at once and every
        // pass would resend.
        host_t401_ = std::max<uint16_t>(mnp_host_t401(neg_, cfg_.tx_speed, cfg_.roundtrip), 1);
    }
    // Until the first LR goes out success_timer_ is a span, stretched here to cover the repeats.
    // After that it is an absolute time and must not be stretched.
    if (!deadline_set_) success_timer_ = std::max<uint32_t>(success_timer_, uint32_t(host_t401_) * max_retransmit_lr_);
    dbgMaintEntry("mnp->success_timer:%d, mnp->host_t401:%d, mnp->max_retransmit_lr:%d", int(success_timer_),
                  int(host_t401_), int(max_retransmit_lr_));
}

// ---- frames out -------------------------------------------------------------------------------

void MnpLink::sendFrame(const uint8_t* frame, uint16_t n, const uint8_t* data, uint16_t dataLength) {
    uint8_t plain[kMnpHeaderMax + 256];
    static_assert(kMnpLrMax <= sizeof plain);
    // A frame too large for the buffer is dropped without a report to the caller.
    if (n > kMnpLrMax || dataLength > sizeof plain - n) return;
    std::copy(frame, frame + n, plain);
    uint16_t length = n;
    if (data && dataLength) {
        std::copy(data, data + dataLength, plain + length);
        length = uint16_t(length + dataLength);
    }
    // The phase decides the format as well as the negotiation: whatever is sent while still in the
    // LR phase goes out start-stop framed, even when octet framing has just been agreed.
    if (neg_.octet_framing && phase_ != MNP_PHASE_LR) {
        user_.send(user_.context, plain, length);
        return;
    }
    uint8_t wire[mnp_async_size(sizeof plain)];
    const size_t w = mnp_async_frame(plain, length, wire, sizeof wire);
    if (w) user_.send(user_.context, wire, uint16_t(w));
}

void MnpLink::sendLr(bool response) {
    uint8_t f[kMnpLrMax];
    uint16_t n;
    if (response)
        n = mnp_lr_build(f, neg_.mode, neg_.k, neg_.n401, neg_.optimisation,
                         neg_.compression != 0 || (cfg_.originator && local_.compression_allowed),
                         local_.compression);
    else
        n = mnp_lr_build(f, local_.mode, local_.k, local_.n401, local_.optimisation, local_.compression_allowed,
                         local_.compression);
    sendFrame(f, n);
}

void MnpLink::sendLa() {
    uint8_t f[kMnpHeaderMax];
    // N(R) names the last LT accepted in order. Before the data phase rx_expected_ is not set up
    // yet, so 0 is sent, which matches numbering that starts at 1.
    const uint8_t nr = phase_ == MNP_PHASE_DATA ? uint8_t(rx_expected_ - 1) : 0;
    const uint8_t credit = flow_stopped_ ? 0 : neg_.k;
    sendFrame(f, mnp_build_la(f, neg_.optimisation & MNP_OPT_FIXED_FIELD, nr, credit));
    // The credit is refilled even when 0 was announced; in that case flow_stopped_ is what makes
    // ltReceive() refuse data.
    rx_credit_ = neg_.k;
    la_delay_stopped_ = true;
    keepalive_mark_ = time_;
    // This LA answers every pending reason for one, so all the marks that would make engine() send
    // another are cleared together.
    lt_since_la_ = false;
    unknown_frame_ = false;
    la_owed_ = false;
}

void MnpLink::sendLn() {
    uint8_t f[kMnpHeaderMax];
    const uint8_t type = break_type_ == 1 ? 1 : break_type_ == 2 ? 2 : 3;
    // The number stays the same until the peer's LNA arrives, so a repeat is recognised as the
    // same BREAK and not signalled twice.
    sendFrame(f, mnp_build_ln(f, ln_seq_tx_, type));
    ln_mark_ = time_;
}

void MnpLink::sendLd() {
    uint8_t f[kMnpHeaderMax];
    sendFrame(f, mnp_build_ld(f, reason_, user_reason_));
}

// ---- LR phase ---------------------------------------------------------------------------------

void MnpLink::lrPhaseTick() {
    // The timers below belong to the originator. An answerer stays in the LR phase until the
    // peer's octets or the layer above move it on.
    if (lr_role_ != 1) return;
    // time_ moves in steps of 6, so the first LR leaves at 24, the first step at or past 20,
    // counted from init() with the line up.
    if (unknown_in_lr_ || (!t401_stopped_ && expired(t401_mark_, host_t401_)) || (lr_count_ == 0 && time_ >= kFirstLr)) {
        unknown_in_lr_ = false;
        t401_mark_ = time_;
        t401_stopped_ = false;
        // The first LR turns the span into a deadline: sent at 24 with a span of 500, it becomes
        // 524.
        if (!deadline_set_) {
            deadline_set_ = true;
            success_timer_ += time_;
        }
        // The slow modulations get a single LR; when T401 runs out the connection goes on without
        // a protocol.
        const bool repeatRefused = lr_count_ >= 1 && slowModulation(cfg_.modulation);
        // With a protocol required and no answer, LRs leave at 24, 276 and 528, and the fourth
        // expiry at 780 gives up ahead of the deadline at 1024.
        if (lr_count_ <= max_retransmit_lr_ && !repeatRefused) {
            sendLr(false);
            ++lr_count_;
        } else {
            reason_ = user_reason_ = 1;
            phase_ = MNP_PHASE_NONE;
            if (user_.transparent) user_.transparent(user_.context);
            return;
        }
    }
    if (deadline_set_ && time_ >= success_timer_) {
        phase_ = MNP_PHASE_NONE;
        if (user_.transparent) user_.transparent(user_.context);
    }
}

void MnpLink::lrFrame(const uint8_t* f, uint16_t n) {
    peer_sent_ = true;
    // The parser works on copies, so a frame it refuses leaves local_ and neg_ as they were.
    MnpOffers offers = local_;
    MnpNegotiated neg{};
    const bool lr = n >= 2 && f[1] == MNP_LR;
    switch (lr_role_) {
    case 0:
        if (lr && mnp_lr_parse(f, n, &offers, &neg)) {
            local_ = offers;
            neg_ = neg;
            lr_role_ = 2;
            if (user_.framer) user_.framer(user_.context, 2);
            sendLr(true);
            // Holds tick() for 20 calls, 400 ms. time_ stands still meanwhile, so no timer runs
            // out while the response crosses the line.
            tick_hold_ = kLrResponseHold;
        }
        return;
    case 1:
        if (lr && mnp_lr_parse(f, n, &offers, &neg)) {
            local_ = offers;
            neg_ = neg;
            // Sent before enterData(), this LA is start-stop framed; the one after it goes out in
            // the negotiated framing. The order of the three calls therefore matters, and neg_
            // must be set before them.
            sendLa();
            enterData(false);
            sendLa();
        } else {
            // Anything but an acceptable LR is answered with our LR again. This does not count in
            // lr_count_.
            sendLr(false);
            tick_hold_ = kLrResponseHold;
        }
        return;
    default:
        // The peer repeats its LR when our response did not reach it, so the answer is given again
        // and the role stays 2.
        if (lr) {
            if (mnp_lr_parse(f, n, &offers, &neg)) {
                local_ = offers;
                neg_ = neg;
                sendLr(true);
                tick_hold_ = kLrResponseHold;
            }
            return;
        }
        // The originator's first frame after our response: the data phase.
        enterData(false);
        if (neg_.octet_framing && user_.framer) user_.framer(user_.context, 3);
        // The frame that opened the data phase may itself carry data or an attention, so it is
        // processed and not just taken as a signal.
        dispatch(f, n);
        return;
    }
}

void MnpLink::lrReceive(const uint8_t* octets, uint16_t length) {
    bool framed = false;
    for (uint16_t i = 0; i < length; ++i) {
        const uint8_t c = octets[i];
        // The phase is checked for each octet because lrFrame() and the callbacks it runs can
        // change it in the middle of a block.
        if (phase_ == MNP_PHASE_DATA) {
            // The data phase began within this block: the rest as the
            // data phase takes it.
            receive(octets + i, uint16_t(length - i));
            return;
        }
        if (phase_ != MNP_PHASE_LR) return;
        if (const uint16_t n = mnp_deframe(&deframer_, c)) {
            framed = true;
            lrFrame(deframer_.frame, n);
            continue;
        }
        // An answerer whose peer already runs the HDLC framer sees its flags.
        if (lr_role_ == 2 && neg_.octet_framing && (c == 0x7E || c == 0x3F)) {
            // Only alternating values add up: 7E 3F 7E 3F counts 1, 2, 3, 4 and opens the data
            // phase, while a repeated value sets the count back to 1.
            flags_seen_ = c != last_flag_ ? uint8_t(flags_seen_ + 1) : 1;
            last_flag_ = c;
            if (flags_seen_ >= 4) {
                enterData(false);
                if (user_.framer) user_.framer(user_.context, 3);
                return;
            }
        } else if (c != 0x7E && c != 0x3F) {
            flags_seen_ = 0;
        }
    }
    // Blocks that brought no frame go to the layer above while the answerer still waits, so that
    // it can recognise a peer that does not speak MNP.
    if (!framed && lr_role_ == 0 && phase_ == MNP_PHASE_LR && user_.lr_octets &&
        user_.lr_octets(user_.context, octets, length, mnp_deframer_busy(&deframer_))) {
        if (user_.transparent) user_.transparent(user_.context);
        return;
    }
    // The modem hands HDLC frames whole: an octet-framed frame after our
    // response opens the data phase.
    if (!framed && lr_role_ == 2 && neg_.octet_framing && !mnp_deframer_busy(&deframer_)) {
        MnpFrame fr;
        if (mnp_frame_fields(octets, length, neg_.optimisation & MNP_OPT_FIXED_FIELD, &fr) && fr.type != MNP_LR) {
            enterData(false);
            if (user_.framer) user_.framer(user_.context, 3);
            dispatch(octets, length);
        }
    }
}

void MnpLink::enterData(bool keepAttention) {
    // Keeps the negotiated window within 1 to 31. With 0 no LT could be sent or accepted.
    neg_.k = std::clamp<uint8_t>(neg_.k, 1, 31);
    sk_ = neg_.k;
    rx_credit_ = neg_.k;
    nk_rx_ = neg_.k;
    credits_[0] = credits_[1] = neg_.k;
    phase_ = MNP_PHASE_DATA;
    // Emptying the ring discards data not yet sent or acknowledged, which is what a destructive
    // BREAK asks for. Numbering restarts at 1 with it, in both directions.
    wr_ = rd_ = ack_ = 0;
    vs_ = vs_new_ = 1;
    last_nr_ = 0;
    lt_unack_ = 0;
    rx_expected_ = 1;
    // A destructive BREAK restarts the data phase but not the attention numbering: the LN just
    // handled has already advanced it, and a reset would make the next one look wrong.
    if (!keepAttention) {
        ln_seq_tx_ = ln_seq_rx_ = 1;
        ln_outstanding_ = false;
        break_owed_ = false;
    }
    lt_retransmissions_ = 0;
    force_retransmit_ = false;
    growth_threshold_ = 16;
    lt_run_ = 0;
    setN401(neg_.n401);
    computeTimers(true);
    t401_stopped_ = la_delay_stopped_ = true;
    keepalive_mark_ = time_;
    lt_since_la_ = unknown_frame_ = la_owed_ = false;
    // Without negotiated compression the coder is let go for the rest of the link. Otherwise its
    // state restarts together with the numbering, as the stream it described is gone.
    if (!neg_.compression) mnp5_ = nullptr;
    else if (mnp5_) mnp5_init(mnp5_);
    // Runs again after each destructive BREAK, so the callback has to cope with repeated calls.
    if (user_.established) user_.established(user_.context);
}

// ---- receive ----------------------------------------------------------------------------------

void MnpLink::receive(const uint8_t* octets, uint16_t length) {
    switch (phase_) {
    case MNP_PHASE_LR:
        lrReceive(octets, length);
        return;
    case MNP_PHASE_DATA:
        // With octet framing the block is taken as exactly one frame, and pump() follows at once
        // because an LA in it may have opened the window.
        if (neg_.octet_framing) {
            dispatch(octets, length);
            pump();
            return;
        }
        // An LD in the middle of the block ends the loop, and the octets behind it are dropped.
        for (uint16_t i = 0; i < length && phase_ == MNP_PHASE_DATA; ++i)
            if (const uint16_t n = mnp_deframe(&deframer_, octets[i])) dispatch(deframer_.frame, n);
        return;
    case MNP_PHASE_DISCONNECT:
        return;
    default:
        dbgMaintEntry("invalid MNP-State");
        // Octets that arrive while the link is idle start a disconnect, so the caller must stop
        // feeding this method once it has gone on without a protocol.
        fail(10);
        return;
    }
}

void MnpLink::dispatch(const uint8_t* f, uint16_t n) {
    peer_sent_ = true;
    MnpFrame fr;
    if (neg_.octet_framing && n && f[0] > 7) {
        dbgMaintEntry("MNP - invalid frame received:%d, %d", int(f[0]), int(n));
        return;
    }
    if (!mnp_frame_fields(f, n, neg_.optimisation & MNP_OPT_FIXED_FIELD, &fr)) {
        dbgMaintEntry("MNP - short frame dropped, length:%d", int(n));
        return;
    }
    switch (fr.type) {
    // A late LR repeat is ignored in the data phase, and does not trigger an LA as an unknown type
    // would.
    case MNP_LR:
        break;
    case MNP_LD:
        // Marks that the peer has ended the link itself, so that disconnectTick() does not send an
        // LD back.
        if (fr.li == 4 || fr.li == 7) ld_received_ = true;
        reason_ = fr.reason;
        user_reason_ = fr.user_reason;
        dbgMaintEntry("MNP - disconnect receive:0x%02x", int(fr.reason));
        phase_ = MNP_PHASE_DISCONNECT;
        if (neg_.octet_framing) {
            if (user_.released) user_.released(user_.context, 8);
        }
        break;
    case MNP_LT:
        ltReceive(fr.ns, fr.data, fr.data_length);
        break;
    case MNP_LA:
        if (phase_ == MNP_PHASE_DATA) laReceive(fr.nr, fr.credit);
        break;
    case MNP_LN:
        lnReceive(fr.seq, fr.attention);
        break;
    case MNP_LNA:
        lnaReceive(fr.seq);
        break;
    default:
        unknown_frame_ = true;
        break;
    }
}

void MnpLink::ltReceive(uint8_t ns, const uint8_t* data, uint16_t n) {
    if (phase_ != MNP_PHASE_DATA) return;
    // More LTs than we granted: the data is refused, and the LA now due grants a new window.
    if (!rx_credit_) {
        la_owed_ = true;
        return;
    }
    // The delay runs from the first LT since the last LA; later ones do not push it back.
    if (!lt_since_la_ && la_delay_stopped_) {
        la_delay_mark_ = time_;
        la_delay_stopped_ = false;
    }
    lt_since_la_ = true;
    // The distance is taken modulo 256: with 254 expected and a window of 15, number 2 is 4 ahead
    // and asks for an LA, while 253 is 255 ahead and counts as old.
    if (ns != rx_expected_) {
        // A frame within the credit window means one was lost: the LA tells
        // the peer where to resume. An old one is a repeat and is ignored.
        if (uint8_t(ns - rx_expected_) < neg_.k) la_owed_ = true;
        return;
    }
    // deliver() comes last since it passes data up. On refusal rx_expected_ stays put, so the LA
    // repeats the old N(R) and the peer sends this LT again.
    if (flow_stopped_ || busy_ || !deliver(data, n)) {
        la_owed_ = true;
        return;
    }
    --rx_credit_;
    ++rx_expected_;
    if (neg_.k == 1) la_owed_ = true;
}

bool MnpLink::deliver(const uint8_t* data, uint16_t n) {
    // The upper bound is the size of the decode buffer below, so the default max_frame of 2140
    // becomes 2048.
    const uint16_t limit = std::clamp<uint16_t>(cfg_.max_frame, 1, 2048);
    // Room is checked before anything goes up, since a half-delivered LT would be repeated from
    // its start. 256 octets with a limit of 100 go up as 100, 100 and 56, and need 6 chunks beyond
    // msg_chunks_for(256).
    if (n && user_.free_chunks) {
        const uint32_t free = user_.free_chunks(user_.context);
        // The decoded size is not known beforehand, so a fixed reserve is asked for.
        if (compressing() && free < 401) {
            // Before the decoder runs, so that its tables stay as the
            // peer's resend expects.
            dbgMaintEntry("MNP5 - fatal couldn't get a message buffer - free:%d", int(free));
            return false;
        }
        // The pieces of at most `limit` octets (a split costs at most two
        // chunks more than one message would).
        if (!compressing() && free < msg_chunks_for(n) + 2 * (n / limit + 1)) return false;
    }
    if (!compressing()) {
        for (uint16_t at = 0; at < n;) {
            const uint16_t piece = std::min<uint16_t>(limit, uint16_t(n - at));
            user_.data(user_.context, data + at, piece);
            at = uint16_t(at + piece);
        }
        return true;
    }
    uint8_t out[2048];
    size_t at = 0;
    // A repeat can outlast the input when the output limit cuts it, so the loop goes on until it
    // is written out.
    while (at < n || mnp5_->repeat_pending) {
        size_t consumed = 0;
        const size_t got = mnp5_decode(mnp5_, data + at, n - at, &consumed, out, limit);
        at += consumed;
        if (got) user_.data(user_.context, out, uint16_t(got));
        // No input used and no output made means no progress; without this the loop would not end.
        if (!got && !consumed) break;
    }
    return true;
}

void MnpLink::laReceive(uint8_t nr, uint8_t credit) {
    // Both distances are modulo 256. With LTs 3 and 4 outstanding, vs_new_ is 5 and last_nr_ 2:
    // N(R) 4 moves by 2 and is accepted, 5 moves by 3 and is refused, and an old 1 gives 255 and
    // is refused too.
    const uint8_t sent = uint8_t(vs_new_ - 1 - last_nr_);
    const uint8_t moved = uint8_t(nr - last_nr_);
    if (moved > sent) {
        dbgMaintEntry("MNP - LA for an LT not sent, N(R):%d, last:%d", int(nr), int(last_nr_));
        return;
    }
    // The last two credits tell engine() whether a resend follows a busy peer or a poor line; N401
    // shrinks only when both are nonzero.
    credits_[1] = credits_[0];
    credits_[0] = credit;
    if (moved) {
        // The acknowledged LTs leave the ring.
        ack_ = seq_start_[nr] + seq_length_[nr];
        last_nr_ = nr;
        lt_unack_ = uint8_t(vs_new_ - 1 - nr);
        // With LTs 3 to 6 outstanding and vs_ rewound to 3, N(R) 4 leaves two open; 3 - 1 - 4
        // wraps to 254, more than 2, so sending resumes at 5.
        if (uint8_t(vs_ - 1 - nr) > lt_unack_) vs_ = uint8_t(nr + 1); // a rewind past what is now acknowledged
        // T401 starts afresh for the oldest LT still open and stops when none is left.
        if (lt_unack_) {
            t401_mark_ = time_;
            t401_stopped_ = false;
        } else {
            t401_stopped_ = true;
        }
        lt_retransmissions_ = 0;
        if (credit == 0 && lt_unack_) force_retransmit_ = true;
    } else if (vs_ == vs_new_ && lt_unack_ && lt_retransmissions_ == 0) {
        force_retransmit_ = true; // a repeated LA asks for the frames again
    }
    nk_rx_ = credit;
    if (credit == 0) {
        sk_ = 0;
        return;
    }
    // The credit counts from N(R), so LTs already on their way use it up: a credit of 15 with 4
    // open leaves 11.
    sk_ = credit > lt_unack_ ? uint8_t(credit - lt_unack_) : 0;
    if (sk_ > 15)
        dbgMaintEntry("sk:%d!!!!!!!!!!!!!, nk_rx:%d, lt_unacknowledged_tx:%d", int(sk_), int(nk_rx_), int(lt_unack_));
}

// ---- attention --------------------------------------------------------------------------------

void MnpLink::request_break(uint8_t type) {
    break_type_ = type == 1 ? 1 : type == 2 ? 2 : 3;
    // Just recorded here; engine() sends the LN, so a second request before that replaces the
    // first.
    break_owed_ = true;
}

void MnpLink::lnReceive(uint8_t seq, uint8_t type) {
    if (phase_ != MNP_PHASE_DATA) return;
    uint8_t f[kMnpHeaderMax];
    if (seq == uint8_t(ln_seq_rx_ - 1)) {
        // Our LNA was lost: acknowledge again, the BREAK went up already.
        sendFrame(f, mnp_build_lna(f, seq));
        return;
    }
    if (seq != ln_seq_rx_) return;
    sendFrame(f, mnp_build_lna(f, seq));
    ++ln_seq_rx_;
    dbgMaintEntry("MNP - received break:0x%02x", int(type));
    // The restart comes before the callback, so data written from within the callback lands in the
    // new ring and is not thrown away.
    if (type == 1) enterData(true);
    if (user_.break_received) user_.break_received(user_.context, type);
}

void MnpLink::lnaReceive(uint8_t seq) {
    if (phase_ != MNP_PHASE_DATA || !ln_outstanding_) return;
    if (seq == ln_seq_tx_) {
        ln_outstanding_ = false;
        ++ln_seq_tx_;
        ln_retransmissions_ = 0;
        // The sender of a destructive BREAK restarts only now, when the peer is known to have
        // restarted. Data written while the LN was outstanding is discarded too.
        if (break_type_ == 1) enterData(true);
        return;
    }
    // An LNA with another number gets the LN again at once, and counts towards the limit like a
    // timeout.
    sendLn();
    if (++ln_retransmissions_ >= max_retransmit_) {
        dbgMaintEntry("MNP - disconnect link retransmission expired:%d>%d", int(ln_retransmissions_),
                      int(max_retransmit_));
        fail(4);
    }
}

// ---- send side --------------------------------------------------------------------------------

void MnpLink::ringPut(const uint8_t* b, uint32_t n) {
    // No check for room: the caller has to have made sure of it. The positions run on freely, and
    // as 4096 divides 2^32 the index stays right when they wrap.
    for (uint32_t i = 0; i < n; ++i) ring_[(wr_ + i) % kMnpRing] = b[i];
    wr_ += n;
}

bool MnpLink::can_write(uint32_t length) const {
    if (phase_ != MNP_PHASE_DATA) return false;
    // With compression the length plays no part, since write() may then take only a part. Without
    // it the data is taken whole or not at all.
    if (compressing()) return freeRing() > kClass5Room;
    return length <= freeRing();
}

uint32_t MnpLink::write(const uint8_t* bytes, uint32_t length) {
    if (!can_write(length)) return 0;
    if (!compressing()) {
        ringPut(bytes, length);
        return length;
    }
    // Class 5: the coder writes while the ring keeps its margin.
    uint32_t taken = 0;
    uint8_t out[1024 + kMnp5Overshoot];
    while (taken < length && freeRing() > kClass5Room) {
        const uint32_t room = uint32_t(freeRing() - kClass5Margin);
        // Limits one call to about an LT's worth, so the room is measured again before the next.
        // The output buffer keeps kMnp5Overshoot octets beyond the largest budget.
        const size_t budget = std::min<size_t>({size_t(max_lt_), size_t(room), sizeof out - kMnp5Overshoot});
        size_t written = 0;
        const size_t n = std::min<size_t>(length - taken, 1024);
        const size_t used = mnp5_encode(mnp5_, bytes + taken, n, out, budget, &written);
        ringPut(out, uint32_t(written));
        taken += uint32_t(used);
        if (!used) break;
    }
    return taken;
}

void MnpLink::set_busy(bool busy) {
    if (busy && !busy_) {
        busy_ = true;
        // The zero credit goes out at once and only once. Clearing busy sends nothing here:
        // engine() sees flow_stopped_ without busy_ and grants credit again.
        if (phase_ == MNP_PHASE_DATA && !flow_stopped_) {
            flow_stopped_ = true;
            sendLa();
        }
    } else if (!busy) {
        busy_ = false;
    }
}

void MnpLink::fail(uint8_t reason) {
    // Only marks the end. disconnectTick() sends the LD with these reasons and reports the
    // release.
    reason_ = user_reason_ = reason;
    phase_ = MNP_PHASE_DISCONNECT;
}

void MnpLink::release() {
    if (phase_ == MNP_PHASE_DISCONNECT) return;
    if (phase_ == MNP_PHASE_NONE) {
        if (user_.released) user_.released(user_.context, 10);
        return;
    }
    // engine() stops with the data phase, so ring data not yet sent is lost.
    phase_ = MNP_PHASE_DISCONNECT;
}

// The transmit engine: one frame per pass at most.
bool MnpLink::engine() {
    if (phase_ != MNP_PHASE_DATA) return false;
    bool sent = false;
    if (flow_stopped_ && !busy_) {
        flow_stopped_ = false;
        sendLa();
        sent = true;
    }
    // A BREAK of type 3 keeps its place behind the data already sent by waiting until no LT is
    // open; the other types go at once.
    if (break_owed_ && !ln_outstanding_ && !(break_type_ == 3 && lt_unack_)) {
        break_owed_ = false;
        ln_outstanding_ = true;
        ln_retransmissions_ = 0;
        sendLn();
        sent = true;
    }
    if (ln_outstanding_ && expired(ln_mark_, host_t401_)) {
        sendLn();
        sent = true;
        if (++ln_retransmissions_ >= max_retransmit_) {
            dbgMaintEntry("MNP - disconnect link retransmission expired:%d>%d", int(ln_retransmissions_),
                          int(max_retransmit_));
            fail(4);
            return true;
        }
    }
    if (sent) return true;
    // LA when due.
    bool la = la_owed_ || unknown_frame_;
    // With a window of 15, an LA falls due once 8 LTs have used the credit down to 7, earlier when
    // the send ring is empty, or after half of T401.
    if (!la && neg_.k > 1) {
        if (expired(keepalive_mark_, keepalive_)) la = true;
        else if (lt_since_la_)
            la = (wr_ == ack_ && rx_credit_ < neg_.k) || rx_credit_ <= neg_.k / 2 ||
                 (!la_delay_stopped_ && expired(la_delay_mark_, std::max<uint16_t>(host_t401_ / 2, 1)));
    } else if (!la && neg_.k == 1) {
        la = lt_since_la_;
    }
    if (la) {
        sendLa();
        return true;
    }
    // Retransmission.
    if (force_retransmit_ || (lt_unack_ && !t401_stopped_ && expired(t401_mark_, host_t401_))) {
        force_retransmit_ = false;
        // An LA may have settled everything since the resend was requested.
        if (!lt_unack_) return false;
        // Goes back to the oldest open LT and takes the full credit again, because all the LTs it
        // covers are sent anew.
        vs_ = uint8_t(last_nr_ + 1);
        sk_ = nk_rx_;
        if (sk_ > 15) dbgMaintEntry("sk:%d!!!!!!!!!!!!!, nk_rx:%d", int(sk_), int(nk_rx_));
        ++retransmissions_;
        t401_mark_ = time_;
        t401_stopped_ = false;
        // Three rounds without progress are allowed and the fourth ends the link; an LA that
        // acknowledges something sets the count back.
        if (++lt_retransmissions_ >= max_retransmit_) {
            dbgMaintEntry("disc-retrans:%d>=%d", int(lt_retransmissions_), int(max_retransmit_));
            fail(4);
            return true;
        }
        if ((neg_.optimisation & MNP_OPT_GROWTH) && credits_[0] && credits_[1] && n401_ > 64) {
            // Shorter LTs suit a poor line: 256 drops to 192 and the growth threshold from 16 to
            // 8. LTs already cut keep their length.
            setN401(uint16_t(std::max(64, n401_ - 64)));
            growth_threshold_ = uint16_t(std::max(1, growth_threshold_ / 2));
            lt_run_ = 0;
        }
    }
    // New LT, or the next one again.
    if (sk_ == 0 || (vs_ == vs_new_ && rd_ == wr_)) return false;
    uint32_t octets;
    if (waiting(&octets) > 1) return false;
    // Holds the open LTs to the negotiated window even when the peer grants more credit.
    if (vs_ == vs_new_ && uint8_t(vs_new_ - last_nr_) > neg_.k) return false;
    --sk_;
    if (t401_stopped_) {
        t401_mark_ = time_;
        t401_stopped_ = false;
    }
    if (vs_ == vs_new_) {
        // Start and length are kept per number so that a resend carries the same octets after N401
        // has changed. ack_ stays behind until the LA, which protects them from being overwritten.
        seq_start_[vs_] = rd_;
        seq_length_[vs_] = uint16_t(std::min<uint32_t>(n401_, wr_ - rd_));
        rd_ += seq_length_[vs_];
        ++vs_new_;
        lt_unack_ = uint8_t(vs_new_ - 1 - last_nr_);
    }
    uint8_t data[256];
    const uint16_t n = seq_length_[vs_];
    for (uint16_t i = 0; i < n; ++i) data[i] = ring_[(seq_start_[vs_] + i) % kMnpRing];
    uint8_t h[kMnpHeaderMax];
    sendFrame(h, mnp_build_lt(h, neg_.optimisation & MNP_OPT_FIXED_FIELD, vs_), data, n);
    ++vs_;
    if ((neg_.optimisation & MNP_OPT_GROWTH) && ++lt_run_ >= growth_threshold_ && n401_ < 256) {
        // From 64 octets, N401 reaches 128 after 16 LTs, 192 after 32 more and 256 after another
        // 64, if nothing forces a resend.
        setN401(uint16_t(std::min(256, n401_ + 64)));
        growth_threshold_ = uint16_t(growth_threshold_ * 2);
        lt_run_ = 0;
    }
    return true;
}

uint16_t MnpLink::waiting(uint32_t* octets) const {
    *octets = 0;
    return user_.frames_waiting ? user_.frames_waiting(user_.context, octets) : 0;
}

void MnpLink::pump() {
    if (phase_ != MNP_PHASE_DATA) return;
    // Class 5: an idle ring gets the pending bits out.
    if (compressing() && wr_ == rd_ && (mnp5_bits_pending(mnp5_) || mnp5_->run >= 3)) {
        // Flushed only when all ring data has been sent; otherwise the tail of a message would sit
        // in the coder until more data came.
        uint8_t out[kMnp5Overshoot];
        ringPut(out, uint32_t(mnp5_flush(mnp5_, out)));
    }
    for (int i = 0; i < 64 && phase_ == MNP_PHASE_DATA; ++i) {
        uint32_t octets;
        // Keeping little queued at the modem lets an LA or LN go out soon. The 64 passes bound the
        // loop if the waiting count does not rise.
        if (waiting(&octets) > 1 || octets >= threshold_) return;
        if (!engine()) return;
    }
}

void MnpLink::disconnectTick() {
    // No LD goes to a peer that has not sent a frame, nor in answer to its own LD.
    if (!ld_sent_ && peer_sent_ && !ld_received_) {
        // The LD goes out first; the link ends on the next tick once the
        // modem has it.
        sendLd();
        ld_sent_ = true;
        return;
    }
    // The LD has a few ticks to cross the line before the link ends.
    if (ld_sent_ && ld_wait_ < kLdTicks) {
        ++ld_wait_;
        return;
    }
    // The link is idle before the callback runs, so the callback sees the final phase.
    phase_ = MNP_PHASE_NONE;
    lr_role_ = 0;
    if (user_.released) user_.released(user_.context, 10);
}

void MnpLink::tick(bool line_up) {
    // A held tick advances neither the divider nor time_.
    if (tick_hold_) {
        --tick_hold_;
        return;
    }
    if (++tick_div_ < kTickEvery) return;
    tick_div_ = 0;
    // Three ticks of 20 ms are 6 units. With the line down the timers stand still, but the phases
    // below are still served, so a disconnect can finish.
    if (line_up) time_ += 6;
    switch (phase_) {
    case MNP_PHASE_LR:
        lrPhaseTick();
        break;
    case MNP_PHASE_DATA:
        engine();
        break;
    case MNP_PHASE_DISCONNECT:
        disconnectTick();
        break;
    default:
        break;
    }
}
