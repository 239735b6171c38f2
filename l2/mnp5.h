// MNP class 5 compression: run-length coding of repeated characters and an
// adaptive code in which each character's rank follows its frequency. Rank r
// is sent as its 3-bit group (0 for ranks 0 and 1, g for ranks 2^g to
// 2^(g+1) - 1) and a body of g bits (one bit for group 0), most significant
// bit first; rank 255 takes the 8-bit body 11111110, and 111 11111111 is the
// flush code. Three equal characters in a row are followed by a repeat count
// (coded as a rank) of the further repeats.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint16_t kMnp5NoCharacter = 1000;
// Octets one encoded character can add to the output beyond the budget
// checked before it (a repeat count, its code and a pending octet).
constexpr size_t kMnp5Overshoot = 4;

struct Mnp5Coder {
    // encoder
    uint32_t bits;           // pending output bits, the oldest most significant
    uint8_t nbits;           // bits pending (below 8 between characters)
    uint16_t run;            // identical characters seen in a row
    uint16_t last;           // previous character, kMnp5NoCharacter = none
    uint8_t counts[256];     // occurrences per character
    uint8_t to_rank[256];    // character to rank
    uint8_t to_char[256];    // rank to character
    // decoder
    uint8_t mode;            // 0 header, 1 body
    uint8_t in_octet;        // the input octet being read
    uint8_t in_bits;         // its bits still to read
    uint8_t group;
    uint8_t body_bits;       // bits of the body read so far
    uint16_t body;
    uint16_t drun;           // run count
    uint16_t dlast;          // last character
    uint16_t repeat_pending; // repeats of dlast still to write
    uint8_t dcounts[256];    // occurrences per rank
    uint8_t dchar[256];      // rank to character
};

void mnp5_init(Mnp5Coder* c);

// Encodes characters from `in` while fewer than `budget` octets were written
// to `out` (which holds budget + kMnp5Overshoot octets). Returns the
// characters taken; *written the octets produced.
size_t mnp5_encode(Mnp5Coder* c, const uint8_t* in, size_t n, uint8_t* out, size_t budget, size_t* written);

// True when output bits wait for a full octet.
inline bool mnp5_bits_pending(const Mnp5Coder* c) {
    return c->nbits != 0;
}

// Ends the pending run and the pending octet (flush code, one bits to the
// octet's end) so that the peer's decoder has everything. Nothing when
// neither is pending. Returns the octets written (at most kMnp5Overshoot).
size_t mnp5_flush(Mnp5Coder* c, uint8_t* out);

// Decodes from `in` into `out` until `capacity` characters are written or the
// input is used up; *consumed the input octets taken. A repeat count that
// does not fit continues on the next call.
size_t mnp5_decode(Mnp5Coder* c, const uint8_t* in, size_t n, size_t* consumed, uint8_t* out, size_t capacity);
