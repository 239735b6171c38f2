// The PRI board family: card types 23, 24, 25 and 43 ("PM") and the second
// revision, card types 54 and 56 ("PM2").
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>
#include <string>

constexpr uint32_t kPriMemoryLength = 0x400000;
constexpr uint32_t kPri2MemoryLength = 0x800000;

int prepare_pri_functions(IoAdapter* a);
int prepare_pri2_functions(IoAdapter* a);
// The presence check of one DSP through its address and data registers:
// 0 present, -1 the first pattern failed, -2 the second.
int dsp_check_presence(volatile uint16_t* address, volatile uint16_t* data, int dsp);
// One row of a board picture: every "%c" followed by a DSP's bit number
// prints '+' when that DSP is present in `bitmap`, else '-'.
std::string xdiDspPictureRow(const char* row, uint32_t bitmap);
