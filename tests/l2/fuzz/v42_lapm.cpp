// libFuzzer target: frames from a V.42 peer into the LAPM engine in each of
// its phases. The first octet picks the role and the phase the engine is
// brought to by a scripted exchange with a second engine (XID awaited,
// establishing, connected with data in flight, disconnecting); the rest is
// frames, each a length octet and that many octets, with a tick between
// them. Every frame the engine answers fits its buffer and the numbering
// stays within its window.
#include "l2/v42_lapm.h"
#include "sys/base/dbg.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct Engine {
    L2Instance link{};
    V42Lapm lapm;
};

// Moves frames between the two until `stop` holds or 400 ticks passed.
template <class Stop>
void exchange(Engine& a, Engine& b, Stop stop) {
    uint8_t f[kV42LapmFrameMax];
    for (int t = 0; t < 400 && !stop(); ++t) {
        for (int n = 0, len; n < 8 && (len = a.lapm.transmit(f)) > 0; ++n) b.lapm.receive(f, uint16_t(len));
        for (int n = 0, len; n < 8 && (len = b.lapm.transmit(f)) > 0; ++n) a.lapm.receive(f, uint16_t(len));
        a.lapm.tick();
        b.lapm.tick();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbgMaintEntry = fuzzFormatLine;
    if (size < 1) return 0;
    const bool originator = data[0] & 1;
    const uint8_t phase = uint8_t((data[0] >> 1) & 3);
    static Engine us, peer;
    us = Engine{};
    peer = Engine{};
    V42LapmUser user;
    us.lapm.init(&us.link, originator, user, 28800, 28800, 10);
    peer.lapm.init(&peer.link, !originator, user, 28800, 28800, 10);
    us.lapm.start();
    peer.lapm.start();
    if (phase == 1) {
        exchange(us, peer, [&] { return us.lapm.state() == V42LapmState::Establish; });
    } else if (phase >= 2) {
        exchange(us, peer, [&] {
            return us.lapm.state() == V42LapmState::Connected && peer.lapm.state() == V42LapmState::Connected;
        });
        const std::vector<uint8_t> text(3000, 'q');
        us.lapm.write(text.data(), uint32_t(text.size()));
        peer.lapm.write(text.data(), uint32_t(text.size()));
        uint8_t f[kV42LapmFrameMax];
        for (int n = 0; n < 5; ++n) us.lapm.transmit(f);
        if (phase == 3) us.lapm.release();
    }
    size_t at = 1;
    uint8_t out[kV42LapmFrameMax];
    while (at < size) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        std::vector<uint8_t> frame(data + at + 1, data + at + 1 + n); // exactly the frame
        at += 1 + n;
        us.lapm.receive(frame.data(), uint16_t(frame.size()));
        for (int k = 0; k < 300; ++k) {
            const uint16_t len = us.lapm.transmit(out);
            if (len == 0) break;
            if (len > kV42LapmFrameMax) std::abort();
        }
        us.lapm.tick();
        if (us.lapm.unacknowledged() > 127) std::abort();
    }
    return 0;
}
