// IPAC chip driver: S/T layer 1 through the C/I channel, D-channel HDLC and
// both B channels (HDLC or transparent), with the supervision timer and the
// trace and management values applied from the 20 ms tick.
#include "softstack/card/ipac.h"

#include "l3/l3.h"
#include "softstack/card/card.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "softstack/sched.h"
#include "softstack/stimer.h"

#include <algorithm>
#include <cstring>

namespace {

// Registers (IPAC addresses).
constexpr uint8_t R_ISTA_B = 0x20, R_STAR_B = 0x21, R_MODE_B = 0x22, R_EXIR_B = 0x24, R_RBCL_B = 0x25,
                  R_CCR2_B = 0x2C, R_RBCH_B = 0x2D, R_CCR1_B = 0x2F, R_TSAX = 0x30, R_TSAR = 0x31,
                  R_XCCR = 0x32, R_RCCR = 0x33;
constexpr uint8_t R_FIFO_D = 0x80, R_ISTA_D = 0xA0, R_STAR_D = 0xA1, R_MODE_D = 0xA2, R_EXIR_D = 0xA4,
                  R_RBCL_D = 0xA5, R_RSTA_D = 0xA7, R_RBCH_D = 0xAA, R_SPCR = 0xB0, R_CIR0 = 0xB1, R_MOX1 = 0xB4,
                  R_C1R = 0xB5, R_C2R = 0xB6, R_STCR = 0xB7, R_MOSR = 0xBA, R_ISTA = 0xC1, R_ACFG = 0xC3,
                  R_AOE = 0xC4, R_ATX = 0xC5, R_POTA2 = 0xC9, R_PCFG = 0xCA;

constexpr uint8_t I_RME = 0x80, I_RPF = 0x40, I_XPR = 0x10, I_CISQ = 0x04, I_SIN = 0x02;

IpacDriver drv;

struct Trace {
    const void* record;
    uint16_t type;
    uint16_t length;
};
Trace dTrace{}, bTrace{};
uint8_t l1Record[4];

uint8_t rd(IsacDChannel& d, uint8_t r);
void wr(IsacDChannel& d, uint8_t r, uint8_t v);

// The four interrupt masks: chip, D channel, HSCX A, HSCX B.
void setMasks(IsacDChannel& d, uint8_t chip, uint8_t dch, uint8_t a, uint8_t b) {
    wr(d, 0xC1, chip);
    wr(d, 0xA0, dch);
    wr(d, 0x20, a);
    wr(d, 0x60, b);
}

uint8_t rd(IsacDChannel& d, uint8_t r) {
    return IpacRead(d.hw, r);
}
void wr(IsacDChannel& d, uint8_t r, uint8_t v) {
    IpacWrite(d.hw, r, v);
}
uint8_t rdB(const HscxChannel& c, uint8_t r) {
    return c.access->read(c.hw, uint8_t(c.base + r));
}
void wrB(const HscxChannel& c, uint8_t r, uint8_t v) {
    c.access->write(c.hw, uint8_t(c.base + r), v);
}

void countTxError(ProviderChannel* pc, BchStatistics& side) {
    bchan_count_tx_error(pc, side);
}
void countRxError(ProviderChannel* pc, BchStatistics& side) {
    bchan_count_rx_error(pc, side);
}

// ---- layer 1 ------------------------------------------------------------------------------

void requestTimer(IsacDChannel& d, uint16_t ticks) {
    d.timer_ticks = ticks;
    ++d.timer_gen;
}

void setState(IsacDChannel& d, uint8_t state) {
    if (d.l1_state != state) {
        d.l1_state = state;
        d.mgmt_value = uint8_t(state + 1);
    }
}

const IsacDRegs kIpacD = {&kIpacAccess, R_FIFO_D, R_STAR_D, R_RBCL_D, R_RBCH_D, R_RSTA_D,
                          R_CIR0,       R_SPCR,   R_C1R,    R_C2R,    0x0A};

void l1Indication(IsacDChannel& d) {
    uint8_t cir = rd(d, R_CIR0);
    if (!(cir & 0x02)) return;
    uint8_t code = uint8_t((cir >> 2) & 0x0F);
    if (isac_l1_common(d, kIpacD, code)) return;
    switch (code) {
    case 1: // RES
        wr(d, R_CIR0, 0x43);
        break;
    case 12: // AI8
        SetL1Led(nullptr, 1);
        wr(d, R_CIR0, 0x63);
        requestTimer(d, 0xFFFF);
        setState(d, 7);
        d.network_pending = 0;
        d.trace_code = 4;
        break;
    default:
        break;
    }
}

void timeoutSync(void*) {
    isac_l1_timeout_sync(drv.d, kIpacD);
}

void l1Expired(uint64_t) {
    SyncWithInterrupt(nullptr, timeoutSync, nullptr);
    isac_l1_publish_timeout();
}

} // namespace

bool isac_l1_common(IsacDChannel& d, const IsacDRegs& r, uint8_t code) {
    switch (code) {
    case 0: // DR
        SetL1Led(nullptr, 0);
        r.access->write(d.hw, r.cix0, 0x03);
        if (d.l1_state == 7 || d.l1_state == 8) {
            if (d.l1_state == 7) d.trace_code = 1;
            requestTimer(d, 40);
            d.activation_requested = 0;
        } else {
            setState(d, 0);
            if (d.l1_timer && d.network_pending) {
                d.tx_len = d.tx_pos = 0;
                r.access->write(d.hw, r.cmdr, 0x01);
                requestTimer(d, 0xFFFF);
                d.status_changed = 1;
                d.network_pending = 0;
            }
        }
        return true;
    case 4: // RSY
        SetL1Led(nullptr, 0);
        if (d.l1_state == 6 || d.l1_state == 7) {
            setState(d, 8);
            d.trace_code = 1;
        } else if (d.network_pending == 6) {
            d.network_pending = 8;
        }
        return true;
    case 8: // AR
        SetL1Led(nullptr, 0);
        if (d.l1_state == 7 || d.l1_state == 8) {
            setState(d, 6);
        } else {
            d.network_pending = 6;
            d.trace_code = 2;
        }
        return true;
    default:
        return false;
    }
}

void isac_l1_timeout_sync(IsacDChannel& d, const IsacDRegs& r) {
    r.access->write(d.hw, r.cix0, 0x03);
    r.access->write(d.hw, r.cmdr, 0x01);
    d.tx_len = d.tx_pos = 0;
    d.tx_busy = 0;
    if (d.activation_requested) d.status_changed = 1;
    d.network_pending = 0;
    d.l1_timer = 0;
    d.l1_state = 0;
    d.mgmt_value = d.mgmt_published = 1;
}

void isac_l1_publish_timeout() {
    mif_l1_state(0);
    uint8_t rec[4] = {2, 0, 0, 0};
    l2_trace(rec, 20, 4);
}

void isac_request_timer(IsacDChannel& d, uint16_t ticks) {
    requestTimer(d, ticks);
}

void isac_set_state(IsacDChannel& d, uint8_t state) {
    setState(d, state);
}

void isac_d_write_block(IsacDChannel& d, const IsacDRegs& r) {
    uint16_t n = uint16_t(std::min<int>(32, d.tx_len - d.tx_pos));
    r.access->write_fifo(d.hw, r.fifo, d.tx + d.tx_pos, n);
    d.tx_pos = uint16_t(d.tx_pos + n);
    r.access->write(d.hw, r.cmdr, d.tx_pos >= d.tx_len ? r.last_block : 0x08);
}

void isac_d_xpr(IsacDChannel& d, const IsacDRegs& r) {
    if (d.tx_pos >= d.tx_len)
        d.tx_busy = 0;
    else
        isac_d_write_block(d, r);
}

void isac_d_rx_block(IsacDChannel& d, const IsacDRegs& r) {
    if (d.rx_count + 32 <= kIsacRxMax) {
        r.access->read_fifo(d.hw, r.fifo, d.rx[d.rx_write] + 2 + d.rx_count, 32);
    } else {
        uint8_t sink[32];
        r.access->read_fifo(d.hw, r.fifo, sink, 32);
    }
    d.rx_count = uint16_t(d.rx_count + 32);
    r.access->write(d.hw, r.cmdr, 0x80);
}

void isac_d_rx_end(IsacDChannel& d, const IsacDRegs& r) {
    r.access->read(d.hw, r.rbch);
    uint8_t rbcl = r.access->read(d.hw, r.rbcl);
    uint8_t rsta = r.access->read(d.hw, r.rsta);
    uint8_t left = uint8_t(rbcl - uint8_t(d.rx_count & 0xFF));
    uint8_t* buf = d.rx[d.rx_write];
    if (d.rx_count + left <= kIsacRxMax) r.access->read_fifo(d.hw, r.fifo, buf + 2 + d.rx_count, left);
    r.access->write(d.hw, r.cmdr, 0x80);
    uint32_t total = uint32_t(d.rx_count) + left;
    if ((rsta & 0x70) == 0x20 && total <= kIsacRxMax) {
        buf[0] = uint8_t(total);
        buf[1] = uint8_t(total >> 8);
        if (!d.rx_pending) {
            d.rx_pending = 1;
            d.rx_write ^= 1;
        }
    }
    d.rx_count = 0;
}

void isac_d_tx_room(ProviderChannel* pc, const IsacDRegs& r) {
    auto& d = *static_cast<IsacDChannel*>(pc->chan);
    if ((r.access->read(d.hw, r.cmdr) & 0x40) && !d.tx_busy) {
        pc->result = 1;
        pc->pending = 0;
    } else {
        pc->result = 0;
    }
}

uint16_t isac_loop_ctrl(IsacDChannel& d, const IsacDRegs& r, uint8_t ch, uint8_t req) {
    if (ch != 1 && ch != 2) return 6;
    uint8_t spcr = r.access->read(d.hw, r.spcr);
    switch (req) {
    case 0:
        if (ch == 1) {
            r.access->write(d.hw, r.spcr, uint8_t((spcr & 0xEB) | 0x08));
            r.access->write(d.hw, r.c1r, 0xFF);
        } else {
            r.access->write(d.hw, r.spcr, uint8_t((spcr & 0xEE) | 0x02));
            r.access->write(d.hw, r.c2r, 0xFF);
        }
        break;
    case 1: r.access->write(d.hw, r.spcr, uint8_t(spcr | (ch == 1 ? 0x0C : 0x03))); break;
    case 2: r.access->write(d.hw, r.cix0, 0x2B); break;
    case 3: r.access->write(d.hw, r.cix0, 0x03); break;
    default: return 6;
    }
    return 255;
}

namespace {

// ---- D channel ---------------------------------------------------------------------------

void dWriteBlock(IsacDChannel& d) {
    isac_d_write_block(d, kIpacD);
}

void dIsr(IsacDChannel& d) {
    uint8_t ista = rd(d, R_ISTA_D);
    if (ista & I_SIN) {
        if (rd(d, R_STAR_D) & 0x04) {
            wr(d, R_STCR, 0x0A);
        } else {
            // No monitor messages are queued by this driver: the transfer ends.
            wr(d, R_STCR, 0x02);
            d.mon_active = 0;
        }
    }
    if (ista & I_CISQ) l1Indication(d);
    if (ista & I_XPR) isac_d_xpr(d, kIpacD);
    if (ista & I_RPF) isac_d_rx_block(d, kIpacD);
    if (ista & I_RME) isac_d_rx_end(d, kIpacD);
}

void dTxRoom(ProviderChannel* pc) {
    isac_d_tx_room(pc, kIpacD);
}

uint8_t dTraceRec[2 + kIsacFrameMax];

void dTransmit(ProviderChannel* pc) {
    IsacDChannel& d = drv.d;
    if (((rd(d, R_CIR0) >> 2) & 0x0F) != 12) return isac_d_drop(pc);
    if (isac_d_stage(d, pc)) dWriteBlock(d);
}

} // namespace

bool isac_d_stage(IsacDChannel& d, ProviderChannel* pc) {
    const uint8_t* h = pc->frame;
    uint16_t hl = h ? bch_frame_word(h) : 0;
    uint16_t cl = pc->cont ? msg_length(pc->cont) : 0;
    // The whole frame must fit the transmit buffer: a longer one is dropped
    // before anything is copied.
    if (uint32_t(hl) + cl > kIsacFrameMax) {
        bchan_count_tx_error(pc, bch_counters.d);
        isac_d_drop(pc);
        return false;
    }
    uint16_t len = uint16_t(hl + cl);
    if (hl) std::memcpy(d.tx, h + 2, hl);
    if (cl) msg_read(pc->cont, d.tx + hl, cl, nullptr);
    // Copied whole: the message is no longer needed here, and layer 2 may
    // free it (a UI frame is never acknowledged, so nothing else would).
    if (pc->cont) msg_set_code(pc->cont, 0);
    d.tx_len = len;
    d.tx_pos = 0;
    dTraceRec[0] = uint8_t(len);
    dTraceRec[1] = uint8_t(len >> 8);
    std::memcpy(dTraceRec + 2, d.tx, len);
    dTrace = Trace{dTraceRec, 3, uint16_t(len + 2)};
    if (!d.tx_busy && len) {
        d.tx_busy = 1;
        return true;
    }
    return false;
}

void isac_d_drop(ProviderChannel* pc) {
    if (pc->cont) msg_set_code(pc->cont, 0);
}

uint8_t* d_rx_hand_over(ProviderChannel* pc, uint8_t* buffer0, uint8_t* buffer1, uint16_t& read,
                        uint16_t& pending) {
    if (!pending) {
        pc->result = 0;
        return nullptr;
    }
    uint8_t* buf = read ? buffer1 : buffer0;
    read ^= 1;
    pending = 0;
    if (stack_config.permanent && bch_frame_word(buf)) buf[2] ^= 0x02;
    pc->frame = buf;
    pc->result = 1;
    return buf;
}

void ipac_d_receive(ProviderChannel* pc) {
    IsacDChannel& d = *static_cast<IsacDChannel*>(pc->chan);
    if (uint8_t* buf = d_rx_hand_over(pc, d.rx[0], d.rx[1], d.rx_read, d.rx_pending))
        dTrace = Trace{buf, 4, uint16_t(bch_frame_word(buf) + 2)};
}

namespace {

void dActivate(ProviderChannel*) {
    IsacDChannel& d = drv.d;
    if (d.l1_timer && d.activation_requested) return;
    l1Record[0] = 4;
    dTrace = Trace{l1Record, 20, 4};
    wr(d, R_CIR0, 0x63);
    requestTimer(d, 400);
    d.activation_requested = 1;
}

void dFlush(ProviderChannel*) {
    isac_d_give_up(drv.d);
    wr(drv.d, R_STAR_D, 0x01);
}

void dCtrl(ProviderChannel* pc) {
    const uint8_t* c = pc->frame;
    pc->result = c ? isac_loop_ctrl(drv.d, kIpacD, c[1], c[2]) : 6;
}

void dPost() {
    ipac_d_trace_post();
}

const ChannelOps kDOps = {
    nullptr, nullptr, nullptr, nullptr, dTxRoom, dTransmit, stub_nop<ProviderChannel*>, ipac_d_receive, dActivate,
    isac_d_check, dFlush, dCtrl, isac_d_status,
};

void dHwInit(void*) {
    IsacDChannel& d = drv.d;
    d.l1_state = 0;
    d.mon_write = d.mon_read = 0;
    isac_d_hw_reset(d);
    wr(d, R_CIR0, 0x47);
    wr(d, R_MODE_D, 0xCB);
    wr(d, R_ISTA_D, 0x08);
    if (stack_config.loopback) wr(d, R_SPCR, 0x0F);
    rd(d, R_ISTA_D);
    rd(d, R_EXIR_D);
}

void serviceActivate(void* ctx) {
    ipac_service(static_cast<IpacDriver*>(ctx));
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

HscxChannel& chanOf(ProviderChannel* pc) {
    return *static_cast<HscxChannel*>(pc->chan);
}

void waitCommand(const HscxChannel& c) {
    for (int i = 0; i < 100000 && (rdB(c, R_STAR_B) & 0x04); ++i) {
    }
}

} // namespace

void bchan_tx_done(HscxChannel& c) {
    auto finish = [&c](HscxTxSlot& s, uint8_t n) {
        if (c.conf_requests & (1u << n)) {
            ++c.conf_done;
            c.conf_requests = uint8_t(c.conf_requests & ~(1u << n));
        }
        if (s.cont) msg_set_code(s.cont, 0);
        s = HscxTxSlot{};
    };
    if (c.tx_slots == 1) {
        finish(c.slot[c.tx_current], c.tx_current);
        c.tx_slots = 0;
        c.tx_remaining = 0;
        c.tx_chunk = nullptr;
    } else if (c.tx_slots == 2) {
        finish(c.slot[c.tx_current], c.tx_current);
        c.tx_slots = 1;
        c.tx_current ^= 1;
        HscxTxSlot& n = c.slot[c.tx_current];
        c.tx_remaining = n.total;
        c.tx_chunk = n.cont ? n.cont->next_chunk : nullptr;
        c.inline_sent = 0;
    } else {
        if (c.count_refused) bchan_count_tx_error(c.pc, bch_counters.b);
        c.tx_slots = 0;
        c.tx_remaining = 0;
        c.tx_chunk = nullptr;
    }
}

namespace {

} // namespace

void hscx_tx_next(HscxChannel& c) {
    if (!hscx_tx_block(c, uint8_t(c.base), 32)) return;
    waitCommand(c);
    wrB(c, R_STAR_B, (c.tx_remaining || c.transparent) ? 0x08 : 0x0A);
}

namespace {

void bTxNext(HscxChannel& c) {
    hscx_tx_next(c);
}

} // namespace

bool hscx_tx_block(HscxChannel& c, uint8_t fifo, uint16_t block) {
    if (!c.tx_remaining && c.tx_slots) bchan_tx_done(c);
    if (!c.tx_slots || !c.tx_remaining) return false;
    HscxTxSlot& s = c.slot[c.tx_current];
    uint16_t n;
    if (!c.inline_sent) {
        n = s.inline_length;
        const uint8_t* p = c.dtmf.tx_mix ? softdtmf_tx_mix(&c.dtmf, s.bytes, n) : s.bytes;
        c.access->write_fifo(c.hw, fifo, p, n);
        c.inline_sent = 1;
    } else {
        n = uint16_t(std::min<int>(c.tx_remaining, block));
        const uint8_t* src = c.tx_chunk ? c.tx_chunk->data : nullptr;
        if (!src) {
            c.tx_remaining = 0;
            return false;
        }
        const uint8_t* p = c.dtmf.tx_mix ? softdtmf_tx_mix(&c.dtmf, src, n) : src;
        c.access->write_fifo(c.hw, fifo, p, n);
        c.tx_chunk = c.tx_chunk->next_chunk;
    }
    c.tx_remaining = uint16_t(c.tx_remaining - std::min(n, c.tx_remaining));
    return true;
}

bool hscx_rx_block(HscxChannel& c, uint8_t fifo, uint16_t n) {
    if (hscx_rx_passes_buffer(c, n)) {
        uint8_t sink[64];
        c.access->read_fifo(c.hw, fifo, sink, std::min<uint16_t>(n, sizeof sink));
        return false;
    }
    uint8_t* dst = c.rx[c.rx_write] + 2 + c.rx_count;
    c.access->read_fifo(c.hw, fifo, dst, n);
    if (n) c.last_rx = dst[n - 1];
    if (c.dtmf.det_on) softdtmf_detect(&c.dtmf, dst, n);
    return true;
}

void hscx_hand_over(HscxChannel& c) {
    uint8_t* buf = c.rx[c.rx_write];
    buf[0] = uint8_t(c.rx_count);
    buf[1] = uint8_t(c.rx_count >> 8);
    if (!c.rx_ready) {
        c.rx_write ^= 1;
        c.rx_ready = 1;
    } else {
        countRxError(c.pc, bch_counters.b);
    }
    c.rx_count = 0;
}

namespace {

void handOver(HscxChannel& c) {
    hscx_hand_over(c);
}

} // namespace

void hscx_rx(HscxChannel& c, uint16_t n) {
    // A chunk limit near the largest frame length would otherwise let the
    // receiver reset throw every chunk away.
    if (hscx_rx_chunk_ends(c, n)) handOver(c);
    bool kept = hscx_rx_block(c, uint8_t(c.base), n);
    waitCommand(c);
    wrB(c, R_STAR_B, kept ? 0x80 : 0x40);
    if (!kept) {
        c.rx_count = 0;
        return;
    }
    c.rx_count = uint16_t(c.rx_count + n);
    if (c.transparent && c.rx_count > c.chunk_limit) handOver(c);
}

namespace {

void bRx(HscxChannel& c, uint16_t n) {
    hscx_rx(c, n);
}

void bRxEnd(HscxChannel& c) {
    uint16_t n = rdB(c, R_RBCL_B) & 0x3F;
    if (!n) n = 64;
    uint16_t before = c.rx_count;
    bRx(c, n);
    if (c.rx_count < before + n) return; // dropped: the receiver was reset
    bool bad = (rdB(c, R_RBCH_B) & 0x10) || (c.last_rx & 0xF0) != 0xA0 || c.rx_count == 0;
    if (bad) {
        countRxError(c.pc, bch_counters.b);
        c.rx_count = 0;
        return;
    }
    c.rx_count = uint16_t(c.rx_count - 1);
    handOver(c);
}

void bChannelIsr(HscxChannel& c, bool main, bool ext) {
    if (main) {
        uint8_t ista = rdB(c, R_ISTA_B);
        if (ista & I_XPR) bTxNext(c);
        if (ista & I_RPF) bRx(c, 64);
        if (ista & I_RME) bRxEnd(c);
    }
    if (ext) {
        uint8_t exir = rdB(c, R_EXIR_B);
        if (exir & 0x40) hscx_tx_underrun(c);
    }
}

void bRelease(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    softdtmf_init(&c.dtmf, bch_ulaw, c.dtmf_set, 0);
    c.assigned = 0;
}

} // namespace

void hscx_clear_tx(HscxChannel& c) {
    c.tx_remaining = 0;
    c.tx_slots = 0;
    c.tx_current = 0;
    c.tx_chunk = nullptr;
    c.inline_sent = 0;
    c.slot[0] = c.slot[1] = HscxTxSlot{};
    c.conf_requests = 0;
    c.conf_done = c.conf_indicated = c.flush_requests = 0;
}

namespace {

void clearTx(HscxChannel& c) {
    hscx_clear_tx(c);
}

void bSwitchOn(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    uint8_t mode = pc->bchannel;
    c.status = 3;
    clearTx(c);
    c.trace_type = uint16_t(mode << 8);
    wrB(c, R_XCCR, c.capacity);
    wrB(c, R_RCCR, c.capacity);
    wrB(c, R_MODE_B, c.transparent ? 0xE0 : 0x80);
    uint8_t ts = mode == 1 ? 0x2F : 0x03;
    wrB(c, R_TSAX, ts);
    wrB(c, R_TSAR, ts);
    if (!c.transparent) {
        wrB(c, R_MODE_B, uint8_t(rdB(c, R_MODE_B) | 0x08));
        wrB(c, R_CCR1_B, uint8_t(rdB(c, R_CCR1_B) | 0x08));
    }
    if (c.inverted) wrB(c, R_CCR2_B, uint8_t(rdB(c, R_CCR2_B) | 0x80));
    waitCommand(c);
    wrB(c, R_STAR_B, c.switch_on_cmd);
}

} // namespace

void hscx_drop_conts(HscxChannel& c) {
    if (!c.tx_slots) return;
    for (auto& s : c.slot)
        if (s.cont) msg_set_code(s.cont, 0);
}

namespace {

void dropConts(HscxChannel& c) {
    hscx_drop_conts(c);
}

void bSwitchOff(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    c.status = 0;
    dropConts(c);
    clearTx(c);
    wrB(c, R_CCR1_B, uint8_t(rdB(c, R_CCR1_B) & 0xF7));
    if (c.inverted) wrB(c, R_CCR2_B, uint8_t(rdB(c, R_CCR2_B) & 0x7F));
    waitCommand(c);
    wrB(c, R_STAR_B, 0x01);
    waitCommand(c);
    wrB(c, R_STAR_B, 0x40);
    wrB(c, R_MODE_B, 0x80);
    // The receiver is reset: a frame cut off here is not continued by the
    // next connection's first frame.
    c.rx_count = 0;
}

void bAbort(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    dropConts(c);
    clearTx(c);
    waitCommand(c);
    wrB(c, R_STAR_B, 0x01);
}

// The sent-frame trace record: the frame's total length, its inline bytes
// and its continuation, from whose second chunk on the trace reads the rest
// of a longer frame.
MifBTxTraceRecord bTraceRec;
static_assert(sizeof bTraceRec.bytes == kHscxInline);

} // namespace

void ipac_b_transmit(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    MsgBuf* cont = pc->cont;
    pc->result = 0;
    if (cont && msg_code(cont) == 1) {
        uint8_t first = msg_length(cont) ? cont->data[4] : 0;
        if (c.transparent && (first == 16 || first == 17 || first == 18)) {
            char text[80];
            pc->result = uint16_t(softdtmf_request(&c.dtmf, pc, text, sizeof text));
            return;
        }
        msg_set_code(cont, 0);
        if (first == 5) ++c.flush_requests;
        return;
    }
    if (c.tx_slots >= 2) {
        if (cont) msg_set_code(cont, 0);
        if (c.count_refused) bchan_count_tx_error(pc, bch_counters.b);
        return;
    }
    uint8_t n = c.tx_slots == 0 ? 0 : uint8_t(c.tx_current ^ 1);
    HscxTxSlot& s = c.slot[n];
    s = HscxTxSlot{};
    uint16_t hl = pc->frame ? bch_frame_word(pc->frame) : 0;
    uint16_t cl = cont ? msg_length(cont) : 0;
    s.inline_length = stage_frame(s.bytes, kHscxInline, pc->frame ? pc->frame + 2 : nullptr, hl, cont, 28);
    uint16_t staged = uint16_t(s.inline_length - std::min(hl, s.inline_length));
    if (cl) {
        s.cont = cont;
        if (msg_code(cont) & 0x40) c.conf_requests = uint8_t(c.conf_requests | (1u << n));
        msg_set_code(cont, 1);
    }
    s.total = uint16_t(hl + cl);
    if (!s.total) {
        pc->result = 1;
        return;
    }
    // Bytes of the continuation beyond the inline part follow from its
    // second chunk on; a header longer than 4 bytes stages fewer of them,
    // and those are sent from the head chunk's remainder.
    ++c.tx_slots;
    if (c.tx_slots == 1) {
        c.tx_current = n;
        c.tx_remaining = s.total;
        c.tx_chunk = cont ? cont->next_chunk : nullptr;
        c.inline_sent = 0;
        c.tx_next(c);
    }
    (void)staged;
    bTraceRec = MifBTxTraceRecord{};
    bTraceRec.total = s.total;
    std::memcpy(bTraceRec.bytes, s.bytes, s.inline_length);
    bTraceRec.cont = s.cont;
    bTrace = Trace{&bTraceRec, uint16_t(c.trace_type | 1), uint16_t(s.inline_length + 2)};
    pc->result = c.tx_slots < 2 ? 1 : 0;
}

void ipac_b_receive(ProviderChannel* pc) {
    HscxChannel& c = chanOf(pc);
    pc->result = 0;
    pc->frame = nullptr;
    if (c.conf_done != c.conf_indicated) {
        c.ind[0] = 0x03;
        c.ind[1] = 0x80;
        c.ind[2] = 6;
        c.ind[3] = uint8_t(c.conf_indicated);
        c.ind[4] = uint8_t(c.conf_indicated >> 8);
        ++c.conf_indicated;
        pc->frame = c.ind;
        pc->result = 1;
        return;
    }
    if (c.flush_requests && !c.tx_slots) {
        c.ind[0] = 0x01;
        c.ind[1] = 0x80;
        c.ind[2] = 7;
        --c.flush_requests;
        pc->frame = c.ind;
        pc->result = 1;
        return;
    }
    char text[80];
    if (c.dtmf.gen_done != c.dtmf.gen_reported) {
        if (int r = softdtmf_send_done(&c.dtmf, pc, c.ind, text, sizeof text)) {
            pc->result = uint16_t(r);
            return;
        }
    } else if (c.dtmf.det_results != c.dtmf.det_reported) {
        if (int r = softdtmf_receive(&c.dtmf, pc, c.ind, text, sizeof text)) {
            pc->result = uint16_t(r);
            return;
        }
    }
    if (c.rx_ready) {
        uint8_t* buf = c.rx[c.rx_read];
        c.rx_read ^= 1;
        c.rx_ready = 0;
        bTrace = Trace{buf, uint16_t(c.trace_type | 2), uint16_t(bch_frame_word(buf) + 2)};
        pc->frame = buf;
        pc->result = 1;
    }
}

void ipac_b_trace_post() {
    if (!bTrace.record) return;
    l2_trace(bTrace.record, bTrace.type, bTrace.length);
    bTrace = Trace{};
}

void hscx_tx_underrun(HscxChannel& c) {
    if (!c.tx_slots) return;
    if (c.transparent) {
        c.tx_next(c);
    } else {
        bchan_tx_done(c);
        if (c.tx_slots) c.tx_next(c);
    }
    bchan_count_tx_error(c.pc, bch_counters.b);
}

const ChipAccess kIpacAccess = {IpacRead, IpacWrite, IpacReadFifo, IpacWriteFifo};

void hscx_bind(HscxChannel& c, PassiveHw* hw, const ChipAccess* access, uint8_t switchOnCommand, uint8_t dtmfSet) {
    c.hw = hw;
    c.access = access;
    c.switch_on_cmd = switchOnCommand;
    c.dtmf_set = dtmfSet;
    c.tx_next = hscx_tx_next;
}

void ipac_d_trace_post() {
    if (!dTrace.record) return;
    l2_trace(dTrace.record, dTrace.type, dTrace.length);
    dTrace = Trace{};
}

void ipac_clear_trace_pointers() {
    dTrace = bTrace = Trace{};
}

void bchan_count_tx_error(ProviderChannel* pc, BchStatistics& side) {
    if (pc) ++pc->tx_errors;
    ++side.tx_errors;
}

void bchan_count_rx_error(ProviderChannel* pc, BchStatistics& side) {
    if (pc) ++pc->rx_errors;
    ++side.rx_errors;
}

namespace {

void bPost() {
    ipac_b_trace_post();
}

const ChannelOps kBOps = {
    nullptr, bRelease, bSwitchOn, bSwitchOff, hscx_b_tx_room, ipac_b_transmit, bAbort, ipac_b_receive,
    stub_nop<ProviderChannel*>, hscx_b_check, stub_nop<ProviderChannel*>, nullptr, nullptr,
};

void bHwInit(void*) {
    static constexpr uint8_t kTable[][2] = {{0x2F, 0x82}, {0x22, 0x80}, {0x2C, 0x30},
                                            {0x32, 0x07}, {0x33, 0x07}, {0x20, 0x00}};
    for (HscxChannel& c : drv.b) {
        clearTx(c);
        c.rx_write = c.rx_read = c.rx_ready = c.rx_count = 0;
        for (auto& r : kTable) wrB(c, r[0], r[1]);
        softdtmf_init(&c.dtmf, bch_ulaw, 16, 0);
    }
    for (HscxChannel& c : drv.b) {
        rdB(c, R_ISTA_B);
        rdB(c, R_EXIR_B);
    }
}

} // namespace

bool hscx_assign(HscxChannel* pair, ProviderChannel* pc, uint16_t kind, uint16_t maxLength) {
    if (maxLength > 3000) return false;
    uint8_t capacity, transparent = 0, inverted = 0;
    if (kind == 16) capacity = 7;
    else if (kind == 17) capacity = 6;
    else if (kind == 18) capacity = 7, transparent = 1;
    else if (kind == 20) capacity = 15;
    else if (kind >= 0xC0 && kind <= 0xCF) capacity = 7, transparent = 1, inverted = 1;
    else return false;
    HscxChannel* c = !pair[1].assigned ? &pair[1] : !pair[0].assigned ? &pair[0] : nullptr;
    if (!c) return false;
    c->capacity = capacity;
    c->transparent = transparent;
    c->inverted = inverted;
    c->chunk_limit = maxLength >= 32 ? uint16_t(maxLength - 32) : 32;
    c->status = 0;
    // A frame the previous user left unread is not handed to this one.
    c->rx_write = c->rx_read = c->rx_ready = c->rx_count = 0;
    // With the tone level limit on, a transparent channel's tone state is
    // the generator's only.
    if (kind == 18 && mif_part68_flag) softdtmf_init(&c->dtmf, bch_ulaw, c->dtmf_set, 1);
    pc->ops = &kBOps;
    pc->post = bPost;
    pc->chan = c;
    pc->hw = c->hw;
    c->pc = pc;
    c->assigned = 1;
    return true;
}

namespace {

bool bAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t maxLength, BIndCallback, void*, void*) {
    return hscx_assign(drv.b, pc, kind, maxLength);
}

} // namespace

uint16_t stage_frame(uint8_t* area, uint16_t room, const uint8_t* header, uint16_t headerLength, const MsgBuf* cont,
                     uint16_t contMax) {
    uint16_t h = std::min(headerLength, room);
    if (h && header) std::memcpy(area, header, h);
    uint16_t c = 0;
    if (cont) {
        uint16_t available = std::min<uint16_t>(msg_length(cont), kMsgFirstPayload);
        c = std::min<uint16_t>({available, contMax, uint16_t(room - h)});
        if (c) std::memcpy(area + h, cont->data + 4, c);
    }
    return uint16_t(h + c);
}

void isac_d_check(ProviderChannel* pc) {
    auto& d = *static_cast<IsacDChannel*>(pc->chan);
    uint16_t r = d.l1_state ? 1 : d.l1_timer ? 2 : 0;
    if (d.status_changed) {
        r |= 4;
        d.status_changed = 0;
    }
    pc->result = r;
}

void isac_d_status(ProviderChannel* pc) {
    pc->result = static_cast<IsacDChannel*>(pc->chan)->l1_state;
}

void hscx_b_tx_room(ProviderChannel* pc) {
    HscxChannel& c = *static_cast<HscxChannel*>(pc->chan);
    if (c.tx_slots < 2) {
        pc->result = 1;
        pc->pending = c.tx_remaining;
    } else {
        pc->result = 0;
    }
}

void hscx_b_check(ProviderChannel* pc) {
    HscxChannel& c = *static_cast<HscxChannel*>(pc->chan);
    pc->result = c.status;
    c.status = uint8_t(c.status & ~0x02);
}

IpacDriver* ipac_init(PassiveHw* hw) {
    drv = IpacDriver{};
    dTrace = bTrace = Trace{};
    drv.d.hw = hw;
    drv.b[0].base = 0x00;
    drv.b[1].base = 0x40;
    for (HscxChannel& c : drv.b) hscx_bind(c, hw, &kIpacAccess, 0x41, 16);
    BRegisterProvider(0, dHwInit, dAssign, &drv);
    for (HscxChannel& c : drv.b)
        for (auto& r : c.rx) {
            void* p = nullptr;
            if (!AllocStackMemory(kHscxRxSize, &p)) return nullptr;
            r = static_cast<uint8_t*>(p);
        }
    BRegisterProvider(0, bHwInit, bAssign, &drv);
    stack_profile[PROFILE_B1] |= 0x43;
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x08;
    stack_profile[PROFILE_PRIV_OPTIONS] |= 0x28;
    return &drv;
}

void ipac_isr(IpacDriver* p) {
    IsacDChannel& d = p->d;
    // The chip may keep raising sources while they are served: at most ten
    // rounds, then the masks below make a new edge for what is left.
    for (int round = 0; round < 10; ++round) {
        uint8_t ista = rd(d, R_ISTA);
        if (!ista) break;
        bChannelIsr(p->b[0], ista & 0x08, ista & 0x04);
        bChannelIsr(p->b[1], ista & 0x02, ista & 0x01);
        if (ista & 0x20) dIsr(d);
        if (ista & 0x10) {
            uint8_t exir = rd(d, R_EXIR_D);
            if (exir & 0x40) {
                d.tx_pos = d.tx_len;
                countTxError(d.pc, bch_counters.d);
            }
            if (exir & 0x10) {
                d.rx_count = 0;
                countRxError(d.pc, bch_counters.d);
            }
            if (exir & 0x04) {
                uint8_t mosr = rd(d, R_MOSR);
                if (mosr & 0x10) wr(d, R_MOSR, 0x20);
                (void)rd(d, R_MOX1);
            }
        }
        if (ista & 0x40) wr(d, R_ATX, 0x80);
    }
    setMasks(d, 0xFF, 0xFF, 0xFF, 0xFF);
    setMasks(d, 0x80, 0x08, 0x00, 0x00);
}

void ipac_service(IpacDriver* p) {
    isac_l1_service(p->d, l1Expired);
}

void isac_l1_service(IsacDChannel& d, void (*expired)(uint64_t)) {
    if (d.timer_gen != d.timer_applied) {
        d.timer_applied = d.timer_gen;
        if (d.timer_ticks == 0xFFFF)
            stimer_stop(&d.l1_timer);
        else
            stimer_start_task(&d.l1_timer, d.timer_ticks, 0, nullptr, nullptr, expired);
    }
    if (d.trace_code != d.trace_done) {
        d.trace_done = d.trace_code;
        uint8_t rec[4] = {uint8_t(d.trace_code - 1), 0, 0, 0};
        l2_trace(rec, 20, 4);
    }
    if (d.mgmt_value != d.mgmt_published) {
        d.mgmt_published = d.mgmt_value;
        mif_l1_state(uint8_t(d.mgmt_value - 1));
    }
}

void ipac_isr_entry(void* p) {
    ipac_isr(static_cast<IpacDriver*>(p));
}
void ipac_service_entry(void* p) {
    ipac_service(static_cast<IpacDriver*>(p));
}

void ipac_start(IpacDriver* p) {
    IsacDChannel& d = p->d;
    wr(d, R_POTA2, 0x20);
    SleepMs(50);
    wr(d, R_POTA2, 0x00);
    SleepMs(50);
    setMasks(d, 0xFF, 0xFF, 0xFF, 0xFF);
    wr(d, R_ACFG, 0x81);
    wr(d, R_ATX, 0x80);
    wr(d, R_AOE, 0x40);
    wr(d, R_PCFG, 0x10);
    rd(d, R_ISTA_B);
    rd(d, uint8_t(0x40 + R_ISTA_B));
}

void ipac_irq_test(IpacDriver* p) {
    IsacDChannel& d = p->d;
    setMasks(d, 0xFF, 0xFF, 0xFF, 0xFF);
    wr(d, R_ATX, 0x00);
    // Re-enabling makes the pending auxiliary source interrupt.
    setMasks(d, 0x80, 0x08, 0x00, 0x00);
}

void ipac_stop(IpacDriver* p) {
    IsacDChannel& d = p->d;
    if (!d.hw) return;
    setMasks(d, 0xFF, 0xFF, 0xFF, 0xFF);
    wr(d, R_POTA2, 0x20);
}

const ChannelOps* hscx_b_ops() {
    return &kBOps;
}
