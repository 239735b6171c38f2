// Passive adapter stand-in: one adapter per driver, its synchronous answers
// as the IDI binding expects them, entity requests through a controller model.
#include "sim/passive_standin.h"

#include "platform/machine.h"
#include "sim/idi_controller.h"
#include "sys/base/dbg.h"
#include "sys/wmp/cardtype.h"

#include <cstring>
#include <memory>

namespace {

// State of the one adapter slot. While present is false, cliIdiRequestEntry ignores requests and
// passiveStandinController returns null. lastKey outlives removal, unlike deviceKey, so a later
// add can tell a restart from a replaced device.
struct PassiveAdapter {
    bool present = false;
    std::string deviceKey;
    std::string lastKey;
    sim::PassiveStandinConfig cfg;
    std::unique_ptr<sim::IdiController> model;
    uint8_t hook[24] = {};
    bool stopped = false;
    uint32_t restarts = 0;
};

PassiveAdapter g_adapter;
// Settings waiting for the next add. cliAddDevice copies them, so changing them does not affect an
// adapter that is already present.
sim::PassiveStandinConfig g_next;

} // namespace

namespace sim {

void passiveStandinConfigure(const PassiveStandinConfig& cfg) {
    g_next = cfg;
}
// The pointer stays valid only until cliRemoveDevice, which destroys the model.
IdiController* passiveStandinController() {
    return g_adapter.present ? g_adapter.model.get() : nullptr;
}
const uint8_t* passiveStandinHook() {
    return g_adapter.hook;
}
bool passiveStandinStopped() {
    return g_adapter.stopped;
}
uint32_t passiveStandinRestarts() {
    return g_adapter.restarts;
}

} // namespace sim

int cliAddDevice(void** adapterHandle, IdiRequestFunc* request, const char* deviceKey, void* physicalDevice,
                 void* nextDevice, uint32_t) {
    if (!adapterHandle || !request || !deviceKey) {
        DBG_F("cliAddDevice: idiHandle/idiRequest/DeviceKey ==> NULL");
        return 0;
    }
    if (g_adapter.present) {
        DBG_F("cliAddDevice: Only one adapter supported");
        return 0;
    }
    if (g_adapter.lastKey.empty() || g_adapter.lastKey != deviceKey) {
        if (!g_adapter.lastKey.empty())
            DBG_L("cliAddDevice: Replace device - %s --> %s", g_adapter.lastKey.c_str(), deviceKey);
    } else {
        DBG_L("cliAddDevice: Restart device - %s", deviceKey);
    }
    // Stored before the checks below, so an add that fails there still counts: repeating it with
    // the same key logs a restart.
    g_adapter.lastKey = deviceKey;

    const sim::PassiveStandinConfig cfg = g_next;
    const CardProperties* row = cardPropertiesOf(cfg.cardType);
    if (!row || row->cardFamily != CARD_FAMILY_PASSIVE) {
        DBG_F("cliAddDevice: card type %d is no passive card", int(cfg.cardType));
        return 0;
    }
    // Bus types in this range need both device pointers and are refused without them; for other
    // bus types the pointers are ignored.
    if (row->busType >= CARD_BUS_USB && row->busType <= CARD_BUS_CHILD_B) {
        DBG_L("cliAddDevice: PhysDev 0x%08x NextDev 0x%08x", unsigned(uintptr_t(physicalDevice)),
              unsigned(uintptr_t(nextDevice)));
        if (!physicalDevice || !nextDevice) return 0;
    }
    if (cfg.hardwareFails) {
        DBG_F("cliAddDevice: Hardware initialization failed!");
        return 0;
    }
    sim::IdiController::Config mc;
    mc.name = cfg.name.empty() ? row->modelName : cfg.name;
    mc.serial = cfg.serial;
    mc.cardType = cfg.cardType;
    mc.features[0] = 0;
    mc.features[1] = 0;
    // The model is built only after every check has passed, so a refused add leaves present false
    // and hands out neither handle nor entry point.
    g_adapter.model = std::make_unique<sim::IdiController>(platform::currentMachine(), mc);
    g_adapter.cfg = cfg;
    g_adapter.deviceKey = deviceKey;
    g_adapter.present = true;
    g_adapter.stopped = false;
    g_adapter.restarts = 0;
    // Hook bytes, stop flag and restart count start afresh here rather than in cliRemoveDevice, so
    // they can still be read after a removal.
    std::memset(g_adapter.hook, 0, sizeof g_adapter.hook);
    *adapterHandle = &g_adapter;
    *request = cliIdiRequestEntry;
    DBG_L("cliAddDevice: successfull");
    return 1;
}

void cliRemoveDevice(void* adapterHandle) {
    if (!g_adapter.present) {
        DBG_F("cliRemoveDevice: not registered");
        return;
    }
    // The only accepted handle is the address cliAddDevice gave out, that of the static slot.
    if (adapterHandle != &g_adapter) {
        DBG_F("cliRemoveDevice: bad Adapter");
        return;
    }
    DBG_L("cliRemoveDevice: accepted!");
    // The argument is in microseconds, so this waits 50 ms. The adapter is still present
    // meanwhile, and requests arriving then still reach the model.
    NdisMSleep(50 * 1000);
    g_adapter.model.reset();
    g_adapter.present = false;
    g_adapter.deviceKey.clear();
}

// Entry point handed out by cliAddDevice. A nonzero Req is an entity request and goes to the
// model; a zero Req is a synchronous request answered here from the stored configuration.
void cliIdiRequestEntry(ENTITY* e) {
    if (!e) return;
    if (!g_adapter.present) return;
    if (e->Req) {
        if (g_adapter.model) g_adapter.model->requestFunc()(e);
        return;
    }
    uint8_t* b = idiSyncBytes(e);
    const CardProperties* row = cardPropertiesOf(g_adapter.cfg.cardType);
    // Rc carries the request code in and the result out. A request that is not answered keeps its
    // code in Rc, which is how the caller can tell it from one set to OK.
    switch (e->Rc) {
    case IDI_SYNC_REQ_NAME: {
        const std::string name = g_adapter.cfg.name.empty() ? (row ? row->modelName : "") : g_adapter.cfg.name;
        // Cuts the name to IDI_SYNC_NAME_MAX - 1 bytes, leaving room for the final 0 written
        // below.
        size_t n = name.size() < IDI_SYNC_NAME_MAX - 1 ? name.size() : IDI_SYNC_NAME_MAX - 1;
        std::memcpy(b + IDI_SYNC_PARAM, name.data(), n);
        b[IDI_SYNC_PARAM + n] = 0;
        e->Rc = OK;
        break;
    }
    case IDI_SYNC_REQ_SERIAL:
        idiSyncPutU32(e, IDI_SYNC_SERIAL_OFS, g_adapter.cfg.serial);
        e->Rc = OK;
        break;
    case IDI_SYNC_REQ_XDI_DRIVER_STATUS:
        // Power-off only sets the stop flag and leaves the answer bytes alone; any other status
        // request gets the status byte and five 32-bit words at offsets 0 to 16.
        if (b[IDI_SYNC_STATUS_REQ_OFS] == DRIVER_STATUS_POWER_OFF) {
            g_adapter.stopped = true;
        } else {
            b[IDI_SYNC_STATUS_ANS_OFS] = DRIVER_STATUS_OK;
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS, g_adapter.cfg.cardType);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 4, g_adapter.cfg.serial);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 8, 0);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 12, 0);
            idiSyncPutU32(e, IDI_SYNC_STATUS_INFO_OFS + 16, 1);
        }
        e->Rc = OK;
        break;
    case IDI_SYNC_REQ_RESET:
        // A trap request stays unanswered; any other restarts the device.
        if (b[IDI_SYNC_RESET_MODE_OFS] == DRIVER_STATUS_TRAPPED) break;
        // Counts resets since the last add; trap requests have already left the case above.
        ++g_adapter.restarts;
        g_adapter.stopped = g_adapter.cfg.hardwareFails;
        b[IDI_SYNC_STATUS_ANS_OFS] = g_adapter.cfg.hardwareFails ? DRIVER_STATUS_POWER_OFF : DRIVER_STATUS_OK;
        e->Rc = OK;
        break;
    case IDI_SYNC_REQ_PORTDRV_HOOK:
        // Keeps a raw copy of the 24 parameter bytes, replacing any earlier hook;
        // passiveStandinHook exposes it.
        std::memcpy(g_adapter.hook, b + IDI_SYNC_PARAM, sizeof g_adapter.hook);
        e->Rc = OK;
        break;
    default:
        // Card type, extended features, reconfigure: not answered.
        break;
    }
}
