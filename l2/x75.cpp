// X.75 single-link procedure, LAPB and X.25 layer 2 on B channels (B2 codes
// 1, 5, 7 and 12): a balanced HDLC link, modulo 8 or 128, with frame reject
// and recovery, and for X.75 whole-frame V.42bis compression when an XID
// exchange negotiates it.
#include "l2/hdlc_control.h"
#include "l2/l2link.h"
#include "l2/l2proto.h"
#include "l2/v42bis.h"
#include "l2/xid.h"

#include "softstack/mif.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

using namespace l2ctl; // control octets and condition bits

using X75Area = L2LinkArea;
X75Area* area(L2Instance* l2) {
    return l2_link_area(l2);
}
L2V42bisLink* link(L2Instance* l2) {
    return l2_v42bis_link(l2);
}

constexpr L2ModemDefaults kModemDefaults{0x03, 0x08};

// link_flags
constexpr uint8_t kLinkStatsOwed = 0x01;
// Set at attach when V.42bis may be tried. It lets tryV42bis take the bulk buffer, and reinit and
// x75Release give that buffer back while the bit is set.
constexpr uint8_t kLinkTrial = 0x02;
constexpr uint8_t kLinkUpperAsked = 0x04;
constexpr uint8_t kLinkIndicated = 0x08;

// cond_flags
constexpr uint8_t kPeerReset = 0x20;
// Data has gone in either direction. A SABM on a connected link resets it only with this bit set;
// without data so far, the SABM is taken as a repeat and just gets its UA. enterConnected leaves
// the bit as it is, startSabm clears it.
constexpr uint8_t kDataSeen = 0x40;

// resp_pending
constexpr uint16_t kRespS = 0x01;
constexpr uint16_t kRespDm = 0x02;
constexpr uint16_t kRespUa = 0x04;
constexpr uint16_t kRespFrmr = 0x08;
// The F names are the same answers with the final bit set, for a frame that came with P. x75Tx
// sends the F form first and drops the plain one with it.
constexpr uint16_t kRespSF = 0x10;
constexpr uint16_t kRespDmF = 0x20;
constexpr uint16_t kRespUaF = 0x40;
// UA whose information field is the XID information put in the request queue by queueXid. x75Tx
// sends it together with the next message of the ready queue.
constexpr uint16_t kRespUaXid = 0x80;
constexpr uint16_t kRespUaFXid = 0x100;
constexpr uint16_t kRespAckByI = 0x200;
// cmd_pending
constexpr uint16_t kCmdS = 0x01;
constexpr uint16_t kCmdPoll = 0x02;
constexpr uint16_t kCmdSabm = 0x04;
constexpr uint16_t kCmdDisc = 0x10;
constexpr uint16_t kCmdXid = 0x40;
// cmd_outstanding
constexpr uint8_t kOutPoll = 0x02;
constexpr uint8_t kOutSabm = 0x04;
// Pending bits are commands still to be sent, outstanding bits are commands sent and not yet
// answered. The two sets have different values: DISC is 0x10 while pending and 0x08 while
// outstanding.
constexpr uint8_t kOutDisc = 0x08;

// Control octets (P/F clear).

// W/X/Y/Z of a frame reject.
constexpr uint8_t kW = 1;
// Goes together with W when an S frame or a response has a length that does not fit its type.
constexpr uint8_t kX = 2;
// Information field too long: a plain one that passes max_frame, or a compressed one whose decoded
// form does.
constexpr uint8_t kY = 4;
// N(R) outside V(A)..V(S), as reported by ackNr.
constexpr uint8_t kZ = 8;

// Timer numbers, matching the timer_fn slots that X75Attach fills: 0 runs the expiry function of
// the current state, 1 runs x75ReleaseWaitExpired.
constexpr uint8_t kT1 = 0;
constexpr uint8_t kReleaseWait = 1;
// In timer ticks. kCtsWait's 5 ticks are 100 ms, so 50 ticks are one second. Repeated SABMs and
// XIDs use the link's own t1_ticks instead.
constexpr uint16_t kFirstWait = 50; // first SABM, first XID, every DISC
constexpr uint16_t kCtsWait = 5;
// Kept in `retry` while a release waits for acknowledgements. Real retry counts end at 7 or 8, so
// the value cannot be mistaken for one.
constexpr uint8_t kRetryReleasing = 254;
// N(R) has at most seven bits, 0..127, so 128 cannot be a real one.
constexpr uint8_t kInvalidNr = 128;
// Budget of one compressData call: each encoder call gets it by pointer, and the loop ends once it
// is 0. The rest of the data waits for a later service pass.
constexpr uint16_t kCompressAllowance = 32000;

// The header handed to the pump: u16 count, address, control octet(s), FRMR
// information.
uint8_t header[2 + 1 + 2 + 5];

// `modulo` holds the mask 7 or 127, not the modulus itself, which is why seq can simply AND with
// it.
bool mod128(const L2Instance* l2) {
    return l2->modulo == 127;
}
uint8_t sabmCode(const L2Instance* l2) {
    return mod128(l2) ? kSabme : kSabm;
}
// The address tells commands from responses. Our commands and the peer's responses carry this one;
// the peer's commands and our responses carry inAddr. Which of the two is A or B depends on the
// channel of the last frame or transmit call, so x75Rx and x75Tx set `channel` before anything
// else.
uint8_t outAddr(L2Instance* l2) {
    return area(l2)->channel == 0 ? l2->addr_b : l2->addr_a;
}
uint8_t inAddr(L2Instance* l2) {
    return area(l2)->channel == 0 ? l2->addr_a : l2->addr_b;
}
// Takes an int so that a negative difference wraps correctly. Modulo 8 with V(Q) 1 and V(A) 6: 1 -
// 6 = -5, and -5 & 7 = 3 frames.
uint8_t seq(const L2Instance* l2, int v) {
    return uint8_t(v & l2->modulo);
}

uint8_t headCode(const L2Instance* l2) {
    return l2_head_code(l2);
}
void dropHead(L2Instance* l2) {
    l2_drop_head(l2);
}

// ---- common procedures ---------------------------------------------------------------------

void endV42bis(L2Instance* l2) {
    l2_end_v42bis(l2);
}

void freeBulk(L2Instance* l2) {
    l2_free_bulk(l2, "X.75");
}

// Ends the link from whatever state it is in and tells the layer above. `site` is just a number
// for the log that marks the calling place. resp_pending is left alone on purpose of the callers:
// a UA or DM queued just before the call is still sent by x75Tx in state 0.
void reinit(L2Instance* l2, uint8_t reason, uint16_t site) {
    dbgMaintEntry("X.75 re-init %d %d", int(reason), int(site));
    if (area(l2)->modem.options & L2_OPT_MODEM) mif_update_modem_info(l2->channel_key, nullptr, 0, reason);
    // The layer above gets a reduced set of reasons: 11 becomes 10, 8 stays 8, and the rest become
    // 0. The modem information above gets the reason unchanged.
    l2_indicate(l2, DL_RELEASE, reason == 11 ? 10 : reason == 8 ? 8 : 0);
    endV42bis(l2);
    // Without the trial bit this link has no buffer of its own to give back.
    if (l2->link_flags & kLinkTrial) freeBulk(l2);
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2_flush_ack(l2);
    l2_timer_stop(l2, kT1);
    // The wait for a release belongs to the link that ends here: left to
    // run, it would take down a link set up again within it.
    l2_timer_stop(l2, kReleaseWait);
    l2->state = 0;
}

// Links without the modem option do not wait for CTS.
bool waitingForCts(L2Instance* l2) {
    X75Area* a = area(l2);
    return (a->modem.options & L2_OPT_MODEM) && !(a->modem.status & L2_MODEM_CTS);
}

// Begins a link set-up with a clean slate. rxState0 also calls it for a SABM of the peer:
// enterConnected follows at once and clears the SABM queued here, so it does not go out.
void startSabm(L2Instance* l2) {
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2->cond_flags = 0;
    // A second call in state 1 comes after the peer's DM. The attempt goes quiet, with T1 stopped
    // and no SABM pending, and the state stays 1 so that a SABM of the peer or a release from
    // above is still handled there.
    if (l2->state == 1) {
        l2_timer_stop(l2, kT1);
        return;
    }
    l2->retry = 0;
    l2->state = 1;
    // State 1 with nothing pending and no timer. onModemConnect later starts T1, and its expiry in
    // timerState1 sends the first SABM.
    if (waitingForCts(l2)) return;
    l2->cmd_pending = kCmdSabm;
    l2_schedule_tx(l2);
    l2_timer_start(l2, kT1, kFirstWait);
}

// Queues the XID information of this side first in the request queue (the
// next service pass moves it to the ready queue), ahead of any data the layer
// above queued behind its DL_ESTABLISH: behind such data it stayed queued
// while the SABM went without it, and reached the peer later as a UI frame.
// False when no message could be had.
bool queueXid(L2Instance* l2) {
    uint8_t info[kXidMaxLength];
    uint16_t n = 0;
    xid_build(info, &n, l2);
    // Even empty XID information needs a message, because x75Tx sends the XID control octet only
    // along with a message from the ready queue.
    MsgBuf* m = n ? msg_from_bytes(info, n, nullptr, 0) : msg_alloc();
    if (!m) return false;
    if (!n) msg_set_length(m, 0);
    msg_set_code(m, DL_UNIT_DATA);
    msg_queue_push(m, &l2->request_queue);
    return true;
}

// The XID command and the SABM go out (again). The XID command bit stands
// for a queued copy of the XID information: a copy that has not gone out yet
// is sent as it is, not joined by a second one, which would follow it to the
// peer as a UI frame.
void offerXid(L2Instance* l2) {
    // Has to be read before the next line overwrites all pending commands.
    bool waiting = (l2->cmd_pending & kCmdXid) != 0;
    l2->cmd_pending = kCmdSabm;
    // If no message could be had, the SABM goes alone. The XID goes before the SABM because x75Tx
    // serves the ready queue ahead of the pending commands.
    if (waiting || queueXid(l2)) l2->cmd_pending |= kCmdXid;
}

// State 5 is the set-up with XID exchange. Role 0 only waits here for the peer's SABM; role 1
// sends XID and SABM and repeats both from timerState5. A further XID of the peer leads here again
// and restarts the retry count.
void startXid(L2Instance* l2) {
    l2->state = 5;
    if (l2->role == 0) return;
    l2->cond_flags = 0;
    l2->cmd_outstanding = 0;
    l2->retry = 0;
    if (waitingForCts(l2)) return;
    offerXid(l2);
    l2_schedule_tx(l2);
    l2_timer_start(l2, kT1, kFirstWait);
}

// DISC replaces every other pending command, and frames not yet acknowledged are given up. Answers
// in resp_pending stay and go out ahead of the DISC. The request queue is not touched, so a
// request left there is seen again in state 0.
void startDisc(L2Instance* l2) {
    l2_flush_ack(l2);
    l2->cmd_pending = kCmdDisc;
    l2_timer_start(l2, kT1, kFirstWait);
    l2->retry = 0;
    l2->cmd_outstanding = 0;
    l2_schedule_tx(l2);
    l2->state = 3;
}

// Enters state 2 with all sequence numbers back at 0. Frames that were queued before the reset and
// are still unacknowledged are kept and numbered anew from 0.
void enterConnected(L2Instance* l2) {
    uint8_t prev = l2->state;
    l2_timer_stop(l2, kT1);
    if (prev == 0 || prev == 1 || l2->vq == l2->va) {
        l2->vq = 0;
        l2->retx_next = nullptr;
    } else {
        l2->retx_next = l2->ack_queue.head;
        // The number of unacknowledged and unsent frames becomes the new V(Q). Modulo 8 with V(A)
        // 5 and V(Q) 1: (1 - 5) & 7 = 4, so the four kept frames go out as 0 to 3.
        l2->vq = seq(l2, l2->vq - l2->va);
        l2_schedule_tx(l2);
    }
    l2->vs = l2->va = l2->vr = 0;
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    // The peer's busy state, the timer recovery and the reject exception
    // belong to the link before the reset (the peer's SABM on a connected
    // link, or an XID this side answered): kept, a peer that was busy and
    // never says RR again would hold the renumbered frames back for good.
    l2->cond_flags &= uint8_t(~(kPeerBusy | kRecovery | kSeqError | kRejSent));
    // After a frame reject (state 4) the dictionaries go on as they were; from the other states
    // both directions start afresh. `v42bis` must therefore be settled before the call, and
    // callers that find compression refused set it to null first.
    if (link(l2)->v42bis && prev != 4) {
        v42bis_setup(l2);
        l2->link_flags |= kLinkStatsOwed;
    }
    l2->state = 2;
}

void reportModem(L2Instance* l2, uint8_t code, bool passUp) {
    l2_report_modem(l2, &area(l2)->modem, code, passUp, kModemDefaults);
}

void established(L2Instance* l2) {
    l2_indicate(l2, DL_ESTABLISH, 0);
    l2->link_flags |= kLinkIndicated;
    X75Area* a = area(l2);
    // The two modem reports follow DL_ESTABLISH once. The status bit set below keeps a later reset
    // of the same link from repeating them.
    if ((a->modem.options & L2_OPT_MODEM) && !(a->modem.status & L2_MODEM_REPORTED)) {
        bool up = (a->modem.options & L2_OPT_CONNECT_UP) != 0;
        reportModem(l2, 4, up);
        reportModem(l2, 2, up);
        a->modem.status |= L2_MODEM_REPORTED;
    }
}

// Rejects a frame and goes to state 4. The five values are kept in frmr_info so that timerState4
// can have the same FRMR sent again. `cr` is 1 for a rejected command and 0 for a rejected
// response; `site` is for the log.
void frmr(L2Instance* l2, uint8_t cr, uint8_t c1, uint8_t c2, uint8_t pf, uint8_t wxyz, uint16_t site) {
    l2->frmr_info[0] = cr;
    l2->frmr_info[1] = c1;
    l2->frmr_info[2] = c2;
    l2->frmr_info[3] = pf;
    l2->frmr_info[4] = wxyz;
    dbgMaintEntry("X.75 - frmr: %d %02x %02x %02x %d %02x", int(site), unsigned(cr), unsigned(c1), unsigned(c2),
                  int(pf), unsigned(wxyz));
    l2_count_rx_error(l2);
    l2_timer_start(l2, kT1, l2->t1_ticks);
    l2->retry = 0;
    l2->cond_flags = 0;
    bool sabmOut = l2->cmd_outstanding == kOutSabm;
    l2->cmd_outstanding = 0;
    l2->state = 4;
    // Assigned, not added: acknowledgements still owed are dropped, so the FRMR is the next answer
    // the peer sees.
    l2->resp_pending = kRespFrmr;
    l2->cmd_pending = sabmOut ? kCmdSabm : 0;
    l2_schedule_tx(l2);
}

void respond(L2Instance* l2, uint16_t bits) {
    l2->resp_pending |= bits;
    l2_schedule_tx(l2);
}

// V.42bis trial: memory and parameters of this side.
void v42bisConfig(L2Instance* l2) {
    l2_v42bis_config(l2, area(l2)->config_copy, "X.75", "X.75 - V.42bis B2 configuration parameter error - using default values",
                     "X.75 - V.42bis no B2 configuration parameters - using default values");
}

// Takes the compressor's memory at the first need, not at attach. Callers learn the outcome from
// the link's `v42bis`, which is null when there is no compression.
void tryV42bis(L2Instance* l2) {
    // A buffer already taken means that an earlier XID or request did the work, so a repeated XID
    // does not reset the parameters.
    if (!(l2->link_flags & kLinkTrial) || l2->bulk_begin) return;
    if (!l2_take_bulk_buffer(l2)) return;
    v42bis_check_memory(l2);
    if (link(l2)->v42bis) {
        dbgMaintEntry("X.75 - V.42bis Buffer allocated");
        // The defaults come first, since the B2 configuration then overrides them.
        xid_defaults(l2);
        v42bisConfig(l2);
        return;
    }
    dbgMaintEntry("X.75 - V.42bis buffer allocation failed, no compression");
    free_bulk_buffer(l2->bulk_begin);
    l2->bulk_begin = l2->bulk_next = nullptr;
    l2->bulk_size = 0;
    // Without the bit there is no further attempt, and reinit and x75Release do not free the
    // buffer a second time.
    l2->link_flags &= uint8_t(~kLinkTrial);
}

// An XID answer or offer of the peer; compression off when it leaves P0 0.
void parseXid(L2Instance* l2, const uint8_t* info, uint16_t n) {
    xid_parse(info, n, l2);
    XidV42bis& x = link(l2)->xid_v42bis;
    xid_v42bis_check(&x, "X.75");
}

// ---- acknowledgements ------------------------------------------------------------------------

// Releases the frames N(R) acknowledges; kInvalidNr for an N(R) outside V(A)..V(S).
uint8_t ackNr(L2Instance* l2, uint8_t nr) {
    bool released = false;
    if (!l2_ack_release(l2, nr, &released)) return kInvalidNr;
    // T1 goes on while frames are unacknowledged, a poll is unanswered or the peer is busy. It
    // starts over only when this N(R) released something, so a peer repeating an old N(R) cannot
    // put the expiry off. During recovery it times the poll and is left alone.
    if (l2->va != l2->vs || (l2->cmd_outstanding & kOutPoll) || (l2->cond_flags & kPeerBusy)) {
        if (released && !(l2->cond_flags & kRecovery)) l2_timer_start(l2, kT1, l2->t1_ticks);
    } else {
        // Everything is acknowledged and nothing else needs timing, so recovery ends and a poll
        // not yet sent is no longer wanted.
        l2_timer_stop(l2, kT1);
        l2->cond_flags &= uint8_t(~kRecovery);
        l2->cmd_pending &= uint16_t(~kCmdPoll);
    }
    return nr;
}

// ---- received frames per state -----------------------------------------------------------------

struct Frame {
    uint8_t* b;
    uint16_t n;
    uint8_t addr;
    uint8_t ctl;
};

// The frame starts with a word whose low 15 bits count the octets from the address on. At least
// two must be there, which x75Rx checks before it calls.
Frame frameOf(uint8_t* frame) {
    Frame f{frame + 2, uint16_t(bch_frame_word(frame) & 0x7FFF), 0, 0};
    f.addr = f.b[0];
    f.ctl = f.b[1];
    return f;
}

bool uFrame(uint8_t ctl) {
    return (ctl & 3) == 3;
}
// The P bit of a frame (modulo 128 I and S frames carry it in the second octet).
bool pBit(const L2Instance* l2, const Frame& f) {
    if (mod128(l2) && !uFrame(f.ctl)) return f.n >= 3 && (f.b[2] & 1);
    return (f.ctl & kPf) != 0;
}

// Frames on channel 0 make this side role 1, which offers the XID in startXid; on the other
// channel it waits for the peer's offer.
void noteRole(L2Instance* l2) {
    l2->role = area(l2)->channel == 0 ? 1 : 0;
}

void rxState0(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    noteRole(l2);
    if (area(l2)->channel == 0 && (l2->b2_code == 1 || l2->b2_code == 5) && link(l2)->v42bis) {
        endV42bis(l2);
        freeBulk(l2);
        l2->link_flags &= uint8_t(~kLinkTrial);
    }
    if (f.addr != inAddr(l2)) return;
    uint8_t c = uint8_t(f.ctl & ~kPf);
    // An XID in state 0 goes unanswered when compression is not possible. The SABM that comes
    // after it then sets up a plain link.
    if (c == kXid) {
        tryV42bis(l2);
        if (link(l2)->v42bis) {
            // The count is at least 2 here, so the length cannot go below zero.
            parseXid(l2, f.b + 2, uint16_t(f.n - 2));
            startXid(l2);
        }
        return;
    }
    if (f.n > 2) return;
    bool p = (f.ctl & kPf) != 0;
    if (c == sabmCode(l2)) {
        respond(l2, p ? kRespUaF : kRespUa);
        // Passing through state 1 makes enterConnected start with an empty sequence, V(Q) 0 and
        // nothing to send again.
        startSabm(l2);
        established(l2);
        enterConnected(l2);
        return;
    }
    if (f.ctl == kDisc) {
        respond(l2, kRespDm);
        return;
    }
    // Anything else with P gets DM with F, including a DISC with P: the test above matches the
    // DISC without P only. Modulo 128, only U frames can arrive here with two octets and a P bit.
    if (pBit(l2, f) && (!mod128(l2) || uFrame(f.ctl))) respond(l2, kRespDmF);
}

void rxState1(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    if (f.n != 2) return;
    if (f.addr == inAddr(l2)) {
        // Both sides have sent a SABM. The peer's is answered, but the state stays 1 until our own
        // SABM gets its UA.
        if ((f.ctl & ~kPf) == sabmCode(l2)) {
            respond(l2, (f.ctl & kPf) ? kRespUaF : kRespUa);
        } else if (f.ctl == kDisc || f.ctl == (kDisc | kPf)) {
            respond(l2, f.ctl == kDisc ? kRespDm : kRespDmF);
            reinit(l2, 0, f.ctl == kDisc ? 1016 : 1020);
        }
        return;
    }
    if (f.addr != outAddr(l2)) return;
    // Our SABM goes out with P, so only an answer with F belongs to it.
    if (f.ctl == (kUa | kPf)) {
        established(l2);
        enterConnected(l2);
    } else if (f.ctl == (kDm | kPf)) {
        // The peer refuses. The layer above is told at once, and startSabm in state 1 stops the
        // repetition.
        l2_flush_ack(l2);
        l2_indicate(l2, DL_RELEASE, 10);
        startSabm(l2);
    }
}

// A received information field for the layer above: decompressed when the
// link's decoder runs. Returns the decoder's result, or kNotDelivered when
// no message could be had for it.
constexpr int kNotDelivered = -100;
int deliver(L2Instance* l2, const uint8_t* info, uint16_t n) {
    L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
    // An empty field is passed up as it is, without calling the decoder.
    if (!v || !v->decoder_active || n == 0)
        return l2_indicate_data(l2, DL_DATA, info, n) ? V42BIS_DONE : kNotDelivered;
    // Before decoding, room for the longest decoded frame: a decoder stopped
    // by the pool has moved its dictionary on, and the frame could neither be
    // taken again nor rejected without putting the link out of step.
    l2_deliver_pending(l2);
    if (l2->kept_count || msg_free_count() < msg_chunks_for(l2->max_frame)) return kNotDelivered;
    MsgBuf* m = msg_alloc();
    if (!m) return kNotDelivered; // before decoding: the dictionary is as the peer's resend expects
    MsgCursor c{m, 0};
    // max_frame limits the decoded length here; the received length says little about it.
    int r = v42bis_decode(&v->decoder, info, n, &c, l2->max_frame);
    if (r != V42BIS_DONE) {
        msg_free(m);
        return r;
    }
    msg_set_code(m, DL_DATA);
    msg_set_length(m, c.offset);
    // Added in 32 bits and capped at 65535. A 16-bit sum could wrap to a small number and hide the
    // congestion from serviceState2.
    l2->held_bytes = uint16_t(std::min<uint32_t>(0xFFFF, uint32_t(l2->held_bytes) + c.offset + kL2MessageOverhead));
    l2_count_rx(l2, c.offset);
    msg_queue_append(m, l2->upper_queue);
    if (l2->held_bytes > kL2HeldLimit) l2->congested = 1;
    l2_signal_upper(l2, L2_EVENT_MESSAGE);
    return V42BIS_DONE;
}

// Handles N(S) first and N(R) last. Even a frame out of sequence carries a valid acknowledgement,
// so its N(R) still counts; a frame dropped while this side is busy is ignored together with its
// N(R).
void rxIFrame(L2Instance* l2, const Frame& f) {
    bool m128 = mod128(l2);
    uint8_t hdr = m128 ? 3 : 2;
    uint8_t ns = m128 ? uint8_t(f.ctl >> 1) : uint8_t((f.ctl >> 1) & 7);
    uint8_t nr = m128 ? uint8_t(f.b[2] >> 1) : uint8_t(f.ctl >> 5);
    uint8_t c2 = m128 ? f.b[2] : 0;
    bool p = pBit(l2, f);
    if (p) {
        l2_count_rx_error(l2);
        l2->resp_pending |= kRespSF;
    }
    l2_schedule_tx(l2);
    // The poll above is still answered, so the peer learns of the busy state. The frame itself is
    // not acknowledged and has to come again.
    if (l2->cond_flags & kOwnBusy) return;
    if (ns == l2->vr) {
        l2->resp_pending |= kRespS;
        l2->cond_flags &= uint8_t(~(kSeqError | kRejSent));
        int r = deliver(l2, f.b + hdr, uint16_t(f.n - hdr));
        if (r == kNotDelivered) {
            // Not acknowledged but rejected, so that the peer sends it again.
            l2->cond_flags |= kSeqError;
        } else {
            // The decoder has taken the frame, so it counts as received even when its result ends
            // the link below.
            l2->vr = seq(l2, l2->vr + 1);
            l2->cond_flags |= kDataSeen;
            // After a decoder error the dictionaries of the two sides no longer agree, and sending
            // the frame again would not help. The link is taken down.
            if (r == V42BIS_ERROR) {
                startDisc(l2);
                return;
            }
            if (r == V42BIS_OUTPUT_FULL) {
                frmr(l2, 1, f.ctl, c2, p, kY, 1181);
                return;
            }
        }
    } else if (!(l2->cond_flags & kSeqError)) {
        // Only the first frame out of sequence asks for an S frame. Those after it are dropped
        // quietly until the expected N(S) arrives, so one gap leads to one reject. Example: V(R) 3
        // and frames 4, 5, 6 arrive; 4 sets the condition, 5 and 6 add nothing.
        l2->cond_flags |= kSeqError;
        l2->resp_pending |= kRespS;
    }
    if (ackNr(l2, nr) == kInvalidNr) frmr(l2, 1, f.ctl, c2, p, kZ, 1207);
}

// The S frames of both directions after their length and N(R) checks.
void rxSFrame(L2Instance* l2, const Frame& f, bool command) {
    bool m128 = mod128(l2);
    // Modulo 8 the N(R) shares the octet with the type, so the upper half is masked off. Modulo
    // 128 the first octet holds the type and the second the N(R).
    uint8_t type = uint8_t(m128 ? f.ctl : (f.ctl & 0x0F));
    uint8_t nr = m128 ? uint8_t(f.b[2] >> 1) : uint8_t(f.ctl >> 5);
    uint8_t c2 = m128 ? f.b[2] : 0;
    bool pf = pBit(l2, f);
    uint8_t typeNoPf = uint8_t(type & ~kPf);
    if (typeNoPf != kRr && typeNoPf != kRnr && typeNoPf != kRej) {
        frmr(l2, command ? 1 : 0, f.ctl, c2, pf, kW, command ? 1277 : 1393);
        return;
    }
    if (ackNr(l2, nr) == kInvalidNr) {
        frmr(l2, command ? 1 : 0, f.ctl, c2, pf, kZ, command ? 1237 : 1355);
        return;
    }
    bool wasBusy = (l2->cond_flags & kPeerBusy) != 0;
    // Sends again from N(R) on. ackNr has just released all frames before it, so the head of the
    // ack queue is the frame with this number. With V(A) 2, V(S) 6 and a REJ with N(R) 4, frames 2
    // and 3 are released, and 4 and 5 go out again.
    auto rewind = [&] {
        l2->vs = nr;
        l2->retx_next = l2->ack_queue.head;
    };
    if (command) {
        if (pf) respond(l2, kRespSF);
        switch (typeNoPf) {
        case kRr:
            l2->cond_flags &= uint8_t(~kPeerBusy);
            if (l2->va == l2->vs && !(l2->cmd_outstanding & kOutPoll)) {
                l2_timer_stop(l2, kT1);
                l2->cond_flags &= uint8_t(~kRecovery);
            }
            break;
        case kRnr:
            l2->cond_flags |= kPeerBusy;
            // T1 must run while the peer is busy: its expiry polls the peer, which finds the end
            // of the busy state even if the peer's RR is lost.
            if (!l2->timer_count[kT1]) l2_timer_start(l2, kT1, l2->t1_ticks);
            break;
        default:
            // A REJ that ends a busy state reports frames the peer dropped while busy, so it does
            // not count as a transmission error.
            if (!wasBusy) l2_count_tx_error(l2);
            l2->cond_flags &= uint8_t(~kPeerBusy);
            rewind();
            break;
        }
        l2_schedule_tx(l2);
        return;
    }
    if (pf) {
        // An F that answers no poll of ours is ignored, except for its N(R), which is already
        // taken.
        if (!(l2->cmd_outstanding & kOutPoll)) return;
        l2->cond_flags &= uint8_t(~kRecovery);
        l2->cmd_outstanding &= uint8_t(~kOutPoll);
        // The answer to a poll shows exactly what has arrived. Whatever it does not acknowledge is
        // sent again.
        rewind();
    }
    switch (typeNoPf) {
    case kRr: l2->cond_flags &= uint8_t(~kPeerBusy); break;
    case kRej:
        if (!wasBusy) l2_count_tx_error(l2);
        l2->cond_flags &= uint8_t(~kPeerBusy);
        rewind();
        break;
    default:
        // A repeated RNR does not restart T1, or a peer sending it often would keep the timer from
        // expiring.
        if (wasBusy) break;
        l2->cond_flags |= kPeerBusy;
        if (!(l2->cond_flags & kRecovery))
            l2_timer_start(l2, kT1, l2->t1_ticks);
        else if (!l2->timer_count[kT1])
            l2_timer_start(l2, kT1, l2->t1_ticks);
        break;
    }
    l2_schedule_tx(l2);
}

void rxState2(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    bool m128 = mod128(l2);
    bool isI = (f.ctl & 1) == 0;
    bool isS = (f.ctl & 3) == 1;
    bool p = pBit(l2, f);
    if (f.addr == inAddr(l2)) {
        if (isI) {
            if (m128 && f.n < 3) return;
            uint16_t limit = uint16_t(l2->max_frame + (m128 ? 3 : 2));
            // With a running decoder the decoded length decides, and deliver has the decoder check
            // that.
            if (f.n > limit && !link(l2)->v42bis) {
                frmr(l2, 1, f.ctl, m128 ? f.b[2] : 0, p, kY, m128 ? 1132 : 1122);
                return;
            }
            rxIFrame(l2, f);
            return;
        }
        if (isS) {
            if (m128 && f.n < 3) return;
            if (f.n != (m128 ? 3 : 2)) {
                frmr(l2, 1, f.ctl, m128 ? f.b[2] : 0, p, kW | kX, m128 ? 1228 : 1218);
                return;
            }
            rxSFrame(l2, f, true);
            return;
        }
        uint8_t c = uint8_t(f.ctl & ~kPf);
        if (f.n != 2) {
            frmr(l2, 1, f.ctl, 0, p, kW, 1286);
        } else if (c == sabmCode(l2)) {
            respond(l2, p ? kRespUaF : kRespUa);
            // No data since the set-up means that the peer probably missed our UA and repeats its
            // SABM: the UA is enough. Otherwise the peer really resets the link, and this side
            // starts its numbers again too.
            if (l2->cond_flags & kDataSeen) {
                established(l2);
                enterConnected(l2);
            }
        } else if (c == kDisc) {
            respond(l2, p ? kRespUaF : kRespUa);
            reinit(l2, 0, 1307);
        } else {
            frmr(l2, 1, c, 0, p, kW, 1310);
        }
        return;
    }
    if (f.addr != outAddr(l2)) return;
    if (isI) {
        if (m128 && f.n < 3) return;
        frmr(l2, 0, f.ctl, m128 ? f.b[2] : 0, p, kW, 1328);
        return;
    }
    if (isS) {
        if (f.n != (m128 ? 3 : 2)) {
            if (m128 && f.n < 3) return;
            frmr(l2, 0, f.ctl, m128 ? f.b[2] : 0, p, kW | kX, m128 ? 1346 : 1336);
            return;
        }
        rxSFrame(l2, f, false);
        return;
    }
    uint8_t c = uint8_t(f.ctl & ~kPf);
    if (c == kFrmr) {
        l2_count_tx_error(l2);
        // A complete FRMR has three octets of information modulo 8 and five modulo 128, after
        // address and control: 5 or 7 in all. It cannot be repaired by sending again, so the link
        // is disconnected.
        if (f.n == (m128 ? 7 : 5))
            startDisc(l2);
        else
            frmr(l2, 0, f.ctl, 0, p, kW | kX, 1405);
        return;
    }
    if (f.n != 2) {
        frmr(l2, 0, f.ctl, 0, p, kW | kX, 1413);
    } else if (c == kDm) {
        // DM means that the peer has no link any more, so no DISC is sent.
        reinit(l2, 0, 1417);
    } else if (c != kUa) {
        frmr(l2, 0, f.ctl, 0, p, kW, 1420);
    }
}

void rxState3(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    uint8_t c = uint8_t(f.ctl & ~kPf);
    bool p = (f.ctl & kPf) != 0;
    if (f.addr == inAddr(l2) && f.n == 2) {
        // The peer's SABM crossed our DISC. It is refused with DM and the link ends; the peer has
        // to try again in state 0.
        if (c == sabmCode(l2)) {
            respond(l2, p ? kRespDmF : kRespDm);
            reinit(l2, 0, 1692);
        } else if (c == kDisc) {
            respond(l2, p ? kRespUaF : kRespUa);
            reinit(l2, 0, p ? 1700 : 1696);
        }
        return;
    }
    // DISC goes out with P, so only UA or DM with F ends the wait.
    if (f.addr == outAddr(l2) && f.n == 2 && (f.ctl == (kUa | kPf) || f.ctl == (kDm | kPf))) reinit(l2, 0, 1710);
}

void rxState4(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    uint8_t c = uint8_t(f.ctl & ~kPf);
    bool p = (f.ctl & kPf) != 0;
    if (f.addr == inAddr(l2)) {
        if (c == sabmCode(l2)) {
            respond(l2, p ? kRespUaF : kRespUa);
            // x75Tx sends the UA before an FRMR. Left pending, the FRMR would follow it and reject
            // the link that was just reset.
            l2->resp_pending &= uint16_t(~kRespFrmr);
            enterConnected(l2);
            // Data requests queued above belong to the link before the reset. With this flag set
            // serviceState2 and compressData discard them until the layer above sends
            // DL_ESTABLISH.
            l2->cond_flags |= kPeerReset;
        } else if (c == kDisc) {
            respond(l2, p ? kRespUaF : kRespUa);
            l2->resp_pending &= uint16_t(~kRespFrmr);
            reinit(l2, 0, 1775);
        } else if (c == kDm) {
            reinit(l2, 0, 1778);
        }
        return;
    }
    if (f.addr == outAddr(l2)) {
        if (c == kUa && l2->cmd_outstanding == kOutSabm) {
            l2->resp_pending &= uint16_t(~kRespFrmr);
            enterConnected(l2);
        }
        return;
    }
    l2_flush_ack(l2);
    startDisc(l2);
}

void rxState5(L2Instance* l2, uint8_t* frame) {
    Frame f = frameOf(frame);
    noteRole(l2);
    uint8_t c = uint8_t(f.ctl & ~kPf);
    bool p = pBit(l2, f);
    if (f.addr == inAddr(l2) && c == kXid) {
        parseXid(l2, f.b + 2, uint16_t(f.n - 2));
        startXid(l2);
        return;
    }
    if (f.addr == inAddr(l2) && f.n == 2 && c == sabmCode(l2)) {
        // Our parameters go back in the UA. The XID information is built first, while the link
        // still has its compression state.
        queueXid(l2);
        l2->resp_pending |= (f.ctl & kPf) ? kRespUaFXid : kRespUaXid;
        l2_schedule_tx(l2);
        // P0 0 means that no direction is compressed. It has to be cleared before enterConnected,
        // which would otherwise set up the dictionaries.
        if (link(l2)->xid_v42bis.p0 == 0) link(l2)->v42bis = nullptr;
        established(l2);
        enterConnected(l2);
        return;
    }
    if (f.addr == outAddr(l2) && f.ctl == (kUa | kPf)) {
        if (f.n > 2) {
            parseXid(l2, f.b + 2, uint16_t(f.n - 2));
            if (link(l2)->xid_v42bis.p0 == 0) link(l2)->v42bis = nullptr;
        } else {
            // A UA without information comes from a peer that did not take up the XID, so the link
            // runs without compression.
            link(l2)->v42bis = nullptr;
        }
        established(l2);
        enterConnected(l2);
        return;
    }
    // A refusal does not end the attempt here: T1 keeps running and timerState5 offers XID and
    // SABM again.
    if (f.addr == outAddr(l2) && f.ctl == (kDm | kPf)) return;
    if (f.addr == inAddr(l2) && f.n > 2) return;
    if (f.ctl == kDisc) {
        respond(l2, kRespDm);
        return;
    }
    if (p && (!mod128(l2) || uFrame(f.ctl) || f.n >= 3)) respond(l2, kRespDmF);
}

// ---- service per state -------------------------------------------------------------------------

void serviceState0(L2Instance* l2, uint8_t status, uint16_t) {
    uint8_t code = headCode(l2);
    if (!code) return;
    if (code == DL_ESTABLISH) {
        l2->link_flags |= kLinkUpperAsked;
        if (status != 0) {
            // Off the queue first: the XID information goes in at its head.
            dropHead(l2);
            l2->role = 1;
            // Only code 12 offers XID when this side calls. With the other codes compression can
            // still come about when the peer sends an XID first.
            if (l2->b2_code == 12) {
                tryV42bis(l2);
                if (link(l2)->v42bis)
                    startXid(l2);
                else
                    startSabm(l2);
            } else {
                link(l2)->v42bis = nullptr;
                startSabm(l2);
            }
            // Answers to frames received before this call have no meaning for the new link.
            l2->resp_pending = 0;
            return;
        }
        dropHead(l2);
        l2_flush_ack(l2);
        // Layer 1 is down, so the request is answered at once with a release.
        reinit(l2, 0, 814);
        return;
    }
    // Without a link there is nowhere to send data, so such requests are discarded.
    dropHead(l2);
    if (code == DL_RELEASE) {
        l2->link_flags |= kLinkUpperAsked;
        l2_flush_ack(l2);
        // The link is already down; reinit gives the layer above the release it waits for.
        reinit(l2, 0, 820);
    }
}

void serviceState1(L2Instance* l2, uint8_t, uint16_t) {
    // Other requests stay queued until the link is up. Reason 11 reaches the layer above as 10.
    if (headCode(l2) != DL_RELEASE) return;
    dropHead(l2);
    reinit(l2, 11, 1042);
}

void serviceState5(L2Instance* l2, uint8_t, uint16_t) {
    if (headCode(l2) != DL_RELEASE) return;
    dropHead(l2);
    reinit(l2, 11, 946);
}

void serviceState3(L2Instance* l2, uint8_t, uint16_t) {
    if (headCode(l2) != DL_RELEASE) return;
    dropHead(l2);
    reinit(l2, 0, 1721);
}

void serviceState4(L2Instance* l2, uint8_t, uint16_t) {
    uint8_t code = headCode(l2);
    if (code != DL_ESTABLISH && code != DL_RELEASE) return;
    // A DL_ESTABLISH stays at the head. State 3 does not touch it, and after the disconnect
    // serviceState0 finds it and sets the link up again.
    if (code == DL_RELEASE) dropHead(l2);
    l2_flush_ack(l2);
    startDisc(l2);
}

// V(Q) counts frames queued, V(S) frames sent and V(A) frames acknowledged. The frame waits in the
// ack queue from here on, both before it is sent and until it is acknowledged.
void queueForAck(L2Instance* l2, MsgBuf* m) {
    msg_set_code(m, 0);
    msg_queue_append(m, &l2->ack_queue);
    // Null means that all frames before this one have been sent, so sending goes on with it.
    if (!l2->retx_next) l2->retx_next = m;
    l2->vq = seq(l2, l2->vq + 1);
    l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
    l2_count_tx(l2, msg_length(m));
    l2_schedule_tx(l2);
}

// Turns data requests into compressed frames until the allowance, the sequence numbers, the pool
// or the requests run out. compress_cursor keeps the place within the head request between calls,
// so that request must stay at the head until it is finished.
void compressData(L2Instance* l2) {
    L2V42bisLink* lk = link(l2);
    X75Area* a = area(l2);
    DICTIONARY* enc = &lk->v42bis->encoder;
    uint16_t allowance = kCompressAllowance;
    // False when the frame's message could not be had.
    auto send = [&](const uint8_t* out, uint16_t n) {
        // After a reset by the peer the output is discarded, but the encoder still takes in the
        // requests so that they leave the queue.
        if (l2->cond_flags & kPeerReset) return true;
        l2->cond_flags |= kDataSeen;
        // No octets means that the encoder keeps its output for the next call, which is no
        // failure.
        if (!n || !out) return true;
        MsgBuf* m = msg_from_bytes(out, n, nullptr, 0);
        if (!m) return false;
        queueForAck(l2, m);
        return true;
    };
    // At most `modulo` frames are queued. With V(A) 0 modulo 8, V(Q) stops at 7, because an eighth
    // frame would make V(Q) equal to V(A), which stands for empty.
    while (allowance && seq(l2, l2->vq + 1) != l2->va) {
        if (!a->compress_cursor.chunk && !enc->carried_count) {
            if (headCode(l2) != DL_DATA) return;
            a->compress_cursor = MsgCursor{l2->request_queue.head, 0};
        }
        // Once the encoder has taken input its output must become a frame:
        // the dictionary has moved on and the peer's decoder follows it. So
        // the pool must hold the largest output before the call; short of
        // that the request waits for chunks to come back.
        if (msg_free_count() < msg_chunks_for(MAX_PACKET_SIZE)) return;
        uint8_t* out = nullptr;
        if (!a->compress_cursor.chunk) {
            // The end of the last message went past the frame limit: the
            // octets the encoder carried go as a frame of their own rather
            // than wait for a next message.
            MsgCursor none{nullptr, 0};
            uint16_t n = v42bis_encode(enc, &none, 0, 0, &allowance, lk->transparent_tx, lk->compressed_tx, &out,
                                       MAX_PACKET_SIZE);
            if (!send(out, n)) return;
            continue;
        }
        MsgBuf* msg = l2->request_queue.head;
        uint16_t left = uint16_t(msg_length(msg) - a->compress_cursor.offset);
        uint16_t before = a->compress_cursor.offset;
        uint16_t n = v42bis_encode(enc, &a->compress_cursor, left, 0, &allowance, lk->transparent_tx,
                                   lk->compressed_tx, &out, MAX_PACKET_SIZE);
        bool finished = a->compress_cursor.offset >= msg_length(msg);
        if (finished) {
            // The cursor is cleared before the message it points into is dropped.
            a->compress_cursor = MsgCursor{nullptr, 0};
            dropHead(l2);
            // Output past the limit is carried by the encoder.
            if (enc->carried_count) dbgMaintEntry("X.75 - fatal, V.42bis did not compress the whole frame at once");
        } else if (n) {
            dbgMaintEntry("X.75 - fatal, V.42bis did not compress the whole frame at once");
        }
        // A call that neither took input nor gave output would repeat forever.
        if (!finished && !n && a->compress_cursor.offset == before) return;
        if (!send(out, n)) return;
    }
}

// Octets the encoder carried past the frame limit at the end of a message.
bool carriedOutput(L2Instance* l2) {
    L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
    return v && v->encoder_active && v->encoder.carried_count && !area(l2)->compress_cursor.chunk;
}

void serviceState2(L2Instance* l2, uint8_t, uint16_t) {
    // Two limits keep the state from flapping: busy begins above kL2HeldLimit and ends below
    // kL2CongestionClear; in between it stays as it is.
    if (l2->held_bytes > kL2HeldLimit && !(l2->cond_flags & kOwnBusy)) {
        l2->cond_flags |= kOwnBusy;
    } else if (l2->held_bytes < kL2CongestionClear && (l2->cond_flags & kOwnBusy)) {
        l2->cond_flags &= uint8_t(~kOwnBusy);
        // The poll tells the peer that we take frames again, and its answer shows where sending
        // stands.
        l2->cmd_pending |= kCmdPoll;
        l2_schedule_tx(l2);
    }
    // They go before anything else: a release waits for them, and no later
    // message is needed to send them.
    if (carriedOutput(l2)) compressData(l2);
    switch (headCode(l2)) {
    case 0: return;
    case DL_ESTABLISH:
        l2->link_flags |= kLinkUpperAsked;
        if (l2->cond_flags & kPeerReset) {
            l2->cond_flags &= uint8_t(~kPeerReset);
            return;
        }
        l2_flush_ack(l2);
        dropHead(l2);
        startSabm(l2);
        return;
    case DL_RELEASE:
        // A release waits until the frames sent are acknowledged. If the link is already in
        // recovery, the peer has been silent for a while and the DISC goes at once.
        if (l2->vs == l2->va || ((l2->cond_flags & kRecovery) && l2->retry != kRetryReleasing)) {
            l2_timer_stop(l2, kReleaseWait);
            dropHead(l2);
            startDisc(l2);
            return;
        }
        // DL_RELEASE stays at the head of the queue, so each service pass comes back here and
        // checks again whether V(S) has reached V(A).
        if (l2->retry == kRetryReleasing) return;
        // Either timer ends the wait with a DISC if the acknowledgements do not come.
        l2_timer_start(l2, kT1, l2->t1_ticks);
        l2_timer_start(l2, kReleaseWait, l2->t1_ticks);
        l2->cond_flags |= kRecovery;
        l2->retry = kRetryReleasing;
        if (!(l2->cmd_pending & kCmdPoll) && !(l2->cmd_outstanding & kOutPoll)) {
            l2->cmd_pending = kCmdPoll;
            l2_schedule_tx(l2);
        }
        return;
    case DL_DATA: {
        L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
        if (v && v->encoder_active) {
            compressData(l2);
            return;
        }
        if (l2->cond_flags & kPeerReset) {
            dropHead(l2);
            return;
        }
        // All sequence numbers are in use; the request stays queued until an acknowledgement frees
        // one.
        if (seq(l2, l2->vq + 1) == l2->va) return;
        l2->cond_flags |= kDataSeen;
        queueForAck(l2, msg_queue_pop(&l2->request_queue));
        return;
    }
    default: dropHead(l2); return;
    }
}

// ---- timers per state --------------------------------------------------------------------------

void timerState0(L2Instance*) {}

void timerState1(L2Instance* l2) {
    // With the SABM from startSabm, expiries 1 to 7 make eight SABMs in all; the eighth expiry
    // gives up.
    if (++l2->retry >= 8) {
        reinit(l2, 0, 1052);
        return;
    }
    l2->cmd_pending = kCmdSabm;
    l2_timer_start(l2, kT1, l2->t1_ticks);
    l2_schedule_tx(l2);
}

// The first expiry begins recovery with retry 0 and later ones count up. Polls go out at retry 0
// to 6, and the eighth expiry in a row ends the link.
void timerState2(L2Instance* l2) {
    if (l2->retry == kRetryReleasing) {
        dbgMaintEntry("timeout in release");
        l2_timer_stop(l2, kReleaseWait);
        if (headCode(l2) == DL_RELEASE) dropHead(l2);
        startDisc(l2);
        return;
    }
    // The poll or its answer is taken as lost, which lets x75Tx send the next one.
    l2->cmd_outstanding &= uint8_t(~kOutPoll);
    if (!(l2->cond_flags & kRecovery)) {
        l2->cond_flags |= kRecovery;
        l2->retry = 0;
    } else {
        ++l2->retry;
    }
    if (l2->retry >= 7) {
        reinit(l2, 0, 1639);
        return;
    }
    l2_timer_start(l2, kT1, l2->t1_ticks);
    if ((l2->cond_flags & kPeerBusy) || l2->va != l2->vs) {
        // Waiting for a busy peer is not a transmission error.
        if (!(l2->cond_flags & kPeerBusy)) l2_count_tx_error(l2);
        l2->cmd_pending |= kCmdPoll;
    } else {
        l2_timer_stop(l2, kT1);
        l2->cond_flags &= uint8_t(~kRecovery);
        // Nothing of ours is open, but while this side is busy the polls go on, each repeating our
        // state to the peer.
        if (l2->cond_flags & kOwnBusy) {
            l2_timer_start(l2, kT1, l2->t1_ticks);
            l2->cond_flags |= kRecovery;
            l2->cmd_pending |= kCmdPoll;
        }
    }
    l2_schedule_tx(l2);
}

void timerState3(L2Instance* l2) {
    // Two DISCs in all, each with 50 ticks to be answered; then the link ends without an answer.
    if (++l2->retry >= 2) {
        reinit(l2, 0, 1731);
        return;
    }
    l2->cmd_pending = kCmdDisc;
    l2_timer_start(l2, kT1, kFirstWait);
    l2_schedule_tx(l2);
}

void timerState4(L2Instance* l2) {
    if (++l2->retry >= 8) {
        reinit(l2, 0, 1810);
        return;
    }
    if (l2->cmd_outstanding == kOutSabm || (l2->cmd_pending & kCmdSabm))
        l2->cmd_pending = kCmdSabm;
    else
        l2->resp_pending |= kRespFrmr;
    // The FRMR is repeated in this way until the eighth expiry ends the link.
    l2_timer_start(l2, kT1, l2->t1_ticks);
    l2_schedule_tx(l2);
}

void timerState5(L2Instance* l2) {
    if (++l2->retry >= 8) {
        reinit(l2, 0, 960);
        return;
    }
    // Also the first offer on a modem link that had to wait for CTS.
    offerXid(l2);
    l2->cmd_outstanding = 0;
    l2->cond_flags = 0;
    l2_timer_start(l2, kT1, l2->t1_ticks);
    l2_schedule_tx(l2);
}

constexpr L2StateTable<kX75States> kX75Table = {
    {rxState0, rxState1, rxState2, rxState3, rxState4, rxState5},
    {serviceState0, serviceState1, serviceState2, serviceState3, serviceState4, serviceState5},
    {timerState0, timerState1, timerState2, timerState3, timerState4, timerState5},
};

// ---- provider indications ----------------------------------------------------------------------

void onModemConnect(L2Instance* l2, const uint8_t*, uint16_t, bool ctsNow) {
    // The waiting SABM or XID goes out 100 ms later: the expiry sends it.
    if ((area(l2)->modem.options & L2_OPT_MODEM) && ctsNow && (l2->state == 1 || (l2->state == 5 && l2->role == 1)))
        l2_timer_start(l2, kT1, kCtsWait);
}

void onModemDisconnect(L2Instance* l2, uint8_t cause) {
    l2_flush_ack(l2);
    // A link that was already going down reports reason 0 instead of the modem's cause.
    reinit(l2, (l2->state == 3 || l2->state == 4) ? 0 : cause, 497);
}

constexpr L2ModemHooks kModemHooks{kModemDefaults, onModemConnect, onModemDisconnect};

void indication(L2Instance* l2, uint8_t* frame) {
    l2_modem_indication(l2, &area(l2)->modem, frame, kModemHooks);
}

// ---- entries ---------------------------------------------------------------------------------

void x75Rx(L2Instance* l2, uint8_t* frame, uint8_t channel) {
    uint16_t word = bch_frame_word(frame);
    // An indication of the provider has its own layout behind the word, so it must be sorted out
    // before the word is read as a length.
    if (word & BCH_FRAME_INDICATION) {
        indication(l2, frame);
        return;
    }
    if (word < 2) return;
    // Code 7 keeps fixed addresses whichever channel the frame came on: commands arrive with
    // addr_a and leave with addr_b.
    area(l2)->channel = l2->b2_code == 7 ? 0 : channel;
    Frame f = frameOf(frame);
    // UI frames are handled alike in every state and leave the sequence numbers alone.
    if (f.ctl == kUi) {
        l2_rx_ui(l2, f.b, f.n, inAddr(l2), (l2->cond_flags & kOwnBusy) != 0);
        return;
    }
    if (l2->state < kX75States) kX75Table.rx[l2->state](l2, frame);
}

void x75Service(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    bool fatal = l2_service_fatal(l2, "X.75");
    if (fatal && l2->state != 3 && l2->state != 0) {
        l2_flush_ack(l2);
        startDisc(l2);
    }
    // Status 0 is layer 1 down: no DISC could reach the peer, so the link ends at once. The
    // service call below then already runs in state 0 and answers a waiting DL_ESTABLISH with a
    // release.
    if (status == 0 && l2->state != 0) {
        l2_flush_ack(l2);
        reinit(l2, (l2->state == 3 || l2->state == 4) ? 0 : 8, 538);
    }
    l2_service_ready_ui(l2, true);
    if (l2->state < kX75States) kX75Table.service[l2->state](l2, status, 0);
    l2_service_end(l2);
}

// Builds the frame in the one static header that all links share, so the result holds only until
// the next call. A negative c2 means one control octet; otherwise the count becomes 3.
uint8_t* finish(uint8_t addr, uint8_t c1, int c2) {
    header[2] = addr;
    header[3] = c1;
    uint16_t n = 2;
    if (c2 >= 0) {
        header[4] = uint8_t(c2);
        n = 3;
    }
    bch_set_frame_word(header, n);
    return header;
}

uint8_t* sFrame(L2Instance* l2, uint8_t addr, bool pf) {
    uint8_t type = l2_s_frame_type(l2);
    if (mod128(l2)) return finish(addr, type, (l2->vr << 1) | (pf ? 1 : 0));
    // V(R) goes into the upper three bits. An RR with F and V(R) 5 is 0x01 | 0xA0 | 0x10 = 0xB1;
    // modulo 128 the second octet would be 5 << 1 | 1 = 0x0B.
    return finish(addr, uint8_t(type | (l2->vr & 7) << 5 | (pf ? kPf : 0)), -1);
}

uint8_t* frmrFrame(L2Instance* l2) {
    const uint8_t* fi = l2->frmr_info;
    uint8_t* h = finish(inAddr(l2), uint8_t(kFrmr | (fi[3] ? kPf : 0)), -1);
    uint16_t n = l2_frmr_info(l2, h + 4, mod128(l2));
    // finish counted address and control only; the information is added here.
    bch_set_frame_word(h, uint16_t(2 + n));
    return h;
}

bool iFrameReady(L2Instance* l2) {
    if (l2->state != 2 || (l2->cmd_outstanding & kOutPoll) || l2->vs == l2->vq || !l2->retx_next) return false;
    // Frames sent and not acknowledged, taken over the wrap: modulo 8 with V(A) 6 and V(S) 1 that
    // is 3, which fills a window of 3.
    if (((l2->vs - l2->va) & l2->modulo) == l2->window) return false;
    if (l2->cond_flags & (kPeerBusy | kRecovery)) return false;
    // Compressed frames are kept as sent, so a held one waits as a plain one.
    return !l2_resend_held(l2);
}

// Needs iFrameReady to be true, because it takes retx_next without a test.
uint8_t* iFrame(L2Instance* l2, MsgBuf** cont) {
    if (!(l2->cond_flags & (kOwnBusy | kSeqError))) l2->resp_pending &= uint16_t(~(kRespS | kRespAckByI));
    if (!l2->timer_count[kT1]) l2_timer_start(l2, kT1, l2->t1_ticks);
    uint8_t* h;
    if (mod128(l2))
        h = finish(outAddr(l2), uint8_t(l2->vs << 1), l2->vr << 1);
    else
        h = finish(outAddr(l2), uint8_t((l2->vs & 7) << 1 | (l2->vr & 7) << 5), -1);
    l2->vs = seq(l2, l2->vs + 1);
    *cont = l2->retx_next;
    // The message stays in the ack queue for a possible repeat; the pointer becomes null after the
    // last one.
    l2->retx_next = l2->retx_next->next_msg;
    return h;
}

uint8_t* x75Tx(L2Instance* l2, MsgBuf** cont, uint8_t channel, uint16_t*) {
    area(l2)->channel = l2->b2_code == 7 ? 0 : channel;
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    uint16_t& r = l2->resp_pending;
    uint16_t& c = l2->cmd_pending;
    if (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) {
        msg_queue_append(m, &l2->send_queue);
        *cont = m;
        // The pending bits decide what the message becomes: XID command, UA with XID information,
        // or else a UI frame. This is why queueXid puts its message ahead of all others.
        if (c & kCmdXid) {
            c &= uint16_t(~kCmdXid);
            return finish(outAddr(l2), kXid | kPf, -1);
        }
        if (r & (kRespUaXid | kRespUaFXid)) {
            bool f = (r & kRespUaFXid) != 0;
            r &= uint16_t(~(kRespUaXid | kRespUaFXid));
            return finish(inAddr(l2), f ? kUa | kPf : kUa, -1);
        }
        return finish(outAddr(l2), kUi, -1);
    }
    // Asks for another call, since a message in the send queue is dropped only once its code is 0.
    if (l2->send_queue.head) l2_schedule_tx(l2);
    if (r) {
        if (r & kRespUaF) {
            r &= uint16_t(~(kRespUaF | kRespUa));
            return finish(inAddr(l2), kUa | kPf, -1);
        }
        if (r & kRespUa) {
            r &= uint16_t(~kRespUa);
            return finish(inAddr(l2), kUa, -1);
        }
        if (r & kRespDmF) {
            r &= uint16_t(~(kRespDmF | kRespDm));
            return finish(inAddr(l2), kDm | kPf, -1);
        }
        if (r & kRespDm) {
            r &= uint16_t(~kRespDm);
            return finish(inAddr(l2), kDm, -1);
        }
        if (r & kRespSF) {
            r &= uint16_t(~(kRespSF | kRespS | kRespAckByI));
            return sFrame(l2, inAddr(l2), true);
        }
        if (r & kRespS) {
            if (iFrameReady(l2) && !(r & kRespAckByI)) {
                r |= kRespAckByI;
                return iFrame(l2, cont);
            }
            r &= uint16_t(~(kRespS | kRespAckByI));
            return sFrame(l2, inAddr(l2), false);
        }
        if (r & kRespFrmr) {
            r &= uint16_t(~kRespFrmr);
            return frmrFrame(l2);
        }
        // A leftover bit such as kRespAckByI alone calls for no frame.
        r = 0;
    }
    if (c & kCmdSabm) {
        c &= uint16_t(~kCmdSabm);
        l2->cmd_outstanding = kOutSabm;
        return finish(outAddr(l2), uint8_t(sabmCode(l2) | kPf), -1);
    }
    if (c & kCmdDisc) {
        c &= uint16_t(~kCmdDisc);
        l2->cmd_outstanding = kOutDisc;
        return finish(outAddr(l2), kDisc | kPf, -1);
    }
    if (c & kCmdPoll) {
        // One poll at a time: the new one stays pending until the answer or T1 clears the
        // outstanding one.
        if (l2->cmd_outstanding & kOutPoll) {
            l2_schedule_tx(l2);
        } else {
            // The poll is an S frame itself and so also covers a plain one that was pending.
            c &= uint16_t(~(kCmdS | kCmdPoll));
            l2->cmd_outstanding |= kOutPoll;
            // Every poll runs T1: the poll that follows the end of our own
            // busy state has nothing else timing it, and were it or its
            // answer lost, the outstanding poll would hold every I frame back.
            if (!l2->timer_count[kT1]) l2_timer_start(l2, kT1, l2->t1_ticks);
            return sFrame(l2, outAddr(l2), true);
        }
    } else if (c & kCmdS) {
        c &= uint16_t(~kCmdS);
        return sFrame(l2, outAddr(l2), false);
    }
    if (iFrameReady(l2)) return iFrame(l2, cont);
    return nullptr;
}

void x75Release(L2Instance* l2) {
    dbgMaintEntry("Release - Layer 2 X.75");
    endV42bis(l2);
    if (l2->link_flags & kLinkTrial) freeBulk(l2);
    X75Area* a = area(l2);
    if (a->config_copy) msg_free(a->config_copy);
    if (a->modem.modem_info) msg_free(a->modem.modem_info);
    a->config_copy = nullptr;
    a->modem.modem_info = nullptr;
}

void x75Timer(L2Instance* l2) {
    if (l2->state < kX75States) kX75Table.timer[l2->state](l2);
}

void x75ReleaseWaitExpired(L2Instance* l2) {
    // The wait belongs to a release in the connected state; in the others the link is already
    // ending or gone.
    if (l2->state != 2) return;
    if (headCode(l2) == DL_RELEASE) dropHead(l2);
    l2_flush_ack(l2);
    startDisc(l2);
}

const char* protocolName(uint8_t code) {
    switch (code) {
    case 1: return "X75T";
    case 5: return "X75";
    case 7: return "X25-L2";
    case 12: return "X75 V.42bis";
    default: return nullptr;
    }
}

} // namespace

// Hooks the procedure into the link. Addresses, modulo, window and max_frame are not set here and
// must already be in place.
int X75Attach(L2Instance* l2, uint8_t code, const uint8_t* config) {
    l2->rx = x75Rx;
    l2->service = x75Service;
    l2->tx = x75Tx;
    l2->release = x75Release;
    l2->timer_fn[0] = x75Timer;
    l2->timer_fn[1] = x75ReleaseWaitExpired;
    l2->timer_fn[2] = nullptr;
    l2->timer_fn[3] = nullptr;
    link(l2)->v42bis = nullptr;
    l2->role = 0;
    l2->inq = 0;
    l2->bulk_begin = l2->bulk_next = nullptr;
    l2->bulk_size = 0;
    X75Area* a = area(l2);
    *a = X75Area{};
    if (const char* name = protocolName(code))
        dbgMaintEntry("X.75 - Protocol: %s", name);
    else
        dbgMaintEntry("X.75 - Protocol: %02x", unsigned(code));
    a->modem.options = l2_link_options(config);
    a->modem.options |= uint8_t(mif_x75_options());
    dbgMaintEntry("X.75 %d %02x %02x %d %d %d %02x", int(l2->max_frame), unsigned(l2->addr_a), unsigned(l2->addr_b),
                  int(l2->modulo), int(l2->window), int(l2->xid_len), unsigned(a->modem.options));
    return 1;
}

int X75AttachTryV42bis(L2Instance* l2, uint8_t code, const uint8_t* config) {
    X75Attach(l2, code, config);
    l2->link_flags |= kLinkTrial;
    // The configuration is a length octet followed by that many octets. It is copied because
    // tryV42bis reads it much later; x75Release frees the copy. This must come after X75Attach,
    // which clears the area.
    if (config && config[0]) area(l2)->config_copy = msg_from_bytes(config + 1, config[0], nullptr, 0);
    return 1;
}

int X75AttachByCode(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void*) {
    // The trial is only permitted here. Memory is taken later, when an XID arrives or code 12
    // calls.
    bool trial = code != 7 && l3kind != 2 && l3kind != 5;
    return trial ? X75AttachTryV42bis(l2, code, config) : X75Attach(l2, code, config);
}
