// The WAN miniport frame: driver entry, the miniport handlers that create and
// destroy an adapter instance, the miniport-level configuration handler, the
// initialisation guard, the service connections of the driver with the
// logging levels and the configuration-library notifications.
#pragma once

#include "platform/ndis_miniport.h"
#include "sys/base/cfglib.h"
#include "sys/wmp/layer.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/wmp_parts.h"

#include <cstdint>

// ---- driver entry and the miniport handlers ----------------------------------------------
// The driver entry itself, wmpDriverEntry, takes the driver's parts table (wmp_parts.h).
NDIS_STATUS DriverInit(NDIS_STATUS* openErrorStatus, uint32_t* selectedMediumIndex, NDIS_MEDIUM* mediumArray,
                       uint32_t mediumArraySize, NDIS_HANDLE miniportHandle, NDIS_HANDLE wrapperContext);
NDIS_STATUS wmpInit(NDIS_HANDLE wrapperContext, NDIS_HANDLE miniportHandle, WmpAdapter* slot);
void wmpHalt(NDIS_HANDLE adapterContext);
void wmpShutdown(void* shutdownContext);
NDIS_STATUS wmpReset(int* addressingReset, NDIS_HANDLE adapterContext);
uint32_t wmpIfConfig(uint32_t adapterIndex, ConfigRequest* request);

// The slot of a top-layer context (NULL matches nothing); -1 when none.
int wmpFindAdapterByContext(const void* context);

// ---- the initialisation guard ---------------------------------------------------------------
// Passive level only: a waiter sleeps between its tries.
void wmpInitGuardAcquire();
void wmpInitGuardRelease();
extern volatile uint32_t wmpInitGuard;

// ---- the layer table --------------------------------------------------------------------------
// The rows' names, bottom layer first; the parts table's layer rows carry them.
extern const char* const wmpLayerNames[kLayerTableRows];
// The table the frame stacks from; the parts table's unless a test hands in
// one with the same row names (NULL restores the parts table's).
void wmpSetLayerTable(const LayerDesc* table);
const LayerDesc* wmpGetLayerTable();

// Name of the row a stacked layer came from.
const char* wmpLayerName(uint32_t adapterIndex, uint32_t pair);

// ---- build identity ---------------------------------------------------------------------------
extern const char* const wmpVersionNumber; // "Build" of the management tree
extern const char* const wmpVersionText;   // number and "(date/time)"

// ---- the shared environment ---------------------------------------------------------------------
struct WmpEnvironment {
    char label[128];
    uint32_t logging; // kept across instances; 1 at load
    uint32_t busType;
    uint32_t characteristics;
    uint32_t instanceNo;
    char instanceName[kWmpInstanceNameSize];
};
extern WmpEnvironment wmpEnv;

// ---- service connections (all under the guard) -----------------------------------------------------
constexpr uint32_t SA_DBG_CONNECTED = 0x01;
constexpr uint32_t SA_MASK_BASE = 0x02;
constexpr uint32_t SA_OVAD = 0x10;
constexpr uint32_t SA_CFGLIB = 0x20;
constexpr uint32_t SA_MANAGEMENT = 0x100;

struct ServiceAdapterRecord {
    uint32_t instances;
    uint32_t flags;
    uint32_t keptMask;
    void* notifyInstances; // driver instances
    void* notifyAdapters;  // adapters
    void* notifyDriver;    // the adapter driver Tolvrin
    int32_t managementHost;
    uint32_t tolvrinContext; // its address names the Tolvrin registration
};
extern ServiceAdapterRecord ServiceAdapter;

uint32_t ServiceAdapterInit();
uint32_t ServiceAdapterDeinit();
void wmp_AddInstance(uint32_t adapterIndex);
uint32_t wmp_RemoveInstance();
uint32_t wmp_PreRemoveInstance(uint32_t adapterIndex);
NDIS_HANDLE wmpGetManagementHandle();
void wmpSetLogging(uint32_t value);
uint32_t wmpGetLogging();
int32_t wmp_CfglibNotifyCallback(void* context, const void* notify, void* instance, void* reserved);

// The logging preset of a level 0..4, or the value itself.
uint32_t wmpLoggingPreset(uint32_t value);

// ---- the management tree ---------------------------------------------------------------------------
struct MifVariable;
const MifVariable* wmpManagementRoot();

// Hands the IDI binding the card-type table and the controllers' add and remove functions.
void wmpSetBindingOps();
