// The firmware set the lab writes into a machine's driver directory for its
// boards: per board family the multi-protocol archive, whose image serves
// every switch type, the DSP download combifile for every active card
// type, and the FPGA bit files of the boards behind a PLX 9054-type bridge
// (analog and 4BRI; the multi-PRI boards' files with their own header, and
// their DSP image).
#pragma once

#include <cstdint>
#include <string>

namespace lab {

// Writes the set into `directory`/vesdn; false when a file cannot be written.
bool writeFirmwareSet(const std::string& directory);

// The length of the bitstream in the set's FPGA bit files (what a board's
// FPGA takes before it reports done).
uint32_t labFpgaBitstreamBytes();

// The length of the set's multi-PRI FPGA files, which those boards take
// whole.
uint32_t labMultiPriFpgaBytes();

} // namespace lab
