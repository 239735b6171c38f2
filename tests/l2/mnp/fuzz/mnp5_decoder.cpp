// libFuzzer target: class 5 data from the peer, decoded in pieces into small
// output buffers; the decoder never writes past them, and every input octet
// is taken once the output has room.
#include "l2/mnp5.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t cap = 1 + data[0] % 64;
    Mnp5Coder c;
    mnp5_init(&c);
    size_t pos = 1;
    unsigned idle = 0;
    while (pos < size || c.repeat_pending) {
        std::vector<uint8_t> out(cap);
        const size_t give = std::min<size_t>(size - pos, 1 + (pos * 7) % 31);
        size_t consumed = 0;
        size_t got = mnp5_decode(&c, data + pos, give, &consumed, out.data(), cap);
        if (got > cap || consumed > give) std::abort();
        pos += consumed;
        idle = (got || consumed) ? 0 : idle + 1;
        if (idle > 1) std::abort(); // room in the output and nothing taken
    }
    return 0;
}
