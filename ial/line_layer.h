// The start that the init entries of the middle line layers (async/sync,
// shorthold and callback, PPP filter) share: the instance's slot in the
// layer's table of adapters, the check of the hardware description, and one
// zeroed block holding the adapter record with one line record per line of
// the instance behind it.
#pragma once

#include "ial/hwinfo.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/layer.h"

struct LineLayerBlock {
    uint32_t slot = 0;     // the adapter index of the instance in this layer
    HwInfo* hw = nullptr;  // the instance's hardware description
    MemDescriptor mem{};   // the block: the adapter record, then the line records
    void* lines = nullptr; // the first line record
};

// `fn` names the layer's init entry in its traces. The miniport must not have
// a slot already; the slot taken is `preferred` when that one is free, else
// the first free one. False (after the layer's trace) when the parameters are
// missing, the miniport has a slot, no slot is free, the hardware has no
// controller or no line, or the block cannot be allocated. On success the
// lower layer's interface stays in *layerIf; the caller fills its records,
// enters the adapter into `slots` and puts its own interface there.
template <class Adapter, class Line>
bool lineLayerSetUp(Adapter* (&slots)[kLayerMaxAdapters], const char* fn, NDIS_HANDLE miniportHandle,
                    HwInfo** hwInfo, const LayerIf** layerIf, int preferred, LineLayerBlock* out) {
    if (!hwInfo || !*hwInfo || !layerIf || !*layerIf) {
        DBG_F("%s - (Null) Parameter(s), abort !!", fn);
        return false;
    }
    int slot = -1;
    for (uint32_t i = 0; i < kLayerMaxAdapters; ++i) {
        Adapter* a = slots[i];
        if (a && a->miniportHandle == miniportHandle) {
            DBG_F("%s - Adapter %d ==> always initialized !!", fn, static_cast<int>(i));
            return false;
        }
        if (!a && slot < 0) slot = static_cast<int>(i);
    }
    if (preferred >= 0 && preferred < static_cast<int>(kLayerMaxAdapters) && !slots[preferred])
        slot = preferred;
    if (slot < 0) return false;
    HwInfo* hw = *hwInfo;
    if (hw->ControllerCount == 0 || hw->ChannelCount == 0) {
        DBG_F("%s - Adapter %d ==> NO ISDN CARDS FOUND !!", fn, slot);
        return false;
    }
    MemDescriptor mem{};
    mem.size = static_cast<uint32_t>(sizeof(Adapter) + size_t(hw->ChannelCount) * sizeof(Line));
    mem.owner = fn;
    void* block = sys_AllocateMemory(&mem); // zeroed
    if (!block) {
        DBG_F("%s - Adapter %ld ==> can't allocate %ld bytes", fn, static_cast<long>(slot),
              static_cast<long>(mem.size));
        return false;
    }
    out->slot = static_cast<uint32_t>(slot);
    out->hw = hw;
    out->mem = mem;
    out->lines = static_cast<uint8_t*>(block) + sizeof(Adapter);
    return true;
}
