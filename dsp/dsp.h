// What the soft stack uses of the DSP driver so far: the values of the
// management tree the DSP driver owns. The DSP driver itself (loader, host
// side of the DSPs, channel provider) is not here yet; until it is, these
// values are only shown and stored.
#pragma once

#include <cstdint>

// Config\Modem and Config\Modem\Proprietary.
struct DspModemConfig {
    uint8_t protocol_neg;
    uint8_t protocol_opt;
    uint8_t break_config;
    uint8_t line_taking_opt;
    uint8_t negotiation_mode;
    uint8_t guard_tone;
    uint8_t modulation_opt;
    uint16_t disabled_mod;
    uint8_t enabled_mod;
    uint16_t tx_min_speed;
    uint16_t tx_max_speed;
    uint16_t rx_min_speed;
    uint16_t rx_max_speed;
    uint8_t disabled_symb;
    uint8_t info_options;
    uint8_t tx_level_adj;
    uint8_t speaker_control;
    uint8_t speaker_volume;
    uint8_t carrier_wait_sec;
    uint8_t carrier_loss_10th;
    uint8_t dcd_on_threshold;
    uint16_t eye_setup;
    // Proprietary.
    uint16_t prop_options;
    uint32_t prop_enabled_mod;
    uint16_t echo_suppress_ms;
    uint16_t preamble_time_ms;
    uint16_t clean_carrier_ms;
    uint16_t validation_chars;
    uint16_t async_formats[8];
};

struct DspV110Config {
    uint16_t options = 0;
    uint16_t pure_sync_time = 80;
    uint16_t data_start_delay = 20;
};

struct DspManagementValues {
    uint32_t dsp_state;      // DSPState and Total DSPs: one bit per DSP
    uint32_t assigned;
    uint32_t reanimated;
    uint32_t out_of_service;
    uint32_t disabled;       // Config\B-Layer1\Disabled DSPs
    DspModemConfig modem;
    DspV110Config v110;
};
extern DspManagementValues dsp_mgmt;

// Sets the values a start of the driver begins with.
void dsp_mgmt_defaults();
// Re-evaluates the DSPs' host-memory export regions after `LI Via Host Mem.`
// was written; nothing to do without DSPs.
void dsp_update_exports();

// The compression and error-correction block of a modem connection (40
// bytes) from a B2 configuration element (length-prefixed, or null): bytes 0
// to 3 from the element's options after its frame parameters and XID, byte 4
// the length of its DLC element and bytes 5 onwards that element (at most 31
// bytes); then the driver-wide "Protocol Neg.", "Protocol Opt." and "Break
// Config." values. Every read stays within the element.
constexpr uint32_t kDspCompressionBlock = 40;
void dsp_compression_options(const uint8_t* element, uint8_t* out);
