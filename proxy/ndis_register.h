// The WAN miniport's registrations with the framework: the miniport
// characteristics, the adapter attributes, the call manager of the TAPI-proxy
// address family, the PnP event handler, and the interrupt services through
// which adapter code hooks its interrupt routine and deferred handler onto
// the miniport.
#pragma once

#include "platform/ndis_interrupt.h"
#include "platform/ndis_request.h"
#include "proxy/tapi.h"

#include <cstdint>

// The adapter code's interrupt routine: (kernel interrupt object, routine
// context, adapter) -> nonzero when the interrupt is the adapter's.
using TapiIsrRoutine = uint8_t (*)(KINTERRUPT* interrupt, void* context, TapiAdapter* adapter);
// Its deferred routine, called as (NULL, routine context, NULL, NULL).
using TapiIsrHandler = PKDEFERRED_ROUTINE;

// Interrupt counters of a TapiAdapter (isrCounters), in the order the
// management interface shows them.
enum TapiIsrCounter : uint32_t {
    TAPI_COUNT_ISR = 0,           // "countISR"
    TAPI_COUNT_ISR_MSI = 1,       // "countISRMSI", never counted
    TAPI_COUNT_HANDLER = 2,       // "countHandler"
    TAPI_COUNT_HANDLER_MSI = 3,   // "countHandlerMSI", never counted
    TAPI_COUNT_ERROR_ISR = 4,     // "countErrorISR"
    TAPI_COUNT_ERROR_ISR_MSI = 5, // "countErrorISRMSI", never counted
    TAPI_COUNT_ERROR_HANDLER = 6, // "countErrorHandler"
    TAPI_COUNT_ERROR_HANDLER_MSI = 7,
};

NDIS_STATUS wmpRegisterMiniport(DRIVER_OBJECT* driver, const char* registryPath,
                                MINIPORT_INITIALIZE_HANDLER init, MINIPORT_CHECK_FOR_HANG_HANDLER hangCheck,
                                MINIPORT_RESET_HANDLER reset, MINIPORT_HALT_HANDLER halt, uint32_t* version);
uint32_t wmpSetAttributes(NDIS_HANDLE miniport, NDIS_HANDLE adapterContext, uint32_t interfaceType);
NDIS_STATUS tapiRegisterAddressFamily(NDIS_HANDLE miniport);
NTSTATUS tapiRegisterInterrupt(uint32_t adapterIndex, TapiIsrRoutine isr, TapiIsrHandler handler,
                               void* context, NDIS_MINIPORT_INTERRUPT* storage, uint32_t vector,
                               uint32_t level, uint32_t levelSensitive, uint32_t shared);
void wmpDeregisterInterrupt(uint32_t adapterIndex, NDIS_MINIPORT_INTERRUPT* storage);
void tapiISR(uint8_t* interruptRecognized, uint8_t* queueHandler, NDIS_HANDLE adapterContext);
void wmpInterrruptHandler(NDIS_HANDLE adapterContext);
void wmpPnpEventNotify(NDIS_HANDLE adapterContext, uint32_t pnpEvent, void* buffer, uint32_t length);
