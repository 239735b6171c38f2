// DSP modem channel stand-in over the software channel provider.
#include "tests/support/dsp_channel.h"

#include "platform/machine.h"

#include <algorithm>

namespace softtest {

namespace {

// Simulates a modem line between two software channels and builds the indications a DSP would
// raise. dspLineOpen joins the channels and installs two hooks in the provider: lineStep, which
// paces frames in each direction by bit rate, and shape, which converts or drops bytes according
// to the framers at both ends. The hooks keep a pointer to the DspLine, so it must stay in place
// until dspLineClose removes them. The indication helpers pack their fields into byte records, low
// byte first, and hand them to softChannelIndicate.
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

uint64_t now() {
    return platform::Scheduler::instance().now();
}

// Needs a nonempty tx queue, since it reads the front frame; stepDirection checks this before each
// call.
uint32_t headBytes(const SoftChannel& c) {
    const SoftChannel::Frame& f = c.tx.front();
    return uint32_t(f.header.size()) + (f.cont ? msg_length(f.cont) : 0u);
}

// One direction of the line: the frame on it arrives when its time is up,
// the next one starts when the line falls idle (or now, if it idled before).
void stepDirection(DspLine* line, int side) {
    // Looked up on every step, because the id may no longer have a channel; the direction then
    // counts as idle.
    SoftChannel* c = softChannelOf(line->provider, line->id[side]);
    DspLine::Direction& d = line->dir[side];
    if (!c) {
        d.sending = false;
        return;
    }
    const uint64_t t = now();
    for (;;) {
        if (d.sending && c->tx.empty()) d.sending = false; // aborted or flushed
        if (d.sending) {
            if (t < d.doneAt) return;
            // Counted before the frame is stepped, while it is still at the front of the queue.
            line->bytes += headBytes(*c);
            ++line->frames;
            softLineStepFrame(line->provider, *c);
            d.sending = false;
            d.lastDone = d.doneAt;
        }
        if (c->tx.empty()) return;
        d.doneAt = std::max(t, d.lastDone) + dspFrameTime(*line, headBytes(*c));
        // With a frame time of zero the next pass finds the frame already due, so one call drains
        // the queue; otherwise the doneAt check ends the call.
        d.sending = true;
    }
}

void lineStep(DspLine* line) {
    SoftProvider* p = line->provider;
    stepDirection(line, 0);
    stepDirection(line, 1);
    if (!p->lineRunning) return;
    for (auto& c : p->channels) {
        if (!c.assigned) continue;
        // The joined pair is paced above; every other assigned channel is drained at once, with no
        // line time, and only while lineRunning is set.
        if (softChannelOf(p, line->id[0]) == &c || softChannelOf(p, line->id[1]) == &c) continue;
        while (softLineStepFrame(p, c)) {
        }
    }
}

// The framers of both ends decide what the receiver gets.
bool shapeByFramers(uint8_t txFramer, const SoftChannel& to, std::vector<uint8_t>& bytes) {
    const uint8_t rxFramer = to.rxFramer;
    if (txFramer == SoftChannel::kNoFramer || rxFramer == SoftChannel::kNoFramer) return true;
    // An HDLC receiver gets nothing from a sender with another framer.
    if (rxFramer == kDspFramerHdlc) return txFramer == kDspFramerHdlc;
    if (rxFramer != kDspFramerStartStop || txFramer == kDspFramerStartStop) return true;
    // Here the receiver is start-stop and the sender is not, so the bytes are replaced by the
    // characters such a receiver would read from the bit stream. Raw 0xFF octets hold no start
    // bit, give no characters and are dropped.
    bytes = txFramer == kDspFramerRaw ? dspStartStopReceive(bytes) : dspStartStopOfHdlc(bytes);
    return !bytes.empty();
}

} // namespace

std::vector<uint8_t> dspStartStopReceive(const std::vector<uint8_t>& octets) {
    std::vector<uint8_t> bits;
    bits.reserve(octets.size() * 8 + 10);
    for (uint8_t o : octets)
        for (int i = 0; i < 8; ++i) bits.push_back(uint8_t((o >> i) & 1));
    // The ten marks also give a start bit in the last octet room for a whole character: a lone
    // 0x00 reads as 0x80, its top bit taken from the idle line.
    bits.insert(bits.end(), 10, 1); // the line idles with marks
    std::vector<uint8_t> chars;
    size_t at = 0;
    while (at + 10 <= bits.size()) {
        if (bits[at]) {
            ++at;
            continue;
        }
        uint8_t c = 0;
        for (int i = 0; i < 8; ++i) c = uint8_t(c | bits[at + 1 + size_t(i)] << i);
        chars.push_back(c);
        // A zero where the stop bit belongs is not consumed, so it is tried as the next start bit.
        at += bits[at + 9] ? 10 : 9;
    }
    return chars;
}

std::vector<uint8_t> dspStartStopOfHdlc(const std::vector<uint8_t>& frame) {
    // Flags are not silent to a start-stop receiver: a run of 0x7E reads as 0x3F, 0x7E, repeating
    // every three octets.
    std::vector<uint8_t> octets(24, 0x7E);
    octets.insert(octets.end(), frame.begin(), frame.end());
    octets.push_back(0x7E);
    return dspStartStopReceive(octets);
}

std::vector<uint8_t> modemConnectRecord(uint8_t code, const ModemConnect& m, uint16_t length) {
    std::vector<uint8_t> r(kModemConnectRecordLength, 0);
    r[0] = code;
    put16(r, 1, m.status);
    r[3] = m.norm;
    put16(r, 4, m.options);
    put32(r, 6, m.speed);
    put16(r, 10, m.roundtrip);
    put32(r, 12, m.txSpeed);
    put32(r, 16, m.rxSpeed);
    for (int i = 0; i < 3; ++i) put16(r, 20 + 2 * i, m.values[i]);
    r[26] = uint8_t(m.rxLevel);
    r[27] = uint8_t(m.echoLevel);
    r[28] = m.snr;
    r[29] = m.mae;
    std::copy(m.retrains, m.retrains + 4, r.begin() + 30);
    // The record is built in full and then cut, so a short length loses the trailing fields: 12
    // keeps everything up to roundtrip. A longer length is capped, not padded. The writes above
    // reach offset 33, so kModemConnectRecordLength must be at least 34.
    r.resize(std::min<uint16_t>(length, kModemConnectRecordLength));
    return r;
}

void dspIndicateStatus(SoftProvider* p, uint8_t id, uint8_t code, uint16_t statusWord) {
    softChannelIndicate(p, id, {code, uint8_t(statusWord), uint8_t(statusWord >> 8)});
}

void dspIndicateConnect(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& record) {
    softChannelIndicate(p, id, record);
}

void dspIndicateDisconnect(SoftProvider* p, uint8_t id, uint8_t cause, uint8_t reason) {
    softChannelIndicate(p, id, {kDspDisconnect, cause, reason});
}

void dspIndicateModemStatus(SoftProvider* p, uint8_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> b{kDspModemStatus};
    b.insert(b.end(), data.begin(), data.end());
    softChannelIndicate(p, id, b);
}

// The result is in units of 100 ns, as the factor of ten million per second shows: 125 bytes at
// 64000 bit/s make 128 * 8 bits, or 160000 units, which is 16 ms. A bit rate of 0 means no delay.
uint64_t dspFrameTime(const DspLine& line, uint32_t n) {
    if (!line.bitRate) return 0;
    // Opening flag, the bytes, two FCS octets.
    return (uint64_t(n) + 3) * 8 * 10000000ull / line.bitRate;
}

bool dspLineOpen(DspLine* line, SoftProvider* p, uint8_t idA, uint8_t idB, uint32_t bitRate) {
    // If the join fails, neither the line nor the provider's hooks have been touched.
    if (!softChannelJoin(p, idA, idB)) return false;
    *line = DspLine{};
    line->provider = p;
    line->id[0] = idA;
    line->id[1] = idB;
    line->bitRate = bitRate;
    // A provider has one lineStep and one shape, so opening a second line on it replaces the hooks
    // of the first.
    p->lineStep = [line] { lineStep(line); };
    p->shape = [](uint8_t, uint8_t txFramer, const SoftChannel& to, std::vector<uint8_t>& bytes) {
        return shapeByFramers(txFramer, to, bytes);
    };
    return true;
}

void dspLineClose(DspLine* line) {
    if (line->provider) {
        line->provider->lineStep = nullptr;
        line->provider->shape = nullptr;
    }
    // Makes a second close harmless, since the hooks are cleared only while a provider is set.
    line->provider = nullptr;
}

// Each end gets the same record twice, first as DCD on and then as CTS on, so both see the same
// connection values.
void dspLineConnect(DspLine* line, const ModemConnect& m, uint16_t length) {
    for (uint8_t id : line->id) {
        dspIndicateConnect(line->provider, id, modemConnectRecord(kDspDcdOn, m, length));
        dspIndicateConnect(line->provider, id, modemConnectRecord(kDspCtsOn, m, length));
    }
}

void dspLineDisconnect(DspLine* line, uint8_t cause, uint8_t reason) {
    for (uint8_t id : line->id) dspIndicateDisconnect(line->provider, id, cause, reason);
}

} // namespace softtest
