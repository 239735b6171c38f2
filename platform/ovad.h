// Stand-in for the device directory OVAD, one per machine: the device
// "\Device\Wempt_OVAD" that answers its four device-control requests
// synchronously (interface version, descriptor list, register, deregister by
// request function), and the directory's own descriptor `KAdapter` (type 253)
// whose request function registers and deregisters notification callbacks,
// hands out the configuration library's interface table (request 16) and the
// clock data (request 145). Every driver of the machine shares it.
//
// Host code installs it with installOvad(machine) and reaches it through
// ovadOf(machine); driver code only opens the device and calls the request
// functions it finds in the list.
#pragma once

#include "platform/kernel.h"
#include "records/idi.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

class Machine;
struct DriverImage;

// ---- the directory's wire forms ------------------------------------------------------
constexpr const char* kOvadDeviceName = "\\Device\\Wempt_OVAD";
constexpr uint32_t kOvadIoctlVersion = 0x80010BF8;    // out: u32 interface version
constexpr uint32_t kOvadIoctlList = 0x8001080C;       // out: descriptors of 16 bytes
constexpr uint32_t kOvadIoctlRegister = 0x80010804;   // in: one descriptor (16 bytes or a longer form)
constexpr uint32_t kOvadIoctlDeregister = 0x80010808; // in: the 8-byte request function
constexpr uint32_t kOvadInterfaceVersion = 2;

constexpr uint8_t kOvadTypeManagementAdapter = 65; // IDI_MADAPTER
constexpr uint8_t kOvadTypeDriver = 128;           // IDI_DRIVER
constexpr uint8_t kOvadTypeKAdapter = 253;         // the directory itself
constexpr uint8_t kOvadTypeDirectory = 254;        // the directory's IDI entry (adapter notifications)
constexpr size_t kOvadNotificationSize = 48;       // entry, then the adapter's name (32 bytes)

// A request function of a listed entry: called with a pointer to a request
// record (an IDI entity, or the KAdapter request block).
using OvadRequestFn = void (*)(void* record);

struct OvadEntry {
    uint8_t type;
    uint8_t channels;
    uint16_t features;
    uint32_t reserved;
    OvadRequestFn request;
};
static_assert(sizeof(OvadEntry) == 16);
static_assert(offsetof(OvadEntry, features) == 2);
static_assert(offsetof(OvadEntry, request) == 8);

// Notification callback: (context, descriptor, removed, reserved); the
// descriptor is a 16-byte entry valid during the call; removed is 0 when the
// entry was added.
using OvadNotifyFn = int32_t (*)(void* context, const void* descriptor, uint32_t removed, void* reserved);

// KAdapter request block (at least 100 bytes, zero-filled by the caller).
constexpr size_t kKAdapterRequestSize = 100;
constexpr size_t kKAdapterCodeOffset = 1;      // request code in, 0xFF out when served
constexpr size_t kKAdapterHandleOffset = 80;   // u32 notification handle (requests 1 out, 2 in)
constexpr size_t kKAdapterCallbackOffset = 84; // request 1: the callback
constexpr size_t kKAdapterContextOffset = 92;  // request 1: the callback's context
constexpr size_t kKAdapterTableOffset = 80;    // request 16: the library's table out
constexpr uint8_t kKAdapterRegisterNotify = 1;
constexpr uint8_t kKAdapterDeregisterNotify = 2;
constexpr uint8_t kKAdapterGetCfglib = 16;
constexpr uint8_t kKAdapterClockData = 145;
constexpr uint8_t kKAdapterServed = 0xFF;
// Request 145 answer: u32 at 2, u32 at 6, u32 length at 10, 8-byte pointer at 14.

class PLATFORM_API Ovad {
  public:
    explicit Ovad(Machine& machine);
    ~Ovad();
    Ovad(const Ovad&) = delete;
    Ovad& operator=(const Ovad&) = delete;

    Machine& machine() { return machine_; }

    // ---- behaviour knobs for tests ----
    void setVersion(uint32_t v) { version_ = v; }
    // Without its KAdapter the directory lists only the other entries.
    void setKAdapterListed(bool listed) { kadapterListed_ = listed; }
    // The next request with this code fails with `status` (once).
    void failNext(uint32_t ioctl, NTSTATUS status) { failNext_[ioctl] = status; }
    // Report at most this many bytes for the list request (0: no limit); the
    // bytes are those of the list, zero beyond its end.
    void setListByteLimit(uint32_t bytes) { listByteLimit_ = bytes; }
    // Clock data answered to KAdapter request 145; absent when not set.
    void setClockData(uint32_t word0, uint32_t word1, uint32_t length, void* pointer);
    // The next KAdapter request with this code is left unserved (byte 1 kept).
    void failNextKAdapter(uint8_t code) { failKAdapter_[code] = true; }
    // Lists the directory's own IDI entry (type 254) after the KAdapter: a
    // signalling entity assigned on it gets an INDICATE_IND with the 48-byte
    // notification for every controller added later and a UREMOVE indication
    // for every controller removed.
    void setDirectoryListed(bool listed) { directoryListed_ = listed; }
    // The list request pends and completes after `ms` (0: at once).
    void setListPendMs(uint32_t ms) { listPendMs_ = ms; }
    size_t directoryEntities() const { return dirEntities_.size(); }

    // ---- host-side descriptor management (simulated adapters, other drivers) ----
    // Adds an entry as if a driver registered it (notifications included).
    bool addEntry(const OvadEntry& e, const std::vector<uint8_t>& longForm = {});
    bool removeEntry(OvadRequestFn request);

    // ---- observation ----
    std::vector<OvadEntry> entries() const; // the list, KAdapter first when listed
    const std::vector<uint8_t>* longForm(OvadRequestFn request) const;
    // The driver image that registered an entry (null for host-added entries
    // and for code linked into the host): callers enter it before calling the
    // entry's request function.
    DriverImage* imageOf(OvadRequestFn request) const;
    uint32_t requestCount(uint32_t ioctl) const;       // device-control requests received by code
    uint32_t kadapterRequestCount(uint8_t code) const; // KAdapter requests by code
    size_t notificationRegistrations() const { return notify_.size(); }
    static OvadRequestFn kadapterRequest();
    static OvadRequestFn directoryRequest();

    // ---- the directory's own entry points ----
    NTSTATUS deviceControl(IRP* irp);
    void serveKAdapter(uint8_t* block);
    void serveDirectory(ENTITY* e);

    struct Registration {
        OvadNotifyFn callback;
        void* context;
        DriverImage* image;
    };

  private:
    void notifyAll(const OvadEntry& e, uint32_t removed);
    void fillList(IRP* irp);
    void fillNamedList(IRP* irp);
    void tellDirectory(uint8_t ind, const OvadEntry& e, const std::string& name);
    void deliver(ENTITY* e, DriverImage* image, uint8_t rc, uint8_t ind, std::vector<uint8_t> data);
    struct DirEntity {
        ENTITY* entity;
        DriverImage* image;
    };
    std::vector<DirEntity> dirEntities_;
    bool directoryListed_ = false;
    uint32_t listPendMs_ = 0;
    std::vector<uint64_t> tickets_;
    uint8_t lookahead_[2 + kOvadNotificationSize] = {};

    Machine& machine_;
    DRIVER_OBJECT driverObject_{};
    DEVICE_OBJECT* device_ = nullptr;
    uint32_t version_ = kOvadInterfaceVersion;
    bool kadapterListed_ = true;
    uint32_t listByteLimit_ = 0;
    std::map<uint32_t, NTSTATUS> failNext_;
    std::map<uint8_t, bool> failKAdapter_;
    struct Listed {
        OvadEntry entry;
        std::vector<uint8_t> longForm;
        DriverImage* image;
        std::string name; // a controller's name, asked when it was added
    };
    std::vector<Listed> list_;
    std::map<uint32_t, Registration> notify_;
    uint32_t nextHandle_ = 1;
    std::map<uint32_t, uint32_t> ioctlCount_;
    std::map<uint8_t, uint32_t> kadapterCount_;
    bool clockSet_ = false;
    uint32_t clock0_ = 0, clock1_ = 0, clockLength_ = 0;
    void* clockPointer_ = nullptr;
};

// One directory per machine, kept in the machine's attachments under "ovad".
PLATFORM_API Ovad* installOvad(Machine& m);
PLATFORM_API void uninstallOvad(Machine& m);
PLATFORM_API Ovad* ovadOf(Machine& m);

} // namespace platform
