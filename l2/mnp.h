// MNP link helpers (classes 2 to 4): the frame check, start-stop framing and
// its deframer, the LR negotiation, the fields of received frames and the
// frames the link sends, and the data-phase T401. The link's state machine
// calls them; they keep no state of their own.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame types (octet 1; octet 0 is the length indicator LI).
constexpr uint8_t MNP_LR = 1;
constexpr uint8_t MNP_LD = 2;
constexpr uint8_t MNP_LT = 4;
constexpr uint8_t MNP_LA = 5;
constexpr uint8_t MNP_LN = 6;
constexpr uint8_t MNP_LNA = 7;

// Start-stop framing characters.
constexpr uint8_t MNP_SYN = 0x16;
constexpr uint8_t MNP_DLE = 0x10;
constexpr uint8_t MNP_STX = 0x02;
constexpr uint8_t MNP_ETX = 0x03;

// The longest frame (with its ETX) the deframer assembles.
constexpr uint16_t kMnpMaxFrame = 300;

// The frame check (CRC-16/ARC, sent low octet first) over `length` octets.
uint16_t mnp_crc(const uint8_t* octets, size_t length, uint16_t initial);
// The same over DLE-stuffed octets: a 0x10 is skipped and the octet after it
// taken, so the sum covers the octets as unstuffed.
uint16_t mnp_crc_unstuffed(const uint8_t* octets, size_t length, uint16_t initial);

// Octets a start-stop frame of `n` octets takes at most.
constexpr size_t mnp_async_size(size_t n) {
    return 3 + 2 * n + 2 + 2;
}
// The start-stop frame: SYN DLE STX, the octets with every DLE doubled, DLE
// ETX, the CRC of the octets and the ETX. 0 when `capacity` is short.
size_t mnp_async_frame(const uint8_t* frame, size_t n, uint8_t* out, size_t capacity);

// The start-stop deframer: one octet at a time; a frame whose check is good
// is returned without its ETX and CRC.
struct MnpDeframer {
    uint8_t state;         // 0 SYN, 1 DLE, 2 STX, 3 data, 4 after DLE, 5 CRC low, 6 CRC high
    uint8_t crc_low;
    uint16_t length;       // octets stored, the ETX included
    uint32_t bad_crc;      // frames dropped for their check
    uint32_t overflows;    // frames dropped for their length
    uint8_t frame[kMnpMaxFrame];
};
void mnp_deframer_reset(MnpDeframer* d);
// The length of the frame now complete in d->frame (at least 1), else 0.
uint16_t mnp_deframe(MnpDeframer* d, uint8_t octet);
// A frame is being assembled (its SYN DLE STX seen).
inline bool mnp_deframer_busy(const MnpDeframer* d) {
    return d->state >= 3;
}

// What this side offers in its LR, and what an LR exchange settled.
struct MnpOffers {
    uint8_t mode;          // framing mode: 3 octet framing, 2 start-stop (class 3 off)
    uint8_t k;             // window
    uint16_t n401;         // 256
    uint8_t optimisation;  // 3, or 1 with class 4 off
    uint8_t compression;   // offer: 1 when compression and class 4 are allowed
    bool compression_allowed;
};
struct MnpNegotiated {
    uint8_t mode;
    bool octet_framing;    // mode above 2
    uint8_t k;
    uint16_t n401;         // the lower of ours and the peer's, 64 to 256
    uint16_t remote_n401;
    uint8_t optimisation;  // bit 0 growth to 256 octets, bit 1 fixed-field LT and LA
    uint8_t compression;   // the peer's value masked with 0x1D; 0 none
};
constexpr uint8_t MNP_OPT_GROWTH = 0x01;
constexpr uint8_t MNP_OPT_FIXED_FIELD = 0x02;

// The LR of `n` octets (from its LI on) against our offers: true when MNP is
// possible, with the settled values in *out. An accepted compression makes
// our offer 1. A frame shorter than its LI or a parameter reaching beyond the
// LI refuses.
bool mnp_lr_parse(const uint8_t* f, uint16_t n, MnpOffers* local, MnpNegotiated* out);
// Our LR (request or response) from the values to offer; the compression
// parameter only when `with_compression`. Returns its length (at most 27).
constexpr uint16_t kMnpLrMax = 27;
uint16_t mnp_lr_build(uint8_t* out, uint8_t mode, uint8_t k, uint16_t n401, uint8_t optimisation,
                      bool with_compression, uint8_t compression);

// The fields of a received frame. `fixed_field` is the negotiated
// optimisation of the LT header. False when the frame is too short for its
// LI or for what its type carries: the frame is dropped.
struct MnpFrame {
    uint8_t type;
    uint8_t li;
    uint8_t ns;            // LT
    uint8_t nr;            // LA
    uint8_t credit;        // LA
    uint8_t seq;           // LN, LNA
    uint8_t attention;     // LN: 1 destructive, 2 expedited, 3 non-expedited
    uint8_t reason;        // LD (octet 4, when the LI holds it)
    uint8_t user_reason;   // LD (octet 7)
    const uint8_t* data;   // LT data, after the header (LI + 1 octets)
    uint16_t data_length;
};
bool mnp_frame_fields(const uint8_t* f, uint16_t n, bool fixed_field, MnpFrame* out);

// Frames this side sends; each returns its length. An LT is its header only
// (the data follows it).
constexpr uint16_t kMnpHeaderMax = 8;
uint16_t mnp_build_lt(uint8_t* out, bool fixed_field, uint8_t ns);
uint16_t mnp_build_la(uint8_t* out, bool fixed_field, uint8_t nr, uint8_t credit);
uint16_t mnp_build_ln(uint8_t* out, uint8_t seq, uint8_t type);
uint16_t mnp_build_lna(uint8_t* out, uint8_t seq);
uint16_t mnp_build_ld(uint8_t* out, uint8_t reason, uint8_t user_reason);

// The speed code of a transmit speed (bit/s): speed / 100 for the speeds the
// modems run, 12 for any other.
uint16_t mnp_speed_code(uint32_t speed);
// The data-phase T401 in 10 ms units: the time k frames of the longest LT take
// at the transmit speed, plus the round trip as the modem reports it.
uint16_t mnp_host_t401(const MnpNegotiated& neg, uint32_t tx_speed, uint16_t roundtrip);
