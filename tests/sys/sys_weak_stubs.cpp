// Functions the driver services call but this test program does not link:
// the IDI abstraction layer's protocol check and the management tree's root
// and name, which the frame provides. The weak stand-ins below keep the
// services linkable and give way to any real definition linked beside them.
#include "platform/ndis.h"
#include "sys/base/drv_man.h"

#include <cstdint>

// "Keep the protocol, plus one" shows that the layer was asked.
__attribute__((weak)) uint32_t ialCheckProtocol(NDIS_HANDLE, uint32_t, uint32_t, uint32_t protocol) {
    return protocol + 1;
}

__attribute__((weak)) const MifVariable* man_GetRoot() { return nullptr; }
__attribute__((weak)) const char* man_GetDriverName() { return "Telbrix"; }
