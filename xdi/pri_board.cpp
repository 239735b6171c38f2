// The PRI board family (both revisions): a boot loader in the board's flash
// runs the card CPU after reset and waits for a start command in a mailbox
// at the bottom of card RAM; the host probes the DSPs, loads the protocol
// image to RAM 0x11000 and the DSP tables behind it, writes the
// configuration block and starts the image.
#include "xdi/pri_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/firmware.h"
#include "xdi/pcinit.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/slots.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Fills an adapter record with the hooks of this board family and implements most of them; the
// memory length tells the two revisions apart later. Loading works through mapped card RAM in a
// fixed order: probe the DSPs, which also resets the card, confirm that the CPU runs, copy the
// image and the DSP tables, fill the interface area, then write the start command. From then on
// a->ram points at the interface area, while card-absolute accesses go through the first mapped
// window. The interrupt and stop paths share the registers behind a->cfg and the reset register
// a->rst.
constexpr uint32_t kInterfaceAt = 0x1000;
// The area runs from 0x1000 to 0x11000 and so ends exactly where the image begins; a larger size
// would overlap the image.
constexpr uint32_t kInterfaceSize = 0x10000;
constexpr uint32_t kImageAt = 0x11000;
// The image's RAM offset as a card address: 0xA0011000 & 0x1FFFFFFF is 0x11000, so this must
// change together with kImageAt.
constexpr uint32_t kStartAddress = 0xA0011000;
constexpr uint32_t kClearInterrupt = 0xFC1FFFFF;
// One register base per group of seven DSPs. The last entry serves DSPs 28 and 29, which therefore
// sit at offsets 0 and 8.
constexpr uint16_t kDspGroupBase[5] = {0x800, 0x840, 0x1000, 0x1040, 0};

uint8_t* cardRam(IoAdapter* a) { return static_cast<uint8_t*>(a->mappedWindows[0].base); }

// Assembled byte by byte, so the result does not depend on host byte order or on the alignment of
// p.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Drops the write when the window is not mapped, so the stop and interrupt hooks need no check of
// their own. cfgRead gives 0 in that case, which pri_isr takes as no interrupt pending.
void cfgWrite(IoAdapter* a, uint32_t offset, uint32_t v) {
    if (a->cfg) WRITE_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(a->cfg + offset), v);
}
uint32_t cfgRead(IoAdapter* a, uint32_t offset) {
    return a->cfg ? READ_REGISTER_ULONG(reinterpret_cast<volatile uint32_t*>(a->cfg + offset)) : 0;
}
void resetRegister(IoAdapter* a, uint8_t v) {
    if (a->rst) WRITE_REGISTER_UCHAR(a->rst, v);
}
// Looks at memoryLength alone, so it is valid only once that field has been set by the prepare
// functions.
bool isRevision2(const IoAdapter* a) { return a->memoryLength == kPri2MemoryLength; }

// The card addresses its data areas from the interface area at RAM 0x1000.
uint32_t pri_card_base(XdiIoContext*) { return kInterfaceAt; }

// The board pictures: every "%c" prints '+' or '-' for the DSP whose bit
// number follows it.
constexpr const char* kPicture1Large[] = {
    "  +----------------------------------------------------+",
    "  |                 %c3        %c10       %c17       %c24  |",
    "  |                  %c2        %c9        %c16       %c23 |",
    "  |                 %c4        %c11       %c18       %c25  |",
    "  |                  %c1  %c28   %c8        %c15 %c29   %c22 |",
    "  |                 %c5        %c12       %c19       %c26  |",
    "  |                  %c0        %c7        %c14       %c21 |",
    "  |                 %c6        %c13       %c20       %c27  |",
    "  |+--+            +-----------------------------------+",
};
constexpr const char* kPicture1Small[] = {
    "  +----------------------------------------------------+",
    "  |                                                    |",
    "  |                                                    |",
    "  |                                                    |",
    "  |                      %c28                 %c29       |",
    "  |                                                    |",
    "  |                                                    |",
    "  |                                                    |",
    "  |+--+            +-----------------------------------+",
};
constexpr const char* kPicture2Large[] = {
    "  +----------------------------------------------------+",
    "  |    %c28 %c29          %c0       %c7       %c14      %c21 |",
    "  |                                                    |",
    "  |                 %c1  %c2   %c8  %c9   %c15 %c16  %c22 %c23 |",
    "  |                                                    |",
    "  |                 %c3  %c4   %c10 %c11  %c17 %c18  %c24 %c25 |",
    "  |                                                    |",
    "  |                 %c5  %c6   %c12 %c13  %c19 %c20  %c26 %c27 |",
    "  |+--+            +-----------------------------------+",
};
constexpr const char* kPicture2Small[] = {
    "  +-------------------------+",
    "  |    %c28 %c29              |",
    "  |                         |",
    "  |                         |",
    "  |                         |",
    "  |                         |",
    "  |                         |",
    "  |                         |",
    "  |+--+            +--------+",
};

// Overwrites DSP memory, so it must run before DSP code is loaded, and it takes the card through
// its reset register: 0x83 for the probe, then 0x8D, then 0. Returns 0 without touching the card
// when a window is unmapped, which the loader treats as too few DSPs.
uint32_t detectDsps(IoAdapter* a, bool rev2) {
    if (!a->csBase || !a->rst) return 0;
    resetRegister(a, 0x83);
    NdisMSleep(5000);
    uint32_t bitmap = 0;
    for (int dsp = 0; dsp < 30; ++dsp) {
        // DSP 9 is index 2 of group 1: 0x840 + 16 = 0x850 for its data register, and 0x80 higher,
        // at 0x8D0, its address register.
        uint32_t base = kDspGroupBase[dsp / 7] + 8u * uint32_t(dsp % 7);
        auto* data = reinterpret_cast<volatile uint16_t*>(a->csBase + base);
        auto* address = reinterpret_cast<volatile uint16_t*>(a->csBase + base + 0x80);
        if (dsp_check_presence(address, data, dsp) == 0) bitmap |= 1u << dsp;
    }
    resetRegister(a, 0x8D);
    NdisMSleep(50000);
    for (int m = 1; m <= 4; ++m) {
        uint32_t bits = bitmap >> (7 * (m - 1)) & 0x7F;
        // An empty group counts as a module that is not fitted, and a full one has nothing to
        // report, so only partly answering modules are logged. Bits 0x7D, for example, report DSP
        // 2.
        if (bits == 0 || bits == 0x7F) continue;
        for (int k = 1; k <= 7; ++k)
            if (!(bits >> (k - 1) & 1)) DBG_L(rev2 ? "GROUP[%d]-DSP[%d] failed" : "MODULE[%d]-DSP[%d] failed", m, k);
    }
    if (!(bitmap >> 28 & 1)) DBG_L(rev2 ? "SIGNLE-DSP[1] failed" : "ON BOARD-DSP[1] failed");
    if (!(bitmap >> 29 & 1)) DBG_L(rev2 ? "SINGLE-DSP[2] failed" : "ON BOARD-DSP[2] failed");
    bool large = (bitmap & 0x0FFFFFFF) != 0;
    const char* const* rows = rev2 ? (large ? kPicture2Large : kPicture2Small) : (large ? kPicture1Large : kPicture1Small);
    // The four pictures have nine rows each, and this loop relies on it; a changed picture must
    // keep that count.
    for (int i = 0; i < 9; ++i) DBG_L("%s", xdiDspPictureRow(rows[i], bitmap).c_str());
    DBG_L("  ++  +------------+");
    // The mask limits the absent list to the 30 probed DSPs; without it bits 30 and 31 would show
    // up as missing.
    DBG_L("DSP's(present-absent):%08X-%08X", unsigned(bitmap), unsigned(~bitmap & 0x3FFFFFFF));
    // Ends with 0 in the register, as reset_pri_hardware does, because load_pri_hardware expects a
    // running card CPU right after the probe.
    resetRegister(a, 0);
    NdisMSleep(50000);
    return bitmap;
}

uint32_t pri_detect_dsps(IoAdapter* a) { return detectDsps(a, false); }
uint32_t pri2_detect_dsps(IoAdapter* a) { return detectDsps(a, true); }

int pri_protocol_download(IoAdapter* a, uint8_t* ram) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    // Frees the file buffer on the exits below, so a new return in this function must go through
    // done as well.
    auto done = [image](int result) {
        xdiFreeFile(image);
        return result;
    };
    uint32_t memLen = a->memoryLength;
    uint32_t end = le32(image + 124);
    uint32_t base;
    if (end) {
        DBG_T("Protocol end address (%08x)", unsigned(end));
        // The image states its own end, so DSP code starts at the next multiple of 4 and may use
        // the rest of RAM. With end 0xA0123456 and 4 MB, base is 0xA0123458 and the maximum size
        // 0x2DCBA8. The modulo drops the upper address bits, so an end of 0x80123456 gives the
        // same size.
        base = (end + 3) & ~3u;
        a->dspMaxSize = (((memLen & 0x1FFFFFFF) | 0xA0000000) - base) % memLen;
        // Patched before the copy below, so that the image in card RAM carries the DSP base.
        put32(image + 108, base);
        a->hardwareInfo |= 0x80;
    } else {
        uint32_t maximum = a->features & 0x40 ? 0x90000 : a->features & 0x08 ? 0x70000 : 0x60000;
        // Without an end address the DSP area is a fixed block at the top of RAM: 0x60000 out of 4
        // MB puts it at 0x803A0000.
        base = ((memLen - maximum) & 0x1FFFFFFF) | 0x80000000;
        a->dspMaxSize = maximum;
        // Encodes the chosen size in 16 KB steps above 0x60000: 0x90000 gives 12, 0x70000 gives 4
        // and 0x60000 gives 0.
        a->hardwareInfo |= (maximum - 0x60000) >> 14;
    }
    a->dspCodeBase = base;
    DBG_L("DSP code base 0x%08lx, max size 0x%08lx (%08lx,%02x)", (unsigned long)base, (unsigned long)a->dspMaxSize,
          (unsigned long)end, unsigned(a->hardwareInfo & 0xFF));
    // The first test compares the length with the gap between image start and DSP base, 0x38F000
    // for base 0x803A0000. The second keeps the copy inside card memory, summed in 64 bits so that
    // a huge length cannot wrap.
    if ((base - 0x80011000u) % memLen < length || kImageAt + uint64_t(length) > memLen) {
        DBG_E("Protocol code '%s' too long (%ld)", name, long(length));
        return done(0);
    }
    a->downloadAddress = kStartAddress;
    std::memcpy(ram + kImageAt, image, length);
    if (std::memcmp(ram + kImageAt, image, length) != 0) {
        DBG_E("%s: Memory test failed!", a->Name);
        return done(0);
    }
    return done(1);
}

int pri_brakmor_load(IoAdapter* a, uint8_t* ram, const char* file) {
    return xdiLoadDspTable(a, ram, file, "pri_brakmor_load");
}

int load_pri_hardware(IoAdapter* a) {
    uint8_t kind = isRevision2(a) ? 16 : 12;
    if (a->cardProperties.hardwareFamily != kind) return 0;
    if (a->running) {
        DBG_F("A(%d) adapter already running", int(a->adapterIndex));
        return 0;
    }
    uint8_t* ram = cardRam(a);
    if (!ram || a->ramLength < a->memoryLength) {
        DBG_F("A(%d) can't start, adapter not mapped", int(a->adapterIndex));
        return 0;
    }
    // Moves a->ram to the interface area, while the local ram keeps pointing at card address 0 for
    // the mailbox writes at the end.
    auto enterInterface = [a, ram] {
        a->ram = ram + kInterfaceAt;
        a->ramLength = kInterfaceSize;
    };
    // When this reports true, the reset, download and start below are skipped and the load counts
    // as done.
    if (xdiCheckDebugBuffer(a, ram + kInterfaceAt)) {
        enterInterface();
        return 1;
    }
    // Cleared before dspDetect resets the card, so that a nonzero value read further down comes
    // from this start.
    put32(ram + 0x0C, 0);
    uint32_t bitmap = a->dspDetect ? a->dspDetect(a) : 0;
    uint32_t count = 0;
    // Each round clears the lowest set bit, so 0x3000000F takes six rounds and gives count 6, kept
    // in the upper half of hardwareInfo.
    for (uint32_t bits = bitmap; bits; bits &= bits - 1) ++count;
    a->hardwareInfo = (a->hardwareInfo & 0xFFFF) | count << 16;
    // A missing detect hook and an unmapped card end here too, since both give an empty bitmap.
    if (count <= 1) {
        DBG_F("%s: DSP error!", a->Name);
        return 0;
    }
    // A running CPU is expected to keep changing this word; the same value after 10 ms counts as a
    // dead one.
    uint32_t live = le32(ram + 0x10);
    NdisMSleep(10000);
    if (le32(ram + 0x10) == live) {
        DBG_F("%s: CPU is not alive!", a->Name);
        return 0;
    }
    if (le32(ram + 0x0C)) {
        DBG_F("%s: Board Selftest failed!", a->Name);
        return 0;
    }
    // Keeps the DSP count and drops the low bits, because pri_protocol_download ORs its flags in
    // and those of an earlier load would remain.
    a->hardwareInfo &= 0xFFFF0000u;
    if (!pri_protocol_download(a, ram)) return 0;
    // Tries the configured file first, then dspdv1.bin on the four card types listed here, then
    // dspdload.bin, whose failure ends the load.
    bool loaded = a->dspFile[0] && pri_brakmor_load(a, ram, a->dspFile);
    bool classic = a->cardType == 23 || a->cardType == 24 || a->cardType == 25 || a->cardType == 43;
    if (!loaded && classic) loaded = pri_brakmor_load(a, ram, "dspdv1.bin");
    if (!loaded && !pri_brakmor_load(a, ram, "dspdload.bin")) return 0;
    // Must come before the memset, which goes through a->ram and would otherwise not hit the
    // interface area. The cleared bytes include the stop flag at 0x11.
    enterInterface();
    std::memset(a->ram, 0, 256);
    xdiWritePcInit(a, kPcInitLimit);
    // The address is written before the command, so the boot loader cannot see the start command
    // together with an old address.
    put32(ram + 0x04, kStartAddress);
    put32(ram + 0x00, 3);
    return xdiWaitSelftest(a, a->ram, 300);
}

void reset_pri_hardware(IoAdapter* a) {
    resetRegister(a, 0x8D);
    NdisMSleep(50000);
    resetRegister(a, 0);
    NdisMSleep(50000);
}

// The stop handshake at interface byte 0x11; the number of polls.
int stopHandshake(IoAdapter* a, int polls, bool sleep) {
    uint8_t* ram = cardRam(a);
    if (!ram) return 0;
    // Volatile makes the loop read card RAM on each poll. The card acknowledges by clearing the
    // flag; a result equal to polls means the limit was used up, and 0 an immediate answer or
    // unmapped RAM.
    volatile uint8_t* flag = ram + kInterfaceAt + 0x11;
    *flag = 2;
    int i = 0;
    while (i < polls && *flag != 0) {
        ++i;
        if (sleep) NdisMSleep(1000);
    }
    return i;
}

// Interrupts are turned off first, then the card gets about 100 ms to acknowledge. The reset value
// comes last, since a card held in reset could not answer, and it stays until the next reset or
// probe.
void stop_pri_hardware(IoAdapter* a) {
    cfgWrite(a, 12, 0);
    cfgWrite(a, 4, 0);
    int polls = stopHandshake(a, 100, true);
    DBG_T("%s: PRI stopped (%d)", a->Name, polls);
    cfgWrite(a, 0, kClearInterrupt);
    NdisMSleep(1000);
    resetRegister(a, 0x8D);
}

void disable_pri_interrupt(IoAdapter* a) {
    cfgWrite(a, 12, 0);
    cfgWrite(a, 4, 0);
    cfgWrite(a, 0, kClearInterrupt);
}

int pri_isr(IoAdapter* a) {
    // Bit 31 marks a pending interrupt. Returning 0 without a write leaves a shared line to its
    // other users.
    if (!(cfgRead(a, 0) & 0x80000000u)) return 0;
    // Acknowledged before the DPC is queued, so an interrupt raised afterwards shows up as a new
    // one.
    cfgWrite(a, 0, kClearInterrupt);
    if (a->running)
        xdiScheduleInterruptDpc(a);
    else
        ++a->interruptCount;
    return 1;
}

// The stop used by pri_load_image. It polls without sleeping, so the wait is bounded by the number
// of reads and not by time.
void stopForImage(IoAdapter* a) {
    cfgWrite(a, 12, 0);
    cfgWrite(a, 4, 0);
    cfgWrite(a, 0, kClearInterrupt);
    cfgWrite(a, 12, 0);
    cfgWrite(a, 4, 0);
    stopHandshake(a, 100000, false);
    cfgWrite(a, 0, kClearInterrupt);
    volatile uint8_t* flag = cardRam(a) + kInterfaceAt + 0x11;
    // The volatile reads cannot be optimized away and serve as a short delay without a sleep.
    for (int i = 0; i < 1000; ++i) (void)*flag;
    resetRegister(a, 0x8D);
}

uint32_t pri_load_image(IoAdapter* a, void* data, uint32_t length) {
    return xdiCommonImageLoad(a, cardRam(a), data, length, stopForImage);
}

void pri_trap_dump(IoAdapter* a) {
    uint8_t* ram = cardRam(a);
    if (!ram) return;
    xdiCommonTrapDump(a, ram, kImageAt, false);
    if (a->trapped) xdiCallDumpHook(a);
}

int prepare(IoAdapter* a, uint32_t memoryLength, uint32_t (*detect)(IoAdapter*)) {
    xdiUseSharedMemory(a);
    a->io.mem.cardMemBase = pri_card_base;
    a->memoryLength = memoryLength;
    a->dspDetect = detect;
    a->interfaceOffset = 0xEF00;
    // Needs memoryLength from above, since isRevision2 looks at it; the family check in
    // load_pri_hardware depends on the same value.
    a->familyTag = isRevision2(a) ? "PM2" : "PM";
    a->load = load_pri_hardware;
    a->disIrq = disable_pri_interrupt;
    a->reset = reset_pri_hardware;
    a->stop = stop_pri_hardware;
    a->trap = pri_trap_dump;
    a->isr = pri_isr;
    a->namedOp = pri_load_image;
    a->map = map_pri_memory;
    a->resources = pri_assign_resources;
    a->startTest = pri_test_interrupt;
    a->memDump = pri_mem_dump;
    a->extendedOp = debug_buffer_area;
    return 1;
}

} // namespace

std::string xdiDspPictureRow(const char* row, uint32_t bitmap) {
    std::string out;
    for (const char* p = row; *p; ++p) {
        if (p[0] == '%' && p[1] == 'c') {
            uint32_t bit = 0;
            // The digits are only read here and still reach the output, so "%c28" prints "+28"
            // when bit 28 is set.
            for (const char* d = p + 2; *d >= '0' && *d <= '9'; ++d) bit = bit * 10 + uint32_t(*d - '0');
            // The range test keeps the shift below 32; a larger number prints '-'.
            out += bit < 32 && (bitmap >> bit & 1) ? '+' : '-';
            ++p;
            continue;
        }
        out += *p;
    }
    return out;
}

int dsp_check_presence(volatile uint16_t* address, volatile uint16_t* data, int dsp) {
    // The patterns are complements, so each data bit is tested as 0 and as 1, and a bus that reads
    // back a constant value fails.
    constexpr uint16_t kPatterns[2] = {0x5A5A, 0xA5A5};
    for (int i = 0; i < 2; ++i) {
        WRITE_REGISTER_USHORT(address, 0x4000);
        WRITE_REGISTER_USHORT(data, kPatterns[i]);
        // Set again before the read, so that it reaches the cell just written even if the data
        // access moved the address.
        WRITE_REGISTER_USHORT(address, 0x4000);
        uint16_t value = READ_REGISTER_USHORT(data);
        if (value != kPatterns[i]) {
            DBG_T("dsp_check_presence: DSP[%d] %04x(is) != %04x(should)", dsp, unsigned(value),
                  unsigned(kPatterns[i]));
            return -1 - i;
        }
    }
    DBG_T("DSP[%d] present", dsp);
    return 0;
}

int prepare_pri_functions(IoAdapter* a) {
    a->memoryLength = kPriMemoryLength;
    return prepare(a, kPriMemoryLength, pri_detect_dsps);
}

int prepare_pri2_functions(IoAdapter* a) {
    a->memoryLength = kPri2MemoryLength;
    return prepare(a, kPri2MemoryLength, pri2_detect_dsps);
}
