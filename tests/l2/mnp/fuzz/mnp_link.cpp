// libFuzzer target: octets from the peer into the MNP link in each of its
// phases. Octet 0 picks the phase (answerer waiting for LR, originator
// waiting for the response, data phase with octet or start-stop framing,
// class 5 on or off); then blocks of octets, each led by its length, reach
// the link with a tick and a transmit pass between them. Every block is a
// copy of its own length, so that ASan sees any read past it.
#include "l2/mnp_link.h"
#include "sys/base/dbg.h"
#include "tests/l2/mnp/mnp_pair.h"
#include "tests/l2/v42bis/fuzz/format_line.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    dbgMaintEntry = fuzzFormatLine;
    if (size < 1) return 0;
    const uint8_t mode = data[0];
    mnptest::MnpPair p;
    MnpLinkConfig c;
    c.class3 = !(mode & 0x04);
    c.compression = mode & 0x08;
    c.tx_speed = c.rx_speed = 9600;
    c.max_frame = 64;
    p.start(c, c, c.compression);
    const int target = (mode & 0x03) == 0 ? 1 : (mode & 0x03) == 1 ? 0 : 1;
    if ((mode & 0x03) >= 2) {
        p.run(300, [&] { return p.link(1).phase() == MNP_PHASE_DATA; });
        if (p.link(1).phase() != MNP_PHASE_DATA) std::abort();
        const uint8_t text[] = "some data to keep in the send ring";
        p.link(1).write(text, sizeof text);
    } else if ((mode & 0x03) == 1) {
        p.run(20); // the originator's LR left, the answer is what follows
        p.side[1]->link.init(c, mnptest::mnpUserOf(p.side[1].get()), nullptr);
    }
    MnpLink& link = p.link(target);
    for (size_t at = 1; at < size;) {
        const size_t n = std::min<size_t>(data[at], size - at - 1);
        std::vector<uint8_t> block(data + at + 1, data + at + 1 + n);
        at += 1 + n;
        link.receive(block.data(), uint16_t(block.size()));
        link.tick(true);
        link.pump();
        p.side[0]->out.clear();
        p.side[1]->out.clear();
        if (link.ring_used() > kMnpRing) std::abort();
    }
    return 0;
}
