// A simulated computer: pool, I/O namespace, framework adapters, hardware
// stand-ins and the driver images loaded into it.
#include "platform/machine.h"
#include "platform/serial_io.h"
#include "platform/internal.h"
#include "platform/ndis_request.h"
#include "platform/qalvern.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <cstring>
#include <filesystem>

namespace platform {

// Returns null when install() fails, with the half-built object already deleted, so the caller has
// nothing to undo. Otherwise the caller owns the result and gives it back through qalvernDestroy.
Qalvern* qalvernCreate(Machine& m, size_t bufferSize) {
    auto* q = new Qalvern(m, bufferSize);
    if (!q->install()) {
        delete q;
        return nullptr;
    }
    return q;
}

// Accepts null. Serving stops first and the uninstall follows; the delete comes last because both
// steps are calls on the object itself.
void qalvernDestroy(Qalvern* q) {
    if (!q) return;
    q->stopServing();
    q->uninstall();
    delete q;
}

namespace {

// Goes up with each loadImage call in the process, so loading the same driver twice into machines
// of the same name still yields two different file names.
uint64_t g_imageCounter = 0;

// Declared early because machineEndReport uses it before the pool section defines it.
std::string describeBlock(const PoolBlock& b);

} // namespace

// An image made by attachStaticImage has no handle, so a lookup on it gives null without asking
// the loader.
void* DriverImage::symbol(const char* n) const { return handle ? dlsym(handle, n) : nullptr; }

MachinePart::~MachinePart() = default;
// Default for parts that have nothing to say at unload. A part that overrides it appends its own
// lines; the image is null when the whole machine is ending.
void MachinePart::report(const DriverImage*, std::vector<std::string>&) const {}

Machine::Machine(std::string name) : name_(std::move(name)) {
    KeInitializeSpinLock(&cancelLock);
    cancelLock.name = "cancel";
}

Machine::~Machine() {
    // The scope makes this machine the current one for the teardown. Images go in reverse order of
    // loading, and unloadImage leaves the list itself unchanged, so the iteration stays valid.
    MachineScope scope(this);
    // An image still loaded (or attached) when the machine goes is unloaded,
    // so that what it holds is reported too.
    for (auto it = images_.rbegin(); it != images_.rend(); ++it)
        if ((*it)->machine == this) unloadImage(it->get());
    // Goes after the images but before the end report and the tables below, which still exist
    // while it uninstalls.
    if (qalvern_) {
        qalvernDestroy(qalvern_);
        qalvern_ = nullptr;
    }
    // What code without an image (unit tests drive driver code that way)
    // still holds is reported as an image's is at unload.
    for (auto& line : machineEndReport()) verifierFail("machine end", "%s", line.c_str());
    // Queued work is dropped before the parts, IRPs, devices and pool that it may point to are
    // freed. The report above had to come first, since it lists work that is still queued.
    Scheduler::instance().dropFor(this, nullptr);
    // Both caches hold raw pointers to parts that parts_ owns, so they are emptied before the
    // parts are destroyed.
    for (auto& c : partCache_) c = {};
    for (auto& c : partsByIndex_) c = nullptr;
    parts_.clear();
    for (auto& [irp, rec] : irps_) {
        irp->magic = 0;
        delete irp;
    }
    irps_.clear();
    // Frees the devices directly instead of through deleteDevice, so no reference count is checked
    // and no list is unlinked. The extension came from calloc, the record and the device from new,
    // hence the two ways of freeing.
    for (auto& [name, dev] : devices_) {
        auto* rec = static_cast<DeviceRecord*>(dev->internal);
        std::free(dev->DeviceExtension);
        delete rec;
        delete dev;
    }
    devices_.clear();
    for (auto& [p, b] : pool_) std::free(p);
    for (auto& [p, s] : shared_) std::free(p);
    for (auto& r : regions_)
        if (r.read || r.write) std::free(r.host);
}

void Machine::installQalvern(size_t bufferSize) {
    // A second call keeps the existing instance and ignores the new buffer size. After a failed
    // install the pointer is still null, so a later call tries again.
    if (qalvern_) return;
    MachineScope scope(this);
    qalvern_ = qalvernCreate(*this, bufferSize);
}

// ---- driver images ----------------------------------------------------------------

DriverImage* Machine::loadImage(const std::string& soPath, const std::string& name, const std::string& registryPath) {
    // Each machine runs its own copy of the image, so that driver-wide state is
    // per machine as it is per computer: dlopen of one path twice would share it.
    std::string copy = std::filesystem::temp_directory_path().string() + "/telbrix-" + std::to_string(getpid()) +
                       "-" + name_ + "-" + name + "-" + std::to_string(++g_imageCounter) + ".so";
    // With an error code argument the copy reports failure through ec instead of throwing. The
    // early returns below each remove the copy, so a failed load leaves no file behind.
    std::error_code ec;
    std::filesystem::copy_file(soPath, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        verifierFail("image", "cannot copy %s: %s", soPath.c_str(), ec.message().c_str());
        return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a driver call.
    // RTLD_LOCAL keeps this copy's symbols from being used to resolve those of libraries loaded
    // later.
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        verifierFail("image", "cannot load %s: %s", soPath.c_str(), dlerror());
        std::filesystem::remove(copy, ec);
        return nullptr;
    }
    auto entry = reinterpret_cast<DriverEntryFn>(dlsym(h, "DriverEntry"));
    if (!entry) {
        verifierFail("image", "%s has no DriverEntry", soPath.c_str());
        dlclose(h);
        std::filesystem::remove(copy, ec);
        return nullptr;
    }
    // From here on the image is returned even if DriverEntry fails: null means that it could not
    // be loaded, while a driver that refused to start shows only in entryStatus, which the caller
    // has to check.
    auto img = std::make_unique<DriverImage>();
    img->name = name;
    img->path = copy;
    img->handle = h;
    img->machine = this;
    img->driverObject.magic = 0x44525652;
    img->driverObject.internal = img.get();
    DriverImage* raw = img.get();
    // The image joins the list before its entry routine runs, so that imageOf already finds it
    // from calls made inside DriverEntry. The list holds owning pointers, so raw stays valid when
    // the list grows.
    images_.push_back(std::move(img));
    raw->driverObject.name = raw->name.c_str();
    {
        // The scope charges what the entry routine allocates to this image: poolAllocate and
        // irpBuilt take the owner from current().image.
        MachineScope scope(this, raw);
        raw->entryStatus = entry(&raw->driverObject, registryPath.c_str());
    }
    return raw;
}

// For driver code already linked into the host. The handle stays unset, so unloadImage has no
// library to close and no file to remove. A null entry runs nothing and counts as success.
DriverImage* Machine::attachStaticImage(const std::string& name, DriverEntryFn entry, const std::string& registryPath) {
    auto img = std::make_unique<DriverImage>();
    img->name = name;
    img->machine = this;
    img->driverObject.magic = 0x44525652;
    img->driverObject.internal = img.get();
    DriverImage* raw = img.get();
    images_.push_back(std::move(img));
    raw->driverObject.name = raw->name.c_str();
    if (entry) {
        MachineScope scope(this, raw);
        raw->entryStatus = entry(&raw->driverObject, registryPath.c_str());
    } else {
        raw->entryStatus = STATUS_SUCCESS;
    }
    return raw;
}

// Unloaded images stay in the list with a null machine and are skipped here, so after an unload
// and a new load the name leads to the live image.
DriverImage* Machine::image(const std::string& n) {
    for (auto& i : images_)
        if (i->name == n && i->machine) return i.get();
    return nullptr;
}

DriverImage* Machine::imageOf(const DRIVER_OBJECT* driver) {
    for (auto& i : images_)
        if (driver && driver == &i->driverObject && i->machine) return i.get();
    return nullptr;
}

std::vector<std::string> Machine::unloadImage(DriverImage* img) {
    std::vector<std::string> report;
    // A null image, one of another machine, or one already unloaded gives an empty report, so a
    // repeated unload does nothing.
    if (!img || img->machine != this) return report;
    // An unload waits while a device of the driver is open, as a kernel's
    // does: the machines run on until the handles are closed (bounded, so
    // that a handle nobody closes is reported instead of hanging the host).
    auto openDevice = [&]() -> std::string {
        // Gives the key of the first device of this driver with an open handle, or an empty string
        // when there is none. Unnamed devices have a made-up key, so they can't be mistaken for
        // "none".
        for (auto& [n, dev] : devices_)
            if (dev->driverObject == &img->driverObject && fileOpenCount(dev) > 0) return n;
        return {};
    };
    // The names are checked again after the wait, because runUntil also returns when the time is
    // up. The unload goes on in that case too, with one more line in the report.
    if (!openDevice().empty()) {
        Scheduler::instance().runUntil([&] { return openDevice().empty(); }, kUnloadWaitMs);
        if (std::string n = openDevice(); !n.empty())
            report.push_back("unload waited " + std::to_string(kUnloadWaitMs / 1000) + " s: device still open: " + n);
    }
    if (img->driverObject.driverUnload) {
        MachineScope scope(this, img);
        img->driverObject.driverUnload(&img->driverObject);
    }
    // The survey comes after the driver's unload routine, so that only what the routine left
    // behind is listed, and before dropFor, which would remove the queued work from view.
    auto& s = Scheduler::instance();
    for (auto& q : s.describeQueued(this, img)) report.push_back("still queued: " + q);
    for (auto& l : poolReport(img)) report.push_back(l);
    for (auto& l : sharedReport(img)) report.push_back(l);
    for (auto& [n, dev] : devices_)
        if (dev->driverObject == &img->driverObject) report.push_back("device still present: " + n);
    for (auto& a : adapters_)
        if (a->image == img) report.push_back("miniport adapter still present: " + a->registryPath);
    for (auto& l : irpReport(img)) report.push_back(l);
    for (auto& [key, part] : parts_) part->report(img, report);
    {
        // Runs in the image's scope, so that the failures are raised with this image as the
        // current one.
        MachineScope scope(this, img);
        for (auto& line : report) verifierFail("unload", "%s", line.c_str());
    }
    // Must come before dlclose: queued routines are addresses inside the library that is about to
    // be unmapped.
    s.dropFor(this, img);
    if (img->handle) {
        Qalvern::imageUnloaded();
        dlclose(img->handle);
        std::error_code ec;
        std::filesystem::remove(img->path, ec);
        img->handle = nullptr;
    }
    // Marks the image as unloaded. The object itself is not erased here, because pool blocks,
    // shared memory and IRP records left over still point to it, and irpReport may yet read the
    // builder's name.
    img->machine = nullptr;
    return report;
}

std::vector<std::string> Machine::machineEndReport() {
    std::vector<std::string> report;
    for (auto& q : Scheduler::instance().describeDriverWork(this, nullptr)) report.push_back("still queued: " + q);
    // Written out instead of calling poolReport(nullptr), which would list all blocks, including
    // those already reported when their image was unloaded.
    for (auto& [p, b] : pool_)
        if (!b.image) report.push_back(describeBlock(b));
    for (auto& l : sharedReport(nullptr)) report.push_back(l);
    for (auto& l : irpReport(nullptr)) report.push_back(l);
    for (auto& [key, part] : parts_) part->report(nullptr, report);
    return report;
}

// ---- machine parts and IRPs ----------------------------------------------------------------

MachinePart* Machine::part(const std::string& key) const {
    auto it = parts_.find(key);
    return it == parts_.end() ? nullptr : it->second.get();
}

// Compares the address of the key, not its text, so callers should pass a string with static
// storage. Equal text at another address still works through the map but takes a cache entry of
// its own. A missing part is not cached, so one added later is found.
MachinePart* Machine::partByStaticKey(const char* key) const {
    for (auto& [k, p] : partCache_)
        if (k == key) return p;
    MachinePart* p = part(key);
    // Entries are replaced in turn, the oldest first, whether or not they are in use.
    if (p) partCache_[partCacheNext_++ % kPartCache] = {key, p};
    return p;
}

uint32_t Machine::partIndex(const char* key) {
    // Never destroyed: a machine with static storage may ask at exit.
    static std::mutex& mutex = *new std::mutex;
    static auto& indexes = *new std::map<std::string, uint32_t>;
    std::lock_guard<std::mutex> g(mutex);
    // The size is read before the insertion, so the first key gets 0, the second 1 and so on. For
    // a known key emplace inserts nothing and returns the entry with its old number. The numbers
    // are shared by all machines of the process.
    return indexes.emplace(key, uint32_t(indexes.size())).first->second;
}

MachinePart* Machine::addPart(const std::string& key, std::unique_ptr<MachinePart> p) {
    for (auto& c : partCache_) c = {}; // a part put in place of another is found afresh
    for (auto& c : partsByIndex_) c = nullptr;
    auto& slot = parts_[key];
    // Filling an occupied slot destroys the part that was there, so pointers to it obtained
    // earlier must not be used afterwards.
    slot = std::move(p);
    return slot.get();
}

namespace {

// Codes without a case, such as IRP_MJ_FLUSH_BUFFERS, get the placeholder, so the result is never
// null.
const char* majorName(uint32_t major) {
    switch (major) {
    case IRP_MJ_CREATE: return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE: return "IRP_MJ_CLOSE";
    case IRP_MJ_READ: return "IRP_MJ_READ";
    case IRP_MJ_WRITE: return "IRP_MJ_WRITE";
    case IRP_MJ_DEVICE_CONTROL: return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP: return "IRP_MJ_CLEANUP";
    default: return "IRP_MJ_?";
    }
}

} // namespace

void Machine::irpTarget(IrpRecord& rec, const DEVICE_OBJECT* dev) const {
    // The fallback text stands unless the device is found below. The name is stored as a string of
    // its own, so a report can still print it after the device is deleted. The owner stays null
    // for a device whose driver is not an image here.
    rec.target = dev ? "a device the machine does not know" : "no device";
    rec.owner = nullptr;
    for (auto& [key, d] : devices_)
        if (d == dev) rec.target = static_cast<DeviceRecord*>(d->internal)->name;
    for (auto& i : images_)
        if (dev && dev->driverObject == &i->driverObject) rec.owner = i.get();
}

void Machine::irpBuilt(IRP* irp, DEVICE_OBJECT* target) {
    // The builder is whichever image is running now, or null for host code. An older record at the
    // same address is overwritten, which also clears its reported mark.
    IrpRecord rec{current().image, {}, nullptr, false};
    irpTarget(rec, target);
    irps_[irp] = std::move(rec);
}

// Only the target and its owner follow the IRP; the builder stays, since it is the one blamed for
// a leak. An IRP without a record is ignored.
void Machine::irpSent(IRP* irp, DEVICE_OBJECT* target) {
    auto it = irps_.find(irp);
    if (it != irps_.end()) irpTarget(it->second, target);
}

// Only drops the record and says whether there was one; the IRP's memory is left to the caller.
bool Machine::irpFreed(IRP* irp) { return irps_.erase(irp) != 0; }

std::vector<std::string> Machine::irpReport(const DriverImage* img) {
    std::vector<std::string> out;
    for (auto& [irp, rec] : irps_) {
        // At unload: the IRPs the image built or that wait in its device; at
        // machine end (null): every one not reported yet.
        if (rec.reported || (img && rec.builder != img && rec.owner != img)) continue;
        // An IRP built by image A and waiting in a device of image B matches both of them. The
        // mark keeps B's unload, or the end of the machine, from reporting it again after A's.
        rec.reported = true;
        char code[32];
        std::snprintf(code, sizeof code, " 0x%08x", irp->ioControlCode);
        const bool control = irp->majorFunction == IRP_MJ_DEVICE_CONTROL ||
                             irp->majorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL;
        // One that completed but was never freed is a leak of its builder.
        out.push_back(std::string(irp->completed ? "IRP completed and never freed: "
                                                 : "IRP still pending (never completed): ") +
                      majorName(irp->majorFunction) + (control ? code : "") + " on " + rec.target +
                      (rec.builder ? ", built by " + rec.builder->name : std::string()));
    }
    return out;
}

std::vector<std::string> Machine::sharedReport(const DriverImage* img) const {
    std::vector<std::string> out;
    for (auto& [va, sh] : shared_) {
        // Here null means only blocks that belong to no image, unlike poolReport and sharedBlocks,
        // where null means all of them. machineEndReport relies on this.
        if (sh.image != img) continue;
        char where[40];
        std::snprintf(where, sizeof where, " at physical 0x%llx", static_cast<unsigned long long>(sh.physical));
        out.push_back("shared memory still allocated: " + std::to_string(sh.length) + " bytes" + where);
    }
    return out;
}

bool Machine::isSharedMemory(const volatile void* p, uint32_t length) const {
    auto a = reinterpret_cast<uintptr_t>(p);
    // upper_bound finds the first block that starts after p, so the one before it is the only
    // candidate. With blocks at 0x1000 and 0x5000, each 0x1000 long, p = 0x1800 steps back to
    // 0x1000; a length of 0x800 ends exactly at 0x2000 and passes, 0x801 does not.
    auto it = shared_.upper_bound(const_cast<void*>(reinterpret_cast<const volatile void*>(p)));
    if (it == shared_.begin()) return false;
    --it;
    auto base = reinterpret_cast<uintptr_t>(it->first);
    return a >= base && a + length <= base + it->second.length;
}

// ---- pool ------------------------------------------------------------------------------

void* Machine::poolAllocate(size_t size, uint32_t tag) {
    // Failure injection: a negative count is off. With 2, two allocations succeed while the count
    // falls to 0, the third fails and leaves -1, so exactly one allocation fails.
    if (poolFailIn_ >= 0 && poolFailIn_-- == 0) return nullptr;
    // A request for zero bytes still gets a pointer of its own that can be freed; the record keeps
    // the size as 0.
    void* p = std::malloc(size ? size : 1);
    if (!p) return nullptr;
    // Pool is not zeroed: fill with a pattern so that code that relies on
    // zeroed pool without clearing it shows up.
    std::memset(p, 0xA5, size);
    pool_[p] = PoolBlock{size, tag, current().image, ++poolSerial_};
    return p;
}

// Returns false for a pointer that is not in the table, such as one already freed, and leaves it
// untouched. The tag is not compared here.
bool Machine::poolFree(void* p) {
    auto it = pool_.find(p);
    if (it == pool_.end()) return false;
    std::free(p);
    pool_.erase(it);
    return true;
}

size_t Machine::poolBlocks(const DriverImage* img) const {
    size_t n = 0;
    for (auto& [p, b] : pool_)
        if (!img || b.image == img) ++n;
    return n;
}

namespace {

std::string describeBlock(const PoolBlock& b) {
    // The fifth byte stays zero and ends the text. The tag's bytes are taken in memory order, so
    // on a little-endian machine 0x44434241 prints as ABCD. Unprintable bytes become dots, and a
    // zero byte cuts the tag short.
    char tag[5] = {};
    std::memcpy(tag, &b.tag, 4);
    for (auto& c : tag)
        if (c && !std::isprint(static_cast<unsigned char>(c))) c = '.';
    return "pool block still allocated: " + std::to_string(b.size) + " bytes, tag '" + tag + "', allocation #" +
           std::to_string(b.serial);
}

} // namespace

std::vector<std::string> Machine::poolReport(const DriverImage* img) const {
    std::vector<std::string> out;
    for (auto& [p, b] : pool_)
        if (!img || b.image == img) out.push_back(describeBlock(b));
    return out;
}

// ---- I/O namespace ----------------------------------------------------------------------

NTSTATUS Machine::createDevice(DRIVER_OBJECT* drv, uint32_t extSize, const std::string& name, uint32_t type,
                               DEVICE_OBJECT** out) {
    // Names are compared without regard to case: the table key is in lower case while the record
    // keeps the spelling given.
    std::string key = lowerAscii(name);
    if (!name.empty() && devices_.count(key)) return STATUS_OBJECT_NAME_COLLISION;
    auto* dev = new DEVICE_OBJECT{};
    dev->magic = kDeviceMagic;
    dev->driverObject = drv;
    dev->deviceType = type;
    // The extension starts zeroed, unlike pool memory, and is null when the driver asks for none.
    dev->DeviceExtension = extSize ? std::calloc(1, extSize) : nullptr;
    auto* rec = new DeviceRecord;
    rec->name = name.empty() ? "<unnamed " + std::to_string(devices_.size()) + ">" : name;
    rec->machine = this;
    dev->internal = rec;
    devices_[name.empty() ? lowerAscii(rec->name) : key] = dev;
    if (drv) {
        dev->nextDevice = drv->deviceObject;
        drv->deviceObject = dev;
    }
    *out = dev;
    return STATUS_SUCCESS;
}

void Machine::deleteDevice(DEVICE_OBJECT* dev) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->second != dev) continue;
        // A device that is still referenced is reported but deleted all the same.
        if (dev->referenceCount > 0)
            verifierFail("device", "device object %s deleted while referenced (%d)", it->first.c_str(),
                         dev->referenceCount);
        // Links that lead straight to this device go with it. This has to happen before the erase
        // below, because it->first is the key being compared.
        for (auto l = links_.begin(); l != links_.end();)
            l = (l->second == it->first) ? links_.erase(l) : std::next(l);
        devices_.erase(it);
        if (DRIVER_OBJECT* drv = dev->driverObject) {
            // Walks the pointers that lead to each device rather than the devices, so the head of
            // the list and a later entry are unlinked in the same way.
            for (DEVICE_OBJECT** p = &drv->deviceObject; *p; p = &(*p)->nextDevice) {
                if (*p != dev) continue;
                *p = dev->nextDevice;
                break;
            }
        }
        std::free(dev->DeviceExtension);
        delete static_cast<DeviceRecord*>(dev->internal);
        dev->magic = 0;
        delete dev;
        return;
    }
    // Only the pointer's value is printed, since a device that is not in the table may already be
    // freed.
    verifierFail("device", "delete of an unknown device object %p", (void*)dev);
}

DEVICE_OBJECT* Machine::findDevice(const std::string& name) {
    std::string key = lowerAscii(name);
    // A name may pass through at most seven links before the device is found. The bound also ends
    // a circle of links, such as A to B to A, with null instead of looping forever.
    for (int hops = 0; hops < 8; ++hops) {
        auto d = devices_.find(key);
        if (d != devices_.end()) return d->second;
        auto l = links_.find(key);
        if (l == links_.end()) return nullptr;
        key = l->second;
    }
    return nullptr;
}

// An existing link is not replaced, and the target need not exist yet, since it is looked up only
// in findDevice. A link with the same name as a device is accepted, but the device wins the
// lookup.
bool Machine::addLink(const std::string& link, const std::string& target) {
    std::string key = lowerAscii(link);
    if (links_.count(key)) return false;
    links_[key] = lowerAscii(target);
    return true;
}

bool Machine::removeLink(const std::string& link) { return links_.erase(lowerAscii(link)) != 0; }

std::vector<std::string> Machine::deviceNames() const {
    std::vector<std::string> out;
    for (auto& [k, d] : devices_) out.push_back(static_cast<DeviceRecord*>(d->internal)->name);
    return out;
}

void Machine::setDeviceDispatch(DEVICE_OBJECT* dev, std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)> dispatch) {
    // A null device or one without a record is ignored. The handler lives in that record and goes
    // when the device is deleted.
    if (!dev || !dev->internal) return;
    static_cast<DeviceRecord*>(dev->internal)->dispatch = std::move(dispatch);
}

// ---- framework adapters -----------------------------------------------------------------

MiniportAdapter* Machine::createMiniportAdapter(const std::string& registryPath, DriverImage* img) {
    auto a = std::make_unique<MiniportAdapter>();
    a->magic = kAdapterMagic;
    a->machine = this;
    a->image = img;
    a->registryPath = registryPath;
    adapters_.push_back(std::move(a));
    // The list owns the adapter through a pointer, so the address handed out stays the same when
    // the list grows.
    return adapters_.back().get();
}

void Machine::destroyMiniportAdapter(MiniportAdapter* a) {
    for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
        if (it->get() == a) {
            // The adapter's statistics device goes with it, so that no
            // user-mode open reaches a freed adapter.
            forgetMiniportAdapter(a);
            a->magic = 0;
            adapters_.erase(it);
            return;
        }
    }
}

// Turns the opaque handle into an adapter by checking its magic number. fn names the calling
// function in the report; callers have to deal with a null result.
MiniportAdapter* adapterFromHandle(NDIS_HANDLE h, const char* fn) {
    auto* a = static_cast<MiniportAdapter*>(h);
    if (!a || a->magic != kAdapterMagic) {
        verifierFail("ndis", "%s with an invalid miniport handle %p", fn, h);
        return nullptr;
    }
    return a;
}

// ---- hardware ------------------------------------------------------------------------

PciFunction* Machine::addPciFunction() {
    pci_.push_back(std::make_unique<PciFunction>());
    return pci_.back().get();
}

void Machine::addMemoryRegion(const MemoryRegion& r) {
    MemoryRegion copy = r;
    if (!copy.host) copy.host = static_cast<uint8_t*>(std::calloc(1, copy.length ? copy.length : 1));
    regions_.push_back(std::move(copy));
    // Has to follow the insertion, which can move the regions in memory and leave cached pointers
    // stale.
    regionsChanged();
}

void Machine::removeMemoryRegion(uint64_t physical) {
    for (auto it = regions_.begin(); it != regions_.end(); ++it) {
        if (it->physical == physical) {
            if (it->read || it->write) std::free(it->host);
            regions_.erase(it);
            regionsChanged();
            return;
        }
    }
}

// The range must lie wholly inside one region: with a region at 0x1000 of 0x100 bytes, 4 bytes at
// 0x10FC fit but 8 do not. The pointer returned holds only until a region is added or removed.
const MemoryRegion* Machine::findRegionByPhysical(uint64_t pa, uint32_t len) const {
    for (auto& r : regions_)
        if (pa >= r.physical && pa + len <= r.physical + r.length) return &r;
    return nullptr;
}

void Machine::addPortRange(const PortRange& r) { ports_.push_back(r); }

void Machine::removePortRange(uint32_t base) {
    for (auto it = ports_.begin(); it != ports_.end(); ++it)
        if (it->base == base) {
            ports_.erase(it);
            return;
        }
}

// The end is exclusive: base 100 with count 8 covers ports 100 to 107. Only the first port of an
// access is tested, not its width.
PortRange* Machine::findPort(uint32_t port) {
    for (auto& r : ports_)
        if (port >= r.base && port < r.base + r.count) return &r;
    return nullptr;
}

bool Machine::sharedAllocate(uint32_t length, void** va, NDIS_PHYSICAL_ADDRESS* pa, DriverImage* img) {
    // Rounds up to whole pages, which aligned_alloc needs: 5000 becomes 8192, 4096 stays as it is,
    // and 0 becomes one page. The record keeps the rounded length.
    uint32_t rounded = (length + 4095) & ~4095u;
    if (!rounded) rounded = 4096;
    void* p = std::aligned_alloc(4096, rounded);
    if (!p) return false;
    std::memset(p, 0, rounded);
    uint64_t phys = nextPhysical_;
    nextPhysical_ += rounded;
    // A countdown that puts one block above 4 GB: with 1, the next block is low, the one after
    // gets bit 32 set, and the count then rests at -1, which is off. nextPhysical_ itself keeps
    // its low value.
    if (highAt_ == 0) phys |= 0x100000000ull;
    if (highAt_ >= 0) --highAt_;
    shared_[p] = Shared{rounded, phys, img};
    *va = p;
    // Splits the address in two halves: 0x100003000 becomes LowPart 0x3000 and HighPart 1.
    pa->LowPart = uint32_t(phys);
    pa->HighPart = uint32_t(phys >> 32);
    return true;
}

bool Machine::sharedFree(void* va) {
    auto it = shared_.find(va);
    if (it == shared_.end()) return false;
    std::free(va);
    shared_.erase(it);
    return true;
}

size_t Machine::sharedBlocks(const DriverImage* img) const {
    size_t n = 0;
    for (auto& [p, s] : shared_)
        if (!img || s.image == img) ++n;
    return n;
}

uint8_t* Machine::sharedHost(uint64_t physical, uint32_t length) const {
    // Scans all blocks, because the table is ordered by host address. The first test keeps the
    // subtraction from wrapping. For a block at 0x10000 of 8192 bytes, 4096 bytes at 0x11000 fit
    // exactly and give the host pointer plus 4096.
    for (auto& [p, s] : shared_)
        if (physical >= s.physical && physical - s.physical + length <= s.length)
            return static_cast<uint8_t*>(p) + (physical - s.physical);
    return nullptr;
}

// Register windows: the platform routes accesses inside a region that has
// handlers to the device model, plain memory is read and written directly.
MemoryRegion* Machine::searchRegionByHost(const volatile void* p) {
    auto a = reinterpret_cast<uintptr_t>(p);
    for (auto& r : regions_) {
        auto base = reinterpret_cast<uintptr_t>(r.host);
        if (a >= base && a < base + r.length) {
            // When regions overlap, the first in the list must win for an address. A cached region
            // could answer for an address that belongs to an earlier one, so nothing is cached
            // then.
            if (!regionsOverlap_) regionCache_[regionCacheLine(p)] = &r;
            return &r;
        }
    }
    return nullptr;
}

// Must run after each change to regions_, since the cache points into it. Ranges that only touch
// don't count as overlapping: 0x1000 to 0x2000 next to one starting at 0x2000 fails the second
// comparison.
void Machine::regionsChanged() {
    for (auto& c : regionCache_) c = nullptr;
    regionsOverlap_ = false;
    for (size_t i = 0; i < regions_.size(); ++i) {
        auto a = reinterpret_cast<uintptr_t>(regions_[i].host);
        for (size_t j = i + 1; j < regions_.size(); ++j) {
            auto b = reinterpret_cast<uintptr_t>(regions_[j].host);
            if (a < b + regions_[j].length && b < a + regions_[i].length) regionsOverlap_ = true;
        }
    }
}

// Looks only in the machine of the current scope; outside a scope there is none and the answer is
// null, as it is for an address in no region.
MemoryRegion* regionForAccess(const volatile void* p) {
    Machine* m = current().machine;
    return m ? m->regionByHost(p) : nullptr;
}

} // namespace platform
