// A fast checksum of a packet's bytes for the stand-ins and the lab: a
// Fletcher sum over 64-bit words (the bytes taken little-endian), fed in any
// number of pieces. The lab sums the checksums of the frames it sends and of
// those that arrive, so a lost, doubled or changed byte shows without keeping
// the frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform {

namespace detail {
// Adds `blocks` blocks of DataChecksum::kBlockBytes bytes at `p` to the sums
// `a` and `b` as taking their words one by one would.
void checksumBlocks(const uint8_t* p, size_t blocks, uint64_t* a, uint64_t* b);
} // namespace detail

class DataChecksum {
  public:
    static constexpr size_t kBlockBytes = 128;
    // From this many bytes on, the blocks go to the vector routine.
    static constexpr size_t kBulkBytes = 256;

    void add(const uint8_t* p, size_t n) {
        length_ += n;
        while (held_ && n) {
            word_ |= uint64_t(*p++) << (8 * held_);
            --n;
            if (++held_ == 8) {
                take(word_);
                word_ = 0;
                held_ = 0;
            }
        }
        // Long runs of whole words in blocks, on vectors (the library's
        // routine, which sums as the lanes below do, sixteen of them).
        if (n >= kBulkBytes) {
            const size_t blocks = n / kBlockBytes;
            detail::checksumBlocks(p, blocks, &a_, &b_);
            p += blocks * kBlockBytes;
            n -= blocks * kBlockBytes;
        }
        // Whole words four at a time, in four lanes of sums that do not wait
        // on each other, folded in after: of the K words taken, word j counts
        // K - j times in b, which for word 4i + l of m rounds is 4(m - i) - l,
        // so b gains K a + 4 (the lanes' b) - (each lane's a times l).
        if (const size_t rounds = n / 32) {
            uint64_t la[4] = {}, lb[4] = {};
            for (size_t i = 0; i < rounds; ++i, p += 32)
                for (size_t l = 0; l < 4; ++l) {
                    uint64_t w;
                    std::memcpy(&w, p + 8 * l, 8);
                    la[l] += w;
                    lb[l] += la[l];
                }
            n -= 32 * rounds;
            b_ += 4 * rounds * a_ + 4 * (lb[0] + lb[1] + lb[2] + lb[3]) - (la[1] + 2 * la[2] + 3 * la[3]);
            a_ += la[0] + la[1] + la[2] + la[3];
        }
        for (; n >= 8; p += 8, n -= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            take(w);
        }
        // Bytes left over start the next word (a piece that only completed,
        // or added to, a held word leaves it as it is).
        if (!n) return;
        for (size_t i = 0; i < n; ++i) word_ |= uint64_t(p[i]) << (8 * i);
        held_ = unsigned(n);
    }
    uint64_t value() const {
        uint64_t a = a_, b = b_;
        if (held_) {
            a += word_;
            b += a;
        }
        return (b * 0x9E3779B97F4A7C15ull) ^ a ^ (length_ << 1);
    }
    // The sum of the same bytes with the one at `at` (< the bytes added so
    // far) changed from `was` to `now`, without reading them again: a sender
    // of frames that differ in one counter byte sums the first frame only.
    // A word's part in the sums is linear: `a` holds it once, `b` once for
    // every word taken from it on.
    DataChecksum withByte(size_t at, uint8_t was, uint8_t now) const {
        DataChecksum c = *this;
        const uint64_t d = (uint64_t(now) - uint64_t(was)) << (8 * (at % 8));
        const uint64_t taken = (length_ - held_) / 8; // whole words in a_ and b_
        const uint64_t word = at / 8;
        if (word < taken) {
            c.a_ += d;
            c.b_ += (taken - word) * d;
        } else {
            c.word_ += d; // the held word: its byte slot holds `was`
        }
        return c;
    }

  private:
    void take(uint64_t w) {
        a_ += w;
        b_ += a_;
    }
    uint64_t a_ = 0, b_ = 0, word_ = 0, length_ = 0;
    unsigned held_ = 0;
};

inline uint64_t dataChecksum(const uint8_t* p, size_t n) {
    DataChecksum c;
    c.add(p, n);
    return c.value();
}

} // namespace platform
