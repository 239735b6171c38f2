// The analog board family: the FPGA comes up first (tested on PCI boards,
// the bridge set up for PCI or PCI Express), then the protocol image at card
// RAM 0, the DSP tables behind it through the movable RAM window, the
// configuration block and the processor start through the control area.
#include "xdi/analog_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"
#include "xdi/memtest.h"
#include "xdi/pcinit.h"
#include "xdi/plx_bridge.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

// Offsets into the control area. The stop routine writes 0 to all three, while the processor start
// is handed kCtlProcessor alone.
constexpr uint32_t kCtlStopped = 0x000;
constexpr uint32_t kCtlProcessor = 0x200;
constexpr uint32_t kCtlInterrupt = 0x400;
constexpr uint32_t kInterfaceAt = 0x1000;
constexpr uint32_t kInterfaceSize = 0x10000;
// A multiple of both memory sizes this family uses, so xdiPlaceProtocol reduces it to card RAM
// offset 0.
constexpr uint32_t kImageAddress = 0x80000000u;

bool pciExpress(const IoAdapter* a) { return (a->cardProperties.boardFlags & 0x10) != 0; }
// These types get 8 MB of card memory instead of 16 MB and their own formula for the DSP room.
bool expressType(uint32_t t) { return t >= 104 && t <= 109; }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void startCpu(IoAdapter* a) { xdiPlxStartCpu(a, kCtlProcessor); }

constexpr XdiBridgeOps kAnalogBridge{xdiPlxReadProm, xdiPlxWriteProm, xdiPlxReadRst, xdiPlxWriteRst,
                                     xdiPlxReadCtl,  xdiPlxWriteCtl,  startCpu};

const char* defaultFpgaFile(uint32_t t) {
    switch (t) {
    case 77: case 78: case 89: case 90: return "vsap8.bit";
    case 92: case 93: return "vsap2.bit";
    case 104: case 105: return "vap2pe1.bit";
    case 106: case 107: case 108: case 109: return "vap8pe1.bit";
    default: break;
    }
    DBG_F("analog_FPGA_download: unsupported Cardtype=%d", int(t));
    return "";
}

// Relies on xdiReadProtocolImage returning at least 128 bytes, so the word at byte 124 can be read
// without another length check.
int analog_protocol_download(IoAdapter* a, uint8_t* ram) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    uint32_t memLen = a->memoryLength;
    uint32_t end = le32(image + 124);
    // Rounded up to 4 just as xdiPlaceProtocol does with the alignment passed below; the two must
    // agree, or the room would be measured from a different base. An end of 0x123456 gives
    // 0x123458.
    uint32_t base = (end + 3) & ~3u;
    // Distance from the base to the next 64 MB boundary on Express types, otherwise to the next
    // multiple of the card memory. Base 0x123458 leaves 0x3EDCBA8 on Express and 0xEDCBA8 with 16
    // MB; a base exactly on the boundary leaves 0.
    uint32_t room = expressType(a->cardType) ? (0u - base) & 0x3FFFFFF
                                             : (((memLen & 0x1FFFFFFF) | 0xA0000000u) - base) % memLen;
    // Cleared first because xdiPlaceProtocol ORs 0x80 into it when the image carries an end
    // address.
    a->hardwareInfo = 0;
    const XdiImagePlacement place{ram, kImageAddress, 4, room, 0, 1, int32_t(a->cardType & 0xFF), false};
    int placed = xdiPlaceProtocol(a, place, image, length, name);
    xdiFreeFile(image);
    return placed;
}

// Passes the writer that moves the window. pri_dsp_writer reduces addresses modulo the card
// memory, so a segment beyond the first page would land back in that page.
int analog_brakmor_load(IoAdapter* a, uint8_t* ram, const char* file) {
    return xdiLoadDspTableWith(a, ram, file, "analog_brakmor_load", analog_dsp_writer);
}

// The selftest word of the interface area, polled every 10 ms.
int waitSelftest(IoAdapter* a, const uint8_t* area) {
    uint16_t word = 0;
    // At most 300 reads with 10 ms sleeps, about 3 seconds. The first read comes before any sleep,
    // and success at i = 123 is logged as 1.23 seconds.
    for (uint32_t i = 0; i < 300; ++i) {
        word = uint16_t(area[0x1E] | area[0x1F] << 8);
        if (word == kXdiSelftestOk) {
            uint32_t ms = i * 10;
            DBG_L("Protocol init time %d.%02d seconds", int(ms / 1000), int((ms % 1000) / 10));
            return 1;
        }
        // NdisMSleep counts in microseconds and may sleep, so the load has to run at passive
        // level.
        NdisMSleep(10000);
    }
    DBG_E("%s: Adapter selftest failed (0x%04X)!", a->Name, unsigned(word));
    if (a->trap) a->trap(a);
    return 0;
}

int load_analog_hardware(IoAdapter* a) {
    if (a->running) {
        DBG_F("A(%d) adapter already running", int(a->adapterIndex));
        return 0;
    }
    uint8_t* ram = xdiPlxCardRam(a);
    // The DSP writer needs the whole card memory mapped. A load that reached the interface area
    // leaves ramLength at 64 KB, so this test refuses another one until the full length is set
    // again.
    if (!ram || !a->rst || !a->ctl || a->ramLength < a->memoryLength) {
        DBG_F("A(%d) can't start, adapter not mapped", int(a->adapterIndex));
        return 0;
    }
    // The memory test works on the whole mapped card memory.
    a->memTestArea = ram;
    a->memTestLength = a->ramLength;
    // A configured file is tried first; if it is absent or fails, the default for the card type
    // gets one attempt.
    bool fpga = a->fpgaFile[0] && analog_FPGA_download(a, a->fpgaFile);
    if (!fpga && !analog_FPGA_download(a, defaultFpgaFile(a->cardType))) return 0;
    auto enterInterface = [a, ram] {
        a->ram = ram + kInterfaceAt;
        a->ramLength = kInterfaceSize;
    };
    // Checked before the protocol copy, which starts at RAM offset 0 and can run over the
    // interface area at 0x1000 where the signature lies.
    if (xdiCheckDebugBuffer(a, ram + kInterfaceAt)) {
        enterInterface();
        return 1;
    }
    if (!analog_protocol_download(a, ram)) return 0;
    bool dsp = a->dspFile[0] && analog_brakmor_load(a, ram, a->dspFile);
    if (!dsp && !analog_brakmor_load(a, ram, "dspdload.bin")) return 0;
    // Must wait until the DSP load is done: it cuts ramLength to 64 KB, and analog_dsp_writer
    // refuses any segment while ramLength is below memoryLength.
    enterInterface();
    // Wipes the old selftest word at 0x1E, so the polling cannot take a value from an earlier run
    // for success. The configuration block follows, then the start.
    std::memset(a->ram, 0, 256);
    xdiWritePcInit(a, kPcInitLimit);
    startCpu(a);
    return waitSelftest(a, a->ram);
}

// PCI Express boards skip the reset pulses; on both kinds the processor control word ends up 0.
void reset_analog_hardware(IoAdapter* a) {
    if (!pciExpress(a)) {
        xdiPlxResetPulses(a);
        DBG_L("reset board @ reset addr %p", static_cast<void*>(a->prom));
    }
    xdiPlxWriteCtl(a, kCtlProcessor, 0);
    DBG_L("reset board @ cntrl addr %p", static_cast<void*>(a->ctl ? a->ctl + kCtlProcessor : nullptr));
}

void stop_analog_hardware(IoAdapter* a) {
    xdiPlxWriteCtl(a, kCtlProcessor, 0);
    xdiPlxWriteCtl(a, kCtlStopped, 0);
    // A one-byte write that clears bits 8 to 15 of INTCSR and leaves its other bytes alone.
    xdiPlxWriteRst(a, PLX9054_INTCSR + 1, 1, 0);
    xdiPlxWriteCtl(a, kCtlInterrupt, 0);
    DBG_L("stopped processor @ addr %p", static_cast<void*>(a->ctl ? a->ctl + kCtlProcessor : nullptr));
}

// Returns 0 when the bridge shows no local interrupt, so a shared line can be offered to other
// drivers. Otherwise the card's request is cleared first, and the DPC is queued if the adapter
// runs and its test confirms work.
int analog_isr(IoAdapter* a) {
    if (!(xdiPlxReadRst(a, PLX9054_INTCSR, 4) & PLX9054_INTCSR_LOCAL_ACTIVE)) return 0;
    xdiPlxWriteCtl(a, kCtlInterrupt, 0);
    if (a->running && a->testInterrupt && a->testInterrupt(&a->io)) {
        xdiScheduleInterruptDpc(a);
        return 1;
    }
    return 0;
}

// A card found trapped also leaves its memory in the dump file when the
// adapter is configured to dump ("DumpMemoryToFile"): the family's dump
// operation is run by nothing else.
void analog_trap_dump(IoAdapter* a) {
    xdiCommonTrapDump(a, xdiPlxCardRam(a), 0, false);
    // xdiCommonTrapDump sets trapped to 1 for a trap record and to 2 once the XLOG ring was
    // dumped; either value leads to the memory dump.
    if (a->trapped) xdiCallDumpHook(a);
}

// The map operation; the board's DMA pages are freed with its adapter
// record.
int mapAnalog(IoAdapter* a, const char* key) {
    return map_analog_memory(a, key);
}

} // namespace

// The same set of types has cases in defaultFpgaFile; a type added here needs a file name there
// too.
bool xdiIsAnalogCard(uint32_t t) {
    return t == 77 || t == 78 || t == 89 || t == 90 || t == 92 || t == 93 || expressType(t);
}

void disable_analog_interrupt(IoAdapter* a) {
    // The local source is gated off before the card's request is cleared, then the PCI enable goes
    // as well. Reading the register back before each write keeps its other bits.
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, xdiPlxReadRst(a, PLX9054_INTCSR, 4) & ~PLX9054_INTCSR_LOCAL_ENABLE);
    xdiPlxWriteCtl(a, kCtlInterrupt, 0);
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4,
                   xdiPlxReadRst(a, PLX9054_INTCSR, 4) &
                       ~(PLX9054_INTCSR_PCI_ENABLE | PLX9054_INTCSR_LOCAL_ENABLE));
}

int32_t analog_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress) {
    IoAdapter* a = f->adapter;
    uint8_t* ram = a ? xdiPlxCardRam(a) : nullptr;
    const uint32_t memLen = a ? a->memoryLength : 0;
    // Summed in 64 bits so that a large length cannot wrap past the limit test.
    uint64_t end = a ? uint64_t(a->downloadAddress) + length : 0;
    if (!ram || !memLen || a->ramLength < memLen || end > uint64_t(a->dspCodeBase) + a->dspMaxSize) {
        if (a) DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    // The window base is put back on every exit after a move, because the table loader later
    // writes through the same mapping.
    const uint32_t saved = xdiPlxReadRst(a, PLX9054_LAS0BA, 4);
    bool moved = false;
    uint32_t address = a->downloadAddress;
    *cardAddress = address;
    for (uint32_t left = length; left;) {
        uint32_t page = address / memLen;
        uint32_t offset = address % memLen;
        // Splits the segment at page ends. With 8 MB pages, 0x300 bytes at 0x7FFF00 become 0x100
        // bytes at the end of page 0, then 0x200 bytes at offset 0 of page 1 with the base raised
        // by 0x800000.
        uint32_t piece = memLen - offset < left ? memLen - offset : left;
        if (page) {
            xdiPlxWriteRst(a, PLX9054_LAS0BA, 4, saved + page * memLen);
            moved = true;
        }
        // A short read leaves downloadAddress unchanged, though part of the segment may already be
        // in card memory.
        if (f->read(f, ram + offset, piece) != int32_t(piece)) {
            if (moved) xdiPlxWriteRst(a, PLX9054_LAS0BA, 4, saved);
            return -1;
        }
        address += piece;
        left -= piece;
    }
    // The next segment starts on a 4-byte boundary: an end at 0x800201 becomes 0x800204.
    a->downloadAddress = (address + 3) & ~3u;
    if (moved) xdiPlxWriteRst(a, PLX9054_LAS0BA, 4, saved);
    return 0;
}

int prepare_analog_functions(IoAdapter* a) {
    xdiUseSharedMemory(a);
    // Also the page size of analog_dsp_writer and the modulus of the placement arithmetic, so it
    // has to be set before any load.
    a->memoryLength = expressType(a->cardType) ? 0x800000 : 0x1000000;
    a->interfaceOffset = 0xFF00;
    a->familyTag = "AM";
    a->bridgeOps = &kAnalogBridge;
    a->load = load_analog_hardware;
    a->disIrq = disable_analog_interrupt;
    a->stop = stop_analog_hardware;
    a->reset = reset_analog_hardware;
    a->trap = analog_trap_dump;
    a->isr = analog_isr;
    a->memTest = xdiMemoryTest;
    a->map = mapAnalog;
    a->resources = analog_assign_resources;
    a->startTest = analog_start_interrupts;
    a->memDump = analog_mem_dump;
    a->extendedOp = debug_buffer_area;
    return 1;
}
