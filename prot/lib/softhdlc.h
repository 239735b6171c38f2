// Soft HDLC framer: HDLC framing on the host for chips whose B channels move
// only a transparent byte stream. Flags, zero-bit insertion and removal, the
// 16-bit frame check sequence, abort and idle patterns, at 64 kbit/s (eight
// bits per byte) or 56 kbit/s (seven bits per byte, bit 7 set towards the
// chip).
//
// The framer sits between the resource manager and the chip's B channel:
// layer 2 sees a channel provider that sends and receives whole frames, the
// chip sees a transparent channel exchanging 128-byte blocks. Transmission is
// clocked by reception: every received block asks for as many bytes to be
// sent, and sending starts half a ring behind the first received block.
#pragma once

#include "softstack/bchan.h"
#include "softstack/msg.h"

#include <cstddef>
#include <cstdint>

constexpr uint16_t kSoftHdlcRingChunks = 64;
constexpr uint16_t kSoftHdlcRing = kSoftHdlcRingChunks * kMsgChunkData; // 2048 bytes
constexpr uint16_t kSoftHdlcBlock = 128;                                 // bytes handed to the chip at once
constexpr uint16_t kSoftHdlcRxBuffer = 3002;                             // frame and check sequence
constexpr uint16_t kSoftHdlcMaxFrame = 3000;
constexpr uint16_t kSoftHdlcStartFlags = 800;
constexpr uint16_t kSoftHdlcKind64 = 16;
constexpr uint16_t kSoftHdlcKind56 = 17;
constexpr uint16_t kSoftHdlcKindTransparent = 18;

struct SoftHdlc {
    uint8_t status;          // 0 free, 1 assigned (switched off), 2 switched on
    uint8_t number;          // B-channel number in the log lines
    void (*chip_post)();     // the chip's post before the framer took over
    ProviderChannel lower;   // the chip's channel: its operations, through which the framer calls it
    uint16_t kind;           // as layer 3 asked: 16 or 17
    uint8_t channel;
    uint16_t parameter;
    uint8_t data[256];       // length-prefixed
    uint8_t sync;            // 0 no block received yet, 1 receiving, 2 transmitting
    // Receive: the chip's block being decoded.
    uint8_t* rx_block;       // its frame word and bytes; null: none
    uint16_t rx_index, rx_length;
    // Transmit ring: 64 chunks in a circle; blocks of four chunks go to the chip.
    MsgBuf ring[kSoftHdlcRingChunks];
    uint8_t ring_read;       // chunk index of the oldest block the chip holds
    uint8_t ring_write;      // chunk index of the next block to hand over
    uint8_t out_chunk, out_index;
    uint8_t blocks_out;      // blocks the chip holds
    uint16_t free_bytes, encoded, requested;
    uint8_t tx_header[2 + 4];
    uint32_t overruns, underruns;
    // The frame being encoded.
    MsgBuf* frame;           // code word 1 while the framer holds it
    const uint8_t* rd;       // next byte
    uint16_t rd_avail;       // bytes left at rd before the next chunk
    uint16_t rd_left;        // bytes of the frame left
    MsgBuf* rd_chunk;        // chunk holding rd (null: the staged area)
    MsgBuf* rd_cont;         // where reading goes on behind the staged area
    uint8_t rd_cont_offset;
    uint8_t staged[36];      // the frame header joined to the message's first bytes
    bool encoding;           // a frame is waiting or being encoded
    // Trace left for post: frame word then bytes.
    uint8_t trace[2 + 36];
    uint16_t trace_type;
    bool trace_pending;
    // Receive frame: word then bytes.
    uint8_t rx[2 + kSoftHdlcRxBuffer];
    uint16_t rx_count;
    bool delivered;
    bool good_seen;
    uint16_t aborted, crc_errors, too_short, overflows;
    // Encoder.
    uint32_t tx_bits;
    uint16_t tx_bit_count;
    uint16_t tx_state;       // 0 flag, 1 flags, 2 idle or frame start, 3 frame, 4 closing, 5 abort
    uint16_t tx_fcs;
    uint16_t tx_ones;        // 1 bits carried into the next bits
    uint16_t flag_counter;
    uint16_t frames_gap;
    // Decoder.
    uint16_t rx_state;       // 0 hunt, 1 between frames, 2 in a frame
    uint16_t rx_ones;
    uint16_t rx_acc, rx_acc_bits;
    uint16_t flag_count;     // at most 255
    uint16_t rx_fcs;
    uint16_t max_frame;
    // Over all switch-ons.
    uint32_t total_overruns, total_underruns, total_aborted, total_crc;
};

// The frame check sequence over `n` bytes, continuing from `fcs` (start
// with 0xFFFF; the sequence sent is its complement, low byte first).
uint16_t softhdlc_fcs(uint16_t fcs, const uint8_t* data, size_t n);

// At the chip's start, for each B channel: announces HDLC as a B1 protocol
// and clears the totals. Returns true.
bool softhdlc_init(SoftHdlc* s, uint8_t number);
// At the chip's assign, after the chip filled `pc`: kinds 16 and 17 take the
// layer-2 side over and turn the request into a transparent channel of
// 128-byte blocks for the chip; other kinds pass unchanged. Returns true.
bool softhdlc_assign(SoftHdlc* s, ProviderChannel* pc, uint16_t* kind, uint8_t* channel, uint16_t* parameter,
                     const uint8_t* data);
// From the chip's 20 ms tick, synchronised with the interrupt.
void softhdlc_tick(SoftHdlc* s);
// Encodes and hands blocks over as far as the receive clock asked.
void softhdlc_kick_tx(SoftHdlc* s);

extern const ChannelOps softhdlc_ops;
