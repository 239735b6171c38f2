// A printf-style formatter for the trace texts drivers print by the
// thousand (integers, characters and strings with flags '-' and '0', a width
// and a string precision): what vsnprintf writes, at a fraction of its cost.
// Anything else (floating point, '+', ' ', '#', an integer precision, %p,
// %n, a null string, a text that does not fit) it leaves to vsnprintf.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace platform {

// Writes the text of `format` with `args` to out[0..cap) with its ending
// NUL and returns its length; returns -1 (having written nothing that
// counts) where it leaves the format to vsnprintf. `args` is consumed.
int quickFormat(char* out, size_t cap, const char* format, va_list args);

// quickFormat where it can, else vsnprintf (same result as vsnprintf).
int formatText(char* out, size_t cap, const char* format, va_list args);

} // namespace platform
