// Recorder of the modem information handed to the management entity.
#include "tests/support/modem_recorder.h"

// The entity's own function under the linker's name for it (the mangled name
// of mif_update_modem_info(uint8_t, const uint8_t*, uint16_t, uint8_t)).
extern "C" void __real__Z21mif_update_modem_infohPKhth(uint8_t sigId, const uint8_t* info, uint16_t length,
                                                       uint8_t reason);

namespace softtest {

std::vector<ModemInfoCall>& modemInfoCalls() {
    static std::vector<ModemInfoCall> calls;
    return calls;
}

void clearModemInfoCalls() {
    modemInfoCalls().clear();
}

} // namespace softtest

// The linker sends every call of the other objects here.
extern "C" void __wrap__Z21mif_update_modem_infohPKhth(uint8_t sigId, const uint8_t* info, uint16_t length,
                                                       uint8_t reason) {
    softtest::ModemInfoCall c{sigId, {}, reason};
    if (info && length) c.info.assign(info, info + length);
    softtest::modemInfoCalls().push_back(std::move(c));
    __real__Z21mif_update_modem_infohPKhth(sigId, info, length, reason);
}
