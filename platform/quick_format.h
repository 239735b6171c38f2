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
    // The shortest and the longest text capture() may return, whatever the
    // values; false where the format has no plan (numbersOnly() is false
    // or it has too many conversions).
    bool capturedLengths(size_t* shortest, size_t* longest) const;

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
    std::vector<Step> steps_;
    uint8_t packs_[kMaxPacks] = {}; // one per step where numbersOnly() and at most kMaxPacks steps
    uint8_t packCount_ = 0;
    bool planned_ = false; // packs_ holds a plan for every step
    bool narrow_ = false;  // planned, every number of 32 bits
    uint32_t hexMask_ = 0, signedMask_ = 0; // planned: bit i, the i-th number is Hex32 / Signed32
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
                // Numbers of 32 bits only (most prints): no look at the plan's kinds.
                for (unsigned i = 0, n = packCount_; i < n; ++i, slot += 8) {
                    const uint32_t v = put<uint32_t>(packed, slot);
                    if (hexMask_ >> i & 1) length += hexDigits(v);
                    else if (signedMask_ >> i & 1) length += signedDigits(int32_t(v));
                    else length += decimalDigits(v);
                }
                return length;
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

} // namespace platform
