// The private configuration request of the WAN miniport, as its own
// user-mode components send it: a query of OID_YALMO_PRIV through the
// framework's statistics device control, the request in the information
// buffer. The miniport and every sender include this header, so the record
// layout and the signature word are the same on both sides.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OID_YALMO_PRIV = 0xFF010101;

// Marks a request as one of the system's own. It is not a secret and grants
// nothing by itself: the miniport also requires a caller with the right to
// configure the adapter.
constexpr uint32_t YALMO_PRIV_SIGNATURE = 0x4B5A5459;

// Request types.
constexpr uint32_t YALMO_PRIV_SET_VALUES = 1;           // named values
constexpr uint32_t YALMO_PRIV_VERIFY_DOWNLOAD = 3;      // verify the download size
constexpr uint32_t YALMO_PRIV_LINE_PARAMS = 0x00494349; // per-line parameter records

// The header (little-endian), followed by the payload.
struct YalmoPrivHeader {
    uint32_t oid;           // OID_YALMO_PRIV, written by the sender
    uint32_t requestType;   // YALMO_PRIV_*
    uint32_t reserved1;     // 0
    uint32_t reserved2;     // 0
    uint32_t signature;     // YALMO_PRIV_SIGNATURE
    uint32_t payloadLength; // bytes of payload; for YALMO_PRIV_LINE_PARAMS the header's 24 count too
};
static_assert(sizeof(YalmoPrivHeader) == 24);
static_assert(offsetof(YalmoPrivHeader, signature) == 16);
static_assert(offsetof(YalmoPrivHeader, payloadLength) == 20);

// The smallest request the miniport reads: the header and one payload byte.
constexpr uint32_t YALMO_PRIV_MIN_REQUEST = 25;

// One named value of YALMO_PRIV_SET_VALUES.
constexpr uint32_t YALMO_PRIV_NAME_SIZE = 60;
struct YalmoPrivEntry {
    char name[YALMO_PRIV_NAME_SIZE]; // ASCII, NUL-terminated within the field
    uint32_t value;
};
static_assert(sizeof(YalmoPrivEntry) == 64);
static_assert(offsetof(YalmoPrivEntry, value) == 60);

// One per-line parameter record of YALMO_PRIV_LINE_PARAMS; the value follows.
struct YalmoPrivRecord {
    int32_t length;                  // bytes of the record, header and value
    uint32_t line;                   // controller index within the instance
    char name[YALMO_PRIV_NAME_SIZE]; // ASCII, NUL-terminated within the field
    uint32_t valueType;              // 1 or 4 a 32-bit number, 2 a text, 3 a byte string
};
static_assert(sizeof(YalmoPrivRecord) == 72);
static_assert(offsetof(YalmoPrivRecord, name) == 8);
static_assert(offsetof(YalmoPrivRecord, valueType) == 68);
