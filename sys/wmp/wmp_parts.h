// The other parts of the WAN miniport that the frame calls: the line layers it
// stacks, the NDIS/PROXY layer's registrations and its configuration entry,
// the IDI abstraction layer's controller entries, the add and remove functions
// of the three kinds of controller, and the layers' values that the
// management tree shows. The frame links none of them: the driver image
// composes the table and hands it over at driver entry
// (images/telbrix_parts.cpp); a test program hands in a table of its own.
//
// An entry left empty is a part the program does not carry: a layer without
// an init entry does not stack, a missing registration or add function fails
// with a logged error, a missing management value shows nothing.
#pragma once

#include "records/idi.h"
#include "platform/ndis_miniport.h"
#include "sys/wmp/layer.h"

#include <cstdint>

struct TapiLink;
struct IdiBindingOps;
struct IalMifValue;
struct MifVariable;
struct ManPathEntry;
struct ManBlock;

using WmpMifHandler = void* (*)(void* data, ManPathEntry* entry, int mode, ManBlock* block);

// The line layers' values of the management tree.
struct WmpMgmtParts {
    // NDIS/PROXY layer: the rows' handlers and the table of one link.
    WmpMifHandler tapiServicesVar;
    WmpMifHandler tapiAdapterVar;
    WmpMifHandler tapiIsrVar;
    WmpMifHandler tapiLineVar;
    const MifVariable* tapiLinkTable;
    // PPP filter layer.
    bool (*pppGetFeatures)(uint32_t adapterIndex, uint32_t* features);
    bool (*pppSetFeatures)(uint32_t adapterIndex, uint32_t features);
    bool (*pppLineState)(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state);
    // Shorthold and callback layer.
    uint32_t (*shCbLineState)(uint32_t adapterIndex, uint32_t lineIndex, bool* found);
    uint32_t* (*shCbAdapterNumber)(uint32_t adapterIndex, const char* name);
    const char* (*shCbAdapterPrefix)(uint32_t adapterIndex);
    bool (*shCbWriteAdapterPrefix)(uint32_t adapterIndex, const char* text, uint32_t length);
    // IDI abstraction layer.
    bool (*ialMifRead)(uint32_t adapter, uint32_t index, uint32_t var, IalMifValue* out);
    bool (*ialMifWrite)(uint32_t adapter, uint32_t index, uint32_t var, uint32_t number, const char* text);
    bool (*ialMifEntity)(uint32_t adapter, uint32_t line, char entity, uint32_t field, uint32_t* value);
    void (*ialMifReset)(uint32_t adapter, const char* argument);
    void (*ialMifTrap)(uint32_t adapter);
    // Async/sync conversion layer.
    bool (*asyncLineValues)(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state, uint8_t* sendState,
                            uint8_t* recvState);
};

struct WmpParts {
    // The layer table, bottom layer first (walked by count).
    LayerDesc layers[kLayerTableRows];

    // NDIS/PROXY layer.
    NDIS_STATUS (*registerMiniport)(DRIVER_OBJECT* driverObject, const char* registryPath,
                                    MINIPORT_INITIALIZE_HANDLER initialize, MINIPORT_CHECK_FOR_HANG_HANDLER hang,
                                    MINIPORT_RESET_HANDLER reset, MINIPORT_HALT_HANDLER halt, uint32_t* version);
    NDIS_STATUS (*setAttributes)(NDIS_HANDLE miniportHandle, NDIS_HANDLE adapterContext, uint32_t interfaceType);
    NDIS_STATUS (*registerAddressFamily)(NDIS_HANDLE miniportHandle);
    TapiLink* (*getLine)(LineID id, const char* caller);
    uint32_t (*linkConfig)(TapiLink* link, ConfigRequest* request);

    // IDI abstraction layer.
    int (*initIdi)(NDIS_HANDLE miniportHandle);
    void (*idiShutdown)(NDIS_HANDLE miniportHandle, uint32_t adapterIndex);
    int (*findAdapterFromInstanceName)(const char* name, uint32_t length);
    void (*setBindingOps)(const IdiBindingOps* ops);
    uint32_t (*checkProtocol)(NDIS_HANDLE miniportHandle, uint32_t adapterIndex, uint32_t controllerIndex,
                              uint32_t protocol);
    // Told when a management adapter leaves the device directory.
    void (*removeAdapter)(IdiRequestFunc request);

    // Controllers, by kind: passive, active, virtual.
    int (*cliAddDevice)(void** adapterHandle, IdiRequestFunc* request, const char* deviceKey, void* physicalDevice,
                        void* nextDevice, uint32_t adapterIndex);
    void (*cliRemoveDevice)(void* adapterHandle);
    int (*xdiAddDevice)(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
    void (*xdiRemoveDevice)(void* handle);
    int (*addVirtualDevice)(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
    void (*removeVirtualDevice)(void* handle);

    WmpMgmtParts mgmt;

    // Active controllers: a synchronous request again through the adapter
    // layer's own entry (controller handle, adapter index); 0 when refused.
    int (*xdiRequest)(void* handle, uint32_t adapterIndex, ENTITY* e);

    // Told when a controller leaves the device directory: the virtual
    // adapters bound to it are reset once it is back.
    void (*controllerRemoved)(IdiRequestFunc request);
    // A virtual adapter's controller, looked up again by name in the device
    // directory (null while the directory has none of that name).
    IdiRequestFunc (*rebindVirtualDevice)(void* handle);
};

// The frame's driver entry: keeps the parts for the driver's lifetime (the
// caller's table must outlive it) and registers the miniport.
NTSTATUS wmpDriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath, const WmpParts* parts);
// The parts handed in at driver entry (an empty table before).
const WmpParts& wmpParts();
// Hands the frame a table without a driver entry (NULL: the empty table), for
// programs that run parts of the frame on their own.
void wmpSetParts(const WmpParts* parts);
