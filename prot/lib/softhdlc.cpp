// Soft HDLC framer: the encoder into the transmit ring and the hand-over of
// 128-byte blocks to the chip, the decoder of the chip's blocks, and the
// framer's channel operations towards the resource manager.
#include "prot/lib/softhdlc.h"

#include "l3/l3.h"
#include "softstack/l2inst.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint8_t kFlag = 0x7E;
// The register's value once a whole frame and its complemented check sequence have run through
// fcsByte; rxFlag compares with it instead of splitting the two check bytes off first.
constexpr uint16_t kFcsGood = 0xF0B8;
constexpr uint16_t kOn = 2;

SoftHdlc* stateOf(ProviderChannel* pc) {
    return static_cast<SoftHdlc*>(pc->chan);
}

bool mode56(const SoftHdlc* s) {
    return s->kind == kSoftHdlcKind56;
}

// The frame check sequence table (reflected polynomial 0x8408).
constexpr auto kFcsTable = [] {
    // Each entry is the effect of eight single-bit steps on one byte value, worked out at compile
    // time. Value 1 turns into 0x8408 at the first step and ends as t[1] = 0x1189.
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t v = uint16_t(i);
        for (int k = 0; k < 8; ++k) v = (v & 1) ? uint16_t((v >> 1) ^ 0x8408) : uint16_t(v >> 1);
        t[i] = v;
    }
    return t;
}();

uint16_t fcsByte(uint16_t fcs, uint8_t b) {
    return uint16_t((fcs >> 8) ^ kFcsTable[(fcs ^ b) & 0xFF]);
}

// Copies the frame header and the first bytes of the message's first chunk
// into the staging area; never past it. Returns the bytes staged.
uint16_t stage(uint8_t* area, uint16_t room, const uint8_t* header, uint16_t hl, const MsgBuf* m) {
    uint16_t h = std::min(hl, room);
    if (h && header) std::memcpy(area, header, h);
    uint16_t c = m ? std::min<uint16_t>({msg_length(m), kMsgFirstPayload, uint16_t(room - h)}) : 0;
    if (c) std::memcpy(area + h, m->data + 4, c);
    return uint16_t(h + c);
}

// Calls a chip operation through the lower channel with the layer-2 side's
// B-channel number.
void chipOp(SoftHdlc* s, ChannelOp ChannelOps::*op) {
    // A missing operation leaves lower.result as it was, so callers that read the result set it to
    // their default first.
    if (!s->lower.ops || !(s->lower.ops->*op)) return;
    (s->lower.ops->*op)(&s->lower);
}

// ---- trace ------------------------------------------------------------------------------

SoftHdlc* traced = nullptr;

void leaveTrace(SoftHdlc* s, uint16_t type, const uint8_t* bytes, uint16_t n) {
    n = std::min<uint16_t>(n, sizeof s->trace - 2);
    bch_set_frame_word(s->trace, n);
    if (n) std::memcpy(s->trace + 2, bytes, n);
    s->trace_type = type;
    s->trace_pending = true;
    traced = s;
}

void post() {
    SoftHdlc* s = traced;
    traced = nullptr;
    if (!s || !s->trace_pending) return;
    s->trace_pending = false;
    l2_trace(s->trace, s->trace_type, uint16_t(bch_frame_word(s->trace) + 2));
}

// ---- transmit ring ----------------------------------------------------------------------

void buildRing(SoftHdlc* s) {
    for (uint16_t i = 0; i < kSoftHdlcRingChunks; ++i) {
        s->ring[i].next_msg = nullptr;
        s->ring[i].next_chunk = &s->ring[(i + 1) % kSoftHdlcRingChunks];
        std::memset(s->ring[i].data, 0, sizeof s->ring[i].data);
    }
    s->ring_read = s->ring_write = s->out_chunk = s->out_index = 0;
    s->blocks_out = 0;
    // From here on free_bytes + encoded + 128 for each block in blocks_out stays 2048:
    // softhdlc_kick_tx moves bytes from free to encoded, handOver from encoded to the chip,
    // reclaim back to free.
    s->free_bytes = kSoftHdlcRing;
    s->encoded = s->requested = 0;
}

// Code word 0 gives the message back to its owner. tx_state is left alone, so a caller that stops
// in mid-frame sets the state the encoder goes on in.
void releaseFrame(SoftHdlc* s) {
    if (s->frame) msg_set_code(s->frame, 0);
    s->frame = nullptr;
    s->encoding = false;
    s->rd_left = 0;
}

// The next byte of the frame being encoded; false when the message ended early.
bool nextFrameByte(SoftHdlc* s, uint8_t* b) {
    // Reading runs from the staged bytes to the rest of the first chunk (rd_cont, used once) and
    // then along next_chunk.
    while (!s->rd_avail) {
        if (s->rd_cont) {
            s->rd_chunk = s->rd_cont;
            s->rd = s->rd_cont->data + s->rd_cont_offset;
            // All of the chunk behind the offset counts as available, even past the message's end;
            // rd_left, which the caller tests first, is what ends the frame.
            s->rd_avail = uint16_t(kMsgChunkData - s->rd_cont_offset);
            s->rd_cont = nullptr;
        } else if (s->rd_chunk && s->rd_chunk->next_chunk) {
            s->rd_chunk = s->rd_chunk->next_chunk;
            s->rd = s->rd_chunk->data;
            s->rd_avail = kMsgChunkData;
        } else {
            return false;
        }
    }
    *b = *s->rd++;
    --s->rd_avail;
    --s->rd_left;
    return true;
}

// Bits leave from bit 0, so new ones go in above those waiting. The most that can gather is 7
// waiting bits plus two stuffed check bytes of at most 20 bits together: 27, within the 32 of
// tx_bits.
void addRaw(SoftHdlc* s, uint32_t bits, uint16_t n) {
    s->tx_bits |= bits << s->tx_bit_count;
    s->tx_bit_count = uint16_t(s->tx_bit_count + n);
}

void addFlag(SoftHdlc* s, uint8_t pattern) {
    addRaw(s, pattern, 8);
    s->tx_ones = pattern == kFlag ? 0 : 8;
}

// A byte with zero insertion: a 0 after every five 1 bits in a row,
// counting the 1s the previous byte ended with.
void addStuffed(SoftHdlc* s, uint8_t byte) {
    // Bits go out lowest first. Byte 0xFF with no ones carried in gives 11111 0 111: n = 9, bits =
    // 0x1DF, and three ones are carried into the next byte.
    uint32_t bits = 0;
    uint16_t n = 0;
    uint16_t ones = s->tx_ones;
    for (int i = 0; i < 8; ++i) {
        uint32_t b = (byte >> i) & 1u;
        bits |= b << n++;
        if (!b) {
            ones = 0;
        } else if (++ones == 5) {
            ++n; // the inserted 0
            ones = 0;
        }
    }
    s->tx_ones = ones;
    addRaw(s, bits, n);
}

// Adds bits by the encoder's state until a byte's worth is there.
void fillBits(SoftHdlc* s, uint16_t bitsPerByte) {
    // Some states just move on to the next and add nothing, so the loop repeats until enough bits
    // are there. A frame's course is state 2, 3 byte by byte, 4, 0 for the flag, 1 and back to 2.
    while (s->tx_bit_count < bitsPerByte) {
        switch (s->tx_state) {
        case 0:
            addFlag(s, kFlag);
            s->tx_state = 1;
            break;
        case 1:
            // After switch-on the counter is 800, so the first frame waits behind at least 801
            // flags, counting the one from state 0; in 64 kbit/s mode that is about 100 ms.
            if (s->flag_counter) {
                addFlag(s, kFlag);
                --s->flag_counter;
            } else {
                s->tx_state = 2;
            }
            break;
        case 2:
            if (!s->encoding) {
                addFlag(s, kFlag);
            } else {
                s->tx_fcs = 0xFFFF;
                s->tx_ones = 0;
                s->tx_state = 3;
            }
            break;
        case 3: {
            uint8_t b = 0;
            // rd_left is tested first: at 0 the frame is complete and the check sequence follows,
            // while false from nextFrameByte with rd_left still set means the chain ran out.
            if (s->rd_left && nextFrameByte(s, &b)) {
                s->tx_fcs = fcsByte(s->tx_fcs, b);
                addStuffed(s, b);
                break;
            }
            if (s->rd_left) {
                // The message is shorter than its length word: end the
                // frame with an abort instead of a check sequence.
                DBG_E("[H,%d] SOFTHDLC frame shorter than its length", int(s->number));
                releaseFrame(s);
                s->tx_state = 5;
                break;
            }
            uint16_t fcs = uint16_t(~s->tx_fcs);
            addStuffed(s, uint8_t(fcs));
            addStuffed(s, uint8_t(fcs >> 8));
            releaseFrame(s);
            s->tx_state = 4;
            break;
        }
        case 4:
            // opSwitchOn sets frames_gap to 0, so state 0's single flag closes this frame and
            // opens the next.
            s->flag_counter = s->frames_gap;
            s->tx_state = 0;
            break;
        default: // 5: abort
            // Eight ones without an inserted 0, which a receiver takes as an abort; state 4 then
            // leads back to flags.
            addFlag(s, 0xFF);
            s->tx_state = 4;
            break;
        }
    }
}

// Writes line bytes at out_chunk/out_index until `encoded` reaches `target`. The room is not
// checked here: the caller must have taken target - encoded from free_bytes, or the write position
// runs into blocks the chip still holds.
void encode(SoftHdlc* s, uint16_t target) {
    const uint16_t bpb = mode56(s) ? 7 : 8;
    while (s->encoded < target) {
        fillBits(s, bpb);
        uint8_t out;
        if (bpb == 7)
            out = uint8_t((s->tx_bits & 0x7F) | 0x80);
        else
            out = uint8_t(s->tx_bits);
        // In 56 kbit/s mode seven bits leave at a time, so an 8-bit flag spreads over two line
        // bytes and the left-over bit leads the next one.
        s->tx_bits >>= bpb;
        s->tx_bit_count = uint16_t(s->tx_bit_count - bpb);
        s->ring[s->out_chunk].data[s->out_index] = out;
        if (++s->out_index == kMsgChunkData) {
            s->out_index = 0;
            s->out_chunk = uint8_t((s->out_chunk + 1) % kSoftHdlcRingChunks);
        }
        ++s->encoded;
    }
}

// Blocks the chip has released (code word 0) go back to the ring.
void reclaim(SoftHdlc* s) {
    // Blocks are tested oldest first, so one released out of turn waits for those before it.
    // blocks_out is tested before the code word, because in a block not handed over those bytes
    // are line data.
    while (s->blocks_out && msg_code(&s->ring[s->ring_read]) == 0) {
        s->free_bytes = uint16_t(s->free_bytes + kSoftHdlcBlock);
        uint8_t last = uint8_t((s->ring_read + 3) % kSoftHdlcRingChunks);
        s->ring_read = uint8_t((s->ring_read + 4) % kSoftHdlcRingChunks);
        // Restores the link handOver cut. With ring_read at 60, chunk 63 is linked to chunk 0
        // again.
        s->ring[last].next_chunk = &s->ring[s->ring_read];
        --s->blocks_out;
    }
}

void handOver(SoftHdlc* s) {
    MsgBuf* first = &s->ring[s->ring_write];
    // The code and length words overwrite the chunk's first four bytes, so those line bytes are
    // moved to tx_header first. The chip gets 4 bytes from the header and 124 from the chain, 128
    // in all.
    bch_set_frame_word(s->tx_header, 4);
    std::memcpy(s->tx_header + 2, first->data, 4);
    msg_set_code(first, 4);
    msg_set_length(first, kSoftHdlcBlock - 4);
    // Ends the chain after four chunks, so the chip does not run on into the next block.
    s->ring[(s->ring_write + 3) % kSoftHdlcRingChunks].next_chunk = nullptr;
    s->ring_write = uint8_t((s->ring_write + 4) % kSoftHdlcRingChunks);
    ++s->blocks_out;
    s->encoded = uint16_t(s->encoded - kSoftHdlcBlock);
    s->requested = uint16_t(s->requested - kSoftHdlcBlock);
    s->lower.frame = s->tx_header;
    s->lower.cont = first;
    chipOp(s, &ChannelOps::transmit);
}

// ---- decoder ----------------------------------------------------------------------------

void emptyRx(SoftHdlc* s) {
    s->rx_count = 0;
    bch_set_frame_word(s->rx, 0);
}

void rxPush(SoftHdlc* s, uint16_t bit) {
    if (s->rx_state == 0) return;
    s->rx_acc = uint16_t(s->rx_acc | bit << s->rx_acc_bits);
    if (++s->rx_acc_bits < 8) return;
    uint8_t b = uint8_t(s->rx_acc);
    s->rx_acc = 0;
    s->rx_acc_bits = 0;
    // A frame begins with its first whole byte, not with the flag. A second flag pushes just six
    // bits before it is recognised, so repeated flags open no frame.
    if (s->rx_state == 1) {
        s->rx_state = 2;
        s->rx_fcs = 0xFFFF;
        emptyRx(s);
    }
    if (s->rx_count >= kSoftHdlcRxBuffer) {
        DBG_E("[H,%d] HDLC receive overflow", int(s->number));
        ++s->overflows;
        s->rx_state = 0;
        s->flag_count = 0;
        emptyRx(s);
        return;
    }
    s->rx[2 + s->rx_count++] = b;
    s->rx_fcs = fcsByte(s->rx_fcs, b);
}

// A flag: ends the frame being received. True for a good frame.
bool rxFlag(SoftHdlc* s) {
    bool good = false;
    if (s->rx_state == 2) {
        // The flag's first six bits went in as data: a frame of whole bytes
        // leaves exactly six.
        bool aligned = s->rx_acc_bits == 6;
        if (s->rx_count < 2) {
            DBG_E("[H,%d] HDLC too short packet %d", int(s->number), int(s->rx_count));
            ++s->too_short;
        } else if (aligned && s->rx_fcs == kFcsGood) {
            good = true;
        } else if (s->good_seen) {
            DBG_E("[H,%d] Indication wrong CRC HDLC data", int(s->number));
            ++s->crc_errors;
        }
        if (!good) {
            emptyRx(s);
            s->flag_count = 0;
        }
    } else if (s->rx_state == 1 && s->flag_count < 255) {
        ++s->flag_count;
    }
    // The same flag opens the next frame; the six bits it left in the accumulator are cleared so
    // that the next byte starts at bit 0.
    s->rx_state = 1;
    s->rx_acc = 0;
    s->rx_acc_bits = 0;
    return good;
}

// Seven ones in a row end the frame without a result. The decoder then hunts for a flag; outside a
// frame, as on an idle line of ones, nothing is counted.
void rxAbort(SoftHdlc* s) {
    if (s->rx_state == 2) {
        emptyRx(s);
        if (s->good_seen) ++s->aborted;
    }
    s->rx_state = 0;
}

// One received line byte (eight bits, or its low seven); true when a good
// frame ended in it.
bool rxByte(SoftHdlc* s, uint8_t byte) {
    const int n = mode56(s) ? 7 : 8;
    bool good = false;
    // Byte 0x7E between frames: the 0 and five ones are pushed, the sixth 1 is held back, and the
    // last 0 finds ones == 6 and calls rxFlag.
    for (int i = 0; i < n; ++i) {
        uint16_t bit = uint16_t((byte >> i) & 1u);
        if (bit) {
            // The count stops at 8, so a long run of ones passes 7 once and aborts once.
            if (s->rx_ones < 8) ++s->rx_ones;
            if (s->rx_ones <= 5)
                rxPush(s, 1);
            else if (s->rx_ones == 7)
                rxAbort(s);
            continue;
        }
        uint16_t ones = s->rx_ones;
        s->rx_ones = 0;
        if (ones == 6) {
            good = rxFlag(s) || good;
        } else if (ones < 5) {
            rxPush(s, 0);
        } // 5: an inserted 0; 7 and more: the end of an abort
    }
    return good;
}

// ---- switching --------------------------------------------------------------------------

void switchOff(SoftHdlc* s, ProviderChannel* pc) {
    // Does nothing unless switched on, so the counts of one switch-on reach the totals once, and
    // opRelease and opSwitchOn can call it in any state.
    if (s->status != kOn) return;
    DBG_L("[H,%d] Switching SOFTDSP off", int(s->number));
    releaseFrame(s);
    emptyRx(s);
    s->delivered = false;
    s->rx_block = nullptr;
    s->status = 1;
    DBG_L("[H,%d] SOFTHDLC TX over/under %ld/%ld RX aborted/CRC %d/%d", int(s->number), long(s->overruns),
          long(s->underruns), int(s->aborted), int(s->crc_errors));
    s->total_overruns += s->overruns;
    s->total_underruns += s->underruns;
    s->total_aborted += s->aborted;
    s->total_crc += s->crc_errors;
    DBG_L("[H,%d] SOFTHDLC Total over/under %ld/%ld aborted/CRC %ld/%ld", int(s->number), long(s->total_overruns),
          long(s->total_underruns), long(s->total_aborted), long(s->total_crc));
    s->lower.bchannel = pc->bchannel;
    s->lower.bchannel32 = pc->bchannel32;
    chipOp(s, &ChannelOps::switch_off);
}

void opRelease(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    switchOff(s, pc);
    chipOp(s, &ChannelOps::release);
    if (traced == s) traced = nullptr;
    pc->provider_ctx = nullptr;
    pc->hw = nullptr;
    pc->chan = nullptr;
    s->status = 0;
}

void opSwitchOn(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    switchOff(s, pc);
    // Reception asks for nothing to be sent until a block has come in (1) and a tick has followed
    // (2).
    s->sync = 0;
    buildRing(s);
    s->frame = nullptr;
    s->encoding = false;
    s->rd = nullptr;
    s->rd_avail = s->rd_left = 0;
    s->rd_chunk = s->rd_cont = nullptr;
    s->rx_block = nullptr;
    s->rx_index = s->rx_length = 0;
    emptyRx(s);
    s->delivered = s->good_seen = false;
    s->overruns = s->underruns = 0;
    s->aborted = s->crc_errors = s->too_short = s->overflows = 0;
    s->tx_bits = 0;
    s->tx_bit_count = 0;
    s->tx_state = 0;
    s->tx_ones = 0;
    s->flag_counter = kSoftHdlcStartFlags;
    s->frames_gap = 0;
    s->rx_state = 0;
    s->rx_ones = 0;
    s->rx_acc = s->rx_acc_bits = 0;
    s->flag_count = 0;
    s->max_frame = kSoftHdlcMaxFrame;
    s->number = pc->bchannel;
    s->lower.bchannel = pc->bchannel;
    s->lower.bchannel32 = pc->bchannel32;
    s->lower.switch_data = pc->switch_data;
    chipOp(s, &ChannelOps::switch_on);
    s->status = kOn;
    DBG_L("[H,%d] Switching SOFTHDLC on", int(s->number));
}

void opSwitchOff(ProviderChannel* pc) {
    switchOff(stateOf(pc), pc);
}

uint16_t chipTxRoom(SoftHdlc* s) {
    s->lower.result = 0;
    chipOp(s, &ChannelOps::tx_room);
    return s->lower.result;
}

void opTxRoom(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    pc->result = 0;
    if (s->status != kOn || s->encoding) return;
    pc->result = chipTxRoom(s);
    pc->pending = s->encoded;
}

void opTransmit(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    MsgBuf* m = pc->cont;
    const uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    const uint8_t* h = pc->frame ? pc->frame + 2 : nullptr;
    pc->result = 0;
    if (m && msg_code(m) == 1) {
        // A control request for the chip.
        s->lower.frame = pc->frame;
        s->lower.cont = m;
        chipOp(s, &ChannelOps::transmit);
        if (!s->encoding) pc->result = chipTxRoom(s);
        return;
    }
    if (s->status != kOn || s->encoding || hl > sizeof s->staged) {
        // Layer 2 sends only with room; a frame that comes anyway, or one
        // whose header does not fit the staging area, is dropped, not
        // mixed into the frame being encoded.
        DBG_E("[H,%d] SOFTHDLC transmit refused (status %d, busy %d, header %d)", int(s->number), int(s->status),
              int(s->encoding), int(hl));
        if (m) msg_set_code(m, 0);
        return;
    }
    const uint16_t cl = m ? msg_length(m) : 0;
    uint16_t staged = stage(s->staged, sizeof s->staged, h, hl, m);
    // How many message bytes were staged decides where reading goes on. With a 20-byte header 16
    // fit, so a longer message continues in its first chunk at offset 4 + 16 = 20; once the first
    // chunk is used up, it continues in the next.
    uint16_t fromCont = uint16_t(staged - hl);
    s->rd = s->staged;
    s->rd_avail = staged;
    s->rd_left = uint16_t(hl + cl);
    s->rd_chunk = nullptr;
    s->rd_cont = nullptr;
    if (m && fromCont < cl) {
        if (fromCont < kMsgFirstPayload) {
            s->rd_cont = m;
            s->rd_cont_offset = uint8_t(4 + fromCont);
        } else {
            s->rd_cont = m->next_chunk;
            s->rd_cont_offset = 0;
            if (!s->rd_cont) s->rd_left = staged; // a message without its chunks: what is there
        }
    }
    if (!s->rd_left) {
        if (m) msg_set_code(m, 0);
        pc->result = chipTxRoom(s);
        return;
    }
    s->frame = m;
    if (m) msg_set_code(m, 1);
    s->encoding = true;
    leaveTrace(s, uint16_t(s->channel << 8 | 1), s->staged, staged);
    // Encoding starts right away into the free part of the ring. A short frame can be finished
    // inside this call, and then room for another is reported.
    softhdlc_kick_tx(s);
    if (!s->encoding) pc->result = chipTxRoom(s);
}

void opAbort(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    MsgBuf* m = pc->cont;
    if (!s->encoding || (m && m != s->frame)) return;
    releaseFrame(s);
    // A named frame still waiting behind flags (not yet state 3) has put nothing on the line, so
    // it is dropped without an abort pattern.
    if (!m || s->tx_state == 3) s->tx_state = 5;
}

void chipReceive(void* arg) {
    SoftHdlc* s = static_cast<SoftHdlc*>(arg);
    s->lower.frame = nullptr;
    s->lower.result = 0;
    chipOp(s, &ChannelOps::receive);
}

void opReceive(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    pc->result = 0;
    pc->frame = nullptr;
    if (s->status != kOn) return;
    // The frame handed out by the last call stays valid in rx until this one.
    if (s->delivered) {
        emptyRx(s);
        s->delivered = false;
    }
    for (;;) {
        // rx_index outlives the call, so when a good frame ends in mid-block the next call goes on
        // behind it and finds further frames in the same block.
        while (s->rx_block && s->rx_index < s->rx_length) {
            if (!rxByte(s, s->rx_block[2 + s->rx_index++])) continue;
            uint16_t n = uint16_t(s->rx_count - 2);
            bch_set_frame_word(s->rx, n);
            s->good_seen = true;
            s->delivered = true;
            leaveTrace(s, uint16_t(s->channel << 8 | 2), s->rx + 2, n);
            pc->frame = s->rx;
            pc->result = 1;
            return;
        }
        if (s->rx_block) {
            // Transmission is clocked by reception.
            if (s->sync == 2) {
                // A fully decoded block asks for as many bytes to be sent; the sum stops at 65535
                // instead of wrapping.
                s->requested = uint16_t(std::min<uint32_t>(uint32_t(s->requested) + s->rx_length, 0xFFFF));
                softhdlc_kick_tx(s);
            }
            s->rx_block = nullptr;
        }
        SyncWithInterrupt(nullptr, chipReceive, s);
        uint8_t* f = s->lower.frame;
        if (!s->lower.result || !f) return;
        uint16_t w = bch_frame_word(f);
        if (w & BCH_FRAME_INDICATION) {
            pc->frame = f;
            pc->result = s->lower.result;
            return;
        }
        if (s->sync == 0) s->sync = 1;
        s->rx_block = f;
        s->rx_index = 0;
        s->rx_length = w;
    }
}

void opActivate(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    s->lower.bchannel = pc->bchannel;
    chipOp(s, &ChannelOps::activation_request);
}

void opCheck(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    s->lower.result = pc->result;
    chipOp(s, &ChannelOps::check);
    pc->result = s->lower.result;
}

void opControl(ProviderChannel* pc) {
    SoftHdlc* s = stateOf(pc);
    uint8_t* block = pc->frame;
    pc->result = 6;
    if (!block) return;
    const uint8_t length = block[0];
    if (length >= 1 && block[1] != 0) {
        if (!s->lower.ops || !s->lower.ops->control) return;
        s->lower.frame = block;
        s->lower.bchannel = pc->bchannel;
        s->lower.result = 6;
        chipOp(s, &ChannelOps::control);
        pc->result = s->lower.result;
        return;
    }
    if (length < 7) return; // no room for the answer
    block[2] = uint8_t(s->kind);
    block[3] = uint8_t(s->kind >> 8);
    block[4] = s->channel;
    block[5] = pc->bchannel;
    block[6] = uint8_t(s->parameter);
    block[7] = uint8_t(s->parameter >> 8);
    // The fixed part of the answer ends at block[7], which leaves length - 7 bytes for the data:
    // with length 20, at most 13 are copied.
    uint16_t n = std::min<uint16_t>(uint16_t(s->data[0] + 1), uint16_t(length - 7));
    std::memcpy(block + 8, s->data, n);
    pc->result = 255;
}

} // namespace

uint16_t softhdlc_fcs(uint16_t fcs, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) fcs = fcsByte(fcs, data[i]);
    return fcs;
}

const ChannelOps softhdlc_ops = {
    nullptr,    opRelease, opSwitchOn, opSwitchOff, opTxRoom,   opTransmit, opAbort, opReceive,
    opActivate, opCheck,   stub_nop<ProviderChannel*>, opControl, nullptr,
};

bool softhdlc_init(SoftHdlc* s, uint8_t number) {
    if (traced == s) traced = nullptr;
    s->status = 0;
    s->number = number;
    s->trace_pending = false;
    s->total_overruns = s->total_underruns = s->total_aborted = s->total_crc = 0;
    stack_profile[PROFILE_B1] |= 1u;
    return true;
}

bool softhdlc_assign(SoftHdlc* s, ProviderChannel* pc, uint16_t* kind, uint8_t* channel, uint16_t* parameter,
                     const uint8_t* data) {
    if (*kind != kSoftHdlcKind64 && *kind != kSoftHdlcKind56) return true;
    // Must come before pc->ops is replaced below: through this copy the framer reaches the chip,
    // and a later copy would make it call itself.
    s->lower = *pc;
    s->lower.post = stub_nop<>;
    s->chip_post = pc->post;
    s->kind = *kind;
    s->channel = *channel;
    s->parameter = *parameter;
    std::memset(s->data, 0, sizeof s->data);
    // The first byte is the length, at most 255, so the copy fits the 256 bytes. Without data the
    // cleared array reads as length 0.
    if (data) std::memcpy(s->data, data, size_t(data[0]) + 1);
    pc->chan = s;
    pc->ops = &softhdlc_ops;
    pc->post = post;
    *kind = kSoftHdlcKindTransparent;
    *parameter = kSoftHdlcBlock;
    s->status = 1;
    DBG_L("[H,*] softhdlc_assign %04x, %d, %d (L1 %04x, %d, %d)", unsigned(s->kind), int(s->channel),
          int(s->parameter), unsigned(*kind), int(*channel), int(*parameter));
    return true;
}

void softhdlc_tick(SoftHdlc* s) {
    if (s->status != kOn || s->sync != 1) return;
    s->sync = 2;
    // A lead of 512 bytes, four blocks or 64 ms of line time, on top of what reception asks for.
    s->requested = uint16_t(s->requested + kSoftHdlcRing / 4);
}

void softhdlc_kick_tx(SoftHdlc* s) {
    if (s->status != kOn) return;
    for (;;) {
        reclaim(s);
        uint32_t room = uint32_t(s->encoded) + s->free_bytes;
        // Requests beyond what the ring can hold count as an overrun and are cut down to `room`,
        // so encode stays clear of blocks the chip still has.
        if (room < s->requested) {
            DBG_E("[H,%d] %s,%d: softhdlc_kick_tx overrun %d %d %d", int(s->number), "SOFTHDLC", 191,
                  int(s->requested), int(s->encoded), int(s->free_bytes));
            ++s->overruns;
            s->requested = uint16_t(room);
        }
        // A frame is encoded as far ahead as the ring allows, while an idle framer makes flags
        // just on request, so they do not pile up in front of the next frame.
        uint16_t target = s->encoding ? uint16_t(room) : s->requested;
        if (target > s->encoded) {
            // Idle with requested 512, encoded 0 and free 2048: 512 bytes of flags are encoded,
            // free drops to 1536, and the loop hands over four blocks if the chip has room.
            s->free_bytes = uint16_t(s->free_bytes - (target - s->encoded));
            encode(s, target);
        }
        // After the step above `encoded` is at least `requested`, so this one test covers both
        // counters for handOver.
        if (s->requested < kSoftHdlcBlock) return;
        if (!chipTxRoom(s)) {
            DBG_E("[H,%d] %s,%d: softhdlc_kick_tx blocked %d %d %d", int(s->number), "SOFTHDLC", 339,
                  int(s->requested), int(s->encoded), int(s->free_bytes));
            ++s->overruns;
            // The requests are dropped, but the encoded bytes stay in the ring and go out with
            // later ones.
            s->requested = 0;
            return;
        }
        handOver(s);
    }
}
