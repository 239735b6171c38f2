// The composed text of one PPP frame (`pppText`) and the rules every PPP
// decoder shares: bounded reads of frame bytes, the printable-character rule
// and the record of secret bytes that the hex dump must not show.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace zorvath::ppp {

// Bytes of a frame from some position to the end of the record. Fixed-position
// reads beyond the end of an option read the bytes that follow it in the frame;
// beyond the end of the record they read 0, never outside the record.
struct Bytes {
    const uint8_t* p = nullptr;
    int n = 0;
    uint8_t at(int i) const { return (i >= 0 && i < n) ? p[i] : 0; }
    uint16_t u16(int i) const { return uint16_t(at(i) << 8 | at(i + 1)); }
    uint32_t u32(int i) const {
        return uint32_t(at(i)) << 24 | uint32_t(at(i + 1)) << 16 | uint32_t(at(i + 2)) << 8 | at(i + 3);
    }
    Bytes from(int i) const {
        if (i < 0) i = 0;
        if (i > n) i = n;
        return Bytes{p + i, n - i};
    }
    Bytes first(int count) const { return Bytes{p, count < 0 ? 0 : (count > n ? n : count)}; }
};

// `pppText`: 1024 bytes that start empty; every decoder appends to its end.
// Text that does not fit is cut and the text ends with " ..." so a reader
// sees that lines are missing.
class PppText {
  public:
    static constexpr size_t kSize = 1024;

    // `base`/`count`: the whole record data, so that decoders can mark the
    // positions of passwords and CHAP values for the dump.
    PppText(const uint8_t* base = nullptr, int count = 0) : base_(base), count_(count) {}

    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void addRaw(const uint8_t* p, int n);       // bytes as they are
    void addPrintable(const uint8_t* p, int n); // by the `pppPrintable` rule
    void addQuoted(const uint8_t* p, int n);    // " '", printable text, "'"

    // Marks record bytes that hold a secret; the dump shows them masked.
    void markSecret(const uint8_t* p, int n);
    bool isSecret(int offset) const { return offset >= 0 && offset < int(kMaxBytes) && secret_[offset]; }
    const bool* secretMap() const { return secret_; }

    const char* data() const { return buf_; }
    size_t size() const { return len_; }
    bool cut() const { return cut_; }

    static constexpr size_t kMaxBytes = 2156 + 8;

  private:
    void put(const char* s, size_t n);

    char buf_[kSize] = {};
    size_t len_ = 0;
    bool cut_ = false;
    const uint8_t* base_;
    int count_;
    bool secret_[kMaxBytes] = {};
};

// `pppPrintable`: bit 7 cleared, control characters and DEL shown as '.'.
inline char pppPrintable(uint8_t b) {
    b &= 0x7F;
    return (b < 32 || b == 127) ? '.' : char(b);
}

// Prints one dump line; bytes whose record offset is marked in `secret`
// (indexed from the record start) show as "**" and '*'.
void hexDumpLineMasked(FILE* out, const uint8_t* bytes, int offset, int count, const bool* secret);

// Decoders of the frame (pointer to the bytes named by each decoder, count, text).
void pppDispatch(Bytes b, PppText& t); // protocol field and packet, as in the frame
void pppProtocolName(Bytes b, PppText& t);
void bpduName(uint8_t second, PppText& t);
void pppLinkDecode(Bytes b, PppText& t);
void lcpDecode(Bytes b, PppText& t);
void lcpOptions(Bytes b, PppText& t);
void lcpAuthOption(Bytes opt, PppText& t);
void papDecode(Bytes b, PppText& t);
void spapDecode(Bytes b, PppText& t);
void chapDecode(Bytes b, PppText& t);
void pppStubName(Bytes b, const char* text, PppText& t);
void eshpDecode(Bytes b, PppText& t);
void mlpppDecode(Bytes b, PppText& t);

// Network, compression, callback and bandwidth protocols.
void pppNcpName(Bytes b, PppText& t);
void ipcpDecode(Bytes b, PppText& t);
void ipxcpDecode(Bytes b, PppText& t);
void nbfcpDecode(Bytes b, PppText& t);
void ccpDecode(Bytes b, PppText& t);
void cbcpDecode(Bytes b, PppText& t);
void bacpDecode(Bytes b, PppText& t);
void bapDecode(Bytes b, PppText& t);
void bapQuote(Bytes value, PppText& t);

// A control packet is printed only when its length field equals the bytes present.
inline bool packetFits(Bytes b) {
    return b.n >= 4 && b.u16(2) == b.n;
}

} // namespace zorvath::ppp
