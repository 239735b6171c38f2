// Firmware emulator of the first-generation USB ISDN adapter.
#include "sim/usb_v1_adapter.h"

#include "sim/ipac_card.h"

#include <cstring>

namespace sim {

namespace {
// Message types of the adapter's protocol.
enum : uint8_t {
    // Types 0 to 3 and 16 to 21 belong to pipes 0 and 1, types 4 to 13 to pipe 2. kIsacAr is used
    // in both directions: from the host it asks for activation, to the host it carries the layer-1
    // event.
    kBMore = 0, kBFinal = 1, kBAbort = 3, kDMore = 4, kDFinal = 5, kDAbort = 7,
    kIpacReset = 8, kIpacStart = 9, kIsacReset = 11, kIsacAr = 12, kIsacFlush = 13,
    kHscxAssign = 16, kHscxReset = 17, kHscxRelease = 18, kHscxSw = 19, kHscxSwOff = 20, kHscxAbort = 21,
};
constexpr uint8_t kVendorRequest = 0xA0;

// Low byte first, as USB descriptors need: 0x1234 becomes 0x34, 0x12.
void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> stringDescriptor(const std::string& s) {
    // The length is a single byte, so a string may have at most 126 characters; "0001" gives 2 + 2
    // * 4 = 10.
    std::vector<uint8_t> d{uint8_t(2 + 2 * s.size()), 3};
    for (char c : s) put16(d, uint8_t(c));
    return d;
}
} // namespace

// Builds the descriptors, attaches the device and then hooks the chip's callbacks. The callbacks
// and the attached device hold this pointer, so the object must stay at its address.
UsbV1Adapter::UsbV1Adapter(platform::Machine& m, const std::string& name, uint16_t vendor, uint16_t product,
                           uint32_t port)
    : chip_(std::make_unique<IpacCard>(m, port, 0)), memory_(kMemorySize, 0) {
    deviceDesc_ = {18, 1, 0x10, 0x01, 0xFF, 0xFF, 0xFF, 64};
    put16(deviceDesc_, vendor);
    put16(deviceDesc_, product);
    deviceDesc_.insert(deviceDesc_.end(), {0x00, 0x01, 1, 2, 3, 1});
    // One configuration, one interface with six endpoints: bulk 1 and 2 each
    // way, interrupt 3 each way.
    config_ = {9, 2, 0, 0, 1, 1, 0, 0x80, 100, 9, 4, 0, 0, 6, 0xFF, 0, 0, 0};
    // Yields the addresses 0x81, 0x01, 0x82, 0x02, 0x83, 0x03 in this order, each adding 7 bytes.
    for (uint8_t ep = 1; ep <= 3; ++ep)
        for (uint8_t dir : {uint8_t(0x80), uint8_t(0)}) {
            uint8_t attr = ep == 3 ? 3 : 2;
            config_.insert(config_.end(), {7, 5, uint8_t(ep | dir), attr, 64, 0, uint8_t(ep == 3 ? 4 : 0)});
        }
    // The total can only be filled in once the endpoints are there: 9 + 9 + 6 * 7 = 60. It fits
    // the low byte, so the high byte stays 0.
    config_[2] = uint8_t(config_.size());
    static const platform::UsbDeviceOps ops{descriptorOp, vendorOp, bulkOutOp};
    dev_ = platform::usbAttach(m, name, &ops, this);
    chip_->onIndicate = [this](uint8_t code) { layer1(code); };
    chip_->onReceiveD = [this](const std::vector<uint8_t>& f, bool bad) {
        if (!running_) return;
        if (bad) return send(2, kDAbort, {});
        // 60 data bytes and the 4-byte header fill the 64-byte endpoint packet exactly.
        sendParts(2, kDMore, kDFinal, f, 60);
    };
    chip_->onReceiveB = [this](int core, const std::vector<uint8_t>& f, bool bad) {
        if (!running_ || b_[core].transparent) return;
        std::vector<uint8_t> withStatus = f;
        // The status byte is split along with the frame: a good 60-byte frame becomes 61 bytes,
        // sent as a MORE part of 60 and a FINAL part of 1.
        withStatus.push_back(bad ? 0x80 : 0xA0);
        if (bad) return send(uint8_t(core), kBAbort, {});
        sendParts(uint8_t(core), kBMore, kBFinal, withStatus, 60);
    };
    // A transparent channel's bytes go to the host in parts of 60, each a
    // MORE part: the stream has no frames.
    chip_->onStream = [this](int core, const std::vector<uint8_t>& bytes) {
        BChannel& b = b_[core];
        if (!running_ || !b.transparent || !b.channel) return;
        b.rx.insert(b.rx.end(), bytes.begin(), bytes.end());
        // What does not fill a part waits in rx for the next bytes: 130 bytes give two parts and
        // leave 10.
        while (b.rx.size() >= 60) {
            send(uint8_t(core), kBMore, std::vector<uint8_t>(b.rx.begin(), b.rx.begin() + 60));
            b.rx.erase(b.rx.begin(), b.rx.begin() + 60);
        }
    };
}

UsbV1Adapter::~UsbV1Adapter() = default;

DEVICE_OBJECT* UsbV1Adapter::physicalDevice() const { return platform::usbPhysicalDevice(dev_); }
DEVICE_OBJECT* UsbV1Adapter::busDevice() const { return platform::usbBusDevice(dev_); }

// Clearing both pointers makes a second call do nothing, and later sends find no device and are
// dropped.
void UsbV1Adapter::detach() {
    if (bus_) bus_->unplug(chip_.get());
    bus_ = nullptr;
    if (dev_) platform::usbDetach(dev_);
    dev_ = nullptr;
}

void UsbV1Adapter::plug(StBus* bus) {
    // The bus is not owned; detach() still calls it, so it must live until then.
    bus_ = bus;
    bus->plug(chip_.get());
}

USBD_STATUS UsbV1Adapter::descriptorOp(void* self, uint8_t type, uint8_t index, uint16_t, uint8_t* out,
                                       uint32_t room, uint32_t* got) {
    return static_cast<UsbV1Adapter*>(self)->descriptor(type, index, out, room, got);
}
USBD_STATUS UsbV1Adapter::vendorOp(void* self, uint8_t request, uint16_t value, uint16_t, const uint8_t* data,
                                   uint32_t length) {
    return static_cast<UsbV1Adapter*>(self)->vendor(request, value, data, length);
}
USBD_STATUS UsbV1Adapter::bulkOutOp(void* self, uint8_t endpoint, const uint8_t* data, uint32_t length) {
    return static_cast<UsbV1Adapter*>(self)->bulkOut(endpoint, data, length);
}

// Strings 4 to 6 are served only while the firmware runs, so the answer for them changes after a
// download.
USBD_STATUS UsbV1Adapter::descriptor(uint8_t type, uint8_t index, uint8_t* out, uint32_t room, uint32_t* got) {
    std::vector<uint8_t> d;
    if (type == 1) {
        d = deviceDesc_;
    } else if (type == 2) {
        d = config_;
    } else if (type == 3) {
        static const char* const kStrings[] = {"Vesk", "ISDN USB adapter", "0001", "ISDN configuration",
                                               "ISDN interface", "Firmware running"};
        if (index == 0) {
            d = {4, 3, 0x09, 0x04};
        } else if (index <= 3 || (running_ && index <= 6)) {
            d = stringDescriptor(kStrings[index - 1]);
        } else {
            return USBD_STATUS_STALL_PID;
        }
    } else {
        return USBD_STATUS_STALL_PID;
    }
    *got = std::min<uint32_t>(room, uint32_t(d.size()));
    // A short buffer gets just the beginning: with room for 9 bytes the host reads the
    // configuration header, whose length field tells it to ask again for 60.
    std::memcpy(out, d.data(), *got);
    return USBD_STATUS_SUCCESS;
}

// The download order is hold the CPU (1), write memory, release it (0). Holding stops running
// firmware and restarts the count of bytes written.
USBD_STATUS UsbV1Adapter::vendor(uint8_t request, uint16_t value, const uint8_t* data, uint32_t length) {
    if (request != kVendorRequest || !length) return USBD_STATUS_STALL_PID;
    if (value == kCpuControl) {
        if (length != 1 || data[0] > 1) return USBD_STATUS_STALL_PID;
        if (data[0] == 1) {
            cpuHeld_ = true;
            running_ = false;
            written_ = 0;
            return USBD_STATUS_SUCCESS;
        }
        // Without an expected image a single written byte is enough to start; with one, memory
        // must match it from expectedBase_ on.
        bool complete = written_ > 0;
        if (!expected_.empty())
            complete = std::equal(expected_.begin(), expected_.end(), memory_.begin() + expectedBase_);
        // A release with no hold before it leaves the firmware stopped, yet the request itself
        // still succeeds.
        running_ = cpuHeld_ && complete;
        cpuHeld_ = false;
        if (running_) {
            // A fresh start counts sequence numbers from 0 and forgets the reported layer-1 state,
            // so the next activation is reported anew.
            for (auto& s : seq_) s = 0;
            l1_ = 0;
        }
        return USBD_STATUS_SUCCESS;
    }
    // Memory writes reach the controller's memory only while its CPU is held.
    if (uint32_t(value) + length > kMemorySize || !cpuHeld_) return USBD_STATUS_STALL_PID;
    std::memcpy(&memory_[value], data, length);
    written_ += length;
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS UsbV1Adapter::bulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length) {
    if (endpoint < 1 || endpoint > 3 || length < 4 || length > 64) return USBD_STATUS_STALL_PID;
    Message m{data[0], data[1], data[2], {}};
    uint32_t n = data[3];
    // The pipe byte must agree with the endpoint (endpoint 3 carries pipe 2), and the stated data
    // must fit the packet; bytes beyond it are ignored.
    if (m.pipe != endpoint - 1 || 4 + n > length) return USBD_STATUS_STALL_PID;
    m.data.assign(data + 4, data + 4 + n);
    // Recorded even while the firmware is stopped, though only running firmware acts on it.
    fromHost_.push_back(m);
    if (running_) message(m);
    return USBD_STATUS_SUCCESS;
}

void UsbV1Adapter::message(const Message& m) {
    if (m.pipe < 2) {
        BChannel& b = b_[m.pipe];
        switch (m.type) {
        case kBMore:
        case kBFinal:
            if (!b.channel) return;
            // Parts gather in tx until FINAL, when the whole frame goes to the bus at once; with
            // no bus plugged it is dropped.
            b.tx.insert(b.tx.end(), m.data.begin(), m.data.end());
            if (m.type == kBFinal && !b.transparent) {
                if (bus_) bus_->sendB(chip_.get(), b.channel, b.tx);
                b.tx.clear();
            }
            if (b.transparent) {
                // Onto the B channel's byte stream as they come.
                chip_->sendStream(m.pipe, b.tx);
                b.tx.clear();
            }
            return;
        case kHscxAssign:
            if (m.data.size() >= 2) {
                // Only noted here: the chip is told at kHscxSw, which reads transparent, so the
                // assignment has to come before the switch.
                b.mode = m.data[0];
                b.transparent = m.data[1] != 0;
            }
            return;
        case kHscxSw:
            // Anything but a first byte of 1, an empty message included, selects channel 2.
            b.channel = !m.data.empty() && m.data[0] == 1 ? 1 : 2;
            b.rx.clear();
            // One of the two calls gets the channel and the other 0, so a pipe is never framed and
            // transparent at once.
            chip_->setHdlcChannel(m.pipe, b.transparent ? 0 : b.channel);
            chip_->setTransparentChannel(m.pipe, b.transparent ? b.channel : 0);
            return;
        case kHscxSwOff:
        case kHscxRelease:
            b.channel = 0;
            b.tx.clear();
            b.rx.clear();
            chip_->setHdlcChannel(m.pipe, 0);
            chip_->setTransparentChannel(m.pipe, 0);
            return;
        case kHscxReset:
        case kHscxAbort:
            // The channel and the receive side are kept; only unsent host data goes.
            b.tx.clear();
            return;
        default:
            return;
        }
    }
    switch (m.type) {
    case kIpacReset:
        for (auto& b : b_) b = BChannel{};
        dRx_.clear();
        return;
    case kIpacStart:
        send(2, kIpacStart, {});
        return;
    case kIsacReset:
        loopback_ = !m.data.empty() && m.data[0] != 0;
        // The reset ISAC starts deactivated; on a bus the NT holds active it
        // synchronises and says so.
        l1_ = 0;
        // Relies on l1_ being cleared above, since layer1() stays silent when the state has not
        // changed.
        if (chip_->activated()) layer1(12);
        return;
    case kIsacAr:
        if (bus_) bus_->activationRequest(chip_.get());
        // Covers an active chip whose state the host has not been told, for instance after a
        // reset; if the request already led to the event, l1_ is 7 and nothing is repeated.
        if (chip_->activated() && l1_ != 7) layer1(12);
        return;
    case kIsacFlush:
        dRx_.clear();
        return;
    case kDMore:
    case kDFinal:
        // Despite its name, dRx_ gathers the D-channel frame coming from the host. A finished
        // frame is dropped when layer 1 is not active, and the buffer is emptied either way.
        dRx_.insert(dRx_.end(), m.data.begin(), m.data.end());
        if (m.type == kDFinal) {
            if (bus_ && chip_->activated()) bus_->sendD(chip_.get(), dRx_);
            dRx_.clear();
        }
        return;
    default:
        return;
    }
}

// A layer-1 change on the bus, reported as the ISAC's event: data bytes 2
// activation pending, 3 device state, 4 layer-1 state, 5-6 timer (high byte
// first; 0xFFFF stops it), 7 trace code, 8 deactivation event.
void UsbV1Adapter::layer1(uint8_t code) {
    if (!running_) return;
    // Code 12 counts as active (7) and every other code as 0. From 0, code 12 sends 0, 0, 0, 1, 7,
    // 0xFF, 0xFF, 0, 0; a different code after that sends zeros with a final 1.
    uint8_t state = code == 12 ? 7 : 0;
    if (state == l1_) return;
    bool wasActive = l1_ == 7;
    l1_ = state;
    std::vector<uint8_t> ev(9, 0);
    ev[3] = state ? 1 : 0;
    ev[4] = state;
    if (state) {
        ev[5] = ev[6] = 0xFF;
    }
    ev[8] = !state && wasActive ? 1 : 0;
    send(2, kIsacAr, ev);
}

void UsbV1Adapter::sendParts(uint8_t pipe, uint8_t more, uint8_t final, const std::vector<uint8_t>& bytes,
                             size_t part) {
    for (size_t at = 0; at < bytes.size(); at += part) {
        size_t n = std::min(part, bytes.size() - at);
        // Comparing the end with the size also marks an exact multiple properly: 120 bytes give
        // MORE and FINAL with no empty part after them. Empty input sends nothing.
        send(pipe, at + n == bytes.size() ? final : more,
             std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + n)));
    }
}

void UsbV1Adapter::send(uint8_t pipe, uint8_t type, const std::vector<uint8_t>& data) {
    // Each pipe counts on its own, and the number sent wraps to 0 after 255.
    sendSeq(pipe, type, seq_[pipe]++, data);
}

void UsbV1Adapter::sendSeq(uint8_t pipe, uint8_t type, uint8_t seq, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> f{pipe, type, seq, uint8_t(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    sendRaw(pipe, f);
}

void UsbV1Adapter::sendRaw(uint8_t pipe, const std::vector<uint8_t>& bytes) {
    // Pipe 0 maps to IN endpoint 0x81 and pipe 2 to 0x83.
    if (dev_) platform::usbDeliverIn(dev_, uint8_t(0x81 + pipe), bytes.data(), uint32_t(bytes.size()));
}

// Returns false when the device is already detached.
bool UsbV1Adapter::failIn(uint8_t pipe) {
    return dev_ && platform::usbFailPendingIn(dev_, uint8_t(0x81 + pipe), USBD_STATUS_DEV_NOT_RESPONDING,
                                              STATUS_DEVICE_NOT_CONNECTED);
}

void UsbV1Adapter::unplug() {
    // Unlike detach(), this keeps dev_ and the bus connection, so detach() still has its work to
    // do.
    if (dev_) platform::usbUnplug(dev_);
}

} // namespace sim
