// The configuration block an active controller's firmware reads at start
// (fixed part with the line configuration, a list of typed elements, the M
// and P lines of the configuration texts) and the FPGA information block of
// the newer boards.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>
#include <initializer_list>

constexpr uint32_t kPcInitFixedSize = 224; // elements start here
constexpr uint32_t kPcInitLimit = 0x10000; // what the families pass
constexpr uint32_t kPcInitNumberMax = 31;  // characters of a number string in the fixed part

// Fixed-part offsets.
constexpr uint32_t PCINIT_TEI = 8;
constexpr uint32_t PCINIT_NT2 = 9;
constexpr uint32_t PCINIT_DID_LEN = 10;
constexpr uint32_t PCINIT_WATCHDOG = 11;
constexpr uint32_t PCINIT_PERMANENT = 12;
constexpr uint32_t PCINIT_L1_TRISTATE_QSIG = 13;
constexpr uint32_t PCINIT_STABLE_L2 = 14;
constexpr uint32_t PCINIT_NO_ORDER_CHECK = 15;
constexpr uint32_t PCINIT_FORCE_LAW = 16;
constexpr uint32_t PCINIT_LOW_CHANNEL = 18;
constexpr uint32_t PCINIT_PROTOCOL = 19;
constexpr uint32_t PCINIT_CRC4 = 20;
constexpr uint32_t PCINIT_NO_HSCX30 = 21;
constexpr uint32_t PCINIT_DSP_INFO = 22;
constexpr uint32_t PCINIT_CARD_TYPE = 26;
constexpr uint32_t PCINIT_OAD1 = 32;
constexpr uint32_t PCINIT_OSA1 = 64;
constexpr uint32_t PCINIT_SPID1 = 96;
constexpr uint32_t PCINIT_OAD2 = 128;
constexpr uint32_t PCINIT_OSA2 = 160;
constexpr uint32_t PCINIT_SPID2 = 192;

// Element ids written by the host beyond the line configuration.
constexpr uint8_t PCINIT_EL_CARD_ADDRESS = 20;
constexpr uint8_t PCINIT_EL_FPGA_FEATURES = 21;
constexpr uint8_t PCINIT_EL_XDI_FEATURES = 29;
constexpr uint8_t PCINIT_EL_SERIAL = 37;
constexpr uint8_t PCINIT_EL_PORT = 38;
constexpr uint8_t PCINIT_EL_DSP_IMAGE_LENGTH = 52;
constexpr uint8_t PCINIT_EL_XCONNECT = 56;
constexpr uint8_t PCINIT_EL_ADDITIONAL_INFO = 81;
constexpr uint8_t PCINIT_EL_VIDI = 108; // ring geometry of the DMA exchange
constexpr uint8_t PCINIT_EL_CLOCK_DATA = 109;

// Where the block is written: the controller's interface area through its
// byte accessor; nothing is written at or past `limit`.
struct PcInitWriter {
    XdiIoContext* io;
    uint32_t position;
    uint32_t limit;
};

// One element from a value (its `length` lowest bytes): nothing when the
// value is 0; only the id byte when the id has bit 7. Nothing either when it
// would not end before the limit. Returns the next position.
uint32_t xdiPcInitElement(PcInitWriter& w, uint8_t id, uint64_t value, uint32_t length);
// One element from values described by letters (b 1 byte, w 2, d 4, p 8),
// written whatever the values; a wrong letter or more than 127 bytes gives
// the element up (the position stays). Returns the next position.
uint32_t xdiPcInitElementList(PcInitWriter& w, uint8_t id, const char* format, std::initializer_list<uint64_t> values);

// The M and P lines of a configuration text (null: nothing); the new position.
uint32_t CopyCfgBuffer(XdiIoContext* io, const char* text, uint32_t position, uint32_t limit);
// Writes the whole block into the interface area (`ram`, cleared by the family).
void xdiWritePcInit(IoAdapter* a, uint32_t limit);

// ---- FPGA information block (u32 words, little-endian) ------------------------------------------
void xdiFpgaInfoShow(const uint8_t* block);
uint32_t xdiFpgaFeatures(const uint8_t* block);
