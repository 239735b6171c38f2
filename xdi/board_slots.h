// The controllers of a board whose card RAM holds one 68 KB slot per
// controller (4BRI and multi-PRI families): the controller list walked from
// the master, and the interface areas that controller 0 sets up for all of
// them before the card starts.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

constexpr uint32_t kXdiControllerSlot = 0x11000;
constexpr uint32_t kXdiSlotInterfaceAt = 0x1000;
constexpr uint32_t kXdiSlotInterfaceSize = 0x10000;

// The board's controller count (1 without a list) and controller i.
uint32_t xdiBoardControllers(const IoAdapter* master);
IoAdapter* xdiBoardController(IoAdapter* master, uint32_t i);
// Controller 0 of the board the adapter belongs to.
IoAdapter* xdiBoardMaster(IoAdapter* a);
// Every controller's `ram` becomes its interface area in card RAM (slot
// n at n * kXdiControllerSlot); a debug-buffer start, which writes nothing.
void xdiEnterSlotInterfaces(IoAdapter* master, uint8_t* cardRam);
// The loaded board: every other controller takes the master's features,
// protocol identification and download flags; every controller's interface
// area is entered, logged ("Configure instance %d shared memory @ %p"),
// cleared (256 bytes) and given its configuration block.
void xdiConfigureSlots(IoAdapter* master, uint8_t* cardRam);
