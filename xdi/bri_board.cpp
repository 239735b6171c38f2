// The port-I/O BRI board family (card type 21): a basic-rate board whose
// card memory is reached only through a page, an address and a data port,
// behind a PLX 9050 bridge on PCI or in the same port layout on other buses.
// Every page, address and data sequence runs under the board's port lock:
// the download, the trap dump and the shared-memory accessors of the data
// deferred call never interleave.
#include "xdi/bri_board.h"

#include "xdi/board_load.h"
#include "xdi/board_resources.h"
#include "xdi/firmware.h"
#include "xdi/pcinit.h"

#include "platform/ndis.h"
#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

// Loads, starts, stops and dumps a board whose memory is reached by writing a page and an address
// and then moving words through one data port. prepare_bri_functions fills the adapter's function
// table; a start then resets the card, loads the protocol image, places the DSP file in its own
// area and waits for the self-test word. The order matters, because the protocol step sets the DSP
// base and size that the DSP step checks against. Bulk transfers go through pieces, while the
// interface page has two small helpers of its own.
constexpr uint32_t kCardBase = 0x1F700000;
constexpr uint32_t kInterfaceSize = 0x10000;
constexpr uint32_t kPiece = 512;

// Only bits 16 to 23 survive, so 0x9F7A0000 and 0x1F7A0000 both give page 0x7A and callers need
// not strip the upper bits.
uint8_t pageOf(uint32_t cardAddress) { return uint8_t(cardAddress >> 16); }

uint32_t le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The caller holds the port lock, since another sequence before the data access would move the
// address. Data words then follow without a new address, so the code relies on the card advancing
// it.
void select(IoAdapter* a, uint32_t cardAddress) {
    WRITE_PORT_UCHAR(a->pagePort, pageOf(cardAddress));
    WRITE_PORT_USHORT(a->port + 4, uint16_t(cardAddress));
}

// Card memory in pieces that end at a 64 KB page; `op` moves one piece
// under the port lock. 0 when a piece failed.
template <typename Op>
int pieces(IoAdapter* a, uint32_t cardAddress, uint32_t length, Op op) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t at = cardAddress + done;
        // Room left in the 64 KB page: 0x30 bytes at 0x1FFF0 go as 0x10 bytes there and 0x20 bytes
        // at 0x20000.
        uint32_t room = 0x10000 - (at & 0xFFFF);
        uint32_t n = length - done < room ? length - done : room;
        // Taken anew for each piece, so other port users can run in between and the page and
        // address must be selected again.
        XdiPortSequence lock(a);
        select(a, at);
        if (!op(at, done, n)) return 0;
        done += n;
    }
    return 1;
}

// Writes the interface page at `offset` (words), under the lock.
void interfaceWrite(IoAdapter* a, uint16_t offset, uint16_t value, uint32_t words) {
    XdiPortSequence lock(a);
    WRITE_PORT_UCHAR(a->pagePort, a->interfacePage);
    WRITE_PORT_USHORT(a->port + 4, offset);
    for (uint32_t i = 0; i < words; ++i) WRITE_PORT_USHORT(a->port, value);
}

uint16_t interfaceRead(IoAdapter* a, uint16_t offset) {
    XdiPortSequence lock(a);
    WRITE_PORT_UCHAR(a->pagePort, a->interfacePage);
    WRITE_PORT_USHORT(a->port + 4, offset);
    return READ_PORT_USHORT(a->port);
}

// Segment writer for xdiReadDownloadTable. It reports where the segment starts through
// `cardAddress` and moves downloadAddress on behind it; -1 means no room or a short read, -2 a
// failed card write.
int32_t bri_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress) {
    IoAdapter* a = f->adapter;
    // Added in 64 bits, as a 32-bit sum could wrap and pass the check.
    uint64_t end = uint64_t(a->downloadAddress) + length;
    if (end > uint64_t(a->dspCodeBase) + a->dspMaxSize) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    *cardAddress = a->downloadAddress;
    uint8_t buffer[kPiece];
    for (uint32_t done = 0; done < length;) {
        uint32_t n = length - done < kPiece ? length - done : kPiece;
        if (f->read(f, buffer, n) != int32_t(n)) return -1;
        if (!bri_write_card(a, a->downloadAddress, buffer, n, 1)) return -2;
        a->downloadAddress += n;
        done += n;
    }
    // The next segment starts on a multiple of four: an end at 0x9F7A1805 becomes 0x9F7A1808.
    a->downloadAddress = (a->downloadAddress + 3) & ~3u;
    return 0;
}

int bri_brakmor_load(IoAdapter* a, const char* file) {
    // The count and the table follow the DSP code base within card memory;
    // written beyond its end they would wrap to the protocol image at 0.
    if (uint64_t(a->dspCodeBase % a->memoryLength) + 4 + kXdiDspTableSize > a->memoryLength) {
        DBG_E("bri_brakmor_load: DSP code base 0x%08lx leaves no room for the download table",
              (unsigned long)a->dspCodeBase);
        return 0;
    }
    XdiFile* f = xdiOpenFile(file);
    if (!f) {
        DBG_E("bri_brakmor_load: %s not found!", file);
        return 0;
    }
    auto* table = static_cast<XdiDownloadRow*>(sys_AllocMem(kXdiDspTableSize, "DspTable"));
    if (!table) {
        DBG_E("Out of memory allocating download table");
        OsCloseFile(f);
        return 0;
    }
    std::memset(table, 0, kXdiDspTableSize);
    // Segments start behind the count and the table. 6151 is 6148 + 3, so the mask rounds up: base
    // 0x9F7A0000 gives 0x9F7A1804.
    a->downloadAddress = (a->dspCodeBase + 6151) & ~3u;
    f->writeSegment = bri_dsp_writer;
    f->adapter = a;
    uint32_t count = kXdiDspTableRows;
    const char* error = xdiReadDownloadTable(f, a->cardType, &count, table);
    OsCloseFile(f);
    int ok = 0;
    if (error) {
        DBG_E("Download file error: %s", error);
    } else {
        // The count and the table go out last, when the segments they describe are already on the
        // card.
        uint8_t word[4];
        put32(word, count);
        ok = bri_write_card(a, a->dspCodeBase, word, 4, 1) &&
             bri_write_card(a, a->dspCodeBase + 4, table, kXdiDspTableSize, 1);
    }
    void* block = table;
    sys_FreeMem(&block, "DspTable");
    return ok;
}

// Settles the DSP area, then writes the image to card address 0. Answers the image length, or 0 on
// failure; `done` frees the image on every exit after a successful read.
int bri_protocol_download(IoAdapter* a) {
    uint32_t length = 0;
    const char* name = nullptr;
    uint8_t* image = xdiReadProtocolImage(a, &length, &name);
    if (!image) return 0;
    auto done = [image](int result) {
        xdiFreeFile(image);
        return result;
    };
    uint32_t memLen = a->memoryLength;
    // A nonzero word here fixes the DSP base, rounded up to four. With zero the area is placed
    // right below the interface page instead.
    uint32_t end = le32(image + 124);
    uint32_t base;
    a->hardwareInfo &= 0xFFFF0000u;
    if (end) {
        base = (end + 3) & ~3u;
        // Room up to the interface page. The modulus drops the differing upper bits: base
        // 0x9F740000 gives 0xBF7F0000 - 0x9F740000 = 0x200B0000, which leaves 0xB0000.
        a->dspMaxSize = ((((memLen + kCardBase - 0x10000) & 0x1FFFFFFF) | 0xA0000000) - base) % memLen;
        // Patched before the card write below, so the card receives the base along with the image.
        put32(image + 108, base);
        a->hardwareInfo |= 0x80;
    } else {
        uint32_t maximum = a->features & 0x08 ? 0x60000 : 0x50000;
        // With 0x50000 the base is 0x9F7A0000, card offset 0xA0000, so the area ends at 0xF0000,
        // where the interface page begins.
        base = ((memLen + kCardBase - maximum - 0x10000) & 0x1FFFFFFF) | 0x80000000;
        a->dspMaxSize = maximum;
        a->hardwareInfo |= (maximum - 0x50000) >> 14;
    }
    a->dspCodeBase = base;
    DBG_L("DSP code base 0x%08lx, max size 0x%08lx (%08lx,%02x)", (unsigned long)base, (unsigned long)a->dspMaxSize,
          (unsigned long)end, unsigned(a->hardwareInfo & 0xFF));
    // The image starts at 0 and must not reach the DSP base: 0x9F7A0000 allows at most 0xA0000
    // bytes.
    if ((base - ((kCardBase & 0x1FFFFFFF) | 0x80000000)) % memLen < length) {
        DBG_E("Protocol code '%s' too big (%ld)", name, long(length));
        return done(0);
    }
    return done(bri_write_card(a, 0, image, length, 1) ? int(length) : 0);
}

// Answers the result of the self-test wait, or 0 as soon as a step fails.
int load_bri_hardware(IoAdapter* a) {
    if (a->cardProperties.hardwareFamily != 10) return 0;
    if (!a->port || !a->controlPort) {
        DBG_F("A(%d) can't start, adapter not mapped", int(a->adapterIndex));
        return 0;
    }
    a->ramLength = kInterfaceSize; // the accessors' window: the interface page
    WRITE_PORT_UCHAR(a->controlPort, 0);
    NdisMSleep(100000);
    uint8_t zero[2] = {};
    bri_write_card(a, 0, zero, 2, 0);
    // 0x8000 words clear the whole 64 KB interface page before anything is placed in it.
    interfaceWrite(a, 0, 0, 0x8000);
    NdisMSleep(100000);
    if (!bri_protocol_download(a)) return 0;
    // A configured file is tried first. If there is none or it fails, the code variant decides,
    // then the protocol; only the last branch has a second file to fall back on.
    bool loaded = a->dspFile[0] && bri_brakmor_load(a, a->dspFile);
    if (!loaded) {
        if (a->codeVariant == 1)
            loaded = bri_brakmor_load(a, "dspdvmdm.bin");
        else if (a->codeVariant == 2)
            loaded = bri_brakmor_load(a, "dspdvfax.bin");
        else if (a->protocolId == 20 || a->protocolId == 21)
            loaded = bri_brakmor_load(a, "dspdqsig.bin");
        else
            loaded = bri_brakmor_load(a, "dspdv1.bin") || bri_brakmor_load(a, "dspdload.bin");
    }
    if (!loaded) return 0;
    // Cleared before the start, so that a nonzero value seen by the wait was written after this
    // point.
    interfaceWrite(a, 0x1E, 0, 1);
    xdiWritePcInit(a, kPcInitLimit);
    WRITE_PORT_UCHAR(a->controlPort, 8);
    return xdiWaitSelftestWith(a, [](IoAdapter* c, const void*) { return interfaceRead(c, 0x1E); }, nullptr, 300);
}

// Serves as both disIrq and stop. It may run before the ports are mapped, so each is tested first.
void stop_bri_hardware(IoAdapter* a) {
    if (a->bridgePort) WRITE_PORT_UCHAR(a->bridgePort + 0x4C, 0);
    if (a->controlPort) WRITE_PORT_UCHAR(a->controlPort, 0);
}

void reset_bri_hardware(IoAdapter* a) {
    if (a->controlPort) WRITE_PORT_UCHAR(a->controlPort, 0);
}

// Answers 0 when bit 0 is clear, as the interrupt is then not from this board. Until the adapter
// runs, interrupts are counted and no deferred call is scheduled.
int bri_isr(IoAdapter* a) {
    if (!(READ_PORT_UCHAR(a->controlPort) & 1)) return 0;
    WRITE_PORT_UCHAR(a->controlPort, 8);
    if (a->running)
        xdiScheduleInterruptDpc(a);
    else
        ++a->interruptCount;
    return 1;
}

void bri_trap_dump(IoAdapter* a) {
    if (!a->port) return;
    void* buffer = sys_AllocMem(0x10000, "Xlog");
    if (!buffer) return;
    auto* b = static_cast<uint8_t*>(buffer);
    uint32_t memLen = a->memoryLength;
    // The image header and the whole trap record behind it (the record runs
    // past byte 255).
    bri_read_card(a, 0, b, 144 + sizeof(XdiTrapRecord));
    if (le32(b + 128) == 0x99999999u) {
        XdiTrapRecord t;
        std::memcpy(&t, b + 144, sizeof t);
        xdiDumpTrap(a, &t);
        a->trapped = 1;
    }
    // The three pointers are taken out now, because the ring is read into the same buffer below.
    uint32_t ring = le32(b + 112);
    uint32_t firstAt = le32(b + 116);
    uint32_t secondAt = le32(b + 120);
    uint32_t offset = ring % memLen;
    if (ring && offset < memLen - 1) {
        uint8_t index[4] = {};
        bri_read_card(a, firstAt % memLen, index, 2);
        bri_read_card(a, secondAt % memLen, index + 2, 2);
        // At most 64 KB, not past the end of card memory, and even for the 16-bit entries: offset
        // 0xFC001 leaves 0x3FFF bytes, so 0x3FFE are read.
        uint32_t size = memLen - offset < 0x10000 ? memLen - offset : 0x10000;
        size &= ~1u;
        bri_read_card(a, offset, b, size);
        XdiXlog x{reinterpret_cast<const uint16_t*>(b), uint32_t(index[0] | index[1] << 8),
                  uint32_t(index[2] | index[3] << 8)};
        xdiDumpXlog(a, &x, size);
        // Replaces the 1 set for a trap record when both are found.
        a->trapped = 2;
    }
    {
        XdiPortSequence lock(a);
        // The reads above left the ports on other pages, so the interface page is selected again
        // at address 0.
        WRITE_PORT_UCHAR(a->pagePort, a->interfacePage);
        WRITE_PORT_USHORT(a->port + 4, 0);
    }
    sys_FreeMem(&buffer, "Xlog");
    if (a->trapped) xdiCallDumpHook(a);
}

} // namespace

int bri_write_card(IoAdapter* a, uint32_t cardAddress, const void* data, uint32_t length, int verify) {
    const auto* src = static_cast<const uint8_t*>(data);
    // Low byte first: bytes 11 22 33 go out as 0x2211 and 0x0033. With an even start address only
    // the last piece can have an odd length, so words are not split between pieces.
    auto write = [a, src](uint32_t, uint32_t done, uint32_t n) {
        for (uint32_t i = 0; i < n; i += 2) {
            uint16_t w = src[done + i];
            if (i + 1 < n) w = uint16_t(w | src[done + i + 1] << 8);
            WRITE_PORT_USHORT(a->port, w);
        }
        return true;
    };
    if (!pieces(a, cardAddress, length, write)) return 0;
    if (!verify) return 1;
    uint32_t badAt = 0;
    uint16_t read = 0, expected = 0;
    // Runs as a second pass once everything is written, so a word overwritten by a later one shows
    // up too.
    auto check = [&](uint32_t at, uint32_t done, uint32_t n) {
        for (uint32_t i = 0; i < n; i += 2) {
            expected = src[done + i];
            read = READ_PORT_USHORT(a->port);
            if (i + 1 < n) {
                expected = uint16_t(expected | src[done + i + 1] << 8);
            } else {
                read &= 0xFF; // the last odd byte: the word's upper half is not ours
            }
            if (read != expected) {
                badAt = at + i;
                return false;
            }
        }
        return true;
    };
    if (pieces(a, cardAddress, length, check)) return 1;
    DBG_E("%s: Memory test failed! (0x%lX - 0x%04X/0x%04X)", a->Name, (unsigned long)badAt, unsigned(read),
          unsigned(expected));
    return 0;
}

void bri_read_card(IoAdapter* a, uint32_t cardAddress, void* buffer, uint32_t length) {
    auto* dst = static_cast<uint8_t*>(buffer);
    pieces(a, cardAddress, length, [a, dst](uint32_t, uint32_t done, uint32_t n) {
        for (uint32_t i = 0; i < n; i += 2) {
            uint16_t w = READ_PORT_USHORT(a->port);
            dst[done + i] = uint8_t(w);
            // An odd last byte still costs a full word from the port; its upper half is dropped to
            // stay inside the buffer.
            if (i + 1 < n) dst[done + i + 1] = uint8_t(w >> 8);
        }
        return true;
    });
}

int prepare_bri_functions(IoAdapter* a) {
    xdiUseSharedMemory(a);
    a->io.mem = xdiPortAccessors;
    // A repeated call keeps the lock that is already there.
    if (!(a->portLock.flags & SYS_LOCK_INITIALIZED) && !sys_InitializeLock(&a->portLock)) return 0;
    a->memoryLength = kBriMemoryLength;
    // 0x1F700000 + 0x100000 - 0x10000 = 0x1F7F0000, so the page is 0x7F.
    a->interfacePage = uint8_t((kCardBase + kBriMemoryLength - kInterfaceSize) >> 16);
    a->ramLength = kInterfaceSize;
    a->interfaceOffset = 0xFF00;
    a->familyTag = "SM";
    a->load = load_bri_hardware;
    a->disIrq = stop_bri_hardware;
    a->stop = stop_bri_hardware;
    a->reset = reset_bri_hardware;
    a->trap = bri_trap_dump;
    a->isr = bri_isr;
    a->startTest = bri_test_interrupt;
    if (a->cardProperties.busType == CARD_BUS_PCI) {
        a->resources = bri_assign_pci_resources;
        a->map = map_bri_pci;
    } else {
        a->resources = bri_assign_resources;
        a->map = map_bri_ports;
    }
    a->familyRelease = [](IoAdapter* m) {
        if (m->portLock.flags & SYS_LOCK_INITIALIZED) sys_FreeLock(&m->portLock);
    };
    return 1;
}
