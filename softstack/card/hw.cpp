// Passive hardware access: the chips' register access, LEDs, the card's
// check, start, interrupt test and stop, the interrupt service routine and
// the adapter's IDI request entry.
#include "softstack/card/card.h"

#include "dsp/dsp_driver.h"
#include "l3/l3.h"
#include "platform/ndis.h"
#include "softstack/bchan.h"
#include "softstack/entity.h"
#include "softstack/l2inst.h"
#include "softstack/os_services.h"
#include "softstack/card/ipac.h"
#include "softstack/card/usb_v1.h"
#include "softstack/card/ipacx.h"
#include "softstack/card/isac.h"
#include "softstack/card/scout.h"
#include "softstack/sched.h"
#include "sys/base/dbg.h"
#include "sys/wmp/cardtype.h"

#include <atomic>
#include <cstring>

// Reaches the passive cards' chips through I/O ports or mapped memory and takes a card from
// detection to stop. CheckHardware turns the adapter's resources into the addresses in passive_hw,
// which the register helpers, the LEDs and the interrupt routine then use, so it has to succeed
// first. StartHardware brings the card up and enables interrupts, and TestInterrupt provokes one
// and waits for cliIsr to set the flag below. StopHardware undoes this. The IDI entry queues
// requests for the stack or answers them directly, for the most part under the stack lock.
volatile uint8_t passive_int_seen = 0;

namespace {

// Held at 1 while cliIsr runs, so that a second entry turns back at once.
std::atomic<uint32_t> inInterrupt{0};

// The vendor hooks. The DPC hook, the hook argument and the pending flag are
// the stack's external hook, which the pass runs (stack_sched).
struct VendorHooks {
    // Called from cliIsr with hooks.hook_arg. A non-null value also marks the hooks as installed.
    void (*isr)(void*);
    uint8_t saved_status; // 2: unknown
};
// The value 2 can never equal a one-bit status, so the first comparison in cliIsr reports a
// change.
VendorHooks vendor{nullptr, 2};
StackScheduler& hooks = stack_sched;

// Clears both hooks and the pending flag.
void dropHooks() {
    vendor.isr = nullptr;
    hooks.hook = nullptr;
    hooks.hook_arg = nullptr;
    hooks.hook_pending = 0;
    hooks.hook_enabled = 0;
}

uint8_t inb(uint64_t port) {
    return READ_PORT_UCHAR(uintptr_t(port));
}
void outb(uint64_t port, uint8_t v) {
    WRITE_PORT_UCHAR(uintptr_t(port), v);
}

// True for the cards whose registers lie in the memory window, four bytes apart; the others go
// through an index and a data port.
bool ipacMapped(const PassiveHw* hw) {
    return hw->memory_window &&
           ((hw->card_class == 13 && hw->bus_type == kPassiveBusPci) ||
            (hw->card_class == 2 && hw->adapter && hw->adapter->card_type == 64));
}

// On card type 67 single registers are reached one port above data_port.
uint64_t ipacDataPort(const PassiveHw* hw) {
    return hw->adapter && hw->adapter->card_type == 67 ? hw->data_port + 1 : hw->data_port;
}

// The bridge's upper bank registers 0 and 1, in the memory window.
void writeUpperBank(PassiveHw& hw, int reg, uint8_t value) {
    // Register 1, for example, lies at offset 0xA04. Without a window the write is dropped.
    if (hw.memory_window) WRITE_REGISTER_UCHAR(hw.memory_window + 0xA00 + reg * 4, value);
}
uint8_t readUpperBank(PassiveHw& hw, int reg) {
    // The 0xFF for a missing window has bit 3 set, which cliIsr reads as no work for the B
    // handler.
    return hw.memory_window ? READ_REGISTER_UCHAR(hw.memory_window + 0xA00 + reg * 4) : 0xFF;
}

// Writes all ones to one chip register. Class 1 uses the doubled register number, so its 64 and
// the 32 of the other cards are the same chip address.
void silenceChips(PassiveHw& hw) {
    if (hw.card_class == 1) {
        outb(hw.base2, 64);
        outb(hw.base2 + 1, 0);
        outb(hw.base1, 255);
    } else {
        outb(hw.index_port, 32);
        outb(hw.data_port, 255);
    }
}

// Card type 69: bit 7 of the status port set and cleared again.
void toggleStatusBit7(PassiveHw& hw) {
    // The shadow itself stays unchanged. With a shadow of 0x8D the port sees 0x8D and then 0x0D.
    outb(hw.status_port, uint8_t(hw.control_shadow | 0x80));
    outb(hw.status_port, uint8_t(hw.control_shadow & 0x7F));
}

void runD(PassiveHw& hw) {
    if (hw.d_isr) hw.d_isr(hw.d_context);
}
void runB(PassiveHw& hw) {
    // A driver that serves D and B channels with one routine registers it twice; the comparison
    // keeps it from running twice for one interrupt.
    if (hw.b_isr && hw.b_isr != hw.d_isr) hw.b_isr(hw.b_context);
}

// Enables the card's interrupts; false when it stays in interrupt.
bool EnableInterrupts(PassiveAdapter* a) {
    PassiveHw& hw = passive_hw;
    uint8_t cls = hw.card_class;
    if (cls != 13 && cls != 14) {
        uint32_t t = a->card_type;
        if (t == 64) {
            writeUpperBank(hw, 1, 8);
            writeUpperBank(hw, 0, 5);
            if (hw.interrupt_control) {
                WRITE_REGISTER_ULONG(hw.interrupt_control, 0);
                WRITE_REGISTER_ULONG(hw.interrupt_control, 2);
            }
        }
        // Bit 0 of the status port shows a pending interrupt. It is acknowledged and the chips
        // silenced until the bit drops; if it is still set after 100 attempts, the start fails.
        if (t != 64 && t != 67 && t != 69 && hw.status_port) {
            for (int round = 0;; ++round) {
                uint8_t st = inb(hw.status_port);
                // An empty PCMCIA slot reads 0xFF, which would otherwise look like an interrupt
                // that never ends.
                if (hw.bus_type == kPassiveBusPcmcia && st == 0xFF) break;
                if (!(st & 1)) break;
                if (round >= 100) return false;
                outb(hw.status_port, uint8_t(hw.control_shadow & 0x7F));
                silenceChips(hw);
            }
        }
    } else if (hw.bus_type == kPassiveBusPci && hw.interrupt_control) {
        if (a->card_type == 65) {
            WriteAuxReg(&hw, 0, 15);
            WRITE_REGISTER_ULONG(hw.interrupt_control, 0x20002);
        } else {
            WRITE_REGISTER_ULONG(hw.interrupt_control, 0);
            WRITE_REGISTER_ULONG(hw.interrupt_control, 2);
        }
    }
    // The chips are set up before device_present is raised, because cliIsr calls the channel
    // handlers only when it is set.
    BInitProviders(0);
    hw.device_present = 1;
    return true;
}

// Carries the argument and the result through the single pointer that SyncWithInterrupt passes on.
struct EnableCall {
    PassiveAdapter* adapter;
    bool result;
};

void enableSync(void* arg) {
    auto* c = static_cast<EnableCall*>(arg);
    c->result = EnableInterrupts(c->adapter);
}

// The IPACX's interrupt test: everything masked, the test source raised,
// the operating masks back (the source interrupts through them).
void ipacxIrqTest(PassiveHw& hw) {
    auto* d = static_cast<IpacxDriver*>(hw.ipac);
    ipacx_irq_mask(d);
    ipacx_irq_kick(d);
    ipacx_irq_setup(d);
}

void disableSync(void* arg) {
    DisableHardware(static_cast<PassiveAdapter*>(arg));
}

void writeBridgeControl(PassiveHw& hw, uint32_t value) {
    // The control word lies 28 bytes into the bridge memory; cards without that memory ignore the
    // call.
    if (hw.bridge_memory) WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(hw.bridge_memory + 28), value);
}

} // namespace

// ---- register access ---------------------------------------------------------------------

uint8_t IpacRead(PassiveHw* hw, uint8_t reg) {
    // Register 100 lies at offset 400 of the window.
    if (ipacMapped(hw)) return READ_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4);
    // The index write and the data access belong together: another register access between them
    // would redirect the second one.
    outb(hw->index_port, reg);
    return inb(ipacDataPort(hw));
}

void IpacWrite(PassiveHw* hw, uint8_t reg, uint8_t value) {
    if (ipacMapped(hw)) {
        WRITE_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4, value);
        return;
    }
    outb(hw->index_port, reg);
    outb(ipacDataPort(hw), value);
}

void IpacReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count) {
    if (ipacMapped(hw)) {
        // The address does not advance, since the chip delivers the next FIFO byte at the same
        // register.
        for (uint32_t i = 0; i < count; ++i) buffer[i] = READ_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4);
        return;
    }
    outb(hw->index_port, reg);
    // The register is selected once, and the whole block then passes through the one data port.
    READ_PORT_BUFFER_UCHAR(uintptr_t(ipacDataPort(hw)), buffer, count);
}

void IpacWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count) {
    if (ipacMapped(hw)) {
        for (uint32_t i = 0; i < count; ++i) WRITE_REGISTER_UCHAR(hw->memory_window + uint32_t(reg) * 4, buffer[i]);
        return;
    }
    outb(hw->index_port, reg);
    WRITE_PORT_BUFFER_UCHAR(uintptr_t(ipacDataPort(hw)), buffer, count);
}

namespace {

// The ISAC's register number (twice the chip address): on class-1 cards a
// 16-bit number to base 2 (low byte) and base 2 + 1, data at base 1; on the
// others the chip address to the index port, data at the data port.
uint64_t isacSelect(PassiveHw* hw, uint8_t reg) {
    if (hw->card_class == 1) {
        outb(hw->base2, reg);
        outb(hw->base2 + 1, 0);
        return hw->base1;
    }
    // Halving turns the doubled number back into the chip address, so 0x40 selects 0x20.
    outb(hw->index_port, uint8_t(reg >> 1));
    return hw->data_port;
}

// The ISA HSCX: register number to base 2, data at base 1.
uint64_t hscxSelect(PassiveHw* hw, uint8_t reg) {
    outb(hw->base2, reg);
    return hw->base1;
}

} // namespace

uint8_t IsacRead(PassiveHw* hw, uint8_t reg) {
    // The selection happens while the port argument is worked out, so the register is set before
    // the data port is read. The other ISAC and HSCX routines work the same way.
    return inb(isacSelect(hw, reg));
}
void IsacWrite(PassiveHw* hw, uint8_t reg, uint8_t value) {
    outb(isacSelect(hw, reg), value);
}
void IsacReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count) {
    READ_PORT_BUFFER_UCHAR(uintptr_t(isacSelect(hw, reg)), buffer, count);
}
void IsacWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count) {
    WRITE_PORT_BUFFER_UCHAR(uintptr_t(isacSelect(hw, reg)), buffer, count);
}
uint8_t HscxRead(PassiveHw* hw, uint8_t reg) {
    return inb(hscxSelect(hw, reg));
}
void HscxWrite(PassiveHw* hw, uint8_t reg, uint8_t value) {
    outb(hscxSelect(hw, reg), value);
}
void HscxReadFifo(PassiveHw* hw, uint8_t reg, uint8_t* buffer, uint32_t count) {
    READ_PORT_BUFFER_UCHAR(uintptr_t(hscxSelect(hw, reg)), buffer, count);
}
void HscxWriteFifo(PassiveHw* hw, uint8_t reg, const uint8_t* buffer, uint32_t count) {
    WRITE_PORT_BUFFER_UCHAR(uintptr_t(hscxSelect(hw, reg)), buffer, count);
}

namespace {
void setLed(uint8_t mask, uint16_t dspBits, int on) {
    PassiveHw& hw = passive_hw;
    // A zero mask means that the card has no such LED, or that it is not to be driven from here.
    if (!mask) return;
    uint32_t type = hw.adapter ? hw.adapter->card_type : 0;
    if ((hw.card_class == 2 && type == 64) || hw.card_class == 14) {
        auto* dsp = static_cast<DspDriverContext*>(hw.dsp);
        if (!dsp) return;
        // These cards keep the LED bits in the DSP control word, with opposite polarity: a lit LED
        // is a set bit on class 14 and a cleared bit on type 64. The mask serves only as a yes or
        // no here.
        bool set = hw.card_class == 14 ? on != 0 : on == 0;
        dsp->control = uint16_t((dsp->control & ~dspBits) | (set ? dspBits : 0));
        return;
    }
    // The shadow is updated even without a status port. Later writes to the control port start
    // from it, so the LED state survives them.
    hw.control_shadow = uint8_t(on ? hw.control_shadow | mask : hw.control_shadow & ~mask);
    if (hw.status_port) outb(hw.status_port, hw.control_shadow);
}
} // namespace

void SetL1Led(void*, int on) {
    // 0x12 are this LED's bits in the DSP control word; the mask is used on cards with a control
    // port.
    setLed(passive_hw.l1_led_mask, 0x12, on);
}

void SetL2Led(void*, int on) {
    setLed(passive_hw.l2_led_mask, 0x21, on);
}

// ---- card control --------------------------------------------------------------------------

// The vendor PCMCIA cards' bridge: two I/O windows in the mapped PCMCIA
// memory, the first for the second port, the second for the card's port.
constexpr size_t kBridgeWindowEnd = 2099;

static void bridgeWrite(PassiveAdapter* a, size_t offset, uint8_t v) {
    auto* mem = static_cast<volatile uint8_t*>(a->pcmcia_memory);
    // The highest byte written is 2080 + 18 = 2098, so the mapping must cover at least 2099 bytes.
    if (mem && a->pcmcia_memory_length >= kBridgeWindowEnd) WRITE_REGISTER_UCHAR(mem + offset, v);
}

// One window: its two setup bytes, the port it decodes, then the enable
// byte last.
static void openBridgeWindow(PassiveAdapter* a, size_t base, uint8_t setup1, uint8_t setup2, uint32_t port) {
    bridgeWrite(a, base + 2, setup1);
    bridgeWrite(a, base + 4, setup2);
    // The port goes in as two bytes, low one first: 0x0340 is written as 0x40 and 0x03.
    bridgeWrite(a, base + 10, uint8_t(port));
    bridgeWrite(a, base + 12, uint8_t(port >> 8));
    bridgeWrite(a, base + 18, 7);
    bridgeWrite(a, base, 71);
}

static void openBridgeWindows(PassiveAdapter* a) {
    openBridgeWindow(a, 2048, 1, 2, uint32_t(a->pcmcia_second_port));
    openBridgeWindow(a, 2080, 137, 34, uint32_t(a->primary_port));
}

static void closeBridgeWindows(PassiveAdapter* a) {
    // Only the enable byte of each window changes; the port setup stays as it was.
    bridgeWrite(a, 2048, 64);
    bridgeWrite(a, 2080, 64);
}

// Returns 1 when the card can be started, 0 when a resource is missing and -1 when the card does
// not answer.
int CheckHardware(PassiveAdapter* a) {
    PassiveHw& hw = passive_hw;
    // Addresses from an earlier check are cleared first, because other routines take a non-zero
    // address as the sign that the card has that port or window.
    hw.memory_window = hw.bridge_memory = nullptr;
    hw.interrupt_control = nullptr;
    hw.base1 = hw.base2 = hw.data_port = hw.index_port = hw.status_port = 0;
    hw.vendor_base_port = hw.vendor_second_port = hw.pci_reset_port = hw.vendor_port = 0;
    hw.l1_led_mask = hw.l2_led_mask = 0;
    hw.plx_value = 0;
    uint64_t port = a->primary_port;
    uint32_t type = a->card_type;
    if (a->bus_type == kPassiveBusPci) {
        if (a->card_class == 13 || a->card_class == 14 || type == 64) {
            DBG_V("CheckHardware: Irq %d IoMem 0x%08x BridgeMem 0x%08x", int(a->interrupt_number),
                  unsigned(uintptr_t(a->memory2)), unsigned(uintptr_t(a->memory1)));
            if (!a->interrupt_number || !a->memory1 || !a->memory2) {
                DBG_F("CheckHardware: miss resource");
                return 0;
            }
            hw.memory_window = static_cast<volatile uint8_t*>(a->memory2);
            hw.bridge_memory = static_cast<volatile uint8_t*>(a->memory1);
            // The interrupt control register is the first double word of the bridge memory.
            hw.interrupt_control = reinterpret_cast<volatile uint32_t*>(hw.bridge_memory);
            // Any non-zero value will do, since setLed takes the bits for these cards from its
            // second argument.
            if (a->card_class == 14 || type == 64) hw.l1_led_mask = hw.l2_led_mask = 1;
            return 1;
        }
        DBG_V("CheckHardware: Irq %d Port 0x%x PciPort 0x%x", int(a->interrupt_number), unsigned(port),
              unsigned(a->secondary_port));
        if (!a->interrupt_number || !port || !a->secondary_port) {
            DBG_F("CheckHardware: miss resource");
            return 0;
        }
        // On these PCI cards the ports lie four apart: base1, base2, data, index and status at
        // offsets 0, 4, 8, 12 and 16.
        hw.base1 = port;
        hw.base2 = port + 4;
        hw.status_port = port + 16;
        hw.data_port = port + 8;
        hw.index_port = port + 12;
        hw.l1_led_mask = 32;
        hw.l2_led_mask = 16;
        uint32_t offset;
        // Tells the two bridge types apart by their registers. A non-zero word at 38 settles it;
        // otherwise a word of at least 2000 at 34 means the 9060. The type decides the offset of
        // pci_reset_port and the value that TestInterrupt writes there.
        if (READ_PORT_USHORT(uintptr_t(a->secondary_port + 38)) != 0) {
            DBG_V("CheckHardware: PLX 9050");
            hw.plx_value = 65;
            offset = 76;
        } else if (READ_PORT_USHORT(uintptr_t(a->secondary_port + 34)) >= 2000) {
            DBG_V("CheckHardware: PLX 9060");
            hw.plx_value = 9;
            offset = 105;
        } else {
            DBG_V("CheckHardware: PLX 9050");
            hw.plx_value = 65;
            offset = 76;
        }
        hw.pci_reset_port = a->secondary_port + offset;
        DBG_V("CheckHardware: PciReset initial 0x%02x", unsigned(inb(hw.pci_reset_port)));
        // The port stays at 0 until TestInterrupt writes plx_value, and DisableHardware sets it
        // back to 0.
        outb(hw.pci_reset_port, 0);
        DBG_V("CheckHardware: PciReset cleared 0x%02x", unsigned(inb(hw.pci_reset_port)));
        return 1;
    }
    // These two types are accepted without a look at their resources, so the port addresses stay
    // 0.
    if (type == 51 || type == 57) return 1;
    if (type == 67) {
        DBG_V("CheckHardware: %s Irq %d Port 0x%x", a->line_name, int(a->interrupt_number), unsigned(port));
        // Selects register 100 and reads it one port above the base. An empty slot gives 0xFF.
        outb(port + 2, 100);
        if (inb(port + 1) != 0xFF) {
            hw.index_port = port + 2;
            hw.data_port = port;
            SleepMs(10);
            return 1;
        }
        DBG_L("CheckHardware: PCMCIA card not inserted");
        hw.card_started = 0;
        return -1;
    }
    DBG_V("CheckHardware: Irq %d Port 0x%x SerPort 0x%x", int(a->interrupt_number), unsigned(port),
          unsigned(a->secondary_port));
    if (!a->interrupt_number || !port) {
        DBG_F("CheckHardware: miss resource");
        return 0;
    }
    if (type == 69) {
        hw.base1 = port;
        hw.base2 = port + 2;
        hw.status_port = port + 7;
        hw.data_port = port + 4;
        hw.index_port = port + 5;
        // The ports above must be set by now, because IpacRead uses them for the probe that
        // follows the two writes and their waits.
        outb(hw.status_port, 128);
        SleepMs(10);
        outb(hw.status_port, 129);
        SleepMs(2);
        if (IpacRead(&hw, 100) != 0xFF) {
            // Allows DisableHardware to write the status port of this card type later.
            hw.card_started = 1;
            return 1;
        }
        DBG_E("A: can't access card at %08x", unsigned(port));
        return -1;
    }
    hw.base1 = port;
    hw.base2 = port + 4;
    hw.status_port = port + 7;
    if (a->card_class == 13) {
        hw.data_port = port + 1;
        hw.index_port = port;
    } else {
        hw.data_port = port + 2;
        hw.index_port = port + 6;
        hw.l1_led_mask = 64;
        hw.l2_led_mask = 32;
    }
    if (a->vendor_flag) {
        // With zero masks setLed leaves the control port of these cards alone.
        hw.l1_led_mask = hw.l2_led_mask = 0;
        if (!a->pcmcia_second_port) {
            DBG_F("CheckHardware: miss resource");
            return 0;
        }
        hw.vendor_base_port = port;
        hw.vendor_second_port = a->pcmcia_second_port;
        hw.vendor_port = port + 3;
        hw.vendor_shadow = 0;
        // The windows must be open before the status port is read below, since the bridge decodes
        // the card's port through the second of them.
        openBridgeWindows(a);
        SleepMs(100);
    }
    if (a->bus_type == kPassiveBusPcmcia && inb(hw.status_port) == 0xFF) {
        DBG_L("CheckHardware: PCMCIA card not inserted");
        return -1;
    }
    return 1;
}

// Returns 1 once the card runs with interrupts enabled and 0 on failure. Each class sets its
// control shadow and resets its chips, the DSP cards load their kernel, and enabling the
// interrupts comes last.
int StartHardware(PassiveAdapter* a) {
    PassiveHw& hw = passive_hw;
    auto* dsp = static_cast<DspDriverContext*>(hw.dsp);
    uint32_t type = a->card_type;
    if (a->bus_type == kPassiveBusUsb) return StartUsbHardware(a);
    switch (a->card_class) {
    case 1: {
        uint8_t bits = 0;
        if (a->bus_type == kPassiveBusIsa) {
            // The interrupt number becomes a three-bit code: 3 and 4 give 2 and 3, 9 gives 1, and
            // 10 to 12 give 4 to 6. Other numbers are refused.
            uint32_t irq = a->interrupt_number;
            if (irq == 3 || irq == 4)
                bits = uint8_t(irq - 1);
            else if (irq == 9)
                bits = 1;
            else if (irq >= 10 && irq <= 12)
                bits = uint8_t(irq - 6);
            else {
                DBG_F("StartHardware: Invalid interrupt %d!", int(irq));
                return 0;
            }
        }
        // With interrupt 10 the shadow is 0x8C and dsp_control 0x84; the two differ only in bit 3.
        hw.control_shadow = uint8_t(bits | 0x88);
        hw.dsp_control = uint8_t((bits & 0x77) | 0x80);
        if (!DspLoadKernel(&hw, dsp)) return 0;
        break;
    }
    case 2:
        if (type == 64) {
            hw.control_shadow = 0x88;
            // Lowers bit 25 of the control word for 10 ms and raises it again, while bit 26 stays
            // set.
            writeBridgeControl(hw, 0x6000000);
            writeBridgeControl(hw, 0x4000000);
            SleepMs(10);
            writeBridgeControl(hw, 0x6000000);
            writeUpperBank(hw, 0, 1);
            hw.dsp_control = uint8_t(hw.control_shadow & 0xF7);
            // The kernel loads as on a class-14 card.
            hw.card_class = 14;
            // The result is kept aside so that the card class is restored on failure as well as on
            // success.
            int loaded = DspLoadKernel(&hw, dsp);
            hw.card_class = 2;
            if (!loaded) return 0;
        } else if (type == 69) {
            // Writes 0x85, the same value that goes into dsp_control. The shadow becomes 0x8D,
            // which adds bit 3.
            outb(hw.status_port, 133);
            hw.control_shadow = 141;
            SleepMs(10);
            hw.dsp_control = 133;
            if (!DspLoadKernel(&hw, dsp)) {
                DBG_V("veskStartHardware: DspLoadKernel Failed returning 0");
                return 0;
            }
        } else {
            hw.control_shadow = 0x88;
            hw.dsp_control = 0x80;
            if (!DspLoadKernel(&hw, dsp)) return 0;
        }
        break;
    case 3:
        hw.control_shadow = 0x88;
        // Type 67 has no status port, as CheckHardware leaves it at 0. The other cards get 128 for
        // half a second and then the shadow, which adds bit 3.
        if (type != 67) {
            outb(hw.status_port, 128);
            SleepMs(500);
            outb(hw.status_port, hw.control_shadow);
        }
        break;
    case 13:
        hw.control_shadow = 0;
        if (a->bus_type == kPassiveBusPci) {
            if (type == 50) {
                writeBridgeControl(hw, 0x2000000);
            } else if (type == 58 || type == 59) {
                writeBridgeControl(hw, 0x6000000);
                writeBridgeControl(hw, 0x4000000);
                SleepMs(10);
                writeBridgeControl(hw, 0x6000000);
            } else {
                writeBridgeControl(hw, 0x4000000);
            }
        }
        SleepMs(20);
        // For types 58 and 59 hw.ipac points to an IpacxDriver, so ipac_start must not be given
        // it.
        if (type != 58 && type != 59) ipac_start(static_cast<IpacDriver*>(hw.ipac));
        break;
    case 14:
        hw.control_shadow = 0x88;
        if (a->bus_type == kPassiveBusPci) {
            if (type == 65) {
                writeBridgeControl(hw, 0x6000000);
                writeBridgeControl(hw, 0x4000000);
                SleepMs(10);
                writeBridgeControl(hw, 0x6000000);
                WriteAuxReg(&hw, 0, 9);
            } else {
                // These cards get one value for 10 ms and then the operating value, unlike the
                // three-step sequence of type 65.
                writeBridgeControl(hw, 0x7000000);
                SleepMs(10);
                writeBridgeControl(hw, 0x4000000);
            }
        }
        hw.dsp_control = uint8_t(hw.control_shadow & 0xF7);
        if (!DspLoadKernel(&hw, dsp)) return 0;
        break;
    default:
        break;
    }
    EnableCall c{a, false};
    // EnableInterrupts runs synchronised with the interrupt routine, which therefore does not meet
    // half-initialised chips.
    SyncWithInterrupt(nullptr, enableSync, &c);
    if (!c.result) {
        DBG_F("StartHardware: Card in permanent interrupt condition!");
        return 0;
    }
    return 1;
}

// Opens the interrupt path, clears what is still pending, lets a chip raise an interrupt and waits
// for cliIsr to notice it. Returns 1 when it arrived.
int TestInterrupt(PassiveAdapter* a) {
    PassiveHw& hw = passive_hw;
    uint32_t type = a->card_type;
    if (a->bus_type == kPassiveBusPci) {
        if (a->card_class == 14 && hw.interrupt_control)
            WRITE_REGISTER_ULONG(hw.interrupt_control, type == 65 ? 0x20000 : 0x30000);
        else if ((a->card_class == 13 || type == 64) && hw.interrupt_control)
            WRITE_REGISTER_ULONG(hw.interrupt_control, 0x20000);
        else if (hw.pci_reset_port)
            outb(hw.pci_reset_port, hw.plx_value);
    }
    // These two bus types pass without a test.
    if (a->bus_type == 6 || a->bus_type == 7) return 1;
    if (type == 69 && hw.status_port) {
        outb(hw.status_port, 15);
        SleepMs(2);
        if (inb(hw.status_port) & 0x80) {
            runD(hw);
            toggleStatusBit7(hw);
            runB(hw);
        }
    } else if (a->card_class != 13 && a->card_class != 14 && type != 67 && hw.status_port) {
        // Both reads must show bit 0 before the pending interrupt is served and acknowledged.
        if ((inb(hw.status_port) & 1) && (inb(hw.status_port) & 1)) {
            runD(hw);
            outb(hw.status_port, uint8_t(hw.control_shadow & 0x7F));
        }
    }
    // Cleared just before the trigger, so that interrupts served earlier do not count as success.
    passive_int_seen = 0;
    switch (a->card_class) {
    case 1:
    case 2:
        if (type == 64 || type == 69)
            ipacx_irq_kick(static_cast<IpacxDriver*>(hw.ipac));
        else
            DspTriggerInt(&hw, static_cast<DspDriverContext*>(hw.dsp));
        break;
    case 3:
        if (type == 67)
            ipacxIrqTest(hw);
        else
            outb(hw.status_port, uint8_t(hw.control_shadow | 1));
        break;
    case 13:
        if (type == 58 || type == 59)
            ipacxIrqTest(hw);
        else
            ipac_irq_test(static_cast<IpacDriver*>(hw.ipac));
        break;
    case 14:
        // Without a scout driver nothing is triggered, and the outcome rests on whether an
        // interrupt comes by itself.
        if (hw.scout) scut_irq_test(static_cast<ScoutDriver*>(hw.scout));
        break;
    default:
        break;
    }
    // Looks ten times at intervals of 100 ms, so a card that stays silent fails after about a
    // second.
    for (int i = 0; i < 10; ++i) {
        SleepMs(100);
        if (passive_int_seen) return 1;
    }
    DBG_F("TestInterrupt: FAILURE, card does not interrupt!");
    return 0;
}

// Runs under SyncWithInterrupt when called through disableSync, but StopHardware and the IDI
// status request also call it directly.
bool DisableHardware(PassiveAdapter* a) {
    PassiveHw& hw = passive_hw;
    uint32_t type = a->card_type;
    if (a->bus_type == kPassiveBusUsb) return DisableUsbHardware(a);
    if (a->card_class == 13) {
        // 0xF7 clears bit 3, the bit that StartHardware sets in the shadow of most card classes.
        if (hw.status_port) outb(hw.status_port, uint8_t(hw.control_shadow & 0xF7));
        if (type == 58 || type == 59)
            ipacx_stop(static_cast<IpacxDriver*>(hw.ipac));
        else
            ipac_stop(static_cast<IpacDriver*>(hw.ipac));
    } else if (a->card_class == 3 && type == 67) {
        ipacx_stop(static_cast<IpacxDriver*>(hw.ipac));
    } else if (type == 69) {
        // The port is written only while the card counts as started. CheckHardware sets the flag,
        // and cliIsr clears it when the card no longer answers.
        if (hw.card_started) {
            outb(hw.status_port, 128);
            hw.card_started = 0;
        }
    } else {
        // The LEDs go dark together with bit 3. A shadow of 0xC8 with LED mask 64 becomes 0x88,
        // and 0x80 goes to the port.
        hw.control_shadow = uint8_t(hw.control_shadow & ~(hw.l1_led_mask | hw.l2_led_mask));
        if (hw.status_port) outb(hw.status_port, uint8_t(hw.control_shadow & 0xF7));
        // The PCI DSP card has no control port to hold its IPACX: the chip's
        // own masks keep it off the shared line.
        if (type == 64 && hw.ipac) ipacx_stop(static_cast<IpacxDriver*>(hw.ipac));
    }
    if (a->bus_type == kPassiveBusPci) {
        if ((a->card_class == 14 || a->card_class == 13) && hw.interrupt_control) {
            WRITE_REGISTER_ULONG(hw.interrupt_control, 0);
            WRITE_REGISTER_ULONG(hw.interrupt_control, 2);
            if (a->card_class == 14 && hw.scout) scut_irq_off(static_cast<ScoutDriver*>(hw.scout));
        } else if (hw.pci_reset_port) {
            outb(hw.pci_reset_port, 0);
        }
    }
    // From here on cliIsr no longer calls the channel handlers, and the cancelled timer cannot
    // start another pass.
    hw.device_present = 0;
    sys_CancelTimer(&a->dpc_timer);
    return true;
}

void StopHardware(PassiveAdapter* a) {
    // With a connected interrupt the shutdown must be synchronised with cliIsr; without one there
    // is nothing to synchronise with.
    if (a->interrupt_object)
        SyncWithInterrupt(nullptr, disableSync, a);
    else
        DisableHardware(a);
    if (a->vendor_flag) {
        // The hook gets a last call after the hardware is off and before it is forgotten. The call
        // is made before this function takes the stack lock.
        if (hooks.hook) hooks.hook(hooks.hook_arg);
        StackLock();
        dropHooks();
        vendor.saved_status = 2;
        StackUnlock();
        // Comes last, because the port writes of DisableHardware pass through these windows.
        closeBridgeWindows(a);
    }
}

// The codec path's port routine: the vendor port's bit 1 while a B channel
// is routed to the handset codec, the control port's bits 1 and 2 (bit 1
// with µ-law companding), and the ISAC's strobe selects.
void CodecPathPort(PassiveHw* hw, uint8_t mode) {
    uint8_t before = hw->control_shadow;
    // The old bits are cleared in the shadows first, so a change of route leaves nothing behind
    // and the other bits keep their state.
    hw->vendor_shadow = uint8_t(hw->vendor_shadow & ~0x02);
    hw->control_shadow = uint8_t(hw->control_shadow & ~0x06);
    // The base value 0x08 lies outside the mask. Mode 0x19 gives 0x11 and switches the path on,
    // while 0x08 alone gives 0 and leaves it off.
    if (mode & 0x77) {
        hw->vendor_shadow = uint8_t(hw->vendor_shadow | 0x02);
        hw->control_shadow = uint8_t(hw->control_shadow | 0x04 | (bch_ulaw ? 0x02 : 0));
    }
    if (hw->vendor_port) outb(hw->vendor_port, hw->vendor_shadow);
    if (hw->status_port) outb(hw->status_port, hw->control_shadow);
    if (hw->isac) isac_strobe_select(static_cast<IsacDChannel*>(hw->isac), mode);
    // The hook is requested only when bit 2 changes, so moving from one B channel to the other
    // does not trigger it.
    if ((before ^ hw->control_shadow) & 0x04) hooks.hook_pending = 1;
}

// ---- interrupt ---------------------------------------------------------------------------------

uint8_t cliIsr(KINTERRUPT*, void* context, TapiAdapter*) {
    if (inInterrupt.exchange(1)) return 1;
    auto* a = static_cast<PassiveAdapter*>(context);
    PassiveHw& hw = passive_hw;
    uint8_t claim = 1;
    bool present = hw.device_present != 0;
    if (a->card_class == 2 && a->card_type == 69) {
        if (present) {
            passive_int_seen = 1;
            inb(hw.status_port);
            // A value other than 1 in register 100 counts as a failure. Clearing card_started then
            // keeps DisableHardware from writing to the card.
            if (IpacRead(&hw, 100) == 1) {
                runD(hw);
                toggleStatusBit7(hw);
                runB(hw);
            } else {
                ++hw.int_failures;
                hw.card_started = 0;
            }
        }
    } else if (a->card_class == 2 && a->card_type == 64) {
        // Bit 1 of the interrupt control register shows that this card is the source; otherwise
        // the interrupt belongs to another device.
        if (!hw.interrupt_control || !(READ_REGISTER_ULONG(hw.interrupt_control) & 2)) {
            claim = 0;
        } else {
            passive_int_seen = 1;
            if (present) {
                runD(hw);
                // Bit 3 is low while the B side has work. It is acknowledged before runB, so this
                // write cannot wipe out a request that arrives while runB is working.
                if (!(readUpperBank(hw, 1) & 0x08)) {
                    writeUpperBank(hw, 1, 8);
                    runB(hw);
                }
            } else {
                writeUpperBank(hw, 1, 8);
            }
            // Written after the handlers and also when the device is not present, so the request
            // is acknowledged in both cases.
            WRITE_REGISTER_ULONG(hw.interrupt_control, 0x20002);
        }
    } else if (a->card_class == 13) {
        // Cards of this class without the PCI control register cannot be asked, so their
        // interrupts are claimed without a check.
        bool pci = a->bus_type == kPassiveBusPci && hw.interrupt_control;
        if (pci && !(READ_REGISTER_ULONG(hw.interrupt_control) & 2)) {
            claim = 0;
        } else {
            passive_int_seen = 1;
            if (present) runD(hw);
            if (pci) WRITE_REGISTER_ULONG(hw.interrupt_control, 0x20002);
        }
    } else if (a->card_class == 14) {
        if (!hw.interrupt_control || !(READ_REGISTER_ULONG(hw.interrupt_control) & 3)) {
            claim = 0;
        } else {
            passive_int_seen = 1;
            if (a->card_type == 65) {
                if (!present) {
                    WriteAuxReg(&hw, 0, 15);
                } else {
                    runD(hw);
                    // Bit 1 low means work for the B handler. As on type 64, the acknowledgement
                    // comes before the handler runs.
                    if (!(ReadAuxReg(&hw, 0) & 0x02)) {
                        WriteAuxReg(&hw, 0, 15);
                        if (hw.b_isr) hw.b_isr(hw.b_context);
                    }
                    WRITE_REGISTER_ULONG(hw.interrupt_control, 0x20002);
                }
            } else {
                if (present) {
                    runD(hw);
                    // Here the acknowledgement stands between the two handlers, after D and before
                    // B.
                    WRITE_REGISTER_ULONG(hw.interrupt_control, 0x30003);
                    if (hw.b_isr) hw.b_isr(hw.b_context);
                }
            }
        }
    } else if (a->card_class == 3 && a->card_type == 67) {
        passive_int_seen = 1;
        if (present) runD(hw);
    } else if (hw.status_port) {
        uint8_t st = inb(hw.status_port);
        // A clear bit 0 turns the interrupt away only on PCI and on bus type 4; on other buses it
        // is claimed all the same.
        if (!(st & 1) && (a->bus_type == kPassiveBusPci || a->bus_type == 4)) {
            claim = 0;
        } else {
            passive_int_seen = 1;
            // Repeats while the card still reports an interrupt, but at most ten times, so that a
            // stuck status bit cannot hold the processor here.
            for (int round = 0; round < 10 && (st & 1); ++round) {
                if (a->bus_type == kPassiveBusPcmcia && st == 0xFF) break;
                outb(hw.status_port, uint8_t(hw.control_shadow & 0x7F));
                if (present) {
                    runD(hw);
                    runB(hw);
                    if (vendor.isr) {
                        vendor.isr(hooks.hook_arg);
                        // Compares bit 1 of the status with the value saved by the vendor request.
                        // A status of 3 gives 1, which differs from a saved 0 or 2 and requests
                        // the hook.
                        if (((st >> 1) & 1) != vendor.saved_status) hooks.hook_pending = 1;
                    }
                } else {
                    // No handler will remove the cause, so the chips are silenced instead.
                    silenceChips(hw);
                }
                st = inb(hw.status_port);
            }
        }
    }
    // Reached on every path after the guard was taken; a return placed further up would lock out
    // later interrupts.
    inInterrupt.store(0);
    return claim;
}

// ---- IDI entry ---------------------------------------------------------------------------------

void cliIdiRequestEntry(ENTITY* e) {
    // The adapter may be null here; cliIdiRequest checks for that.
    cliIdiRequest(passive_hw.adapter, e);
}

namespace {

uint64_t get64(const uint8_t* b) {
    uint64_t v = 0;
    // Little-endian and byte by byte, so the field needs no alignment. The bytes 34 12 followed by
    // six zeros give 0x1234.
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

struct VendorSyncCall {
    uint8_t (*fn)(void*);
    void* arg;
    uint8_t result;
};

void vendorSyncCall(void* p) {
    auto* c = static_cast<VendorSyncCall*>(p);
    c->result = c->fn(c->arg);
}

// The sub-request is in byte 2. Rc starts as 0xFF for success and is replaced by 7 or 1 on
// refusal. The caller holds the stack lock.
void vendorRequest(ENTITY* e) {
    uint8_t* b = idiSyncBytes(e);
    PassiveHw& hw = passive_hw;
    e->Rc = 0xFF;
    bool present = DevicePresent() != 0;
    switch (b[2]) {
    case 129:
        // Installing needs a handler address, no handler installed so far, a second port and a
        // present device.
        if (!get64(b + 4) || vendor.isr || !hw.vendor_second_port || !present) {
            e->Rc = 7;
            return;
        }
        // The hooks are functions of the caller's driver: they are taken as given.
        vendor.isr = reinterpret_cast<void (*)(void*)>(uintptr_t(get64(b + 4)));
        // The request carries three 64-bit values, at offsets 4, 12 and 20: the interrupt handler,
        // the hook and the argument shared by both.
        hooks.hook = reinterpret_cast<void (*)(void*)>(uintptr_t(get64(b + 12)));
        hooks.hook_arg = reinterpret_cast<void*>(uintptr_t(get64(b + 20)));
        hooks.hook_pending = 0;
        hooks.hook_enabled = 1;
        // A new installation answers with the current state, just like request 130.
        [[fallthrough]];
    case 130:
        if (present) {
            // The reply holds the second port in bytes 28 to 31, followed by the vendor port, the
            // control shadow, the layer 1 state and the status port.
            idiSyncPutU32(e, 28, uint32_t(hw.vendor_second_port));
            b[32] = inb(hw.vendor_port);
            b[33] = hw.control_shadow;
            b[34] = BGetL1State(l2_line_d_id(0));
            b[35] = inb(hw.status_port);
            // Becomes the reference against which cliIsr detects a change.
            vendor.saved_status = uint8_t((b[35] >> 1) & 1);
            return;
        }
        // Only request 130 gets here, since 129 is refused without a device. The reply is cleared
        // and the hooks are dropped as for request 143.
        idiSyncPutU32(e, 28, 0);
        b[33] = b[34] = b[35] = 0;
        [[fallthrough]];
    case 143:
        dropHooks();
        vendor.saved_status = 2;
        return;
    case 131: {
        if (!present || !hw.vendor_second_port || !vendor.isr) {
            e->Rc = 1;
            return;
        }
        // A function of the caller's driver, run with the interrupt held off.
        VendorSyncCall call{reinterpret_cast<uint8_t (*)(void*)>(uintptr_t(get64(b + 36))),
                            reinterpret_cast<void*>(uintptr_t(get64(b + 44))), 0};
        if (!call.fn) {
            e->Rc = 1;
            return;
        }
        SyncWithInterrupt(nullptr, vendorSyncCall, &call);
        b[52] = call.result;
        return;
    }
    case 132:
        if (present) {
            // Bit 0 is kept in the shadow, so it survives later writes to the vendor port.
            hw.vendor_shadow = uint8_t(b[3] ? hw.vendor_shadow | 1 : hw.vendor_shadow & ~1);
            outb(hw.vendor_port, hw.vendor_shadow);
        }
        return;
    case 133:
        // Bit 2 goes to the port but not into the shadow, so the next write of the shadow takes it
        // back. With a shadow of 1 the port gets 5.
        if (present) outb(hw.vendor_port, uint8_t(hw.vendor_shadow | 4));
        return;
    default:
        e->Rc = 1;
        return;
    }
}

} // namespace

void cliIdiRequest(PassiveAdapter* a, ENTITY* e) {
    if (!e) return;
    uint8_t* b = idiSyncBytes(e);
    // Handled before the adapter check and outside the lock. The request is answered with 0xFF
    // even when there is no adapter to switch off.
    if (!e->Req && e->Rc == IDI_SYNC_REQ_XDI_DRIVER_STATUS && b[2] == 0xAF) {
        if (a) DisableHardware(a);
        e->Rc = 0xFF;
        return;
    }
    if (!a) return;
    StackLock();
    // A non-zero Req is a request for the stack: it is queued, and the timer set to 0 has it
    // processed soon. The requests below are answered in place.
    if (e->Req) {
        ent_request(e);
        sys_SetTimer(&a->dpc_timer, 0);
        StackUnlock();
        return;
    }
    const CardProperties* row = a->card_row;
    switch (e->Rc) {
    case IDI_SYNC_REQ_NAME: {
        // The line's own name comes first, then the model name from the card table. Card type 255
        // and a missing table row give an empty name.
        const char* name = a->card_type == 255 ? "" : a->line_name[0] ? a->line_name : row ? row->modelName : "";
        size_t n = std::strlen(name);
        // Cuts the name so that the terminating zero still fits.
        if (n > IDI_SYNC_NAME_MAX - 1) n = IDI_SYNC_NAME_MAX - 1;
        std::memcpy(b + 2, name, n);
        b[2 + n] = 0;
        DBG_V("Adapter Name '%s'", name);
        break;
    }
    case IDI_SYNC_REQ_SERIAL: {
        uint32_t serial = a->card_type == 255 ? 0 : stack_config.serial_number;
        idiSyncPutU32(e, 2, serial);
        DBG_V("Adapter Serial %ld", long(serial));
        break;
    }
    case IDI_SYNC_REQ_MAN_VERSION:
        e->Rc = 0xFF;
        b[2] = 7;
        b[3] = 0;
        break;
    case 128:
        if (a->vendor_flag) vendorRequest(e);
        break;
    case IDI_SYNC_REQ_XDI_DRIVER_STATUS:
        // Byte 3 reports the driver as running, and five 32-bit values follow from offset 8 on.
        b[3] = 0xA3;
        idiSyncPutU32(e, 8, a->card_type);
        idiSyncPutU32(e, 12, stack_config.nt2);
        idiSyncPutU32(e, 16, stack_config.permanent);
        idiSyncPutU32(e, 20, stack_config.stable_l2);
        idiSyncPutU32(e, 24, stack_config.tei_octet);
        e->Rc = 0xFF;
        break;
    case IDI_SYNC_REQ_PORTDRV_HOOK:
        e->Rc = 0xFF;
        break;
    case IDI_SYNC_REQ_RESET:
        // With 0xAE in byte 2 no reset takes place, yet the request is still answered as done.
        if (b[2] != 0xAE) {
            DBG_V("IDI_SYNC_REQ_RESET");
            // The lock is released for the time of the reset and taken again afterwards, so that
            // the common StackUnlock at the end stays balanced.
            StackUnlock();
            int ok = cliResetDevice(a, reinterpret_cast<void*>(uintptr_t(get64(b + 36))),
                                    reinterpret_cast<void*>(uintptr_t(get64(b + 44))), a->adapter_number);
            b[3] = ok ? 0xA3 : 0xAF;
            StackLock();
        }
        e->Rc = 0xFF;
        break;
    default:
        break;
    }
    StackUnlock();
}
