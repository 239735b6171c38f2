// The IPACX chip driver: S/T layer 1 on the terminal side, the D channel
// with its own HDLC controller, and two B-channel HDLC/transparent
// controllers built on the family's `HscxChannel` design.
#pragma once

#include "prot/lib/softv110.h"
#include "softstack/card/ipac.h"

#include <cstdint>

struct IpacxBChannel {
    HscxChannel chan;         // register bases 0x70 (A) and 0x80 (B)
    SoftV110Channel v110;     // the framer of the V.110 kinds
    uint32_t rx_overflow;     // since the channel was assigned
    uint32_t rx_no_buffer;
};

struct IpacxDriver {
    // Layer 1, the supervision timer, the trace and management values and
    // the D-channel buffers: the family's D-channel record.
    IsacDChannel d;
    uint8_t prev_state;
    uint8_t b_served; // 0 for card types 64 and 69: the DSP serves the B channels
    IpacxBChannel b[2];
    uint32_t rx_overflow_total;
    uint32_t rx_no_buffer_total;
};

IpacxDriver* ipacx_init(PassiveHw* hw, uint32_t cardType);
void ipacx_isr(IpacxDriver* drv);
void ipacx_service(IpacxDriver* drv);
void ipacx_stop(IpacxDriver* drv);
// The steps of the card layer's interrupt test.
void ipacx_irq_mask(IpacxDriver* drv);
void ipacx_irq_setup(IpacxDriver* drv);
void ipacx_irq_kick(IpacxDriver* drv);
// The same routines in the form the hardware record keeps.
void ipacx_isr_entry(void* drv);
void ipacx_service_entry(void* drv);
