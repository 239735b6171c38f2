// SCOUT handset codec: the codec channel (resource kinds 32 to 35), its
// control requests, the codec variables with their value tables and melody
// records, the mode changes, the management entry points and the hook poll
// of the three devices.
#include "softstack/card/scout.h"

#include "softstack/card/codec_tables.h"

#include "l3/l3.h"
#include "softstack/mif.h"
#include "sys/base/dbg.h"

#include <cstring>
#include <initializer_list>

namespace {

using namespace codec_tables;

// Turns control requests and management calls into codec register writes and coefficient blocks,
// for the local codec and, where fitted, a second handset. Settings are kept in the driver record,
// and the write routines derive register values from them and the current mode, so the mode
// changes set the mode first and then rewrite the settings that depend on it. The channel
// operations and management calls reach the record through one file-wide pointer, which the preset
// routine must set before any of them runs. A channel is assigned, switched on with its timeslot,
// driven by control requests, switched off and released. Apart from this, the hook poll debounces
// three device lines and reports changes to the channel's owner and to management.
struct VarInfo {
    const char* name;
    uint8_t settings;
    uint8_t preset;
    Table table; // T6 is chosen by variant
};

// Indexed by ScoutCodecVar, so the rows must stay in the order of that enum. The first number is
// the count of settings, which makes the highest valid setting one less: MIC_GAIN has 52 and
// accepts 0 to 51.
const VarInfo kVars[SV_COUNT] = {
    {"MIC_HSET", 9, 4, kT9},     {"MIC_EXT", 9, 6, kT9},      {"MIC_GAIN", 52, 33, kT52},
    {"SPK_HSET", 10, 1, kT10},   {"SPK_EXT", 13, 5, kT13},    {"SPK_GAIN", 52, 20, kT52},
    {"SIDETONE", 52, 20, kT52},  {"R_VOL", 13, 6, kT13},      {"R_MELODY", 10, 4, kNone},
    {"SPK_LOUD", 13, 0, kT13},   {"MUTE", 2, 0, kNone},       {"I_MELODY", 10, 6, kNone},
    {"I_VOL", 11, 5, kT11},      {"MIC2_HSET", 9, 4, kT9},    {"SPK2_HSET", 6, 1, kNone},
    {"MIC2_GAIN", 52, 33, kT52}, {"SPK2_GAIN", 52, 20, kT52}, {"SIDETONE2", 52, 20, kT52},
    {"MUTE2", 2, 0, kNone},      {"I_VOL2", 11, 5, kT11},     {"MIC_HK_EMU", 2, 0, kNone},
    {"EXT_HK_EMU", 2, 0, kNone}, {"MIC2_HK_EMU", 2, 0, kNone}, {"SWITCH_MICRO", 8, 0, kNone},
};

// Indexed by the reported hook state: 0, 1 or 2.
const char* const kDeviceText[3] = {"Unplugged", "Operating", "Hook ON"};

// The channel operations, control requests and management callbacks carry no driver argument that
// they use; they work on this record, so only one codec can be served at a time.
ScoutDriver* codecDrv = nullptr;

// ---- sending -----------------------------------------------------------------------------

void local(ScoutDriver& d, const uint8_t* cmd) {
    // Target 0 is the chip's own codec window. The transport drops commands while no codec channel
    // is assigned, so register writes made then change only the driver's state.
    scut_codec_cmd(&d, 0, cmd);
}

// Without a second handset (second_device 0) the command is dropped here, so callers need not test
// for one.
void second(ScoutDriver& d, const uint8_t* cmd) {
    if (d.second_device) scut_codec_cmd(&d, d.second_device, cmd);
}

void reg(ScoutDriver& d, uint8_t n, uint8_t v) {
    // A command starts with the count of bytes after it, then the header, then data. Register 8
    // with 0x51 becomes 02 18 51 and ends as a write of 0x51 to chip register 0x68. It queues
    // behind a waiting coefficient block, so blocks and register writes keep their order.
    uint8_t c[3] = {0x02, uint8_t(0x10 | n), v};
    local(d, c);
}

void reg2(ScoutDriver& d, uint8_t n, uint8_t v) {
    uint8_t c[3] = {0x02, uint8_t(0x10 | n), v};
    second(d, c);
}

// Sends a command that is only a header byte, with no value after it.
void one2(ScoutDriver& d, uint8_t header) {
    uint8_t c[2] = {0x01, header};
    second(d, c);
}

// Puts both gains into a coefficient block, high byte first, after its length and header bytes.
// The caller passes a copy, because the tables' blocks are shared.
void gains(uint8_t* c, uint16_t tx, uint16_t rx) {
    c[2] = uint8_t(tx >> 8);
    c[3] = uint8_t(tx);
    c[4] = uint8_t(rx >> 8);
    c[5] = uint8_t(rx);
}

// The second handset's speaker table depends on the variant, which is why its row in kVars names
// no table. Setting and control value must both go through this choice to match.
const Table& t6(const ScoutDriver& d) {
    static constexpr Table v3{T6v3, 6}, other{T6, 6};
    return d.variant == 3 ? v3 : other;
}

// The bit that switches the loudspeaker sits in a different auxiliary register on variant 3. Only
// that bit is cleared; the others in the register belong to other functions such as the microphone
// switch.
void loudspeakerOff(ScoutDriver& d) {
    if (d.variant == 3)
        WriteAuxReg(d.hw, 1, uint8_t(ReadAuxReg(d.hw, 1) & ~0x08));
    else
        WriteAuxReg(d.hw, 0, uint8_t(ReadAuxReg(d.hw, 0) & ~0x02));
}

void publishMode(ScoutDriver& d) {
    // A mode outside 0 to 4 is shown with the text of mode 0 rather than read past the table.
    mif_codec_switch_status(1, 1, kModeText[d.mode < 5 ? d.mode : 0]);
}

// ---- variables ---------------------------------------------------------------------------

void codec_write(ScoutDriver& d, uint8_t var);

void melodyBlocks(ScoutDriver& d, uint8_t var) {
    uint16_t s = var == SV_R_MELODY ? d.setting[SV_R_MELODY] : d.setting[SV_I_MELODY];
    // Ten melody records exist, so a setting above 9 falls back to the last one.
    const uint8_t* m = d.melody[s < 10 ? s : 9];
    uint8_t b0[10], b1[10], b2[10], b4[10];
    // The ring melody is built with the fixed level 0x13, since its loudness is set in speaker();
    // the other melody takes its level from I_VOL.
    melody_blocks(m, var == SV_R_MELODY ? 0x13 : uint8_t(lookup(kT11, d.setting[SV_I_VOL])), b0, b1, b2, b4);
    local(d, b1);
    if (d.variant != 2) {
        // The block can be changed and sent again at once because the transport has already copied
        // its bytes into a ring. The second handset gets its own volume in this byte.
        b1[8] = uint8_t(lookup(kT11, d.setting[SV_I_VOL2]));
        second(d, b1);
    }
    // A change of volume alone needs just the block sent above; the remaining blocks follow only
    // when a melody is selected.
    if (var != SV_R_MELODY && var != SV_I_MELODY) return;
    for (const uint8_t* b : {static_cast<const uint8_t*>(b0), static_cast<const uint8_t*>(b2),
                             static_cast<const uint8_t*>(b4)}) {
        local(d, b);
        if (d.variant != 2) second(d, b);
    }
}

void speaker(ScoutDriver& d) {
    // The handset level counts only in handset mode (1) and handset ringing (4); in other modes it
    // is written as 0.
    uint16_t level = (d.mode == 1 || d.mode == 4) ? lookup(kT10, d.setting[SV_SPK_HSET]) : 0;
    // The low half of register 6 has a different source in each mode. Modes 0 and 4 have no
    // variable for it and use the fixed value 12.
    int var = d.mode == 1 ? SV_SPK_LOUD : d.mode == 2 ? SV_SPK_EXT : d.mode == 3 ? SV_R_VOL : -1;
    uint16_t setting = var >= 0 ? d.setting[var] : 0;
    uint16_t volume = var >= 0 ? lookup(kT13, setting) : 12;
    loudspeakerOff(d);
    // Only modes 0 to 2 set registers 2 and 3 here. While ringing (3 and 4) they belong to
    // scut_alert_amp, and writing them here would undo its choice. An intrusion tone keeps the
    // path on even at setting 0.
    if (d.mode <= 2) {
        if (setting || d.intrusion) {
            reg(d, 3, d.intrusion ? 0x10 : 0x00);
        } else {
            reg(d, 2, 0x00);
            reg(d, 3, 0x40);
        }
    }
    // Handset level in the high four bits, volume in the low four. In mode 0 that is 0 * 16 + 12 =
    // 0x0C.
    reg(d, 6, uint8_t(level * 16 + volume));
}

void sidetone(ScoutDriver& d, bool secondHandset) {
    uint16_t s = secondHandset ? d.setting[SV_SIDETONE2] : d.setting[SV_SIDETONE];
    uint8_t b6[10] = {};
    std::memcpy(b6, B6, 6);
    // Sidetone applies in handset mode only; any other mode sends the value of setting 0. That is
    // why the off routines clear the mode before they call for a sidetone write.
    uint16_t g = lookup(kT52, d.mode == 1 ? s : 0);
    b6[2] = uint8_t(g >> 8);
    b6[3] = uint8_t(g);
    if (!secondHandset) {
        for (const uint8_t* b : {static_cast<const uint8_t*>(b6), B7, B8, B9}) local(d, b);
        reg(d, 1, 0xF0);
        return;
    }
    for (const uint8_t* b : {static_cast<const uint8_t*>(b6), B7, B8, B9}) second(d, b);
    // The closing write of 0xF0 goes to register 2 of the second handset on variant 1 and to
    // register 1 otherwise.
    reg2(d, d.variant == 1 ? 2 : 1, 0xF0);
}

void codec_write(ScoutDriver& d, uint8_t var) {
    switch (var) {
    case SV_MIC_HSET:
        // The level goes into the high four bits. Outside handset mode 0 is written, so a changed
        // setting is stored but takes effect only when HandsetON writes it again.
        reg(d, 5, d.mode == 1 ? uint8_t(lookup(kT9, d.setting[var]) * 16) : 0);
        break;
    case SV_MIC_EXT:
        // Bit 0 stays set in both cases; only the level in the high four bits depends on
        // speakerphone mode.
        reg(d, 5, d.mode == 2 ? uint8_t(lookup(kT9, d.setting[var]) * 16 + 1) : 1);
        break;
    case SV_MIC_GAIN:
    case SV_SPK_GAIN: {
        uint8_t b5[10];
        std::memcpy(b5, B5, sizeof b5);
        // Both gains share one block, so a change of either sends both. Mute sends the microphone
        // gain of setting 0 and leaves the stored setting alone, so unmuting brings the old gain
        // back.
        gains(b5, lookup(kT52, d.setting[SV_MUTE] ? 0 : d.setting[SV_MIC_GAIN]), lookup(kT52, d.setting[SV_SPK_GAIN]));
        for (const uint8_t* b : {static_cast<const uint8_t*>(b5), B7, B8, B9}) local(d, b);
        reg(d, 1, 0xF0);
        break;
    }
    case SV_SPK_HSET:
    case SV_SPK_EXT:
    case SV_R_VOL:
    case SV_SPK_LOUD:
        speaker(d);
        break;
    case SV_SIDETONE:
        sidetone(d, false);
        break;
    case SV_R_MELODY:
    case SV_I_MELODY:
    case SV_I_VOL:
    case SV_I_VOL2:
        melodyBlocks(d, var);
        break;
    case SV_MIC2_HSET:
        if (d.variant == 2) return;
        reg2(d, 5, d.mode == 1 ? uint8_t(lookup(kT9, d.setting[var]) * 16) : 0);
        break;
    case SV_SPK2_HSET: {
        if (d.variant == 2) return;
        uint16_t level = (d.mode == 1 || d.mode == 4) ? lookup(t6(d), d.setting[var]) : 0;
        // The level sits one bit higher on variant 1: a level of 3 is sent as 0x60 there and as
        // 0x30 otherwise.
        reg2(d, 6, uint8_t(level * (d.variant == 1 ? 32 : 16)));
        break;
    }
    case SV_MIC2_GAIN:
    case SV_SPK2_GAIN: {
        if (d.variant == 2) return;
        uint8_t b5[10];
        std::memcpy(b5, B5, sizeof b5);
        gains(b5, lookup(kT52, d.setting[SV_MUTE2] ? 0 : d.setting[SV_MIC2_GAIN]),
              lookup(kT52, d.setting[SV_SPK2_GAIN]));
        for (const uint8_t* b : {static_cast<const uint8_t*>(b5), B7, B8, B9}) second(d, b);
        reg2(d, d.variant == 1 ? 2 : 1, 0xF0);
        break;
    }
    case SV_SIDETONE2:
        if (d.variant == 2) return;
        sidetone(d, true);
        break;
    default:
        return; // MUTE, MUTE2, the hook emulation flags and SWITCH_MICRO write nothing
    }
    dbgMaintEntry("codec_write(%s) ", kVars[var].name);
}

// Takes a setting index, not a codec value; values go through fromValue. The setting is stored and
// then written to the codec at once where the variable has a register.
void codec_set(ScoutDriver& d, uint8_t var, uint16_t value) {
    switch (var) {
    case SV_MUTE:
    case SV_MUTE2:
        d.setting[var] = value != 0;
        // Mute has no register of its own: writing the gain block again applies or lifts it.
        codec_write(d, var == SV_MUTE ? SV_MIC_GAIN : SV_MIC2_GAIN);
        return;
    case SV_SWITCH_MICRO:
        // This variable is not stored but goes straight into the low three bits of the auxiliary
        // register, so a value is cut to them: 9 becomes 1. The upper bits must be kept, as other
        // functions use them.
        WriteAuxReg(d.hw, 1, uint8_t((ReadAuxReg(d.hw, 1) & ~0x07) | (value & 0x07)));
        return;
    case SV_MIC_HK_EMU:
    case SV_EXT_HK_EMU:
    case SV_MIC2_HK_EMU:
        d.setting[var] = value != 0;
        // The three emulation variables follow each other in the enum in the order of the hook
        // poll's devices, so the difference gives device 0, 1 or 2.
        d.hook_emu[var - SV_MIC_HK_EMU] = value != 0;
        return;
    default:
        break;
    }
    if (var >= SV_COUNT) return;
    uint16_t max = uint16_t(kVars[var].settings - 1);
    // Too large a setting is limited to the last one rather than refused: 100 for MIC_GAIN is
    // stored as 51.
    d.setting[var] = value < max ? value : max;
    dbgMaintEntry("codec_set(%s->%d) ", kVars[var].name, int(d.setting[var]));
    codec_write(d, var);
}

// Converts a codec value to its setting. If the table gives no setting for the value, the old one
// stays, and the caller's write that follows just sends it again.
void fromValue(ScoutDriver& d, uint8_t var, const Table& t, uint16_t value) {
    uint16_t s;
    if (toSetting(t, value, &s)) d.setting[var] = s;
}

// ---- modes -------------------------------------------------------------------------------

void scut_alert_amp(ScoutDriver& d, bool on) {
    // In mode 0 there is nothing to sound, so switching on does nothing; the mode must therefore
    // be set before this call. Switching off writes the registers in any mode.
    if (on && d.mode == 0) return;
    bool holds = false;
    if (on) {
        // Which volumes are checked depends on the mode. If a checked one is 0, the registers get
        // the same values as for off.
        switch (d.mode) {
        case 1:
        case 2:
            holds = d.setting[SV_I_VOL] && d.setting[SV_I_VOL2];
            break;
        case 3:
            holds = d.setting[SV_R_VOL] != 0;
            break;
        case 4:
            holds = d.setting[SV_SPK_HSET] && d.setting[SV_SPK2_HSET];
            break;
        default:
            break;
        }
    }
    uint8_t r3 = holds ? 0x10 : 0x40, r2 = holds ? 0x1E : 0x00;
    reg(d, 3, r3);
    reg(d, 2, r2);
    if (d.variant == 1) {
        reg2(d, 4, holds ? 0x10 : 0x00);
        reg2(d, 3, holds ? 0x1E : 0x00);
    } else if (d.variant == 3) {
        reg2(d, 3, holds ? 0x10 : 0x00);
        reg2(d, 2, holds ? 0x1E : 0x00);
    }
}

void IntrusionToneOff(ScoutDriver& d) {
    // Does nothing when no tone is on, so callers can use it on any way out without disturbing the
    // registers.
    if (!d.intrusion) return;
    dbgMaintEntry("CODEC: IntrusionToneOff() ");
    d.intrusion = 0;
    scut_alert_amp(d, false);
}

void IntrusionToneOn(ScoutDriver& d) {
    if (d.intrusion) return;
    dbgMaintEntry("CODEC: IntrusionToneOn() ");
    d.intrusion = 1;
    if (d.mode == 1) loudspeakerOff(d);
    // The melody is loaded before the amplifier registers are switched, so these come last.
    codec_write(d, SV_I_MELODY);
    scut_alert_amp(d, true);
}

// Only the low two bits of the channel number count. A result of 0 means no timeslot, which keeps
// the handset and speakerphone from being switched on.
uint8_t timeslot(const ScoutDriver& d) {
    return d.codec_pc ? uint8_t(d.codec_pc->bchannel & 0x03) : 0;
}

void connect(ScoutDriver& d) {
    // Kind 35 uses one fixed value. The other kinds put the timeslot into both registers with bit
    // 7 set: timeslot 1 gives 0x81.
    if (d.kind == 35) {
        scut_wr(&d, 0x48, 0x04);
    } else {
        scut_wr(&d, 0x48, uint8_t(timeslot(d) + 0x80));
        scut_wr(&d, 0x49, uint8_t(timeslot(d) + 0x80));
    }
    scut_wr(&d, 0x50, 0x01);
}

// The last step of switching on, after levels, gains and connection are in place. HandsetOff and
// SpeakerphoneOff take it back by writing 0x10 to register 8.
void XmitOnDelay_sync(ScoutDriver& d) {
    dbgMaintEntry("CODEC: XmitOnDelay_sync");
    reg(d, 8, 0x51);
    if (d.variant == 1) {
        if (d.mode == 2) codec_write(d, SV_MIC2_GAIN);
        reg2(d, 0, d.second_tx_value);
    } else if (d.variant == 3 && d.mode != 2) {
        reg2(d, 8, 0x51);
    }
}

void HandsetON(ScoutDriver& d) {
    // Without a switched channel and a timeslot the request is dropped with no error, and mode and
    // switch_on_mode stay as they were.
    if (!d.switched || !timeslot(d)) return;
    dbgMaintEntry("CODEC: HandsetON() ");
    reg(d, 0, 0x04);
    d.switch_on_mode = 1;
    // Must come before the writes below, which send 0 or the value of setting 0 in any mode but
    // the handset's.
    d.mode = 1;
    for (uint8_t v : {SV_MIC_HSET, SV_SPK_HSET, SV_MIC_GAIN, SV_SIDETONE}) codec_write(d, v);
    if (d.variant != 2)
        for (uint8_t v : {SV_MIC2_HSET, SV_SPK2_HSET, SV_MIC2_GAIN, SV_SIDETONE2}) codec_write(d, v);
    connect(d);
    // Bit 4 is added only to the value to be sent, not to the remembered register: an s0 of 0x0E
    // sends 0x1E and stays 0x0E.
    d.second_tx_value = uint8_t(d.s0 | 0x10);
    XmitOnDelay_sync(d);
    publishMode(d);
}

void SpeakerphoneOn(ScoutDriver& d) {
    if (!d.switched || !timeslot(d)) return;
    dbgMaintEntry("CODEC: SpeakerphoneOn() ");
    // The AGC-less form differs only in the top two bits of register 0.
    reg(d, 0, d.agc_less ? 0x04 : 0xC4);
    for (const Block& b : kSpeakerphone) local(d, b);
    d.switch_on_mode = 2;
    d.mode = 2;
    for (uint8_t v : {SV_MIC_EXT, SV_SPK_EXT, SV_MIC_GAIN, SV_SIDETONE}) codec_write(d, v);
    connect(d);
    XmitOnDelay_sync(d);
    publishMode(d);
}

// Leaves switch_on_mode alone, so a later codecOn returns to the mode last used.
void HandsetOff(ScoutDriver& d) {
    dbgMaintEntry("CODEC: HandsetOff() ");
    d.mode = 0;
    reg(d, 8, 0x10);
    codec_write(d, SV_SIDETONE);
    if (d.variant == 1) {
        d.s0 = uint8_t(d.s0 & ~0x10);
        reg2(d, 0, d.s0);
    } else if (d.variant == 3) {
        reg2(d, 8, 0x10);
    }
    if (d.variant != 2) codec_write(d, SV_SIDETONE2);
    publishMode(d);
}

void SpeakerphoneOff(ScoutDriver& d) {
    dbgMaintEntry("CODEC: SpeakerphoneOff() ");
    d.mode = 0;
    reg(d, 8, 0x10);
    codec_write(d, SV_SIDETONE);
    publishMode(d);
}

void RingON(ScoutDriver& d, uint8_t var) {
    dbgMaintEntry("CODEC: RingON() ");
    // Mode 3 rings over the loudspeaker, mode 4 over the handset. The calls below all depend on
    // it.
    d.mode = var == SV_SPK_HSET ? 4 : 3;
    reg(d, 0, 0x04);
    if (d.variant == 1 || d.variant == 3) {
        // Remembered in s0, because later writes to this register change single bits of the last
        // value sent.
        d.s0 = uint8_t(d.s0 | 0x04);
        reg2(d, 0, d.s0);
    }
    scut_wr(&d, 0x50, 0x01);
    codec_write(d, SV_R_MELODY);
    scut_alert_amp(d, true);
    // This ends in speaker(), which chooses by mode: for SV_SPK_EXT in mode 3 the volume written
    // is R_VOL, not SPK_EXT.
    codec_write(d, var);
    if (var == SV_SPK_HSET && d.variant != 2) codec_write(d, SV_SPK2_HSET);
    loudspeakerOff(d);
    publishMode(d);
}

void RingOff(ScoutDriver& d) {
    dbgMaintEntry("CODEC: RingOff() ");
    d.mode = 0;
    scut_alert_amp(d, false);
    publishMode(d);
}

void stopRinging(ScoutDriver& d) {
    if (d.mode == 3 || d.mode == 4) RingOff(d);
}

void codecOn(ScoutDriver& d) {
    // Ringing ends first, so its amplifier setting is gone before the handset or speakerphone
    // writes its own.
    stopRinging(d);
    dbgMaintEntry("CODEC: CTRL_CODEC_ON(%d) ", int(d.switch_on_mode));
    if (d.switch_on_mode == 2)
        SpeakerphoneOn(d);
    else
        HandsetON(d);
}

void spkPhoneOn(ScoutDriver& d, bool agcLess) {
    // Already on and not muted: nothing is sent, even if the other AGC form was asked for.
    if (d.mode == 2 && !d.setting[SV_MUTE]) return;
    // Remembers that a handset call was under way, so that request 17 can return to it.
    d.back_to_handset = d.mode == 1;
    // Coming from the handset, the mute carries over to the speakerphone; from any other mode it
    // is cleared. The AGC-less form clears it in both cases.
    if (d.mode == 1)
        HandsetOff(d);
    else
        d.setting[SV_MUTE] = d.setting[SV_MUTE2] = 0;
    if (agcLess) d.setting[SV_MUTE] = d.setting[SV_MUTE2] = 0;
    d.agc_less = agcLess;
    SpeakerphoneOn(d);
}

// ---- channel operations ------------------------------------------------------------------

void codec_release(ProviderChannel*) {
    ScoutDriver& d = *codecDrv;
    dbgMaintEntry("CODEC: codec_release ");
    // With this cleared, the transport drops codec commands, so the steps below only reset the
    // driver's state. It also lets scut_codec_assign accept a new owner.
    d.codec_assigned = 0;
    IntrusionToneOff(d);
    d.mode = 0;
    d.switched = 0;
    mif_codec_switch_status(1, 1, "Off");
    d.codec_pc = nullptr;
}

void codec_sw(ProviderChannel* pc) {
    ScoutDriver& d = *codecDrv;
    pc->bchannel = uint8_t(pc->bchannel & 0x03);
    // Must be set before codecOn below, since HandsetON and SpeakerphoneOn refuse to run without
    // it.
    d.switched = 1;
    reg(d, 0, 0x04);
    dbgMaintEntry("CODEC: codec_sw(timeslot=%d,connect=0x%x) ", int(pc->bchannel), unsigned(d.kind));
    reg(d, 8, 0x10);
    reg(d, 7, bch_ulaw ? 0x05 : 0x00);
    // Only kind 35 prepares the second handset here. Variant 1 takes a sequence of commands with
    // its register 0 value in between; variant 3 is set up by register writes, two of them over
    // the monitor channel.
    if (d.kind == 35) {
        if (d.variant == 1) {
            one2(d, 0x3E);
            for (int i = 0; i < 5; ++i) one2(d, 0x3F);
            d.s0 = bch_ulaw ? 0x0F : 0x0E;
            reg2(d, 0, d.s0);
            one2(d, 0x3D);
            reg2(d, 1, 0xF1);
        } else if (d.variant == 3) {
            d.s0 = 0x04;
            reg2(d, 0, d.s0);
            reg2(d, 8, 0x10);
            reg2(d, 7, bch_ulaw ? 0x05 : 0x00);
            scut_mon_regwrite(&d, 0x48, 0x05);
            scut_mon_regwrite(&d, 0x50, 0x01);
        }
    }
    // With channel number 0 the codec is prepared but stays silent.
    if (pc->bchannel) codecOn(d);
}

void scut_codec_sw_off(ProviderChannel*) {
    ScoutDriver& d = *codecDrv;
    // Cuts the connection before the codec is switched to idle. The second handset is disconnected
    // likewise on variants 1 and 3.
    scut_wr(&d, 0x50, 0x00);
    if (d.variant == 1) {
        d.s0 = uint8_t(d.s0 & ~0x10);
        reg2(d, 0, d.s0);
    } else if (d.variant == 3) {
        scut_mon_regwrite(&d, 0x50, 0x00);
    }
    if (d.mode == 1)
        HandsetOff(d);
    else if (d.mode == 2)
        SpeakerphoneOff(d);
    IntrusionToneOff(d);
    d.switched = 0;
}

// Parameter bytes each request reads after the request byte (-1: unknown request).
int paramBytes(uint8_t req) {
    switch (req) {
    case 1: case 2: case 3: case 14: case 15: case 32: case 33: return 1;
    case 4: case 10: case 11: case 35: return 2;
    case 12: return 3;
    case 5: case 34: return 4;
    // The melody number and the 20 bytes of its record.
    case 13: return 21;
    case 9: case 16: case 17: case 18: return 0;
    default: return -1;
    }
}

// Low byte first: 0x34 0x12 gives 0x1234.
uint16_t u16le(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// The control block holds its length, the request and then the parameters, with the length
// counting from the request byte. Request 5 has 4 parameter bytes and so needs a length of at
// least 5. An empty block or unknown request is ignored and leaves the result untouched.
void scut_codec_ctrl(ProviderChannel* pc) {
    ScoutDriver& d = *codecDrv;
    const uint8_t* c = pc->frame;
    if (!c || c[0] < 1) return;
    uint8_t req = c[1];
    int need = paramBytes(req);
    if (need < 0) return;
    // Control blocks come from the layer above: one shorter than its
    // request's parameters is refused.
    if (c[0] < 1 + need) {
        pc->result = 6;
        return;
    }
    switch (req) {
    case 1:
        switch (c[2]) {
        case 1:
            dbgMaintEntry("CODEC: CTRL_RingExt_ON ");
            if (d.mode == 0) {
                IntrusionToneOff(d);
                RingON(d, SV_SPK_EXT);
            }
            break;
        case 2:
            dbgMaintEntry("CODEC: CTRL_Ring_OFF ");
            if (d.mode == 3 || d.mode == 4) RingOff(d);
            break;
        case 3:
            dbgMaintEntry("CODEC: CTRL_RingHset_ON ");
            if (d.mode == 0) {
                IntrusionToneOff(d);
                RingON(d, SV_SPK_HSET);
            }
            break;
        case 5:
            dbgMaintEntry("CODEC: CTRL_Handset_ON ");
            stopRinging(d);
            // A muted handset does not stop here: HandsetON runs again and sends the gains without
            // mute.
            if (d.mode == 1 && !d.setting[SV_MUTE]) break;
            d.back_to_handset = 0;
            d.setting[SV_MUTE] = d.setting[SV_MUTE2] = 0;
            if (d.mode == 2) SpeakerphoneOff(d);
            HandsetON(d);
            break;
        case 6:
            dbgMaintEntry("CODEC: CTRL_Handset_OFF ");
            if (d.mode == 1) {
                d.back_to_handset = 0;
                HandsetOff(d);
                IntrusionToneOff(d);
            }
            break;
        case 7:
            codecOn(d);
            break;
        case 8:
            dbgMaintEntry("CODEC: CTRL_CODEC_OFF ");
            if (d.mode == 1)
                HandsetOff(d);
            else if (d.mode == 2)
                SpeakerphoneOff(d);
            IntrusionToneOff(d);
            break;
        case 16:
            dbgMaintEntry("CODEC: CTRL_ITone_ON ");
            if (d.mode == 1 || d.mode == 2) IntrusionToneOn(d);
            break;
        case 32:
            dbgMaintEntry("CODEC: CTRL_ITone_OFF ");
            IntrusionToneOff(d);
            break;
        default:
            break;
        }
        break;
    case 2:
        dbgMaintEntry("CODEC: CTRL_Mic_Hset(%d) ", int(c[2] & 0x0F));
        fromValue(d, SV_MIC_HSET, kT9, uint16_t(c[2] & 0x0F));
        codec_write(d, SV_MIC_HSET);
        break;
    case 3:
        dbgMaintEntry("CODEC: CTRL_Mic_Ext(%d) ", int(c[2] & 0x0F));
        fromValue(d, SV_MIC_EXT, kT9, uint16_t(c[2] & 0x0F));
        codec_write(d, SV_MIC_EXT);
        break;
    case 4:
        dbgMaintEntry("CODEC: CTRL_Spk_Hset/Ext/Loud(%d/%d/%d) ", int(c[2] & 0x07), int(c[3] & 0x0F),
                      int(c[3] & 0x0F));
        fromValue(d, SV_SPK_HSET, kT10, uint16_t(c[2] & 0x07));
        // The second parameter sets the loudspeaker volume that belongs to the present mode. One
        // write is enough for both values, because speaker() puts them into the same register.
        fromValue(d, d.mode == 1 ? SV_SPK_LOUD : SV_SPK_EXT, kT13, uint16_t(c[3] & 0x0F));
        codec_write(d, SV_SPK_EXT);
        break;
    case 5:
        dbgMaintEntry("CODEC: CTRL_gx/gr(%d/%d) ", int(u16le(c + 2)), int(u16le(c + 4)));
        fromValue(d, SV_MIC_GAIN, kT52, u16le(c + 2));
        fromValue(d, SV_SPK_GAIN, kT52, u16le(c + 4));
        codec_write(d, SV_SPK_GAIN);
        break;
    case 9:
        dbgMaintEntry("CODEC: CTRL_Dev_State ");
        // Marks the devices as changed, so that the next hook poll reports them all even though
        // nothing moved.
        for (int dev = 0; dev < 3; ++dev)
            if (!d.hook_changed[dev]) d.hook_changed[dev] = 1;
        break;
    case 10:
        dbgMaintEntry("CODEC: CTRL_sidetone(%d) ", int(u16le(c + 2)));
        fromValue(d, SV_SIDETONE, kT52, u16le(c + 2));
        codec_write(d, SV_SIDETONE);
        break;
    case 11:
        dbgMaintEntry("CODEC: CTRL_Ring(mel=%d,vol=%d) ", int(c[2]), int(c[3]));
        // The melody is given as a setting and is limited by codec_set, while the volume is a
        // codec value and is converted.
        codec_set(d, SV_R_MELODY, c[2]);
        fromValue(d, SV_R_VOL, kT13, c[3]);
        codec_write(d, SV_R_VOL);
        break;
    case 12:
        codec_set(d, SV_I_MELODY, c[2]);
        codec_set(d, SV_I_VOL, c[3]);
        codec_set(d, SV_I_VOL2, c[4]);
        break;
    case 13: {
        dbgMaintEntry("CODEC: CTRL_UsrMelody(0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x,0x%x) ", c[2], c[3],
                      c[4], c[5], c[6], c[7], c[8], c[9], c[10], c[11], c[12]);
        uint8_t n = c[2];
        // Only ten records exist; a higher number would copy past the end of the array.
        if (n > 9) break;
        std::memcpy(d.melody[n], c + 3, 20);
        // A record that is sounding now must be loaded again, or the codec would go on with the
        // old one.
        if (n == d.setting[SV_R_MELODY] && (d.mode == 3 || d.mode == 4))
            codec_set(d, SV_R_MELODY, n);
        else if (d.intrusion && n == d.setting[SV_I_MELODY])
            codec_set(d, SV_I_MELODY, n);
        break;
    }
    case 14:
    case 15:
        dbgMaintEntry("CODEC: CTRL_Mute(%d) ", int(c[2]));
        codec_set(d, SV_MUTE, c[2] != 0);
        break;
    case 16:
        dbgMaintEntry("CODEC: CTRL_SpkPhone_ON(%d) ", int(d.mode));
        spkPhoneOn(d, false);
        break;
    case 17: {
        dbgMaintEntry("CODEC: CTRL_SpkPhone_OFF(%d) ", int(d.mode));
        if (d.mode == 2) SpeakerphoneOff(d);
        // Returns to the handset call that the speakerphone replaced, keeping an intrusion tone;
        // with no such call the tone ends too.
        if (d.back_to_handset) {
            d.back_to_handset = 0;
            HandsetON(d);
        } else {
            IntrusionToneOff(d);
        }
        break;
    }
    case 18:
        dbgMaintEntry("CODEC: CTRL_SpkPhoneAGCLess_ON(%d) ", int(d.mode));
        spkPhoneOn(d, true);
        break;
    case 32:
        dbgMaintEntry("CODEC: CTRL_Mic2_Hset(%d) ", int(c[2] & 0x0F));
        fromValue(d, SV_MIC2_HSET, kT9, uint16_t(c[2] & 0x0F));
        codec_write(d, SV_MIC2_HSET);
        break;
    case 33:
        dbgMaintEntry("CODEC: CTRL_Spk2_Hset(%d) ", int(c[2] & 0x07));
        fromValue(d, SV_SPK2_HSET, t6(d), uint16_t(c[2] & 0x07));
        codec_write(d, SV_SPK2_HSET);
        break;
    case 34:
        dbgMaintEntry("CODEC: CTRL_gx2/gr2(%d/%d) ", int(u16le(c + 2)), int(u16le(c + 4)));
        fromValue(d, SV_MIC2_GAIN, kT52, u16le(c + 2));
        fromValue(d, SV_SPK2_GAIN, kT52, u16le(c + 4));
        codec_write(d, SV_SPK2_GAIN);
        break;
    case 35:
        dbgMaintEntry("CODEC: CTRL_sidetone2(%d) ", int(u16le(c + 2)));
        fromValue(d, SV_SIDETONE2, kT52, u16le(c + 2));
        codec_write(d, SV_SIDETONE2);
        break;
    default:
        break;
    }
}

const ChannelOps kCodecOps = {
    nullptr, codec_release, codec_sw, scut_codec_sw_off, nullptr, nullptr, nullptr,
    nullptr, nullptr,      nullptr, nullptr,    scut_codec_ctrl, nullptr,
};

// ---- management --------------------------------------------------------------------------

struct MifCall {
    // Carries a management call into the synchronized routine and its result back. It lives on the
    // caller's stack, so SyncWithInterrupt must have run the routine before it returns.
    uint16_t index;
    uint16_t value;
    int ok;
};

void getSync(void* arg) {
    auto* c = static_cast<MifCall*>(arg);
    ScoutDriver& d = *codecDrv;
    // The microphone switch is read from the hardware, as codec_set does not store it.
    c->value = c->index == SV_SWITCH_MICRO ? uint16_t(ReadAuxReg(d.hw, 1) & 0x07) : d.setting[c->index];
    c->ok = 1;
}

void setSync(void* arg) {
    auto* c = static_cast<MifCall*>(arg);
    codec_set(*codecDrv, uint8_t(c->index), c->value);
    c->ok = 1;
}

// Swaps handset and speakerphone and keeps the mute settings. While idle or ringing it does
// nothing. The flag is set after the switch to the speakerphone so that request 17 leads back to
// the handset.
void switchSync(void*) {
    ScoutDriver& d = *codecDrv;
    if (d.mode == 1) {
        HandsetOff(d);
        SpeakerphoneOn(d);
        d.back_to_handset = 1;
    } else if (d.mode == 2) {
        SpeakerphoneOff(d);
        HandsetON(d);
        d.back_to_handset = 0;
    }
}

int scut_mif_get(uint16_t line, uint16_t, uint16_t index, uint16_t* value) {
    // Checked before the synchronized call, because the index goes unchecked into the settings
    // array there. A return of 0 tells the caller that the variable was not read.
    if (!codecDrv || line != 1 || index >= SV_COUNT || !value) return 0;
    MifCall c{index, 0, 0};
    SyncWithInterrupt(nullptr, getSync, &c);
    *value = c.value;
    return c.ok;
}

int scut_mif_set(uint16_t line, uint16_t, uint16_t index, uint16_t value) {
    if (!codecDrv || line != 1 || index >= SV_COUNT) return 0;
    MifCall c{index, value, 0};
    SyncWithInterrupt(nullptr, setSync, &c);
    return c.ok;
}

void scut_mif_switch(uint16_t line, uint16_t) {
    if (!codecDrv || line != 1) return;
    SyncWithInterrupt(nullptr, switchSync, nullptr);
}

// ---- hook poll ---------------------------------------------------------------------------

struct Sample {
    ScoutDriver* d;
    uint8_t bits;
};

// The auxiliary register is read under interrupt synchronization, like the other accesses from
// management.
void scut_dev_sample(void* arg) {
    auto* s = static_cast<Sample*>(arg);
    s->bits = ReadAuxReg(s->d->hw, 2);
}

} // namespace

// Sets up the driver's state only and writes nothing to the codec; the settings reach it when a
// mode is switched on.
void scut_codec_preset(ScoutDriver* d) {
    codecDrv = d;
    for (uint8_t v = 0; v < SV_COUNT; ++v) {
        // Variant 2 has its second-handset variables start at 0 instead of at their presets.
        bool secondOnly = (v >= SV_MIC2_HSET && v <= SV_I_VOL2) || v == SV_MIC2_HK_EMU;
        d->setting[v] = secondOnly && d->variant == 2 ? 0 : kVars[v].preset;
    }
    d->switch_on_mode = 1;
    std::memcpy(d->melody, kMelodies, sizeof d->melody);
    // Done last, so management finds the settings and melodies already filled in.
    mif_codec_scout = MifCodecDriver{scut_mif_get, scut_mif_set, scut_mif_switch};
}

bool scut_codec_assign(ScoutDriver* d, ProviderChannel* pc, uint16_t kind, BIndCallback cb, void* ctx1, void* ctx2) {
    // One owner at a time: a second request fails and changes nothing until codec_release has run.
    if (d->codec_assigned) return false;
    d->ind_callback = cb;
    d->ind_ctx1 = ctx1;
    d->ind_ctx2 = ctx2;
    d->kind = uint8_t(kind);
    d->codec_assigned = 1;
    d->codec_pc = pc;
    pc->ops = &kCodecOps;
    pc->chan = d;
    pc->hw = d->hw;
    return true;
}

void scut_hook_poll(ScoutDriver* d) {
    static constexpr uint8_t kBits[3] = {0x02, 0x01, 0x04};
    Sample s{d, 0};
    SyncWithInterrupt(nullptr, scut_dev_sample, &s);
    for (int dev = 0; dev < 3; ++dev) {
        bool bit = (s.bits & kBits[dev]) != 0;
        // A set line bit means in use. A clear one means hook on if emulation is enabled for the
        // device, and unplugged otherwise.
        uint8_t state = bit ? 1 : d->hook_emu[dev] ? 2 : 0;
        // A new state must last before it is reported. The first poll that sees it resets the
        // count, the next 20 raise it to 20, and the one after that, the 22nd, reports it. Any
        // change in between starts over.
        if (state != d->hook_sample[dev]) {
            d->hook_sample[dev] = state;
            d->hook_stable[dev] = 0;
        } else if (d->hook_stable[dev] < 20) {
            ++d->hook_stable[dev];
        } else if (state != d->hook_reported[dev]) {
            d->hook_reported[dev] = state;
            d->hook_changed[dev] = 1;
        }
        if (!d->hook_changed[dev]) continue;
        d->hook_changed[dev] = 0;
        uint8_t rep = d->hook_reported[dev];
        if (d->codec_assigned && d->ind_callback) {
            // Devices 0, 1 and 2 start from 0x81, 0x83 and 0x85. In use without emulation adds
            // 0x30, in use with emulation adds nothing, and any other state adds 0x10. Device 1
            // unplugged gives 0x93; device 2 in use without emulation gives 0xB5.
            uint8_t ind = uint8_t(0x81 + 2 * dev);
            if (rep == 1 && !d->hook_emu[dev])
                ind = uint8_t(ind + 0x30);
            else if (rep != 1)
                ind = uint8_t(ind + 0x10);
            dbgMaintEntry("CODEC: SCOUT_Dev_Ind(0x%x) ", unsigned(ind));
            uint8_t rec[2] = {0x01, ind};
            d->ind_callback(d->ind_ctx1, d->ind_ctx2, rec, 2);
        }
        // Management is told even when no channel is assigned, and counts the devices from 1.
        mif_codec_device_status(1, 1, kDeviceText[rep], uint16_t(dev + 1));
    }
}
