// The port-I/O BRI board family (card type 21).
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

constexpr uint32_t kBriMemoryLength = 0x100000;

int prepare_bri_functions(IoAdapter* a);
// Card memory through the page, address and data ports, in pieces that end
// at a 64 KB page, each piece one sequence under the board's port lock.
// With `verify` every word is read back; 1, or 0 at the first difference.
int bri_write_card(IoAdapter* a, uint32_t cardAddress, const void* data, uint32_t length, int verify);
void bri_read_card(IoAdapter* a, uint32_t cardAddress, void* buffer, uint32_t length);
