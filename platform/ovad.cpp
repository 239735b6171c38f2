// The device directory stand-in: see platform/ovad.h.
#include "platform/ovad.h"

#include "platform/cfglib.h"
#include "platform/machine.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

// Keeps a per-machine table of request functions that drivers register, and answers both
// device-control requests and direct calls about it. IRPs find their object through a pointer
// stored in the device extension; calls to the two built-in request functions find it through the
// machine that is running, so it must be attached there first. Adding or removing an entry changes
// the table, then runs the notification callbacks, then, for controllers while the directory entry
// is listed, queues indications to the assigned entities. Indications and delayed list answers run
// later as scheduler work that refers back to the object, which is why their tickets are kept and
// cancelled on destruction.
constexpr size_t kMaxEntries = 256;
constexpr const char* kAttachment = "ovad";

// The device extension holds nothing but the owning object's address, written by the constructor.
// It is copied out bytewise, so the extension needs no particular type.
Ovad* ovadOfDevice(DEVICE_OBJECT* dev) {
    if (!dev || !dev->DeviceExtension) return nullptr;
    Ovad* o = nullptr;
    std::memcpy(&o, dev->DeviceExtension, sizeof o);
    return o;
}

NTSTATUS ovadDispatch(DEVICE_OBJECT* dev, IRP* irp) {
    Ovad* o = ovadOfDevice(dev);
    if (!o) {
        irp->status = STATUS_NO_SUCH_DEVICE;
        irp->information = 0;
        IoCompleteRequest(irp, 0);
        // The status is returned as a constant because the IRP must not be read again once it has
        // been completed.
        return STATUS_NO_SUCH_DEVICE;
    }
    return o->deviceControl(irp);
}

NTSTATUS ovadRefuse(DEVICE_OBJECT*, IRP* irp) {
    irp->status = STATUS_NOT_SUPPORTED;
    irp->information = 0;
    IoCompleteRequest(irp, 0);
    return STATUS_NOT_SUPPORTED;
}

// Opening, closing and cleanup keep no per-handle state, so one handler completes them alike.
NTSTATUS ovadOpenClose(DEVICE_OBJECT*, IRP* irp) {
    irp->status = STATUS_SUCCESS;
    irp->information = 0;
    IoCompleteRequest(irp, 0);
    return STATUS_SUCCESS;
}

// The KAdapter's request function: the same code serves every machine, which
// it tells apart by the machine whose code is running.
void kadapterRequestFn(void* record) {
    if (!record) return;
    // Without a running machine or an attached directory the record goes back untouched, so its
    // code byte still holds the request code rather than the served mark.
    Machine* m = currentMachine();
    Ovad* o = m ? ovadOf(*m) : nullptr;
    if (!o) return;
    o->serveKAdapter(static_cast<uint8_t*>(record));
}

// The directory's IDI entry, likewise for every machine.
void directoryRequestFn(void* record) {
    if (!record) return;
    Machine* m = currentMachine();
    Ovad* o = m ? ovadOf(*m) : nullptr;
    if (!o) return;
    o->serveDirectory(static_cast<ENTITY*>(record));
}

// Accepts types 1 to 63 and 65. Type 0, 64, drivers (128) and the directory's own 253 and 254 are
// not controllers and cause no directory indications.
bool isController(uint8_t type) {
    return (type >= 1 && type < 64) || type == kOvadTypeManagementAdapter;
}

// The name a controller answers to the name request.
std::string controllerName(OvadRequestFn request) {
    // The record lives on this stack and is read right after the call, so the controller has to
    // answer before it returns. Byte 0 stays zero, which marks a synchronous request; byte 1
    // carries the code.
    ENTITY e{};
    auto* b = reinterpret_cast<uint8_t*>(&e);
    b[1] = IDI_SYNC_REQ_NAME;
    request(&e);
    // The length is bounded, so a name that fills its field without a terminator cannot run the
    // read past it.
    return std::string(reinterpret_cast<const char*>(b + IDI_SYNC_PARAM),
                       strnlen(reinterpret_cast<const char*>(b + IDI_SYNC_PARAM), IDI_SYNC_NAME_MAX - 1));
}

// Fields of the request block sit at unaligned offsets, such as a pointer at 14 or 92, so values
// are moved with memcpy rather than through a cast pointer.
template <typename T> void put(uint8_t* p, size_t off, T v) {
    std::memcpy(p + off, &v, sizeof v);
}
template <typename T> T get(const uint8_t* p, size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof v);
    return v;
}

} // namespace

Ovad::Ovad(Machine& machine) : machine_(machine) {
    driverObject_.name = "OVAD";
    // Each slot is filled with the refusing handler first; the four assignments that follow must
    // come after this loop or they would be overwritten.
    for (auto& f : driverObject_.majorFunction)
        f = ovadRefuse;
    driverObject_.majorFunction[IRP_MJ_CREATE] = ovadOpenClose;
    driverObject_.majorFunction[IRP_MJ_CLOSE] = ovadOpenClose;
    driverObject_.majorFunction[IRP_MJ_CLEANUP] = ovadOpenClose;
    driverObject_.majorFunction[IRP_MJ_DEVICE_CONTROL] = ovadDispatch;
    if (machine_.createDevice(&driverObject_, sizeof(void*), kOvadDeviceName, 0x8000, &device_) ==
            STATUS_SUCCESS &&
        device_) {
        Ovad* self = this;
        if (device_->DeviceExtension) std::memcpy(device_->DeviceExtension, &self, sizeof self);
    } else {
        // A failed creation leaves the object usable through its host-side methods, and the
        // destructor then has no device to delete.
        device_ = nullptr;
    }
}

Ovad::~Ovad() {
    // Queued work captures this object, so it is cancelled before the members go. The device is
    // deleted here too, while the driver object it was created with still exists.
    for (uint64_t t : tickets_) Scheduler::instance().cancel(t);
    if (device_) machine_.deleteDevice(device_);
}

OvadRequestFn Ovad::directoryRequest() {
    return directoryRequestFn;
}

// Queues one answer instead of calling back from inside the request. A nonzero ind makes it an
// indication; zero makes it a return code carrying rc. The data is captured by value because the
// caller's copy is gone when the work runs.
void Ovad::deliver(ENTITY* e, DriverImage* image, uint8_t rc, uint8_t ind, std::vector<uint8_t> data) {
    auto& s = Scheduler::instance();
    tickets_.push_back(s.post(s.now(), &machine_, image, RunLevel::Dispatch, [this, e, rc, ind, data] {
        bool known = false;
        // The entity may have been removed between posting and running. Return codes skip this
        // test, since a REMOVE drops its entity from the list before its own OK is delivered.
        for (auto& d : dirEntities_) known |= d.entity == e;
        if (!known && ind) return; // removed meanwhile
        size_t n = std::min(data.size(), kOvadNotificationSize);
        // The buffer starts with the length and a zero byte, and the data follows at offset 2: a
        // 48-byte notification uses all 50 bytes, yet RDataLen says 48. The buffer is shared by
        // all entities, so a callback must take what it needs before the next delivery overwrites
        // it.
        lookahead_[0] = uint8_t(n);
        lookahead_[1] = 0;
        if (n) std::memcpy(lookahead_ + 2, data.data(), n);
        e->Rc = rc;
        e->RcCh = e->ReqCh;
        e->Ind = ind;
        e->IndCh = 0;
        e->RData = lookahead_;
        e->RDataLen = uint16_t(n);
        e->RState = ind ? IDI_RSTATE_COMPLETE : IDI_RSTATE_RC;
        e->RNR = IDI_RNR_ACCEPT;
        e->RNum = 0;
        if (e->callback) e->callback(e);
    }, "ovad-directory"));
}

// An unknown entity can only ASSIGN; its other requests are ignored without an answer. A known
// entity gets OK for whatever it sends except UREMOVE.
void Ovad::serveDirectory(ENTITY* e) {
    if (e->Req == 0) return; // synchronous requests are not served
    auto it = std::find_if(dirEntities_.begin(), dirEntities_.end(), [e](const DirEntity& d) { return d.entity == e; });
    uint8_t req = e->Req;
    if (it == dirEntities_.end()) {
        if (req != ASSIGN) return;
        // The caller's image is remembered so that later deliveries, started by some other
        // driver's registration, still run under the image that owns the entity.
        dirEntities_.push_back(DirEntity{e, current().image});
        e->Id = 0x01;
        deliver(e, current().image, ASSIGN_OK, 0, {});
        return;
    }
    // Read before the erase below, which invalidates the iterator.
    DriverImage* image = it->image;
    if (req == UREMOVE || req == REMOVE) dirEntities_.erase(it);
    if (req == UREMOVE) {
        // Nothing answers a UREMOVE; the entity is let go at once, its Id 0
        // as a controller leaves it, so its user may free the record.
        e->Id = 0;
        return;
    }
    deliver(e, image, OK, 0, {});
}

void Ovad::tellDirectory(uint8_t ind, const OvadEntry& e, const std::string& name) {
    // The entry takes bytes 0 to 15 and the name starts at 16. At most 31 characters are copied,
    // so byte 47 stays zero and ends the name.
    std::vector<uint8_t> note(kOvadNotificationSize, 0);
    std::memcpy(note.data(), &e, sizeof e);
    std::memcpy(note.data() + sizeof e, name.data(), std::min<size_t>(name.size(), 31));
    for (auto& d : dirEntities_) deliver(d.entity, d.image, 0, ind, note);
}

OvadRequestFn Ovad::kadapterRequest() {
    return kadapterRequestFn;
}

// Only the pointer is stored, not what it points to, so that memory must outlive any use by
// drivers that receive it through request 145.
void Ovad::setClockData(uint32_t word0, uint32_t word1, uint32_t length, void* pointer) {
    clockSet_ = true;
    clock0_ = word0;
    clock1_ = word1;
    clockLength_ = length;
    clockPointer_ = pointer;
}

// The two built-in entries are made up here on each call and are not in list_, so they do not
// count towards kMaxEntries and cannot be removed with removeEntry.
std::vector<OvadEntry> Ovad::entries() const {
    std::vector<OvadEntry> out;
    if (kadapterListed_) out.push_back(OvadEntry{kOvadTypeKAdapter, 0, 0, 0, kadapterRequestFn});
    if (directoryListed_) out.push_back(OvadEntry{kOvadTypeDirectory, 0, 0, 0, directoryRequestFn});
    for (auto& l : list_)
        out.push_back(l.entry);
    return out;
}

// The result points into list_ and is good only until the list changes. An entry registered with
// the bare 16 bytes gives an empty vector, while an unknown function gives null.
const std::vector<uint8_t>* Ovad::longForm(OvadRequestFn request) const {
    for (auto& l : list_)
        if (l.entry.request == request) return &l.longForm;
    return nullptr;
}

DriverImage* Ovad::imageOf(OvadRequestFn request) const {
    for (auto& l : list_)
        if (l.entry.request == request) return l.image;
    return nullptr;
}

uint32_t Ovad::requestCount(uint32_t ioctl) const {
    auto it = ioctlCount_.find(ioctl);
    return it == ioctlCount_.end() ? 0 : it->second;
}

uint32_t Ovad::kadapterRequestCount(uint8_t code) const {
    auto it = kadapterCount_.find(code);
    return it == kadapterCount_.end() ? 0 : it->second;
}

// The request function is an entry's identity: it must be non-null, differ from the built-in ones
// and not be listed yet.
bool Ovad::addEntry(const OvadEntry& e, const std::vector<uint8_t>& longForm) {
    if (!e.request || list_.size() >= kMaxEntries) return false;
    if (e.request == kadapterRequestFn || e.request == directoryRequestFn) return false;
    for (auto& l : list_)
        if (l.entry.request == e.request) return false;
    // Only a listed directory entry reports controllers (and asks their names).
    bool tell = directoryListed_ && isController(e.type);
    // The name is asked now because the controller may no longer answer when it is removed. An
    // entry added while the directory is unlisted keeps an empty name, even if the directory is
    // listed later.
    std::string name = tell ? controllerName(e.request) : std::string();
    // Listed before anyone is told, so a callback that reads the list already finds the new entry.
    list_.push_back(Listed{e, longForm, current().image, name});
    notifyAll(e, 0);
    if (tell) tellDirectory(INDICATE_IND, e, name);
    return true;
}

bool Ovad::removeEntry(OvadRequestFn request) {
    auto it =
        std::find_if(list_.begin(), list_.end(), [&](const Listed& l) { return l.entry.request == request; });
    if (it == list_.end()) return false;
    // Copied because the erase destroys the listed element, while the notifications that follow
    // still need its entry and name.
    OvadEntry gone = it->entry;
    std::string name = it->name;
    list_.erase(it);
    notifyAll(gone, 1);
    if (directoryListed_ && isController(gone.type)) tellDirectory(UREMOVE, gone, name);
    return true;
}

void Ovad::notifyAll(const OvadEntry& e, uint32_t removed) {
    // A callback may register or deregister; walk a copy.
    std::vector<Registration> regs;
    for (auto& [h, r] : notify_)
        regs.push_back(r);
    for (auto& r : regs) {
        // A fresh copy per callback keeps one callback's writes from reaching the next. As the
        // walk uses a snapshot, a callback deregistered by an earlier one is still called this
        // time.
        OvadEntry copy = e;
        // Enters the image that registered the callback, which may differ from the driver whose
        // request caused the notification.
        MachineScope scope(&machine_, r.image, KeGetCurrentIrql());
        r.callback(r.context, &copy, removed, nullptr);
    }
}

NTSTATUS Ovad::deviceControl(IRP* irp) {
    NTSTATUS st = STATUS_SUCCESS;
    irp->information = 0;
    uint32_t code = irp->ioControlCode;
    // Counted before any check, so refused and deliberately failed requests are included.
    ++ioctlCount_[code];
    auto f = failNext_.find(code);
    if (irp->majorFunction != IRP_MJ_DEVICE_CONTROL) {
        st = STATUS_INVALID_PARAMETER;
    } else if (f != failNext_.end()) {
        st = f->second;
        // Erased on use, so the next request with this code is served normally.
        failNext_.erase(f);
    } else if (code == kOvadIoctlVersion) {
        if (!irp->outputBuffer || irp->outputLength < 4) {
            st = STATUS_BUFFER_TOO_SMALL;
        } else {
            std::memcpy(irp->outputBuffer, &version_, 4);
            irp->information = 4;
        }
    } else if (code == kOvadIoctlList && listPendMs_) {
        // Completed later, as a directory that pends the request would.
        IoMarkIrpPending(irp);
        auto& s = Scheduler::instance();
        // Scheduler time runs in 100 ns units, so 5 ms becomes 50000. The 64-bit cast keeps delays
        // above about 429 seconds from wrapping. The list is built when the work runs and shows
        // the entries of that moment.
        tickets_.push_back(s.post(s.now() + uint64_t(listPendMs_) * 10000, &machine_, nullptr, RunLevel::Dispatch,
                                  [this, irp] {
                                      fillList(irp);
                                      irp->status = STATUS_SUCCESS;
                                      IoCompleteRequest(irp, 0);
                                  },
                                  "ovad-list"));
        return STATUS_PENDING;
    } else if (code == kOvadIoctlList) {
        fillList(irp);
    } else if (code == kOvadIoctlRegister) {
        if (!irp->inputBuffer || irp->inputLength < sizeof(OvadEntry)) {
            st = STATUS_INVALID_PARAMETER;
        } else {
            OvadEntry e;
            std::memcpy(&e, irp->inputBuffer, sizeof e);
            std::vector<uint8_t> raw(static_cast<uint8_t*>(irp->inputBuffer),
                                     static_cast<uint8_t*>(irp->inputBuffer) + irp->inputLength);
            // The null and full cases are tested here although addEntry repeats them, so that its
            // plain false can be reported as a collision.
            if (!e.request)
                st = STATUS_INVALID_PARAMETER;
            else if (list_.size() >= kMaxEntries)
                st = STATUS_INSUFFICIENT_RESOURCES;
            else if (!addEntry(e, irp->inputLength > sizeof(OvadEntry) ? raw : std::vector<uint8_t>{}))
                st = STATUS_OBJECT_NAME_COLLISION;
        }
    } else if (code == kOvadIoctlDeregister) {
        if (!irp->inputBuffer || irp->inputLength < sizeof(OvadRequestFn)) {
            st = STATUS_INVALID_PARAMETER;
        } else {
            OvadRequestFn fn;
            std::memcpy(&fn, irp->inputBuffer, sizeof fn);
            if (!removeEntry(fn)) st = STATUS_OBJECT_NAME_NOT_FOUND;
        }
    } else {
        st = STATUS_INVALID_PARAMETER;
    }
    irp->status = st;
    IoCompleteRequest(irp, 0);
    return st;
}

void Ovad::fillList(IRP* irp) {
    // Any input bytes select the lookup by name; a buffer with length zero still gets the plain
    // list.
    if (irp->inputBuffer && irp->inputLength) {
        fillNamedList(irp);
        return;
    }
    std::vector<OvadEntry> all = entries();
    uint32_t room = irp->outputBuffer ? irp->outputLength : 0;
    // Whole entries only: 40 bytes of room hold two entries, and 32 bytes are reported.
    uint32_t n = std::min<uint32_t>(room / sizeof(OvadEntry), uint32_t(all.size()));
    auto* out = static_cast<uint8_t*>(irp->outputBuffer);
    if (n) std::memcpy(out, all.data(), n * sizeof(OvadEntry));
    uint32_t bytes = n * uint32_t(sizeof(OvadEntry));
    // The limit changes the reported size, not the copied entries. With two entries and ample
    // room, a limit of 40 reports 40 with the last 8 zeroed, and a limit of 20 reports 20, cutting
    // the second entry short.
    if (listByteLimit_) {
        uint32_t shown = std::min(listByteLimit_, room);
        if (shown > bytes) std::memset(out + bytes, 0, shown - bytes);
        bytes = shown;
    }
    irp->information = bytes;
}

// A list asked with a name: 48-byte entries (8 bytes unused, the request
// function, the 32-byte name) of every registered long-form descriptor whose
// name begins with the given characters; the caller compares the whole name.
void Ovad::fillNamedList(IRP* irp) {
    constexpr size_t kNamed = 48, kNameAt = 16, kNameLen = 32;
    // Copied before any output is written, so input and output may share one buffer. Zero bytes
    // count as part of the name: if the caller includes the terminator, the prefix match becomes
    // an exact one.
    std::string wanted(static_cast<const char*>(irp->inputBuffer),
                       std::min<size_t>(irp->inputLength, kNameLen));
    uint32_t room = irp->outputBuffer ? irp->outputLength : 0;
    auto* out = static_cast<uint8_t*>(irp->outputBuffer);
    uint32_t bytes = 0;
    for (const OvadEntry& e : entries()) {
        const std::vector<uint8_t>* lf = longForm(e.request);
        // Built-in entries and those registered with 16 bytes have no name field. The size test
        // also keeps the comparison and the copy below inside the descriptor.
        if (!lf || lf->size() < kNameAt + kNameLen) continue;
        if (std::memcmp(lf->data() + kNameAt, wanted.data(), wanted.size()) != 0) continue;
        // Stops at the last whole entry: 100 bytes of room give two entries and report 96.
        if (bytes + kNamed > room) break;
        std::memset(out + bytes, 0, kNamed);
        std::memcpy(out + bytes + 8, &e.request, sizeof e.request);
        std::memcpy(out + bytes + 16, lf->data() + kNameAt, kNameLen);
        bytes += uint32_t(kNamed);
    }
    irp->information = bytes;
}

// Byte 1 is both the request code and the result. It becomes 0xFF when served and otherwise keeps
// the code, which is how the caller notices a refusal. Registration reads up to byte 99, so the
// block needs its full 100 bytes.
void Ovad::serveKAdapter(uint8_t* b) {
    uint8_t code = b[kKAdapterCodeOffset];
    ++kadapterCount_[code];
    auto f = failKAdapter_.find(code);
    if (f != failKAdapter_.end()) {
        failKAdapter_.erase(f);
        return;
    }
    if (b[0] != 0) return; // only synchronous requests are served here
    switch (code) {
    case kKAdapterRegisterNotify: {
        auto cb = get<OvadNotifyFn>(b, kKAdapterCallbackOffset);
        if (!cb) return;
        // Handles count up from 1 and are not reused after deregistration, so a stale handle does
        // not hit a newer registration unless the 32-bit counter wraps.
        uint32_t h = nextHandle_++;
        notify_[h] = Registration{cb, get<void*>(b, kKAdapterContextOffset), current().image};
        put<uint32_t>(b, kKAdapterHandleOffset, h);
        b[kKAdapterCodeOffset] = kKAdapterServed;
        return;
    }
    case kKAdapterDeregisterNotify: {
        uint32_t h = get<uint32_t>(b, kKAdapterHandleOffset);
        // An unknown or already released handle leaves the request unserved.
        if (notify_.erase(h)) b[kKAdapterCodeOffset] = kKAdapterServed;
        return;
    }
    case kKAdapterGetCfglib: {
        Cfglib* lib = cfglibOf(machine_);
        void* table = lib ? lib->handOutTable() : nullptr;
        // A null table is still marked as served, so the caller has to check the pointer as well
        // as byte 1.
        put<void*>(b, kKAdapterTableOffset, table);
        b[kKAdapterCodeOffset] = kKAdapterServed;
        return;
    }
    case kKAdapterClockData:
        if (!clockSet_) return;
        put<uint32_t>(b, 2, clock0_);
        put<uint32_t>(b, 6, clock1_);
        put<uint32_t>(b, 10, clockLength_);
        put<void*>(b, 14, clockPointer_);
        b[kKAdapterCodeOffset] = kKAdapterServed;
        return;
    default:
        return;
    }
}

// Calling it again returns the directory already attached, with its entries and settings intact.
// The attachment is a raw pointer that uninstallOvad deletes.
Ovad* installOvad(Machine& m) {
    if (Ovad* o = ovadOf(m)) return o;
    auto* o = new Ovad(m);
    m.attachments()[kAttachment] = o;
    return o;
}

void uninstallOvad(Machine& m) {
    Ovad* o = ovadOf(m);
    if (!o) return;
    // Detached before the delete, so a lookup made during destruction finds nothing rather than a
    // half-destroyed object.
    m.attachments().erase(kAttachment);
    delete o;
}

Ovad* ovadOf(Machine& m) {
    auto it = m.attachments().find(kAttachment);
    return it == m.attachments().end() ? nullptr : static_cast<Ovad*>(it->second);
}

} // namespace platform
