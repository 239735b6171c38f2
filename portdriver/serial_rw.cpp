// Read and write requests of the serial devices: the read time-out rules,
// copying from the receive buffer and filling a read directly, the resize of
// the receive buffer, the write with its total time-out, the XOFF counter and
// the immediate character.
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"

#include <cstring>

namespace {

// Lowers the ring's count after characters have been copied out, then calls
// HandleReducedIntBuffer, even when copied is 0. A count smaller than the amount copied is logged
// and set to 0, because the unsigned subtraction would otherwise wrap to a huge value. Callers
// hold the port lock.
void reduceBy(SerialExtension* e, uint32_t copied) {
    if (e->CharsInInterruptBuffer < copied) {
        PT(1, "[%s] UpdateIntBuf: FATAL ==> CharsInInterruptBuffer < CharsCopied", e->LogName);
        e->CharsInInterruptBuffer = 0;
    } else {
        e->CharsInInterruptBuffer -= copied;
    }
    HandleReducedIntBuffer(e);
}

// Switches the receive step to the current read's buffer unless the ring
// satisfies it; true when satisfied.
bool UpdateIntBuf(SerialExtension* e, uint32_t copied) {
    // The order matters: CopyFromRxBuffer does not lower CharsInInterruptBuffer itself. The
    // caller's earlier copy has to be subtracted first, or the second copy would count the same
    // characters again.
    reduceBy(e, copied);
    reduceBy(e, CopyFromRxBuffer(e));
    if (!e->NumberNeededForRead) return true;
    IRP* r = e->CurrentReadIrp;
    if (e->CharsInInterruptBuffer)
        PT(1, "[%s] UpdateAndSwitch: FATAL ==> CharsInInterruptBuffer %d", e->LogName, int(e->CharsInInterruptBuffer));
    // Characters already taken from the ring count as received. IntervalReadTimeout therefore
    // measures the gap from the start of such a read instead of waiting for a first character.
    e->CountOnLastRead = int64_t(r->information);
    e->ReadByIsr = 0;
    e->RxTarget = static_cast<uint8_t*>(r->systemBuffer);
    // New characters go behind those already copied. With a length of 10 and 4 copied, RxPut is at
    // offset 4 and RxLast at offset 9, leaving six free places.
    e->RxPut = e->RxTarget + r->information;
    e->RxLast = e->RxTarget + irpReadLength(r) - 1;
    // Two parties can now end this read, the receive step and the cancel routine, and each holds
    // its own reference. The timers add theirs in StartRead.
    irpSetRef(r, REF_PORT | REF_CANCEL);
    return false;
}

// Turns the characters received since the last interval tick into the remembered count and
// restarts the running count at zero. IntervalReadTimeout uses it to tell new arrivals from
// silence.
bool UpdateRead(SerialExtension* e) {
    e->CountOnLastRead = e->ReadByIsr;
    e->ReadByIsr = 0;
    return false;
}

// Copies the whole ring to dest in arrival order and returns the number of characters.
// CharsInInterruptBuffer stays as it is, since the characters only change their place. The caller
// provides room for all of them and holds the port lock.
uint32_t TransferRxData(SerialExtension* e, uint8_t* dest) {
    uint32_t n = e->CharsInInterruptBuffer;
    if (!n) return 0;
    // The number of places from RxGet to the physical end of the ring. With 5 characters held and
    // first at 3, three come from the end and two from the start, and RxGet ends at offset 2. When
    // n equals first, the second copy has length zero and RxGet wraps to the start.
    uint32_t first = uint32_t(e->RxLast - e->RxGet + 1);
    if (n < first) {
        std::memcpy(dest, e->RxGet, n);
        e->RxGet += n;
    } else {
        std::memcpy(dest, e->RxGet, first);
        std::memcpy(dest + first, e->RxBuffer, n - first);
        e->RxGet = e->RxBuffer + (n - first);
    }
    return n;
}

// Makes the new block the ring after TransferRxData has put the held characters at its start, so
// reading begins at offset 0 and writing at offset count. The block must be larger than the old
// ring, which also keeps RxPut inside it. The old ring is not freed here; ResizeBuffer does that.
void UpdateAndSwitch(SerialExtension* e, uint8_t* oldBuffer, uint8_t* block, uint32_t size, uint32_t moved) {
    uint32_t count = e->CharsInInterruptBuffer;
    if (count < moved)
        PT(1, "[%s] UpdateAndSwitch: FATAL ==> CharsInInterruptBuffer %d < NumberMoved %d", e->LogName, int(count),
           int(moved));
    (void)oldBuffer;
    e->RxBuffer = e->RxTarget = e->RxGet = block;
    e->BufferSize = size;
    e->RxLast = block + size - 1;
    e->RxPut = block + count;
    // The limits scale with the new size. For 4096 bytes XoffLimit becomes 512, XonLimit 2048 and
    // BufferSizePt8 256 + 3072 = 3328, which is 13/16 of the buffer.
    e->XoffLimit = int32_t(size / 8);
    e->XonLimit = int32_t(size / 2);
    e->BufferSizePt8 = size / 16 + 3 * (size / 4);
    // The count has not changed but the limits it is compared with have, so the fill level is
    // looked at again.
    HandleReducedIntBuffer(e);
}

// Handles a resize request that has reached the head of the read queue. As it occupies
// CurrentReadIrp, no read is having its own buffer filled while the ring is exchanged. The result
// is STATUS_SUCCESS whether or not the ring was replaced.
NTSTATUS ResizeBuffer(SerialExtension* e) {
    IRP* irp = e->CurrentReadIrp;
    auto* block = static_cast<uint8_t*>(irp->argument3);
    // Ownership of the block passes from the request to this function, and clearing the field
    // keeps the request from pointing at memory that is freed or in use as the ring.
    irp->argument3 = nullptr;
    irp->information = 0;
    irp->status = STATUS_SUCCESS;
    uint32_t size = 0;
    std::memcpy(&size, irp->systemBuffer, 4);
    // Exactly one block is released at the end: the new one if it is not needed, otherwise the old
    // ring. A request for the present size or less keeps the ring and frees the new block.
    uint8_t* freeMe = block;
    KIRQL pi;
    pLock(e, &pi, "ResizeBuffer");
    if (block && size > e->BufferSize) {
        uint8_t* old = e->RxBuffer;
        uint32_t moved = TransferRxData(e, block);
        UpdateAndSwitch(e, old, block, size, moved);
        freeMe = old;
    }
    pUnlock(e, pi, "ResizeBuffer");
    // Freed after the lock is released, when no ring pointer refers to the block any more.
    if (freeMe) ExFreePool(freeMe);
    return STATUS_SUCCESS;
}

} // namespace

// ---- read --------------------------------------------------------------------------------------

NTSTATUS SerialRead(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] READ: length=%d - Irp 0x%08x", e->LogName, int(irpReadLength(irp)), irpId(irp));
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) return STATUS_CANCELLED;
    irp->information = 0;
    if (!irpReadLength(irp)) {
        irp->status = STATUS_SUCCESS;
        IoComplete(e, irp, 0);
        return STATUS_SUCCESS;
    }
    return StartOrQueue(e, irp, &e->ReadQ, &e->CurrentReadIrp, StartRead);
}

// Moves as many characters as the ring holds and the current read still needs, whichever is less,
// and returns that number. It updates the read's totals and RxGet but leaves
// CharsInInterruptBuffer alone, so each caller must pass the result on to reduceBy or
// UpdateIntBuf. The port lock must be held.
uint32_t CopyFromRxBuffer(SerialExtension* e) {
    IRP* r = e->CurrentReadIrp;
    uint32_t n = e->CharsInInterruptBuffer < e->NumberNeededForRead ? e->CharsInInterruptBuffer : e->NumberNeededForRead;
    if (!n) return 0;
    // The offset is the part already filled: a length of 10 with 6 still needed puts the next
    // character at offset 4. NumberNeededForRead and the read length must therefore be changed
    // together.
    uint8_t* dest = static_cast<uint8_t*>(r->systemBuffer) + (irpReadLength(r) - e->NumberNeededForRead);
    uint32_t first = uint32_t(e->RxLast - e->RxGet + 1);
    if (n < first) {
        std::memcpy(dest, e->RxGet, n);
        e->RxGet += n;
        if (e->RxGet > e->RxLast) e->RxGet = e->RxBuffer;
    } else {
        // Reaching or passing the end of the ring splits the copy in two. If n equals first,
        // nothing comes from the start and RxGet simply returns to it.
        std::memcpy(dest, e->RxGet, first);
        std::memcpy(dest + first, e->RxBuffer, n - first);
        e->RxGet = e->RxBuffer + (n - first);
    }
    e->NumberNeededForRead -= n;
    r->information += n;
    return n;
}

// Works through the read queue from CurrentReadIrp until a read has to wait or the queue is empty.
// Requests that finish at once are completed by GetNextIrp, which also supplies the next. The
// return value belongs to the first request handled, even when a later one is left pending.
NTSTATUS StartRead(SerialExtension* e) {
    NTSTATUS first = STATUS_PENDING;
    bool firstSet = false;
    auto remember = [&](NTSTATUS st) {
        if (!firstSet) {
            first = st;
            firstSet = true;
        }
    };
    for (;;) {
        IRP* irp = e->CurrentReadIrp;
        // The read queue also carries resize requests, which keeps them in order with the reads
        // around them.
        if (irp->majorFunction != IRP_MJ_READ) {
            remember(ResizeBuffer(e));
        } else {
            KIRQL ci, pi;
            cLock(&ci, "StartRead");
            // Checked under the cancel lock, which stays held until CancelRead is installed.
            // Released in between, a cancel could arrive after the check and find no routine to
            // call.
            if (irp->cancel) {
                cUnlock(ci, "StartRead");
                irp->status = STATUS_CANCELLED;
                irp->information = 0;
                remember(STATUS_CANCELLED);
            } else {
                pLock(e, &pi, "StartRead");
                e->NumberNeededForRead = irpReadLength(irp);
                KeCancelTimer(&e->Timer[TMR_ReadTotal]);
                KeCancelTimer(&e->Timer[TMR_ReadInterval]);
                // The three time-out values are taken together under the port lock, so one read
                // works with a consistent set.
                uint32_t I = e->ReadIntervalTimeout, M = e->ReadTotalTimeoutMultiplier,
                         C = e->ReadTotalTimeoutConstant;
                bool useInterval = false, useTotal = false, returnWithWhatsPresent = false,
                     returnAfterOne = false, cutDown = false;
                uint32_t multiplier = M;
                // Zero means no interval time-out, and 0xFFFFFFFF selects the special rules below.
                // Other values are milliseconds turned into units of 100 ns: 50 becomes 500000.
                // The timer runs in steps of IntervalStep, so the full interval may take several
                // ticks.
                if (I != 0 && I != 0xFFFFFFFF) {
                    useInterval = true;
                    e->IntervalTime = int64_t(I) * 10000;
                    e->IntervalStep =
                        e->IntervalTime < e->CutOverAmount ? &e->ShortIntervalAmount : &e->LongIntervalAmount;
                }
                if (I == 0xFFFFFFFF) {
                    // With both total values zero the read takes what the ring holds and ends at
                    // once, even with no characters.
                    if (M == 0 && C == 0) {
                        returnWithWhatsPresent = true;
                    } else if (C == 0xFFFFFFFF) {
                        // waits until full
                    } else if (M != 0xFFFFFFFF) {
                        useTotal = true;
                        returnAfterOne = true;
                    } else {
                        // A multiplier of 0xFFFFFFFF is a marker, not a factor, so it is replaced
                        // by zero and the constant alone sets the time-out. If the ring is empty,
                        // the read is then cut down to wait for a single character.
                        useTotal = true;
                        multiplier = 0;
                        returnAfterOne = true;
                        cutDown = true;
                    }
                } else if (M || C) {
                    useTotal = true;
                }
                int64_t total = 0;
                // Computed before the ring is copied, while NumberNeededForRead is still the full
                // length. For 100 bytes, a multiplier of 2 and a constant of 50 this gives 250 ms,
                // however many characters are already waiting. The 64-bit product avoids overflow
                // for long reads.
                if (useTotal)
                    total = relativeTimeMs(uint64_t(e->NumberNeededForRead) * multiplier + C);
                uint32_t copied = CopyFromRxBuffer(e);
                // Three cases end without waiting: the caller wants just what is present, the read
                // is full, or one character is enough and at least one came. The characters copied
                // still have to be subtracted from the ring's count here, since UpdateIntBuf is
                // not reached.
                if (returnWithWhatsPresent || !e->NumberNeededForRead || (returnAfterOne && irp->information)) {
                    reduceBy(e, copied);
                    pUnlock(e, pi, "StartRead");
                    cUnlock(ci, "StartRead");
                    irp->status = STATUS_SUCCESS;
                    remember(STATUS_SUCCESS);
                } else {
                    // Clears the references before UpdateIntBuf and the timers add theirs; doing
                    // it later would wipe out references already taken.
                    irpSetRefs(irp, 0);
                    if (cutDown) {
                        if (irp->information || irpReadLength(irp) != e->NumberNeededForRead)
                            PT(1, "[%s] StartRead: FATAL ==> Irp 0x%x IoStatInfo 0x%x ReadLength %d NeededForRead %d",
                               e->LogName, irpId(irp), unsigned(irp->information), int(irpReadLength(irp)),
                               int(e->NumberNeededForRead));
                        // Length and need both drop to 1, so the copy offset stays 0. This must
                        // precede UpdateIntBuf, which derives RxLast from the length, so the port
                        // then has room for one character.
                        irp->outputLength = 1;
                        e->NumberNeededForRead = 1;
                    }
                    UpdateIntBuf(e, copied);
                    if (useTotal) {
                        irpSetRef(irp, REF_TOTAL);
                        armTimer(e, TMR_ReadTotal, total, DPC_ReadTimeout);
                    }
                    if (useInterval) {
                        irpSetRef(irp, REF_INTERVAL);
                        // The starting point for measuring silence. It has an effect once
                        // characters have been counted; until then the interval timer is merely
                        // armed again.
                        e->LastReadTime = systemTime();
                        armTimer(e, TMR_ReadInterval, *e->IntervalStep, DPC_IntervalReadTimeout);
                    }
                    IoMarkIrpPending(irp);
                    IoSetCancelRoutine(irp, CancelRead);
                    pUnlock(e, pi, "StartRead");
                    cUnlock(ci, "StartRead");
                    PT(11, "[%s] StartRead: Irp 0x%x --> pending", e->LogName, irpId(irp));
                    // If an earlier request was finished in this call, its status is returned, not
                    // that of the read now waiting.
                    return firstSet ? first : STATUS_PENDING;
                }
            }
        }
        PT(11, "[%s] Read: readed=%d, left=%d", e->LogName, int(irp->information), int(e->CharsInInterruptBuffer));
        IRP* next = nullptr;
        // Completes the finished request and moves the next one into CurrentReadIrp. Both locks
        // have been released by now.
        GetNextIrp(e, &e->CurrentReadIrp, &e->ReadQ, &next, true);
        if (!next) return first;
    }
}

// Takes an unfinished read back from the receive step, as the callback that TryToCompleteCurrent
// is given by time-outs and cancels. It does nothing when RxTarget is already the ring, since the
// port then has no hold on a read buffer.
bool GrabRead(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GrabRead");
    if (e->RxTarget != e->RxBuffer) {
        IRP* r = e->CurrentReadIrp;
        if (r) {
            // Counts what arrived from the free space left. With a length of 10, RxLast at offset
            // 9 and RxPut at offset 4, six places are free and information becomes 4.
            r->information = irpReadLength(r) - uint32_t(e->RxLast - e->RxPut + 1);
            irpClearRef(r, REF_PORT);
        }
        // Reception returns to the ring, which starts empty because its characters were moved into
        // the read before the switch.
        e->RxTarget = e->RxPut = e->RxGet = e->RxBuffer;
        e->CharsInInterruptBuffer = 0;
        e->RxLast = e->RxBuffer + e->BufferSize - 1;
    }
    pUnlock(e, pi, "GrabRead");
    return false;
}

// DPC for a read the receive step has finished. No grab callback is passed, as the port is done
// with the buffer, and its reference REF_PORT is the one given up. The cancel lock taken here is
// handed to TryToCompleteCurrent, which releases it.
void CompleteRead(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci, pi;
    cLock(&ci, "CompleteRead");
    if (!e->CurrentReadIrp) {
        cUnlock(ci, "CompleteRead");
        PT(11, "[%s] CompleteRead: CurrentIrp --> already completed", e->LogName);
        return;
    }
    pLock(e, &pi, "CompleteRead");
    // Negative values in CountOnLastRead are end marks for IntervalReadTimeout: -3 for success, -2
    // for the total time-out and -1 for cancel. An interval tick that still comes then ends with
    // the matching status.
    e->CountOnLastRead = -3;
    pUnlock(e, pi, "CompleteRead");
    TryToCompleteCurrent(e, nullptr, ci, STATUS_SUCCESS, &e->CurrentReadIrp, &e->ReadQ,
                         &e->Timer[TMR_ReadInterval], &e->Timer[TMR_ReadTotal], StartRead, GetNextIrp, REF_PORT);
}

// DPC for the total time-out of a read. GrabRead collects what has arrived so far, so the read
// ends with STATUS_TIMEOUT and its partial count.
void ReadTimeout(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci, pi;
    cLock(&ci, "ReadTimeout");
    if (!e->CurrentReadIrp) {
        cUnlock(ci, "ReadTimeout");
        PT(1, "[%s] ReadTimeout: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] ReadTimeout: Irp 0x%x --> complete", e->LogName, irpId(e->CurrentReadIrp));
    // A completion still in the queue is withdrawn, or it could later run against the next read in
    // CurrentReadIrp.
    removeDpc(e, DPC_CompleteRead);
    pLock(e, &pi, "ReadTimeout");
    e->CountOnLastRead = -2;
    pUnlock(e, pi, "ReadTimeout");
    TryToCompleteCurrent(e, GrabRead, ci, STATUS_TIMEOUT, &e->CurrentReadIrp, &e->ReadQ, &e->Timer[TMR_ReadInterval],
                         &e->Timer[TMR_ReadTotal], StartRead, GetNextIrp, REF_TOTAL);
}

// DPC for one tick of the interval timer. It either ends the read or arms the next tick, depending
// on the end marks, on new arrivals and on the time since the last ones were noticed.
void IntervalReadTimeout(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci, pi;
    cLock(&ci, "IntervalReadTimeout");
    pLock(e, &pi, "IntervalReadTimeout");
    NTSTATUS status = STATUS_TIMEOUT;
    bool finish = false;
    auto rearm = [&] {
        e->LastReadTime = systemTime();
        armTimer(e, TMR_ReadInterval, *e->IntervalStep, DPC_IntervalReadTimeout);
    };
    // The end marks are tested before the counts, because a negative mark is also nonzero and
    // would pass for a number of characters further down.
    if (e->CountOnLastRead == -3) {
        finish = true;
        status = STATUS_SUCCESS;
    } else if (e->CountOnLastRead == -2) {
        finish = true;
    } else if (e->CountOnLastRead == -1) {
        finish = true;
        status = STATUS_CANCELLED;
    } else if (e->ReadByIsr) {
        UpdateRead(e);
        rearm();
    } else if (e->CountOnLastRead) {
        if (systemTime() - e->LastReadTime >= e->IntervalTime)
            finish = true;
        else
            armTimer(e, TMR_ReadInterval, *e->IntervalStep, DPC_IntervalReadTimeout);
    } else {
        // Nothing has been received yet, and the interval does not run before the first character.
        // A read in this state is ended by its total time-out or a cancel, not by silence.
        armTimer(e, TMR_ReadInterval, *e->IntervalStep, DPC_IntervalReadTimeout);
    }
    if (!finish) {
        pUnlock(e, pi, "IntervalReadTimeout");
        cUnlock(ci, "IntervalReadTimeout");
        return;
    }
    if (!e->CurrentReadIrp) {
        pUnlock(e, pi, "IntervalReadTimeout");
        cUnlock(ci, "IntervalReadTimeout");
        PT(1, "[%s] ReadIntervalTimeout: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] READIntervalTimeout: Irp 0x%x --> complete, readed=%d, left=%d", e->LogName,
       irpId(e->CurrentReadIrp), int(e->CurrentReadIrp->information), int(e->CharsInInterruptBuffer));
    // The port lock is released first because GrabRead takes it again. The cancel lock stays held
    // and is passed on.
    pUnlock(e, pi, "IntervalReadTimeout");
    removeDpc(e, DPC_CompleteRead);
    TryToCompleteCurrent(e, GrabRead, ci, status, &e->CurrentReadIrp, &e->ReadQ, &e->Timer[TMR_ReadInterval],
                         &e->Timer[TMR_ReadTotal], StartRead, GetNextIrp, REF_INTERVAL);
}

// Cancel routine of a waiting read. It is entered with the cancel lock held, so it does not take
// the lock, and releases it with the level saved in irp->cancelIrql.
void CancelRead(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelRead");
    if (!e->CurrentReadIrp) {
        cUnlock(irp->cancelIrql, "CancelRead");
        PT(1, "[%s] CancelRead: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] CancelRead: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    // A read whose CompleteRead is still queued has been filled by the
    // receive step: its characters are off the line and only in its buffer.
    // It completes with them, as that DPC would have, not as cancelled with
    // none; a read still waiting for characters is cancelled.
    bool filled = removeDpc(e, DPC_CompleteRead);
    KIRQL pi;
    pLock(e, &pi, "CancelCurrentRead");
    // The mark agrees with the status passed below, so an interval tick still to come reaches the
    // same result.
    e->CountOnLastRead = filled ? -3 : -1;
    pUnlock(e, pi, "CancelCurrentRead");
    TryToCompleteCurrent(e, GrabRead, irp->cancelIrql, filled ? STATUS_SUCCESS : STATUS_CANCELLED,
                         &e->CurrentReadIrp, &e->ReadQ, &e->Timer[TMR_ReadInterval], &e->Timer[TMR_ReadTotal],
                         StartRead, GetNextIrp, REF_CANCEL);
}

// ---- write -------------------------------------------------------------------------------------

namespace {

// Tells an XOFF counter from a plain write. Both travel through the write queue, but the counter
// sends one character and takes it from its own structure.
bool isXoffCounter(const IRP* irp) {
    return irp->majorFunction == IRP_MJ_DEVICE_CONTROL && irp->ioControlCode == IOCTL_SERIAL_XOFF_COUNTER;
}

// Takes an unfinished write back from the transmit step. The count is the length less the
// remainder: 100 bytes with 30 left report 70. An XOFF counter reports 0. Clearing WriteLength
// leaves nothing more to send from the request's buffer.
bool GrabWriteFromIsr(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GrabWriteFromIsr");
    if (IRP* w = e->CurrentWriteIrp) {
        w->information = w->majorFunction == IRP_MJ_WRITE ? w->inputLength - e->WriteLength : 0;
        irpClearRef(w, REF_PORT);
        e->WriteLength = 0;
        // In transmit-toggle mode the write raised RTS when it started; one
        // that ends held, before its last block went out, has queued no
        // attempt to lower it, and RTS would stay up with nothing to send.
        if ((e->FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) queueLowerRts(e);
    }
    pUnlock(e, pi, "GrabWriteFromIsr");
    return false;
}

// Stops a counter that is still running and drops the port's reference. A count already at zero is
// left alone; its reference is dropped by CompleteXoff or RemoveCompleteXoff.
bool GrabXoffFromIsr(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GrabXoffFromIsr");
    if (e->CountSinceXoff) {
        e->CountSinceXoff = 0;
        if (e->CurrentXoffIrp) irpClearRef(e->CurrentXoffIrp, REF_PORT);
    }
    pUnlock(e, pi, "GrabXoffFromIsr");
    return false;
}

// Withdraws an immediate character that is still waiting. If TransmitImmediate is already clear,
// there is nothing to take back and the reference is not touched.
bool GrabImmediateFromIsr(SerialExtension* e) {
    KIRQL pi;
    pLock(e, &pi, "GrabImmediateFromIsr");
    if (e->TransmitImmediate) {
        e->TransmitImmediate = 0;
        if (e->CurrentImmediateIrp) irpClearRef(e->CurrentImmediateIrp, REF_PORT);
        // Held and never sent: RTS, raised in transmit-toggle mode while it
        // waited, is lowered as after a character that went out.
        if ((e->FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) queueLowerRts(e);
    }
    pUnlock(e, pi, "GrabImmediateFromIsr");
    return false;
}

// A counter whose count has run out holds REF_PORT until its CompleteXoff
// DPC runs; the cancel or time-out that takes that DPC off the queue drops
// the reference with it, or the counter could never complete.
void RemoveCompleteXoff(SerialExtension* e, const char* label) {
    if (!removeDpc(e, DPC_CompleteXoff)) return;
    KIRQL pi;
    pLock(e, &pi, label);
    irpClearRef(e->CurrentXoffIrp, REF_PORT);
    pUnlock(e, pi, label);
}

// Cancel routine of the current write or of an XOFF counter still in its sending phase. It is
// entered with the cancel lock held; TryToCompleteCurrent releases it and moves the write queue
// on.
void CancelWrite(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelWrite");
    if (!e->CurrentWriteIrp) {
        cUnlock(irp->cancelIrql, "CancelWrite");
        PT(1, "[%s] CancelWrite: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] CancelWrite: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    // A write whose CompleteWrite is still queued has been handed to the port
    // layer whole: its characters are on their way and it completes as sent,
    // not as cancelled with none (the caller would send them again).
    bool sent = removeDpc(e, DPC_CompleteWrite);
    TryToCompleteCurrent(e, GrabWriteFromIsr, irp->cancelIrql, sent ? STATUS_SUCCESS : STATUS_CANCELLED,
                         &e->CurrentWriteIrp, &e->WriteQ, nullptr, &e->Timer[TMR_WriteTotal], StartWrite, GetNextWrite,
                         REF_CANCEL);
}

// Cancel routine of a counter in its counting phase, installed by GetNextWrite in place of
// CancelWrite. A counter has no queue behind it, so no start or next routine is passed.
void CancelXoff(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelXoff");
    if (!e->CurrentXoffIrp) {
        cUnlock(irp->cancelIrql, "CancelXoff");
        PT(1, "[%s] CancelXoff: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] CancelXoff: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    RemoveCompleteXoff(e, "CancelXoff");
    TryToCompleteCurrent(e, GrabXoffFromIsr, irp->cancelIrql, STATUS_CANCELLED, &e->CurrentXoffIrp, nullptr, nullptr,
                         &e->Timer[TMR_XoffCounter], nullptr, nullptr, REF_CANCEL);
}

void GetNextImmediate(SerialExtension* e, IRP** current, ListHead*, IRP** newIrp, bool);

void CancelImmediate(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    cCountByRoutine("CancelImmediate");
    if (!e->CurrentImmediateIrp) {
        cUnlock(irp->cancelIrql, "CancelImmediate");
        PT(1, "[%s] CancelImmediate: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] CancelImmediate: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
    // As for a write: with CompleteImmediate still queued the character has
    // gone to the line, and the request completes as sent.
    // It leaves its slot as every ending does, through GetNextImmediate,
    // which takes its character off the output queue and looks whether the
    // transmitter is now empty.
    bool sent = removeDpc(e, DPC_CompleteImmediate);
    TryToCompleteCurrent(e, GrabImmediateFromIsr, irp->cancelIrql, sent ? STATUS_SUCCESS : STATUS_CANCELLED,
                         &e->CurrentImmediateIrp, nullptr, nullptr, &e->Timer[TMR_Immediate], nullptr,
                         GetNextImmediate, REF_CANCEL);
}

// Empties the immediate slot and completes its request. There is no queue, so newIrp is set to
// null and nothing is started afterwards. The slot is cleared before CheckTxEmpty looks at the
// state, and the request is completed after both locks are released.
void GetNextImmediate(SerialExtension* e, IRP** current, ListHead*, IRP** newIrp, bool) {
    KIRQL ci, pi;
    cLock(&ci, "GetNextImmediate");
    pLock(e, &pi, "GetNextImmediate");
    IRP* old = *current;
    // An immediate character counts as one in TotalCharsQueued. The test keeps the count from
    // going below zero.
    if (e->TotalCharsQueued) --e->TotalCharsQueued;
    *current = nullptr;
    *newIrp = nullptr;
    CheckTxEmpty(e);
    pUnlock(e, pi, "GetNextImmediate");
    cUnlock(ci, "GetNextImmediate");
    PT(11, "[%s] GetNextImmediate: Irp 0x%x --> complete", e->LogName, irpId(old));
    if (old) IoComplete(e, old, IO_SERIAL_INCREMENT);
}

} // namespace

// Entry for write requests, with the same order as SerialRead: refusal first, then the empty write
// completed on the spot, then StartOrQueue with StartWrite.
NTSTATUS SerialWrite(DEVICE_OBJECT* dev, IRP* irp) {
    SerialExtension* e = extOf(dev);
    PT(11, "[%s] WRITE: length=%d - Irp 0x%08x", e->LogName, int(irp->inputLength), irpId(irp));
    if (CompleteIfError(dev, irp) != STATUS_SUCCESS) return STATUS_CANCELLED;
    irp->information = 0;
    if (!irp->inputLength) {
        irp->status = STATUS_SUCCESS;
        IoComplete(e, irp, 0);
        return STATUS_SUCCESS;
    }
    return StartOrQueue(e, irp, &e->WriteQ, &e->CurrentWriteIrp, StartWrite);
}

// Starts the request in CurrentWriteIrp, passing over those already cancelled until one starts or
// the queue is empty. If the first was cancelled, its status is returned even when a later one
// starts.
NTSTATUS StartWrite(SerialExtension* e) {
    NTSTATUS first = STATUS_PENDING;
    bool isFirst = true;
    for (;;) {
        KIRQL ci, pi;
        cLock(&ci, "StartWrite");
        pLock(e, &pi, "StartWrite");
        // A new request in the write queue ends a counter that is still running, with
        // STATUS_SERIAL_MORE_WRITES. REF_XOFF is set so that TryToCompleteCurrent has a reference
        // of this caller's to drop.
        if (e->CurrentXoffIrp && irpRefs(e->CurrentXoffIrp)) {
            irpSetRef(e->CurrentXoffIrp, REF_XOFF);
            pUnlock(e, pi, "StartWrite");
            TryToCompleteCurrent(e, GrabXoffFromIsr, ci, STATUS_SERIAL_MORE_WRITES, &e->CurrentXoffIrp, nullptr,
                                 nullptr, &e->Timer[TMR_XoffCounter], nullptr, nullptr, REF_XOFF);
            // TryToCompleteCurrent has released the cancel lock, and the port lock was given up
            // before it. Both are taken again before CurrentWriteIrp is read.
            cLock(&ci, "StartWrite");
            pLock(e, &pi, "StartWrite");
        }
        IRP* irp = e->CurrentWriteIrp;
        irpSetRefs(irp, 0);
        if (!irp->cancel) {
            if (isFirst) IoMarkIrpPending(irp);
            // The cancel flag was tested under the same hold of the cancel lock, so a cancel
            // cannot fall between the test and this call.
            IoSetCancelRoutine(irp, CancelWrite);
            irpSetRef(irp, REF_CANCEL);
            if (isXoffCounter(irp)) {
                e->WriteLength = 1;
                e->WriteNextChar = &static_cast<SerialXoffCounter*>(irp->systemBuffer)->XoffChar;
            } else {
                e->WriteLength = irp->inputLength;
                e->WriteNextChar = static_cast<uint8_t*>(irp->systemBuffer);
            }
            // Two zeros mean no time-out. Otherwise 1000 bytes with a multiplier of 1 and a
            // constant of 500 get 1500 ms; an XOFF counter counts as length 1.
            if (e->WriteTotalTimeoutMultiplier || e->WriteTotalTimeoutConstant) {
                int64_t due = relativeTimeMs(uint64_t(e->WriteTotalTimeoutMultiplier) * e->WriteLength +
                                             e->WriteTotalTimeoutConstant);
                irpSetRef(irp, REF_TOTAL);
                armTimer(e, TMR_WriteTotal, due, DPC_WriteTimeout);
            }
            TransmitStep(e);
            // The port keeps a reference only while characters are left after the first transmit
            // step.
            if (e->WriteLength) irpSetRef(irp, REF_PORT);
            // In transmit-toggle mode RTS is up while there is something to send. GrabWriteFromIsr
            // queues the lowering if the write is taken back.
            if ((e->FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) SetModemLead(e, kLeadRtsOn);
            pUnlock(e, pi, "StartWrite");
            cUnlock(ci, "StartWrite");
            if (isFirst) {
                PT(11, "[%s] StartWrite: Irp 0x%x --> pending", e->LogName, irpId(irp));
                return STATUS_PENDING;
            }
            return first;
        }
        pUnlock(e, pi, "StartWrite");
        cUnlock(ci, "StartWrite");
        irp->status = STATUS_CANCELLED;
        if (isFirst) first = STATUS_CANCELLED;
        isFirst = false;
        IRP* next = nullptr;
        // Completes the cancelled request and fetches the next, with both locks released because
        // GetNextWrite takes them itself.
        GetNextWrite(e, &e->CurrentWriteIrp, &e->WriteQ, &next, true);
        if (!next) return first;
    }
}

// Retires the current request of the write queue and fetches the next. Successful XOFF counters
// move on to their counting phase instead of completing, and flushes are completed on the way.
// What it leaves in newIrp is a request for StartWrite, or null when the queue is empty.
void GetNextWrite(SerialExtension* e, IRP** current, ListHead* queue, IRP** newIrp, bool complete) {
    for (;;) {
        KIRQL ci, pi;
        cLock(&ci, "GetNextWrite");
        IRP* cur = *current;
        bool completeCurrent = complete;
        pLock(e, &pi, "GetNextWrite");
        if (cur && cur->majorFunction == IRP_MJ_WRITE) {
            // The whole length is taken off, however much was sent, since the rest of an ended
            // write will not be sent either.
            e->TotalCharsQueued -= cur->inputLength;
        } else if (cur && cur->majorFunction == IRP_MJ_DEVICE_CONTROL) {
            if (e->CurrentXoffIrp)
                PT(1, "[%s] GetNextWrite: CurrentXoffIrp ==> 0x%x != NULL", e->LogName, irpId(e->CurrentXoffIrp));
            if (cur->cancelRoutine) PT(1, "[%s] GetNextWrite: Irp 0x%x ==> Cancel != NULL", e->LogName, irpId(cur));
            if (e->TotalCharsQueued) --e->TotalCharsQueued;
            // Success means the XOFF character has gone out and counting can begin. A counter that
            // was cancelled or timed out while sending keeps its status and completes below.
            if (cur->status == STATUS_SUCCESS) {
                // There is one slot for a counting request, so a second counter, or one cancelled
                // in the meantime, is completed as cancelled.
                if (cur->cancel || e->CurrentXoffIrp) {
                    cur->status = STATUS_CANCELLED;
                } else {
                    IoSetCancelRoutine(cur, CancelXoff);
                    // The references from the sending phase are discarded. The counting phase has
                    // its own: one for the cancel routine, one for the port and, with a time-out,
                    // one for the timer.
                    irpSetRefs(cur, REF_CANCEL);
                    e->CurrentXoffIrp = cur;
                    auto* xc = static_cast<SerialXoffCounter*>(cur->systemBuffer);
                    e->CountSinceXoff = uint32_t(xc->Counter);
                    irpSetRef(cur, REF_PORT);
                    PT(11, "[%s] GiveXoffToIsr: Irp 0x%x", e->LogName, irpId(cur));
                    if (xc->Timeout) {
                        // SERIAL_XOFF_COUNTER gives the time-out in milliseconds.
                        armTimer(e, TMR_XoffCounter, -int64_t(xc->Timeout) * 10000, DPC_TimeoutXoff);
                        irpSetRef(cur, REF_TOTAL);
                    }
                    // The request now lives in CurrentXoffIrp, so GetNextIrp must advance the
                    // queue without completing it.
                    completeCurrent = false;
                }
            }
        }
        pUnlock(e, pi, "GetNextWrite");
        cUnlock(ci, "GetNextWrite");
        GetNextIrp(e, current, queue, newIrp, completeCurrent);
        // The write slot is empty now, which is when the transmitter may have become empty too.
        if (!*newIrp) {
            cLock(&ci, "GetNextWrite");
            pLock(e, &pi, "GetNextWrite");
            CheckTxEmpty(e);
            pUnlock(e, pi, "GetNextWrite");
            cUnlock(ci, "GetNextWrite");
            return;
        }
        // A flush that reaches the head of the queue has seen the requests before it leave, so it
        // has nothing to wait for. It is marked successful and the loop runs again to complete it;
        // other requests go back to the caller to be started.
        if ((*newIrp)->majorFunction != IRP_MJ_FLUSH_BUFFERS) return;
        cLock(&ci, "GetNextWrite");
        if (*newIrp != *current)
            PT(1, "[%s] GetNextWrite: FATAL ==> NewIrp 0x%x != CurrentIrp 0x%x", e->LogName, irpId(*newIrp),
               irpId(*current));
        (*newIrp)->status = STATUS_SUCCESS;
        cUnlock(ci, "GetNextWrite");
        complete = true;
    }
}

// DPC for a write handed over completely. It gives up REF_PORT and needs no grab callback, as
// nothing is left in the port's hands.
void CompleteWrite(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "CompleteWrite");
    if (!e->CurrentWriteIrp) {
        cUnlock(ci, "CompleteWrite");
        PT(1, "[%s] CompleteWrite: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    TryToCompleteCurrent(e, nullptr, ci, STATUS_SUCCESS, &e->CurrentWriteIrp, &e->WriteQ, nullptr,
                         &e->Timer[TMR_WriteTotal], StartWrite, GetNextWrite, REF_PORT);
}

// DPC for the total time-out of a write. GrabWriteFromIsr sets the number of characters sent, and
// the queued completion is withdrawn first so that it cannot run against the next write.
void WriteTimeout(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "WriteTimeout");
    if (!e->CurrentWriteIrp) {
        cUnlock(ci, "WriteTimeout");
        PT(1, "[%s] WriteTimeout: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] WriteTimeout: Irp 0x%x --> complete", e->LogName, irpId(e->CurrentWriteIrp));
    removeDpc(e, DPC_CompleteWrite);
    TryToCompleteCurrent(e, GrabWriteFromIsr, ci, STATUS_TIMEOUT, &e->CurrentWriteIrp, &e->WriteQ, nullptr,
                         &e->Timer[TMR_WriteTotal], StartWrite, GetNextWrite, REF_TOTAL);
}

// DPC for a counter whose count has run out. It gives up the port's reference; the request
// completes alone, with no queue to advance.
void CompleteXoff(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "CompleteXoff");
    if (!e->CurrentXoffIrp) {
        cUnlock(ci, "CompleteXoff");
        PT(1, "[%s] CompleteXoff: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    TryToCompleteCurrent(e, nullptr, ci, STATUS_SUCCESS, &e->CurrentXoffIrp, nullptr, nullptr,
                         &e->Timer[TMR_XoffCounter], nullptr, nullptr, REF_PORT);
}

// DPC for a counter whose time ran out first. If the count has also just ended, RemoveCompleteXoff
// drops the port's reference; otherwise GrabXoffFromIsr does.
void TimeoutXoff(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "TimeoutXoff");
    if (!e->CurrentXoffIrp) {
        cUnlock(ci, "TimeoutXoff");
        PT(1, "[%s] TimeoutXoff: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] TimeoutXoff: Irp 0x%x --> complete", e->LogName, irpId(e->CurrentXoffIrp));
    RemoveCompleteXoff(e, "TimeoutXoff");
    TryToCompleteCurrent(e, GrabXoffFromIsr, ci, STATUS_SERIAL_COUNTER_TIMEOUT, &e->CurrentXoffIrp, nullptr, nullptr,
                         nullptr, nullptr, nullptr, REF_TOTAL);
}

// ---- immediate character -------------------------------------------------------------------------

NTSTATUS StartImmediate(SerialExtension* e) {
    KIRQL ci, pi;
    cLock(&ci, "StartImmediate");
    IRP* irp = e->CurrentImmediateIrp;
    irp->status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    PT(11, "[%s] StartImmediate: Irp 0x%x --> pending", e->LogName, irpId(irp));
    pLock(e, &pi, "StartImmediate");
    int64_t timeout = 0;
    // The write time-outs apply with a length of one: a multiplier of 10 and a constant of 200
    // give 210 ms, or -2100000 in relative units of 100 ns.
    if (e->WriteTotalTimeoutMultiplier || e->WriteTotalTimeoutConstant)
        timeout = -(int64_t(uint64_t(e->WriteTotalTimeoutMultiplier) + e->WriteTotalTimeoutConstant) * 10000);
    irpSetRefs(irp, 0);
    if (irp->cancel) {
        // Cancelled before it started: no cancel routine, timer or reference is in place yet, so
        // the slot and the count are cleared here and the request is completed directly after the
        // locks are released.
        e->CurrentImmediateIrp = nullptr;
        if (e->TotalCharsQueued) --e->TotalCharsQueued;
        pUnlock(e, pi, "StartImmediate");
        cUnlock(ci, "StartImmediate");
        irp->status = STATUS_CANCELLED;
        irp->information = 0;
        PT(11, "[%s] StartImmediate: Irp 0x%x --> cancelled", e->LogName, irpId(irp));
        IoComplete(e, irp, 0);
        return STATUS_PENDING;
    }
    IoSetCancelRoutine(irp, CancelImmediate);
    irpSetRef(irp, REF_CANCEL);
    if (timeout) {
        armTimer(e, TMR_Immediate, timeout, DPC_TimeoutImmediate);
        irpSetRef(irp, REF_TOTAL);
    }
    // Flag and character are both set under the port lock before TransmitStep, which can then send
    // the character right away.
    e->TransmitImmediate = 1;
    e->ImmediateChar = *static_cast<uint8_t*>(irp->systemBuffer);
    TransmitStep(e);
    pUnlock(e, pi, "StartImmediate");
    cUnlock(ci, "StartImmediate");
    return STATUS_PENDING;
}

// DPC for an immediate character that has gone out. GetNextImmediate is passed as the ending step,
// so the slot and the queued count are cleared there.
void CompleteImmediate(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "CompleteImmediate");
    if (!e->CurrentImmediateIrp) {
        cUnlock(ci, "CompleteImmediate");
        PT(1, "[%s] CompleteImmediate: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    TryToCompleteCurrent(e, nullptr, ci, STATUS_SUCCESS, &e->CurrentImmediateIrp, nullptr, nullptr,
                         &e->Timer[TMR_Immediate], nullptr, GetNextImmediate, REF_PORT);
}

// DPC for an immediate character held too long. The queued completion is withdrawn, and
// GrabImmediateFromIsr takes back a character that is still waiting before the request ends with
// STATUS_TIMEOUT.
void TimeoutImmediate(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL ci;
    cLock(&ci, "TimeoutImmediate");
    if (!e->CurrentImmediateIrp) {
        cUnlock(ci, "TimeoutImmediate");
        PT(1, "[%s] TimeoutImmediate: CurrentIrp ==> NULL", e->LogName);
        return;
    }
    PT(11, "[%s] TimeoutImmediate: Irp 0x%x --> complete", e->LogName, irpId(e->CurrentImmediateIrp));
    removeDpc(e, DPC_CompleteImmediate);
    TryToCompleteCurrent(e, GrabImmediateFromIsr, ci, STATUS_TIMEOUT, &e->CurrentImmediateIrp, nullptr, nullptr,
                         &e->Timer[TMR_Immediate], nullptr, GetNextImmediate, REF_TOTAL);
}
