/*
 * Prints the trace messages of the shorthold and callback layer through the numbered debug print
 * functions. A class number selects both the mask bit that enables it and the function that takes
 * its text. The print function does not test the mask itself, so callers test it first, as the
 * dump does.
 */
#include "shorthold/shcb_trace.h"

#include "sys/base/dbg.h"

#include <cstdarg>
#include <cstdio>

bool shcbTraceOn(uint32_t cls) {
    // Class 0x400 gives bit 3.
    unsigned bit = (cls >> 8) - 1;
    if (cls < 0x100 || bit > 27) return false;
    return dbgOn(bit);
}

void shcbTracePrint(uint32_t cls, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut to 511 characters.
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dbgCurrentHandle = &dbgDriverHandle;
    switch (cls) {
    case 0x100: dbgPrint00("%s", text); break;
    case 0x200: dbgPrint01("%s", text); break;
    case 0x300: dbgPrint02("%s", text); break;
    case 0x400: dbgPrint03("%s", text); break;
    case 0x900: dbgPrint08("%s", text); break;
    case 0xA00: dbgPrint09("%s", text); break;
    case 0xB00: dbgPrint10("%s", text); break;
    case 0xC00: dbgPrint11("%s", text); break;
    case 0xD00: dbgPrint12("%s", text); break;
    case 0x1100: dbgPrint16("%s", text); break;
    case 0x1200: dbgPrint17("%s", text); break;
    case 0x1300: dbgPrint18("%s", text); break;
    case 0x1400: dbgPrint19("%s", text); break;
    case 0x1500: dbgPrint20("%s", text); break;
    case 0x1600: dbgPrint21("%s", text); break;
    case 0x1900: dbgPrint24("%s", text); break;
    case 0x1A00: dbgPrint25("%s", text); break;
    case 0x1B00: dbgPrint26("%s", text); break;
    case 0x1C00: dbgPrint27("%s", text); break;
    // A class without a case of its own shares the function of 0x400.
    default: dbgPrint03("%s", text); break;
    }
}

void shcbTraceDump(uint32_t cls, int line, const char* what, const uint8_t* data, size_t length) {
    if (!shcbTraceOn(cls) || !data) return;
    // 64 bytes take 192 characters; the " ..." mark and its terminator need 5 of the 8 spare ones.
    char hex[3 * 64 + 8];
    size_t n = length < 64 ? length : 64;
    size_t pos = 0;
    for (size_t i = 0; i < n; ++i) pos += size_t(std::snprintf(hex + pos, sizeof hex - pos, " %02X", data[i]));
    if (n < length) std::snprintf(hex + pos, sizeof hex - pos, " ...");
    shcbTracePrint(cls, "Line %d ==> %s (%zu):%s", line, what, length, hex);
}
