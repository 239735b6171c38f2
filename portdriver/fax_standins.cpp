// The fax entries of the emulated modem until the fax classes are built: a
// port without them refuses +F commands and carries data calls only. The fax
// classes replace this file (its entries are ordinary definitions, so a second
// set fails to link instead of one silently winning).
#include "portdriver/at.h"

int faxCmd(PortContext*, const char**) {
    return RC_ERROR;
}
void faxSetup(PortContext*) {}
void faxStop(PortContext*) {}
void faxCheckClass(PortContext*) {}
int faxDialParms(PortContext*, uint8_t* block) {
    block[0] = 0;
    return 0;
}
// 1: send the CONNECT text now.
int faxOnline(PortContext*) {
    return 1;
}
int fax1Online(PortContext*) {
    return RC_OK;
}
uint32_t faxWrite(PortContext*, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint16_t* type) {
    *type = kDataN;
    return 0;
}
uint32_t faxRecv(PortContext*, const uint8_t*, uint32_t, uint16_t, uint8_t*, uint32_t) {
    return 0;
}
void faxTxEmpty(PortContext*) {}
// 1: the hang-up is reported with NO CARRIER.
int faxHangup(PortContext*) {
    return 1;
}
// 0: the response is not the fax class's; the delay stays.
int faxRspDelay(PortContext*, const char*, uint32_t*) {
    return 0;
}
int fax1V8Setup(PortContext*) {
    return RC_OK;
}
int fax1V8Menu(PortContext*) {
    return RC_OK;
}
