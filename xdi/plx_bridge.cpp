// Register access of the boards behind a PLX 9054-type bridge.
#include "xdi/plx_bridge.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"

namespace {

// Hides from callers whether a register is reached through an I/O port or mapped memory. For the
// bridge registers and the control half-word a nonzero port takes precedence over the mapped
// address, while the control area is memory only. The reset and start sequences are built on these
// accessors and call NdisMSleep, so they must run at PASSIVE_LEVEL.
volatile uint16_t* reg16(uint8_t* base, uint32_t offset) {
    return reinterpret_cast<volatile uint16_t*>(base + offset);
}
volatile uint32_t* reg32(uint8_t* base, uint32_t offset) {
    return reinterpret_cast<volatile uint32_t*>(base + offset);
}

} // namespace

uint16_t xdiPlxReadProm(IoAdapter* a) {
    if (a->promPort) return READ_PORT_USHORT(a->promPort);
    return a->prom ? READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(a->prom)) : 0;
}

void xdiPlxWriteProm(IoAdapter* a, uint16_t v) {
    if (a->promPort)
        WRITE_PORT_USHORT(a->promPort, v);
    else if (a->prom)
        WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(a->prom), v);
}

// `width` counts bytes: 1 and 2 are matched, anything else becomes a 32-bit access. Narrow results
// come back zero-extended.
uint32_t xdiPlxReadRst(IoAdapter* a, uint32_t offset, int width) {
    if (a->port) {
        if (width == 1) return READ_PORT_UCHAR(a->port + offset);
        if (width == 2) return READ_PORT_USHORT(a->port + offset);
        return READ_PORT_ULONG(a->port + offset);
    }
    if (!a->rst) return 0;
    if (width == 1) return READ_REGISTER_UCHAR(a->rst + offset);
    if (width == 2) return READ_REGISTER_USHORT(reg16(a->rst, offset));
    return READ_REGISTER_ULONG(reg32(a->rst, offset));
}

// Narrow writes keep only the low bits of `v`: 0x1234 with width 1 writes 0x34.
void xdiPlxWriteRst(IoAdapter* a, uint32_t offset, int width, uint32_t v) {
    if (a->port) {
        if (width == 1) return WRITE_PORT_UCHAR(a->port + offset, uint8_t(v));
        if (width == 2) return WRITE_PORT_USHORT(a->port + offset, uint16_t(v));
        return WRITE_PORT_ULONG(a->port + offset, v);
    }
    if (!a->rst) return;
    if (width == 1) return WRITE_REGISTER_UCHAR(a->rst + offset, uint8_t(v));
    if (width == 2) return WRITE_REGISTER_USHORT(reg16(a->rst, offset), uint16_t(v));
    WRITE_REGISTER_ULONG(reg32(a->rst, offset), v);
}

uint32_t xdiPlxReadCtl(IoAdapter* a, uint32_t offset) {
    return a->ctl ? READ_REGISTER_ULONG(reg32(a->ctl, offset)) : 0;
}

void xdiPlxWriteCtl(IoAdapter* a, uint32_t offset, uint32_t v) {
    if (a->ctl) WRITE_REGISTER_ULONG(reg32(a->ctl, offset), v);
}

void xdiPlxResetPulses(IoAdapter* a) {
    for (uint16_t bit : {uint16_t(0x4000), uint16_t(0x2000)}) {
        // Reading again before each write keeps the other bits of the half-word as they are at
        // that moment.
        xdiPlxWriteProm(a, uint16_t(xdiPlxReadProm(a) | bit));
        NdisMSleep(1000);
        xdiPlxWriteProm(a, uint16_t(xdiPlxReadProm(a) & ~bit));
        NdisMSleep(1000);
    }
}

void xdiPlxStartCpu(IoAdapter* a, uint32_t controlRegister) {
    xdiPlxWriteCtl(a, controlRegister, 1);
    NdisMSleep(2000);
    // A whole-word write, not a read-modify-write: bit 0 stays set as bit 1 joins it, and the
    // remaining bits are written as 0.
    xdiPlxWriteCtl(a, controlRegister, 3);
    NdisMSleep(10000);
    DBG_L("started processor @ addr %p", static_cast<void*>(a->ctl ? a->ctl + controlRegister : nullptr));
}
