// Stand-ins for the ISDN layer's attachment and the AT interpreter's entries
// that the spine calls, until those layers are built. They do nothing but
// record their calls; tests may put their own entries into the table.
#include "portdriver/at.h"
#include "portdriver/glue.h"
#include "portdriver/vcomm.h"
#include "sys/base/ovad.h"

#include <cstring>

VcommStandinLog vcommStandinLog;

namespace {

void noOp() {}

int standinBindPort(PortContext*, const char* adapter) {
    ++vcommStandinLog.bindPortCalls;
    sysStrNCpyZ(vcommStandinLog.lastBindPortAdapter, adapter ? adapter : "", sizeof vcommStandinLog.lastBindPortAdapter);
    return 1;
}

int standinUnbindPort(PortContext*, const char*) {
    ++vcommStandinLog.unbindPortCalls;
    return 1;
}

const IsdnOps kStandinIsdnOps = {{noOp, noOp, noOp, noOp, noOp, noOp, noOp, noOp}, standinBindPort, standinUnbindPort};

const IsdnOps* standinBind(const PortCallbacks* callbacks, const uint8_t* list, uint32_t length) {
    if (!callbacks) {
        ++vcommStandinLog.unbindCalls;
        sarnelKAdapterRequest = nullptr;
        return nullptr;
    }
    ++vcommStandinLog.bindCalls;
    // The directory's adapter descriptor serves the KAdapter requests.
    for (uint32_t off = 0; list && off + sizeof(OvadDescriptor) <= length; off += sizeof(OvadDescriptor)) {
        OvadDescriptor d;
        std::memcpy(&d, list + off, sizeof d);
        if (d.type == OVAD_KADAPTER) sarnelKAdapterRequest = d.request;
    }
    return &kStandinIsdnOps;
}

void standinAtInit(PortContext*, int) {
    ++vcommStandinLog.atInitCalls;
}
void standinAtClose(PortContext*) {
    ++vcommStandinLog.atCloseCalls;
}
void standinAtHangup(PortContext*, int reason) {
    ++vcommStandinLog.atHangupCalls;
    vcommStandinLog.lastHangupReason = reason;
}
void standinAtResult(PortContext*, int code) {
    ++vcommStandinLog.atResultCalls;
    vcommStandinLog.lastResult = code;
}

// The built-in DCB of a new port.
const Dcb kDefaultDcb = {48, 115200, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0, 8, 0, 0, 0x11, 0x13, 0, 0, 0, 0, 0, {0, 0, 0, 0}};

} // namespace

int vcommReadAdapterList(uint8_t* buffer, uint16_t* length) {
    uint32_t got = 0;
    if (sarnelOvadRequest(OVAD_GET_REQUEST, nullptr, 0, buffer, *length, &got) != STATUS_SUCCESS) return 0;
    *length = uint16_t(got);
    return int(got);
}

// The driver runs the AT interpreter; the stand-ins come back with vcommStandinsReset.
VcommNeighbours vcommNeighbours = {vcommReadAdapterList, standinBind, atInit, atClose, atHangup, atResult, &kDefaultDcb};

void vcommStandinsReset() {
    vcommNeighbours = VcommNeighbours{vcommReadAdapterList, standinBind,     standinAtInit, standinAtClose,
                                      standinAtHangup,      standinAtResult, &kDefaultDcb};
    std::memset(&vcommStandinLog, 0, sizeof vcommStandinLog);
}
