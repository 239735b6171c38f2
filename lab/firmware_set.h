// The firmware set the lab writes into a machine's driver directory for its
// boards: per board family the multi-protocol archive, whose image serves
// every switch type, and the DSP download combifile for every active card
// type.
#pragma once

#include <string>

namespace lab {

// Writes the set into `directory`/vesdn; false when a file cannot be written.
bool writeFirmwareSet(const std::string& directory);

} // namespace lab
