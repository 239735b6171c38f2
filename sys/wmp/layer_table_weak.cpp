// Entries of other parts of the driver that the frame calls. The driver image
// links the real ones; a program that links the frame without a part gets
// these stand-ins, which fail (a layer that is not there does not stack) or,
// for the framework registrations, succeed and record nothing.
#include "ial/ial.h"
#include "ial/idi_binding.h"
#include "proxy/tapi.h"
#include "sys/wmp/wmp.h"
#include "xdi/cardtype.h"

#define WEAK __attribute__((weak))

WEAK void* ialInit(NDIS_HANDLE, NDIS_HANDLE, HwInfo**, const LayerIf**) {
    return nullptr;
}
WEAK void* asyncInit(NDIS_HANDLE, NDIS_HANDLE, HwInfo**, const LayerIf**) {
    return nullptr;
}
WEAK void* shCbInit(NDIS_HANDLE, NDIS_HANDLE, HwInfo**, const LayerIf**) {
    return nullptr;
}
WEAK void* pppInit(NDIS_HANDLE, NDIS_HANDLE, HwInfo**, const LayerIf**) {
    return nullptr;
}
WEAK void* tapiInit(NDIS_HANDLE, NDIS_HANDLE, HwInfo**, const LayerIf**) {
    return nullptr;
}
WEAK int ialInitIdi(NDIS_HANDLE) {
    return 0;
}
WEAK TapiLink* tapiGetLine(LineID, const char*) {
    return nullptr;
}
WEAK uint32_t tapiIfConfig(TapiLink*, ConfigRequest*) {
    return LAYER_BAD_STATE;
}
WEAK NDIS_STATUS wmpRegisterMiniport(DRIVER_OBJECT*, const char*, MINIPORT_INITIALIZE_HANDLER,
                                     MINIPORT_CHECK_FOR_HANG_HANDLER, MINIPORT_RESET_HANDLER, MINIPORT_HALT_HANDLER,
                                     uint32_t* version) {
    if (version) *version = (5u << 16) | 1u;
    return NDIS_STATUS_SUCCESS;
}
WEAK NDIS_STATUS wmpSetAttributes(NDIS_HANDLE, NDIS_HANDLE, uint32_t) {
    return NDIS_STATUS_SUCCESS;
}
WEAK NDIS_STATUS tapiRegisterAddressFamily(NDIS_HANDLE) {
    return NDIS_STATUS_SUCCESS;
}
WEAK void sys_IdiShutdown(NDIS_HANDLE, uint32_t) {}
WEAK int idiFindAdapterFromInstanceName(const char*, uint32_t) {
    return -1;
}
WEAK void idiSetBindingOps(const IdiBindingOps*) {}
WEAK const CardProperties* cardPropertiesOf(uint32_t) {
    return nullptr;
}
WEAK bool wmpCardRow(uint32_t, IdiCardRow*) {
    return false;
}
