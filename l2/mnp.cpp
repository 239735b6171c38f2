// MNP link helpers: frame check, start-stop framing, LR negotiation, frame
// fields and builders, the data-phase T401.
#include "l2/mnp.h"

#include "sys/base/crc16.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <iterator>

uint16_t mnp_crc(const uint8_t* octets, size_t length, uint16_t initial) {
    return Crc16Arc::update(initial, octets, length);
}

// A result can be passed back as `initial` to carry on with more octets, as long as the split does
// not part a DLE from the octet after it. Over 10 10 41 10 03 the sum covers 10 41 03, just what
// the deframer stores for that frame.
uint16_t mnp_crc_unstuffed(const uint8_t* octets, size_t length, uint16_t initial) {
    uint16_t crc = initial;
    for (size_t i = 0; i < length; ++i) {
        if (octets[i] == MNP_DLE) {
            // A DLE with nothing after it adds nothing to the sum, and the next read stays inside
            // the buffer.
            if (++i == length) break;
        }
        crc = Crc16Arc::step(crc, octets[i]);
    }
    return crc;
}

size_t mnp_async_frame(const uint8_t* frame, size_t n, uint8_t* out, size_t capacity) {
    // The exact size is worked out first, so nothing is written to `out` when it does not fit. The
    // frame 10 41 needs 3 + 2 + 4 octets and one more for its DLE, 10 in all.
    size_t need = 3 + n + 4;
    for (size_t i = 0; i < n; ++i) need += frame[i] == MNP_DLE;
    if (need > capacity) return 0;
    size_t o = 0;
    out[o++] = MNP_SYN;
    out[o++] = MNP_DLE;
    out[o++] = MNP_STX;
    const size_t body = o;
    for (size_t i = 0; i < n; ++i) {
        out[o++] = frame[i];
        if (frame[i] == MNP_DLE) out[o++] = MNP_DLE;
    }
    out[o++] = MNP_DLE;
    out[o++] = MNP_ETX;
    // The range runs from the first octet after the STX through the closing DLE ETX. That DLE is
    // skipped in the sum and the ETX counted, which matches the receiver, where the stored ETX is
    // summed with the frame.
    uint16_t crc = mnp_crc_unstuffed(out + body, o - body, 0);
    // The check octets are not stuffed: a 0x10 among them goes out once, because the deframer
    // takes the two octets after the ETX by position.
    out[o++] = uint8_t(crc);
    out[o++] = uint8_t(crc >> 8);
    return o;
}

// ---- deframer -------------------------------------------------------------------------------

namespace {

// mnp_deframer_busy tests for a state of 3 or more, so kData must stay at 3 with the later states
// above it and the three hunting states below.
enum : uint8_t { kWaitSyn, kWaitDle, kWaitStx, kData, kAfterDle, kCrcLow, kCrcHigh };

// On false the frame has been given up and the state is already kWaitSyn, so the caller must not
// set another one afterwards. The limit includes the ETX, which leaves 299 octets for the frame
// itself.
bool store(MnpDeframer* d, uint8_t octet) {
    if (d->length >= kMnpMaxFrame) {
        ++d->overflows;
        d->state = kWaitSyn;
        return false;
    }
    d->frame[d->length++] = octet;
    return true;
}

} // namespace

// The bad_crc and overflows counters are not touched, so they run on across resets.
void mnp_deframer_reset(MnpDeframer* d) {
    d->state = kWaitSyn;
    d->length = 0;
    d->crc_low = 0;
}

// A nonzero result can come only with the second check octet. The frame then lies in d->frame
// until the data of the next one overwrites it, so it has to be used before more octets are fed
// in.
uint16_t mnp_deframe(MnpDeframer* d, uint8_t octet) {
    switch (d->state) {
    case kWaitSyn:
        if (octet == MNP_SYN) d->state = kWaitDle;
        return 0;
    case kWaitDle:
        // A repeated SYN keeps this state, so SYN SYN DLE STX opens a frame as well.
        if (octet == MNP_DLE) d->state = kWaitStx;
        else if (octet != MNP_SYN) d->state = kWaitSyn;
        return 0;
    case kWaitStx:
        if (octet == MNP_STX) {
            d->length = 0;
            d->state = kData;
        } else {
            // In SYN DLE SYN the last SYN may begin the real frame, so it counts as that frame's
            // first character.
            d->state = octet == MNP_SYN ? kWaitDle : kWaitSyn;
        }
        return 0;
    case kData:
        if (octet == MNP_DLE) d->state = kAfterDle;
        else store(d, octet);
        return 0;
    case kAfterDle:
        // This comes before store, which sets kWaitSyn when the frame is too long; the other way
        // round the overflow would be undone and the data state resumed.
        d->state = kData;
        // The octet after a DLE is stored whatever it is: a second DLE is the data octet 0x10, and
        // an ETX goes in because the check covers it.
        if (!store(d, octet)) return 0;
        if (octet == MNP_ETX) d->state = kCrcLow;
        return 0;
    case kCrcLow:
        d->crc_low = octet;
        d->state = kCrcHigh;
        return 0;
    default: {
        // This is the kCrcHigh state. Good or bad, the frame ends here and the hunt for a SYN
        // starts again.
        d->state = kWaitSyn;
        uint16_t received = uint16_t(d->crc_low | octet << 8);
        if (mnp_crc(d->frame, d->length, 0) != received) {
            ++d->bad_crc;
            return 0;
        }
        return uint16_t(d->length - 1); // without the ETX; 0 for an empty frame
    }
    }
}

// ---- LR ---------------------------------------------------------------------------------------

bool mnp_lr_parse(const uint8_t* f, uint16_t n, MnpOffers* local, MnpNegotiated* out) {
    // The test of n comes first because f[0] and f[2] can be read only with three octets present.
    // The LI does not count itself, so a whole frame has LI + 1 octets; octets beyond that are
    // ignored.
    if (n < 3 || f[0] <= 3 || f[2] != 2 || f[0] + 1 > n) {
        dbgMaintEntry("MNP - LR refused, length:%d, LI:%d", int(n), n ? int(f[0]) : -1);
        return false;
    }
    const uint16_t li = f[0];
    // The values gather in this zeroed copy and reach *out only when the whole LR is accepted, so
    // a refusal leaves *out as it was. Without a compression parameter the value stays 0.
    MnpNegotiated neg{};
    bool haveMode = false, haveK = false, haveN401 = false, haveOpt = false;
    // The LI is also the index of the last octet, so p < li leaves room for a type and a length. A
    // single octet left over at the end is passed over without an error.
    for (uint16_t p = 3; p < li;) {
        // A parameter is type, length and value, all within the LI.
        if (p + 1 + f[p + 1] > li) {
            dbgMaintEntry("MNP - LR parameter 0x%02x beyond LI:%d - NO MNP possible!", int(f[p]), int(li));
            return false;
        }
        const uint8_t type = f[p], len = f[p + 1];
        const uint8_t* v = f + p + 2;
        // Moving on before the switch lets ignored and unknown types be stepped over by their own
        // length: from 3, a parameter of length 6 leads to 11.
        p = uint16_t(p + 2 + len);
        switch (type) {
        case 1:
            dbgMaintEntry("MNP - constant parameter 2 found - ignore it");
            break;
        case 2:
            dbgMaintEntry("MNP - framing mode parameter found");
            if (len != 1) {
                dbgMaintEntry("MNP - framing mode length invalid (1!=%d) - NO MNP possible!", int(len));
                return false;
            }
            // The lower mode wins: 3 on this side and 2 from the peer settle on 2, start-stop
            // framing.
            neg.mode = std::min(local->mode, v[0]);
            neg.octet_framing = neg.mode > 2;
            haveMode = true;
            break;
        case 3:
            dbgMaintEntry("MNP - maximum number of outstanding LT frames, K parameter found");
            if (len != 1) {
                dbgMaintEntry("MNP - maximum number of outstanding LT frames, K length invalid (1!=%d) - NO MNP "
                              "possible!",
                              int(len));
                return false;
            }
            neg.k = std::min(local->k, v[0]);
            // The range is tested on the lower of the two values. A peer's 40 against our 8 passes
            // as 8, while a peer's 0 refuses the link.
            if (neg.k < 1 || neg.k > 31) {
                dbgMaintEntry("MNP - maximum number of outstanding LT frames, K value invalid (%d) - NO MNP "
                              "possible!",
                              int(neg.k));
                return false;
            }
            haveK = true;
            break;
        case 4:
            dbgMaintEntry("MNP - maximum information field length, N401 parameter found");
            if (len != 2) {
                dbgMaintEntry("MNP - maximum information field length, N401 length invalid (2!=%d) - NO MNP "
                              "possible!",
                              int(len));
                return false;
            }
            // The low octet comes first, so 00 01 is 256. The range test below applies to the
            // settled value: a peer's 1000 against our 256 gives 256, but a peer's 32 refuses the
            // link.
            neg.remote_n401 = uint16_t(v[0] | v[1] << 8);
            neg.n401 = std::min(neg.remote_n401, local->n401);
            if (neg.n401 < 64 || neg.n401 > 256) {
                dbgMaintEntry("MNP -  maximum information field length, N401 value invalid (%d) - NO MNP possible!",
                              int(neg.n401));
                return false;
            }
            haveN401 = true;
            break;
        case 8:
            dbgMaintEntry("MNP - data phase optimization parameter found");
            if (len == 1) {
                // A bit holds only when both sides set it: 3 here and 1 from the peer leave 1,
                // growth without the fixed-field headers.
                neg.optimisation = uint8_t(local->optimisation & v[0]);
                dbgMaintEntry("MNP - data phase optimization parameter:0x%02x", int(neg.optimisation));
                haveOpt = true;
            } else {
                dbgMaintEntry("MNP - data phase optimization length invalid (1!=%d) - ignore it!", int(len));
                // Unlike mode, K and N401, a wrong length is not fatal here. The parameter counts
                // as absent, even if a good one came before it.
                neg.optimisation = 0;
                haveOpt = false;
            }
            break;
        case 9:
            dbgMaintEntry("MNP - Compression parameter found");
            if (len != 1) {
                dbgMaintEntry("MNP - Compressions parameter, length invalid (1!=%d) - NO MNP possible!", int(len));
                return false;
            }
            if (!local->compression_allowed) {
                dbgMaintEntry("MNP - Compression locally not supported");
                neg.compression = 0;
            } else {
                // The mask drops bit 1 and bits 5 to 7, so a peer's 2 leaves 0 and no compression,
                // while a 3 leaves 1.
                neg.compression = uint8_t(v[0] & 0x1D);
                if (neg.compression) {
                    dbgMaintEntry("MNP - Compressions parameter accepted");
                    local->compression = 1;
                } else {
                    dbgMaintEntry("MNP - Compressions parameter not compliant, local:0x%02x, remote:0x%02x",
                                  int(local->compression), int(v[0]));
                }
            }
            break;
        case 14:
            dbgMaintEntry("MNP - V42.bis compression not supported");
            if (len == 4) dbgMaintEntry("MNP - V42.bis compression - ignored");
            else dbgMaintEntry("MNP - V42.bis compression length invalid(4!=%d) - ignored", int(len));
            break;
        default:
            dbgMaintEntry("MNP - Unknown Parameter found(0x%02x) - ignore", int(type));
            break;
        }
    }
    if (!haveMode || !haveK || !haveN401) {
        dbgMaintEntry("MNP - mandatory parameter missing - NO MNP possible!");
        return false;
    }
    dbgMaintEntry("MNP - negotitated parameters: mode:0x%02x, k:0x%02x, N401:%02x", int(neg.mode), int(neg.k),
                  int(neg.n401));
    if (!haveOpt) {
        neg.optimisation = 0;
        dbgMaintEntry("MNP - data phase optimization parameter not avaialable, set to:0x%02x", 0);
    }
    *out = neg;
    return true;
}

// The fixed part takes 21 octets and each of the two optional parameters adds 3, so `out` needs
// kMnpLrMax octets when both are present.
uint16_t mnp_lr_build(uint8_t* out, uint8_t mode, uint8_t k, uint16_t n401, uint8_t optimisation,
                      bool with_compression, uint8_t compression) {
    uint16_t o = 1;
    out[o++] = MNP_LR;
    out[o++] = 2;
    static constexpr uint8_t kConstant[] = {1, 6, 1, 0, 0, 0, 0, 255};
    for (uint8_t c : kConstant) out[o++] = c;
    out[o++] = 2;
    out[o++] = 1;
    out[o++] = mode;
    out[o++] = 3;
    out[o++] = 1;
    out[o++] = k;
    out[o++] = 4;
    out[o++] = 2;
    out[o++] = uint8_t(n401);
    out[o++] = uint8_t(n401 >> 8);
    // A value of 0 is left out, since mnp_lr_parse takes a missing parameter as 0 too.
    if (optimisation) {
        out[o++] = 8;
        out[o++] = 1;
        out[o++] = optimisation;
    }
    if (with_compression) {
        out[o++] = 9;
        out[o++] = 1;
        out[o++] = compression;
    }
    // The LI is filled in last because it depends on the optional parameters. It leaves itself
    // out: an LR of 27 octets carries 26.
    out[0] = uint8_t(o - 1);
    return o;
}

// ---- frames -----------------------------------------------------------------------------------

bool mnp_frame_fields(const uint8_t* f, uint16_t n, bool fixed_field, MnpFrame* out) {
    *out = MnpFrame{};
    // Both f[0] and f[1] are read below, hence the least of two octets. *out is cleared
    // beforehand, so fields the type does not carry are 0.
    if (n < 2 || f[0] + 1 > n) return false;
    const uint8_t li = f[0];
    out->li = li;
    out->type = f[1];
    // The least LI each type needs for the octets read from it.
    switch (f[1]) {
    case MNP_LR:
        return li > 3;
    case MNP_LD:
        if (li < 4) return false;
        out->reason = f[4];
        // An LD that stops after its reason is still accepted, with a user reason of 0.
        out->user_reason = li >= 7 ? f[7] : 0;
        return true;
    case MNP_LT:
        if (li < (fixed_field ? 2 : 4)) return false;
        out->ns = fixed_field ? f[2] : f[4];
        // The pointer leads into the caller's buffer and lives only as long as that does. The LI
        // does not cover the data: with LI 4 and n 105 the data is the 100 octets from f[5] on.
        out->data = f + li + 1;
        out->data_length = uint16_t(n - li - 1);
        return true;
    case MNP_LA:
        // The form of an LA is told by its LI, not by `fixed_field`: 7 means the form with
        // parameters, and any other LI of 3 or more is read as fixed fields.
        if (li == 7) {
            out->nr = f[4];
            out->credit = f[7];
            return true;
        }
        if (li < 3) return false;
        out->nr = f[2];
        out->credit = f[3];
        return true;
    case MNP_LN:
        if (li < 7) return false;
        out->seq = f[4];
        out->attention = f[7];
        return true;
    case MNP_LNA:
        if (li < 4) return false;
        out->seq = f[4];
        return true;
    default:
        // Other types pass with only the type and LI set, so the type must be looked at before any
        // other field.
        return true;
    }
}

uint16_t mnp_build_lt(uint8_t* out, bool fixed_field, uint8_t ns) {
    if (fixed_field) {
        out[0] = 2;
        out[1] = MNP_LT;
        out[2] = ns;
        return 3;
    }
    // Here the number is a parameter of type 1 and length 1, which puts it at octet 4, where
    // mnp_frame_fields looks for it without fixed fields.
    const uint8_t lt[] = {4, MNP_LT, 1, 1, ns};
    std::copy(std::begin(lt), std::end(lt), out);
    return sizeof lt;
}

uint16_t mnp_build_la(uint8_t* out, bool fixed_field, uint8_t nr, uint8_t credit) {
    if (fixed_field) {
        const uint8_t la[] = {3, MNP_LA, nr, credit};
        std::copy(std::begin(la), std::end(la), out);
        return sizeof la;
    }
    // Two parameters of one octet each put nr at octet 4 and the credit at octet 7. At 8 octets
    // this fills kMnpHeaderMax.
    const uint8_t la[] = {7, MNP_LA, 1, 1, nr, 2, 1, credit};
    std::copy(std::begin(la), std::end(la), out);
    return sizeof la;
}

uint16_t mnp_build_ln(uint8_t* out, uint8_t seq, uint8_t type) {
    const uint8_t ln[] = {7, MNP_LN, 1, 1, seq, 2, 1, type};
    std::copy(std::begin(ln), std::end(ln), out);
    return sizeof ln;
}

uint16_t mnp_build_lna(uint8_t* out, uint8_t seq) {
    const uint8_t lna[] = {4, MNP_LNA, 1, 1, seq};
    std::copy(std::begin(lna), std::end(lna), out);
    return sizeof lna;
}

uint16_t mnp_build_ld(uint8_t* out, uint8_t reason, uint8_t user_reason) {
    const uint8_t ld[] = {7, MNP_LD, 1, 1, reason, 2, 1, user_reason};
    std::copy(std::begin(ld), std::end(ld), out);
    return sizeof ld;
}

// ---- timers -----------------------------------------------------------------------------------

uint16_t mnp_speed_code(uint32_t speed) {
    static constexpr uint32_t kSpeeds[] = {
        300,   1200,  2400,  4800,  9600,  12000, 14400, 16800, 19200, 21600, 24000, 26400, 28000, 28800, 29333,
        30667, 31200, 32000, 33333, 33600, 34000, 34667, 36000, 37333, 38000, 38667, 40000, 41333, 42000, 42667,
        44000, 45333, 46000, 46667, 48000, 49333, 50000, 50667, 52000, 53333, 54000, 54667, 56000};
    for (uint32_t s : kSpeeds)
        if (s == speed) return uint16_t(speed / 100);
    // The result is never 0, which mnp_host_t401 relies on when it divides by it.
    return 12;
}

uint16_t mnp_host_t401(const MnpNegotiated& neg, uint32_t tx_speed, uint16_t roundtrip) {
    const bool fixed = neg.optimisation & MNP_OPT_FIXED_FIELD;
    // With growth agreed an LT may hold 256 octets whatever N401 was settled, so the timer has to
    // allow for that.
    const uint32_t n = (neg.optimisation & MNP_OPT_GROWTH) ? 256 : neg.n401;
    const uint32_t a = neg.octet_framing ? 0 : 3;
    const uint32_t h = fixed ? 7 : 9;
    const uint32_t b = fixed ? 0 : 8;
    const uint32_t f = neg.octet_framing ? 16 : 22;
    const uint32_t w = neg.octet_framing ? 8 : 10;
    // Bits divided by speed / 100 give units of 10 ms. With octet framing, both optimisations, k 8
    // and 28800 bit/s this is ((256 + 0 + 7) * 8 + 0 + 16) * 8 / 288 = 58, before the round trip
    // is added.
    const uint32_t t = ((n + a + h) * neg.k + b + f) * w / mnp_speed_code(tx_speed) + roundtrip;
    // A slow link with a large window and a long round trip can pass 16 bits, so the sum is capped
    // instead of wrapping to a short timeout.
    return uint16_t(std::min<uint32_t>(t, 0xFFFF));
}
