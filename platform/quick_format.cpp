/*
 * Turns a printf format into a list of steps and replays them, so that one parse can serve many
 * prints. compile() gathers the plain text in one string and makes a step of each conversion;
 * run() walks the steps and takes values from the argument list. Formats of plain numbers have a
 * second path: the values are packed when the print happens, and runPacked() or writeNarrow()
 * makes the text from those bytes later, in the order and widths the steps give. compile() must
 * have succeeded before the other methods are used. A format or value outside the supported set
 * gives -1, and formatText() then falls back to vsnprintf.
 */
#include "platform/quick_format.h"

#include <algorithm>
#include <array>

#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>

namespace platform {

using namespace format_digits;

namespace {

// Appends `n` copies of `c`; false when they do not fit (the last byte of
// the buffer stays for the NUL).
inline bool pad(char*& o, char* end, char c, int n) {
    // Callers pass the width less the length unclamped, so a value wider than its field comes here
    // with a negative count and gets no padding.
    if (n <= 0) return true;
    if (end - o <= n) return false;
    std::memset(o, c, size_t(n));
    o += n;
    return true;
}

// The first and the last sizeof(Word) bytes of n (n at most twice that):
// two loads and stores that may overlap.
template <class Word>
inline void copyEnds(char* o, const char* s, size_t n) {
    // Needs n of at least sizeof(Word). With 8-byte words and n = 11 the pieces are bytes 0 to 7
    // and 3 to 10; the shared bytes are written twice with the same values.
    Word a, b;
    std::memcpy(&a, s, sizeof a);
    std::memcpy(&b, s + n - sizeof b, sizeof b);
    std::memcpy(o, &a, sizeof a);
    std::memcpy(o + n - sizeof b, &b, sizeof b);
}

// Copies n bytes; the short pieces of a trace text (a literal part, a
// number) without a call.
inline void copy(char* o, const char* s, size_t n) {
    if (n > 16) {
        std::memcpy(o, s, n);
    } else if (n >= 8) {
        copyEnds<uint64_t>(o, s, n);
    } else if (n >= 4) {
        copyEnds<uint32_t>(o, s, n);
    } else if (n) {
        // For n of 1 to 3 the indices 0, n / 2 and n - 1 cover every byte: 0,0,0 for one, 0,1,1
        // for two, 0,1,2 for three.
        const char a = s[0], b = s[n / 2], c = s[n - 1];
        o[0] = a;
        o[n / 2] = b;
        o[n - 1] = c;
    }
}

// Appends n bytes or, where they do not fit, writes nothing and leaves o where it was. Equality
// counts as too long, which keeps a byte for the closing NUL.
inline bool put(char*& o, char* end, const char* s, size_t n) {
    if (size_t(end - o) <= n) return false;
    copy(o, s, n);
    o += n;
    return true;
}

} // namespace

// Everything is reset first, so one object can be compiled again. After a false return the
// literals and steps read so far remain, but no plan is set, and the program must not be run.
bool FormatProgram::compile(const char* format) {
    literals_.clear();

    steps_.clear();
    tail_ = 0;
    packed_ = 0;
    packCount_ = 0;
    planned_ = false;
    narrow_ = false;
    if (!format) return false;
    const char* f = format;
    size_t run = 0; // where the literal text before the next conversion starts
    for (;;) {
        const char* pct = std::strchr(f, '%');
        literals_.append(f, pct ? size_t(pct - f) : std::strlen(f));
        if (!pct) break;
        f = pct + 1;
        // "%%" adds its character without closing the literal run: "50%% of %d" yields one step
        // whose literal is the 7 characters "50% of ".
        if (*f == '%') {
            literals_ += '%';
            ++f;
            continue;
        }
        Step s{};
        s.literal = uint32_t(run);
        s.literalLength = uint32_t(literals_.size() - run);
        // Flags may come in any order and be repeated. Those that would change a number's form in
        // other ways refuse the whole format.
        for (;; ++f) {
            if (*f == '-') s.left = true;
            else if (*f == '0') s.zero = true;
            else if (*f == '+' || *f == ' ' || *f == '#' || *f == '\'') return false;
            else break;
        }
        if (*f == '*') {
            s.starWidth = true;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                s.width = s.width * 10 + (*f++ - '0');
                // Checked after each digit, so the value multiplied next is at most 4096 and the
                // int cannot overflow however long the digits run.
                if (s.width > 4096) return false;
            }
        }
        s.precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                s.starPrecision = true;
                ++f;
            } else {
                // A '.' without digits means precision 0, which differs from -1, no precision at
                // all.
                s.precision = 0;
                while (*f >= '0' && *f <= '9') {
                    s.precision = s.precision * 10 + (*f++ - '0');
                    if (s.precision > 1 << 20) return false;
                }
            }
        }
        switch (*f) {
        // Reading f[1] stays within the string: *f is not the NUL here, so f[1] is at worst the
        // NUL.
        case 'h': s.len = f[1] == 'h' ? Len::Hh : Len::H; f += f[1] == 'h' ? 2 : 1; break;
        case 'l': s.len = f[1] == 'l' ? Len::Ll : Len::L; f += f[1] == 'l' ? 2 : 1; break;
        case 'z': s.len = Len::Z; ++f; break;
        case 'j': s.len = Len::J; ++f; break;
        case 't': s.len = Len::T; ++f; break;
        default: break;
        }
        s.conv = *f;
        // The NUL needs its own test because strchr finds the terminator too; without it a format
        // ending in '%' would pass as a conversion.
        if (!s.conv || !std::strchr("diuxXcs", s.conv))
            return false; // floating point, %p, %n, wide characters, a bad conversion
        ++f;
        // The flags '-' and '0' do not matter here, as without a width there is nothing to pad.
        // The sizes h, hh, z, j and t are left out because fetch() reads only int, long and long
        // long; run() handles them in its general branch.
        s.plain = !s.starWidth && !s.starPrecision && s.width == 0 && s.precision < 0 &&
                  std::strchr("diuxX", s.conv) && (s.len == Len::None || s.len == Len::L || s.len == Len::Ll);
        steps_.push_back(s);
        // This sum is the size of the packed values only where every step is plain; it must match
        // the widths that capture() stores and runPacked() reads.
        packed_ += s.len == Len::None ? 4 : 8;
        run = literals_.size();
    }
    // Without conversions run is still 0, so the tail is the whole text.
    tail_ = uint32_t(run);
    // A format without conversions passes too: its plan is empty and, since all_of holds for an
    // empty range, narrow.
    if (steps_.size() <= kMaxPacks && numbersOnly()) {
        for (const Step& st : steps_) {
            const bool wide = st.len != Len::None;
            Pack k = st.conv == 'x' || st.conv == 'X' ? Hex32 : st.conv == 'u' ? Unsigned32 : Signed32;
            // The 64-bit kinds follow the 32-bit ones in the same order, so adding Signed64 (3)
            // turns Hex32 (2) into Hex64 (5). The narrow test below relies on that order as well.
            if (wide) k = Pack(k + Signed64);
            packs_[packCount_++] = k;
        }
        planned_ = true;
        narrow_ = std::all_of(packs_, packs_ + packCount_, [](uint8_t k) { return k < Signed64; });
    }
    return true;
}

// The argument of a plain step as it came (a signed one sign-extended).
inline uint64_t FormatProgram::fetch(const Step& step, va_list args) {
    // An int is widened through int64_t so that numberLength() can test the sign in 64 bits; an
    // unsigned value is zero-extended, or its digit count would be wrong.
    const bool hasSign = step.conv == 'd' || step.conv == 'i';
    switch (step.len) {
    case Len::None: return hasSign ? uint64_t(int64_t(va_arg(args, int))) : va_arg(args, unsigned);
    case Len::L: return hasSign ? uint64_t(int64_t(va_arg(args, long))) : va_arg(args, unsigned long);
    default: return hasSign ? uint64_t(va_arg(args, long long)) : va_arg(args, unsigned long long);
    }
}

// The characters a plain step prints for `value`.
inline int FormatProgram::numberLength(const Step& step, uint64_t value, uint64_t* magnitude, bool* negative) {
    *negative = (step.conv == 'd' || step.conv == 'i') && int64_t(value) < 0;
    // Negated as unsigned, since the most negative 64-bit value has no positive signed
    // counterpart; here it becomes 2^63.
    const uint64_t u = *negative ? 0 - value : value;
    *magnitude = u;
    const size_t n = step.conv == 'x' || step.conv == 'X' ? hexDigits(u) : decimalDigits(u);
    return int(n) + (*negative ? 1 : 0);
}

// A plain step's number written in place.
inline bool FormatProgram::putNumber(char*& o, char* end, const Step& step, uint64_t value) {
    uint64_t u;
    bool negative;
    const int n = numberLength(step, value, &u, &negative);
    // The length is known before the first byte is written, so a number that does not fit leaves
    // the buffer alone.
    if (end - o <= n) return false;
    char* d = o + n;
    if (step.conv == 'x' || step.conv == 'X') {
        const char* digits = step.conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        // The loop body runs before its test, so a value of 0 still prints one digit.
        do *--d = digits[u & 15]; while (u >>= 4);
    } else {
        do *--d = char('0' + u % 10); while (u /= 10);
    }
    // The length counted the sign, so the digits stop one byte after o: for -42, n is 3, the
    // digits fill o[1] and o[2], and o[0] is left for '-'.
    if (negative) *o = '-';
    o += n;
    return true;
}

// True for a format without conversions as well.
bool FormatProgram::numbersOnly() const {
    for (const Step& s : steps_)
        if (!s.plain) return false;
    return true;
}

// Bounds on the text from the plan alone: the literals plus one character per number at least, and
// the longest value of its kind at most. "x=%d" gives 3 and 13.
bool FormatProgram::capturedLengths(size_t* shortest, size_t* longest) const {
    if (!planned_) return false;
    // Characters of the longest value of each kind ("-2147483648", "4294967295", "ffffffff", ...).
    static constexpr size_t kLongest[] = {11, 10, 8, 20, 20, 16};
    *shortest = *longest = literals_.size();
    for (size_t i = 0; i < packCount_; ++i) {
        *shortest += 1;
        *longest += kLongest[packs_[i]];
    }
    return true;
}

// Packed: a value of an int-sized conversion in 4 bytes, others in 8 (host order).
size_t FormatProgram::captureSteps(uint8_t* packed, va_list args) const {
    // The literals are counted once up front and each number adds its own length, so the result
    // equals what runPacked() returns for the same values.
    size_t length = literals_.size();
    for (const Step& step : steps_) {
        const uint64_t value = fetch(step, args);
        uint64_t u;
        bool negative;
        length += size_t(numberLength(step, value, &u, &negative));
        if (step.len == Len::None) {
            // The low half is enough, because runPacked() restores the sign from the conversion.
            const uint32_t low = uint32_t(value);
            std::memcpy(packed, &low, 4);
            packed += 4;
        } else {
            std::memcpy(packed, &value, 8);
            packed += 8;
        }
    }
    return length;
}

// The bytes must come from a capture by the same program: nothing in them tells their kinds, only
// the steps do. On -1 the buffer may already hold part of the text, without a NUL.
int FormatProgram::runPacked(char* out, size_t cap, const uint8_t* packed) const {
    if (!out || cap == 0) return -1;
    char* o = out;
    char* const end = out + cap;
    const char* const literals = literals_.data();
    for (const Step& step : steps_) {
        if (!step.plain) return -1;
        uint64_t value;
        if (step.len == Len::None) {
            uint32_t low;
            std::memcpy(&low, packed, 4);
            packed += 4;
            // The same four bytes differ by conversion: 0xFFFFFFFF is -1 for %d and 4294967295 for
            // %u, so only the signed ones are sign-extended.
            value = step.conv == 'd' || step.conv == 'i' ? uint64_t(int64_t(int32_t(low))) : low;
        } else {
            std::memcpy(&value, packed, 8);
            packed += 8;
        }
        if (!put(o, end, literals + step.literal, step.literalLength)) return -1;
        if (!putNumber(o, end, step, value)) return -1;
    }
    // put() left a byte free even after the tail, so the NUL below fits.
    if (!put(o, end, literals + tail_, literals_.size() - tail_)) return -1;
    *o = '\0';
    return int(o - out);
}

namespace {

// Two digits at a time: "00" to "99", and "00" to "ff" and "00" to "FF".
struct DigitPairs {
    char decimal[200];
    char hex[2][512];
};
constexpr DigitPairs kDigitPairs = [] {
    DigitPairs t{};
    for (int i = 0; i < 100; ++i) {
        // The pair for i starts at 2 * i: 42 puts '4' at 84 and '2' at 85.
        t.decimal[2 * i] = char('0' + i / 10);
        t.decimal[2 * i + 1] = char('0' + i % 10);
    }
    for (int upper = 0; upper < 2; ++upper)
        for (int i = 0; i < 256; ++i) {
            const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
            t.hex[upper][2 * i] = digits[i >> 4];
            t.hex[upper][2 * i + 1] = digits[i & 15];
        }
    return t;
}();

// The n digits of u, ending at end.
inline void putDecimal(char* end, uint32_t u, size_t n) {
    // n must be the exact digit count of u. For 12345 and 5 this writes "45", then "23", and
    // leaves 1 with one digit to go.
    for (; n >= 2; n -= 2, u /= 100) {
        end -= 2;
        std::memcpy(end, kDigitPairs.decimal + 2 * (u % 100), 2);
    }
    if (n) end[-1] = char('0' + u);
}
inline void putHex(char* end, uint32_t u, size_t n, const char* pairs) {
    for (; n >= 2; n -= 2, u >>= 8) {
        end -= 2;
        std::memcpy(end, pairs + 2 * (u & 0xFF), 2);
    }
    // One digit is left, so u is below 16 and its pair starts with '0'; the second character is
    // the digit.
    if (n) end[-1] = pairs[2 * u + 1];
}

} // namespace

namespace {

// Copies n bytes, reading and writing no byte beyond them: the short
// literal parts of a trace text in two pieces that may overlap.
inline void copyPiece(char* to, const char* from, size_t n) {
    if (n > 16) [[unlikely]] {
        std::memcpy(to, from, n);
    } else if (n >= 8) {
        copyEnds<uint64_t>(to, from, n);
    } else if (n >= 4) {
        copyEnds<uint32_t>(to, from, n);
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

} // namespace

// The text of a narrow plan of any count of numbers, at `text`.
size_t FormatProgram::writeAny(const FormatProgram& p, char* text, const uint8_t* packed) {
    using namespace format_digits;
    // No bounds are checked while writing: the text buffer must hold kNarrowText bytes, and
    // narrowWriter() gives out a writer only for plans whose longest text fits that.
    char* o = text;
    const char* const literals = p.literals_.data();
    const Step* const steps = p.steps_.data();
    for (unsigned i = 0, n = p.packCount_; i < n; ++i) {
        const Step& step = steps[i];
        copyPiece(o, literals + step.literal, step.literalLength);
        o += step.literalLength;
        uint32_t v;
        // Each number of a narrow plan takes 4 bytes, so the i-th is found by its index; a plan
        // with a 64-bit number would be misread here.
        std::memcpy(&v, packed + 4 * i, sizeof v);
        const uint8_t kind = p.packs_[i];
        if (kind == Signed32 && int32_t(v) < 0) {
            *o++ = '-';
            v = 0u - v;
        }
        // The count comes first because the digits are filled in from their end. The steps for
        // base 16 lie kHexSteps entries after those for base 10, so the base is an offset instead
        // of a branch.
        const size_t digits = digits32(v, kDigitSteps.step + (kind == Hex32 ? kHexSteps : 0));
        o += digits;
        // Hex32 stands for both %x and %X, so the letter case has to come from the step.
        if (kind == Hex32) putHex(o, v, digits, kDigitPairs.hex[step.conv == 'X']);
        else putDecimal(o, v, digits);
    }
    const size_t rest = p.literals_.size() - p.tail_;
    copyPiece(o, literals + p.tail_, rest);
    return size_t(o - text) + rest;
}

// The same, written out for numbers of the kinds Kinds (0 signed, 1
// unsigned, 2 hexadecimal, as Pack).
template <unsigned... Kinds>
size_t FormatProgram::writeKinds(const FormatProgram& p, char* text, const uint8_t* packed) {
    char* o = text;
    const char* const literals = p.literals_.data();
    const Step* const steps = p.steps_.data();
    unsigned i = 0;
    // Inlined for each element of Kinds, so that kind is a constant in each copy and its branches
    // can fold away. The comma fold below runs left to right, which keeps i, o and the packed
    // values in step. With no kinds the lambda is never called, hence maybe_unused.
    [[maybe_unused]] auto number = [&](unsigned kind) __attribute__((always_inline)) {
        const Step& step = steps[i];
        copyPiece(o, literals + step.literal, step.literalLength);
        o += step.literalLength;
        uint32_t v;
        // i moves on here, after the step was looked up with the old value; the code below uses
        // the reference, not the index.
        std::memcpy(&v, packed + 4 * i++, sizeof v);
        if (kind == Signed32 && int32_t(v) < 0) {
            *o++ = '-';
            v = 0u - v;
        }
        if (kind == Hex32) {
            const size_t digits = hexDigits32(v);
            o += digits;
            putHex(o, v, digits, kDigitPairs.hex[step.conv == 'X']);
        } else {
            const size_t digits = decimalDigits32(v);
            o += digits;
            putDecimal(o, v, digits);
        }
    };
    (number(Kinds), ...);
    const size_t rest = p.literals_.size() - p.tail_;
    copyPiece(o, literals + p.tail_, rest);
    return size_t(o - text) + rest;
}

// Writers made for every sequence of up to three kinds: number n of them
// stands for the kinds k0 + 3 k1 + 9 k2 of a count c (n = (3^c - 1) / 2 + that).
FormatProgram::NarrowWriter FormatProgram::writerFor(unsigned count, const uint8_t* kinds) {
    // Longer plans share the one writer that reads the kinds at run time, since the table would
    // triple with each further number.
    if (count > kWrittenCount) return writeAny;
    static constexpr auto kWriters = []<size_t... N>(std::index_sequence<N...>) {
        // The 40 entries are 1 + 3 + 9 + 27 sequences of no, one, two and three kinds, starting at
        // 0, 1, 4 and 13. Within a group the first kind is the lowest digit in base 3.
        auto one = []<size_t M>(std::integral_constant<size_t, M>) -> NarrowWriter {
            if constexpr (M == 0) return writeKinds<>;
            else if constexpr (M < 4) return writeKinds<M - 1>;
            else if constexpr (M < 13) return writeKinds<(M - 4) % 3, (M - 4) / 3>;
            else return writeKinds<(M - 13) % 3, (M - 13) / 3 % 3, (M - 13) / 9>;
        };
        return std::array<NarrowWriter, sizeof...(N)>{one(std::integral_constant<size_t, N>{})...};
    }(std::make_index_sequence<40>{});
    // Kinds {2, 0} give first = 1 + 3 = 4 and n = 2 * 1 + 0 * 3 = 2, so entry 6, which is
    // writeKinds<2, 0>. Each kind must be below 3, as in a narrow plan; a larger one would pick
    // another sequence's writer.
    unsigned n = 0, first = 0, scale = 1;
    for (unsigned i = 0; i < count; ++i, scale *= 3) {
        first += scale;
        n += kinds[i] * scale;
    }
    return kWriters[first + n];
}

// Null where the plan is missing, has a 64-bit number or could outgrow the buffer; writeNarrow()
// takes that null as a refusal.
FormatProgram::NarrowWriter FormatProgram::narrowWriter() const {
    size_t shortest = 0, longest = 0;
    if (!narrow_ || !capturedLengths(&shortest, &longest) || longest > kNarrowText) return nullptr;
    return writerFor(packCount_, packs_);
}

// The writer must be this program's own, since the kinds of its numbers may be compiled into it.
bool FormatProgram::writeNarrow(NarrowWriter writer, char* out, size_t size, const uint8_t* packed) const {
    if (!writer || size > kNarrowText) return false;
    // The text goes to a buffer first (the plan's longest text fits it),
    // each number written from its end, and then, once it is of the size the
    // record was made for, to the record.
    char text[kNarrowText];
    // Compared before out is touched, so a text of another length leaves the record as it was.
    if (writer(*this, text, packed) != size) return false;
    // Exactly `size` bytes to the record: up to 32 as the first and the last
    // 16 (which may overlap), fewer in smaller pieces, more by the library.
    if (size > 32) {
        std::memcpy(out, text, size);
    } else if (size >= 16) {
        // For a size of 20 these are bytes 0 to 15 and 4 to 19; at 32 the two just meet.
        std::memcpy(out, text, 16);
        std::memcpy(out + size - 16, text + size - 16, 16);
    } else {
        copy(out, text, size);
    }
    return true;
}

// On -1 out may hold part of the text without a NUL, and some arguments have been taken, so a
// caller that wants to try another formatter needs its own copy of the list.
int FormatProgram::run(char* out, size_t cap, va_list args) const {
    if (!out || cap == 0) return -1;
    char* o = out;
    char* const end = out + cap;
    const char* const literals = literals_.data();
    for (const Step& step : steps_) {
        if (!put(o, end, literals + step.literal, step.literalLength)) return -1;
        if (step.plain) {
            if (!putNumber(o, end, step, fetch(step, args))) return -1;
            continue;
        }
        bool left = step.left, zero = step.zero;
        int width = step.width;
        if (step.starWidth) {
            // Arguments are taken in the order printf defines: width, then precision, then the
            // value.
            width = va_arg(args, int);
            if (width == INT_MIN || width > 4096 || width < -4096) return -1;
            // A negative width from the arguments means the '-' flag and its magnitude: -8 prints
            // left-aligned in 8 columns.
            if (width < 0) {
                left = true;
                width = -width;
            }
        }
        int precision = step.precision;
        if (step.starPrecision) {
            precision = va_arg(args, int);
            // A negative precision from the arguments counts as none given.
            if (precision < 0) precision = -1;
        }
        const Len len = step.len;
        const char conv = step.conv;
        // '-' overrides '0', as in printf; zeros after the digits would change the number.
        if (left) zero = false;
        // Filled from the end. 64 bits need at most 20 decimal digits, and the sign is kept apart
        // in negative, so 32 bytes suffice.
        char digits[32];
        char* d = digits + sizeof digits;
        bool negative = false;
        switch (conv) {
        case 'd':
        case 'i': {
            if (precision >= 0) return -1;
            long long v;
            switch (len) {
            case Len::None: v = va_arg(args, int); break;
            // Small types arrive promoted to int and are cut back to their size: 300 for %hhd
            // prints 44.
            case Len::Hh: v = static_cast<signed char>(va_arg(args, int)); break;
            case Len::H: v = static_cast<short>(va_arg(args, int)); break;
            case Len::L: v = va_arg(args, long); break;
            case Len::Ll: v = va_arg(args, long long); break;
            case Len::Z: v = static_cast<long long>(va_arg(args, size_t)); break;
            case Len::J: v = static_cast<long long>(va_arg(args, intmax_t)); break;
            case Len::T: v = static_cast<long long>(va_arg(args, ptrdiff_t)); break;
            default: return -1;
            }
            negative = v < 0;
            unsigned long long u = negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            do *--d = char('0' + u % 10); while (u /= 10);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            if (precision >= 0) return -1;
            unsigned long long u;
            switch (len) {
            case Len::None: u = va_arg(args, unsigned); break;
            case Len::Hh: u = static_cast<unsigned char>(va_arg(args, unsigned)); break;
            case Len::H: u = static_cast<unsigned short>(va_arg(args, unsigned)); break;
            case Len::L: u = va_arg(args, unsigned long); break;
            case Len::Ll: u = va_arg(args, unsigned long long); break;
            case Len::Z: u = va_arg(args, size_t); break;
            case Len::J: u = static_cast<unsigned long long>(va_arg(args, uintmax_t)); break;
            case Len::T: u = static_cast<unsigned long long>(va_arg(args, ptrdiff_t)); break;
            default: return -1;
            }
            if (conv == 'u') {
                do *--d = char('0' + u % 10); while (u /= 10);
            } else {
                const char* hex = conv == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
                do *--d = hex[u & 15]; while (u >>= 4);
            }
            break;
        }
        case 'c': {
            // The one character goes into digits like a one-digit number and shares the padding
            // code after the switch.
            if (len != Len::None || zero || precision >= 0) return -1;
            *--d = char(va_arg(args, int));
            break;
        }
        case 's': {
            if (len != Len::None || zero) return -1;
            const char* s = va_arg(args, const char*);
            if (!s) return -1;
            // With a precision the string need not end in a NUL, so no more than that many bytes
            // may be looked at.
            size_t n = precision >= 0 ? strnlen(s, size_t(precision)) : std::strlen(s);
            // The width is at most 4096, so capping n there never changes the padding and keeps a
            // huge length from overflowing the int.
            if (!left && !pad(o, end, ' ', width - int(n > 4096 ? 4096 : n))) return -1;
            if (!put(o, end, s, n)) return -1;
            if (left && !pad(o, end, ' ', width - int(n > 4096 ? 4096 : n))) return -1;
            // The string has done its own padding and did not use digits, so the code for numbers
            // after the switch must be skipped.
            continue;
        }
        default:
            return -1; // floating point, %p, %n, wide characters, a bad conversion
        }
        const int n = int(digits + sizeof digits - d) + (negative ? 1 : 0);
        // Zeros go between the sign and the digits, blanks before the sign: -42 has n = 3 and
        // prints as "-0042" for %05d and as "  -42" for %5d.
        if (zero) {
            if (negative && !put(o, end, "-", 1)) return -1;
            if (!pad(o, end, '0', width - n)) return -1;
        } else {
            if (!left && !pad(o, end, ' ', width - n)) return -1;
            if (negative && !put(o, end, "-", 1)) return -1;
        }
        if (!put(o, end, d, size_t(digits + sizeof digits - d))) return -1;
        if (left && !pad(o, end, ' ', width - n)) return -1;
    }
    if (!put(o, end, literals + tail_, literals_.size() - tail_)) return -1;
    *o = '\0';
    return int(o - out);
}

// A false is certain, a true only a maybe: the runs are looked up one by one, without regard to
// their order or to what stands between them.
bool FormatProgram::mayPrint(std::string_view text) const {
    if (steps_.empty()) return std::string_view(literals_).find(text) != std::string_view::npos;
    for (const Step& s : steps_)
        if (!std::strchr("diuxX", s.conv)) return true; // characters and strings print anything
    // A number prints digits, hex letters, a sign and padding only: every
    // run of other characters in `text` stands within one literal part.
    auto number = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-' || c == ' ';
    };
    const std::string_view literals(literals_);
    // The letters a to f count as number characters, so "id=5" is split into the runs "i" and "=",
    // and only these two are looked up.
    for (size_t i = 0; i < text.size();) {
        if (number(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && !number(text[j])) ++j;
        const std::string_view run = text.substr(i, j - i);
        // The parts are searched one at a time because they lie side by side in literals_; a
        // search over the whole string could match across a place where a number is printed.
        bool found = literals.substr(tail_).find(run) != std::string_view::npos;
        for (const Step& s : steps_)
            found = found || literals.substr(s.literal, s.literalLength).find(run) != std::string_view::npos;
        if (!found) return false;
        i = j;
    }
    return true;
}

int quickFormat(char* out, size_t cap, const char* format, va_list args) {
    if (!out || cap == 0 || !format) return -1;
    FormatProgram p;
    if (!p.compile(format)) return -1;
    return p.run(out, cap, args);
}

bool formatMayPrint(const char* format, std::string_view text) {
    FormatProgram p;
    // A format that does not compile goes to vsnprintf and may print anything, so the answer is
    // true.
    return !p.compile(format) || p.mayPrint(text);
}

int formatText(char* out, size_t cap, const char* format, va_list args) {
    va_list again;
    // quickFormat() consumes the list it is given, even when it fails halfway, so it gets the copy
    // and args stays unread for vsnprintf.
    va_copy(again, args);
    int n = quickFormat(out, cap, format, again);
    va_end(again);
    // vsnprintf starts over at out and overwrites any partial text. For a text that does not fit
    // it cuts the output and returns the full length, so the result can be cap or more.
    if (n < 0) n = std::vsnprintf(out, cap, format, args);
    return n;
}

} // namespace platform
