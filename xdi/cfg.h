// Active-controller values from the configuration library: tables of typed
// values read over what the registry gave.
#pragma once

#include "sys/wmp/env.h"
#include "xdi/io_adapter.h"

#include <cstdint>

// The line values the library may override.
struct XdiCfglibLine {
    uint8_t protocol;
    char cardName[32];
    uint32_t cardTraceMask;
    uint32_t logging;
    uint8_t bChannels;
    uint8_t layer1Tristate;
};

// Rows are those of the registry tables (EnvEntry); a name "0\..." is a
// per-line value.
bool SoCfglibGetVal(uint32_t adapterIndex, uint32_t line, EnvEntry* row);
bool VeGetCfglib(uint32_t adapterIndex, CardCfg* cfg);
bool VeGetCfglibLine(uint32_t adapterIndex, uint32_t line, XdiCfglibLine* l);
bool VeGetCfglibMtpx(uint32_t adapterIndex, uint32_t line, char bindTo[32]);
