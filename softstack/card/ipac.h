// The IPAC chip driver (one ISAC core for S/T layer 1 and the D channel, two
// HSCX cores for the B channels) and the D- and B-channel records that the
// drivers of this chip family share.
#pragma once

#include "dsp/dsp_driver.h"
#include "softstack/bchan.h"
#include "softstack/passive.h"

#include <cstdint>

// Register access of one chip: read, write, FIFO block read and write.
struct ChipAccess {
    uint8_t (*read)(PassiveHw* hw, uint8_t reg);
    void (*write)(PassiveHw* hw, uint8_t reg, uint8_t value);
    void (*read_fifo)(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count);
    void (*write_fifo)(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count);
};
extern const ChipAccess kIpacAccess;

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
    // Count a transmit error for a frame refused with both slots in use
    // and for an impossible slot count.
    uint8_t count_refused;
    PassiveHw* hw;
    const ChipAccess* access;
    uint8_t switch_on_cmd; // last command of switch-on
    uint8_t dtmf_set;      // tone detector set of the channel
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

// The D-channel registers of one chip of the family, and the value its
// D command register takes for the last transmit block.
struct IsacDRegs {
    const ChipAccess* access;
    uint8_t fifo, cmdr, rbcl, rbch, rsta;
    uint8_t cix0, spcr, c1r, c2r;
    uint8_t last_block;
};

// Layer 1 of the ISAC-core chips: the indications DR (0), RSY (4) and AR (8)
// (true when `code` was one of them), the supervision timer's expiry (its
// synchronised part, then the publication), the timer request (0xFFFF
// stops) and the state with its management value.
bool isac_l1_common(IsacDChannel& d, const IsacDRegs& r, uint8_t code);
void isac_l1_timeout_sync(IsacDChannel& d, const IsacDRegs& r);
void isac_l1_publish_timeout();
void isac_request_timer(IsacDChannel& d, uint16_t ticks);
void isac_set_state(IsacDChannel& d, uint8_t state);
// D-channel FIFO work: the next transmit block (XPR), a 32-byte receive
// block (RPF: kept while the frame stays within 264 bytes) and the receive
// message end (RME; the count registers hold the frame length).
void isac_d_write_block(IsacDChannel& d, const IsacDRegs& r);
void isac_d_xpr(IsacDChannel& d, const IsacDRegs& r);
void isac_d_rx_block(IsacDChannel& d, const IsacDRegs& r);
void isac_d_rx_end(IsacDChannel& d, const IsacDRegs& r);
// The B-channel loop requests 0 to 3 (B channel 1 or 2) on SPCR, C1R, C2R
// and CIX0: 255 when done, 6 for anything else.
uint16_t isac_loop_ctrl(IsacDChannel& d, const IsacDRegs& r, uint8_t ch, uint8_t req);
// Room for a D frame: the transmit FIFO writable (STAR 0x40) and the
// transmitter idle.
void isac_d_tx_room(ProviderChannel* pc, const IsacDRegs& r);

// The D- and B-channel paths the drivers of the family share. Each chip
// driver adds its own register programming around them.
void bchan_count_tx_error(ProviderChannel* pc, BchStatistics& side);
void bchan_count_rx_error(ProviderChannel* pc, BchStatistics& side);
// Checks that the frame of `pc` fits the D transmit buffer (a longer one is
// dropped and counted before anything is copied), copies it and leaves its
// trace record; true when the transmitter was idle and is now busy with it:
// the caller writes the first block.
bool isac_d_stage(IsacDChannel& d, ProviderChannel* pc);
// A D frame not sent (layer 1 not active): the message is let go at once,
// as after a sending, so that layer 2 does not keep it queued for good.
void isac_d_drop(ProviderChannel* pc);
// The D transmitter is reset (flush, activation indication): the frame in
// transmission goes with it, so that the transmit-ready interrupt of the reset
// does not send its rest as a frame of its own.
inline void isac_d_give_up(IsacDChannel& d) {
    d.tx_pos = d.tx_len;
}
// The chip was reset: a frame it was sending or receiving is gone, and no
// transmit-ready interrupt will come for it.
inline void isac_d_hw_reset(IsacDChannel& d) {
    d.tx_busy = 0;
    d.tx_len = d.tx_pos = 0;
    d.rx_count = 0;
}
void ipac_d_receive(ProviderChannel* pc);
// Hands the pending frame of a two-buffer D receive ring over to `pc`
// (`result` 1, `frame` the u16 length and the frame, the address's C/R bit
// inverted under the Permanent option) and moves the read index on; null
// and `result` 0 when no frame is pending.
uint8_t* d_rx_hand_over(ProviderChannel* pc, uint8_t* buffer0, uint8_t* buffer1, uint16_t& read,
                        uint16_t& pending);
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
bool hscx_tx_block(HscxChannel& c, uint8_t fifo, uint16_t block);
// Reads `n` received bytes from the FIFO at `fifo` behind the frame so far;
// false when the frame would pass 2999 bytes (the bytes are drained and the
// caller resets the receiver).
bool hscx_rx_block(HscxChannel& c, uint8_t fifo, uint16_t n);
// Whether `n` more received bytes would take the frame past 2999 bytes.
inline bool hscx_rx_passes_buffer(const HscxChannel& c, uint16_t n) { return c.rx_count + n > 2999; }
// Whether a transparent channel's chunk so far must go on before a block of
// `n` bytes: the block would take it past the buffer, and the receiver reset
// would throw the whole chunk away.
inline bool hscx_rx_chunk_ends(const HscxChannel& c, uint16_t n) {
    return c.transparent && c.rx_count && hscx_rx_passes_buffer(c, n);
}
// The HSCX-core channel over its chip access: the driver binds each channel
// once; the B-channel operations, the assign of a channel pair (channel B
// first), the next transmit block (32 bytes) and a receive block of `n`
// bytes (RMC, or RRES when the frame grows past 2999 bytes) are shared.
void hscx_bind(HscxChannel& c, PassiveHw* hw, const ChipAccess* access, uint8_t switchOnCommand, uint8_t dtmfSet);
const ChannelOps* hscx_b_ops();
bool hscx_assign(HscxChannel* pair, ProviderChannel* pc, uint16_t kind, uint16_t maxLength);
void hscx_tx_next(HscxChannel& c);
void hscx_rx(HscxChannel& c, uint16_t n);
// Transmit underrun while a frame is in transmission: a transparent channel
// goes on with the next block, an HDLC frame is given up and the next one
// starts; counted as a transmit error.
void hscx_tx_underrun(HscxChannel& c);
void ipac_b_transmit(ProviderChannel* pc);
void ipac_b_receive(ProviderChannel* pc);
void ipac_b_trace_post();
// Forgets the D and the B trace record left for the post functions (a
// chip's hardware init: a record may point into a receive buffer of a
// channel that is gone).
void ipac_clear_trace_pointers();
