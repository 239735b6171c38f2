// The network layer's fax procedure as its users see it: the 36-byte fax
// configuration block that travels with the B-channel assignment (and alone
// as an N_EDATA message at each phase change of class 2), the T.30 event
// indications of the procedure, and the SFF page format of the page data.
// All layouts are byte-exact and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- fax configuration block ------------------------------------------------------------------
constexpr uint32_t kFaxConfigSize = 36;
constexpr uint32_t kFaxStationIdMax = 20;

// Byte 6: who runs the fax procedure on the channel.
constexpr uint8_t kFaxKindT30 = 1;  // class 2: T.30 on the adapter
constexpr uint8_t kFaxKindDsp = 2;  // classes 1 and 1.0: the modem on the DSP, all other bytes 0

struct FaxConfigBlock {
    uint8_t reserved0;
    uint8_t speed;        // speed code (1..14), 0 none
    uint8_t resolution;   // resolution bits
    uint8_t reserved3[3];
    uint8_t kind;         // kFaxKindT30 or kFaxKindDsp
    uint8_t options[2];   // option word, u16 little-endian
    uint8_t reserved9[2];
    uint8_t format;       // width bits 0-1, length bits 2-3, scan-time bits 4-7
    uint8_t reserved12[2];
    uint8_t idLength;     // length of the local station id
    uint8_t reserved15;
    uint8_t stationId[kFaxConfigSize - 16];
};
static_assert(sizeof(FaxConfigBlock) == kFaxConfigSize);
static_assert(offsetof(FaxConfigBlock, speed) == 1);
static_assert(offsetof(FaxConfigBlock, resolution) == 2);
static_assert(offsetof(FaxConfigBlock, kind) == 6);
static_assert(offsetof(FaxConfigBlock, options) == 7);
static_assert(offsetof(FaxConfigBlock, format) == 11);
static_assert(offsetof(FaxConfigBlock, idLength) == 14);
static_assert(offsetof(FaxConfigBlock, stationId) == 16);

// ---- T.30 event indications (N_EDATA) --------------------------------------------------------
constexpr uint8_t kT30BackToPhaseB = 0x01;
constexpr uint8_t kT30PageConfirmed = 0x03;
constexpr uint8_t kT30Dcs = 0x81;
constexpr uint8_t kT30TrainOk = 0x82; // training good, or the peer's parameters
constexpr uint8_t kT30Eop = 0x83;
constexpr uint8_t kT30Mps = 0x84;
constexpr uint8_t kT30Eom = 0x85;

// Byte positions within an event indication.
constexpr uint32_t kT30Code = 0;
constexpr uint32_t kT30Speed = 1;
constexpr uint32_t kT30Resolution = 2;
constexpr uint32_t kT30Options = 9;     // bit 1 error correction, bit 2 EC 1 rather than 2
constexpr uint32_t kT30PageStatus = 10; // bits 1-2
constexpr uint32_t kT30Format = 11;     // width bits 0-1, length bits 2-3, scan time bits 4-7
constexpr uint32_t kT30IdLength = 14;
constexpr uint32_t kT30Id = 16;
constexpr uint32_t kT30MinLength = kT30IdLength + 1; // every fixed byte read

// ---- SFF page format ---------------------------------------------------------------------------
constexpr uint32_t kSffDocHeaderSize = 20;
constexpr uint32_t kSffPageHeaderSize = 18;
constexpr uint8_t kSffLineMax = 216;       // 1..216: a record of that many bytes
constexpr uint8_t kSffLongLine = 0;        // followed by a u16 length
constexpr uint8_t kSffWhiteFirst = 217;    // 217..253: white-line skips
constexpr uint8_t kSffWhiteLast = 253;
constexpr uint8_t kSffPageHeader = 254;
constexpr uint8_t kSffFill = 255;          // followed by a length byte and that many bytes

struct SffDocHeader {
    char sign[4];         // "Sfff"
    uint8_t version;      // 1
    uint8_t reserved5[5];
    uint8_t firstPage[2]; // offset of the first page header, u16 (20)
    uint8_t reserved12[8];
};
static_assert(sizeof(SffDocHeader) == kSffDocHeaderSize);
static_assert(offsetof(SffDocHeader, version) == 4);
static_assert(offsetof(SffDocHeader, firstPage) == 10);

struct SffPageHeader {
    uint8_t type;       // kSffPageHeader
    uint8_t length;     // 16; 0 ends the document
    uint8_t vertical;   // vertical resolution code
    uint8_t horizontal; // horizontal resolution code
    uint8_t coding;     // 0
    uint8_t reserved5;
    uint8_t width[2];   // line width in pixels, u16
    uint8_t reserved8[10];
};
static_assert(sizeof(SffPageHeader) == kSffPageHeaderSize);
static_assert(offsetof(SffPageHeader, width) == 6);
