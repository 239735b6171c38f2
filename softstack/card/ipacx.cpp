// IPACX chip driver: S/T layer 1 on the terminal side through C/I channel 0
// (held or free), the D channel in 32-byte FIFO blocks with the receive
// status byte left in the FIFO, and the two B-channel controllers in HDLC or
// transparent mode (one or both time slots), with the supervision timer and
// the trace and management values applied from the 20 ms tick.
#include "softstack/card/ipacx.h"

#include "l3/l3.h"
#include "softstack/card/card.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"
#include "sys/base/dbg.h"

#include <algorithm>
#include <cstdio>

namespace {

// Registers (IPACX addresses).
constexpr uint8_t R_FIFO_D = 0x00, R_ISTA_D = 0x20, R_CMDR_D = 0x21, R_MODE_D = 0x22, R_RBCL_D = 0x26,
                  R_RBCH_D = 0x27, R_RSTA_D = 0x28, R_CIR0 = 0x2E, R_ISTA = 0x60, R_AUXI = 0x61;
// B-channel registers, from the channel's base.
constexpr uint8_t B_ISTA = 0, B_CMDR = 1, B_MODE = 2, B_EXM = 3, B_RBCL = 6, B_RSTA = 7, B_FIFO = 10;

constexpr uint8_t I_RME = 0x80, I_RPF = 0x40, I_RFO = 0x20, I_XPR = 0x10, I_XMR = 0x08, I_XDU = 0x04;

constexpr uint8_t kHeld = 0x80; // bit of L1HuntGroupConf while layer 1 is held

IpacxDriver drv;

uint8_t rd(uint8_t r) {
    return IpacRead(drv.d.hw, r);
}
void wr(uint8_t r, uint8_t v) {
    IpacWrite(drv.d.hw, r, v);
}
uint8_t rdB(const HscxChannel& c, uint8_t r) {
    return rd(uint8_t(c.base + r));
}
void wrB(const HscxChannel& c, uint8_t r, uint8_t v) {
    wr(uint8_t(c.base + r), v);
}

bool held() {
    return (stack_config.l1_hunt_group_conf & kHeld) != 0;
}

void hold() {
    stack_config.l1_hunt_group_conf = uint8_t(stack_config.l1_hunt_group_conf | kHeld);
    wr(0x30, uint8_t(rd(0x30) | 0x08));
    wr(0x34, uint8_t(rd(0x34) & 0x1F));
}

void setMasks() {
    wr(R_ISTA_D, 0x03);
    wr(0x59, 0xFF);
    wr(R_AUXI, 0xFE);
    wr(0x39, 0xFF);
    for (IpacxBChannel& b : drv.b) wrB(b.chan, B_ISTA, drv.b_served ? 0x0B : 0xFF);
    wr(R_ISTA, drv.b_served ? 0x26 : 0xE6);
}

// ---- layer 1 ------------------------------------------------------------------------------

void requestTimer(uint16_t ticks) {
    drv.d.timer_ticks = ticks;
    ++drv.d.timer_gen;
}

// A new layer-1 state: the LED follows state 7, the management value the
// state.
void enterState(uint8_t state) {
    IsacDChannel& d = drv.d;
    uint8_t old = d.l1_state;
    if (old == state) return;
    d.l1_state = state;
    if (state == 7)
        SetL1Led(nullptr, 1);
    else if (old == 7)
        SetL1Led(nullptr, 0);
    drv.prev_state = old;
    d.mgmt_value = uint8_t(state + 1);
}

void l1Indication() {
    IsacDChannel& d = drv.d;
    uint8_t cir = rd(R_CIR0);
    if (!(cir & 0x08)) return;
    switch (cir >> 4) {
    case 0:
    case 5:
        if (d.l1_state) requestTimer(40);
        break;
    case 1:
        enterState(0);
        d.trace_code = 3;
        if (!held()) wr(R_CIR0, 0x0F);
        break;
    case 4:
        if (!d.activation_requested) requestTimer(40);
        if (d.l1_state == 6 || d.l1_state == 7) enterState(8);
        break;
    case 8:
        enterState(6);
        break;
    case 12:
    case 13:
        wr(R_CIR0, 0x8F);
        isac_d_give_up(d);
        wr(R_CMDR_D, 0x01);
        requestTimer(0xFFFF);
        enterState(7);
        d.trace_code = 4;
        break;
    default:
        break;
    }
}

void timeoutSync(void*) {
    IsacDChannel& d = drv.d;
    wr(R_CIR0, 0x0F);
    wr(R_CMDR_D, 0x01);
    if (d.activation_requested) {
        d.status_changed = 1;
        d.activation_requested = 0;
    }
    d.tx_len = d.tx_pos = 0;
    d.tx_busy = 0;
    d.l1_timer = 0;
    enterState(0);
    d.mgmt_value = 1;
    d.trace_code = 3;
    SetL1Led(nullptr, 0);
}

void l1Expired(uint64_t) {
    SyncWithInterrupt(nullptr, timeoutSync, nullptr);
}

// ---- D channel ---------------------------------------------------------------------------

// The D channel's FIFO, command and count registers; XME alone ends a frame.
const IsacDRegs kIpacxD = {&kIpacAccess, R_FIFO_D, R_CMDR_D, R_RBCL_D, R_RBCH_D, R_RSTA_D, R_CIR0, 0, 0, 0, 0x02};

void dWriteBlock(IsacDChannel& d) {
    isac_d_write_block(d, kIpacxD);
}

// Receive message end: the byte count includes the status byte, which stays
// in the FIFO.
void dRxEnd(IsacDChannel& d) {
    uint8_t rbch = rd(R_RBCH_D);
    uint8_t rbcl = rd(R_RBCL_D);
    uint8_t rsta = rd(R_RSTA_D);
    uint8_t count = (rbch & 0x0F) || rbcl ? uint8_t(rbcl - 1) : rbcl;
    uint8_t left = uint8_t(count - uint8_t(d.rx_count & 0xFF));
    uint8_t* buf = d.rx[d.rx_write];
    uint32_t total = uint32_t(d.rx_count) + left;
    if (total <= kIsacRxMax) IpacReadFifo(d.hw, R_FIFO_D, buf + 2 + d.rx_count, left);
    wr(R_CMDR_D, 0x80);
    if ((rsta & 0xF0) == 0xA0 && total <= kIsacRxMax && total) {
        buf[0] = uint8_t(total);
        buf[1] = uint8_t(total >> 8);
        if (!d.rx_pending) {
            d.rx_pending = 1;
            d.rx_write ^= 1;
        }
    } else {
        bchan_count_rx_error(d.pc, bch_counters.d);
    }
    d.rx_count = 0;
}

void dIsr(IsacDChannel& d) {
    uint8_t ista = rd(R_ISTA_D);
    if (ista & I_XPR) isac_d_xpr(d, kIpacxD);
    if (ista & I_RPF) isac_d_rx_block(d, kIpacxD);
    if (ista & I_RME) dRxEnd(d);
    if (ista & I_RFO) {
        wr(R_CMDR_D, 0x40);
        d.rx_count = 0;
    }
    if (ista & I_XDU) bchan_count_tx_error(d.pc, bch_counters.d);
    if (ista & I_XMR) bchan_count_rx_error(d.pc, bch_counters.d);
}

void dTxRoom(ProviderChannel* pc) {
    isac_d_tx_room(pc, kIpacxD);
}

void dTransmit(ProviderChannel* pc) {
    IsacDChannel& d = drv.d;
    if (d.l1_state != 7) return isac_d_drop(pc);
    if (isac_d_stage(d, pc)) dWriteBlock(d);
}

void dActivate(ProviderChannel*) {
    IsacDChannel& d = drv.d;
    if (held()) {
        d.status_changed = 1;
        return;
    }
    if (d.activation_requested || d.l1_state) return;
    requestTimer(400);
    d.trace_code = 5;
    d.activation_requested = 1;
    wr(R_CIR0, 0x8F);
}

void dCheck(ProviderChannel* pc) {
    IsacDChannel& d = drv.d;
    uint16_t r = d.l1_state ? 1 : d.l1_timer ? 2 : 0;
    if (d.status_changed) {
        r |= 4;
        d.status_changed = 0;
        d.activation_requested = 0;
    }
    pc->result = r;
}

void dFlush(ProviderChannel*) {
    isac_d_give_up(drv.d);
    wr(R_CMDR_D, 0x01);
}

// Control block: length, B channel (1 or 2), request. Loops on B1 and B2
// (0 to 3), hold (6) and release (7) of layer 1.
void dCtrl(ProviderChannel* pc) {
    IsacDChannel& d = drv.d;
    pc->result = 255;
    const uint8_t* c = pc->frame;
    if (!c) return;
    uint8_t ch = c[1], req = c[2];
    bool b1 = ch == 1, b2 = ch == 2;
    if (b1 || b2) {
        uint8_t bit = b1 ? 0x08 : 0x10;
        if (req == 3) wr(0x50, uint8_t(rd(0x50) | bit));
        if (req == 2) wr(0x50, uint8_t(rd(0x50) & ~bit));
        if (req == 0 || req == 3) wr(0x4E, uint8_t(rd(0x4E) & (b1 ? 0xF5 : 0xEB)));
        if (req == 1 || req == 2) {
            uint8_t value = req == 1 ? 0x80 : 0x00;
            if (b1) {
                wr(0x44, value);
                wr(0x4E, uint8_t(rd(0x4E) | 0x0A));
            } else {
                wr(0x45, uint8_t(value | 0x01));
                wr(0x4E, uint8_t(rd(0x4E) | 0x14));
            }
        }
    }
    if (req == 6 && !held()) {
        enterState(0);
        d.trace_code = 3;
        d.mgmt_value = 1;
        SetL1Led(nullptr, 0);
        hold();
    }
    if (req == 7 && held()) {
        stack_config.l1_hunt_group_conf = uint8_t(stack_config.l1_hunt_group_conf & ~kHeld);
        wr(0x30, uint8_t(rd(0x30) & 0xF7));
        wr(R_CIR0, 0x0F);
    }
}

const ChannelOps kDOps = {
    nullptr, nullptr, nullptr, nullptr, dTxRoom, dTransmit, stub_nop<ProviderChannel*>, ipac_d_receive, dActivate,
    dCheck,  dFlush,  dCtrl,   isac_d_status,
};

void dPost() {
    ipac_d_trace_post();
}

void dHwInit(void*) {
    IsacDChannel& d = drv.d;
    static constexpr uint8_t kStartup[][2] = {{0x55, 0x80}, {0x23, 0x00}, {0x30, 0x00}, {0x32, 0x40},
                                              {0x3F, 0xFF}, {0x3E, 0x40}, {0x3C, 0x80}, {0x3D, 0x01},
                                              {0x53, 0xA0}, {0x54, 0x00}, {0x63, 0x00}, {0x50, 0xF8}};
    wr(R_ISTA, 0xFF);
    SetL1Led(nullptr, 0);
    requestTimer(0xFFFF);
    d.l1_state = 0;
    // The transmitter and receiver resets below empty the chip's FIFOs: a
    // frame half written or half received is gone with them.
    isac_d_hw_reset(d);
    d.trace_code = d.trace_done = 0;
    d.mgmt_value = d.mgmt_published = 0;
    // The soft V.110 framer's sends and receives leave their records unposted.
    ipac_clear_trace_pointers();
    DBG_L("Initialize IPACX in %s mode", "TE");
    wr(0x3A, 0x00);
    wr(R_MODE_D, 0xCB);
    if (drv.b_served) {
        wr(0x57, 0x53);
    } else {
        wr(0x57, 0x58);
        wr(0x51, 0x00);
        wr(0x52, 0x00);
    }
    for (auto& r : kStartup) wr(r[0], r[1]);
    if (stack_config.l1_hunt_group_conf & 0x01)
        hold();
    else
        wr(R_CIR0, 0x0F);
    wr(R_CMDR_D, 0x41);
    if (stack_config.loopback) {
        wr(0x44, 0x80);
        wr(0x45, 0x81);
        wr(0x4E, 0x1E);
    }
    setMasks();
}

void serviceActivate(void*) {
    ipacx_service(&drv);
}

bool dAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback, void*, void*) {
    if (kind != kBchKindD) return false;
    pc->ops = &kDOps;
    pc->post = dPost;
    pc->on_activate = serviceActivate;
    pc->chan = &drv.d;
    pc->hw = drv.d.hw;
    drv.d.pc = pc;
    return true;
}

// ---- B channels --------------------------------------------------------------------------

IpacxBChannel& recordOf(HscxChannel& c) {
    return &c == &drv.b[0].chan ? drv.b[0] : drv.b[1];
}
int indexOf(const HscxChannel& c) {
    return &c == &drv.b[0].chan ? 0 : 1;
}
HscxChannel& chanOf(ProviderChannel* pc) {
    return *static_cast<HscxChannel*>(pc->chan);
}

void countNoBuffer(HscxChannel& c) {
    ++recordOf(c).rx_no_buffer;
}

void bTxNext(HscxChannel& c) {
    if (!hscx_tx_block(c, uint8_t(c.base + B_FIFO), 32)) return;
    wrB(c, B_CMDR, (!c.tx_remaining || c.transparent) ? 0x02 : 0x08);
}

// A frame (HDLC) or chunk (transparent) is complete: into the free buffer,
// or counted when the other one is still waiting for layer 2.
void handOver(HscxChannel& c) {
    if (c.rx_ready) countNoBuffer(c);
    hscx_hand_over(c);
}

void bRx(HscxChannel& c, uint16_t n) {
    if (hscx_rx_chunk_ends(c, n)) handOver(c);
    if (!hscx_rx_block(c, uint8_t(c.base + B_FIFO), n)) {
        wrB(c, B_CMDR, 0x40);
        // In HDLC mode the frame starts over; a transparent stream starts a
        // new chunk as well (its count would otherwise stay past the limit).
        c.rx_count = 0;
        return;
    }
    wrB(c, B_CMDR, 0x80);
    c.rx_count = uint16_t(c.rx_count + n);
    if (c.transparent && c.rx_count > c.chunk_limit) handOver(c);
}

void bRxEnd(HscxChannel& c) {
    uint16_t n = rdB(c, B_RBCL) & 0x3F;
    if (!n) n = 64;
    uint8_t rsta = rdB(c, B_RSTA);
    uint16_t before = c.rx_count;
    bRx(c, n);
    if (c.rx_count < before + n) return; // dropped: the receiver was reset
    bool bad = (rsta & 0x10) || (c.last_rx & 0xF0) != 0xA0 || c.rx_count < 2;
    if (bad) {
        bchan_count_rx_error(c.pc, bch_counters.b);
        countNoBuffer(c);
        c.rx_count = 0;
        return;
    }
    c.rx_count = uint16_t(c.rx_count - 1);
    handOver(c);
}

void bIsr(HscxChannel& c) {
    uint8_t ista = rdB(c, B_ISTA);
    if (ista & I_XPR) bTxNext(c);
    if (ista & I_RPF) bRx(c, 64);
    if (ista & I_RME) bRxEnd(c);
    if (ista & I_RFO) {
        ++recordOf(c).rx_overflow;
        bchan_count_rx_error(c.pc, bch_counters.b);
        wrB(c, B_CMDR, 0x40);
        if (!c.transparent) c.rx_count = 0;
    }
    if (ista & I_XDU) hscx_tx_underrun(c);
}

void bRelease(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    IpacxBChannel& b = recordOf(c);
    softdtmf_init(&c.dtmf, bch_ulaw, 16, 0);
    c.assigned = 0;
    DBG_L("Rx overflow : %d/%d", int(b.rx_overflow), int(drv.rx_overflow_total));
    DBG_L("Rx no buffer: %d/%d", int(b.rx_no_buffer), int(drv.rx_no_buffer_total));
    drv.rx_overflow_total += b.rx_overflow;
    drv.rx_no_buffer_total += b.rx_no_buffer;
}

void bSwitchOn(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    uint8_t mode = pc->bchannel;
    int i = indexOf(c);
    c.status = 3;
    hscx_clear_tx(c);
    c.trace_type = uint16_t(mode << 8);
    wrB(c, B_MODE, c.transparent ? 0x88 : 0xC8);
    wrB(c, B_EXM, c.transparent ? 0x00 : 0x01);
    uint8_t ts = uint8_t(0x48 + 2 * i);
    if (c.capacity > 14) {
        wr(ts, 0x80);
        wr(uint8_t(ts + 1), 0x81);
        wr(uint8_t(0x51 + i), 0x98);
    } else {
        wr(ts, uint8_t(0x80 | ((mode - 1) & 0x1F)));
        wr(uint8_t(0x51 + i), 0x88);
    }
    wrB(c, B_CMDR, 0x41);
}

void bSwitchOff(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    c.status = 0;
    hscx_drop_conts(c);
    hscx_clear_tx(c);
    wrB(c, B_EXM, 0x00);
    wrB(c, B_MODE, 0xC0);
    wrB(c, B_CMDR, 0x41);
    // The receiver is reset: a frame cut off here is not continued by the
    // next connection's first frame.
    c.rx_count = 0;
}

void bAbort(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    hscx_drop_conts(c);
    hscx_clear_tx(c);
    wrB(c, B_CMDR, 0x01);
}

void bCtrl(ProviderChannel* pc) {
    DBG_L("hscx_ctrl: unknown request %d", pc->frame ? int(pc->frame[1]) : -1);
    pc->result = 6;
}

void bPost() {
    ipac_b_trace_post();
}

const ChannelOps kBOps = {
    nullptr,      bRelease, bSwitchOn, bSwitchOff, hscx_b_tx_room, ipac_b_transmit, bAbort, ipac_b_receive,
    nullptr,      hscx_b_check, nullptr, bCtrl,     nullptr,
};

void bHwInit(void*) {
    drv.b[0].chan.base = 0x70;
    drv.b[1].chan.base = 0x80;
    for (IpacxBChannel& b : drv.b) {
        HscxChannel& c = b.chan;
        hscx_clear_tx(c);
        c.tx_next = bTxNext;
        c.rx_write = c.rx_read = c.rx_ready = c.rx_count = 0;
        wrB(c, B_MODE, 0xC0);
        wrB(c, B_EXM, 0x30);
        wrB(c, B_CMDR, 0x41);
        softdtmf_init(&c.dtmf, bch_ulaw, 16, 0);
    }
}

bool bAssign(ProviderChannel* pc, uint16_t kind, uint8_t channel, uint16_t maxLength, BIndCallback, void*, void*) {
    if (maxLength > 3000) return false;
    IpacxBChannel* b = !drv.b[1].chan.assigned ? &drv.b[1] : !drv.b[0].chan.assigned ? &drv.b[0] : nullptr;
    if (!b) return false;
    HscxChannel& c = b->chan;
    pc->ops = &kBOps;
    pc->post = bPost;
    pc->chan = &c;
    pc->hw = drv.d.hw;
    // With the tone level limit on, a transparent channel's tone state is
    // the generator's only.
    if (kind == 18 && mif_part68_flag) softdtmf_init(&c.dtmf, bch_ulaw, 16, 1);
    // The V.110 kinds run through the soft framer over a transparent
    // channel; it takes the layer-2 side over.
    if (!softv110_assign(&b->v110, pc, &kind, &channel, &maxLength,
                         static_cast<const uint8_t*>(pc->switch_data)))
        return false;
    uint8_t capacity = 8, transparent = 0, inverted = 0;
    if (kind == 16) {
    } else if (kind == 18) {
        transparent = 1;
    } else if (kind == 20) {
        capacity = 16;
    } else if (kind >= 0xC0 && kind <= 0xCF) {
        transparent = 1;
        inverted = 1;
    } else {
        // 17 (56 kbit/s) is refused.
        b->v110.flags = 0;
        return false;
    }
    b->rx_overflow = b->rx_no_buffer = 0;
    c.capacity = capacity;
    c.transparent = transparent;
    c.inverted = inverted;
    c.chunk_limit = maxLength >= 32 ? uint16_t(maxLength - 32) : 32;
    c.status = 0;
    // A frame the previous user left unread is not handed to this one.
    c.rx_write = c.rx_read = c.rx_ready = c.rx_count = 0;
    c.tx_next = bTxNext;
    c.pc = pc;
    c.assigned = 1;
    return true;
}

} // namespace

IpacxDriver* ipacx_init(PassiveHw* hw, uint32_t cardType) {
    drv = IpacxDriver{};
    drv.d.hw = hw;
    drv.b_served = cardType != 64 && cardType != 69;
    drv.b[0].chan.base = 0x70;
    drv.b[1].chan.base = 0x80;
    for (IpacxBChannel& b : drv.b) {
        hscx_bind(b.chan, hw, &kIpacAccess, 0x41, 16);
        b.chan.tx_next = bTxNext;
    }
    BRegisterProvider(0, dHwInit, dAssign, &drv);
    if (!drv.b_served) return &drv;
    for (IpacxBChannel& b : drv.b)
        for (auto& r : b.chan.rx) {
            void* p = nullptr;
            if (!AllocStackMemory(kHscxRxSize, &p)) return nullptr;
            r = static_cast<uint8_t*>(p);
        }
    for (int i = 0; i < 2; ++i) softv110_init(&drv.b[i].v110, nullptr, uint16_t(i));
    BRegisterProvider(0, bHwInit, bAssign, &drv);
    stack_profile[PROFILE_B1] |= 0x43;
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x08;
    stack_profile[PROFILE_PRIV_OPTIONS] |= 0x28;
    return &drv;
}

void ipacx_isr(IpacxDriver* p) {
    // At most ten rounds: a chip that keeps a source raised does not hold
    // the processor.
    for (int round = 0; round < 10; ++round) {
        uint8_t ista = rd(R_ISTA);
        if (!ista) break;
        // Without B channels on the chip their records have no receive
        // buffers: sources reported for them (a card that reads all ones)
        // are not served.
        if ((ista & 0x80) && p->b_served) bIsr(p->b[0].chan);
        if ((ista & 0x40) && p->b_served) bIsr(p->b[1].chan);
        if (ista & 0x01) dIsr(p->d);
        if (ista & 0x10) l1Indication();
        if ((ista & 0x08) && (rd(R_AUXI) & 0x01)) wr(0x3F, 0xFF);
    }
}

void ipacx_service(IpacxDriver* p) {
    isac_l1_service(p->d, l1Expired);
    if (!p->b_served) return;
    for (IpacxBChannel& b : p->b) softv110_service(&b.v110);
}

void ipacx_stop(IpacxDriver* p) {
    if (!p->d.hw) return;
    wr(R_ISTA, 0xFF);
    wr(0x64, 0xFF);
}

void ipacx_irq_mask(IpacxDriver*) {
    wr(R_ISTA, 0xFF);
}

void ipacx_irq_setup(IpacxDriver*) {
    setMasks();
}

void ipacx_irq_kick(IpacxDriver*) {
    wr(0x3F, 0x7F);
}

void ipacx_isr_entry(void* p) {
    ipacx_isr(static_cast<IpacxDriver*>(p));
}
void ipacx_service_entry(void* p) {
    ipacx_service(static_cast<IpacxDriver*>(p));
}
