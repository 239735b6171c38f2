// The configuration block handed to an active controller before its processor
// starts, and the FPGA information block. The configuration texts are
// outside input: every line is parsed within its own bounds and every byte
// written is checked against the block's limit.
#include "xdi/pcinit.h"

#include "sys/base/dbg.h"
#include "sys/base/ovad.h"
#include "sys/wmp/slots.h"
#include "xdi/firmware.h"
#include "xdi/ovad_client.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// A byte at or beyond the limit is dropped without notice, and the caller's position is not
// touched. Code that appends elements therefore tests the room for the whole element first, so
// that no element is cut in half.
void put(PcInitWriter& w, uint32_t offset, uint8_t value) {
    if (offset < w.limit) w.io->mem.writeByte(w.io, offset, value);
}

// ---- the fixed part ------------------------------------------------------------------------

// A number string at its fixed offset, ended by 0; longer than 31
// characters it would run into the next field and is left out.
void putNumber(PcInitWriter& w, uint32_t offset, const char* label, const char* text) {
    size_t n = strnlen(text, kXdiNumberSize);
    if (n == 0) return;
    // Leaving the string out also keeps its closing 0 from landing in the neighbouring field. The
    // bytes at the offset then stay as they were.
    if (n > kPcInitNumberMax) {
        DBG_E("  %s too long (%d characters), not written", label, int(n));
        return;
    }
    DBG_R("  %s = %.*s", label, int(n), text);
    for (size_t i = 0; i < n; ++i) put(w, offset + uint32_t(i), uint8_t(text[i]));
    put(w, offset + uint32_t(n), 0);
}

// For these two protocol ids on a card with more than two channels, `spid1` is not text but a
// count byte followed by that many data bytes.
bool rbsProtocol(uint32_t id) { return id == 19 || id == 32; }

// Fills the part of the block whose fields sit at constant offsets. It leaves `w.position` alone,
// because the element table starts behind this part, and it may change `a->line.noHscx30` for
// good.
void writeFixedPart(IoAdapter* a, PcInitWriter& w) {
    XdiLineConfig& l = a->line;
    const bool active = a->cardProperties.cardFamily == CARD_FAMILY_ACTIVE;
    const uint32_t cardChannels = a->cardProperties.bChannels;
    const uint32_t dsps = a->hardwareInfo >> 16;
    // The upper half of `hardwareInfo` is compared with the channels in use. With 30 card
    // channels, hardwareInfo 0x00100000 (16) and 16 channels in use, an unset value becomes 1;
    // with all 30 channels in use it stays 0. A configured nonzero value is kept.
    if (l.noHscx30 == 0 && cardChannels > 2 && a->channels <= dsps && a->channels < cardChannels) l.noHscx30 = 1;
    const char* name = a->protocolId < kXdiProtocolRows ? ProtocolIdTable[a->protocolId].name : "?";
    DBG_R("  Protocol = %s (id %d prot %d)", name, int(a->protocolId), int(a->protocolCode & 0x7F));
    // Each value ends up as one byte at its offset, while the log shows it before it is cut. Three
    // of the fields are forced to 0 unless the card belongs to the active family.
    struct Field {
        uint32_t offset;
        const char* label;
        uint32_t value;
    } fields[] = {
        {PCINIT_TEI, "TEI", l.tei},
        {PCINIT_NT2, "NT2", l.nt2},
        {PCINIT_DID_LEN, "DidLen", active ? l.didLen : 0},
        {PCINIT_WATCHDOG, "Watchdog", l.watchdog},
        {PCINIT_PERMANENT, "Permanent", l.permanent},
        {PCINIT_L1_TRISTATE_QSIG, "L1TristateOrQsig", active ? l.l1TristateOrQsig : 0},
        {PCINIT_STABLE_L2, "StableL2", l.stableL2},
        {PCINIT_NO_ORDER_CHECK, "NoOrderCheck", l.noOrderCheck},
        {PCINIT_FORCE_LAW, "ForceLaw", active ? l.forceLaw : 0},
        {PCINIT_LOW_CHANNEL, "LowChannel", l.lowChannel},
        {PCINIT_PROTOCOL, "ProtocolCode", a->protocolCode},
        {PCINIT_CRC4, "CRC4", l.crc4},
        {PCINIT_NO_HSCX30, "NoHscx30", l.noHscx30 & 7},
    };
    for (const Field& f : fields) {
        DBG_R("  %s = %ld", f.label, long(f.value));
        put(w, f.offset, uint8_t(f.value));
    }
    // The number fields are filled for cards with up to two channels. On larger cards the SPID1
    // field is free for the RBS bytes below, so the two uses cannot collide.
    if (cardChannels <= 2) {
        putNumber(w, PCINIT_OAD1, "OAD1", l.oad1);
        putNumber(w, PCINIT_OSA1, "OSA1", l.osa1);
        putNumber(w, PCINIT_SPID1, "SPID1", l.spid1);
        putNumber(w, PCINIT_OAD2, "OAD2", l.oad2);
        putNumber(w, PCINIT_OSA2, "OSA2", l.osa2);
        putNumber(w, PCINIT_SPID2, "SPID2", l.spid2);
    } else if (rbsProtocol(a->protocolId)) {
        auto n = uint8_t(l.spid1[0]);
        // The count comes from the configuration, so it is cut to the last index of `spid1` before
        // it bounds the copy loop.
        if (n >= kXdiNumberSize) n = kXdiNumberSize - 1;
        if (n) {
            DBG_R("  RBS: %d Bytes", int(n));
            // The first byte written is the clamped count, not `spid1[0]`, so count and data
            // agree. A count of 3 writes four bytes: 3, then `spid1[1]` to `spid1[3]`.
            for (uint32_t i = 0; i <= n; ++i) put(w, PCINIT_SPID1 + i, i ? uint8_t(l.spid1[i]) : n);
        }
    }
    DBG_R("  DSPInfo = 0x%lx(0x%lx)", long(a->hardwareInfo & 0xFF), long(a->hardwareInfo));
}

// The elements from the line configuration, in the order the card expects.
struct LineElement {
    // Used as the element's id byte. `length` is the number of value bytes that follow it, low
    // byte first.
    uint8_t id;
    uint8_t length;
    const char* label;
    // A plain function pointer; the lambdas in the table capture nothing and so convert to it.
    uint32_t (*value)(const XdiLineConfig& l);
};
#define LE(id, len, label, expr) {id, len, label, [](const XdiLineConfig& l) -> uint32_t { return uint32_t(expr); }}
// Rows are written from top to bottom, so moving a row changes the block. Values wider than their
// element are masked here, and the test for zero sees the masked value: `modemOptions` 0x10000
// becomes 0 and is left out.
const LineElement kLineElements[] = {
    LE(1, 1, "ModemGuardTone", l.modemGuardTone),
    LE(2, 2, "ModemMinSpeed", l.modemMinSpeed),
    LE(3, 2, "ModemMaxSpeed", l.modemMaxSpeed),
    LE(4, 2, "ModemOptions", l.modemOptions & 0xFFFF),
    LE(7, 4, "ModemOptions2", l.modemOptions2),
    LE(8, 1, "ModemNegotiationMode", l.modemNegotiationMode),
    LE(9, 3, "ModemModulationsMask", l.modemModulationsMask & 0xFFFFFF),
    LE(10, 1, "ModemTransmitLevel", l.modemTransmitLevel),
    LE(25, 1, "Modem Carrier Wait Time", l.modemCarrierWaitTime),
    LE(26, 1, "Modem Carrier Loss Wait Time", l.modemCarrierLossWaitTime),
    LE(5, 4, "FaxOptions", l.faxOptions),
    LE(6, 2, "FaxMaxSpeed", l.faxMaxSpeed),
    LE(28, 1, "Part68LevelLimiter", l.part68LevelLimiter),
    LE(30, 1, "QsigDialect", l.qsigDialect),
    LE(15, 1, "Number Call Appearences", l.numberCallAppearances),
    LE(16, 1, "Begin Conference Feature Activator", l.beginConference),
    LE(17, 1, "Drop Conference Feature Activator", l.dropConference),
    LE(18, 1, "Call Transfer Feature Activator", l.callTransfer),
    LE(22, 1, "Message Waiting", l.messageWaiting),
    LE(32, 1, "Force Voice Mail Alert", l.forceVoiceMailAlert),
    LE(31, 1, "Disable Auto SPID", l.disableAutoSpid),
    LE(19, 1, "GenerateRingtone", l.generateRingtone),
    LE(27, 4, "BChMask", l.bChMask),
    LE(33, 1, "PIAFS Link Turnaround", l.piafsLinkTurnaround),
    LE(35, 2, "QSIG Features", l.qsigFeatures),
    LE(36, 1, "nosig", l.nosig),
    LE(34, 1, "L2 link count", l.l2LinkCount),
    LE(44, 4, "Suppl. Services Features", l.supplServicesFeatures),
    LE(45, 4, "R2Dialect", l.r2Dialect),
    LE(47, 1, "R2CtryLength", l.r2CtryLength),
    LE(46, 4, "R2CasOptions", l.r2CasOptions),
    LE(41, 4, "V.34 Fax Options", l.v34FaxOptions),
    LE(43, 4, "Disabled DSP Mask", l.disabledDspMask),
    LE(39, 2, "AlsertTo", l.alertTo),
    LE(40, 2, "Modem EYE Setup", l.modemEyeSetup),
    LE(42, 1, "CCBS Rel. Timer", l.ccbsRelTimer),
    LE(48, 1, "Disc After Progress", l.discAfterProgress),
};
#undef LE

void writeLineElements(IoAdapter* a, PcInitWriter& w) {
    const XdiLineConfig& l = a->line;
    for (const LineElement& e : kLineElements) {
        uint32_t v = e.value(l);
        // A zero setting produces no element at all. xdiPcInitElement would skip it too; testing
        // here also avoids the log line.
        if (!v) continue;
        // The element carries the raw value and only the log converts it: a setting of 50 is
        // logged as 1000 ms and written as 50.
        if (e.id == 39)
            DBG_R("  %s = %ld ms", e.label, long(v) * 20);
        else
            DBG_R("  %s = %ld", e.label, long(v));
        // The element writers return the new position instead of advancing it, so the result has
        // to be stored or the next element overwrites this one.
        w.position = xdiPcInitElement(w, e.id, v, e.length);
    }
    // The second of the three bytes decides whether the element is written. The list writer keeps
    // zeros, so the first and third byte may be 0 and still hold their places.
    if (l.aniDniLimiter[1]) {
        DBG_R("  AniDniLimiter = %d,%d,%d", l.aniDniLimiter[0], l.aniDniLimiter[1], l.aniDniLimiter[2]);
        w.position = xdiPcInitElementList(w, 54, "bbb", {l.aniDniLimiter[0], l.aniDniLimiter[1], l.aniDniLimiter[2]});
    }
    if (l.liViaHostMemory) {
        DBG_R("  LiViaHostMemory = %ld", long(l.liViaHostMemory));
        w.position = xdiPcInitElement(w, 57, l.liViaHostMemory, 1);
    }
    if (l.txAttenuation) {
        DBG_R("  TxAttenuation = %ld", long(l.txAttenuation));
        w.position = xdiPcInitElement(w, 58, l.txAttenuation, 1);
    }
}

// ---- the elements of every block -----------------------------------------------------------------

void writeXconnect(IoAdapter* a, PcInitWriter& w) {
    auto* map = static_cast<DmaMapEntry*>(a->dmaMap);
    if (!map) return;
    // Selects how many DMA map entries are offered to the card: 32 for cards with more than two
    // channels or hardware family 18, otherwise 2.
    const bool wide = a->cardProperties.bChannels > 2 || a->cardProperties.hardwareFamily == 18;
    const int pages = wide ? 32 : 2;
    for (int i = 0; i < pages; ++i) {
        int entry = wmpDmaMapAllocEntry(map);
        // When the map has no entry left, the loop ends and the card gets the pages announced so
        // far.
        if (entry < 0) break;
        void* va = nullptr;
        uint32_t low = 0, high = 0;
        wmpDmaMapGetEntry(map, entry, &va, &low);
        wmpDmaMapGetEntryHigh(map, entry, &high);
        if (!low && !high) continue;
        DBG_R("  XCONNECT DMA page %d = 0x%08lx:%08lx", entry, long(high), long(low));
        // The element's length byte tells the two forms apart: 8 bytes, low half first, for an
        // address above 4 GB, and 4 bytes for one below.
        if (high)
            w.position = xdiPcInitElementList(w, PCINIT_EL_XCONNECT, "dd", {low, high});
        else
            w.position = xdiPcInitElementList(w, PCINIT_EL_XCONNECT, "d", {low});
    }
}

// Asks a directory entry of type OVAD_KADAPTER for its clock data and passes the answer on as one
// element. If the directory fails, the count is 0 and the block simply has no clock element.
void writeClockData(IoAdapter* a, PcInitWriter& w) {
    constexpr uint32_t kDescriptors = 257;
    // Static storage keeps 257 descriptors of 16 bytes, 4112 bytes in all, off the stack. The
    // array is shared by all calls, so calls must not overlap.
    static OvadDescriptor list[kDescriptors];
    uint32_t n = ovad_get_descriptors(list, sizeof list);
    if (n > kDescriptors) n = kDescriptors;
    for (uint32_t i = 0; i < n; ++i) {
        if (list[i].type != OVAD_KADAPTER || !list[i].request) continue;
        KAdapterRequest r{};
        r.raw[kKAdapterCode] = KADAPTER_CLOCK_DATA;
        list[i].request(reinterpret_cast<ENTITY*>(&r));
        // The request function reports success by changing the code byte. If it does not, the
        // search ends here and no later descriptor is tried.
        if (r.raw[kKAdapterCode] != KADAPTER_SERVED) return;
        uint32_t w0, w1, length;
        uint64_t pointer;
        // The reply fields start at offsets 2, 6, 10 and 14, which are not aligned for their
        // types, so they are copied out instead of being read through a cast.
        std::memcpy(&w0, r.raw + 2, 4);
        std::memcpy(&w1, r.raw + 6, 4);
        std::memcpy(&length, r.raw + 10, 4);
        std::memcpy(&pointer, r.raw + 14, 8);
        // Gives each slot its own multiple of 64, starting above 0: slot 0 gets 64, slot 3 gets
        // 256.
        uint32_t base = (a->slot + 1) * 64;
        DBG_R("  CLOCK DATA = 0x%08lx:0x%08lx %p base:%d length:%d", long(w0), long(w1),
              reinterpret_cast<void*>(uintptr_t(pointer)), int(base), int(length));
        // The data is 4 + 4 + 2 + 2 + 8 = 20 bytes. `base` and `length` go out as 16-bit words, so
        // their upper halves are dropped although the log shows them in full.
        w.position = xdiPcInitElementList(w, PCINIT_EL_CLOCK_DATA, "ddwwp", {w0, w1, base, length, pointer});
        return;
    }
}

// Runs for a saved block as well as for a freshly built one. The first two writes go into the
// fixed part and replace whatever a saved block held there; the rest is appended at the current
// position.
void writeCommonElements(IoAdapter* a, PcInitWriter& w) {
    put(w, PCINIT_DSP_INFO, uint8_t(a->hardwareInfo));
    put(w, PCINIT_CARD_TYPE, uint8_t(a->cardType));
    if (a->dspImageLength) DBG_R("  Dsp image length = %ld", long(a->dspImageLength));
    w.position = xdiPcInitElement(w, PCINIT_EL_DSP_IMAGE_LENGTH, a->dspImageLength, 4);
    if (a->serialNumber) DBG_R("  Serial No = %ld", long(a->serialNumber));
    w.position = xdiPcInitElement(w, PCINIT_EL_SERIAL, a->serialNumber, 4);
    uint8_t infoLength = a->additionalInfo[0];
    // Byte 0 of `additionalInfo` is its own length, so 59 is the most that fits a 60-byte field.
    // Any other length, or too little room, leaves the element out.
    if (infoLength >= 1 && infoLength <= 59 && w.position + 2 + 60 < w.limit) {
        put(w, w.position, PCINIT_EL_ADDITIONAL_INFO);
        put(w, w.position + 1, 60);
        // The full 60 bytes are copied whatever the length says, the length byte included. With id
        // and size byte the element takes 62 bytes.
        for (uint32_t i = 0; i < 60; ++i) put(w, w.position + 2 + i, a->additionalInfo[i]);
        w.position += 62;
    }
    // Controller 0 gets no port element, since a zero value is not written. The same holds for the
    // FPGA features in the next step.
    w.position = xdiPcInitElement(w, PCINIT_EL_PORT, a->controllerIndex, 1);
    w.position = xdiPcInitElement(w, PCINIT_EL_FPGA_FEATURES, a->fpgaFeatures & 0xFF, 1);
    if (a->features & 0x80) w.position = xdiPcInitElement(w, PCINIT_EL_XDI_FEATURES, 1, 1);
    // Slots count from 0, so adding 1 makes the id of slot 0 nonzero; the mask keeps it within 28
    // bits.
    uint32_t cardId = (a->slot + 1) & 0x0FFFFFFF;
    DBG_R("  CardAddress = 0x%08lx, CardID:%08x", long(a->cardAddress), cardId);
    // The list form is needed here because it keeps the zero in the middle. The element is 2 + 12
    // = 14 bytes, the size that xdiWritePcInit reserves behind a saved block.
    w.position = xdiPcInitElementList(w, PCINIT_EL_CARD_ADDRESS, "ddd", {a->cardAddress, 0, cardId});
    if (a->vidiMode) {
        uint32_t g[6];
        xdiVidiRingGeometry(a, g);
        DBG_R("  VIDI active: req %08x ind %08x entry %u req buffer %u ind buffer %u counter %u", g[0], g[1], g[2],
              g[3], g[4], g[5]);
        w.position = xdiPcInitElementList(w, PCINIT_EL_VIDI, "dddddd", {g[0], g[1], g[2], g[3], g[4], g[5]});
    }
    writeXconnect(a, w);
    writeClockData(a, w);
}

// ---- configuration lines ----------------------------------------------------------------------

bool blank(char ch) { return ch == ' ' || ch == '\t'; }

// A number token ("0x" hexadecimal or decimal) of [p, end); false when the
// token is none or does not fit 32 bits. A token whose second character is
// x but whose first is not 0 counts as 0.
bool parseNumber(const char*& p, const char* end, uint32_t* out) {
    // The token runs to the next blank or the end, so the caller must have skipped leading blanks;
    // otherwise the token is empty and the result is false. On failure neither `p` nor `out`
    // changes.
    const char* t = p;
    while (t < end && !blank(*t)) ++t;
    const char* s = p;
    if (t - s < 1) return false;
    uint64_t v = 0;
    if (t - s >= 2 && (s[1] == 'x' || s[1] == 'X')) {
        if (s[0] != '0') {
            p = t;
            *out = 0;
            return true;
        }
        if (t - s == 2) return false;
        for (const char* c = s + 2; c < t; ++c) {
            int d = (*c >= '0' && *c <= '9')   ? *c - '0'
                    : (*c >= 'a' && *c <= 'f') ? *c - 'a' + 10
                    : (*c >= 'A' && *c <= 'F') ? *c - 'A' + 10
                                               : -1;
            if (d < 0) return false;
            v = v * 16 + uint64_t(d);
            // Testing after each digit keeps `v` within 32 bits before the next multiplication, so
            // the 64-bit arithmetic cannot wrap however long the token is.
            if (v > 0xFFFFFFFFu) return false;
        }
    } else {
        for (const char* c = s; c < t; ++c) {
            // One foreign character rejects the whole token: "12a" is not read as 12.
            if (*c < '0' || *c > '9') return false;
            v = v * 10 + uint64_t(*c - '0');
            if (v > 0xFFFFFFFFu) return false;
        }
    }
    p = t;
    *out = uint32_t(v);
    return true;
}

void skipBlanks(const char*& p, const char* end) {
    while (p < end && blank(*p)) ++p;
}

// Numbers separated by blanks, each at most `max`; a larger one or a token
// that is not a number ends the list. At most `room` are kept; `overflow` is
// set when there were more.
uint32_t parseList(const char* p, const char* end, uint32_t max, uint32_t* out, uint32_t room, bool* overflow) {
    uint32_t n = 0;
    *overflow = false;
    for (;;) {
        skipBlanks(p, end);
        uint32_t v;
        // `p` is a local copy, so the caller does not learn where the list stopped. With `max`
        // 255, the text "1 300 2" yields just the 1.
        if (p >= end || !parseNumber(p, end, &v) || v > max) break;
        // Reached only once another valid number has been read, so a list that fills the room
        // exactly does not count as overflow. With room for 2, "1 2 3" keeps 1 and 2 and sets the
        // flag.
        if (n == room) {
            *overflow = true;
            break;
        }
        out[n++] = v;
    }
    return n;
}

// The text of an S line: quoted up to the next quote, else the rest of the
// line up to its first CR; an unquoted text of one character yields nothing.
std::string parseText(const char* p, const char* end) {
    if (p < end && *p == '"') {
        // The search starts behind the opening quote and stops at `end`. Without a closing quote
        // the text runs to the end of the line.
        const char* q = static_cast<const char*>(std::memchr(p + 1, '"', size_t(end - p - 1)));
        return std::string(p + 1, q ? q : end);
    }
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', size_t(end - p)));
    std::string s(p, cr ? cr : end);
    return s.size() == 1 ? std::string() : s;
}

constexpr uint32_t kListRoom = 64; // bytes of a B/Y list, 63 numbers kept

// Overwrites bytes at offset `n` of the fixed part and leaves `w.position` unchanged, so these
// lines add no element. Types B and Y take bytes, W 16-bit words, D 32-bit words and S a text;
// other types are ignored.
void memoryLine(PcInitWriter& w, uint32_t n, char type, const char* p, const char* end) {
    // A memory line may fill the whole fixed part from its offset.
    uint32_t values[kPcInitFixedSize];
    bool overflow;
    switch (type) {
    case 'B': case 'Y': {
        uint32_t count = parseList(p, end, 0xFF, values, kPcInitFixedSize, &overflow);
        // Values that would run past the fixed part are dropped, so a memory line cannot damage
        // the element table behind it.
        for (uint32_t i = 0; i < count && n + i < kPcInitFixedSize; ++i) {
            DBG_R("  Mem[0x%x]=0x%x", n + i, values[i]);
            put(w, n + i, uint8_t(values[i]));
        }
        break;
    }
    case 'W': {
        uint32_t count = parseList(p, end, 0xFFFF, values, kPcInitFixedSize / 2, &overflow);
        // The bound admits whole words only. "M=16 W 0x1234" puts 0x34 at offset 16 and 0x12 at
        // offset 17.
        for (uint32_t i = 0, at = n; i < count && at <= kPcInitFixedSize - 2; ++i, at += 2) {
            DBG_R("  Mem[0x%x]=0x%x", at, values[i]);
            for (uint32_t b = 0; b < 2; ++b) put(w, at + b, uint8_t(values[i] >> (8 * b)));
        }
        break;
    }
    case 'D': {
        uint32_t count = parseList(p, end, 0xFFFFFFFFu, values, kPcInitFixedSize / 4, &overflow);
        // As with words, a value whose four bytes do not all fit in the fixed part is left out
        // completely.
        for (uint32_t i = 0, at = n; i < count && at <= kPcInitFixedSize - 4; ++i, at += 4) {
            DBG_R("  Mem[0x%x]=0x%x", at, values[i]);
            for (uint32_t b = 0; b < 4; ++b) put(w, at + b, uint8_t(values[i] >> (8 * b)));
        }
        break;
    }
    case 'S': {
        std::string s = parseText(p, end);
        // The comparison includes the closing 0: text and terminator must both fit in the fixed
        // part, otherwise nothing is written.
        if (s.empty() || n + s.size() >= kPcInitFixedSize) break;
        DBG_R("  Mem[0x%x]=%s", n, s.c_str());
        for (size_t i = 0; i < s.size(); ++i) put(w, n + uint32_t(i), uint8_t(s[i]));
        put(w, n + uint32_t(s.size()), 0);
        break;
    }
    default: break;
    }
}

// Appends one element with id `n` at the current position and advances `w.position`, unlike
// memoryLine. A value that is malformed, empty or too large for the room adds nothing.
void parameterLine(PcInitWriter& w, uint32_t n, char type, const char* p, const char* end, int lineNumber) {
    uint32_t values[kListRoom];
    bool overflow;
    auto id = uint8_t(n);
    switch (type) {
    case 'B': case 'Y': {
        if (id & 0x80) {
            DBG_E("There is something to do in file %s line %d", __FILE__, lineNumber);
            break;
        }
        // Keeps at most 63 numbers. A longer list is logged, and its first 63 are still written.
        uint32_t count = parseList(p, end, 0xFF, values, kListRoom - 1, &overflow);
        if (overflow) DBG_E("CopyCfgBuffer: Temporay buffersize %d reached", int(kListRoom));
        // The test covers id, length byte and data together, and `>=` leaves at least one byte
        // unused behind the element.
        if (!count || w.position + 2 + count >= w.limit) break;
        uint8_t bytes[kListRoom];
        for (uint32_t i = 0; i < count; ++i) bytes[i] = uint8_t(values[i]);
        DBG_R("  Param[0x%x]=...(%d)", n, int(count));
        DBG_B(bytes, count);
        put(w, w.position, id);
        put(w, w.position + 1, uint8_t(count));
        for (uint32_t i = 0; i < count; ++i) put(w, w.position + 2 + i, bytes[i]);
        w.position += 2 + count;
        break;
    }
    case 'W': case 'D': {
        uint32_t v;
        skipBlanks(p, end);
        // A single number is read and anything after it on the line is ignored.
        if (p >= end || !parseNumber(p, end, &v)) break;
        // A value too wide for W drops the line instead of being cut to 16 bits.
        if (type == 'W' && v > 0xFFFF) break;
        if (v) DBG_R("  Param[0x%x]=0x%x", n, v);
        // A value of 0 adds no element here, whereas a B line holding a single 0 does add one.
        w.position = xdiPcInitElement(w, id, v, type == 'W' ? 2 : 4);
        break;
    }
    case 'S': {
        if (id & 0x80) {
            DBG_E("There is something to do in file %s line %d", __FILE__, lineNumber);
            break;
        }
        std::string s = parseText(p, end);
        // The element's length is one byte, so 255 characters is the most it can describe. No
        // closing 0 is stored; the length byte marks the end.
        if (s.size() > 255) {
            DBG_E("CopyCfgBuffer: too many chars %d", int(s.size()));
            break;
        }
        if (s.empty() || w.position + 2 + s.size() >= w.limit) break;
        DBG_R("  Param[0x%x]=%s", n, s.c_str());
        put(w, w.position, id);
        put(w, w.position + 1, uint8_t(s.size()));
        for (size_t i = 0; i < s.size(); ++i) put(w, w.position + 2 + uint32_t(i), uint8_t(s[i]));
        w.position += 2 + uint32_t(s.size());
        break;
    }
    default: break;
    }
}

char upper(char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; }

} // namespace

// Writes id, length and the value low byte first, and returns the position behind them. An
// unchanged position means that nothing was written. For id 2, value 9600 and length 2 at position
// 100, the bytes are 2, 2, 0x80, 0x25 and the result is 104.
uint32_t xdiPcInitElement(PcInitWriter& w, uint8_t id, uint64_t value, uint32_t length) {
    if (!value) return w.position;
    // An id with bit 7 set is a bare flag: one byte with no length or data. The value merely
    // decides whether it appears.
    if (id & 0x80) {
        if (w.position + 1 >= w.limit) return w.position;
        put(w, w.position, id);
        return w.position + 1;
    }
    if (length > 8 || w.position + 2 + length >= w.limit) return w.position;
    put(w, w.position, id);
    put(w, w.position + 1, uint8_t(length));
    for (uint32_t i = 0; i < length; ++i) put(w, w.position + 2 + i, uint8_t(value >> (8 * i)));
    return w.position + 2 + length;
}

// Packs several values into one element. The format gives the width of each: b 1, w 2, d 4 and p 8
// bytes, low byte first. Unlike xdiPcInitElement it writes zeros, so later values keep their
// offsets.
uint32_t xdiPcInitElementList(PcInitWriter& w, uint8_t id, const char* format, std::initializer_list<uint64_t> values) {
    uint8_t bytes[128];
    uint32_t n = 0;
    const uint64_t* v = values.begin();
    for (const char* f = format; *f; ++f) {
        uint32_t size;
        switch (*f) {
        case 'b': size = 1; break;
        case 'w': size = 2; break;
        case 'd': size = 4; break;
        case 'p': size = 8; break;
        default: DBG_E("unknown element %02x in PCINIT %d", unsigned(uint8_t(*f)), int(id)); return w.position;
        }
        // All data is collected in `bytes` before the block is touched, so a list that is too long
        // or has an unknown format letter leaves no partial element behind.
        if (n + size > 127) {
            DBG_E("PCINIT %d too long", int(id));
            return w.position;
        }
        // A format longer than the value list is padded with zeros; surplus values are ignored.
        uint64_t value = v < values.end() ? *v++ : 0;
        for (uint32_t i = 0; i < size; ++i) bytes[n++] = uint8_t(value >> (8 * i));
    }
    if (w.position + 2 + n >= w.limit) return w.position;
    put(w, w.position, id);
    put(w, w.position + 1, uint8_t(n));
    for (uint32_t i = 0; i < n; ++i) put(w, w.position + 2 + i, bytes[i]);
    return w.position + 2 + n;
}

// Applies the M and P lines of a text and returns the position behind the last element added. "P=5
// D 0x10" appends 5, 4, 0x10, 0, 0, 0; M lines change the fixed part and leave the position as it
// is. A null text or context returns the position unchanged.
uint32_t CopyCfgBuffer(XdiIoContext* io, const char* text, uint32_t position, uint32_t limit) {
    if (!text || !io) return position;
    PcInitWriter w{io, position, limit};
    int lineNumber = 0;
    for (const char* line = text; *line;) {
        const char* end = std::strchr(line, '\n');
        const char* next = end ? end + 1 : line + std::strlen(line);
        // A last line without a newline ends at the terminating 0 of the text.
        if (!end) end = next;
        ++lineNumber;
        while (end > line && end[-1] == '\r') --end;
        const char* p = line;
        // Advancing before the checks lets each `continue` below go on to the next line; otherwise
        // a skipped line would be read forever.
        line = next;
        skipBlanks(p, end);
        if (p >= end) continue;
        char kind = upper(*p);
        if (kind != 'M' && kind != 'P') continue; // management lines go through the management entity
        // The search is confined to this line. Whatever stands between the first letter and the
        // equals sign is ignored.
        const char* eq = static_cast<const char*>(std::memchr(p, '=', size_t(end - p)));
        if (!eq) continue;
        p = eq + 1;
        skipBlanks(p, end);
        uint32_t n;
        // The number must be followed by a blank, because the token runs up to one: "P=5D 1" is
        // rejected. The limit of 255 lets the number serve as an element id or a fixed-part
        // offset.
        if (!parseNumber(p, end, &n) || n > 255) {
            DBG_E("CopyCfgBuffer: line %d has no number from 0 to 255", lineNumber);
            continue;
        }
        skipBlanks(p, end);
        if (p >= end) continue;
        char type = upper(*p++);
        skipBlanks(p, end);
        if (kind == 'M')
            memoryLine(w, n, type, p, end);
        else
            parameterLine(w, n, type, p, end, lineNumber);
    }
    return w.position;
}

// The order matters: fixed part and line elements or the saved block first, then the common
// elements, then the configuration texts, and the end byte last. Each step continues at the
// position the one before left.
void xdiWritePcInit(IoAdapter* a, uint32_t limit) {
    if (!a) return;
    // The block never leaves the mapped interface window.
    if (a->ramLength && a->ramLength < limit) limit = a->ramLength;
    // Elements start directly behind the fixed part, which is written by offset.
    PcInitWriter w{&a->io, kPcInitFixedSize, limit};
    const auto* saved = static_cast<const uint8_t*>(a->savedConfig);
    uint32_t savedLength = a->savedConfigLength;
    // A saved block must leave room for the second element table: the card
    // address element and the end byte behind its last byte.
    constexpr uint32_t kSecondTableMin = 14 + 1;
    // The length is checked against the fixed size first, so the subtraction cannot wrap. With a
    // limit of 1000, a saved block of up to 986 bytes is accepted: 985 + 15 = 1000.
    if (saved && savedLength >= kPcInitFixedSize && savedLength - 1 + kSecondTableMin > limit) {
        DBG_E("xdiWritePcInit - adapter configuration too long (%lu of %lu Bytes), not used", (unsigned long)savedLength,
              (unsigned long)limit);
        saved = nullptr;
    }
    // A saved block shorter than the fixed part is ignored, and the block is built from the line
    // configuration instead.
    if (saved && savedLength >= kPcInitFixedSize) {
        DBG_R("  CfgLib init memory length = %lu", (unsigned long)savedLength);
        for (uint32_t i = 0; i < savedLength; ++i) put(w, i, saved[i]);
        // Stepping back by one makes the next element overwrite the last saved byte, the place of
        // the end byte. Otherwise the card would find the end before the elements added below.
        w.position = savedLength - 1;
    } else {
        writeFixedPart(a, w);
        writeLineElements(a, w);
    }
    writeCommonElements(a, w);
    // `limit - 1` reserves a byte for the end mark. `mgmtConfig` comes second, so where both texts
    // set the same memory offset, its value stays.
    w.position = CopyCfgBuffer(&a->io, a->mgmtConfig2, w.position, limit - 1);
    w.position = CopyCfgBuffer(&a->io, a->mgmtConfig, w.position, limit - 1);
    // An id of 0 closes the element table.
    put(w, w.position, 0);
    DBG_R("Used configuration space %d of %d Bytes!", int(w.position + 1), int(limit));
}

// ---- FPGA information block ---------------------------------------------------------------------

namespace {

// Reads a little-endian word byte by byte, so the block needs no alignment. The caller must make
// sure that all four bytes lie inside it.
uint32_t word(const uint8_t* b, uint32_t offset) {
    return uint32_t(b[offset]) | uint32_t(b[offset + 1]) << 8 | uint32_t(b[offset + 2]) << 16 |
           uint32_t(b[offset + 3]) << 24;
}

// The length counts the 32-bit words behind the first one. The minimum of 8 means 8 * 4 + 4 = 36
// bytes, just enough for the features word at offset 32; the maximum of 31 gives 128 bytes.
bool fpgaValid(const uint8_t* b) {
    uint32_t length = word(b, 0) & 0xFFFF;
    return length >= 8 && length <= 31;
}

void appendName(std::string& s, const char* name) {
    if (!s.empty()) s += ", ";
    s += name;
}

// Translates a row's masked value into the text appended to its log line. The result is empty for
// rows without a translation and for values it does not recognise.
std::string fpgaText(uint32_t offset, uint32_t v) {
    char buf[96];
    switch (offset) {
    case 4: {
        // The lowest set bit decides the kind, and in the next line bit 25 takes precedence over
        // bit 24. The value 0x02040004 gives "PRI TE/NT 4 dsps".
        const char* kind = (v & 1) ? "Analog" : (v & 2) ? "BRI" : (v & 4) ? "PRI" : nullptr;
        const char* mode = (v & (1u << 25)) ? "TE/NT" : (v & (1u << 24)) ? "TE" : nullptr;
        int n = int((v >> 16) & 0xFF);
        if (!kind || !mode || !n) return {};
        std::snprintf(buf, sizeof buf, "  %s %s %d %s", kind, mode, n, n == 1 ? "dsp" : "dsps");
        return buf;
    }
    case 8: {
        const char* host = (v & 1) ? "PCI 32Bit" : (v & 2) ? "PCI 64Bit" : (v & 4) ? "PCI Express" : nullptr;
        if (!host) return {};
        return std::string("  ") + host;
    }
    case 12: {
        static const char* const kFreq[] = {"44.4 MHz", "49.152 MHz", "50 MHz", "66.667 MHz", "133.333 MHz"};
        // If several bits are set, the lowest one names the frequency.
        for (int i = 0; i < 5; ++i)
            if (v & (1u << i)) return std::string("  ") + kFreq[i];
        return {};
    }
    case 24: return (v & 1) ? "  Beta" : "  Release";
    case 28:
        // Each byte is a binary number, with the year split into two: 0x0F031407 holds 15, 3, 20
        // and 7 and prints as 15/3/2007.
        std::snprintf(buf, sizeof buf, "  %d/%d/%02d%02d", int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
                      int(v & 0xFF));
        return buf;
    case 32: {
        std::string s;
        if (v & 0x001) appendName(s, "UUID");
        if (v & 0x002) appendName(s, "BUS activity trace");
        if (v & 0x008) appendName(s, "Watchdog");
        // Bit 0x010 names the MMU; without it, the watchdog bit 0x008 adds the memory-only entry,
        // so 0x008 alone yields two names.
        if (v & 0x010)
            appendName(s, "SPI I/O MMU");
        else if (v & 0x008)
            appendName(s, "memory only SPI I/O MMU");
        if (v & 0x020) appendName(s, "FPGA DMA");
        if (v & 0x040) appendName(s, "New PPI");
        if (v & 0x080) appendName(s, "HW Timer");
        if (v & 0x100) appendName(s, "DMA desc cache");
        if (v & 0x200) appendName(s, "ProgOpMode");
        return s.empty() ? s : "  " + s;
    }
    default: return {};
    }
}

} // namespace

void xdiFpgaInfoShow(const uint8_t* block) {
    if (!block) return;
    uint32_t length = word(block, 0) & 0xFFFF;
    // Logged before the check, so a block with an invalid length still leaves a trace of that
    // length.
    DBG_L("FPGA rom length: %d", int(length));
    if (!fpgaValid(block)) return;
    static const struct {
        uint32_t offset;
        uint32_t mask;
        const char* name;
    } kRows[] = {
        {4, 0xFFFFFFFF, "Telecommunication interface"}, {8, 0xFFFF, "Host interface"},
        {12, 0xFFFF, "Local interface frequency"},      {16, 0xFFFFFFFF, "Major version"},
        {20, 0xFFFFFFFF, "Minor version"},              {24, 0x1, "Release flag"},
        {28, 0xFFFFFFFF, "Date D/M/Y"},                 {32, 0xFFFFFFFF, "Supported FPGA features"},
    };
    for (const auto& r : kRows) {
        // The rows are sorted by offset, so the first one outside the block ends the table.
        if (r.offset >= length * 4 + 4) break;
        // The mask limits a row to its meaningful bits, both for the hexadecimal output and for
        // the text.
        uint32_t v = word(block, r.offset) & r.mask;
        DBG_L(" %-30s: %08x%s", r.name, v, fpgaText(r.offset, v).c_str());
    }
}

// A result of 0 can mean no block, an invalid length or a block without features; callers cannot
// tell these apart.
uint32_t xdiFpgaFeatures(const uint8_t* block) {
    return block && fpgaValid(block) ? word(block, 32) : 0;
}
