// IDI abstraction layer core: the instance block, lookups by LineID, the
// layer's entries with their checks, binding a Link to an idle real line, and
// the call attribute helpers.
#include "ial/ial.h"
#include "ial/ial_call.h"

#include "ial/ial_trace.h"
#include "platform/device_props.h"
#include "ial/idi_binding.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <algorithm>
#include <cstring>
#include <new>

IAL_CONTEXT* ialAdapters[IAL_MAX_ADAPTERS];
uint32_t ialAdapterCount;

const LayerIf ialLayerIf = {ialIfDeinit, ialIfConfig, ialIfListen, ialIfDial,
                            ialIfAccept, ialIfDisc,   ialIfSend,   ialIfRecv};

namespace {

constexpr uint32_t round8(uint32_t n) { return (n + 7) & ~7u; }

void dispatchTimerRoutine(void* context, SysTimer*, void*, void*) {
    ialIndDeque(static_cast<IAL_CONTEXT*>(context));
}

// The periodic check of every line.
void checkTimerRoutine(void* context, SysTimer*, void*, void*) {
    ialCheckInstance(static_cast<IAL_CONTEXT*>(context));
}

// Reads the layer's environment into the configuration record.
void ialGetEnv(IalConfigRecord* cfg) {
    uint32_t index = cfg->lineIdBase >> 16;
    uint32_t timeout = IAL_NO_ANSWER_DEFAULT, autoReset = 1, protocol = 0, speed = 64000;
    EnvEntry rows[] = {
        {"VendorSpecific\\NoAnswerTimeout", ENV_TYPE_ULONG, 0, &timeout, 4, 0},
        {"VendorSpecific\\AutomaticReset", ENV_TYPE_ULONG, 0, &autoReset, 4, 0},
        {"VendorSpecific\\Protocol", ENV_TYPE_ULONG, 0, &protocol, 4, 0},
        {"VendorSpecific\\ProtocolSpeed", ENV_TYPE_ULONG, 0, &speed, 4, 0},
    };
    const char* libNames[] = {"NoAnswerTimeout", "AutomaticReset", "Protocol", "ProtocolSpeed"};
    for (size_t i = 0; i < 4; ++i) {
        if (cfg->configHandle && sys_ParseEnv(cfg->configHandle, &rows[i]) == 0) continue;
        if (i == 0) IAL_R("ialInit - environment '%s' not found, use default 0x%x", libNames[i], timeout);
        EnvEntry lib{libNames[i], ENV_TYPE_ULONG, 0, rows[i].dest, 4, 0};
        if (sys_ParseCfglib(index, &lib) != 0 && i == 0)
            IAL_R("ialInit - Cfglib '%s' not found, use default 0x%x", libNames[i], timeout);
    }
    if (timeout < IAL_NO_ANSWER_DEFAULT) timeout = IAL_NO_ANSWER_DEFAULT;
    cfg->NoAnswerTimeout = timeout;
    cfg->automaticReset = autoReset;
    uint32_t prot = 0x07800001, spd = 0x0500001B;
    switch (protocol) {
    case 0: IAL_R("ialInit - Protocol = \"HDLC Transparent\""); break;
    case 1: prot = 0x07800004; IAL_R("ialInit - Protocol = \"X.75 UI-Frames\""); break;
    case 3: prot = 0x07800002; IAL_R("ialInit - Protocol = \"X.75 I-Frames\""); break;
    case 4:
        prot = 0x07010000;
        spd = speed == 32000 ? 0x05000016 : 0x0500001B;
        IAL_R("ialInit - Protocol = \"PIAFS 2.1\"");
        break;
    case 5:
        prot = 0x070C0000;
        spd = speed == 64000 ? 0x0500001B : 0x05000016;
        IAL_R("ialInit - Protocol = \"PIAFS-CHINA with fixed speed\"");
        break;
    case 6:
        prot = 0x07040000;
        spd = speed == 32000 ? 0x05000016 : 0x0500001B;
        IAL_R("ialInit - Protocol = \"PIAFS-CHINA with variable speed\"");
        break;
    default: IAL_E("ialGetEnv ==> Unsupported Protocol = %ld", static_cast<long>(protocol)); break;
    }
    cfg->defaultProtocol = prot;
    cfg->defaultSpeed = spd;
    IAL_R("ialInit - CheckTimerInterval = %ld ms", static_cast<long>(IAL_CHECK_INTERVAL_MS));
    IAL_R("ialInit - NoAnswerTimeout = %ld sec.", static_cast<long>(timeout));
    IAL_R("ialInit - ProtocolSpeed = %d", static_cast<int>(speed));
}

// Result of the common record checks of dial, accept and disconnect.
uint32_t checkRecord(const char* fn, const Link* l, const cbContext* cb, uint32_t needed) {
    if (!cb) {
        IAL_E("%s - Line %d ==> (Null) parameter ptr", fn, l->lineIndex);
        return LAYER_BAD_PARAM;
    }
    if ((cb->eventMask & needed) != needed) {
        IAL_E("%s - Line %d ==> mandatory events (0x%lx) disabled", fn, l->lineIndex, static_cast<unsigned long>(needed));
        return LAYER_EVENTS_DISABLED;
    }
    if (!cb->cbHandler) {
        IAL_E("%s - Line %d ==> (Null) callback handler", fn, l->lineIndex);
        return LAYER_NO_HANDLER;
    }
    return LAYER_OK;
}

uint32_t checkData(const char* fn, Link* l, pktDesc* p) {
    iLnk* il = l->ilnk;
    if (!il || (il->state != ISDN_LINK_CONNECTED && il->state != ISDN_LINK_DISC_REQ)) {
        IAL_E("%s - Line %d ==> not in connected state", fn, l->lineIndex);
        return LAYER_BAD_STATE;
    }
    if (il->state == ISDN_LINK_DISC_REQ) IAL_E("Todo7 %s - Line %d ==> ISDN_LINK_DISC_REQ state", fn, l->lineIndex);
    if (!p) {
        IAL_E("%s - Line %d ==> (Null) pktDesc ptr", fn, l->lineIndex);
        return LAYER_BAD_PARAM;
    }
    if (!p->data) {
        IAL_E("%s - Line %d ==> (Null) data buffer ptr", fn, l->lineIndex);
        return LAYER_BAD_PARAM;
    }
    if ((l->cb.eventMask & ISDN_EVENTS_NEEDED_DATA) != ISDN_EVENTS_NEEDED_DATA) {
        IAL_E("%s - Line %d ==> SEND_/RECV_DONE_EVENT disabled", fn, l->lineIndex);
        return LAYER_EVENTS_DISABLED;
    }
    if (!l->cb.cbHandler) return LAYER_NO_HANDLER;
    return LAYER_OK;
}

} // namespace

// ---- sizes and lookups -----------------------------------------------------------------------

uint32_t ialIndQueueSize(uint32_t lines) {
    // 200 bytes a line cannot hold one record with a full look-ahead on a
    // one-line instance; keep room for several of them on every instance.
    const uint32_t largest = queueMsgSize(sizeof(IalIndication) + IDI_LOOKAHEAD_MAX);
    uint32_t perLine = lines * IAL_IND_QUEUE_PER_LINE;
    uint32_t floor = 4 * largest;
    return round8(perLine > floor ? perLine : floor) + 8;
}

void ialLock(LineID id) {
    if (IAL_CONTEXT* a = ialGetAdapter(id)) sys_AcquireLock(&a->lock);
}

void ialUnlock(LineID id) {
    if (IAL_CONTEXT* a = ialGetAdapter(id)) sys_ReleaseLock(&a->lock);
}

void ialTrigger(LineID id) {
    if (IAL_CONTEXT* a = ialGetAdapter(id)) sys_SetTimer(&a->dispatchTimer, 0);
}

// ---- line distribution -------------------------------------------------------------------------

void ialDistributeLines(uint32_t controllers, uint32_t bChannels, const uint16_t* usedLines, uint32_t lines,
                        uint8_t* used, uint16_t* controllerOf) {
    if (controllers == 0) controllers = 1;
    uint32_t slotsPer = bChannels / controllers;
    if (slotsPer == 0) slotsPer = 1;
    uint32_t ctrl = 0;
    while (ctrl < controllers && usedLines[ctrl] == 0) ++ctrl;
    uint32_t remaining = 0;
    if (ctrl == controllers) {
        ctrl = 0;
    } else {
        remaining = usedLines[ctrl];
    }
    uint32_t slot = 0;
    bool exhausted = false;
    for (uint32_t i = 0; i < lines; ++i) {
        controllerOf[i] = static_cast<uint16_t>(ctrl < controllers ? ctrl : controllers - 1);
        if (remaining > 0) {
            used[i] = 1;
            --remaining;
        } else {
            used[i] = 0;
        }
        if (++slot >= slotsPer) {
            slot = 0;
            ++ctrl;
            if (remaining == 0) {
                // Next controller from here on with lines to use.
                while (!exhausted && ctrl < controllers && usedLines[ctrl] == 0) ++ctrl;
                if (exhausted || ctrl >= controllers) {
                    // None left: the rest stays unused on controller 0. More
                    // lines than the card has slots never take a
                    // controller's lines a second time.
                    ctrl = 0;
                    remaining = 0;
                    exhausted = true;
                } else {
                    remaining = usedLines[ctrl];
                }
            }
            // A count larger than the controller's slots carries over into
            // the next controller's slots in place of its own count.
        }
    }
}

// ---- ialInit ---------------------------------------------------------------------------------------

void* ialInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo, const LayerIf** layerIf) {
    if (!hwInfo || !layerIf) {
        IAL_F("ialInit - (Null) Parameter(s), abort !!");
        return nullptr;
    }
    int freeIndex = -1;
    for (uint32_t i = 0; i < IAL_MAX_ADAPTERS; ++i) {
        if (ialAdapters[i] && ialAdapters[i]->miniportHandle == miniportHandle) {
            IAL_F("ialInit - Adapter %d ==> always initialized !!", static_cast<int>(i));
            return nullptr;
        }
        if (!ialAdapters[i] && freeIndex < 0) freeIndex = static_cast<int>(i);
    }
    if (freeIndex < 0) return nullptr;
    *hwInfo = nullptr;
    *layerIf = nullptr;

    IalConfigRecord cfg{};
    cfg.configHandle = configHandle;
    cfg.miniportHandle = miniportHandle;
    cfg.lineIdBase = static_cast<uint32_t>(freeIndex) << 16;
    ialGetEnv(&cfg);
    if (idiInit(&cfg) != 0) cfg.numControllers = 0;
    if (cfg.numControllers == 0 || cfg.numLines == 0) {
        IAL_F("ialInit - NO ISDN CARDS FOUND !!");
        return nullptr;
    }

    const uint32_t C = cfg.numControllers, L = cfg.numLines;
    const uint32_t indSize = ialIndQueueSize(L);
    uint32_t size = round8(sizeof(IAL_CONTEXT)) + round8(sizeof(HwInfo)) + round8(sizeof(SysWorkItem)) +
                    C * round8(sizeof(HwCardInfo)) + C * round8(IAL_NUMBER_ENTRIES * sizeof(IalNumberEntry)) +
                    L * (round8(sizeof(HwLineStats)) + round8(sizeof(Link)) + round8(sizeof(iLnk))) + indSize;
    MemDescriptor mem{};
    mem.size = size;
    mem.owner = "ialInit";
    auto* block = static_cast<uint8_t*>(sys_AllocateMemory(&mem));
    if (!block) {
        IAL_F("ialInit - Adapter %ld ==> can't allocate %ld bytes", static_cast<long>(freeIndex), static_cast<long>(size));
        idiAdapters[freeIndex] = IdiAdapterEntry{}; // no entry is left behind
        return nullptr;
    }
    std::memset(block, 0, size);
    auto* a = new (block) IAL_CONTEXT{};
    static_cast<IalConfigRecord&>(*a) = cfg;
    a->mem = mem;
    uint8_t* p = block + round8(sizeof(IAL_CONTEXT));
    a->hwInfo = reinterpret_cast<HwInfo*>(p);
    p += round8(sizeof(HwInfo));
    a->hwInfo->cardInfo = reinterpret_cast<HwCardInfo*>(p);
    p += C * round8(sizeof(HwCardInfo));
    a->hwInfo->lineStats = reinterpret_cast<HwLineStats*>(p);
    p += L * round8(sizeof(HwLineStats));
    a->links = reinterpret_cast<Link*>(p);
    p += L * round8(sizeof(Link));
    a->ilinks = reinterpret_cast<iLnk*>(p);
    p += L * round8(sizeof(iLnk));
    a->indStorage = p;
    a->indStorageSize = indSize;
    p += indSize;
    a->workItem = reinterpret_cast<SysWorkItem*>(p);
    p += round8(sizeof(SysWorkItem));
    a->numberTables = reinterpret_cast<IalNumberEntry*>(p);

    a->hwInfo->version = kHwInfoVersion;
    a->hwInfo->ControllerCount = static_cast<uint16_t>(C);
    a->hwInfo->ChannelCount = static_cast<uint16_t>(L);
    queueInit(&a->indQueue, a->indStorage, a->indStorageSize);
    a->allowedWork = 0x37;
    if (!cfg.automaticReset) {
        a->allowedWork &= ~1u;
        IAL_R("ialInit - switch off automatic reset for trapped adapter");
    }
    a->pendingWork = 0;
    sys_InitializeWorkItem(a->workItem, ialWorkItemCallback, a);
    a->dispatchTimer.miniport = miniportHandle;
    a->dispatchTimer.callback = dispatchTimerRoutine;
    a->dispatchTimer.context = a;
    sys_InitializeTimer(&a->dispatchTimer);
    sys_InitializeLock(&a->lock);
    a->checkTimer.miniport = miniportHandle;
    a->checkTimer.callback = checkTimerRoutine;
    a->checkTimer.context = a;
    sys_InitializePeriodicTimer(&a->checkTimer);

    ialAdapters[freeIndex] = a;
    ialSetCardInfo(a);

    const IdiAdapterEntry& ent = idiAdapters[freeIndex];
    uint8_t used[IAL_MAX_LINES] = {};
    uint16_t ctrlOf[IAL_MAX_LINES] = {};
    ialDistributeLines(C, ent.Lines, cfg.usedLines, L, used, ctrlOf);
    for (uint32_t i = 0; i < L; ++i) {
        Link* l = &a->links[i];
        iLnk* il = &a->ilinks[i];
        l->tag = IAL_TAG;
        l->lineIndex = static_cast<uint16_t>(i);
        l->ctrlIndex = ctrlOf[i];
        l->lineId = cfg.lineIdBase | i;
        l->stats = &a->hwInfo->lineStats[i];
        l->stats->state = HW_LINE_DOWN;
        il->lineIndex = static_cast<uint16_t>(i);
        il->ctrlIndex = ctrlOf[i];
        il->lineId = cfg.lineIdBase | i;
        il->card = &a->hwInfo->cardInfo[ctrlOf[i]];
        il->sigId = IAL_ID_NONE;
        il->netId = IAL_ID_NONE;
        il->reqTimeout = ialTimeoutMs(cfg.NoAnswerTimeout);
        il->maxSendFrame = IAL_MAX_SEND;
        il->sigEnt.RIndex = 0xFF;
        il->netEnt.RIndex = 0xFF;
        if (used[i]) {
            il->state = ISDN_LINK_DOWN;
        } else {
            il->state = ISDN_LINK_DEAD;
            IAL_L("ialInit - Line %d is unused", static_cast<int>(i));
        }
        il->savedState = 0;
        il->indQueue = &a->indQueue;
        il->adapter = a;
        queueInit(&il->reqQueue, il->reqStorage, sizeof il->reqStorage);
        sys_IdiConfigureOad(l, il, a, i == 0 || ctrlOf[i] != ctrlOf[i - 1]);
    }
    ++ialAdapterCount;
    *layerIf = &ialLayerIf;
    *hwInfo = a->hwInfo;
    IAL_L("ialInit - %d card(s) initialized, build %s", freeIndex + 1, __DATE__ " " __TIME__);
    return a;
}

int ialInitIdi(NDIS_HANDLE miniportHandle) {
    IAL_CONTEXT* a = nullptr;
    for (auto* c : ialAdapters)
        if (c && c->miniportHandle == miniportHandle) a = c;
    if (!a) {
        IAL_F("ialInitIdi - Adapter unknown !!");
        return 0;
    }
    if (a->hwInfo->cardInfo[0].started) return 1;
    if (sys_IdiInit(a) != 0) {
        IAL_F("ialInitIdi - Adapter %d ==> can not start !!", static_cast<int>(ialAdapterIndex(a)));
        a->checkTimerArmed = 0;
        return 0;
    }
    sys_SetPeriodicTimer(&a->checkTimer, IAL_CHECK_INTERVAL_MS);
    a->checkTimerArmed = 1;
    for (uint32_t i = 0; i < a->numLines; ++i) ialSigInitialize(&a->ilinks[i]);
    return 1;
}

// ---- entries ------------------------------------------------------------------------------------------

uint32_t ialIfListen(LineID id, IalListenParam* p) {
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    if (l->ilnk && l->ilnk->state != ISDN_LINK_LISTEN_REQ && l->ilnk->state != ISDN_LINK_LISTENING) {
        IAL_E("Line %d ==> LISTEN - currently not IDLE (0x%x)", l->lineIndex, l->ilnk->state);
        return LAYER_BAD_STATE;
    }
    if (!p) {
        IAL_E("%s - Line %d ==> (Null) parameter ptr", "ialIfListen", l->lineIndex);
        return LAYER_BAD_PARAM;
    }
    if (!p->cb.cbHandler && (p->cb.eventMask & 0xFFFFFFFFu) == 0) {
        l->cb = p->cb;
        IAL_L("Line %d ==> LISTEN disabled", l->lineIndex);
        return LAYER_OK;
    }
    if (!(p->cb.eventMask & ISDN_EVENTS_NEEDED_LISTEN)) {
        IAL_E("%s - Line %d ==> mandatory events (0x%lx) disabled", "ialIfListen", l->lineIndex, 0x80ul);
        return LAYER_EVENTS_DISABLED;
    }
    if (!p->cb.cbHandler) {
        IAL_E("%s - Line %d ==> (Null) callback handler", "ialIfListen", l->lineIndex);
        return LAYER_NO_HANDLER;
    }
    if (uint32_t r = checkBC(l, p->listenCaps, 0, "ialIfListen")) return r;
    IAL_CONTEXT* a = ialGetAdapter(id);
    sys_AcquireLock(&a->lock);
    l->cb.context = p->cb.context;
    l->cb.eventMask = (p->cb.eventMask & ~0xFFFFFFFFull) | (p->cb.eventMask & 0x7fff);
    l->cb.cbHandler = p->cb.cbHandler;
    l->listenCaps = p->listenCaps & 0x7FFFF;
    pktDesc* sends = l->sendQueue;
    pktDesc* recvs = l->recvPool;
    l->sendQueue = nullptr;
    l->recvPool = nullptr;
    sys_ReleaseLock(&a->lock);
    IAL_L("Line %d ==> LISTEN enabled, BC 0x%lx", l->lineIndex, static_cast<unsigned long>(l->listenCaps));
    if (sends || recvs) {
        IAL_E("Line %d ==> LISTEN - trash in send/recv queues", l->lineIndex);
        // Every descriptor goes back up exactly once, never silently dropped.
        ialReturnPackets(l, sends, ISDN_EVENT_SEND_DONE, ISDN_CAUSE_SHUTDOWN);
        ialReturnPackets(l, recvs, ISDN_EVENT_RECV_DONE, ISDN_CAUSE_SHUTDOWN);
    }
    return LAYER_OK;
}

// A free line that listens takes a call, unless a reset run holds the lines:
// its tear-down hands each call's IDLE up from the listening state and then
// takes the line down, so a call placed from that IDLE would be bound to a
// line the run removes at once and would never hear of it again.
namespace {

bool lineTakesCall(const IAL_CONTEXT* a, const iLnk* c) {
    return !a->resetRunning && !c->link && c->state == ISDN_LINK_LISTENING;
}

} // namespace

uint32_t ialIfDial(LineID id, IalDialParam* p) {
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    IAL_CONTEXT* a = ialGetAdapter(id);
    sys_AcquireLock(&a->lock);
    if (l->ilnk) {
        IAL_E("Line %d ==> currently not IDLE (real line %d)", l->lineIndex, l->ilnk->lineIndex);
        sys_ReleaseLock(&a->lock);
        return LAYER_BAD_STATE;
    }
    iLnk* own = &a->ilinks[l->lineIndex];
    iLnk* found = nullptr;
    if (lineTakesCall(a, own)) {
        found = own;
    } else {
        for (int i = static_cast<int>(a->numLines) - 1; i >= 0; --i) {
            iLnk* c = &a->ilinks[i];
            if (lineTakesCall(a, c) && c->group == l->group) {
                found = c;
                break;
            }
        }
    }
    if (!found) {
        sys_ReleaseLock(&a->lock);
        IAL_E("Line %d ==> DIAL - currently no idle line", l->lineIndex);
        return LAYER_NO_LINE;
    }
    l->ilnk = found;
    found->link = l;
    sys_ReleaseLock(&a->lock);

    uint32_t r = p ? checkRecord("ialIfDial", l, &p->cb, ISDN_EVENTS_NEEDED_CALL)
                   : checkRecord("ialIfDial", l, nullptr, ISDN_EVENTS_NEEDED_CALL);
    if (r == LAYER_OK) r = checkBC(l, p->attr.bearerCaps, p->attr.protocol, "ialIfDial");
    if (r == LAYER_OK) {
        l->cb = p->cb;
        l->attr = p->attr;
        std::memcpy(&l->number, &p->number, sizeof(IsdnNumber));
        l->cause = 0; // the release cause of an earlier call is not this one's
        r = ialCallRequest(found) ? LAYER_OK : LAYER_BAD_PARAM;
    }
    if (r != LAYER_OK) {
        sys_AcquireLock(&a->lock);
        l->ilnk = nullptr;
        found->link = nullptr;
        sys_ReleaseLock(&a->lock);
    }
    return r;
}

uint32_t ialCheckLineAvail(LineID id) {
    Link* l = ialGetLink(id);
    if (!l) return 1;
    if (l->ilnk) return 2;
    IAL_CONTEXT* a = ialGetAdapter(id);
    iLnk* own = &a->ilinks[l->lineIndex];
    if (lineTakesCall(a, own)) return 0;
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* c = &a->ilinks[i];
        if (lineTakesCall(a, c) && c->group == l->group) return 0;
    }
    return 2;
}

uint32_t ialIfAccept(LineID id, IalAcceptParam* p) {
    Link* l = ialGetLink(id);
    if (!l || !l->ilnk) return LAYER_NO_LINE;
    iLnk* il = l->ilnk;
    IAL_CONTEXT* a = ialGetAdapter(id);
    if (il->state == ISDN_LINK_OFFERING) {
        uint32_t r = checkRecord("ialIfAccept", l, p ? &p->cb : nullptr, ISDN_EVENTS_NEEDED_CALL);
        if (r) return r;
        if ((r = checkBC(l, p->attr.bearerCaps, a->defaultProtocol, "ialIfAccept"))) return r;
        l->cb = p->cb;
        l->attr = p->attr;
        ialCallResponse(il);
        return LAYER_OK;
    }
    if (il->state == ISDN_LINK_CONNECTED) {
        if (!p) return LAYER_BAD_PARAM;
        ialReassign(il, &p->attr);
        return LAYER_OK;
    }
    IAL_E("Line %d ==> currently not OFFERING (0x%x)", l->lineIndex, il->state);
    return LAYER_BAD_STATE;
}

uint32_t ialIfDisc(LineID id, IalDiscParam* p) {
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    iLnk* il = l->ilnk;
    if (!il) return LAYER_BAD_STATE;
    switch (il->state) {
    case ISDN_LINK_DOWN:
    case ISDN_LINK_LISTENING:
        IAL_E("Line %d ==> disconnect in idle state", l->lineIndex);
        return LAYER_BAD_STATE;
    case ISDN_LINK_LISTEN_REQ:
    case ISDN_LINK_HANGUP_REQ:
    case ISDN_LINK_DISCONNECTING:
    case ISDN_LINK_DISC_ACK:
    case ISDN_LINK_REMOVE:
    case ISDN_LINK_IDLE:
        return LAYER_OK;
    default: break;
    }
    uint32_t needed = (l->sendQueue || l->recvPool) ? ISDN_EVENTS_NEEDED_DISC_DATA : ISDN_EVENTS_NEEDED_DISC;
    uint32_t r = checkRecord("ialIfDisc", l, p ? &p->cb : nullptr, needed);
    if (r) return r;
    l->cb = p->cb;
    if (p->cause == ISDN_CAUSE_REJECT)
        ialSigReject(il);
    else
        ialSigHangup(il);
    return LAYER_OK;
}

uint32_t ialIfSend(LineID id, pktDesc* p) {
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    if (uint32_t r = checkData("ialIfSend", l, p)) return r;
    if (p->dataLen == 0 || p->dataLen > IAL_MAX_SEND) {
        IAL_E("Line %d ==> discarded packet (length %ld exceeds max. %ld)", l->lineIndex, static_cast<long>(p->dataLen),
              static_cast<long>(IAL_MAX_SEND));
        return LAYER_BAD_PARAM;
    }
    if (p->dataLen > l->ilnk->maxSendFrame)
        IAL_E("Line %d ==> send ill. packet (length %ld exceeds neg. %ld)", l->lineIndex, static_cast<long>(p->dataLen),
              static_cast<long>(l->ilnk->maxSendFrame));
    IAL_CONTEXT* a = ialGetAdapter(id);
    sys_AcquireLock(&a->lock);
    p->next = nullptr;
    pktDesc** tail = &l->sendQueue;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
    if (l->ilnk->adapter == a) {
        // The same hold looks for the frame to send.
        ialTriggerSendHeld(l);
    } else {
        sys_ReleaseLock(&a->lock);
        TriggerSend(l);
    }
    return LAYER_OK;
}

uint32_t ialIfRecv(LineID id, pktDesc* p) {
    Link* l = ialGetLink(id);
    if (!l) return LAYER_NO_LINE;
    if (uint32_t r = checkData("ialIfRecv", l, p)) return r;
    if (p->bufSize == 0 || p->bufSize > IAL_MAX_RECV_BUFFER) {
        IAL_E("ialIfRecv - Line %d ==> questionable packet length %ld", l->lineIndex, static_cast<long>(p->bufSize));
        return LAYER_BAD_PARAM;
    }
    IAL_CONTEXT* a = ialGetAdapter(id);
    sys_AcquireLock(&a->lock);
    // The sorted insert walks the pool too: its lines are asked for first.
    ialRecvPoolPrefetch(l);
    while (p) {
        pktDesc* next = p->next;
        p->dataLen = 0;
        ialRecvSpanAdd(l, p);
        pktDesc** at = &l->recvPool;
        while (*at && (*at)->bufSize <= p->bufSize) at = &(*at)->next;
        p->next = *at;
        *at = p;
        p = next;
    }
    sys_ReleaseLock(&a->lock);
    return LAYER_OK;
}

namespace {

// An entity whose unconditional removal the controller has not written yet.
bool entityHeld(const ENTITY* e) {
    return e->Req == UREMOVE && e->Id != 0;
}

// Waits (at most two seconds) while any line of the instance is still `out`.
void waitForLines(IAL_CONTEXT* a, bool (*out)(const iLnk*)) {
    for (int tries = 0; tries < 200; ++tries) {
        bool any = false;
        for (uint32_t i = 0; i < a->numLines; ++i) any = any || out(&a->ilinks[i]);
        if (!any) return;
        NdisMSleep(10000);
    }
}

bool lineHeld(const iLnk* il) {
    return entityHeld(&il->sigEnt) || entityHeld(&il->netEnt);
}

} // namespace

namespace {

// Instances gone from the table whose memory a controller still holds
// entities in: their removals were not written when the halt's wait ended,
// or their ASSIGN was still unanswered. Each is freed once the controller has
// let go of all of them. The request functions of its lines' controllers are
// kept with it: an ASSIGN that assigns an entity after all is answered with
// the entity's removal.
struct KeptInstance {
    IAL_CONTEXT* a;
    IdiRequestFunc requests[IAL_MAX_CONTROLLERS];
    bool gone[IAL_MAX_CONTROLLERS]; // the controller left the device directory since
};
KeptInstance ialKept[IAL_MAX_ADAPTERS];
// The controllers of the instance being halted, and which of them left the
// device directory during its halt.
IdiRequestFunc ialHalting[IAL_MAX_CONTROLLERS];
bool ialHaltingGone[IAL_MAX_CONTROLLERS];

// The line of a kept instance whose entity `e` is, and the instance.
iLnk* keptLine(const ENTITY* e, KeptInstance** kept) {
    for (KeptInstance& k : ialKept) {
        if (!k.a) continue;
        for (uint32_t i = 0; i < k.a->numLines; ++i) {
            iLnk* il = &k.a->ilinks[i];
            if (e != &il->sigEnt && e != &il->netEnt) continue;
            *kept = &k;
            return il;
        }
    }
    return nullptr;
}

// Sends entity e of a kept instance's line its removal through the line's
// controller, as kept with the instance; false when there is none.
bool removeKept(KeptInstance* k, const iLnk* il, ENTITY* e) {
    IdiRequestFunc f = il->ctrlIndex < IAL_MAX_CONTROLLERS ? k->requests[il->ctrlIndex] : nullptr;
    if (!f) return false;
    e->Rc = 0;
    e->Ind = 0;
    e->RNR = IDI_RNR_DISCARD;
    e->Req = UREMOVE;
    e->XCount = 0;
    f(e);
    return true;
}

// The callback of an entity of an instance that is gone: what the controller
// still delivers to it is discarded. The answer to an ASSIGN that was still
// out ends it; one that assigned the entity has it removed at once, so that
// the controller lets go of it. The answer to the request that was out when
// the halt's removal was refused as busy comes after the wait: the removal is
// asked for again, once, while the controller still has the entity.
void keptEntityCallback(ENTITY* e) {
    if (e->Req == ASSIGN && e->Rc) {
        const bool assigned = e->Rc == ASSIGN_OK;
        e->Req = 0;
        KeptInstance* k = nullptr;
        iLnk* il = assigned ? keptLine(e, &k) : nullptr;
        if (il && removeKept(k, il, e)) {
            IAL_E("Line %d ==> IAL - late ASSIGN answer after shutdown, entity removed", il->lineIndex);
            return;
        }
    }
    if (e->Req == UREMOVE && e->Rc) {
        KeptInstance* k = nullptr;
        iLnk* il = keptLine(e, &k);
        const uint32_t before = il && e == &il->sigEnt ? 1u : 2u;
        if (il && (il->removeAfterReq & before) && idiIdAssigned(e->Id)) {
            il->removeAfterReq &= ~before;
            if (removeKept(k, il, e)) {
                IAL_E("Line %d ==> IAL - late answer after shutdown, removal asked for again", il->lineIndex);
                return;
            }
        }
    }
    e->Rc = 0;
    if (!e->Ind) return;
    // The multiplexer's report that the controller it passed the entity to
    // is gone: an ASSIGN still out there is never answered any more.
    if (e->Ind == SIG_REMOVED_IND && e->Req == ASSIGN) e->Req = 0;
    e->Ind = 0;
    e->RNR = IDI_RNR_DISCARD;
}

void freeInstance(IAL_CONTEXT* a) {
    sys_FreeLock(&a->lock);
    MemDescriptor mem = a->mem;
    a->~IAL_CONTEXT();
    std::memset(static_cast<void*>(mem.address), 0, mem.size);
    sys_FreeMemory(&mem);
}

// An ASSIGN of the line that the controller has not answered yet.
bool assignOut(const iLnk* il) {
    return (il->sigEnt.Req == ASSIGN && il->sigId == IAL_ID_NONE) ||
           (il->netEnt.Req == ASSIGN && il->netId == IAL_ID_NONE);
}

// True when some entity of the instance is still held by its controller, or
// may still be assigned by it.
bool instanceHeld(const IAL_CONTEXT* a) {
    for (uint32_t i = 0; i < a->numLines; ++i)
        if (lineHeld(&a->ilinks[i]) || assignOut(&a->ilinks[i])) return true;
    return false;
}

// The lines of instance `a` on the controllers that left the device
// directory (`gone`) no longer wait for them: the board stopped and its
// entity tables went, so a removal it had not written is never written and
// an ASSIGN it had not answered is never answered.
void forgetEntitiesOfGone(IAL_CONTEXT* a, const bool* gone) {
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        if (il->ctrlIndex >= IAL_MAX_CONTROLLERS || !gone[il->ctrlIndex]) continue;
        for (ENTITY* e : {&il->sigEnt, &il->netEnt}) {
            if (entityHeld(e)) e->Id = 0;
            if (e->Req == ASSIGN) e->Req = 0;
        }
    }
}

// Frees the kept instances whose entities the controllers have let go of.
void freeReleasedInstances() {
    for (KeptInstance& k : ialKept) {
        if (k.a) forgetEntitiesOfGone(k.a, k.gone);
        if (!k.a || instanceHeld(k.a)) continue;
        freeInstance(k.a);
        k = KeptInstance{};
    }
}

// Keeps an instance whose entities are still held, with its controllers'
// request functions (`requests`); false when there is no room left to keep it.
bool keepInstance(IAL_CONTEXT* a, const IdiRequestFunc* requests) {
    for (KeptInstance& k : ialKept) {
        if (k.a) continue;
        for (uint32_t i = 0; i < a->numLines; ++i) {
            a->ilinks[i].sigEnt.callback = keptEntityCallback;
            a->ilinks[i].netEnt.callback = keptEntityCallback;
        }
        k = KeptInstance{};
        k.a = a;
        std::copy(requests, requests + IAL_MAX_CONTROLLERS, k.requests);
        return true;
    }
    return false;
}

} // namespace

void ialWaitRemovalsWritten(IAL_CONTEXT* a, const char* when) {
    waitForLines(a, lineHeld);
    for (uint32_t i = 0; i < a->numLines; ++i)
        if (lineHeld(&a->ilinks[i]))
            IAL_E("Line %d ==> IAL - REMOVE still held by the controller at %s", static_cast<int>(i), when);
}

void ialWaitAssignsAnswered(IAL_CONTEXT* a) { waitForLines(a, assignOut); }

bool ialAssignOut(const iLnk* line) { return assignOut(line); }

void ialControllerGone(IdiRequestFunc request) {
    if (!request) return;
    // Only marked here: the board is stopping, and its tables go after it
    // has left the directory. The kept memory is freed by a later halt.
    for (uint32_t c = 0; c < IAL_MAX_CONTROLLERS; ++c) {
        if (ialHalting[c] == request) ialHaltingGone[c] = true;
        for (KeptInstance& k : ialKept)
            if (k.a && k.requests[c] == request) k.gone[c] = true;
    }
}

void ialIfDeinit(void* context) {
    auto* a = static_cast<IAL_CONTEXT*>(context);
    freeReleasedInstances();
    uint32_t index = IAL_MAX_ADAPTERS;
    for (uint32_t i = 0; i < IAL_MAX_ADAPTERS; ++i)
        if (a && ialAdapters[i] == a) index = i;
    if (index == IAL_MAX_ADAPTERS) return;
    // The frame takes the layers above down before this one: their event
    // handlers are gone, and so are the descriptors that live in their
    // records. From here on nothing is posted up, not even by an indication
    // that the waits below let through, and the descriptors still held are
    // let go untouched (the owner of the receive buffers and send frames, the
    // NDIS/PROXY layer, frees them with its adapter, last). No new work, and
    // a run still pending ends before the lines go away.
    sys_AcquireLock(&a->lock);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        Link* l = &a->links[i];
        l->cb = cbContext{};
        l->sendQueue = l->recvPool = nullptr;
        l->sendInFlight = nullptr;
    }
    a->allowedWork = 0;
    a->pendingWork = 0;
    sys_ReleaseLock(&a->lock);
    sys_CancelTimer(&a->checkTimer);
    if (a->workItem) sys_WaitWorkItem(a->workItem);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        uint32_t s = il->state;
        if (s == ISDN_LINK_DOWN || s == ISDN_LINK_LISTEN_REQ || s == ISDN_LINK_LISTENING || s == ISDN_LINK_DEAD) {
            ialSigShutdown(il);
            continue;
        }
        IAL_E("Line %d ==> IAL - shutdown non idle (0x%x) line", static_cast<int>(i), s);
        sys_AcquireLock(&a->lock);
        if (il->link) il->link->ilnk = nullptr;
        il->link = nullptr;
        sys_ReleaseLock(&a->lock);
        // A line stuck in a call is not waited for without end: bounded, then
        // taken down as it is.
        for (int tries = 0; tries < 1000 && il->savedState == 0 && il->state != ISDN_LINK_DOWN; ++tries) NdisMSleep(20);
        ialSigShutdown(il);
    }
    // An ASSIGN still out names an entity in this memory that the controller
    // has not assigned yet, so nothing can take it back: its answer is
    // awaited (bounded) with the lines dead, and an entity it assigned is
    // removed again before the memory goes.
    for (uint32_t i = 0; i < a->numLines; ++i) a->ilinks[i].state = ISDN_LINK_DEAD;
    waitForLines(a, assignOut);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        iLnk* il = &a->ilinks[i];
        if (assignOut(il)) IAL_E("Line %d ==> IAL - ASSIGN still unanswered at shutdown", static_cast<int>(i));
        if (il->sigId == IAL_ID_NONE && il->netId == IAL_ID_NONE) continue;
        il->state = ISDN_LINK_LISTEN_REQ;
        ialSigShutdown(il);
        il->state = ISDN_LINK_DEAD;
    }
    // A controller that outlives this instance (a virtual adapter's) may still
    // hold the removals queued above: the memory of their entities stays until
    // it has written them (bounded).
    ialWaitRemovalsWritten(a, "shutdown");
    sys_CancelTimer(&a->checkTimer);
    sys_CancelTimer(&a->dispatchTimer);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        Link* l = &a->links[i];
        l->tag = 0;
    }
    // The halt lets go of the controllers' request functions: a kept
    // instance needs them for the removal of an entity a late ASSIGN answer
    // assigns.
    IdiRequestFunc requests[IAL_MAX_CONTROLLERS] = {};
    const uint32_t bound = ialAdapterIndex(a);
    if (bound < IAL_MAX_ADAPTERS && !idiAdapters[bound].loopback)
        std::copy(idiAdapters[bound].requests, idiAdapters[bound].requests + IAL_MAX_CONTROLLERS, requests);
    // A controller that left the directory before the halt (its board
    // stopped) holds nothing of the instance any more either.
    std::copy(requests, requests + IAL_MAX_CONTROLLERS, ialHalting);
    for (uint32_t c = 0; c < IAL_MAX_CONTROLLERS; ++c) ialHaltingGone[c] = idiStandsForGoneController(requests[c]);
    sys_IdiHalt(a);
    // The controllers that the halt stopped and that left the directory took
    // the entities they held with them: this instance's, and those of a kept
    // instance (a virtual adapter's on this board).
    forgetEntitiesOfGone(a, ialHaltingGone);
    std::fill(ialHalting, ialHalting + IAL_MAX_CONTROLLERS, nullptr);
    freeReleasedInstances();
    // A controller still holding a removal reads the entity when it writes it
    // and may call it back until then, and one that has not answered an
    // ASSIGN may still assign the entity: the memory stays until it has let
    // go of them.
    if (!instanceHeld(a) || !keepInstance(a, requests)) freeInstance(a);
    if (ialAdapterCount) --ialAdapterCount;
    ialAdapters[index] = nullptr;
}

// ---- attribute helpers -----------------------------------------------------------------------------------

bool ialIsAnalogCardType(uint32_t t) {
    return t == 77 || t == 78 || t == 89 || t == 90 || t == 92 || t == 93 || (t >= 104 && t <= 109);
}

void ialSetDefaultProto(connAttr* attr, uint32_t adapterIndex) {
    if (!attr) return;
    *attr = connAttr{};
    attr->speed = 0x0500001B;
    attr->speedBack = 0x0500001B;
    attr->bearerCaps = 0x06000001;
    attr->protocol = 0x07800001;
    if (adapterIndex >= IAL_MAX_ADAPTERS) {
        IAL_E("ialSetDefaultProto: illegal adapter %d", static_cast<int>(adapterIndex));
        return;
    }
    IAL_CONTEXT* a = ialAdapters[adapterIndex];
    if (!a) return;
    attr->protocol = a->defaultProtocol;
    attr->speed = attr->speedBack = a->defaultSpeed;
    const HwCardInfo& c = a->hwInfo->cardInfo[0];
    if (ialIsAnalogCardType(c.Cardtype) || (c.manufacturer_features2 & 0x2000)) {
        attr->bearerCaps = 0x06000002;
        attr->protocol = 0x07002000;
        attr->speed = attr->speedBack = 0x05000019;
    }
}

uint32_t checkManuFeat(const HwCardInfo* card, uint32_t protocol) {
    if (!isdnProtocolIsPiafs(protocol)) return 0;
    if (card && (card->manufacturer_features & 0x100000)) {
        IAL_V("checkManuFeat ==> PIAFS supported");
        return 0;
    }
    IAL_E("checkManuFeat: cardtype %d doesn't support any PIAFS", card ? card->Cardtype : 0);
    return 6;
}

uint32_t checkBC(Link* link, uint32_t bearer, uint32_t protocol, const char* name) {
    iLnk* own = link ? ialGetILnk(link->lineId) : nullptr;
    if (!own || !own->card) {
        IAL_E("checkBC - empty cardInfo");
        return LAYER_BAD_PARAM;
    }
    if ((bearer & 0x7FFFF & ~own->card->bearerMask) && bearer != 0x06000008 && protocol != 0x07001000) {
        IAL_E("Line %d ==> %s - unsupported service %s / %s", link->lineIndex, name, isdnServiceName(bearer),
              isdnProtocolFamily(bearer, protocol));
        return 6;
    }
    return checkManuFeat(own->card, protocol);
}

uint32_t ialVerifyAttributs(LineID id, connAttr* attr) {
    IAL_CONTEXT* a = ialGetAdapter(id);
    if (!a || !attr || (id & 0xFFFF) >= a->numLines) {
        IAL_E("ialVerifyAttributs: illegal parameters");
        return LAYER_BAD_PARAM;
    }
    if (!a->hwInfo || !a->hwInfo->cardInfo) {
        IAL_E("ialVerifyAttributs: unknown card description");
        return LAYER_BAD_PARAM;
    }
    return checkManuFeat(&a->hwInfo->cardInfo[0], attr->protocol);
}

uint32_t ialReplaceAttributs(LineID id, connAttr* attr) {
    IAL_CONTEXT* a = ialGetAdapter(id);
    if (!a || !attr || (id & 0xFFFF) >= a->numLines) {
        IAL_F("ialReplaceAttributs: illegal parameters");
        return LAYER_BAD_PARAM;
    }
    if ((a->defaultProtocol & 0x07040000) != 0x07040000) return 0;
    IAL_V("ialReplaceAttributs: old Speed=0x%x", attr->speed);
    IAL_V("ialReplaceAttributs: old BC=0x%x", attr->bearerCaps);
    IAL_V("ialReplaceAttributs: old Protocol=0x%x", attr->protocol);
    IAL_V("ialReplaceAttributs:chinese PIAFS");
    attr->speed = attr->speedBack = a->defaultSpeed;
    attr->bearerCaps = 0x06000001;
    attr->protocol = a->defaultProtocol;
    IAL_V("ialReplaceAttributs: new Speed=0x%x", attr->speed);
    IAL_V("ialReplaceAttributs: new BC=0x%x", attr->bearerCaps);
    IAL_V("ialReplaceAttributs: new Protocol=0x%x", attr->protocol);
    return 0;
}

uint32_t ialSetLaw(LineID id, uint8_t law) {
    iLnk* il = ialGetILnk(id);
    if (!il) {
        IAL_E("ialSetLaw: illegal ILink");
        return LAYER_BAD_PARAM;
    }
    IAL_CONTEXT* a = il->adapter;
    if (!il->card || !a->hwInfo->cardInfo) {
        IAL_E("ialSetLaw: unknown card description");
        return LAYER_BAD_PARAM;
    }
    il->card->Law = law;
    a->hwInfo->cardInfo[0].Law = law;
    return 0;
}

uint32_t ialCheckProtocol(NDIS_HANDLE miniportHandle, uint32_t adapterIndex, uint32_t controllerIndex,
                          uint32_t protocol) {
    if (!miniportHandle) {
        IAL_E("Adapter %d ==> ialCheckProtocol - no miniport handle", static_cast<int>(adapterIndex));
        return protocol;
    }
    IAL_CONTEXT* a = adapterIndex < IAL_MAX_ADAPTERS ? ialAdapters[adapterIndex] : nullptr;
    if (!a || a->miniportHandle != miniportHandle) {
        a = nullptr;
        for (auto* c : ialAdapters)
            if (c && c->miniportHandle == miniportHandle) {
                a = c;
                break;
            }
        if (!a) {
            IAL_E("ialCheckProtocol - no adapter for handle %p", miniportHandle);
            return protocol;
        }
    }
    if (controllerIndex >= a->numControllers) {
        IAL_E("ialCheckProtocol - no controller %d for handle %p", static_cast<int>(controllerIndex), miniportHandle);
        return protocol;
    }
    HwCardInfo& c = a->hwInfo->cardInfo[controllerIndex];
    if (protocol == c.Protocol) return protocol;
    int mismatch;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        DEVICE_OBJECT* pdo = nullptr;
        NdisMGetDeviceProperty(miniportHandle, &pdo, nullptr, nullptr, nullptr, nullptr);
        uint32_t checked = protocol;
        mismatch = checkHardwareId(pdo, &checked, idiAdapters[ialAdapterIndex(a)].Cardtype);
    } else {
        // A management write or a request at dispatch level: the device's
        // properties cannot be read here, its identification as bound is used.
        mismatch = checkBoundHardwareId(ialAdapterIndex(a));
    }
    if (mismatch == 0) c.Protocol = protocol;
    return protocol;
}
