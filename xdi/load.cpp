// Bringing a board's controllers to life and down again: load and start
// through the family operations, the hardware stop, resets at run time, the
// adapter layer's service connections with the optional polling timer, and
// the lookups the IDI abstraction layer uses.
#include "xdi/analog_board.h"
#include "xdi/board_resources.h"
#include "xdi/card_trace.h"
#include "xdi/cfg.h"
#include "xdi/cfg_mif.h"
#include "xdi/firmware.h"
#include "xdi/io_adapter.h"
#include "xdi/ovad_client.h"

#include "platform/ndis.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/base/ovad.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

struct XdiServiceAdapter {
    uint32_t flags;
    uint32_t instances;
    SysTimer polling;
    uint32_t pollingAdapter;
};
XdiServiceAdapter g_service;

IoAdapter* controllerOf(IoAdapter* master, uint32_t i) {
    return master->controllerList ? master->controllerList[i] : (i == 0 ? master : nullptr);
}

template <typename F> void forEachController(IoAdapter* m, F f) {
    uint32_t n = m->controllerCount ? m->controllerCount : 1;
    for (uint32_t i = 0; i < n && i < 8; ++i)
        if (IoAdapter* c = controllerOf(m, i)) f(c, i);
}

const char* modelOf(const IoAdapter* a) {
    return a->cardProperties.modelName ? a->cardProperties.modelName : "";
}

// The master of a board named by any of its controllers; null on a board
// without one.
IoAdapter* masterOf(IoAdapter* a, const char* who) {
    if (a->controllerIndex == 0) return a;
    DBG_F("%s - It's better to reset Controller 0 instead of %d", who, int(a->controllerIndex));
    IoAdapter* m = a->masterAdapter ? a->masterAdapter : (a->controllerList ? a->controllerList[0] : nullptr);
    if (!m) DBG_F("%s - internal error", who);
    return m;
}

void pollingTick(void*, SysTimer*, void*, void*) {
    xdiCheckIoAdapter(nullptr);
}

void stopPolling() {
    if (!(g_service.flags & XDI_SERVICE_POLLING)) return;
    sys_CancelTimer(&g_service.polling);
    g_service.flags &= ~XDI_SERVICE_POLLING;
}

void registerControllers(IoAdapter* m, const char* deviceKey) {
    forEachController(m, [&](IoAdapter* c, uint32_t i) {
        if (!(c->features || i == 0) || !dbgIsConnected()) return;
        if (ovad_register_device(c, deviceKey)) {
            DBG_L("%s registered with OVAD", deviceKey && *deviceKey ? deviceKey : c->Name);
            c->ovadRegistered = 1;
        }
    });
}

} // namespace

// ---- service connections ---------------------------------------------------------------

uint32_t XdiServiceAdapterInit(const char*) {
    if (!(g_service.flags & XDI_SERVICE_OVAD)) {
        ovad_connect();
        if (sys_OvadConnect())
            g_service.flags |= XDI_SERVICE_OVAD;
        else
            DBG_E("ServiceAdapter ==> OVAD Connection failed!");
    }
    if (!(g_service.flags & XDI_SERVICE_CFGLIB)) {
        sys_CfglibConnect(nullptr, nullptr, 0);
        if (sys_Cfglib.access) g_service.flags |= XDI_SERVICE_CFGLIB;
    }
    return g_service.flags;
}

uint32_t XdiServiceAdapterDeinit() {
    stopPolling();
    if (g_service.instances) return g_service.instances;
    if (g_service.flags & XDI_SERVICE_CFGLIB) sys_CfglibDisconnect(nullptr);
    g_service.flags &= ~XDI_SERVICE_CFGLIB;
    if (g_service.flags & XDI_SERVICE_OVAD) {
        sys_OvadDisconnect();
        g_service.flags &= ~XDI_SERVICE_OVAD;
    }
    DBG_L("XdiServiceAdapter ==> Deinitialized(0x%x)", g_service.flags);
    return 0;
}

uint32_t xdiServiceFlags() {
    return g_service.flags;
}

uint32_t xdiInstanceCount() {
    return g_service.instances;
}

void xdiInstanceAdd(uint32_t adapterIndex, uint32_t intervalMs) {
    ++g_service.instances;
    DBG_L("adapter=%d TimerIval=%d xdiInstances inc ==> %d", int(adapterIndex), int(intervalMs),
          int(g_service.instances));
    if (!intervalMs || (g_service.flags & XDI_SERVICE_POLLING)) return;
    NDIS_HANDLE mp = wmpGetMiniportHandle(adapterIndex);
    if (!mp) return;
    std::memset(&g_service.polling, 0, sizeof g_service.polling);
    g_service.polling.miniport = mp;
    g_service.polling.callback = pollingTick;
    sys_InitializePeriodicTimer(&g_service.polling);
    sys_SetPeriodicTimer(&g_service.polling, intervalMs < 20 ? 20 : intervalMs);
    g_service.pollingAdapter = adapterIndex;
    g_service.flags |= XDI_SERVICE_POLLING;
}

uint32_t xdiInstanceInc() {
    ++g_service.instances;
    DBG_L("xdiInstances inc ==> %d", int(g_service.instances));
    return g_service.instances;
}

uint32_t xdiInstanceDec() {
    if (g_service.instances) --g_service.instances;
    DBG_L("xdiInstances dec ==> %d", int(g_service.instances));
    return g_service.instances;
}

int xdiCfglibConnected() {
    return sys_Cfglib.access ? 1 : 0;
}

void xdiLogEnvironmentNote() {
    DBG_L("ServiceAdapter ==> The Log environment from Wan Miniport will be used!");
}

void xdiInstanceRemove(uint32_t adapterIndex) {
    if (g_service.instances) --g_service.instances;
    DBG_L("adapter=%d xdiInstances dec ==> %d", int(adapterIndex), int(g_service.instances));
    if ((g_service.flags & XDI_SERVICE_POLLING) && g_service.pollingAdapter == adapterIndex) stopPolling();
}

void xdiCheckIoAdapter(void* context) {
    if (context) {
        DBG_F("xdiCheckIoAdapter - illegal context %p", context);
        return;
    }
    for (IoAdapter* a : xdiAdapterTable) {
        if (!a || !a->features || !a->running || a->notAvailable || a->trapped) continue;
        if (dbgOn(DBG_BIT_S)) DBG_S("xdiCheckIoAdapters calls VEDpcRoutine for %s (%d)", a->Name, int(a->slot));
        xdiDataDpc(a);
    }
}

// ---- load ------------------------------------------------------------------------------------

int LoadAdapter(IoAdapter* m, const char* deviceKey) {
    DBG_L("LoadAdapter - %s (%s) - Started", m->Name, modelOf(m));
    forEachController(m, [](IoAdapter* c, uint32_t) {
        c->running = 0;
        c->ovadRegistered = 0;
        if (c->dumpHook && !c->dumpWorkItemReady) xdiInitDumpWorkItem(c); // after a reset
    });
    auto abort = [m]() {
        m->loadFailed = 1;
        forEachController(m, [](IoAdapter* c, uint32_t) {
            // Out of service until a load succeeds: the driver status says
            // so instead of reporting a controller that runs.
            c->notAvailable = 1;
            DBG_F("LoadAdapter - %s(serial#:%d) - Aborted", c->Name, int(c->serialNumber));
        });
        return 0;
    };
    if (!m->map || !m->map(m, deviceKey)) return abort();
    DBG_L("Addr %p Ram %p Cfg %p Ctl %p Rst %p Prom %p", nullptr, static_cast<void*>(m->ram), nullptr, nullptr,
          nullptr, nullptr);
    if (!m->load || !m->load(m)) {
        DBG_F("LoadAdapter - Hardware initialization failed!");
        if (!m->features) {
            m->features = 0x80000000u;
            DBG_F("LoadAdapter - IoAdapter->features = 0x%x!", m->features);
        }
        return abort();
    }
    bool ok = true;
    forEachController(m, [&](IoAdapter* c, uint32_t) {
        if (!ok) return;
        if (c->dataLock.flags & SYS_LOCK_INITIALIZED) xdiAdapterCleanup(c); // a reload sets it up again
        if (xdiAdapterInit(c, c->entityTable, c->maxEntities) != 0) ok = false;
    });
    if (!ok) return abort();
    m->loadFailed = 0;
    if (!m->features) {
        forEachController(m, [](IoAdapter* c, uint32_t) {
            // Available from the load on, as a card with a protocol: the
            // stop before a reload marked it not available.
            c->notAvailable = 0;
            c->running = 1;
            DBG_L("LoadAdapter - %s (%s) - Successful completed as DebugBuffer", c->Name, modelOf(c));
        });
        return 1;
    }
    forEachController(m, [&](IoAdapter* c, uint32_t) {
        if (!ok) return;
        c->notAvailable = 0;
        if (c->isr && c == m) {
            NTSTATUS st = xdiConnectInterrupt(m);
            if (st != STATUS_SUCCESS) {
                DBG_F("LoadAdapter - IoConnectInterrupt() ==> 0x%x", unsigned(st));
                ok = false;
                return;
            }
        }
        c->running = 1;
    });
    if (!ok) return abort();
    forEachController(m, [&](IoAdapter* c, uint32_t) {
        if (!ok) return;
        if (c->startTest && c->startTest(c)) {
            DBG_L("LoadAdapter - %s (%s) - Successful completed", c->Name, modelOf(c));
            return;
        }
        DBG_F("LoadAdapter - %s (%s) Interrupt test failed!", c->Name, modelOf(c));
        forEachController(m, [](IoAdapter* t, uint32_t) {
            if (!t->trapped && t->trap) t->trap(t);
        });
        ok = false;
    });
    if (!ok) {
        forEachController(m, [](IoAdapter* c, uint32_t) { c->running = 0; });
        // A board left down holds no interrupt: the next load connects it again.
        xdiDisconnectInterrupt(m);
        return abort();
    }
    return 1;
}

int ClearInterrupts(IoAdapter* a) {
    if (xdiIsAnalogCard(a->cardType)) {
        DBG_L("ClearInterrupts - disable_analog_interrupt!");
        disable_analog_interrupt(a);
        return 1;
    }
    if (!a->disIrq) {
        DBG_F("ClearInterrupts - disIrq function is missing!");
        return 0;
    }
    a->disIrq(a);
    if (a->testInterrupt) a->testInterrupt(&a->io);
    if (a->clearInterrupt) a->clearInterrupt(&a->io);
    if (a->testInterrupt) a->testInterrupt(&a->io);
    return 1;
}

namespace {

void stopCard(IoAdapter* m) {
    if (m->stop) {
        m->stop(m);
        DBG_L("%s (%s): hardware was reset and stopped", m->Name, modelOf(m));
    } else if (m->reset) {
        m->reset(m);
        DBG_L("%s: hardware was reset", m->Name);
    }
}

} // namespace

void xdiStopHardware(IoAdapter* m) {
    if (m->controllerIndex != 0) {
        DBG_F("%s - Cleanup Master not Controller %d", m->Name, int(m->controllerIndex));
        return;
    }
    bool wasRunning = m->running != 0;
    if (m->features) {
        // In VIDI mode what the rings still hold is exchanged once more
        // before the card stops.
        if (wasRunning && m->vidiMode)
            forEachController(m, [](IoAdapter* c, uint32_t) {
                DBG_L("%s (%s): Execute any queued DPCs", c->Name, modelOf(c));
                xdiDataDpc(c);
            });
        forEachController(m, [](IoAdapter* c, uint32_t) {
            c->notAvailable = 1;
            c->running = 0;
        });
        if (wasRunning) stopCard(m);
        xdiDisconnectInterrupt(m);
        if (wasRunning) forEachController(m, [](IoAdapter* c, uint32_t) { vesk_os_dpc_cancel(&c->dpc); });
    } else {
        DBG_L("%s: Cleanup DebugBuffer", m->Name);
        forEachController(m, [](IoAdapter* c, uint32_t) {
            c->notAvailable = 1;
            c->running = 0;
            vesk_os_dpc_cancel(&c->dpc);
        });
    }
    forEachController(m, [](IoAdapter* c, uint32_t) {
        if (!c->ovadRegistered) return;
        if (dbgIsConnected()) {
            ovad_deregister_device(c);
            c->ovadRegistered = 0;
        }
    });
    NdisMSleep(500000);
    forEachController(m, [](IoAdapter* c, uint32_t) {
        xdiFreeDumpWorkItem(c);
        c->io.readyIntRequested = 0;
        NDIS_HANDLE mp = wmpGetMiniportHandle(c->adapterIndex);
        for (XdiMappedWindow& w : c->mappedWindows)
            if (w.base && mp) NdisMUnmapIoSpace(mp, w.base, w.length);
        std::memset(c->mappedWindows, 0, sizeof c->mappedWindows);
        c->ram = nullptr;
        c->ramLength = 0;
        if (c->savedConfig) sys_FreeMem(&c->savedConfig, "xdi");
    });
}

// ---- resets ------------------------------------------------------------------------------------

int ResetDeviceUnload(IoAdapter* a) {
    if (!a) {
        DBG_F("ResetDeviceUnload - invalid handle");
        return 0;
    }
    IoAdapter* m = masterOf(a, "ResetDeviceUnload");
    if (!m) return 0;
    if (!m->running) {
        DBG_F("ResetDeviceUnload - %s isn't initialized", m->Name);
        return 0;
    }
    if (m->features && m->vidiMode)
        forEachController(m, [](IoAdapter* c, uint32_t) {
            DBG_L("%s (%s): ResetDeviceUnload - Execute any queued DPCs", c->Name, modelOf(c));
            xdiDataDpc(c);
        });
    forEachController(m, [](IoAdapter* c, uint32_t i) {
        if (!c->boardTrace) return;
        DBG_L("ResetDeviceUnload - Adapter %d A(%d): stop board level tracing, BoardDbgHandle %p", int(c->adapterIndex),
              int(i), c->boardTrace);
        StopBoardTracing(c->boardTrace);
    });
    DBG_L("ResetDeviceUnload - Cleanup Adapter # %d", int(m->adapterIndex));
    xdiStopHardware(m);
    // The DMA exchange starts afresh with the next load, in the same mode.
    const uint32_t vidiMode = m->vidiMode;
    forEachController(m, [](IoAdapter* c, uint32_t) {
        if (c->vidi.indCounter) vidiStop(c);
        c->disIrq = nullptr;
        xdiReleaseQueuedRemovals(c);
        xdiAdapterClearTables(c);
        // A configuration through the management entity still running on the
        // controller gets no more answers: its instance is given up, and the
        // load applies the texts afresh.
        CfgMifControllerGone(xdiRequestStubs[c->slot]);
        // Every DMA page is free again: the next load takes its own (left
        // busy, each load would take more until none were left).
        wmpDmaMapReset(static_cast<DmaMapEntry*>(c->dmaMap));
        c->dpcRunCount = 0;
        c->trapped = 0;
        c->features = 0;
        c->stopReceived = 0;
    });
    // The card values are read again: a VIDI mode changed in the
    // configuration library takes effect with the next load.
    CardCfg cfg{};
    cfg.vidiMode = vidiMode;
    if (!VeGetCfglib(m->adapterIndex, &cfg)) DBG_F("VeGetCfglib ==> failed");
    forEachController(m, [m, &cfg](IoAdapter* c, uint32_t) {
        c->vidiMode = cfg.vidiMode;
        c->cardMode = m->cardMode;
    });
    DBG_L("ResetDeviceUnload - %s(serial#:%d) resetunload %s", m->Name, int(m->serialNumber), "successful");
    return 1;
}

int ResetDeviceLoad(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    if (!a) {
        DBG_F("ResetDeviceLoad - invalid handle");
        return 0;
    }
    if (!raw || !translated) {
        DBG_F("ResetDeviceLoad - invalid resources parameter");
        return 0;
    }
    IoAdapter* m = masterOf(a, "ResetDeviceLoad");
    if (!m) return 0;
    if (m->running) {
        DBG_F("ResetDeviceLoad - %s isn't down", m->Name);
        return 0;
    }
    bool ok = m->cardProperties.cardFamily == CARD_FAMILY_PASSIVE || prepare_functions(m);
    if (ok) {
        m->busData = 0;
        // A load that failed after its map left the windows mapped (only the
        // hardware stop unmaps them): they go before the map takes new ones.
        // One that failed after the DMA exchange started left its rings and
        // pages taken, and a start of the exchange that finds them refuses:
        // they go too, the mode stays. A trap its start found belongs to that
        // start: the new load starts untrapped, as after the unload. The
        // card processor such a load started (its selftest or interrupt
        // test failed) still runs: it is stopped first, as the hardware stop
        // stops a card that ran, or a board whose load does not reset it
        // never starts again.
        if (m->loadFailed && m->ram) stopCard(m);
        forEachController(m, [](IoAdapter* c, uint32_t) {
            FreeIoMemory(c);
            c->trapped = 0;
            if (c->vidi.indCounter) {
                const uint32_t mode = c->vidiMode;
                vidiStop(c);
                c->vidiMode = mode;
            }
        });
        ok = m->resources && m->resources(m, raw, translated);
    }
    if (ok) {
        DBG_L("IRQ %d Addr %p Cfg %p Ctl %p Rst %p Prom %p", int(m->interruptLevel), static_cast<void*>(m->ram),
              nullptr, nullptr, nullptr, nullptr);
        // The stop freed the adapter configuration block: the library's values
        // and block are read again for the new start.
        forEachController(m, [](IoAdapter* c, uint32_t i) {
            if (!GetCfglibConfig(c)) DBG_F("Line Configuration failed for Controller # %d", int(i));
            // The image variant chosen at the add stays.
            if (c->codeVariant && c->familyTag) xdiSetProtocolLoad(c, c->codeVariant);
        });
        ok = LoadAdapter(m, "") != 0;
    }
    if (ok && m->features) {
        forEachController(m, [](IoAdapter* c, uint32_t i) {
            if (!c->boardTrace) return;
            DBG_L("Adapter %d A(%d): restart board level tracing, BoardDbgHandle %p", int(c->adapterIndex), int(i),
                  c->boardTrace);
            ResetBoardTracing(c->boardTrace);
        });
        xdiApplyManagementConfig(m);
    }
    if (ok) registerControllers(m, "");
    DBG_L("ResetDeviceLoad - %s(serial#:%d) resetload %s", m->Name, int(m->serialNumber),
          ok ? "successful" : "failed");
    return ok ? 1 : 0;
}

int ResetDevice(IoAdapter* a, const CmResourceList* raw, const CmResourceList* translated) {
    // A board that a reset's load left down has nothing to unload: the reset
    // loads it again, or it would stay down for good.
    const IoAdapter* m = a && a->masterAdapter ? a->masterAdapter : a;
    if (m && !m->running && m->loadFailed) return ResetDeviceLoad(a, raw, translated);
    if (!a || !a->running) {
        DBG_F("ResetDevice - %s isn't initialized", a ? a->Name : "");
        return 0;
    }
    return ResetDeviceUnload(a) && ResetDeviceLoad(a, raw, translated);
}

// ---- lookups ----------------------------------------------------------------------------------

int xdiRequest(IoAdapter* a, uint32_t adapterIndex, ENTITY* e) {
    if (!a || !e) {
        DBG_F("xdiRequest - NULL arg");
        return 0;
    }
    bool known = false;
    for (IoAdapter* t : xdiAdapterTable) known = known || t == a;
    if (!known) {
        DBG_F("xdiRequest - unsupported WMP Adapter %d", int(adapterIndex));
        return 0;
    }
    if (a->adapterIndex != adapterIndex) {
        DBG_F("xdiRequest - parameter mismatch");
        return 0;
    }
    a->request(a, e);
    return 1;
}

int xdiFindAdapterFromInstanceName(const char* name, uint32_t length) {
    if (!name || !length) {
        DBG_F("xdiFindAdapterFromInstanceName - empty parameter");
        return -1;
    }
    for (uint32_t s = 0; s < kXdiMaxAdapters; ++s) {
        IoAdapter* a = xdiAdapterTable[s];
        if (!a) continue;
        ENTITY e{};
        uint8_t* b = idiSyncBytes(&e);
        b[0] = 0;
        b[1] = IDI_SYNC_REQ_NAME;
        xdiRequestStubs[s](&e);
        const char* answer = reinterpret_cast<const char*>(b + IDI_SYNC_PARAM);
        size_t n = strnlen(answer, sizeof(ENTITY) - IDI_SYNC_PARAM);
        if (n == length && std::strncmp(answer, name, length) == 0) return int(a->adapterIndex);
    }
    DBG_F("xdiFindAdapterFromInstanceName - unable to identify Instance %.63s", name);
    return -1;
}
