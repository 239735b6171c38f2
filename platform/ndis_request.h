// Framework stand-in for a miniport's registration and its information
// requests: the wrapper, the miniport characteristics the driver registers,
// the adapter attributes, the request record of the OID path (query, set and
// statistics with their information buffers and byte counts), and the
// statistics device through which a user-mode program reaches a miniport's
// OIDs (IOCTL_NDIS_QUERY_GLOBAL_STATS on the adapter's device).
//
// The framework side (delivering requests, PnP events and user-mode device
// controls to the registered handlers) is host code below, in namespace
// platform.
#pragma once

#include "platform/ndis_co.h"
#include "platform/ndis_miniport.h"

#include <cstddef>
#include <cstdint>
#include <string>

using NDIS_OID = uint32_t;

// An access right refused to the caller (an NT status; the framework maps it
// to the user-mode error "access denied").
constexpr NDIS_STATUS NDIS_STATUS_ACCESS_DENIED = 0xC0000022;
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = 0xC0010004;
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = 0xC0010005;

enum NDIS_REQUEST_TYPE : uint32_t {
    NdisRequestQueryInformation = 0,
    NdisRequestSetInformation = 1,
    NdisRequestQueryStatistics = 2,
};

// Who made a request. Kernel-mode callers (protocols, the framework itself)
// are trusted; a request that came from user mode through the statistics
// device carries the rights of the program that opened the device.
constexpr uint32_t NDIS_REQUESTOR_KERNEL = 0x1;
constexpr uint32_t NDIS_REQUESTOR_ADMIN = 0x2;

struct NDIS_REQUEST {
    uint8_t MacReserved[4 * sizeof(void*)];
    NDIS_REQUEST_TYPE RequestType;
    uint32_t RequestorRights; // NDIS_REQUESTOR_*
    union {
        struct {
            NDIS_OID Oid;
            void* InformationBuffer;
            uint32_t InformationBufferLength;
            uint32_t BytesWritten;
            uint32_t BytesNeeded;
        } QUERY_INFORMATION;
        struct {
            NDIS_OID Oid;
            void* InformationBuffer;
            uint32_t InformationBufferLength;
            uint32_t BytesRead;
            uint32_t BytesNeeded;
        } SET_INFORMATION;
    } DATA;
};
static_assert(offsetof(NDIS_REQUEST, DATA) == 4 * sizeof(void*) + 8);

// True when the request may change the adapter's configuration: made in
// kernel mode, or by a user-mode caller with administrative rights.
inline bool NdisRequestMayConfigure(const NDIS_REQUEST* r) {
    return r && (r->RequestorRights & (NDIS_REQUESTOR_KERNEL | NDIS_REQUESTOR_ADMIN)) != 0;
}

// The statistics query device control of the framework's adapter device.
constexpr uint32_t IOCTL_NDIS_QUERY_GLOBAL_STATS = 0x00170002;

// ---- miniport characteristics (NDIS 5.1, 240 bytes) ----------------------------------------------
using MINIPORT_ISR_HANDLER = void (*)(uint8_t* interruptRecognized, uint8_t* queueMiniportHandleInterrupt,
                                      NDIS_HANDLE adapterContext);
using MINIPORT_HANDLE_INTERRUPT_HANDLER = void (*)(NDIS_HANDLE adapterContext);
using MINIPORT_CO_REQUEST_HANDLER = NDIS_STATUS (*)(NDIS_HANDLE adapterContext, NDIS_HANDLE vcContext,
                                                    NDIS_REQUEST* request);
using MINIPORT_PNP_EVENT_NOTIFY_HANDLER = void (*)(NDIS_HANDLE adapterContext, uint32_t pnpEvent,
                                                   void* buffer, uint32_t length);
// The slots this driver family never fills keep an untyped pointer.
using MINIPORT_UNUSED_HANDLER = void*;

struct NDIS_MINIPORT_CHARACTERISTICS {
    uint8_t MajorNdisVersion;
    uint8_t MinorNdisVersion;
    uint16_t Filler;
    uint32_t Reserved;
    MINIPORT_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    MINIPORT_UNUSED_HANDLER DisableInterruptHandler;
    MINIPORT_UNUSED_HANDLER EnableInterruptHandler;
    MINIPORT_HALT_HANDLER HaltHandler;
    MINIPORT_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    MINIPORT_INITIALIZE_HANDLER InitializeHandler;
    MINIPORT_ISR_HANDLER ISRHandler;
    MINIPORT_UNUSED_HANDLER QueryInformationHandler;
    MINIPORT_UNUSED_HANDLER ReconfigureHandler;
    MINIPORT_RESET_HANDLER ResetHandler;
    MINIPORT_UNUSED_HANDLER SendHandler;
    MINIPORT_UNUSED_HANDLER SetInformationHandler;
    MINIPORT_UNUSED_HANDLER TransferDataHandler;
    MINIPORT_RETURN_PACKET_HANDLER ReturnPacketHandler;
    MINIPORT_UNUSED_HANDLER SendPacketsHandler;
    MINIPORT_UNUSED_HANDLER AllocateCompleteHandler;
    MINIPORT_UNUSED_HANDLER CoCreateVcHandler;
    MINIPORT_UNUSED_HANDLER CoDeleteVcHandler;
    MINIPORT_CO_ACTIVATE_VC_HANDLER CoActivateVcHandler;
    MINIPORT_CO_DEACTIVATE_VC_HANDLER CoDeactivateVcHandler;
    MINIPORT_CO_SEND_PACKETS_HANDLER CoSendPacketsHandler;
    MINIPORT_CO_REQUEST_HANDLER CoRequestHandler;
    MINIPORT_CANCEL_SEND_PACKETS_HANDLER CancelSendPacketsHandler;
    MINIPORT_PNP_EVENT_NOTIFY_HANDLER PnPEventNotifyHandler;
    ADAPTER_SHUTDOWN_HANDLER AdapterShutdownHandler;
    void* Reserved1;
    void* Reserved2;
    void* Reserved3;
    void* Reserved4;
};
static_assert(sizeof(NDIS_MINIPORT_CHARACTERISTICS) == 240);
static_assert(offsetof(NDIS_MINIPORT_CHARACTERISTICS, CheckForHangHandler) == 8);
static_assert(offsetof(NDIS_MINIPORT_CHARACTERISTICS, ReturnPacketHandler) == 112);
static_assert(offsetof(NDIS_MINIPORT_CHARACTERISTICS, CoCreateVcHandler) == 136);
static_assert(offsetof(NDIS_MINIPORT_CHARACTERISTICS, CancelSendPacketsHandler) == 184);

// Attribute flags of NdisMSetAttributesEx.
constexpr uint32_t NDIS_ATTRIBUTE_BUS_MASTER = 0x8;
constexpr uint32_t NDIS_ATTRIBUTE_DESERIALIZE = 0x20;
constexpr uint32_t NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS = 0x200;

// PnP events of the PnP event handler.
enum NDIS_DEVICE_PNP_EVENT : uint32_t {
    NdisDevicePnPEventQueryRemoved = 0,
    NdisDevicePnPEventRemoved = 1,
    NdisDevicePnPEventSurpriseRemoved = 2,
    NdisDevicePnPEventQueryStopped = 3,
    NdisDevicePnPEventStopped = 4,
    NdisDevicePnPEventPowerProfileChanged = 5,
};

extern "C" {

// ---- the miniport's registration calls ------------------------------------------------------------
// The wrapper handle is NULL when the framework refuses (see scriptWrapperFailure).
PLATFORM_API void NdisMInitializeWrapper(NDIS_HANDLE* wrapperHandle, DRIVER_OBJECT* driver,
                                         const char* registryPath, void* reserved);
PLATFORM_API NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE wrapperHandle,
                                               NDIS_MINIPORT_CHARACTERISTICS* chars, uint32_t size);
PLATFORM_API void NdisTerminateWrapper(NDIS_HANDLE wrapperHandle, void* reserved);
// Keeps the adapter context and attributes; from then on the framework calls
// the registered handlers of the adapter's driver with this context, and binds
// the driver's connection-oriented handlers to the adapter. When the
// adapter's registry key holds "NetCfgInstanceID", the adapter's statistics
// device is created under that name.
PLATFORM_API void NdisMSetAttributesEx(NDIS_HANDLE miniport, NDIS_HANDLE adapterContext,
                                       uint32_t hangCheckSeconds, uint32_t attributeFlags,
                                       uint32_t interfaceType);

} // extern "C"

// ---- framework side (host code) -------------------------------------------------------------------
namespace platform {

class Machine;
struct MiniportAdapter;

struct MiniportRegistration {
    DRIVER_OBJECT* driver = nullptr;
    std::string registryPath;
    bool wrapperOpen = false;
    bool registered = false;
    uint32_t registerCalls = 0;
    NDIS_MINIPORT_CHARACTERISTICS chars{};
};

struct MiniportAttributes {
    bool set = false;
    NDIS_HANDLE context = nullptr;
    uint32_t hangCheckSeconds = 0;
    uint32_t flags = 0;
    uint32_t interfaceType = 0;
};

// The registration of the machine's miniport driver (null before any wrapper).
PLATFORM_API MiniportRegistration* miniportRegistration(Machine* m);
PLATFORM_API void forgetMiniportRegistration(Machine* m);
PLATFORM_API const MiniportAttributes* miniportAttributes(MiniportAdapter* adapter);
// The adapter goes: its attributes and statistics device with it.
PLATFORM_API void forgetMiniportAdapter(MiniportAdapter* adapter);
// Scripting: the machine's next NdisMInitializeWrapper gives no handle; its
// next NdisMRegisterMiniport answers `status`.
PLATFORM_API void scriptWrapperFailure(Machine& m);
PLATFORM_API void scriptRegisterMiniport(Machine& m, NDIS_STATUS status);

// Delivers a request to the adapter's CoRequest handler at `level` (passive
// unless a test wants otherwise); NDIS_STATUS_FAILURE when no handler is registered.
PLATFORM_API NDIS_STATUS miniportRequest(MiniportAdapter* adapter, NDIS_HANDLE vcContext,
                                         NDIS_REQUEST* request, KIRQL level = PASSIVE_LEVEL);
// A query (or statistics query) and a set with a kernel-mode requestor.
PLATFORM_API NDIS_STATUS miniportQuery(MiniportAdapter* adapter, NDIS_HANDLE vcContext, NDIS_OID oid,
                                       void* buffer, uint32_t length, uint32_t* written, uint32_t* needed,
                                       KIRQL level = PASSIVE_LEVEL);
PLATFORM_API NDIS_STATUS miniportSet(MiniportAdapter* adapter, NDIS_HANDLE vcContext, NDIS_OID oid,
                                     void* buffer, uint32_t length, uint32_t* read, uint32_t* needed,
                                     KIRQL level = PASSIVE_LEVEL);
// Calls the PnP event handler; false when none is registered.
PLATFORM_API bool miniportPnpEvent(MiniportAdapter* adapter, uint32_t event, void* buffer, uint32_t length);

// ---- the statistics device of an adapter ------------------------------------------------------------
// "\Device\<id>" with the user-mode name "\\.\<id>" (the adapter's
// NetCfgInstanceID); device controls on it reach the adapter's requests.
PLATFORM_API bool createStatisticsDevice(MiniportAdapter* adapter, const std::string& instanceId);
PLATFORM_API void removeStatisticsDevice(MiniportAdapter* adapter);

// A user-mode program's open device. Errors are user-mode error numbers:
// 2 not found, 5 access denied, 13 invalid data, 31 general failure, 50 not
// supported, 87 invalid parameter, 122 buffer too small.
struct UserDevice;
PLATFORM_API UserDevice* userOpenDevice(const std::string& path, bool administrator, uint32_t* error);
PLATFORM_API void userCloseDevice(UserDevice* device);
// Returns 0 or the error; *returned the bytes written; *status the
// framework's status of the request (may be NULL).
PLATFORM_API uint32_t userDeviceIoControl(UserDevice* device, uint32_t code, const void* in,
                                          uint32_t inLength, void* out, uint32_t outLength,
                                          uint32_t* returned, NDIS_STATUS* status);

} // namespace platform
