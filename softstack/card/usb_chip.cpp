// The first-generation USB adapter's chip driver.
#include "softstack/card/usb_chip.h"

#include "l3/l3.h"
#include "softstack/card/ipac.h"
#include "softstack/card/usb_v1.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstring>

namespace {

// All state of the adapter sits in this one object: usb_recv fills its receive rings, usb_xmit
// drains its transmit buffers, and the two ChannelOps tables work on it for the upper layers. Work
// flows through flags and counters rather than direct calls, so a receive event only notes a
// change and usb_d_service acts on it later. The hand-offs cliUsbTransmit and cliUsbReceive hold
// stack_lock while they are in here. usb_init must run first, since it clears the object and
// allocates the B receive buffers.
UsbChipDriver drv;

// Holds a pointer, not a copy, so the record must stay unchanged until the matching post routine
// has traced it. A null record means there is nothing to trace.
struct Trace {
    const void* record;
    uint16_t type;
    uint16_t length;
};
Trace dTrace{}, bTrace{};
// Static because dActivate leaves a pointer to it in dTrace, and dPost reads it only after
// dActivate has returned.
uint8_t l1Record[4];
uint8_t dTraceRec[2 + kUsbDFrameMax];

// The channel may be null, as no ProviderChannel is attached before the first assignment; the
// layer-wide counter still counts the error then.
void countTxError(ProviderChannel* pc, BchStatistics& side) {
    if (pc) ++pc->tx_errors;
    ++side.tx_errors;
}
void countRxError(ProviderChannel* pc, BchStatistics& side) {
    if (pc) ++pc->rx_errors;
    ++side.rx_errors;
}

// Between the IPAC reset and start of the hardware start the device-present
// flag is not set yet: those messages go to the transport directly.
bool starting;

// A zero return means the message was not taken. The frame senders usb_d_send and usb_b_send check
// it and keep their position for a retry; the other callers ignore it, so their control messages
// are not repeated.
int send(uint32_t pipe, uint8_t type, const uint8_t* data = nullptr, uint32_t n = 0) {
    return starting ? Xmit(pipe, type, data, n) : UsbXmitIfPresent(pipe, type, data, n);
}

void nop(ProviderChannel*) {}

// The tone detector's coefficient set of this adapter's B channels.
constexpr uint8_t kToneSet = 100;

// ---- layer 1 and D channel ---------------------------------------------------------------

void requestTimer(int16_t ticks) {
    // Only notes the request: usb_d_service starts or stops the timer when it sees the generation
    // change. A negative count asks for a stop. Of several requests between two service runs, the
    // last one wins.
    drv.timer_ticks = ticks;
    ++drv.timer_gen;
}

// A length of zero is what marks the D transmit buffer as free, so this both drops the unsent rest
// and lets dTransmit accept a new frame.
void abandonD() {
    drv.tx_len = drv.tx_pos = 0;
}

// Runs when the layer-1 timer expires: it drops the D frame, falls back to state 0 and tells the
// device. A pending activation that ends this way is reported once through deact_event, which
// dCheck picks up.
void usb_l1_timeout(uint64_t) {
    abandonD();
    if (drv.activation_pending) drv.deact_event = 1;
    drv.device_state = 0;
    drv.l1_timer = 0;
    drv.l1_state = 0;
    // Both values are set together because the state is published directly on the next line;
    // otherwise usb_d_service would publish it a second time. The stored value is the state plus
    // one, so 1 stands for state 0.
    drv.mgmt_value = drv.mgmt_published = 1;
    mif_l1_state(0);
    uint8_t rec[4] = {2, 0, 0, 0};
    l2_trace(rec, 20, 4);
    const uint8_t expired[2] = {1, 0};
    send(2, ISAC_TIMEOUT, expired, 2);
}

// Sends the D frame in parts of 32 bytes; a refused part is sent again from
// usb_xmit. Returns 1 when the frame went out whole.
int usb_d_send() {
    // A 70-byte frame goes out as 32, 32 and 6 bytes, the last one as D_FRAME_FINAL. If the second
    // part is refused, tx_pos stays at 32 and the next call resumes there.
    while (drv.tx_pos < drv.tx_len) {
        uint16_t n = uint16_t(std::min<int>(32, drv.tx_len - drv.tx_pos));
        bool last = drv.tx_pos + n >= drv.tx_len;
        if (!send(2, last ? D_FRAME_FINAL : D_FRAME_MORE, drv.tx + drv.tx_pos, n)) return 0;
        drv.tx_pos = uint16_t(drv.tx_pos + n);
    }
    // Taken before the length is cleared, so a call with no frame waiting returns 0 and does not
    // look like a completed transmission.
    bool sent = drv.tx_len != 0;
    drv.tx_len = drv.tx_pos = 0;
    return sent ? 1 : 0;
}

// Copies header and continuation into drv.tx, so the message can be released at once while the
// parts are still going out. It holds one frame at a time and needs layer-1 state 7.
void dTransmit(ProviderChannel* pc) {
    // A frame dropped here lets its message go, as a sent one does: layer 2
    // would otherwise take it as still held by the channel.
    if (drv.tx_len || drv.l1_state != 7) return isac_d_drop(pc);
    const uint8_t* h = pc->frame;
    uint16_t hl = h ? bch_frame_word(h) : 0;
    uint16_t cl = pc->cont ? msg_length(pc->cont) : 0;
    if (hl > kUsbDFrameMax) {
        DBG_F("PANIC - isac_transmit ==> bad buffer length %d", int(hl));
        return isac_d_drop(pc);
    }
    // Added in 32 bits, so that two large 16-bit lengths cannot wrap round and pass the limit.
    if (uint32_t(hl) + cl > kUsbDFrameMax) {
        DBG_F("PANIC - isac_transmit ==> bad list length %d (+%d)", int(hl), int(cl));
        return isac_d_drop(pc);
    }
    if (hl) std::memcpy(drv.tx, h + 2, hl);
    if (cl) msg_read(pc->cont, drv.tx + hl, cl, nullptr);
    if (pc->cont) msg_set_code(pc->cont, 0);
    uint16_t len = uint16_t(hl + cl);
    // The trace record starts with the frame length, low byte first, followed by the frame itself;
    // hence the two extra bytes in its size.
    dTraceRec[0] = uint8_t(len);
    dTraceRec[1] = uint8_t(len >> 8);
    std::memcpy(dTraceRec + 2, drv.tx, len);
    l2_trace(dTraceRec, 3, uint16_t(len + 2));
    drv.tx_len = len;
    drv.tx_pos = 0;
    usb_d_send();
}

// Offers room under the same two conditions that dTransmit checks, so a frame sent after a
// positive answer is not dropped for a busy buffer or an inactive line.
void dTxRoom(ProviderChannel* pc) {
    pc->pending = 0;
    pc->result = drv.l1_state == 7 && !drv.tx_len ? 1 : 0;
}

// Hands up the oldest frame of the ring by pointer, with its length word in front. The buffer goes
// back to the ring at once, so the frame has to be used before reception comes round to it again.
void dReceive(ProviderChannel* pc) {
    if (!drv.rx_pending) {
        pc->result = 0;
        return;
    }
    uint8_t* buf = drv.rx[drv.rx_read];
    drv.rx_read = uint16_t((drv.rx_read + 1) % 4);
    --drv.rx_pending;
    uint16_t len = bch_frame_word(buf);
    // Flips bit 0x02 of the first frame byte, which is the command/response bit in a LAPD address.
    // An empty frame has no such byte and is left alone.
    if (stack_config.permanent && len) buf[2] ^= 0x02;
    dTrace = Trace{buf, 4, uint16_t(len + 2)};
    pc->frame = buf;
    pc->result = 1;
}

void dActivate(ProviderChannel*) {
    if (drv.l1_state == 7) return;
    // A request is already under way while its timer runs; repeating it would restart the timer
    // and postpone the timeout.
    if (drv.l1_timer && drv.activation_pending) return;
    l1Record[0] = 4;
    dTrace = Trace{l1Record, 20, 4};
    DBG_V("VeskUSB start_sync_tim tim=0x%x", 0x190);
    requestTimer(400);
    drv.activation_pending = 1;
    send(2, ISAC_AR);
}

// Builds a bit mask: 1 for a nonzero layer-1 state, 2 for state 0 with the timer still running,
// and 4 for a deactivation event. Reading clears the event, so it is reported once.
void dCheck(ProviderChannel* pc) {
    uint16_t r = drv.l1_state ? 1 : drv.l1_timer ? 2 : 0;
    if (drv.deact_event) {
        r |= 4;
        drv.deact_event = 0;
    }
    pc->result = r;
}

void dFlush(ProviderChannel*) {
    send(2, ISAC_FLUSH);
}

// Control blocks: a length byte, the B channel, the request.
void dCtrl(ProviderChannel* pc) {
    const uint8_t* c = pc->frame;
    // Presets the refusal; 255 replaces it only when the block has at least two bytes after the
    // length byte, names channel 1 or 2 and carries a request of at most 3.
    pc->result = 6;
    if (!c || c[0] < 2) return;
    if ((c[1] == 1 || c[1] == 2) && c[2] <= 3) {
        pc->result = 255;
        send(2, ISAC_CTRL, c, 3);
    }
}

void dPost() {
    if (!dTrace.record) return;
    l2_trace(dTrace.record, dTrace.type, dTrace.length);
    dTrace = Trace{};
}

// The entries are positional, so their order must match the members of ChannelOps.
const ChannelOps kDOps = {
    nullptr, nullptr, nullptr, nullptr, dTxRoom, dTransmit, nop, dReceive, dActivate, dCheck, dFlush, dCtrl,
    usb_d_status,
};

void dHwInit(void*) {
    drv.l1_state = 0;
    drv.rx_count = 0;
    // The device starts anew: the rest of a frame still going out would
    // reach it as a frame of its own.
    abandonD();
    uint8_t loop = stack_config.loopback ? 1 : 0;
    send(2, ISAC_RESET, &loop, 1);
}

void serviceActivate(void* ctx) {
    usb_d_service(static_cast<UsbChipDriver*>(ctx));
}

// Claims only the D channel kind. The channel is kept in drv.pc so that usb_recv_d can charge lost
// frames to it.
bool dAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback, void*, void*) {
    if (kind != kBchKindD) return false;
    pc->ops = &kDOps;
    pc->post = dPost;
    pc->on_activate = serviceActivate;
    pc->chan = &drv;
    pc->hw = drv.hw;
    drv.pc = pc;
    return true;
}

// Collects the parts of a D frame behind a two-byte gap for the length word. Only a final part
// completes the frame; it returns 1 then, also when the frame is lost, and 0 otherwise.
int usb_recv_d(const uint8_t* m) {
    uint8_t type = m[1];
    uint16_t n = m[3];
    const uint8_t* data = m + 4;
    // Once set to the limit plus one, the count fails this check for every further part, even an
    // empty one, so the rest of the oversized frame is skipped up to its final or abort part.
    if (drv.rx_count + n > kUsbDRxMax) {
        // Too long: it stays above the limit until it ends, then it goes.
        drv.rx_count = kUsbDRxMax + 1;
        if (type == D_FRAME_FINAL || type == D_FRAME_ABORT) drv.rx_count = 0;
        return 0;
    }
    uint8_t* buf = drv.rx[drv.rx_write];
    if (n) std::memcpy(buf + 2 + drv.rx_count, data, n);
    drv.rx_count = uint16_t(drv.rx_count + n);
    if (type == D_FRAME_MORE) return 0;
    if (type == D_FRAME_ABORT) {
        drv.rx_count = 0;
        return 0;
    }
    // Of the four buffers at most three may wait, because the fourth is the one being filled.
    // Letting a fourth wait would move rx_write onto an unread frame.
    if (drv.rx_pending >= 3) {
        DBG_F("usb_recv_d: FATAL ==> lost frame (len %d)", int(drv.rx_count));
        countRxError(drv.pc, bch_counters.d);
        drv.rx_count = 0;
        return 1;
    }
    bch_set_frame_word(buf, drv.rx_count);
    ++drv.rx_pending;
    drv.rx_write = uint16_t((drv.rx_write + 1) % 4);
    drv.rx_count = 0;
    return 1;
}

// The layer-1 event: data bytes counted from the message start.
int isac_l1_event(const uint8_t* m) {
    uint8_t ev[13] = {};
    // Copies the four header bytes and up to nine data bytes. Fields that a short message lacks
    // stay zero, which mostly reads as no change below, while the states are taken as 0.
    std::memcpy(ev, m, std::min<size_t>(4u + m[3], sizeof ev));
    drv.activation_pending = ev[6];
    drv.device_state = ev[7];
    uint8_t old = drv.l1_state;
    drv.l1_state = ev[8];
    // High byte first: 0x01 and 0x90 give 400 ticks. Zero leaves the timer as it is.
    uint16_t ticks = uint16_t(ev[9] << 8 | ev[10]);
    if (ticks) {
        DBG_V("VeskUSB start_sync_tim tim=0x%x", ticks);
        // 0xFFFF means stop and becomes -1. Other values are capped at 0x7FFF, since a larger one
        // would turn negative in the signed field and be taken as a stop.
        requestTimer(ticks == 0xFFFF ? int16_t(-1) : int16_t(std::min<uint16_t>(ticks, 0x7FFF)));
    }
    if (ev[11]) drv.trace_code = ev[11];
    if (ev[12]) drv.deact_event = 1;
    if (drv.l1_state == 0 && drv.l1_timer && drv.device_state) abandonD();
    if (drv.l1_state != old) drv.mgmt_value = uint8_t(drv.l1_state + 1);
    return 1;
}

// ---- B channels ----------------------------------------------------------------------------

UsbBChannel& chanOf(ProviderChannel* pc) {
    return *static_cast<UsbBChannel*>(pc->chan);
}

// Gives every message still held by a slot back by setting its code to 0 before the slot is
// cleared; clearing first would lose the pointer and leave the message held.
void releaseSlots(UsbBChannel& c) {
    for (auto& s : c.slot) {
        if (s.cont) msg_set_code(s.cont, 0);
        s = UsbTxSlot{};
    }
    c.tx_slots = c.tx_current = 0;
    c.tx_left = 0;
    c.tx_sent = 0;
}

void resetB(UsbBChannel& c) {
    releaseSlots(c);
    c.rx_write = c.rx_read = c.rx_pending = c.rx_count = 0;
    c.rx_overrun = 0;
    c.conf_bits = 0;
    c.confirmed = c.reported = c.flush_requests = 0;
}

// Ends the frame in transmission and makes the other slot current.
void switch_x_buf(UsbBChannel& c) {
    if (!c.tx_slots) return;
    UsbTxSlot& s = c.slot[c.tx_current];
    // A second busy slot without length contradicts the slot count, so all frames are discarded
    // and one error is counted.
    if (c.tx_slots > 2 || (c.tx_slots == 2 && !c.slot[c.tx_current ^ 1].length)) {
        DBG_F("PANIC - switch_x_buf ==> x_busy %d", int(c.tx_slots));
        releaseSlots(c);
        countTxError(c.pc, bch_counters.b);
        return;
    }
    // A confirmation asked for in bTransmit falls due here, when the frame has left whole. The
    // count moves ahead of c.reported, and bReceive reports the difference.
    if (c.conf_bits & (1u << c.tx_current)) ++c.confirmed;
    c.conf_bits = uint8_t(c.conf_bits & ~(1u << c.tx_current));
    if (s.cont) msg_set_code(s.cont, 0);
    s = UsbTxSlot{};
    --c.tx_slots;
    c.tx_sent = 0;
    if (c.tx_slots) {
        c.tx_current ^= 1;
        c.tx_left = c.slot[c.tx_current].length;
    } else {
        c.tx_left = 0;
        // Bit 0x02 records that the transmitter ran dry; bCheck returns it once and clears it.
        c.state |= 0x02;
    }
}

// Sends the current frame in messages of up to 60 bytes. Returns 2 when the
// frame went out whole, 0 when the transport refused (sent again from
// usb_xmit) or nothing is left.
int usb_b_send(UsbBChannel& c) {
    if (!c.tx_slots) return 0;
    UsbTxSlot& s = c.slot[c.tx_current];
    while (c.tx_left) {
        uint8_t msg[kUsbV1MaxData];
        uint32_t n = 0;
        // Works on copies of the cursor and the position and stores them only after the transport
        // took the message, so a refusal leaves the slot ready to build the same message again.
        MsgCursor cursor = s.cursor;
        uint16_t sent = c.tx_sent;
        // The tone generator moves on with every byte mixed in: a message the
        // transport refuses is built again from the same generator state.
        const SOFTDTMF_STATE tones = c.dtmf;
        while (n < kUsbV1MaxData && sent < s.length) {
            // The staged bytes go first, then the continuation. With 40 bytes staged and a length
            // of 100, the first message carries 40 staged and 20 continuation bytes, the second
            // the other 40.
            if (sent < s.staged) {
                uint32_t k = std::min<uint32_t>(kUsbV1MaxData - n, s.staged - sent);
                const uint8_t* p = c.dtmf.tx_mix ? softdtmf_tx_mix(&c.dtmf, s.area + sent, k) : s.area + sent;
                std::memcpy(msg + n, p, k);
                n += k;
                sent = uint16_t(sent + k);
                continue;
            }
            if (!s.cont) {
                DBG_E("xbuf->list is empty!");
                return 0;
            }
            uint16_t k = softdtmf_tx_copy(&c.dtmf, s.cont, msg + n,
                                          uint16_t(std::min<uint32_t>(kUsbV1MaxData - n, s.length - sent)), &cursor);
            if (!k) {
                DBG_E("xbuf->list is empty!");
                return 0;
            }
            n += k;
            sent = uint16_t(sent + k);
        }
        bool last = sent >= s.length;
        // A transparent channel has no frame boundaries, so its last message is not marked as
        // final.
        uint8_t type = last && !c.transparent ? B_FRAME_FINAL : B_FRAME_MORE;
        if (!send(c.pipe, type, msg, n)) {
            c.dtmf = tones;
            return 0;
        }
        s.cursor = cursor;
        c.tx_sent = sent;
        c.tx_left = s.length - sent;
    }
    switch_x_buf(c);
    return 2;
}

// Takes either a request, carried by a message with code 1, or data, which goes into a free slot.
// Each path must release the continuation or pass it on to a slot or the tone code.
void bTransmit(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    MsgBuf* cont = pc->cont;
    if (!(c.state & 1)) {
        if (cont) msg_set_code(cont, 0);
        return;
    }
    if (cont && msg_code(cont) == 1) {
        uint8_t first = msg_length(cont) ? cont->data[4] : 0;
        if (first == 5) {
            DBG_V("[U,%d] TX FLUSH request", c.trace_type >> 8);
            // Only counted here; bReceive answers it once no slot is in use, so the indication
            // follows the data queued before it.
            ++c.flush_requests;
        } else if (first >= 16 && first <= 18) {
            if (c.transparent) {
                // The tone code takes charge of the continuation.
                char text[80] = "";
                if (softdtmf_request(&c.dtmf, pc, text, sizeof text)) {
                    DBG_V("[U,%d] %s", c.trace_type >> 8, text);
                    return;
                }
            } else {
                DBG_V("[U,%d] DTMF command dropped", c.trace_type >> 8);
            }
        } else {
            DBG_V("[U,%d] Unknown request %02x", c.trace_type >> 8, first);
        }
        msg_set_code(cont, 0);
        return;
    }
    if (c.tx_slots >= 2) {
        DBG_F("PANIC - hscx_transmit ==> no buffer (x_busy %d)", int(c.tx_slots));
        if (cont) msg_set_code(cont, 0);
        countTxError(pc, bch_counters.b);
        return;
    }
    // With one frame under way the new one takes the other slot; when idle, slot 0 is used and
    // made current.
    uint8_t n = c.tx_slots ? uint8_t(c.tx_current ^ 1) : 0;
    if (!c.tx_slots) c.tx_current = 0;
    UsbTxSlot& s = c.slot[n];
    uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    uint16_t cl = cont ? msg_length(cont) : 0;
    s = UsbTxSlot{};
    s.staged = stage_frame(s.area, kUsbStaging, pc->frame ? pc->frame + 2 : nullptr, hl, cont, 28);
    uint16_t stagedHeader = std::min<uint16_t>(hl, kUsbStaging);
    // What the staging area holds beyond the header came from the continuation: 48 staged bytes
    // with a 20-byte header leave 28.
    uint16_t stagedCont = uint16_t(s.staged - stagedHeader);
    uint32_t total = uint32_t(stagedHeader) + cl;
    if (!total) {
        DBG_F("PANIC - hscx_transmit ==> null request");
        if (cont) msg_set_code(cont, 0);
        s = UsbTxSlot{};
        return;
    }
    s.length = uint16_t(std::min<uint32_t>(total, 0xFFFF));
    if (cont) {
        s.cont = cont;
        // Bit 0x40 of the code asks for a transmit confirmation. It must be read before the code
        // is overwritten with 1, which marks the message as held until its slot ends.
        if (msg_code(cont) & 0x40) c.conf_bits = uint8_t(c.conf_bits | (1u << n));
        msg_set_code(cont, 1);
        s.cursor = msg_cursor(cont);
        uint8_t skip[32];
        // Reads the already staged bytes into a scratch buffer just to move the cursor past them;
        // without this they would be sent twice.
        if (stagedCont) msg_read(cont, skip, stagedCont, &s.cursor);
    }
    bool idle = c.tx_slots == 0;
    ++c.tx_slots;
    // Only an idle channel is started here. Otherwise the tx_left and tx_sent of the frame under
    // way must stay untouched, and switch_x_buf turns to the new slot when that frame ends.
    if (idle) {
        c.tx_left = s.length;
        c.tx_sent = 0;
        while (usb_b_send(c) == 2) {
        }
    }
    bTrace = Trace{nullptr, uint16_t(c.trace_type | 1), 0};
    pc->result = c.tx_slots < 2 ? 1 : 0;
}

void bTxRoom(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    if (c.tx_slots < 2) {
        pc->result = 1;
        // With a slot free, at most the current frame is queued, so its unsent rest is all that is
        // pending.
        pc->pending = uint16_t(std::min<uint32_t>(c.tx_left, 0xFFFF));
    } else {
        pc->result = 0;
    }
}

void bCheck(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    pc->result = c.state;
    c.state = uint8_t(c.state & ~0x02);
}

// Hands up one item per call in a fixed order: transmit confirmations, flush indications, tone
// results, then received data. The indications are built in c.ind, which the next one overwrites.
void bReceive(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    int ch = c.trace_type >> 8;
    if (c.confirmed != c.reported) {
        c.ind[0] = 3;
        c.ind[1] = 0x80;
        c.ind[2] = 6;
        // The confirmation carries its running number, low byte first, starting at 0 after the
        // channel is switched on.
        c.ind[3] = uint8_t(c.reported);
        c.ind[4] = uint8_t(c.reported >> 8);
        DBG_V("[U,%d] TX CONF %04x", ch, c.reported);
        ++c.reported;
        pc->frame = c.ind;
        pc->result = 1;
        return;
    }
    if (c.flush_requests && !c.tx_slots) {
        c.ind[0] = 1;
        c.ind[1] = 0x80;
        c.ind[2] = 7;
        DBG_V("[U,%d] TX FLUSH indication", ch);
        --c.flush_requests;
        pc->frame = c.ind;
        pc->result = 1;
        return;
    }
    char text[80] = "";
    if (c.dtmf.gen_done != c.dtmf.gen_reported) {
        // A zero result means nothing was produced, and the call goes on to received data.
        if (int r = softdtmf_send_done(&c.dtmf, pc, c.ind, text, sizeof text)) {
            DBG_V("[U,%d] %s", ch, text);
            pc->result = uint16_t(r);
            return;
        }
    } else if (c.dtmf.det_results != c.dtmf.det_reported) {
        if (int r = softdtmf_receive(&c.dtmf, pc, c.ind, text, sizeof text)) {
            DBG_V("[U,%d] %s", ch, text);
            pc->result = uint16_t(r);
            return;
        }
    }
    if (!c.rx_pending) {
        pc->result = 0;
        return;
    }
    uint8_t* buf = c.rx[c.rx_read];
    c.rx_read = uint16_t((c.rx_read + 1) % 6);
    --c.rx_pending;
    bTrace = Trace{buf, uint16_t(c.trace_type | 2), uint16_t(bch_frame_word(buf) + 2)};
    pc->frame = buf;
    pc->result = 1;
}

void bRelease(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    softdtmf_init(&c.dtmf, bch_ulaw, kToneSet, 0);
    c.assigned = 0;
    send(c.pipe, HSCX_RELEASE);
}

// Clears the leftovers of earlier use before the state allows traffic. State 3 sets bit 1 for
// switched on and bit 2 for an empty transmitter.
void bSwitchOn(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    resetB(c);
    c.state = 3;
    c.trace_type = uint16_t(pc->bchannel << 8);
    uint8_t one = pc->bchannel == 1 ? 1 : 0;
    send(c.pipe, HSCX_SW, &one, 1);
}

void bSwitchOff(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    // With bit 1 cleared, usb_recv_b ignores data and bTransmit releases messages unsent.
    c.state = 0;
    releaseSlots(c);
    send(c.pipe, HSCX_SW_OFF);
}

void bAbort(ProviderChannel* pc) {
    UsbBChannel& c = chanOf(pc);
    releaseSlots(c);
    send(c.pipe, HSCX_ABORT);
}

void bPost() {
    if (!bTrace.record) {
        bTrace = Trace{};
        return;
    }
    l2_trace(bTrace.record, bTrace.type, bTrace.length);
    bTrace = Trace{};
}

const ChannelOps kBOps = {
    nullptr, bRelease, bSwitchOn, bSwitchOff, bTxRoom, bTransmit, bAbort, bReceive, nop, bCheck, nop, nullptr,
    nullptr,
};

void bHwInit(void*) {
    for (UsbBChannel& c : drv.b) {
        resetB(c);
        softdtmf_init(&c.dtmf, bch_ulaw, kToneSet, 0);
        send(c.pipe, HSCX_RESET);
    }
}

// Takes the first free B channel and maps the kind to the mode, transparent and tone bytes for the
// device. It fails when both channels are taken, the kind is unknown or the parameter exceeds
// kUsbBFrameMax.
bool bAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t parameter, BIndCallback, void*, void*) {
    if (parameter > kUsbBFrameMax || (drv.b[0].assigned && drv.b[1].assigned)) return false;
    UsbBChannel& c = drv.b[0].assigned ? drv.b[1] : drv.b[0];
    uint8_t mode = 0, transparent = 0, tone = 0;
    if (kind == 16) {
        mode = 7;
    } else if (kind == 17) {
        mode = 6;
    } else if (kind == 18) {
        mode = 7;
        transparent = 1;
    } else if (kind == 20) {
        mode = 15;
    } else if (kind >= 0xC0 && kind <= 0xCF) {
        mode = 7;
        transparent = 1;
        tone = 1;
    } else {
        pc->chan = nullptr;
        pc->ops = nullptr;
        pc->post = nullptr;
        return false;
    }
    pc->ops = &kBOps;
    pc->post = bPost;
    pc->chan = &c;
    pc->hw = drv.hw;
    c.pc = pc;
    c.mode = mode;
    c.transparent = transparent;
    c.tone = tone;
    // The fill level above which transparent data is handed up: a parameter of 160 gives 128, so
    // the buffer goes up once it holds more than 128 bytes. Parameters below 32 give 32, which
    // avoids a negative difference.
    c.threshold = parameter < 32 ? 32 : uint16_t(parameter - 32);
    // With the tone level limit on, a transparent channel's tone state is
    // the generator's only.
    if (kind == 18 && mif_part68_flag) softdtmf_init(&c.dtmf, bch_ulaw, kToneSet, 1);
    c.assigned = 1;
    const uint8_t assign[3] = {mode, transparent, tone};
    send(c.pipe, HSCX_ASSIGN, assign, 3);
    return true;
}

// Closes the buffer being filled and moves on in the ring of six. Five may wait at most, as the
// sixth is being filled; with five waiting the data is dropped and counted as an error.
int handUp(UsbBChannel& c) {
    if (c.rx_pending > 4) {
        DBG_F("usb_recv_b: FATAL ==> lost frame (len %d)", int(c.rx_count));
        countRxError(c.pc, bch_counters.b);
        c.rx_count = 0;
        return 0;
    }
    bch_set_frame_word(c.rx[c.rx_write], c.rx_count);
    ++c.rx_pending;
    c.rx_write = uint16_t((c.rx_write + 1) % 6);
    if (c.rx_pending == 5) DBG_E("usb_recv_b: WARNING --> %d bufs pending", int(c.rx_pending));
    c.rx_count = 0;
    return 1;
}

// Gathers data behind the two-byte length word. Transparent data goes up by fill level, whatever
// the message type; framed data goes up with its final part.
int usb_recv_b(UsbBChannel& c, const uint8_t* m) {
    if (!(c.state & 1)) return 0;
    uint8_t type = m[1];
    uint16_t n = m[3];
    if (type == B_FRAME_ABORT) {
        c.rx_count = 0;
        c.rx_overrun = 0;
        return 0;
    }
    if (c.rx_count + n >= kUsbBFrameMax) {
        if (c.transparent) {
            DBG_E("usb_recv_b: xparent buffer overrun");
            return handUp(c);
        }
        if (!c.rx_overrun) DBG_F("usb_recv_b: FATAL ==> frame buffer overrun");
        // Marks the frame as spoilt so that its later parts are skipped; the flag falls with the
        // final or abort part, and the next frame starts clean.
        c.rx_overrun = 1;
        if (type == B_FRAME_FINAL) {
            c.rx_count = 0;
            c.rx_overrun = 0;
        }
        return 0;
    }
    if (!c.rx_overrun && n) {
        uint8_t* dst = c.rx[c.rx_write] + 2 + c.rx_count;
        std::memcpy(dst, m + 4, n);
        // The detector sees each part as it arrives, before the buffer is handed up.
        if (c.dtmf.det_on) softdtmf_detect(&c.dtmf, dst, n);
    }
    if (!c.rx_overrun) c.rx_count = uint16_t(c.rx_count + n);
    if (c.transparent) return c.rx_count > c.threshold ? handUp(c) : 0;
    if (type == B_FRAME_MORE) return 0;
    if (c.rx_overrun) {
        c.rx_count = 0;
        c.rx_overrun = 0;
        return 0;
    }
    // The last byte of an HDLC frame is the controller's receive status.
    if (c.rx_count) --c.rx_count;
    return handUp(c);
}

} // namespace

void usb_d_status(ProviderChannel* pc) {
    pc->result = static_cast<UsbChipDriver*>(pc->chan)->l1_state;
}

// Starts from a cleared object, registers the D and then the B provider, and returns null when a
// receive buffer cannot be allocated, which makes InitUsbHardwareDriver fail.
UsbChipDriver* usb_init(PassiveHw* hw) {
    drv = UsbChipDriver{};
    dTrace = bTrace = Trace{};
    drv.hw = hw;
    drv.b[0].pipe = 0;
    drv.b[1].pipe = 1;
    BRegisterProvider(0, dHwInit, dAssign, &drv);
    for (UsbBChannel& c : drv.b)
        for (auto& r : c.rx) {
            void* p = nullptr;
            if (!AllocStackMemory(kUsbBRxSize, &p)) {
                DBG_F("usb_init: out of memory");
                return nullptr;
            }
            r = static_cast<uint8_t*>(p);
        }
    BRegisterProvider(0, bHwInit, bAssign, &drv);
    stack_profile[PROFILE_B1] |= 0x43;
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x08;
    stack_profile[PROFILE_PRIV_OPTIONS] |= 0x28;
    return &drv;
}

// Sorts a message by its first byte: 0 and 1 are the B channels and index drv.b directly, 2 is the
// D channel. A nonzero return makes cliUsbReceive start the zero-delay timer.
int usb_recv(UsbChipDriver* d, const uint8_t* m) {
    (void)d;
    uint8_t pipe = m[0], type = m[1];
    if (pipe <= 1) {
        if (type == B_FRAME_MORE || type == B_FRAME_FINAL || type == B_FRAME_ABORT) return usb_recv_b(drv.b[pipe], m);
        DBG_F("PANIC - usb_recv ==> illegal B-chan msg %d", type);
        return 0;
    }
    if (pipe == 2) {
        switch (type) {
        case D_FRAME_MORE:
        case D_FRAME_FINAL:
        case D_FRAME_ABORT:
            return usb_recv_d(m);
        case IPAC_START:
            DBG_L("usb_recv: card ready");
            return 1;
        case ISAC_AR:
            DBG_L("usb_recv: ACTIVATION_REQUEST (active=%d), call isac_l1_event", drv.l1_state);
            return isac_l1_event(m);
        default:
            DBG_F("PANIC - usb_recv ==> illegal D-chan msg %d", type);
            return 0;
        }
    }
    DBG_F("PANIC - usb_recv ==> illegal pipe index %d", pipe);
    return 0;
}

// Continues what the transport refused earlier. For a B channel it goes on with the second slot as
// well, and returns 1 if at least one frame was completed, so that the caller schedules further
// work.
int usb_xmit(UsbChipDriver*, uint32_t pipe) {
    if (pipe == 2) return usb_d_send();
    if (pipe <= 1) {
        int r = 0;
        while (usb_b_send(drv.b[pipe]) == 2) r = 1;
        return r;
    }
    DBG_F("PANIC - usb_xmit ==> illegal pipe index %d", int(pipe));
    return 0;
}

// Carries out what events and requests have only noted: timer changes, trace codes and layer-1
// state reports. Each has a pair of values, and the second is brought level before acting, so one
// change is handled once.
void usb_d_service(UsbChipDriver*) {
    if (drv.timer_gen != drv.timer_applied) {
        drv.timer_applied = drv.timer_gen;
        // The first byte tells the device of an expiry, which only usb_l1_timeout reports; the
        // second says whether the timer runs.
        uint8_t running[2] = {0, 1};
        if (drv.timer_ticks < 0) {
            stimer_stop(&drv.l1_timer);
            running[1] = 0;
        } else {
            stimer_start_task(&drv.l1_timer, uint16_t(drv.timer_ticks), 0, nullptr, nullptr, usb_l1_timeout);
        }
        send(2, ISAC_TIMEOUT, running, 2);
    }
    if (drv.trace_code != drv.trace_done) {
        drv.trace_done = drv.trace_code;
        // Trace codes arrive raised by one, so that zero can mean none; the record takes the code
        // less one.
        uint8_t rec[4] = {uint8_t(drv.trace_code - 1), 0, 0, 0};
        l2_trace(rec, 20, 4);
    }
    if (drv.mgmt_value != drv.mgmt_published) {
        drv.mgmt_published = drv.mgmt_value;
        mif_l1_state(uint8_t(drv.mgmt_value - 1));
    }
}

void usb_d_service_entry(void* p) {
    usb_d_service(static_cast<UsbChipDriver*>(p));
}

// Opens the start phase. StartUsbHardware then initialises the providers, whose reset messages
// need the direct path, and ends the phase with usb_ipac_start.
void usb_ipac_reset(UsbChipDriver*) {
    starting = true;
    send(2, IPAC_RESET);
}

void usb_ipac_start(UsbChipDriver*) {
    send(2, IPAC_START);
    // Cleared only after IPAC_START is sent: the presence flag is set later still, so the message
    // would otherwise be dropped by UsbXmitIfPresent.
    starting = false;
}
