// Framing of the data path in port modes RNA and BTX.
#include "portdriver/framing.h"

#include "portdriver/at.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "sys/base/crc16.h"

#include <cstring>

namespace {

// Indexed by rnaState in rnaRecv's trace, so the order has to follow the RNA_ state values.
const char* const kRnaNames[] = {"unknown", "PPP_SYNC", "PPP_ASYNC", "RAS_SYNC", "RAS_ASYNC", "detect"};

// XON, XOFF and the two PPP framing bytes, plus XON and XOFF with the top bit set, are escaped
// whatever the negotiated map says.
bool alwaysEscaped(uint8_t c) {
    return c == 0x11 || c == 0x13 || c == 0x7D || c == 0x7E || c == 0x91 || c == 0x93;
}

// Bit c of the map stands for control character c. The range test comes first because the map has
// 32 bits and a larger shift would be undefined.
bool accmHas(uint32_t accm, uint8_t c) {
    return c < 0x20 && ((accm >> c) & 1);
}

// Looks at the high byte of the protocol field, after FF 03 if that is present. FF 03 C0 21 passes
// on its C0, while a frame starting with 21 does not and skips option handling.
bool pppProtocolByte(const uint8_t* f, uint32_t len) {
    uint32_t at = len >= 2 && f[0] == 0xFF && f[1] == 0x03 ? 2 : 0;
    return len > at && (f[at] == 0x80 || f[at] == 0xC0 || f[at] == 0xC2);
}

bool isLcpWithHeader(const uint8_t* f, uint32_t len) {
    return len >= 4 && f[0] == 0xFF && f[1] == 0x03 && f[2] == 0xC0 && f[3] == 0x21;
}

// The IPCP packet offset (after FF 03 80 21 or 80 21), or 0 when not IPCP.
uint32_t ipcpAt(const uint8_t* f, uint32_t len) {
    if (len >= 4 && f[0] == 0xFF && f[1] == 0x03 && f[2] == 0x80 && f[3] == 0x21) return 4;
    if (len >= 2 && f[0] == 0x80 && f[1] == 0x21) return 2;
    return 0;
}

// Result of findOption. Offset 0 can mean absent because an option lies behind at least the
// protocol field and the packet header.
struct Option {
    uint32_t at; // offset of the option in the frame, 0 when absent
    uint32_t value;
    bool bad;
};

// Scans the options of a configure packet at `pkt` for option `type`, which
// must be `need` bytes long (`exact`) or at least that long.
Option findOption(const uint8_t* f, uint32_t pkt, uint32_t end, uint8_t type, uint32_t need, bool exact) {
    // Options start four bytes into the packet, after code, identifier and the two length bytes.
    // Reading the value takes six bytes of the option, so callers must pass a need of at least 6.
    Option o{0, 0, false};
    for (uint32_t i = pkt + 4; i + 2 <= end;) {
        uint8_t t = f[i];
        uint8_t l = f[i + 1];
        // A length below 2 cannot cover the option's own two header bytes, and 0 would keep the
        // loop on the same spot for ever. An option reaching past the packet also ends the scan.
        if (l < 2 || i + l > end) break;
        if (t == type) {
            if (l < need) {
                o.bad = true;
                return o;
            }
            o.at = i;
            o.value = uint32_t(f[i + 2]) << 24 | uint32_t(f[i + 3]) << 16 | uint32_t(f[i + 4]) << 8 | f[i + 5];
            // With exact set, an overlong option is reported as bad although its offset and value
            // are filled in, so callers have to look at bad first.
            if (exact && l != need) o.bad = true;
            return o;
        }
        i += l;
    }
    return o;
}

void putLength(uint8_t* f, uint32_t pkt, uint32_t v) {
    f[pkt + 2] = uint8_t(v >> 8);
    f[pkt + 3] = uint8_t(v);
}

// The length is kept in one byte, and the callers compare len with kPppSaveSize before they get
// here.
void save(PppSide& s, const uint8_t* f, uint32_t len) {
    std::memcpy(s.saved, f, len);
    s.savedLength = uint8_t(len);
}

// The frame without the option at optAt, rebuilt in the rebuild buffer with
// the frame left as it is. A frame too long for that buffer (a Nak from the
// application can be as long as the decoder's buffer) loses the option where
// it lies: it only shrinks.
uint32_t withoutOption(PppTrack* t, uint8_t** frame, uint32_t len, uint32_t pkt, uint32_t optAt, uint32_t lcpLen) {
    uint8_t* f = *frame;
    uint8_t l = f[optAt + 1];
    uint8_t* to = len - l <= sizeof t->rebuild ? t->rebuild : f;
    if (to != f) std::memcpy(to, f, optAt);
    // When the option is removed in place, source and target overlap, so this has to be memmove.
    // With a 24-byte frame, lcpLen 20 and a 6-byte option, the result is 18 bytes with a packet
    // length of 14.
    std::memmove(to + optAt, f + optAt + l, len - optAt - l);
    putLength(to, pkt, lcpLen - l);
    *frame = to;
    return len - l;
}

// Answers with the requester's own saved packet, changing only its code to 2 (Ack). The requester
// thus gets back the identifier and options it sent, not those that were altered on the way.
uint32_t savedAsAck(PppTrack* t, uint8_t** frame, const PppSide& s, uint32_t pkt) {
    std::memcpy(t->rebuild, s.saved, s.savedLength);
    t->rebuild[pkt] = 2;
    *frame = t->rebuild;
    return s.savedLength;
}

} // namespace

// Most significant bit first, starting from 0. rnaRecv stores the result low byte first.
uint16_t rasCrc(const uint8_t* data, uint32_t length) {
    return Crc16Msb<0x1021>::update(0, data, length);
}

// Least significant bit first, starting from 0. btxWrite uses the same polynomial and start value
// directly, because it has to add the block's end byte after the data.
uint16_t btxCrc(const uint8_t* data, uint32_t length) {
    return Crc16<0xA001>::update(0, data, length);
}

// ---- detection -------------------------------------------------------------------------------

int isSyncLcp(const uint8_t* f, uint32_t len) {
    // Eight bytes are FF 03 C0 21 plus code, identifier and length, so the length field read below
    // is inside the frame.
    if (len < 8 || !isLcpWithHeader(f, len) || f[4] > 13) return 0;
    uint32_t lcpLen = uint32_t(f[6]) << 8 | f[7];
    // The packet length does not count the four bytes in front of it: a packet of 20 needs a frame
    // of at least 24. Longer frames are accepted, as padding may follow.
    return lcpLen + 4 <= len ? 1 : 0;
}

// Returns 1 for a recognised LCP start, 0 for none and -1 for a chunk of one to five bytes that
// starts with a flag but is too short to decide. Both callers test only for non-zero, so -1 counts
// as PPP.
int isAsyncPpp(const uint8_t* d, uint32_t len) {
    // Three spellings of flag, FF 03 C0 21: both header bytes escaped (DF ^ 20 = FF, 23 ^ 20 =
    // 03), only the 03 escaped, or neither.
    static const uint8_t s1[] = {0x7E, 0x7D, 0xDF, 0x7D, 0x23, 0xC0, 0x21};
    static const uint8_t s2[] = {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21};
    static const uint8_t s3[] = {0x7E, 0xFF, 0x03, 0xC0, 0x21};
    struct {
        const uint8_t* s;
        uint32_t n;
    } starts[] = {{s1, 7}, {s2, 6}, {s3, 5}};
    for (auto& s : starts)
        if (len > s.n && std::memcmp(d, s.s, s.n) == 0) return 1;
    if (len >= 1 && len <= 5 && d[0] == 0x7E) return -1;
    return 0;
}

int isRasAsync(const uint8_t* d, uint32_t len) {
    if (len < 10 || d[0] != 0x16 || (d[1] != 1 && d[1] != 2)) return 0;
    // Seven bytes surround the payload: 16, type, two length bytes, the closing 03 and two
    // checksum bytes. A 20-byte payload makes exactly 27 bytes with the 03 at offset 24, so the
    // whole frame must come in one piece.
    if (len != (uint32_t(d[2]) << 8 | d[3]) + 7u) return 0;
    if (d[4] != 0xF0 || (d[5] != 0xF0 && d[5] != 0xF1)) return 0;
    return d[len - 3] == 0x03 ? 1 : 0;
}

// ---- asynchronous framing ------------------------------------------------------------------------

uint32_t Implode(PppDecoder* d, uint32_t accm) {
    // The decoder keeps its state between calls, so a frame may be spread over several inputs.
    // Phase 0 is between frames, 1 inside one, 2 after an escape byte, and 3 discards up to the
    // next flag. Only when done is set is the return value a frame length; otherwise it is the
    // count collected so far.
    d->done = 0;
    while (d->inLength) {
        uint8_t c = *d->in++;
        --d->inLength;
        switch (d->phase) {
        case 3:
            if (c == 0x7E) {
                d->phase = 0;
                d->outPos = 0;
            }
            continue;
        case 0:
            // Repeated flags between frames are fill. The closing flag of one frame also leads
            // here, so it can serve as the opening flag of the next.
            if (c == 0x7E) continue;
            d->phase = 1;
            d->outPos = 0;
            [[fallthrough]];
        case 1:
            if (c == 0x7E) {
                // Two bytes are the frame check sequence, so anything below four holds less than
                // two bytes of content and is dropped.
                if (d->outPos < 4) {
                    PT(17, "Implode: garbled");
                    d->phase = 0;
                    d->outPos = 0;
                    continue;
                }
                d->phase = 0;
                d->done = 1;
                // The two check bytes are in the output buffer but are not counted in the returned
                // length. Input after the flag stays in d->in for the next call.
                uint32_t n = d->outPos - 2;
                d->outPos = 0;
                return n;
            }
            if (c == 0x7D) {
                d->phase = 2;
                continue;
            }
            // A sender using this map would have escaped the character, so one that arrives bare
            // was inserted on the line and is left out of the frame.
            if (accmHas(accm, c)) continue;
            break;
        case 2:
            // An escape directly followed by a flag is PPP's way of aborting a frame.
            if (c == 0x7E) {
                PT(17, "Implode: broken");
                d->phase = 0;
                d->outPos = 0;
                continue;
            }
            // An inserted control character does not use up the escape: the phase stays 2 and the
            // next byte is the escaped one.
            if (accmHas(accm, c)) continue;
            c ^= 0x20;
            d->phase = 1;
            break;
        default: d->phase = 3; continue;
        }
        if (d->outPos >= d->outSize) {
            PT(17, "Implode: overrun");
            // The rest of an oversized frame must be skipped up to its flag, or its tail would be
            // taken for a new frame.
            d->phase = 3;
            d->outPos = 0;
            continue;
        }
        d->out[d->outPos++] = c;
    }
    return d->outPos;
}

namespace {

// Writes one byte, escaped if needed: 11 becomes 7D 31. On false nothing has been written, so the
// caller can offer the same byte again once there is room.
bool escapeByte(PppEncoder* e, uint8_t c, uint32_t accm) {
    if (alwaysEscaped(c) || accmHas(accm, c)) {
        if (e->outSize - e->outPos < 2) return false;
        e->out[e->outPos++] = 0x7D;
        e->out[e->outPos++] = uint8_t(c ^ 0x20);
    } else {
        if (e->outSize - e->outPos < 2) return false;
        e->out[e->outPos++] = c;
    }
    return true;
}

} // namespace

// Copies data bytes with their escapes while two bytes of room remain.
static void pppEscape(PppEncoder* e, uint32_t accm) {
    // The input advances only after the byte was stored, so a byte refused for lack of room is the
    // first one tried on the next call.
    while (e->inLength && escapeByte(e, *e->in, accm)) {
        ++e->in;
        --e->inLength;
    }
}

// Can be continued with more output room: phase 0 writes the opening flag, 1 the data, 2 the check
// sequence and closing flag. The return value is the total in the buffer, and the frame is
// complete only when phase is 0 again.
uint32_t pppAsyncFrame(PppEncoder* e, uint32_t accm) {
    if (e->phase == 0) {
        if (e->outSize - e->outPos < 2) return e->outPos;
        // Computed before any data is copied because pppEscape moves e->in forward. It covers the
        // unescaped bytes, and PPP sends its complement low byte first.
        uint16_t fcs = uint16_t(~Fcs16::update(0xFFFF, e->in, e->inLength));
        e->fcs[0] = uint8_t(fcs);
        e->fcs[1] = uint8_t(fcs >> 8);
        e->fcsIndex = 0;
        e->out[e->outPos++] = 0x7E;
        e->phase = 1;
    }
    if (e->phase == 1) {
        pppEscape(e, accm);
        if (e->inLength) return e->outPos;
        e->phase = 2;
    }
    while (e->fcsIndex < 2 && escapeByte(e, e->fcs[e->fcsIndex], accm)) ++e->fcsIndex;
    if (e->fcsIndex < 2 || e->outPos >= e->outSize) return e->outPos;
    e->out[e->outPos++] = 0x7E;
    e->phase = 0;
    return e->outPos;
}

// ---- option tracking -------------------------------------------------------------------------

void pppTrackInit(PppTrack* t, uint8_t options) {
    *t = PppTrack{};
    // Flag 0x10 on the application's side empties its IPCP requests, and 0x02 takes the ACCM
    // option out of its LCP requests. Options 0 gives 0x02; options 0x48 gives 0x10.
    t->app.flags = uint8_t(((options & 0x08) ? 0x10 : 0) | ((options & 0x40) ? 0 : 0x02));
    // Flag 0x01 adds an ACCM option to network requests that come without one.
    t->net.flags = uint8_t((options & 0x20) ? 0 : 0x01);
    // Until an Ack settles the map, every control character towards the application is escaped.
    t->net.accm = t->net.defaultAccm = 0xFFFFFFFF;
}

// Direction '>' is from the application to the network, '<' the other way. The result is the new
// frame length, 0 when the frame is to be dropped, and *frame may afterwards point into the
// track's rebuild buffer. A changed request is saved so that its Ack can be turned back into what
// the requester sent.
uint32_t pppLcp(PppTrack* t, uint8_t** frame, uint32_t len, char dir) {
    uint8_t* f = *frame;
    if (len < 8 || !isLcpWithHeader(f, len)) return len;
    uint8_t code = f[4];
    uint32_t lcpLen = uint32_t(f[6]) << 8 | f[7];
    // Codes 1 to 4 are the configure packets, the ones that carry options. The length test keeps
    // the option scan inside the frame.
    if (code < 1 || code > 4 || lcpLen < 4 || lcpLen + 4 > len) return len;
    static const char* const kCodes[] = {"", "REQ", "ACK", "NAK", "REJ"};
    Option o = findOption(f, 4, 4 + lcpLen, 2, 6, true);
    if (o.bad) return len;
    bool has = o.at != 0;
    if (has)
        PT(17, "%c pppLcp %s: ACCM=%lx", dir, kCodes[code], static_cast<unsigned long>(o.value));
    else
        PT(17, "%c pppLcp %s: ACCM=none", dir, kCodes[code]);
    if (code == 1) {
        PppSide& s = dir == '>' ? t->app : t->net;
        // A new request replaces the previous one, so an Ack still to come must not be rewritten
        // from the old state.
        s.pending = 0;
        if (has && (s.flags & 0x2)) {
            if (len > kPppSaveSize) {
                PT(17, "%c pppLcp REQ: can't del ACCM", dir);
                return len;
            }
            save(s, f, len);
            uint32_t n = withoutOption(t, frame, len, 4, o.at, lcpLen);
            PT(17, "%c pppLcp REQ: ACCM=none (del)", dir);
            // Pending 2 means an option was removed, 1 that one was added. The answer branch below
            // uses it to undo the change.
            s.pending = 2;
            s.savedAccm = o.value;
            return n;
        }
        if (!has && (s.flags & 0x1)) {
            // The frame grows by the six bytes of the option, and the result still has to fit in
            // kPppSaveSize.
            if (len > kPppSaveSize - 6) {
                PT(17, "%c pppLcp REQ: can't add ACCM", dir);
                return len;
            }
            save(s, f, len);
            // Offers the map from an earlier Nak if there was one, otherwise 0, which asks for no
            // control characters to be escaped.
            uint32_t v = s.remembered ? s.savedAccm : 0;
            // The option ends the packet; padding after it stays behind it.
            uint32_t end = 4 + lcpLen;
            std::memcpy(t->rebuild, f, end);
            uint8_t opt[6] = {2, 6, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
            std::memcpy(t->rebuild + end, opt, 6);
            std::memcpy(t->rebuild + end + 6, f + end, len - end);
            putLength(t->rebuild, 4, lcpLen + 6);
            *frame = t->rebuild;
            PT(17, "%c pppLcp REQ: ACCM=%lx (add)", dir, static_cast<unsigned long>(v));
            s.pending = 1;
            return len + 6;
        }
        return len;
    }
    // An answer belongs to the request of the opposite side: one sent by the application concerns
    // what the network asked for.
    PppSide& s = dir == '>' ? t->net : t->app;
    char label = dir == '>' ? 'R' : 'T';
    // The application side's pending and remembered bytes also carry the
    // IPCP state: they are LCP's only while the saved request is an LCP one.
    // An answer never turns into an Ack of another protocol's request.
    const bool own = isLcpWithHeader(s.saved, s.savedLength);
    uint8_t pending = own ? s.pending : 0;
    if (own) s.pending = 0;
    if (code == 2) {
        if (own) s.remembered = 0;
        if (pending == 0) {
            s.accm = has ? o.value : s.defaultAccm;
            PT(17, "%c pppLcp ACK: %cxACCM=%lx %s", dir, label, static_cast<unsigned long>(s.accm), has ? "(ack)" : "(def)");
            return len;
        }
        // An Ack to a request whose ACCM was removed cannot contain the option, so the value the
        // requester had asked for is put into effect.
        s.accm = has ? o.value : pending == 2 ? s.savedAccm : s.defaultAccm;
        PT(17, "%c pppLcp ACK: %cxACCM=%lx %s", dir, label, static_cast<unsigned long>(s.accm),
           has ? "(add)" : pending == 2 ? "(del)" : "(def)");
        return savedAsAck(t, frame, s, 4);
    }
    if (code == 3) {
        // Only a Nak of an option added here needs handling. Any other concerns the requester's
        // own options and passes through.
        if (!has || pending != 1) return len;
        // Four header bytes plus the six of the ACCM option: nothing would be left after removing
        // it, so the Nak is dropped. Setting the flags to 2 also ends the adding for later
        // requests.
        if (lcpLen == 4 + 6) {
            PT(17, "%c pppLcp NAK: discard", dir);
            s.flags = 0x2;
            return 0;
        }
        // The requester never sent this option, so it is cut from the Ack's counterpart here, and
        // the wanted map is kept for the next request, where it is added again.
        s.savedAccm = o.value;
        s.remembered = 1;
        PT(17, "%c pppLcp NAK: change", dir);
        return withoutOption(t, frame, len, 4, o.at, lcpLen);
    }
    // After a Reject no ACCM is added any more, and one that the side sends itself is removed.
    if (has) s.flags = 0x2;
    return len;
}

// Returns the new length and may redirect *frame, like pppLcp. Depending on flag 0x10, the
// application's request is sent on without options, and its Ack is then replaced by the saved
// request marked as acknowledged.
uint32_t pppIpcp(PppTrack* t, uint8_t** frame, uint32_t len, char dir) {
    uint8_t* f = *frame;
    uint32_t pkt = ipcpAt(f, len);
    if (!pkt || len < pkt + 4) return len;
    uint8_t code = f[pkt];
    uint32_t ipLen = uint32_t(f[pkt + 2]) << 8 | f[pkt + 3];
    if (code < 1 || code > 4 || ipLen < 4 || pkt + ipLen > len) return len;
    // Only requests from the application and answers from the network are followed; the other
    // direction passes unchanged.
    if ((code == 1) != (dir == '>')) return len;
    // The address options are at least 6 bytes; IP-Addresses (1) carries two.
    Option o = findOption(f, pkt, pkt + ipLen, 3, 6, false);
    if (!o.at && !o.bad) o = findOption(f, pkt, pkt + ipLen, 1, 6, false);
    uint32_t addr = o.at && !o.bad ? o.value : 0;
    static const char* const kCodes[] = {"", "REQ", "ACK", "NAK", "REJ"};
    if (addr)
        PT(17, "%c pppIpcp %s: ADDR=%lx", dir, kCodes[code], static_cast<unsigned long>(addr));
    else
        PT(17, "%c pppIpcp %s: ADDR=none", dir, kCodes[code]);
    PppSide& s = t->app;
    // The bytes are IPCP's only while the saved request is an IPCP one (an
    // LCP request of the application may be waiting for its Ack).
    const bool own = ipcpAt(s.saved, s.savedLength) != 0;
    uint8_t pending = own ? s.pending : 0;
    uint8_t remembered = own ? s.remembered : 0;
    if (own) {
        s.pending = 0;
        s.remembered = 0;
    }
    if (code == 1) {
        // A request with address 0 or none is passed on as it stands and not saved.
        if (!addr) return len;
        if (len > kPppSaveSize) {
            PT(17, "> pppIpcp REQ: can't save req");
            return len;
        }
        save(s, f, len);
        if (!(s.flags & 0x10) && !remembered) {
            s.pending = 1;
            return len;
        }
        // The request goes out with its header only, under the same identifier: 80 21 01 05 00 0A
        // and an address option becomes 80 21 01 05 00 04, six bytes in all.
        s.pending = 2;
        std::memcpy(t->rebuild, f, pkt);
        t->rebuild[pkt] = 1;
        t->rebuild[pkt + 1] = f[pkt + 1];
        putLength(t->rebuild, pkt, 4);
        *frame = t->rebuild;
        PT(17, "> pppIpcp REQ: nul req");
        return pkt + 4;
    }
    // Once the network has refused a request, flag 0x10 no longer empties the following ones.
    if (code == 3 || code == 4) s.flags &= uint8_t(~0x10);
    if (code == 2 && pending == 2) {
        PT(17, "< pppIpcp ACK: nul rep");
        // The code goes into the saved request where its own packet starts:
        // the Ack may carry address and control when the request did not, or
        // the other way round.
        uint32_t at = ipcpAt(s.saved, s.savedLength);
        return savedAsAck(t, frame, s, at ? at : pkt);
    }
    // A Reject as long as the saved request means the whole of it came back. The next request is
    // then emptied even without flag 0x10.
    if (code == 4 && pending == 1 && addr && len == s.savedLength) s.remembered = 1;
    return len;
}

// ---- RNA -------------------------------------------------------------------------------------

int rnaInit(PortContext* p) {
    pppTrackInit(&p->fr.track, p->fr.rnaOptions);
    return 1;
}

namespace {

uint32_t encode(PortContext* p, const uint8_t* frame, uint32_t len, uint32_t accm, uint8_t* out, uint32_t size) {
    // The encoder lives only for this call, so the frame must fit in one go. A phase other than 0
    // means the output was too small, and the partial frame is given up.
    PppEncoder e{};
    e.in = frame;
    e.inLength = len;
    e.out = out;
    e.outSize = size;
    uint32_t n = pppAsyncFrame(&e, accm);
    if (e.phase != 0) {
        PT(1, "[%s] <<recv>> PPP_SYNC - cnv err", p->name);
        return 0;
    }
    return n;
}

} // namespace

// Converts a network message for the application. When it converts, *msg points to out; otherwise
// *msg is left alone and the original length returned. A result of 0 means nothing to deliver.
uint32_t rnaRecv(PortContext* p, const uint8_t** msg, uint32_t length, uint8_t* out, uint32_t size) {
    FramingState& fr = p->fr;
    const uint8_t* m = *msg;
    if (fr.rnaState == RNA_DETECT) {
        if (isSyncLcp(m, length)) {
            PT(18, "[%s] <<recv>> PPP_SYNC", p->name);
            fr.rnaState = RNA_PPP_SYNC;
        } else if (length >= 3 && m[0] == 0xF0 && (m[1] == 0xF0 || m[1] == 0xF1)) {
            PT(18, "[%s] <<recv>> RAS_SYNC", p->name);
            fr.rnaState = RNA_RAS_SYNC;
        } else {
            int ppp = isAsyncPpp(m, length);
            // Data that is already in asynchronous framing needs no conversion, so these states
            // hand messages through from here on.
            fr.rnaState = ppp ? RNA_PPP_ASYNC : isRasAsync(m, length) ? RNA_RAS_ASYNC : RNA_UNKNOWN;
            PT(18, "[%s] <<recv>> %s", p->name,
               fr.rnaState == RNA_UNKNOWN ? "unknown framing" : kRnaNames[fr.rnaState]);
            return length;
        }
    }
    if (fr.rnaState == RNA_PPP_SYNC) {
        uint32_t accm = fr.track.net.accm;
        uint8_t copy[kPppSaveSize + 8];
        uint8_t* f = const_cast<uint8_t*>(m);
        uint32_t n = length;
        if (length > 5 && pppProtocolByte(m, length)) {
            // Option handling works on a copy: the channel's buffer stays as it is.
            // A frame too long for the copy is handled where it lies, as long as
            // that only reads it: a request that long is never rewritten (it is
            // logged as such and clears its side's pending action), an Ack or a
            // Reject is at most replaced by a saved request, and IPCP from the
            // network is never rewritten in place. Only a Nak could lose an
            // option where it lies, so a long one passes untouched.
            if (length <= sizeof copy) {
                std::memcpy(copy, m, length);
                f = copy;
            }
            if (isLcpWithHeader(f, n)) {
                if (!(fr.rnaOptions & 0x80) && (f == copy || f[4] != 3)) n = pppLcp(&fr.track, &f, n, '<');
                // LCP goes out with all control characters escaped, because a negotiated map may
                // not be in effect at the other end while LCP is still running.
                accm = 0xFFFFFFFF;
            } else if (ipcpAt(f, n) && !(fr.rnaOptions & 0x04)) {
                n = pppIpcp(&fr.track, &f, n, '<');
            }
            if (!n) return 0;
        }
        uint32_t got = encode(p, f, n, accm, out, size);
        *msg = out;
        return got;
    }
    if (fr.rnaState == RNA_RAS_SYNC) {
        if (length >= 3 && m[0] == 0xF0 && (m[1] == 0xF0 || m[1] == 0xF1) && length + 7 <= size && length <= 0xFFFF) {
            out[0] = 0x16;
            out[1] = 0x02;
            out[2] = uint8_t(length >> 8);
            out[3] = uint8_t(length);
            std::memcpy(out + 4, m, length);
            out[4 + length] = 0x03;
            // The checksum covers type, length field, payload and the closing 03, which is length
            // + 4 bytes from out + 1; the leading 16 is left out.
            uint16_t crc = rasCrc(out + 1, length + 4);
            out[5 + length] = uint8_t(crc);
            out[6 + length] = uint8_t(crc >> 8);
            *msg = out;
            return length + 7;
        }
        PT(1, "[%s] <<recv>> RAS_SYNC - bad frame", p->name);
    }
    return length;
}

// Takes at most one frame from the application's data and moves *cursor and *length past what was
// used, so the caller repeats while input is left. A null *frame means none is ready. A returned
// frame can lie in the decode or rebuild buffer and must be used before the next call.
void rnaWrite(PortContext* p, const uint8_t** cursor, uint32_t* length, const uint8_t** frame, uint32_t* frameLength) {
    FramingState& fr = p->fr;
    const uint8_t* d = *cursor;
    uint32_t len = *length;
    *frame = nullptr;
    *frameLength = 0;
    // Asynchronous framing from the application selects the synchronous state, since it is
    // unpacked here before it goes to the network. rnaRecv makes the opposite choice for the same
    // bytes.
    if (fr.rnaState == RNA_DETECT)
        fr.rnaState = isAsyncPpp(d, len) ? RNA_PPP_SYNC : isRasAsync(d, len) ? RNA_RAS_SYNC : RNA_UNKNOWN;
    if (fr.rnaState == RNA_PPP_SYNC) {
        PppDecoder& dec = fr.decoder;
        if (p->firstWrite) {
            dec = PppDecoder{};
            // Starts by discarding, so that decoding begins at a flag and not in the middle of a
            // frame.
            dec.phase = 3;
            dec.out = fr.decodeBuffer;
            dec.outSize = sizeof fr.decodeBuffer;
        }
        dec.in = d;
        dec.inLength = len;
        uint32_t n = Implode(&dec, 0);
        *cursor = dec.in;
        *length = dec.inLength;
        // The part decoded so far stays in decodeBuffer, and the next write continues it.
        if (!dec.done) return;
        uint8_t* f = fr.decodeBuffer;
        if (n > 5 && pppProtocolByte(f, n)) {
            if (isLcpWithHeader(f, n)) {
                if (!(fr.rnaOptions & 0x80)) n = pppLcp(&fr.track, &f, n, '>');
            } else if (ipcpAt(f, n) && !(fr.rnaOptions & 0x04)) {
                n = pppIpcp(&fr.track, &f, n, '>');
            }
        }
        *frame = f;
        *frameLength = n;
        return;
    }
    *cursor += len;
    *length = 0;
    if (fr.rnaState == RNA_RAS_SYNC) {
        if (isRasAsync(d, len)) {
            *frame = d + 4;
            *frameLength = len - 7;
        } else {
            PT(1, "[%s] Write: RAS_SYNC - bad frame", p->name);
        }
        return;
    }
    *frame = d;
    *frameLength = len;
}

// ---- BTX -------------------------------------------------------------------------------------

int btxInit(PortContext* p) {
    p->fr.btxPhase = 0;
    p->fr.btxAck = 0;
    p->fr.pageLength = 0;
    p->fr.pageSent = 0;
    p->fr.holdLength = 0;
    p->fr.pageSize = kFrameMax;
    return 1;
}

// Phase 0 passes data straight on, 1 collects the parts of a page, 2 drops the rest of an
// oversized page, and 3 waits while btxWrite delivers the page. Header 1 is plain data, 260 a page
// part with more to follow, 4 the last part.
uint32_t btxRecv(PortContext* p, const uint8_t* msg, uint32_t length, uint8_t* out) {
    FramingState& fr = p->fr;
    if (length <= 2) {
        PT(1, "[%s] <<recv>> btx, no data", p->name);
        return 0;
    }
    uint16_t hdr = uint16_t(msg[0] | msg[1] << 8);
    const uint8_t* data = msg + 2;
    uint32_t n = length - 2;
    if (hdr != 1 && hdr != 260 && hdr != 4) {
        PT(1, "[%s] <<recv>> btx, bad hdr %x", p->name, hdr);
        hdr = 1;
    }
    bool part = hdr != 1;
    auto plain = [&]() -> uint32_t {
        std::memcpy(out, data, n);
        static const uint8_t kEnd[4] = {0x1F, 0x42, 0x41, 0x11};
        // Data ending in this sequence gets one extra 04, so out needs room for one byte more than
        // the data.
        if (n >= 4 && std::memcmp(data + n - 4, kEnd, 4) == 0) out[n++] = 0x04;
        return n;
    };
    switch (fr.btxPhase) {
    case 0:
        if (!part) return plain();
        fr.btxPhase = 1;
        fr.pageLength = 0;
        fr.pageSent = 0;
        fr.holdLength = 0;
        [[fallthrough]];
    case 1:
        if (!part) {
            PT(1, "[%s] <<recv> btx, unexp. (push)", p->name);
            fr.btxPhase = 0;
            return plain();
        }
        if (fr.pageLength + n > kFrameMax) {
            PT(1, "[%s] <<recv>> btx, page overrun", p->name);
            // If this was the last part nothing remains to be dropped, and phase 2 would wrongly
            // swallow the next page.
            fr.btxPhase = hdr == 260 ? 2 : 0;
            return 0;
        }
        std::memcpy(fr.page + fr.pageLength, data, n);
        fr.pageLength = uint16_t(fr.pageLength + n);
        if (hdr == 4) {
            fr.btxPhase = 3;
            fr.btxAck = 0;
            // Offers the finished page to the application. Its answer reaches btxWrite, which
            // sends the first block on 10 30.
            static const uint8_t kOffer[3] = {0x04, 0x10, 0x05};
            RxEnq(p, kOffer, 3);
        }
        return 0;
    case 2:
        if (!part) {
            fr.btxPhase = 0;
            return plain();
        }
        if (hdr == 4) fr.btxPhase = 0;
        return 0;
    case 3:
        if (part) {
            PT(1, "[%s] <<recv>> btx - unexp. (pop)", p->name);
        } else if (fr.holdLength + n <= sizeof fr.hold) {
            std::memcpy(fr.hold + fr.holdLength, data, n);
            fr.holdLength = uint16_t(fr.holdLength + n);
        } else {
            PT(1, "[%s] <<recv>> btx, hold overrun", p->name);
        }
        return 0;
    default: return 0;
    }
}

int btxWrite(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* out) {
    FramingState& fr = p->fr;
    if (fr.btxPhase == 0) {
        for (uint32_t at = 0; at < length;) {
            // With the two header bytes a message is at most 128 bytes: 300 bytes go out as 126,
            // 126 and 48.
            uint32_t n = length - at < 126 ? length - at : 126;
            out[0] = 1;
            out[1] = 0;
            std::memcpy(out + 2, data + at, n);
            if (portXmit(p, out, n + 2, kDataN) != n + 2) break;
            at += n;
        }
        return 0;
    }
    if (fr.btxPhase != 3) {
        if (fr.btxPhase == 1 || fr.btxPhase == 2) PT(1, "[%s] Write: btx, unexp. (push)", p->name);
        return 0;
    }
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t c = data[i];
        bool ok;
        if (fr.btxAck % 2 == 0) {
            ok = c == 0x10;
            if (ok) ++fr.btxAck;
        } else {
            // An even btxAck expects 10, an odd one the digit, which alternates between 30 and 31:
            // values 1, 3 and 5 want 30, 31 and 30. The digit must also be the last byte of the
            // write.
            ok = c == uint8_t('0' + (fr.btxAck / 2) % 2) && i == length - 1;
            if (ok) ++fr.btxAck;
        }
        if (!ok) {
            PT(1, "[%s] Write: btx, bad ack (pop)", p->name);
            static const uint8_t kNak[2] = {0x10, 0x04};
            RxEnq(p, kNak, 2);
            // Back to an even count, so a repeated acknowledgement is expected with the same
            // digit.
            if (fr.btxAck % 2) --fr.btxAck;
            return 0;
        }
        if (fr.btxAck % 2) continue;
        // A valid acknowledgement: the next block, or the end of the page.
        if (fr.pageLength == 0) {
            fr.btxPhase = 0;
            uint8_t eot = 0x04;
            RxEnq(p, &eot, 1);
            if (fr.holdLength) RxEnq(p, fr.hold, fr.holdLength);
            fr.holdLength = 0;
            return 0;
        }
        uint8_t* block = out;
        uint32_t o = 0;
        block[o++] = 0x10;
        block[o++] = 0x02;
        uint32_t take = fr.pageLength - fr.pageSent;
        if (take > 256) take = 256;
        const uint8_t* src = fr.page + fr.pageSent;
        for (uint32_t k = 0; k < take; ++k) {
            block[o++] = src[k];
            // A 10 in the data is doubled so it cannot be read as the start of the end mark. A
            // full block can thus take 518 bytes of out.
            if (src[k] == 0x10) block[o++] = 0x10;
        }
        fr.pageSent = uint16_t(fr.pageSent + take);
        bool last = fr.pageSent >= fr.pageLength;
        uint8_t endByte = last ? 0x03 : 0x17;
        block[o++] = 0x10;
        block[o++] = endByte;
        // The checksum is taken over the data before doubling plus the end byte, without the 10
        // bytes of the framing.
        uint16_t crc = Crc16<0xA001>::update(0, src, take);
        crc = Crc16<0xA001>::step(crc, endByte);
        block[o++] = uint8_t(crc);
        block[o++] = uint8_t(crc >> 8);
        RxEnq(p, block, o);
        if (last) {
            fr.pageLength = 0;
            fr.pageSent = 0;
        }
    }
    return 0;
}
