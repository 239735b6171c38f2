// IDI binding of an adapter instance: reads the instance's card, switch type
// and own numbers, binds its controllers through the add function of their
// kind, asks their state and features, carries the line layers' requests to
// them, and checks, traps, resets, reconfigures and powers them off.
#include "ial/idi_binding.h"
#include "ial/ial_call.h"
#include "ial/ial_decode.h"

#include "ial/ial_trace.h"
#include "platform/device_props.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/wmp.h"

#include <algorithm>
#include <cctype>
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// Holds one entry per adapter index, the state shared by all functions here. idiInit fills an
// entry from the configuration, sys_IdiInit then binds its request functions, requests, checks and
// resets work through those, and sys_IdiHalt blanks it again. A non-null miniportHandle marks the
// entry as bound, and the scans over the table skip entries without one. The index of a line's
// adapter is the upper 16 bits of its line id.
IdiAdapterEntry idiAdapters[IAL_MAX_ADAPTERS];
// Raised by each successful idiInit and lowered by sys_IdiHalt, which does not let it go below
// zero.
static uint32_t idiBoundCount;
// Functions of the adapter layer below. Each use tests its pointer first, so an empty table is
// legal: idiInit then refuses real card types for want of a row, and sys_IdiInit fails unless the
// adapter is a loopback one.
static IdiBindingOps g_ops;

// The table is copied, so the caller's structure need not outlive the call. Null puts back the
// empty table.
void idiSetBindingOps(const IdiBindingOps* ops) {
    if (ops)
        g_ops = *ops;
    else
        g_ops = IdiBindingOps{};
}

// With a null function the block comes back untouched. Callers start from a zeroed ENTITY and read
// a zero answer byte as no answer, so a missing function looks like a silent controller to them.
void idiSyncRequest(IdiRequestFunc request, ENTITY* block) {
    if (request) request(block);
}

namespace {

// Reads one number of the environment: registry first, then the
// configuration library. Returns true when found.
bool readNumber(NDIS_HANDLE cfg, uint32_t adapterIndex, const char* regName, const char* libName, uint32_t* value) {
    // The result goes straight into the caller's variable. idiInit puts its defaults there
    // beforehand and ignores the return value, so this function must not store anything of its own
    // on a miss.
    EnvEntry e{regName, ENV_TYPE_ULONG, 0, value, sizeof(uint32_t), 0};
    // Without a configuration handle the registry is passed over and the library alone decides.
    if (cfg && sys_ParseEnv(cfg, &e) == 0) {
        IAL_R("idiInit - %s = 0x%lx", libName, static_cast<unsigned long>(*value));
        return true;
    }
    EnvEntry l{libName, ENV_TYPE_ULONG, 0, value, sizeof(uint32_t), 0};
    if (sys_ParseCfglib(adapterIndex, &l) == 0) {
        IAL_R("idiInit - %s = 0x%lx", libName, static_cast<unsigned long>(*value));
        return true;
    }
    IAL_R("idiInit - environment variable '%s' not found !!", libName);
    return false;
}

// Maps the bus type of a card row to the number reported in HwCardInfo. An unknown type is traced
// and becomes 0 without failing the binding. Types 5 to 7 share the result 15; they are also the
// ones for which sys_IdiReset hands over device objects in place of resource lists.
uint32_t busTypeToNdis(uint32_t busType) {
    switch (busType) {
    case 1: return 1;
    case 4: return 3;
    case 3:
    case 9: return 5;
    case 2: return 8;
    case 5:
    case 6:
    case 7: return 15;
    default:
        IAL_E("Unsupported bustype %d from cardtype", static_cast<int>(busType));
        return 0;
    }
}

} // namespace

namespace {

// Reads a text from the registry first, then from the library. One byte less than the room is
// offered and the last byte is set to zero afterwards, so the result is terminated whatever the
// parser wrote. The buffer is cleared before each source and again on a miss, so a failed registry
// read cannot show through and false means an empty text. The room must be at least 1.
bool readText(NDIS_HANDLE cfg, uint32_t adapterIndex, const char* regName, const char* libName, char* out,
              size_t room, bool* fromRegistry = nullptr) {
    std::memset(out, 0, room);
    EnvEntry e{regName, ENV_TYPE_STRING, 0, out, static_cast<uint32_t>(room - 1), 0};
    if (cfg && sys_ParseEnv(cfg, &e) == 0) {
        out[room - 1] = 0;
        if (fromRegistry) *fromRegistry = true;
        IAL_R("idiInit - %s = \"%s\"", libName, out);
        return true;
    }
    if (fromRegistry) *fromRegistry = false;
    std::memset(out, 0, room);
    EnvEntry l{libName, ENV_TYPE_STRING, 0, out, static_cast<uint32_t>(room - 1), 0};
    if (sys_ParseCfglib(adapterIndex, &l) == 0) {
        out[room - 1] = 0;
        IAL_R("idiInit - %s = \"%s\"", libName, out);
        return true;
    }
    std::memset(out, 0, room);
    IAL_R("idiInit - environment variable '%s' not found !!", libName);
    return false;
}

// Card types accepted here get protocol 34 and no switch type in idiInit, and their numbers come
// from readMSNs alone.
bool isAnalogRow(uint32_t cardType) {
    switch (cardType) {
    case 77: case 78: case 89: case 90: case 92: case 93: return true;
    default: return cardType >= 104 && cardType <= 109;
    }
}

// Turns a switch type, which is a single bit, into a protocol number. Zero keeps the current
// protocol, which is how virtual cards stay at 0 and analog ones at 34. A value with two bits set,
// such as 0x3, matches no case and gives -1, on which idiInit gives up. The default switch type
// 128 (0x80) gives protocol 0.
int protocolOfSwitchType(uint32_t st, uint32_t current) {
    switch (st) {
    case 0: return static_cast<int>(current);
    case 0x1: return 9;
    case 0x2: return 6;
    case 0x4: case 0x8: case 0x800: return 5;
    case 0x10: return 7;
    case 0x20: return 1;
    case 0x40: return 3;
    case 0x80: case 0x400: case 0x2000: return 0;
    case 0x100: return 12;
    case 0x200: return 2;
    case 0x1000: return 8;
    case 0x4000: return 11;
    case 0x80000000: return 19;
    default: return -1;
    }
}

// Refines the basic protocol by the extended switch type, compared as a whole value and not bit by
// bit. Switch type 0x2 gives protocol 6, and extension 0x1 then makes it 13. Extensions exist for
// the basic protocols 0, 5, 6 and 9; an unknown combination is traced and the basic protocol
// returned, so it does not fail the binding.
uint32_t extendedProtocol(uint32_t prot, uint32_t ext, uint32_t st) {
    if (prot == 0) {
        switch (ext) {
        case 0x20: return 0;
        case 0x40: return 32;
        case 0x100: return 7;
        case 0x200: return 18;
        case 0x400: return 20;
        case 0x800: return 21;
        case 0x8000: return 25;
        case 0x100000: return 28;
        case 0x400000: return 30;
        case 0x2000000: return 35;
        default: break;
        }
    } else if (prot == 5 || prot == 6 || prot == 9) {
        switch (ext) {
        case 0x1: return 13;
        case 0x2: return 14;
        case 0x4: return 15;
        case 0x8: return 16;
        case 0x10: return 17;
        case 0x80: return 19;
        case 0x1000: return 22;
        case 0x2000: return 23;
        case 0x4000: return 24;
        case 0x10000: return 26;
        case 0x20000: return 27;
        case 0x200000: return 29;
        case 0x800000: return 31;
        default: break;
        }
    } else {
        IAL_E("idiInit - extended switch type unsupported!");
        return prot;
    }
    IAL_E("idiInit -  unsupported extended switch type 0x%x for switch type 0x%x", ext, st);
    return prot;
}

} // namespace

// Translates the configured NumberTypeMSN into the check mode kept in the controller records: 0
// becomes 1, 1 becomes 2, 2 becomes 0 (no check) and 3 stays 3. All ones also means no check, and
// any other value is taken as mode 2. readMSNs and rereadOads both go through here so that they
// agree on the meaning.
uint8_t ialNumberCheckMode(uint32_t v) {
    switch (v) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 0;
    case 3: return 3;
    case 0xFFFFFFFF: return 0;
    default: return 2;
    }
}

namespace {

// Splits a list of numbers at blanks, ';', tabs and NULs (a multi-string
// arrives NUL-separated).
std::vector<std::string> splitNumbers(const char* text, size_t len) {
    std::vector<std::string> out;
    std::string cur;
    // The extra round at i == len supplies a NUL, so a last number without a separator behind it
    // is still stored. Commas separate as well, and runs of separators yield no empty entries:
    // "12;;34" gives two numbers.
    for (size_t i = 0; i <= len; ++i) {
        const char c = i < len ? text[i] : 0;
        if (c == 0 || c == ' ' || c == ';' || c == '\t' || c == ',') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// Stores how many B channels of controller i are in use; idiInit later copies the array to the
// configuration record. The division relies on idiInit having refused card rows with zero
// controllers, and the index on its check against IAL_MAX_CONTROLLERS.
void readUsedLines(IalConfigRecord* cfg, IdiAdapterEntry& ent, uint32_t index, uint32_t i) {
    const uint32_t perController = ent.Lines / ent.Controller;
    char name[64];
    std::snprintf(name, sizeof name, "%u\\LineEndPoints", i);
    uint32_t used = perController;
    if (!readNumber(cfg->configHandle, index, name, name, &used)) {
        IAL_R("idiInit - environment variable '%s' not found !! ==> assume %d B-channels", name,
              static_cast<int>(perController));
        // Set once more, so the fallback does not depend on what a failed parser left in the
        // variable.
        used = perController;
    }
    // The limit is applied before the value is narrowed to 16 bits, so a huge configured number
    // ends at IAL_MAX_LINES and does not wrap to a small one.
    ent.usedLines[i] = static_cast<uint16_t>(used > IAL_MAX_LINES ? IAL_MAX_LINES : used);
}

// Reads one number per B channel into flat lists at i * per + k. With two controllers of two
// channels each, channel 0 of controller 1 lands at position 2. sys_IdiConfigureOad later reads
// the lists with the line index, so both must count lines in the same way.
int readOADs(IalConfigRecord* cfg, IdiAdapterEntry& ent, uint32_t index) {
    const uint32_t per = ent.Lines / ent.Controller;
    // With more than one controller, two channels each are required unless the protocol is 7: four
    // lines on four controllers give one channel each and fail the whole binding. A single
    // controller passes with any count.
    if (ent.Controller > 1 && per != 2 && ent.protocol != 7) {
        IAL_F("idiInit ==> ambiguous B/D-channel counts (%ld/%ld)", static_cast<long>(ent.Lines),
              static_cast<long>(ent.Controller));
        return -1;
    }
    // Tells sys_IdiConfigureOad to take a line's number from the phone list and not from the
    // controller records.
    ent.msn = false;
    ent.phone.assign(ent.Lines, std::string());
    ent.temp.assign(ent.Lines, std::string());
    for (uint32_t i = 0; i < ent.Controller; ++i) {
        readUsedLines(cfg, ent, index, i);
        for (uint32_t k = 0; k < per; ++k) {
            char name[80], text[61];
            std::snprintf(name, sizeof name, "%u\\%u\\IsdnPhoneNumber", i, k);
            if (readText(cfg->configHandle, index, name, name, text, sizeof text)) ent.phone[i * per + k] = text;
            // The second list has two uses: subaddresses under protocol 7, SPIDs otherwise. A
            // reader therefore has to look at the protocol before using an entry;
            // sys_IdiConfigureOad uses it for protocol 7.
            if (ent.needSpids || ent.protocol == 7) {
                std::snprintf(name, sizeof name, "%u\\%u\\%s", i, k, ent.protocol == 7 ? "IsdnSubaddress" : "IsdnSpid");
                if (readText(cfg->configHandle, index, name, name, text, sizeof text)) ent.temp[i * per + k] = text;
            }
        }
    }
    return 0;
}

// Builds one number record per controller: the configured check mode, the used lines and the list
// of subscriber numbers, after which the mode is adjusted to what the list holds. Missing settings
// lead to an empty list with mode 0, so the function has no failing path.
int readMSNs(IalConfigRecord* cfg, IdiAdapterEntry& ent, uint32_t index) {
    ent.msn = true;
    const uint32_t B = ent.Lines;
    // (A virtual adapter's B channels are its configured lines, of which at
    // most IAL_MAX_LINES are used.)
    const size_t room = B < 11 ? 600 : static_cast<size_t>(std::min(B, IAL_MAX_LINES)) * 60;
    for (uint32_t i = 0; i < ent.Controller; ++i) {
        IdiControllerNumbers& rec = ent.numbers[i];
        rec = IdiControllerNumbers{};
        rec.controller = static_cast<uint8_t>(i);
        rec.valid = true;
        char regName[80], libName[80];
        std::snprintf(regName, sizeof regName, "%u\\VendorSpecific\\NumberTypeMSN", i);
        std::snprintf(libName, sizeof libName, "%u\\NumberTypeMSN", i);
        uint32_t v = 0;
        if (readNumber(cfg->configHandle, index, regName, libName, &v)) {
            rec.mode = ialNumberCheckMode(v);
        } else {
            rec.mode = 3;
            IAL_R("idiInit - Line %d NumberTypeMSN not available ", static_cast<int>(i));
        }
        readUsedLines(cfg, ent, index, i);
        std::snprintf(libName, sizeof libName, "%u\\IsdnMultiSubscriberNumbers", i);
        // Up to 600 bytes of numbers, or 60 a B channel on larger cards. In
        // the registry the list is a list of texts (a single text reads as a
        // list of one); the library gives one text.
        std::vector<char> text(room + 2, 0);
        // The length is kept apart from the text because a multi-string contains NULs between its
        // numbers; strlen would stop behind the first one.
        size_t textLength = 0;
        bool fromRegistry = false;
        bool found = false;
        if (cfg->configHandle) {
            // The parser is offered room + 1 of the room + 2 bytes, which leaves a final zero in
            // place. The length it reports is cut to the room before the text is split.
            EnvEntry m{libName, ENV_TYPE_MULTI_STRING, 0, text.data(), static_cast<uint32_t>(room + 1), 0};
            if (sys_ParseEnv(cfg->configHandle, &m) == 0) {
                found = fromRegistry = true;
                textLength = std::min<size_t>(m.length, room);
                IAL_R("idiInit - %s = \"%s\"", libName, text.data());
            }
        }
        if (!found) {
            // The null handle makes readText skip the registry, which has just been tried, and go
            // to the library.
            found = readText(nullptr, index, libName, libName, text.data(), text.size());
            textLength = found ? std::strlen(text.data()) : 0;
        }
        // The configured mode counts only together with a list from the registry. For a library
        // list, or none, it starts again from 0 and the number count below decides.
        if (!fromRegistry) rec.mode = 0;
        std::vector<std::string> nums = found ? splitNumbers(text.data(), textLength) : std::vector<std::string>{};
        // A check was configured but there is nothing to compare with, so the check is switched
        // off.
        if (nums.empty() && rec.mode != 0) {
            IAL_R("idiInit - Line %d - set no number check", static_cast<int>(i));
            rec.mode = 0;
        }
        // Modes 1 and 2 later fill the controller's number table, hence the limit of
        // IAL_NUMBER_ENTRIES. In the other modes more numbers than B channels could not be
        // assigned, and the surplus at the end is dropped.
        const size_t limit = (rec.mode == 1 || rec.mode == 2) ? IAL_NUMBER_ENTRIES : B;
        if (nums.size() > limit) nums.resize(limit);
        // Settles the mode by the count. In modes 1 and 2 a single number means mode 2. From mode
        // 0 or 3, a list with one number, fewer than 10 numbers, or fewer than 10 lines becomes
        // mode 2, and otherwise mode 3: with 30 lines, 5 numbers give mode 2 and 12 numbers give
        // mode 3, where a line takes the number at its own position.
        if (rec.mode == 1 || rec.mode == 2) {
            if (nums.empty()) rec.mode = 0;
            else if (nums.size() == 1) rec.mode = 2;
        } else if (!nums.empty()) {
            rec.mode = (nums.size() == 1 || B < 10 || nums.size() < 10) ? 2 : 3;
        }
        for (size_t n = 0; n < nums.size(); ++n)
            IAL_R("idiInit - line %d MSN_%d = '%s'", static_cast<int>(i), static_cast<int>(n), nums[n].c_str());
        rec.numbers = nums;
    }
    return 0;
}

// Second pass for cards with more than two B channels per controller: adds the phone numbers
// configured per channel to the records that readMSNs has built. It has to run after readMSNs, as
// a record that is not valid or carries another controller's number fails the binding.
int rereadOads(IalConfigRecord* cfg, IdiAdapterEntry& ent) {
    const uint32_t B = ent.Lines / ent.Controller;
    for (uint32_t i = 0; i < ent.Controller; ++i) {
        IdiControllerNumbers& rec = ent.numbers[i];
        if (!rec.valid || rec.controller != i) {
            IAL_F("idiInit - illegal line in phoneNumber area");
            return -1;
        }
        char name[80];
        std::snprintf(name, sizeof name, "%u\\VendorSpecific\\NumberTypeMSN", i);
        uint32_t v = 0;
        EnvEntry e{name, ENV_TYPE_ULONG, 0, &v, 4, 0};
        // The number of entries this pass may add to one controller, by default one per B channel.
        // Entries already in the list are not counted.
        size_t room = B;
        if (cfg->configHandle && sys_ParseEnv(cfg->configHandle, &e) == 0) {
            IAL_R("idiInit - Line %d NumberTypeMSN=0x%x", static_cast<int>(i), v);
            // Value 0 is mode 1 to readMSNs. The subscriber list then stands as read, and the
            // numbers per channel are not looked at.
            if (v == 0) {
                if (rec.mode != 1) IAL_R("idiInit - readMSN and rereadOads unequal NumberTypeMSN");
                continue;
            }
            // The value means what it means to readMSNs and to the run-time
            // setter: 2 no check (0), 3 single number (3).
            if (v == 2 || v == 3) {
                const uint8_t mode = ialNumberCheckMode(v);
                if (rec.mode != mode) IAL_R("idiInit - readMSN and rereadOads unequal NumberTypeMSN");
                rec.mode = mode;
            } else {
                // The other values mean mode 2, where numbers end in the controller's table, so
                // the room is the table's size and no longer the channel count.
                if (rec.mode != 2) IAL_R("idiInit - readMSN and rereadOads unequal NumberTypeMSN");
                room = IAL_NUMBER_ENTRIES;
            }
        } else {
            // Without a registry value the mode starts at 0, and the first channel number found
            // below raises it to 3.
            rec.mode = 0;
        }
        size_t used = 0;
        for (uint32_t k = 0; k < B; ++k) {
            char key[80], text[61] = {};
            std::snprintf(key, sizeof key, "%u\\%u\\IsdnPhoneNumber", i, k);
            EnvEntry t{key, ENV_TYPE_STRING, 0, text, sizeof text - 1, 0};
            // A channel without a number is passed over and uses up no room.
            if (!cfg->configHandle || sys_ParseEnv(cfg->configHandle, &t) != 0 || !text[0]) {
                IAL_R("idiInit - %s not available", key);
                continue;
            }
            IAL_R("idiInit - %s=%s", key, text);
            if (used >= room) {
                IAL_R("idiInit - take only %d numbers instead of %d", static_cast<int>(k), static_cast<int>(B));
                break;
            }
            // In modes 0 and 3 numbers are appended even when equal, because sys_IdiConfigureOad
            // picks by position there and two channels may share a number. In the remaining modes
            // the list is a set to compare with, so a number already present is not added again
            // and does not count as used.
            if (rec.mode == 0) {
                rec.mode = 3;
                rec.numbers.push_back(text);
                ++used;
            } else if (rec.mode == 3) {
                rec.numbers.push_back(text);
                ++used;
            } else if (std::find(rec.numbers.begin(), rec.numbers.end(), std::string(text)) == rec.numbers.end()) {
                rec.numbers.push_back(text);
                rec.mode = 2;
                ++used;
            }
        }
    }
    return 0;
}

} // namespace

// First stage of the binding, from configuration alone and without calling a controller. It blanks
// the entry, reads the settings, sorts the card into virtual, analog or ISDN, derives protocol and
// line count, and reads the own numbers. The entry becomes visible to the table scans at the end,
// when miniportHandle is set, so an early return leaves it unbound. sys_IdiInit has to follow
// before requests can be sent.
int idiInit(IalConfigRecord* cfg) {
    // The upper half of the line id base is the adapter index: 0x00030000 belongs to adapter 3.
    const uint32_t index = cfg->lineIdBase >> 16;
    if (index >= IAL_MAX_ADAPTERS) return -1;
    IdiAdapterEntry& ent = idiAdapters[index];
    ent = IdiAdapterEntry{};

    // These values stand when a setting is missing. A missing card type (all ones) means a virtual
    // adapter with two lines. The list of supported switch types starts at 0, so a real ISDN card
    // without that setting is refused by the mask test below.
    uint32_t cardType = 0xFFFFFFFF, wanEndpoints = 2, numD = 1, loopback = 0;
    uint32_t switchTypes = 0, switchType = 128, extType = 0;
    readNumber(cfg->configHandle, index, "VendorSpecific\\CardTypeNum", "CardTypeNum", &cardType);
    readNumber(cfg->configHandle, index, "WanEndpoints", "WanEndpoints", &wanEndpoints);
    readNumber(cfg->configHandle, index, "IsdnNumDChannels", "IsdnNumDChannels", &numD);
    readNumber(cfg->configHandle, index, "IsdnSwitchTypes", "IsdnSwitchTypes", &switchTypes);
    readNumber(cfg->configHandle, index, "IsdnSwitchType", "IsdnSwitchType", &switchType);
    readNumber(cfg->configHandle, index, "ExtendedSwitchType", "ExtendedSwitchType", &extType);
    readNumber(cfg->configHandle, index, "VendorSpecific\\LoopBack", "LoopBack", &loopback);
    ent.loopback = loopback;
    ent.protocol = 0;

    uint32_t lines = wanEndpoints ? wanEndpoints : 1;
    bool virt = false;
    // These three values need no card row. Switch type 0 keeps protocol 0 and also stops the
    // extended type from being applied.
    if (cardType == 0 || cardType == 0xFFFFFFFF || cardType == 0xFFFFFFFE) {
        ent.Cardtype = IDI_CARDTYPE_VIRTUAL;
        ent.Controller = 1;
        ent.Lines = lines;
        ent.kind = IDI_KIND_VIRTUAL;
        virt = true;
        switchType = 0;
        IAL_R("idiInit ==> virtual card type with %d lines", static_cast<int>(lines));
    } else if (cardType > 118) {
        IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
        return -1;
    } else {
        IdiCardRow row{};
        // A row with zero controllers is refused here because the line count is divided by the
        // controller count further down and in the number readers.
        if (!g_ops.cardRow || !g_ops.cardRow(cardType, &row) || row.controllers == 0) {
            IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
            return -1;
        }
        ent.row = row;
        ent.hasRow = true;
        ent.Cardtype = cardType;
        // This type has a row and takes its controller count from it, but its lines come from the
        // configuration. From here on it is handled as virtual, which decides among other things
        // how sys_IdiReset treats it.
        if (cardType == IDI_CARDTYPE_MTPX) {
            ent.kind = IDI_KIND_VIRTUAL;
            ent.Controller = row.controllers;
            ent.Lines = lines;
            virt = true;
            switchType = 0;
            IAL_R("idiInit ==> virtual Mtpx adapter with %d lines", static_cast<int>(lines));
        } else if (isAnalogRow(cardType)) {
            ent.kind = row.family == 1 ? IDI_KIND_PASSIVE : IDI_KIND_ACTIVE;
            // Set before protocolOfSwitchType is called; with switch type 0 that function hands
            // the 34 back unchanged.
            ent.protocol = 34;
            ent.Controller = row.controllers;
            ent.Lines = row.bChannels * row.controllers;
            switchType = 0;
        } else {
            // Each controller has one D channel, so a differing configured count means that the
            // settings belong to another card type.
            if (numD != row.controllers) {
                IAL_F("idiInit ==> NumDChannels don't match with cardtype(%d/%d)", static_cast<int>(numD),
                      static_cast<int>(row.controllers));
                return -1;
            }
            ent.kind = row.family == 1 ? IDI_KIND_PASSIVE : IDI_KIND_ACTIVE;
            ent.Controller = row.controllers;
            ent.Lines = row.bChannels * row.controllers;
            const uint32_t D = row.controllers;
            // From 23 lines per controller upward, the configured count is replaced by what the
            // switch type allows. With one controller, 30 endpoints and switch type 0x2 the result
            // is 23 lines, with extension 0x80 it is 24, and a switch type outside 0x1E with
            // extension 0x100000 gives 31. If no case fits, or with fewer lines, the configured
            // count stays. ent.Lines keeps the count from the card row in any case.
            if (lines >= 23 * D) {
                if (switchType & 0x1E) {
                    lines = (extType == 0x80 || extType == 0x200000 || extType == 0x800000) ? 24 * D : 23 * D;
                } else if (extType == 0x200) {
                    lines = 23 * D;
                } else if (extType == 0x100000 || extType == 0x400000) {
                    lines = 31 * D;
                }
            }
            // Makes readOADs fetch SPIDs, which is done for these switch types and at most two B
            // channels per controller.
            ent.needSpids = (switchType & 0x80F) && row.bChannels <= 2;
            // Both values are bit masks: the chosen switch type must be among those listed as
            // supported.
            if (!(switchType & switchTypes)) {
                IAL_F("idiInit - unsupported ISDN switch type configured");
                return -1;
            }
        }
    }
    // The per-controller arrays of the entry are indexed up to this count, so a larger one has to
    // be refused before numbers are read.
    if (ent.Controller > IAL_MAX_CONTROLLERS) {
        IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
        return -1;
    }
    const int prot = protocolOfSwitchType(switchType, ent.protocol);
    if (prot < 0) {
        IAL_F("idiInit - illegal ISDN switch type configured");
        return -1;
    }
    ent.protocol = static_cast<uint32_t>(prot);
    // Without a switch type the extension is ignored, which leaves virtual and analog adapters
    // with their basic protocol.
    if (extType && switchType) ent.protocol = extendedProtocol(ent.protocol, extType, switchType);
    ent.switchType = switchType;
    if (lines == 0) {
        IAL_F("idiInit - no configured ports found !!");
        return -1;
    }
    // Too many lines do not fail the binding. The count reported in cfg->numLines is cut, while
    // ent.Lines keeps the full number and so the line positions per controller.
    if (lines > IAL_MAX_LINES) {
        IAL_E("idiInit - restricted access to %d ports", static_cast<int>(IAL_MAX_LINES));
        lines = IAL_MAX_LINES;
    }

    // Own numbers.
    const uint32_t per = ent.Lines / ent.Controller;
    int r;
    // Chooses where numbers come from. Virtual and analog adapters and switch types within 0x77E0
    // use the subscriber lists. Other cards with more than two channels per controller use the
    // lists plus the numbers per channel, unless the protocol is 7. The rest use one number per
    // channel. The default 0x80 takes the first way, 0x2 with 23 channels the second and 0x2 with
    // two channels the third.
    if (virt || isAnalogRow(ent.Cardtype) || (switchType & 0x77E0)) {
        r = readMSNs(cfg, ent, index);
    } else if (per > 2 && ent.protocol != 7) {
        r = readMSNs(cfg, ent, index);
        if (r == 0) r = rereadOads(cfg, ent);
    } else {
        r = readOADs(cfg, ent, index);
    }
    if (r != 0) {
        IAL_F("idiInit - Error reading own numbers!");
        // Drops number lists that may be half filled, so nothing of the failed attempt remains in
        // the table.
        ent = IdiAdapterEntry{};
        return -1;
    }

    // From here the entry counts as bound. This has to stay behind the last failing return, or the
    // table scans would find an adapter that was never completed.
    ent.miniportHandle = cfg->miniportHandle;
    std::snprintf(ent.DriverName, sizeof ent.DriverName, "Telbrix");
    ++idiBoundCount;
    cfg->numControllers = ent.Controller;
    cfg->numLines = lines;
    std::memcpy(cfg->usedLines, ent.usedLines, sizeof cfg->usedLines);
    IAL_R("idiInit - Adapter %d (%s) - (prot %d) number of B channels is %d/%d", static_cast<int>(index),
          ent.kind == IDI_KIND_VIRTUAL ? "virtual" : "card", static_cast<int>(ent.protocol),
          static_cast<int>(lines), static_cast<int>(ent.Lines));
    return 0;
}

// Fills the card info of controller 0 from the entry made by idiInit and copies it to the other
// controllers. It clears the whole record, including the started mark and the extended features
// that sys_IdiInit sets, so it belongs between those two calls.
void ialSetCardInfo(IAL_CONTEXT* ctx) {
    const IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(ctx)];
    HwCardInfo* c = ctx->hwInfo->cardInfo;
    std::memset(c, 0, sizeof *c);
    if (ent.Cardtype == IDI_CARDTYPE_VIRTUAL) {
        c->Cardtype = 0xFFFE;
        c->bearerMask = 0xB4B;
        c->Bustype = 0;
    } else {
        c->Cardtype = static_cast<uint16_t>(ent.Cardtype);
        // Starts from 0x9 and adds bits for the features of the card row. Features 0x1 and 0x2
        // together give 0x4B; with 0x8 and 0x10 as well the result is 0xB4B, the same mask a
        // virtual card gets.
        uint32_t mask = 0x9;
        if (ent.row.features & 0x1) mask |= 0x40;
        if (ent.row.features & 0x2) mask |= 0x2;
        if (ent.row.features & 0x8) mask |= 0x300;
        if (ent.row.features & 0x10) mask |= 0x800;
        c->bearerMask = mask;
        c->Bustype = ent.Cardtype == IDI_CARDTYPE_MTPX ? 0 : busTypeToNdis(ent.row.busType);
    }
    c->bearerMask &= 0x7FFFF;
    c->NumBChannels = static_cast<uint16_t>(ent.Lines);
    c->Protocol = ent.protocol;
    for (uint32_t i = 1; i < ctx->numControllers; ++i) ctx->hwInfo->cardInfo[i] = *c;
    // The entry keeps a pointer into the context and no copy, so the context must live until
    // sys_IdiHalt blanks the entry. sys_IdiCheck and sys_IdiReconfigure treat a null pointer here
    // as a missing card.
    idiAdapters[ialAdapterIndex(ctx)].cardInfo = c;
}

namespace {

// Reads a string property of the device as narrow text into `out` (size
// bytes); failures are traced and answer false.
bool GetDeviceProperty(DEVICE_OBJECT* dev, DEVICE_REGISTRY_PROPERTY prop, const char* name, char* out, size_t size) {
    out[0] = 0;
    uint32_t need = 0;
    // The first call passes no buffer and merely asks for the size, so "buffer too small" is the
    // expected answer and anything else a failure. The output was emptied before, which leaves an
    // empty text on each failing return.
    NTSTATUS st = IoGetDeviceProperty(dev, prop, 0, nullptr, &need);
    if (st != STATUS_BUFFER_TOO_SMALL || need == 0) {
        IAL_F("GetDeviceProperty: IoGetDeviceProperty(%s) ==> 0x%08x", name, st);
        return false;
    }
    const size_t chars = need / sizeof(char16_t);
    // The size is reported in bytes and halved to characters. A count equal to the output size is
    // accepted, as it includes the terminator.
    if (chars > size) {
        IAL_F("GetDeviceProperty: %s ==> result buffer too small (%d >= %d)", name, static_cast<int>(chars),
              static_cast<int>(size));
        return false;
    }
    std::vector<char16_t> wide(chars + 1, 0);
    st = IoGetDeviceProperty(dev, prop, static_cast<uint32_t>(chars * sizeof(char16_t)), wide.data(), &need);
    if (st != STATUS_SUCCESS) {
        IAL_F("GetDeviceProperty: IoGetDeviceProperty(%s) ==> 0x%08x", name, st);
        return false;
    }
    size_t i = 0;
    // Copying stops at the first NUL, so of a list of texts, such as the hardware ids, the first
    // one is returned. Characters outside ASCII become '?', and the loop leaves room for the
    // terminator.
    for (; i + 1 < size && wide[i]; ++i) out[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
    out[i] = 0;
    return true;
}

// Step 2 of the binding: the instance number of the device's driver key goes
// into the key as "VendorSpecific\DriverInstance" and behind the driver name.
void idiWriteDriverInstance(IdiAdapterEntry& ent, DEVICE_OBJECT* pdo) {
    char key[64];
    if (!GetDeviceProperty(pdo, DevicePropertyDriverKeyName, "DevicePropertyDriverKeyName", key, sizeof key)) return;
    const char* slash = std::strrchr(key, '\\');
    const char* num = slash ? slash + 1 : key;
    while (*num == '0') ++num;
    // The last part of the driver key without its leading zeros: a key ending in "\0003" gives
    // "3", and one ending in "\0000" gives "0" because the empty rest is replaced.
    std::string instance = *num ? std::string(num) : std::string("0");
    const std::string driverKey = std::string(DRIVER_KEY_ROOT) + key;
    NTSTATUS st = RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, driverKey.c_str());
    if (st != STATUS_SUCCESS) {
        // Registry trouble is traced and no more. The name is extended below all the same, since
        // sys_IdiInit passes it to the add function.
        IAL_F("idiInit - OpenConfig (%s) failed (0x%x)", key, st);
    } else {
        std::u16string wide(instance.begin(), instance.end());
        st = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, (driverKey + "\\VendorSpecific").c_str(), "DriverInstance",
                                   REG_SZ, wide.c_str(), static_cast<uint32_t>((wide.size() + 1) * sizeof(char16_t)));
        if (st != STATUS_SUCCESS)
            IAL_F("idiInit - 'DriverInstance' update failed 0x%lx", static_cast<unsigned long>(st));
    }
    const size_t len = std::strlen(ent.DriverName);
    // The 1 counts the dash, and the strict comparison leaves room for the terminator. "Telbrix"
    // with instance 3 becomes "Telbrix-3"; a name that would not fit stays without its number.
    if (len + 1 + instance.size() < sizeof ent.DriverName) {
        std::snprintf(ent.DriverName + len, sizeof ent.DriverName - len, "-%s", instance.c_str());
    } else {
        IAL_F("addDeviceName: buffer to small for %s-%s", ent.DriverName, instance.c_str());
    }
}

// Compares the text after `start` (leading zeros skipped) with the id in
// hexadecimal.
int compareDeviceId(const char* ident, const char* start, uint32_t id) {
    char hex[16];
    // The id is printed without leading zeros, which is why those of the text are skipped before
    // comparing.
    std::snprintf(hex, sizeof hex, "%X", id);
    const size_t n = std::strlen(hex);
    const char* p = start;
    if (p)
        while (*p == '0' && p[1]) ++p;
    // The character behind the match must not be another hexadecimal digit, or id 0x12 would also
    // match "0123". With id 0x12, "0012&" is reduced to "12&" and matches. A null start, when the
    // marker was not found in the identification, counts as a mismatch.
    if (p && std::strlen(p) >= n && strncasecmp(p, hex, n) == 0 && !std::isxdigit(static_cast<unsigned char>(p[n]))) {
        IAL_L("checkHardwareId - Device Id 0x%x matches", id);
        return 0;
    }
    IAL_F("checkHardwareId - Device Id mismatch (:%s: != :%s: %d Bytes)", p ? p : ident, hex, static_cast<int>(n));
    return -1;
}

} // namespace

namespace {

// The comparison of a hardware identification with the card type's row.
int compareHardwareId(const IdiCardRow& row, const char* ident, uint32_t cardType) {
    // Bus types 3 and 9 are compared by the text behind "DEV_", and type 1 by the text behind the
    // vendor code unless the row's family exempts it. The other types have nothing to compare and
    // pass, some with a trace, so -1 means that a comparison was made and failed.
    switch (row.busType) {
    case 3:
    case 9: {
        const char* dev = strcasestr(ident, "DEV_");
        return compareDeviceId(ident, dev ? dev + 4 : nullptr, row.hwSubId);
    }
    case 1: {
        if (row.family == 2 || row.hwFamily == 1) return 0;
        const char* v = strcasestr(ident, IDI_ISA_VENDOR_CODE);
        return compareDeviceId(ident, v ? v + std::strlen(IDI_ISA_VENDOR_CODE) : nullptr, row.hwSubId);
    }
    case 0:
        if (cardType != IDI_CARDTYPE_MTPX)
            IAL_F("checkHardwareId - illegal bustype %d for CardType %d", 0, static_cast<int>(cardType));
        return 0;
    case 5:
        return 0;
    default:
        IAL_F("checkHardwareId - cannot compare device id, unknown bustype %d", static_cast<int>(row.busType));
        return 0;
    }
}

// checkHardwareId, leaving the identification read in `ident` (empty when
// none was read).
int readAndCheckHardwareId(DEVICE_OBJECT* physicalDevice, uint32_t cardType, char (&ident)[IDI_HARDWARE_ID_MAX]) {
    // An unknown card row or an unreadable property passes with 0: a card is refused for a
    // differing id, not for an id that could not be read. sys_IdiInit passes the entry's own
    // buffer, so the text stays available to checkBoundHardwareId.
    ident[0] = 0;
    IdiCardRow row{};
    if (!g_ops.cardRow || !g_ops.cardRow(cardType, &row)) return 0;
    if (!GetDeviceProperty(physicalDevice, DevicePropertyHardwareID, "DevicePropertyHardwareID", ident, sizeof ident))
        return 0;
    return compareHardwareId(row, ident, cardType);
}

} // namespace

// Checks a device against a card type without touching the adapter table; the identification read
// is dropped afterwards. Returns 0 when it passes and -1 on a mismatch.
int checkHardwareId(DEVICE_OBJECT* physicalDevice, uint32_t* protocol, uint32_t cardType) {
    (void)protocol;
    char ident[IDI_HARDWARE_ID_MAX];
    return readAndCheckHardwareId(physicalDevice, cardType, ident);
}

// Repeats the comparison with the text saved at the binding, so the device is not asked again. The
// row is looked up by the entry's present card type, which sys_IdiInit may have replaced by the
// one the controller reported. An index outside the table passes.
int checkBoundHardwareId(uint32_t adapterIndex) {
    if (adapterIndex >= IAL_MAX_ADAPTERS) return 0;
    const IdiAdapterEntry& ent = idiAdapters[adapterIndex];
    IdiCardRow row{};
    if (!g_ops.cardRow || !g_ops.cardRow(ent.Cardtype, &row)) return 0;
    // Nothing read at the binding passes, as a failed read does.
    if (!ent.hardwareId[0]) return 0;
    return compareHardwareId(row, ent.hardwareId, ent.Cardtype);
}

// Second stage of the binding, after idiInit and ialSetCardInfo. It completes the driver name,
// compares the hardware id, has the adapter layer fill in handles and request functions, then asks
// controller 0 for its state and features. Returns 0, or -1 when the id differs, the add fails or
// the controller reports an unexpected state.
int sys_IdiInit(IAL_CONTEXT* ctx) {
    const uint32_t index = ialAdapterIndex(ctx);
    IdiAdapterEntry& ent = idiAdapters[index];
    HwCardInfo* card0 = ctx->hwInfo->cardInfo;
    {
        DEVICE_OBJECT* pdo = nullptr;
        NdisMGetDeviceProperty(ent.miniportHandle, &pdo, nullptr, nullptr, nullptr, nullptr);
        if (pdo) {
            // Has to come before the add, because the add function and the failure event use the
            // completed name.
            idiWriteDriverInstance(ent, pdo);
        } else if (ent.kind != IDI_KIND_VIRTUAL) {
            IAL_F("idiInit: PhysicalDevice ==> NULL");
        }
        if (ent.kind != IDI_KIND_VIRTUAL) {
            if (readAndCheckHardwareId(pdo, ent.Cardtype, ent.hardwareId) != 0) return -1;
            for (uint32_t i = 0; i < ctx->numControllers; ++i) ctx->hwInfo->cardInfo[i].Protocol = ent.protocol;
        }
    }
    if (!ent.loopback) {
        int ok = 0;
        if (g_ops.addDevice) {
            IAL_L("idiInit - AddDevice adapter=%d DeviceKey=%s mpHandle=%p", static_cast<int>(index), ent.DriverName,
                  ent.miniportHandle);
            // The add function receives the entry's handle and request arrays; the request
            // functions used from here on are the ones found there afterwards. Zero means failure,
            // as does a missing add function.
            ok = g_ops.addDevice(ent.kind, ent.handles, ent.requests, ent.DriverName, index);
        }
        if (!ok) {
            char inst[16];
            std::snprintf(inst, sizeof inst, "%u", index);
            DBG_EVENT(EVENT_HARDWARE_INIT_FAILED, ent.DriverName, inst, static_cast<const char*>(nullptr));
            // Clearing the handle unbinds the entry: the scans skip it, and sys_IdiHalt with the
            // context's real handle returns without removing anything.
            ent.miniportHandle = nullptr;
            ent.Controller = 0;
            ent.Lines = 0;
            ent.protocol = 0;
            ent.Cardtype = 0;
            return -1;
        }
    }
    // Until this is set, sys_IdiCheck reports success without asking the controller.
    card0->started = card0;
    if (ent.loopback) {
        // A loopback adapter has no controller behind it, so its lines are marked dead and the
        // state and feature queries are left out.
        for (uint32_t i = 0; i < ctx->numLines; ++i) {
            ctx->ilinks[i].sigId = 0;
            ctx->ilinks[i].state = ISDN_LINK_DEAD;
        }
        return 0;
    }
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    // The block is typed by its Rc and carries its parameters in the bytes b points to, which are
    // part of sync. The answer is therefore read from the same block after the call.
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    b[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_FULL_POWER;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent.protocol);
    idiSyncRequest(ent.requests[0], &sync);
    uint8_t answer = b[IDI_SYNC_STATUS_ANS_OFS];
    // A running controller also reports its card type, which replaces the configured one. No
    // answer is accepted, and the card type is then asked with a request of its own for the trace.
    // Any other state ends the binding.
    if (answer == DRIVER_STATUS_OK) {
        uint32_t ct = idiSyncGetU32(&sync, IDI_SYNC_STATUS_INFO_OFS);
        ent.Cardtype = ct;
        card0->Cardtype = static_cast<uint16_t>(ct);
    } else if (answer == 0) {
        ENTITY ctq{};
        ctq.Rc = IDI_SYNC_REQ_CARD_TYPE;
        idiSyncRequest(ent.requests[0], &ctq);
        IAL_L("sys_IdiInit - virtual/real cardtype=%d/%d,", static_cast<int>(ent.Cardtype),
              static_cast<int>(idiSyncGetU32(&ctq, IDI_SYNC_CARD_TYPE_OFS)));
    } else {
        IAL_F("sys_IdiInit - illegal xdi state=0x%x", answer);
        return -1;
    }
    uint8_t features[2] = {0, 0};
    ENTITY xf{};
    xf.Rc = IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES;
    idiSyncPutU32(&xf, IDI_SYNC_XFEAT_LEN_OFS, sizeof features);
    // The controller writes into this local array through the pointer, which works because the
    // request is synchronous and finished on return.
    idiSyncPutPtr(&xf, IDI_SYNC_XFEAT_BUF_OFS, features);
    idiSyncRequest(ent.requests[0], &xf);
    // The array starts at zero, so the valid bit tells a real answer from an untouched buffer.
    // Without it the adapter runs on with no extended features.
    if (features[0] & IDI_XFEATURES_VALID) {
        if (features[0] & WIDE_ID) {
            card0->extended_features |= WIDE_ID;
            IAL_L("sys_IdiInit - XDI provides WIDE_ID feature");
        }
        if (features[0] & NO_CANCEL_RC) {
            card0->extended_features |= NO_CANCEL_RC;
            IAL_L("sys_IdiInit - XDI provides NO_CANCEL_RC feature");
        }
    } else {
        IAL_F("sys_IdiInit - IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES failed!");
    }
    // Controller 0 was asked for all; the others of the adapter take over its features.
    for (uint32_t i = 1; i < ctx->numControllers; ++i) {
        ctx->hwInfo->cardInfo[i].extended_features = card0->extended_features;
        IAL_L("sys_IdiInit - [%d].extended_features=0x%x", static_cast<int>(i), card0->extended_features);
    }
    return 0;
}

// Passes a line's request to the function of its controller. A loopback adapter swallows the
// request, and a missing function is traced; in both cases the callback is not called from here.
void sys_IdiRequest(iLnk* line, ENTITY* e) {
    const uint32_t index = line->lineId >> 16;
    if (index >= IAL_MAX_ADAPTERS) return;
    IdiAdapterEntry& ent = idiAdapters[index];
    if (ent.loopback) return;
    IdiRequestFunc f = line->ctrlIndex < IAL_MAX_CONTROLLERS ? ent.requests[line->ctrlIndex] : nullptr;
    if (!f) {
        IAL_F("sys_IdiRequest - Card %d ==> request function missing", static_cast<int>(index));
        return;
    }
    // Cleared because Rc is tested after the call: an UNKNOWN_COMMAND left from an earlier request
    // would otherwise be delivered as a refusal of this one.
    e->Rc = 0;
    f(e);
    // A controller that is not running refuses a request at once: it leaves
    // UNKNOWN_COMMAND in the entity and calls nobody back. The refusal is
    // delivered as the callback would deliver it, or the request would stay
    // out for good (an ASSIGN sent while the board is unloaded).
    if (e->Req && e->Req != UREMOVE && e->Rc == UNKNOWN_COMMAND && e->callback) e->callback(e);
}

// Says whether the line's controller can be used. Loopback adapters answer yes, and a line without
// card or request function no.
int sys_IdiRunning(iLnk* line) {
    const uint32_t index = line->lineId >> 16;
    if (index >= IAL_MAX_ADAPTERS) return 0;
    const IdiAdapterEntry& ent = idiAdapters[index];
    if (ent.loopback) return 1;
    if (!line->card || !ent.requests[line->ctrlIndex]) return 0;
    // ialSetCardInfo sets at least 0x9 in this mask, so once the card info is filled the answer
    // comes from here and no request is sent.
    if (line->adapter && line->adapter->hwInfo->cardInfo[0].bearerMask) return 1;
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    idiSyncBytes(&sync)[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_FULL_POWER;
    idiSyncRequest(ent.requests[line->ctrlIndex], &sync);
    uint8_t a = idiSyncBytes(&sync)[IDI_SYNC_STATUS_ANS_OFS];
    if (a != DRIVER_STATUS_OK) IAL_E("sys_IdiRunning - illegal xdi state=0x%x", a);
    return 1;
}

namespace {

// These are the basic protocols 5, 6 and 9 together with the values extendedProtocol can derive
// from them. A new extension of that group belongs in both places.
bool singleNumberProtocol(uint32_t p) {
    switch (p) {
    case 5: case 6: case 9: case 13: case 14: case 15: case 16: case 17: case 19: case 22: case 23: case 24:
    case 26: case 27: case 29: case 31: return true;
    default: return false;
    }
}

// Copies a number without leading blanks and tabs; false (and empty) when
// it does not fit the 24-byte field.
bool takeNumber(const std::string& src, char* dst, uint16_t* len) {
    size_t i = 0;
    while (i < src.size() && (src[i] == ' ' || src[i] == '\t')) ++i;
    const std::string n = src.substr(i);
    dst[0] = 0;
    *len = 0;
    // The longest number has 23 characters, as the last byte of the field holds the terminator.
    if (n.size() >= 24) return false;
    std::memcpy(dst, n.c_str(), n.size() + 1);
    *len = static_cast<uint16_t>(n.size());
    return true;
}

} // namespace

// Gives a line its own number and check mode from what idiInit has read. The fields are emptied
// first, so each early return leaves the line without a number. Adapters with one number per
// channel use the phone list; the others use the record of the line's controller. The first line
// of a controller also fills the number table that its other lines share.
void sys_IdiConfigureOad(Link* link, iLnk* line, IAL_CONTEXT* ctx, bool firstOfController) {
    (void)line;
    link->oadLen = 0;
    link->osaLen = 0;
    link->oad[0] = 0;
    link->osa[0] = 0;
    const uint32_t index = link->lineId >> 16;
    if (index >= IAL_MAX_ADAPTERS) return;
    IdiAdapterEntry& ent = idiAdapters[index];
    // Keeps the line index inside the entry and the controller count from being zero before it is
    // divided by.
    if (link->lineIndex >= ent.Lines || ent.Controller == 0) return;
    const uint32_t per = ent.Lines / ent.Controller;
    const uint32_t ctrl = link->ctrlIndex < ent.Controller ? link->ctrlIndex : 0;
    // The context holds one array for all controllers, cut into pieces of IAL_NUMBER_ENTRIES:
    // controller 1 starts right behind the entries of controller 0.
    if (ctx && ctx->numberTables && ctrl < ctx->numControllers)
        link->numberTable = ctx->numberTables + ctrl * IAL_NUMBER_ENTRIES;

    bool single = false;
    // One number per line is used for this protocol group on virtual adapters or with at most two
    // channels per controller, for protocol 7, and whenever readOADs did the reading.
    if (singleNumberProtocol(ent.protocol) && (ent.kind == IDI_KIND_VIRTUAL || per <= 2)) single = true;
    if (ent.protocol == 7) single = true;
    if (!ent.msn) single = true;
    if (single) {
        link->flag_range_check = 3;
        // A line beyond the end of the list gets an empty number. takeNumber likewise leaves the
        // field empty when the text is too long, so an oversized number is dropped, not cut.
        const std::string num = link->lineIndex < ent.phone.size() ? ent.phone[link->lineIndex] : std::string();
        if (!takeNumber(num, link->oad, &link->oadLen)) IAL_E("ialInit - ignore oversized OAD '%s'", num.c_str());
        if (ent.protocol == 7) {
            const std::string sub = link->lineIndex < ent.temp.size() ? ent.temp[link->lineIndex] : std::string();
            if (!takeNumber(sub, link->osa, &link->osaLen)) IAL_E("ialInit - ignore oversized OSA '%s'", sub.c_str());
            IAL_L("sys_IdiConfigureOad: Line %d OAD=%s (%d Bytes) OSA=%s (%d Bytes)", link->lineIndex, link->oad,
                  link->oadLen, link->osa, link->osaLen);
        } else {
            IAL_L("sys_IdiConfigureOad: Line %d OAD=%s (%d Bytes)", link->lineIndex, link->oad, link->oadLen);
        }
        return;
    }
    const IdiControllerNumbers& rec = ent.numbers[ctrl];
    if (!rec.valid || rec.controller != ctrl) {
        IAL_E("sys_IdiConfigureOad: no line %d info found", link->lineIndex);
        return;
    }
    if (rec.mode > 3) {
        IAL_E("sys_IdiConfigureOad - illegal flag_range_check 0x%x", rec.mode);
        return;
    }
    link->flag_range_check = rec.mode;
    if (!ctx) IAL_E("ialInit - Cannot configure OADs for the card!");
    // In these modes each line of the controller gets the first number as its own, while the whole
    // list goes into the shared table for comparison.
    if (rec.mode == 1 || rec.mode == 2) {
        if (!rec.numbers.empty()) takeNumber(rec.numbers[0], link->oad, &link->oadLen);
        // The table is built once per controller, from its first line. It is cleared beforehand,
        // so entries behind the last number, or those of numbers too long to store, stay empty.
        if (ctx && link->numberTable && firstOfController) {
            std::memset(link->numberTable, 0, IAL_NUMBER_ENTRIES * sizeof(IalNumberEntry));
            for (size_t n = 0; n < rec.numbers.size() && n < IAL_NUMBER_ENTRIES; ++n) {
                IalNumberEntry& t = link->numberTable[n];
                if (!takeNumber(rec.numbers[n], t.number, &t.length)) continue;
                IAL_L("sys_IdiConfigureOad: Line %d oad_conf [%d]=%s", link->lineIndex, static_cast<int>(n), t.number);
            }
        }
        // Holds if the first line was configured before the others and from the same list. A
        // difference is traced and the line keeps its number.
        if (link->numberTable && std::strcmp(link->numberTable[0].number, link->oad) != 0)
            IAL_E("sys_IdiConfigureOad: number config is invalid in IAL_CONTEXT");
    } else {
        const uint32_t pos = per ? link->lineIndex % per : 0;
        if (pos < rec.numbers.size()) takeNumber(rec.numbers[pos], link->oad, &link->oadLen);
    }
    IAL_L("sys_IdiConfigureOad: Line %d flag_range_check=%d OAD=%s (%d Bytes)", link->lineIndex,
          link->flag_range_check, link->oad, link->oadLen);
}

// ---- synchronous requests to a controller ------------------------------------------------------

namespace {

// Finds the entry of a line's adapter. The index is written even when it lies outside the table
// and null is returned.
IdiAdapterEntry* entryOf(const iLnk* line, uint32_t* index) {
    *index = line->lineId >> 16;
    return *index < IAL_MAX_ADAPTERS ? &idiAdapters[*index] : nullptr;
}

// Sends a synchronous block to controller `c` of the entry. A block that an
// active controller's request function leaves unanswered (no answer byte)
// goes again through the adapter layer's own entry with the controller
// handle and the adapter index. True when answered.
bool sendSync(IdiAdapterEntry* ent, uint32_t index, uint32_t c, ENTITY* sync) {
    idiSyncRequest(ent->requests[c], sync);
    if (idiSyncBytes(sync)[IDI_SYNC_STATUS_ANS_OFS] != 0) return true;
    // Virtual and passive controllers are not asked a second time; their silence goes back to the
    // caller, who decides what it means.
    if (ent->kind != IDI_KIND_ACTIVE || !g_ops.request || !ent->handles[c]) return false;
    g_ops.request(ent->kind, ent->handles[c], index, sync);
    return idiSyncBytes(sync)[IDI_SYNC_STATUS_ANS_OFS] != 0;
}

// The controller's answer to the driver-status request (0: none).
uint8_t driverStatus(IdiAdapterEntry* ent, uint32_t index, uint32_t c) {
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    b[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_OK;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent->protocol);
    idiSyncPutU32(&sync, IDI_SYNC_STATUS_INFO_OFS, ent->Cardtype);
    sendSync(ent, index, c, &sync);
    return b[IDI_SYNC_STATUS_ANS_OFS];
}

// The request function of a virtual adapter whose controller left the
// device directory, until the adapter is bound again: requests are refused
// as a removed controller refuses them, but an unconditional removal, which
// no controller answers, only lets go of the entity.
void goneRequest(ENTITY* e) {
    if (e && e->Req == UREMOVE) {
        e->Id = 0;
        return;
    }
    dummy_request(e);
}

// True for the request functions that stand for a controller no longer there.
bool removedRequest(IdiRequestFunc f) {
    // idiRemoveAdapter puts in dummy_request and idiControllerRemoved goneRequest. Neither belongs
    // to a particular controller, so searches by name or by pointer have to skip both.
    return f == dummy_request || f == goneRequest;
}

} // namespace

bool idiStandsForGoneController(IdiRequestFunc request) {
    return request == goneRequest;
}

// Tells whether a line's adapter still works: 1 for yes, 0 for no. Recorded failures are looked at
// first, and the controller is asked when there are none. The question goes to controller 0
// whichever line is checked.
int sys_IdiCheck(iLnk* line) {
    uint32_t index;
    IdiAdapterEntry* ent = entryOf(line, &index);
    if (!ent) return 0;
    if (ent->loopback) return 1;
    // Bit 0 comes from ialAdapterChangeNotification and asks for a trap. The other bits come from
    // a failed reset or a controller that has gone, and make the check fail until a reset clears
    // them.
    if (ent->cardFailure) {
        IAL_E("sys_IdiCheck: Adapter %d cardFailure=0x%x", static_cast<int>(index), ent->cardFailure);
        if (ent->cardFailure & 1) sys_IdiTrap(line);
        return 0;
    }
    if (!ent->cardInfo) {
        IAL_E("sys_IdiCheck: Adapter %d Card is missing", static_cast<int>(index));
        return 0;
    }
    // The binding has not got as far as a usable controller, so there is nothing to ask and no
    // failure to report.
    if (!ent->cardInfo->started) return 1;
    IdiRequestFunc f = ent->requests[0];
    if (!f) {
        IAL_E("sys_IdiCheck: Adapter %d Request function missing", static_cast<int>(index));
        return 0;
    }
    const uint8_t a = driverStatus(ent, index, 0);
    if (a == DRIVER_STATUS_OK || a == DRIVER_STATUS_NOT_READY) return 1;
    // sendSync has no second way for these kinds, so a missing answer is not taken as a failure.
    // An active controller that stays silent on both ways is.
    if (a == 0 && (ent->kind == IDI_KIND_VIRTUAL || ent->kind == IDI_KIND_PASSIVE)) return 1;
    IAL_E("sys_IdiCheck: Adapter %d not running(0x%x)", static_cast<int>(index), a);
    return 0;
}

// Sends a reset request in trapped mode to the line's controller. Returns 1 when the controller
// confirms the trap; a different answer, or silence on a virtual or passive adapter, gives 0.
int sys_IdiTrap(iLnk* line) {
    uint32_t index;
    IdiAdapterEntry* ent = entryOf(line, &index);
    if (!ent) return 0;
    if (ent->loopback) {
        IAL_L("sys_IdiTrap - Loopback");
        return 1;
    }
    IdiRequestFunc f = line->ctrlIndex < IAL_MAX_CONTROLLERS ? ent->requests[line->ctrlIndex] : nullptr;
    if (!f) return 0;
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_RESET;
    b[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_TRAPPED;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent->protocol);
    idiSyncRequest(f, &sync);
    if (b[IDI_SYNC_STATUS_ANS_OFS] == DRIVER_STATUS_TRAPPED) return 1;
    if (b[IDI_SYNC_STATUS_ANS_OFS] != 0) return 0;
    if (ent->kind == IDI_KIND_VIRTUAL) {
        // The notification is used up here. Otherwise each further check would find bit 0 set and
        // try the trap again.
        ent->cardFailure &= ~1u;
        IAL_L("sys_IdiTrap: Adapter %d Controller %d - virtual ==> reset ADAPTER_CHANGE_NOTIFICATION",
              static_cast<int>(index), line->ctrlIndex);
    } else if (ent->kind == IDI_KIND_PASSIVE) {
        IAL_E("sys_IdiTrap - Todo: cliRequest");
    } else {
        IAL_L("sys_IdiTrap: Adapter %d Controller %d", static_cast<int>(index), line->ctrlIndex);
        // An active controller that did not answer is asked again through the adapter layer with
        // its handle, using the same block, so the answer is read from the same byte.
        if (g_ops.request && ent->handles[line->ctrlIndex])
            g_ops.request(ent->kind, ent->handles[line->ctrlIndex], index, &sync);
        return b[IDI_SYNC_STATUS_ANS_OFS] == DRIVER_STATUS_TRAPPED ? 1 : 0;
    }
    return 0;
}

// Separates resets that restart a controller from those of virtual adapters, which just bind again
// or ask for the state, and of loopback adapters, which do nothing.
bool sys_IdiResetRestartsController(const iLnk* line) {
    uint32_t index;
    const IdiAdapterEntry* ent = entryOf(line, &index);
    return ent && !ent->loopback && ent->kind != IDI_KIND_VIRTUAL;
}

// True for a virtual adapter whose last reset found the controller not running (bit 1), or whose
// controller left the directory. Other kinds answer false even when they carry failure bits.
bool sys_IdiControllerStopped(const iLnk* line) {
    uint32_t index;
    const IdiAdapterEntry* ent = entryOf(line, &index);
    return ent && ent->kind == IDI_KIND_VIRTUAL && (ent->cardFailure & (2u | IDI_CARD_CONTROLLER_GONE)) != 0;
}

// Resets the line's controller, or powers it off, according to the code, and returns 1 on success.
// Virtual adapters just find out whether their controller runs again. The others send the
// controller a reset block with their device resources.
int sys_IdiReset(iLnk* line, uint8_t code) {
    uint32_t index;
    IdiAdapterEntry* ent = entryOf(line, &index);
    if (!ent) return 0;
    if (ent->loopback) {
        IAL_L("sys_IdiReset - Loopback");
        return 1;
    }
    // Only the line's controller: a board's controllers are loaded and reset
    // through the one that owns the board.
    const uint32_t c = line->ctrlIndex;
    if (c >= ent->Controller || c >= IAL_MAX_CONTROLLERS || !ent->requests[c]) return 0;
    if (ent->kind == IDI_KIND_VIRTUAL) {
        // A virtual adapter shares a controller whose board another instance
        // owns and reloads; it has none of the board's resources, so a reset
        // sent from here would take the board down for good. Its lines come
        // up again once that controller runs; until then the reset fails and
        // card failure bit 1 has the next check try again.
        if (code == DRIVER_STATUS_POWER_OFF) return 1;
        // Remembered before cardFailure is cleared, because the binding below depends on it.
        const bool gone = (ent->cardFailure & IDI_CARD_CONTROLLER_GONE) != 0;
        ent->cardFailure = 0;
        // Its controller left the device directory (the board was removed,
        // perhaps added again since): the adapter binds to what the
        // directory knows under its name now, and until there is one the
        // reset fails and the next check tries again.
        if (gone && g_ops.rebind) {
            IdiRequestFunc f = g_ops.rebind(ent->kind, ent->handles[c], ent->requests[c]);
            if (!f) {
                IAL_E("sys_IdiReset: Adapter %d Controller %d - virtual ==> "
                      "controller not in the device directory",
                      static_cast<int>(index), static_cast<int>(c));
                // Both bits go back in: the next check fails, and the reset after it comes through
                // here and looks in the directory again.
                ent->cardFailure |= 2u | IDI_CARD_CONTROLLER_GONE;
                return 0;
            }
            IAL_L("sys_IdiReset: Adapter %d Controller %d - virtual ==> bound to request %p",
                  static_cast<int>(index), static_cast<int>(c), reinterpret_cast<void*>(f));
            ent->requests[c] = f;
        }
        const uint8_t a = driverStatus(ent, index, c);
        // Silence counts as running here, as sys_IdiCheck also accepts it from a virtual adapter.
        if (a == DRIVER_STATUS_OK || a == DRIVER_STATUS_NOT_READY || a == 0) return 1;
        IAL_E("sys_IdiReset: Adapter %d Controller %d - virtual ==> controller not running(0x%x)",
              static_cast<int>(index), static_cast<int>(c), a);
        ent->cardFailure |= 2u;
        return 0;
    }
    DEVICE_OBJECT* pdo = nullptr;
    DEVICE_OBJECT* next = nullptr;
    void* raw = nullptr;
    void* translated = nullptr;
    NdisMGetDeviceProperty(ent->miniportHandle, &pdo, nullptr, &next, &raw, &translated);
    // Powering off may go on without a physical device and leaves the failure bits alone. For
    // other codes the device is required and the old failures are forgotten before the controller
    // is asked.
    if (code != DRIVER_STATUS_POWER_OFF) {
        if (!pdo) {
            IAL_F("sys_IdiReset: PhysicalDevice ==> NULL");
            return 0;
        }
        ent->cardFailure = 0;
    }
    // Cards behind another bus driver get their device objects instead of
    // resource lists, as at the add.
    if (ent->hasRow && ent->row.busType >= 5 && ent->row.busType <= 7) {
        raw = pdo;
        translated = next;
    }
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_RESET;
    b[IDI_SYNC_RESET_MODE_OFS] = code;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent->protocol);
    idiSyncPutPtr(&sync, IDI_SYNC_RESET_RAW_OFS, raw);
    idiSyncPutPtr(&sync, IDI_SYNC_RESET_TRANSLATED_OFS, translated);
    // Under the frame's initialisation guard: a reset never overlaps an
    // initialisation or halt.
    wmpInitGuardAcquire();
    if (!sendSync(ent, index, c, &sync)) {
        if (ent->kind == IDI_KIND_PASSIVE) IAL_E("sys_IdiReset - Todo: cliRequest");
        if (ent->Cardtype == IDI_CARDTYPE_MTPX) IAL_E("sys_IdiReset - Todo: Reset Mtpx Adapter");
    }
    // Nothing between taking and releasing the guard may return early, or later initialisations
    // and halts would wait for it forever.
    wmpInitGuardRelease();
    // A power-off is confirmed with its own code, any other reset with OK. No answer leaves the
    // byte at something else and counts as failure.
    const uint8_t want = code == DRIVER_STATUS_POWER_OFF ? DRIVER_STATUS_POWER_OFF : DRIVER_STATUS_OK;
    return b[IDI_SYNC_STATUS_ANS_OFS] == want ? 1 : 0;
}

// Has a controller take another protocol while the adapter stays bound. The line serves to find
// the adapter; the controller is named separately. The new protocol is sent but not kept in the
// entry, so a later reset sends the entry's own one.
int sys_IdiReconfigure(iLnk* line, ConfigRequest* req, uint32_t controller, uint32_t protocol) {
    uint32_t index;
    IdiAdapterEntry* ent = entryOf(line, &index);
    (void)req;
    if (!ent) return 0;
    if (ent->loopback) {
        IAL_L("sys_IdiReconfigure - Loopback");
        return 1;
    }
    if (controller >= ent->Controller || controller >= IAL_MAX_CONTROLLERS || !ent->requests[controller] ||
        !ent->cardInfo)
        return 0;
    // All ones means no change of protocol: the controller is configured again with the present
    // one.
    if (protocol == 0xFFFFFFFF) {
        protocol = ent->protocol;
        IAL_L("sys_IdiReconfigure ==> Switchtype = %d", static_cast<int>(protocol));
    }
    if (protocol > 38) {
        IAL_E("IDIconfigureParam ==> illegal Protocol %d", static_cast<int>(protocol));
        return 0;
    }
    IAL_L("IDIconfigureParam ==> Protocol = %d", static_cast<int>(protocol));
    IAL_L("sys_IdiReconfigure ==> call IDI driver");
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_RECONFIGURE;
    b[IDI_SYNC_PARAM] = DRIVER_STATUS_OK;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, protocol);
    sendSync(ent, index, controller, &sync);
    if (b[IDI_SYNC_STATUS_ANS_OFS] == DRIVER_STATUS_OK) return 1;
    if (b[IDI_SYNC_STATUS_ANS_OFS] == 0) {
        if (ent->kind == IDI_KIND_PASSIVE) IAL_E("sys_IdiReconfigure - Todo: cliRequest");
        if (ent->Cardtype == IDI_CARDTYPE_MTPX) IAL_E("sys_IdiReconfigure - Todo: Reconfigure Mtpx Adapter");
    }
    return 0;
}

// Records that a controller of ours no longer responds. The adapter is found by its request
// function and not by the line id, which is merely checked for its range. Returns 0 when a
// controller matched and 3 for each refusal.
int ialAdapterChangeNotification(LineID id, uint32_t code, IdiRequestFunc request) {
    if (id >= kLineIdLimit) {
        IAL_E("ialAdapterChangeNotification: illegal parameters");
        return 3;
    }
    if (code != 1) {
        IAL_E("ialAdapterChangeNotification: unknown notification 0x%x", code);
        return 3;
    }
    // A null request skips the search altogether and is refused below; otherwise it would match
    // unused places in the request arrays. The first match ends the search.
    for (uint32_t a = 0; request && a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            if (ent.requests[c] != request || removedRequest(request)) continue;
            ent.cardFailure ^= 1u;
            IAL_L("Adapter %d ==> ialAdapterChangeNotification", static_cast<int>(a));
            uint32_t number = 0, nameLength = 0;
            char* name = nullptr;
            void* cfglib = nullptr;
            wmpGetInstance(a, &number, &name, &nameLength, &cfglib);
            DBG_EVENT(EVENT_ADAPTER_NO_RESPONSE, name ? name : "", static_cast<const char*>(nullptr),
                      static_cast<const char*>(nullptr));
            return 0;
        }
    }
    // A pointer that came out of an indication and names no controller of
    // ours is never called: refused.
    IAL_E("ialAdapterChangeNotification: unknown request %p refused", reinterpret_cast<void*>(request));
    return 3;
}

void sys_IdiHalt(IAL_CONTEXT* ctx) {
    const uint32_t index = ialAdapterIndex(ctx);
    IdiAdapterEntry& ent = idiAdapters[index];
    // The handles differ when the binding failed and cleared its own, or when the entry belongs to
    // another instance. Nothing may be removed or blanked then.
    if (ent.miniportHandle != ctx->miniportHandle) return;
    if (ent.loopback) {
        IAL_L("Halt of loopback adapter # %d completed", static_cast<int>(index));
    } else {
        // One removal with the first handle covers the adapter. It needs the kind and handle of
        // the entry, so the entry is blanked afterwards.
        if (g_ops.removeDevice && ent.handles[0]) g_ops.removeDevice(ent.kind, ent.handles[0]);
        IAL_L(ent.kind == IDI_KIND_VIRTUAL ? "Halt of virtual adapter # %d completed"
                                           : "Halt of IDI Adapter # %d completed",
              static_cast<int>(index));
    }
    ent = IdiAdapterEntry{};
    if (idiBoundCount) --idiBoundCount;
}

// Takes a controller out of the adapter bound to it. The match is by name, not by pointer, so the
// departing controller must still be able to answer the name request when this is called. The
// first match is replaced by dummy_request and the search ends.
void idiRemoveAdapter(IdiRequestFunc request) {
    if (!request) {
        IAL_F("idiRemoveAdapter - empty request!");
        return;
    }
    ENTITY q{};
    q.Rc = IDI_SYNC_REQ_NAME;
    request(&q);
    // One byte longer than the name field and zeroed, so a name filling the whole field is still
    // terminated.
    char gone[IDI_SYNC_NAME_MAX + 1] = {};
    std::memcpy(gone, idiSyncBytes(&q) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
    for (uint32_t a = 0; a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            if (!ent.requests[c] || removedRequest(ent.requests[c])) continue;
            ENTITY n{};
            n.Rc = IDI_SYNC_REQ_NAME;
            ent.requests[c](&n);
            char name[IDI_SYNC_NAME_MAX + 1] = {};
            std::memcpy(name, idiSyncBytes(&n) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
            if (std::strcmp(name, gone) == 0) {
                IAL_L(ent.kind == IDI_KIND_VIRTUAL ? "Adapter %d Controller %d ==> virtual %s is removed"
                                                   : "Adapter %d Controller %d ==> %s is removed",
                      static_cast<int>(a), static_cast<int>(c), name);
                ent.requests[c] = dummy_request;
                return;
            }
        }
    }
}

// Called with the request function of a controller that has left the directory. Unlike
// idiRemoveAdapter it compares pointers and goes through the whole table, as several virtual
// adapters may share one controller.
void idiControllerRemoved(IdiRequestFunc request) {
    if (!request || removedRequest(request)) return;
    // Runs before the entries are switched over, while they still hold the old request function.
    ialControllerGone(request);
    for (uint32_t a = 0; a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle || ent.loopback || ent.kind != IDI_KIND_VIRTUAL) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            if (ent.requests[c] != request) continue;
            // The adapter's entities went with the controller, and whatever
            // takes its request function next does not know them: until the
            // adapter is bound again its requests are refused here. The next
            // check finds it failed; its reset binds it to the controller of
            // its name once the directory has one and assigns the lines again.
            ent.requests[c] = goneRequest;
            // Makes sys_IdiCheck fail, sys_IdiControllerStopped answer true and the next
            // sys_IdiReset look for a new controller.
            ent.cardFailure |= IDI_CARD_CONTROLLER_GONE;
            IAL_L("Adapter %d Controller %d ==> virtual adapter's controller left the device directory",
                  static_cast<int>(a), static_cast<int>(c));
        }
    }
}

// Powers off an active adapter at system shutdown. The handle must match the entry, so an index
// taken over by another instance is left alone. There is no result and the answer is not read.
void sys_IdiShutdown(NDIS_HANDLE miniportHandle, uint32_t adapterIndex) {
    if (adapterIndex >= IAL_MAX_ADAPTERS) return;
    IdiAdapterEntry& ent = idiAdapters[adapterIndex];
    if (!ent.miniportHandle || ent.miniportHandle != miniportHandle) return;
    // Only active controllers are powered off; virtual, passive and loopback
    // instances have nothing to switch off.
    if (ent.loopback || ent.kind != IDI_KIND_ACTIVE || !ent.requests[0]) return;
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    b[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_POWER_OFF;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent.protocol);
    idiSyncPutU32(&sync, IDI_SYNC_STATUS_INFO_OFS, ent.Cardtype);
    // Straight to the adapter layer when it has an entry of its own.
    if (g_ops.request && ent.handles[0])
        g_ops.request(ent.kind, ent.handles[0], adapterIndex, &sync);
    else
        idiSyncRequest(ent.requests[0], &sync);
}

// Finds a bound adapter by asking its controllers for their names, and returns its index or -1.
// Loopback adapters and removed controllers are passed over.
int idiFindAdapterFromInstanceName(const char* name, uint32_t length) {
    if (!name || !length) {
        IAL_E("idiFindAdapterFromInstanceName - empty parameter");
        return -1;
    }
    for (uint32_t a = 0; a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle || ent.loopback) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            IdiRequestFunc f = ent.requests[c];
            if (!f) {
                IAL_E("idiFindAdapterFromInstanceName: Adapter %d Request function missing", static_cast<int>(a));
                // The remaining controllers of this adapter are not asked; the search goes on with
                // the next adapter.
                break;
            }
            if (removedRequest(f)) continue;
            ENTITY n{};
            n.Rc = IDI_SYNC_REQ_NAME;
            f(&n);
            char own[IDI_SYNC_NAME_MAX + 1] = {};
            std::memcpy(own, idiSyncBytes(&n) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
            // The lengths must be equal too, or "Telbrix-1" would be taken for the beginning of
            // "Telbrix-12". The given name needs no terminator, as no more than its length is
            // compared.
            if (std::strlen(own) == length && std::strncmp(own, name, length) == 0) return static_cast<int>(a);
        }
    }
    // The active-adapter layer's own lookup is not part of this build.
    return -1;
}
