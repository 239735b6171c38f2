// Behavioural model of the fax modems of two connected B channels, as the
// channels' users see them through the DSP's fax control: no modulation is
// simulated. Each side's user sends reconfigure (mode and sync) requests and
// frames or page data; the model answers a mode request after its delay with
// the flushed indication of the old configuration, then CTS_ON for a
// transmit mode, or DCD_ON when the far side transmits the same modulation;
// a sync request (after the running transmission has gone out) with the
// flushed indication and SYNC. Frames and page data reach the far side at
// the modulation's bit rate with their data-kind byte (frames with two check
// bytes); the end of a transmission gives the far side FLUSHED_DATA or
// FLUSHED_HDLC; V.21 sent while the far side waits for another modulation
// gives it TONEDET 'G'. Everything runs on the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace platform {
class Machine;
}

namespace sim {

class FaxModemPair {
public:
    // An indication to the user of `side` (IDI type and bytes).
    using Deliver = std::function<void(int side, uint16_t type, const std::vector<uint8_t>& data)>;

    FaxModemPair(platform::Machine* machine, Deliver deliver);
    ~FaxModemPair();
    FaxModemPair(const FaxModemPair&) = delete;
    FaxModemPair& operator=(const FaxModemPair&) = delete;

    // A message of the user of `side`: N_UDATA (10) control requests, N_DATA
    // (8) frames or page data. Anything else is logged and ignored.
    void request(int side, uint16_t type, std::span<const uint8_t> data);

    // Bit rate of a mode word's modulation (bit/s).
    static uint32_t bitRate(uint16_t mode);

    struct Stats {
        uint32_t frames = 0;     // frames delivered to the far side
        uint32_t dataBytes = 0;  // page data bytes delivered
        uint32_t dropped = 0;    // transmissions the far side did not receive
    };
    const Stats& stats(int side) const { return side_[side & 1].stats; }
    uint16_t mode(int side) const { return side_[side & 1].mode; }
    const std::vector<std::string>& log() const { return log_; }

private:
    struct Side {
        uint16_t mode = 0;
        bool transmitting = false; // CTS_ON given
        uint64_t busyUntil = 0;    // ms: the queued transmission has gone out
        Stats stats;
    };
    void apply(int side, uint16_t mode);
    void endTransmission(int side);
    void send(int side, uint16_t type, std::vector<uint8_t> data);
    void at(uint64_t ms, std::function<void()> fn);
    void note(const std::string& line);
    uint64_t nowMs() const;

    platform::Machine* machine_;
    Deliver deliver_;
    Side side_[2];
    std::vector<std::string> log_;
    std::vector<uint64_t> tickets_;
};

} // namespace sim
