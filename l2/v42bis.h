// V.42bis data compression of the B-channel layer-2 protocols: X.75 compresses
// each I frame by itself (whole-frame operation), V.42 and V.120 compress a
// continuous stream. Each direction has its own dictionary; everything lives in
// the link's bulk buffer, nothing is allocated here. The decoder writes into
// message chunks of the soft stack's pool.
#pragma once

#include "softstack/l2inst.h"
#include "softstack/msg.h"

#include <cstddef>
#include <cstdint>

// Memory a link takes from its bulk buffer: both dictionaries and the two
// output buffers (transparent and compressed) of the encoder.
constexpr uint32_t kV42bisMemory = 38928;
constexpr uint32_t kV42bisDictionaries = 32928; // sizeof(L2_V42BIS_DICTIONARY)
constexpr uint32_t kV42bisDictionary = 16462;   // sizeof(DICTIONARY)
constexpr uint16_t MAX_PACKET_SIZE = 3000;      // largest output of one encoder call

// Codewords of compressed mode and commands after ESC in transparent mode.
constexpr uint16_t V42BIS_ETM = 0;
constexpr uint16_t V42BIS_FLUSH = 1;
constexpr uint16_t V42BIS_STEPUP = 2;
constexpr uint16_t V42BIS_FIRST_CHAR = 3;    // codeword of character 0
constexpr uint16_t V42BIS_FIRST_STRING = 259;
constexpr uint8_t V42BIS_ECM = 0;
constexpr uint8_t V42BIS_EID = 1;
constexpr uint8_t V42BIS_RESET = 2;
constexpr uint8_t V42BIS_ESC_STEP = 51;

// Parameter limits: at most the nodes one dictionary holds; below 512
// codewords or outside 6..250 characters the recovery of entries has no room.
constexpr uint16_t V42BIS_MAX_P1 = 2048;
constexpr uint16_t V42BIS_MIN_P1 = 512;
constexpr uint8_t V42BIS_MIN_P2 = 6;
constexpr uint8_t V42BIS_MAX_P2 = 250;

// Operations and modes.
constexpr uint8_t V42BIS_OP_STREAM_V42 = 0;
constexpr uint8_t V42BIS_OP_FRAME = 1;
constexpr uint8_t V42BIS_OP_STREAM_V120 = 2;
constexpr uint8_t V42BIS_MODE_COMPRESSED = 1;
constexpr uint8_t V42BIS_MODE_TRANSPARENT = 2;

// Decoder results.
constexpr int V42BIS_DONE = 0;
constexpr int V42BIS_OUTPUT_FULL = 1;
constexpr int V42BIS_ERROR = 2;

struct NODE {
    uint16_t next;   // next sibling
    uint8_t ch;      // character
    uint8_t length;  // string length
    uint16_t parent;
    uint16_t child;  // first child
};
static_assert(sizeof(NODE) == 8);

constexpr uint8_t kV42bisCarry = 12;

// One rendition of the encoder's output between calls: octets written into
// its buffer, bits of a partly written octet, codeword size and threshold.
struct V42bisRendition {
    uint16_t length;
    uint16_t bits;     // bits not yet written out (low first)
    uint8_t bit_count; // 0..7 valid bits in `bits`
    uint8_t state;     // 0 not started, 1 running, 2 given up
    uint16_t c2;
    uint16_t c3;
};
static_assert(sizeof(V42bisRendition) == 10);

struct DICTIONARY {
    uint16_t C1; // next codeword to be assigned
    uint16_t C2; // codeword size in bits
    uint16_t C3; // threshold of the next STEPUP
    uint16_t N2; // P1, codewords
    uint16_t N7; // P2, longest string
    uint8_t n7_minus_1;
    uint8_t operation;
    uint8_t mode;
    uint8_t first;
    // String state between calls.
    uint16_t string;        // current string's codeword (0: none)
    uint16_t last_assigned; // entry made at the last string end (0: none); not matched
    uint8_t escape;
    uint8_t bit_offset;     // decoder: bits held in `carried`
    uint8_t carried_count;  // encoder: output octets carried to the next call
    uint8_t carried[kV42bisCarry];
    // Saved output of an encoder call that returns nothing (the output goes on
    // with the next call) and the decoder's place at an output limit.
    V42bisRendition rend[2]; // [0] transparent, [1] compressed
    uint16_t prev;           // string whose entry the next character completes (0: none)
    uint16_t resume_code;    // decoder: string being written out at the output limit (0xFFFF: none)
    uint16_t resume_done;    // its octets already written
    uint16_t resume_in;      // input offset to go on from (resume_code set)
    uint8_t start_mode;      // working mode at the start of a call
    uint8_t esc_pending;     // decoder: the last input octet was the escape character
    uint8_t reserved[6];
    NODE node[V42BIS_MAX_P1 + 1];
};
static_assert(sizeof(DICTIONARY) == kV42bisDictionary);
static_assert(offsetof(DICTIONARY, node) == 70);

struct L2_V42BIS_DICTIONARY {
    DICTIONARY encoder;
    DICTIONARY decoder;
    uint8_t encoder_active; // 0 off, else the initial mode
    uint8_t decoder_active;
    uint8_t reserved[2];
};
static_assert(sizeof(L2_V42BIS_DICTIONARY) == kV42bisDictionaries);
static_assert(kV42bisDictionaries + 2 * MAX_PACKET_SIZE == kV42bisMemory);

// V.42bis parameters offered and negotiated (the XID's private group).
struct XidV42bis {
    char set_id[11]; // parameter-set identifier, zero-terminated
    uint8_t p0;      // bit 0 initiator to answerer, bit 1 answerer to initiator
    uint16_t p1;     // codewords
    uint8_t p2;      // longest string
};

// Frame-length adaptation of V.42.
struct FrameAdapt {
    uint8_t frames;
    uint8_t errors;
    uint8_t row;
    uint8_t reserved;
    uint16_t cap;
};

// The XID and compression state a link keeps in its protocol area C (the
// leading bytes; the protocols lay out the rest).
struct L2V42bisLink {
    L2_V42BIS_DICTIONARY* v42bis; // null: the link runs without compression
    uint8_t* transparent_tx;      // encoder output buffers, MAX_PACKET_SIZE each
    uint8_t* compressed_tx;
    uint16_t xid_n401_o;
    uint16_t xid_n401_a;
    uint8_t xid_k_o;
    uint8_t xid_k_a;
    uint8_t xid_hdlc_opts[3];
    XidV42bis xid_v42bis;
    FrameAdapt frame_adapt;
    uint16_t t401_ms;
    uint16_t n401_tx;
};

constexpr size_t kL2V42bisLinkPlace = (8 - offsetof(L2Instance, area_c) % 8) % 8;
static_assert(kL2V42bisLinkPlace + sizeof(L2V42bisLink) <= sizeof(L2Instance::area_c));

inline L2V42bisLink* l2_v42bis_link(L2Instance* l2) {
    return reinterpret_cast<L2V42bisLink*>(l2->area_c + kL2V42bisLinkPlace);
}

// Driver-wide decoder error counters (never reset).
struct V42bisCounters {
    uint32_t empty, c1, stepup, reserv, align, col;
};
extern V42bisCounters v42bis_counters;

// Takes the compressor's memory from the start of the bulk buffer; the link's
// `v42bis` stays null (three lines logged) when the buffer is too small.
void v42bis_check_memory(L2Instance* l2);
// Chooses operation and initial mode by B2 code and initialises the
// dictionaries of the directions P0 and the role ask for.
void v42bis_setup(L2Instance* l2);
void v42bis_init_dictionary(DICTIONARY* d, uint16_t p1, uint16_t p2, uint8_t operation, uint8_t mode);
// Encodes from the cursor; returns the octets of the chosen rendition (out
// points at its buffer) or 0 with out null while the output goes on with the
// next call.
uint16_t v42bis_encode(DICTIONARY* d, MsgCursor* input, uint16_t length, uint8_t more, uint16_t* allowance,
                       uint8_t* transparent, uint8_t* compressed, uint8_t** out, uint16_t limit);
// Decodes `length` input octets, appending to the cursor's message until its
// payload reaches `limit`. The cursor's chunk is the one the next octet goes
// into, or the full chunk before it (a new chunk is then taken from the
// pool); the caller sets the message's length. After V42BIS_OUTPUT_FULL the same input is given
// again and decoding goes on where it stopped.
int v42bis_decode(DICTIONARY* d, const uint8_t* input, uint16_t length, MsgCursor* output, uint16_t limit);
void v42bis_statistics();
void v42bis_dump_bytes(const char* name, const uint8_t* bytes, uint16_t count);
void v42bis_dump_message(const char* name, MsgCursor* message, uint16_t length);
// P1 and P2 inside the limits V.42bis works with.
bool v42bis_params_valid(uint16_t p1, uint16_t p2);
