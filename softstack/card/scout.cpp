// SCOUT chip driver, layer 1 and D channel: start-up, the interrupt routine,
// the TE-side layer-1 state machine with its supervision timer, the D-channel
// transmit and receive paths and the periodic service routine.
#include "softstack/card/scout.h"

#include "l3/l3.h"
#include "softstack/card/card.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <cstring>

namespace {

// The channel operations get just a ProviderChannel and reach the chip's state through this one
// record; the exported routines are passed its address, as returned by scut_init.
ScoutDriver drv;

// Registers.
constexpr uint8_t R_FIFO = 0x00, R_ISTA = 0x20, R_CMDR = 0x21, R_RBCL = 0x26, R_RSTA = 0x27, R_RSTA2 = 0x28,
                  R_L1 = 0x2E, R_STAT34 = 0x34, R_MAIN = 0x3C, R_OFF = 0x3F, R_LOOP1 = 0x44, R_LOOP2 = 0x45,
                  R_TIMER = 0x46, R_LOOPSEL = 0x4E, R_TCTL = 0x4F, R_EVENT = 0x58, R_TMASK = 0x59;

// Register and value pairs, written in this order by scut_hw_init. The 0xFF for R_TMASK (0x59)
// sets bit 0x04, which scut_timer_kick takes as a stopped timer.
constexpr uint8_t kStartup[20][2] = {
    {0x22, 0xCB}, {0x23, 0x10}, {0x29, 0x00}, {0x30, 0x01}, {0x31, 0x07}, {0x32, 0x40}, {0x4E, 0x00},
    {0x4F, 0x00}, {0x50, 0x00}, {0x51, 0x3E}, {0x52, 0xA0}, {0x53, 0x41}, {0x56, 0x18}, {0x54, 0x80},
    {0x5E, 0x00}, {0x5F, 0x00}, {0x59, 0xFF}, {0x20, 0x08}, {0x39, 0x7F}, {0x3C, 0x1C},
};

constexpr int kIsrRounds = 10;
// Timer events that pass after the end of a frame before tx_busy falls: scut_tx_done loads the
// count and scut_isr runs it down.
constexpr uint8_t kGuard = 10;

// The trace record the post function writes next.
struct Trace {
    // Points at the frame and does not copy it. There is a single slot, so a newer frame replaces
    // a record that scut_trace_post has not taken yet.
    const uint8_t* record;
    uint16_t type;
    uint16_t length;
};
Trace pendingTrace{};
// A copy of the sent frame behind a two-byte length word, the same layout as the receive buffers,
// so both directions are traced alike.
uint8_t txTraceRec[2 + kScoutFrameMax];

// hdlc_chk's log: the last logged result (-1: none yet) and the unchanged calls since.
int chkLast = -1;
uint32_t chkSame = 0;

bool scoutMapped(const PassiveHw* hw) {
    return hw->memory_window && hw->card_class == 14 && hw->bus_type == kPassiveBusPci;
}

void requestTimer(ScoutDriver& d, int16_t ticks) {
    // The interrupt routine calls this too, so the wish is only noted here. The changed generation
    // makes scut_service start the timer, or stop it when ticks is negative; of two requests
    // between service passes the later one counts.
    d.timer_ticks = ticks;
    d.timer_gen = uint8_t(d.timer_gen + 1);
}

// ---- receive -----------------------------------------------------------------------------

void scut_rx_end(ScoutDriver& d) {
    // The chip's byte count includes a status byte. A count of 41 means 40 data bytes;
    // scut_rx_block has already taken 32 of them, so left is 8 and the frame ends with rx_count at
    // 40.
    uint8_t st = scut_rd(&d, R_RSTA);
    if (st & 0x10) d.errors |= kScoutErrRfo;
    uint16_t length = uint16_t(scut_rd(&d, R_RBCL) + 256 * (st & 0x0F));
    if (length) --length; // the status byte stays in the FIFO
    uint8_t st2 = scut_rd(&d, R_RSTA2);
    uint16_t left = uint16_t((length - d.rx_count) & 0xFF);
    uint8_t* buf = d.rx[d.rx_write];
    // A frame too long for the buffer is not read out, but the command below is still given and
    // the count still advances, so the length test further down rejects it.
    if (length <= kScoutRxMax && d.rx_count + left <= kScoutRxMax)
        kScoutAccess.read_fifo(d.hw, R_FIFO, buf + 2 + d.rx_count, left);
    scut_wr(&d, R_CMDR, 0x80);
    d.rx_count = uint16_t(d.rx_count + left);
    if ((st2 & 0x20) && length <= kScoutRxMax && d.rx_count <= kScoutRxMax) {
        bch_set_frame_word(buf, d.rx_count);
        // The buffers swap only when no earlier frame waits for pickup. Otherwise rx_write stays
        // where it is, the next frame overwrites this one, and the waiting frame is left
        // untouched.
        if (!d.rx_pending) {
            d.rx_pending = 1;
            d.rx_write ^= 1;
        }
    }
    d.rx_count = 0;
}

void scut_rx_block(ScoutDriver& d) {
    // When the buffer is full the block is skipped, yet rx_count grows all the same: that is how
    // scut_rx_end recognizes the frame as too long.
    if (d.rx_count + 32 <= kScoutRxMax) kScoutAccess.read_fifo(d.hw, R_FIFO, d.rx[d.rx_write] + 2 + d.rx_count, 32);
    d.rx_count = uint16_t(d.rx_count + 32);
    scut_wr(&d, R_CMDR, 0x80);
}

// ---- transmit ----------------------------------------------------------------------------

void scut_tx_done(ScoutDriver& d) {
    // The guard is counted in timer events, so the timer has to run; tx_busy stays set until the
    // count is through.
    scut_timer_kick(&d);
    d.tx_guard = kGuard;
}

// The transmitter was reset under a frame still being written: the frame
// is given up, so that the transmit-ready interrupt that follows does not
// send its rest as a frame of its own; the guard then frees the transmitter.
void scut_tx_give_up(ScoutDriver& d) {
    d.tx_pos = d.tx_len;
}

void scut_tx_next(ScoutDriver& d) {
    // Reached with everything written, this is the transmit-ready after the last block. A frame of
    // 70 bytes goes out as 32, 32 and 6; only the last block gets command 0x0A, which ends the
    // frame.
    if (d.tx_pos >= d.tx_len) {
        scut_tx_done(d);
        return;
    }
    uint16_t n = uint16_t(d.tx_len - d.tx_pos);
    if (n > 32) n = 32;
    kScoutAccess.write_fifo(d.hw, R_FIFO, d.tx + d.tx_pos, n);
    d.tx_pos = uint16_t(d.tx_pos + n);
    scut_wr(&d, R_CMDR, d.tx_pos >= d.tx_len ? 0x0A : 0x08);
}

// ---- layer 1 ------------------------------------------------------------------------------

void scut_l1_ind(ScoutDriver& d) {
    uint8_t v = scut_rd(&d, R_L1);
    // Without bit 0x08 there is nothing new to serve. A value of 0xC8 passes and yields code 12
    // from the upper four bits.
    if (!(v & 0x08)) return;
    uint8_t code = uint8_t(v >> 4);
    dbgMaintEntry("L1(ind=0x%x) ", unsigned(code));
    switch (code) {
    case 0:
        requestTimer(d, 40);
        d.activation_requested = 0;
        break;
    case 1:
        if (d.variant != 3) scut_wr(&d, R_L1, 0x01);
        d.l1_state = 0;
        d.trace_code = 3;
        break;
    case 4:
        // While an activation is pending its own supervision of 400 ticks goes on; the shorter one
        // of 40 is for a loss outside an activation.
        if (!d.activation_pending) {
            requestTimer(d, 40);
            d.activation_requested = 0;
        }
        // Only a line that had reached state 6 or 7 can fall to 8; from other states the code
        // leaves the state alone.
        if (d.l1_state == 6 || d.l1_state == 7) {
            d.l1_state = 8;
            d.trace_code = 1;
        }
        break;
    case 8:
        d.l1_state = 6;
        d.trace_code = 2;
        break;
    case 12:
    case 13:
        scut_wr(&d, R_L1, 0x81);
        scut_wr(&d, R_CMDR, 0x01);
        scut_tx_give_up(d);
        // Negative ticks stop the supervision timer at the next service pass.
        requestTimer(d, -1);
        // The activation request is answered: leaving it pending would keep
        // a later loss of framing unsupervised and report a later
        // deactivation as a failed activation.
        d.activation_pending = 0;
        d.l1_state = 7;
        d.trace_code = 4;
        break;
    default:
        break;
    }
    // The LED follows entry into and exit from state 7, so a move such as 6 to 8 does not touch
    // it. Comparing with l1_previous keeps repeated indications from publishing the same state
    // again.
    if (d.l1_state != d.l1_previous) {
        dbgMaintEntry("L1(state%d->%d) ", int(d.l1_previous), int(d.l1_state));
        if (d.l1_state == 7)
            SetL1Led(nullptr, 1);
        else if (d.l1_previous == 7)
            SetL1Led(nullptr, 0);
        d.l1_previous = d.l1_state;
        d.mgmt_value = uint8_t(d.l1_state + 1);
    }
}

void Timeout_sync(void*) {
    // Runs through SyncWithInterrupt, since it rewrites state that scut_isr also changes.
    ScoutDriver& d = drv;
    dbgMaintEntry("Timeout_sync(%d) ", int(d.activation_pending));
    scut_wr(&d, R_L1, 0x01);
    scut_wr(&d, R_CMDR, 0x01);
    if (d.activation_pending) {
        d.activation_failed = 1;
        d.activation_pending = 0;
    }
    // With both at 0 the next transmit-ready interrupt finds nothing left to write and ends in
    // scut_tx_done.
    d.tx_pos = d.tx_len = 0;
    // The timer has run out; a handle left here would make hdlc_chk go on reporting 2, a running
    // supervision.
    d.l1_timer = 0;
    // The state left is remembered as an indication's would be: the next
    // activation is a change again (LED on, the management value "Activated").
    if (d.l1_previous == 7) SetL1Led(nullptr, 0);
    d.l1_previous = 0;
    d.l1_state = 0;
    d.mgmt_value = 1;
    d.trace_code = 3;
}

void l1Expired(uint64_t) {
    SyncWithInterrupt(nullptr, Timeout_sync, nullptr);
}

// ---- D-channel operations ------------------------------------------------------------------

void scut_d_tx_room(ProviderChannel* pc) {
    ScoutDriver& d = drv;
    // Read, this register gives status, while writes to it are commands. Room needs both the
    // chip's ready bit and a finished guard, because tx_busy outlasts the last block.
    if ((scut_rd(&d, R_CMDR) & 0x40) && !d.tx_busy) {
        pc->result = 1;
        pc->pending = 0;
    } else {
        pc->result = 0;
    }
}

void scut_d_transmit(ProviderChannel* pc) {
    ScoutDriver& d = drv;
    // A frame dropped here lets its message go, as a sent one does: layer 2
    // would otherwise take it as still held by the channel.
    if (d.l1_state != 7) return isac_d_drop(pc);
    // The frame may come in two parts: a header with its length word in front, and a message
    // appended behind it. Either may be absent and then counts as 0 bytes.
    const uint8_t* h = pc->frame;
    uint16_t hl = h ? bch_frame_word(h) : 0;
    uint16_t cl = pc->cont ? msg_length(pc->cont) : 0;
    // The whole frame must fit the transmit buffer: a longer one is dropped
    // before anything is copied.
    if (uint32_t(hl) + cl > kScoutFrameMax) {
        bchan_count_tx_error(pc, bch_counters.d);
        return isac_d_drop(pc);
    }
    if (hl) std::memcpy(d.tx, h + 2, hl);
    if (pc->cont) {
        msg_set_code(pc->cont, 0);
        msg_read(pc->cont, d.tx + hl, cl, nullptr);
    }
    d.tx_len = uint16_t(hl + cl);
    bch_set_frame_word(txTraceRec, d.tx_len);
    std::memcpy(txTraceRec + 2, d.tx, d.tx_len);
    pendingTrace = Trace{txTraceRec, 3, uint16_t(d.tx_len + 2)};
    d.tx_pos = 0;
    if (!d.tx_busy) {
        d.tx_busy = 1;
        scut_tx_next(d);
    }
}

void scut_d_receive(ProviderChannel* pc) {
    ScoutDriver& d = drv;
    // The trace points into the receive buffer itself; the two extra bytes are the length word in
    // front of the data.
    if (uint8_t* buf = d_rx_hand_over(pc, d.rx[0], d.rx[1], d.rx_read, d.rx_pending))
        pendingTrace = Trace{buf, 4, uint16_t(bch_frame_word(buf) + 2)};
}

void hdlc_ar(ProviderChannel*) {
    ScoutDriver& d = drv;
    // Does nothing unless the line is fully down, so a repeated request neither restarts the 400
    // ticks nor sends the command twice.
    if (d.activation_pending || d.l1_state != 0) return;
    requestTimer(d, 400);
    d.activation_requested = 1;
    d.activation_pending = 1;
    d.trace_code = 5;
    dbgMaintEntry("hdlc_ar() ");
    scut_wr(&d, R_L1, 0x81);
}

void hdlc_chk(ProviderChannel* pc) {
    ScoutDriver& d = drv;
    if (d.l1_state == 7 && (scut_rd(&d, R_STAT34) & 0x08)) scut_wr(&d, R_L1, 0x81);
    // 1 means layer 1 has left state 0, 2 that it is down with the timer still running, 0 idle.
    // Bit 4 is added once after a failed activation: right after Timeout_sync the result is 4, on
    // the next call 0.
    uint16_t r = d.l1_state ? 1 : d.l1_timer ? 2 : 0;
    if (d.activation_failed) {
        r |= 4;
        d.activation_failed = 0;
        d.activation_pending = 0;
    }
    // Logs changes only, with the count of repeats before them. After start-up the results 0, 0,
    // 0, 1 give two entries: (0x0,0x0) and (0x2,0x1).
    if (chkLast != int(r)) {
        dbgMaintEntry("hdlc_chk(0x%x,0x%x) ", unsigned(chkSame), unsigned(r));
        chkLast = r;
        chkSame = 0;
    } else {
        ++chkSame;
    }
    pc->result = r;
}

void scut_d_flush(ProviderChannel*) {
    scut_wr(&drv, R_CMDR, 0x01);
    scut_tx_give_up(drv);
}

void scut_d_ctrl(ProviderChannel* pc) {
    ScoutDriver& d = drv;
    const uint8_t* c = pc->frame;
    if (!c || c[0] < 2) return; // the block's length byte covers channel and request
    uint8_t ch = c[1], req = c[2];
    if (ch != 1 && ch != 2) return;
    // Each channel owns two bits of R_LOOPSEL. Together they make 0x1E, the value scut_hw_init
    // writes to loop both, and switching one channel leaves the other's bits as they are.
    uint8_t bits = ch == 1 ? 0x0A : 0x14;
    uint8_t loopReg = ch == 1 ? R_LOOP1 : R_LOOP2;
    switch (req) {
    case 1:
    case 2:
        // Requests 1 and 2 both select the loop and differ in bit 0x80 of the loop register:
        // channel 2 gets 0x81 for request 1 and 0x01 for request 2.
        scut_wr(&d, loopReg, uint8_t((req == 1 ? 0x80 : 0x00) | (ch == 2 ? 0x01 : 0x00)));
        scut_wr(&d, R_LOOPSEL, uint8_t(scut_rd(&d, R_LOOPSEL) | bits));
        break;
    case 0:
    case 3:
        scut_wr(&d, R_LOOPSEL, uint8_t(scut_rd(&d, R_LOOPSEL) & ~bits));
        break;
    default:
        break;
    }
}

void scut_d_status(ProviderChannel* pc) {
    pc->result = drv.l1_state;
}

void scut_trace_post() {
    if (!pendingTrace.record) return;
    // The slot is emptied before the trace call, so one record is not posted twice.
    Trace t = pendingTrace;
    pendingTrace = Trace{};
    l2_trace(t.record, t.type, t.length);
}

// The entries are positional and must keep the order of the fields in ChannelOps.
const ChannelOps kDOps = {
    nullptr, nullptr, nullptr, nullptr, scut_d_tx_room, scut_d_transmit, stub_nop<ProviderChannel*>, scut_d_receive, hdlc_ar,
    hdlc_chk, scut_d_flush, scut_d_ctrl, scut_d_status,
};

void serviceActivate(void* ctx) {
    // A service pass from here applies the timer request that hdlc_ar has noted, without waiting
    // for the periodic one.
    scut_service(static_cast<ScoutDriver*>(ctx));
}

void scut_hw_init(void*) {
    ScoutDriver& d = drv;
    scut_wr(&d, R_FIFO, 0x3E);
    scut_wr(&d, 0x01, 0x02);
    d.l1_state = 0;
    // The chip's FIFOs start empty: so do the driver's transmitter (no
    // transmit-ready interrupt will end a frame it was writing) and the
    // frame being received.
    d.tx_busy = d.tx_guard = 0;
    d.tx_pos = d.tx_len = 0;
    d.rx_count = 0;
    for (const auto& p : kStartup) scut_wr(&d, p[0], p[1]);
    scut_wr(&d, R_L1, 0x11);
    requestTimer(d, -1);
    d.trace_code = d.trace_done = 0;
    // Value and published value are made equal, so the service routine reports nothing until a
    // state change sets mgmt_value.
    d.mgmt_value = d.mgmt_published = 0;
    scut_wr(&d, R_CMDR, 0x41);
    // Has to come after the table, which clears R_LOOPSEL.
    if (stack_config.loopback) {
        scut_wr(&d, R_LOOP1, 0x80);
        scut_wr(&d, R_LOOP2, 0x81);
        scut_wr(&d, R_LOOPSEL, 0x1E);
        dbgMaintEntry("Loopback activated ");
    }
    // 256 is a request to scut_service, which arms the codec start-up in its next pass.
    if (d.variant == 2 || d.variant == 3) d.codec_step = 256;
}

bool scut_assign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback cb, void* ctx1, void* ctx2) {
    ScoutDriver& d = drv;
    if (kind == kBchKindD) {
        pc->ops = &kDOps;
        pc->post = scut_trace_post;
        pc->on_activate = serviceActivate;
        pc->chan = &d;
        pc->hw = d.hw;
        d.d_pc = pc;
        return true;
    }
    // Kinds 32 to 35 belong to the codec part of the chip. Other kinds are refused, B-channel
    // kinds included.
    if (kind >= 32 && kind <= 35) return scut_codec_assign(&d, pc, kind, cb, ctx1, ctx2);
    return false;
}

constexpr const char* kErrorTexts[6] = {
    "SCOUT RFO-ERROR!",
    "SCOUT XMR-ERROR!",
    "SCOUT XDU-ERROR!",
    "SCOUT MON: WATCHDOG CAUGHT MONITOR HANDLER WHILE SLEEPING!",
    "scut_drv:hdl_cqueue_read: DSP busy stall!",
    "scut: hdl_mqueue_read(timeout: mon not ready)",
};

// ---- register access ---------------------------------------------------------------------

uint8_t scoutRead(PassiveHw* hw, uint8_t reg) {
    // In the memory window each register takes four bytes: R_MAIN, 0x3C, lies at offset 0xF0.
    // Through the ports an access takes two steps, and another access between them would move the
    // index, so the pair must not be interrupted.
    if (scoutMapped(hw)) return READ_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4);
    WRITE_PORT_UCHAR(uintptr_t(hw->index_port), reg);
    return READ_PORT_UCHAR(uintptr_t(hw->data_port));
}

void scoutWrite(PassiveHw* hw, uint8_t reg, uint8_t value) {
    if (scoutMapped(hw)) {
        WRITE_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4, value);
        return;
    }
    WRITE_PORT_UCHAR(uintptr_t(hw->index_port), reg);
    WRITE_PORT_UCHAR(uintptr_t(hw->data_port), value);
}

void scoutReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count) {
    // The register number stays the same for every byte; the chip steps through its FIFO by
    // itself.
    for (uint32_t i = 0; i < count; ++i) buffer[i] = scoutRead(hw, reg);
}

void scoutWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) scoutWrite(hw, reg, buffer[i]);
}

} // namespace

const ChipAccess kScoutAccess = {scoutRead, scoutWrite, scoutReadFifo, scoutWriteFifo};

uint8_t ReadAuxReg(PassiveHw* hw, uint8_t reg) {
    // Wider than scoutMapped: card type 64 also uses the window here. The auxiliary registers
    // start at 0xA00, four bytes apart, so register 0x10 is at 0xA40. The adapter pointer may be
    // null and is tested first.
    bool mapped = hw->memory_window && hw->bus_type == kPassiveBusPci &&
                  (hw->card_class == 14 || (hw->adapter && hw->adapter->card_type == 64));
    if (mapped) return READ_REGISTER_UCHAR(hw->memory_window + 0xA00 + uint32_t(reg) * 4);
    WRITE_PORT_UCHAR(uintptr_t(hw->index_port), reg);
    return READ_PORT_UCHAR(uintptr_t(hw->data_port));
}

void WriteAuxReg(PassiveHw* hw, uint8_t reg, uint8_t value) {
    bool mapped = hw->memory_window && hw->bus_type == kPassiveBusPci &&
                  (hw->card_class == 14 || (hw->adapter && hw->adapter->card_type == 64));
    if (mapped) {
        WRITE_REGISTER_UCHAR(hw->memory_window + 0xA00 + uint32_t(reg) * 4, value);
        return;
    }
    WRITE_PORT_UCHAR(uintptr_t(hw->index_port), reg);
    WRITE_PORT_UCHAR(uintptr_t(hw->data_port), value);
}

uint8_t scut_rd(ScoutDriver* d, uint8_t reg) {
    return kScoutAccess.read(d->hw, reg);
}

void scut_wr(ScoutDriver* d, uint8_t reg, uint8_t value) {
    kScoutAccess.write(d->hw, reg, value);
}

void scut_timer_kick(ScoutDriver* d) {
    uint8_t mask = scut_rd(d, R_TMASK);
    if (!(mask & 0x04)) return; // the timer already runs
    // The timer is set up before its event is unmasked. The cleared mask bit also serves as the
    // running mark that makes further kicks return early.
    scut_wr(d, R_TIMER, 0x08);
    scut_wr(d, R_TCTL, uint8_t((scut_rd(d, R_TCTL) | 0x08) & ~0x02));
    scut_wr(d, R_TMASK, uint8_t(mask & ~0x04));
}

ScoutDriver* scut_init(PassiveHw* hw, uint32_t cardType) {
    // An unknown card type returns null before the shared record is touched.
    uint8_t variant;
    switch (cardType) {
    case 45:
    case 46:
        variant = 1;
        break;
    case 47:
    case 48:
        variant = 2;
        break;
    case 65:
        variant = 3;
        break;
    default:
        return nullptr;
    }
    // Clears what an earlier start left behind; the trace slot and the log state are separate
    // variables and need their own reset.
    std::memset(&drv, 0, sizeof drv);
    pendingTrace = Trace{};
    chkLast = -1;
    chkSame = 0;
    ScoutDriver& d = drv;
    d.hw = hw;
    d.variant = variant;
    d.second_device = variant == 1 ? 1 : variant == 3 ? 2 : 0;
    mif_codec_register(1, 1, 1, variant == 2 ? 4 : 3, variant == 2 ? 2 : 3);
    scut_codec_preset(&d);
    mif_codec_switch_status(1, 1, "Off");
    for (uint16_t dev = 1; dev <= 3; ++dev) mif_codec_device_status(1, 1, "Unplugged", dev);
    BRegisterProvider(0, scut_hw_init, scut_assign, &d);
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x06;
    if (variant != 2) stack_profile[PROFILE_PRIV_OPTIONS] |= 0x01;
    return &d;
}

void scut_isr(ScoutDriver* p) {
    ScoutDriver& d = *p;
    // The chip may keep raising sources while they are served: ten rounds at
    // most; what is left interrupts again.
    for (int round = 0; round < kIsrRounds; ++round) {
        // Read anew in each round, so sources that came up while others were served are seen
        // without another interrupt.
        uint8_t main = scut_rd(&d, R_MAIN);
        if (!main) break;
        if (main & 0x01) {
            uint8_t ista = scut_rd(&d, R_ISTA);
            if (ista & 0x80) scut_rx_end(d);
            if (ista & 0x40) scut_rx_block(d);
            // An underrun or a repeat request: the chip aborted the frame
            // being sent. Its rest is given up before the transmit-ready
            // status that comes with it (the FIFO ran dry waiting for the
            // next block) is served, which would write it as a frame of its
            // own.
            if (ista & 0x0C) scut_tx_give_up(d);
            if (ista & 0x10) {
                if (d.tx_pos >= d.tx_len)
                    scut_tx_done(d);
                else
                    scut_tx_next(d);
            }
            if (ista & 0x20) {
                // The overflow is handled after the receive steps: what they gathered in this
                // round is part of a damaged frame, so the count goes back to 0.
                d.errors |= kScoutErrRfo;
                d.rx_count = 0;
            }
            if (ista & 0x08) {
                d.errors |= kScoutErrXmr;
                d.tx_busy = 0;
            }
            if (ista & 0x04) {
                d.errors |= kScoutErrXdu;
                d.tx_busy = 0;
            }
        }
        if ((main & 0x40) && (scut_rd(&d, R_EVENT) & 0x04)) {
            // The event is acknowledged before the work, so that one arriving meanwhile is not
            // wiped out with it.
            scut_wr(&d, R_EVENT, 0x04);
            bool need = hdl_mqueue_read(&d);
            // The call stands left of the || so that it is made even when need is already true;
            // the same goes for the watchdog below.
            need = hdl_cqueue_read(&d) || need;
            need = scut_mon_watchdog(&d) || need;
            if (d.tx_guard) {
                // The tenth event after scut_tx_done releases the transmitter; until then the
                // guard keeps the timer wanted.
                if (--d.tx_guard == 0)
                    d.tx_busy = 0;
                else
                    need = true;
            }
            // Nobody needs the timer now. Setting the mask bit also lets the next scut_timer_kick
            // start it again.
            if (!need) scut_wr(&d, R_TMASK, uint8_t(scut_rd(&d, R_TMASK) | 0x04));
        }
        if (main & 0x02) scut_mon_status(&d);
        if (main & 0x20) scut_l1_ind(d);
    }
}

void scut_service(ScoutDriver* p) {
    ScoutDriver& d = *p;
    if (d.codec_step == 256) {
        // Moved on before the call, so the arming happens once per request.
        d.codec_step = 255;
        scut_codec_startup_arm(&d);
    }
    // Timers are started and stopped here, not in the interrupt routine, which only leaves a new
    // generation behind.
    if (d.timer_gen != d.timer_applied) {
        d.timer_applied = d.timer_gen;
        if (d.timer_ticks < 0)
            stimer_stop(&d.l1_timer);
        else
            stimer_start_task(&d.l1_timer, uint16_t(d.timer_ticks), 0, nullptr, nullptr, l1Expired);
    }
    if (d.errors) {
        uint16_t e = d.errors;
        d.errors = 0;
        // Bit i of the error word selects text i, so the table order must match the kScoutErr
        // bits. Repeats of one error between two passes print once.
        for (int i = 0; i < 6; ++i)
            if (e & (1u << i)) dbgMaintEntry("%s", kErrorTexts[i]);
    }
    if (d.trace_code != d.trace_done) {
        d.trace_done = d.trace_code;
        // Codes are kept one above the recorded value so that 0 can mean none: trace_code 4,
        // activation, is traced as 3.
        uint8_t rec[4] = {uint8_t(d.trace_code - 1), 0, 0, 0};
        l2_trace(rec, 20, 4);
    }
    if (d.mgmt_value != d.mgmt_published) {
        d.mgmt_published = d.mgmt_value;
        // Takes off the one that was added when the state was stored: state 7 is kept as 8 and
        // reported as 7.
        mif_l1_state(uint8_t(d.mgmt_value - 1));
    }
    scut_hook_poll(&d);
}

void scut_irq_off(ScoutDriver* d) {
    // All ones go to the register where start-up writes 0x1C, a value that leaves the four bits
    // tested in scut_isr at zero.
    scut_wr(d, R_MAIN, 0xFF);
    scut_rd(d, R_MAIN);
    scut_wr(d, R_OFF, 0x3F);
}

void scut_irq_test(ScoutDriver* d) {
    // If the timer already runs, its events supply the interrupt and nothing has to be started.
    if (scut_rd(d, R_TMASK) & 0x04) scut_timer_kick(d);
}

void scut_isr_entry(void* d) {
    scut_isr(static_cast<ScoutDriver*>(d));
}

void scut_service_entry(void* d) {
    scut_service(static_cast<ScoutDriver*>(d));
}
