// The fax classes of the emulated modem: the +F command layer shared by the
// classes (class selection, identification, +FIT, +FLO, +FPR and the class
// dispatch), class 1 and 1.0 (the modem on the adapter's DSP, driven by mode
// and sync messages) and class 2 (T.30 on the adapter).
#pragma once

#include "portdriver/msgq.h"
#include "portdriver/sys_srv.h"

#include <cstdint>

struct PortContext;

// Fax class codes (PortContext::faxClass).
constexpr uint8_t FAX_DATA = 0;
constexpr uint8_t FAX_CLASS1 = 1;
constexpr uint8_t FAX_CLASS10 = 2;
constexpr uint8_t FAX_CLASS2 = 3;

// Handler kinds.
constexpr int FAXK_ACTION = -1;
constexpr int FAXK_SET = 0;
constexpr int FAXK_READ = 1;
constexpr int FAXK_TEST = 2;

// Class-1 phases.
enum : uint8_t {
    F1_IDLE = 0,
    F1_DCD = 1,
    F1_CTS = 2,
    F1_XMIT = 3,
    F1_RECV = 4,
    F1_TERM = 5,
    F1_TOV8 = 6,
    F1_V8 = 7,
    F1_TOCT = 8,
    F1_CTRL = 9,
    F1_TOPR = 10,
    F1_PRI = 11,
    F1_TODI = 12,
    F1_DISC = 13,
};

constexpr uint32_t kFax1QueueSize = 512;
constexpr uint32_t kFax1FrameSize = 512;

struct Fax1State {
    uint8_t up;
    uint8_t phase;
    uint8_t timerReason;
    uint8_t txDle;
    uint8_t rxDle;
    uint8_t outstanding;
    uint8_t pendingSyncs;
    uint8_t reconfigRequested;
    uint32_t lastSync; // ms, never 0 once set; 0 none
    uint16_t curMode;
    uint16_t reqMode;
    uint16_t modeParam;
    uint16_t silence;
    uint16_t txSilence;
    uint16_t rxSilence;
    uint8_t noDelay; // the requested mode message goes without delay (V.34 channels)
    uint8_t v34On;
    uint8_t far;
    uint8_t fcl;
    uint8_t fdd;
    // V.34 fields
    uint8_t source;
    uint8_t control;
    uint8_t markSent;
    uint8_t primaryRate;
    uint8_t controlRates[2];
    uint16_t role;
    uint8_t f34[5];
    MsgQueue escQueue;
    uint8_t escArea[kFax1QueueSize];
    uint8_t frame[kFax1FrameSize];
    uint16_t frameLength;
    uint8_t frameOverrun;
    NamedTimer timer;
    uint8_t timerReady;
};

constexpr uint32_t kFax2LineMax = 4096;
constexpr uint32_t kFax2Params = 10; // VR, BR, WD, LN, DF, EC, BF, ST, JP, form

struct Fax2State {
    uint8_t phase;
    uint8_t hangupCode;
    uint8_t postPage; // 0 MPS, 1 EOM, 2 EOP
    uint8_t pageStatus;
    uint8_t initialised;
    uint8_t bor;
    uint8_t docStarted; // the SFF document header of this call has gone out
    char localId[21];
    char remoteId[21];
    uint8_t dcc[kFax2Params];
    uint8_t dis[kFax2Params];
    uint8_t dcs[kFax2Params];
    uint8_t limits[kFax2Params];
    int32_t pendingResult;
    // page data from the application
    uint8_t line[kFax2LineMax];
    uint32_t lineLength;
    uint32_t shift;     // bits not yet given to the line, newest in bit 0
    uint8_t pending;    // how many of them
    uint8_t lineByte;   // bits of the line's next byte
    uint8_t lineBits;
    uint8_t dle;
    uint8_t record[kFax2LineMax + 3];
    uint32_t writes, eols, emptyLines, blockMax, lineMax, pages;
    // page data to the application
    uint8_t rxState;    // 1 document header, 2 page header, 3 record, 4 line data
    uint8_t rxSub;      // bytes of the current header or length field taken
    uint8_t rxSkipKind; // what the skipped bytes are
    uint16_t rxLength;
    uint32_t rxLeft;    // bytes left to skip or of the current line
    uint32_t linesReceived;
};

struct FaxState {
    uint8_t offered;
    uint32_t txMods;
    uint32_t rxMods;
    uint8_t fitTime;
    uint8_t fitAction;
    uint8_t rate;
    uint8_t flow;
    Fax1State f1;
    Fax2State f2;
};

// ---- the shared layer -----------------------------------------------------------------------
void faxRsp(PortContext* p, const char* text);
void faxRspf(PortContext* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- class 1 and 1.0 ------------------------------------------------------------------------
const char* fax1PhaseName(uint8_t phase, char* buffer, uint32_t size);
void fax1Params(PortContext* p);
void fax1Up(PortContext* p);
int fax1Hangup(PortContext* p);
void fax1Stop(PortContext* p);
void fax1SetClass(PortContext* p);
// +FIT was set: a running wait for the application takes the new time.
void fax1InactivityChanged(PortContext* p);
uint32_t fax1Write(PortContext* p, const uint8_t** data, uint32_t length, uint8_t* frame, uint32_t size,
                   uint16_t* type);
uint32_t fax1Recv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type, uint8_t* out, uint32_t size);
void fax1Timer(void* port);
int fax1FTS(PortContext* p, int kind, int32_t value, const char** c);
int fax1FRS(PortContext* p, int kind, int32_t value, const char** c);
int fax1FTH(PortContext* p, int kind, int32_t value, const char** c);
int fax1FRH(PortContext* p, int kind, int32_t value, const char** c);
int fax1FTM(PortContext* p, int kind, int32_t value, const char** c);
int fax1FRM(PortContext* p, int kind, int32_t value, const char** c);
int fax1F34(PortContext* p, int kind, int32_t value, const char** c);
int fax1FAR(PortContext* p, int kind, int32_t value, const char** c);
int fax1FCL(PortContext* p, int kind, int32_t value, const char** c);
int fax1FDD(PortContext* p, int kind, int32_t value, const char** c);

// ---- class 2 ----------------------------------------------------------------------------------
void fax2Params(PortContext* p);
void fax2SetClass(PortContext* p);
void fax2Up(PortContext* p);
int fax2Hangup(PortContext* p);
void fax2Stop(PortContext* p);
void fax2TxEmpty(PortContext* p);
int fax2DialParms(PortContext* p, uint8_t* block);
uint32_t fax2Write(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* frame, uint32_t size);
uint32_t fax2Recv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type);
int fax2FBOR(PortContext* p, int kind, int32_t value, const char** c);
int fax2FCR(PortContext* p, int kind, int32_t value, const char** c);
int fax2FDCC(PortContext* p, int kind, int32_t value, const char** c);
int fax2FDIS(PortContext* p, int kind, int32_t value, const char** c);
int fax2CmdDR(PortContext* p, int kind, int32_t value, const char** c);
int fax2CmdDT(PortContext* p, int kind, int32_t value, const char** c);
int fax2FET(PortContext* p, int kind, int32_t value, const char** c);
int fax2FK(PortContext* p, int kind, int32_t value, const char** c);
int fax2FLID(PortContext* p, int kind, int32_t value, const char** c);
