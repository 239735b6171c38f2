// A raw pass-through layer-2 protocol for the soft stack's attach table:
// requests of the layer above go to the channel as they are (no header),
// received frames come up as DL_DATA (provider indications as DL_CONTROL).
// It keeps the instance's flow accounting as a real protocol does.
#pragma once

#include "softstack/l2inst.h"

namespace softtest {

int rawL2Attach(L2Instance* l2, uint8_t code, const uint8_t* config, uint8_t l3kind, void* extra);
// Puts the raw protocol into the attach table for a B2 code.
void rawL2Install(uint8_t code);

} // namespace softtest
