// Connection-oriented framework stand-in: the records a call manager and a
// CoNDIS miniport exchange with the framework (address family, SAPs, call
// parameters of the TAPI proxy), packets and buffers with their pools, and the
// calls through which a miniport with an integrated call manager creates,
// activates and deletes VCs, completes the client's requests, offers calls,
// completes sends and indicates received packets.
//
// The framework side (what these calls reach, and the TAPI-proxy client that
// drives the call manager) is host code: platform/tapi_proxy.h.
#pragma once

#include "platform/ndis.h"

#include <cstddef>
#include <cstdint>

// ---- status values of the connection-oriented calls -------------------------------------
constexpr NDIS_STATUS NDIS_STATUS_CLOSED = 0x40010007;
// In NTSTATUS-style values the top two bits give the severity. This one and the three below start
// with 0xC and are errors, while NDIS_STATUS_CLOSED starts with 0x4 and is informational, so a
// test for the error severity alone does not catch it.
constexpr NDIS_STATUS NDIS_STATUS_INVALID_SAP = 0xC0010020;
constexpr NDIS_STATUS NDIS_STATUS_VC_NOT_AVAILABLE = 0xC0010025;
constexpr NDIS_STATUS NDIS_STATUS_TAPI_NODRIVER = 0xC0012015;
constexpr NDIS_STATUS NDIS_STATUS_TAPI_INVALPARAM = 0xC001201D;

// ---- address family and SAP ----------------------------------------------------------------
constexpr uint32_t CO_ADDRESS_FAMILY_TAPI_PROXY = 0x801;
// Goes into CO_SAP::SapType to say that the bytes in Sap are a CO_AF_TAPI_SAP; check it before
// reading them as one.
constexpr uint32_t AF_TAPI_SAP_TYPE = 0x8000;

struct CO_ADDRESS_FAMILY {
    uint32_t AddressFamily;
    uint32_t MajorVersion;
    uint32_t MinorVersion;
};
static_assert(sizeof(CO_ADDRESS_FAMILY) == 12);

// A SAP: type, length of the bytes that follow, the bytes.
struct CO_SAP {
    uint32_t SapType;
    // Counts the bytes from Sap onward, without the eight bytes of SapType and SapLength. A
    // CO_AF_TAPI_SAP gives 12 here and a record of 8 + 12 = 20 bytes.
    uint32_t SapLength;
    // Only marks where the bytes start. sizeof(CO_SAP) is 12 because of tail padding, so size a
    // record as offsetof(CO_SAP, Sap) + SapLength; adding SapLength to sizeof would count four
    // bytes too many.
    uint8_t Sap[1];
};
static_assert(offsetof(CO_SAP, Sap) == 8);

struct CO_AF_TAPI_SAP {
    uint32_t ulLineID;
    uint32_t ulAddressID;
    uint32_t ulMediaModes;
};
static_assert(sizeof(CO_AF_TAPI_SAP) == 12);

// ---- call parameters ---------------------------------------------------------------------------
struct FLOWSPEC {
    // Flow rates are in bytes per second, whereas TAPI states line rates in bits per second: a
    // 64000 bit/s line is 8000 here.
    uint32_t TokenRate;
    uint32_t TokenBucketSize;
    uint32_t PeakBandwidth;
    uint32_t Latency;
    uint32_t DelayVariation;
    uint32_t ServiceType;
    uint32_t MaxSduSize;
    uint32_t MinimumPolicedSize;
};
static_assert(sizeof(FLOWSPEC) == 32);
constexpr uint32_t SERVICETYPE_BESTEFFORT = 1;

struct CO_SPECIFIC_PARAMETERS {
    uint32_t ParamType;
    // Length of the data in Parameters alone, without ParamType and Length. The data may run past
    // the four declared bytes, so the block that holds this record must be sized from the offset
    // of Parameters plus this value.
    uint32_t Length;
    uint8_t Parameters[4];
};
static_assert(sizeof(CO_SPECIFIC_PARAMETERS) == 12);
static_assert(offsetof(CO_SPECIFIC_PARAMETERS, Parameters) == 8);

struct CO_CALL_MANAGER_PARAMETERS {
    FLOWSPEC Transmit;
    FLOWSPEC Receive;
    // Has to stay last, because its data may extend behind the record. It starts at 2 * 32 = 64
    // and its Parameters at 72, a multiple of eight, so records with 64-bit members can lie there
    // aligned if the whole block is.
    CO_SPECIFIC_PARAMETERS CallMgrSpecific;
};
static_assert(sizeof(CO_CALL_MANAGER_PARAMETERS) == 76);

// The media-specific part starts pointer-aligned.
struct CO_MEDIA_PARAMETERS {
    uint32_t Flags;
    uint32_t ReceivePriority;
    uint32_t ReceiveSizeHint;
    // Explicit because the compiler would add no padding here: all members need only four-byte
    // alignment, and MediaSpecific would start at 12 instead of 16.
    uint32_t alignment_;
    CO_SPECIFIC_PARAMETERS MediaSpecific;
    // Fills the record to 32 bytes. MediaSpecific.Parameters starts at 24 and its declared bytes
    // end at 28, so media data longer than four bytes overlays this word: 12 bytes of data need 24
    // + 12 = 36 in all.
    uint32_t tail_;
};
static_assert(offsetof(CO_MEDIA_PARAMETERS, ReceiveSizeHint) == 8);
static_assert(offsetof(CO_MEDIA_PARAMETERS, MediaSpecific) == 16);
static_assert(sizeof(CO_MEDIA_PARAMETERS) == 32);
constexpr uint32_t TRANSMIT_VC = 0x4;
// The direction flags are separate bits of CO_MEDIA_PARAMETERS::Flags, so a two-way VC carries
// both, 0x4 | 0x8 = 0xC. Test them with a mask, not by equality.
constexpr uint32_t RECEIVE_VC = 0x8;

struct CO_CALL_PARAMETERS {
    uint32_t Flags;
    // Both parts hang on pointers, so copying this record copies no parameters: the copy shares
    // them and is good only as long as the originals live.
    CO_CALL_MANAGER_PARAMETERS* CallMgrParameters;
    CO_MEDIA_PARAMETERS* MediaParameters;
};
// These offsets hold only with eight-byte pointers: four bytes of padding follow Flags. A 32-bit
// build stops here.
static_assert(offsetof(CO_CALL_PARAMETERS, CallMgrParameters) == 8);
static_assert(offsetof(CO_CALL_PARAMETERS, MediaParameters) == 16);
static_assert(sizeof(CO_CALL_PARAMETERS) == 24);

// A variable part placed behind a record: Offset counts from the descriptor itself.
struct NDIS_VAR_DATA_DESC {
    uint16_t Length;
    uint16_t MaximumLength;
    uint32_t alignment_;
    // Relative to the address of this descriptor, not of the record around it, so a descriptor
    // copied elsewhere on its own no longer finds its data. For data right behind the 48-byte
    // CO_AF_TAPI_MAKE_CALL_PARAMETERS, DestAddress (at 16) holds 32 and LineCallParams (at 32)
    // holds 16.
    uint64_t Offset;
};
static_assert(sizeof(NDIS_VAR_DATA_DESC) == 16);
static_assert(offsetof(NDIS_VAR_DATA_DESC, Offset) == 8);

// The TAPI line call parameters (180 bytes); only the leading words are named.
struct LINE_CALL_PARAMS {
    uint32_t ulTotalSize;
    uint32_t ulBearerMode;
    // Bits per second, as is ulMaxRate; divide by eight before comparing with the FLOWSPEC rates.
    uint32_t ulMinRate;
    uint32_t ulMaxRate;
    uint32_t ulMediaMode;
    uint32_t ulCallParamFlags;
    uint32_t ulAddressMode;
    uint32_t ulAddressID;
    // Keeps the full size without naming the members: 180 / 4 = 45 words, less the eight above,
    // leaves 37.
    uint32_t rest_[37];
};
static_assert(sizeof(LINE_CALL_PARAMS) == 180);

struct CO_AF_TAPI_MAKE_CALL_PARAMETERS {
    uint32_t ulLineID;
    uint32_t ulAddressID;
    uint32_t ulFlags;
    uint32_t alignment_;
    // A seven-character number has Length 14. Data placed behind it should start at a rounded-up
    // offset: 48 + 14 = 62, so a LINE_CALL_PARAMS goes at 64 and its descriptor at 32 holds Offset
    // 32.
    NDIS_VAR_DATA_DESC DestAddress;    // 16-bit characters, Length in bytes
    NDIS_VAR_DATA_DESC LineCallParams; // a LINE_CALL_PARAMS
};
static_assert(offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, DestAddress) == 16);
static_assert(offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, LineCallParams) == 32);
static_assert(sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS) == 48);

// The TAPI line call information (344 bytes); the words the call manager
// fills are named at their offsets.
struct LINE_CALL_INFO {
    // By the TAPI convention this is the room provided, ulNeededSize what the full information
    // takes and ulUsedSize what was filled in. Needed above total tells the reader that something
    // was left out.
    uint32_t ulTotalSize;      // 0
    uint32_t ulNeededSize;     // 4
    uint32_t ulUsedSize;       // 8
    uint32_t hLine;            // 12
    uint32_t ulLineDeviceID;   // 16
    uint32_t ulAddressID;      // 20
    uint32_t ulBearerMode;     // 24
    uint32_t ulRate;           // 28
    uint32_t ulMediaMode;      // 32
    uint32_t ulAppSpecific;    // 36
    uint32_t ulCallID;         // 40
    uint32_t ulRelatedCallID;  // 44
    uint32_t ulCallParamFlags; // 48
    uint32_t ulCallStates;     // 52
    // Thirteen words, 52 bytes, bring the next member from 56 to 108. A word named out of this
    // filler must be taken off its count, or the offsets below move and the assertions fail.
    uint32_t middle_[13];      // 56 .. 107
    uint32_t ulCallerIDFlags;  // 108
    // Each party identification is a flags word and four more words, 20 bytes, which gives the
    // steps 108, 128, 148, 168 and 188.
    uint32_t callerId_[4];
    uint32_t ulCalledIDFlags; // 128
    uint32_t calledId_[4];
    uint32_t ulConnectedIDFlags; // 148
    uint32_t connectedId_[4];
    uint32_t ulRedirectionIDFlags; // 168
    uint32_t redirectionId_[4];
    uint32_t ulRedirectingIDFlags; // 188
    uint32_t tail_[38];
};
static_assert(offsetof(LINE_CALL_INFO, ulCallParamFlags) == 48);
static_assert(offsetof(LINE_CALL_INFO, ulCallStates) == 52);
static_assert(offsetof(LINE_CALL_INFO, ulCallerIDFlags) == 108);
static_assert(offsetof(LINE_CALL_INFO, ulCalledIDFlags) == 128);
static_assert(offsetof(LINE_CALL_INFO, ulConnectedIDFlags) == 148);
static_assert(offsetof(LINE_CALL_INFO, ulRedirectionIDFlags) == 168);
static_assert(offsetof(LINE_CALL_INFO, ulRedirectingIDFlags) == 188);
static_assert(sizeof(LINE_CALL_INFO) == 344);

struct CO_AF_TAPI_INCOMING_CALL_PARAMETERS {
    uint32_t ulLineID;
    uint32_t ulAddressID;
    uint32_t ulFlags;
    uint32_t alignment_;
    // Sits at 16 in a 32-byte record, so a LINE_CALL_INFO placed right behind has Offset 16 and
    // the whole block takes 32 + 344 = 376 bytes.
    NDIS_VAR_DATA_DESC LineCallInfo;
};
static_assert(sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS) == 32);
static_assert(offsetof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS, LineCallInfo) == 16);

// A bit for ulFlags of CO_AF_TAPI_INCOMING_CALL_PARAMETERS.
constexpr uint32_t CO_TAPI_FLAG_INCOMING_CALL = 2;

// ---- packets and buffers -------------------------------------------------------------------------
struct NDIS_BUFFER {
    uint32_t magic;
    NDIS_BUFFER* Next;
    void* VirtualAddress; // the system address; NULL when it cannot be mapped
    uint32_t ByteCount;
    void* pool;
};

struct NDIS_PACKET_PRIVATE {
    uint32_t PhysicalCount;
    uint32_t TotalLength;
    NDIS_BUFFER* Head;
    NDIS_BUFFER* Tail;
    void* Pool;
    uint32_t Count;       // buffers in the chain
    // Must be cleared whenever the chain or a buffer's ByteCount is changed by hand; otherwise
    // NdisQueryPacket goes on reporting the cached totals.
    uint32_t ValidCounts; // PhysicalCount, Count and TotalLength are valid
};

// A miniport of the connection-oriented kind owns three pointers of reserved
// space in each packet.
constexpr size_t kMiniportReservedExSize = 3 * sizeof(void*);

struct NDIS_PACKET {
    uint32_t magic;
    NDIS_PACKET_PRIVATE Private;
    // Holds per-packet state of the miniport, such as a queue link, and only while the miniport
    // owns the packet: 3 * 8 = 24 bytes in a 64-bit build.
    uint8_t MiniportReservedEx[kMiniportReservedExSize];
    NDIS_STATUS Status; // out-of-band status
    uint32_t HeaderSize;
    // The packet does not record the length of this area; its user must remember the
    // protocolReservedLength given to NdisAllocatePacketPool.
    uint8_t* ProtocolReserved; // as much as the pool was created with
};

constexpr uint32_t NormalPagePriority = 16;

extern "C" {

PLATFORM_API void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* pool, uint32_t descriptors,
                                         uint32_t protocolReservedLength);
PLATFORM_API void NdisFreePacketPool(NDIS_HANDLE pool);
PLATFORM_API void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* pool, uint32_t descriptors);
PLATFORM_API void NdisFreeBufferPool(NDIS_HANDLE pool);
PLATFORM_API void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE pool);
// In NDIS this does not free the chained buffers. Unchain and free them first, or the last pointer
// to them is lost.
PLATFORM_API void NdisFreePacket(NDIS_PACKET* packet);
// Describes memory the caller already has at va and allocates no data space. That memory must
// outlive the buffer, and freeing the buffer does not free it.
PLATFORM_API void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE pool, void* va,
                                     uint32_t length);
PLATFORM_API void NdisFreeBuffer(NDIS_BUFFER* buffer);
PLATFORM_API void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
PLATFORM_API void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
PLATFORM_API void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer);
// Counts are computed and cached in the packet when they are not valid.
PLATFORM_API void NdisQueryPacket(NDIS_PACKET* packet, uint32_t* physicalCount, uint32_t* bufferCount,
                                  NDIS_BUFFER** firstBuffer, uint32_t* totalLength);
// The address can come back NULL when the buffer cannot be mapped, so test it before touching the
// data.
PLATFORM_API void NdisQueryBufferSafe(NDIS_BUFFER* buffer, void** va, uint32_t* length, uint32_t priority);
PLATFORM_API void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next);
PLATFORM_API void NDIS_SET_PACKET_STATUS(NDIS_PACKET* packet, NDIS_STATUS status);
PLATFORM_API NDIS_STATUS NDIS_GET_PACKET_STATUS(const NDIS_PACKET* packet);
PLATFORM_API void NDIS_SET_PACKET_HEADER_SIZE(NDIS_PACKET* packet, uint32_t size);

} // extern "C"

// ---- handlers the framework calls ---------------------------------------------------------------
struct NDIS_REQUEST; // the request record of the OID path

using CM_CREATE_VC_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE afContext, NDIS_HANDLE vcHandle,
                                             NDIS_HANDLE* vcContext);
using CM_DELETE_VC_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext);
using CM_OPEN_AF_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE bindingContext, CO_ADDRESS_FAMILY* af,
                                           NDIS_HANDLE afHandle, NDIS_HANDLE* afContext);
using CM_CLOSE_AF_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE afContext);
using CM_REG_SAP_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE afContext, CO_SAP* sap, NDIS_HANDLE sapHandle,
                                           NDIS_HANDLE* sapContext);
using CM_DEREG_SAP_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE sapContext);
using CM_MAKE_CALL_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext, CO_CALL_PARAMETERS* params,
                                             NDIS_HANDLE partyHandle, NDIS_HANDLE* partyContext);
using CM_CLOSE_CALL_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext, NDIS_HANDLE partyContext,
                                              void* closeData, uint32_t closeDataSize);
using CM_INCOMING_CALL_COMPLETE_HANDLER = void (*)(NDIS_STATUS status, NDIS_HANDLE vcContext,
                                                   CO_CALL_PARAMETERS* params);
using CM_ADD_PARTY_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext, void* party, NDIS_HANDLE partyHandle,
                                             NDIS_HANDLE* partyContext);
using CM_DROP_PARTY_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE partyContext, void* closeData, uint32_t size);
using CM_ACTIVATE_VC_COMPLETE_HANDLER = void (*)(NDIS_STATUS status, NDIS_HANDLE vcContext,
                                                 CO_CALL_PARAMETERS* params);
using CM_DEACTIVATE_VC_COMPLETE_HANDLER = void (*)(NDIS_STATUS status, NDIS_HANDLE vcContext);
using CM_MODIFY_CALL_QOS_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext, CO_CALL_PARAMETERS* params);
using CO_REQUEST_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE afContext, NDIS_HANDLE vcContext,
                                           NDIS_HANDLE partyContext, NDIS_REQUEST* request);
using CO_REQUEST_COMPLETE_HANDLER = void (*)(NDIS_STATUS status, NDIS_HANDLE afContext, NDIS_HANDLE vcContext,
                                             NDIS_HANDLE partyContext, NDIS_REQUEST* request);

// The call manager's characteristics (136 bytes).
struct NDIS_CALL_MANAGER_CHARACTERISTICS {
    uint8_t MajorVersion;
    uint8_t MinorVersion;
    uint16_t Filler;
    uint32_t Reserved;
    // Serves VCs the client creates: the framework passes its handle and takes back the call
    // manager's context. For an incoming call the roles turn round, and the call manager passes
    // its context to NdisMCmCreateVc and receives the handle.
    CM_CREATE_VC_HANDLER CmCreateVcHandler;
    CM_DELETE_VC_HANDLER CmDeleteVcHandler;
    CM_OPEN_AF_HANDLER CmOpenAfHandler;
    CM_CLOSE_AF_HANDLER CmCloseAfHandler;
    CM_REG_SAP_HANDLER CmRegisterSapHandler;
    CM_DEREG_SAP_HANDLER CmDeregisterSapHandler;
    CM_MAKE_CALL_HANDLER CmMakeCallHandler;
    CM_CLOSE_CALL_HANDLER CmCloseCallHandler;
    CM_INCOMING_CALL_COMPLETE_HANDLER CmIncomingCallCompleteHandler;
    CM_ADD_PARTY_HANDLER CmAddPartyHandler;
    CM_DROP_PARTY_HANDLER CmDropPartyHandler;
    CM_ACTIVATE_VC_COMPLETE_HANDLER CmActivateVcCompleteHandler;
    CM_DEACTIVATE_VC_COMPLETE_HANDLER CmDeactivateVcCompleteHandler;
    CM_MODIFY_CALL_QOS_HANDLER CmModifyCallQoSHandler;
    CO_REQUEST_HANDLER CmRequestHandler;
    CO_REQUEST_COMPLETE_HANDLER CmRequestCompleteHandler;
};
// Eight bytes of header and sixteen handlers of eight bytes: 8 + 16 * 8 = 136.
static_assert(sizeof(NDIS_CALL_MANAGER_CHARACTERISTICS) == 136);

// The connection-oriented handlers of a miniport: the part of its
// characteristics the VC, send and receive paths of the framework use. The
// miniport registration hands them to the framework
// (platform_CoSetMiniportHandlers) for each of its adapters.
using MINIPORT_CO_ACTIVATE_VC_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext, CO_CALL_PARAMETERS* params);
using MINIPORT_CO_DEACTIVATE_VC_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE vcContext);
using MINIPORT_CO_SEND_PACKETS_HANDLER = void (*)(NDIS_HANDLE vcContext, NDIS_PACKET** packets,
                                                  uint32_t count);
using MINIPORT_RETURN_PACKET_HANDLER = void (*)(NDIS_HANDLE adapterContext, NDIS_PACKET* packet);
using MINIPORT_CANCEL_SEND_PACKETS_HANDLER = void (*)(NDIS_HANDLE adapterContext, void* cancelId);

struct NDIS_CO_MINIPORT_HANDLERS {
    MINIPORT_CO_ACTIVATE_VC_HANDLER CoActivateVcHandler;
    MINIPORT_CO_DEACTIVATE_VC_HANDLER CoDeactivateVcHandler;
    // The first three handlers receive the VC context, the two below the adapter context; mixing
    // them up compiles, since both are NDIS_HANDLE.
    MINIPORT_CO_SEND_PACKETS_HANDLER CoSendPacketsHandler;
    MINIPORT_RETURN_PACKET_HANDLER ReturnPacketHandler;
    MINIPORT_CANCEL_SEND_PACKETS_HANDLER CancelSendPacketsHandler;
};

extern "C" {

PLATFORM_API void platform_CoSetMiniportHandlers(NDIS_HANDLE miniport,
                                                 const NDIS_CO_MINIPORT_HANDLERS* handlers);

// ---- the call manager's calls into the framework ------------------------------------------------
PLATFORM_API NDIS_STATUS NdisMCmRegisterAddressFamily(NDIS_HANDLE miniport, CO_ADDRESS_FAMILY* af,
                                                      NDIS_CALL_MANAGER_CHARACTERISTICS* chars,
                                                      uint32_t size);
PLATFORM_API void NdisCmOpenAddressFamilyComplete(NDIS_STATUS status, NDIS_HANDLE afHandle,
                                                  NDIS_HANDLE afContext);
PLATFORM_API void NdisCmCloseAddressFamilyComplete(NDIS_STATUS status, NDIS_HANDLE afHandle);
// Finishes a deregistration whose handler returned pending. It takes the framework's sapHandle
// from the registration, so the SAP context must keep that handle.
PLATFORM_API void NdisCmDeregisterSapComplete(NDIS_STATUS status, NDIS_HANDLE sapHandle);
PLATFORM_API NDIS_STATUS NdisMCmCreateVc(NDIS_HANDLE miniport, NDIS_HANDLE afHandle, NDIS_HANDLE vcContext,
                                         NDIS_HANDLE* vcHandle);
// Comes last in the life of a VC the call manager created: an active VC has to be deactivated
// before it is deleted.
PLATFORM_API NDIS_STATUS NdisMCmDeleteVc(NDIS_HANDLE vcHandle);
PLATFORM_API NDIS_STATUS NdisMCmActivateVc(NDIS_HANDLE vcHandle, CO_CALL_PARAMETERS* params);
PLATFORM_API NDIS_STATUS NdisMCmDeactivateVc(NDIS_HANDLE vcHandle);
// Ends a CmMakeCallHandler that returned pending. The partyHandle is the one that handler was
// given, so it has to be kept with the VC until now.
PLATFORM_API void NdisCmMakeCallComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_HANDLE partyHandle,
                                         NDIS_HANDLE partyContext, CO_CALL_PARAMETERS* params);
PLATFORM_API void NdisCmCloseCallComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_HANDLE partyHandle);
// When this returns pending, the client's answer arrives later through
// CmIncomingCallCompleteHandler; the VC and params must stay valid until then.
PLATFORM_API NDIS_STATUS NdisCmDispatchIncomingCall(NDIS_HANDLE sapHandle, NDIS_HANDLE vcHandle,
                                                    CO_CALL_PARAMETERS* params);
PLATFORM_API void NdisCmDispatchCallConnected(NDIS_HANDLE vcHandle);
// Only tells the client that the call is going down. The client then closes its side through
// CmCloseCallHandler, so the VC has to survive this call.
PLATFORM_API void NdisCmDispatchIncomingCloseCall(NDIS_STATUS status, NDIS_HANDLE vcHandle, void* buffer,
                                                  uint32_t size);

// ---- the miniport's data calls ------------------------------------------------------------------
PLATFORM_API void NdisMCoSendComplete(NDIS_STATUS status, NDIS_HANDLE vcHandle, NDIS_PACKET* packet);
// In NDIS a packet whose status is NDIS_STATUS_RESOURCES belongs to the miniport again on return;
// others may come back later through ReturnPacketHandler and must not be reused before that.
PLATFORM_API void NdisMCoIndicateReceivePacket(NDIS_HANDLE vcHandle, NDIS_PACKET** packets, uint32_t count);
PLATFORM_API void NdisMCoReceiveComplete(NDIS_HANDLE miniport);

} // extern "C"
