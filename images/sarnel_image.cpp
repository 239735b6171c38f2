// Image glue of the port driver. The image exports one symbol, the driver's
// entry point `DriverEntry` (declared with default visibility with the port
// driver's entry); every other symbol of the linked parts stays hidden.
#include "portdriver/vcomm.h"
#include "portdriver/isdn.h"

namespace {

// The image runs the ISDN layer itself in place of the spine's recording
// stand-ins.
struct UseIsdnLayer {
    UseIsdnLayer() {
        vcommNeighbours.OvadGetAdapterList = OvadGetAdapterList;
        vcommNeighbours.Bind = Bind;
    }
} useIsdnLayer;

} // namespace
