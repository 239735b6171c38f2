// Configuration, reset and supervision of an instance: the layer's IfConfig
// entry with the run-time change of its parameters, the work item that tears
// the lines down, resets the controllers and brings the lines up again, and
// the periodic check that finds hanging lines and trapped controllers.
#include "ial/ial_call.h"

#include "ial/ial_trace.h"
#include "ial/idi_binding.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>

namespace {

struct ParamRow {
    const char* name;
    uint32_t id;
    uint32_t type;  // 1 number, 2 text
    uint32_t scope; // 0 adapter, 1 controller, 3 controller and channel
};

const ParamRow kParams[] = {
    {"NoAnswerTimeout", 2, 1, 0},  {"NumberTypeMSN", 3, 1, 1},   {"IsdnPhoneNumber", 5, 2, 3},
    {"IsdnSubaddress", 7, 2, 3},   {"IsdnMultiSubscriberNumbers", 8, 2, 1},
    {"LineEndPoints", 9, 1, 1},    {"Protocol", 11, 1, 0},       {"ProtocolSpeed", 12, 1, 0},
    {"AutomaticReset", 13, 1, 0},  {"Protocol", 14, 1, 1},       {"Switchtype", 14, 1, 1},
};

const ParamRow* findParam(const char* name) {
    if (!name) return nullptr;
    // A name that is adapter-wide and per controller ("Protocol") is the
    // controller's here: reconfiguration names a controller.
    const ParamRow* hit = nullptr;
    for (const ParamRow& r : kParams)
        if (std::strcmp(r.name, name) == 0 && (!hit || r.scope != 0)) hit = &r;
    return hit;
}

// Variable name of the library: an optional prefix "\\c\\" (controller) or
// "\\c\\k\\" (controller and channel), then a parameter name compared over its
// length; with a prefix only a row of that scope matches.
const ParamRow* findIndex(const char* name, size_t length, uint32_t* ctrl, uint32_t* channel, bool* badCtrl) {
    *ctrl = *channel = 0;
    *badCtrl = false;
    size_t i = 0;
    uint32_t scope = 0;
    auto number = [&](uint32_t* out) {
        if (i >= length || name[i] < '0' || name[i] > '9') return false;
        uint32_t v = 0;
        while (i < length && name[i] >= '0' && name[i] <= '9' && v < 100000) v = v * 10 + uint32_t(name[i++] - '0');
        *out = v;
        return i < length && name[i] == '\\';
    };
    if (i < length && name[i] == '\\') {
        ++i;
        if (!number(ctrl)) {
            *badCtrl = true;
            return nullptr;
        }
        ++i;
        scope = 1;
        size_t save = i;
        uint32_t ch = 0;
        if (number(&ch)) {
            ++i;
            *channel = ch;
            scope = 3;
        } else {
            i = save;
        }
    }
    const size_t rest = length - i;
    for (const ParamRow& r : kParams) {
        if (std::strlen(r.name) != rest || std::strncmp(r.name, name + i, rest) != 0) continue;
        if (scope && r.scope != scope) continue;
        return &r;
    }
    return nullptr;
}

// Reads a row's value from the library: a number, or a text of at most 127
// bytes (as text, else as bytes).
bool readRow(const ParamRow* row, void* instance, void* variable, uint32_t* number, char* text, uint32_t* length) {
    auto read = [&](int type, void* dest, uint32_t* len) {
        return instance ? sys_CfglibReadInstanceCfgVar(instance, row->name, uint32_t(type), dest, len) == 0
                        : sys_CfglibReadVar(variable, type, dest, len) == 0;
    };
    if (row->type == 1) {
        *length = 4;
        return read(CFGLIB_TYPE_NUMBER, number, length);
    }
    for (int type : {CFGLIB_TYPE_TEXT, CFGLIB_TYPE_BYTES}) {
        std::memset(text, 0, 128);
        *length = 127;
        if (read(type, text, length)) {
            text[*length < 127 ? *length : 127] = 0;
            *length = static_cast<uint32_t>(std::strlen(text) + 1);
            return true;
        }
    }
    return false;
}

void setTimeouts(IAL_CONTEXT* a, uint32_t seconds) {
    a->NoAnswerTimeout = seconds;
    for (uint32_t i = 0; i < a->numLines; ++i) a->ilinks[i].reqTimeout = ialTimeoutMs(seconds);
}

uint32_t linesPerController(const IAL_CONTEXT* a) {
    return a->numControllers ? a->numLines / a->numControllers : a->numLines;
}

// Splits a number list at blanks and ';' after leading blanks and tabs.
size_t splitList(const char* text, size_t length, char out[][32], size_t max) {
    size_t n = 0, i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    while (i < length && text[i] && n < max) {
        size_t start = i;
        while (i < length && text[i] && text[i] != ' ' && text[i] != ';') ++i;
        const size_t len = i - start;
        if (len) {
            if (len < 32) {
                std::memcpy(out[n], text + start, len);
                out[n][len] = 0;
            } else {
                std::memcpy(out[n], text + start, 31);
                out[n][31] = 0; // longer than any number: refused by the caller
            }
            ++n;
        }
        while (i < length && (text[i] == ' ' || text[i] == ';')) ++i;
    }
    return n;
}

bool oadProtocol(uint32_t p) {
    if (p < 5 || p > 31) return false;
    switch (p) {
    case 8: case 10: case 11: case 12: case 18: case 20: case 21: case 25: case 28: case 30: return false;
    default: return true;
    }
}

void setOwn(char* dst, uint16_t* len, const char* src) {
    const size_t n = std::strlen(src);
    if (n >= 24) {
        dst[0] = 0;
        *len = 0;
        return;
    }
    std::memcpy(dst, src, n + 1);
    *len = static_cast<uint16_t>(n);
}

} // namespace

// ---- own numbers at run time ---------------------------------------------------------------------

uint32_t IalReconfigureOAD(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, const char* text, uint32_t length) {
    const uint32_t adapter = ialAdapterIndex(a);
    if (ctrl >= a->numControllers) {
        IAL_E("IalReconfigureOAD - illegal cntrlr(%d) numCards(%d)", static_cast<int>(ctrl),
              static_cast<int>(a->numControllers));
        return 3;
    }
    const uint32_t prot = a->hwInfo->cardInfo[ctrl].Protocol;
    if (!oadProtocol(prot)) {
        IAL_L("Adapter %d ==> IalReconfigureOAD - don't touch any numbers for protocol %d", static_cast<int>(adapter),
              static_cast<int>(prot));
        return 0;
    }
    if (linesPerController(a) != 2) {
        IAL_L("PRI card number configuration via IsdnMultiSubsriberNumbers!");
        return 0;
    }
    const uint32_t line = ctrl * 2 + channel;
    if (line >= a->numLines) return 1;
    char nums[1][32];
    Link* l = &a->links[line];
    if (!splitList(text, length, nums, 1)) {
        setOwn(l->oad, &l->oadLen, "");
        return 0;
    }
    if (std::strlen(nums[0]) >= 24) {
        IAL_E("Adapter %d Controller %d Channel %d ==> IalReconfigureOAD oad numbersize invalid",
              static_cast<int>(adapter), static_cast<int>(ctrl), static_cast<int>(channel));
        setOwn(l->oad, &l->oadLen, "");
        return 0;
    }
    setOwn(l->oad, &l->oadLen, nums[0]);
    return 0;
}

uint32_t IalReconfigureOSA(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, const char* text, uint32_t length) {
    const uint32_t adapter = ialAdapterIndex(a);
    if (ctrl >= a->numControllers) {
        IAL_E("IalReconfigureOSA - illegal cntrlr(%d) numCards(%d)", static_cast<int>(ctrl),
              static_cast<int>(a->numControllers));
        return 3;
    }
    const uint32_t prot = a->hwInfo->cardInfo[ctrl].Protocol;
    if (prot != 7) {
        IAL_L("Adapter %d ==> IalReconfigureOSA - don't touch any numbers for protocol %d", static_cast<int>(adapter),
              static_cast<int>(prot));
        return 0;
    }
    const uint32_t line = ctrl * linesPerController(a) + channel;
    if (line >= a->numLines) return 1;
    char nums[1][32];
    Link* l = &a->links[line];
    if (!splitList(text, length, nums, 1) || std::strlen(nums[0]) >= 24) {
        if (splitList(text, length, nums, 1))
            IAL_E("Adapter %d Controller %d Channel %d ==> IalReconfigureOSA osa numbersize invalid",
                  static_cast<int>(adapter), static_cast<int>(ctrl), static_cast<int>(channel));
        setOwn(l->osa, &l->osaLen, "");
        return 0;
    }
    setOwn(l->osa, &l->osaLen, nums[0]);
    return 0;
}

uint32_t IalReconfigureMSN(IAL_CONTEXT* a, uint32_t ctrl, const char* text, uint32_t length) {
    const uint32_t adapter = ialAdapterIndex(a);
    if (ctrl >= a->numControllers) {
        IAL_E("IalReconfigureMSN - illegal cntrlr(%d) numCards(%d)", static_cast<int>(ctrl),
              static_cast<int>(a->numControllers));
        return 3;
    }
    const uint32_t prot = a->hwInfo->cardInfo[ctrl].Protocol;
    const uint32_t per = linesPerController(a);
    if (oadProtocol(prot) && per == 2) return 0;
    const uint32_t first = ctrl * per;
    if (first >= a->numLines) return 1;
    Link* l0 = &a->links[first];
    char nums[IAL_NUMBER_ENTRIES > 64 ? IAL_NUMBER_ENTRIES : 64][32];
    const size_t n = splitList(text, length, nums, 64);
    switch (l0->flag_range_check) {
    case 1:
    case 2: {
        IalNumberEntry* t = a->numberTables + ctrl * IAL_NUMBER_ENTRIES;
        std::memset(t, 0, IAL_NUMBER_ENTRIES * sizeof *t);
        for (size_t i = 0; i < n && i < IAL_NUMBER_ENTRIES; ++i) {
            if (std::strlen(nums[i]) >= 24) {
                IAL_E("Adapter %d Controller %d ==> IalReconfigureMSN oad_conf[%d] numbersize invalid",
                      static_cast<int>(adapter), static_cast<int>(ctrl), static_cast<int>(i));
                continue;
            }
            setOwn(t[i].number, &t[i].length, nums[i]);
            IAL_L("Adapter %d Controller %d ==> IalReconfigureMSN oad_conf[%d]=%s(%d)", static_cast<int>(adapter),
                  static_cast<int>(ctrl), static_cast<int>(i), t[i].number, t[i].length);
        }
        for (uint32_t k = 0; k < per && first + k < a->numLines; ++k) a->links[first + k].numberTable = t;
        return 0;
    }
    case 0:
    case 3:
        for (uint32_t k = 0; k < per && first + k < a->numLines; ++k) {
            Link* l = &a->links[first + k];
            if (k < n && std::strlen(nums[k]) < 24)
                setOwn(l->oad, &l->oadLen, nums[k]);
            else
                setOwn(l->oad, &l->oadLen, "");
        }
        return 0;
    default:
        IAL_E("Adapter %d Line %d ==> IalReconfigureMSN unsupported flag_range_check=%d", static_cast<int>(adapter),
              static_cast<int>(first), l0->flag_range_check);
        return 0;
    }
}

// ---- parameters ----------------------------------------------------------------------------------

uint32_t IALconfigureParam(IAL_CONTEXT* a, uint32_t ctrl, uint32_t channel, uint32_t id, const void* value,
                           uint32_t length) {
    const uint32_t adapter = ialAdapterIndex(a);
    if (!value) {
        IAL_E("IALconfigureParam - missing value!");
        return 3;
    }
    uint32_t number = 0;
    if (length >= 4) std::memcpy(&number, value, 4);
    const char* text = static_cast<const char*>(value);
    switch (id) {
    case 1: return 0;
    case 2:
        if (ctrl != 0) {
            IAL_L("ialIfConfig ==> CONFIG_RECONFIGURE_VALUE: only once");
            return 0;
        }
        if (number > IAL_NO_ANSWER_DEFAULT) setTimeouts(a, number);
        return 0;
    case 3: {
        const uint8_t mode = ialNumberCheckMode(number);
        for (uint32_t i = 0; i < a->numLines; ++i) a->links[i].flag_range_check = mode;
        return 0;
    }
    case 5:
        IAL_L("Adapter %d Controller %d Channel %d ==> OAD=%s(%d)", static_cast<int>(adapter), static_cast<int>(ctrl),
              static_cast<int>(channel), text, static_cast<int>(length));
        return IalReconfigureOAD(a, ctrl, channel, text, length) ? 11 : 0;
    case 7:
        IAL_L("Adapter %d Controller %d Channel %d ==> OSA=%s(%d)", static_cast<int>(adapter), static_cast<int>(ctrl),
              static_cast<int>(channel), text, static_cast<int>(length));
        return IalReconfigureOSA(a, ctrl, channel, text, length) ? 11 : 0;
    case 8:
        IAL_L("Adapter %d Controller %d ==> MSN=%s(%d)", static_cast<int>(adapter), static_cast<int>(ctrl), text,
              static_cast<int>(length));
        return IalReconfigureMSN(a, ctrl, text, length) ? 11 : 0;
    case 9: IAL_E("ialIfConfig: Adapter %d ==> reconfigure: %s not possible", static_cast<int>(adapter), "LineEndPoints"); return 3;
    case 11: {
        uint32_t p;
        uint32_t r = 0;
        switch (number) {
        case 0: p = 0x07000001; break;
        case 1: p = 0x07000004; break;
        case 3: p = 0x07000002; break;
        case 4: p = 0x07010000; break;
        case 5: p = 0x070C0000; break;
        case 6: p = 0x07040000; break;
        default:
            IAL_E("ialIfConfig ==> Unsupported Protocol = %ld", static_cast<long>(number));
            p = 0x07000001;
            r = 11;
            break;
        }
        a->defaultProtocol = p;
        return r;
    }
    case 12: {
        const uint32_t code = ialSpeedCodeForRate(number);
        if (!code) {
            IAL_E("ialIfConfig ==> Unsupported ProtocolSpeed = %ld", static_cast<long>(number));
            return 3;
        }
        a->defaultSpeed = code;
        return 0;
    }
    case 13:
        if (number)
            a->allowedWork |= IAL_WORK_RESET;
        else
            a->allowedWork &= ~IAL_WORK_RESET;
        return 0;
    case 14:
        if (ctrl >= a->numControllers) {
            IAL_E("configureParam - illegal controller %d", static_cast<int>(ctrl));
            return 11;
        }
        if (number == 0xFFFFFFFF) return 10;
        a->hwInfo->cardInfo[ctrl].Protocol = ialCheckProtocol(a->miniportHandle, adapter, ctrl, number);
        return 13;
    case 0xFFFFFFFF: return 3;
    default: IAL_E("configureParam - illegal Id (%d)", static_cast<int>(id)); return 3;
    }
}

// ---- IfConfig ------------------------------------------------------------------------------------

uint32_t ialIfConfig(LineID id, ConfigRequest* req) {
    if (!req) return LAYER_BAD_PARAM;
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    IAL_CONTEXT* a = ialGetAdapter(id);
    const uint32_t adapter = ialAdapterIndex(a);
    switch (req->type) {
    case CONFIG_LINK_PARAMETERS: {
        iLnk* il = l->ilnk;
        if (!il) {
            IAL_E("Line %d ==> set link parameters, but missing iLnk structure", l->lineIndex);
            return LAYER_NO_LINE;
        }
        if (il->state != ISDN_LINK_CONNECTED) {
            IAL_E("Line %d ==> set link parameters, but not connected (0x%x)", l->lineIndex, il->state);
            return LAYER_BAD_STATE;
        }
        uint32_t maxSend;
        std::memcpy(&maxSend, reinterpret_cast<const uint8_t*>(req) + 12, 4);
        il->maxSendFrame = maxSend;
        return LAYER_OK;
    }
    case CONFIG_RESERVED_5: return LAYER_OK;
    case CONFIG_SET_VALUE: {
        auto* v = configAs<ConfigValueRequest>(req);
        if (v->name && std::strcmp(v->name, "NoAnswerTimeout") == 0 && v->value > IAL_NO_ANSWER_DEFAULT)
            setTimeouts(a, v->value);
        return LAYER_OK;
    }
    case CONFIG_GET_VALUE: {
        auto* v = configAs<ConfigValueRequest>(req);
        if (v->name && std::strcmp(v->name, "NoAnswerTimeout") == 0) v->value = a->NoAnswerTimeout;
        return LAYER_OK;
    }
    case CONFIG_RECONFIGURE_VALUE: {
        auto* v = configAs<ConfigValueRequest>(req);
        if (v->line >= a->numControllers) {
            IAL_E("ialIfConfig ==> CONFIG_RECONFIGURE_VALUE: invalid line %d", static_cast<int>(v->line));
            return LAYER_BAD_PARAM;
        }
        const ParamRow* row = findParam(v->name);
        if (!row) return LAYER_OK;
        const uint32_t vtype = v->value == CONFIG_VALUE_NUMBER_ALT ? CONFIG_VALUE_NUMBER : v->value;
        if (vtype != CONFIG_VALUE_NUMBER && vtype != CONFIG_VALUE_TEXT) {
            IAL_E("ialIfConfig - unsupported type (%d)", static_cast<int>(v->value));
            return CONFIG_NEEDS_RESTART;
        }
        if (vtype != row->type) {
            IAL_E("ialIfConfig ==> CONFIG_RECONFIGURE_VALUE: illegal type for %s", row->name);
            return LAYER_BAD_PARAM;
        }
        const uint32_t oldProtocol = a->hwInfo->cardInfo[v->line].Protocol;
        uint32_t r;
        if (vtype == CONFIG_VALUE_NUMBER) {
            const uint32_t number = v->data.number;
            r = IALconfigureParam(a, v->line, 0, row->id, &number, 4);
        } else {
            const char* text = static_cast<const char*>(v->data.pointer);
            r = IALconfigureParam(a, v->line, 0, row->id, text, text ? static_cast<uint32_t>(std::strlen(text) + 1) : 0);
        }
        if (r == 13) {
            // The controller's protocol changed: it learns the new one now and
            // loads it with the next reset.
            iLnk* il = l->ilnk ? l->ilnk : ialGetILnk(id);
            if (!il) return LAYER_BAD_STATE;
            if (sys_IdiReconfigure(il, req, v->line, a->hwInfo->cardInfo[v->line].Protocol)) return LAYER_OK;
            // The controller keeps the protocol it has, and so does its card entry.
            a->hwInfo->cardInfo[v->line].Protocol = oldProtocol;
            return CONFIG_NEEDS_RESTART;
        }
        return r;
    }
    case CONFIG_RESET_INSTANCE: {
        auto* v = configAs<ConfigValueRequest>(req);
        const uint32_t kind = v->data.number;
        const IdiAdapterEntry& ent = idiAdapters[adapter];
        if (!ent.Cardtype) {
            IAL_E("ialIfConfig - Adapter %d ==> cardType is missing", static_cast<int>(adapter));
            return LAYER_BAD_PARAM;
        }
        const bool passive = ent.hasRow && ent.row.family == 1;
        uint32_t work;
        const char* what;
        if (kind == CONFIG_RESET_KIND_RESET) {
            work = IAL_WORK_RESET;
            what = "reset";
        } else if (kind == CONFIG_RESET_KIND_UNLOAD) {
            if (passive) {
                IAL_L("ialIfConfig - Adapter %d ==> reset unload ignored", static_cast<int>(adapter));
                return LAYER_OK;
            }
            work = IAL_WORK_UNLOAD;
            what = "unload";
        } else if (kind == CONFIG_RESET_KIND_LOAD) {
            work = passive ? IAL_WORK_RESET : IAL_WORK_LOAD;
            what = "load";
        } else {
            ialReset(&a->ilinks[0], a, IAL_WORK_RELOAD);
            return LAYER_OK;
        }
        if (kind == CONFIG_RESET_KIND_RESET)
            IAL_L("ialIfConfig ==> reset instance 0x%x", static_cast<unsigned>(id));
        // Nothing scheduled (the kind not allowed): no run, so no result of
        // an earlier run is handed out as this one's.
        if (!ialReset(&a->ilinks[0], a, work)) {
            IAL_E("ialIfConfig - Adapter %d ==> %s not scheduled", static_cast<int>(adapter), what);
            return CONFIG_NEEDS_RESTART;
        }
        const uint32_t result = sys_WaitWorkItemStatus(a->workItem);
        const char* how = result ? "successfully" : "unsuccessfully";
        if (kind == CONFIG_RESET_KIND_RESET)
            IAL_L("ialIfConfig ==> reset instance 0x%x %s", static_cast<unsigned>(id), how);
        else if (kind == CONFIG_RESET_KIND_UNLOAD)
            IAL_L("ialIfConfig - Adapter %d ==> reset unload %s", static_cast<int>(adapter), how);
        else
            IAL_L("ialIfConfig - Adapter %d ==> reset load %s", static_cast<int>(adapter), how);
        return result ? LAYER_OK : CONFIG_NEEDS_RESTART;
    }
    case CONFIG_VERIFY_DOWNLOAD_SIZE:
        ialReset(&a->ilinks[0], a, IAL_WORK_VERIFY);
        return LAYER_OK;
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        auto* vr = configAs<ConfigInstanceVariableRequest>(req);
        void* variable = reinterpret_cast<void*>(vr->variable);
        const char* name = nullptr;
        uint32_t nameLength = 0;
        sys_CfglibFindVariable(variable, &name, &nameLength);
        if (!name) return LAYER_OK;
        uint32_t ctrl = 0, channel = 0;
        bool badCtrl = false;
        const ParamRow* row = findIndex(name, nameLength, &ctrl, &channel, &badCtrl);
        if (badCtrl) IAL_E("findIndex - illegal Controller");
        if (!row) return LAYER_OK;
        uint32_t number = 0, length = 0;
        char text[128];
        if (!readRow(row, nullptr, variable, &number, text, &length)) {
            IAL_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE %s failed", static_cast<int>(adapter), row->name);
            return CONFIG_NEEDS_RESTART;
        }
        const uint32_t oldProtocol = ctrl < a->numControllers ? a->hwInfo->cardInfo[ctrl].Protocol : 0;
        const uint32_t r = row->type == 1 ? IALconfigureParam(a, ctrl, channel, row->id, &number, 4)
                                          : IALconfigureParam(a, ctrl, channel, row->id, text, length);
        if (r == 13) {
            iLnk* il = l->ilnk ? l->ilnk : ialGetILnk(id);
            if (!il) return LAYER_BAD_STATE;
            if (sys_IdiReconfigure(il, req, ctrl, a->hwInfo->cardInfo[ctrl].Protocol)) return LAYER_OK;
            a->hwInfo->cardInfo[ctrl].Protocol = oldProtocol;
            return CONFIG_NEEDS_RESTART;
        }
        return r;
    }
    case CONFIG_CFGLIB_INSTANCE_HANDLE: {
        void* instance = configInstanceHandle(configAs<ConfigInstanceHandleRequest>(req));
        uint32_t result = LAYER_OK;
        bool changed = false;
        uint32_t oldProtocols[IAL_MAX_CONTROLLERS] = {};
        for (uint32_t c = 0; c < a->numControllers && c < IAL_MAX_CONTROLLERS; ++c)
            oldProtocols[c] = a->hwInfo->cardInfo[c].Protocol;
        for (const ParamRow& row : kParams) {
            uint32_t number = 0, length = 0;
            char text[128];
            if (row.scope == 0) {
                if (!readRow(&row, instance, nullptr, &number, text, &length)) {
                    IAL_R("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s failed", static_cast<int>(adapter), row.name);
                    continue;
                }
                const uint32_t r = row.type == 1 ? IALconfigureParam(a, 0, 0, row.id, &number, 4)
                                                 : IALconfigureParam(a, 0, 0, row.id, text, length);
                if (r == 13) changed = true;
                continue;
            }
            // Per controller (and channel): "\c\Name" and "\c\k\Name", read
            // one by one for each controller and channel of the instance.
            const uint32_t per = linesPerController(a);
            for (uint32_t c = 0; c < a->numControllers; ++c) {
                for (uint32_t k = 0; k < (row.scope == 3 ? per : 1u); ++k) {
                    char path[96];
                    if (row.scope == 3)
                        std::snprintf(path, sizeof path, "\\%u\\%u\\%s", c, k, row.name);
                    else
                        std::snprintf(path, sizeof path, "\\%u\\%s", c, row.name);
                    ParamRow named = row;
                    named.name = path;
                    if (!readRow(&named, instance, nullptr, &number, text, &length)) continue;
                    const uint32_t r = row.type == 1 ? IALconfigureParam(a, c, k, row.id, &number, 4)
                                                     : IALconfigureParam(a, c, k, row.id, text, length);
                    if (r == 13) changed = true;
                }
            }
        }
        if (changed) {
            iLnk* il = l->ilnk ? l->ilnk : ialGetILnk(id);
            for (uint32_t c = 0; il && c < a->numControllers; ++c) {
                if (sys_IdiReconfigure(il, req, c, a->hwInfo->cardInfo[c].Protocol)) continue;
                if (c < IAL_MAX_CONTROLLERS) a->hwInfo->cardInfo[c].Protocol = oldProtocols[c];
                result = CONFIG_NEEDS_RESTART;
            }
        }
        return result;
    }
    default: return LAYER_BAD_PARAM;
    }
}

// ---- reset ----------------------------------------------------------------------------------------

int ialReset(iLnk* line, IAL_CONTEXT* adapter, uint32_t kind) {
    if (!line) {
        IAL_E("ialReset - empty parameter");
        return 0;
    }
    IAL_CONTEXT* a = adapter ? adapter : line->adapter;
    if (!a || !a->workItem) {
        IAL_E("ialReset - no memory for Work Item");
        return 0;
    }
    sys_AcquireLock(&a->lock);
    a->pendingWork |= a->allowedWork & kind;
    const uint32_t pending = a->pendingWork & (a->allowedWork & kind);
    sys_ReleaseLock(&a->lock);
    if (!pending) return 0;
    const uint32_t n = sys_ScheduleWorkItem(a->workItem);
    if (kind == IAL_WORK_VERIFY)
        IAL_L("Schedule verify of download size for adapter %d", static_cast<int>(ialAdapterIndex(a)));
    else if (kind == IAL_WORK_RELOAD)
        IAL_L("Schedule reload for adapter %d", static_cast<int>(ialAdapterIndex(a)));
    else
        IAL_L("Adapter %d ==> Schedule reset workitem #%d", static_cast<int>(ialAdapterIndex(a)), static_cast<int>(n));
    return 1;
}

namespace {

void postSimple(Link* l, uint32_t event, uint32_t cause) {
    IsdnEvent ev{};
    ev.event = event;
    ev.cause = cause;
    ialPostEvent(l, &ev);
}

// DISCONNECT (cause of the Link, NORMAL when none) posted from a state that
// lets it through.
void postResetDisconnect(iLnk* line) {
    Link* l = line->link;
    line->state = ISDN_LINK_CALL_RES;
    postSimple(l, ISDN_EVENT_DISCONNECT, l->cause ? l->cause : ISDN_CAUSE_NORMAL);
}

// IDLE twice: the first flushes the queues, the second (from the listening
// state) unbinds the Link and is delivered.
void postResetIdle(iLnk* line) {
    Link* l = line->link;
    line->state = ISDN_LINK_NDISC_IND;
    postSimple(l, ISDN_EVENT_IDLE, l->cause ? l->cause : ISDN_CAUSE_NORMAL);
    line->state = ISDN_LINK_LISTENING;
    postSimple(l, ISDN_EVENT_IDLE, l->cause ? l->cause : ISDN_CAUSE_NORMAL);
}

// A data indication still queued holds a receive buffer of its Link: it goes
// back into the Link's pool and the record is dropped, so that the IDLE of
// the tear-down hands the buffer up and emptying the queue loses none.
void takeBackQueuedBuffer(MsgQueue* q, void* payload, uint32_t, void*) {
    auto* rec = static_cast<IalIndication*>(payload);
    iLnk* il = rec->line;
    if (!il || !il->link || !rec->data || !ialIsDataInd(rec->ind)) return;
    ialRecvBufFree(il->link, reinterpret_cast<pktDesc*>(rec->data));
    rec->data = nullptr;
    queueFreeMsg(q, payload);
}

// The receive buffers the lines' data still waits in, back into the pools
// (under the adapter lock).
void takeBackReceiveBuffers(IAL_CONTEXT* a) {
    sys_AcquireLock(&a->lock);
    queueVisitMsgs(&a->indQueue, takeBackQueuedBuffer, nullptr);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        if (!il->copyBuf) continue;
        if (il->link) ialRecvBufFree(il->link, il->copyBuf);
        il->copyBuf = nullptr;
    }
    sys_ReleaseLock(&a->lock);
}

} // namespace

namespace {

int resetLines(IAL_CONTEXT* a, bool withInstance, uint8_t code);

} // namespace

int ialResetLines(IAL_CONTEXT* a, bool withInstance, uint8_t code) {
    // The lines are the run's until it is over: the check, which may run
    // while the run waits for the controller, sets up no line meanwhile. A
    // line it set up while its removal was still held, or between the wait
    // and the run's own set-up, would have its entity zeroed with a request
    // out, and the controller would give the one entity two Ids.
    a->resetRunning = 1;
    const int result = resetLines(a, withInstance, code);
    a->resetRunning = 0;
    return result;
}

namespace {

int resetLines(IAL_CONTEXT* a, bool withInstance, uint8_t code) {
    takeBackReceiveBuffers(a);
    // Asked for, a load (or reload) ends the power-off even when the shared
    // controller refuses it: the check's reset brings the lines up then.
    if (code == DRIVER_STATUS_FULL_POWER || withInstance) a->poweredOff = 0;
    // An unload leaves no line to set up again: an ASSIGN still out (a load
    // or reset just before) is answered first, so that its line is taken
    // down with the others and not lost with the controller's requests. A
    // controller that the reset does not restart (a virtual adapter's) keeps
    // what an ASSIGN still out assigns: it is answered first as well, so
    // that the tear-down removes that entity too and the set-up below does
    // not zero a record the controller still holds.
    const bool restarts = sys_IdiResetRestartsController(&a->ilinks[0]);
    if (code == DRIVER_STATUS_POWER_OFF || !restarts) ialWaitAssignsAnswered(a);
    // A load starts the controller afresh, which takes its entities with it:
    // the lines need no tear-down. A virtual adapter's load starts nothing;
    // its lines' entities stay at the shared controller and are taken down
    // as for a reset before they are set up again.
    if (code != DRIVER_STATUS_FULL_POWER || !restarts) {
        for (uint32_t i = 0; i < a->numLines; ++i) {
            iLnk* il = &a->ilinks[i];
            il->reqTimer = 0;
            ialClearAwait(il);
            il->savedState = 0;
            if (il->link)
                IAL_L("ialReset - Line %d ==> iLnk->state=0x%x, == Line %d ==> Link->state=0x%x", il->lineIndex,
                      il->state, il->link->lineIndex, il->link->stats ? il->link->stats->state : 0);
            else
                IAL_L("ialReset - Line %d ==> iLnk->state=0x%x", il->lineIndex, il->state);
            const uint32_t s = il->state;
            switch (s) {
            case ISDN_LINK_DEAD: continue;
            case ISDN_LINK_DOWN:
                if (il->link) IAL_L("ialReset - Link exists!");
                // The controller answered the line's ASSIGN, but the answer
                // has not reached its handler yet: the entity it holds is
                // removed like a listening line's, or the set-up below would
                // zero it and assign it a second time.
                if (il->sigId != IAL_ID_NONE || il->netId != IAL_ID_NONE) break;
                continue;
            case ISDN_LINK_LISTEN_REQ: case ISDN_LINK_LISTENING: case ISDN_LINK_OFFERING: case ISDN_LINK_HANGUP_REQ:
            case ISDN_LINK_ALERTING: case ISDN_LINK_REJECTING: case ISDN_LINK_DISC_ACK: case ISDN_LINK_REMOVE:
            case ISDN_LINK_IDLE: case ISDN_LINK_RESOURCES:
                if (il->link) IAL_L("ialReset - Link exists in state 0x%x!", s);
                break;
            case ISDN_LINK_DIALING: case ISDN_LINK_CALL_REQ: case ISDN_LINK_CALL_RES:
                if (il->link) {
                    postResetDisconnect(il);
                    postResetIdle(il);
                } else {
                    IAL_E("ialReset - Link doesn't exist for disconnect and hangup!");
                }
                break;
            case ISDN_LINK_CONNECTED: case ISDN_LINK_PROCEED: case ISDN_LINK_N_CONNECT_WAIT: case ISDN_LINK_N_CONNECT:
            case ISDN_LINK_CONN_ACK_WAIT: case ISDN_LINK_N_CONN_ACK: case ISDN_LINK_DISCONNECTING:
            case ISDN_LINK_DISC_REQ:
                if (il->link) {
                    postResetDisconnect(il);
                } else {
                    IAL_E("ialReset - Link doesn't exist for disconnect!");
                }
                [[fallthrough]];
            case ISDN_LINK_NDISC_IND:
            case ISDN_LINK_HANGUP_IND:
                if (il->link)
                    postResetIdle(il);
                else
                    IAL_E("ialReset - Link doesn't exist for hangup!");
                break;
            default:
                IAL_E("ialReset - Line %d ==> entered in state 0x%lx", il->lineIndex, static_cast<unsigned long>(s));
                il->state = ISDN_LINK_DOWN;
                continue;
            }
            il->state = ISDN_LINK_LISTEN_REQ;
            ialSigShutdown(il);
        }
    }
    // Asked before the reset binds the adapter again: a shared controller
    // that left the device directory meanwhile, or that an earlier reset
    // found not running (trapped, or bound again before its board loaded
    // it), never answers what it had not answered by then: its board starts
    // it afresh.
    const bool left = !restarts && sys_IdiControllerStopped(&a->ilinks[0]);
    if (!sys_IdiReset(&a->ilinks[0], code)) {
        IAL_E("ialReset - reset TOLVRIN with failures");
        return 0;
    }
    // Unloaded, the controller takes no request: its lines stay down until
    // it is loaded again. A plain reset in between (the check's, when the
    // shared controller of a powered-off virtual adapter trapped) does not
    // bring them up either: the adapter is off, and an entity it assigned
    // meanwhile at the board's controller would be one the load must find
    // and take down again before it sets the lines up.
    const bool stayDown = a->poweredOff && code == DRIVER_STATUS_OK && !withInstance && !restarts;
    if (!stayDown) a->unloaded = a->poweredOff = code == DRIVER_STATUS_POWER_OFF;
    uint32_t number = 0, nameLength = 0;
    char* name = nullptr;
    void* cfglib = nullptr;
    wmpGetInstance(ialAdapterIndex(a), &number, &name, &nameLength, &cfglib);
    DBG_EVENT(EVENT_ADAPTER_RESTARTED, name ? name : "", static_cast<const char*>(nullptr),
              static_cast<const char*>(nullptr));
    if (code == DRIVER_STATUS_POWER_OFF || stayDown) return 1;
    IAL_L("ialReset - reinitialize");
    // The tear-down queued each line's unconditional removal; a controller
    // writes it from the entity later. The entities are zeroed below only
    // once it has (bounded), or it would find them cleared or reassigned.
    ialWaitRemovalsWritten(a, "reset");
    sys_AcquireLock(&a->lock);
    queueReset(&a->indQueue);
    sys_ReleaseLock(&a->lock);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        if (il->state == ISDN_LINK_DEAD) continue;
        // A shared controller that is still there holds the ASSIGN of a line
        // that was down, which the wait above saw unanswered, and answers it
        // into the entity's record later: zeroed and assigned again here, the
        // line would take that answer for its new request and the controller
        // would hold the entity twice. The line keeps its records and waits
        // for the answer, as it does for a request unanswered outside a reset
        // (the signalling ASSIGN of a line being set up, or the network
        // ASSIGN of a call the tear-down ended, whose entity then goes).
        const bool awaitsAssign = !restarts && !left && il->state == ISDN_LINK_DOWN && ialAssignOut(il);
        if (awaitsAssign)
            IAL_E("Line %d ==> ASSIGN still out at a shared controller, not set up again", il->lineIndex);
        Link* l = &a->links[i];
        if (withInstance) sys_IdiConfigureOad(l, il, a, i == 0 || a->ilinks[i - 1].ctrlIndex != il->ctrlIndex);
        l->cause = 0;
        if (awaitsAssign) {
            // The answer is the line's own (a network ASSIGN's has lost its call).
            il->handler = ialIndIdle;
            continue;
        }
        queueReset(&il->reqQueue);
        il->sigId = il->netId = IAL_ID_NONE;
        il->fcActive = 0;
        ialClearAwait(il);
        std::memset(&il->sigEnt, 0, sizeof il->sigEnt);
        std::memset(&il->netEnt, 0, sizeof il->netEnt);
        il->curReq = nullptr;
        il->copyBuf = nullptr;
        il->state = ISDN_LINK_DOWN;
        il->lawAsks = 0;
        il->listenRefused = 0;
        ialSigInitialize(il);
    }
    return 1;
}

} // namespace

void ialWorkItemCallback(NDIS_WORK_ITEM* item, void* context) {
    SysWorkItem* wi = item ? sys_WorkItemFrom(item) : nullptr;
    auto* a = static_cast<IAL_CONTEXT*>(context);
    if (!wi) {
        IAL_E("ialResetCallback - missing WorkItem");
        return;
    }
    if (!a) {
        IAL_E("ialResetCallback - adapter is empty");
        sys_WorkItemDone(wi);
        return;
    }
    const int adapter = static_cast<int>(ialAdapterIndex(a));
    uint32_t result = 0;
    // Requests that arrive while a run is under way are done by the same
    // run: it goes round again until nothing is pending.
    for (int round = 0; round < 4; ++round) {
        sys_AcquireLock(&a->lock);
        const uint32_t work = a->pendingWork;
        sys_ReleaseLock(&a->lock);
        if (!work) break;
        auto clear = [&](uint32_t bits) {
            sys_AcquireLock(&a->lock);
            a->pendingWork &= ~bits;
            sys_ReleaseLock(&a->lock);
        };
        if (work & IAL_WORK_RELOAD) {
            IAL_L("ialWorkItemCallback - Adapter %d ==> Reload starts", adapter);
            ialResetLines(a, true, DRIVER_STATUS_OK);
            clear(IAL_WORK_RELOAD | IAL_WORK_RESET);
            IAL_L("ialWorkItemCallback - Adapter %d ==> Reload finishes", adapter);
        }
        if (work & IAL_WORK_VERIFY) {
            IAL_L("ialWorkItemCallback - Adapter %d ==> Verify downloadsize starts", adapter);
            ialVerifyDownloadSizeProc(a);
            clear(IAL_WORK_VERIFY | IAL_WORK_RESET);
            IAL_L("ialWorkItemCallback - Adapter %d ==> Verify downloadsize finishes", adapter);
        }
        if (work & IAL_WORK_UNLOAD) {
            IAL_L("ialWorkItemCallback - Adapter %d ==> ResetUnload starts", adapter);
            result = static_cast<uint32_t>(ialResetLines(a, false, DRIVER_STATUS_POWER_OFF));
            clear(IAL_WORK_UNLOAD | IAL_WORK_RESET);
            IAL_L("ialWorkItemCallback - Adapter %d ==> ResetUnload finishes", adapter);
        }
        if (work & IAL_WORK_LOAD) {
            IAL_L("ialWorkItemCallback - Adapter %d ==> ResetLoad starts", adapter);
            result = static_cast<uint32_t>(ialResetLines(a, false, DRIVER_STATUS_FULL_POWER));
            clear(IAL_WORK_LOAD | IAL_WORK_RESET);
            IAL_L("ialWorkItemCallback - Adapter %d ==> ResetLoad finishes", adapter);
        }
        sys_AcquireLock(&a->lock);
        const bool reset = a->pendingWork & IAL_WORK_RESET;
        sys_ReleaseLock(&a->lock);
        if (reset) {
            IAL_L("ialWorkItemCallback - Adapter %d ==> Reset starts", adapter);
            clear(IAL_WORK_RESET);
            result = static_cast<uint32_t>(ialResetLines(a, false, DRIVER_STATUS_OK));
            IAL_L("ialWorkItemCallback - Adapter %d ==> Reset finishes", adapter);
        }
    }
    IAL_L("ialWorkItemCallback - Adapter %d ==> workitem #%d", adapter, static_cast<int>(wi->pending));
    sys_WorkItemDoneStatus(wi, result);
}

void ialVerifyDownloadSizeProc(IAL_CONTEXT* a) {
    bool busy = false;
    for (uint32_t i = 0; i < a->numLines; ++i) {
        const uint32_t s = a->ilinks[i].state;
        if (s != ISDN_LINK_DOWN && s != ISDN_LINK_LISTEN_REQ && s != ISDN_LINK_LISTENING && s != ISDN_LINK_DEAD)
            busy = true;
    }
    if (busy) {
        IAL_L("ialVerifyDownloadSizeProc ==> reset instance 0x%x at first", static_cast<unsigned>(a->lineIdBase));
        ialResetLines(a, false, DRIVER_STATUS_OK);
    }
    const uint32_t controllers = a->hwInfo->cardInfo[0].NumBChannels == 8 ? 4 : 1;
    for (uint32_t j = 0; j <= 38; ++j) {
        IAL_L("ialVerifyDownloadSizeProc ==> Reconfigure switchtype %d", static_cast<int>(j));
        for (uint32_t k = 0; k < controllers && k < a->numControllers; ++k)
            sys_IdiReconfigure(&a->ilinks[0], nullptr, k, j);
        ialResetLines(a, false, DRIVER_STATUS_OK);
    }
    IAL_L("ialVerifyDownloadSizeProc ==> Reconfigure old switchtype");
    bool ok = true;
    for (uint32_t k = 0; k < controllers && k < a->numControllers; ++k)
        ok = sys_IdiReconfigure(&a->ilinks[0], nullptr, k, 0xFFFFFFFF) && ok;
    if (ok)
        ialResetLines(a, false, DRIVER_STATUS_OK);
    else
        IAL_E("ialVerifyDownloadSizeProc ==> Reconfigure failure for switchtype %d", 39);
}

// ---- periodic check ------------------------------------------------------------------------------

void ialCheckInstance(IAL_CONTEXT* a) {
    const int adapter = static_cast<int>(ialAdapterIndex(a));
    int hang = 0;
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        if (idiIfCheck(il, IAL_CHECK_INTERVAL_MS) > 0) ++hang;
        // A frame the controller refused for the moment (E_AGAIN, E_RETRY)
        // waits for the next TriggerSend: when the layer above sends nothing
        // more, that is this one.
        if (Link* l = il->link; l && il->state == ISDN_LINK_CONNECTED && !l->sendBroken) TriggerSend(l);
    }
    if (hang) IAL_E("CheckTimerInterval: Adapter %d ==> %d lines hang", adapter, hang);
    if (!a->numLines) {
        IAL_E("CheckTimerInterval: adapter %d lineNo=%d no iLnk structure", adapter, 0);
        return;
    }
    if (sys_IdiCheck(&a->ilinks[0])) return;
    IAL_E("CheckTimerInterval: Adapter %d ==> was trapped", adapter);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        sys_AcquireLock(&a->lock);
        il->reqTimer = 0;
        ialClearAwait(il);
        il->savedState = 0;
        sys_ReleaseLock(&a->lock);
    }
    ialReset(&a->ilinks[0], a, IAL_WORK_RESET);
}
