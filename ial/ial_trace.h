// Trace sites of the IDI abstraction layer: the trace client's class macros
// under the letters the trace tool shows.
#pragma once

#include "sys/base/dbg.h"

#define IAL_L(...) DBG_L(__VA_ARGS__)
#define IAL_F(...) DBG_F(__VA_ARGS__)
#define IAL_E(...) DBG_E(__VA_ARGS__)
#define IAL_V(...) DBG_V(__VA_ARGS__)
#define IAL_R(...) DBG_R(__VA_ARGS__)
