// The MNP link of classes 2 to 4 with class 5 compression: the LR exchange,
// LT frames acknowledged by LA frames with credits, the adaptive N401, the
// attention service (LN/LNA) and the release with LD. The record lives in
// the MNP area of the instance's bulk buffer (no allocation of its own; the
// class 5 state, when there is one, in the area behind it). Octets from the
// modem go in through receive() (start-stop characters, or whole frames once
// octet framing runs), the frames to send go out through the user's send()
// already framed, time comes in through tick() once per 20 ms.
#pragma once

#include "l2/mnp.h"
#include "l2/mnp5.h"

#include <cstdint>

// What the link tells the V.42 layer around it.
struct MnpLinkUser {
    void* context = nullptr;
    // A frame for the modem (start-stop characters, or the frame itself with
    // octet framing).
    void (*send)(void* context, const uint8_t* bytes, uint16_t length) = nullptr;
    // Frames handed to send() and not yet taken by the modem, and their octets.
    uint16_t (*frames_waiting)(void* context, uint32_t* octets) = nullptr;
    // Received user data in order.
    void (*data)(void* context, const uint8_t* bytes, uint16_t length) = nullptr;
    // The data phase is running (each time it starts).
    void (*established)(void* context) = nullptr;
    // The link is down: 10 after LD or retransmission exhaustion, 8 an LD on
    // an octet-framed link.
    void (*released)(void* context, uint8_t reason) = nullptr;
    // The LR exchange failed: the connection goes on without a protocol.
    void (*transparent)(void* context) = nullptr;
    // A BREAK from the peer (LN type 1 destructive, 2 expedited, 3 other).
    void (*break_received)(void* context, uint8_t type) = nullptr;
    // DSP framer mode wanted (2 start-stop, 3 HDLC).
    void (*framer)(void* context, uint8_t mode) = nullptr;
    // Answerer waiting for LR: octets that brought no frame, held and
    // scanned for the originator's detection pattern (`assembling` while a
    // frame is half in). True when the connection goes on without a protocol.
    bool (*lr_octets)(void* context, const uint8_t* bytes, uint16_t length, bool assembling) = nullptr;
    // Optional: the message chunks free for received data now. An LT whose
    // data could not go up is not acknowledged; the peer sends it again.
    uint32_t (*free_chunks)(void* context) = nullptr;
};

struct MnpLinkConfig {
    bool originator = false;
    uint8_t k = 15;                 // the instance's window
    bool class3 = true;             // octet framing allowed
    bool class4 = true;             // data-phase optimisation allowed
    bool compression = true;        // class 5 allowed (needs class 4 and a class 5 state)
    bool require = false;           // a protocol is required (longer LR deadline)
    uint8_t modulation = 6;
    uint32_t tx_speed = 0;          // bit/s, 0 unknown
    uint32_t rx_speed = 0;
    uint16_t roundtrip = 0;         // as the modem reports it
    uint16_t max_frame = 2140;      // N1: the largest message up
};

constexpr uint8_t MNP_PHASE_NONE = 0;
constexpr uint8_t MNP_PHASE_LR = 1;
constexpr uint8_t MNP_PHASE_DATA = 2;
constexpr uint8_t MNP_PHASE_DISCONNECT = 4;

constexpr uint16_t kMnpRing = 4096;

struct MnpLink {
    // `mnp5` is the class 5 state (null: no compression).
    void init(const MnpLinkConfig& cfg, const MnpLinkUser& user, Mnp5Coder* mnp5);
    // Enters the LR phase: the originator sends its LR within 200 ms, the
    // answerer waits for the peer's.
    void start();
    void receive(const uint8_t* octets, uint16_t length);
    // Every 20 ms; `line_up` while the modem connection stands.
    void tick(bool line_up);
    // Runs the transmit engine while at most one frame, and fewer octets
    // than 100 ms of the line, wait for the modem.
    void pump();
    // User data for the peer: the octets taken (fewer when the send ring is
    // full); only in the data phase.
    uint32_t write(const uint8_t* bytes, uint32_t length);
    // Octets write() would take now.
    bool can_write(uint32_t length) const;
    // `type` 1 destructive, 2 expedited, else non-expedited.
    void request_break(uint8_t type);
    // Ends the link with LD.
    void release();
    // The layer above holds too much (own receiver busy) or no longer.
    void set_busy(bool busy);

    uint8_t phase() const { return phase_; }
    uint8_t lr_role() const { return lr_role_; }
    const MnpNegotiated& negotiated() const { return neg_; }
    bool compressing() const { return mnp5_ != nullptr && neg_.compression != 0; }
    uint16_t n401() const { return n401_; }
    uint16_t host_t401() const { return host_t401_; }
    uint32_t queued_threshold() const { return threshold_; }
    uint16_t ring_used() const { return uint16_t(wr_ - ack_); }
    uint8_t reason() const { return reason_; }
    uint32_t retransmissions() const { return retransmissions_; }
    bool flow_stopped() const { return flow_stopped_; }

private:
    void sendFrame(const uint8_t* frame, uint16_t n, const uint8_t* data = nullptr, uint16_t dataLength = 0);
    void sendLr(bool response);
    void sendLa();
    void sendLn();
    void sendLd();
    void lrPhaseTick();
    void disconnectTick();
    void lrReceive(const uint8_t* f, uint16_t n);
    void lrFrame(const uint8_t* f, uint16_t n);
    void dispatch(const uint8_t* f, uint16_t n);
    void ltReceive(uint8_t ns, const uint8_t* data, uint16_t n);
    bool deliver(const uint8_t* data, uint16_t n);
    void laReceive(uint8_t nr, uint8_t credit);
    void lnReceive(uint8_t seq, uint8_t type);
    void lnaReceive(uint8_t seq);
    bool engine();
    bool ltDue();
    void enterData(bool keepAttention);
    void computeTimers(bool dataPhase);
    void fail(uint8_t reason);
    void setN401(uint16_t n);
    bool expired(uint32_t mark, uint32_t span) const { return time_ - mark >= span; }
    uint16_t freeRing() const { return uint16_t(kMnpRing - (wr_ - ack_)); }
    void ringPut(const uint8_t* b, uint32_t n);
    uint16_t waiting(uint32_t* octets) const;

    MnpLinkUser user_;
    MnpLinkConfig cfg_;
    Mnp5Coder* mnp5_;
    MnpOffers local_;
    MnpNegotiated neg_;
    uint8_t phase_, lr_role_, lr_count_;
    uint8_t tick_div_;
    uint16_t tick_hold_;          // 20 ms ticks the next MNP tick waits
    uint32_t time_;               // 10 ms units
    uint16_t host_t401_;
    uint32_t success_timer_;      // LR phase span, then its deadline
    bool deadline_set_;
    uint8_t max_retransmit_lr_, max_retransmit_;
    uint16_t keepalive_;
    uint32_t threshold_;
    uint32_t t401_mark_, la_delay_mark_, keepalive_mark_, ln_mark_;
    bool t401_stopped_, la_delay_stopped_;
    // send side
    uint8_t vs_, vs_new_, last_nr_, sk_, nk_rx_, lt_unack_;
    uint8_t credits_[2];          // the last two credits received
    bool force_retransmit_;
    uint8_t lt_retransmissions_;
    uint16_t n401_, max_lt_, growth_threshold_, lt_run_;
    // receive side
    uint8_t rx_expected_, rx_credit_;
    bool lt_since_la_, unknown_frame_, la_owed_;
    bool busy_, flow_stopped_;
    // attention
    uint8_t ln_seq_tx_, ln_seq_rx_, ln_retransmissions_, break_type_;
    bool ln_outstanding_, break_owed_;
    // LR phase and disconnect
    bool peer_sent_, ld_received_, ld_sent_,  lr_repeat_, unknown_in_lr_;
    uint8_t flags_seen_, last_flag_, ld_wait_;
    uint8_t reason_, user_reason_;
    uint32_t retransmissions_;
    // send ring: absolute positions, the ring index is the low 12 bits
    uint32_t wr_, rd_, ack_;
    uint32_t seq_start_[256];    // ring position and length of each LT's data
    uint16_t seq_length_[256];
    uint8_t ring_[kMnpRing];
    MnpDeframer deframer_;
};
