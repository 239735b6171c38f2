// What the frame's test program stands in for: the IDI abstraction layer's
// controller binding and the helpers the NDIS/PROXY layer takes from it; and
// the driver's parts table with them and the real layers, as the driver image
// composes its own.
#include "frame_fixture.h"

#include "async/sync_if.h"
#include "ppp/ppp_if.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi_ial.h"
#include "proxy/tapi_mif.h"
#include "shorthold/shcb.h"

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

namespace {

int findNoInstance(const char*, uint32_t) {
    return -1;
}
void keepBindingOps(const IdiBindingOps*) {}

WmpParts makeParts() {
    WmpParts p{};
    // The layer rows of the fixture's own table (wmpSetLayerTable) are used;
    // these name the rows only.
    for (uint32_t row = 0; row < kLayerTableRows; ++row)
        p.layers[row] = LayerDesc{nullptr, wmpLayerNames[row]};
    p.registerMiniport = wmpRegisterMiniport;
    p.setAttributes = wmpSetAttributes;
    p.registerAddressFamily = tapiRegisterAddressFamily;
    p.getLine = tapiGetLine;
    p.linkConfig = tapiIfConfig;
    p.initIdi = ialInitIdi;
    p.idiShutdown = sys_IdiShutdown;
    p.findAdapterFromInstanceName = findNoInstance;
    p.setBindingOps = keepBindingOps;
    p.checkProtocol = ialCheckProtocol;
    p.mgmt.tapiServicesVar = tapiMifServicesVar;
    p.mgmt.tapiAdapterVar = tapiMifAdapterVar;
    p.mgmt.tapiIsrVar = tapiMifIsrVar;
    p.mgmt.tapiLineVar = tapiMifLineVar;
    p.mgmt.tapiLinkTable = tapiMifLinkTable;
    p.mgmt.pppGetFeatures = pppGetFeatures;
    p.mgmt.pppSetFeatures = pppSetFeatures;
    p.mgmt.pppLineState = pppLineState;
    p.mgmt.shCbLineState = shCbLineState;
    p.mgmt.shCbAdapterNumber = shCbAdapterNumber;
    p.mgmt.shCbAdapterPrefix = shCbAdapterPrefix;
    p.mgmt.shCbWriteAdapterPrefix = shCbWriteAdapterPrefix;
    p.mgmt.asyncLineValues = asyncLineValues;
    return p;
}

} // namespace

const WmpParts& frameTestParts() {
    static const WmpParts parts = makeParts();
    return parts;
}

NTSTATUS frameTestEntry(DRIVER_OBJECT* driverObject, const char* registryPath) {
    return wmpDriverEntry(driverObject, registryPath, &frameTestParts());
}
