// The shared load steps of the board families: protocol identification,
// placement and verified copy, and the DSP download table. Images and
// combifiles are outside input; every card address is checked against the
// mapped card memory before it is written.
#include "xdi/board_load.h"

#include "sys/base/dbg.h"
#include "sys/base/sys_services.h"

#include <cstring>

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

int hexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

int adapterNumber(const IoAdapter* a) { return int(a->adapterIndex); }

// The segment writer of memory-mapped card RAM: the object's adapter and the
// RAM base the loader keeps for it.
uint8_t* g_writerRam;

int32_t mappedWriter(XdiFile* f, uint32_t length, uint32_t* cardAddress) {
    IoAdapter* a = f->adapter;
    uint64_t end = uint64_t(a->downloadAddress) + length;
    if (end > uint64_t(a->dspCodeBase) + a->dspMaxSize || !a->memoryLength) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    uint32_t offset = a->downloadAddress % a->memoryLength;
    if (uint64_t(offset) + length > a->memoryLength) {
        DBG_E("%s: out of card memory during DSP download (0x%X)", a->Name, unsigned(end));
        return -1;
    }
    if (f->read(f, g_writerRam + offset, length) != int32_t(length)) return -1;
    *cardAddress = a->downloadAddress;
    a->downloadAddress += (length + 3) & ~3u;
    return 0;
}

} // namespace

void xdiIdentifyProtocol(IoAdapter* a, const uint8_t* image, uint32_t length) {
    uint32_t n = 0;
    while (n < kXdiIdentMax && kXdiImageHeader + n < length && image[kXdiImageHeader + n] >= 0x20 &&
           image[kXdiImageHeader + n] <= 0x7E)
        ++n;
    std::memcpy(a->microcode, image + (n ? kXdiImageHeader : 0), n);
    a->microcode[n] = 0;
    DBG_L("Loading %s", a->microcode);
    a->features = 0;
    const char* last = nullptr;
    for (const char* p = std::strstr(a->microcode, "[F#"); p; p = std::strstr(p + 1, "[F#"))
        last = p;
    if (!last) return;
    uint32_t features = 0;
    for (const char* p = last + 3; hexDigit(*p) >= 0; ++p)
        features = (features << 4) | uint32_t(hexDigit(*p));
    a->features = features;
}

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
        base = uint32_t((uint64_t(endAddress) + align - 1) / align * align);
        a->hardwareInfo |= 0x80;
    } else if (p.fixedDspRoom && p.fixedDspRoom < memLen) {
        base = memLen - p.fixedDspRoom;
    } else {
        DBG_E("Invalid protocol image - protocol end address missing");
        return 0;
    }
    a->dspCodeBase = base;
    a->dspMaxSize = p.dspMaxSize;
    DBG_L("DSP code base 0x%08lx, max size 0x%08lx (%08lx,%02x)", (unsigned long)base, (unsigned long)p.dspMaxSize,
          (unsigned long)endAddress, unsigned(a->hardwareInfo & 0xFF));
    uint32_t room = uint32_t((uint64_t(base) + memLen - p.imageAddress % memLen) % memLen);
    uint32_t imageOffset = p.imageAddress % memLen;
    if (length > room || uint64_t(imageOffset) + length > memLen) {
        if (p.tooBig)
            DBG_E("Protocol code '%s' too big (%ld)", fileName, long(length));
        else
            DBG_E("Protocol code '%s' too long (%ld)", fileName, long(length));
        return 0;
    }
    if (p.controllerCount >= 0) image[104] = uint8_t(p.controllerCount);
    if (p.cardType >= 0) image[105] = uint8_t(p.cardType);
    put32(image + 108, base);
    a->downloadAddress = 0;
    std::memcpy(p.cardRam + imageOffset, image, length);
    if (std::memcmp(p.cardRam + imageOffset, image, length) != 0) {
        DBG_E("%s: Memory test failed!", a->Name);
        return 0;
    }
    return 1;
}

int xdiLoadDspTable(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who) {
    uint32_t memLen = a->memoryLength;
    uint32_t tableOffset = memLen ? a->dspCodeBase % memLen : 0;
    if (!cardRam || !memLen || uint64_t(tableOffset) + 4 + kXdiDspTableSize > memLen) {
        DBG_E("%s: DSP code base 0x%08lx leaves no room for the download table", who,
              (unsigned long)a->dspCodeBase);
        return 0;
    }
    XdiFile* f = xdiOpenFile(file);
    if (!f) {
        DBG_E("%s: %s not found!", who, file);
        return 0;
    }
    auto* table = static_cast<XdiDownloadRow*>(sys_AllocMem(kXdiDspTableSize, "DspTable"));
    if (!table) {
        DBG_E("Out of memory allocating download table");
        OsCloseFile(f);
        return 0;
    }
    std::memset(table, 0, kXdiDspTableSize);
    a->downloadAddress = (a->dspCodeBase + 6151) & ~3u;
    f->writeSegment = mappedWriter;
    f->adapter = a;
    g_writerRam = cardRam;
    uint32_t count = kXdiDspTableRows;
    const char* error = xdiReadDownloadTable(f, a->cardType, &count, table);
    OsCloseFile(f);
    g_writerRam = nullptr;
    if (error) {
        DBG_E("Download file error: %s", error);
        void* block = table;
        sys_FreeMem(&block, "DspTable");
        return 0;
    }
    put32(cardRam + tableOffset, count);
    std::memcpy(cardRam + tableOffset + 4, table, kXdiDspTableSize);
    a->dspImageLength = a->downloadAddress - a->dspCodeBase;
    a->downloadAddress = a->dspCodeBase;
    void* block = table;
    sys_FreeMem(&block, "DspTable");
    return 1;
}
