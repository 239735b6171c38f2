// The LAPM engine of the V.42 layer 2.
#include "l2/v42_lapm.h"

#include "l2/hdlc_control.h"
#include "l2/v42_frames.h"
#include "l2/v42_setup.h"
#include "l2/v42bis.h"
#include "l2/xid.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstring>

using namespace l2ctl;

namespace {

// Runs one LAPM connection as a state machine from Idle through Xid, Establish and Connected to
// Disconnecting and Disconnected. Received frames, timers and user calls do not send: they set
// bits in cmd_pending_ and resp_pending_, and transmit() turns one owed frame per call into
// octets. User data moves from tx_data_ into the numbered slots of sent_ and stays there until
// acknowledged; va_, vs_ and vq_ mark the oldest unacknowledged slot, the next to send and the
// next to fill, in that order modulo 128. init() must come before start(), and tick() counts in
// steps of 20 ms.
constexpr uint8_t kXidF = 0xBF;
// The constants ending in P or F have the poll/final bit (0x10) set already, so v42_build_u can
// send them as they stand.
constexpr uint8_t kSabmeP = 0x7F;
constexpr uint8_t kDiscP = 0x53;
constexpr uint8_t kUaF = 0x73;
constexpr uint8_t kDmF = 0x1F;
constexpr uint8_t kRetryLimit = 20;
// Also loaded into retry_ where one short wait is to be the last: the next expiry in Disconnecting
// then goes straight to finish().
constexpr uint8_t kEstablishRetries = 5;
// In ticks: 250 of 20 ms are 5 seconds.
constexpr uint16_t kDiscPendingLimit = 250;

// Takes an int so that a negative difference wraps properly: 2 - 126 is -124, which becomes 4.
uint8_t mod128(int v) {
    return uint8_t(v & 0x7F);
}

} // namespace

void V42Lapm::init(L2Instance* link, bool originator, const V42LapmUser& user, uint32_t tx_speed,
                   uint32_t rx_speed, uint16_t roundtrip_ms) {
    *this = V42Lapm{};
    link_ = link;
    user_ = user;
    originator_ = originator;
    tx_speed_ = tx_speed;
    rx_speed_ = rx_speed;
    roundtrip_ = roundtrip_ms;
    link->b2_code = originator ? 10 : 9;
    link->role = originator ? 1 : 0;
    link->window = 15;
    L2V42bisLink* x = l2_v42bis_link(link);
    // Starting values for the time before an XID exchange; enterEstablish() later passes the frame
    // length through frame_length_init().
    x->t401_ms = 400;
    x->n401_tx = 128;
}

uint16_t V42Lapm::n401_tx() const {
    return l2_v42bis_link(link_)->n401_tx;
}

uint16_t V42Lapm::t401_ms() const {
    return l2_v42bis_link(link_)->t401_ms;
}

uint16_t V42Lapm::t401Ticks() const {
    return v42_t401_ticks(uint8_t(state_), tx_speed_, roundtrip_, t401_ms());
}

// Rounds up to whole ticks, so 400 ms is 20 ticks and 410 ms is 21. An unset time becomes 25
// ticks, half a second, because a timer loaded with 0 would not run.
uint16_t V42Lapm::dataT401Ticks() const {
    const uint16_t ms = t401_ms();
    return ms ? uint16_t((ms + 19) / 20) : 25;
}

void V42Lapm::start(bool wait) {
    if (state_ != V42LapmState::Idle) return;
    state_ = V42LapmState::Xid;
    xid_defaults(link_);
    retry_ = 0;
    // A waiting side owes no XID and has no timer running; start_idle_timer() can arm T1 later.
    if (wait) return;
    if (originator_) cmd_pending_ |= V42_OWE_XID;
    timerStart(T1, t401Ticks());
}

// Data is taken before the connection is up, too, and waits in tx_data_. The return value may be
// less than `length`, and the caller keeps the rest. Once a release is waiting nothing more is
// taken, so that the queue can drain.
uint32_t V42Lapm::write(const uint8_t* bytes, uint32_t length) {
    if (state_ == V42LapmState::Disconnected || state_ == V42LapmState::Disconnecting || release_waiting_) return 0;
    const uint32_t room = kV42LapmQueueLimit > tx_data_.size() ? kV42LapmQueueLimit - uint32_t(tx_data_.size()) : 0;
    const uint32_t take = std::min(room, length);
    tx_data_.insert(tx_data_.end(), bytes, bytes + take);
    return take;
}

void V42Lapm::set_busy(bool busy) {
    const bool was = cond_flags_ & V42_OWN_BUSY;
    if (busy == was) return;
    if (busy)
        cond_flags_ |= V42_OWN_BUSY;
    else
        cond_flags_ &= uint8_t(~V42_OWN_BUSY);
    // The owed frame carries the change: sFrame() makes it RNR while busy and RR or REJ
    // afterwards. Outside the data phase the flag alone is kept.
    if (state_ == V42LapmState::Connected) resp_pending_ |= V42_OWE_S;
}

// In the data phase the release waits until the queued data is acknowledged, and T2 bounds that
// wait through onTimer2(). Before the data phase there is nothing to deliver, so it ends at once
// without a DISC.
void V42Lapm::release() {
    switch (state_) {
    case V42LapmState::Connected:
        if (!release_waiting_) {
            release_waiting_ = true;
            disc_pending_ = 0;
            timerStart(T2, 25);
        }
        break;
    case V42LapmState::Disconnecting:
    case V42LapmState::Disconnected:
        break;
    default:
        finish(4);
        break;
    }
}

// Goes back to Idle so that start() can run again. Unlike finish() it does not call `released`,
// and it leaves tx_data_ and reported_ alone; establishTimer() relies on the latter to avoid a
// second connect report.
void V42Lapm::abandon() {
    for (auto& s : sent_) s.clear();
    resetLink();
    cmd_pending_ = 0;
    resp_pending_ = 0;
    break_flags_ = 0;
    release_waiting_ = false;
    destructive_wait_ = false;
    compressing_ = false;
    for (auto& t : timer_) t = 0;
    state_ = V42LapmState::Idle;
}

void V42Lapm::start_idle_timer(uint16_t ticks) {
    // A running timer is left as it is, since restarting T1 here would push back a retry already
    // due.
    if (state_ != V42LapmState::Xid || timerRunning(T0) || timerRunning(T1)) return;
    timerStart(T1, ticks);
}

void V42Lapm::request_break(uint8_t type, uint16_t ms) {
    if (state_ != V42LapmState::Connected) return;
    dbgMaintEntry("V.42 - BREAK TO SEND");
    break_type_ = type;
    break_ms_ = ms;
    // A BREAK that is not destructive keeps its place in the data: while this flag is set
    // buildPayloads() fills no new slots, so va_ catches up with vq_, and rxData() then lets the
    // BREAK go.
    break_flags_ |= V42_BREAK_WAITING;
    if (type == 1) {
        // A destructive BREAK discards what is in transit both ways: the
        // peer resets its sequence numbers on it, so must this side.
        tx_data_.clear();
        for (auto& s : sent_) s.clear();
        resetLink();
        // The peer starts its dictionaries afresh on it too.
        if (compressing_) v42bis_setup(link_);
        destructive_wait_ = true;
    }
    if (type == 1 || va_ == vq_) {
        break_flags_ = uint8_t((break_flags_ & ~V42_BREAK_WAITING) | V42_BREAK_SENT);
        cmd_pending_ |= V42_OWE_BREAK;
        timerStart(T1, dataT401Ticks());
        timerStart(T0, dataT401Ticks());
    }
}

// ---- timers ---------------------------------------------------------------------------------

void V42Lapm::tick() {
    bool expired01 = false;
    // Both timers count down in the same tick even when T0 expires; leaving the loop early would
    // make T1 lose a step.
    for (Timer t : {T0, T1}) {
        if (timer_[t] && --timer_[t] == 0) expired01 = true;
    }
    // Noted before onTimer() runs, which may restart or clear timers, and handled after it.
    // onTimer2() therefore checks the state itself.
    const bool expired2 = timer_[T2] && --timer_[T2] == 0;
    if (expired01) {
        // Both timers share one handler; one expiry per tick.
        timerStop(T0);
        timerStop(T1);
        // rxBreak() loads T1 with the length of the peer's BREAK, so this expiry is what ends the
        // pause.
        break_flags_ &= uint8_t(~V42_BREAK_PAUSE);
        // Counted before the handler runs: a handler sees 1 at the first expiry.
        ++retry_;
        onTimer();
    }
    if (expired2) onTimer2();
}

void V42Lapm::onTimer() {
    switch (state_) {
    case V42LapmState::Xid: xidTimer(); break;
    case V42LapmState::Establish: establishTimer(); break;
    case V42LapmState::Connected: dataTimer(); break;
    case V42LapmState::Disconnecting: disconnectingTimer(); break;
    default: break;
    }
}

void V42Lapm::xidTimer() {
    // The user is asked first. By returning true it takes over, and no timer is started again
    // here.
    if (user_.xid_expired && user_.xid_expired(user_.context, retry_)) return;
    if (retry_ > kRetryLimit) {
        finish(8);
        return;
    }
    // The answerer only goes on waiting; the limit above, passed at the 21st expiry, bounds that
    // wait as well.
    if (originator_) cmd_pending_ |= V42_OWE_XID;
    timerStart(T1, t401Ticks());
}

void V42Lapm::establishTimer() {
    if (!originator_) {
        // The answerer's deferred connect report: the data phase begins. An
        // answerer back here after choosing the protocol again has reported
        // already; it, too, goes on into the data phase (its UA is out), as
        // the originator does on that UA.
        const bool report = !reported_;
        reported_ = true;
        enterData();
        // Reported last, when the state is already Connected and the counters are reset, because
        // the user may call back into the engine.
        if (report && user_.established) user_.established(user_.context);
        return;
    }
    // Expiries 1 to 4 each owe another SABME, which with the first from enterEstablish() makes
    // five; the fifth expiry gives up.
    if (retry_ < kEstablishRetries) {
        cmd_pending_ |= V42_OWE_SABME;
        timerStart(T1, t401Ticks());
        return;
    }
    dbgMaintEntry("V.42 - retry counter expired:%d", int(retry_));
    if (user_.establish_expired) {
        user_.establish_expired(user_.context);
        return;
    }
    finish(8);
}

void V42Lapm::dataTimer() {
    if (!(cond_flags_ & V42_F_AWAITED)) {
        cond_flags_ |= V42_F_AWAITED;
        retry_ = 0;
    }
    // With `retries_out` set the user decides what follows, and the engine neither disconnects nor
    // restarts its timers here.
    if (retry_ > kRetryLimit && user_.retries_out) {
        user_.retries_out(user_.context);
        return;
    }
    if (retry_ > kRetryLimit) {
        dbgMaintEntry("V.42 - retry counter expired:%d", int(retry_));
        enterDisconnecting(8);
        cmd_pending_ |= V42_OWE_DISC;
        return;
    }
    timerStart(T1, dataT401Ticks());
    timerStart(T0, dataT401Ticks());
    if (break_flags_ & V42_BREAK_SENT) cmd_pending_ |= V42_OWE_BREAK;
    if (cond_flags_ & V42_PEER_BUSY) {
        // A busy peer may stay busy: that is no error.
        retry_ = 0;
    } else if (p_outstanding_ || va_ != vq_) {
        l2_count_tx_error(link_);
    } else {
        // Nothing is outstanding on an idle link, so the enquiry merely probes the peer and this
        // expiry does not count towards the limit.
        retry_ = 0;
    }
    cmd_pending_ |= V42_OWE_ENQUIRY;
}

// Entered with retry_ at 0 it repeats the DISC on up to four expiries, 20 ticks or 400 ms apart,
// and then finishes without the peer's answer. Paths that set retry_ to kEstablishRetries finish
// at the next expiry.
void V42Lapm::disconnectingTimer() {
    if (retry_ < kEstablishRetries) {
        cmd_pending_ |= V42_OWE_DISC;
        timerStart(T1, 20);
        return;
    }
    finish(disc_reason_);
}

void V42Lapm::onTimer2() {
    if (cond_flags_ & V42_REJ_TIMER) {
        dbgMaintEntry("V.42 - retransmit REJ");
        resp_pending_ |= V42_OWE_S;
        // The REJ went unanswered. With the condition set and the timer flag clear, sFrame()
        // chooses REJ again and rearms T2.
        cond_flags_ = uint8_t((cond_flags_ | V42_REJ_CONDITION) & ~V42_REJ_TIMER);
        l2_count_rx_error(link_);
    }
    timerStart(T2, 25);
    if (!release_waiting_ || state_ != V42LapmState::Connected) {
        timerStop(T2);
        return;
    }
    if (disc_pending_ >= kDiscPendingLimit) {
        timerStop(T2);
        return;
    }
    // Adds the 25 ticks of one T2 period, 500 ms. Ten periods reach the limit of 250, and the link
    // then ends without the remaining data being acknowledged.
    disc_pending_ = uint16_t(disc_pending_ + 25);
    dbgMaintEntry("V.42 - DISC pending for %ld ms", long(disc_pending_) * 20);
    if (disc_pending_ >= kDiscPendingLimit) {
        if (cond_flags_ & V42_PEER_BUSY)
            dbgMaintEntry("V.42 - disconnect while in RNR state");
        else
            dbgMaintEntry("V.42 - disconnect while congestion");
        timerStop(T2);
        finish(4);
    }
}

// ---- phases ---------------------------------------------------------------------------------

void V42Lapm::enterEstablish() {
    cond_flags_ = 0;
    break_flags_ = 0;
    timerStop(T0);
    L2V42bisLink* x = l2_v42bis_link(link_);
    x->n401_tx = frame_length_init(link_, x->n401_tx);
    window_ = std::max<uint8_t>(1, std::min(x->xid_k_o, x->xid_k_a));
    if (window_ > 127) window_ = 127;
    link_->window = window_;
    state_ = V42LapmState::Establish;
    retry_ = 0;
    if (originator_) {
        cmd_pending_ |= V42_OWE_SABME;
        timerStart(T1, t401Ticks());
    } else {
        vq_ = 0;
        // 5 ticks, 100 ms, leave the owed UA time to go out before establishTimer() takes the
        // answerer into the data phase.
        timerStart(T1, 5);
    }
}

// Resets numbering and recovery only. The slots of sent_ are cleared by the callers, and the own
// busy flag stays because it describes this side's user and not the link.
void V42Lapm::resetLink() {
    vs_ = va_ = vr_ = vq_ = 0;
    retry_ = 0;
    p_outstanding_ = false;
    s_deferred_ = false;
    cond_flags_ &= V42_OWN_BUSY;
}

void V42Lapm::enterData() {
    cmd_pending_ = 0;
    // A UA owed for the SABME that led here has to survive, or the peer would go on repeating its
    // SABME.
    resp_pending_ &= V42_OWE_UA | V42_OWE_UA_F;
    cond_flags_ &= V42_OWN_BUSY;
    break_flags_ = 0;
    // A BREAK of ours still awaiting its BREAK-ACK is gone with the reset.
    destructive_wait_ = false;
    // The counter served the XID commands before; from here on rxS() uses it for polls that found
    // losses.
    xidCount() = 0;
    // Payloads not yet acknowledged are dropped here, while data still in tx_data_ goes out under
    // the new numbering.
    for (auto& s : sent_) s.clear();
    resetLink();
    state_ = V42LapmState::Connected;
    L2V42bisLink* x = l2_v42bis_link(link_);
    compressing_ = false;
    if (x->v42bis && x->xid_v42bis.p0) {
        v42bis_setup(link_);
        // One active direction is enough; the encode and decode paths each test their own flag as
        // well.
        compressing_ = x->v42bis->encoder_active || x->v42bis->decoder_active;
    }
    if (originator_) cmd_pending_ |= V42_OWE_S_COMMAND;
    timerStop(T0);
    // T1 runs on an idle link too, so dataTimer() enquires when the peer stays silent.
    timerStart(T1, dataT401Ticks());
}

// Does not owe a DISC itself, because callers differ: when the peer sent the DISC, a UA is owed
// instead.
void V42Lapm::enterDisconnecting(uint8_t reason) {
    for (auto& s : sent_) s.clear();
    tx_data_.clear();
    retry_ = 0;
    state_ = V42LapmState::Disconnecting;
    disc_reason_ = reason;
    timerStop(T0);
    timerStart(T1, dataT401Ticks());
}

// The order of frmr_info_ is what v42_build_frmr() expects.
void V42Lapm::frameReject(const uint8_t* rejected, bool showCommand, bool pf, uint8_t reasons) {
    frmr_info_[0] = showCommand ? 1 : 0;
    frmr_info_[1] = rejected[0];
    frmr_info_[2] = rejected[1];
    frmr_info_[3] = pf ? 1 : 0;
    frmr_info_[4] = reasons;
    enterDisconnecting(9);
    // An assignment, so other owed commands are gone. transmit() sends the FRMR first, since
    // commands wait for responses.
    cmd_pending_ = V42_OWE_DISC;
    resp_pending_ |= V42_OWE_FRMR;
    cond_flags_ = uint8_t((cond_flags_ & V42_OWN_BUSY) | V42_FRMR_SENT);
    retry_ = kEstablishRetries;
    // enterDisconnecting() has just started T1; it is stopped so that T0 alone decides. After 3
    // ticks, 60 ms for both frames to go out, its expiry finds retry_ past the limit and finishes
    // with reason 9.
    timerStop(T1);
    timerStart(T0, 3);
}

void V42Lapm::finish(uint8_t reason) {
    // Makes `released` a single report, however many paths lead here. The state, the queues and
    // the timers are settled before the callback, which may enter the engine again.
    if (state_ == V42LapmState::Disconnected) return;
    dbgMaintEntry("V.42 - to_Disc:0x%02x, %d", unsigned(reason), 0);
    state_ = V42LapmState::Disconnected;
    cmd_pending_ = 0;
    resp_pending_ = 0;
    for (auto& s : sent_) s.clear();
    tx_data_.clear();
    for (auto& t : timer_) t = 0;
    if (user_.released) user_.released(user_.context, reason);
}

// ---- receive --------------------------------------------------------------------------------

void V42Lapm::receive(const uint8_t* f, uint16_t n) {
    // After this check, Idle and Disconnected drop the frame as well, having no handler in the
    // switch.
    if (!f || n == 0) return;
    switch (state_) {
    case V42LapmState::Xid: rxXid(f, n); break;
    case V42LapmState::Establish: rxEstablish(f, n); break;
    case V42LapmState::Connected: rxData(f, n); break;
    case V42LapmState::Disconnecting: rxDisconnecting(f, n); break;
    default: break;
    }
}

void V42Lapm::rxXid(const uint8_t* f, uint16_t n) {
    if (f[0] >= 4) {
        dbgMaintEntry("V.42 - ignoring frame with unknown DLCI");
        return;
    }
    if (n < 2) {
        dbgMaintEntry("V.42 - ignoring invalid frame (1Byte, %02x)", unsigned(f[0]));
        return;
    }
    const uint16_t at = (f[0] & 1) ? 1 : 2;
    if (n <= at) return;
    const bool crBit = f[0] & 0x02;
    const bool response = crBit == originator_;
    const uint8_t control = f[at];
    L2V42bisLink* x = l2_v42bis_link(link_);
    if (originator_) {
        if (response && (control == kXid || control == kXidF)) {
            timerStop(T1);
            xid_parse(f + at + 1, uint16_t(n - at - 1), link_);
            xid_v42bis_check(&x->xid_v42bis, "V.42");
            // The parsed XID must be in place before enterEstablish(), which derives the window
            // and the frame length from it.
            xid_timers(link_, tx_speed_, rx_speed_, roundtrip_, true);
            cmd_pending_ &= uint16_t(~V42_OWE_XID);
            enterEstablish();
        } else if (!response && (f[0] & ~0x02) == 0x01) {
            // A command of the answerer: it is establishing already.
            enterEstablish();
        }
        return;
    }
    if (response) return;
    // The peer may establish without an XID exchange; the values from xid_defaults() then stand.
    // The F bit of the UA mirrors the P bit received.
    if ((control & ~kPf) == kSabme) {
        timerStop(T1);
        resp_pending_ |= (control & kPf) ? V42_OWE_UA_F : V42_OWE_UA;
        enterEstablish();
    } else if (control == kXid || control == kXidF) {
        timerStop(T1);
        // The fourth XID command asks the modem to fall back fast, once
        // (10 marks that it was asked).
        uint8_t& count = xidCount();
        if (count < 10 && ++count == 4) {
            count = 10;
            if (user_.fast_fallback) user_.fast_fallback(user_.context);
        }
        xid_parse(f + at + 1, uint16_t(n - at - 1), link_);
        xid_v42bis_check(&x->xid_v42bis, "V.42");
        xid_timers(link_, tx_speed_, rx_speed_, roundtrip_, false);
        resp_pending_ |= V42_OWE_XID_RESPONSE;
        // The state stays Xid, so a repeated XID command is answered again if our response was
        // lost.
        timerStart(T1, t401Ticks());
    }
}

void V42Lapm::rxEstablish(const uint8_t* f, uint16_t n) {
    // The answerer takes no frames here; its short T1 carries it into the data phase.
    if (!originator_ || n < 2 || f[0] >= 4) return;
    const uint16_t at = (f[0] & 1) ? 1 : 2;
    if (n <= at) return;
    const bool response = bool(f[0] & 0x02) == originator_;
    const uint8_t control = f[at];
    if (response && control == kDmF) {
        timerStop(T1);
        finish(8);
    } else if (!response && (control & ~kPf) == kDisc) {
        resp_pending_ |= (control & kPf) ? V42_OWE_DM_F : V42_OWE_DM;
    } else if (response && (control & ~kPf) == kUa) {
        timerStop(T1);
        // A repeated SABME may still be queued. Sent after this UA it would make the peer reset a
        // link already in use.
        cmd_pending_ &= uint16_t(~V42_OWE_SABME);
        reported_ = true;
        enterData();
        if (user_.established) user_.established(user_.context);
    }
}

void V42Lapm::rxDisconnecting(const uint8_t* f, uint16_t n) {
    if (n < 2 || f[0] >= 4) return;
    const uint16_t at = (f[0] & 1) ? 1 : 2;
    if (n <= at) return;
    const bool response = bool(f[0] & 0x02) == originator_;
    const uint8_t control = uint8_t(f[at] & ~kPf);
    const bool pf = f[at] & kPf;
    if (response && (control == kDm || control == kUa)) {
        finish(disc_reason_);
    } else if (!response && (control == kDisc || control == kSabme)) {
        if (control == kDisc)
            resp_pending_ |= pf ? V42_OWE_UA_F : V42_OWE_UA;
        else
            resp_pending_ |= pf ? V42_OWE_DM_F : V42_OWE_DM;
        // The answer gets 3 ticks, 60 ms, to go out; the next expiry then finishes instead of
        // repeating the DISC.
        retry_ = kEstablishRetries;
        timerStop(T0);
        timerStart(T1, 3);
    }
}

bool V42Lapm::acknowledge(uint8_t nr) {
    const V42NrCheck c = v42_nr_check(va_, vs_, nr, window_);
    if (!c.valid) return false;
    bool any = false;
    // Frees the slots up to but not including `ack_to`: from 126 to 1 these are 126, 127 and 0.
    while (va_ != c.ack_to) {
        sent_[va_].clear();
        sent_[va_].shrink_to_fit();
        va_ = mod128(va_ + 1);
        any = true;
    }
    // While something is open, T1 restarts only on real progress and with neither side busy. With
    // nothing open the timers stop and a planned enquiry is dropped. Slots filled but not yet sent
    // count as open, since the comparison is with vq_.
    if (va_ != vq_ || p_outstanding_ || (cond_flags_ & (V42_PEER_BUSY | V42_OWN_BUSY))) {
        if (any && !(cond_flags_ & (V42_PEER_BUSY | V42_OWN_BUSY))) timerStart(T1, dataT401Ticks());
    } else {
        timerStop(T1);
        timerStop(T0);
        cond_flags_ &= uint8_t(~V42_F_AWAITED);
        cmd_pending_ &= uint16_t(~V42_OWE_ENQUIRY);
    }
    return true;
}

// Moves only the send mark back; the payloads are still in their slots. The count is modulo 128:
// going from 2 back to 126 counts 4.
void V42Lapm::rewind(uint8_t nr) {
    if (vs_ != nr) retransmissions_ += uint32_t((vs_ - nr) & 0x7F);
    vs_ = nr;
}

void V42Lapm::rxData(const uint8_t* f, uint16_t n) {
    const L2V42bisLink* x = l2_v42bis_link(link_);
    // At least 128 information octets are always taken.
    const uint16_t maxInfo =
        std::clamp<uint16_t>(originator_ ? x->xid_n401_a : x->xid_n401_o, 128, kV42LapmFrameMax - 3);
    // A UI frame up to N1 is taken (the peer's unit data comes in UI
    // frames); the longest I field with its header is the least limit.
    const uint16_t maxUi = std::max<uint16_t>(link_->max_frame, uint16_t(maxInfo + 4));
    const V42RxFrame r = v42_classify(f, n, originator_, maxInfo, maxUi);
    // Frames of another DLCI or of a single octet are no sign of the peer and leave the timers
    // alone. Other ignored frames still restart T1 below.
    if (r.kind == V42RxKind::Ignore && (f[0] >= 4 || n == 1)) return;
    break_flags_ &= uint8_t(~V42_BREAK_PAUSE);
    timerStart(T1, dataT401Ticks());
    // After a destructive BREAK of ours the peer's numbering is stale until
    // its BREAK-ACK: its I and S frames are dropped meanwhile.
    if (destructive_wait_ && (r.kind == V42RxKind::I || r.kind == V42RxKind::S)) return;
    switch (r.kind) {
    case V42RxKind::Frmr: frameReject(r.rejected, r.show_command, r.pf, r.reasons); return;
    case V42RxKind::I: rxI(r.ns, r.nr, r.pf, r.info, r.info_length); break;
    case V42RxKind::S: rxS(r.response, r.control, r.nr, r.pf); break;
    case V42RxKind::BreakAck:
        // A BREAK-ACK carries the next sequence bit, not the one acknowledged: the BREAK with 0 is
        // answered with 1. A late duplicate fails this test.
        if (r.seq == uint8_t(break_seq_tx_ ^ 1) && (break_flags_ & V42_BREAK_SENT)) {
            break_flags_ &= uint8_t(~V42_BREAK_SENT);
            break_seq_tx_ ^= 1;
            destructive_wait_ = false;
            cmd_pending_ &= uint16_t(~V42_OWE_BREAK);
        }
        break;
    case V42RxKind::Break: rxBreak(r.seq, r.break_type, r.destructive, r.break_ms); return;
    case V42RxKind::Disc:
        enterDisconnecting(8);
        resp_pending_ |= r.pf ? V42_OWE_UA_F : V42_OWE_UA;
        retry_ = kEstablishRetries;
        timerStart(T1, 3);
        return;
    case V42RxKind::Sabme:
        for (auto& s : sent_) s.clear();
        // Set before enterData(), which keeps exactly the UA bits.
        resp_pending_ |= r.pf ? V42_OWE_UA_F : V42_OWE_UA;
        dbgMaintEntry("V.42 - SABME received, reset connected state");
        enterData();
        return;
    default: break;
    }
    // The handlers above may have rejected the frame or disconnected; nothing below applies then.
    if (state_ != V42LapmState::Connected) return;
    if ((break_flags_ & V42_BREAK_WAITING) && vq_ == va_) {
        break_flags_ = uint8_t((break_flags_ & ~V42_BREAK_WAITING) | V42_BREAK_SENT);
        cmd_pending_ |= V42_OWE_BREAK;
        timerStart(T1, dataT401Ticks());
        timerStart(T0, dataT401Ticks());
    }
    // All data of a waiting release is delivered at this point, so the DISC can follow.
    if (release_waiting_ && vq_ == va_ && tx_data_.empty()) {
        enterDisconnecting(4);
        cmd_pending_ |= V42_OWE_DISC;
    }
}

void V42Lapm::rxS(bool response, uint8_t control, uint8_t nr, bool pf) {
    const uint8_t rejected[2] = {control, uint8_t(nr << 1 | (pf ? 1 : 0))};
    if (!response && pf) resp_pending_ |= V42_OWE_RR_F;
    // Checked before other fields change, so that an invalid N(R) acknowledges nothing.
    const V42NrCheck check = v42_nr_check(va_, vs_, nr, window_);
    if (!check.valid) {
        frameReject(rejected, !response, pf, V42_FRMR_Z);
        return;
    }
    if (response && pf) {
        // A final bit without a poll of ours outstanding answers nothing; only its acknowledgement
        // is used.
        if (!p_outstanding_) {
            acknowledge(nr);
            return;
        }
        if (cond_flags_ & V42_F_AWAITED) {
            p_outstanding_ = false;
            cond_flags_ &= uint8_t(~V42_F_AWAITED);
            // N(R) equal to V(S) means that all sent frames arrived, which breaks the run of lossy
            // polls.
            if (nr == vs_) {
                xidCount() = 0;
            } else {
                l2_v42bis_link(link_)->n401_tx = frame_length_step(link_, false, true);
                if (++xidCount() > 19) {
                    // Twenty polls that each found losses: the modem is to
                    // fall back.
                    xidCount() = 0;
                    if (user_.fast_fallback) user_.fast_fallback(user_.context);
                }
            }
            acknowledge(nr);
            // What was not acknowledged goes again; an N(R) ahead of V(S)
            // acknowledged up to V(S) and names no frame to go back to.
            rewind(va_);
            // transmit() starts T1 again with the first frame it resends.
            timerStop(T1);
        }
    }
    switch (control) {
    case kRr:
        cond_flags_ &= uint8_t(~V42_PEER_BUSY);
        acknowledge(nr);
        if (!response && va_ == vq_ && !p_outstanding_) {
            timerStop(T1);
            cond_flags_ &= uint8_t(~V42_F_AWAITED);
        }
        break;
    case kRnr:
        cond_flags_ |= V42_PEER_BUSY;
        acknowledge(nr);
        if (!response) {
            if (cond_flags_ & V42_F_AWAITED) {
                if (!timerRunning(T0)) timerStart(T1, dataT401Ticks());
            } else {
                // A busy command starts an enquiry at once, so that the end of the busy state is
                // found even if the peer's RR is lost; dataTimer() repeats it.
                cmd_pending_ |= V42_OWE_ENQUIRY;
                timerStart(T1, dataT401Ticks());
                cond_flags_ |= V42_F_AWAITED;
                retry_ = 0;
            }
        }
        break;
    case kRej:
        cond_flags_ &= uint8_t(~V42_PEER_BUSY);
        acknowledge(nr);
        // With a poll unanswered the REJ does not rewind, since the response with F will do so.
        // Otherwise acknowledge() has moved va_ to the rejected frame, and sending resumes from
        // there.
        if (!(cond_flags_ & V42_F_AWAITED)) {
            rewind(va_);
            timerStop(T1);
            if (response)
                l2_count_rx_error(link_);
            else
                l2_count_tx_error(link_);
            l2_v42bis_link(link_)->n401_tx = frame_length_step(link_, false, true);
        }
        break;
    default: break;
    }
}

void V42Lapm::rxI(uint8_t ns, uint8_t nr, bool pf, const uint8_t* info, uint16_t length) {
    if (pf) resp_pending_ |= V42_OWE_RR_F;
    // Dropped whole, including its N(R): vr_ stays, so the peer has to send the frame again.
    if (cond_flags_ & V42_OWN_BUSY) return;
    if (ns != vr_) {
        // With V(R) 2 and N(S) 127 the frame is 3 behind and a duplicate. The owed S frame tells
        // the peer what is expected, without a reject.
        const uint8_t behind = mod128(vr_ - ns);
        if (behind >= 1 && behind <= window_) {
            dbgMaintEntry("V.42 - Error, frame with N(S):%d already received, ignoring frame!", int(ns));
            resp_pending_ |= V42_OWE_S;
            return;
        }
        // One REJ serves a gap: the frames that follow it are dropped quietly until the missing
        // one arrives.
        if (!(cond_flags_ & V42_REJ_CONDITION)) {
            cond_flags_ |= V42_REJ_CONDITION;
            resp_pending_ |= V42_OWE_S;
            l2_count_rx_error(link_);
        }
        return;
    }
    const bool decoding = compressing_ && l2_v42bis_link(link_)->v42bis->decoder_active;
    if (length && user_.room && !user_.room(user_.context, decoding ? decodedBound(length) : length)) {
        // Checked before the decoder runs: its dictionary stays as the
        // peer's resend expects.
        if (!(cond_flags_ & V42_REJ_CONDITION)) {
            cond_flags_ |= V42_REJ_CONDITION;
            resp_pending_ |= V42_OWE_S;
            l2_count_rx_error(link_);
        }
        return;
    }
    if (cond_flags_ & V42_REJ_TIMER) {
        cond_flags_ &= uint8_t(~V42_REJ_TIMER);
        // T2 also serves a waiting release, so it is shortened rather than stopped; onTimer2()
        // stops it when no release waits.
        timerStart(T2, 25);
    }
    cond_flags_ &= uint8_t(~V42_REJ_CONDITION);
    resp_pending_ |= V42_OWE_S;
    vr_ = mod128(vr_ + 1);
    l2_count_rx(link_, length);
    if (decoding) {
        if (length && !decodeInto(info, length)) {
            dbgMaintEntry("V.42 - V.42bis decoder error");
            // A failed decoder no longer shares its dictionary with the peer, so what follows
            // could not be decoded either.
            enterDisconnecting(10);
            cmd_pending_ |= V42_OWE_DISC;
            return;
        }
    } else if (length && user_.data) {
        user_.data(user_.context, info, length);
    }
    // The data callback may have left the data phase, and the counters must then not be touched.
    if (state_ != V42LapmState::Connected) return;
    if (!acknowledge(nr)) {
        const uint8_t rejected[2] = {uint8_t(ns << 1), uint8_t(nr << 1 | (pf ? 1 : 0))};
        frameReject(rejected, true, pf, V42_FRMR_Z);
    }
}

void V42Lapm::rxBreak(uint8_t seq, uint8_t type, bool destructive, uint16_t ms) {
    if (destructive) {
        acknowledge(vs_);
        for (auto& s : sent_) s.clear();
        tx_data_.clear();
        cmd_pending_ = 0;
        resp_pending_ = 0;
        resetLink();
        if (compressing_) v42bis_setup(link_);
    }
    // A repeated BREAK, sent because our BREAK-ACK was lost, has the old bit: it is acknowledged
    // again but not reported twice.
    if (seq == break_seq_rx_ && user_.break_received) user_.break_received(user_.context, type, ms);
    resp_pending_ = V42_OWE_BREAK_ACK;
    break_seq_rx_ = uint8_t(seq ^ 1);
    timerStop(T0);
    // The pause lasts as long as the BREAK: 2500 ms are 125 ticks. A length of 0 becomes 1, as a
    // zero timer would not expire.
    timerStart(T1, ms ? uint16_t((ms + 19) / 20) : 1);
    break_flags_ |= V42_BREAK_PAUSE;
}

// ---- transmit -------------------------------------------------------------------------------

// Payloads of V.42bis output: the queued data goes through the encoder in
// pieces; each output of the encoder is one payload of at most N401.
void V42Lapm::encodePayloads() {
    L2V42bisLink* x = l2_v42bis_link(link_);
    const uint16_t size = std::clamp<uint16_t>(n401_tx(), 1, kV42LapmFrameMax - 3);
    uint8_t piece[512];
    // One slot stays free, since vq_ equal to va_ has to mean empty; at most 127 payloads are
    // held.
    while (!tx_data_.empty() && mod128(vq_ + 1) != va_) {
        const uint16_t n = uint16_t(std::min<size_t>(sizeof piece, tx_data_.size()));
        std::copy(tx_data_.begin(), tx_data_.begin() + n, piece);
        MsgBuf* m = msg_from_bytes(piece, n, nullptr, 0);
        // The data is still in tx_data_ and is tried again at the next call.
        if (!m) return;
        const bool more = tx_data_.size() > n;
        MsgCursor cur = msg_cursor(m);
        uint16_t allowance = 32000;
        uint16_t guard = 0;
        while (mod128(vq_ + 1) != va_ && ++guard < 4096) {
            const uint16_t left = cur.chunk ? uint16_t(n - cur.offset) : 0;
            const uint16_t before = cur.offset;
            uint8_t* out = nullptr;
            const uint16_t k = v42bis_encode(&x->v42bis->encoder, &cur, left, more ? 1 : 0, &allowance,
                                             x->transparent_tx, x->compressed_tx, &out, size);
            const bool finished = !cur.chunk || cur.offset >= n;
            if (k && out) {
                sent_[vq_].assign(out, out + std::min<uint16_t>(k, size));
                vq_ = mod128(vq_ + 1);
                l2_count_tx(link_, k);
                continue;
            }
            // Without output the piece is done or the encoder made no progress; going on would
            // only spin.
            if (finished || cur.offset == before) break;
        }
        // What the encoder took leaves the queue.
        const uint16_t used = cur.chunk ? cur.offset : n;
        tx_data_.erase(tx_data_.begin(), tx_data_.begin() + used);
        msg_free(m);
        if (used < n) return; // the window is full
    }
}

// The most octets `length` compressed octets decode to: every codeword (at
// least 9 bits, one more for the bits carried from the last frame) is a
// string of at most P2 characters.
uint32_t V42Lapm::decodedBound(uint16_t length) const {
    const uint32_t p2 = l2_v42bis_link(link_)->v42bis->decoder.N7;
    // With 128 octets and strings of up to 32 characters this is 129 times 33, 4257 octets. The
    // cap matches the 64 rounds that decodeInto() runs at most.
    return std::min<uint32_t>((uint32_t(length) + 1) * (p2 + 1), 64u * kV42LapmDecodeRound);
}

// Decoded data of one I frame up in pieces; false on a decoder error.
bool V42Lapm::decodeInto(const uint8_t* info, uint16_t length) {
    L2V42bisLink* x = l2_v42bis_link(link_);
    constexpr uint16_t kLimit = kV42LapmDecodeRound;
    uint8_t buf[kLimit];
    for (int round = 0; round < 64; ++round) {
        MsgBuf* m = msg_alloc();
        if (!m) return true;
        msg_set_length(m, 0);
        MsgCursor c = msg_cursor(m);
        // Each round passes the same input, so the position reached has to be kept by the decoder.
        // A full output buffer asks for another round.
        const int r = v42bis_decode(&x->v42bis->decoder, info, length, &c, kLimit);
        msg_set_length(m, c.offset);
        const uint16_t n = msg_read(m, buf, sizeof buf, nullptr);
        msg_free(m);
        // Tested before delivery, so the output of the failing round does not reach the user.
        if (r == V42BIS_ERROR) return false;
        if (n && user_.data) user_.data(user_.context, buf, n);
        if (r != V42BIS_OUTPUT_FULL) return true;
    }
    return true;
}

void V42Lapm::buildPayloads() {
    if (break_flags_ & (V42_BREAK_PAUSE | V42_BREAK_WAITING)) return;
    if (cond_flags_ & V42_FRMR_SENT) return;
    if (compressing_ && l2_v42bis_link(link_)->v42bis->encoder_active) {
        encodePayloads();
        return;
    }
    const uint16_t size = std::clamp<uint16_t>(n401_tx(), 1, kV42LapmFrameMax - 3);
    // 300 queued octets with a length of 128 become payloads of 128, 128 and 44. Slots are filled
    // beyond the window; transmit() applies the window when sending.
    while (!tx_data_.empty() && mod128(vq_ + 1) != va_) {
        const uint16_t take = uint16_t(std::min<size_t>(size, tx_data_.size()));
        std::vector<uint8_t>& p = sent_[vq_];
        p.assign(tx_data_.begin(), tx_data_.begin() + take);
        tx_data_.erase(tx_data_.begin(), tx_data_.begin() + take);
        vq_ = mod128(vq_ + 1);
        l2_count_tx(link_, take);
    }
}

uint16_t V42Lapm::sFrame(uint8_t* out, bool command, bool pf) {
    uint8_t control = kRr;
    // Busy outranks REJ, and a REJ held back by it is still due later, because V42_REJ_TIMER is
    // not set yet. That flag marks a REJ as sent, so further S frames are RR until T2 expires
    // after three times T401, 60 ticks for 400 ms.
    if (cond_flags_ & V42_OWN_BUSY) {
        control = kRnr;
    } else if ((cond_flags_ & V42_REJ_CONDITION) && !(cond_flags_ & V42_REJ_TIMER)) {
        control = kRej;
        cond_flags_ |= V42_REJ_TIMER;
        timerStart(T2, uint16_t(3 * dataT401Ticks()));
    }
    return v42_build_s(out, v42_address(originator_, command), control, vr_, pf);
}

uint16_t V42Lapm::xidFrame(uint8_t* out, bool command) {
    out[0] = v42_address(originator_, command);
    out[1] = kXid;
    uint16_t length = 0;
    xid_build(out + 2, &length, link_);
    return uint16_t(2 + length);
}

uint16_t V42Lapm::transmit(uint8_t* out) {
    if (state_ == V42LapmState::Idle || state_ == V42LapmState::Disconnected) return 0;
    if (state_ == V42LapmState::Connected && !release_waiting_) buildPayloads();
    // write() refuses data during a release, so the queue can only shrink and the DISC follows the
    // last acknowledgement.
    if (state_ == V42LapmState::Connected && release_waiting_) {
        buildPayloads();
        if (vq_ == va_ && tx_data_.empty()) {
            enterDisconnecting(4);
            cmd_pending_ |= V42_OWE_DISC;
        }
    }
    const uint8_t resp = v42_address(originator_, false);
    const uint8_t cmd = v42_address(originator_, true);
    const bool connected = state_ == V42LapmState::Connected;
    const bool iPossible = connected && vs_ != vq_ && mod128(vs_ - va_) < window_ &&
                           !(cond_flags_ & (V42_PEER_BUSY | V42_F_AWAITED)) && !(break_flags_ & V42_BREAK_PAUSE);
    // Responses first.
    if (resp_pending_ & V42_OWE_XID_RESPONSE) {
        resp_pending_ &= uint16_t(~V42_OWE_XID_RESPONSE);
        return xidFrame(out, false);
    }
    const struct {
        uint16_t bit;
        uint8_t control;
    } unnumbered[] = {{V42_OWE_UA_F, kUaF}, {V42_OWE_UA, kUa}, {V42_OWE_DM_F, kDmF}, {V42_OWE_DM, kDm}};
    for (const auto& u : unnumbered)
        if (resp_pending_ & u.bit) {
            resp_pending_ &= uint16_t(~u.bit);
            return v42_build_u(out, resp, u.control);
        }
    if (resp_pending_ & V42_OWE_BREAK_ACK) {
        resp_pending_ &= uint16_t(~V42_OWE_BREAK_ACK);
        return v42_build_break_ack(out, resp, break_seq_rx_);
    }
    if (destructive_wait_ && connected) {
        // Nothing numbered goes out until the BREAK is acknowledged (the
        // unnumbered responses above may: a crossing BREAK needs its ACK).
        if (!(cmd_pending_ & V42_OWE_BREAK)) return 0;
        cmd_pending_ &= uint16_t(~V42_OWE_BREAK);
        return v42_build_break(out, cmd, break_seq_tx_, break_type_, break_ms_);
    }
    // The final bit answers the peer's poll; the same frame carries V(R) and so settles an owed
    // plain S frame too.
    if (connected && (resp_pending_ & V42_OWE_RR_F)) {
        resp_pending_ &= uint16_t(~(V42_OWE_RR_F | V42_OWE_S));
        s_deferred_ = false;
        return sFrame(out, false, true);
    }
    if (connected && (resp_pending_ & V42_OWE_S)) {
        if (s_deferred_ || !iPossible) {
            resp_pending_ &= uint16_t(~V42_OWE_S);
            s_deferred_ = false;
            return sFrame(out, false, false);
        }
        s_deferred_ = true; // an I frame carries it
    }
    if (resp_pending_ & V42_OWE_FRMR) {
        resp_pending_ &= uint16_t(~V42_OWE_FRMR);
        return v42_build_frmr(out, resp, frmr_info_, vs_, vr_);
    }
    // Commands wait for owed responses other than a plain S frame; this puts the FRMR ahead of its
    // DISC.
    if ((resp_pending_ & ~V42_OWE_S) == 0) {
        if (cmd_pending_ & V42_OWE_XID) {
            cmd_pending_ &= uint16_t(~V42_OWE_XID);
            // Restarted at the actual sending, so time spent queued does not shorten the wait for
            // an answer.
            timerStart(T1, t401Ticks());
            return xidFrame(out, true);
        }
        if (cmd_pending_ & V42_OWE_SABME) {
            cmd_pending_ &= uint16_t(~V42_OWE_SABME);
            timerStart(T1, t401Ticks());
            return v42_build_u(out, cmd, kSabmeP);
        }
        if (cmd_pending_ & V42_OWE_DISC) {
            cmd_pending_ &= uint16_t(~V42_OWE_DISC);
            if (!(cond_flags_ & V42_FRMR_SENT)) timerStart(T1, dataT401Ticks());
            return v42_build_u(out, cmd, kDiscP);
        }
        if (connected && (cmd_pending_ & V42_OWE_BREAK)) {
            cmd_pending_ &= uint16_t(~V42_OWE_BREAK);
            return v42_build_break(out, cmd, break_seq_tx_, break_type_, break_ms_);
        }
        if (connected && (cmd_pending_ & V42_OWE_ENQUIRY)) {
            cmd_pending_ &= uint16_t(~(V42_OWE_ENQUIRY | V42_OWE_S_COMMAND));
            // Set once the poll really goes out; rxS() accepts a final bit as its answer only from
            // then on.
            p_outstanding_ = true;
            cond_flags_ |= V42_F_AWAITED;
            return sFrame(out, true, true);
        }
        if (connected && (cmd_pending_ & V42_OWE_S_COMMAND)) {
            cmd_pending_ &= uint16_t(~V42_OWE_S_COMMAND);
            return sFrame(out, true, false);
        }
    }
    if (!iPossible) return 0;
    if (!(cond_flags_ & (V42_OWN_BUSY | V42_REJ_CONDITION))) {
        resp_pending_ &= uint16_t(~V42_OWE_S);
        s_deferred_ = false;
    }
    if (!timerRunning(T1)) timerStart(T1, dataT401Ticks());
    const std::vector<uint8_t>& p = sent_[vs_];
    const uint16_t h = v42_build_i(out, cmd, vs_, vr_);
    // A copy: the payload stays in its slot until acknowledged, so that rewind() can have it sent
    // again.
    std::copy(p.begin(), p.end(), out + h);
    vs_ = mod128(vs_ + 1);
    timerStart(T0, dataT401Ticks());
    l2_v42bis_link(link_)->n401_tx = frame_length_step(link_, true, false);
    return uint16_t(h + p.size());
}
