// Adapter-slot lookups, PCI configuration space and I/O memory mapping.
#include "sys/wmp/slots.h"

#include "ial/hwinfo.h"
#include "sys/base/dbg.h"

#include <cstring>

// Holds the table of adapter slots and answers lookups in it by index, handle, instance number or
// name. The index is checked against the table size before a slot is touched, and a miss comes
// back as null, 0 or -1. The PCI and I/O memory calls first turn the index into a miniport handle
// through the same lookup and hand that to NDIS. Nothing here takes a lock, so callers must make
// sure that the slot stays bound while they use it.
WmpAdapter wmpAdapters[kWmpMaxAdapters];

// Null covers both an index outside the table and a slot without a handle, so callers need only
// one test. The management code also uses it to find slots that can host its interface.
NDIS_HANDLE wmpGetMiniportHandle(uint32_t index) {
    if (index >= kWmpMaxAdapters) return nullptr;
    return wmpAdapters[index].mpHandle;
}

NDIS_HANDLE wmpGetConfigHandle(uint32_t index) {
    if (index >= kWmpMaxAdapters) return nullptr;
    return wmpAdapters[index].configHandle;
}

int wmpGetAdapterIndex(NDIS_HANDLE mpHandle) {
    // Slots without a handle hold null, so a null argument would match the first of them; it is
    // refused before the search.
    if (mpHandle) {
        for (uint32_t i = 0; i < kWmpMaxAdapters; ++i)
            if (wmpAdapters[i].mpHandle == mpHandle) return int(i);
    }
    DBG_F("Telbrix - unable to identify mpHandle %p", mpHandle);
    return -1;
}

// The lowest matching slot wins if a number occurs twice.
int wmpFindInstanceNo(uint32_t number) {
    // A free slot is zeroed and holds no instance: its InstanceNo 0 must not
    // hide a bound instance numbered 0 in a later slot.
    for (uint32_t i = 0; i < kWmpMaxAdapters; ++i)
        if (wmpAdapters[i].topContext && wmpAdapters[i].InstanceNo == number) return int(i);
    DBG_F("Telbrix - unable to identify InstanceNo %d", (int)number);
    return -1;
}

// Needs the same length and the same bytes, case included: "Line" with length 4 does not match a
// slot named "Line2". A null or empty name never matches, which also keeps unnamed slots from
// being found.
int wmpFindInstanceName(const char* name, uint32_t length) {
    if (name && name[0] && length) {
        for (uint32_t i = 0; i < kWmpMaxAdapters; ++i) {
            const char* own = wmpAdapters[i].InstanceName;
            // The bound keeps the scan inside the array even if a name fills all 64 bytes without
            // a terminator.
            size_t ownLength = strnlen(own, kWmpInstanceNameSize);
            if (ownLength == length && std::memcmp(own, name, length) == 0) return int(i);
        }
    }
    // The name is shown only as far as the caller says it reaches.
    if (name)
        DBG_F("Telbrix - unable to identify InstanceName %.*s(%d)", (int)strnlen(name, length), name,
              (int)length);
    else
        DBG_F("Telbrix - unable to identify InstanceName %s(%d)", "(Null)", (int)length);
    return -1;
}

// Each output pointer may be null if the caller does not want that value. An index outside the
// table clears the outputs, so no stale value is left behind.
void wmpGetInstance(uint32_t index, uint32_t* number, char** name, uint32_t* nameLength,
                    void** cfglibHandle) {
    if (index >= kWmpMaxAdapters) {
        DBG_F("Telbrix - unable to identify Instance for Adapter (%d)", (int)index);
        if (number) *number = 0;
        if (name) *name = nullptr;
        if (nameLength) *nameLength = 0;
        if (cfglibHandle) *cfglibHandle = nullptr;
        return;
    }
    WmpAdapter& a = wmpAdapters[index];
    size_t len = strnlen(a.InstanceName, kWmpInstanceNameSize);
    if (number) *number = a.InstanceNo;
    // Hands out a pointer into the slot, not a copy, so it must not be freed and follows later
    // changes of the slot. An empty name is reported as null with length 0.
    if (name) *name = len ? a.InstanceName : nullptr;
    if (nameLength) *nameLength = uint32_t(len);
    if (cfglibHandle) *cfglibHandle = a.cfglibHandle;
}

void wmpSetCfglibHandle(uint32_t index, void* handle) {
    if (index >= kWmpMaxAdapters) {
        DBG_F("Telbrix - unable to identify Instance for Adapter (%d)", (int)index);
        return;
    }
    wmpAdapters[index].cfglibHandle = handle;
}

// A result of 0 can also mean a bad index or missing hardware info, so callers cannot read it as a
// real controller count.
uint32_t wmpGetHwInfoNumCards(uint32_t index) {
    if (index >= kWmpMaxAdapters) {
        DBG_E("Adapter %d ==> wmpGetHwInfoNumCards - out of table", (int)index);
        return 0;
    }
    const HwInfo* hw = wmpAdapters[index].hwInfo;
    if (!hw) {
        DBG_E("Adapter %d ==> wmpGetHwInfoNumCards - hwInfo missing", (int)index);
        return 0;
    }
    return hw->ControllerCount;
}

uint32_t wmpGetHwInfoNumChannels(uint32_t index) {
    // A bad index is folded into the missing-info case, so the table is not read out of range and
    // both end in the same log line and 0.
    const HwInfo* hw = index < kWmpMaxAdapters ? wmpAdapters[index].hwInfo : nullptr;
    if (!hw) {
        DBG_E("Adapter %d ==> wmpGetHwInfoNumChannels - hwInfo missing", (int)index);
        return 0;
    }
    return hw->ChannelCount;
}

uint32_t wmpGetHwInfoCardFamily(uint32_t index) {
    const HwInfo* hw = index < kWmpMaxAdapters ? wmpAdapters[index].hwInfo : nullptr;
    if (!hw) {
        DBG_E("Adapter %d ==> wmpGetHwInfoCardFamily - hwInfo missing", (int)index);
        return 0;
    }
    // The first card's type stands for the whole slot, so entry 0 must exist before it is read; a
    // controller count of 0 rules that out even when the pointer is set.
    if (!hw->cardInfo || hw->ControllerCount == 0) {
        DBG_E("Adapter %d ==> wmpGetHwInfoCardFamily - cardInfo missing", (int)index);
        return 0;
    }
    return wmpCardFamilyOfType(hw->cardInfo[0].Cardtype);
}

// ---- PCI configuration space ----------------------------------------------------------------

uint32_t TelbrixReadPciResources(uint32_t index, uint32_t offset, void* buffer, uint32_t length) {
    // A slot without a miniport handle or a null buffer gives 0, the same as no bytes read.
    NDIS_HANDLE mp = wmpGetMiniportHandle(index);
    if (!mp || !buffer) {
        DBG_F("TelbrixReadPciResources: illegal parameter for adapter %d", (int)index);
        return 0;
    }
    return NdisReadPciSlotInformation(mp, 0, offset, buffer, length);
}

uint32_t TelbrixWritePciResources(uint32_t index, uint32_t offset, const void* buffer, uint32_t length) {
    NDIS_HANDLE mp = wmpGetMiniportHandle(index);
    if (!mp || !buffer) {
        DBG_F("TelbrixWritePciResources: illegal parameter for adapter %d", (int)index);
        return 0;
    }
    // Returns the number of bytes NDIS wrote, so a caller should compare it with the requested
    // length.
    return NdisWritePciSlotInformation(mp, 0, offset, buffer, length);
}

// ---- I/O memory ---------------------------------------------------------------------------------

void wmpMapIoMemory(uint32_t index, uint64_t* addressSlot, uint32_t length) {
    // With nothing to map, the slot is left as it was and not set to 0.
    if (!addressSlot || length == 0) return;
    // The same slot carries the physical address in and the virtual address out, so the input is
    // saved before any path overwrites it.
    uint32_t physical = uint32_t(*addressSlot);
    NDIS_HANDLE mp = wmpGetMiniportHandle(index);
    // On this and the later failure path the slot is set to 0, so the caller cannot mistake the
    // physical address for a mapped one.
    if (!mp) {
        DBG_F("wmpMapIoMemory: Cannot get Miniport Handle");
        *addressSlot = 0;
        return;
    }
    void* va = nullptr;
    NDIS_STATUS status = NdisMMapIoSpace(&va, mp, NDIS_PHYSICAL_ADDRESS{physical, 0}, length);
    // Success needs both a good status and a non-null address. The switch below only picks the log
    // text, and each case ends in the same failure path.
    if (status != NDIS_STATUS_SUCCESS || !va) {
        switch (status) {
        case 0xC0000001:
            DBG_E("NdisMMapIoSpace: bus type/number out of range or physical address / length invalid");
            break;
        case 0xC000009A:
            DBG_E("NdisMMapIoSpace: memory couldn't be mapped");
            break;
        case 0xC001001E:
            DBG_E("NdisMMapIoSpace: resource conflict");
            break;
        default:
            DBG_E("NdisMMapIoSpace: illegal return of NdisMMapIoSpace 0x%x", (unsigned)status);
            break;
        }
        DBG_E("wmpMapIoMemory: NdisMMapIoSpace(0x%08x[%d]) ==> failed!", (unsigned)physical, (int)length);
        *addressSlot = 0;
        return;
    }
    DBG_R("wmpMapIoMemory: NdisMMapIoSpace(0x%lx[%ld]) ==> %p", (unsigned long)physical, (long)length, va);
    *addressSlot = uint64_t(reinterpret_cast<uintptr_t>(va));
}

// The caller must pass the virtual address that wmpMapIoMemory stored and the length used for the
// mapping. A null address is ignored, so a slot whose mapping failed can be passed as well.
void UnmapIoMemory(uint32_t index, void* va, uint32_t length) {
    if (!va || length == 0) return;
    NDIS_HANDLE mp = wmpGetMiniportHandle(index);
    // The miniport handle must still be in the slot at this point. Without it the mapping stays in
    // place, so unmapping has to come before the slot is cleared.
    if (!mp) {
        DBG_F("UnmapIoMemory: Cannot get Miniport Handle");
        return;
    }
    NdisMUnmapIoSpace(mp, va, length);
}
