// LAPD: Q.921 data link procedures, modulo 128 or 8, on the D channel and on
// B channels (B2 code 6). The TEI octet, the TEI management flags and timer 2
// belong to TEI management (tei.cpp).
#include "l2/hdlc_control.h"
#include "l2/l2proto.h"

#include "l3/l3.h"
#include "softstack/os_services.h"
#include "sys/base/dbg.h"

namespace {

using namespace l2ctl; // control octets and condition bits

// resp_pending
constexpr uint16_t kRespUaF = 0x40;
// Each response has a bit for F=1 and one for F=0. When lapdTx sends the F=1 form it clears both,
// so one frame answers both requests.
constexpr uint16_t kRespUa = 0x04;
constexpr uint16_t kRespDmF = 0x20;
constexpr uint16_t kRespDm = 0x02;
constexpr uint16_t kRespSF = 0x10;
constexpr uint16_t kRespS = 0x01;
// cmd_pending
constexpr uint16_t kCmdSabme = 0x04;
constexpr uint16_t kCmdDisc = 0x10;
// An S command with P=1 also settles a pending plain one: lapdTx clears kCmdS together with it.
constexpr uint16_t kCmdSP = 0x02;
constexpr uint16_t kCmdS = 0x01;

// Control octets (P/F cleared).

constexpr uint8_t kT200 = 0;
// The timer numbers match the timer_fn slots that LapdAttach fills: 0 is lapdTimer0, 1 is
// lapdT203, 2 is tei_timer.
constexpr uint8_t kT203 = 1;
[[maybe_unused]] constexpr uint8_t kTeiTimer = 2;

// The shared header of the frame being handed down: u16 length, address
// octets, control octet(s).
uint8_t header[2 + 4];

// The modulo field holds the mask for sequence numbers, not their count, so 127 means modulo 128.
// checkNr and rxIFrame use it directly as a mask.
bool mod128(const L2Instance* l2) {
    return l2->modulo == 127;
}
uint8_t seqHeader(const L2Instance* l2) {
    return mod128(l2) ? 4 : 3;
}
// The C/R bit depends on the side: the network sends commands with it set, the user with it clear.
// respCr is the exact opposite, and parse relies on that to tell the two apart.
uint8_t cmdCr(const L2Instance* l2) {
    return lapd_network_side(l2) ? 0x02 : 0;
}
uint8_t respCr(const L2Instance* l2) {
    return lapd_network_side(l2) ? 0 : 0x02;
}
// The mask leaves out the C/R bit and the extension bit; 0x40 >> 2 gives SAPI 16.
bool sapi16(const L2Instance* l2) {
    return (l2->addr_a & 0xFC) == 0x40;
}
bool layer1Active(const L2Instance* l2) {
    return (l2->l1_status & BCH_ACTIVE) != 0;
}
// Only the set-mode command that fits the configured modulus is accepted. In state 3 the other one
// falls through to MDL error L.
uint8_t sabmeCode(const L2Instance* l2) {
    return mod128(l2) ? kSabme : kSabm;
}

void indicateRelease(L2Instance* l2, uint8_t cause) {
    l2_indicate(l2, DL_RELEASE, cause);
}

void flushAll(L2Instance* l2) {
    l2_flush_tx(l2);
    l2_flush_ack(l2);
}

// Ends whatever procedure was running and waits for a new request. resp_pending is left alone on
// purpose of the callers: a UA queued for a DISC just before this call must still go out.
void enterState1(L2Instance* l2) {
    SetL2Led(0);
    // Read before the state is overwritten, because the SAPI 16 timer below is armed only when
    // coming from state 0. timerState1 then starts the link by itself.
    uint8_t from = l2->state;
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2_timer_stop(l2, kT200);
    l2_timer_stop(l2, kT203);
    l2->state = LAPD_TEI_ASSIGNED;
    if (sapi16(l2) && from == LAPD_TEI_UNASSIGNED) l2_timer_start(l2, kT200, kLapdSapi16Timer);
}

// Starts or restarts the SABME exchange. T200 is stopped here and runs again only when lapdTx
// hands the SABME down, so no retry is used up while the frame is still waiting.
void establish(L2Instance* l2) {
    SetL2Led(0);
    l2->cmd_pending |= kCmdSabme;
    // With layer 1 down the SABME just stays pending; serviceState2 activates the channel and
    // schedules the frame once it is up.
    if (layer1Active(l2)) l2_schedule_tx(l2);
    l2_timer_stop(l2, kT200);
    l2_timer_stop(l2, kT203);
    l2->retry = 0;
    // Tells rxState2 how the exchange began: from state 1 its success is reported as DL_ESTABLISH,
    // from state 3 it is a recovery that layer 3 does not hear about.
    l2->prev_state = l2->state;
    l2->state = LAPD_AWAIT_ESTABLISH;
    l2->resp_pending = 0;
}

// Counts sent and unsent frames alike, so it equals the number of unsent ones only while nothing
// is awaiting acknowledgement.
uint8_t ackQueueLength(const L2Instance* l2) {
    uint32_t n = 0;
    for (const MsgBuf* m = l2->ack_queue.head; m; m = m->next_msg) ++n;
    return uint8_t(n & 127);
}

// Restarts the link after a protocol error. Frames survive only if none of them is in flight. With
// V(A) = V(S) = 5 and vq = 8, three unsent frames are kept and become numbers 0 to 2, with vq = 3.
void reEstablish(L2Instance* l2) {
    if (l2->va == l2->vs) {
        // Nothing was sent unacknowledged: the queued frames are kept, renumbered from 0.
        l2->vq = uint8_t((l2->vq - l2->va) & 127);
        l2->vs = l2->va = 0;
        l2->retx_next = l2->ack_queue.head;
    } else {
        // Some frames have been sent and it is unknown which of them arrived. The whole ack queue
        // goes, including frames in it that were not sent yet.
        l2_flush_ack(l2);
    }
    establish(l2);
}

// Starts a link with all sequence numbers at 0. The caller must have emptied the ack queue if it
// holds frames already sent, since whatever is left in it is numbered again as unsent.
void enterState3(L2Instance* l2) {
    SetL2Led(1);
    // The UA that accepts the peer's SABME is queued before this call and has to survive; other
    // responses belong to the old link.
    l2->resp_pending &= (kRespUaF | kRespUa);
    l2->cmd_pending = 0;
    l2->cond_flags = 0;
    l2_timer_stop(l2, kT200);
    l2_timer_start(l2, kT203, kLapdT203);
    l2->retry = 0;
    l2->counter_a = 0;
    l2->vs = l2->va = l2->vr = 0;
    // Frames kept over a re-establishment are all unsent: they stay queued
    // as V(S) 0 onwards (an empty queue gives 0).
    l2->vq = ackQueueLength(l2);
    l2->retx_next = l2->ack_queue.head;
    l2->tei_check = 0;
    l2->state = LAPD_ESTABLISHED;
}

// Makes sure the establishment starts again by itself when a TEI is there: serviceState1 finds the
// request at the head. A request already there is not doubled, and without a free buffer the queue
// stays as it was.
void ensureEstablishAtHead(L2Instance* l2) {
    MsgBuf* head = l2->request_queue.head;
    if (head && (msg_code(head) & 0x0F) == DL_ESTABLISH) return;
    MsgBuf* m = msg_alloc();
    if (!m) return;
    msg_set_code(m, DL_ESTABLISH);
    msg_set_length(m, 0);
    msg_queue_push(m, &l2->request_queue);
}

// Only marks the response; lapdTx builds it later. Equal responses asked for before the next
// transmission merge into one frame.
void respond(L2Instance* l2, uint16_t withF, uint16_t withoutF, bool f) {
    l2->resp_pending |= f ? withF : withoutF;
    l2_schedule_tx(l2);
}

// ---- N(R) and the supervisory frames -----------------------------------------------------

// Checks N(R) and releases what it acknowledges: the number of frames
// acknowledged, or -1 after MDL error J and re-establishment.
int checkNr(L2Instance* l2, uint8_t nr) {
    // The counters run over 7 bits in both modes and are masked only for comparison. Modulo 8 with
    // V(A) = 6, V(S) = 10 and N(R) = 1: x goes 6, 7, 8, 9, and 9 & 7 is 1, so three frames are
    // acknowledged and V(A) becomes 9.
    uint8_t m = l2->modulo;
    uint8_t x = l2->va;
    uint32_t acked = 0;
    while ((x & m) != (nr & m)) {
        // Reaching V(S) without a match means N(R) names a frame that was never sent. With the
        // same counters, N(R) = 3 ends here at x = 10.
        if (x == l2->vs) {
            lapd_mdl_error(l2, 'J');
            reEstablish(l2);
            return -1;
        }
        x = uint8_t((x + 1) & 127);
        ++acked;
    }
    // Frames are released only after N(R) has proved valid, so a bad one leaves the queue for
    // reEstablish to judge.
    for (uint32_t i = 0; i < acked; ++i) l2_ack_head(l2);
    l2->va = x;
    // Progress, or nothing left outstanding, ends the count of fruitless recoveries kept in
    // rxState3Response.
    if (acked || l2->va == l2->vs) l2->counter_a = 0;
    bool busyOrRecovery = (l2->cond_flags & (LAPD_PEER_BUSY | LAPD_TIMER_RECOVERY)) != 0;
    // Nothing is outstanding, so the idle timer T203 replaces T200. While the peer is busy or an
    // enquiry is open, T200 must keep running to repeat the enquiry.
    if (l2->va == l2->vs && !busyOrRecovery) {
        l2_timer_stop(l2, kT200);
        l2_timer_start(l2, kT203, kLapdT203);
    } else if (acked && !busyOrRecovery) {
        // Part of the frames is acknowledged: T200 starts afresh for the rest.
        l2_timer_stop(l2, kT203);
        l2_timer_start(l2, kT200, kLapdT200);
    }
    return int(acked);
}

// Acts on the type of an S frame once checkNr has dealt with its N(R), so V(A) is already current.
// During timer recovery only the busy flag changes; timers and V(S) wait for the response with
// F=1.
void supervisory(L2Instance* l2, uint8_t type, uint8_t nr, bool command, bool acked) {
    bool recovery = (l2->cond_flags & LAPD_TIMER_RECOVERY) != 0;
    switch (type) {
    case kRr:
        l2->cond_flags &= uint8_t(~LAPD_PEER_BUSY);
        if (!recovery) {
            if ((nr & l2->modulo) == (l2->vs & l2->modulo)) {
                l2_timer_stop(l2, kT200);
                l2_timer_start(l2, kT203, kLapdT203);
            } else if (acked) {
                l2_timer_stop(l2, kT203);
                l2_timer_start(l2, kT200, kLapdT200);
            }
        }
        break;
    case kRnr:
        l2->cond_flags |= LAPD_PEER_BUSY;
        if (!recovery) {
            // T200 runs even with nothing outstanding, so that timerState3 asks a busy peer for
            // its state and a lost RR cannot stall the link.
            l2_timer_stop(l2, kT203);
            l2_timer_start(l2, kT200, kLapdT200);
        }
        break;
    default: // REJ
        l2->cond_flags &= uint8_t(~LAPD_PEER_BUSY);
        if (!recovery) {
            // Go back to the oldest unacknowledged frame. With V(A) = 3 and V(S) = 6, frames 3, 4
            // and 5 are sent again. V(S) and retx_next must move together, as iFrame takes the
            // number from one and the message from the other.
            l2->vs = l2->va;
            l2_timer_stop(l2, kT200);
            l2_timer_start(l2, kT203, kLapdT203);
            l2->retx_next = l2->ack_queue.head;
        }
        if (command)
            l2_count_tx_error(l2);
        else
            l2_count_rx_error(l2);
        break;
    }
    l2_schedule_tx(l2);
}

// ---- receive per state --------------------------------------------------------------------

struct Parsed {
    // Points into the received buffer; nothing is copied, so a Parsed is good only as long as the
    // frame.
    uint8_t* b;    // address octet 1
    uint16_t n;    // octets
    bool command;
    uint8_t ctl;   // first control octet
    uint8_t utype; // U frames: control without P/F
    bool pf;       // U frames: P/F
};

// Needs at least three octets after the length word, which lapdRx has checked. The second control
// octet is not read here, because a frame of three octets does not have it.
Parsed parse(L2Instance* l2, uint8_t* frame) {
    Parsed p{};
    p.n = bch_frame_word(frame) & 0x7FFF;
    p.b = frame + 2;
    // The peer is on the other side, so its commands carry the C/R value of our responses. On the
    // network side cmdCr is 2, and a user's command with C/R 0 differs from it.
    p.command = (p.b[0] & 0x02) != cmdCr(l2);
    p.ctl = p.b[2];
    p.utype = uint8_t(p.ctl & ~kPf);
    p.pf = (p.ctl & kPf) != 0;
    return p;
}

bool isU(const Parsed& p) {
    return (p.ctl & 3) == 3;
}

void rxState0(L2Instance*, uint8_t*) {}

void rxState1(L2Instance* l2, uint8_t* frame) {
    Parsed p = parse(l2, frame);
    if (p.n != 3 || !isU(p)) return;
    // A B channel has no configured side. It starts as user, and the peer's first frames show
    // whether the peer is the user: its commands have C/R 0, its responses C/R 1. This end then
    // becomes the network side.
    if (!l2->d_channel) {
        bool cr = (p.b[0] & 0x02) != 0;
        bool learnsUser = (!cr && (p.utype == kSabme || p.utype == kSabm || p.utype == kDisc)) ||
                          (cr && (p.utype == kUa || (p.utype == kDm && !p.pf)));
        if (learnsUser) {
            l2->role &= uint8_t(~1);
            // The change of side turns the meaning of C/R around, so the command flag must be
            // worked out again.
            p = parse(l2, frame);
        }
    }
    if (!p.command) {
        // An unasked DM with F=0 is taken as the peer's wish for a link and starts an
        // establishment from this side.
        if (p.utype == kDm && !p.pf) {
            establish(l2);
        } else if (p.utype == kUa) {
            lapd_mdl_error(l2, 'C');
            l2->tei_check = 0;
        }
        return;
    }
    if (p.utype == sabmeCode(l2)) {
        // The UA queued here outlives enterState3, which keeps just the UA bits.
        respond(l2, kRespUaF, kRespUa, p.pf);
        enterState3(l2);
        l2_indicate(l2, DL_ESTABLISH, 0);
    } else if (p.utype == kDisc) {
        respond(l2, kRespDmF, kRespDm, p.pf);
    }
}

void rxState2(L2Instance* l2, uint8_t* frame) {
    Parsed p = parse(l2, frame);
    if (p.n > 3) {
        // Only an I frame carries a packet; the information of an FRMR or
        // a UI is no data of the link.
        uint8_t h = seqHeader(l2);
        bool iFrame = (p.ctl & 1) == 0;
        if (l2->x25_link && iFrame && p.n > h && l2_indicate_data(l2, DL_DATA, p.b + h, uint16_t(p.n - h)))
            l2->vr = uint8_t((l2->vr + 1) & 127);
        return;
    }
    if (!isU(p)) return;
    if (p.command) {
        if (p.utype == sabmeCode(l2)) {
            respond(l2, kRespUaF, kRespUa, p.pf);
            uint8_t began = l2->prev_state;
            enterState3(l2);
            // A re-establishment begun in state 3 completes without telling layer 3.
            if (began == LAPD_TEI_ASSIGNED) l2_indicate(l2, DL_ESTABLISH, 0);
        } else if (p.utype == kDisc) {
            respond(l2, kRespDmF, kRespDm, p.pf);
        }
        return;
    }
    // The SABME goes out with P=1, so only a UA with F=1 answers it. One with F=0 is MDL error D
    // and leaves the exchange running.
    if (p.utype == kUa && p.pf) {
        uint8_t began = l2->prev_state;
        enterState3(l2);
        if (began == LAPD_TEI_ASSIGNED) {
            // Bit 2 of the role marks an establishment that timerState1 began without a request
            // from layer 3. It is reported as parameter 1 and cleared, so it applies to one
            // establishment only.
            uint16_t parameter = (l2->role & 2) ? 1 : 0;
            l2->role &= uint8_t(~2);
            l2_indicate(l2, DL_ESTABLISH, parameter);
        }
    } else if (p.utype == kUa) {
        lapd_mdl_error(l2, 'D');
    } else if (p.utype == kDm && p.pf) {
        // A DM with F=1 refuses the link. A DM with F=0 matches no branch and is ignored.
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
    }
}

// Waits for the answer to our DISC. A peer's DISC gets its UA but does not end the wait; that
// takes a UA or DM with F=1, the loss of the link, or the last retry in timerState4.
void rxState4(L2Instance* l2, uint8_t* frame) {
    Parsed p = parse(l2, frame);
    if (p.n > 3) {
        lapd_mdl_error(l2, 'N');
        return;
    }
    if (p.command) {
        if (p.utype == kSabme || p.utype == kSabm)
            respond(l2, kRespDmF, kRespDm, p.pf);
        else if (p.utype == kDisc)
            respond(l2, kRespUaF, kRespUa, p.pf);
        else
            lapd_mdl_error(l2, 'L');
        return;
    }
    if ((p.utype == kUa || p.utype == kDm) && p.pf) {
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
    } else if (p.utype == kUa) {
        lapd_mdl_error(l2, 'D');
    }
}

void errorReEstablish(L2Instance* l2, char letter) {
    lapd_mdl_error(l2, letter);
    reEstablish(l2);
}

void rxIFrame(L2Instance* l2, const Parsed& p) {
    // max_frame limits the information field alone, so the header is added.
    uint16_t limit = uint16_t(l2->max_frame + seqHeader(l2));
    if (p.n > limit) {
        errorReEstablish(l2, 'O');
        return;
    }
    // Must come before p.b[3] is read: a modulo 128 frame of three octets has no second control
    // octet.
    if (mod128(l2) && p.n < 4) return;
    uint8_t m = l2->modulo;
    uint8_t ns, nr;
    bool poll;
    // Modulo 128: control octets 0x06 and 0x0B give N(S) = 3, N(R) = 5 and P = 1. Modulo 8 packs
    // the same values into the single octet 0xB6.
    if (mod128(l2)) {
        ns = uint8_t(p.ctl >> 1);
        nr = uint8_t(p.b[3] >> 1);
        poll = (p.b[3] & 1) != 0;
    } else {
        ns = uint8_t((p.ctl >> 1) & 7);
        nr = uint8_t(p.ctl >> 5);
        poll = (p.ctl & kPf) != 0;
    }
    if (poll) {
        l2_count_rx_error(l2);
        l2->resp_pending |= kRespSF;
    }
    if (ns == (l2->vr & m)) {
        l2->cond_flags &= uint8_t(~(LAPD_REJECT | LAPD_REJ_SENT));
        // Queued before the outcome is known. sFrame chooses RR, RNR or REJ from the condition
        // bits at the time of sending, so a reject set below changes the kind of answer.
        l2->resp_pending |= kRespS;
        uint8_t h = seqHeader(l2);
        if (l2->cond_flags & LAPD_OWN_BUSY) {
            // The frame is dropped and V(R) stands still. The reject is remembered, and the REJ
            // goes out after the busy condition ends.
            l2->cond_flags |= LAPD_REJECT;
        } else if (l2_indicate_data(l2, DL_DATA, p.b + h, uint16_t(p.n - h))) {
            // V(R) moves on only after the data has been handed over, for it is what later
            // acknowledges the frame.
            l2->vr = uint8_t((l2->vr + 1) & 127);
        } else {
            // No message for it: the frame is not acknowledged but rejected,
            // so that the peer sends it again, as while busy.
            l2->cond_flags |= LAPD_REJECT;
        }
    } else if (!(l2->cond_flags & LAPD_REJECT)) {
        // Only the first frame out of sequence asks for a REJ. Those that follow are dropped in
        // silence until the expected one arrives and clears the condition.
        l2->cond_flags |= LAPD_REJECT;
        l2->resp_pending |= kRespS;
        l2_count_rx_error(l2);
    }
    l2_schedule_tx(l2);
    // N(R) counts even when the information was dropped. It comes last because an invalid one
    // leaves the state, and establish then also clears the responses queued above.
    checkNr(l2, nr);
}

// An S frame; false when it ended in an error.
bool sFrameFields(L2Instance* l2, const Parsed& p, uint8_t* type, uint8_t* nr, bool* pf) {
    // The frame's length is checked before its second control octet is read.
    if (p.n != (mod128(l2) ? 4 : 3)) {
        // On false the link is already being re-established, so the caller has to stop at once and
        // not use the output values.
        errorReEstablish(l2, 'M');
        return false;
    }
    // In modulo 128 the first octet is the type alone. In modulo 8 the type is the low four bits,
    // with P/F and N(R) above it.
    if (mod128(l2)) {
        *type = p.ctl;
        *nr = uint8_t(p.b[3] >> 1);
        *pf = (p.b[3] & 1) != 0;
    } else {
        *type = uint8_t(p.ctl & 0x0F);
        *nr = uint8_t(p.ctl >> 5);
        *pf = (p.ctl & kPf) != 0;
    }
    if (*type != kRr && *type != kRnr && *type != kRej) {
        errorReEstablish(l2, 'L');
        return false;
    }
    return true;
}

void rxState3Command(L2Instance* l2, const Parsed& p) {
    if ((p.ctl & 1) == 0) {
        rxIFrame(l2, p);
        return;
    }
    if ((p.ctl & 3) == 1) {
        uint8_t type, nr;
        bool poll;
        if (!sFrameFields(l2, p, &type, &nr, &poll)) return;
        // Queued ahead of the N(R) check; should that fail, establish wipes the answer along with
        // the other responses.
        if (poll) respond(l2, kRespSF, kRespSF, true);
        int acked = checkNr(l2, nr);
        // The state is now 2, so the busy flags and timers of state 3 must not be touched any
        // more.
        if (acked < 0) return;
        supervisory(l2, type, nr, true, acked > 0);
        return;
    }
    if (p.utype == kXid) return;
    if (p.utype == kUi) {
        if (p.n < l2->max_frame + 4) return;
        errorReEstablish(l2, 'M');
        return;
    }
    bool known = p.utype == sabmeCode(l2) || p.utype == kDisc;
    // A SABME or DISC has no information field. Unknown commands skip this test and end in error L
    // whatever their length.
    if (known && p.n != 3) {
        errorReEstablish(l2, 'M');
        return;
    }
    if (p.utype == sabmeCode(l2)) {
        respond(l2, kRespUaF, kRespUa, p.pf);
        lapd_mdl_error(l2, 'F');
        // The peer has started over. Frames already sent must leave the queue first, or
        // enterState3 would number them again as unsent. Requests still in request_queue are not
        // affected.
        l2_flush_ack(l2);
        enterState3(l2);
        l2_indicate(l2, DL_ESTABLISH, 0);
    } else if (p.utype == kDisc) {
        respond(l2, kRespUaF, kRespUa, p.pf);
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
    } else {
        errorReEstablish(l2, 'L');
    }
}

void rxState3Response(L2Instance* l2, const Parsed& p) {
    if ((p.ctl & 1) == 0) {
        errorReEstablish(l2, 'L');
        return;
    }
    if (isU(p)) {
        if (p.n != 3) {
            errorReEstablish(l2, 'M');
            return;
        }
        if (p.utype == kDm && p.pf) {
            lapd_mdl_error(l2, 'B');
            // Outside timer recovery a DM with F=1 is only recorded, and the link carries on.
            if (l2->cond_flags & LAPD_TIMER_RECOVERY) reEstablish(l2);
        } else if (p.utype == kDm) {
            errorReEstablish(l2, 'E');
        } else if (p.utype == kUa) {
            lapd_mdl_error(l2, 'C');
        } else {
            errorReEstablish(l2, 'L');
        }
        return;
    }
    uint8_t type, nr;
    bool fin;
    if (!sFrameFields(l2, p, &type, &nr, &fin)) return;
    int acked = checkNr(l2, nr);
    if (acked < 0) return;
    if (fin) {
        if (l2->cond_flags & LAPD_TIMER_RECOVERY) {
            // The response with F=1 answers the enquiry: what N(R) left unacknowledged counts as
            // lost and is sent again from V(A).
            l2->vs = l2->va;
            l2->cond_flags &= uint8_t(~LAPD_TIMER_RECOVERY);
            // The busy flag is still the one from before this frame, since supervisory runs
            // further down.
            if (l2->cond_flags & LAPD_PEER_BUSY)
                l2->counter_a = 0;
            else
                ++l2->counter_a;
            // Counts recoveries in a row without progress. If V(A) stays at 3 while frames 3 to 5
            // are sent again each time, the fourth such answer gives up and sets the link up anew
            // with an empty ack queue.
            if (l2->counter_a >= 4) {
                lapd_mdl_error(l2, 'I');
                l2_flush_ack(l2);
                establish(l2);
                return;
            }
            l2->retx_next = l2->ack_queue.head;
            l2_timer_stop(l2, kT200);
            l2_timer_start(l2, kT203, kLapdT203);
        } else {
            lapd_mdl_error(l2, 'A');
        }
    }
    // Recovery has been cleared by now if F was set, so the type is handled with the normal timer
    // rules.
    supervisory(l2, type, nr, false, acked > 0);
}

void rxState3(L2Instance* l2, uint8_t* frame) {
    Parsed p = parse(l2, frame);
    if (p.command)
        rxState3Command(l2, p);
    else
        rxState3Response(l2, p);
}

// ---- service per state -----------------------------------------------------------------------

bool teiKnown(uint16_t t) {
    return (t & 1) != 0;
}

void dropHead(L2Instance* l2) {
    if (MsgBuf* m = msg_queue_pop(&l2->request_queue)) msg_free(m);
}

// Gives 0 for an empty queue, which the service functions take as nothing to do.
uint8_t headCode(const L2Instance* l2) {
    return l2->request_queue.head ? uint8_t(msg_code(l2->request_queue.head) & 0x0F) : 0;
}

void serviceState0(L2Instance* l2, uint8_t, uint16_t t) {
    if (teiKnown(t)) {
        // Set before entering state 1, because received and sent frames use this octet as the
        // link's address.
        l2->addr_b = uint8_t(t);
        enterState1(l2);
        return;
    }
    if (t & 0x300) {
        // The release answers the request that waited for the TEI; with
        // none queued the link has been released already.
        if (!l2->request_queue.head) return;
        dropHead(l2);
        indicateRelease(l2, LAPD_CAUSE_LAYER1);
        return;
    }
    switch (headCode(l2)) {
    case 0: return;
    case DL_ESTABLISH:
        // The request is left in the queue while the TEI is sought; serviceState1 starts on it
        // when the TEI has arrived.
        if (sapi16(l2)) l2_timer_stop(l2, kT200);
        if ((t & 0xFF) != 2) tei_request_start(l2);
        return;
    case DL_RELEASE:
        dropHead(l2);
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
        return;
    default: dropHead(l2); return;
    }
}

// Without a link a release is confirmed at once, with no frame sent, and data requests are
// discarded. On the loss of the TEI the queue is left alone, so a waiting DL_ESTABLISH carries
// over to state 0.
void serviceState1(L2Instance* l2, uint8_t, uint16_t t) {
    if (!teiKnown(t)) {
        l2->addr_b = 0;
        l2->state = LAPD_TEI_UNASSIGNED;
        return;
    }
    uint8_t code = headCode(l2);
    if (!code) return;
    dropHead(l2);
    if (code == DL_ESTABLISH) {
        l2_timer_stop(l2, kT200);
        establish(l2);
    } else if (code == DL_RELEASE) {
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
    }
}

void serviceState2(L2Instance* l2, uint8_t status, uint16_t t) {
    if (!teiKnown(t)) {
        l2->addr_b = 0;
        l2->state = LAPD_TEI_UNASSIGNED;
        // A SABME still to be sent belongs to the lost TEI; the
        // establishment starts again once a TEI is assigned.
        l2->cmd_pending = 0;
        ensureEstablishAtHead(l2);
        // Limits the wait for a new TEI: when it runs out, timerState0 drops the queued request
        // and reports the release.
        l2_timer_start(l2, kT200, kLapdTeiLossWait);
        return;
    }
    if (status & BCH_DEACT) {
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_LAYER1);
        return;
    }
    // Only a release is served here. Data requests stay queued until the link is up.
    if (headCode(l2) == DL_RELEASE) {
        dropHead(l2);
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
        return;
    }
    // The SABME is scheduled only while its bit is set. Once lapdTx has sent it, further service
    // calls do not repeat it; that is left to T200.
    if (!(status & BCH_ACTIVE))
        l2_channel_activate(l2);
    else if (l2->cmd_pending & kCmdSabme)
        l2_schedule_tx(l2);
}

// Shared by states 3 and 4. When done is true the state has changed and the release has been
// reported, so the caller must not go on with its own work.
void serviceLinkLoss(L2Instance* l2, uint8_t status, uint16_t t, bool* done) {
    *done = true;
    if (!teiKnown(t)) {
        SetL2Led(0);
        flushAll(l2);
        // Commands still to be sent (an enquiry, a DISC) belong to the lost
        // TEI; a DISC sent now would start T200 in state 0 and release again.
        l2->cmd_pending = 0;
        l2_timer_stop(l2, kT200);
        l2_timer_stop(l2, kT203);
        l2->state = LAPD_TEI_UNASSIGNED;
        indicateRelease(l2, LAPD_CAUSE_TEI);
        return;
    }
    if (!(status & BCH_ACTIVE)) {
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_LAYER1);
        return;
    }
    *done = false;
}

void serviceState3(L2Instance* l2, uint8_t status, uint16_t t) {
    bool done;
    serviceLinkLoss(l2, status, t, &done);
    if (done) return;
    // Busy starts at 3001 held bytes and ends only below kL2CongestionClear. The S command queued
    // on each change carries the news, as sFrame sends RNR while the busy flag is set.
    if (l2->held_bytes >= 3001 && !(l2->cond_flags & LAPD_OWN_BUSY)) {
        l2->cond_flags |= LAPD_OWN_BUSY;
        l2->cmd_pending |= kCmdS;
        l2_schedule_tx(l2);
    } else if (l2->held_bytes < kL2CongestionClear && (l2->cond_flags & LAPD_OWN_BUSY)) {
        // Clearing the flag first lets the S frame say RR, or REJ if a frame was refused while
        // busy.
        l2->cond_flags &= uint8_t(~LAPD_OWN_BUSY);
        l2->cmd_pending |= kCmdS;
        l2_schedule_tx(l2);
    }
    switch (headCode(l2)) {
    case 0: return;
    case DL_DATA:
        // At most 127 frames fit. One more would make vq equal to V(A), and a full queue would
        // look empty. The request then stays at the head for a later call.
        if (((l2->vq + 1) & 127) != l2->va) {
            MsgBuf* m = msg_queue_pop(&l2->request_queue);
            msg_set_code(m, 0);
            msg_queue_append(m, &l2->ack_queue);
            // A null retx_next means that all queued frames have been sent, so the new one is
            // next. Otherwise older unsent frames go first.
            if (!l2->retx_next) l2->retx_next = m;
            l2->vq = uint8_t((l2->vq + 1) & 127);
            l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
            l2_count_tx(l2, msg_length(m));
            l2_schedule_tx(l2);
        }
        return;
    case DL_RELEASE:
        // The release waits until every frame has been acknowledged and stays at the head
        // meanwhile, so data accepted earlier is not cut off.
        if (l2->vq == l2->va) {
            l2_flush_ack(l2);
            dropHead(l2);
            l2->cmd_pending |= kCmdDisc;
            l2_timer_stop(l2, kT200);
            l2_timer_stop(l2, kT203);
            l2->retry = 0;
            l2_schedule_tx(l2);
            SetL2Led(0);
            l2->state = LAPD_AWAIT_RELEASE;
        }
        return;
    default: dropHead(l2); return;
    }
}

// New requests stay queued until the release is complete and state 1 picks them up.
void serviceState4(L2Instance* l2, uint8_t status, uint16_t t) {
    bool done;
    serviceLinkLoss(l2, status, t, &done);
}

// ---- timers per state ------------------------------------------------------------------------

void timerState0(L2Instance* l2) {
    if (sapi16(l2)) {
        if (!(l2->config_byte & 1)) tei_request_start(l2);
        return;
    }
    // The wait for a new TEI has run out: the establishment it kept queued
    // is given up with the link.
    if (headCode(l2) == DL_ESTABLISH) dropHead(l2);
    flushAll(l2);
    indicateRelease(l2, LAPD_CAUSE_TEI);
}

void timerState1(L2Instance* l2) {
    if (!sapi16(l2)) return;
    // Without a TEI in the configuration octet there is nothing to establish with, so the timer is
    // simply run again.
    if (!(l2->config_byte & 1)) {
        l2_timer_start(l2, kT200, kLapdSapi16Timer);
        return;
    }
    // Marks the establishment as begun here, for rxState2 to report.
    l2->role |= 2;
    establish(l2);
}

void timerState2(L2Instance* l2) {
    ++l2->retry;
    // The first SABME and three repeats make four in all. lapdTx starts T200 again with each one.
    if (l2->retry < 4) {
        l2->cmd_pending |= kCmdSabme;
        l2_schedule_tx(l2);
        return;
    }
    lapd_mdl_error(l2, 'G');
    // With tei_check set, the failure may be due to a stale TEI: error G can drop an automatic
    // one, and the request is queued again in place of a release. The flag is cleared, so a second
    // failure does release the link.
    if (!l2->tei_check) {
        flushAll(l2);
        enterState1(l2);
        indicateRelease(l2, LAPD_CAUSE_RELEASED);
    } else {
        l2->tei_check = 0;
        enterState1(l2);
        ensureEstablishAtHead(l2);
    }
}

// The first expiry opens timer recovery and later ones repeat the enquiry. Enquiries go out with
// retry at 0, 1 and 2; the expiry that makes it 3 gives up.
void timerState3(L2Instance* l2) {
    if (!(l2->cond_flags & LAPD_TIMER_RECOVERY)) {
        l2->cond_flags |= LAPD_TIMER_RECOVERY;
        l2->retry = 0;
    } else {
        ++l2->retry;
    }
    if (l2->retry < 3) {
        // Started here because lapdTx does not start T200 for an S command, unlike for SABME and
        // DISC.
        l2_timer_start(l2, kT200, kLapdT200);
        l2->cmd_pending |= kCmdSP;
    } else {
        lapd_mdl_error(l2, 'I');
        l2_flush_ack(l2);
        reEstablish(l2);
    }
    l2_schedule_tx(l2);
}

void timerState4(L2Instance* l2) {
    ++l2->retry;
    // As for SABME, one DISC and three repeats. After that the link counts as released without the
    // peer's consent.
    if (l2->retry < 4) {
        l2->cmd_pending |= kCmdDisc;
        l2_schedule_tx(l2);
        return;
    }
    lapd_mdl_error(l2, 'H');
    flushAll(l2);
    enterState1(l2);
    indicateRelease(l2, LAPD_CAUSE_RELEASED);
}

// The rows are receive, service and timer 0; the columns are indexed by l2->state, so their order
// must follow the state numbers.
constexpr L2StateTable<kLapdStates> kLapdTable = {
    {rxState0, rxState1, rxState2, rxState3, rxState4},
    {serviceState0, serviceState1, serviceState2, serviceState3, serviceState4},
    {timerState0, timerState1, timerState2, timerState3, timerState4},
};

// ---- entries -------------------------------------------------------------------------------

void lapdRx(L2Instance* l2, uint8_t* frame, uint8_t) {
    uint16_t word = bch_frame_word(frame);
    if (word & BCH_FRAME_INDICATION) return; // no provider indications on a LAPD link
    uint16_t n = word;
    // An address of two octets and one control octet is the least that parse may read.
    if (n < 3) return;
    uint8_t* b = frame + 2;
    // SAPI 63 with TEI 127, with either value of C/R: TEI management, which is handled in every
    // state.
    if ((b[0] == 0xFC || b[0] == 0xFE) && b[1] == 0xFF) {
        tei_rx(l2, b, n);
        l2->tei_check = 0;
        return;
    }
    // C/R is masked out of the comparison, since both commands and responses must pass.
    if ((b[0] & 0xFD) != l2->addr_a) return;
    if (b[1] == 0xFF) {
        if (n <= l2->max_frame + 3) {
            // P/F is cleared in the buffer so that one comparison finds a UI. Nothing else is
            // accepted on the broadcast TEI.
            b[2] &= uint8_t(~kPf);
            if (b[2] == kUi) l2_indicate_data(l2, DL_UNIT_DATA, b + 3, uint16_t(n - 3));
        }
        return;
    }
    if (b[1] != l2->addr_b && b[1] != l2->config_byte) return;
    if (l2->state < kLapdStates) kLapdTable.rx[l2->state](l2, frame);
}

void lapdService(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    // The TEI-check flag: an automatic TEI while layer 1 is down. The
    // octet is looked at without taking the events, which the state handler reads.
    if (status == 0 && !l2->tei_check && (l2->config_byte & 0x80)) l2->tei_check = 1;
    // Unnumbered data needs no link, so it is taken off the head in any state before the state
    // handler sees the queue. Unit data behind another request waits its turn.
    while (headCode(l2) == DL_UNIT_DATA) {
        bool down = (status & (BCH_ACTIVE | BCH_EVENT)) == 0;
        // Layer 1 has just gone down: the data is dropped instead of bringing the channel up
        // again.
        if (down && (status & BCH_DEACT)) {
            dropHead(l2);
            continue;
        }
        if (down) l2_channel_activate(l2);
        MsgBuf* m = msg_queue_pop(&l2->request_queue);
        l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
        l2_count_tx(l2, msg_length(m));
        msg_queue_append(m, &l2->ready_queue);
        l2_schedule_tx(l2);
    }
    // TEI management runs first, so that the status read next already includes what it has done.
    tei_service(l2, status);
    uint16_t t = tei_status(l2);
    if (l2->state < kLapdStates) kLapdTable.service[l2->state](l2, status, t);
}

// A negative c2 means one control octet. The result points to the shared header and is overwritten
// by the next frame built, for whichever instance that is.
uint8_t* finish(L2Instance* l2, uint8_t a1, uint8_t c1, int c2) {
    header[2] = a1;
    header[3] = l2->addr_b;
    header[4] = c1;
    uint16_t n = 3;
    if (c2 >= 0) {
        header[5] = uint8_t(c2);
        n = 4;
    }
    bch_set_frame_word(header, n);
    return header;
}

uint8_t* uFrame(L2Instance* l2, bool response, uint8_t code, bool pf) {
    uint8_t a1 = uint8_t(l2->addr_a | (response ? respCr(l2) : cmdCr(l2)));
    return finish(l2, a1, uint8_t(code | (pf ? kPf : 0)), -1);
}

uint8_t* sFrame(L2Instance* l2, bool response, bool pf) {
    // A busy receiver says RNR whatever it has to reject: a REJ would end
    // the peer's busy condition and have it send again at once. The REJ
    // goes once the receiver is free again.
    uint8_t type = kRr;
    if (l2->cond_flags & LAPD_OWN_BUSY) {
        type = kRnr;
    } else if ((l2->cond_flags & LAPD_REJECT) && !(l2->cond_flags & LAPD_REJ_SENT)) {
        type = kRej;
        // Keeps a REJ from being repeated; until the missing frame arrives, further answers are RR
        // with the same N(R).
        l2->cond_flags |= LAPD_REJ_SENT;
    }
    uint8_t a1 = uint8_t(l2->addr_a | (response ? respCr(l2) : cmdCr(l2)));
    // With V(R) = 5 and P/F set, the second octet is 0x0B; an RR in modulo 8 becomes 0xB1.
    if (mod128(l2)) return finish(l2, a1, type, (l2->vr << 1) | (pf ? 1 : 0));
    return finish(l2, a1, uint8_t(type | (l2->vr & 7) << 5 | (pf ? kPf : 0)), -1);
}

// There must be an unsent frame and room in the window. The difference is taken over 7 bits, so
// V(A) = 126 and V(S) = 2 make four frames outstanding.
bool iFrameReady(L2Instance* l2) {
    if (l2->vs == l2->vq || !l2->retx_next) return false;
    if (((l2->vs - l2->va) & 127) == l2->window) return false;
    if (l2->cond_flags & (LAPD_PEER_BUSY | LAPD_TIMER_RECOVERY)) return false;
    return !l2_resend_held(l2);
}

// Call only after iFrameReady, which ensures that retx_next is not null.
uint8_t* iFrame(L2Instance* l2, MsgBuf** cont) {
    // The N(R) of this frame serves as the acknowledgement, so a pending RR is dropped. A busy or
    // reject condition still needs its own S frame.
    if (!(l2->cond_flags & (LAPD_OWN_BUSY | LAPD_REJECT))) l2->resp_pending &= uint16_t(~kRespS);
    // T200 is not restarted while it runs, so it measures from the oldest frame still waiting.
    if (l2->timer_count[kT200] == 0) {
        l2_timer_stop(l2, kT203);
        l2_timer_start(l2, kT200, kLapdT200);
    }
    uint8_t a1 = uint8_t(l2->addr_a | cmdCr(l2));
    uint8_t* h;
    if (mod128(l2))
        h = finish(l2, a1, uint8_t(l2->vs << 1), l2->vr << 1);
    else
        h = finish(l2, a1, uint8_t((l2->vs & 7) << 1 | (l2->vr & 7) << 5), -1);
    *cont = l2->retx_next;
    // The message stays in the ack queue until checkNr releases it; only the send position moves
    // on.
    l2->retx_next = l2->retx_next->next_msg;
    l2->vs = uint8_t((l2->vs + 1) & 127);
    return h;
}

uint8_t* lapdTx(L2Instance* l2, MsgBuf** cont, uint8_t, uint16_t*) {
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    if (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) {
        msg_queue_append(m, &l2->send_queue);
        *cont = m;
        header[2] = uint8_t(l2->addr_a | (lapd_network_side(l2) ? 0x02 : 0));
        header[3] = 0xFF;
        header[4] = kUi;
        bch_set_frame_word(header, 3);
        return header;
    }
    if (l2->send_queue.head) l2_schedule_tx(l2);
    if (uint8_t* f = tei_tx(l2)) return f;
    uint16_t& r = l2->resp_pending;
    uint16_t& c = l2->cmd_pending;
    if (r) {
        if (r & kRespUaF) {
            r &= uint16_t(~(kRespUaF | kRespUa));
            return uFrame(l2, true, kUa, true);
        }
        if (r & kRespUa) {
            r &= uint16_t(~kRespUa);
            return uFrame(l2, true, kUa, false);
        }
        if (r & kRespDmF) {
            r &= uint16_t(~(kRespDmF | kRespDm));
            return uFrame(l2, true, kDm, true);
        }
        if (r & kRespDm) {
            r &= uint16_t(~kRespDm);
            return uFrame(l2, true, kDm, false);
        }
        if (r & kRespSF) {
            r &= uint16_t(~(kRespSF | kRespS));
            return sFrame(l2, true, true);
        }
        if (iFrameReady(l2)) return iFrame(l2, cont);
        if (r & kRespS) {
            r &= uint16_t(~kRespS);
            return sFrame(l2, true, false);
        }
        r = 0;
    }
    if (c & kCmdSabme) {
        c &= uint16_t(~kCmdSabme);
        // T200 begins when the frame is handed down, not when it was asked for.
        l2_timer_start(l2, kT200, kLapdT200);
        return uFrame(l2, false, sabmeCode(l2), true);
    }
    if (c & kCmdDisc) {
        c &= uint16_t(~kCmdDisc);
        l2_timer_start(l2, kT200, kLapdT200);
        return uFrame(l2, false, kDisc, true);
    }
    if (c & kCmdSP) {
        c &= uint16_t(~(kCmdSP | kCmdS));
        return sFrame(l2, false, true);
    }
    if (c & kCmdS) {
        c &= uint16_t(~kCmdS);
        return sFrame(l2, false, false);
    }
    if (l2->state == LAPD_ESTABLISHED && iFrameReady(l2)) return iFrame(l2, cont);
    return nullptr;
}

void lapdRelease(L2Instance*) {
    dbgMaintEntry("Release - Layer 2 LAPD");
}

void lapdTimer0(L2Instance* l2) {
    if (l2->state < kLapdStates) kLapdTable.timer[l2->state](l2);
    l2_channel_flush(l2);
}

// The link has been idle too long, so the peer is polled as if T200 had expired for the first
// time. Each way out of state 3 stops T203, so this runs only on an established link.
void lapdT203(L2Instance* l2) {
    l2->cond_flags |= LAPD_TIMER_RECOVERY;
    l2->retry = 0;
    l2_timer_start(l2, kT200, kLapdT200);
    l2->cmd_pending |= kCmdSP;
    l2_schedule_tx(l2);
}

} // namespace

// On the D channel the line configuration decides. Elsewhere role bit 0 does: set for user, as
// LapdAttach leaves it, until rxState1 clears it.
bool lapd_network_side(const L2Instance* l2) {
    if (l2->d_channel) return l3_line_config.network_side != 0;
    return (l2->role & 1) == 0;
}

void lapd_mdl_error(L2Instance* l2, char letter) {
    uint8_t record[2] = {uint8_t(letter), 0};
    l2_trace(record, kTraceMdlError, sizeof record);
    // Every letter is traced, but only these four can also cost the link its TEI.
    if (letter != 'C' && letter != 'D' && letter != 'G' && letter != 'H') return;
    // Only a user-side automatic TEI is dropped (the network side's flags
    // are its assignment state).
    if ((l2->config_byte & 0x80) && (l2->config_byte & 1) && !(l2->d_channel && l3_line_config.network_side &&
                                                                !(l3_line_config.options & 1))) {
        l2->tei_flags |= 0x04;
        // With the octet cleared, lapdRx no longer accepts the old TEI through it.
        l2->config_byte = 0;
    }
}

int LapdAttach(L2Instance* l2, uint8_t, const uint8_t*, uint8_t, void*) {
    // Starts as the user side, with no establishment marked as begun by the timer.
    l2->role = uint8_t((l2->role | 1) & ~2);
    l2->rx = lapdRx;
    l2->service = lapdService;
    l2->tx = lapdTx;
    l2->release = lapdRelease;
    l2->timer_fn[0] = lapdTimer0;
    l2->timer_fn[1] = lapdT203;
    l2->timer_fn[2] = tei_timer;
    l2->timer_fn[3] = nullptr;
    // A SAPI 16 link without a TEI gets its first timer here; on expiry timerState0 asks for one.
    if (sapi16(l2) && !(l2->config_byte & 1)) l2_timer_start(l2, kT200, kLapdSapi16Timer);
    return 1;
}

// The index is the B2 protocol code. Must run before an instance is attached through the table;
// codes not named here keep the entry they had.
void l2_install_protocols() {
    l2_attach_table[2] = TransparentAttach;
    l2_attach_table[3] = TransparentAttach;
    l2_attach_table[6] = LapdAttach;
    l2_attach_table[1] = X75AttachByCode;
    l2_attach_table[5] = X75AttachByCode;
    l2_attach_table[7] = X75AttachByCode;
    l2_attach_table[12] = X75AttachByCode;
    l2_attach_table[13] = RtpAttach;
    l2_attach_table[14] = RtpAttach;
    l2_attach_table[4] = SdlcAttach;
    l2_attach_table[8] = V120AttachByCode;
    l2_attach_table[15] = V120AttachByCode;
    l2_attach_table[9] = V42Attach;
    l2_attach_table[10] = V42Attach;
}
