// The NDIS/PROXY layer: the top line layer of an adapter instance and the
// integrated call manager of the TAPI-proxy address family. Its adapter
// record is the miniport adapter context, its line records are the VC
// contexts; it turns the client's calls into listen, dial, accept and
// disconnect records for the layer below, the layer's ISDN events into TAPI
// call, device and address states, and NDIS packets into packet descriptors.
#pragma once

#include "ial/call_records.h"
#include "ial/hwinfo.h"
#include "platform/ndis_co.h"
#include "sys/wmp/layer.h"
#include "sys/base/sys_services.h"

#include <cstddef>
#include <cstdint>

// ---- TAPI values ------------------------------------------------------------------------------
constexpr uint32_t LINECALLSTATE_IDLE = 0x1;
constexpr uint32_t LINECALLSTATE_OFFERING = 0x2;
constexpr uint32_t LINECALLSTATE_ACCEPTED = 0x4;
constexpr uint32_t LINECALLSTATE_DIALTONE = 0x8;
constexpr uint32_t LINECALLSTATE_DIALING = 0x10;
constexpr uint32_t LINECALLSTATE_RINGBACK = 0x20;
constexpr uint32_t LINECALLSTATE_BUSY = 0x40;
constexpr uint32_t LINECALLSTATE_SPECIALINFO = 0x80;
constexpr uint32_t LINECALLSTATE_CONNECTED = 0x100;
constexpr uint32_t LINECALLSTATE_PROCEEDING = 0x200;
constexpr uint32_t LINECALLSTATE_DISCONNECTED = 0x4000;
constexpr uint32_t LINECALLSTATE_UNKNOWN = 0x8000;
// The layer's own call states.
constexpr uint32_t LINECALLSTATE_HANGUP = 0x10000000; // the network cleared; waiting for the line to idle
constexpr uint32_t LINECALLSTATE_DROP = 0x20000000;   // the client or the layer asked to drop

constexpr uint32_t LINEDEVSTATE_RINGING = 0x2;
constexpr uint32_t LINEDEVSTATE_CONNECTED = 0x4;
constexpr uint32_t LINEDEVSTATE_DISCONNECTED = 0x8;
constexpr uint32_t LINEDEVSTATE_INSERVICE = 0x40;
constexpr uint32_t LINEDEVSTATE_OUTOFSERVICE = 0x80;

constexpr uint32_t LINEADDRESSSTATE_INUSEZERO = 0x4;
constexpr uint32_t LINEADDRESSSTATE_INUSEONE = 0x8;

constexpr uint32_t LINEMEDIAMODE_UNKNOWN = 0x2;
constexpr uint32_t LINEMEDIAMODE_INTERACTIVEVOICE = 0x4;
constexpr uint32_t LINEMEDIAMODE_DATAMODEM = 0x10;
constexpr uint32_t LINEMEDIAMODE_G3FAX = 0x20;
constexpr uint32_t LINEMEDIAMODE_G4FAX = 0x80;
constexpr uint32_t LINEMEDIAMODE_DIGITALDATA = 0x100;
constexpr uint32_t LINEMEDIAMODE_VIDEOTEX = 0x400;
constexpr uint32_t LINEMEDIAMODE_TELEX = 0x800;

constexpr uint32_t LINEBEARERMODE_VOICE = 0x1;
constexpr uint32_t LINEBEARERMODE_DATA = 0x8;
constexpr uint32_t LINEBEARERMODE_ALTSPEECHDATA = 0x10;

constexpr uint32_t LINEDISCONNECTMODE_NORMAL = 0x1;
constexpr uint32_t LINEDISCONNECTMODE_UNKNOWN = 0x2;
constexpr uint32_t LINEDISCONNECTMODE_REJECT = 0x4;
constexpr uint32_t LINEDISCONNECTMODE_BUSY = 0x20;
constexpr uint32_t LINEDISCONNECTMODE_NOANSWER = 0x40;
constexpr uint32_t LINEDISCONNECTMODE_BADADDRESS = 0x80;
constexpr uint32_t LINEDISCONNECTMODE_UNREACHABLE = 0x100;
constexpr uint32_t LINEDISCONNECTMODE_CONGESTION = 0x200;
constexpr uint32_t LINEDISCONNECTMODE_INCOMPATIBLE = 0x400;

constexpr uint32_t LINECALLINFOSTATE_RATE = 0x8;
constexpr uint32_t LINECALLINFOSTATE_CHARGINGINFO = 0x1000000;

// Capability words of every line.
constexpr uint32_t kTapiLineStateCaps = 0x40ECE;
constexpr uint32_t kTapiAddressStateCaps = 0x3D;
constexpr uint32_t kTapiCallStateCaps = 0xC3D7;
constexpr uint32_t kTapiCallFeatureCaps = 0xC5;

// ---- VC flags ----------------------------------------------------------------------------------
constexpr uint32_t VCF_INCOMING = 0x01;
constexpr uint32_t VCF_OUTGOING = 0x02;
constexpr uint32_t VCF_ACTIVE = 0x04;
constexpr uint32_t VCF_BOUND = 0x08;
constexpr uint32_t VCF_SAP_CLOSING = 0x10;
constexpr uint32_t VCF_RESERVED = 0x20;

// ---- sizes -------------------------------------------------------------------------------------
constexpr uint32_t kTapiMaxAdapters = 34;
constexpr uint32_t kTapiSendPkts = 10;
constexpr uint32_t kTapiLocalSendPkts = 3;
constexpr uint32_t kTapiLocalSendSize = 1536;
constexpr uint32_t kTapiRecvPkts = 13;
constexpr uint32_t kTapiRecvBufBytes = 7178;
constexpr uint32_t kTapiMaxSend = 1536;
constexpr uint32_t kTapiCallParamsSize = 512;
constexpr uint32_t kTapiChargingMax = 84;
constexpr uint32_t kTapiLineAddressSize = 20;
constexpr uint32_t kTapiDriverInstanceSize = 128;
constexpr uint32_t kTapiProviderInfoSize = 48;
constexpr uint64_t kTapiEarlyRingWindow = 100000000; // 10 s in 100 ns units
constexpr uint32_t TAPI_LINK_TAG = 0x54615069;       // "TaPi"

// Receive buffer sizes, in order (7178 bytes in all).
extern const uint32_t tapiRecvBufSizes[kTapiRecvPkts];

struct TapiAdapter;

struct TapiLinkInfo {
    uint32_t MaxSendFrameSize;
    uint32_t MaxRecvFrameSize;
    uint32_t SendFramingBits;
    uint32_t RecvFramingBits;
    uint32_t SendCompressionBits;
    uint32_t RecvCompressionBits;
    uint32_t SendACCM;
    uint32_t RecvACCM;
};

struct TapiWanInfo {
    uint32_t MaxFrameSize;
    uint32_t MaxSendWindow;
    uint32_t FramingBits;
    uint32_t DesiredACCM;
};

struct TapiStats {
    uint32_t TotalMakeCalls;
    uint32_t TotalAnswers;
    uint32_t TotalPacketsTxOK;
    uint32_t TotalPacketsRxOK;
    uint32_t TotalPacketsTxERR;
    uint32_t TotalPacketsRxERR;
    uint32_t TotalPacketsRxNoBuffer;
    uint64_t TotalTxBytes;
    uint64_t TotalTxPkts;
    uint64_t TotalRxBytes;
    uint64_t TotalRxPkts;
};

// One line: the VC context given to NDIS.
struct TapiLink {
    uint32_t tag;
    TapiAdapter* adapter;
    NDIS_HANDLE NdisVcHandle;
    NDIS_HANDLE NdisSapHandle;
    uint32_t SapLineID;
    uint32_t SapAddressID;
    uint32_t SapMediaModes;
    uint32_t VcFlags;
    uint16_t lineNo;
    uint16_t numOpens;
    uint16_t cardNo;
    uint16_t instance;
    IsdnNumber dialNumber;
    connAttr attr;
    uint32_t inCallParamsSize;
    uint8_t* inCallParams;
    CO_CALL_PARAMETERS* outCallParams;
    // The client asked to close the call and waits for its completion.
    uint32_t ClosePending;
    // The client was told that the current incoming call was cleared.
    uint32_t TeardownSent;
    int32_t ReserveLine;
    uint32_t DevState;
    uint32_t LineStateCaps;
    uint32_t AddrState;
    uint32_t AddrStateCaps;
    uint32_t CallFeatureCaps;
    uint32_t CallState;
    uint32_t CallStateCaps;
    uint32_t DiscMode;
    uint32_t BearerMode;
    uint32_t BMCaps;
    uint32_t LinkSpeed;
    uint32_t MediaMode;
    uint32_t MMCaps;
    uint32_t ListenMediaModes;
    char LineAddress[kTapiLineAddressSize];
    uint32_t ChargingUnits;
    uint32_t ChargingDataLength;
    uint8_t ChargingData[kTapiChargingMax];
    IsdnNumber callingNumber;
    IsdnNumber calledNumber;
    uint32_t LinkSpeedTx;
    uint32_t LinkSpeedRx;
    uint16_t SendWindow;
    uint16_t NumTxQueued;
    TapiLinkInfo linkInfo;
    SysLock* lock;
    int64_t lastRelease;
    // Pending sends: NDIS packets handed down, oldest first, linked through
    // their miniport-reserved area.
    NDIS_PACKET* pendHead;
    NDIS_PACKET* pendTail;
    uint32_t pktCount;
    pktDesc sendPkts[kTapiSendPkts];
    pktDesc localSendPkts[kTapiLocalSendPkts];
    // The packet each send descriptor carries: a completion finds its own
    // packet, whatever the order of senders on the line.
    NDIS_PACKET* sendOwner[kTapiSendPkts];
    NDIS_PACKET* localSendOwner[kTapiLocalSendPkts];
    uint8_t localSendBuf[kTapiLocalSendPkts][kTapiLocalSendSize];
    pktDesc recvPkts[kTapiRecvPkts];
    uint8_t recvBuf[kTapiRecvBufBytes];
    // Descriptors of a layer below (handed up by ndisRecvDone) that came
    // back and found no way down, linked through their next field: they go
    // down at the line's next connect, so that the layer gets them back.
    pktDesc* recvParked;
    // Bit i: recvPkts[i] is lent to the layers below and not handed back yet.
    uint32_t recvLent;
    // Bit i: recvPkts[i] is indicated to NDIS and not returned yet.
    uint32_t recvHeld;
    TapiStats stats;
};

// One adapter instance: the miniport adapter context.
struct TapiAdapter {
    uint32_t lineIdBase;
    uint32_t numCards;
    uint32_t numLines;
    uint32_t DisabledServicesMask;
    uint32_t serviceMask;
    HwInfo* hwInfo;
    NDIS_HANDLE miniportHandle;
    NDIS_HANDLE configHandle;
    NDIS_HANDLE NdisAfHandle;
    TapiStats stats;
    SysLock lock;
    uint8_t WanAddress[6];
    TapiWanInfo wanInfo;
    uint32_t ProviderInfoTag; // 'I','S','D','N'
    uint8_t ProviderInfoZero;
    char ProviderInfo[43];
    uint32_t ProviderInfoSize;
    NDIS_HANDLE packetPool;
    NDIS_HANDLE bufferPool;
    // Interrupt registration (miniport registration hooks it here).
    void* isrRoutine;
    void* isrContext;
    void* isrHandler;
    void* isrStorage;
    uint32_t isrCounters[8];
    const LayerIf* lower;
    MemDescriptor mem;
    TapiLink* lines;
};

// Reserved area of a sent packet.
struct TapiSendReserved {
    NDIS_PACKET* next;
    pktDesc* desc;
    NDIS_STATUS sendStatus;
};
static_assert(sizeof(TapiSendReserved) <= kMiniportReservedExSize);

// Reserved area of an indicated receive packet.
struct TapiRecvReserved {
    pktDesc* desc;
    LineID line;
};
static_assert(sizeof(TapiRecvReserved) <= kMiniportReservedExSize);

// ---- driver-wide state ---------------------------------------------------------------------------
extern TapiAdapter* tapiAdapters[kTapiMaxAdapters];
extern uint32_t tapiAdapterCount;
extern char tapiLineName[64];
extern char tapiDriverInstance[kTapiDriverInstanceSize];
extern uint32_t tapiDisabledServicesMask;
extern const LayerIf tapiLayerIf;

// ---- tables ---------------------------------------------------------------------------------------
struct TapiServiceRow {
    uint32_t bc;
    uint32_t mediaMode;
    uint32_t bearerMode;
};
extern const TapiServiceRow tapiServiceTable[];
uint32_t GetSpeedRate(uint32_t speedCode);

// ---- Part: layer core ---------------------------------------------------------------------------------
void* tapiInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
               const LayerIf** layerIf);
uint32_t tapiIfDeinit(TapiAdapter* adapter);
uint32_t tapiIfConfig(TapiLink* link, ConfigRequest* req);
TapiLink* tapiGetLine(LineID id, const char* caller);
TapiLink* GetLinkFromLineID(TapiAdapter* adapter, uint32_t tapiLineId, const char* caller);
TapiAdapter* tapiGetAdapter(uint32_t index);
int tapiGetAdapterIndex(const TapiAdapter* adapter, const char* caller);
// The link's lock (the caller's name is for the reader); in line at every
// caller, as often as frames pass.
inline void tapiLockLink(TapiLink* link, const char*) {
    if (link && link->tag == TAPI_LINK_TAG && link->lock) sys_AcquireLock(link->lock);
}
inline void tapiUnlockLink(TapiLink* link, const char*) {
    if (link && link->tag == TAPI_LINK_TAG && link->lock) sys_ReleaseLock(link->lock);
}
inline LineID tapiLineId(const TapiLink* link) {
    return link->adapter->lineIdBase | link->lineNo;
}
void tapiUpdateServices(TapiAdapter* adapter);
void tapiUpdateListen(TapiAdapter* adapter);
uint32_t tapiIfListen(TapiLink* link, int enable);
uint32_t tapiIfDial(TapiLink* link);
uint32_t tapiIfAccept(TapiLink* link);
uint32_t tapiIfDisc(TapiLink* link, uint32_t cause);
void tapiDiscMode(TapiLink* link, uint32_t cause);
void TapiCallTimer(TapiLink* link);
void tapiSetLineCaps(TapiLink* link, const HwCardInfo* card);
void tapiSetLineAddress(TapiLink* link);
bool tapiLinkUsable(const TapiLink* link, const char* caller);
void tapiTraceStates(const TapiLink* link, const char* file, int line);
void tapiSetCallState(TapiLink* link, uint32_t state, const char* file, int line);
void tapiSetDevState(TapiLink* link, uint32_t state, const char* file, int line);
void tapiSetAddrState(TapiLink* link, uint32_t state, const char* file, int line);
void tapiToDo(const char* function, const char* text, const char* file, int line);
#define TAPI_STATES(link) tapiTraceStates((link), __FILE__, __LINE__)
#define TAPI_CST(link, s) tapiSetCallState((link), (s), __FILE__, __LINE__)
#define TAPI_DST(link, s) tapiSetDevState((link), (s), __FILE__, __LINE__)
#define TAPI_AST(link, s) tapiSetAddrState((link), (s), __FILE__, __LINE__)
#define TAPI_TODO(text) tapiToDo(__func__, (text), __FILE__, __LINE__)

// ---- Part: call manager -------------------------------------------------------------------------------
NDIS_STATUS ProtocolCmOpenAf(NDIS_HANDLE adapter, CO_ADDRESS_FAMILY* af, NDIS_HANDLE afHandle,
                             NDIS_HANDLE* afContext);
NDIS_STATUS ProtocolCmCloseAf(NDIS_HANDLE adapter);
NDIS_STATUS ProtocolCmRegisterSap(NDIS_HANDLE adapter, CO_SAP* sap, NDIS_HANDLE sapHandle,
                                  NDIS_HANDLE* sapContext);
NDIS_STATUS ProtocolCmDeregisterSap(NDIS_HANDLE link);
NDIS_STATUS ProtocolCoCreateVc(NDIS_HANDLE adapter, NDIS_HANDLE vcHandle, NDIS_HANDLE* vcContext);
NDIS_STATUS ProtocolCoDeleteVc(NDIS_HANDLE link);
NDIS_STATUS ProtocolCmMakeCall(NDIS_HANDLE link, CO_CALL_PARAMETERS* params, NDIS_HANDLE partyHandle,
                               NDIS_HANDLE* partyContext);
NDIS_STATUS ProtocolCmCloseCall(NDIS_HANDLE link, NDIS_HANDLE partyContext, void* closeData,
                                uint32_t closeDataSize);
void ProtocolCmIncomingCallComplete(NDIS_STATUS status, NDIS_HANDLE link, CO_CALL_PARAMETERS* params);
void ProtocolCmActivateVcComplete(NDIS_STATUS status, NDIS_HANDLE link, CO_CALL_PARAMETERS* params);
void ProtocolCmDeactivateVcComplete(NDIS_STATUS status, NDIS_HANDLE link);
NDIS_STATUS ProtocolCmModifyCallQoS(NDIS_HANDLE link, CO_CALL_PARAMETERS* params);
NDIS_STATUS ProtocolCoRequest(NDIS_HANDLE adapter, NDIS_HANDLE vcContext, NDIS_HANDLE partyContext,
                              NDIS_REQUEST* request);
void ProtocolCoRequestComplete(NDIS_STATUS status, NDIS_HANDLE afContext, NDIS_HANDLE vcContext,
                               NDIS_HANDLE partyContext, NDIS_REQUEST* request);
NDIS_STATUS wmpCoActivateVc(NDIS_HANDLE link, CO_CALL_PARAMETERS* params);
NDIS_STATUS wmpCoDeactivateVc(NDIS_HANDLE link);

NDIS_STATUS SetupIncomingCall(TapiLink* link, IsdnEvent* event);
void AllocateIncomingCallParameters(TapiLink* link);
void CompleteCmMakeCall(TapiLink* link, NDIS_STATUS status);
NDIS_STATUS CompleteCmCloseCall(TapiLink* link, NDIS_STATUS status);
void CompleteCmCloseAf(TapiAdapter* adapter, NDIS_STATUS status);
void CompleteCmDeregisterSap(TapiLink* link, NDIS_STATUS status);
void InitiateCallTeardown(TapiLink* link);
void InitializeLinkStatistic(TapiLink* link);
// The OID path of the call manager's request handler (the OID requests
// register themselves here when they are built).
extern NDIS_STATUS (*tapiCoRequestHandler)(NDIS_HANDLE adapter, NDIS_HANDLE vcContext, NDIS_REQUEST* request);
// The call manager's characteristics and the miniport's VC, send and receive
// handlers, for the registrations.
void tapiFillCallManagerCharacteristics(NDIS_CALL_MANAGER_CHARACTERISTICS* chars);
void tapiFillCoMiniportHandlers(NDIS_CO_MINIPORT_HANDLERS* handlers);

// ---- Part: events to TAPI states ------------------------------------------------------------------------
void tapiCallbackHandler(IsdnEvent* event, void* link);
void tapiTranslate(TapiLink* link, const IsdnEvent* event);
void TapiCallInfo(TapiLink* link, const IsdnEvent* event, uint32_t kind);
void tapiDumpCallParameters(const CO_CALL_PARAMETERS* params, const char* origin);
void tapiDumpOutgoingCallParameters(const CO_CALL_PARAMETERS* params, const char* origin);
void tapiDumpIncomingCallParameters(const CO_CALL_PARAMETERS* params, const char* origin);

// ---- Part: VC binding, send and receive -----------------------------------------------------------------
TapiLink* ndisSapAcquire(TapiLink* link, CO_SAP* sap, NDIS_HANDLE sapHandle, NDIS_STATUS* status);
void ndisSapRelease(TapiLink* link);
TapiLink* ndisVcLineAcquire(TapiAdapter* adapter, NDIS_HANDLE vcHandle, uint32_t skipFlags,
                            NDIS_STATUS* status);
TapiLink* ndisVcLineAcquireReserved(TapiAdapter* adapter, NDIS_HANDLE vcHandle, TapiLink* link,
                                    NDIS_STATUS* status);
NDIS_STATUS ndisVcLineRelease(TapiLink* link, NDIS_HANDLE vcHandle);
NDIS_STATUS ndisVcLineErrorRelease(TapiLink* link);
void ndisInitSendLocalBuf(TapiLink* link);
uint32_t ndisInitRecvBuf(TapiLink* link);
void MiniportCoSendPackets(NDIS_HANDLE link, NDIS_PACKET** packets, uint32_t count);
void ndisSendDone(TapiLink* link, pktDesc* desc, uint32_t cause);
void wmpCancelSendPackets(NDIS_HANDLE adapter, void* cancelId);
void ndisStartRecv(TapiLink* link);
void ndisRecvDone(TapiLink* link, pktDesc* desc, uint32_t cause);
void wmpReturnPacket(NDIS_HANDLE adapter, NDIS_PACKET* packet);
