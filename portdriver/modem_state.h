// The emulated modem's records inside a port context: the AT profile with its
// built-in part, the command-line and response state of the AT interpreter,
// and the framing state of the data path.
#pragma once

#include "portdriver/callparms.h"
#include "portdriver/msgq.h"
#include "portdriver/sys_srv.h"

#include <cstddef>
#include <cstdint>

constexpr int kAtTextSize = 47;
constexpr int kAtLineSize = 64;
constexpr int kAtRspAreaSize = 256;
constexpr int kAtProfileCount = 17;

// The settings a built-in profile row gives; the AT profile begins with the same fields
// (protLock is +iU, rspDelay +iD, rnaFraming +iF; sb, sl and sh are a length byte and the
// bytes of +iSB, +iSL and +iSH).
#define AT_PROFILE_ROW_FIELDS \
    uint8_t number; \
    uint8_t mode; \
    uint8_t protocol; \
    uint8_t service; \
    uint8_t subService; \
    uint8_t calledOctet; \
    uint16_t callingOctets; \
    uint8_t speedSel; \
    uint8_t dataAtConnect; \
    uint8_t E, Q, V, X; \
    uint8_t ampD, ampG, ampK, ampQ; \
    uint8_t bsV, bsN; \
    uint8_t pctC, dashJ, dollarF; \
    uint16_t x25Num1, x25Num2; \
    uint8_t x25Modulus, x25Window; \
    uint8_t protLock; \
    uint8_t rspDelay; \
    uint8_t rnaFraming; \
    uint8_t cidMode; \
    uint8_t sb[12]; \
    uint8_t sl[20]; \
    uint8_t sh[4]; \
    uint8_t overrideReg; \
    uint8_t overrideVal;

struct AtProfileRow {
    AT_PROFILE_ROW_FIELDS
};

// The whole AT profile of a port.
struct AtProfile {
    AT_PROFILE_ROW_FIELDS
    uint8_t S[256];
    uint8_t selReg;
    uint8_t plusT;
    uint8_t rnaOptions; // +iG
    uint16_t frameLimit; // +iL
    uint16_t readDelay;  // +iW
    uint16_t readThreshold; // +iX
    uint16_t pacing;        // +iY, bit/s
    uint16_t splitSize;     // +iZ
    uint16_t idleLimit;     // \T, units of 10 s
    uint16_t curRspDelay;
    uint8_t initFlag;
    uint8_t mrFlag;
    uint16_t modNumber;
    char modName[16];
    uint8_t automodeOff;
    ModemParms modem;
    uint32_t speed;
    uint8_t dialSemicolon;
    uint8_t callDataAtConnect;
    uint8_t callProtocol;
    char answerAddr[kAtTextSize];
    char answerSub[kAtTextSize];
    char ownNumber[kAtTextSize];
    char ownSub[kAtTextSize];
    char lastDialled[kAtTextSize];
    char lastCaller[kAtTextSize];
    char callingName[64];
    char lastCalled[kAtTextSize];
    // V.8
    uint8_t a8Sel[2];
    uint8_t a8Data[8];
    uint8_t a8DataCount;
    uint8_t a8Third;
    uint16_t a8List1[8];
    uint8_t a8List1Count;
    uint16_t a8List2[8];
    uint8_t a8List2Count;
    uint8_t a8MenuOut[8];
    uint8_t a8MenuOutCount;
    uint8_t a8MenuIn[8];
    uint8_t a8MenuInCount;
};
static_assert(offsetof(AtProfile, S) >= sizeof(AtProfileRow));
static_assert(offsetof(AtProfile, overrideVal) == offsetof(AtProfileRow, overrideVal));

// Command line, escape detection, response queue and call of the AT interpreter.
struct AtState {
    char rawLine[kAtLineSize];
    uint8_t rawCount;
    char cmdLine[kAtLineSize];
    uint32_t escCount;
    uint32_t lastWriteTime; // ms of the tick count, never 0 once written; 0: no write since the port opened
    NamedTimer escTimer;
    NamedTimer rspTimer;
    NamedTimer dialDelayTimer;
    NamedTimer ringTimer;
    SysDpc answerDpc;
    uint8_t timersReady;
    MsgQueue rspQueue;
    uint8_t rspArea[kAtRspAreaSize];
    uint32_t ringCount;
    uint32_t dialRetries;
    CallParms call;     // the call being dialled or answered
    CallParms saved;    // the offered call; kept on profile 14 for a callback
    uint8_t savedValid;
    uint8_t ecBlock[kEcBlockSize];
    uint8_t protoBlock[kProtoBlockSize];
    uint8_t incoming; // the connection was answered here
};

// ---- framing of the data path ----------------------------------------------------------
constexpr uint32_t kPppSaveSize = 96;
constexpr uint32_t kFrameMax = 2048;

struct PppSide {
    uint8_t flags;
    uint8_t pending;
    uint8_t remembered;
    uint8_t savedLength;
    uint8_t saved[kPppSaveSize];
    uint32_t savedAccm;
    uint32_t accm;
    uint32_t defaultAccm;
};

struct PppTrack {
    PppSide app; // frames from the application
    PppSide net; // frames from the network
    uint8_t rebuild[kPppSaveSize + 8];
};

struct PppEncoder {
    uint8_t phase;
    uint8_t fcs[2];
    uint8_t fcsIndex;
    const uint8_t* in;
    uint32_t inLength;
    uint8_t* out;
    uint32_t outPos;
    uint32_t outSize;
};

struct PppDecoder {
    uint8_t phase;
    uint8_t done; // the last call returned a whole frame
    uint8_t* out;
    uint32_t outPos;
    uint32_t outSize;
    const uint8_t* in;
    uint32_t inLength;
};

struct FramingState {
    uint8_t rnaState;
    uint8_t rnaOptions;
    PppTrack track;
    PppDecoder decoder;
    uint8_t decodeBuffer[kFrameMax];
    uint8_t btxPhase;
    uint16_t btxAck;
    uint16_t pageLength;
    uint16_t pageSent;
    uint16_t pageSize;
    uint8_t page[kFrameMax];
    uint16_t holdLength;
    uint8_t hold[256];
};
