// The PRI rev.3 board family: the FPGA first (unless a debug buffer is to
// be read from a board whose FPGA still runs), the DSPs probed through the
// board control area, the protocol image at card RAM 0 and the DSP tables
// behind it, the configuration block in the interface area at 0x1000, then
// either the CPU start with the start signature and the selftest, or, with
// the DMA ring exchange, the CPU start by the interrupt test.
#include "xdi/pri3_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"
#include "xdi/memtest.h"
#include "xdi/pcinit.h"
#include "xdi/plx_bridge.h"
#include "xdi/plx_pri.h"
#include "xdi/pri_board.h"
#include "xdi/vidi.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"

#include <cstring>

namespace {

constexpr uint32_t kMemoryLength = 0x800000;
constexpr uint32_t kPcmArea = 0xEF00;
constexpr uint32_t kImageAddress = 0x80000000u;
constexpr uint32_t kInterfaceAt = 0x1000;
constexpr uint32_t kInterfaceSize = 0x10000;
// Board control area.
constexpr uint32_t kResetRegister = 0x200;
constexpr uint32_t kBoardControl = 0x20000;
constexpr uint32_t kCpuRun0 = 0x1;
constexpr uint32_t kCpuRun1 = 0x2;
constexpr uint32_t kDspRelease = 0xFF80;
constexpr uint32_t kDspGroupBase[5] = {0x800, 0x840, 0x1000, 0x1040, 0};
constexpr int kDsps = 31;
// Bridge.
constexpr uint32_t kDoorbellEnable = 0x200;
constexpr uint32_t kDoorbellActive = 0x2000;
// Card RAM.
constexpr uint32_t kTrapIdAt = 0x80;
constexpr uint32_t kStartSignatureAt = 0x480;
constexpr uint32_t kBootCountAt = 0x484;
constexpr uint32_t kStartSignature = 0x88888888u;
constexpr uint32_t kSignaturePolls = 300;
constexpr uint32_t kSelftestPolls = 10;
constexpr uint32_t kStopFlag = kInterfaceAt + 0x11;
// FPGA status and debug registers of the control area.
constexpr uint32_t kStatus = 0x6000;
constexpr uint32_t kStatusDebugHeld = 0x01000000u;
constexpr uint32_t kDebugAddress = 0xA000;
constexpr uint32_t kDebugCommand = 0xA004;
constexpr uint32_t kBusState = 0xB000;

int adapterNumber(const IoAdapter* a) { return int(a->adapterIndex); }

bool expressType(uint32_t t) { return (t >= 94 && t <= 98) || t == 117 || t == 118; }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

constexpr XdiBridgeOps kPri3Bridge{xdiPlxReadProm, xdiPlxWriteProm, xdiPlxReadRst, xdiPlxWriteRst,
                                   xdiPlxReadCtl,  xdiPlxWriteCtl,  start_pri3_cpu};

void boardControl(IoAdapter* a, uint32_t value) { xdiPlxWriteCtl(a, kBoardControl, value); }
uint32_t boardControl(IoAdapter* a) { return xdiPlxReadCtl(a, kBoardControl); }

void intcsrClear(IoAdapter* a, uint32_t bits) {
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, xdiPlxReadRst(a, PLX9054_INTCSR, 4) & ~bits);
}

void acknowledgeDoorbell(IoAdapter* a) {
    xdiPlxWriteRst(a, PLX9054_DOORBELL, 4, xdiPlxReadRst(a, PLX9054_DOORBELL, 4));
}

// The interface area sits at card RAM 0x1000.
uint32_t pri_card_base(XdiIoContext*) { return kInterfaceAt; }

// The exchange the adapter's mode asks for (the map may have switched VIDI
// off when it got no DMA pages for it).
void useExchange(IoAdapter* a) {
    if (a->vidiMode)
        xdiUseVidi(a);
    else
        xdiUseSharedMemory(a);
    a->io.mem.cardMemBase = pri_card_base;
}

// A debug buffer is to be read (CardMode low four bits 3, or bit 0x20) and
// the FPGA still runs: its RAM must stay as it is.
bool keepsRunningFpga(IoAdapter* a) {
    const bool debugBuffer = (a->cardMode & 0x0F) == 3 || (a->cardMode & 0x20);
    return debugBuffer && check_local_interrupt(a) == 0;
}

int downloadFpga(IoAdapter* a) {
    if (a->fpgaFile[0] && pri3_FPGA_download(a, a->fpgaFile)) return 1;
    return pri3_FPGA_download(a, expressType(a->cardType) ? "vsprie31.bit" : "vspri331.bit");
}

int pri3_protocol_download(IoAdapter* a, uint8_t* ram) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    const uint32_t memLen = a->memoryLength;
    const uint32_t base = (le32(image + 124) + 3) & ~3u;
    const uint32_t room = (((memLen & 0x1FFFFFFF) | 0xA0000000u) - base) % memLen;
    // The download flags start anew; the DSP count above them stays.
    a->hardwareInfo &= 0xFFFF0000u;
    const XdiImagePlacement place{ram, kImageAddress, 4, room, 0, -1, -1, false};
    const int placed = xdiPlaceProtocol(a, place, image, length, name);
    xdiFreeFile(image);
    return placed;
}

int pri3_dsp_download(IoAdapter* a, uint8_t* ram) {
    if (a->dspFile[0] && xdiLoadDspTable(a, ram, a->dspFile, "pri_brakmor_load")) return 1;
    return xdiLoadDspTable(a, ram, "dspdload.bin", "pri_brakmor_load");
}

// The card's start signature, then its selftest word.
int waitStart(IoAdapter* a, const uint8_t* ram) {
    for (uint32_t i = 0; i < kSignaturePolls; ++i) {
        if (le32(ram + kStartSignatureAt) == kStartSignature) {
            DBG_L("A(%d) Protocol startup time %d.%02d seconds", adapterNumber(a), int(i / 100), int(i % 100));
            uint16_t word = 0;
            for (uint32_t j = 0; j < kSelftestPolls; ++j) {
                word = uint16_t(a->ram[0x1E] | a->ram[0x1F] << 8);
                if (word == kXdiSelftestOk) {
                    DBG_L("Protocol init time %d.%02d seconds", int(j / 100), int(j % 100));
                    return 1;
                }
                NdisMSleep(10000);
            }
            DBG_E("%s: Adapter selftest failed (0x%04X)!", a->Name, unsigned(word));
            pri3_trap_dump(a);
            return 0;
        }
        NdisMSleep(10000);
    }
    DBG_F("A(%d) Adapter start failed Signature=0x%08lx, TrapId=%08lx, boot count=%08lx", adapterNumber(a),
          (unsigned long)le32(ram + kStartSignatureAt), (unsigned long)le32(ram + kTrapIdAt),
          (unsigned long)le32(ram + kBootCountAt));
    return 0;
}

int load_pri3_hardware(IoAdapter* a) {
    if (a->running) {
        DBG_F("A(%d) adapter already running", adapterNumber(a));
        return 0;
    }
    uint8_t* ram = xdiPlxCardRam(a);
    if (!ram || !a->ctl || !a->rst || a->mappedWindows[0].length < a->memoryLength) {
        DBG_F("A(%d) can't start, adapter not mapped", adapterNumber(a));
        return 0;
    }
    // The FPGA's RAM check and the memory test work from card RAM 0.
    a->ram = ram;
    a->ramLength = a->memoryLength;
    useExchange(a);
    if (!keepsRunningFpga(a) && !downloadFpga(a)) return 0;
    if (xdiCheckDebugBuffer(a, ram + kInterfaceAt)) {
        a->ram = ram + kInterfaceAt;
        a->ramLength = kInterfaceSize;
        return 1;
    }
    const uint32_t bitmap = pri3_detect_dsps(a);
    uint32_t count = 0;
    for (uint32_t bits = bitmap; bits; bits &= bits - 1) ++count;
    a->hardwareInfo = (a->hardwareInfo & 0xFFFF) | count << 16;
    if (count <= 1) {
        DBG_F("A(%d) DSP error!", adapterNumber(a));
        return 0;
    }
    if (!pri3_protocol_download(a, ram) || !pri3_dsp_download(a, ram)) return 0;
    if (a->vidiMode) {
        // The host's ring side, while `ram` still shows card RAM 0 (the
        // request counter register).
        DBG_L("A(%d) init host vidi interface", int(a->slot));
        if (vidiStart(a) != 0) {
            DBG_F("A(%d) vidi init failed", int(a->slot));
            return 0;
        }
        DBG_L("A(%d) vidi init OK", int(a->slot));
    }
    a->ram = ram + kInterfaceAt;
    a->ramLength = kInterfaceSize;
    std::memset(a->ram, 0, 256);
    xdiWritePcInit(a, kPcInitLimit);
    // With VIDI the interrupt test starts the CPU once the interrupt is connected.
    if (a->vidiMode) return 1;
    start_pri3_cpu(a);
    DBG_T("MABR0=%08lx", (unsigned long)xdiPlxReadRst(a, PLX9054_MABR0, 4));
    DBG_T("LBRD0=%08lx", (unsigned long)xdiPlxReadRst(a, PLX9054_LBRD0, 4));
    return waitStart(a, ram);
}

void stop_pri3_hardware(IoAdapter* a) {
    uint8_t* ram = xdiPlxCardRam(a);
    bool stopped = false;
    if (a->vidiMode && a->vidi.started) {
        xdiVidiStopCpu(a);
    } else if (ram) {
        volatile uint8_t* flag = ram + kStopFlag;
        *flag = 2;
        int i = 0;
        for (; i < 100 && *flag != 0; ++i) NdisMSleep(1000);
        if (i == 100)
            DBG_F("A(%d) idi, failed to stop CPU", adapterNumber(a));
        else
            stopped = true;
    }
    // A card that did not take the stop request: what the FPGA saw of it.
    if (!stopped) {
        if (xdiPlxReadCtl(a, kStatus) & kStatusDebugHeld)
            DBG_L("Hardware debug register: address:%08x command:%08x", unsigned(xdiPlxReadCtl(a, kDebugAddress)),
                  unsigned(xdiPlxReadCtl(a, kDebugCommand)));
        if (uint32_t bus = xdiPlxReadCtl(a, kBusState)) DBG_L("FPGA bus state: %08x", unsigned(bus));
    }
    boardControl(a, 0);
    NdisMSleep(20000);
}

void reset_pri3_hardware(IoAdapter* a) {
    xdiPlxResetPulses(a);
    DBG_L("reset board @ reset addr %p", static_cast<void*>(a->prom));
    xdiPlxWriteCtl(a, kResetRegister, 0);
    DBG_L("reset board @ cntrl addr %p", static_cast<void*>(a->ctl ? a->ctl + kResetRegister : nullptr));
}

void disable_pri3_interrupt(IoAdapter* a) {
    intcsrClear(a, PLX9054_INTCSR_PCI_ENABLE | kDoorbellEnable);
    acknowledgeDoorbell(a);
}

int pri3_isr(IoAdapter* a) {
    if (!(xdiPlxReadRst(a, PLX9054_INTCSR, 4) & kDoorbellActive)) return 0;
    xdiPlxWriteRst(a, PLX9054_DOORBELL, 4, 1);
    ++a->interruptCount;
    if (a->running) xdiScheduleInterruptDpc(a);
    return 1;
}

uint32_t pri3_load_image(IoAdapter* a, void* image, uint32_t length) {
    uint8_t* ram = xdiPlxCardRam(a);
    if (!ram || !image || a->memoryLength <= 4096 || length >= a->memoryLength - 4096) return uint32_t(-1);
    if (a->running) {
        a->running = 0;
        intcsrClear(a, PLX9054_INTCSR_PCI_ENABLE | kDoorbellEnable);
        acknowledgeDoorbell(a);
        boardControl(a, 0);
    }
    if (check_local_interrupt(a) != 0) return uint32_t(-1);
    std::memcpy(ram, image, length);
    return 0;
}

// The board pictures: every "%c" prints '+' or '-' for the DSP whose bit
// number follows it.
constexpr const char* kLargePicture[] = {
    "  +----------------------------------------------------+",
    "  | %c28 %c29         %c0  %c1       %c7       %c14      %c21 |",
    "  |                                                    |",
    "  |     %c30         %c2  %c3   %c8  %c9   %c15 %c16  %c22 %c23 |",
    "  |                                                    |",
    "  |                 %c5  %c4   %c10 %c11  %c17 %c18  %c24 %c25 |",
    "  |                                                    |",
    "  |                     %c6   %c12 %c13  %c19 %c20  %c26 %c27 |",
    "  |+--+            +-----------------------------------+",
};
constexpr const char* kSmallPicture[] = {
    "  +-------------------------+",
    "  | %c28 %c29         %c0  %c1  |",
    "  |                         |",
    "  |     %c30         %c2  %c3  |",
    "  |                         |",
    "  |                 %c5  %c4  |",
    "  |                         |",
    "  |                     %c6  |",
    "  |+--+            +--------+",
};

void printPicture(uint32_t bitmap) {
    const char* const* rows = bitmap & 0x8FFFFF80u ? kLargePicture : kSmallPicture;
    for (int i = 0; i < 9; ++i) DBG_L("%s", xdiDspPictureRow(rows[i], bitmap).c_str());
    DBG_L("  ++  +------------+");
    DBG_L("DSP's(present-absent):%08x-%08x", unsigned(bitmap), unsigned(~bitmap & 0x7FFFFFFF));
}

void prepare(IoAdapter* a) {
    useExchange(a);
    a->memoryLength = kMemoryLength;
    a->interfaceOffset = kPcmArea;
    a->familyTag = "PM3";
    a->bridgeOps = &kPri3Bridge;
    a->load = load_pri3_hardware;
    a->stop = stop_pri3_hardware;
    a->disIrq = disable_pri3_interrupt;
    a->reset = reset_pri3_hardware;
    a->trap = pri3_trap_dump;
    a->isr = pri3_isr;
    a->namedOp = pri3_load_image;
    a->memTest = xdiMemoryTest;
    a->dspDetect = pri3_detect_dsps;
    a->map = map_pri3_memory;
    a->resources = pri3_assign_resources;
    a->startTest = pri3_test_interrupt;
    a->memDump = pri_mem_dump;
    a->extendedOp = debug_buffer_area;
}

} // namespace

void start_pri3_cpu(IoAdapter* a) {
    boardControl(a, boardControl(a) | kCpuRun0);
    NdisMSleep(100000);
    boardControl(a, boardControl(a) | kCpuRun1);
    NdisMSleep(100000);
}

uint32_t pri3_detect_dsps(IoAdapter* a) {
    if (!a->ctl || !a->rst) return 0;
    if (boardControl(a) & kDspRelease) {
        boardControl(a, boardControl(a) & ~kDspRelease);
        NdisMSleep(20000);
    }
    boardControl(a, boardControl(a) | kDspRelease);
    NdisMSleep(50000);
    uint32_t bitmap = 0;
    for (int dsp = 0; dsp < kDsps; ++dsp) {
        const uint32_t at = kDspGroupBase[dsp / 7] + 8u * uint32_t(dsp % 7);
        auto* data = reinterpret_cast<volatile uint16_t*>(a->ctl + at);
        auto* address = reinterpret_cast<volatile uint16_t*>(a->ctl + at + 0x80);
        if (dsp_check_presence(address, data, dsp + 1) == 0) bitmap |= 1u << dsp;
    }
    boardControl(a, boardControl(a) & ~kDspRelease);
    NdisMSleep(10000);
    if (!(bitmap >> 28 & 1)) DBG_L("A: SIGNLE-DSP[1] failed");
    if (!(bitmap >> 29 & 1)) DBG_L("A: SIGNLE-DSP[2] failed");
    if (!(bitmap >> 30 & 1)) DBG_L("W: SINGLE-DSP[3] not found");
    printPicture(bitmap);
    return bitmap;
}

int prepare_pri3_functions(IoAdapter* a) {
    prepare(a);
    return 1;
}
