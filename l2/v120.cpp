// V.120 terminal adaption on B channels (B2 codes 8 and 15): a LAPD-style
// link with a two-octet address whose I frames carry a V.120 header octet
// (break, segmentation) in front of the user data; code 15 also negotiates
// V.42bis in stream form by XID after SABME/UA and joins short messages.
#include "l2/hdlc_control.h"
#include "l2/l2link.h"
#include "l2/l2proto.h"
#include "l2/v42bis.h"
#include "l2/xid.h"

#include "sys/base/dbg.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using namespace l2ctl; // control octets and condition bits

// The transmit position in the data message being sent (area D).
struct V120Tx {
    // Compared by pointer with the head of the request queue: a mismatch is how startHead knows
    // that a new message begins. It must therefore be cleared when that head goes, or a later
    // request at the same address would be taken for one half sent.
    MsgBuf* head;    // the request whose data is being sent (null: none yet)
    uint16_t offset; // its next data octet (uncompressed sending)
    uint8_t h;       // its first header octet
};
// Padding that brings the struct to an offset divisible by 8 within the instance: with area_d at
// offset 20 it is 4, so the struct lies at 24; with area_d at 24 it is 0.
constexpr size_t kV120TxPlace = (8 - offsetof(L2Instance, area_d) % 8) % 8;
static_assert(kV120TxPlace + sizeof(V120Tx) <= sizeof(L2Instance::area_d));

L2LinkArea* area(L2Instance* l2) {
    return l2_link_area(l2);
}
V120Tx* txState(L2Instance* l2) {
    return reinterpret_cast<V120Tx*>(l2->area_d + kV120TxPlace);
}
L2V42bisLink* link(L2Instance* l2) {
    return l2_v42bis_link(l2);
}
// Bit 0 tells that we are sending a break, bit 1 that the peer is; the two directions are kept
// apart.
uint8_t& breakFlags(L2Instance* l2) {
    return l2->counter_a;
}

// link_flags
constexpr uint8_t kLinkStatsOwed = 0x01;
// Set by V120V42bisAttach and cleared when no buffer can be had, so later link setups do not try
// compression again.
constexpr uint8_t kLinkTrial = 0x02;
// Set once the answering side has had the XID command and queued its answer. rxState5 and
// timerState5 read it to decide whether compression survives when the negotiation ends some other
// way.
constexpr uint8_t kLinkXidAnswered = 0x04;
// cond_flags
// break_flags
constexpr uint8_t kBreakSending = 0x01;
constexpr uint8_t kBreakReceived = 0x02;
// resp_pending
constexpr uint16_t kRespS = 0x01;
constexpr uint16_t kRespDm = 0x02;
constexpr uint16_t kRespUa = 0x04;
// The bits with a trailing F owe the same answer with the final bit set. v120Tx looks at them
// before their plain forms and clears both for UA, DM and S, so one frame settles the two.
constexpr uint16_t kRespSF = 0x10;
constexpr uint16_t kRespDmF = 0x20;
constexpr uint16_t kRespUaF = 0x40;
constexpr uint16_t kRespXid = 0x80;
constexpr uint16_t kRespXidF = 0x100;
constexpr uint16_t kRespFrmr = 0x200;
// cmd_pending
constexpr uint16_t kCmdS = 0x01;
constexpr uint16_t kCmdPoll = 0x02;
constexpr uint16_t kCmdSabme = 0x04;
constexpr uint16_t kCmdDisc = 0x10;
constexpr uint16_t kCmdXid = 0x40;
constexpr uint8_t kOutPoll = 0x02;

// Control octets (P/F clear).

// V.120 header octet.
constexpr uint8_t kHdrE = 0x80;
constexpr uint8_t kHdrBr = 0x40;
constexpr uint8_t kHdrC2 = 0x08;
constexpr uint8_t kHdrC1 = 0x04;
constexpr uint8_t kHdrData = 0x83; // E, B, F
// A message with one of these bits in its first header octet is not joined with others when
// sending, and when decoded it goes up at once instead of waiting for more data.
constexpr uint8_t kHdrSpecial = kHdrBr | kHdrC2 | kHdrC1;

// W/X/Y/Z of a frame reject.
constexpr uint8_t kW = 1;
constexpr uint8_t kX = 2;
constexpr uint8_t kZ = 8;

// These four numbers are the timer slots and must match the order in which V120Attach fills
// timer_fn.
constexpr uint8_t kT0 = 0;
constexpr uint8_t kIdle = 1;
constexpr uint8_t kReleaseWait = 2;
constexpr uint8_t kFlush = 3;
constexpr uint16_t kT200 = 50;
constexpr uint16_t kXidWait = 125;
constexpr uint16_t kIdleTicks = 500;
constexpr uint16_t kFlushTicks = 2;
// Stored in retry in place of a count to mark that a release waits for outstanding frames;
// ordinary counts stay far below it.
constexpr uint8_t kRetryReleasing = 254;
// Cannot be mistaken for a sequence number, as counters run from 0 to 127.
constexpr uint8_t kInvalidNr = 128;
constexpr uint16_t kMaxData = 259;     // data octets of an I frame we send
constexpr uint16_t kMaxReceived = 260; // information octets of an I frame we take
// Budget handed to the encoder by pointer; sendCompressed ends its pass when it has run down to
// zero.
constexpr uint16_t kAllowance = 32000;

// Two octets of frame word, up to four of address and control, then room for the reject
// information. There is one buffer for all instances, so a header returned by v120Tx holds only
// until the next one is built.
uint8_t header[2 + 4 + 5];

// The modulo field holds the mask, not the count, so it can be applied directly to a counter.
bool mod128(const L2Instance* l2) {
    return l2->modulo == 127;
}
uint8_t sabmCode(const L2Instance* l2) {
    return mod128(l2) ? kSabme : kSabm;
}
// Takes an int so that differences wrap as well: 5 - 126 is -121, which gives 7.
uint8_t seq128(int v) {
    return uint8_t(v & 0x7F);
}
uint8_t headCode(const L2Instance* l2) {
    return l2_head_code(l2);
}
// The send position is forgotten before its message goes; startHead would otherwise go on from a
// stale offset.
void dropHead(L2Instance* l2) {
    if (txState(l2)->head == l2->request_queue.head) *txState(l2) = V120Tx{};
    l2_drop_head(l2);
}
// Both places that can point into the request queue, the plain send position and the compression
// cursor, are cleared along with the queues, so neither outlives the message it refers to.
void flushes(L2Instance* l2) {
    *txState(l2) = V120Tx{};
    area(l2)->compress_cursor = MsgCursor{nullptr, 0};
    l2_flush_tx(l2);
    l2_flush_ack(l2);
}
// Bits add up: several answers can be owed at once, and v120Tx sends one per call in its own fixed
// order.
void owe(L2Instance* l2, uint16_t bits) {
    l2->resp_pending |= bits;
    l2_schedule_tx(l2);
}

// ---- common procedures ---------------------------------------------------------------------

void endV42bis(L2Instance* l2) {
    l2_end_v42bis(l2);
}

void freeBulk(L2Instance* l2) {
    l2_free_bulk(l2, "V.120");
}

void dropRxPending(L2Instance* l2) {
    if (l2->rx_pending) msg_free(l2->rx_pending);
    l2->rx_pending = nullptr;
    l2->rx_pending_count = 0;
}

// A received message to the layer above, counted into held_bytes; the
// callback is given `parameter`.
void handUp(L2Instance* l2, MsgBuf* m, uint8_t code, uint16_t parameter = 0) {
    if (!l2->upper_queue) { // no layer above (yet): nothing to tell
        msg_free(m);
        return;
    }
    // The length is read before the message is appended, because from then on it belongs to the
    // layer above.
    uint16_t n = msg_length(m);
    // The sum is formed in 32 bits and held at 0xFFFF. If it wrapped to a small number, the link
    // would look uncongested just when most is held.
    l2->held_bytes = uint16_t(std::min<uint32_t>(0xFFFF, uint32_t(l2->held_bytes) + n + kL2MessageOverhead));
    l2_count_rx(l2, n);
    msg_set_code(m, code);
    msg_queue_append(m, l2->upper_queue);
    if (l2->held_bytes > kL2HeldLimit) l2->congested = 1;
    if (l2->upper_callback) l2->upper_callback(l2->upper_context, L2_EVENT_MESSAGE, parameter);
}

// Collected received data to the layer above: more than the header octet
// (or, at the end of a frame, the header octet alone).
void deliver(L2Instance* l2, bool oneOctetToo = false) {
    MsgBuf* m = l2->rx_pending;
    if (!m) return;
    uint16_t n = msg_length(m);
    if (n > 1 || (oneOctetToo && n == 1)) {
        // The message is detached from the instance before it is handed on, so that later cleanup
        // cannot free it a second time.
        l2->rx_pending = nullptr;
        l2->rx_pending_count = 0;
        handUp(l2, m, DL_DATA);
        return;
    }
    dropRxPending(l2);
}

// Leaves resp_pending alone on purpose of order: a UA or DM owed before the call still goes out
// afterwards. With addr_b zero, v120Rx ignores the link's frames, while finish goes on addressing
// ours from config_byte.
void reset(L2Instance* l2) {
    endV42bis(l2);
    freeBulk(l2);
    dropRxPending(l2);
    l2->addr_b = 0;
    l2->retry = 0;
    l2->cmd_pending = 0;
    l2->cmd_outstanding = 0;
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kIdle);
    l2_timer_stop(l2, kFlush);
    l2->state = 0;
}

// Back to state 0 with DL_RELEASE: collected data delivered, both transmit
// queues flushed.
void down(L2Instance* l2, uint8_t cause) {
    // Collected data goes up first, since reset would free it and the layer above should have it
    // before it hears of the release.
    deliver(l2);
    flushes(l2);
    reset(l2);
    l2_indicate(l2, DL_RELEASE, cause);
}

// Makes this side the initiator (role 1), which later sends the XID command. T0 is not started
// here but by v120Tx when the SABME really goes out, so waiting for the transmitter does not use
// up the answer time.
void startSabme(L2Instance* l2) {
    l2->resp_pending &= kRespFrmr;
    l2->cmd_pending |= kCmdSabme;
    l2->role = 1;
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kIdle);
    l2->retry = 0;
    l2->state = 1;
    l2_schedule_tx(l2);
}

// Tells the layer above nothing; its DL_RELEASE follows when state 3 ends. Assigning cmd_pending
// discards polls and other commands still waiting, and T0 starts only when v120Tx sends the DISC.
void startDisc(L2Instance* l2) {
    flushes(l2);
    deliver(l2);
    l2->cmd_pending = kCmdDisc;
    l2_timer_stop(l2, kT0);
    l2_timer_stop(l2, kIdle);
    l2->retry = 0;
    l2_schedule_tx(l2);
    l2->state = 3;
}

// Keeps the control octets of the offending frame and the reasons for the FRMR, then enters state
// 4. Assigning resp_pending drops all other answers. T0 runs from here so that timerState4 can
// repeat the reject until the peer resets the link.
void frmr(L2Instance* l2, uint8_t cr, uint8_t c1, uint8_t c2, bool pf, uint8_t wxyz) {
    l2->frmr_info[0] = cr;
    l2->frmr_info[1] = c1;
    l2->frmr_info[2] = c2;
    l2->frmr_info[3] = pf ? 1 : 0;
    l2->frmr_info[4] = wxyz;
    l2->resp_pending = kRespFrmr;
    l2_count_rx_error(l2);
    deliver(l2);
    l2_timer_start(l2, kT0, kT200);
    l2->retry = 0;
    l2->cond_flags = 0;
    l2->cmd_outstanding = 0;
    l2->state = 4;
    l2_schedule_tx(l2);
}

// The XID information of this side, first in the request queue (a
// DL_UNIT_DATA the next service pass moves to the ready queue).
void queueXid(L2Instance* l2) {
    uint8_t info[kXidMaxLength];
    uint16_t n = 0;
    xid_build(info, &n, l2);
    // With nothing to say an empty message is queued all the same, because v120Tx sends an XID
    // only when the ready queue yields a message to go with it.
    MsgBuf* m = n ? msg_from_bytes(info, n, nullptr, 0) : msg_alloc();
    if (!m) return;
    if (!n) msg_set_length(m, 0);
    msg_set_code(m, DL_UNIT_DATA);
    msg_queue_push(m, &l2->request_queue);
    l2_schedule_tx(l2);
}

// The result is read from the link's v42bis pointer, not returned. A buffer already held, or
// compression ruled out earlier, leaves everything as it is.
void tryV42bis(L2Instance* l2) {
    if (!(l2->link_flags & kLinkTrial) || l2->bulk_begin) return;
    if (l2_take_bulk_buffer(l2)) v42bis_check_memory(l2);
    if (link(l2)->v42bis) {
        xid_defaults(l2);
        l2_v42bis_config(l2, area(l2)->config_copy, "V.120",
                         "V.120 - V.42bis B2 config. para. - no parameters supplied or error - using default values",
                         "V.120 - V.42bis no B2 configuration parameters - using default values");
        return;
    }
    dbgMaintEntry("V.120 - V.42bis buffer allocation failed, no compression");
    l2->link_flags &= uint8_t(~kLinkTrial);
}

// The state left behind decides what follows. From 0 or 1 compression is tried first, and if it
// can be had the link goes to state 5 without telling the layer above. From 5 the dictionaries are
// set up and DL_ESTABLISH goes up. From 2 or 4 the callers send that indication themselves.
void enterConnected(L2Instance* l2) {
    uint8_t prev = l2->state;
    // Only an owed UA outlives the change, as it answers the very SABME that led here; other
    // answers belong to the old numbering.
    l2->resp_pending &= uint16_t(kRespUa | kRespUaF);
    l2->cmd_pending = 0;
    l2->cond_flags = 0;
    breakFlags(l2) = 0;
    l2_timer_stop(l2, kT0);
    l2_timer_start(l2, kIdle, kIdleTicks);
    dropRxPending(l2);
    l2->retry = 0;
    // Frames left from before are not sent under the new numbering.
    l2_flush_ack(l2);
    l2->vr = 0;
    area(l2)->compress_cursor = MsgCursor{nullptr, 0};
    *txState(l2) = V120Tx{};
    if (prev == 0 || prev == 1) {
        tryV42bis(l2);
        if (link(l2)->v42bis) {
            // Cleared for each negotiation, so that an XID from an earlier setup does not count
            // for this one.
            l2->link_flags &= uint8_t(~kLinkXidAnswered);
            l2->state = 5;
            if (l2->role == 1) {
                l2->cmd_pending = kCmdXid;
                queueXid(l2);
            } else {
                // The answering side only waits. timerState5 gives up at the third expiry, after 3
                // * 125 = 375 ticks without a frame that ends the wait.
                l2_timer_start(l2, kT0, kXidWait);
            }
            return;
        }
    }
    if (prev != 2 && link(l2)->v42bis) {
        // Reached from state 5 when the negotiation kept compression, and from state 4 when the
        // link is set up again after a reject.
        v42bis_setup(l2);
        l2->link_flags |= kLinkStatsOwed;
    }
    if (prev == 0 || prev == 1 || prev == 5) {
        l2_timer_stop(l2, kT0);
        l2_indicate(l2, DL_ESTABLISH, 0);
    }
    l2->state = 2;
}

// Walks from V(A) to V(S) looking for the number that N(R) stands for, and releases the frames
// before it. With mask 7, V(A) 6 and V(S) 10, an N(R) of 1 matches at 9: frames 6, 7 and 8 are
// released and 9 is returned. An N(R) of 5 matches nothing up to 10 and gives kInvalidNr, with
// nothing released.
uint8_t ackNr(L2Instance* l2, uint8_t nr) {
    // Counters run modulo 128; frames carry them masked with the modulo.
    bool released = false;
    uint8_t va = l2->va;
    for (uint8_t x = va;; x = seq128(x + 1)) {
        if ((x & l2->modulo) == (nr & l2->modulo)) {
            while (l2->va != x) {
                // After a rewind the next frame to send may be the one now acknowledged, so the
                // pointer moves on before that message leaves the queue.
                if (l2->retx_next == l2->ack_queue.head && l2->retx_next) l2->retx_next = l2->retx_next->next_msg;
                l2_ack_head(l2);
                l2->va = seq128(l2->va + 1);
                released = true;
            }
            break;
        }
        if (x == l2->vs) return kInvalidNr;
    }
    // While the peer is busy or a poll is being awaited, T0 supervises that exchange and must not
    // be stopped or restarted by an acknowledgement.
    if (!(l2->cond_flags & (kPeerBusy | kRecovery))) {
        if (l2->va == l2->vs) {
            l2_timer_stop(l2, kT0);
            l2_timer_start(l2, kIdle, kIdleTicks);
        } else if (released) {
            // Progress with frames still open gives the rest a full T200; without progress T0
            // keeps running, so repeated old numbers cannot put off recovery.
            l2_timer_start(l2, kT0, kT200);
        }
    }
    return l2->va;
}

// ---- received frames -------------------------------------------------------------------------

struct Frame {
    // Points at the first address octet, past the two octets of the frame word.
    uint8_t* b;
    // Octets from the address on; v120Rx lets through no frame with fewer than three, so ctl can
    // be read without a further check.
    uint16_t n;
    uint8_t ctl;
    uint8_t c2; // second control octet of modulo-128 I and S frames
    bool command;
    bool pf;
};

bool uFrame(uint8_t ctl) {
    return (ctl & 3) == 3;
}

Frame frameOf(L2Instance* l2, uint8_t* frame) {
    Frame f{frame + 2, uint16_t(bch_frame_word(frame) & 0x7FFF), 0, 0, false, false};
    f.ctl = f.b[2];
    // A set C/R bit marks a response here, matching finish, which sets the same bit in the
    // responses we send.
    f.command = (f.b[0] & 2) == 0;
    if (uFrame(f.ctl) || !mod128(l2)) {
        f.pf = (f.ctl & kPf) != 0;
    } else {
        // A frame too short for a second control octet gets 0; rxIFrame and rxSFrame look at the
        // length before they use the number in it.
        f.c2 = f.n >= 4 ? f.b[3] : 0;
        f.pf = (f.c2 & 1) != 0;
    }
    return f;
}

// The P bit is masked out, so both forms match, but the frame must be exactly address and control.
// With the other modulo's setup command it does not match.
bool sabmCommand(L2Instance* l2, const Frame& f) {
    return f.command && f.n == 3 && uint8_t(f.ctl & ~kPf) == sabmCode(l2);
}
bool discCommand(const Frame& f) {
    return f.command && f.n == 3 && uint8_t(f.ctl & ~kPf) == kDisc;
}

// The UA must be owed before enterConnected runs, which keeps just the UA bits. Whoever answers
// takes role 0 and waits for the peer's XID.
void answerSabme(L2Instance* l2, const Frame& f) {
    l2->role = 0;
    owe(l2, f.pf ? kRespUaF : kRespUa);
    enterConnected(l2);
}

void rxState0(L2Instance* l2, const Frame& f) {
    l2->role = area(l2)->channel == 0 ? 1 : 0;
    if (sabmCommand(l2, f)) {
        l2->vq = 0;
        answerSabme(l2, f);
    } else if (discCommand(f)) {
        // There is no link to release, so DISC is answered with DM and nothing goes up.
        owe(l2, f.pf ? kRespDmF : kRespDm);
    }
}

// Our SABME carries P, so only a UA or DM with F is taken as its answer. A SABME from the peer in
// the meantime is answered and sets the link up as well; a DISC gets DM and we go on waiting.
void rxState1(L2Instance* l2, const Frame& f) {
    if (sabmCommand(l2, f)) {
        answerSabme(l2, f);
    } else if (discCommand(f)) {
        owe(l2, f.pf ? kRespDmF : kRespDm);
    } else if (!f.command && f.n == 3 && f.ctl == (kUa | kPf)) {
        enterConnected(l2);
    } else if (!f.command && f.n == 3 && f.ctl == (kDm | kPf)) {
        down(l2, 10);
    }
}

void rxState2(L2Instance* l2, const Frame& f);

void rxState5(L2Instance* l2, const Frame& f) {
    L2V42bisLink* lk = link(l2);
    if (uint8_t(f.ctl & ~kPf) != kXid) {
        // As answering side without an XID command seen there are no agreed parameters, so
        // compression is given up before the link opens.
        if (l2->role == 0 && !(l2->link_flags & kLinkXidAnswered)) lk->v42bis = nullptr;
        enterConnected(l2);
        rxState2(l2, f);
        return;
    }
    if (f.command && l2->role == 0) {
        xid_parse(f.b + 3, uint16_t(f.n - 3), l2);
        xid_v42bis_check(&lk->xid_v42bis, "V.120");
        // The answer is built only after the peer's parameters were parsed and checked.
        queueXid(l2);
        l2->resp_pending = f.pf ? kRespXidF : kRespXid;
        if (lk->xid_v42bis.p0 == 0) lk->v42bis = nullptr;
        // The answering side stays in state 5 here: its answer may get lost and the command come
        // again, which is then answered once more. The first other frame, or the timer, opens the
        // link.
        l2->link_flags |= kLinkXidAnswered;
    } else if (!f.command && l2->role == 1) {
        xid_parse(f.b + 3, uint16_t(f.n - 3), l2);
        xid_v42bis_check(&lk->xid_v42bis, "V.120");
        if (lk->xid_v42bis.p0 == 0) lk->v42bis = nullptr;
        enterConnected(l2);
    }
}

// A new piece of received data for the layer above, header octet first.
MsgBuf* newPending(L2Instance* l2, uint8_t first) {
    MsgBuf* m = msg_from_bytes(&first, 1, nullptr, 0);
    if (m) msg_set_code(m, DL_DATA);
    l2->rx_pending = m;
    l2->rx_pending_count = 0;
    return m;
}

// The header octet of a received message lies at data[4] of its first chunk.
void setFirst(MsgBuf* m, uint8_t first) {
    uint8_t* p = &m->data[4];
    *p = first;
}

// Puts BR on every message that goes up while the peer's break lasts, whether or not the frame
// itself repeated it.
uint8_t breakBit(L2Instance* l2) {
    return (breakFlags(l2) & kBreakReceived) ? kHdrBr : 0;
}

// What became of the information of an I frame taken in sequence.
enum class Taken : uint8_t {
    kAll,    // gone up (or nothing in it for the layer above): acknowledged
    kNoRoom, // no message could be had for (the rest of) it: taken when it comes again
    kFailed, // the decoder failed: the link is being released
};

// The decoded data of one I frame. When the pool gives out, what was decoded
// so far has gone up and the decoder keeps its place in the frame: the same
// frame sent again goes on from there, so nothing comes up twice.
Taken decodeInto(L2Instance* l2, const uint8_t* data, uint16_t n, uint8_t hdr) {
    L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
    // Counts the header octet too, so a full message holds max_frame - 2 data octets, the same as
    // a piece in cutInto.
    uint16_t limit = uint16_t(l2->max_frame - 1);
    // A long frame stops a running flush timer, so the message being filled is not cut off early.
    if (n >= 64) l2_timer_stop(l2, kFlush);
    for (;;) {
        if (!l2->rx_pending) {
            if (!newPending(l2, kHdrData)) return Taken::kNoRoom;
            l2_timer_stop(l2, kFlush);
        }
        MsgBuf* m = l2->rx_pending;
        uint16_t before = msg_length(m);
        MsgBuf* last = m;
        while (last->next_chunk) last = last->next_chunk;
        // The cursor stands at the end of the last chunk, so decoded data is added to what earlier
        // frames left in the message.
        MsgCursor c{last, before};
        int r = v42bis_decode(&v->decoder, data, n, &c, limit);
        msg_set_length(m, c.offset);
        // First step of the delayed delivery: 1 means fresh data. v120Tx turns it into 2,
        // serviceState2 then starts the flush timer and sets 0, and at expiry v120FlushRx hands
        // the message up. New data meanwhile begins the sequence again.
        if (c.offset > before) l2->rx_pending_count = 1;
        // After a decoding error the two dictionaries no longer agree, so no later frame could be
        // decoded either. The partial message is discarded and the link released.
        if (r == V42BIS_ERROR) {
            dropRxPending(l2);
            if (headCode(l2)) dropHead(l2);
            startDisc(l2);
            return Taken::kFailed;
        }
        if (r != V42BIS_OUTPUT_FULL && msg_length(m) < limit) break;
        setFirst(m, uint8_t(kHdrData | breakBit(l2)));
        deliver(l2);
        // Output full means that the frame holds more, and the loop goes on with a new message and
        // the same arguments. Otherwise the frame ended just as the message filled, and no empty
        // message is opened.
        if (r != V42BIS_OUTPUT_FULL) break;
    }
    if (MsgBuf* m = l2->rx_pending) {
        // What is left takes over this frame's own header bits. Without BR, C2 or C1 it stays
        // pending, so that following frames can add to it.
        setFirst(m, uint8_t(hdr | kHdrE | breakBit(l2)));
        if (hdr & kHdrSpecial) deliver(l2);
    }
    return Taken::kAll;
}

// The data of one I frame without the decoder, cut into messages of
// max_frame - 2 octets. All of them are built before any goes up: when the
// pool cannot hold them all none goes up, and the frame is taken whole when
// it comes again.
Taken cutInto(L2Instance* l2, const uint8_t* data, uint16_t n, uint8_t hdr) {
    uint16_t piece = uint16_t(l2->max_frame - 2);
    MsgList built{};
    for (;;) {
        // With max_frame 262 a piece is 260 octets: 300 octets give messages of 260 and 40,
        // exactly 260 give one. No data at all still gives one message holding just the header
        // octet.
        bool last = n <= piece;
        uint16_t k = last ? n : piece;
        // Only the last piece carries the frame's own header bits; the ones before it get the
        // plain data header, so a C1 or C2 is not reported before all its data.
        uint8_t first = uint8_t((last ? hdr | kHdrE : kHdrData) | breakBit(l2));
        MsgBuf* m = msg_from_bytes(&first, 1, nullptr, 0);
        if (m && k && !msg_from_bytes(data, k, m, 1)) {
            msg_free(m);
            m = nullptr;
        }
        if (!m) {
            while (MsgBuf* b = msg_queue_pop(&built)) msg_free(b);
            return Taken::kNoRoom;
        }
        msg_queue_append(m, &built);
        if (last) break;
        data += piece;
        n = uint16_t(n - piece);
    }
    while (MsgBuf* m = msg_queue_pop(&built)) handUp(l2, m, DL_DATA);
    return Taken::kAll;
}

// The information of an I frame taken in sequence, for the layer above: a
// break that ends is told before the data, one that begins after it.
Taken takeInfo(L2Instance* l2, const uint8_t* info, uint16_t n) {
    // Header octets run up to the first one with E set. For 03 80 41 42 the loop stops at index 1,
    // so the data is 41 42 with length 4 - 1 - 1 = 2, while the flags are taken from the first
    // octet, 03.
    uint16_t h = 0;
    while (h < n && !(info[h] & kHdrE)) ++h;
    if (h == n) return Taken::kAll; // no complete header: nothing for the layer above
    // Nothing goes up before an indication the empty pool held back.
    l2_deliver_pending(l2);
    if (l2->kept_count) return Taken::kNoRoom;
    uint8_t hdr = info[0];
    const uint8_t* data = info + h + 1;
    uint16_t dn = uint16_t(n - h - 1);
    bool breakWas = (breakFlags(l2) & kBreakReceived) != 0;
    // Only changes of BR are reported; a frame that repeats the present condition produces no
    // DL_CONTROL.
    bool breakEnds = breakWas && !(hdr & kHdrBr);
    bool breakBegins = !breakWas && (hdr & kHdrBr);
    // The DL_CONTROL of the break is had before anything goes up, so that
    // the frame is either taken with it or not at all.
    MsgBuf* control = nullptr;
    if (breakEnds || breakBegins) {
        const uint8_t code = breakEnds ? 0x0B : 0x0A;
        control = msg_from_bytes(&code, 1, nullptr, 0);
        if (!control) return Taken::kNoRoom;
    }
    if (breakEnds) {
        // Cleared before the data is handled, so that new messages no longer get BR. If the data
        // then finds no room, the repeated frame sees no break and the end is not reported twice.
        breakFlags(l2) &= uint8_t(~kBreakReceived);
        // Data collected during the break goes up ahead of its end. A message holding just the
        // header octet is left to be filled further.
        if (l2->rx_pending && msg_length(l2->rx_pending) > 1) deliver(l2);
        handUp(l2, control, DL_CONTROL, 1);
        control = nullptr;
    }
    L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
    Taken t = v && v->decoder_active ? decodeInto(l2, data, dn, hdr) : cutInto(l2, data, dn, hdr);
    if (control) {
        if (t == Taken::kAll) {
            handUp(l2, control, DL_CONTROL, 1);
            // The flag changes only when the data has been taken. If not, the frame comes again,
            // still counts as the beginning of the break, and the message prepared for it is freed
            // here.
            breakFlags(l2) |= kBreakReceived;
        } else {
            msg_free(control);
        }
    }
    return t;
}

void rxIFrame(L2Instance* l2, const Frame& f) {
    bool m128 = mod128(l2);
    uint8_t hdrLen = m128 ? 4 : 3;
    if (f.n < hdrLen) return;
    // The limit applies to the information alone, so a modulo-128 frame may have up to 264 octets
    // including address and control.
    if (f.n - hdrLen > kMaxReceived) {
        frmr(l2, f.command ? 1 : 0, f.ctl, f.c2, f.pf, kW | kX);
        return;
    }
    if (f.pf) {
        l2_count_rx_error(l2);
        l2->resp_pending |= kRespSF;
    }
    l2_schedule_tx(l2);
    uint8_t ns = m128 ? uint8_t(f.ctl >> 1) : uint8_t((f.ctl >> 1) & 7);
    uint8_t nr = m128 ? uint8_t(f.c2 >> 1) : uint8_t(f.ctl >> 5);
    // Out of sequence: the information is dropped and kSeqError asks for a reject. Once kRejSent
    // is set, further frames behind the same gap ask for no second one. N(R) is not evaluated
    // here.
    if (ns != (l2->vr & l2->modulo)) {
        if (!(l2->cond_flags & kRejSent)) {
            l2->resp_pending |= kRespS;
            l2->cond_flags |= kSeqError;
            if (!(l2->cond_flags & kOwnBusy)) l2_count_rx_error(l2);
        }
        return;
    }
    l2->cond_flags &= uint8_t(~(kSeqError | kRejSent));
    l2->resp_pending |= kRespS;
    // While busy even an expected frame is discarded. V(R) stays where it is, so the peer has to
    // send it again.
    if (l2->cond_flags & kOwnBusy) {
        l2->cond_flags |= kSeqError;
        return;
    }
    // The acknowledgement is used before the data, so our frames are released even if there is no
    // room for the information.
    if (ackNr(l2, nr) == kInvalidNr) {
        frmr(l2, f.command ? 1 : 0, f.ctl, f.c2, f.pf, kZ);
        return;
    }
    if (takeInfo(l2, f.b + hdrLen, uint16_t(f.n - hdrLen)) == Taken::kNoRoom) {
        // Not acknowledged but rejected, so that the peer sends it again,
        // as while busy.
        l2->cond_flags |= kSeqError;
        return;
    }
    // Moves on only when the information has been taken; this is what lets decodeInto and takeInfo
    // ask for the same frame again.
    l2->vr = seq128(l2->vr + 1);
}

void rewind(L2Instance* l2, uint8_t nr) {
    // V(S) back to N(R): the unacknowledged frames go again.
    l2->vs = l2->va;
    (void)nr;
    // Callers have run ackNr first, so V(A) is already at the peer's N(R) and the head of the
    // queue is the frame with that number. V(Q) stays, as the queued frames keep their numbers.
    l2->retx_next = l2->ack_queue.head;
    l2_schedule_tx(l2);
}

void rxSFrame(L2Instance* l2, const Frame& f) {
    bool m128 = mod128(l2);
    uint8_t need = m128 ? 4 : 3;
    uint8_t type = uint8_t(m128 ? f.ctl : (f.ctl & 0x0F));
    bool known = type == kRr || type == kRnr || type == kRej;
    // Too long is an error for any S frame; too short only for a known type, so that an unknown
    // one is rejected as such below.
    if (f.n > need || (f.n < need && known)) {
        frmr(l2, f.command ? 1 : 0, f.ctl, f.c2, f.pf, kW | kX);
        return;
    }
    if (!known) {
        frmr(l2, f.command ? 1 : 0, f.ctl, f.c2, f.pf, kW);
        return;
    }
    uint8_t nr = m128 ? uint8_t(f.c2 >> 1) : uint8_t(f.ctl >> 5);
    // An answer with F when we are not in recovery belongs to no poll of ours, and its numbers may
    // be old.
    if (!f.command && f.pf && !(l2->cond_flags & kRecovery)) return;
    uint8_t vaBefore = l2->va;
    if (ackNr(l2, nr) == kInvalidNr) {
        frmr(l2, f.command ? 1 : 0, f.ctl, f.c2, f.pf, kZ);
        return;
    }
    bool wasBusy = (l2->cond_flags & kPeerBusy) != 0;
    if (f.command) {
        if (f.pf) l2->resp_pending |= kRespSF;
    } else if (f.pf) {
        l2->cmd_outstanding &= uint8_t(~kOutPoll);
        l2->cond_flags &= uint8_t(~kRecovery);
        rewind(l2, nr);
        l2_timer_stop(l2, kT0);
        l2_timer_start(l2, kIdle, kIdleTicks);
    }
    // Read after the step above, so it is still set only when this frame did not answer the poll.
    bool recovery = (l2->cond_flags & kRecovery) != 0;
    switch (type) {
    case kRr:
        l2->cond_flags &= uint8_t(~kPeerBusy);
        if (recovery) break;
        if (l2->va == l2->vs) {
            l2_timer_stop(l2, kT0);
            l2_timer_start(l2, kIdle, kIdleTicks);
        } else if (l2->va != vaBefore) {
            l2_timer_stop(l2, kIdle);
            l2_timer_start(l2, kT0, kT200);
        }
        break;
    case kRnr:
        l2->cond_flags |= kPeerBusy;
        if (!recovery) {
            l2_timer_stop(l2, kIdle);
            l2_timer_start(l2, kT0, kT200);
        }
        break;
    default:
        // A reject that follows a busy condition is expected, since frames under way were
        // discarded, and is not counted.
        if (!wasBusy) l2_count_tx_error(l2);
        l2->cond_flags &= uint8_t(~kPeerBusy);
        if (!recovery) {
            rewind(l2, nr);
            l2_timer_stop(l2, kT0);
            l2_timer_start(l2, kIdle, kIdleTicks);
        }
        break;
    }
    l2_schedule_tx(l2);
}

void rxState2(L2Instance* l2, const Frame& f) {
    if ((f.ctl & 1) == 0) {
        rxIFrame(l2, f);
        return;
    }
    if ((f.ctl & 3) == 1) {
        rxSFrame(l2, f);
        return;
    }
    uint8_t c = uint8_t(f.ctl & ~kPf);
    if (f.command) {
        // A late repetition of the XID command is passed over; the parameters in use do not change
        // on an open link.
        if (c == kXid) return;
        if (f.n != 3) {
            // A UI with information is ignored here unless it is too long: with max_frame 260 up
            // to 263 octets pass, more is rejected.
            if (c == kUi && f.n < l2->max_frame + 4) return;
            frmr(l2, 1, f.ctl, 0, f.pf, kW | kX);
        } else if (c == kDisc) {
            // The UA goes out with the link's address (kept in config_byte);
            // the link then waits in state 0.
            owe(l2, f.pf ? kRespUaF : kRespUa);
            down(l2, 0);
        } else if (c == sabmCode(l2)) {
            // Set up anew, as X.75 does: the layer above learns of it.
            owe(l2, f.pf ? kRespUaF : kRespUa);
            enterConnected(l2);
            l2_indicate(l2, DL_ESTABLISH, 0);
        } else {
            frmr(l2, 1, f.ctl, 0, f.pf, kW);
        }
        return;
    }
    if (f.n != 3) {
        frmr(l2, 0, f.ctl, 0, f.pf, kW | kX);
    } else if (c == kUa) {
        // The peer reset the link: the layer above must know, and the
        // instance takes no frame of the link any more.
        down(l2, 10);
    } else {
        frmr(l2, 0, f.ctl, 0, f.pf, kW);
    }
}

// UA is accepted with or without F, DM only with F. A SABME is refused with DM because we are
// releasing, and a DISC crossing ours gets its UA while we go on waiting for our own answer.
void rxState3(L2Instance* l2, const Frame& f) {
    if (f.n != 3) return;
    if (!f.command && (f.ctl == (kDm | kPf) || f.ctl == kUa || f.ctl == (kUa | kPf))) {
        down(l2, 10);
    } else if (sabmCommand(l2, f)) {
        owe(l2, f.pf ? kRespDmF : kRespDm);
    } else if (discCommand(f)) {
        owe(l2, f.pf ? kRespUaF : kRespUa);
    }
}

// Only DM, the setup command and DISC lead out of the reject condition; other frames are ignored
// while timerState4 repeats the FRMR.
void rxState4(L2Instance* l2, const Frame& f) {
    if (f.n < 3) return;
    uint8_t c = uint8_t(f.ctl & ~kPf);
    if (!f.command && c == kDm) {
        down(l2, 10);
    } else if (f.command && c == sabmCode(l2)) {
        l2->resp_pending &= uint16_t(~kRespFrmr);
        answerSabme(l2, f);
        l2_indicate(l2, DL_ESTABLISH, 0);
    } else if (f.command && c == kDisc) {
        // reset leaves resp_pending as it is, so without this the reject would still go out after
        // the UA.
        l2->resp_pending &= uint16_t(~kRespFrmr);
        owe(l2, f.pf ? kRespUaF : kRespUa);
        down(l2, 10);
    }
}

// ---- service per state -------------------------------------------------------------------------

void serviceState0(L2Instance* l2, uint8_t, uint16_t) {
    // Requests ahead of a DL_ESTABLISH are thrown away, there being no link to carry them. Those
    // behind it stay queued until the link is up.
    while (uint8_t code = headCode(l2)) {
        dropHead(l2);
        if (code == DL_ESTABLISH) {
            startSabme(l2);
            // startSabme keeps an owed FRMR; a link started afresh from above should not begin
            // with one.
            l2->resp_pending = 0;
            return;
        }
        // Even without a link the layer above gets its DL_RELEASE, so it does not wait for it in
        // vain.
        if (code == DL_RELEASE) {
            down(l2, 10);
            return;
        }
    }
}

// A release ends the attempt without a DISC. Data requests stay in the queue and are sent once the
// link is connected.
void serviceState1(L2Instance* l2, uint8_t, uint16_t) {
    if (headCode(l2) == DL_RELEASE) {
        dropHead(l2);
        down(l2, 0);
        return;
    }
    if (l2->cmd_pending & kCmdSabme) l2_schedule_tx(l2);
}

void serviceState5(L2Instance* l2, uint8_t, uint16_t) {
    if (headCode(l2) != DL_RELEASE) return;
    dropHead(l2);
    down(l2, 0);
}

// A release from above while our DISC is out ends the wait at once instead of staying for the
// peer's UA.
void serviceState3(L2Instance* l2, uint8_t, uint16_t) {
    if (headCode(l2) != DL_RELEASE) return;
    dropHead(l2);
    l2_flush_ack(l2);
    down(l2, 0);
}

// Establish and release both give up the reject and disconnect; any other request is discarded,
// one per pass.
void serviceState4(L2Instance* l2, uint8_t, uint16_t) {
    uint8_t code = headCode(l2);
    if (code == DL_ESTABLISH || code == DL_RELEASE) {
        if (code == DL_RELEASE) dropHead(l2);
        startDisc(l2);
    } else if (code) {
        dropHead(l2);
    }
}

// One I frame's information for the acknowledgement queue; false when the
// pool cannot hold it (the caller keeps what it was sending).
bool queueIFrame(L2Instance* l2, const uint8_t* bytes, uint16_t n) {
    MsgBuf* m = msg_from_bytes(bytes, n, nullptr, 0);
    if (!m) return false;
    msg_set_code(m, 0);
    msg_queue_append(m, &l2->ack_queue);
    // Null means that everything queued so far has been sent, so the new frame is the next to go.
    // Otherwise older frames come first.
    if (!l2->retx_next) l2->retx_next = m;
    // V(Q) numbers frames as they are queued, V(S) follows as v120Tx sends them; the frames
    // between the two are still to be sent.
    l2->vq = seq128(l2->vq + 1);
    l2->outstanding = uint16_t(l2->outstanding + n + kL2MessageOverhead);
    l2_count_tx(l2, n);
    l2_schedule_tx(l2);
    return true;
}

// Room in the pool for the largest I frame. A frame's data is taken from
// the request (and, compressed, through the dictionary) before it is built,
// so without this room the request waits for chunks to come back.
bool roomForIFrame() {
    return msg_free_count() >= msg_chunks_for(1 + kMaxData);
}

// Stops at 127 queued frames: with V(A) 5 and V(Q) 4 one more would make the two equal, which
// means empty. The window agreed with the peer is applied separately in v120Tx.
bool windowFull(const L2Instance* l2) {
    return seq128(l2->vq + 1) == l2->va;
}

// The header octet of a frame from message header H: H | E when the message
// ended with BR, C2 or C1; BR starts a break that lasts until a message
// without it.
uint8_t frameHeader(L2Instance* l2, uint8_t h, bool finished) {
    // Example: message header 48 (BR, C2) gives 83 for its earlier frames and C8 for the last, and
    // the break is noted. A later message with 83 ends the break and goes out as 83, but its
    // frames before the last still carry BR, as C3.
    uint8_t hdr = kHdrData;
    if (finished && (h & kHdrSpecial)) {
        hdr = uint8_t(h | kHdrE);
        if (h & kHdrBr) breakFlags(l2) |= kBreakSending;
    }
    if (finished && !(h & kHdrBr)) breakFlags(l2) &= uint8_t(~kBreakSending);
    if (breakFlags(l2) & kBreakSending) hdr |= kHdrBr;
    return hdr;
}

// Takes the head request as the message being sent: its first header octet
// and the place of its first data octet.
V120Tx* startHead(L2Instance* l2) {
    V120Tx* t = txState(l2);
    MsgBuf* head = l2->request_queue.head;
    // Called for every frame of a message; the position reached is kept until the head changes.
    if (t->head == head) return t;
    uint8_t hdr[8];
    uint16_t n = msg_read(head, hdr, sizeof hdr, nullptr);
    uint16_t end = 0;
    while (end < n && !(hdr[end] & kHdrE)) ++end;
    t->head = head;
    t->h = n ? hdr[0] : kHdrData;
    // Data begins after the first octet with E, or after one octet if the first eight have none,
    // but not beyond the end. For 03 80 41 it is 2, for an empty message 0.
    t->offset = uint16_t(std::min<uint16_t>(msg_length(head), end < n ? end + 1 : 1));
    return t;
}

bool joinable(L2Instance* l2, uint8_t h) {
    return !(h & kHdrSpecial) && !(breakFlags(l2) & kBreakSending);
}

// The next message may be joined to the head's data (code 15, short messages).
bool nextJoins(L2Instance* l2, MsgBuf* head, uint8_t h) {
    MsgBuf* next = head->next_msg;
    if (!next || (msg_code(next) & 0x0F) != DL_DATA || !joinable(l2, h)) return false;
    uint8_t nh = 0;
    // The next message's first header octet must be free of BR, C2 and C1 too, since a joined
    // frame has a single header for all its data.
    msg_read(next, &nh, 1, nullptr);
    return !(nh & kHdrSpecial);
}

void sendPlain(L2Instance* l2) {
    uint8_t frame[1 + kMaxData];
    while (!windowFull(l2) && headCode(l2) == DL_DATA && roomForIFrame()) {
        V120Tx* t = startHead(l2);
        uint16_t len = msg_length(t->head);
        uint16_t n = 0;
        uint8_t h = t->h;
        bool finished;
        for (;;) {
            // Limited by what the message still has and by what fits: 600 data octets go out as
            // 259, 259 and 82. With code 15, messages of 100 and 50 octets share one frame of 150.
            uint16_t take = std::min<uint16_t>(uint16_t(len - t->offset), uint16_t(kMaxData - n));
            if (take) {
                uint8_t scratch[8];
                // Reading starts at the front of the message each time, as only an offset is kept
                // between frames; the skipped octets go to the scratch buffer.
                MsgCursor c{t->head, 0};
                // Skip to the offset, then copy.
                for (uint16_t skip = t->offset; skip;) {
                    uint16_t s = std::min<uint16_t>(skip, sizeof scratch);
                    msg_read(t->head, scratch, s, &c);
                    skip = uint16_t(skip - s);
                }
                msg_read(t->head, frame + 1 + n, take, &c);
                n = uint16_t(n + take);
                t->offset = uint16_t(t->offset + take);
            }
            finished = t->offset >= len;
            if (!finished || l2->b2_code != 15 || n >= kMaxData || !nextJoins(l2, t->head, h)) break;
            dropHead(l2);
            t = startHead(l2);
            len = msg_length(t->head);
        }
        // Nothing to carry and no condition to tell: the empty message is dropped without a frame.
        // During a break it does give a frame, since its header ends that break.
        if (!n && !(finished && (h & kHdrSpecial)) && !(finished && (breakFlags(l2) & kBreakSending))) {
            if (finished) dropHead(l2);
            continue;
        }
        frame[0] = frameHeader(l2, h, finished);
        // The data is already copied into the frame, so the request can go before the frame is
        // queued.
        if (finished) dropHead(l2);
        if (!queueIFrame(l2, frame, uint16_t(n + 1))) return; // not reached: room was checked
    }
}

void sendCompressed(L2Instance* l2) {
    L2V42bisLink* lk = link(l2);
    MsgCursor& cur = area(l2)->compress_cursor;
    uint16_t allowance = kAllowance;
    while (allowance && !windowFull(l2) && headCode(l2) == DL_DATA && roomForIFrame()) {
        V120Tx* fresh = txState(l2);
        // Must be found out before startHead, which records the new head and would hide the
        // difference.
        bool isNew = fresh->head != l2->request_queue.head;
        V120Tx* t = startHead(l2);
        if (isNew || !cur.chunk) {
            cur = MsgCursor{t->head, 0};
            uint8_t skip[8];
            // Moves the cursor over the header octets, which go into the frame header and not
            // through the encoder. startHead looks at eight octets at most, so the offset fits the
            // buffer.
            msg_read(t->head, skip, t->offset, &cur);
        }
        uint16_t len = msg_length(t->head);
        uint16_t left = cur.chunk ? uint16_t(len - cur.offset) : 0;
        bool more = nextJoins(l2, t->head, t->h);
        // This message is used up and the next may join it, so encoding goes on there without
        // ending the frame's data.
        if (!left && more) {
            dropHead(l2);
            cur = MsgCursor{nullptr, 0};
            continue;
        }
        uint8_t* out = nullptr;
        uint16_t before = cur.offset;
        // The output buffers are passed from their second octet on, leaving one octet free in
        // front for the V.120 header.
        uint16_t n = v42bis_encode(&lk->v42bis->encoder, &cur, left, more ? 1 : 0, &allowance,
                                   lk->transparent_tx + 1, lk->compressed_tx + 1, &out, kMaxData);
        bool finished = !cur.chunk || cur.offset >= len;
        if (!n || !out) {
            if (finished && !more) {
                // No data came out, but BR, C2 or C1, or a break still being sent, has to reach
                // the peer, so a frame with just the header octet is queued.
                uint8_t h = t->h;
                bool special = (h & kHdrSpecial) || (breakFlags(l2) & kBreakSending);
                if (special) {
                    uint8_t only = frameHeader(l2, h, true);
                    if (!queueIFrame(l2, &only, 1)) return;
                }
                dropHead(l2);
                cur = MsgCursor{nullptr, 0};
                continue;
            }
            // The encoder neither took nor gave anything; going round again would not end.
            if (cur.offset == before) return;
            continue;
        }
        // Output is never above the limit the encoder was given.
        n = std::min<uint16_t>(n, kMaxData);
        // Writes the header into the octet left free before the output, so the frame is queued
        // without another copy.
        out[-1] = frameHeader(l2, t->h, finished && !more && n < kMaxData);
        if (!queueIFrame(l2, out - 1, uint16_t(n + 1))) return; // not reached: room was checked
        if (finished && !more && n < kMaxData) {
            dropHead(l2);
            cur = MsgCursor{nullptr, 0};
        }
    }
}

void serviceState2(L2Instance* l2, uint8_t, uint16_t) {
    // Two thresholds keep the link from switching back and forth: busy above the upper, ready
    // again below the lower, unchanged in between. The S frame asked for tells the peer at once,
    // without waiting for a frame from it.
    if (l2->held_bytes > kL2HeldLimit && !(l2->cond_flags & kOwnBusy)) {
        l2->cond_flags |= kOwnBusy;
        l2->cmd_pending |= kCmdS;
        l2_schedule_tx(l2);
    } else if (l2->held_bytes < kL2CongestionClear && (l2->cond_flags & kOwnBusy)) {
        l2->cond_flags &= uint8_t(~kOwnBusy);
        l2->cmd_pending |= kCmdS;
        l2_schedule_tx(l2);
    }
    if (l2->rx_pending_count == 2) {
        l2_timer_start(l2, kFlush, kFlushTicks);
        l2->rx_pending_count = 0;
    }
    for (;;) {
        uint8_t code = headCode(l2);
        if (!code) break;
        if (code == DL_CONTROL) {
            uint8_t v = 0;
            msg_read(l2->request_queue.head, &v, 1, nullptr);
            if (v == 0x0A || v == 0x0B) {
                // With no number free the break request stays at the head, so it keeps its place
                // among the data.
                if (windowFull(l2)) break;
                // A break without data is a frame with just the header octet: C3 begins it, 83
                // ends it.
                uint8_t hdr = v == 0x0A ? uint8_t(kHdrData | kHdrBr) : kHdrData;
                if (v == 0x0A)
                    breakFlags(l2) |= kBreakSending;
                else
                    breakFlags(l2) &= uint8_t(~kBreakSending);
                if (!queueIFrame(l2, &hdr, 1)) break;
            }
            dropHead(l2);
            continue;
        }
        if (code == DL_DATA) {
            L2_V42BIS_DICTIONARY* v = link(l2)->v42bis;
            if (v && v->encoder_active)
                sendCompressed(l2);
            else
                sendPlain(l2);
            // Data still at the head means that the window, the pool or the encoder stopped the
            // sending; the rest waits for the next pass.
            if (headCode(l2) == DL_DATA) break;
            continue;
        }
        if (code == DL_RELEASE) {
            deliver(l2);
            // Release at once when no sent frame is unacknowledged, or when the peer was already
            // failing to answer before the request came.
            if (l2->vs == l2->va || ((l2->cond_flags & kRecovery) && l2->retry != kRetryReleasing)) {
                l2_timer_stop(l2, kReleaseWait);
                dropHead(l2);
                startDisc(l2);
                return;
            }
            if (l2->retry == kRetryReleasing) break;
            l2_timer_start(l2, kT0, kT200);
            l2_timer_start(l2, kReleaseWait, l2->t1_ticks);
            // Otherwise the peer is polled once. Its answer ends recovery and sets V(S) back to
            // V(A), so the next pass finds them equal and disconnects. If it stays silent, T0 or
            // the release timer disconnects.
            l2->cond_flags |= kRecovery;
            l2->retry = kRetryReleasing;
            l2->cmd_pending = kCmdPoll;
            break;
        }
        // Requests with no meaning on an open link are removed, or they would block the data
        // behind them.
        dropHead(l2);
    }
    l2_schedule_tx(l2);
}

// ---- timers -----------------------------------------------------------------------------------

void timerNone(L2Instance*) {}

// Three repeats follow the first SABME, and at the fourth expiry, about 200 ticks in all, the
// attempt ends with DL_RELEASE.
void timerState1(L2Instance* l2) {
    if (++l2->retry < 4) {
        l2->cmd_pending |= kCmdSabme;
        l2_schedule_tx(l2);
        return;
    }
    if (headCode(l2)) dropHead(l2);
    deliver(l2);
    flushes(l2);
    reset(l2);
    l2_indicate(l2, DL_RELEASE, 0);
}

void timerState2(L2Instance* l2) {
    if (l2->retry == kRetryReleasing) {
        l2_timer_stop(l2, kReleaseWait);
        if (headCode(l2) == DL_RELEASE) dropHead(l2);
        startDisc(l2);
        return;
    }
    // Without an answer the old poll counts as lost; v120Tx sends no new one while this bit is
    // set.
    l2->cmd_outstanding &= uint8_t(~kOutPoll);
    // The first expiry on a running link starts recovery with a count of 0. Polls go out at 0, 1
    // and 2; at 3 the link is released.
    if (!(l2->cond_flags & kRecovery)) {
        l2->cond_flags |= kRecovery;
        l2->retry = 0;
    } else {
        ++l2->retry;
    }
    if (l2->retry < 3) {
        l2_timer_start(l2, kT0, kT200);
        l2->cmd_pending |= kCmdPoll;
    } else {
        // A peer that stayed busy is not counted as a transmit error.
        if (!(l2->cond_flags & kPeerBusy)) l2_count_tx_error(l2);
        startDisc(l2);
    }
    l2_schedule_tx(l2);
}

// After three repeats of the DISC the peer is taken as silent. The layer above gets its
// DL_RELEASE, while the link is started again with SABME.
void timerState3(L2Instance* l2) {
    if (++l2->retry < 4) {
        l2->cmd_pending = kCmdDisc;
        l2_schedule_tx(l2);
        return;
    }
    deliver(l2);
    startSabme(l2);
    l2_indicate(l2, DL_RELEASE, 10);
}

void timerState4(L2Instance* l2) {
    if (++l2->retry < 4) {
        l2->resp_pending |= kRespFrmr;
        l2_timer_start(l2, kT0, kT200);
        l2_schedule_tx(l2);
        return;
    }
    down(l2, 0);
}

// The initiator repeats its XID at the first two expiries. At the third the link opens without
// compression, unless this side has already answered an XID.
void timerState5(L2Instance* l2) {
    if (++l2->retry >= 3) {
        if (!(l2->link_flags & kLinkXidAnswered)) link(l2)->v42bis = nullptr;
        enterConnected(l2);
        return;
    }
    if (l2->role == 1) {
        l2->cmd_pending = kCmdXid;
        queueXid(l2);
    }
    l2_timer_start(l2, kT0, kXidWait);
}

using RxFn = void (*)(L2Instance*, const Frame&);
// Indexed by the link state, so the order is fixed: 0 released, 1 awaiting UA, 2 connected, 3
// awaiting the end of a DISC, 4 frame reject, 5 XID exchange. The callers check for a state below
// 6.
constexpr RxFn kRx[6] = {rxState0, rxState1, rxState2, rxState3, rxState4, rxState5};
constexpr L2StateTable<6> kV120Table = {
    {},
    {serviceState0, serviceState1, serviceState2, serviceState3, serviceState4, serviceState5},
    {timerNone, timerState1, timerState2, timerState3, timerState4, timerState5},
};

// ---- entries ---------------------------------------------------------------------------------

void v120Rx(L2Instance* l2, uint8_t* frame, uint8_t channel) {
    uint16_t word = bch_frame_word(frame);
    if (word & BCH_FRAME_INDICATION) return;
    if (word <= 2) return;
    const uint8_t* b = frame + 2;
    // The C/R bit is left out of the comparison, so with addr_a 40 both 40 and 42 match. A zero
    // addr_b matches nothing, which is how a link after reset stays deaf.
    if ((b[0] | 2) != (l2->addr_a | 2) || b[1] != l2->addr_b || l2->addr_b == 0) return;
    area(l2)->channel = channel;
    Frame f = frameOf(l2, frame);
    if (l2->state < 6) kRx[l2->state](l2, f);
}

void v120Service(L2Instance* l2, uint8_t status) {
    l2->l1_status = status;
    bool fatal = l2_service_fatal(l2, "V.120");
    // Like startDisc, but collected data goes up before the queues are flushed. States 0 and 3 are
    // left out, having no link to release or releasing it already.
    if (fatal && l2->state != 0 && l2->state != 3) {
        deliver(l2);
        flushes(l2);
        l2->cmd_pending = kCmdDisc;
        l2_timer_stop(l2, kT0);
        l2_timer_stop(l2, kIdle);
        l2->retry = 0;
        l2_schedule_tx(l2);
        l2->state = 3;
    }
    // With layer 1 gone no DISC can be sent, so the link goes straight to state 0; the cause
    // depends on whether it was already ending.
    if (status == 0 && l2->state != 0) {
        uint8_t cause = (l2->state == 3 || l2->state == 4) ? 0 : 8;
        down(l2, cause);
    }
    if (status == 0) {
        while (headCode(l2) == DL_UNIT_DATA) dropHead(l2);
    } else {
        l2_service_ready_ui(l2, false);
    }
    // The state is read again here, so a link just taken down is served as state 0 in the same
    // pass.
    if (l2->state < 6) kV120Table.service[l2->state](l2, status, 0);
    l2_service_end(l2);
}

// The second address octet comes from config_byte because reset clears addr_b, and an owed UA or
// DM must still carry the link's address. A negative c2 means there is no second control octet.
uint8_t* finish(L2Instance* l2, bool response, uint8_t c1, int c2) {
    header[2] = response ? uint8_t(l2->addr_a | 2) : l2->addr_a;
    header[3] = l2->config_byte;
    header[4] = c1;
    uint16_t n = 3;
    if (c2 >= 0) {
        header[5] = uint8_t(c2);
        n = 4;
    }
    bch_set_frame_word(header, n);
    return header;
}

// N(R) is V(R), so each S frame also acknowledges. With V(R) 5 and P/F set, modulo 128 gives a
// second octet of 0B; modulo 8 puts 5 in the top three bits of the only one.
uint8_t* sFrame(L2Instance* l2, bool response, bool pf) {
    uint8_t type = l2_s_frame_type(l2);
    if (mod128(l2)) return finish(l2, response, type, (l2->vr & 0x7F) << 1 | (pf ? 1 : 0));
    return finish(l2, response, uint8_t(type | (l2->vr & 7) << 5 | (pf ? kPf : 0)), -1);
}

uint8_t* v120Tx(L2Instance* l2, MsgBuf** cont, uint8_t channel, uint16_t*) {
    area(l2)->channel = channel;
    if (l2->rx_pending_count == 1) l2->rx_pending_count = 2;
    while (l2->send_queue.head && msg_code(l2->send_queue.head) == 0) l2_drop_send_head(l2);
    uint16_t& r = l2->resp_pending;
    uint16_t& c = l2->cmd_pending;
    if (MsgBuf* m = msg_queue_pop(&l2->ready_queue)) {
        msg_queue_append(m, &l2->send_queue);
        *cont = m;
        // The ready message itself does not tell what it is; the pending XID bits decide whether
        // it goes out as XID command, XID response or UI.
        if (c & kCmdXid) {
            c &= uint16_t(~kCmdXid);
            l2_timer_start(l2, kT0, kXidWait);
            return finish(l2, false, kXid, -1);
        }
        if (r & (kRespXid | kRespXidF)) {
            bool f = (r & kRespXidF) != 0;
            r &= uint16_t(~(kRespXid | kRespXidF));
            return finish(l2, true, f ? kXid | kPf : kXid, -1);
        }
        header[2] = l2->addr_a;
        header[3] = 0xFF;
        header[4] = kUi;
        bch_set_frame_word(header, 3);
        return header;
    }
    if (l2->send_queue.head) l2_schedule_tx(l2);
    if (r & kRespUaF) {
        r &= uint16_t(~(kRespUaF | kRespUa));
        return finish(l2, true, kUa | kPf, -1);
    }
    if (r & kRespUa) {
        r &= uint16_t(~kRespUa);
        return finish(l2, true, kUa, -1);
    }
    if (r & kRespDmF) {
        r &= uint16_t(~(kRespDmF | kRespDm));
        return finish(l2, true, kDm | kPf, -1);
    }
    if (r & kRespDm) {
        r &= uint16_t(~kRespDm);
        return finish(l2, true, kDm, -1);
    }
    if (r & kRespSF) {
        r &= uint16_t(~(kRespSF | kRespS));
        return sFrame(l2, true, true);
    }
    if (r & kRespFrmr) {
        r &= uint16_t(~kRespFrmr);
        uint8_t* h = finish(l2, true, l2->frmr_info[3] ? kFrmr | kPf : kFrmr, -1);
        bch_set_frame_word(h, uint16_t(3 + l2_frmr_info(l2, h + 5, true)));
        return h;
    }
    if (!(r & ~(kRespS | kRespXid | kRespXidF))) {
        if (c & kCmdSabme) {
            // Setup supersedes all other commands. T0 starts now, with the frame on its way.
            c = 0;
            l2_timer_start(l2, kT0, kT200);
            return finish(l2, false, uint8_t(sabmCode(l2) | kPf), -1);
        }
        if (c & kCmdDisc) {
            c = 0;
            l2_timer_start(l2, kT0, kT200);
            return finish(l2, false, kDisc | kPf, -1);
        }
        if (c & kCmdPoll) {
            if (l2->cmd_outstanding & kOutPoll) {
                l2_schedule_tx(l2);
            } else {
                // The poll is itself an S frame with our state and N(R), so a plain one waiting is
                // settled with it.
                c &= uint16_t(~(kCmdS | kCmdPoll));
                l2->cmd_outstanding |= kOutPoll;
                return sFrame(l2, false, true);
            }
        } else if (c & kCmdS) {
            c &= uint16_t(~kCmdS);
            return sFrame(l2, false, false);
        }
    }
    // Frames go only while the number unacknowledged is below the window: V(S) 5 and V(A) 126 make
    // 7, so with a window of 7 the next one waits.
    if (l2->state == 2 && !(l2->cmd_outstanding & kOutPoll) && l2->vs != l2->vq && l2->retx_next &&
        seq128(l2->vs - l2->va) != l2->window && !(l2->cond_flags & (kPeerBusy | kRecovery)) &&
        !l2_resend_held(l2)) {
        if (!(l2->cond_flags & (kOwnBusy | kSeqError))) r &= uint16_t(~kRespS);
        // A running T0 is not restarted, so it measures from an earlier frame still
        // unacknowledged.
        if (!l2->timer_count[kT0]) {
            l2_timer_stop(l2, kIdle);
            l2_timer_start(l2, kT0, kT200);
        }
        uint8_t* h = mod128(l2) ? finish(l2, false, uint8_t((l2->vs & 0x7F) << 1), (l2->vr & 0x7F) << 1)
                                : finish(l2, false, uint8_t((l2->vs & 7) << 1 | (l2->vr & 7) << 5), -1);
        l2->vs = seq128(l2->vs + 1);
        *cont = l2->retx_next;
        // The message itself stays in the acknowledgement queue, ready for rewind, until ackNr
        // releases it.
        l2->retx_next = l2->retx_next->next_msg;
        return h;
    }
    if (r & kRespS) {
        r &= uint16_t(~kRespS);
        return sFrame(l2, true, false);
    }
    return nullptr;
}

void v120Release(L2Instance* l2) {
    dbgMaintEntry("Release - Layer 2 V.120");
    endV42bis(l2);
    dropRxPending(l2);
    L2LinkArea* a = area(l2);
    // The configuration is kept over link resets, since every new setup reads it again in
    // tryV42bis; it is freed only here.
    if (a->config_copy) msg_free(a->config_copy);
    a->config_copy = nullptr;
    freeBulk(l2);
}

void v120Timer(L2Instance* l2) {
    if (l2->state < 6) kV120Table.timer[l2->state](l2);
}

// Nothing was outstanding for 500 ticks, so the peer is polled to see whether it is still there.
// If no answer comes, timerState2 repeats the poll and finally disconnects.
void v120IdleExpired(L2Instance* l2) {
    if (l2->state != 2) return;
    l2->cond_flags |= kRecovery;
    l2_timer_start(l2, kT0, kT200);
    l2->cmd_pending |= kCmdPoll;
    l2_schedule_tx(l2);
}

void v120ReleaseWaitExpired(L2Instance* l2) {
    if (l2->state != 2) return;
    if (headCode(l2) == DL_RELEASE) dropHead(l2);
    startDisc(l2);
}

void v120FlushRx(L2Instance* l2) {
    deliver(l2);
}

} // namespace

int V120Attach(L2Instance* l2, uint8_t code, const uint8_t*, uint8_t, void*) {
    l2->rx = v120Rx;
    l2->service = v120Service;
    l2->tx = v120Tx;
    l2->release = v120Release;
    // The slots follow kT0, kIdle, kReleaseWait and kFlush.
    l2->timer_fn[0] = v120Timer;
    l2->timer_fn[1] = v120IdleExpired;
    l2->timer_fn[2] = v120ReleaseWaitExpired;
    l2->timer_fn[3] = v120FlushRx;
    l2->b2_code = code;
    l2->retry = 0;
    l2->cmd_outstanding = 0;
    l2->cmd_pending = 0;
    l2->resp_pending = 0;
    l2->link_flags = 0;
    link(l2)->v42bis = nullptr;
    l2->role = 0;
    l2->inq = 0;
    l2->rx_pending = nullptr;
    l2->rx_pending_count = 0;
    l2->bulk_begin = l2->bulk_next = nullptr;
    l2->bulk_size = 0;
    *area(l2) = L2LinkArea{};
    *txState(l2) = V120Tx{};
    // Needed before data flows, as decodeInto and cutInto subtract from max_frame to get their
    // message sizes.
    l2_bound_max_frame(l2, "V.120");
    return 1;
}

int V120V42bisAttach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra) {
    V120Attach(l2, code, config, l3kind, extra);
    // Has to follow V120Attach, which clears the flags and the link area; set earlier, both the
    // flag and the configuration copy would be lost.
    l2->link_flags = kLinkTrial;
    // The first octet is the length of what follows, so it is not copied. Without a configuration
    // config_copy stays null.
    if (config && config[0]) area(l2)->config_copy = msg_from_bytes(config + 1, config[0], nullptr, 0);
    return 1;
}

int V120AttachByCode(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra) {
    return code == 15 ? V120V42bisAttach(l2, code, config, l3kind, extra) : V120Attach(l2, code, config, l3kind, extra);
}
