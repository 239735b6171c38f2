// Framing of the data path in port modes RNA and BTX.
#include "portdriver/framing.h"

#include "portdriver/at.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"

#include <cstring>

int rnaInit(PortContext* p) {
    pppTrackInit(&p->fr.track, p->fr.rnaOptions);
    return 1;
}

void pppTrackInit(PppTrack* t, uint8_t options) {
    *t = PppTrack{};
    t->app.flags = uint8_t(((options & 0x08) ? 0x10 : 0) | ((options & 0x40) ? 0 : 0x02));
    t->net.flags = uint8_t((options & 0x20) ? 0 : 0x01);
    t->net.accm = t->net.defaultAccm = 0xFFFFFFFF;
}

uint32_t rnaRecv(PortContext*, const uint8_t**, uint32_t length, uint8_t*, uint32_t) {
    return length;
}

void rnaWrite(PortContext*, const uint8_t** cursor, uint32_t* length, const uint8_t** frame, uint32_t* frameLength) {
    *frame = *cursor;
    *frameLength = *length;
    *cursor += *length;
    *length = 0;
}

int btxInit(PortContext* p) {
    p->fr.btxPhase = 0;
    p->fr.pageSize = kFrameMax;
    return 1;
}

uint32_t btxRecv(PortContext*, const uint8_t* msg, uint32_t length, uint8_t* out) {
    if (length <= 2) return 0;
    std::memcpy(out, msg + 2, length - 2);
    return length - 2;
}

int btxWrite(PortContext*, const uint8_t*, uint32_t, uint8_t*) {
    return 0;
}
