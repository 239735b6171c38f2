#include "platform/quick_format.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform {

namespace {

// Appends `n` copies of `c`; false when they do not fit (the last byte of
// the buffer stays for the NUL).
inline bool pad(char*& o, char* end, char c, int n) {
    if (n <= 0) return true;
    if (end - o <= n) return false;
    std::memset(o, c, size_t(n));
    o += n;
    return true;
}

inline bool put(char*& o, char* end, const char* s, size_t n) {
    if (size_t(end - o) <= n) return false;
    std::memcpy(o, s, n);
    o += n;
    return true;
}

enum class Len { None, Hh, H, L, Ll, Z, J, T };

} // namespace

int quickFormat(char* out, size_t cap, const char* format, va_list args) {
    if (!out || cap == 0 || !format) return -1;
    char* o = out;
    char* const end = out + cap;
    const char* f = format;
    for (;;) {
        const char* pct = std::strchr(f, '%');
        const size_t plain = pct ? size_t(pct - f) : std::strlen(f);
        if (!put(o, end, f, plain)) return -1;
        if (!pct) break;
        f = pct + 1;
        if (*f == '%') {
            if (!put(o, end, "%", 1)) return -1;
            ++f;
            continue;
        }
        bool left = false, zero = false;
        for (;; ++f) {
            if (*f == '-') left = true;
            else if (*f == '0') zero = true;
            else if (*f == '+' || *f == ' ' || *f == '#' || *f == '\'') return -1;
            else break;
        }
        int width = 0;
        if (*f == '*') {
            width = va_arg(args, int);
            if (width == INT_MIN || width > 4096 || width < -4096) return -1;
            if (width < 0) {
                left = true;
                width = -width;
            }
            ++f;
        } else {
            while (*f >= '0' && *f <= '9') {
                width = width * 10 + (*f++ - '0');
                if (width > 4096) return -1;
            }
        }
        int precision = -1;
        if (*f == '.') {
            ++f;
            if (*f == '*') {
                precision = va_arg(args, int);
                if (precision < 0) precision = -1;
                ++f;
            } else {
                precision = 0;
                while (*f >= '0' && *f <= '9') {
                    precision = precision * 10 + (*f++ - '0');
                    if (precision > 1 << 20) return -1;
                }
            }
        }
        Len len = Len::None;
        switch (*f) {
        case 'h': len = f[1] == 'h' ? Len::Hh : Len::H; f += f[1] == 'h' ? 2 : 1; break;
        case 'l': len = f[1] == 'l' ? Len::Ll : Len::L; f += f[1] == 'l' ? 2 : 1; break;
        case 'z': len = Len::Z; ++f; break;
        case 'j': len = Len::J; ++f; break;
        case 't': len = Len::T; ++f; break;
        default: break;
        }
        const char conv = *f++;
        if (left) zero = false;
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
            if (len != Len::None || zero || precision >= 0) return -1;
            *--d = char(va_arg(args, int));
            break;
        }
        case 's': {
            if (len != Len::None || zero) return -1;
            const char* s = va_arg(args, const char*);
            if (!s) return -1;
            size_t n = precision >= 0 ? strnlen(s, size_t(precision)) : std::strlen(s);
            if (!left && !pad(o, end, ' ', width - int(n > 4096 ? 4096 : n))) return -1;
            if (!put(o, end, s, n)) return -1;
            if (left && !pad(o, end, ' ', width - int(n > 4096 ? 4096 : n))) return -1;
            continue;
        }
        default:
            return -1; // floating point, %p, %n, wide characters, a bad conversion
        }
        const int n = int(digits + sizeof digits - d) + (negative ? 1 : 0);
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
    *o = '\0';
    return int(o - out);
}

int formatText(char* out, size_t cap, const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int n = quickFormat(out, cap, format, again);
    va_end(again);
    if (n < 0) n = std::vsnprintf(out, cap, format, args);
    return n;
}

} // namespace platform
