// A printf-style formatter for the trace texts drivers print by the
// thousand (integers, characters and strings with flags '-' and '0', a width
// and a string precision): what vsnprintf writes, at a fraction of its cost.
// Anything else (floating point, '+', ' ', '#', an integer precision, %p,
// %n, a null string, a text that does not fit) it leaves to vsnprintf.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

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
    size_t capture(uint8_t* packed, va_list args) const;
    int runPacked(char* out, size_t cap, const uint8_t* packed) const;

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
    uint32_t tail_ = 0; // the literal text after the last conversion
    size_t packed_ = 0; // bytes of the packed arguments
};

} // namespace platform
