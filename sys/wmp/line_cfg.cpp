// Line configuration readers: the ISDN line (switch type, protocol and its
// defaults, numbers and SPIDs, layer-1 and layer-2 options), the analog line,
// robbed-bit and R2 signalling, QSIG, US EKTS, the BRI revision-1 code
// variant, the multiplexer binding, and the writer of a line's card name.
#include "sys/wmp/cfg_readers.h"

#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/cardtype.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Columns: switch type bit, protocol code, number kind (0 reads SPIDs, 1 reads plain numbers) and
// the mask of extended bits that may refine the row. VeGetLineCfg matches the bit by equality, so
// a value with two bits set finds no row. A zero mask means the extended switch type is not even
// read.
const SwitchTypeRow kSwitchTypes[16] = {
    {0x1, 9, 0, 0},           {0x2, 6, 0, 0xA3709F},  {0x4, 5, 0, 0xA37080},  {0x8, 5, 0, 0xA37080},
    {0x10, 7, 0, 0},          {0x20, 1, 1, 0},        {0x40, 3, 1, 0},        {0x80, 0, 1, 0x7508F60},
    {0x100, 12, 1, 0},        {0x200, 2, 1, 0},       {0x400, 0, 1, 0},       {0x800, 5, 0, 0xA37080},
    {0x1000, 8, 1, 0},        {0x2000, 10, 1, 0},     {0x4000, 11, 1, 0},     {0x80000000, 19, 0, 0},
};

// Same columns, but the last one is not used here: the mask that decides is the one in the
// kSwitchTypes row. Protocol 7 appears here with kind 1 and above with kind 0, so a protocol code
// alone does not settle the number kind.
const SwitchTypeRow kExtendedSwitchTypes[24] = {
    {0x1, 13, 0, 0},       {0x2, 14, 0, 0},       {0x4, 15, 0, 0},       {0x8, 16, 0, 0},
    {0x10, 17, 0, 0},      {0x20, 0, 1, 0},       {0x80, 19, 0, 0},      {0x100, 7, 1, 0},
    {0x200, 18, 1, 0},     {0x400, 20, 1, 0},     {0x800, 21, 1, 0},     {0x1000, 22, 0, 0},
    {0x2000, 23, 0, 0},    {0x4000, 24, 0, 0},    {0x8000, 25, 1, 0},    {0x10000, 26, 0, 0},
    {0x20000, 27, 0, 0},   {0x100000, 28, 1, 0},  {0x200000, 29, 0, 0},  {0x400000, 30, 1, 0},
    {0x800000, 31, 0, 0},  {0x40, 32, 1, 0},      {0x1000000, 33, 1, 0}, {0x2000000, 35, 1, 0},
};

namespace {

// Valid codes are 0 to 38. A new protocol needs this bound raised, an entry in primaryChannels and
// in the basic-rate lists of lineProtocolDefaults, and a number kind that lineNumberKind can find.
constexpr uint32_t kProtocolCodes = 39;

bool inList(uint32_t p, std::initializer_list<uint32_t> list) {
    for (uint32_t v : list)
        if (v == p) return true;
    return false;
}

// B channels of a primary-rate line by protocol; 0 for none.
uint8_t primaryChannels(uint32_t p) {
    if (inList(p, {0, 1, 2, 3, 4, 8, 10, 11, 12, 20, 21, 25, 32, 33, 35, 36, 37})) return 30;
    if (inList(p, {5, 6, 7, 9, 13, 14, 15, 16, 17, 18, 22, 23, 24, 26, 27})) return 23;
    if (inList(p, {19, 29, 31})) return 24;
    if (inList(p, {28, 30, 38})) return 31;
    if (p == 34) return 1;
    return 0;
}

// Only for trace texts, where a null pointer must not reach %s. The cfgreg calls get the line key
// as the caller passed it.
const char* keyName(const char* k) {
    return k ? k : "";
}

// The line's key and its "VendorSpecific" below the adapter's configuration
// handle; both are closed with the line's key when the record goes.
struct LineVendor {
    NDIS_HANDLE line = nullptr;
    NDIS_HANDLE vs = nullptr;
    LineVendor() = default;
    // The source gives up both handles, so its destructor does not close a key that the new object
    // now owns.
    LineVendor(LineVendor&& o) noexcept : line(o.line), vs(o.vs) { o.line = o.vs = nullptr; }
    // A copy would leave two owners of one key and close it twice.
    LineVendor(const LineVendor&) = delete;
    LineVendor& operator=(const LineVendor&) = delete;
    // Handles copied out of the object, such as the vs locals of the readers below, are valid only
    // while the object lives.
    ~LineVendor() { cfgreg::close(line); }
};

// Callers test vs alone, so their failure trace does not tell whether the line key or its
// VendorSpecific key could not be opened.
LineVendor openLineVendor(NDIS_HANDLE config, const char* lineKey) {
    LineVendor k;
    k.line = cfgreg::open(config, lineKey);
    k.vs = cfgreg::open(k.line, "VendorSpecific");
    return k;
}

// A number of a one-byte field. A value that does not fit into the byte is
// refused with a trace and the field keeps what it held; cut to its low byte
// it would turn a switch that is set into one that is off (0x100 into 0).
bool readByte(NDIS_HANDLE key, const char* name, uint8_t* dest) {
    uint32_t v;
    // v has no initial value and is used only after a successful read; a missing value leaves the
    // field with its default.
    if (!cfgreg::readDword(key, name, &v)) return false;
    if (v > 0xFF) {
        DBG_E("Telbrix - registry value '%s' = 0x%x out of range, ignored", name, v);
        return false;
    }
    *dest = uint8_t(v);
    return true;
}

// Writes the finished record to the trace and changes nothing. Several fields appear only when
// they are non-zero, so a missing trace line means zero and not a failed read.
void traceLine(const char* name, const char* lineKey, const LineCfg& c) {
    DBG_V("LineCfg(%s\\%s):", name, keyName(lineKey));
    DBG_V("  Primary   = %2d, BChnCnt   = %2d", c.primary, c.bChannelCount);
    DBG_V("  Protocol  = %2d, StableL2  = %2d, Tei       = %2d", c.protocol, c.stableL2, c.tei);
    DBG_V("  PermLine  = %2d, NT2       = %2d", c.permanent, c.nt2);
    DBG_V("  Number of phone extension = %2d", c.numberLength);
    DBG_V("  WatchDog  = %2d, Crc4      = %2d, SpidCnt   = %2d", c.watchdog, c.crc4, int(c.spidCount));
    for (uint32_t s = 0; s < c.spidCount && s < kLineMaxSpids; ++s) {
        // A SPID without numbers has the end marker as its first entry; the range test below keeps
        // that marker from being used as an index into numbers.
        uint32_t first = c.numbersPerSpid[s][0];
        DBG_V("    Spid=%s, Oad=%s", c.spids[s], first < kLineMaxNumbers ? c.numbers[first] : "");
    }
    if (c.cardName[0]) DBG_V("  CardName  = %s", c.cardName);
    if (c.role) DBG_V("  NT mode = %d was explicit setted", c.role);
    if (c.layer1Tristate) DBG_V("  Enable layer 1 tristate = %d", c.layer1Tristate);
    DBG_V("  ForceLaw  = %2d", c.forceLaw);
    if (c.part68LevelLimiter == 1) DBG_V("  Part68LevelLimiter = on");
    if (c.part68LevelLimiter == 2) DBG_V("  Part68LevelLimiter = off");
    if (c.bChMask) DBG_V("  BChMask  = 0x%x", c.bChMask);
    if (c.generateRingtone) DBG_V("  GenerateRingtone  = %2d", c.generateRingtone);
    if (c.disableSecondCodec) DBG_V("  DisableSecondCodec  = %2d", int(c.disableSecondCodec));
    if (c.dChannelTransparent) DBG_V("  D-channel is transparent");
    if (c.l2Count) {
        DBG_V("  L2Count  = %2d", int(c.l2Count));
        for (uint32_t i = 0; i < c.numberCount && i < kLineMaxNumbers; ++i) DBG_V("    Oad%d=%s", int(i), c.numbers[i]);
    }
    DBG_V("  CardTraceMask  = 0x%x", c.cardTraceMask);
    DBG_V("  AlertTimeout  = %ld ms", long(c.alertTimeout));
    DBG_V("  Logging  = 0x%x", c.logging);
}

// Brings the SPID and number tables to the empty state that SoParseNumbers builds on.
void clearNumbers(LineCfg* cfg) {
    cfg->spidCount = 0;
    cfg->numberCount = 0;
    std::memset(cfg->spids, 0, sizeof cfg->spids);
    std::memset(cfg->numbers, 0, sizeof cfg->numbers);
    // The lists hold indexes into numbers, and 0 is the valid index of the first number, so they
    // are filled with the end marker and not with zero.
    for (auto& list : cfg->numbersPerSpid)
        for (auto& v : list) v = kNumberListEnd;
}

} // namespace

// Fills out in the order B channels, permanent, stable layer 2, TEI, NT2, which SoGetLineCfgVendor
// copies by position. Protocol 7 gives 23, 0, 2, 0, 0 on a primary line and 2, 0, 0, 255, 0 on a
// basic one. A code of 39 or more returns false and leaves out untouched.
bool lineProtocolDefaults(uint32_t p, bool primary, uint8_t out[5]) {
    if (p >= kProtocolCodes) return false;
    if (primary) {
        out[0] = primaryChannels(p);
        out[1] = 0;
        out[2] = 2;
        // Protocol 34 is the one primary case that gets TEI 255; the others start with the fixed
        // TEI 0.
        out[3] = p == 34 ? 255 : 0;
        out[4] = 0;
        return out[0] != 0;
    }
    // Returns true so that each list below can fill the array and leave the function in one
    // statement.
    auto set = [&](uint8_t b, uint8_t perm, uint8_t l2, uint8_t tei, uint8_t nt2) {
        out[0] = b;
        out[1] = perm;
        out[2] = l2;
        out[3] = tei;
        out[4] = nt2;
        return true;
    };
    if (inList(p, {0, 1, 2, 3, 4, 7, 8, 10, 11, 12, 18, 20, 21, 25, 33, 35, 36, 37})) return set(2, 0, 0, 255, 0);
    if (inList(p, {5, 6, 9, 22, 23})) return set(2, 0, 2, 255, 0);
    if (p == 19) return set(0, 0, 0, 255, 0);
    if (p == 34) return set(1, 0, 0, 255, 0);
    // These codes are known but have no B channels by default on a basic-rate line; the count
    // stays 0 unless the line's BChnCnt value sets it.
    if (inList(p, {13, 14, 15, 16, 17, 24, 26, 27, 28, 29, 30, 31, 32, 38})) return set(0, 0, 0, 0, 0);
    return false;
}

// Looks a kind up from the protocol alone, first table first, so protocol 7 always yields 0 here.
// VeGetLineCfg therefore prefers the kind of the row it selected and calls this only when that row
// does not apply. Codes in neither table, such as 4 or 34, yield -1, and VeGetLineCfg then refuses
// the line.
int lineNumberKind(uint32_t protocol) {
    for (const auto& r : kSwitchTypes)
        if (r.protocol == protocol) return r.numberKind;
    for (const auto& r : kExtendedSwitchTypes)
        if (r.protocol == protocol) return r.numberKind;
    if (protocol == 36) return 1;
    return -1;
}

// Works in layers: card type, protocol, protocol defaults, then the single values. The order
// matters, because the defaults depend on the first two and would overwrite single values read
// before them. cfg->protocol must already hold the protocol chosen by the caller. Missing values
// are not an error, so the result is true in every case.
bool SoGetLineCfgVendor(NDIS_HANDLE vs, uint32_t cardType, LineCfg* cfg) {
    const CardProperties* row = cardPropertiesOf(cardType);
    // More than two B channels on the card means primary rate. An unknown card type counts as
    // basic rate here, while VeGetLineCfg has already refused it.
    cfg->primary = (row && row->bChannels > 2) ? 1 : 0;
    uint32_t v;
    // The line's own value replaces the protocol derived from the switch type. A value of 39 or
    // more is ignored and the earlier protocol stays.
    if (cfgreg::readDword(vs, "Protocol", &v) && v < kProtocolCodes) cfg->protocol = uint8_t(v);
    uint8_t d[5];
    if (lineProtocolDefaults(cfg->protocol, cfg->primary, d)) {
        cfg->bChannelCount = d[0];
        cfg->permanent = d[1];
        cfg->stableL2 = d[2];
        cfg->tei = d[3];
        cfg->nt2 = d[4];
    }
    // Overrides the default just copied. A value above 30 is ignored and not clamped: with
    // protocol 28 on a primary card, a BChnCnt of 31 or 40 both leave the default of 31.
    if (cfgreg::readDword(vs, "BChnCnt", &v) && v <= 30) cfg->bChannelCount = uint8_t(v);
    readByte(vs, "Permanent", &cfg->permanent);
    readByte(vs, "StableL2", &cfg->stableL2);
    // Values 0 to 63 are kept as they are and anything larger becomes 255, the same value the
    // defaults use: 5 stays 5, 64 and 0x100 become 255. For this reason it does not go through
    // readByte, which would refuse 0x100.
    if (cfgreg::readDword(vs, "Tei", &v)) cfg->tei = v > 63 ? 255 : uint8_t(v);
    readByte(vs, "NT2", &cfg->nt2);
    readByte(vs, "NumberLen", &cfg->numberLength);
    readByte(vs, "WatchDog", &cfg->watchdog);
    readByte(vs, "Crc4", &cfg->crc4);
    // A missing card name is traced but does not fail the line.
    if (!cfgreg::readText(vs, "CardName", cfg->cardName, sizeof cfg->cardName))
        DBG_E("SoGetLineCfgVendor: CardName not found");
    readByte(vs, "Role", &cfg->role);
    readByte(vs, "EnableLayer1Tristate", &cfg->layer1Tristate);
    readByte(vs, "ForceLaw", &cfg->forceLaw);
    readByte(vs, "NoHscx30", &cfg->noHscx30);
    // As with BChnCnt, a value above 30 leaves the field as it was.
    if (cfgreg::readDword(vs, "LowChannel", &v) && v <= 30) cfg->lowChannel = uint8_t(v);
    readByte(vs, "Part68LevelLimiter", &cfg->part68LevelLimiter);
    cfgreg::readDword(vs, "BChMask", &cfg->bChMask);
    readByte(vs, "GenerateRingtone", &cfg->generateRingtone);
    readByte(vs, "DisableSignalling", &cfg->dChannelTransparent);
    cfgreg::readDword(vs, "L2Count", &cfg->l2Count);
    cfgreg::readDword(vs, "CardTraceMask", &cfg->cardTraceMask);
    cfgreg::readDword(vs, "AlertTimeout", &cfg->alertTimeout);
    cfgreg::readDword(vs, "Logging", &cfg->logging);
    cfgreg::readDword(vs, "DisableSecondCodec", &cfg->disableSecondCodec);
    return true;
}

// Builds one line's record in five steps: switch type, card type, vendor values, number kind,
// numbers. It writes into cfg as it goes, so after a false result the record may be partly filled
// and must not be used. Fields for which no value is found are not all reset here, so the caller
// has to pass an initialised record.
bool VeGetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, LineCfg* cfg) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetLineCfg - registry handle is missing");
        return false;
    }
    if (!cfg) return false;
    const char* who = name ? name : "";
    // Protocol 0 is the default that remains when the adapter has no IsdnSwitchType value.
    cfg->protocol = 0;

    // 1. The switch type of the adapter, refined by the extended switch type.
    uint32_t switchType = 0;
    // The number kind of the row that chose the protocol: protocol 7 is in
    // both tables with different kinds, and the row that selected it knows.
    int chosenKind = -1;
    // A missing value is accepted and keeps the default, whereas a value that matches no row fails
    // the whole line.
    if (!cfgreg::readDword(config, "IsdnSwitchType", &switchType)) {
        DBG_L("VeGetLineCfg - no protocol found; use default ETSI");
    } else {
        const SwitchTypeRow* row = nullptr;
        for (const auto& r : kSwitchTypes)
            if (r.bit == switchType) row = &r;
        if (!row) {
            DBG_F("VeGetLineCfg - unknown switchtype 0x%08x", switchType);
            return false;
        }
        cfg->protocol = row->protocol;
        chosenKind = row->numberKind;
        uint32_t ext = 0;
        // Switch type 0x80 with extended type 0x100 passes the mask 0x7508F60 and turns protocol 0
        // into protocol 7 with kind 1. Extended type 0x80 is not in that mask, so it is traced and
        // protocol 0 stays. An extended value of 0 counts as not set.
        if (row->extendedAllowed && cfgreg::readDword(config, "ExtendedSwitchType", &ext) && ext) {
            const SwitchTypeRow* x = nullptr;
            for (const auto& r : kExtendedSwitchTypes)
                if (r.bit == ext && (r.bit & row->extendedAllowed)) {
                    x = &r;
                    break;
                }
            if (x) {
                cfg->protocol = x->protocol;
                chosenKind = x->numberKind;
            } else
                DBG_E("VeGetLineCfg - unknown switchtype 0x%08x", ext);
        }
    }

    // 2. The card type; it says whether the line is basic or primary rate.
    NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
    if (!vs) {
        DBG_F("VeGetLineCfg - open key %s failed", "VendorSpecific");
        return false;
    }
    uint32_t cardType = 0;
    bool haveType = cfgreg::readDword(vs, "CardTypeNum", &cardType);
    // Closed before the result is tested, so both the failure path and the normal path leave no
    // open key.
    cfgreg::close(vs);
    if (!haveType) {
        DBG_F("VeGetLineCfg - read of (DWORD) '%s' failed", "CardTypeNum");
        return false;
    }
    const CardProperties* card = cardPropertiesOf(cardType);
    if (!card) {
        DBG_F("VeGetLineCfg - unknown card type %d", int(cardType));
        return false;
    }

    // Remembered because the vendor values may replace the protocol; step 4 compares the two to
    // see whether the table row still applies.
    const uint8_t chosenProtocol = cfg->protocol;

    // 3. The line's vendor values.
    {
        // The enclosing block ends the lifetime of k, which closes the line key before step 5
        // opens it again for the numbers.
        LineVendor k = openLineVendor(config, lineKey);
        if (!k.vs) {
            DBG_F("VeGetLineCfg - open key '%s\\%s' failed", keyName(lineKey), "VendorSpecific");
            return false;
        }
        SoGetLineCfgVendor(k.vs, cardType, cfg);
    }

    // 4. Numbers or SPIDs, by the protocol's number kind.
    int kind = (chosenKind >= 0 && cfg->protocol == chosenProtocol) ? chosenKind : lineNumberKind(cfg->protocol);
    if (kind < 0) {
        DBG_F("VeGetLineCfg - unknown protocol %d", cfg->protocol);
        return false;
    }

    // 5. Basic-rate lines only.
    if (!cfg->primary) {
        // Kind 1 with an L2Count reads one number from each numbered subkey of the line. Kind 1
        // without it takes the other branch, which checks IsdnNumBChannels but reads no numbers.
        if (kind == 1 && cfg->l2Count) {
            uint32_t count = cfg->l2Count;
            // Only the local count is limited to the table size; cfg->l2Count keeps the configured
            // value, so the two may differ afterwards.
            if (count > kLineMaxNumbers) {
                DBG_E("VeGetLineCfg ==> Decrease number of valid MSN %d==>%d", int(count), int(kLineMaxNumbers));
                count = kLineMaxNumbers;
            }
            NDIS_HANDLE line = cfgreg::open(config, lineKey);
            cfg->numberCount = 0;
            for (uint32_t i = 0; i < count; ++i) {
                char sub[16];
                SoUintToStr(i, sub);
                NDIS_HANDLE k = cfgreg::open(line, sub);
                // Cleared first, so that a missing subkey or an unusable number leaves an empty
                // entry and not an old one.
                std::memset(cfg->numbers[i], 0, sizeof cfg->numbers[i]);
                if (!k) {
                    DBG_E("VeGetLineCfg - open key '%s\\%s' failed", keyName(lineKey), sub);
                } else {
                    char number[64] = {};
                    // A number of more than 31 characters is dropped and its entry stays empty,
                    // unlike in SoParseNumbers, which cuts it to 31.
                    if (cfgreg::readText(k, "IsdnPhoneNumber", number, sizeof number) && std::strlen(number) <= 31)
                        std::memcpy(cfg->numbers[i], number, std::strlen(number) + 1);
                    cfgreg::close(k);
                }
                // Empty entries are counted too, so that numbers[i] always belongs to subkey i.
                cfg->numberCount = i + 1;
            }
            cfgreg::close(line);
        } else {
            NDIS_HANDLE line = cfgreg::open(config, lineKey);
            if (!line) {
                DBG_F("VeGetLineCfg - open key '%s' failed", keyName(lineKey));
                return false;
            }
            uint32_t n = 0;
            if (!cfgreg::readDword(line, "IsdnNumBChannels", &n)) {
                DBG_F("VeGetLineCfg ==> missing reg value: %s", "IsdnNumBChannels");
                cfgreg::close(line);
                return false;
            }
            // Checked before any subkey is opened; it also bounds the loop below to four subkeys.
            if (n > 4) {
                DBG_F("VeGetLineCfg ==> invalid reg value %s=%d", "IsdnNumBChannels", int(n));
                cfgreg::close(line);
                return false;
            }
            // Joins the subkeys into one text and lets SoParseNumbers split it, which also merges
            // duplicates. SPIDs 100 and 101 with numbers 555 and 556 give "100(555),101(556)".
            if (kind == 0) {
                char text[512] = {};
                size_t used = 0;
                bool keep = true;
                for (uint32_t i = 0; i < n; ++i) {
                    char sub[16];
                    SoUintToStr(i, sub);
                    NDIS_HANDLE k = cfgreg::open(line, sub);
                    if (!k) {
                        DBG_F("VeGetLineCfg - open key '%s\\%s' failed", keyName(lineKey), sub);
                        cfgreg::close(line);
                        return false;
                    }
                    char spid[256] = {}, number[256] = {};
                    bool haveSpid = cfgreg::readText(k, "IsdnSpid", spid, sizeof spid);
                    cfgreg::readText(k, "IsdnPhoneNumber", number, sizeof number);
                    cfgreg::close(k);
                    // One subkey without a SPID discards the SPIDs of the whole line, yet the line
                    // itself still succeeds. The loop goes on because a later subkey that cannot
                    // be opened must still fail the line.
                    if (!haveSpid) {
                        keep = false;
                        continue;
                    }
                    char part[520];
                    // The comma is written only when text already holds a part. Two strings of 255
                    // characters with the three separators make 513 characters, which fit into
                    // part.
                    int len = std::snprintf(part, sizeof part, "%s%s(%s)", used ? "," : "", spid, number);
                    // Leaves room for the terminating NUL in text: with 300 characters used, a
                    // part of 211 still fits and one of 212 does not. A part that does not fit
                    // discards the whole list.
                    if (len < 0 || used + size_t(len) >= sizeof text) {
                        keep = false;
                        continue;
                    }
                    std::memcpy(text + used, part, size_t(len) + 1);
                    used += size_t(len);
                }
                // With no subkeys at all, used is 0 and the tables are emptied as well.
                if (keep && used)
                    SoParseNumbers(text, cfg);
                else
                    clearNumbers(cfg);
            }
            cfgreg::close(line);
        }
    }
    traceLine(who, lineKey, *cfg);
    return true;
}

// Parses entries of the form SPID(number,number) separated by commas or blanks. Each distinct SPID
// and number is stored once, and numbersPerSpid links them by index: "100(555,556),101(555)" gives
// two SPIDs, two numbers and the lists 0, 1 and 0. A null text is valid and means no numbers.
// False means that a table was full; what was parsed until then stays in cfg.
bool SoParseNumbers(const char* text, LineCfg* cfg) {
    if (!cfg) return false;
    clearNumbers(cfg);
    if (!text) return true;
    DBG_R("SoParseNumbers: %s", text);
    const char* p = text;
    while (*p) {
        if (*p == ',' || *p == ' ') {
            ++p;
            continue;
        }
        // The SPID up to its parenthesis or the next comma.
        const char* start = p;
        while (*p && *p != '(' && *p != ',') ++p;
        size_t len = size_t(p - start);
        int spid = -1;
        if (len) {
            char s[32] = {};
            // The cut to 31 characters comes before the search for duplicates, so two SPIDs that
            // differ only after that point become one entry. The zeroed 32-byte buffer keeps the
            // text terminated.
            if (len > 31) {
                DBG_E("ParseNumbers: SPID %.31s... truncated", start);
                len = 31;
            }
            std::memcpy(s, start, len);
            for (uint32_t i = 0; i < cfg->spidCount; ++i)
                if (std::strcmp(cfg->spids[i], s) == 0) spid = int(i);
            // A SPID that appears again reuses its entry, and its further numbers are added to the
            // same list.
            if (spid < 0) {
                if (cfg->spidCount >= kLineMaxSpids) return false;
                spid = int(cfg->spidCount++);
                std::memcpy(cfg->spids[spid], s, sizeof s);
            }
        }
        // A SPID without a parenthesis is stored with an empty number list.
        if (*p != '(') continue;
        ++p;
        // The numbers inside the parenthesis; an empty SPID skips them.
        while (*p && *p != ')') {
            if (*p == ',' || *p == ' ') {
                ++p;
                continue;
            }
            const char* ns = p;
            while (*p && *p != ',' && *p != ')') ++p;
            size_t nlen = size_t(p - ns);
            // The number has already been stepped over, so skipping it here cannot stall the loop.
            // "(555)" therefore stores nothing.
            if (spid < 0 || !nlen) continue;
            char num[32] = {};
            if (nlen > 31) {
                DBG_E("ParseNumbers: OAD %.31s... truncated", ns);
                nlen = 31;
            }
            std::memcpy(num, ns, nlen);
            int index = -1;
            // Numbers are shared between SPIDs: a number known from an earlier SPID yields its
            // existing index and takes no new entry.
            for (uint32_t i = 0; i < cfg->numberCount; ++i)
                if (std::strcmp(cfg->numbers[i], num) == 0) index = int(i);
            if (index < 0) {
                if (cfg->numberCount >= kLineMaxNumbers) return false;
                index = int(cfg->numberCount++);
                std::memcpy(cfg->numbers[index], num, sizeof num);
            }
            // The search below stops at the end marker, at the same index or at the limit, so a
            // number repeated under one SPID is listed once.
            uint32_t* list = cfg->numbersPerSpid[spid];
            uint32_t k = 0;
            while (k < kLineMaxNumbers && list[k] != kNumberListEnd && list[k] != uint32_t(index)) ++k;
            if (k < kLineMaxNumbers && list[k] == uint32_t(index)) continue;
            if (k >= kLineMaxNumbers) return false;
            list[k] = uint32_t(index);
            // k is at most kLineMaxNumbers - 1 here, so the marker can land on index
            // kLineMaxNumbers; each list needs one entry more than the number table.
            list[k + 1] = kNumberListEnd;
        }
        if (*p == ')') ++p;
    }
    return true;
}

// Reads the few values an analog line has. The values after the key checks are optional and do not
// change the result.
bool VeGetAnalogLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, AnalogLineCfg* cfg) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetAnalogLineCfg - registry handle is missing");
        return false;
    }
    NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
    if (!vs) {
        DBG_F("VeGetAnalogLineCfg - open key %s failed", "VendorSpecific");
        return false;
    }
    uint32_t cardType = 0;
    // The card type must be present for the line to be accepted, but its value is not used
    // further.
    bool haveType = cfgreg::readDword(vs, "CardTypeNum", &cardType);
    cfgreg::close(vs);
    if (!haveType) {
        DBG_F("VeGetAnalogLineCfg - read of (DWORD) '%s' failed", "CardTypeNum");
        return false;
    }
    LineVendor k = openLineVendor(config, lineKey);
    NDIS_HANDLE lineVs = k.vs;
    // A null cfg is caught only here and is traced with the same text as a key that cannot be
    // opened.
    if (!lineVs || !cfg) {
        DBG_F("VeGetAnalogLineCfg - open key '%s\\%s' failed", keyName(lineKey), "VendorSpecific");
        return false;
    }
    readByte(lineVs, "NumberLen", &cfg->numberLength);
    readByte(lineVs, "WatchDog", &cfg->watchdog);
    if (!cfgreg::readText(lineVs, "CardName", cfg->cardName, 32)) DBG_E("VeGetAnalogLineCfg: CardName not found");
    cfgreg::readDword(lineVs, "CardTraceMask", &cfg->cardTraceMask);
    cfgreg::readDword(lineVs, "Logging", &cfg->logging);
    DBG_V("AnalogLineCfg(%s\\%s):", name ? name : "", keyName(lineKey));
    DBG_V("  Number of phone extension = %2d", cfg->numberLength);
    DBG_V("  WatchDog  = %2d", cfg->watchdog);
    if (cfg->cardName[0]) DBG_V("  CardName  = %s", cfg->cardName);
    DBG_V("  CardTraceMask  = 0x%x", cfg->cardTraceMask);
    if (cfg->logging) DBG_V("  Logging  = 0x%x", cfg->logging);
    return true;
}

namespace {

// Opens the line's vendor key for the small readers, with their own failure
// texts; a key that cannot be opened is a warning.
LineVendor smallReaderKey(uint32_t adapterIndex, const char* lineKey, const char* who) {
    // On a missing adapter handle the result holds two null handles, so callers need just one test
    // of vs for both kinds of failure.
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("%s - registry handle is missing", who);
        return LineVendor{};
    }
    LineVendor k = openLineVendor(config, lineKey);
    if (!k.vs) DBG_E("%s:  - open key '%s\\%s' failed", who, keyName(lineKey), "VendorSpecific");
    return k;
}

} // namespace

// Fills the robbed-bit and the R2 values from the same vendor key. True says that the key was
// opened, not that any value was found, so defaults have to be in the record beforehand.
bool VeGetRbsLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, RbsLineCfg* c) {
    if (!c) return false;
    LineVendor k = smallReaderKey(adapterIndex, lineKey, "VeGetRbsLineCfg");
    NDIS_HANDLE vs = k.vs;
    if (!vs) return false;
    cfgreg::readDword(vs, "RBSDebug", &c->debug);
    cfgreg::readDword(vs, "RBSAnswerDelay", &c->answerDelay);
    cfgreg::readDword(vs, "RBSBearerCapability", &c->bearerCaps);
    cfgreg::readDword(vs, "RBSrxDigitTimeout", &c->rxDigitTimeout);
    readByte(vs, "RBSDID", &c->did);
    readByte(vs, "RBSGlaResPa", &c->glareResolution);
    readByte(vs, "RBSStart", &c->startType);
    readByte(vs, "RBSDial", &c->dial);
    readByte(vs, "RBSSignalMode", &c->signalMode);
    readByte(vs, "RBSNoAnswerSupervision", &c->noAnswerSupervision);
    cfgreg::readDword(vs, "R2Dialect", &c->r2Dialect);
    cfgreg::readDword(vs, "R2CasOptions", &c->r2CasOptions);
    readByte(vs, "R2CTryLength", &c->r2CountryLength);
    const char* n = name ? name : "";
    DBG_V("RbsLineCfg(%s\\%s):", n, keyName(lineKey));
    DBG_V("  StartType           = %2d", c->startType);
    DBG_V("  Dial                = %2d", c->dial);
    DBG_V("  BearerCaps          = 0x%x", c->bearerCaps);
    DBG_V("  AnswerDelay         = %2d", int(c->answerDelay));
    DBG_V("  DID                 = %2d", c->did);
    DBG_V("  rxDigitTimeout      = %2d", int(c->rxDigitTimeout));
    DBG_V("  GlareResolve        = %2d", c->glareResolution);
    DBG_V("  SignalMode          = %2d", c->signalMode);
    DBG_V("  NoAnswerSupervision = %2d", c->noAnswerSupervision);
    if (c->debug) DBG_V("  Debug               = 0x%x", c->debug);
    DBG_V("R2LineCfg(%s\\%s):", n, keyName(lineKey));
    DBG_V("  R2Dialect           = %2d", int(c->r2Dialect));
    DBG_V("  R2CasOptions        = 0x%x", c->r2CasOptions);
    DBG_V("  R2CtryLength        = %2d", c->r2CountryLength);
    return true;
}

// Follows the pattern of VeGetRbsLineCfg: k has to stay in scope until the last read, because vs
// is closed through it.
bool VeQsigGetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, QsigLineCfg* c) {
    if (!c) return false;
    LineVendor k = smallReaderKey(adapterIndex, lineKey, "VeQsigGetLineCfg");
    NDIS_HANDLE vs = k.vs;
    if (!vs) return false;
    readByte(vs, "QSIGCallRefLengthIs1", &c->callRefLengthIs1);
    readByte(vs, "QSIGBriChannelId", &c->briChannelId);
    readByte(vs, "QSIGDialect", &c->dialect);
    readByte(vs, "QSIGLogicChannelId", &c->logicChannelId);
    cfgreg::readDword(vs, "QSIGFeatures", &c->features);
    DBG_V("QsigLineCfg(%s\\%s):", name ? name : "", keyName(lineKey));
    DBG_V("  CallRefLengthIs1 = %2d", c->callRefLengthIs1);
    DBG_V("  BriChannelId     = %2d", c->briChannelId);
    DBG_V("  LogicChannelId   = %2d", c->logicChannelId);
    DBG_V("  Dialect          = %2d", c->dialect);
    DBG_V("  Features         = 0x%4x", c->features);
    return true;
}

bool VeGetUsEktsLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, UsEktsLineCfg* c) {
    if (!c) return false;
    LineVendor k = smallReaderKey(adapterIndex, lineKey, "VeGetUsEktsLineCfg");
    NDIS_HANDLE vs = k.vs;
    if (!vs) return false;
    readByte(vs, "UsEktsNumCallAppearances", &c->numCallAppearances);
    readByte(vs, "UsEktsFeatAddConf", &c->featAddConf);
    readByte(vs, "UsEktsFeatRemoveConf", &c->featRemoveConf);
    readByte(vs, "UsEktsFeatCallTransf", &c->featCallTransfer);
    readByte(vs, "UsEktsFeatMsgWaiting", &c->featMsgWaiting);
    readByte(vs, "EnableEKTSDefaults", &c->useDefaults);
    readByte(vs, "DisableAutoSpid", &c->disableAutoSpid);
    readByte(vs, "ForceAlert", &c->forceAlert);
    const char* n = name ? name : "";
    // The switch affects the trace only; the feature values have been read into the record either
    // way, and it is up to the user of the record to look at useDefaults.
    if (!c->useDefaults) {
        DBG_V("UsEktsLineCfg(%s\\%s):", n, keyName(lineKey));
        DBG_V("  NumCallAppearances   = %2d", c->numCallAppearances);
        DBG_V("  UsEktsFeatMsgWaiting = %2d", c->featMsgWaiting);
        DBG_V("  UsEktsFeatAddConf    = %2d", c->featAddConf);
        DBG_V("  UsEktsFeatRemoveConf = %2d", c->featRemoveConf);
        DBG_V("  UsEktsFeatCallTransf = %2d", c->featCallTransfer);
    } else {
        DBG_V("UsEktsLineCfg(%s\\%s): use the default EKTS settings", n, keyName(lineKey));
    }
    DBG_V("  DisableAutoSpid      = %2d", c->disableAutoSpid);
    DBG_V("  ForceAlert           = %2d", c->forceAlert);
    return true;
}

bool VeGetBriRev1LineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, uint32_t* codeVariant) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetBriRev1Cfg - registry handle is missing");
        return false;
    }
    LineVendor k = openLineVendor(config, lineKey);
    // A null codeVariant is folded into the failure of the key, so one test covers both and the
    // pointer can be dereferenced afterwards.
    NDIS_HANDLE vs = codeVariant ? k.vs : nullptr;
    if (!vs) {
        DBG_E("VeGetBriRev1Cfg:  - open key '%s\\%s' failed", keyName(lineKey), "VendorSpecific");
        return false;
    }
    cfgreg::readDword(vs, "CodeVariant", codeVariant);
    DBG_V("BriRev1Cfg(%s\\%s):", name ? name : "", keyName(lineKey));
    DBG_V("  CodeVariant      = %2d", int(*codeVariant));
    return true;
}

bool VeGetMtpxLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, char bindTo[256]) {
    if (!bindTo) return false;
    LineVendor k = smallReaderKey(adapterIndex, lineKey, "VeGetMtpxLineCfg");
    NDIS_HANDLE vs = k.vs;
    if (!vs) return false;
    // The result of the read is not tested: the function returns true even when the line has no
    // BindTo value.
    cfgreg::readText(vs, "BindTo", bindTo, 256);
    DBG_V("MtpxCfg(%s\\%s):", name ? name : "", keyName(lineKey));
    DBG_V("  BindTo      = %s", bindTo);
    return true;
}

// Of the whole record only the card name is written back; changes to other fields of cfg are not
// stored.
bool VeSetLineCfg(uint32_t adapterIndex, const char* name, const char* lineKey, const LineCfg* cfg) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeSetLineCfg - registry handle is missing");
        return false;
    }
    LineVendor k = openLineVendor(config, lineKey);
    NDIS_HANDLE vs = cfg ? k.vs : nullptr;
    if (!vs) {
        DBG_E("VeSetLineCfg:  - open key '%s\\%s' failed", keyName(lineKey), "VendorSpecific");
        return false;
    }
    // Copies 31 bytes into a zeroed buffer of 32, so the text written is terminated even when
    // cfg->cardName fills its field without a NUL. The copy has a fixed length, so the field must
    // have at least 31 bytes.
    char cardName[32] = {};
    std::memcpy(cardName, cfg->cardName, sizeof cardName - 1);
    bool ok = cfgreg::writeText(vs, "CardName", cardName);
    if (!ok) {
        DBG_E("SoSetLineCfgVendor: set CardName failed");
        return false;
    }
    DBG_R("set CardName = %s", cardName);
    (void)name;
    return true;
}
