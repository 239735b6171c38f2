// Adapters of the ISDN layer: the descriptor list of the device directory,
// attach and detach of the whole layer, the pseudo adapters of the directory,
// adapters added and removed while the driver runs, and the binding of ports.
#include "portdriver/isdn.h"

#include "portdriver/glue.h"
#include "portdriver/trace.h"
#include "portdriver/vcomm.h"
#include "sys/base/ovad.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

IsdnMachine isdnDriverMachine;

namespace {

// The elements of every signalling ASSIGN; the wide-Id tail follows on
// adapters that use wide Ids.
const uint8_t kAssignBlock[] = {KEY,  0x04, 'V', 'E', 'P', '0', OAD, 0x01, 0xFD, CAI, 0x01,
                                0xC0, 0x96, SIN, 0x02, 0x00, 0x00, LLP, 0x02, 0x02, 0x04};
constexpr uint32_t kAssignShort = 17;

void noOp() {}

int opsBindPort(PortContext* port, const char* adapter) {
    return isdnBindPort(&isdnDriverMachine, port, adapter);
}
int opsUnbindPort(PortContext* port, const char* adapter) {
    return isdnUnbindPortOn(&isdnDriverMachine, port, adapter);
}

bool nameOf(IdiRequestFunc request, char* name) {
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[0] = 0;
    b[1] = IDI_SYNC_REQ_NAME;
    b[IDI_SYNC_PARAM] = 0;
    request(&e);
    size_t n = strnlen(reinterpret_cast<const char*>(b + IDI_SYNC_PARAM), IDI_SYNC_NAME_MAX);
    if (n > 31) n = 31;
    std::memcpy(name, b + IDI_SYNC_PARAM, n);
    name[n] = 0;
    return true;
}

uint8_t wideIdOf(IdiRequestFunc request) {
    uint8_t features[2] = {0, 0};
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[0] = 0;
    b[1] = IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES;
    idiSyncPutU32(&e, IDI_SYNC_XFEAT_LEN_OFS, sizeof features);
    idiSyncPutPtr(&e, IDI_SYNC_XFEAT_BUF_OFS, features);
    request(&e);
    return (features[0] & 0x81) == 0x81 ? 1 : 0;
}

AdapterRecord* findAdapter(IsdnMachine* m, const char* name) {
    for (auto& a : m->adapters)
        if (a.index && sysStrICmp(a.name, name) == 0) return &a;
    return nullptr;
}

// The entry a directory notification means. Two controllers may carry one
// name (a name set alike for both in their configuration), and the attach
// gives each its own entry: the notification's request function tells the
// controller's own entry from the other's. An addition without one takes an
// entry of that name that is away; otherwise the first of the name is taken.
AdapterRecord* findNotified(IsdnMachine* m, const char* name, IdiRequestFunc request, bool adding) {
    AdapterRecord* first = nullptr;
    AdapterRecord* away = nullptr;
    for (auto& a : m->adapters) {
        if (!a.index || sysStrICmp(a.name, name) != 0) continue;
        if (a.request == request) return &a;
        if (!first) first = &a;
        if (!away && !a.present) away = &a;
    }
    return adding && away ? away : first;
}

void initAdapter(IsdnMachine* m, AdapterRecord* a, uint8_t index, const char* name) {
    a->index = index;
    a->machine = m;
    sysStrNCpyZ(a->name, name, sizeof a->name);
    msgqInit(&a->queue, a->queueBuffer, kIsdnAdapterQueueSize);
    sysQLockInit(&a->lock, a->name);
    sysDpcInit(&a->eventDpc, isdnEvent, a);
}

void attachPseudo(IsdnMachine* m, IsdnPseudoAdapter* pseudo, const OvadDescriptor& d, const char* name) {
    if (pseudo->adapter.index) {
        PT(1, "Attach: %s adapter exist twice", name[0] == 'O' ? "OVAD" : "KAdapter");
        return;
    }
    std::memset(static_cast<void*>(pseudo), 0, sizeof *pseudo);
    AdapterRecord* a = &pseudo->adapter;
    ChannelRecord* c = &pseudo->channel;
    initAdapter(m, a, kIsdnPseudoIndex, name);
    a->present = 1;
    a->state = 1;
    a->type = d.type;
    a->features = d.features;
    a->request = d.request;
    c->index = 1;
    c->sig.callback = SigCb;
    c->sig.XBufs = &c->sigX;
    c->net.callback = NetCb;
    c->net.XBufs = &c->netX;
    c->net.RBufs = &c->netR;
    msgqInit(&c->reqQueue, c->reqBuffer, kIsdnRequestQueueSize);
    msgqInit(&c->evtQueue, c->evtBuffer, kIsdnEventQueueSize);
    c->state = ST_DOWN;
    a->bChannels = 1;
    a->state = 2;
    a->channelCount = 1;
    a->slot[1] = c;
    c->adapter = a;
    c->request = d.request;
    c->features = d.features;
    isdnChannelDefaultName(c);
    sysTimerInit(&c->dialTimer, isdnDialTimer, c, "Dial", c->name);
}

// Channels in use, one after the other, under the machine lock; the walk
// leaves the lock while `visit` runs with the channel's adapter lock.
template <typename Visit> void visitChannels(IsdnMachine* m, Visit visit) {
    for (ChannelRecord* c = m->channels; c; c = c->next) c->visited = 0;
    for (;;) {
        ChannelRecord* c = m->channels;
        while (c && c->visited) c = c->next;
        if (!c) break;
        c->visited = 1;
        if (!c->index || c->index > kIsdnChannelSlots) continue;
        AdapterRecord* a = c->adapter;
        sysQLockRelease(&m->lock);
        sysQLockAcquire(&a->lock);
        if (a->slot[c->index] == c) visit(c);
        sysQLockRelease(&a->lock);
        sysQLockAcquire(&m->lock);
    }
}

// Waits (machine lock held) while `busy` finds a channel, bounded by the quiesce timer.
template <typename Busy> void quiesce(IsdnMachine* m, uint32_t ms, const char* text, Busy busy) {
    sysTimerStart(&m->quiesce, ms);
    m->detachWaiting = 1;
    while (m->detachWaiting) {
        sysEventClear(&m->detachEvent);
        ChannelRecord* found = nullptr;
        for (ChannelRecord* c = m->channels; c && !found; c = c->next)
            if (c->index && c->index <= kIsdnChannelSlots && busy(c)) found = c;
        if (!found) {
            sysTimerStop(&m->quiesce);
            m->detachWaiting = 0;
            m->detachPending = 0;
            break;
        }
        PT(3, "[%s] Detach: %s", found->name, text);
        sysQLockRelease(&m->lock);
        sysEventWait(&m->detachEvent);
        sysQLockAcquire(&m->lock);
    }
}

// Waits at passive level, bounded, until the controller let go of an entity
// sent UREMOVE (its Id is 0 then); at dispatch level it only looks. Returns
// 0 when the controller may still hold the entity.
int waitLetGo(ENTITY* e) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return e->Id == 0;
    for (uint32_t waited = 0; e->Id && waited < kIsdnUserRemoveWaitMs; ++waited) {
        int64_t due = sysRelativeDue(1);
        KeDelayExecutionThread(&due);
    }
    return e->Id == 0;
}

// UREMOVE, straight to the request function (not through the queue):
// nothing answers it. An active controller queues it and lets go of the
// entity in its deferred pass (its Id becomes 0 then), so at passive level
// the caller waits, bounded, for that before the entity's memory may go.
// Returns 0 when the controller may still hold the entity.
int userRemove(ChannelRecord* c, ENTITY* e) {
    e->Req = UREMOVE;
    e->XCount = 0;
    if (!c->request) return 1;
    c->request(e);
    return waitLetGo(e);
}

// A channel still in use at the teardown is one the wait gave up on: its
// controller may still hold its entities, and a late return code or
// indication would reach the record after it is freed. What the controller
// holds (an entity past Assign, or with its assign outstanding) is taken
// away first, as the directory's pseudo channel is.
// Returns the entities (kHeldSig, kHeldNet) the controller may still hold.
uint8_t takeAwayEntities(ChannelRecord* c, const char* label = "Detach") {
    if (!c->request) return 0;
    uint8_t held = 0;
    const bool assigning = c->state == ST_ASSIGN || c->state == ST_PROFILE_ASSIGN;
    const bool sigHeld = c->state != ST_DOWN && (!assigning || c->sig.Req == ASSIGN);
    for (ENTITY* e : {isdnNetHeld(c) ? &c->net : nullptr, sigHeld ? &c->sig : nullptr}) {
        if (!e) continue;
        PT(2, "[%s] %s: %s entity taken away", c->name, label, e == &c->net ? "network" : "signalling");
        if (!userRemove(c, e)) {
            PT(1, "[%s] %s: %s entity still held by the controller", c->name, label,
               e == &c->net ? "network" : "signalling");
            held |= e == &c->net ? kHeldNet : kHeldSig;
        }
    }
    c->netState = NS_DOWN;
    c->state = ST_DOWN;
    return held;
}

// Of the entities the controller held after UREMOVE, those it still holds.
uint8_t stillHeld(ChannelRecord* c) {
    if ((c->held & kHeldSig) && !c->sig.Id) c->held &= static_cast<uint8_t>(~kHeldSig);
    if ((c->held & kHeldNet) && !c->net.Id) c->held &= static_cast<uint8_t>(~kHeldNet);
    return c->held;
}

// With the adapter lock held: the controller may still write into the
// record, so it leaves its adapter but stays in use (and its page with it)
// until the controller let go of the entities in `held`.
void keepChannel(ChannelRecord* c, uint8_t held) {
    AdapterRecord* a = c->adapter;
    if (c->index <= kIsdnChannelSlots && a->slot[c->index] == c) {
        a->slot[c->index] = nullptr;
        --a->channelCount;
    }
    sysTimerStop(&c->dialTimer);
    isdnAbandonCopy(c);
    c->port = nullptr;
    c->held = held;
    c->heldWaited = 0;
}

int Detach(IsdnMachine* m) {
    sysQLockAcquire(&m->lock);
    if (m->state == MACHINE_DOWN) {
        sysQLockRelease(&m->lock);
        PT(2, "Detach: duplicate call");
        return 1;
    }
    PT(3, "Detach: {");
    m->state = MACHINE_DETACHING;
    m->detachPending = 0;
    visitChannels(m, [m](ChannelRecord* c) {
        isdnForgetPort(c);
        switch (c->state) {
        case ST_DOWN:
        case ST_ASSIGN:
        case ST_PROFILE_ASSIGN:
        case ST_PROFILE_LAWREQ:
        case ST_SHUT: break;
        case ST_IDLE: {
            c->state = ST_DISCX;
            static const uint8_t none[1] = {0};
            Enq(c, KIND_SIG, HANGUP, none, 1);
            isdnPutReq(c);
            ++m->detachPending;
            break;
        }
        case ST_DISCX:
        case ST_DISCX_NET: ++m->detachPending; break;
        default:
            isdnHangup(c);
            isdnPutReq(c);
            ++m->detachPending;
            break;
        }
    });
    bool timedOut = false;
    if (m->detachPending) {
        quiesce(m, kIsdnHangupQuiesceMs, "wait for hangup",
                [](ChannelRecord* c) { return c->state > ST_IDLE && c->state != ST_SHUT; });
        timedOut = m->detachPending != 0;
    }
    if (!timedOut) {
        int32_t counted = 0;
        visitChannels(m, [&counted](ChannelRecord* c) {
            static const uint8_t none[1] = {0};
            if (c->state == ST_DOWN) return;
            if (c->state == ST_SHUT) {
                ++counted;
                isdnPutReq(c);
                return;
            }
            ClearQueueNet(c, c->net.Req);
            if (isdnNetHeld(c)) isdnQueueNetRemove(c);
            if (c->netState != NS_DOWN) ++counted;
            Enq(c, KIND_SIG, REMOVE, none, 1);
            ++counted;
            isdnPutReq(c);
        });
        m->detachPending += counted;
        if (m->detachPending) {
            quiesce(m, kIsdnRemoveQuiesceMs, "wait for remove",
                    [](ChannelRecord* c) { return c->netState != NS_DOWN || c->state != ST_DOWN; });
            timedOut = m->detachPending != 0;
        }
    }
    sysQLockRelease(&m->lock);

    // Teardown, in every case. The channels a removed adapter left held are
    // looked at here (the release timer leaves them alone from now on).
    ChannelRecord* oc = &m->ovad.channel;
    if (m->ovad.adapter.index && oc->index) {
        userRemove(oc, &oc->sig);
        oc->index = 0;
    }
    for (ChannelRecord* c = m->channels; c;) {
        if (!c->index || c->index > kIsdnChannelSlots) {
            c = c->next;
            continue;
        }
        AdapterRecord* a = c->adapter;
        uint8_t held = 0;
        if (c->held) {
            // Left by a removed adapter whose controller had not let go yet.
            if (c->held & kHeldSig) waitLetGo(&c->sig);
            if (c->held & kHeldNet) waitLetGo(&c->net);
            held = stillHeld(c);
        } else {
            held = takeAwayEntities(c);
        }
        sysQLockAcquire(&a->lock);
        if (!held) {
            c = isdnFreeChannel(c);
        } else {
            // Kept for good, with its page.
            keepChannel(c, held);
            c->heldWaited = kIsdnUserRemoveWaitMs;
            PT(1, "[%s] Detach: channel kept, its controller may still hold it", c->name);
            c = c->next;
        }
        sysQLockRelease(&a->lock);
    }
    for (auto& a : m->adapters) {
        if (!a.index) continue;
        PT(3, "isdnFreeAdapter: '%s'", a.name);
        if (a.state == 2) sysDpcRemove(&a.eventDpc);
        a.state = 0;
        a.index = 0;
    }
    for (IsdnPseudoAdapter* p : {&m->ovad, &m->kadapter}) {
        if (!p->adapter.index) continue;
        sysDpcRemove(&p->adapter.eventDpc);
        sysTimerStop(&p->channel.dialTimer);
    }
    sysTimerStop(&m->quiesce);
    sysTimerStop(&m->releaseTimer);
    if (m == &isdnDriverMachine && m->kadapter.adapter.index) sarnelKAdapterRequest = nullptr;
    sysQLockAcquire(&m->lock);
    m->state = MACHINE_DOWN;
    sysQLockRelease(&m->lock);
    PT(3, "Detach: }");
    return timedOut ? 0 : 1;
}

int Attach(IsdnMachine* m, const uint8_t* list, uint32_t length) {
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    sysQLockInit(&m->lock, "ISDN Machine");
    m->pageSize = kIsdnPageSize;
    m->channelsPerPage = kIsdnChannelsPerPage;
    PT(3, "Attach: channels a page %d", int(m->channelsPerPage));
    for (uint32_t off = 0; list && off + kIsdnDescriptorSize <= length; off += kIsdnDescriptorSize) {
        OvadDescriptor d;
        std::memcpy(&d, list + off, sizeof d);
        PT(3, "Desc: T=%d, F=0x%04x, R=0x%08x, B=%d", d.type, d.features,
           unsigned(reinterpret_cast<uintptr_t>(d.request)), d.channels);
        if (d.type == kDescOvad) {
            PT(3, "Desc: OVAD adapter found");
            if (d.request)
                attachPseudo(m, &m->ovad, d, "OVAD");
            else
                PT(1, "Attach: bad desc");
        } else if (d.type == kDescKAdapter) {
            PT(3, "Desc: KAdapter found");
            if (d.request) {
                attachPseudo(m, &m->kadapter, d, "KADAPTER");
                if (m == &isdnDriverMachine) sarnelKAdapterRequest = m->kadapter.adapter.request;
            } else {
                PT(1, "Attach: bad desc");
            }
        } else if ((d.type >= 1 && d.type <= 4) || d.type == 0x41) {
            if (!d.channels || !d.request) {
                PT(1, "Attach: bad desc");
                continue;
            }
            char name[32];
            nameOf(d.request, name);
            uint8_t wide = wideIdOf(d.request);
            AdapterRecord* a = isdnAllocAdapter(m, name);
            if (!a) continue;
            a->present = 1;
            a->type = d.type;
            a->features = d.features;
            a->request = d.request;
            a->bChannels = d.channels;
            a->wideId = wide;
            PT(18, "Add adapter: %s, Type %d, BChn %d, Features 0x%04x, WideID %d", a->name, a->type,
               int(a->bChannels), a->features, a->wideId);
            PT(18, "             Present %d, Request fct. 0x%08x", a->present,
               unsigned(reinterpret_cast<uintptr_t>(a->request)));
        }
    }
    m->state = MACHINE_ATTACHING;
    sysEventInit(&m->detachEvent);
    sysTimerInit(&m->quiesce, isdnQuiesceTimeout, m, "Quiesce", "Machine");
    sysTimerInit(&m->releaseTimer, isdnReleaseTimeout, m, "Release", "Machine");
    m->state = MACHINE_UP;
    if (m->ovad.adapter.index) {
        AdapterRecord* a = &m->ovad.adapter;
        ChannelRecord* c = &m->ovad.channel;
        sysQLockAcquire(&a->lock);
        isdnAssignSig(c, ST_ASSIGN);
        sysQLockRelease(&a->lock);
        PT(3, "[%s] Ovad adapter channel activated", c->name);
    }
    for (auto& a : m->adapters) {
        if (!a.index || !a.present) continue;
        sysQLockAcquire(&a.lock);
        if (ChannelRecord* c = isdnAllocChannel(&a)) {
            c->state = ST_PROFILE_ASSIGN;
            uint32_t n = a.wideId ? sizeof kAssignBlock : kAssignShort;
            if (Enq(c, KIND_SIG, ASSIGN, kAssignBlock, n))
                isdnPutReq(c);
            else
                isdnFreeChannel(c);
        }
        sysQLockRelease(&a.lock);
    }
    return 1;
}

} // namespace

const IsdnOps kIsdnOps = {{reinterpret_cast<PortSlot>(&Xmit), reinterpret_cast<PortSlot>(&Dial), noOp,
                           reinterpret_cast<PortSlot>(&Answer), reinterpret_cast<PortSlot>(&Drop), noOp, noOp,
                           reinterpret_cast<PortSlot>(&Capabilities)},
                          opsBindPort,
                          opsUnbindPort};

void isdnAssignSig(ChannelRecord* c, uint8_t state) {
    c->state = state;
    uint32_t n = c->adapter->wideId ? sizeof kAssignBlock : kAssignShort;
    if (Enq(c, KIND_SIG, ASSIGN, kAssignBlock, n)) isdnPutReq(c);
}

// ---- bind ---------------------------------------------------------------------------------------------

const IsdnOps* isdnBind(IsdnMachine* m, const PortCallbacks* callbacks, const uint8_t* list, uint32_t length) {
    if (callbacks) {
        if (m->callbacks) {
            PT(1, "Bind: attach duplicate");
            return nullptr;
        }
        if (!Attach(m, list, length)) {
            PT(1, "Bind: attach error");
            return nullptr;
        }
        m->callbacks = callbacks;
        return &kIsdnOps;
    }
    if (!m->callbacks) {
        PT(1, "Bind: detach duplicate");
        return nullptr;
    }
    if (Detach(m)) {
        m->callbacks = nullptr;
        return nullptr;
    }
    PT(1, "Bind: detach error");
    return &kIsdnOps;
}

const IsdnOps* Bind(const PortCallbacks* callbacks, const uint8_t* list, uint32_t length) {
    return isdnBind(&isdnDriverMachine, callbacks, list, length);
}

// Frees the channels that a removed adapter left held once their controller
// let go, polled every 1 ms. One still held after kIsdnUserRemoveWaitMs is
// traced as kept and looked at only every kIsdnHeldPollMs from then on (a
// controller being reset lets go when the reset clears its tables). While
// the machine is not up the detach takes them over.
void isdnReleaseTimeout(void* context) {
    auto* m = static_cast<IsdnMachine*>(context);
    sysQLockAcquire(&m->lock);
    for (;;) {
        ChannelRecord* found = nullptr;
        for (ChannelRecord* c = m->channels; c && !found && m->state == MACHINE_UP; c = c->next)
            if (c->index && c->held && !stillHeld(c)) found = c;
        if (!found) break;
        AdapterRecord* a = found->adapter;
        sysQLockRelease(&m->lock);
        sysQLockAcquire(&a->lock);
        PT(3, "[%s] RemoveAdapter: channel freed, its controller let go", found->name);
        isdnFreeChannel(found);
        sysQLockRelease(&a->lock);
        sysQLockAcquire(&m->lock);
    }
    uint32_t next = 0;
    for (ChannelRecord* c = m->channels; c && m->state == MACHINE_UP; c = c->next) {
        if (!c->index || !c->held) continue;
        if (c->heldWaited < kIsdnUserRemoveWaitMs && ++c->heldWaited == kIsdnUserRemoveWaitMs)
            PT(1, "[%s] RemoveAdapter: channel kept, its controller may still hold it", c->name);
        const uint32_t ms = c->heldWaited < kIsdnUserRemoveWaitMs ? 1 : kIsdnHeldPollMs;
        if (!next || ms < next) next = ms;
    }
    sysQLockRelease(&m->lock);
    if (next) sysTimerStart(&m->releaseTimer, next);
}

void isdnQuiesceTimeout(void* context) {
    auto* m = static_cast<IsdnMachine*>(context);
    PT(1, "Detach: IDI request timed out");
    m->detachWaiting = 0;
    sysEventSet(&m->detachEvent);
}

// ---- the device directory's list --------------------------------------------------------------------

int OvadGetAdapterList(uint8_t* buffer, uint16_t* length) {
    DEVICE_OBJECT* dev = GetHelper("NameOvad", "Wempt_OVAD");
    if (!dev || !buffer || !length) {
        PT(2, "Init: cannot access OVAD");
        return 0;
    }
    // The request owns its event and output: a directory that completes it
    // after the wait was given up writes into them, never into the caller's.
    struct ListRequest {
        KEVENT done;
        uint8_t data[kAdapterListSize];
    };
    void* block = nullptr;
    auto* r = static_cast<ListRequest*>(sysAlloc(sizeof(ListRequest), &block));
    if (!r) {
        PT(2, "Init: cannot access OVAD");
        return 0;
    }
    uint32_t room = *length < kAdapterListSize ? *length : kAdapterListSize;
    KeInitializeEvent(&r->done, 1, 0);
    IRP* irp = IoBuildDeviceIoControlRequest(OVAD_GET_REQUEST, dev, nullptr, 0, r->data, room, 0, &r->done);
    if (!irp) {
        sysFree(block);
        PT(2, "Init: cannot access OVAD");
        return 0;
    }
    NTSTATUS st = IoCallDriver(dev, irp);
    if (st == STATUS_PENDING) {
        int64_t due = sysRelativeDue(kOvadListWaitMs);
        KeWaitForSingleObject(&r->done, &due);
        if (!irp->completed) {
            PT(2, "Init: OVAD adapter list request timed out");
            return 0; // the request keeps its block
        }
        st = irp->status;
    }
    if (st != STATUS_SUCCESS) {
        if (irp->completed) {
            IoFreeIrp(irp);
            sysFree(block);
        }
        PT(2, "Init: buffer to small to reading OVAD adapter list");
        return 0;
    }
    uint32_t n = uint32_t(irp->information < room ? irp->information : room);
    std::memcpy(buffer, r->data, n);
    IoFreeIrp(irp);
    sysFree(block);
    *length = uint16_t(n);
    return int(n);
}

// ---- adapters ----------------------------------------------------------------------------------------

AdapterRecord* isdnAllocAdapter(IsdnMachine* m, const char* name) {
    sysQLockAcquire(&m->lock);
    for (int i = 0; i < kIsdnAdapters; ++i) {
        AdapterRecord* a = &m->adapters[i];
        if (a->index) continue;
        std::memset(static_cast<void*>(a), 0, sizeof *a);
        initAdapter(m, a, uint8_t(i + 1), name);
        sysQLockRelease(&m->lock);
        PT(3, "[%d] new adapter allocated: %s", a->index, a->name);
        return a;
    }
    sysQLockRelease(&m->lock);
    PT(1, "isdnAllocAdapter: too many");
    return nullptr;
}

void AddAdapter(IsdnMachine* m, const uint8_t* notification, uint32_t length) {
    PT(3, "AddAdapter {");
    if (m->state == MACHINE_DETACHING) {
        PT(3, "AddAdapter }");
        return;
    }
    if (length != kIsdnNotificationSize) {
        PT(1, "Ovad-Indicate: wrong parms size: %d", int(length));
        PT(3, "AddAdapter }");
        return;
    }
    OvadDescriptor d;
    std::memcpy(&d, notification, sizeof d);
    char name[32];
    std::memcpy(name, notification + 16, 31);
    name[31] = 0;
    if (!d.request) {
        PT(1, "AddAdapter: no request function for '%s'", name);
        PT(3, "AddAdapter }");
        return;
    }
    uint8_t wide = wideIdOf(d.request);
    AdapterRecord* a = findNotified(m, name, d.request, true);
    if (!a) a = isdnAllocAdapter(m, name);
    if (!a) {
        PT(3, "AddAdapter }");
        return;
    }
    sysQLockAcquire(&a->lock);
    a->type = d.type;
    a->features = d.features;
    a->request = d.request;
    a->bChannels = d.channels;
    a->present = 1;
    if (wide) a->wideId = 1;
    isdnTopUpChannels(a);
    sysQLockRelease(&a->lock);
    PT(3, "AddAdapter }");
}

void isdnTopUpChannels(AdapterRecord* a) {
    uint32_t n = a->bindings > a->channelCount ? a->bindings - a->channelCount : 0;
    if (n > a->bChannels) n = a->bChannels;
    for (uint32_t i = 0; i < n; ++i) {
        ChannelRecord* c = isdnAllocChannel(a);
        if (!c) break;
        if (a->state == 0) a->state = 2;
        c->listen = 1;
        isdnAssignSig(c, ST_ASSIGN);
    }
}

void RemoveAdapter(IsdnMachine* m, const uint8_t* notification, uint32_t length) {
    PT(3, "RemoveAdapter {");
    if (length != kIsdnNotificationSize) {
        PT(1, "RemoveAdapter: bad parms %d <-> %d", int(length), int(kIsdnNotificationSize));
        PT(3, "RemoveAdapter }");
        return;
    }
    char name[32];
    std::memcpy(name, notification + 16, 31);
    name[31] = 0;
    PT(18, "RemoveAdapter: adapter '%s' removed", name);
    OvadDescriptor d;
    std::memcpy(&d, notification, sizeof d);
    AdapterRecord* a = findNotified(m, name, d.request, false);
    if (a) {
        sysQLockAcquire(&a->lock);
        a->present = 0;
        for (int n = 1; n <= kIsdnChannelSlots; ++n) {
            ChannelRecord* c = a->slot[n];
            if (!c) continue;
            // The port hears of it with the adapter lock released.
            isdnPortDown(c, 'F');
            if (a->slot[n] != c) continue;
            isdnReleasePort(c);
            if (a->slot[n] != c) continue;
            // The directory may report the controller gone before it has let
            // the channel's entities go: a later return code or indication
            // would reach a freed record.
            isdnTakeAwayChannel(c, "RemoveAdapter");
        }
        sysQLockRelease(&a->lock);
    }
    PT(3, "RemoveAdapter }");
}

// What the controller still holds of the channel is taken away, and the
// channel freed. An active controller lets go of its entities only in its
// deferred pass: until then the record stays, and the release timer frees it.
void isdnTakeAwayChannel(ChannelRecord* c, const char* label) {
    AdapterRecord* a = c->adapter;
    sysQLockRelease(&a->lock);
    const uint8_t held = takeAwayEntities(c, label);
    sysQLockAcquire(&a->lock);
    if (c->index > kIsdnChannelSlots || a->slot[c->index] != c) return;
    if (!held) {
        isdnFreeChannel(c);
        return;
    }
    keepChannel(c, held);
    PT(3, "[%s] %s: channel waits for its controller to let go", c->name, label);
    sysTimerStart(&a->machine->releaseTimer, 1);
}

// ---- ports -----------------------------------------------------------------------------------------------

int isdnBindPort(IsdnMachine* m, PortContext* port, const char* adapter) {
    AdapterRecord* only = nullptr;
    if (adapter) {
        only = findAdapter(m, adapter);
        if (!only) only = isdnAllocAdapter(m, adapter);
        if (!only) return 0;
    }
    for (auto& a : m->adapters) {
        if (!a.index || (only && &a != only)) continue;
        sysQLockAcquire(&a.lock);
        int free = -1;
        for (int i = 0; i < kIsdnBoundPorts && free < 0; ++i)
            if (!a.bound[i]) free = i;
        if (free < 0) {
            sysQLockRelease(&a.lock);
            return 0;
        }
        a.bound[free] = port;
        ++a.bindings;
        if (a.present && a.state == 0) {
            a.state = 2;
            PT(3, "[%d] Adapter %s activated", a.index, a.name);
        }
        if (a.channelCount < a.bindings && a.channelCount < a.bChannels) {
            ChannelRecord* c = isdnAllocChannel(&a);
            if (c && a.present) {
                c->listen = 1;
                isdnAssignSig(c, ST_ASSIGN);
            } else if (c) {
                // An adapter that is away (removed, its B-channels kept) gets
                // this binding's channel when it is added again; a record
                // kept here would count as that channel, never assigned.
                isdnFreeChannel(c);
            }
        }
        PT(18, "BindPort: Port %08x, Adapter %s, Present %d, BChn %d", unsigned(reinterpret_cast<uintptr_t>(port)),
           a.name, a.present, int(a.bChannels));
        PT(3, "          Bindings %d, Channels %d", int(a.bindings), int(a.channelCount));
        sysQLockRelease(&a.lock);
    }
    return 1;
}

int isdnUnbindPortOn(IsdnMachine* m, PortContext* port, const char* adapter) {
    PT(3, "isdnUnbindPort: { Port 0x%08x, Adapter %s", unsigned(reinterpret_cast<uintptr_t>(port)),
       adapter ? adapter : "all");
    AdapterRecord* only = nullptr;
    if (adapter) {
        only = findAdapter(m, adapter);
        if (!only) {
            PT(1, "UnbindPort: unknow adapter");
            PT(3, "isdnUnbindPort: } %d", 0);
            return 0;
        }
    }
    for (auto& a : m->adapters) {
        if (!a.index || (only && &a != only)) continue;
        sysQLockAcquire(&a.lock);
        // Unbinding from every adapter (a port that closes) takes all of the
        // port's slots: two bindings of the port may name one adapter.
        for (int i = 0; i < kIsdnBoundPorts; ++i)
            if (a.bound[i] == port) {
                a.bound[i] = nullptr;
                --a.bindings;
                if (only) break;
            }
        for (int n = 1; n <= kIsdnChannelSlots; ++n) {
            ChannelRecord* c = a.slot[n];
            if (!c || c->port != port || !port) continue;
            isdnForgetPort(c);
            switch (c->state) {
            case ST_DOWN:
            case ST_ASSIGN:
            case ST_IDLE: break;
            default:
                if ((c->state == ST_CONNX || c->state == ST_WAIT || c->state == ST_TRANSFER) &&
                    c->netState != NS_DOWN && (c->protocol == PROT_FCLASS2 || c->protocol == PROT_MODEM_V42)) {
                    c->state = ST_DISCX_NET;
                    isdnNetRequest(c, N_DISC);
                    isdnPutReq(c);
                } else if ((c->state >= ST_DIAL && c->state <= ST_TRANSFER) || c->state == ST_DIALDTMF ||
                           c->state == ST_UPDTMF) {
                    isdnHangup(c);
                    isdnPutReq(c);
                }
                break;
            }
            break;
        }
        sysQLockRelease(&a.lock);
    }
    PT(3, "isdnUnbindPort: } %d", 1);
    return 1;
}

uint16_t isdnCapabilities(IsdnMachine* m, const char* adapter) {
    uint16_t caps = 0;
    AdapterRecord* only = nullptr;
    if (adapter) {
        only = findAdapter(m, adapter);
        if (!only) only = isdnAllocAdapter(m, adapter);
        if (!only) return 0;
    }
    for (auto& a : m->adapters)
        if (a.index && (!only || &a == only)) caps = uint16_t(caps | (a.features & 3));
    PT(3, "Capabilities of %s adapter(s): 0x%04x", adapter ? adapter : "all", caps);
    return caps;
}

int BindPort(PortContext* port, const char* adapter) {
    return isdnBindPort(&isdnDriverMachine, port, adapter);
}
int isdnUnbindPort(PortContext* port, const char* adapter) {
    return isdnUnbindPortOn(&isdnDriverMachine, port, adapter);
}
uint16_t Capabilities(const char* adapter) {
    return isdnCapabilities(&isdnDriverMachine, adapter);
}

// ---- port callbacks, each with the adapter lock released --------------------------------------------

namespace {
template <typename Fn> Fn slotOf(const ChannelRecord* c, int slot) {
    const PortCallbacks* cb = c->adapter && c->adapter->machine ? c->adapter->machine->callbacks : nullptr;
    return cb ? reinterpret_cast<Fn>(cb->slot[slot]) : nullptr;
}
} // namespace

int isdnCbPortWant(ChannelRecord* c, PortContext* port, uint32_t length) {
    auto fn = slotOf<PortWantFn>(c, CB_PORT_WANT);
    return fn && port ? fn(c, port, length) : 1;
}

void isdnCbPortGo(ChannelRecord* c, PortContext* port) {
    if (auto fn = slotOf<PortGoFn>(c, CB_PORT_GO)) fn(c, port);
}

int isdnCbPortDown(ChannelRecord* c, PortContext* port, uint8_t cause) {
    auto fn = slotOf<PortDownFn>(c, CB_PORT_DOWN);
    return fn ? fn(c, port, cause, 0) : 0;
}

void isdnCbRelease(ChannelRecord* c, PortContext* port) {
    if (auto fn = slotOf<PortReleaseFn>(c, CB_RELEASE)) fn(c, port);
}

const char* isdnCbPortName(IsdnMachine* m, PortContext* port) {
    auto fn = m && m->callbacks ? reinterpret_cast<PortNameFn>(m->callbacks->slot[CB_PORT_NAME]) : nullptr;
    const char* name = fn ? fn(port) : nullptr;
    return name ? name : "?";
}
