// The multi-PRI board family: card types 79, 81, 83, 85 (PCI) and 110 to
// 114 (PCI Express), one to eight primary-rate controllers behind a PLX
// 9054-type bridge with one FPGA, one card CPU and one card RAM that holds
// the protocol image for all controllers and one 68 KB slot per controller.
// Controller 0 maps, loads and starts the board; the board's doorbell has
// one bit per controller.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

int prepare_qPri_functions(IoAdapter* master);
// Releases the card CPU through the FPGA's CPU control register.
void start_qPri_cpu(IoAdapter* a);
// Writes `length` bytes at card memory offset `cardOffset` through the RAM
// window, moving the window's local base page by page and restoring it.
void write_card_window(IoAdapter* a, uint32_t cardOffset, const uint8_t* data, uint32_t length);
