// The PRI rev.3 board family ("PM3"): card types 70 to 75 and 115, 116 on
// PCI, 94 to 98, 117 and 118 on PCI Express. One primary-rate controller
// behind a PLX 9054-type bridge with an FPGA, a board control area that runs
// the card CPU, drives the LEDs and releases the DSPs (up to four modules of
// seven and three on the board), and optionally the DMA ring exchange.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

int prepare_pri3_functions(IoAdapter* a);
// Releases the card CPU: bit 0 of the board control register, 100 ms, bit
// 1, 100 ms.
void start_pri3_cpu(IoAdapter* a);
// Presence bitmap of the DSPs 0 to 30 (modules 1 to 4 as bits 0 to 27, the
// on-board DSPs as 28 to 30); logs the missing on-board DSPs and the board
// picture. 0 when the control area or the bridge is not mapped.
uint32_t pri3_detect_dsps(IoAdapter* a);
