// libFuzzer target: arbitrary configuration texts through the W and E line
// parser of the configuration through the management entity. Each line is
// read from an exact-size copy (so ASan sees every read past it), and every
// element it yields must fit the 128-byte transmit area and carry the
// lengths of its own frame.
#include "tests/support/traced_machine.h"
#include "xdi/cfg_mif.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

TracedMachine& env() {
    static TracedMachine m;
    return m;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    env().forget();
    size_t at = 0;
    while (at < size) {
        std::vector<char> rest(data + at, data + size);
        uint8_t element[128 + 16];
        std::memset(element, 0xA5, sizeof element);
        size_t taken = 0;
        uint8_t req = 0;
        size_t n = cfgMifScanLine(rest.data(), rest.size(), &taken, element, &req, 0);
        if (taken == 0 || taken > rest.size()) std::abort();
        for (size_t i = 128; i < sizeof element; ++i)
            if (element[i] != 0xA5) std::abort();
        if (n) {
            if (n > 128 || n < 9 || element[0] != 0x7F || element[2] != 0x80) std::abort();
            if (size_t(element[6]) + element[7] + 9 != n || element[1] != n - 3 || element[n - 1] != 0) std::abort();
            if (req != 3 && req != 4) std::abort();
        }
        at += taken;
    }
    return 0;
}
