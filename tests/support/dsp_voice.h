// The voice side of a DSP channel on the software channel provider, the
// least a voice link needs: the DSP's sample clock (8000 per second of
// virtual time) answered to the clock query {5, 4}, coded frames with the
// 16-bit clock and 8-bit counter, time reports (code 8) of a play-out
// position that follows the clock, late counts and events, and a sink that
// sorts what the link hands down: voice frames, codec configurations
// (request 32), tone requests (request 22) and other requests.
#pragma once

#include "tests/support/soft_channel.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace softtest {

struct DspVoice {
    struct Played {
        uint16_t playTime;
        uint8_t seq;
        uint8_t kind;
        std::vector<uint8_t> payload;
        uint32_t clock; // the DSP clock when the frame reached the DSP
    };

    DspVoice(SoftProvider* p, uint8_t id);
    ~DspVoice();
    DspVoice(const DspVoice&) = delete;
    DspVoice& operator=(const DspVoice&) = delete;

    // The sample clock: 8 samples per millisecond of virtual time from the
    // start, plus `offset`.
    uint32_t clock() const;
    // Switches the channel on (layer 1 up and the one-time event bit).
    void switchOn();
    void switchOff();
    // A coded frame of a frame kind at the current clock (type 2 voice).
    void coded(uint8_t kind, const std::vector<uint8_t>& data, uint8_t type = 2);
    // A time report of the current play-out position; event 1 or 2 with the
    // late counter raised reports a late frame.
    void timeReport(uint8_t event = 0);
    void late();
    // Takes what the link handed down since the last call.
    void collect();

    SoftProvider* provider;
    uint8_t id;
    uint64_t startMs;
    uint32_t offset = 0;
    bool clockFails = false;
    uint8_t counter = 0;
    uint8_t lateCounter = 0;
    uint32_t clockQueries = 0;
    // Called at every clock query, before it is answered.
    std::function<void()> onClockQuery;
    std::vector<Played> played;
    std::vector<std::vector<uint8_t>> configs;
    std::vector<std::vector<uint8_t>> tones;
    std::vector<std::vector<uint8_t>> others;
};

} // namespace softtest
