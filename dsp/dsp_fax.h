// The DSP driver's fax-modem control as a channel's user drives it: requests
// sent as N_UDATA messages on the channel's network entity, control
// indications received as N_EDATA, and the data kind that ends every N_DATA
// indication. Layouts are byte-exact and little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- requests (first byte of an N_UDATA message) ------------------------------------------------
constexpr uint8_t kDspFaxReconfigure = 0; // delay u16 (1/8 ms), mode word u16, parameter u16
constexpr uint8_t kDspFaxCleardown = 2;
constexpr uint8_t kDspFaxRetrain = 8;
constexpr uint8_t kDspFaxV34Setup = 9;    // 15 bytes
constexpr uint8_t kDspFaxSendMark = 14;   // followed by 40, 0
constexpr uint8_t kDspFaxDetectMark = 15; // followed by 40, 0

constexpr uint32_t kDspReconfigureSize = 7;
constexpr uint32_t kDspV34SetupSize = 15;
constexpr uint32_t kDspMarkSize = 3;

// Mode word of a reconfiguration.
constexpr uint16_t kDspModeTransmit = 0x8000;
constexpr uint16_t kDspModeHdlc = 0x1000;
constexpr uint16_t kDspModeSync = 0x0800;
constexpr uint16_t kDspModeBits = 0x00FF; // modulation bit number, or 14/15 for the V.34 channels

struct DspReconfigure {
    uint8_t request;   // kDspFaxReconfigure
    uint8_t delay[2];  // 1/8 ms
    uint8_t mode[2];
    uint8_t param[2];
};
static_assert(sizeof(DspReconfigure) == kDspReconfigureSize);
static_assert(offsetof(DspReconfigure, mode) == 3);

// ---- control indications (first byte of an N_EDATA indication) ----------------------------------
constexpr uint8_t kDspIndSync = 0;
constexpr uint8_t kDspIndDcdOff = 1;
constexpr uint8_t kDspIndDcdOn = 2;
constexpr uint8_t kDspIndCtsOff = 3;
constexpr uint8_t kDspIndCtsOn = 4;
constexpr uint8_t kDspIndCiDetected = 14;
constexpr uint8_t kDspIndToneDetected = 21; // second byte 'G': V.21 channel 2

// A DCD_ON or CTS_ON of more than this many bytes carries the V.34 state.
constexpr uint32_t kDspV34StateMin = 23;
constexpr uint32_t kDspV34Channel = 3;       // 'F' control channel, 'G' primary channel
constexpr uint32_t kDspV34TxRate = 12;       // u32 bit/s, 0 when not transmitting
constexpr uint32_t kDspV34RxRate = 16;       // u32 bit/s, 0 when not receiving
constexpr uint32_t kDspV34CtrlRate1 = 20;    // u16 bit/s
constexpr uint32_t kDspV34CtrlRate2 = 22;    // u16 bit/s

// ---- data kinds (last byte of an N_DATA indication) --------------------------------------------
constexpr uint8_t kDspData = 0;
constexpr uint8_t kDspFlushedData = 1;
constexpr uint8_t kDspHdlc = 2;
constexpr uint8_t kDspAbortedHdlc = 3;
constexpr uint8_t kDspWrongCrcHdlc = 4;
constexpr uint8_t kDspFlushedHdlc = 5;
