// Adapter-log decoder: internal interface shared by the decoder's sources and
// its tests. The entry points (xlogDecode, multiXlogDecode) are declared in
// tools/trace/decoders.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The event printer works on a zero-padded copy of the record's data: at most
// kXlogCopyMax bytes are copied, the rest up to kXlogWorkSize is zero, so a
// text at a fixed offset always finds its NUL and no count can lead a read
// past the buffer.
constexpr size_t kXlogWorkSize = 2150;
constexpr size_t kXlogCopyMax = 2149;
constexpr int kXlogMaxEventBytes = 30; // bytes shown on an event line
constexpr int kXlogMaxBBytes = 28;     // bytes shown on a B-channel line
constexpr size_t kXlogPendingSize = 1000;
constexpr size_t kXlogScratchSize = 256;

// Reassembly of signalling fragments (codes 21 and 22), kept for the whole run
// so that a message split across copy operations or files is still joined.
struct XlogPending {
    uint16_t code;      // saved code word
    uint16_t collected; // bytes collected so far
    uint8_t buffer[kXlogPendingSize];
};

XlogPending& xlogPendingState();
uint32_t* xlogRegisterDumpState(); // 40 words
// Clears the run-long decoder state (fragments, register dump); for tests.
void xlogResetState();

void xlogEventDecode(FILE* out, const uint8_t* work);
void xlogDataBytes(FILE* out, const uint8_t* bytes, unsigned count);

// IDI name functions: append the name of a code to `text` (capacity `cap`).
void idiRcName(unsigned code, char* text, size_t cap);
void idiSigReqName(unsigned code, char* text, size_t cap, bool request);
void idiManReqName(unsigned code, char* text, size_t cap, bool request);

// CAPI decoder entry on a zero-padded record buffer of kXlogWorkSize bytes.
void capiDecodeRecord(FILE* out, const uint8_t* record);
