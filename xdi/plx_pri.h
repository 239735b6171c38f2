// Operations that the primary-rate boards behind a PLX 9054-type bridge
// share (the multi-PRI and the PRI rev.3 families): the check that the FPGA
// drives the bridge's local interrupt line, and the trap dump on the mapped
// card RAM, per controller slot on multi-controller boards.
#pragma once

#include "xdi/io_adapter.h"

// 0 for a running adapter, or when bit 15 of the bridge's INTCSR changed at
// least four times within 800 reads with the local interrupt input enabled
// (the PCI interrupt enable held off meanwhile); else -1.
int check_local_interrupt(IoAdapter* a);
// The trap record at 0x80/0x90 and the XLOG ring the words at 0x70 to 0x78
// describe, all relative to the controller's slot (RAM + n * 0x11000); the
// ring is handed over in place, cut at the end of the mapped RAM; a ring
// offset of 0 means none, an index word outside the RAM suppresses the print.
void pri3_trap_dump(IoAdapter* a);
