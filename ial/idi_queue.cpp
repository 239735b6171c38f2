// Entity request and indication queues: the traffic engine between a real
// line's state machine and its controller. Requests go out one at a time per
// line across both entities; return codes and indications from the
// controller's deferred context become IalIndication records on the adapter's
// queue and reach the line's handler from the 0 ms dispatch timer.
#include "ial/ial.h"

#include "ial/ial_call.h"
#include "ial/ial_trace.h"
#include "ial/idi_binding.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t REQ_TIMED_OUT = 1; // IalRequest pad[0]: its time-out record went up already

bool isSig(const iLnk* line, const ENTITY* e) { return e == &line->sigEnt; }
const char* entName(const iLnk* line, const ENTITY* e) { return isSig(line, e) ? "Sig" : "Net"; }

void armDispatch(iLnk* line) { sys_SetTimer(&line->adapter->dispatchTimer, 0); }

// Queues a record under the adapter lock (held by the caller); false when full.
bool queueRecord(iLnk* line, uint32_t ind, uint32_t error, uint32_t length, uint8_t* data, const uint8_t* copy,
                 uint32_t copyLength) {
    auto* rec = static_cast<IalIndication*>(queueAllocMsg(line->indQueue, sizeof(IalIndication) + copyLength));
    if (!rec) return false;
    rec->line = line;
    rec->ind = ind;
    rec->error = error;
    rec->length = length;
    rec->data = data;
    if (copy && copyLength) {
        uint8_t* behind = reinterpret_cast<uint8_t*>(rec) + sizeof(IalIndication);
        std::memcpy(behind, copy, copyLength);
        rec->data = behind;
        rec->length = copyLength;
    }
    queueCompleteMsg(line->indQueue, rec);
    return true;
}

void resetEntityId(iLnk* line, ENTITY* e) {
    uint8_t type = isSig(line, e) ? IDI_TYPE_SIG : IDI_TYPE_NET;
    if (e->Id != type) e->Id = type;
    if (ialWideId(line)) {
        e->e_no = 0;
        e->reserved2 = type;
    }
    if (isSig(line, e))
        line->sigId = IAL_ID_NONE;
    else
        line->netId = IAL_ID_NONE;
}

bool entityUnassigned(const iLnk* line, const ENTITY* e) {
    uint8_t type = isSig(line, e) ? IDI_TYPE_SIG : IDI_TYPE_NET;
    return e->Id == type;
}

bool sendNextFromQueue(iLnk* line);

// Hands the line's next request to its controller when none of its entities
// has one out. Entered with the adapter lock held; returns true with it still
// held when nothing went out, false with it released once a request went to
// the controller (the request call runs outside the lock). A line with a
// request out or none queued is answered at once.
inline bool sendNextLocked(iLnk* line) {
    if (line->sigEnt.Req || line->netEnt.Req) return true;
    if (queueIsEmpty(&line->reqQueue)) return true;
    return sendNextFromQueue(line);
}

// After a request went into the line's queue (adapter lock held): the same
// hold looks for the next request to send.
void sendQueued(iLnk* line) {
    if (sendNextLocked(line)) sys_ReleaseLock(&line->adapter->lock);
}

void idiRcEnque(iLnk* line, ENTITY* e);
void idiNetRcEnque(iLnk* line, ENTITY* e);
void idiSigIndEnque(iLnk* line, ENTITY* e);
void idiNetIndEnque(iLnk* line, ENTITY* e);
void idiNetEnque(iLnk* line, ENTITY* e);

// Return codes of signalling requests and of non-data network requests.
void idiRcEnque(iLnk* line, ENTITY* e) {
    const char* nm = entName(line, e);
    const uint16_t id = ialEntityId(line, e);
    IalRequest* cur = line->curReq;
    uint8_t* data = nullptr;
    const uint8_t rc = e->Rc;
    if (cur && cur->code != e->Req) {
        IAL_E("Line %d ==> %s_ID %d Rc 0x%x for outdated Req 0x%x !!", line->lineIndex, nm, id, rc, cur->code);
        e->Req = e->Rc = e->XCount = 0;
        return;
    }
    if (cur) {
        if (cur->handler) line->handler = cur->handler;
        data = cur->xbuf.data;
        queueFreeMsg(&line->reqQueue, cur);
        line->curReq = nullptr;
    } else {
        IAL_E("Line %d ==> %s_ID %d async Rc 0x%x !!", line->lineIndex, nm, id, rc);
    }
    line->reqTimer = 0;
    uint32_t ind = 0, error = 0;
    bool drop = false;
    if (rc >= 1 && rc <= 6) {
        error = ISDN_CAUSE_FAILURE;
    } else if (rc == OUT_OF_RESOURCES || rc == N_FLOW_CONTROL) {
        error = ISDN_CAUSE_E_RETRY;
    } else if (rc == ASSIGN_OK) {
        error = ISDN_CAUSE_ASSIGN_OK;
        uint16_t newId = ialEntityId(line, e);
        ind = newId;
        if (e->user[0] == 1) {
            line->sigId = newId;
            IAL_L("Line %d ==> Sig Entity %d assigned", line->lineIndex, newId);
        } else {
            line->netId = newId;
            IAL_L("Line %d ==> NL Entity %d assigned", line->lineIndex, newId);
        }
    } else if (rc == 0xE0) {
        error = ISDN_CAUSE_ASSIGN_KO;
    } else if (rc >= 0xE1 && rc <= 0xE7) {
        resetEntityId(line, e);
        error = e->Req == REMOVE ? ISDN_CAUSE_REMOVE_KO : ISDN_CAUSE_ASSIGN_KO;
    } else if (rc >= 0xE8 && rc <= 0xEE) {
        error = 0;
    } else if (rc == OK_FC) {
        error = ISDN_CAUSE_E_AGAIN;
    } else if (rc == TIMER_INT) {
        error = ISDN_CAUSE_TIMEOUT;
        if (e->Req == ASSIGN && entityUnassigned(line, e)) error = ISDN_CAUSE_ASSIGN_KO;
    } else if (rc == OK) {
        if (e->Req == 0) {
            IAL_E("Line %d ==> %s_ID %d Rc 0x%x for removed Req", line->lineIndex, nm, id, rc);
            drop = true;
        } else if (e->Req == REMOVE) {
            resetEntityId(line, e);
            error = ISDN_CAUSE_REMOVE_OK;
        } else {
            error = ISDN_CAUSE_OK;
        }
    } else {
        IAL_E("Line %d ==> %s_ID %d unknown RC 0x%x", line->lineIndex, nm, id, rc);
        drop = true;
    }
    (void)data;
    if (!drop && !queueRecord(line, ind, error, 0, nullptr, nullptr, 0))
        IAL_F("Line %d ==> internal %s queue overflow !!", line->lineIndex, nm);
    e->Req = e->Rc = e->XCount = 0;
    if (!drop) armDispatch(line);
}

// Return codes of network data requests (sent by reference).
void idiNetRcEnque(iLnk* line, ENTITY* e) {
    const uint8_t rc = e->Rc;
    if (rc == OK_FC) {
        line->fcActive += 1;
        IAL_L("Line %d ==> Flow Control ON", line->lineIndex);
        return;
    }
    IalRequest* cur = line->curReq;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    bool timedOut = false;
    if (cur) {
        data = cur->xbuf.data;
        length = cur->xbuf.length;
        timedOut = cur->pad[0] == REQ_TIMED_OUT;
        queueFreeMsg(&line->reqQueue, cur);
        line->curReq = nullptr;
    } else {
        IAL_E("Line %d ==> Net_ID %d async N_DATA Rc 0x%x", line->lineIndex, ialEntityId(line, e), rc);
    }
    uint32_t error;
    // Any final return code ends the flow control of the request, not only
    // OK: a count left over would hold the network time-outs off for good.
    if (line->fcActive > 0) {
        line->fcActive -= 1;
        IAL_L("Line %d ==> Flow Control OFF", line->lineIndex);
    }
    if (rc == OUT_OF_RESOURCES || rc == N_FLOW_CONTROL) {
        error = ISDN_CAUSE_E_RETRY;
    } else if (rc == TIMER_INT) {
        error = ISDN_CAUSE_TIMEOUT;
    } else if (rc == OK) {
        error = ISDN_CAUSE_OK;
    } else {
        error = ISDN_CAUSE_FAILURE;
        IAL_E("Line %d ==> Net_ID %d Rc 0x%x unexpected", line->lineIndex, ialEntityId(line, e), rc);
    }
    e->Req = 0;
    e->XCount = 0;
    line->reqTimer = 0;
    // The time-out already handed the frame back: a late return code must
    // not complete it a second time.
    if (timedOut) return;
    if (!queueRecord(line, ISDN_IND_N_SEND_DONE, error, length, data, nullptr, 0))
        IAL_F("Line %d ==> internal %s queue overflow !!", line->lineIndex, "Net");
    armDispatch(line);
}

// Copies an indication's look-ahead into a record. Outside input: the
// length is checked against what the look-ahead can hold.
void queueCopiedIndication(iLnk* line, ENTITY* e, uint32_t code, const char* nm) {
    uint32_t len = 0;
    const uint8_t* p = nullptr;
    if (e->RData) {
        len = static_cast<uint32_t>(e->RData[0] | (e->RData[1] << 8));
        p = e->RData + 2;
        if (len > IDI_LOOKAHEAD_MAX || (len == 1 && p[0] == 0)) len = 0;
    }
    if (code == ISDN_IND_INFO && len == 0) {
        // An empty INFO shows the line is alive: a data request that has
        // been out long gets more time.
        if (line->netEnt.Req && idiNetCarriesData(line->netEnt.Req) && line->reqTimer > 10000)
            line->reqTimer -= line->fcActive ? 8000 : 5000;
    } else if (!queueRecord(line, code, 0, len, nullptr, len ? p : nullptr, len)) {
        IAL_F("Line %d ==> internal %s queue overflow !!", line->lineIndex, nm);
    } else {
        armDispatch(line);
    }
    e->Ind = 0;
    e->RNR = IDI_RNR_DISCARD;
}

void idiSigIndEnque(iLnk* line, ENTITY* e) {
    if (e->Rc) {
        idiRcEnque(line, e);
        if (!e->Ind) return;
    }
    uint32_t code = ialSigIndCode(e->Ind);
    if (!code) {
        IAL_E("Line %d ==> Sig_ID %d unknown Ind 0x%x", line->lineIndex, ialEntityId(line, e), e->Ind);
        e->Ind = 0;
        e->RNR = IDI_RNR_DISCARD;
        return;
    }
    queueCopiedIndication(line, e, code, "Sig");
    if (code == ISDN_IND_CALL_IND && line->link && line->link->attr.bearerCaps == ISDN_BC_DATA &&
        line->link->attr.protocol == ISDN_PROTO_X75_UI) {
        if (queueRecord(line, ISDN_IND_N_CONNECT, 0, 0, nullptr, nullptr, 0)) armDispatch(line);
    }
}

void idiNetIndEnque(iLnk* line, ENTITY* e) {
    if (e->Rc) {
        if (e->Req && idiNetCarriesData(e->Req))
            idiNetRcEnque(line, e);
        else
            idiRcEnque(line, e);
        e->Rc = 0;
        if (!e->Ind) return;
    }
    if (e->Ind == N_DISC && e->Req && idiNetCarriesData(e->Req))
        IAL_E("Line %d ==> N_DISC while N_DATA pending", line->lineIndex);
    if (idiNetCarriesData(e->Ind)) {
        idiNetEnque(line, e);
        return;
    }
    uint32_t code = ialNetIndCode(e->Ind);
    if (!code) {
        IAL_E("Line %d ==> Net_ID %d unknown Ind 0x%x", line->lineIndex, ialEntityId(line, e), e->Ind);
        e->Ind = 0;
        e->RNR = IDI_RNR_DISCARD;
        return;
    }
    queueCopiedIndication(line, e, code, "Net");
}

void idiNetEnque(iLnk* line, ENTITY* e) {
    const uint8_t ind = e->Ind;
    const uint32_t code = ialNetIndCode(ind);
    Link* l = line->link;
    pktDesc* buf = nullptr;
    uint32_t len = 0;
    if (e->RState == IDI_RSTATE_COPIED) {
        e->Ind = 0;
        e->RNR = IDI_RNR_DISCARD;
        buf = line->copyBuf;
        line->copyBuf = nullptr;
        if (!buf) {
            IAL_E("Line %d ==> copied data without IDI copy buffer", line->lineIndex);
            e->RNum = 0;
            e->RBufs = nullptr;
            return;
        }
        len = e->RDataLen;
        if (len == 0 || len > buf->bufSize || len > IAL_MAX_RECV) {
            IAL_E("Line %d ==> recv %ld bytes (max. %ld) !!", line->lineIndex, static_cast<long>(len),
                  static_cast<long>(IAL_MAX_RECV));
            if (l) ialRecvBufFree(l, buf);
            e->RNum = 0;
            e->RBufs = nullptr;
            return;
        }
        buf->dataLen = len;
    } else {
        // Data not yet in a reserved buffer take one from the pool, a walk in
        // which each step loads the next link from the descriptor before: the
        // pool's lines are asked for now, all at once.
        if (l && !line->copyBuf) ialRecvPoolPrefetch(l);
        uint32_t la = e->RData ? static_cast<uint32_t>(e->RData[0] | (e->RData[1] << 8)) : 0;
        len = e->RState == IDI_RSTATE_MORE ? e->RDataLen : la;
        e->Ind = 0;
        e->RNR = IDI_RNR_DISCARD;
        if (len == 0 || len > IAL_MAX_RECV || la > IDI_LOOKAHEAD_MAX ||
            (e->RState == IDI_RSTATE_COMPLETE && la != len)) {
            IAL_E("Line %d ==> recv %ld bytes (max. %ld) !!", line->lineIndex, static_cast<long>(len),
                  static_cast<long>(IAL_MAX_RECV));
            return;
        }
        // Not connected yet, but the far end may be and may send: the
        // answerer of our N_CONNECT, and the caller, which has our
        // N_CONNECT_ACK before its return code reaches us. The frame is
        // offered again later, not lost.
        if (line->state == ISDN_LINK_CONN_ACK_WAIT || line->state == ISDN_LINK_N_CONN_ACK) {
            e->Ind = ind;
            e->RNR = IDI_RNR_NOT_READY;
            IAL_L("Line %d ==> CONN_ACK indication isn't processed, retry later", line->lineIndex);
            return;
        }
        if (line->state != ISDN_LINK_CONNECTED || !l) {
            IAL_E("Line %d ==> not connected, recv data discarded", line->lineIndex);
            return;
        }
        if (!line->copyBuf) buf = ialRecvBufAlloc(l, len);
        if (!buf) {
            line->recvMiss += 1;
            if (line->recvMiss > 19) {
                IAL_E("Line %d ==> no more recv buffers available !!", line->lineIndex);
            } else {
                e->Ind = ind;
                e->RNR = IDI_RNR_NOT_READY;
            }
            return;
        }
        line->recvMiss = 0;
        if (e->RState == IDI_RSTATE_MORE) {
            line->copyBuf = buf;
            line->copyDesc.length = static_cast<uint16_t>(buf->bufSize > 0xFFFF ? 0xFFFF : buf->bufSize);
            line->copyDesc.data = buf->data;
            e->RBufs = &line->copyDesc;
            e->RNum = 1;
            e->RNR = IDI_RNR_ACCEPT;
            e->Ind = ind;
            return;
        }
        std::memcpy(buf->data, e->RData + 2, len);
        buf->dataLen = len;
    }
    e->RNum = 0;
    e->RBufs = nullptr;
    if (!queueRecord(line, code, ISDN_CAUSE_OK, len, reinterpret_cast<uint8_t*>(buf), nullptr, 0)) {
        IAL_E("Line %d ==> Net_Ind queue full, delete frame !!", line->lineIndex);
        if (l) ialRecvBufFree(l, buf);
        return;
    }
    armDispatch(line);
}

void fakeReplyLocked(iLnk* line, uint32_t error, uint32_t ind) {
    if (!queueRecord(line, ind, error, 0, nullptr, nullptr, 0))
        IAL_F("Line %d ==> internal queue overflow (idiFakeReply) !!", line->lineIndex);
}

// Queues one request message. True with the adapter lock still held (the
// caller looks for the next request to send in the same hold), false
// without it when the queue is full.
bool enqueueHeld(iLnk* line, uint8_t type, uint8_t code, const uint8_t* data, uint32_t length, bool byReference,
                 IalHandler handler);

bool enqueue(iLnk* line, uint8_t type, uint8_t code, const uint8_t* data, uint32_t length, bool byReference,
             IalHandler handler) {
    sys_AcquireLock(&line->adapter->lock);
    return enqueueHeld(line, type, code, data, length, byReference, handler);
}

// enqueue() entered with the adapter lock already held.
bool enqueueHeld(iLnk* line, uint8_t type, uint8_t code, const uint8_t* data, uint32_t length, bool byReference,
                 IalHandler handler) {
    IAL_CONTEXT* a = line->adapter;
    uint32_t copy = byReference ? 0 : length + 1;
    auto* r = static_cast<IalRequest*>(queueAllocMsg(&line->reqQueue, sizeof(IalRequest) + copy));
    if (!r) {
        sys_ReleaseLock(&a->lock);
        IAL_F("Line %d ==> request queue full, Req 0x%x lost", line->lineIndex, code);
        return false;
    }
    std::memset(r, 0, sizeof *r);
    r->type = type;
    r->code = code;
    r->handler = handler;
    if (byReference) {
        r->xbuf.data = const_cast<uint8_t*>(data);
        r->xbuf.length = static_cast<uint16_t>(length);
    } else {
        uint8_t* d = ialRequestData(r);
        if (length && data) std::memcpy(d, data, length);
        d[length] = 0;
        r->xbuf.data = d;
        r->xbuf.length = static_cast<uint16_t>(length + 1);
    }
    queueCompleteMsg(&line->reqQueue, r);
    return true;
}

} // namespace

// ---- codes and names ----------------------------------------------------------------------------

uint32_t ialSigIndCode(uint8_t ind) {
    if (ind >= 1 && ind <= 16) return 0x3100000u | (1u << (ind - 1));
    if (ind == FACILITY_IND) return ISDN_IND_CHARGEFAC;
    if (ind == SIG_REMOVED_IND) return ISDN_IND_SIG_REMOVED;
    return 0;
}

uint32_t ialNetIndCode(uint8_t ind) {
    if (ind >= 1 && ind <= 13) return 0x3200000u | (1u << (ind - 1));
    if (ind == 254) return ISDN_IND_N_DISC;
    return 0;
}

bool ialWideId(const iLnk* line) { return line->card && (line->card->extended_features & WIDE_ID); }

uint16_t ialEntityId(const iLnk* line, const ENTITY* e) { return idiEntityId(e, ialWideId(line)); }

const char* idiSigReqName(const ENTITY* e) {
    if (e->Req == 255) return "REMOVE";
    if (e->Req == 254) return "U_REMOVE";
    bool unassigned = e->Id == IDI_TYPE_SIG || (e->Rc >= 0xE0 && e->Rc <= 0xEF);
    if (unassigned) return e->Req == 1 ? "ASSIGN" : "???";
    return idiSigReqName(e->Req, true);
}

const char* idiNetReqName(const ENTITY* e) {
    if (e->Req == 255) return "N_REMOVE";
    if (e->Req == 254) return "U_REMOVE";
    bool unassigned = e->Id == IDI_TYPE_NET || (e->Rc >= 0xE0 && e->Rc <= 0xEF);
    if (unassigned) return e->Req == 1 ? "N_ASSIGN" : "???";
    return idiNetReqName(e->Req, true);
}

// ---- receive buffers ----------------------------------------------------------------------------

pktDesc* ialRecvBufAlloc(Link* link, uint32_t length) {
    for (pktDesc** at = &link->recvPool; *at; at = &(*at)->next) {
        pktDesc* p = *at;
        if (p->dataLen != 0) {
            IAL_E("Line %d ==> inconsistent recv buffer %p (length %u)", link->lineIndex, static_cast<void*>(p),
                  p->dataLen);
            continue;
        }
        if (p->bufSize >= length) {
            *at = p->next;
            p->next = nullptr;
            return p;
        }
    }
    return nullptr;
}

void ialRecvBufFree(Link* link, pktDesc* buf) {
    buf->dataLen = 0;
    ialRecvSpanAdd(link, buf);
    pktDesc** at = &link->recvPool;
    while (*at && (*at)->bufSize <= buf->bufSize) at = &(*at)->next;
    buf->next = *at;
    *at = buf;
}

// ---- requests ------------------------------------------------------------------------------------

void idiSigEnque(iLnk* line, uint8_t code, const uint8_t* data, uint32_t length, IalHandler handler) {
    if (!data) length = 0;
    if (length > IAL_REQ_QUEUE_SIZE) {
        IAL_F("Line %d ==> signalling request 0x%x of %u bytes refused", line->lineIndex, code, length);
        return;
    }
    if (enqueue(line, IAL_REQ_SIG, code, data, length, false, handler)) sendQueued(line);
}

namespace {

bool sendableData(iLnk* line, const uint8_t* data, int32_t length) {
    if (data && length > 0 && length <= static_cast<int32_t>(IAL_MAX_SEND)) return true;
    IAL_E("Line %d ==> can't send data buffer %p/len %d", line->lineIndex, static_cast<const void*>(data),
          static_cast<int>(length));
    return false;
}

} // namespace

void idiNetDataEnqueHeld(iLnk* line, uint8_t code, const uint8_t* data, int32_t length) {
    if (!sendableData(line, data, length)) {
        sys_ReleaseLock(&line->adapter->lock);
        return;
    }
    if (enqueueHeld(line, IAL_REQ_NET, code, data, static_cast<uint32_t>(length), true, nullptr)) sendQueued(line);
}

void idiNetReqEnque(iLnk* line, uint8_t code, const uint8_t* data, int32_t length, IalHandler handler) {
    if (idiNetCarriesData(code)) {
        if (!sendableData(line, data, length)) return;
        if (enqueue(line, IAL_REQ_NET, code, data, static_cast<uint32_t>(length), true, handler)) sendQueued(line);
        return;
    }
    IAL_CONTEXT* a = line->adapter;
    if (code == N_CONNECT || code == N_CONNECT_ACK) {
        sys_AcquireLock(&a->lock);
        if (line->copyBuf) {
            IAL_E("Line %d ==> IDI copy buffer (%p) reset !!", line->lineIndex, static_cast<void*>(line->copyBuf));
            // The reserved buffer goes back to the pool: it is the upper
            // layer's and must come back to it.
            if (line->link) ialRecvBufFree(line->link, line->copyBuf);
            line->copyBuf = nullptr;
        }
        sys_ReleaseLock(&a->lock);
    }
    if (code == N_CONNECT && !line->link) {
        IAL_F("Line %d ==> Link structure is not available!!", line->lineIndex);
        return;
    }
    if ((code == N_CONNECT || code == N_CONNECT_ACK) && line->link &&
        line->link->attr.bearerCaps == ISDN_BC_DATA && line->link->attr.protocol == ISDN_PROTO_X75_UI) {
        // X.75 with UI frames has no network connection to make: answer it here.
        sys_AcquireLock(&a->lock);
        if (handler) line->handler = handler;
        fakeReplyLocked(line, ISDN_CAUSE_OK, 0);
        if (code == N_CONNECT) fakeReplyLocked(line, 0, ISDN_IND_N_CONNECT_ACK);
        sys_SetTimer(&a->dispatchTimer, 0);
        sys_ReleaseLock(&a->lock);
        return;
    }
    if (length < 0 || !data) length = 0;
    if (length > static_cast<int32_t>(IAL_REQ_QUEUE_SIZE)) {
        IAL_F("Line %d ==> network request 0x%x of %d bytes refused", line->lineIndex, code, static_cast<int>(length));
        return;
    }
    if (enqueue(line, IAL_REQ_NET, code, data, static_cast<uint32_t>(length), false, handler)) sendQueued(line);
}

void idiFakeReply(iLnk* line, uint32_t error, uint32_t ind) {
    IAL_CONTEXT* a = line->adapter;
    sys_AcquireLock(&a->lock);
    fakeReplyLocked(line, error, ind);
    sys_ReleaseLock(&a->lock);
}

namespace {

// sendNextLocked() for a line whose queue may hold a request.
bool sendNextFromQueue(iLnk* line) {
    IAL_CONTEXT* a = line->adapter;
    for (;;) {
        if (line->sigEnt.Req || line->netEnt.Req) return true;
        uint32_t len = 0;
        auto* r = static_cast<IalRequest*>(queuePeekMsg(&line->reqQueue, &len));
        if (!r) return true;
        ENTITY* e;
        if (r->type == IAL_REQ_SIG) {
            e = &line->sigEnt;
        } else if (r->type == IAL_REQ_NET) {
            e = &line->netEnt;
        } else {
            IAL_F("Line %d ==> send - illegal type %d/req 0x%x", line->lineIndex, r->type, r->code);
            queueFreeMsg(&line->reqQueue, r);
            continue;
        }
        e->Req = r->code;
        e->ReqCh = 0;
        line->curReq = r;
        e->XCount = 1;
        e->XBufs = &r->xbuf;
        if (r->code != UREMOVE) line->reqTimer = 1;
        sys_ReleaseLock(&a->lock);
        IAL_V("Line %d ==> %s_ID %d send  Req '%s' - ptr %p", line->lineIndex, isSig(line, e) ? "Sig" : "Net",
              ialEntityId(line, e), isSig(line, e) ? idiSigReqName(e) : idiNetReqName(e), static_cast<void*>(e));
        if (HwLineStats* st = line->link ? line->link->stats : &a->hwInfo->lineStats[line->lineIndex]) {
            if (isSig(line, e))
                ++st->sigReqCnt;
            else
                ++st->netReqCnt;
        }
        sys_IdiRequest(line, e);
        if (r->code == UREMOVE) {
            // No return code follows a UREMOVE: the request is over once sent.
            sys_AcquireLock(&a->lock);
            if (line->curReq == r) {
                queueFreeMsg(&line->reqQueue, r);
                line->curReq = nullptr;
                e->Req = 0;
                e->XCount = 0;
            }
            continue;
        }
        return false;
    }
}

} // namespace

void idiSendNextReq(iLnk* line) {
    IAL_CONTEXT* a = line->adapter;
    sys_AcquireLock(&a->lock);
    if (sendNextLocked(line)) sys_ReleaseLock(&a->lock);
}

// ---- callback and dispatch ------------------------------------------------------------------------

namespace {

// The states of a call's release, from the network disconnect or the N_DISC
// down to the line listening again.
bool releaseState(uint32_t state) {
    switch (state) {
    case ISDN_LINK_DISC_REQ: case ISDN_LINK_NDISC_IND: case ISDN_LINK_DISC_ACK: case ISDN_LINK_REMOVE:
    case ISDN_LINK_HANGUP_REQ: case ISDN_LINK_HANGUP_IND: case ISDN_LINK_IDLE: case ISDN_LINK_LISTEN_REQ:
    case ISDN_LINK_LISTENING: return true;
    default: return false;
    }
}

} // namespace

void idiCallback(ENTITY* e) {
    if (!e) return;
    const uint32_t adapter = e->user[1] >> 10;
    const uint32_t lineIndex = e->user[1] & 0x3FF;
    iLnk* line = ialGetILnk((adapter << 16) | lineIndex);
    if (!line) {
        IAL_F("idiCallback - Adapter %d / Line %d ==> Link not found !!", static_cast<int>(adapter),
              static_cast<int>(lineIndex));
        return;
    }
    ENTITY* mine = e->user[0] == 1 ? &line->sigEnt : e->user[0] == 2 ? &line->netEnt : nullptr;
    if (mine != e) {
        IAL_F("Line %d ==> inconsistent ENTITY addr %p != %p", line->lineIndex, static_cast<void*>(e),
              static_cast<void*>(mine));
        return;
    }
    ialLinePrefetch(line);
    IAL_CONTEXT* a = line->adapter;
    sys_AcquireLock(&a->lock);
    if (line->savedState) {
        if (line->state != line->savedState && releaseState(line->state)) {
            // The time-out has moved the line on to a release, which has
            // queued its own requests: an answer that comes late does not
            // take it back to where the request left it.
            IAL_L("Line %d ==> State 0x%x kept, saved state 0x%x dropped", line->lineIndex, line->state,
                  line->savedState);
        } else {
            IAL_L("Line %d ==> State 0x%x -> 0x%x", line->lineIndex, line->state, line->savedState);
            line->state = line->savedState;
        }
        line->savedState = 0;
    }
    IAL_V("Line %d ==> %s_ID %d Req %d Rc 0x%x Ind %d cpl %d Len %d", line->lineIndex, isSig(line, e) ? "Sig" : "Net",
          ialEntityId(line, e), e->Req, e->Rc, e->Ind, e->RState, e->RDataLen);
    // A return code for an entity whose unconditional removal was sent while
    // its request before it was out is first that request's answer: the
    // controller may have refused the removal as busy then. The removal stays
    // and is asked for again, once, unless that answer took the entity's Id
    // (a REMOVE's): the controller has let go of it then.
    const uint32_t before = isSig(line, e) ? 1u : 2u;
    bool removeAgain = false;
    if (e->Req == UREMOVE && e->Rc && (line->removeAfterReq & before) && e->Id != 0 && !entityUnassigned(line, e)) {
        line->removeAfterReq &= ~before;
        IAL_L("Line %d ==> %s_ID %d Rc 0x%x of the request before its REMOVE", line->lineIndex,
              isSig(line, e) ? "Sig" : "Net", ialEntityId(line, e), e->Rc);
        e->Rc = 0;
        removeAgain = true;
    }
    // The controller's report that the entity went (a multiplexer's, whose
    // controller behind it stopped) while its ASSIGN was out: that ASSIGN is
    // never answered any more, and nothing the line had queued behind it is
    // sent. Left out, a reset would keep the line down waiting for it.
    // Told of the signalling entity, the report covers the line's network
    // ASSIGN still out too: it went to the same controller, and a
    // multiplexer tells its network entities nothing.
    ENTITY* lost = e->Ind == SIG_REMOVED_IND && e->Req == ASSIGN && !e->Rc ? e : nullptr;
    if (e->Ind == SIG_REMOVED_IND && isSig(line, e) && line->netEnt.Req == ASSIGN && line->netId == IAL_ID_NONE)
        lost = &line->netEnt;
    if (lost) {
        lost->Req = 0;
        line->curReq = nullptr;
        line->reqTimer = 0;
        queueReset(&line->reqQueue);
    }
    if (!removeAgain || e->Ind) {
        if (isSig(line, e))
            idiSigIndEnque(line, e);
        else
            idiNetIndEnque(line, e);
    }
    // The hold that queued the answer looks for the line's next request.
    if (sendNextLocked(line)) sys_ReleaseLock(&a->lock);
    if (removeAgain) {
        e->XCount = 0;
        sys_IdiRequest(line, e);
    }
}

void ialIndDeque(IAL_CONTEXT* a) {
    if (!a) return;
    // One hold frees a handled record and takes the next one; the line's
    // next request is looked for in the same hold when the line is this
    // adapter's.
    sys_AcquireLock(&a->lock);
    for (;;) {
        uint32_t len = 0;
        auto* rec = static_cast<IalIndication*>(queuePeekMsg(&a->indQueue, &len));
        sys_ReleaseLock(&a->lock);
        if (!rec) return;
        iLnk* line = rec->line;
        bool held = false;
        if (line) {
            ialLinePrefetch(line);
            if (line->handler) {
                if (line->waitTimer > 0 && rec->ind == line->waitInd) ialClearAwait(line);
                line->handler(line, rec);
            } else {
                IAL_E("Line %d ==> no installed callback handler !!", line->lineIndex);
            }
            if (line->adapter == a) {
                sys_AcquireLock(&a->lock);
                held = sendNextLocked(line);
            } else {
                idiSendNextReq(line);
            }
        } else {
            IAL_F("ialIndDeque ==> no valid callback context found !!");
        }
        if (!held) sys_AcquireLock(&a->lock);
        queueFreeMsg(&a->indQueue, rec);
    }
}

// ---- awaited indications -------------------------------------------------------------------------------

int32_t ialAwaitInd(iLnk* line, uint32_t ind, int32_t timeoutMs) {
    if (ind == line->waitInd) {
        ialClearAwait(line);
        return 0;
    }
    line->waitInd = ind;
    line->waitTimer = timeoutMs + 1;
    return line->waitTimer;
}

int32_t ialNoteInd(iLnk* line, uint32_t ind) {
    if (line->waitTimer <= 0) {
        line->waitInd = ind;
        line->waitTimer = 0;
        return 0;
    }
    IAL_E("Waiting for Ind 0x%x - Ind 0x%x lost", line->waitInd, ind);
    return line->waitTimer;
}

void ialClearAwait(iLnk* line) {
    line->waitInd = 0;
    line->waitTimer = 0;
}

// ---- supervision -------------------------------------------------------------------------------------------

void idiReqTimeout(iLnk* line, ENTITY* e, const char* which) {
    IAL_CONTEXT* a = line->adapter;
    const uint32_t adapter = ialAdapterIndex(a);
    IAL_E("Line %d ==> Adapter %d - %s request timed out", line->lineIndex, static_cast<int>(adapter), which);
    sys_AcquireLock(&a->lock);
    line->reqTimer = 1;
    line->handler = ialIndIdle;
    uint32_t error = ISDN_CAUSE_TIMEOUT, ind = 0, length = 0;
    uint8_t* data = nullptr;
    if (e->Req == ASSIGN && entityUnassigned(line, e)) {
        error = ISDN_CAUSE_ASSIGN_KO;
    } else if (!isSig(line, e) && idiNetCarriesData(e->Req)) {
        ind = ISDN_IND_N_SEND_DONE;
        if (line->curReq) {
            data = line->curReq->xbuf.data;
            length = line->curReq->xbuf.length;
            line->curReq->pad[0] = REQ_TIMED_OUT;
        }
    }
    if (!queueRecord(line, ind, error, length, data, nullptr, 0))
        IAL_F("Line %d ==> internal %s queue overflow !!", line->lineIndex, which);
    IAL_E("Line %d ==> %s_ID %d enque synthetic Rc 0x%x - Req '%s'", line->lineIndex, which, ialEntityId(line, e),
          TIMER_INT, isSig(line, e) ? idiSigReqName(e) : idiNetReqName(e));
    sys_SetTimer(&a->dispatchTimer, 0);
    sys_ReleaseLock(&a->lock);
    char lineText[16];
    std::snprintf(lineText, sizeof lineText, "ISDN%u", static_cast<unsigned>(line->lineIndex) + 1);
    uint32_t number = 0, nameLength = 0;
    char* name = nullptr;
    void* cfglib = nullptr;
    wmpGetInstance(adapter, &number, &name, &nameLength, &cfglib);
    DBG_EVENT(EVENT_FATAL_TIMEOUT, lineText, name ? name : "", static_cast<const char*>(nullptr));
}

namespace {

// A network request that was still out when its time-out had come once
// already, a NoAnswerTimeout earlier. An answer within that time lets the
// release go on as usual; now the instance is reset where that restarts the
// controller.
void netRequestStillOut(iLnk* line) {
    const char* name = idiNetReqName(&line->netEnt);
    IAL_E("Line %d ==> %s request still unanswered after its time-out", line->lineIndex, name);
    ialResetForUnanswered(line, name);
}

} // namespace

int idiIfCheck(iLnk* line, uint32_t intervalMs) {
    // A reset under way sets its lines up itself once the controller is back,
    // and an unloaded controller's lines wait for its load.
    if (line->state == ISDN_LINK_DOWN && !line->adapter->resetRunning && !line->adapter->unloaded)
        ialSigInitialize(line);
    if (line->state == ISDN_LINK_DEAD) return -1;
    ialSigRelisten(line);
    IAL_CONTEXT* a = line->adapter;
    sys_AcquireLock(&a->lock);
    if (line->reqTimer) {
        line->reqTimer += intervalMs;
        if (line->reqTimer > line->reqTimeout) {
            if (line->sigEnt.Req) {
                line->reqTimer = 0;
                if (!line->savedState) line->savedState = line->state ? line->state : ISDN_LINK_DOWN;
                sys_ReleaseLock(&a->lock);
                idiReqTimeout(line, &line->sigEnt, "Sig");
                sys_AcquireLock(&a->lock);
            } else if (line->netEnt.Req) {
                if (line->fcActive) {
                    line->reqTimer = 1;
                    IAL_L("idiIfCheck: Line %d Flow Control ACTIVE", line->lineIndex);
                } else {
                    if (!line->savedState) line->savedState = line->state;
                    // The clock runs on (the time-out restarts it): the
                    // release the first time-out starts is queued behind the
                    // request, and a request the next time-out still finds
                    // out holds the line for good unless the controller is
                    // made to let go of it.
                    IalRequest* cur = line->curReq;
                    const bool again = cur && cur->type == IAL_REQ_NET && cur->pad[0] == REQ_TIMED_OUT;
                    if (cur) cur->pad[0] = REQ_TIMED_OUT;
                    if (again) line->reqTimer = 1;
                    sys_ReleaseLock(&a->lock);
                    if (again)
                        netRequestStillOut(line);
                    else
                        idiReqTimeout(line, &line->netEnt, "Net");
                    sys_AcquireLock(&a->lock);
                }
            }
        }
    }
    if (line->waitTimer > 0) {
        line->waitTimer -= static_cast<int32_t>(intervalMs);
        if (line->waitTimer < 0) {
            // Handed to the handler through the dispatcher, never called from
            // here: the 0 ms dispatcher may be running the same handler.
            uint32_t missing = line->waitInd;
            ialClearAwait(line);
            IAL_E("idiIfCheck: Line %d ==> force TIMEOUT for missing 0x%x indication", line->lineIndex, missing);
            if (queueRecord(line, missing, ISDN_CAUSE_TIMEOUT, 0, nullptr, nullptr, 0))
                sys_SetTimer(&a->dispatchTimer, 0);
            else
                IAL_F("Line %d ==> internal queue overflow (idiIfCheck) !!", line->lineIndex);
        }
    }
    const bool stuck = line->savedState != 0;
    sys_ReleaseLock(&a->lock);
    if (stuck) IAL_E("idiIfCheck: Line %d stuck (saved state 0x%x)", line->lineIndex, line->savedState);
    return stuck ? 1 : 0;
}

// ---- removed controllers ------------------------------------------------------------------------------------

void dummy_request(ENTITY* e) {
    if (!e) {
        IAL_F("dummy_request: Missing parameter!");
        return;
    }
    if (e->Req == 0) return; // synchronous requests get no answer
    const int adapter = e->user[1] >> 10, lineIndex = e->user[1] & 0x3FF;
    const bool sig = e->user[0] != 2;
    if (e->Id & 0x1F) {
        e->Rc = UNKNOWN_COMMAND;
        IAL_E("Adapter %d Line %d ==> reject request %s", adapter, lineIndex, sig ? idiSigReqName(e) : idiNetReqName(e));
    } else if (e->Req == ASSIGN) {
        e->Rc = 0xE1;
        IAL_E("Adapter %d Line %d ==> reject assign 0x%x request", adapter, lineIndex, e->Req);
    } else {
        e->Rc = UNKNOWN_COMMAND;
        IAL_E("Adapter %d Line %d ==> reject illegal request %s", adapter, lineIndex,
              sig ? idiSigReqName(e) : idiNetReqName(e));
    }
    e->Ind = 0;
    e->RState = IDI_RSTATE_RC;
    if (e->callback) e->callback(e);
}
