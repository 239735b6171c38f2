// Conversions between ASCII texts and counted wide (NDIS) strings.
#include "sys/base/sys_services.h"

#include "sys/base/dbg.h"

#include <cstring>

void sys_InitUnicodeString(NDIS_STRING* str, const char16_t* text) {
    if (!str) return;
    size_t n = 0;
    if (text)
        while (text[n])
            ++n;
    str->Length = uint16_t(n * 2);
    str->MaximumLength = uint16_t(str->Length + 2);
    str->Buffer = const_cast<char16_t*>(text);
}

static char16_t wideOf(unsigned char ch) {
    return ch >= 0x80 ? u' ' : char16_t(ch);
}

static void makeEmpty(NDIS_STRING* str) {
    str->Length = 0;
    if (str->Buffer && str->MaximumLength >= 2) str->Buffer[0] = 0;
}

void sys_AsciiToNdisString(const char* text, NDIS_STRING* str) {
    if (!str) return;
    if (!text || !str->Buffer || str->MaximumLength < 2) {
        makeEmpty(str);
        return;
    }
    size_t n = std::strlen(text);
    // The text and its NUL must fit into the maximum length.
    if ((n + 1) * 2 > str->MaximumLength) {
        makeEmpty(str);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        str->Buffer[i] = wideOf(static_cast<unsigned char>(text[i]));
    str->Buffer[n] = 0;
    str->Length = uint16_t(n * 2);
}

void sys_AsciiMultiToNdisString(const char* list, NDIS_STRING* str) {
    if (!str) return;
    if (!list || !str->Buffer || str->MaximumLength < 2) {
        makeEmpty(str);
        return;
    }
    // Characters up to and including the NUL of the last text; the list's
    // final NUL (the empty text) is stored but not counted.
    size_t n = 0;
    while (list[n])
        n += std::strlen(list + n) + 1;
    if ((n + 1) * 2 > str->MaximumLength) {
        makeEmpty(str);
        return;
    }
    for (size_t i = 0; i < n; ++i)
        str->Buffer[i] = wideOf(static_cast<unsigned char>(list[i]));
    str->Buffer[n] = 0;
    str->Length = uint16_t(n * 2);
}

void sys_NdisStringToAscii(const NDIS_STRING* str, char* buffer, int bufferLength) {
    if (!buffer || bufferLength <= 0) return;
    if (!str || !str->Buffer || str->Length == 0) {
        buffer[0] = 0;
        return;
    }
    size_t room = size_t(bufferLength) - 1;
    if ((str->Length & 1) || str->Buffer[0] >= 256) {
        // Not a wide text: the bytes as they are.
        size_t n = str->Length < room ? str->Length : room;
        std::memcpy(buffer, str->Buffer, n);
        buffer[n] = 0;
        return;
    }
    size_t chars = str->Length / 2u;
    size_t n = chars < room ? chars : room;
    for (size_t i = 0; i < n; ++i) {
        char16_t c = str->Buffer[i];
        buffer[i] = c >= 128 ? ' ' : char(c);
    }
    buffer[n] = 0;
}

void sys_NdisStringToAnsi(AnsiString* dst, const NDIS_STRING* str) {
    if (!dst || !dst->Buffer) return;
    sys_NdisStringToAscii(str, dst->Buffer, dst->MaximumLength);
    dst->Length = dst->MaximumLength ? uint16_t(std::strlen(dst->Buffer)) : 0;
}

// The exit line names the wide text with the maintenance driver's "%w"
// conversion, which the compiler's format check does not know.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
uint32_t sys_PrepareNdisBufferFromAscii(void* dst, const char* src, uint32_t* dstSize) {
    if (dbgOn(26))
        dbgPrint26("sys_PrepareNdisBufferFromAscii>>> dst=%p, src=%p=%s, *dstsize=%p=%d", dst,
                   (const void*)src, src ? src : "(Null)", (void*)dstSize, dstSize ? (int)*dstSize : 0);
    if (!dst || !src || !dstSize) return 0;
    char16_t wide[256];
    NDIS_STRING s{0, sizeof wide, wide};
    sys_AsciiToNdisString(src, &s);
    uint32_t len = s.Length;
    if (*dstSize < len) {
        *dstSize = len;
        return 0;
    }
    std::memcpy(dst, wide, len);
    *dstSize = len;
    if (dbgOn(26))
        dbgPrint26("sys_PrepareNdisBufferFromAscii<< len=%d, %w(%d)", (int)len, (void*)dst, (int)len);
    return len;
}
#pragma GCC diagnostic pop
