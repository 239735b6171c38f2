// The IPAC chip driver (one ISAC core for S/T layer 1 and the D channel, two
// HSCX cores for the B channels) and the D- and B-channel records that the
// drivers of this chip family share.
#pragma once

#include "dsp/dsp_driver.h"
#include "softstack/bchan.h"
#include "softstack/passive.h"

#include <cstdint>

constexpr uint16_t kIsacFrameMax = 270; // D buffers
constexpr uint16_t kIsacRxMax = 264;    // longest D frame received
constexpr uint16_t kHscxRxSize = 3002;  // u16 length and up to 3000 bytes
constexpr uint16_t kHscxInline = 36;

struct IsacDChannel {
    PassiveHw* hw;
    int32_t l1_timer;
    uint8_t activation_requested;
    uint8_t network_pending; // 6 after AR outside 7/8, 8 after a later RSY
    uint8_t l1_state;        // 0, 6, 7, 8
    uint16_t timer_ticks;    // 0xFFFF: stop
    uint8_t timer_gen;
    uint8_t timer_applied;
    uint8_t trace_code;
    uint8_t trace_done;
    uint8_t mgmt_value;
    uint8_t mgmt_published;
    uint8_t status_changed;
    uint8_t rx[2][2 + kIsacFrameMax];
    uint16_t rx_write, rx_read, rx_pending, rx_count;
    uint8_t tx_busy;
    uint16_t tx_pos, tx_len;
    uint8_t tx[kIsacFrameMax];
    uint8_t mon_ring[256];
    uint8_t mon_write, mon_read, mon_active, mon_left;
    uint16_t mon_queued;
    ProviderChannel* pc;
};

struct HscxTxSlot {
    uint16_t inline_length;
    uint16_t total;
    uint8_t bytes[kHscxInline];
    MsgBuf* cont;
};

struct HscxChannel {
    uint16_t base;
    uint8_t assigned;
    uint8_t status;
    uint16_t chunk_limit;
    uint8_t transparent;
    uint8_t capacity;
    uint8_t inverted;
    uint16_t trace_type;
    uint8_t* rx[2];
    uint16_t rx_write, rx_read, rx_ready, rx_count;
    uint16_t tx_remaining;
    uint8_t tx_slots;
    uint8_t tx_current;
    MsgBuf* tx_chunk;
    uint8_t inline_sent;
    HscxTxSlot slot[2];
    uint8_t conf_requests;
    uint16_t conf_done, conf_indicated, flush_requests;
    ProviderChannel* pc;
    uint8_t ind[5];
    uint8_t last_rx;
    SOFTDTMF_STATE dtmf;
    // The chip driver's: writes the next transmit block.
    void (*tx_next)(HscxChannel&);
    // Count a transmit error for a frame refused with both slots in use.
    uint8_t count_refused;
};

struct IpacDriver {
    IsacDChannel d;
    HscxChannel b[2]; // A (base 0x00), B (base 0x40)
};

IpacDriver* ipac_init(PassiveHw* hw);
void ipac_isr(IpacDriver* drv);
void ipac_service(IpacDriver* drv);
void ipac_start(IpacDriver* drv);
void ipac_irq_test(IpacDriver* drv);
void ipac_stop(IpacDriver* drv);
// The same routines in the form the hardware record keeps.
void ipac_isr_entry(void* drv);
void ipac_service_entry(void* drv);

// Shared by the drivers of the family.
void isac_d_check(ProviderChannel* pc);
void isac_d_status(ProviderChannel* pc);
void hscx_b_tx_room(ProviderChannel* pc);
void hscx_b_check(ProviderChannel* pc);

// Copies a length-prefixed frame header and the first bytes of its
// continuation into a fixed area of `room` bytes; returns the bytes staged.
// Never writes past the area: behind a longer header fewer continuation
// bytes are staged.
uint16_t stage_frame(uint8_t* area, uint16_t room, const uint8_t* header, uint16_t headerLength, const MsgBuf* cont,
                     uint16_t contMax);

// The D- and B-channel paths the drivers of the family share. Each chip
// driver adds its own register programming around them.
void bchan_count_tx_error(ProviderChannel* pc, BchStatistics& side);
void bchan_count_rx_error(ProviderChannel* pc, BchStatistics& side);
// Checks that the frame of `pc` fits the D transmit buffer (a longer one is
// dropped and counted before anything is copied), copies it and leaves its
// trace record; true when the transmitter was idle and is now busy with it:
// the caller writes the first block.
bool isac_d_stage(IsacDChannel& d, ProviderChannel* pc);
void ipac_d_receive(ProviderChannel* pc);
void ipac_d_trace_post();
// The timer, trace and management steps of the tick.
void isac_l1_service(IsacDChannel& d, void (*expired)(uint64_t));
void bchan_tx_done(HscxChannel& c);
void hscx_clear_tx(HscxChannel& c);
void hscx_drop_conts(HscxChannel& c);
// Closes the frame being received into the free receive buffer (a second
// frame while one is ready counts a receive error).
void hscx_hand_over(HscxChannel& c);
// Writes the next transmit block (at most `block` bytes) of the current
// slot to the FIFO at `fifo`; false when nothing was written. The caller
// gives the chip its command.
bool hscx_tx_block(HscxChannel& c, PassiveHw* hw, uint8_t fifo, uint16_t block);
// Reads `n` received bytes from the FIFO at `fifo` behind the frame so far;
// false when the frame would pass 2999 bytes (the bytes are drained and the
// caller resets the receiver).
bool hscx_rx_block(HscxChannel& c, PassiveHw* hw, uint8_t fifo, uint16_t n);
// Transmit underrun while a frame is in transmission: a transparent channel
// goes on with the next block, an HDLC frame is given up and the next one
// starts; counted as a transmit error.
void hscx_tx_underrun(HscxChannel& c);
void ipac_b_transmit(ProviderChannel* pc);
void ipac_b_receive(ProviderChannel* pc);
void ipac_b_trace_post();
