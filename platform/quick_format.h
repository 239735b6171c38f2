// A printf-style formatter for the trace texts drivers print by the
// thousand (integers, characters and strings with flags '-' and '0', a width
// and a string precision): what vsnprintf writes, at a fraction of its cost.
// Anything else (floating point, '+', ' ', '#', an integer precision, %p,
// %n, a null string, a text that does not fit) it leaves to vsnprintf.
#pragma once

#include <bit>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// The characters of the numbers the formatter prints, and the packing of
// their values (written out where a print captures its arguments).
namespace format_digits {

// Decimal digits of u (at least one).
inline size_t decimalDigits(uint64_t u) {
    static constexpr uint64_t kPowers[20] = {1ull,
                                             10ull,
                                             100ull,
                                             1000ull,
                                             10000ull,
                                             100000ull,
                                             1000000ull,
                                             10000000ull,
                                             100000000ull,
                                             1000000000ull,
                                             10000000000ull,
                                             100000000000ull,
                                             1000000000000ull,
                                             10000000000000ull,
                                             100000000000000ull,
                                             1000000000000000ull,
                                             10000000000000000ull,
                                             100000000000000000ull,
                                             1000000000000000000ull,
                                             10000000000000000000ull};
    u |= 1;
    const size_t t = (size_t(std::bit_width(u)) * 1233) >> 12; // log10 of u, or one more
    return t + 1 - (u < kPowers[t] ? 1 : 0);
}

// Hexadecimal digits of u (at least one).
inline size_t hexDigits(uint64_t u) {
    return (size_t(std::bit_width(u | 1)) + 3) / 4;
}

// Steps of the digit count of a 32-bit number: for an x of bit width b + 1,
// (x + kDigitSteps[b]) >> 32 is the count of its decimal digits and
// (x + kDigitSteps[kHexSteps + b]) >> 32 that of its hexadecimal ones (the
// step carries into the upper half once x reaches the next power of the base).
constexpr unsigned kHexSteps = 32;
__attribute__((visibility("hidden"))) inline constexpr auto kDigitSteps = [] {
    struct {
        uint64_t step[64];
    } t{};
    constexpr uint64_t kHalf = uint64_t(1) << 32;
    for (unsigned b = 0; b < 32; ++b) {
        const uint64_t low = uint64_t(1) << b; // the smallest x of that width
        uint64_t power = 10;                   // the first power of ten above low
        uint64_t digits = 1;
        while (power <= low) {
            power *= 10;
            ++digits;
        }
        t.step[b] = (digits << 32) + (power < kHalf ? kHalf - power : 0);
        t.step[kHexSteps + b] = ((uint64_t(b / 4) + 1) << 32) - low;
    }
    return t;
}();

// Digits of a 32-bit x in hexadecimal and in decimal.
inline size_t hexDigits32(uint32_t x) {
    return size_t(31u ^ unsigned(__builtin_clz(x | 1))) / 4 + 1;
}
inline size_t decimalDigits32(uint32_t x) {
    x |= 1;
    return size_t((uint64_t(x) + kDigitSteps.step[31u ^ unsigned(__builtin_clz(x))]) >> 32);
}

// Digits of x in the base whose steps are `steps` (kDigitSteps.step for
// decimal, kDigitSteps.step + kHexSteps for hexadecimal); no call and no branch.
inline size_t digits32(uint32_t x, const uint64_t* steps) {
    x |= 1;
    return size_t((uint64_t(x) + steps[31u ^ unsigned(__builtin_clz(x))]) >> 32);
}

// Characters of a signed number in decimal.
template <class T>
inline size_t signedDigits(T v) {
    using U = std::make_unsigned_t<T>;
    return v < 0 ? 1 + decimalDigits(U(0) - U(v)) : decimalDigits(U(v));
}

// The next argument, as a T, appended to `packed` in host order.
template <class T>
inline T take(uint8_t*& packed, va_list args) {
    const T v = va_arg(args, T);
    std::memcpy(packed, &v, sizeof v);
    packed += sizeof v;
    return v;
}

// The value of type T at the start of an argument slot, appended to
// `packed` in host order.
template <class T>
inline T put(uint8_t*& packed, const uint8_t* slot) {
    T v;
    std::memcpy(&v, slot, sizeof v);
    std::memcpy(packed, &v, sizeof v);
    packed += sizeof v;
    return v;
}

} // namespace format_digits

// Writes the text of `format` with `args` to out[0..cap) with its ending
// NUL and returns its length; returns -1 (having written nothing that
// counts) where it leaves the format to vsnprintf. `args` is consumed.
int quickFormat(char* out, size_t cap, const char* format, va_list args);

// quickFormat where it can, else vsnprintf (same result as vsnprintf).
int formatText(char* out, size_t cap, const char* format, va_list args);

// Whether some text that `format` prints may hold `text`. A sure "no" only
// where every conversion prints a number (d, i, u, x, X) and `text` cannot
// stand in the literal parts and the numbers around them; else true.
bool formatMayPrint(const char* format, std::string_view text);

// A format read once and kept: quickFormat without reading the format again
// (the trace entries keep one for each format they see).
class FormatProgram {
  public:
    // False where quickFormat leaves `format` to vsnprintf whatever its arguments.
    bool compile(const char* format);
    // quickFormat of the compiled format.
    int run(char* out, size_t cap, va_list args) const;
    // formatMayPrint of the compiled format.
    bool mayPrint(std::string_view text) const;

    // Formats whose conversions are numbers without width or precision
    // (%d, %lx, ...) may be printed later from their arguments' values:
    // capture() packs them into packed[0..packedSize()) and returns the
    // length of the text; runPacked() writes that text as run() writes it
    // from the arguments.
    bool numbersOnly() const;
    size_t packedSize() const { return packed_; }
    __attribute__((always_inline)) inline size_t capture(uint8_t* packed, va_list args) const;
    int runPacked(char* out, size_t cap, const uint8_t* packed) const;
    // runPacked() of a narrow plan (see below) into exactly `size` bytes at
    // `out`, without a NUL: false (having written nothing) where the plan is
    // not narrow, its longest text is longer than kNarrowText, or its text
    // for these values is of another size. `writer` is narrowWriter() (a
    // caller may keep it beside the program).
    using NarrowWriter = size_t (*)(const FormatProgram& p, char* text, const uint8_t* packed);
    NarrowWriter narrowWriter() const;
    bool writeNarrow(NarrowWriter writer, char* out, size_t size, const uint8_t* packed) const;
    bool writeNarrow(char* out, size_t size, const uint8_t* packed) const {
        return writeNarrow(narrowWriter(), out, size, packed);
    }
    static constexpr size_t kNarrowText = 480;
    // The shortest and the longest text capture() may return, whatever the
    // values; false where the format has no plan (numbersOnly() is false
    // or it has too many conversions).
    bool capturedLengths(size_t* shortest, size_t* longest) const;

    // A plan whose numbers are all of 32 bits (most prints): capture() from
    // values that lie in consecutive 8-byte argument slots (the registers a
    // variadic function saved), in two looks at them: the length of the
    // text first, then the values packed, so that a store places a record
    // before it packs into it.
    bool narrow() const { return narrow_; }
    unsigned packCount() const { return packCount_; }
    // Of a narrow plan: the i-th number's kind (0 signed, 1 unsigned, 2
    // hexadecimal) and the length of the text without its numbers.
    unsigned narrowKind(unsigned i) const { return packs_[i]; }
    size_t literalLength() const { return literals_.size(); }
    __attribute__((always_inline)) inline size_t measureSlots(const uint8_t* slots) const;
    __attribute__((always_inline)) inline void packSlots(uint8_t* packed, const uint8_t* slots) const;

  private:
    enum class Len : uint8_t { None, Hh, H, L, Ll, Z, J, T };
    // The literal text before a conversion and the conversion.
    struct Step {
        uint32_t literal, literalLength; // in literals_
        char conv;
        Len len;
        bool left, zero;
        bool starWidth, starPrecision; // taken from the arguments
        bool plain;                    // a number without width or precision
        int width, precision;          // precision -1: none
    };
    static uint64_t fetch(const Step& step, va_list args);
    size_t captureSteps(uint8_t* packed, va_list args) const; // capture() without a plan
    static int numberLength(const Step& step, uint64_t value, uint64_t* magnitude, bool* negative);
    static bool putNumber(char*& o, char* end, const Step& step, uint64_t value);

    // What capture() does for each conversion of a format of numbers: how
    // wide its argument is, whether it has a sign, and its digits' base.
    enum Pack : uint8_t { Signed32, Unsigned32, Hex32, Signed64, Unsigned64, Hex64 };
    static constexpr size_t kMaxPacks = 32;

    std::string literals_; // the format's plain text, "%%" as "%"
    // The text of a narrow plan whose longest text is at most kNarrowText,
    // at `text`: its length. One written out for each sequence of up to
    // kWrittenCount kinds, one for any.
    static constexpr unsigned kWrittenCount = 3;
    static size_t writeAny(const FormatProgram& p, char* text, const uint8_t* packed);
    template <unsigned... Kinds>
    static size_t writeKinds(const FormatProgram& p, char* text, const uint8_t* packed);
    static NarrowWriter writerFor(unsigned count, const uint8_t* kinds);
    std::vector<Step> steps_;
    uint8_t packs_[kMaxPacks] = {}; // one per step where numbersOnly() and at most kMaxPacks steps
    uint8_t packCount_ = 0;
    bool planned_ = false; // packs_ holds a plan for every step
    bool narrow_ = false;  // planned, every number of 32 bits
    uint32_t tail_ = 0; // the literal text after the last conversion
    size_t packed_ = 0; // bytes of the packed arguments
};

// Written out where it is called: a driver's print of numbers captures its
// values without a call.
size_t FormatProgram::capture(uint8_t* packed, va_list args) const {
    using namespace format_digits;
    static_assert(sizeof(long) == sizeof(long long), "%ld and %lld fetch and pack alike");
    if (!planned_) return captureSteps(packed, args);
    // The plan made when compiled: one fetch, one store and a digit count each.
    size_t length = literals_.size();
    const uint8_t* const end = packs_ + packCount_;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
    // Every argument of a plan is of the integer class and takes one 8-byte
    // slot: where all of them still lie in the registers the callee saved,
    // they are read there in one sweep and the list moved past them at once
    // (what va_arg does for each, without its checks).
    {
        // The argument list as the System V ABI lays it out.
        struct __attribute__((may_alias)) ArgList {
            unsigned gpOffset, fpOffset;
            void* overflowArea;
            void* regSaveArea;
        };
        static_assert(sizeof(ArgList) == 24, "the System V argument list");
        ArgList* const va = reinterpret_cast<ArgList*>(args);
        const unsigned need = 8u * packCount_;
        if (va->gpOffset + need <= 48) {
            const uint8_t* slot = static_cast<const uint8_t*>(va->regSaveArea) + va->gpOffset;
            va->gpOffset += need;
            if (narrow_) {
                packSlots(packed, slot);
                return measureSlots(slot);
            }
            for (const uint8_t* k = packs_; k != end; ++k, slot += 8) {
                switch (*k) {
                case Signed32: length += signedDigits(put<int>(packed, slot)); break;
                case Unsigned32: length += decimalDigits(put<unsigned>(packed, slot)); break;
                case Hex32: length += hexDigits(put<unsigned>(packed, slot)); break;
                case Signed64: length += signedDigits(put<long long>(packed, slot)); break;
                case Unsigned64: length += decimalDigits(put<unsigned long long>(packed, slot)); break;
                default: length += hexDigits(put<unsigned long long>(packed, slot)); break;
                }
            }
            return length;
        }
    }
#endif
    for (const uint8_t* k = packs_; k != end; ++k) {
        switch (*k) {
        case Signed32: length += signedDigits(take<int>(packed, args)); break;
        case Unsigned32: length += decimalDigits(take<unsigned>(packed, args)); break;
        case Hex32: length += hexDigits(take<unsigned>(packed, args)); break;
        case Signed64: length += signedDigits(take<long long>(packed, args)); break;
        case Unsigned64: length += decimalDigits(take<unsigned long long>(packed, args)); break;
        default: length += hexDigits(take<unsigned long long>(packed, args)); break;
        }
    }
    return length;
}

// f(i) for each number i of n, the last first; written out for the counts
// that come in registers (five after the format).
template <class F> __attribute__((always_inline)) inline void eachNumber(unsigned n, F f) {
    switch (n) {
    default:
        for (unsigned i = n; i-- > 5;) f(i);
        [[fallthrough]];
    case 5: f(4); [[fallthrough]];
    case 4: f(3); [[fallthrough]];
    case 3: f(2); [[fallthrough]];
    case 2: f(1); [[fallthrough]];
    case 1: f(0); [[fallthrough]];
    case 0: break;
    }
}

size_t FormatProgram::measureSlots(const uint8_t* slots) const {
    using namespace format_digits;
    size_t length = literals_.size();
    // One number: a negative Signed32 prints its magnitude and a sign.
    auto number = [&](unsigned i) __attribute__((always_inline)) {
        uint32_t v;
        std::memcpy(&v, slots + 8 * i, sizeof v);
        const uint8_t kind = packs_[i];
        if (kind == Signed32 && int32_t(v) < 0) {
            v = 0u - v;
            ++length;
        }
        length += digits32(v, kDigitSteps.step + (kind == Hex32 ? kHexSteps : 0));
    };
    eachNumber(packCount_, number);
    return length;
}

void FormatProgram::packSlots(uint8_t* packed, const uint8_t* slots) const {
    auto number = [&](unsigned i) __attribute__((always_inline)) { std::memcpy(packed + 4 * i, slots + 8 * i, 4); };
    eachNumber(packCount_, number);
}

} // namespace platform
