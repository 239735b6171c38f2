// Wait-on-mask requests, and the create, cleanup, close, flush, purge and
// file-information requests of the serial devices.
#include "portdriver/portfn.h"
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"

#include <cstring>

namespace {

// The ring buffer's size also sets the fill mark that SerialCreate derives from it, so changing it
// moves both.
constexpr uint32_t kRxBufferSize = 4096;
constexpr uint32_t kVcommReadBufferSize = 2048;
// The same tag has to go to ExAllocatePoolWithTag and ExFreePoolWithTag; the kernel checks that
// they match.
constexpr uint32_t kPoolTag = 0x206B6444; // 'Ddk '

// Ends an armed wait when the mask changes: the waiter gets event mask 0 with 4 bytes returned,
// and the DPC completes it later. StartMask calls this with C_LOCK held, so P_LOCK is taken inside
// C_LOCK. CurrentWaitIrp stays set here; CompleteWait still needs it.
void FinishOldWait(SerialExtension* e, uint32_t newMask) {
    KIRQL pi;
    pLock(e, &pi, "FinishOldWait");
    if (e->IrpMaskLocation) {
        PT(11, "[%s] FinishOldWait: release Irp 0x%x", e->LogName, irpId(e->CurrentWaitIrp));
        *e->IrpMaskLocation = 0;
        // A null location means no wait is armed. Leaving it set would let a later event write
        // into the buffer of a request that is already on its way to completion.
        e->IrpMaskLocation = nullptr;
        if (e->CurrentWaitIrp) e->CurrentWaitIrp->information = 4;
        queueDpc(e, DPC_CompleteWait);
    }
    // Events already recorded survive only if the new mask still asks for them: a history of 0x05
    // under a new mask of 0x04 leaves 0x04.
    e->HistoryMask &= newMask;
    e->IsrWaitMask = newMask;
    PT(11, "[%s] new WaitMask: 0x%08x", e->LogName, newMask);
    pUnlock(e, pi, "FinishOldWait");
}

// Hands the current wait to the port side, which then holds REF_PORT on it. Either events are
// already recorded and the wait is answered at once, or its buffer becomes the place where the
// next event is written. StartMask must have set CurrentWaitIrp first, since it is used without a
// null check.
void GiveWaitToIsr(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GiveWaitToIsr");
    IRP* w = e->CurrentWaitIrp;
    if (e->IrpMaskLocation)
        PT(1, "[%s] GiveWaitToIsr: FATAL ==> IrpMaskLocation 0x%x", e->LogName,
           unsigned(reinterpret_cast<uintptr_t>(e->IrpMaskLocation)));
    irpSetRef(w, REF_PORT);
    PT(11, "[%s] GiveWaitToIsr: Irp 0x%x --> pending, events 0x%08x", e->LogName, irpId(w), e->HistoryMask);
    // Recorded events are consumed by this one wait, so the history is zeroed and the next wait
    // starts fresh. The location stays null on this path, and CompleteWait finds the mask in the
    // request's buffer.
    if (e->HistoryMask) {
        *static_cast<uint32_t*>(w->systemBuffer) = e->HistoryMask;
        e->HistoryMask = 0;
        w->information = 4;
        w->status = STATUS_SUCCESS;
        queueDpc(e, DPC_CompleteWait);
    } else {
        // CheckTxEmpty posts its event only while this flag is set, so a wait armed now is not
        // ended by a transmitter that drained before it.
        e->EmptiedTransmit = 0;
        e->IrpMaskLocation = static_cast<uint32_t*>(w->systemBuffer);
    }
    pUnlock(e, pi, "GiveWaitToIsr");
}

// The grab step that CancelWait passes to TryToCompleteCurrent. If the wait is still armed, it is
// disarmed and the port's reference dropped here; if it was already released, nothing changes and
// CancelWait has dealt with that reference itself.
bool GrabWaitFromIsr(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GrabWaitFromIsr");
    if (e->IrpMaskLocation) {
        PT(11, "[%s] GrabWaitFromIsr: release Irp 0x%x", e->LogName, irpId(e->CurrentWaitIrp));
        *e->IrpMaskLocation = 0;
        e->IrpMaskLocation = nullptr;
        if (IRP* w = e->CurrentWaitIrp) {
            w->information = 4;
            irpClearRef(w, REF_PORT);
        }
    }
    pUnlock(e, pi, "GrabWaitFromIsr");
    return false;
}

// Zeroes everything before LogName, so the names, locks, DPCs and timers survive. Buffer pointers
// are wiped too, which is why freeBuffers has to run first. The zeroed list heads and RxBuffer
// also mark the record as not open for SerialCleanup and SerialClose.
void clearFields(SerialExtension* e) { std::memset(static_cast<void*>(e), 0, kSerialClearedBytes); }

// Copes with either buffer missing, as after a half-failed allocation in SerialCreate, and nulls
// both pointers so that a second call frees nothing.
void freeBuffers(SerialExtension* e) {
    if (e->RxBuffer) ExFreePoolWithTag(e->RxBuffer, kPoolTag);
    if (e->VcommReadBuffer) ExFreePoolWithTag(e->VcommReadBuffer, kPoolTag);
    e->RxBuffer = e->VcommReadBuffer = nullptr;
}

void completeDirect(IRP* irp, NTSTATUS status) {
    irp->status = status;
    irp->information = 0;
    IoCompleteRequest(irp, 0);
}

} // namespace

// ---- wait on mask ------------------------------------------------------------------------------

NTSTATUS StartMask(SerialExtension* e) {
    // Works through the current mask request and those queued behind it. C_LOCK is held at the top
    // of every pass and dropped around GetNextIrp. The return value is the status of the first
    // request, whatever becomes of the later ones.
    KIRQL ci;
    cLock(&ci, "StartMask");
    if (!e->CurrentMaskIrp) {
        cUnlock(ci, "StartMask");
        PT(1, "[%s] StartMask: CurrentMaskIrp ==> NULL", e->LogName);
        return STATUS_SUCCESS;
    }
    NTSTATUS first = STATUS_SUCCESS;
    bool isFirst = true;
    for (;;) {
        IRP* irp = e->CurrentMaskIrp;
        const char* which = isFirst ? "first" : "other";
        bool complete = true;
        NTSTATUS st;
        if (irp->ioControlCode == IOCTL_SERIAL_SET_WAIT_MASK) {
            PT(11, "[%s] StartMask: Irp 0x%x - SETMASK --> %s processed irp", e->LogName, irpId(irp), which);
            uint32_t mask = 0;
            std::memcpy(&mask, irp->systemBuffer, 4);
            FinishOldWait(e, mask);
            if (e->IrpMaskLocation)
                PT(1, "[%s] StartMask: FATAL ==> SETMASK IrpMaskLocation 0x%x", e->LogName,
                   unsigned(reinterpret_cast<uintptr_t>(e->IrpMaskLocation)));
            st = STATUS_SUCCESS;
        } else if (irp->ioControlCode == IOCTL_SERIAL_WAIT_ON_MASK) {
            PT(11, "[%s] StartMask: Irp 0x%x - WAITMASK --> %s processed irp", e->LogName, irpId(irp), which);
            KIRQL pi;
            pLock(e, &pi, "StartMask");
            // Only one wait may be outstanding, and a wait with an empty mask could never be
            // satisfied, so both are refused rather than left pending.
            if (!e->IsrWaitMask || e->CurrentWaitIrp) {
                if (!e->IsrWaitMask)
                    PT(2, "[%s] StartMask: Irp 0x%x ==> WaitMask zero", e->LogName, irpId(irp));
                else
                    PT(2, "[%s] StartMask: Irp 0x%x ==> WaitIrp 0x%x pending", e->LogName, irpId(irp),
                       irpId(e->CurrentWaitIrp));
                pUnlock(e, pi, "StartMask");
                st = STATUS_INVALID_PARAMETER;
            } else if (irp->cancel) {
                PT(11, "[%s] StartMask: Irp 0x%x --> already marked as cancelled", e->LogName, irpId(irp));
                pUnlock(e, pi, "StartMask");
                st = STATUS_CANCELLED;
            } else {
                PT(11, "[%s] StartMask: Irp 0x%x --> current wait irp now", e->LogName, irpId(irp));
                // The first request's STATUS_PENDING is returned from this call, and the kernel
                // requires the pending mark to go with that return value.
                if (isFirst) IoMarkIrpPending(irp);
                st = STATUS_PENDING;
                if (e->IrpMaskLocation || e->CurrentWaitIrp)
                    PT(1, "[%s] StartMask: FATAL ==> IrpMaskLocation 0x%x || CurrentWaitIrp 0x%x", e->LogName,
                       unsigned(reinterpret_cast<uintptr_t>(e->IrpMaskLocation)), irpId(e->CurrentWaitIrp));
                e->CurrentWaitIrp = irp;
                // Overwrites the reference bits instead of adding to them, so leftovers are
                // dropped. The wait starts at REF_CANCEL (0x02), and GiveWaitToIsr raises it to
                // 0x03.
                irpSetRefs(irp, REF_CANCEL);
                IoSetCancelRoutine(irp, CancelWait);
                pUnlock(e, pi, "StartMask");
                // P_LOCK is released just before because GiveWaitToIsr takes it again, and a spin
                // lock cannot be taken twice by one holder.
                GiveWaitToIsr(e);
                // The request now lives in CurrentWaitIrp. Clearing this slot and passing complete
                // as false keeps GetNextIrp from completing it as a finished mask request.
                e->CurrentMaskIrp = nullptr;
                complete = false;
            }
        } else {
            cUnlock(ci, "StartMask");
            PT(1, "[%s] StartMask: ControlCode 0x%x ==> illegal", e->LogName, irp->ioControlCode);
            return first;
        }
        // A request that became the wait is left alone, because GiveWaitToIsr may already have
        // stored its final status.
        if (complete) irp->status = st;
        if (isFirst) first = st;
        isFirst = false;
        cUnlock(ci, "StartMask");
        IRP* next = nullptr;
        GetNextIrp(e, &e->CurrentMaskIrp, &e->MaskQ, &next, complete);
        // Taken again even when no request follows, since both the next pass and the unlock after
        // the loop expect the lock to be held.
        cLock(&ci, "StartMask");
        if (!next) break;
    }
    cUnlock(ci, "StartMask");
    return first;
}

// Reports transmit-empty only when a waiter asked for it and nothing remains to send: no immediate
// character, no current write and no queued one.
void CheckTxEmpty(SerialExtension* e) {
    if ((e->IsrWaitMask & SERIAL_EV_TXEMPTY) && e->EmptiedTransmit && !e->TransmitImmediate &&
        !e->CurrentWriteIrp && listEmpty(&e->WriteQ)) {
        postEvents(e, SERIAL_EV_TXEMPTY);
        // Counted before the attempt starts, because SerialClose waits for this count to fall to
        // zero before it drops RTS.
        ++e->CountOfTryingToLowerRTS;
        PerhapsLowerRTS(e);
    }
}

// The DPC end of a wait, queued by FinishOldWait or GiveWaitToIsr among others. The event mask is
// already in the request's buffer and is read here just for the trace. C_LOCK is handed on with
// its saved level to TryToCompleteCurrent, which gives up the port's reference.
void CompleteWait(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "CompleteWait");
    // A cancel may have finished the request after this DPC was queued, so an empty slot is a
    // normal outcome.
    if (!e->CurrentWaitIrp) {
        cUnlock(ci, "CompleteWait");
        PT(1, "[%s] CompleteWait: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    uint32_t events = 0;
    std::memcpy(&events, e->CurrentWaitIrp->systemBuffer, 4);
    PT(11, "[%s] COMPLETEWait: Irp 0x%x --> complete, events 0x%08x", e->LogName, irpId(e->CurrentWaitIrp), events);
    TryToCompleteCurrent(e, nullptr, ci, STATUS_SUCCESS, &e->CurrentWaitIrp, nullptr, nullptr, nullptr, nullptr,
                         nullptr, REF_PORT);
}

// Entered with C_LOCK held, either from the platform or from SerialCleanup, so each path out has
// to release it at the level saved in the request.
void CancelWait(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelWait");
    if (!e->CurrentWaitIrp) {
        cUnlock(irp->cancelIrql, "CancelWait");
        PT(1, "[%s] CancelWait: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] CancelWait: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    if (removeDpc(e, DPC_CompleteWait)) {
        // The wait had been released to that completion (a new mask, an
        // event): it held the port side's reference, which goes with it, or
        // the request would never complete.
        KIRQL pi;
        pLock(e, &pi, "CancelWait");
        // With the wait still armed, GrabWaitFromIsr drops this bit instead. Otherwise references
        // 0x03 become 0x02 here, leaving only the cancel reference that the call below gives up.
        if (!e->IrpMaskLocation) irpClearRef(irp, REF_PORT);
        pUnlock(e, pi, "CancelWait");
    }
    TryToCompleteCurrent(e, GrabWaitFromIsr, irp->cancelIrql, STATUS_CANCELLED, &e->CurrentWaitIrp, nullptr, nullptr,
                         nullptr, nullptr, nullptr, REF_CANCEL);
}

// ---- create, cleanup, close --------------------------------------------------------------------

NTSTATUS SerialCreate(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] CREATE: - Irp 0x%08x", e->LogName, irpId(irp));
    irp->information = 0;
    NTSTATUS status = STATUS_SUCCESS;
    clearFields(e);
    e->DeviceIsOpened = 0;
    // Pool type 0 is nonpaged memory, needed because the receive path touches the buffer under a
    // spin lock, where a page fault cannot be served.
    e->RxBuffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(0, kRxBufferSize, kPoolTag));
    e->VcommReadBuffer = static_cast<uint8_t*>(ExAllocatePoolWithTag(0, kVcommReadBufferSize, kPoolTag));
    if (!e->RxBuffer || !e->VcommReadBuffer) {
        PT(2, "[%s] CREATE: - Irp 0x%08x out of memory", e->LogName, irpId(irp));
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        e->BufferSize = kRxBufferSize;
        e->RxTarget = e->RxPut = e->RxGet = e->RxBuffer;
        // RxLast points at the last usable byte, not one past it: offset 4095 for a 4096-byte
        // buffer.
        e->RxLast = e->RxBuffer + kRxBufferSize - 1;
        e->VcommReadBufferSize = kVcommReadBufferSize;
        listInit(&e->ReadQ);
        listInit(&e->WriteQ);
        listInit(&e->MaskQ);
        listInit(&e->PurgeQ);
        e->XonChar = 0x11;
        e->XoffChar = 0x13;
        e->ControlHandShake = SERIAL_DTR_CONTROL;
        e->FlowReplace = SERIAL_RTS_CONTROL;
        e->XoffLimit = 512;
        e->XonLimit = 2048;
        e->ValidDataMask = 0xFF;
        e->CurrentBaud = 9600;
        e->WordLength = 8;
        // Negative values are relative times in 100-ns units: -1 is the shortest possible and
        // -10000000 is one second.
        e->ShortIntervalAmount = -1;
        e->LongIntervalAmount = -10000000;
        e->CutOverAmount = 200000000;
        // For 4096 bytes this gives 256 + 3072 = 3328, a little over 80 percent of the buffer.
        e->BufferSizePt8 = kRxBufferSize / 16 + 3 * (kRxBufferSize / 4);
        // Points into the record itself, so it is set again on each create after the fields were
        // cleared.
        e->IntervalStep = &e->ShortIntervalAmount;
        // A port just opened has sent nothing: its transmitter is empty. Left
        // at 0 until a first transmit-empty report, a write held before
        // anything went out (an XOFF, a break) would never be resumed.
        e->HoldingEmpty = 1;
        status = OpenPort(e);
        if (status != STATUS_SUCCESS) PT(2, "[%s] CREATE: - Irp 0x%08x failed to open", e->LogName, irpId(irp));
    }
    // Shared by the allocation and the open failure. The buffers are freed before the clear wipes
    // their pointers, and the zeroed record makes a later close do nothing but complete.
    if (status != STATUS_SUCCESS) {
        freeBuffers(e);
        clearFields(e);
        completeDirect(irp, status);
        return status;
    }
    e->DeviceIsOpened = 1;
    KIRQL pi;
    // The opened flag is set before the first receive step, which runs under P_LOCK.
    pLock(e, &pi, "CREATE");
    ReceiveChars(e);
    pUnlock(e, pi, "CREATE");
    completeDirect(irp, STATUS_SUCCESS);
    PT(11, "[%s] CREATE: - Irp 0x%08x complete", e->LogName, irpId(irp));
    return STATUS_SUCCESS;
}

NTSTATUS SerialCleanup(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] CLEANUP: - Irp 0x%08x", e->LogName, irpId(irp));
    // The list heads are linked only by a create that got its buffers. In a cleared record they
    // are null, and walking them would fault.
    if (e->ReadQ.flink) {
        KillRW(e, &e->WriteQ, &e->CurrentWriteIrp);
        KillRW(e, &e->ReadQ, &e->CurrentReadIrp);
        KillRW(e, &e->PurgeQ, &e->CurrentPurgeIrp);
        KillRW(e, &e->MaskQ, &e->CurrentMaskIrp);
        KIRQL ci;
        cLock(&ci, "Cleanup");
        IRP* w = e->CurrentWaitIrp;
        PDRIVER_CANCEL routine = nullptr;
        if (w) {
            w->cancel = 1;
            // Swapping the routine out decides who cancels: a non-null result means no one else
            // has claimed the wait, while null means another path is already ending it.
            routine = IoSetCancelRoutine(w, nullptr);
        }
        if (routine) {
            // Reproduces what the platform does before calling a cancel routine: C_LOCK held and
            // the old level stored in the request. CancelWait releases the lock, so it is unlocked
            // here only when no routine was obtained.
            w->cancelIrql = ci;
            cSetAlreadyCounted();
            routine(dev, w);
        } else {
            cUnlock(ci, "Cleanup");
        }
    }
    completeDirect(irp, STATUS_SUCCESS);
    PT(11, "[%s] CLEANUP: - Irp 0x%08x", e->LogName, irpId(irp));
    return STATUS_SUCCESS;
}

NTSTATUS SerialClose(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] CLOSE: - Irp 0x%08x", e->LogName, irpId(irp));
    // No buffer means the create failed or the record was already closed, so there is no port to
    // shut down.
    if (e->RxBuffer) {
        KIRQL pi;
        pLock(e, &pi, "CLOSE");
        // Negated to make it a relative delay of one character time for KeDelayExecutionThread.
        int64_t charTime = -int64_t(CharTime(e));
        e->DeviceIsOpened = 0;
        BreakOff(e);
        // The other end was told to stop sending, so it is released with an XON before the port
        // goes away. P_LOCK is dropped while V_LOCK is held; the Dpc forms leave the interrupt
        // level alone, so pi remains valid for the later unlock.
        if (e->RXHolding & SERIAL_RX_XOFF) {
            pUnlockDpc(e, "CLOSE");
            vLockDpc(e, "CLOSE");
            if (e->OpenedPort) XmitChar(e->OpenedPort, e->XonChar);
            vUnlockDpc(e, "CLOSE");
            pLockDpc(e, "CLOSE");
        }
        SetModemLead(e, kLeadDtrOff);
        // Pending attempts end within a few character times; the bound keeps
        // a close from waiting forever should one never come.
        for (int waits = 0; e->CountOfTryingToLowerRTS && waits < 1000; ++waits) {
            // A thread cannot sleep at DISPATCH level, and the attempts being waited for need the
            // lock to make progress.
            pUnlock(e, pi, "CLOSE");
            KeDelayExecutionThread(&charTime);
            pLock(e, &pi, "CLOSE");
        }
        if (e->CountOfTryingToLowerRTS)
            PT(1, "[%s] CLOSE: %d attempts to lower RTS left", e->LogName, int(e->CountOfTryingToLowerRTS));
        SetModemLead(e, kLeadRtsOff);
        pUnlock(e, pi, "CLOSE");
        // An immediate character or XOFF counter still current is not left
        // behind in the cleared record: it ends cancelled.
        KillRW(e, &e->WriteQ, &e->CurrentXoffIrp);
        // A counter whose count ran out and that a later write forced to
        // finish has no cancel routine left: only its CompleteXoff, still
        // queued, completes it. That completion runs now, not dropped with
        // the other DPCs below.
        if (removeDpc(e, DPC_CompleteXoff)) CompleteXoff(nullptr, e, nullptr, nullptr);
        KillRW(e, &e->WriteQ, &e->CurrentImmediateIrp);
        // Timers go before DPCs: in the reverse order a timer could still expire and queue a DPC
        // that was just removed.
        for (auto& t : e->Timer) KeCancelTimer(&t);
        for (auto& d : e->Dpc) KeRemoveQueueDpc(&d);
        // The port is closed before the buffers are freed, so it has stopped delivering by the
        // time they are gone.
        ClosePort(e);
        freeBuffers(e);
        clearFields(e);
    }
    completeDirect(irp, STATUS_SUCCESS);
    PT(11, "[%s] CLOSE: - Irp 0x%08x", e->LogName, irpId(irp));
    return STATUS_SUCCESS;
}

// ---- flush and purge ---------------------------------------------------------------------------

NTSTATUS SerialFlush(DEVICE_OBJECT* dev, IRP* irp) {
    // A flush takes its place in the write queue, so it reaches StartFlush only after the writes
    // ahead of it have ended. That is all it waits for.
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] FLUSH: - Irp 0x%08x", e->LogName, irpId(irp));
    irp->information = 0;
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) return STATUS_CANCELLED;
    return StartOrQueue(e, irp, &e->WriteQ, &e->CurrentWriteIrp, StartFlush);
}

// Becoming the current write request is the whole work of a flush, so it succeeds at once. If a
// request follows, GetNextWrite has made it current and StartWrite carries on with it.
NTSTATUS StartFlush(SerialExtension* e) {
    KIRQL ci;
    cLock(&ci, "StartFlush");
    e->CurrentWriteIrp->status = STATUS_SUCCESS;
    cUnlock(ci, "StartFlush");
    IRP* next = nullptr;
    GetNextWrite(e, &e->CurrentWriteIrp, &e->WriteQ, &next, true);
    if (next) {
        cLock(&ci, "StartFlush");
        if (next != e->CurrentWriteIrp)
            PT(1, "[%s] StartFlush: FATAL ==> NewIrp 0x%x != CurrentIrp 0x%x", e->LogName, irpId(next),
               irpId(e->CurrentWriteIrp));
        cUnlock(ci, "StartFlush");
        StartWrite(e);
    }
    return STATUS_SUCCESS;
}

// Handles the current purge and then each queued one. The mask bits are independent: 0x09 ends the
// writes and empties the receive buffer but leaves pending reads waiting. CurrentPurgeIrp must be
// set on entry.
NTSTATUS StartPurge(SerialExtension* e) {
    for (;;) {
        IRP* irp = e->CurrentPurgeIrp;
        uint32_t mask = 0;
        std::memcpy(&mask, irp->systemBuffer, 4);
        if (mask & 0x01) {
            KillRW(e, &e->WriteQ, &e->CurrentWriteIrp);
            KillRW(e, &e->WriteQ, &e->CurrentXoffIrp);
        }
        if (mask & 0x02) KillRW(e, &e->ReadQ, &e->CurrentReadIrp);
        if (mask & 0x08) {
            KIRQL pi;
            pLock(e, &pi, "StartPurge");
            // The ring is reset only while characters are being stored in it. When the target lies
            // elsewhere, the pointers are left as they are.
            if (e->RxTarget == e->RxBuffer) {
                e->RxPut = e->RxGet = e->RxBuffer;
                e->CharsInInterruptBuffer = 0;
                e->RxLast = e->RxBuffer + e->BufferSize - 1;
                // Called after the count is zero, so that flow control is judged against the
                // emptied buffer.
                HandleReducedIntBuffer(e);
            }
            pUnlock(e, pi, "StartPurge");
        }
        irp->status = STATUS_SUCCESS;
        irp->information = 0;
        IRP* next = nullptr;
        GetNextIrp(e, &e->CurrentPurgeIrp, &e->PurgeQ, &next, true);
        if (!next) return STATUS_SUCCESS;
    }
}

// ---- file information ----------------------------------------------------------------------------

NTSTATUS SerialQueryInformation(DEVICE_OBJECT* dev, IRP* irp) {
    // A serial device has no size or position, so both supported classes are answered with zeros.
    // A 16-byte buffer for the 24-byte standard information fails with STATUS_BUFFER_TOO_SMALL and
    // returns no bytes.
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] QUERY_INFORMATION: - Irp 0x%08x", e->LogName, irpId(irp));
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) return STATUS_CANCELLED;
    NTSTATUS status = STATUS_SUCCESS;
    irp->information = 0;
    uint32_t need = irp->infoClass == FileStandardInformation ? 24 : irp->infoClass == FilePositionInformation ? 8 : 0;
    if (!need) {
        PT(2, "[%s] QUERY_INFORMATION: - Irp 0x%08x invalid request %d", e->LogName, irpId(irp), int(irp->infoClass));
        status = STATUS_INVALID_PARAMETER;
    } else if (irp->outputLength < need) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        std::memset(irp->systemBuffer, 0, need);
        irp->information = need;
    }
    irp->status = status;
    // The request may be gone after this call, so the status is returned from the local copy.
    IoComplete(e, irp, 0);
    return status;
}

// Setting an allocation size or end of file means nothing for a serial line; both are accepted
// without effect so that callers treating the port as a file do not fail.
NTSTATUS SerialSetInformation(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] SET_INFORMATION: - Irp 0x%08x", e->LogName, irpId(irp));
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) return STATUS_CANCELLED;
    NTSTATUS status = STATUS_SUCCESS;
    if (irp->infoClass != FileAllocationInformation && irp->infoClass != FileEndOfFileInformation) {
        PT(2, "[%s] SET_INFORMATION: - Irp 0x%08x invalid request %d", e->LogName, irpId(irp), int(irp->infoClass));
        status = STATUS_INVALID_PARAMETER;
    }
    irp->information = 0;
    irp->status = status;
    IoComplete(e, irp, 0);
    return status;
}
