// PPP negotiation parsing of the filter layer.
#include "ppp/ppp_parse.h"

#include "ppp/ppp_if.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace {

// Filters one PPP frame per call for a line, in either direction. pppSendFilter and pppRecvFilter
// take the adapter lock and call runFilter, which steps over the FF 03 address bytes and lets
// pppDispatch choose a protocol row and its handler. Handlers return a verdict, record options in
// the line's local and remote blocks, edit the ACCM, and leave compression or callback results in
// PppFilterResult. Replies are matched to requests seen earlier, so a block needs
// pppResetOptionBlock first and frames must arrive in order. The remaining functions mask secrets
// in dumps, render BAP options and group lines into bundles.
uint16_t rd16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint32_t rd32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
void wr16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void wr32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// Copies at most `max` characters of a counted byte string as a NUL-terminated text.
void copyText(char* dst, size_t max, const uint8_t* src, size_t length) {
    size_t n = std::min(length, max);
    size_t i = 0;
    for (; i < n && src[i]; ++i)
        dst[i] = static_cast<char>(src[i]);
    // The terminator can land at index max, so the destination needs max + 1 bytes. A zero byte
    // inside the source ends the text early.
    dst[i] = 0;
}

// Built on runFilter's stack for one frame. For a received frame req is line->remote and other is
// line->local; for a sent one they swap. A request is therefore recorded in req, while a reply is
// tested against and recorded in other, the block of the side whose request it answers.
struct Ctx {
    PppLine* line;
    bool received;         // the frame came from the peer
    PppOptionBlock* req;   // the sender's block
    PppOptionBlock* other; // the receiver's block
    pktDesc* block;
    uint8_t* frame;
    uint32_t addrLen; // 2 when the frame carries 0xFF 0x03
    PppFilterResult* out;
    // Number of multilink headers opened so far. mlParse raises it around its nested dispatch and
    // refuses to go on once it exceeds 1, which bounds the recursion on a frame that nests
    // multilink headers.
    int depth;
};

int lineNo(const Ctx& c) {
    return c.line->lineIndex;
}
const char* dir(const Ctx& c) {
    return c.received ? "recv" : "send";
}

struct PppProtocolRow;
using Handler = uint32_t (*)(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);

struct PppProtocolRow {
    // The protocol field, left-aligned in 32 bits: 0xC021 is stored as 0xC0210000 and the one-byte
    // 0x3D as 0x3D000000. The bits below the field must be zero, because pppDispatch compares the
    // masked frame word with this whole value.
    uint32_t match;
    uint32_t protoLen;
    Handler handler;
    // Consulted by rowWithoutHandler alone. A row that has a handler leaves the choice of accepted
    // codes to that handler, so changing the mask there changes nothing.
    uint32_t codeMask;  // bit n-1: code n accepted
    bool optionHandler; // accepts options without recording
    const char* name;
};

uint32_t LCPparse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t papParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t spapParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t cbcpParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t bacpParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t bapParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t chapParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t ccpParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);
uint32_t mlParse(Ctx& c, const PppProtocolRow& row, uint8_t* pkt, uint32_t len);

// Sets bits from-1 to to-1, so codes(1, 7) gives 0x7F and codes(14, 15) gives 0x6000. Both bounds
// must lie within 1 to 32 to fit the mask.
constexpr uint32_t codes(int from, int to) {
    uint32_t m = 0;
    for (int i = from; i <= to; ++i)
        m |= 1u << (i - 1);
    return m;
}

// pppDispatch takes the first matching row. kProtocolLeads is computed from this table at compile
// time, so a new row is picked up by the quick test without a second edit. Multilink has two rows
// because its protocol field may arrive in full (00 3D) or compressed to one byte (3D).
constexpr PppProtocolRow PppProtocolTable[] = {
    {0xC0210000, 2, LCPparse, codes(1, 13), false, "LCP"},
    {0xC0230000, 2, papParse, codes(1, 3), false, "PAP"},
    {0xC0250000, 2, nullptr, codes(1, 7), false, "LQR"},
    {0xC0270000, 2, spapParse, codes(1, 16), false, "SPAP"},
    {0xC0290000, 2, cbcpParse, codes(1, 3), false, "CBCP"},
    {0xC02B0000, 2, bacpParse, codes(1, 7), false, "BACP"},
    {0xC02D0000, 2, bapParse, codes(1, 8), false, "BAP"},
    {0xC2230000, 2, chapParse, codes(1, 4), false, "CHAP"},
    {0x80210000, 2, nullptr, codes(1, 7), true, "IPCP"},
    {0x802B0000, 2, nullptr, codes(1, 7), true, "IPXCP"},
    {0x803D0000, 2, nullptr, 0, false, "MLCP"},
    {0x803F0000, 2, nullptr, codes(1, 7), true, "NBFCP"},
    {0x80FB0000, 2, ccpParse, codes(1, 7) | codes(14, 15), false, "CCP"},
    {0x80FD0000, 2, ccpParse, codes(1, 7) | codes(14, 15), false, "CCP"},
    {0x003D0000, 2, mlParse, 0, false, "MLPPP"},
    {0x3D000000, 1, mlParse, 0, false, "MLPPP"},
};

uint32_t rowMask(const PppProtocolRow& r) {
    return r.protoLen == 1 ? 0xFF000000u : 0xFFFF0000u;
}
uint32_t rowProtocol(const PppProtocolRow& r) {
    return r.protoLen == 1 ? r.match >> 24 : r.match >> 16;
}

uint32_t pppDispatch(Ctx& c, uint8_t* p, uint32_t len);

// ---- sequence checks -----------------------------------------------------------------
enum class Tag { REQ, ACK, NAK, REJ, RESP };
const char* tagName(Tag t) {
    switch (t) {
    case Tag::REQ:
        return "REQ";
    case Tag::ACK:
        return "ACK";
    case Tag::NAK:
        return "NAK";
    case Tag::REJ:
        return "REJ";
    default:
        return "RESP";
    }
}

// Compares an identifier with the last request recorded in sb and moves its phase along. A frame
// that does not fit is dropped only when it was received and the block's discard flag is set;
// otherwise it is logged and passed, so frames sent by the local engine are never dropped here.
uint32_t seqTest(Ctx& c, PppSubBlock& sb, Tag tag, int id) {
    const char* t = tagName(tag);
    // -1 means that no request is outstanding. It cannot collide with a real identifier, which is
    // one byte from 0 to 255.
    if (sb.lastId == -1) {
        if (c.received && sb.discard) {
            DBG_E("Line %d ==> %s: recv %s %ld - silently discarded", lineNo(c), sb.name, t, (long)id);
            return PPP_DROP;
        }
        DBG_E("Line %d ==> %s: %s %s %ld in IDLE state", lineNo(c), sb.name, dir(c), t, (long)id);
        return PPP_PASS;
    }
    // Example: request 5 is on record and ACK 5 arrives, so the phase goes up. A second ACK 5 then
    // finds the phase no longer below up and is treated as a duplicate. A RESP with the right
    // identifier passes without changing the phase, because the exchange still awaits its result.
    if (id == sb.lastId) {
        if (sb.phase < PPP_PHASE_UP) {
            switch (tag) {
            case Tag::REQ:
                sb.phase = PPP_PHASE_REQUEST;
                break;
            case Tag::ACK:
                sb.phase = PPP_PHASE_UP;
                break;
            case Tag::NAK:
            case Tag::REJ:
                // The refused request is finished. Forgetting its identifier lets the next
                // request, which normally carries a new one, start over without being measured
                // against the old one.
                sb.phase = PPP_PHASE_NONE;
                sb.lastId = -1;
                break;
            default:
                break;
            }
            return PPP_PASS;
        }
        if (c.received && sb.discard) {
            DBG_E("Line %d ==> %s: recv %s %ld - silently discarded", lineNo(c), sb.name, t, (long)id);
            return PPP_DROP;
        }
        DBG_E("Line %d ==> %s: %s %s %ld after layer up", lineNo(c), sb.name, dir(c), t, (long)id);
        return PPP_PASS;
    }
    if (c.received && sb.discard) {
        DBG_E("Line %d ==> %s: %s %ld silently discarded", lineNo(c), sb.name, t, (long)id);
        return PPP_DROP;
    }
    DBG_E("Line %d ==> %s: %s %s %ld - last REQ %ld", lineNo(c), sb.name, dir(c), t, (long)id,
          (long)sb.lastId);
    return PPP_PASS;
}

// A request is tested against the previous request of its own side, then becomes the last request.
// A request with a new identifier after layer up starts a renegotiation: it is
// not out of sequence, and its replies are followed as those of the first one
// were (otherwise every later reply would count as a duplicate of the old
// negotiation and be dropped, and the link could never renegotiate).
uint32_t seqRequest(Ctx& c, PppSubBlock& sb, int id) {
    // Example: request 5 was acknowledged and request 6 comes in. The phase falls back to request
    // and 6 becomes the last identifier, so ACK 6 raises the layer again. A repeated request 5
    // does not take this branch and goes through seqTest as a duplicate.
    if (sb.lastId != -1 && id != sb.lastId && sb.phase == PPP_PHASE_UP) {
        DBG_E("Line %d ==> %s: %s %s %ld - last REQ %ld", lineNo(c), sb.name, dir(c), tagName(Tag::REQ),
              (long)id, (long)sb.lastId);
        sb.phase = PPP_PHASE_REQUEST;
        sb.lastId = id;
        return PPP_PASS;
    }
    // A dropped request still becomes the last one: its retransmissions
    // (with the same identifier) are then in sequence and pass.
    const uint32_t v = sb.lastId != -1 ? seqTest(c, sb, Tag::REQ, id) : PPP_PASS;
    sb.lastId = id;
    return v == PPP_DROP ? PPP_DROP : PPP_PASS;
}

// Length of a control packet from its header: the field must lie within the
// packet; the result bounds every later read.
bool packetLength(const uint8_t* pkt, uint32_t len, uint32_t* plen) {
    if (len < 4) return false;
    uint32_t field = rd16(pkt + 2);
    // Padding behind the packet is allowed: with 14 bytes present a field of 10 yields 10, whereas
    // 3 or 15 is refused. The lower bound of 4 is the header itself and keeps a caller's plen - 4
    // from wrapping.
    if (field < 4 || field > len) return false;
    *plen = field;
    return true;
}

// ---- LCP ------------------------------------------------------------------------------
// Validates an option list; false (corrupt) on a length byte below 2 or beyond the packet.
bool checkOptions(Ctx& c, const uint8_t* opt, uint32_t len) {
    uint32_t i = 0;
    // i never passes len, because each length is checked against len - i before it is added; the
    // unsigned difference therefore cannot wrap. A single leftover byte ends the loop and is not
    // treated as corruption.
    while (len - i >= 2) {
        uint32_t olen = opt[i + 1];
        if (olen < 2) {
            DBG_F("PPP - Line %d ==> illegal option length %d !!", lineNo(c), static_cast<int>(olen));
            return false;
        }
        if (olen > len - i) {
            DBG_F("PPP - Line %d ==> packet truncated, missing %d bytes !!", lineNo(c),
                  static_cast<int>(olen - (len - i)));
            return false;
        }
        i += olen;
    }
    return true;
}

void recordAuth(Ctx& c, PppOptionBlock* b, const uint8_t* o, uint32_t olen) {
    // Type, length and a two-byte protocol number are the least this option can hold; a shorter
    // one would make rd16 read into whatever follows it.
    if (olen < 4) return;
    uint32_t proto = rd16(o + 2);
    switch (proto) {
    case 0xC023:
        b->authFlags |= PPP_AUTH_PAP;
        break;
    case 0xC027:
        b->authFlags |= PPP_AUTH_SPAP;
        break;
    case 0xC223:
        // The fifth byte of the option, the CHAP algorithm, is merged into the same flag word as
        // the protocol bit. An option of four bytes carries none and contributes 0.
        b->authFlags |= PPP_AUTH_CHAP | (olen >= 5 ? o[4] : 0);
        break;
    case 0xC227:
        DBG_L("PPP - Line %d ==> EAP MD5-challenge", lineNo(c));
        DBG_B(o, olen);
        break;
    default:
        DBG_F("PPP - Line %d ==> unsupported Auth-Protocol 0x%04lX", lineNo(c), (unsigned long)proto);
        break;
    }
}

// Operations outside the list yield 0 and leave the flags as they were. A value added here must
// also go into kLcpCallbackFlags, or clearLcpOptions would carry it over from one request to the
// next.
constexpr uint32_t callbackOperationFlag(uint8_t op) {
    switch (op) {
    case 0:
        return 0x1;
    case 1:
        return 0x2;
    case 2:
        return 0x8;
    case 4:
        return 0x10;
    case 6:
        return 0x40;
    default:
        return 0;
    }
}

// The callback flags that LCP option 13 sets (the others are CBCP's).
constexpr uint32_t kLcpCallbackFlags = 0x1 | 0x2 | 0x8 | 0x10 | 0x40;

// Records LCP options (already checked) into block b by its reply flag.
void recordLcpOptions(Ctx& c, PppOptionBlock* b, const uint8_t* opt, uint32_t len) {
    // Set by LCPparse while it records a Nak or Reject: the options listed are then those the
    // other side refused, and most of them go back to a default. For a request or an Ack it is 0
    // and the values are taken as they stand.
    bool reply = b->replyFlag != 0;
    uint32_t i = 0;
    // There is no length check in this loop. It relies on checkOptions having accepted the same
    // bytes; a length of 0 would keep it from advancing and an overlong one would wrap len - i.
    while (len - i >= 2) {
        const uint8_t* o = opt + i;
        uint32_t olen = o[1];
        i += olen;
        switch (o[0]) {
        case 1:
            // A Naked or Rejected MRU is the default until a request names
            // another (an engine asks for the default by leaving the option
            // out); 0 would make the layers below skip the link parameters.
            if (olen == 4) b->mru = reply ? 1500 : rd16(o + 2);
            break;
        case 2:
            if (olen == 6) b->accm = reply ? 0xFFFFFFFF : rd32(o + 2);
            break;
        case 3:
            if (reply) b->authFlags = 0;
            recordAuth(c, b, o, olen);
            break;
        case 4:
            if (olen >= 4 && rd16(o + 2) == 0xC025) {
                if (reply)
                    b->lcpFlags &= ~PPP_LCP_LQR;
                else
                    b->lcpFlags |= PPP_LCP_LQR;
            }
            break;
        case 5:
            if (olen == 6) b->magic = reply ? 0 : rd32(o + 2);
            break;
        case 7:
            if (reply)
                b->lcpFlags &= ~PPP_LCP_PFC;
            else
                b->lcpFlags |= PPP_LCP_PFC;
            break;
        case 8:
            if (reply)
                b->lcpFlags &= ~PPP_LCP_ACFC;
            else
                b->lcpFlags |= PPP_LCP_ACFC;
            break;
        // From a request or an Ack the low three bits of the value go into bits 8 to 10 of
        // lcpFlags, so a value of 3 sets 0x300.
        case 9:
            if (reply)
                b->lcpFlags = 0;
            else if (olen == 3)
                b->lcpFlags |= static_cast<uint32_t>(o[2] & 7) << 8;
            break;
        case 10:
            if (olen == 3) b->padding = reply ? 0 : o[2];
            break;
        case 13:
            if (reply) {
                b->callbackFlags = 0;
            } else if (olen >= 3) {
                b->callbackFlags |= callbackOperationFlag(o[2]);
                // The callback text starts behind type, length and operation. With an option
                // length of 3 nothing is left, and copyText stores an empty string.
                copyText(b->callbackAddress, PPP_NAME_MAX, o + 3, olen - 3);
            }
            break;
        case 15:
            if (reply)
                b->lcpFlags &= ~PPP_LCP_COMPOUND;
            else
                b->lcpFlags |= PPP_LCP_COMPOUND;
            break;
        case 17:
            if (olen == 4) b->mrru = reply ? 1500 : rd16(o + 2);
            break;
        case 18:
            if (reply)
                b->mlFlags &= ~1u;
            else
                b->mlFlags |= 1u;
            break;
        case 19:
            if (reply) {
                b->mlFlags = 0;
            } else if (olen >= 3) {
                // The endpoint class becomes one bit in the second byte of mlFlags, class 3 for
                // instance giving 0x800. pppDetectMultilink tests 0xFF00 to learn whether a side
                // named an endpoint at all. A class above 5 sets no bit, although its address is
                // still stored.
                if (o[2] <= 5) b->mlFlags |= 0x100u << o[2];
                // An address longer than the array is cut, and endpointLength holds the stored
                // size, so later comparisons stay within the array.
                uint32_t n = std::min<uint32_t>(olen - 3, PPP_ENDPOINT_MAX);
                std::memcpy(b->endpoint, o + 3, n);
                b->endpointLength = static_cast<uint8_t>(n);
            }
            break;
        default:
            break;
        }
    }
}

// A Configure-Request names every option its sender wants; what it leaves
// out is back at its default. So the LCP options of the requesting side start
// afresh with each request (a renegotiation that drops compression or the
// MRU must not keep the old values); the acknowledged mark stays.
void clearLcpOptions(PppOptionBlock* b) {
    b->lcpFlags &= PPP_LCP_ACKED;
    b->mru = 1500;
    // This resets only the value carried in the options. requestedAccm and presentAccm are left
    // alone: LCPparse writes presentAccm into the very request that caused this reset, and needs
    // requestedAccm when the reply goes out.
    b->accm = 0;
    b->authFlags = 0;
    b->magic = 0;
    b->padding = 0;
    b->callbackFlags &= ~kLcpCallbackFlags;
    b->mrru = 0;
    b->mlFlags = 0;
    // The old endpoint bytes stay in the array but no longer count, since pppDetectMultilink
    // compares endpointLength bytes at most.
    b->endpointLength = 0;
}

// Offset of the first option of a type within [0, len), or -1.
int findOption(const uint8_t* opt, uint32_t len, uint8_t type, uint8_t olenWanted) {
    uint32_t i = 0;
    while (len - i >= 2) {
        uint32_t olen = opt[i + 1];
        // A broken list ends the search as if the option were absent, so the caller leaves the
        // frame alone instead of editing at a doubtful position.
        if (olen < 2 || olen > len - i) return -1;
        // An olenWanted of 0 accepts any length. The ACCM callers pass 6, so that the four value
        // bytes at offset 2 are certain to exist. The result counts from opt, which is why callers
        // holding the packet add 4 for its header.
        if (opt[i] == type && (olenWanted == 0 || olen == olenWanted)) return static_cast<int>(i);
        i += olen;
    }
    return -1;
}

// Removes the 6-byte ACCM option of a received LCP packet; true when one was there.
bool removeAccm(Ctx& c, uint8_t* pkt, uint32_t len) {
    int at = findOption(pkt + 4, len - 4, 2, 6);
    if (at < 0) return false;
    uint8_t* o = pkt + 4 + at;
    uint8_t* frameEnd = c.frame + c.block->dataLen;
    // Everything up to the end of the frame moves down, not merely the rest of the packet, so
    // bytes behind the packet stay attached. The packet's own length field is lowered just below,
    // but block->dataLen still has its old value here; pppRecvFilter takes off the 6 bytes when it
    // sees PPP_SHORTENED.
    std::memmove(o, o + 6, static_cast<size_t>(frameEnd - (o + 6)));
    wr16(pkt + 2, rd16(pkt + 2) - 6);
    c.out->verdict = PPP_SHORTENED;
    return true;
}

// Overwrites the four value bytes of an ACCM option in place, so the frame keeps its length.
// Without a 6-byte option of type 2 the packet is left unchanged.
void setAccm(uint8_t* pkt, uint32_t len, uint32_t value) {
    int at = findOption(pkt + 4, len - 4, 2, 6);
    if (at >= 0) wr32(pkt + 4 + at + 2, value);
}

// The local engine's Configure-Request on a call that is not ISDN data: the
// peer must get an ACCM, so a copy with one goes out instead.
uint32_t patchLocalRequest(Ctx& c, const uint8_t* pkt, uint32_t len) {
    PppLine* line = c.line;
    // A line owns a single substitute buffer. While an upper block is held back, the previous
    // substitute is still in use below, and writing to it would alter a frame that is being sent.
    if (line->held) {
        DBG_F("Line %d ==> LCP request not patched, substitute busy", lineNo(c));
        return PPP_PASS;
    }
    uint32_t accm = line->local.requestedAccm;
    int at = findOption(pkt + 4, len - 4, 2, 6);
    int insertAt = -1;
    if (at < 0) {
        uint32_t i = 0;
        // Finds the first option with a type above 2, which keeps the ACCM in ascending type
        // order. With an MRU option (4 bytes) followed by a magic number, insertAt becomes 4. The
        // steps trust the length bytes, since LCPparse ran checkOptions on this packet before
        // calling.
        while (len - 4 - i >= 2) {
            if (pkt[4 + i] > 2) {
                insertAt = static_cast<int>(i);
                break;
            }
            i += pkt[4 + i + 1];
        }
    }
    // An existing option is overwritten at the same size, so the packet grows only for an
    // insertion. A 14-byte request with one inserted option becomes 20 bytes, and 24 with the
    // address and protocol bytes in front.
    uint32_t newLen = len + (insertAt >= 0 ? 6 : 0);
    if (newLen + 4 > PPP_SUBSTITUTE_SIZE) {
        // Nothing may be written beyond the substitute: the request goes out as it is.
        DBG_F("Line %d ==> LCP request of %ld bytes too long to patch", lineNo(c), (long)len);
        return PPP_PASS;
    }
    // The copy carries the full address and protocol fields even if the engine's frame came
    // without FF 03, so its layout does not depend on how the original was framed.
    uint8_t* s = line->substituteData;
    s[0] = 0xFF;
    s[1] = 0x03;
    s[2] = 0xC0;
    s[3] = 0x21;
    uint8_t* sp = s + 4;
    if (at >= 0) {
        std::memcpy(sp, pkt, len);
        wr32(sp + 4 + at + 2, accm);
    } else if (insertAt >= 0) {
        std::memcpy(sp, pkt, 4 + insertAt);
        uint8_t* o = sp + 4 + insertAt;
        o[0] = 2;
        o[1] = 6;
        wr32(o + 2, accm);
        // The options behind the gap follow the new one: 4 + insertAt bytes, then 6, then len - 4
        // - insertAt add up to newLen, the size tested against the buffer above.
        std::memcpy(o + 6, pkt + 4 + insertAt, len - 4 - insertAt);
        wr16(sp + 2, newLen);
    } else {
        std::memcpy(sp, pkt, len);
    }
    line->substitute.status = ISDN_CAUSE_OK;
    line->substitute.bufSize = 100;
    line->substitute.dataLen = newLen + 4;
    line->substitute.data = s;
    line->substitute.next = nullptr;
    // The engine's block itself is not modified. This verdict tells the caller that the frame to
    // send is in line->substitute.
    return PPP_PATCHED;
}

// Only writes a log entry; no negotiated state changes. The rejected protocol number follows the
// four-byte header, so at least 6 bytes are needed. One-byte rows are left out of the search
// because the number here has two bytes.
void protocolReject(Ctx& c, const uint8_t* pkt, uint32_t len) {
    if (len < 6) return;
    uint32_t proto = rd16(pkt + 4);
    for (const auto& r : PppProtocolTable) {
        if (r.protoLen == 2 && rowProtocol(r) == proto) {
            DBG_F("Line %d ==> %s - protocol REJECTED", lineNo(c), r.name);
            return;
        }
    }
    DBG_F("Line %d ==> REJECT protocol 0x%04X", lineNo(c), proto);
}

uint32_t LCPparse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    // LCP is stricter than packetLength: the length field must equal the bytes present, so padding
    // behind the packet makes it corrupt. Later code can therefore use len as the end of the
    // options.
    if (len <= 3 || rd16(pkt + 2) != len) return PPP_CORRUPT;
    uint8_t code = pkt[0];
    int id = pkt[1];
    if (code < 1 || code > 15) return PPP_PASS_OTHER;
    PppLine* line = c.line;
    uint8_t* opt = pkt + 4;
    uint32_t olen = len - 4;
    switch (code) {
    case 1: {
        if (!checkOptions(c, opt, olen)) return PPP_CORRUPT;
        // The sequence test comes before recording, so a dropped request leaves the negotiated
        // options as they were. The option check comes even earlier, so a corrupt request does not
        // become the last one.
        if (seqRequest(c, c.req->lcp, id) == PPP_DROP) return PPP_DROP;
        c.req->replyFlag = 0;
        clearLcpOptions(c.req);
        recordLcpOptions(c, c.req, opt, olen);
        if (c.received) {
            // Hides the peer's real map from the engine. If the peer asks for 0x000A0000 while
            // presentAccm is still 0xFFFFFFFF, the engine reads 0xFFFFFFFF and the real value is
            // kept in remote.requestedAccm. It must be read before wr32 replaces it in the frame;
            // the engine's reply gets it back through setAccm.
            int at = findOption(opt, olen, 2, 6);
            if (at >= 0) {
                line->remote.requestedAccm = rd32(opt + at + 2);
                wr32(opt + at + 2, line->remote.presentAccm);
                line->local.requestedAccm = line->remote.requestedAccm;
            } else {
                // A peer that asks for no map wants the default one: every
                // control character escaped on the way to it. (The receive
                // map stays what was asked of the peer.)
                line->local.requestedAccm = 0xFFFFFFFF;
            }
            return PPP_PASS;
        }
        // The bearer decides whether the engine's own request is touched: on an ISDN data call it
        // goes out as the engine wrote it.
        if (line->bearer != ISDN_BC_DATA) return patchLocalRequest(c, pkt, len);
        return PPP_PASS;
    }
    case 2:
    case 3:
    case 4: {
        if (!checkOptions(c, opt, olen)) return PPP_CORRUPT;
        // A reply belongs to the request of the opposite side, hence c.other in this branch. An
        // Ack raises that side's phase, while a Nak or Reject makes it wait for a new request.
        Tag tag = code == 2 ? Tag::ACK : code == 3 ? Tag::NAK : Tag::REJ;
        if (seqTest(c, c.other->lcp, tag, id) == PPP_DROP) return PPP_DROP;
        // replyFlag is only a parameter for recordLcpOptions and is cleared again right after it.
        // An Ack repeats the accepted values, so it is recorded the same way as a request.
        c.other->replyFlag = code == 2 ? 0 : 1;
        recordLcpOptions(c, c.other, opt, olen);
        c.other->replyFlag = 0;
        if (code == 2) c.other->lcpFlags |= PPP_LCP_ACKED;
        // The map the peer suggests becomes the one that patchLocalRequest puts into the engine's
        // next request. It has to be read here, because removeAccm cuts the option out of the
        // frame further down.
        if (code == 3 && c.received) {
            int at = findOption(opt, olen, 2, 6);
            if (at >= 0) line->local.requestedAccm = rd32(opt + at + 2);
        }
        // The engine's Nak names the map it wants to see, so the peer's next request will be shown
        // to it with exactly that value. It must be taken before setAccm replaces it with the
        // peer's own value.
        if (code == 3 && !c.received) {
            int at = findOption(opt, olen, 2, 6);
            if (at >= 0) line->remote.presentAccm = rd32(opt + at + 2);
        }
        if (c.received) {
            // The engine gets replies without the ACCM option, whether it asked for one itself or
            // patchLocalRequest added it. Without the removal it could receive an answer to an
            // option that it never sent.
            removeAccm(c, pkt, len);
            return c.out->verdict == PPP_SHORTENED ? PPP_SHORTENED : PPP_PASS;
        }
        // Undoes the substitution made when the request came in. The engine answers the map it was
        // shown, but the peer must find its own value in the reply, or an Ack would not match the
        // request it sent.
        setAccm(pkt, len, line->remote.requestedAccm);
        return PPP_PASS;
    }
    case 7:
        DBG_F("Line %d ==> LCP - REJECT option 0x%02X / len %d", lineNo(c), len > 4 ? pkt[4] : 0,
              static_cast<int>(len));
        return PPP_PASS;
    case 8:
        protocolReject(c, pkt, len);
        return PPP_PASS;
    case 12:
        // Four bytes of magic number follow the header and the text starts at offset 8. A message
        // above 51 bytes, that is with more than 43 characters, updates the magic number but
        // leaves the earlier identification in place.
        if (len >= 8) {
            c.req->magic = rd32(pkt + 4);
            if (len <= 51) copyText(c.req->identification, PPP_IDENT_MAX, pkt + 8, len - 8);
        }
        return PPP_PASS;
    case 14:
        DBG_F("LCPparse:Line %d ==> CCP Reset (compression out of sync) - illegal frame", lineNo(c));
        return PPP_PASS_OTHER;
    case 15:
        DBG_F("LCPparse:Line %d ==> CCP Reset_Ack (compression out of sync) - illegal frame", lineNo(c));
        return PPP_PASS_OTHER;
    default:
        return PPP_PASS;
    }
}

// ---- authentication ----------------------------------------------------------------------
void authResult(Ctx& c, bool ok) {
    if (ok)
        DBG_L("Line %d ==> AUTH for user '%s' ok", lineNo(c), c.line->remote.userName);
    else
        DBG_L("Line %d ==> AUTH for user '%s' failed", lineNo(c), c.line->remote.userName);
}

uint32_t papParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    if (len < 4) return PPP_PASS_OTHER;
    uint8_t code = pkt[0];
    if (code < 1 || code > 3) return PPP_PASS_OTHER;
    if (code == 1) {
        // A name is taken from the peer's request alone. It ends up in remote.userName, which
        // authResult prints when the engine's answer is sent.
        if (!c.received) return PPP_PASS; // the engine's own request is not looked at
        uint32_t plen;
        if (len < 6 || !packetLength(pkt, len, &plen) || plen < 6) return PPP_CORRUPT;
        uint32_t idLen = pkt[4];
        // The name occupies offsets 5 to 4 + idLen. With a packet length of 12, an idLen of 7 just
        // fits and 8 is corrupt.
        if (5 + idLen > plen) return PPP_CORRUPT;
        // Applies only when no authentication flag is on record, so a method already noted from
        // LCP is not mixed with PAP.
        if (c.req->authFlags == 0) c.req->authFlags |= PPP_AUTH_PAP;
        copyText(c.req->userName, PPP_NAME_MAX, pkt + 5, idLen);
        return PPP_PASS;
    }
    // Codes 2 and 3 are the outcome. They count when the local engine sends them, since it is then
    // the side that checked the peer.
    if (!c.received) authResult(c, code == 2);
    return PPP_PASS;
}

uint32_t chapParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    if (len < 4) return PPP_PASS_OTHER;
    uint8_t code = pkt[0];
    int id = pkt[1];
    if (code < 1 || code > 4) return PPP_PASS_OTHER;
    switch (code) {
    case 1:
        // The challenge takes the part of the request in the sequence check. A response is
        // therefore tested against the other side's block, and success or failure against the
        // sender's own, because the challenger also sends the result.
        return seqRequest(c, c.req->chap, id) == PPP_DROP ? PPP_DROP : PPP_PASS;
    case 2: {
        if (seqTest(c, c.other->chap, Tag::RESP, id) == PPP_DROP) return PPP_DROP;
        if (!c.received) return PPP_PASS;
        uint32_t plen;
        if (len - 4 < 4 || !packetLength(pkt, len, &plen) || plen < 8) return PPP_CORRUPT;
        // Byte 4 is the size of the response value and the name fills the rest of the packet. With
        // a size of 16 the name starts at offset 21, so a packet length of 26 gives five
        // characters; a length of 21 or less leaves no name and counts as corrupt.
        uint32_t nameAt = 5 + pkt[4];
        if (nameAt >= plen) {
            DBG_F("Line %d ==> CHAP_AUTH - no user name found !!", lineNo(c));
            return PPP_CORRUPT;
        }
        copyText(c.req->userName, PPP_NAME_MAX, pkt + nameAt, plen - nameAt);
        return PPP_PASS;
    }
    default: {
        if (seqTest(c, c.req->chap, code == 3 ? Tag::ACK : Tag::REJ, id) == PPP_DROP) return PPP_DROP;
        if (!c.received) {
            authResult(c, code == 3);
            if (code == 3) c.line->remote.chap.phase = PPP_PHASE_UP;
        }
        return PPP_PASS;
    }
    }
}

uint32_t spapParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    if (len < 4) return PPP_PASS_OTHER;
    uint8_t code = pkt[0];
    if (code < 1 || code > 15 || code == 1) return PPP_PASS_OTHER;
    if ((code == 2 || code == 4) && !c.received) {
        authResult(c, code == 2);
        c.line->remote.chap.phase = PPP_PHASE_UP;
        return PPP_PASS;
    }
    if (code == 6 && c.received) {
        // A length field below the header size is ignored in favour of the received length, and a
        // larger one is capped to it, so the attribute walk stays inside the frame.
        uint32_t end = std::min<uint32_t>(len, rd16(pkt + 2) >= 4 ? rd16(pkt + 2) : len);
        uint32_t i = 4;
        while (end >= i + 2) {
            uint8_t type = pkt[i];
            uint32_t alen = pkt[i + 1];
            // Must come before the copy: a name attribute with a length of 0 or 1 would make alen
            // - 2 wrap to a huge count.
            if (type == 1 && alen < 2) {
                DBG_F("Line %d ==> SPAP_AUTH - no user name found !!", lineNo(c));
                return PPP_CORRUPT;
            }
            // A length of 0 would keep the loop on the same attribute for ever. A damaged list
            // merely ends the search here, and the frame still passes without a name being
            // recorded.
            if (alen == 0 || alen > end - i) break;
            if (type == 1) {
                copyText(c.req->userName, PPP_NAME_MAX, pkt + i + 2, alen - 2);
                break;
            }
            i += alen;
        }
    }
    return PPP_PASS;
}

// ---- CBCP -----------------------------------------------------------------------------------
bool recordCbcpOptions(Ctx& c, PppOptionBlock* b, const uint8_t* opt, uint32_t len) {
    uint32_t i = 0;
    while (len - i >= 2) {
        const uint8_t* o = opt + i;
        uint32_t olen = o[1];
        if (olen < 2 || olen > len - i) return false;
        i += olen;
        if (o[0] >= 1 && o[0] <= 4) {
            // Callback types 1 to 4 use bits 16 to 19, type 2 for example setting 0x20000. They
            // stay clear of the flags from LCP option 13, which share this word and are reset
            // separately by clearLcpOptions.
            b->callbackFlags |= 0x10000u << (o[0] - 1);
            if (olen >= 3) b->callbackDelay = o[2];
            // Layout of an option: type, length, delay, address type, then the address text. One
            // that ends at the delay leaves the stored address as it was.
            if (olen > 3) {
                uint8_t addrType = o[3];
                copyText(b->callbackAddress, PPP_NAME_MAX, o + 4, olen - 4);
                if (addrType == 1)
                    DBG_V("CBCP - Line %d ==> PSTN/ISDN Addr '%s'", lineNo(c), b->callbackAddress);
                else
                    DBG_V("CBCP - Line %d ==> Addr Type 0x%02X / Addr '%s'", lineNo(c), addrType,
                          b->callbackAddress);
            }
        } else {
            DBG_F("Line %d ==> CBCP - Unknown Callback Option 0x%02X", lineNo(c), o[0]);
        }
    }
    return true;
}

uint32_t cbcpParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    uint32_t plen;
    if (!packetLength(pkt, len, &plen)) return PPP_CORRUPT;
    uint8_t code = pkt[0];
    int id = pkt[1];
    switch (code) {
    case 1:
        return seqRequest(c, c.req->cbcp, id) == PPP_DROP ? PPP_DROP : PPP_PASS;
    case 2:
        if (seqTest(c, c.other->cbcp, Tag::RESP, id) == PPP_DROP) return PPP_DROP;
        // A response is recorded in the block of the side that sent the request. The Ack comes
        // from that same side and goes to c.req, so both frames of one exchange meet in the same
        // block.
        return recordCbcpOptions(c, c.other, pkt + 4, plen - 4) ? PPP_PASS : PPP_CORRUPT;
    case 3: {
        if (seqTest(c, c.req->cbcp, Tag::ACK, id) == PPP_DROP) return PPP_DROP;
        PppOptionBlock* b = c.req;
        if (!recordCbcpOptions(c, b, pkt + 4, plen - 4)) return PPP_CORRUPT;
        uint32_t mode = 0;
        // A prespecified number takes precedence over a user-given one when both flags are set.
        // Other callback types leave mode at 0, and no callback is handed on.
        if (b->callbackFlags & PPP_CBCP_PRESPECIFIED)
            mode = 2;
        else if (b->callbackFlags & PPP_CBCP_USER)
            mode = 1;
        if (mode == 1 && b->callbackAddress[0] == 0) {
            DBG_F("Line %d ==> CBCP - empty callback address specified !", lineNo(c));
            return PPP_PASS;
        }
        // A callback is reported only with a mode and a delay other than zero. In every other case
        // the frame passes and out->callback stays false.
        if (mode == 0 || b->callbackDelay == 0) return PPP_PASS;
        CallbackNumberRequest& r = c.out->callbackRequest;
        std::memset(&r, 0, sizeof r);
        r.type = CONFIG_CALLBACK_NUMBER;
        // Half 0 describes an Ack received from the peer and half 1 an Ack sent by the local
        // engine. The unused half stays zero from the memset.
        CallbackHalf& h = r.half[c.received ? 0 : 1];
        h.mode = mode;
        h.delay = b->callbackDelay;
        // Copies the full size of the target, so callbackAddress must be at least as large as
        // h.address. The terminator set next covers an address that fills the target completely.
        std::memcpy(h.address, b->callbackAddress, sizeof h.address);
        h.address[sizeof h.address - 1] = 0;
        c.out->callback = true;
        return PPP_PASS;
    }
    default:
        DBG_F("Line %d ==> CBCP - unknown request 0x%02X", lineNo(c), code);
        return PPP_PASS_OTHER;
    }
}

// ---- BACP and BAP ---------------------------------------------------------------------------
uint32_t bacpParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    if (len < 4) return PPP_CORRUPT;
    uint8_t code = pkt[0];
    int id = pkt[1];
    // BACP is only observed: the smaller of field and received length limits the option walk, and
    // a broken option list ends it without turning the frame corrupt.
    uint32_t plen = std::min<uint32_t>(len, rd16(pkt + 2));
    switch (code) {
    case 1:
    case 2:
    case 3:
    case 4: {
        uint32_t i = 4;
        while (plen >= i + 2) {
            uint32_t olen = pkt[i + 1];
            if (olen < 2 || olen > plen - i) break;
            if (!(pkt[i] == 1 && olen == 6))
                DBG_F("Line %d ==> BACP - Unknown BACP Option 0x%02X", lineNo(c), pkt[i]);
            i += olen;
        }
        return PPP_PASS;
    }
    case 5:
        DBG_L("Line %d ==> BACP: id %2d - Terminate-Request", lineNo(c), id);
        return PPP_PASS;
    case 6:
        DBG_L("Line %d ==> BACP: id %2d - Terminate-Ack", lineNo(c), id);
        return PPP_PASS;
    case 7:
        DBG_F("Line %d ==> BACP: id %2d - Reject Code 0x%02X", lineNo(c), id, len > 4 ? pkt[4] : 0);
        return PPP_PASS;
    default:
        DBG_F("Line %d ==> BACP: id %2d, len %2d - unknown request 0x%02X", lineNo(c), id,
              static_cast<int>(len), code);
        return PPP_PASS;
    }
}

uint32_t bapParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    if (len <= 3 || rd16(pkt + 2) != len) return PPP_CORRUPT;
    uint8_t code = pkt[0];
    int id = pkt[1];
    if (code < 1 || code > 8) {
        DBG_F("Line %d ==> BAP: id %2d, len %2d - unknown request 0x%02X", lineNo(c), id,
              static_cast<int>(len), code);
        return PPP_PASS_OTHER;
    }
    // In the response codes, byte 4 is the result and 0 means accepted, so the options start at
    // offset 5. Refusals pass without a log entry.
    if ((code == 2 || code == 4 || code == 6) && len > 4 && pkt[4] == 0) {
        char text[PPP_BAP_TEXT];
        BAPoptions(pkt + 5, len - 5, text, sizeof text);
        if (code == 2)
            DBG_L("Line %d ==> BAP : Call-Request-Response-Ack to '%s'", lineNo(c), text);
        else if (code == 4)
            DBG_L("Line %d ==> BAP : Callback-Request-Response-Ack to '%s'", lineNo(c), text);
        else
            DBG_L("Line %d ==> BAP : Link-Drop-Query-Response-Ack", lineNo(c));
    }
    return PPP_PASS;
}

// ---- CCP --------------------------------------------------------------------------------------
constexpr uint32_t ccpBit(uint8_t type) {
    switch (type) {
    case 0:
        return 0x1;
    case 1:
        return 0x2;
    case 2:
        return 0x4;
    case 3:
        return 0x8;
    case 16:
        return 0x10;
    case 17:
        return 0x20;
    case 18:
        return 0x40;
    case 19:
        return 0x80;
    case 20:
        return 0x100;
    case 21:
        return 0x200;
    default:
        return 0;
    }
}

bool recordCcpOptions(Ctx& c, PppOptionBlock* b, const uint8_t* opt, uint32_t len, bool reply) {
    uint32_t i = 0;
    while (len - i >= 2) {
        const uint8_t* o = opt + i;
        uint32_t olen = o[1];
        if (olen < 2 || olen > len - i) return false;
        i += olen;
        uint32_t bit = ccpBit(o[0]);
        if (!bit) {
            DBG_F("CCP - Line %d ==> Unknown Compression Type 0x%02X", lineNo(c), o[0]);
            continue;
        }
        if (reply) {
            // A refused type is taken off the list, so that the bits may narrow down to the single
            // method which the Ack handling looks for.
            b->compressionBits &= ~bit;
            b->optionLength = 0;
        } else {
            b->compressionBits |= bit;
            // At most 23 bytes of option data are kept, without type and length. There is one data
            // buffer per block, so with several known types in a packet it describes the last of
            // them.
            if (olen >= 3 && olen <= 25) {
                std::memcpy(b->options, o + 2, olen - 2);
                b->optionLength = olen - 2;
            } else {
                b->optionLength = 0;
            }
        }
    }
    return true;
}

// Keeps the packet with its protocol field: pkt - 2 is valid because both CCP rows have a two-byte
// protocol. In the copy, byte 2 is therefore the code and bytes 4 and 5 the length. A packet that
// does not fit is noted as length 0, which stops the rewrite for code 6 from using it.
void storeCcp(PppOptionBlock* b, const uint8_t* pkt, uint32_t plen) {
    if (plen + 2 <= PPP_CCP_STORED_MAX) {
        std::memcpy(b->storedRequest, pkt - 2, plen + 2);
        b->storedLength = plen + 2;
    } else {
        b->storedLength = 0;
    }
}

uint32_t ccpParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    uint32_t plen;
    if (!packetLength(pkt, len, &plen)) return PPP_CORRUPT;
    uint8_t code = pkt[0];
    int id = pkt[1];
    PppLine* line = c.line;
    switch (code) {
    case 1:
        if (seqRequest(c, c.req->ccp, id) == PPP_DROP) return PPP_DROP;
        // Once both sides have terminated CCP, a further request from the peer is withheld from
        // the engine. This does not depend on the discard flag.
        if (c.received && line->local.ccp.phase == PPP_PHASE_TERMINATED &&
            line->remote.ccp.phase == PPP_PHASE_TERMINATED) {
            DBG_F("Line %d ==> CCP - skip Config-Request after Termination", lineNo(c));
            return PPP_DROP;
        }
        storeCcp(c.req, pkt, plen);
        return recordCcpOptions(c, c.req, pkt + 4, plen - 4, false) ? PPP_PASS : PPP_CORRUPT;
    case 2: {
        if (seqTest(c, c.other->ccp, Tag::ACK, id) == PPP_DROP) return PPP_DROP;
        if (!recordCcpOptions(c, c.other, pkt + 4, plen - 4, false)) return PPP_CORRUPT;
        uint32_t bits = c.other->compressionBits;
        // bits & (bits - 1) is zero for a single set bit. Only then is the method settled and
        // passed down; with several candidates or none the Ack passes without a configuration
        // request.
        if (bits && !(bits & (bits - 1))) {
            CompressionModeRequest& r = c.out->compressionRequest;
            std::memset(&r, 0, sizeof r);
            r.type = CONFIG_COMPRESSION_MODE;
            PppCompressionHalf& h = c.other == &line->local ? r.local : r.remote;
            uint32_t type = 1;
            // Converts the bit into its position plus one: for CCP type 18 the bit is 0x40, six
            // shifts follow and type ends at 7.
            while (!(bits & 1)) {
                bits >>= 1;
                ++type;
            }
            h.type = type;
            h.length = std::min<uint32_t>(c.other->optionLength, sizeof h.options);
            std::memcpy(h.options, c.other->options, h.length);
            c.out->compression = true;
        }
        return PPP_PASS;
    }
    case 3:
    case 4:
        if (seqTest(c, c.other->ccp, code == 3 ? Tag::NAK : Tag::REJ, id) == PPP_DROP) return PPP_DROP;
        return recordCcpOptions(c, c.other, pkt + 4, plen - 4, true) ? PPP_PASS : PPP_CORRUPT;
    case 5:
        // Overwrites the stored Configure-Request. When code 6 comes later, storedRequest[2] is no
        // longer 1, so a regular termination is not mistaken for a refusal.
        storeCcp(c.req, pkt, plen);
        c.req->ccp.phase = PPP_PHASE_TERMINATED;
        c.req->optionLength = 0;
        return PPP_PASS;
    case 6: {
        // Sorts out a Terminate-Ack. If the other side had terminated, this is its answer and both
        // sides are now down. If neither had, the Ack was not asked for, and the checks below
        // decide whether it stands for a refusal of the other side's pending Configure-Request.
        if (c.req->ccp.phase == PPP_PHASE_TERMINATED) return PPP_PASS;
        if (c.other->ccp.phase == PPP_PHASE_TERMINATED) {
            c.req->ccp.phase = PPP_PHASE_TERMINATED;
            return PPP_PASS;
        }
        PppOptionBlock* o = c.other;
        if (o->storedLength < 6 || o->storedRequest[2] != 1 ||
            (o->storedRequest[4] | o->storedRequest[5]) == 0)
            return PPP_PASS;
        if (!c.received) {
            DBG_F("Line %d ==> inconsistant PPP recv queue !!", lineNo(c));
            return PPP_PASS;
        }
        // The peer ends CCP while the local request stands: the local engine sees CCP
        // rejected by the peer instead.
        uint32_t stored = std::min<uint32_t>(rd16(o->storedRequest + 4), o->storedLength - 2);
        // 2 bytes LCP protocol, 4 bytes header and 2 bytes rejected protocol make the 8 in front
        // of the stored packet. For a 10-byte request behind FF 03 this gives 20 bytes in total,
        // an LCP length field of 16 and 12 bytes copied from storedRequest.
        uint32_t need = stored + 8 + c.addrLen;
        // The rewritten frame is usually longer than the Terminate-Ack it replaces, so the block's
        // capacity counts and not its current length. If it does not fit, the original Ack passes.
        if (c.block->bufSize < need) return PPP_PASS;
        // Writing starts directly behind the address bytes rather than at pkt, so a multilink
        // header in front of the CCP packet is overwritten as well and the engine gets a plain LCP
        // frame.
        uint8_t* f = c.frame + c.addrLen;
        f[0] = 0xC0;
        f[1] = 0x21;
        f[2] = 8;
        f[3] = 0;
        wr16(f + 4, stored + 6);
        std::memcpy(f + 6, o->storedRequest, stored + 2);
        c.block->dataLen = need;
        pppHexDump(0x1600, c.frame, c.block->dataLen);
        DBG_L("Line %d ==> patch CCP-TERM-ACK to LCP-PROTO-REJ", lineNo(c));
        return PPP_PASS;
    }
    case 14:
        DBG_L("Line %d ==> CCP Reset (compression out of sync) - Error outside WMP", lineNo(c));
        return PPP_PASS;
    case 15:
        DBG_L("Line %d ==> CCP Reset_Ack (compression out of sync) - Error outside WMP", lineNo(c));
        return PPP_PASS;
    default:
        DBG_F("CCP - Line %d ==> Unknown Request 0x%02X", lineNo(c), code);
        return PPP_PASS_OTHER;
    }
}

// ---- multilink -------------------------------------------------------------------------------
uint32_t mlParse(Ctx& c, const PppProtocolRow&, uint8_t* pkt, uint32_t len) {
    // Short sequence numbers are asked for by the side that receives them
    // (its Configure-Request carried the option): the header of a frame is
    // short when its receiver asked for that, whatever the sender asked for
    // the other direction.
    uint32_t header = (c.other->mlFlags & 1u) ? 2 : 4;
    // The top two bits of the first byte mark the beginning and the end of a packet. Below 0xC0 at
    // least one is missing, so the frame is a fragment whose contents cannot be parsed alone. The
    // length test leaves the nested dispatch the four bytes it needs.
    if (len < header + 4 || pkt[0] < 0xC0) return PPP_PASS_FRAGMENT;
    if (c.depth > 1) return PPP_PASS_OTHER;
    ++c.depth;
    uint32_t v = pppDispatch(c, pkt + header, len - header);
    --c.depth;
    return v;
}

// ---- dispatch ---------------------------------------------------------------------------------
uint32_t rowWithoutHandler(Ctx& c, const PppProtocolRow& r, uint8_t* pkt, uint32_t len) {
    uint8_t code = len ? pkt[0] : 0;
    uint32_t proto = rowProtocol(r);
    // Codes run from 1 to 32 to match the mask; the range test comes first because a shift by 32
    // or more, or by -1, is undefined. A mask of 0, as for MLCP, turns away each code.
    if (code == 0 || code > 32 || !((r.codeMask >> (code - 1)) & 1u)) {
        DBG_F("%s - Line %d ==> proto 0x%04lX / req 0x%02lX ignored", r.name, lineNo(c), (unsigned long)proto,
              (unsigned long)code);
        pppBlockDump(pkt, len);
        return PPP_PASS_OTHER;
    }
    if (len < 4 || rd16(pkt + 2) != len) return PPP_CORRUPT;
    if (!r.optionHandler) {
        DBG_F("%s - Line %d ==> proto 0x%04lX / req 0x%02lX skipped", r.name, lineNo(c), (unsigned long)proto,
              (unsigned long)code);
        return PPP_PASS_OTHER;
    }
    switch (code) {
    case 7:
        DBG_F("Line %d ==> %s - REJECT option 0x%02X / len %d", lineNo(c), r.name, len > 4 ? pkt[4] : 0,
              static_cast<int>(len));
        break;
    case 8:
        protocolReject(c, pkt, len);
        break;
    default:
        break; // options are accepted without recording
    }
    return PPP_PASS;
}

// The protocol fields some row of the table matches, as sets of second
// bytes by first byte: most frames (the data) match none, and are told so
// without a walk along the table.
struct ProtocolLeads {
    std::array<uint8_t, 256> lead{}; // 1 + index into `seconds`, 0: no row starts with the byte
    std::array<std::array<uint64_t, 4>, std::size(PppProtocolTable)> seconds{};
};
constexpr ProtocolLeads kProtocolLeads = [] {
    ProtocolLeads t{};
    size_t used = 0;
    for (const auto& r : PppProtocolTable) {
        const uint8_t first = uint8_t(r.match >> 24);
        // Index 0 is reserved for no row, hence the increment before storing and the - 1 on use.
        // Rows sharing a first byte share one set, so the array, which has an entry per row,
        // cannot overflow.
        if (!t.lead[first]) t.lead[first] = uint8_t(++used);
        auto& set = t.seconds[t.lead[first] - 1];
        if (r.protoLen == 1) {
            // With a one-byte protocol field the next byte is already payload, so any value must
            // be let through.
            for (auto& w : set) w = ~uint64_t(0);
        } else {
            const uint8_t second = uint8_t(r.match >> 16);
            // 256 possible second bytes are spread over four 64-bit words. For 0x80FB the second
            // byte is 251, which falls in word 3, bit 59.
            set[second >> 6] |= uint64_t(1) << (second & 63);
        }
    }
    return t;
}();

// A true result is only a hint and pppDispatch still compares the rows, but false is final. Reads
// two bytes, so callers check the length first.
bool mayMatchARow(const uint8_t* p) {
    const uint8_t lead = kProtocolLeads.lead[p[0]];
    return lead && (kProtocolLeads.seconds[lead - 1][p[1] >> 6] >> (p[1] & 63) & 1);
}

uint32_t pppDispatch(Ctx& c, uint8_t* p, uint32_t len) {
    // rd32 reads four bytes, so a shorter remainder has to be turned away before the row
    // comparison.
    if (len <= 3) return PPP_PASS_OTHER;
    if (!mayMatchARow(p)) return PPP_PASS_OTHER;
    uint32_t v = rd32(p);
    for (const auto& r : PppProtocolTable) {
        if ((v & rowMask(r)) != r.match) continue;
        uint8_t* pkt = p + r.protoLen;
        uint32_t plen = len - r.protoLen;
        if (!r.handler) return rowWithoutHandler(c, r, pkt, plen);
        return r.handler(c, r, pkt, plen);
    }
    return PPP_PASS_OTHER;
}

uint32_t runFilter(PppLine* line, pktDesc* block, PppFilterResult* out, bool received) {
    *out = PppFilterResult{};
    out->verdict = PPP_PASS;
    if (!block || !block->data || block->dataLen < 6) return PPP_PASS_OTHER;
    // A frame whose protocol field no row can match (the data) is answered
    // as pppDispatch() would answer it, without its context.
    const uint32_t addrLen = (block->data[0] == 0xFF && block->data[1] == 0x03) ? 2 : 0;
    if (block->dataLen - addrLen <= 3 || !mayMatchARow(block->data + addrLen)) {
        out->verdict = PPP_PASS_OTHER;
        return PPP_PASS_OTHER;
    }
    Ctx c{};
    c.line = line;
    c.received = received;
    c.req = received ? &line->remote : &line->local;
    c.other = received ? &line->local : &line->remote;
    c.block = block;
    c.frame = block->data;
    c.addrLen = addrLen;
    c.out = out;
    uint32_t v = pppDispatch(c, c.frame + c.addrLen, block->dataLen - c.addrLen);
    out->verdict = v;
    return v;
}

} // namespace

void pppSetDiscardFlags(PppOptionBlock* b, uint32_t features, uint32_t bearer) {
    bool data = bearer == ISDN_BC_DATA;
    // Discarding is possible only on ISDN data calls; on any other bearer the flags are off
    // whatever the feature mask says. Phases and identifiers are not touched, so the mask can
    // change during a call.
    b->lcp.discard = data && (features & PPP_FEATURE_DISCARD_LCP);
    b->chap.discard = data && (features & PPP_FEATURE_DISCARD_CHAP);
    b->cbcp.discard = data && (features & PPP_FEATURE_DISCARD_CBCP);
    b->ccp.discard = data && (features & PPP_FEATURE_DISCARD_CCP);
}

void pppResetOptionBlock(PppOptionBlock* b, uint16_t lineIndex, uint32_t features, uint32_t bearer) {
    std::memset(b, 0, sizeof *b);
    b->lineIndex = lineIndex;
    b->mru = 1500;
    b->presentAccm = 0xFFFFFFFF;
    // The second value is the last identifier. It has to be -1 after the memset, because 0 is a
    // valid identifier and would look like an outstanding request.
    b->lcp = PppSubBlock{0, -1, 0, "LCP"};
    b->chap = PppSubBlock{0, -1, 0, "CHAP"};
    b->cbcp = PppSubBlock{0, -1, 0, "CBCP"};
    b->ccp = PppSubBlock{0, -1, 0, "CCP"};
    pppSetDiscardFlags(b, features, bearer);
}

uint32_t pppSendFilter(PppLine* line, pktDesc* block, PppFilterResult* out) {
    PppAdapter* ad = pppAdapterOf(line);
    // The lock covers the parsing, since both directions read and write the same local and remote
    // blocks. Dumping happens after the release, so slow debug output does not hold up other lines
    // of the adapter.
    sys_AcquireLock(&ad->lock);
    uint32_t v = runFilter(line, block, out, false);
    sys_ReleaseLock(&ad->lock);
    switch (v) {
    case PPP_DROP:
        DBG_V("pppSendFilter: Line %d DISCARD_FRAME sended", line->lineIndex);
        pppHexDump(0x1500, block->data, block->dataLen);
        break;
    case PPP_PATCHED:
        DBG_V("Line %d ==> patched data", line->lineIndex);
        pppHexDump(0x1500, block->data, block->dataLen);
        pppHexDump(0x1500, line->substitute.data, line->substitute.dataLen);
        break;
    case PPP_PASS:
        if (block && block->data) pppHexDump(0x1500, block->data, block->dataLen);
        break;
    default:
        break;
    }
    return v;
}

uint32_t pppRecvFilter(PppLine* line, pktDesc* block, PppFilterResult* out, PppUnderLock thenHeld,
                       void* context) {
    PppAdapter* ad = pppAdapterOf(line);
    sys_AcquireLock(&ad->lock);
    line->parsing = block;
    uint32_t v = runFilter(line, block, out, true);
    // Completes removeAccm, which moved the bytes but left the block's length. The verdict then
    // becomes an ordinary pass, so neither thenHeld nor the caller has to know about the
    // shortening.
    if (v == PPP_SHORTENED) {
        block->dataLen -= 6;
        v = PPP_PASS;
        out->verdict = v;
    }
    line->parsing = nullptr;
    // Runs while the adapter lock is still held, so the callback can act on the result before
    // another frame of this adapter is filtered. It is called for any verdict and has to look at
    // out itself.
    if (thenHeld) thenHeld(line, out, context);
    sys_ReleaseLock(&ad->lock);
    if ((v == PPP_PASS || v == PPP_DROP) && block && block->data)
        pppHexDump(0x1600, block->data, block->dataLen);
    return v;
}

// ---- dumps without secrets ----------------------------------------------------------------------

namespace {

// The secret bytes of a frame, one bit per byte.
struct SecretMarks {
    static constexpr uint32_t kMax = 2200; // the longest frame a dump shows
    uint8_t bits[kMax / 8 + 1];
    // Marks from up to but not including to; an empty or reversed range does nothing. The end must
    // not exceed kMax, which holds because pppMaskedCopy cuts the frame to that size first.
    void hide(uint32_t from, uint32_t to) {
        for (uint32_t k = from; k < to; ++k)
            bits[k >> 3] |= static_cast<uint8_t>(1u << (k & 7));
    }
    bool hidden(uint32_t k) const { return (bits[k >> 3] >> (k & 7)) & 1u; }
};

bool protocolAt(const uint8_t* f, uint32_t len, uint32_t at, uint32_t* proto, uint32_t* plen) {
    if (at >= len) return false;
    // In PPP the last byte of a protocol number is odd, so an odd first byte means a field
    // compressed to one byte. 3D is read as one byte, 00 3D as two; both give 0x3D.
    if (f[at] & 1) {
        *proto = f[at];
        *plen = 1;
        return true;
    }
    if (at + 1 >= len) return false;
    *proto = rd16(f + at);
    *plen = 2;
    return true;
}

// Marks the secrets of the packet whose protocol field starts at `at`. A
// multilink header may be 2 or 4 bytes long and the packets may nest: every
// reading of the frame is marked, so that no secret shows under any of them.
void markSecrets(const uint8_t* f, uint32_t len, uint32_t at, SecretMarks& m, int depth) {
    uint32_t proto = 0, pl = 0;
    if (!protocolAt(f, len, at, &proto, &pl)) return;
    const uint32_t h = at + pl; // start of the control packet
    if (proto == 0x3D) {
        if (depth >= 4) {
            m.hide(std::min(h, len), len); // nested deeper than anyone reads: nothing behind is shown
            return;
        }
        markSecrets(f, len, h + 2, m, depth + 1);
        markSecrets(f, len, h + 4, m, depth + 1);
        return;
    }
    const bool isAuth = proto == 0xC023 || proto == 0xC223 || proto == 0xC027 || proto == 0xC227;
    if (!isAuth || h + 4 > len) return;
    const uint8_t code = f[h];
    if (proto == 0xC023 && code == 1) {
        // Up to and including the password-length byte.
        uint32_t pwLen = h + 5 + (h + 4 < len ? f[h + 4] : 0);
        m.hide(pwLen < len ? pwLen + 1 : h + 4, len);
    } else if ((proto == 0xC223 || proto == 0xC227) && (code == 1 || code == 2)) {
        uint32_t sizeAt = proto == 0xC223 ? h + 4 : h + 5; // EAP: after its type byte
        bool md5 = proto == 0xC223 || (h + 4 < len && f[h + 4] == 4);
        if (md5) {
            // Hides just the value and leaves the name behind it visible. When the size byte is
            // missing or claims more than the frame holds, the boundary is unknown and the whole
            // rest is hidden.
            if (sizeAt < len && sizeAt + 1 + f[sizeAt] <= len)
                m.hide(sizeAt + 1, sizeAt + 1 + f[sizeAt]);
            else
                m.hide(h + 4, len);
        }
    } else if (proto == 0xC027) {
        // Keep the user-name attributes, leave out every other attribute's data.
        uint32_t a = h + 4;
        while (a + 2 <= len) {
            uint32_t alen = f[a + 1];
            if (alen < 2 || a + alen > len) break;
            if (f[a] != 1) m.hide(a + 2, a + alen);
            a += alen;
        }
        // Whatever the walk did not cover, be it a damaged attribute or a leftover byte, is hidden
        // too.
        m.hide(std::min(a, len), len);
    }
}

} // namespace

// Hidden bytes are left out rather than blanked, so out is shorter than the frame and later bytes
// move up. The result is the number copied; *hidden counts the bytes omitted within the examined
// part, not those cut off by outSize or kMax.
uint32_t pppMaskedCopy(const uint8_t* f, uint32_t len, uint8_t* out, uint32_t outSize, uint32_t* hidden) {
    *hidden = 0;
    if (!f || !out) return 0;
    len = std::min({len, outSize, SecretMarks::kMax});
    SecretMarks marks{};
    markSecrets(f, len, (len >= 2 && f[0] == 0xFF && f[1] == 0x03) ? 2 : 0, marks, 0);
    uint32_t n = 0;
    for (uint32_t k = 0; k < len; ++k)
        if (!marks.hidden(k)) out[n++] = f[k];
    *hidden = len - n;
    return n;
}

void pppHexDump(uint32_t dbgClass, const uint8_t* frame, uint32_t length) {
    bool send = dbgClass == 0x1500;
    if (!dbgOn(send ? DBG_BIT_x : DBG_BIT_r) || !frame) return;
    uint8_t copy[2200];
    uint32_t hidden = 0;
    uint32_t n = pppMaskedCopy(frame, length, copy, sizeof copy, &hidden);
    for (uint32_t off = 0; off < n; off += 16) {
        // Room for 5 characters of offset, 16 times 3 for the bytes and the terminator, 54 in all.
        // The offset counts the bytes shown, so it no longer equals the position in the frame once
        // something was left out.
        char line[16 * 3 + 16];
        int pos = std::snprintf(line, sizeof line, "%04X:", static_cast<unsigned>(off));
        for (uint32_t k = off; k < n && k < off + 16; ++k)
            pos += std::snprintf(line + pos, sizeof line - pos, " %02X", copy[k]);
        if (send)
            dbgPrint20("  %s", line);
        else
            dbgPrint21("  %s", line);
    }
    if (hidden) {
        if (send)
            dbgPrint20("  (%u secret bytes left out)", static_cast<unsigned>(hidden));
        else
            dbgPrint21("  (%u secret bytes left out)", static_cast<unsigned>(hidden));
    }
}

void pppBlockDump(const uint8_t* frame, uint32_t length) {
    if (!dbgOn(DBG_BIT_B) || !frame) return;
    uint8_t copy[2200];
    uint32_t hidden = 0;
    uint32_t n = pppMaskedCopy(frame, length, copy, sizeof copy, &hidden);
    dbgPrint13(copy, n);
}

void BAPoptions(const uint8_t* p, uint32_t len, char* text, size_t size) {
    if (!text || size == 0) return;
    std::memset(text, 0, size);
    size_t end = 0; // current end of the text
    auto append = [&](const char* s) {
        size_t n = std::strlen(s);
        // Cuts the text to the space left while keeping one byte for the terminator. end never
        // exceeds size - 1, so the subtraction cannot wrap.
        if (n > size - 1 - end) n = size - 1 - end;
        std::memcpy(text + end, s, n);
        end += n;
    };
    uint32_t i = 0;
    while (p && len - i >= 2) {
        uint32_t olen = p[i + 1];
        if (olen < 2 || olen > len - i) break;
        const uint8_t* o = p + i;
        i += olen;
        if (o[0] == 1 && olen > 4) {
            // Exact values are compared, so a byte with several link types set, 3 for instance,
            // adds no text.
            switch (o[4]) {
            case 1:
                append("(ISDN)");
                break;
            case 2:
                append("(X.25)");
                break;
            case 4:
                append("(Analog)");
                break;
            case 8:
                append("(Digital)");
                break;
            case 16:
                append("(DoV)");
                break;
            default:
                break;
            }
        } else if (o[0] == 2 && olen > 4) {
            // Phone delta: sub-options 1 to 3 each written at the same place; the
            // text continues behind the longest.
            size_t longest = 0;
            uint32_t k = 2;
            while (olen - k >= 2) {
                uint32_t slen = o[k + 1];
                if (slen < 2 || slen > olen - k) break;
                if (o[k] >= 1 && o[k] <= 3) {
                    size_t n = slen - 2;
                    // The phone digits follow the sub-option's two-byte header. They are limited
                    // to the free space in the same way as in append, and characters outside
                    // printable ASCII become '?'.
                    if (n > size - 1 - end) n = size - 1 - end;
                    for (size_t m = 0; m < n; ++m) {
                        uint8_t ch = o[k + 2 + m];
                        text[end + m] = (ch >= 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
                    }
                    // With sub-options of 7 and then 3 characters, the second overwrites the first
                    // three and end still advances by 7.
                    longest = std::max(longest, n);
                }
                k += slen;
            }
            end += longest;
        } else if (o[0] == 3 && olen == 2) {
            append("*****");
        }
    }
    text[std::min(end, size - 1)] = 0;
}

void pppDetectMultilink(PppLine* line) {
    PppAdapter* ad = pppAdapterOf(line);
    // Both sides must have named an endpoint with a known class, since these are the bits that
    // recordLcpOptions sets for option 19. Otherwise the bundle id is left alone.
    if (!(line->local.mlFlags & 0xFF00) || !(line->remote.mlFlags & 0xFF00)) return;
    sys_AcquireLock(&ad->lock);
    line->local.bundleId = (static_cast<uint32_t>(line->lineIndex) + 1) * 256;
    int joined = -1;
    for (uint32_t i = 0; i < ad->lines; ++i) {
        PppLine* o = &ad->line[i];
        if (o == line || o->state != PPP_LINE_CONNECTED) continue;
        // Only heads, whose low byte is 0, can be joined. A line that joined 0x300 holds 0x301 and
        // is skipped, so a later line finds the head itself.
        if (o->local.bundleId == 0 || (o->local.bundleId & 0xFF) != 0) continue;
        auto same = [](const PppOptionBlock& a, const PppOptionBlock& b) {
            return a.mlFlags == b.mlFlags && a.endpointLength == b.endpointLength &&
                   std::memcmp(a.endpoint, b.endpoint, a.endpointLength) == 0;
        };
        // The local side is compared with the local side and the remote with the remote: two links
        // belong together when both ends gave the same endpoint and multilink flags on each. A
        // match on one end alone is not enough.
        if (same(o->local, line->local) && same(o->remote, line->remote)) {
            line->local.bundleId = o->local.bundleId + 1;
            joined = static_cast<int>(i);
            break;
        }
    }
    sys_ReleaseLock(&ad->lock);
    if (joined >= 0) DBG_V("Line %d ==> detect multilink with line %d", line->lineIndex, joined);
}
