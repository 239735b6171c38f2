// Request queues of the serial devices: the three locks with their traces,
// queueing or starting a request, advancing a queue, completing the current
// request once no party holds a reference to it, cancelling, refusing
// requests while an error is pending, and the completion trace.
#include "platform/serial_devices.h"
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"

#include <cstddef>
#include <cstdio>

namespace {

// Driver-wide hold counter of the cancel lock and the flag a front-end
// routine sets before it calls a cancel routine itself (both under C_LOCK).
uint32_t cancelHeld = 0;
// One-shot flag. KillRW sets it through cSetAlreadyCounted because its own cLock has already
// raised cancelHeld, and the next cCountByRoutine clears it.
bool alreadyCounted = false;
// ControlLocks of any device held right now (the cancel lock comes first).
uint32_t controlHeld = 0;
// DRIVER_VERIFIER_DETECTED_VIOLATION: a lock taken out of order.
constexpr uint32_t kBugCheckLockOrder = 0xC4;

struct IoctlRow {
    uint32_t code;
    const char* name;
    // IoComplete dumps the system buffer at trace level 13 only for rows with the value 2, where
    // the buffer holds data going back to the caller.
    uint32_t direction;
};

constexpr IoctlRow kIoctls[] = {
    {0x1B0004, "SET_BAUD_RATE", 1},  {0x1B0050, "GET_BAUD_RATE", 2},   {0x1B000C, "SET_LINE_CONTROL", 1},
    {0x1B0054, "GET_LINE_CONTROL", 2}, {0x1B001C, "SET_TIMEOUTS", 1},  {0x1B0020, "GET_TIMEOUTS", 2},
    {0x1B005C, "SET_CHARS", 1},      {0x1B0058, "GET_CHARS", 2},       {0x1B0024, "SET_DTR", 0},
    {0x1B0028, "CLR_DTR", 0},        {0x1B002C, "RESET_DEVICE", 0},    {0x1B0030, "SET_RTS", 0},
    {0x1B0034, "CLR_RTS", 0},        {0x1B0038, "SET_XOFF", 0},        {0x1B003C, "SET_XON", 0},
    {0x1B0010, "SET_BREAK_ON", 0},   {0x1B0014, "SET_BREAK_OFF", 0},   {0x1B0008, "SET_QUEUE_SIZE", 1},
    {0x1B0044, "SET_WAIT_MASK", 1},  {0x1B0040, "GET_WAIT_MASK", 2},   {0x1B0048, "WAIT_ON_MASK", 1},
    {0x1B0018, "IMMEDIATE_CHAR", 1}, {0x1B004C, "PURGE", 1},           {0x1B0064, "SET_HANDFLOW", 1},
    {0x1B0060, "GET_HANDFLOW", 2},   {0x1B0068, "GET_MODEMSTATUS", 2}, {0x1B0078, "GET_DTRRTS", 2},
    {0x1B006C, "GET_COMMSTATUS", 2}, {0x1B0074, "GET_PROPERTIES", 2},  {0x1B0070, "XOFF_COUNTER", 1},
    {0x1B007C, "LSRMST_INSERT", 1},  {0x1B0080, "CONFIG_SIZE", 2},     {0x1B008C, "GET_STATS", 2},
    {0x1B0090, "CLEAR_STATS", 0},
};
// Adding or removing a row breaks the build until this count is changed to match.
static_assert(sizeof kIoctls / sizeof kIoctls[0] == 34);

// Holds the text for codes not in the table: "0x" plus eight hex digits and the terminator take 11
// of the 16 bytes. The next unknown code overwrites it.
char unknownIoctl[16];

// What a request adds to TotalCharsQueued.
uint32_t queuedShare(const IRP* irp) {
    // A write of 100 bytes counts as 100, an immediate character or XOFF counter as 1, and a read
    // as 0. CancelQueued subtracts the same amounts with its own tests, so a change here has to be
    // made there too.
    if (irp->majorFunction == IRP_MJ_WRITE) return irp->inputLength;
    if (irp->majorFunction == IRP_MJ_DEVICE_CONTROL &&
        (irp->ioControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR || irp->ioControlCode == IOCTL_SERIAL_XOFF_COUNTER))
        return 1;
    return 0;
}

LIST_ENTRY* entryOf(IRP* irp) { return &irp->listEntry; }
// Valid only for an entry embedded in an IRP. Passing the queue head itself would yield a bogus
// pointer, so callers check for an empty list first.
IRP* irpOf(LIST_ENTRY* le) {
    return reinterpret_cast<IRP*>(reinterpret_cast<char*>(le) - offsetof(IRP, listEntry));
}

} // namespace

// ---- locks -------------------------------------------------------------------------------------

void cLock(KIRQL* irql, const char* label) {
    // The cancel lock comes before any ControlLock.
    if (controlHeld) KeBugCheckEx(kBugCheckLockOrder, 1, controlHeld, 0, 0);
    PT(10, "C_LOCK: ??? %s", label);
    IoAcquireCancelSpinLock(irql);
    // Raised after the acquire and lowered before the release, so the counter is changed only
    // while the cancel lock is held.
    ++cancelHeld;
    PT(10, "C_LOCK: +++ %s %d", label, int(cancelHeld));
}

void cUnlock(KIRQL irql, const char* label) {
    PT(10, "C_LOCK: --- %s %d", label, int(cancelHeld));
    --cancelHeld;
    IoReleaseCancelSpinLock(irql);
}

// A cancel routine is entered with the cancel lock already held, without passing through cLock.
// This call makes up for the missing increment so that the later cUnlock balances. If KillRW made
// the call, its cLock has counted already and the flag suppresses a second count.
void cCountByRoutine(const char* label) {
    if (alreadyCounted) {
        alreadyCounted = false;
        return;
    }
    ++cancelHeld;
    PT(10, "C_LOCK: === %s %d", label, int(cancelHeld));
}

// Call with the cancel lock held, right before invoking a cancel routine that starts with
// cCountByRoutine. Otherwise the flag would stay set and swallow the count of an unrelated
// cancellation.
void cSetAlreadyCounted() { alreadyCounted = true; }

void pLock(SerialExtension* e, KIRQL* irql, const char* label) {
    PT(10, "P_LOCK: ??? [%s] %s", e->LogName, label);
    KeAcquireSpinLock(&e->ControlLock, irql);
    // controlHeld feeds the order check in cLock, while ControlLockHeld is the per-device figure
    // shown in the trace.
    ++controlHeld;
    ++e->ControlLockHeld;
    PT(10, "P_LOCK: +++ [%s] %s %d", e->LogName, label, int(e->ControlLockHeld));
}

void pUnlock(SerialExtension* e, KIRQL irql, const char* label) {
    PT(10, "P_LOCK: --- [%s] %s %d", e->LogName, label, int(e->ControlLockHeld));
    --e->ControlLockHeld;
    --controlHeld;
    KeReleaseSpinLock(&e->ControlLock, irql);
}

// Same bookkeeping as pLock, but the IRQL is neither raised nor saved, so the caller must already
// run at DISPATCH_LEVEL. Pair it with pUnlockDpc, which restores none.
void pLockDpc(SerialExtension* e, const char* label) {
    PT(10, "P_LOCK: ??? [%s] %s", e->LogName, label);
    KeAcquireSpinLockAtDpcLevel(&e->ControlLock);
    ++controlHeld;
    ++e->ControlLockHeld;
    PT(10, "P_LOCK: +++ [%s] %s %d", e->LogName, label, int(e->ControlLockHeld));
}

void pUnlockDpc(SerialExtension* e, const char* label) {
    PT(10, "P_LOCK: --- [%s] %s %d", e->LogName, label, int(e->ControlLockHeld));
    --e->ControlLockHeld;
    --controlHeld;
    KeReleaseSpinLockFromDpcLevel(&e->ControlLock);
}

// Needs DISPATCH_LEVEL like pLockDpc. The bug check passes 2 as its first parameter, where cLock
// passes 1, so a crash dump tells which order rule was broken.
void vLockDpc(SerialExtension* e, const char* label) {
    // ControlLock is released before VcommLock is taken.
    if (e->ControlLock.owner) KeBugCheckEx(kBugCheckLockOrder, 2, uint64_t(uintptr_t(&e->ControlLock)), 0, 0);
    PT(10, "[%s] V_LOCK: ??? %s", e->LogName, label);
    KeAcquireSpinLockAtDpcLevel(&e->VcommLock);
    ++e->VcommLockHeld;
    PT(10, "[%s] V_LOCK: +++ %s %d", e->LogName, label, int(e->VcommLockHeld));
}

void vUnlockDpc(SerialExtension* e, const char* label) {
    PT(10, "[%s] V_LOCK: --- %s %d", e->LogName, label, int(e->VcommLockHeld));
    --e->VcommLockHeld;
    KeReleaseSpinLockFromDpcLevel(&e->VcommLock);
}

// ---- lists -------------------------------------------------------------------------------------

void listInit(ListHead* q) { q->flink = q->blink = q; }

// A zeroed head that never went through listInit also reads as empty. listAppend has no such
// tolerance: it follows q->blink, so the head must be initialised before the first append.
bool listEmpty(const ListHead* q) { return !q->flink || q->flink == q; }

void listAppend(ListHead* q, IRP* irp) {
    LIST_ENTRY* le = entryOf(irp);
    le->flink = q;
    le->blink = q->blink;
    q->blink->flink = le;
    q->blink = le;
}

// An entry that is unlinked or was never linked is left alone. The entry ends up pointing to
// itself, which makes a second unlink harmless.
void listUnlink(IRP* irp) {
    LIST_ENTRY* le = entryOf(irp);
    if (!le->flink || le->flink == le) return;
    le->blink->flink = le->flink;
    le->flink->blink = le->blink;
    le->flink = le->blink = le;
}

IRP* listRemoveHead(ListHead* q) {
    if (listEmpty(q)) return nullptr;
    IRP* irp = irpOf(q->flink);
    listUnlink(irp);
    return irp;
}

IRP* listRemoveTail(ListHead* q) {
    if (listEmpty(q)) return nullptr;
    IRP* irp = irpOf(q->blink);
    listUnlink(irp);
    return irp;
}

// ---- helpers -----------------------------------------------------------------------------------

bool queueDpc(SerialExtension* e, SerialDpcIndex which) { return KeInsertQueueDpc(&e->Dpc[which], nullptr, nullptr); }
bool removeDpc(SerialExtension* e, SerialDpcIndex which) { return KeRemoveQueueDpc(&e->Dpc[which]); }
KTIMER* timerOf(SerialExtension* e, SerialTimerIndex which) { return &e->Timer[which]; }
// The due time goes to KeSetTimer unchanged: negative values are relative in 100 ns units, so
// -10000 means 1 ms from now, and positive values are absolute system time. Arming a timer that is
// still pending replaces its earlier due time.
void armTimer(SerialExtension* e, SerialTimerIndex which, int64_t due, SerialDpcIndex dpc) {
    KeSetTimer(&e->Timer[which], due, &e->Dpc[dpc]);
}
uint32_t irpReadLength(const IRP* irp) { return irp->outputLength; }
// For requests other than IRP_MJ_WRITE this returns the output length, not zero.
uint32_t irpWriteLength(const IRP* irp) {
    return irp->majorFunction == IRP_MJ_WRITE ? irp->inputLength : irp->outputLength;
}
int64_t systemTime() {
    uint64_t t = 0;
    KeQuerySystemTime(&t);
    return int64_t(t);
}

// ---- queues ------------------------------------------------------------------------------------

NTSTATUS StartOrQueue(SerialExtension* e, IRP* irp, ListHead* queue, IRP** current, StartFn start) {
    KIRQL ci, pi;
    cLock(&ci, "StartOrQueue");
    // The share is added before the decision, so it covers started and queued requests alike. With
    // 20 characters counted, a 100-byte write raises the total to 120, and the cancelled path
    // below brings it back to 20.
    uint32_t share = queuedShare(irp);
    pLock(e, &pi, "StartOrQueue");
    e->TotalCharsQueued += share;
    pUnlock(e, pi, "StartOrQueue");
    // The queue is tested as well as the current slot, so a new request cannot overtake waiting
    // ones. The slot is claimed under the cancel lock, so a second caller finds it taken and
    // queues instead of starting too.
    if (listEmpty(queue) && !*current) {
        *current = irp;
        // The start routine runs with neither lock held by this function, so it can take them
        // itself.
        cUnlock(ci, "StartOrQueue");
        PT(11, "[%s] StartOrQueue: Irp 0x%x --> start", e->LogName, irpId(irp));
        return start(e);
    }
    // The request may have been cancelled before it had a cancel routine. Queueing it now would
    // leave it waiting, since that cancellation has already passed.
    if (irp->cancel) {
        pLock(e, &pi, "StartOrQueue");
        e->TotalCharsQueued -= share;
        pUnlock(e, pi, "StartOrQueue");
        cUnlock(ci, "StartOrQueue");
        irp->status = STATUS_CANCELLED;
        PT(11, "[%s] StartOrQueue: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
        // The status is returned as a constant because the request must not be touched once it has
        // been completed.
        IoComplete(e, irp, 0);
        return STATUS_CANCELLED;
    }
    irp->status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    listAppend(queue, irp);
    // Installed after the request is linked and marked pending, all under the cancel lock, so
    // CancelQueued finds a request it can unlink and complete.
    IoSetCancelRoutine(irp, CancelQueued);
    cUnlock(ci, "StartOrQueue");
    PT(11, "[%s] StartOrQueue: Irp 0x%x --> queued", e->LogName, irpId(irp));
    return STATUS_PENDING;
}

// Moves the head of the queue into *current, or null if the queue is empty, and reports the same
// value in *newIrp. Starting the new request is left to the caller. With complete false, the old
// request is neither completed nor changed, and the caller remains responsible for it.
void GetNextIrp(SerialExtension* e, IRP** current, ListHead* queue, IRP** newIrp, bool complete) {
    KIRQL ci;
    cLock(&ci, "GetNextIrp");
    IRP* old = *current;
    if (old && complete && old->cancelRoutine) {
        PT(1, "[%s] GetNextIrp: Complete Current ==> Cancle routine active", e->LogName);
        IoSetCancelRoutine(old, nullptr); // a completed request keeps no cancel routine
    }
    if (listEmpty(queue)) {
        *current = nullptr;
    } else {
        IRP* next = listRemoveHead(queue);
        *current = next;
        // CancelQueued is meant for waiting requests. Once the request is current, its
        // cancellation is up to whatever routine is installed later.
        IoSetCancelRoutine(next, nullptr);
    }
    *newIrp = *current;
    cUnlock(ci, "GetNextIrp");
    // Completion waits until the cancel lock is released, because completing a request can run
    // code that takes locks or sends new requests.
    if (old && complete) {
        PT(11, "[%s] GetNextIrp: Irp 0x%x --> complete", e->LogName, irpId(old));
        IoComplete(e, old, IO_SERIAL_INCREMENT);
    }
}

void TryToCompleteCurrent(SerialExtension* e, GrabFn grab, KIRQL irql, NTSTATUS status, IRP** current,
                          ListHead* queue, KTIMER* interval, KTIMER* total, StartFn start, NextFn next,
                          uint32_t ref) {
    // The caller enters with the cancel lock held and passes the IRQL it saved. Every path out of
    // here releases that lock, so the caller must not unlock it again.
    IRP* irp = *current;
    if (!irp) {
        PT(1, "[%s] TryToComplete: CurrentIrp ==> NULL - Off 0x%04x Type 0x%04x", e->LogName,
           unsigned(reinterpret_cast<char*>(current) - reinterpret_cast<char*>(e)), unsigned(ref));
        cUnlock(irql, "TryToCompleteCurrent");
        return;
    }
    // Runs under the cancel lock but before ControlLock is taken, and even if the request turns
    // out to be still referenced.
    if (grab) grab(e);
    KIRQL pi;
    pLock(e, &pi, "TryToCompleteCurrent");
    irpClearRef(irp, ref);
    // A non-null result means the cancel routine was still installed and can no longer run, so its
    // reference is dropped on its behalf. On null the bit stays, because a cancellation already
    // under way has to drop it.
    if (IoSetCancelRoutine(irp, nullptr)) irpClearRef(irp, REF_CANCEL);
    // KeCancelTimer returns true only if the timer was still pending. If it has expired, its DPC
    // may be queued or running and still counts on the request, so the reference is kept. The same
    // holds for the total timer.
    if (interval && KeCancelTimer(interval)) irpClearRef(irp, REF_INTERVAL);
    if (total && KeCancelTimer(total)) irpClearRef(irp, REF_TOTAL);
    // Another party still holds the request, so it stays current and this status is discarded. The
    // status that counts is that of the call that clears the last bit.
    if (irpRefs(irp)) {
        pUnlock(e, pi, "TryToCompleteCurrent");
        cUnlock(irql, "TryToCompleteCurrent");
        return;
    }
    irp->status = status;
    if (status == STATUS_CANCELLED) irp->information = 0;
    if (next) {
        // Both locks must go first: a next routine like GetNextIrp takes the cancel lock itself,
        // and cLock bug-checks while a ControlLock is held.
        pUnlock(e, pi, "TryToCompleteCurrent");
        cUnlock(irql, "TryToCompleteCurrent");
        IRP* fresh = nullptr;
        next(e, current, queue, &fresh, true);
        // The new request already sits in *current, which is why start receives only the
        // extension.
        if (fresh && start) start(e);
        return;
    }
    *current = nullptr;
    // Without a next routine the slot is just emptied. Waiting requests stay in the queue and none
    // is started here.
    pUnlock(e, pi, "TryToCompleteCurrent");
    cUnlock(irql, "TryToCompleteCurrent");
    PT(11, "[%s] TryToCompleteCurrent: Irp 0x%x --> complete", e->LogName, irpId(irp));
    IoComplete(e, irp, IO_SERIAL_INCREMENT);
}

// Cancels the waiting requests, then the current one. The queue is seen empty under the same lock
// hold in which the current request is cancelled, so that cancellation cannot bring a waiting
// request into its place.
void KillRW(SerialExtension* e, ListHead* queue, IRP** current) {
    KIRQL ci;
    cLock(&ci, "KillRW");
    while (!listEmpty(queue)) {
        IRP* irp = irpOf(queue->blink); // tail first
        irp->cancel = 1;
        // The cancel routine releases the cancel lock with this IRQL, so it must be stored before
        // the call.
        irp->cancelIrql = ci;
        // Taking the routine out in the same step as reading it ensures that it is called once for
        // this request.
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
        if (routine) {
            cSetAlreadyCounted();
            routine(e->DeviceObject, irp);
        } else {
            // Every queued request has CancelQueued; one without is taken out
            // and cancelled here so that the loop ends.
            listUnlink(irp);
            cUnlock(ci, "KillRW");
            irp->status = STATUS_CANCELLED;
            irp->information = 0;
            IoComplete(e, irp, IO_SERIAL_INCREMENT);
        }
        // Both branches above have released the cancel lock. The loop therefore retakes it and
        // reads the queue afresh, since the list may have changed in between.
        cLock(&ci, "KillRW");
    }
    // If the current request has no cancel routine, it is merely marked as cancelled and left to
    // whoever is working on it.
    if (IRP* irp = *current) {
        irp->cancel = 1;
        PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
        if (routine) {
            irp->cancelIrql = ci;
            cSetAlreadyCounted();
            routine(e->DeviceObject, irp);
            // No cUnlock here: the cancel routine has already released the lock.
            return;
        }
    }
    cUnlock(ci, "KillRW");
}

// Cancel routine of waiting requests, entered with the cancel lock held by the I/O manager or
// KillRW. It unlinks the request, takes back its share of TotalCharsQueued, releases the lock and
// completes the request.
void CancelQueued(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelQueued");
    irp->status = STATUS_CANCELLED;
    irp->information = 0;
    // Must happen before the cancel lock is released, or GetNextIrp could still pick this request
    // as the next one.
    listUnlink(irp);
    KIRQL pi;
    pLock(e, &pi, "CancelQueued");
    if (irp->majorFunction == IRP_MJ_WRITE) {
        e->TotalCharsQueued -= irp->inputLength;
    } else if (irp->majorFunction == IRP_MJ_DEVICE_CONTROL) {
        if (irp->ioControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR || irp->ioControlCode == IOCTL_SERIAL_XOFF_COUNTER)
            e->TotalCharsQueued -= 1;
        else if (irp->ioControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE && irp->argument3) {
            // A queued SET_QUEUE_SIZE request carries a pool block in argument3. The request will
            // not be started any more, so the block is freed here.
            ExFreePool(irp->argument3);
            irp->argument3 = nullptr;
        }
    }
    pUnlock(e, pi, "CancelQueued");
    // Restores the IRQL stored in the request by whoever took the cancel lock, not one saved in
    // this function.
    cUnlock(irp->cancelIrql, "CancelQueued");
    PT(11, "[%s] CancelQueued: Irp 0x%x -->cancelled", e->LogName, irpId(irp));
    IoComplete(e, irp, IO_SERIAL_INCREMENT);
}

// STATUS_SUCCESS means the request is untouched and the caller goes on with it. STATUS_CANCELLED
// means it has already been completed and must not be used again.
NTSTATUS CompleteIfError(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    KIRQL pi;
    pLock(e, &pi, "CompleteIfError");
    // Refusal needs both the abort-on-error handshake flag and a pending error. GET_COMMSTATUS
    // still passes, so that the error can be queried.
    bool refuse = (e->ControlHandShake & SERIAL_ERROR_ABORT) && e->ErrorWord &&
                  !(irp->majorFunction == IRP_MJ_DEVICE_CONTROL && irp->ioControlCode == IOCTL_SERIAL_GET_COMMSTATUS);
    pUnlock(e, pi, "CompleteIfError");
    if (!refuse) return STATUS_SUCCESS;
    irp->status = STATUS_CANCELLED;
    irp->information = 0;
    PT(11, "[%s] CompleteIfError: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    IoComplete(e, irp, 0);
    return STATUS_CANCELLED;
}

// Traces the request by its major function and then completes it. Call it without spin locks held,
// and do not use the request afterwards.
void IoComplete(SerialExtension* e, IRP* irp, int boost) {
    if (ptOn(11)) {
        const char* n = e->LogName;
        unsigned id = irpId(irp);
        unsigned st = irp->status;
        unsigned info = unsigned(irp->information);
        switch (irp->majorFunction) {
        case IRP_MJ_CREATE: ptPrint(11, "[%s] IoComplete: CREATE - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info); break;
        case IRP_MJ_CLOSE: ptPrint(11, "[%s] IoComplete: CLOSE - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info); break;
        case IRP_MJ_READ:
            ptPrint(11, "[%s] IoComplete: READ  - Irp 0x%x Stat 0x%08x Info %04d Buf 0x%08x Len %d", n, id, st,
                    int(info), unsigned(reinterpret_cast<uintptr_t>(irp->systemBuffer)), int(irp->outputLength));
            // Dumps only the bytes actually read, as given by information, not the full requested
            // length.
            if (ptOn(13) && info && irp->systemBuffer) dbgPrint13(irp->systemBuffer, info);
            break;
        case IRP_MJ_WRITE: ptPrint(11, "[%s] IoComplete: WRITE - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info); break;
        case IRP_MJ_QUERY_INFORMATION:
            ptPrint(11, "[%s] IoComplete: QUERY INFO - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info);
            break;
        case IRP_MJ_SET_INFORMATION:
            ptPrint(11, "[%s] IoComplete: SET INFO - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info);
            break;
        case IRP_MJ_FLUSH_BUFFERS: ptPrint(11, "[%s] IoComplete: FLUSH - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info); break;
        case IRP_MJ_DEVICE_CONTROL: {
            uint32_t dir = 0;
            ptPrint(11, "[%s] IoComplete: IOCTL %s - Irp 0x%x Stat 0x%08x Info 0x%08x", n,
                    IoctlName(irp->ioControlCode, &dir), id, st, info);
            // dir was filled in by IoctlName while the trace line was built. Unknown codes yield
            // 0, so their buffers are not dumped.
            if (ptOn(13) && dir == 2 && info && irp->systemBuffer) dbgPrint13(irp->systemBuffer, info);
            break;
        }
        case IRP_MJ_CLEANUP: ptPrint(11, "[%s] IoComplete: CLEANUP - Irp 0x%x Stat 0x%08x Info 0x%08x", n, id, st, info); break;
        default:
            ptPrint(11, "[%s] IoComplete: Mj 0x%08x - Irp 0x%x Stat 0x%08x Info 0x%08x", n, irp->majorFunction, id, st,
                    info);
        }
    }
    // Comes last because the request may be freed by this call, so the trace above has to read its
    // fields beforehand.
    IoCompleteRequest(irp, boost);
}

// Code 0x1B0004 gives "SET_BAUD_RATE" and direction 1, while an unlisted 0x1B00FF gives the text
// "0x001b00ff" and direction 0. The direction pointer may be null.
const char* IoctlName(uint32_t code, uint32_t* direction) {
    for (const IoctlRow& r : kIoctls)
        if (r.code == code) {
            if (direction) *direction = r.direction;
            return r.name;
        }
    std::snprintf(unknownIoctl, sizeof unknownIoctl, "0x%08x", code);
    if (direction) *direction = 0;
    return unknownIoctl;
}

// DPC routine whose context is the device extension. It empties the write side, then the read
// side, and each KillRW call takes and releases the cancel lock on its own.
void KillOnError(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KillRW(e, &e->WriteQ, &e->CurrentWriteIrp);
    KillRW(e, &e->ReadQ, &e->CurrentReadIrp);
}
