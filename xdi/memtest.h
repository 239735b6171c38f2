// The adapter memory test of the boards with on-board memory: host tests of
// the card memory, the card's own test program through its mailbox, and the
// two DMA channels of the board's bridge against a host page.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

// Test mask bits (adapterTestMask).
constexpr uint32_t MEMTEST_QUICK = 0x1;
constexpr uint32_t MEMTEST_FAST = 0x2;
constexpr uint32_t MEMTEST_MEDIUM = 0x4;
constexpr uint32_t MEMTEST_LARGE = 0x8;
constexpr uint32_t MEMTEST_CPU = 0x100;
constexpr uint32_t MEMTEST_CPU_KEEP = 0x200;
constexpr uint32_t MEMTEST_NO_HOST = 0x400;
constexpr uint32_t MEMTEST_DMA0_TO_HOST = 0x1000;
constexpr uint32_t MEMTEST_DMA1_TO_HOST = 0x2000;
constexpr uint32_t MEMTEST_DMA0 = 0x4000;
constexpr uint32_t MEMTEST_DMA1 = 0x8000;
constexpr uint32_t MEMTEST_DMA_BITS = 0xF000;

// Mailbox of the card's test program (offsets from the test area).
constexpr uint32_t MEMTEST_MB_COMMAND = 256;
constexpr uint32_t MEMTEST_MB_LENGTH = 260;
constexpr uint32_t MEMTEST_MB_KIND = 264;
constexpr uint32_t MEMTEST_MB_LIVE = 268;
constexpr uint32_t MEMTEST_MB_BOOT = 272;
constexpr uint32_t MEMTEST_MB_RESULT = 276;
constexpr uint32_t MEMTEST_MB_TEST = 280;
constexpr uint32_t MEMTEST_MB_ADDRESS = 284;
constexpr uint32_t MEMTEST_MB_READ = 288;
constexpr uint32_t MEMTEST_MB_EXPECTED = 292;

// DMA channel test: descriptors and buffers in card memory.
constexpr uint32_t MEMTEST_DMA_DESCRIPTORS = 1025;
constexpr uint32_t MEMTEST_DMA_POLLS = 1000; // of 1 ms each

// 0 passed (or nothing to do); else the failed test (1, 2, 4, 8), the mask
// of a failed processor test, or -1 (no test memory, DMA test not set up).
int xdiMemoryTest(IoAdapter* a);

// Board kind the test program is told (0: the card type has none).
uint32_t xdiMemTestBoardKind(uint32_t cardType);
