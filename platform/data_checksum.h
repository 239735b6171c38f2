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

class DataChecksum {
  public:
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
