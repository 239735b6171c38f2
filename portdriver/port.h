// Port layer records: the port list of descriptors, the port context of every
// port with its client header, bindings and state, and the port layer's
// operation tables towards the front end and from the ISDN layer.
#pragma once

#include "portdriver/fax.h"
#include "portdriver/modem_state.h"
#include "portdriver/msgq.h"
#include "portdriver/sys_srv.h"

#include <cstddef>
#include <cstdint>

struct PortContext;
struct ChannelRecord;

// ---- DCB ------------------------------------------------------------------------------------
struct Dcb {
    uint32_t length;
    uint32_t baudRate;
    uint32_t bitMask;
    uint32_t xonLimit;
    uint32_t xoffLimit;
    uint16_t reserved20;
    uint8_t byteSize;
    uint8_t parity;
    uint8_t stopBits;
    uint8_t xonChar;
    uint8_t xoffChar;
    uint8_t errorChar;
    uint8_t eofChar;
    uint8_t evtChar1;
    uint8_t evtChar2;
    uint8_t reserved31;
    uint32_t timeouts[4];
};
static_assert(sizeof(Dcb) == 48);
static_assert(offsetof(Dcb, byteSize) == 22);
static_assert(offsetof(Dcb, timeouts) == 32);

constexpr uint32_t kDcbDtrOnOpen = 0x40000;
constexpr uint32_t kDcbRtsOnOpen = 0x100000;

// ---- operation tables -------------------------------------------------------------------------
// A slot of a table whose routines other layers fill; each slot is cast to
// its own form where it is called.
using PortSlot = void (*)();

constexpr int kPortFunctionCount = 22;
constexpr int kPortFunctionsAnnounced = 19; // the count in the client header
constexpr int kPortFnClose = 4;
struct PortFunctions {
    PortSlot slot[kPortFunctionCount];
};

constexpr int kPortCallbackCount = 11;
constexpr int kPortCbPortName = 5;
struct PortCallbacks {
    PortSlot slot[kPortCallbackCount];
};

// The ISDN layer's table, as far as the port layer calls it so far.
using IsdnBindPortFn = int (*)(PortContext* port, const char* adapter);
struct IsdnOps {
    PortSlot slot[8]; // Xmit, Dial, NoOp, Answer, Drop, NoOp, NoOp, Capabilities
    IsdnBindPortFn BindPort;
    IsdnBindPortFn isdnUnbindPort;
};

extern const PortFunctions kPortFunctions;
extern const PortCallbacks kPortCallbacks;

// ---- bindings --------------------------------------------------------------------------------
constexpr int kMaxBindings = 32;
constexpr int kMaxMsns = 10;
constexpr int kMsnSize = 48;

struct PortBinding {
    uint32_t LineType;
    char BindTo[32];
    uint32_t BindToChannels;
    uint32_t AcceptServicesMask;
    uint32_t NumberModeMSN;
    uint32_t numMSNs;
    char MSN[kMaxMsns][kMsnSize];
    uint32_t CallPolicyIncoming;
};
static_assert(sizeof(PortBinding) == 4 + 32 + 4 * 4 + 480 + 4);
static_assert(offsetof(PortBinding, MSN) == 52);

// ---- port context -------------------------------------------------------------------------------
constexpr uint16_t kPortContextSize = 28080;
constexpr uint16_t kPortContextVersion = 1;
constexpr uint32_t kPortSign = 0x534D5446; // "FTMS"
constexpr uint32_t kPortRxSize = 4096;
constexpr uint32_t kPortTxSize = 6144;
constexpr uint32_t kPortTxReported = 4096;
constexpr uint32_t kPortCompileSize = 256;
constexpr uint32_t kPortFrameSize = 2048;
// Room for the longest encoded form of a frame of the channel: every byte
// escaped, the two check bytes escaped, two flags.
constexpr uint32_t kPortRxWorkSize = 2 * (kPortFrameSize + 2) + 2;
constexpr uint32_t kPortModemStateEvents = 0xC00;
constexpr int kPortNameSize = 16;

// Last-error and open error codes.
constexpr int32_t PORT_ERR_UNKNOWN = -1;
constexpr int32_t PORT_ERR_OPEN = -2;
constexpr int32_t PORT_ERR_NOMEM = -4;
constexpr int32_t PORT_ERR_NOISDN = -10;
constexpr int32_t PORT_ERR_ARGS = -21;

// ModemState values the port layer itself tests.
constexpr uint8_t MS_IDLE = 0;
constexpr uint8_t MS_COMMAND = 1;
constexpr uint8_t MS_CONNECTED = 7;
constexpr uint8_t MS_DATA = 8;
constexpr uint8_t MS_ESCAPE = 9;

using PortNotifyFn = void (*)(PortContext* port, void* reference, uint32_t kind, uint32_t events);

struct PortRing {
    uint8_t* buffer;
    uint32_t size;
    uint32_t count;
    uint32_t readIndex;
    uint32_t writeIndex;
};

struct PortTxArea {
    uint8_t* buffer;
    uint32_t size; // as reported to the client
    uint32_t count;
};

struct PortContext {
    // client header
    uint16_t size;
    uint16_t version;
    const PortFunctions* functions;
    uint32_t functionCount;
    int32_t lastError;
    uint32_t eventWordInternal;
    uint32_t commErrors;
    uint8_t modemStatusInternal;
    PortRing rx;
    PortTxArea tx;
    uint32_t sign;
    int32_t rxTimeInternal;
    Dcb dcb;
    PortNotifyFn eventNotify;
    void* eventReference;
    uint32_t eventMask;
    PortNotifyFn readNotify;
    void* readReference;
    int32_t readThreshold;
    PortNotifyFn writeNotify;
    void* writeReference;
    uint32_t writeThreshold;
    uint32_t* eventWord;
    uint8_t dtr;
    uint8_t rts;
    uint8_t* modemStatus;
    uint8_t adapterLines;
    int32_t* rxTime;
    uint32_t modemStateEvents;

    // work area of the AT interpreter, responses and fax classes (cleared by Open)
    uint8_t work[512];

    // identity
    char name[kPortNameSize];
    void* block;
    uint8_t openFlag;

    // state, under the port lock
    QLock lock;
    uint32_t lastActivityTick;
    uint64_t lastCallEnd;
    int32_t notifyNesting;
    void* rxInternalBlock;
    uint8_t* rxInternal;
    uint32_t rxInternalSize;
    NamedTimer rxNotifyTimer;
    uint8_t timerLogic;
    uint8_t xoffStop;
    uint8_t stateOnOpen;
    uint8_t firstWrite;
    uint8_t flowMode;
    uint8_t txStopped;
    uint8_t writeOvershot;
    void* txInternalBlock;
    uint8_t* txInternal;
    uint32_t txInternalSize;
    MsgQueue txQueue;
    uint32_t deferDeadline;
    NamedTimer txDeferTimer;
    uint8_t frame[kPortFrameSize];
    // A frame built from data the write path has already taken in (a decoded
    // PPP frame) that the transmit queue could not take yet: it lies in
    // `frame` and goes out before anything new is built from the input.
    uint32_t heldLength;
    uint16_t heldType;
    uint8_t compile[kPortCompileSize];
    uint32_t compileCount;
    NamedTimer txCompileTimer;
    NamedTimer breakTimer;
    uint32_t breakActive;
    uint8_t ModemState;
    uint8_t callDirection;
    uint8_t portMode;
    uint8_t faxClass;
    uint16_t readDelay;
    uint16_t readThreshold16;
    uint16_t txPacing;
    uint16_t splitSize;
    uint16_t txBusy;
    ChannelRecord* channel;
    uint32_t bindingCount;
    PortBinding bindings[kMaxBindings];
    uint32_t profileNumber;
    uint32_t fax2DisableEC;
    char initCmds[64];
    AtProfile profile;

    // emulated modem and data path
    AtState at;
    FramingState fr;
    uint8_t adapterCts;  // CTS as the adapter reports it
    uint8_t txRequest;   // a transmitter request is outstanding
    uint8_t rxFresh;     // the receive path has not seen data of this call
    uint8_t commErrorsPending;
    uint8_t rxWork[kPortRxWorkSize];
    // fax classes
    FaxState fax;
};

// ---- port descriptors -------------------------------------------------------------------------------
constexpr int kPortKeySize = 4;
struct PortDesc {
    uint32_t inUse;
    PortDesc* next;
    PortDesc* nextPage;
    PortDesc* page;
    void* pageBlock;
    PortContext* port;
    char name[kPortNameSize];
    char keyName[kPortKeySize];
    uint8_t mark;
};

constexpr uint32_t kPortPageSize = 4096;
constexpr uint32_t kPortDescsPerPage = 42;
static_assert(sizeof(PortDesc) * kPortDescsPerPage <= kPortPageSize);

PortDesc* AllocPort(const char* name, const char* caller);
// The same, setting the port's profile key name (null keeps it); a name of
// more than 15 characters or a key of more than 3 is refused (*refused set).
PortDesc* AllocPort(const char* name, const char* caller, const char* keyName, bool* refused);
void FreePort(PortDesc* d);
PortContext* Create(const char* name, int32_t* error);
PortContext* Open(const char* name, void* unused, int32_t* error);
int Close(PortContext* port);
const char* PortName(PortContext* port);
void portReadProfile(PortDesc* d);
void Watchdog(void* unused);
uint32_t portTxBacklog(PortContext* port);
// The descriptor number `n` of the port list (counted from 0), or null.
PortDesc* portDescAt(uint32_t n);
