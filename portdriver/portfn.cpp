// Port functions and the data path of a port.
#include "portdriver/portfn.h"

#include "portdriver/at.h"
#include "portdriver/framing.h"
#include "portdriver/isdn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdio>
#include <cstring>

namespace {

// Takes effect when the port's splitSize is 0; it equals kPortFrameSize, so one default piece just
// fills the frame buffer.
constexpr uint32_t kDefaultSplit = 2048;
// How long bytes from single-byte writes may wait in the compile buffer before the timer sends
// them as one entry.
constexpr uint32_t kCompileMs = 10;
// Limits buffers the port allocates itself in SetQ; a buffer handed in by the client is not
// measured against it.
constexpr uint32_t kMaxQueue = 65536;

// Holds the port lock for a scope. The lock is not held without a break, though: notify and
// portXmit release it around calls to outside routines, so port fields read before such a call may
// have changed after it.
struct Locked {
    explicit Locked(PortContext* p) : p_(p) { sysQLockAcquire(&p_->lock); }
    ~Locked() { sysQLockRelease(&p_->lock); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    PortContext* p_;
};

// Gives the largest number of data bytes in one queue entry. A splitSize of 0 gives 2048, 128
// stays 128, and 4000 is cut to 2048.
uint32_t splitOf(const PortContext* p) {
    uint32_t s = p->splitSize ? p->splitSize : kDefaultSplit;
    // A frame never grows beyond the frame buffer, whatever split size was set.
    return s > kPortFrameSize ? kPortFrameSize : s;
}

// The table is indexed by byteSize: 5 gives 0x1F and 7 gives 0x7F. Sizes below 4 fall back to
// seven bits, and 8 or more lets the whole byte through.
uint8_t dataMask(const PortContext* p) {
    static constexpr uint8_t kMasks[8] = {0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0x1F, 0x3F, 0x7F};
    return p->dcb.byteSize < 8 ? kMasks[p->dcb.byteSize] : 0xFF;
}

// Upper case means the line is on. The caller's buffer is returned so that the call can stand
// directly in a trace argument; the longest text needs 17 bytes with its terminator.
const char* msrText(uint8_t msr, char* buf, size_t size) {
    std::snprintf(buf, size, "%s %s %s %s", msr & MSR_DSR ? "DSR" : "dsr", msr & MSR_CTS ? "CTS" : "cts",
                  msr & MSR_DCD ? "DCD" : "dcd", msr & MSR_RI ? "RING" : "ring");
    return buf;
}

// Gives null while no ISDN operation table is registered; portXmit then leaves its entries in the
// queue.
IsdnXmitFn isdnXmit() {
    const IsdnOps* ops = Vcomm.isdnOps;
    return ops ? reinterpret_cast<IsdnXmitFn>(ops->slot[kIsdnXmit]) : nullptr;
}

// Calls a notification routine with the port lock released.
void notify(PortContext* p, PortNotifyFn fn, void* ref, uint32_t kind, uint32_t events) {
    // The caller must hold the lock. It is given up so that the client's routine can call port
    // functions that take it themselves, and taken again before returning, so callers must expect
    // changed queues and state.
    sysQLockRelease(&p->lock);
    fn(p, ref, kind, events);
    sysQLockAcquire(&p->lock);
}

bool rxTimerRuns(PortContext* p) {
    return sysTimerRunning(&p->rxNotifyTimer) != 0;
}

// Empties the stages in which outgoing data can wait: compiled bytes, queue entries and the held
// frame, with their timers and the pacing deadline. txBusy, txRequest and adapterCts stay, as they
// describe a running send and the adapter, not the data.
void purgeTx(PortContext* p) {
    p->txStopped = 0;
    p->deferDeadline = 0;
    sysTimerStop(&p->txDeferTimer);
    p->compileCount = 0;
    sysTimerStop(&p->txCompileTimer);
    msgqReset(&p->txQueue);
    p->tx.count = 0;
    p->heldLength = 0;
}

// The bytes stay in the buffer but can no longer be reached. The timer is stopped too, since there
// is no remainder left to notify about.
void purgeRx(PortContext* p) {
    sysTimerStop(&p->rxNotifyTimer);
    p->rx.count = 0;
    p->rx.readIndex = 0;
    p->rx.writeIndex = 0;
}

// Tests the marker, not the clock: a deadline that has passed still holds data back until the
// defer timer, PortGo or a purge sets it to 0.
bool deferPending(const PortContext* p) {
    return p->deferDeadline != 0;
}

void queueStatus(PortContext* p, PortQueueStatus* out, const char* name) {
    uint32_t r = p->rx.count;
    uint32_t w = portTxBacklog(p);
    // While the notify timer runs, data at or above the threshold are reported as 0 bytes, so that
    // the client waits for the notification. With threshold 100, a ring of 150 bytes shows R=0; a
    // ring of 40 stops the timer and shows 40. With threshold -1 the true count is reported.
    if (rxTimerRuns(p)) {
        if (p->readThreshold >= 0 && p->rx.count >= uint32_t(p->readThreshold))
            r = 0;
        else
            sysTimerStop(&p->rxNotifyTimer);
    }
    if (r || p->rx.count || w || p->tx.count || p->txQueue.count || p->txStopped)
        PT(3, "[%s] %s: R=%d(%d) W=%d(%d/%d) F=%d", p->name, name, int(r), int(p->rx.count), int(w),
           int(p->tx.count), int(p->txQueue.count), int(p->txStopped));
    if (out) *out = PortQueueStatus{p->txStopped ? 8u : 0u, r, w};
}

// Room of the transmit queue counted in data bytes of entries of `s` bytes.
uint32_t txRoom(PortContext* p, uint32_t s) {
    // Each entry spends two bytes on its type, so they are not counted as room. With s = 2048, two
    // whole entries and a rest of 10 give 4096 + 8 = 4104 bytes; a rest of 2 or less holds no
    // data.
    uint32_t entries = 0;
    uint32_t rest = msgqRoom(&p->txQueue, s + 2, &entries);
    return entries * s + (rest > 2 ? rest - 2 : 0);
}

// In the data state the adapter decides on CTS; otherwise CTS mirrors the client's RTS, as there
// is no transmitter to ask.
bool ctsFollowsLine(const PortContext* p) {
    return p->ModemState == MS_DATA ? p->adapterCts != 0 : p->rts != 0;
}

void setCts(PortContext* p, bool on) {
    portMsrUpdate(p, MSR_CTS, on ? MSR_CTS : 0);
}

} // namespace

const char* dataKindName(uint32_t kind) {
    switch (kind) {
    case kDataN: return "DATA";
    case kDataE: return "EDATA";
    case kDataU: return "UDATA";
    case kDataB: return "BDATA";
    default: return "Unknown";
    }
}

// Both profile values must match. On such a port RTS switches the transmitter through a request in
// portXmit, and CTS follows the line instead of the receive handshake.
bool portV23s(const PortContext* p) {
    return p->profile.callProtocol == 5 && p->profile.modNumber == 19;
}

// ---- notifications --------------------------------------------------------------------------

void EvNfy(PortContext* p) {
    *p->eventWord &= p->eventMask;
    // The mask was just applied to the word itself, so events the client did not ask for are
    // dropped here, not kept for a later mask. State bits alone do not cause a call.
    if (!(*p->eventWord & ~EV_STATE) || !p->eventNotify) return;
    // The routine runs without the lock and may lead back here. A nested call only counts up and
    // down, which keeps routines from calling each other without end; its events stay in the event
    // word. The counter is shared with RxNfy and TxNfy, so their calls are suppressed as well.
    if (++p->notifyNesting == 1) {
        char msr[32];
        PT(3, "[%s] EvNfy: notify Events 0x%08x, Msr %s", p->name, *p->eventWord, msrText(*p->modemStatus, msr, sizeof msr));
        // The event word is read as an argument before notify releases the lock, so the routine
        // gets the value that was traced.
        notify(p, p->eventNotify, p->eventReference, kNotifyEvent, *p->eventWord);
    }
    --p->notifyNesting;
}

// Calls the read routine when the threshold is reached, or with timerLogic set when any byte is
// waiting. While the notify timer runs nothing is called; portRxNotifyExpiry tries again. A
// threshold of 0 counts as reached even with an empty ring, and -1 never is.
void RxNfy(PortContext* p) {
    if (!p->readNotify || rxTimerRuns(p)) return;
    bool reached = p->readThreshold >= 0 && p->rx.count >= uint32_t(p->readThreshold);
    if (!reached && !(p->timerLogic && p->rx.count)) return;
    if (++p->notifyNesting == 1) {
        PT(24, "[%s] RxNfy: T=%ld Q=%ld", p->name, long(p->readThreshold), long(p->rx.count));
        notify(p, p->readNotify, p->readReference, kNotifyRx, 0);
    }
    --p->notifyNesting;
}

void TxNfy(PortContext* p) {
    // Fires on the way down only: PortWrite or SetWCb must first have seen the count at the
    // threshold. With a threshold of 1000, a rise to 1200 and a fall to 900 give one call, and
    // further falls give none.
    if (p->writeNotify && p->writeOvershot && p->tx.count < p->writeThreshold) {
        if (++p->notifyNesting == 1) {
            PT(24, "[%s] TxNfy: T=%ld Q=%ld", p->name, long(p->writeThreshold), long(p->tx.count));
            // Cleared before the routine runs, because the routine may write and set it again;
            // clearing it afterwards would lose that crossing. When the call is suppressed by
            // nesting the flag stays set for the next TxNfy.
            p->writeOvershot = 0;
            notify(p, p->writeNotify, p->writeReference, kNotifyTx, 0);
        }
        --p->notifyNesting;
    }
    // With no entry left the byte count is forced to 0 and the empty event is raised. This happens
    // on each call that finds the queue empty, not just on the change to empty.
    if (p->txQueue.count == 0 && !msgqPeek(&p->txQueue, nullptr)) {
        p->tx.count = 0;
        *p->eventWord |= EV_TXEMPTY;
        EvNfy(p);
    }
}

// ---- receive ring --------------------------------------------------------------------------

void RxEnq(PortContext* p, const uint8_t* data, uint32_t length) {
    // The caller must hold the port lock. Both notifications at the end may release it for a
    // while, so callers must not rely on ring values read before this call.
    if (!data || !length || !p->rx.buffer) return;
    PT(24, "[%s] RxEnq: %d(%d)", p->name, int(length), int(p->rx.count));
    *p->rxTime = int32_t(sysTickMs());
    // In PM_RNA mode neither the character event nor the event-character search takes place; the
    // client learns of data through RxNfy.
    if (p->portMode != PM_RNA) {
        *p->eventWord |= EV_RXCHAR;
        if (p->eventMask & EV_RXFLAG) {
            for (uint32_t i = 0; i < length; ++i) {
                uint8_t c = data[i];
                // A zero byte is skipped, so an event character left at 0 matches nothing. The
                // comparison uses the byte as received, before the data mask is applied.
                if (c && (c == p->dcb.evtChar1 || c == p->dcb.evtChar2)) {
                    *p->eventWord |= EV_RXFLAG;
                    break;
                }
            }
        }
    }
    // A block is stored whole or dropped whole. With size 4096 and 4000 bytes waiting, a block of
    // 100 is dropped although 96 would fit. The sum is formed in 64 bits so that a large length
    // cannot wrap past the test.
    if (uint64_t(p->rx.count) + length > p->rx.size) {
        p->commErrors |= CE_RXOVER;
        PT(1, "[%s] RxEnq: %d overrun", p->name, int(length));
    } else {
        // Bits above the data size, such as a parity bit, are stripped on the way in: with
        // byteSize 7 a received 0xC1 is stored as 0x41.
        uint8_t mask = dataMask(p);
        for (uint32_t i = 0; i < length; ++i) {
            p->rx.buffer[p->rx.writeIndex] = uint8_t(data[i] & mask);
            if (++p->rx.writeIndex == p->rx.size) p->rx.writeIndex = 0;
        }
        p->rx.count += length;
    }
    EvNfy(p);
    RxNfy(p);
}

// Starts the ring empty on the given memory. The old buffer is not freed; SetQ looks after the
// blocks the port owns.
void portSetRxRing(PortContext* p, uint8_t* buffer, uint32_t size) {
    p->rx = PortRing{buffer, size, 0, 0, 0};
}

int Read(PortContext* p, uint8_t* buffer, uint32_t length, uint32_t* read) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    uint32_t n = 0;
    if (length && buffer && p->rx.count) {
        p->lastActivityTick = Vcomm.watchdogTicks;
        n = length < p->rx.count ? length : p->rx.count;
        // After a partial read the timer delays the next notification, so the client is not called
        // at once for a remainder it is probably still fetching. In the data state this applies
        // only to reads shorter than readThreshold16. A readDelay of 0 means 2.
        if (length < p->rx.count && (p->ModemState != MS_DATA || length < p->readThreshold16) &&
            !rxTimerRuns(p))
            sysTimerStart(&p->rxNotifyTimer, p->readDelay ? p->readDelay : 2);
        for (uint32_t i = 0; i < n; ++i) {
            buffer[i] = p->rx.buffer[p->rx.readIndex];
            if (++p->rx.readIndex == p->rx.size) p->rx.readIndex = 0;
        }
        p->rx.count -= n;
        PT(25, "[%s] Read: %d(%d) ", p->name, int(n), int(p->rx.count));
    }
    if (read) *read = n;
    // A zero time stamp tells that no data are waiting; it is reset here only when a read routine
    // is installed.
    if (p->rx.count == 0 && p->readNotify) *p->rxTime = 0;
    return 1;
}

// ---- transmit ------------------------------------------------------------------------------

void portCharFormat(PortContext* p, uint8_t* data, uint32_t length) {
    // With eight data bits there is no room for parity and the data stay as they are. The bytes
    // are changed in place, so PortWrite calls this on its own copies and not on the client's
    // buffer.
    if (p->dcb.byteSize >= 8) return;
    uint8_t mask = dataMask(p);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t v = uint8_t(data[i] & mask);
        bool odd = __builtin_popcount(v) & 1;
        // Parity goes into bit 7, whatever the data size. 0x43 has three bits set: parity 2 (even)
        // makes it 0xC3, parity 1 (odd) leaves it. 0x41 has two: parity 1 makes it 0xC1.
        if ((p->dcb.parity == 2 && odd) || (p->dcb.parity == 1 && !odd)) v |= 0x80;
        data[i] = v;
    }
}

// Purges the transmit side and also tells the fax code that nothing is left, which purgeTx alone
// does not do. portXmit uses it after a hard error.
void TxPurge(PortContext* p) {
    PT(25, "[%s] TxPurge: %ld-%ld", p->name, long(p->tx.count), long(p->txQueue.count));
    purgeTx(p);
    faxTxEmpty(p);
}

// Unlike purgeTx this leaves queue entries, their byte count and a held frame alone, and it also
// stops the receive notify timer. SetQ calls it before it sets up the queue anew.
void portTxReset(PortContext* p) {
    sysTimerStop(&p->rxNotifyTimer);
    p->txStopped = 0;
    p->deferDeadline = 0;
    sysTimerStop(&p->txDeferTimer);
    p->compileCount = 0;
    sysTimerStop(&p->txCompileTimer);
}

namespace {
// Queues the held frame whole when it fits; true when none is held any more.
bool queueHeld(PortContext* p);
} // namespace

// Queues data in pieces and sends from the head of the queue for as long as it can; the caller
// holds the port lock. With null data it only sends what waits. The result counts bytes queued,
// not bytes sent, so a full queue gives less than length.
uint32_t portXmit(PortContext* p, const uint8_t* data, uint32_t length, uint16_t type) {
    PT(25, "[%s] portXmit {", p->name);
    // The lock is released during the adapter call, so a second caller can arrive here. It queues
    // nothing and gets 0, which keeps one sender at the head of the queue and the entries in
    // order.
    if (p->txBusy) {
        PT(25, "[%s] portXmit } locked", p->name);
        return 0;
    }
    p->txBusy = 1;
    uint32_t s = splitOf(p);
    uint32_t remaining = data ? length : 0;
    PT(25, "[%s] portXmit: Data Len %d, Split %d", p->name, int(remaining), int(s));
    uint32_t queued = 0;
    bool sentAny = false;
    IsdnXmitFn xmit = isdnXmit();
    for (;;) {
        bool qFull = false;
        bool busy = false;
        bool tookPiece = false;
        if (remaining) {
            uint32_t n = remaining < s ? remaining : s;
            // The two extra bytes hold the data type in front of the data, so that one queue can
            // carry data and control requests in their order.
            uint8_t* e = msgqReserve(&p->txQueue, n + 2);
            if (e) {
                // The reservation is already part of the queue count, so the earlier value is
                // worked back for the trace.
                uint32_t before = p->txQueue.count - (n + 2);
                std::memcpy(e, &type, 2);
                std::memcpy(e + 2, data + queued, n);
                msgqCommit(e);
                p->tx.count += n;
                PT(25, "[%s] TxEnq: %ld+2(%ld->%ld), QOutCnt %ld", p->name, long(n), long(before),
                   long(p->txQueue.count), long(p->tx.count));
                queued += n;
                remaining -= n;
                tookPiece = true;
            } else {
                PT(25, "[%s] TxEnq: !Q full! size %ld queue %ld in %ld", p->name, long(n), long(p->txQueue.size),
                   long(p->txQueue.count));
                qFull = true;
            }
        }
        // When RTS and the adapter's CTS differ, the transmitter is asked to switch. The request
        // goes straight to the adapter, ahead of queued entries, and txRequest keeps it from being
        // repeated until PortCts brings the answer.
        if (portV23s(p) && p->ModemState == MS_DATA && (p->adapterCts != 0) != (p->rts != 0) && !p->txRequest &&
            xmit && p->channel) {
            uint8_t req[2] = {0x04, uint8_t(p->rts ? 1 : 0)};
            ChannelRecord* ch = p->channel;
            sysQLockRelease(&p->lock);
            int r = xmit(p, ch, req, 2, kDataU);
            sysQLockAcquire(&p->lock);
            if (r > 0) {
                p->txRequest = 1;
                PT(24, "[%s] portXmit: request Transmitter %s sent", p->name, p->rts ? "On" : "Off");
            } else {
                PT(25, "[%s] portXmit: send request Transmitter %s failed (%d)", p->name, p->rts ? "On" : "Off", r);
                busy = true;
            }
        }
        uint32_t elen = 0;
        uint8_t* entry = msgqPeek(&p->txQueue, &elen);
        if (entry && !busy && elen >= 2) {
            uint16_t etype = 0;
            std::memcpy(&etype, entry, 2);
            // Flow control, pacing and a missing CTS hold back plain data only; other types go out
            // regardless. The test looks at the head entry alone, so a control entry behind held
            // data waits with it.
            bool hold = etype == kDataN && (p->txStopped || deferPending(p) || !p->adapterCts);
            if (!hold && xmit && p->channel) {
                uint32_t dlen = elen - 2;
                PT(25, "[%s] portXmit: send %s, len %d", p->name, etype == kDataU ? "UData" : "Data", int(dlen));
                ChannelRecord* ch = p->channel;
                // The entry stays in the queue during the call and is freed only after success, so
                // a busy answer leaves it at the head for the next attempt.
                sysQLockRelease(&p->lock);
                int r = xmit(p, ch, entry + 2, uint16_t(dlen), etype);
                sysQLockAcquire(&p->lock);
                // A negative result means busy, zero a hard error and a positive one that the data
                // were taken.
                if (r < 0) {
                    PT(25, "[%s] portXmit: busy. Try later again.", p->name);
                    busy = true;
                } else if (r == 0) {
                    PT(25, "[%s] portXmit: hard error, clear our send queue", p->name);
                    TxPurge(p);
                    p->txBusy = 0;
                    // The count is returned although the purge has just thrown the data away: the
                    // caller must treat them as accepted and not write them again.
                    return queued;
                } else {
                    PT(25, "[%s] portXmit: data sent", p->name);
                    uint32_t before = p->txQueue.count;
                    msgqFree(&p->txQueue);
                    sentAny = true;
                    // The byte count falls by the data without the type bytes. Once the last entry
                    // is gone it is set to 0 outright, so a difference cannot build up.
                    if (msgqPeek(&p->txQueue, nullptr) && p->tx.count > dlen) {
                        p->tx.count -= dlen;
                    } else {
                        p->tx.count = 0;
                        if (p->portMode == PM_FAX) faxTxEmpty(p);
                    }
                    PT(25, "[%s] TxDeq: %ld+2(%ld->%ld), QOutCnt %ld", p->name, long(dlen), long(before),
                       long(p->txQueue.count), long(p->tx.count));
                    if (p->txPacing && etype == kDataN) {
                        // Spaces data entries to the rate in txPacing: 800 bytes at 64000 give 800
                        // * 8000 / 64000 = 100 ms. The product is formed in 64 bits. Only the
                        // deadline is stored here; PortGo starts the timer for it.
                        uint32_t defer = uint32_t(uint64_t(dlen) * 8000 / p->txPacing);
                        uint32_t deadline = uint32_t(sysTickMs()) + defer;
                        // A deadline of 0 means that none is set, so a sum that happens to be 0 is
                        // moved to 1.
                        p->deferDeadline = deadline ? deadline : 1;
                        PT(25, "[%s] portXmit: Defer=%d", p->name, int(defer));
                    }
                }
            } else if (!hold) {
                busy = true; // no channel to send on yet
            }
        }
        PT(25, "[%s] portXmit: Data Len %d, QFull %d, QCnt %d, Busy %d, Defer %d CTS %d, ReqTransmit %d", p->name,
           int(remaining), int(qFull), int(p->txQueue.count), int(busy), int(deferPending(p)), int(p->adapterCts),
           int(p->txRequest));
        // Queueing and sending alternate, one piece and one entry per round, so a write larger
        // than the queue can pass through while the adapter keeps taking data.
        if (remaining && tookPiece) continue;
        // Another round is worth it only if the head may still move; a successful send also makes
        // room for a piece that did not fit. Otherwise the loop would spin without progress.
        if (msgqPeek(&p->txQueue, nullptr) && !busy && !deferPending(p) && p->adapterCts && !p->txStopped) continue;
        break;
    }
    p->txBusy = 0;
    PT(25, "[%s] portXmit } Written %d", p->name, int(queued));
    // Room was made: a frame held back by the write path goes next.
    if (sentAny && p->heldLength) queueHeld(p);
    return queued;
}

namespace {
bool queueHeld(PortContext* p) {
    if (!p->heldLength) return true;
    // The frame must fit with all its split pieces and their type bytes, since a part of a frame
    // in the queue would be useless to the far end.
    if (!msgqFitsSplit(&p->txQueue, p->heldLength, splitOf(p), 2)) return false;
    uint32_t n = p->heldLength;
    // Cleared before the call because portXmit itself calls queueHeld after a successful send;
    // with the length still set the same frame would be queued twice.
    p->heldLength = 0;
    // Only a nested call queues nothing; the frame then stays held.
    if (!portXmit(p, p->frame, n, p->heldType)) p->heldLength = n;
    return !p->heldLength;
}
} // namespace

// Takes client data through the framing of the port mode into portXmit. A full queue still returns
// 1: the client sees it in a smaller *written and in CE_TXFULL, which stays in commErrors until
// ClrErr. A write of zero bytes is refused with 0.
int PortWrite(PortContext* p, const uint8_t* data, uint32_t length, uint32_t* written) {
    if (!p) return 0;
    p->lastError = 0;
    if (!data || !length || !written) {
        PT(1, "[%s] Write: args?", p->name);
        return 0;
    }
    Locked l(p);
    PT(18, "[%s] PortWrite: %d", p->name, int(length));
    isdnDump(13, 18, data, length);
    p->lastActivityTick = Vcomm.watchdogTicks;
    // Noted before the data are queued, because portXmit may send them at once and the count might
    // then never show the crossing to TxNfy.
    if (p->writeThreshold && length + p->tx.count >= p->writeThreshold) p->writeOvershot = 1;
    // Outside the data state the bytes belong to the AT interpreter. All of them count as written,
    // and nothing goes through the framing or portXmit here.
    if (p->ModemState != MS_DATA) {
        atWrite(p, data, length);
        TxNfy(p);
        *written = length;
        return 1;
    }
    uint32_t error = 0;
    uint32_t remaining = length;
    const uint8_t* cur = data;
    bool done = false;
    while (!error && remaining && !done) {
        PT(25, "[%s] Write: Loop %u", p->name, unsigned(remaining));
        if (p->heldLength) {
            // A frame held back goes first; the input waits until it is
            // queued. What waits in the queue is sent first to make room
            // (and may queue the held frame itself).
            if (!queueHeld(p)) {
                portXmit(p, nullptr, 0, kDataN);
                queueHeld(p);
            }
            if (p->heldLength) {
                PT(25, "[%s] Write: Xmit: Q full", p->name);
                error = CE_TXFULL;
            }
            // Goes back to the loop test with no input consumed: after an error it ends the loop,
            // otherwise the same input is now framed.
            continue;
        }
        const uint8_t* frame = nullptr;
        uint32_t frameLength = 0;
        uint32_t consumed = 0;
        uint32_t compiled = 0; // compiled bytes that lead the frame
        bool keep = false;     // the framer has taken its input into the frame
        uint16_t type = kDataN;
        switch (p->portMode) {
        case PM_FAX: {
            uint32_t n = remaining < 256 ? remaining : 256;
            uint16_t ftype = kDataN;
            uint32_t got = 0xFFFF;
            // Fax data are encoded only while at most 256 bytes are queued and the piece would
            // fit. The input is then untouched when the answer is "full", and the client can offer
            // it again. The start value 0xFFFF stands for both kinds of refusal.
            if (p->txQueue.count <= 256 && msgqFits(&p->txQueue, n + 2))
                got = faxWrite(p, cur, n, p->frame, kPortFrameSize, &ftype);
            if (got == 0xFFFF) {
                PT(25, "[%s] Write: Fax: Q full", p->name);
                error = CE_TXFULL;
                done = true;
            } else {
                // The input counts as taken even when the encoder returns no output yet.
                consumed = n;
                frame = p->frame;
                frameLength = got;
                type = ftype;
            }
            break;
        }
        case PM_XPARENT:
            // The client's own buffer is passed on without a copy. Because frame equals cur, it
            // may be queued in part, and the rest is left to the client.
            frame = cur;
            frameLength = remaining;
            consumed = remaining;
            break;
        case PM_RNA: {
            const uint8_t* c = cur;
            uint32_t left = remaining;
            rnaWrite(p, &c, &left, &frame, &frameLength);
            consumed = remaining - left;
            // Neither input taken nor a frame built means no progress is possible with these
            // bytes; without this the loop would not end.
            if (!consumed && !frameLength) done = true;
            // A decoded frame cannot be decoded again from the input: the
            // decoder and the option rewrite have taken it in.
            keep = frameLength && !(frame >= cur && frame < cur + remaining);
            break;
        }
        case PM_BTX:
            atEscScan(p, cur, remaining);
            // No frame is handed to the queueing step below, so the input counts as taken in full
            // whatever this call does with it.
            btxWrite(p, cur, remaining, p->frame);
            consumed = remaining;
            break;
        default: {
            atEscScan(p, cur, remaining);
            uint32_t s = splitOf(p);
            // Clients that write byte by byte would otherwise cause one queue entry per character.
            // Such bytes are collected and leave by the timer, by a longer write or when the limit
            // is reached.
            if (length == 1) {
                // The bytes are reported as written at once, so no more are collected than the
                // queue has room for at this moment.
                uint32_t limit = txRoom(p, s);
                if (limit > kPortCompileSize) limit = kPortCompileSize;
                if (limit > s) limit = s;
                // Stops one short of the limit: with a limit of 256, 255 bytes are collected and
                // the next one goes out with them as a frame of 256.
                if (p->compileCount + 1 < limit) {
                    p->compile[p->compileCount] = *cur;
                    portCharFormat(p, &p->compile[p->compileCount], 1);
                    ++p->compileCount;
                    if (!sysTimerRunning(&p->txCompileTimer)) sysTimerStart(&p->txCompileTimer, kCompileMs);
                    consumed = 1;
                    done = true;
                    break;
                }
            }
            if (p->compileCount) {
                // New data fill the frame behind the compiled bytes up to the split size: with s =
                // 2048 and 10 bytes compiled, a write of 3000 adds 2038 here and the next round
                // takes the remaining 962.
                uint32_t take = s > p->compileCount ? s - p->compileCount : 0;
                if (take > remaining) take = remaining;
                std::memcpy(p->frame, p->compile, p->compileCount);
                std::memcpy(p->frame + p->compileCount, cur, take);
                // Only the new bytes are formatted; the compiled ones got their parity when they
                // were collected.
                portCharFormat(p, p->frame + p->compileCount, take);
                frame = p->frame;
                frameLength = p->compileCount + take;
                consumed = take;
                compiled = p->compileCount;
                // Cleared in advance; if nothing of the frame can be queued, the count is put back
                // below and the bytes are still in the compile buffer.
                p->compileCount = 0;
            } else {
                uint32_t n = remaining > s ? s : remaining;
                // Copied because the character format changes the bytes, and the client's buffer
                // must stay as it is.
                std::memcpy(p->frame, cur, n);
                portCharFormat(p, p->frame, n);
                frame = p->frame;
                frameLength = n;
                consumed = n;
            }
            break;
        }
        }
        p->firstWrite = 0;
        if (frame && frameLength && !error) {
            // A frame built apart from the caller's data goes to the queue
            // whole or not at all: a part of it queued would go out again
            // when the caller writes the same data once more. What waits in
            // the queue is sent first, which may make room for it.
            auto fits = [&] { return msgqFitsSplit(&p->txQueue, frameLength, splitOf(p), 2) != 0; };
            bool whole = frame == cur || fits();
            if (!whole) {
                portXmit(p, nullptr, 0, type);
                whole = fits();
            }
            uint32_t q = whole ? portXmit(p, frame, frameLength, type) : 0;
            if (q < frameLength) {
                PT(25, "[%s] Write: Xmit: Q full", p->name);
                error = CE_TXFULL;
                if (keep) {
                    // The frame stays built and is held for the queue; its
                    // input counts as taken, none of it is decoded twice.
                    // (Some of it queued means the transmit side was
                    // emptied after a hard error: it went with the rest.)
                    if (!q) {
                        if (frame != p->frame) std::memmove(p->frame, frame, frameLength);
                        p->heldLength = frameLength;
                        p->heldType = type;
                    }
                } else {
                    // Data passed on as they stand may be split into several
                    // entries: what the queue took goes out and counts as
                    // written, or the caller would send it again.
                    consumed = frame == cur ? q : 0;
                }
                // The compiled bytes were counted as written by earlier
                // writes: they stay compiled for the next attempt.
                if (compiled && !q) p->compileCount = compiled;
            }
            // Stopped only once the compiled bytes have left; if they were put back, the timer
            // must still send them.
            if (compiled && p->compileCount == 0) sysTimerStop(&p->txCompileTimer);
        }
        cur += consumed;
        remaining -= consumed;
    }
    *written = length - remaining;
    p->commErrors |= error;
    TxNfy(p);
    return 1;
}

int XmitChar(PortContext* p, uint8_t c) {
    if (!p) return 0;
    PT(3, "[%s] XmitChar: 0x%02x", p->name, c);
    uint32_t written = 0;
    // The character takes the normal write path and queues behind earlier data. In the default
    // mode it may first wait in the compile buffer.
    return PortWrite(p, &c, 1, &written);
}

// ---- timers ---------------------------------------------------------------------------------

void portTxCompileExpiry(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    Locked l(p);
    PT(12, "[%s] Compile Timer fired: available data %d bytes", p->name, int(p->compileCount));
    // The bytes are given up only when all were queued. If the queue is full or another send is
    // running they stay compiled, and a later write takes them along or starts the timer again.
    if (p->compileCount && portXmit(p, p->compile, p->compileCount, kDataN) == p->compileCount) p->compileCount = 0;
}

void portTxDeferExpiry(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    Locked l(p);
    // Must come before portXmit, which would otherwise still see the deferral and hold plain data
    // back.
    p->deferDeadline = 0;
    PT(12, "[%s] Defer Timer fired: send data", p->name);
    if (msgqPeek(&p->txQueue, nullptr)) {
        portXmit(p, nullptr, 0, kDataN);
        TxNfy(p);
    }
}

void portRxNotifyExpiry(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    Locked l(p);
    PT(12, "[%s] Notify Timer fired", p->name);
    // Makes up for the notification RxNfy held back after a partial read; it does nothing if the
    // client has since emptied the ring and has a threshold above 0.
    RxNfy(p);
}

void portBreakExpiry(void* ctx) {
    auto* p = static_cast<PortContext*>(ctx);
    Locked l(p);
    portBreakClear(p);
}

// ---- configuration and queues -------------------------------------------------------------------

int PortSetDcb(PortContext* p, const Dcb* dcb, uint32_t mask) {
    // Takes over the fields selected by the mask and leaves the others as they were.
    if (!p || !dcb) return 0;
    Locked l(p);
    p->lastError = 0;
    PT(18, "[%s] SetDcb: f=%x", p->name, mask);
    isdnDump(13, 13, reinterpret_cast<const uint8_t*>(dcb), sizeof *dcb);
    Dcb& d = p->dcb;
    if (mask & 0x1) d.baudRate = dcb->baudRate;
    if (mask & 0x2) d.bitMask = dcb->bitMask;
    if (mask & 0x4) d.xonLimit = dcb->xonLimit;
    if (mask & 0x8) d.xoffLimit = dcb->xoffLimit;
    // Any one of these three bits takes over byte size, parity and stop bits together, so the
    // caller must supply all three.
    if (mask & 0x70) {
        d.byteSize = dcb->byteSize;
        d.parity = dcb->parity;
        d.stopBits = dcb->stopBits;
    }
    if (mask & 0x80) d.xonChar = dcb->xonChar;
    if (mask & 0x100) d.xoffChar = dcb->xoffChar;
    if (mask & 0x200) d.errorChar = dcb->errorChar;
    if (mask & 0x400) d.eofChar = dcb->eofChar;
    if (mask & 0x800) d.evtChar1 = dcb->evtChar1;
    if (mask & 0x1000) d.evtChar2 = dcb->evtChar2;
    // The four timeouts use consecutive mask bits, from 0x2000 for the first to 0x10000 for the
    // last.
    for (int i = 0; i < 4; ++i)
        if (mask & (0x2000u << i)) d.timeouts[i] = dcb->timeouts[i];
    // Looks at the new bit mask only when this call sets it; a DTR-disabled bit stored earlier
    // does not shut the port again on an unrelated change.
    if ((mask & 0x2) && (dcb->bitMask & kDcbDtrDisabled)) atShut(p);
    return 1;
}

int GetDCB(PortContext* p, Dcb* out) {
    if (!p || !out) return 0;
    p->lastError = 0;
    PT(3, "[%s] GetDCB:", p->name);
    *out = p->dcb;
    return 1;
}

// Sets the buffers of both directions. A size of 0 keeps that side's buffer, a null buffer with a
// size uses the port's own memory, and a given buffer stays the client's property and must outlive
// its use here. Waiting data of both directions are dropped in any case.
int SetQ(PortContext* p, uint8_t* rxBuffer, uint32_t rxSize, uint8_t* txBuffer, uint32_t txSize) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    portTxReset(p);
    if (!rxBuffer && rxSize > kMaxQueue) rxSize = kMaxQueue;
    uint32_t txNeed = txSize;
    // The extra 2048 bytes leave room for the queue's overhead, such as the type bytes. A request
    // for 6000 needs 8048; one for 64000 would need 66048 and is cut to 65536.
    if (!txBuffer && txSize) txNeed = txSize + 2048 > kMaxQueue ? kMaxQueue : txSize + 2048;
    PT(18, "[%s] SetQ: R=%d(%ld/%ld) W=%d(%ld/%ld)", p->name, rxBuffer ? 1 : 0, long(rxSize), long(p->rx.size),
       txBuffer ? 1 : 0, long(txSize), long(p->tx.size));
    // A buffer that must grow is allocated before the old one is given up,
    // and both before either is taken over: when memory is short the ring and
    // the transmit queue stay on the buffers they use, none of them freed.
    bool growRx = rxSize && !rxBuffer && p->rxInternalSize < rxSize;
    // The port's own buffers only grow. A smaller request reuses the present block.
    bool growTx = txSize && !txBuffer && p->txInternalSize < txNeed;
    void* rxBlock = nullptr;
    void* txBlock = nullptr;
    if (growRx && !sysAlloc(rxSize, &rxBlock)) {
        PT(1, "[%s] SetQ: %c %d nomem", p->name, 'R', int(rxSize));
        p->lastError = PORT_ERR_NOMEM;
        return 0;
    }
    if (growTx && !sysAlloc(txNeed, &txBlock)) {
        // The new receive block is not yet part of the port, so it has to be given back here or it
        // would be lost.
        sysFree(rxBlock);
        PT(1, "[%s] SetQ: %c %d nomem", p->name, 'W', int(txNeed));
        p->lastError = PORT_ERR_NOMEM;
        return 0;
    }
    if (growRx) {
        sysFree(p->rxInternalBlock);
        p->rxInternalBlock = rxBlock;
        p->rxInternal = static_cast<uint8_t*>(rxBlock);
        p->rxInternalSize = rxSize;
    }
    if (growTx) {
        sysFree(p->txInternalBlock);
        p->txInternalBlock = txBlock;
        p->txInternal = static_cast<uint8_t*>(txBlock);
        p->txInternalSize = txNeed;
    }
    uint8_t* rx = p->rx.buffer;
    uint32_t rxs = p->rx.size;
    if (rxSize) {
        rx = rxBuffer ? rxBuffer : p->rxInternal;
        // The whole internal block is used, so the ring can be larger than the client asked for
        // after an earlier, bigger request.
        rxs = rxBuffer ? rxSize : p->rxInternalSize;
    }
    uint8_t* tx = p->txQueue.base;
    uint32_t txs = p->txQueue.size;
    if (txSize) {
        tx = txBuffer ? txBuffer : p->txInternal;
        txs = txBuffer ? txSize : p->txInternalSize;
    }
    portSetRxRing(p, rx, rxs);
    msgqInit(&p->txQueue, tx, txs);
    // The client is shown the size it asked for, not the enlarged queue behind it.
    p->tx = PortTxArea{tx, txSize ? txSize : p->tx.size, 0};
    return 1;
}

int GetQ(PortContext* p, PortQueueStatus* out) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    queueStatus(p, out, "GetQ");
    return 1;
}

int ClrErr(PortContext* p, PortQueueStatus* out, uint32_t* errors) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    // Reading and clearing happen under one lock, so an error noted in between by another caller
    // holding the lock cannot be lost.
    if (errors) *errors = p->commErrors;
    p->commErrors = 0;
    queueStatus(p, out, "ClrErr");
    return 1;
}

int SetMsrShadow(PortContext* p, uint8_t* status) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    PT(3, "[%s] SetMsrShadow: %d", p->name, status ? 1 : 0);
    // The current status is copied before the pointer moves, in both directions, so no line state
    // is lost. From then on portMsrUpdate writes into the client's byte, which must stay valid
    // until a call with null returns to the internal one.
    if (status) {
        *status = *p->modemStatus;
        p->modemStatus = status;
    } else {
        p->modemStatusInternal = *p->modemStatus;
        p->modemStatus = &p->modemStatusInternal;
    }
    return 1;
}

int GetProperties(PortContext* p, PortProperties* out) {
    if (!p || !out) return 0;
    p->lastError = 0;
    PT(3, "[%s] GetProperties:", p->name);
    *out = PortProperties{64,         2,      1,          0,     0x10000, 0x10000,     0x10000000,
                          1,          0xFF,   0x7F,       0x1000FFFF, 0x000F, 0x1F07, p->tx.size,
                          p->rx.size, 0,      0,          0,     {}};
    return 1;
}

// A nonzero argument empties the receive side, zero the transmit side. Only the latter notifies,
// since it may have brought the count below the write threshold.
int Purge(PortContext* p, uint32_t which) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    PT(3, "[%s] Purge: %c", p->name, which ? 'R' : 'W');
    if (which) {
        purgeRx(p);
    } else {
        purgeTx(p);
        TxNfy(p);
    }
    return 1;
}

int Esc(PortContext* p, uint32_t code, void* in, uint32_t* out) {
    if (!p) return 0;
    Locked l(p);
    switch (code) {
    // Codes 1 and 2 set the stop flag directly. They do not go through portTxFlow, so no XON/XOFF
    // character is sent and CTS does not change; code 2 also does not start sending by itself.
    case 1: PT(18, "[%s] Esc: XOFF", p->name); p->txStopped = 1; break;
    case 2: PT(18, "[%s] Esc: XON", p->name); p->txStopped = 0; break;
    case 3: PT(18, "[%s] Esc: RTS+", p->name); portSetRts(p, 1); break;
    case 4: PT(18, "[%s] Esc: RTS-", p->name); portSetRts(p, 0); break;
    case 5: PT(18, "[%s] Esc: DTR+", p->name); portSetDtr(p, 1); break;
    case 6:
        PT(18, "[%s] Esc: DTR-", p->name);
        portSetDtr(p, 0);
        atShut(p);
        break;
    case 10:
    case 11:
        PT(18, "[%s] Esc: IRQ", p->name);
        if (out) *out = 0;
        break;
    // With a duration of 0 no timer is started, and the break lasts until code 13 clears it.
    case 12: portBreakSet(p, 0); break;
    case 13: portBreakClear(p); break;
    case 16: PT(18, "[%s] Esc: TIM-", p->name); p->timerLogic = 0; break;
    case 19:
        PT(18, "[%s] Esc: UPD%c", p->name, in ? '+' : '-');
        // Moves the receive time stamp to the client's variable, or back inside for null, and
        // fills it at once: the current tick if data wait, else 0. The client's variable must stay
        // valid, as RxEnq and Read write to it.
        p->rxTime = in ? static_cast<int32_t*>(in) : &p->rxTimeInternal;
        *p->rxTime = p->rx.count ? int32_t(sysTickMs()) : 0;
        break;
    case 20: PT(18, "[%s] Esc: ERR-", p->name); break;
    case 21:
        PT(18, "[%s] Esc: TIM+", p->name);
        // With this set any waiting byte is enough to notify, so data already in the ring are
        // announced right away.
        p->timerLogic = 1;
        RxNfy(p);
        break;
    default: PT(3, "[%s] Esc: %d ?", p->name, int(code)); break;
    }
    EvNfy(p);
    p->lastError = 0;
    return 1;
}

// ---- events and notification routines ---------------------------------------------------------

int SetEvt(PortContext* p, uint32_t mask, uint32_t* word) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    // Events not yet fetched are taken from the old word under the old mask, before the word may
    // move to the client's variable. State bits come from modemStateEvents, not from the word.
    uint32_t pending = p->eventMask & ((*p->eventWord & ~EV_STATE) | p->modemStateEvents);
    char msr[32];
    PT(18, "[%s] SetEvt: Mask 0x%08x, Events 0x%08x, Msr %s", p->name, mask, pending,
       msrText(*p->modemStatus, msr, sizeof msr));
    p->eventMask = mask;
    p->eventWord = word ? word : &p->eventWordInternal;
    uint8_t m = *p->modemStatus;
    // Changes recorded in the modem status are added as events, so a client that sets its mask
    // late still learns of them; EvNfy then reduces the sum to the new mask.
    uint32_t add = (m & MSR_DCTS ? EV_CTS : 0) | (m & MSR_DDSR ? EV_DSR : 0) | (m & MSR_DDCD ? EV_RLSD : 0) |
                   (m & MSR_TERI ? EV_RING : 0);
    *p->eventWord = pending | add;
    EvNfy(p);
    return 1;
}

int GetEvt(PortContext* p, uint32_t clear, uint32_t* out) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    uint32_t e = p->eventMask & ((*p->eventWord & ~EV_STATE) | p->modemStateEvents);
    PT(24, "[%s] GetEvt: M=%x E=%x", p->name, p->eventMask, e);
    // Only the requested events are returned, and only those are cleared. State bits are exempt
    // from clearing because they describe a lasting condition: they go when portMsrUpdate sees the
    // line change.
    if (out) *out = e & clear;
    *p->eventWord = e & ~(clear & ~EV_STATE);
    return 1;
}

int SetECb(PortContext* p, PortNotifyFn routine, void* reference) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    p->eventNotify = routine;
    if (routine) {
        p->eventReference = reference;
        PT(3, "[%s] SetECb: M=%x", p->name, p->eventMask);
        // Events that came before the routine was installed are reported immediately.
        EvNfy(p);
    } else {
        PT(3, "[%s] SetECb: off", p->name);
    }
    return 1;
}

int SetRCb(PortContext* p, int32_t threshold, PortNotifyFn routine, void* reference) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    // A threshold of 0 is allowed and notifies even on an empty ring; a negative one switches the
    // notification off just as a null routine does.
    if (!routine || threshold < 0) {
        PT(3, "[%s] SetRCb: off", p->name);
        p->readNotify = nullptr;
        p->readThreshold = -1;
    } else {
        p->readNotify = routine;
        p->readReference = reference;
        // A threshold above the ring size could never be reached: with a ring of 4096 a request
        // for 5000 becomes 4096.
        p->readThreshold = uint32_t(threshold) < p->rx.size ? threshold : int32_t(p->rx.size);
        PT(3, "[%s] SetRCb: T=%ld", p->name, long(p->readThreshold));
        RxNfy(p);
    }
    if (p->rx.count == 0) *p->rxTime = 0;
    return 1;
}

int SetWCb(PortContext* p, int32_t threshold, PortNotifyFn routine, void* reference) {
    if (!p) return 0;
    Locked l(p);
    p->lastError = 0;
    if (routine && threshold > 0) {
        p->writeNotify = routine;
        p->writeReference = reference;
        p->writeThreshold = uint32_t(threshold) < p->tx.size ? uint32_t(threshold) : p->tx.size;
        PT(3, "[%s] SetWCb: T=%ld", p->name, long(p->writeThreshold));
        // Taken from the present fill, so a queue that is already above the threshold produces a
        // notification when it drains, without another write.
        p->writeOvershot = p->tx.count >= p->writeThreshold;
    } else {
        PT(3, "[%s] SetWCb: off", p->name);
        p->writeNotify = nullptr;
        p->writeThreshold = 0;
        p->writeOvershot = 0;
    }
    return 1;
}

int GetModemStatus(PortContext* p, uint32_t* out) {
    if (!p || !out) return 0;
    Locked l(p);
    p->lastError = 0;
    char msr[32];
    PT(24, "[%s] GetModemStatus: %s", p->name, msrText(*p->modemStatus, msr, sizeof msr));
    *out = *p->modemStatus & 0xF0;
    return 1;
}

int GetCommConfig(PortContext* p, uint8_t* record, uint32_t* size) {
    if (!p) return 0;
    p->lastError = 0;
    if (!record || !size || *size < kCommConfigSize) {
        PT(1, "[%s] GetCommConfig: bad args", p->name);
        p->lastError = PORT_ERR_ARGS;
        return 0;
    }
    PT(3, "[%s] GetCommConfig:", p->name);
    uint32_t sz = kCommConfigSize;
    uint16_t version = 0x100;
    // Copied bytewise, as the client's record need not be aligned for 32-bit access.
    std::memcpy(record, &sz, 4);
    std::memcpy(record + 4, &version, 2);
    std::memset(record + 6, 0, 2);
    isdnDump(13, 13, record, kCommConfigSize);
    return 1;
}

int SetCommConfig(PortContext* p, const uint8_t* record, uint32_t size) {
    if (!p) return 0;
    p->lastError = 0;
    if (!record || size < kCommConfigSize) {
        PT(1, "[%s] SetCommConfig: bad args", p->name);
        p->lastError = PORT_ERR_ARGS;
        return 0;
    }
    Locked l(p);
    PT(3, "[%s] SetCommConfig:", p->name);
    PT(18, "[%s] SetDcb: f=%x", p->name, 0xffffffffu);
    // The record is checked for its size but not taken over; the bit tested here is the one
    // already in the port's own DCB.
    if (p->dcb.bitMask & kDcbDtrDisabled) atShut(p);
    return 1;
}

int GetError(PortContext* p) {
    if (!p) return 0;
    PT(3, "[%s] GetError:", p->name);
    p->lastError = 0;
    return 1;
}

// ---- modem lines ----------------------------------------------------------------------------

void portMsrUpdate(PortContext* p, uint8_t mask, uint8_t values) {
    // The upper four bits are line levels that callers may set; the lower four are change marks
    // kept by this function.
    mask &= 0xF0;
    uint8_t old = *p->modemStatus;
    uint8_t now = uint8_t((old & ~mask) | (values & mask));
    uint8_t changed = uint8_t(old ^ now);
    uint32_t ev = 0;
    uint32_t touched = 0;
    if (changed & MSR_DSR) {
        // Change marks are added to those already set, since now starts with the old low bits;
        // nothing here takes them away.
        now |= MSR_DDSR;
        ev |= EV_DSR | (now & MSR_DSR ? EV_DSRS : 0);
        touched |= EV_DSR | EV_DSRS;
        PT(24, "[%s] <<MSR>> %s", p->name, now & MSR_DSR ? "DSR" : "dsr");
    }
    if (changed & MSR_CTS) {
        now |= MSR_DCTS;
        ev |= EV_CTS | (now & MSR_CTS ? EV_CTSS : 0);
        touched |= EV_CTS | EV_CTSS;
        PT(24, "[%s] <<MSR>> %s", p->name, now & MSR_CTS ? "CTS" : "cts");
    }
    if (changed & MSR_DCD) {
        now |= MSR_DDCD;
        ev |= EV_RLSD | (now & MSR_DCD ? EV_RLSDS : 0);
        touched |= EV_RLSD | EV_RLSDS;
        PT(24, "[%s] <<MSR>> %s", p->name, now & MSR_DCD ? "DCD" : "dcd");
    }
    if (changed & MSR_RI) {
        // Only the start of a ring is an event. When the ring ends the level changes, but no event
        // is touched and the function returns early.
        if (now & MSR_RI) {
            now |= MSR_TERI;
            ev |= EV_RING;
            touched |= EV_RING;
        }
        PT(24, "[%s] <<MSR>> %s", p->name, now & MSR_RI ? "RING" : "ring");
    }
    *p->modemStatus = now;
    if (!touched) return;
    *p->eventWord &= ~touched;
    // Older events of the same line are dropped from both places before the new ones are set, so a
    // state event cannot outlive its line. If CTS goes on and then off unread, EV_CTS remains but
    // EV_CTSS is gone.
    p->modemStateEvents &= ~touched;
    *p->eventWord |= ev;
    // Kept apart from the event word, because EvNfy cuts that word down to the mask and GetEvt
    // needs the line states afterwards.
    p->modemStateEvents |= ev & EV_STATE;
    EvNfy(p);
}

void portCtsUpdate(PortContext* p) {
    // CTS towards the client goes off in two cases: a V23s port whose governing line is off, or a
    // stopped transmitter in a flow mode with the RTS/CTS handshake (3 or 6).
    bool off = (!p->txStopped && portV23s(p) && !ctsFollowsLine(p)) ||
               (p->txStopped && (p->flowMode == 3 || p->flowMode == 6));
    setCts(p, !off);
}

void portTxFlow(PortContext* p, int stop) {
    // Repeated stops or starts change nothing, so XOFF or XON is passed on once per change.
    if ((p->txStopped != 0) == (stop != 0)) return;
    p->txStopped = stop ? 1 : 0;
    // Modes 4 to 6 use XON/XOFF, 3 and 6 the CTS line, so mode 6 signals both ways. Clearing the
    // stop sends no data by itself; PortGo does that after this call.
    if (p->flowMode >= 4 && p->flowMode <= 6) portXonXoff(p, stop);
    if (stop && (p->flowMode == 3 || p->flowMode == 6))
        setCts(p, false);
    else if (!stop && portV23s(p))
        setCts(p, ctsFollowsLine(p));
    else
        setCts(p, true);
}

void portSetDtr(PortContext* p, int on) {
    p->dtr = on ? 1 : 0;
    PT(24, "[%s] <<MCR>> %s", p->name, on ? "DTR" : "dtr");
}

void portSetRts(PortContext* p, int on) {
    if ((p->rts != 0) == (on != 0)) return;
    p->rts = on ? 1 : 0;
    PT(24, "[%s] <<MCR>> %s", p->name, on ? "RTS" : "rts");
    if (!portV23s(p)) return;
    // In the data state portXmit sends the transmitter request, and CTS changes when the adapter
    // answers through PortCts. Without a connection there is nobody to answer, so CTS is set from
    // RTS at once.
    if (p->ModemState == MS_DATA)
        portXmit(p, nullptr, 0, kDataN);
    else
        portCtsUpdate(p);
}

void portXonXoff(PortContext* p, int stop) {
    bool byPort = p->dcb.bitMask & kDcbXonXoffEvents;
    PT(25, "[%s] Xoff/Xon flow %s: %s", p->name, byPort ? "by port" : "by appl", stop ? "Stop" : "Go");
    // In this mode no character is put into the data; the client gets a receive event and a fresh
    // time stamp instead.
    if (byPort) {
        *p->rxTime = int32_t(sysTickMs());
        *p->eventWord |= EV_RXCHAR;
        EvNfy(p);
        return;
    }
    static const uint8_t kXon = 0x11;
    static const uint8_t kXoff = 0x13;
    const uint8_t* c = stop ? &kXoff : &kXon;
    // In the data state the character goes into the receive ring among the data; in other states
    // it takes the path of the modem's responses.
    if (p->ModemState == MS_DATA) {
        RxEnq(p, c, 1);
    } else {
        char t[2] = {char(*c), 0};
        atRspText(p, t);
    }
}

void portXon(PortContext* p) {
    portXonXoff(p, 0);
}

// ---- break ----------------------------------------------------------------------------------

int portBreakSet(PortContext* p, uint32_t ms) {
    if (p->breakActive) return 0;
    uint8_t proto = p->profile.callProtocol;
    if (proto != 3 && proto != 5 && proto != 6) {
        PT(1, "[%s] portBreakSet: wrong protocol(%u)", p->name, unsigned(proto));
        return 0;
    }
    static const uint8_t kBreakOn[4] = {0x0A, 0, 0, 0};
    // Without a call the request would wait in the queue and go out at the
    // start of the next call.
    if (!p->channel || portXmit(p, kBreakOn, 4, kDataU) != 4) {
        PT(1, "[%s] portBreakSet: send request failed", p->name);
        return 0;
    }
    p->breakActive = 1;
    if (ms) sysTimerStart(&p->breakTimer, ms);
    return 1;
}

void portBreakClear(PortContext* p) {
    if (!p->breakActive) return;
    static const uint8_t kBreakOff[1] = {0x0B};
    portXmit(p, kBreakOff, 1, kDataU);
    // Cleared whether or not the request could be queued, so a new break can be set afterwards.
    p->breakActive = 0;
    sysTimerStop(&p->breakTimer);
}

// ---- callbacks of the ISDN layer ------------------------------------------------------------------

namespace {

// A callback counts only while the port still points to the channel it names. This turns away late
// calls for a channel the port has given up or replaced.
bool linked(ChannelRecord* ch, PortContext* p) {
    return p && ch && p->channel == ch;
}

} // namespace

// Tells the ISDN layer whether a block may be delivered: 1 take it, 0 the ring has no room, 2 the
// client has stopped the flow, -1 the channel is not linked to this port.
int PortWant(ChannelRecord* ch, PortContext* p, uint32_t length) {
    if (!linked(ch, p)) {
        PT(2, "PortWant: link? Discard data.");
        return -1;
    }
    Locked l(p);
    if (!portV23s(p)) {
        if ((p->flowMode == 3 || p->flowMode == 6) && !p->rts) {
            PT(25, "[%s] PortWant: don't want: RTS handshake stopped flow.", p->name);
            return 2;
        }
        if (p->flowMode >= 4 && p->flowMode <= 6 && p->xoffStop) {
            PT(25, "[%s] PortWant: don't want: Xon/Xoff handshake stopped flow.", p->name);
            return 2;
        }
    }
    // Fax data and frames that the framing rewrites (asynchronous PPP escapes
    // every byte at worst, RAS adds its header and check) can grow on their
    // way into the ring: they are counted at their longest, or a block taken
    // here would be dropped whole as an overrun. An empty ring takes anything.
    uint8_t rna = p->fr.rnaState;
    bool grows = p->portMode == PM_FAX ||
                 (p->portMode == PM_RNA && (rna == RNA_PPP_SYNC || rna == RNA_RAS_SYNC || rna == RNA_DETECT));
    // With a ring of 4096 and 1000 bytes waiting, a growing block of 1420 just passes (1000 + 2840
    // + 256 = 4096), while one of 1421 is put off.
    bool full = grows ? (p->rx.count && uint64_t(p->rx.count) + 2ull * length + 256 > p->rx.size)
                      : uint64_t(p->rx.count) + length > p->rx.size;
    if (full) {
        PT(25, "[%s] PortWant: don't want: queue full.", p->name);
        return 0;
    }
    PT(25, "[%s] PortWant: want data.", p->name);
    return 1;
}

// Returns 0 only when the channel is not linked. Data that are dropped for their type or the modem
// state still return 1, so the ISDN layer regards them as delivered.
int Receive(ChannelRecord* ch, PortContext* p, const uint8_t* data, uint32_t length, uint32_t type) {
    if (!linked(ch, p)) {
        PT(1, "<<Receive>> link?: discard data");
        return 0;
    }
    if (!data || !length) {
        PT(1, "[%s] <<Receive>> no data", p->name);
        return 1;
    }
    Locked l(p);
    const uint8_t* store = data;
    uint32_t n = length;
    switch (p->portMode) {
    case PM_FAX: n = faxRecv(p, data, length, uint16_t(type), p->rxWork, sizeof p->rxWork); store = p->rxWork; break;
    // This decoder may point store at the original data or at its own output; the other two always
    // leave their result in rxWork. The work buffer belongs to the port, so the lock must be held
    // until RxEnq has copied it.
    case PM_RNA: n = rnaRecv(p, &store, length, p->rxWork, sizeof p->rxWork); break;
    case PM_BTX: n = btxRecv(p, data, length, p->rxWork); store = p->rxWork; break;
    default:
        if (type != kDataN) {
            PT(1, "[%s] <<Receive>> wrong data type %s", p->name, dataKindName(type));
            return 1;
        }
        break;
    }
    if (!n) return 1;
    // Checked after the decoders have run, so they see all blocks in sequence even when the result
    // is then dropped.
    if (p->ModemState != MS_DATA && p->ModemState != MS_ESCAPE) {
        PT(1, "[%s] <<Receive>> wrong state %s: discard data", p->name, atStateName(p->ModemState));
        return 1;
    }
    PT(25, "[%s] <<Receive>> %d ", p->name, int(n));
    RxEnq(p, store, n);
    return 1;
}

void PortStop(ChannelRecord* ch, PortContext* p) {
    if (!linked(ch, p)) {
        PT(1, "<<stop>> link ?");
        return;
    }
    Locked l(p);
    // In the escape state the connection is still up, so the stop must be remembered for the
    // return to data.
    if (p->ModemState == MS_DATA || p->ModemState == MS_ESCAPE)
        portTxFlow(p, 1);
    else
        PT(1, "[%s] <<stop>> %s ?", p->name, atStateName(p->ModemState));
}

void PortGo(ChannelRecord* ch, PortContext* p) {
    if (!linked(ch, p)) {
        PT(1, "<<go>> link ?");
        return;
    }
    Locked l(p);
    // While a dial is being escaped the go is the awaited confirmation: it ends the command with
    // OK and starts no data.
    if (p->ModemState == MS_DIALING_ESCAPE) {
        atResult(p, RC_OK);
        return;
    }
    if (p->ModemState != MS_DATA && p->ModemState != MS_ESCAPE) {
        PT(1, "[%s] <<go>> %s ?", p->name, atStateName(p->ModemState));
        return;
    }
    portTxFlow(p, 0);
    if (p->deferDeadline) {
        // The running timer will send the data itself when it expires; sending now would break the
        // pacing.
        if (sysTimerRunning(&p->txDeferTimer)) {
            PT(25, "PortGo: timer pending");
            return;
        }
        // The signed difference stays right when the tick counter wraps: a deadline of 5 at tick
        // 0xFFFFFFFD is 8 ahead. With less than 2 to go a timer is not worthwhile, and the data go
        // out at once.
        int32_t ahead = int32_t(p->deferDeadline - uint32_t(sysTickMs()));
        if (ahead >= 2) {
            PT(25, "PortGo: start time, defer %d", int(ahead));
            sysTimerStart(&p->txDeferTimer, uint32_t(ahead));
            return;
        }
        p->deferDeadline = 0;
    }
    PT(25, "PortGo: send next data");
    if (msgqPeek(&p->txQueue, nullptr)) portXmit(p, nullptr, 0, kDataN);
    TxNfy(p);
}

void PortDcd(ChannelRecord* ch, PortContext* p, uint32_t on) {
    if (!linked(ch, p)) {
        PT(1, "<<[%s] PortDcd: link?", p ? p->name : "???");
        return;
    }
    Locked l(p);
    PT(24, "[%s] <<MSR adapter>> %s", p->name, on ? "DCD" : "dcd");
    // Passed on in any modem state, unlike PortCts; only a real change of the line raises events.
    portMsrUpdate(p, MSR_DCD, on ? MSR_DCD : 0);
}

void PortCts(ChannelRecord* ch, PortContext* p, uint32_t on) {
    if (!linked(ch, p)) {
        PT(1, "[%s] PortCts: link?", p ? p->name : "???");
        return;
    }
    Locked l(p);
    // In the escape (on-line command mode) the connection stays up and so does
    // the adapter's flow control: a change missed there would hold data back,
    // or send it against the adapter, after ATO.
    if (p->ModemState != MS_DATA && p->ModemState != MS_ESCAPE) {
        PT(24, "[%s] PortCts: ignore CTS event: modem is not connected!", p->name);
        return;
    }
    // The adapter has answered, so portXmit may send a new request if RTS has changed again in the
    // meantime.
    p->txRequest = 0;
    PT(24, "[%s] <<MSR adapter>> %s", p->name, on ? "CTS" : "cts");
    if (on) {
        p->adapterCts = 1;
        portCtsUpdate(p);
        if (msgqPeek(&p->txQueue, nullptr)) {
            portXmit(p, nullptr, 0, kDataN);
            TxNfy(p);
        }
    } else {
        p->adapterCts = 0;
        portCtsUpdate(p);
    }
    // Also needed when CTS goes off: plain data are held then, but RTS may have changed while a
    // request was outstanding, and this call sends the next one.
    portXmit(p, nullptr, 0, kDataN);
}

void NoOp(ChannelRecord*, PortContext*) {}
