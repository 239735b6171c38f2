// The lab's active board, as the lab puts it on a machine and as the lab's
// copy of the WAN miniport image drives it through the real adapter layer:
//
// - one simulated card (shared-memory exchange) per controller, whose RAM
//   windows lie one after the other in the board's memory range;
// - one control port per controller in the board's port range: reading it
//   answers the controller's state (kLabPortRunning, kLabPortTrapped),
//   writing kLabPortBoot boots that card afresh (the card forgets its Ids and
//   its controller model is reset); writing kLabPortAck to any of them
//   acknowledges the board's interrupt;
// - one level-sensitive interrupt (vector kLabIrqBase + board index) that a
//   card drives when it hands the host an answer or an indication.
//
// The adapter layer's polling timer ("XdiDpcTimer", kLabPollMs) checks the
// cards for traps beside it.
#pragma once

#include <cstdint>

constexpr uint32_t kLabCardRam = 0x10000;      // RAM of one controller's card
constexpr uint64_t kLabMemoryBase = 0xE0000000; // board n: base + n * kLabBoardStride
constexpr uint64_t kLabBoardStride = 0x01000000;
constexpr uint32_t kLabPortBase = 0x8000;       // board n: base + n * kLabPortStride
constexpr uint32_t kLabPortStride = 0x10;
constexpr uint32_t kLabMaxControllers = 8;

constexpr uint8_t kLabPortRunning = 0;
constexpr uint8_t kLabPortTrapped = 1;
constexpr uint8_t kLabPortBoot = 0xB0;
constexpr uint8_t kLabPortAck = 0xA1;
constexpr uint32_t kLabIrqBase = 32;

// Where a card's firmware image lies: a trapped card leaves its trap record
// and log ring as the product's boards do (the image's descriptor names the
// ring).
constexpr uint32_t kLabImageOffset = 0x8000;

constexpr uint32_t kLabPollMs = 10;
constexpr uint32_t kLabCardTickMs = 1; // how often a card looks at its communication area

// Firmware. Each controller's card memory (kLabCardMemory bytes, in the
// board's memory range one after the other) holds the interface area
// (kLabCardRam bytes at kLabInterfaceAt) and the protocol image at
// kLabImageAt with the DSP code behind it. The family loads every card the
// common way: it boots the card (kLabPortBoot), copies the protocol image
// and the DSP download table from the driver directory, writes the
// configuration block and releases the processor (kLabPortStart), which
// reports its selftest. The lab writes a generated firmware set into each
// machine's driver directory.
constexpr uint32_t kLabCardMemory = 0x80000;
constexpr uint32_t kLabInterfaceAt = 0x1000;
constexpr uint32_t kLabImageAt = 0x11000;
constexpr uint8_t kLabPortStart = 0xB1;
constexpr const char* kLabFamilyTag = "LB";
constexpr const char* kLabDspFile = "dspdload.bin";
constexpr const char* kLabFirmwareFolder = "vesdn";
