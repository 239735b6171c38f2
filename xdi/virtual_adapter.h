// Virtual adapters: miniport adapter instances without a card of their own.
// Their IDI request function belongs to an adapter found in the device
// directory; a multiplexed adapter (card type 76) is first created and
// combined through the multiplexer's management entities.
#pragma once

#include "records/idi.h"

#include <cstdint>

constexpr uint32_t kVirtualAdapters = 32;

struct VirtualAdapter;

VirtualAdapter* VirtualAdapterAlloc();
int VirtualAdapterStart(VirtualAdapter* v);
int VirtualAdapterStop(VirtualAdapter* v);
int VirtualAdapterFree(VirtualAdapter* v);

// The binding of a virtual adapter: 1 with the adapter and its request
// function, 0 on failure.
int AddVirtualDevice(VirtualAdapter** out, IdiRequestFunc* request, const char* deviceKey, uint32_t adapterIndex);
void RemoveVirtualDevice(VirtualAdapter* v);

// The IDI binding's add and remove of a virtual adapter.
int xdiBindingAddVirtualDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex);
void xdiBindingRemoveVirtualDevice(void* handle);
// The controller a virtual adapter is bound to by name, looked up again in
// the device directory (its board may have been removed and added since):
// the request function it is bound to now, null while the directory has no
// controller of that name. A multiplexed adapter keeps its madapter.
IdiRequestFunc xdiBindingRebindVirtualDevice(void* handle);

// For the tests: adapter state, management state and busy word of a virtual
// adapter; its bind-to name; the table count.
uint32_t virtualAdapterState(const VirtualAdapter* v);
uint32_t virtualAdapterMgmtState(const VirtualAdapter* v);
int32_t virtualAdapterBusy(const VirtualAdapter* v);
const char* virtualAdapterBindTo(const VirtualAdapter* v);
uint32_t virtualAdapterCount();
