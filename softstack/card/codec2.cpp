// The second handset codec on an ISAC card's IOM bus: commands as monitor
// messages, the connect and loudspeaker bits of C/I channel 1, the hook
// through the same channel with its debounce, and the codec channel
// operations, control requests and management variables of each handset.
#include "softstack/card/codec2.h"

#include "l3/l3.h"
#include "softstack/card/codec_tables.h"
#include "softstack/card/isac.h"
#include "softstack/l2inst.h"
#include "softstack/mif.h"
#include "softstack/stimer.h"

#include <cstring>
#include <initializer_list>

namespace {

using namespace codec_tables;

// The order of these values fixes the layout of the two preset tables, kSettings and each
// handset's setting array, and management passes the same numbers as its index. Inserting or
// moving an entry shifts them all.
enum Var : uint8_t {
    V_MIC_HSET = 0, V_MIC_EXT, V_MIC_GAIN, V_SPK_HSET, V_SPK_EXT, V_SPK_GAIN, V_SIDETONE,
    V_R_VOL, V_R_MELODY, V_SPK_LOUD, V_MUTE, V_I_MELODY, V_I_VOL,
};

constexpr uint16_t kPresetV1[kCodec2Vars] = {4, 6, 33, 1, 3, 20, 20, 6, 4, 0, 0, 6, 5};
constexpr uint16_t kPresetOther[kCodec2Vars] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// Number of settings per variable, so the highest one accepted is the entry minus one: V_MIC_HSET
// runs from 0 to 8. In variant 1 V_SPK_HSET is looked up in the six-entry kT6 instead, and
// codec2_set limits it to 5 there.
constexpr uint8_t kSettings[kCodec2Vars] = {9, 9, 52, 13, 13, 52, 52, 13, 10, 13, 2, 10, 11};
constexpr Table kT6{T6, 6};

// The first byte is the count of message bytes that follow, here 9, which is the form codec2_send
// expects of each command.
constexpr uint8_t kCb0Ring[10] = {0x09, 0x20, 0x00, 0xCD, 0xF8, 0x00, 0x0F, 0x9F, 0x00, 0x00};
constexpr uint8_t kCb1Ring[10] = {0x09, 0x21, 0x00, 0x00, 0x09, 0x00, 0x75, 0x30, 0x00, 0x00};

Codec2Driver drv;

bool v1(const Codec2Handset& h) {
    return h.drv->variant == 1;
}

IsacDChannel* isacOf(const Codec2Handset& h) {
    return static_cast<IsacDChannel*>(h.drv->hw->isac);
}

// The handset's bits in the C/I channel 1 command.
bool firstOfTwo(const Codec2Handset& h) {
    // With two handsets the first has bits of its own. The single handset of variant 1 uses the
    // same bits as the second handset of the other variants, although its index is 0.
    return h.index == 0 && h.drv->variant != 1;
}
uint8_t connectBit(const Codec2Handset& h) {
    return firstOfTwo(h) ? 0x10 : 0x20;
}
uint8_t speakerBit(const Codec2Handset& h) {
    return firstOfTwo(h) ? 0x08 : 0x80;
}

// Both handsets share the one C/I command byte, so a change edits its own bits in the driver's
// shadow and then writes the whole byte. Without an ISAC the shadow still changes but nothing is
// sent.
void writeShadow(Codec2Driver& d) {
    if (d.hw && d.hw->isac) isac_cix1_write(static_cast<IsacDChannel*>(d.hw->isac), d.shadow);
}

// Sends a length-prefixed command as one monitor message. Commands for an unassigned handset, one
// without a channel or an empty command are dropped silently, so callers may update settings at
// such times and only the stored state changes.
void codec2_send(Codec2Handset& h, const uint8_t* cmd) {
    if (!h.assigned || !h.pc || !cmd[0] || !h.drv->hw || !h.drv->hw->isac) return;
    Codec2Driver& d = *h.drv;
    // Bit 0x40 is cleared in the channel itself, not just in the local copy, so the comparisons
    // with 1 and 2 below see the plain channel number.
    h.pc->bchannel = uint8_t(h.pc->bchannel & ~0x40);
    uint8_t b = h.pc->bchannel;
    bool high;
    if (h.kind_nibble == 3 && d.variant != 0) {
        // The routing is worked out again only when it is unset or the B channel has changed. If
        // the other handset is of the same kind and already routed, this one takes the opposite
        // place: the other on 1 gives 3 - 1 = 2 here, whatever b is.
        if (!h.routing || b != h.last_bchannel) {
            h.routing = b;
            const Codec2Handset& o = d.h[h.index ^ 1];
            if (o.assigned && o.kind_nibble == 3 && o.routing) h.routing = uint8_t(3 - o.routing);
            h.last_bchannel = b;
        }
        high = h.routing == 2;
    } else {
        high = b == 2;
    }
    uint8_t address = 0xA1;
    // The first of two handsets answers at its own address with the channel sense reversed: on
    // channel 1 high turns true, so a register 5 command goes out as 0x55 rather than 0x15.
    if (d.variant != 1 && h.index == 0) {
        address = 0xB1;
        high = !high;
    }
    uint8_t bytes[16];
    // The length is cut to the local buffer, so a command of more than 16 bytes is sent truncated.
    // The caller's tables stay untouched because bit 0x40 is set in the copy.
    uint8_t n = cmd[0] < sizeof bytes ? cmd[0] : uint8_t(sizeof bytes);
    std::memcpy(bytes, cmd + 1, n);
    bytes[0] = uint8_t(high ? bytes[0] | 0x40 : bytes[0] & ~0x40);
    isac_mon_write(isacOf(h), address, bytes, n);
}

// Register writes are two-byte messages, 0x10 combined with the register number and then the
// value. Register 4 with 0x40 becomes 0x14, 0x40, and n must stay below 16 to leave the upper bits
// intact.
void reg(Codec2Handset& h, uint8_t n, uint8_t v) {
    uint8_t c[3] = {0x02, uint8_t(0x10 | n), v};
    codec2_send(h, c);
}

void one(Codec2Handset& h, uint8_t header) {
    uint8_t c[2] = {0x01, header};
    codec2_send(h, c);
}

// Management counts handsets from 1 while index starts at 0. A mode above 4 would fall outside the
// texts and is shown as mode 0.
void publish(Codec2Handset& h) {
    mif_codec_switch_status(1, uint16_t(h.index + 1), kModeText[h.mode < 5 ? h.mode : 0]);
}

// ---- variables ---------------------------------------------------------------------------

void c14(Codec2Handset& h, uint8_t v) {
    h.c14 = v;
    reg(h, 4, v);
}

// Turns the stored settings and the current mode into codec registers. The mode must therefore be
// set before the call: the same variable gives its audible level in one mode and the quiet value
// in another, which is how the Off functions silence a handset.
void codec2_write(Codec2Handset& h, uint8_t var) {
    const uint16_t* s = h.setting;
    switch (var) {
    case V_MIC_HSET: {
        uint16_t level = h.mode == 1 ? lookup(kT9, s[V_MIC_HSET]) : 0;
        // The looked-up level fills the upper four bits and the lower ones carry a fixed
        // selection. A level of 3 gives 3 * 16 = 0x30 in variant 1 and 0x32 in the others.
        reg(h, 5, uint8_t(level * 16 + (v1(h) ? 0 : 2)));
        break;
    }
    case V_MIC_EXT:
        if (v1(h)) reg(h, 5, h.mode == 2 ? uint8_t(lookup(kT9, s[V_MIC_EXT]) * 16 + 1) : 1);
        break;
    case V_MIC_GAIN:
    case V_SPK_GAIN:
        // Both gains travel in one block, high byte first, so writing either variable sends both.
        // Callers that changed the two need a single call.
        if (v1(h)) {
            uint8_t b5[10];
            std::memcpy(b5, B5, sizeof b5);
            uint16_t tx = lookup(kT52, s[V_MIC_GAIN]), rx = lookup(kT52, s[V_SPK_GAIN]);
            b5[2] = uint8_t(tx >> 8);
            b5[3] = uint8_t(tx);
            b5[4] = uint8_t(rx >> 8);
            b5[5] = uint8_t(rx);
            codec2_send(h, b5);
            reg(h, 2, 0xE0);
        }
        break;
    case V_SIDETONE:
        if (v1(h)) {
            uint8_t b6[10] = {};
            std::memcpy(b6, B6, 6);
            uint16_t g = lookup(kT52, h.mode == 1 ? s[V_SIDETONE] : 0);
            b6[2] = uint8_t(g >> 8);
            b6[3] = uint8_t(g);
            codec2_send(h, b6);
            reg(h, 2, 0xE0);
        }
        break;
    case V_R_MELODY:
    case V_I_MELODY:
    case V_I_VOL:
        if (v1(h)) {
            // The melody number is held to 9, the last slot. A ring melody is sent with the fixed
            // volume 0x13 and leaves the ring volume to register 6, while an intrusion melody
            // takes its volume from V_I_VOL.
            uint16_t m = var == V_R_MELODY ? s[V_R_MELODY] : s[V_I_MELODY];
            uint8_t b0[10], b1[10], b2[10], b4[10];
            melody_blocks(h.drv->melody[m < 10 ? m : 9], var == V_R_MELODY ? 0x13 : uint8_t(lookup(kT11, s[V_I_VOL])),
                          b0, b1, b2, b4);
            codec2_send(h, b1);
            // The volume is carried in b1 alone, so a mere volume change does not send the other
            // three blocks again.
            if (var != V_I_VOL)
                for (const uint8_t* b : {static_cast<const uint8_t*>(b0), static_cast<const uint8_t*>(b2),
                                         static_cast<const uint8_t*>(b4)})
                    codec2_send(h, b);
        }
        break;
    case V_SPK_HSET:
    case V_SPK_EXT:
    case V_R_VOL:
    case V_SPK_LOUD: {
        // The four speaker variables share this code, and the mode rather than var picks the
        // setting, so writing one of them refreshes whatever is in use. In variant 1 mode 1 the
        // level comes from V_SPK_HSET and the volume from V_SPK_LOUD. Modes 0 and 4 have no volume
        // setting and use 12.
        uint16_t level = v1(h) && (h.mode == 1 || h.mode == 4) ? lookup(kT6, s[V_SPK_HSET]) : 0;
        int which = h.mode == 1 ? (v1(h) ? V_SPK_LOUD : V_SPK_HSET)
                    : h.mode == 2 ? V_SPK_EXT
                    : h.mode == 3 ? V_R_VOL
                                  : -1;
        uint16_t setting = which >= 0 ? s[which] : 0;
        uint16_t volume = which >= 0 ? lookup(kT13, setting) : 12;
        if (v1(h)) reg(h, 0x0A, setting ? 0x00 : 0x03);
        // In the ring modes 3 and 4 ampOn or RingON has already chosen register 4, so it is left
        // alone here. An intrusion tone keeps bit 0x10 on even when the volume setting is 0.
        if (h.mode <= 2) {
            if (setting || h.intrusion) {
                c14(h, h.intrusion ? 0x10 : 0x00);
            } else {
                reg(h, 3, 0x00);
                c14(h, 0x40);
            }
        }
        // The level sits above the five volume bits: level 2 with volume 5 gives 2 * 32 + 5 = 69.
        reg(h, 6, uint8_t(level * 32 + volume));
        break;
    }
    default:
        break;
    }
}

// Which setting decides depends on the mode: the intrusion volume during a call, the ring volume
// in mode 3, the handset speaker in mode 4. A setting of 0 turns the amplifier off instead. The
// mode must be set first, as mode 0 does nothing.
void ampOn(Codec2Handset& h) {
    if (h.mode == 0) return;
    uint16_t setting = h.mode <= 2 ? h.setting[V_I_VOL] : h.mode == 3 ? h.setting[V_R_VOL] : h.setting[V_SPK_HSET];
    if (setting) {
        c14(h, 0x10);
        reg(h, 3, 0x1E);
    } else {
        reg(h, 3, 0x00);
        c14(h, uint8_t(h.c14 & ~0x10));
    }
}

void ampOff(Codec2Handset& h) {
    reg(h, 3, 0x00);
    c14(h, uint8_t(h.c14 & ~0x10));
}

void intrusionOff(Codec2Handset& h) {
    if (!h.intrusion) return;
    h.intrusion = 0;
    ampOff(h);
}

bool oneVariantOnly(uint8_t var) {
    return var != V_MIC_HSET && var != V_SPK_HSET && var != V_MUTE;
}

// Stores a setting and applies it at once. Values that are too large are limited, not refused: 20
// for V_R_MELODY is stored as 9. Variants other than 1 silently ignore all variables but the
// handset microphone, handset speaker and mute.
void codec2_set(Codec2Handset& h, uint8_t var, uint16_t value) {
    if (var >= kCodec2Vars) return;
    if (!v1(h) && oneVariantOnly(var)) return;
    if (var == V_MUTE) {
        bool mute = value != 0;
        uint8_t mic = h.mode == 1 ? V_MIC_HSET : h.mode == 2 ? V_MIC_EXT : 0xFF;
        if (mic == 0xFF) return;
        // Muting writes the microphone as setting 0 and then puts the old setting back, so
        // unmuting needs no saved copy: it just writes the unchanged setting again. Outside modes
        // 1 and 2 no microphone is active and even the mute flag stays as it was.
        if (mute) {
            uint16_t keep = h.setting[mic];
            h.setting[mic] = 0;
            codec2_write(h, mic);
            h.setting[mic] = keep;
        } else {
            codec2_write(h, mic);
        }
        h.mute = mute;
        return;
    }
    uint16_t max = uint16_t((var == V_SPK_HSET && v1(h) ? 6 : kSettings[var]) - 1);
    h.setting[var] = value < max ? value : max;
    codec2_write(h, var);
}

// Converts a raw value into a setting through its table. If toSetting fails, the previous setting
// stays, and the caller's following write merely repeats it.
void fromValue(Codec2Handset& h, uint8_t var, const Table& t, uint16_t value) {
    uint16_t s;
    if (toSetting(t, value, &s)) h.setting[var] = s;
}

// ---- modes -------------------------------------------------------------------------------

uint8_t bchannelOf(const Codec2Handset& h) {
    return h.pc ? uint8_t(h.pc->bchannel & ~0x40) : 0;
}

uint8_t modeBits(const Codec2Handset& h, uint8_t base, uint8_t kind35) {
    uint8_t v = h.kind_nibble == 3 && h.drv->variant != 0 ? kind35 : base;
    // The additions act as separate bits because the low two bits of all four bases are clear:
    // 0x14 with u-law in variant 1 becomes 0x17, and 0x1C becomes 0x1F.
    if (bch_ulaw) v = uint8_t(v + 0x01);
    if (v1(h)) v = uint8_t(v + 0x02);
    return v;
}

void HandsetON(Codec2Handset& h) {
    // Without a B channel nothing changes, not even the mode, so a caller cannot assume mode 1
    // afterwards.
    if (!bchannelOf(h)) return;
    reg(h, 0, modeBits(h, 0x14, 0x1C));
    h.mode = 1;
    h.switch_on_mode = 1;
    // Kinds other than 3 start each handset call from these fixed levels, which overwrite what was
    // set earlier. Kind 3 keeps its settings.
    if (h.kind_nibble != 3) {
        h.setting[V_MIC_HSET] = 8;
        h.setting[V_SPK_HSET] = 4;
    }
    for (uint8_t v : {V_MIC_HSET, V_SPK_HSET, V_MIC_GAIN, V_SIDETONE}) codec2_write(h, v);
    h.mute = 0;
    publish(h);
}

void SpeakerphoneOn(Codec2Handset& h) {
    for (const Block& b : kSpeakerphone) codec2_send(h, b);
    if (!bchannelOf(h)) return;
    reg(h, 0, modeBits(h, 0xF4, 0xFC));
    h.mode = 2;
    h.switch_on_mode = 2;
    if (v1(h))
        for (uint8_t v : {V_MIC_EXT, V_SPK_EXT, V_MIC_GAIN, V_SIDETONE}) codec2_write(h, v);
    reg(h, 7, 0x00);
    h.mute = 0;
    publish(h);
}

void HandsetOff(Codec2Handset& h) {
    // The mode goes to 0 before the writes, since codec2_write then produces the silent values.
    // The settings themselves survive for the next switch-on.
    h.mode = 0;
    codec2_write(h, V_MIC_HSET);
    codec2_write(h, V_SPK_HSET);
    publish(h);
}

void SpeakerphoneOff(Codec2Handset& h) {
    h.mode = 0;
    codec2_write(h, V_MIC_EXT);
    codec2_write(h, V_SPK_EXT);
    publish(h);
}

// V_SPK_HSET rings in the handset as mode 4, other variables in mode 3. The mode is set first
// because ampOn and codec2_write both select their setting by it.
void RingON(Codec2Handset& h, uint8_t var) {
    h.mode = var == V_SPK_HSET ? 4 : 3;
    if (v1(h)) {
        codec2_write(h, V_R_MELODY);
        ampOn(h);
        codec2_write(h, var);
    } else {
        codec2_send(h, kCb0Ring);
        codec2_send(h, kCb1Ring);
        reg(h, 3, 0x88);
        c14(h, 0x80);
        codec2_write(h, V_SPK_EXT);
    }
    publish(h);
}

void codecOn(Codec2Handset& h) {
    if (h.switch_on_mode == 2)
        SpeakerphoneOn(h);
    else
        HandsetON(h);
}

// ---- channel operations ------------------------------------------------------------------

Codec2Handset& handsetOf(ProviderChannel* pc) {
    return *static_cast<Codec2Handset*>(pc->hw);
}

void codec2_release(ProviderChannel* pc) {
    Codec2Handset& h = handsetOf(pc);
    // Once the handset is unassigned codec2_send drops commands, so intrusionOff here clears only
    // the kept state and sends nothing to the codec.
    h.assigned = 0;
    h.pc = nullptr;
    pc->hw = nullptr;
    intrusionOff(h);
    h.mode = 0;
    publish(h);
}

// Connects the handset to its channel: basic registers first, then the routing, then the connect
// bit, and the handset mode last if there is a B channel. Without one it ends in mode 0 with the
// quiet values.
void codec2_sw(ProviderChannel* pc) {
    Codec2Handset& h = handsetOf(pc);
    Codec2Driver& d = *h.drv;
    uint8_t c10, c11;
    if (d.variant == 1) {
        c10 = 0x06;
        c11 = 0xF1;
    } else {
        c10 = 0x04;
        c11 = 0x41;
    }
    reg(h, 0, c10);
    uint8_t b = bchannelOf(h);
    bool k35 = h.kind_nibble == 3 && d.variant != 0;
    if (!b) {
        one(h, 0x3E);
        if (k35) one(h, 0x3D);
    }
    if (k35) {
        c10 = uint8_t(c10 + 0x08);
        // The old routing is dropped before it is worked out afresh, by the same rule as in
        // codec2_send, so the next command finds last_bchannel matching and keeps the result.
        h.routing = 0;
        h.last_bchannel = 0;
        h.routing = b;
        const Codec2Handset& o = d.h[h.index ^ 1];
        if (o.assigned && o.kind_nibble == 3 && o.routing) h.routing = uint8_t(3 - o.routing);
        h.last_bchannel = b;
    }
    if (bch_ulaw) c10 = uint8_t(c10 + 0x01);
    reg(h, 0, c10);
    reg(h, 1, c11);
    // The connect bit works inverted: cleared connects, and codec2_sw_off sets it again.
    d.shadow = uint8_t(d.shadow & ~connectBit(h));
    writeShadow(d);
    if (b) {
        HandsetON(h);
    } else {
        h.mode = 0;
        codec2_write(h, V_MIC_HSET);
        codec2_write(h, V_SPK_HSET);
        publish(h);
    }
}

void codec2_sw_off(ProviderChannel* pc) {
    Codec2Handset& h = handsetOf(pc);
    // The tone is stopped while the handset is still assigned, so its commands are sent. Clearing
    // the routing below frees the place for the other handset's next calculation.
    intrusionOff(h);
    h.drv->shadow = uint8_t(h.drv->shadow | connectBit(h) | speakerBit(h));
    writeShadow(*h.drv);
    h.routing = 0;
    h.last_bchannel = 0;
}

// Parameter bytes needed after the request byte, or -1 for an unknown request. Request 13 takes
// 21: the melody number and 20 bytes of melody.
int paramBytes(uint8_t req) {
    switch (req) {
    case 1: case 2: case 3: case 14: case 0x80: return 1;
    case 4: case 10: case 11: return 2;
    case 5: return 4;
    case 12: return 2;
    case 13: return 21;
    case 7: case 8: case 9: case 16: case 17: return 0;
    default: return -1;
    }
}

uint16_t u16le(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

void speakerBitTo(Codec2Handset& h, bool on) {
    Codec2Driver& d = *h.drv;
    d.shadow = uint8_t(on ? d.shadow | speakerBit(h) : d.shadow & ~speakerBit(h));
    writeShadow(d);
}

// The request of a control block; false when refused by its condition.
bool request(Codec2Handset& h, const uint8_t* c) {
    Codec2Driver& d = *h.drv;
    switch (c[1]) {
    case 1:
        switch (c[2]) {
        case 1:
            if (h.mode != 0) return false;
            intrusionOff(h);
            speakerBitTo(h, true);
            RingON(h, V_SPK_EXT);
            return true;
        case 2:
            if (h.mode != 3 && h.mode != 4) return false;
            speakerBitTo(h, false);
            h.mode = 0;
            codec2_write(h, V_SPK_EXT);
            ampOff(h);
            publish(h);
            return true;
        case 3:
            if (h.mode != 0) return false;
            intrusionOff(h);
            RingON(h, V_SPK_HSET);
            return true;
        case 5:
            if (h.mode == 1) return false;
            h.back_to_handset = 0;
            if (h.mode == 2) SpeakerphoneOff(h);
            HandsetON(h);
            return true;
        case 6:
            if (h.mode != 1) return false;
            h.back_to_handset = 0;
            HandsetOff(h);
            intrusionOff(h);
            return true;
        case 7:
            codecOn(h);
            return true;
        case 8:
            if (h.mode == 1)
                HandsetOff(h);
            else if (h.mode == 2)
                SpeakerphoneOff(h);
            intrusionOff(h);
            return true;
        case 16:
            // An intrusion tone is mixed into a running call, so it needs mode 1 or 2, and a
            // second start is refused while one is active.
            if ((h.mode != 1 && h.mode != 2) || h.intrusion) return false;
            h.intrusion = 1;
            codec2_write(h, V_I_MELODY);
            ampOn(h);
            return true;
        case 32:
            intrusionOff(h);
            return true;
        default:
            return false;
        }
    case 2:
        fromValue(h, V_MIC_HSET, kT9, uint16_t(c[2] & 0x0F));
        codec2_write(h, V_MIC_HSET);
        return true;
    case 3:
        fromValue(h, V_MIC_EXT, kT9, uint16_t(c[2] & 0x0F));
        codec2_write(h, V_MIC_EXT);
        return true;
    case 4:
        fromValue(h, V_SPK_HSET, v1(h) ? kT6 : kT13, uint16_t(c[2] & 0x07));
        // In handset mode the second parameter goes to V_SPK_LOUD, otherwise to V_SPK_EXT. The one
        // write after it covers both parameters, as the speaker variables share a register.
        fromValue(h, h.mode == 1 ? V_SPK_LOUD : V_SPK_EXT, kT13, uint16_t(c[3] & 0x0F));
        codec2_write(h, V_SPK_EXT);
        return true;
    case 5:
        fromValue(h, V_MIC_GAIN, kT52, u16le(c + 2));
        fromValue(h, V_SPK_GAIN, kT52, u16le(c + 4));
        codec2_write(h, V_SPK_GAIN);
        return true;
    case 7:
        one(h, 0x3E);
        one(h, 0x3D);
        return true;
    case 8:
        one(h, 0x3D);
        reg(h, 0, 0x1E);
        return true;
    case 9:
        // first_poll goes from 0 to 1 here, to 2 when codec2_hook_poll has started the timers, and
        // back to 0 when no report is owed. A request in between is refused.
        if (d.first_poll) return false;
        d.first_poll = 1;
        if (d.hw && d.hw->isac) codec2_hook_update(&d, isac_cir1_read(static_cast<IsacDChannel*>(d.hw->isac)));
        // The poll starts the debounce timers: it runs at the next tick, as
        // soft timers are not started with the interrupt excluded.
        return true;
    case 10:
        fromValue(h, V_SIDETONE, kT52, u16le(c + 2));
        codec2_write(h, V_SIDETONE);
        return true;
    case 11:
        codec2_set(h, V_R_MELODY, c[2]);
        fromValue(h, V_R_VOL, kT13, c[3]);
        codec2_write(h, V_R_VOL);
        return true;
    case 12:
        codec2_set(h, V_I_MELODY, c[2]);
        codec2_set(h, V_I_VOL, c[3]);
        return true;
    case 13: {
        uint8_t n = c[2];
        if (n > 9) return false;
        std::memcpy(d.melody[n], c + 3, 20);
        // The melody store is shared by the handsets, but only a tone now playing on this one is
        // reloaded, through codec2_set with the unchanged number.
        if (n == h.setting[V_R_MELODY] && (h.mode == 3 || h.mode == 4))
            codec2_set(h, V_R_MELODY, n);
        else if (h.intrusion && n == h.setting[V_I_MELODY])
            codec2_set(h, V_I_MELODY, n);
        return true;
    }
    case 14:
        codec2_set(h, V_MUTE, c[2] != 0);
        return true;
    case 16:
        h.back_to_handset = h.mode == 1;
        if (h.mode == 1) HandsetOff(h);
        SpeakerphoneOn(h);
        return true;
    case 17:
        if (h.mode == 2) SpeakerphoneOff(h);
        if (h.back_to_handset) {
            h.back_to_handset = 0;
            HandsetON(h);
        } else {
            intrusionOff(h);
        }
        return true;
    case 0x80:
        reg(h, 7, c[2]);
        return true;
    default:
        return false;
    }
}

void codec2_ctrl(ProviderChannel* pc) {
    // The result starts as 6, refused, so each early return leaves that answer. Only a request
    // that was carried out changes it to 255.
    pc->result = 6;
    const uint8_t* c = pc->frame;
    if (!c || c[0] < 1 || !pc->hw) return;
    int need = paramBytes(c[1]);
    // Control blocks come from the layer above: one shorter than its
    // request's parameters is refused.
    if (need < 0 || c[0] < 1 + need) return;
    if (request(handsetOf(pc), c)) pc->result = 255;
}

// The entries are matched by position, so the nulls must be kept in step with the member order of
// ChannelOps.
const ChannelOps kOps = {
    nullptr, codec2_release, codec2_sw, codec2_sw_off, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr,  nullptr,   codec2_ctrl, nullptr,
};

// Takes the first free handset for kinds 0x20 to 0x2F and keeps the low four bits as kind_nibble.
// It returns false for other kinds or when all handsets are taken. A report still owed to the
// former user is cancelled.
bool codec2_assign(ProviderChannel* pc, uint16_t kind, uint8_t, uint16_t, BIndCallback cb, void* ctx1, void* ctx2) {
    if (kind < 0x20 || kind > 0x2F) return false;
    for (uint8_t i = 0; i < drv.handsets; ++i) {
        Codec2Handset& h = drv.h[i];
        if (h.assigned) continue;
        h.callback = cb;
        h.ctx1 = ctx1;
        h.ctx2 = ctx2;
        h.kind_nibble = uint8_t(kind & 0x0F);
        h.pc = pc;
        pc->hw = &h;
        pc->chan = nullptr;
        pc->ops = &kOps;
        h.routing = 0;
        h.last_bchannel = 0;
        h.report_due = 0;
        h.assigned = 1;
        return true;
    }
    return false;
}

// ---- management --------------------------------------------------------------------------

struct MifCall {
    uint16_t handset, index, value;
    int ok;
};

Codec2Handset* handsetNumber(uint16_t line, uint16_t number) {
    if (line != 1 || number < 1 || number > drv.handsets) return nullptr;
    return &drv.h[number - 1];
}

void getSync(void* arg) {
    auto* c = static_cast<MifCall*>(arg);
    Codec2Handset& h = drv.h[c->handset];
    c->value = c->index == V_MUTE ? h.mute : h.setting[c->index];
    c->ok = 1;
}

void setSync(void* arg) {
    auto* c = static_cast<MifCall*>(arg);
    codec2_set(drv.h[c->handset], uint8_t(c->index), c->value);
    c->ok = 1;
}

void switchSync(void* arg) {
    Codec2Handset& h = drv.h[*static_cast<uint16_t*>(arg)];
    if (h.mode == 1) {
        HandsetOff(h);
        SpeakerphoneOn(h);
        h.back_to_handset = 1;
    } else if (h.mode == 2) {
        SpeakerphoneOff(h);
        HandsetON(h);
        h.back_to_handset = 0;
    }
}

int codec2_mif_get(uint16_t line, uint16_t number, uint16_t index, uint16_t* value) {
    Codec2Handset* h = handsetNumber(line, number);
    if (!h || index >= kCodec2Vars || !value) return 0;
    MifCall c{h->index, index, 0, 0};
    // The access goes through SyncWithInterrupt since the handset state is shared with it. ok
    // starts at 0 and is set by the callback, so it shows whether that ran.
    SyncWithInterrupt(nullptr, getSync, &c);
    *value = c.value;
    return c.ok;
}

int codec2_mif_set(uint16_t line, uint16_t number, uint16_t index, uint16_t value) {
    Codec2Handset* h = handsetNumber(line, number);
    if (!h || index >= kCodec2Vars) return 0;
    MifCall c{h->index, index, value, 0};
    SyncWithInterrupt(nullptr, setSync, &c);
    return c.ok;
}

void codec2_mif_switch(uint16_t line, uint16_t number) {
    Codec2Handset* h = handsetNumber(line, number);
    if (!h || drv.variant != 1) return;
    uint16_t i = h->index;
    SyncWithInterrupt(nullptr, switchSync, &i);
}

void debounced(uint64_t user) {
    codec2_hook_poll(reinterpret_cast<Codec2Driver*>(uintptr_t(user)));
}

} // namespace

Codec2Driver* codec2_init(PassiveHw* hw, uint8_t argument) {
    drv = Codec2Driver{};
    drv.hw = hw;
    switch (argument) {
    case 0: case 8: case 26: case 27: case 28:
        drv.variant = 0;
        break;
    case 2: case 7: case 29: case 30: case 31:
        drv.variant = 2;
        break;
    default:
        drv.variant = 1;
        break;
    }
    drv.handsets = drv.variant == 1 ? 1 : 2;
    drv.shadow = 0x33;
    std::memcpy(drv.melody, kMelodies, sizeof drv.melody);
    mif_codec_register(1, drv.handsets, 1, drv.handsets, 1);
    mif_codec_second = MifCodecDriver{codec2_mif_get, codec2_mif_set, codec2_mif_switch};
    BRegisterProvider(0, stub_nop<void*>, codec2_assign, &drv);
    // Both entries are set up even when variant 1 has one handset, because the routing code looks
    // at the other entry through index ^ 1.
    for (uint8_t i = 0; i < 2; ++i) {
        Codec2Handset& h = drv.h[i];
        h.index = i;
        h.drv = &drv;
        h.mode = 0;
        h.switch_on_mode = 1;
        std::memcpy(h.setting, drv.variant == 1 ? kPresetV1 : kPresetOther, sizeof h.setting);
    }
    for (uint8_t i = 0; i < drv.handsets; ++i) {
        mif_codec_switch_status(1, uint16_t(i + 1), "Off");
        mif_codec_device_status(1, uint16_t(i + 1), "ON Hook", 1);
    }
    if (drv.variant == 1) stack_profile[PROFILE_GLOBAL_OPTIONS] |= 0x06;
    return &drv;
}

// Records hook changes without reporting them; codec2_hook_poll does that later. The hook bit
// means off hook when set in variant 1 and on hook when set in the others.
void codec2_hook_update(Codec2Driver* d, uint8_t ci1) {
    for (uint8_t i = 0; i < d->handsets; ++i) {
        Codec2Handset& h = d->h[i];
        uint8_t bit = d->variant == 1 ? 0x20 : i == 0 ? 0x04 : 0x40;
        uint8_t hook = (ci1 & bit) ? 1 : 0;
        if (hook != h.hook) {
            h.hook = hook;
            h.changed = 1;
        }
    }
}

void codec2_hook_poll(Codec2Driver* d) {
    // A first poll restarts the debounce of every assigned handset, and each
    // of them owes its own report: the first handset's report must not use
    // up the second's.
    bool first = d->first_poll == 1;
    for (uint8_t i = 0; i < d->handsets; ++i) {
        Codec2Handset& h = d->h[i];
        if (!h.assigned) continue;
        // Each change restarts the debounce, and the timer's end calls this function again. A
        // contact that goes from 0 to 1 and back before then equals the reported state and causes
        // no report.
        if (h.changed || first) {
            stimer_start_task(&h.debounce_timer, 10, uint64_t(uintptr_t(d)), nullptr, nullptr, debounced);
            h.changed = 0;
            if (first) h.report_due = 1;
            continue;
        }
        bool due = d->first_poll == 2 && h.report_due;
        if (h.debounce_timer || (h.hook == h.reported && !due)) continue;
        // The base is 0x80 for a set hook bit and 0x90 for a clear one, and an answer to the first
        // poll adds 1: a clear bit then gives 0x91.
        uint8_t ind = uint8_t((h.hook ? 0x80 : 0x90) + (due ? 0x01 : 0x00));
        h.report_due = 0;
        h.reported = h.hook;
        if (h.callback) {
            uint8_t rec[2] = {0x01, ind};
            h.callback(h.ctx1, h.ctx2, rec, 2);
        }
        bool offHook = d->variant == 1 ? h.hook != 0 : h.hook == 0;
        mif_codec_device_status(1, uint16_t(i + 1), offHook ? "OFF Hook" : "ON Hook", 1);
    }
    if (first) d->first_poll = 2;
    // The state stays at 2 until the assigned handsets have sent what they owe. With none assigned
    // it returns to 0 in the same call, so a new poll request is accepted.
    if (d->first_poll == 2) {
        bool owed = false;
        for (uint8_t i = 0; i < d->handsets; ++i) owed = owed || (d->h[i].assigned && d->h[i].report_due);
        if (!owed) d->first_poll = 0;
    }
}

void codec2_hook_poll_entry(void* d) {
    codec2_hook_poll(static_cast<Codec2Driver*>(d));
}
