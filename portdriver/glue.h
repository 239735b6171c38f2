// What the port driver provides to the shared driver base: the operating-
// system operations of the management interface (locks and the soft-ISR
// deferred call), pool allocation of the configuration-library client, the
// KAdapter request call and the registration of the driver's descriptor with
// the device directory.
#pragma once

#include "records/idi.h"
#include "platform/kernel.h"
#include "sys/base/drv_man_os.h"

// The directory's adapter request function, kept by the ISDN layer when it
// attaches the "KADAPTER" pseudo adapter; null while none is known.
extern IdiRequestFunc sarnelKAdapterRequest;

// The soft-ISR deferred routine: runs the record's routine so that it never
// runs twice at the same time and a schedule during a run gives one more run.
void vesk_os_soft_isr_dpc(KDPC* dpc, void* record, void* arg1, void* arg2);

// Device-control request to the device directory; the status of the call.
NTSTATUS sarnelOvadRequest(uint32_t code, void* in, uint32_t inLength, void* out, uint32_t outLength,
                           uint32_t* returned);
