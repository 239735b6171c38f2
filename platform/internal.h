// Records the platform keeps behind the objects it hands to drivers.
#pragma once

#include "platform/machine.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

constexpr uint32_t kDeviceMagic = 0x44455643;  // 'DEVC'
constexpr uint32_t kAdapterMagic = 0x4d504144; // 'MPAD'

struct DeviceRecord {
    std::string name;
    Machine* machine = nullptr;
    std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)> dispatch;
    void* extension = nullptr;
};

struct UserMode;
// The user mode of the machine the caller entered; a verifier report and null
// outside any machine.
UserMode* currentUserMode(const char* fn);

// Reports a call made above passive level; true when the level is passive.
bool requirePassive(const char* fn);

// Lower-case copy of an ASCII name (device and registry names compare that way).
std::string lowerAscii(std::string s);

// The path of `rel` ('/'-separated, no '..') below `dir` as the file system
// spells it: each component matches exactly or, failing that, the first
// entry whose lowerAscii form is the same (the original file system ignores
// case). An unresolved component is kept as given.
std::string resolveCaselessPath(const std::string& dir, const std::string& rel);

// KeSetTimerEx for the platform's own callers (the framework's miniport
// timers): the same checks and reports, a direct call.
[[gnu::visibility("hidden")]] int setTimer(KTIMER* timer, int64_t dueTime100ns, int32_t periodMs, KDPC* dpc);

// The miniport adapter behind an NDIS_HANDLE of a miniport; null and a
// verifier report when the handle is not one.
MiniportAdapter* adapterFromHandle(NDIS_HANDLE h, const char* fn);

// The machine's part of type T (T::kPartKey names it), made on first use.
// Asked for several times per frame: the look-up once indexed is inline (a
// load of the index the process gave the key and one of the machine's
// array, no guard), the first look-up (and the making) out of the way.
// The index is known once the first look-up asked for it; until then it
// is beyond the array.
template <class T> inline std::atomic<uint32_t> partIndexOf{UINT32_MAX};

template <class T> [[gnu::noinline]] T& partOfSlow(Machine& m) {
    uint32_t index = partIndexOf<T>.load(std::memory_order_relaxed);
    if (index == UINT32_MAX) {
        index = Machine::partIndex(T::kPartKey);
        partIndexOf<T>.store(index, std::memory_order_relaxed);
    }
    MachinePart* p = m.partByStaticKey(T::kPartKey);
    if (!p) p = m.addPart(T::kPartKey, std::make_unique<T>());
    m.indexPart(index, p);
    return *static_cast<T*>(p);
}

// The same when it was asked for before (null when it must be looked for).
template <class T> [[gnu::always_inline]] inline T* partIfKnown(Machine& m) {
    return static_cast<T*>(m.indexedPart(partIndexOf<T>.load(std::memory_order_relaxed)));
}

template <class T> [[gnu::always_inline]] inline T& partOf(Machine& m) {
    if (MachinePart* p = m.indexedPart(partIndexOf<T>.load(std::memory_order_relaxed))) [[likely]]
        return *static_cast<T*>(p);
    return partOfSlow<T>(m);
}

} // namespace platform

// What an HKEY of the user-mode registry API points at.
struct UmRegKey {
    uint32_t magic;
    platform::Registry::Key* key;
    uint32_t access;
};
constexpr uint32_t kUmRegKeyMagic = 0x4b52554d; // 'MURK'
