// The driver's service connections (maintenance driver, device directory,
// configuration library), the instance count, the host of the management
// interface, the Logging levels and the configuration library's
// notifications turned into configuration requests of an instance.
#include "sys/wmp/wmp.h"

#include "proxy/tapi.h"
#include "sys/base/dbg.h"
#include "sys/base/drv_man.h"
#include "sys/base/ovad.h"

#include <cstring>
#include <initializer_list>

// Keeps the driver's shared services in one record, with a flag for each service that is up.
// ServiceAdapterInit brings up whatever is still down, and ServiceAdapterDeinit takes it all down
// once the instance count is zero. The management interface runs on the miniport handle of one
// adapter; the add and pre-remove calls start it there and move it to another slot when its host
// leaves. Notifications enter through wmp_CfglibNotifyCallback, are matched to an adapter slot,
// and leave as configuration requests to the slot's layers and its line. A managementHost of -1
// means that no adapter hosts the interface.
ServiceAdapterRecord ServiceAdapter = {0, 0, 0, nullptr, nullptr, nullptr, -1, 0};

namespace {

// Debug masks for the Logging levels 0 to 4, indexed by the level. wmpGetLogging searches the same
// table backwards, so a changed entry alters both directions.
constexpr uint32_t kPresets[5] = {0x3, 0x40184, 0x70384, 0xF3F1307, 0xF3F3B8F};
constexpr uint32_t kManagementDriverId = MAN_DRIVER_ID_TELBRIX;

// Identifies a registration by the address it was made with, not by what that address holds. The
// three cases must match the contexts ServiceAdapterInit passes to sys_CfglibConnect, where null
// is the adapter registration. An unknown context gives null, and the callback then rejects the
// notification.
const char* contextName(void* context) {
    if (context == &ServiceAdapter.instances) return "Telbrix";
    if (context == nullptr) return "Adapter";
    if (context == &ServiceAdapter.tolvrinContext) return "Tolvrin";
    return nullptr;
}

bool startManagementOn(uint32_t index, const char* failText) {
    DBG_V("ServiceAdapter ==> steal MiniportHandle from Adapter %d", int(index));
    // Host and tree are set before man_Start, so wmpGetManagementHandle already finds the handle
    // while the interface starts. A failed start puts the host back to -1, and SA_MANAGEMENT is
    // set only on success, so a later wmp_AddInstance can try again.
    ServiceAdapter.managementHost = int32_t(index);
    man_DriverTree = wmpManagementRoot();
    if (man_Start(kManagementDriverId) < 0) {
        DBG_E("%s", failText);
        ServiceAdapter.managementHost = -1;
        return false;
    }
    ServiceAdapter.flags |= SA_MANAGEMENT;
    return true;
}

} // namespace

// Values below 5 are levels and anything else is taken as a raw mask: 2 becomes 0x70384, while
// 0x10 stays 0x10.
uint32_t wmpLoggingPreset(uint32_t value) {
    return value < 5 ? kPresets[value] : value;
}

// Each step is guarded by its own flag, so a repeated call skips what is already up and tries
// again what failed. A failed step is logged and does not stop the next ones; the caller learns
// from the returned flags which services are there.
uint32_t ServiceAdapterInit() {
    if (!(ServiceAdapter.flags & SA_DBG_CONNECTED)) {
        dbgConnect("Telbrix", wmpVersionText);
        ServiceAdapter.flags |= SA_DBG_CONNECTED;
    }
    if (!(ServiceAdapter.flags & SA_MASK_BASE)) {
        if (ServiceAdapter.instances)
            DBG_E("ServiceAdapter ==> Debugmask for %d instances already set", int(ServiceAdapter.instances));
        // The base mask 0x3 equals preset 0, so wmpGetLogging reports level 0 until wmpSetLogging
        // adds bits.
        ServiceAdapter.keptMask = 0x3;
        ServiceAdapter.flags |= SA_MASK_BASE;
    }
    if (!(ServiceAdapter.flags & SA_OVAD)) {
        // A management adapter that leaves the directory is the binding's to drop.
        sys_OvadSetAdapterRemoved(wmpParts().removeAdapter);
        // A controller that leaves it has the virtual adapters bound to it reset.
        sys_OvadSetControllerRemoved(wmpParts().controllerRemoved);
        // Both removal hooks are registered before connecting, so they are in place for any
        // removal reported from then on.
        if (sys_OvadConnect() == 1)
            ServiceAdapter.flags |= SA_OVAD;
        else
            DBG_E("ServiceAdapter ==> OVAD Connection failed!");
    }
    // Only the instance registration decides SA_CFGLIB; a failure of the other two is logged and
    // leaves the flag alone. If the block is entered again, the handle tests keep a registration
    // that already stands from being made twice.
    if (!(ServiceAdapter.flags & SA_CFGLIB)) {
        if (!ServiceAdapter.notifyInstances) {
            // The address of the instance count serves as the context, which contextName later
            // compares. The callback may come while no instance exists yet; instanceConfigured
            // skips it then.
            ServiceAdapter.notifyInstances =
                sys_CfglibConnect(wmp_CfglibNotifyCallback, &ServiceAdapter.instances, CFGLIB_OWNER_DRIVER_INSTANCE);
            if (ServiceAdapter.notifyInstances)
                ServiceAdapter.flags |= SA_CFGLIB;
            else
                DBG_E("ServiceAdapter ==> Cfglib Connection failed!");
        }
        if (!ServiceAdapter.notifyAdapters) {
            ServiceAdapter.notifyAdapters = sys_CfglibConnect(wmp_CfglibNotifyCallback, nullptr, CFGLIB_OWNER_ADAPTER);
            if (!ServiceAdapter.notifyAdapters) DBG_E("ServiceAdapter ==> Cfglib - notify callback for XDI adapter!");
        }
        if (!ServiceAdapter.notifyDriver) {
            ServiceAdapter.notifyDriver =
                sys_CfglibConnect(wmp_CfglibNotifyCallback, &ServiceAdapter.tolvrinContext, 1);
            if (!ServiceAdapter.notifyDriver) DBG_E("ServiceAdapter ==> Cfglib notify callback for XDI driver!");
        }
    }
    DBG_L("ServiceAdapter ==> Initialized(0x%x) with %d Instances", ServiceAdapter.flags,
          int(ServiceAdapter.instances));
    return ServiceAdapter.flags;
}

// Returns the number of instances still present. A non-zero result means nothing was torn down,
// and the call has to be repeated after the last wmp_RemoveInstance.
uint32_t ServiceAdapterDeinit() {
    if (ServiceAdapter.instances) {
        DBG_L("ServiceAdapter ==> Deinitialized(0x%x) with %d Instances", ServiceAdapter.flags,
              int(ServiceAdapter.instances));
        return ServiceAdapter.instances;
    }
    if (ServiceAdapter.flags & SA_MANAGEMENT) {
        DBG_V("ServiceAdapter ==> deinit stolen MiniportHandle from Adapter %d", int(ServiceAdapter.managementHost));
        // The management interface goes first, as it runs on an adapter's handle, and the debug
        // connection goes last so that the steps before it can still log.
        man_Stop();
        ServiceAdapter.flags &= ~SA_MANAGEMENT;
        ServiceAdapter.managementHost = -1;
    }
    // Clearing each handle after the disconnect lets a later ServiceAdapterInit register again,
    // because it connects only where the handle is null.
    for (void** h : {&ServiceAdapter.notifyInstances, &ServiceAdapter.notifyAdapters, &ServiceAdapter.notifyDriver}) {
        if (*h) sys_CfglibDisconnect(*h);
        *h = nullptr;
    }
    ServiceAdapter.flags &= ~SA_CFGLIB;
    sys_OvadDisconnect();
    ServiceAdapter.flags &= ~SA_OVAD;
    DBG_L("ServiceAdapter ==> Deinitialized(0x%x)", ServiceAdapter.flags);
    if (ServiceAdapter.flags & SA_DBG_CONNECTED) {
        dbgDeregister();
        // The kept mask is dropped together with SA_MASK_BASE, so the next ServiceAdapterInit
        // starts from 0x3 again and added Logging bits do not survive.
        ServiceAdapter.keptMask = 0;
        ServiceAdapter.flags &= ~(SA_DBG_CONNECTED | SA_MASK_BASE);
    }
    DBG_L("ServiceAdapter ==> Deinitialized(0x%x) with %d Instances", ServiceAdapter.flags,
          int(ServiceAdapter.instances));
    return ServiceAdapter.instances;
}

// The first adapter with a miniport handle becomes the management host, so the handle must already
// be in the slot. The instance is counted even if the management start fails, and the next added
// adapter then makes another attempt.
void wmp_AddInstance(uint32_t adapterIndex) {
    if (!(ServiceAdapter.flags & SA_MANAGEMENT) && wmpGetMiniportHandle(adapterIndex))
        startManagementOn(adapterIndex, "wmp_AddInstance - Start Managment failed");
    ++ServiceAdapter.instances;
}

uint32_t wmp_RemoveInstance() {
    // The test keeps an unmatched call at 0; without it the unsigned count would wrap and
    // ServiceAdapterDeinit would refuse to run.
    if (ServiceAdapter.instances) --ServiceAdapter.instances;
    return ServiceAdapter.instances;
}

// To be called before wmp_RemoveInstance, while the leaving adapter is still counted. It does
// nothing unless this adapter hosts the management interface, and it never changes the count.
uint32_t wmp_PreRemoveInstance(uint32_t adapterIndex) {
    if (!(ServiceAdapter.flags & SA_MANAGEMENT) || ServiceAdapter.managementHost != int32_t(adapterIndex))
        return ServiceAdapter.instances;
    DBG_V("ServiceAdapter ==> remove stolen MiniportHandle from Adapter %d", int(adapterIndex));
    man_Stop();
    ServiceAdapter.flags &= ~SA_MANAGEMENT;
    ServiceAdapter.managementHost = -1;
    // The leaving instance is still in the count, so more than 1 means that another one remains.
    // With host 2 and three instances, the scan skips slot 2 and takes the lowest other slot that
    // has a miniport handle.
    if (ServiceAdapter.instances > 1) {
        for (uint32_t i = 0; i < kWmpMaxAdapters; ++i) {
            if (i == adapterIndex || !wmpGetMiniportHandle(i)) continue;
            startManagementOn(i, "wmp_PreRemoveInstance - Start Managment failed");
            break;
        }
    }
    return ServiceAdapter.instances;
}

// The miniport handle of the adapter that hosts the management interface;
// the management interface's deferred calls run on it.
NDIS_HANDLE wmpGetManagementHandle() {
    if (ServiceAdapter.managementHost < 0) return nullptr;
    return wmpGetMiniportHandle(uint32_t(ServiceAdapter.managementHost));
}

void wmpSetLogging(uint32_t value) {
    // Bits are added to the kept mask and not replaced. From the base 0x3, level 1 gives 0x3 |
    // 0x40184 = 0x40187.
    ServiceAdapter.keptMask |= wmpLoggingPreset(value);
    // kDbgAlwaysMask goes only to the debug module and stays out of keptMask, as wmpGetLogging
    // could not match a preset otherwise.
    dbgSetMask(ServiceAdapter.keptMask | kDbgAlwaysMask);
}

// Turns the kept mask back into a level. The base bits 0x3 are added to each preset before
// comparing, so a mask of 0x40187 reads as level 1. A mask that fits no preset is returned raw.
uint32_t wmpGetLogging() {
    for (uint32_t n = 0; n < 5; ++n)
        if ((kPresets[n] | 0x3) == ServiceAdapter.keptMask) return n;
    return ServiceAdapter.keptMask;
}

// ---- configuration-library notifications ------------------------------------------------------------

namespace {

// Logs and supplies the -1 the callback hands back, so an error path can end in a single return.
int32_t failed(const char* who) {
    DBG_E("wmp_CfglibNotifyCallback %s - failed", who);
    return -1;
}

// The slot of a named instance: by the slots' names, or for the adapter
// registration by the controllers' names.
int findByName(const char* who, const char* name, uint32_t length, bool adapterRegistration) {
    int index = wmpFindInstanceName(name, length);
    // The controller-name lookup is an optional hook, tried only after the slots' own names gave
    // no match.
    if (index < 0 && adapterRegistration && wmpParts().findAdapterFromInstanceName)
        index = wmpParts().findAdapterFromInstanceName(name, length);
    (void)who;
    return index;
}

TapiLink* lineZero(uint32_t index) {
    if (!wmpParts().getLine) {
        DBG_E("wmp_CfglibNotifyCallback - no line lookup in this driver");
        return nullptr;
    }
    return wmpParts().getLine(MakeLineID(index, 0), nullptr);
}

// The top layer's configuration entry for a line (the NDIS/PROXY layer's).
uint32_t linkConfig(TapiLink* link, ConfigRequest* r) {
    // Without the hook the request counts as refused, so the library is not told that a
    // configuration was applied.
    return wmpParts().linkConfig ? wmpParts().linkConfig(link, r) : LAYER_BAD_STATE;
}

// Handles the announcement of an instance. It returns 0 when the layers and the line accepted the
// request, -1 when the notification was skipped or failed, and -2 when the adapter cannot be reset
// now.
int32_t instanceConfigured(const char* who, void* context, void* instance) {
    if (!ServiceAdapter.instances) {
        DBG_L("wmp_CfglibNotifyCallback %s - Skip initial callback", who);
        return -1;
    }
    uint32_t number = 0;
    const char* name = nullptr;
    int nameLength = sys_CfglibFindInstance(instance, &number, &name);
    if (nameLength < 0) {
        DBG_E("wmp_CfglibNotifyCallback %s - can't find instance", who);
        return -1;
    }
    int index;
    // The length tells how the instance is identified: negative means not found, 0 means by
    // number, and above 0 means by a name of that length.
    if (nameLength == 0) {
        index = wmpFindInstanceNo(number);
        if (index < 0) {
            DBG_L("wmp_CfglibNotifyCallback %s - Skip for InstanceNo (%d)", who, int(number));
            return -1;
        }
    } else {
        index = findByName(who, name, uint32_t(nameLength), context == nullptr);
        if (index < 0) {
            int shown = nameLength > 63 ? 63 : nameLength;
            DBG_L("wmp_CfglibNotifyCallback %s - Skip for InstanceName (%.*s)", who, shown, name ? name : "");
            return -1;
        }
    }
    TapiLink* link = lineZero(uint32_t(index));
    if (!link) {
        DBG_E("wmp_CfglibNotifyCallback %s - illegal Adapter", who);
        return failed(who);
    }
    // The instance registration only passes the handle on; the other two contexts go on to the
    // reset below. The line is asked only after the slot's layers accepted, and both must return
    // LAYER_OK.
    if (context == &ServiceAdapter.instances) {
        DBG_V("wmp_CfglibNotifyCallback %s - configure Adapter (%d): CONFIG_CFGLIB_INSTANCE_HANDLE", who, index);
        ConfigInstanceHandleRequest req{};
        req.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
        setConfigInstanceHandle(&req, instance);
        auto* r = reinterpret_cast<ConfigRequest*>(&req);
        if (wmpIfConfig(uint32_t(index), r) == LAYER_OK && linkConfig(link, r) == LAYER_OK) return 0;
        return failed(who);
    }
    // A reset is delivered only to a slot with exactly one controller. wmpGetHwInfoNumCards gives
    // 0 when the hardware info is missing, so such a slot is turned away here too.
    if (wmpGetHwInfoNumCards(uint32_t(index)) != 1) {
        DBG_R("wmp_CfglibNotifyCallback %s - Don't reset Adapter (%d) now!", who, index);
        DBG_E("wmp_CfglibNotifyCallback %s - need additional notification", who);
        return -2;
    }
    // The handle stays in the slot only while the reset is delivered, so that layers can fetch it
    // with wmpGetInstance. It is cleared on success and on failure, which is why the result is
    // kept in a local and returned afterwards.
    wmpSetCfglibHandle(uint32_t(index), instance);
    DBG_R("wmp_CfglibNotifyCallback %s - reset Adapter (%d): InstanceHandle=%p", who, index, instance);
    ConfigValueRequest req{};
    req.type = CONFIG_RESET_INSTANCE;
    req.data.number = CONFIG_RESET_KIND_RESET;
    auto* r = reinterpret_cast<ConfigRequest*>(&req);
    bool ok = wmpIfConfig(uint32_t(index), r) == LAYER_OK && linkConfig(link, r) == LAYER_OK;
    wmpSetCfglibHandle(uint32_t(index), nullptr);
    return ok ? 0 : failed(who);
}

// Handles a change to one variable of an instance. A removal is acknowledged with 0 and no action,
// and any other kind but a change is an error.
int32_t variableChanged(const char* who, void* context, const CfglibNotify* n) {
    if (n->kind == CFGLIB_NOTIFY_REMOVED) {
        DBG_V("wmp_CfglibNotifyCallback VeskCfgVariableRemoved for %s", who);
        return 0;
    }
    if (n->kind != CFGLIB_NOTIFY_CHANGED) {
        DBG_E("wmp_CfglibNotifyCallback %s - unknown notification type (%d)", who, int(n->kind));
        return failed(who);
    }
    DBG_V("wmp_CfglibNotifyCallback for %s", who);
    int index;
    // The number counts only if both identity and name length are 0; otherwise the name decides.
    // With identity 0, length 0 and number 7, the slot whose InstanceNo is 7 is used.
    const bool byNumber = n->identity == 0 && n->nameLength == 0;
    if (byNumber) {
        index = wmpFindInstanceNo(n->number);
        if (index < 0) {
            DBG_E("wmp_CfglibNotifyCallback %s - Instance (%d)", who, int(n->number));
            return failed(who);
        }
    } else {
        index = n->name ? findByName(who, n->name, n->nameLength, context == nullptr) : -1;
        if (index < 0) {
            int shown = n->nameLength > 63 ? 63 : int(n->nameLength);
            DBG_E("wmp_CfglibNotifyCallback %s - Instance (%.*s)", who, n->name ? shown : 0, n->name ? n->name : "");
            return failed(who);
        }
    }
    uint32_t varLength = 0;
    const char* varName = nullptr;
    sys_CfglibFindVariable(n->variable, &varName, &varLength);
    // The adapter registration may go on without a variable name, because it uses the name only
    // for its log line.
    if (!varName && context != nullptr) {
        DBG_E("wmp_CfglibNotifyCallback %s - variable name is missing", who);
        return failed(who);
    }
    TapiLink* link = lineZero(uint32_t(index));
    if (!link) {
        DBG_E("wmp_CfglibNotifyCallback %s - illegal Adapter", who);
        return failed(who);
    }
    // For the adapter registration nothing is forwarded: the change is logged for a later reset
    // and the library gets -1.
    if (context == nullptr) {
        if (varName)
            DBG_R("Adapter %d ==> wmp_CfglibNotifyCallback %s - reset later for '%.*s'", index, who,
                  int(varLength ? varLength : std::strlen(varName)), varName);
        else
            DBG_R("Adapter %d ==> wmp_CfglibNotifyCallback %s - reset later", index, who);
        return failed(who);
    }
    uint32_t number = 0, slotNameLength = 0;
    char* slotName = nullptr;
    void* handle = nullptr;
    // The slot's own identity is read back and compared with the notification before anything is
    // sent, so a request cannot go out under another instance's number or name.
    wmpGetInstance(uint32_t(index), &number, &slotName, &slotNameLength, &handle);
    DBG_R("Adapter %d ==> InstanceNo=%d / InstanceName=\"%s\" - CONFIG_CFGLIB_INSTANCE_VARIABLE", index, int(number),
          slotName ? slotName : "");
    if (!byNumber) {
        // The length test comes before memcmp so that the comparison stays within the slot's name.
        // Names found through the controller lookup do not get here, since that lookup belongs to
        // the null context, which has already returned.
        if (!slotName || slotNameLength < n->nameLength || std::memcmp(slotName, n->name, n->nameLength) != 0) {
            DBG_E("wmp_CfglibNotifyCallback %s - internal error \"%s\"!=\"%.*s\"", who, slotName ? slotName : "",
                  int(n->nameLength > 63 ? 63 : n->nameLength), n->name);
            return failed(who);
        }
    } else if (number != n->number) {
        DBG_E("wmp_CfglibNotifyCallback %s - internal error %d!=%d", who, int(number), int(n->number));
        return failed(who);
    }
    ConfigInstanceVariableRequest req{};
    req.type = CONFIG_CFGLIB_INSTANCE_VARIABLE;
    // Number and name both come from the slot, whichever of them the notification used. The name
    // points into the slot table and is null if the slot has none.
    req.InstanceNo = number;
    req.InstanceName = slotName;
    req.variable = uint64_t(reinterpret_cast<uintptr_t>(n->variable));
    auto* r = reinterpret_cast<ConfigRequest*>(&req);
    // The slot's own layers are asked first, and one acceptance is enough here. The line gets the
    // request only on CONFIG_NOT_MINE; any other refusal is final.
    uint32_t own = wmpIfConfig(uint32_t(index), r);
    if (own == LAYER_OK) return 0;
    if (own == CONFIG_NOT_MINE && linkConfig(link, r) == LAYER_OK) return 0;
    return failed(who);
}

} // namespace

int32_t wmp_CfglibNotifyCallback(void* context, const void* notify, void* instance, void*) {
    const char* who = contextName(context);
    if (!who) {
        DBG_F("wmp_CfglibNotifyCallback - illegal Context");
        return -1;
    }
    // Exactly one of the two pointers may be set: an instance alone announces an instance, a
    // notify record alone reports a variable. Both or neither is rejected with -1.
    if (instance && !notify) return instanceConfigured(who, context, instance);
    if (notify && !instance) return variableChanged(who, context, static_cast<const CfglibNotify*>(notify));
    DBG_E("wmp_CfglibNotifyCallback %s - unknown notification callback", who);
    return failed(who);
}
