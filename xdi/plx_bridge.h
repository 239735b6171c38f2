// Register access of the boards behind a PLX 9054-type bridge over the
// windows the family's map operation set up: the bridge's local
// configuration registers (`rst`, or the I/O port range when it is mapped),
// the FPGA control half-word (`prom` or `promPort`), the card's control area
// (`ctl`), and the board reset pulses on the control half-word. Every access
// to a window that is not mapped reads 0 and writes nothing.
#pragma once

#include "xdi/fpga.h"
#include "xdi/io_adapter.h"

#include <cstdint>

uint16_t xdiPlxReadProm(IoAdapter* a);
void xdiPlxWriteProm(IoAdapter* a, uint16_t value);
uint32_t xdiPlxReadRst(IoAdapter* a, uint32_t offset, int width);
void xdiPlxWriteRst(IoAdapter* a, uint32_t offset, int width, uint32_t value);
uint32_t xdiPlxReadCtl(IoAdapter* a, uint32_t offset);
void xdiPlxWriteCtl(IoAdapter* a, uint32_t offset, uint32_t value);
// Pulses bit 14 and then bit 13 of the control half-word (set, 1 ms, clear,
// 1 ms each), read-modify-write.
void xdiPlxResetPulses(IoAdapter* a);
// Releases the card processor through its control register: 1, 2 ms, 3,
// 10 ms; logs "started processor @ addr %p".
void xdiPlxStartCpu(IoAdapter* a, uint32_t controlRegister);
// Card RAM of the board from address 0 (the window the map operation made).
inline uint8_t* xdiPlxCardRam(IoAdapter* a) { return static_cast<uint8_t*>(a->mappedWindows[0].base); }
