// VC-to-line binding and the data path: SAPs and VCs bound to lines, NDIS
// packets sent in the line's send descriptors (one-buffer packets without a
// copy, chained packets through three copy buffers), their completion from
// the send-done events, and the thirteen receive descriptors lent to the
// layers below, indicated in place and lent again when NDIS returns them.
#include "proxy/tapi.h"
#include "proxy/tapi_ial.h"
#include "sys/base/dbg.h"

#include <cstring>

// Moves packets between NDIS and the layer below a TapiLink. MiniportCoSendPackets puts a packet
// on the pending list and calls IfSend; ndisSendDone takes it off, and whichever of the two
// finishes later completes it, as sendStatus decides. For receiving, ndisStartRecv lends
// descriptors down, ndisRecvDone indicates them and wmpReturnPacket lends them again, with
// recvLent and recvHeld recording who has each. ndisVcLineAcquire binds a VC to a line first;
// ndisVcLineRelease fails what is still pending. The link lock guards the pending list and is
// dropped before IfSend and send completions.
#define AL(link) int((link)->instance), int((link)->lineNo)

namespace {

// The driver's notes on a packet live in the packet's own reserved area, so nothing is allocated
// per send. They may be used only until the packet is completed.
TapiSendReserved* sendRes(NDIS_PACKET* p) {
    return reinterpret_cast<TapiSendReserved*>(p->MiniportReservedEx);
}
// The same reserved area read with another layout, for packets taken from the adapter's own pool
// in ndisRecvDone.
TapiRecvReserved* recvRes(NDIS_PACKET* p) {
    return reinterpret_cast<TapiRecvReserved*>(p->MiniportReservedEx);
}

// Call with the link lock held. The next field is cleared first because the reserved area of a
// packet fresh from NDIS may hold anything.
void pendAppend(TapiLink* l, NDIS_PACKET* p) {
    sendRes(p)->next = nullptr;
    if (l->pendTail)
        sendRes(l->pendTail)->next = p;
    else
        l->pendHead = p;
    l->pendTail = p;
}

// Takes this very packet off the pending list; false when it is not there.
bool pendRemove(TapiLink* l, NDIS_PACKET* p) {
    // The list is singly linked, so the predecessor is carried along. Removing C from A, B, C sets
    // B's next to null and the tail to B; removing the only packet leaves head and tail null.
    NDIS_PACKET* prev = nullptr;
    for (NDIS_PACKET* q = l->pendHead; q; prev = q, q = sendRes(q)->next) {
        if (q != p) continue;
        NDIS_PACKET* next = sendRes(q)->next;
        if (prev)
            sendRes(prev)->next = next;
        else
            l->pendHead = next;
        if (l->pendTail == q) l->pendTail = prev;
        sendRes(q)->next = nullptr;
        return true;
    }
    return false;
}

// The packet a send descriptor carries, and a slot to clear with it.
NDIS_PACKET** ownerOf(TapiLink* l, const pktDesc* d) {
    // The layer below hands back a bare descriptor pointer, so its slot is found by comparing
    // addresses in both pools. A descriptor of neither pool gives null, which ndisSendDone treats
    // as unknown.
    for (uint32_t i = 0; i < kTapiSendPkts; ++i)
        if (d == &l->sendPkts[i]) return &l->sendOwner[i];
    for (uint32_t i = 0; i < kTapiLocalSendPkts; ++i)
        if (d == &l->localSendPkts[i]) return &l->localSendOwner[i];
    return nullptr;
}

bool isOneBufferDesc(TapiLink* l, const pktDesc* d) {
    return d >= &l->sendPkts[0] && d < &l->sendPkts[kTapiSendPkts];
}

// Call with the link lock held. A send descriptor is free when its dataLen is 0 and its owner slot
// is null, so both are cleared. One-buffer descriptors also drop their pointer, since that memory
// belongs to the packet; copy descriptors keep theirs, as ndisInitSendLocalBuf sets it and the
// send path relies on it.
void freeSendDesc(TapiLink* l, pktDesc* d) {
    d->dataLen = 0;
    if (isOneBufferDesc(l, d)) {
        d->data = nullptr;
        d->bufSize = 0;
    }
    if (NDIS_PACKET** o = ownerOf(l, d)) *o = nullptr;
}

// Returns the link to the adapter's defaults when a SAP is taken on a free line and when a VC is
// released, so that values set during one call do not reach the next.
void resetLinkInfo(TapiLink* link) {
    const TapiWanInfo& w = link->adapter->wanInfo;
    link->linkInfo = TapiLinkInfo{w.MaxFrameSize, w.MaxFrameSize, w.FramingBits, w.FramingBits, 0, 0,
                                  w.DesiredACCM,  w.DesiredACCM};
}

void txError(TapiLink* l) {
    ++l->stats.TotalPacketsTxERR;
    ++l->adapter->stats.TotalPacketsTxERR;
}

void rxError(TapiLink* l) {
    ++l->stats.TotalPacketsRxERR;
    ++l->adapter->stats.TotalPacketsRxERR;
}

// The status goes both into the packet and into the call. Afterwards the packet is NDIS's again,
// so callers read what they need from its reserved area beforehand.
void completeSend(TapiLink* l, NDIS_PACKET* p, NDIS_STATUS status) {
    NDIS_SET_PACKET_STATUS(p, status);
    NdisMCoSendComplete(status, l->NdisVcHandle, p);
}

// Failing a packet: the lock is not held.
void failPacket(TapiLink* l, NDIS_PACKET* p) {
    // For packets that are not on the pending list, or no longer. It counts the error too, so a
    // path whose failure is already counted must use completeSend instead.
    DBG_n("Adapter %d Line %d ==> wmpCoSendPackets - <<NdisMCoSendComplete", AL(l));
    completeSend(l, p, NDIS_STATUS_FAILURE);
    txError(l);
}

// The bit of one of the line's own receive descriptors, 0 for any other.
uint32_t recvBit(const TapiLink* l, const pktDesc* d) {
    if (d < &l->recvPkts[0] || d >= &l->recvPkts[kTapiRecvPkts]) return 0;
    // The fourth descriptor, recvPkts[3], gives 1 << 3 = 0x8. Because a foreign descriptor gives
    // 0, callers can set or clear the bit without testing whose descriptor it is.
    return 1u << (d - &l->recvPkts[0]);
}

// Keeps a layer below's descriptor that has no way down now for the line's
// next connect (once, however often it comes back); the line's own ones are
// all lent at that connect anyway.
void park(TapiLink* l, pktDesc* d, const char* who) {
    if (recvBit(l, d)) return;
    tapiLockLink(l, who);
    // Adding a descriptor twice would close the list into a ring: with d already at the head,
    // d->next would become d, and the loop in ndisStartRecv would not end.
    bool known = false;
    for (pktDesc* p = l->recvParked; p && !known; p = p->next)
        known = p == d;
    if (!known) {
        d->next = l->recvParked;
        l->recvParked = d;
    }
    tapiUnlockLink(l, who);
}

// Offers a descriptor to the layer below as an empty one. Only LAYER_OK means it was taken; a
// refusal and a missing IfRecv are handled alike.
void lendDown(TapiLink* l, pktDesc* d, const char* who) {
    d->status = ISDN_CAUSE_OK;
    d->dataLen = 0;
    d->next = nullptr;
    DBG_V("%s - Adapter %d Line %d enque %p/%p len %ld", who, AL(l), static_cast<void*>(d),
          static_cast<void*>(d->data), long(d->bufSize));
    DBG_n("Adapter %d Line %d ==> %s - recv>> %p/%p len %ld", AL(l), who, static_cast<void*>(d),
          static_cast<void*>(d->data), long(d->bufSize));
    const LayerIf* lower = l->adapter->lower;
    if (lower && lower->IfRecv && lower->IfRecv(tapiLineId(l), d) == LAYER_OK) {
        // For a layer below's own descriptor the bit is 0, so its lending is not recorded here.
        l->recvLent |= recvBit(l, d);
        return;
    }
    // A layer below's descriptor is kept for the next connect: only that
    // layer can use it again, and it waits for it.
    park(l, d, who);
}

// Only the exact start of a receive buffer matches; an address further inside one gives -1.
// wmpReturnPacket uses this when a packet's notes cannot be relied on.
int recvIndex(const TapiLink* l, const void* data) {
    for (uint32_t i = 0; i < kTapiRecvPkts; ++i)
        if (l->recvPkts[i].data == data) return int(i);
    return -1;
}

} // namespace

// ---- SAPs ------------------------------------------------------------------------------------------

TapiLink* ndisSapAcquire(TapiLink* link, CO_SAP* sap, NDIS_HANDLE sapHandle, NDIS_STATUS* status) {
    *status = NDIS_STATUS_SUCCESS;
    // The caller must look at both results: a null link is always a failure, but a link can also
    // come with NDIS_STATUS_CALL_ACTIVE, in which case the SAP is registered though the line is
    // busy.
    if (!link || !sap) {
        DBG_E("ndisSapAcquire - Parameter error");
        *status = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    if (!link->adapter) {
        DBG_E("ndisSapAcquire - Adapter missing");
        *status = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    tapiLockLink(link, "ndisSapAcquire");
    // A line holds one SAP at a time. A second one is refused and the first stays as it is.
    if (link->NdisSapHandle) {
        tapiUnlockLink(link, "ndisSapAcquire");
        DBG_E("ndisSapAcquire - Adapter %d Sap %d always in use !!", AL(link));
        *status = NDIS_STATUS_INVALID_DATA;
        return nullptr;
    }
    if (link->DevState == LINEDEVSTATE_OUTOFSERVICE) {
        tapiUnlockLink(link, "ndisSapAcquire");
        DBG_L("Adapter %d Line %d ==> Device out of Service", AL(link));
        *status = NDIS_STATUS_FAILURE;
        return nullptr;
    }
    // The exact length is required because the copy below reads a whole CO_AF_TAPI_SAP.
    if (sap->SapType != AF_TAPI_SAP_TYPE || sap->SapLength != sizeof(CO_AF_TAPI_SAP)) {
        tapiUnlockLink(link, "ndisSapAcquire");
        DBG_E("Adapter %d Line %d ==> illegal Sap structure", AL(link));
        *status = NDIS_STATUS_INVALID_SAP;
        return nullptr;
    }
    CO_AF_TAPI_SAP t;
    std::memcpy(&t, sap->Sap, sizeof t);
    // Stored under the same hold of the lock as the test above, so two callers cannot both find
    // the line without a SAP.
    link->NdisSapHandle = sapHandle;
    link->SapLineID = t.ulLineID;
    link->SapAddressID = t.ulAddressID;
    link->SapMediaModes = t.ulMediaModes;
    tapiUnlockLink(link, "ndisSapAcquire");
    DBG_t(
        "ndisSapAcquire - Adapter %d Line %d, SapHandle=%p, ulLineID=0x%X ulAddressID=0x%X ulMediaModes=0x%X",
        AL(link), sapHandle, t.ulLineID, t.ulAddressID, t.ulMediaModes);
    // IDLE is the lowest call state bit, so a greater value is a call in some other state. Such a
    // line keeps its states and link info, since resetting them would disturb the running call.
    if (link->CallState > LINECALLSTATE_IDLE) {
        TAPI_TODO("Initialize Link? Don't Listen!");
        // The line listens once its call is released, and then for what
        // this SAP asks, not for what an earlier SAP of the line asked.
        link->ListenMediaModes = t.ulMediaModes;
        *status = NDIS_STATUS_CALL_ACTIVE;
        return link;
    }
    TAPI_DST(link, LINEDEVSTATE_INSERVICE);
    TAPI_AST(link, LINEADDRESSSTATE_INUSEZERO);
    TAPI_CST(link, LINECALLSTATE_IDLE);
    // The media mode starts from what the line can do, the listen modes from what the SAP asked
    // for.
    link->MediaMode = link->MMCaps;
    link->ListenMediaModes = t.ulMediaModes;
    resetLinkInfo(link);
    return link;
}

void ndisSapRelease(TapiLink* link) {
    if (!tapiLinkUsable(link, "ndisSapRelease")) return;
    tapiLockLink(link, "ndisSapRelease");
    // A missing handle is only logged, and the fields are cleared either way. With the handle
    // null, ndisSapAcquire accepts a new SAP for the line.
    if (link->NdisSapHandle)
        DBG_t("Adapter %d Line %d ==> Deregister Sap=%p", AL(link), link->NdisSapHandle);
    else
        DBG_E("Adapter %d Line %d ==> ndisSapRelease: NdisSapHandle missing", AL(link));
    link->NdisSapHandle = nullptr;
    link->SapLineID = link->SapAddressID = link->SapMediaModes = 0;
    tapiUnlockLink(link, "ndisSapRelease");
}

// ---- VCs ----------------------------------------------------------------------------------------------

TapiLink* ndisVcLineAcquire(TapiAdapter* adapter, NDIS_HANDLE vcHandle, uint32_t skipFlags,
                            NDIS_STATUS* status) {
    *status = NDIS_STATUS_VC_NOT_AVAILABLE;
    if (!vcHandle || !adapter) return nullptr;
    // Lines are tried from the highest index down. The test comes before the decrement, so with 4
    // lines the indexes are 3, 2, 1, 0, and with none the loop does not run although i is
    // unsigned.
    for (uint32_t i = adapter->numLines; i-- > 0;) {
        TapiLink* link = &adapter->lines[i];
        tapiLockLink(link, "ndisVcLineAcquire");
        TAPI_STATES(link);
        // The caller decides which lines are out of the question: ndisVcLineAcquireReserved passes
        // bound and reserved first, then bound alone.
        bool skip = (link->VcFlags & skipFlags) != 0;
        if (!skip && link->DevState == LINEDEVSTATE_OUTOFSERVICE) {
            DBG_L("Adapter %d Line %d ==> Device out of Service", AL(link));
            skip = true;
        }
        if (!skip && link->DevState == 0) {
            DBG_L("Adapter %d Line %d ==> Device not initialized", AL(link));
            skip = true;
        }
        // Asked last, when the link's own state has not ruled the line out already. Nonzero means
        // the line cannot be used.
        if (!skip && ialCheckLineAvail(tapiLineId(link)) != 0) skip = true;
        if (!skip) {
            // The flag and the handle are set under the same hold of the lock as the tests, so
            // another search that skips bound lines cannot pick this one as well.
            link->VcFlags |= VCF_BOUND;
            link->NdisVcHandle = vcHandle;
            tapiUnlockLink(link, "ndisVcLineAcquire");
            *status = NDIS_STATUS_SUCCESS;
            return link;
        }
        tapiUnlockLink(link, "ndisVcLineAcquire");
    }
    return nullptr;
}

// Works in two ways. With a VC handle it searches the adapter for a line and binds it, and the
// link argument is not used. Without one it binds nothing and only confirms that the given link
// has a SAP.
TapiLink* ndisVcLineAcquireReserved(TapiAdapter* adapter, NDIS_HANDLE vcHandle, TapiLink* link,
                                    NDIS_STATUS* status) {
    if (vcHandle) {
        TapiLink* l = ndisVcLineAcquire(adapter, vcHandle, VCF_BOUND | VCF_RESERVED, status);
        if (!l) {
            // Reserved lines are taken only after a first pass has found no unreserved one.
            l = ndisVcLineAcquire(adapter, vcHandle, VCF_BOUND, status);
            if (l) DBG_L("Adapter %d Line %d ==> Use a reserved line", AL(l));
        }
        *status = l ? NDIS_STATUS_SUCCESS : NDIS_STATUS_VC_NOT_AVAILABLE;
        return l;
    }
    *status = NDIS_STATUS_VC_NOT_AVAILABLE;
    if (!link) return nullptr;
    tapiLockLink(link, "ndisVcLineAcquireReserved");
    TAPI_STATES(link);
    bool sap = link->NdisSapHandle != nullptr;
    tapiUnlockLink(link, "ndisVcLineAcquireReserved");
    if (!sap) return nullptr;
    *status = NDIS_STATUS_SUCCESS;
    return link;
}

// Releases a line in steps: refuse it unless it is bound and its call is over, fail the pending
// packets, free the send descriptors, undo the incoming or outgoing side, then set listening again
// and unbind. The order matters, because completing the packets needs the VC handle that the later
// steps give up.
NDIS_STATUS ndisVcLineRelease(TapiLink* link, NDIS_HANDLE vcHandle) {
    if (!link) {
        DBG_F("ndisVcLineRelease - empty Link structure");
        return NDIS_STATUS_FAILURE;
    }
    if (!(link->VcFlags & VCF_BOUND)) {
        DBG_F("Adapter %d Line %d ==> Release unused VC", AL(link));
        return NDIS_STATUS_FAILURE;
    }
    // A call in DROP counts as ended and is moved to IDLE here. In any other state the release is
    // refused before anything has changed, so it can be repeated later.
    if (link->CallState != LINECALLSTATE_IDLE) {
        if (link->CallState == LINECALLSTATE_DROP) {
            DBG_E("Adapter %d Line %d ==> TapiCloseCall with DROP status", AL(link));
            TAPI_CST(link, LINECALLSTATE_IDLE);
        } else {
            DBG_E("Adapter %d Line %d ==> TapiCloseCall in `CST_0x%lx`", AL(link), long(link->CallState));
            DBG_t("ndisVcLineRelease - Adapter %d, Line %d ==> not accepted", AL(link));
            return NDIS_STATUS_NOT_ACCEPTED;
        }
    }
    uint64_t now = 0;
    sys_GetSystemTime(&now);
    link->lastRelease = int64_t(now);
    resetLinkInfo(link);

    tapiLockLink(link, "ndisVcLineRelease");
    // The descriptors below are freed here, and with them what ties a late
    // send-done to its packet: every packet still pending fails now, while
    // the VC it was sent on is still there. One still being handed down
    // gets its failure stored; its sender completes it.
    NDIS_PACKET* failed = nullptr;
    if (link->pendHead) {
        DBG_F("ndisVcLineRelease - Adapter %d Line %d ==> send packet list isn't empty !!", AL(link));
        // Points at the field that takes the next packet: first the list head, then the last
        // packet's next. This keeps the sending order without a special case for the first packet.
        NDIS_PACKET** failedTail = &failed;
        for (NDIS_PACKET* p = link->pendHead; p;) {
            NDIS_PACKET* next = sendRes(p)->next;
            sendRes(p)->next = nullptr;
            if (link->NumTxQueued) --link->NumTxQueued;
            txError(link);
            // PENDING means the sender has finished with the packet, so it is completed below.
            // Otherwise the sender is still in IfSend: after a good return it finds the stored
            // failure instead of NDIS_STATUS_CALL_ACTIVE, and after a bad one pendRemove tells it
            // that the packet is gone.
            if (sendRes(p)->sendStatus == NDIS_STATUS_PENDING) {
                sendRes(p)->sendStatus = 0;
                *failedTail = p;
                failedTail = &sendRes(p)->next;
            } else {
                sendRes(p)->sendStatus = NDIS_STATUS_FAILURE;
            }
            p = next;
        }
        link->pendHead = link->pendTail = nullptr;
    }
    // A nonzero dataLen marks a descriptor in use. Freeing it clears its owner slot too, so a
    // send-done that comes later finds no packet and is only logged.
    for (uint32_t i = 0; i < kTapiSendPkts; ++i) {
        if (link->sendPkts[i].dataLen) {
            DBG_E("ndisVcLineRelease - Adapter %d Line %d ==> Reset sendPkts[%d]", AL(link), int(i));
            freeSendDesc(link, &link->sendPkts[i]);
        }
    }
    for (uint32_t i = 0; i < kTapiLocalSendPkts; ++i) {
        if (link->localSendPkts[i].dataLen) {
            DBG_E("ndisVcLineRelease - Adapter %d Line %d ==> Reset localsendPkts[%d]", AL(link), int(i));
            freeSendDesc(link, &link->localSendPkts[i]);
        }
    }
    tapiUnlockLink(link, "ndisVcLineRelease");
    // Done without the lock, because NDIS may call back into the driver from a completion. The
    // next packet is read first, since a completed one may no longer be touched.
    while (failed) {
        NDIS_PACKET* next = sendRes(failed)->next;
        sendRes(failed)->next = nullptr;
        DBG_E("ndisVcLineRelease - Adapter %d Line %d ==> pkt %p not returned, completed with FAILURE",
              AL(link), static_cast<void*>(failed));
        DBG_n("Adapter %d Line %d ==> ndisVcLineRelease - <<NdisMCoSendComplete", AL(link));
        completeSend(link, failed, NDIS_STATUS_FAILURE);
        failed = next;
    }

    TapiAdapter* a = link->adapter;
    // An incoming call's VC is deleted here through NDIS. For an outgoing call only the handle is
    // forgotten and the VC itself is left alone.
    if (link->VcFlags & VCF_INCOMING) {
        if (!vcHandle) {
            DBG_F("Adapter %d Line %d ==> ndisVcLineRelease - missing VC to delete", AL(link));
            link->VcFlags &= ~VCF_BOUND;
            return NDIS_STATUS_SUCCESS;
        }
        DBG_t("Adapter %d Line %d ==> ndisVcLineRelease - <<NdisMCmDeleteVc VC=%p", AL(link), vcHandle);
        // If NDIS refuses, its status is returned with VCF_BOUND and VCF_INCOMING still set: the
        // line stays taken and a later release comes this way again.
        NDIS_STATUS s = NdisMCmDeleteVc(vcHandle);
        if (s == NDIS_STATUS_SUCCESS) {
            link->VcFlags &= ~VCF_INCOMING;
            link->NdisVcHandle = nullptr;
        } else if (s == NDIS_STATUS_NOT_ACCEPTED) {
            DBG_F("Adapter %d Line %d ==> The VC is still active, so it could not be deleted", AL(link));
            return s;
        } else {
            DBG_F("Adapter %d Line %d ==> Illegal Status(0x%x), VC could not be deleted", AL(link), s);
            return s;
        }
    } else if (link->VcFlags & VCF_OUTGOING) {
        link->NdisVcHandle = nullptr;
        link->VcFlags &= ~VCF_OUTGOING;
        // -1 means that no second line was reserved. Otherwise the low 16 bits are the line's
        // number within the adapter: lineIdBase 0x20000 and ReserveLine 5 give line id 0x20005.
        // Clearing that line's VCF_RESERVED lets the first pass of a VC search take it again.
        if (link->ReserveLine != -1) {
            TapiLink* other = tapiGetLine(a->lineIdBase | uint32_t(link->ReserveLine & 0xFFFF), nullptr);
            tapiLockLink(link, "ndisVcLineRelease");
            if (other && (other->VcFlags & VCF_RESERVED)) {
                other->VcFlags &= ~VCF_RESERVED;
            } else {
                DBG_E("Adapter %d Line %d ==> VC not reserved", AL(link));
            }
            link->ReserveLine = -1;
            tapiUnlockLink(link, "ndisVcLineRelease");
            DBG_L("Adapter %d Line %d ==> not reserved", other ? int(other->instance) : AL(link));
        }
    } else {
        // The VC was bound but marked neither incoming nor outgoing, so the listening state is
        // left alone and unbinding is enough.
        link->NdisVcHandle = nullptr;
        link->VcFlags &= ~VCF_BOUND;
        return NDIS_STATUS_SUCCESS;
    }
    // A SAP being closed had to wait for this VC. Listening is switched off before the
    // deregistration is reported as complete; otherwise the line listens again if it still has a
    // SAP.
    if (link->VcFlags & VCF_SAP_CLOSING) {
        link->VcFlags &= ~VCF_SAP_CLOSING;
        tapiIfListen(link, 0);
        CompleteCmDeregisterSap(link, NDIS_STATUS_SUCCESS);
    } else {
        tapiIfListen(link, link->NdisSapHandle ? 1 : 0);
    }
    // Cleared last, so a search that skips bound lines cannot hand this one out while its
    // listening is still being set up.
    link->VcFlags &= ~VCF_BOUND;
    return NDIS_STATUS_SUCCESS;
}

// Takes down a VC after an error, deactivating it before the deletion. If a VC handle exists, the
// result is that of ProtocolCoDeleteVc and the deactivation status is not passed on.
NDIS_STATUS ndisVcLineErrorRelease(TapiLink* link) {
    NDIS_STATUS s = NDIS_STATUS_SUCCESS;
    if (link->VcFlags & VCF_ACTIVE) {
        // Cleared before the call, so that another pass through here does not deactivate the VC
        // again.
        link->VcFlags &= ~VCF_ACTIVE;
        DBG_t("Adapter %d Line %d ==> ndisVcLineErrorRelease - <<NdisMCmDeactivateVc", AL(link));
        s = NdisMCmDeactivateVc(link->NdisVcHandle);
    }
    if (link->NdisVcHandle) return ProtocolCoDeleteVc(link);
    return s;
}

// ---- descriptors
// -------------------------------------------------------------------------------------------

void ndisInitSendLocalBuf(TapiLink* link) {
    // Ties each copy descriptor to its own buffer for good. The send path copies through d->data
    // without setting it, so this must run before the first chained packet.
    for (uint32_t i = 0; i < kTapiLocalSendPkts; ++i) {
        pktDesc* d = &link->localSendPkts[i];
        d->status = ISDN_CAUSE_OK;
        d->next = nullptr;
        d->dataLen = 0;
        d->bufSize = kTapiLocalSendSize;
        d->data = link->localSendBuf[i];
        DBG_V("ndisInitSendLocalBuf - Adapter %d Line %d # %ld pkt %p/%p len %ld", AL(link), long(i),
              static_cast<void*>(d), static_cast<void*>(d->data), long(d->bufSize));
    }
    DBG_1("ndisInitSendLocalBuf - Adapter %d Line %d buffers %ld size %ld / total %ld", AL(link),
          long(kTapiLocalSendPkts), long(sizeof link->localSendBuf), long(sizeof link->localSendBuf));
}

// Cuts recvBuf into back-to-back pieces: descriptor 0 starts at its beginning, descriptor 1 after
// tapiRecvBufSizes[0] bytes, descriptor 2 after the sum of the first two sizes. The sizes must
// together fit recvBuf; the debug line shows both totals. The result is always 0.
uint32_t ndisInitRecvBuf(TapiLink* link) {
    uint8_t* at = link->recvBuf;
    for (uint32_t i = 0; i < kTapiRecvPkts; ++i) {
        pktDesc* d = &link->recvPkts[i];
        d->status = ISDN_CAUSE_OK;
        d->next = nullptr;
        d->dataLen = 0;
        d->bufSize = tapiRecvBufSizes[i];
        d->data = at;
        at += tapiRecvBufSizes[i];
    }
    DBG_1("ndisInitRecvBuf - Adapter %d Line %d buffers %ld size %ld / total %ld", AL(link),
          long(kTapiRecvPkts), long(at - link->recvBuf), long(sizeof link->recvBuf));
    return 0;
}

// ---- send
// ---------------------------------------------------------------------------------------------------

void MiniportCoSendPackets(NDIS_HANDLE h, NDIS_PACKET** packets, uint32_t count) {
    // The handle is the VC's context, a TapiLink recognised by its tag. Packets are handled one by
    // one: a failed one is completed with its error and the loop goes on with the next.
    auto* link = static_cast<TapiLink*>(h);
    if (!link || link->tag != TAPI_LINK_TAG || !link->adapter) {
        DBG_F("%s - (NULL) Link/Adapter Structure", "MiniportCoSendPackets");
        return;
    }
    TapiAdapter* a = link->adapter;
    DBG_n("Adapter %d Line %d ==> Send %d packet(s)", AL(link), int(count));
    for (uint32_t n = 0; n < count; ++n) {
        NDIS_PACKET* packet = packets[n];
        tapiLockLink(link, "MiniportCoSendPackets");
        // Copied under the lock, so the test, the choice of message and the logged value all refer
        // to the same state.
        uint32_t cs = link->CallState;
        if (cs != LINECALLSTATE_CONNECTED) {
            tapiUnlockLink(link, "MiniportCoSendPackets");
            if (cs == LINECALLSTATE_DISCONNECTED || cs == LINECALLSTATE_HANGUP || cs == LINECALLSTATE_DROP)
                DBG_E("Adapter %d Line %d ==> skip send during DISCONNECT !!", AL(link));
            else
                DBG_E("MiniportCoSendPackets - Adapter %d Line %d ==> not in CONNECTED state (0x%X) !!",
                      AL(link), cs);
            completeSend(link, packet, NDIS_STATUS_CLOSED);
            txError(link);
            continue;
        }
        uint32_t bufCount = 0, total = 0;
        NDIS_BUFFER* first = nullptr;
        NdisQueryPacket(packet, nullptr, &bufCount, &first, &total);
        // A single buffer goes down as it is and must fit a frame; a chained
        // packet is copied and cut to the copy buffer.
        if (!bufCount || !first || !total || (bufCount == 1 && total > kTapiMaxSend)) {
            tapiUnlockLink(link, "MiniportCoSendPackets");
            DBG_F("MiniportCoSendPackets - Adapter %d Line %d ==> empty buffer!!", AL(link));
            completeSend(link, packet, NDIS_STATUS_INVALID_PACKET);
            txError(link);
            continue;
        }
        DBG_n("Adapter %d Line %d ==> Packet %d Send %d Bytes in %d buffer(s)", AL(link), int(n), int(total),
              int(bufCount));
        if (total > link->linkInfo.MaxSendFrameSize)
            DBG_E("MiniportCoSendPackets - Adapter %d Line %d ==> Packet size=%d > %d", AL(link), int(total),
                  int(link->linkInfo.MaxSendFrameSize));
        // Tested before a descriptor is chosen, so there is nothing to undo on this way out.
        if (!a->lower || !a->lower->IfSend) {
            tapiUnlockLink(link, "MiniportCoSendPackets");
            DBG_E("MiniportCoSendPackets - Adapter %d Line %d ==> not active !!", AL(link));
            failPacket(link, packet);
            continue;
        }
        pktDesc* d = nullptr;
        // The descriptor will point straight into the packet's memory. That is why the packet may
        // not be completed before the layer below has finished with it.
        if (bufCount == 1) {
            for (uint32_t i = 0; i < kTapiSendPkts && !d; ++i)
                if (!link->sendPkts[i].dataLen && !link->sendOwner[i]) d = &link->sendPkts[i];
            if (!d) {
                tapiUnlockLink(link, "MiniportCoSendPackets");
                DBG_F("MiniportCoSendPackets - Adapter %d Line %d ==> internal error - no free packets !!",
                      AL(link));
                failPacket(link, packet);
                continue;
            }
            void* va = nullptr;
            uint32_t len = 0;
            // The safe variant returns a null address when the buffer cannot be mapped, instead of
            // stopping the system, so the result has to be tested.
            NdisQueryBufferSafe(first, &va, &len, NormalPagePriority);
            if (!va || !len) {
                freeSendDesc(link, d);
                tapiUnlockLink(link, "MiniportCoSendPackets");
                DBG_F("Adapter %d Line %d ==> Send, Ndis...Buffer...Safe Resources missing!", AL(link));
                failPacket(link, packet);
                continue;
            }
            if (len != total)
                DBG_E("Adapter %d Line %d ==> Send, Ndis...Buffer...Safe: Length differs %d != %d", AL(link),
                      int(len), int(total));
            if (first->Next)
                DBG_E("Adapter %d Line %d ==> Send, there is an additional buffer available!", AL(link));
            // The length of the mapped buffer is used, not the packet's total; the nonzero dataLen
            // also marks the descriptor as taken.
            d->data = static_cast<uint8_t*>(va);
            d->dataLen = len;
            d->bufSize = len;
        } else {
            for (uint32_t i = 0; i < kTapiLocalSendPkts && !d; ++i)
                if (!link->localSendPkts[i].dataLen && !link->localSendOwner[i]) d = &link->localSendPkts[i];
            if (!d) {
                tapiUnlockLink(link, "MiniportCoSendPackets");
                DBG_F("Adapter %d Line %d ==> internal error - no free local packets !!", AL(link));
                failPacket(link, packet);
                continue;
            }
            uint32_t copied = 0;
            // Gathers the chain into one block: buffers of 14 and 100 bytes land at offsets 0 and
            // 14 and leave copied at 114. It ends with the chain, with a full copy buffer or at a
            // buffer that cannot be mapped.
            for (NDIS_BUFFER* b = first; b && copied < kTapiLocalSendSize; b = b->Next) {
                void* va = nullptr;
                uint32_t len = 0;
                NdisQueryBufferSafe(b, &va, &len, NormalPagePriority);
                if (!va) {
                    DBG_E("Adapter %d Line %d ==> CurrentBuffer(%p) doesn't contain data", AL(link),
                          static_cast<void*>(b));
                    break;
                }
                // The loop condition keeps copied below the buffer size, so the subtraction cannot
                // wrap, and comparing this way avoids a sum that could overflow for a huge len.
                if (len > kTapiLocalSendSize - copied) {
                    len = kTapiLocalSendSize - copied;
                    DBG_E("Adapter %d Line %d ==> correct data length to %d", AL(link), int(len));
                }
                std::memcpy(d->data + copied, va, len);
                copied += len;
            }
            if (!copied) {
                tapiUnlockLink(link, "MiniportCoSendPackets");
                DBG_F("Adapter %d Line %d ==> Send, Ndis...Buffer...Safe's Resources missing!", AL(link));
                failPacket(link, packet);
                continue;
            }
            // Clears what an earlier packet may have left behind the new data.
            std::memset(d->data + copied, 0, kTapiLocalSendSize - copied);
            if (copied != total)
                DBG_E("Adapter %d Line %d ==> Send, Ndis...Buffer...Safe's: Length differs %d != %d",
                      AL(link), int(copied), int(total));
            d->bufSize = kTapiLocalSendSize;
            d->dataLen = copied;
        }
        // All bookkeeping is done before IfSend, because the send-done may arrive before that call
        // returns and needs the owner slot and the list entry. NDIS_STATUS_CALL_ACTIVE marks a
        // packet whose sender is still inside IfSend.
        ++link->NumTxQueued;
        TapiSendReserved* r = sendRes(packet);
        r->sendStatus = NDIS_STATUS_CALL_ACTIVE;
        r->desc = d;
        *ownerOf(link, d) = packet;
        pendAppend(link, packet);
        d->status = 0;
        d->next = nullptr;
        d->sequence = link->pktCount++;
        // Copies for the debug lines after IfSend: by then the descriptor may have been freed and
        // its dataLen set to 0.
        uint32_t len = d->dataLen;
        uint32_t seq = d->sequence;
        tapiUnlockLink(link, "MiniportCoSendPackets");

        // Called without the lock, since the layer below may report the send done from inside this
        // call and ndisSendDone takes the lock itself.
        uint32_t rc = a->lower->IfSend(tapiLineId(link), d);
        if (rc != LAYER_OK) {
            DBG_E("WanCoSend - Adapter %d Line %d, pkt(%d) %p/%p len %ld ret %d", AL(link), int(seq),
                  static_cast<void*>(d), static_cast<void*>(d->data), long(len), int(rc));
            tapiLockLink(link, "MiniportCoSendPackets");
            // A release of the VC meanwhile took the packet off the list and
            // counted its failure already.
            const bool queued = pendRemove(link, packet);
            if (queued) --link->NumTxQueued;
            freeSendDesc(link, d);
            tapiUnlockLink(link, "MiniportCoSendPackets");
            DBG_E("MiniportCoSendPackets - Adapter %d Line %d ==> not active !!", AL(link));
            if (queued) {
                failPacket(link, packet);
            } else {
                DBG_n("Adapter %d Line %d ==> wmpCoSendPackets - <<NdisMCoSendComplete", AL(link));
                completeSend(link, packet, NDIS_STATUS_FAILURE);
            }
            continue;
        }
        tapiLockLink(link, "MiniportCoSendPackets");
        // No send-done yet: PENDING passes the duty to complete on to ndisSendDone. In the usual
        // order the status goes from CALL_ACTIVE to PENDING and the send-done completes; if the
        // send-done is first, it goes from CALL_ACTIVE to the final status and the completion
        // happens below.
        if (r->sendStatus == NDIS_STATUS_CALL_ACTIVE) {
            r->sendStatus = NDIS_STATUS_PENDING;
            packet->Status = NDIS_STATUS_PENDING;
            tapiUnlockLink(link, "MiniportCoSendPackets");
            DBG_1("WanCoSend - Adapter %d Line %d, pkt #0x%lx(@%p) len %ld PENDING", AL(link), long(seq),
                  static_cast<void*>(d), long(len));
            continue;
        }
        // The send-done came while the layer below still ran: it counted the
        // packet and stored its status, which is the packet's completion.
        NDIS_STATUS stored = r->sendStatus;
        r->sendStatus = 0;
        freeSendDesc(link, d);
        tapiUnlockLink(link, "MiniportCoSendPackets");
        DBG_E("MiniportCoSendPackets - Adapter %d Line %d ==> not more active !!", AL(link));
        DBG_n("Adapter %d Line %d ==> sendDone - <<NdisMCoSendComplete", AL(link));
        completeSend(link, packet, stored);
    }
}

// Ends one send. The packet is found through the descriptor's owner slot, and taking it off the
// pending list ensures that a repeated or late report for it is only logged.
void ndisSendDone(TapiLink* link, pktDesc* desc, uint32_t cause) {
    TapiAdapter* a = link->adapter;
    tapiLockLink(link, "ndisSendDone");
    NDIS_PACKET** owner = desc ? ownerOf(link, desc) : nullptr;
    NDIS_PACKET* packet = owner ? *owner : nullptr;
    if (!link->pendHead || !packet || !pendRemove(link, packet)) {
        tapiUnlockLink(link, "ndisSendDone");
        DBG_F("ndisSendDone - Adapter %d Line %d ==> data %p / list empty !!", AL(link),
              static_cast<void*>(desc));
        return;
    }
    if (link->NumTxQueued) --link->NumTxQueued;
    // Both 0 and ISDN_CAUSE_OK count as success.
    const bool ok = cause == 0 || cause == ISDN_CAUSE_OK;
    // A sound send keeps the hold for the packet's status below: nothing
    // in between is told or left to anyone else.
    if (!ok) tapiUnlockLink(link, "ndisSendDone");

    NDIS_STATUS status;
    if (ok) {
        // The byte counts need dataLen, which freeSendDesc sets to 0, so they are taken before the
        // descriptor is freed.
        link->stats.TotalTxBytes += desc->dataLen;
        a->stats.TotalTxBytes += desc->dataLen;
        ++link->stats.TotalTxPkts;
        ++a->stats.TotalTxPkts;
        ++link->stats.TotalPacketsTxOK;
        ++a->stats.TotalPacketsTxOK;
        status = NDIS_STATUS_SUCCESS;
    } else {
        // Descriptors coming back after a drop are expected, so they get only a low-level message,
        // but the packet still fails and counts as an error.
        if (cause == ISDN_CAUSE_SHUTDOWN)
            DBG_1("sndDone - Adapter %d Line %d ==> pkt %p/%p returned after drop", AL(link),
                  static_cast<void*>(desc), static_cast<void*>(desc->data));
        else
            DBG_E("sndDone - Adapter %d Line %d ==> pkt %p/%p len %ld cause 0x%lx", AL(link),
                  static_cast<void*>(desc), static_cast<void*>(desc->data), long(desc->dataLen), long(cause));
        txError(link);
        status = NDIS_STATUS_FAILURE;
        tapiLockLink(link, "ndisSendDone");
    }

    TapiSendReserved* r = sendRes(packet);
    // PENDING says that the sender has left the packet to this function. Any other value means it
    // is still in IfSend, so only the status is stored below and the sender frees the descriptor.
    if (r->sendStatus == NDIS_STATUS_PENDING) {
        r->sendStatus = 0;
        tapiUnlockLink(link, "ndisSendDone");
        DBG_1("sndDone - Adapter %d Line %d ==> pkt #0x%lx(@%p) len %ld %s", AL(link), long(desc->sequence),
              static_cast<void*>(desc), long(desc->dataLen),
              status == NDIS_STATUS_SUCCESS ? "COMPLETED" : "FAILURE");
        DBG_n("Adapter %d Line %d ==> sendDone - <<NdisMCoSendComplete", AL(link));
        // The descriptor stays taken until the completion has returned, so a send that NDIS starts
        // from within it is given another one.
        completeSend(link, packet, status);
        tapiLockLink(link, "ndisSendDone");
        freeSendDesc(link, desc);
        tapiUnlockLink(link, "ndisSendDone");
        return;
    }
    r->sendStatus = status;
    tapiUnlockLink(link, "ndisSendDone");
    TAPI_TODO("Packet wasn't PENDING. Who calls NdisMCoSendComplete?");
}

void wmpCancelSendPackets(NDIS_HANDLE, void*) {
    DBG_F("%s: Missing implementation in %s line %d", "wmpCancelSendPackets", __FILE__, __LINE__);
}

// ---- receive
// -------------------------------------------------------------------------------------------------

void ndisStartRecv(TapiLink* link) {
    // Without a receive entry below nothing is lent, and the parked descriptors stay parked.
    const LayerIf* lower = link->adapter->lower;
    if (!lower || !lower->IfRecv) return;
    // A descriptor the layers below still hold (a second connect of the
    // call, or one lent again after the call ended) is not lent twice: it
    // would sit twice in their queue, and their queue would point into
    // itself.
    // Nor is one NDIS still holds: the new call's data would overwrite the
    // packet; it goes down when NDIS returns it.
    int kept = 0;
    int held = 0;
    // With recvLent 0x3 and recvHeld 0x4, descriptors 0 and 1 count as kept, 2 as held, and the
    // other ten of the thirteen are lent.
    for (uint32_t i = 0; i < kTapiRecvPkts; ++i) {
        if (link->recvLent & (1u << i))
            ++kept;
        else if (link->recvHeld & (1u << i))
            ++held;
        else
            lendDown(link, &link->recvPkts[i], "ndisStartRecv");
    }
    // The list is detached as a whole before it is walked. A descriptor refused again goes back
    // through park onto the now empty list, so the loop ends even if the layer below takes none.
    tapiLockLink(link, "ndisStartRecv");
    pktDesc* parked = link->recvParked;
    link->recvParked = nullptr;
    tapiUnlockLink(link, "ndisStartRecv");
    while (parked) {
        pktDesc* d = parked;
        // Read before lendDown, which clears the descriptor's next field.
        parked = d->next;
        lendDown(link, d, "ndisStartRecv");
    }
    if (kept) DBG_E("ndisStartRecv - Adapter %d Line %d ==> %d buffers still lent", AL(link), kept);
    if (held) DBG_E("ndisStartRecv - Adapter %d Line %d ==> %d buffers still indicated", AL(link), held);
}

// Takes a descriptor back from the layer below and passes its data up without a copy. Each way out
// after the null check must leave the descriptor somewhere: parked or idle after a shutdown, lent
// down again after an error, or held by NDIS until wmpReturnPacket.
void ndisRecvDone(TapiLink* link, pktDesc* d, uint32_t cause) {
    TapiAdapter* a = link->adapter;
    // Besides the line's own receive descriptors a layer below may hand up
    // one of its own (the async conversion decodes into its work blocks);
    // it goes back down the same way when NDIS returns the packet.
    if (!d) {
        DBG_F("Adapter %d Line %d ==> recvDone - unknown descriptor %p", AL(link), static_cast<void*>(d));
        return;
    }
    link->recvLent &= ~recvBit(link, d);
    // Nothing is lent during a shutdown. The line's own descriptors now have their lent bit clear,
    // so the next ndisStartRecv sends them down again.
    if (cause == ISDN_CAUSE_SHUTDOWN) {
        DBG_1("Adapter %d Line %d ==> pkt %p/%p returned after drop", AL(link), static_cast<void*>(d),
              static_cast<void*>(d->data));
        // A layer below's own block has no other way back to it.
        park(link, d, "ndisRecvDone");
        return;
    }
    DBG_1("Adapter %d Line %d ==> recvDone -  pkt %p/%p len %ld/%ld %s", AL(link), static_cast<void*>(d),
          static_cast<void*>(d->data), long(d->dataLen), long(d->bufSize),
          cause == ISDN_CAUSE_OK ? "OK" : "FAILURE");
    // The length is checked before an NDIS buffer is built over the data. Receive buffers lie back
    // to back in recvBuf, so a length above bufSize would show NDIS bytes of the next descriptor.
    if (!d->dataLen || d->dataLen >= kTapiMaxSend || d->dataLen > d->bufSize) {
        DBG_F("Adapter %d Line %d ==> Invalid packet length %ld", AL(link), long(d->dataLen));
        rxError(link);
        lendDown(link, d, "ndisRecvDone");
        return;
    }
    // Without a VC there is nobody to indicate the data to. The descriptor goes down again at
    // once, so the layer below does not run out of buffers.
    if (!link->NdisVcHandle) {
        DBG_E("Adapter %d Line %d ==> Packet recvd on disconnected channel", AL(link));
        rxError(link);
        lendDown(link, d, "ndisRecvDone");
        return;
    }
    ++link->stats.TotalPacketsRxOK;
    ++a->stats.TotalPacketsRxOK;
    link->stats.TotalRxBytes += d->dataLen;
    a->stats.TotalRxBytes += d->dataLen;
    ++link->stats.TotalRxPkts;
    ++a->stats.TotalRxPkts;
    NDIS_STATUS s;
    NDIS_PACKET* packet = nullptr;
    NdisAllocatePacket(&s, &packet, a->packetPool);
    if (s != NDIS_STATUS_SUCCESS || !packet) {
        DBG_E("Adapter %d Line %d ==> NdisAllocatePacket Error=0x%x", AL(link), s);
        lendDown(link, d, "ndisRecvDone");
        return;
    }
    NDIS_BUFFER* buffer = nullptr;
    // The NDIS buffer only describes the descriptor's memory, so that memory must not be written
    // again until the packet comes back.
    NdisAllocateBuffer(&s, &buffer, a->bufferPool, d->data, d->dataLen);
    if (s != NDIS_STATUS_SUCCESS || !buffer) {
        DBG_F("Adapter %d Line %d ==> Out of NDIS buffer - pkt %p/%p len %ld/%ld", AL(link),
              static_cast<void*>(d), static_cast<void*>(d->data), long(d->dataLen), long(d->bufSize));
        // The packet was already taken from the pool and has to go back, or each such failure
        // would use up one more.
        NdisFreePacket(packet);
        lendDown(link, d, "ndisRecvDone");
        return;
    }
    NdisChainBufferAtFront(packet, buffer);
    // Tells NDIS to work out the packet's buffer count and length anew, since the chain has just
    // changed.
    packet->Private.ValidCounts = 0;
    NDIS_SET_PACKET_HEADER_SIZE(packet, 0);
    NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
    // These notes are how wmpReturnPacket finds its way back. The line is stored as an id and
    // looked up again there, not kept as a pointer.
    recvRes(packet)->desc = d;
    recvRes(packet)->line = tapiLineId(link);
    // Set before the indication, because NDIS may return the packet from inside that call, and
    // wmpReturnPacket then clears the bit.
    link->recvHeld |= recvBit(link, d);
    DBG_n("Adapter %d Line %d ==> ndisRecvDone - <<NdisMCoIndicateReceivePacket", AL(link));
    NdisMCoIndicateReceivePacket(link->NdisVcHandle, &packet, 1);
    DBG_n("Adapter %d Line %d ==> ndisRecvDone - <<NdisMCoReceiveComplete", AL(link));
    NdisMCoReceiveComplete(a->miniportHandle);
}

// Frees the packet and buffer made by ndisRecvDone and lends the descriptor down again. The
// descriptor comes from the packet's notes or, if these do not fit, from a search for the returned
// buffer address among the receive descriptors.
void wmpReturnPacket(NDIS_HANDLE h, NDIS_PACKET* packet) {
    auto* a = static_cast<TapiAdapter*>(h);
    if (!a || !packet) {
        DBG_F("wmpReturnPacket - empty parameter!");
        return;
    }
    // The adapter's index is the upper half of its line ids, so a lineIdBase of 0x30000 gives 3.
    // It is used only in a debug line.
    int ai = int(a->lineIdBase >> 16);
    // The notes are inside the packet, so they must be read before NdisFreePacket below.
    pktDesc* d = recvRes(packet)->desc;
    TapiLink* link = tapiGetLine(recvRes(packet)->line, "wmpReturnPacket");
    // A line of another adapter is not accepted; the search further down then covers only this
    // adapter's lines.
    if (link && link->adapter != a) link = nullptr;

    NDIS_BUFFER* buffer = nullptr;
    NdisUnchainBufferAtFront(packet, &buffer);
    void* va = nullptr;
    uint32_t count = 0;
    if (buffer) {
        // Address and length are fetched before the buffer is freed, since the checks and the
        // search below depend on them.
        NdisQueryBufferSafe(buffer, &va, &count, NormalPagePriority);
        NdisFreeBuffer(buffer);
    }
    NdisFreePacket(packet);
    // A descriptor is taken as one of the line's receive descriptors, or as
    // a layer below's (handed up by ndisRecvDone) when it describes the
    // returned buffer.
    const bool own = d && link && d >= &link->recvPkts[0] && d < &link->recvPkts[kTapiRecvPkts];
    if (d && link && !own && (!va || va != d->data)) d = nullptr;
    if (!d || !link)
        DBG_E("Adapter %d ==> wmpReturnPacket - Wmp reserved information are stolen from packet", ai);
    if (!buffer || !va || !count) {
        const char* what = !buffer ? "NdisBuffer" : "Memory";
        if (link)
            DBG_F("Adapter %d Line %d ==> wmpReturnPacket - %s is missing", AL(link), what);
        else
            DBG_F("Adapter ??? Line ??? ==> wmpReturnPacket - %s is missing", what);
    }

    if (d && link) {
        // Differences are only logged. The length may equal dataLen, with which ndisRecvDone made
        // the buffer, or the full bufSize.
        if (va != d->data || (count != d->bufSize && count != d->dataLen))
            DBG_E("wmpReturnPacket - data %p/%p, len %d/%d/%d", va, static_cast<void*>(d->data), int(count),
                  int(d->bufSize), int(d->dataLen));
        // One of the line's own descriptors was held back at every connect
        // since it went up, and a layer below keeps its own out of use until
        // it comes back: either goes down now, also after the line's next
        // connect.
    } else if (d || va) {
        // A descriptor without its line: the line is the one whose receive
        // buffer the returned address is.
        const bool withDesc = d != nullptr;
        if (!d) TAPI_TODO("Also other layer of WMP deliver pkt's!");
        // A descriptor that cannot be tied to a line is dropped; the one used from here on comes
        // from the index found by address.
        d = nullptr;
        TapiLink* found = nullptr;
        int index = -1;
        if (va) {
            // A known line is searched alone. Otherwise all the adapter's lines are tried until
            // one has a receive buffer that starts at the address.
            if (link) {
                index = recvIndex(link, va);
                if (index >= 0) found = link;
            } else {
                for (uint32_t i = 0; i < a->numLines && !found; ++i) {
                    index = recvIndex(&a->lines[i], va);
                    if (index >= 0) found = &a->lines[i];
                }
            }
        }
        if (found) {
            link = found;
            d = &link->recvPkts[index];
            if (withDesc)
                DBG_V("wmpReturnPacket - Adapter %d found Line %d", AL(link));
            else
                DBG_V("wmpReturnPacket - Adapter %d Line %d found pkt #%d %p/%p len %ld", AL(link), index,
                      static_cast<void*>(d), static_cast<void*>(d->data), long(d->bufSize));
        } else {
            if (withDesc)
                DBG_F("wmpReturnPacket - cannot restore Link");
            else
                DBG_F("wmpReturnPacket - cannot restore somethink");
            return;
        }
    } else {
        DBG_F("wmpReturnPacket - buffer information are missing");
        return;
    }
    // Cleared before the descriptor is lent, so it does not count as held by NDIS and lent to the
    // layer below at once.
    link->recvHeld &= ~recvBit(link, d);
    const LayerIf* lower = a->lower;
    // If there is no receive entry below, one of the line's own descriptors now has neither bit
    // set, and the next ndisStartRecv that can lend picks it up.
    if (lower && lower->IfRecv) lendDown(link, d, "wmpReturnPacket");
}
