// Firmware emulator of the first-generation USB ISDN adapter: a controller
// CPU behind the USB device that holds an IPAC on the S/T bus.
//
// Before its firmware runs the device answers only the standard requests: its
// descriptors (one interface with three pipe pairs, endpoints 1 to 3 each way)
// and the controller requests (vendor request 0xA0: memory writes into
// 0x0000-0x1B3F, CPU control at 0x7F92: 1 holds the CPU in reset, 0 lets it
// run). The firmware runs only when the CPU is let go after a download into
// the held CPU (the whole expected image, when one is set). Then it speaks the
// framed messages {pipe, type, sequence, length, data} on the three pipes:
// IPAC reset and start ("card ready"), ISAC activation and layer-1 events
// (driven by the S/T bus), D frames (parts of up to 32 bytes in, up to 60
// out), HSCX assign/switch, B frames in HDLC mode (the last part to the
// host carries the receive status byte) and transparent B channels on the
// bus's byte clock (60-byte MORE parts to the host). Each pipe numbers the messages the
// device sends. Tests may reorder messages, send raw transfers and fail an
// IN transfer.
#pragma once

#include "platform/usb.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class IpacCard;
class StBus;

class UsbV1Adapter {
  public:
    static constexpr uint16_t kMemorySize = 0x1B40;
    static constexpr uint16_t kCpuControl = 0x7F92;

    // `port` is an unused port number for the adapter's IPAC model.
    UsbV1Adapter(platform::Machine& m, const std::string& name, uint16_t vendor, uint16_t product,
                 uint32_t port = 0xFE00);
    ~UsbV1Adapter();
    UsbV1Adapter(const UsbV1Adapter&) = delete;
    UsbV1Adapter& operator=(const UsbV1Adapter&) = delete;

    platform::UsbDevice* device() { return dev_; }
    DEVICE_OBJECT* physicalDevice() const;
    DEVICE_OBJECT* busDevice() const;
    // Takes the device off the bus (before the machine ends).
    void detach();

    void plug(StBus* bus);
    IpacCard& chip() { return *chip_; }

    // Firmware state.
    void expectImage(const std::vector<uint8_t>& image, uint16_t base = 0) {
        expected_ = image;
        expectedBase_ = base;
    }
    bool cpuHeld() const { return cpuHeld_; }
    bool running() const { return running_; }
    const std::vector<uint8_t>& memory() const { return memory_; }
    uint32_t bytesWritten() const { return written_; }

    // The configuration descriptor (tests may change it before the host reads it).
    std::vector<uint8_t>& configuration() { return config_; }

    struct Message {
        uint8_t pipe, type, seq;
        std::vector<uint8_t> data;
    };
    // Every message the host sent, in order.
    const std::vector<Message>& fromHost() const { return fromHost_; }
    // Sends a message to the host with the pipe's next sequence number, or with the given one.
    void send(uint8_t pipe, uint8_t type, const std::vector<uint8_t>& data);
    void sendSeq(uint8_t pipe, uint8_t type, uint8_t seq, const std::vector<uint8_t>& data);
    // A transfer of exactly these bytes on the pipe's IN endpoint.
    void sendRaw(uint8_t pipe, const std::vector<uint8_t>& bytes);
    // The oldest pending IN transfer of the pipe fails.
    bool failIn(uint8_t pipe);
    // The device goes: every IN transfer fails from now on.
    void unplug();
    bool loopback() const { return loopback_; }
    // B channel a pipe's HSCX is switched to (1, 2; 0 off) and its assignment.
    int bChannelOf(uint8_t pipe) const { return b_[pipe].channel; }
    uint8_t bModeOf(uint8_t pipe) const { return b_[pipe].mode; }
    bool bTransparent(uint8_t pipe) const { return b_[pipe].transparent; }

  private:
    static USBD_STATUS descriptorOp(void*, uint8_t, uint8_t, uint16_t, uint8_t*, uint32_t, uint32_t*);
    static USBD_STATUS vendorOp(void*, uint8_t, uint16_t, uint16_t, const uint8_t*, uint32_t);
    static USBD_STATUS bulkOutOp(void*, uint8_t, const uint8_t*, uint32_t);
    USBD_STATUS descriptor(uint8_t type, uint8_t index, uint8_t* out, uint32_t room, uint32_t* got);
    USBD_STATUS vendor(uint8_t request, uint16_t value, const uint8_t* data, uint32_t length);
    USBD_STATUS bulkOut(uint8_t endpoint, const uint8_t* data, uint32_t length);
    void message(const Message& m);
    void layer1(uint8_t code);
    void sendParts(uint8_t pipe, uint8_t more, uint8_t final, const std::vector<uint8_t>& bytes, size_t part);

    platform::UsbDevice* dev_ = nullptr;
    std::unique_ptr<IpacCard> chip_;
    StBus* bus_ = nullptr;
    std::vector<uint8_t> deviceDesc_, config_;
    std::vector<uint8_t> memory_;
    std::vector<uint8_t> expected_;
    uint16_t expectedBase_ = 0;
    uint32_t written_ = 0;
    bool cpuHeld_ = false, running_ = false, loopback_ = false;
    uint8_t seq_[3] = {};
    std::vector<Message> fromHost_;
    std::vector<uint8_t> dRx_;
    struct BChannel {
        uint8_t mode = 0;
        bool transparent = false;
        int channel = 0;
        std::vector<uint8_t> tx;
        std::vector<uint8_t> rx; // transparent: received bytes not yet sent to the host
    } b_[2];
    uint8_t l1_ = 0;
};

} // namespace sim
