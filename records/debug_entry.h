// The trace record as the maintenance driver delivers it and as raw trace
// files store it (packed, little-endian, each record padded to 8 bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dbgrec {

constexpr size_t kHeaderSize = 20;
constexpr size_t kMaxData = 2156;
constexpr size_t kMaxRecord = 2176;
constexpr uint16_t kNewFormMarker = 0xFFFF;

// msgType: bits 8..15 class (mask bit + 1), bits 0..3 kind, bit 7 processor named, bits 4..6 processor.
enum Kind : uint16_t { KindText = 1, KindMask = 2, KindTokens = 3, KindBinary = 4 };

inline constexpr uint16_t msgType(uint8_t classNo, Kind kind) { return uint16_t(classNo) << 8 | kind; }
inline constexpr size_t recordLength(size_t size) { return (size + 27) & ~size_t(7); }

struct DebugEntryHeader {
    uint64_t time;     // FILETIME (upper half nonzero) or ms since an arbitrary start
    uint16_t size;     // data bytes, at most kMaxData
    uint16_t marker;   // kNewFormMarker
    uint16_t driverId;
    uint16_t msgType;
    uint32_t sequence;
} __attribute__((packed));
static_assert(sizeof(DebugEntryHeader) == kHeaderSize);
static_assert(offsetof(DebugEntryHeader, size) == 8);
static_assert(offsetof(DebugEntryHeader, marker) == 10);
static_assert(offsetof(DebugEntryHeader, driverId) == 12);
static_assert(offsetof(DebugEntryHeader, msgType) == 14);
static_assert(offsetof(DebugEntryHeader, sequence) == 16);

// DbgClass: the trace class of a record, (debug-mask bit + 1) << 8; in
// msgType it stands in bits 8..15 as the class number 1..32.
using DbgClass = uint32_t;
constexpr DbgClass dbgClassOfBit(unsigned maskBit) {
    return DbgClass(maskBit + 1) << 8;
}
constexpr unsigned dbgClassNumber(uint16_t msgType) {
    return (msgType >> 8) & 0xFF;
}

// DebugEntryOld: the older record form that readers still accept and convert:
// driver id, msgType, sequence, u32 data size, 4 bytes not read, time, data;
// 24 + size rounded up to a multiple of 8 bytes.
struct DebugEntryOld {
    uint16_t driverId;
    uint16_t msgType;
    uint32_t sequence;
    uint32_t size;
    uint32_t unused;
    uint64_t time;
} __attribute__((packed));
static_assert(sizeof(DebugEntryOld) == 24);
static_assert(offsetof(DebugEntryOld, msgType) == 2);
static_assert(offsetof(DebugEntryOld, sequence) == 4);
static_assert(offsetof(DebugEntryOld, size) == 8);
static_assert(offsetof(DebugEntryOld, time) == 16);
inline constexpr size_t oldRecordLength(uint64_t size) {
    return size_t((size + sizeof(DebugEntryOld) + 7) & ~uint64_t(7));
}

// DbgCommand: the 16-byte input of the maintenance device's command control
// code: the command and its arguments (the third is 0).
struct DbgCommand {
    uint32_t command;
    uint32_t arg1;
    uint32_t arg2;
    uint32_t arg3;
};
static_assert(sizeof(DbgCommand) == 16);

// Appends one record (header, data, zero padding) to `out`, which must have
// room for recordLength(size) bytes; returns the bytes written.
inline size_t writeRecord(uint8_t* out, uint64_t time, uint16_t driverId, uint16_t type, uint32_t seq,
                          const void* data, size_t size) {
    if (size > kMaxData) size = kMaxData;
    DebugEntryHeader h{time, uint16_t(size), kNewFormMarker, driverId, type, seq};
    std::memcpy(out, &h, sizeof h);
    if (size) std::memcpy(out + kHeaderSize, data, size);
    size_t len = recordLength(size);
    std::memset(out + kHeaderSize + size, 0, len - kHeaderSize - size);
    return len;
}

} // namespace dbgrec
