// Output of the printers, gathered in a small buffer and handed to the stream
// in one write when the buffer fills, before anything else writes to the
// stream, and at the end: what the stream gets is byte for byte what the
// printf-style calls it replaces wrote, for a fraction of their cost (a
// record's line used to take a dozen formatted calls for a few numbers and
// a row of hex bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

class TextOut {
  public:
    explicit TextOut(FILE* out) : out_(out) {}
    ~TextOut() { flush(); }
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;

    // Writes what is gathered; call it before anything else writes to the
    // stream.
    void flush() {
        if (n_) std::fwrite(b_, 1, n_, out_);
        n_ = 0;
    }
    FILE* stream() const { return out_; }

    void put(char c) {
        if (n_ == kSize) flush();
        b_[n_++] = c;
    }
    void put(const char* s, size_t n) {
        if (n > kSize - n_) {
            flush();
            if (n > kSize) {
                std::fwrite(s, 1, n, out_);
                return;
            }
        }
        std::memcpy(b_ + n_, s, n);
        n_ += n;
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    template <size_t N> void text(const char (&s)[N]) { put(s, N - 1); }

    // The digits of "%x" and of "%X".
    static constexpr char kHexLower[] = "0123456789abcdef";
    static constexpr char kHexUpper[] = "0123456789ABCDEF";

    // printf's "%02x" of a byte (or "%02X" with `upper`).
    void hex2(uint8_t v, bool upper = false) {
        const char* digits = upper ? kHexUpper : kHexLower;
        const char h[2] = {digits[v >> 4], digits[v & 0xF]};
        put(h, 2);
    }
    // printf's "%0Nx" (N up to 8) of an unsigned value.
    void hex(uint32_t v, int width) {
        char h[8];
        int n = 0;
        do {
            h[7 - n++] = kHexLower[v & 0xF];
            v >>= 4;
        } while (v && n < 8);
        while (n < width && n < 8) h[7 - n++] = '0';
        put(h + 8 - n, size_t(n));
    }
    // printf's "%Nd" (blank padded) or "%0Nd" (`zero`) of an int.
    void dec(long v, int width = 0, bool zero = false) {
        char d[24];
        int n = 0;
        const bool negative = v < 0;
        unsigned long u = negative ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
        do {
            d[23 - n++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        // "%05d" of -42 is "-0042": the sign before the zeros, within the width.
        if (zero)
            while (n + (negative ? 1 : 0) < width && n < 22) d[23 - n++] = '0';
        if (negative) d[23 - n++] = '-';
        while (n < width && n < 24) d[23 - n++] = ' ';
        put(d + 24 - n, size_t(n));
    }

  private:
    static constexpr size_t kSize = 512;
    FILE* out_;
    size_t n_ = 0;
    char b_[kSize];
};
