// Negotiation parsing of the PPP filter layer: the option blocks of both
// sides, the protocol table, the sequence checks and the protocol handlers
// (LCP, PAP, CHAP, SPAP, CBCP, BACP, BAP, CCP, multilink).
//
// Frames come from the local PPP engine (sent) or from the peer (received);
// the peer's frames are outside input, so every length is checked against the
// frame before a byte is read. Secrets (PAP passwords, CHAP values, SPAP
// attributes) are never stored, and every dump this layer writes leaves them out.
#pragma once

#include "ial/call_records.h"
#include "sys/wmp/layer.h"

#include <cstddef>
#include <cstdint>

struct PppLine;

// Verdicts of the filters.
constexpr uint32_t PPP_PASS = 0;
constexpr uint32_t PPP_PASS_FRAGMENT = 1; // multilink fragment without a control packet inside
constexpr uint32_t PPP_DROP = 2;
constexpr uint32_t PPP_PASS_OTHER = 3; // not of interest
constexpr uint32_t PPP_CORRUPT = 4;
constexpr uint32_t PPP_PATCHED = 5;   // send the substitute instead
constexpr uint32_t PPP_SHORTENED = 7; // a 6-byte option was removed from the received frame

// Phases of a sub-block.
constexpr uint32_t PPP_PHASE_NONE = 0;
constexpr uint32_t PPP_PHASE_REQUEST = 16;
constexpr uint32_t PPP_PHASE_UP = 256;
constexpr uint32_t PPP_PHASE_TERMINATED = 0x1000000; // CCP only

// LCP flags.
constexpr uint32_t PPP_LCP_PFC = 0x1;
constexpr uint32_t PPP_LCP_ACFC = 0x2;
constexpr uint32_t PPP_LCP_ACKED = 0x80;
constexpr uint32_t PPP_LCP_COMPOUND = 0x10000;
constexpr uint32_t PPP_LCP_LQR = 0x20000;

// Authentication flags.
constexpr uint32_t PPP_AUTH_PAP = 0x10000;
constexpr uint32_t PPP_AUTH_CHAP = 0x20000;
constexpr uint32_t PPP_AUTH_SPAP = 0x40000;

// Callback flags of CBCP options.
constexpr uint32_t PPP_CBCP_NONE = 0x10000;
constexpr uint32_t PPP_CBCP_USER = 0x20000;
constexpr uint32_t PPP_CBCP_PRESPECIFIED = 0x40000;
constexpr uint32_t PPP_CBCP_LIST = 0x80000;

// Feature mask (`YalmoFeatures`) bits.
constexpr uint32_t PPP_FEATURE_DISCARD_LCP = 0x100;
constexpr uint32_t PPP_FEATURE_DISCARD_CHAP = 0x200;
constexpr uint32_t PPP_FEATURE_DISCARD_CBCP = 0x400;
constexpr uint32_t PPP_FEATURE_DISCARD_CCP = 0x800;
constexpr uint32_t PPP_FEATURE_DROP_CORRUPT = 0x8000;

constexpr size_t PPP_NAME_MAX = 59; // user names, callback addresses
constexpr size_t PPP_ENDPOINT_MAX = 27;
constexpr size_t PPP_CCP_OPTION_MAX = 24; // kept option bytes (at most 23 used)
constexpr size_t PPP_CCP_STORED_MAX = 32; // the last CCP request with its protocol field
constexpr size_t PPP_IDENT_MAX = 43;
constexpr size_t PPP_SUBSTITUTE_SIZE = 104;
constexpr size_t PPP_BAP_TEXT = 120;

struct PppSubBlock {
    uint32_t phase;
    int32_t lastId;  // identifier of the last request, -1 none
    uint8_t discard; // drop out-of-sequence packets from the peer
    const char* name;
};

struct PppOptionBlock {
    uint16_t lineIndex;
    uint16_t replyFlag; // 0 request or acknowledgement, 1 Nak or Reject
    // LCP
    PppSubBlock lcp;
    uint32_t lcpFlags;
    uint32_t mru;
    uint32_t accm;          // option 2 as parsed
    uint32_t requestedAccm; // the peer's real value, kept for patching and the link parameters
    uint32_t presentAccm;   // what the local engine is shown
    uint32_t padding;
    uint32_t bundleId;
    uint32_t mlFlags; // bit 0 short sequence numbers, 0x100 << endpoint class
    uint32_t mrru;
    uint8_t endpoint[PPP_ENDPOINT_MAX];
    uint8_t endpointLength;
    // authentication
    PppSubBlock chap;
    uint32_t authFlags;
    char userName[PPP_NAME_MAX + 1];
    // callback
    PppSubBlock cbcp;
    uint32_t callbackFlags;
    uint32_t callbackDelay;
    char callbackAddress[PPP_NAME_MAX + 1];
    // compression
    PppSubBlock ccp;
    uint32_t compressionBits;
    uint32_t optionLength;
    uint8_t options[PPP_CCP_OPTION_MAX];
    uint8_t storedRequest[PPP_CCP_STORED_MAX]; // with its protocol field
    uint32_t storedLength;
    // identification
    uint32_t magic;
    char identification[PPP_IDENT_MAX + 1];
};

// CONFIG_COMPRESSION_MODE: the CCP result per direction (local, then remote).
struct __attribute__((packed)) PppCompressionHalf {
    uint32_t type;   // 1 to 10 (bit position + 1), 0 none
    uint32_t length; // option bytes
    uint8_t options[24];
};
struct __attribute__((packed)) CompressionModeRequest {
    uint32_t type; // CONFIG_COMPRESSION_MODE
    PppCompressionHalf local;
    PppCompressionHalf remote;
};
static_assert(sizeof(CompressionModeRequest) == 68);
static_assert(offsetof(CompressionModeRequest, remote) == 36);

// CONFIG_CALLBACK_NUMBER: mode, delay and address of each half (the first
// from an Ack of the peer, the second from one the local engine sent).
struct __attribute__((packed)) CallbackHalf {
    uint32_t mode;  // 1 user-specified number, 2 pre-specified number
    uint32_t delay; // seconds
    char address[60];
};
struct __attribute__((packed)) CallbackNumberRequest {
    uint32_t type; // CONFIG_CALLBACK_NUMBER
    CallbackHalf half[2];
};
static_assert(sizeof(CallbackNumberRequest) == 140);

// Resets an option block to the defaults of a new call; the discard flags
// follow the feature mask on ISDN data calls only.
void pppResetOptionBlock(PppOptionBlock* block, uint16_t lineIndex, uint32_t features, uint32_t bearer);
void pppSetDiscardFlags(PppOptionBlock* block, uint32_t features, uint32_t bearer);

// What a filter run asks the layer to do after it released the adapter lock.
struct PppFilterResult {
    uint32_t verdict;
    bool compression;
    CompressionModeRequest compressionRequest;
    bool callback;
    CallbackNumberRequest callbackRequest;
};

// Both run under the adapter lock and may patch the frame in place (received)
// or fill the line's substitute buffer (sent).
uint32_t pppSendFilter(PppLine* line, pktDesc* block, PppFilterResult* out);
// `thenHeld`, when given, runs after the received frame's filter still under
// the same hold of the adapter lock (with the filter's result and `context`).
using PppUnderLock = void (*)(PppLine* line, const PppFilterResult* result, void* context);
uint32_t pppRecvFilter(PppLine* line, pktDesc* block, PppFilterResult* out, PppUnderLock thenHeld = nullptr,
                       void* context = nullptr);

// Copies a frame for a trace with every secret left out: a PAP
// Authenticate-Request ends after its password-length byte, CHAP values and
// SPAP attributes other than the user name are removed. Returns the bytes
// written and, in *hidden, how many were left out.
uint32_t pppMaskedCopy(const uint8_t* frame, uint32_t length, uint8_t* out, uint32_t outSize,
                       uint32_t* hidden);
// Writes a masked hex dump of a frame at trace class 0x1500 (sent) or 0x1600 (received).
void pppHexDump(uint32_t dbgClass, const uint8_t* frame, uint32_t length);
// A masked raw block dump at class 0xE00.
void pppBlockDump(const uint8_t* frame, uint32_t length);

// Multilink detection after LCP came up on a line (Part of the link-parameter step).
void pppDetectMultilink(PppLine* line);

// The BAP options text (bounded to its buffer).
void BAPoptions(const uint8_t* options, uint32_t length, char* text, size_t textSize);
