// Fax class 2: the parameters the application sets before a call. The
// adapter's T.30 procedure is not driven yet, so the commands of a class-2
// session are refused.
#include "nl/fax.h"
#include "portdriver/at.h"
#include "portdriver/fax.h"
#include "portdriver/trace.h"

#include <cstring>

void fax2Params(PortContext* p) {
    Fax2State& f = p->fax.f2;
    f.phase = 0;
    if (!f.localId[0]) {
        std::memset(f.localId, ' ', kFaxStationIdMax);
        f.localId[kFaxStationIdMax] = 0;
        f.bor = 0;
    }
}

void fax2SetClass(PortContext* p) {
    p->fax.f2.phase = 0;
}

int fax2FBOR(PortContext* p, int kind, int32_t value, const char**) {
    if (kind == FAXK_READ) {
        faxRsp(p, p->fax.f2.bor ? "1" : "0");
        return RC_OK;
    }
    p->fax.f2.bor = uint8_t(value);
    return RC_OK;
}

int fax2FCR(PortContext*, int, int32_t, const char**) {
    return RC_OK;
}

int fax2FLID(PortContext* p, int kind, int32_t, const char** c) {
    if (kind == FAXK_READ) {
        faxRspf(p, "\"%s\"", p->fax.f2.localId);
        return RC_OK;
    }
    const char* s = *c;
    if (*s != '"') return RC_ERROR;
    const char* end = std::strchr(s + 1, '"');
    if (!end) return RC_ERROR;
    size_t n = size_t(end - (s + 1));
    if (n > kFaxStationIdMax) return RC_ERROR;
    char* id = p->fax.f2.localId;
    if (n == 0) {
        std::memset(id, ' ', kFaxStationIdMax);
        id[kFaxStationIdMax] = 0;
    } else {
        std::memcpy(id, s + 1, n);
        id[n] = 0;
    }
    *c = end + 1;
    return RC_OK;
}

namespace {
int notAvailable(PortContext* p, const char* cmd) {
    PT(1, "[%s] %s: class 2 session not available", p->name, cmd);
    return RC_ERROR;
}
} // namespace

int fax2FDCC(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2FDCC");
}
int fax2FDIS(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2FDIS");
}
int fax2CmdDR(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2CmdDR");
}
int fax2CmdDT(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2CmdDT");
}
int fax2FET(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2FET");
}
int fax2FK(PortContext* p, int, int32_t, const char**) {
    return notAvailable(p, "fax2FK");
}
