// Image glue of the WAN miniport. The image exports one symbol, the driver's
// entry point `DriverEntry` (the miniport frame's, declared with default
// visibility); every other symbol of the linked parts stays hidden.
#include "sys/wmp/wmp.h"
#include "sys/base/drv_man_os.h"

// The management interface runs its deferred calls on the miniport that
// hosts it; the frame knows which one.
NDIS_HANDLE wmpGetManagementHandle() {
    return wmpManagementMiniportHandle();
}
