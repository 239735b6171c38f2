// An application's file calls on a device, through IRPs.
#include "platform/serial_io.h"

#include "platform/internal.h"
#include "platform/machine.h"
#include "platform/serial_devices.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

namespace platform {

// An open handle, which owns its requests; each request in turn owns the buffer its IRP works on.
// Requests are held by pointer because the IRP keeps the address of its Request as completion
// context, and that address must not move when the vector grows.
struct UserFile {
    DEVICE_OBJECT* device = nullptr;
    FILE_OBJECT file{};
    struct Request {
        IRP* irp;
        std::vector<uint8_t> buffer;
        FileDone done;
    };
    std::vector<std::unique_ptr<Request>> requests;
};

namespace {

// Open handles per device. fileOpen adds to the count; a failed open and fileClose take it back
// and erase an entry that reaches zero, so a missing entry means none open.
std::map<const DEVICE_OBJECT*, int>& openCounts() {
    static std::map<const DEVICE_OBJECT*, int> counts;
    return counts;
}

void requestDone(IRP* irp, void* context) {
    auto* r = static_cast<UserFile::Request*>(context);
    if (r->done) r->done(irp);
}

// Input and output share one zeroed buffer of the larger length: 4 bytes in and 16 out give 16
// bytes, the first 4 holding the input. The input is copied, so the caller may reuse its memory
// once this returns.
IRP* issue(UserFile* f, uint32_t major, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength,
           FileDone done, NTSTATUS* result = nullptr, uint32_t infoClass = 0) {
    auto r = std::make_unique<UserFile::Request>();
    r->buffer.assign(std::max<size_t>(std::max(inLength, outLength), 1), 0);
    if (in && inLength) std::memcpy(r->buffer.data(), in, inLength);
    IRP* irp = IoBuildDeviceIoControlRequest(code, f->device, nullptr, inLength, nullptr, outLength, 0, nullptr);
    // The IRP is built as a device control whatever the request is, so the real major function has
    // to be put in before the driver sees it.
    irp->majorFunction = major;
    irp->infoClass = infoClass;
    irp->systemBuffer = r->buffer.data();
    irp->information = 0;
    irp->completionRoutine = requestDone;
    irp->completionContext = r.get();
    r->irp = irp;
    r->done = std::move(done);
    // Stored before the driver is called, because the driver may complete the IRP, and so run the
    // callback, inside that call.
    f->requests.push_back(std::move(r));
    NTSTATUS st = IoCallDriver(f->device, irp);
    if (result) *result = st;
    return irp;
}

} // namespace

UserFile* fileOpen(const std::string& name, NTSTATUS* status) {
    NTSTATUS dummy;
    if (!status) status = &dummy;
    Machine* m = current().machine;
    // A name without a leading backslash is a DOS name: COM1 becomes \DosDevices\COM1.
    std::string path = name.rfind("\\", 0) == 0 ? name : "\\DosDevices\\" + name;
    DEVICE_OBJECT* dev = m ? m->findDevice(path) : nullptr;
    if (!dev) {
        *status = STATUS_OBJECT_NAME_NOT_FOUND;
        return nullptr;
    }
    if ((dev->flags & DO_EXCLUSIVE) && openCounts()[dev] > 0) {
        *status = STATUS_ACCESS_DENIED;
        return nullptr;
    }
    auto* f = new UserFile;
    f->device = dev;
    // Both counts go up before the create request is sent, so the failure path below has to take
    // both back.
    openCounts()[dev]++;
    dev->referenceCount++;
    issue(f, IRP_MJ_CREATE, 0, nullptr, 0, 0, {}, status);
    if (*status != STATUS_SUCCESS) {
        if (*status == STATUS_PENDING) verifierFail("irp", "create of %s left pending", path.c_str());
        f->requests.back()->irp->status = *status;
        fileReap(f);
        if (--openCounts()[dev] == 0) openCounts().erase(dev);
        dev->referenceCount--;
        delete f;
        return nullptr;
    }
    return f;
}

// The cleanup status is dropped and only the close status is returned. All IRPs of the handle are
// freed here, so pointers the caller kept from fileRead and the like end with it.
NTSTATUS fileClose(UserFile* f) {
    if (!f) return STATUS_INVALID_PARAMETER;
    issue(f, IRP_MJ_CLEANUP, 0, nullptr, 0, 0, {});
    NTSTATUS st = STATUS_SUCCESS;
    issue(f, IRP_MJ_CLOSE, 0, nullptr, 0, 0, {}, &st);
    for (auto& r : f->requests) {
        if (!r->irp->completed) {
            verifierFail("irp", "request 0x%x of an application still pending at close", r->irp->majorFunction);
            // Cleared first, so that this forced completion does not run the application's
            // callback.
            r->irp->completionRoutine = nullptr;
            IoCompleteRequest(r->irp, 0); // so that it can be freed
        }
        IoFreeIrp(r->irp);
    }
    f->requests.clear();
    if (--openCounts()[f->device] == 0) openCounts().erase(f->device);
    f->device->referenceCount--;
    delete f;
    return st;
}

IRP* fileRead(UserFile* f, uint32_t length, FileDone done) {
    return issue(f, IRP_MJ_READ, 0, nullptr, 0, length, std::move(done));
}

IRP* fileWrite(UserFile* f, const void* data, uint32_t length, FileDone done) {
    return issue(f, IRP_MJ_WRITE, 0, data, length, 0, std::move(done));
}

IRP* fileIoctl(UserFile* f, uint32_t code, const void* in, uint32_t inLength, uint32_t outLength, FileDone done) {
    return issue(f, IRP_MJ_DEVICE_CONTROL, code, in, inLength, outLength, std::move(done));
}

IRP* fileFlush(UserFile* f, FileDone done) { return issue(f, IRP_MJ_FLUSH_BUFFERS, 0, nullptr, 0, 0, std::move(done)); }

IRP* fileQueryInformation(UserFile* f, uint32_t infoClass, uint32_t length) {
    return issue(f, IRP_MJ_QUERY_INFORMATION, 0, nullptr, 0, length, {}, nullptr, infoClass);
}

IRP* fileSetInformation(UserFile* f, uint32_t infoClass, const void* data, uint32_t length) {
    return issue(f, IRP_MJ_SET_INFORMATION, 0, data, length, 0, {}, nullptr, infoClass);
}

int fileCancel(IRP* irp) { return IoCancelIrp(irp); }

std::vector<uint8_t> fileOutput(const IRP* irp) {
    if (!irp || !irp->completed || !irp->systemBuffer) return {};
    // Capped at the request's longer length, so a driver that reports 64 bytes on a 16-byte read
    // yields 16. For a write the result is the data that was sent.
    size_t n = std::min<uint64_t>(irp->information, std::max(irp->outputLength, irp->inputLength));
    auto* p = static_cast<const uint8_t*>(irp->systemBuffer);
    return std::vector<uint8_t>(p, p + n);
}

void fileReap(UserFile* f) {
    auto& rs = f->requests;
    for (auto it = rs.begin(); it != rs.end();) {
        if ((*it)->irp->completed) {
            // The IRP goes first: erasing the entry destroys the Request that holds the pointer to
            // it, along with the system buffer.
            IoFreeIrp((*it)->irp);
            it = rs.erase(it);
        } else {
            ++it;
        }
    }
}

DEVICE_OBJECT* fileDevice(const UserFile* f) { return f ? f->device : nullptr; }

int fileOpenCount(const DEVICE_OBJECT* device) {
    auto& counts = openCounts();
    // Looked up with find, since indexing would add an entry for a device nobody has open.
    auto it = counts.find(device);
    return it == counts.end() ? 0 : it->second;
}

} // namespace platform
