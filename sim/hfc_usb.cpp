// The HFC-S USB controller of the second-generation USB ISDN adapter.
#include "sim/hfc_usb.h"

#include "sim/ipac_card.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kRegStates = 0x30;
constexpr uint8_t kRegChipId = 0x16;
constexpr uint8_t kRegTxEnable = 0x31; // B transmit FIFOs: 0x01 B1, 0x02 B2
constexpr uint8_t kRegRxEnable = 0x33; // B receive FIFOs: 0x01 B1, 0x02 B2
// 8 bytes per millisecond are the 64 kbit/s of a B channel, 2 bytes the 16 kbit/s of the D
// channel.
constexpr size_t kBytesPerMs = 8;
constexpr size_t kDBytesPerMs = 2;
constexpr size_t kLineKeep = 1 << 16;
constexpr size_t kStreamKeep = 4096;

void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> stringDescriptor(const char* s) {
    // Each character takes two bytes as UTF-16, after a length and type byte: "Vesk" gives 10
    // bytes.
    std::vector<uint8_t> d{uint8_t(2 + 2 * std::strlen(s)), 3};
    for (; *s; ++s) put16(d, uint8_t(*s));
    return d;
}

const char* const kStrings[] = {"Vesk", "ISDN USB adapter 2", "0002"};

// Index of the transmit or receive record of an endpoint number (5, 6, 7).
int indexOf(uint8_t ep) { return ep >= 5 && ep <= 7 ? ep - 5 : -1; }

} // namespace

HfcUsbAdapter::HfcUsbAdapter(platform::Machine& m, const std::string& name, uint32_t port)
    : line_(std::make_unique<IpacCard>(m, port, 0)) {
    deviceDesc_ = {18, 1, 0x10, 0x01, 0, 0, 0, 8};
    for (int i = 0; i < 3; ++i) strings_[i] = stringDescriptor(kStrings[i]);
    put16(deviceDesc_, 0x1F3C);
    put16(deviceDesc_, 0x2100);
    // Completes the 18 bytes announced in the first one. The 1, 2, 3 are string indexes, which
    // descriptorOp maps to strings_[0] to strings_[2].
    deviceDesc_.insert(deviceDesc_.end(), {0x00, 0x01, 1, 2, 3, 1});
    // Interface 0: alternate setting 0 without endpoints, setting 1 with the
    // eight isochronous endpoints.
    config_ = {9, 2, 0, 0, 1, 1, 0, 0x80, 100, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0, 9, 4, 0, 1, 8, 0xFF, 0, 0, 0};
    // Adds an OUT and an IN endpoint for each number from 5 to 8, with packets of at most 16
    // bytes, the limit isoIn keeps to.
    for (uint8_t ep = 5; ep <= 8; ++ep)
        for (uint8_t dir : {uint8_t(0), uint8_t(0x80)})
            config_.insert(config_.end(), {7, 5, uint8_t(ep | dir), 0x01, 16, 0, 1});
    // The total length is known only now: 27 bytes before the endpoints and 8 times 7 make 83,
    // which fits the low byte.
    config_[2] = uint8_t(config_.size());
    // The tables are shared by all adapters; each call finds its own adapter through the `self`
    // pointer.
    static const platform::UsbDeviceOps ops{descriptorOp, vendorOutOp, bulkOutOp};
    static const platform::UsbDeviceOpsEx ex{vendorInOp, isoOutOp, isoInOp, resetPipeOp};
    dev_ = platform::usbAttach(m, name, &ops, this);
    if (dev_) platform::usbSetDeviceOpsEx(dev_, &ex);
    regs_[kRegChipId] = kChipId;
    line_->onIndicate = [this](uint8_t code) { layer1(code); };
    line_->onReceiveD = [this](const std::vector<uint8_t>& f, bool bad) { receiveD(f, bad ? 0x01 : 0x00); };
    // B data is taken from onStream alone, so framed B reception is dropped.
    line_->onReceiveB = [](int, const std::vector<uint8_t>&, bool) {};
    line_->onStream = [this](int core, const std::vector<uint8_t>& bytes) {
        // Bytes that arrive while the receive FIFO is off are lost, not kept for later.
        if (!(regs_[kRegRxEnable] & (1 << core))) return;
        // Only the newest 4096 bytes stay, about half a second of line data; the oldest fall out
        // when the host does not read.
        auto& s = rx_[core].stream;
        s.insert(s.end(), bytes.begin(), bytes.end());
        while (s.size() > kStreamKeep) s.pop_front();
    };
}

HfcUsbAdapter::~HfcUsbAdapter() = default;

DEVICE_OBJECT* HfcUsbAdapter::physicalDevice() const { return platform::usbPhysicalDevice(dev_); }
DEVICE_OBJECT* HfcUsbAdapter::busDevice() const { return platform::usbBusDevice(dev_); }

void HfcUsbAdapter::detach() {
    // Takes the line off the bus before the device goes. The cleared pointers make a second call
    // do nothing.
    if (bus_) bus_->unplug(line_.get());
    bus_ = nullptr;
    if (dev_) platform::usbDetach(dev_);
    dev_ = nullptr;
}

void HfcUsbAdapter::plug(StBus* bus) {
    bus_ = bus;
    bus->plug(line_.get());
}

void HfcUsbAdapter::unplug() {
    // dev_ stays set, so detach() can still follow.
    if (dev_) platform::usbUnplug(dev_);
}

void HfcUsbAdapter::receiveD(const std::vector<uint8_t>& frame, uint8_t status) {
    std::vector<uint8_t> f = frame;
    // A 10-byte frame is queued as 13 bytes; the last is 0 for a good frame and 1 for a bad one.
    f.insert(f.end(), {0x5A, 0xA5, status}); // check bytes (already verified) and the status byte
    rx_[2].frames.push_back(std::move(f));
}

void HfcUsbAdapter::queueRawPacket(uint8_t fifo, const std::vector<uint8_t>& packet) {
    // The odd FIFO numbers 1, 3 and 5 select receive records 0, 1 and 2; a packet for any other
    // number is dropped.
    if (fifo == 1 || fifo == 3 || fifo == 5) rx_[fifo / 2].raw.push_back(packet);
}

// ---- layer 1 --------------------------------------------------------------------------

void HfcUsbAdapter::newState(uint8_t s) {
    // The state is kept twice and must stay equal: fstate_ goes into the header of IN packets, the
    // low half of the register is what the host reads.
    fstate_ = s;
    regs_[kRegStates] = uint8_t((regs_[kRegStates] & 0xF0) | s);
}

void HfcUsbAdapter::layer1(uint8_t code) {
    // While the host holds the state by register, line changes do not move it; writeReg catches up
    // on release.
    if (held_) return;
    newState(code == 12 ? 7 : 3);
}

void HfcUsbAdapter::writeReg(uint8_t r, uint8_t v) {
    // Every write is recorded first, also one to the read-only register.
    writes_.emplace_back(r, v);
    if (r == kRegChipId) return; // read-only
    if (r == kRegStates) {
        // Bit 4 forces and holds the state in the low bits: 0x13 holds state 3.
        if (v & 0x10) {
            held_ = true;
            newState(v & 0x0F);
        } else {
            held_ = false;
            // Activation is asked for only with both bits 5 and 6 set. The state is taken from the
            // line afterwards, so it also reflects changes missed while held.
            if ((v & 0x60) == 0x60 && bus_) bus_->activationRequest(line_.get());
            newState(line_->activated() ? 7 : 3);
        }
        return;
    }
    regs_[r] = v;
    if (r == kRegTxEnable || r == kRegRxEnable) routeB();
}

// A B channel is on the line while its transmit or receive FIFO is enabled.
void HfcUsbAdapter::routeB() {
    for (int core = 0; core < 2; ++core) {
        // Either FIFO is enough to connect the channel: with only receive on for core 1, want is
        // 2. Zero takes it off the line.
        int want = (regs_[kRegTxEnable] | regs_[kRegRxEnable]) & (1 << core) ? core + 1 : 0;
        // Sets the channel only on a change, so an unrelated enable write does not disturb a
        // running one.
        if (line_->transparentChannelOf(core) != want) line_->setTransparentChannel(core, want);
        // Buffers are emptied only when both directions are off, so old bytes do not appear when
        // the channel is enabled again.
        if (!want) {
            tx_[core].fifo.clear();
            rx_[core].stream.clear();
        }
    }
}

uint8_t HfcUsbAdapter::fillBits() const {
    uint8_t bits = 0;
    // Each transmit FIFO has its own bit, 0, 2 and 4, set only above the level, not at it. The
    // host sees them in the second header byte of IN packets.
    if (tx_[0].fifo.size() > kFillLevel) bits |= 0x01;
    if (tx_[1].fifo.size() > kFillLevel) bits |= 0x04;
    if (tx_[2].fifo.size() > kFillLevel) bits |= 0x10;
    return bits;
}

// ---- USB ------------------------------------------------------------------------------

USBD_STATUS HfcUsbAdapter::descriptorOp(void* self, uint8_t type, uint8_t index, uint16_t, uint8_t* out,
                                        uint32_t room, uint32_t* got) {
    // String index 0 is the language list, here US English (0x0409). An unknown type or index
    // stalls, and a longer descriptor is cut to the host's room.
    auto* a = static_cast<HfcUsbAdapter*>(self);
    std::vector<uint8_t> d;
    if (type == 1)
        d = a->deviceDesc_;
    else if (type == 2)
        d = a->config_;
    else if (type == 3 && index == 0)
        d = {4, 3, 0x09, 0x04};
    else if (type == 3 && index <= 3)
        d = a->strings_[index - 1];
    else
        return USBD_STATUS_STALL_PID;
    *got = std::min<uint32_t>(room, uint32_t(d.size()));
    if (*got) std::memcpy(out, d.data(), *got);
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HfcUsbAdapter::vendorOutOp(void* self, uint8_t request, uint16_t value, uint16_t index,
                                       const uint8_t*, uint32_t length) {
    // A register write has no data stage: the index names the register and the low byte of value
    // is its content.
    if (request != 0 || length || index > 0xFF) return USBD_STATUS_STALL_PID;
    static_cast<HfcUsbAdapter*>(self)->writeReg(uint8_t(index), uint8_t(value));
    return USBD_STATUS_SUCCESS;
}

// The configuration has no bulk endpoint, so bulk transfers stall.
USBD_STATUS HfcUsbAdapter::bulkOutOp(void*, uint8_t, const uint8_t*, uint32_t) { return USBD_STATUS_STALL_PID; }

USBD_STATUS HfcUsbAdapter::vendorInOp(void* self, uint8_t request, uint16_t, uint16_t index, uint8_t* out,
                                      uint32_t room, uint32_t* got) {
    // Reads the register array directly, so a read has no side effects and the state register
    // shows what newState stored.
    if (request != 1 || !room || index > 0xFF) return USBD_STATUS_STALL_PID;
    out[0] = static_cast<HfcUsbAdapter*>(self)->regs_[index];
    *got = 1;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS HfcUsbAdapter::isoOutOp(void* self, uint8_t ep, const uint8_t* data, uint32_t length) {
    return static_cast<HfcUsbAdapter*>(self)->isoOut(ep, data, length);
}

USBD_STATUS HfcUsbAdapter::isoInOp(void* self, uint8_t ep, uint8_t* out, uint32_t room, uint32_t* got) {
    return static_cast<HfcUsbAdapter*>(self)->isoIn(ep, out, room, got);
}

USBD_STATUS HfcUsbAdapter::resetPipeOp(void* self, uint8_t endpoint) {
    auto* a = static_cast<HfcUsbAdapter*>(self);
    ++a->resets_;
    int i = indexOf(endpoint & 0x0F);
    // Only an OUT endpoint loses its queued bytes: 0x05 empties the first transmit FIFO, 0x85 is
    // just counted. A D frame being collected in `frame` is kept.
    if (i >= 0 && !(endpoint & 0x80)) a->tx_[i].fifo.clear();
    return USBD_STATUS_SUCCESS;
}

// One OUT packet per 1 ms: its data joins the transmit FIFO, which then
// gives the line one millisecond's bytes.
USBD_STATUS HfcUsbAdapter::isoOut(uint8_t ep, const uint8_t* data, uint32_t length) {
    int i = indexOf(ep);
    // Endpoint 8 has no record here; its packets are accepted and ignored.
    if (i < 0) return USBD_STATUS_SUCCESS;
    Tx& t = tx_[i];
    if (keepPackets_) t.packets.emplace_back(data, data + length);
    // The D frame is collected whole in `frame` and sent at its end, while `fifo` only models the
    // fill level that fillBits reports.
    if (i == 2) { // D: frames end with a packet whose header has bit 0
        if (length > 1) {
            t.frame.insert(t.frame.end(), data + 1, data + length);
            t.fifo.insert(t.fifo.end(), data + 1, data + length);
        }
        // A packet with just a header can end the frame too. An end without collected bytes sends
        // nothing.
        if (length && (data[0] & 1) && !t.frame.empty()) {
            // The frame is recorded even if the line is not active and it never reaches the bus.
            dSent_.push_back(t.frame);
            if (bus_ && line_->activated()) bus_->sendD(line_.get(), t.frame);
            t.frame.clear();
        }
        // Drains one millisecond of D data per packet, whether or not a frame has ended.
        for (size_t k = 0; k < kDBytesPerMs && !t.fifo.empty(); ++k) t.fifo.pop_front();
        return USBD_STATUS_SUCCESS;
    }
    // With the FIFO off the packet succeeds but its data is dropped.
    if (!(regs_[kRegTxEnable] & (1 << i))) return USBD_STATUS_SUCCESS;
    // The first byte is the header and does not go to the line.
    if (length > 1) t.fifo.insert(t.fifo.end(), data + 1, data + length);
    std::vector<uint8_t> out;
    while (out.size() < kBytesPerMs && !t.fifo.empty()) {
        out.push_back(t.fifo.front());
        t.fifo.pop_front();
    }
    // Fewer than 8 bytes count as an underrun; the short piece goes out without filler. With 12
    // bytes queued, 8 go now and 4 wait for the next packet.
    if (out.size() < kBytesPerMs) ++t.underruns;
    t.line.insert(t.line.end(), out.begin(), out.end());
    // Once the record passes 65536 bytes, its oldest 32768 are removed together rather than a few
    // on each packet.
    if (t.line.size() > kLineKeep) t.line.erase(t.line.begin(), t.line.begin() + long(kLineKeep / 2));
    if (!out.empty() && line_->activated()) line_->sendStream(i, out);
    return USBD_STATUS_SUCCESS;
}

// One IN packet per 1 ms.
USBD_STATUS HfcUsbAdapter::isoIn(uint8_t ep, uint8_t* out, uint32_t room, uint32_t* got) {
    *got = 0;
    int i = indexOf(ep);
    // With no room for the two header bytes the host gets an empty packet and nothing is consumed.
    if (i < 0 || room < 2) return USBD_STATUS_SUCCESS;
    Rx& r = rx_[i];
    // Injected packets go out first and unchanged, without the header built below; one longer than
    // the room loses its rest.
    if (!r.raw.empty()) {
        *got = std::min<uint32_t>(room, uint32_t(r.raw.front().size()));
        std::memcpy(out, r.raw.front().data(), *got);
        r.raw.pop_front();
        return USBD_STATUS_SUCCESS;
    }
    const bool d = i == 2;
    // Moves n bytes from the queue to the packet and sets its length. The caller must make sure
    // that n bytes are there and, for D, that a frame is queued.
    auto take = [&](uint32_t at, uint32_t n) {
        if (d) {
            auto& f = r.frames.front();
            std::copy(f.begin(), f.begin() + long(n), out + at);
            f.erase(f.begin(), f.begin() + long(n));
            if (f.empty()) r.frames.pop_front();
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                out[at + k] = r.stream.front();
                r.stream.pop_front();
            }
        }
        *got = at + n;
    };
    uint32_t maxPiece = std::min<uint32_t>(room, 16);
    // A full packet means that more follows without a header, and a shorter one ends the chain. On
    // a B channel the last piece may be empty.
    if (r.inChain) { // headerless continuation
        uint32_t n;
        if (d) {
            n = std::min(r.chain, maxPiece);
            r.chain -= n;
        } else {
            n = std::min<uint32_t>(uint32_t(r.stream.size()), maxPiece);
        }
        if (n < 16) r.inChain = false;
        take(0, n);
        return USBD_STATUS_SUCCESS;
    }
    // The state fills the high half, so state 7 gives 0x70, or 0x71 once the end-of-frame bit is
    // added.
    out[0] = uint8_t(fstate_ << 4);
    out[1] = fillBits();
    *got = 2;
    // With full room 14 data bytes fit behind the header.
    uint32_t space = maxPiece - 2;
    if (d) {
        if (r.frames.empty()) return USBD_STATUS_SUCCESS;
        uint32_t rest = uint32_t(r.frames.front().size());
        if (rest < space) {
            // Bit 0 tells the host that the frame ends with this packet or with the chain it
            // starts.
            out[0] |= 1;
            take(2, rest);
        } else if (rest == space) {
            // With 14 bytes left, 13 go now without the end bit; the last one follows in its own
            // packet, which carries it.
            take(2, space - 1); // a chain must not end on a full packet
        } else {
            // A chain whose last piece is shorter than a full packet.
            uint32_t carry = (rest - space) % 16 ? rest : rest - 1;
            // With 33 bytes left, the pieces are 14, 16 and 3 and the end bit is set at once. With
            // 30, the second piece would be full, so one byte is held back: 14 and 15 go without
            // the end bit, then the last byte under a new header.
            if (carry == rest) out[0] |= 1;
            r.chain = carry - space;
            r.inChain = true;
            take(2, space);
        }
        return USBD_STATUS_SUCCESS;
    }
    // A disabled B channel still gets the header, so the host keeps seeing the state and fill
    // bits.
    if (!(regs_[kRegRxEnable] & (1 << i))) return USBD_STATUS_SUCCESS;
    uint32_t n = std::min<uint32_t>(uint32_t(r.stream.size()), space);
    // Filling the packet commits to a chain even if nothing is left: 20 bytes go as 14 and 6,
    // exactly 14 are followed by an empty packet unless new bytes arrive.
    if (n == space) r.inChain = true;
    take(2, n);
    return USBD_STATUS_SUCCESS;
}

} // namespace sim
