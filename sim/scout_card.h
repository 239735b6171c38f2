// Register-level model of a PCI passive card built around the SCOUT ISDN
// telephone chip (controller class 14).
//
// The card has two memory areas: the bridge memory (the interrupt-control
// register at offset 0, the bridge control register at offset 28) and the
// chip's window (chip register r at r x 4, the upper register bank at
// 0xA00 + r x 4).
//
// The chip, for what its driver uses:
// - the HDLC D core: FIFO at 0x00 in 32-byte blocks, interrupt status 0x20
//   (RME 0x80, RPF 0x40, RFO 0x20, XPR 0x10, XMR 0x08, XDU 0x04; cleared by
//   the read), status/command 0x21 (read bit 0x40: transmit FIFO writable;
//   commands 0x80 RMC, 0x08 XTF, 0x0A XTF+XME, 0x01 XRES), receive count
//   0x26/0x27 and status 0x28 (0x20 valid frame). The receive status byte
//   stays in the FIFO behind the frame and is counted;
// - layer 1 of the TE side at 0x2E: read bit 0x08 a new indication, bits 4-7
//   its code; a write of 0x81 requests activation on the S/T bus;
// - the main interrupt status 0x3C (0x01 HDLC, 0x02 monitor, 0x20 layer 1,
//   0x40 timer/codec) with the mask written to the same register;
// - the timer: runs while bit 0x04 of 0x59 is clear, each period sets bit
//   0x04 of 0x58 (written 0x04 to acknowledge);
// - the codec command window 0x60-0x6F, the block handshake on 0x6F (read
//   bit 0x10 while the codec is busy) and the coefficient window 0x80-0xFF;
// - the IOM monitor channel: transmit data 0x5C, status 0x5D (0x20 byte
//   taken, 0x10 abort; cleared by the read), control 0x5E (0x30 start, 0x00
//   end), 0x5F bit 0x04 busy;
// - the upper bank: register 0 (bit 1 clear: the DSP side interrupts;
//   written 15 to acknowledge), register 1 (read back), register 2 (the hook
//   and plug inputs).
// Other registers read back what was written.
//
// The interrupt: the chip's sources through its mask give the line; the
// card interrupts while the line is set and the interrupt-control register
// has bit 1, and again a moment after an acknowledgement that leaves it set.
#pragma once

#include "sim/ipac_card.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

// The handset codec behind a monitor channel: the messages it received
// (address byte first).
struct IomCodec {
    std::vector<std::vector<uint8_t>> messages;
};

class ScoutCard {
  public:
    static constexpr uint32_t kBridgeLength = 0x40;
    static constexpr uint32_t kWindowLength = 0x1000;

    // busPort: an unused I/O port for the card's port on the S/T bus.
    ScoutCard(platform::Machine& m, uint64_t bridgePhysical, uint64_t windowPhysical, uint32_t irq,
              uint32_t busPort);
    ~ScoutCard();
    ScoutCard(const ScoutCard&) = delete;
    ScoutCard& operator=(const ScoutCard&) = delete;

    void plug(StBus* bus);
    void unplug();
    // The card's port on the bus (layer-1 state and D frames as the bus sees them).
    IpacCard& busPort() { return *port_; }

    // Layer 1: an indication from the line side (TE codes: 0, 1, 4, 8, 12, 13).
    void indicate(uint8_t code);
    // A D frame from the line; bad: the frame check failed.
    void receiveD(const std::vector<uint8_t>& frame, bool bad = false);
    const std::vector<std::vector<uint8_t>>& dSent() const { return dSent_; }
    // The transmitter gives up the frame it is sending: an underrun (0x04)
    // or a request to repeat it (0x08) in the HDLC interrupt status; what
    // was written of the frame does not go out.
    void abortTransmit(uint8_t bits);

    // The monitor channel: what the codec behind it received, an abort
    // instead of the next acknowledgement, acknowledgements withheld for `n`
    // bytes once `after` more bytes were acknowledged, and the monitor shown
    // busy for the next `n` reads of 0x5F; a monitor status raised on its
    // own (0x20 byte taken, 0x10 abort), whether a transfer runs or not.
    IomCodec& codec() { return codec_; }
    void abortMonitor() { monAbort_ = true; }
    void raiseMonitorStatus(uint8_t bits);
    void withholdAcks(int n, int after = 0) {
        monWithhold_ = n;
        monAcksBefore_ = after;
    }
    void setMonitorBusy(int reads) { monBusyReads_ = reads; }
    // The codec keeps a requested coefficient block busy while set.
    void setCodecBusy(bool busy) { codecBusy_ = busy; }
    // Blocks the codec took: block number and its 8 coefficient bytes.
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& blocks() const { return blocks_; }
    // The hook and plug inputs (upper bank register 2).
    void setHookInputs(uint8_t bits) { upper_[2] = bits; }
    uint8_t upper(uint8_t r) const { return upper_[r & 0x0F]; }

    // Chip registers and the writes to them (register, value), in order; a
    // write to upper-bank register r is listed as register kUpper + r.
    static constexpr uint16_t kUpper = 0x100;
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    std::vector<std::pair<uint16_t, uint8_t>>& writes() { return writes_; }
    uint32_t interruptControl() const { return control_; }
    uint32_t bridgeControl() const { return bridge_; }
    // Timer periods that passed while the timer ran.
    uint32_t timerTicks() const { return timerTicks_; }
    bool timerRunning() const { return (regs_[0x59] & 0x04) == 0; }

  private:
    uint8_t readReg(uint8_t r);
    void writeReg(uint8_t r, uint8_t v);
    uint8_t sources() const;
    void update();
    void presentRx();
    void timerStep();
    void monAck();

    platform::Machine& machine_;
    uint64_t bridgePhysical_, windowPhysical_;
    uint32_t irq_;
    std::unique_ptr<IpacCard> port_;
    StBus* bus_ = nullptr;

    uint8_t regs_[256] = {};
    uint8_t upper_[16] = {};
    uint8_t mask_ = 0xFF;
    uint8_t ista_ = 0;        // HDLC interrupt status
    bool l1New_ = false;
    uint8_t l1Code_ = 0;
    uint8_t mon_ = 0;         // monitor status
    uint32_t control_ = 0, bridge_ = 0;
    bool line_ = false;
    uint64_t lineTicket_ = 0, timerTicket_ = 0, monTicket_ = 0;
    uint32_t timerTicks_ = 0;

    std::vector<uint8_t> tx_;
    std::vector<std::vector<uint8_t>> dSent_;
    struct RxFrame {
        std::vector<uint8_t> bytes; // frame and status byte
        bool valid;
    };
    std::vector<RxFrame> rxQueue_;
    std::vector<uint8_t> rxBlock_;
    size_t rxBlockPos_ = 0, rxOffset_ = 0;
    bool rxWaitRelease_ = false;

    bool monActive_ = false, monAbort_ = false;
    int monWithhold_ = 0, monAcksBefore_ = 0, monBusyReads_ = 0;
    std::vector<uint8_t> monMsg_;
    IomCodec codec_;
    bool codecBusy_ = false;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> blocks_;
    std::vector<std::pair<uint16_t, uint8_t>> writes_;
};

} // namespace sim
