// The seam between a serial device and its port on the port layer: opening
// and closing the port, the port-access operations with the hand-over
// between ControlLock and VcommLock, the port layer's notifications, the
// receive step that stores received characters as a UART would deliver them,
// and the transmit step. Also the flow control, modem status and
// transmit-toggle routines that keep the holding reasons consistent.
#include "portdriver/portfn.h"
#include "portdriver/serial_int.h"
#include "portdriver/trace.h"

namespace {

// A port function called with ControlLock held: the lock is handed over to
// VcommLock around the call and taken again, also without an open port.
template <typename F> void portAccess(SerialExtension* e, const char* tag, F call) {
    // Releasing ControlLock first means that the two locks are never held together here, and that
    // a notification raised during the port call can take ControlLock. In exchange, the state it
    // guards may change across each call: callers set their flags beforehand and look again at
    // what they need afterwards.
    pUnlockDpc(e, tag);
    vLockDpc(e, tag);
    // Without a port the call is skipped, so results passed out by reference keep the values the
    // caller gave them.
    if (e->OpenedPort) call(e->OpenedPort);
    vUnlockDpc(e, tag);
    pLockDpc(e, tag);
}

// A port function called without ControlLock.
template <typename F> void portAccessUnlocked(SerialExtension* e, const char* tag, F call) {
    KIRQL old;
    // The lock calls used here save no IRQL, so it is raised and restored around them by hand.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    vLockDpc(e, tag);
    if (e->OpenedPort) call(e->OpenedPort);
    vUnlockDpc(e, tag);
    KeLowerIrql(old);
}

// The RTS modes are values of one field, so the whole field is compared instead of a single bit.
bool toggleMode(const SerialExtension* e) { return (e->FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE; }

// Write data, an immediate character, or a flow character that waits.
bool somethingToSend(const SerialExtension* e) {
    return e->WriteLength || e->TransmitImmediate || e->SendXoffChar || e->SendXonChar;
}

// A flow character goes out when it is queued, not with the next write: a
// sender that is only read from must still be told to stop, and to go on.
void sendFlowCharNow(SerialExtension* e) {
    // If a step is running or the port takes no more, the request flag simply stays set. A later
    // transmit step, such as the one after EV_TXEMPTY, sends the character.
    if ((e->SendXoffChar || e->SendXonChar) && e->HoldingEmpty && !(e->VcommEvents & (kStepTransmit | kStepReceive)))
        TransmitStep(e);
}

} // namespace

// ---- open and close ----------------------------------------------------------------------------

NTSTATUS OpenPort(SerialExtension* e) {
    // Opens the port, stores it, takes the first line status and only then registers for
    // notifications. Error codes other than the two below, and a missing OpenFn, which leaves the
    // error at zero, end as STATUS_UNSUCCESSFUL.
    int32_t error = 0;
    PortContext* p = e->OpenFn ? e->OpenFn(e->DosName, nullptr, &error) : nullptr;
    if (!p) {
        if (error == -10) return STATUS_DEVICE_NOT_READY;
        if (error == -4) return STATUS_INSUFFICIENT_RESOURCES;
        return STATUS_UNSUCCESSFUL;
    }
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    vLockDpc(e, "OpenPort");
    // Set under VcommLock because the port-access helpers read it under that lock.
    e->OpenedPort = p;
    vUnlockDpc(e, "OpenPort");
    KeLowerIrql(old);
    KIRQL pi;
    // VcommGetLineStatus() goes through portAccess() and so has to be entered with ControlLock
    // held.
    pLock(e, &pi, "OpenPort");
    e->LineStatus = VcommGetLineStatus(e);
    // Starting with both values equal keeps the first modem update from reporting lines that were
    // already on as changes.
    e->OldLineStatus = e->LineStatus;
    pUnlock(e, pi, "OpenPort");
    bool ok = false;
    portAccessUnlocked(e, "OpenPort", [&](PortContext* port) {
        SetECb(port, VcommNotifyProc, e);
        SetRCb(port, 1, VcommNotifyProc, e);
        // The mask is the sum of the seven event bits that VcommNotifyProc() traces, from 0x4 to
        // 0x100.
        SetEvt(port, 0x1FC, nullptr);
        // Stays false if the port was closed again in the meantime, and the open then fails.
        ok = true;
    });
    return ok ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ClosePort(SerialExtension* e) {
    bool had = false;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    vLockDpc(e, "ClosePort");
    // Closing and clearing the pointer happen under one hold of VcommLock, so that no port access
    // can pick up a closed port. A second call finds no port and returns STATUS_UNSUCCESSFUL.
    if (PortContext* p = e->OpenedPort) {
        had = true;
        Close(p);
        e->OpenedPort = nullptr;
    }
    vUnlockDpc(e, "ClosePort");
    KeLowerIrql(old);
    // Done after the port is closed, so that it also removes a DPC which a notification queued
    // during the closing.
    KeRemoveQueueDpc(&e->NotifyDpc);
    return had ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- port-access operations -----------------------------------------------------------------------

void SetModemLead(SerialExtension* e, uint32_t code) {
    // Needs ControlLock on entry and gives it up during the call. A caller that also changes a
    // holding bit does so first, so that nobody sees the lead and the bit disagree.
    portAccess(e, "SetModemLead", [&](PortContext* p) { Esc(p, code, nullptr, nullptr); });
}

uint32_t VcommGetLineStatus(SerialExtension* e) {
    // Without an open port this stays zero, which reads as all lines off.
    uint32_t lines = 0;
    portAccess(e, "GetLineStatus", [&](PortContext* p) { GetModemStatus(p, &lines); });
    PT(11, "[%s] VcommGetLineStatus: %s %s %s %s", e->LogName, lines & 0x20 ? "DSR" : "dsr",
       lines & 0x10 ? "CTS" : "cts", lines & 0x80 ? "DCD" : "dcd", lines & 0x40 ? "RING" : "ring");
    return lines;
}

// To be called without ControlLock, unlike the lead and break operations.
void SetBaudRate(SerialExtension* e, uint32_t baud) {
    portAccessUnlocked(e, "SetBaudRate", [&](PortContext* p) {
        Dcb dcb{};
        dcb.baudRate = baud;
        PortSetDcb(p, &dcb, 0x1);
    });
}

void SetLineControl(SerialExtension* e, uint8_t wordLength, uint8_t parity, uint8_t stopBits) {
    portAccessUnlocked(e, "SetLineControl", [&](PortContext* p) {
        Dcb dcb{};
        dcb.byteSize = wordLength;
        // Values outside the known range are passed on as 0: parity 5 becomes 0, and so does a
        // stop bit value of 3.
        dcb.parity = parity >= 1 && parity <= 4 ? parity : 0;
        dcb.stopBits = stopBits == 1 || stopBits == 2 ? stopBits : 0;
        PortSetDcb(p, &dcb, 0x70);
    });
}

// Changes the port only. The matching hold on transmission is set by BreakOn() and lifted by
// BreakOff().
void StartBreak(SerialExtension* e) {
    portAccess(e, "StartBreak", [&](PortContext* p) { Esc(p, 12, nullptr, nullptr); });
}

void StopBreak(SerialExtension* e) {
    portAccess(e, "StopBreak", [&](PortContext* p) { Esc(p, 13, nullptr, nullptr); });
}

void TransmitChar(SerialExtension* e, uint8_t c) {
    // Counted before the port call, while ControlLock is still held without a break.
    ++e->TransmittedCount;
    portAccess(e, "TransmitChar", [&](PortContext* p) {
        XmitChar(p, c);
        p->commErrors &= ~CE_TXFULL;
    });
}

void TransmitBlock(SerialExtension* e) {
    uint32_t taken = 0;
    // Position and length are copied while ControlLock is held, as it is released for the write.
    const uint8_t* data = e->WriteNextChar;
    uint32_t length = e->WriteLength;
    portAccess(e, "TransmitBlock", [&](PortContext* p) {
        PortWrite(p, data, length, &taken);
        p->commErrors &= ~CE_TXFULL;
    });
    // The write may have been shortened while the lock was away. Without the limit, the
    // subtraction below could wrap WriteLength round to a huge value.
    if (taken > e->WriteLength) taken = e->WriteLength;
    if (taken) {
        // A partial write just moves on: with 100 characters left and 60 taken, 40 remain for a
        // later step.
        e->WriteLength -= taken;
        e->WriteNextChar += taken;
        e->TransmittedCount += taken;
    } else {
        // The port took nothing. No further step is started until EV_TXEMPTY sets the flag again
        // in NotifyDpc().
        e->HoldingEmpty = 0;
    }
}

// ---- notifications -----------------------------------------------------------------------------

void VcommNotifyProc(PortContext*, void* record, uint32_t kind, uint32_t events) {
    auto* e = static_cast<SerialExtension*>(record);
    KIRQL pi;
    // Takes ControlLock itself, so it must not be called with that lock held.
    pLock(e, &pi, "NotifyProc");
    if (kind == kNotifyEvent) {
        PT(11, "[%s] VcommNotifyProc: EVENT: %s%s%s%s%s%s%s", e->LogName, events & 0x4 ? "TXEMPTY " : "",
           events & 0x8 ? "CTS " : "", events & 0x10 ? "DSR " : "", events & 0x20 ? "RLSD " : "",
           events & 0x40 ? "BREAK " : "", events & 0x100 ? "RING " : "", events & 0x80 ? "ERR " : "");
    } else if (kind != kNotifyRx && kind != kNotifyTx) {
        PT(1, "[%s] VcommNotifyProc: unknown", e->LogName);
    }
    // Notifications only add bits. Several that arrive before the DPC runs merge into one pass,
    // and queueing a DPC that is already queued does nothing, so none is lost.
    e->NotifyKinds |= kind;
    e->NotifyEvents |= events;
    KeInsertQueueDpc(&e->NotifyDpc, nullptr, nullptr);
    pUnlock(e, pi, "NotifyProc");
}

void NotifyDpc(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    pLockDpc(e, "NotifyDpc");
    // Both words are taken and cleared together, then looked at again, because the port calls
    // below release the lock and new notifications can come in meanwhile.
    while (e->DeviceIsOpened && e->NotifyKinds) {
        uint32_t kinds = e->NotifyKinds;
        uint32_t events = e->NotifyEvents;
        e->NotifyKinds = 0;
        e->NotifyEvents = 0;
        if (kinds & kNotifyEvent) {
            portAccess(e, "NotifyDpc", [&](PortContext* p) { GetEvt(p, events, nullptr); });
            // The line status has to be fresh before the modem update, which compares it with the
            // previous one to find the changes.
            e->LineStatus = VcommGetLineStatus(e);
            SerialHandleModemUpdate(e, false);
            if (events & EV_TXEMPTY) {
                // Set even if a step is running, so that later steps know the port takes data
                // again. Only starting a new step has to wait for the running one.
                e->HoldingEmpty = 1;
                if (!(e->VcommEvents & (kStepTransmit | kStepReceive))) TransmitStep(e);
            }
        }
        if ((kinds & kNotifyRx) && !(e->VcommEvents & (kStepTransmit | kStepReceive))) ReceiveChars(e);
    }
    pUnlockDpc(e, "NotifyDpc");
}

// ---- receive step ------------------------------------------------------------------------------

void satisfyWait(SerialExtension* e) {
    // Completes a wait once there are both a waiter and an event. Clearing the location prevents a
    // second completion, and clearing the history keeps the same events from satisfying the next
    // wait.
    if (e->IrpMaskLocation && e->HistoryMask) {
        *e->IrpMaskLocation = e->HistoryMask;
        e->IrpMaskLocation = nullptr;
        e->HistoryMask = 0;
        // The size of the one mask word returned.
        if (e->CurrentWaitIrp) e->CurrentWaitIrp->information = 4;
        queueDpc(e, DPC_CompleteWait);
    }
}

void postEvents(SerialExtension* e, uint32_t events) {
    // Events outside the wait mask are dropped here and not remembered for a later mask.
    if (e->IsrWaitMask) e->HistoryMask |= events & e->IsrWaitMask;
    satisfyWait(e);
}

void ReceiveChars(SerialExtension* e) {
    // Guards against re-entry. The port read releases ControlLock, and storing a character can run
    // a modem update and from there a transmit step, which would otherwise start receiving again
    // in the middle.
    if (e->VcommEvents & kStepReceive) return;
    if (!e->VcommReadBuffer) return;
    e->VcommEvents |= kStepReceive;
    for (;;) {
        // Free places in the ring. With an escape character, 5 free places allow a pull of 2, and
        // a single free place counts as none.
        uint32_t room = e->BufferSize - e->CharsInInterruptBuffer;
        // With an escape character each character pulled may take two
        // places; what is not pulled stays with the port, what is pulled
        // and finds no place is lost.
        if (e->EscapeChar) room /= 2;
        if (!room) {
            // The characters stay with the port. HandleReducedIntBuffer() clears this hold once
            // the ring has drained and posts a receive notification to go on.
            e->RXHolding |= SERIAL_RX_FULL;
            break;
        }
        uint32_t n = room < e->VcommReadBufferSize ? room : e->VcommReadBufferSize;
        uint32_t got = 0;
        uint8_t* buffer = e->VcommReadBuffer;
        portAccess(e, "ReceiveChars", [&](PortContext* p) { Read(p, buffer, n, &got); });
        if (!got) break;
        if (got > n) got = n;
        for (uint32_t i = 0; i < got; ++i) {
            ++e->ReceivedCount;
            // Masked first, so that the comparisons below see the character at the current word
            // length.
            uint8_t ch = uint8_t(buffer[i] & e->ValidDataMask);
            if (!ch && (e->FlowReplace & SERIAL_NULL_STRIPPING)) continue;
            // Flow characters are used up here and never reach the reader. If both are set to the
            // same value, it counts as XOFF.
            if ((e->FlowReplace & SERIAL_AUTO_TRANSMIT) && (ch == e->XonChar || ch == e->XoffChar)) {
                if (ch == e->XoffChar) {
                    e->TXHolding |= SERIAL_TX_XOFF;
                    if (toggleMode(e)) queueLowerRts(e);
                } else {
                    e->TXHolding &= ~SERIAL_TX_XOFF;
                }
                continue;
            }
            StoreChar(e, ch);
            // A zero after the escape character marks it as received data. Inserted modem status
            // has a 3 in that place instead.
            if (e->EscapeChar && ch == e->EscapeChar) StoreChar(e, 0);
            if (e->IsrWaitMask) {
                // Noted after the character is stored, so that a waiter who wakes up finds it
                // there.
                e->HistoryMask |= e->IsrWaitMask & SERIAL_EV_RXCHAR;
                if ((e->IsrWaitMask & SERIAL_EV_RXFLAG) && ch == e->EventChar) e->HistoryMask |= SERIAL_EV_RXFLAG;
                satisfyWait(e);
            }
        }
        // Fewer than asked for means that the port has nothing more at the moment.
        if (got < n) break;
    }
    // An XON received above may have lifted the hold, or the filling ring may have queued an XOFF.
    // The receive flag is still set here, which keeps the transmit step from calling back into
    // this function.
    if (!(e->VcommEvents & kStepTransmit) && !e->TXHolding && e->HoldingEmpty && somethingToSend(e)) TransmitStep(e);
    e->VcommEvents &= ~kStepReceive;
}

// Stores one character where it belongs: in the buffer of a waiting read if there is one,
// otherwise in the ring. On the way it applies DSR sensitivity, counts for an XOFF counter and
// asks the sender to stop when the ring fills. ControlLock is held on entry but may be released in
// between.
void StoreChar(SerialExtension* e, uint8_t ch) {
    if (e->ControlHandShake & SERIAL_DSR_SENSITIVITY) {
        SerialHandleModemUpdate(e, false);
        // While DSR is off the character is dropped, before it counts for anything below.
        if (e->RXHolding & SERIAL_RX_DSR) return;
    }
    if (e->CountSinceXoff) {
        // Counts down per character: with 3 left, the third one completes the request.
        if (--e->CountSinceXoff == 0 && e->CurrentXoffIrp) {
            e->CurrentXoffIrp->status = STATUS_SUCCESS;
            e->CurrentXoffIrp->information = 0;
            queueDpc(e, DPC_CompleteXoff);
        }
    }
    // A target other than the ring means that a read is being filled directly. RxLast is the last
    // valid place, not the one behind it.
    if (e->RxTarget != e->RxBuffer) {
        *e->RxPut = ch;
        ++e->ReadByIsr;
        if (e->RxPut == e->RxLast) {
            // The read is full, so the receive side goes back to an empty ring before the
            // completion is queued. The next character then already finds a valid target.
            e->RxTarget = e->RxPut = e->RxGet = e->RxBuffer;
            e->CharsInInterruptBuffer = 0;
            e->RxLast = e->RxBuffer + e->BufferSize - 1;
            if (IRP* r = e->CurrentReadIrp) {
                irpClearRef(r, REF_PORT);
                r->information = irpReadLength(r);
            }
            queueDpc(e, DPC_CompleteRead);
        } else {
            ++e->RxPut;
        }
        return;
    }
    // The new character is counted in. With a BufferSize of 4096 and an XoffLimit of 1024, the
    // sender is told to stop when the 3072nd character arrives. The 64-bit sums keep the
    // subtraction from wrapping.
    if (int64_t(e->BufferSize) - e->XoffLimit <= int64_t(e->CharsInInterruptBuffer) + 1) {
        if ((e->ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE && !(e->RXHolding & SERIAL_RX_DTR)) {
            // The holding bit is set before the lead changes. It also makes sure that the lead
            // drops only once per filling, not with each further character.
            e->RXHolding |= SERIAL_RX_DTR;
            SetModemLead(e, kLeadDtrOff);
        }
        if ((e->FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE && !(e->RXHolding & SERIAL_RX_RTS)) {
            e->RXHolding |= SERIAL_RX_RTS;
            SetModemLead(e, kLeadRtsOff);
        }
        if ((e->FlowReplace & SERIAL_AUTO_RECEIVE) && !(e->RXHolding & SERIAL_RX_XOFF)) {
            e->RXHolding |= SERIAL_RX_XOFF;
            // Only queues the XOFF. The end of ReceiveChars() or a later transmit step sends it.
            QueueFlowChar(e, false);
        }
    }
    // The lead changes above released ControlLock: a read may have taken the
    // ring meanwhile; the character then goes to it.
    if (e->RxTarget != e->RxBuffer) {
        StoreChar(e, ch);
        return;
    }
    if (e->CharsInInterruptBuffer < e->BufferSize) {
        *e->RxPut = ch;
        ++e->CharsInInterruptBuffer;
        // Compares for equality, so the event is raised when the count reaches the mark and not
        // again for each character above it.
        if (e->CharsInInterruptBuffer == e->BufferSizePt8 && (e->IsrWaitMask & SERIAL_EV_RX80FULL)) {
            e->HistoryMask |= SERIAL_EV_RX80FULL;
            satisfyWait(e);
        }
        // Wraps from the last place of the ring to its start.
        e->RxPut = e->RxPut == e->RxLast ? e->RxBuffer : e->RxPut + 1;
        return;
    }
    ++e->BufferOverrunErrorCount;
    e->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
    // The new character is lost. With error replacement the newest stored one is overwritten to
    // mark the gap. RxPut is one place beyond it, so at the start of the ring the newest one is in
    // the last place.
    if (e->FlowReplace & SERIAL_ERROR_CHAR) {
        uint8_t* last = e->RxPut == e->RxBuffer ? e->RxBuffer + e->BufferSize - 1 : e->RxPut - 1;
        *last = e->ErrorChar;
    }
    if (e->ControlHandShake & SERIAL_ERROR_ABORT) queueDpc(e, DPC_KillOnError);
}

// ---- transmit step -----------------------------------------------------------------------------

void TransmitStep(SerialExtension* e) {
    // Sends at most one item per call, in the order XON, XOFF, immediate character, write data.
    // The flag keeps a second step out while ControlLock is released for the port.
    if (e->VcommEvents & kStepTransmit) return;
    e->VcommEvents |= kStepTransmit;
    if (e->WriteLength || e->TransmitImmediate || e->SendXoffChar || e->SendXonChar) {
        e->EmptiedTransmit = 1;
        // Brings the holds up to date before deciding. Passing true keeps the update from starting
        // a transmit step of its own.
        if (e->ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) SerialHandleModemUpdate(e, true);
        // Read once, so that raising and lowering RTS stay paired even if the mode changes while
        // the lock is away.
        bool toggle = toggleMode(e);
        auto sendChar = [&](uint8_t c) {
            if (toggle) SetModemLead(e, kLeadRtsOn);
            TransmitChar(e, c);
            if (toggle) queueLowerRts(e);
        };
        // An XON may pass a hold by XOFF, since both sides could otherwise wait for each other
        // forever. Any other hold stops it.
        if (e->SendXonChar && !(e->TXHolding & ~SERIAL_TX_XOFF)) {
            sendChar(e->XonChar);
            e->TXHolding &= ~SERIAL_TX_XOFF;
            e->RXHolding &= ~SERIAL_RX_XOFF;
            e->SendXonChar = 0;
        } else if (e->SendXoffChar && !e->TXHolding) {
            sendChar(e->XoffChar);
            // After an XOFF our own output stops as well, unless the settings allow it to
            // continue. A receiver that takes any character as XON would otherwise start sending
            // again.
            if (!(e->FlowReplace & SERIAL_XOFF_CONTINUE)) {
                e->TXHolding |= SERIAL_TX_XOFF;
                if (toggle) queueLowerRts(e);
            }
            e->SendXoffChar = 0;
        } else if (e->TransmitImmediate && (!e->TXHolding || e->TXHolding == SERIAL_TX_XOFF)) {
            // Taken down before sending, because the port call releases the lock and the flag
            // would still announce a character already on its way.
            e->TransmitImmediate = 0;
            sendChar(e->ImmediateChar);
            queueDpc(e, DPC_CompleteImmediate);
        } else if (!e->TXHolding) {
            if (e->WriteLength) {
                if (toggle) SetModemLead(e, kLeadRtsOn);
                TransmitBlock(e);
                if (toggle) queueLowerRts(e);
            }
            // The write is finished once nothing is left of it. A plain write reports its full
            // length, an XOFF counter its single character.
            if (!e->WriteLength && e->CurrentWriteIrp) {
                IRP* w = e->CurrentWriteIrp;
                w->information = w->majorFunction == IRP_MJ_WRITE ? w->inputLength : 1;
                queueDpc(e, DPC_CompleteWrite);
            }
        }
    }
    // Skipped when this step was started from the receive step, which goes on by itself.
    if (!(e->VcommEvents & kStepReceive)) ReceiveChars(e);
    e->VcommEvents &= ~kStepTransmit;
}

// ---- flow control and modem status ----------------------------------------------------------------

void queueLowerRts(SerialExtension* e) {
    // Counts an attempt only if queueDpc() returns true. PerhapsLowerRTS() takes one off again for
    // each attempt that it ends.
    if (queueDpc(e, DPC_StartTimerLowerRTS)) ++e->CountOfTryingToLowerRTS;
}

// Turns a change of the modem lines into everything that depends on it: the register value
// returned, inserted status, wait events and the holds. The low four bits show changes, the high
// four the state. If CTS has just come on and the others are off, the result is 0x10 | 0x01 =
// 0x11.
uint32_t SerialHandleModemUpdate(SerialExtension* e, bool transmitting) {
    uint32_t oldHolding = e->TXHolding;
    uint32_t changed = (e->LineStatus ^ e->OldLineStatus) & 0xF0;
    // Updated before anything else, because StoreChar() can come back here. The nested call then
    // finds no change and does not insert the status again.
    e->OldLineStatus = e->LineStatus;
    if (changed) PT(25, "[%s] SerialHandleModemUpdate: modem status changed: 0x%08x", e->LogName, changed);
    uint32_t reg = (e->LineStatus & 0xF0) | (changed & 0x10 ? 0x01 : 0) | (changed & 0x20 ? 0x02 : 0) |
                   (changed & 0x40 ? 0x04 : 0) | (changed & 0x80 ? 0x08 : 0);
    if (e->EscapeChar && changed) {
        // The escape character, a 3 and the register value go to the reader in line with the data,
        // so the change appears at the place where it happened.
        StoreChar(e, e->EscapeChar);
        StoreChar(e, 3);
        StoreChar(e, uint8_t(reg));
    }
    if ((e->ControlHandShake & SERIAL_DSR_SENSITIVITY) && !(e->LineStatus & 0x20))
        e->RXHolding |= SERIAL_RX_DSR;
    else
        e->RXHolding &= ~SERIAL_RX_DSR;
    if (e->IsrWaitMask) {
        uint32_t ev = (changed & 0x10 ? SERIAL_EV_CTS : 0) | (changed & 0x20 ? SERIAL_EV_DSR : 0) |
                      (changed & 0x40 ? SERIAL_EV_RING : 0) | (changed & 0x80 ? SERIAL_EV_RLSD : 0);
        e->HistoryMask |= ev & e->IsrWaitMask;
        satisfyWait(e);
    }
    if (e->ControlHandShake & SERIAL_OUT_HANDSHAKEMASK) {
        // Holds transmission while a line used for handshake is off, and lifts the hold when the
        // line is on or its handshake is not selected.
        auto hold = [&](uint32_t handshake, uint32_t line, uint32_t bit) {
            if ((e->ControlHandShake & handshake) && !(e->LineStatus & line))
                e->TXHolding |= bit;
            else
                e->TXHolding &= ~bit;
        };
        hold(SERIAL_CTS_HANDSHAKE, 0x10, SERIAL_TX_CTS);
        hold(SERIAL_DSR_HANDSHAKE, 0x20, SERIAL_TX_DSR);
        hold(SERIAL_DCD_HANDSHAKE, 0x80, SERIAL_TX_DCD);
        // Transmission has just come to a stop, so in toggle mode RTS may be due to go down.
        if (!oldHolding && e->TXHolding && toggleMode(e)) queueLowerRts(e);
        // Goes on only if this call lifted the last hold. A caller that is transmitting already
        // decides for itself.
        if (transmitting || !oldHolding || e->TXHolding) return reg;
    } else {
        if (!(e->TXHolding & 0x07)) return reg;
        // No line handshake is selected any more, so holds left from an earlier setting are
        // removed. Nothing else would lift them.
        e->TXHolding &= ~0x07u;
        if (transmitting || !oldHolding || e->TXHolding) return reg;
    }
    if (somethingToSend(e) && e->HoldingEmpty) TransmitStep(e);
    return reg;
}

// Moves from the present flow settings to new ones. Each section compares old with new and acts
// only on a difference, or in any case while the device is being opened. The new values are
// therefore stored at the end, after the last comparison. ControlLock is held on entry and
// released during lead changes.
void ApplyHandFlow(SerialExtension* e, const SerialHandflow* hf) {
    bool opened = e->DeviceIsOpened;
    // The limits must not exceed BufferSize, or the subtraction wraps. With 4096 and an XoffLimit
    // of 1024, the ring counts as full from 3072 characters.
    bool full = e->CharsInInterruptBuffer >= uint32_t(e->BufferSize - uint32_t(hf->XoffLimit));
    if (!opened || ((e->ControlHandShake ^ hf->ControlHandShake) & SERIAL_DTR_MASK)) {
        PT(11, "[%s]: Processing DTR flow", e->LogName);
        switch (hf->ControlHandShake & SERIAL_DTR_MASK) {
        case 0:
            if (e->RXHolding & SERIAL_RX_DTR) {
                PT(11, "[%s]: removing dtr block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_DTR;
            }
            SetModemLead(e, kLeadDtrOff);
            break;
        case SERIAL_DTR_HANDSHAKE:
            if (full) {
                PT(11, "[%s]: Setting DTR block on reception", e->LogName);
                e->RXHolding |= SERIAL_RX_DTR;
                SetModemLead(e, kLeadDtrOff);
            } else if (!(e->RXHolding & SERIAL_RX_DTR)) {
                SetModemLead(e, kLeadDtrOn);
            } else if (e->CharsInInterruptBuffer > uint32_t(hf->XonLimit)) {
                PT(11, "[%s]: Removing DTR block on reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_DTR;
                SetModemLead(e, kLeadDtrOn);
            }
            break;
        default:
            if (e->RXHolding & SERIAL_RX_DTR) {
                PT(11, "[%s]: Removing dtr block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_DTR;
            }
            SetModemLead(e, kLeadDtrOn);
        }
    }
    if (!opened || ((e->FlowReplace ^ hf->FlowReplace) & SERIAL_RTS_MASK)) {
        PT(11, "[%s]: Processing RTS flow", e->LogName);
        switch (hf->FlowReplace & SERIAL_RTS_MASK) {
        case SERIAL_RTS_HANDSHAKE:
            if (full) {
                PT(11, "[%s]: Setting rts block of reception", e->LogName);
                e->RXHolding |= SERIAL_RX_RTS;
                SetModemLead(e, kLeadRtsOff);
            } else if (!(e->RXHolding & SERIAL_RX_RTS)) {
                SetModemLead(e, kLeadRtsOn);
            } else if (e->CharsInInterruptBuffer > uint32_t(hf->XonLimit)) {
                PT(11, "[%s]: Removing rts block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_RTS;
                SetModemLead(e, kLeadRtsOn);
            }
            break;
        case SERIAL_RTS_CONTROL:
            if (e->RXHolding & SERIAL_RX_RTS) {
                PT(11, "[%s]: Clearing rts block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_RTS;
            }
            SetModemLead(e, kLeadRtsOn);
            break;
        case SERIAL_TRANSMIT_TOGGLE:
            if (e->RXHolding & SERIAL_RX_RTS) {
                PT(11, "[%s]: TOGGLE Clearing rts block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_RTS;
            }
            // Stored ahead of the other settings, because PerhapsLowerRTS() below does nothing
            // unless toggle mode is already in force.
            e->FlowReplace = (e->FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_TRANSMIT_TOGGLE;
            // RTS stays up while a break, a write or an immediate character is in progress, or a
            // queued write is free to start.
            if ((e->TXHolding & SERIAL_TX_BREAK) || e->CurrentWriteIrp || e->TransmitImmediate ||
                (!listEmpty(&e->WriteQ) && !e->TXHolding)) {
                SetModemLead(e, kLeadRtsOn);
            } else {
                // Balances the count that PerhapsLowerRTS() takes off.
                ++e->CountOfTryingToLowerRTS;
                PerhapsLowerRTS(e);
            }
            break;
        default:
            if (e->RXHolding & SERIAL_RX_RTS) {
                PT(11, "[%s]: Clearing rts block of reception", e->LogName);
                e->RXHolding &= ~SERIAL_RX_RTS;
            }
            SetModemLead(e, kLeadRtsOff);
        }
    }
    if (!opened || ((e->FlowReplace ^ hf->FlowReplace) & SERIAL_AUTO_RECEIVE)) {
        if (!(hf->FlowReplace & SERIAL_AUTO_RECEIVE)) {
            // The sender was stopped with an XOFF and nobody will watch the ring for it any more,
            // so an XON is queued to let it go on.
            if (e->RXHolding & SERIAL_RX_XOFF) {
                QueueFlowChar(e, true);
                e->RXHolding &= ~SERIAL_RX_XOFF;
            }
        } else if (full) {
            e->RXHolding |= SERIAL_RX_XOFF;
            QueueFlowChar(e, false);
        }
    }
    if ((!opened || ((e->FlowReplace ^ hf->FlowReplace) & SERIAL_AUTO_TRANSMIT)) &&
        !(hf->FlowReplace & SERIAL_AUTO_TRANSMIT)) {
        // ReceiveChars() no longer recognises an XON once this mode is off, so the hold would
        // otherwise stay.
        if (e->TXHolding & SERIAL_TX_XOFF) {
            QueueFlowChar(e, true);
            e->TXHolding &= ~SERIAL_TX_XOFF;
        }
    }
    e->ControlHandShake = hf->ControlHandShake;
    e->FlowReplace = hf->FlowReplace;
    e->XonLimit = hf->XonLimit;
    e->XoffLimit = hf->XoffLimit;
    // Only after the settings are stored, since the transmit step works by them.
    if (opened) sendFlowCharNow(e);
}

void UpdateHandFlow(SerialExtension* e, const SerialHandflow* hf) {
    ApplyHandFlow(e, hf);
    // Brings the holds in line with the new handshake lines, and starts waiting output if the last
    // hold goes.
    SerialHandleModemUpdate(e, false);
}

void BreakOn(SerialExtension* e) {
    // In toggle mode RTS has to be up before the break goes out, as for any other transmission.
    if (toggleMode(e)) SetModemLead(e, kLeadRtsOn);
    StartBreak(e);
    e->TXHolding |= SERIAL_TX_BREAK;
}

void BreakOff(SerialExtension* e) {
    if (!(e->TXHolding & SERIAL_TX_BREAK)) return;
    StopBreak(e);
    e->TXHolding &= ~SERIAL_TX_BREAK;
    // Waiting output goes on if the break was the only hold. Otherwise RTS may have been up just
    // for the break, and an attempt is made to lower it.
    if (!e->TXHolding && somethingToSend(e) && e->HoldingEmpty) {
        TransmitStep(e);
    } else {
        ++e->CountOfTryingToLowerRTS;
        PerhapsLowerRTS(e);
    }
}

void ForceXoffHold(SerialExtension* e) {
    e->TXHolding |= SERIAL_TX_XOFF;
    if (toggleMode(e)) queueLowerRts(e);
}

void ClearXoffHold(SerialExtension* e) {
    // Other holds stay in force: with CTS still off, only the XOFF hold goes and nothing is sent.
    if (!e->TXHolding) return;
    e->TXHolding &= ~SERIAL_TX_XOFF;
    if (!e->TXHolding && somethingToSend(e) && e->HoldingEmpty) TransmitStep(e);
}

// The two requests exclude each other, and the newer one wins. If an XOFF has not gone out yet
// when an XON is queued, only the XON is sent.
void QueueFlowChar(SerialExtension* e, bool xon) {
    e->SendXonChar = xon;
    e->SendXoffChar = !xon;
}

// Lowers RTS only if toggle mode is on and nothing is being sent or ready to be sent. The attempt
// is counted off in either case, and the count does not go below zero.
void PerhapsLowerRTS(SerialExtension* e) {
    if (toggleMode(e) && !((e->TXHolding & SERIAL_TX_BREAK) || e->CurrentWriteIrp || e->TransmitImmediate ||
                           (!listEmpty(&e->WriteQ) && !e->TXHolding)))
        SetModemLead(e, kLeadRtsOff);
    if (e->CountOfTryingToLowerRTS) --e->CountOfTryingToLowerRTS;
}

// Time for one character in units of 100 ns, with four bit times added to the data bits and the
// bit time rounded up. At 9600 baud a bit takes 1042 units, so with 8 data bits the result is 12 *
// 1042 = 12504, about 1.25 ms. A baud rate of zero counts as 9600 and avoids a division by zero.
uint32_t CharTime(const SerialExtension* e) {
    uint32_t baud = e->CurrentBaud ? e->CurrentBaud : 9600;
    return (uint32_t(e->WordLength) + 4) * ((baud + 9999999u) / baud);
}

// Lets the sender go on after characters have left the ring. Nothing happens until the count is
// down to XonLimit, which keeps the lines from switching back and forth at the upper limit. Needs
// ControlLock, which is released on the way.
void HandleReducedIntBuffer(SerialExtension* e) {
    if (!e->RXHolding || e->CharsInInterruptBuffer > uint32_t(e->XonLimit)) return;
    if (e->RXHolding & SERIAL_RX_DTR) {
        e->RXHolding &= ~SERIAL_RX_DTR;
        SetModemLead(e, kLeadDtrOn);
    }
    if (e->RXHolding & SERIAL_RX_RTS) {
        e->RXHolding &= ~SERIAL_RX_RTS;
        SetModemLead(e, kLeadRtsOn);
    }
    if (e->RXHolding & SERIAL_RX_XOFF) {
        // The XOFF hold is left in place here. TransmitStep() clears it when the XON has really
        // gone out.
        QueueFlowChar(e, true);
        sendFlowCharNow(e);
    }
    if (e->RXHolding & SERIAL_RX_FULL) {
        e->RXHolding &= ~SERIAL_RX_FULL;
        // VcommNotifyProc() takes ControlLock itself. The notification is made up here to fetch
        // the characters that were left with the port when the ring was full.
        pUnlockDpc(e, "HandleReducedIntBuffer");
        VcommNotifyProc(e->OpenedPort, e, kNotifyRx, 0);
        pLockDpc(e, "HandleReducedIntBuffer");
    }
}

void StartTimerLowerRTS(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL pi;
    pLock(e, &pi, "StartTimerLowerRTS");
    // A negative time is relative to now. KeSetTimer() returns true if the timer was already
    // running. The earlier attempt is then replaced by this one and will not fire, so its count is
    // taken back.
    if (KeSetTimer(&e->Timer[TMR_RtsLower], -int64_t(CharTime(e)), &e->Dpc[DPC_InvokePerhapsLowerRTS]) &&
        e->CountOfTryingToLowerRTS)
        --e->CountOfTryingToLowerRTS;
    pUnlock(e, pi, "StartTimerLowerRTS");
}

void InvokePerhapsLowerRTS(KDPC*, void* ctx, void*, void*) {
    auto* e = static_cast<SerialExtension*>(ctx);
    KIRQL pi;
    pLock(e, &pi, "InvokePerhapsLowerRTS");
    // Runs one character time after the request. New output may have begun by then, so the
    // conditions are tested afresh under the lock.
    PerhapsLowerRTS(e);
    pUnlock(e, pi, "InvokePerhapsLowerRTS");
}
