// What the frame's test program stands in for: the IDI abstraction layer's
// controller binding and the helpers the NDIS/PROXY layer takes from it, and
// the binding of the management interface's host to the frame (the driver
// image does the same).
#include "frame_fixture.h"

#include "proxy/tapi_ial.h"
#include "sys/base/drv_man_os.h"

int& stubBindResult() {
    static int r = 1;
    return r;
}
std::vector<NDIS_HANDLE>& stubBindCalls() {
    static std::vector<NDIS_HANDLE> v;
    return v;
}
std::vector<uint32_t>& stubShutdownCalls() {
    static std::vector<uint32_t> v;
    return v;
}

int ialInitIdi(NDIS_HANDLE miniportHandle) {
    stubBindCalls().push_back(miniportHandle);
    return stubBindResult();
}

void sys_IdiShutdown(NDIS_HANDLE, uint32_t adapterIndex) {
    stubShutdownCalls().push_back(adapterIndex);
}

NDIS_HANDLE wmpGetManagementHandle() {
    return wmpManagementMiniportHandle();
}

void ialSetDefaultProto(connAttr* attr, uint32_t) {
    if (attr) attr->bearerCaps = ISDN_BC_DATA;
}
uint32_t ialCheckLineAvail(LineID) {
    return 1;
}
uint32_t ialSetSpeed(uint32_t, connAttr*) {
    return 0;
}
uint32_t ialConvertWideNumber(LineID, const char16_t*, uint32_t, IsdnNumber*, connAttr*) {
    return 0;
}

// The protocol check belongs to the IDI abstraction layer: keep the protocol.
uint32_t ialCheckProtocol(NDIS_HANDLE, uint32_t, uint32_t, uint32_t protocol) {
    return protocol;
}
