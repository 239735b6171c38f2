// The 4BRI board family: one protocol image at card RAM 0 serves every
// controller, each with its 68 KB slot and interface area; the FPGA comes up
// first, the DSP tables (or card type 61's two task images) follow the image,
// and the board's interrupt is shared by its controllers.
#include "xdi/qbri_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/board_slots.h"
#include "xdi/fpga.h"
#include "xdi/memtest.h"
#include "xdi/pcinit.h"
#include "xdi/plx_bridge.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"
#include "sys/wmp/slots.h"

#include <cstring>

namespace {

// Brings up, stops, services and dumps a board whose controllers share one CPU and one PLX bridge.
// The prepare functions give the controller records the same hooks and a link to the master; a
// hook then either returns early for controllers other than 0 or redirects to the master.
// load_qBri_hardware drives the sequence of reset, FPGA, protocol image, DSP tables or task
// images, slot setup and CPU start. Card addresses are masked or reduced modulo the memory length
// to get RAM offsets, which are then checked against the mapped length, since the window can be
// smaller than the memory.
constexpr uint32_t kInterfaceAt = kXdiSlotInterfaceAt;
constexpr uint32_t kImageAddress = 0x80000000u;
// The word in the protocol image at card address 0 that receives the start address of the first
// linked task. Task images keep their own link word at the same offset.
constexpr uint32_t kDspLink = 108;

bool expressType(uint32_t t) { return t >= 99 && t <= 102; }

// The control-area registers of a generation.
struct Layout {
    uint32_t processor;
    uint32_t interrupt;
    uint32_t clearedAtStop[2]; // 0xFFFFFFFF: none
};
// The marker for an unused entry is 0xFFFFFFFF and not 0, because offset 0x000 is a register that
// the second generation does clear.
constexpr Layout kFirst{0x1200, 0x608, {0x028, 0xFFFFFFFFu}};
constexpr Layout kSecond{0x200, 0x400, {0x000, 0x300}};
const Layout& layoutOf(const IoAdapter* a) { return xdiIsQBri2(a->cardType) ? kSecond : kFirst; }

uint32_t controllers(const IoAdapter* m) { return xdiBoardControllers(m); }
IoAdapter* controller(IoAdapter* m, uint32_t i) { return xdiBoardController(m, i); }
IoAdapter* masterOf(IoAdapter* a) { return xdiBoardMaster(a); }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Mapped card RAM of the board (the master's window from card address 0).
uint32_t mappedLength(IoAdapter* m) { return m->mappedWindows[0].base ? m->mappedWindows[0].length : 0; }

// Looks up the processor register by card generation, so the shared bridge code can start either
// kind of board through kQBriBridge.
void startCpu(IoAdapter* a) { xdiPlxStartCpu(a, layoutOf(a).processor); }

constexpr XdiBridgeOps kQBriBridge{xdiPlxReadProm, xdiPlxWriteProm, xdiPlxReadRst, xdiPlxWriteRst,
                                   xdiPlxReadCtl,  xdiPlxWriteCtl,  startCpu};

// A card type added to the family needs an entry here, or its load depends on a configured FPGA
// file.
const char* defaultFpgaFile(uint32_t t) {
    switch (t) {
    case 22: case 52: return "vs4bri.bit";
    case 53: case 55: case 88: return "vs4bri2.bit";
    case 60: case 63: case 87: return "vsbri2m.bit";
    case 61: case 103: return "vsbri2f.bit";
    case 99: case 100: return "v4bripe1.bit";
    case 101: case 102: return "vbripe1.bit";
    default: break;
    }
    DBG_F("qBri_FPGA_download: unsupported Cardtype=%d", int(t));
    return "";
}

int qBri_protocol_download(IoAdapter* a, uint8_t* ram) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    a->hardwareInfo = 0;
    uint32_t memLen = a->memoryLength;
    // The sum is 64 bits wide, so an end near 0xFFFFFFFF cannot wrap before the division. End
    // 0x80123451 gives base 0x80123460.
    uint32_t base = uint32_t((uint64_t(le32(image + 124)) + 15) / 16 * 16);
    // What is left from base to the end of RAM: 0xEDCBA0 for base 0x80123460 and 16 MB. The modulo
    // removes the difference between the 0x80000000 and 0xA0000000 address ranges.
    uint32_t room = (((memLen & 0x1FFFFFFF) | 0xA0000000u) - base) % memLen;
    int placed = 0;
    // Compared with the mapped length and not with memLen, because the copy goes through the
    // window.
    if (length > mappedLength(a)) {
        DBG_E("Protocol code '%s' too long (%ld)", name, long(length));
    } else {
        const XdiImagePlacement place{ram, kImageAddress, 16, room, 0, int32_t(controllers(a) & 0xFF),
                                      int32_t(a->cardType & 0xFF), false};
        placed = xdiPlaceProtocol(a, place, image, length, name);
    }
    // Reached after a refused image as well as a placed one, so the buffer is freed on both paths.
    xdiFreeFile(image);
    return placed;
}

// The DSP segment writer: the segment must lie in the mapped part of the RAM
// (second-generation boards map half their memory).
int32_t qBri_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress) {
    IoAdapter* a = f->adapter;
    uint32_t memLen = a->memoryLength;
    // The modulo turns a card address into a RAM offset: 0x80200000 with 16 MB gives 0x200000. A
    // zero memory length is refused first because the modulo would divide by it, and the 64-bit
    // sum cannot wrap.
    if (!memLen || uint64_t(a->downloadAddress % memLen) + length > mappedLength(a)) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(a->downloadAddress + length));
        return -1;
    }
    return pri_dsp_writer(f, length, cardAddress);
}

int qBri_dsp_table_load(IoAdapter* a, uint8_t* ram, const char* file) {
    // The count and the table behind the DSP code base must lie in the
    // mapped part of the RAM as well.
    const uint32_t memLen = a->memoryLength;
    // Needs 4 bytes for the count plus the table. The segments are not covered here;
    // qBri_dsp_writer checks them as they are written.
    if (!memLen || uint64_t(a->dspCodeBase % memLen) + 4 + kXdiDspTableSize > mappedLength(a)) {
        DBG_E("qBri_dsp_table_load: DSP code base 0x%08lx leaves no room for the download table",
              (unsigned long)a->dspCodeBase);
        return 0;
    }
    return xdiLoadDspTableWith(a, ram, file, "qBri_dsp_table_load", qBri_dsp_writer, true);
}

void loadTaskImages(IoAdapter* a) {
    // The first call returns the address of that image's link word, where the second call stores
    // the second task's start. If the first image fails, kQBriNoLink makes the second one hang
    // directly on word 108.
    uint32_t first = qBri_load_task_image(a, "sdp0.2q0", kQBriNoLink);
    if (qBri_load_task_image(a, "sdp1.2q0", first) != kQBriNoLink) return;
    DBG_L("Write task [%s] link %08lx at %08lx", "none", 0ul, (unsigned long)kDspLink);
    // When the second image fails, the head of the chain is cleared, so a first task that was
    // already linked is dropped too.
    if (uint8_t* ram = xdiPlxCardRam(a)) put32(ram + kDspLink, 0);
}

int load_qBri_hardware(IoAdapter* a) {
    if (!a->controllerList) return 0;
    // Controller 0 loads the whole board, so the others report success without touching it.
    if (a->controllerIndex != 0) return 1;
    uint8_t* ram = xdiPlxCardRam(a);
    // The bridge is reached through memory or through I/O ports, so one of rst and port is enough.
    if (!ram || !a->ctl || (!a->rst && !a->port)) {
        DBG_F("A(%d) can't start, adapter not mapped", int(a->adapterIndex));
        return 0;
    }
    if (expressType(a->cardType)) {
        DBG_L("load_qBri_hardware - Don't call the function reset_qBri_hardware");
    } else {
        uint8_t line = 0, after = 0;
        // Offset 0x3C is the PCI interrupt line register. The board reset can change it, so it is
        // saved first and written back if it differs afterwards.
        vesk_os_pci_read(a->busNumber, a->deviceNumber, 0x3C, &line, 1, a);
        a->reset(a);
        vesk_os_pci_read(a->busNumber, a->deviceNumber, 0x3C, &after, 1, a);
        if (after != line) {
            DBG_L("reset board @ line (%d) != line1 (%d)", int(line), int(after));
            vesk_os_pci_write(a->busNumber, a->deviceNumber, 0x3C, &line, 1, a);
            vesk_os_pci_read(a->busNumber, a->deviceNumber, 0x3C, &after, 1, a);
        }
    }
    a->memTestArea = ram;
    // Limits the memory test to the part of RAM that the window reaches.
    a->memTestLength = mappedLength(a);
    bool fpga = a->fpgaFile[0] && qBri_FPGA_download(a, a->fpgaFile);
    // Runs when no file is configured and also when the configured one fails; a failure here ends
    // the load.
    if (!fpga && !qBri_FPGA_download(a, defaultFpgaFile(a->cardType))) return 0;
    // The FPGA is loaded once, through controller 0, so the features found there are copied to the
    // other records.
    for (uint32_t i = 1; i < controllers(a); ++i) controller(a, i)->fpgaFeatures = a->fpgaFeatures;
    // When this reports true, the download and the CPU start are skipped and the controllers just
    // switch to their interface areas.
    if (xdiCheckDebugBuffer(a, ram + kInterfaceAt)) {
        xdiEnterSlotInterfaces(a, ram);
        return 1;
    }
    if (!qBri_protocol_download(a, ram)) return 0;
    // Type 61 takes the task images, whose failure does not stop the load, and type 103 takes
    // neither kind. Other types need a DSP table, from the configured file or else from
    // dspdload.bin.
    if (a->cardType == 61) {
        loadTaskImages(a);
    } else if (a->cardType != 103) {
        bool dsp = a->dspFile[0] && qBri_dsp_table_load(a, ram, a->dspFile);
        if (!dsp && !qBri_dsp_table_load(a, ram, "dspdload.bin")) return 0;
    }
    // Done before startCpu, so that the image finds its slots complete when it starts.
    xdiConfigureSlots(a, ram);
    startCpu(a);
    return xdiWaitSelftest(a, a->ram, 300);
}

// Acts on the master, so a reset requested for one controller resets the whole board. The
// processor register stays 0 until startCpu writes it.
void reset_qBri_hardware(IoAdapter* a) {
    IoAdapter* m = masterOf(a);
    xdiPlxResetPulses(m);
    NdisMSleep(1000);
    xdiPlxWriteCtl(m, layoutOf(m).processor, 0);
    DBG_L("reset board @ reset addr %p", m->promPort ? reinterpret_cast<void*>(m->promPort) : static_cast<void*>(m->prom));
    DBG_L("reset board @ cntrl addr %p", static_cast<void*>(m->ctl ? m->ctl + layoutOf(m).processor : nullptr));
}

void stop_qBri_hardware(IoAdapter* a) {
    // The CPU and the bridge are shared, so stopping controller 0 stops the board and a call for
    // another controller does nothing.
    if (a->controllerIndex != 0) return;
    const Layout& l = layoutOf(a);
    xdiPlxWriteCtl(a, l.processor, 0);
    for (uint32_t r : l.clearedAtStop)
        if (r != 0xFFFFFFFFu) xdiPlxWriteCtl(a, r, 0);
    // The byte at INTCSR + 1 holds bits 8 to 15, among them the bridge's PCI and local interrupt
    // enables.
    xdiPlxWriteRst(a, PLX9054_INTCSR + 1, 1, 0);
    xdiPlxWriteCtl(a, l.interrupt, 0);
    DBG_L("stopped processor @ addr %p", static_cast<void*>(a->ctl ? a->ctl + l.processor : nullptr));
}

void disable_qBri_interrupt(IoAdapter* a) {
    if (a->controllerIndex != 0) return;
    const Layout& l = layoutOf(a);
    if (a->port) {
        xdiPlxWriteRst(a, PLX9054_INTCSR + 1, 1, 0);
        xdiPlxWriteCtl(a, l.interrupt, 0);
        return;
    }
    // The memory path changes just the enable bits and keeps the rest of INTCSR. The local input
    // is cut first, then the board's own interrupt register is cleared, and the PCI side goes
    // last, after a fresh read.
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4, xdiPlxReadRst(a, PLX9054_INTCSR, 4) & ~PLX9054_INTCSR_LOCAL_ENABLE);
    xdiPlxWriteCtl(a, l.interrupt, 0);
    xdiPlxWriteRst(a, PLX9054_INTCSR, 4,
                   xdiPlxReadRst(a, PLX9054_INTCSR, 4) &
                       ~(PLX9054_INTCSR_PCI_ENABLE | PLX9054_INTCSR_LOCAL_ENABLE));
}

int qBri_isr(IoAdapter* a) {
    IoAdapter* m = masterOf(a);
    // The bridge state is read through the master, whichever controller was called. Returning 0
    // leaves a shared line to its other users.
    if (!(xdiPlxReadRst(m, PLX9054_INTCSR, 4) & PLX9054_INTCSR_LOCAL_ACTIVE)) return 0;
    // Cleared before the controllers are asked, so that an interrupt raised during the loop is not
    // wiped out by a later clear.
    xdiPlxWriteCtl(m, layoutOf(m).interrupt, 0);
    int claimed = 0;
    // There is no early exit, because several controllers can have work behind one interrupt and
    // each then needs its own DPC. The result stays 0 when no running controller reports work.
    for (uint32_t i = 0; i < controllers(m); ++i) {
        IoAdapter* c = controller(m, i);
        if (!c || !c->running || !c->testInterrupt || !c->testInterrupt(&c->io)) continue;
        xdiScheduleInterruptDpc(c);
        claimed = 1;
    }
    return claimed;
}

void qBri_trap_dump(IoAdapter* a) {
    IoAdapter* m = masterOf(a);
    uint8_t* ram = xdiPlxCardRam(m);
    const uint32_t mapped = mappedLength(m);
    const uint32_t memLen = a->memoryLength;
    const uint32_t slot = a->controllerIndex * kQBriSlotSize;
    // Requires the slot up to the end of the trap record to lie in the window, which also covers
    // the fixed reads from 0x70 on.
    if (!ram || !memLen || uint64_t(slot) + 0x90 + sizeof(XdiTrapRecord) > mapped) return;
    uint8_t* p = ram + slot;
    uint32_t signature = le32(p + 0x80);
    if (signature == 0x99999999u || signature == 0x99999901u) {
        XdiTrapRecord t;
        // Copied out of card RAM first, so the dump works on an ordinary, aligned record.
        std::memcpy(&t, p + 0x90, sizeof t);
        xdiDumpTrap(a, &t);
        a->trapped = 1;
    }
    // Card addresses of the log description count from the slot start.
    uint32_t h = le32(p + 0x70) % memLen;
    uint32_t first = le32(p + 0x74) % memLen;
    uint32_t second = le32(p + 0x78) % memLen;
    uint32_t length = 0;
    // A log inside the slot ends 12 bytes before the slot does. Other start values are accepted
    // below half the memory for one controller and below a quarter otherwise: with 16 MB and four
    // controllers, below 0x3FFFFF. Past that the length stays 0 and no log is dumped.
    uint32_t shift = controllers(m) == 1 ? 1 : 2;
    if (h > kInterfaceAt && h < kQBriSlotSize)
        length = h < kQBriSlotSize - 12 ? kQBriSlotSize - 12 - h : 0; // no room left in the slot: no log
    else if (h < (memLen >> shift) - 1)
        length = memLen - h;
    if (length > 0x10000) length = 0x10000;
    uint64_t start = uint64_t(slot) + h;
    // The two 16-bit index words are read from the slot further down, so both must lie completely
    // in the window.
    bool indexInside = uint64_t(slot) + first + 2 <= mapped && uint64_t(slot) + second + 2 <= mapped;
    if (length && start < mapped && indexInside) {
        // Cuts the log at the end of the window, then rounds down to whole 16-bit words: 0x1235
        // becomes 0x1234. A length of 0 allocates nothing.
        if (start + length > mapped) length = uint32_t(mapped - start);
        length &= ~1u;
        void* copy = length ? sys_AllocMem(length, "Xlog") : nullptr;
        if (copy) {
            std::memcpy(copy, ram + start, length);
            XdiXlog x{static_cast<const uint16_t*>(copy), uint32_t(p[first] | p[first + 1] << 8),
                      uint32_t(p[second] | p[second + 1] << 8)};
            xdiDumpXlog(a, &x, length);
            sys_FreeMem(&copy, "Xlog");
            // 2 means that a log was dumped, 1 just a trap record; either value makes the hook
            // below run.
            a->trapped = 2;
        }
    }
    if (a->trapped) xdiCallDumpHook(a);
}

// The DMA pages of the board's controllers, freed with the board.
// Every controller's DMA pages are freed with its adapter record.
int mapQBri(IoAdapter* a, const char* key) {
    return expressType(a->cardType) ? map_qBri_e_memory(a, key) : map_qBri_memory(a, key);
}

void prepareController(IoAdapter* c, IoAdapter* m) {
    const bool second = xdiIsQBri2(m->cardType);
    xdiUseSharedMemory(c);
    // 4 MB for the first generation; for the second, 8 MB with one controller and 16 MB with more.
    // The controller count must therefore be settled before this runs.
    c->memoryLength = !second ? 0x400000 : controllers(m) == 1 ? 0x800000 : 0x1000000;
    c->interfaceOffset = 0xFF00;
    c->familyTag = second ? "2QM" : "QM";
    c->bridgeOps = &kQBriBridge;
    c->load = load_qBri_hardware;
    c->disIrq = disable_qBri_interrupt;
    c->reset = reset_qBri_hardware;
    c->stop = stop_qBri_hardware;
    c->trap = qBri_trap_dump;
    c->isr = qBri_isr;
    c->memTest = xdiMemoryTest;
    c->map = mapQBri;
    c->resources = !second ? QBriAssignPciResources
                           : expressType(m->cardType) ? QBri2AssignPciExpressResources : QBri2AssignPciResources;
    c->startTest = qBri_start_interrupts;
    c->memDump = qBri_mem_dump;
    c->extendedOp = qBri_debug_buffer_area;
    c->masterAdapter = m;
    c->vidiMode = m->vidiMode;
}

} // namespace

// Loads a task image to the RAM offset from its header, stores its start address in the word at
// link and returns the address of the image's own link word for the next task. Start 0x80200000
// puts the image at 0x200000 and returns 0x20006C. A null file loads nothing and writes 0, which
// ends the chain.
uint32_t qBri_load_task_image(IoAdapter* a, const char* file, uint32_t link) {
    uint8_t* ram = xdiPlxCardRam(a);
    const uint32_t mapped = mappedLength(a);
    if (link == kQBriNoLink) link = kDspLink;
    if (!ram || uint64_t(link) + 4 > mapped) return kQBriNoLink;
    uint32_t start = 0;
    uint32_t result = kQBriNoLink;
    if (file) {
        XdiFile* f = xdiOpenFile(file);
        if (!f) {
            DBG_E("Can't open [%s] image", file);
            return kQBriNoLink;
        }
        // Closes the file, so failures after the open must return through it.
        auto fail = [f](const char* message, const char* name) {
            DBG_E(message, name);
            OsCloseFile(f);
            return kQBriNoLink;
        };
        if (f->size < 128) return fail("Image [%s] too short", file);
        uint8_t header[128];
        if (f->read(f, header, sizeof header) != int32_t(sizeof header)) return fail("Can't read image [%s]", file);
        DBG_L("Image [%s] GP = %08lx", file, (unsigned long)le32(header + 112));
        DBG_L("Image [%s] entry = %08lx", file, (unsigned long)le32(header + 116));
        start = le32(header + 120);
        DBG_L("Image [%s] start = %08lx", file, (unsigned long)start);
        DBG_L("Image [%s] end = %08lx", file, (unsigned long)le32(header + 124));
        const uint32_t at = start & 0x1FFFFFFF;
        // The image must also fit the mapped part of the RAM.
        if (uint64_t(f->size) + at >= a->memoryLength || uint64_t(f->size) + at > mapped)
            return fail("Image [%s] too long", file);
        // Rewinds because the header has already been read. It goes to RAM with the rest, which is
        // what puts the link word at offset 108 of the loaded image.
        if (f->seek(f, 0, 0) != 0 || f->read(f, ram + at, f->size) != int32_t(f->size))
            return fail("Can't read image [%s]", file);
        OsCloseFile(f);
        result = at + kDspLink;
    }
    // Written after the image is in place, so a failed load leaves the chain as it was.
    put32(ram + link, start);
    DBG_L("Write task [%s] link %08lx at %08lx", file ? file : "none", (unsigned long)start, (unsigned long)link);
    return result;
}

int prepare_qBri_functions(IoAdapter* m) {
    if (!m->controllerList) return 0;
    // Reads at most four list entries and skips empty ones.
    for (uint32_t i = 0; i < controllers(m) && i < 4; ++i)
        if (IoAdapter* c = m->controllerList[i]) prepareController(c, m);
    return 1;
}

int prepare_qBri2_functions(IoAdapter* m) {
    // Set before the loop, because prepareController picks the memory size by the number of
    // controllers.
    if (!m->controllerCount) m->controllerCount = 4;
    // Exactly the board's controllers: a board with two has no records for
    // controllers 2 and 3.
    for (uint32_t i = 0; i < m->controllerCount && i < 8; ++i) {
        // Without a list the master record alone is prepared, as controller 0.
        IoAdapter* c = m->controllerList ? m->controllerList[i] : (i == 0 ? m : nullptr);
        if (c) prepareController(c, m);
    }
    return 1;
}
