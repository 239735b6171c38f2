// The slot service CheckProtocol hands its question to the IDI abstraction
// layer, which this test program does not link. This weak answer ("keep the
// protocol, plus one to show that the layer was asked") stands in for it; the
// layer's own definition wins wherever it is linked.
#include "platform/ndis.h"

#include <cstdint>

__attribute__((weak)) uint32_t ialCheckProtocol(NDIS_HANDLE, uint32_t, uint32_t, uint32_t protocol) {
    return protocol + 1;
}
