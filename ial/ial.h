// IDI abstraction layer: the bottom line layer of every adapter instance.
//
// A `Link` is the logical line the upper layers address with a LineID; an
// `iLnk` is a real line, one B-channel slot of a controller with its
// signalling and network entity. Link n starts paired with iLnk n; a call may
// bind a Link to another idle real line of its group for the call's duration.
//
// Requests of a line wait in the line's request queue and go out one at a
// time across both entities; return codes and indications are collected by
// the entity callback into the adapter's indication queue and handed to the
// line's current handler from the adapter's 0 ms dispatch timer.
#pragma once

#include "ial/call_records.h"
#include "ial/hwinfo.h"
#include "records/idi.h"
#include "ial/msg_queue.h"
#include "sys/wmp/layer.h"
#include "sys/base/sys_services.h"

#include <cstddef>
#include <cstdint>

struct iLnk;
struct Link;
struct IAL_CONTEXT;

// ---- limits ------------------------------------------------------------------------------
constexpr uint32_t IAL_MAX_ADAPTERS = 34;
constexpr uint32_t IAL_MAX_CONTROLLERS = 8;
constexpr uint32_t IAL_MAX_LINES = 1023;       // user[1] carries the line index in 10 bits
constexpr uint32_t IAL_MAX_SEND = 2140;        // bytes per send
constexpr uint32_t IAL_MAX_RECV_BUFFER = 4280; // receive buffer size limit
constexpr uint32_t IAL_MAX_RECV = 2140;        // bytes per data indication
constexpr uint32_t IAL_IND_QUEUE_PER_LINE = 200;
constexpr uint32_t IAL_REQ_QUEUE_SIZE = 500;
constexpr uint32_t IAL_TAG = LINE_TAG_IAL;
constexpr uint32_t IAL_CHECK_INTERVAL_MS = 1000;
constexpr uint32_t IAL_NO_ANSWER_DEFAULT = 10; // seconds, also the minimum
constexpr uint16_t IAL_ID_NONE = 0xFFFF;
// NoAnswerTimeout in milliseconds; a number of seconds too large for the
// millisecond count gives the longest one, not a wrapped short one.
constexpr uint32_t ialTimeoutMs(uint32_t seconds) {
    return seconds > UINT32_MAX / 1000 ? UINT32_MAX : seconds * 1000;
}

// ---- ISDN_LINK line states (one bit each) ---------------------------------------------------
constexpr uint32_t ISDN_LINK_DOWN = 0;
constexpr uint32_t ISDN_LINK_LISTEN_REQ = 0x1;
constexpr uint32_t ISDN_LINK_LISTENING = 0x2;
constexpr uint32_t ISDN_LINK_DIALING = 0x4;
constexpr uint32_t ISDN_LINK_OFFERING = 0x8;
constexpr uint32_t ISDN_LINK_CONNECTED = 0x20;
constexpr uint32_t ISDN_LINK_NDISC_IND = 0x80;
constexpr uint32_t ISDN_LINK_HANGUP_REQ = 0x400;
constexpr uint32_t ISDN_LINK_HANGUP_IND = 0x8000;
constexpr uint32_t ISDN_LINK_CALL_REQ = 0x10000;
constexpr uint32_t ISDN_LINK_PROCEED = 0x20000;
constexpr uint32_t ISDN_LINK_N_CONNECT_WAIT = 0x40000;
constexpr uint32_t ISDN_LINK_N_CONNECT = 0x80000;
constexpr uint32_t ISDN_LINK_CONN_ACK_WAIT = 0x100000;
constexpr uint32_t ISDN_LINK_ALERTING = 0x200000;
constexpr uint32_t ISDN_LINK_CALL_RES = 0x400000;
constexpr uint32_t ISDN_LINK_N_CONN_ACK = 0x800000;
constexpr uint32_t ISDN_LINK_REJECTING = 0x1000000;
constexpr uint32_t ISDN_LINK_DISCONNECTING = 0x2000000;
constexpr uint32_t ISDN_LINK_DISC_REQ = 0x4000000;
constexpr uint32_t ISDN_LINK_DISC_ACK = 0x8000000;
constexpr uint32_t ISDN_LINK_REMOVE = 0x10000000;
constexpr uint32_t ISDN_LINK_IDLE = 0x20000000;
constexpr uint32_t ISDN_LINK_RESOURCES = 0x40000000;
constexpr uint32_t ISDN_LINK_DEAD = 0x80000000;

// ---- ISDN_IND: the layer's internal indication codes ------------------------------------------
// Signalling: IDI indication n sets bit n-1 of class 0x31.
constexpr uint32_t ISDN_IND_CALL_CONF = 0x3100001;
constexpr uint32_t ISDN_IND_CALL_IND = 0x3100002;
constexpr uint32_t ISDN_IND_HANGUP = 0x3100004;
constexpr uint32_t ISDN_IND_SUSPEND = 0x3100008;
constexpr uint32_t ISDN_IND_RESUME = 0x3100010;
constexpr uint32_t ISDN_IND_SUSPEND_REJ = 0x3100020;
constexpr uint32_t ISDN_IND_SIG7 = 0x3100040;
constexpr uint32_t ISDN_IND_USER_DATA = 0x3100080;
constexpr uint32_t ISDN_IND_CONGESTION = 0x3100100;
constexpr uint32_t ISDN_IND_INDICATE = 0x3100200;
constexpr uint32_t ISDN_IND_CALL_RES = 0x3100400;
constexpr uint32_t ISDN_IND_CALL_ALERT = 0x3100800;
constexpr uint32_t ISDN_IND_INFO = 0x3101000;
constexpr uint32_t ISDN_IND_REJECT = 0x3102000;
constexpr uint32_t ISDN_IND_RESOURCES = 0x3104000;
constexpr uint32_t ISDN_IND_TEL_CTRL = 0x3108000;
constexpr uint32_t ISDN_IND_CHARGEFAC = 0x3110000;
constexpr uint32_t ISDN_IND_SIG_REMOVED = 0x3180000;
// Network.
constexpr uint32_t ISDN_IND_N_MDATA = 0x3200001;
constexpr uint32_t ISDN_IND_N_CONNECT = 0x3200002;
constexpr uint32_t ISDN_IND_N_CONNECT_ACK = 0x3200004;
constexpr uint32_t ISDN_IND_N_DISC = 0x3200008;
constexpr uint32_t ISDN_IND_N_DISC_ACK = 0x3200010;
constexpr uint32_t ISDN_IND_N_RESET = 0x3200020;
constexpr uint32_t ISDN_IND_N_RESET_ACK = 0x3200040;
constexpr uint32_t ISDN_IND_N_DATA = 0x3200080;
constexpr uint32_t ISDN_IND_N_EDATA = 0x3200100;
constexpr uint32_t ISDN_IND_N_UDATA = 0x3200200;
constexpr uint32_t ISDN_IND_N_BDATA = 0x3200400;
constexpr uint32_t ISDN_IND_N_DATA_ACK = 0x3200800;
constexpr uint32_t ISDN_IND_N_EDATA_ACK = 0x3201000;
// Send completion: error gives the result, data the sent buffer.
constexpr uint32_t ISDN_IND_N_SEND_DONE = 0x3400001;

// ISDN_IND code of an IDI indication (0 for codes without one).
uint32_t ialSigIndCode(uint8_t ind);
uint32_t ialNetIndCode(uint8_t ind);

// ---- queued records -------------------------------------------------------------------------
// One return code or indication on the adapter's indication queue (32 bytes
// plus the copied data behind it).
struct IalIndication {
    iLnk* line;
    uint32_t ind;    // ISDN_IND code, 0 for a pure return code (ASSIGN_OK: the new Id)
    uint32_t error;  // ISDN_CAUSE code, 0 for a pure indication
    uint32_t length; // data length
    uint8_t* data;   // copied data, a receive buffer, or the data of a completed send
};
static_assert(sizeof(IalIndication) == 32);
static_assert(offsetof(IalIndication, data) == 24);

using IalHandler = void (*)(iLnk* line, IalIndication* ind);

// One queued request in the line's request queue; the request data follows.
constexpr uint8_t IAL_REQ_SIG = 1;
constexpr uint8_t IAL_REQ_NET = 2;
struct IalRequest {
    uint8_t type;       // IAL_REQ_SIG or IAL_REQ_NET
    uint8_t code;       // the request code
    uint8_t pad[6];
    IdiBuffer xbuf;     // what XBufs points to while the request is out
    IalHandler handler; // installed when the return code arrives (may be NULL)
    // inline copy of the request data follows
};
static_assert(sizeof(IalRequest) == 32);
inline uint8_t* ialRequestData(IalRequest* r) { return reinterpret_cast<uint8_t*>(r) + sizeof(IalRequest); }

// ---- the records -----------------------------------------------------------------------------
// Own numbers of a controller: ten entries (Part of the binding).
struct IalNumberEntry {
    char number[24];
    uint16_t length;
};
constexpr uint32_t IAL_NUMBER_ENTRIES = 10;

struct Link {
    uint32_t tag;            // IAL_TAG; every lookup by LineID checks it
    iLnk* ilnk;              // bound real line, NULL while no call holds one
    uint16_t lineIndex;
    uint16_t ctrlIndex;      // controller of its own real line
    uint32_t lineId;
    uint32_t group;          // lines with equal own number and subaddress share a group
    HwLineStats* stats;
    cbContext cb;            // the upper layer's handler record
    char oad[24];
    uint16_t oadLen;
    char osa[24];
    uint16_t osaLen;
    IalNumberEntry* numberTable; // the controller's multiple-subscriber numbers
    uint8_t flag_range_check;    // number check mode 0..3
    uint32_t cause;          // cause of the last release
    uint32_t maxCharge;      // highest charge units of the current call
    connAttr attr;           // call attributes of the current call
    uint32_t listenCaps;
    IsdnNumber number;       // number dialled, or the caller of an offered call
    uint32_t sendReady;      // 1 when the next frame may be sent
    uint32_t sendBroken;     // 1 after a send time-out or hang-up: queued frames fail
    pktDesc* sendQueue;      // head = frame in progress
    pktDesc* sendInFlight;   // the head while the controller holds it (sent by reference)
    pktDesc* recvPool;       // free receive buffers, smallest first
    // The addresses the pool's descriptors have taken since it was last
    // empty, from the lowest descriptor to the end of the highest (0 and 0
    // while none came): the cache lines the next walk of the pool reads are
    // asked for ahead of it, so that their misses come together instead of
    // one after the other. Only a hint, nothing is read through it.
    uintptr_t recvSpanLow;
    uintptr_t recvSpanEnd;
};

struct iLnk {
    Link* link;              // bound Link, NULL when free
    uint16_t lineIndex;
    uint16_t ctrlIndex;
    uint32_t lineId;
    HwCardInfo* card;        // card entry of its controller
    uint32_t group;
    IsdnEvent offer;         // event being prepared for an offered call
    uint32_t waitInd;        // awaited ISDN_IND code
    int32_t waitTimer;       // ms left for it; signed so that the count-down can go below 0
    uint32_t fcActive;       // flow-control count
    uint16_t sigId;
    uint16_t netId;
    uint32_t state;          // ISDN_LINK_*
    ENTITY sigEnt;
    ENTITY netEnt;
    uint32_t reqTimer;       // ms since the outstanding request was sent, 0 for none
    uint32_t reqTimeout;     // NoAnswerTimeout in ms
    uint32_t maxSendFrame;
    IalHandler handler;      // current indication handler
    MsgQueue* indQueue;      // the adapter's indication queue
    MsgQueue reqQueue;
    uint8_t reqStorage[IAL_REQ_QUEUE_SIZE];
    IalRequest* curReq;      // request in progress
    pktDesc* copyBuf;        // receive buffer reserved for a data indication
    IdiBuffer copyDesc;      // its receive descriptor
    uint32_t recvMiss;       // data indications in a row without a free receive buffer
    uint32_t relistenOad;
    uint32_t savedState;     // state at the moment a request timed out, 0 otherwise
    uint32_t lawAsks;        // LAW_REQ sent without a profile coming back (bounded)
    uint32_t listenRefused;  // the controller refused INDICATE_REQ: the check asks again
    uint32_t removeAfterReq; // UREMOVE sent while a request was out: 1 signalling, 2 network entity
    IAL_CONTEXT* adapter;
};

// Configuration record: filled on ialInit's stack, then copied to the head of
// the instance block.
struct IalConfigRecord {
    uint32_t numControllers;
    uint32_t numLines;
    uint16_t usedLines[IAL_MAX_CONTROLLERS]; // LineEndPoints of each controller (a virtual adapter's
                                             // one controller may use up to IAL_MAX_LINES)
    uint32_t lineIdBase;                    // adapter index << 16
    HwInfo* hwInfo;
    NDIS_HANDLE configHandle;               // valid only during ialInit
    NDIS_HANDLE miniportHandle;
    Link* links;
    iLnk* ilinks;
    uint32_t NoAnswerTimeout;               // seconds, at least 10
    uint32_t defaultProtocol;
    uint32_t defaultSpeed;
    uint32_t automaticReset;
};

struct IAL_CONTEXT : IalConfigRecord {
    SysLock lock;            // adapter lock
    SysTimer dispatchTimer;  // one-shot, 0 ms: ialIndDeque
    SysTimer checkTimer;     // periodic check
    uint32_t checkTimerArmed;
    MsgQueue indQueue;
    MemDescriptor mem;
    SysWorkItem* workItem;
    uint32_t pendingWork;
    uint32_t allowedWork;
    uint32_t resetRunning;        // nonzero while the reset run takes the lines down and sets them up again
    uint32_t unloaded;            // nonzero from a reset with unload until the controller is loaded again
    uint32_t poweredOff;          // nonzero from a reset with unload until a load or reload is asked for
    IalNumberEntry* numberTables; // IAL_NUMBER_ENTRIES per controller
    uint8_t* indStorage;
    uint32_t indStorageSize;
};

inline uint32_t ialAdapterIndex(const IAL_CONTEXT* a) { return a->lineIdBase >> 16; }

// ---- the adapter table ----------------------------------------------------------------------
extern IAL_CONTEXT* ialAdapters[IAL_MAX_ADAPTERS];
extern uint32_t ialAdapterCount;

// Indication queue bytes of an instance with `lines` lines: 200 a line, and
// always room for several of the largest records, so that a one-line instance
// can still take a call offer with a full look-ahead.
uint32_t ialIndQueueSize(uint32_t lines);

// ---- lookups ------------------------------------------------------------------------------------
// In line: every frame looks its line up several times.
inline IAL_CONTEXT* ialGetAdapter(LineID id) {
    if (id >= kLineIdLimit) return nullptr;
    return ialAdapters[id >> 16];
}
inline Link* ialGetLink(LineID id) {
    IAL_CONTEXT* a = ialGetAdapter(id);
    if (!a || (id & 0xFFFF) >= a->numLines) return nullptr;
    Link* l = &a->links[id & 0xFFFF];
    return l->tag == IAL_TAG ? l : nullptr;
}
inline iLnk* ialGetILnk(LineID id) {
    IAL_CONTEXT* a = ialGetAdapter(id);
    if (!a || (id & 0xFFFF) >= a->numLines) return nullptr;
    return &a->ilinks[id & 0xFFFF];
}
void ialLock(LineID id);
void ialUnlock(LineID id);
void ialTrigger(LineID id);

// ---- the layer ------------------------------------------------------------------------------------
void* ialInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo, const LayerIf** layerIf);
int ialInitIdi(NDIS_HANDLE miniportHandle);
void ialIfDeinit(void* context);
uint32_t ialIfConfig(LineID id, ConfigRequest* req);
uint32_t ialIfListen(LineID id, IalListenParam* p);
uint32_t ialIfDial(LineID id, IalDialParam* p);
uint32_t ialIfAccept(LineID id, IalAcceptParam* p);
uint32_t ialIfDisc(LineID id, IalDiscParam* p);
uint32_t ialIfSend(LineID id, pktDesc* p);
uint32_t ialIfRecv(LineID id, pktDesc* p);
extern const LayerIf ialLayerIf;

// Line distribution over the controllers: sets `used` (1/0) for each of the
// `lines` line slots and the controller of each slot.
void ialDistributeLines(uint32_t controllers, uint32_t bChannels, const uint16_t* usedLines, uint32_t lines,
                        uint8_t* used, uint16_t* controllerOf);

// ---- attribute helpers ----------------------------------------------------------------------------
void ialSetDefaultProto(connAttr* attr, uint32_t adapterIndex);
uint32_t ialCheckLineAvail(LineID id);
uint32_t ialCheckProtocol(NDIS_HANDLE miniportHandle, uint32_t adapterIndex, uint32_t controllerIndex,
                          uint32_t protocol);
uint32_t checkBC(Link* link, uint32_t bearer, uint32_t protocol, const char* name);
uint32_t checkManuFeat(const HwCardInfo* card, uint32_t protocol);
uint32_t ialReplaceAttributs(LineID id, connAttr* attr);
uint32_t ialVerifyAttributs(LineID id, connAttr* attr);
uint32_t ialSetLaw(LineID id, uint8_t law);
// Card types whose lines are analog (modem defaults).
bool ialIsAnalogCardType(uint32_t cardType);

// ---- entity request and indication queues ------------------------------------------------------
void idiSigEnque(iLnk* line, uint8_t code, const uint8_t* data, uint32_t length, IalHandler handler);
void idiNetReqEnque(iLnk* line, uint8_t code, const uint8_t* data, int32_t length, IalHandler handler);
// A data request (N_DATA, N_UDATA) entered with the line's adapter lock held:
// it is queued and the line's next request looked for in that same hold; the
// lock is released.
void idiNetDataEnqueHeld(iLnk* line, uint8_t code, const uint8_t* data, int32_t length);
void idiFakeReply(iLnk* line, uint32_t error, uint32_t ind);
void idiSendNextReq(iLnk* line);
void idiCallback(ENTITY* e);
void ialIndDeque(IAL_CONTEXT* adapter);
int idiIfCheck(iLnk* line, uint32_t intervalMs);
void idiReqTimeout(iLnk* line, ENTITY* e, const char* which);
int32_t ialAwaitInd(iLnk* line, uint32_t ind, int32_t timeoutMs);
int32_t ialNoteInd(iLnk* line, uint32_t ind);
void ialClearAwait(iLnk* line);
void dummy_request(ENTITY* e);
const char* idiSigReqName(const ENTITY* e);
const char* idiNetReqName(const ENTITY* e);
// Receive buffers of a Link.
pktDesc* ialRecvBufAlloc(Link* link, uint32_t length);
void ialRecvBufFree(Link* link, pktDesc* buf);

// The widest span of receive descriptors that is fetched ahead of a walk.
constexpr uintptr_t IAL_RECV_SPAN_MAX = 1024;
constexpr uintptr_t IAL_CACHE_LINE = 64;

// Asks for one cache line. The empty asm statement keeps the loops below:
// without it the compiler may take a loop that does nothing but prefetch for
// one without effect and drop it.
inline void ialPrefetchLine(uintptr_t at) {
    __builtin_prefetch(reinterpret_cast<const void*>(at));
    asm volatile("");
}

// Asks for the cache line that holds *p (no read: nothing is loaded
// through it).
inline void ialPrefetch(const void* p) { ialPrefetchLine(reinterpret_cast<uintptr_t>(p)); }

// Asks for the lines of a real line's record that a callback or a queued
// indication of its data path reads, each on a line of its own that was
// last touched by the line's previous frame: their misses come together
// instead of one after the other.
inline void ialLinePrefetch(const iLnk* line) {
    ialPrefetch(&line->link);
    ialPrefetch(&line->state);
    ialPrefetch(&line->indQueue);
    ialPrefetch(&line->savedState);
}

// Asks for the cache lines of the pool's descriptors (nothing when they lie
// too far apart).
inline void ialRecvPoolPrefetch(const Link* link) {
    uintptr_t at = link->recvSpanLow & ~(IAL_CACHE_LINE - 1);
    const uintptr_t end = link->recvSpanEnd;
    if (end - at > IAL_RECV_SPAN_MAX) return;
    for (; at + 3 * IAL_CACHE_LINE < end; at += 4 * IAL_CACHE_LINE) {
        ialPrefetchLine(at);
        ialPrefetchLine(at + IAL_CACHE_LINE);
        ialPrefetchLine(at + 2 * IAL_CACHE_LINE);
        ialPrefetchLine(at + 3 * IAL_CACHE_LINE);
    }
    for (; at < end; at += IAL_CACHE_LINE) ialPrefetchLine(at);
}

// Takes the address of a descriptor that goes into the pool into the span;
// into an empty pool it starts the span anew.
inline void ialRecvSpanAdd(Link* link, const pktDesc* p) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = at + sizeof(pktDesc);
    if (!link->recvPool) {
        link->recvSpanLow = at;
        link->recvSpanEnd = end;
        return;
    }
    if (at < link->recvSpanLow) link->recvSpanLow = at;
    if (end > link->recvSpanEnd) link->recvSpanEnd = end;
}

// Entity Id as the line uses it (wide with WIDE_ID).
uint16_t ialEntityId(const iLnk* line, const ENTITY* e);
bool ialWideId(const iLnk* line);

// ---- line state machine and call control --------------------------------------------------------
void ialSigInitialize(iLnk* line);
void ialIndIdle(iLnk* line, IalIndication* ind);
void ialSigHangup(iLnk* line);
void ialSigReject(iLnk* line);
void ialSigRelisten(iLnk* line);
void ialSigShutdown(iLnk* line);
// Waits (bounded) until the controller has written the unconditional
// removals that ialSigShutdown queued on the instance's lines; `when` names
// the occasion in the trace of a removal still held.
void ialWaitRemovalsWritten(IAL_CONTEXT* a, const char* when);
// Waits (bounded) until the controller has answered the ASSIGNs still out on
// the instance's lines.
void ialWaitAssignsAnswered(IAL_CONTEXT* a);
// True while an ASSIGN of the line is still unanswered by its controller.
bool ialAssignOut(const iLnk* line);
// The device directory reports that the controller with this request
// function left it: its board stopped, and its entities go with its tables.
void ialControllerGone(IdiRequestFunc request);
void ialTransfer(iLnk* line, IalIndication* ind);
void ialException(iLnk* line, IalIndication* ind);
bool ialDiscardData(iLnk* line, IalIndication* ind);
// A data indication (N_DATA, N_UDATA, N_EDATA, N_BDATA), whose record carries a receive buffer.
bool ialIsDataInd(uint32_t code);
// The record's receive buffer back into its Link's pool (taken under the adapter lock).
void ialRecvBufBack(iLnk* line, IalIndication* ind);
void ialModemSignal(Link* link, IalIndication* ind);
void ialCardRemoved(iLnk* line);
void TriggerSend(Link* link);
// TriggerSend entered with the adapter lock of the link's line held; releases it.
void ialTriggerSendHeld(Link* link);
int ialCallRequest(iLnk* line);
void ialCallResponse(iLnk* line);
void ialReassign(iLnk* line, const connAttr* attr);
// Hands every descriptor of a list back up with SEND_DONE / RECV_DONE and the cause.
void ialReturnPackets(Link* link, pktDesc* list, uint32_t event, uint32_t cause);
void ialPostEvent(Link* link, IsdnEvent* ev);

// ---- dial strings --------------------------------------------------------------------------------
// Rate in bit/s -> both speed words; 1 found, 0 not in the table (record unchanged).
uint32_t ialSetSpeed(uint32_t rate, connAttr* attr);
// Number length, 0 for an empty or invalid number; options after '^' applied.
uint32_t ialConvertNumber(LineID id, const char* dial, IsdnNumber* number, connAttr* attr);
void ialDialOptions(LineID id, const char* options, IsdnNumber* number, connAttr* attr);
// The low byte of at most 59 characters of a 16-bit string, then ialConvertNumber.
uint32_t ialConvertWideNumber(LineID id, const char16_t* text, uint32_t length, IsdnNumber* number, connAttr* attr);
