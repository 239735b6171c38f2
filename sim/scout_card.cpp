/*
 * Turns host accesses to two memory ranges into chip register reads and writes, and turns bus,
 * timer and monitor events into status bits. Register accesses go through readReg and writeReg,
 * whose side effects move the receive queue, the transmit buffer and the monitor message along.
 * Changes to an interrupt source or to the mask end in update, which works out the interrupt line
 * and raises the interrupt when it rises. Timer periods, monitor acknowledgements and repeated
 * interrupts run as scheduler callbacks, each with a ticket that is 0 while none is pending.
 */
#include "sim/scout_card.h"

#include "platform/machine.h"
#include "platform/ndis_interrupt.h"

namespace sim {

namespace {
constexpr uint8_t kRme = 0x80, kRpf = 0x40, kXpr = 0x10;
constexpr uint32_t kUpperBase = 0xA00;
constexpr uint64_t kTimerPeriod = 20000; // 100 ns units: 2 ms for the driver's kick value
constexpr uint64_t kIomByte = 1250;      // one IOM frame, 125 us
constexpr size_t kBlock = 32;
} // namespace

ScoutCard::ScoutCard(platform::Machine& m, uint64_t bridgePhysical, uint64_t windowPhysical, uint32_t irq,
                     uint32_t busPort)
    : machine_(m), bridgePhysical_(bridgePhysical), windowPhysical_(windowPhysical), irq_(irq),
      port_(std::make_unique<IpacCard>(m, busPort, 0)) {
    platform::MemoryRegion b;
    b.physical = bridgePhysical;
    b.length = kBridgeLength;
    b.read = [this](uint32_t offset, int) -> uint32_t {
        // The two low bits show the line as it is now, whatever was written there; the other bits
        // read back the last write.
        if (offset == 0) return (control_ & ~3u) | (line_ ? 3u : 0u);
        if (offset == 28) return bridge_;
        return 0;
    };
    b.write = [this](uint32_t offset, int, uint32_t value) {
        if (offset == 28) bridge_ = value;
        if (offset != 0) return;
        control_ = value;
        // An acknowledgement that leaves the line set interrupts again.
        if (line_ && control_ && !lineTicket_)
            lineTicket_ = platform::Scheduler::instance().postAfterMs(1, nullptr, platform::RunLevel::Device, [this] {
                // The ticket is cleared first so that a later acknowledgement can post again. Line
                // and control are tested anew because either may have changed during the wait.
                lineTicket_ = 0;
                if (line_ && control_) platform::raiseInterrupt(&machine_, irq_);
            }, "SCOUT card interrupt level");
    };
    machine_.addMemoryRegion(b);
    platform::MemoryRegion w;
    w.physical = windowPhysical;
    w.length = kWindowLength;
    w.minAccess = w.maxAccess = 1;
    w.read = [this](uint32_t offset, int) -> uint32_t {
        // Registers lie four bytes apart: offset 0x80 reads register 0x20, and the last one,
        // 0x3FC, gives 255, which still fits the byte. Offsets between registers read 0xFF.
        if (offset < 0x400 && offset % 4 == 0) return readReg(uint8_t(offset / 4));
        if (offset >= kUpperBase && offset < kUpperBase + 64 && offset % 4 == 0) {
            uint8_t r = uint8_t((offset - kUpperBase) / 4);
            return r == 0 ? uint8_t(upper_[0] | 0x02) : upper_[r];
        }
        return 0xFF;
    };
    w.write = [this](uint32_t offset, int, uint32_t value) {
        if (offset < 0x400 && offset % 4 == 0) return writeReg(uint8_t(offset / 4), uint8_t(value));
        if (offset >= kUpperBase && offset < kUpperBase + 64 && offset % 4 == 0) {
            uint8_t r = uint8_t((offset - kUpperBase) / 4);
            writes_.emplace_back(uint16_t(kUpper + r), uint8_t(value));
            // Register 2 holds inputs set through setHookInputs, so a host write is logged but
            // doesn't change them.
            if (r != 2) upper_[r] = uint8_t(value);
        }
    };
    machine_.addMemoryRegion(w);
    // Bit 0x04 set means stopped: the timer stays idle until the host clears it.
    regs_[0x59] = 0xFF;
    port_->onIndicate = [this](uint8_t code) { indicate(code == 12 ? 12 : 0); };
    port_->onReceiveD = [this](const std::vector<uint8_t>& f, bool bad) { receiveD(f, bad); };
}

// The port's callbacks are dropped before unplugging, so nothing the port reports while it is
// taken down reaches this card. Pending tickets are cancelled because their callbacks hold this
// object.
ScoutCard::~ScoutCard() {
    auto& s = platform::Scheduler::instance();
    port_->onIndicate = nullptr;
    port_->onReceiveD = nullptr;
    unplug();
    for (uint64_t t : {lineTicket_, timerTicket_, monTicket_})
        if (t) s.cancel(t);
    port_.reset();
    machine_.removeMemoryRegion(windowPhysical_);
    machine_.removeMemoryRegion(bridgePhysical_);
}

void ScoutCard::plug(StBus* bus) {
    unplug();
    bus_ = bus;
    bus->plug(port_.get());
}

void ScoutCard::unplug() {
    if (bus_) bus_->unplug(port_.get());
    bus_ = nullptr;
}

// Repeating the same code still counts as a new indication and sets the source again.
void ScoutCard::indicate(uint8_t code) {
    l1Code_ = uint8_t(code & 0x0F);
    l1New_ = true;
    update();
}

void ScoutCard::receiveD(const std::vector<uint8_t>& frame, bool bad) {
    if (frame.empty()) return;
    RxFrame f{frame, !bad};
    // The status byte travels as the last byte of the frame, so a 32-byte frame takes 33 bytes and
    // needs a second block for the status alone.
    f.bytes.push_back(bad ? 0x80 : 0xA0);
    rxQueue_.push_back(std::move(f));
    presentRx();
}

// The next block of the frame at the head of the queue, once the host
// released the last one.
void ScoutCard::presentRx() {
    if (rxWaitRelease_ || rxQueue_.empty()) return;
    const RxFrame& f = rxQueue_.front();
    size_t left = f.bytes.size() - rxOffset_;
    size_t n = left > kBlock ? kBlock : left;
    rxBlock_.assign(f.bytes.begin() + long(rxOffset_), f.bytes.begin() + long(rxOffset_ + n));
    rxBlockPos_ = 0;
    rxOffset_ += n;
    rxWaitRelease_ = true;
    // A remainder of exactly 32 bytes is already the end. A 40-byte frame makes 41 with its
    // status: first 32 bytes with RPF, then 9 with RME and a count of 41.
    if (left > kBlock) {
        ista_ |= kRpf;
    } else {
        size_t total = f.bytes.size();
        regs_[0x26] = uint8_t(total);
        // The count covers the whole frame, not the last block, and is kept to 12 bits: 300 gives
        // 0x2C in 0x26 and 0x01 in 0x27.
        regs_[0x27] = uint8_t((total >> 8) & 0x0F);
        regs_[0x28] = f.valid ? 0x20 : 0x00;
        ista_ |= kRme;
    }
    update();
}

uint8_t ScoutCard::sources() const {
    uint8_t s = 0;
    if (ista_) s |= 0x01;
    if (mon_) s |= 0x02;
    if (l1New_) s |= 0x20;
    if (regs_[0x58] & 0x04) s |= 0x40;
    return s;
}

// Only a rising line interrupts. A masked source stays pending, so opening the mask later raises
// the interrupt then.
void ScoutCard::update() {
    bool line = (sources() & ~mask_) != 0;
    if (line && !line_ && control_) platform::raiseInterrupt(&machine_, irq_);
    line_ = line;
}

void ScoutCard::timerStep() {
    timerTicket_ = 0;
    // A stopped timer ends the chain here by not posting again; clearing the stop bit in 0x59
    // starts a new one.
    if (!timerRunning()) return;
    ++timerTicks_;
    regs_[0x58] |= 0x04;
    update();
    timerTicket_ = platform::Scheduler::instance().post(platform::Scheduler::instance().now() + kTimerPeriod, nullptr,
                                                        nullptr, platform::RunLevel::Device,
                                                        [this] { timerStep(); }, "SCOUT timer");
}

void ScoutCard::monAck() {
    monTicket_ = 0;
    if (!monActive_) return;
    // Bytes to be acknowledged are counted down before withholding begins: withholdAcks(2, 1)
    // acknowledges one byte, then stays silent for two. A requested abort waits until neither
    // applies.
    if (monAcksBefore_ > 0) {
        --monAcksBefore_;
    } else if (monWithhold_ > 0) {
        --monWithhold_;
        return;
    }
    if (monAbort_) {
        monAbort_ = false;
        // With the transfer inactive, a later end command delivers nothing to the codec.
        monActive_ = false;
        mon_ |= 0x10;
    } else {
        mon_ |= 0x20;
    }
    update();
}

void ScoutCard::abortTransmit(uint8_t bits) {
    tx_.clear();
    ista_ |= bits;
    update();
}

void ScoutCard::raiseMonitorStatus(uint8_t bits) {
    mon_ |= bits;
    update();
}

uint8_t ScoutCard::readReg(uint8_t r) {
    switch (r) {
    case 0x00: {
        uint8_t v = rxBlockPos_ < rxBlock_.size() ? rxBlock_[rxBlockPos_] : 0;
        if (rxBlockPos_ < rxBlock_.size()) ++rxBlockPos_;
        return v;
    }
    case 0x20: {
        uint8_t v = ista_;
        ista_ = 0;
        update();
        return v;
    }
    case 0x21:
        return 0x40; // blocks go out at once: the transmit FIFO is always writable
    case 0x2E: {
        // The code fills the upper four bits: a new code 12 reads 0xC8, and 0xC0 on the next read.
        uint8_t v = uint8_t(l1Code_ << 4 | (l1New_ ? 0x08 : 0));
        l1New_ = false;
        update();
        return v;
    }
    case 0x3C:
        return uint8_t(sources() & ~mask_);
    case 0x5D: {
        uint8_t v = mon_;
        mon_ = 0;
        update();
        return v;
    }
    case 0x5F:
        if (monBusyReads_ > 0) {
            --monBusyReads_;
            return uint8_t(regs_[0x5F] | 0x04);
        }
        return uint8_t(regs_[0x5F] & ~0x04);
    case 0x6F:
        return codecBusy_ ? 0x10 : 0x00;
    default:
        return regs_[r];
    }
}

void ScoutCard::writeReg(uint8_t r, uint8_t v) {
    // Logged before the dispatch, so writes that change nothing, such as those to 0x20, are listed
    // too.
    writes_.emplace_back(r, v);
    auto& s = platform::Scheduler::instance();
    switch (r) {
    case 0x00:
        tx_.push_back(v);
        return;
    case 0x20:
        return;
    case 0x21:
        if (v & 0x01) tx_.clear();
        if (v & 0x40) {
            rxQueue_.clear();
            rxBlock_.clear();
            rxOffset_ = 0;
            rxWaitRelease_ = false;
        }
        if (v & 0x80) {
            rxWaitRelease_ = false;
            // The frame leaves the queue only once its last block was handed out; releasing an
            // earlier block keeps it at the head, and presentRx continues at rxOffset_.
            if (!rxQueue_.empty() && rxOffset_ >= rxQueue_.front().bytes.size()) {
                rxQueue_.erase(rxQueue_.begin());
                rxOffset_ = 0;
            }
            presentRx();
        }
        if (v & 0x08) {
            // Without the end bit the bytes stay in tx_ and the next block is added to them: 32
            // bytes and 0x08, then 8 bytes and 0x0A, make one 40-byte frame. It is recorded in
            // dSent_ even when no activated bus carries it.
            if (v & 0x02) {
                dSent_.push_back(tx_);
                if (bus_ && bus_->plugged(port_.get()) && port_->activated()) bus_->sendD(port_.get(), tx_);
                tx_.clear();
            }
            ista_ |= kXpr;
            update();
        }
        return;
    case 0x2E:
        regs_[r] = v;
        if (v == 0x81 && bus_ && bus_->plugged(port_.get())) bus_->activationRequest(port_.get());
        return;
    case 0x3C:
        mask_ = v;
        update();
        return;
    case 0x58:
        // Writing a 1 clears that bit; zeros leave theirs alone.
        regs_[0x58] = uint8_t(regs_[0x58] & ~v);
        update();
        return;
    case 0x59:
        regs_[0x59] = v;
        if (timerRunning() && !timerTicket_)
            timerTicket_ = s.post(s.now() + kTimerPeriod, nullptr, nullptr, platform::RunLevel::Device,
                                  [this] { timerStep(); }, "SCOUT timer");
        return;
    case 0x5C:
        regs_[r] = v;
        // Before the start only the latest byte is kept, as the start command sends that one.
        if (!monActive_) {
            monMsg_.assign(1, v);
            return;
        }
        monMsg_.push_back(v);
        if (!monTicket_)
            monTicket_ = s.post(s.now() + kIomByte, nullptr, nullptr, platform::RunLevel::Device,
                                [this] { monAck(); }, "SCOUT monitor byte");
        return;
    case 0x5E:
        regs_[r] = v;
        if (v == 0x30) {
            // A start (or a restart) sends the byte written last.
            monMsg_.assign(1, regs_[0x5C]);
            monActive_ = true;
            if (!monTicket_)
                monTicket_ = s.post(s.now() + kIomByte, nullptr, nullptr, platform::RunLevel::Device,
                                    [this] { monAck(); }, "SCOUT monitor byte");
        } else if (v == 0x00 && monActive_) {
            monActive_ = false;
            codec_.messages.push_back(monMsg_);
        }
        return;
    case 0x6F:
        regs_[r] = v;
        if (v < 0x10) {
            uint8_t n = uint8_t(v & 0x0F);
            std::vector<uint8_t> coeff;
            // Block n takes its bytes from 0x80 + 8n: block 2 is read from 0x90 to 0x97, and block
            // 15 ends at 0xFF. They must be written before this command.
            for (int k = 0; k < 8; ++k) coeff.push_back(regs_[uint8_t(0x80 + 8 * (n & 0x0F) + k)]);
            blocks_.emplace_back(n, coeff);
        }
        return;
    default:
        regs_[r] = v;
        return;
    }
}

} // namespace sim
