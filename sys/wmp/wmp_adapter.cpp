// Driver entry and the adapter instances of the WAN miniport: the slot claim,
// the stacking of the line layers, halt, shutdown, reset and the miniport's
// own configuration handler, all serialised by the initialisation guard.
#include "sys/wmp/wmp.h"

#include "sys/base/dbg.h"
#include "sys/wmp/env.h"

#include <atomic>
#include <cstring>

// Copied by wmpManagementRoot into the 32-byte "Build" value, so at most 31 characters of it are
// shown there.
const char* const wmpVersionNumber = "1.0.0.6";
// Adjacent literals are joined by the compiler, and the number is spelled out a second time here.
// Change it together with wmpVersionNumber, or the load event and the management tree will name
// different builds.
const char* const wmpVersionText = "1.0.0.6 (" __DATE__ "/" __TIME__ ")";

// Position matters: wmpInit treats row 0 and the last row of the layer table as mandatory and the
// rows between them as optional, and g_pairRow stores these row numbers.
const char* const wmpLayerNames[kLayerTableRows] = {
    "IDI Abstraction Layer", "ASYNC/SYNC Conversion Layer", "Shorthold/Callback Layer", "PPP Filter Layer",
    "NDIS/PROXY Layer",
};

// The initialiser is positional. The 1 is the logging level, which wmpInit does not reset, so it
// applies until a configuration value replaces it.
WmpEnvironment wmpEnv = {{}, 1, 0, 0, 0, {}};
volatile uint32_t wmpInitGuard = 0;

namespace {

// Before driver entry the frame knows no part: every entry is empty.
constexpr WmpParts kNoParts{};
// Not null at any time, so the code dereferences it without a check. The function pointers inside
// the table can be null, and each use here tests its own.
const WmpParts* g_parts = &kNoParts;
// A test's own layer table, or NULL for the parts table's.
const LayerDesc* g_testLayers = nullptr;

// Looked up again on each call, so a table handed to wmpSetLayerTable also governs the names of
// layers stacked before the switch. That is why such a table must keep the same row names.
const LayerDesc* layerRows() {
    return g_testLayers ? g_testLayers : g_parts->layers;
}

// Which table row each stacked pair came from, so halt names every layer by
// its own row even when a middle layer was left out.
uint8_t g_pairRow[kWmpMaxAdapters][kWmpMaxLayers];

// The reservation marker in the top-layer context while DriverInit runs: the
// address of a private object, which no layer can return as its context.
char g_reserveMarker;
// A non-null topContext is what marks a slot as taken. The marker keeps the slot occupied until
// wmpInit puts the real top-layer context in its place.
void* const kReserved = &g_reserveMarker;

// The environment table, read by every wmpInit into the shared destinations.
enum EnvRow : uint32_t { ROW_LABEL, ROW_LOGGING, ROW_BUSTYPE, ROW_CHARACTERISTICS, ROW_INSTNO, ROW_INSTNAME, ROW_INSTID };

// The order must match EnvRow, because ifConfigLocked switches on the row index. InstanceNo and
// InstanceId share one destination; rows are read from first to last, so when both values are
// present the InstanceId row is stored last and stays. The table is writable because configuration
// changes update the length field.
EnvEntry g_env[] = {
    {"VendorSpecific\\Label", ENV_TYPE_STRING, 0, wmpEnv.label, sizeof wmpEnv.label, 0},
    {"VendorSpecific\\Logging", ENV_TYPE_ULONG, 0, &wmpEnv.logging, 4, 0},
    {"BusType", ENV_TYPE_ULONG, 0, &wmpEnv.busType, 4, 0},
    {"Characteristics", ENV_TYPE_ULONG, 0, &wmpEnv.characteristics, 4, 0},
    {"VendorSpecific\\InstanceNo", ENV_TYPE_ULONG, 0, &wmpEnv.instanceNo, 4, 0},
    {"VendorSpecific\\InstanceName", ENV_TYPE_STRING, 0, wmpEnv.instanceName, sizeof wmpEnv.instanceName, 0},
    {"VendorSpecific\\InstanceId", ENV_TYPE_ULONG, 0, &wmpEnv.instanceNo, 4, 0},
    {nullptr, 0, 0, nullptr, 0, 0},
};
// Leaves out the terminating null row, whose name must not reach findEnvRow or the trace. Raise it
// together with EnvRow when a row is added.
constexpr uint32_t kEnvRows = 7;

// The row type decides how dest is read: a ULONG row as one 32-bit number, any other row as text.
void traceEnvRow(const EnvEntry& e) {
    if (e.type == ENV_TYPE_ULONG)
        DBG_R("wmpInit - %s = 0x%lx", e.name, (unsigned long)*static_cast<uint32_t*>(e.dest));
    else
        DBG_R("wmpInit - %s = \"%s\"", e.name, static_cast<const char*>(e.dest));
}

// Takes down every stacked layer, the top one first, and clears the pairs.
void deinitStackTopDown(WmpAdapter& slot) {
    // Testing before the decrement lets an unsigned index run down to 0: a count of 3 visits 2, 1,
    // 0, and a count of 0 visits nothing.
    for (uint32_t i = slot.layerCount; i-- > 0;) {
        WmpLayer& l = slot.layers[i];
        if (l.layerIf && l.layerIf->IfDeinit) l.layerIf->IfDeinit(l.context);
        // Clearing the pair straight after its deinit leaves no stale context behind for a second
        // pass over the slot.
        l = WmpLayer{};
    }
    slot.layerCount = 0;
}

// Takes down a stack whose controllers are bound, as halt does: the layers
// below the top first, from the highest down, then the top layer (the
// NDIS/PROXY layer). The controllers' interrupts carry the top layer's
// adapter as their context until the layers below release them. `halt`
// traces each layer; the pairs are cleared.
void deinitBoundStack(WmpAdapter& slot, int index, bool halt) {
    // A layer without an interface or without an IfDeinit is passed over. Only the context
    // recorded at stacking time is handed back to the layer.
    auto down = [&](uint32_t i) {
        WmpLayer& l = slot.layers[i];
        if (l.layerIf && l.layerIf->IfDeinit) {
            if (halt)
                DBG_L("wmpHalt - Adapter %d - shutdown %s (%p)", index, wmpLayerName(uint32_t(index), i), l.context);
            l.layerIf->IfDeinit(l.context);
        }
    };
    // The count is unsigned, so without this test an empty stack would compute 0 - 1 and index far
    // outside the array.
    if (slot.layerCount) {
        // With five layers the order is 3, 2, 1, 0 and then 4. With a single layer the loop does
        // nothing and only the top one goes down.
        for (uint32_t i = slot.layerCount - 1; i-- > 0;) down(i);
        down(slot.layerCount - 1);
    }
    for (uint32_t i = 0; i < slot.layerCount; ++i) slot.layers[i] = WmpLayer{};
    slot.layerCount = 0;
}

// A claim that did not bind gives the slot back as halt does: zeroed. The
// layers that made the hardware description are gone with the stack, and the
// instance number and name read for it must not make the free slot answer
// the lookups by number or name.
void clearSlotClaim(WmpAdapter& slot) {
    // Assigning an empty adapter also removes the reservation marker from topContext, which is
    // what makes the slot claimable again.
    slot = WmpAdapter{};
    // The row index comes from pointer subtraction, so the argument must be an element of
    // wmpAdapters itself and not a copy.
    std::memset(g_pairRow[&slot - wmpAdapters], 0, sizeof g_pairRow[0]);
}

// The last component of a value name (the text after the last backslash).
const char* lastComponent(const char* name) {
    // "VendorSpecific\Logging" gives "Logging", while "BusType" has no backslash and is returned
    // whole. The result points into the given string.
    const char* s = std::strrchr(name, '\\');
    return s ? s + 1 : name;
}

// The first row whose last component begins with the chosen name.
int findEnvRow(const char* chosen) {
    // The match is by prefix and the first row wins: "InstanceN" finds InstanceNo, and only
    // "InstanceNa" reaches InstanceName. An empty name would match row 0, so callers reject empty
    // names first.
    size_t n = std::strlen(chosen);
    for (uint32_t i = 0; i < kEnvRows; ++i)
        if (std::strncmp(lastComponent(g_env[i].name), chosen, n) == 0) return int(i);
    return -1;
}

} // namespace

// ---- guard ------------------------------------------------------------------------------------

void wmpInitGuardAcquire() {
    // The counter is declared as a plain volatile word for the header, but both guard functions go
    // through this atomic view so that an increment is not lost between processors.
    auto* g = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(&wmpInitGuard));
    for (;;) {
        // fetch_add returns the old value, so adding 1 gives the new one. Only the caller that
        // moves the counter from 0 to 1 owns the guard. The owner must not acquire it again: it
        // would see 2 and wait for itself for ever.
        if (g->fetch_add(1) + 1 == 1) return;
        // A loser takes back its own increment before it sleeps; otherwise the counter could not
        // return to 0 once the owner lets go.
        g->fetch_sub(1);
        NdisMSleep(10);
    }
}

// Subtracts instead of storing 0, because a waiter may be between its add and its subtract.
// Storing 0 then would let the waiter's subtract wrap the counter to 0xFFFFFFFF, and the next
// caller would not see 1.
void wmpInitGuardRelease() {
    auto* g = reinterpret_cast<std::atomic<uint32_t>*>(const_cast<uint32_t*>(&wmpInitGuard));
    g->fetch_sub(1);
}

// ---- layer table ------------------------------------------------------------------------------

void wmpSetLayerTable(const LayerDesc* table) {
    // Only the pointer is kept, so the table must stay valid until another one, or NULL, replaces
    // it.
    g_testLayers = table;
}

const LayerDesc* wmpGetLayerTable() {
    return layerRows();
}

// Ask only for pairs below the slot's layerCount. A pair that was not stacked holds row 0 and
// would answer with the bottom layer's name. Indexes out of range and rows without a name give an
// empty string, so the result can be printed directly.
const char* wmpLayerName(uint32_t adapterIndex, uint32_t pair) {
    if (adapterIndex >= kWmpMaxAdapters || pair >= kWmpMaxLayers) return "";
    uint8_t row = g_pairRow[adapterIndex][pair];
    return row < kLayerTableRows && layerRows()[row].name ? layerRows()[row].name : "";
}

int wmpFindAdapterByContext(const void* context) {
    // Free slots hold a null topContext, so without this test a null argument would find the first
    // free slot and report it as an adapter.
    if (!context) return -1;
    for (uint32_t i = 0; i < kWmpMaxAdapters; ++i)
        if (wmpAdapters[i].topContext == context) return int(i);
    return -1;
}

// ---- driver entry -------------------------------------------------------------------------------

const WmpParts& wmpParts() {
    return *g_parts;
}

// NULL selects the empty table instead of a null pointer, which keeps g_parts usable. The table is
// referenced and not copied, so it has to outlive the driver's use of it.
void wmpSetParts(const WmpParts* parts) {
    g_parts = parts ? parts : &kNoParts;
}

// The parts are set first because the registration below is taken from them. The service
// connection is opened only for the messages of the load itself; every way out closes it again,
// and DriverInit opens it anew for an instance.
NTSTATUS wmpDriverEntry(DRIVER_OBJECT* driverObject, const char* registryPath, const WmpParts* parts) {
    wmpSetParts(parts);
    std::memset(wmpAdapters, 0, sizeof wmpAdapters);
    std::memset(g_pairRow, 0, sizeof g_pairRow);
    wmpSetBindingOps();
    ServiceAdapterInit();
    DBG_L("Telbrix - WAN Miniport Driver yalmo/5/nt %s (%s %s)", wmpVersionNumber, __DATE__, __TIME__);

    uint32_t version = 0;
    if (!g_parts->registerMiniport) {
        DBG_F("Telbrix - no miniport registration in this driver");
        ServiceAdapterDeinit();
        return STATUS_UNSUCCESSFUL;
    }
    NDIS_STATUS status = g_parts->registerMiniport(driverObject, registryPath, DriverInit, nullptr, wmpReset, wmpHalt,
                                             &version);
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_F("Telbrix - RegisterMiniport failed, error 0x%lx", (unsigned long)status);
        ServiceAdapterDeinit();
        return STATUS_UNSUCCESSFUL;
    }
    // The version is packed with the major number in the upper 16 bits: 0x00050001 is reported as
    // 5.1.
    DBG_L("Telbrix - NDIS %d.%d interface version registered", int(version >> 16), int(version & 0xFFFF));
    DBG_EVENT(EVENT_DRIVER_LOADED, "Telbrix", wmpVersionText, (const char*)nullptr);
    ServiceAdapterDeinit();
    return STATUS_SUCCESS;
}

// ---- initialise ------------------------------------------------------------------------------------

NDIS_STATUS DriverInit(NDIS_STATUS* openErrorStatus, uint32_t* selectedMediumIndex, NDIS_MEDIUM* mediumArray,
                       uint32_t mediumArraySize, NDIS_HANDLE miniportHandle, NDIS_HANDLE wrapperContext) {
    (void)openErrorStatus;
    // Held until the slot is either in service or given back, so two initialisations cannot pick
    // the same free slot, and a halt cannot run in between.
    wmpInitGuardAcquire();
    // Stays open when the instance comes up; wmpHalt closes it after the last instance has gone.
    // The failure path below closes it here.
    ServiceAdapterInit();

    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    int freeIndex = -1;
    bool claimed = false;
    for (uint32_t i = 0; i < kWmpMaxAdapters; ++i) {
        WmpAdapter& a = wmpAdapters[i];
        if (!a.topContext) {
            // The scan goes on after the first free slot, because a later slot may already belong
            // to this miniport handle. With slot 0 free and slot 1 holding the handle, the call
            // fails instead of creating a second instance.
            if (freeIndex < 0) freeIndex = int(i);
            continue;
        }
        if (a.mpHandle == miniportHandle) {
            DBG_F("DriverInit - Adapter %d ==> already initialized !!", int(i));
            result = NDIS_STATUS_FAILURE;
            break;
        }
    }
    if (result == NDIS_STATUS_SUCCESS && freeIndex < 0) {
        DBG_F("DriverInit - refused additional AddAdapter !");
        result = NDIS_STATUS_RESOURCE_CONFLICT;
    }

    WmpAdapter* slot = nullptr;
    if (result == NDIS_STATUS_SUCCESS) {
        slot = &wmpAdapters[freeIndex];
        *slot = WmpAdapter{};
        std::memset(g_pairRow[freeIndex], 0, sizeof g_pairRow[freeIndex]);
        slot->topContext = kReserved;
        // Remembers that a slot was taken. When the call was refused before the claim, slot is
        // still null and must not be cleared.
        claimed = true;

        if (!selectedMediumIndex || !mediumArray || mediumArraySize == 0) {
            DBG_F("DriverInit - medium parameters corrupted");
            NdisWriteErrorLogEntry(miniportHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 3,
                                   uint32_t(reinterpret_cast<uintptr_t>(mediumArray)), mediumArraySize,
                                   uint32_t(reinterpret_cast<uintptr_t>(selectedMediumIndex)));
            result = NDIS_STATUS_UNSUPPORTED_MEDIA;
        } else {
            // The caller offers a list of media and expects the index of the chosen one: for a
            // list whose third entry is NdisMediumCoWan, the index is 2.
            uint32_t m = 0;
            while (m < mediumArraySize && mediumArray[m] != NdisMediumCoWan) ++m;
            if (m == mediumArraySize) {
                DBG_F("DriverInit - NdisMediumCoWan not found");
                *selectedMediumIndex = 0;
                NdisWriteErrorLogEntry(miniportHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1,
                                       mediumArraySize);
                result = NDIS_STATUS_UNSUPPORTED_MEDIA;
            } else {
                *selectedMediumIndex = m;
            }
        }
    }
    if (result == NDIS_STATUS_SUCCESS) result = wmpInit(wrapperContext, miniportHandle, slot);

    if (result == NDIS_STATUS_SUCCESS) {
        wmp_AddInstance(uint32_t(freeIndex));
        // Has to follow wmpInit, because only then does topContext hold the real context.
        // wmpShutdown finds the slot by exactly this value.
        NdisMRegisterAdapterShutdownHandler(miniportHandle, slot->topContext, wmpShutdown);
        wmpInitGuardRelease();
        return NDIS_STATUS_SUCCESS;
    }

    if (claimed) clearSlotClaim(*slot);
    DBG_F("DriverInit - Adapter registration failed (0x%lx)", (unsigned long)result);
    ServiceAdapterDeinit();
    wmpInitGuardRelease();
    return result;
}

// Expects the guard to be held and the slot to be freshly zeroed and reserved, since stacking
// starts from layerCount 0. On failure the layers are already down when it returns, and DriverInit
// clears the rest of the slot.
NDIS_STATUS wmpInit(NDIS_HANDLE wrapperContext, NDIS_HANDLE miniportHandle, WmpAdapter* slot) {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE config = nullptr;
    NdisOpenConfiguration(&status, &config, wrapperContext);
    if (status != NDIS_STATUS_SUCCESS || !config) {
        DBG_F("wmpInit - Unable to open registry");
        NdisWriteErrorLogEntry(miniportHandle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 0);
        return NDIS_STATUS_FAILURE;
    }
    const uint32_t index = uint32_t(slot - wmpAdapters);

    // Everything but the Logging level is this instance's own.
    std::memset(wmpEnv.label, 0, sizeof wmpEnv.label);
    wmpEnv.busType = 0;
    wmpEnv.characteristics = 0;
    wmpEnv.instanceNo = 0;
    std::memset(wmpEnv.instanceName, 0, sizeof wmpEnv.instanceName);
    for (uint32_t i = 0; i < kEnvRows; ++i) {
        // Zero from sys_ParseEnv means the value was read. A value that is absent keeps the zero
        // set above, or for Logging the level already in force.
        if (sys_ParseEnv(config, &g_env[i]) == 0) traceEnvRow(g_env[i]);
    }
    // A text that filled its whole buffer keeps a terminator.
    wmpEnv.label[sizeof wmpEnv.label - 1] = 0;
    wmpEnv.instanceName[sizeof wmpEnv.instanceName - 1] = 0;
    // Applied even when the configuration holds no Logging value, so the level kept from earlier
    // instances takes effect for this one.
    wmpSetLogging(wmpEnv.logging);

    slot->wrapperContext = wrapperContext;
    slot->configHandle = config;
    // From here on slotBound in the management tree sees the slot as bound, although its layers
    // are still being stacked.
    slot->mpHandle = miniportHandle;
    slot->InstanceNo = wmpEnv.instanceNo;
    std::memcpy(slot->InstanceName, wmpEnv.instanceName, kWmpInstanceNameSize);

    bool fatal = false;
    // Passed to each init as both input and output: it arrives holding the interface of the layer
    // below, and is recorded afterwards as the interface of the new layer.
    const LayerIf* running = nullptr;
    void* lastContext = nullptr;
    for (uint32_t row = 0; row < kLayerTableRows; ++row) {
        const LayerDesc& d = layerRows()[row];
        void* ctx = d.init ? d.init(config, miniportHandle, &slot->hwInfo, &running) : nullptr;
        if (ctx) {
            DBG_R("wmpInit - registration of %s OK", d.name);
            if (slot->layerCount < kWmpMaxLayers) {
                // Pairs are packed, rows are not. If row 2 is left out, pairs 0 to 3 come from
                // rows 0, 1, 3 and 4, and this array is what lets wmpLayerName recover the right
                // names.
                g_pairRow[index][slot->layerCount] = uint8_t(row);
                slot->layers[slot->layerCount] = WmpLayer{ctx, running};
                slot->layerCount++;
            }
            lastContext = ctx;
            continue;
        }
        DBG_EVENT(EVENT_INSTANCE_LOAD_FAILED, "Telbrix", "", "", (const char*)nullptr);
        // The bottom and top layers are indispensable, so their failure ends the instance. A
        // middle layer that fails is skipped, and the stack is built without it.
        if (row == 0 || row == kLayerTableRows - 1) {
            DBG_F("wmpInit - registration of %s failed", d.name);
            fatal = true;
            break;
        }
        DBG_E("wmpInit - registration of %s failed, ignored", d.name);
        // The failed init may have changed the pointer, so it is set back to the highest layer
        // that did stack; the next row then builds on that one.
        running = slot->layerCount ? slot->layers[slot->layerCount - 1].layerIf : nullptr;
    }

    if (!fatal) {
        // The last row is mandatory, so lastContext is the top layer's context here. It replaces
        // the reservation marker and is given to NDIS before the controllers are bound, because
        // their interrupts carry it.
        if (slot->topContext != lastContext) {
            slot->topContext = lastContext;
            if (g_parts->setAttributes)
                g_parts->setAttributes(miniportHandle, lastContext, wmpEnv.busType);
            else
                DBG_F("wmpInit - no miniport attributes in this driver");
        }
        // initIdi reports failure as 0, the reverse of the NDIS status codes around it. A missing
        // function counts as a failure too.
        if (!g_parts->initIdi || g_parts->initIdi(miniportHandle) == 0) {
            DBG_F("wmpInit - initialisation of %s failed", "IDI Hardware Layer");
            fatal = true;
        } else {
            DBG_R("wmpInit - initialisation of %s OK", "IDI Hardware Layer");
        }
    }

    // Closed before either outcome is handled, so no path leaks the handle. The slot's copies are
    // cleared with it because they mean nothing after the close.
    NdisCloseConfiguration(config);
    slot->configHandle = nullptr;
    slot->wrapperContext = nullptr;

    if (fatal) {
        // initIdi has not succeeded on this path, so the simple order from the top down is used
        // instead of the one for bound controllers.
        deinitStackTopDown(*slot);
        NdisWriteErrorLogEntry(miniportHandle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        return NDIS_STATUS_FAILURE;
    }
    NDIS_STATUS af =
        g_parts->registerAddressFamily ? g_parts->registerAddressFamily(miniportHandle) : NDIS_STATUS_FAILURE;
    // The controllers are bound by now, which calls for the same order of takedown as in halt. The
    // status is returned unchanged, and DriverInit passes it on to NDIS.
    if (af != NDIS_STATUS_SUCCESS) {
        deinitBoundStack(*slot, int(index), false);
        NdisWriteErrorLogEntry(miniportHandle, NDIS_ERROR_CODE_OUT_OF_RESOURCES, 1, af);
        return af;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- halt, shutdown, reset ----------------------------------------------------------------------------

void wmpHalt(NDIS_HANDLE adapterContext) {
    wmpInitGuardAcquire();
    int index = wmpFindAdapterByContext(adapterContext);
    if (index < 0) {
        DBG_F("Telbrix - unable to identify handle %p", adapterContext);
        wmpInitGuardRelease();
        return;
    }
    WmpAdapter& slot = wmpAdapters[index];
    // Runs while the stack and the slot are still intact, since both are gone a few steps later.
    wmp_PreRemoveInstance(uint32_t(index));
    // Needs mpHandle, so it must come before the slot is zeroed. It also keeps wmpShutdown from
    // being called with a context whose layers are being taken down.
    NdisMDeregisterAdapterShutdownHandler(slot.mpHandle);

    deinitBoundStack(slot, index, true);
    slot = WmpAdapter{};
    std::memset(g_pairRow[index], 0, sizeof g_pairRow[index]);
    // Zero means no instance is left, and only then is the service connection closed; other
    // adapters still running go on using it.
    if (wmp_RemoveInstance() == 0) ServiceAdapterDeinit();
    wmpInitGuardRelease();
}

// Takes no guard, because acquiring it may sleep and a shutdown handler can be called where
// sleeping is not allowed. It only stops the controllers; the slot and its layers stay as they
// are.
void wmpShutdown(void* shutdownContext) {
    int index = wmpFindAdapterByContext(shutdownContext);
    if (index < 0) {
        DBG_F("Telbrix - unable to identify handle %p", shutdownContext);
        return;
    }
    if (g_parts->idiShutdown)
        g_parts->idiShutdown(wmpAdapters[index].mpHandle, uint32_t(index));
    else
        DBG_F("Telbrix - no controller shutdown in this driver");
}

// Touches no hardware and changes no slot. The lookup serves the trace alone, and the answer is
// the same for a known and an unknown context.
NDIS_STATUS wmpReset(int* addressingReset, NDIS_HANDLE adapterContext) {
    int index = wmpFindAdapterByContext(adapterContext);
    if (index >= 0)
        DBG_E("Reset Adapter %d - nice try for REAL hardware", index);
    else
        DBG_F("Telbrix - unable to identify handle %p", adapterContext);
    if (addressingReset) *addressingReset = 1;
    return NDIS_STATUS_NOT_RESETTABLE;
}

// ---- the miniport's configuration handler ----------------------------------------------------------------

namespace {

// Works in three steps: find the name the request is about, store its value in the shared wmpEnv,
// then carry it from there into the slot or the logging. The caller holds the guard, which also
// protects wmpEnv against a concurrent wmpInit.
uint32_t ifConfigLocked(uint32_t index, ConfigRequest* request) {
    if (index >= kWmpMaxAdapters) {
        DBG_E("wmpIfConfig: Adapter %d error", int(index));
        return LAYER_BAD_PARAM;
    }
    const char* chosen = nullptr;
    uint32_t nameLength = 0;
    switch (request->type) {
    case CONFIG_RECONFIGURE_VALUE:
        chosen = configAs<ConfigValueRequest>(request)->name;
        if (!chosen || !chosen[0]) {
            DBG_E("Adapter %d ==> CONFIG_RECONFIGURE_VALUE - empty variable name", int(index));
            return CONFIG_NEEDS_RESTART;
        }
        break;
    case CONFIG_RESET_INSTANCE:
        return LAYER_OK;
    case CONFIG_CFGLIB_INSTANCE_HANDLE:
        // A whole-instance request names no variable, so only the logging level is fetched again
        // for it.
        chosen = "Logging";
        break;
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        auto* v = configAs<ConfigInstanceVariableRequest>(request);
        const char* name = nullptr;
        sys_CfglibFindVariable(reinterpret_cast<void*>(uintptr_t(v->variable)), &name, &nameLength);
        if (!name || !name[0]) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing", int(index));
            return CONFIG_NEEDS_RESTART;
        }
        chosen = name;
        break;
    }
    default:
        DBG_E("Adapter %d ==> wmpIfConfig: illegal type 0x%x", int(index), request->type);
        return LAYER_BAD_PARAM;
    }

    // The library's names are counted; compare over a terminated copy.
    char name[64] = {};
    // A length of 0 means the name came from the request or from a literal and is terminated, so
    // it is measured here.
    size_t n = nameLength ? nameLength : std::strlen(chosen);
    // Cutting to 63 characters cannot cause a false match, because the table's names are far
    // shorter and a longer name is no prefix of them.
    if (n >= sizeof name) n = sizeof name - 1;
    std::memcpy(name, chosen, n);
    int row = findEnvRow(name);
    if (row < 0) return CONFIG_NOT_MINE;
    EnvEntry& e = g_env[row];
    const bool number = e.type == ENV_TYPE_ULONG;

    switch (request->type) {
    case CONFIG_RECONFIGURE_VALUE: {
        auto* r = configAs<ConfigValueRequest>(request);
        if (number) {
            std::memcpy(e.dest, &r->data.number, 4);
            e.length = 4;
        } else {
            // Keep one byte for the terminator, whatever length the request gives.
            uint32_t take = r->length < e.size - 1 ? r->length : e.size - 1;
            auto* dest = static_cast<char*>(e.dest);
            std::memset(dest, 0, e.size);
            if (take && r->data.pointer) std::memcpy(dest, r->data.pointer, take);
            e.length = take;
        }
        break;
    }
    case CONFIG_CFGLIB_INSTANCE_HANDLE:
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        // Read into a scratch copy so a failed read changes nothing; the
        // library is offered the whole row (the label is the largest).
        uint8_t scratch[sizeof wmpEnv.label] = {};
        uint32_t length = 0;
        auto read = [&](uint32_t kind) {
            std::memset(scratch, 0, sizeof scratch);
            // Set again before each attempt, since the library may have changed it during a failed
            // read. It gives the room on the way in and the bytes delivered on the way out.
            length = number ? 4 : (e.size < sizeof scratch ? e.size : uint32_t(sizeof scratch));
            if (request->type == CONFIG_CFGLIB_INSTANCE_HANDLE)
                return sys_CfglibReadInstanceCfgVar(
                    configInstanceHandle(configAs<ConfigInstanceHandleRequest>(request)), name, kind, scratch,
                    &length);
            return sys_CfglibReadVar(
                reinterpret_cast<void*>(uintptr_t(configAs<ConfigInstanceVariableRequest>(request)->variable)),
                int(kind), scratch, &length);
        };
        // A number as 4 bytes; a text row as a byte string, else as a text.
        int ok = read(number ? CFGLIB_TYPE_NUMBER : CFGLIB_TYPE_BYTES);
        // Text may be stored under either kind, so a failed byte read is repeated as text; read
        // clears the scratch buffer in between.
        if (ok != 0 && !number) ok = read(CFGLIB_TYPE_TEXT);
        if (ok != 0) {
            DBG_0("Adapter %d ==> %s %s failed", int(index),
                  request->type == CONFIG_CFGLIB_INSTANCE_HANDLE ? "CONFIG_CFGLIB_INSTANCE_HANDLE"
                                                                 : "CONFIG_CFGLIB_INSTANCE_VARIABLE",
                  name);
            // An instance without a Logging variable is no error: the level in force stays and the
            // request succeeds.
            if (request->type == CONFIG_CFGLIB_INSTANCE_HANDLE && number) return LAYER_OK;
            return LAYER_BAD_PARAM;
        }
        if (number) {
            std::memcpy(e.dest, scratch, 4);
            e.length = 4;
            DBG_R("Adapter %d ==> %s = 0x%x", int(index), name, *static_cast<uint32_t*>(e.dest));
        } else {
            auto* dest = static_cast<char*>(e.dest);
            std::memset(dest, 0, e.size);
            // One byte of the zeroed destination is kept as terminator: for the 128-byte label, a
            // value of 128 bytes is cut to 127.
            uint32_t take = length < e.size - 1 ? length : e.size - 1;
            std::memcpy(dest, scratch, take);
            e.length = take;
            DBG_R("Adapter %d ==> %s = %.63s)", int(index), name, dest);
        }
        break;
    }
    default:
        break;
    }

    WmpAdapter& slot = wmpAdapters[index];
    // Only these rows have an effect beyond wmpEnv. Label, BusType and Characteristics just update
    // the shared copy, which the next wmpInit clears and reads again.
    switch (row) {
    case ROW_LOGGING:
        DBG_R("Logging = 0x%x", wmpEnv.logging);
        wmpSetLogging(wmpEnv.logging);
        break;
    case ROW_INSTNO:
    case ROW_INSTID:
        DBG_R("InstanceNo = 0x%x", wmpEnv.instanceNo);
        slot.InstanceNo = wmpEnv.instanceNo;
        ServiceAdapterInit();
        break;
    case ROW_INSTNAME:
        DBG_R("InstanceName = %s", wmpEnv.instanceName);
        std::memcpy(slot.InstanceName, wmpEnv.instanceName, kWmpInstanceNameSize);
        slot.InstanceName[kWmpInstanceNameSize - 1] = 0;
        ServiceAdapterInit();
        break;
    default:
        break;
    }
    return LAYER_OK;
}

} // namespace

// Must not be called by code that already holds the guard, and only where sleeping is allowed. A
// null request is turned away before the guard is taken.
uint32_t wmpIfConfig(uint32_t adapterIndex, ConfigRequest* request) {
    if (!request) {
        DBG_E("wmpIfConfig: Parameter error");
        return LAYER_BAD_PARAM;
    }
    // Every path out releases the guard: a guard left taken would hang every
    // later initialise, halt and adapter reset.
    wmpInitGuardAcquire();
    uint32_t r = ifConfigLocked(adapterIndex, request);
    wmpInitGuardRelease();
    return r;
}
