// STAND-IN of the lab, linked only into the lab's copy of the WAN miniport
// image: the active-adapter layer's add and remove functions are not in this
// build, so this add function hands the adapter the controller models the lab
// put on the machine's board (lab/lab_board.h) instead of real controllers.
// The lab image's driver entry puts them into the driver's parts table in
// place of the active-adapter layer's.
#include "lab/lab_board.h"

#include "images/telbrix_parts.h"

#include "platform/machine.h"
#include "sys/base/dbg.h"

#include <cstdint>

namespace {

int labAddDevice(void** handles, IdiRequestFunc* requests, const char* deviceKey, uint32_t adapterIndex) {
    platform::Machine* m = platform::currentMachine();
    if (!m || !handles || !requests) return 0;
    auto it = m->attachments().find(kLabBoardAttachment);
    auto* board = it == m->attachments().end() ? nullptr : static_cast<LabBoard*>(it->second);
    if (!board || board->magic != kLabBoardMagic || board->taken || board->controllers == 0 ||
        board->controllers > kLabBoardMaxControllers) {
        DBG_F("xdiAddDevice: %s - no controllers on the lab's board", deviceKey ? deviceKey : "?");
        return 0;
    }
    for (uint32_t i = 0; i < board->controllers; ++i) {
        handles[i] = board;
        requests[i] = board->requests[i];
    }
    board->taken = 1;
    board->adapterIndex = adapterIndex;
    DBG_L("xdiAddDevice: %s - adapter %u takes %u controller(s) of the lab's board", deviceKey ? deviceKey : "?",
          unsigned(adapterIndex), unsigned(board->controllers));
    return 1;
}

void labRemoveDevice(void* handle) {
    auto* board = static_cast<LabBoard*>(handle);
    if (board && board->magic == kLabBoardMagic) ++board->removed;
}

} // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(DRIVER_OBJECT* driverObject,
                                                                       const char* registryPath) {
    // Each machine loads its own copy of the image, so each has its own table.
    static WmpParts parts = telbrixParts;
    parts.xdiAddDevice = labAddDevice;
    parts.xdiRemoveDevice = labRemoveDevice;
    return wmpDriverEntry(driverObject, registryPath, &parts);
}
