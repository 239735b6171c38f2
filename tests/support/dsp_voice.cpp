// The voice side of a DSP channel on the software provider.
#include "tests/support/dsp_voice.h"

#include "platform/machine.h"

#include <algorithm>

namespace softtest {

namespace {

// Plays the DSP end of voice channels for tests. Live instances sit in one static registry,
// because the control hook is a plain function that has to find its voice by channel id. coded,
// timeReport and late push frames and reports up, stamped from clock(), while collect takes what
// the link sent down and sorts it. The result lists stay as they are until collect runs.
constexpr uint8_t kQueryClock = 4;
constexpr uint8_t kReqCodecConfig = 32;
constexpr uint8_t kReqTone = 22;

std::vector<DspVoice*>& registry() {
    static std::vector<DspVoice*> r;
    return r;
}

void answerControl(uint8_t id, uint8_t* block, uint16_t* result) {
    for (DspVoice* v : registry()) {
        if (v->id != id || block[0] < 1 || block[1] != kQueryClock) continue;
        ++v->clockQueries;
        if (v->onClockQuery) v->onClockQuery();
        // A clock answer needs a length byte of at least 5: the request code and four clock bytes.
        // onClockQuery has already run, so it can still change clockFails or offset for this very
        // query.
        if (v->clockFails || block[0] < 5) {
            *result = 6;
            return;
        }
        uint32_t t = v->clock();
        for (int i = 0; i < 4; ++i) block[2 + i] = uint8_t(t >> (8 * i));
        *result = 255;
        return;
    }
}

} // namespace

DspVoice::DspVoice(SoftProvider* p, uint8_t channelId)
    : provider(p), id(channelId), startMs(platform::Scheduler::instance().nowMs()) {
    if (SoftChannel* c = softChannelOf(p, id)) c->idleEvent = false;
    registry().push_back(this);
    p->control = answerControl;
}

DspVoice::~DspVoice() {
    auto& r = registry();
    r.erase(std::remove(r.begin(), r.end(), this), r.end());
    // The voices share the hook, so it stays until the last one is gone.
    if (r.empty()) provider->control = nullptr;
}

uint32_t DspVoice::clock() const {
    // The tick count is cut to 32 bits and wraps; 250 ms after the start with offset 0 gives 2000.
    return uint32_t((platform::Scheduler::instance().nowMs() - startMs) * 8) + offset;
}

void DspVoice::switchOn() {
    if (SoftChannel* c = softChannelOf(provider, id)) {
        c->on = true;
        c->events |= BCH_EVENT;
    }
}

void DspVoice::switchOff() {
    if (SoftChannel* c = softChannelOf(provider, id)) {
        c->on = false;
        c->events |= BCH_DEACT;
    }
}

void DspVoice::coded(uint8_t kind, const std::vector<uint8_t>& data, uint8_t type) {
    uint32_t t = clock();
    // Clock 2000 (0x07D0) goes out as D0 07, and the counter wraps from 255 to 0.
    std::vector<uint8_t> f = {uint8_t(t), uint8_t(t >> 8), counter++, kind};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(type);
    softChannelReceive(provider, id, f);
}

void DspVoice::timeReport(uint8_t event) {
    uint32_t t = clock();
    softChannelIndicate(provider, id, {8, uint8_t(t), uint8_t(t >> 8), lateCounter, event});
}

void DspVoice::late() {
    ++lateCounter;
    timeReport(1);
}

void DspVoice::collect() {
    softLineStep(provider);
    SoftChannel* c = softChannelOf(provider, id);
    if (!c) return;
    for (auto& f : c->lineOut) {
        if (f.size() < 4) continue;
        // The clock is read here, so each frame carries the time of this collect call.
        Played p{uint16_t(f[0] | f[1] << 8), f[2], f[3], std::vector<uint8_t>(f.begin() + 4, f.end()), clock()};
        played.push_back(std::move(p));
    }
    c->lineOut.clear();
    for (auto& r : c->controls) {
        if (r.size() >= 2 && r[0] == 5 && r[1] == kQueryClock) continue; // the clock queries
        if (!r.empty() && r[0] == kReqCodecConfig) configs.push_back(r);
        else if (!r.empty() && r[0] == kReqTone) tones.push_back(r);
        else others.push_back(r);
    }
    c->controls.clear();
}

} // namespace softtest
