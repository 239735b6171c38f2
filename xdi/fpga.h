// FPGA bitstream download of the boards that carry an FPGA behind a PLX
// 9054-type bridge: the bitstream is shifted bit by bit through the upper
// half of the bridge control register, the done line checked, the FPGA
// tested through its local interrupt, and the bridge set up for PCI or PCI
// Express. Also the reader of Xilinx bit files.
#pragma once

#include "xdi/io_adapter.h"

#include <cstdint>

// Register access of a board behind the bridge. The board family fills it
// from the windows it mapped (or its I/O port range) in its prepare
// operation; the download and the memory test reach the hardware only
// through it.
struct XdiBridgeOps {
    // The FPGA control half-word (bridge register 0x6E, or port base + 0x6E).
    uint16_t (*readProm)(IoAdapter* a);
    void (*writeProm)(IoAdapter* a, uint16_t value);
    // The bridge's local configuration registers; width 1, 2 or 4 bytes.
    uint32_t (*readRst)(IoAdapter* a, uint32_t offset, int width);
    void (*writeRst)(IoAdapter* a, uint32_t offset, int width, uint32_t value);
    // 32-bit registers of the card's control area.
    uint32_t (*readCtl)(IoAdapter* a, uint32_t offset);
    void (*writeCtl)(IoAdapter* a, uint32_t offset, uint32_t value);
    // Releases the card's processor for the memory test program.
    void (*startCpu)(IoAdapter* a);
};

// Bridge registers (offsets in the local configuration registers).
constexpr uint32_t PLX9054_LAS0BA = 0x04; // base of the local window of the RAM window
constexpr uint32_t PLX9054_MARBR = 0x08;
constexpr uint32_t PLX9054_LMISC = 0x0D;
constexpr uint32_t PLX9054_LMISC2 = 0x0F;
constexpr uint32_t PLX9054_LBRD0 = 0x18;
constexpr uint32_t PLX9054_DMPBAM = 0x28;
constexpr uint32_t PLX9054_DOORBELL = 0x64;
constexpr uint32_t PLX9054_INTCSR = 0x68;
constexpr uint32_t PLX9054_CNTRL = 0x6C;
constexpr uint32_t PLX9054_PROM = 0x6E;
constexpr uint32_t PLX9054_DMAMODE0 = 0x80;
constexpr uint32_t PLX9054_DMADPR0 = 0x90;
constexpr uint32_t PLX9054_DMAMODE1 = 0x94;
constexpr uint32_t PLX9054_DMADPR1 = 0xA4;
constexpr uint32_t PLX9054_DMACSR0 = 0xA8;
constexpr uint32_t PLX9054_DMACSR1 = 0xA9;
constexpr uint32_t PLX9054_MABR0 = 0xAC;
constexpr uint32_t PLX9054_LBRD1 = 0xF8;

constexpr uint32_t PLX9054_INTCSR_PCI_ENABLE = 0x100;
constexpr uint32_t PLX9054_INTCSR_LOCAL_ENABLE = 0x800;
constexpr uint32_t PLX9054_INTCSR_LOCAL_ACTIVE = 0x8000;

// FPGA control half-word.
constexpr uint16_t FPGA_CTRL_CLEAR = 0x000C;
constexpr uint16_t FPGA_CTRL_CONFIGURE = 0x000D;
constexpr uint16_t FPGA_CTRL_DONE = 0x0002;
constexpr uint16_t FPGA_CTRL_CLOCK = 0x0100;
constexpr uint16_t FPGA_CTRL_DATA = 0x0400;

// FPGA features word (fpgaFeatures).
constexpr uint32_t FPGA_FEATURE_NEW_GENERATION = 0x1;
constexpr uint32_t FPGA_FEATURE_4BRI_AFTER_2006 = 0x2;

// Largest bitstream file the downloads read.
constexpr uint32_t kFpgaFileMax = 0x1000000;

// The downloads: 1 when the FPGA is loaded (and the steps after it passed), 0 otherwise.
int qPri_FPGA_download(IoAdapter* a, const char* file);
int analog_FPGA_download(IoAdapter* a, const char* file);
int qBri_FPGA_download(IoAdapter* a, const char* file);
int pri3_FPGA_download(IoAdapter* a, const char* file);

// Reads a Xilinx bit file (or a headerless bitstream of the new format): the
// file in a block freed with xdiFreeFile, its length and the offset of the
// bitstream; null on a missing or malformed file. Sets the FPGA feature bits
// the file's date and form imply.
uint8_t* fpga_parse_bitfile(IoAdapter* a, const char* file, uint32_t* length, uint32_t* dataOffset);

// Sets the maximum read request size of the board's PCI Express device
// control register to 512 bytes.
void xdiPciExpressAdjust(IoAdapter* a);

// Second-generation 4BRI card types (their FPGA and memory layout).
bool xdiIsQBri2(uint32_t cardType);
