// Framing classifier and the async HDLC coder of PPP (flag 0x7E, control
// escape 0x7D, ACCM, FCS-16).
//
// The routines work on byte buffers only and keep all their progress in the
// coder contexts, which live in the async/sync layer's line record: a frame
// can be decoded across several received blocks and encoded across several
// output chunks.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of asyncClassifyFraming; they are also the layer's framing modes.
enum AsyncFraming : uint32_t {
    ASYNC_FRAMING_UNKNOWN = 0, // need more bytes / not yet detected
    ASYNC_FRAMING_RAW = 1,
    ASYNC_FRAMING_SYNC_PPP = 2,
    ASYNC_FRAMING_ASYNC_PPP = 3,
    ASYNC_FRAMING_X75 = 4,
    ASYNC_FRAMING_V120 = 5,
    ASYNC_FRAMING_RESTART = 255,
};

// Decoder states.
constexpr uint8_t ASYNC_DEC_INIT = 0;   // before first use; the layer makes it 1
constexpr uint8_t ASYNC_DEC_HUNT = 1;   // waiting for a flag
constexpr uint8_t ASYNC_DEC_FLAG = 2;   // flag seen, between frames
constexpr uint8_t ASYNC_DEC_FRAME = 3;  // inside a frame
constexpr uint8_t ASYNC_DEC_ESCAPE = 5; // escape pending

// Encoder states.
constexpr uint8_t ASYNC_ENC_INIT = 0; // the layer makes it 2
constexpr uint8_t ASYNC_ENC_IDLE = 2; // between frames: the next call starts a frame
constexpr uint8_t ASYNC_ENC_BODY = 3;
constexpr uint8_t ASYNC_ENC_FCS = 4;

constexpr uint8_t ASYNC_FLAG = 0x7E;
constexpr uint8_t ASYNC_ESCAPE = 0x7D;
constexpr uint16_t ASYNC_FCS_INIT = 0xFFFF;
constexpr uint16_t ASYNC_FCS_GOOD = 0xF0B8;

struct AsyncDecoder {
    uint8_t state;
    uint8_t checkFcs;
    uint32_t accm;
    uint32_t framingBits; // not used by the decoder
    uint8_t* outStart;
    uint8_t* out;
    uint32_t outCapacity;
    const uint8_t* savedIn; // input position after the last complete frame
    const uint8_t* in;
    uint32_t inCount;
};

struct AsyncEncoder {
    uint8_t state;
    uint8_t flag;   // not used by the encoder
    uint8_t fcs[2]; // complemented FCS of the frame, low byte first
    uint32_t accm;
    uint32_t framingBits; // not used by the encoder
    const uint8_t* frameStart;
    const uint8_t* in;
    uint32_t inCount;
    uint8_t* outStart;
    uint8_t* out;
    uint32_t outSize;
};

// FCS-16 of RFC 1662 (reflected 0x8408), continuing from `fcs`.
uint16_t asyncFcs16(uint16_t fcs, const uint8_t* data, size_t length);

// Decides from the first bytes of a B-channel stream which framing the remote uses.
uint32_t asyncClassifyFraming(const uint8_t* bytes, uint32_t length);

// Decodes from the context's input into its output area. Returns the length of
// a completed frame (at the output start, FCS removed; the input continues
// after its closing flag) or 0 when the input ran out first.
uint32_t asyncImplode(AsyncDecoder* dec);

// Escapes the input into the output area, leaving the area's last byte for a
// closing flag. 3: the whole input was written; 0: the output filled first
// (the context then points at the first byte not written).
uint32_t asyncExplode(AsyncEncoder* enc);

// Encodes the frame of the context's input into the output area; returns the
// bytes now in the output area (from the output start). The caller sends them
// and calls again with a fresh area until the state is back to ASYNC_ENC_IDLE.
uint32_t asyncFrameEncode(AsyncEncoder* enc);
