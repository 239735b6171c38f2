// The HFC-S USB adapter's device queue driver: FIFO start and stop with the
// chip's enable shadows, chip initialisation, the driver events and
// commands, the loops, and layer 1 with its timers T3, T31 and T4.
#include "softstack/card/dusb.h"

#include "sys/base/dbg.h"

// Turns start, stop and driver commands into register writes for the chip, and turns state changes
// into events that a reader polls. Chip initialisation writes registers directly; everything else
// queues them on the register chain. Shadows of registers 0x1F, 0x31 and 0x33 hold the B enable
// bits, so one FIFO can be switched without disturbing the others' bits and a loop can be undone.
// Layer 1 changes and timer expiries store the new state, raise a pending flag and kick the
// receive routine; dusb_read_queue_driver later consumes the flag.
uint32_t dusb_debug;

namespace {

// The do/while wrapper lets the macro stand as the single statement of an unbraced if. Its
// arguments are evaluated only when the mask bit is set.
#define DUSB_TRACE(bit, ...)                                                                                 \
    do {                                                                                                     \
        if (dusb_debug & (bit)) dbgMaintEntry(__VA_ARGS__);                                                  \
    } while (0)

// Consumes one count of a pending flag; the decrement is undone when the
// flag was not set.
bool take(std::atomic<uint32_t>& flag) {
    // On a zero flag the subtraction wraps to 0xFFFFFFFF, and the addition below brings it back to
    // zero.
    if (flag.fetch_sub(1) != 0) return true;
    flag.fetch_add(1);
    return false;
}

// The enable bits of a B FIFO: register 0x1F and register 0x31 (transmit)
// or 0x33 (receive).
void enableBits(DusbDevice* dev, uint32_t fifo, bool on) {
    // The D FIFOs (4 and 5) have no bits in these shadows, so starting or stopping one just queues
    // the shadows unchanged.
    if (fifo > 3) return;
    uint8_t f1f = fifo < 2 ? 0x01 : 0x04;
    uint8_t bit = fifo < 2 ? 0x01 : 0x02;
    // For example, FIFO 3 (B2 receive) uses 0x04 in reg1f and 0x02 in reg33.
    uint8_t& reg = (fifo & 1) ? dev->reg33 : dev->reg31;
    if (on) {
        dev->reg1f |= f1f;
        reg |= bit;
    } else {
        dev->reg1f &= uint8_t(~f1f);
        reg &= uint8_t(~bit);
    }
}

void writeEnables(DusbDevice* dev) {
    vesk_bct_queue(dev, 0x1F, dev->reg1f);
    vesk_bct_queue(dev, 0x31, dev->reg31);
    vesk_bct_queue(dev, 0x33, dev->reg33);
}

} // namespace

void dusb_start_fifo(DusbDevice* dev, DusbFifo* f) {
    DUSB_TRACE(0x10, "dusb_start_fifo: Starting USB Fifo %d\n", int(f->number));
    // The ring is emptied before the enables are queued, so the FIFO does not begin with bytes of
    // an earlier run.
    dusb_reset_ring(f);
    enableBits(dev, f->number, true);
    writeEnables(dev);
}

void dusb_stop_fifo(DusbDevice* dev, DusbFifo* f) {
    DUSB_TRACE(0x10, "dusb_stop_fifo: Stopping USB Fifo %d\n", int(f->number));
    // With the device gone, neither the shadows nor the chain are touched; dusb_hfc_init and
    // dusb_start give the shadows fresh values.
    if (!dev->connected) return;
    enableBits(dev, f->number, false);
    writeEnables(dev);
}

void dusb_hfc_init(DusbDevice* dev) {
    dev->ph_state = 2;
    vesk_hfcreg_write(dev, 0x00, 0x08);
    vesk_hfcreg_write(dev, 0x00, 0x10);
    dev->chip_id = vesk_hfcreg_read(dev, 0x16);
    vesk_hfcreg_write(dev, 0x06, 0x10);
    vesk_hfcreg_write(dev, 0x0C, 0x88);
    for (uint8_t i = 0; i < kDusbFifos; ++i) {
        // Register 0x0F selects the FIFO that the following writes apply to, so it must come first
        // in each round.
        vesk_hfcreg_write(dev, 0x0F, i);
        vesk_hfcreg_write(dev, 0xFB, dev->fifo[i].hdlc_par);
        vesk_hfcreg_write(dev, 0xFA, dev->fifo[i].con_hdlc);
        vesk_hfcreg_write(dev, 0x0E, 2);
        vesk_hfcreg_write(dev, 0x0E, 0);
    }
    vesk_hfcreg_write(dev, 0x14, 1);
    vesk_hfcreg_write(dev, 0x37, 0x0F);
    dev->reg33 = 0;
    vesk_hfcreg_write(dev, 0x33, 0);
    // 0x40 is the resting value of this shadow; enableBits only changes the low two bits, so it
    // stays set in later writes.
    dev->reg31 = 0x40;
    vesk_hfcreg_write(dev, 0x31, 0x40);
    vesk_hfcreg_write(dev, 0x30, 0x13);
    vesk_start_t31(dev);
}

void dusb_clear_events(DusbDevice* dev) {
    dev->connect_pending = 0;
    for (auto& e : dev->fifo_errors) e = 0;
    dev->chain_count = 0;
}

void dusb_init(DusbDevice* dev) {
    dev->qreg_state = 0;
    // With these three flags set, the first reads deliver the PH state, the layer 1 state and the
    // card type, in that order.
    dev->l1_pending = 1;
    dev->ph_pending = 1;
    dev->connect_pending = 1;
    for (auto& e : dev->fifo_errors) e = 0;
    for (uint32_t i = 0; i < kDusbFifos; ++i) {
        dev->fifo[i].fill_byte = kDusbFillByte;
        // The D FIFOs start in HDLC mode and the B FIFOs in transparent mode, until command 3
        // changes them.
        dev->fifo[i].hdlc = i >= kFifoDTx ? 1 : 0;
    }
}

void dusb_start(DusbDevice* dev) {
    vesk_bct_queue(dev, 0x00, 0x10);
    // Base value that the B enables are added to: starting a B1 FIFO makes it 0x03, then a B2 FIFO
    // 0x07.
    dev->reg1f = 2;
    vesk_bct_queue(dev, 0x1F, 2);
}

void dusb_disconnect(DusbDevice* dev) {
    dev->connected = 0;
    dev->fstate = 0;
    dev->ph_state = 2;
}

// Delivers one event per call, so the caller repeats until -1, which leaves type and value
// unwritten. State events carry the state at the time of reading: several changes between two
// reads merge into one event with the latest state.
int dusb_read_queue_driver(DusbDevice* dev, uint8_t* type, uint8_t* fifo, uint8_t* value) {
    *fifo = 0;
    if (take(dev->ph_pending)) {
        *type = 2;
        *value = dev->ph_state;
        return 0;
    }
    if (take(dev->l1_pending)) {
        *type = 1;
        *value = dev->fstate;
        return 0;
    }
    if (dev->connect_pending) {
        dev->connect_pending = 0;
        *type = 4;
        *value = dev->card_type;
        return 0;
    }
    static constexpr uint8_t kErrorFifo[5] = {kFifoB1Tx, kFifoB2Tx, kFifoB1Rx, kFifoB2Rx, kFifoDRx};
    for (uint32_t i = 0; i < 5; ++i) {
        // Errors are counted, not merged: a counter of 3 yields three events, each with value 1.
        if (!take(dev->fifo_errors[i])) continue;
        *type = 5;
        *fifo = kErrorFifo[i];
        *value = 1;
        return 0;
    }
    return -1;
}

int dusb_write_queue_driver(DusbDevice* dev, uint8_t command, uint8_t fifo, uint8_t value) {
    if (command < 1 || command > 10) {
        DUSB_TRACE(0x40, "dusb_write_queue_driver: Wrong command (%d)\n", int(command));
        return -1;
    }
    // Only these commands use the fifo argument as an index; command 5 takes it as a register
    // number and command 9 as the high byte of the debug mask.
    bool perFifo = command <= 4 || command == 10;
    if (perFifo && fifo >= kDusbFifos) return -1;
    DusbFifo* f = perFifo ? &dev->fifo[fifo] : nullptr;
    switch (command) {
    case 1:
        vesk_start_usb_fifo(f);
        return 0;
    case 2:
        vesk_stop_usb_fifo(f, 1);
        return 0;
    case 3:
        f->hdlc = value == 1 ? 1 : 0;
        vesk_bct_queue(dev, 0x0F, fifo);
        // Bit 0x02 is clear for HDLC and set for transparent mode; con_hdlc itself keeps its
        // set-up value.
        vesk_bct_queue(dev, 0xFA, f->hdlc ? uint8_t(f->con_hdlc & ~0x02) : uint8_t(f->con_hdlc | 0x02));
        DUSB_TRACE(0x40, "dusb_write_queue_driver: Set fifo %d to %s mode\n", int(fifo),
                   f->hdlc ? "HDLC" : "TRANSPARENT");
        return 0;
    case 4:
        f->fill_byte = value;
        DUSB_TRACE(0x40, "dusb_write_queue_driver: Set HDLC fillbyte fifo %d to %02x\n", int(fifo), unsigned(value));
        return 0;
    case 5:
        vesk_bct_queue(dev, fifo, value);
        return 0;
    case 6:
        // Activation is accepted only while the PH state is 2 (inactive); otherwise the command is
        // refused and T3 is not started.
        if (dev->ph_state != 2) return -1;
        vesk_start_t3(dev);
        vesk_bct_queue(dev, 0x30, 0x60);
        DUSB_TRACE(0x40, "dusb_write_queue_driver: L1 activation request\n");
        return 0;
    case 7:
    case 8:
        if (value == 1) {
            DUSB_TRACE(0x40, "dusb_write_queue_driver: Switching L1 %s loop ON\n",
                       command == 7 ? "external" : "internal");
            dusb_loop_on(dev, command);
            return 0;
        }
        if (value == 0) {
            DUSB_TRACE(0x40, "dusb_write_queue_driver: Switch L1 loop OFF\n");
            dusb_loop_off(dev);
            return 0;
        }
        return -1;
    case 9:
        // For example, fifo 0x01 and value 0x40 give the mask 0x0140.
        dusb_debug = uint32_t(fifo) << 8 | value;
        if (value & 0x40) dbgMaintEntry("dusb_write_queue_driver: Set debug mask to %04x\n", unsigned(dusb_debug));
        return 0;
    default: // 10
        DUSB_TRACE(0x40, "dusb_write_queue_driver: Flush FiFO %d\n", int(fifo));
        // Only marks the request; dusb_flush_pending carries it out.
        f->flush_request = 1;
        return 0;
    }
}

void dusb_loop_on(DusbDevice* dev, uint8_t command) {
    // The loop values bypass the shadows, which therefore still hold the enables that
    // dusb_loop_off writes back. 0x43 is the resting 0x40 plus both B transmit bits.
    vesk_bct_queue(dev, 0x31, 0x43);
    vesk_bct_queue(dev, 0x30, 0x00);
    vesk_bct_queue(dev, 0x33, 0x03);
    for (uint8_t i = 0; i < 4; ++i) {
        vesk_bct_queue(dev, 0x0F, i);
        // Command 7 gives all four B FIFOs the same value; command 8 chooses by each FIFO's
        // current mode.
        vesk_bct_queue(dev, 0xFA, command == 7 ? 0xC4 : dev->fifo[i].hdlc ? 0x24 : 0x22);
    }
    vesk_bct_queue(dev, 0x20, 0x80);
    vesk_bct_queue(dev, 0x24, 0xC0);
    vesk_bct_queue(dev, 0x21, 0x81);
    vesk_bct_queue(dev, 0x25, 0xC1);
    vesk_bct_queue(dev, 0x14, 1);
}

void dusb_loop_off(DusbDevice* dev) {
    vesk_bct_queue(dev, 0x31, dev->reg31);
    vesk_bct_queue(dev, 0x33, dev->reg33);
    for (uint8_t i = 0; i < 4; ++i) {
        vesk_bct_queue(dev, 0x0F, i);
        vesk_bct_queue(dev, 0xFA, dev->fifo[i].con_hdlc);
        vesk_bct_queue(dev, 0x0E, 2);
        vesk_bct_queue(dev, 0x0E, 0);
    }
    for (uint8_t r : {0x20, 0x24, 0x21, 0x25}) vesk_bct_queue(dev, r, 0);
    vesk_bct_queue(dev, 0x14, 1);
    vesk_start_usb_fifo(&dev->fifo[kFifoDRx]);
    vesk_start_usb_fifo(&dev->fifo[kFifoDTx]);
}

void dusb_l1handler(DusbDevice* dev, uint8_t state) {
    // Repeated states and values outside 1 to 8 raise no event. After a disconnect fstate is 0, so
    // the first valid state always counts as a change.
    if (state == dev->fstate || state < 1 || state > 8) return;
    uint8_t old = dev->fstate;
    DUSB_TRACE(0x40, "dusb_l1handler: L1State F%d --> F%d", int(old), int(state));
    dev->fstate = state;
    dev->l1_pending = 1;
    vesk_kick_recv_dpc();
    if (state == 7) {
        vesk_stop_l1_timers(dev);
        // If layer 1 leaves F7 and returns before T4 expires, the PH state is still 1: the reader
        // sees the layer 1 changes but no PH event.
        if (dev->ph_state == 2) {
            dev->ph_state = 1;
            dev->ph_pending = 1;
            DUSB_TRACE(0x40, "dusb_l1handler: PH_AI");
        }
    } else if (old == 7) {
        // Losing F7 does not deactivate at once; the PH state stays 1 until T4 expires.
        if (vesk_start_t4(dev)) DUSB_TRACE(0x40, "dusb_l1handler: start T4");
    }
}

void dusb_timer_expire_t4(DusbDevice* dev) {
    dev->ph_state = 2;
    dev->ph_pending = 1;
    vesk_kick_recv_dpc();
    DUSB_TRACE(0x40, "dusb_timer_expire_t4: T4 expired (PH_DI)\n");
}

void dusb_timer_expire_t3(DusbDevice* dev) {
    vesk_bct_queue(dev, 0x30, 0x13);
    DUSB_TRACE(0x40, "dusb_timer_expire_t3: T3 expired, starting T31\n");
}

void dusb_timer_expire_t31(DusbDevice* dev) {
    // Raised even if the PH state was already 2, so an activation attempt that never reached F7
    // still ends in a PH event.
    dev->ph_state = 2;
    dev->ph_pending = 1;
    vesk_kick_recv_dpc();
    DUSB_TRACE(0x40, "dusb_timer_expire_t31: T31 expired: L1 state machine reset\n");
    vesk_bct_queue(dev, 0x30, 0x00);
}
