// Framing classifier and async HDLC coder.
#include "async/async_hdlc.h"

#include "sys/base/dbg.h"

namespace {

constexpr uint16_t makeFcsEntry(uint16_t b) {
    uint16_t v = b;
    for (int i = 0; i < 8; ++i)
        v = (v & 1) ? static_cast<uint16_t>((v >> 1) ^ 0x8408) : static_cast<uint16_t>(v >> 1);
    return v;
}

struct FcsTable {
    uint16_t t[256];
    constexpr FcsTable() : t{} {
        for (int i = 0; i < 256; ++i)
            t[i] = makeFcsEntry(static_cast<uint16_t>(i));
    }
};
constexpr FcsTable kFcs;

inline bool accmHides(uint32_t accm, uint8_t x) {
    return x < 0x20 && accm != 0 && ((accm >> x) & 1u);
}

inline bool mustEscape(uint32_t accm, uint8_t x) {
    switch (x) {
    case 0x11:
    case 0x13:
    case 0x91:
    case 0x93:
    case ASYNC_ESCAPE:
    case ASYNC_FLAG:
        return true;
    default:
        return accmHides(accm, x);
    }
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

inline void resetOutput(AsyncDecoder* dec) {
    dec->out = dec->outStart;
}

} // namespace

uint16_t asyncFcs16(uint16_t fcs, const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i)
        fcs = static_cast<uint16_t>((fcs >> 8) ^ kFcs.t[(fcs ^ data[i]) & 0xFF]);
    return fcs;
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

uint32_t asyncImplode(AsyncDecoder* dec) {
    while (dec->inCount) {
        uint8_t x = *dec->in++;
        dec->inCount--;
        if (x == ASYNC_FLAG) {
            switch (dec->state) {
            case ASYNC_DEC_HUNT:
                dec->state = ASYNC_DEC_FLAG;
                break;
            case ASYNC_DEC_FRAME: {
                uint32_t len = static_cast<uint32_t>(dec->out - dec->outStart);
                dec->state = ASYNC_DEC_FLAG;
                if (len < 4) { // too short to be a frame: line noise between flags
                    resetOutput(dec);
                    break;
                }
                if (dec->checkFcs && asyncFcs16(ASYNC_FCS_INIT, dec->outStart, len) != ASYNC_FCS_GOOD) {
                    DBG_E("asyncImplode: bad FCS");
                    resetOutput(dec);
                    break;
                }
                dec->savedIn = dec->in;
                return len - 2;
            }
            case ASYNC_DEC_ESCAPE: // 7D 7E: the sender aborted the frame
                dec->state = ASYNC_DEC_FLAG;
                resetOutput(dec);
                break;
            default:
                dec->state = ASYNC_DEC_FLAG;
                break;
            }
            continue;
        }
        if (x == ASYNC_ESCAPE) {
            switch (dec->state) {
            case ASYNC_DEC_FLAG:
            case ASYNC_DEC_FRAME:
                dec->state = ASYNC_DEC_ESCAPE;
                break;
            case ASYNC_DEC_ESCAPE:
                DBG_E("asyncImplode: multiple escape found");
                resetOutput(dec);
                dec->state = ASYNC_DEC_HUNT;
                break;
            default:
                break; // hunting
            }
            continue;
        }
        uint8_t value;
        switch (dec->state) {
        case ASYNC_DEC_FLAG:
            dec->state = ASYNC_DEC_FRAME;
            [[fallthrough]];
        case ASYNC_DEC_FRAME:
            // A control character the peer should have escaped was inserted by the line.
            if (accmHides(dec->accm, x)) continue;
            value = x;
            break;
        case ASYNC_DEC_ESCAPE:
            if (accmHides(dec->accm, x)) continue;
            dec->state = ASYNC_DEC_FRAME;
            value = static_cast<uint8_t>(x ^ 0x20);
            break;
        default:
            continue; // hunting
        }
        if (dec->out < dec->outStart + dec->outCapacity) {
            *dec->out++ = value;
        } else {
            DBG_E("asyncImplode: overrun (> %ld)", static_cast<long>(dec->outCapacity));
            resetOutput(dec);
            dec->state = ASYNC_DEC_HUNT;
        }
    }
    return 0;
}

uint32_t asyncExplode(AsyncEncoder* enc) {
    // The last byte of the area stays free for the closing flag.
    uint8_t* last = enc->outStart + enc->outSize - 2;
    while (enc->inCount) {
        uint8_t x = *enc->in;
        if (mustEscape(enc->accm, x)) {
            if (enc->out >= last) return 0;
            *enc->out++ = ASYNC_ESCAPE;
            *enc->out++ = static_cast<uint8_t>(x ^ 0x20);
        } else {
            if (enc->out > last) return 0;
            *enc->out++ = x;
        }
        enc->in++;
        enc->inCount--;
    }
    return 3;
}

uint32_t asyncFrameEncode(AsyncEncoder* enc) {
    if (enc->state == ASYNC_ENC_IDLE) {
        uint16_t fcs = static_cast<uint16_t>(~asyncFcs16(ASYNC_FCS_INIT, enc->in, enc->inCount));
        enc->fcs[0] = static_cast<uint8_t>(fcs & 0xFF);
        enc->fcs[1] = static_cast<uint8_t>(fcs >> 8);
        enc->frameStart = enc->in;
        *enc->out++ = ASYNC_FLAG;
        enc->state = ASYNC_ENC_BODY;
    }
    if (enc->state == ASYNC_ENC_BODY) {
        if (asyncExplode(enc) == 0) return static_cast<uint32_t>(enc->out - enc->outStart);
    }
    if (enc->state != ASYNC_ENC_FCS) {
        enc->in = enc->fcs;
        enc->inCount = 2;
        enc->state = ASYNC_ENC_FCS;
    }
    if (asyncExplode(enc) == 0) return static_cast<uint32_t>(enc->out - enc->outStart);
    *enc->out++ = ASYNC_FLAG;
    enc->state = ASYNC_ENC_IDLE;
    return static_cast<uint32_t>(enc->out - enc->outStart);
}
