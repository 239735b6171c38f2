// A controller's line configuration: the registry's line record, the
// configuration library's values over it, the configuration texts of the
// driver directory, and the switch-type readers (robbed-bit, QSIG, US EKTS,
// BRI revision 1). What is gathered here reaches the card in its
// configuration block at start.
#include "xdi/cfg.h"
#include "xdi/firmware.h"

#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/cfg_readers.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

// Decides which registry record GetConfig reads: these types have an analog line record without
// protocol, numbers or channel count, so a type missing here would be read as a digital line.
bool analogCardType(uint32_t t) {
    switch (t) {
    case 77: case 78: case 89: case 90: case 92: case 93: return true;
    default: return t >= 104 && t <= 109;
    }
}

// Copies a fixed sizeof Name - 1 bytes whatever the length of the text, so the source has to be a
// buffer at least that large, not a short literal. An empty name keeps the one the controller
// already has.
void copyName(IoAdapter* c, const char* name, const char* who, const char* where) {
    if (name[0]) {
        std::memcpy(c->Name, name, sizeof c->Name - 1);
        c->Name[sizeof c->Name - 1] = 0;
        DBG_L("%s - IoAdapter->Name=%s", who, c->Name);
    } else {
        DBG_L("%s - no cardname in %s ==> IoAdapter->Name=%s", who, where, c->Name);
    }
}

// Cuts a text that is too long and ends the result in every case. The size counts the terminator
// and must be at least 1, because size - 1 would wrap around at 0.
void copyText(char* dst, size_t size, const char* src) {
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// A controller without a list, or with an empty first entry, counts as its own master, so callers
// get a usable pointer without a null test.
IoAdapter* masterOf(IoAdapter* c) {
    return c->controllerList && c->controllerList[0] ? c->controllerList[0] : c;
}

// The layer-1 FPGA selection of a line record: 2 a special FPGA file, any
// other non-zero value the FPGA download.
void setFpgaSelection(IoAdapter* c, uint32_t selection, const char* who) {
    uint32_t& l1 = c->line.l1TristateOrQsig;
    // Clears just the two FPGA bits. The same word holds the QSIG bits 0x01 and 0x02 set by
    // GetQsigConfig, which have to survive. Selection 2 then gives 0x08, selection 1 gives 0x04
    // and selection 0 leaves both clear.
    l1 &= ~0x0Cu;
    if (selection == 2) {
        l1 |= 0x08;
        // The special file is marked on the master as well. Another controller of the board that
        // selects something else clears the bit in its own word only, so the master's mark stays.
        masterOf(c)->line.l1TristateOrQsig |= 0x08;
        DBG_L("%s - Download special FPGA file!", who);
    } else if (selection) {
        l1 |= 0x04;
    }
}

// Protocols whose numbers hang on SPIDs; GetNumbers takes its SPID branch for them. Protocol 7
// belongs here although GetUsEktsConfig does not accept it, so the two lists are not
// interchangeable.
bool spidProtocol(uint32_t p) {
    return p == 5 || p == 6 || p == 7 || p == 9 || p == 22 || p == 23;
}

// The configuration text named by the file configuration and the per-line
// "PcCfg" texts (a list of texts, each one line).
void loadConfigTexts(IoAdapter* c, const char* deviceKey, const char* lineKey) {
    // The reader is called up to twice: first without a buffer, to get the file names and the size
    // of the texts, then with a buffer of that size to fetch the texts themselves.
    FileCfg f{};
    // Set before the read, so this name holds unless the reader writes another one over it.
    copyText(f.pcCfgFile, sizeof f.pcCfgFile, "Adapter.cfg");
    if (!VeGetFileCfg(c->adapterIndex, deviceKey, lineKey, &f)) {
        DBG_F("GetConfig - VeGetFileCfg(%s) ==> failed", deviceKey);
        return;
    }
    if (!f.fileConfiguration) return;
    copyText(c->protocolFile, sizeof c->protocolFile, f.protocolFile);
    copyText(c->dspFile, sizeof c->dspFile, f.dspFile);
    copyText(c->fpgaFile, sizeof c->fpgaFile, f.fpgaFile);
    // A text loaded earlier is kept, so a repeated call neither reads the file again nor loses the
    // first block.
    if (f.pcCfgFile[0] && !c->mgmtConfig) {
        uint32_t length = 0;
        // Loaded blocks carry a zero byte behind their data: the text is ended.
        c->mgmtConfig = reinterpret_cast<char*>(xdiLoadFile(f.pcCfgFile, &length, 0));
        if (c->mgmtConfig) DBG_B(c->mgmtConfig, length);
    }
    // The per-line texts are fetched only while the configuration library is not connected, and
    // only once for each controller.
    if (sys_Cfglib.access || !f.pcCfgSize || f.pcCfg || c->mgmtConfig2) return;
    // Room for the list, one byte more for the reader and the terminator.
    uint32_t size = f.pcCfgSize + 1;
    // With a reported size of 100 the reader is told 101 and the block has 102 bytes, so the
    // terminator still fits at index 101 when the reader fills all it was offered.
    auto* block = static_cast<char*>(sys_AllocMem(size + 1, "xdi"));
    if (!block) return;
    f.pcCfg = block;
    f.pcCfgSize = size;
    if (!VeGetFileCfg(c->adapterIndex, deviceKey, lineKey, &f)) {
        DBG_F("GetConfig - 2. VeGetFileCfg(%s) ==> failed", deviceKey);
        void* p = block;
        sys_FreeMem(&p, "xdi");
        return;
    }
    // The reader returns its length in the same field that carried the capacity. The limit keeps
    // the loop and the terminator inside the block whatever comes back.
    uint32_t length = f.pcCfgSize < size ? f.pcCfgSize : size;
    // Turns the zero bytes between the texts into line ends: "a", 0, "b", 0 becomes two lines in
    // one string. The final terminator has to be written after this loop, or it would be turned
    // into a line end too.
    for (uint32_t i = 0; i < length; ++i)
        if (block[i] == 0) block[i] = '\n';
    block[length] = 0;
    // From here the controller owns the block; the paths before this one free it or never had it.
    c->mgmtConfig2 = block;
    DBG_B(block, length);
}

} // namespace

// Can only lower the channel count. Zero or a count not below the present one changes nothing:
// from 30 channels, 8 gives 8, while 0 and 31 leave 30. As the registry and the library both pass
// through here, the smaller count wins.
void reduceChannels(IoAdapter* c, uint32_t count, const char* who) {
    if (count < 1 || count >= c->channels) return;
    DBG_L("%s - reduce B-channels (%d -> %d)", who, int(c->channels), int(count));
    c->channels = count;
}

// Fills up to two number sets, each a SPID with its OAD or an OAD alone, depending on the
// protocol. The protocolId must therefore be set before the call. The result is at least 1, even
// when no number was found.
uint32_t GetNumbers(IoAdapter* c, const LineCfg* r) {
    XdiLineConfig& l = c->line;
    char* spids[2] = {l.spid1, l.spid2};
    char* oads[2] = {l.oad1, l.oad2};
    for (int i = 0; i < 2; ++i) {
        // Emptied first, so that a set not filled this time does not keep a number from an earlier
        // read.
        spids[i][0] = oads[i][0] = 0;
    }
    l.osa1[0] = l.osa2[0] = 0;
    uint32_t sets = 0;
    // A number without room for its terminator is dropped, not cut. The OAD stays empty, but the
    // caller still counts the set.
    auto takeOad = [&](uint32_t set, const char* number) {
        if (strnlen(number, kXdiNumberSize) >= kXdiNumberSize) {
            DBG_F("GetNumbers - OAD '%.*s' too long", int(kXdiNumberSize), number);
            return;
        }
        copyText(oads[set], kXdiNumberSize, number);
    };
    if (spidProtocol(c->protocolId)) {
        uint32_t n = r->spidCount < kLineMaxSpids ? r->spidCount : kLineMaxSpids;
        if (n > 2) DBG_F("GetNumbers - more SPIDs than supported (%d > %d)", int(n), 2);
        for (uint32_t s = 0; s < n && sets < 2; ++s) {
            // A SPID that is too long uses up no set: if the first is refused, the second moves
            // into spid1. That is why s indexes the record and sets indexes the destination.
            if (strnlen(r->spids[s], sizeof r->spids[s]) >= kXdiNumberSize) {
                DBG_F("GetNumbers - SPID '%s' too long", r->spids[s]);
                continue;
            }
            copyText(spids[sets], kXdiNumberSize, r->spids[s]);
            // Only the first number assigned to the SPID is used. An index outside the number
            // table leaves the OAD empty and keeps the SPID.
            uint32_t index = r->numbersPerSpid[s][0];
            if (index < kLineMaxNumbers) takeOad(sets, r->numbers[index]);
            ++sets;
        }
    } else if (r->l2Count) {
        uint32_t numbers = r->numberCount < kLineMaxNumbers ? r->numberCount : kLineMaxNumbers;
        if (r->l2Count > 1 && r->l2Count > numbers)
            DBG_F("GetNumbers - more TEI's (%d) than configured numbers (%d)!", int(r->l2Count), int(numbers));
        if (numbers > 2) DBG_F("GetNumbers - more TEI's than supported (%d > %d)", int(numbers), 2);
        // Each number takes one set, in the order of the record; those after the second are left
        // out.
        for (uint32_t i = 0; i < numbers && sets < 2; ++i) {
            takeOad(sets, r->numbers[i]);
            ++sets;
        }
    }
    l.numberSets = sets ? sets : 1;
    return l.numberSets;
}

// Reads the line record, then the configuration texts, then settles the protocol and with it the
// protocol load. It returns false only if the record can't be read or names an invalid protocol;
// trouble with the texts is just logged.
bool GetConfig(IoAdapter* c, const char* deviceKey) {
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    XdiLineConfig& l = c->line;
    if (analogCardType(c->cardType)) {
        AnalogLineCfg a{};
        if (!VeGetAnalogLineCfg(c->adapterIndex, deviceKey, lineKey, &a)) {
            DBG_F("GetConfig - VeGetAnalogLineCfg(%s) ==> failed", deviceKey);
            return false;
        }
        l.didLen = a.numberLength;
        l.watchdog = a.watchdog;
        a.cardName[sizeof a.cardName - 1] = 0;
        copyName(c, a.cardName, "GetConfig", "registry");
        c->cardTraceMask = a.cardTraceMask & 0x0FFFFFFFu;
    } else {
        LineCfg line{};
        if (!VeGetLineCfg(c->adapterIndex, deviceKey, lineKey, &line)) {
            DBG_F("GetConfig - VeGetLineCfg(%s) ==> failed", deviceKey);
            return false;
        }
        // Tested before anything is stored, so a refused record leaves the controller as it was.
        // The highest valid id is 38, the same limit GetCfglibConfig applies.
        if (line.protocol > 38) {
            DBG_F("GetConfig - invalid Protocol Id %d", int(line.protocol));
            return false;
        }
        reduceChannels(c, line.bChannelCount, "GetConfig");
        c->protocolCode = 0;
        // Has to come before GetNumbers, which chooses between SPIDs and plain numbers by this id.
        c->protocolId = line.protocol;
        l.nt2 = line.nt2;
        l.didLen = line.numberLength;
        l.permanent = line.permanent;
        l.watchdog = line.watchdog;
        l.crc4 = line.crc4;
        // The role travels as bit 0x08 of this word. GetRbsConfig reads the bit back to choose its
        // default flags.
        l.stableL2 = line.stableL2 | (line.role ? 0x08u : 0u);
        l.forceLaw = line.forceLaw;
        // Stored as twice the value plus one, so that 0 is free to mean that none is set: 0xFF
        // becomes 0, 0 becomes 1 and 5 becomes 11. SetConfig reverses this.
        l.tei = line.tei == 0xFF ? 0 : 2u * line.tei + 1;
        setFpgaSelection(c, line.layer1Tristate, "GetConfig");
        GetNumbers(c, &line);
        line.cardName[sizeof line.cardName - 1] = 0;
        copyName(c, line.cardName, "GetConfig", "registry");
        // Moves bit 0x02 to 0x04 and keeps the others: 0x03 becomes 0x05.
        l.noHscx30 = (line.noHscx30 & ~0x02u) | ((line.noHscx30 & 0x02u) << 1);
        l.lowChannel = line.lowChannel;
        l.part68LevelLimiter = line.part68LevelLimiter;
        l.generateRingtone = line.generateRingtone;
        l.nosig = line.dChannelTransparent;
        // The card takes the layer-2 link count in one byte: a larger count is
        // refused, not handed over as its low byte (256 would become 0).
        if (line.l2Count > 0xFF)
            DBG_E("GetConfig - L2Count out of range, ignored (%lu)", (unsigned long)line.l2Count);
        else
            l.l2LinkCount = uint8_t(line.l2Count);
        l.bChMask = line.bChMask;
        c->cardTraceMask = line.cardTraceMask & 0x0FFFFFFFu;
        // The card counts the alert time in 16 bits of 20 ms: a longer time
        // is refused, not handed over as the count's low bits.
        if (line.alertTimeout / 20 > 0xFFFF)
            DBG_E("GetConfig - AlertTimeout out of range, ignored (%lu ms)", (unsigned long)line.alertTimeout);
        else if (line.alertTimeout)
            l.alertTo = uint16_t(line.alertTimeout / 20);
    }
    if ((c->cardMode & 0x0F) != 3) loadConfigTexts(c, deviceKey, lineKey);
    // CheckProtocol can return a different id, so the protocol load below must be chosen after it.
    c->protocolId = CheckProtocol(c->adapterIndex, c->controllerIndex, c->protocolId);
    uint8_t family = c->cardProperties.cardFamily;
    if (family == CARD_FAMILY_ACTIVE_FIRST || family == CARD_FAMILY_ACTIVE) xdiSetProtocolLoad(c, 0);
    return true;
}

// Lays the library's values over those GetConfig stored, so it has to run after it. A missing or
// short adapter block is logged and does not make the call fail.
bool GetCfglibConfig(IoAdapter* c) {
    XdiCfglibLine l{};
    // The record goes in with the values now in force, so a field the library leaves untouched
    // comes back unchanged. Only the special FPGA selection is passed on; the 0x04 download bit is
    // reported as 0.
    l.protocol = uint8_t(c->protocolId);
    l.layer1Tristate = (c->line.l1TristateOrQsig & 0x08) ? 2 : 0;
    l.cardTraceMask = c->cardTraceMask;
    if (!VeGetCfglibLine(c->adapterIndex, c->controllerIndex, &l)) {
        DBG_F("GetCfglibConfig - VeGetCfglibLine ==> failed");
        return false;
    }
    // Unlike in GetConfig, an invalid id does not end the call: the present protocol stays and the
    // other values are still taken.
    if (l.protocol < 39)
        c->protocolId = l.protocol;
    else
        DBG_F("GetCfglibConfig - invalid Protocol Id %d", int(l.protocol));
    l.cardName[sizeof l.cardName - 1] = 0;
    copyName(c, l.cardName, "GetCfglibConfig", "Cfglib");
    c->cardTraceMask = l.cardTraceMask & 0x0FFFFFFFu;
    reduceChannels(c, l.bChannels, "GetCfglibConfig");
    if (l.layer1Tristate == 2) {
        c->line.l1TristateOrQsig |= 0x08;
        masterOf(c)->line.l1TristateOrQsig |= 0x08;
    } else {
        // Removes only the special file mark; a 0x04 taken from the registry stays in force.
        c->line.l1TristateOrQsig &= ~0x08u;
    }
    if ((c->cardMode & 0x0F) == 3) return true;
    c->protocolId = CheckProtocol(c->adapterIndex, c->controllerIndex, c->protocolId);
    // The block is read once and then kept by the controller until xdiStopHardware frees it.
    // ResetDeviceLoad calls this function again to fetch a fresh one.
    if (!c->savedConfig) {
        uint32_t length = 0;
        void* block = VeGetCfglibAdapter(c->adapterIndex, &length);
        if (!block) {
            DBG_L("GetCfglibConfig - adapter configuration is missing!");
        } else if (length < 224) {
            // A block below 224 bytes is released here and not kept, so a kept block has at least
            // that length. One of 300 bytes is logged as 224+76.
            DBG_F("GetCfglibConfig - adapter configuration is to short (%d)", int(length));
            sys_FreeMem(&block, "xdi");
        } else {
            c->savedConfig = block;
            c->savedConfigLength = length;
            DBG_L("  CfgLib init memory length = %lu(%d+%d)", (unsigned long)length, 224, int(length - 224));
        }
    } else {
        DBG_L("GetCfglibConfig - adapter configuration %p(%d)", c->savedConfig, int(c->savedConfigLength));
    }
    uint8_t family = c->cardProperties.cardFamily;
    if (family == CARD_FAMILY_ACTIVE_FIRST || family == CARD_FAMILY_ACTIVE) xdiSetProtocolLoad(c, 0);
    return true;
}

bool SetConfig(IoAdapter* c, const char* deviceKey) {
    DBG_L("Setconfig for %s", c->Name);
    const XdiLineConfig& l = c->line;
    LineCfg r{};
    // Stops one byte short, so the zero from the initialization above ends the name.
    std::memcpy(r.cardName, c->Name, sizeof r.cardName - 1);
    r.nt2 = uint8_t(l.nt2);
    r.numberLength = uint8_t(l.didLen);
    r.permanent = uint8_t(l.permanent);
    r.watchdog = uint8_t(l.watchdog);
    r.crc4 = uint8_t(l.crc4);
    r.stableL2 = uint8_t(l.stableL2);
    r.forceLaw = uint8_t(l.forceLaw);
    // Undoes the coding of GetConfig: 11 gives 5, 1 gives 0, and 0 goes back as 0xFF.
    r.tei = l.tei ? uint8_t(l.tei >> 1) : 0xFF;
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    if (!VeSetLineCfg(c->adapterIndex, deviceKey, lineKey, &r)) {
        DBG_F("SetConfig - VeSetLineCfgF(%s) ==> failed", deviceKey);
        return false;
    }
    return true;
}

// Packs the robbed-bit settings into a nine-byte block and stores it in spid1. It relies on
// GetConfig having run: the role bit selects the default flags, and GetNumbers, which empties
// spid1, must not run afterwards.
bool GetRbsConfig(IoAdapter* c, const char* deviceKey) {
    if (c->protocolId != 19 && c->protocolId != 32) {
        DBG_F("GetRbsConfig - illegal protocol %d", int(c->protocolId));
        return false;
    }
    if (c->cardProperties.bChannels == 2) {
        DBG_F("GetRbsConfig - impossible");
        return false;
    }
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    RbsLineCfg r{};
    if (!VeGetRbsLineCfg(c->adapterIndex, deviceKey, lineKey, &r)) {
        DBG_F("GetRbsConfig - VeGetRbsLineCfg(%s\\%s)", deviceKey, lineKey);
        // Drops whatever a failed read may have filled in. The block is still built, from defaults
        // alone.
        r = RbsLineCfg{};
    }
    XdiLineConfig& l = c->line;
    // The default flags differ only in bit 0x01, which is clear when the role bit is set.
    uint8_t flags = (l.stableL2 & 0x08) ? 0x10 : 0x11;
    // Registry coding of a one-bit setting: 0 keeps the default, 0x80 clears the bit, any other
    // value sets it. Zero can't mean "off", as it stands for "not configured".
    auto oneBit = [&flags](uint8_t value, uint8_t bit) {
        if (!value) return;
        flags = value == 0x80 ? uint8_t(flags & ~bit) : uint8_t(flags | bit);
    };
    // The same idea for a two-bit field: 0 keeps the default and 0x80 gives 0, because only the
    // low two bits are taken. A startType of 2 turns flags 0x11 into 0x21.
    auto twoBits = [&flags](uint8_t value, int shift) {
        if (!value) return;
        flags = uint8_t((flags & ~(3u << shift)) | ((value & 3u) << shift));
    };
    oneBit(r.signalMode, 0x01);
    oneBit(r.did, 0x02);
    twoBits(r.glareResolution, 2);
    twoBits(r.startType, 4);
    oneBit(r.dial, 0x40);
    oneBit(r.noAnswerSupervision, 0x80);
    // The answer delay, the digit time-out and the bearer capability take
    // one byte each in the card's block: a larger value is refused, not
    // handed over as its low byte, and the card has its default.
    auto oneByte = [](uint32_t& value, const char* name) {
        if (value <= 0xFF) return;
        DBG_E("GetRbsConfig - %s out of range, ignored (%lu)", name, (unsigned long)value);
        value = 0;
    };
    oneByte(r.answerDelay, "RBSAnswerDelay");
    oneByte(r.rxDigitTimeout, "RBSrxDigitTimeout");
    oneByte(r.bearerCaps, "RBSBearerCapability");
    uint8_t debug[4];
    // Lowest byte first, whatever the byte order of the machine: 0x04030201 gives 1, 2, 3, 4. Only
    // a zero in the first byte is then replaced, by 3.
    for (int i = 0; i < 4; ++i) debug[i] = uint8_t(r.debug >> (8 * i));
    if (!debug[0]) debug[0] = 3;
    // The leading 8 is the number of bytes that follow, so it must change with the block. A bearer
    // capability of 0, also after a refused value, goes out as 4.
    const uint8_t block[9] = {8,
                              uint8_t(r.answerDelay),
                              flags,
                              uint8_t(r.rxDigitTimeout),
                              uint8_t(r.bearerCaps ? r.bearerCaps : 4),
                              debug[0],
                              debug[1],
                              debug[2],
                              debug[3]};
    // These protocols use no SPIDs, so the field is free for the block. It holds binary data here,
    // and zero bytes inside it do not end it.
    std::memset(l.spid1, 0, sizeof l.spid1);
    std::memcpy(l.spid1, block, sizeof block);
    DBG_L("GetRbsConfig - Configure %d Bytes", 8);
    l.r2Dialect = r.r2Dialect;
    l.r2CtryLength = r.r2CountryLength;
    l.r2CasOptions = r.r2CasOptions;
    return true;
}

bool GetQsigConfig(IoAdapter* c, const char* deviceKey) {
    uint32_t p = c->protocolId;
    if (p != 21 && p != 25 && p != 26 && p != 27) {
        DBG_F("GetQsigConfig - impossible");
        return false;
    }
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    QsigLineCfg q{};
    if (!VeQsigGetLineCfg(c->adapterIndex, deviceKey, lineKey, &q)) {
        DBG_F("GetQsigConfig - VeGetQsigLineCfg(%s\\%s)", deviceKey, lineKey);
        // A failed read counts as success: the settings already in the line configuration stay as
        // they are.
        return true;
    }
    XdiLineConfig& l = c->line;
    auto setBit = [](uint32_t& word, uint32_t bit, bool on) { word = on ? (word | bit) : (word & ~bit); };
    // Changed bit by bit, because the word also carries the FPGA selection and stableL2 carries
    // the role bit. GetConfig writes stableL2 as a whole, so this reader has to run after it.
    setBit(l.l1TristateOrQsig, 0x01, q.callRefLengthIs1 != 0);
    setBit(l.l1TristateOrQsig, 0x02, q.briChannelId != 0);
    setBit(l.stableL2, 0x10, q.logicChannelId != 0);
    l.qsigDialect = q.dialect;
    // The card takes the features in 16 bits: a wider value is refused, not
    // handed over as its low half, and the card keeps its own.
    if (q.features > 0xFFFF)
        DBG_E("GetQsigConfig - QSIGFeatures out of range, ignored (0x%lx)", (unsigned long)q.features);
    else
        l.qsigFeatures = uint16_t(q.features);
    return true;
}

bool GetUsEktsConfig(IoAdapter* c, const char* deviceKey) {
    uint32_t p = c->protocolId;
    if (p != 5 && p != 6 && p != 9 && p != 22 && p != 23) {
        DBG_F("GetUsEktsConfig - impossible for protcol_id %d", int(p));
        return false;
    }
    if (c->cardProperties.bChannels != 2) {
        DBG_F("GetUsEktsConfig - only for BRI");
        return false;
    }
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    UsEktsLineCfg e{};
    if (!VeGetUsEktsLineCfg(c->adapterIndex, deviceKey, lineKey, &e)) {
        DBG_F("GetUsEktsConfig - VeGetUsEktsLineCfg(%s\\%s)", deviceKey, lineKey);
        return true;
    }
    XdiLineConfig& l = c->line;
    if (e.useDefaults) {
        // Set for every accepted protocol, also for 9, which has no row in the table below and
        // gets no key defaults.
        l.numberCallAppearances = 20;
        struct Defaults {
            uint32_t protocol;
            uint8_t begin, drop, transfer, waiting;
        } static const kDefaults[] = {{5, 189, 191, 190, 178}, {22, 189, 191, 190, 178}, {23, 188, 190, 189, 178}};
        bool found = false;
        for (const Defaults& d : kDefaults)
            if (d.protocol == p) {
                l.beginConference = d.begin;
                l.dropConference = d.drop;
                l.callTransfer = d.transfer;
                l.messageWaiting = d.waiting;
                found = true;
            }
        // Protocol 6 has a default for message waiting only; its conference and transfer keys are
        // left alone.
        if (p == 6) {
            l.messageWaiting = 63;
            found = true;
        }
        if (!found) DBG_F("GetUsEktsConfig - no defaults for protocol_id %d", int(p));
    } else {
        // Configured keys get bit 0x80, which the table's defaults already contain: 61 becomes
        // 189. Zero stays zero, so an unset key does not turn into 128. Protocol 6 takes its value
        // without the bit.
        auto withBit7 = [](uint8_t v) { return uint8_t(v ? v | 0x80 : 0); };
        l.numberCallAppearances = e.numCallAppearances;
        if (p == 6) {
            l.messageWaiting = e.featMsgWaiting;
        } else {
            l.beginConference = withBit7(e.featAddConf);
            l.dropConference = withBit7(e.featRemoveConf);
            l.callTransfer = withBit7(e.featCallTransfer);
            l.messageWaiting = withBit7(e.featMsgWaiting);
        }
    }
    l.forceVoiceMailAlert = e.forceAlert;
    l.disableAutoSpid = e.disableAutoSpid;
    return true;
}

bool GetBriRev1Config(IoAdapter* c, const char* deviceKey) {
    if (c->cardType != 20 && c->cardType != 21) {
        DBG_F("GetBriRev1Config - impossible for cardType %d", int(c->cardType));
        return false;
    }
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    uint32_t variant = 0;
    if (!VeGetBriRev1LineCfg(c->adapterIndex, deviceKey, lineKey, &variant)) {
        DBG_F("GetBriRev1Config - VeGetBriRev1Cfg(%s\\%s)", deviceKey, lineKey);
        return false;
    }
    // The configuration library's pass goes on from this variant in one
    // byte: a larger one is refused, not turned into its low byte there.
    if (variant > 0xFF) {
        DBG_E("GetBriRev1Config - CodeVariant out of range, ignored (%lu)", (unsigned long)variant);
        return true;
    }
    c->codeVariant = variant;
    // Variant 0 keeps the protocol load chosen earlier by GetConfig.
    if (variant) xdiSetProtocolLoad(c, variant);
    return true;
}

bool GetCfglibBriRev1Config(IoAdapter* c) {
    if (c->cardType != 20 && c->cardType != 21) {
        DBG_F("GetBriRev1Config - impossible for cardType %d", int(c->cardType));
        return false;
    }
    // The registry's variant goes in as the starting value, so it stays if the library does not
    // change it. The protocol load is then set again from the result, for 0 too.
    auto variant = uint8_t(c->codeVariant);
    if (!VeGetCfglibBriRev1(c->adapterIndex, c->controllerIndex, &variant)) {
        DBG_F("GetCfglibBriRev1Config - VeGetCfglibBriRev1");
        return false;
    }
    c->codeVariant = variant;
    xdiSetProtocolLoad(c, variant);
    return true;
}

// Runs the reader that fits the protocol, so protocolId must be final by now. The readers' results
// are not passed on; a failure shows only in the log.
void xdiReadSwitchConfig(IoAdapter* c, const char* deviceKey) {
    if ((c->cardMode & 0x0F) == 3) return;
    switch (c->protocolId) {
    case 5: case 6: case 9: case 22: case 23:
        // Tested here as well, so that a line with another channel count is passed over without
        // the reader's error message.
        if (c->cardProperties.bChannels == 2) GetUsEktsConfig(c, deviceKey);
        break;
    case 19: case 32: GetRbsConfig(c, deviceKey); break;
    case 21: case 25: case 26: case 27: GetQsigConfig(c, deviceKey); break;
    default: break;
    }
    if (c->cardType == 20 || c->cardType == 21) {
        // The registry comes first and the library second, so the library has the last word on the
        // variant. The second call runs even if the first one failed.
        GetBriRev1Config(c, deviceKey);
        GetCfglibBriRev1Config(c);
    }
}
