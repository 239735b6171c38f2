// Entry points of the trace tool's record printers. The parser calls them per
// record; the decoder groups under decode/ define them.
#pragma once

#include "records/debug_entry.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// One record as the parser hands it on: header followed by its data.
struct DebugEntry {
    dbgrec::DebugEntryHeader hdr;
    uint8_t data[dbgrec::kMaxData + 8];
} __attribute__((packed));

// Display settings the decoders read (set from the command line).
struct DecoderSettings {
    bool decodeFacilities = false; // -q: facility elements decoded inside Q.931 messages
    bool compactBData = false;     // -c: compact B-channel data in adapter logs
    unsigned sigFlags = 0;         // -vsig bits
};
DecoderSettings& decoderSettings();

// PPP frames and raw dumps (decode/ppp).
void pppDecode(FILE* out, const DebugEntry* entry);
void rawDecode(FILE* out, const DebugEntry* entry);
void hexDumpLine(FILE* out, const uint8_t* bytes, int offset, int count);

// Q.931 messages and facility elements (decode/ppp, with Q.931).
void q931Print(FILE* out, const uint8_t* msg, int length);
void q931PrintIe(FILE* out, int protocolDiscriminator, int elementKey, const uint8_t* lengthOctet);
void facilityDecode(FILE* out, const uint8_t* lengthOctet);

// Adapter logs and CAPI messages (decode/xlog).
void xlogDecode(FILE* out, const DebugEntry* entry, int compact);
void multiXlogDecode(FILE* out, const DebugEntry* entry);
void capiDecode(FILE* out, const DebugEntry* entry);
