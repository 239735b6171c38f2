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
//
// V.34: once both sides have sent a V.34 set-up with a role, V.8 picks
// V.34 (the V.21 modes of the start give no CTS_ON or DCD_ON) and both get
// DCD_ON for the control channel ('F'); the V.34 state of more than 23 bytes
// carries the primary rate (the lower of the two maxima) as transmit rate on
// the sending side and receive rate on the other, and the two control rates
// (this side's preferred rate first). Frames go across the control channel
// both ways; "send mark" ends it (DCD_OFF to both); primary modes (low byte
// 15) of both sides, one sending, give CTS_ON and DCD_ON with 'G'; the
// sender's switch to the control channel (low byte 14) ends the primary
// carrier (DCD_OFF), and once both are on it the control channel starts
// again. A set-up with role 0 leaves V.34; cleardown ends it.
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
        uint16_t v34Role = 0;  // of the last set-up, 0 none
        uint8_t v34Max = 0;    // maximum primary rate / 2400 (0: any)
        uint8_t v34Control = 0; // preferred control rate / 1200 (0: 2400 bit/s)
        char channel = 0;       // 'F' control, 'G' primary, 0 none
    };
    bool v34Both() const { return side_[0].v34Role && side_[1].v34Role; }
    int v34Source() const;
    uint32_t primaryRate() const;
    void v34Setup(int side, std::span<const uint8_t> data);
    void v34Control(int side, uint8_t request);
    bool v34Mode(int side, uint16_t old, uint16_t mode);
    void v34State(int side, uint8_t ind, char channel);
    void v34Data(int side, std::span<const uint8_t> data);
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
    bool v34Started_ = false;
};

} // namespace sim
