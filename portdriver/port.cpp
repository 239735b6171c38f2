// Port descriptors, port contexts, per-port profiles and the watchdog.
#include "portdriver/port.h"

#include "portdriver/at.h"
#include "portdriver/portfn.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"

#include <cstdio>
#include <cstring>

namespace {

// Manages the life of a port from its named descriptor to its working context. AllocPort hands out
// descriptors carved from pages, Create attaches a context to one and reads its profile, and Open
// adds buffers, timers and the ISDN bindings. Close takes the buffers away but leaves the context
// on its descriptor for the next Open; FreePort releases the context and, with the last descriptor
// of a page, the page. Vcomm.portLock guards the descriptor list and the count of open ports,
// while each context has its own lock. Watchdog visits the contexts one after another from a
// timer.
constexpr uint8_t kInternalModemStatus = 0x30;
constexpr uint32_t kDefaultSplit = 2048;
constexpr uint32_t kEvRlsd = 0x20;

void initPortTimers(PortContext* p) {
    sysTimerInit(&p->rxNotifyTimer, portRxNotifyExpiry, p, "RxNotify", p->name);
    sysTimerInit(&p->txDeferTimer, portTxDeferExpiry, p, "TxDefer", p->name);
    sysTimerInit(&p->txCompileTimer, portTxCompileExpiry, p, "TxCompile", p->name);
    sysTimerInit(&p->breakTimer, portBreakExpiry, p, "Break", p->name);
}

void stopPortTimers(PortContext* p) {
    sysTimerStop(&p->rxNotifyTimer);
    sysTimerStop(&p->txDeferTimer);
    sysTimerStop(&p->txCompileTimer);
    sysTimerStop(&p->breakTimer);
}

// The emulated modem's timers and its auto-answer call, before the context is
// freed: an unload frees ports still open (ringing, escaping, answering late)
// and ports closed while a dial retry waited.
void stopModemTimers(PortContext* p) {
    AtState& a = p->at;
    // Without this flag the modem timers have not been set up, so there is nothing to stop.
    if (!a.timersReady) return;
    sysTimerStop(&a.escTimer);
    sysTimerStop(&a.rspTimer);
    sysTimerStop(&a.dialDelayTimer);
    sysTimerStop(&a.ringTimer);
    sysDpcRemove(&a.answerDpc);
    faxStop(p);
}

// The client interface as a fresh client finds it.
void resetClient(PortContext* p) {
    p->eventWord = &p->eventWordInternal;
    p->modemStatus = &p->modemStatusInternal;
    p->rxTime = &p->rxTimeInternal;
    p->eventNotify = nullptr;
    p->eventReference = nullptr;
    p->readNotify = nullptr;
    p->readReference = nullptr;
    p->writeNotify = nullptr;
    p->writeReference = nullptr;
    p->eventMask = 0;
    p->readThreshold = -1;
    p->writeThreshold = 0;
    p->modemStateEvents = kPortModemStateEvents;
}

// Lets the receive ring rest on the context's compile area while the port is closed, since the
// real receive buffer exists only between Open and Close.
void ringToCompile(PortContext* p) {
    p->rx = PortRing{p->compile, kPortCompileSize, 0, 0, 0};
}

// Only raises the lines; a DCB without these bits leaves dtr and rts as they are.
void linesFromDcb(PortContext* p) {
    if (p->dcb.bitMask & kDcbDtrOnOpen) p->dtr = 1;
    if (p->dcb.bitMask & kDcbRtsOnOpen) p->rts = 1;
}

// The in-use descriptor of a name (case ignored); the caller holds the port-list lock.
PortDesc* findDesc(const char* name) {
    // Descriptors given back stay in the list with their old names while their page lives, so
    // inUse has to be tested before the name.
    for (PortDesc* d = Vcomm.ports; d; d = d->next)
        if (d->inUse && sysStrICmp(d->name, name) == 0) return d;
    return nullptr;
}

// The low 16 bits of the mask count as analog services and the high 16 as digital: 0xFFFFFFFF
// gives "all", 0x00010000 gives "digital" and 0 gives "none".
const char* serviceText(uint32_t mask) {
    bool analog = (mask & 0xFFFF) != 0;
    bool digital = (mask >> 16) != 0;
    return analog && digital ? "all" : analog ? "analog" : digital ? "digital" : "none";
}

const char* answerText(uint32_t policy) {
    return policy == 1 ? "No Calls" : policy == 2 ? "All Calls" : "Specific Numbers";
}

// Splits a REG_MULTI_SZ list into the binding's numbers.
void splitMsns(PortContext* p, PortBinding* b, const char* list, int length) {
    const char* s = list;
    const char* end = list + length;
    while (s < end && *s && b->numMSNs < uint32_t(kMaxMsns)) {
        size_t n = strnlen(s, size_t(end - s));
        if (n >= size_t(kMsnSize)) {
            PT(1, "[%s] Binding: MSN of %u characters skipped", p->name, unsigned(n));
        } else {
            std::memcpy(b->MSN[b->numMSNs], s, n);
            b->MSN[b->numMSNs][n] = 0;
            ++b->numMSNs;
        }
        s += n + 1;
    }
}

void readBinding(PortContext* p, HANDLE key, PortBinding* b) {
    *b = PortBinding{};
    // The defaults are in place before the registry is read: all services accepted and policy 3,
    // which answerText shows as specific numbers.
    b->AcceptServicesMask = 0xFFFFFFFF;
    b->CallPolicyIncoming = 3;
    RegGetDword(key, "LineType", &b->LineType);
    RegGetString(key, "BindTo", b->BindTo, sizeof b->BindTo);
    RegGetDword(key, "BindToChannels", &b->BindToChannels);
    RegGetDword(key, "AcceptServicesMask", &b->AcceptServicesMask);
    RegGetDword(key, "CallPolicyIncoming", &b->CallPolicyIncoming);
    RegGetDword(key, "NumberModeMSN", &b->NumberModeMSN);
    char msn[kMaxMsns * kMsnSize + 1];
    int n = RegGetMultiString(key, "MSN", msn, kMaxMsns * kMsnSize);
    if (n > 0) splitMsns(p, b, msn, n);
    // Folds values outside the known policies, such as 0 or 7, into 3, so later code has three
    // cases to deal with.
    if (b->CallPolicyIncoming != 1 && b->CallPolicyIncoming != 2) b->CallPolicyIncoming = 3;
}

void logBindings(PortContext* p) {
    for (uint32_t i = 0; i < p->bindingCount; ++i) {
        const PortBinding& b = p->bindings[i];
        PT(18, "[%s] Binding: Adapter %s, Service %s, Answer %s", p->name, b.BindTo,
           serviceText(b.AcceptServicesMask), answerText(b.CallPolicyIncoming));
        // In mode 1 the numbers form a list; in other modes the first two are shown as the ends of
        // a range. readBinding clears the record first, so ends that were not given print as empty
        // text.
        if (b.NumberModeMSN == 1) {
            for (uint32_t m = 0; m < b.numMSNs; ++m) PT(18, "[%s] Binding: MSN%d: %s", p->name, int(m + 1), b.MSN[m]);
        } else {
            PT(18, "[%s] Binding: MSNs: %s-%s", p->name, b.MSN[0], b.MSN[1]);
        }
    }
}

// Frees by the block pointers and clears every field that refers to the memory, so FreePort after
// Close does not free the same blocks again. The rings and the transmit queue still point into
// these buffers, so a port that lives on must have them redirected first, as Close does.
void freeInternalBuffers(PortContext* p) {
    sysFree(p->txInternalBlock);
    p->txInternalBlock = nullptr;
    p->txInternal = nullptr;
    p->txInternalSize = 0;
    sysFree(p->rxInternalBlock);
    p->rxInternalBlock = nullptr;
    p->rxInternal = nullptr;
    p->rxInternalSize = 0;
}

// Brings functions of different signatures into one slot type; a caller has to cast a slot back to
// the function's real type before calling it.
template <typename F> PortSlot slotOf(F f) {
    return reinterpret_cast<PortSlot>(f);
}

} // namespace

// Slots are filled by position, so inserting or swapping an entry changes which function a user of
// the table reaches.
const PortFunctions kPortFunctions = {{
    slotOf(&PortSetDcb), slotOf(&GetDCB),         slotOf(&SetQ),   slotOf(&XmitChar),      slotOf(&Close),
    slotOf(&GetQ),       slotOf(&ClrErr),         slotOf(&SetMsrShadow), slotOf(&GetProperties), slotOf(&Esc),
    slotOf(&Purge),      slotOf(&SetEvt),         slotOf(&GetEvt), slotOf(&PortWrite),     slotOf(&Read),
    slotOf(&SetECb),     slotOf(&SetRCb),         slotOf(&SetWCb), slotOf(&GetModemStatus), slotOf(&GetCommConfig),
    slotOf(&SetCommConfig), slotOf(&GetError),
}};
const PortCallbacks kPortCallbacks = {{
    slotOf(&PortWant), slotOf(&Receive), slotOf(&PortStop), slotOf(&PortGo),  slotOf(&ring),    slotOf(&PortName),
    slotOf(&PortUp),   slotOf(&PortDown), slotOf(&NoOp),    slotOf(&PortDcd), slotOf(&PortCts),
}};

// ---- descriptors --------------------------------------------------------------------------------

PortDesc* AllocPort(const char* name, const char* caller, const char* keyName, bool* refused) {
    // Returns the in-use descriptor of this name or claims a free one, adding a page when none is
    // free. A null result has two causes, told apart by refused: true for a name or key that is
    // too long, false for lack of memory.
    if (refused) *refused = false;
    PT(3, "AllocPort: { %s", name);
    bool nameTooLong = strnlen(name, kPortNameSize) >= size_t(kPortNameSize);
    bool keyTooLong = keyName && strnlen(keyName, kPortKeySize) >= size_t(kPortKeySize);
    if (nameTooLong || keyTooLong) {
        // Cutting the name could merge two ports: such a port is not served.
        PT(1, "%s: port name '%s' or profile key '%s' too long, port ignored", caller, name, keyName ? keyName : "");
        if (refused) *refused = true;
        return nullptr;
    }
    // Search and claim happen under one hold of the lock, so two callers with the same name cannot
    // both get a new descriptor.
    sysQLockAcquire(&Vcomm.portLock);
    uint32_t inUse = 0;
    PortDesc* found = nullptr;
    PortDesc* spare = nullptr;
    PortDesc* last = nullptr;
    // The walk goes on after a match because it also recounts the descriptors in use and finds the
    // list's end, where a new page is attached.
    for (PortDesc* d = Vcomm.ports; d; d = d->next) {
        last = d;
        if (d->inUse) {
            ++inUse;
            if (!found && sysStrICmp(d->name, name) == 0) found = d;
        } else if (!spare) {
            spare = d;
        }
    }
    Vcomm.descsInUse = inUse;
    if (found) {
        // A null key leaves the known port's key alone; a given one replaces it and takes effect
        // at the next portReadProfile.
        if (keyName) sysStrNCpyZ(found->keyName, keyName, sizeof found->keyName);
        sysQLockRelease(&Vcomm.portLock);
        PT(3, "AllocPort: using already exist port");
        PT(3, "AllocPort: } D=0x%08x", uint32_t(reinterpret_cast<uintptr_t>(found)));
        return found;
    }
    if (!spare) {
        void* block = nullptr;
        if (!sysAlloc(kPortPageSize, &block)) {
            sysQLockRelease(&Vcomm.portLock);
            PT(1, "%s: no memory for a new port", caller);
            return nullptr;
        }
        auto* page = static_cast<PortDesc*>(block);
        // Chains the page's descriptors in array order, so a page is always one unbroken stretch
        // of the list; FreePort depends on this to cut it out. The other fields are not set here,
        // so the code counts on sysAlloc delivering zeroed memory.
        for (uint32_t i = 0; i < kPortDescsPerPage; ++i) {
            page[i].next = i + 1 < kPortDescsPerPage ? &page[i + 1] : nullptr;
            page[i].page = page;
        }
        page->pageBlock = block;
        if (last) {
            last->next = page;
            // Pages have a second chain through the nextPage of their first descriptors, starting
            // at Vcomm.ports.
            PortDesc* p = Vcomm.ports;
            while (p->nextPage) p = p->nextPage;
            p->nextPage = page;
        } else {
            Vcomm.ports = page;
        }
        spare = page;
        PT(3, "AllocPort: new page allocated");
    }
    spare->inUse = 1;
    ++Vcomm.descsInUse;
    sysStrNCpyZ(spare->name, name, sizeof spare->name);
    sysStrNCpyZ(spare->keyName, keyName ? keyName : "", sizeof spare->keyName);
    spare->port = nullptr;
    sysQLockRelease(&Vcomm.portLock);
    PT(3, "AllocPort: } D=0x%08x", uint32_t(reinterpret_cast<uintptr_t>(spare)));
    return spare;
}

// Without a key a new port gets an empty key name, so portReadProfile finds no bindings for it and
// Open binds it to all adapters.
PortDesc* AllocPort(const char* name, const char* caller) {
    return AllocPort(name, caller, nullptr, nullptr);
}

// Gives up a descriptor together with its context. The pointer must not be used afterwards, since
// the page holding it may be gone.
void FreePort(PortDesc* d) {
    PT(3, "FreePort: { D 0x%08x", uint32_t(reinterpret_cast<uintptr_t>(d)));
    sysQLockAcquire(&Vcomm.portLock);
    d->inUse = 0;
    if (PortContext* p = d->port) {
        // The timers and the answer call carry the context as their argument, so they are stopped
        // before its memory is freed.
        stopPortTimers(p);
        stopModemTimers(p);
        freeInternalBuffers(p);
        sysFree(p->block);
        d->port = nullptr;
    }
    if (Vcomm.descsInUse) --Vcomm.descsInUse;
    PortDesc* page = d->page;
    bool pageUsed = false;
    // The page can go only when none of its descriptors is in use.
    for (uint32_t i = 0; i < kPortDescsPerPage; ++i) pageUsed = pageUsed || page[i].inUse;
    if (!pageUsed) {
        PortDesc* lastOfPage = &page[kPortDescsPerPage - 1];
        if (Vcomm.ports == page) {
            // The link after the page's last descriptor is the first descriptor of the next page,
            // which becomes the new head of both chains.
            Vcomm.ports = lastOfPage->next;
        } else {
            PortDesc* prev = Vcomm.ports;
            while (prev && prev->next != page) prev = prev->next;
            // prev is the last descriptor of the page before, so its page pointer leads to the
            // descriptor that holds that page's nextPage link.
            if (prev) {
                prev->next = lastOfPage->next;
                prev->page->nextPage = page->nextPage;
            }
        }
        sysFree(page->pageBlock);
        PT(3, "FreePort: free page");
    }
    sysQLockRelease(&Vcomm.portLock);
    PT(3, "FreePort: }");
}

// Counts free descriptors as well, so n is a position in the list and the result may be out of
// use. Past the end it returns null. It takes no lock itself.
PortDesc* portDescAt(uint32_t n) {
    PortDesc* d = Vcomm.ports;
    for (uint32_t i = 0; d && i < n; ++i) d = d->next;
    return d;
}

// ---- contexts ---------------------------------------------------------------------------------

const char* PortName(PortContext* port) {
    return port ? port->name : "?";
}

// Works through d->port, so the context must already be attached to the descriptor. The binding
// count is cleared first: with no key name, or a key that cannot be opened, the port ends up with
// no bindings.
void portReadProfile(PortDesc* d) {
    PortContext* p = d->port;
    p->bindingCount = 0;
    if (!d->keyName[0]) return;
    char path[sizeof vcommParamPath + kPortKeySize + 1];
    std::snprintf(path, sizeof path, "%s\\%s", vcommParamPath, d->keyName);
    HANDLE key = sysRegOpen(path);
    if (!key) return;
    RegGetDword(key, "Profile", &p->profileNumber);
    PT(8, "[%s] Profile %d", p->name, int(p->profileNumber));
    RegGetDword(key, "Fax2DisableEC", &p->fax2DisableEC);
    PT(8, "[%s] Fax2DisableEC %d", p->name, int(p->fax2DisableEC));
    // Cleared first so that commands from an earlier read do not linger.
    std::memset(p->initCmds, 0, sizeof p->initCmds);
    RegGetString(key, "Init", p->initCmds, sizeof p->initCmds);
    PT(8, "[%s] Init commands '%s'", p->name, p->initCmds);
    // Each subkey describes one binding. The loop ends at kMaxBindings, at the end of the
    // enumeration or at the first subkey that cannot be opened; those after it are not read.
    for (uint32_t index = 0; p->bindingCount < uint32_t(kMaxBindings); ++index) {
        char sub[kPortKeySize];
        if (RegEnum(key, index, sub, sizeof sub) <= 0) break;
        char subPath[sizeof path + kPortKeySize + 1];
        std::snprintf(subPath, sizeof subPath, "%s\\%s", path, sub);
        HANDLE line = sysRegOpen(subPath);
        if (!line) break;
        readBinding(p, line, &p->bindings[p->bindingCount]);
        sysRegClose(line);
        ++p->bindingCount;
    }
    sysRegClose(key);
}

namespace {

// The first steps of Create and Open: the lower-case name, the entry line and
// the port's descriptor, its context and the ISDN layer, read under the
// port-list lock; false (with the error code) for an unknown port or no ISDN
// layer.
struct PortLookup {
    char lname[kPortNameSize];
    PortDesc* desc;
    PortContext* port;
    const IsdnOps* ops;
};

bool lookupPort(const char* name, const char* fn, PortLookup& l, int32_t* error) {
    sysStrLowerZ(l.lname, name, sizeof l.lname);
    PT(18, "[%s] %s: { ", l.lname, fn);
    // Descriptor, context and ISDN layer are taken in one hold of the lock, so they belong
    // together. A null port is no error here: it tells Create to build the context.
    sysQLockAcquire(&Vcomm.portLock);
    l.desc = findDesc(name);
    l.ops = Vcomm.isdnOps;
    l.port = l.desc ? l.desc->port : nullptr;
    sysQLockRelease(&Vcomm.portLock);
    if (!l.desc) {
        PT(1, "[%s] %s: unknown port", l.lname, fn);
        *error = PORT_ERR_UNKNOWN;
        return false;
    }
    if (!l.ops) {
        PT(1, "[%s] %s: no ISDN", l.lname, fn);
        *error = PORT_ERR_NOISDN;
        return false;
    }
    return true;
}

} // namespace

// Builds the context of a known port, or returns the one it already has, so repeated calls are
// harmless. The new context is left idle and without buffers; those come with Open.
PortContext* Create(const char* name, int32_t* error) {
    PortLookup l;
    if (!lookupPort(name, "Create", l, error)) return nullptr;
    const char* lname = l.lname;
    PortDesc* d = l.desc;
    PortContext* existing = l.port;
    if (existing) {
        PT(3, "[%s] Create: port context already exist", lname);
        return existing;
    }
    void* block = nullptr;
    auto* p = static_cast<PortContext*>(sysAlloc(sizeof(PortContext), &block));
    if (!p) {
        PT(1, "[%s] Create: allocate memory for port context failed", lname);
        *error = PORT_ERR_NOMEM;
        return nullptr;
    }
    // Kept because the freeing call needs the block, not the pointer that sysAlloc returned.
    p->block = block;
    sysStrNCpyZ(p->name, lname, sizeof p->name);
    p->ModemState = MS_IDLE;
    sysQLockInit(&p->lock, p->name);
    resetClient(p);
    p->modemStatusInternal = kInternalModemStatus;
    p->functions = &kPortFunctions;
    p->size = kPortContextSize;
    p->version = kPortContextVersion;
    p->functionCount = kPortFunctionsAnnounced;
    p->sign = kPortSign;
    if (vcommNeighbours.defaultDcb) p->dcb = *vcommNeighbours.defaultDcb;
    ringToCompile(p);
    initPortTimers(p);
    // The driver-wide profile number stands first; a Profile value under the port's own key can
    // replace it in portReadProfile.
    p->profileNumber = Vcomm.Profile;
    sysQLockAcquire(&Vcomm.portLock);
    // Must come before portReadProfile, which finds the context through the descriptor.
    d->port = p;
    sysQLockRelease(&Vcomm.portLock);
    portReadProfile(d);
    logBindings(p);
    vcommNeighbours.atInit(p, 1);
    vcommNeighbours.atClose(p);
    linesFromDcb(p);
    p->stateOnOpen = MS_COMMAND;
    // Set again after the modem calls above, because Open takes any state other than MS_IDLE as a
    // port already open.
    p->ModemState = MS_IDLE;
    PT(18, "[%s] Create: } ", p->name);
    return p;
}

// Starts a session on an idle port, creating the context on first use. It gives the port fresh
// buffers and a clean client interface, binds it to the adapters and then counts it as open.
PortContext* Open(const char* name, void*, int32_t* error) {
    PortLookup l;
    if (!lookupPort(name, "Open", l, error)) return nullptr;
    const char* lname = l.lname;
    const IsdnOps* ops = l.ops;
    PortContext* p = l.port;
    if (p && p->ModemState != MS_IDLE) {
        PT(1, "[%s] Open: already open", lname);
        *error = PORT_ERR_OPEN;
        return nullptr;
    }
    if (p) {
        PT(3, "[%s] Open: port already initialized", lname);
    } else {
        p = Create(name, error);
        if (!p) return nullptr;
        PT(3, "[%s] Open: first time - set default setting", lname);
    }
    if (p->channel) {
        PT(1, "[%s] open: a channel is still assigned", lname);
        return nullptr;
    }
    void* rxBlock = nullptr;
    void* txBlock = nullptr;
    // Both buffers are obtained before the context is touched, so running out of memory leaves the
    // port idle and ready for another try.
    sysAlloc(kPortRxSize, &rxBlock);
    sysAlloc(kPortTxSize, &txBlock);
    if (!rxBlock || !txBlock) {
        PT(1, "[%s] Create: allocate memory for TX/RX buffers failed", lname);
        *error = PORT_ERR_NOMEM;
        sysFree(rxBlock);
        sysFree(txBlock);
        return nullptr;
    }
    // The timer records are set up anew below, so none may still be running from before.
    stopPortTimers(p);
    sysQLockAcquire(&p->lock);
    resetClient(p);
    std::memset(p->work, 0, sizeof p->work);
    p->ModemState = p->stateOnOpen;
    p->lastActivityTick = 0;
    p->lastCallEnd = 0;
    p->notifyNesting = 0;
    p->timerLogic = 0;
    p->xoffStop = 0;
    p->deferDeadline = 0;
    p->txStopped = 0;
    p->writeOvershot = 0;
    p->compileCount = 0;
    // The comm errors tell of this session's receive ring and transmit
    // queue: a new session starts without the last one's.
    p->commErrors = 0;
    p->rxInternalBlock = rxBlock;
    p->rxInternal = static_cast<uint8_t*>(rxBlock);
    p->rxInternalSize = kPortRxSize;
    p->txInternalBlock = txBlock;
    p->txInternal = static_cast<uint8_t*>(txBlock);
    p->txInternalSize = kPortTxSize;
    p->rx = PortRing{p->rxInternal, kPortRxSize, 0, 0, 0};
    msgqInit(&p->txQueue, p->txInternal, kPortTxSize);
    // The client is told kPortTxReported as the transmit size, not the size of the queue's buffer;
    // portTxBacklog works from this reported figure.
    p->tx = PortTxArea{p->txInternal, kPortTxReported, 0};
    initPortTimers(p);
    sysQLockRelease(&p->lock);
    // A null adapter name stands for all adapters. The binding calls are made with the port's lock
    // released.
    if (p->bindingCount == 0) {
        PT(18, "[%s] Bind to all adapters", p->name);
        ops->BindPort(p, nullptr);
    } else {
        for (uint32_t i = 0; i < p->bindingCount; ++i) ops->BindPort(p, p->bindings[i].BindTo);
    }
    sysQLockAcquire(&p->lock);
    vcommNeighbours.atInit(p, 0);
    linesFromDcb(p);
    p->openFlag = 1;
    sysQLockRelease(&p->lock);
    sysQLockAcquire(&Vcomm.portLock);
    uint32_t open = ++Vcomm.openPorts;
    sysQLockRelease(&Vcomm.portLock);
    PT(18, "[%s] Open: } %u ports open", p->name, open);
    return p;
}

// Ends the session and returns 1, or 0 for a null, unknown or idle port. A context counts as known
// only if an in-use descriptor points to it.
int Close(PortContext* p) {
    if (!p) return 0;
    sysQLockAcquire(&Vcomm.portLock);
    PortDesc* d = nullptr;
    for (PortDesc* x = Vcomm.ports; x; x = x->next)
        if (x->inUse && x->port == p) d = x;
    uint32_t open = Vcomm.openPorts;
    const IsdnOps* ops = Vcomm.isdnOps;
    sysQLockRelease(&Vcomm.portLock);
    if (!d || p->ModemState == MS_IDLE) {
        PT(1, "[%s] Close: unknown", p->name);
        return 0;
    }
    PT(18, "[%s] Close: { (%d) ", p->name, int(open));
    // The ISDN layer lets go of the port before its buffers are taken away.
    if (ops) ops->isdnUnbindPort(p, nullptr);
    sysQLockAcquire(&p->lock);
    p->openFlag = 0;
    p->channel = nullptr;
    // A break still on ends with the port: the next open starts without one.
    sysTimerStop(&p->breakTimer);
    p->breakActive = 0;
    vcommNeighbours.atClose(p);
    // The transmit area, the queue and the receive ring are all moved off the buffers before these
    // are freed; the queue, now of size 0, refuses every entry.
    p->tx = PortTxArea{nullptr, 0, 0};
    msgqInit(&p->txQueue, nullptr, 0);
    ringToCompile(p);
    freeInternalBuffers(p);
    resetClient(p);
    p->stateOnOpen = MS_COMMAND;
    // Back to idle, so the next Open accepts the port and reuses this context.
    p->ModemState = MS_IDLE;
    sysQLockRelease(&p->lock);
    sysQLockAcquire(&Vcomm.portLock);
    if (Vcomm.openPorts) --Vcomm.openPorts;
    open = Vcomm.openPorts;
    sysQLockRelease(&Vcomm.portLock);
    PT(18, "[%s] Close: (%d) } ", p->name, int(open));
    return 1;
}

// ---- watchdog ---------------------------------------------------------------------------------

uint32_t portTxBacklog(PortContext* p) {
    if (p->compileCount == 0 && p->tx.count == 0) return 0;
    uint32_t split = p->splitSize ? p->splitSize : kDefaultSplit;
    uint32_t entries = 0;
    // Each piece is counted with two payload bytes on top of its data, hence split + 2 here and
    // the 2 taken off the rest below.
    uint32_t rest = msgqRoom(&p->txQueue, split + 2, &entries);
    uint32_t room = entries * split + (rest > 2 ? rest - 2 : 0);
    room = room > p->compileCount ? room - p->compileCount : 0;
    uint32_t backlog = p->tx.size > room ? p->tx.size - room : 0;
    if (backlog < p->tx.count) backlog = p->tx.count;
    if (backlog > p->tx.size) backlog = p->tx.size;
    return backlog;
}

namespace {

// Checks one port; the caller holds the port's lock.
void watchdogPort(PortContext* p) {
    uint32_t r = p->rx.count;
    uint32_t w = portTxBacklog(p);
    if (sysTimerRunning(&p->rxNotifyTimer)) {
        // With the threshold reached, the pending notification stands and the trace shows 0
        // waiting bytes. Below it, or with no threshold set, the timer has nothing to announce and
        // is stopped.
        if (p->readThreshold >= 0 && p->rx.count >= uint32_t(p->readThreshold))
            r = 0;
        else
            sysTimerStop(&p->rxNotifyTimer);
    }
    if (r || p->rx.count || w || p->tx.count || p->txQueue.count || p->txStopped)
        PT(3, "[%s] %s: R=%d(%d) W=%d(%d/%d) F=%d", p->name, "Watchdog", int(r), int(p->rx.count), int(w),
           int(p->tx.count), int(p->txQueue.count), int(p->txStopped));
    p->lastError = 0;
    uint8_t msr = *p->modemStatus;
    PT(12, "[%s] Watchdog: Msr %s %s %s %s, MdmStateEv 0x%08x, DetEv 0x%08x, RcvTime %d", p->name,
       msr & 0x20 ? "DSR" : "dsr", msr & 0x10 ? "CTS" : "cts", msr & 0x80 ? "DCD" : "dcd",
       msr & 0x40 ? "RING" : "ring", p->modemStateEvents, *p->eventWord, int(*p->rxTime));
    PT(12, "[%s] Watchdog: TxQueue %d, RxQueue %d, TxFlow %d", p->name, int(w), int(r), int(p->txStopped));
    bool online = p->ModemState == MS_CONNECTED || p->ModemState == MS_DATA || p->ModemState == MS_ESCAPE;
    uint32_t limit = p->profile.idleLimit;
    // Limit and ticks count in units of 10 s, and 0 turns the check off. With last activity at
    // tick 100 and a limit of 3, tick 103 still passes and tick 104 drops the call, traced as 40
    // sec.
    if (online && limit && Vcomm.watchdogTicks > p->lastActivityTick + limit) {
        PT(18, "[%s] Watchdog: %d sec idle, drop", p->name, int((Vcomm.watchdogTicks - p->lastActivityTick) * 10));
        vcommNeighbours.atHangup(p, 99);
        // A client that has asked for the carrier event gets no result from here.
        if (!(p->eventMask & kEvRlsd)) vcommNeighbours.atResult(p, 3);
    }
}

} // namespace

void Watchdog(void*) {
    sysQLockAcquire(&Vcomm.portLock);
    // Returning here skips the restart at the end, so once disabled the timer stays off until
    // something else starts it.
    if (!Vcomm.watchdogEnabled) {
        sysQLockRelease(&Vcomm.portLock);
        return;
    }
    ++Vcomm.watchdogTicks;
    // Marks the ports this pass has to visit, so that it can let go of the list between ports.
    for (PortDesc* d = Vcomm.ports; d; d = d->next) d->mark = d->inUse && d->port ? 1 : 0;
    sysQLockRelease(&Vcomm.portLock);
    for (;;) {
        sysQLockAcquire(&Vcomm.portLock);
        PortContext* p = nullptr;
        // Each round searches from the head again, because the list may have changed while the
        // lock was free. Clearing the mark makes sure a port is visited once and the loop ends; a
        // port whose context has gone meanwhile is passed over.
        for (PortDesc* d = Vcomm.ports; d && !p; d = d->next) {
            if (!d->mark || !d->port) continue;
            d->mark = 0;
            p = d->port;
        }
        // The list lock is released before the port's lock is taken, so a slow port does not hold
        // up the whole list.
        sysQLockRelease(&Vcomm.portLock);
        if (!p) break;
        sysQLockAcquire(&p->lock);
        watchdogPort(p);
        sysQLockRelease(&p->lock);
    }
    // Started only after the pass is finished, so the interval runs from the end of one pass to
    // the start of the next.
    sysTimerStart(&Vcomm.watchdog, kWatchdogMs);
}
