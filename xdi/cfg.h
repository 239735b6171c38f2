// Active-controller values from the configuration library: tables of typed
// values read over what the registry gave.
#pragma once

#include "sys/wmp/cfg_readers.h"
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
bool VeGetCfglibFile(uint32_t adapterIndex, FileCfg* f);
bool VeGetCfglibBriRev1(uint32_t adapterIndex, uint32_t line, uint8_t* codeVariant);
// A virtual adapter's card type, line 0's card name, binding and logging
// level (its Combine list comes from the registry only).
bool VeGetCfglibVirtual(uint32_t adapterIndex, VirtualCfg* v);
// The adapter's whole block from the configuration library (freed with
// sys_FreeMem), or null.
void* VeGetCfglibAdapter(uint32_t adapterIndex, uint32_t* length);

// ---- the line configuration of a controller --------------------------------------------
// A configured B-channel count between 1 and one less than the controller's
// reduces it.
void reduceChannels(IoAdapter* c, uint32_t count, const char* who);
bool GetConfig(IoAdapter* c, const char* deviceKey);
bool GetCfglibConfig(IoAdapter* c);
uint32_t GetNumbers(IoAdapter* c, const LineCfg* r);
bool GetRbsConfig(IoAdapter* c, const char* deviceKey);
bool GetQsigConfig(IoAdapter* c, const char* deviceKey);
bool GetUsEktsConfig(IoAdapter* c, const char* deviceKey);
bool GetBriRev1Config(IoAdapter* c, const char* deviceKey);
bool GetCfglibBriRev1Config(IoAdapter* c);
// Writes the controller's name back into its line key of the registry.
bool SetConfig(IoAdapter* c, const char* deviceKey);
// The switch-type readers a controller's protocol asks for (not for debug
// buffers, card mode 3).
void xdiReadSwitchConfig(IoAdapter* c, const char* deviceKey);
