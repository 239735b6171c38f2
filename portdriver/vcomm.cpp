// Driver entry, parameters, port list, attachment to the ISDN layer, serial
// devices and unload of the port driver.
#include "portdriver/vcomm.h"

#include "portdriver/serial.h"
#include "portdriver/trace.h"
#include "sys/base/cfglib.h"
#include "sys/base/drv_man.h"

#include <cstdio>
#include <cstring>

// Brings the port driver up and takes it down again. DriverEntry clears the shared record Vcomm,
// builds the parameter path and runs Init, which reads the parameters, builds the port list, binds
// to the ISDN layer and has Ctrl set up a serial port for each descriptor in use. The request
// dispatch and the management interface follow once that has worked. Unload goes the other way and
// also serves as the clean-up of a failed entry, so it must cope with a half-finished start.
// GetHelper stands apart and looks up another driver's device by a configurable name.
VcommDriver Vcomm;
// 128 bytes: a service path of at most 115 characters, the 11 characters of "\Parameters" and the
// terminator take 127.
char vcommParamPath[kParamPathMax + 1 + 11 + 1];
DRIVER_OBJECT* vcommDriverObject = nullptr;
uint8_t vcommStarted = 0;

namespace {

constexpr uint32_t kAllAccess = 0x1F01FF;
constexpr char kBuildStamp[] = __DATE__ "/" __TIME__;
constexpr char kSoftwareRoot[] = "\\Registry\\Machine\\Software\\";

// ---- parameters --------------------------------------------------------------------------------

// A decimal number kept as REG_SZ; out of range or unusable keeps the default.
uint32_t readNumber(HANDLE key, const char* name, uint32_t def, uint32_t min) {
    char text[32];
    uint32_t v = def;
    if (key && RegGetVal(key, name, REG_SZ, text, sizeof text, 0) > 0) {
        // The sign is tested before the cast, since a negative number would otherwise pass as a
        // huge unsigned one. With RingOn, "300" lies below the minimum of 500 and leaves the
        // default 2000.
        int32_t n = sysAtoi(text);
        if (n >= 0 && uint32_t(n) >= min) v = uint32_t(n);
    }
    PT(8, "%s = %d", name, int(v));
    return v;
}

// A text into its field when it fits the field (terminator included).
void readText(HANDLE key, const char* name, char* field, uint32_t size) {
    char text[64];
    if (key && size <= sizeof text && RegGetVal(key, name, REG_SZ, text, size, 0) > 0) sysStrNCpyZ(field, text, size);
    if (field[0]) PT(8, "%s = \"%s\"", name, field);
}

// The numbers carry their defaults here. The text fields have none: they keep what DriverEntry, or
// Init for comPort, put in beforehand when the key holds no usable value.
void readParameters(HANDLE key, char* comPort, uint32_t comPortSize, uint32_t* numPorts, uint32_t* firstPort) {
    Vcomm.Profile = readNumber(key, "Profile", 1, 1) & 0xFF;
    Vcomm.RspDelay = uint8_t(readNumber(key, "RspDelay", 0, 0));
    Vcomm.Fixes = readNumber(key, "Fixes", 0, 0);
    Vcomm.RingOn = uint16_t(readNumber(key, "RingOn", 2000, 500));
    Vcomm.RingOff = uint16_t(readNumber(key, "RingOff", 4000, 500));
    Vcomm.Fax2Options = readNumber(key, "Fax2Options", 56, 0);
    readText(key, "ComPort", comPort, comPortSize);
    readText(key, "DeviceName", Vcomm.DeviceName, sizeof Vcomm.DeviceName);
    readText(key, "ModemID", Vcomm.ModemID, sizeof Vcomm.ModemID);
    readText(key, "PortName", Vcomm.PortName, sizeof Vcomm.PortName);
    *numPorts = readNumber(key, "NumPorts", 0, 0);
    *firstPort = readNumber(key, "FirstPort", 5, 0);
    Vcomm.ReuseDelay = readNumber(key, "ReuseDelay", 5, 1);
    Vcomm.CallbackTimeout = readNumber(key, "CallbackTimeout", 60, 5);
}

// ---- port list ---------------------------------------------------------------------------------

// Adds a port; false only when a descriptor could not be allocated.
bool addPort(const char* name, const char* key) {
    // A null result alone does not tell a refused name from a lack of memory. A refused name is
    // skipped and the list goes on; only the lack of memory stops it.
    bool refused = false;
    return AllocPort(name, "Init", key, &refused) != nullptr || refused;
}

bool allDigits(const char* s) {
    // An empty name has no digit to fail on, so it is turned down before the loop.
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// A numbered subkey holds a line subkey with a non-empty BindTo.
bool subkeyHasBinding(const char* subkeyPath) {
    HANDLE key = sysRegOpen(subkeyPath);
    if (!key) return false;
    bool found = false;
    for (uint32_t i = 0; !found; ++i) {
        char line[8];
        if (RegEnum(key, i, line, sizeof line) < 0) break;
        char path[sizeof vcommParamPath + 16];
        std::snprintf(path, sizeof path, "%s\\%s", subkeyPath, line);
        HANDLE lk = sysRegOpen(path);
        if (!lk) break;
        char bindTo[32];
        found = RegGetString(lk, "BindTo", bindTo, sizeof bindTo) > 0;
        sysRegClose(lk);
    }
    // The loop's exits all lead here, and each line key is closed before the next round, so no
    // handle stays open whichever way the search ends.
    sysRegClose(key);
    return found;
}

// Three sources are added in turn: the ComPort names, the counted range, then the bound subkeys.
// On false the ports added so far stay in the list; Init frees them.
bool buildPortList(HANDLE key, const char* comPort, uint32_t numPorts, uint32_t firstPort) {
    // "ComPort": comma-separated names, taken as they stand; no profile key.
    const char* s = comPort;
    while (*s) {
        // For "COM3,,COM4" n is 4, then 0, then 4: the empty item adds no port, and each round
        // steps over one comma.
        const char* comma = std::strchr(s, ',');
        size_t n = comma ? size_t(comma - s) : std::strlen(s);
        if (n) {
            // Init's comPort buffer holds 64 bytes with the terminator, so n is at most 63 and the
            // terminator still fits.
            char name[64];
            std::memcpy(name, s, n);
            name[n] = 0;
            if (!addPort(name, "")) return false;
        }
        s += n;
        if (*s == ',') ++s;
    }
    // Numbered ports.
    for (uint32_t i = 0; i < numPorts; ++i) {
        char number[16];
        // With PortName "COM", FirstPort 5 and NumPorts 3 this gives COM5, COM6 and COM7 with the
        // keys "5", "6" and "7".
        std::snprintf(number, sizeof number, "%u", unsigned(firstPort + i));
        char name[64];
        std::snprintf(name, sizeof name, "%s%s", Vcomm.PortName, number);
        if (!addPort(name, number)) return false;
        // Every later number is as long or longer than this one: once a number
        // does not fit a profile key no later one does, however many are asked for.
        if (std::strlen(number) >= size_t(kPortKeySize)) break;
    }
    // Numbered subkeys holding a line with a binding.
    for (uint32_t i = 0; key; ++i) {
        char sub[kPortKeySize];
        int r = RegEnum(key, i, sub, sizeof sub);
        // -2 concerns this one entry, so the scan goes on with the next index; the other negative
        // results end it.
        if (r == -2) continue;
        if (r < 0) break;
        if (!allDigits(sub)) continue;
        char path[sizeof vcommParamPath + 8];
        std::snprintf(path, sizeof path, "%s\\%s", vcommParamPath, sub);
        if (!subkeyHasBinding(path)) continue;
        char name[64];
        std::snprintf(name, sizeof name, "%s%s", Vcomm.PortName, sub);
        if (!addPort(name, sub)) return false;
    }
    return true;
}

// Frees the first descriptor in use until none is left.
void freeAllPorts() {
    // The lock covers only the search and is released before FreePort. The search then starts
    // again at the head, as the list may have changed. The loop ends only because FreePort takes
    // the descriptor out of use.
    for (;;) {
        sysQLockAcquire(&Vcomm.portLock);
        PortDesc* d = Vcomm.ports;
        while (d && !d->inUse) d = d->next;
        sysQLockRelease(&Vcomm.portLock);
        if (!d) break;
        FreePort(d);
    }
}

void watchdogRoutine(void*) {
    Watchdog(nullptr);
}

uint32_t ownedDevices() {
    uint32_t n = 0;
    for (DEVICE_OBJECT* d = vcommDriverObject ? vcommDriverObject->deviceObject : nullptr; d; d = d->nextDevice) ++n;
    return n;
}

} // namespace

// ---- helpers ------------------------------------------------------------------------------------

DEVICE_OBJECT* GetHelper(const char* valueName, const char* defaultName) {
    char name[64];
    // The default stands unless both lookups succeed: "Software" under the parameter key, then
    // valueName under the software key it names.
    sysStrNCpyZ(name, defaultName, sizeof name);
    if (HANDLE key = sysRegOpen(vcommParamPath)) {
        char software[64];
        if (RegGetString(key, "Software", software, sizeof software) > 0 &&
            std::strlen(kSoftwareRoot) + std::strlen(software) < 128) {
            // The root has 27 characters and the value at most 63, so the joined path fits. A
            // value of "A\B" opens \Registry\Machine\Software\A\B.
            char path[128];
            std::snprintf(path, sizeof path, "%s%s", kSoftwareRoot, software);
            if (HANDLE sk = sysRegOpen(path)) {
                char value[64];
                if (RegGetString(sk, valueName, value, sizeof value) > 0) sysStrNCpyZ(name, value, sizeof name);
                sysRegClose(sk);
            }
        }
        sysRegClose(key);
    }
    char deviceName[80];
    std::snprintf(deviceName, sizeof deviceName, "\\Device\\%s", name);
    // The wide copy serves only as a check that the name converts; the lookup below takes the
    // narrow string.
    char16_t wide[64];
    if (sysAnsiToUnicode(wide, sizeof wide, deviceName, "GetHelper") < 0) {
        PT(1, "GetHelper: Illegal helper name");
        return nullptr;
    }
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* dev = nullptr;
    NTSTATUS st = IoGetDeviceObjectPointer(deviceName, kAllAccess, &file, &dev);
    if (st != STATUS_SUCCESS || !dev) {
        PT(1, "GetHelper: IoGetDeviceObjectPointer(\"%s\") err 0x%x", deviceName, st);
        return nullptr;
    }
    // The lookup hands out its reference on the file object. Dropping it here leaves the caller a
    // bare device pointer with nothing to release.
    if (file) ObDereferenceObject(file);
    return dev;
}

// ---- port layer start and end --------------------------------------------------------------------

int Init() {
    Vcomm.paramKey = sysRegOpen(vcommParamPath);
    HANDLE key = Vcomm.paramKey;
    // The mask is set first so that the traces of the remaining parameters obey it. A value of 0
    // is below the minimum of 1 and gives the default mask.
    dbgSetLevel(readNumber(key, "Logging", kDefaultLogging, 1));
    PT(3, "Init: {");
    char comPort[64] = "";
    uint32_t numPorts = 0, firstPort = 0;
    readParameters(key, comPort, sizeof comPort, &numPorts, &firstPort);
    Vcomm.pageSize = kPortPageSize;
    Vcomm.descsPerPage = kPortDescsPerPage;
    PT(3, "Init: ports a page %d", int(kPortDescsPerPage));
    Vcomm.ports = nullptr;
    Vcomm.descsInUse = 0;
    // The lock must be ready before the failure path below, because freeAllPorts takes it even
    // when the list is empty.
    sysQLockInit(&Vcomm.portLock, "PortDriver");

    bool ok = buildPortList(key, comPort, numPorts, firstPort);
    sysRegClose(Vcomm.paramKey);
    Vcomm.paramKey = nullptr;
    if (ok) {
        uint8_t list[kAdapterListSize];
        // The length goes in as the buffer's size, 512, and what the call leaves in it is passed
        // on to Bind.
        uint16_t length = sizeof list;
        ok = vcommNeighbours.OvadGetAdapterList(list, &length) != 0;
        if (ok) {
            Vcomm.isdnOps = vcommNeighbours.Bind(&kPortCallbacks, list, length);
            ok = Vcomm.isdnOps != nullptr;
        }
    }
    // Ports are set up only after Bind has delivered the ISDN operations. The result is not looked
    // at: a driver without ports still loads.
    if (ok) VcommCtrlInit(Ctrl);
    PT(3, "Init: } %s", ok ? "" : "failed");
    if (ok) return 0;
    // Freeing the ports is enough here: ok is false only if Bind was not reached or returned null,
    // and the watchdog has not been started yet.
    freeAllPorts();
    return 1;
}

// Works through every step even after a failure, since Unload cannot be stopped; the result only
// reports it. The watchdog is stopped before the ports it might look at are freed.
int Exit() {
    bool failed = false;
    PT(3, "Exit: {");
    Vcomm.watchdogEnabled = 0;
    sysTimerStop(&Vcomm.watchdog);
    if (Vcomm.openPorts) {
        PT(1, "Exit: Port is still open!");
        failed = true;
    }
    if (Vcomm.isdnOps) {
        // Bind with null callbacks detaches the port layer. A result other than null means the
        // attachment is still there.
        Vcomm.isdnOps = vcommNeighbours.Bind(nullptr, nullptr, 0);
        if (Vcomm.isdnOps) {
            PT(1, "Exit: Terminating dialer module failed");
            failed = true;
        }
    }
    freeAllPorts();
    PT(3, "Exit: } %s", failed ? "failed" : "");
    return failed ? 1 : 0;
}

// The watchdog is set up only after Init has worked. Exit stops that timer, which is why Unload
// calls VcommExit only when vcommStarted is set.
NTSTATUS VcommInit() {
    if (Init() != 0) return STATUS_SERIAL_NO_DEVICE_INITED;
    Vcomm.watchdogEnabled = 1;
    sysTimerInit(&Vcomm.watchdog, watchdogRoutine, nullptr, "Watchdog", "Watchdog");
    sysTimerStart(&Vcomm.watchdog, kWatchdogMs);
    return STATUS_SUCCESS;
}

NTSTATUS VcommExit() {
    return Exit() ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

int VcommCtrlInit(VcommCtrlProc proc) {
    proc(1, nullptr, 0, 0, 0);
    return 1;
}

// Request 1, the only one accepted, creates and initialises each port in use; the other arguments
// are merely traced. A port that fails is passed over so the rest still come up, and the result is
// 1 even if none did.
int Ctrl(int request, const char* port, uint32_t node, uint32_t base, uint32_t irq) {
    if (request != 1) {
        PT(1, "Ctrl: bad req=%d", request);
        return 0;
    }
    PT(3, "Ctrl: Port=%s Node=%08x Base=%04x Irq=%d", port ? port : "<nul>", node, base, int(irq));
    int added = 0;
    for (PortDesc* d = Vcomm.ports; d; d = d->next) {
        if (!d->inUse) continue;
        int32_t error = 0;
        if (!Create(d->name, &error)) continue;
        if (VcommAddPort(nullptr, Open, d->name)) {
            PT(18, "Ctrl: add '%s'", d->name);
            ++added;
        } else {
            PT(1, "Ctrl: add '%s' err", d->name);
        }
    }
    if (!added) PT(1, "Ctrl: no port");
    return 1;
}

// The open function is only stored in the new port's extension, not called here.
int VcommAddPort(void*, PortOpenFn open, const char* name) {
    SerialExtension* ext = nullptr;
    if (InitPort(name, &ext) != STATUS_SUCCESS) return 0;
    ext->OpenFn = open;
    return 1;
}

// ---- entry and unload ----------------------------------------------------------------------------

void Unload(DRIVER_OBJECT* drv) {
    if (vcommStarted && VcommExit() != STATUS_SUCCESS)
        PT(1, "Unload: Terminating VCOMM module failed, but driver unload cannot be stopped!");
    vcommStarted = 0;
    // These steps also run after a failed entry, when their counterparts may not have run. dbgExit
    // comes last because the traces before it still need the link.
    man_Stop();
    sys_CfglibDisconnect(nullptr);
    serialRemoveDevices(drv);
    PT(0, "SARNEL: Unloaded");
    dbgExit();
}

extern "C" NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char* registryPath) {
    // Driver-wide state starts clean for every load.
    std::memset(&Vcomm, 0, sizeof Vcomm);
    // These presets hold until readParameters finds a value in the registry, so they must follow
    // the memset and come before VcommInit.
    sysStrNCpyZ(Vcomm.DeviceName, "Sarnel", sizeof Vcomm.DeviceName);
    sysStrNCpyZ(Vcomm.PortName, "COM", sizeof Vcomm.PortName);
    sysStrNCpyZ(Vcomm.ModemID, "Quorlane Vesk Modem", sizeof Vcomm.ModemID);
    serialDeviceCount = 0;
    vcommStarted = 0;

    vcommParamPath[0] = 0;
    size_t len = registryPath ? std::strlen(registryPath) : 0;
    // A service path over 115 characters is dropped whole, which leaves just "\Parameters".
    if (len <= size_t(kParamPathMax)) {
        std::memcpy(vcommParamPath, registryPath ? registryPath : "", len);
        // A trailing backslash is cut off, as the appended text brings its own: "...\Sarnel\"
        // becomes "...\Sarnel\Parameters".
        if (len && vcommParamPath[len - 1] == '\\') --len;
        vcommParamPath[len] = 0;
    }
    std::strcat(vcommParamPath, "\\Parameters");

    dbgAttach();
    PT(0, "SARNEL: %s (%s)", kSarnelVersion, kBuildStamp);
    vcommDriverObject = drv;
    if (VcommInit() != STATUS_SUCCESS) {
        PT(2, "DriverEntry - initialize of Vcomm failed");
        PT(2, "SARNEL: Loading failed");
        Unload(drv);
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    vcommStarted = 1;
    drv->driverUnload = Unload;
    serialSetDispatch(drv);
    if (man_Start(MAN_DRIVER_ID_SARNEL) < 0) {
        PT(2, "DriverEntry - initialize of management interface failed");
        PT(2, "SARNEL: Loading failed");
        Unload(drv);
        drv->driverUnload = nullptr; // a driver whose entry failed is not unloaded again
        return STATUS_SERIAL_NO_DEVICE_INITED;
    }
    sys_CfglibConnect(nullptr, nullptr, 0);
    PT(0, "SARNEL: loading successful%s", ownedDevices() ? "" : " (no ports)");
    return STATUS_SUCCESS;
}
