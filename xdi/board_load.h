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
// Places, patches, copies and verifies the image; 1 on success.
int xdiPlaceProtocol(IoAdapter* a, const XdiImagePlacement& p, uint8_t* image, uint32_t length,
                     const char* fileName);
// Loads the combifile `file` for the adapter's card type behind the DSP code
// base of mapped card RAM; `who` names the loader in its messages. 1 on success.
int xdiLoadDspTable(IoAdapter* a, uint8_t* cardRam, const char* file, const char* who);
