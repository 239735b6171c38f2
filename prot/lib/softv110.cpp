// Soft V.110 framer: rate table and parameter block, frame building and
// encoding onto the B-channel bytes, frame search, the S/X/E state machine,
// start/stop characters or HDLC frames in the data bits, the receive blocks
// and the transmit buffers.
#include "prot/lib/softv110.h"

#include "l3/l3.h"
#include "softstack/l2inst.h"
#include "softstack/msg.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstring>

namespace {

// Columns: bit rate, line bits used in each B-channel byte, data bits in each half frame, copies
// sent of each data bit, and the code for octet 5. Row 7: one bit per byte is 8000 bit/s, or 100
// frames of 80 bits a second; 2 x 24 data bits each make 4800. Row 0 just fills the place of an
// index that is not a rate.
constexpr V110Rate kRates[13] = {
    {0, 0, 0, 0, 0},
    {600, 1, 3, 8, 0b100},    {1200, 1, 6, 4, 0b010},   {2400, 1, 12, 2, 0b110}, {7200, 2, 18, 1, 0b101},
    {14400, 4, 18, 1, 0b101}, {28800, 8, 18, 1, 0b101}, {4800, 1, 24, 1, 0b011}, {9600, 2, 24, 1, 0b011},
    {19200, 4, 24, 1, 0b011}, {38400, 8, 24, 1, 0b011}, {12000, 4, 15, 1, 0b001}, {24000, 8, 15, 1, 0b001},
};
// From the parameter block's rate code to the row in kRates. Entries 13 to 16 have no row there,
// and v110_setup turns them down.
constexpr uint8_t kCodeToIndex[16] = {12, 1, 2, 3, 7, 8, 9, 10, 13, 14, 4, 5, 6, 11, 15, 16};

// 1 when the value has an odd number of one bits.
uint32_t oddOnes(uint32_t v) {
    uint32_t p = 0;
    for (; v; v >>= 1) p ^= v & 1;
    return p;
}

uint16_t crcByte(uint16_t crc, uint8_t b) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
    return crc;
}

uint16_t bytesPerFrame(const SoftV110Channel* ch) {
    return uint16_t(80 / ch->irate);
}

uint16_t blockLimit(const SoftV110Channel* ch) {
    // A block holds 2048 data bytes: it closes there even when the maximum
    // frame length is larger.
    uint16_t max = ch->max_frame ? ch->max_frame : kV110BlockData;
    return std::min<uint16_t>(max, kV110BlockData);
}

// ---- receive blocks ----------------------------------------------------------------------

V110RxBlock* fillBlock(SoftV110Channel* ch) {
    // Bit 15 of length marks a complete block, the lower bits count its bytes. completeBlock sets
    // the mark and softv110_block_done clears it, each stepping its own index through the three
    // blocks.
    V110RxBlock* b = &ch->rx_blocks[ch->rx_fill];
    if (b->length & 0x8000) return nullptr; // not read yet: all three are full
    return b;
}

void completeBlock(SoftV110Channel* ch) {
    V110RxBlock* b = &ch->rx_blocks[ch->rx_fill];
    b->length = uint16_t(b->length | 0x8000);
    ch->flush_timer = 0;
    ch->rx_fill = uint8_t((ch->rx_fill + 1) % 3);
}

void appendByte(SoftV110Channel* ch, uint8_t byte) {
    V110RxBlock* b = fillBlock(ch);
    if (!b) {
        DBG_E("[%d]block_append: no free receive block - character lost", int(ch->number));
        return;
    }
    if (b->length >= kV110BlockData) { // never reached: blocks close at their limit
        DBG_E("FATAL ERROR (SoftV110/%d)", int(ch->number));
        b->length = 0;
    }
    b->data[b->length++] = byte;
    // The first byte starts a timeout of 10 ticks (200 ms), after which softv110_tick passes on a
    // block that has not filled up.
    if (b->length == 1) ch->flush_timer = 10;
    if (b->length >= blockLimit(ch)) completeBlock(ch);
}

// ---- receive: characters ----------------------------------------------------------------

bool parityOk(const SoftV110Channel* ch, uint32_t data, uint32_t p) {
    // The low two bits choose the rule: 0 wants a parity bit of 0, 3 a 1, 1 an odd and 2 an even
    // number of ones in data and parity together. Data 0x41 has two ones, so odd parity needs p =
    // 1.
    uint8_t kind = ch->parity & 0x03;
    if (kind == 0) return p == 0;
    if (kind == 3) return p == 1;
    uint32_t odd = oddOnes(data) ^ p;
    return kind == 1 ? odd == 1 : odd == 0;
}

void asyncBits(SoftV110Channel* ch) {
    const uint8_t par = ch->parity ? 1 : 0;
    // A character is looked at once all its bits are there: 8 data bits, no parity and one stop
    // bit make 10. What is left, less than one character, waits for the next frame.
    const uint8_t len = uint8_t(1 + ch->data_bits + par + ch->stop_bits);
    while (ch->rx_count >= len) {
        uint64_t w = ch->rx_window;
        auto drop = [ch](uint8_t k) {
            ch->rx_window >>= k;
            ch->rx_count = uint8_t(ch->rx_count - k);
        };
        if (w & 1) { // idle or a stop bit
            drop(1);
            continue;
        }
        uint32_t data = uint32_t((w >> 1) & ((1u << ch->data_bits) - 1));
        if (par) {
            uint32_t p = uint32_t((w >> (1 + ch->data_bits)) & 1);
            if (!parityOk(ch, data, p)) {
                DBG_E("[%d]block_append: paritiy check failed (cfg=0x%x, p=%d, wnd=0x%8x)", int(ch->number),
                      unsigned(ch->parity), int(p), unsigned(w & 0xFFFFFFFF));
                drop(1);
                continue;
            }
        }
        appendByte(ch, uint8_t(data));
        uint8_t consume = uint8_t(1 + ch->data_bits + par);
        uint8_t lastStop = uint8_t(consume + ch->stop_bits - 1);
        // Just the last stop bit is tested, and skipped if it is 1. If it is 0 it stays in the
        // window as the start bit of the next character, so a stop bit left out by the sender
        // loses nothing. With 8 data bits and one stop bit, bit 9 decides between dropping 10 bits
        // and 9.
        if ((w >> lastStop) & 1) ++consume;
        drop(consume);
    }
}

// Hex trace (class bit 3): a title line, then ten bytes a line in hex with
// their characters.
void hexdump(const SoftV110Channel* ch, const char* title, const uint8_t* bytes, uint16_t n) {
    DBG_V("[%d] %s, %d byte", int(ch->number), title, int(n));
    static const char hex[] = "0123456789abcdef";
    for (uint16_t at = 0; at < n; at = uint16_t(at + 10)) {
        char line[10 * 3 + 1 + 10 + 1];
        char* p = line;
        const uint16_t k = std::min<uint16_t>(10, uint16_t(n - at));
        for (uint16_t i = 0; i < 10; ++i) {
            *p++ = i < k ? hex[bytes[at + i] >> 4] : ' ';
            *p++ = i < k ? hex[bytes[at + i] & 15] : ' ';
            *p++ = ' ';
        }
        *p++ = ' ';
        for (uint16_t i = 0; i < k; ++i) {
            uint8_t b = bytes[at + i];
            *p++ = b < 33 || b > 160 ? '.' : char(b);
        }
        *p = '\0';
        DBG_V("%3d: %s", int(at), line);
    }
}

void hdlcFrameEnd(SoftV110Channel* ch) {
    if (ch->rx_frame_bits <= 7) return; // back-to-back flags
    // The closing flag's first seven bits were stored as data before its eighth bit made it a
    // flag.
    uint16_t bits = uint16_t(ch->rx_frame_bits - 7);
    if (bits & 7) {
        DBG_E("[%d]block_append: HDLC bits not multiple of 8 => discard!", int(ch->number));
        return;
    }
    uint16_t n = uint16_t(bits / 8);
    if (n < 3) return;
    uint16_t crc = 0xFFFF;
    for (uint16_t i = 0; i < n; ++i) crc = crcByte(crc, ch->rx_frame[i]);
    if (crc != 0xF0B8) {
        DBG_E("[%d]block_append: HDLC CRC error = 0x%x should be 0x%x", int(ch->number), unsigned(crc), 0xF0B8u);
        hexdump(ch, "CRC ERROR:", ch->rx_frame, n);
        return;
    }
    V110RxBlock* b = fillBlock(ch);
    if (!b) {
        DBG_E("[%d]block_append: no free receive block - frame lost", int(ch->number));
        return;
    }
    // The check bytes are left out. hdlcBit caps a frame at 2050 bytes, so at most 2048 reach the
    // block, and closing it at once keeps one frame to a block.
    std::memcpy(b->data, ch->rx_frame, size_t(n - 2));
    b->length = uint16_t(n - 2);
    completeBlock(ch);
}

void hdlcBit(SoftV110Channel* ch, uint8_t bit) {
    // The newest bit enters at the top, so rx_raw holds the last eight line bits with inserted
    // zeros still in them; flags and aborts are recognised here, before any zero is removed.
    ch->rx_raw = uint8_t((ch->rx_raw >> 1) | (bit << 7));
    if (ch->rx_raw == 0x7E) { // flag: ends a frame and opens the next
        if (ch->hdlc_rx_state == 2) hdlcFrameEnd(ch);
        ch->hdlc_rx_state = 2;
        ch->rx_frame_bits = 0;
        ch->rx_ones = 0;
        return;
    }
    if ((ch->rx_raw >> 1) == 0x7F) { // seven ones: abort
        if (ch->hdlc_rx_state == 2 && ch->rx_frame_bits > 7)
            DBG_E("[%d]block_append: HDLC ABORT => discard!", int(ch->number));
        ch->hdlc_rx_state = 0;
        ch->rx_frame_bits = 0;
        return;
    }
    if (ch->hdlc_rx_state != 2) return;
    // This has to follow the flag test: the 0 ending a flag comes after six ones, an inserted one
    // after exactly five.
    if (!bit && ch->rx_ones == 5) { // inserted zero
        ch->rx_ones = 0;
        return;
    }
    ch->rx_ones = bit ? uint8_t(ch->rx_ones + 1) : 0;
    if (ch->rx_frame_bits >= (kV110BlockData + 2) * 8 + 7) {
        DBG_E("[%d]block_append: frame too long - discard (%d bytes)", int(ch->number), int(ch->rx_frame_bits / 8));
        ch->hdlc_rx_state = 0;
        ch->rx_frame_bits = 0;
        return;
    }
    uint16_t i = uint16_t(ch->rx_frame_bits / 8);
    uint8_t m = uint8_t(1u << (ch->rx_frame_bits % 8));
    if (!(ch->rx_frame_bits % 8)) ch->rx_frame[i] = 0;
    if (bit) ch->rx_frame[i] = uint8_t(ch->rx_frame[i] | m);
    ++ch->rx_frame_bits;
}

// The data bits of a frame, in order.
void blockAppend(SoftV110Channel* ch, const uint8_t* bits, uint8_t count) {
    for (uint8_t i = 0; i < count; ++i) {
        if (ch->mode == 2) {
            hdlcBit(ch, bits[i]);
            continue;
        }
        ch->rx_window |= uint64_t(bits[i] & 1) << ch->rx_count;
        ++ch->rx_count;
        // The longest character has 1 + 8 + 1 + 2 = 12 bits, so asyncBits leaves at most 11 and
        // the 64-bit window cannot overflow.
        if (ch->rx_count >= 60) asyncBits(ch);
    }
    if (ch->mode != 2) asyncBits(ch);
}

// ---- frames ------------------------------------------------------------------------------

// The data position p (0 to 23) of a half frame: its octet (0 to 3 within
// the half) and bit (6 to 1).
void position(uint8_t p, uint8_t* octet, uint8_t* bit) {
    *octet = uint8_t(p / 6);
    *bit = uint8_t(6 - p % 6);
}

uint8_t halfBits(const SoftV110Channel* ch, const uint8_t* frame, uint8_t half, uint8_t* out) {
    // With 600 bit/s each bit is sent eight times, so bits are taken from positions 0, 8 and 16;
    // position 8 is octet 1, bit 4. The octets of a half start at 1 or 6, around the zero octet 0
    // and the E-bit octet 5.
    const V110Rate& r = kRates[ch->rateIndex];
    const uint8_t* oct = frame + (half ? 6 : 1);
    for (uint8_t i = 0; i < r.bits_per_half; ++i) {
        uint8_t o, b;
        position(uint8_t(i * r.repeat), &o, &b); // the first copy of a repeated bit
        out[i] = uint8_t((oct[o] >> b) & 1);
    }
    return r.bits_per_half;
}

void takeData(SoftV110Channel* ch, const uint8_t* frame) {
    uint8_t bits[64];
    uint8_t n = halfBits(ch, frame, 0, bits);
    // The sender uses these three bits to make up for a clock that differs from the line's: 1, 0
    // carry an extra data bit in the third, which belongs between the halves; 1, 1, 0 mark the
    // last data bit as filler. With all ones the count stays as it is. At most 24 + 1 + 24 = 49
    // bits result.
    uint8_t e4 = (frame[5] >> 3) & 1, e5 = (frame[5] >> 2) & 1, e6 = (frame[5] >> 1) & 1;
    if (e4 && !e5) bits[n++] = e6; // network-independent clocking: one bit more
    uint8_t second = halfBits(ch, frame, 1, bits + n);
    if (e4 && e5 && !e6) --second; // one bit less
    blockAppend(ch, bits, uint8_t(n + second));
}

// Called by searchBit for each frame found. v110State 2 counts frames, 3 waits for the far end's X
// and S bits to go to 0, 4 carries data, and 5 is entered by softv110_tick on a timeout and left
// only through v110_setup.
void frameReceived(SoftV110Channel* ch, const uint8_t* f) {
    uint8_t x = f[2] & 1;
    bool anyS = (f[1] | f[3] | f[4] | f[6] | f[8] | f[9]) & 1;
    switch (ch->v110State) {
    case 2:
        if (++ch->sync_frames >= 2) {
            ch->sx_word = 254;
            ch->e_word = 255;
            ch->v110State = 3;
        }
        break;
    case 3:
        if (x) break;
        if (anyS) {
            ch->sx_word = 0;
            break;
        }
        ch->v110State = 4;
        ch->sx_word = 0;
        ch->e_word = 15;
        // Stops the timeout running since switch-on or the last loss. The data of this very frame
        // is already taken.
        ch->sync_timer = 0;
        takeData(ch, f);
        break;
    case 4:
        // X back at 1 ends the data phase. The handshake then has 300 ticks (6 s) to succeed again
        // before softv110_tick gives up.
        if (x) {
            ++ch->sync_losses;
            ch->sync_frames = 0;
            ch->v110State = 3;
            ch->sync_timer = 300;
            break;
        }
        ++ch->frames_rx;
        takeData(ch, f);
        break;
    case 5: ch->sx_word = 254; break;
    default: break;
    }
}

// Frame search over the received bits (the oldest at the top of the
// window's `search_bits`).
void searchBit(SoftV110Channel* ch, uint8_t bit) {
    ch->search_window = (ch->search_window << 1) | bit;
    ++ch->search_bits;
    auto peek = [ch](uint32_t k) { return uint8_t((ch->search_window >> (ch->search_bits - 1 - k)) & 1); };
    auto consume = [ch](uint32_t k) {
        ch->search_bits -= k;
        // The empty case is kept apart, since a shift by 32 is undefined.
        ch->search_window &= ch->search_bits ? (0xFFFFFFFFu >> (32 - ch->search_bits)) : 0;
    };
    auto octet = [&peek]() {
        uint8_t v = 0;
        for (uint32_t i = 0; i < 8; ++i) v = uint8_t(v << 1 | peek(i));
        return v;
    };
    for (;;) {
        if (ch->search_state != 11) {
            // A frame starts with eight zeros and then the 1 that opens octet 1; nine bits are
            // needed to tell. If they do not match, the search slides on by one bit.
            if (ch->search_bits < 9) return;
            if (octet() == 0 && peek(8)) {
                ch->frame[0] = 0;
                consume(8);
                ch->search_state = 11;
                ch->octets = 1;
            } else {
                consume(1);
            }
            continue;
        }
        if (ch->octets < 9) {
            if (ch->search_bits < 9) return;
            // An octet is accepted if its own first bit or that of the next is 1, so one damaged
            // alignment bit does not lose the frame; two 0s in a row send the search back to the
            // start.
            if (peek(0) || peek(8)) {
                ch->frame[ch->octets++] = octet();
                consume(8);
            } else {
                consume(1);
                ch->search_state = 10;
            }
            continue;
        }
        // The last octet does not wait for a ninth bit, which would belong to the next frame, so
        // the frame is handled as soon as its last bit is in.
        if (ch->search_bits < 8) return;
        if (peek(0)) {
            ch->frame[9] = octet();
            consume(8);
            ch->search_state = 10;
            frameReceived(ch, ch->frame);
        } else {
            consume(1);
            ch->search_state = 10;
        }
    }
}

// ---- transmit ----------------------------------------------------------------------------

void releaseCurrent(SoftV110Channel* ch) {
    // Code word 0 hands the message back. The step to the other buffer must match
    // softv110_queue's, which fills them in the same alternating order.
    V110TxBuffer& t = ch->tx[ch->tx_current];
    if (t.cont) msg_set_code(t.cont, 0);
    t.cont = nullptr;
    t.total = t.position = 0;
    ch->tx_current ^= 1;
}

void load(SoftV110Channel* ch, uint32_t bits, uint8_t n, bool stuffed) {
    ch->tx_shift = bits;
    ch->tx_shift_bits = n;
    ch->tx_stuffed = stuffed;
}

// Refills the shift register from the character or HDLC state.
void refill(SoftV110Channel* ch) {
    V110TxBuffer& t = ch->tx[ch->tx_current];
    if (ch->mode != 2) {
        if (!t.total) {
            load(ch, 1, 1, false); // idle
            return;
        }
        uint8_t byte = t.bytes[t.position++];
        uint32_t data = byte & ((1u << ch->data_bits) - 1);
        // 0x41 with 8 data bits, no parity and one stop bit: 0x82 with the start bit, then the
        // stop bit at bit 9 gives 0x282, 10 bits.
        uint32_t v = data << 1; // start bit 0
        uint8_t n = uint8_t(1 + ch->data_bits);
        if (ch->parity) {
            uint8_t kind = ch->parity & 3;
            uint32_t p = kind == 3 ? 1 : kind == 0 ? 0 : oddOnes(data) ^ (kind == 1 ? 1 : 0);
            v |= p << n;
            ++n;
        }
        for (uint8_t i = 0; i < ch->stop_bits; ++i) v |= 1u << n++;
        load(ch, v, n, false);
        if (t.position >= t.total) releaseCurrent(ch);
        return;
    }
    // The loop is for states that load nothing and just move on. A frame goes through 0 and 1 for
    // the opening flag, 2 for its bytes, 3 for the check sequence and 4 for the closing flag.
    for (;;) {
        switch (ch->hdlc_tx_state) {
        case 0: // idle flags; a waiting frame gets its opening flag
            if (t.total) {
                ch->hdlc_tx_state = 1;
                ch->tx_crc = 0xFFFF;
            }
            load(ch, 0x7E, 8, false);
            return;
        case 1:
            ch->hdlc_tx_state = 2;
            continue;
        case 2:
            if (t.position < t.total) {
                uint8_t byte = t.bytes[t.position++];
                ch->tx_crc = crcByte(ch->tx_crc, byte);
                load(ch, byte, 8, true);
                return;
            }
            ch->hdlc_tx_state = 3;
            continue;
        case 3:
            // Complemented and low bit first, so the receiver's register ends at 0xF0B8. It is
            // stuffed like data, and the ones count carries on from the last byte.
            load(ch, uint16_t(~ch->tx_crc), 16, true);
            releaseCurrent(ch);
            ch->hdlc_tx_state = 4;
            return;
        case 4:
            load(ch, 0x7E, 8, false);
            ch->hdlc_tx_state = 0;
            return;
        case 5:
            load(ch, 0x7F, 7, false);
            ch->hdlc_tx_state = 0;
            return;
        default:
            ch->hdlc_tx_state = 0;
            continue;
        }
    }
}

uint8_t txBit(SoftV110Channel* ch) {
    // A due 0 goes out before the register is refilled, so five ones at the end of the check
    // sequence still get theirs ahead of the closing flag.
    if (ch->tx_zero) {
        ch->tx_zero = 0;
        ch->tx_ones = 0;
        return 0;
    }
    if (!ch->tx_shift_bits) refill(ch);
    uint8_t bit = uint8_t(ch->tx_shift & 1);
    ch->tx_shift >>= 1;
    --ch->tx_shift_bits;
    if (ch->tx_stuffed) {
        ch->tx_ones = bit ? uint8_t(ch->tx_ones + 1) : 0;
        if (ch->tx_ones == 5) ch->tx_zero = 1;
    } else {
        ch->tx_ones = 0;
    }
    return bit;
}

// Builds one frame (data in state 4, else all data bits 1) and spreads it
// over the B-channel bytes at `out`; returns the bytes written.
size_t buildFrame(SoftV110Channel* ch, uint8_t* out) {
    const V110Rate& r = kRates[ch->rateIndex];
    uint8_t f[10];
    f[0] = 0;
    // All ones sets bit 7 of octets 1 to 9, the alignment pattern after the zero octet, and leaves
    // ones in data positions the rate does not use, such as 18 to 23 of a half at 7200 bit/s.
    for (int i = 1; i < 10; ++i) f[i] = 0xFF;
    // Outside state 4 no bit is drawn from txBit, so queued characters wait untouched.
    bool data = ch->v110State == 4;
    for (uint8_t half = 0; half < 2; ++half) {
        uint8_t* oct = f + (half ? 6 : 1);
        for (uint8_t i = 0; i < r.bits_per_half; ++i) {
            uint8_t bit = data ? txBit(ch) : 1;
            for (uint8_t k = 0; k < r.repeat; ++k) {
                uint8_t o, b;
                position(uint8_t(i * r.repeat + k), &o, &b);
                oct[o] = bit ? uint8_t(oct[o] | (1u << b)) : uint8_t(oct[o] & ~(1u << b));
            }
        }
    }
    // Status bits: S1 X S3 S4 in octets 1-4, S6 X S8 S9 in octets 6-9.
    uint8_t sx = ch->sx_word;
    auto put = [&f](int octet, uint8_t v) { f[octet] = uint8_t((f[octet] & 0xFE) | (v & 1)); };
    // sx_word 254 sends X as 0 and the S bits as 1; 0 sends them all as 0.
    put(2, sx & 1);
    put(7, sx & 1);
    put(9, sx >> 1);
    put(8, sx >> 2);
    put(6, sx >> 3);
    put(4, sx >> 4);
    put(3, sx >> 5);
    put(1, sx >> 6);
    // With e_word 15 the rate's code shows in the E bits; 255 sets the whole octet to ones.
    f[5] = uint8_t(0x80 | (r.e123 << 4) | (ch->e_word & 0x7F));
    if (data) ++ch->frames_tx;
    // Encoding: octet 0 first, each octet's bit 7 first; `irate` bits per
    // byte from bit 0 up, unused bits 1.
    size_t n = 0;
    // At one bit per byte each 0 goes out as 0xFE and each 1 as 0xFF, so octet 0 becomes eight
    // bytes of 0xFE. The irate values 1, 2, 4 and 8 divide 80 evenly, so nothing is left in `byte`
    // at the end.
    uint8_t byte = 0, used = 0;
    for (int o = 0; o < 10; ++o)
        for (int b = 7; b >= 0; --b) {
            byte = uint8_t(byte | (((f[o] >> b) & 1) << used));
            if (++used == ch->irate) {
                if (ch->irate < 8) byte = uint8_t(byte | (0xFF << ch->irate));
                out[n++] = byte;
                byte = 0;
                used = 0;
            }
        }
    return n;
}

} // namespace

const V110Rate* v110_rate(uint8_t rateIndex) {
    return rateIndex >= 1 && rateIndex <= 12 ? &kRates[rateIndex] : nullptr;
}

uint8_t v110_rate_index(uint8_t code, bool* known) {
    if (known) *known = code < 16;
    return code < 16 ? kCodeToIndex[code] : 8;
}

bool v110_setup(SoftV110Channel* ch, const uint8_t* block, uint8_t mode) {
    uint8_t index = 8;
    uint8_t format = 0;
    // The block is length-prefixed, and its rate and format bytes are used when more than 5 bytes
    // follow; otherwise the defaults of 9600 bit/s and 8 data bits hold.
    bool withBlock = block && block[0] > 5;
    if (block && block[0]) DBG_L("v110_setup: CAI");
    if (withBlock) {
        bool known = false;
        index = v110_rate_index(block[2], &known);
        if (!known)
            DBG_L("[%d]v110_setup(%d): unsupported rate %d => default 9600", int(ch->number), int(block[4]),
                  int(block[2]));
        format = block[3];
    }
    // Returns before the record is touched, so a refused rate leaves the channel as it was.
    if (index < 1 || index > 12) {
        DBG_E("[%d]V110 Setup: unsupported rate!", int(ch->number));
        return false;
    }
    // The framer's state starts over; what the channel record holds for the
    // chip and layer 2 stays.
    SoftV110Channel keep = *ch;
    *ch = SoftV110Channel{};
    ch->number = keep.number;
    ch->chip = keep.chip;
    ch->kind = keep.kind;
    ch->channel = keep.channel;
    ch->max_frame = keep.max_frame;
    std::memcpy(ch->params, keep.params, sizeof ch->params);
    ch->flags = keep.flags;
    std::memcpy(ch->chains, keep.chains, sizeof ch->chains);
    ch->chain_count = keep.chain_count;
    ch->rateIndex = index;
    ch->irate = kRates[index].irate;
    ch->mode = mode == 2 ? 2 : 1;
    ch->data_bits = 8;
    ch->stop_bits = ch->mode == 2 ? 0 : 1;
    if (withBlock && ch->mode == 1) {
        static constexpr uint8_t kData[4] = {8, 7, 6, 5};
        // Format 0x43: the top bits 01 give 7 data bits, 0x20 is clear for one stop bit, and bits
        // 0 to 2 give odd parity, stored as 0x81. The 0x80 keeps kind 0 apart from no parity.
        ch->data_bits = kData[format >> 6];
        ch->stop_bits = (format & 0x20) ? 2 : 1;
        ch->parity = (format & 0x01) ? uint8_t(0x80 | ((format >> 1) & 0x03)) : 0;
    }
    ch->v110State = 1;
    ch->search_state = 10;
    ch->sx_word = 254;
    ch->e_word = 255;
    DBG_L("V.110 setup: rate=0x%x, irate=0x%x, %d data bits, %d stop bits, parity=0x%x", unsigned(index),
          unsigned(ch->irate), int(ch->data_bits), int(ch->stop_bits), unsigned(ch->parity));
    return true;
}

// One pass over a received piece, which also clocks sending: the number of bytes read decides how
// many frames are written to `out`. `out` needs space for n bytes and nearly one frame more.
size_t softv110_process(SoftV110Channel* ch, const uint8_t* in, size_t n, uint8_t* out, bool room,
                        bool chunks) {
    if (ch->v110State == 1) {
        // The first ten pieces are not searched, just answered with ones; the tenth moves on to
        // the search for frames.
        if (++ch->idle_blocks > 9) ch->v110State = 2;
        if (!room) {
            DBG_E("send_idle_block: L1 not ready!");
            return 0;
        }
        if (!chunks) {
            uint32_t left = msg_free_count();
            DBG_E("send_idle_block: not enough space %d/%d!", int(left ? left * kMsgChunkData - 4 : 0), int(n));
            return 0;
        }
        std::memset(out, 0xFF, n);
        return n;
    }
    size_t written = 0;
    bool skipped = false;
    uint16_t perFrame = bytesPerFrame(ch);
    // The low irate bits of a byte carry the frame; they are read from bit 0 up, in the order
    // buildFrame packs them.
    uint8_t mask = uint8_t(ch->irate == 8 ? 0xFF : (1u << ch->irate) - 1);
    for (size_t i = 0; i < n; ++i) {
        uint8_t byte = uint8_t(in[i] & mask);
        for (uint8_t b = 0; b < ch->irate; ++b) searchBit(ch, uint8_t((byte >> b) & 1));
        // The remainder carries over between calls. With 80 bytes to a frame and pieces of 128,
        // the first call builds one frame and keeps 48, the second builds two and keeps 16.
        if (++ch->rx_since_frame >= perFrame) {
            ch->rx_since_frame -= perFrame;
            // A frame the chip cannot take is not built: its data bits stay
            // for the frames that go out once there is room again.
            if (room && chunks)
                written += buildFrame(ch, out + written);
            else
                skipped = true;
        }
    }
    if (skipped) {
        if (!room)
            DBG_E("add_sync_frame: L1 not ready!");
        else
            DBG_E("add_sync_frame: no more empty buffers - leave!");
    }
    return written;
}

void softv110_tick(SoftV110Channel* ch) {
    if (ch->sync_timer && !--ch->sync_timer) ch->v110State = 5;
    if (ch->flush_timer && !--ch->flush_timer) {
        V110RxBlock* b = &ch->rx_blocks[ch->rx_fill];
        if ((b->length & 0x7FFF) && !(b->length & 0x8000)) completeBlock(ch);
    }
}

void softv110_switch_on(SoftV110Channel* ch) {
    ch->flags = uint8_t(ch->flags | 0x02);
    ch->frames_tx = ch->frames_rx = ch->sync_losses = 0;
    // 9300 ticks, 186 s, for the far end to answer. This must come after v110_setup, which clears
    // the timer with the rest of the record.
    ch->sync_timer = 9300;
}

bool softv110_tx_room(const SoftV110Channel* ch) {
    return ch->v110State == 4 && !ch->tx[ch->tx_next].total;
}

bool softv110_queue(SoftV110Channel* ch, const uint8_t* header, uint16_t headerLength, MsgBuf* cont) {
    V110TxBuffer& t = ch->tx[ch->tx_next];
    if (t.total) return false;
    uint16_t cl = cont ? msg_length(cont) : 0;
    uint32_t total = uint32_t(headerLength) + cl;
    uint16_t max = ch->max_frame ? ch->max_frame : kV110MaxFrame;
    // On refusal `cont` is not touched, and releasing it stays with the caller.
    if (!total || total > max || total > kV110TxBuffer) return false;
    if (headerLength) std::memcpy(t.bytes, header, headerLength);
    if (cl) msg_read(cont, t.bytes + headerLength, cl, nullptr);
    t.total = uint16_t(total);
    t.position = 0;
    t.cont = cont;
    // The bytes are copied, yet the message stays marked as held until releaseCurrent or opAbort
    // lets it go.
    if (cont) msg_set_code(cont, 1);
    ch->tx_next ^= 1;
    return true;
}

const uint8_t* softv110_block(SoftV110Channel* ch, uint16_t* length) {
    V110RxBlock* b = &ch->rx_blocks[ch->rx_read];
    if (!(b->length & 0x8000)) return nullptr;
    *length = uint16_t(b->length & 0x7FFF);
    return b->data;
}

void softv110_block_done(SoftV110Channel* ch) {
    ch->rx_blocks[ch->rx_read].length = 0;
    ch->rx_read = uint8_t((ch->rx_read + 1) % 3);
}

// ---- the framer as a B-channel resource ---------------------------------------------------

namespace {

SoftV110Channel* chanOf(ProviderChannel* pc) {
    return static_cast<SoftV110Channel*>(pc->chan);
}

// Calls a chip operation through the copied record, with the layer-2 side's
// channel number.
void chipOp(SoftV110Channel* ch, ProviderChannel* pc, ChannelOp ChannelOps::*op) {
    if (!ch->chip.ops || !(ch->chip.ops->*op)) return;
    ch->chip.bchannel = pc->bchannel;
    ch->chip.bchannel32 = pc->bchannel32;
    (ch->chip.ops->*op)(&ch->chip);
}

SoftV110Channel* traced = nullptr;

void leaveTrace(SoftV110Channel* ch, uint16_t type, const uint8_t* header, uint16_t hl, const MsgBuf* cont) {
    uint16_t n = 0;
    uint8_t* rec = ch->trace + 2;
    // Up to 4 bytes of the header and 28 of the message are kept. A received frame is passed as
    // header alone, so its trace shows the first 4 bytes.
    uint16_t h = std::min<uint16_t>(hl, 4);
    if (h) std::memcpy(rec, header, h);
    n = h;
    if (cont) {
        uint16_t c = std::min<uint16_t>({msg_length(cont), uint16_t(28), kMsgFirstPayload});
        std::memcpy(rec + n, cont->data + 4, c);
        n = uint16_t(n + c);
    }
    ch->trace[0] = uint8_t(n);
    ch->trace[1] = uint8_t(n >> 8);
    ch->trace_type = type;
    traced = ch;
}

void post() {
    if (!traced) return;
    SoftV110Channel* ch = traced;
    traced = nullptr;
    uint16_t n = uint16_t(ch->trace[0] | ch->trace[1] << 8);
    l2_trace(ch->trace, ch->trace_type, uint16_t(n + 2));
}

void opRelease(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    chipOp(ch, pc, &ChannelOps::release);
    ch->flags = uint8_t(ch->flags & ~0x01);
    // Chains the chip let go of return; one it still holds stays its own
    // until it gives it back.
    uint8_t kept = 0;
    for (uint8_t i = 0; i < ch->chain_count; ++i) {
        if (msg_code(ch->chains[i]) == 0)
            msg_free(ch->chains[i]);
        else
            ch->chains[kept++] = ch->chains[i];
    }
    ch->chain_count = kept;
}

void opSwitchOn(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    if (pc->switch_data) {
        uint8_t mode = ch->mode;
        v110_setup(ch, static_cast<const uint8_t*>(pc->switch_data), mode);
    }
    chipOp(ch, pc, &ChannelOps::switch_on);
    // Comes last, after the setup has reset the record, so the timer and flag it sets stay.
    softv110_switch_on(ch);
}

void opSwitchOff(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    ch->flags = uint8_t(ch->flags & 0x01); // still assigned
    chipOp(ch, pc, &ChannelOps::switch_off);
    // Stopped timers keep a switched-off channel from timing out or flushing a block.
    ch->sync_timer = ch->flush_timer = 0;
    DBG_L("[%d]Statistics: frames TX/RX %d/%d, sync. lost %d times", int(ch->number), int(ch->frames_tx),
          int(ch->frames_rx), int(ch->sync_losses));
}

void opTxRoom(ProviderChannel* pc) {
    if (softv110_tx_room(chanOf(pc))) {
        pc->result = 1;
        pc->pending = 0;
    } else {
        pc->result = 0;
    }
}

void opTransmit(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    MsgBuf* cont = pc->cont;
    pc->result = 0;
    // Code word 1 marks a request instead of data. Request 5 is answered later by opReceive
    // through pending_ind; others are dropped. Either way the message is released at once.
    if (cont && msg_code(cont) == 1) { // DL_CONTROL
        uint8_t req = msg_length(cont) ? cont->data[4] : 0;
        if (req == 5)
            ++ch->pending_ind;
        else
            DBG_E("softv110_transmit: unknown UDATA req. 0x%x", unsigned(req));
        msg_set_code(cont, 0);
        return;
    }
    uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    const uint8_t* header = pc->frame ? pc->frame + 2 : nullptr;
    if (!softv110_queue(ch, header, hl, cont)) {
        if (cont) msg_set_code(cont, 0);
        return;
    }
    leaveTrace(ch, uint16_t(ch->channel << 8 | 1), header, hl, cont);
    pc->result = softv110_tx_room(ch) ? 1 : 0;
}

void opAbort(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    for (V110TxBuffer& t : ch->tx) {
        if (t.cont) msg_set_code(t.cont, 0);
        t = V110TxBuffer{};
    }
    // Both indexes go back together, or sending would look at one buffer while frames were queued
    // in the other.
    ch->tx_current = ch->tx_next = 0;
    if (ch->mode == 2) {
        // A frame whose opening flag is going out counts as being sent: left
        // pending, the transmitter would close an empty frame on the freed
        // buffer and step past the buffer the next frame goes into.
        if (ch->hdlc_tx_state >= 1 && ch->hdlc_tx_state <= 4) ch->hdlc_tx_state = 5;
    } else {
        ch->tx_shift_bits = 0;
    }
}

void opReceive(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    pc->result = 0;
    pc->frame = nullptr;
    // Waiting indications go out before data, one per call: a frame word of 0x8001, bit 15 marking
    // an indication of one byte, and the byte 7.
    if (ch->pending_ind) {
        --ch->pending_ind;
        ch->ind[0] = 0x01;
        ch->ind[1] = 0x80;
        ch->ind[2] = 7;
        pc->frame = ch->ind;
        pc->result = 1;
        return;
    }
    uint16_t n = 0;
    const uint8_t* data = softv110_block(ch, &n);
    if (!data) return;
    ch->ind[0] = uint8_t(n);
    ch->ind[1] = uint8_t(n >> 8);
    // The copy frees the receive block at once; the frame handed up is valid until the next call
    // reuses `ind`.
    std::memcpy(ch->ind + 2, data, n);
    softv110_block_done(ch);
    leaveTrace(ch, uint16_t(ch->channel << 8 | 2), ch->ind + 2, n, nullptr);
    pc->frame = ch->ind;
    pc->result = 1;
}

void opActivate(ProviderChannel* pc) {
    chipOp(chanOf(pc), pc, &ChannelOps::activation_request);
}

void opCheck(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    if (ch->v110State == 5) {
        pc->result = 0;
        return;
    }
    ch->chip.result = 0;
    chipOp(ch, pc, &ChannelOps::check);
    pc->result = ch->chip.result;
}

void opControl(ProviderChannel* pc) {
    SoftV110Channel* ch = chanOf(pc);
    ch->chip.frame = pc->frame;
    ch->chip.result = pc->result;
    chipOp(ch, pc, &ChannelOps::control);
    pc->result = ch->chip.result;
}

} // namespace

const ChannelOps softv110_ops = {
    nullptr,    opRelease, opSwitchOn, opSwitchOff, opTxRoom,   opTransmit, opAbort, opReceive,
    opActivate, opCheck,   stub_nop<ProviderChannel*>, opControl, nullptr,
};

void softv110_init(SoftV110Channel* ch, void*, uint16_t number) {
    if (traced == ch) traced = nullptr;
    ch->number = number;
    ch->kind = 0;
    ch->flags = 0;
    stack_profile[PROFILE_B1] |= (1u << 2) | (1u << 3);
    DBG_L("[%d] softv110_init: L1 protocols=0x%x", int(number), unsigned(stack_profile[PROFILE_B1]));
}

bool softv110_assign(SoftV110Channel* ch, ProviderChannel* pc, uint16_t* kind, uint8_t* channel,
                     uint16_t* maxLength, const uint8_t* params) {
    DBG_L("[%d] %s,%d: softv110_assign %04x, %d, %d", int(ch->number), __FILE__, __LINE__, unsigned(*kind),
          int(*channel), int(*maxLength));
    // Bits 4 to 7 of the kind choose the mode: 0x50 characters, 0x40 HDLC frames. With other
    // values the provider record and the request stay unchanged.
    uint16_t nibble = *kind & 0xF0;
    if (nibble != 0x40 && nibble != 0x50) return true;
    uint8_t mode = nibble == 0x50 ? 1 : 2;
    DBG_L(mode == 1 ? "SoftV110: V.110 asynchronous mode selected (pconnect=0x%x)"
                    : "SoftV110: V.110 synchronous mode selected (pconnect=0x%x)",
          unsigned(*kind));
    uint16_t number = ch->number;
    ch->max_frame = std::min<uint16_t>(*maxLength ? *maxLength : kV110MaxFrame, kV110MaxFrame);
    if (!v110_setup(ch, params, mode)) return false;
    ch->number = number;
    ch->kind = *kind;
    ch->channel = *channel;
    if (params) std::memcpy(ch->params, params, std::min<size_t>(sizeof ch->params, size_t(params[0]) + 1));
    // The copy must be made before pc->ops is replaced, since it is how the framer reaches the
    // chip.
    ch->chip = *pc;
    pc->ops = &softv110_ops;
    pc->chan = ch;
    pc->post = post;
    *kind = 18;
    *maxLength = 1024;
    DBG_L("[%d] softv110_assign %04x, %d, %d (L1 %04x, %d, %d)", int(ch->number), unsigned(ch->kind),
          int(ch->channel), int(ch->max_frame), unsigned(*kind), int(*channel), int(*maxLength));
    ch->flags = 0x01;
    ch->chain_count = 0;
    return true;
}

void softv110_service(SoftV110Channel* ch) {
    if (!(ch->flags & 0x01) || !ch->chip.ops) return;
    // The chip's tick runs on every pass of the stack, the framer's timers
    // count 20 ms ticks: one step for each pass that follows a tick.
    if (stimer_ticked) softv110_tick(ch);
    // Chains the chip has released go back.
    while (ch->chain_count && msg_code(ch->chains[0]) == 0) {
        msg_free(ch->chains[0]);
        std::memmove(ch->chains, ch->chains + 1, sizeof(MsgBuf*) * size_t(--ch->chain_count));
    }
    if (!(ch->flags & 0x02) || !ch->chip.ops->receive) return;
    // Pieces are taken up to 1184 bytes and can yield nearly one 80-byte frame more, so 1264 is
    // enough.
    static uint8_t out[1024 + 80 + 160];
    for (int rounds = 0; rounds < 16; ++rounds) {
        ch->chip.frame = nullptr;
        ch->chip.result = 0;
        ch->chip.ops->receive(&ch->chip);
        uint8_t* f = ch->chip.frame;
        if (!f) {
            if (!ch->chip.result) break;
            continue;
        }
        uint16_t word = bch_frame_word(f);
        uint16_t n = uint16_t(word & 0x7FFF);
        size_t written = 0;
        if (!(word & 0x8000) && n <= 1024 + 160) {
            // The frames of this piece go out only when the chip has room
            // for the chain (a chain it refuses is dropped with them).
            bool room = ch->chain_count < kV110Chains && ch->chip.ops->transmit;
            if (room && ch->chip.ops->tx_room) {
                ch->chip.result = 0;
                ch->chip.ops->tx_room(&ch->chip);
                room = ch->chip.result != 0;
            }
            // Nor without the chunks for the chain: the piece's bytes and at
            // most one frame more.
            bool chunks = msg_free_count() >= msg_chunks_for(uint32_t(n) + 80);
            written = softv110_process(ch, f + 2, n, out, room, chunks);
        }
        f[0] = f[1] = 0; // the buffer goes back to the chip
        if (!written) continue;
        MsgBuf* m = msg_from_bytes(out, uint16_t(written), nullptr, 0);
        if (!m) {
            DBG_E("FATAL ERROR: no free list buffers!!");
            continue;
        }
        msg_set_code(m, 4);
        static uint8_t header[2] = {0, 0};
        ch->chip.frame = header;
        ch->chip.cont = m;
        ch->chip.ops->transmit(&ch->chip);
        // Kept until the chip sets the code word to 0. The array has a place left, because bytes
        // are written only when `room` held, which tests chain_count first.
        ch->chains[ch->chain_count++] = m;
    }
}
