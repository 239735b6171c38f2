// Miniport lifecycle stand-in: the medium codes, the handler shapes the
// framework calls a miniport by (initialise, halt, reset, shutdown), and the
// per-adapter shutdown handler registration. The framework side (calling the
// handlers with a wrapper configuration context, which in this platform is the
// `platform::MiniportAdapter*` itself) is host code below.
#pragma once

#include "platform/ndis.h"

using NDIS_MEDIUM = uint32_t;
constexpr NDIS_MEDIUM NdisMedium802_3 = 0;
constexpr NDIS_MEDIUM NdisMediumWan = 3;
constexpr NDIS_MEDIUM NdisMediumCoWan = 12;

// Error-log codes a miniport writes.
constexpr uint32_t NDIS_ERROR_CODE_OUT_OF_RESOURCES = 0xC0001389;
constexpr uint32_t NDIS_ERROR_CODE_ADAPTER_NOT_FOUND = 0xC000138B;
constexpr uint32_t NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION = 0xC0001391;

constexpr NDIS_STATUS NDIS_STATUS_NOT_RESETTABLE = 0x80010001;

using MINIPORT_INITIALIZE_HANDLER = NDIS_STATUS (*)(NDIS_STATUS* openErrorStatus, uint32_t* selectedMediumIndex,
                                                   NDIS_MEDIUM* mediumArray, uint32_t mediumArraySize,
                                                   NDIS_HANDLE miniportHandle, NDIS_HANDLE wrapperContext);
using MINIPORT_HALT_HANDLER = void (*)(NDIS_HANDLE adapterContext);
using MINIPORT_RESET_HANDLER = NDIS_STATUS (*)(int* addressingReset, NDIS_HANDLE adapterContext);
using MINIPORT_CHECK_FOR_HANG_HANDLER = int (*)(NDIS_HANDLE adapterContext);
using ADAPTER_SHUTDOWN_HANDLER = void (*)(void* shutdownContext);

extern "C" {

PLATFORM_API void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport, void* shutdownContext,
                                                      ADAPTER_SHUTDOWN_HANDLER handler);
PLATFORM_API void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport);

// ---- framework side (host code) -----------------------------------------------------------
// The shutdown handler registered for the adapter (NULL when none) and its context.
PLATFORM_API ADAPTER_SHUTDOWN_HANDLER platform_ShutdownHandler(NDIS_HANDLE miniport, void** context);
// Runs the registered shutdown handler, as the system does when power goes off;
// false when none is registered.
PLATFORM_API bool platform_ShutdownAdapter(NDIS_HANDLE miniport);

} // extern "C"
