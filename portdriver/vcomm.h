// The port driver's spine: driver entry, the driver parameters of the
// "Parameters" key, the port list, the attachment of the port layer to the
// ISDN layer, one serial device per port, the helper-device lookup and the
// unload.
#pragma once

#include "platform/kernel.h"
#include "portdriver/port.h"
#include "portdriver/sys_srv.h"

#include <cstdint>

constexpr NTSTATUS STATUS_SERIAL_NO_DEVICE_INITED = 0xC0000150;

constexpr uint32_t kDefaultLogging = 262279; // 0x40087
constexpr uint32_t kWatchdogMs = 10000;
constexpr uint32_t kAdapterListSize = 512;
constexpr int kParamPathMax = 115;

// The driver record; the management variables read and write it by offset.
struct VcommDriver {
    const IsdnOps* isdnOps;
    uint8_t watchdogEnabled;
    uint32_t Profile;
    uint8_t RspDelay;
    uint32_t Fixes;
    uint16_t RingOn;
    uint16_t RingOff;
    uint32_t Fax2Options;
    char DeviceName[9];
    char PortName[12];
    char ModemID[48];
    NamedTimer watchdog;
    uint32_t watchdogTicks;
    uint32_t ReuseDelay;
    uint32_t CallbackTimeout;
    uint32_t openPorts;
    uint32_t descsInUse;
    PortDesc* ports;
    uint32_t pageSize;
    uint32_t descsPerPage;
    QLock portLock; // "PortDriver"
    HANDLE paramKey;
};

extern VcommDriver Vcomm;
// The service's registry path and "\Parameters" (empty when unusable).
extern char vcommParamPath[kParamPathMax + 1 + 11 + 1];
extern DRIVER_OBJECT* vcommDriverObject;
extern uint8_t vcommStarted;

// The image's one exported symbol.
extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* drv, const char* registryPath);
void Unload(DRIVER_OBJECT* drv);
DEVICE_OBJECT* GetHelper(const char* valueName, const char* defaultName);
NTSTATUS VcommInit();
NTSTATUS VcommExit();
int Init();
int Exit();
using VcommCtrlProc = int (*)(int request, const char* port, uint32_t node, uint32_t base, uint32_t irq);
int VcommCtrlInit(VcommCtrlProc proc);
int Ctrl(int request, const char* port, uint32_t node, uint32_t base, uint32_t irq);
using PortOpenFn = PortContext* (*)(const char* name, void* unused, int32_t* error);
int VcommAddPort(void* unused, PortOpenFn open, const char* name);

// ---- neighbours not built yet --------------------------------------------------------------------
// The ISDN layer's and the AT interpreter's entries the spine calls. Until
// those layers exist the driver calls them through this table, which the
// image fills with recording stand-ins and tests may refill.
struct VcommNeighbours {
    int (*OvadGetAdapterList)(uint8_t* buffer, uint16_t* length);
    const IsdnOps* (*Bind)(const PortCallbacks* callbacks, const uint8_t* list, uint32_t length);
    void (*atInit)(PortContext* port, int newPort);
    void (*atClose)(PortContext* port);
    void (*atHangup)(PortContext* port, int reason);
    void (*atResult)(PortContext* port, int code);
    const Dcb* defaultDcb;
};
extern VcommNeighbours vcommNeighbours;

// What the stand-ins saw (for tests and the demonstration).
struct VcommStandinLog {
    uint32_t bindCalls;
    uint32_t unbindCalls; // Bind(null)
    uint32_t bindPortCalls;
    uint32_t unbindPortCalls;
    uint32_t atInitCalls;
    uint32_t atCloseCalls;
    uint32_t atHangupCalls;
    int lastHangupReason;
    uint32_t atResultCalls;
    int lastResult;
    char lastBindPortAdapter[32];
};
extern VcommStandinLog vcommStandinLog;
// Puts the recording stand-ins back and clears the log.
void vcommStandinsReset();
// The directory's list through its device, as the ISDN layer reads it.
int vcommReadAdapterList(uint8_t* buffer, uint16_t* length);
