// The "Shorthold/Callback Layer": third row of the layer table, between the
// async/sync conversion layer below and the PPP filter layer above.
//
// Per line it remembers callback numbers (from CBCP through a configuration
// request), reserves lines for callbacks and substitutes the saved number
// when the callback is dialled; it prefixes or checks the calling number of
// incoming calls; and it releases the B-channel of an idle data call while
// the upper layers keep their connection (shorthold), re-establishing it on
// traffic. A line dispatches through a replaceable table of operations:
// default, client (the line dialled) or server (the line answered).
#pragma once

#include "ial/call_records.h"
#include "sys/wmp/layer.h"
#include "sys/base/sys_services.h"
#include "shorthold/sh_frame.h"

#include <cstdint>

struct HwInfo;
struct ShCbLine;

// ---- configuration request forms read by this layer -------------------------------
// CONFIG_LINK_PARAMETERS, as the PPP filter layer builds it.
struct __attribute__((packed)) ShLinkParams {
    uint32_t type;
    uint32_t headerPadding;
    uint32_t tailPadding;
    uint32_t maxSendFrame;
    uint32_t sendFraming;     // 0x100 PPP, 0x200 ACFC, 0x400 PFC
    uint32_t sendCompression;
    uint32_t sendAccm;
    uint8_t localMagic[4];    // big-endian as negotiated
    uint32_t maxRecvFrame;
    uint32_t recvFraming;
    uint32_t recvCompression;
    uint32_t recvAccm;
    uint8_t remoteMagic[4];
};
static_assert(sizeof(ShLinkParams) == 52);
static_assert(offsetof(ShLinkParams, localMagic) == 28);
static_assert(offsetof(ShLinkParams, remoteMagic) == 48);

// CONFIG_COMPRESSION_MODE: per direction type, option length, option bytes.
struct __attribute__((packed)) ShCompressionDir {
    uint32_t type;
    uint32_t length;
    uint8_t options[24];
};
struct __attribute__((packed)) ShCompressionRequest {
    uint32_t type;
    ShCompressionDir send;
    ShCompressionDir recv;
};
static_assert(sizeof(ShCompressionRequest) == 68);

// CONFIG_CALLBACK_NUMBER: the dialling side's half, then the answering side's.
constexpr size_t SH_CALLBACK_ADDRESS_SIZE = 60;
struct __attribute__((packed)) ShCallbackHalf {
    uint32_t mode;   // 1: the address is given; else call back the calling number
    uint32_t delay;  // seconds
    char address[SH_CALLBACK_ADDRESS_SIZE];
};
struct __attribute__((packed)) ShCallbackRequest {
    uint32_t type;
    ShCallbackHalf dialled;
    ShCallbackHalf answered;
};
static_assert(sizeof(ShCallbackRequest) == 140);
static_assert(offsetof(ShCallbackRequest, answered) == 72);

// ---- line operations --------------------------------------------------------------------
struct ShCbLineOps {
    void (*timeout)(ShCbLine* line);
    void (*event)(ShCbLine* line, IsdnEvent* ev);
    void (*tick)(ShCbLine* line, uint32_t intervalMs);
    uint32_t (*listen)(ShCbLine* line, IalListenParam* rec);
    uint32_t (*dial)(ShCbLine* line, IalDialParam* rec);
    uint32_t (*accept)(ShCbLine* line, IalAcceptParam* rec);
    uint32_t (*disc)(ShCbLine* line, IalDiscParam* rec);
    uint32_t (*send)(ShCbLine* line, pktDesc* pkt);
    uint32_t (*recv)(ShCbLine* line, pktDesc* pkt);
};
extern const ShCbLineOps shCbDefaultOps;
extern const ShCbLineOps shCbClientOps;
extern const ShCbLineOps shCbServerOps;

// ---- line states ---------------------------------------------------------------------------
constexpr uint32_t SHCB_IDLE = 1;
constexpr uint32_t SHCB_DIALING = 2;
constexpr uint32_t SHCB_OFFERING = 4;
constexpr uint32_t SHCB_CONNECTED = 8;
constexpr uint32_t SHCB_DISCONNECTING = 16;
constexpr uint32_t SHCB_SH_REQUESTED = 0x1000; // Shorthold_Req/Ack sent, waiting for the B-channel to go
constexpr uint32_t SHCB_SH_HOLD = 0x2000;      // shorthold, no B-channel
constexpr uint32_t SHCB_SH_REDIAL = 0x4000;    // redial pending or in progress
constexpr uint32_t SHCB_SH_RESUME = 0x8000;    // resuming
inline bool shIsShortholdState(uint32_t s) {
    return s == SHCB_SH_REQUESTED || s == SHCB_SH_HOLD || s == SHCB_SH_REDIAL || s == SHCB_SH_RESUME;
}

// Event masks this layer hands down on its own calls.
constexpr uint64_t SH_MASK_DISC_CHANNEL = 0x08007680;
constexpr uint64_t SH_MASK_LISTEN = 0x08000680;
constexpr uint64_t SH_MASK_CLIENT_REDIAL = 0x0800770A;
constexpr uint64_t SH_MASK_SERVER_CALL = 0x0800770C;
constexpr uint64_t SH_MASK_SERVER_RESUME_ACCEPT = 0x08007F00;
constexpr uint64_t SH_MASK_DIAL_ADD = 0x08000008;
constexpr uint64_t SH_MASK_ACCEPT_ADD = 0x08000800;

// Timers of the protocol (ms).
constexpr uint32_t SH_REPLY_TIMEOUT_MS = 1000;
constexpr uint32_t SH_CLIENT_DISC_DELAY_MS = 1200;
constexpr uint32_t SH_CLIENT_REDIAL_DELAY_MS = 3000;
constexpr uint32_t SH_SERVER_RETRY_MS = 7000;
constexpr uint32_t SH_MAX_RESUME_FRAMES = 6;
constexpr uint32_t SH_MAX_CLIENT_CALLS = 7;
constexpr uint32_t SH_MAX_SERVER_RETRIES = 4; // gives up after 3 failed re-establishments

// Interval of the layer's check timer: the IDI abstraction layer's fixed
// hardware check interval.
constexpr uint32_t SHCB_CHECK_INTERVAL_MS = 1000;

// Callback reservations: delay x 1000 ms (15000 ms for delay 0) + 120000 ms.
constexpr uint32_t SHCB_CALLBACK_DEFAULT_MS = 15000;
constexpr uint32_t SHCB_CALLBACK_EXTRA_MS = 120000;

constexpr size_t SHCB_PREFIX_SIZE = 32;
constexpr size_t SHCB_PATH_SIZE = 248;

struct ShCbAdapter {
    uint32_t numControllers;
    uint32_t numLines;
    HwInfo* hwInfo;
    const LayerIf* lower;
    NDIS_HANDLE configHandle;
    NDIS_HANDLE miniportHandle;   // set: the slot is in use
    uint32_t baseLineId;          // adapter index << 16
    uint32_t NumberChecking;
    uint32_t ShortholdMode;
    uint32_t ShortholdTime;       // seconds
    uint32_t IgnoreCallbackNumber;
    uint32_t ForceAnalogBcOnCallback;
    uint32_t CallbackPrefixMode;
    char CallbackPrefix[SHCB_PREFIX_SIZE + 1];
    SysLock lock;
    MemDescriptor memory;         // owner "shCbInit"
    SysTimer checkTimer;          // periodic
    ShCbLine* lines;
    uint32_t adapterIndex;
};

struct ShCbLine {
    uint32_t tag;                 // LINE_TAG_SHORTHOLD 'ShCb'
    uint16_t lineIndex;
    uint16_t adapterIndex;
    uint8_t dialled;              // 1: the line placed the current call
    uint8_t timerInitialized;
    uint8_t channelUp;            // a call is connected below (CONNECT seen, no DISCONNECT/IDLE since)
    uint8_t releasing;            // the call below is going (DISCONNECT seen, IDLE not yet)
    SysTimer timer;               // one-shot; expiry runs the timeout operation
    uint32_t idleLimit;           // ms; 0: no shorthold request
    uint32_t idleTime;            // ms
    uint32_t state;
    uint32_t listenCaps;

    IsdnNumber callbackNumber;    // the number this line is to call back
    connAttr callbackAttr;
    uint32_t callbackTime;        // ms left of the block
    IsdnNumber expectedNumber;    // the number from which this line expects its callback
    connAttr expectedAttr;
    uint32_t expectedTime;        // ms left
    uint32_t callbackIdentified;

    IsdnNumber number;            // dialled number, or the caller of an incoming call
    connAttr attr;                // the current call's attributes
    cbContext upper;              // the layer above

    ShCompressionRequest compression;
    uint32_t compressionValid;
    ShLinkParams linkParams;      // kept up to the receive ACCM; remote magic separately
    uint32_t linkParamsValid;
    uint8_t remoteMagic[4];

    uint32_t callRetry;
    uint32_t frameRetry;
    uint32_t discRequested;
    uint32_t closeAfterReply;
    uint8_t pendingReply;         // a reply waiting for the frame block to come back from below
    uint8_t holdAgreed;           // client: Shorthold_Ack came for the open request, the channel goes at our release;
                                  // server: its Shorthold_Ack went out, the client may let the channel go
    const ShCbLineOps* ops;
    uint32_t ownMode;
    uint32_t remoteMode;
    uint8_t ownAddress[SH_NETADDR_SIZE];
    uint8_t remoteAddress[SH_NETADDR_SIZE];

    uint8_t frame[SH_FRAME_BUFFER_SIZE];
    pktDesc framePkt;             // free while its length is 0
    pktDesc* sendQueue;
    pktDesc* recvQueue;

    ShCbAdapter* adapter;
};

// ---- the layer's entries ------------------------------------------------------------------
void* shCbInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo, const LayerIf** layerIf);
void shCbIfDeinit(void* context);
uint32_t shcbIfConfig(LineID line, ConfigRequest* req);
uint32_t shCbIfListen(LineID line, IalListenParam* rec);
uint32_t shCbIfDial(LineID line, IalDialParam* rec);
uint32_t shCbIfAccept(LineID line, IalAcceptParam* rec);
uint32_t shCbIfDisc(LineID line, IalDiscParam* rec);
uint32_t shCbIfSend(LineID line, pktDesc* pkt);
uint32_t shCbIfRecv(LineID line, pktDesc* pkt);
extern const LayerIf shCbLayerIf;

// Handler installed below; timer expiry of a line.
void genericCbHandler(IsdnEvent* ev, void* context);
void genericShTimer(void* context, SysTimer* timer, void* arg2, void* arg3);

// ---- inside the layer (shared between its sources) ----------------------------------------
ShCbAdapter* shCbAdapterAt(uint32_t index);
ShCbLine* shCbGetLine(LineID id);
inline LineID shLineId(const ShCbLine* line) { return line->adapter->baseLineId | line->lineIndex; }

void shCbPostEvent(ShCbLine* line, IsdnEvent* ev);
void shDefaultEvent(ShCbLine* line, IsdnEvent* ev);   // "passed up"
void shSetOps(ShCbLine* line, const ShCbLineOps* ops);

int numberMatch(const IsdnNumber* saved, const IsdnNumber* incoming, bool subaddressSwitch);
bool concatOAD(ShCbAdapter* a, int lineNo, IsdnNumber* n);
void reduceOAD(ShCbAdapter* a, int lineNo, IsdnNumber* n);
int cbCheckAccept(ShCbLine* line, IsdnEvent* ring);
// When `taken` is given it receives the line whose callback record the dial
// used (NULL when none), and `takenTime` the block time that record had.
int cbSearchCPN(ShCbLine* line, ShCbLine** taken = nullptr, uint32_t* takenTime = nullptr);
void saveExpectedCaller(ShCbLine* line, const ShCallbackHalf* half);
void saveCallbackNumber(ShCbLine* line, const ShCallbackHalf* half);
uint32_t SHCBconfigureParam(ShCbAdapter* a, uint32_t id, const void* value, uint32_t length);

// Frame protocol (sh_proto.cpp).
int shInitFrame(ShCbLine* line, pktDesc* pkt, uint8_t type);
int shRecognizeFrame(ShCbLine* line, const pktDesc* pkt, ShRecognized* out);
void shAppendSend(ShCbLine* line, pktDesc* pkt);
void shAppendRecv(ShCbLine* line, pktDesc* pkt);
bool shInsertSendQue(ShCbLine* line, pktDesc* pkt);
void shStartRecv(ShCbLine* line);
void shFlushQueues(ShCbLine* line);
void shReturnQueues(ShCbLine* line);
void shReplayConfig(ShCbLine* line);
uint32_t shDiscChannel(ShCbLine* line, uint32_t cause);
uint32_t shListen(ShCbLine* line);
void shFinalDisc(ShCbLine* line, uint32_t event);
// The server's signalling call for a held client connection: the client's
// timer runs out after a short pause and the client then dials the server.
// The caller refuses the signalling call and sets the redial state.
void shClientTriggered(ShCbLine* line, const char* incoming);
// A SEND_DONE of the line's own frame block: frees the block unless it
// waits in the send queue again (a completion of an earlier attempt that the
// layer below kept). True when the event was the frame block's.
bool shFrameSendDone(ShCbLine* line, const IsdnEvent* ev);
void shSetTimer(ShCbLine* line, uint32_t ms);
void shCancelTimer(ShCbLine* line);
bool shTimerRunning(const ShCbLine* line);

// Driver-wide frame counter of mode-2 frames.
extern uint32_t shFrameCounter;

// Management: the line state ("SHCB State").
uint32_t shCbLineState(uint32_t adapterIndex, uint32_t lineIndex, bool* found);
// Management of the adapter directory: the 32-bit values "ShortholdMode",
// "ShortholdTime", "IgnoreCallbackNumber", "NumberChecking",
// "CallbackPrefixMode" and "ForceAnalogBcOnCallback" (read and written in
// place), and "CallbackPrefix". NULL / false for an adapter index above 33,
// a slot not in use or another name.
uint32_t* shCbAdapterNumber(uint32_t adapterIndex, const char* name);
const char* shCbAdapterPrefix(uint32_t adapterIndex);
// A new prefix of at most 31 characters (the text is read up to its NUL
// within `length` bytes); a longer one is refused and changes nothing.
bool shCbWriteAdapterPrefix(uint32_t adapterIndex, const char* text, uint32_t length);
