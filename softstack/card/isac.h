// The ISAC driver of the ISA passive cards: S/T layer 1 through C/I channel
// 0, the D channel, the IOM monitor channel and C/I channel 1 that the
// handset codec uses, and the codec's strobe selects. The B channels are the
// HSCX's (hscx.h).
#pragma once

#include "softstack/card/ipac.h"

#include <cstdint>

IsacDChannel* isac_init(PassiveHw* hw);
void isac_isr(IsacDChannel* d);
void isac_service(IsacDChannel* d);
// The routines in the form the hardware record keeps.
void isac_isr_entry(void* d);
void isac_service_entry(void* d);

// For the handset codec. A monitor message (address byte, then `length`
// data bytes) goes out one byte per acknowledgement; one that does not fit
// the ring is dropped and counted as a D transmit error. Callers outside the
// interrupt routine run these through SyncWithInterrupt.
void isac_mon_write(IsacDChannel* d, uint8_t address, const uint8_t* data, uint8_t length);
uint8_t isac_cir1_read(IsacDChannel* d);
void isac_cix1_write(IsacDChannel* d, uint8_t value);
void isac_strobe_select(IsacDChannel* d, uint8_t flags);

extern const ChipAccess kIsacAccess;
