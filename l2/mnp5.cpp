// MNP class 5 coder.
#include "l2/mnp5.h"

#include <array>
#include <cstring>

namespace {

// For rank 5, g goes up at 2 and at 4 and stops before 8, which gives group 2.
constexpr uint8_t groupOf(unsigned rank) {
    uint8_t g = 0;
    while (rank >= (2u << g) && g < 7) ++g;
    return rank < 2 ? 0 : g;
}

constexpr std::array<uint8_t, 256> kGroup = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned r = 0; r < 256; ++r) t[r] = groupOf(r);
    return t;
}();
static_assert(kGroup[0] == 0 && kGroup[1] == 0 && kGroup[2] == 1 && kGroup[3] == 1 && kGroup[4] == 2 &&
              kGroup[127] == 6 && kGroup[128] == 7 && kGroup[255] == 7);

// Both codes start with the seven ones that rank 255 would have as a plain group 7 body, so after
// seven ones the eighth bit tells rank 255 from a flush.
constexpr uint16_t kFlushBody = 0xFF;
constexpr uint16_t kRank255Body = 0xFE;

// Adds `count` bits (the low ones of `value`) to the output.
void put(Mnp5Coder* c, uint32_t value, uint8_t count, uint8_t* out, size_t* o) {
    // Fewer than 8 bits are pending on entry and at most 11 are added, so the 32-bit store cannot
    // overflow.
    c->bits = (c->bits << count) | (value & ((1u << count) - 1));
    c->nbits = uint8_t(c->nbits + count);
    while (c->nbits >= 8) {
        c->nbits = uint8_t(c->nbits - 8);
        out[(*o)++] = uint8_t(c->bits >> c->nbits);
    }
    c->bits &= (1u << c->nbits) - 1;
}

void putRank(Mnp5Coder* c, uint8_t rank, uint8_t* out, size_t* o) {
    const uint8_t g = kGroup[rank];
    if (rank == 255) {
        put(c, uint32_t(7) << 8 | kRank255Body, 11, out, o);
    } else if (g == 0) {
        put(c, rank, 4, out, o);
    } else {
        // Group and body go out as one value: rank 5 is group 2 with body 1, 01001 in 5 bits.
        put(c, uint32_t(g) << g | (rank - (1u << g)), uint8_t(3 + g), out, o);
    }
}

// A character was seen: its count grows and it moves up past ranks with
// smaller counts; at 255 every count is halved. `counts` by character.
void promote(uint8_t* counts, uint8_t* toRank, uint8_t* toChar, uint8_t ch) {
    // Ranks stay sorted by falling count. Only a strictly smaller count is passed, so on a tie the
    // character already ahead keeps its place.
    ++counts[ch];
    uint8_t r = toRank[ch];
    while (r > 0 && counts[toChar[r - 1]] < counts[ch]) {
        uint8_t other = toChar[r - 1];
        toChar[r - 1] = ch;
        toChar[r] = other;
        toRank[other] = r;
        --r;
    }
    toRank[ch] = r;
    // Halving keeps the order of the ranks and stops the octet from wrapping at the next
    // increment.
    if (counts[ch] == 255)
        for (int i = 0; i < 256; ++i) counts[i] = uint8_t(counts[i] >> 1);
}

// The decoder's side: counts by rank.
void promoteRank(Mnp5Coder* c, uint8_t rank) {
    // This must move characters exactly as promote does, ties and halving included, or the two
    // sides' rank tables drift apart and later codes decode wrongly.
    const uint8_t ch = c->dchar[rank];
    const uint8_t count = ++c->dcounts[rank];
    uint8_t r = rank;
    while (r > 0 && c->dcounts[r - 1] < count) {
        c->dchar[r] = c->dchar[r - 1];
        c->dcounts[r] = c->dcounts[r - 1];
        --r;
    }
    c->dchar[r] = ch;
    c->dcounts[r] = count;
    if (count == 255)
        for (int i = 0; i < 256; ++i) c->dcounts[i] = uint8_t(c->dcounts[i] >> 1);
}

} // namespace

void mnp5_init(Mnp5Coder* c) {
    std::memset(c, 0, sizeof *c);
    for (int i = 0; i < 256; ++i) c->to_rank[i] = c->to_char[i] = c->dchar[i] = uint8_t(i);
    c->last = c->dlast = kMnp5NoCharacter;
}

size_t mnp5_encode(Mnp5Coder* c, const uint8_t* in, size_t n, uint8_t* out, size_t budget, size_t* written) {
    size_t o = 0, i = 0;
    for (; i < n && o < budget; ++i) {
        const uint8_t ch = in[i];
        if (ch == c->last) {
            // The count 250 closes a run of 253, and this character then starts a new run and is
            // coded again. The decoder likewise starts afresh after a count.
            if (c->run == 253) {
                putRank(c, 250, out, &o);
                c->run = 1;
            } else {
                ++c->run;
            }
        } else {
            // Three equal characters make the decoder expect a count, so one is sent even when it
            // is 0. AAAAB goes out as A, A, A, count 1, B.
            if (c->run >= 3) putRank(c, uint8_t(c->run - 3), out, &o);
            c->run = 1;
            c->last = ch;
        }
        if (c->run <= 3) {
            // The code uses the rank from before this character is counted, because the decoder
            // can update its table only after decoding it.
            putRank(c, c->to_rank[ch], out, &o);
            promote(c->counts, c->to_rank, c->to_char, ch);
        }
    }
    *written = o;
    return i;
}

size_t mnp5_flush(Mnp5Coder* c, uint8_t* out) {
    size_t o = 0;
    if (c->run >= 3) {
        // The decoder, too, forgets the character after a repeat count.
        putRank(c, uint8_t(c->run - 3), out, &o);
        c->run = 0;
        c->last = kMnp5NoCharacter;
    }
    // With no bits pending no flush code is sent, and a run of one or two stays open on both
    // sides.
    if (c->nbits == 0) return o;
    put(c, uint32_t(7) << 8 | kFlushBody, 11, out, &o);
    // With 3 bits pending the flush code makes 14: one octet goes out, 6 bits stay, and two ones
    // fill the last octet.
    if (c->nbits) put(c, 0xFF, uint8_t(8 - c->nbits), out, &o);
    c->run = 0;
    c->last = kMnp5NoCharacter;
    return o;
}

size_t mnp5_decode(Mnp5Coder* c, const uint8_t* in, size_t n, size_t* consumed, uint8_t* out, size_t capacity) {
    size_t o = 0, i = 0;
    while (o < capacity) {
        // Repeats left over from a full output buffer are written before any new input is read.
        if (c->repeat_pending) {
            while (c->repeat_pending && o < capacity) {
                out[o++] = uint8_t(c->dlast);
                --c->repeat_pending;
            }
            if (c->repeat_pending) break;
            c->drun = 1;
            c->dlast = kMnp5NoCharacter;
            continue;
        }
        if (c->in_bits == 0) {
            if (i == n) break;
            c->in_octet = in[i++];
            c->in_bits = 8;
        }
        const uint8_t bit = (c->in_octet >> --c->in_bits) & 1;
        if (c->mode == 0) {
            c->body = uint16_t(c->body << 1 | bit);
            // The first three bits are the group; the same counter and shift register then collect
            // the body.
            if (++c->body_bits < 3) continue;
            c->group = uint8_t(c->body);
            c->mode = 1;
            c->body = 0;
            c->body_bits = 0;
            continue;
        }
        c->body = uint16_t(c->body << 1 | bit);
        ++c->body_bits;
        const uint8_t need = c->group == 0 ? 1 : c->group;
        if (c->body_bits < need) continue;
        unsigned rank;
        if (c->group == 7 && c->body_bits == 7) {
            if (c->body != 0x7F) {
                rank = 128 + c->body;
            } else {
                continue; // 1111111 takes one more bit
            }
        } else if (c->group == 7 && c->body_bits == 8) {
            if (c->body == kFlushBody) {
                // The flush code has also ended the run in the encoder, so drun and dlast are
                // cleared to match.
                c->in_bits = 0; // the rest of the octet is padding
                c->drun = 0;
                c->dlast = kMnp5NoCharacter;
                c->mode = 0;
                c->body = 0;
                c->body_bits = 0;
                continue;
            }
            rank = 255;
        } else {
            // Group 2 with body 01 gives 4 + 1, rank 5.
            rank = c->group == 0 ? c->body : (1u << c->group) + c->body;
        }
        c->mode = 0;
        c->body = 0;
        c->body_bits = 0;
        // After three equal characters the next code is a repeat count, not a character, so it
        // does not change the ranks.
        if (c->drun == 3) {
            c->repeat_pending = uint16_t(rank);
            // A count of 0 never enters the repeat loop above, so the run has to be ended here.
            if (rank == 0) {
                c->drun = 1;
                c->dlast = kMnp5NoCharacter;
            }
            continue;
        }
        const uint8_t ch = c->dchar[rank];
        c->drun = ch == c->dlast ? uint16_t(c->drun + 1) : 1;
        c->dlast = ch;
        promoteRank(c, uint8_t(rank));
        out[o++] = ch;
    }
    *consumed = i;
    return o;
}
