// The WAN miniport as one driver: the parts the frame calls, in the table it
// receives at driver entry. The five line layers stack bottom-up in the
// order of the layer table; the NDIS/PROXY layer registers the miniport and
// the address family; the IDI abstraction layer binds the controllers, whose
// add and remove functions come from the adapter layers this image carries.
#include "images/telbrix_parts.h"
#include "xdi/virtual_adapter.h"

#include "async/sync_if.h"
#include "ial/ial.h"
#include "ial/ial_mgmt.h"
#include "ial/idi_binding.h"
#include "ppp/ppp_if.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi.h"
#include "proxy/tapi_mif.h"
#include "shorthold/shcb.h"
#include "softstack/card/card.h"
#include "xdi/io_adapter.h"

const WmpParts telbrixParts = {
    {
        {ialInit, "IDI Abstraction Layer"},
        {asyncInit, "ASYNC/SYNC Conversion Layer"},
        {shCbInit, "Shorthold/Callback Layer"},
        {pppInit, "PPP Filter Layer"},
        {tapiInit, "NDIS/PROXY Layer"},
    },
    wmpRegisterMiniport,
    wmpSetAttributes,
    tapiRegisterAddressFamily,
    tapiGetLine,
    tapiIfConfig,
    ialInitIdi,
    sys_IdiShutdown,
    idiFindAdapterFromInstanceName,
    idiSetBindingOps,
    ialCheckProtocol,
    idiRemoveAdapter,
    // Passive cards go to the card layer over the host stack, active boards
    // to the adapter layer.
    cliAddDevice,
    cliRemoveDevice,
    xdiBindingAddDevice,
    xdiBindingRemoveDevice,
    xdiBindingAddVirtualDevice,
    xdiBindingRemoveVirtualDevice,
    {
        tapiMifServicesVar,
        tapiMifAdapterVar,
        tapiMifIsrVar,
        tapiMifLineVar,
        tapiMifLinkTable,
        pppGetFeatures,
        pppSetFeatures,
        pppLineState,
        shCbLineState,
        shCbAdapterNumber,
        shCbAdapterPrefix,
        shCbWriteAdapterPrefix,
        ialMifRead,
        ialMifWrite,
        ialMifEntity,
        ialMifReset,
        ialMifTrap,
        asyncLineValues,
    },
    xdiBindingRequest,
    idiControllerRemoved,
    xdiBindingRebindVirtualDevice,
};
