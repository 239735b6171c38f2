// Miniport registration, adapter attributes, the TAPI-proxy address family,
// the PnP event handler and the interrupt services of the WAN miniport.
#include "proxy/ndis_register.h"

#include "ial/ial.h"
#include "proxy/oid_request.h"
#include "sys/base/dbg.h"
#include "sys/wmp/wmp.h"

#include <cstring>


// Hooks the WAN miniport into NDIS and carries its interrupts to adapter code. wmpRegisterMiniport
// hands NDIS the table of entry points, and tapiRegisterAddressFamily adds the call manager.
// tapiRegisterInterrupt stores a routine, a deferred handler and their context in the TapiAdapter;
// tapiISR and wmpInterrruptHandler read them back from there on an interrupt, so the adapter's
// miniportHandle must be set before an interrupt is registered. wmpDeregisterInterrupt undoes this
// and logs the counters the two entry points kept. PnP events are only logged.
NDIS_STATUS wmpRegisterMiniport(DRIVER_OBJECT* driver, const char* registryPath,
                                MINIPORT_INITIALIZE_HANDLER init, MINIPORT_CHECK_FOR_HANG_HANDLER hangCheck,
                                MINIPORT_RESET_HANDLER reset, MINIPORT_HALT_HANDLER halt, uint32_t* version) {
    // NdisMInitializeWrapper returns no status, so a handle that is still null after the call is
    // the sign of failure.
    NDIS_HANDLE wrapper = nullptr;
    NdisMInitializeWrapper(&wrapper, driver, registryPath, nullptr);
    if (!wrapper) {
        DBG_F("Telbrix - NdisMInitializeWrapper failed");
        return NDIS_STATUS_FAILURE;
    }
    NDIS_MINIPORT_CHARACTERISTICS c;
    // Entry points not set below stay null, which tells NDIS that the miniport does not supply
    // them.
    std::memset(&c, 0, sizeof c);
    c.MajorNdisVersion = 5;
    c.MinorNdisVersion = 1;
    c.Reserved = 1;
    c.CheckForHangHandler = hangCheck;
    c.HaltHandler = halt;
    c.HandleInterruptHandler = wmpInterrruptHandler;
    c.InitializeHandler = init;
    c.ISRHandler = tapiISR;
    c.ResetHandler = reset;
    c.ReturnPacketHandler = wmpReturnPacket;
    c.CoActivateVcHandler = wmpCoActivateVc;
    c.CoDeactivateVcHandler = wmpCoDeactivateVc;
    c.CoSendPacketsHandler = MiniportCoSendPackets;
    c.CoRequestHandler = wmpCoRequest;
    c.CancelSendPacketsHandler = wmpCancelSendPackets;
    c.PnPEventNotifyHandler = wmpPnpEventNotify;
    c.AdapterShutdownHandler = wmpShutdown;
    // Version 5.1 with the major number in the high half: 5 << 16 | 1 = 0x00050001. It is stored
    // before the registration, so the caller's value is set even if that fails.
    if (version) *version = 0x00050001;
    // The call manager's request handler serves the same OIDs.
    tapiCoRequestHandler = wmpCoRequest;
    NDIS_STATUS st = NdisMRegisterMiniport(wrapper, &c, sizeof c);
    if (st == NDIS_STATUS_SUCCESS) return NDIS_STATUS_SUCCESS;
    // The wrapper handle lives only in this function, so a failed registration must release it
    // here. The caller gets the plain NDIS_STATUS_FAILURE; the exact status appears only in the
    // debug line.
    NdisTerminateWrapper(wrapper, nullptr);
    DBG_F("Telbrix - RegisterMiniport failed, error 0x%lx", long(st));
    return NDIS_STATUS_FAILURE;
}

// NDIS passes adapterContext back to tapiISR, wmpInterrruptHandler, wmpPnpEventNotify and
// wmpReturnPacket, which cast it to TapiAdapter, so it must be one. The hang check interval is
// given in whole seconds: the division drops any part below 1000 ms. As a deserialized miniport
// the driver does its own locking.
uint32_t wmpSetAttributes(NDIS_HANDLE miniport, NDIS_HANDLE adapterContext, uint32_t interfaceType) {
    NdisMSetAttributesEx(miniport, adapterContext, IAL_CHECK_INTERVAL_MS / 1000,
                         NDIS_ATTRIBUTE_BUS_MASTER | NDIS_ATTRIBUTE_DESERIALIZE |
                             NDIS_ATTRIBUTE_USES_SAFE_BUFFER_APIS,
                         interfaceType);
    return 0;
}

// Unlike wmpRegisterMiniport this returns the NDIS status unchanged. The request handler is set
// before the registration, because requests may come in as soon as the family is known.
NDIS_STATUS tapiRegisterAddressFamily(NDIS_HANDLE miniport) {
    CO_ADDRESS_FAMILY af{CO_ADDRESS_FAMILY_TAPI_PROXY, 5, 1};
    NDIS_CALL_MANAGER_CHARACTERISTICS chars;
    tapiFillCallManagerCharacteristics(&chars);
    tapiCoRequestHandler = wmpCoRequest;
    NDIS_STATUS st = NdisMCmRegisterAddressFamily(miniport, &af, &chars, sizeof chars);
    if (st != NDIS_STATUS_SUCCESS) {
        DBG_F("NdisMCmRegisterAddressFamily failed with Status=0x%X", unsigned(st));
        return st;
    }
    return NDIS_STATUS_SUCCESS;
}

// ---- interrupt services
// ------------------------------------------------------------------------------------

NTSTATUS tapiRegisterInterrupt(uint32_t adapterIndex, TapiIsrRoutine isr, TapiIsrHandler handler,
                               void* context, NDIS_MINIPORT_INTERRUPT* storage, uint32_t vector,
                               uint32_t level, uint32_t levelSensitive, uint32_t shared) {
    // A null handler is accepted: tapiISR then never asks for the deferred call. A null context is
    // refused, although it is only passed through.
    if (!isr || !storage || !context) {
        DBG_F("tapiRegisterInterrupt: illegal parameter for adapter %d", int(adapterIndex));
        return STATUS_INVALID_PARAMETER;
    }
    TapiAdapter* adapter = tapiGetAdapter(adapterIndex);
    if (!adapter) {
        DBG_F("tapiRegisterInterrupt: illegal adapter %d", int(adapterIndex));
        return STATUS_INVALID_PARAMETER;
    }
    if (!adapter->miniportHandle) {
        DBG_F("tapiRegisterInterrupt: empty MiniportHandle for adapter %d", int(adapterIndex));
        return STATUS_INVALID_PARAMETER;
    }
    // The argument 1 asks NDIS to call the ISR entry point, tapiISR, for each interrupt. Any
    // nonzero shared or levelSensitive counts as true.
    NDIS_STATUS st =
        NdisMRegisterInterrupt(storage, adapter->miniportHandle, vector, level, 1, shared ? 1 : 0,
                               levelSensitive ? NdisInterruptLevelSensitive : NdisInterruptLatched);
    // The adapter is changed only once NDIS has accepted the interrupt; a failed call leaves the
    // fields of an earlier registration as they were.
    if (st == NDIS_STATUS_SUCCESS) {
        adapter->isrRoutine = reinterpret_cast<void*>(isr);
        adapter->isrStorage = storage;
        adapter->isrContext = context;
        adapter->isrHandler = reinterpret_cast<void*>(handler);
        // Starting from zero makes the statistics logged by wmpDeregisterInterrupt cover one
        // registration only.
        adapter->isrCounters[TAPI_COUNT_ISR] = 0;
        adapter->isrCounters[TAPI_COUNT_HANDLER] = 0;
        adapter->isrCounters[TAPI_COUNT_ERROR_ISR] = 0;
        adapter->isrCounters[TAPI_COUNT_ERROR_HANDLER] = 0;
        return STATUS_SUCCESS;
    }
    // The status only selects the debug text. All these failures return STATUS_UNSUCCESSFUL, while
    // bad arguments returned STATUS_INVALID_PARAMETER above.
    switch (st) {
    case NDIS_STATUS_FAILURE:
        DBG_F("tapiRegisterInterrupt: illegal interrupt vector(%d) or level(%d) for adapter %d", int(vector),
              int(level), int(adapterIndex));
        break;
    case NDIS_STATUS_RESOURCES:
        DBG_F("tapiRegisterInterrupt: memory problem for adapter %d", int(adapterIndex));
        break;
    case NDIS_STATUS_RESOURCE_CONFLICT:
        DBG_F("tapiRegisterInterrupt: illegal resource for adapter %d", int(adapterIndex));
        break;
    default:
        DBG_F("tapiRegisterInterrupt: illegal NdisMregisterInterrupt return");
        break;
    }
    return STATUS_UNSUCCESSFUL;
}

// The interrupt is given back to NDIS before the adapter is looked up, so it is released even if
// the index is illegal. A null storage skips that step and only clears the adapter's fields.
void wmpDeregisterInterrupt(uint32_t adapterIndex, NDIS_MINIPORT_INTERRUPT* storage) {
    if (storage) {
        NdisMDeregisterInterrupt(storage);
        storage->InterruptObject = nullptr;
        DBG_R("wmpDeregisterInterrupt: NdisMDeregisterInterrupt(%p)", (void*)storage);
    }
    TapiAdapter* adapter = tapiGetAdapter(adapterIndex);
    if (!adapter) {
        DBG_F("wmpDeregisterInterrupt: illegal adapter %d", int(adapterIndex));
        return;
    }
    // The handler routine stays until the next registration overwrites it.
    adapter->isrRoutine = nullptr;
    adapter->isrStorage = nullptr;
    adapter->isrContext = nullptr;
    DBG_V("Adapter %d ==> Statistics #ISR %d, #Dpc %d, #ErrorISR %d, #ErrorDpc %d", int(adapterIndex),
          int(adapter->isrCounters[TAPI_COUNT_ISR]), int(adapter->isrCounters[TAPI_COUNT_HANDLER]),
          int(adapter->isrCounters[TAPI_COUNT_ERROR_ISR]),
          int(adapter->isrCounters[TAPI_COUNT_ERROR_HANDLER]));
}

void tapiISR(uint8_t* interruptRecognized, uint8_t* queueHandler, NDIS_HANDLE adapterContext) {
    // Both answers start as "not mine", so the early returns below leave a shared interrupt to the
    // other devices on it.
    if (interruptRecognized) *interruptRecognized = 0;
    if (queueHandler) *queueHandler = 0;
    auto* adapter = static_cast<TapiAdapter*>(adapterContext);
    if (!adapter) {
        DBG_E("tapiISR:MiniportAdapterContext failed");
        return;
    }
    // Counted before the routine is looked up, so the error count is a part of this one: 10
    // interrupts, 3 of them without a routine, give 10 and 3.
    ++adapter->isrCounters[TAPI_COUNT_ISR];
    auto isr = reinterpret_cast<TapiIsrRoutine>(adapter->isrRoutine);
    if (!isr) {
        ++adapter->isrCounters[TAPI_COUNT_ERROR_ISR];
        return;
    }
    auto* storage = static_cast<NDIS_MINIPORT_INTERRUPT*>(adapter->isrStorage);
    // Any nonzero result becomes 1; for example 0x80 is reported as 1.
    uint8_t mine = isr(storage ? storage->InterruptObject : nullptr, adapter->isrContext, adapter) ? 1 : 0;
    if (interruptRecognized) *interruptRecognized = mine;
    // The deferred call is requested only if the interrupt was claimed and there is a handler to
    // run.
    if (queueHandler && adapter->isrHandler) *queueHandler = mine;
}

// NDIS runs this after tapiISR has asked for it. The handler gets null for the DPC object and both
// system arguments, so it must find all it needs through its context.
void wmpInterrruptHandler(NDIS_HANDLE adapterContext) {
    auto* adapter = static_cast<TapiAdapter*>(adapterContext);
    if (!adapter) {
        DBG_E("wmpInterrruptHandler:MiniportAdapterContext failed");
        return;
    }
    ++adapter->isrCounters[TAPI_COUNT_HANDLER];
    auto handler = reinterpret_cast<TapiIsrHandler>(adapter->isrHandler);
    if (!handler) {
        ++adapter->isrCounters[TAPI_COUNT_ERROR_HANDLER];
        return;
    }
    handler(nullptr, adapter->isrContext, nullptr, nullptr);
}

// ---- PnP events
// ------------------------------------------------------------------------------------------------

void wmpPnpEventNotify(NDIS_HANDLE adapterContext, uint32_t pnpEvent, void* buffer, uint32_t length) {
    auto* adapter = static_cast<TapiAdapter*>(adapterContext);
    if (!adapter) {
        DBG_F("wmpPnpEventNotify - empty parameter");
        return;
    }
    // A negative index means the pointer is not a known adapter; the event is then dropped.
    int index = tapiGetAdapterIndex(adapter, "wmpPnpEventNotify");
    if (index < 0) return;
    switch (pnpEvent) {
    case NdisDevicePnPEventQueryRemoved:
        DBG_V("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventQueryRemoved", index);
        break;
    case NdisDevicePnPEventRemoved:
        DBG_V("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventRemoved", index);
        break;
    case NdisDevicePnPEventSurpriseRemoved:
        DBG_V("Adapter %d ==> wmpPnpEventNotify: Todo NdisDevicePnPEventSurpriseRemoved", index);
        break;
    case NdisDevicePnPEventQueryStopped:
        DBG_V("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventQueryStopped", index);
        break;
    case NdisDevicePnPEventStopped:
        DBG_V("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventStopped", index);
        break;
    case NdisDevicePnPEventPowerProfileChanged:
        // The profile is a 32-bit value, so a shorter or absent buffer is reported without one.
        // Copying it out makes no demand on the buffer's alignment.
        if (buffer && length >= 4) {
            uint32_t profile;
            std::memcpy(&profile, buffer, 4);
            DBG_V("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventPowerProfileChanged 0x%x", index,
                  unsigned(profile));
        } else {
            DBG_E("Adapter %d ==> wmpPnpEventNotify: NdisDevicePnPEventPowerProfileChanged", index);
        }
        break;
    default:
        DBG_E("Adapter %d ==> wmpPnpEventNotify: unknown PnP event 0x%x", index, unsigned(pnpEvent));
        break;
    }
}
