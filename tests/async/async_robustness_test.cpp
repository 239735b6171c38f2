// Random streams from the line (fixed seeds) through framing detection and
// decoding, with every trace class on: nothing is read or written outside a
// buffer, and every lent block is back with its owner after the call.
#include "tests/async/async_layer_fixture.h"
#include "tests/async/trace_capture.h"

#include <random>

namespace {

TEST_F(AsyncLayerTest, RandomStreamsThroughDetectionAndDecoding) {
    const Bytes prefixes[] = {{},   {0x7E, 0xFF, 0x7D, 0x23}, {0x7E}, {0x01}, {0x08, 0x01}, {0x7E, 0x7D},
                              {'A'}};
    const uint32_t bearers[] = {ISDN_BC_DATA, ISDN_BC_V120, ISDN_BC_MODEM};
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        TraceCapture trace;
        std::mt19937 rng(seed);
        uint32_t bearer = bearers[seed % 3];
        incoming(bearer, bearer == ISDN_BC_MODEM ? ISDN_PROTO_V90 : ISDN_PROTO_HDLC_SYNC);
        const int kLent = 5;
        lend(kLent, 64 + rng() % 2000);
        Bytes stream = prefixes[seed % 7];
        size_t extra = rng() % 5000;
        for (size_t i = 0; i < extra; ++i) {
            uint32_t r = rng() % 16;
            stream.push_back(r == 0 ? 0x7E : r == 1 ? 0x7D : static_cast<uint8_t>(rng()));
        }
        size_t pos = 0;
        while (pos < stream.size()) {
            size_t n = std::min<size_t>(1 + rng() % 300, stream.size() - pos);
            lower->receive(0, stream.data() + pos, n);
            lower->pump();
            pos += n;
        }
        // Frames handed up went back through IfRecv; now release the call.
        lower->hangUp(0);
        lower->pump();
        size_t returned = 0;
        for (const auto& e : top.events)
            returned += e.event == ISDN_EVENT_RECV_DONE && e.cause == ISDN_CAUSE_SHUTDOWN;
        // Every lent block came back exactly once: shut down, or (RAW / SYNC_PPP) posted and re-lent.
        EXPECT_EQ(returned, static_cast<size_t>(kLent)) << "seed " << seed;
        EXPECT_EQ(line().recvQueue, nullptr);
        EXPECT_EQ(line().sendQueue, nullptr);
        top.events.clear();
        top.frames.clear();
    }
}

} // namespace
