// The multi-PRI board family: the FPGA first, one protocol image at card RAM
// 0 for every controller, the DSP image behind it written through the moving
// RAM window, one interface area per controller slot, the CPU released
// through the FPGA and the board's doorbell shared by its controllers.
#include "xdi/mpri_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/board_slots.h"
#include "xdi/fpga.h"
#include "xdi/memtest.h"
#include "xdi/plx_bridge.h"
#include "xdi/plx_pri.h"
#include "xdi/vidi.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"

#include <cstring>

namespace {

// Besides the size of a controller's memory, this is the step by which write_card_window moves the
// RAM window, as it reaches that function through memoryLength.
constexpr uint32_t kMemoryLength = 0x800000;
constexpr uint32_t kPcmArea = 0xEF00;
constexpr uint32_t kImageAddress = 0x80000000u;
// Turns a card address into an offset within 64 MiB: 0x80123450 becomes 0x123450.
constexpr uint32_t kCardAddressMask = 0x3FFFFFF;
// FPGA control area.
constexpr uint32_t kCpuStopped = 0x3000;
constexpr uint32_t kCpuControl = 0x3004;
// Bits 27 to 31. It includes the two bits that start_qPri_cpu clears one after the other to
// release the CPU.
constexpr uint32_t kCpuHold = 0xF8000000u;
constexpr uint32_t kCpuBit27 = 0x08000000u;
constexpr uint32_t kCpuBit28 = 0x10000000u;
constexpr uint32_t kStatus = 0x6000;
constexpr uint32_t kStatusDebugHeld = 0x01000000u;
constexpr uint32_t kDebugAddress = 0xA000;
constexpr uint32_t kDebugCommand = 0xA004;
constexpr uint32_t kBusState = 0xB000;
// Bridge.
constexpr uint32_t kDoorbellEnable = 0x200;
constexpr uint32_t kDoorbellActive = 0x2000;
// Start signature in controller 0's interface area.
constexpr uint32_t kStartSignatureAt = 0x200;
constexpr uint32_t kBootCountAt = 0x210;
constexpr uint32_t kStartSignature = 0x88888888u;
// The same number as kStartSignatureAt, but counted from the start of card RAM instead of
// controller 0's interface area.
constexpr uint32_t kTrapIdAt = 0x200;
constexpr uint32_t kSignaturePolls = 2000;
constexpr uint32_t kStopFlag = 0x11;

// Assembled byte by byte, so neither the alignment of p nor the host's byte order matters.
uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int adapterNumber(const IoAdapter* a) { return int(a->adapterIndex); }

// The CPU start entry lets the common memory test release this family's CPU without knowing the
// board.
constexpr XdiBridgeOps kQPriBridge{xdiPlxReadProm, xdiPlxWriteProm, xdiPlxReadRst, xdiPlxWriteRst,
                                   xdiPlxReadCtl,  xdiPlxWriteCtl,  start_qPri_cpu};

void intcsrClear(IoAdapter* a, uint32_t bits) {
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, xdiPlxReadRst(a, PLX9054_INTCSR, 4) & ~bits);
}

void acknowledgeDoorbell(IoAdapter* a) {
    // Writing the bits back clears them. Only bits that were seen are written, so a doorbell rung
    // after the read stays pending.
    xdiPlxWriteRst(a, PLX9054_DOORBELL, 4, xdiPlxReadRst(a, PLX9054_DOORBELL, 4));
}

void holdCpu(IoAdapter* a) {
    xdiPlxWriteCtl(a, kCpuControl, kCpuHold);
    xdiPlxWriteCtl(a, kCpuStopped, 0x000FFFFF);
}

const char* defaultFpgaFile(uint32_t t) {
    if (t == 79 || t == 83) return "vs2pri100.bit";
    if (t == 81 || t == 85) return "vs4pri100.bit";
    return "vs4pe100.bit";
}

// The card address of controller n's interface area.
uint32_t qPri_card_base(XdiIoContext* io) {
    return kXdiSlotInterfaceAt + io->adapter->controllerIndex * kXdiControllerSlot;
}

// The exchange the controller's mode asks for: VIDI DMA rings or shared memory.
void useExchange(IoAdapter* c) {
    if (c->vidiMode)
        xdiUseVidi(c);
    else
        xdiUseSharedMemory(c);
    // Set for both exchanges, because the controllers share one card RAM and differ in where their
    // interface area lies.
    c->io.mem.cardMemBase = qPri_card_base;
}

// The host side of every controller's DMA rings, set up while `ram` still
// shows the controller's slot from its start (the request counter register).
bool startVidi(IoAdapter* m) {
    // One controller whose rings cannot be started fails the load of the whole board. Controllers
    // in shared memory mode are passed over.
    for (uint32_t i = 0; i < xdiBoardControllers(m); ++i) {
        IoAdapter* c = xdiBoardController(m, i);
        useExchange(c); // a controller that got no DMA pages runs shared memory
        if (!c->vidiMode) continue;
        DBG_L("A(%d) init host vidi interface", int(c->slot));
        if (vidiStart(c) != 0) {
            DBG_F("A(%d) vidi init failed", int(c->slot));
            return false;
        }
        DBG_L("A(%d) vidi init OK", int(c->slot));
    }
    return true;
}

int qPri_protocol_download(IoAdapter* a, uint8_t* ram) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    a->hardwareInfo = 0;
    // The dword at offset 124 of the image is its end address. It is rounded up to 16 in 64 bits,
    // so adding 15 cannot wrap: 0x80123451 becomes 0x80123460. Negated and masked, that leaves
    // 0x3EDCBA0, the room from there to the end of the 64 MiB.
    const uint32_t end = le32(image + 124);
    const uint32_t base = uint32_t((uint64_t(end) + 15) / 16 * 16);
    const XdiImagePlacement place{ram, kImageAddress, 16, (0u - base) & kCardAddressMask, 0,
                                  int32_t(xdiBoardControllers(a) & 0xFF), int32_t(a->cardType & 0xFF), false};
    const int placed = xdiPlaceProtocol(a, place, image, length, name);
    xdiFreeFile(image);
    return placed;
}

// One DSP image file written behind the protocol image; 0 when it is
// missing or does not fit the DSP area.
int qPri_dsp_image(IoAdapter* a, const char* file) {
    uint32_t length = 0;
    uint8_t* image = xdiLoadFile(file, &length, 0);
    if (!image) {
        DBG_E("Failed to open '%s' DSP image file", file);
        return 0;
    }
    int ok = 0;
    // An image of exactly dspMaxSize is refused too.
    if (length >= a->dspMaxSize) {
        DBG_E("DSP Image length %08x, max: %08x", unsigned(length), unsigned(a->dspMaxSize));
    } else {
        a->downloadAddress = a->dspCodeBase;
        DBG_L("Start DSP download at %08x, length=%08x", unsigned(a->downloadAddress), unsigned(length));
        // The masked address can lie beyond the mapped window, hence the windowed write instead of
        // a plain copy.
        write_card_window(a, a->downloadAddress & kCardAddressMask, image, length);
        a->dspImageLength = length;
        ok = 1;
    }
    xdiFreeFile(image);
    return ok;
}

// The configured DSP image first; when it is missing or fails, the default.
int qPri_dsp_download(IoAdapter* a) {
    if (a->dspFile[0] && qPri_dsp_image(a, a->dspFile)) return 1;
    return qPri_dsp_image(a, "bfdload.bin");
}

// The start signature of controller 0; only logged when it does not come.
void waitStartSignature(IoAdapter* a, const uint8_t* ram) {
    const uint8_t* area = ram + kXdiSlotInterfaceAt;
    for (uint32_t i = 0; i < kSignaturePolls; ++i) {
        if (le32(area + kStartSignatureAt) == kStartSignature) {
            // Polls are 10 ms apart, so i counts hundredths of a second and 153 is logged as 1.53.
            // The wait ends after 2000 polls, about 20 seconds.
            DBG_L("A(%d) Protocol startup time %d.%02d seconds", adapterNumber(a), int(i / 100), int(i % 100));
            return;
        }
        NdisMSleep(10000);
    }
    DBG_F("A(%d) Adapter start failed Signature=0x%08lx, TrapId=%08lx, boot count=%08lx", adapterNumber(a),
          (unsigned long)le32(area + kStartSignatureAt), (unsigned long)le32(ram + kTrapIdAt),
          (unsigned long)le32(area + kBootCountAt));
}

int load_qPri_hardware(IoAdapter* a) {
    if (!a->controllerList) return 0;
    // One load serves the whole board, so the other controllers report success without touching
    // the hardware.
    if (a->controllerIndex != 0) return 1;
    uint8_t* ram = xdiPlxCardRam(a);
    if (!ram || !a->ctl || !a->rst) {
        DBG_F("A(%d) can't start, adapter not mapped", adapterNumber(a));
        return 0;
    }
    // Set before the first step that can fail, so the memory test has its area even when the load
    // is given up later.
    a->memTestArea = ram;
    a->memTestLength = a->mappedWindows[0].length;
    // The default file is tried when no file is configured and also when the configured one fails.
    bool fpga = a->fpgaFile[0] && qPri_FPGA_download(a, a->fpgaFile);
    if (!fpga && !qPri_FPGA_download(a, defaultFpgaFile(a->cardType))) return 0;
    // The download was done through controller 0 only, so the others get the features it found.
    for (uint32_t i = 1; i < xdiBoardControllers(a); ++i) xdiBoardController(a, i)->fpgaFeatures = a->fpgaFeatures;
    // In this case the slots are entered and the load ends with success: no image is written and
    // the CPU is not started.
    if (xdiCheckDebugBuffer(a, ram + kXdiSlotInterfaceAt)) {
        xdiEnterSlotInterfaces(a, ram);
        return 1;
    }
    // The protocol image goes first because the DSP image is placed behind it.
    if (!qPri_protocol_download(a, ram) || !qPri_dsp_download(a)) return 0;
    if (!startVidi(a)) return 0;
    xdiConfigureSlots(a, ram);
    // With VIDI the CPU starts once the interrupt is connected.
    if (a->vidiMode) return 1;
    start_qPri_cpu(a);
    // A missing signature does not end the load. The self-test result decides.
    waitStartSignature(a, ram);
    return xdiWaitSelftest(a, a->ram, 300);
}

void stop_qPri_hardware(IoAdapter* a) {
    // The CPU is shared, so stopping another controller must leave it running.
    if (a->controllerIndex != 0) return;
    intcsrClear(a, PLX9054_INTCSR_LOCAL_ENABLE);
    if (a->vidiMode && a->vidi.started) {
        xdiVidiStopCpu(a);
    } else if (a->ram) {
        // The card's program is asked to stop by writing 2 and answers by clearing the byte. After
        // 100 polls of 1 ms this is only logged, as holdCpu below stops the CPU anyway.
        a->io.mem.writeByte(&a->io, kStopFlag, 2);
        int i = 0;
        for (; i < 100 && a->io.mem.readByte(&a->io, kStopFlag) != 0; ++i) NdisMSleep(1000);
        if (i == 100) DBG_F("A(%d) idi, failed to stop CPU", adapterNumber(a));
    }
    if (xdiPlxReadCtl(a, kStatus) & kStatusDebugHeld)
        DBG_L("Hardware debug register: address:%08x command:%08x", unsigned(xdiPlxReadCtl(a, kDebugAddress)),
              unsigned(xdiPlxReadCtl(a, kDebugCommand)));
    if (uint32_t bus = xdiPlxReadCtl(a, kBusState)) DBG_L("FPGA bus state: %08x", unsigned(bus));
    holdCpu(a);
}

void reset_qPri_hardware(IoAdapter* a) {
    IoAdapter* m = xdiBoardMaster(a);
    xdiPlxResetPulses(m);
    DBG_L("reset board @ reset addr %p",
          m->promPort ? reinterpret_cast<void*>(m->promPort) : static_cast<void*>(m->prom));
}

void disable_qPri_interrupt(IoAdapter* a) {
    IoAdapter* m = xdiBoardMaster(a);
    // Affects the whole board, whichever controller is passed. The sources are turned off before
    // the pending doorbell is cleared, so it cannot raise the interrupt again.
    intcsrClear(m, PLX9054_INTCSR_LOCAL_ENABLE);
    intcsrClear(m, PLX9054_INTCSR_PCI_ENABLE | kDoorbellEnable);
    acknowledgeDoorbell(m);
}

int qPri_isr(IoAdapter* a) {
    IoAdapter* m = xdiBoardMaster(a);
    // The interrupt line may be shared, and 0 reports that this board did not raise it.
    if (!(xdiPlxReadRst(m, PLX9054_INTCSR, 4) & kDoorbellActive)) return 0;
    const uint32_t bell = xdiPlxReadRst(m, PLX9054_DOORBELL, 4);
    // Acknowledged before the controllers are looked at, so a doorbell rung meanwhile raises a new
    // interrupt instead of being lost.
    xdiPlxWriteRst(m, PLX9054_DOORBELL, 4, bell);
    for (uint32_t i = 0; i < xdiBoardControllers(m) && i < 32; ++i) {
        IoAdapter* c = xdiBoardController(m, i);
        // Bit n belongs to controller n: a value of 5 addresses controllers 0 and 2. One that is
        // not running or has nothing pending gets no DPC, but the interrupt still counts as
        // handled.
        if (!(bell & (1u << i)) || !c || !c->running || !c->testInterrupt || !c->testInterrupt(&c->io)) continue;
        xdiScheduleInterruptDpc(c);
    }
    return 1;
}

uint32_t qPri_load_image(IoAdapter* a, void* image, uint32_t length) {
    // The image must stay clear of the last 4096 bytes: with 0x800000 bytes of memory it has to be
    // shorter than 0x7FF000. Testing memoryLength first keeps the subtraction from wrapping.
    uint8_t* ram = xdiPlxCardRam(a);
    if (a->controllerIndex != 0 || !ram || !image || a->memoryLength <= 4096 || length >= a->memoryLength - 4096)
        return uint32_t(-1);
    if (a->running) {
        // Cleared before the interrupts are disabled, so that qPri_isr schedules nothing more for
        // this controller.
        a->running = 0;
        intcsrClear(a, PLX9054_INTCSR_LOCAL_ENABLE);
        intcsrClear(a, PLX9054_INTCSR_PCI_ENABLE | kDoorbellEnable);
        acknowledgeDoorbell(a);
    }
    if ((xdiPlxReadCtl(a, kStatus) & kStatusDebugHeld) || xdiPlxReadCtl(a, kBusState)) return uint32_t(-1);
    // The CPU must not execute from memory that is being overwritten. It is still held on return,
    // so starting it is a separate step.
    holdCpu(a);
    if (check_local_interrupt(a) != 0) return uint32_t(-1);
    std::memcpy(ram, image, length);
    return 0;
}

uint32_t noDsps(IoAdapter*) { return 0; }

void prepareController(IoAdapter* c, IoAdapter* m) {
    c->masterAdapter = m;
    // Must precede useExchange, which chooses the exchange by this flag.
    c->vidiMode = m->vidiMode;
    useExchange(c);
    c->memoryLength = kMemoryLength;
    c->interfaceOffset = kPcmArea;
    c->familyTag = "QPM";
    c->bridgeOps = &kQPriBridge;
    c->load = load_qPri_hardware;
    c->stop = stop_qPri_hardware;
    c->disIrq = disable_qPri_interrupt;
    c->reset = reset_qPri_hardware;
    c->trap = pri3_trap_dump;
    c->isr = qPri_isr;
    c->memTest = xdiMemoryTest;
    c->dspDetect = noDsps;
    c->namedOp = c == m ? qPri_load_image : nullptr;
    c->map = map_qPri_memory;
    c->resources = QPriAssignPciResources;
    c->startTest = qPri_start_interrupts;
    c->memDump = qBri_mem_dump;
    c->extendedOp = debug_buffer_area;
}

} // namespace

void start_qPri_cpu(IoAdapter* a) {
    const uint32_t v = xdiPlxReadCtl(a, kCpuControl);
    // The two bits are released in order, with 100 ms after each. From the hold value 0xF8000000
    // the register goes to 0xF0000000 and then to 0xE0000000. The caller must be able to sleep.
    xdiPlxWriteCtl(a, kCpuControl, v & ~kCpuBit27);
    NdisMSleep(100000);
    xdiPlxWriteCtl(a, kCpuControl, v & ~(kCpuBit27 | kCpuBit28));
    NdisMSleep(100000);
}

void write_card_window(IoAdapter* a, uint32_t cardOffset, const uint8_t* data, uint32_t length) {
    uint8_t* ram = xdiPlxCardRam(a);
    const uint32_t memLen = a->memoryLength;
    if (!ram || !memLen || a->mappedWindows[0].length < memLen) return;
    const uint32_t saved = xdiPlxReadRst(a, PLX9054_LAS0BA, 4);
    // The target is split into a window position and an offset in it. With a window of 0x800000,
    // 0x300 bytes for 0xFFFF00 start in page 1 at 0x7FFF00. 0x100 bytes go there and the remaining
    // 0x200 to the start of page 2.
    uint32_t page = cardOffset / memLen;
    uint32_t at = cardOffset % memLen;
    bool moved = false;
    while (length) {
        if (page) {
            xdiPlxWriteRst(a, PLX9054_LAS0BA, 4, saved + page * memLen);
            moved = true;
        }
        const uint32_t n = length < memLen - at ? length : memLen - at;
        std::memcpy(ram + at, data, n);
        data += n;
        length -= n;
        at = 0;
        ++page;
    }
    // Other code reaches card RAM through the same window and expects it at its original base.
    if (moved) xdiPlxWriteRst(a, PLX9054_LAS0BA, 4, saved);
}

int prepare_qPri_functions(IoAdapter* m) {
    if (!m->controllerList) return 0;
    for (uint32_t i = 0; i < xdiBoardControllers(m) && i < 8; ++i)
        if (IoAdapter* c = m->controllerList[i]) prepareController(c, m);
    return 1;
}
