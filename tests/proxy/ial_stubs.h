// Stand-ins for the IDI abstraction layer's helpers in the layer's tests.
#pragma once

#include "proxy/tapi_ial.h"

#include <set>

// LineIDs that ialCheckLineAvail reports busy.
std::set<LineID>& stubUnavailableLines();
// Bearer service of the default call attributes (data unless a test changes it).
uint32_t& stubDefaultBearer();
