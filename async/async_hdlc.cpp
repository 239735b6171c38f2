// Framing classifier and async HDLC coder.
#include "async/async_hdlc.h"

#include "sys/base/crc16.h"
#include "sys/base/dbg.h"

namespace {

// What a byte is to the coder, one table for both directions.
enum ByteClass : uint8_t {
    kPlain = 0,
    kControl = 1, // below 0x20: escaped (and dropped when received bare) as the ACCM says
    kAlways = 2,  // XON/XOFF with and without parity: always escaped
    kFlag = 3,
    kEscape = 4,
};
struct ByteClasses {
    uint8_t c[256];
    constexpr ByteClasses() : c{} {
        for (int i = 0; i < 0x20; ++i) c[i] = kControl;
        c[0x11] = c[0x13] = c[0x91] = c[0x93] = kAlways;
        c[ASYNC_FLAG] = kFlag;
        c[ASYNC_ESCAPE] = kEscape;
    }
};
constexpr ByteClasses kClass;

inline bool accmHides(uint32_t accm, uint8_t x) {
    return x < 0x20 && ((accm >> x) & 1u);
}

// The ACCM's control characters, XON/XOFF, the flag and the escape go escaped.
inline bool mustEscape(uint32_t accm, uint8_t x) {
    const uint8_t k = kClass.c[x];
    return k >= kAlways || (k == kControl && ((accm >> x) & 1u));
}

// Next significant byte at b[*i] (0x7D x counts as x ^ 0x20); false when it lies beyond n.
bool nextSignificant(const uint8_t* b, uint32_t n, uint32_t* i, uint8_t* value) {
    if (*i >= n) return false;
    if (b[*i] == ASYNC_ESCAPE) {
        if (*i + 1 >= n) return false;
        *value = static_cast<uint8_t>(b[*i + 1] ^ 0x20);
        *i += 2;
        return true;
    }
    *value = b[*i];
    *i += 1;
    return true;
}

} // namespace

uint16_t asyncFcs16(uint16_t fcs, const uint8_t* data, size_t length) {
    return Fcs16::update(fcs, data, length);
}

uint32_t asyncClassifyFraming(const uint8_t* b, uint32_t n) {
    if (!b) return ASYNC_FRAMING_UNKNOWN;
    // X.75 XID, SABM, and V.120 SABME come before everything else.
    if (n >= 3 && b[0] == 0x01 && (b[1] == 0xAF || b[1] == 0xBF) && b[2] == 0xF0) return ASYNC_FRAMING_X75;
    if (n >= 2 && b[0] == 0x01) {
        if (b[1] == 0x3F) return ASYNC_FRAMING_X75;
        if (b[1] == 0xAF) return ASYNC_FRAMING_RESTART;
    }
    if (n >= 3 && b[0] == 0x08 && b[1] == 0x01) {
        if (b[2] == 0x7F) return ASYNC_FRAMING_V120;
        if (b[2] == 0xAF) return ASYNC_FRAMING_RESTART;
    }
    if (n <= 2) return ASYNC_FRAMING_UNKNOWN;
    // Synchronous PPP, with address and control field or LCP with the field compressed.
    if ((b[0] == 0xFF && b[1] == 0x03) || (b[0] == 0xC0 && b[1] == 0x21)) return ASYNC_FRAMING_SYNC_PPP;
    // Modem text: an escape sequence or an AT command.
    if (b[0] == '+' || b[1] == '+' || ((b[0] & ~0x20) == 'A' && (b[1] & ~0x20) == 'T'))
        return ASYNC_FRAMING_ASYNC_PPP;
    if (b[0] != ASYNC_FLAG) return ASYNC_FRAMING_RAW;
    uint32_t i = 1;
    uint8_t v;
    if (!nextSignificant(b, n, &i, &v)) return ASYNC_FRAMING_UNKNOWN;
    if (v == 0xFF) {
        if (!nextSignificant(b, n, &i, &v)) return ASYNC_FRAMING_UNKNOWN;
        if (v == 0x03) return ASYNC_FRAMING_ASYNC_PPP;
    }
    if (v != 0xC0) return ASYNC_FRAMING_RAW;
    if (!nextSignificant(b, n, &i, &v)) return ASYNC_FRAMING_UNKNOWN;
    return v == 0x21 ? ASYNC_FRAMING_ASYNC_PPP : ASYNC_FRAMING_RAW;
}

// One pass over the input with the context's pointers in locals: bytes are
// unescaped into the output and summed into the FCS as they go (the bytes a
// frame already has from earlier blocks are summed once on entry).
uint32_t asyncImplode(AsyncDecoder* dec) {
    const uint8_t* in = dec->in;
    uint32_t n = dec->inCount;
    uint8_t* const start = dec->outStart;
    uint8_t* const limit = start + dec->outCapacity;
    uint8_t* out = dec->out;
    const uint32_t accm = dec->accm;
    uint8_t state = dec->state;
    uint16_t fcs = Fcs16::update(ASYNC_FCS_INIT, start, size_t(out - start));
    uint32_t result = 0;
    while (n) {
        const uint8_t x = *in++;
        --n;
        const uint8_t k = kClass.c[x];
        if (k == kPlain && state == ASYNC_DEC_FRAME && out < limit) { // the common case
            *out++ = x;
            fcs = Fcs16::step(fcs, x);
            continue;
        }
        if (k == kFlag) {
            if (state == ASYNC_DEC_FRAME) {
                const uint32_t len = static_cast<uint32_t>(out - start);
                state = ASYNC_DEC_FLAG;
                if (len < 4) { // too short to be a frame: line noise between flags
                    out = start;
                    fcs = ASYNC_FCS_INIT;
                    continue;
                }
                if (dec->checkFcs && fcs != ASYNC_FCS_GOOD) {
                    DBG_E("asyncImplode: bad FCS");
                    out = start;
                    fcs = ASYNC_FCS_INIT;
                    continue;
                }
                dec->savedIn = in;
                result = len - 2;
                break;
            }
            if (state == ASYNC_DEC_ESCAPE) { // 7D 7E: the sender aborted the frame
                out = start;
                fcs = ASYNC_FCS_INIT;
            }
            state = ASYNC_DEC_FLAG;
            continue;
        }
        if (k == kEscape) {
            if (state == ASYNC_DEC_FLAG || state == ASYNC_DEC_FRAME) {
                state = ASYNC_DEC_ESCAPE;
            } else if (state == ASYNC_DEC_ESCAPE) {
                DBG_E("asyncImplode: multiple escape found");
                out = start;
                fcs = ASYNC_FCS_INIT;
                state = ASYNC_DEC_HUNT;
            } // hunting: nothing
            continue;
        }
        uint8_t value;
        switch (state) {
        case ASYNC_DEC_FLAG:
            state = ASYNC_DEC_FRAME;
            [[fallthrough]];
        case ASYNC_DEC_FRAME:
            // A control character the peer should have escaped was inserted by the line.
            if (accmHides(accm, x)) continue;
            value = x;
            break;
        case ASYNC_DEC_ESCAPE:
            if (accmHides(accm, x)) continue;
            state = ASYNC_DEC_FRAME;
            value = static_cast<uint8_t>(x ^ 0x20);
            break;
        default:
            continue; // hunting
        }
        if (out < limit) {
            *out++ = value;
            fcs = Fcs16::step(fcs, value);
        } else {
            DBG_E("asyncImplode: overrun (> %ld)", static_cast<long>(dec->outCapacity));
            out = start;
            fcs = ASYNC_FCS_INIT;
            state = ASYNC_DEC_HUNT;
        }
    }
    dec->in = in;
    dec->inCount = n;
    dec->out = out;
    dec->state = state;
    return result;
}

namespace {

// Escapes the context's input into its output area in one pass, pointers in
// locals; with `Sum` the input bytes go into the running FCS `*fcs` too.
template <bool Sum> uint32_t explode(AsyncEncoder* enc, uint16_t* fcs) {
    const uint8_t* in = enc->in;
    uint32_t n = enc->inCount;
    uint8_t* out = enc->out;
    // The last byte of the area stays free for the closing flag.
    uint8_t* const last = enc->outStart + enc->outSize - 2;
    const uint32_t accm = enc->accm;
    uint16_t sum = Sum ? *fcs : 0;
    uint32_t result = 3;
    for (; n; ++in, --n) {
        const uint8_t x = *in;
        if (mustEscape(accm, x)) {
            if (out >= last) {
                result = 0;
                break;
            }
            out[0] = ASYNC_ESCAPE;
            out[1] = static_cast<uint8_t>(x ^ 0x20);
            out += 2;
        } else {
            if (out > last) {
                result = 0;
                break;
            }
            *out++ = x;
        }
        if (Sum) sum = Fcs16::step(sum, x);
    }
    enc->in = in;
    enc->inCount = n;
    enc->out = out;
    if (Sum) *fcs = sum;
    return result;
}

} // namespace

uint32_t asyncExplode(AsyncEncoder* enc) {
    return explode<false>(enc, nullptr);
}

// The frame's FCS is summed as its bytes are escaped: while the body goes
// out, `fcs` holds the running sum (low byte first), then the complemented
// FCS that follows the body.
uint32_t asyncFrameEncode(AsyncEncoder* enc) {
    if (enc->state == ASYNC_ENC_IDLE) {
        enc->fcs[0] = static_cast<uint8_t>(ASYNC_FCS_INIT & 0xFF);
        enc->fcs[1] = static_cast<uint8_t>(ASYNC_FCS_INIT >> 8);
        enc->frameStart = enc->in;
        *enc->out++ = ASYNC_FLAG;
        enc->state = ASYNC_ENC_BODY;
    }
    if (enc->state == ASYNC_ENC_BODY) {
        uint16_t sum = static_cast<uint16_t>(enc->fcs[0] | enc->fcs[1] << 8);
        const uint32_t done = explode<true>(enc, &sum);
        if (done == 0) {
            enc->fcs[0] = static_cast<uint8_t>(sum & 0xFF);
            enc->fcs[1] = static_cast<uint8_t>(sum >> 8);
            return static_cast<uint32_t>(enc->out - enc->outStart);
        }
        sum = static_cast<uint16_t>(~sum);
        enc->fcs[0] = static_cast<uint8_t>(sum & 0xFF);
        enc->fcs[1] = static_cast<uint8_t>(sum >> 8);
        enc->in = enc->fcs;
        enc->inCount = 2;
        enc->state = ASYNC_ENC_FCS;
    }
    if (asyncExplode(enc) == 0) return static_cast<uint32_t>(enc->out - enc->outStart);
    *enc->out++ = ASYNC_FLAG;
    enc->state = ASYNC_ENC_IDLE;
    return static_cast<uint32_t>(enc->out - enc->outStart);
}
