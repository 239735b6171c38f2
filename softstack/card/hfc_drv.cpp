// The HFC-S USB adapter's chip driver: the D channel and both B channels
// offered to the resource manager over the queue layer; B channels are
// transparent at the chip, with the soft HDLC and V.110 framers on top.
#include "softstack/card/hfc_usb.h"

#include "l3/l3.h"
#include "softstack/card/dusb.h"
#include "softstack/card/ipac.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "sys/base/dbg.h"
#include "sys/wmp/cardtype.h"

#include <algorithm>
#include <cstring>

namespace {

// Single instance shared by the callbacks, channel operations and device events below;
// hfc_drv_init wipes it, so nothing stored here survives a new init.
HfcDriver drv;
// Static because d_trace only keeps a pointer to it until dPost runs; a local would be gone by
// then.
uint8_t l1Record[4];
// The record of the B frame sent last: its total length, the staged bytes
// and the continuation that holds the rest, from which a trace subscriber
// that takes more than the staged bytes reads them.
MifBTxTraceRecord bTxRecord;

void nop(ProviderChannel*) {}

bool traced(uint32_t bit) { return drv.trace_mask & bit; }

HfcBChannel& chanOf(ProviderChannel* pc) { return *static_cast<HfcBChannel*>(pc->chan); }
// Queue 0 belongs to the D channel, so everything but B2 maps to 1. That includes the 0 of a
// switched-off record, which is why bAbort and bSwitchOff test c.channel before they flush.
uint32_t qchOf(const HfcBChannel& c) { return c.channel == 2 ? 2 : 1; }
// This is the place of the record in drv.bch, not the B channel it runs: bAssign hands out bch[1]
// first, so that record logs as 2 even while it serves B1.
int numberOf(const HfcBChannel& c) { return &c == &drv.bch[0] ? 1 : 2; }

// Parks a layer 1 record in the single D trace slot. A transmit or receive record parked before
// dPost runs replaces it, as there is no queue behind d_trace.
void leaveL1Trace(uint16_t value) {
    drv.l1_trace_value = value;
    l1Record[0] = uint8_t(value);
    drv.d_trace = l1Record;
    drv.d_trace_type = 20;
    drv.d_trace_len = 4;
}

// ---- D channel ----------------------------------------------------------------------------

struct DCopy {
    ProviderChannel* pc;
    uint16_t header;
};

void hfc_drv_d_tx_copy(void* context, uint8_t* dst, uint32_t size) {
    auto* x = static_cast<DCopy*>(context);
    ProviderChannel* pc = x->pc;
    uint16_t hl = x->header;
    // The frame starts with a two-byte count word that is not sent, hence the offset of 2 here and
    // the data straight after it in dst.
    if (hl) std::memcpy(dst, pc->frame + 2, hl);
    uint16_t cl = 0;
    if (pc->cont) {
        cl = msg_read(pc->cont, dst + hl, uint16_t(size - hl), nullptr);
        msg_set_code(pc->cont, 0);
    }
    // The trace record: the frame's count word and its first bytes.
    uint16_t total = uint16_t(hl + cl);
    // The count word keeps the full length even when the copied bytes are cut to fit the record. A
    // total of 300 (0x012C) is stored as 2C 01. Copying from dst gives header and continuation in
    // one piece.
    uint16_t shown = std::min<uint16_t>(total, sizeof drv.d_tx_trace - 2);
    drv.d_tx_trace[0] = uint8_t(total);
    drv.d_tx_trace[1] = uint8_t(total >> 8);
    std::memcpy(drv.d_tx_trace + 2, dst, shown);
    drv.d_trace = drv.d_tx_trace;
    drv.d_trace_type = 3;
    drv.d_trace_len = uint16_t(shown + 2);
}

// Queues one D frame if layer 1 is up and a device is present; result stays 0 in either case. The
// copy context x lives on the stack, so the copy must run before hfc_usb_write2qch returns.
void dTransmit(ProviderChannel* pc) {
    pc->result = 0;
    if (!(drv.d_state & 1) || !drv.device) return;
    uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    uint16_t cl = pc->cont ? msg_length(pc->cont) : 0;
    DCopy x{pc, hl};
    // A nonzero return means the frame was refused and the copy did not finish with the
    // continuation, so its code is cleared here instead.
    if (hfc_usb_write2qch(drv.queues, 0, uint32_t(hl) + cl, hfc_drv_d_tx_copy, &x) && pc->cont)
        msg_set_code(pc->cont, 0);
}

// Tests the same conditions as dTransmit plus room in queue 0, so a caller that asks first does
// not offer a frame that would be dropped.
void dTxRoom(ProviderChannel* pc) {
    pc->pending = 0;
    pc->result = (drv.d_state & 1) && drv.device && hfc_usb_qch_ready(drv.queues, 0) ? 1 : 0;
}

// Hands up the oldest frame as a pointer into the ring, not a copy. The slot counts as free once
// d_rx_count drops, so the frame has to be used up before further D frames can reach it.
void dReceive(ProviderChannel* pc) {
    if (!drv.d_rx_count) {
        pc->result = 0;
        return;
    }
    auto& b = drv.d_rx[drv.d_rx_rd];
    drv.d_rx_rd = uint16_t((drv.d_rx_rd + 1) % 16);
    --drv.d_rx_count;
    drv.d_trace = &b;
    drv.d_trace_type = 4;
    drv.d_trace_len = uint16_t(b.length + 2);
    // On a permanent link this inverts the command/response bit in the first address byte, for
    // example 0x02 becomes 0x00. The trace points at the same slot, so a trace posted later shows
    // the changed byte. An empty frame has no byte to change.
    if (stack_config.permanent && b.length) b.data[0] ^= 0x02;
    pc->frame = reinterpret_cast<uint8_t*>(&b);
    pc->result = 1;
}

// Only state 0 starts an activation; state 2 then marks it as requested, so repeated calls send
// nothing more. After a deactivation the state is 4, and dCheck has to collect that before a new
// request gets through.
void dActivate(ProviderChannel*) {
    if (drv.d_state != 0 || !drv.device) return;
    if (traced(0x04)) dbgMaintEntry("hfc_drv_d_ar()");
    drv.d_state = 2;
    leaveL1Trace(4);
    hfc_usb_write2qdriver(drv.queues, 6, 0, 0);
}

// Reports the state and drops bit 2 afterwards, so a deactivation is seen once: state 4 gives
// result 4, and the next call gives 0.
void dCheck(ProviderChannel* pc) {
    pc->result = uint16_t(drv.d_state);
    drv.d_state &= ~4u;
    if (traced(0x04) && drv.d_state != drv.d_state_traced) {
        const char* s = drv.d_state == 0 ? "0" : drv.d_state == 1 ? "PH_ACT" : drv.d_state == 2 ? "PH_ACTR" : "illegal";
        dbgMaintEntry("hfc_drv_d_chk(%s)", s);
        drv.d_state_traced = drv.d_state;
    }
}

// Serves both operation tables: a B channel has no layer 1 state of its own, so it reports that of
// the D channel.
void status(ProviderChannel* pc) { pc->result = (drv.d_state & 1) ? 7 : 0; }

void dAbort(ProviderChannel*) {
    dbgMaintEntry("hfc_drv_d_abort()");
    hfc_usb_flush(drv.queues, VESK_USB_QUE_CH_D);
}

void dFlush(ProviderChannel*) {
    dbgMaintEntry("hfc_drv_d_flush()");
    hfc_usb_flush(drv.queues, VESK_USB_QUE_CH_D);
}

// Control requests: a length byte, the B channel, the request. Request 8
// sets the debug mask from the block's bytes 4-7 (low byte first).
void dCtrl(ProviderChannel* pc) {
    const uint8_t* c = pc->frame;
    pc->result = 1;
    uint8_t len = c ? c[0] : 0;
    // A null block or one too short to hold the request byte becomes 0xFF, which ends in the
    // default branch with result 0.
    uint8_t req = c && len >= 2 ? c[2] : 0xFF;
    switch (req) {
    case 0:
    case 3:
        if (traced(0x20)) dbgMaintEntry("hfc_drv_d_ctrl: Switch ext./int. loop OFF");
        // One message ends either loop, although the internal loop is switched on with message 8
        // and the external one with message 7.
        hfc_usb_write2qdriver(drv.queues, 7, 0, 0);
        return;
    case 1:
        if (traced(0x20)) dbgMaintEntry("hfc_drv_d_ctrl: Switch external loop ON");
        hfc_usb_write2qdriver(drv.queues, 7, 0, 1);
        return;
    case 2:
        if (traced(0x20)) dbgMaintEntry("hfc_drv_d_ctrl: Switch internal loop ON");
        hfc_usb_write2qdriver(drv.queues, 8, 0, 1);
        return;
    case 8:
        // The length byte does not count itself, so byte 7 exists only from length 7 on; a shorter
        // block is treated as an unknown request. The new mask is only stored here and takes
        // effect in hfc_drv_service.
        if (len >= 7) {
            drv.debug_req = uint32_t(c[4]) | uint32_t(c[5]) << 8 | uint32_t(c[6]) << 16 | uint32_t(c[7]) << 24;
            return;
        }
        [[fallthrough]];
    default:
        dbgMaintEntry("hfc_drv_d_ctrl: unknown request %d", int(req));
        pc->result = 0;
    }
}

// Delivers the parked record and empties the slot, so each record goes out once even when no new
// one follows.
void dPost() {
    if (!drv.d_trace) return;
    l2_trace(drv.d_trace, drv.d_trace_type, drv.d_trace_len);
    drv.d_trace = nullptr;
}

// The entries follow the member order of ChannelOps. The three nops stand where kBOps has release,
// switch on and switch off, for which the D channel has nothing to do.
const ChannelOps kDOps = {nullptr, nop, nop, nop, dTxRoom, dTransmit, dAbort, dReceive, dActivate, dCheck, dFlush,
                          dCtrl, status};

void dHwInit(void*) {}

bool dAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback, void*, void*) {
    if (kind != kBchKindD) return false;
    pc->ops = &kDOps;
    pc->post = dPost;
    // Activating the channel also runs the service routine, so refused queue entries and a changed
    // debug mask are dealt with at that point too.
    pc->on_activate = hfc_drv_service;
    pc->provider_ctx = &drv;
    pc->chan = &drv;
    pc->hw = drv.hw;
    drv.d_channel = pc;
    return true;
}

// Checks a received D frame and puts it in the ring for dReceive. The last byte is the error mark,
// and the last three bytes are not passed on: a message of 23 bytes yields a frame of 20.
void hfc_drv_d_data_ind(const uint8_t* m, uint32_t n) {
    ProviderChannel* pc = drv.d_channel;
    bool bad = true;
    // This test must stay first: with n of 2 or less, the unsigned n - 3 below would wrap to a
    // huge length, and n of 0 would read before the buffer.
    if (n <= 2)
        dbgMaintEntry("hfc_drv_d_data_ind: wrong D-RX message size (%d)!", int(n));
    else if (m[n - 1])
        dbgMaintEntry("hfc_drv_d_data_ind: HFC D-RX CRC error bit set!");
    else if (n - 3 > kHfcDFrame)
        dbgMaintEntry("hfc_drv_d_data_ind: D-RX message too long for buffer!");
    else if (drv.d_rx_count >= 16)
        dbgMaintEntry("hfc_drv_d_data_ind: out of D-RX buffers!");
    else
        bad = false;
    if (bad) {
        if (pc) ++pc->rx_errors;
        ++bch_counters.d.rx_errors;
        return;
    }
    auto& b = drv.d_rx[drv.d_rx_wr];
    b.length = uint16_t(n - 3);
    std::memcpy(b.data, m, n - 3);
    ++drv.d_rx_count;
    drv.d_rx_wr = uint16_t((drv.d_rx_wr + 1) % 16);
}

// ---- B channels ---------------------------------------------------------------------------

void resetRx(HfcBChannel& c) { c.rx_wr = c.rx_rd = c.rx_full = c.rx_fill = 0; }
// Making both confirm counters equal discards confirmations still owed, so the next connection on
// this record does not receive them.
void resetTx(HfcBChannel& c) {
    c.tx_total = c.tx_staged = c.tx_len = 0;
    c.tx_msg = nullptr;
    c.confirm_req = c.confirm_done = c.flush_req = 0;
}

// Copies the frame into the queue: the staged header bytes, then the
// continuation in pieces of up to 32 bytes; while the soft DTMF generator
// runs, its tones are mixed into every piece on the way.
void hfc_drv_b_tx_copy(void* context, uint8_t* dst, uint32_t size) {
    auto& c = *static_cast<HfcBChannel*>(context);
    uint32_t at = 0;
    auto put = [&](const uint8_t* p, uint32_t n) {
        // The mixer returns the bytes to send in place of p, so the copy below must use the
        // returned pointer.
        if (c.dtmf.tx_mix) p = softdtmf_tx_mix(&c.dtmf, p, n);
        std::memcpy(dst + at, p, n);
        at += n;
    };
    // The stage may also hold the start of the continuation, so only the header part is taken from
    // it: with tx_len 160 and a continuation of 150, that is 10 bytes. Using tx_staged would send
    // the overlap twice, since the continuation is read from its beginning below.
    uint16_t headerLen = uint16_t(c.tx_len - (c.tx_msg ? msg_length(c.tx_msg) : 0));
    put(c.tx_stage, std::min<uint32_t>(headerLen, size));
    if (c.tx_msg) {
        MsgCursor cursor = msg_cursor(c.tx_msg);
        uint8_t piece[32];
        while (at < size) {
            uint16_t n = msg_read(c.tx_msg, piece, uint16_t(std::min<uint32_t>(sizeof piece, size - at)), &cursor);
            if (!n) break;
            put(piece, n);
        }
        msg_set_code(c.tx_msg, 0);
    }
    c.tx_msg = nullptr;
    c.tx_total = 0;
}

// Handles either a channel request, marked by continuation code 1, or a data frame. On success the
// result tells whether the queue has room for another frame, so 0 does not by itself mean this one
// was lost.
void bTransmit(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    MsgBuf* cont = pc->cont;
    int n = numberOf(c);
    if (cont && msg_code(cont) == 1) { // a channel request
        uint8_t req = 0;
        msg_read(cont, &req, 1, nullptr);
        if (req == 5) {
            // The flush is only counted here; bReceive answers it with an indication once the
            // queue has run empty.
            ++c.flush_req;
            if (traced(0x10)) dbgMaintEntry("hfc_drv_b_transmit [P,%d] TX FLUSH request", n);
        } else if (req == 16 || req == 17 || req == 18) {
            char text[64] = "";
            if (c.transparent) {
                softdtmf_request(&c.dtmf, pc, text, sizeof text);
                dbgMaintEntry("hfc_drv_b_transmit [P,%d] %s", n, text);
                return;
            }
            dbgMaintEntry("hfc_drv_b_transmit [P,%d] DTMF command dropped", n);
        } else if (req != 3) {
            dbgMaintEntry("hfc_drv_b_transmit [P,%d] Unknown request %02x", n, unsigned(req));
        }
        msg_set_code(cont, 0);
        return;
    }
    uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    uint16_t cl = cont ? msg_length(cont) : 0;
    // The confirm bit has to be read before the code is overwritten with 0 or 1 below.
    bool confirm = cont && (msg_code(cont) & 0x40);
    if (cont && !cl) {
        msg_set_code(cont, 0);
        cont = nullptr;
    }
    c.tx_staged = stage_frame(c.tx_stage, sizeof c.tx_stage, pc->frame ? pc->frame + 2 : nullptr, hl, cont, 28);
    if (cont) msg_set_code(cont, 1);
    c.tx_len = uint16_t(hl + cl);
    c.tx_msg = cont;
    pc->result = 0;
    if (!c.tx_len) return;
    if (hl > sizeof c.tx_stage) { // a header the stage cannot hold
        if (cont) msg_set_code(cont, 0);
        c.tx_msg = nullptr;
        return;
    }
    // Counted before the write and taken back on failure, so confirm_req and confirm_done are
    // equal again and bReceive reports nothing for a refused frame.
    if (confirm) ++c.confirm_req;
    // Must be set before the write: the copy clears it, and setting it afterwards would leave
    // bTxRoom reporting a frame as pending that is already in the queue.
    c.tx_total = c.tx_len;
    if (hfc_usb_write2qch(drv.queues, qchOf(c), c.tx_total, hfc_drv_b_tx_copy, &c)) {
        if (confirm) --c.confirm_req;
        if (cont) msg_set_code(cont, 0);
        c.tx_msg = nullptr;
        c.tx_total = 0;
        return;
    }
    bTxRecord = MifBTxTraceRecord{};
    bTxRecord.total = c.tx_len;
    std::memcpy(bTxRecord.bytes, c.tx_stage, std::min<size_t>(c.tx_staged, sizeof bTxRecord.bytes));
    // Uses the local cont because the copy has already cleared c.tx_msg.
    bTxRecord.cont = cont;
    drv.b_trace = &bTxRecord;
    drv.b_trace_type = uint16_t(c.trace_type | 1);
    drv.b_trace_len = uint16_t(c.tx_staged + 2);
    pc->result = uint16_t(hfc_usb_qch_ready(drv.queues, qchOf(c)));
}

// Builds an indication in the channel's own buffer. The low bits of the word are the byte count
// and 0x8000 sets it apart from received data: 0x8003 announces three bytes.
void handUp(ProviderChannel* pc, HfcBChannel& c, uint16_t word, const uint8_t* data, uint16_t n) {
    bch_set_frame_word(c.ind, word);
    if (n) std::memcpy(c.ind + 2, data, n);
    pc->frame = c.ind;
    pc->result = 1;
}

// Hands up one item per call, in the order confirmation, flush indication, tone event, received
// data. Several items waiting at once therefore take several calls.
void bReceive(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    int n = numberOf(c);
    if (c.confirm_done != c.confirm_req) {
        // The confirmation carries its running number, low byte first. After a reset the first is
        // 0, so three confirmed frames are answered with 0, 1 and 2.
        uint8_t d[3] = {6, uint8_t(c.confirm_done), uint8_t(c.confirm_done >> 8)};
        if (traced(0x10)) dbgMaintEntry("hfc_drv_b_receive [P,%d] TX CONF %04x", n, unsigned(c.confirm_done));
        ++c.confirm_done;
        return handUp(pc, c, 0x8003, d, 3);
    }
    if (c.flush_req && hfc_usb_qch_empty(drv.queues, qchOf(c))) {
        uint8_t d[1] = {7};
        if (traced(0x10)) dbgMaintEntry("hfc_drv_b_receive [P,%d] TX FLUSH indication", n);
        --c.flush_req;
        return handUp(pc, c, 0x8001, d, 1);
    }
    char text[64] = "";
    // Both calls fill c.ind, so the receiver is asked only when the generator had nothing to
    // report; otherwise one event would overwrite the other.
    if (softdtmf_send_done(&c.dtmf, pc, c.ind, text, sizeof text) ||
        softdtmf_receive(&c.dtmf, pc, c.ind, text, sizeof text)) {
        if (traced(0x10)) dbgMaintEntry("hfc_drv_b_receive [P,%d] %s", n, text);
        pc->frame = c.ind;
        pc->result = 1;
        return;
    }
    if (!c.rx_full) {
        pc->frame = nullptr;
        pc->result = 0;
        return;
    }
    auto& b = c.rx[c.rx_rd];
    c.rx_rd = uint16_t((c.rx_rd + 1) % 8);
    --c.rx_full;
    drv.b_trace = &b;
    drv.b_trace_type = uint16_t(c.trace_type | 2);
    drv.b_trace_len = uint16_t(b.length + 2);
    pc->frame = reinterpret_cast<uint8_t*>(&b);
    pc->result = 1;
}

// Received B bytes fill buffers of rx_chunk bytes; a full buffer is closed
// when the next byte arrives.
void hfc_drv_b_data_ind(HfcBChannel& c, const uint8_t* m, uint32_t n) {
    // With rx_chunk 64, 150 bytes arriving at an empty record close two buffers and leave 22 bytes
    // in the third, which waits for more data.
    uint32_t at = 0;
    while (at < n) {
        if (c.rx_fill >= c.rx_chunk && c.rx_full < 8) {
            c.rx[c.rx_wr].length = c.rx_chunk;
            ++c.rx_full;
            c.rx_wr = uint16_t((c.rx_wr + 1) % 8);
            c.rx_fill = 0;
        }
        // With all eight buffers full the one at rx_wr is the next to be
        // handed up: nothing may be written into it.
        if (c.rx_full >= 8) {
            dbgMaintEntry("hfc_drv_b_data_ind: out of B%d-RX buffers, discarding %d bytes!", numberOf(c),
                          int(n - at));
            if (c.pchan) ++c.pchan->rx_errors;
            ++bch_counters.b.rx_errors;
            ++c.nobuf_errors;
            return;
        }
        // Here rx_fill is below rx_chunk, so take is at least 1 and the loop moves on. That relies
        // on rx_chunk not being 0; bAssign sets it to 64 or more.
        uint32_t take = std::min<uint32_t>(n - at, uint32_t(c.rx_chunk - c.rx_fill));
        std::memcpy(c.rx[c.rx_wr].data + c.rx_fill, m + at, take);
        c.rx_fill = uint16_t(c.rx_fill + take);
        at += take;
    }
}

void bTxRoom(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    pc->result = uint16_t(hfc_usb_qch_ready(drv.queues, qchOf(c)));
    // pending is written only when there is room; otherwise the caller finds its old value.
    if (pc->result) pc->pending = c.tx_total;
}

// Bit 1 reports a fresh switch-on just once: after bSwitchOn the first call returns 3, later ones
// 1.
void bCheck(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    pc->result = c.state;
    c.state &= uint8_t(~2);
}

void bAbort(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    dbgMaintEntry("hfc_drv_b_abort(), channel B%d", int(c.channel));
    // Switched off, the record holds no B channel: the channel queue and
    // FIFO are another connection's by now, or nobody's.
    if (!c.channel) return;
    hfc_usb_flush(drv.queues, c.channel == 2 ? VESK_USB_QUE_CH_B2 : VESK_USB_QUE_CH_B1);
}

void bCtrl(ProviderChannel* pc) {
    pc->result = 6;
    // The request code of a B-channel control block is its second byte.
    if (pc->frame) dbgMaintEntry("hfc_drv_b_ctrl: unknown request %d", int(pc->frame[1]));
}

void bSwitchOn(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    c.state = 3;
    // The high byte holds the B channel; bTransmit adds 1 and bReceive 2, so traces on B2 carry
    // 0x0201 and 0x0202.
    c.trace_type = uint16_t(pc->bchannel << 8);
    resetRx(c);
    resetTx(c);
    c.channel = (pc->bchannel & 3) == 1 ? 1 : 2;
    if (traced(0x10))
        dbgMaintEntry("hfc_drv_b_sw B-%d (timeslot=%x,channel=%p)", int(pc->bchannel), unsigned(c.channel),
                      static_cast<void*>(&c));
    // The FIFOs come in pairs, transmit even and receive odd: 0 and 1 for B1, 2 and 3 for B2.
    // hfc_drv_event_err_fifo decodes the same numbers.
    uint8_t tx = c.channel == 1 ? 0 : 2;
    hfc_usb_write2qdriver(drv.queues, 1, tx, 0);
    hfc_usb_write2qdriver(drv.queues, 1, uint8_t(tx + 1), 0);
}

void bSwitchOff(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    if (traced(0x10)) dbgMaintEntry("hfc_drv_b_sw_off(B-%d)", int(pc->bchannel));
    // Without a B channel (never switched on, or off already) the record
    // runs no FIFO: B1's may be another connection's.
    if (c.channel) {
        uint8_t tx = c.channel == 2 ? 2 : 0;
        hfc_usb_write2qdriver(drv.queues, 2, tx, 0);
        hfc_usb_write2qdriver(drv.queues, 2, uint8_t(tx + 1), 0);
    }
    // Frames still waiting for room in the device's ring belong to this
    // connection: the next one on this B channel must not start with them.
    if (c.channel && !hfc_usb_qch_empty(drv.queues, qchOf(c)))
        hfc_usb_flush(drv.queues, c.channel == 2 ? VESK_USB_QUE_CH_B2 : VESK_USB_QUE_CH_B1);
    c.state = 0;
    // Cleared only after the FIFO stop and the flush, which still need it; from here on switchedOn
    // no longer finds the record and incoming data for it is dropped.
    c.channel = 0;
    resetRx(c);
    resetTx(c);
}

void bRelease(ProviderChannel* pc) {
    HfcBChannel& c = chanOf(pc);
    softdtmf_init(&c.dtmf, bch_ulaw, 16, 0);
    c.in_use = 0;
    dbgMaintEntry("hfc_drv_b_release: B%d no buffer errors: %d/%d", numberOf(c), int(c.nobuf_errors),
                  int(drv.nobuf_total));
    drv.nobuf_total += c.nobuf_errors;
}

void bPost() {
    if (!drv.b_trace) return;
    l2_trace(drv.b_trace, drv.b_trace_type, drv.b_trace_len);
    drv.b_trace = nullptr;
}

const ChannelOps kBOps = {nullptr, bRelease, bSwitchOn, bSwitchOff, bTxRoom, bTransmit, bAbort, bReceive, nop,
                          bCheck, nop, bCtrl, status};

void bHwInit(void*) {
    for (HfcBChannel& c : drv.bch) {
        c.in_use = c.state = c.transparent = c.bits = 0;
        c.rx_chunk = 0;
        resetRx(c);
        resetTx(c);
        softdtmf_init(&c.dtmf, bch_ulaw, 16, 0);
    }
}

// Binds a free record to the connection. in_use is set only at the very end, so any refusal on the
// way leaves the record free for the next attempt.
bool bAssign(ProviderChannel* pc, uint16_t kind, uint8_t channel, uint16_t size, BIndCallback, void*, void*) {
    if (size > 3000) return false;
    HfcBChannel* b = !drv.bch[1].in_use ? &drv.bch[1] : !drv.bch[0].in_use ? &drv.bch[0] : nullptr;
    if (!b) return false;
    HfcBChannel& c = *b;
    c.nobuf_errors = 0;
    pc->chan = &c;
    pc->ops = &kBOps;
    pc->post = bPost;
    pc->hw = drv.hw;
    c.pchan = pc;
    // With the tone level limit on, a transparent channel's tone state is
    // the generator's only.
    if (kind == 0x12 && mif_part68_flag) softdtmf_init(&c.dtmf, bch_ulaw, 16, 1);
    const auto* data = static_cast<const uint8_t*>(pc->switch_data);
    // The framers receive kind, channel and size by address, so the buffer size and the check for
    // 0x12 below work on the values they leave behind.
    if (!softhdlc_assign(&c.soft_hdlc, pc, &kind, &channel, &size, data)) return false;
    if (!softv110_assign(&c.soft_v110, pc, &kind, &channel, &size, data)) return false;
    // Small sizes are raised so that short blocks do not use up the eight buffers quickly: a size
    // of 20 becomes 64, while 2048 stays.
    c.rx_chunk = std::max<uint16_t>(size, 64);
    c.transparent = 0;
    if (kind != 0x12) {
        dbgMaintEntry("hfc_drv_b_assign: conn=%x not supported", unsigned(kind));
        return false;
    }
    c.bits = 8;
    c.transparent = 1;
    c.in_use = 1;
    if (traced(0x10))
        dbgMaintEntry("hfc_drv_b_assign ch=%p,conn=%02x,bits=%d,transp=%d", static_cast<void*>(&c), unsigned(kind), 8,
                      1);
    return true;
}

// Searches by the B channel in use, since the index of a record says nothing about which B channel
// it serves.
HfcBChannel* switchedOn(uint32_t channel) {
    for (HfcBChannel& c : drv.bch)
        if (c.state && c.channel == channel) return &c;
    return nullptr;
}

const char* modelName(uint32_t cardType) {
    const CardProperties* row = cardPropertiesOf(cardType);
    return row && row->modelName ? row->modelName : "HFC-S USB";
}

} // namespace

HfcDriver* hfc_drv() { return &drv; }

HfcDriver* hfc_drv_init(PassiveHw* hw, HfcUsbQueues* queues) {
    // Comes first because it also wipes the queue pointer, framers and counters that the following
    // steps fill in.
    std::memset(static_cast<void*>(&drv), 0, sizeof drv);
    drv.hw = hw;
    drv.queues = queues;
    // Differs from the zeroed debug_cur, so the first hfc_drv_service call puts this mask into
    // force.
    drv.debug_req = 1;
    hfc_usb_set_cb_context(queues, &drv);
    BRegisterProvider(0, dHwInit, dAssign, &drv);
    for (uint8_t i = 0; i < 2; ++i) {
        // The HDLC framer numbers the channels from 1, the V.110 framer from 0.
        if (!softhdlc_init(&drv.bch[i].soft_hdlc, uint8_t(i + 1))) return nullptr;
        softv110_init(&drv.bch[i].soft_v110, nullptr, i);
    }
    BRegisterProvider(0, bHwInit, bAssign, &drv);
    stack_profile[PROFILE_B1] |= 0x42;
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x08;
    stack_profile[PROFILE_PRIV_OPTIONS] |= 0x28;
    dbgMaintEntry("%s connected", modelName(91));
    // A nonzero type counts as present, so the D operations do not have to wait for a connect
    // event; that event replaces it with the reported type.
    drv.device = 91;
    return &drv;
}

void hfc_drv_service(void*) {
    for (HfcBChannel& c : drv.bch) {
        softhdlc_tick(&c.soft_hdlc);
        softv110_service(&c.soft_v110);
    }
    // Entries the device refused earlier go out now.
    hfc_usb_retry(drv.queues);
    if (drv.debug_req != drv.debug_cur) {
        // Any of the top four bits sends the whole mask to the USB queue layer and leaves
        // trace_mask alone: 0x10000001 goes there, 0x00000014 changes the trace here.
        if (drv.debug_req & 0xF0000000u)
            hfc_usb_set_dbgmask(drv.queues, drv.debug_req);
        else
            drv.trace_mask = drv.debug_req;
        drv.debug_cur = drv.debug_req;
    }
}

void hfc_drv_event_data_indication(HfcDriver*, uint32_t channel, const uint8_t* data, uint32_t n) {
    if (channel == 0) return hfc_drv_d_data_ind(data, n);
    if (channel != 1 && channel != 2) return;
    HfcBChannel* c = switchedOn(channel);
    if (!c) {
        if (traced(0x10))
            dbgMaintEntry("hfc_drv_event_data_indication: Data (B-%d) for switched off channel", int(channel));
        return;
    }
    hfc_drv_b_data_ind(*c, data, n);
}

void hfc_drv_event_l1_status(HfcDriver*, uint8_t state) {
    if (traced(0x02)) dbgMaintEntry("hfc_drv_event_l1_status: F%d --> F%d", int(drv.fstate), int(state));
    drv.fstate = state;
}

// Bit 0 of the value decides between up and down. State 4 keeps the loss of the link visible until
// dCheck has reported it. The trace goes out directly, so a record parked in d_trace is not
// displaced.
void hfc_drv_event_ph_status(HfcDriver*, uint8_t value) {
    uint8_t rec[4] = {0, 0, 0, 0};
    if (value & 1) {
        drv.d_state = 1;
        drv.activated = 1;
        rec[0] = 3;
        mif_l1_state(7);
    } else {
        drv.d_state = 4;
        drv.activated = 0;
        rec[0] = 2;
        mif_l1_state(0);
    }
    drv.l1_trace_value = rec[0];
    l2_trace(rec, 20, 4);
}

void hfc_drv_event_dev_connect(HfcDriver*, uint8_t t) {
    if (t < 103)
        dbgMaintEntry("%s connected", modelName(t));
    else
        dbgMaintEntry("Device (cardtype=%d) connected", int(t));
    drv.device = t;
    // A newly connected device has not been told about the loop yet, so it is sent on each
    // connect; it is the same message as control request 1.
    if (stack_config.loopback) {
        dbgMaintEntry("hfc_drv_event_dev_connect: Initializing with external loopback");
        hfc_usb_write2qdriver(drv.queues, 7, 0, 1);
    }
}

void hfc_drv_event_dev_disconnect(HfcDriver*) {
    dbgMaintEntry("Device disconnected");
    // Type 0 makes dTransmit, dTxRoom and dActivate refuse work until the next connect event.
    drv.device = 0;
}

void hfc_drv_event_err_fifo(HfcDriver*, uint8_t f, uint8_t v) {
    ProviderChannel* d = drv.d_channel;
    if (f == 4) {
        if (d) ++d->tx_errors;
        ++bch_counters.d.tx_errors;
        dbgMaintEntry("hfc_drv_event_err_fifo: USB driver D-TX error (%d)", int(v));
    } else if (f == 5) {
        if (d) ++d->rx_errors;
        ++bch_counters.d.rx_errors;
        dbgMaintEntry("hfc_drv_event_err_fifo: USB driver D-RX error (%d)", int(v));
    } else if (f <= 3) {
        // FIFO 3, for example, is B2 receive: not below 2, and odd. Errors for a B channel nobody
        // has switched on are not counted.
        HfcBChannel* c = switchedOn(f < 2 ? 1 : 2);
        if (!c) return;
        if (f & 1) {
            if (c->pchan) ++c->pchan->rx_errors;
            ++bch_counters.b.rx_errors;
            dbgMaintEntry("hfc_drv_event_err_fifo: USB driver B-%d RX error (%d)", f < 2 ? 1 : 2, int(v));
        } else {
            if (c->pchan) ++c->pchan->tx_errors;
            ++bch_counters.b.tx_errors;
            dbgMaintEntry("hfc_drv_event_err_fifo: USB driver B-%d TX error (%d)", f < 2 ? 1 : 2, int(v));
        }
    }
}
