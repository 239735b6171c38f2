// Channels of the ISDN layer: pages of channel records, the request queue with
// one request outstanding per channel, the two entity callbacks that only
// queue work, the adapter's event routine that runs the handlers, the
// element search and the names of the traces.
#include "portdriver/isdn.h"

#include "portdriver/trace.h"

#include <cstdio>
#include <cstring>

namespace {

// Steps back from the embedded sig entity to the record around it. This holds only for an ENTITY
// that is the sig member of a ChannelRecord; a net entity needs channelOfNet, which subtracts a
// different offset.
ChannelRecord* channelOfSig(ENTITY* e) {
    return reinterpret_cast<ChannelRecord*>(reinterpret_cast<uint8_t*>(e) - offsetof(ChannelRecord, sig));
}
ChannelRecord* channelOfNet(ENTITY* e) {
    return reinterpret_cast<ChannelRecord*>(reinterpret_cast<uint8_t*>(e) - offsetof(ChannelRecord, net));
}

// Formats into the buffer the caller passes and returns that same buffer. The name functions pass
// a static one, so the text lasts only until the same function names another unknown code.
const char* undefined(char* buffer, size_t size, const char* form, uint8_t code) {
    snprintf(buffer, size, form, code);
    return buffer;
}

// Both ends count, so ASSIGN_OK is in the range too. The traces therefore test for ASSIGN_OK first
// and take what remains as a failed assign.
bool isAssignRc(uint8_t rc) {
    return rc >= ASSIGN_RC && rc <= ASSIGN_OK;
}

// Room for an event of `n` data bytes in the channel's and the adapter's queues.
int eventFits(ChannelRecord* c, uint32_t n) {
    // Returns 0 when both queues have room, -1 when the channel's queue is short and -2 when the
    // adapter's is. The callers hold the adapter's lock from this test to the reservation, so the
    // answer stays true.
    if (!msgqFits(&c->evtQueue, sizeof(IsdnEvtHead) + n)) return -1;
    if (!msgqFits(&c->adapter->queue, 1)) return -2;
    return 0;
}

// Reserves the event entry and its announcement; returns the data area.
uint8_t* reserveEvent(ChannelRecord* c, uint8_t kind, uint8_t code, uint8_t rc, uint32_t n, uint8_t** announce) {
    uint8_t* e = msgqReserve(&c->evtQueue, sizeof(IsdnEvtHead) + n);
    uint8_t* a = e ? msgqReserve(&c->adapter->queue, 1) : nullptr;
    if (!e || !a) return nullptr; // checked with eventFits before
    *a = c->index;
    // The head keeps the address of the announcement, because a data indication may be completed
    // in a later callback that has only the data pointer to start from.
    IsdnEvtHead h{c, a, c->chByte, kind, code, rc};
    std::memcpy(e, &h, sizeof h);
    *announce = a;
    // The data area starts right behind the head. commitEvent, NetCb and isdnAbandonCopy all
    // subtract the same size to get back to the head, so the layout must stay head first, data
    // directly after.
    return e + sizeof h;
}

void commitEvent(uint8_t* data, uint8_t* announce) {
    // The event is committed before its announcement, so an announcement that can be read has a
    // readable event behind it.
    msgqCommit(data - sizeof(IsdnEvtHead));
    msgqCommit(announce);
}

// Copies a whole event into the channel's queue and announces it in the adapter's. On false
// nothing was queued. `data` may be null when `n` is 0. Needs the adapter's lock.
bool queueEvent(ChannelRecord* c, uint8_t kind, uint8_t code, uint8_t rc, const uint8_t* data, uint32_t n) {
    if (eventFits(c, n) != 0) return false;
    uint8_t* announce = nullptr;
    uint8_t* p = reserveEvent(c, kind, code, rc, n, &announce);
    if (!p) return false;
    if (n) std::memcpy(p, data, n);
    commitEvent(p, announce);
    return true;
}

// The first request-queue entry, or null.
uint8_t* firstRequest(ChannelRecord* c, IsdnReqHead* h, uint32_t* dataLength) {
    uint32_t len = 0;
    uint8_t* e = msgqPeek(&c->reqQueue, &len);
    // An entry shorter than a head gives null just as an empty queue does; isdnPutReq peeks once
    // more to tell the two apart.
    if (!e || len < sizeof(IsdnReqHead)) return nullptr;
    std::memcpy(h, e, sizeof *h);
    // The length handed out is that of the data alone, without the head.
    if (dataLength) *dataLength = len - uint32_t(sizeof *h);
    return e;
}

// A record that left its adapter (kept while a removed controller still
// holds its entities) or was freed takes nothing more from the controller:
// its slot may belong to another channel by now, and the adapter may stand
// for a controller added again.
bool leftItsAdapter(const ChannelRecord* c) {
    // The range tests come first because index serves as the subscript of slot. The last test
    // catches a record whose slot is empty or has been given to another record.
    return !c->index || c->index > kIsdnChannelSlots || c->adapter->slot[c->index] != c;
}

// A late return code or indication of such a record: answered and dropped,
// neither queued under its old slot nor taken as news of the adapter.
void dropLate(ChannelRecord* c, ENTITY* e, const char* who) {
    PT(2, "[%s] %s: Rc %x, Ind %x for a channel that left its adapter, dropped", c->name, who, e->Rc, e->Ind);
    // Rc and Ind are both cleared because one callback may bring both, and the caller returns
    // without looking at either.
    e->Rc = 0;
    e->Ind = 0;
    e->RNum = 0;
    e->RNR = IDI_RNR_DISCARD;
}

// The indication's data as the look-ahead holds it (RState 1): false when the
// adapter's look-ahead is missing or claims more than it can hold.
bool lookahead(const ENTITY* e, const uint8_t** data, uint32_t* length) {
    if (!e->RData) return false;
    // The first two bytes are the length, low byte first, and the data follows. The bytes 03 00 AA
    // BB CC give a length of 3 and a pointer to AA. The outputs are left untouched when the result
    // is false.
    uint32_t n = uint32_t(e->RData[0] | (e->RData[1] << 8));
    if (n > IDI_LOOKAHEAD_MAX) return false;
    *data = e->RData + 2;
    *length = n;
    return true;
}

} // namespace

// ---- names ----------------------------------------------------------------------------------

const char* isdnStateName(uint8_t state) {
    // Indexed by the state value, so the order must follow the ST_ constants. Entries 8 and 12 are
    // both "DiscX", so a trace does not tell these two states apart; 18 and above give "unknown".
    static const char* const names[] = {"Down",  "Assign", "Idle",     "Dial",  "Offer",    "Accept",
                                        "Answer", "Up",    "DiscX",    "ConnX", "Wait",     "Transfer",
                                        "DiscX", "Shut",   "DialDtmf", "UpDtmf", "GetProfileAssign",
                                        "GetProfileLawReq"};
    return state < sizeof names / sizeof names[0] ? names[state] : "unknown";
}

// Names requests only. Indications number differently: 10 is Listen here but IncomingCall in
// isdnSigIndName, so the two functions cannot stand in for each other.
const char* isdnSigReqName(uint8_t code) {
    switch (code) {
    case 1: return "CallReq";
    case 3: return "Hangup";
    case 10: return "Listen";
    case 11: return "CallRes";
    case 12: return "CallAlert";
    case 14: return "CallRej";
    case 15: return "Resources";
    case 31: return "LawReq";
    case 254: return "URemove";
    case 255: return "Remove";
    default: break;
    }
    static char buffer[24];
    return undefined(buffer, sizeof buffer, "<undefine> (%d)", code);
}

const char* isdnSigIndName(uint8_t code) {
    switch (code) {
    case 1: return "CallConf";
    case 2: return "CallInd";
    case 3: return "Hangup";
    case 4: return "Suspend";
    case 5: return "Resume";
    case 6: return "SuspendRej";
    case 8: return "UserData";
    case 9: return "Congestion";
    case 10: return "IncomingCall";
    case 13: return "Info";
    case 16: return "HwControl";
    case 21: return "CallComplete";
    case 26: return "Facility";
    case 254: return "RemoveAdapter";
    case 255: return "Remove";
    default: break;
    }
    static char buffer[24];
    return undefined(buffer, sizeof buffer, "<undefine> (%d)", code);
}

// One table serves requests, return codes and indications. NetCb masks an indication with 0x8F
// first, which removes bits 4 to 6: 0x28 becomes 8 and is shown as "Data".
const char* isdnNetCodeName(uint8_t code) {
    static const struct {
        uint8_t code;
        const char* name;
    } rows[] = {{8, "Data"},    {9, "EData"},    {10, "UData"},   {2, "Connect"}, {3, "ConnectAck"},
                {4, "Disc"},    {5, "DiscAck"},  {6, "Reset"},    {7, "ResetAck"}, {11, "BData"},
                {12, "DataAck"}, {13, "EDataAck"}, {15, "Xon"},    {1, "Assign"},  {255, "Remove"}};
    for (auto& r : rows)
        if (r.code == code) return r.name;
    static char buffer[24];
    return undefined(buffer, sizeof buffer, "unknown(%d)", code);
}

const char* isdnDetectionName(uint8_t code) {
    static const char* const names[] = {"OFF", "FIRST_FRAME", "REASSIGN"};
    if (code < 3) return names[code];
    static char buffer[24];
    return undefined(buffer, sizeof buffer, "<undefine> (%d)", code);
}

void isdnDump(unsigned bitA, unsigned bitB, const uint8_t* data, uint32_t length) {
    // A binary record of the block (class 0xE00), which the trace tool shows
    // as a hex dump: the print entry takes it as (pointer, length), never as
    // a format.
    if (!data || !length || !ptOn(bitA) || !ptOn(bitB)) return;
    dbgPrint13(data, length);
}

// ---- channel records ------------------------------------------------------------------------------

void isdnChannelDefaultName(ChannelRecord* c) {
    // The adapter number is followed by the slot in at least two digits: adapter 1, slot 5 gives
    // "105". Without an adapter the first number is 0.
    snprintf(c->name, sizeof c->name, "%d%02d", c->adapter ? c->adapter->index : 0, c->index);
}

void isdnForgetPort(ChannelRecord* c) {
    c->port = nullptr;
    // The name is built anew from adapter and slot, so traces after this no longer show a name
    // that was set while the port was attached.
    isdnChannelDefaultName(c);
}

namespace {

// With the machine lock held, after `c` became free: when every record of its
// page is free the page is unlinked and freed. Returns the record that follows
// `c` in the list then.
ChannelRecord* givePageBack(IsdnMachine* m, ChannelRecord* c) {
    // Read before anything is freed, since `c` itself may lie in the page that goes.
    ChannelRecord* next = c->next;
    ChannelRecord* page = c->page;
    if (!page) return next;
    bool unused = true;
    ChannelRecord* pageLast = page;
    for (uint32_t i = 0; i < m->channelsPerPage; ++i) {
        // A nonzero index marks a record in use, and that includes one still being allocated, so
        // such a record keeps its page alive.
        if (page[i].index) unused = false;
        pageLast = &page[i];
    }
    if (!unused) return next;
    PT(3, "isdnFreeChannel: page is unused");
    // The successor of `c` may lie in the same page and would be gone with it, so the walk has to
    // continue behind the page's last record.
    next = pageLast->next;
    ChannelRecord* before = nullptr; // first channel of the page before
    for (ChannelRecord* p = m->channels; p && p != page; p = p->nextPage) before = p;
    if (before) {
        // Two chains run through a page: next links single records and nextPage links the first
        // records of pages. Both must skip the page; the record chain is joined at the last record
        // of the page before.
        before[m->channelsPerPage - 1].next = pageLast->next;
        before->nextPage = page->nextPage;
    } else {
        m->channels = page->nextPage;
    }
    // The block pointer that sysAlloc gave out through its second argument is what gets freed, not
    // the page address. Only the first record of a page holds it.
    sysFree(page->pageBlock);
    PT(3, "isdnFreeChannel: page freed");
    return next;
}

} // namespace

// Entered and left with the adapter's lock held, but gives it up in between: the machine's lock is
// taken only after the adapter's is released. Callers must not rely on adapter state read before
// the call. Returns null when memory runs out or the adapter has no channel left.
ChannelRecord* isdnAllocChannel(AdapterRecord* a) {
    IsdnMachine* m = a->machine;
    sysQLockRelease(&a->lock);
    sysQLockAcquire(&m->lock);
    ChannelRecord* c = nullptr;
    ChannelRecord* last = nullptr;
    // Runs to the end even after a free record is found, because `last` is needed to hang a new
    // page behind the list.
    for (ChannelRecord* x = m->channels; x; x = x->next) {
        last = x;
        if (!c && x->index == 0) c = x;
    }
    if (!c) {
        void* block = nullptr;
        auto* page = static_cast<ChannelRecord*>(sysAlloc(m->pageSize, &block));
        if (!page) {
            sysQLockRelease(&m->lock);
            sysQLockAcquire(&a->lock);
            PT(1, "isdnAllocChannel: no memory");
            return nullptr;
        }
        for (uint32_t i = 0; i < m->channelsPerPage; ++i) {
            page[i].next = i + 1 < m->channelsPerPage ? &page[i + 1] : nullptr;
            page[i].page = page;
        }
        // Only the page's first record carries the block pointer; givePageBack reads it from
        // there.
        page->pageBlock = block;
        if (last) {
            last->next = page;
            ChannelRecord* p = m->channels;
            while (p->nextPage) p = p->nextPage;
            p->nextPage = page;
        } else {
            m->channels = page;
        }
        c = page;
    }
    // A reused record starts clean; its place in the list stays.
    ChannelRecord* next = c->next;
    // The links are saved around the memset; clearing them would cut the rest of the list off and
    // lose the page's block pointer.
    ChannelRecord* nextPage = c->nextPage;
    ChannelRecord* page = c->page;
    void* pageBlock = c->pageBlock;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    c->next = next;
    c->nextPage = nextPage;
    c->page = page;
    c->pageBlock = pageBlock;
    c->sig.callback = SigCb;
    c->sig.XBufs = &c->sigX;
    // Marks the record as taken before the machine's lock is released. Its slot is not known yet,
    // and with index still 0 another allocation could pick the same record.
    c->index = kIsdnChannelAllocating;
    c->net.callback = NetCb;
    c->net.XBufs = &c->netX;
    c->net.RBufs = &c->netR;
    c->state = ST_DOWN;
    msgqInit(&c->reqQueue, c->reqBuffer, kIsdnRequestQueueSize);
    msgqInit(&c->evtQueue, c->evtBuffer, kIsdnEventQueueSize);
    sysQLockRelease(&m->lock);
    sysQLockAcquire(&a->lock);

    // Slots are counted only now, under the lock taken again, because other channels may have come
    // or gone meanwhile. The lowest empty slot wins: with 1 and 3 taken, count is 2 and free is 2.
    uint32_t count = 0;
    int free = 0;
    for (int n = 1; n <= kIsdnChannelSlots; ++n) {
        if (a->slot[n])
            ++count;
        else if (!free)
            free = n;
    }
    // Both limits matter. With two slots taken and bChannels at 2 the request is refused although
    // slots are still empty.
    if (count >= a->bChannels || !free) {
        PT(18, "isdnAllocChannel: max channel number on adapter reached");
        // A page taken for this record alone goes back: nothing would free
        // it, not even the detach, which frees the records in use.
        sysQLockRelease(&a->lock);
        sysQLockAcquire(&m->lock);
        // Must be 0 before givePageBack scans the page, or the record would count as in use and
        // hold the page.
        c->index = 0;
        givePageBack(m, c);
        sysQLockRelease(&m->lock);
        sysQLockAcquire(&a->lock);
        return nullptr;
    }
    // From here on index is the real slot. It is the byte that announces the channel's events, so
    // it must match the place in a->slot set below.
    c->index = uint8_t(free);
    c->adapter = a;
    c->request = a->request;
    c->features = a->features;
    c->profileFeatures = a->profileFeatures;
    a->slot[free] = c;
    ++a->channelCount;
    isdnChannelDefaultName(c);
    // The timer gets the record as its context, which is why isdnFreeChannel stops it before the
    // record is given back.
    sysTimerInit(&c->dialTimer, isdnDialTimer, c, "Dial", c->name);
    PT(3, "[%s] new channel allocated", c->name);
    return c;
}

void isdnAbandonCopy(ChannelRecord* c) {
    // A set data pointer means the first half of a two-step receive has run: event and
    // announcement are reserved, but neither is committed. Without one there is nothing to undo.
    if (!c->netR.data) return;
    AdapterRecord* a = c->adapter;
    IsdnEvtHead h{};
    // The head lies directly in front of the data and holds the address of the reserved
    // announcement.
    std::memcpy(&h, c->netR.data - sizeof h, sizeof h);
    // Slot 0 names no channel: the event routine drops the entry.
    *h.announce = 0;
    // Only the announcement is committed. The event entry stays unfinished in the channel's own
    // queue, which is set up afresh when the record is used again.
    msgqCommit(h.announce);
    c->netR.data = nullptr;
    c->netR.length = 0;
    PT(2, "[%s] copy of a data ind given up, the channel leaves its adapter", c->name);
    // Announcements behind it waited for it.
    if (a->machine->state == MACHINE_UP) sysDpcQueue(&a->eventDpc);
}

// Entered and left with the adapter's lock held, but released in between. The record's page may be
// freed here, so `c` must not be touched afterwards; a caller walking the list goes on with the
// returned record.
ChannelRecord* isdnFreeChannel(ChannelRecord* c) {
    AdapterRecord* a = c->adapter;
    IsdnMachine* m = a->machine;
    PT(3, "isdnFreeChannel: { C %s, A=%d", c->name, a->index);
    sysTimerStop(&c->dialTimer);
    isdnAbandonCopy(c);
    // The slot is cleared only if it still points to this record. A record that left its adapter
    // earlier may find its old slot given to another channel, which must keep it.
    if (c->index <= kIsdnChannelSlots && a->slot[c->index] == c) {
        a->slot[c->index] = nullptr;
        --a->channelCount;
    }
    PT(3, "isdnFreeChannel: numChn %d, numBChn %d", int(a->channelCount), int(a->bChannels));
    sysQLockRelease(&a->lock);
    sysQLockAcquire(&m->lock);
    // Index 0 offers the record to isdnAllocChannel at once, so it is set only under the machine's
    // lock and after timer, copy and slot are dealt with.
    c->index = 0;
    c->port = nullptr;
    c->held = 0;
    ChannelRecord* next = givePageBack(m, c);
    sysQLockRelease(&m->lock);
    sysQLockAcquire(&a->lock);
    PT(3, "isdnFreeChannel: }");
    return next;
}

// ---- requests ---------------------------------------------------------------------------------------

int Enq(ChannelRecord* c, uint8_t kind, uint8_t code, const uint8_t* data, uint32_t length) {
    // Null data makes a request that consists of the head alone, whatever length was passed.
    if (!data) length = 0;
    uint8_t* e = msgqReserve(&c->reqQueue, uint32_t(sizeof(IsdnReqHead)) + length);
    if (!e) {
        PT(1, "[%s] Enq: Q full", c->name);
        return 0;
    }
    IsdnReqHead h{c, c->chByte, kind, code};
    std::memcpy(e, &h, sizeof h);
    if (length) std::memcpy(e + sizeof h, data, length);
    msgqCommit(e);
    // The state decides only the wording of the trace. A request for an entity that is down is
    // queued all the same, and isdnPutReq judges it by the state at the time of sending.
    if (kind == KIND_SIG) {
        if (c->state == ST_DOWN)
            PT(1, "[%s] SigReq %s queued on a not assigned entity (State: Down)", c->name, isdnSigReqName(code));
        else if (c->state == ST_ASSIGN || c->state == ST_PROFILE_ASSIGN) {
            if (code == ASSIGN)
                PT(3, "[%s] SigReq Assign queued", c->name);
            else
                PT(1, "[%s] SigReq %s queued on a not assigned entity (State: Assign)", c->name, isdnSigReqName(code));
        } else
            PT(3, "[%s] SigReq %s queued", c->name, isdnSigReqName(code));
    } else if (kind == KIND_NET || kind == KIND_NET_DATA) {
        if (c->netState == NS_DOWN)
            PT(1, "[%s] NetReq %s queued on a not assigned entity (State: Down)", c->name, isdnNetCodeName(code));
        else if (c->netState == NS_ASSIGN && code != ASSIGN)
            PT(1, "[%s] NetReq %s queued on a not assigned entity (State: Assign)", c->name, isdnNetCodeName(code));
        else
            PT(3, "[%s] NetReq %s queued", c->name, isdnNetCodeName(code));
    } else {
        PT(2, "[%s] invalid request queued: kind %d, req 0x%02x", c->name, kind, code);
    }
    return 1;
}

// Sends queued requests while neither entity has one outstanding. Called with the adapter's lock
// held, which is released around each call into the adapter. The entry sent stays first in the
// queue, because the entity's buffer points into it.
void isdnPutReq(ChannelRecord* c) {
    AdapterRecord* a = c->adapter;
    if (!a->present) {
        PT(3, "[%s] isdnPutReq } adapter not present", c->name);
        return;
    }
    // Bit 1 of busy is held by isdnEvent and bit 2 by this function. Returning loses nothing, as
    // the entry stays queued, and isdnEvent calls this function for each occupied slot when it is
    // done.
    if (a->busy & 3) {
        PT(3, "[%s] isdnPutReq } locked", c->name);
        return;
    }
    a->busy |= 2;
    // Req nonzero on either entity means a request is out. Signalling and network requests share
    // one queue, so each waits for the other. The callbacks leave Req set when they queue an
    // ordinary return code, which holds the next request back until Req is cleared.
    while (c->sig.Req == 0 && c->net.Req == 0) {
        IsdnReqHead h{};
        uint32_t n = 0;
        uint8_t* e = firstRequest(c, &h, &n);
        if (!e) {
            uint32_t len = 0;
            if (msgqPeek(&c->reqQueue, &len)) { // an entry too short to be a request
                PT(1, "[%s] PutReq: Q garbled", c->name);
                // A short entry is removed; left in place it would block the queue for good.
                msgqFree(&c->reqQueue);
                continue;
            }
            break;
        }
        uint8_t* data = e + sizeof h;
        bool drop = false;
        ENTITY* ent = nullptr;
        if (h.channel != c) {
            PT(1, "[%s] PutReq: Q linkage", c->name);
            drop = true;
        } else if (h.code == 0) {
            // Code 0 cannot be sent, since Req 0 is what marks an entity as idle.
            PT(1, "[%s] PutReq: invalid req %02x, kind %02x", c->name, h.code, h.kind);
            drop = true;
        } else if (h.kind == KIND_SIG) {
            if (c->state == ST_DOWN) {
                PT(2, "[%s] SigReq: discard %s, entity is down ", c->name, isdnSigReqName(h.code));
                drop = true;
            } else if (c->state == ST_ASSIGN && h.code != ASSIGN) {
                PT(2, "[%s] SigReq: discard %s, entity is in assigning state", c->name, isdnSigReqName(h.code));
                drop = true;
            } else {
                ent = &c->sig;
                // While the entity is being assigned, Id carries the type of entity wanted.
                if (c->state == ST_ASSIGN) ent->Id = IDI_TYPE_SIG;
                if (c->state == ST_ASSIGN || c->state == ST_PROFILE_ASSIGN)
                    PT(18, "[%s] SigReq Assign", c->name);
                else
                    PT(18, "[%s] SigReq %s", c->name, isdnSigReqName(h.code));
            }
        } else if (h.kind == KIND_NET || h.kind == KIND_NET_DATA) {
            if (c->netState == NS_DOWN) {
                PT(2, "[%s] NetReq: discard %s, entity is down", c->name, isdnNetCodeName(h.code));
                drop = true;
            } else if (c->netState == NS_ASSIGN && h.code != ASSIGN) {
                PT(2, "[%s] NetReq: discard %s, entity not assigned ", c->name, isdnNetCodeName(h.code));
                drop = true;
            } else if (c->netState != NS_ASSIGN && h.code == ASSIGN) {
                // An assign is valid only in the assigning state; a second one would overwrite the
                // Id of a live entity.
                PT(2, "[%s] NetReq: discard Assign, entity is already assigned ", c->name);
                drop = true;
            } else {
                ent = &c->net;
                if (c->netState == NS_ASSIGN) {
                    ent->Id = IDI_TYPE_NET;
                    PT(18, "[%s] NetReq Assign", c->name);
                } else {
                    PT(18, "[%s] NetReq %s, Ch %x, len %d", c->name, isdnNetCodeName(h.code), c->netChannel, int(n));
                    // The network state moves when the request is sent, not when it is queued, so
                    // entries waiting in front are still judged by the old state.
                    if (h.code == N_CONNECT) c->netState = NS_CONNECTING;
                    if (h.code == N_DISC) c->netState = NS_DISCONNECTING;
                    if (h.code == REMOVE) c->netState = NS_REMOVING;
                }
            }
        } else {
            PT(1, "[%s] PutReq: Q garbled", c->name);
            drop = true;
        }
        if (drop) {
            // A dropped request is freed at once and the loop tries the next entry; no return code
            // will come for it.
            msgqFree(&c->reqQueue);
            if (!a->present) break;
            continue;
        }
        IdiBuffer* x = ent == &c->sig ? &c->sigX : &c->netX;
        // Cleared before the call, so a nonzero Rc in the callback belongs to this request.
        ent->Rc = 0;
        ent->Req = h.code;
        if (ent == &c->net) ent->ReqCh = c->netChannel;
        // No data means no buffer at all: XCount 0 rather than one buffer of length 0.
        if (n == 0) {
            ent->XCount = 0;
        } else {
            ent->XCount = 1;
            // Points into the queue entry without a copy. The entry must not be freed before the
            // request's return code has arrived.
            x->data = data;
            x->length = uint16_t(n);
        }
        if (ent == &c->sig) {
            // Kept because the entity may come back with a different Req; the callbacks compare
            // and restore it from here.
            c->sigSavedReq = ent->Req;
            c->sigSavedCh = ent->ReqCh;
        } else {
            c->netSavedReq = ent->Req;
        }
        IdiRequestFunc request = c->request;
        // SigCb and NetCb take this same lock, so a callback run from inside the request would
        // block if it were still held.
        sysQLockRelease(&a->lock);
        request(ent);
        sysQLockAcquire(&a->lock);
        // The lock was open, so the channel may have left its slot or the adapter may be gone.
        // Either ends the loop before the queue is touched again.
        if (c->index > kIsdnChannelSlots || a->slot[c->index] != c || !a->present) break;
    }
    // Clears only its own bit. isdnEvent may have started while the lock was open, and its bit
    // must survive.
    a->busy &= ~2u;
}

// Removes the waiting network requests and keeps the signalling ones. A nonzero `code` spares the
// first entry, which may be the outstanding request whose data the adapter still uses; the value
// itself does not matter.
void ClearQueueNet(ChannelRecord* c, uint8_t code) {
    uint8_t* e = msgqNext(&c->reqQueue, nullptr);
    if (e && code) e = msgqNext(&c->reqQueue, e);
    while (e) {
        IsdnReqHead h{};
        std::memcpy(&h, e, sizeof h);
        if (h.kind == KIND_NET || h.kind == KIND_NET_DATA) {
            PT(3, "[%s] ClearQueueNet: Req %s removed", c->name, isdnNetCodeName(h.code));
            // Entries behind the removed one move up into its place.
            uint8_t* before = nullptr;
            // Removal shifts the later entries, so the walk finds the predecessor first and goes
            // on from there. In a queue S1, N1, N2, S2, with N for network entries, N1 goes, S1 is
            // the predecessor and N2 is looked at next.
            for (uint8_t* p = msgqNext(&c->reqQueue, nullptr); p && p != e; p = msgqNext(&c->reqQueue, p)) before = p;
            msgqRemove(&c->reqQueue, e);
            e = before ? msgqNext(&c->reqQueue, before) : msgqNext(&c->reqQueue, nullptr);
            if (e && code && !before) e = msgqNext(&c->reqQueue, e);
            continue;
        }
        e = msgqNext(&c->reqQueue, e);
    }
}

// A flow-controlled data request stays outstanding until its final return
// code: the adapter takes no other request of the entity before it.
void isdnQueueNetRemove(ChannelRecord* c) {
    static const uint8_t none[1] = {0};
    // The remove takes its turn behind the requests already queued. Its single zero byte makes
    // isdnPutReq send it with one buffer of length 1.
    Enq(c, KIND_NET, REMOVE, none, 1);
}

// ---- entity callbacks -------------------------------------------------------------------------------

void SigCb(ENTITY* e) {
    ChannelRecord* c = channelOfSig(e);
    AdapterRecord* a = c->adapter;
    PT(3, "SigCb: {");
    sysQLockAcquire(&a->lock);
    if (leftItsAdapter(c)) {
        dropLate(c, e, "SigCb");
        sysQLockRelease(&a->lock);
        PT(3, "SigCb: }");
        return;
    }
    bool queued = false;
    bool handled = false;
    if (e->Rc) {
        handled = true;
        if (e->Req != c->sigSavedReq) {
            if (c->state == ST_ASSIGN || isAssignRc(e->Rc))
                PT(2, "[%s] SigRc: Req was modfied: from 0x%02x to 0x%02x", c->name, c->sigSavedReq, e->Req);
            else
                PT(2, "[%s] SigRc: Req was modfied: from %s to %s", c->name, isdnSigReqName(c->sigSavedReq),
                   isdnSigReqName(e->Req));
            // The event carries Req as its code, so it must be the one really sent or the handler
            // would act on the wrong request.
            e->Req = c->sigSavedReq;
        }
        if (e->Rc == ASSIGN_OK)
            PT(18, "[%s] SigRc Assign (OK)", c->name);
        else if (isAssignRc(e->Rc))
            PT(18, "[%s] SigRc Assign (%x), failure", c->name, e->Rc);
        else if (e->Rc == OK)
            PT(18, "[%s] SigRc %s (OK)", c->name, isdnSigReqName(e->Req));
        else
            PT(18, "[%s] SigRc %s (%x) failure", c->name, isdnSigReqName(e->Req), e->Rc);
        // No request is outstanding, so the return code has nothing to answer and is dropped
        // without an event.
        if (e->Req == 0) {
            e->Rc = 0;
        } else if (int fit = eventFits(c, 0); fit != 0) {
            if (fit == -1)
                PT(2, "[%s] SigCb: Channel Q full, needed space %d", c->name, int(sizeof(IsdnEvtHead)));
            else
                PT(2, "[%s] SigCb: Adapter Q full, needed space %d", c->name, 1);
            // The request is forgotten: the channel may send again.
            msgqFree(&c->reqQueue);
            e->Req = 0;
            e->Rc = 0;
        } else {
            // Rc goes into the event before it is cleared. Req stays set, so isdnPutReq sends
            // nothing more on this channel for now.
            queueEvent(c, EV_SIG_RC, e->Req, e->Rc, nullptr, 0);
            e->Rc = 0;
            queued = true;
        }
    }
    if (e->Ind) {
        handled = true;
        PT(18, "[%s] SigInd %s, complete %d", c->name, isdnSigIndName(e->Ind), e->RState);
        // Set before the event is queued, so sending stops even when the indication finds no room.
        // From then on isdnPutReq returns at once for every channel of the adapter.
        if (e->Ind == UREMOVE) a->present = 0;
        e->RNR = IDI_RNR_DISCARD;
        const uint8_t* data = nullptr;
        uint32_t n = 0;
        // Only an indication whose data lies complete in the look-ahead becomes an event; for any
        // other state the handler hears nothing.
        if (e->RState == IDI_RSTATE_COMPLETE) {
            if (!lookahead(e, &data, &n)) {
                PT(1, "[%s] SigCb: indication %s without readable data dropped", c->name, isdnSigIndName(e->Ind));
            } else if (int fit = eventFits(c, n); fit != 0) {
                if (fit == -1)
                    PT(2, "[%s] SigCb: Channel Q full, needed space %d", c->name, int(sizeof(IsdnEvtHead) + n));
                else
                    PT(2, "[%s] SigCb: Adapter Q full, needed space %d", c->name, 1);
            } else {
                queueEvent(c, EV_SIG_IND, e->Ind, 0, data, n);
                queued = true;
            }
        }
        e->RNum = 0;
        e->Ind = 0;
    }
    if (!handled) PT(1, "[%s] Sig??", c->name);
    sysQLockRelease(&a->lock);
    // The event routine is scheduled after the lock is released, as it takes that lock itself.
    if (queued) sysDpcQueue(&a->eventDpc);
    PT(3, "SigCb: }");
}

void NetCb(ENTITY* e) {
    ChannelRecord* c = channelOfNet(e);
    AdapterRecord* a = c->adapter;
    PT(3, "NetCb: {");
    sysQLockAcquire(&a->lock);
    // A copy into the record was given up when it left (isdnAbandonCopy):
    // its end is dropped as well.
    if (leftItsAdapter(c)) {
        dropLate(c, e, "NetCb");
        sysQLockRelease(&a->lock);
        PT(3, "NetCb: }");
        return;
    }
    bool queued = false;
    if (e->Rc) {
        if (e->Req != c->netSavedReq) {
            if (c->netState == NS_ASSIGN || isAssignRc(e->Rc))
                PT(2, "[%s] NetRc: Req was modfied: from 0x%02x to 0x%02x", c->name, c->netSavedReq, e->Req);
            else
                PT(2, "[%s] NetRc: Req was modfied: from %s to %s", c->name, isdnNetCodeName(c->netSavedReq),
                   isdnNetCodeName(e->Req));
            e->Req = c->netSavedReq;
        }
        if (e->Rc == ASSIGN_OK)
            PT(18, "[%s] NetRc=Assign(Ok)", c->name);
        else if (isAssignRc(e->Rc))
            PT(18, "[%s] NetRc=Assign(%x) failure", c->name, e->Rc);
        else if (e->Rc == OK)
            PT(18, "[%s] NetRc %s(Ok), Ch %x", c->name, isdnNetCodeName(e->Req), e->RcCh);
        else if (e->Rc == OK_FC)
            PT(18, "[%s] NetRc %s(Ok Flow), Ch %x", c->name, isdnNetCodeName(e->Req), e->RcCh);
        else
            PT(18, "[%s] NetRc %s(%x) failure", c->name, isdnNetCodeName(e->Req), e->Rc);
        IsdnReqHead h{};
        // Looks at the entry still first in the queue, which is the request in flight. Only a data
        // request can be flow controlled.
        bool firstIsData = firstRequest(c, &h, nullptr) && h.kind == KIND_NET_DATA;
        if (e->Req == 0) {
            e->Rc = 0;
            c->flowControl = 0;
        } else {
            // The channel number given with the connect's return code is used as ReqCh of the
            // network requests that follow.
            if (e->Req == N_CONNECT && (e->Rc == OK || e->Rc == OK_FC)) c->netChannel = e->RcCh;
            // OK_FC is not the final answer. Rc is cleared, but Req and the queue entry stay, so
            // nothing else is sent until the final code comes.
            if (e->Rc == OK_FC) {
                e->Rc = 0;
                if (!c->flowControl && firstIsData)
                    c->flowControl = 1;
                else if (!c->flowControl)
                    PT(1, "[%s] NetCb: Rc=%x, no pending data?", c->name, OK_FC);
                else
                    PT(1, "[%s] NetCb: Rc=%x in FC state?", c->name, OK_FC);
            } else {
                // A final code that ends flow control on a data request turns into EV_NET_GO. For
                // a data request answered OK_FC and then OK, the first sets flowControl, and the
                // second clears it and queues the go event in place of an ordinary return code.
                uint8_t kind = EV_NET_RC;
                if (c->flowControl) {
                    c->flowControl = 0;
                    if (firstIsData)
                        kind = EV_NET_GO;
                    else
                        PT(1, "[%s] NetCb: Rc=%x in FC, no pending data?", c->name, e->Rc);
                }
                if (eventFits(c, 0) != 0) {
                    PT(2, "[%s] NetCb: Q full", c->name);
                    msgqFree(&c->reqQueue);
                    e->Req = 0;
                    e->Rc = 0;
                } else {
                    queueEvent(c, kind, e->Req, e->Rc, nullptr, 0);
                    queued = true;
                    e->Rc = 0;
                    if (kind == EV_NET_GO) {
                        // For a go event the request is finished here, because isdnEvent only
                        // tells the port to continue. For EV_NET_RC entry and Req are left as they
                        // are.
                        msgqFree(&c->reqQueue);
                        e->Req = 0;
                    }
                }
            }
        }
    }
    if (e->Ind) {
        e->RNR = IDI_RNR_DISCARD;
        const char* suffix = e->RState == IDI_RSTATE_MORE ? "(not complete)" : "";
        // The low four bits tell the kind of indication; the bits above do not matter for this
        // choice. 0x28 and 0x08 are both treated as 8.
        uint8_t low = e->Ind & 0x0F;
        bool dataInd = low >= N_DATA && low <= N_BDATA;
        // Second half of a two-step receive: the data now lies in the queue entry reserved
        // earlier, and committing it makes the event visible.
        if (dataInd && e->RState == IDI_RSTATE_COPIED) {
            PT(18, "[%s] NetInd %s%s, finish", c->name, isdnNetCodeName(e->Ind & 0x8F), suffix);
            if (c->netR.data) {
                uint8_t* data = c->netR.data;
                IsdnEvtHead h{};
                std::memcpy(&h, data - sizeof h, sizeof h);
                commitEvent(data, h.announce);
                // Null says that no copy is under way, which lets the next data indication
                // through.
                c->netR.data = nullptr;
                queued = true;
            } else {
                PT(1, "[%s] NetCb: copy finished without a receive buffer", c->name);
            }
            e->RNum = 0;
            e->Ind = 0;
        } else if (dataInd) {
            const uint8_t* look = nullptr;
            uint32_t offered = 0;
            bool usable = true;
            // With MORE only the total length is known and the data must be fetched; with COMPLETE
            // the look-ahead already holds all of it.
            if (e->RState == IDI_RSTATE_MORE)
                offered = e->RDataLen;
            else if (e->RState == IDI_RSTATE_COMPLETE)
                usable = lookahead(e, &look, &offered);
            else
                usable = false;
            // The record has a single receive buffer, so a second data indication cannot be taken
            // while the first is still being copied.
            if (!usable || c->netR.data) {
                // A state the layer cannot take, or a copy still under way.
                PT(1, "[%s] NetCb: data ind %s dropped (state %d)", c->name, isdnNetCodeName(e->Ind & 0x8F), e->RState);
                e->RNum = 0;
                e->Ind = 0;
            } else if (sizeof(IsdnEvtHead) + offered > kIsdnEventQueueSize - 2) {
                // It could never fit: offering it again would only repeat.
                PT(1, "[%s] NetCb: data ind of %d bytes too long, dropped", c->name, int(offered));
                e->RNum = 0;
                e->Ind = 0;
            } else {
                PortContext* port = c->port;
                // The port is asked about everything that would then wait for it: 300 bytes
                // pending and 160 offered make 460.
                uint32_t want = c->pendingReceive + offered;
                // The port's callback runs without the lock. Room in the queues is therefore
                // tested only after the lock is held again.
                sysQLockRelease(&a->lock);
                int answer = isdnCbPortWant(c, port, want);
                sysQLockAcquire(&a->lock);
                if (answer == -1) {
                    PT(18, "[%s] NetInd %s%s, len %d, port want discard data", c->name, isdnNetCodeName(e->Ind & 0x8F),
                       suffix, int(offered));
                    e->RNR = IDI_RNR_DISCARD;
                    e->RNum = 0;
                    e->Ind = 0;
                } else if ((answer == 2 && low == N_DATA) || (answer == 0 && c->state != ST_WAIT)) {
                    PT(18, "[%s] NetInd %s%s, len %d, port want msg later again", c->name,
                       isdnNetCodeName(e->Ind & 0x8F), suffix, int(offered));
                    e->RNR = IDI_RNR_NOT_READY;
                    e->RNum = 0;
                    e->Ind = 0;
                } else if (eventFits(c, offered) != 0) {
                    PT(2, "[%s] NetCb: Q full", c->name);
                    e->RNR = IDI_RNR_NOT_READY;
                    e->RNum = 0;
                    e->Ind = 0;
                } else {
                    PT(18, "[%s] NetInd %s%s, len %d", c->name, isdnNetCodeName(e->Ind & 0x8F), suffix, int(offered));
                    uint8_t* announce = nullptr;
                    uint8_t* data = reserveEvent(c, EV_NET_DATA, e->Ind, 0, offered, &announce);
                    PT(25, "[%s] NetInd: Enq data (%d+%d)", c->name, c->pendingReceive, int(offered));
                    // Counted from the moment of reservation, before a copy has finished, so the
                    // port's next answer already takes these bytes into account. isdnEvent
                    // subtracts them again.
                    c->pendingReceive = uint16_t(c->pendingReceive + offered);
                    if (e->RState == IDI_RSTATE_MORE) {
                        e->RNum = 1;
                        // The adapter is given the reserved queue entry itself as receive buffer.
                        // Nothing is committed or scheduled yet; that waits for the callback with
                        // IDI_RSTATE_COPIED.
                        c->netR.data = data;
                        c->netR.length = uint16_t(offered);
                        e->RNR = IDI_RNR_ACCEPT;
                        e->Ind = 0;
                    } else {
                        if (offered) std::memcpy(data, look, offered);
                        commitEvent(data, announce);
                        queued = true;
                        e->RNum = 0;
                        e->Ind = 0;
                    }
                }
            }
        } else {
            PT(18, "[%s] NetInd %s%s, Ch %x", c->name, isdnNetCodeName(e->Ind & 0x8F), suffix, e->IndCh);
            if (e->Ind == UREMOVE) a->present = 0;
            // An incoming connect brings the channel number in the indication, the counterpart to
            // RcCh for a connect sent from here.
            if ((e->Ind & 0x8F) == N_CONNECT) c->netChannel = e->IndCh;
            const uint8_t* data = nullptr;
            uint32_t n = 0;
            if (e->RState != IDI_RSTATE_COMPLETE || !lookahead(e, &data, &n)) {
                PT(1, "[%s] NetCb: incomplete non data ind ", c->name);
                e->RNum = 0;
                e->Ind = 0;
            } else if (eventFits(c, n) != 0) {
                PT(2, "[%s] NetCb: Q full", c->name);
                // Without room the indication is turned back as not ready rather than discarded.
                e->RNR = IDI_RNR_NOT_READY;
                e->RNum = 0;
                e->Ind = 0;
            } else {
                queueEvent(c, EV_NET_CTL, e->Ind, 0, data, n);
                queued = true;
                e->RNum = 0;
                e->Ind = 0;
            }
        }
    }
    sysQLockRelease(&a->lock);
    if (queued) sysDpcQueue(&a->eventDpc);
    PT(3, "NetCb: }");
}

// ---- the adapter's event routine --------------------------------------------------------------------

void isdnEvent(void* context, SysDpc*, void*, void*) {
    auto* a = static_cast<AdapterRecord*>(context);
    IsdnMachine* m = a->machine;
    PT(3, "isdnEvent <");
    // Leaves the queued events untouched when the machine is down.
    if (m->state == MACHINE_DOWN) {
        PT(3, "isdnEvent > Machine is down");
        return;
    }
    sysQLockAcquire(&a->lock);
    // One run at a time per adapter. A second run may leave at once, because the first looks at
    // the queue anew after each event and finds later announcements itself.
    if (a->busy & 1) {
        sysQLockRelease(&a->lock);
        PT(3, "isdnEvent > locked");
        return;
    }
    a->busy |= 1;
    for (;;) {
        uint32_t alen = 0;
        uint8_t* announce = msgqPeek(&a->queue, &alen);
        if (!announce) break;
        uint8_t slot = alen ? announce[0] : 0;
        ChannelRecord* c = slot >= 1 && slot <= kIsdnChannelSlots ? a->slot[slot] : nullptr;
        // Slot 0 is an abandoned copy, and an empty slot belongs to a channel that has left. The
        // announcement goes and no event queue is touched.
        if (!c) {
            msgqFree(&a->queue);
            continue;
        }
        uint32_t elen = 0;
        // Announcements carry only the slot. They match the events because both are reserved
        // together and each channel's queue keeps its order.
        uint8_t* ev = msgqPeek(&c->evtQueue, &elen);
        if (!ev || elen < sizeof(IsdnEvtHead)) {
            PT(1, "[%s] Event: queues out of order!", c->name);
            msgqFree(&a->queue);
            continue;
        }
        IsdnEvtHead h{};
        std::memcpy(&h, ev, sizeof h);
        // Points into the queue entry, which is freed only after the handler returns. A handler
        // that needs the data longer must copy it.
        const uint8_t* data = ev + sizeof h;
        uint32_t n = elen - uint32_t(sizeof h);
        switch (h.kind) {
        case EV_SIG_RC:
            PT(3, "[%s] isdnEvent: sigRc", c->name);
            SigRc(c, h.code, h.rc);
            break;
        case EV_SIG_IND:
            PT(3, "[%s] isdnEvent: sigInd", c->name);
            SigInd(c, h.code, data, n);
            break;
        case EV_NET_RC:
            PT(3, "[%s] isdnEvent: netRc", c->name);
            NetRc(c, h.code, h.rc);
            break;
        case EV_NET_CTL:
            PT(3, "[%s] isdnEvent: netCtlInd", c->name);
            NetCtlInd(c, h.code, data, n);
            break;
        case EV_NET_DATA:
            PT(25, "[%s] NetInd: Deq data (%d-%d)", c->name, c->pendingReceive, int(n));
            // Takes the entry out of the count before the handler runs: 460 pending and an entry
            // of 160 leave 300. It stops at 0 instead of wrapping.
            c->pendingReceive = uint16_t(c->pendingReceive >= n ? c->pendingReceive - n : 0);
            PT(3, "[%s] isdnEvent: netDataInd", c->name);
            NetDataInd(c, h.code, data, n);
            break;
        case EV_NET_GO:
            PT(3, "[%s] isdnEvent: netDataGo", c->name);
            // The port is told to go on only if it is still attached and the channel still
            // transfers; both may have changed since the event was queued.
            if (c->state == ST_TRANSFER && c->port) {
                PortContext* port = c->port;
                sysQLockRelease(&a->lock);
                isdnCbPortGo(c, port);
                sysQLockAcquire(&a->lock);
            }
            break;
        default: PT(1, "[%s] Event: kind=%x ?", c->name, h.kind); break;
        }
        msgqFree(&a->queue);
        // The handler may have freed the channel, and its page with it. Comparing the slot first
        // keeps `c` from being used after that.
        if (a->slot[slot] == c) {
            msgqFree(&c->evtQueue);
            PT(3, "[%s] isdnEvent: done", c->name);
        }
    }
    PT(3, "isdnEvent: ready");
    // Must be cleared before the loop below, since isdnPutReq returns at once while either bit is
    // set. Requests the handlers queued go out here.
    a->busy &= ~1u;
    for (int n = 1; n <= kIsdnChannelSlots; ++n)
        if (a->slot[n]) isdnPutReq(a->slot[n]);
    sysQLockRelease(&a->lock);
    PT(3, "isdnEvent >");
}

// ---- element search -----------------------------------------------------------------------------------

int findinfo(FindInfoRow* table, const uint8_t* data, uint32_t length) {
    for (FindInfoRow* r = table; r->code; ++r) {
        r->position = 0;
        // 255 stands for "not found". The rows are reset even for null data, so the caller never
        // reads results of an earlier search.
        r->length = 255;
        r->content = nullptr;
    }
    if (!data) return 0;
    int count = 0;
    uint8_t locked = 0;
    int once = -1;
    uint32_t i = 0;
    while (i < length) {
        uint8_t b = data[i];
        if (b == 0) {
            if (i + 1 < length) PT(1, "findinfo: bad type");
            break;
        }
        // A one-time codeset takes precedence for the next element only; the locked one holds
        // until it is changed.
        uint8_t codeset = once >= 0 ? uint8_t(once) : locked;
        if (b & 0x80) {
            uint8_t code = b & 0xF0;
            ++i;
            // A codeset shift. Bit 3 makes it apply once: 0x9E sets once to 6, while 0x96 locks
            // codeset 6. The continue skips the reset of `once`, so the shift lasts until the next
            // element.
            if (code == 0x90) {
                if (b & 0x08)
                    once = b & 0x07;
                else
                    locked = b & 0x07;
                continue;
            }
            once = -1;
            for (FindInfoRow* r = table; r->code; ++r)
                if (r->codeset == codeset && r->code == code && r->length == 255) {
                    // 128 marks a single-byte element, whose value goes into position: 0xA1
                    // matches code 0xA0 and gives position 1. Content points to the byte itself,
                    // as `i` has already moved on.
                    r->length = 128;
                    r->position = b & 0x0F;
                    r->content = data + i - 1;
                    ++count;
                    break;
                }
            continue;
        }
        // The length byte must exist and the content must end within the data: at i = 2 a length
        // of 2 ends at 6, which is bad when only 5 bytes are there. The escape 0x7F also needs one
        // content byte for its extended code.
        if (i + 1 >= length || i + 2 + uint32_t(data[i + 1]) > length || (b == 0x7F && data[i + 1] == 0)) {
            PT(1, "findinfo: bad elem");
            break;
        }
        uint8_t len = data[i + 1];
        const uint8_t* content = data + i + 2;
        once = -1;
        if (b == 0x7F) {
            for (FindInfoRow* r = table; r->code; ++r)
                if (r->codeset == 0x7F && r->code == content[0] && r->length == 255) {
                    r->length = uint8_t(len - 1);
                    r->content = content + 1;
                    r->position = uint8_t(++count);
                    break;
                }
        } else {
            for (FindInfoRow* r = table; r->code; ++r)
                if (r->codeset == codeset && r->code == b) {
                    r->length = len;
                    r->content = content;
                    r->position = uint8_t(++count);
                    break;
                }
        }
        i += 2 + len;
    }
    return count;
}
