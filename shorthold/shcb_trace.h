// Trace sites of the shorthold and callback layer. A site names its class by
// number as the maintenance driver sees it ((mask bit + 1) << 8); the class
// bit is tested before anything is formatted.
#pragma once

#include <cstddef>
#include <cstdint>

bool shcbTraceOn(uint32_t cls);
void shcbTracePrint(uint32_t cls, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Hex dump of a frame at the given class (one line "Line %d ==> ... xx xx").
void shcbTraceDump(uint32_t cls, int line, const char* what, const uint8_t* data, size_t length);

#define SHCB_TRACE(cls, ...)                                                                                 \
    do {                                                                                                     \
        if (shcbTraceOn(cls)) shcbTracePrint(cls, __VA_ARGS__);                                              \
    } while (0)
