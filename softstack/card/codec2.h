// The second handset codec: one or two handset codecs on the IOM bus of an
// ISAC card, programmed with command messages through the ISAC's monitor
// channel, switched through its C/I channel 1 (connect and loudspeaker
// bits) and reporting their hook through the same channel. Each handset is a
// codec channel (resource kinds 0x20 to 0x2F) with the SCOUT codec's control
// requests and management variables 0 to 12.
#pragma once

#include "softstack/bchan.h"
#include "softstack/passive.h"

#include <cstdint>

constexpr uint8_t kCodec2Vars = 13;

struct Codec2Driver;

struct Codec2Handset {
    uint8_t index;
    uint8_t assigned;
    uint8_t kind_nibble; // 3: kind 35
    BIndCallback callback;
    void* ctx1;
    void* ctx2;
    uint8_t last_bchannel;
    uint8_t routing;
    int32_t debounce_timer;
    uint8_t changed;
    uint8_t hook;
    uint8_t reported;
    uint8_t mode;
    uint8_t switch_on_mode;
    uint8_t intrusion;
    uint8_t mute;
    uint8_t back_to_handset;
    uint16_t setting[kCodec2Vars];
    uint8_t c14; // the last value of the codec's register 4
    uint8_t report_due; // this handset's report of a first poll is still due
    ProviderChannel* pc;
    Codec2Driver* drv;
};

struct Codec2Driver {
    PassiveHw* hw;
    uint16_t first_poll; // 1: report every handset once, 2: the report is due
    uint8_t variant;     // 0, 1 or 2
    uint8_t handsets;
    uint8_t shadow;      // C/I channel 1 command
    Codec2Handset h[2];
    uint8_t melody[10][20];
};

Codec2Driver* codec2_init(PassiveHw* hw, uint8_t argument);
void codec2_hook_update(Codec2Driver* d, uint8_t ci1);
void codec2_hook_poll(Codec2Driver* d);
void codec2_hook_poll_entry(void* d);
