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

// XlogEntry: the data of a class-5 record (an adapter-log entry): the code
// word (low byte the event code, high byte a channel or a sub-field) and up
// to four words whose meaning depends on the code; payload bytes or text
// follow at offset 2, 4 or 6. Little-endian, as the adapter writes it.
struct XlogEntry {
    uint16_t code;
    uint16_t w1;
    uint16_t w2;
    uint16_t w3;
    uint16_t w4;
};
static_assert(sizeof(XlogEntry) == 10);

// MultiXlogEntry: the data of a class-6 record: the code word (low byte the
// sub-type, 1 text or 2 an embedded XlogEntry; high byte the processor, 0 not
// given), the millisecond stamp in two halves, then the text or the entry.
struct MultiXlogEntry {
    uint16_t code;
    uint16_t stampHigh;
    uint16_t stampLow;
};
static_assert(sizeof(MultiXlogEntry) == 6);
constexpr unsigned kMultiXlogText = 1;
constexpr unsigned kMultiXlogEmbedded = 2;

// Event codes of the records the active-adapter layer writes for every
// request, return code and indication it passes (w1: adapter and sequence,
// w2: entity Id and channel, w3: code and entity kind, w4: more).
constexpr unsigned XDI_TRACE_REQ = 220;
constexpr unsigned XDI_TRACE_RC = 221;
constexpr unsigned XDI_TRACE_IND = 222;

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
