#include "sim/fax_modem.h"

#include "dsp/dsp_fax.h"
#include "platform/machine.h"

#include <cstdio>

namespace sim {

namespace {
constexpr uint16_t kTypeData = 8;
constexpr uint16_t kTypeEData = 9;
constexpr uint16_t kTypeUData = 10;

bool isTransmit(uint16_t mode) {
    return mode & kDspModeTransmit;
}
bool isHdlc(uint16_t mode) {
    return mode & kDspModeHdlc;
}
// The same modulation and framing, whatever the direction.
bool sameModulation(uint16_t a, uint16_t b) {
    return (a & (kDspModeHdlc | kDspModeBits)) == (b & (kDspModeHdlc | kDspModeBits)) && (a & kDspModeBits);
}
uint8_t flushedKind(uint16_t mode) {
    return isHdlc(mode) ? kDspFlushedHdlc : kDspFlushedData;
}
constexpr uint8_t kV21 = 2;
} // namespace

FaxModemPair::FaxModemPair(platform::Machine* machine, Deliver deliver)
    : machine_(machine), deliver_(std::move(deliver)) {}

FaxModemPair::~FaxModemPair() {
    for (uint64_t t : tickets_) platform::Scheduler::instance().cancel(t);
}

uint32_t FaxModemPair::bitRate(uint16_t mode) {
    switch (mode & kDspModeBits) {
    case 3: return 2400;
    case 4: return 4800;
    case 5:
    case 9: return 7200;
    case 6:
    case 10: return 9600;
    case 11: return 12000;
    case 12: return 14400;
    default: return 300;
    }
}

uint64_t FaxModemPair::nowMs() const {
    return platform::Scheduler::instance().nowMs();
}

void FaxModemPair::at(uint64_t ms, std::function<void()> fn) {
    auto& s = platform::Scheduler::instance();
    std::erase_if(tickets_, [&](uint64_t t) { return !s.pending(t); });
    tickets_.push_back(s.postAfterMs(ms, machine_, platform::RunLevel::Dispatch, std::move(fn), "fax modem"));
}

void FaxModemPair::note(const std::string& line) {
    if (log_.size() < 4096) log_.push_back(line);
}

void FaxModemPair::send(int side, uint16_t type, std::vector<uint8_t> data) {
    deliver_(side, type, data);
}

void FaxModemPair::request(int side, uint16_t type, std::span<const uint8_t> data) {
    side &= 1;
    Side& s = side_[side];
    if (type == kTypeUData) {
        if (data.size() >= kDspReconfigureSize && data[0] == kDspFaxReconfigure) {
            uint16_t delay8 = uint16_t(data[1] | data[2] << 8);
            uint16_t mode = uint16_t(data[3] | data[4] << 8);
            char line[80];
            std::snprintf(line, sizeof line, "%d: reconfigure mode %04x after %u ms", side, mode, delay8 / 8u);
            note(line);
            at(delay8 / 8u, [this, side, mode] { apply(side, mode); });
            return;
        }
        note(std::to_string(side) + ": control request ignored");
        return;
    }
    if (type != kTypeData || data.empty()) {
        note(std::to_string(side) + ": message of type " + std::to_string(type) + " ignored");
        return;
    }
    if (!s.transmitting) {
        ++s.stats.dropped;
        note(std::to_string(side) + ": data while not transmitting");
        return;
    }
    uint16_t mode = s.mode;
    uint64_t ms = (uint64_t(data.size()) * 8 * 1000 + bitRate(mode) - 1) / bitRate(mode);
    uint64_t now = nowMs();
    uint64_t start = s.busyUntil > now ? s.busyUntil : now;
    s.busyUntil = start + ms;
    std::vector<uint8_t> bytes(data.begin(), data.end());
    at(s.busyUntil - now, [this, side, mode, bytes = std::move(bytes)]() mutable {
        int far = side ^ 1;
        Side& f = side_[far];
        if (isTransmit(f.mode) || !sameModulation(f.mode, mode)) {
            ++side_[side].stats.dropped;
            return;
        }
        if (isHdlc(mode)) {
            ++side_[side].stats.frames;
            bytes.push_back(0); // check bytes
            bytes.push_back(0);
            bytes.push_back(kDspHdlc);
        } else {
            side_[side].stats.dataBytes += uint32_t(bytes.size());
            bytes.push_back(kDspData);
        }
        send(far, kTypeData, std::move(bytes));
    });
}

void FaxModemPair::endTransmission(int side) {
    Side& s = side_[side];
    s.transmitting = false;
    Side& f = side_[side ^ 1];
    if (!isTransmit(f.mode) && sameModulation(f.mode, s.mode)) send(side ^ 1, kTypeData, {flushedKind(s.mode)});
}

void FaxModemPair::apply(int side, uint16_t mode) {
    Side& s = side_[side];
    int far = side ^ 1;
    Side& f = side_[far];
    uint16_t old = s.mode;
    if ((mode & ~kDspModeSync) == 0) {
        // A sync waits for the running transmission to go out.
        uint64_t now = nowMs();
        at(s.busyUntil > now ? s.busyUntil - now : 0, [this, side] {
            Side& me = side_[side];
            uint16_t was = me.mode;
            if (me.transmitting) {
                endTransmission(side);
                me.mode = 0;
            }
            send(side, kTypeData, {flushedKind(was)});
            send(side, kTypeEData, {kDspIndSync});
        });
        return;
    }
    if (s.transmitting) endTransmission(side);
    s.mode = mode;
    send(side, kTypeData, {flushedKind(old)});
    if (isTransmit(mode)) {
        s.transmitting = true;
        s.busyUntil = nowMs();
        send(side, kTypeEData, {kDspIndCtsOn});
        if (f.mode && !isTransmit(f.mode)) {
            if (sameModulation(f.mode, mode))
                send(far, kTypeEData, {kDspIndDcdOn});
            else if ((mode & kDspModeBits) == kV21)
                send(far, kTypeEData, {kDspIndToneDetected, 'G'});
        }
        return;
    }
    s.transmitting = false;
    if (f.transmitting && sameModulation(f.mode, mode))
        send(side, kTypeEData, {kDspIndDcdOn});
    else if (f.transmitting && (f.mode & kDspModeBits) == kV21)
        send(side, kTypeEData, {kDspIndToneDetected, 'G'});
}

} // namespace sim
