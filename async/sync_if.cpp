// The async/sync conversion layer: calls pass through to the IDI abstraction
// layer below, events rise through asyncCbHandler, and on each connected line
// frames are converted by the framing the call turned out to use.
#include "async/sync_if.h"

#include "ial/hwinfo.h"
#include "ial/line_layer.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstring>

AsyncAdapter* asyncAdapters[kLayerMaxAdapters];
uint32_t asyncAdapterCount;

namespace {

constexpr const char* kCheckFcsName = "CheckFCS";
constexpr const char* kCheckFcsEnv = "VendorSpecific\\CheckFCS";

const LayerIf kAsyncIf = {asyncIfDeinit, asyncIfConfig, asyncIfListen, asyncIfDial,
                          asyncIfAccept, asyncIfDisc,   asyncIfSend,   asyncIfRecv};

bool pppCapable(uint32_t bearer) {
    switch (bearer) {
    case ISDN_BC_DATA:
    case ISDN_BC_MODEM:
    case ISDN_BC_V110:
    case ISDN_BC_GSM:
    case ISDN_BC_V120:
        return true;
    default:
        return false;
    }
}

// Framing of an accepted call (also after a second CONNECT): a synchronous
// protocol on a PPP-capable bearer is detected from the first bytes.
uint32_t acceptFraming(const connAttr& a) {
    if (!pppCapable(a.bearerCaps)) return ASYNC_FRAMING_RAW;
    return isdnProtocolIsSync(a.protocol) ? ASYNC_FRAMING_UNKNOWN : ASYNC_FRAMING_ASYNC_PPP;
}

uint32_t dialFraming(const connAttr& a) {
    if (pppCapable(a.bearerCaps))
        return isdnProtocolIsSync(a.protocol) ? ASYNC_FRAMING_SYNC_PPP : ASYNC_FRAMING_ASYNC_PPP;
    if (a.bearerCaps == ISDN_BC_VOICE && a.protocol == ISDN_PROTO_SPEECH_TRANSPARENT)
        return ASYNC_FRAMING_SYNC_PPP;
    return ASYNC_FRAMING_RAW;
}

AsyncAdapter* adapterOf(LineID id) {
    if (id >= kLineIdLimit) return nullptr;
    uint32_t a = LineAdapterIndex(id);
    if (a >= kLayerMaxAdapters) return nullptr;
    return asyncAdapters[a];
}

// The line of a LineID, or NULL (result 1 for the caller).
AsyncLine* lineOf(LineID id, AsyncAdapter** adapterOut = nullptr) {
    AsyncAdapter* ad = adapterOf(id);
    if (!ad || !ad->miniportHandle) return nullptr;
    uint32_t l = LineIndex(id);
    if (l >= ad->lines) return nullptr;
    AsyncLine* line = &ad->line[l];
    if (line->tag != LINE_TAG_ASYNC) return nullptr;
    if (adapterOut) *adapterOut = ad;
    return line;
}

AsyncAdapter* adapterOfLine(const AsyncLine* line) {
    return asyncAdapters[line->adapterIndex];
}

void lock(AsyncAdapter* ad) {
    sys_AcquireLock(&ad->lock);
}
void unlock(AsyncAdapter* ad) {
    sys_ReleaseLock(&ad->lock);
}

// Queue helpers (under the adapter lock).
void enqueue(pktDesc** head, pktDesc* p) {
    p->next = nullptr;
    while (*head)
        head = &(*head)->next;
    *head = p;
}
pktDesc* dequeue(pktDesc** head) {
    pktDesc* p = *head;
    if (p) {
        *head = p->next;
        p->next = nullptr;
    }
    return p;
}
bool isWorkBlock(const AsyncLine* line, const pktDesc* p) {
    return p >= &line->work[0] && p < &line->work[ASYNC_WORK_BLOCKS];
}

uint32_t workBit(const AsyncLine* line, const pktDesc* w) {
    return 1u << (w - &line->work[0]);
}

pktDesc* freeWorkBlock(AsyncLine* line) {
    for (auto& w : line->work)
        if (!(line->workHeld & workBit(line, &w)) && w.status == 0 && w.dataLen == 0) return &w;
    return nullptr;
}

// Hands an event to the layer above when its saved mask selects it.
void asyncPostEvent(AsyncLine* line, IsdnEvent* ev) {
    if (!line->upper.cbHandler) {
        DBG_F("asyncPostEvent - Line %d ==> (Null) callback installed !!", line->lineIndex);
        return;
    }
    if ((ev->event & ~ISDN_CLASS_EVENT) & line->upper.eventMask) {
        if (ev->event != ISDN_EVENT_SEND_DONE && ev->event != ISDN_EVENT_RECV_DONE)
            DBG_V("asyncPostEvent - Line %d ==> deliver `ISDN_EV_0x%lx`", line->lineIndex,
                  (unsigned long)ev->event);
        line->upper.cbHandler(ev, line->upper.context);
        return;
    }
    if (ev->event == ISDN_EVENT_RING) {
        ev->cause = ISDN_CAUSE_IGNORE;
        DBG_V("asyncPostEvent - Line %d ==> skip and ignore `ISDN_EV_0x%lx`/0x%lx", line->lineIndex,
              (unsigned long)ev->event, (unsigned long)line->upper.eventMask);
    } else {
        DBG_V("asyncPostEvent - Line %d ==> skip `ISDN_EV_0x%lx`/0x%lx", line->lineIndex,
              (unsigned long)ev->event, (unsigned long)line->upper.eventMask);
    }
}

void postPacket(AsyncLine* line, uint32_t event, uint32_t cause, pktDesc* p) {
    IsdnEvent ev{};
    ev.event = event;
    ev.cause = cause;
    isdnEventSetPacket(&ev, p);
    asyncPostEvent(line, &ev);
}

void postReassign(AsyncLine* line, const IsdnEvent* base, uint32_t cause) {
    IsdnEvent ev{};
    if (base) ev = *base;
    ev.event = ISDN_EVENT_REASSIGN_HW;
    ev.cause = cause;
    isdnEventSetReassign(&ev, &line->attr, &line->number);
    asyncPostEvent(line, &ev);
}

void traceRecvState(AsyncLine* line, int sourceLine) {
    DBG_3("Adapter %d Line %d ==> recvState=0x%x framingBits=0x%x sizeFrame=%d sizeStream=%d recvPkt=0x%x "
          "(%s:%d)",
          line->adapterIndex, line->lineIndex, line->dec.state, line->dec.framingBits,
          static_cast<int>(line->dec.out - line->dec.outStart), static_cast<int>(line->dec.inCount),
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(line->recvQueue)), "sync_if.cpp", sourceLine);
}

// ---- send -------------------------------------------------------------------------

// Modes 1 and 2: the blocks themselves go down. `caller` is the block the
// current asyncIfSend brought; a refused block that was queued earlier goes
// back up with a failure cause, since its sender was already told "done".
// `head` is a block the caller already took off the queue under the lock it
// held (asyncIfSend takes the head as it queues its block), else NULL.
uint32_t syncTriggerSend(AsyncLine* line, pktDesc* caller, pktDesc* head = nullptr) {
    AsyncAdapter* ad = adapterOfLine(line);
    uint32_t result = 0;
    for (;;) {
        pktDesc* p = head;
        head = nullptr;
        if (!p) {
            lock(ad);
            p = dequeue(&line->sendQueue);
            unlock(ad);
        }
        if (!p) return result;
        if (!p->data) {
            DBG_F("Line %d ==> syncTriggerSend without data", line->lineIndex);
            result = LAYER_BAD_PARAM;
        } else {
            result = ad->lower->IfSend(MakeLineID(line->adapterIndex, line->lineIndex), p);
        }
        if (result != 0) {
            if (p == caller || !caller) {
                if (p != caller) postPacket(line, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_FAILURE, p);
                return result;
            }
            // The result is the caller's block's: a refused older one goes up
            // failed and the caller's, queued behind it, is still sent (left
            // queued, it would come back a second time after the caller was
            // told it was not taken).
            postPacket(line, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_FAILURE, p);
            result = 0;
        }
    }
}

// Mode 3: encodes the head of the send queue into the next chunk and sends it.
uint32_t asyncTriggerSend(AsyncLine* line, pktDesc* caller) {
    AsyncAdapter* ad = adapterOfLine(line);
    for (;;) {
        lock(ad);
        if (!line->sendQueue || line->sendInProgress) {
            unlock(ad);
            return 0;
        }
        AsyncEncoder& enc = line->enc;
        if (enc.state == ASYNC_ENC_INIT) enc.state = ASYNC_ENC_IDLE;
        if (enc.state <= ASYNC_ENC_IDLE) {
            pktDesc* head = line->sendQueue;
            enc.state = ASYNC_ENC_IDLE;
            enc.frameStart = enc.in = head->data;
            enc.inCount = head->data ? head->dataLen : 0;
            line->sendChunkFailure = 0;
        }
        uint8_t* buf = line->sendBuffer;
        if (line->attr.bearerCaps == ISDN_BC_V120) {
            buf[0] = ASYNC_V120_HEADER;
            enc.outStart = buf;
            enc.out = buf + 1;
            enc.outSize = ASYNC_CHUNK_V120;
        } else {
            enc.outStart = enc.out = buf;
            enc.outSize = ASYNC_CHUNK;
        }
        uint32_t n = asyncFrameEncode(&enc);
        if (n == 0) {
            unlock(ad);
            return 0;
        }
        pktDesc* chunk = &line->sendPkt;
        chunk->status = 0;
        chunk->bufSize = ASYNC_WORK_BLOCK;
        chunk->dataLen = n;
        chunk->data = buf;
        chunk->next = nullptr;
        line->sendInProgress = chunk;
        unlock(ad);
        uint32_t result = ad->lower->IfSend(MakeLineID(line->adapterIndex, line->lineIndex), chunk);
        if (result == 0) return 0;
        // Refused chunk: the frame is abandoned. The chunk descriptor is ours and
        // never goes up; the upper block of the frame is taken off the queue.
        lock(ad);
        line->sendInProgress = nullptr;
        enc.state = ASYNC_ENC_IDLE;
        enc.inCount = 0;
        pktDesc* head = dequeue(&line->sendQueue);
        unlock(ad);
        if (head == caller) return result; // the caller keeps its block
        if (head) postPacket(line, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_FAILURE, head);
        // Try the next queued frame.
    }
}

// Returns true when the event is swallowed.
bool asyncSendDone(AsyncLine* line, IsdnEvent* ev) {
    AsyncAdapter* ad = adapterOfLine(line);
    pktDesc* done = isdnEventPacket(ev);
    lock(ad);
    if (done != line->sendInProgress || !done) {
        unlock(ad);
        // Our own chunk, handed back after the line let go of it (the call
        // went idle meanwhile): its frame's block went up already, and the
        // descriptor is never one of the upper layer's.
        if (done == &line->sendPkt) {
            DBG_F("asyncSendDone - Line %d ==> chunk 0x%lx not in progress", line->lineIndex,
                  (unsigned long)reinterpret_cast<uintptr_t>(done));
            return true;
        }
        return false;
    }
    line->sendInProgress = nullptr;
    bool outOfService = ev->cause == ISDN_CAUSE_OUT_OF_SERVICE;
    if (line->enc.state != ASYNC_ENC_IDLE && line->enc.inCount != 0 && !outOfService) {
        // The rest of the frame still goes out, but the frame is broken: its
        // block goes up with this failure even when the last chunk succeeds.
        if (ev->cause != ISDN_CAUSE_OK && !line->sendChunkFailure) line->sendChunkFailure = ev->cause;
        unlock(ad);
        asyncTriggerSend(line, nullptr);
        return true;
    }
    if (outOfService) {
        line->enc.state = ASYNC_ENC_IDLE;
        line->enc.inCount = 0;
    }
    uint32_t chunkFailure = line->sendChunkFailure;
    line->sendChunkFailure = 0;
    pktDesc* head = dequeue(&line->sendQueue);
    unlock(ad);
    if (!head) {
        DBG_F("asyncSendDone - Line %d ==> empty send que for event", line->lineIndex);
        return true;
    }
    isdnEventSetPacket(ev, head);
    if (ev->cause == ISDN_CAUSE_OK && chunkFailure) ev->cause = chunkFailure;
    if (!outOfService) asyncTriggerSend(line, nullptr);
    return false;
}

// ---- receive ------------------------------------------------------------------------

// Takes the head of the receive queue off (under the adapter lock).
pktDesc* takeRecvHead(AsyncLine* line) {
    pktDesc* p = line->recvQueue;
    if (!p) return nullptr;
    if (p->next == p) {
        DBG_F("asyncTriggerRecv - Line %d ==> pkt 0x%lx == pkt->next 0x%lx", line->lineIndex,
              (unsigned long)reinterpret_cast<uintptr_t>(p),
              (unsigned long)reinterpret_cast<uintptr_t>(p->next));
        line->recvQueue = nullptr;
        p->next = nullptr;
    } else {
        dequeue(&line->recvQueue);
    }
    return p;
}

// Lends a block that is off the receive queue down again (without the lock);
// a refused one goes back up.
void lendDown(AsyncLine* line, pktDesc* p) {
    AsyncAdapter* ad = adapterOfLine(line);
    p->dataLen = 0;
    p->status = ISDN_CAUSE_OK;
    uint32_t result = LAYER_BAD_STATE;
    if (ad->lower->IfRecv) result = ad->lower->IfRecv(MakeLineID(line->adapterIndex, line->lineIndex), p);
    if (result != 0) {
        p->status = ISDN_CAUSE_SHUTDOWN;
        postPacket(line, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN, p);
    }
}

// Lends the head of the receive queue down again.
void asyncTriggerRecv(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    lock(ad);
    pktDesc* p = takeRecvHead(line);
    unlock(ad);
    if (p) lendDown(line, p);
}

// Skips a V.120 header: the bytes up to and including the first one with bit 7 set.
uint32_t v120HeaderLength(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (data[i] & 0x80) return i + 1;
    return length; // no end of header: no payload
}

// Decodes queued raw blocks into the work blocks (mode 3).
void contRecv(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    lock(ad);
    while (line->recvQueue && line->curWork) {
        AsyncDecoder& dec = line->dec;
        if (dec.state == ASYNC_DEC_INIT) dec.state = ASYNC_DEC_HUNT;
        if (dec.state == ASYNC_DEC_HUNT || dec.state == ASYNC_DEC_FLAG) {
            dec.outStart = dec.out = line->curWork->data;
            dec.outCapacity = line->curWork->bufSize;
        }
        if (dec.inCount == 0) {
            pktDesc* head = line->recvQueue;
            dec.in = head->data;
            dec.inCount = head->data ? head->dataLen : 0;
            // The stream that detection kept has lost its header already.
            bool headerGone = head == line->recvNoHeader;
            if (headerGone) line->recvNoHeader = nullptr;
            if (line->attr.bearerCaps == ISDN_BC_V120 && dec.inCount && !headerGone) {
                uint32_t skip = v120HeaderLength(dec.in, dec.inCount);
                if (skip > 1 && skip < dec.inCount) {
                    DBG_V("V.120 ==> remote side expected flow control");
                    DBG_B(dec.in, skip);
                }
                dec.in += skip;
                dec.inCount -= skip;
            }
        }
        uint32_t n = asyncImplode(&dec);
        DBG_V("contRecv - state %ld szStream %ld szFrame %ld len %ld", (long)dec.state, (long)dec.inCount,
              (long)(dec.out - dec.outStart), (long)n);
        // A used-up input block leaves the queue, and a complete frame its work
        // block, in this same hold: once the lock is let go another run may
        // start (from a work block returned above), and it must neither decode
        // the used-up block again nor write over the frame.
        pktDesc* used = dec.inCount == 0 ? takeRecvHead(line) : nullptr;
        pktDesc* w = nullptr;
        if (n) {
            w = line->curWork;
            w->status = ISDN_CAUSE_OK;
            w->dataLen = n;
            w->next = nullptr;
            line->workHeld |= workBit(line, w);
            line->curWork = freeWorkBlock(line);
            if (line->curWork) {
                line->curWork->status = ISDN_CAUSE_OK;
                dec.outStart = dec.out = line->curWork->data;
                dec.outCapacity = line->curWork->bufSize;
            }
        }
        if (!used && !w) continue;
        unlock(ad);
        if (used) lendDown(line, used);
        if (w) postPacket(line, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_OK, w);
        lock(ad);
    }
    unlock(ad);
}

void asyncReaccept(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    if (!ad->lower->IfAccept) return;
    IalAcceptParam rec{};
    rec.attr = line->attr;
    if (line->framing == ASYNC_FRAMING_X75) {
        line->attr.protocol = rec.attr.protocol = ISDN_PROTO_X75_SYNC;
        rec.attr.bearerCaps = ISDN_BC_DATA;
    } else {
        line->attr.bearerCaps = rec.attr.bearerCaps = ISDN_BC_V120;
        line->attr.protocol = rec.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    }
    line->framing = ASYNC_FRAMING_UNKNOWN;
    ad->lower->IfAccept(MakeLineID(line->adapterIndex, line->lineIndex), &rec);
}

void discardShort(AsyncLine* line, pktDesc* p, uint32_t limit) {
    AsyncAdapter* ad = adapterOfLine(line);
    DBG_B(p->data, p->dataLen);
    DBG_F("Line %d ==> Discard short Frame %02X %02X, len %ld <= %ld", line->lineIndex,
          p->dataLen > 0 ? p->data[0] : 0, p->dataLen > 1 ? p->data[1] : 0, (long)p->dataLen, (long)limit);
    lock(ad);
    p->next = line->recvQueue;
    line->recvQueue = p;
    unlock(ad);
    asyncTriggerRecv(line);
}

// Lends a block straight down again (detection keeps its bytes in the work block).
void lendAgain(AsyncLine* line, pktDesc* p) {
    AsyncAdapter* ad = adapterOfLine(line);
    lock(ad);
    p->next = line->recvQueue;
    line->recvQueue = p;
    unlock(ad);
    asyncTriggerRecv(line);
}

// Framing detection on an incoming synchronous call. Returns true when the block was consumed.
bool detectFraming(AsyncLine* line, pktDesc* p) {
    AsyncAdapter* ad = adapterOfLine(line);
    pktDesc* w = line->curWork;
    const uint8_t* data = p->data;
    uint32_t len = p->data ? p->dataLen : 0;
    uint32_t kept = w->dataLen;
    uint32_t room = w->bufSize < ASYNC_WORK_BLOCK ? w->bufSize : ASYNC_WORK_BLOCK;
    bool v120 = line->attr.bearerCaps == ISDN_BC_V120;

    // First look: the kept bytes (with the new ones when they alone cannot decide).
    uint32_t first;
    if (kept == 0) {
        first = asyncClassifyFraming(data, len);
    } else {
        first = asyncClassifyFraming(w->data, kept);
        if (first == ASYNC_FRAMING_UNKNOWN) {
            uint8_t look[16];
            uint32_t k = kept < sizeof look ? kept : sizeof look;
            std::memcpy(look, w->data, k);
            uint32_t add = len < sizeof look - k ? len : static_cast<uint32_t>(sizeof look - k);
            if (add) std::memcpy(look + k, data, add);
            first = asyncClassifyFraming(look, k + add);
        }
    }
    if (v120 && first != ASYNC_FRAMING_SYNC_PPP && len) {
        uint32_t skip = v120HeaderLength(data, len);
        data += skip;
        len -= skip;
    }
    if (kept + len > room) kept = 0; // the kept bytes are dropped first
    uint32_t add = len < room - kept ? len : room - kept;
    if (add) std::memcpy(w->data + kept, data, add);
    uint32_t total = kept + add;
    uint32_t keptBefore = kept;
    uint32_t result = asyncClassifyFraming(w->data, total);

    if (result == ASYNC_FRAMING_RAW && v120) {
        line->framing =
            isdnProtocolIsSync(line->attr.protocol) ? ASYNC_FRAMING_SYNC_PPP : ASYNC_FRAMING_ASYNC_PPP;
        result = ASYNC_FRAMING_ASYNC_PPP; // continues as for asynchronous PPP
    } else {
        line->framing = result;
    }
    switch (result) {
    case ASYNC_FRAMING_UNKNOWN:
        w->dataLen = total;
        lendAgain(line, p);
        return true;
    case ASYNC_FRAMING_RESTART:
        w->dataLen = 0;
        line->framing = ASYNC_FRAMING_UNKNOWN;
        lendAgain(line, p);
        return true;
    case ASYNC_FRAMING_RAW:
    case ASYNC_FRAMING_SYNC_PPP:
        DBG_L(result == ASYNC_FRAMING_RAW ? "Line %d ==> detect RAW framing"
                                          : "Line %d ==> detect SYNC_PPP framing",
              line->lineIndex);
        w->dataLen = 0;
        syncTriggerSend(line, nullptr);
        return false; // the block goes up unchanged
    case ASYNC_FRAMING_ASYNC_PPP: {
        DBG_L("Line %d ==> detect ASYNC_PPP framing", line->lineIndex);
        line->attr.protocol = (line->attr.protocol & ~ISDN_PROTO_SYNC_FLAG) | ISDN_CLASS_PROTOCOL;
        postReassign(line, nullptr, 0);
        bool copied = false;
        if (keptBefore) {
            // The stream so far lies in the work block; it is decoded from the new block.
            if (p->bufSize >= total) {
                std::memcpy(p->data, w->data, total);
                p->dataLen = total;
                copied = true;
            } else {
                DBG_E("asyncRecvDone - Line %d ==> lost %ld bytes", line->lineIndex, (long)keptBefore);
            }
        }
        w->dataLen = 0;
        asyncTriggerSend(line, nullptr);
        lock(ad);
        enqueue(&line->recvQueue, p);
        // A V.120 header was skipped before the bytes went into the work
        // block: the decoder must not skip one again in the copy.
        if (copied && v120) line->recvNoHeader = p;
        unlock(ad);
        contRecv(line);
        return true;
    }
    case ASYNC_FRAMING_X75:
    case ASYNC_FRAMING_V120:
        DBG_L(result == ASYNC_FRAMING_X75 ? "Line %d ==> detect X.75 framing"
                                          : "Line %d ==> detect V.120 framing",
              line->lineIndex);
        w->dataLen = 0;
        asyncReaccept(line);
        lendAgain(line, p);
        return true;
    default:
        w->dataLen = 0;
        line->framing = ASYNC_FRAMING_UNKNOWN;
        lendAgain(line, p);
        return true;
    }
}

// Returns true when the block was consumed (not to be posted).
bool asyncRecvDone(AsyncLine* line, IsdnEvent* ev) {
    AsyncAdapter* ad = adapterOfLine(line);
    pktDesc* p = isdnEventPacket(ev);
    if (!p) return false;
    lock(ad);
    if (!line->curWork) {
        line->curWork = freeWorkBlock(line);
        if (line->curWork) line->curWork->status = ISDN_CAUSE_OK;
    }
    unlock(ad);
    if (p->dataLen == 0 || p->status == ISDN_CAUSE_SHUTDOWN || ev->cause == ISDN_CAUSE_SHUTDOWN) return false;
    uint32_t mode = line->framing;
    if (mode == ASYNC_FRAMING_RAW || mode == ASYNC_FRAMING_X75 || mode == ASYNC_FRAMING_V120 ||
        mode == ASYNC_FRAMING_SYNC_PPP) {
        uint32_t limit =
            (mode == ASYNC_FRAMING_SYNC_PPP && !(line->dec.framingBits & LINK_FRAMING_ACFC)) ? 4 : 2;
        if (p->dataLen <= limit) {
            discardShort(line, p, limit);
            return true;
        }
        return false;
    }
    if (mode == ASYNC_FRAMING_UNKNOWN && line->curWork) return detectFraming(line, p);
    lock(ad);
    enqueue(&line->recvQueue, p);
    bool haveWork = line->curWork != nullptr;
    unlock(ad);
    traceRecvState(line, __LINE__);
    if (haveWork) contRecv(line);
    return true;
}

// Blocks that came up before the framing was known while every work block
// was still held above wait in the receive queue unclassified; once a work
// block is back they take the receive path again, oldest first.
void reclassifyQueued(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    lock(ad);
    pktDesc* list = line->recvQueue;
    line->recvQueue = nullptr;
    unlock(ad);
    while (list) {
        pktDesc* p = list;
        list = p->next;
        p->next = nullptr;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RECV_DONE;
        ev.cause = ISDN_CAUSE_OK;
        isdnEventSetPacket(&ev, p);
        if (!asyncRecvDone(line, &ev)) asyncPostEvent(line, &ev);
    }
}

// Hands back every queued upper send block with SHUTDOWN.
void returnSendQueue(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    for (;;) {
        lock(ad);
        pktDesc* p = dequeue(&line->sendQueue);
        unlock(ad);
        if (!p) return;
        postPacket(line, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_SHUTDOWN, p);
    }
}

// Lent blocks held with raw data go back up too: the layer above owns them.
void returnRecvQueue(AsyncLine* line) {
    AsyncAdapter* ad = adapterOfLine(line);
    for (;;) {
        lock(ad);
        pktDesc* p = dequeue(&line->recvQueue);
        if (p && p == line->recvNoHeader) line->recvNoHeader = nullptr;
        unlock(ad);
        if (!p) return;
        p->status = ISDN_CAUSE_SHUTDOWN;
        p->dataLen = 0;
        postPacket(line, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN, p);
    }
}

void resetConversion(AsyncLine* line) {
    line->enc = AsyncEncoder{};
    line->enc.flag = 1;
    line->enc.accm = 0xFFFFFFFF;
    line->dec = AsyncDecoder{};
    line->dec.checkFcs = 1;
    line->dec.accm = 0xFFFFFFFF;
    line->sendInProgress = nullptr;
    line->sendChunkFailure = 0;
    line->recvNoHeader = nullptr;
    // A work block still up with the layer above keeps its frame: it is
    // free again only when it comes back.
    line->curWork = nullptr;
    for (uint32_t i = 0; i < ASYNC_WORK_BLOCKS; ++i) {
        pktDesc& w = line->work[i];
        if (line->workHeld & (1u << i)) continue;
        w.status = 0;
        w.bufSize = ASYNC_WORK_BLOCK;
        w.dataLen = 0;
        w.data = line->workData[i];
        w.next = nullptr;
        if (!line->curWork) line->curWork = &w;
    }
}

bool readCheckFcsFromInstance(AsyncAdapter* ad, void* handle) {
    uint32_t value = 0;
    uint32_t length = sizeof value;
    if (sys_CfglibReadInstanceCfgVar(handle, kCheckFcsName, CFGLIB_TYPE_NUMBER, &value, &length) != 0)
        return false;
    ad->checkFcs = value;
    return true;
}

const char* findVariableName(const ConfigInstanceVariableRequest* req) {
    const char* name = nullptr;
    uint32_t length = 0;
    return sys_CfglibFindVariable(reinterpret_cast<void*>(req->variable), &name, &length);
}

bool readCheckFcsFromVariable(AsyncAdapter* ad, const ConfigInstanceVariableRequest* req) {
    uint32_t value = 0;
    uint32_t length = sizeof value;
    if (sys_CfglibReadVar(reinterpret_cast<void*>(req->variable), CFGLIB_TYPE_NUMBER, &value, &length) != 0)
        return false;
    ad->checkFcs = value;
    return true;
}

} // namespace

// ---- init and deinit -----------------------------------------------------------------

void* asyncInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
                const LayerIf** layerIf) {
    // The layer's slot is the frame's slot of the instance, so that the
    // adapter part of every LineID names it also when a layer was left out
    // of an earlier instance's stack; without a frame slot the first free
    // one is taken.
    LineLayerBlock blk;
    if (!lineLayerSetUp<AsyncAdapter, AsyncLine>(asyncAdapters, "asyncInit", miniportHandle, hwInfo, layerIf,
                                                 wmpGetAdapterIndex(miniportHandle), &blk))
        return nullptr;
    const int slot = static_cast<int>(blk.slot);
    auto* ad = static_cast<AsyncAdapter*>(blk.mem.address);
    ad->controllers = blk.hw->ControllerCount;
    ad->lines = blk.hw->ChannelCount;
    ad->hwInfo = blk.hw;
    ad->configHandle = configHandle;
    ad->miniportHandle = miniportHandle;
    ad->lower = *layerIf;
    ad->mem = blk.mem;
    ad->line = static_cast<AsyncLine*>(blk.lines);
    ad->adapterIndex = blk.slot;
    ad->checkFcs = 1;
    *layerIf = nullptr;

    EnvEntry env[2] = {{kCheckFcsEnv, ENV_TYPE_ULONG, 0, &ad->checkFcs, sizeof(uint32_t), 0},
                       {nullptr, 0, 0, nullptr, 0, 0}};
    if (configHandle && sys_ParseEnv(configHandle, env) == 0 && env[0].length)
        DBG_R("asyncInit - %s = 0x%lx", env[0].name, (unsigned long)ad->checkFcs);
    env[0].length = 0;
    if (sys_ParseCfglib(static_cast<uint32_t>(slot), env) == 0 && env[0].length)
        DBG_R("asyncInit - %s = 0x%lx", env[0].name, (unsigned long)ad->checkFcs);

    sys_InitializeLock(&ad->lock);
    for (uint32_t i = 0; i < ad->lines; ++i) {
        AsyncLine* line = &ad->line[i];
        line->lineIndex = static_cast<uint16_t>(i);
        line->adapterIndex = static_cast<uint16_t>(slot);
        line->tag = LINE_TAG_ASYNC;
        line->state = ASYNC_LINK_IDLE;
    }
    asyncAdapters[slot] = ad;
    ++asyncAdapterCount;
    *layerIf = &kAsyncIf;
    return ad;
}

void asyncIfDeinit(void* context) {
    for (uint32_t i = 0; i < kLayerMaxAdapters; ++i) {
        AsyncAdapter* ad = asyncAdapters[i];
        if (!ad || ad != context) continue;
        sys_FreeLock(&ad->lock);
        MemDescriptor mem = ad->mem;
        asyncAdapters[i] = nullptr;
        if (asyncAdapterCount) --asyncAdapterCount;
        std::memset(mem.address, 0, mem.size);
        sys_FreeMemory(&mem);
        return;
    }
}

// ---- configuration ---------------------------------------------------------------------

uint32_t asyncIfConfig(LineID id, ConfigRequest* req) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!req) return LAYER_BAD_PARAM;
    switch (req->type) {
    case CONFIG_LINK_PARAMETERS: {
        auto* lp = configAs<LinkParamRequest>(req);
        if (line->state != ASYNC_LINK_CONNECTED) {
            DBG_E("Line %d ==> set link parameters, but not ASYNC_LINK_CONNECTED (0x%x)", line->lineIndex,
                  line->state);
            return LAYER_BAD_STATE;
        }
        if (lp->maxSendFrame != 0) {
            lock(ad);
            line->enc.accm = lp->sendAccm;
            line->enc.framingBits = lp->sendFramingBits;
            line->dec.accm = lp->recvAccm;
            line->dec.framingBits = lp->recvFramingBits;
            unlock(ad);
        }
        DBG_n("Line %d - Padding ==> header %ld / tail %ld", line->lineIndex, (long)lp->headerPadding,
              (long)lp->tailPadding);
        DBG_n("  -- maxSendFrame %ld features 0x%lx Comp 0x%lx ACCM 0x%lx", (long)lp->maxSendFrame,
              (unsigned long)lp->sendFramingBits, (unsigned long)lp->sendCompressionBits,
              (unsigned long)lp->sendAccm);
        DBG_n("  -- maxRecvFrame %ld features 0x%lx Comp 0x%lx ACCM 0x%lx", (long)lp->maxRecvFrame,
              (unsigned long)lp->recvFramingBits, (unsigned long)lp->recvCompressionBits,
              (unsigned long)lp->recvAccm);
        if (line->framing == ASYNC_FRAMING_RAW || line->framing == ASYNC_FRAMING_SYNC_PPP) {
            lp->maxSendFrame += 8;
            lp->maxRecvFrame += 8;
        } else {
            lp->maxSendFrame = ASYNC_WORK_BLOCK;
            lp->maxRecvFrame = ASYNC_WORK_BLOCK;
        }
        break;
    }
    case CONFIG_COMPRESSION_MODE: {
        if (line->state != ASYNC_LINK_CONNECTED) {
            DBG_E("Line %d ==> set compression mode, but not connected", line->lineIndex);
            return LAYER_BAD_STATE;
        }
        const uint8_t* b = reinterpret_cast<const uint8_t*>(req);
        uint32_t w[4];
        std::memcpy(w, b + 4, 8);      // send type, length
        std::memcpy(w + 2, b + 36, 8); // recv type, length
        DBG_n("Line %d ==> CCP send %ld(%ld) - %02X %02X %02X %02X", line->lineIndex, (long)w[0], (long)w[1],
              b[12], b[13], b[14], b[15]);
        DBG_n("Line %d ==> CCP recv %ld(%ld) - %02X %02X %02X %02X", line->lineIndex, (long)w[2], (long)w[3],
              b[44], b[45], b[46], b[47]);
        break;
    }
    case CONFIG_RESERVED_5:
    case CONFIG_RESERVED_9:
        return LAYER_BAD_PARAM;
    case CONFIG_CFGLIB_INSTANCE_HANDLE: {
        void* handle = configInstanceHandle(configAs<ConfigInstanceHandleRequest>(req));
        if (readCheckFcsFromInstance(ad, handle))
            DBG_E("Adapter %d ==> %s = 0x%x", (int)ad->adapterIndex, kCheckFcsName, ad->checkFcs);
        else
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s failed", (int)ad->adapterIndex,
                  kCheckFcsName);
        break;
    }
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        auto* vr = configAs<ConfigInstanceVariableRequest>(req);
        const char* name = findVariableName(vr);
        if (!name) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing",
                  (int)ad->adapterIndex);
            return CONFIG_NEEDS_RESTART;
        }
        if (configNameMatches(req->type, kCheckFcsEnv, name)) {
            if (readCheckFcsFromVariable(ad, vr)) {
                DBG_E("Adapter %d ==> %s = 0x%x", (int)ad->adapterIndex, kCheckFcsName, ad->checkFcs);
                return LAYER_OK;
            }
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE %s failed", (int)ad->adapterIndex,
                  kCheckFcsName);
            return CONFIG_NEEDS_RESTART;
        }
        break;
    }
    default:
        break;
    }
    if (!ad->lower->IfConfig) return LAYER_BAD_STATE;
    return ad->lower->IfConfig(id, req);
}

// ---- calls ------------------------------------------------------------------------------

uint32_t asyncIfListen(LineID id, IalListenParam* rec) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state != ASYNC_LINK_IDLE) {
        DBG_E("asyncIfListen - Line %d ==> currently not idle (0x%lx)", line->lineIndex,
              (unsigned long)line->state);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfListen) return LAYER_BAD_STATE;
    cbContext saved = rec->cb;
    line->upper = saved;
    if (rec->cb.cbHandler && rec->cb.eventMask) {
        rec->cb.context = line;
        rec->cb.cbHandler = asyncCbHandler;
    }
    uint32_t result = ad->lower->IfListen(id, rec);
    rec->cb = saved;
    return result;
}

uint32_t asyncIfDial(LineID id, IalDialParam* rec) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state != ASYNC_LINK_IDLE) {
        DBG_E("asyncIfDial - Line %d ==> currently not idle (0x%lx)", line->lineIndex,
              (unsigned long)line->state);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfDial) return LAYER_BAD_STATE;
    line->framing = dialFraming(rec->attr);
    line->attr = rec->attr;
    cbContext saved = rec->cb;
    // A dial refused below places no call: the line keeps listening with the
    // record it had, so its next ring still reaches the layer above.
    const cbContext listening = line->upper;
    line->upper = saved;
    rec->cb.eventMask |= ISDN_EVENT_DIALING;
    rec->cb.context = line;
    rec->cb.cbHandler = asyncCbHandler;
    uint32_t result = ad->lower->IfDial(id, rec);
    rec->cb = saved;
    if (result == 0)
        line->state = ASYNC_LINK_DIALING;
    else
        line->upper = listening;
    return result;
}

uint32_t asyncIfAccept(LineID id, IalAcceptParam* rec) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state != ASYNC_LINK_OFFERING) {
        DBG_E("asyncIfAccept - Line %d ==> not in offering state", line->lineIndex);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfAccept) return LAYER_BAD_STATE;
    line->attr = rec->attr;
    DBG_V("asyncIfAccept - Line %d ==> Accept BC 0x%lx", line->lineIndex,
          (unsigned long)rec->attr.bearerCaps);
    line->framing = acceptFraming(rec->attr);
    cbContext saved = rec->cb;
    // An accept refused below takes no call: the line keeps the record that
    // offered it, so that the next ring (a ring refused meanwhile sends the
    // line back to idle) still reaches the layer above.
    const cbContext offering = line->upper;
    line->upper = saved;
    rec->cb.context = line;
    rec->cb.cbHandler = asyncCbHandler;
    uint32_t result = ad->lower->IfAccept(id, rec);
    rec->cb = saved;
    if (result != 0) line->upper = offering;
    return result;
}

uint32_t asyncIfDisc(LineID id, IalDiscParam* rec) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state == ASYNC_LINK_IDLE) {
        DBG_F("asyncIfDisc - Line %d ==> disconnect in idle state", line->lineIndex);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfDisc) return LAYER_BAD_STATE;
    cbContext saved = rec->cb;
    rec->cb.context = line;
    rec->cb.cbHandler = asyncCbHandler;
    uint32_t result = ad->lower->IfDisc(id, rec);
    rec->cb = saved;
    return result;
}

// ---- data ----------------------------------------------------------------------------------

uint32_t asyncIfSend(LineID id, pktDesc* p) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!ad->lower->IfSend) return LAYER_BAD_STATE;
    if (!p) return LAYER_BAD_PARAM;
    if (!p->data) {
        DBG_F("Line %d ==> syncTriggerSend without data", line->lineIndex);
        return LAYER_BAD_PARAM;
    }
    lock(ad);
    bool wasEmpty = line->sendQueue == nullptr;
    enqueue(&line->sendQueue, p);
    if (line->framing == ASYNC_FRAMING_UNKNOWN && line->enc.framingBits != 0)
        line->framing = ASYNC_FRAMING_SYNC_PPP;
    uint32_t mode = line->framing;
    // The synchronous modes send the queue's head at once: it is taken off
    // under this same hold.
    pktDesc* head =
        mode == ASYNC_FRAMING_RAW || mode == ASYNC_FRAMING_SYNC_PPP ? dequeue(&line->sendQueue) : nullptr;
    unlock(ad);
    switch (mode) {
    case ASYNC_FRAMING_UNKNOWN:
        DBG_V("asyncIfSend - Line %d, pkt 0x%lx/0x%lx queued", line->lineIndex,
              (unsigned long)reinterpret_cast<uintptr_t>(p), (unsigned long)p->dataLen);
        return LAYER_OK;
    case ASYNC_FRAMING_RAW:
    case ASYNC_FRAMING_SYNC_PPP:
        return syncTriggerSend(line, p, head);
    default:
        return wasEmpty ? asyncTriggerSend(line, p) : LAYER_OK;
    }
}

uint32_t asyncIfRecv(LineID id, pktDesc* p) {
    AsyncAdapter* ad = nullptr;
    AsyncLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    traceRecvState(line, __LINE__);
    if (!ad->lower->IfRecv) return LAYER_BAD_STATE;
    if (!p) return LAYER_BAD_PARAM;
    if (isWorkBlock(line, p)) {
        lock(ad);
        line->workHeld &= ~workBit(line, p);
        p->dataLen = 0;
        p->status = 0;
        // Decoding that stopped for want of a work block resumes with the one returned.
        bool resume = false;
        bool detect = false;
        if (!line->curWork) {
            line->curWork = p;
            p->status = ISDN_CAUSE_OK;
            resume = line->recvQueue != nullptr && line->framing == ASYNC_FRAMING_ASYNC_PPP;
            detect = line->recvQueue != nullptr && line->framing == ASYNC_FRAMING_UNKNOWN;
        }
        unlock(ad);
        if (resume) contRecv(line);
        if (detect) reclassifyQueued(line);
        return LAYER_OK;
    }
    DBG_V("asyncIfRecv - Adapter %d Line %d enque 0x%lx/0x%lx len %ld", line->adapterIndex, line->lineIndex,
          (unsigned long)reinterpret_cast<uintptr_t>(p), (unsigned long)p->bufSize, (long)p->dataLen);
    return ad->lower->IfRecv(id, p);
}

// ---- events from below ------------------------------------------------------------------

void asyncCbHandler(IsdnEvent* ev, void* context) {
    auto* line = static_cast<AsyncLine*>(context);
    if (!ev || !line) {
        DBG_F("asyncCbHandler - (Null) Parameter(s) !!");
        return;
    }
    AsyncAdapter* ad = adapterOfLine(line);
    switch (ev->event) {
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT:
    case ISDN_EVENT_CHARGING:
    case ISDN_EVENT_CHARGETICK:
    case ISDN_EVENT_DATE:
    case ISDN_EVENT_FACILITY:
    case ISDN_EVENT_PPP_PRIVATE:
        asyncPostEvent(line, ev);
        return;
    case ISDN_EVENT_RING:
        line->state = ASYNC_LINK_OFFERING;
        asyncPostEvent(line, ev);
        if (ev->cause == ISDN_CAUSE_OK)
            line->number = ev->numberA;
        else
            line->state = ASYNC_LINK_IDLE;
        return;
    case ISDN_EVENT_CONNECT:
        if (line->state == ASYNC_LINK_DIALING || line->state == ASYNC_LINK_OFFERING) {
            // Blocks queued before the call came up go back: the conversion starts afresh.
            returnSendQueue(line);
            returnRecvQueue(line);
            lock(ad);
            resetConversion(line);
            line->state = ASYNC_LINK_CONNECTED;
            unlock(ad);
            asyncPostEvent(line, ev);
        } else if (line->state == ASYNC_LINK_CONNECTED) {
            // The layer below changed the B-channel protocol (after a re-accept).
            line->framing = acceptFraming(line->attr);
            postReassign(line, ev, ev->cause);
        } else {
            DBG_F("asyncCbHandler - Line %d ==> _CONNECT in state 0x%lx", line->lineIndex,
                  (unsigned long)line->state);
        }
        return;
    case ISDN_EVENT_DISCONNECT:
        if (line->state == ASYNC_LINK_DISCONNECTING || line->state == ASYNC_LINK_IDLE) return;
        line->state = ASYNC_LINK_DISCONNECTING;
        asyncPostEvent(line, ev);
        return;
    case ISDN_EVENT_IDLE:
        if (line->state == ASYNC_LINK_IDLE) return;
        returnSendQueue(line);
        returnRecvQueue(line);
        lock(ad);
        std::memset(&line->number, 0, sizeof line->number);
        line->state = ASYNC_LINK_IDLE;
        line->sendInProgress = nullptr;
        // A frame cut short is over: its block went back up with the queue.
        line->enc.state = ASYNC_ENC_IDLE;
        line->enc.inCount = 0;
        unlock(ad);
        asyncPostEvent(line, ev);
        return;
    case ISDN_EVENT_REASSIGN_HW: {
        if (ev->cause == ISDN_CAUSE_OUT_OF_SERVICE) {
            asyncPostEvent(line, ev);
            return;
        }
        connAttr a{};
        isdnEventGetReassign(ev, &a, nullptr);
        line->attr.speed = a.speed;
        line->attr.speedBack = a.speedBack;
        postReassign(line, ev, ev->cause);
        return;
    }
    case ISDN_EVENT_SEND_DONE:
        if (!asyncSendDone(line, ev)) asyncPostEvent(line, ev);
        return;
    case ISDN_EVENT_RECV_DONE:
        if (!asyncRecvDone(line, ev)) asyncPostEvent(line, ev);
        return;
    default:
        DBG_E("Line %d ==> asyncCB - unknown event 0x%lx", line->lineIndex, (unsigned long)ev->event);
        asyncPostEvent(line, ev);
        return;
    }
}

bool asyncLineValues(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state, uint8_t* sendState,
                     uint8_t* recvState) {
    if (adapterIndex >= kLayerMaxAdapters) return false;
    AsyncAdapter* ad = asyncAdapters[adapterIndex];
    if (!ad || !ad->miniportHandle || lineIndex >= ad->lines) return false;
    const AsyncLine& line = ad->line[lineIndex];
    if (state) *state = line.state;
    if (sendState) *sendState = line.enc.state;
    if (recvState) *recvState = line.dec.state;
    return true;
}
