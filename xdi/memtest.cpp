// Adapter memory test. Card memory is reached through register accesses of
// the mapped window; the DMA test through the bridge's local configuration
// registers (the family's bridge operations) and a page of the DMA map.
#include "xdi/memtest.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "xdi/fpga.h"

#include <algorithm>
#include <cstring>

namespace {

// Access goes through the register routines so that the compiler can neither drop nor merge a read
// or write. A read-back served from a cached value would prove nothing about the card.
uint8_t rd8(uint8_t* area, uint32_t offset) { return READ_REGISTER_UCHAR(area + offset); }
void wr8(uint8_t* area, uint32_t offset, uint8_t v) { WRITE_REGISTER_UCHAR(area + offset, v); }
uint32_t rd32(uint8_t* area, uint32_t offset) {
    // Offsets must be multiples of four. The callers here pass dword indices times four, mailbox
    // offsets or descriptor addresses, which keep to that.
    return READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(area + offset));
}
void wr32(uint8_t* area, uint32_t offset, uint32_t v) {
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(area + offset), v);
}
// A copy of `n` bytes (at most 32) for a dump; none beyond the area's
// `length` bytes (the area may end with the mapped window).
void dump(uint8_t* area, uint32_t length, uint32_t offset, uint32_t n) {
    uint8_t copy[32];
    // The comparison comes before the subtraction, so an offset at or past the end gives 0 instead
    // of wrapping. With length 0x1000, offset 0xFFC and n 16, four bytes are copied.
    n = offset < length ? std::min(n, length - offset) : 0;
    for (uint32_t i = 0; i < n && i < sizeof copy; ++i) copy[i] = rd8(area, offset + i);
    DBG_B(copy, n < sizeof copy ? n : uint32_t(sizeof copy));
}

// The length that the card's own program is told to test. It goes into the mailbox and may exceed
// what the host has mapped, so the host tests must keep using the area length. Type 22 gets 4 MiB,
// the listed ranges 64 MiB, and other types the area length unchanged.
uint32_t testLength(uint32_t t, uint32_t areaLength) {
    if (t == 22) return 0x400000;
    if ((t >= 70 && t <= 75) || (t >= 79 && t <= 83) || t == 85 || (t >= 99 && t <= 102) || (t >= 110 && t <= 116))
        return 0x4000000;
    return areaLength;
}

// ---- host tests ---------------------------------------------------------------------------

int quickTest(uint8_t* area, uint32_t length) {
    // The array includes the terminator, so 23 bytes are written and compared. That is the minimum
    // length hostTests demands for this test.
    static const char kText[] = "Quick-Mode Memory Test";
    for (uint32_t i = 0; i < sizeof kText; ++i) wr8(area, i, uint8_t(kText[i]));
    for (uint32_t i = 0; i < sizeof kText; ++i)
        if (rd8(area, i) != uint8_t(kText[i])) {
            DBG_F("Quick-Mode Memory Test failed!");
            dump(area, length, 0, sizeof kText);
            return 1;
        }
    DBG_L("Quick Memory test passed");
    return 0;
}

// Walks a single set bit through the byte at 0 and the dword at 4, then checks the whole area with
// all bits clear and all bits set. The former content of the area is lost.
int fastTest(uint8_t* area, uint32_t length) {
    for (uint32_t bit = 1; bit < 0x100; bit <<= 1) {
        wr8(area, 0, uint8_t(bit));
        uint8_t v = rd8(area, 0);
        if (v != bit) {
            DBG_F("Walking Byte Data bit test failed data<->mem: 0x%02x<->0x%02x !", bit, unsigned(v));
            return 2;
        }
    }
    for (uint32_t i = 0; i < 32; ++i) {
        uint32_t bit = 1u << i;
        wr32(area, 4, bit);
        uint32_t v = rd32(area, 4);
        if (v != bit) {
            DBG_F("Walking Multibyte Data bit test failed data<->mem: 0x%08x<->0x%08x !", bit, v);
            return 2;
        }
    }
    for (uint32_t i = 0; i < length; ++i) wr8(area, i, 0);
    for (uint32_t i = 0; i < length; ++i) {
        uint8_t v = rd8(area, i);
        if (v != 0) {
            DBG_F("Memory byte pattern at %08x = %02x != %02x", i, unsigned(v), 0u);
            return 2;
        }
    }
    // The zeros went out as bytes and the ones go out as dwords, so both access widths are
    // exercised. With a length of 10, dwords 0 and 1 are covered here, and bytes 8 and 9 only by
    // the byte pass.
    for (uint32_t i = 0; i < length / 4; ++i) wr32(area, i * 4, 0xFFFFFFFFu);
    for (uint32_t i = 0; i < length / 4; ++i) {
        uint32_t v = rd32(area, i * 4);
        if (v != 0xFFFFFFFFu) {
            DBG_F("Memory dword pattern at %08x = %08x != %08x", i, v, 0xFFFFFFFFu);
            return 2;
        }
    }
    DBG_L("Fast Memorytest passed");
    return 0;
}

// Looks for address lines that are stuck or tied together: one location is changed and the others
// must keep the background. If address bit 1 had no effect, the write to 2 would also land on 0,
// and reading 0 would give 0x5A instead of 0xA5.
int mediumTest(uint8_t* area, uint32_t length) {
    for (uint32_t i = 0; i < 16; ++i) wr8(area, i, 0xA5);
    for (uint32_t set = 1; set <= 8; set <<= 1) {
        DBG_L("Walking Address Bit Test, setting bit at 0x%08x", set);
        wr8(area, set, 0x5A);
        for (uint32_t i = 0; i < 16; ++i)
            if (i != set && rd8(area, i) != 0xA5) {
                DBG_F("Walk Addr Bit Test failed at 0x%08x. SetAddr=0x%08x!", i, set);
                dump(area, length, 0, 16);
                return 4;
            }
        // The background is restored so that the next step again has exactly one deviating byte.
        wr8(area, set, 0xA5);
    }
    const uint32_t words = length / 4;
    const uint32_t pattern = 0x5A5A5A5Au;
    for (uint32_t i = 0; i < length; ++i) wr8(area, i, 0x5A);
    // Here w is a dword index, so the walk continues at byte address 4 and doubles from there. For
    // a length of 0x1000 there are 1024 words, and w runs from 1 to 512, which is byte address
    // 0x800. Every step reads the whole area, so the run time grows faster than the length.
    for (uint32_t w = 1; w < words; w <<= 1) {
        DBG_L("Walking Address Bit Test, setting location 0x%08x", w * 4);
        wr32(area, w * 4, ~pattern);
        for (uint32_t i = 0; i < words; ++i)
            if (i != w && rd32(area, i * 4) != pattern) {
                DBG_F("Walk Addr Bit Test failed at 0x%08x. SetAddr=0x%08x!", i * 4, w * 4);
                dump(area, length, i * 4, 16);
                return 4;
            }
        wr32(area, w * 4, pattern);
    }
    DBG_L("Medium Memorytest passed");
    return 0;
}

// In round m the words whose index leaves remainder m modulo 20 hold the pattern, and the other
// words its complement. For m = 3 these are words 3, 23, 43 and so on. Only the pattern words are
// read back, which shows whether writes to their neighbours disturbed them. Over the twenty rounds
// each word is checked once.
int largeTest(uint8_t* area, uint32_t length) {
    const uint32_t words = length / 4;
    const uint32_t pattern = 0xAAAAAAAAu;
    for (uint32_t m = 0; m < 20; ++m) {
        DBG_L("Modulo Test, setting mod=%d", int(m));
        for (uint32_t i = 0; i < words; ++i) wr32(area, i * 4, (i % 20 == m) ? pattern : ~pattern);
        for (uint32_t i = m; i < words; i += 20) {
            uint32_t v = rd32(area, i * 4);
            if (v != pattern) {
                DBG_F("mem[%d]=%08x != %08x", int(i), v, pattern);
                DBG_F("Modulo Test failed at 0x%08x (mod=%d)!", i * 4, int(m));
                dump(area, length, i * 4, 16);
                return 8;
            }
        }
    }
    DBG_L("Large Memorytest passed");
    return 0;
}

int hostTests(uint8_t* area, uint32_t length, uint32_t mask) {
    // The tests stand in ascending order of their mask bits, and a failing test returns the value
    // of its own bit, so the result names the test. The minimum keeps fixed offsets inside the
    // area: 8, for instance, covers the dword that the fast test writes at offset 4.
    static const struct {
        uint32_t bit;
        int (*run)(uint8_t* area, uint32_t length);
        uint32_t minimum; // bytes the test needs
    } kTests[] = {{MEMTEST_QUICK, quickTest, 23},
                  {MEMTEST_FAST, fastTest, 8},
                  {MEMTEST_MEDIUM, mediumTest, 16},
                  {MEMTEST_LARGE, largeTest, 4}};
    for (const auto& t : kTests) {
        if (!(mask & t.bit)) continue;
        // A requested test that does not fit counts as failed rather than skipped, so a pass means
        // that the requested tests really ran.
        if (length < t.minimum) return int(t.bit);
        int r = t.run(area, length);
        if (r) return r;
    }
    return 0;
}

// ---- processor test ---------------------------------------------------------------------------

int processorTest(IoAdapter* a, uint8_t* area, uint32_t length, uint32_t mask) {
    // The remaining mask bits are the command for the card's program: 0x103 becomes 3. A mask of
    // MEMTEST_CPU alone asks for nothing and is rejected.
    const uint32_t command = mask & ~MEMTEST_CPU;
    // areaTests calls this only with MEMTEST_CPU set, so the mask is never 0 and can serve as the
    // failure code.
    const int failed = int(mask);
    if (command == 0) {
        DBG_E("Invalid command");
        return 1;
    }
    // The test program must already be in card memory, because nothing here loads it. A zero first
    // dword is taken as its absence.
    if (rd32(area, 0) == 0) {
        DBG_E("Firmware missing");
        return failed;
    }
    uint32_t kind = xdiMemTestBoardKind(a->cardType);
    if (!kind || !a->bridgeOps || !a->bridgeOps->startCpu) {
        DBG_E("Unsuported adapter type: %d", int(a->cardType));
        return failed;
    }
    uint32_t tested = testLength(a->cardType, length);
    // The mailbox has to be complete before startCpu, since the program runs on its own from then
    // on.
    wr32(area, MEMTEST_MB_COMMAND, command);
    wr32(area, MEMTEST_MB_LENGTH, tested);
    wr32(area, MEMTEST_MB_KIND, kind);
    a->bridgeOps->startCpu(a);
    // Exits after the CPU was started go through this helper, except for a pass with
    // MEMTEST_CPU_KEEP. It stops the CPU if the adapter has a stop function and hands the result
    // through.
    auto stopped = [&](int result) {
        if (a->stop) a->stop(a);
        return result;
    };
    uint32_t boot = 0;
    for (int i = 0; i < 101 && boot == 0; ++i) boot = rd32(area, MEMTEST_MB_BOOT);
    // The boot counter must be exactly 1: 0 means the program did not report in within 101 reads,
    // a higher value that it has started more than once.
    if (boot != 1) {
        DBG_E("Test failed, boot counter=%08x", boot);
        return stopped(failed);
    }
    uint32_t live = rd32(area, MEMTEST_MB_LIVE);
    uint32_t unchanged = 0;
    uint32_t result = 0;
    while (result == 0) {
        // The sleep is in microseconds, so the counters are sampled every 200 ms. There is no
        // limit on the total time while the live counter moves. The test is given up after 501
        // unchanged samples in a row, about 100 seconds.
        NdisMSleep(200000);
        uint32_t now = rd32(area, MEMTEST_MB_LIVE);
        unchanged = now == live ? unchanged + 1 : 0;
        live = now;
        if (unchanged > 500) {
            DBG_E("Memory test %08x terminated, live counter=%08x", command, live);
            return stopped(failed);
        }
        boot = rd32(area, MEMTEST_MB_BOOT);
        if (boot != 1) {
            DBG_E("Memory test restarted (%08x)", boot);
            return stopped(failed);
        }
        result = rd32(area, MEMTEST_MB_RESULT);
    }
    // The result dword is 0 while the program runs and 1 for a pass. Other values are failures,
    // whose details are read from the mailbox before the CPU is stopped.
    if (result != 1) {
        DBG_E("Memory test %08x failed (%d) at %08x read %08x instead of %08x", rd32(area, MEMTEST_MB_TEST),
              int(result), rd32(area, MEMTEST_MB_ADDRESS), rd32(area, MEMTEST_MB_READ),
              rd32(area, MEMTEST_MB_EXPECTED));
        return stopped(failed);
    }
    DBG_L("CPU test %08x at %08x length %08x passed", mask, rd32(area, MEMTEST_MB_ADDRESS), tested);
    if (!(mask & MEMTEST_CPU_KEEP)) stopped(0);
    return 0;
}

int areaTests(IoAdapter* a, uint8_t* area, uint32_t length, uint32_t mask) {
    // The processor test comes first because the host tests overwrite the area from offset 0,
    // where the card's program is expected.
    if (mask & MEMTEST_CPU) {
        int r = processorTest(a, area, length, mask);
        if (r) return r;
    }
    // With MEMTEST_CPU_KEEP the program is still running in this memory after a pass, so host
    // tests would destroy it.
    if (mask & (MEMTEST_CPU_KEEP | MEMTEST_NO_HOST)) return 0;
    return hostTests(area, length, mask);
}

// ---- DMA channel test ---------------------------------------------------------------------------

struct Channel {
    // The first three members are register offsets in the bridge. The two card addresses are used
    // both as values for the DMA engine and as offsets into the mapped RAM.
    uint32_t mode;
    uint32_t descriptorPointer;
    uint32_t commandStatus;
    uint32_t descriptors; // card address of the descriptor chain
    uint32_t buffer;      // card address of the 4096-byte buffer
    uint32_t runBits;     // mask bits that request the channel
    uint32_t toHost;      // mask bit of the direction
};
// The index is the channel number. A chain takes 1025 * 16 = 0x4010 bytes, so channel 0's ends at
// 0x4110 and channel 1's at 0x404110, each well below its own buffer.
constexpr Channel kChannels[2] = {
    {PLX9054_DMAMODE0, PLX9054_DMADPR0, PLX9054_DMACSR0, 0x100, 0x100000, MEMTEST_DMA0 | MEMTEST_DMA0_TO_HOST,
     MEMTEST_DMA0_TO_HOST},
    {PLX9054_DMAMODE1, PLX9054_DMADPR1, PLX9054_DMACSR1, 0x400100, 0x500000, MEMTEST_DMA1 | MEMTEST_DMA1_TO_HOST,
     MEMTEST_DMA1_TO_HOST},
};
constexpr uint8_t DMACSR_ENABLE = 0x01;
constexpr uint8_t DMACSR_START = 0x02;
constexpr uint8_t DMACSR_DONE = 0x10;

bool clearsLocalBurst(uint32_t t) {
    return t == 53 || t == 55 || t == 60 || t == 61 || t == 63 || t == 87 || t == 88 || (t >= 99 && t <= 103);
}

void logRegister(IoAdapter* a, const char* name, uint32_t offset) {
    // The alignment of the offset selects the access width: multiples of four are read as 4 bytes,
    // other even offsets as 2, odd ones as 1.
    switch (offset & 3) {
    case 0: DBG_L("%s %02x %08x", name, offset, a->bridgeOps->readRst(a, offset, 4)); break;
    case 2: DBG_L("%s %02x %04x", name, offset, a->bridgeOps->readRst(a, offset, 2)); break;
    default: DBG_L("%s %02x %02x", name, offset, a->bridgeOps->readRst(a, offset, 1)); break;
    }
}

// Sets a channel up; the DMA map entry it took, or -1.
int setUpChannel(IoAdapter* a, DmaMapEntry* map, const Channel& c, bool toHost) {
    const XdiBridgeOps* ops = a->bridgeOps;
    // The channel is disabled before its mode and descriptor chain are changed.
    ops->writeRst(a, c.commandStatus, 1, ops->readRst(a, c.commandStatus, 1) & ~DMACSR_ENABLE);
    uint32_t mode = ops->readRst(a, c.mode, 4) | 0x200;
    mode = clearsLocalBurst(a->cardType) ? (mode & ~0x180u) : (mode | 0x180);
    ops->writeRst(a, c.mode, 4, mode);
    // The descriptors and the buffer must lie inside the mapped card RAM.
    const uint32_t chainEnd = c.descriptors + MEMTEST_DMA_DESCRIPTORS * 16;
    // Channel 0 needs 0x101000 bytes of mapped RAM, channel 1 needs 0x501000. The check stands
    // before the map entry is allocated, so this exit has nothing to free.
    if (!a->ram || chainEnd > a->ramLength || c.buffer + 4096 > a->ramLength) {
        DBG_F("DMA channel at 0x%08x: card memory beyond the mapped 0x%08x bytes", c.descriptors, a->ramLength);
        return -1;
    }
    int entry = wmpDmaMapAllocEntry(map);
    if (entry < 0) return -1;
    void* va = nullptr;
    uint32_t physLow = 0;
    wmpDmaMapGetEntry(map, entry, &va, &physLow);
    for (uint32_t i = 0; i < 4096; ++i) wr8(a->ram, c.buffer + i, uint8_t(i));
    const uint32_t direction = toHost ? 8 : 0;
    for (uint32_t i = 0; i < MEMTEST_DMA_DESCRIPTORS; ++i) {
        uint32_t at = c.descriptors + i * 16;
        bool last = i + 1 == MEMTEST_DMA_DESCRIPTORS;
        wr32(a->ram, at, physLow);
        wr32(a->ram, at + 4, last ? c.buffer : c.buffer + 4);
        wr32(a->ram, at + 8, 4096);
        // The fourth dword links to the next descriptor. Descriptors are 16-byte aligned, which
        // leaves the low four bits for flags: 8 is the direction to the host and 2 ends the chain.
        // The first descriptor of channel 0, at 0x100, gets 0x110, or 0x118 towards the host.
        wr32(a->ram, at + 12, last ? (2 | direction) : ((at + 16) | direction));
    }
    // Enabling the channel does not start it. dmaTest sets the start bit once both channels are
    // prepared.
    ops->writeRst(a, c.commandStatus, 1, ops->readRst(a, c.commandStatus, 1) | DMACSR_ENABLE);
    ops->writeRst(a, c.descriptorPointer, 4, c.descriptors);
    DBG_L("Start channel %d %s", int(&c - kChannels), toHost ? "from board to host" : "from host to board");
    return entry;
}

int dmaTest(IoAdapter* a, uint32_t mask) {
    auto* map = static_cast<DmaMapEntry*>(a->dmaMap);
    if (!a->bridgeOps || !map) {
        DBG_F("DMA test: no bridge registers or DMA map");
        return -1;
    }
    const XdiBridgeOps* ops = a->bridgeOps;
    static const struct {
        const char* name;
        uint32_t offset;
    } kLogged[] = {{"MARBR", PLX9054_MARBR},   {"LMISC", PLX9054_LMISC}, {"LMISC2", PLX9054_LMISC2},
                   {"LBRD0", PLX9054_LBRD0},   {"LBRD1", PLX9054_LBRD1}, {"DMPBAM", PLX9054_DMPBAM}};
    for (const auto& r : kLogged) logRegister(a, r.name, r.offset);
    int entries[2] = {-1, -1};
    int result = 0;
    for (int c = 0; c < 2; ++c) {
        if (!(mask & kChannels[c].runBits)) continue;
        entries[c] = setUpChannel(a, map, kChannels[c], (mask & kChannels[c].toHost) != 0);
        // A channel that cannot be set up makes the test fail, but the other one still runs. Its
        // entry stays negative, which keeps it from being started or freed below.
        if (entries[c] < 0) result = -1;
    }
    uint64_t begin = 0;
    NdisGetCurrentSystemTime(&begin);
    // The starts follow each other directly, so that two requested channels transfer at the same
    // time.
    for (int c = 0; c < 2; ++c)
        if (entries[c] >= 0) ops->writeRst(a, kChannels[c].commandStatus, 1, DMACSR_ENABLE | DMACSR_START);
    auto done = [&] {
        // Both channels are polled, even if only one was requested, so each must show its done
        // bit.
        for (int c = 0; c < 2; ++c)
            if (!(ops->readRst(a, kChannels[c].commandStatus, 1) & DMACSR_DONE)) return false;
        return true;
    };
    uint32_t polls = 0;
    while (!done() && polls < MEMTEST_DMA_POLLS) {
        NdisMSleep(1000);
        ++polls;
    }
    uint64_t end = 0;
    NdisGetCurrentSystemTime(&end);
    // The state is read once more, so a transfer that finishes during the last sleep still counts.
    if (!done()) {
        DBG_F("DMA test: channels not done after %d polls", int(polls));
        result = -1;
    } else {
        // System time counts in units of 100 ns, so dividing by ten gives microseconds. A
        // difference of 12345678 is logged as 1 Sec 234567 uSec.
        uint64_t us = (end - begin) / 10;
        DBG_L("OK (%d %d Sec %d uSec)", int(polls), int(us / 1000000), int(us % 1000000));
    }
    for (int c = 0; c < 2; ++c) {
        // The channel is disabled before its host page goes back to the map, since the page must
        // not be reused while the engine could still access it.
        ops->writeRst(a, kChannels[c].commandStatus, 1,
                      ops->readRst(a, kChannels[c].commandStatus, 1) & ~DMACSR_ENABLE);
        if (entries[c] >= 0) wmpDmaMapFreeEntry(map, entries[c]);
    }
    return result;
}

} // namespace

// The value goes into the mailbox as MEMTEST_MB_KIND. A type that yields 0 cannot run the
// processor test, although the host tests remain possible.
uint32_t xdiMemTestBoardKind(uint32_t t) {
    if ((t >= 70 && t <= 75) || t == 115 || t == 116) return 1;
    if (t == 22 || t == 53 || t == 55 || t == 88 || (t >= 99 && t <= 102)) return 2;
    if (t == 60 || t == 63 || t == 87) return 3;
    if (t == 61 || t == 103) return 4;
    if (t == 77 || t == 78 || t == 89 || t == 90 || t == 92 || t == 93) return 5;
    if ((t >= 79 && t <= 83) || t == 85 || (t >= 110 && t <= 114)) return 7;
    return 0;
}

int xdiMemoryTest(IoAdapter* a) {
    // The local copy stays in force for this run, even though the adapter's mask is changed after
    // a DMA test.
    const uint32_t mask = a->adapterTestMask;
    if (!mask) {
        DBG_L("Vesk memory test: idle");
        return 0;
    }
    const char* model = a->cardProperties.modelName ? a->cardProperties.modelName : "";
    uint8_t* area = a->memTestArea;
    uint32_t length = a->memTestLength;
    int result = 0;
    if (area && length) {
        DBG_L("Vesk memory test: %s (Type %d, Serial: %d), command:%08x, addr=%08lx, length=%ld", model,
              int(a->cardType), int(a->serialNumber), mask, (unsigned long)(uintptr_t)area, long(length));
        if (mask & MEMTEST_DMA_BITS) {
            result = dmaTest(a, mask);
            // The next call then runs the quick test instead of repeating the DMA transfer. A
            // stored mask of 0x4008 becomes 0x9, while this run continues with 0x4008.
            a->adapterTestMask = (a->adapterTestMask & ~MEMTEST_DMA_BITS) | MEMTEST_QUICK;
        }
        // The memory tests are skipped when the DMA test failed, so its result is the one
        // returned.
        if (result == 0) result = areaTests(a, area, length, mask);
    } else if ((a->cardType >= 70 && a->cardType <= 75) || a->cardType == 115 || a->cardType == 116) {
        area = a->ram;
        // Without a test area these types use the mapped RAM and leave out the last 4097 bytes:
        // 0x400000 gives 0x3FEFFF. A smaller memory gives 0 and thus -1 below. The length is then
        // cut to what is mapped.
        length = a->memoryLength > 4097 ? a->memoryLength - 4097 : 0;
        if (length > a->ramLength) length = a->ramLength;
        DBG_L("Vesk memory test: %s (Type %d, Serial: %d), command:%08x, addr=%08lx, length=%ld", model,
              int(a->cardType), int(a->serialNumber), mask, (unsigned long)(uintptr_t)area, long(length));
        result = area && length ? areaTests(a, area, length, mask) : -1;
    } else {
        DBG_F("Adapter type '%d' not supported by Vesk memory test", int(a->cardType));
        return -1;
    }
    if (result) {
        DBG_F("Vesk adapter memory test failed (%d)", result);
        return result;
    }
    DBG_F("Vesk adapter memory pass");
    return 0;
}
