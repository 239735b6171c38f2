// Shorthold frame protocol: the frame block of a line, its queues, the
// helpers that release, listen for and re-establish the B-channel, and the
// client (line that dialled) and server (line that answered) operations.
#include "shorthold/shcb.h"

#include "shorthold/numcheck.h"
#include "shorthold/shcb_trace.h"

#include <cstring>

namespace {

template <class F>
uint32_t callLower(F fn, LineID id, auto* rec) {
    return fn ? fn(id, rec) : uint32_t(LAYER_BAD_STATE);
}

template <class R>
struct HandDown {
    R* rec;
    cbContext saved;
    HandDown(R* r, ShCbLine* line, uint64_t addMask) : rec(r), saved(r->cb) {
        r->cb.context = line;
        r->cb.cbHandler = genericCbHandler;
        r->cb.eventMask |= addMask;
    }
    ~HandDown() { rec->cb = saved; }
    HandDown(const HandDown&) = delete;
    HandDown& operator=(const HandDown&) = delete;
};

int lineNo(const ShCbLine* line) { return int(line->lineIndex); }
const LayerIf* lower(const ShCbLine* line) { return line->adapter->lower; }
SysLock* lockOf(ShCbLine* line) { return &line->adapter->lock; }

bool frameFree(const ShCbLine* line) { return line->framePkt.dataLen == 0; }
bool frameIsHead(const ShCbLine* line) { return line->sendQueue == &line->framePkt; }

void numberText(const IsdnNumber* n, char* out) {
    uint16_t len = n->numberLength < ISDN_NUMBER_DIGITS ? n->numberLength : ISDN_NUMBER_DIGITS - 1;
    std::memcpy(out, n->number, len);
    out[len] = 0;
}

void passUpSimple(ShCbLine* line, uint32_t event, uint32_t cause) {
    IsdnEvent ev{};
    ev.event = event;
    ev.cause = cause;
    shDefaultEvent(line, &ev);
}

// Takes every block off both queues (the frame block is only freed).
void takeQueues(ShCbLine* line, pktDesc** sends, pktDesc** recvs) {
    sys_AcquireLock(lockOf(line));
    *sends = line->sendQueue;
    *recvs = line->recvQueue;
    line->sendQueue = nullptr;
    line->recvQueue = nullptr;
    sys_ReleaseLock(lockOf(line));
}

void returnBlocks(ShCbLine* line, pktDesc* sends, pktDesc* recvs, bool throughDefault) {
    while (sends) {
        pktDesc* p = sends;
        sends = p->next;
        p->next = nullptr;
        if (p == &line->framePkt) {
            p->dataLen = 0;
            continue;
        }
        // Frames that never went out are handed back as not sent.
        p->status = ISDN_CAUSE_SHUTDOWN;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_SEND_DONE;
        ev.cause = ISDN_CAUSE_SHUTDOWN;
        isdnEventSetPacket(&ev, p);
        if (throughDefault)
            shDefaultEvent(line, &ev);
        else
            shCbPostEvent(line, &ev);
    }
    while (recvs) {
        pktDesc* p = recvs;
        recvs = p->next;
        p->next = nullptr;
        p->status = ISDN_CAUSE_SHUTDOWN;
        p->dataLen = 0;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RECV_DONE;
        ev.cause = ISDN_CAUSE_SHUTDOWN;
        isdnEventSetPacket(&ev, p);
        if (throughDefault)
            shDefaultEvent(line, &ev);
        else
            shCbPostEvent(line, &ev);
    }
}

} // namespace

// ---- frames ---------------------------------------------------------------------------------

int shInitFrame(ShCbLine* line, pktDesc* pkt, uint8_t type) {
    uint32_t mode;
    bool withAddress = true;
    switch (type) {
    case Shorthold_Req:
    case Resume_Req: mode = line->ownMode; break;
    case Shorthold_Ack:
    case Resume_Ack:
    case Shorthold_Reconnect: mode = line->remoteMode; break;
    case Shorthold_Reject:
    case Resume_Reject:
        mode = line->remoteMode;
        withAddress = false;
        break;
    default: return 0;
    }
    bool acfc = line->linkParamsValid && (line->linkParams.sendFraming & SH_FRAMING_ACFC);
    size_t len = shBuildFrameBytes(line->frame, sizeof line->frame, mode, type, withAddress ? line->ownAddress : nullptr,
                                   line->linkParams.localMagic, acfc, shFrameCounter);
    if (!len) {
        SHCB_TRACE(0x300, "shInitFrame - no (remote) shorthold mode detected");
        return 0;
    }
    if (mode == SH_MODE_LCP) ++shFrameCounter;
    pkt->status = 0;
    pkt->bufSize = SH_FRAME_BUFFER_SIZE;
    pkt->dataLen = uint32_t(len);
    pkt->data = line->frame;
    pkt->next = nullptr;
    return 1;
}

int shRecognizeFrame(ShCbLine* line, const pktDesc* pkt, ShRecognized* out) {
    ShRecognized r;
    if (!pkt || !pkt->data || pkt->dataLen == 0) {
        *out = r;
        return 0;
    }
    // Never beyond what the block can hold.
    size_t len = pkt->dataLen;
    if (pkt->bufSize && len > pkt->bufSize) len = pkt->bufSize;
    int res = shRecognizeBytes(pkt->data, len, line->remoteMagic, &r);
    if (r.magicMismatch) {
        const uint8_t* m = r.receivedMagic;
        const uint8_t* e = line->remoteMagic;
        SHCB_TRACE(0x300, "Line %d ==> unmatched LCP_MAGIC 0x%04X%04X / 0x%04X%04X", lineNo(line),
                   unsigned(m[0] << 8 | m[1]), unsigned(m[2] << 8 | m[3]), unsigned(e[0] << 8 | e[1]),
                   unsigned(e[2] << 8 | e[3]));
    }
    if (res == 1) line->remoteMode = SH_MODE_TRADITIONAL;
    if (res == 2) line->remoteMode = SH_MODE_LCP;
    *out = r;
    return res;
}

bool shFrameSendDone(ShCbLine* line, const IsdnEvent* ev) {
    if (isdnEventPacket(ev) != &line->framePkt) return false;
    sys_AcquireLock(lockOf(line));
    bool queued = false;
    for (pktDesc* p = line->sendQueue; p; p = p->next)
        if (p == &line->framePkt) queued = true;
    if (!queued) line->framePkt.dataLen = 0;
    sys_ReleaseLock(lockOf(line));
    return true;
}

// ---- queues -------------------------------------------------------------------------------

void shAppendSend(ShCbLine* line, pktDesc* pkt) {
    sys_AcquireLock(lockOf(line));
    SHCB_TRACE(0x1A00, "shAppendSend - Line %d, que %p, pkt %p/%p", lineNo(line), static_cast<void*>(&line->sendQueue),
               static_cast<void*>(pkt), static_cast<void*>(pkt->data));
    pkt->next = nullptr;
    pktDesc** p = &line->sendQueue;
    while (*p) p = &(*p)->next;
    *p = pkt;
    sys_ReleaseLock(lockOf(line));
}

void shAppendRecv(ShCbLine* line, pktDesc* pkt) {
    sys_AcquireLock(lockOf(line));
    SHCB_TRACE(0x1A00, "shAppendRecv - Line %d, que %p, pkt %p/%p", lineNo(line), static_cast<void*>(&line->recvQueue),
               static_cast<void*>(pkt), static_cast<void*>(pkt->data));
    pkt->next = nullptr;
    pktDesc** p = &line->recvQueue;
    while (*p) p = &(*p)->next;
    *p = pkt;
    sys_ReleaseLock(lockOf(line));
}

bool shInsertSendQue(ShCbLine* line, pktDesc* pkt) {
    sys_AcquireLock(lockOf(line));
    if (line->sendQueue == pkt) {
        sys_ReleaseLock(lockOf(line));
        SHCB_TRACE(0x300, "shInsertSendQue - Line %d ==> send Shorthold_Pkt twice", lineNo(line));
        return false;
    }
    SHCB_TRACE(0x1A00, "shInsertSend - Line %d, que %p, pkt %p/%p", lineNo(line), static_cast<void*>(&line->sendQueue),
               static_cast<void*>(pkt), static_cast<void*>(pkt->data));
    // The block may sit further back (a frame that waited for a channel).
    for (pktDesc** p = &line->sendQueue; *p; p = &(*p)->next) {
        if (*p == pkt) {
            *p = pkt->next;
            break;
        }
    }
    pkt->next = line->sendQueue;
    line->sendQueue = pkt;
    sys_ReleaseLock(lockOf(line));
    return true;
}

namespace {

void insertRecvHead(ShCbLine* line, pktDesc* pkt) {
    sys_AcquireLock(lockOf(line));
    SHCB_TRACE(0x1A00, "shInsertRecv - Line %d, que %p, pkt %p/%p", lineNo(line), static_cast<void*>(&line->recvQueue),
               static_cast<void*>(pkt), static_cast<void*>(pkt->data));
    pkt->next = line->recvQueue;
    line->recvQueue = pkt;
    sys_ReleaseLock(lockOf(line));
}

} // namespace

void shStartRecv(ShCbLine* line) {
    for (;;) {
        sys_AcquireLock(lockOf(line));
        pktDesc* pkt = line->recvQueue;
        if (pkt) {
            line->recvQueue = pkt->next;
            pkt->next = nullptr;
        }
        sys_ReleaseLock(lockOf(line));
        if (!pkt) return;
        SHCB_TRACE(0x1A00, "shStartRecv - queue %p, pkt %p/%p", static_cast<void*>(&line->recvQueue),
                   static_cast<void*>(pkt), static_cast<void*>(pkt->data));
        pkt->status = 0;
        pkt->dataLen = 0;
        if (callLower(lower(line)->IfRecv, shLineId(line), pkt) != LAYER_OK) {
            insertRecvHead(line, pkt);
            shFlushQueues(line);
            shDiscChannel(line, ISDN_CAUSE_NORMAL);
            return;
        }
    }
}

void shFlushQueues(ShCbLine* line) {
    line->pendingReply = 0;
    shSetOps(line, &shCbDefaultOps);
    shCancelTimer(line);
    pktDesc* sends;
    pktDesc* recvs;
    takeQueues(line, &sends, &recvs);
    returnBlocks(line, sends, recvs, true);
}

void shReturnQueues(ShCbLine* line) {
    pktDesc* sends;
    pktDesc* recvs;
    takeQueues(line, &sends, &recvs);
    returnBlocks(line, sends, recvs, false);
}

void shReplayConfig(ShCbLine* line) {
    LineID id = shLineId(line);
    ConfigNetworkAddressRequest addr{};
    addr.type = CONFIG_NETWORK_ADDRESS;
    std::memcpy(addr.address, line->ownAddress, SH_NETADDR_SIZE);
    callLower(lower(line)->IfConfig, id, reinterpret_cast<ConfigRequest*>(&addr));

    sys_AcquireLock(lockOf(line));
    bool haveComp = line->compressionValid != 0;
    ShCompressionRequest comp = line->compression;
    bool haveLink = line->linkParamsValid != 0;
    ShLinkParams link = line->linkParams;
    std::memcpy(link.remoteMagic, line->remoteMagic, 4);
    sys_ReleaseLock(lockOf(line));

    if (haveComp) {
        comp.type = CONFIG_COMPRESSION_MODE;
        callLower(lower(line)->IfConfig, id, reinterpret_cast<ConfigRequest*>(&comp));
    }
    if (haveLink) {
        link.type = CONFIG_LINK_PARAMETERS;
        callLower(lower(line)->IfConfig, id, reinterpret_cast<ConfigRequest*>(&link));
    }
}

// ---- B-channel helpers ----------------------------------------------------------------------

uint32_t shDiscChannel(ShCbLine* line, uint32_t cause) {
    IalDiscParam disc{};
    disc.cb.context = line;
    disc.cb.eventMask = SH_MASK_DISC_CHANNEL;
    disc.cb.cbHandler = genericCbHandler;
    disc.cause = cause;
    return callLower(lower(line)->IfDisc, shLineId(line), &disc);
}

uint32_t shListen(ShCbLine* line) {
    IalListenParam listen{};
    listen.cb.context = line;
    listen.cb.eventMask = SH_MASK_LISTEN;
    listen.cb.cbHandler = genericCbHandler;
    uint32_t bearer = line->attr.bearerCaps & ~ISDN_CLASS_MASK;
    listen.listenCaps = (line->listenCaps & bearer) ? line->listenCaps : ((bearer & 0x7FFFE) | 1);
    return callLower(lower(line)->IfListen, shLineId(line), &listen);
}

void shClientTriggered(ShCbLine* line, const char* incoming) {
    SHCB_TRACE(0x1300, "clientAccept - Line %d ==> triggered by '%s'", lineNo(line), incoming);
    SHCB_TRACE(0xD00, "Line %d => set disconnect timer %ld ms", lineNo(line), long(SH_CLIENT_DISC_DELAY_MS));
    shSetTimer(line, SH_CLIENT_DISC_DELAY_MS);
}

void shFinalDisc(ShCbLine* line, uint32_t event) {
    line->state = SHCB_CONNECTED;
    shFlushQueues(line);
    if (event == ISDN_EVENT_DISCONNECT) passUpSimple(line, ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL);
    if (shDiscChannel(line, ISDN_CAUSE_NORMAL) != LAYER_OK) {
        // The channel is already gone below (no call to release), so no
        // DISCONNECT or IDLE will come: the connection ends here for the
        // layers above, with exactly one DISCONNECT and one IDLE.
        if (line->state != SHCB_DISCONNECTING && line->state != SHCB_IDLE)
            passUpSimple(line, ISDN_EVENT_DISCONNECT, ISDN_CAUSE_NORMAL);
        passUpSimple(line, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    }
}

namespace {

// Sends what the state allows: in 8 the queue in order; in 0x1000, 0x2000
// and 0x8000 only the frame block when it is the head. Nothing goes down
// while no call is connected below: a layer below that queued the block
// without a channel would hold it twice with this layer.
void triggerSend(ShCbLine* line, const char* who) {
    for (;;) {
        sys_AcquireLock(lockOf(line));
        pktDesc* pkt = line->sendQueue;
        // A reply that waits for the frame block goes out before any data.
        bool go = pkt && line->channelUp && !(line->pendingReply && pkt != &line->framePkt) &&
                  (line->state == SHCB_CONNECTED ||
                          (pkt == &line->framePkt && (line->state == SHCB_SH_REQUESTED ||
                                                      line->state == SHCB_SH_HOLD || line->state == SHCB_SH_RESUME)));
        if (!go) {
            sys_ReleaseLock(lockOf(line));
            return;
        }
        line->sendQueue = pkt->next;
        pkt->next = nullptr;
        sys_ReleaseLock(lockOf(line));
        bool isFrame = pkt == &line->framePkt;
        uint32_t r = callLower(lower(line)->IfSend, shLineId(line), pkt);
        if (r == LAYER_OK) {
            if (isFrame) shcbTraceDump(0x1500, lineNo(line), "send frame", pkt->data, pkt->dataLen);
            continue;
        }
        if (r == LAYER_BAD_STATE) {
            sys_AcquireLock(lockOf(line));
            pkt->next = line->sendQueue;
            line->sendQueue = pkt;
            sys_ReleaseLock(lockOf(line));
            return;
        }
        SHCB_TRACE(0x300, "%s - Line %d ==> send failed (0x%x)", who, lineNo(line), unsigned(r));
        // The block was refused for good: it goes back up with the flush.
        sys_AcquireLock(lockOf(line));
        pkt->next = line->sendQueue;
        line->sendQueue = pkt;
        sys_ReleaseLock(lockOf(line));
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    }
}

void clientTriggerSend(ShCbLine* line) { triggerSend(line, "clientTriggerSend"); }
void serverTriggerSend(ShCbLine* line) { triggerSend(line, "serverTriggerSend"); }

// Builds `type` into the frame block when it is free and puts it first.
bool queueFrame(ShCbLine* line, uint8_t type) {
    if (!frameFree(line) || !shInitFrame(line, &line->framePkt, type)) return false;
    shInsertSendQue(line, &line->framePkt);
    return true;
}

bool dataQueued(ShCbLine* line) {
    sys_AcquireLock(lockOf(line));
    bool any = false;
    for (pktDesc* p = line->sendQueue; p; p = p->next)
        if (p != &line->framePkt) any = true;
    sys_ReleaseLock(lockOf(line));
    return any;
}

// Gives a received block back to the layer below after its frame was
// handled; kept for the next channel when that is refused.
void lendBack(ShCbLine* line, pktDesc* pkt) {
    pkt->status = 0;
    pkt->dataLen = 0;
    pkt->next = nullptr;
    if (callLower(lower(line)->IfRecv, shLineId(line), pkt) != LAYER_OK) shAppendRecv(line, pkt);
}

void takeReassign(ShCbLine* line, IsdnEvent* ev) {
    if (line->state == SHCB_CONNECTED || ev->cause == ISDN_CAUSE_OUT_OF_SERVICE) {
        isdnEventGetReassign(ev, &line->attr, nullptr);
        shDefaultEvent(line, ev);
    }
}

uint32_t wrapListen(ShCbLine* line, IalListenParam* rec) {
    uint32_t r;
    if (rec->cb.cbHandler && rec->cb.eventMask) {
        HandDown<IalListenParam> hd(rec, line, 0);
        r = callLower(lower(line)->IfListen, shLineId(line), rec);
    } else {
        r = callLower(lower(line)->IfListen, shLineId(line), rec);
    }
    if (r == LAYER_OK) line->listenCaps = rec->listenCaps;
    return r;
}

uint32_t wrapDial(ShCbLine* line, IalDialParam* rec) {
    line->attr = rec->attr;
    uint32_t r;
    {
        HandDown<IalDialParam> hd(rec, line, SH_MASK_DIAL_ADD);
        r = callLower(lower(line)->IfDial, shLineId(line), rec);
    }
    if (r == LAYER_OK) line->state = SHCB_DIALING;
    return r;
}

uint32_t wrapDisc(ShCbLine* line, IalDiscParam* rec) {
    shSetOps(line, &shCbDefaultOps);
    HandDown<IalDiscParam> hd(rec, line, 0);
    return callLower(lower(line)->IfDisc, shLineId(line), rec);
}

// ==== client ==================================================================================

// A command the line takes only in one state is refused in any other,
// traced under the side's own function name.
uint32_t refuseInState(ShCbLine* line, const char* fn, const char* cmd) {
    SHCB_TRACE(0x300, "%s - Line %d ==> %s in state 0x%lx", fn, lineNo(line), cmd, long(line->state));
    return LAYER_BAD_STATE;
}

// Listen and dial are the same on both sides of the protocol: only in IDLE.
uint32_t listenInIdle(ShCbLine* line, IalListenParam* rec, const char* fn) {
    return line->state == SHCB_IDLE ? wrapListen(line, rec) : refuseInState(line, fn, "LISTEN_CMD");
}
uint32_t dialInIdle(ShCbLine* line, IalDialParam* rec, const char* fn) {
    return line->state == SHCB_IDLE ? wrapDial(line, rec) : refuseInState(line, fn, "DIAL_CMD");
}
uint32_t clientListen(ShCbLine* line, IalListenParam* rec) {
    return listenInIdle(line, rec, "clientListen");
}
uint32_t serverListen(ShCbLine* line, IalListenParam* rec) {
    return listenInIdle(line, rec, "serverListen");
}
uint32_t clientDial(ShCbLine* line, IalDialParam* rec) {
    return dialInIdle(line, rec, "clientDial");
}
uint32_t serverDial(ShCbLine* line, IalDialParam* rec) {
    return dialInIdle(line, rec, "serverDial");
}

void clientReconnectServer(ShCbLine* line) {
    if (line->state == SHCB_SH_REDIAL && shTimerRunning(line)) return;
    IalDialParam dial{};
    dial.cb.context = line;
    dial.cb.eventMask = SH_MASK_CLIENT_REDIAL;
    dial.cb.cbHandler = genericCbHandler;
    dial.attr = line->attr;
    dial.number = line->number;
    uint32_t r = callLower(lower(line)->IfDial, shLineId(line), &dial);
    if (r != LAYER_OK) {
        SHCB_TRACE(0x300, "clientReconnectServer - Line %d ==> dial failed (0x%x)", lineNo(line), unsigned(r));
        shFinalDisc(line, 0);
    }
}

void clientResume(ShCbLine* line) {
    // The repeats of an earlier resume that succeeded do not count against
    // this one: a redial that finds the server busy is retried.
    line->frameRetry = 0;
    queueFrame(line, Resume_Req);
    line->state = SHCB_SH_RESUME;
    clientTriggerSend(line);
    clientReconnectServer(line);
}

// Back in connected on its channel: the receive buffers handed back from
// above while Shorthold_Req or Resume_Req was open wait here; they go down
// again, or they would be missing below for the rest of the connection.
void clientLendKept(ShCbLine* line) {
    if (line->state != SHCB_CONNECTED || !line->channelUp) return;
    sys_AcquireLock(lockOf(line));
    pktDesc* kept = line->recvQueue;
    line->recvQueue = nullptr;
    sys_ReleaseLock(lockOf(line));
    while (kept) {
        pktDesc* p = kept;
        kept = p->next;
        lendBack(line, p);
    }
}

// A disconnect asked for from above while Shorthold_Req was open, on a
// connection that went back to connected instead of into shorthold: nothing
// else would ever release it, so the call ends now.
void clientDiscIfAsked(ShCbLine* line) {
    if (line->ops != &shCbClientOps || line->state != SHCB_CONNECTED || !line->discRequested) return;
    SHCB_TRACE(0x100, "Line %d ==> Shorthold, final disconnect started", lineNo(line));
    shFinalDisc(line, 0);
}

// Shorthold_Req from the tick or the mode-2 fallback; dropped when data waits.
void clientRequestShorthold(ShCbLine* line) {
    if (frameFree(line) && shInitFrame(line, &line->framePkt, Shorthold_Req)) {
        if (dataQueued(line)) {
            line->framePkt.dataLen = 0;
            line->state = SHCB_CONNECTED;
            line->idleTime = 0;
            clientLendKept(line);
        } else {
            line->state = SHCB_SH_REQUESTED;
            line->holdAgreed = 0;
            shInsertSendQue(line, &line->framePkt);
        }
    }
    clientTriggerSend(line);
    clientDiscIfAsked(line);
}

void clientTick(ShCbLine* line, uint32_t intervalMs) {
    if (line->ownMode == SH_MODE_OFF || line->state != SHCB_CONNECTED) return;
    line->idleTime += intervalMs;
    if (!line->idleLimit || line->idleTime < line->idleLimit) return;
    SHCB_TRACE(0x1A00, "Line %d ==> send Shorthold_Req after %ld sec.", lineNo(line), long(line->idleTime / 1000));
    clientRequestShorthold(line);
}

void clientTimeout(ShCbLine* line) {
    switch (line->state) {
    case SHCB_SH_REQUESTED:
        if (line->ownMode == SH_MODE_LCP) {
            SHCB_TRACE(0x100, "Line %d ==> fallback to traditional shorthold mode", lineNo(line));
            line->ownMode = SH_MODE_TRADITIONAL;
            // The unanswered request may still be the head when it was never sent.
            if (frameIsHead(line)) {
                sys_AcquireLock(lockOf(line));
                line->sendQueue = line->framePkt.next;
                line->framePkt.next = nullptr;
                sys_ReleaseLock(lockOf(line));
                line->framePkt.dataLen = 0;
            }
            clientRequestShorthold(line);
            return;
        }
        if (line->ownMode == SH_MODE_TRADITIONAL)
            SHCB_TRACE(0x100, "Line %d ==> no reply, disable shorthold mode", lineNo(line));
        line->ownMode = SH_MODE_OFF;
        line->state = SHCB_CONNECTED;
        clientLendKept(line);
        clientTriggerSend(line);
        clientDiscIfAsked(line);
        return;
    case SHCB_SH_REDIAL:
        clientResume(line);
        return;
    case SHCB_SH_RESUME:
        if (line->frameRetry < SH_MAX_RESUME_FRAMES) {
            ++line->frameRetry;
            queueFrame(line, Resume_Req);
            clientTriggerSend(line);
        } else {
            SHCB_TRACE(0x200, "Line %d ==> No Reply after %ld. Resume_Req, byebye", lineNo(line),
                       long(line->frameRetry));
            shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        }
        return;
    default:
        SHCB_TRACE(0x300, "clientTimeout - Line %d ==> unexpected in state 0x%lx", lineNo(line), long(line->state));
        return;
    }
}

void clientRing(ShCbLine* line, IsdnEvent* ev) {
    // A refused offer goes on to the next line in the same record: with the
    // number it came with, not prefixed twice.
    const IsdnNumber offered = ev->numberA;
    concatOAD(line->adapter, lineNo(line), &ev->numberA);
    bool subSwitch = !((line->attr.protocol & 0x07010000) == 0x07010000 ||
                       (line->attr.protocol & 0x07020000) == 0x07020000);
    if (!subSwitch) SHCB_TRACE(0x400, "clientCompareNumber: PIAFS");
    char own[ISDN_NUMBER_DIGITS];
    char incoming[ISDN_NUMBER_DIGITS];
    numberText(&line->number, own);
    numberText(&ev->numberA, incoming);
    if (numberMatch(&line->number, &ev->numberA, subSwitch)) {
        SHCB_TRACE(0x1300, "compare - Line %d ==> oad '%s' == incoming '%s'", lineNo(line), own, incoming);
        shClientTriggered(line, incoming);
        shDiscChannel(line, ISDN_CAUSE_REJECT);
        line->state = SHCB_SH_REDIAL;
        return;
    }
    ev->numberA = offered;
    ev->cause = ISDN_CAUSE_REJECT;
}

void clientFrame(ShCbLine* line, pktDesc* pkt, const ShRecognized& fr) {
    int n = lineNo(line);
    shcbTraceDump(0x1600, n, "recv frame", pkt->data, pkt->dataLen);
    switch (fr.type) {
    case Shorthold_Ack:
        SHCB_TRACE(0xD00, "Line %d => cancel Shorthold_Reply timer", n);
        shCancelTimer(line);
        if (line->state == SHCB_SH_REQUESTED) {
            // The channel goes now: the block waits here for the next one.
            shAppendRecv(line, pkt);
            SHCB_TRACE(0x100, "Line %d ==> Shorthold established", n);
            std::memcpy(line->remoteAddress, fr.address, SH_NETADDR_SIZE);
            line->holdAgreed = 1;
            shDiscChannel(line, ISDN_CAUSE_NORMAL);
            return;
        }
        // An acknowledgement nobody asked for: kept here, the block would be
        // missing below for the rest of the connection.
        break;
    case Resume_Reject:
        shAppendRecv(line, pkt);
        SHCB_TRACE(0xD00, "Line %d => cancel Resume_Reply timer", n);
        shCancelTimer(line);
        SHCB_TRACE(0x100, "Line %d ==> Shorthold connection closed", n);
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    case Shorthold_Reject:
        SHCB_TRACE(0xD00, "Line %d => cancel Shorthold_Reply timer", n);
        shCancelTimer(line);
        if (line->state == SHCB_SH_REQUESTED) {
            SHCB_TRACE(0x300, "Line %d ==> Shorthold_Req rejected by remote side", n);
            line->ownMode = SH_MODE_OFF;
            line->state = SHCB_CONNECTED;
            line->idleTime = 0;
        }
        break;
    case Resume_Ack:
        SHCB_TRACE(0xD00, "Line %d => cancel Resume_Reply timer", n);
        shCancelTimer(line);
        if (line->state == SHCB_SH_RESUME) {
            line->callRetry = 0;
            line->idleTime = 0;
            if (line->discRequested) {
                SHCB_TRACE(0x100, "Line %d ==> Shorthold, final disconnect started", n);
                lendBack(line, pkt);
                shFinalDisc(line, 0);
                return;
            }
            line->state = SHCB_CONNECTED;
            SHCB_TRACE(0x100, "Line %d ==> Shorthold connection reestablished", n);
        }
        break;
    case Shorthold_Req:
        SHCB_TRACE(0x300, "Line %d ==> Shorthold_Req received, rejected by client", n);
        if (frameFree(line) && shInitFrame(line, &line->framePkt, Shorthold_Reject)) {
            shInsertSendQue(line, &line->framePkt);
            // The connection goes on without shorthold. It keeps the client
            // operations: with the default ones it would stay up but take no
            // data from above and lend no buffers down.
            line->ownMode = SH_MODE_OFF;
            line->state = SHCB_CONNECTED;
            line->idleTime = 0;
            clientTriggerSend(line);
        }
        break;
    case Resume_Req:
        SHCB_TRACE(0x300, "Line %d ==> Resume request ignored by client", n);
        break;
    default:
        break; // Shorthold_Reconnect: the client dials on its own traffic only
    }
    lendBack(line, pkt);
    clientLendKept(line);
    clientTriggerSend(line);
    clientDiscIfAsked(line);
}

void clientRecvDone(ShCbLine* line, IsdnEvent* ev) {
    pktDesc* pkt = isdnEventPacket(ev);
    if (!pkt) return;
    if (ev->cause == ISDN_CAUSE_SHUTDOWN || pkt->status == ISDN_CAUSE_SHUTDOWN) {
        if (shIsShortholdState(line->state))
            shAppendRecv(line, pkt);
        else
            shDefaultEvent(line, ev);
        return;
    }
    ShRecognized fr;
    if (shRecognizeFrame(line, pkt, &fr) && fr.type >= Shorthold_Req && fr.type <= Shorthold_Reconnect) {
        clientFrame(line, pkt, fr);
        return;
    }
    if (line->state == SHCB_SH_HOLD || line->state == SHCB_SH_RESUME) {
        shAppendRecv(line, pkt);
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    }
    line->idleTime = 0;
    shDefaultEvent(line, ev);
}

// DISCONNECT and IDLE from below. While the channel is being released the
// line waits for IDLE before it listens or redials: a dial on a line that is
// still disconnecting would be refused and end the connection.
void clientLineDown(ShCbLine* line, IsdnEvent* ev) {
    bool idle = ev->event == ISDN_EVENT_IDLE;
    switch (line->state) {
    case SHCB_SH_REQUESTED:
        // Before the peer's Shorthold_Ack nobody holds the connection: the
        // call went for another reason (the far end, the network, a reset
        // of the controller) and ends as in the connected state.
        if (!line->holdAgreed) break;
        line->state = SHCB_SH_HOLD;
        if (!idle) return;
        [[fallthrough]];
    case SHCB_SH_HOLD:
        if (!idle) return;
        if (dataQueued(line) || (line->discRequested && !frameIsHead(line)))
            clientResume(line);
        else
            shListen(line);
        return;
    case SHCB_SH_RESUME:
        if (line->callRetry < SH_MAX_CLIENT_CALLS && line->frameRetry == 0) {
            line->state = SHCB_SH_REDIAL;
            ++line->callRetry;
            SHCB_TRACE(0xD00, "Line %d => set dial retry timer %ld ms", lineNo(line), long(SH_CLIENT_REDIAL_DELAY_MS));
            shSetTimer(line, SH_CLIENT_REDIAL_DELAY_MS);
            return;
        }
        SHCB_TRACE(0x200, "Line %d - Shorthold aborted after %ld. call / %ld. frame", lineNo(line),
                   long(line->callRetry), long(line->frameRetry));
        break;
    case SHCB_SH_REDIAL:
        if (idle) shListen(line);
        return;
    default:
        break;
    }
    shFlushQueues(line);
    if (line->discRequested) {
        // The disconnect asked for from above is complete once the line is
        // idle below. After a DISCONNECT the IDLE still follows (the default
        // operations pass it up); an IDLE on its own is the last event, and
        // kept here it would leave the line busy for good.
        if (idle) shDefaultEvent(line, ev);
        return;
    }
    if (!idle) {
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    }
    shDefaultEvent(line, ev);
}

void clientEvent(ShCbLine* line, IsdnEvent* ev) {
    switch (ev->event) {
    case ISDN_EVENT_SEND_DONE: {
        pktDesc* pkt = isdnEventPacket(ev);
        if (pkt == &line->framePkt) {
            if (line->state == SHCB_SH_REQUESTED || line->state == SHCB_SH_RESUME) {
                SHCB_TRACE(0xD00, "Line %d => set reply timer %ld ms", lineNo(line), long(SH_REPLY_TIMEOUT_MS));
                shSetTimer(line, SH_REPLY_TIMEOUT_MS);
            }
            shFrameSendDone(line, ev);
            clientTriggerSend(line);
            return;
        }
        line->idleTime = 0;
        clientTriggerSend(line);
        shDefaultEvent(line, ev);
        return;
    }
    case ISDN_EVENT_RECV_DONE:
        clientRecvDone(line, ev);
        return;
    case ISDN_EVENT_CONNECT:
        if (line->state == SHCB_CONNECTED) return;
        line->frameRetry = 0;
        shReplayConfig(line);
        shStartRecv(line);
        clientTriggerSend(line);
        return;
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT:
        line->state = SHCB_SH_RESUME;
        return;
    case ISDN_EVENT_DISCONNECT:
    case ISDN_EVENT_IDLE:
        clientLineDown(line, ev);
        return;
    case ISDN_EVENT_RING:
        clientRing(line, ev);
        return;
    case ISDN_EVENT_REASSIGN_HW:
        takeReassign(line, ev);
        return;
    case ISDN_EVENT_CHARGING:
    case ISDN_EVENT_CHARGETICK:
    case ISDN_EVENT_DATE:
    case ISDN_EVENT_FACILITY:
    case ISDN_EVENT_PPP_PRIVATE:
        shDefaultEvent(line, ev);
        return;
    default:
        return;
    }
}

uint32_t clientAccept(ShCbLine* line, IalAcceptParam* rec) {
    if (line->state != SHCB_OFFERING) return refuseInState(line, "clientAccept", "ACCEPT_CMD");
    line->attr = rec->attr;
    HandDown<IalAcceptParam> hd(rec, line, 0);
    return callLower(lower(line)->IfAccept, shLineId(line), rec);
}

uint32_t clientDisc(ShCbLine* line, IalDiscParam* rec) {
    switch (line->state) {
    case SHCB_SH_HOLD:
        // While the channel is still going the resume waits for IDLE.
        if (!frameIsHead(line) && !line->releasing) clientResume(line);
        line->discRequested = 1;
        return LAYER_OK;
    case SHCB_SH_REQUESTED:
    case SHCB_SH_REDIAL:
    case SHCB_SH_RESUME:
        line->discRequested = 1;
        return LAYER_OK;
    case SHCB_IDLE:
        return refuseInState(line, "clientDisc", "DISCONNECT_CMD");
    default:
        return wrapDisc(line, rec);
    }
}

uint32_t clientSend(ShCbLine* line, pktDesc* pkt) {
    switch (line->state) {
    case SHCB_CONNECTED:
        line->idleTime = 0;
        if (line->sendQueue) {
            // Frames held back during shorthold go first: keep the order.
            shAppendSend(line, pkt);
            clientTriggerSend(line);
            return LAYER_OK;
        }
        return callLower(lower(line)->IfSend, shLineId(line), pkt);
    case SHCB_SH_HOLD:
        shAppendSend(line, pkt);
        // While the channel is still going the resume waits for IDLE.
        if (!frameIsHead(line) && !line->releasing) clientResume(line);
        return LAYER_OK;
    case SHCB_SH_REQUESTED:
    case SHCB_SH_REDIAL:
    case SHCB_SH_RESUME:
        shAppendSend(line, pkt);
        return LAYER_OK;
    default:
        SHCB_TRACE(0x300, "clientSend - Line %d ==> not in CONNECTED state (0x%lx)", lineNo(line), long(line->state));
        return LAYER_BAD_STATE;
    }
}

uint32_t clientRecv(ShCbLine* line, pktDesc* pkt) {
    if (line->state == SHCB_CONNECTED) return callLower(lower(line)->IfRecv, shLineId(line), pkt);
    if (shIsShortholdState(line->state)) {
        shAppendRecv(line, pkt);
        return LAYER_OK;
    }
    SHCB_TRACE(0x300, "clientRecv - Line %d ==> not in CONNECTED state (0x%lx)", lineNo(line), long(line->state));
    return LAYER_BAD_STATE;
}

// ==== server ==================================================================================

void serverCallClient(ShCbLine* line) {
    if (shTimerRunning(line)) return;
    IalDialParam dial{};
    dial.cb.context = line;
    dial.cb.eventMask = SH_MASK_SERVER_CALL;
    dial.cb.cbHandler = genericCbHandler;
    dial.attr = line->attr;
    dial.attr.lineId = 0;
    dial.number = line->number;
    line->state = SHCB_SH_REDIAL;
    uint32_t r = callLower(lower(line)->IfDial, shLineId(line), &dial);
    if (r == LAYER_OK) return;
    // No call could be placed (the channel may still be going): try again
    // later, and give up like a failed re-establishment.
    SHCB_TRACE(0x300, "serverCallClient - Line %d ==> dial failed (0x%x)", lineNo(line), unsigned(r));
    ++line->callRetry;
    if (line->callRetry < SH_MAX_SERVER_RETRIES) {
        SHCB_TRACE(0xD00, "Line %d ==> set trigger timer", lineNo(line));
        shSetTimer(line, SH_SERVER_RETRY_MS);
        return;
    }
    shFinalDisc(line, ISDN_EVENT_DISCONNECT);
}

// Signals the client: Shorthold_Reconnect first, then a call that the client refuses.
void serverReconnect(ShCbLine* line) {
    if (!frameIsHead(line) && queueFrame(line, Shorthold_Reconnect)) {
        line->state = SHCB_SH_REDIAL;
        serverTriggerSend(line);
    }
    serverCallClient(line);
}

// Ends a held connection for a disconnect from above: Resume_Reject waits
// first in the queue and the client is called, so that it resumes and is
// told to close.
void serverCloseHeld(ShCbLine* line) {
    if (frameIsHead(line)) return;
    if (queueFrame(line, Resume_Reject)) {
        line->state = SHCB_CONNECTED;
        serverTriggerSend(line);
    }
    // A retry waits for its timer (a re-establishment failed): no call now,
    // and the line stays held so that the retry calls the client. Left
    // connected without a channel, its timeout would find nothing to do.
    if (shTimerRunning(line)) {
        line->state = SHCB_SH_HOLD;
        return;
    }
    serverCallClient(line);
}

// The event a final disconnect of the server's own (a frame the client should
// never send) passes up. The layer below reports no DISCONNECT for a release
// this layer asked for, only the IDLE at its end, and the layers above take an
// IDLE on a connected call for nothing: without the DISCONNECT their call
// would stay up without a channel. A disconnect asked for from above needs
// none (its IDLE completes it).
uint32_t serverByebyeEvent(const ShCbLine* line) { return line->discRequested ? 0 : ISDN_EVENT_DISCONNECT; }

void serverReply(ShCbLine* line, uint8_t type) {
    if (queueFrame(line, type)) {
        if (type == Resume_Reject) line->state = SHCB_CONNECTED;
        serverTriggerSend(line);
    } else if ((type == Resume_Ack || type == Resume_Reject) && !frameFree(line)) {
        // The block still carries an earlier frame (the Shorthold_Reconnect
        // that waited for this channel): the reply follows it, and no data
        // goes before it, which the client would take for a failure. A
        // Resume_Reject that waits so is the reply after which the line
        // closes, not the frame still out.
        line->pendingReply = type;
    }
}

void serverTimeout(ShCbLine* line) {
    switch (line->state) {
    case SHCB_SH_REQUESTED:
        // A hangup from above that waited for a release that did not come
        // lets the channel go now: its IDLE completes the hangup, and the
        // flush hands back any data. Data alone: the client is called as for
        // data while the call is held.
        if (line->discRequested)
            shFinalDisc(line, serverByebyeEvent(line));
        else if (dataQueued(line))
            serverReconnect(line);
        return;
    case SHCB_SH_HOLD:
    case SHCB_SH_REDIAL:
        SHCB_TRACE(0x300, "Line %d ==> Timeout, no dialin from client, retry", lineNo(line));
        serverCallClient(line);
        return;
    case SHCB_SH_RESUME:
        SHCB_TRACE(0x200, "Line %d ==> Timeout, no shorthold frame received, abort", lineNo(line));
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    default:
        SHCB_TRACE(0x300, "serverTimeout - Line %d ==> unexpected in state 0x%lx", lineNo(line), long(line->state));
        return;
    }
}

void serverRing(ShCbLine* line, IsdnEvent* ev) {
    ShCbAdapter* a = line->adapter;
    const IsdnNumber offered = ev->numberA; // handed back unchanged when refused
    // The caller in the form the line kept it from the call it accepted:
    // checked against the number-checking file (a number the file replaces
    // is kept as the replacement, and none gets the prefix), else prefixed.
    if (a->NumberChecking) {
        if (!numberCheck(shLineId(line), &ev->numberA)) {
            ev->cause = ISDN_CAUSE_REJECT;
            return;
        }
    } else {
        concatOAD(a, lineNo(line), &ev->numberA);
    }
    char incoming[ISDN_NUMBER_DIGITS];
    numberText(&ev->numberA, incoming);
    auto same = [&](const ShCbLine* l) {
        return l->number.numberLength && l->number.numberLength == ev->numberA.numberLength &&
               l->number.numberLength < ISDN_NUMBER_DIGITS &&
               std::memcmp(l->number.number, ev->numberA.number, l->number.numberLength) == 0;
    };
    bool match = false;
    if (ev->numberB.type & 0x80) {
        // A group ring: every line's connection is compared; the call is
        // taken only on the line whose connection it resumes, so that the
        // resumed data reach the right upper connection.
        for (uint32_t i = 0; i < a->numLines; ++i) {
            ShCbLine* l = &a->lines[i];
            if (!same(l)) continue;
            char cpn[ISDN_NUMBER_DIGITS];
            numberText(&l->number, cpn);
            SHCB_TRACE(0x1300, "compare - Line %d ==> cpn '%s' == incoming '%s'", int(i), cpn, incoming);
            if (l == line) match = true;
        }
    } else if (same(line)) {
        char cpn[ISDN_NUMBER_DIGITS];
        numberText(&line->number, cpn);
        SHCB_TRACE(0x1300, "compare - unique Line %d ==> cpn '%s' == incoming '%s'", lineNo(line), cpn, incoming);
        match = true;
    }
    if (!match) {
        ev->numberA = offered;
        ev->cause = ISDN_CAUSE_REJECT;
        return;
    }
    IalAcceptParam acc{};
    acc.cb.context = line;
    acc.cb.eventMask = SH_MASK_SERVER_RESUME_ACCEPT;
    acc.cb.cbHandler = genericCbHandler;
    acc.attr = line->attr;
    acc.attr.lineId = 0;
    if (callLower(lower(line)->IfAccept, shLineId(line), &acc) == LAYER_OK) {
        SHCB_TRACE(0xD00, "Line %d ==> cancel trigger timer", lineNo(line));
        shCancelTimer(line);
        line->state = SHCB_SH_RESUME;
    } else {
        SHCB_TRACE(0x200, "Line %d ==> Shorthold - ACCEPT call failed", lineNo(line));
        ev->numberA = offered;
        ev->cause = ISDN_CAUSE_REJECT;
    }
}

void serverFrame(ShCbLine* line, pktDesc* pkt, const ShRecognized& fr) {
    int n = lineNo(line);
    shcbTraceDump(0x1600, n, "recv frame", pkt->data, pkt->dataLen);
    switch (fr.type) {
    case Shorthold_Req:
        if (line->state == SHCB_SH_REQUESTED && frameFree(line)) {
            // The client asks again before the Shorthold_Ack reached it: the
            // Ack was lost, or is still on its way and crosses this request
            // (the client then releases the channel on it). Either way the
            // request is acknowledged again, so that the client holds the
            // connection and lets the channel go on an Ack, as the server
            // does then; a reject would leave the ends apart (one holding,
            // the other connected or gone). A disconnect asked for meanwhile
            // is done now.
            if (line->discRequested) {
                SHCB_TRACE(0x300, "Line %d ==> Shorthold_Req during 0x%lx rejected", n, long(line->state));
                lendBack(line, pkt);
                shFinalDisc(line, serverByebyeEvent(line));
                return;
            }
            std::memcpy(line->remoteAddress, fr.address, SH_NETADDR_SIZE);
            SHCB_TRACE(0x1A00, "RecvPkt - Line %d ==> Shorthold_Req accepted", n);
            queueFrame(line, Shorthold_Ack);
            serverTriggerSend(line);
        } else if (line->state != SHCB_CONNECTED) {
            SHCB_TRACE(0x300, "Line %d ==> Shorthold_Req during 0x%lx rejected", n, long(line->state));
            serverReply(line, Shorthold_Reject);
        } else if (line->ownMode == SH_MODE_OFF) {
            SHCB_TRACE(0x100, "Line %d ==> Shorthold_Req, but shorthold mode disabled", n);
            serverReply(line, Shorthold_Reject);
        } else if (line->number.numberLength == 0) {
            SHCB_TRACE(0x100, "Line %d ==> Shorthold_Req rejected, OAD missing", n);
            serverReply(line, Shorthold_Reject);
        } else {
            std::memcpy(line->remoteAddress, fr.address, SH_NETADDR_SIZE);
            SHCB_TRACE(0x1A00, "RecvPkt - Line %d ==> Shorthold_Req accepted", n);
            if (queueFrame(line, Shorthold_Ack)) {
                line->state = SHCB_SH_REQUESTED;
                line->holdAgreed = 0;
            }
            serverTriggerSend(line);
        }
        break;
    case Resume_Req:
        shCancelTimer(line);
        if (line->state == SHCB_SH_HOLD || line->state == SHCB_SH_REDIAL || line->state == SHCB_SH_RESUME) {
            line->state = SHCB_CONNECTED;
            line->callRetry = 0;
            bool same = std::memcmp(fr.address, line->remoteAddress, SH_NETADDR_SIZE) == 0;
            if (same && !line->discRequested) {
                SHCB_TRACE(0x100, "Line %d ==> Shorthold connection reestablished", n);
                serverReply(line, Resume_Ack);
                break;
            }
            if (same)
                SHCB_TRACE(0x1A00, "RecvPkt - Line %d ==> Resume_Req, send final close", n);
            else
                SHCB_TRACE(0x200, "Line %d ==> Resume_Req: Authentication failed, byebye", n);
        } else {
            SHCB_TRACE(0x300, "RecvPkt - Line %d ==> Resume_Req during 0x%lx rejected", n, long(line->state));
        }
        line->closeAfterReply = 1;
        serverReply(line, Resume_Reject);
        break;
    case Shorthold_Ack:
        SHCB_TRACE(0x300, "Line %d ==> Shorthold_Ack during 0x%lx ignored", n, long(line->state));
        break;
    case Resume_Ack:
        SHCB_TRACE(0x300, "Line %d ==> Resume_Ack during 0x%lx ignored", n, long(line->state));
        break;
    case Shorthold_Reject:
        SHCB_TRACE(0x300, "Line %d ==> Shorthold_Reject during 0x%lx ignored", n, long(line->state));
        break;
    case Resume_Reject:
        SHCB_TRACE(0x200, "Line %d ==> Resume_Reject unexpected by server, byebye", n);
        lendBack(line, pkt);
        shFinalDisc(line, serverByebyeEvent(line));
        return;
    case Shorthold_Reconnect:
        if (line->state == SHCB_CONNECTED) {
            SHCB_TRACE(0x200, "Line %d ==> Shorthold_Reconnect received, byebye", n);
            lendBack(line, pkt);
            shFinalDisc(line, serverByebyeEvent(line));
            return;
        }
        break;
    default:
        break;
    }
    lendBack(line, pkt);
    serverTriggerSend(line);
}

void serverRecvDone(ShCbLine* line, IsdnEvent* ev) {
    pktDesc* pkt = isdnEventPacket(ev);
    if (!pkt) return;
    if (ev->cause == ISDN_CAUSE_SHUTDOWN || pkt->status == ISDN_CAUSE_SHUTDOWN) {
        if (shIsShortholdState(line->state))
            shAppendRecv(line, pkt);
        else
            shDefaultEvent(line, ev);
        return;
    }
    ShRecognized fr;
    if (shRecognizeFrame(line, pkt, &fr) && fr.type >= Shorthold_Req && fr.type <= Shorthold_Reconnect) {
        serverFrame(line, pkt, fr);
        return;
    }
    if (line->state == SHCB_SH_HOLD || line->state == SHCB_SH_REDIAL || line->state == SHCB_SH_RESUME) {
        shAppendRecv(line, pkt);
        shFinalDisc(line, ISDN_EVENT_DISCONNECT);
        return;
    }
    shDefaultEvent(line, ev);
}

void serverLineDown(ShCbLine* line, IsdnEvent* ev) {
    bool idle = ev->event == ISDN_EVENT_IDLE;
    switch (line->state) {
    case SHCB_SH_REQUESTED:
        // The client lets the channel go on the Shorthold_Ack, with a
        // normal clearing. Before the Ack has gone out, or cleared for
        // another cause (the client's end out of order, the cable here
        // pulled), the call went for another reason and ends as when
        // connected: nobody holds it at the other end.
        if (!line->holdAgreed || (!idle && ev->cause != ISDN_CAUSE_NORMAL)) break;
        SHCB_TRACE(0x100, "Line %d ==> Shorthold established", lineNo(line));
        // The release came: data that waited for it call the client on its IDLE.
        shCancelTimer(line);
        line->state = SHCB_SH_HOLD;
        shDiscChannel(line, ISDN_CAUSE_NORMAL);
        if (!idle) return;
        [[fallthrough]];
    case SHCB_SH_HOLD:
        // As for the client, the channel must be idle before a call or a
        // listen can be placed on it. The line listens in any case: after
        // its own signalling call the layer below keeps that call's handler
        // record, which takes no RING, and the client's call back would go
        // unanswered.
        if (!idle) return;
        shListen(line);
        if (dataQueued(line) || frameIsHead(line))
            serverReconnect(line);
        else if (line->discRequested)
            // Asked while the channel was still going: nothing else would
            // ever end this connection if the client stays quiet.
            serverCloseHeld(line);
        return;
    case SHCB_SH_REDIAL:
    case SHCB_SH_RESUME:
        ++line->callRetry;
        if (line->callRetry < SH_MAX_SERVER_RETRIES) {
            line->state = SHCB_SH_HOLD;
            SHCB_TRACE(0xD00, "Line %d ==> set trigger timer", lineNo(line));
            shSetTimer(line, SH_SERVER_RETRY_MS);
            return;
        }
        SHCB_TRACE(0x400, "Line %d - unexpected state 0x%lx", lineNo(line), long(line->state));
        break;
    case SHCB_OFFERING:
    case SHCB_CONNECTED:
        break;
    default:
        SHCB_TRACE(0x400, "Line %d - unexpected state 0x%lx", lineNo(line), long(line->state));
        break;
    }
    shFlushQueues(line);
    shDefaultEvent(line, ev);
}

void serverEvent(ShCbLine* line, IsdnEvent* ev) {
    switch (ev->event) {
    case ISDN_EVENT_SEND_DONE: {
        pktDesc* pkt = isdnEventPacket(ev);
        if (pkt == &line->framePkt) {
            if (line->state == SHCB_SH_REQUESTED && ev->cause == ISDN_CAUSE_OK) line->holdAgreed = 1;
            shFrameSendDone(line, ev);
            bool replyQueued = false;
            if (line->pendingReply && frameFree(line)) {
                uint8_t type = line->pendingReply;
                line->pendingReply = 0;
                replyQueued = queueFrame(line, type);
                if (replyQueued && type == Resume_Reject) line->state = SHCB_CONNECTED;
            }
            serverTriggerSend(line);
            if (line->closeAfterReply && !replyQueued) {
                line->closeAfterReply = 0;
                shSetOps(line, &shCbDefaultOps);
            }
            return;
        }
        serverTriggerSend(line);
        shDefaultEvent(line, ev);
        return;
    }
    case ISDN_EVENT_RECV_DONE:
        serverRecvDone(line, ev);
        return;
    case ISDN_EVENT_CONNECT:
        switch (line->state) {
        case SHCB_OFFERING:
            line->discRequested = 0;
            line->closeAfterReply = 0;
            shDefaultEvent(line, ev);
            return;
        case SHCB_CONNECTED:
            return;
        case SHCB_SH_REDIAL:
            // The client answered the signalling call instead of refusing it.
            shFinalDisc(line, ISDN_EVENT_DISCONNECT);
            return;
        case SHCB_SH_RESUME:
            SHCB_TRACE(0xD00, "Line %d ==> set re-establish timer", lineNo(line));
            shSetTimer(line, SH_SERVER_RETRY_MS);
            [[fallthrough]];
        default:
            shReplayConfig(line);
            shStartRecv(line);
            serverTriggerSend(line);
            return;
        }
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT:
        shDiscChannel(line, ISDN_CAUSE_NORMAL);
        return;
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
        return;
    case ISDN_EVENT_RING:
        serverRing(line, ev);
        return;
    case ISDN_EVENT_DISCONNECT:
    case ISDN_EVENT_IDLE:
        serverLineDown(line, ev);
        return;
    case ISDN_EVENT_REASSIGN_HW:
        takeReassign(line, ev);
        return;
    default:
        shDefaultEvent(line, ev);
        return;
    }
}

uint32_t serverAccept(ShCbLine* line, IalAcceptParam* rec) {
    if (line->state != SHCB_OFFERING) return refuseInState(line, "serverAccept", "ACCEPT_CMD");
    line->attr = rec->attr;
    // As in the layers below: an accept refused below keeps the record that
    // offered the call.
    const cbContext offering = line->upper;
    line->upper = rec->cb;
    HandDown<IalAcceptParam> hd(rec, line, SH_MASK_ACCEPT_ADD);
    uint32_t r = callLower(lower(line)->IfAccept, shLineId(line), rec);
    if (r != LAYER_OK) line->upper = offering;
    return r;
}

// Arms the retry timer for what waits in 0x1000 for the channel's release,
// unless it already runs.
void armServerRetry(ShCbLine* line) {
    if (shTimerRunning(line)) return;
    SHCB_TRACE(0xD00, "Line %d ==> set trigger timer", lineNo(line));
    shSetTimer(line, SH_SERVER_RETRY_MS);
}

uint32_t serverDisc(ShCbLine* line, IalDiscParam* rec) {
    switch (line->state) {
    case SHCB_SH_HOLD:
        // While the channel is still going the IDLE that ends it calls the client.
        if (!line->releasing) serverCloseHeld(line);
        line->discRequested = 1;
        return LAYER_OK;
    case SHCB_SH_REQUESTED:
        // As for data: the release it waits for may never come.
        armServerRetry(line);
        [[fallthrough]];
    case SHCB_SH_REDIAL:
    case SHCB_SH_RESUME:
        line->discRequested = 1;
        return LAYER_OK;
    case SHCB_IDLE:
        return refuseInState(line, "serverDisc", "DISCONNECT_CMD");
    default:
        return wrapDisc(line, rec);
    }
}

uint32_t serverSend(ShCbLine* line, pktDesc* pkt) {
    switch (line->state) {
    case SHCB_CONNECTED:
        if (line->sendQueue) {
            shAppendSend(line, pkt);
            serverTriggerSend(line);
            return LAYER_OK;
        }
        return callLower(lower(line)->IfSend, shLineId(line), pkt);
    case SHCB_SH_REQUESTED:
    case SHCB_SH_HOLD:
    case SHCB_SH_REDIAL:
        shAppendSend(line, pkt);
        // While the channel is still up for the agreed release, or going, the
        // IDLE that ends it calls the client: a call placed now is refused
        // below (the line is not idle) and the data would wait for a retry.
        // A release that never comes (the client keeps the channel) must not
        // hold the data for ever: the retry timer then calls the client.
        if (line->state == SHCB_SH_REQUESTED) {
            armServerRetry(line);
            return LAYER_OK;
        }
        if (line->state == SHCB_SH_HOLD && line->releasing) return LAYER_OK;
        if (!frameIsHead(line)) serverReconnect(line);
        return LAYER_OK;
    case SHCB_SH_RESUME:
        shAppendSend(line, pkt);
        return LAYER_OK;
    default:
        SHCB_TRACE(0x300, "serverSend - Line %d ==> not in CONNECTED state (0x%lx)", lineNo(line), long(line->state));
        return LAYER_BAD_STATE;
    }
}

uint32_t serverRecv(ShCbLine* line, pktDesc* pkt) {
    if (line->state == SHCB_CONNECTED || line->state == SHCB_SH_RESUME)
        return callLower(lower(line)->IfRecv, shLineId(line), pkt);
    if (shIsShortholdState(line->state)) {
        shAppendRecv(line, pkt);
        return LAYER_OK;
    }
    SHCB_TRACE(0x300, "serverRecv - Line %d ==> not in CONNECTED state (0x%lx)", lineNo(line), long(line->state));
    return LAYER_BAD_STATE;
}

} // namespace

const ShCbLineOps shCbClientOps = {clientTimeout, clientEvent, clientTick, clientListen, clientDial,
                                   clientAccept,  clientDisc,  clientSend, clientRecv};
const ShCbLineOps shCbServerOps = {serverTimeout, serverEvent, nullptr,    serverListen, serverDial,
                                   serverAccept,  serverDisc,  serverSend, serverRecv};
