// The HSCX driver of the ISA passive cards (both B channels beside the
// ISAC), and the codec-path provider that routes a B channel of the IOM bus
// to the handset codec.
#pragma once

#include "softstack/card/ipac.h"

#include <cstdint>

struct HscxDriver {
    PassiveHw* hw;
    HscxChannel b[2]; // A (base 0x00), B (base 0x40)
};

HscxDriver* hscx_init(PassiveHw* hw);
void hscx_isr(HscxDriver* drv);
void hscx_isr_entry(void* drv);

struct CodecPath {
    PassiveHw* hw;
    uint8_t in_use;
    uint8_t base; // strobe base value, 0x08
};

CodecPath* cpath_init(PassiveHw* hw);

extern const ChipAccess kHscxAccess;
