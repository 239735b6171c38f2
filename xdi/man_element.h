// The management request element that names one variable of a card's
// management tree (path and value), as the card trace, the configuration
// through the management entity and the multiplexer management send it:
// 0x7F, length, 0x80, 0, 0, 0, value length, path length, the path without
// terminator, the value, and one 0 byte that ends the element list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Bytes a request element adds to path and value.
constexpr size_t kXdiManElementFrame = 9;
// One management request fits this transmit area.
constexpr size_t kXdiManTransmitArea = 128;

// Writes the element into out (room for cap bytes); returns its length, or 0
// when it does not fit.
inline size_t xdiManElement(uint8_t* out, size_t cap, const char* path, size_t pathLength, const uint8_t* value,
                            size_t valueLength) {
    size_t total = kXdiManElementFrame + pathLength + valueLength;
    if (!out || total > cap || pathLength + valueLength + 6 > 0xFF) return 0;
    out[0] = 0x7F;
    out[1] = uint8_t(pathLength + valueLength + 6);
    out[2] = 0x80;
    out[3] = out[4] = out[5] = 0;
    out[6] = uint8_t(valueLength);
    out[7] = uint8_t(pathLength);
    if (pathLength) std::memcpy(out + 8, path, pathLength);
    if (valueLength) std::memcpy(out + 8 + pathLength, value, valueLength);
    out[8 + pathLength + valueLength] = 0;
    return total;
}
