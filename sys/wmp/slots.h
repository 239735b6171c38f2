// The adapter slots of the frame and the services that reach NDIS through
// them: slot lookups, PCI configuration space, I/O memory mapping and tables
// of DMA-able shared pages. Code below the frame knows an instance only by its
// adapter index and goes through these.
#pragma once

#include "platform/ndis.h"
#include "sys/wmp/layer.h"

#include <cstddef>
#include <cstdint>

struct HwInfo;

constexpr uint32_t kWmpMaxAdapters = 34;
constexpr uint32_t kWmpMaxLayers = 10;
constexpr uint32_t kWmpInstanceNameSize = 64;

// One stacked layer of an instance.
struct WmpLayer {
    void* context;
    const LayerIf* layerIf;
};

struct WmpAdapter {
    NDIS_HANDLE mpHandle; // NDIS miniport adapter handle
    void* topContext;     // top layer's context; 0 = slot free (a marker while DriverInit runs)
    HwInfo* hwInfo;       // filled by the bottom layer's LayerInit
    uint32_t layerCount;
    WmpLayer layers[kWmpMaxLayers]; // bottom layer first
    NDIS_HANDLE configHandle;       // only while wmpInit runs
    NDIS_HANDLE wrapperContext;     // only while wmpInit runs
    uint32_t InstanceNo;
    char InstanceName[kWmpInstanceNameSize];
    void* cfglibHandle; // Cfglib instance handle while a reset by the configuration library is delivered
};

// The driver's slot table, zeroed at driver entry.
extern WmpAdapter wmpAdapters[kWmpMaxAdapters];

// ---- slot lookups (no lock; valid while the instance is bound) --------------------------
NDIS_HANDLE wmpGetMiniportHandle(uint32_t index);
NDIS_HANDLE wmpGetConfigHandle(uint32_t index);
int wmpGetAdapterIndex(NDIS_HANDLE mpHandle);
int wmpFindInstanceNo(uint32_t number);
int wmpFindInstanceName(const char* name, uint32_t length);
void wmpGetInstance(uint32_t index, uint32_t* number, char** name, uint32_t* nameLength, void** cfglibHandle);
void wmpSetCfglibHandle(uint32_t index, void* handle);
uint32_t wmpGetHwInfoNumCards(uint32_t index);
uint32_t wmpGetHwInfoNumChannels(uint32_t index);
uint32_t wmpGetHwInfoCardFamily(uint32_t index);
// The IDI abstraction layer's protocol check for a controller of the slot.
uint32_t CheckProtocol(uint32_t adapterIndex, uint32_t controllerIndex, uint32_t protocol);

// Card family of a card type (the CardProperties column); 0 for a type
// without a row.
uint32_t wmpCardFamilyOfType(uint32_t cardType);

// ---- PCI configuration space (slot 0 of the instance) ---------------------------------
uint32_t TelbrixReadPciResources(uint32_t index, uint32_t offset, void* buffer, uint32_t length);
uint32_t TelbrixWritePciResources(uint32_t index, uint32_t offset, const void* buffer, uint32_t length);

// ---- I/O memory ---------------------------------------------------------------------
// On entry the lower 32 bits of *addressSlot hold the bus-relative physical
// address; on return it holds the virtual address, or NULL on failure.
void wmpMapIoMemory(uint32_t index, uint64_t* addressSlot, uint32_t length);
void UnmapIoMemory(uint32_t index, void* va, uint32_t length);

// ---- DMA mapping tables ----------------------------------------------------------------
constexpr uint32_t kDmaPageSize = 4096;

// (count + 1) entries in one allocation; the entry after the last page has a
// NULL virtual address and ends the table.
struct DmaMapEntry {
    uint32_t busy; // 0 free, 1 in use
    uint32_t reserved;
    uint32_t physLow;
    uint32_t physHigh;
    void* va;             // the 4096-byte shared page
    NDIS_HANDLE mpHandle; // owning miniport
};
static_assert(offsetof(DmaMapEntry, physLow) == 8);
static_assert(offsetof(DmaMapEntry, va) == 16);
static_assert(sizeof(DmaMapEntry) == 32);

DmaMapEntry* wmpAllocDmaMapping(uint32_t index, uint32_t count, int mapRegisters);
void wmpFreeDmaMapping(DmaMapEntry* table, int mapRegisters);
uint32_t wmpDmaMapCountFree(const DmaMapEntry* table);
int wmpDmaMapAllocEntry(DmaMapEntry* table);
void wmpDmaMapFreeEntry(DmaMapEntry* table, int index);
void* wmpDmaMapGetEntry(DmaMapEntry* table, int index, void** va, uint32_t* physLow);
uint32_t wmpDmaMapGetEntryHigh(DmaMapEntry* table, int index, uint32_t* physHigh);
void wmpDmaMapReset(DmaMapEntry* table);
