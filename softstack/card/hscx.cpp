// HSCX driver of the ISA passive cards: both B channels in HDLC or
// transparent mode with 32-byte FIFOs, served from channel B's interrupt
// status (which also reports channel A's sources); and the codec-path
// provider (resource kind 0x30).
#include "softstack/card/hscx.h"

#include "softstack/card/card.h"
#include "softstack/card/isac.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"

namespace {

// Registers from the channel's base.
constexpr uint8_t R_ISTA = 0x20, R_EXIR = 0x24, R_RBCL = 0x25, R_RSTA = 0x27;
// Interrupt status bits that serve tests: end of a received frame, a full 32-byte block, and room
// in the transmit FIFO.
constexpr uint8_t I_RME = 0x80, I_RPF = 0x40, I_XPR = 0x10;

HscxDriver drv;
CodecPath cpath;

uint8_t rdB(const HscxChannel& c, uint8_t r) {
    return HscxRead(drv.hw, uint8_t(c.base + r));
}
void wrB(const HscxChannel& c, uint8_t r, uint8_t v) {
    HscxWrite(drv.hw, uint8_t(c.base + r), v);
}

// Receive message end: the last block holds the status byte behind the
// frame.
void rxEnd(HscxChannel& c) {
    // The low five bits give the size of the last block, and 0 stands for a full 32. A frame of 64
    // bytes plus its status byte arrives as 32, 32 and 1, so rx_count ends at 65 and 64 bytes are
    // handed over.
    uint16_t n = rdB(c, R_RBCL) & 0x1F;
    if (!n) n = 32;
    uint8_t rsta = rdB(c, R_RSTA);
    uint16_t before = c.rx_count;
    hscx_rx(c, n);
    if (c.rx_count < before + n) return; // dropped: the receiver was reset
    // Bits 7 and 5 must be set and bits 6 and 4 clear. A count below 2 means there is nothing in
    // front of the status byte. Both cases count as a receive error and empty the buffer.
    if ((rsta & 0xF0) != 0xA0 || c.rx_count < 2) {
        bchan_count_rx_error(c.pc, bch_counters.b);
        c.rx_count = 0;
        return;
    }
    // Takes the status byte off the end before the frame is passed on.
    c.rx_count = uint16_t(c.rx_count - 1);
    hscx_hand_over(c);
}

void exir(HscxChannel& c) {
    uint8_t e = rdB(c, R_EXIR);
    if (e & 0x10) bchan_count_rx_error(c.pc, bch_counters.b);
    if (e & 0x40) hscx_tx_underrun(c);
}

// A status of 0 does nothing, so hscx_isr can call this for channel A without a check.
void serve(HscxChannel& c, uint8_t ista) {
    if (ista & I_RME) rxEnd(c);
    if (ista & I_RPF) hscx_rx(c, 32);
    if (ista & I_XPR) hscx_tx_next(c);
}

void hwInit(void*) {
    static constexpr uint8_t kStartup[][2] = {{0x2F, 0x85}, {0x2C, 0x38}, {0x22, 0x80}, {0x20, 0x2F},
                                              {0x24, 0xFF}, {0x25, 0xFF}, {0x26, 0xFF}, {0x25, 0xFF}};
    for (HscxChannel& c : drv.b) {
        hscx_clear_tx(c);
        c.rx_write = c.rx_read = c.rx_ready = c.rx_count = 0;
        for (auto& r : kStartup) wrB(c, r[0], r[1]);
        softdtmf_init(&c.dtmf, bch_ulaw, 8, 0);
    }
    // Address 0x20 reads as status and is written as the mask. The table left 0x2F there; 0x28
    // opens bits 0 to 2 on channel B, which hscx_isr needs to learn of channel A's interrupts.
    wrB(drv.b[1], R_ISTA, 0x28);
    for (int i = 0; i < 1000; ++i) rdB(drv.b[0], R_ISTA);
}

bool assign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t maxLength, BIndCallback, void*, void*) {
    return hscx_assign(drv.b, pc, kind, maxLength);
}

// ---- codec path --------------------------------------------------------------------------

void cpathRelease(ProviderChannel*) {
    cpath.in_use = 0;
}

// Channel 1 gives 0x08 | 0x11 = 0x19 and channel 2 gives 0x2A. For other values the base goes out
// alone, which CodecPathPort treats as switched off.
void cpathSwitchOn(ProviderChannel* pc) {
    uint8_t mode = pc->bchannel;
    uint8_t v = cpath.base;
    if (mode == 1) v = uint8_t(v | 0x11);
    if (mode == 2) v = uint8_t(v | 0x22);
    CodecPathPort(cpath.hw, v);
}

void cpathSwitchOff(ProviderChannel*) {
    CodecPathPort(cpath.hw, cpath.base);
}

const ChannelOps kCpathOps = {
    nullptr, cpathRelease, cpathSwitchOn, cpathSwitchOff, nullptr, nullptr, nullptr,
    nullptr, nullptr,      nullptr,       nullptr,        nullptr, nullptr,
};

void cpathHwInit(void*) {
}

bool cpathAssign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback, void*, void*) {
    // There is one codec path, so a second request is refused until cpathRelease clears in_use.
    if (kind != 0x30 || cpath.in_use) return false;
    pc->ops = &kCpathOps;
    pc->chan = &cpath;
    pc->hw = cpath.hw;
    cpath.in_use = 1;
    return true;
}

} // namespace

const ChipAccess kHscxAccess = {HscxRead, HscxWrite, HscxReadFifo, HscxWriteFifo};

HscxDriver* hscx_init(PassiveHw* hw) {
    drv = HscxDriver{};
    drv.hw = hw;
    drv.b[0].base = 0x00;
    drv.b[1].base = 0x40;
    // The receive buffers are obtained before the provider is registered, so a failed allocation
    // returns null without a registration.
    for (HscxChannel& c : drv.b) {
        hscx_bind(c, hw, &kHscxAccess, 0x01, 8);
        c.count_refused = 1;
        for (auto& r : c.rx) {
            void* p = nullptr;
            if (!AllocStackMemory(kHscxRxSize, &p)) return nullptr;
            r = static_cast<uint8_t*>(p);
        }
    }
    BRegisterProvider(0, hwInit, assign, &drv);
    stack_profile[PROFILE_B1] |= 0x43;
    stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x08;
    stack_profile[PROFILE_PRIV_OPTIONS] |= 0x28;
    return &drv;
}

void hscx_isr(HscxDriver* p) {
    HscxChannel& a = p->b[0];
    HscxChannel& b = p->b[1];
    uint8_t istaB = rdB(b, R_ISTA);
    if (!istaB) return;
    // Bit 2 of channel B's status says that channel A has something to report; otherwise A's
    // status register is left unread.
    uint8_t istaA = (istaB & 0x04) ? rdB(a, R_ISTA) : 0;
    // With bit 2 alone set, channel B has no work. Bits 0 and 1 point to the extended status of B
    // and of A.
    if (istaB & ~0x04) {
        if (istaB & 0x01) exir(b);
        if (istaB & 0x02) exir(a);
        serve(b, istaB);
    }
    serve(a, istaA);
}

void hscx_isr_entry(void* p) {
    hscx_isr(static_cast<HscxDriver*>(p));
}

CodecPath* cpath_init(PassiveHw* hw) {
    cpath = CodecPath{hw, 0, 0x08};
    BRegisterProvider(0, cpathHwInit, cpathAssign, &cpath);
    return &cpath;
}
