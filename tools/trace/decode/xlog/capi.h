// CAPI 2.0 message decoder: internal interface of the message decoder, the B
// protocol / NCPI / additional-info printers and the facility and
// manufacturer printers. The entry point capiDecode is declared in
// tools/trace/decoders.h.
#pragma once

#include "records/le_bytes.h"
#include <cstddef>
#include <cstdint>
#include <cstdio>

// Message bytes behind the record's length field that the decoder reads at
// most: the record buffer holds 2150 bytes, the first four are direction and
// total length.
constexpr long kCapiMaxMessage = 2146;
// Slots of a parameter walk; the longest format has 11 letters.
constexpr int kCapiMaxParams = 16;

// One walked parameter: b/w/d give length 1, 2, 4; s and r the content length.
struct CapiParam {
    uint32_t length;
    const uint8_t* ptr;
};

// {value, text} rows searched in order; the row with value kCapiEnd ends the
// table and its text answers every value not listed.
struct CapiValueName {
    int32_t value;
    const char* text;
};
constexpr int32_t kCapiEnd = -1;

// {mask, text} rows; 16-bit tables end with mask 0xFFFF, 32-bit tables with
// 0xFFFFFFFF; the end row's text is printed when a nonzero value matches none.
struct CapiBitName {
    uint32_t mask;
    const char* text;
};

using CapiPrinter = void (*)(unsigned subcommand, const CapiParam* params, FILE* out);

struct CapiMessageDesc {
    uint8_t command;
    const char* name;
    const char* formats[4]; // REQ, CONF, IND, RESP
    CapiPrinter printer;
};

// Remembered per PLCI: the B protocols chosen for it, for later NCPIs.
struct PlciSlot {
    uint8_t next;
    uint8_t prev;
    uint8_t controller;
    uint8_t plci;
    uint8_t b3;
    uint8_t b2;
};
static_assert(sizeof(PlciSlot) == 6);

struct PlciTable {
    uint8_t map[128][256];
    PlciSlot slots[256];
};

// ---- message decoder ----------------------------------------------------------
void capiParseMessage(const uint8_t* msg, long length, FILE* out);
bool capiWalkParams(const uint8_t* data, uint32_t length, const char* format, CapiParam* params);

const char* capiValueName(const CapiValueName* table, unsigned value);
const char* capiValueName32(const CapiValueName* table, uint32_t value);
bool capiHasNoName(const CapiValueName* table, unsigned value);
bool capiHasNoName32(const CapiValueName* table, uint32_t value);
void capiBitNames16(const CapiBitName* table, unsigned value, FILE* out);
void capiBitNames32(const CapiBitName* table, uint32_t value, FILE* out);
void capiPrintNumber(const uint8_t* data, uint32_t length, FILE* out, int kind);
void capiPrintHex(const uint8_t* data, uint32_t length, FILE* out);
void capiPrintChars(const uint8_t* data, uint32_t length, FILE* out);
// The Q.850 cause text of a value (0..127); unnamed values as their number.
const char* capiQ850CauseName(unsigned cause, char* buf, size_t cap);

// PLCI table; slot numbers 1..255, 0 for none.
void plciTouch(uint32_t id);
unsigned plciFindOrAdd(uint32_t id);
void plciAssign(uint32_t id);
void plciRelease(uint32_t id);
// A confirmation that brings no PLCI: forget the oldest request of its controller.
void plciDropPending(uint32_t id);
unsigned plciLookup(uint32_t id);
PlciTable& plciTable();
void plciTableReset(); // tests: forget every PLCI

inline unsigned capiRd16(const uint8_t* p) {
    return le::rd16(p);
}
inline uint32_t capiRd32(const uint8_t* p) {
    return le::rd32(p);
}
inline unsigned capiByte(const CapiParam& p) { return p.ptr[0]; }
inline unsigned capiWord(const CapiParam& p) { return capiRd16(p.ptr); }
inline uint32_t capiDword(const CapiParam& p) { return capiRd32(p.ptr); }

// Name tables the message printers use (and the later printers share).
extern const CapiValueName CapiInfoNames[];
extern const CapiValueName CapiReasonNames[];
extern const CapiValueName CapiReasonB3Names[];
extern const CapiValueName CapiCipNames[];
extern const CapiValueName CapiRejectNames[];
extern const CapiValueName InfoElementNames[];
extern const CapiValueName NetworkEventNames[];
extern const CapiValueName PortabilitySelectorNames[];
extern const CapiBitName CapiInfoMaskBits[];
extern const CapiBitName CapiCipMaskBits[];
extern const CapiBitName CapiCipMask2Bits[];
extern const CapiBitName DataB3ReqFlagBits[];
extern const CapiBitName DataB3IndFlagBits[];
extern const CapiValueName VoicePayloadNames[];
extern const CapiValueName AmrModeNames[];

// ---- B protocol, NCPI, additional info ------------------------------------------
constexpr unsigned kBProtocolRecord = 1; // record B2/B3 for the id in the PLCI table
constexpr unsigned kBProtocolIndent = 2;
void capiPrintBProtocol(const uint8_t* data, uint32_t length, FILE* out, uint32_t id, unsigned flags);
void capiPrintNcpi(const uint8_t* data, uint32_t length, FILE* out, uint32_t id);
void capiPrintAdditionalInfo(const uint8_t* data, uint32_t length, FILE* out, bool indent);
void capiPrintModemOptions(unsigned options, FILE* out);

// ---- facility and manufacturer ----------------------------------------------------
void capiPrintFacility(unsigned subcommand, const CapiParam* params, FILE* out);
void capiPrintSuppServices(unsigned subcommand, const uint8_t* data, uint32_t length, FILE* out);
void capiPrintPowerWakeup(unsigned subcommand, const uint8_t* data, uint32_t length, FILE* out);
void capiPrintLineInterconnect(unsigned subcommand, const uint8_t* data, uint32_t length, FILE* out);
void capiPrintEchoCanceller(unsigned subcommand, const uint8_t* data, uint32_t length, FILE* out);
void capiPrintVoip(unsigned subcommand, const uint8_t* data, uint32_t length, FILE* out);
void capiPrintManufacturer(unsigned subcommand, const CapiParam* params, FILE* out);

using CapiElementCallback = void (*)(void* context, unsigned id, const uint8_t* element, uint32_t length,
                                     bool oneByte);
int capiWalkElements(const uint8_t* data, uint32_t length, CapiElementCallback callback, void* context);
struct CapiMgmtContext {
    const char* indent;
    FILE* out;
};
void capiPrintMgmtElement(void* context, unsigned id, const uint8_t* element, uint32_t length, bool oneByte);

// Subcommand kinds by the low four bits of the subcommand byte.
enum CapiSub : unsigned { CapiReq = 0, CapiConf = 1, CapiInd = 2, CapiResp = 3 };
