// The LAPM engine of the V.42 layer 2: XID negotiation, establishment with
// SABME/UA (and DM), the data phase with I frames modulo 128, RR/RNR/REJ,
// the T401 enquiry, BREAK and BREAK-ACK, FRMR, and the release with DISC.
// It runs on HDLC frames (address, control, information; the framer adds
// flags and FCS): frames in through receive(), the next frame to send out of
// transmit() whenever the line can take one, time in 20 ms ticks through
// tick(). The XID parameters, T401, N401 and the frame-length adaptation
// live in the link area of the instance handed to init() (the XID helpers
// work there).
#pragma once

#include "softstack/l2inst.h"

#include <cstdint>
#include <deque>
#include <vector>

enum class V42LapmState : uint8_t {
    Idle = 0,
    Xid = 2,
    Establish = 3,
    Connected = 4,
    Disconnecting = 5,
    Disconnected = 8,
};

// What the engine tells the layer above.
struct V42LapmUser {
    void* context = nullptr;
    void (*data)(void* context, const uint8_t* bytes, uint16_t length) = nullptr;
    void (*established)(void* context) = nullptr;
    // Reasons: 4 normal release, 8 link lost or not established, 9 frame
    // reject, 10 compression failure.
    void (*released)(void* context, uint8_t reason) = nullptr;
    // A received BREAK passed up once: its type octet and time in ms.
    void (*break_received)(void* context, uint8_t type, uint16_t ms) = nullptr;
    // Optional: the XID timer ran out (`retry` expiries so far). Returns true
    // when the layer took over; else the XID phase goes on (the originator
    // sends its XID again, T401 restarts).
    bool (*xid_expired)(void* context, uint8_t retry) = nullptr;
    // Optional: the data phase ran out of retries; the layer decides what
    // follows (without it the link disconnects).
    void (*retries_out)(void* context) = nullptr;
    // Optional: five SABMEs went unanswered; the layer decides what follows
    // (without it the link is released with reason 8).
    void (*establish_expired)(void* context) = nullptr;
    // Optional: the layer's count of XID commands (and of poll answers
    // showing losses in the data phase); the engine keeps its own without it.
    uint8_t* xid_count = nullptr;
    // Optional: the modem is to fall back fast (the answerer's fourth XID
    // command, the twentieth poll answer showing losses).
    void (*fast_fallback)(void* context) = nullptr;
    // Optional: whether `octets` received octets (at most) can go up now,
    // passed on in pieces of at most `kV42LapmDecodeRound`. An I frame whose
    // data could not go up is rejected, not acknowledged, and taken again
    // when the peer sends it again.
    bool (*room)(void* context, uint32_t octets) = nullptr;
};

// Decoded octets of an I frame go up at most this many at a time.
constexpr uint16_t kV42LapmDecodeRound = 1024;

// Owed responses (resp_pending bits) and commands (cmd_pending bits).
constexpr uint16_t V42_OWE_UA_F = 0x0001;
constexpr uint16_t V42_OWE_UA = 0x0002;
constexpr uint16_t V42_OWE_DM_F = 0x0004;
constexpr uint16_t V42_OWE_DM = 0x0008;
constexpr uint16_t V42_OWE_BREAK_ACK = 0x0010;
constexpr uint16_t V42_OWE_RR_F = 0x0020;
constexpr uint16_t V42_OWE_S = 0x0040;
constexpr uint16_t V42_OWE_FRMR = 0x0080;
constexpr uint16_t V42_OWE_XID_RESPONSE = 0x0100;

constexpr uint16_t V42_OWE_XID = 0x0001;
constexpr uint16_t V42_OWE_SABME = 0x0002;
constexpr uint16_t V42_OWE_DISC = 0x0004;
constexpr uint16_t V42_OWE_BREAK = 0x0008;
constexpr uint16_t V42_OWE_ENQUIRY = 0x0010;
constexpr uint16_t V42_OWE_S_COMMAND = 0x0020;

// cond_flags
constexpr uint8_t V42_OWN_BUSY = 0x01;
constexpr uint8_t V42_PEER_BUSY = 0x02;
constexpr uint8_t V42_REJ_CONDITION = 0x04;
constexpr uint8_t V42_REJ_TIMER = 0x08;
constexpr uint8_t V42_F_AWAITED = 0x10;
constexpr uint8_t V42_FRMR_SENT = 0x20;

// break_flags
constexpr uint8_t V42_BREAK_SENT = 0x01;
constexpr uint8_t V42_BREAK_PAUSE = 0x02;
constexpr uint8_t V42_BREAK_WAITING = 0x04;

// The longest frame transmit() builds: header, BREAK or XID, or an I frame
// of the longest information field.
constexpr uint16_t kV42LapmFrameMax = 3 + 256;
// Data the engine queues for sending before write() refuses more.
constexpr uint32_t kV42LapmQueueLimit = 64 * 1024;

class V42Lapm {
public:
    // `link` holds the XID parameters (its b2_code 9 or 10 and role are set
    // here); speeds in bit/s (0 unknown) and the round trip in ms give T401.
    void init(L2Instance* link, bool originator, const V42LapmUser& user, uint32_t tx_speed, uint32_t rx_speed,
              uint16_t roundtrip_ms);
    // The modem's speeds and round trip once the line is up.
    void set_line(uint32_t tx_speed, uint32_t rx_speed, uint16_t roundtrip_ms) {
        tx_speed_ = tx_speed;
        rx_speed_ = rx_speed;
        roundtrip_ = roundtrip_ms;
    }
    // Enters the XID phase: the originator sends its XID command, the
    // answerer waits for the peer's. `wait`: nothing is sent and no timer
    // runs until start_idle_timer() (the modem has not connected fully).
    void start(bool wait = false);
    void receive(const uint8_t* frame, uint16_t length);
    // The next frame to send into `out` (kV42LapmFrameMax octets); 0 when
    // nothing is due.
    uint16_t transmit(uint8_t* out);
    void tick();

    // Data for the peer; returns the octets taken (less once the queue is
    // full).
    uint32_t write(const uint8_t* bytes, uint32_t length);
    // `type` 1 destructive, 2 expedited, else non-expedited.
    void request_break(uint8_t type, uint16_t ms);
    // Releases once everything sent is acknowledged (gives up after 250
    // ticks).
    void release();
    void set_busy(bool busy);
    // Leaves whatever phase runs for Idle: unacknowledged frames, owed
    // frames and timers are dropped; data not yet framed stays queued.
    void abandon();
    // In the XID phase: T401 (timer 1) starts with `ticks` unless a timer
    // runs already.
    void start_idle_timer(uint16_t ticks);
    uint8_t cond_flags() const { return cond_flags_; }
    // The reason the disconnecting phase was entered with.
    uint8_t disc_reason() const { return disc_reason_; }

    V42LapmState state() const { return state_; }
    bool originator() const { return originator_; }
    uint32_t queued() const { return uint32_t(tx_data_.size()); }
    uint8_t unacknowledged() const { return uint8_t((vq_ - va_) & 0x7F); }
    uint8_t window() const { return window_; }
    uint16_t n401_tx() const;
    uint16_t t401_ms() const;
    const uint8_t* frmr_info() const { return frmr_info_; }
    uint32_t retransmissions() const { return retransmissions_; }
    // V.42bis runs in the data phase (the link has a V.42bis state and the
    // XID agreed on a direction).
    bool compressing() const { return compressing_; }

private:
    enum Timer : uint8_t { T0, T1, T2, kTimers };
    void timerStart(Timer t, uint16_t ticks) { timer_[t] = ticks ? ticks : 1; }
    void timerStop(Timer t) { timer_[t] = 0; }
    bool timerRunning(Timer t) const { return timer_[t] != 0; }
    uint16_t t401Ticks() const;
    uint16_t dataT401Ticks() const;

    void onTimer();
    void onTimer2();
    void xidTimer();
    void establishTimer();
    void dataTimer();
    void disconnectingTimer();

    void rxXid(const uint8_t* f, uint16_t n);
    void rxEstablish(const uint8_t* f, uint16_t n);
    void rxData(const uint8_t* f, uint16_t n);
    void rxDisconnecting(const uint8_t* f, uint16_t n);
    void rxS(bool response, uint8_t control, uint8_t nr, bool pf);
    void rxI(uint8_t ns, uint8_t nr, bool pf, const uint8_t* info, uint16_t length);
    void rxBreak(uint8_t seq, uint8_t type, bool destructive, uint16_t ms);
    bool acknowledge(uint8_t nr);
    uint8_t& xidCount() { return user_.xid_count ? *user_.xid_count : xid_count_; }
    void rewind(uint8_t nr);

    void enterEstablish();
    void enterData();
    void enterDisconnecting(uint8_t reason);
    void frameReject(const uint8_t* rejected, bool showCommand, bool pf, uint8_t reasons);
    void finish(uint8_t reason);
    void resetLink();
    void buildPayloads();
    void encodePayloads();
    bool decodeInto(const uint8_t* info, uint16_t length);
    uint32_t decodedBound(uint16_t length) const;
    uint16_t sFrame(uint8_t* out, bool command, bool pf);
    uint16_t xidFrame(uint8_t* out, bool command);

    L2Instance* link_ = nullptr;
    V42LapmUser user_{};
    bool originator_ = false;
    V42LapmState state_ = V42LapmState::Idle;
    uint32_t tx_speed_ = 0, rx_speed_ = 0;
    uint16_t roundtrip_ = 0;
    uint16_t resp_pending_ = 0, cmd_pending_ = 0;
    uint8_t cond_flags_ = 0, break_flags_ = 0;
    bool s_deferred_ = false;
    bool p_outstanding_ = false;
    bool reported_ = false;      // the layer above knows the data phase
    bool release_waiting_ = false;
    bool destructive_wait_ = false;
    bool compressing_ = false; // our destructive BREAK awaits its BREAK-ACK
    uint8_t vs_ = 0, va_ = 0, vr_ = 0, vq_ = 0;
    uint8_t window_ = 15;
    uint8_t retry_ = 0;
    uint8_t xid_count_ = 0;
    uint8_t disc_reason_ = 0;
    uint16_t disc_pending_ = 0;
    uint8_t break_seq_tx_ = 0, break_seq_rx_ = 0;
    uint8_t break_type_ = 0;
    uint16_t break_ms_ = 0;
    uint8_t frmr_info_[5] = {};
    uint16_t timer_[kTimers] = {};
    uint32_t retransmissions_ = 0;
    std::deque<uint8_t> tx_data_;
    std::vector<uint8_t> sent_[128]; // I-frame payloads by N(S) until acknowledged
};
