// Firmware files of the active controllers: the driver directory, whole files
// and tar-archive members loaded into memory, the single in-memory file object
// the DSP combifile reader walks, dumps written back, the protocol image chosen
// for a controller's switch type, and the DSP download table.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

// ---- driver directory ----------------------------------------------------------------
constexpr uint32_t kXdiDirectoryMax = 139;
void xdiSetDriverDirectory(const char* text);
const char* xdiDriverDirectory();

// ---- whole files and archive members (blocks freed by xdiFreeFile) ---------------------
uint8_t* CopyFileToMemory(const char* path, uint32_t* length, uint32_t maximum);
uint8_t* xdiLoadFile(const char* name, uint32_t* length, uint32_t maximum);
uint8_t* CopyTarToMemory(const char* archive, const char* member, uint32_t* length, uint32_t maximum);
uint8_t* xdiLoadArchive(IoAdapter* c, uint32_t* length, uint32_t maximum);
void* CopyMemoryToFile(const char* name, uint32_t length, void* block);
void xdiFreeFile(void* block);

// ---- the in-memory file object (one open at a time) -----------------------------------
struct XdiFile;
using XdiFileReadOp = int32_t (*)(XdiFile* f, void* buffer, uint32_t length);
using XdiFileSeekOp = int32_t (*)(XdiFile* f, int32_t offset, int whence);
// Reads `length` bytes at the position and writes them into card memory; 0 on
// success with the card address in `cardAddress`.
using XdiFileSegmentOp = int32_t (*)(XdiFile* f, uint32_t length, uint32_t* cardAddress);

struct XdiFileState {
    uint8_t* data;
    uint32_t size;
    uint32_t position;
};

struct XdiFile {
    XdiFileState* state;
    uint32_t size;
    XdiFileReadOp read;
    XdiFileSeekOp seek;
    XdiFileSegmentOp writeSegment; // installed by the family before use
    IoAdapter* adapter;            // installed by the family before use
};

XdiFile* xdiOpenFile(const char* name);
int32_t xdiFileRead(XdiFile* f, void* buffer, uint32_t length);
int32_t xdiFileSeek(XdiFile* f, int32_t offset, int whence);
void OsCloseFile(XdiFile* f);

// ---- protocol selection ---------------------------------------------------------------
struct XdiProtocolRow {
    const char* name;
    uint8_t protocolId;
    uint8_t code;
    uint8_t family1;
    uint8_t family2;
    uint8_t family3;
};
constexpr uint32_t kXdiProtocolRows = 39;
extern const XdiProtocolRow ProtocolIdTable[kXdiProtocolRows];

int xdiTryArchive(IoAdapter* c, uint32_t type, const char* letter, const char* tag);
int xdiSetArchive(IoAdapter* c, const char* tag);
int xdiSetProtocol(IoAdapter* c, const char* tag, uint32_t variant);
int xdiSetProtocolLoad(IoAdapter* c, uint32_t variant);
int xdiChangeProtocolLoad(IoAdapter* c);

// ---- DSP download combifile ----------------------------------------------------------
struct XdiDownloadRow {
    uint16_t valueA;
    uint16_t valueB;
    uint16_t valueC;
    uint16_t valueD;
    uint16_t extensionLength;
    uint16_t memoryBlockCount;
    uint16_t segmentCount;
    uint16_t valueE;
    uint16_t valueF;
    uint16_t valueG;
    uint32_t extensionAddress;
    uint32_t nameAddress;
    uint32_t dataAddress[5];
};
static_assert(sizeof(XdiDownloadRow) == 48);
static_assert(offsetof(XdiDownloadRow, extensionAddress) == 20);
static_assert(offsetof(XdiDownloadRow, dataAddress) == 28);

constexpr uint32_t kDspFileHeaderSize = 62;
constexpr uint32_t kDspImageHeaderSize = 82;
constexpr uint32_t kDspBitmapMax = 16;
inline constexpr char kDspFileMagic[] = "Ostav.Wempt DSP Download Combifile";
// 24 characters, a zero byte and "File" (the rest of the 48 bytes zero).
inline constexpr char kDspImageMagic[] = "Ostav.Wempt DSP Download\0File";

// Null on success (count = rows filled), else the error text.
const char* xdiReadDownloadTable(XdiFile* f, uint32_t cardType, uint32_t* count, XdiDownloadRow* table);
