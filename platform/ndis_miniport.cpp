// Miniport lifecycle stand-in: shutdown handler registration per adapter.
#include "platform/ndis_miniport.h"

#include "platform/internal.h"
#include "platform/machine.h"

using namespace platform;

namespace {

// Keeps one shutdown handler and its context per adapter in the adapter's `extra` map, under two
// string keys that are written and erased together. Registration fills the pair, the lookup reads
// it back, and a simulated shutdown goes through that lookup and calls the handler with its
// context.
constexpr const char* kShutdownKey = "ndis.shutdown.handler";
constexpr const char* kShutdownContextKey = "ndis.shutdown.context";

} // namespace

extern "C" {

void NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE miniport, void* shutdownContext,
                                         ADAPTER_SHUTDOWN_HANDLER handler) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMRegisterAdapterShutdownHandler");
    if (!a) return;
    // The count test comes first because operator[] would insert an empty entry. A stored null
    // handler does not count as registered.
    if (a->extra.count(kShutdownKey) && a->extra[kShutdownKey])
        verifierFail("ndis", "NdisMRegisterAdapterShutdownHandler: a handler is already registered");
    a->extra[kShutdownKey] = reinterpret_cast<void*>(handler);
    a->extra[kShutdownContextKey] = shutdownContext;
}

void NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE miniport) {
    MiniportAdapter* a = adapterFromHandle(miniport, "NdisMDeregisterAdapterShutdownHandler");
    if (!a) return;
    a->extra.erase(kShutdownKey);
    a->extra.erase(kShutdownContextKey);
}

ADAPTER_SHUTDOWN_HANDLER platform_ShutdownHandler(NDIS_HANDLE miniport, void** context) {
    auto* a = static_cast<MiniportAdapter*>(miniport);
    // Cleared before the early returns, so a caller without a handler sees null and not its old
    // value.
    if (context) *context = nullptr;
    if (!a) return nullptr;
    auto it = a->extra.find(kShutdownKey);
    if (it == a->extra.end()) return nullptr;
    if (context) *context = a->extra[kShutdownContextKey];
    return reinterpret_cast<ADAPTER_SHUTDOWN_HANDLER>(it->second);
}

bool platform_ShutdownAdapter(NDIS_HANDLE miniport) {
    void* context = nullptr;
    ADAPTER_SHUTDOWN_HANDLER h = platform_ShutdownHandler(miniport, &context);
    if (!h) return false;
    // The registration stays in place, so a second call runs the handler again.
    h(context);
    return true;
}

} // extern "C"
