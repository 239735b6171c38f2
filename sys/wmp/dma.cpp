// Tables of DMA-able shared pages for the adapters' DMA exchange. The entry
// services take no lock: their one user serialises them under its own.
#include "sys/wmp/slots.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

namespace {

void freePages(DmaMapEntry* table, bool trace) {
    for (int i = 0; table[i].va; ++i) {
        if (trace) DBG_V("Free DMA map entry: %d=v(%p)-plow(%x)", i, table[i].va, (unsigned)table[i].physLow);
        NdisMFreeSharedMemory(table[i].mpHandle, kDmaPageSize, 0, table[i].va,
                              NDIS_PHYSICAL_ADDRESS{table[i].physLow, table[i].physHigh});
        table[i].va = nullptr;
        table[i].physLow = 0;
        table[i].physHigh = 0;
    }
}

// The entry of a page at `index`; NULL for an index at or past the end
// entry. Indexes reach the entry services from IDI requests of other drivers,
// so one outside the table must not touch memory beyond it.
DmaMapEntry* pageEntry(DmaMapEntry* table, int index) {
    if (!table || index < 0) return nullptr;
    for (int i = 0; table[i].va; ++i)
        if (i == index) return &table[i];
    return nullptr;
}

} // namespace

DmaMapEntry* wmpAllocDmaMapping(uint32_t index, uint32_t count, int mapRegisters) {
    NDIS_HANDLE mp = wmpGetMiniportHandle(index);
    DBG_V("Alloc RxDMA adapter:%d, wmp:%p, at first - %s", (int)index, mp, mapRegisters ? "yes" : "no");
    if (!mp) {
        DBG_F("Alloc DMA mapping: invalid WMP handle");
        return nullptr;
    }
    if (mapRegisters) {
        NDIS_STATUS status = NdisMAllocateMapRegisters(mp, 0, 2 /* 32-bit DMA */, 1, kDmaPageSize);
        if (status != NDIS_STATUS_SUCCESS) {
            DBG_E("Failed (0x%x) to allocate DMA map registers", (unsigned)status);
            return nullptr;
        }
    }
    // A count this large cannot be a page table (and its size would wrap).
    uint64_t bytes = (uint64_t(count) + 1) * sizeof(DmaMapEntry);
    auto* table =
        bytes <= 0xFFFFFFFFu ? static_cast<DmaMapEntry*>(sys_AllocMem(uint32_t(bytes), "DMA")) : nullptr;
    if (!table) {
        DBG_E("Failed to allocate DMA mapping");
        if (mapRegisters) NdisMFreeMapRegisters(mp);
        return nullptr;
    }
    DBG_V("Allocated DMA Mapping:%p, WMP:%p", (void*)table, mp);
    for (uint32_t i = 0; i <= count; ++i) {
        table[i].busy = 0;
        table[i].va = nullptr;
        table[i].mpHandle = mp;
    }
    for (uint32_t i = 0; i < count; ++i) {
        void* va = nullptr;
        NDIS_PHYSICAL_ADDRESS pa{0, 0};
        NdisMAllocateSharedMemory(mp, kDmaPageSize, 0, &va, &pa);
        if (!va || pa.HighPart != 0) {
            DBG_E("Failed to alloc DMA map entry: %d=v(%p)-phi(%x)", (int)i, va, (unsigned)pa.HighPart);
            // The page above 4 GB is no use to a 32-bit DMA engine: give it back too.
            if (va) NdisMFreeSharedMemory(mp, kDmaPageSize, 0, va, pa);
            freePages(table, false);
            if (mapRegisters) NdisMFreeMapRegisters(mp);
            void* block = table;
            sys_FreeMem(&block, "DMA");
            return nullptr;
        }
        table[i].va = va;
        table[i].physLow = pa.LowPart;
        table[i].physHigh = pa.HighPart;
        DBG_V("Alloc DMA map entry: %d=v(%p)-plow(%x)", (int)i, va, (unsigned)pa.LowPart);
    }
    return table;
}

void wmpFreeDmaMapping(DmaMapEntry* table, int mapRegisters) {
    if (!table) return;
    NDIS_HANDLE mp = table[0].mpHandle;
    DBG_V("Free DMA Mapping:%p, WMP:%p at last - %s", (void*)table, mp, mapRegisters ? "yes" : "no");
    freePages(table, true);
    if (mapRegisters && mp) NdisMFreeMapRegisters(mp);
    void* block = table;
    sys_FreeMem(&block, "DMA");
}

uint32_t wmpDmaMapCountFree(const DmaMapEntry* table) {
    if (!table) return 0;
    uint32_t n = 0;
    for (int i = 0; table[i].va; ++i)
        if (!table[i].busy) ++n;
    return n;
}

int wmpDmaMapAllocEntry(DmaMapEntry* table) {
    if (!table) return -1;
    for (int i = 0; table[i].va; ++i) {
        if (!table[i].busy) {
            table[i].busy = 1;
            return i;
        }
    }
    return -1;
}

void wmpDmaMapFreeEntry(DmaMapEntry* table, int index) {
    if (DmaMapEntry* e = pageEntry(table, index)) e->busy = 0;
}

void* wmpDmaMapGetEntry(DmaMapEntry* table, int index, void** va, uint32_t* physLow) {
    DmaMapEntry* e = pageEntry(table, index);
    if (va) *va = e ? e->va : nullptr;
    if (physLow) *physLow = e ? e->physLow : 0;
    return e ? e->va : nullptr;
}

uint32_t wmpDmaMapGetEntryHigh(DmaMapEntry* table, int index, uint32_t* physHigh) {
    DmaMapEntry* e = pageEntry(table, index);
    if (physHigh) *physHigh = e ? e->physHigh : 0;
    return e ? e->physHigh : 0;
}

void wmpDmaMapReset(DmaMapEntry* table) {
    if (!table) return;
    for (int i = 0; table[i].va; ++i)
        table[i].busy = 0;
}
