// ISAC driver: S/T layer 1 through C/I channel 0 (held or free), the D
// channel in 32-byte FIFO blocks, the IOM monitor channel with its ring of
// queued messages, C/I channel 1 and the strobe selects of the handset codec.
#include "softstack/card/isac.h"

#include "l3/l3.h"
#include "softstack/card/card.h"
#include "softstack/card/codec2.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/os_services.h"
#include "softstack/stimer.h"

namespace {

// Registers as the ISAC register access takes them (twice the chip address).
constexpr uint8_t R_FIFO = 0x00, R_ISTA = 0x40, R_STAR = 0x42, R_EXIR = 0x48, R_RBCL = 0x4A, R_RSTA = 0x4E,
                  R_RBCH = 0x54, R_SPCR = 0x60, R_CIR0 = 0x62, R_CIR1 = 0x66, R_MOX1 = 0x68, R_C1R = 0x6A,
                  R_C2R = 0x6C, R_STCR = 0x6E, R_ADF1 = 0x70, R_ADF2 = 0x72, R_MOSR = 0x74, R_SQRR = 0x76;

constexpr uint8_t I_RME = 0x80, I_RPF = 0x40, I_XPR = 0x10, I_CISQ = 0x04, I_SIN = 0x02, I_EXI = 0x01;
constexpr uint8_t kHeld = 0x80; // bit of L1HuntGroupConf while layer 1 is held

// Hands the shared isac_d_ and isac_l1_ routines this chip's access functions and register
// numbers. The initializers are positional, so their order has to follow the fields of IsacDRegs.
const IsacDRegs kRegs = {&kIsacAccess, R_FIFO, R_STAR, R_RBCL, R_RBCH, R_RSTA, R_CIR0, R_SPCR, R_C1R, R_C2R, 0x0A};

// The one instance. rd() and wr() reach the chip through drv.hw, so isac_init must have stored the
// hardware pointer before a register is touched.
IsacDChannel drv;
uint8_t l1Record[4];

uint8_t rd(uint8_t r) {
    return IsacRead(drv.hw, r);
}
void wr(uint8_t r, uint8_t v) {
    IsacWrite(drv.hw, r, v);
}

bool held() {
    // The hold lives in the stack configuration, not in drv, so clearing the record in isac_init
    // does not release it.
    return (stack_config.l1_hunt_group_conf & kHeld) != 0;
}

// ---- monitor channel ---------------------------------------------------------------------

uint8_t ringByte() {
    // The uint8_t index wraps from 255 to 0 by itself. The byte is not taken off mon_queued here;
    // the callers do that.
    uint8_t b = drv.mon_ring[drv.mon_read];
    drv.mon_read = uint8_t(drv.mon_read + 1);
    return b;
}

// The next message of the ring: its address byte, then its data bytes one
// per acknowledgement.
void monStart() {
    // Needs a complete message in the ring. With an address, a length of 3 and three data bytes,
    // mon_queued falls from 5 to 3 and mon_left becomes 3; monStatus then sends those three.
    IsacDChannel& d = drv;
    wr(R_MOX1, ringByte());
    wr(R_MOSR, 0x30);
    d.mon_left = ringByte();
    d.mon_queued = uint16_t(d.mon_queued - 2);
    d.mon_active = 1;
}

// SIN: a transfer still running keeps waiting; otherwise the pause ends and
// the next message starts.
void monTick() {
    IsacDChannel& d = drv;
    if (rd(R_STAR) & 0x04) {
        wr(R_STCR, 0x0A);
        return;
    }
    wr(R_STCR, 0x02);
    if (!d.mon_queued)
        d.mon_active = 0;
    else
        monStart();
}

void monStatus() {
    // An abort and a finished message both leave mon_active set, so isac_mon_write goes on
    // queueing and the next message starts from monTick, not from here.
    IsacDChannel& d = drv;
    uint8_t mosr = rd(R_MOSR);
    if (mosr & 0x10) { // aborted: the rest of the message is skipped
        // Index and count move by the same amount, which puts the index on the address byte of the
        // next message.
        d.mon_read = uint8_t(d.mon_read + d.mon_left);
        d.mon_queued = uint16_t(d.mon_queued - d.mon_left);
        d.mon_left = 0;
        wr(R_MOSR, 0x20);
        wr(R_STCR, 0x08);
    } else if (mosr & 0x20) {
        if (d.mon_left) {
            wr(R_MOX1, ringByte());
            --d.mon_left;
            --d.mon_queued;
        } else {
            wr(R_MOSR, 0x20);
            wr(R_STCR, 0x08);
        }
    }
}

// ---- layer 1 ------------------------------------------------------------------------------

void l1Indication() {
    IsacDChannel& d = drv;
    uint8_t old = d.l1_state;
    uint8_t cir = rd(R_CIR0);
    if (cir & 0x80) rd(R_SQRR);
    if (cir & 0x01) {
        // Channel 1 belongs to the handset codec; without one its code is
        // read and dropped.
        uint8_t code = rd(R_CIR1);
        if (passive_hw.handset_codec) codec2_hook_update(static_cast<Codec2Driver*>(passive_hw.handset_codec), code);
    }
    if (cir & 0x02) {
        // The code sits in bits 2 to 5: a register value of 0x32 has the change bit 0x02 set and
        // gives 0x32 >> 2 = 12. The switch sees only codes for which isac_l1_common returns false.
        uint8_t code = uint8_t((cir >> 2) & 0x0F);
        if (!isac_l1_common(d, kRegs, code)) {
            switch (code) {
            case 6: // EI
                SetL1Led(nullptr, 0);
                isac_set_state(d, 0);
                d.trace_code = 3;
                break;
            case 12: // AI8
                SetL1Led(nullptr, 1);
                wr(R_CIR0, 0x23);
                isac_request_timer(d, 0xFFFF);
                isac_set_state(d, 7);
                d.network_pending = 0;
                d.trace_code = 4;
                break;
            case 15: // DC
                wr(R_CIR0, 0x03);
                break;
            default:
                break;
            }
        }
    }
    // Stored one above the state, so that state 0 becomes 1 and differs from the zero of a fresh
    // record.
    if (d.l1_state != old) d.mgmt_value = uint8_t(d.l1_state + 1);
}

void timeoutSync(void*) {
    isac_l1_timeout_sync(drv, kRegs);
}

void l1Expired(uint64_t) {
    // The state change runs synchronized with the interrupt routine, which works on the same
    // fields; publishing follows outside that section.
    SyncWithInterrupt(nullptr, timeoutSync, nullptr);
    isac_l1_publish_timeout();
}

void exir() {
    IsacDChannel& d = drv;
    uint8_t e = rd(R_EXIR);
    if (e & 0x40) {
        // Counting the frame as fully written leaves no rest for the transmit-ready step, which
        // isac_isr serves after this routine.
        d.tx_pos = d.tx_len;
        bchan_count_tx_error(d.pc, bch_counters.d);
    }
    if (e & 0x10) {
        d.rx_count = 0;
        bchan_count_rx_error(d.pc, bch_counters.d);
    }
    if (e & 0x04) monStatus();
}

// ---- D channel ---------------------------------------------------------------------------

void dTxRoom(ProviderChannel* pc) {
    isac_d_tx_room(pc, kRegs);
}

void dTransmit(ProviderChannel* pc) {
    // Asks the chip for its present code instead of relying on l1_state: with anything but 12 the
    // frame is dropped before it is staged.
    if (((rd(R_CIR0) >> 2) & 0x0F) != 12) return isac_d_drop(pc);
    if (isac_d_stage(drv, pc)) isac_d_write_block(drv, kRegs);
}

void dActivate(ProviderChannel*) {
    IsacDChannel& d = drv;
    if (held()) {
        d.status_changed = 1;
        return;
    }
    // A request is ignored while an earlier one is still supervised by the timer, and in every
    // state but 0.
    if ((d.l1_timer && d.activation_requested) || d.l1_state) return;
    l1Record[0] = 4;
    l2_trace(l1Record, 20, 4);
    wr(R_CIR0, 0x23);
    isac_request_timer(d, 400);
    d.activation_requested = 1;
}

void dFlush(ProviderChannel*) {
    // The frame is given up before the reset command, so a transmit-ready interrupt that follows
    // finds no rest of it to send.
    isac_d_give_up(drv);
    wr(R_STAR, 0x01);
}

void dCtrl(ProviderChannel* pc) {
    const uint8_t* c = pc->frame;
    // Result 6 is kept for a missing block and for both hold requests; other requests replace it
    // with the answer of isac_loop_ctrl.
    pc->result = 6;
    if (!c) return;
    uint8_t req = c[2];
    if (req == 6) {
        // Acting only when the hold changes keeps a repeated request from writing the C/I command
        // again.
        if (!held()) {
            stack_config.l1_hunt_group_conf = uint8_t(stack_config.l1_hunt_group_conf | kHeld);
            wr(R_CIR0, 0x07);
            SetL1Led(nullptr, 0);
        }
        return;
    }
    if (req == 7) {
        if (held()) {
            stack_config.l1_hunt_group_conf = uint8_t(stack_config.l1_hunt_group_conf & ~kHeld);
            wr(R_CIR0, 0x3F);
        }
        return;
    }
    pc->result = isac_loop_ctrl(drv, kRegs, c[1], req);
}

void dPost() {
    ipac_d_trace_post();
}

const ChannelOps kDOps = {
    nullptr,      nullptr, nullptr, nullptr, dTxRoom, dTransmit, stub_nop<ProviderChannel*>, ipac_d_receive,
    dActivate,    isac_d_check, dFlush, dCtrl, isac_d_status,
};

void hwInit(void*) {
    // Register and value pairs, written in this order. The address of R_ISTA comes first with 0xFF
    // and last with 0x08, a value that leaves the six bits served by isac_isr at zero.
    static constexpr uint8_t kStartup[][2] = {{0x40, 0xFF}, {0x72, 0x81}, {0x60, 0x0A}, {0x6A, 0xFF}, {0x6C, 0xFF},
                                              {0x76, 0x2F}, {0x70, 0x18}, {0x44, 0xCB}, {0x66, 0x33}, {0x40, 0x08}};
    IsacDChannel& d = drv;
    d.l1_state = 0;
    d.mon_write = d.mon_read = 0;
    d.mon_queued = 0;
    d.mon_active = d.mon_left = 0;
    isac_d_hw_reset(d);
    for (auto& r : kStartup) wr(r[0], r[1]);
    // Must follow the table, which has just written 0x0A to the same register.
    if (stack_config.loopback) wr(R_SPCR, 0x0F);
    if (stack_config.l1_hunt_group_conf & 0x01) {
        wr(R_CIR0, 0x07);
        stack_config.l1_hunt_group_conf = uint8_t(stack_config.l1_hunt_group_conf | kHeld);
    } else {
        wr(R_CIR0, 0x03);
    }
    for (int i = 0; i < 1000; ++i) rd(R_ISTA);
    // The table left 0x18 here; this clears bit 0x08, after the reads above.
    wr(R_ADF1, 0x10);
}

void serviceActivate(void*) {
    isac_service(&drv);
}

bool assign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback, void*, void*) {
    if (kind != kBchKindD) return false;
    pc->ops = &kDOps;
    pc->post = dPost;
    pc->on_activate = serviceActivate;
    pc->chan = &drv;
    pc->hw = drv.hw;
    // Kept because exir and isac_mon_write count their errors against this channel.
    drv.pc = pc;
    return true;
}

} // namespace

const ChipAccess kIsacAccess = {IsacRead, IsacWrite, IsacReadFifo, IsacWriteFifo};

IsacDChannel* isac_init(PassiveHw* hw) {
    drv = IsacDChannel{};
    drv.hw = hw;
    BRegisterProvider(0, hwInit, assign, &drv);
    return &drv;
}

void isac_isr(IsacDChannel* d) {
    // One read serves the whole call. exir comes first: an underrun or overflow must correct
    // tx_pos and rx_count before the data steps use them.
    uint8_t ista = rd(R_ISTA);
    if (ista & I_EXI) exir();
    if (ista & I_SIN) monTick();
    if (ista & I_RME) isac_d_rx_end(*d, kRegs);
    if (ista & I_RPF) isac_d_rx_block(*d, kRegs);
    if (ista & I_XPR) isac_d_xpr(*d, kRegs);
    if (ista & I_CISQ) l1Indication();
}

void isac_service(IsacDChannel* d) {
    isac_l1_service(*d, l1Expired);
}

void isac_isr_entry(void* d) {
    isac_isr(static_cast<IsacDChannel*>(d));
}
void isac_service_entry(void* d) {
    isac_service(static_cast<IsacDChannel*>(d));
}

void isac_mon_write(IsacDChannel* d, uint8_t address, const uint8_t* data, uint8_t length) {
    // The two header bytes are allowed for: with 244 bytes queued, a length of 10 still passes and
    // makes mon_queued 256, exactly one turn of the 8-bit indices.
    if (uint32_t(length) + d->mon_queued > 254) {
        bchan_count_tx_error(d->pc, bch_counters.d);
        return;
    }
    auto put = [d](uint8_t b) {
        d->mon_ring[d->mon_write] = b;
        d->mon_write = uint8_t(d->mon_write + 1);
    };
    put(address);
    put(length);
    for (uint8_t i = 0; i < length; ++i) put(data[i]);
    d->mon_queued = uint16_t(d->mon_queued + length + 2);
    if (!d->mon_active) monStart();
}

uint8_t isac_cir1_read(IsacDChannel*) {
    return rd(R_CIR1);
}

void isac_cix1_write(IsacDChannel*, uint8_t value) {
    wr(R_CIR1, value);
}

void isac_strobe_select(IsacDChannel*, uint8_t flags) {
    // Bit 0x08 enables the change of bits 0 to 2 and bit 0x80 that of bits 4 to 6; the rest is
    // kept. With 0x81 in the register, flags 0x0B give 0x83.
    uint8_t adf2 = rd(R_ADF2);
    if (flags & 0x08) adf2 = uint8_t((adf2 & ~0x07) | (flags & 0x07));
    if (flags & 0x80) adf2 = uint8_t((adf2 & ~0x70) | (flags & 0x70));
    wr(R_ADF2, adf2);
}
