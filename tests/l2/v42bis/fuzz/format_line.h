// The untyped log of the fuzzed code: every line is formatted (its format and
// arguments must agree) and dropped.
#pragma once

#include <cstdarg>
#include <cstdio>

inline void fuzzFormatLine(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
}
