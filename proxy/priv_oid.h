// The private configuration OID: a row of the WAN query table through which
// the system's own user-mode components push configuration values, download
// checks and per-line parameters into a running adapter instance.
#pragma once

#include "platform/ndis_request.h"
#include "proxy/tapi.h"
#include "proxy/yalmo_priv.h"

// The handler of OID_YALMO_PRIV (the OID table's handler shape); nothing is
// written back, the length going out is 0.
NDIS_STATUS tapiPrivOid(TapiAdapter* adapter, TapiLink* link, void* buffer, uint32_t* length,
                        const NDIS_REQUEST* request);
