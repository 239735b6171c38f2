// The PPP filter layer: entries, event handling, the send and receive filter
// paths and the configuration requests it hands down.
#include "ppp/ppp_if.h"

#include "async/sync_if.h"
#include "ial/hwinfo.h"
#include "ial/line_layer.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/wmp/env.h"
#include "sys/wmp/slots.h"

#include <cstring>

// Puts a PPP filter between the layer above and the layer below on each line. Requests enter
// through kPppIf, are resolved to a line by lineOf and go on to the lower table. Calls swap the
// caller's callback for pppCbHandler, so events from below pass through here, move the line state
// and go up by pppPostEvent. Frames are filtered in pppIfSend on the way down and at RECV_DONE on
// the way up. What LCP negotiates goes down as a configuration request. The adapter lock guards
// option blocks and the held frame, and is released before requests are sent.
PppAdapter* pppAdapters[kLayerMaxAdapters];
uint32_t pppAdapterCount;

namespace {

// One variable under two names: the bare one serves reconfigure requests and instance reads, the
// one with its section serves the lookups of pppInit and the matching of instance variables.
constexpr const char* kFeaturesName = "YalmoFeatures";
constexpr const char* kFeaturesEnv = "VendorSpecific\\YalmoFeatures";

// pppInit hands this table to the layer above in place of the lower one. The entries are
// positional and must keep the order of LayerIf's fields.
const LayerIf kPppIf = {pppIfDeinit, pppIfConfig, pppIfListen, pppIfDial,
                        pppIfAccept, pppIfDisc,   pppIfSend,   pppIfRecv};

// Turns an id from outside into a line, or null when the id is out of range, the adapter is
// missing or the line was not set up. The public entries answer null with LAYER_NO_LINE.
// adapterOut is written only on success, so callers test the line before they use the adapter.
PppLine* lineOf(LineID id, PppAdapter** adapterOut = nullptr) {
    if (id >= kLineIdLimit) return nullptr;
    uint32_t a = LineAdapterIndex(id);
    if (a >= kLayerMaxAdapters) return nullptr;
    PppAdapter* ad = pppAdapters[a];
    if (!ad || !ad->miniportHandle) return nullptr;
    uint32_t l = LineIndex(id);
    if (l >= ad->lines) return nullptr;
    PppLine* line = &ad->line[l];
    if (line->tag != LINE_TAG_PPP) return nullptr;
    if (adapterOut) *adapterOut = ad;
    return line;
}

// The reverse of lineOf, for requests this layer starts itself.
LineID idOf(const PppLine* line) {
    return MakeLineID(line->adapterIndex, line->lineIndex);
}

void pppPostEvent(PppLine* line, IsdnEvent* ev) {
    if (!line->upper.cbHandler) {
        DBG_F("pppPostEvent - Line %d ==> (Null) callback installed !!", line->lineIndex);
        return;
    }
    // The class bits are masked off first, so that an event passes only when one of its own bits
    // is in the mask the upper layer gave.
    if ((ev->event & ~ISDN_CLASS_EVENT) & line->upper.eventMask) {
        if (ev->event != ISDN_EVENT_SEND_DONE && ev->event != ISDN_EVENT_RECV_DONE)
            DBG_V("pppPostEvent - Line %d ==> deliver `ISDN_EV_0x%lx`", line->lineIndex,
                  (unsigned long)ev->event);
        line->upper.cbHandler(ev, line->upper.context);
        return;
    }
    if (ev->event == ISDN_EVENT_RING) {
        // A RING nobody asked for is marked as ignored. pppCbHandler reads this cause on return
        // and puts the line back to idle.
        ev->cause = ISDN_CAUSE_IGNORE;
        DBG_V("pppPostEvent - Line %d ==> skip and ignore `ISDN_EV_0x%lx`", line->lineIndex,
              (unsigned long)ev->event);
    } else {
        DBG_V("pppPostEvent - Line %d ==> skip `ISDN_EV_0x%lx`", line->lineIndex, (unsigned long)ev->event);
    }
}

// Brings changed features into lines already in use: only the discard flags are set again, while
// the blocks are not reset as they are for a new call. A null line means all lines of the adapter.
void applyFeatures(PppAdapter* ad, PppLine* only) {
    sys_AcquireLock(&ad->lock);
    for (uint32_t i = 0; i < ad->lines; ++i) {
        PppLine* line = &ad->line[i];
        if (only && line != only) continue;
        pppSetDiscardFlags(&line->local, ad->features, line->bearer);
        pppSetDiscardFlags(&line->remote, ad->features, line->bearer);
    }
    sys_ReleaseLock(&ad->lock);
}

// Starts a new call with fresh option blocks. The bearer is read here, so the caller must store it
// in the line first.
void resetBlocks(PppAdapter* ad, PppLine* line) {
    sys_AcquireLock(&ad->lock);
    pppResetOptionBlock(&line->local, line->lineIndex, ad->features, line->bearer);
    pppResetOptionBlock(&line->remote, line->lineIndex, ad->features, line->bearer);
    sys_ReleaseLock(&ad->lock);
}

// Most significant byte first, whatever the processor's own order: 0x01020304 becomes 01 02 03 04.
void wrBe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// PPP framing is always set; compression of the address and control fields and of the protocol
// field is added only where this direction's block has it.
uint32_t framingBits(const PppOptionBlock& b) {
    uint32_t bits = LINK_FRAMING_PPP;
    if (b.lcpFlags & PPP_LCP_ACFC) bits |= LINK_FRAMING_ACFC;
    if (b.lcpFlags & PPP_LCP_PFC) bits |= LINK_FRAMING_PFC;
    return bits;
}

// Once both directions of LCP were acknowledged, the link parameters go down
// (once per negotiation: the marks are cleared). Taken under the adapter
// lock: true when the request was made.
bool takeLinkParams(PppLine* line, LinkParamRequest* out) {
    // Both marks are needed: with one direction still open the request would carry half-negotiated
    // values. The local block fills the send side, the remote block the receive side.
    if (!(line->local.lcpFlags & PPP_LCP_ACKED) || !(line->remote.lcpFlags & PPP_LCP_ACKED)) return false;
    LinkParamRequest& req = *out;
    req = LinkParamRequest{};
    req.type = CONFIG_LINK_PARAMETERS;
    req.maxSendFrame = line->local.mru;
    req.sendFramingBits = framingBits(line->local);
    // What the peer asked for is escaped on the way to it, also when a Nak of
    // the peer put another map into the local request since.
    req.sendAccm = line->local.requestedAccm | line->remote.requestedAccm;
    wrBe32(req.localMagic, line->local.magic);
    req.maxRecvFrame = line->remote.mru;
    req.recvFramingBits = framingBits(line->remote);
    // Only what the peer was asked to escape (the map of the local request it
    // acknowledged) may be dropped when it comes bare: asked for less, the
    // peer sends the rest as it is.
    req.recvAccm = line->remote.requestedAccm & line->local.accm;
    wrBe32(req.remoteMagic, line->remote.magic);
    line->local.lcpFlags &= ~PPP_LCP_ACKED;
    line->remote.lcpFlags &= ~PPP_LCP_ACKED;
    return true;
}

// Sends the link parameters taken (after the lock was released).
void sendLinkParams(PppLine* line, LinkParamRequest* req) {
    // The request takes the public entry like one from above. Its type has no case of its own
    // there, so it falls through to the lower layer.
    pppIfConfig(idOf(line), reinterpret_cast<ConfigRequest*>(req));
    pppDetectMultilink(line);
}

// Must be called without the adapter lock, which it takes itself. The request is copied out to the
// stack under the lock and goes down after the release, so the lower layer is not entered with the
// lock held.
void offerLinkParams(PppLine* line) {
    PppAdapter* ad = pppAdapterOf(line);
    LinkParamRequest req;
    sys_AcquireLock(&ad->lock);
    const bool taken = takeLinkParams(line, &req);
    sys_ReleaseLock(&ad->lock);
    if (taken) sendLinkParams(line, &req);
}

// Requests a filter run asked for, sent after the lock was released.
void sendFilterRequests(PppLine* line, PppFilterResult* r) {
    if (r->compression) pppIfConfig(idOf(line), reinterpret_cast<ConfigRequest*>(&r->compressionRequest));
    if (r->callback) pppIfConfig(idOf(line), reinterpret_cast<ConfigRequest*>(&r->callbackRequest));
}

// Reads into a local first, so that a failed read leaves the features as they were.
bool readFeaturesFromInstance(PppAdapter* ad, void* handle) {
    uint32_t value = 0;
    uint32_t length = sizeof value;
    if (sys_CfglibReadInstanceCfgVar(handle, kFeaturesName, CFGLIB_TYPE_NUMBER, &value, &length) != 0)
        return false;
    ad->features = value;
    return true;
}

// The received block goes down again; true when the lower layer took it.
bool relend(PppAdapter* ad, PppLine* line, pktDesc* p) {
    // Status, length and link are wiped so that the block goes down as an empty receive buffer. On
    // false the block is still the caller's to deal with.
    p->status = ISDN_CAUSE_OK;
    p->dataLen = 0;
    p->next = nullptr;
    if (!ad->lower->IfRecv) return false;
    return ad->lower->IfRecv(idOf(line), p) == 0;
}

// RECV_DONE with data; true when the event is swallowed.
// The link parameters looked at in the filter's own hold of the lock: a
// frame that asks for no request of its own (every data frame) has its
// parameters' turn right after it, so nothing comes between.
struct HeldLinkParams {
    // Tells "looked and found nothing to send" from "did not look"; only in the second case does
    // recvFilter call offerLinkParams.
    bool looked = false;
    bool taken = false;
    LinkParamRequest req;
};

// Runs inside pppRecvFilter's hold of the lock, hence takeLinkParams and not offerLinkParams,
// which would take the lock a second time.
void linkParamsAfterFilter(PppLine* line, const PppFilterResult* r, void* context) {
    auto* held = static_cast<HeldLinkParams*>(context);
    // A frame with requests of its own is left to recvFilter, which sends those first and looks at
    // the link parameters afterwards.
    if (r->verdict == PPP_CORRUPT || r->compression || r->callback) return;
    held->looked = true;
    held->taken = takeLinkParams(line, &held->req);
}

// Returns false when the event has to go up, either with its frame or, if a dropped block could
// not be lent again, as an empty one with the shutdown cause.
bool recvFilter(PppAdapter* ad, PppLine* line, IsdnEvent* ev) {
    pktDesc* p = isdnEventPacket(ev);
    PppFilterResult r;
    HeldLinkParams held;
    uint32_t v = pppRecvFilter(line, p, &r, linkParamsAfterFilter, &held);
    bool drop = v == PPP_DROP;
    if (v == PPP_CORRUPT) {
        DBG_E("Line %d ==> recv corrupted frame (discarded)", line->lineIndex);
        pppBlockDump(p->data, p->dataLen);
        // A corrupt frame still goes up unless the feature bit asks for it to be dropped. Its
        // filter result is not used for requests.
        drop = (ad->features & PPP_FEATURE_DROP_CORRUPT) != 0;
    } else {
        sendFilterRequests(line, &r);
        if (!held.looked) offerLinkParams(line);
        else if (held.taken) sendLinkParams(line, &held.req);
    }
    if (!drop) return false;
    // Once the lower layer has taken the block again there is nothing left to report, so the event
    // ends here.
    if (relend(ad, line, p)) return true;
    // The lower layer refused the block, so it goes up to return the buffer to its owner. Length 0
    // keeps the dropped data from being taken for a frame.
    p->dataLen = 0;
    p->status = ISDN_CAUSE_SHUTDOWN;
    ev->cause = ISDN_CAUSE_SHUTDOWN;
    return false;
}

} // namespace

// Makes no checks: the line must belong to an adapter still in the table.
PppAdapter* pppAdapterOf(const PppLine* line) {
    return pppAdapters[line->adapterIndex];
}

// ---- init and deinit ----------------------------------------------------------------------

void* pppInit(NDIS_HANDLE configHandle, NDIS_HANDLE miniportHandle, HwInfo** hwInfo,
              const LayerIf** layerIf) {
    // The layer's slot is the frame's slot of the instance (see asyncInit).
    LineLayerBlock blk;
    // On success blk holds the slot, the hardware record, the memory and the line array used
    // below.
    if (!lineLayerSetUp<PppAdapter, PppLine>(pppAdapters, "pppInit", miniportHandle, hwInfo, layerIf,
                                             wmpGetAdapterIndex(miniportHandle), &blk))
        return nullptr;
    const int slot = static_cast<int>(blk.slot);
    auto* ad = static_cast<PppAdapter*>(blk.mem.address);
    ad->controllers = blk.hw->ControllerCount;
    ad->lines = blk.hw->ChannelCount;
    ad->hwInfo = blk.hw;
    ad->configHandle = configHandle;
    ad->miniportHandle = miniportHandle;
    // On entry layerIf points at the lower layer's table. It is kept here before the caller's
    // pointer is replaced by this layer's own.
    ad->lower = *layerIf;
    // The adapter record itself lies at the start of this memory, so pppIfDeinit must copy the
    // descriptor out before it clears and frees the block.
    ad->mem = blk.mem;
    ad->line = static_cast<PppLine*>(blk.lines);
    ad->adapterIndex = blk.slot;
    *layerIf = nullptr;

    // Both lookups write straight into ad->features through this entry; the one with the null name
    // ends the table.
    EnvEntry env[2] = {{kFeaturesEnv, ENV_TYPE_ULONG, 0, &ad->features, sizeof(uint32_t), 0},
                       {nullptr, 0, 0, nullptr, 0, 0}};
    if (configHandle && sys_ParseEnv(configHandle, env) == 0 && env[0].length)
        DBG_R("pppInit - %s = 0x%lx", env[0].name, (unsigned long)ad->features);
    else
        DBG_E("pppInit - environment '%s' not found, use default !!", env[0].name);
    // Without this reset a value found in the environment would make a miss in the second lookup
    // look like a hit. As that lookup comes later, a value it finds replaces the one from the
    // environment.
    env[0].length = 0;
    if (sys_ParseCfglib(static_cast<uint32_t>(slot), env) == 0 && env[0].length)
        DBG_R("pppInit - %s = 0x%lx", env[0].name, (unsigned long)ad->features);
    else
        DBG_E("pppInit - environment '%s' not found, use default !!", env[0].name);

    sys_InitializeLock(&ad->lock);
    for (uint32_t i = 0; i < ad->lines; ++i) {
        PppLine* line = &ad->line[i];
        line->tag = LINE_TAG_PPP;
        line->lineIndex = static_cast<uint16_t>(i);
        line->adapterIndex = static_cast<uint16_t>(slot);
        line->state = PPP_LINE_IDLE;
        // No call is known yet, hence bearer 0; a dial or a RING resets the blocks with the real
        // one.
        pppResetOptionBlock(&line->local, line->lineIndex, ad->features, 0);
        pppResetOptionBlock(&line->remote, line->lineIndex, ad->features, 0);
    }
    // Entered in the table last, so that lineOf cannot reach an adapter whose lock and lines are
    // not ready.
    pppAdapters[slot] = ad;
    ++pppAdapterCount;
    *layerIf = &kPppIf;
    return ad;
}

void pppIfDeinit(void* context) {
    for (uint32_t i = 0; i < kLayerMaxAdapters; ++i) {
        PppAdapter* ad = pppAdapters[i];
        // The context is compared with the table before it is used, so a null pointer or one no
        // longer registered does nothing.
        if (!ad || ad != context) continue;
        sys_FreeLock(&ad->lock);
        MemDescriptor mem = ad->mem;
        // The adapter leaves the table before its memory is cleared and freed, so that later ids
        // find no line.
        pppAdapters[i] = nullptr;
        if (pppAdapterCount) --pppAdapterCount;
        std::memset(mem.address, 0, mem.size);
        sys_FreeMemory(&mem);
        return;
    }
}

// ---- configuration ---------------------------------------------------------------------------

uint32_t pppIfConfig(LineID id, ConfigRequest* req) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!req) {
        DBG_E("pppIfConfig - empty parameter");
        return LAYER_BAD_PARAM;
    }
    // Only requests about this layer's features are dealt with here. A case that returns ends the
    // request; one that breaks hands it to the lower layer.
    switch (req->type) {
    case CONFIG_RECONFIGURE_VALUE: {
        auto* vr = configAs<ConfigValueRequest>(req);
        // A value with another name may concern a layer below, so it goes down.
        if (!vr->name || std::strcmp(vr->name, kFeaturesName) != 0) break;
        DBG_0("pppIfConfig ==> CONFIG_RECONFIGURE_VALUE: %s for line %d", kFeaturesName, line->lineIndex);
        if (vr->value != CONFIG_VALUE_NUMBER) {
            DBG_E("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: illegal type for %s", (int)ad->adapterIndex,
                  kFeaturesName);
            return CONFIG_NEEDS_RESTART;
        }
        ad->features = vr->data.number;
        // The adapter's features have changed in either case. With a line number other than 0 only
        // the line of the id gets the new flags now; the others take them up at their next block
        // reset.
        if (vr->line == 0) {
            DBG_0("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: linoNo=0x%x", (int)ad->adapterIndex, vr->line);
            applyFeatures(ad, nullptr);
        } else {
            DBG_0("Adapter %d ==> CONFIG_RECONFIGURE_VALUE: only once", (int)ad->adapterIndex);
            applyFeatures(ad, line);
        }
        return LAYER_OK;
    }
    case CONFIG_CFGLIB_INSTANCE_HANDLE: {
        // The handle goes down whether or not the read worked, as the lower layer receives the
        // same request.
        void* handle = configInstanceHandle(configAs<ConfigInstanceHandleRequest>(req));
        if (readFeaturesFromInstance(ad, handle)) {
            DBG_E("Adapter %d ==> %s = 0x%x", (int)ad->adapterIndex, kFeaturesName, ad->features);
            applyFeatures(ad, nullptr);
        } else {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_HANDLE %s failed", (int)ad->adapterIndex,
                  kFeaturesName);
        }
        break;
    }
    case CONFIG_CFGLIB_INSTANCE_VARIABLE: {
        auto* vr = configAs<ConfigInstanceVariableRequest>(req);
        const char* name = nullptr;
        uint32_t length = 0;
        const char* found = sys_CfglibFindVariable(reinterpret_cast<void*>(vr->variable), &name, &length);
        if (!found) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE - variable name is missing",
                  (int)ad->adapterIndex);
            return CONFIG_NEEDS_RESTART;
        }
        // A variable other than the features goes down unread; a match is consumed here.
        if (!configNameMatches(req->type, kFeaturesEnv, found)) break;
        uint32_t value = 0;
        uint32_t len = sizeof value;
        if (sys_CfglibReadVar(reinterpret_cast<void*>(vr->variable), CFGLIB_TYPE_NUMBER, &value, &len) != 0) {
            DBG_E("Adapter %d ==> CONFIG_CFGLIB_INSTANCE_VARIABLE %s failed", (int)ad->adapterIndex,
                  kFeaturesName);
            return CONFIG_NEEDS_RESTART;
        }
        ad->features = value;
        DBG_E("Adapter %d ==> %s = 0x%x", (int)ad->adapterIndex, kFeaturesName, ad->features);
        applyFeatures(ad, nullptr);
        return LAYER_OK;
    }
    default:
        break;
    }
    if (!ad->lower->IfConfig) return LAYER_BAD_STATE;
    return ad->lower->IfConfig(id, req);
}

// ---- calls ------------------------------------------------------------------------------------

uint32_t pppIfListen(LineID id, IalListenParam* rec) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state != PPP_LINE_IDLE) {
        DBG_F("pppIfListen - Line %d ==> currently not idle (0x%lx)", line->lineIndex,
              (unsigned long)line->state);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfListen) return LAYER_BAD_STATE;
    // The record belongs to the caller: its callback is swapped only for the call below and put
    // back afterwards, while line->upper keeps a copy for pppPostEvent.
    cbContext saved = rec->cb;
    line->upper = saved;
    // Without a handler or any wanted event there is nothing to pass on, so the record goes down
    // as it is.
    if (rec->cb.cbHandler && rec->cb.eventMask) {
        rec->cb.context = line;
        rec->cb.cbHandler = pppCbHandler;
    }
    uint32_t result = ad->lower->IfListen(id, rec);
    rec->cb = saved;
    return result;
}

uint32_t pppIfDial(LineID id, IalDialParam* rec) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state != PPP_LINE_IDLE) {
        DBG_F("pppIfDial - Line %d ==> currently not idle (0x%lx)", line->lineIndex,
              (unsigned long)line->state);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfDial) return LAYER_BAD_STATE;
    // Stored before resetBlocks, which builds the option blocks from it.
    line->bearer = rec->attr.bearerCaps;
    resetBlocks(ad, line);
    cbContext saved = rec->cb;
    // A dial refused below places no call: the line keeps listening with the
    // record it had (the dial's takes no RING).
    const cbContext listening = line->upper;
    line->upper = saved;
    // The added bits are for the lower layer only. line->upper was copied before, so pppPostEvent
    // still filters by the mask the caller gave.
    rec->cb.eventMask |= 0x08010002;
    rec->cb.context = line;
    rec->cb.cbHandler = pppCbHandler;
    uint32_t result = ad->lower->IfDial(id, rec);
    rec->cb = saved;
    // The line counts as dialing only once the lower layer has taken the call; after a refusal it
    // stays idle and can dial again.
    if (result == 0)
        line->state = PPP_LINE_DIALING;
    else
        line->upper = listening;
    return result;
}

uint32_t pppIfAccept(LineID id, IalAcceptParam* rec) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    // Only a RING puts the line in this state, so there is a call to accept.
    if (line->state != PPP_LINE_OFFERING) {
        DBG_F("pppIfAccept - Line %d ==> not in offering state", line->lineIndex);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfAccept) return LAYER_BAD_STATE;
    cbContext saved = rec->cb;
    // An accept refused below takes no call: the line keeps the record that
    // offered it, whose RING the next call still needs once the call below
    // is gone (the layer above cannot listen again while the line offers).
    const cbContext offering = line->upper;
    line->upper = saved;
    rec->cb.eventMask |= 0x08010000;
    rec->cb.context = line;
    rec->cb.cbHandler = pppCbHandler;
    // The state is left alone even on success: the line stays in offering until the CONNECT event
    // arrives.
    uint32_t result = ad->lower->IfAccept(id, rec);
    rec->cb = saved;
    if (result != 0) line->upper = offering;
    return result;
}

uint32_t pppIfDisc(LineID id, IalDiscParam* rec) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!rec) return LAYER_BAD_PARAM;
    if (line->state == PPP_LINE_IDLE) {
        DBG_F("pppIfDisc - Line %d ==> disconnect in idle state", line->lineIndex);
        return LAYER_BAD_STATE;
    }
    if (!ad->lower->IfDisc) return LAYER_BAD_STATE;
    // Here the saved callback does not go into line->upper: the events of the disconnect still go
    // to whoever placed, accepted or listened for the call. The state, too, changes only with
    // those events.
    cbContext saved = rec->cb;
    rec->cb.context = line;
    rec->cb.cbHandler = pppCbHandler;
    uint32_t result = ad->lower->IfDisc(id, rec);
    rec->cb = saved;
    return result;
}

// ---- data ----------------------------------------------------------------------------------------

uint32_t pppIfSend(LineID id, pktDesc* chain) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!ad->lower->IfSend) return LAYER_BAD_STATE;
    if (!chain) return LAYER_BAD_PARAM;
    uint32_t result = LAYER_OK;
    for (pktDesc* p = chain; p;) {
        // The link is read and cut before the frame goes down, as frames are sent one by one and a
        // descriptor may be completed before IfSend returns.
        pktDesc* next = p->next;
        p->next = nullptr;
        PppFilterResult r;
        uint32_t v = pppSendFilter(line, p, &r);
        if (v == PPP_DROP) return LAYER_BAD_PARAM;
        // Without the feature bit a corrupt frame goes down unchanged, but no requests are drawn
        // from it.
        if (v == PPP_CORRUPT && (ad->features & PPP_FEATURE_DROP_CORRUPT)) {
            DBG_F("Line %d ==> discard corrupted send frame", line->lineIndex);
            pppBlockDump(p->data, p->dataLen);
            return LAYER_BAD_PARAM;
        }
        if (v != PPP_CORRUPT) sendFilterRequests(line, &r);
        if (v == PPP_PATCHED) {
            // The substitute goes down instead of the caller's frame, which is kept in held. This
            // must happen before IfSend, because SEND_DONE may come in before that call returns
            // and needs to find it.
            sys_AcquireLock(&ad->lock);
            line->held = p;
            sys_ReleaseLock(&ad->lock);
            result = ad->lower->IfSend(id, &line->substitute);
            // A refused frame brings no SEND_DONE, so the held descriptor is let go here and the
            // caller learns of it by the result alone.
            if (result != 0) {
                sys_AcquireLock(&ad->lock);
                line->held = nullptr;
                sys_ReleaseLock(&ad->lock);
            }
        } else {
            result = ad->lower->IfSend(id, p);
        }
        p = next;
    }
    return result;
}

// Empty receive buffers pass straight down; the filter works on them once they come back filled
// with RECV_DONE.
uint32_t pppIfRecv(LineID id, pktDesc* p) {
    PppAdapter* ad = nullptr;
    PppLine* line = lineOf(id, &ad);
    if (!line) return LAYER_NO_LINE;
    if (!ad->lower->IfRecv) return LAYER_BAD_STATE;
    return ad->lower->IfRecv(id, p);
}

// ---- events from below ---------------------------------------------------------------------------

void pppCbHandler(IsdnEvent* ev, void* context) {
    // The context is the line that listen, dial, accept or disconnect put into the record.
    auto* line = static_cast<PppLine*>(context);
    if (!ev || !line) return;
    PppAdapter* ad = pppAdapterOf(line);
    switch (ev->event) {
    case ISDN_EVENT_DIALTONE:
    case ISDN_EVENT_DIALING:
    case ISDN_EVENT_PROCEEDING:
    case ISDN_EVENT_ALERT:
        line->state = PPP_LINE_DIALING;
        pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_CHARGING:
    case ISDN_EVENT_CHARGETICK:
    case ISDN_EVENT_DATE:
    case ISDN_EVENT_FACILITY:
        pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_RING:
        // As with a dial, the bearer comes first because the reset reads it, and the new call
        // starts without options of the last one.
        line->bearer = ev->attr.bearerCaps;
        resetBlocks(ad, line);
        // Set before the event goes up, because the upper layer may accept from inside its
        // callback and pppIfAccept demands this state.
        line->state = PPP_LINE_OFFERING;
        pppPostEvent(line, ev);
        // Any cause but OK means the call was not taken, including the ignore cause pppPostEvent
        // sets when no one wants a RING.
        if (ev->cause != ISDN_CAUSE_OK) line->state = PPP_LINE_IDLE;
        return;
    case ISDN_EVENT_CONNECT:
        line->state = PPP_LINE_CONNECTED;
        pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_DISCONNECT:
        // A repeated DISCONNECT, or one after the line went idle, is swallowed so that the upper
        // layer does not see the same call end twice.
        if (line->state == PPP_LINE_DISCONNECTING || line->state == PPP_LINE_IDLE) return;
        line->state = PPP_LINE_DISCONNECTING;
        pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_IDLE:
        if (line->state == PPP_LINE_IDLE) return;
        // Set before posting, so that the upper layer can listen or dial again from inside its
        // callback.
        line->state = PPP_LINE_IDLE;
        pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_REASSIGN_HW:
        // Outside a connection the change of hardware is of no use above, unless it says that the
        // line is out of service.
        if (line->state == PPP_LINE_CONNECTED || ev->cause == ISDN_CAUSE_OUT_OF_SERVICE)
            pppPostEvent(line, ev);
        return;
    case ISDN_EVENT_SEND_DONE: {
        offerLinkParams(line);
        pktDesc* p = isdnEventPacket(ev);
        // The lower layer finished the substitute, which the upper layer does not know. The held
        // descriptor is taken out under the lock, given the real status and put into the event in
        // its place.
        if (p == &line->substitute) {
            sys_AcquireLock(&ad->lock);
            pktDesc* held = line->held;
            line->held = nullptr;
            sys_ReleaseLock(&ad->lock);
            if (!held) return; // nothing of the upper layer's to hand back
            held->status = line->substitute.status;
            isdnEventSetPacket(ev, held);
        }
        pppPostEvent(line, ev);
        return;
    }
    case ISDN_EVENT_RECV_DONE: {
        pktDesc* p = isdnEventPacket(ev);
        // Only a good, non-empty frame is filtered; a failed or empty completion goes straight up.
        // When recvFilter returns true the buffer is below again and the event must not be posted.
        if (p && p->data && p->dataLen && ev->cause == ISDN_CAUSE_OK && recvFilter(ad, line, ev)) return;
        pppPostEvent(line, ev);
        return;
    }
    case ISDN_EVENT_PPP_PRIVATE:
        return;
    default:
        DBG_E("Line %d ==> PPP - unknown event 0x%lx", line->lineIndex, (unsigned long)ev->event);
        // Unknown events are still offered to the upper layer, whose mask decides.
        pppPostEvent(line, ev);
        return;
    }
}

// ---- management ------------------------------------------------------------------------------------

bool pppGetFeatures(uint32_t adapterIndex, uint32_t* features) {
    if (adapterIndex >= kLayerMaxAdapters || !pppAdapters[adapterIndex] || !features) return false;
    *features = pppAdapters[adapterIndex]->features;
    return true;
}

bool pppSetFeatures(uint32_t adapterIndex, uint32_t features) {
    if (adapterIndex >= kLayerMaxAdapters || !pppAdapters[adapterIndex]) return false;
    pppAdapters[adapterIndex]->features = features;
    applyFeatures(pppAdapters[adapterIndex], nullptr);
    return true;
}

// Takes plain indices instead of a line id, so it makes the range checks itself. state is written
// only when the result is true.
bool pppLineState(uint32_t adapterIndex, uint32_t lineIndex, uint32_t* state) {
    if (adapterIndex >= kLayerMaxAdapters) return false;
    PppAdapter* ad = pppAdapters[adapterIndex];
    if (!ad || !ad->miniportHandle || lineIndex >= ad->lines || !state) return false;
    *state = ad->line[lineIndex].state;
    return true;
}
