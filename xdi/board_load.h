// Steps of the load sequence that every board family shares: the protocol
// image identified, placed, patched, copied into card RAM and verified, and
// the DSP download table built from a combifile and written behind it.
#pragma once

#include "xdi/firmware.h"

#include <cstdint>

// How a family places the protocol image and the DSP code.
struct XdiImagePlacement {
    uint8_t* cardRam;        // card RAM offset 0, `memoryLength` bytes mapped
    uint32_t imageAddress;   // card address of the image's first byte
    uint32_t baseAlign;      // 16 or 4: rounding of the DSP code base
    uint32_t dspMaxSize;     // room of the DSP code behind its base
    uint32_t fixedDspRoom;   // images without end address: base = top - this; 0 = refused
    int32_t controllerCount; // written at image byte 104 (-1: left alone)
    int32_t cardType;        // written at image byte 105 (-1: left alone)
    bool tooBig;             // the too-long message says "too big"
};

constexpr uint32_t kXdiImageHeader = 128;
constexpr uint32_t kXdiIdentMax = 79;
constexpr uint32_t kXdiDspTableSize = 6144;
constexpr uint32_t kXdiDspTableRows = 128;

// Copies the identification text from image byte 128 into `microcode` and
// takes the features word from its last "[F#".
void xdiIdentifyProtocol(IoAdapter* a, const uint8_t* image, uint32_t length);
// The protocol image of the adapter's selection (archive or plain file),
// at least its header long and identified; the caller frees it with
// xdiFreeFile. `name` gets the file name the messages use. Null on failure.
uint8_t* xdiReadProtocolImage(IoAdapter* a, uint32_t* length, const char** name);
// Selftest polling with the family's reader of the selftest word.
using XdiSelftestReader = uint16_t (*)(IoAdapter* a, const void* context);
int xdiWaitSelftestWith(IoAdapter* a, XdiSelftestReader read, const void* context, uint32_t polls);
// Places, patches, copies and verifies the image; 1 on success.
int xdiPlaceProtocol(IoAdapter* a, const XdiImagePlacement& p, uint8_t* image, uint32_t length,
                     const char* fileName);
// Loads the combifile `file` for the adapter's card type behind the DSP code
// base of mapped card RAM; `who` names the loader in its messages. 1 on success.
int xdiLoadDspTable(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who);
// The same with the family's segment writer in place of pri_dsp_writer.
// `quiet`: the 4BRI family's form, which logs nothing for a combifile that
// cannot be opened and reports an error text as "download file error: %s".
int xdiLoadDspTableWith(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who, XdiFileSegmentOp writer,
                        bool quiet = false);
// The segment writer of memory-mapped card RAM: reads a segment of the file
// object into card RAM at the download address (the RAM the table loader
// was given); 0, or -1 beyond the DSP area or on a short read.
int32_t pri_dsp_writer(XdiFile* f, uint32_t length, uint32_t* cardAddress);

// ---- steps around the start -------------------------------------------------------------
constexpr uint32_t kXdiInterfaceOffset = 0x1000;
constexpr uint32_t kXdiDebugBufferSignature = 0x47114711;
constexpr uint16_t kXdiSelftestOk = 0x4447;

// The debug-buffer step: 1 when the load ends here (the card stays a debug
// buffer and is not started), 0 when it goes on.
int xdiCheckDebugBuffer(IoAdapter* a, const uint8_t* interfaceArea);
// Polls the selftest word every 10 ms, at most `polls` times; 1 when the
// protocol code runs, else logs the failure, runs the family's trap dump and
// answers 0.
int xdiWaitSelftest(IoAdapter* a, const uint8_t* interfaceArea, uint32_t polls);
// The trap dump shared by the families: trap record at 0x80/0x90, then the
// XLOG ring the image's words at 0x70 and 0x78 describe. `zeroRingStops`:
// a ring address of 0 means none (multi-PRI and PRI rev.3 families).
void xdiCommonTrapDump(IoAdapter* a, const uint8_t* cardRam, uint32_t imageOffset, bool zeroRingStops);
// Image load (163): -1 (as u32) when refused, else stops the CPU through
// `stopCpu` and copies the image to card RAM offset 0.
uint32_t xdiCommonImageLoad(IoAdapter* a, uint8_t* cardRam, const void* image, uint32_t length,
                            void (*stopCpu)(IoAdapter* a));
// Debug-buffer area (167): the interface area and its length when the
// adapter runs as a debug buffer (features 0), else null and 0. `halfMemory`:
// the area is half the card memory less 4096.
void xdiCommonDebugArea(IoAdapter* a, uint8_t* interfaceArea, bool halfMemory, uint8_t* block);

// ---- the whole load of one controller --------------------------------------------------
// Card memory of a family that loads its firmware the common way: the
// controller's window maps its whole card memory from card address 0.
struct XdiFirmwareLayout {
    uint32_t cardMemory;        // bytes of card memory the window maps
    uint32_t interfaceAt;       // card address of the interface area
    uint32_t interfaceSize;     // its length
    uint32_t imageAt;           // card address of the protocol image
    const char* defaultDspFile; // the family's combifile when none is configured
    const char* loader;         // names the loader in the DSP messages
    uint32_t selftestPolls;
    void (*startCpu)(IoAdapter* c); // releases the card's processor
};
// Protocol image from the driver directory (archive or plain file),
// identified, placed and verified, the DSP download table, the configuration
// block, the processor start and the selftest. On success (and for a debug
// buffer) the controller's `ram`/`ramLength` are its interface area. 1 on
// success.
int xdiLoadFirmware(IoAdapter* c, const XdiFirmwareLayout& l);
