// IDI binding of an adapter instance: reads the instance's card and line
// counts, binds its controllers through the add function of their kind, asks
// their state and features, and carries the line layers' requests to them.
//
// This first form reads the card type, line and controller counts and the
// used lines of each controller; switch types, own numbers and run-time
// reconfiguration follow with the number readers.
#include "ial/idi_binding.h"
#include "ial/ial_decode.h"

#include "ial/ial_trace.h"
#include "sys/env.h"

#include <cstdio>
#include <cstring>

IdiAdapterEntry idiAdapters[IAL_MAX_ADAPTERS];
static uint32_t idiBoundCount;
static IdiBindingOps g_ops;

void idiSetBindingOps(const IdiBindingOps* ops) {
    if (ops)
        g_ops = *ops;
    else
        g_ops = IdiBindingOps{};
}

void idiSyncRequest(IdiRequestFunc request, ENTITY* block) {
    if (request) request(block);
}

namespace {

// Reads one number of the environment: registry first, then the
// configuration library. Returns true when found.
bool readNumber(NDIS_HANDLE cfg, uint32_t adapterIndex, const char* regName, const char* libName, uint32_t* value) {
    EnvEntry e{regName, ENV_TYPE_ULONG, 0, value, sizeof(uint32_t), 0};
    if (cfg && sys_ParseEnv(cfg, &e) == 0) {
        IAL_R("idiInit - %s = 0x%lx", libName, static_cast<unsigned long>(*value));
        return true;
    }
    EnvEntry l{libName, ENV_TYPE_ULONG, 0, value, sizeof(uint32_t), 0};
    if (sys_ParseCfglib(adapterIndex, &l) == 0) {
        IAL_R("idiInit - %s = 0x%lx", libName, static_cast<unsigned long>(*value));
        return true;
    }
    IAL_R("idiInit - environment variable '%s' not found !!", libName);
    return false;
}

uint32_t busTypeToNdis(uint32_t busType) {
    switch (busType) {
    case 1: return 1;
    case 4: return 3;
    case 3:
    case 9: return 5;
    case 2: return 8;
    case 5:
    case 6:
    case 7: return 15;
    default:
        IAL_E("Unsupported bustype %d from cardtype", static_cast<int>(busType));
        return 0;
    }
}

} // namespace

int idiInit(IalConfigRecord* cfg) {
    const uint32_t index = cfg->lineIdBase >> 16;
    if (index >= IAL_MAX_ADAPTERS) return -1;
    IdiAdapterEntry& ent = idiAdapters[index];
    ent = IdiAdapterEntry{};

    uint32_t cardType = 0xFFFFFFFF, wanEndpoints = 2, numD = 1, loopback = 0;
    readNumber(cfg->configHandle, index, "VendorSpecific\\CardTypeNum", "CardTypeNum", &cardType);
    readNumber(cfg->configHandle, index, "WanEndpoints", "WanEndpoints", &wanEndpoints);
    readNumber(cfg->configHandle, index, "IsdnNumDChannels", "IsdnNumDChannels", &numD);
    readNumber(cfg->configHandle, index, "VendorSpecific\\LoopBack", "LoopBack", &loopback);
    ent.loopback = loopback;
    ent.protocol = 0;

    uint32_t lines = wanEndpoints ? wanEndpoints : 1;
    if (cardType == 0 || cardType == 0xFFFFFFFF || cardType == 0xFFFFFFFE) {
        ent.Cardtype = IDI_CARDTYPE_VIRTUAL;
        ent.Controller = 1;
        ent.Lines = lines;
        ent.kind = IDI_KIND_VIRTUAL;
        IAL_R("idiInit ==> virtual card type with %d lines", static_cast<int>(lines));
    } else if (cardType > 118) {
        IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
        return -1;
    } else {
        IdiCardRow row{};
        if (!g_ops.cardRow || !g_ops.cardRow(cardType, &row) || row.controllers == 0) {
            IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
            return -1;
        }
        ent.row = row;
        ent.hasRow = true;
        ent.Cardtype = cardType;
        if (cardType == IDI_CARDTYPE_MTPX) {
            ent.kind = IDI_KIND_VIRTUAL;
            ent.Controller = row.controllers;
            ent.Lines = lines;
        } else {
            if (numD != row.controllers) {
                IAL_F("idiInit ==> NumDChannels don't match with cardtype(%d/%d)", static_cast<int>(numD),
                      static_cast<int>(row.controllers));
                return -1;
            }
            ent.kind = row.family == 1 ? IDI_KIND_PASSIVE : IDI_KIND_ACTIVE;
            ent.Controller = row.controllers;
            ent.Lines = row.bChannels * row.controllers;
        }
    }
    if (ent.Controller > IAL_MAX_CONTROLLERS) {
        IAL_F("idiInit ==> unknown/unsupported card type %ld", static_cast<long>(cardType));
        return -1;
    }
    if (lines > IAL_MAX_LINES) {
        IAL_E("idiInit - restricted access to %d ports", static_cast<int>(IAL_MAX_LINES));
        lines = IAL_MAX_LINES;
    }

    // Used lines of each controller: its LineEndPoints, by default all its channels.
    const uint32_t perController = ent.Lines / ent.Controller;
    for (uint32_t i = 0; i < ent.Controller; ++i) {
        char name[64], regName[64];
        std::snprintf(name, sizeof name, "%u\\LineEndPoints", i);
        std::snprintf(regName, sizeof regName, "%u\\LineEndPoints", i);
        uint32_t used = perController;
        if (!readNumber(cfg->configHandle, index, regName, name, &used)) {
            IAL_R("idiInit - environment variable '%s' not found !! ==> assume %d B-channels", name,
                  static_cast<int>(perController));
            used = perController;
        }
        ent.usedLines[i] = static_cast<uint8_t>(used > 255 ? 255 : used);
    }

    ent.miniportHandle = cfg->miniportHandle;
    std::snprintf(ent.DriverName, sizeof ent.DriverName, "Telbrix");
    ++idiBoundCount;
    cfg->numControllers = ent.Controller;
    cfg->numLines = lines;
    std::memcpy(cfg->usedLines, ent.usedLines, sizeof cfg->usedLines);
    IAL_R("idiInit - Adapter %d (%s) - (prot %d) number of B channels is %d/%d", static_cast<int>(index),
          ent.kind == IDI_KIND_VIRTUAL ? "virtual" : "card", static_cast<int>(ent.protocol),
          static_cast<int>(lines), static_cast<int>(ent.Lines));
    return 0;
}

void ialSetCardInfo(IAL_CONTEXT* ctx) {
    const IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(ctx)];
    HwCardInfo* c = ctx->hwInfo->cardInfo;
    std::memset(c, 0, sizeof *c);
    if (ent.Cardtype == IDI_CARDTYPE_VIRTUAL) {
        c->Cardtype = 0xFFFE;
        c->bearerMask = 0xB4B;
        c->Bustype = 0;
    } else {
        c->Cardtype = static_cast<uint16_t>(ent.Cardtype);
        uint32_t mask = 0x9;
        if (ent.row.features & 0x1) mask |= 0x40;
        if (ent.row.features & 0x2) mask |= 0x2;
        if (ent.row.features & 0x8) mask |= 0x300;
        if (ent.row.features & 0x10) mask |= 0x800;
        c->bearerMask = mask;
        c->Bustype = ent.Cardtype == IDI_CARDTYPE_MTPX ? 0 : busTypeToNdis(ent.row.busType);
    }
    c->bearerMask &= 0x7FFFF;
    c->NumBChannels = static_cast<uint16_t>(ent.Lines);
    c->Protocol = ent.protocol;
    for (uint32_t i = 1; i < ctx->numControllers; ++i) ctx->hwInfo->cardInfo[i] = *c;
    idiAdapters[ialAdapterIndex(ctx)].cardInfo = c;
}

int sys_IdiInit(IAL_CONTEXT* ctx) {
    const uint32_t index = ialAdapterIndex(ctx);
    IdiAdapterEntry& ent = idiAdapters[index];
    HwCardInfo* card0 = ctx->hwInfo->cardInfo;
    if (!ent.loopback) {
        int ok = 0;
        if (g_ops.addDevice) {
            IAL_L("idiInit - AddDevice adapter=%d DeviceKey=%s mpHandle=%p", static_cast<int>(index), ent.DriverName,
                  ent.miniportHandle);
            ok = g_ops.addDevice(ent.kind, ent.handles, ent.requests, ent.DriverName, index);
        }
        if (!ok) {
            char inst[16];
            std::snprintf(inst, sizeof inst, "%u", index);
            DBG_EVENT(EVENT_HARDWARE_INIT_FAILED, ent.DriverName, inst, static_cast<const char*>(nullptr));
            ent.miniportHandle = nullptr;
            ent.Controller = 0;
            ent.Lines = 0;
            ent.protocol = 0;
            ent.Cardtype = 0;
            return -1;
        }
    }
    card0->started = card0;
    if (ent.loopback) {
        for (uint32_t i = 0; i < ctx->numLines; ++i) {
            ctx->ilinks[i].sigId = 0;
            ctx->ilinks[i].state = ISDN_LINK_DEAD;
        }
        return 0;
    }
    ENTITY sync{};
    uint8_t* b = idiSyncBytes(&sync);
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    b[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_FULL_POWER;
    idiSyncPutU32(&sync, IDI_SYNC_RECONF_PROT_OFS, ent.protocol);
    idiSyncRequest(ent.requests[0], &sync);
    uint8_t answer = b[IDI_SYNC_STATUS_ANS_OFS];
    if (answer == DRIVER_STATUS_OK) {
        uint32_t ct = idiSyncGetU32(&sync, IDI_SYNC_STATUS_INFO_OFS);
        ent.Cardtype = ct;
        card0->Cardtype = static_cast<uint16_t>(ct);
    } else if (answer == 0) {
        ENTITY ctq{};
        ctq.Rc = IDI_SYNC_REQ_CARD_TYPE;
        idiSyncRequest(ent.requests[0], &ctq);
        IAL_L("sys_IdiInit - virtual/real cardtype=%d/%d,", static_cast<int>(ent.Cardtype),
              static_cast<int>(idiSyncGetU32(&ctq, IDI_SYNC_CARD_TYPE_OFS)));
    } else {
        IAL_F("sys_IdiInit - illegal xdi state=0x%x", answer);
        return -1;
    }
    uint8_t features[2] = {0, 0};
    ENTITY xf{};
    xf.Rc = IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES;
    idiSyncPutU32(&xf, IDI_SYNC_XFEAT_LEN_OFS, sizeof features);
    idiSyncPutPtr(&xf, IDI_SYNC_XFEAT_BUF_OFS, features);
    idiSyncRequest(ent.requests[0], &xf);
    if (features[0] & IDI_XFEATURES_VALID) {
        if (features[0] & WIDE_ID) {
            card0->extended_features |= WIDE_ID;
            IAL_L("sys_IdiInit - XDI provides WIDE_ID feature");
        }
        if (features[0] & NO_CANCEL_RC) {
            card0->extended_features |= NO_CANCEL_RC;
            IAL_L("sys_IdiInit - XDI provides NO_CANCEL_RC feature");
        }
    } else {
        IAL_F("sys_IdiInit - IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES failed!");
    }
    for (uint32_t i = 1; i < ctx->numControllers; ++i) {
        ctx->hwInfo->cardInfo[i].extended_features = card0->extended_features;
        IAL_L("sys_IdiInit - [%d].extended_features=0x%x", static_cast<int>(i), card0->extended_features);
    }
    return 0;
}

void sys_IdiRequest(iLnk* line, ENTITY* e) {
    const uint32_t index = line->lineId >> 16;
    if (index >= IAL_MAX_ADAPTERS) return;
    IdiAdapterEntry& ent = idiAdapters[index];
    if (ent.loopback) return;
    IdiRequestFunc f = line->ctrlIndex < IAL_MAX_CONTROLLERS ? ent.requests[line->ctrlIndex] : nullptr;
    if (!f) {
        IAL_F("sys_IdiRequest - Card %d ==> request function missing", static_cast<int>(index));
        return;
    }
    f(e);
}

int sys_IdiRunning(iLnk* line) {
    const uint32_t index = line->lineId >> 16;
    if (index >= IAL_MAX_ADAPTERS) return 0;
    const IdiAdapterEntry& ent = idiAdapters[index];
    if (ent.loopback) return 1;
    if (!line->card || !ent.requests[line->ctrlIndex]) return 0;
    if (line->adapter && line->adapter->hwInfo->cardInfo[0].bearerMask) return 1;
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    idiSyncBytes(&sync)[IDI_SYNC_STATUS_REQ_OFS] = DRIVER_STATUS_FULL_POWER;
    idiSyncRequest(ent.requests[line->ctrlIndex], &sync);
    uint8_t a = idiSyncBytes(&sync)[IDI_SYNC_STATUS_ANS_OFS];
    if (a != DRIVER_STATUS_OK) IAL_E("sys_IdiRunning - illegal xdi state=0x%x", a);
    return 1;
}

void sys_IdiConfigureOad(Link* link, iLnk* line, IAL_CONTEXT* ctx, bool firstOfController) {
    (void)line;
    (void)firstOfController;
    link->oadLen = 0;
    link->osaLen = 0;
    link->oad[0] = 0;
    link->osa[0] = 0;
    link->flag_range_check = 3;
    if (ctx && ctx->numberTables && link->ctrlIndex < ctx->numControllers)
        link->numberTable = ctx->numberTables + link->ctrlIndex * IAL_NUMBER_ENTRIES;
}

void sys_IdiHalt(IAL_CONTEXT* ctx) {
    const uint32_t index = ialAdapterIndex(ctx);
    IdiAdapterEntry& ent = idiAdapters[index];
    if (ent.miniportHandle != ctx->miniportHandle) return;
    if (ent.loopback) {
        IAL_L("Halt of loopback adapter # %d completed", static_cast<int>(index));
    } else {
        if (g_ops.removeDevice && ent.handles[0]) g_ops.removeDevice(ent.kind, ent.handles[0]);
        IAL_L(ent.kind == IDI_KIND_VIRTUAL ? "Halt of virtual adapter # %d completed"
                                           : "Halt of IDI Adapter # %d completed",
              static_cast<int>(index));
    }
    ent = IdiAdapterEntry{};
    if (idiBoundCount) --idiBoundCount;
}

void idiRemoveAdapter(IdiRequestFunc request) {
    if (!request) {
        IAL_F("idiRemoveAdapter - empty request!");
        return;
    }
    ENTITY q{};
    q.Rc = IDI_SYNC_REQ_NAME;
    request(&q);
    char gone[IDI_SYNC_NAME_MAX + 1] = {};
    std::memcpy(gone, idiSyncBytes(&q) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
    for (uint32_t a = 0; a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            if (!ent.requests[c] || ent.requests[c] == dummy_request) continue;
            ENTITY n{};
            n.Rc = IDI_SYNC_REQ_NAME;
            ent.requests[c](&n);
            char name[IDI_SYNC_NAME_MAX + 1] = {};
            std::memcpy(name, idiSyncBytes(&n) + IDI_SYNC_PARAM, IDI_SYNC_NAME_MAX);
            if (std::strcmp(name, gone) == 0) {
                IAL_L(ent.kind == IDI_KIND_VIRTUAL ? "Adapter %d Controller %d ==> virtual %s is removed"
                                                   : "Adapter %d Controller %d ==> %s is removed",
                      static_cast<int>(a), static_cast<int>(c), name);
                ent.requests[c] = dummy_request;
                return;
            }
        }
    }
}

int idiAdapterChanged(LineID id, IdiRequestFunc request, int changed) {
    // The pointer came out of an indication: it is matched against what the
    // binding handed out and never called.
    if (!request) return 0;
    for (uint32_t a = 0; a < IAL_MAX_ADAPTERS; ++a) {
        IdiAdapterEntry& ent = idiAdapters[a];
        if (!ent.miniportHandle) continue;
        for (uint32_t c = 0; c < ent.Controller && c < IAL_MAX_CONTROLLERS; ++c) {
            if (ent.requests[c] != request || request == dummy_request) continue;
            IAL_L("Adapter %d Controller %d ==> adapter changed (%d), Line 0x%x", static_cast<int>(a),
                  static_cast<int>(c), changed, static_cast<unsigned>(id));
            if (changed) ent.cardFailure |= 1;
            return 1;
        }
    }
    IAL_E("idiAdapterChanged - Line 0x%x ==> unknown request %p ignored", static_cast<unsigned>(id),
          reinterpret_cast<void*>(request));
    return 0;
}
