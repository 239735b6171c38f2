// Controllers and interface areas of the boards with one slot per controller.
#include "xdi/board_slots.h"

#include "xdi/pcinit.h"

#include "sys/base/dbg.h"

#include <cstring>

// Walks the controllers of one board from its master and points each at its own part of the card
// RAM. A master without a list counts as one controller and stands for itself, so the loops also
// run on single boards. One loop only sets pointers and lengths; the other also copies the
// master's data and writes to the card.
uint32_t xdiBoardControllers(const IoAdapter* m) { return m->controllerCount ? m->controllerCount : 1; }

IoAdapter* xdiBoardController(IoAdapter* m, uint32_t i) { return m->controllerList ? m->controllerList[i] : m; }

IoAdapter* xdiBoardMaster(IoAdapter* a) { return a->masterAdapter ? a->masterAdapter : a; }

void xdiEnterSlotInterfaces(IoAdapter* m, uint8_t* cardRam) {
    for (uint32_t i = 0; i < xdiBoardControllers(m); ++i) {
        IoAdapter* c = xdiBoardController(m, i);
        // A `ram` already set is taken as the slot start; a second call would move it on again.
        if (!c->ram) c->ram = cardRam + i * kXdiControllerSlot;
        c->ram += kXdiSlotInterfaceAt;
        c->ramLength = kXdiSlotInterfaceSize;
    }
}

void xdiConfigureSlots(IoAdapter* m, uint8_t* cardRam) {
    for (uint32_t i = 0; i < xdiBoardControllers(m); ++i) {
        IoAdapter* c = xdiBoardController(m, i);
        if (c != m) {
            c->features = m->features;
            std::memcpy(c->microcode, m->microcode, sizeof c->microcode);
            c->hardwareInfo = m->hardwareInfo;
        }
        // Computed afresh: controller 2 lands at 2 * 0x11000 + 0x1000 = 0x23000.
        c->ram = cardRam + i * kXdiControllerSlot + kXdiSlotInterfaceAt;
        c->ramLength = kXdiSlotInterfaceSize;
        DBG_L("Configure instance %d shared memory @ %p", int(i), static_cast<void*>(c->ram));
        std::memset(c->ram, 0, 256);
        xdiWritePcInit(c, kPcInitLimit);
    }
}
