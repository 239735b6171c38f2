// Soft V.110 rate adaptation over a transparent 64 kbit/s B channel: user
// data (start/stop characters, or HDLC frames) in the data bits of 80-bit
// V.110 frames, spread over the B-channel bytes at the intermediate rate;
// the received byte stream searched for the frame synchronisation, the
// remote side's S and X bits followed, and the data bits taken out.
//
// This is the framer's core: the B-channel bytes in and out, the receive
// blocks and the two transmit buffers. Sending is clocked by reception: one
// frame goes out for each frame's worth of bytes received.
#pragma once

#include "softstack/bchan.h"

#include <cstddef>
#include <cstdint>

struct MsgBuf;

constexpr uint16_t kV110MaxFrame = 2140;
constexpr uint16_t kV110BlockData = 2048;
constexpr uint16_t kV110TxBuffer = 2200; // header and continuation of one frame

struct V110RxBlock {
    uint16_t length; // bit 15: complete
    uint8_t data[kV110BlockData];
};

struct V110TxBuffer {
    uint16_t total;      // bytes of the frame; 0: free
    uint16_t position;   // next byte to send
    uint8_t bits;        // bits of the current byte already sent
    MsgBuf* cont;        // given code word 0 once the frame is sent
    uint8_t bytes[kV110TxBuffer];
};

constexpr uint8_t kV110Chains = 16;

struct SoftV110Channel {
    uint16_t number;
    ProviderChannel chip; // the chip's channel record, copied at assign
    uint16_t kind;
    uint8_t channel;
    uint16_t max_frame;
    uint8_t params[256];
    uint8_t flags;      // bit 0 assigned, bit 1 switched on
    uint8_t v110State;  // 1 starting, 2 sync frames, 3 synchronising, 4 data transfer, 5 failed
    uint8_t rateIndex;  // 1 to 12
    uint8_t irate;      // V.110 bits per B-channel byte: 1, 2, 4 or 8
    uint8_t data_bits;  // 5 to 8
    uint8_t stop_bits;  // 1 or 2; 0 in synchronous mode
    uint8_t parity;     // 0 none, else 0x80 | kind (0 space, 1 odd, 2 even, 3 mark)
    uint8_t mode;       // 1 asynchronous, 2 synchronous
    // Frame search.
    uint32_t search_window; // the next bit in bit 31
    uint32_t search_bits;
    uint8_t search_state;   // 10 searching, 11 collecting
    uint8_t octets;
    uint8_t frame[10];
    // Counters.
    uint16_t idle_blocks;
    uint8_t sync_frames;
    uint32_t frames_tx, frames_rx, sync_losses;
    // Timers in 20 ms ticks (0: stopped): synchronisation and receive flush.
    uint16_t sync_timer;
    uint16_t flush_timer;
    // Receive character assembly.
    uint64_t rx_window; // the earliest bit in bit 0
    uint8_t rx_count;
    uint8_t hdlc_rx_state; // 0 hunting, 2 in frame
    uint8_t rx_ones;
    uint8_t rx_raw;        // the last eight raw bits
    uint16_t rx_frame_bits;
    uint8_t rx_frame[kV110BlockData + 4];
    // Transmit character state.
    uint16_t tx_bitpos;
    uint16_t tx_crc;
    uint8_t hdlc_tx_state; // 0 idle, 1 frame pending, 2 data, 3 check sequence, 4 closing flag, 5 abort
    uint8_t tx_ones;
    uint32_t tx_shift;     // bits of the character, byte, flag or check sequence being sent
    uint8_t tx_shift_bits; // how many of them are left
    uint8_t tx_stuffed;    // they take zero insertion
    uint8_t tx_zero;       // a zero is due after five ones
    uint8_t sx_word;
    uint8_t e_word;
    uint8_t pending_ind;
    uint32_t rx_since_frame; // bytes received since the last frame sent
    V110RxBlock rx_blocks[3];
    uint8_t rx_fill;
    uint8_t rx_read;
    V110TxBuffer tx[2];
    uint8_t tx_current;
    uint8_t tx_next;
    MsgBuf* chains[kV110Chains]; // handed to the chip, oldest first
    uint8_t chain_count;
    uint8_t ind[2 + kV110BlockData]; // the receive slot's frame
    uint8_t trace[2 + 2 + 4 + 28];
    uint16_t trace_type;
};

// Rate table (index 1 to 12).
struct V110Rate {
    uint32_t user_rate;
    uint8_t irate;
    uint8_t bits_per_half; // data bits of octets 1-4 (and of 6-9)
    uint8_t repeat;        // copies of each bit (8, 4, 2 at 600, 1200, 2400; else 1)
    uint8_t e123;          // E1 E2 E3 in bits 2, 1, 0
};
const V110Rate* v110_rate(uint8_t rateIndex);
// The rate index of a rate code of the parameter block (13 to 16 are
// refused by the setup; an unknown code gives 8).
uint8_t v110_rate_index(uint8_t code, bool* known);

// Rate, character format and mode (1 asynchronous, 2 synchronous) from the
// call's parameter block (length byte first; null or a length of 5 or less:
// 9600 bit/s, 8 data bits, one stop bit, no parity); resets the framer to
// state 1. False for an unsupported rate.
bool v110_setup(SoftV110Channel* ch, const uint8_t* block, uint8_t mode);

// The B-channel bytes received: runs the frame search, the state machine and
// the data extraction, and writes the bytes to send back (idle in state 1,
// else one frame per frame's worth received) to `out`, which holds at least
// n + 80 bytes. Returns the bytes written. Without `room` in the chip, or
// without `chunks` in the message pool for the chain, the blocks and frames
// due are skipped (no data bits are taken for them), logged by the cause.
size_t softv110_process(SoftV110Channel* ch, const uint8_t* in, size_t n, uint8_t* out, bool room = true,
                        bool chunks = true);

// One 20 ms tick: the synchronisation timer (expiry: state 5) and the
// receive flush timer (expiry: a partly filled block is completed).
void softv110_tick(SoftV110Channel* ch);
// Switch-on: starts the synchronisation timer with 9300 ticks.
void softv110_switch_on(SoftV110Channel* ch);

// Queues a frame for sending (header bytes, then the continuation's); false
// when both transmit buffers are in use or the frame is longer than the
// maximum. The continuation gets code word 1 until its frame is sent.
bool softv110_queue(SoftV110Channel* ch, const uint8_t* header, uint16_t headerLength, MsgBuf* cont);
bool softv110_tx_room(const SoftV110Channel* ch);
// The next complete receive block: its bytes and length, or null.
const uint8_t* softv110_block(SoftV110Channel* ch, uint16_t* length);
// Gives the block that softv110_block returned back.
void softv110_block_done(SoftV110Channel* ch);

// ---- the framer as a B-channel resource ---------------------------------------------------

// At the chip's start: the channel's number in the log lines; announces the
// two V.110 layer-1 protocols.
void softv110_init(SoftV110Channel* ch, void* unused, uint16_t number);
// At the chip's assign, after the chip filled `pc`: a V.110 kind (0x40 to
// 0x5F) takes the layer-2 side over (its operations become softv110_ops)
// and turns the request into a transparent 64 kbit/s channel of 1024-byte
// frames for the chip; other kinds pass unchanged. False refuses the
// assign. The parameter block (null: 9600 bit/s) is the layer-2 side's
// switch-on data at assign; switch-on data given later sets the framer up
// again.
bool softv110_assign(SoftV110Channel* ch, ProviderChannel* pc, uint16_t* kind, uint8_t* channel,
                     uint16_t* maxLength, const uint8_t* params);
// From the chip's tick, for each of its B channels.
void softv110_service(SoftV110Channel* ch);
extern const ChannelOps softv110_ops;
