// Card configuration readers: the card record, file names, terminal-adapter
// port and virtual adapter values of an adapter's registry key.
#include "sys/wmp/cfg_readers.h"

#include "sys/base/dbg.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <algorithm>
#include <cstring>

namespace cfgreg {

// Reads and writes an adapter's configuration through keys opened below its configuration handle
// and closed again before the call returns. The cfgreg helpers treat a null handle as a plain
// failure, so opens can be chained and just the last handle tested. The readers open
// "VendorSpecific", directly or below a line key, and a missing optional value leaves the default
// or the earlier content of the field. File names must also pass a path check before they are
// stored. Lists use their size field both ways: capacity going in, length found coming out.
// Results are traced at the end.
NDIS_HANDLE open(NDIS_HANDLE parent, const char* name) {
    NDIS_HANDLE sub = nullptr;
    if (!parent || !name || !sys_OpenConfigKey(parent, name, &sub)) return nullptr;
    return sub;
}

void close(NDIS_HANDLE key) {
    if (key) sys_CloseConfigKey(key);
}

// The value is read into a local first, so a failed read leaves the caller's variable alone.
// Callers rely on this to set defaults before the call.
bool readDword(NDIS_HANDLE key, const char* name, uint32_t* value) {
    uint32_t v = 0, size = sizeof v;
    if (!key || !sys_ReadConfigValue(key, name, ENV_TYPE_ULONG, &v, &size)) return false;
    *value = v;
    return true;
}

// A text read into `readSize` bytes, then stored cut to the field's `size`.
// A text too long for the read fails it (the reader traces it) and the field
// keeps what it held: it is not cut to another directory or file name.
bool readText(NDIS_HANDLE key, const char* name, char* dest, uint32_t size, uint32_t readSize) {
    char buffer[512] = {};
    // At most 511 bytes are read, which keeps the last byte of the buffer free for the terminator.
    uint32_t length = std::min<uint32_t>(readSize, sizeof buffer - 1);
    // A size of 0 is refused here because size - 1 below would wrap round.
    if (!key || !size || !sys_ReadConfigValue(key, name, ENV_TYPE_STRING, buffer, &length)) return false;
    buffer[sizeof buffer - 1] = 0;
    // With size 8 the text "protocol.bin" is stored as "protoco" plus its NUL.
    size_t n = strnlen(buffer, size - 1);
    std::memcpy(dest, buffer, n);
    dest[n] = 0;
    return true;
}

// The length is passed on even when the read fails, which is how callers learn the buffer size
// they need. With a null key it is not written, so callers set it to 0 beforehand.
bool readMulti(NDIS_HANDLE key, const char* name, char* dest, uint32_t size, uint32_t* length) {
    if (!key) return false;
    EnvEntry e{name, ENV_TYPE_MULTI_STRING, 0, dest, size, 0};
    int r = sys_ParseEnv(key, &e);
    if (length) *length = e.length;
    return r == 0;
}

bool writeDword(NDIS_HANDLE key, const char* name, uint32_t value) {
    return key && sys_WriteConfigValue(key, name, ENV_TYPE_ULONG, &value, sizeof value);
}

bool writeText(NDIS_HANDLE key, const char* name, const char* text) {
    // The stored length includes the terminating NUL. The text must not be null, as it is measured
    // without a check.
    return key && sys_WriteConfigValue(key, name, ENV_TYPE_STRING, const_cast<char*>(text),
                                       uint32_t(std::strlen(text) + 1));
}

} // namespace cfgreg

namespace {

// File names of the registry are relative to the driver's file directory: a
// name that starts at a root, carries a drive or stream colon or climbs with
// ".." names a file outside it.
bool insideDriverDirectory(const char* name) {
    if (name[0] == '\\' || name[0] == '/') return false;
    if (std::strchr(name, ':')) return false;
    // Walks the name one path part at a time. "fw\..\x.bin" is refused at its second part, while
    // "a..b" passes because only a whole part of two dots counts.
    for (const char* part = name; *part;) {
        size_t n = std::strcspn(part, "\\/");
        if (n == 2 && part[0] == '.' && part[1] == '.') return false;
        part += n;
        // Steps over one separator but not over the final NUL. Doubled separators just give an
        // empty part, which is accepted.
        if (*part) ++part;
    }
    return true;
}

} // namespace

// Callable from outside this unit too; `who` and `value` serve the trace line alone and do not
// affect the decision.
bool cfgFileNameInside(const char* who, const char* value, const char* name) {
    if (insideDriverDirectory(name)) return true;
    DBG_E("%s - %s '%s' is outside the driver directory, ignored", who, value, name);
    return false;
}

namespace {

// A file name read as readText does, refused (traced, the field keeps what it
// held) when it names a path outside the driver's file directory.
bool readFileName(NDIS_HANDLE key, const char* who, const char* name, char* dest, uint32_t size,
                  uint32_t readSize) {
    // The name is staged in a local buffer so that a refused one never reaches the field.
    char text[256] = {};
    // Cutting to the field size comes before the path check, so the text that is checked is
    // exactly the text that is stored, and the copy below fits.
    if (!cfgreg::readText(key, name, text, std::min<uint32_t>(size, sizeof text), readSize)) return false;
    if (!cfgFileNameInside(who, name, text)) return false;
    std::memcpy(dest, text, std::strlen(text) + 1);
    return true;
}

// Values equal to their "not set" mark are left out: 0 for most fields, 255 for the card subtype.
// The serial number is always shown.
void traceCard(const char* name, const CardCfg& c) {
    DBG_V("Cfg(%s):", name);
    DBG_V("  SerialNumber      = %2d", int(c.serialNumber));
    if (c.cardType) DBG_V("  CardTypeNum       = %2d", int(c.cardType));
    if (c.dspCount) DBG_V("  DspCount          = %2d", int(c.dspCount));
    if (c.dumpMemoryToFile) DBG_V("  DumpMemoryToFile  = %2d", int(c.dumpMemoryToFile));
    if (c.disabledDspMask) DBG_V("  DisabledDspMask   = 0x%x", c.disabledDspMask);
    if (c.adapterTestMask) DBG_V("  AdapterTestMask   = 0x%x", c.adapterTestMask);
    if (c.disableIoPort) DBG_V("  DisableIoPort     = %2d", int(c.disableIoPort));
    if (c.unmapUnusedMem) DBG_V("  UnmapUnusedMem    = %2d", int(c.unmapUnusedMem));
    if (c.vidiMode) DBG_V("  vidi_mode         = %2d", int(c.vidiMode));
    if (c.cardSubtype != 255) DBG_V("  CardSubtypeNum    = %2d", int(c.cardSubtype));
    if (c.cardMode) DBG_V("  CardMode          = 0x%2x", c.cardMode);
    if (c.xdiDpcTimer) DBG_V("  XdiDpcTimer       = 0x%2x", c.xdiDpcTimer);
}

struct CardDword {
    const char* name;
    size_t offset;
};
// Optional values that VeGetCfg copies by offset. A new row needs a field of four bytes, since the
// copy writes exactly that many.
const CardDword kCardDwords[] = {
    {"SerialNumber", offsetof(CardCfg, serialNumber)},
    {"DumpMemoryToFile", offsetof(CardCfg, dumpMemoryToFile)},
    {"DisabledDspMask", offsetof(CardCfg, disabledDspMask)},
    {"AdapterTestMask", offsetof(CardCfg, adapterTestMask)},
    {"DisableIoPort", offsetof(CardCfg, disableIoPort)},
    {"UnmapUnusedMem", offsetof(CardCfg, unmapUnusedMem)},
    {"vidi_mode", offsetof(CardCfg, vidiMode)},
    {"CardMode", offsetof(CardCfg, cardMode)},
    {"XdiDpcTimer", offsetof(CardCfg, xdiDpcTimer)},
};

void traceVirtual(const char* name, const VirtualCfg& v) {
    DBG_V("VirtualCfg(%s\\%s):", name, "0");
    if (v.cardName[0]) DBG_V("  CardName      = %s", v.cardName);
    DBG_V("  BindTo        = %s", v.bindTo);
    if (v.cardType == 76) {
        if (v.combine && v.combine[0]) {
            DBG_V("   Combine:");
            // Each step skips one text and its NUL. For "A1", "B2" and the closing empty text, p
            // stands at offsets 0, 3 and 6, and the NUL at 6 ends the loop.
            for (const char* p = v.combine; *p && p < v.combine + v.combineSize; p += std::strlen(p) + 1)
                DBG_V("    %s", p);
        } else {
            // Reached when there is no list to show; combineSize then holds the length that the
            // read reported.
            DBG_V("   Need a buffer of %d Bytes for combined adapter", int(v.combineSize));
        }
    }
    DBG_V("  Cardtype  = 0x%x", v.cardType);
    DBG_V("  Logging  = 0x%x", v.logging);
}

} // namespace

// The card type is the one value that must exist; without it the call fails. The other values are
// optional.
bool VeGetCfg(uint32_t adapterIndex, const char* name, CardCfg* out) {
    // Filled locally and copied out at the end, so a failed call leaves the caller's record
    // unchanged.
    CardCfg c{};
    c.vidiMode = 1;
    // 255 means no subtype is known; SetCfg and the trace both skip it.
    c.cardSubtype = 255;
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetCfg - registry handle is missing");
        return false;
    }
    NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
    if (!vs) {
        DBG_F("GetCfg - open key %s failed", "VendorSpecific");
        return false;
    }
    if (!cfgreg::readDword(vs, "CardTypeNum", &c.cardType)) {
        DBG_F("GetCfg - read of (DWORD) '%s' failed", "CardTypeNum");
        cfgreg::close(vs);
        return false;
    }
    if (!cfgreg::readText(vs, "InstallDir", c.installDir, sizeof c.installDir, sizeof c.installDir))
        std::strcpy(c.installDir, "vesdn");
    for (const CardDword& d : kCardDwords) {
        uint32_t v;
        // A value that is missing leaves the field at its default, because the copy depends on a
        // successful read.
        if (cfgreg::readDword(vs, d.name, &v)) std::memcpy(reinterpret_cast<uint8_t*>(&c) + d.offset, &v, 4);
    }
    cfgreg::close(vs);
    traceCard(name ? name : "", c);
    // A null `out` is allowed: the values are then read and traced only.
    if (out) *out = c;
    return true;
}

bool SetCfg(uint32_t adapterIndex, const char* name, const CardCfg* cfg) {
    // A null cfg takes the same refusal path as a key that cannot be opened.
    NDIS_HANDLE vs = cfg ? cfgreg::open(wmpGetConfigHandle(adapterIndex), "VendorSpecific") : nullptr;
    if (!vs) {
        DBG_F("SetCfg - open key %s failed", "VendorSpecific");
        return false;
    }
    cfgreg::writeDword(vs, "SerialNumber", cfg->serialNumber);
    // A zero count is not written, so the registry keeps the value it has; the subtype below is
    // handled alike for 255.
    if (cfg->dspCount) cfgreg::writeDword(vs, "DspCount", cfg->dspCount);
    if (cfg->cardSubtype != 255) cfgreg::writeDword(vs, "CardSubtypeNum", cfg->cardSubtype);
    cfgreg::close(vs);
    traceCard(name ? name : "", *cfg);
    return true;
}

// Meant to be called for one line after another with the same record: adapter-wide names are read
// on the first call, the line's own PcCfg on each. The record must be initialised beforehand, as
// missing values keep what it holds.
bool VeGetFileCfg(uint32_t adapterIndex, const char* name, const char* lineKey, FileCfg* cfg) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetFileCfg - registry handle is missing");
        return false;
    }
    if (!cfg) return false;
    // A zero fileConfiguration marks the first call. If the registry value is missing or 0, the
    // field stays 0 and the next call reads the names again.
    const bool first = cfg->fileConfiguration == 0;
    if (first) {
        NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
        if (!vs) {
            DBG_F("VeGetFileCfg - open key %s failed", "VendorSpecific");
            return false;
        }
        cfgreg::readDword(vs, "FileConfiguration", &cfg->fileConfiguration);
        struct {
            const char* name;
            char* dest;
        } files[] = {{"ProtocolFile", cfg->protocolFile}, {"DspFile", cfg->dspFile}, {"FPGAFile", cfg->fpgaFile},
                     {"FaxTask", cfg->faxTask},           {"UsbFile", cfg->usbFile}};
        // The results are ignored because each name is optional; a missing or refused one leaves
        // its field as it was.
        for (auto& f : files) readFileName(vs, "VeGetFileCfg", f.name, f.dest, kCfgNameSize, 128);
        cfgreg::close(vs);
    }
    NDIS_HANDLE line = cfgreg::open(config, lineKey);
    // If the line key did not open, this returns null as well, so one test covers both steps.
    NDIS_HANDLE lineVs = cfgreg::open(line, "VendorSpecific");
    if (!lineVs) {
        cfgreg::close(line);
        DBG_F("VeGetFileCfg - open key %s failed", lineKey ? lineKey : "");
        return false;
    }
    if (first) readFileName(lineVs, "VeGetFileCfg", "PcCfgFile", cfg->pcCfgFile, kCfgNameSize, 511);
    uint32_t found = 0;
    // Emptied first so that a missing value does not leave the previous line's list in the buffer.
    if (cfg->pcCfg && cfg->pcCfgSize) cfg->pcCfg[0] = 0;
    // Without a buffer the capacity is given as 0, which turns the read into a query for the
    // length.
    cfgreg::readMulti(lineVs, "PcCfg", cfg->pcCfg, cfg->pcCfg ? cfg->pcCfgSize : 0, &found);
    // Replaces the capacity with the length found, or 0 if there is none. A caller that reuses its
    // buffer for the next line must set the capacity again.
    cfg->pcCfgSize = found;
    cfgreg::close(line); // with its VendorSpecific
    if (first) {
        DBG_V("FileCfg(%s\\%s):", name ? name : "", lineKey ? lineKey : "");
        if (cfg->fileConfiguration) DBG_V("  File Configuration enabled");
        if (cfg->protocolFile[0]) DBG_V("  ProtocolFile = %s", cfg->protocolFile);
        if (cfg->dspFile[0]) DBG_V("  DspFile = %s", cfg->dspFile);
        if (cfg->fpgaFile[0]) DBG_V("  FPGAFile = %s", cfg->fpgaFile);
        if (cfg->faxTask[0]) DBG_V("  FaxTasks = %s", cfg->faxTask);
        if (cfg->usbFile[0]) DBG_V("  UsbFile = %s", cfg->usbFile);
        if (cfg->pcCfgFile[0]) DBG_V("  PcCfgFile = %s", cfg->pcCfgFile);
        if (cfg->pcCfg && cfg->pcCfg[0])
            DBG_V("  PcCfg = %s", cfg->pcCfg);
        else if (found)
            DBG_V("   Need a buffer of %d Bytes for PcCfg", int(found));
    }
    return true;
}

bool VeGetVeskTaCfg(uint32_t adapterIndex, const char* name, TaCfg* out) {
    TaCfg t{};
    // Default that stays in place when "ExtPortSelect" is missing.
    t.extPortSelect = 6;
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetVeskTaCfg - registry handle is missing");
        return false;
    }
    NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
    if (!vs) {
        DBG_E("VeGetVeskTaCfg:  - open key '%s' failed", "VendorSpecific");
        return false;
    }
    cfgreg::readDword(vs, "ComPortNo", &t.comPortNo);
    cfgreg::readDword(vs, "ComPortEnable", &t.comPortEnable);
    // At most 78 characters and the NUL are stored.
    cfgreg::readText(vs, "ComPortName", t.comPortName, 79);
    cfgreg::readDword(vs, "ExtPortSelect", &t.extPortSelect);
    cfgreg::close(vs);
    DBG_V("VeskTaCfg(%s):", name ? name : "");
    DBG_V("  ComPortNo        = %d", int(t.comPortNo));
    DBG_V("  ComPortEnable    = %d", int(t.comPortEnable));
    DBG_V("  ComPortName      = %s", t.comPortName);
    DBG_V("  ExtPortSelect    = %d", int(t.extPortSelect));
    if (out) *out = t;
    return true;
}

// Writes straight into the caller's record, so values read before a failure stay there. The record
// must be initialised, since missing values are not reset.
bool VeGetVirtualCfg(uint32_t adapterIndex, const char* name, VirtualCfg* cfg) {
    NDIS_HANDLE config = wmpGetConfigHandle(adapterIndex);
    if (!config) {
        DBG_E("VeGetVirtualCfg - registry handle is missing");
        return false;
    }
    if (!cfg) return false;
    NDIS_HANDLE vs = cfgreg::open(config, "VendorSpecific");
    if (!vs) {
        DBG_F("GetCfg - open key %s failed", "VendorSpecific");
        return false;
    }
    // Read before the line key because the type decides further down whether the "Combine" list is
    // wanted.
    cfgreg::readDword(vs, "CardTypeNum", &cfg->cardType);
    cfgreg::close(vs);
    NDIS_HANDLE line = cfgreg::open(config, "0");
    NDIS_HANDLE lineVs = cfgreg::open(line, "VendorSpecific");
    if (!lineVs) {
        cfgreg::close(line);
        DBG_E("VeGetVirtualCfg:  - open key '%s\\%s' failed", "0", "VendorSpecific");
        return false;
    }
    // A missing card name or binding is traced but does not fail the call.
    if (!cfgreg::readText(lineVs, "CardName", cfg->cardName, kCfgNameSize)) DBG_E("VeGetVirtualCfg: CardName not found");
    if (!cfgreg::readText(lineVs, "BindTo", cfg->bindTo, kCfgNameSize)) DBG_E("VeGetVirtualCfg: BindTo not found");
    if (cfg->cardType == 76) {
        uint32_t found = 0;
        if (!cfgreg::readMulti(lineVs, "Combine", cfg->combine, cfg->combine ? cfg->combineSize : 0, &found)) {
            // A failed read with a length other than 0 means the value exists but did not fit the
            // buffer, so just a length of 0 is reported as missing.
            if (found == 0) DBG_E("VeGetVirtualCfg: Combine not found");
            // Keeps a failed read from leaving a partial or old list behind.
            if (cfg->combine && cfg->combineSize) cfg->combine[0] = 0;
        }
        // The caller can allocate this many bytes and call again, for example after a first call
        // with a null buffer.
        cfg->combineSize = found;
    }
    cfgreg::readDword(lineVs, "Logging", &cfg->logging);
    cfgreg::close(line); // with its VendorSpecific
    traceVirtual(name ? name : "", *cfg);
    return true;
}

bool VeSetVirtualCfg(uint32_t adapterIndex, const char* name, const char* cardName) {
    NDIS_HANDLE line = cfgreg::open(wmpGetConfigHandle(adapterIndex), "0");
    NDIS_HANDLE lineVs = cfgreg::open(line, "VendorSpecific");
    // Evaluation stops at the first missing piece, so writeText is not reached with a null name.
    // The outcome is kept so that the key is closed on success and failure alike.
    bool ok = lineVs && cardName && cfgreg::writeText(lineVs, "CardName", cardName);
    cfgreg::close(line); // with its VendorSpecific
    if (!ok) {
        DBG_E("SoSetLineCfgVendor: set CardName failed");
        return false;
    }
    // A zeroed record just for the trace. The copy may be cut to the field, while the registry
    // received the whole name; its last byte stays 0 as terminator.
    VirtualCfg v{};
    std::strncpy(v.cardName, cardName, kCfgNameSize - 1);
    traceVirtual(name ? name : "", v);
    return true;
}

// The caller provides room for up to 11 bytes: the ten digits of 4294967295 and the NUL.
bool SoUintToStr(uint32_t value, char* text) {
    if (!text) return false;
    char digits[16];
    int n = 0;
    // Digits come out lowest first: 305 gives '5', '0', '3', and the loop below reverses them.
    // Testing after the body makes the value 0 produce "0" instead of an empty text.
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    text[n] = 0;
    return true;
}

// A null text counts as length 0.
uint32_t SoStrLen(const char* text) {
    return text ? uint32_t(std::strlen(text)) : 0;
}
