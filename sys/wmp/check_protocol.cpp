// The adapter-slot service through which the active-adapter layer asks which
// protocol a controller of an instance may run: the IDI abstraction layer of
// the slot's instance decides.
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/wmp_parts.h"

uint32_t CheckProtocol(uint32_t adapterIndex, uint32_t controllerIndex, uint32_t protocol) {
    NDIS_HANDLE mp = adapterIndex < kWmpMaxAdapters ? wmpGetMiniportHandle(adapterIndex) : nullptr;
    if (!mp) {
        DBG_E("Telbrix - CheckProtocol empty handle for adapter %d", static_cast<int>(adapterIndex));
        return protocol;
    }
    if (!wmpParts().checkProtocol) {
        DBG_E("Telbrix - CheckProtocol without a protocol check, protocol %d kept", static_cast<int>(protocol));
        return protocol;
    }
    return wmpParts().checkProtocol(mp, adapterIndex, controllerIndex, protocol);
}
