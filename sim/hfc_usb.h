// The HFC-S USB controller of the second-generation USB ISDN adapter, at the
// level its driver drives it.
//
// The chip's registers are reached with vendor device requests (request 0
// writes the value to the register in the index, request 1 reads one byte).
// Its USB core offers one interface whose alternate setting 1 has eight
// isochronous endpoints: 0x05/0x85 B1, 0x06/0x86 B2, 0x07/0x87 D, 0x08/0x88
// unused. Every 1 ms frame carries one packet per streaming endpoint:
// - IN packets: a status byte (F-state << 4 | end bit) and a byte of transmit
//   fill bits (0x01 B1, 0x04 B2, 0x10 D: that transmit FIFO is filled),
//   then up to 14 data bytes. A packet of 16 bytes is followed by a
//   headerless continuation of up to 16 bytes; the end bit of the chain's
//   header marks the chain's last piece as a frame's end. D frames go to the
//   host with two check bytes and a status byte (0 good).
// - OUT packets: a header byte (D: 1 marks a frame end or an empty packet),
//   then data. The B transmit FIFOs go to the line at exactly 8 bytes per ms
//   (underruns counted; the host's fill bytes are line data like any other).
// Layer 1 (register 0x30): a write with bit 0x10 holds the state machine in
// the state of the low nibble, 0x00 lets it run (F7 on an active bus, else
// F3), 0x60 asks the bus for activation. The line side is an IpacCard core
// on the S/T bus (D frames, transparent B streams, activation).
#pragma once

#include "platform/usb.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class IpacCard;
class StBus;

class HfcUsbAdapter {
  public:
    static constexpr uint8_t kChipId = 0x61;
    // Transmit FIFO level above which the chip reports it filled.
    static constexpr size_t kFillLevel = 24;

    HfcUsbAdapter(platform::Machine& m, const std::string& name, uint32_t port = 0xFD00);
    ~HfcUsbAdapter();
    HfcUsbAdapter(const HfcUsbAdapter&) = delete;
    HfcUsbAdapter& operator=(const HfcUsbAdapter&) = delete;

    platform::UsbDevice* device() { return dev_; }
    DEVICE_OBJECT* physicalDevice() const;
    DEVICE_OBJECT* busDevice() const;
    void detach();
    void plug(StBus* bus);
    IpacCard& line() { return *line_; }

    std::vector<uint8_t>& configuration() { return config_; }
    // The string descriptors 1 to 3 as the device answers them (tests:
    // malformed ones).
    std::vector<uint8_t>& stringDesc(uint8_t index) { return strings_[(index - 1) % 3]; }
    uint8_t reg(uint8_t r) const { return regs_[r]; }
    // Every register write in order (register, value).
    const std::vector<std::pair<uint8_t, uint8_t>>& writes() const { return writes_; }
    void clearWrites() { writes_.clear(); }
    uint8_t fstate() const { return fstate_; }
    // Forces the status byte's F-state of the next D receive packets (tests:
    // states the state machine does not reach).
    void forceFState(uint8_t state) { fstate_ = state; }
    // D frames the host sent (as they went to the line).
    const std::vector<std::vector<uint8_t>>& dSent() const { return dSent_; }
    // Queues a D frame for the host as the chip would hand it up (frame,
    // two check bytes, the status byte).
    void receiveD(const std::vector<uint8_t>& frame, uint8_t status = 0);
    // Raw bytes for a receive FIFO (1, 3, 5) exactly as they go into the next
    // IN packets: each entry is one packet.
    void queueRawPacket(uint8_t fifo, const std::vector<uint8_t>& packet);
    // B transmit underruns (FIFO 0 or 2) and bytes put on the line.
    uint32_t underruns(int fifo) const { return tx_[fifo / 2].underruns; }
    const std::vector<uint8_t>& bLine(int fifo) const { return tx_[fifo / 2].line; }
    // Every OUT packet of a FIFO (0, 2, 4), header included.
    const std::vector<std::vector<uint8_t>>& outPackets(int fifo) const { return tx_[fifo / 2].packets; }
    void keepPackets(bool on) { keepPackets_ = on; }
    // The device goes: every isochronous packet fails from now on.
    void unplug();
    uint32_t pipeResets() const { return resets_; }

  private:
    static USBD_STATUS descriptorOp(void*, uint8_t, uint8_t, uint16_t, uint8_t*, uint32_t, uint32_t*);
    static USBD_STATUS vendorOutOp(void*, uint8_t, uint16_t, uint16_t, const uint8_t*, uint32_t);
    static USBD_STATUS bulkOutOp(void*, uint8_t, const uint8_t*, uint32_t);
    static USBD_STATUS vendorInOp(void*, uint8_t, uint16_t, uint16_t, uint8_t*, uint32_t, uint32_t*);
    static USBD_STATUS isoOutOp(void*, uint8_t, const uint8_t*, uint32_t);
    static USBD_STATUS isoInOp(void*, uint8_t, uint8_t*, uint32_t, uint32_t*);
    static USBD_STATUS resetPipeOp(void*, uint8_t);

    void writeReg(uint8_t r, uint8_t v);
    void layer1(uint8_t code);
    void newState(uint8_t s);
    void routeB();
    USBD_STATUS isoOut(uint8_t ep, const uint8_t* data, uint32_t length);
    USBD_STATUS isoIn(uint8_t ep, uint8_t* out, uint32_t room, uint32_t* got);
    uint8_t fillBits() const;

    platform::UsbDevice* dev_ = nullptr;
    std::unique_ptr<IpacCard> line_;
    StBus* bus_ = nullptr;
    std::vector<uint8_t> deviceDesc_, config_;
    std::vector<uint8_t> strings_[3];
    uint8_t regs_[256] = {};
    std::vector<std::pair<uint8_t, uint8_t>> writes_;
    uint8_t fstate_ = 0;
    bool held_ = true;
    uint32_t resets_ = 0;
    bool keepPackets_ = false;

    struct Tx { // transmit FIFOs 0, 2, 4
        std::deque<uint8_t> fifo;
        std::vector<uint8_t> frame; // D: the frame being assembled
        std::vector<uint8_t> line;  // B: bytes put on the line
        std::vector<std::vector<uint8_t>> packets;
        uint32_t underruns = 0;
    } tx_[3];
    struct Rx { // receive FIFOs 1, 3, 5
        std::deque<std::vector<uint8_t>> frames; // D: frames with check and status bytes
        std::deque<uint8_t> stream;              // B: received line bytes
        std::deque<std::vector<uint8_t>> raw;
        uint32_t chain = 0;                      // bytes the running chain still carries
        bool inChain = false;
        bool chainEnds = false;
    } rx_[3];
    std::vector<std::vector<uint8_t>> dSent_;
};

} // namespace sim
