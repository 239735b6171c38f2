// The fax entries of the emulated modem until the fax classes are built: a
// port without them refuses +F commands and carries data calls only. Each is
// weak, so that the fax classes replace it.
#include "portdriver/at.h"

#define FAX_STANDIN __attribute__((weak))

FAX_STANDIN int faxCmd(PortContext*, const char**) {
    return RC_ERROR;
}
FAX_STANDIN void faxSetup(PortContext*) {}
FAX_STANDIN void faxStop(PortContext*) {}
FAX_STANDIN void faxCheckClass(PortContext*) {}
FAX_STANDIN int faxDialParms(PortContext*, uint8_t* block) {
    block[0] = 0;
    return 0;
}
// 1: send the CONNECT text now.
FAX_STANDIN int faxOnline(PortContext*) {
    return 1;
}
FAX_STANDIN int fax1Online(PortContext*) {
    return RC_OK;
}
FAX_STANDIN uint32_t faxWrite(PortContext*, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint16_t* type) {
    *type = kDataN;
    return 0;
}
FAX_STANDIN uint32_t faxRecv(PortContext*, const uint8_t*, uint32_t, uint16_t, uint8_t*, uint32_t) {
    return 0;
}
FAX_STANDIN void faxTxEmpty(PortContext*) {}
// 1: the hang-up is reported with NO CARRIER.
FAX_STANDIN int faxHangup(PortContext*) {
    return 1;
}
// 0: the response is not the fax class's; the delay stays.
FAX_STANDIN int faxRspDelay(PortContext*, const char*, uint32_t*) {
    return 0;
}
FAX_STANDIN int fax1V8Setup(PortContext*) {
    return RC_OK;
}
FAX_STANDIN int fax1V8Menu(PortContext*) {
    return RC_OK;
}
