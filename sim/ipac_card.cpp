// Register-level IPAC card model and the S/T bus.
#include "sim/ipac_card.h"

#include "platform/machine.h"
#include "platform/ndis_interrupt.h"

#include <algorithm>
#include <memory>

// After the standard headers (telephony.h defines names that <cmath>
// declares); telephony.h first: hdlc.h builds on its declarations.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>

namespace sim {

namespace {
// The first three bits are used alike in the D channel's status (istaD_) and in each core's
// status; kCisq is set only in istaD_.
constexpr uint8_t kRme = 0x80, kRpf = 0x40, kXpr = 0x10, kCisq = 0x04;
constexpr size_t kDBlock = 32;
constexpr size_t kClockBytes = 8;   // per B channel and clock step
constexpr uint64_t kClockMs = 1;    // 8000 bytes/s
constexpr size_t kXfifoHalf = 32;   // XPR: this much of the transmit FIFO is free
constexpr uint8_t kIdle = 0xFF;
// Eight bits at 16 kbit/s take 0.5 ms, which is 5000 units of 100 ns.
constexpr uint64_t kDByteTime = 5000; // 100 ns units: 16 kbit/s
// Eight bits at 64 kbit/s take 125 us, so the kClockBytes of one clock step fill exactly kClockMs.
constexpr uint64_t kBByteTime = 1250; // 100 ns units: 64 kbit/s
} // namespace

// The port callbacks capture this, so the card must keep its address until the destructor has
// removed the range.
IpacCard::IpacCard(platform::Machine& m, uint32_t port, uint32_t irq, IpacChip chip)
    : machine_(m), port_(port), irq_(irq), chip_(chip) {
    platform::PortRange r;
    r.base = port;
    r.count = 8;
    r.read = [this](uint32_t offset, int) { return read(offset); };
    r.write = [this](uint32_t offset, int, uint32_t value) { write(offset, value); };
    machine_.addPortRange(r);
    resetChip();
}

IpacCard::~IpacCard() {
    // Off the bus first: the unplug's indication may queue work of this card.
    if (bus_) bus_->unplug(this);
    // The queued callbacks capture this and must not outlive the card. They are cancelled after
    // the unplug because its indication can run update(), which may post a new level ticket.
    if (levelTicket_) platform::Scheduler::instance().cancel(levelTicket_);
    for (uint64_t t : tickets_) platform::Scheduler::instance().cancel(t);
    machine_.removePortRange(port_);
    if (pciWindow_) machine_.removeMemoryRegion(pciWindow_);
    if (pciBridge_) machine_.removeMemoryRegion(pciBridge_);
}

// Maps the chip's registers into a byte-wide memory window, one register every four bytes: offset
// 0x284 is register 0xA1. A second, dword-wide region stands for the bridge. Both end up in the
// same readReg and writeReg or line state as the port access. The addresses are kept because the
// destructor removes the regions by them, taking zero as not mapped.
void IpacCard::attachPci(uint64_t window, uint64_t bridge) {
    pciWindow_ = window;
    pciBridge_ = bridge;
    platform::MemoryRegion w;
    w.physical = window;
    w.length = 0x1000;
    w.minAccess = w.maxAccess = 1;
    w.read = [this](uint32_t offset, int) -> uint32_t {
        if (absent_) return 0xFF;
        // These two byte latches lie above the register area, whose last offset is 0x3FC, so they
        // cannot hide a chip register.
        if (offset == 0xA00 || offset == 0xA04) return upperBank_[offset == 0xA04];
        return offset % 4 == 0 && offset / 4 < 256 ? readReg(uint8_t(offset / 4)) : 0xFF;
    };
    w.write = [this](uint32_t offset, int, uint32_t value) {
        if (absent_) return;
        if (offset == 0xA00 || offset == 0xA04)
            upperBank_[offset == 0xA04] = uint8_t(value);
        else if (offset % 4 == 0 && offset / 4 < 256)
            writeReg(uint8_t(offset / 4), uint8_t(value));
    };
    machine_.addMemoryRegion(w);
    platform::MemoryRegion b;
    b.physical = bridge;
    b.length = 64;
    b.minAccess = b.maxAccess = 4;
    b.read = [this](uint32_t offset, int) -> uint32_t {
        // Bit 1 shows the live interrupt line whatever was last written there; the other bits read
        // back as stored.
        if (offset == 0) return (intControl_ & ~2u) | (line_ ? 2u : 0u);
        return offset == 28 && !bridgeControls_.empty() ? bridgeControls_.back() : 0;
    };
    b.write = [this](uint32_t offset, int, uint32_t value) {
        if (offset == 0) intControl_ = value;
        // Each write is kept as history, and a read of the same offset returns the latest one.
        if (offset == 28) bridgeControls_.push_back(value);
    };
    machine_.addMemoryRegion(b);
}

// Returns the chip to its start state, dropping staged and queued frames of the D channel and both
// cores. The line state cir_ is left alone, since it belongs to the bus and not to the chip's
// registers.
void IpacCard::resetChip() {
    std::fill(std::begin(regs_), std::end(regs_), 0);
    // A set mask bit blocks its source, so the D channel and the chip output stay quiet until the
    // driver opens the masks.
    chipMask_ = maskD_ = 0xFF;
    istaD_ = exirD_ = 0;
    aux_ = false;
    cisqSeen_ = false;
    cic_ = false;
    dTx_.clear();
    dRx_ = Rx{};
    for (auto& c : core_) c = Core{};
    update();
}

// Decodes the eight ports in one of three layouts, each reaching the registers through an index
// port and a data port. With IsacHscx there are two index and data pairs: the port 2 pair is moved
// up by 0x80, so index 0x20 reaches register 0xA0, the D channel's status.
uint32_t IpacCard::read(uint32_t offset) {
    if (absent_) return 0xFF;
    if (chip_ == IpacChip::IsacHscx) {
        switch (offset) {
        case 0: return readReg(uint8_t(hscxAddr_ & 0x7F));
        case 2: return readReg(uint8_t(0x80 | (isacIndex_ & 0x3F)));
        case 3: return vendorIn_;
        case 4: return hscxAddr_;
        case 6: return isacIndex_;
        case 7: return uint8_t((status_ & 0xFE) | (latched() ? 1 : 0));
        default: return 0xFF;
        }
    }
    if (dspPorts_) {
        switch (offset) {
        case 4: return readReg(index_);
        case 5: return index_;
        // In this layout the line state sits in bit 7 of the status port; in the plain layout
        // below it is bit 0.
        case 7: return uint8_t((status_ & 0x7F) | (line_ ? 0x80 : 0));
        default: return 0;
        }
    }
    switch (offset) {
    case 0: return index_;
    case 1: return readReg(index_);
    case 7: return uint8_t((status_ & 0xFE) | (line_ ? 1 : 0));
    default: return 0;
    }
}

void IpacCard::write(uint32_t offset, uint32_t value) {
    if (absent_) return;
    uint8_t v = uint8_t(value);
    if (chip_ == IpacChip::IsacHscx) {
        switch (offset) {
        case 0: writeReg(uint8_t(hscxAddr_ & 0x7F), v); break;
        case 2: writeReg(uint8_t(0x80 | (isacIndex_ & 0x3F)), v); break;
        case 3: vendorOut_.push_back(v); break;
        case 4: hscxAddr_ = v; break;
        case 6: isacIndex_ = v; break;
        case 7:
            status_ = v;
            // The clear comes before the set, so bit 0 wins: writing 0x01 leaves the latch set,
            // 0x00 clears it and 0x80 leaves it as it was. update() must follow because it
            // evaluates latched().
            if (!(v & 0x80)) testLatch_ = false;
            if (v & 0x01) testLatch_ = true;
            update();
            break;
        default: break;
        }
        return;
    }
    if (dspPorts_) {
        switch (offset) {
        case 4: writeReg(index_, v); break;
        case 5: index_ = v; break;
        case 7: status_ = v; break;
        default: break;
        }
        return;
    }
    switch (offset) {
    case 0: index_ = v; break;
    case 1: writeReg(index_, v); break;
    case 7: status_ = v; break;
    default: break;
    }
}

bool IpacCard::interruptLine() const {
    return line_;
}

// Tells which B channel a core serves in HDLC mode, or 0 if it is in another mode or on another
// time slot. Core 1's registers lie 0x40 higher, so mode 0x80 in register 0x62 with 0x03 in
// register 0x70 gives channel 2.
int IpacCard::bChannelOf(int core) const {
    if (chip_ == IpacChip::Ipacx) return bChannelOfX(core, 0xC8);
    uint8_t base = uint8_t(core * 0x40);
    uint8_t mode = regs_[base + 0x22];
    if ((mode & 0xE0) != 0x80) return 0;
    uint8_t ts = regs_[base + 0x30];
    return ts == 0x2F ? 1 : ts == 0x03 ? 2 : 0;
}

// The transparent counterpart of bChannelOf. The two test for different values of the same mode
// bits, so a core gets a nonzero answer from at most one of them.
int IpacCard::transparentChannelOf(int core) const {
    if (chip_ == IpacChip::Ipacx) return bChannelOfX(core, 0x88);
    uint8_t base = uint8_t(core * 0x40);
    if ((regs_[base + 0x22] & 0xE0) != 0xE0) return 0;
    uint8_t ts = regs_[base + 0x30];
    return ts == 0x2F ? 1 : ts == 0x03 ? 2 : 0;
}

// Hands the bus the next n bytes of a transparent core. Only committed bytes leave the FIFO; bytes
// written since the last transmit command stay, and a shortfall is filled with idle so that the
// caller gets n bytes in every case.
std::vector<uint8_t> IpacCard::clockOut(int c, size_t n) {
    Core& core = core_[c];
    // The FIFO size is a separate limit because tx can be emptied without committed being reset,
    // as underrunB does.
    size_t take = std::min({n, core.committed, core.tx.size()});
    std::vector<uint8_t> out(core.tx.begin(), core.tx.begin() + long(take));
    core.tx.erase(core.tx.begin(), core.tx.begin() + long(take));
    // XPR is raised only on the step that crosses the half mark: going from 36 to 28 bytes raises
    // it, going on from 28 to 20 does not.
    bool waiting = core.committed > kXfifoHalf;
    core.committed -= take;
    if (waiting && core.committed <= kXfifoHalf) core.ista |= kXpr;
    out.resize(n, kIdle);
    update();
    return out;
}

// Takes one clock step of received bytes. They collect in stream until a whole block is there; an
// onStream observer gets them instead and the chip's FIFO then sees nothing.
void IpacCard::clockIn(int c, const std::vector<uint8_t>& bytes) {
    if (onStream) return onStream(c, bytes);
    Core& core = core_[c];
    core.stream.insert(core.stream.end(), bytes.begin(), bytes.end());
    presentStream(core);
    update();
}

// Moves one full block from the stream to the receive FIFO. While the driver has not released the
// previous block, new bytes wait in stream, so the block being read is not overwritten. The caller
// must run update() afterwards.
void IpacCard::presentStream(Core& core) {
    size_t block = bBlock();
    if (core.rx.active || core.stream.size() < block) return;
    core.rx.active = true;
    core.rx.block.assign(core.stream.begin(), core.stream.begin() + long(block));
    core.stream.erase(core.stream.begin(), core.stream.begin() + long(block));
    core.rx.blockPos = 0;
    core.ista |= kRpf;
}

// Offers the first block of the frame at the head of the queue. With 32-byte blocks a 40-byte
// frame gives RPF with 32 bytes and, after releaseRx, RME with 8; a frame of exactly 32 bytes
// gives RME at once. Nothing happens while a block is still active, so a frame that arrives during
// reading waits its turn.
void IpacCard::present(Rx& rx, size_t block, uint8_t& ista, bool withStatus) {
    (void)withStatus;
    if (rx.active || rx.queue.empty()) return;
    rx.active = true;
    rx.offset = 0;
    if (!rx.status.empty()) rx.rsta = rx.status.front();
    const auto& f = rx.queue.front();
    size_t n = std::min(block, f.size());
    rx.block.assign(f.begin(), f.begin() + long(n));
    rx.blockPos = 0;
    rx.offset = n;
    if (rx.offset >= f.size()) {
        // Only the low eight bits of the total length are kept: a 300-byte frame gives 44.
        rx.rbcl = uint8_t(f.size());
        ista |= kRme;
    } else {
        ista |= kRpf;
    }
}

// Runs when the driver acknowledges a block. It loads the next piece of the same frame or, if the
// last piece was out, retires the frame and presents the next one. An active receiver implies a
// queued frame, which is why front() can be used after the first test.
void IpacCard::releaseRx(Rx& rx, size_t block, uint8_t& ista, bool withStatus) {
    if (!rx.active) return;
    const auto& f = rx.queue.front();
    if (rx.offset >= f.size()) {
        // The frame stays at the head until its last block is released, because its length and
        // status must remain readable until then. Its status entry goes with it to keep the two
        // queues in step.
        rx.queue.pop_front();
        if (!rx.status.empty()) rx.status.pop_front();
        rx.active = false;
        rx.block.clear();
        present(rx, block, ista, withStatus);
        return;
    }
    size_t n = std::min(block, f.size() - rx.offset);
    rx.block.assign(f.begin() + long(rx.offset), f.begin() + long(rx.offset + n));
    rx.blockPos = 0;
    rx.offset += n;
    if (rx.offset >= f.size()) {
        rx.rbcl = uint8_t(f.size());
        ista |= kRme;
    } else {
        ista |= kRpf;
    }
}

// Register reads have side effects: FIFO reads advance, and status reads clear what they report.
// update() therefore runs after each read to recompute the interrupt output. Registers without a
// case here return the last value written.
uint8_t IpacCard::readReg(uint8_t r) {
    if (chip_ == IpacChip::Ipacx) return readRegX(r);
    uint8_t v = regs_[r];
    if (r < 0x80) {
        int c = r >= 0x40 ? 1 : 0;
        Core& core = core_[c];
        uint8_t o = uint8_t(r - c * 0x40);
        if (o < 0x20) {
            // Reading past the end of the block gives zeros and does not advance.
            v = core.rx.blockPos < core.rx.block.size() ? core.rx.block[core.rx.blockPos++] : 0;
        } else if (o == 0x20) {
            v = uint8_t(core.ista & ~core.mask);
            // Masked bits are neither reported nor lost. With ista 0x50 and mask 0x40 the read
            // returns 0x10 and keeps 0x40 pending until the mask is opened.
            core.ista = uint8_t(core.ista & core.mask);
            // These summary bits are computed from the live state and not stored, so they keep
            // showing until the sources themselves have been read.
            if (chip_ == IpacChip::IsacHscx && c == 1) {
                // Channel B reports channel A's sources.
                if (core_[0].ista & ~core_[0].mask) v |= 0x04;
                if (core_[0].exir) v |= 0x02;
                if (core_[1].exir) v |= 0x01;
            }
        } else if (o == 0x27 && chip_ == IpacChip::IsacHscx) {
            v = core.rx.rsta;
        } else if (o == 0x21) {
            v = 0x40; // transmit FIFO writable, no command executing
        } else if (o == 0x24) {
            v = core.exir;
            core.exir = 0;
        } else if (o == 0x25) {
            v = core.rx.rbcl;
        } else if (o == 0x2D) {
            v = core.rx.rbch;
        }
        update();
        return v;
    }
    if (r < 0xA0) {
        v = dRx_.blockPos < dRx_.block.size() ? dRx_.block[dRx_.blockPos++] : 0;
    } else if (r == 0xA0) {
        v = uint8_t(istaD_ & ~maskD_);
        istaD_ = uint8_t(istaD_ & maskD_);
        // Bit 0 only points to the extended status; reading here does not clear exirD_, which
        // takes a read of 0xA4.
        if (chip_ == IpacChip::IsacHscx && exirD_ && !(maskD_ & 0x01)) v |= 0x01;
        if (v & kCisq) cisqSeen_ = true;
    } else if (r == 0xA1) {
        v = uint8_t(0x40 | (monActive_ ? 0x04 : 0));
    } else if (r == 0xA4) {
        v = exirD_;
        exirD_ = 0;
    } else if (r == 0xA5) {
        v = dRx_.rbcl;
    } else if (r == 0xA7) {
        v = dRx_.rsta;
    } else if (r == 0xAA) {
        v = 0;
    } else if (r == 0xB1) {
        // The code sits in bits 2 to 5: code 12 with a fresh change reads as 0x32.
        v = uint8_t(cir_ << 2 | (cirChanged_ ? 0x02 : 0) | (ci1Changed_ ? 0x01 : 0));
        // The change flags are cleared only if the driver has already seen CISQ in the status
        // register. A read made before that leaves the change pending, so it cannot swallow the
        // indication.
        if (cisqSeen_) {
            cirChanged_ = false;
            ci1Changed_ = false;
            cisqSeen_ = false;
        }
    } else if (r == 0xB3 && chip_ == IpacChip::IsacHscx) {
        v = uint8_t(cir1_ << 2);
    } else if (r == 0xBA) {
        v = mosr_;
        mosr_ = 0;
    } else if (r == 0xC1) {
        v = uint8_t(chipIsta() & ~chipMask_);
    }
    update();
    return v;
}

// Logs each register write, then dispatches it by chip and address. FIFO and command writes only
// alter the model's state; the closing update() turns that into an interrupt.
void IpacCard::writeReg(uint8_t r, uint8_t v) {
    writes_.emplace_back(r, v);
    if (chip_ == IpacChip::Ipacx) {
        writeRegX(r, v);
        return;
    }
    if (r < 0x80) {
        int c = r >= 0x40 ? 1 : 0;
        Core& core = core_[c];
        uint8_t o = uint8_t(r - c * 0x40);
        if (o < 0x20) {
            // Bytes are only staged here; bCommand decides when they are sent, committed or
            // dropped.
            core.tx.push_back(v);
        } else if (o == 0x20) {
            core.mask = v;
            regs_[r] = v;
        } else if (o == 0x21) {
            bCommand(c, v);
        } else {
            regs_[r] = v;
            // A new mode or time slot may make the core transparent, and the bus has to start its
            // byte clock for that.
            if ((o == 0x22 || o == 0x30) && bus_) bus_->modeChanged();
        }
        update();
        return;
    }
    if (r < 0xA0) {
        dTx_.push_back(v);
    } else if (r == 0xA0) {
        maskD_ = v;
    } else if (r == 0xA1) {
        dCommand(v);
    } else if (chip_ == IpacChip::IsacHscx && r == 0xB4) { // MOX1
        regs_[r] = v;
        // During a transfer each further byte is added to the current message and acknowledged a
        // moment later. Outside a transfer the byte just rests in the register as the first byte
        // of the next message.
        if (monActive_) {
            monSent_.back().push_back(v);
            later([this] { acknowledge(); });
        }
    } else if (chip_ == IpacChip::IsacHscx && r == 0xBA) { // MOCR
        regs_[r] = v;
        // A transfer starts when both bits are set and none is running, and takes its first byte
        // from register 0xB4, which must therefore be written beforehand. Repeating the command
        // during a transfer changes nothing; clearing bit 0x10 ends it.
        if ((v & 0x30) == 0x30 && !monActive_) {
            monActive_ = true;
            monSent_.push_back({regs_[0xB4]});
            later([this] { acknowledge(); });
        } else if (!(v & 0x10)) {
            monActive_ = false;
        }
    } else if (chip_ == IpacChip::IsacHscx && r == 0xB7) { // STCR
        regs_[r] = v;
        if (v & 0x08)
            later([this] {
                istaD_ |= 0x02; // SIN
                update();
            });
    } else if (r == 0xB1) {
        regs_[r] = v;
        cix_ = uint8_t((v >> 2) & 0x0F);
        // Code 8 asks for activation. The bus answers within this call, so cir_ can already be 12
        // when the write returns.
        if (cix_ == 8 && bus_) bus_->activationRequest(this);
    } else if (r == 0xC1) {
        chipMask_ = v;
    } else if (r == 0xC5) {
        regs_[r] = v;
        if (v == 0x00) aux_ = true;
        if (v & 0x80) aux_ = false;
    } else if (r == 0xC9) {
        regs_[r] = v;
        if (v & 0x20) {
            // The reset zeroes the register array, including this register, so the written value
            // is put back afterwards.
            uint8_t keep = v;
            resetChip();
            regs_[0xC9] = keep;
        }
    } else {
        regs_[r] = v;
    }
    update();
}

// Carries out the D channel command bits in a fixed order: release block, reset receiver, reset
// transmitter, transmit. A release combined with a receiver reset thus ends with an empty
// receiver. The caller runs update().
void IpacCard::dCommand(uint8_t v) {
    if (v & 0x80) releaseRx(dRx_, kDBlock, istaD_, false);
    if (v & 0x40) {
        dRx_ = Rx{};
    }
    if (v & 0x01) {
        dTx_.clear();
        istaD_ |= kXpr;
    }
    if (v & 0x08) {
        // Without the end bit the piece is just acknowledged and its bytes stay in dTx_, so a long
        // frame is built from several pieces. A final 0x0A sends the whole.
        if (v & 0x02) {
            std::vector<uint8_t> frame;
            frame.swap(dTx_);
            dSent_.push_back(frame);
            // The frame reaches the bus only in the activated state, code 12. It is recorded in
            // dSent_ and acknowledged with XPR in either case.
            if (bus_ && cir_ == 12) bus_->sendD(this, frame);
        }
        istaD_ |= kXpr;
    }
}

// The B channel command, with two meanings. For a transparent core it manages a continuous stream
// of blocks; otherwise it works on whole frames as dCommand does. Callers run update() afterwards.
void IpacCard::bCommand(int c, uint8_t v) {
    Core& core = core_[c];
    if (transparentChannelOf(c)) {
        // Transparent: the FIFOs run on the bus's byte clock.
        if (v & 0x80) {
            core.rx.active = false;
            core.rx.block.clear();
            presentStream(core);
        }
        if (v & 0x40) {
            core.rx = Rx{};
            // Bytes still waiting for a full block are dropped too, or the next block would begin
            // with data from before the reset.
            core.stream.clear();
        }
        if (v & 0x01) {
            core.tx.clear();
            core.committed = 0;
            core.ista |= kXpr;
        }
        if (v & 0x08) {
            core.committed = core.tx.size();
            // A small commit is acknowledged at once, a larger one by clockOut. After 64 bytes XPR
            // comes on the fourth clock step, when 32 are left.
            if (core.committed <= kXfifoHalf) core.ista |= kXpr;
        }
        return;
    }
    if (v & 0x80) releaseRx(core.rx, bBlock(), core.ista, true);
    if (v & 0x40) {
        // The receiver reset empties the FIFO: no block is left to be read.
        core.rx = Rx{};
        core.ista = uint8_t(core.ista & ~(kRpf | kRme));
    }
    if (v & 0x01) {
        core.tx.clear();
        core.ista |= kXpr;
    }
    if (v & 0x08) {
        if (v & 0x02) {
            std::vector<uint8_t> frame;
            frame.swap(core.tx);
            int ch = bChannelOf(c);
            // The frame has already left the FIFO, so without a channel or activation it is simply
            // not sent, and XPR still follows.
            if (bus_ && ch && cir_ == 12) bus_->sendB(this, ch, frame);
        }
        core.ista |= kXpr;
    }
}

// Simulates a transmit underrun: the staged bytes are lost and the driver finds bit 0x40 in the
// core's extended status.
void IpacCard::underrunB(int c) {
    core_[c].tx.clear();
    core_[c].exir |= 0x40;
    update();
}

// Sets the registers directly, so the write log does not show it. The bus need not be told, as
// HDLC mode alone does not require the byte clock; sendB starts it when there is a frame.
void IpacCard::setHdlcChannel(int core, int bchannel) {
    uint8_t base = uint8_t(core * 0x40);
    regs_[base + 0x22] = bchannel ? 0x80 : 0;
    regs_[base + 0x30] = bchannel == 1 ? 0x2F : bchannel == 2 ? 0x03 : 0;
}

void IpacCard::setTransparentChannel(int core, int bchannel) {
    if (chip_ == IpacChip::Ipacx) { // the IPACX's mode register and its time slot
        regs_[(core ? 0x80 : 0x70) + 2] = bchannel ? 0x88 : 0;
        // Bit 7 enables the slot and the low bits count from zero, so channel 1 becomes 0x80 and
        // channel 2 becomes 0x81, as bChannelOfX expects.
        regs_[0x48 + 2 * core] = bchannel ? uint8_t(0x80 | (bchannel - 1)) : 0;
    } else {
        uint8_t base = uint8_t(core * 0x40);
        regs_[base + 0x22] = bchannel ? 0xE0 : 0;
        regs_[base + 0x30] = bchannel == 1 ? 0x2F : bchannel == 2 ? 0x03 : 0;
    }
    core_[core].tx.clear();
    core_[core].committed = 0;
    if (bus_) bus_->modeChanged();
}

// Stages and commits in one step, without the driver's command. XPR comes from clockOut once the
// backlog falls to the half mark.
void IpacCard::sendStream(int core, const std::vector<uint8_t>& bytes) {
    Core& c = core_[core];
    c.tx.insert(c.tx.end(), bytes.begin(), bytes.end());
    c.committed = c.tx.size();
}

void IpacCard::indicate(uint8_t code) {
    // An observer takes a changed code in place of the interrupt. cir_ is set first so that the
    // callback already finds the new state.
    if (onIndicate && code != cir_) {
        cir_ = code;
        onIndicate(code);
        return;
    }
    // A repeated code is ignored once the driver has read the last change. While that change is
    // unread, the interrupt source is set again.
    if (code == cir_ && !cirChanged_) return;
    cir_ = code;
    cirChanged_ = true;
    if (chip_ == IpacChip::Ipacx)
        cic_ = true;
    else
        istaD_ |= kCisq;
    update();
}

// Queues a frame from the bus for the driver, or passes it to an observer instead. Presenting does
// nothing if an earlier frame is still being read; releaseRx gets to this one later.
void IpacCard::receiveD(const std::vector<uint8_t>& frame, bool bad) {
    if (frame.empty()) return;
    if (onReceiveD) return onReceiveD(frame, bad);
    if (chip_ == IpacChip::Ipacx) {
        // The IPACX leaves the status byte (RSTAD) in the FIFO behind the
        // frame and counts it.
        std::vector<uint8_t> f = frame;
        f.push_back(bad ? 0x80 : 0xA0);
        dRx_.queue.push_back(f);
        dRx_.status.push_back(f.back());
        present(dRx_, kDBlock, istaD_, false);
        update();
        return;
    }
    dRx_.queue.push_back(frame);
    // One status entry per frame is required here, since the status is read from a register and
    // releaseRx removes both together.
    dRx_.status.push_back(bad ? 0x00 : 0x20);
    present(dRx_, kDBlock, istaD_, false);
    update();
}

// Delivers a frame to one core with its status byte appended, so a 32-byte frame occupies and
// counts 33 bytes.
void IpacCard::receiveB(int c, const std::vector<uint8_t>& frame, bool bad) {
    if (frame.empty()) return;
    if (onReceiveB) return onReceiveB(c, frame, bad);
    std::vector<uint8_t> f = frame;
    f.push_back(bad ? 0x80 : 0xA0); // status byte: valid frame, CRC correct or not
    core_[c].rx.queue.push_back(f);
    if (chip_ == IpacChip::IsacHscx) core_[c].rx.status.push_back(f.back()); // RSTA
    core_[c].rx.rbch = 0;
    present(core_[c].rx, bBlock(), core_[c].ista, true);
    update();
}

// Collects the pending sources of the two-chip card into one byte; update() takes any nonzero
// result as an active output. Extended status of the cores counts without a mask, while that of
// the D channel is blocked by bit 0 of maskD_.
uint8_t IpacCard::isacHscxSources() const {
    uint8_t s = 0;
    if (istaD_ & ~maskD_) s |= 0x20;
    if (exirD_ && !(maskD_ & 0x01)) s |= 0x10;
    for (int c = 0; c < 2; ++c)
        if ((core_[c].ista & ~core_[c].mask) || core_[c].exir) s |= uint8_t(c ? 0x02 : 0x08);
    return s;
}

// Runs fn one millisecond later, so that the register write that caused it has returned first. The
// ticket is listed for the destructor to cancel.
void IpacCard::later(std::function<void()> fn) {
    // The callback must know its own ticket, which exists only once the post has returned; the
    // shared cell passes it on.
    auto ticket = std::make_shared<uint64_t>(0);
    *ticket = platform::Scheduler::instance().postAfterMs(1, nullptr, platform::RunLevel::Device, [this, ticket, fn] {
        tickets_.erase(std::remove(tickets_.begin(), tickets_.end(), *ticket), tickets_.end());
        fn();
    }, "ISAC monitor");
    tickets_.push_back(*ticket);
}

// Ends the wait for a monitor byte: mosr_ reads 0x20 for an acknowledge or 0x10 for an abort. A
// requested abort applies once and also closes the transfer.
void IpacCard::acknowledge() {
    mosr_ = monAbort_ ? 0x10 : 0x20;
    if (monAbort_) {
        monAbort_ = false;
        monActive_ = false;
    }
    exirD_ |= 0x04; // MOS
    update();
}

// Unlike indicate(), this reports the code even if it has not changed.
void IpacCard::indicateCi1(uint8_t code) {
    cir1_ = code;
    ci1Changed_ = true;
    istaD_ |= kCisq;
    update();
}

// Builds the chip's top-level status from the sources each time, so it cannot go stale. The source
// masks are applied here and chipMask_ by the callers. The bit layout depends on the chip: core 0
// is 0x80 on the IPACX and 0x08 on the others.
uint8_t IpacCard::chipIsta() const {
    uint8_t ista = 0;
    if (chip_ == IpacChip::Ipacx) {
        if (core_[0].ista & ~core_[0].mask) ista |= 0x80;
        if (core_[1].ista & ~core_[1].mask) ista |= 0x40;
        if (cic_) ista |= 0x10;
        if (aux_ && !(regs_[0x61] & 0x01)) ista |= 0x08;
        if (istaD_ & ~maskD_) ista |= 0x01;
        return ista;
    }
    if (aux_) ista |= 0x40;
    if (istaD_ & ~maskD_) ista |= 0x20;
    if (exirD_) ista |= 0x10;
    if (core_[0].ista & ~core_[0].mask) ista |= 0x08;
    if (core_[0].exir) ista |= 0x04;
    if (core_[1].ista & ~core_[1].mask) ista |= 0x02;
    if (core_[1].exir) ista |= 0x01;
    return ista;
}

// Derives the interrupt output from the current state and raises an interrupt on its rising edge.
// Whatever changes a source or a mask has to call this, or the driver is not told.
void IpacCard::update() {
    if (chip_ == IpacChip::IsacHscx) {
        // The chips' outputs set the latch in the status port; the card
        // interrupts on its rising edge, and again while it stays set.
        line_ = !absent_ && isacHscxSources() != 0;
        bool level = !absent_ && !noInterrupt_ && latched();
        if (level && !levelOut_) platform::raiseInterrupt(&machine_, irq_);
        levelOut_ = level;
        if (level && !levelTicket_)
            levelTicket_ = platform::Scheduler::instance().postAfterMs(1, nullptr, platform::RunLevel::Device, [this] {
                levelTicket_ = 0;
                // Forgetting the level makes the following update() see a new edge, so a latch
                // that stays set interrupts about once a millisecond. If it has dropped, no
                // further ticket is posted.
                levelOut_ = false;
                update();
            }, "ISA card interrupt level");
        return;
    }
    bool line = !absent_ && !noInterrupt_ && (chipIsta() & ~chipMask_) != 0;
    if (line && !line_) platform::raiseInterrupt(&machine_, irq_);
    line_ = line;
    // The IPACX's output is a level: a source the interrupt routine left
    // (it stops after ten rounds) interrupts again a moment later.
    if (chip_ == IpacChip::Ipacx && line_ && !levelTicket_)
        levelTicket_ = platform::Scheduler::instance().postAfterMs(1, nullptr, platform::RunLevel::Device, [this] {
            levelTicket_ = 0;
            // Dropping the line first lets update() find an edge again if a source is still
            // pending.
            line_ = false;
            update();
        }, "IPACX interrupt level");
}

// ---- the IPACX's register map ------------------------------------------------------------

namespace {
constexpr uint8_t kXBase[2] = {0x70, 0x80};
} // namespace

// Compares the whole mode byte and needs the slot's enable bit. The slot registers are 0x48 and
// 0x4A for cores 0 and 1; a value of 0x81 there means channel 2, and slots above 1 give 0.
int IpacCard::bChannelOfX(int core, uint8_t mode) const {
    if (regs_[kXBase[core] + 2] != mode) return 0;
    uint8_t ts = regs_[0x48 + 2 * core];
    if (!(ts & 0x80)) return 0;
    return (ts & 0x1F) == 0 ? 1 : (ts & 0x1F) == 1 ? 2 : 0;
}

// Reads by the IPACX map: the two cores' blocks of sixteen registers come first, then the D
// channel and chip registers. Status and FIFO reads have the same side effects as in readReg.
uint8_t IpacCard::readRegX(uint8_t r) {
    uint8_t v = regs_[r];
    for (int c = 0; c < 2; ++c) {
        if (r < kXBase[c] || r >= kXBase[c] + 0x10) continue;
        Core& core = core_[c];
        switch (r - kXBase[c]) {
        case 0: // ISTAB: clear on read
            v = uint8_t(core.ista & ~core.mask);
            core.ista = uint8_t(core.ista & core.mask);
            break;
        case 1: v = 0x40; break;
        // Only six bits are shown: a count of 70 reads as 6, which is what the last block holds if
        // blocks are 64 bytes long.
        case 6: v = uint8_t(core.rx.rbcl & 0x3F); break;
        case 7: v = 0; break;
        case 10: v = core.rx.blockPos < core.rx.block.size() ? core.rx.block[core.rx.blockPos++] : 0; break;
        default: break;
        }
        update();
        return v;
    }
    if (r < 0x20) {
        v = dRx_.blockPos < dRx_.block.size() ? dRx_.block[dRx_.blockPos++] : 0;
    } else if (r == 0x20) {
        v = uint8_t(istaD_ & ~maskD_);
        istaD_ = uint8_t(istaD_ & maskD_);
    } else if (r == 0x21) {
        v = 0x40;
    } else if (r == 0x26) {
        v = dRx_.rbcl;
    } else if (r == 0x27) {
        // The high part of the length comes from the queued frame itself, since rbcl holds only
        // eight bits. A 300-byte frame reads 1 here and 44 in register 0x26.
        v = dRx_.active && !dRx_.queue.empty() ? uint8_t((dRx_.queue.front().size() >> 8) & 0x0F) : 0;
    } else if (r == 0x28) {
        v = dRx_.rsta;
    } else if (r == 0x2E) {
        // Code 12 with a change pending reads as 0xC8. One read acknowledges the change here,
        // without the earlier status read that readReg asks for.
        v = uint8_t(cir_ << 4 | (cic_ ? 0x08 : 0));
        cic_ = false;
        cirChanged_ = false;
    } else if (r == 0x60) {
        v = uint8_t(chipIsta() & ~chipMask_);
    } else if (r == 0x61) {
        v = aux_ ? 0x01 : 0x00;
    } else if (r == 0x64) {
        v = 0x01; // ID (a write there is the software reset)
    }
    update();
    return v;
}

// Writes by the IPACX map. Commands are brought into the form used by the other chips, so dCommand
// and bCommand serve both.
void IpacCard::writeRegX(uint8_t r, uint8_t v) {
    for (int c = 0; c < 2; ++c) {
        if (r < kXBase[c] || r >= kXBase[c] + 0x10) continue;
        Core& core = core_[c];
        uint8_t o = uint8_t(r - kXBase[c]);
        if (o == 0) {
            core.mask = v;
            regs_[r] = v;
        } else if (o == 1) {
            // XME alone ends a frame (or commits a transparent block).
            bCommand(c, uint8_t((v & 0x02) ? (v | 0x08) : v));
        } else if (o == 10) {
            core.tx.push_back(v);
        } else {
            regs_[r] = v;
            if (o == 2 && bus_) bus_->modeChanged();
        }
        update();
        return;
    }
    if (r < 0x20) {
        dTx_.push_back(v);
    } else if (r == 0x20) {
        maskD_ = v;
    } else if (r == 0x21) {
        // The end bit alone is enough here too: 0x02 is passed on as 0x0A.
        dCommand(uint8_t((v & 0x02) ? (v | 0x08) : v));
    } else if (r == 0x2E) {
        regs_[r] = v;
        cix_ = uint8_t(v >> 4);
        // The code is in the upper four bits, so 0x80 requests activation, unless bit 0x08 of
        // register 0x30 is set.
        if (cix_ == 8 && bus_ && !(regs_[0x30] & 0x08)) bus_->activationRequest(this);
    } else if (r == 0x60) {
        chipMask_ = v;
    } else if (r == 0x3F) {
        regs_[r] = v;
        if (v == 0x7F) aux_ = true;
        if (v == 0xFF) aux_ = false;
    } else {
        regs_[r] = v;
        if ((r >= 0x48 && r <= 0x4B) && bus_) bus_->modeChanged();
    }
    update();
}

// ---- the bus ------------------------------------------------------------------------------

// One card's end of a B channel in HDLC mode: its frames waiting for the
// transmitter, the transmitter that turns them into the bit stream, and the
// receiver of what the other cards put on the channel.
struct StBus::HdlcPort {
    HdlcPort(StBus* b, IpacCard* c, int ch) : bus(b), card(c), bchannel(ch) {
        // Both directions use the 16-bit CRC. The receiver below is set to report frames with a
        // bad CRC as well, so that the card can show them to the driver as bad.
        tx = hdlc_tx_init(nullptr, false, 1, false, &HdlcPort::underflow, this);
        rx = hdlc_rx_init(nullptr, false, true, 1, &HdlcPort::frame, this);
    }
    ~HdlcPort() {
        hdlc_tx_free(tx);
        hdlc_rx_free(rx);
    }
    // The coder and decoder hold this object's address for their callbacks, so it must be neither
    // copied nor moved.
    HdlcPort(const HdlcPort&) = delete;
    HdlcPort& operator=(const HdlcPort&) = delete;

    // The transmitter is free: start the next frame (a new transmitter
    // sends flags for a clock step first, for the receivers to find the
    // framing). The coder takes frames of up to HDLC_MAXFRAME_LEN bytes; a
    // longer one crosses whole, after the clock steps its bytes take on the
    // line, in order with the frames around it.
    void next() {
        if (!primed || busy || hold || queue.empty()) return;
        if (queue.front().size() > HDLC_MAXFRAME_LEN) {
            whole = std::move(queue.front());
            queue.pop_front();
            // Rounds up to whole clock steps, with four bytes added for the framing: 500 bytes
            // take (500 + 4 + 7) / 8 = 63 steps.
            hold = (whole.size() + 4 + kClockBytes - 1) / kClockBytes;
            return;
        }
        // A frame the coder does not accept stays queued and is tried again on a later call.
        if (hdlc_tx_frame(tx, queue.front().data(), queue.front().size()) == 0) {
            busy = true;
            queue.pop_front();
        }
    }
    // Called by the coder from within hdlc_tx_get when its frame has run out. Loading the next
    // frame here lets it follow in the same clock step.
    static void underflow(void* user) {
        auto* p = static_cast<HdlcPort*>(user);
        p->busy = false;
        p->next();
    }
    // A frame (or a framing status, len < 0) from the receiver. The
    // receiver takes a clock step's bytes one by one: the first frame that
    // ends in a step is handed to the card at once, a further one when its
    // last byte has crossed (short frames end several to a step, and a chip
    // sees each end at its own time).
    static void frame(void* user, const uint8_t* pkt, int len, int ok) {
        auto* p = static_cast<HdlcPort*>(user);
        if (len <= 0 || !p->bus->active_ || !p->card->activated()) return;
        std::vector<uint8_t> f(pkt, pkt + len);
        if (!p->endedInStep) {
            p->endedInStep = true;
            p->deliver(f, ok != 0);
            return;
        }
        auto& s = platform::Scheduler::instance();
        // The delay is counted from the start of the step: stepByte 5 gives 5 * 1250 units, or 625
        // us.
        auto ticket = std::make_shared<uint64_t>(0);
        // The callback takes the bus and card and not the port, because an unplug destroys the
        // port while the delivery may still be waiting.
        StBus* bus = p->bus;
        IpacCard* card = p->card;
        const int ch = p->bchannel;
        *ticket = s.post(s.now() + p->stepByte * kBByteTime, nullptr, nullptr, platform::RunLevel::Device,
                         [bus, card, ch, ticket, f, ok] {
                             auto& d = bus->deliveries_;
                             d.erase(std::remove(d.begin(), d.end(), *ticket), d.end());
                             // The card may have left the bus meanwhile.
                             auto& on = bus->cards_;
                             if (std::find(on.begin(), on.end(), card) == on.end()) return;
                             if (!bus->active_ || !card->activated()) return;
                             // The cores are looked up again at delivery time, so one that has
                             // changed mode or channel meanwhile does not get the frame.
                             for (int core = 0; core < 2; ++core)
                                 if (card->bChannelOf(core) == ch) card->receiveB(core, f, !ok);
                         },
                         "S/T bus B frame");
        bus->deliveries_.push_back(*ticket);
    }
    void deliver(const std::vector<uint8_t>& f, bool ok) {
        for (int core = 0; core < 2; ++core)
            if (card->bChannelOf(core) == bchannel) card->receiveB(core, f, !ok);
    }

    StBus* bus;
    IpacCard* card;
    int bchannel;
    hdlc_tx_state_t* tx = nullptr;
    hdlc_rx_state_t* rx = nullptr;
    std::deque<std::vector<uint8_t>> queue;
    bool primed = false;
    bool busy = false;          // the coder holds a frame
    size_t hold = 0;            // clock steps until `whole` has crossed
    std::vector<uint8_t> whole; // a frame too long for the coder
    bool endedInStep = false;   // a frame ended in this clock step
    size_t stepByte = 0;        // the byte of the step the receiver takes
};

// Finds the port for this card and channel or creates it on first use. Ports are held by pointer,
// so a returned reference survives later additions and ends when the card is unplugged.
StBus::HdlcPort& StBus::hdlcPort(IpacCard* card, int bchannel) {
    for (auto& p : hdlc_)
        if (p->card == card && p->bchannel == bchannel) return *p;
    hdlc_.push_back(std::make_unique<HdlcPort>(this, card, bchannel));
    return *hdlc_.back();
}

namespace {

// A transparent core puts a byte's first bit on the line from bit 0; the
// HDLC coder's byte interface holds the first bit in bit 7.
uint8_t lineOrder(uint8_t b) {
    // Mirrors the byte: 0x01 becomes 0x80 and 0x06 becomes 0x60. Applying it twice gives the
    // original, so it serves both directions.
    uint8_t r = 0;
    for (int i = 0; i < 8; ++i) r = uint8_t(r | ((b >> i) & 1) << (7 - i));
    return r;
}

} // namespace

// One clock step of an HDLC B channel: each card's transmitter puts its next
// bytes (flags between frames) on the wire; each card's receiver deframes
// what the other cards sent. `stream` holds what the transparent cores on
// the channel sent in this step (by card): the HDLC receivers hear it too,
// and the HDLC transmitters' bytes are returned (by card) for those cores.
// Beside transparent cores, a card whose core left HDLC mode on the channel
// keeps its line idle.
std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>>
StBus::hdlcStep(int ch, const std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>>& stream) {
    std::vector<HdlcPort*> on;
    for (auto& p : hdlc_)
        if (p->bchannel == ch) on.push_back(p.get());
    auto inHdlcMode = [ch](const IpacCard* c) { return c->bChannelOf(0) == ch || c->bChannelOf(1) == ch; };
    std::vector<std::vector<uint8_t>> out;
    for (HdlcPort* p : on) {
        // Idle is all ones and leaves the wire unchanged when the senders are combined with AND,
        // so a silent card does not disturb the others.
        std::vector<uint8_t> bits(kClockBytes, kIdle);
        if (active_ && p->card->activated() && (stream.empty() || inHdlcMode(p->card))) {
            p->next();
            hdlc_tx_get(p->tx, bits.data(), bits.size());
            p->primed = true;
            if (bWire) bWire(p->card, ch, bits);
        }
        out.push_back(std::move(bits));
    }
    // Receivers run only after every transmitter has produced its bytes, so what a card does on
    // receiving a frame cannot alter this step. A port does not hear its own output.
    for (size_t i = 0; i < on.size(); ++i) {
        std::vector<uint8_t> line(kClockBytes, kIdle);
        for (size_t j = 0; j < on.size(); ++j)
            if (j != i)
                for (size_t k = 0; k < kClockBytes; ++k) line[k] &= out[j][k];
        for (const auto& [card, bytes] : stream)
            if (card != on[i]->card)
                for (size_t k = 0; k < kClockBytes && k < bytes.size(); ++k) line[k] &= lineOrder(bytes[k]);
        on[i]->endedInStep = false;
        for (size_t k = 0; k < line.size(); ++k) {
            on[i]->stepByte = k;
            hdlc_rx_put(on[i]->rx, &line[k], 1);
        }
    }
    for (HdlcPort* p : on) {
        // The count includes the step in which next() set it. When it reaches zero the long frame
        // is handed to the other ports in one piece, marked as good.
        if (!p->hold || --p->hold) continue;
        for (HdlcPort* q : on)
            if (q != p) HdlcPort::frame(q, p->whole.data(), int(p->whole.size()), 1);
        p->whole.clear();
    }
    // bRun_ is the number of bytes the channel still has to be clocked for, and it stops at zero.
    bRun_[ch] = bRun_[ch] > kClockBytes ? bRun_[ch] - kClockBytes : 0;
    // Run on while a frame of an active card is waiting or crossing, and a
    // few steps after it for its closing flag.
    for (HdlcPort* p : on)
        if (active_ && p->card->activated() && (p->hold || p->busy || !p->queue.empty()))
            bRun_[ch] = std::max(bRun_[ch], 4 * kClockBytes);
    std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>> sent;
    if (!stream.empty())
        for (size_t i = 0; i < on.size(); ++i) {
            for (uint8_t& b : out[i]) b = lineOrder(b);
            sent.emplace_back(on[i]->card, std::move(out[i]));
        }
    return sent;
}

StBus::StBus() = default;

// Pending callbacks capture the bus and are cancelled first; the cards are then detached so that
// they do not call a bus that is gone.
StBus::~StBus() {
    if (clockTicket_) platform::Scheduler::instance().cancel(clockTicket_);
    for (uint64_t t : deliveries_) platform::Scheduler::instance().cancel(t);
    for (IpacCard* c : cards_) c->attach(nullptr);
    hdlc_.clear();
}

// Starts the byte clock if a transparent core or a running HDLC channel needs it. At most one
// ticket is pending. clock() calls this again after each step, so the clock stops by itself when
// nothing needs it.
void StBus::modeChanged() {
    if (clockTicket_) return;
    bool any = bRun_[1] || bRun_[2];
    for (IpacCard* c : cards_)
        for (int core = 0; core < 2; ++core) any = any || c->transparentChannelOf(core) != 0;
    if (!any) return;
    clockTicket_ = platform::Scheduler::instance().postAfterMs(kClockMs, nullptr, platform::RunLevel::Device,
                                                               [this] { clock(); }, "S/T bus byte clock");
}

// One step of the B channels' byte clock: each transparent core sends its
// next bytes to the transparent cores on the same B channel of the other
// active cards; a channel nobody drives reads idle. Where an HDLC-mode core
// of another card shares the channel, its HDLC transmitter and receiver
// meet the transparent stream on the wire.
void StBus::clock() {
    // Cleared first, or modeChanged() would take the clock as still armed and the step after this
    // one would not come.
    clockTicket_ = 0;
    for (int ch = 1; ch <= 2; ++ch) {
        std::vector<std::pair<IpacCard*, int>> on;
        for (IpacCard* c : cards_)
            for (int core = 0; core < 2; ++core)
                if (c->transparentChannelOf(core) == ch) on.emplace_back(c, core);
        std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>> out;
        // Bytes are fetched from all cores before any are delivered. A card that is not activated
        // sends idle and keeps its FIFO contents.
        for (auto& [c, core] : on)
            out.emplace_back(c, active_ && c->activated() ? c->clockOut(core, kClockBytes)
                                                          : std::vector<uint8_t>(kClockBytes, kIdle));
        bool mixed = false;
        if (!on.empty())
            for (IpacCard* c : cards_)
                for (int core = 0; core < 2; ++core)
                    if (c->bChannelOf(core) == ch) {
                        // The port is created even if this card has sent nothing, as its receiver
                        // must hear the transparent stream.
                        hdlcPort(c, ch);
                        mixed = true;
                    }
        std::vector<std::pair<const IpacCard*, std::vector<uint8_t>>> framed;
        if (mixed)
            framed = hdlcStep(ch, out);
        else if (bRun_[ch])
            hdlcStep(ch, {});
        for (size_t i = 0; i < on.size(); ++i) {
            if (!active_ || !on[i].first->activated()) continue;
            std::vector<uint8_t> line(kClockBytes, kIdle);
            // Cores of the same card are skipped as well, so a card does not hear itself through
            // its other core.
            for (size_t j = 0; j < on.size(); ++j)
                if (j != i && on[j].first != on[i].first)
                    for (size_t k = 0; k < kClockBytes; ++k) line[k] &= out[j].second[k];
            for (const auto& [card, bytes] : framed)
                if (card != on[i].first)
                    for (size_t k = 0; k < kClockBytes; ++k) line[k] &= bytes[k];
            on[i].first->clockIn(on[i].second, line);
        }
    }
    modeChanged();
}

// Adds a card once; a repeated call does nothing. The card is attached before the indication so
// that it can already use the bus when it reacts, and on an active bus it goes straight to code
// 12.
void StBus::plug(IpacCard* card) {
    if (plugged(card)) return;
    cards_.push_back(card);
    card->attach(this);
    if (active_) card->indicate(12);
}

// The card leaves the list and loses its ports before it is told, so its reaction to code 0 no
// longer reaches the bus. The last card to leave also deactivates the bus.
void StBus::unplug(IpacCard* card) {
    auto it = std::find(cards_.begin(), cards_.end(), card);
    if (it == cards_.end()) return;
    cards_.erase(it);
    hdlc_.erase(std::remove_if(hdlc_.begin(), hdlc_.end(), [card](const auto& p) { return p->card == card; }),
                hdlc_.end());
    card->attach(nullptr);
    card->indicate(0);
    if (cards_.empty()) active_ = false;
}

bool StBus::plugged(const IpacCard* card) const {
    return std::find(cards_.begin(), cards_.end(), card) != cards_.end();
}

// active_ is set before the cards are told, as their reactions may already send. A card that is at
// code 12 with no unread change ignores the call.
void StBus::activate() {
    active_ = true;
    for (IpacCard* c : cards_) c->indicate(12);
}

void StBus::deactivate() {
    active_ = false;
    for (IpacCard* c : cards_) c->indicate(0);
}

// Whichever card asks, the whole bus becomes active and every plugged card is told before this
// returns.
void StBus::activationRequest(IpacCard*) {
    activate();
}

// Delivers a frame when its last bit would have crossed the line. A frame starts when the line is
// free, so two 5-byte D frames sent together arrive after 4 ms and 8 ms: (5 + 3) * 5000 units
// each. lineFree is updated for the next sender.
void StBus::afterLine(uint64_t& lineFree, size_t bytes, uint64_t byteTime, std::function<void()> deliver) {
    auto& s = platform::Scheduler::instance();
    uint64_t due = std::max(lineFree, s.now()) + (bytes + 3) * byteTime; // CRC and a flag
    lineFree = due;
    auto ticket = std::make_shared<uint64_t>(0);
    *ticket = s.post(due, nullptr, nullptr, platform::RunLevel::Device, [this, ticket, deliver] {
        deliveries_.erase(std::remove(deliveries_.begin(), deliveries_.end(), *ticket), deliveries_.end());
        deliver();
    }, "S/T bus frame");
    deliveries_.push_back(*ticket);
}

void StBus::sendD(IpacCard* from, const std::vector<uint8_t>& frame) {
    dFrames_.push_back(frame);
    if (dTap) dTap(frame);
    // A dropped frame has already been recorded and tapped, but it takes no time on the line.
    if (dDrop && dDrop(frame)) return;
    // Receivers are chosen on arrival, so a card plugged in or activated meanwhile hears the
    // frame. The sender is only compared, not used, and may have gone.
    afterLine(dFree_, frame.size(), kDByteTime, [this, from, frame] {
        for (IpacCard* c : cards_)
            if (c != from && c->activated()) c->receiveD(frame);
    });
}

// Queues a frame on the sender's HDLC port; hdlcStep carries it across bit by bit. Channels other
// than 1 and 2 are ignored.
void StBus::sendB(IpacCard* from, int bchannel, const std::vector<uint8_t>& frame) {
    if (bchannel != 1 && bchannel != 2) return;
    bFrames_.emplace_back(bchannel, frame);
    if (bTap) bTap(from, bchannel, frame);
    // The receiving ports are created before the clock runs, so that they hear the opening flags
    // and are in step when the frame begins.
    for (IpacCard* c : cards_)
        for (int core = 0; core < 2; ++core)
            if (c != from && c->bChannelOf(core) == bchannel) hdlcPort(c, bchannel);
    HdlcPort& p = hdlcPort(from, bchannel);
    p.queue.push_back(frame);
    // Long enough for the frame with every bit stuffed, its CRC and flags,
    // behind what the channel still carries.
    bRun_[bchannel] += frame.size() + frame.size() / 5 + 4 * kClockBytes;
    // For a 100-byte frame the run has grown by 100 + 20 + 32 = 152 bytes, which is nineteen clock
    // steps; hdlcStep extends it if the frame is still under way.
    modeChanged();
}

} // namespace sim
