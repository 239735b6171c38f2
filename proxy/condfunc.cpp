// Call manager of the TAPI-proxy address family: the handlers the framework
// calls for the client, the miniport's VC activation handlers, the
// completions that finish pending operations, the incoming-call parameter
// block and the call statistics.
#include "proxy/tapi.h"
#include "proxy/tapi_ial.h"
#include "sys/base/dbg.h"

#include <cstring>

// Carries each call of a TAPI line through a TapiLink, which the framework holds as VC and SAP
// context and whose CallState, VcFlags and ClosePending steer the handlers. An outgoing call is
// dialled by ProtocolCmMakeCall and stays pending until CompleteCmMakeCall activates its VC. An
// incoming one starts in SetupIncomingCall, which creates and activates a VC;
// ProtocolCmActivateVcComplete then offers it to the client, and ProtocolCmIncomingCallComplete
// acts on the answer. Closing runs from ProtocolCmCloseCall over CompleteCmCloseCall to
// ProtocolCmDeactivateVcComplete, which puts the line back to idle. Several completion handlers
// are entered both by the framework and directly from here when an operation ends at once.
NDIS_STATUS (*tapiCoRequestHandler)
(NDIS_HANDLE adapter, NDIS_HANDLE vcContext, NDIS_REQUEST* request) = nullptr;

namespace {

// Turns the framework's opaque context into an adapter. A negative result of tapiGetAdapterIndex
// means the pointer is rejected; index 0 is a valid adapter, so the test must stay "less than
// zero".
TapiAdapter* checkedAdapter(NDIS_HANDLE h, const char* caller) {
    auto* a = static_cast<TapiAdapter*>(h);
    return tapiGetAdapterIndex(a, caller) < 0 ? nullptr : a;
}

// Accepts a link only with its tag and an adapter set, so callers may use link->adapter without a
// test of their own. The tag is read through the pointer, so a non-null handle must at least point
// to readable memory.
TapiLink* checkedLink(NDIS_HANDLE h, const char* caller) {
    auto* l = static_cast<TapiLink*>(h);
    if (!l || l->tag != TAPI_LINK_TAG || !l->adapter) {
        DBG_F("%s - (NULL) Link/Adapter Structure", caller);
        return nullptr;
    }
    return l;
}

// Expands to two arguments, made for the "Adapter %d Line %d" pair of a format string, and
// evaluates its argument twice.
#define AL(link) int((link)->instance), int((link)->lineNo)

void zeroStats(TapiStats* s) {
    *s = TapiStats{};
}

// A disconnect towards the layer below that the layer refused: the line is
// dropped and its VC released here.
void cleanup(TapiLink* link) {
    DBG_E("Adapter %d Line %d ==> Lower Layer rejected Disconnect. Enter Cleanup", AL(link));
    TAPI_CST(link, LINECALLSTATE_DROP);
    ndisVcLineErrorRelease(link);
}

// If the layer takes the request, the line is cleared later through the normal close path. If it
// refuses, no such event can be counted on, so the link is released at once.
void discOrCleanup(TapiLink* link) {
    if (tapiIfDisc(link, ISDN_CAUSE_NORMAL) != LAYER_OK) cleanup(link);
}

// The TAPI part of the client's call parameters, checked against the block
// the client gave: every offset and length stays inside the media-specific
// part, which itself must hold the make-call record. The records are taken
// by copies: a client that aligns its media parameters to 4 bytes only puts
// them off their own alignment.
struct MakeCallView {
    // Holds the fixed record once viewMakeCall has succeeded; the two members below depend on what
    // its descriptors point to.
    CO_AF_TAPI_MAKE_CALL_PARAMETERS tapi{};
    LINE_CALL_PARAMS lcp{};
    // Stays false when the client gave no usable line parameters. That is no error:
    // ProtocolCmMakeCall then keeps its 64000 bit/s data defaults.
    bool haveLcp = false;
    // The destination's leading characters, as many as a dial string takes.
    char16_t dest[ISDN_NUMBER_DIGITS] = {};
    // Counts 16-bit characters, not bytes. The text has no terminator when the array is full, so
    // readers must go by this count.
    uint32_t destChars = 0;
};

// Fails when the media block is absent, when it is too short for the fixed record, or when a
// destination lies outside it. Missing line parameters only leave haveLcp false, and a destination
// of length zero leaves destChars at 0 for the caller to refuse.
bool viewMakeCall(const CO_CALL_PARAMETERS* params, MakeCallView* v) {
    if (!params || !params->MediaParameters) return false;
    const CO_SPECIFIC_PARAMETERS& sp = params->MediaParameters->MediaSpecific;
    // Widened to 64 bits so that the sums below are formed without 32-bit wraparound.
    uint64_t len = sp.Length;
    if (len < sizeof(CO_AF_TAPI_MAKE_CALL_PARAMETERS)) return false;
    const uint8_t* base = sp.Parameters;
    std::memcpy(&v->tapi, base, sizeof v->tapi);
    // An offset in a descriptor counts from the descriptor itself, not from the start of the
    // block. A descriptor at byte 8 with offset 40 would thus lead to byte 48.
    const uint64_t lcpAt = offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, LineCallParams);
    const uint64_t destAt = offsetof(CO_AF_TAPI_MAKE_CALL_PARAMETERS, DestAddress);
    const NDIS_VAR_DATA_DESC& l = v->tapi.LineCallParams;
    // The offset is compared with the block length on its own before it enters the sum, so a huge
    // offset cannot wrap round and pass. Offset 0 or a length below the full record counts as "not
    // given".
    if (l.Offset && l.Length >= sizeof(LINE_CALL_PARAMS) && l.Offset <= len &&
        lcpAt + l.Offset + sizeof(LINE_CALL_PARAMS) <= len) {
        std::memcpy(&v->lcp, base + lcpAt + l.Offset, sizeof v->lcp);
        v->haveLcp = true;
    }
    const NDIS_VAR_DATA_DESC& d = v->tapi.DestAddress;
    // The same two-step test as above, but with the client's own length, since the destination has
    // no fixed size.
    if (d.Length && d.Offset <= len && destAt + d.Offset + d.Length <= len) {
        // The length is in bytes: 22 bytes give 11 characters, and an odd last byte is dropped.
        // Characters beyond ISDN_NUMBER_DIGITS are cut off without an error.
        uint32_t n = d.Length / 2u;
        if (n > ISDN_NUMBER_DIGITS) n = ISDN_NUMBER_DIGITS;
        std::memcpy(v->dest, base + destAt + d.Offset, n * sizeof(char16_t));
        v->destChars = n;
    } else if (d.Length) {
        return false; // a destination that points outside the block
    }
    return true;
}

} // namespace

// Clears the line's counters only; those of the adapter start again when the address family is
// opened.
void InitializeLinkStatistic(TapiLink* link) {
    zeroStats(&link->stats);
}

// ---- address family ---------------------------------------------------------------------------------

NDIS_STATUS ProtocolCmOpenAf(NDIS_HANDLE h, CO_ADDRESS_FAMILY* af, NDIS_HANDLE afHandle,
                             NDIS_HANDLE* afContext) {
    TapiAdapter* a = checkedAdapter(h, "ProtocolCmOpenAf");
    if (!a) return NDIS_STATUS_TAPI_INVALPARAM;
    // The upper 16 bits of a line id carry the adapter index and the lower 16 the line: a base of
    // 0x00020000 belongs to adapter 2.
    int index = int(a->lineIdBase >> 16);
    // An adapter holds one address family at a time. The handle doubles as the "open" mark, so it
    // must be null again before the next open can succeed.
    if (a->NdisAfHandle) {
        DBG_E("Adapter %d ==> Attempting to open AF again!", index);
        return NDIS_STATUS_FAILURE;
    }
    a->NdisAfHandle = afHandle;
    DBG_t("Adapter %d ==> Open TAPI AF=%p AddressFamily=0x%X MajorVersion=0x%X MinorVersion=0x%X", index,
          afHandle, af ? af->AddressFamily : 0, af ? af->MajorVersion : 0, af ? af->MinorVersion : 0);
    // The adapter becomes the context that comes back as the handle in the close, register-SAP and
    // create-VC handlers. It is stored before the completion below, after which the client may use
    // the family.
    if (afContext) *afContext = a;
    zeroStats(&a->stats);
    NdisCmOpenAddressFamilyComplete(NDIS_STATUS_SUCCESS, afHandle, a);
    // The outcome has already gone out through the completion call, so the return value must say
    // pending and not report it a second time.
    return NDIS_STATUS_PENDING;
}

// Follows the pattern of the open: the completion runs inside the handler and the return value is
// pending.
NDIS_STATUS ProtocolCmCloseAf(NDIS_HANDLE h) {
    TapiAdapter* a = checkedAdapter(h, "ProtocolCmCloseAf");
    if (!a) return NDIS_STATUS_TAPI_INVALPARAM;
    CompleteCmCloseAf(a, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_PENDING;
}

void CompleteCmCloseAf(TapiAdapter* a, NDIS_STATUS status) {
    int index = int(a->lineIdBase >> 16);
    DBG_L("Adapter %d ==> TotalMakeCalls=%ld, TotalAnswers=%ld", index, long(a->stats.TotalMakeCalls),
          long(a->stats.TotalAnswers));
    DBG_L("Adapter %d ==> TotalPacketsTxOK=%ld, TotalPacketsTxERR=%ld", index,
          long(a->stats.TotalPacketsTxOK), long(a->stats.TotalPacketsTxERR));
    DBG_L("Adapter %d ==> TotalPacketsRxOK=%ld, TotalPacketsRxERR=%ld, TotalPacketsRxNoBuffer=%ld", index,
          long(a->stats.TotalPacketsRxOK), long(a->stats.TotalPacketsRxERR),
          long(a->stats.TotalPacketsRxNoBuffer));
    // The handle is kept aside and the field cleared before the framework is told. A client that
    // opens again straight from the completion would otherwise be refused as a second open.
    NDIS_HANDLE former = a->NdisAfHandle;
    a->NdisAfHandle = nullptr;
    NdisCmCloseAddressFamilyComplete(status, former);
}

// ---- SAPs ------------------------------------------------------------------------------------------------

NDIS_STATUS ProtocolCmRegisterSap(NDIS_HANDLE h, CO_SAP* sap, NDIS_HANDLE sapHandle,
                                  NDIS_HANDLE* sapContext) {
    TapiAdapter* a = checkedAdapter(h, "ProtocolCmRegisterSap");
    if (!a) return NDIS_STATUS_TAPI_INVALPARAM;
    // Cleared first so that each failure below leaves the client without a context.
    if (sapContext) *sapContext = nullptr;
    if (!sap) return NDIS_STATUS_INVALID_SAP;
    // The line id is read only from a SAP of the TAPI kind and length.
    if (sap->SapType != AF_TAPI_SAP_TYPE || sap->SapLength != sizeof(CO_AF_TAPI_SAP)) {
        DBG_E("Adapter %d ==> illegal Sap structure", int(a->lineIdBase >> 16));
        return NDIS_STATUS_INVALID_SAP;
    }
    // The SAP body is a run of bytes with no promised alignment for this record, hence the copy.
    CO_AF_TAPI_SAP t;
    std::memcpy(&t, sap->Sap, sizeof t);
    TapiLink* link = GetLinkFromLineID(a, t.ulLineID, "ProtocolCmRegisterSap");
    if (!link) return NDIS_STATUS_TAPI_NODRIVER;
    NDIS_STATUS status;
    ndisSapAcquire(link, sap, sapHandle, &status);
    // This status counts as success: the client gets the link as context, but the listen request
    // and the reset of the counters are left out, so the counts of the running call go on.
    if (status == NDIS_STATUS_CALL_ACTIVE) {
        if (sapContext) *sapContext = link;
        return NDIS_STATUS_SUCCESS;
    }
    if (status != NDIS_STATUS_SUCCESS) {
        DBG_F("ProtocolCmRegisterSap - Adapter %d Line %d is not available !", AL(link));
        return status;
    }
    DBG_t("Adapter %d Line %d ==> ProtocolCmRegisterSap - tapiIfListen>> TRUE", AL(link));
    // Listening starts only once the SAP is held. If the layer refuses, the SAP is given back, or
    // the line would stay taken by a registration the client believes has failed.
    if (tapiIfListen(link, 1) != LAYER_OK) {
        DBG_E("ProtocolCmRegisterSap - Line %d ==> Listen failed !", int(link->lineNo));
        ndisSapRelease(link);
        return NDIS_STATUS_RESOURCES;
    }
    if (sapContext) *sapContext = link;
    InitializeLinkStatistic(link);
    return NDIS_STATUS_SUCCESS;
}

// An idle line gives up its SAP at once. With a call in progress the line is only marked, and the
// SAP lives on until CompleteCmDeregisterSap reports the end.
NDIS_STATUS ProtocolCmDeregisterSap(NDIS_HANDLE h) {
    TapiLink* link = checkedLink(h, "ProtocolCmDeregisterSap");
    if (!link) return NDIS_STATUS_TAPI_INVALPARAM;
    DBG_t("Adapter %d Line %d ==> ProtocolCmDeregisterSap in `CST_0x%lx`", AL(link), long(link->CallState));
    if (link->CallState == LINECALLSTATE_IDLE) {
        // A refusal to stop listening is logged but does not keep the SAP: the client is told
        // success and the SAP is released either way.
        if (tapiIfListen(link, 0) != LAYER_OK)
            DBG_E("ProtocolCmDeregisterSap - Adapter %d Line %d ==> Listen failed !", AL(link));
        ndisSapRelease(link);
        return NDIS_STATUS_SUCCESS;
    }
    tapiLockLink(link, "ProtocolCmDeregisterSap");
    // The flag is changed under the link lock, and the pending answer below leaves the client
    // waiting until CompleteCmDeregisterSap runs.
    link->VcFlags |= VCF_SAP_CLOSING;
    tapiUnlockLink(link, "ProtocolCmDeregisterSap");
    return NDIS_STATUS_PENDING;
}

void CompleteCmDeregisterSap(TapiLink* link, NDIS_STATUS status) {
    // Read before the release, because the link can no longer be relied on to hold the handle
    // afterwards, and the completion needs it.
    NDIS_HANDLE former = link->NdisSapHandle;
    ndisSapRelease(link);
    NdisCmDeregisterSapComplete(status, former);
}

// ---- VCs
// ----------------------------------------------------------------------------------------------------

NDIS_STATUS ProtocolCoCreateVc(NDIS_HANDLE h, NDIS_HANDLE vcHandle, NDIS_HANDLE* vcContext) {
    auto* a = static_cast<TapiAdapter*>(h);
    if (!a || !vcContext) {
        DBG_F("ProtocolCoCreateVc: Parameter missing!");
        return NDIS_STATUS_TAPI_INVALPARAM;
    }
    if (!checkedAdapter(h, "ProtocolCoCreateVc")) return NDIS_STATUS_TAPI_INVALPARAM;
    NDIS_STATUS status;
    // No line is named here, so the choice is left to the callee. SetupIncomingCall uses the same
    // function the other way round, with its own link and no VC handle.
    TapiLink* link = ndisVcLineAcquireReserved(a, vcHandle, nullptr, &status);
    if (!link) {
        DBG_E("Adapter %d ==> no channel available", int(a->lineIdBase >> 16));
        *vcContext = nullptr;
        // The detailed status of the acquisition is not passed on; the client sees this one code
        // for each cause.
        return NDIS_STATUS_VC_NOT_AVAILABLE;
    }
    *vcContext = link;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ProtocolCoDeleteVc(NDIS_HANDLE h) {
    TapiLink* link = checkedLink(h, "ProtocolCoDeleteVc");
    if (!link) return NDIS_STATUS_TAPI_INVALPARAM;
    // A call that ended in DISCONNECTED is brought to idle here, with call, address and device
    // state reported in that order. In other states the VC is released without a state report.
    if (link->CallState == LINECALLSTATE_DISCONNECTED) {
        TAPI_CST(link, LINECALLSTATE_IDLE);
        TAPI_AST(link, LINEADDRESSSTATE_INUSEZERO);
        TAPI_DST(link, LINEDEVSTATE_DISCONNECTED);
    }
    return ndisVcLineRelease(link, link->NdisVcHandle);
}

NDIS_STATUS wmpCoActivateVc(NDIS_HANDLE h, CO_CALL_PARAMETERS* params) {
    TapiLink* link = checkedLink(h, "wmpCoActivateVc");
    tapiDumpCallParameters(params, "wmpCoActivateVc");
    if (link) TAPI_STATES(link);
    TAPI_TODO("programming receive buffers");
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS wmpCoDeactivateVc(NDIS_HANDLE h) {
    TapiLink* link = checkedLink(h, "wmpCoDeactivateVc");
    if (link) TAPI_STATES(link);
    TAPI_TODO("make VC unavailable");
    return NDIS_STATUS_SUCCESS;
}

// ---- outgoing calls ---------------------------------------------------------------------------------------

NDIS_STATUS ProtocolCmMakeCall(NDIS_HANDLE h, CO_CALL_PARAMETERS* params, NDIS_HANDLE partyHandle,
                               NDIS_HANDLE* partyContext) {
    // Checks state, then parameters, then destination, and changes the reservation and dials only
    // after all of them have passed. Once dialling is accepted the answer is pending; each refusal
    // is returned directly, with no completion call.
    TapiLink* link = checkedLink(h, "ProtocolCmMakeCall");
    if (!link) return NDIS_STATUS_TAPI_INVALPARAM;
    TapiAdapter* a = link->adapter;
    TAPI_STATES(link);
    tapiLockLink(link, "ProtocolCmMakeCall");
    // A line carries one call, so anything but idle is refused before the client's parameters are
    // even read.
    if (link->CallState != LINECALLSTATE_IDLE) {
        tapiUnlockLink(link, "ProtocolCmMakeCall");
        DBG_F("Adapter %d Line %d ==> CALL request in non IDLE state (`CST_0x%lx`)", AL(link),
              long(link->CallState));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    tapiUnlockLink(link, "ProtocolCmMakeCall");
    tapiDumpOutgoingCallParameters(params, "ProtocolCmMakeCall");
    // No per-party state is kept, so the context is null here and the completions pass null for
    // the party as well.
    if (partyContext) *partyContext = nullptr;
    DBG_t("MakeCall - Adapter %d Line %d, NdisPartyHandle %p", AL(link), partyHandle);

    MakeCallView v;
    if (!viewMakeCall(params, &v)) {
        DBG_F("MakeCall: Adapter %d Line %d ==> malformed call parameters", AL(link));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Defaults are set before the client's wishes are looked at. A call without line parameters
    // runs on them, and a call refused below leaves them on the link instead of the refused modes.
    link->BearerMode = LINEBEARERMODE_DATA;
    link->MediaMode = LINEMEDIAMODE_DIGITALDATA;
    ialSetDefaultProto(&link->attr, link->instance);

    // A capability mismatch is only noted here and returned after the destination checks, so a bad
    // number is logged too.
    NDIS_STATUS result = NDIS_STATUS_SUCCESS;
    uint32_t bm = LINEBEARERMODE_DATA, mm = LINEMEDIAMODE_DIGITALDATA, minRate = 0, maxRate = 0;
    if (v.haveLcp) {
        bm = v.lcp.ulBearerMode;
        mm = v.lcp.ulMediaMode;
        minRate = v.lcp.ulMinRate;
        maxRate = v.lcp.ulMaxRate;
        // This is a bit test, so one common bit is enough. With capabilities 0x9 a mode of 0x8
        // passes, while 0x2 is refused, and so is 0.
        if (!(bm & link->BMCaps)) {
            DBG_E("MakeCall - Adapter %d Line %d ==> Invalid bearer mode 0x%lx, BMCaps 0x%lx ", AL(link),
                  long(bm), long(link->BMCaps));
            result = NDIS_STATUS_NOT_SUPPORTED;
        } else if (!(mm & link->MMCaps)) {
            DBG_E("MakeCall - Adapter %d Line %d ==> Invalid media mode 0x%lx, MMCaps 0x%lx ", AL(link),
                  long(mm), long(link->MMCaps));
            result = NDIS_STATUS_NOT_SUPPORTED;
        }
        DBG_t("TapiMakeCall -- BM 0x%lx min %ld max %ld MM 0x%lx", long(bm), long(minRate), long(maxRate),
              long(mm));
        // The default set above stands when the client asks for exactly 64000; other values, zero
        // included, are handed to ialSetSpeed.
        if (maxRate != 64000) ialSetSpeed(maxRate, &link->attr);
        // Compared for equality, unlike the capability test above: a mode word with the voice bit
        // and a further bit set is still dialled as data.
        if (bm == LINEBEARERMODE_VOICE) {
            link->attr.bearerCaps = ISDN_BC_VOICE;
            link->attr.protocol = ISDN_PROTO_SPEECH_TRANSPARENT;
        }
    }
    // A length that covers nothing but a terminator has a positive count, so the first character
    // is tested as well.
    if (!v.destChars || !v.dest[0]) {
        DBG_F("MakeCall: Adapter %d Line %d ==>  empty destination address", AL(link));
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Gets the attributes together with the number, so it has to run after speed and voice
    // settings are in place.
    if (!ialConvertWideNumber(tapiLineId(link), v.dest, v.destChars, &link->dialNumber, &link->attr)) {
        char text[60];
        // At most 59 characters are taken, which leaves room for the terminating zero.
        uint32_t n = v.destChars < sizeof text - 1 ? v.destChars : uint32_t(sizeof text - 1);
        // Cut to 7 bits for the log line only: 0x0141 would show as 'A', so the text can differ
        // from what the client sent.
        for (uint32_t i = 0; i < n; ++i)
            text[i] = char(v.dest[i] & 0x7F);
        text[n] = 0;
        DBG_F("Adapter %d Line %d ==> MakeCall - invalid destination address '%s'", AL(link), text);
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    // Capability errors take effect here, before the modes, the client's block and the line
    // reservation are touched.
    if (result != NDIS_STATUS_SUCCESS) return result;
    link->BearerMode = bm;
    link->MediaMode = mm;
    // Both directions get the same speed: 56000 gives 56000 each way, and a rate of 0 or no line
    // parameters gives 64000.
    link->LinkSpeedTx = link->LinkSpeedRx = maxRate ? maxRate : 64000;
    // Only the pointer is kept. The client's block has to stay valid until the make-call is
    // completed, since CompleteCmMakeCall writes the final rates into it and hands it back.
    link->outCallParams = params;
    uint32_t callLine = v.tapi.ulLineID;
    DBG_c("Adapter %d Line %d ==> MakeCall '%s' BM 0x%lx MM 0x%lx Speed %ld/%ld LineID=%d AddressID=%d",
          AL(link), link->dialNumber.number, long(bm), long(mm), long(link->LinkSpeedTx),
          long(link->LinkSpeedRx), int(callLine), int(v.tapi.ulAddressID));

    // The VC may sit on another line than the one the client names. In that case the named line is
    // marked as reserved, while the call itself goes out on this link.
    if (callLine != link->lineNo) {
        tapiLockLink(link, "ProtocolCmMakeCall");
        // A value of -1 means that no line is reserved.
        if (link->ReserveLine != -1)
            DBG_E("Adapter %d Line %d ==> Overwrite reserved line %d", AL(link), int(link->ReserveLine));
        TapiLink* other = tapiGetLine(a->lineIdBase | (callLine & 0xFFFF), nullptr);
        if (callLine <= 0xFFFF && other) {
            // The line an earlier call of this VC reserved is given up: the
            // release clears only the one named last, and a line left
            // reserved would refuse every ring.
            if (link->ReserveLine != -1 && uint32_t(link->ReserveLine) != callLine) {
                TapiLink* old = tapiGetLine(a->lineIdBase | uint32_t(link->ReserveLine & 0xFFFF), nullptr);
                if (old) old->VcFlags &= ~VCF_RESERVED;
            }
            // A reservation has two halves that must agree: the number on this link and the flag
            // on the other one. A later call finds the flag to clear through the number.
            link->ReserveLine = int32_t(callLine);
            other->VcFlags |= VCF_RESERVED;
            tapiUnlockLink(link, "ProtocolCmMakeCall");
            DBG_L("Adapter %d Line %d ==> Reserved", int(other->instance), int(other->lineNo));
        } else {
            tapiUnlockLink(link, "ProtocolCmMakeCall");
        }
    }

    // Set before dialling, because the state can move on while the dial call runs, and the
    // activation and close handlers tell the direction of a call by this flag.
    link->VcFlags |= VCF_OUTGOING;
    uint32_t r = tapiIfDial(link);
    switch (r) {
    case LAYER_OK:
        // Counts dial requests the layer accepted, whether or not the call is answered later.
        ++link->stats.TotalMakeCalls;
        ++a->stats.TotalMakeCalls;
        tapiLockLink(link, "ProtocolCmMakeCall");
        // The layer may have reported progress before the dial call returned. Only a line that is
        // still idle is moved to DIALTONE, so a newer state such as CONNECTED is not set back.
        if (link->CallState == LINECALLSTATE_IDLE) {
            TAPI_CST(link, LINECALLSTATE_DIALTONE);
        } else if (link->CallState != LINECALLSTATE_DIALING && link->CallState != LINECALLSTATE_CONNECTED &&
                   link->CallState != LINECALLSTATE_PROCEEDING) {
            DBG_F("Adapter %d Line %d ==> MakeCall - illegal state (`CST_0x%lx`)", AL(link),
                  long(link->CallState));
        }
        tapiUnlockLink(link, "ProtocolCmMakeCall");
        // From here on the client waits: its make-call ends through a completion, even if it
        // closes the call first.
        return NDIS_STATUS_PENDING;
    case LAYER_NO_LINE:
        DBG_F("MakeCall - Adapter %d Line %d ==> not available for dialing", AL(link));
        return NDIS_STATUS_RESOURCES;
    case LAYER_BAD_PARAM:
        DBG_F("MakeCall - Adapter %d Line %d ==> invalid destination address '%s'", AL(link),
              link->dialNumber.number);
        return NDIS_STATUS_NOT_SUPPORTED;
    case 6:
        DBG_E("MakeCall - Adapter %d Line %d ==> invalid media mode", AL(link));
        return NDIS_STATUS_NOT_SUPPORTED;
    // Other failures are reported as a lack of resources, the same as a line that is not
    // available.
    default:
        DBG_L("MakeCall - Adapter %d Line %d ==> dial '%s' failed", AL(link), link->dialNumber.number);
        return NDIS_STATUS_RESOURCES;
    }
}

// Ends the pending make-call. On success the VC is activated first and the client receives the
// result of that activation; a failure is passed on without touching the VC.
void CompleteCmMakeCall(TapiLink* link, NDIS_STATUS status) {
    TAPI_STATES(link);
    CO_CALL_PARAMETERS* p = link->outCallParams;
    if (status == NDIS_STATUS_SUCCESS) {
        if (p && p->CallMgrParameters) {
            // Link speeds are in bits per second and these fields in bytes per second: 64000
            // becomes 8000.
            p->CallMgrParameters->Transmit.TokenRate = link->LinkSpeedTx / 8;
            p->CallMgrParameters->Transmit.PeakBandwidth = link->LinkSpeedTx / 8;
            p->CallMgrParameters->Receive.TokenRate = link->LinkSpeedRx / 8;
            p->CallMgrParameters->Receive.PeakBandwidth = link->LinkSpeedRx / 8;
        }
        tapiDumpOutgoingCallParameters(p, "CompleteCmMakeCall");
        NDIS_STATUS s = NdisMCmActivateVc(link->NdisVcHandle, p);
        if (s == NDIS_STATUS_SUCCESS) {
            TAPI_CST(link, LINECALLSTATE_CONNECTED);
            DBG_t("Adapter %d Line %d ==> VC=%p `CST_0x%lx`", AL(link), link->NdisVcHandle,
                  long(link->CallState));
            // Marks that there is something to undo: CompleteCmCloseCall deactivates the VC only
            // when this flag is set.
            link->VcFlags |= VCF_ACTIVE;
        } else {
            TAPI_TODO("FFS: Drop the call!");
            TAPI_CST(link, LINECALLSTATE_DROP);
            DBG_t("Adapter %d Line %d ==> CompleteCmMakeCall - tapiIfDisconnect>>", AL(link));
            // If the layer refuses to disconnect, the line is put into DISCONNECTED, the state
            // from which ProtocolCoDeleteVc brings it back to idle.
            if (tapiIfDisc(link, ISDN_CAUSE_NORMAL) != LAYER_OK) {
                TAPI_CST(link, LINECALLSTATE_DISCONNECTED);
                DBG_F("Adapter %d Line %d ==> tapiIfDisconnect failed", AL(link));
            }
            DBG_F("Adapter %d Line %d ==> NdisMCmActivateVc Error=0x%X", AL(link), s);
        }
        // The network's success no longer counts if the VC could not be activated; the client gets
        // the activation status.
        status = s;
    }
    NdisCmMakeCallComplete(status, link->NdisVcHandle, nullptr, nullptr, p);
}

// ---- closing
// --------------------------------------------------------------------------------------------------

NDIS_STATUS ProtocolCmCloseCall(NDIS_HANDLE h, NDIS_HANDLE, void* closeData, uint32_t closeDataSize) {
    TapiLink* link = checkedLink(h, "ProtocolCmCloseCall");
    if (!link) return NDIS_STATUS_TAPI_INVALPARAM;
    TAPI_STATES(link);
    DBG_t("Adapter %d Line %d ==> CloseCall VC=%p `CST_0x%lx`", AL(link), link->NdisVcHandle,
          long(link->CallState));
    // Reaches the client only where the close is finished directly below, for a line that is idle
    // or already disconnected.
    NDIS_STATUS noted = NDIS_STATUS_SUCCESS;
    // Must be set before anything below can finish the close: ProtocolCmDeactivateVcComplete
    // answers the client only when it finds this flag.
    link->ClosePending = 1;
    if (closeData && closeDataSize) {
        TAPI_TODO("Send CloseData");
        noted = NDIS_STATUS_INVALID_DATA;
    }
    tapiLockLink(link, "ProtocolCmCloseCall");
    // The state before the drop is kept, because the choice below depends on where the call stood
    // and not on the DROP set next.
    uint32_t state = link->CallState;
    if (state != LINECALLSTATE_IDLE) TAPI_CST(link, LINECALLSTATE_DROP);
    // A close while the client's make-call still waits (dialling, or cleared
    // by the network before the line is idle): nothing else would complete
    // that make-call once the call is dropped.
    const bool makeCallOpen = (state == LINECALLSTATE_DIALTONE || state == LINECALLSTATE_DIALING ||
                               state == LINECALLSTATE_PROCEEDING || state == LINECALLSTATE_HANGUP) &&
                              (link->VcFlags & (VCF_OUTGOING | VCF_ACTIVE)) == VCF_OUTGOING;
    tapiUnlockLink(link, "ProtocolCmCloseCall");
    if (makeCallOpen) {
        DBG_E("Adapter %d Line %d ==> CloseCall - make-call still pending, CompleteCmMakeCall unsuccessfully",
              AL(link));
        // The make-call is ended with a failure before the close goes on, so the client sees the
        // two answers in that order.
        CompleteCmMakeCall(link, NDIS_STATUS_FAILURE);
    }
    bool disconnect = false;
    // Idle and disconnected lines have nothing left to clear and are completed at once. HANGUP
    // only waits, and the remaining states ask the layer to disconnect and are completed later.
    switch (state) {
    case LINECALLSTATE_IDLE:
        DBG_E("Adapter %d Line %d ==> TapiDrop called during LINE_CALL_STATE__IDLE", AL(link));
        CompleteCmCloseCall(link, noted);
        break;
    case LINECALLSTATE_OFFERING:
        DBG_F("Adapter %d Line %d ==> TapiDrop called (RAS Port blocked)", AL(link));
        link->DiscMode = LINEDISCONNECTMODE_UNKNOWN;
        DBG_t("ProtocolCmCloseCall - Adapter %d Line %d, UNKNOWN tapiIfDisconnect>> - PENDING", AL(link));
        disconnect = true;
        break;
    case LINECALLSTATE_ACCEPTED:
        DBG_t("ProtocolCmCloseCall - Adapter %d Line %d, TxQ %d, disconnect after accept tapiIfDisconnect>> "
              "- PENDING",
              AL(link), int(link->NumTxQueued));
        disconnect = true;
        break;
    case LINECALLSTATE_DISCONNECTED:
        CompleteCmCloseCall(link, noted);
        break;
    // Clearing is already under way, so no second disconnect is sent; the close stays open until
    // the line has finished.
    case LINECALLSTATE_HANGUP:
        DBG_t("ProtocolCmCloseCall - Adapter %d Line %d, TxQ %d, normal disconnect - PENDING", AL(link),
              int(link->NumTxQueued));
        break;
    // CONNECTED is the usual case here. The dialling states arrive here too and are logged, but
    // are disconnected in the same way.
    default:
        if (state != LINECALLSTATE_CONNECTED) {
            TAPI_STATES(link);
            TAPI_TODO("Check State");
        }
        DBG_t("ProtocolCmCloseCall - Adapter %d Line %d, TxQ %d, normal disconnect tapiIfDisconnect>> - "
              "PENDING",
              AL(link), int(link->NumTxQueued));
        disconnect = true;
        break;
    }
    // After a refusal no later event would end the close, so it is completed here with a failure.
    if (disconnect && tapiIfDisc(link, ISDN_CAUSE_NORMAL) != LAYER_OK) {
        DBG_E("Adapter %d Line %d ==> Lower Layer rejected Disconnect. Enter Cleanup", AL(link));
        CompleteCmCloseCall(link, NDIS_STATUS_FAILURE);
    }
    // Pending is returned even when the completion has already run above, since the client's
    // answer travels through NdisCmCloseCallComplete.
    return NDIS_STATUS_PENDING;
}

// Second half of a close: deactivates the VC if it is active, then lets
// ProtocolCmDeactivateVcComplete answer the client and reset the line.
NDIS_STATUS CompleteCmCloseCall(TapiLink* link, NDIS_STATUS status) {
    // No VC handle means the call was already released, so a late second completion ends here
    // without reaching the client.
    if (!link->NdisVcHandle) {
        DBG_E("Adapter %d Line %d ==> CompleteCmCloseCall - VC already released `CST_0x%lx`", AL(link),
              long(link->CallState));
        return NDIS_STATUS_VC_NOT_AVAILABLE;
    }
    TAPI_STATES(link);
    DBG_t("Adapter %d Line %d ==> CompleteCmCloseCall VC=%p `CST_0x%lx`", AL(link), link->NdisVcHandle,
          long(link->CallState));
    NDIS_STATUS result = status;
    if (link->VcFlags & VCF_ACTIVE) {
        // Cleared before the call, so that entering again while the deactivation runs does not
        // deactivate the VC twice.
        link->VcFlags &= ~VCF_ACTIVE;
        result = NdisMCmDeactivateVc(link->NdisVcHandle);
    }
    // When the deactivation is pending, the framework calls this handler itself later; calling it
    // here as well would finish the call twice. In the direct case it gets the caller's status,
    // while the result of the deactivation goes to the caller.
    if (result != NDIS_STATUS_PENDING) ProtocolCmDeactivateVcComplete(status, link);
    return result;
}

void ProtocolCmDeactivateVcComplete(NDIS_STATUS status, NDIS_HANDLE h) {
    TapiLink* link = checkedLink(h, "ProtocolCmDeactivateVcComplete");
    if (!link) return;
    // The VC is still active in this case, so the line state and ClosePending stay as they are.
    if (status == NDIS_STATUS_NOT_ACCEPTED) {
        DBG_F("Adapter %d Line %d ==> ProtocolCmDeactivateVcComplete - Attempt to deactivate the VC at a "
              "later time.",
              AL(link));
        return;
    }
    // Another status is logged but does not stop the clean-up: a close that failed with
    // NDIS_STATUS_FAILURE still takes the line back to idle.
    if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_CLOSING)
        DBG_E("Adapter %d Line %d ==> Unknown Status=0x%x", AL(link), status);
    // Only a close the client asked for is completed to it; a call the layer
    // dropped itself (a failed make-call, a cleared offer) just ends here.
    if (link->ClosePending) {
        // Cleared before the client is called, so that a nested entry cannot complete the same
        // close again.
        link->ClosePending = 0;
        NdisCmCloseCallComplete(status, link->NdisVcHandle, nullptr);
    } else {
        DBG_V("Adapter %d Line %d ==> no close-call to complete", AL(link));
    }
    TAPI_CST(link, LINECALLSTATE_IDLE);
    TAPI_AST(link, LINEADDRESSSTATE_INUSEZERO);
    TAPI_DST(link, LINEDEVSTATE_DISCONNECTED);
    // The VC of an incoming call was created by SetupIncomingCall and is released by this side.
    // The VC of an outgoing call belongs to the client and goes through ProtocolCoDeleteVc.
    if (link->VcFlags & VCF_INCOMING) ndisVcLineRelease(link, link->NdisVcHandle);
}

// Tells the client that the call is over. The client is expected to answer with a close, which
// then runs through ProtocolCmCloseCall; the line itself is not touched here. The status is
// success for an active VC and failure for one that never became active.
void InitiateCallTeardown(TapiLink* link) {
    NDIS_STATUS s = (link->VcFlags & VCF_ACTIVE) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
    // Set before the dispatch, since the client may react from within it. SetupIncomingCall clears
    // it for the next call.
    link->TeardownSent = 1;
    DBG_t("Adapter %d Line %d ==> InitiateCallTeardown - <<NdisMCmDispatchIncomingCloseCall(0x%x,%p,...)",
          AL(link), s, link->NdisVcHandle);
    NdisCmDispatchIncomingCloseCall(s, link->NdisVcHandle, nullptr, 0);
}

// ---- incoming calls
// ------------------------------------------------------------------------------------------

void AllocateIncomingCallParameters(TapiLink* link) {
    // Allocates nothing: the block is laid out inside the link's own buffer and is overwritten by
    // the next incoming call. It is built from the link's speeds, modes and SAP line, so these
    // must be set beforehand.
    uint8_t* b = link->inCallParams;
    std::memset(b, 0, kTapiCallParamsSize);
    auto* p = reinterpret_cast<CO_CALL_PARAMETERS*>(b);
    // The records sit at fixed offsets: 0, 24, 104, 128 and 160. Each must end before the next
    // begins, so a record that grows needs the offsets after it, and possibly kTapiCallParamsSize,
    // changed as well.
    auto* cm = reinterpret_cast<CO_CALL_MANAGER_PARAMETERS*>(b + 24);
    auto* media = reinterpret_cast<CO_MEDIA_PARAMETERS*>(b + 104);
    p->Flags = 1;
    p->CallMgrParameters = cm;
    p->MediaParameters = media;
    cm->Transmit.TokenRate = link->LinkSpeedTx / 8;
    cm->Transmit.TokenBucketSize = kTapiMaxSend;
    cm->Transmit.PeakBandwidth = link->LinkSpeedTx / 8;
    cm->Transmit.ServiceType = SERVICETYPE_BESTEFFORT;
    cm->Transmit.MaxSduSize = kTapiMaxSend;
    cm->Receive.TokenRate = link->LinkSpeedRx / 8;
    cm->Receive.TokenBucketSize = kTapiMaxSend;
    cm->Receive.PeakBandwidth = link->LinkSpeedRx / 8;
    cm->Receive.ServiceType = SERVICETYPE_BESTEFFORT;
    cm->Receive.MaxSduSize = kTapiMaxSend;
    media->Flags = TRANSMIT_VC | RECEIVE_VC;
    media->ReceiveSizeHint = kTapiMaxSend;
    media->MediaSpecific.ParamType = 0;
    // Covers the incoming-call record and the call info together, because the second lies directly
    // behind the first.
    media->MediaSpecific.Length = sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS) + sizeof(LINE_CALL_INFO);
    auto* in = reinterpret_cast<CO_AF_TAPI_INCOMING_CALL_PARAMETERS*>(b + 128);
    in->ulLineID = link->SapLineID;
    in->ulAddressID = 0;
    in->ulFlags = CO_TAPI_FLAG_INCOMING_CALL;
    in->LineCallInfo.Length = sizeof(LINE_CALL_INFO);
    in->LineCallInfo.MaximumLength = sizeof(LINE_CALL_INFO);
    // Counted from the descriptor, as viewMakeCall reads it. If the record has 32 bytes with the
    // descriptor at byte 16, the offset is 16 and leads from byte 144 of the buffer to byte 160,
    // where the call info is placed.
    in->LineCallInfo.Offset = sizeof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS) -
                              offsetof(CO_AF_TAPI_INCOMING_CALL_PARAMETERS, LineCallInfo);
    auto* info = reinterpret_cast<LINE_CALL_INFO*>(b + 160);
    info->ulTotalSize = info->ulNeededSize = info->ulUsedSize = sizeof(LINE_CALL_INFO);
    // Keeps only the low 32 bits of the address, so on a 64-bit system it can serve as an
    // identifier but not be turned back into a pointer.
    info->hLine = uint32_t(reinterpret_cast<uintptr_t>(link));
    info->ulLineDeviceID = link->SapLineID;
    info->ulAddressID = 0;
    info->ulBearerMode = link->BearerMode;
    // In bits per second, unlike the token rates above, which are divided by 8.
    info->ulRate = link->LinkSpeedTx;
    info->ulMediaMode = link->MediaMode;
    info->ulCallParamFlags = 2;
    info->ulCallStates = link->CallStateCaps;
    info->ulCallerIDFlags = info->ulCalledIDFlags = info->ulConnectedIDFlags = 0x40;
    info->ulRedirectionIDFlags = info->ulRedirectingIDFlags = 0x40;
}

// Takes a link already bound to a ringing line and returns success once the VC is active or its
// activation is pending. If the line or the VC cannot be had, the binding is undone so that the
// line can take another call.
NDIS_STATUS SetupIncomingCall(TapiLink* link, IsdnEvent* event) {
    TapiAdapter* a = link->adapter;
    NDIS_STATUS status;
    if (!ndisVcLineAcquireReserved(a, nullptr, link, &status)) {
        tapiLockLink(link, "SetupIncomingCall");
        link->VcFlags &= ~VCF_BOUND;
        tapiUnlockLink(link, "SetupIncomingCall");
        return NDIS_STATUS_RESOURCES;
    }
    DBG_t("Adapter %d Line %d ==> SetupIncoming in `CST_0x%lx`", AL(link), long(link->CallState));
    // ProtocolCmActivateVcComplete chooses its branch by this flag, so it must be set before the
    // activation.
    link->VcFlags |= VCF_INCOMING;
    link->TeardownSent = 0;
    // The event goes into the link first, and the parameter block is then built from the link.
    tapiTranslate(link, event);
    AllocateIncomingCallParameters(link);
    // Cleared so that no handle of an earlier call can be used while the new VC is being created.
    link->NdisVcHandle = nullptr;
    NDIS_HANDLE vc = nullptr;
    NDIS_STATUS s = NdisMCmCreateVc(a->miniportHandle, a->NdisAfHandle, link, &vc);
    if (s != NDIS_STATUS_SUCCESS) {
        DBG_E("Adapter %d Line %d ==> NdisMCmCreateVc fails (0x%X)", AL(link), s);
        tapiLockLink(link, "SetupIncomingCall");
        // Undoes both marks, the binding made before this function and the direction set above.
        link->VcFlags &= ~(VCF_INCOMING | VCF_BOUND);
        tapiUnlockLink(link, "SetupIncomingCall");
        return NDIS_STATUS_RESOURCES;
    }
    // Stored before the activation, because the completion handler offers the call with the handle
    // from the link.
    link->NdisVcHandle = vc;
    auto* params = reinterpret_cast<CO_CALL_PARAMETERS*>(link->inCallParams);
    s = NdisMCmActivateVc(vc, params);
    // The framework will call ProtocolCmActivateVcComplete later. For the caller the set-up has
    // worked, so it gets success and not pending.
    if (s == NDIS_STATUS_PENDING) {
        DBG_t("Adapter %d Line %d ==> NdisMCmActivateVc Pending", AL(link));
        return NDIS_STATUS_SUCCESS;
    }
    // An activation that ended at once, well or badly, goes through the same handler as a delayed
    // one.
    ProtocolCmActivateVcComplete(s, link, params);
    return s;
}

// Continues a call after its VC activation. For an incoming call, success leads to the offer to
// the client, while a failure clears the line or releases the VC, depending on whether the call
// was already OFFERING.
void ProtocolCmActivateVcComplete(NDIS_STATUS status, NDIS_HANDLE h, CO_CALL_PARAMETERS* params) {
    TapiLink* link = checkedLink(h, "ProtocolCmActivateVcComplete");
    if (!link) return;
    tapiDumpCallParameters(params, "ProtocolCmActivateVcComplete");
    if (link->VcFlags & VCF_OUTGOING) {
        TAPI_TODO("Check the implementation!");
        if (status == NDIS_STATUS_SUCCESS) {
            TAPI_CST(link, LINECALLSTATE_CONNECTED);
            link->VcFlags |= VCF_ACTIVE;
            if (params != link->outCallParams)
                DBG_E("Adapter %d Line %d ==> ProtocolCmActivateVcComplete - OutCallParms mismatch %p/%p",
                      AL(link), static_cast<void*>(params), static_cast<void*>(link->outCallParams));
        } else {
            TAPI_TODO("FFS: Drop the call!");
            TAPI_CST(link, LINECALLSTATE_DROP);
            tapiIfDisc(link, ISDN_CAUSE_NORMAL);
            DBG_F("Adapter %d Line %d ==> NdisMCmActivateVc Error=0x%X", AL(link), status);
        }
        NdisCmMakeCallComplete(status, link->NdisVcHandle, nullptr, nullptr, link->outCallParams);
    } else if (link->VcFlags & VCF_INCOMING) {
        if (status == NDIS_STATUS_SUCCESS && params) {
            link->VcFlags |= VCF_ACTIVE;
            // The line offers the call before the client hears of it, so that
            // a client that accepts at once finds it OFFERING.
            if (link->CallState == LINECALLSTATE_IDLE) TAPI_CST(link, LINECALLSTATE_OFFERING);
            DBG_t("Adapter %d Line %d ==> VC=%p AF=%p SAP=%p", AL(link), link->NdisVcHandle,
                  link->adapter->NdisAfHandle, link->NdisSapHandle);
            NDIS_STATUS r =
                NdisCmDispatchIncomingCall(link->NdisSapHandle, link->NdisVcHandle,
                                           reinterpret_cast<CO_CALL_PARAMETERS*>(link->inCallParams));
            // Pending means that the client answers later through the framework; a direct answer
            // is fed into the same handler below.
            if (r == NDIS_STATUS_PENDING) {
                DBG_t("Adapter %d Line %d ==> NdisMCmDispatchIncomingCall Pending", AL(link));
            } else {
                DBG_V("Adapter %d Line %d ==> NdisMCmDispatchIncomingCall completed synchronously with 0x%x",
                      AL(link), r);
                ProtocolCmIncomingCallComplete(r, link, nullptr);
            }
        } else if (link->CallState == LINECALLSTATE_OFFERING) {
            DBG_E("Adapter %d Line %d ==> ActivateVcComplete with Status=0x%X", AL(link), status);
            DBG_t("Adapter %d Line %d ==> ProtocolCmActivateVcComplete - tapiIfDisconnect>>", AL(link));
            // The line is already offering the call, so the network side has to be cleared before
            // the link can go.
            if (tapiIfDisc(link, ISDN_CAUSE_NORMAL) != LAYER_OK) cleanup(link);
            DBG_V("Adapter %d Line %d ==> tapiIfDisconnect is returned. Are we PENDING???", AL(link));
        } else {
            DBG_E("Adapter %d Line %d ==> immediate ActivateVcComplete with Status=0x%X", AL(link), status);
            // No offer was made on the line, so there is nothing to disconnect and only the VC is
            // released.
            ndisVcLineErrorRelease(link);
        }
    } else {
        DBG_E("Adapter %d Line %d ==> ProtocolCmActivateVcComplete - IN/OUT?", AL(link));
    }
}

// Acts on the client's answer according to the current line state, because the network may have
// cleared the call in the meantime. A refusal's status is only logged; it does not change which
// branch is taken.
void ProtocolCmIncomingCallComplete(NDIS_STATUS status, NDIS_HANDLE h, CO_CALL_PARAMETERS* params) {
    TapiLink* link = checkedLink(h, "ProtocolCmIncomingCallComplete");
    if (!link) return;
    TapiAdapter* a = link->adapter;
    TAPI_STATES(link);
    DBG_t("Adapter %d Line %d ==> IncomingCallComplete VC=%p `CST_0x%lx` Status=0x%x", AL(link),
          link->NdisVcHandle, long(link->CallState), status);
    tapiDumpIncomingCallParameters(params, "ProtocolCmIncomingCallComplete");
    if (status != NDIS_STATUS_SUCCESS) {
        switch (status) {
        case NDIS_STATUS_FAILURE:
            DBG_V("Adapter %d Line %d ==> AF or SAP is currently in the process of closing!", AL(link));
            break;
        case NDIS_STATUS_RESOURCES:
            DBG_V("Adapter %d Line %d ==> Client was unable to dynamically allocate resources required!",
                  AL(link));
            break;
        case NDIS_STATUS_INVALID_DATA:
            DBG_V("Adapter %d Line %d ==> Call parameters specified were invalid!", AL(link));
            break;
        default:
            DBG_E("Adapter %d Line %d ==> ProtocolCmIncomingCallComplete illegal Status(0x%x)!", AL(link),
                  status);
            break;
        }
    }
    uint32_t state = link->CallState;
    if (status == NDIS_STATUS_SUCCESS) {
        switch (state) {
        case LINECALLSTATE_OFFERING:
            // Set before the layer is asked, so that whatever the layer reports during the accept
            // finds the line ACCEPTED.
            TAPI_CST(link, LINECALLSTATE_ACCEPTED);
            DBG_t("Adapter %d Line %d ==> ProtocolCmIncomingCallComplete - tapiIfAccept>>", AL(link));
            if (tapiIfAccept(link) != LAYER_OK) {
                DBG_E("Adapter %d Line %d ==> CallComplete: tapiIfAccept fails", AL(link));
                // The client has already said yes, so it must be told that the call is gone, and
                // the line is cleared separately.
                InitiateCallTeardown(link);
                discOrCleanup(link);
            }
            // Counts the client's acceptances on an offering line, for the line and for the
            // adapter.
            ++link->stats.TotalAnswers;
            ++a->stats.TotalAnswers;
            break;
        case LINECALLSTATE_IDLE:
            TAPI_TODO("ACCEPT in LINECALLSTATE_IDLE state");
            InitiateCallTeardown(link);
            break;
        case LINECALLSTATE_DISCONNECTED:
            // The network cleared the call before the client accepted. No disconnect is needed,
            // only the notice to the client.
            InitiateCallTeardown(link);
            break;
        default:
            DBG_F("Adapter %d Line %d ==> ACCEPT - currently `CST_0x%lx`", AL(link), long(state));
            TAPI_TODO("InitiateCallTeardown(Link);");
            discOrCleanup(link);
            break;
        }
        return;
    }
    switch (state) {
    case LINECALLSTATE_IDLE:
        TAPI_TODO("same as for OFFERING state?");
        // The line is moved to OFFERING first, so that the disconnect starts from the state of an
        // offered call.
        TAPI_CST(link, LINECALLSTATE_OFFERING);
        discOrCleanup(link);
        DBG_V("Adapter %d Line %d ==> tapiIfDisconnect is returned. Are we PENDING???", AL(link));
        break;
    case LINECALLSTATE_OFFERING:
        DBG_E("Adapter %d Line %d ==> BUMMER - immediate IncomingCallComplete (Status=0x%X)", AL(link),
              status);
        discOrCleanup(link);
        DBG_V("Adapter %d Line %d ==> tapiIfDisconnect is returned. Are we PENDING???", AL(link));
        ndisVcLineErrorRelease(link);
        break;
    case LINECALLSTATE_DISCONNECTED:
        TAPI_TODO("Nothing?");
        // The network cleared the offer before the client refused it: the
        // line below is idle already and no close from the client will come
        // for a call it refused, so the call manager's VC goes here.
        if (link->VcFlags & VCF_INCOMING) {
            DBG_t("Adapter %d Line %d ==> cleared offer refused, release VC=%p", AL(link),
                  link->NdisVcHandle);
            ndisVcLineErrorRelease(link);
        }
        break;
    default:
        DBG_E("Adapter %d Line %d ==> immediate IncomingCallComplete with Status=0x%X", AL(link), status);
        ndisVcLineErrorRelease(link);
        break;
    }
}

// ---- the rest of the handlers
// ------------------------------------------------------------------------------

NDIS_STATUS ProtocolCmModifyCallQoS(NDIS_HANDLE h, CO_CALL_PARAMETERS* params) {
    TapiLink* link = checkedLink(h, "ProtocolCmModifyCallQoS");
    if (!link) return NDIS_STATUS_TAPI_INVALPARAM;
    DBG_t("Adapter %d Line %d ==> VC=%p CST_0x%lx`", AL(link), link->NdisVcHandle, long(link->CallState));
    tapiDumpCallParameters(params, "ProtocolCmModifyCallQoS");
    TAPI_TODO("What do you want to do with this request?");
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ProtocolCoRequest(NDIS_HANDLE h, NDIS_HANDLE vcContext, NDIS_HANDLE partyContext,
                              NDIS_REQUEST* request) {
    if (!checkedAdapter(h, "ProtocolCoRequest")) return NDIS_STATUS_TAPI_INVALPARAM;
    if (partyContext) TAPI_TODO("ProtocolPartyContext is given!");
    // The OID requests are served by the miniport's request handler.
    if (!tapiCoRequestHandler) return NDIS_STATUS_NOT_SUPPORTED;
    return tapiCoRequestHandler(h, vcContext, request);
}

void ProtocolCoRequestComplete(NDIS_STATUS, NDIS_HANDLE, NDIS_HANDLE, NDIS_HANDLE, NDIS_REQUEST*) {
    TAPI_TODO("MCM's don't typically need this!");
}

// ---- registration tables
// --------------------------------------------------------------------------------------

void tapiFillCallManagerCharacteristics(NDIS_CALL_MANAGER_CHARACTERISTICS* c) {
    // Slots that are not filled below stay null.
    std::memset(c, 0, sizeof *c);
    // Version 5.1 goes with this layout of the handler table and must match it.
    c->MajorVersion = 5;
    c->MinorVersion = 1;
    c->CmCreateVcHandler = ProtocolCoCreateVc;
    c->CmDeleteVcHandler = ProtocolCoDeleteVc;
    c->CmOpenAfHandler = ProtocolCmOpenAf;
    c->CmCloseAfHandler = ProtocolCmCloseAf;
    c->CmRegisterSapHandler = ProtocolCmRegisterSap;
    c->CmDeregisterSapHandler = ProtocolCmDeregisterSap;
    c->CmMakeCallHandler = ProtocolCmMakeCall;
    c->CmCloseCallHandler = ProtocolCmCloseCall;
    // The handlers for incoming-call, activation and deactivation completion are also called
    // directly in this code, so a change to one of them affects both ways in.
    c->CmIncomingCallCompleteHandler = ProtocolCmIncomingCallComplete;
    c->CmActivateVcCompleteHandler = ProtocolCmActivateVcComplete;
    c->CmDeactivateVcCompleteHandler = ProtocolCmDeactivateVcComplete;
    c->CmModifyCallQoSHandler = ProtocolCmModifyCallQoS;
    c->CmRequestHandler = ProtocolCoRequest;
    c->CmRequestCompleteHandler = ProtocolCoRequestComplete;
}

void tapiFillCoMiniportHandlers(NDIS_CO_MINIPORT_HANDLERS* m) {
    std::memset(m, 0, sizeof *m);
    // Activation and deactivation reach the miniport through this table, separately from the call
    // manager's completion handlers for the same VC.
    m->CoActivateVcHandler = wmpCoActivateVc;
    m->CoDeactivateVcHandler = wmpCoDeactivateVc;
    m->CoSendPacketsHandler = MiniportCoSendPackets;
    m->ReturnPacketHandler = wmpReturnPacket;
    m->CancelSendPacketsHandler = wmpCancelSendPackets;
}
