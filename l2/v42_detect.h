// V.42 protocol selection and detection: what a modem connection runs by its
// modulation, speeds and configuration; the originator's detection pattern
// (ODP) and the answerer's (ADP) as octet chunks; and the recognition of the
// peer's pattern characters, HDLC flags seen as characters and stray
// characters while detecting.
#pragma once

#include <cstdint>

// Modulation codes of the connect record that the selection tests.
constexpr uint8_t V42_MOD_V21 = 1;
constexpr uint8_t V42_MOD_V23 = 2;
constexpr uint8_t V42_MOD_V22 = 3;
constexpr uint8_t V42_MOD_V22BIS = 4;
constexpr uint8_t V42_MOD_V32BIS = 5;
constexpr uint8_t V42_MOD_V34 = 6;
constexpr uint8_t V42_MOD_BELL212A = 8;
constexpr uint8_t V42_MOD_BELL103 = 9;
constexpr uint8_t V42_MOD_V90 = 12;

enum class V42Selection : uint8_t {
    Transparent, // no error correction
    Sdlc,        // hand the connection to SDLC as originator
    Xid,         // straight to the XID phase
    Mnp,         // straight to MNP
    Detect,      // start detection (ODP or wait for it)
};
struct V42SelectInput {
    const uint8_t* cfg;     // the V.42 configuration block
    uint8_t modulation;
    bool line_up;
    uint32_t connect_speed; // bit/s, 0 when not known
    uint32_t tx_speed;
    uint32_t rx_speed;
    bool originator;
    bool mnp_state;         // an MNP state could be carved
};
V42Selection v42_select_protocol(const V42SelectInput& in);
// Whether the connection may go on transparent: 0 when it may, else the
// disconnect reason (3, a protocol is required and none is possible).
uint8_t v42_transparent_refusal(const uint8_t* cfg, uint8_t modulation, uint32_t connect_speed);

// ---- patterns ---------------------------------------------------------------------------------
constexpr uint8_t kV42Odp[5] = {0x22, 0xFE, 0x2F, 0xF2, 0xFF};
// ADP cycles: E, 10 marks, C, 10 marks (LAPM) or E, 6 marks, M, 14 marks
// (LAPM off), 40 bits each. No zero octets follow a cycle: 24 zero bits are a
// break to the caller's start-stop receiver, which then loses the next E.
constexpr uint8_t kV42AdpLapm[5] = {0x8A, 0xFE, 0x6F, 0xE8, 0xFF};
constexpr uint8_t kV42AdpMnp[5] = {0x8A, 0xFE, 0x9A, 0xFE, 0xFF};
constexpr uint16_t kV42AdpCycle = 5;
constexpr uint16_t kV42AdpMax = 256;

struct V42PatternTx {
    uint16_t marks_budget;   // octets of marks first (100 ms)
    uint16_t pattern_budget; // octets of ODP in all (1200 ms below 2400 bit/s, else 760 ms)
    uint16_t marks_sent;
    uint16_t sent;           // ODP or ADP octets sent
};
// The budgets for a transmit speed in bit/s.
void v42_pattern_start(V42PatternTx* p, uint32_t tx_speed);
// The originator's next chunk (100 ms of the speed, the whole budget when
// the speed is unknown): marks, then whole ODP cycles. Returns its length (0
// once the budget is spent); `out` holds `capacity` octets.
uint16_t v42_odp_chunk(V42PatternTx* p, uint32_t tx_speed, uint8_t* out, uint16_t capacity);
// The answerer's next chunk of whole ADP cycles (of LAPM, or of MNP when
// LAPM is off), at most 256 octets in all.
uint16_t v42_adp_chunk(V42PatternTx* p, uint32_t tx_speed, bool lapm_off, uint8_t* out, uint16_t capacity);
// The answerer has sent enough ADP: the greater of 80 octets and 200 ms.
bool v42_adp_done(const V42PatternTx* p, uint32_t tx_speed);

// ---- detection receive ------------------------------------------------------------------------
struct V42DetectRx {
    uint8_t adp_count;   // originator: ADP characters in pairs
    uint8_t odp_count;   // answerer: alternating DC1 characters
    uint8_t adp_kind;    // 1 LAPM (C), 2 MNP (M), 0 other
    bool pair_open;      // an E waits for its partner
    uint8_t last_dc1;
    uint8_t flag_count;  // alternating 0x7E / 0x3F
    uint8_t last_flag;
    uint8_t other_chars; // characters of no pattern
};
enum class V42DetectEvent : uint8_t {
    None,
    AdpRecognised, // originator: four ADP characters (kind in adp_kind)
    OdpRecognised, // answerer: four alternating DC1, the ADP is owed
    Flags,         // ten HDLC flags: the peer is already in HDLC
};
void v42_detect_reset(V42DetectRx* d);
V42DetectEvent v42_detect_char(V42DetectRx* d, bool originator, uint8_t c);
// After a received block: a V.22, V.22bis or Bell 212A peer that sends only
// stray characters gets a transparent connection unless a protocol is
// required.
bool v42_detect_no_protocol(const V42DetectRx& d, bool assembling_mnp, bool require, uint8_t modulation);
