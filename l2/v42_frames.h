// LAPM frames of the V.42 data phase: the headers this side sends (I, S, U,
// BREAK, BREAK-ACK, FRMR), the classification of a received frame with the
// frame reject it draws, the acknowledgement range of an N(R) and the time of
// a received BREAK. Sequence numbers are modulo 128.
#pragma once

#include <cstdint>

// Addresses: commands of the originator and responses of the answerer carry
// 0x03 (C/R set), the others 0x01.
constexpr uint8_t kV42AddressCr = 0x03;
constexpr uint8_t kV42AddressNoCr = 0x01;
inline uint8_t v42_address(bool originator, bool command) {
    return originator == command ? kV42AddressCr : kV42AddressNoCr;
}

// FRMR reason bits.
constexpr uint8_t V42_FRMR_W = 0x01;
constexpr uint8_t V42_FRMR_X = 0x02;
constexpr uint8_t V42_FRMR_Y = 0x04;
constexpr uint8_t V42_FRMR_Z = 0x08;

// Break types of the BREAK frame.
constexpr uint8_t kV42BreakDestructive = 0xC0;
constexpr uint8_t kV42BreakExpedited = 0x40;

// Header builders; each returns its length.
constexpr uint16_t kV42HeaderMax = 7;
uint16_t v42_build_i(uint8_t* out, uint8_t address, uint8_t ns, uint8_t nr);
uint16_t v42_build_s(uint8_t* out, uint8_t address, uint8_t control, uint8_t nr, bool pf);
uint16_t v42_build_u(uint8_t* out, uint8_t address, uint8_t control);
// `type` 1 destructive, 2 expedited, else non-expedited; `length_ms` in ms.
uint16_t v42_build_break(uint8_t* out, uint8_t address, uint8_t seq, uint8_t type, uint16_t length_ms);
uint16_t v42_build_break_ack(uint8_t* out, uint8_t address, uint8_t seq);
// `info` the five octets kept at the reject: C/R (1 when the rejected frame
// is to be shown as a command), its control octet, its second control octet
// (0 for an unnumbered frame), P/F of the FRMR, the reasons.
uint16_t v42_build_frmr(uint8_t* out, uint8_t address, const uint8_t* info, uint8_t vs, uint8_t vr);

// A received frame in the data phase.
enum class V42RxKind : uint8_t {
    Ignore,   // dropped (traced)
    Frmr,     // draws a frame reject with `reasons`
    I,
    S,        // RR, RNR or REJ (control 0x01, 0x05, 0x09)
    BreakAck, // `seq`
    Break,    // `seq`, `break_type`, `break_ms`, `destructive`
    Disc,
    Sabme,
    FrmrResponse, // a well-formed FRMR from the peer: ignored
};
struct V42RxFrame {
    V42RxKind kind;
    bool response;
    bool pf;
    uint8_t control;      // P/F masked for unnumbered frames
    uint8_t ns, nr;
    uint8_t reasons;      // FRMR W/X/Y/Z
    uint8_t rejected[2];  // control octets of a rejected frame (second 0 for unnumbered)
    bool show_command;    // the FRMR marks the rejected frame as a command
    uint8_t seq;          // BREAK and BREAK-ACK sequence bit
    uint8_t break_type;
    bool destructive;
    uint16_t break_ms;
    const uint8_t* info;
    uint16_t info_length;
};
// `max_info` is the largest I field accepted (128), `max_frame` the longest
// UI frame.
V42RxFrame v42_classify(const uint8_t* f, uint16_t n, bool originator, uint16_t max_info, uint16_t max_frame);

// The frames an N(R) acknowledges: from V(A) up to `ack_to`. An N(R) outside
// V(A)..V(S) acknowledges everything up to V(S) while it lies within the
// window ahead of V(A), else it is invalid.
struct V42NrCheck {
    bool valid;
    uint8_t ack_to;
};
V42NrCheck v42_nr_check(uint8_t va, uint8_t vs, uint8_t nr, uint8_t window);
