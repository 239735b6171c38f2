// The ISDN layer of the port driver: the adapters found through the device
// directory, the channels (one signalling and one network entity each) that
// talk IDI to an adapter's request function, and the call procedures behind
// the IsdnOps table. All state of one attachment lives in an IsdnMachine; the
// driver has one (isdnDriverMachine), tests may run several side by side.
#pragma once

#include "portdriver/callparms.h"
#include "portdriver/msgq.h"
#include "portdriver/port.h"
#include "portdriver/sys_srv.h"
#include "records/idi.h"

#include <cstddef>
#include <cstdint>

struct IsdnMachine;
struct AdapterRecord;

// ---- sizes -------------------------------------------------------------------------------------
constexpr int kIsdnAdapters = 32;
constexpr uint8_t kIsdnPseudoIndex = 33;
constexpr int kIsdnBoundPorts = 992;
constexpr int kIsdnChannelSlots = 33;
constexpr uint32_t kIsdnAdapterQueueSize = 480;
constexpr uint32_t kIsdnRequestQueueSize = 2562;
constexpr uint32_t kIsdnEventQueueSize = 4100;
constexpr uint32_t kIsdnPageSize = 36864;
constexpr uint32_t kIsdnChannelsPerPage = 4;
constexpr uint32_t kIsdnNotificationSize = 48;
constexpr uint32_t kIsdnDescriptorSize = 16;
constexpr uint32_t kIsdnHangupQuiesceMs = 2000;
constexpr uint32_t kIsdnRemoveQuiesceMs = 1000;
// How long a profile channel waits for the profile once its entity is
// assigned; then it is removed without one.
constexpr uint32_t kIsdnProfileWaitMs = 1000;
// How long a teardown waits for a controller to let go of an entity after UREMOVE.
constexpr uint32_t kIsdnUserRemoveWaitMs = 100;
// How often a removed adapter's channel is looked at once that wait ran out.
constexpr uint32_t kIsdnHeldPollMs = 1000;
// Bits of ChannelRecord::held.
constexpr uint8_t kHeldSig = 0x01;
constexpr uint8_t kHeldNet = 0x02;
constexpr uint8_t kIsdnChannelAllocating = 0x63;

// Descriptor types of the directory's list.
constexpr uint8_t kDescOvad = 0xFE;
constexpr uint8_t kDescKAdapter = 0xFD;
constexpr uint8_t kDescManagement = 128;

// Adapter features.
constexpr uint16_t kFeatFax = 0x0001;
constexpr uint16_t kFeatModem = 0x0002;
constexpr uint16_t kFeatV110 = 0x0008;
constexpr uint16_t kFeatV120 = 0x0010;
constexpr uint16_t kFeatV42 = 0x0100;

// ---- states -------------------------------------------------------------------------------------
enum : uint8_t { MACHINE_DOWN = 0, MACHINE_ATTACHING = 1, MACHINE_UP = 2, MACHINE_DETACHING = 3 };

// Signalling states of a channel.
enum : uint8_t {
    ST_DOWN = 0,
    ST_ASSIGN = 1,
    ST_IDLE = 2,
    ST_DIAL = 3,
    ST_OFFER = 4,
    ST_ACCEPT = 5,
    ST_ANSWER = 6,
    ST_UP = 7,
    ST_DISCX = 8,
    ST_CONNX = 9,
    ST_WAIT = 10,
    ST_TRANSFER = 11,
    ST_DISCX_NET = 12,
    ST_SHUT = 13,
    ST_DIALDTMF = 14,
    ST_UPDTMF = 15,
    ST_PROFILE_ASSIGN = 16,
    ST_PROFILE_LAWREQ = 17,
};

// Network entity states.
enum : uint8_t { NS_DOWN = 0, NS_ASSIGN = 1, NS_IDLE = 2, NS_CONNECTING = 3, NS_CONNECTED = 4, NS_DISCONNECTING = 5,
                 NS_REMOVING = 6 };

// Protocol codes.
enum : uint8_t {
    PROT_DETECT = 0,
    PROT_X75 = 1,
    PROT_V110S = 2,
    PROT_V110A = 3,
    PROT_MODEMS = 4,
    PROT_MODEM = 5,
    PROT_V120 = 6,
    PROT_FAX = 7,
    PROT_XPARENT = 8,
    PROT_HDLC = 9,
    PROT_BTX = 10,
    PROT_EXT = 11,
    PROT_X25 = 12,
    PROT_SDLC = 13,
    PROT_DTMF = 14,
    PROT_FCLASS1 = 15,
    PROT_FCLASS2 = 16,
    PROT_MODEM_RAW = 17,
    PROT_MODEM_V42 = 18,
};

enum : uint8_t { DETECT_OFF = 0, DETECT_FIRST_FRAME = 1, DETECT_REASSIGN = 2 };

// Queue entry kinds.
enum : uint8_t { KIND_SIG = 1, KIND_NET = 4, KIND_NET_DATA = 5 };
enum : uint8_t { EV_SIG_RC = 2, EV_SIG_IND = 3, EV_NET_RC = 6, EV_NET_CTL = 8, EV_NET_DATA = 9, EV_NET_GO = 10 };

// Fixed parts of the queue entries (packed, read and written with memcpy).
#pragma pack(push, 1)
struct IsdnReqHead {
    ChannelRecord* channel;
    uint8_t chByte;
    uint8_t kind;
    uint8_t code;
};
struct IsdnEvtHead {
    ChannelRecord* channel;
    uint8_t* announce;
    uint8_t chByte;
    uint8_t kind;
    uint8_t code;
    uint8_t rc;
};
#pragma pack(pop)
static_assert(sizeof(IsdnReqHead) == 11);
static_assert(sizeof(IsdnEvtHead) == 20);

// ---- records ------------------------------------------------------------------------------------
struct ChannelRecord {
    uint8_t index;
    ChannelRecord* next;
    ChannelRecord* nextPage;
    ChannelRecord* page;
    void* pageBlock;
    AdapterRecord* adapter;
    IdiRequestFunc request;
    uint32_t channelMask;
    uint16_t features;
    uint32_t profileFeatures;
    char name[20];
    PortContext* port;
    uint8_t state;
    uint8_t reassignStep;
    uint8_t netState;
    uint8_t netConnected;
    uint8_t modemUp;
    uint8_t dtmfMode;
    UpInfo info;
    uint8_t chByte;
    uint8_t detection;
    uint8_t direction;
    uint8_t reverse;
    uint8_t protocol;
    uint8_t speed;
    uint8_t modem[28];
    uint8_t ecBlock[kEcBlockSize];
    uint8_t* ec;
    uint8_t protoBlock[kProtoBlockSize];
    uint8_t* proto;
    char dtmf[60];
    uint16_t dtmfPos;
    uint8_t pause;
    uint8_t toneDuration;
    uint8_t tonePause;
    uint8_t stayInCommand;
    uint8_t flowControl;
    ENTITY sig;
    uint8_t sigSavedReq;
    uint8_t sigSavedCh;
    IdiBuffer sigX;
    uint8_t listen;
    ENTITY net;
    uint8_t netSavedReq;
    uint8_t netChannel;
    IdiBuffer netX;
    IdiBuffer netR;
    uint16_t pendingReceive;
    MsgQueue reqQueue;
    MsgQueue evtQueue;
    uint8_t visited;
    // Entities sent UREMOVE that the controller had not let go of yet
    // (kHeldSig, kHeldNet): the record stays in use, out of its adapter,
    // until both are gone; heldWaited counts the 1 ms polls.
    uint8_t held;
    uint8_t heldWaited;
    NamedTimer dialTimer;
    uint8_t redialLength;
    uint8_t redial[2];
    uint8_t reqBuffer[kIsdnRequestQueueSize];
    uint8_t evtBuffer[kIsdnEventQueueSize];
};
static_assert(sizeof(ChannelRecord) * kIsdnChannelsPerPage <= kIsdnPageSize);

struct AdapterRecord {
    uint8_t index;
    uint8_t present;
    uint8_t state;
    uint8_t type;
    IdiRequestFunc request;
    uint16_t features;
    uint32_t profileFeatures;
    char name[32];
    uint32_t bChannels;
    uint32_t bindings;
    PortContext* bound[kIsdnBoundPorts];
    uint32_t channelCount;
    ChannelRecord* slot[kIsdnChannelSlots + 1]; // 1..33
    QLock lock;
    SysDpc eventDpc;
    uint32_t busy;
    MsgQueue queue;
    uint8_t dtmfProtocol;
    uint8_t wideId;
    IsdnMachine* machine;
    uint8_t queueBuffer[kIsdnAdapterQueueSize];
};

// A pseudo adapter carries its one channel with it.
struct IsdnPseudoAdapter {
    AdapterRecord adapter;
    ChannelRecord channel;
};

struct IsdnMachine {
    uint8_t state;
    QLock lock;
    int32_t detachPending;
    int32_t detachWaiting;
    NamedTimer quiesce;
    // Polls the channels a removed adapter left held by its controller.
    NamedTimer releaseTimer;
    KEVENT detachEvent;
    const PortCallbacks* callbacks;
    AdapterRecord adapters[kIsdnAdapters];
    IsdnPseudoAdapter ovad;
    IsdnPseudoAdapter kadapter;
    ChannelRecord* channels;
    uint32_t pageSize;
    uint32_t channelsPerPage;
    // The directory's adapter request function kept for sys_KAdapterRequest.
    IdiRequestFunc* kadapterRequestSink;
};

// The driver's machine, used by Bind and the IsdnOps operations.
extern IsdnMachine isdnDriverMachine;

// ---- port callbacks as the ISDN layer calls them ------------------------------------------------
enum : int {
    CB_PORT_WANT = 0,
    CB_RECEIVE = 1,
    CB_PORT_STOP = 2,
    CB_PORT_GO = 3,
    CB_RING = 4,
    CB_PORT_NAME = 5,
    CB_PORT_UP = 6,
    CB_PORT_DOWN = 7,
    CB_RELEASE = 8,
    CB_PORT_DCD = 9,
    CB_PORT_CTS = 10,
};
using PortWantFn = int (*)(ChannelRecord* channel, PortContext* port, uint32_t length);
using PortReceiveFn = int (*)(ChannelRecord* channel, PortContext* port, const uint8_t* data, uint32_t length,
                              uint32_t code);
using PortGoFn = void (*)(ChannelRecord* channel, PortContext* port);
using PortRingFn = PortContext* (*)(ChannelRecord* channel, CallParms* call);
using PortNameFn = const char* (*)(PortContext* port);
using PortUpFn = int (*)(ChannelRecord* channel, PortContext* port, const UpInfo* info);
using PortDownFn = int (*)(ChannelRecord* channel, PortContext* port, uint8_t cause, uint32_t detail);
using PortReleaseFn = void (*)(ChannelRecord* channel, PortContext* port);
using PortLineFn = void (*)(ChannelRecord* channel, PortContext* port, uint32_t on);

// ---- IsdnOps and binding (adapters) -------------------------------------------------------------
const IsdnOps* Bind(const PortCallbacks* callbacks, const uint8_t* list, uint32_t length);
const IsdnOps* isdnBind(IsdnMachine* m, const PortCallbacks* callbacks, const uint8_t* list, uint32_t length);
extern const IsdnOps kIsdnOps;
int OvadGetAdapterList(uint8_t* buffer, uint16_t* length);
// How long the list request may pend before it is given up.
constexpr uint32_t kOvadListWaitMs = 5000;

int BindPort(PortContext* port, const char* adapter);
int isdnUnbindPort(PortContext* port, const char* adapter);
uint16_t Capabilities(const char* adapter);
int isdnBindPort(IsdnMachine* m, PortContext* port, const char* adapter);
int isdnUnbindPortOn(IsdnMachine* m, PortContext* port, const char* adapter);
uint16_t isdnCapabilities(IsdnMachine* m, const char* adapter);
AdapterRecord* isdnAllocAdapter(IsdnMachine* m, const char* name);
void AddAdapter(IsdnMachine* m, const uint8_t* notification, uint32_t length);
void RemoveAdapter(IsdnMachine* m, const uint8_t* notification, uint32_t length);
void isdnQuiesceTimeout(void* machine);
void isdnReleaseTimeout(void* machine);
// One assigned, listening channel per bound port, up to the B-channels.
void isdnTopUpChannels(AdapterRecord* a);
// With the adapter lock held (released around the requests): the entities
// the controller may still hold are taken away (UREMOVE) and the channel is
// freed, or kept until the controller let go (`label` starts the traces).
void isdnTakeAwayChannel(ChannelRecord* c, const char* label);

// ---- channels and entities --------------------------------------------------------------------------
ChannelRecord* isdnAllocChannel(AdapterRecord* a);
ChannelRecord* isdnFreeChannel(ChannelRecord* c);
// With the adapter lock held, as `c` leaves its adapter (freed, or kept while
// its controller still holds its entities): a copy of a data indication the
// controller was making into one of its events is given up, and the event's
// announcement, reserved in the adapter queue, is committed as one that names
// no channel, so that the adapter's event routine drops it and goes on.
void isdnAbandonCopy(ChannelRecord* c);
int Enq(ChannelRecord* c, uint8_t kind, uint8_t code, const uint8_t* data, uint32_t length);
void isdnPutReq(ChannelRecord* c);
void SigCb(ENTITY* e);
void NetCb(ENTITY* e);
void isdnEvent(void* adapter, SysDpc* dpc, void* arg1, void* arg2);
void ClearQueueNet(ChannelRecord* c, uint8_t code);
void isdnAssignSig(ChannelRecord* c, uint8_t state);
void isdnChannelDefaultName(ChannelRecord* c);
void isdnForgetPort(ChannelRecord* c);
void isdnQueueNetRemove(ChannelRecord* c);
// The controller holds the channel's network entity: past Assign, or with
// its assign request outstanding.
inline bool isdnNetHeld(const ChannelRecord* c) {
    return c->netState > NS_ASSIGN || (c->netState == NS_ASSIGN && c->net.Req == ASSIGN);
}

struct FindInfoRow {
    uint8_t codeset; // 0, 6, or 0x7F for an element wrapped in an escape element
    uint8_t code;
    uint8_t position;
    uint8_t length; // 255 not found, 128 single octet
    const uint8_t* content;
};
int findinfo(FindInfoRow* table, const uint8_t* data, uint32_t length);

const char* isdnStateName(uint8_t state);
const char* isdnSigReqName(uint8_t code);
const char* isdnSigIndName(uint8_t code);
const char* isdnNetCodeName(uint8_t code);
const char* isdnProtocolName(uint8_t code);
const char* isdnDetectionName(uint8_t code);
void isdnDump(unsigned bitA, unsigned bitB, const uint8_t* data, uint32_t length);

// ---- protocols and elements ----------------------------------------------------------------------
struct ProtocolDesc {
    const char* name;
    uint8_t code;
    uint8_t zero;
    uint16_t feature;
    uint8_t l2a;
    uint8_t l2b;
    uint8_t l3;
    uint8_t cai[34]; // length byte and content
};
const ProtocolDesc* isdnFindProtocol(uint8_t code);
uint32_t isdnSpeedOfIndex(uint32_t code);
uint8_t isdnRateIndexOfCode(uint8_t rate);
uint8_t isdnV110RateCode(uint8_t speed); // adapter rate code, 0 when none
void isdnBuildCai(uint8_t** cursor, const ProtocolDesc* d, uint8_t* speed, uint16_t frameLength,
                  const uint8_t* modem);
// Call request elements into out (size kIsdnCallReqSize + port name); returns the length.
constexpr uint32_t kIsdnCallReqSize = 293;
uint32_t isdnBuildCallReq(ChannelRecord* c, const CallParms* p, const ProtocolDesc* d, uint8_t assignProtocol,
                          const char* portName, uint8_t* out, uint32_t room);
int netassign(ChannelRecord* c, uint8_t protocol, const ProtocolDesc* d, const uint8_t* ec, const uint8_t* proto);
void isdnReadOffer(ChannelRecord* c, const uint8_t* data, uint32_t length, CallParms* p);
void isdnParseBearer(ChannelRecord* c, const uint8_t* content, uint32_t length, uint8_t* service,
                     uint8_t* subService);
uint8_t isdnFaxKind(const uint8_t* protoBlock, const char* label);

// ---- call setup --------------------------------------------------------------------------------------
ChannelRecord* Dial(PortContext* port, CallParms* call, const uint8_t* ec, const uint8_t* proto);
int Answer(PortContext* port, ChannelRecord* c, CallParms* call, const uint8_t* ec, const uint8_t* proto);
ChannelRecord* isdnDial(IsdnMachine* m, PortContext* port, CallParms* call, const uint8_t* ec, const uint8_t* proto);
void s_call_con(ChannelRecord* c, const uint8_t* data, uint32_t length);
void s_call_ind(ChannelRecord* c, const uint8_t* data, uint32_t length);
void s_ring_ind(ChannelRecord* c, const uint8_t* data, uint32_t length);
void s_info_ind(ChannelRecord* c, const uint8_t* data, uint32_t length);
void n_conn_ind(ChannelRecord* c, const uint8_t* data, uint32_t length);
void n_conn_ack(ChannelRecord* c, const uint8_t* data, uint32_t length);
void isdnUp(ChannelRecord* c, const char* label);
void isdnSignalUp(ChannelRecord* c, const char* label, const UpInfo* info);
int isdnDetectProtocol(ChannelRecord* c, const uint8_t* data, uint32_t length);
void XmitNextDTMF(ChannelRecord* c);
int XmitDTMF(ChannelRecord* c, const char* digits, uint32_t count);
void isdnDialTimer(void* channel);
// The profile channel is done, with a profile or without: its signalling
// entity is removed (once; a full queue frees the channel at once).
void isdnProfileRemove(ChannelRecord* c);
void isdnReassign(ChannelRecord* c, int kind, uint8_t type);
uint8_t isdnDtmfCode(char digit);

// ---- data and release ----------------------------------------------------------------------------------
int Xmit(PortContext* port, ChannelRecord* c, const uint8_t* data, uint16_t length, uint32_t code);
int Drop(PortContext* port, ChannelRecord* c, uint8_t cause, int forget);
void SigInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length);
void NetCtlInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length);
void NetDataInd(ChannelRecord* c, uint8_t ind, const uint8_t* data, uint32_t length);
void SigRc(ChannelRecord* c, uint8_t req, uint8_t rc);
void NetRc(ChannelRecord* c, uint8_t req, uint8_t rc);
void shut_link(ChannelRecord* c, uint8_t cause);
int isdnHangup(ChannelRecord* c);
void isdnNetRequest(ChannelRecord* c, uint8_t code);
void isdnPortDown(ChannelRecord* c, uint8_t reason);
void isdnReleasePort(ChannelRecord* c);
uint8_t isdnCauseLetter(uint8_t cause); // 0 when not in the table
// The cause table, for inspection: pairs ended by a pair with letter 0.
struct IsdnCause {
    uint8_t cause;
    uint8_t letter;
};
extern const IsdnCause kIsdnCauses[];

// ---- port callbacks with the adapter lock released -------------------------------------------------
int isdnCbPortWant(ChannelRecord* c, PortContext* port, uint32_t length);
void isdnCbPortGo(ChannelRecord* c, PortContext* port);
int isdnCbPortDown(ChannelRecord* c, PortContext* port, uint8_t cause);
void isdnCbRelease(ChannelRecord* c, PortContext* port);
const char* isdnCbPortName(IsdnMachine* m, PortContext* port);
