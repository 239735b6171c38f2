// The NDIS/PROXY layer's tests run it over a recording lower layer, not over
// the IDI abstraction layer: the helpers it takes from that layer are stood in
// for here, with the behaviour the layer relies on, and with a switch to make
// lines unavailable.
#include "ial_stubs.h"

#include "platform/ndis.h"
#include "sys/base/drv_man.h"

#include <cstring>

std::set<LineID>& stubUnavailableLines() {
    static std::set<LineID> lines;
    return lines;
}

uint32_t& stubDefaultBearer() {
    static uint32_t bc = ISDN_BC_DATA;
    return bc;
}

void ialSetDefaultProto(connAttr* attr, uint32_t) {
    *attr = connAttr{};
    attr->speed = attr->speedBack = 0x0500001B;
    attr->bearerCaps = stubDefaultBearer();
    attr->protocol = ISDN_PROTO_HDLC_SYNC;
}

uint32_t ialCheckLineAvail(LineID id) {
    return stubUnavailableLines().count(id) ? 2 : 0;
}

uint32_t ialSetSpeed(uint32_t rate, connAttr* attr) {
    uint32_t code = ialSpeedCodeForRate(rate);
    if (!code) return 0;
    attr->speed = attr->speedBack = code;
    return 1;
}

uint32_t ialConvertWideNumber(LineID, const char16_t* text, uint32_t length, IsdnNumber* number, connAttr*) {
    char digits[ISDN_NUMBER_DIGITS] = {};
    uint32_t n = 0;
    for (uint32_t i = 0; i < length && n < ISDN_NUMBER_DIGITS - 1; ++i) {
        char c = char(text[i] & 0xFF);
        if (!c) break;
        if (c < '0' || c > '9') return 0;
        digits[n++] = c;
    }
    if (!n) return 0;
    isdnNumberSet(number, digits, nullptr);
    return n;
}

