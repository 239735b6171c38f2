// Shorthold frames on the B-channel: the 9-byte body, either alone
// ("traditional", mode 1) or packed into an LCP Discard-Request (mode 2) so
// that a PPP peer that knows nothing of shorthold simply discards it.
// These helpers work on bytes only; the line-level wrappers (shInitFrame,
// shRecognizeFrame) live with the layer.
#pragma once

#include <cstddef>
#include <cstdint>

// Frame types: the third byte of the body.
enum ShFrameType : uint8_t {
    SH_FRAME_NONE = 0,
    Shorthold_Req = 1,
    Shorthold_Ack = 2,
    Resume_Req = 3,
    Resume_Ack = 4,
    Shorthold_Reject = 5,
    Resume_Reject = 6,
    Shorthold_Reconnect = 7,
};

// Shorthold modes (own and remote).
constexpr uint32_t SH_MODE_OFF = 0;
constexpr uint32_t SH_MODE_TRADITIONAL = 1;
constexpr uint32_t SH_MODE_LCP = 2;

constexpr size_t SH_FRAME_BODY_SIZE = 9;   // 0xAB 0xAB type address[6]
constexpr size_t SH_FRAME_BUFFER_SIZE = 52; // the mode-2 frame with address and control field
constexpr uint16_t SH_LCP_LENGTH = 48;      // LCP length of the mode-2 frame, with or without ACFC
constexpr uint8_t SH_FRAME_MARK = 0xAB;
constexpr uint8_t SH_LCP_DISCARD_REQUEST = 0x0B;
constexpr uint32_t SH_FRAMING_ACFC = 0x200; // address-and-control-field compression (send framing bits)

// The network address travels as kept in memory: a u32 and a u16,
// little-endian, 6 bytes. Mixed peers interoperate only with this order.
constexpr size_t SH_NETADDR_SIZE = 6;

// Builds a frame of `type` into `out` (capacity `cap`): mode 1 the body alone,
// mode 2 the LCP Discard-Request carrying `localMagic` (4 bytes, network
// order as negotiated) and `counter` (big-endian at the end), without the
// 0xFF 0x03 header when `acfc`. `address` may be NULL (six zero bytes).
// Returns the frame length, 0 for an unknown mode or too small a buffer.
size_t shBuildFrameBytes(uint8_t* out, size_t cap, uint32_t mode, uint8_t type, const uint8_t* address,
                         const uint8_t localMagic[4], bool acfc, uint32_t counter);

// Result of looking at a received block.
struct ShRecognized {
    int result = 0;                  // 0 none, 1 mode 1, 2 mode 2
    uint8_t type = SH_FRAME_NONE;    // frame type when result != 0
    uint8_t address[SH_NETADDR_SIZE] = {};
    bool magicMismatch = false;      // an LCP Discard-Request with another magic number
    uint8_t receivedMagic[4] = {};   // valid when magicMismatch
};

// Classifies `len` bytes at `data`: 0xFF 0x03 is stripped, an LCP header is
// accepted only for Discard-Request with `remoteMagic`, the body must start
// 0xAB 0xAB; exactly 9 bytes without LCP header is mode 1, at least 40 after
// it is mode 2. Never reads outside [data, data + len).
int shRecognizeBytes(const uint8_t* data, size_t len, const uint8_t remoteMagic[4], ShRecognized* out);

// Name of a frame type for traces ("Shorthold_Req" ...), "unknown" else.
const char* shFrameName(uint8_t type);
