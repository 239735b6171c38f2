// SDLC in normal response mode on a B channel (B2 code 4) or on a modem
// connection V.42 hands over: one station address for both ends, the turn
// passed with the P/F bit, a secondary that answers SNRM and a primary that
// sends XID, SNRM, polls and DISC, timers scaled to the line rate.
#include "l2/hdlc_control.h"
#include "l2/l2link.h"
#include "l2/l2proto.h"

#include "softstack/mif.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstdint>

namespace {

using namespace l2ctl; // control octets and condition bits

L2LinkArea* area(L2Instance* l2) {
    return l2_link_area(l2);
}

constexpr L2ModemDefaults kModemDefaults{0x48, 0x04};

// sdlc_options beyond the shared modem bits
constexpr uint8_t kOptPfEveryI = 0x08;
// With this option set, states 0 and 1 answer an SNRM only after the layer above has asked
// (kLinkUpperAsked), and an establish request there starts no command by itself.
constexpr uint8_t kOptWaitEstablish = 0x10;

// link_flags
constexpr uint8_t kLinkChannelUp = 0x02;
constexpr uint8_t kLinkUpperAsked = 0x04;
constexpr uint8_t kLinkIndicated = 0x08;

// cond_flags
constexpr uint8_t kDataPhase = 0x40;

// resp_pending
constexpr uint16_t kRespUa = 0x01;
constexpr uint16_t kRespXid = 0x08;
// No response but the right to transmit. A received P/F sets it, a response or command sent with
// P/F clears it, and the timers set it when the peer stays quiet.
constexpr uint16_t kTurn = 0x10;
constexpr uint16_t kRespS = 0x20;
constexpr uint16_t kRespFrmr = 0x40;
constexpr uint16_t kRespDm = 0x80;
// cmd_pending / cmd_outstanding
constexpr uint16_t kCmdSnrm = 0x01;
constexpr uint16_t kCmdDisc = 0x02;
constexpr uint16_t kCmdSim = 0x04;
constexpr uint16_t kCmdXid = 0x08;
constexpr uint16_t kCmdChannelUp = 0x80;

// Control octets (P/F clear).
constexpr uint8_t kSnrm = 0x83;
constexpr uint8_t kSnrme = 0xCF;
constexpr uint8_t kSim = 0x07;
constexpr uint8_t kRset = 0x8F;
constexpr uint8_t kTest = 0xE3;

// W/X/Y/Z of a frame reject.
constexpr uint8_t kW = 1;
constexpr uint8_t kX = 2;
constexpr uint8_t kY = 4;
constexpr uint8_t kZ = 8;

// Timer numbers must match the order in which SdlcAttach fills timer_fn. kT0 is shared by the
// states and means whatever the current one waits for.
constexpr uint8_t kT0 = 0;
constexpr uint8_t kTurnTimer = 1;
constexpr uint8_t kReleaseWait = 2;
constexpr uint16_t kStartDelay = 5;
constexpr uint16_t kCommandRetry = 101;
constexpr uint16_t kTurnBack = 3;
constexpr uint16_t kReleaseWaitTicks = 201;
// Stored in retry, which counts only to 3 in state 4, so the value cannot be mistaken for a count.
constexpr uint8_t kRetryReleasing = 254;
// An N(R) has at most 7 bits, so 128 cannot be a real one.
constexpr uint8_t kInvalidNr = 128;

// One buffer for all links: the length word, the address, up to two control octets and 8 more
// bytes. A frame returned by sdlcTx must be taken over before the next one is built.
uint8_t header[2 + 1 + 2 + 8];

bool mod128(const L2Instance* l2) {
    return l2->modulo == 127;
}
uint8_t snrmCode(const L2Instance* l2) {
    return mod128(l2) ? kSnrme : kSnrm;
}
uint8_t seq(const L2Instance* l2, int v) {
    return uint8_t(v & l2->modulo);
}
uint8_t options(L2Instance* l2) {
    return area(l2)->modem.options;
}
uint8_t headCode(const L2Instance* l2) {
    return l2_head_code(l2);
}
void dropHead(L2Instance* l2) {
    l2_drop_head(l2);
}

// Timer ticks that grow with n and shrink as the line gets faster, capped at 16 bits; a rate of 0
// counts as 64000. For n = 256 and add = 101 the result is 105 at 64000 and 127 at 9600.
uint16_t scaled(L2Instance* l2, uint32_t n, uint32_t add) {
    uint32_t rate = area(l2)->line_rate ? area(l2)->line_rate : 64000;
    return uint16_t(std::min<uint32_t>(0xFFFF, n * 1000 / rate + add));
}
uint16_t tframe(L2Instance* l2) {
    return scaled(l2, l2->max_frame, 101);
}
uint16_t tturn(L2Instance* l2) {
    return scaled(l2, l2->max_frame, 76);
}
uint16_t txid(L2Instance* l2) {
    return scaled(l2, l2->xid_len, 101);
}

// Only notes the response. sdlcTx sends it, and not before kTurn is set as well.
void owe(L2Instance* l2, uint16_t bits) {
    l2->resp_pending |= bits;
    l2_schedule_tx(l2);
}

// ---- common procedures ---------------------------------------------------------------------

void reset(L2Instance* l2) {
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2->cond_flags = 0;
    l2->resp_pending = 0;
    l2->role = 0;
    l2_flush_tx(l2);
    l2_flush_ack(l2);
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kTurnTimer);
    l2_timer_stop(l2, kReleaseWait);
    l2->state = 0;
}

// Ends the connection towards the layer above and returns to state 0. reset drops resp_pending, so
// callers that still owe the peer an answer set it after this call. site only shows up in the log
// line.
void reinit(L2Instance* l2, uint8_t reason, uint16_t site) {
    dbgMaintEntry("SDLC re-init %d %d", int(reason), int(site));
    if (options(l2) & L2_OPT_MODEM) mif_update_modem_info(l2->channel_key, nullptr, 0, reason);
    // A release without an establish before it would reach the layer above unpaired, so one is
    // indicated first if neither flag is set.
    if (!(l2->link_flags & (kLinkUpperAsked | kLinkIndicated))) l2_indicate(l2, DL_ESTABLISH, 0);
    l2->link_flags &= uint8_t(~(kLinkUpperAsked | kLinkIndicated));
    l2_indicate(l2, DL_RELEASE, reason);
    reset(l2);
}

// Lighter than reset: the queues and resp_pending stay, so the XID response that rxState0 has just
// noted still goes out.
void enterInit(L2Instance* l2) {
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2->cond_flags = 0;
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kTurnTimer);
    l2->role = 0;
    l2->state = 1;
}

// Renumbering on entry to 2, 3 or 4: frames left unacknowledged in a state
// that had them are sent again under new numbers.
void renumber(L2Instance* l2, bool keep) {
    if (keep && l2->vq != l2->va) {
        l2->retx_next = l2->ack_queue.head;
        // Example for modulo 8: va = 3 and vq = 6 leave three frames, so vq becomes 3 and they go
        // out as 0, 1 and 2. This has to happen before va is cleared below.
        l2->vq = seq(l2, l2->vq - l2->va);
        l2_schedule_tx(l2);
    } else {
        l2->vq = 0;
        l2->retx_next = nullptr;
    }
    l2->vs = l2->va = l2->vr = 0;
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kTurnTimer);
}

bool waitingForCts(L2Instance* l2) {
    return (options(l2) & L2_OPT_MODEM) && !(area(l2)->modem.status & L2_MODEM_CTS);
}

// Makes this station primary but sends nothing yet: the first command comes from the timer handler
// of the new state. Without CTS on a modem link the timer stays off, and onModemConnect starts it
// in state 3.
void startCommandPhase(L2Instance* l2, uint8_t state) {
    l2->role = 1;
    l2->state = state;
    if (!waitingForCts(l2)) l2_timer_start(l2, kT0, kStartDelay);
}

void startXid(L2Instance* l2) {
    renumber(l2, l2->state == 4 || l2->state == 6);
    startCommandPhase(l2, 2);
}

void startSnrm(L2Instance* l2) {
    renumber(l2, l2->state == 2 || l2->state == 4 || l2->state == 6);
    startCommandPhase(l2, 3);
}

void startLink(L2Instance* l2) {
    if (l2->xid_len)
        startXid(l2);
    else
        startSnrm(l2);
}

// Enters state 4 with fresh numbers, keeping unacknowledged frames from states 3, 4 and 6. role
// must be set before the call, because only the primary is given the turn here.
void enterConnected(L2Instance* l2) {
    renumber(l2, l2->state == 3 || l2->state == 4 || l2->state == 6);
    l2->state = 4;
    if (l2->role == 1) {
        l2->cond_flags = 0;
        // An assignment, not an OR: responses owed by a primary are lost here, so they must be
        // noted after enterConnected. A secondary keeps its owed UA.
        l2->resp_pending = kTurn;
        l2_schedule_tx(l2);
        l2_timer_stop(l2, kTurnTimer);
    }
}

// Drops all queued data, sent or not, and has the first DISC go without waiting for a timer.
// resp_pending is set to kTurn alone, since sdlcTx would serve an owed response before the
// command.
void startDisc(L2Instance* l2) {
    l2_flush_tx(l2);
    l2_flush_ack(l2);
    l2->retry = 0;
    l2->resp_pending = kTurn;
    l2->cmd_pending = kCmdDisc;
    l2->cmd_outstanding = 0;
    l2_schedule_tx(l2);
    l2_timer_start(l2, kT0, kCommandRetry);
    l2_timer_stop(l2, kTurnTimer);
    l2->state = 5;
}

// Enters the reject state over a frame that cannot be accepted and keeps its control octets and
// the reason bits for the FRMR that sdlcTx builds. site is only logged.
void frmr(L2Instance* l2, uint8_t cr, uint8_t c1, uint8_t c2, bool pf, uint8_t wxyz, uint16_t site) {
    l2->frmr_info[0] = cr;
    l2->frmr_info[1] = c1;
    l2->frmr_info[2] = c2;
    l2->frmr_info[3] = pf ? 1 : 0;
    l2->frmr_info[4] = wxyz;
    dbgMaintEntry("SDLC - frmr: %d %02x %02x %02x %d %02x", int(site), unsigned(cr), unsigned(c1), unsigned(c2),
                  int(pf), unsigned(wxyz));
    l2_count_rx_error(l2);
    l2->retry = 0;
    l2->cond_flags = 0;
    l2->cmd_outstanding = 0;
    l2_timer_start(l2, kT0, kCommandRetry);
    l2->state = 6;
    l2->resp_pending = pf ? uint16_t(kRespFrmr | kTurn) : kRespFrmr;
    l2_schedule_tx(l2);
}

void indicateEstablishOnce(L2Instance* l2) {
    if (l2->link_flags & kLinkIndicated) return;
    l2_indicate(l2, DL_ESTABLISH, 0);
    l2->link_flags |= kLinkIndicated;
}

void modemDataOnce(L2Instance* l2) {
    L2ModemLink& m = area(l2)->modem;
    if (!(m.options & L2_OPT_MODEM) || (m.status & L2_MODEM_REPORTED)) return;
    bool up = (m.options & L2_OPT_CONNECT_UP) != 0;
    l2_report_modem(l2, &m, 4, up, kModemDefaults);
    l2_report_modem(l2, &m, 2, up, kModemDefaults);
    m.status |= L2_MODEM_REPORTED;
}

void dataPhase(L2Instance* l2) {
    if (l2->cond_flags & kDataPhase) return;
    l2->cond_flags |= kDataPhase;
    indicateEstablishOnce(l2);
    modemDataOnce(l2);
}

// Releases the frames N(R) acknowledges; kInvalidNr for an N(R) outside V(A)..V(S).
uint8_t ackNr(L2Instance* l2, uint8_t nr) {
    bool released = false;
    if (!l2_ack_release(l2, nr, &released)) return kInvalidNr;
    if (l2->va == l2->vs && !(l2->cond_flags & kPeerBusy)) {
        l2_timer_stop(l2, kT0);
        l2->cond_flags &= uint8_t(~kRecovery);
    } else if (released && !(l2->cond_flags & kRecovery)) {
        l2_timer_start(l2, kT0, tframe(l2));
    }
    return nr;
}

// ---- received frames -------------------------------------------------------------------------

struct Frame {
    // Starts behind the length word: b[0] is the address, b[1] the control octet, and n counts
    // both.
    uint8_t* b;
    uint16_t n;
    uint8_t ctl;   // first control octet
    uint8_t c2;    // second control octet (modulo 128 I and S frames), else 0
    uint8_t u;     // U-frame code without P/F (0 for I and S frames)
    bool pf;
};

bool uFrame(uint8_t ctl) {
    return (ctl & 3) == 3;
}

Frame frameOf(L2Instance* l2, uint8_t* frame) {
    Frame f{frame + 2, uint16_t(bch_frame_word(frame) & 0x7FFF), 0, 0, 0, false};
    f.ctl = f.b[1];
    if (uFrame(f.ctl)) {
        f.u = uint8_t(f.ctl & ~kPf);
        f.pf = (f.ctl & kPf) != 0;
    } else if (mod128(l2)) {
        f.c2 = f.n >= 3 ? f.b[2] : 0;
        f.pf = f.n >= 3 && (f.c2 & 1);
    } else {
        f.pf = (f.ctl & kPf) != 0;
    }
    return f;
}

void takeTurnOnPf(L2Instance* l2, const Frame& f) {
    if (f.pf) {
        l2->resp_pending |= kTurn;
        l2_schedule_tx(l2);
    }
}

// An answered SNRM (states 0 and 1).
bool answerSnrm(L2Instance* l2, const Frame& f) {
    if ((options(l2) & kOptWaitEstablish) && !(l2->link_flags & kLinkUpperAsked)) return false;
    takeTurnOnPf(l2, f);
    owe(l2, kRespUa);
    indicateEstablishOnce(l2);
    modemDataOnce(l2);
    // role goes to 0 before enterConnected, which would otherwise replace resp_pending by kTurn
    // and lose the UA just noted.
    l2->role = 0;
    enterConnected(l2);
    return true;
}

void rxState0(L2Instance* l2, const Frame& f) {
    if (f.u == snrmCode(l2)) {
        answerSnrm(l2, f);
    } else if (f.u == kUa && (l2->cmd_pending & kCmdChannelUp) && (options(l2) & kOptWaitEstablish) &&
               area(l2)->channel != 0) {
        // A UA that arrives while the channel-up mark is still pending connects this end as
        // primary without an SNRM of its own.
        takeTurnOnPf(l2, f);
        l2->role = 1;
        enterConnected(l2);
    } else if (f.u == kSim) {
        l2->vs = l2->va = l2->vr = l2->vq = 0;
        l2->cond_flags = 0;
        l2->retry = 0;
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
        l2_timer_stop(l2, kT0);
        l2_timer_stop(l2, kTurnTimer);
        l2->role = 0;
        l2->state = 1;
    } else if (f.u == kDm) {
        reset(l2);
    } else if (f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    } else if (f.u == kXid) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespXid);
        enterInit(l2);
    } else if (f.ctl == kDisc) {
        // ctl still holds P/F, so this is DISC without it: the DM waits for the turn. DISC with
        // P/F ends up in the branch below, which takes the turn too.
        owe(l2, kRespDm);
    } else if (f.pf) {
        owe(l2, kRespDm | kTurn);
    }
}

void rxState1(L2Instance* l2, const Frame& f) {
    if (f.u == snrmCode(l2)) {
        answerSnrm(l2, f);
    } else if (f.u == kSim || f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    } else if (f.u == kDm) {
        reinit(l2, 0, 765);
    } else if (f.u == kXid) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespXid);
    } else if (f.ctl == kDisc) {
        owe(l2, kRespDm);
    } else if (f.pf) {
        owe(l2, kRespDm | kTurn);
    }
}

void timerState3(L2Instance* l2);

void rxState2(L2Instance* l2, const Frame& f) {
    if (f.u == kDm || f.u == kXid) {
        takeTurnOnPf(l2, f);
        // cmd_outstanding is set when sdlcTx has sent the command; a DM or XID that crosses an
        // unsent one is no answer to it.
        if (l2->cmd_outstanding == kCmdXid) startSnrm(l2);
    } else if (f.u == kDisc) {
        reinit(l2, 0, 870);
        owe(l2, kRespUa | kTurn);
    } else if (f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    }
}

void rxState3(L2Instance* l2, const Frame& f) {
    if (f.u == kDm) {
        takeTurnOnPf(l2, f);
        l2_timer_stop(l2, kT0);
        // A DM to the SNRM repeats it at once and counts as a try, so a peer that keeps answering
        // DM cannot hold the link in state 3.
        timerState3(l2);
    } else if (f.u == kDisc) {
        reinit(l2, 0, 982);
        owe(l2, kRespUa | kTurn);
    } else if (f.u == kUa) {
        takeTurnOnPf(l2, f);
        if (l2->cmd_outstanding == kCmdSnrm) {
            l2->role = 1;
            enterConnected(l2);
        }
    } else if (f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    }
}

// Takes the turn, then the data, then the acknowledgement. A frame too short for its control field
// is ignored, one too long for max_frame is rejected with Y.
void rxIFrame(L2Instance* l2, const Frame& f) {
    bool m128 = mod128(l2);
    if (m128 && f.n < 3) return;
    dataPhase(l2);
    uint8_t hdr = m128 ? 3 : 2;
    if (f.n > l2->max_frame + hdr) {
        frmr(l2, 1, f.ctl, f.c2, f.pf, kY, m128 ? 1097 : 1087);
        return;
    }
    // Modulo 8 example: control 0x74 is N(S) = 2 in bits 1 to 3, P/F in bit 4 and N(R) = 3 in bits
    // 5 to 7.
    uint8_t ns = m128 ? uint8_t(f.ctl >> 1) : uint8_t((f.ctl >> 1) & 7);
    uint8_t nr = m128 ? uint8_t(f.c2 >> 1) : uint8_t(f.ctl >> 5);
    takeTurnOnPf(l2, f);
    // While busy neither the data nor the N(R) is used; vr stays, so the peer has to send the
    // frame again.
    if (l2->cond_flags & kOwnBusy) return;
    if (ns == l2->vr) {
        l2->cond_flags &= uint8_t(~(kSeqError | kRejSent));
        if (l2_indicate_data(l2, DL_DATA, f.b + hdr, uint16_t(f.n - hdr)))
            l2->vr = seq(l2, l2->vr + 1);
        else
            l2->cond_flags |= kSeqError; // no message for it: rejected, so that the peer sends it again
    } else {
        l2->cond_flags |= kSeqError;
    }
    if (ackNr(l2, nr) == kInvalidNr) {
        frmr(l2, 1, f.ctl, f.c2, f.pf, kZ, 1126);
        return;
    }
    if (l2->va == l2->vs) {
        l2_timer_stop(l2, kT0);
        l2->cond_flags &= uint8_t(~kRecovery);
    } else if (f.pf && !(l2->cond_flags & kPeerBusy)) {
        // Checkpoint: what the peer has not acknowledged goes again.
        l2->vs = nr;
        // ackNr has released the frames before nr, so the head of ack_queue is the frame numbered
        // nr. With vs = 5 and nr = 3, frames 3 and 4 go again.
        l2->retx_next = l2->ack_queue.head;
        l2->cond_flags &= uint8_t(~kRecovery);
    }
}

void rxSFrame(L2Instance* l2, const Frame& f) {
    bool m128 = mod128(l2);
    dataPhase(l2);
    if (!m128 && f.n != 2) {
        frmr(l2, 1, f.ctl, 0, f.pf, kW | kX, 1151);
        return;
    }
    if (m128 && f.n != 3) {
        frmr(l2, 1, f.ctl, f.c2, f.pf, kW | kX, 1161);
        return;
    }
    uint8_t nr = m128 ? uint8_t(f.c2 >> 1) : uint8_t(f.ctl >> 5);
    if (ackNr(l2, nr) == kInvalidNr) {
        frmr(l2, 1, f.ctl, f.c2, f.pf, kZ, 1168);
        return;
    }
    takeTurnOnPf(l2, f);
    uint8_t type = uint8_t(f.ctl & 0x0F);
    // Read before the flags change: a REJ that ends a busy period is not counted as a transmit
    // error.
    bool wasBusy = (l2->cond_flags & kPeerBusy) != 0;
    auto rewind = [&] {
        l2->vs = nr;
        l2->retx_next = l2->ack_queue.head;
        l2_schedule_tx(l2);
    };
    switch (type) {
    case kRr:
        l2->cond_flags &= uint8_t(~kPeerBusy);
        if (l2->va == l2->vs) {
            l2_timer_stop(l2, kT0);
            l2->cond_flags &= uint8_t(~kRecovery);
        } else if (f.pf) {
            // An RR with P/F is a checkpoint: the peer has handed over the turn with frames still
            // unacknowledged, so they go again. Without P/F an acknowledgement may still follow.
            rewind();
            l2->cond_flags &= uint8_t(~kRecovery);
        }
        break;
    case kRnr:
        l2->cond_flags |= kPeerBusy;
        if (!l2->timer_count[kT0]) l2_timer_start(l2, kT0, kCommandRetry);
        break;
    case kRej:
        if (!wasBusy) l2_count_tx_error(l2);
        l2->cond_flags &= uint8_t(~(kPeerBusy | kRecovery));
        rewind();
        break;
    default: frmr(l2, 1, f.ctl, f.c2, f.pf, kW, 1203); return;
    }
    l2_schedule_tx(l2);
}

void rxState4(L2Instance* l2, const Frame& f) {
    if ((f.ctl & 1) == 0) {
        rxIFrame(l2, f);
        return;
    }
    if ((f.ctl & 3) == 1) {
        rxSFrame(l2, f);
        return;
    }
    // Comes before the length test below because a FRMR carries information: 5 bytes in all in
    // modulo 8 and 7 in modulo 128. One of the right length ends the link with DISC.
    if (f.ctl == (kFrmr | kPf)) {
        l2_count_tx_error(l2);
        if (f.n == (mod128(l2) ? 7 : 5))
            startDisc(l2);
        else
            frmr(l2, 0, f.ctl, 0, f.pf, kW | kX, 1214);
        return;
    }
    if (f.n != 2) {
        frmr(l2, 1, f.ctl, 0, f.pf, kW, 1222);
        return;
    }
    if (l2->role == 1) {
        if (f.u == kDm) {
            if (l2->cond_flags & kDataPhase)
                reinit(l2, 0, 1230);
            else
                startSnrm(l2);
        } else if (f.u == kSim) {
            startLink(l2);
        } else if (f.u == kRset) {
            enterConnected(l2);
            takeTurnOnPf(l2, f);
            owe(l2, kRespUa);
        } else if (f.u == kTest) {
            takeTurnOnPf(l2, f);
            owe(l2, kRespUa);
        }
        return;
    }
    if (f.u == snrmCode(l2)) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
        if (l2->cond_flags & kDataPhase) {
            // The primary set the link up again: new numbering, and the
            // layer above learns of it.
            enterConnected(l2);
            l2_indicate(l2, DL_ESTABLISH, 0);
        }
    } else if (f.u == kRset) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
        enterConnected(l2);
    } else if (f.u == kDisc) {
        reinit(l2, 0, 1269);
        owe(l2, kRespUa | kTurn);
    } else if (f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    } else {
        frmr(l2, 1, f.ctl, 0, f.pf, kW, 1277);
    }
}

// Modulo 8 frames, or U frames, with P/F.
bool pfFrame(L2Instance* l2, const Frame& f) {
    return (!mod128(l2) || uFrame(f.ctl)) && (f.ctl & kPf);
}

void rxState5(L2Instance* l2, const Frame& f) {
    if (f.u == kUa || f.u == kDm) {
        takeTurnOnPf(l2, f);
        if (l2->cmd_outstanding == kCmdDisc) reinit(l2, 0, 1492);
    } else if (f.u == snrmCode(l2)) {
        reinit(l2, 0, 1497);
        owe(l2, kRespDm | kTurn);
    } else if (f.u == kDisc) {
        reinit(l2, 0, 1502);
        owe(l2, kRespUa | kTurn);
    } else if (f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    } else if (pfFrame(l2, f)) {
        owe(l2, kTurn);
    }
}

// A reject ends with a new SNRM from the peer, a UA to our own SNRM, or a DM or DISC that ends the
// link. Other polled frames only bring the turn, so that a FRMR still owed can go.
void rxState6(L2Instance* l2, const Frame& f) {
    if (f.u == snrmCode(l2)) {
        l2->role = 0;
        takeTurnOnPf(l2, f);
        // The old FRMR would otherwise go out after the UA and reject the link just set up.
        l2->resp_pending &= uint16_t(~kRespFrmr);
        owe(l2, kRespUa);
        enterConnected(l2);
    } else if (f.u == kDm) {
        reinit(l2, 0, 1610);
    } else if (f.u == kDisc) {
        reinit(l2, 0, 1605);
        owe(l2, kRespUa | kTurn);
    } else if (f.u == kUa) {
        takeTurnOnPf(l2, f);
        if (l2->cmd_outstanding == kCmdSnrm) {
            l2->role = 1;
            l2->resp_pending &= uint16_t(~kRespFrmr);
            enterConnected(l2);
        }
    } else if (f.u == kRset || f.u == kTest) {
        takeTurnOnPf(l2, f);
        owe(l2, kRespUa);
    } else if (f.pf) {
        owe(l2, kTurn);
    }
}

// ---- service per state -------------------------------------------------------------------------

void serviceState0(L2Instance* l2, uint8_t status, uint16_t) {
    uint8_t code = headCode(l2);
    if (!code) return;
    dropHead(l2);
    if (code == DL_ESTABLISH) {
        l2->link_flags |= kLinkUpperAsked;
        if (status == 0)
            reinit(l2, 0, 689);
        else if (!(options(l2) & kOptWaitEstablish))
            startLink(l2);
    } else if (code == DL_RELEASE) {
        l2->link_flags |= kLinkUpperAsked;
        reinit(l2, 0, 694);
    }
}

void serviceState1(L2Instance* l2, uint8_t status, uint16_t) {
    uint8_t code = headCode(l2);
    if (!code) return;
    dropHead(l2);
    if (code == DL_ESTABLISH) {
        l2->link_flags |= kLinkUpperAsked;
        if (status == 0) {
            reinit(l2, 0, 798);
        } else if (!(options(l2) & kOptWaitEstablish)) {
            l2->role = 1;
            enterConnected(l2);
        }
    } else if (code == DL_RELEASE) {
        l2->link_flags |= kLinkUpperAsked;
        reinit(l2, 0, 803);
    }
}

// States 2, 3 and 5: an establish request connects (status up) or ends the
// link; a release ends it.
void serviceCommandState(L2Instance* l2, uint8_t status, uint16_t establishSite, uint16_t releaseSite) {
    uint8_t code = headCode(l2);
    if (!code) return;
    dropHead(l2);
    if (code == DL_ESTABLISH) {
        l2->link_flags |= kLinkUpperAsked;
        if (status == 0) {
            reinit(l2, 0, establishSite);
        } else if (l2->state == 2) {
            startSnrm(l2);
        } else {
            l2->role = 1;
            enterConnected(l2);
        }
    } else if (code == DL_RELEASE) {
        if (l2->state == 2) l2->link_flags |= kLinkUpperAsked;
        reinit(l2, 0, releaseSite);
    }
}
void serviceState2(L2Instance* l2, uint8_t status, uint16_t) {
    serviceCommandState(l2, status, 891, 896);
}
void serviceState3(L2Instance* l2, uint8_t status, uint16_t) {
    serviceCommandState(l2, status, 1004, 1008);
}
void serviceState5(L2Instance* l2, uint8_t status, uint16_t) {
    serviceCommandState(l2, status, 1535, 1539);
}

// A release that found every frame acknowledged (or gave up waiting).
void releaseNow(L2Instance* l2, uint16_t secondarySite) {
    l2_timer_stop(l2, kReleaseWait);
    if (l2->role == 1) {
        startDisc(l2);
        return;
    }
    // Read before reinit clears it. A secondary that holds the turn ends with DM; without the turn
    // it ends silently.
    bool turn = (l2->resp_pending & kTurn) != 0;
    reinit(l2, 0, turn ? secondarySite : uint16_t(secondarySite + 4));
    if (turn) owe(l2, kRespDm | kTurn);
}

void serviceState4(L2Instance* l2, uint8_t, uint16_t) {
    // Busy starts above kL2HeldLimit and ends only below kL2CongestionClear, so the state does not
    // flicker around one limit.
    if (l2->held_bytes > kL2HeldLimit) {
        l2->cond_flags |= kOwnBusy;
    } else if (l2->held_bytes < kL2CongestionClear && (l2->cond_flags & kOwnBusy)) {
        l2->cond_flags &= uint8_t(~kOwnBusy);
        l2_schedule_tx(l2);
    }
    while (uint8_t code = headCode(l2)) {
        switch (code) {
        case DL_ESTABLISH:
            l2_flush_ack(l2);
            dropHead(l2);
            enterConnected(l2);
            return;
        case DL_RELEASE:
            // Sent frames have to be acknowledged first, unless recovery is already running. Until
            // then DL_RELEASE stays at the head of the queue with retry at kRetryReleasing, and a
            // later pass, timer 0 or the release wait finishes it.
            if (l2->vs == l2->va || ((l2->cond_flags & kRecovery) && l2->retry != kRetryReleasing)) {
                dropHead(l2);
                releaseNow(l2, 1384);
                return;
            }
            if (l2->retry == kRetryReleasing) return;
            l2_timer_start(l2, kT0, tframe(l2));
            l2_timer_start(l2, kReleaseWait, kReleaseWaitTicks);
            l2->retry = kRetryReleasing;
            return;
        case DL_DATA: {
            // At most modulo frames may be numbered: with va = 0 and vq = 7 in modulo 8 an eighth
            // would make vq equal va and look like none. The request stays queued.
            if (seq(l2, l2->vq + 1) == l2->va) return;
            MsgBuf* m = msg_queue_pop(&l2->request_queue);
            msg_set_code(m, 0);
            msg_queue_append(m, &l2->ack_queue);
            // retx_next is the next frame to transmit, new or repeated; null means that all
            // numbered frames have gone.
            if (!l2->retx_next) l2->retx_next = m;
            l2->vq = seq(l2, l2->vq + 1);
            l2->outstanding = uint16_t(l2->outstanding + msg_length(m) + kL2MessageOverhead);
            l2_count_tx(l2, msg_length(m));
            l2_schedule_tx(l2);
            break;
        }
        default: dropHead(l2); break;
        }
    }
}

void serviceState6(L2Instance* l2, uint8_t, uint16_t) {
    uint8_t code = headCode(l2);
    if (code == DL_ESTABLISH) {
        startDisc(l2);
    } else if (code == DL_RELEASE) {
        dropHead(l2);
        startDisc(l2);
    }
}

// ---- timers -----------------------------------------------------------------------------------

// A command repeated at timer 0: the station takes the turn to send it.
void repeatCommand(L2Instance* l2, uint16_t cmd, uint16_t ticks) {
    // Plain assignment, so that an owed response cannot go out ahead of the command.
    l2->resp_pending = kTurn;
    l2->cmd_pending = cmd;
    l2_schedule_tx(l2);
    l2->cond_flags = 0;
    l2_timer_start(l2, kT0, ticks);
}

void timerState0(L2Instance* l2) {
    if (l2->role == 1) startLink(l2);
}

void timerNone(L2Instance*) {}

void timerState2(L2Instance* l2) {
    // The first XID goes out at retry 1, so at most four are sent before SNRM takes over without
    // an answer.
    if (++l2->retry >= 5) {
        startSnrm(l2);
        return;
    }
    repeatCommand(l2, kCmdXid, txid(l2));
}

void timerState3(L2Instance* l2) {
    // At most 17 SNRM go out, counting those sent after a DM; the next try gives up.
    if (++l2->retry > 17) {
        reinit(l2, 0, 1019);
        return;
    }
    repeatCommand(l2, kCmdSnrm, kCommandRetry);
}

void timerState4(L2Instance* l2) {
    if (l2->retry == kRetryReleasing) {
        dbgMaintEntry("timeout in release");
        if (headCode(l2) == DL_RELEASE) dropHead(l2);
        l2_timer_stop(l2, kReleaseWait);
        if (l2->role == 1)
            startDisc(l2);
        else
            reinit(l2, 0, 1426);
        return;
    }
    if (!(l2->cond_flags & kDataPhase)) return;
    if (!(l2->cond_flags & kRecovery)) {
        l2->cond_flags |= kRecovery;
        l2->retry = 0;
    } else {
        ++l2->retry;
    }
    if (l2->retry >= 3) {
        reinit(l2, 0, 1439);
        return;
    }
    if (l2->cond_flags & kPeerBusy)
        l2_timer_start(l2, kT0, kCommandRetry);
    else if (l2->va != l2->vs)
        l2_timer_start(l2, kT0, tframe(l2));
    else
        l2->cond_flags &= uint8_t(~kRecovery);
}

void timerState5(L2Instance* l2) {
    // startDisc has asked for the first DISC, so with three repeats four go out before the link
    // ends unanswered.
    if (++l2->retry > 3) {
        reinit(l2, 0, 1550);
        return;
    }
    repeatCommand(l2, kCmdDisc, kCommandRetry);
}

void timerState6(L2Instance* l2) {
    if (++l2->retry > 3) {
        reinit(l2, 0, 1649);
        return;
    }
    if (l2->role == 1) {
        l2->resp_pending = kTurn;
        l2->cmd_pending = kCmdSnrm;
    } else {
        l2->resp_pending = kRespFrmr | kTurn;
    }
    l2_timer_start(l2, kT0, kCommandRetry);
    l2_schedule_tx(l2);
}

using RxFn = void (*)(L2Instance*, const Frame&);
// Indexed by state, in step with the two lists below; a new state needs an entry in all three and
// a change to the checks against 7.
constexpr RxFn kRx[7] = {rxState0, rxState1, rxState2, rxState3, rxState4, rxState5, rxState6};
constexpr L2StateTable<7> kSdlcTable = {
    {},
    {serviceState0, serviceState1, serviceState2, serviceState3, serviceState4, serviceState5, serviceState6},
    {timerState0, timerNone, timerState2, timerState3, timerState4, timerState5, timerState6},
};

// ---- provider indications ----------------------------------------------------------------------

void onModemConnect(L2Instance* l2, const uint8_t* b, uint16_t n, bool ctsNow) {
    if (n >= 10) {
        uint32_t speed = uint32_t(b[6] | b[7] << 8 | b[8] << 16 | uint32_t(b[9]) << 24);
        // A speed outside 1 to 65535 leaves the old rate, since the value is stored in 16 bits.
        // Bytes 80 25 00 00 read as 0x2580, which is 9600.
        if (speed >= 1 && speed <= 65535) area(l2)->line_rate = uint16_t(speed);
    }
    if ((options(l2) & L2_OPT_MODEM) && ctsNow && l2->state == 3) l2_timer_start(l2, kT0, kStartDelay);
}

void onModemDisconnect(L2Instance* l2, uint8_t cause) {
    reinit(l2, (l2->state == 5 || l2->state == 6) ? 0 : cause, 401);
}

constexpr L2ModemHooks kModemHooks{kModemDefaults, onModemConnect, onModemDisconnect};

// ---- entries ---------------------------------------------------------------------------------

void sdlcRx(L2Instance* l2, uint8_t* frame, uint8_t channel) {
    uint16_t word = bch_frame_word(frame);
    if (word & BCH_FRAME_INDICATION) {
        l2_modem_indication(l2, &area(l2)->modem, frame, kModemHooks);
        return;
    }
    if (word < 2) return;
    area(l2)->channel = channel;
    Frame f = frameOf(l2, frame);
    // The peer is talking, so the turn is not ours; only P/F in this frame gives it back. This
    // must precede the handlers, which set kTurn.
    l2->resp_pending &= uint16_t(~(kTurn | kRespS));
    l2_timer_stop(l2, kTurnTimer);
    uint8_t addr = f.b[0];
    if (f.ctl == kUi) {
        l2_rx_ui(l2, f.b, f.n, l2->addr_a, (l2->cond_flags & kOwnBusy) != 0);
        return;
    }
    bool open = l2->state <= 1;
    if (addr != l2->addr_a && !(open && addr == 0xFF)) return;
    if ((l2->state == 3 || l2->state == 5) && f.n != 2) return;
    if (l2->state < 7) kRx[l2->state](l2, f);
    // The transmit pass restarts the turn timer when nothing else goes.
    l2_schedule_tx(l2);
}

void sdlcService(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    bool fatal = l2_service_fatal(l2, "SDLC");
    // A link without a connection has nothing to disconnect; one already
    // disconnecting keeps its retries.
    if (fatal && l2->state != 0 && l2->state != 5) startDisc(l2);
    if (status != 0 && !(l2->link_flags & kLinkChannelUp)) {
        l2->cmd_pending |= kCmdChannelUp;
        l2_schedule_tx(l2);
        l2->link_flags |= kLinkChannelUp;
    } else if (status == 0 && (l2->link_flags & kLinkChannelUp)) {
        if (l2->state != 0) reinit(l2, (l2->state == 5 || l2->state == 6) ? 0 : 8, 455);
        l2->link_flags &= uint8_t(~kLinkChannelUp);
    }
    l2_service_ready_ui(l2, true);
    if (l2->state < 7) kSdlcTable.service[l2->state](l2, status, 0);
    l2_service_end(l2);
}

// Writes address, control and length into the shared header; c2 below 0 means a single control
// octet. Callers that add information write it at h + 4 and set the length again.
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

// A response: sent with P/F it hands the turn over.
uint8_t* response(L2Instance* l2, uint8_t* h, bool pf) {
    if (pf) l2->resp_pending &= uint16_t(~(kTurn | kRespS));
    l2_timer_stop(l2, kTurnTimer);
    return h;
}

uint8_t* sdlcTx(L2Instance* l2, MsgBuf** cont, uint8_t channel, uint16_t*) {
    area(l2)->channel = channel;
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    uint16_t& r = l2->resp_pending;
    uint16_t& c = l2->cmd_pending;
    if (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) {
        msg_queue_append(m, &l2->send_queue);
        *cont = m;
        return finish(l2->addr_a, kUi, -1);
    }
    if (l2->send_queue.head) l2_schedule_tx(l2);
    bool turn = (r & kTurn) != 0;
    uint16_t owed = uint16_t(r & ~kTurn);
    if (owed) {
        if (!turn) return nullptr;
        // P/F gives the turn away, so only the last owed response carries it: with UA and XID
        // owed, the UA goes without and the XID with P/F.
        auto only = [&](uint16_t bit) { return (owed & ~bit) == 0; };
        if (r & kRespUa) {
            bool pf = only(kRespUa);
            r &= uint16_t(~kRespUa);
            return response(l2, finish(l2->addr_a, pf ? kUa | kPf : kUa, -1), pf);
        }
        if (r & kRespXid) {
            bool pf = only(kRespXid);
            r &= uint16_t(~kRespXid);
            uint8_t* h = finish(l2->addr_a, pf ? kXid | kPf : kXid, -1);
            uint8_t n = std::min<uint8_t>(l2->xid_len, sizeof l2->xid_data);
            std::copy(l2->xid_data, l2->xid_data + n, h + 4);
            bch_set_frame_word(h, uint16_t(2 + n));
            return response(l2, h, pf);
        }
        if (r & kRespFrmr) {
            // The FRMR repeats the P/F of the rejected frame, and only with it is the turn handed
            // back.
            bool pf = l2->frmr_info[3] != 0;
            r &= uint16_t(~kRespFrmr);
            uint8_t* h = finish(l2->addr_a, pf ? kFrmr | kPf : kFrmr, -1);
            bch_set_frame_word(h, uint16_t(2 + l2_frmr_info(l2, h + 4, mod128(l2))));
            return response(l2, h, pf);
        }
        if (r & kRespDm) {
            bool pf = only(kRespDm);
            r &= uint16_t(~kRespDm);
            return response(l2, finish(l2->addr_a, pf ? kDm | kPf : kDm, -1), pf);
        }
        if (r & kRespS) {
            uint8_t type = l2_s_frame_type(l2);
            // An S frame carries P/F each time because it returns the turn. RR with vr = 3 in
            // modulo 8 is 0x01 | 0x60 | 0x10 = 0x71.
            uint8_t* h = mod128(l2) ? finish(l2->addr_a, type, l2->vr << 1 | 1)
                                    : finish(l2->addr_a, uint8_t(type | (l2->vr & 7) << 5 | kPf), -1);
            return response(l2, h, true);
        }
        r &= kTurn;
    }
    if (c & kCmdChannelUp) {
        c = 0;
        if ((options(l2) & kOptWaitEstablish) && l2->state == 0 && channel != 0) {
            l2->role = 1;
            l2_timer_start(l2, kT0, kStartDelay);
        }
    }
    static constexpr struct {
        uint16_t bit;
        uint8_t ctl;
    } kCommands[] = {{kCmdSnrm, 0}, {kCmdSim, kSim | kPf}, {kCmdDisc, kDisc | kPf}, {kCmdXid, kXid | kPf}};
    for (const auto& cmd : kCommands) {
        if (!(c & cmd.bit)) continue;
        // Remembered so that UA, DM and XID are taken as answers only to the command really sent.
        // Its P/F passes the turn to the peer.
        l2->cmd_outstanding = uint8_t(cmd.bit);
        c = 0;
        r &= uint16_t(~(kTurn | kRespS));
        l2_timer_stop(l2, kTurnTimer);
        return finish(l2->addr_a, cmd.ctl ? cmd.ctl : uint8_t(snrmCode(l2) | kPf), -1);
    }
    // Outstanding frames are counted modulo: vs = 1 and va = 6 in modulo 8 make 3, which fills a
    // window of 3.
    bool windowOpen = ((l2->vs - l2->va) & l2->modulo) != l2->window;
    if (l2->state == 4 && (r & kTurn) && l2->vs != l2->vq && windowOpen && l2->retx_next &&
        !(l2->cond_flags & (kPeerBusy | kRecovery)) && !l2_resend_held(l2)) {
        if (!l2->timer_count[kT0]) l2_timer_start(l2, kT0, tframe(l2));
        bool pf = (options(l2) & kOptPfEveryI) != 0;
        uint8_t* h;
        if (mod128(l2))
            h = finish(l2->addr_a, uint8_t(l2->vs << 1), l2->vr << 1 | (pf ? 1 : 0));
        else
            h = finish(l2->addr_a, uint8_t((l2->vs & 7) << 1 | (l2->vr & 7) << 5 | (pf ? kPf : 0)), -1);
        if (pf) r &= uint16_t(~(kTurn | kRespS));
        l2->vs = seq(l2, l2->vs + 1);
        *cont = l2->retx_next;
        l2->retx_next = l2->retx_next->next_msg;
        l2_timer_stop(l2, kTurnTimer);
        return h;
    }
    // A station with the turn and nothing to send returns it after kTurnBack. A primary without
    // the turn waits tturn for the secondary and then takes it back; a secondary simply waits.
    if (l2->state == 4 && !l2->timer_count[kTurnTimer]) {
        if (r & kTurn)
            l2_timer_start(l2, kTurnTimer, kTurnBack);
        else if (l2->role == 1)
            l2_timer_start(l2, kTurnTimer, tturn(l2));
    }
    return nullptr;
}

void sdlcRelease(L2Instance* l2) {
    dbgMaintEntry("Release - Layer 2 SDLC");
    L2LinkArea* a = area(l2);
    if (a->config_copy) msg_free(a->config_copy);
    if (a->modem.modem_info) msg_free(a->modem.modem_info);
    a->config_copy = nullptr;
    a->modem.modem_info = nullptr;
}

void sdlcTimer(L2Instance* l2) {
    if (l2->state < 7) kSdlcTable.timer[l2->state](l2);
}

void sdlcTurnTimer(L2Instance* l2) {
    if (l2->state != 4) return;
    if ((l2->resp_pending & kTurn) || l2->role == 1) {
        // Has sdlcTx send an S frame with P/F: it hands back an unused turn, or polls a secondary
        // that stayed quiet.
        l2->resp_pending = kTurn | kRespS;
        l2_schedule_tx(l2);
    }
}

void sdlcReleaseWaitExpired(L2Instance* l2) {
    if (l2->state != 4) return;
    if (headCode(l2) == DL_RELEASE) dropHead(l2);
    releaseNow(l2, 1930);
}

} // namespace

uint16_t sdlc_tframe(L2Instance* l2) {
    return tframe(l2);
}
uint16_t sdlc_tturn(L2Instance* l2) {
    return tturn(l2);
}
uint16_t sdlc_txid(L2Instance* l2) {
    return txid(l2);
}
uint16_t sdlc_line_rate(L2Instance* l2) {
    return area(l2)->line_rate;
}

int SdlcAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t, void*) {
    l2->rx = sdlcRx;
    l2->service = sdlcService;
    l2->tx = sdlcTx;
    l2->release = sdlcRelease;
    l2->timer_fn[0] = sdlcTimer;
    l2->timer_fn[1] = sdlcTurnTimer;
    l2->timer_fn[2] = sdlcReleaseWaitExpired;
    l2->timer_fn[3] = nullptr;
    l2->b2_code = code;
    l2->state = 0;
    l2->retry = 0;
    l2->cond_flags = 0;
    l2->cmd_outstanding = 0;
    l2->cmd_pending = 0;
    l2->resp_pending = 0;
    l2->link_flags = 0;
    l2->role = 0;
    L2LinkArea* a = area(l2);
    *a = L2LinkArea{};
    // Holds until onModemConnect reports a speed. The rate and the options must be set after the
    // area is cleared.
    a->line_rate = 64000;
    a->modem.options = l2_link_options(config);
    l2->inq = uint16_t(std::min<uint32_t>(0xFFFF, l2_queued_load(l2->request_queue.head)));
    dbgMaintEntry("SDLC %d %02x %02x %d %d %d %02x", int(l2->max_frame), unsigned(l2->addr_a), unsigned(l2->addr_b),
                  int(l2->modulo), int(l2->window), int(l2->xid_len), unsigned(a->modem.options));
    return 1;
}
