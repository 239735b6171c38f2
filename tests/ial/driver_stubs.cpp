// The management tree's root and the driver's name come from the frame,
// which this test program does not link; weak stand-ins keep the driver
// services linkable and give way to the frame's own definitions.
#include "sys/base/drv_man.h"

__attribute__((weak)) const MifVariable* man_GetRoot() { return nullptr; }
__attribute__((weak)) const char* man_GetDriverName() { return "Telbrix"; }
