// Reset and supervision of an instance: the work item that tears the lines
// down, resets the controller and brings the lines up again, and the
// periodic check that finds trapped controllers.
#include "ial/ial_call.h"

#include "ial/ial_trace.h"
#include "ial/idi_binding.h"
#include "sys/slots.h"

#include <cstring>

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
    const uint32_t pending = a->pendingWork;
    sys_ReleaseLock(&a->lock);
    if (!pending) return 0;
    const uint32_t n = sys_ScheduleWorkItem(a->workItem);
    IAL_L("Adapter %d ==> Schedule reset workitem #%d", static_cast<int>(ialAdapterIndex(a)), static_cast<int>(n));
    return 1;
}
