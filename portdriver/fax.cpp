// The fax layer of the emulated modem shared by the classes: the +F command
// table and its parser, the classes a port may offer, the class-independent
// commands and the dispatch of the port layer's fax events to class 1 (and
// 1.0) or class 2.
#include "nl/fax.h"
#include "portdriver/at.h"
#include "portdriver/callparms.h"
#include "portdriver/fax.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

using FaxHandler = int (*)(PortContext* p, int kind, int32_t value, const char** c);

constexpr uint8_t FF_ALONE = 0x01;
constexpr uint8_t FF_RANGE = 0x02;
constexpr uint8_t FF_TEST = 0x04;
constexpr uint8_t FF_READ = 0x08;
constexpr uint8_t FF_SET = 0x10;
constexpr uint8_t FF_CLASS = 0x40;
constexpr uint8_t FF_UNSUPP = 0x80;

constexpr uint8_t C_ALL = 0x3F;
constexpr uint8_t C_1 = 0x06; // 1 and 1.0
constexpr uint8_t C_10 = 0x04;
constexpr uint8_t C_2 = 0x08;

struct FaxCmdRow {
    const char* name;
    FaxHandler handler;
    uint8_t classes;
    uint8_t flags;
    uint8_t min;
    uint8_t max;
};

int faxFCLASS(PortContext* p, int kind, int32_t value, const char** c);
int faxFIT(PortContext* p, int kind, int32_t value, const char** c);
int faxFMI(PortContext* p, int kind, int32_t value, const char** c);
int faxFMM(PortContext* p, int kind, int32_t value, const char** c);
int faxFMR(PortContext* p, int kind, int32_t value, const char** c);
int faxFLO(PortContext* p, int kind, int32_t value, const char** c);
int faxFPR(PortContext* p, int kind, int32_t value, const char** c);

// In table order: a name is found by prefix, so +FCLASS comes before +FCL.
constexpr FaxCmdRow kFaxCmds[] = {
    {"class", faxFCLASS, C_ALL, 0x9C, 0, 0},  {"ts", fax1FTS, C_1, 0x5F, 0, 255},
    {"rs", fax1FRS, C_1, 0x5F, 0, 255},       {"th", fax1FTH, C_1, 0x5F, 3, 146},
    {"rh", fax1FRH, C_1, 0x5F, 3, 146},       {"tm", fax1FTM, C_1, 0x5F, 24, 146},
    {"rm", fax1FRM, C_1, 0x5F, 24, 146},      {"34", fax1F34, C_10, 0x9C, 0, 0},
    {"ar", fax1FAR, C_10, 0x9E, 0, 1},        {"cl", fax1FCL, C_10, 0x9E, 0, 255},
    {"dd", fax1FDD, C_10, 0x9E, 0, 1},        {"it", faxFIT, C_ALL, 0x9C, 0, 0},
    {"mi", faxFMI, C_ALL, 0x88, 0, 0},        {"mm", faxFMM, C_ALL, 0x88, 0, 0},
    {"mr", faxFMR, C_ALL, 0x88, 0, 0},        {"lo", faxFLO, C_ALL, 0x9E, 0, 2},
    {"pr", faxFPR, C_ALL, 0x9E, 0, 255},      {"axerr", nullptr, C_2, 0x80, 0, 0},
    {"bor", fax2FBOR, C_2, 0x9A, 0, 1},       {"buf", nullptr, C_2, 0x80, 0, 0},
    {"bug", nullptr, C_2, 0x80, 0, 0},        {"cr", fax2FCR, C_2, 0x92, 0, 1},
    {"dcc", fax2FDCC, C_2, 0x9C, 0, 0},       {"dcs", nullptr, C_2, 0x80, 0, 0},
    {"dis", fax2FDIS, C_2, 0x9C, 0, 0},       {"dr", fax2CmdDR, C_2, 0x41, 0, 0},
    {"dt", fax2CmdDT, C_2, 0x41, 0, 0},       {"et", fax2FET, C_2, 0x52, 0, 9},
    {"faa", nullptr, C_2, 0x80, 0, 0},        {"k", fax2FK, C_2, 0x40, 0, 0},
    {"lid", fax2FLID, C_2, 0x90, 0, 0},       {"mfr", faxFMI, C_2, 0x88, 0, 0},
    {"mdl", faxFMM, C_2, 0x88, 0, 0},         {"nsf", nullptr, C_2, 0x80, 0, 0},
    {"phcto", nullptr, C_2, 0x80, 0, 0},      {"pts", nullptr, C_2, 0x80, 0, 0},
    {"rev", faxFMR, C_2, 0x88, 0, 0},         {"cq", nullptr, C_2, 0x80, 0, 0},
};

struct FaxClassRow {
    uint8_t code;
    const char* text;
};
constexpr FaxClassRow kFaxClasses[] = {{FAX_DATA, "0"}, {FAX_CLASS1, "1"}, {FAX_CLASS10, "1.0"}, {FAX_CLASS2, "2"}};

bool lineEnd(const char* c, bool alone) {
    return *c == 0 || (*c == ';' && !alone);
}

// ---- +FCLASS ------------------------------------------------------------------------------
int faxFCLASS(PortContext* p, int kind, int32_t, const char** c) {
    if (kind == FAXK_READ) {
        for (const FaxClassRow& r : kFaxClasses)
            if (r.code == p->faxClass) faxRsp(p, r.text);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        char text[32] = "";
        for (const FaxClassRow& r : kFaxClasses) {
            if (!(p->fax.offered & (1u << r.code))) continue;
            if (text[0]) std::strcat(text, ",");
            std::strcat(text, r.text);
        }
        if (!text[0]) return RC_ERROR;
        faxRsp(p, text);
        return RC_OK;
    }
    const char* s = *c;
    size_t n = 0;
    while (s[n] && s[n] != ';') ++n;
    if (n > 31) return RC_ERROR;
    for (const FaxClassRow& r : kFaxClasses) {
        if (std::strlen(r.text) != n || std::strncmp(s, r.text, n) != 0) continue;
        if (!(p->fax.offered & (1u << r.code))) return RC_ERROR;
        *c = s + n;
        p->faxClass = r.code;
        if (r.code == FAX_CLASS1 || r.code == FAX_CLASS10) fax1SetClass(p);
        if (r.code == FAX_CLASS2) fax2SetClass(p);
        return RC_OK;
    }
    return RC_ERROR;
}

// ---- identification ---------------------------------------------------------------------------
int faxFMI(PortContext* p, int, int32_t, const char**) {
    faxRsp(p, "Quorlane");
    return RC_OK;
}
int faxFMM(PortContext* p, int, int32_t, const char**) {
    faxRsp(p, "Port Driver");
    return RC_OK;
}
int faxFMR(PortContext* p, int, int32_t, const char**) {
    faxRsp(p, "214-305");
    return RC_OK;
}

// ---- +FIT, +FLO, +FPR --------------------------------------------------------------------------
int faxFIT(PortContext* p, int kind, int32_t, const char** c) {
    FaxState& f = p->fax;
    if (kind == FAXK_READ) {
        faxRspf(p, "%d,%d", f.fitTime, f.fitAction);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        faxRsp(p, "(0-255),(0,1)");
        return RC_OK;
    }
    const char* s = *c;
    int32_t t = atNum(&s);
    if (t < 0 || t > 255 || *s != ',') return RC_ERROR;
    ++s;
    int32_t a = atNum(&s);
    if (a < 0 || a > 1) return RC_ERROR;
    f.fitTime = uint8_t(t);
    f.fitAction = uint8_t(a);
    *c = s;
    fax1InactivityChanged(p);
    return RC_OK;
}

int faxFLO(PortContext* p, int kind, int32_t value, const char**) {
    AtProfile& prof = p->profile;
    if (kind == FAXK_READ) {
        int v = prof.ampK == 3 ? 2 : (prof.ampK >= 4 && prof.ampK <= 6) ? 1 : 0;
        faxRspf(p, "%d", v);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        faxRsp(p, "(0,1,2)");
        return RC_OK;
    }
    p->fax.flow = uint8_t(value);
    prof.ampK = value == 1 ? 4 : value == 2 ? 3 : 0;
    return RC_OK;
}

int faxFPR(PortContext* p, int kind, int32_t value, const char**) {
    if (kind == FAXK_READ) {
        faxRspf(p, "%d", p->fax.rate);
        return RC_OK;
    }
    if (kind == FAXK_TEST) {
        faxRsp(p, "(0,1,2,4,8,10,18)");
        return RC_OK;
    }
    p->fax.rate = uint8_t(value);
    return RC_OK;
}

} // namespace

// ---- responses ---------------------------------------------------------------------------------
void faxRsp(PortContext* p, const char* text) {
    PT(18, "[%s] faxRsp: '%s'", p->name, text);
    char line[300];
    std::snprintf(line, sizeof line, "\r\n%s\r\n", text);
    atRspText(p, line);
}

void faxRspf(PortContext* p, const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    faxRsp(p, text);
}

// ---- command parser -----------------------------------------------------------------------------
int faxCmd(PortContext* p, const char** cursor) {
    const char* c = *cursor;
    const FaxCmdRow* row = nullptr;
    for (const FaxCmdRow& r : kFaxCmds) {
        if (sysStrNICmp(c, r.name, std::strlen(r.name)) == 0) {
            row = &r;
            break;
        }
    }
    if (!row) {
        PT(1, "[%s] faxCmd: unknown", p->name);
        return RC_ERROR;
    }
    c += std::strlen(row->name);
    if (!row->handler) {
        while (*c && *c != ';') ++c;
        while (*c == ';') ++c;
        *cursor = c;
        return RC_OK;
    }
    if ((row->flags & FF_CLASS) && !(row->classes & (1u << p->faxClass))) {
        PT(1, "[%s] faxCmd: wrong class %d", p->name, p->faxClass);
        return RC_ERROR;
    }
    if ((row->flags & FF_UNSUPP) && !(row->classes & p->fax.offered)) PT(1, "[%s] faxCmd: unsupported", p->name);
    bool alone = row->flags & FF_ALONE;
    int kind = FAXK_ACTION;
    int32_t value = -1;
    if (row->flags & (FF_TEST | FF_READ | FF_SET)) {
        if (c[0] == '?' && (row->flags & FF_READ) && lineEnd(c + 1, false)) {
            kind = FAXK_READ;
            c += 1;
        } else if (c[0] == '=' && c[1] == '?' && (row->flags & FF_TEST) && lineEnd(c + 2, false)) {
            kind = FAXK_TEST;
            c += 2;
        } else if (c[0] == '=' && (row->flags & FF_SET)) {
            ++c;
            kind = FAXK_SET;
            if (row->flags & FF_RANGE) {
                const char* s = c;
                value = atNum(&s);
                if (value < row->min || value > row->max || !lineEnd(s, alone)) {
                    PT(1, "[%s] faxCmd: illegal", p->name);
                    return RC_ERROR;
                }
                c = s;
            }
        } else {
            PT(1, "[%s] faxCmd: illegal", p->name);
            return RC_ERROR;
        }
    } else if (!lineEnd(c, alone)) {
        PT(1, "[%s] faxCmd: illegal", p->name);
        return RC_ERROR;
    }
    int r = row->handler(p, kind, value, &c);
    if (r != RC_OK && r != RC_NONE) return r;
    if (*c && *c != ';') {
        PT(1, "[%s] faxCmd: ambiguous", p->name);
        while (*c && *c != ';') ++c;
    }
    while (*c == ';') ++c;
    *cursor = c;
    return r;
}

// ---- offered classes --------------------------------------------------------------------------------
void faxCheckClass(PortContext* p) {
    FaxState& f = p->fax;
    uint16_t caps = 0;
    if (const IsdnOps* o = Vcomm.isdnOps)
        if (auto fn = reinterpret_cast<IsdnCapabilitiesFn>(o->slot[kIsdnCapabilities])) caps = fn(nullptr);
    if ((caps & 3) == 3) {
        f.txMods = 0xFE7E;
        f.rxMods = 0xFE7F;
    } else if (caps & 1) {
        f.txMods = 0x7E;
        f.rxMods = 0x7F;
    } else {
        f.txMods = f.rxMods = 0;
    }
    const AtProfile& prof = p->profile;
    uint8_t offered = 1;
    for (const FaxClassRow& r : kFaxClasses) {
        if (r.code == FAX_DATA) continue;
        if (!(caps & 1)) continue;
        if (prof.protLock == 2 && prof.protocol != 7) continue;
        offered = uint8_t(offered | (1u << r.code));
    }
    f.offered = offered;
    if (!(f.offered & (1u << p->faxClass))) {
        uint8_t to = FAX_DATA;
        if (p->faxClass != FAX_DATA)
            for (const FaxClassRow& r : kFaxClasses)
                if (r.code != FAX_DATA && (f.offered & (1u << r.code))) {
                    to = r.code;
                    break;
                }
        p->faxClass = to;
    }
}

// ---- class dispatch -----------------------------------------------------------------------------------
namespace {
bool class1(const PortContext* p) {
    return p->faxClass == FAX_CLASS1 || p->faxClass == FAX_CLASS10;
}
} // namespace

void faxSetup(PortContext* p) {
    faxCheckClass(p);
    fax1Params(p);
    fax2Params(p);
}

void faxStop(PortContext* p) {
    fax1Stop(p);
    fax2Stop(p);
}

int faxDialParms(PortContext* p, uint8_t* block) {
    if (class1(p)) {
        std::memset(block, 0, 1 + kFaxConfigSize);
        block[0] = kFaxConfigSize;
        block[1 + offsetof(FaxConfigBlock, kind)] = kFaxKindDsp;
        return 0;
    }
    if (p->faxClass == FAX_CLASS2) return fax2DialParms(p, block);
    block[0] = 0;
    return 0;
}

// 0: the class answers the connection itself (no CONNECT text now).
int faxOnline(PortContext* p) {
    p->ModemState = MS_ESCAPE;
    if (class1(p)) fax1Up(p);
    if (p->faxClass == FAX_CLASS2) fax2Up(p);
    return 0;
}

int faxRspDelay(PortContext* p, const char*, uint32_t* delay) {
    if (p->faxClass != FAX_CLASS2 || p->ModemState != MS_ESCAPE) return 0;
    *delay = 200;
    return 1;
}

// 1: the hang-up is reported with NO CARRIER.
int faxHangup(PortContext* p) {
    if (class1(p)) return fax1Hangup(p);
    // A class-1 call whose class was changed under it (+FCLASS, &F) ends
    // here all the same: its timer would run on into the port's next call.
    fax1Stop(p);
    if (p->faxClass == FAX_CLASS2) return fax2Hangup(p);
    return 1;
}

uint32_t faxWrite(PortContext* p, const uint8_t* data, uint32_t length, uint8_t* frame, uint32_t size,
                  uint16_t* type) {
    *type = kDataN;
    if (class1(p)) {
        const uint8_t* d = data;
        return fax1Write(p, &d, length, frame, size, type);
    }
    if (p->faxClass == FAX_CLASS2) return fax2Write(p, data, length, frame, size);
    return 0;
}

uint32_t faxRecv(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type, uint8_t* out, uint32_t size) {
    if (class1(p)) return fax1Recv(p, data, length, type, out, size);
    if (p->faxClass == FAX_CLASS2) return fax2Recv(p, data, length, type);
    return 0;
}

void faxTxEmpty(PortContext* p) {
    if (p->faxClass == FAX_CLASS2) fax2TxEmpty(p);
}
