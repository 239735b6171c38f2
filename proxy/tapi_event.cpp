// ISDN events of the layer below to TAPI call, device and address states:
// the event handler of every call the layer starts, the ring acceptance
// rule, the call information taken from events, and the trace dumps of call
// parameters.
#include "proxy/tapi.h"
#include "sys/base/dbg.h"

#include <cstddef>
#include <cstring>

#define AL(link) int((link)->instance), int((link)->lineNo)

// The event handler's helpers trace their ToDo notes under the handler's name.
#define HANDLER_TODO(text) tapiToDo("tapiCallbackHandler", (text), __FILE__, __LINE__)

namespace {

void illegal(TapiLink* link, uint32_t event) {
    DBG_E("Adapter %d Line %d ==> illegal event `ISDN_EV_0x%lx` in `CST_0x%lx` (%s:%d)", AL(link),
          long(event), long(link->CallState), __FILE__, __LINE__);
}

void refuseRing(TapiLink* link, IsdnEvent* ev) {
    DBG_V("Adapter %d Line %d ==> ignore RING in state `CST_0x%lx`", AL(link), long(link->CallState));
    ev->cause = ISDN_CAUSE_REJECT;
}

void onRing(TapiLink* link, IsdnEvent* ev) {
    tapiLockLink(link, "tapiCallbackHandler");
    if ((link->VcFlags & (VCF_BOUND | VCF_RESERVED)) || link->CallState != LINECALLSTATE_IDLE) {
        tapiUnlockLink(link, "tapiCallbackHandler");
        refuseRing(link, ev);
        return;
    }
    uint64_t now = 0;
    sys_GetSystemTime(&now);
    if (link->lastRelease && uint64_t(link->lastRelease) + kTapiEarlyRingWindow >= now) {
        DBG_V("Adapter %d Line %d ==> ignore early RING in LINECALLSTATE_IDLE", AL(link));
        tapiUnlockLink(link, "tapiCallbackHandler");
        refuseRing(link, ev);
        return;
    }
    link->VcFlags |= VCF_BOUND;
    tapiUnlockLink(link, "tapiCallbackHandler");
    if (SetupIncomingCall(link, ev) != NDIS_STATUS_SUCCESS) {
        refuseRing(link, ev);
        return;
    }
    // A client that answered at once has moved the call on already (the
    // activation made the line OFFERING before it offered the call).
    if (link->CallState == LINECALLSTATE_IDLE) TAPI_CST(link, LINECALLSTATE_OFFERING);
    TAPI_DST(link, LINEDEVSTATE_RINGING);
    link->callingNumber = ev->numberA;
    link->calledNumber = ev->numberB;
}

// The connect (or, for a modem call, the reassignment) completes the call.
void connected(TapiLink* link) {
    switch (link->CallState) {
    case LINECALLSTATE_ACCEPTED:
        TAPI_CST(link, LINECALLSTATE_CONNECTED);
        DBG_t("Adapter %d Line %d ==> tapiCallbackHandler - <<NdisMCmDispatchCallConnected VC=%p", AL(link),
              link->NdisVcHandle);
        NdisCmDispatchCallConnected(link->NdisVcHandle);
        break;
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_PROCEEDING:
        if (link->VcFlags & VCF_OUTGOING) {
            CompleteCmMakeCall(link, NDIS_STATUS_SUCCESS);
        } else {
            TAPI_STATES(link);
            DBG_E("Adapter %d Line %d ==> The call wasn't marked as outgoing!", AL(link));
        }
        break;
    default:
        illegal(link, ISDN_EVENT_CONNECT);
        break;
    }
}

// False when the connect was refused and the final trace is left out.
bool onConnect(TapiLink* link, IsdnEvent* ev) {
    ndisStartRecv(link);
    if (link->attr.bearerCaps == ISDN_BC_MODEM) return true;
    uint32_t s = link->CallState;
    if (s != LINECALLSTATE_ACCEPTED && s != LINECALLSTATE_DIALING && s != LINECALLSTATE_PROCEEDING &&
        s != LINECALLSTATE_IDLE) {
        DBG_F("Adapter %d Line %d ==> skip CONNECTED from `CST_0x%lx`", AL(link), long(s));
        DBG_t("Adapter %d Line %d ==> tapiCallbackHandler - tapiIfDisconnect>>", AL(link));
        tapiIfDisc(link, ISDN_CAUSE_NORMAL);
        return false;
    }
    (void)ev;
    TAPI_DST(link, LINEDEVSTATE_CONNECTED);
    TAPI_AST(link, LINEADDRESSSTATE_INUSEONE);
    connected(link);
    return true;
}

void onReassign(TapiLink* link, IsdnEvent* ev) {
    if (ev->cause == ISDN_CAUSE_OUT_OF_SERVICE) {
        TAPI_DST(link, LINEDEVSTATE_OUTOFSERVICE);
        return;
    }
    TapiCallInfo(link, ev, LINECALLINFOSTATE_RATE);
    if (link->attr.bearerCaps == ISDN_BC_MODEM &&
        (link->CallState == LINECALLSTATE_ACCEPTED || link->CallState == LINECALLSTATE_DIALING ||
         link->CallState == LINECALLSTATE_PROCEEDING)) {
        TAPI_DST(link, LINEDEVSTATE_CONNECTED);
        TAPI_AST(link, LINEADDRESSSTATE_INUSEONE);
        connected(link);
    }
}

void onDisconnect(TapiLink* link, IsdnEvent* ev) {
    switch (link->CallState) {
    case LINECALLSTATE_DROP:
        tapiDiscMode(link, ev->cause);
        if (ev->cause == ISDN_CAUSE_TIMEOUT) TapiCallTimer(link);
        break;
    case LINECALLSTATE_OFFERING:
    case LINECALLSTATE_ACCEPTED:
        link->DiscMode = LINEDISCONNECTMODE_NOANSWER;
        DBG_L("Adapter %d Line %d ==> TIMEOUT", AL(link));
        TAPI_CST(link, LINECALLSTATE_HANGUP);
        InitiateCallTeardown(link);
        break;
    case LINECALLSTATE_DIALTONE:
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_PROCEEDING:
        link->DiscMode = LINEDISCONNECTMODE_NOANSWER;
        DBG_L("Adapter %d Line %d ==> TIMEOUT", AL(link));
        TAPI_CST(link, LINECALLSTATE_HANGUP);
        break;
    case LINECALLSTATE_IDLE:
        TAPI_STATES(link);
        HANDLER_TODO("Make sure that a pending call is not signaled.");
        break;
    case LINECALLSTATE_DISCONNECTED:
    case LINECALLSTATE_HANGUP:
        break;
    default:
        if (link->CallState != LINECALLSTATE_CONNECTED) {
            TAPI_STATES(link);
            HANDLER_TODO("Check the CallState!");
        }
        TAPI_CST(link, LINECALLSTATE_HANGUP);
        InitiateCallTeardown(link);
        tapiDiscMode(link, ev->cause);
        if (ev->cause == ISDN_CAUSE_TIMEOUT) TapiCallTimer(link);
        break;
    }
}

void makeCallFailed(TapiLink* link) {
    if (link->VcFlags & VCF_OUTGOING) {
        CompleteCmMakeCall(link, NDIS_STATUS_FAILURE);
    } else {
        TAPI_STATES(link);
        DBG_E("Adapter %d Line %d ==> The call wasn't marked as outgoing!", AL(link));
    }
}

// An offer that never became a call of the client (the client refused it, at
// once or later, or its VC could not be activated) has its VC deactivated but
// still bound to the line: its release was refused while the call was being
// cleared, and no close from the client will come for it. Once the line below
// is idle the call manager deletes its own VC, and the line listens again.
void releaseRefusedOffer(TapiLink* link) {
    if ((link->VcFlags & (VCF_BOUND | VCF_INCOMING | VCF_ACTIVE)) != (VCF_BOUND | VCF_INCOMING) ||
        !link->NdisVcHandle)
        return;
    DBG_t("Adapter %d Line %d ==> tapiCallbackHandler - refused offer ended, release VC=%p", AL(link),
          link->NdisVcHandle);
    TAPI_CST(link, LINECALLSTATE_IDLE);
    TAPI_AST(link, LINEADDRESSSTATE_INUSEZERO);
    TAPI_DST(link, LINEDEVSTATE_DISCONNECTED);
    ndisVcLineRelease(link, link->NdisVcHandle);
}

void onIdle(TapiLink* link) {
    if (link->NumTxQueued) DBG_F("Adapter %d Line %d ==> IDLE before SEND_DONE", AL(link));
    switch (link->CallState) {
    case LINECALLSTATE_IDLE:
        HANDLER_TODO("Why we are here?");
        ndisVcLineErrorRelease(link);
        break;
    case LINECALLSTATE_OFFERING:
        HANDLER_TODO("Which new CST? Maybe LINECALLSTATE_DISCONNECTED and than LINECALLSTATE_IDLE");
        TAPI_CST(link, LINECALLSTATE_DISCONNECTED);
        // The client holds the offer (pended, unanswered) and the caller
        // has gone: it is told, as for a disconnect, and its close (or its
        // refusal) releases the call manager's VC. Left alone, the offer
        // would stay pending and the VC would hold the line for good.
        if ((link->VcFlags & (VCF_INCOMING | VCF_ACTIVE)) == (VCF_INCOMING | VCF_ACTIVE) &&
            !link->TeardownSent) {
            InitiateCallTeardown(link);
            break;
        }
        TAPI_CST(link, LINECALLSTATE_IDLE);
        releaseRefusedOffer(link);
        break;
    case LINECALLSTATE_ACCEPTED:
        HANDLER_TODO("Call fails");
        TAPI_CST(link, LINECALLSTATE_DISCONNECTED);
        // The client accepted and waits for the connect; a call cleared
        // before it (the caller hung up, the line below went idle without a
        // disconnect) is told to it, or its VC would hold the line for good.
        // A failed accept told it already.
        if (!link->TeardownSent) InitiateCallTeardown(link);
        break;
    case LINECALLSTATE_DIALTONE:
        DBG_F("%s: Missing implementation in %s line %d", "tapiCallbackHandler", __FILE__, __LINE__);
        [[fallthrough]];
    case LINECALLSTATE_DIALING:
    case LINECALLSTATE_PROCEEDING:
        TAPI_STATES(link);
        DBG_E("Adapter %d Line %d ==> ISDN_EVENT_IDLE: CompleteCmMakeCall unsuccessfully", AL(link));
        if (link->VcFlags & VCF_OUTGOING) {
            TAPI_CST(link, LINECALLSTATE_DISCONNECTED);
            CompleteCmMakeCall(link, NDIS_STATUS_FAILURE);
        } else {
            TAPI_STATES(link);
            DBG_E("Adapter %d Line %d ==> The call wasn't marked as outgoing!", AL(link));
        }
        break;
    case LINECALLSTATE_HANGUP:
        TAPI_CST(link, LINECALLSTATE_DISCONNECTED);
        // An outgoing call that connected has its make-call completed and
        // its VC active: the teardown already told the client, who closes.
        // Only a call cleared before it connected fails its make-call here.
        if ((link->VcFlags & (VCF_OUTGOING | VCF_ACTIVE)) == (VCF_OUTGOING | VCF_ACTIVE))
            DBG_V("Adapter %d Line %d ==> make-call completed already, waiting for the close", AL(link));
        else
            makeCallFailed(link);
        releaseRefusedOffer(link);
        break;
    case LINECALLSTATE_DISCONNECTED:
    case LINECALLSTATE_DROP:
        CompleteCmCloseCall(link, NDIS_STATUS_SUCCESS);
        break;
    default:
        TAPI_STATES(link);
        DBG_F("%s: Missing implementation in %s line %d", "tapiCallbackHandler", __FILE__, __LINE__);
        break;
    }
}

} // namespace

void tapiCallbackHandler(IsdnEvent* ev, void* context) {
    auto* link = static_cast<TapiLink*>(context);
    if (!ev) {
        DBG_F("tapiCallbackHandler - (Null) Parameter(s) !!");
        return;
    }
    if (!link || link->tag != TAPI_LINK_TAG || !link->adapter) {
        DBG_F("%s - (NULL) Link/Adapter Structure", "tapiCallbackHandler");
        return;
    }
    TAPI_STATES(link);
    bool finalTrace = true;
    switch (ev->event) {
    case ISDN_EVENT_DIALING:
        if (link->CallState == LINECALLSTATE_DIALTONE) {
            TAPI_CST(link, LINECALLSTATE_DIALING);
        } else if (link->CallState == LINECALLSTATE_IDLE || link->CallState == LINECALLSTATE_DISCONNECTED) {
            DBG_E("Adapter %d Line %d ==> DIALING without DIALTONE state", AL(link));
            TAPI_CST(link, LINECALLSTATE_DIALING);
        } else {
            illegal(link, ev->event);
        }
        break;
    case ISDN_EVENT_PROCEEDING:
        if (link->CallState == LINECALLSTATE_DIALTONE) {
            TAPI_CST(link, LINECALLSTATE_DIALING);
        } else if (link->CallState == LINECALLSTATE_IDLE || link->CallState == LINECALLSTATE_DISCONNECTED) {
            DBG_E("Adapter %d Line %d ==> PROCEEDING from `CST_0x%lx`", AL(link), long(link->CallState));
            TAPI_CST(link, LINECALLSTATE_DIALING);
        } else if (link->CallState == LINECALLSTATE_DIALING) {
            TAPI_CST(link, LINECALLSTATE_PROCEEDING);
        } else {
            illegal(link, ev->event);
        }
        break;
    case ISDN_EVENT_CHARGING:
    case ISDN_EVENT_FACILITY:
        TapiCallInfo(link, ev, LINECALLINFOSTATE_CHARGINGINFO);
        break;
    case ISDN_EVENT_SEND_DONE:
        ndisSendDone(link, isdnEventPacket(ev), ev->cause);
        break;
    case ISDN_EVENT_RECV_DONE:
        ndisRecvDone(link, isdnEventPacket(ev), ev->cause);
        break;
    case ISDN_EVENT_RING:
        onRing(link, ev);
        break;
    case ISDN_EVENT_CONNECT:
        finalTrace = onConnect(link, ev);
        break;
    case ISDN_EVENT_REASSIGN_HW:
        onReassign(link, ev);
        break;
    case ISDN_EVENT_DISCONNECT:
        onDisconnect(link, ev);
        break;
    case ISDN_EVENT_IDLE:
        onIdle(link);
        break;
    default:
        break;
    }
    if (finalTrace) TAPI_STATES(link);
}

void tapiTranslate(TapiLink* link, const IsdnEvent* ev) {
    link->dialNumber = ev->numberA;
    link->attr = ev->attr;
    link->LinkSpeed = GetSpeedRate(link->attr.speedBack);
    link->LinkSpeedTx = GetSpeedRate(link->attr.speed);
    link->LinkSpeedRx = GetSpeedRate(link->attr.speedBack);
    if (link->attr.bearerCaps == ISDN_BC_MODEM && link->attr.speedBack == 0x05000001)
        link->LinkSpeed = link->LinkSpeedTx = link->LinkSpeedRx = 56000;
    switch (link->attr.bearerCaps) {
    case ISDN_BC_DATA:
    case ISDN_BC_MODEM:
    case ISDN_BC_V110:
    case ISDN_BC_GSM:
    case ISDN_BC_V120:
        link->MediaMode = LINEMEDIAMODE_DIGITALDATA;
        break;
    case ISDN_BC_FAX3:
        link->MediaMode = LINEMEDIAMODE_G3FAX;
        break;
    case ISDN_BC_FAX4:
        link->MediaMode = LINEMEDIAMODE_G4FAX;
        break;
    case ISDN_BC_BTX2:
        link->MediaMode = LINEMEDIAMODE_VIDEOTEX;
        break;
    default:
        DBG_F("tapiTranslate - Adapter %d Line %d, unsupported MediaMode ISDN_BC_0x%lx", AL(link),
              long(link->attr.bearerCaps));
        link->MediaMode = LINEMEDIAMODE_UNKNOWN;
        break;
    }
    link->BearerMode = LINEBEARERMODE_DATA;
}

void TapiCallInfo(TapiLink* link, const IsdnEvent* ev, uint32_t kind) {
    if (!tapiLinkUsable(link, "TapiCallInfo") || !ev) return;
    if (kind == LINECALLINFOSTATE_RATE) {
        connAttr attr;
        isdnEventGetReassign(ev, &attr, nullptr);
        // A code beyond the table ends the update where it stands.
        if ((attr.speed & 0x3F) <= 56) {
            link->LinkSpeedTx = GetSpeedRate(attr.speed);
            if ((attr.speedBack & 0x3F) <= 56)
                link->LinkSpeedRx = GetSpeedRate(attr.speedBack);
            else
                GetSpeedRate(attr.speedBack);
        } else {
            GetSpeedRate(attr.speed);
        }
        link->LinkSpeed = link->LinkSpeedTx > link->LinkSpeedRx ? link->LinkSpeedTx : link->LinkSpeedRx;
        return;
    }
    if (kind == LINECALLINFOSTATE_CHARGINGINFO) {
        if (ev->event == ISDN_EVENT_CHARGING) {
            link->ChargingUnits = ev->value;
        } else if (ev->event == ISDN_EVENT_FACILITY) {
            uint32_t length = ev->cause;
            if (length) {
                // The element lies inside the event record; never more than it holds.
                size_t room = sizeof(IsdnEvent) - ISDN_EVENT_VALUE_OFFSET;
                size_t n = length < kTapiChargingMax ? length : kTapiChargingMax;
                if (n > room) n = room;
                std::memcpy(link->ChargingData, isdnEventFacility(ev), n);
                link->ChargingDataLength = uint32_t(n);
            }
        } else {
            DBG_E("TapiCallInfo - LINECALLINFOSTATE_CHARGINGINFO unsupported type 0x%x", ev->event);
        }
    }
}

// ---- call-parameter dumps
// -------------------------------------------------------------------------------------

namespace {

enum class DumpKind { Plain, Outgoing, Incoming };

void dump(const CO_CALL_PARAMETERS* p, const char* origin, DumpKind kind) {
    if (!dbgOn(DBG_BIT_V)) return;
    const char* title = kind == DumpKind::Outgoing   ? "Dump OutgoingCallParameters(0x%p) from %s"
                        : kind == DumpKind::Incoming ? "Dump IncomingCallParameters(0x%p) from %s"
                                                     : "Dump CallParameters(0x%p) from %s";
    DBG_V(title, static_cast<const void*>(p), origin);
    if (!p) return;
    DBG_V("CallParameters Size =%d", int(sizeof(CO_CALL_PARAMETERS)));
    DBG_V("CallParameters Flags=0x%x", p->Flags);
    if (const CO_CALL_MANAGER_PARAMETERS* cm = p->CallMgrParameters) {
        DBG_V(" CallMgrParameters(0x%p) Size =%d", static_cast<const void*>(cm), int(sizeof *cm));
        DBG_V("  FlowSpec(0x%p) Size =%d", static_cast<const void*>(&cm->Transmit), int(sizeof(FLOWSPEC)));
        DBG_V("  FlowSpec(0x%p) Size =%d", static_cast<const void*>(&cm->Receive), int(sizeof(FLOWSPEC)));
        DBG_V("  SpecificParameters(0x%p) Size =%d", static_cast<const void*>(&cm->CallMgrSpecific),
              int(sizeof(CO_SPECIFIC_PARAMETERS)));
        DBG_V("  SpecificParameters ParamType=0x%x", cm->CallMgrSpecific.ParamType);
        DBG_V("  SpecificParameters Length=%d", int(cm->CallMgrSpecific.Length));
    }
    const CO_MEDIA_PARAMETERS* m = p->MediaParameters;
    if (!m) return;
    DBG_V(" MediaParameters(0x%p) Size =%d", static_cast<const void*>(m), int(sizeof *m));
    DBG_V(" MediaParameters Flags=0x%x TRANSMIT_VC=%d RECEIVE_VC=%d", m->Flags, int((m->Flags >> 2) & 1),
          int((m->Flags >> 3) & 1));
    DBG_V(" MediaParameters ReceivePriority=0x%x (reserved)", m->ReceivePriority);
    DBG_V(" MediaParameters ReceiveSizeHint=0x%x", m->ReceiveSizeHint);
    const CO_SPECIFIC_PARAMETERS& sp = m->MediaSpecific;
    DBG_V("  SpecificParameters(%p) Size =%d", static_cast<const void*>(&sp), int(sizeof sp));
    DBG_V("  SpecificParameters ParamType=0x%x", sp.ParamType);
    DBG_V("  SpecificParameters Length=%d", int(sp.Length));
    if (reinterpret_cast<uintptr_t>(sp.Parameters) & 7)
        DBG_E("  SpecificParameters(%p) Pointer alignment is missing",
              static_cast<const void*>(sp.Parameters));
    if (sp.ParamType != 0) return;
    if (kind == DumpKind::Outgoing) {
        DBG_V("  CO_AF_TAPI_MAKE_CALL_PARAMETERS Size =%d", int(sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS)));
        if (sp.Length >= sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS)) {
            // Read by a copy: the part may lie off its alignment (traced above).
            const uint8_t* base = sp.Parameters; // the block runs past the declared array
            uint64_t lcpOffset;
            std::memcpy(&lcpOffset,
                        base + offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, LineCallParams) +
                            offsetof(NDIS_VAR_DATA_DESC, Offset),
                        sizeof lcpOffset);
            if (lcpOffset) DBG_V("  LINE_CALL_PARAMS Size =%d", int(sizeof(LINE_CALL_PARAMS)));
        }
    } else if (kind == DumpKind::Incoming) {
        DBG_V("  CO_AF_TAPI_INCOMING_CALL_PARAMETERS Size =%d",
              int(sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS)));
        DBG_V("  LINE_CALL_INFO Size =%d", int(sizeof(LINE_CALL_INFO)));
        if (sp.Length > 375) {
            // The parameters run on past the record's declared four bytes.
            const uint8_t* params =
                reinterpret_cast<const uint8_t*>(&sp) + offsetof(CO_SPECIFIC_PARAMETERS, Parameters);
            auto* info = reinterpret_cast<const LINE_CALL_INFO*>(params + sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS));
            DBG_V("  CallInfo ulCallID         =0x%x", info->ulCallID);
        }
    }
}

} // namespace

void tapiDumpCallParameters(const CO_CALL_PARAMETERS* p, const char* origin) {
    dump(p, origin, DumpKind::Plain);
}
void tapiDumpOutgoingCallParameters(const CO_CALL_PARAMETERS* p, const char* origin) {
    dump(p, origin, DumpKind::Outgoing);
}
void tapiDumpIncomingCallParameters(const CO_CALL_PARAMETERS* p, const char* origin) {
    dump(p, origin, DumpKind::Incoming);
}
