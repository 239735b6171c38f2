// Device creation with characteristics and the exclusive flag, the bug check
// and failure injection.
#include "platform/serial_devices.h"

#include "platform/internal.h"

#include <inttypes.h>
#include <map>

using namespace platform;

namespace {

// Creates devices on the current machine, reports bug checks and lets scripted failures hit chosen
// calls. failNext files an injection under machine and call name, takeFailure uses it up call by
// call, and IoCreateDeviceEx consults it before the machine creates anything.
struct Injection {
    NTSTATUS status;
    int skip;
    int count;
};

std::map<const Machine*, std::map<std::string, Injection>>& injections() {
    static std::map<const Machine*, std::map<std::string, Injection>> table;
    return table;
}

} // namespace

namespace platform {

void failNext(Machine& m, const std::string& call, NTSTATUS status, int skip, int count) {
    // Replaces an injection already set for the same call, counters included.
    injections()[&m][call] = Injection{status, skip, count};
}

void clearFailures(Machine& m) { injections().erase(&m); }

NTSTATUS takeFailure(const char* call) {
    Machine* m = current().machine;
    if (!m) return 0;
    auto mi = injections().find(m);
    if (mi == injections().end()) return 0;
    auto it = mi->second.find(call);
    if (it == mi->second.end()) return 0;
    Injection& inj = it->second;
    // With skip 1 and count 2, the first call passes, the next two fail and the fourth passes.
    if (inj.skip > 0) {
        --inj.skip;
        return 0;
    }
    // Copied first, because the erase below ends the life of `inj`. A count of zero or less still
    // fails one call.
    NTSTATUS st = inj.status;
    if (--inj.count <= 0) mi->second.erase(it);
    return st;
}

} // namespace platform

extern "C" {

NTSTATUS IoCreateDeviceEx(DRIVER_OBJECT* drv, uint32_t extensionSize, const char* name, uint32_t deviceType,
                          uint32_t characteristics, int exclusive, DEVICE_OBJECT** dev) {
    if (!requirePassive("IoCreateDevice")) return STATUS_UNSUCCESSFUL;
    Machine* m = current().machine;
    if (!m || !dev) return STATUS_INVALID_PARAMETER;
    // Comes after the argument checks, so a rejected call does not use up an injection. On an
    // injected failure `*dev` is left untouched.
    if (NTSTATUS st = takeFailure("IoCreateDevice")) return st;
    NTSTATUS st = m->createDevice(drv, extensionSize, name ? name : "", deviceType, dev);
    // The flags are set only on a created device, and OR-ed in to keep those createDevice put
    // there.
    if (st != STATUS_SUCCESS) return st;
    (*dev)->characteristics = characteristics;
    (*dev)->flags |= DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    return STATUS_SUCCESS;
}

void KeBugCheckEx(uint32_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4) {
    verifierFail("bug check", "0x%X (0x%" PRIx64 ", 0x%" PRIx64 ", 0x%" PRIx64 ", 0x%" PRIx64 ")", code, p1, p2, p3,
                 p4);
}

} // extern "C"
