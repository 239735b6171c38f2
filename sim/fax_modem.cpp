/*
 * Joins two simulated fax modems back to back, so that what one side sends reaches the other after
 * the time its bit rate would take. Requests either change a side's mode, set up or steer a V.34
 * call, or carry data; results return through the deliver callback as data or event messages. Both
 * sides' states live in one pair, and a change on one side looks at the other to decide who hears
 * a carrier. Delayed work runs from scheduler tickets and looks at the state again when it runs,
 * because modes and channels may have changed meanwhile. Once a side has a V.34 channel, its data
 * follows separate rules.
 */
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
    // The last test keeps two idle sides, both with zero mode bits, from counting as a match.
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
    // The posted functions hold `this`, so none may run after the pair is gone.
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
    // Covers V.21 and unlisted modes; the result is used as a divisor and so must not be zero.
    default: return 300;
    }
}

uint64_t FaxModemPair::nowMs() const {
    return platform::Scheduler::instance().nowMs();
}

void FaxModemPair::at(uint64_t ms, std::function<void()> fn) {
    auto& s = platform::Scheduler::instance();
    // Tickets that have already run are dropped here, which keeps the list down to what the
    // destructor still has to cancel.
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
            // The delay counts eighths of a millisecond, low byte first: bytes 0xF0, 0x00 make
            // 240, that is 30 ms.
            uint16_t delay8 = uint16_t(data[1] | data[2] << 8);
            uint16_t mode = uint16_t(data[3] | data[4] << 8);
            char line[80];
            std::snprintf(line, sizeof line, "%d: reconfigure mode %04x after %u ms", side, mode, delay8 / 8u);
            note(line);
            at(delay8 / 8u, [this, side, mode] { apply(side, mode); });
            return;
        }
        if (data.size() >= kDspV34SetupSize && data[0] == kDspFaxV34Setup) {
            v34Setup(side, data);
            return;
        }
        if (!data.empty() && (data[0] == kDspFaxCleardown || data[0] == kDspFaxRetrain || data[0] == kDspFaxSendMark ||
                              data[0] == kDspFaxDetectMark)) {
            v34Control(side, data[0]);
            return;
        }
        note(std::to_string(side) + ": control request ignored");
        return;
    }
    if (type != kTypeData || data.empty()) {
        note(std::to_string(side) + ": message of type " + std::to_string(type) + " ignored");
        return;
    }
    if (s.channel) {
        v34Data(side, data);
        return;
    }
    if (!s.transmitting) {
        ++s.stats.dropped;
        note(std::to_string(side) + ": data while not transmitting");
        return;
    }
    uint16_t mode = s.mode;
    // Rounded up to whole milliseconds: 256 bytes at 9600 bit/s take 213.3 ms, counted as 214.
    uint64_t ms = (uint64_t(data.size()) * 8 * 1000 + bitRate(mode) - 1) / bitRate(mode);
    uint64_t now = nowMs();
    // Data queues behind what is still going out: two such blocks handed over together at 1000 end
    // at 1214 and 1428.
    uint64_t start = s.busyUntil > now ? s.busyUntil : now;
    s.busyUntil = start + ms;
    std::vector<uint8_t> bytes(data.begin(), data.end());
    at(s.busyUntil - now, [this, side, mode, bytes = std::move(bytes)]() mutable {
        int far = side ^ 1;
        Side& f = side_[far];
        // The receiver is judged at arrival, but against the mode the data was sent in. A block
        // whose receiver has turned to sending or changed modulation by then is lost and counted
        // against the sender.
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
            // The last byte of a delivered message tells its kind, so it is added after the
            // payload has been counted.
            bytes.push_back(kDspData);
        }
        send(far, kTypeData, std::move(bytes));
    });
}

// Tells a receiver of the same modulation that the data has ended. It reads the sender's mode, so
// callers must run it before they store a new one.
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
        // The wait is measured now, but the side's state is read when the function runs. A sender
        // ends up with mode 0, while a receiver keeps its mode and just gets the two reports. The
        // old mode is saved first because it picks the kind of flush.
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
    if (v34Mode(side, old, mode)) return;
    if (s.transmitting) endTransmission(side);
    s.mode = mode;
    send(side, kTypeData, {flushedKind(old)});
    if (isTransmit(mode)) {
        s.transmitting = true;
        // The new transmission counts from now, so time booked by an earlier one does not delay
        // its first block.
        s.busyUntil = nowMs();
        send(side, kTypeEData, {kDspIndCtsOn});
        // An idle or sending far side hears nothing. A listener with the same modulation gets a
        // carrier; one with another modulation gets only a tone, and only from V.21.
        if (f.mode && !isTransmit(f.mode)) {
            if (sameModulation(f.mode, mode))
                send(far, kTypeEData, {kDspIndDcdOn});
            else if ((mode & kDspModeBits) == kV21)
                send(far, kTypeEData, {kDspIndToneDetected, 'G'});
        }
        return;
    }
    s.transmitting = false;
    // The same rules seen from the listener, for when the far side was already sending: the
    // carrier is reported whichever side switches first.
    if (f.transmitting && sameModulation(f.mode, mode))
        send(side, kTypeEData, {kDspIndDcdOn});
    else if (f.transmitting && (f.mode & kDspModeBits) == kV21)
        send(side, kTypeEData, {kDspIndToneDetected, 'G'});
}

// ---- V.34 ------------------------------------------------------------------------------------------------
int FaxModemPair::v34Source() const {
    for (int i = 0; i < 2; ++i)
        if (side_[i].v34Role == 2 || (side_[i].v34Role == 3 && side_[i ^ 1].v34Role == 1)) return i;
    return 0;
}

uint32_t FaxModemPair::primaryRate() const {
    // Maximum rates are kept in units of 2400, with 14 in place of an unset one. Sides holding 12
    // and 0 thus agree on 12, or 28800 bit/s.
    uint8_t a = side_[0].v34Max ? side_[0].v34Max : 14, b = side_[1].v34Max ? side_[1].v34Max : 14;
    return uint32_t(a < b ? a : b) * 2400;
}

void FaxModemPair::v34Setup(int side, std::span<const uint8_t> data) {
    Side& s = side_[side];
    s.v34Role = uint16_t(data[1] | data[2] << 8);
    s.v34Control = uint8_t(uint16_t(data[3] | data[4] << 8) / 1200);
    s.v34Max = uint8_t(uint16_t(data[7] | data[8] << 8) / 2400);
    note(std::to_string(side) + ": V.34 set-up role " + std::to_string(s.v34Role));
    // The flag keeps a repeated set-up from starting a second timer for the same call.
    if (!v34Both() || v34Started_) return;
    v34Started_ = true;
    // V.8 picks V.34 and the control channel comes up.
    at(200, [this] {
        // A cleardown may have arrived during the 200 ms, so the condition is tested again. Both
        // channels are then opened before either side is told, since data sent in reply needs both
        // ends on 'F'.
        if (!v34Both()) return;
        for (int i = 0; i < 2; ++i) {
            side_[i].channel = 'F';
            side_[i].transmitting = false;
        }
        for (int i = 0; i < 2; ++i) v34State(i, kDspIndDcdOn, 'F');
    });
}

void FaxModemPair::v34Control(int side, uint8_t request) {
    Side& s = side_[side];
    note(std::to_string(side) + ": V.34 request " + std::to_string(request));
    if (request == kDspFaxCleardown) {
        s.channel = 0;
        s.v34Role = 0;
        v34Started_ = v34Both();
    } else if (request == kDspFaxSendMark && s.channel == 'F') {
        // Frames still under way on the control channel find it closed on arrival and are dropped.
        for (int i = 0; i < 2; ++i) side_[i].channel = 0;
        at(0, [this] {
            for (int i = 0; i < 2; ++i) send(i, kTypeEData, {kDspIndDcdOff});
        });
    }
}

// A mode of a V.34 call; false when the V.21 and V.17 rules apply.
bool FaxModemPair::v34Mode(int side, uint16_t old, uint16_t mode) {
    if (!v34Both() || !v34Started_) return false;
    Side& s = side_[side];
    Side& f = side_[side ^ 1];
    uint8_t low = uint8_t(mode & kDspModeBits);
    if (low == kV21 && !s.channel) { // V.8 chose V.34: no V.21 carrier
        s.mode = mode;
        send(side, kTypeData, {flushedKind(old)});
        return true;
    }
    if (low != 14 && low != 15) return false;
    // Taken from the old mode, as the stored one is about to be overwritten.
    bool wasSending = (old & kDspModeBits) == 15 && isTransmit(old);
    s.transmitting = false;
    s.mode = mode;
    send(side, kTypeData, {flushedKind(old)});
    if (low == 15) {
        uint8_t flow = uint8_t(f.mode & kDspModeBits);
        // The primary channel opens only when both sides have asked for it in opposite directions.
        // The first to ask gets just its flush report; the second request raises CTS at the sender
        // and DCD at the receiver, whichever of them came first.
        if (flow == 15 && isTransmit(mode) != isTransmit(f.mode)) {
            int tx = isTransmit(mode) ? side : side ^ 1;
            side_[tx].transmitting = true;
            side_[tx].busyUntil = nowMs();
            s.channel = f.channel = 'G';
            v34State(tx, kDspIndCtsOn, 'G');
            v34State(tx ^ 1, kDspIndDcdOn, 'G');
        }
        return true;
    }
    // Only the sender's leaving closes the primary channel; a receiver that asks for control first
    // waits with 'G' still set. The control channel comes back once both sides are in mode 14.
    if (wasSending) {
        s.channel = f.channel = 0;
        send(side ^ 1, kTypeEData, {kDspIndDcdOff});
    }
    if ((f.mode & kDspModeBits) == 14 && f.channel != 'F') {
        s.channel = f.channel = 'F';
        for (int i = 0; i < 2; ++i) v34State(i, kDspIndDcdOn, 'F');
    }
    return true;
}

void FaxModemPair::v34State(int side, uint8_t ind, char channel) {
    std::vector<uint8_t> d(24, 0);
    d[0] = ind;
    d[3] = uint8_t(channel);
    uint32_t rate = primaryRate();
    // The primary rate goes into one of two fields, depending on whether this side is the source;
    // the other stays zero. It is stored low byte first, so 33600 becomes 0x40, 0x83, 0, 0.
    size_t at = side == v34Source() ? 12 : 16;
    for (int i = 0; i < 4; ++i) d[at + size_t(i)] = uint8_t(rate >> (8 * i));
    for (int i = 0; i < 2; ++i) {
        // This side's control rate comes first, then the far side's; an unset one counts as 2, or
        // 2400 bit/s.
        uint8_t c = side_[side ^ i].v34Control;
        uint16_t bps = uint16_t((c ? c : 2) * 1200);
        d[20 + size_t(2 * i)] = uint8_t(bps);
        d[21 + size_t(2 * i)] = uint8_t(bps >> 8);
    }
    char line[64];
    std::snprintf(line, sizeof line, "%d: V.34 %s %c", side, ind == kDspIndCtsOn ? "CTS_ON" : "DCD_ON", channel);
    note(line);
    send(side, kTypeEData, std::move(d));
}

// Frames on the control channel go both ways at the control rate; on the
// primary channel from the sender at the primary rate.
void FaxModemPair::v34Data(int side, std::span<const uint8_t> data) {
    Side& s = side_[side];
    Side& f = side_[side ^ 1];
    bool control = s.channel == 'F' && f.channel == 'F';
    // Only the primary channel asks for a transmitting side. On the control channel both may send
    // at once, each with its own busy time.
    bool primary = s.channel == 'G' && f.channel == 'G' && s.transmitting;
    if (!control && !primary) {
        ++s.stats.dropped;
        note(std::to_string(side) + ": V.34 data without a channel");
        return;
    }
    uint32_t rate = control ? 1200u * (s.v34Control ? s.v34Control : 2) : primaryRate();
    // 100 bytes take 334 ms at 2400 bit/s but 24 ms at 33600, rounded up.
    uint64_t ms = (uint64_t(data.size()) * 8 * 1000 + rate - 1) / rate;
    uint64_t now = nowMs();
    uint64_t start = s.busyUntil > now ? s.busyUntil : now;
    s.busyUntil = start + ms;
    std::vector<uint8_t> bytes(data.begin(), data.end());
    bytes.push_back(0); // check bytes
    bytes.push_back(0);
    bytes.push_back(kDspHdlc);
    char channel = s.channel;
    at(s.busyUntil - now, [this, side, channel, bytes = std::move(bytes)]() mutable {
        // A frame counts only if the far side is still on the channel it was sent on; one
        // overtaken by a channel change is dropped.
        if (side_[side ^ 1].channel != channel) {
            ++side_[side].stats.dropped;
            return;
        }
        ++side_[side].stats.frames;
        send(side ^ 1, kTypeData, std::move(bytes));
    });
}

} // namespace sim
