// XID information fields and the frame-length adaptation.
#include "l2/xid.h"

#include "sys/base/dbg.h"

#include <algorithm>
#include <cstring>

// Negotiates link parameters by XID and adapts the frame length to the error count. xid_defaults
// loads the own values, xid_build encodes them and xid_parse lowers them to what the peer offers;
// xid_timers then derives T401 and the transmit N401 from the result. They share the link record
// from l2_v42bis_link, so the defaults must be loaded before a field is built or parsed. The
// frame-length pair keeps its own state in that record: frame_length_init picks the starting row
// of this table, and frame_length_step moves it afterwards.
const FrameLengthRow kFrameLengthTable[8] = {
    {256, 40, 1, 0, 5},     {192, 52, 3, 3, 15},   {128, 38, 3, 3, 15},   {96, 50, 6, 5, 30},
    {64, 72, 12, 10, 60},   {42, 69, 15, 13, 69},  {32, 85, 29, 25, 85},  {16, 105, 22, 20, 105},
};

namespace {

bool isV42(uint8_t code) {
    return code == 9 || code == 10;
}
bool isX75(uint8_t code) {
    return code == 1 || code == 5 || code == 12;
}

// Clearing the field first and copying at most its size less one keeps set_id zero-terminated even
// when the name is cut.
void setId(XidV42bis* p, const char* id) {
    std::memset(p->set_id, 0, sizeof p->set_id);
    std::memcpy(p->set_id, id, strnlen(id, sizeof p->set_id - 1));
}

// High octet first, whatever the host's byte order: 04 00 reads as 1024.
uint16_t be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Appends at p and counts in n without a bounds check, so the caller's buffer must hold the
// longest field xid_build can produce.
struct Writer {
    uint8_t* p;
    uint16_t n;
    void u8(uint8_t v) { p[n++] = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v >> 8));
        u8(uint8_t(v));
    }
};

// The private group: set identifier and P0, P1, P2.
void buildPrivate(Writer& w, const XidV42bis& x) {
    uint8_t idLength = uint8_t(strnlen(x.set_id, sizeof x.set_id - 1));
    w.u8(XID_GROUP_PRIVATE);
    // Each parameter costs an id and a length octet besides its value. With the set id V42 the sum
    // is 2 + 3 for the name, 3 for P0, 4 for P1 and 3 for P2, so 15. It must change with the list
    // below.
    w.u16(uint16_t(2 + idLength + 3 + 4 + 3));
    w.u8(0);
    w.u8(idLength);
    for (uint8_t i = 0; i < idLength; ++i) w.u8(uint8_t(x.set_id[i]));
    w.u8(1);
    w.u8(1);
    w.u8(x.p0);
    w.u8(2);
    w.u8(2);
    w.u16(x.p1);
    w.u8(3);
    w.u8(1);
    w.u8(x.p2);
}

} // namespace

// With P0 already 0, P1 and P2 are not looked at, so zeros there pass. On failure only P0 is
// cleared; the other two keep their values.
bool xid_v42bis_check(XidV42bis* p, const char* who) {
    if (p->p0 == 0 || v42bis_params_valid(p->p1, p->p2)) return true;
    dbgMaintEntry("%s - V.42bis P1:%d, P2:%d outside 512..2048 / 6..250, no compression", who, int(p->p1),
                  int(p->p2));
    p->p0 = 0;
    return false;
}

void xid_defaults(L2Instance* l2) {
    L2V42bisLink* link = l2_v42bis_link(l2);
    const char* id;
    if (isV42(l2->b2_code)) {
        link->xid_n401_o = 128;
        link->xid_n401_a = l2->role == 1 ? 32 : 128;
        link->xid_k_o = link->xid_k_a = 15;
        std::memset(link->xid_hdlc_opts, 0x8A, sizeof link->xid_hdlc_opts);
        id = "V42";
    } else if (isX75(l2->b2_code) || l2->b2_code == 15) {
        link->xid_n401_o = link->xid_n401_a = l2->max_frame;
        link->xid_k_o = link->xid_k_a = l2->window;
        std::memset(link->xid_hdlc_opts, 0, sizeof link->xid_hdlc_opts);
        id = l2->b2_code == 15 ? "V120" : "CAPI20/X75";
    } else {
        dbgMaintEntry("Fatal - cannot build XID - unknown protocol");
        return;
    }
    setId(&link->xid_v42bis, id);
    // Without a V.42bis state all three values are 0, and the zero P1 later makes xid_build leave
    // out the private group.
    bool with = link->v42bis != nullptr;
    link->xid_v42bis.p0 = with ? 3 : 0;
    link->xid_v42bis.p1 = with ? 2048 : 0;
    link->xid_v42bis.p2 = with ? 32 : 0;
}

void xid_build(uint8_t* buffer, uint16_t* length, L2Instance* l2) {
    const L2V42bisLink* link = l2_v42bis_link(l2);
    Writer w{buffer, 0};
    if (isV42(l2->b2_code)) {
        w.u8(XID_FORMAT_ID);
        w.u8(XID_GROUP_PARAMETERS);
        // The group holds 19 octets: 5 for the HDLC options, 4 for each of the two N401 values and
        // 3 for each of the two windows.
        w.u16(0x13);
        const uint8_t hdlc[] = {3, 3, 0x8A, 0x89, 0x00};
        for (uint8_t b : hdlc) w.u8(b);
        w.u8(5);
        w.u8(2);
        // N401 is kept in octets but travels in bits: 128 is sent as 1024. parseGroups divides by
        // 8 again.
        w.u16(uint16_t(link->xid_n401_o * 8));
        w.u8(6);
        w.u8(2);
        w.u16(uint16_t(link->xid_n401_o * 8));
        w.u8(7);
        w.u8(1);
        w.u8(link->xid_k_o);
        w.u8(8);
        w.u8(1);
        w.u8(link->xid_k_a);
        // P1 decides here, not P0: after xid_v42bis_check has switched compression off, P1 can
        // still be set, and the group then goes out with P0 0.
        if (link->xid_v42bis.p1) buildPrivate(w, link->xid_v42bis);
    } else if (isX75(l2->b2_code)) {
        // X.75 writes no format identifier, so without V.42bis the field stays empty and the
        // length is 0.
        if (link->xid_v42bis.p1) buildPrivate(w, link->xid_v42bis);
    } else if (l2->b2_code == 15) {
        w.u8(XID_FORMAT_ID);
        if (link->xid_v42bis.p1) buildPrivate(w, link->xid_v42bis);
    } else {
        dbgMaintEntry("Fatal - cannot build XID - unknown protocol");
    }
    *length = w.n;
}

namespace {

// The groups of the field; true when the parse ran to its end (else it was
// ended early and keeps what it had).
bool parseGroups(const uint8_t* info, uint16_t length, L2Instance* l2) {
    L2V42bisLink* link = l2_v42bis_link(l2);
    XidV42bis& x = link->xid_v42bis;
    if (length == 0 || !info) {
        dbgMaintEntry("Empty XID received!");
        x.p0 = 0;
        return false;
    }
    uint32_t pos = 0;
    // Only V.42 insists on the format identifier. With the other codes an identifier is stepped
    // over in the loop as an unknown group.
    if (isV42(l2->b2_code)) {
        if (info[0] != XID_FORMAT_ID) return false;
        pos = 1;
    }
    dbgMaintEntry("XID received, length:%d", int(length));
    bool privateSeen = false;
    // Every group and parameter length is checked against the field before a
    // value is read.
    while (pos < length) {
        uint8_t id = info[pos];
        if (id != XID_GROUP_PARAMETERS && id != XID_GROUP_PRIVATE && id != XID_GROUP_USER_DATA) {
            dbgMaintEntry("parse XID - unknown group ID");
            ++pos;
            continue;
        }
        if (id == XID_GROUP_PARAMETERS)
            dbgMaintEntry("parse XID - parameter negotion group ID found");
        else if (id == XID_GROUP_PRIVATE)
            dbgMaintEntry("parse XID - private parameter negotion group ID found");
        else
            dbgMaintEntry("parse XID - user data subfield ID found");
        // A group header takes three octets, the id and a 16-bit length. A cut private group ends
        // the parse with P0 as it stands, while other cut groups only leave the loop, so the test
        // for a missing private group still runs.
        if (pos + 3 > length) {
            if (id == XID_GROUP_PRIVATE) return false;
            break;
        }
        uint32_t groupLength = be16(info + pos + 1);
        uint32_t begin = pos + 3;
        uint32_t end = begin + groupLength;
        if (groupLength == 0) return false;
        if (end > length) {
            if (id == XID_GROUP_PRIVATE) return false;
            break;
        }
        // Moved on before the contents are read, so each way out of the parameter loops goes on at
        // the next group.
        pos = end;
        if (id == XID_GROUP_USER_DATA) continue;
        if (id == XID_GROUP_PARAMETERS) {
            for (uint32_t p = begin; p + 2 <= end;) {
                uint8_t pid = info[p], plen = info[p + 1];
                const uint8_t* v = info + p + 2;
                if (p + 2 + plen > end) break;
                p += 2u + plen;
                if ((pid == 5 || pid == 6) && plen == 2) {
                    // The peer's bits become octets, rounded down: 1024 gives 128. Taking the
                    // minimum means that a repeated parameter can lower the value but not raise
                    // it.
                    uint16_t octets = uint16_t(be16(v) / 8);
                    uint16_t& own = pid == 5 ? link->xid_n401_o : link->xid_n401_a;
                    own = std::min(own, octets);
                } else if ((pid == 7 || pid == 8) && plen == 1) {
                    // A window of 0 would stop the sender for good: it leaves the own one.
                    uint8_t& own = pid == 7 ? link->xid_k_o : link->xid_k_a;
                    if (v[0]) own = std::min(own, v[0]);
                }
            }
            continue;
        }
        // Private group: the V.42bis parameters.
        privateSeen = true;
        dbgMaintEntry("parse XID - private parameter negotiation");
        // Counted per group: each private group must carry its own direction parameter, or P0 is
        // cleared after it.
        bool direction = false;
        for (uint32_t p = begin; p + 2 <= end;) {
            uint8_t pid = info[p], plen = info[p + 1];
            const uint8_t* v = info + p + 2;
            if (p + 2 + plen > end) break;
            p += 2u + plen;
            switch (pid) {
            case 0:
                dbgMaintEntry("parse XID - private parameter negotiation - set id (ignored)");
                // An empty set id ends this group. If no direction was read before it, compression
                // goes off.
                if (plen == 0) p = end;
                break;
            case 1:
                direction = true;
                if (plen == 1) {
                    dbgMaintEntry("parse XID - private parameter negotiation - compr. direction, remote:%02x, local:%02x",
                                  unsigned(v[0]), unsigned(x.p0));
                    // Only directions both sides offer remain: local 3 and remote 1 give 1.
                    x.p0 &= v[0];
                } else {
                    x.p0 = 0;
                }
                break;
            case 2:
                if (plen == 2) {
                    dbgMaintEntry("parse XID - private parameter negotiation - number of codewords, remote peer:%04x, "
                                  "local:%04x",
                                  unsigned(be16(v)), unsigned(x.p1));
                    x.p1 = std::min(x.p1, be16(v));
                } else {
                    // A P1 of the wrong length becomes 0, which is out of range, so
                    // xid_v42bis_check clears P0 afterwards. P2 is handled the same way.
                    x.p1 = 0;
                }
                break;
            case 3:
                if (plen == 1) {
                    dbgMaintEntry("parse XID - private parameter negotiation - max. string length, remote:%02x, "
                                  "local:%02x",
                                  unsigned(v[0]), unsigned(x.p2));
                    x.p2 = std::min(x.p2, v[0]);
                } else {
                    x.p2 = 0;
                }
                break;
            default:
                dbgMaintEntry("parse XID - private parameter negotiation - unknown (ignored)");
                break;
            }
        }
        if (!direction) x.p0 = 0;
    }
    // A peer that sends no private group has not agreed to V.42bis.
    if (!privateSeen) x.p0 = 0;
    return true;
}

} // namespace

void xid_parse(const uint8_t* info, uint16_t length, L2Instance* l2) {
    parseGroups(info, length, l2);
    // Also after a parse that ended early: an earlier private group may have
    // lowered P1 or P2 already.
    xid_v42bis_check(&l2_v42bis_link(l2)->xid_v42bis, "parse XID");
}

void xid_timers(L2Instance* l2, uint32_t tx_speed, uint32_t rx_speed, uint16_t roundtrip_ms, bool originator) {
    L2V42bisLink* link = l2_v42bis_link(l2);
    uint32_t speed = std::min(tx_speed, rx_speed);
    uint32_t t401 = kXidT401Max;
    // Without a known speed the frame time is unknown: the longest T401.
    if (speed) {
        uint64_t n401 = std::max(link->xid_n401_o, link->xid_n401_a) + 6u;
        // Time to send a full window, in ms: octets times 8 bits times 1000, over the speed. N401
        // 128 with window 15 at 28800 bit/s gives 134 * 15 * 8000 / 28800 = 558; a round trip of
        // 100 makes it 859. The 64-bit type keeps the product from overflowing before the
        // division.
        uint64_t ms = n401 * l2->window * 8000u / speed + roundtrip_ms + 201u;
        t401 = uint32_t(std::clamp<uint64_t>(ms, kXidT401Min, kXidT401Max));
    }
    link->t401_ms = uint16_t(t401);
    link->n401_tx = originator ? link->xid_n401_o : link->xid_n401_a;
}

uint16_t frame_length_init(L2Instance* l2, uint16_t negotiated) {
    FrameAdapt& f = l2_v42bis_link(l2)->frame_adapt;
    f.cap = negotiated;
    f.frames = f.errors = 0;
    f.row = 7; // below 16 octets no row fits: the shortest
    // Rows run from long to short, so the first that fits is the longest allowed: 128 picks row 2,
    // and 100 picks row 3 with 96 octets.
    for (uint8_t r = 0; r < 8; ++r)
        if (kFrameLengthTable[r].length <= negotiated) {
            f.row = r;
            break;
        }
    return kFrameLengthTable[f.row].length;
}

uint16_t frame_length_step(L2Instance* l2, bool sent, bool error) {
    FrameAdapt& f = l2_v42bis_link(l2)->frame_adapt;
    if (f.row > 7) f.row = 7;
    if (sent && f.frames < 255) ++f.frames;
    if (error && f.errors < 255) ++f.errors;
    const FrameLengthRow& row = kFrameLengthTable[f.row];
    // Nothing is judged until the row's frame count is reached. The counters stop at 255, above
    // every threshold in the table, so saturation does not change a decision.
    if (f.frames >= row.frames) {
        // The larger step is tested first, since its error counts also meet the smaller one. In
        // row 2, after 38 frames, 16 errors or more go to row 4, 4 to 15 go to row 3, 3 stay, and
        // fewer go back to row 1 if the cap allows 192 octets. From row 6 only one step is left
        // before the end of the table.
        if (f.errors > row.step2_above && f.row < 7)
            f.row = uint8_t(f.row <= 5 ? f.row + 2 : f.row + 1);
        else if (f.errors > row.step1_above && f.row < 7)
            ++f.row;
        else if (f.errors < row.back_below && f.row > 0 && kFrameLengthTable[f.row - 1].length <= f.cap)
            --f.row;
        // Each judgement starts a new count, even when the row stays, so old errors do not weigh
        // on the next one.
        f.frames = f.errors = 0;
    }
    return kFrameLengthTable[f.row].length;
}
