// Adding and removing active boards: the board block with one IoAdapter per
// controller and its entity tables, the adapter slots the controllers take,
// the choice of the board family, the add sequence and the removal.
#include "xdi/analog_board.h"
#include "xdi/board_resources.h"
#include "xdi/bri_board.h"
#include "xdi/cfg.h"
#include "xdi/card_trace.h"
#include "xdi/cfg_mif.h"
#include "xdi/firmware.h"
#include "xdi/io_adapter.h"
#include "xdi/mpri_board.h"
#include "xdi/ovad_client.h"
#include "xdi/pri3_board.h"
#include "xdi/pri_board.h"
#include "xdi/qbri_board.h"

#include "platform/device_props.h"
#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/cfg_readers.h"
#include "sys/wmp/slots.h"

#include <cctype>
#include <cstdio>
#include <cstring>

uint32_t xdiBoardCount;

// The adapter layer's version, shown in the banner of the first board.
constexpr const char* kXdiVersion = "1.0";
constexpr const char* kXdiBuild = "2026-12-16 12:00:00";

namespace {

XdiFamilyPrepare g_familyOverride[kCardTypeCount];

enum class Family : uint8_t { None, PortBri, QuadBri, QuadBri2, Pri, Pri2, Pri3, Analog, MultiPri };

Family familyOf(uint32_t type) {
    auto in = [type](uint32_t lo, uint32_t hi) { return type >= lo && type <= hi; };
    switch (type) {
    case 21: return Family::PortBri;
    case 22: case 52: return Family::QuadBri;
    case 53: case 55: case 60: case 61: case 63: case 87: case 88: return Family::QuadBri2;
    case 23: case 24: case 25: case 43: return Family::Pri;
    case 54: case 56: return Family::Pri2;
    case 77: case 78: case 89: case 90: case 92: case 93: return Family::Analog;
    case 79: case 81: case 83: case 85: return Family::MultiPri;
    default: break;
    }
    if (in(99, 103)) return Family::QuadBri2;
    if (in(70, 75) || in(94, 98) || in(115, 118)) return Family::Pri3;
    if (in(104, 109)) return Family::Analog;
    if (in(110, 114)) return Family::MultiPri;
    return Family::None;
}

// Card types whose boards keep a controller list even with one controller.
bool listAlways(uint32_t type) {
    switch (type) {
    case 0x3C: case 0x3D: case 0x3F: case 0x57: case 0x65: case 0x66: case 0x67: case 0x70: return true;
    case 0x6E: return true; // card type 110: a one-controller multi-PRI board needs its list too
    default: return false;
    }
}

// The last four characters of a device key (all of a shorter one).
const char* keyTail(const char* key) {
    size_t n = key ? std::strlen(key) : 0;
    return n > 4 ? key + n - 4 : (key ? key : "");
}

bool needsNewName(const char* name) {
    size_t n = std::strlen(name);
    if (n == 0) return true;
    if (name[0] == '#' && name[1] == '0') return true;
    return !std::isprint(static_cast<unsigned char>(name[n - 1]));
}

IoAdapter* controllerOf(IoAdapter* master, uint32_t i) {
    return master + i;
}

// Controller i's request function: a multiplexer named by its "BindTo", or
// its own stub.
IdiRequestFunc requestFunctionOf(IoAdapter* c, const char* deviceKey) {
    IdiRequestFunc own = xdiRequestStubs[c->slot];
    if ((c->cardMode & 0x0F) == 3) return own;
    char lineKey[12];
    SoUintToStr(c->controllerIndex, lineKey);
    char bindTo[256] = {};
    VeGetMtpxLineCfg(c->adapterIndex, deviceKey, lineKey, bindTo);
    char fromLib[32];
    std::memcpy(fromLib, bindTo, sizeof fromLib);
    fromLib[sizeof fromLib - 1] = 0;
    if (VeGetCfglibMtpx(c->adapterIndex, c->controllerIndex, fromLib)) std::memcpy(bindTo, fromLib, sizeof fromLib);
    if (!bindTo[0]) return own;
    char name[64];
    if (std::strcmp(bindTo, "Mtpx") == 0)
        std::snprintf(name, sizeof name, "Mtpx%.28s", c->Name);
    else
        std::snprintf(name, sizeof name, "%.63s", bindTo);
    IdiRequestFunc mux = ovad_get_request(name);
    if (!mux) return own;
    DBG_L("AddDevice - idiRequest[%d]=%p instead of %p", int(c->controllerIndex), reinterpret_cast<void*>(mux),
          reinterpret_cast<void*>(own));
    return mux;
}

void freeBoard(IoAdapter* master) {
    if (master->controllerList) {
        void* list = master->controllerList;
        sys_FreeMem(&list, "xdi");
    }
    if (master->familyRelease) master->familyRelease(master);
    void* block = master;
    sys_FreeMem(&block, "xdi");
}

} // namespace

void xdiSetFamilyOverride(uint32_t cardType, XdiFamilyPrepare prepare) {
    if (cardType < kCardTypeCount) g_familyOverride[cardType] = prepare;
}

int prepare_functions(IoAdapter* master) {
    uint32_t type = master->cardType;
    if (type >= kCardTypeCount) {
        DBG_F("AddDevice ==> unsupported or invalid cardtype %d", int(type));
        return 0;
    }
    const char* model = master->cardProperties.modelName ? master->cardProperties.modelName : "";
    Family f = familyOf(type);
    XdiFamilyPrepare prepare = g_familyOverride[type];
    if (f == Family::None && !prepare) {
        DBG_F("AddDevice ==> unsupported board '%s'", model);
        return 0;
    }
    if ((f == Family::QuadBri2 || f == Family::MultiPri) && !master->controllerList) {
        DBG_F("prepare_functions - %s QuadroList is missing!", model);
        return 0;
    }
    if (f != Family::Pri3 && f != Family::MultiPri)
        for (uint32_t i = 0; i < master->controllerCount; ++i) controllerOf(master, i)->vidiMode = 0;
    if (!prepare) {
        switch (f) {
        case Family::Pri: prepare = prepare_pri_functions; break;
        case Family::Pri2: prepare = prepare_pri2_functions; break;
        case Family::PortBri: prepare = prepare_bri_functions; break;
        case Family::Analog: prepare = prepare_analog_functions; break;
        case Family::QuadBri: prepare = prepare_qBri_functions; break;
        case Family::QuadBri2: prepare = prepare_qBri2_functions; break;
        case Family::MultiPri: prepare = prepare_qPri_functions; break;
        case Family::Pri3: prepare = prepare_pri3_functions; break;
        default: break;
        }
    }
    if (!prepare) {
        // The product families of the board designs come with their own code.
        DBG_F("AddDevice ==> unsupported board '%s'", model);
        return 0;
    }
    return prepare(master) ? 1 : 0;
}

IoAdapter* IoAdapterAlloc(CardCfg* cfg) {
    if (!cfg) {
        DBG_F("IoAdapterAlloc - empty parameter!");
        return nullptr;
    }
    const CardProperties* row = cardPropertiesOf(cfg->cardType);
    if (!row) {
        DBG_F("AddDevice ==> unsupported or invalid cardtype %d", int(cfg->cardType));
        return nullptr;
    }
    uint32_t entities = row->entities;
    if (!entities) {
        DBG_L("AddDevice - cardtype %s", row->modelName);
        entities = row->bChannels <= 2 ? 32 : 252;
    }
    if (entities > kXdiMaxEntitySlots) entities = kXdiMaxEntitySlots;
    DBG_L("AddDevice - reserve %d entities/adapter", int(entities));
    uint32_t n = row->controllers ? row->controllers : 1;
    size_t recordBytes = sizeof(IoAdapter) * n;
    size_t bytes = recordBytes + sizeof(XdiEntitySlot) * entities * n;
    auto* master = static_cast<IoAdapter*>(sys_AllocMem(uint32_t(bytes), "xdi"));
    if (!master) return nullptr;
    auto* tables = reinterpret_cast<XdiEntitySlot*>(reinterpret_cast<uint8_t*>(master) + recordBytes);
    IoAdapter** list = nullptr;
    if (n > 1 || listAlways(cfg->cardType)) {
        list = static_cast<IoAdapter**>(sys_AllocMem(uint32_t(sizeof(IoAdapter*) * 8), "xdi"));
        if (!list) {
            void* block = master;
            sys_FreeMem(&block, "xdi");
            return nullptr;
        }
    }
    master->controllerList = list;
    master->controllerCount = n;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t slot = 0;
        while (slot < kXdiMaxAdapters && xdiAdapterTable[slot]) ++slot;
        if (slot == kXdiMaxAdapters) {
            DBG_F("AddDevice - support only %d instances", int(kXdiMaxAdapters));
            for (uint32_t k = 0; k < i; ++k) xdiAdapterTable[controllerOf(master, k)->slot] = nullptr;
            freeBoard(master);
            return nullptr;
        }
        IoAdapter* c = controllerOf(master, i);
        c->controllerList = list;
        if (list) list[i] = c;
        std::snprintf(c->Name, sizeof c->Name, "#0 %.28s", row->modelName);
        c->cardProperties = *row;
        c->cardType = cfg->cardType;
        if (row->cardFamily != CARD_FAMILY_PASSIVE) {
            c->maxEntities = uint16_t(entities);
            c->channels = row->bChannels;
            c->entityTable = tables + size_t(entities) * i;
        }
        c->io.adapter = c;
        c->request = IdiRequest;
        c->slot = slot;
        c->controllerCount = n;
        c->controllerIndex = i;
        c->protocolId = 0xFFFFFFFFu;
        xdiAdapterTable[slot] = c;
        c->serialNumber = cfg->serialNumber;
        c->disabledDspMask = cfg->disabledDspMask;
        c->adapterTestMask = cfg->adapterTestMask;
        c->disableIoPort = cfg->disableIoPort;
        c->unmapUnusedMem = cfg->unmapUnusedMem;
        c->vidiMode = cfg->vidiMode;
        c->cardMode = cfg->cardMode;
        // Behind a maintenance driver of the current interface (both
        // old-interface words 0) a controller of mode 0 runs in mode 1, which
        // registers no board tracing of its own.
        if (dbgDriverHandle.oldWord1 == 0 && dbgDriverHandle.oldWord2 == 0 && (c->cardMode & 0x0F) == 0) {
            c->cardMode |= 1;
            DBG_L("%s ==> Change CardMode to 0x%x", c->Name, c->cardMode);
        }
    }
    if (!prepare_functions(master)) {
        for (uint32_t k = 0; k < n; ++k) xdiAdapterTable[controllerOf(master, k)->slot] = nullptr;
        freeBoard(master);
        return nullptr;
    }
    cfg->vidiMode = master->vidiMode;
    DBG_L("AddDevice - %s with %d controller OK", row->modelName, int(n));
    return master;
}

int xdiAddDevice(IdiRequestFunc* requests, IoAdapter** adapters, const char* deviceKey,
                 const CmResourceList* raw, const CmResourceList* translated, uint32_t adapterIndex) {
    return AddDevice(requests, adapters, deviceKey, raw, translated, adapterIndex);
}

int AddDevice(IdiRequestFunc* requests, IoAdapter** adapters, const char* deviceKey, const CmResourceList* raw,
              const CmResourceList* translated, uint32_t a) {
    XdiServiceAdapterInit("TELBRIX");
    IoAdapter* m = nullptr;
    CardCfg cfg{};
    auto fail = [&]() {
        CleanupAdapter(m);
        DBG_F("AddDevice - WMP Adapter %d failed", int(a));
        return 0;
    };
    if (!requests || !adapters || !deviceKey || !raw || !translated) {
        DBG_F("AddDevice - NULL arg");
        return fail();
    }
    if (VeGetCardPropertiesSize() != sizeof(CardProperties)) {
        DBG_F("AddDevice - CardProperties entry sizes are unequal in driver and library!");
        return fail();
    }
    if (!VeGetCfg(a, deviceKey, &cfg)) {
        DBG_F("VeGetCfg(%s) ==> failed", deviceKey);
        return fail();
    }
    if (!VeGetCfglib(a, &cfg)) {
        DBG_F("VeGetCfglib ==> failed");
        return fail();
    }
    if (cfg.cardType >= kCardTypeCount) {
        DBG_F("AddDevice - unsupported or illegal cardtype %d", int(cfg.cardType));
        return fail();
    }
    if (xdiBoardCount == 0)
        DBG_L("TOLVRIN - IDI Drivers for Windows NT idi/nt/5 %s (%s)", kXdiVersion, kXdiBuild);
    xdiSetDriverDirectory(cfg.installDir);
    DBG_L("AddDevice - driver directory is %s", xdiDriverDirectory());

    m = IoAdapterAlloc(&cfg);
    if (!m) return fail();
    ++xdiBoardCount;
    xdiInstanceAdd(a, cfg.xdiDpcTimer);
    for (uint32_t i = 0; i < m->controllerCount; ++i) controllerOf(m, i)->adapterIndex = a;
    DBG_L("AddDevice - WMP Adapter %d", int(a));

    std::memset(m->mappedWindows, 0, sizeof m->mappedWindows);
    m->busData = 0;
    if (!m->resources || !m->resources(m, raw, translated)) return fail();
    DBG_L("IRQ %d Addr %p Cfg %p Ctl %p Rst %p Prom %p", int(m->interruptLevel), static_cast<void*>(m->ram),
          nullptr, nullptr, nullptr, nullptr);

    for (uint32_t i = 0; i < m->controllerCount; ++i) {
        IoAdapter* c = controllerOf(m, i);
        DBG_L("AddDevice - WMP Adapter %d Controller %d", int(a), int(i));
        std::memset(c->Name, 0, sizeof c->Name);
        if (!GetConfig(c, deviceKey) || !GetCfglibConfig(c)) return fail();
        if (needsNewName(c->Name)) {
            if (c->controllerList)
                std::snprintf(c->Name, sizeof c->Name, "#%u-%u+%s", c->serialNumber, i + 1, keyTail(deviceKey));
            else
                std::snprintf(c->Name, sizeof c->Name, "#%u+%s", c->serialNumber, keyTail(deviceKey));
            DBG_L("AddDevice - new CardName %s is assigned", c->Name);
        }
        xdiReadSwitchConfig(c, deviceKey);
        if (c->protocolId == 19) c->cardTraceMask |= 0x80000000u;
        if (c->protocolId == 32) c->cardTraceMask |= 0x40000000u;
        if (cfg.dumpMemoryToFile) c->dumpHook = xdiScheduleDump;
        if (!xdiInitDumpWorkItem(c)) DBG_L("AddDevice - Don't dump memory to file");
    }

    if ((m->cardMode & 0x0F) != 3) {
        FileCfg files{};
        if (!VeGetCfglibFile(a, &files)) DBG_F("AddDevice - VeGetCfglibFile ==> failed");
        if (files.fileConfiguration) {
            auto take = [](char* dst, size_t size, const char* src) {
                if (!src[0]) return;
                size_t n = strnlen(src, size - 1);
                std::memcpy(dst, src, n);
                dst[n] = 0;
            };
            bool renamed =
                files.protocolFile[0] && std::strncmp(files.protocolFile, m->protocolFile, sizeof m->protocolFile - 1);
            take(m->protocolFile, sizeof m->protocolFile, files.protocolFile);
            take(m->dspFile, sizeof m->dspFile, files.dspFile);
            take(m->fpgaFile, sizeof m->fpgaFile, files.fpgaFile);
            if (renamed) {
                // The images were chosen for the archive found before: the
                // archive type follows the new name and every controller
                // chooses its image again from the master's archive.
                for (uint32_t i = 0; i < m->controllerCount; ++i) {
                    IoAdapter* c = controllerOf(m, i);
                    if (c != m) std::memcpy(c->protocolFile, m->protocolFile, sizeof c->protocolFile);
                    c->archiveType = 0;
                    uint8_t family = c->cardProperties.cardFamily;
                    if (c->familyTag && (family == CARD_FAMILY_ACTIVE_FIRST || family == CARD_FAMILY_ACTIVE))
                        xdiSetProtocolLoad(c, c->codeVariant);
                }
            }
        }
    }

    if (!LoadAdapter(m, deviceKey)) return fail();

    for (uint32_t i = 0; i < m->controllerCount; ++i) {
        IoAdapter* c = controllerOf(m, i);
        if (c->savedConfig) {
            sys_FreeMem(&c->savedConfig, "xdi");
            c->savedConfigLength = 0;
        }
        if (!SetConfig(c, deviceKey)) return fail();
    }

    for (uint32_t i = 0; i < m->controllerCount; ++i) {
        IoAdapter* c = controllerOf(m, i);
        if ((c->cardMode & 0x0F) != 0) continue;
        c->boardTrace = RegisterBoardTracing(dbgGetMaintInterface(), xdiRequestStubs[c->slot], keyTail(deviceKey),
                                             c->cardType, m->controllerCount > 1 ? i + 1 : 0, m->serialNumber,
                                             c->cardTraceMask);
    }
    if (m->features) xdiApplyManagementConfig(m);

    for (uint32_t i = 0; i < m->controllerCount; ++i) {
        IoAdapter* c = controllerOf(m, i);
        requests[i] = requestFunctionOf(c, deviceKey);
        adapters[i] = c;
        if ((c->features || i == 0) && dbgIsConnected() && ovad_register_device(c, deviceKey)) {
            DBG_L("%s registered with OVAD", deviceKey);
            c->ovadRegistered = 1;
        }
    }

    cfg.serialNumber = m->serialNumber;
    cfg.dspCount = m->hardwareInfo >> 16;
    cfg.cardSubtype = m->cardSubtype ? m->cardSubtype : 255;
    SetCfg(a, deviceKey, &cfg);

    if ((m->cardMode & 0x20) && (m->cardMode & 0x0F) != 3 && !m->features) {
        m->cardMode &= ~0x20u;
        NdisMSleep(20000);
        if (!ResetDeviceUnload(m)) return fail();
        m->cardMode &= ~0x20u;
        NdisMSleep(20000);
        if (!ResetDeviceLoad(m, raw, translated)) return fail();
    }
    DBG_L("AddDevice - WMP Adapter %d successful", int(a));
    return 1;
}

void xdiApplyManagementConfig(IoAdapter* m) {
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    for (uint32_t i = 0; i < n; ++i) {
        IoAdapter* c = controllerOf(m, i);
        if (c->mgmtConfig2) ConfigureViaMIF(c->mgmtConfig2, xdiRequestStubs[c->slot]);
        if (c->mgmtConfig) ConfigureViaMIF(c->mgmtConfig, xdiRequestStubs[c->slot]);
    }
}

void xdiRemoveDevice(IoAdapter* a) {
    CleanupAdapter(a);
}

void CleanupAdapter(IoAdapter* a) {
    if (!a) {
        XdiServiceAdapterDeinit();
        return;
    }
    FreeCfgMIF();
    IoAdapter* m = a->controllerList && a->controllerList[0] ? a->controllerList[0] : a;
    uint32_t index = m->adapterIndex;
    if ((m->cardMode & 0x0F) != 3) {
        for (uint32_t i = m->controllerCount ? m->controllerCount : 1; i-- > 0;) {
            IoAdapter* c = controllerOf(m, i);
            if (!c->boardTrace) continue;
            DBG_L("Deregister board tracing for Controller # %d", int(i));
            UnregisterBoardTracing(c->boardTrace);
            c->boardTrace = nullptr;
        }
    }
    DBG_L("Cleanup Adapter # %d", int(index));
    xdiStopHardware(m);
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    IdiRequestFunc stubs[8] = {};
    for (uint32_t i = 0; i < n && i < 8; ++i) {
        IoAdapter* c = controllerOf(m, i);
        stubs[i] = xdiRequestStubs[c->slot];
        // The entities go with the tables: a removal the controller still
        // held (refused as busy behind a request it never answered) is let
        // go of, as at an unload, so that its user does not keep the
        // entity's memory for it.
        if (c->dataLock.flags & SYS_LOCK_INITIALIZED) xdiReleaseQueuedRemovals(c);
    }
    if (n > 1) {
        for (uint32_t i = n; i-- > 0;) {
            DBG_L("Free Adapter %d Controller # %d", int(index), int(i));
            FreeAdapter(controllerOf(m, i));
        }
    } else {
        DBG_L("Free Adapter # %d", int(index));
        FreeAdapter(m);
    }
    for (IdiRequestFunc stub : stubs)
        if (stub) CfgMifControllerGone(stub);
    if (xdiBoardCount) --xdiBoardCount;
    xdiInstanceRemove(index);
    XdiServiceAdapterDeinit();
}

void FreeAdapter(IoAdapter* a) {
    if (!a) return;
    uint32_t slot = 0;
    while (slot < kXdiMaxAdapters && xdiAdapterTable[slot] != a) ++slot;
    if (slot == kXdiMaxAdapters) {
        DBG_F("FreeAdapter - unable to free IoAdapter");
        return;
    }
    if (slot != a->slot) DBG_F("FreeAdapter - unable to identify IoAdapter");
    DBG_L("FreeAdapter - %s: free A(%d)", a->Name, int(slot));
    // The DMA exchange gives its pages back before the map goes.
    if (a->vidiMode || a->vidi.indCounter) {
        DBG_L("FreeAdapter - %s: Cleanup VIDI:", a->Name);
        vidiStop(a);
    }
    DBG_L("FreeAdapter - %s: Free DMA mapping:", a->Name);
    // Whichever family's map operation allocated it; the maps take no map
    // register.
    if (a->dmaMap) wmpFreeDmaMapping(static_cast<DmaMapEntry*>(a->dmaMap), 0);
    a->dmaMap = nullptr;
    if (a->savedConfig) sys_FreeMem(&a->savedConfig, "xdi");
    if (a->mgmtConfig) xdiFreeFile(a->mgmtConfig);
    if (a->mgmtConfig2) {
        void* text = a->mgmtConfig2;
        sys_FreeMem(&text, "xdi");
    }
    a->mgmtConfig = a->mgmtConfig2 = nullptr;
    if (a->dataLock.flags & SYS_LOCK_INITIALIZED) xdiAdapterCleanup(a);
    if (a->entityTable) std::memset(a->entityTable, 0, sizeof(XdiEntitySlot) * a->maxEntities);
    xdiAdapterTable[slot] = nullptr;
    if (a->controllerIndex != 0) {
        std::memset(static_cast<void*>(a), 0, sizeof *a);
        return;
    }
    freeBoard(a);
}

// The IDI binding's add and remove of an active board: the resource lists
// come with the miniport's device.
int xdiBindingAddDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex) {
    void* raw = nullptr;
    void* translated = nullptr;
    NdisMGetDeviceProperty(wmpGetMiniportHandle(adapterIndex), nullptr, nullptr, nullptr, &raw, &translated);
    IoAdapter* adapters[8] = {};
    int ok = xdiAddDevice(requests, adapters, deviceKey, static_cast<const CmResourceList*>(raw),
                          static_cast<const CmResourceList*>(translated), adapterIndex);
    if (ok && handles)
        for (uint32_t i = 0; i < 8 && adapters[i]; ++i) handles[i] = adapters[i];
    return ok;
}

void xdiBindingRemoveDevice(void* handle) {
    xdiRemoveDevice(static_cast<IoAdapter*>(handle));
}

int xdiBindingRequest(void* handle, uint32_t adapterIndex, ENTITY* e) {
    return xdiRequest(static_cast<IoAdapter*>(handle), adapterIndex, e);
}
