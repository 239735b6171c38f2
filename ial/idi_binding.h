// IDI binding of an adapter instance: the IDI table entry of each instance,
// the controllers' request functions and the synchronous requests the layer
// sends them.
//
// The card-type table and the add and remove functions of the three kinds of
// controller (virtual, passive, active) live in other subsystems that the
// line layers do not link against; the driver hands them in through
// `IdiBindingOps` at start-up (the tests hand in the simulated controllers).
#pragma once

#include "ial/ial.h"
#include "platform/kernel.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t IDI_CARDTYPE_VIRTUAL = 0xFFFFFFFE;
constexpr uint32_t IDI_CARDTYPE_MTPX = 76;
// Card failure bit of a virtual adapter whose controller left the device
// directory: its reset binds it again by name.
constexpr uint32_t IDI_CARD_CONTROLLER_GONE = 4;
// Room for a device's hardware identification (the property is read whole or not at all).
constexpr size_t IDI_HARDWARE_ID_MAX = 256;

// Kinds of controller, by the add function that creates them.
enum IdiControllerKind : uint32_t {
    IDI_KIND_VIRTUAL = 0,
    IDI_KIND_PASSIVE = 1, // card family 1
    IDI_KIND_ACTIVE = 2,
};

// What the binding reads of a card type's CardProperties row.
struct IdiCardRow {
    uint32_t controllers;
    uint32_t bChannels;  // per controller
    uint32_t family;     // 1 passive, 2 and 3 active, 4 virtual
    uint32_t features;   // bits 0, 1, 3, 4 widen the bearer mask
    uint32_t busType;    // CardProperties bus type
    uint32_t hwSubId;    // identifier of the model on its bus (PCI device id, USB product id)
    uint32_t hwFamily;   // board design
};

struct IdiBindingOps {
    // CardProperties row of a card type; false for a type without a row.
    bool (*cardRow)(uint32_t cardType, IdiCardRow* row);
    // The add function of the kind: fills one handle and request function per
    // controller; non-zero on success.
    int (*addDevice)(IdiControllerKind kind, void** handles, IdiRequestFunc* requests, const char* deviceKey,
                     uint32_t adapterIndex);
    void (*removeDevice)(IdiControllerKind kind, void* handle);
    // A synchronous request that a controller's request function left
    // unanswered, sent again through the adapter layer's own entry with the
    // controller handle and the adapter index (active controllers); 0 when
    // the kind has no such entry.
    int (*request)(IdiControllerKind kind, void* handle, uint32_t adapterIndex, ENTITY* e);
    // A virtual adapter's controller as the device directory knows it now
    // (null while it knows none of the adapter's name); `bound` when the
    // kind cannot be looked up again.
    IdiRequestFunc (*rebind)(IdiControllerKind kind, void* handle, IdiRequestFunc bound);
};
void idiSetBindingOps(const IdiBindingOps* ops);

// Own numbers of one controller read as a list (multiple subscriber numbers).
struct IdiControllerNumbers {
    bool valid;
    uint8_t controller;
    uint8_t mode; // number check mode 0..3
    std::vector<std::string> numbers;
};

struct IdiAdapterEntry {
    NDIS_HANDLE miniportHandle; // NULL while free
    uint32_t Cardtype;
    uint32_t Lines;             // B channels of the whole card
    uint32_t Controller;        // number of controllers
    uint16_t usedLines[IAL_MAX_CONTROLLERS];
    void* handles[IAL_MAX_CONTROLLERS];
    IdiRequestFunc requests[IAL_MAX_CONTROLLERS];
    uint32_t protocol;
    HwCardInfo* cardInfo;       // card entry 0 of the instance
    char DriverName[64];
    // Card failure bits: bit 0 while reported changed or trapped, bit 1 a
    // virtual adapter's reset to try again, IDI_CARD_CONTROLLER_GONE.
    uint32_t cardFailure;
    uint32_t loopback;
    IdiControllerKind kind;
    IdiCardRow row;
    bool hasRow;
    uint32_t switchType;
    bool needSpids;
    bool msn;                                   // numbers read per controller (lists)
    std::vector<std::string> phone;             // per card line: own number (readOADs)
    std::vector<std::string> temp;              // per card line: SPID or subaddress
    IdiControllerNumbers numbers[IAL_MAX_CONTROLLERS];
    char hardwareId[IDI_HARDWARE_ID_MAX]; // what the binding read of the device ("" when nothing)
};
extern IdiAdapterEntry idiAdapters[IAL_MAX_ADAPTERS];

int idiInit(IalConfigRecord* cfg);
int sys_IdiInit(IAL_CONTEXT* ctx);
// Compares the device's hardware identification with the card type's row:
// 0 passes, -1 on a mismatch. A read failure or an unknown bus passes; the
// protocol number is not changed.
int checkHardwareId(DEVICE_OBJECT* physicalDevice, uint32_t* protocol, uint32_t cardType);
// The same check on the identification the binding read of the bound
// device, for callers above passive level, where the device's properties
// cannot be read; it does not change while the device is bound.
int checkBoundHardwareId(uint32_t adapterIndex);
// Plug-and-play vendor code in front of the device number of the maker's ISA
// cards.
constexpr const char* IDI_ISA_VENDOR_CODE = "TBX";
void ialSetCardInfo(IAL_CONTEXT* ctx);
void sys_IdiRequest(iLnk* line, ENTITY* e);
int sys_IdiRunning(iLnk* line);
void sys_IdiConfigureOad(Link* link, iLnk* line, IAL_CONTEXT* ctx, bool firstOfController);
void sys_IdiHalt(IAL_CONTEXT* ctx);
// 1 running, 0 not (trapped, changed, missing).
int sys_IdiCheck(iLnk* line);
// Trap dump of the line's controller; 1 when the controller took it.
int sys_IdiTrap(iLnk* line);
// Reset of the line's controller with code 162 load, 163 reset or 175
// unload, with the device's resource lists, under the frame's
// initialisation guard; 1 on success. A card without a physical device is
// refused unless it is unloaded.
int sys_IdiReset(iLnk* line, uint8_t code);
// Whether that reset starts the line's controller afresh, so that it lets go
// of every entity of the instance: not for a virtual adapter, which leaves
// the shared controller to its board's own instance, nor for a loopback.
bool sys_IdiResetRestartsController(const iLnk* line);
// Whether the line's shared controller left the device directory since the
// virtual adapter was last bound to it, or the adapter's last reset found it
// not running: its board stopped it, and the requests it had not answered
// went with its tables.
bool sys_IdiControllerStopped(const iLnk* line);
// New protocol number (0xFFFFFFFF: the configured one) for a controller; 1
// when the controller took it.
int sys_IdiReconfigure(iLnk* line, ConfigRequest* req, uint32_t controller, uint32_t protocol);
// A controller reports through a facility element that an adapter changed:
// only a request function of a bound controller counts (0); anything else is
// refused (3) and never called.
int ialAdapterChangeNotification(LineID id, uint32_t code, IdiRequestFunc request);
void idiRemoveAdapter(IdiRequestFunc request);
// The device directory reports that a controller with this request function
// left it: the virtual adapters bound to it refuse their requests until
// their next check resets them and binds them again by name.
void idiControllerRemoved(IdiRequestFunc request);
// Whether a virtual adapter's request function is the stand-in it was given
// when its controller left the device directory.
bool idiStandsForGoneController(IdiRequestFunc request);
// The instance's controllers at system shutdown (the miniport's shutdown handler).
void sys_IdiShutdown(NDIS_HANDLE miniportHandle, uint32_t adapterIndex);
// The slot of the instance one of whose controllers carries the name; -1 when none.
int idiFindAdapterFromInstanceName(const char* name, uint32_t length);
// Sends a synchronous request block to a request function.
void idiSyncRequest(IdiRequestFunc request, ENTITY* block);
