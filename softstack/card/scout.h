// The SCOUT chip driver of the passive cards built around the SCOUT ISDN
// telephone chip: S/T layer 1 and the D channel (scout.cpp), the codec's
// command transport over the chip's command window and IOM monitor channel
// (scout_cmd.cpp) and the handset codec (scout_codec.cpp), all on the one
// driver record below.
#pragma once

#include "softstack/bchan.h"
#include "softstack/card/ipac.h"
#include "softstack/passive.h"

#include <cstdint>

constexpr uint16_t kScoutFrameMax = 270; // D buffers
constexpr uint16_t kScoutRxMax = 264;    // longest D frame received
constexpr uint16_t kScoutMonRing = 1024;
constexpr uint16_t kScoutCmdRing = 256;

// Error flags, printed and cleared by the service routine.
constexpr uint16_t kScoutErrRfo = 0x01;
constexpr uint16_t kScoutErrXmr = 0x02;
constexpr uint16_t kScoutErrXdu = 0x04;
constexpr uint16_t kScoutErrWatchdog = 0x08;
constexpr uint16_t kScoutErrDspBusy = 0x10;
constexpr uint16_t kScoutErrMonBusy = 0x20;

// Codec variables (index as the management tree numbers them).
enum ScoutCodecVar : uint8_t {
    SV_MIC_HSET = 0,
    SV_MIC_EXT,
    SV_MIC_GAIN,
    SV_SPK_HSET,
    SV_SPK_EXT,
    SV_SPK_GAIN,
    SV_SIDETONE,
    SV_R_VOL,
    SV_R_MELODY,
    SV_SPK_LOUD,
    SV_MUTE,
    SV_I_MELODY,
    SV_I_VOL,
    SV_MIC2_HSET,
    SV_SPK2_HSET,
    SV_MIC2_GAIN,
    SV_SPK2_GAIN,
    SV_SIDETONE2,
    SV_MUTE2,
    SV_I_VOL2,
    SV_MIC_HK_EMU,
    SV_EXT_HK_EMU,
    SV_MIC2_HK_EMU,
    SV_SWITCH_MICRO,
    SV_COUNT
};

struct ScoutDriver {
    PassiveHw* hw;
    ProviderChannel* codec_pc;
    uint8_t variant;        // 1, 2 or 3
    uint8_t second_device;  // second-handset target: 1, 0 (none) or 2
    uint8_t l1_state;       // 0, 6, 7, 8
    uint8_t l1_previous;
    int32_t l1_timer;
    int32_t codec_timer;
    int16_t timer_ticks;    // -1: stop
    uint8_t timer_gen, timer_applied;
    uint8_t activation_requested;
    uint8_t activation_failed;
    uint8_t activation_pending;
    uint8_t trace_code, trace_done;
    uint8_t mgmt_value, mgmt_published;
    uint8_t poll_device;
    // IOM monitor ring.
    uint8_t mon_ring[kScoutMonRing];
    uint16_t mon_write, mon_read;
    uint8_t mon_busy;
    uint8_t mon_left;
    uint16_t mon_fill;
    uint8_t mon_service;
    uint8_t mon_pause;
    uint16_t mon_start;
    uint8_t mon_busy_count; // pause state 0: interrupts the monitor stayed busy
    int16_t codec_step;     // 256 requested, 255..244 running, 0 idle
    uint16_t mon_watchdog;
    // Codec command ring.
    uint8_t cmd_ring[kScoutCmdRing];
    uint16_t cmd_write, cmd_read;
    uint8_t cmd_block;      // countdown while a coefficient block waits
    uint16_t cmd_fill;
    // D channel.
    uint8_t rx[2][2 + kScoutFrameMax];
    uint16_t rx_write, rx_read, rx_pending, rx_count;
    uint8_t tx_busy, tx_guard;
    uint16_t errors;
    uint16_t tx_pos, tx_len;
    uint8_t tx[kScoutFrameMax];
    ProviderChannel* d_pc;
    // Codec channel.
    uint8_t codec_assigned;
    BIndCallback ind_callback;
    void* ind_ctx1;
    void* ind_ctx2;
    uint8_t kind;
    uint8_t agc_less;
    uint8_t mode;
    uint8_t switch_on_mode;
    uint8_t back_to_handset;
    uint8_t intrusion;
    uint8_t switched;       // the codec channel is switched on
    uint8_t s0;             // the second handset's register 0 as last sent
    // Hook poll per device.
    uint8_t hook_sample[3];
    uint8_t hook_reported[3];
    uint8_t hook_stable[3];
    uint8_t hook_changed[3];
    uint8_t hook_emu[3];
    // Settings of the codec variables (by variable index; SWITCH_MICRO unused).
    uint16_t setting[SV_COUNT];
    uint8_t second_tx_value;
    // Melody records (a control request may replace them).
    uint8_t melody[10][20];
};

ScoutDriver* scut_init(PassiveHw* hw, uint32_t cardType);
void scut_isr(ScoutDriver* d);
void scut_service(ScoutDriver* d);
void scut_irq_off(ScoutDriver* d);
void scut_irq_test(ScoutDriver* d);
// The routines in the form the hardware record keeps.
void scut_isr_entry(void* d);
void scut_service_entry(void* d);

// Register access of the chip (register x 4 in the memory window on PCI)
// and its upper register bank.
extern const ChipAccess kScoutAccess;
uint8_t ReadAuxReg(PassiveHw* hw, uint8_t reg);
void WriteAuxReg(PassiveHw* hw, uint8_t reg, uint8_t value);

// ---- shared by the driver's parts --------------------------------------------------------
uint8_t scut_rd(ScoutDriver* d, uint8_t reg);
void scut_wr(ScoutDriver* d, uint8_t reg, uint8_t value);
void scut_timer_kick(ScoutDriver* d);

// Command transport.
void scut_codec_cmd(ScoutDriver* d, uint8_t target, const uint8_t* cmd);
void scut_cmd_put(ScoutDriver* d, const uint8_t* cmd);
void scut_mon_put(ScoutDriver* d, uint8_t address, const uint8_t* bytes, uint8_t n);
void scut_mon_regwrite(ScoutDriver* d, uint8_t reg, uint8_t value);
// Timer-interrupt steps: true while they still need the timer.
bool hdl_cqueue_read(ScoutDriver* d);
bool hdl_mqueue_read(ScoutDriver* d);
bool scut_mon_watchdog(ScoutDriver* d);
void scut_mon_status(ScoutDriver* d);
void scut_codec_startup(ScoutDriver* d);
// Starts the codec start-up sequence's soft timer (from the service routine).
void scut_codec_startup_arm(ScoutDriver* d);

// Handset codec.
void scut_codec_preset(ScoutDriver* d);
bool scut_codec_assign(ScoutDriver* d, ProviderChannel* pc, uint16_t kind, BIndCallback cb, void* ctx1, void* ctx2);
void scut_hook_poll(ScoutDriver* d);
