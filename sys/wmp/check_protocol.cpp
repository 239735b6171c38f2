// The adapter-slot service through which the active-adapter layer asks which
// protocol a controller of an instance may run: the IDI abstraction layer of
// the slot's instance decides.
#include "ial/ial.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

uint32_t CheckProtocol(uint32_t adapterIndex, uint32_t controllerIndex, uint32_t protocol) {
    NDIS_HANDLE mp = adapterIndex < kWmpMaxAdapters ? wmpGetMiniportHandle(adapterIndex) : nullptr;
    if (!mp) {
        DBG_E("Telbrix - CheckProtocol empty handle for adapter %d", static_cast<int>(adapterIndex));
        return protocol;
    }
    return ialCheckProtocol(mp, adapterIndex, controllerIndex, protocol);
}
