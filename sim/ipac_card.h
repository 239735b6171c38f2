// Register-level model of an ISA card with one IPAC (index port at the
// card's port, data port at port + 1, control/status port at port + 7), and
// the S/T bus that plays the NT for the cards plugged into it.
//
// The chip: register map and clear-on-read bits of the IPAC for what its
// driver uses; D-channel FIFO in 32-byte blocks (RPF, RME with RBCL_D and
// RSTA_D, XPR, XDU), B-channel FIFOs in HDLC mode (64-byte receive blocks
// with the status byte, 32-byte transmit blocks), STAR's command-executing
// bit (never set: commands complete at once), the TE side's C/I channel (the
// changed bit of CIR0 is cleared by a read that follows the ISTA_D read that
// reported CISQ, so a transmit path reading CIR0 loses no change), the
// auxiliary interrupt ATX = 0x00 raises. Other registers read back what was
// written. A B core in transparent mode (MODE_B 0xE0) with a time slot runs
// on the bus's byte clock: 8 bytes each millisecond each way (8000 bytes/s),
// the transmit FIFO drained (idle 0xFF when empty, XPR when 32 bytes are
// free), the received bytes presented in 64-byte blocks (RPF). A B core in
// HDLC mode meets the bus's bit stream through the bus's HDLC framer (flags,
// zero insertion, CRC): what it receives carries the status byte of the frame
// check. The interrupt
// output is a latched line: a rising edge raises the card's vector on its
// machine.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class StBus;

// The controller chip on the card: the IPAC, or the IPACX with its own
// register map on the same HDLC-controller core (D channel at 0x00-0x2F
// with the receive status byte left in the FIFO, C/I channel 0 at 0x2E,
// B channels at 0x70 and 0x80 with 64-byte FIFOs, chip ISTA at 0x60, the
// test interrupt through register 0x3F, layer 1 held by bit 0x08 of
// register 0x30).
//
// IsacHscx: the ISA card with an ISAC and an HSCX instead (the IPAC's D
// core and B cores as separate chips): the HSCX's register number at
// port + 4 and its data at the port, the ISAC's chip address at port + 6 and
// its data at port + 2, the control/status port at port + 7 with the
// interrupt latch in bit 0 (a write without bit 7 acknowledges it, one with
// bit 0 raises the test interrupt). The HSCX has 32-byte FIFOs and channel
// B's ISTA shows channel A's sources; the ISAC adds the IOM monitor channel
// (MOX1 bytes acknowledged one by one through MOSR and EXIR, the transfer
// between MOCR 0x30 and 0x20, SIN after an STCR start) and C/I channel 1.
enum class IpacChip { Ipac, Ipacx, IsacHscx };

class IpacCard {
  public:
    IpacCard(platform::Machine& m, uint32_t port, uint32_t irq, IpacChip chip = IpacChip::Ipac);
    IpacChip chip() const { return chip_; }
    ~IpacCard();
    IpacCard(const IpacCard&) = delete;
    IpacCard& operator=(const IpacCard&) = delete;

    uint32_t port() const { return port_; }
    uint32_t irq() const { return irq_; }
    platform::Machine& machine() { return machine_; }

    // A card that does not answer (reads 0xFF everywhere, no interrupt).
    void setAbsent(bool absent) { absent_ = absent; }
    bool absent() const { return absent_; }
    // ISA/HSCX card in its PCMCIA vendor form: the vendor port at port + 3
    // (what the card's side offers to reads, the values written to it).
    void setVendorInput(uint8_t v) { vendorIn_ = v; }
    const std::vector<uint8_t>& vendorWrites() const { return vendorOut_; }
    // A card whose interrupt line never rises.
    void setNoInterrupt(bool off) { noInterrupt_ = off; }

    // The IPACX on a card whose B channels a DSP serves (card type 69): the
    // register number at port + 5, its data at port + 4, and the status port
    // at port + 7 showing the chip's interrupt in bit 7.
    void setDspCardPorts(bool on) { dspPorts_ = on; }
    // The PCI form (card types 58 and 64): the chip's register r at byte
    // r * 4 of a memory window of 4 KiB, whose bytes 0xA00 and 0xA04 are the
    // bridge's upper bank registers 0 and 1; the bridge's interrupt control
    // register at the start of a second area of 64 bytes (bit 1 reads set
    // while the chip interrupts; written values kept), its control register
    // at byte 28.
    void attachPci(uint64_t window, uint64_t bridge);
    uint32_t interruptControl() const { return intControl_; }
    const std::vector<uint32_t>& bridgeControls() const { return bridgeControls_; }
    uint8_t upperBank(int i) const { return upperBank_[i & 1]; }

    // Layer 1 as the NT side drives it: C/I indication code (0 DR, 4 RSY,
    // 8 AR, 12 AI8).
    void indicate(uint8_t code);
    uint8_t ciCommand() const { return cix_; }
    uint8_t indication() const { return cir_; }
    bool activated() const { return cir_ == 12; }
    // D frames sent (CRC and flags are the wire's business).
    const std::vector<std::vector<uint8_t>>& dSent() const { return dSent_; }
    // A D frame from the line; bad: the CRC check failed.
    void receiveD(const std::vector<uint8_t>& frame, bool bad = false);
    // A B frame from the line for channel 0 (A) or 1 (B); bad: the CRC
    // check failed.
    void receiveB(int channel, const std::vector<uint8_t>& frame, bool bad = false);
    // The B channel (1 or 2) a core is switched to, 0 while it is not in
    // HDLC mode with a time slot.
    int bChannelOf(int core) const;
    // Transmit underrun of a B core: the frame being sent is aborted.
    void underrunB(int core);
    // ISAC/HSCX card: the monitor messages sent (address byte first), an
    // abort instead of the next acknowledgement, C/I channel 1 from the
    // codec, and the interrupt latch of the status port.
    const std::vector<std::vector<uint8_t>>& monitorSent() const { return monSent_; }
    void abortMonitor() { monAbort_ = true; }
    void indicateCi1(uint8_t code);
    bool latched() const { return testLatch_ || line_; }
    // The B channel (1 or 2) a core in transparent mode is switched to, else 0.
    int transparentChannelOf(int core) const;
    // The byte clock of a transparent core: the next `n` bytes it sends
    // (idle fill when its FIFO runs empty), and bytes it receives.
    std::vector<uint8_t> clockOut(int core, size_t n);
    void clockIn(int core, const std::vector<uint8_t>& bytes);

    uint8_t reg(uint8_t r) const { return regs_[r]; }
    std::vector<std::pair<uint8_t, uint8_t>>& writes() { return writes_; }
    bool interruptLine() const;

    void attach(StBus* bus) { bus_ = bus; }

    // A card whose chips sit behind a controller (a USB adapter's firmware)
    // takes what the bus brings here instead of in its registers: layer-1
    // indications, D frames and B frames (core, frame, CRC failed).
    std::function<void(uint8_t code)> onIndicate;
    std::function<void(const std::vector<uint8_t>&, bool bad)> onReceiveD;
    std::function<void(int core, const std::vector<uint8_t>&, bool bad)> onReceiveB;
    // Such a controller switches a core to HDLC mode on B channel 1 or 2
    // (0: off), as the chip's MODE and time slot registers would.
    void setHdlcChannel(int core, int bchannel);
    // The same in transparent mode: the core joins the bus's byte clock;
    // the controller hands it bytes to send (idle fill when none wait) and
    // takes the bytes it receives from `onStream`.
    void setTransparentChannel(int core, int bchannel);
    void sendStream(int core, const std::vector<uint8_t>& bytes);
    std::function<void(int core, const std::vector<uint8_t>&)> onStream;

  private:
    struct Rx {
        std::deque<std::vector<uint8_t>> queue; // frames waiting (D: frame; B: frame + status)
        std::deque<uint8_t> status;             // D: RSTA_D of each waiting frame
        std::vector<uint8_t> block;             // bytes of the block the host may read
        size_t blockPos = 0;
        size_t offset = 0;                      // bytes of the current frame presented so far
        bool active = false;
        uint8_t rbcl = 0, rsta = 0, rbch = 0;
    };
    struct Core { // one HSCX core
        uint8_t ista = 0, exir = 0, mask = 0xFF;
        std::vector<uint8_t> tx;
        Rx rx;
        size_t committed = 0;        // transparent: FIFO bytes released by XTF
        std::deque<uint8_t> stream;  // transparent: received bytes not yet presented
    };

    uint32_t read(uint32_t offset);
    void write(uint32_t offset, uint32_t value);
    uint8_t readReg(uint8_t r);
    void writeReg(uint8_t r, uint8_t v);
    uint8_t readRegX(uint8_t r);
    void writeRegX(uint8_t r, uint8_t v);
    int bChannelOfX(int core, uint8_t mode) const;
    void present(Rx& rx, size_t block, uint8_t& ista, bool withStatus);
    void releaseRx(Rx& rx, size_t block, uint8_t& ista, bool withStatus);
    void dCommand(uint8_t v);
    void bCommand(int core, uint8_t v);
    void presentStream(Core& core);
    void resetChip();
    void update();
    uint8_t chipIsta() const; // the sources, before the chip mask

    platform::Machine& machine_;
    uint32_t port_, irq_;
    IpacChip chip_ = IpacChip::Ipac;
    bool cic_ = false; // IPACX: C/I change not yet read
    uint64_t levelTicket_ = 0;
    // ISAC/HSCX card.
    uint8_t hscxAddr_ = 0, isacIndex_ = 0;
    bool testLatch_ = false, levelOut_ = false;
    bool monActive_ = false, monAbort_ = false;
    uint8_t mosr_ = 0, cir1_ = 0;
    bool ci1Changed_ = false;
    std::vector<std::vector<uint8_t>> monSent_;
    std::vector<uint64_t> tickets_;
    size_t bBlock() const { return chip_ == IpacChip::IsacHscx ? 32 : 64; }
    void later(std::function<void()> fn);
    void acknowledge();
    uint8_t isacHscxSources() const;
    bool absent_ = false, noInterrupt_ = false;
    bool dspPorts_ = false;
    uint64_t pciWindow_ = 0, pciBridge_ = 0;
    uint32_t intControl_ = 0;
    std::vector<uint32_t> bridgeControls_;
    uint8_t upperBank_[2] = {};
    uint8_t vendorIn_ = 0;
    std::vector<uint8_t> vendorOut_;
    uint8_t index_ = 0;
    uint8_t status_ = 0;
    uint8_t regs_[256] = {};
    uint8_t chipMask_ = 0xFF, maskD_ = 0xFF;
    uint8_t istaD_ = 0, exirD_ = 0;
    bool aux_ = false;
    uint8_t cir_ = 0;   // indication code
    bool cirChanged_ = false, cisqSeen_ = false;
    uint8_t cix_ = 0;
    std::vector<uint8_t> dTx_;
    Rx dRx_;
    Core core_[2];
    std::vector<std::vector<uint8_t>> dSent_;
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    bool line_ = false;
    StBus* bus_ = nullptr;
};

// The S/T bus with the NT's part: an activation request of one card
// activates every plugged card; D frames of one card reach every other
// active card, and take their time on the line (16 kbit/s with CRC and a
// flag: one frame after the other, a frame arrives when its last bit has).
// B1 and B2 are byte streams at 8000 bytes/s on the bus's byte clock: a
// frame of an HDLC-mode core is framed into bits (flags, zero insertion,
// CRC-16) by the card's HDLC transmitter on that channel, and every other
// card on the channel deframes the wire's bits with its own HDLC receiver,
// handing good and failed frames to its cores switched to that channel.
class StBus {
  public:
    StBus();
    ~StBus();
    StBus(const StBus&) = delete;
    StBus& operator=(const StBus&) = delete;
    void plug(IpacCard* card);
    void unplug(IpacCard* card);
    bool plugged(const IpacCard* card) const;
    // NT-side activation and deactivation.
    void activate();
    void deactivate();
    bool active() const { return active_; }
    // Called by the cards.
    void activationRequest(IpacCard* from);
    void sendD(IpacCard* from, const std::vector<uint8_t>& frame);
    void sendB(IpacCard* from, int bchannel, const std::vector<uint8_t>& frame);
    // A card switched a core's mode or time slot: the byte clock runs while
    // a transparent core is on the bus.
    void modeChanged();
    // Every D frame on the bus, in order (for captures), and every B frame
    // with its B channel.
    const std::vector<std::vector<uint8_t>>& dFrames() const { return dFrames_; }
    const std::vector<std::pair<int, std::vector<uint8_t>>>& bFrames() const { return bFrames_; }
    std::function<void(const std::vector<uint8_t>&)> dTap;
    // Every B frame as a card sends it, with its sender and B channel.
    std::function<void(const IpacCard* from, int bchannel, const std::vector<uint8_t>&)> bTap;
    // The bytes of HDLC bit stream a card puts on B channel 1 or 2 in one
    // clock step, before they reach the wire (a test may corrupt them).
    std::function<void(const IpacCard* from, int bchannel, std::vector<uint8_t>& bits)> bWire;
    // A D frame for which this answers true is lost on the line (it is
    // still in dFrames()).
    std::function<bool(const std::vector<uint8_t>&)> dDrop;

  private:
    struct HdlcPort; // one card's HDLC transmitter and receiver on one B channel
    HdlcPort& hdlcPort(IpacCard* card, int bchannel);
    std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>>
    hdlcStep(int bchannel, const std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>>& stream);
    std::vector<std::unique_ptr<HdlcPort>> hdlc_;
    size_t bRun_[3] = {}; // bytes the byte clock still runs for HDLC frames

    void clock();
    // Runs `deliver` when a frame of `bytes` has crossed a channel whose line
    // is busy until `lineFree` (100 ns units per byte: `byteTime`).
    void afterLine(uint64_t& lineFree, size_t bytes, uint64_t byteTime, std::function<void()> deliver);

    std::vector<IpacCard*> cards_;
    bool active_ = false;
    uint64_t clockTicket_ = 0;
    uint64_t dFree_ = 0;
    std::vector<uint64_t> deliveries_;
    std::vector<std::vector<uint8_t>> dFrames_;
    std::vector<std::pair<int, std::vector<uint8_t>>> bFrames_;
};

} // namespace sim
