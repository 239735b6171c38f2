// The analog board family: card types 77, 78, 89, 90, 92, 93 and the PCI
// Express boards 104 to 109 ("AM"), one controller with an FPGA, a card CPU
// and card RAM behind a PLX 9054-type bridge.
#pragma once

#include "xdi/firmware.h"
#include "xdi/io_adapter.h"

#include <cstdint>

bool xdiIsAnalogCard(uint32_t cardType);
int prepare_analog_functions(IoAdapter* a);
void disable_analog_interrupt(IoAdapter* a);
// Writes a DSP segment of the file object into card memory at the download
// address through the RAM window, moving the window's base for the pages
// beyond the first; 0, or -1 beyond the DSP area or on a short read.
int32_t analog_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress);
