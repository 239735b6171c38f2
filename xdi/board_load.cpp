// The shared load steps of the board families: protocol identification,
// placement and verified copy, and the DSP download table. Images and
// combifiles are outside input; every card address is checked against the
// mapped card memory before it is written.
#include "xdi/board_load.h"
#include "xdi/firmware.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
// Stores the low byte first, one byte at a time, so the target needs no alignment.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

// The -1 for other characters, the terminating zero included, is what ends the digit scans in
// xdiIdentifyProtocol.
int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

int adapterNumber(const IoAdapter* a) { return int(a->adapterIndex); }

// The RAM base the loader keeps for the segment writer.
uint8_t* g_writerRam;

} // namespace

// The segment writer of memory-mapped card RAM (the object's adapter).
int32_t pri_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress) {
    // Works only while xdiLoadDspTableWith is reading a table, since g_writerRam is null outside
    // that span. The pointer is shared by all adapters, so loads through this writer must not
    // overlap.
    IoAdapter* a = f->adapter;
    uint64_t end = uint64_t(a->downloadAddress) + length;
    if (end > uint64_t(a->dspCodeBase) + a->dspMaxSize || !a->memoryLength) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    uint32_t offset = a->downloadAddress % a->memoryLength;
    // The window is not moved here, so a segment has to fit into one memory length: with 8 MB,
    // 0x20 bytes at offset 0x7FFFF0 are refused.
    if (uint64_t(offset) + length > a->memoryLength) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    if (f->read(f, g_writerRam + offset, length) != int32_t(length)) return -1;
    *cardAddress = a->downloadAddress;
    // Advances after a complete read, by the length rounded up to 4. A segment of 5 bytes takes 8,
    // which keeps an aligned address aligned.
    a->downloadAddress += (length + 3) & ~3u;
    return 0;
}

void xdiIdentifyProtocol(IoAdapter* a, const uint8_t* image, uint32_t length) {
    uint32_t n = 0;
    // Takes printable ASCII up to the first other byte, the image end or 79 characters. With the
    // terminator, microcode needs 80 bytes; an image without text gives an empty string.
    while (n < kXdiIdentMax && kXdiImageHeader + n < length && image[kXdiImageHeader + n] >= 0x20 &&
           image[kXdiImageHeader + n] <= 0x7E)
        ++n;
    if (n) std::memcpy(a->microcode, image + kXdiImageHeader, n);
    a->microcode[n] = 0;
    DBG_L("Loading %s", a->microcode);
    // Without a tag features stays 0, the value xdiCommonDebugArea tests for.
    a->features = 0;
    const char* last = nullptr;
    // Searching on from one character past each hit leaves the last tag in the text.
    for (const char* p = std::strstr(a->microcode, "[F#"); p; p = std::strstr(p + 1, "[F#"))
        last = p;
    if (!last) return;
    uint32_t features = 0;
    // Reads hex digits up to the first other character, so "[F#1A]" gives 0x1A. Beyond eight
    // digits the leading ones are shifted out.
    for (const char* p = last + 3; hexDigit(*p) >= 0; ++p)
        features = (features << 4) | uint32_t(hexDigit(*p));
    a->features = features;
}

// Changes the caller's image buffer before copying it. The DSP base and size are stored in the
// adapter before the length test, so a refusal there leaves them set.
int xdiPlaceProtocol(IoAdapter* a, const XdiImagePlacement& p, uint8_t* image, uint32_t length,
                     const char* fileName) {
    uint32_t memLen = a->memoryLength;
    if (!p.cardRam || memLen <= kXdiImageHeader) return 0;
    if (length < kXdiImageHeader) {
        DBG_E("A(%d) protocol image '%s' shorter than its header (%ld)", adapterNumber(a), fileName, long(length));
        return 0;
    }
    uint32_t endAddress = le32(image + 124);
    uint32_t base;
    if (endAddress) {
        DBG_T("Protocol end address (%08x)", unsigned(endAddress));
        uint32_t align = p.baseAlign ? p.baseAlign : 4;
        // Rounds up in 64 bits to avoid overflow in the addition; an end of 0x1234 with alignment
        // 16 gives 0x1240.
        base = uint32_t((uint64_t(endAddress) + align - 1) / align * align);
        a->hardwareInfo |= 0x80;
    } else if (p.fixedDspRoom && p.fixedDspRoom < memLen) {
        // Counts down from the top of card memory without rounding: 0x400000 less a room of
        // 0x100000 puts the base at 0x300000.
        base = memLen - p.fixedDspRoom;
    } else {
        DBG_E("Invalid protocol image - protocol end address missing");
        return 0;
    }
    a->dspCodeBase = base;
    a->dspMaxSize = p.dspMaxSize;
    DBG_L("DSP code base 0x%08lx, max size 0x%08lx (%08lx,%02x)", (unsigned long)base, (unsigned long)p.dspMaxSize,
          (unsigned long)endAddress, unsigned(a->hardwareInfo & 0xFF));
    // Space between the image start and the DSP base, taken within one memory length. Adding
    // memLen first keeps the difference from going negative. Base 0x123458 with image address
    // 0x80000000 and 16 MB gives 0x123458; if both reduce to the same offset, the room is 0 and
    // the image is refused.
    uint32_t room = uint32_t((uint64_t(base) + memLen - p.imageAddress % memLen) % memLen);
    uint32_t imageOffset = p.imageAddress % memLen;
    // The second test catches an image that fits the room by wrapping around but would run past
    // the end of the mapped memory.
    if (length > room || uint64_t(imageOffset) + length > memLen) {
        if (p.tooBig)
            DBG_E("Protocol code '%s' too big (%ld)", fileName, long(length));
        else
            DBG_E("Protocol code '%s' too long (%ld)", fileName, long(length));
        return 0;
    }
    // Patched in the host buffer before the copy, so the comparison below covers the patched bytes
    // too.
    if (p.controllerCount >= 0) image[104] = uint8_t(p.controllerCount);
    if (p.cardType >= 0) image[105] = uint8_t(p.cardType);
    put32(image + 108, base);
    a->downloadAddress = 0;
    std::memcpy(p.cardRam + imageOffset, image, length);
    // Reads the card RAM back; a mismatch means the memory did not hold what was written, and the
    // load ends.
    if (std::memcmp(p.cardRam + imageOffset, image, length) != 0) {
        DBG_E("%s: Memory test failed!", a->Name);
        return 0;
    }
    return 1;
}

int xdiLoadDspTable(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who) {
    return xdiLoadDspTableWith(a, cardRam, file, who, pri_dsp_writer);
}

int xdiLoadDspTableWith(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who, XdiFileSegmentOp writer,
                        bool quiet) {
    uint32_t memLen = a->memoryLength;
    // The table sits at the DSP base: a count word, then 6144 bytes of rows. All 6148 bytes must
    // lie inside the mapped memory.
    uint32_t tableOffset = memLen ? a->dspCodeBase % memLen : 0;
    if (!cardRam || !memLen || uint64_t(tableOffset) + 4 + kXdiDspTableSize > memLen) {
        DBG_E("%s: DSP code base 0x%08lx leaves no room for the download table", who,
              (unsigned long)a->dspCodeBase);
        return 0;
    }
    XdiFile* f = xdiOpenFile(file);
    if (!f) {
        if (!quiet) DBG_E("%s: %s not found!", who, file);
        return 0;
    }
    auto* table = static_cast<XdiDownloadRow*>(sys_AllocMem(kXdiDspTableSize, "DspTable"));
    if (!table) {
        DBG_E("Out of memory allocating download table");
        OsCloseFile(f);
        return 0;
    }
    // All rows are copied to the card whatever the count, so those the reader leaves alone arrive
    // as zeros.
    std::memset(table, 0, kXdiDspTableSize);
    // 6151 is the 4-byte count, the 6144-byte table and 3 for rounding up. From base 0x1000 the
    // first segment goes to 0x2804, directly behind the table.
    a->downloadAddress = (a->dspCodeBase + 6151) & ~3u;
    // The writer receives just the file object, so it must find its adapter there before the table
    // is read.
    f->writeSegment = writer;
    f->adapter = a;
    g_writerRam = cardRam;
    // Passed in as the row capacity; its value after the read is what goes to the card.
    uint32_t count = kXdiDspTableRows;
    const char* error = xdiReadDownloadTable(f, a->cardType, &count, table);
    OsCloseFile(f);
    g_writerRam = nullptr;
    if (error) {
        if (quiet)
            DBG_E("download file error: %s", error);
        else
            DBG_E("Download file error: %s", error);
        void* block = table;
        sys_FreeMem(&block, "DspTable");
        return 0;
    }
    // Written after an error-free read, so a failed download leaves no new table. The window must
    // show its original page again here, which is why analog_dsp_writer restores the base.
    put32(cardRam + tableOffset, count);
    std::memcpy(cardRam + tableOffset + 4, table, kXdiDspTableSize);
    // The length covers count, table, segments and their padding; afterwards the download address
    // returns to the base.
    a->dspImageLength = a->downloadAddress - a->dspCodeBase;
    a->downloadAddress = a->dspCodeBase;
    void* block = table;
    sys_FreeMem(&block, "DspTable");
    return 1;
}

// ---- steps around the start -------------------------------------------------------------

int xdiCheckDebugBuffer(IoAdapter* a, const uint8_t* interfaceArea) {
    uint32_t signature = interfaceArea ? le32(interfaceArea) : 0;
    // A low nibble of 3 ends the load whatever the signature says. Otherwise a matching signature
    // ends it only with bit 0x20 set; without that bit the load goes on.
    if ((a->cardMode & 0x0F) == 3) {
        DBG_L("A(%d) configured as DebugBuffer Signatur(0x%x)", adapterNumber(a), unsigned(signature));
        a->features = 0;
        return 1;
    }
    if (signature != kXdiDebugBufferSignature) return 0;
    if (a->cardMode & 0x20) {
        DBG_L("A(%d) Maint DebugBuffer signature found ==> must be read", adapterNumber(a));
        a->features = 0;
        return 1;
    }
    DBG_L("A(%d) Maint DebugBuffer signature found", adapterNumber(a));
    return 0;
}

// With polls at 0 it reports failure at once with word 0. Otherwise it can wait about polls times
// 10 ms, and success at i = 250 is logged as 2.50 seconds.
int xdiWaitSelftestWith(IoAdapter* a, XdiSelftestReader read, const void* context, uint32_t polls) {
    uint16_t word = 0;
    for (uint32_t i = 0; i < polls; ++i) {
        word = read(a, context);
        if (word == kXdiSelftestOk) {
            uint32_t ms = i * 10;
            DBG_L("Protocol startup time %d.%02d seconds", int(ms / 1000), int((ms % 1000) / 10));
            return 1;
        }
        NdisMSleep(10000);
    }
    DBG_E("%s: Adapter selftest failed (0x%04X)!", a->Name, unsigned(word));
    if (a->trap) a->trap(a);
    return 0;
}

int xdiWaitSelftest(IoAdapter* a, const uint8_t* interfaceArea, uint32_t polls) {
    // The lambda captures nothing, as it must to convert to a plain function pointer; the area
    // travels through the context argument.
    auto read = [](IoAdapter*, const void* context) {
        const auto* area = static_cast<const uint8_t*>(context);
        return uint16_t(area[0x1E] | area[0x1F] << 8);
    };
    return xdiWaitSelftestWith(a, read, interfaceArea, polls);
}

uint8_t* xdiReadProtocolImage(IoAdapter* a, uint32_t* length, const char** name) {
    *length = 0;
    uint8_t* image = xdiLoadArchive(a, length, 0);
    if (!image) return nullptr;
    *name = a->protocolFile[0] ? a->protocolFile : a->firmwareFile;
    if (*length < kXdiImageHeader) {
        DBG_E("A(%d) protocol image '%s' shorter than its header (%ld)", int(a->adapterIndex), *name, long(*length));
        // Freed here because the caller gets null and has nothing to release.
        xdiFreeFile(image);
        return nullptr;
    }
    xdiIdentifyProtocol(a, image, *length);
    return image;
}

void xdiCommonTrapDump(IoAdapter* a, const uint8_t* cardRam, uint32_t imageOffset, bool zeroRingStops) {
    uint32_t memLen = a->memoryLength;
    // The trap record is copied from 0x90, so memory too small to hold it ends the dump before any
    // read.
    if (!cardRam || memLen < 0x90 + sizeof(XdiTrapRecord)) return;
    uint32_t signature = le32(cardRam + 0x80);
    if (signature == 0x99999999u || signature == 0x99999901u) {
        XdiTrapRecord t;
        std::memcpy(&t, cardRam + 0x90, sizeof t);
        xdiDumpTrap(a, &t);
        a->trapped = 1;
    }
    if (uint64_t(imageOffset) + 0x80 > memLen) return;
    const uint8_t* desc = cardRam + imageOffset;
    // The modulo turns card addresses into offsets within the mapping, so damaged words still
    // point inside it.
    uint32_t ring = le32(desc + 0x70) % memLen;
    uint32_t firstIndex = le32(desc + 0x74) % memLen;
    uint32_t secondIndex = le32(desc + 0x78) % memLen;
    // At the last byte there is no room for a 16-bit word; the two index words below are held to
    // the same limit.
    if (ring >= memLen - 1 || (zeroRingStops && ring == 0)) return;
    if (firstIndex > memLen - 2 || secondIndex > memLen - 2) return;
    // Runs from the ring to the end of memory, at most 64 KB and cut to an even count: ring
    // 0x7FF001 in 8 MB leaves 0xFFF, which becomes 0xFFE.
    uint32_t size = memLen - ring;
    if (size > 0x10000) size = 0x10000;
    size &= ~1u;
    // A host copy keeps the u16 words aligned.
    void* copy = sys_AllocMem(size, "Xlog");
    // Without a host buffer the XLOG is skipped, but a trap record found above has been dumped
    // already.
    if (!copy) return;
    std::memcpy(copy, cardRam + ring, size);
    XdiXlog x{static_cast<const uint16_t*>(copy), uint32_t(cardRam[firstIndex] | cardRam[firstIndex + 1] << 8),
              uint32_t(cardRam[secondIndex] | cardRam[secondIndex + 1] << 8)};
    xdiDumpXlog(a, &x, size);
    sys_FreeMem(&copy, "Xlog");
    // Replaces the 1 set for a trap record, so 2 does not tell whether one was found.
    a->trapped = 2;
}

uint32_t xdiCommonImageLoad(IoAdapter* a, uint8_t* cardRam, const void* image, uint32_t length,
                            void (*stopCpu)(IoAdapter* a)) {
    // The memory size is tested first so that the unsigned subtraction cannot wrap. The image must
    // stay more than 4096 bytes short of the card memory.
    if (!cardRam || !image || a->memoryLength <= 4096 || length >= a->memoryLength - 4096) return uint32_t(-1);
    a->running = 0;
    // The processor is stopped before the copy, which overwrites memory it may be executing from.
    if (stopCpu) stopCpu(a);
    std::memcpy(cardRam, image, length);
    return 0;
}

void xdiCommonDebugArea(IoAdapter* a, uint8_t* interfaceArea, bool halfMemory, uint8_t* block) {
    void* pointer = nullptr;
    uint32_t length = 0;
    if (a->features == 0 && a->memoryLength > 8192) {
        pointer = interfaceArea;
        // The 8192 floor keeps even half the memory from falling below the 4096 subtracted. Half
        // of 8 MB gives 0x3FF000.
        length = (halfMemory ? a->memoryLength / 2 : a->memoryLength) - 4096;
    }
    // The block holds a native pointer followed directly by a 4-byte length, 12 bytes on a 64-bit
    // build. Copying bytewise puts no alignment demand on it.
    std::memcpy(block, &pointer, sizeof pointer);
    std::memcpy(block + sizeof pointer, &length, sizeof length);
}
