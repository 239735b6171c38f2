// Records every call of mif_update_modem_info (signalling Id, record bytes,
// disconnect reason) and hands it on to the management entity, which serves
// it as ever. A test program links tests/support/modem_recorder.cpp with the
// linker's --wrap of the function's mangled name (CMake target modem_recorder
// carries both).
#pragma once

#include <cstdint>
#include <vector>

namespace softtest {

struct ModemInfoCall {
    uint8_t sigId;
    std::vector<uint8_t> info; // empty: a disconnect reason only
    uint8_t reason;
};

// The calls since the last clear.
std::vector<ModemInfoCall>& modemInfoCalls();
void clearModemInfoCalls();

} // namespace softtest
