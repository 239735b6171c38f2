// LAPD against an independent implementation: libosmo-abis's LAPD (ISDN
// profile) as the network side, our D-channel link as the user with the fixed
// TEI 0. Frames cross a line that loses 5 % of them; both sides' timers run on
// the same virtual time (libosmocore's clock override). Establishment, 200 I
// frames each way, release; the data must arrive unchanged and in order.
#include "tests/l2/l2_fixture.h"

#include <gtest/gtest.h>

extern "C" {
#include <osmocom/abis/lapd.h>
#include <osmocom/core/msgb.h>
#include <osmocom/core/talloc.h>
#include <osmocom/core/timer.h>
#include <osmocom/gsm/lapd_core.h>
}

#include <time.h>

namespace {

// What the network side sent and reported. Both library callbacks get it as their context, so it
// must outlive the LAPD instance.
struct Peer {
    std::vector<Bytes> toUs;            // frames the peer sent
    std::vector<Bytes> got;             // DL-DATA indications
    int established = 0;
    int released = 0;
    // Owns the message: copies the octets and frees it. The frame only waits in toUs; step()
    // decides whether it is lost or delivered.
    static void tx(struct msgb* msg, void* ctx) {
        auto* p = static_cast<Peer*>(ctx);
        p->toUs.emplace_back(msg->data, msg->data + msg->len);
        msgb_free(msg);
    }
    // Counts or copies what the library reports. The message may be missing, and its data must be
    // copied before the common free at the end.
    static void rx(struct osmo_dlsap_prim* odp, uint8_t, uint8_t, void* ctx) {
        auto* p = static_cast<Peer*>(ctx);
        struct msgb* msg = odp->oph.msg;
        switch (odp->oph.primitive) {
        case PRIM_DL_EST: ++p->established; break;
        case PRIM_DL_REL: ++p->released; break;
        case PRIM_DL_DATA:
            if (msg && msgb_l3(msg)) {
                const auto* b = static_cast<const uint8_t*>(msgb_l3(msg));
                p->got.emplace_back(b, b + msgb_l3len(msg));
            }
            break;
        default: break;
        }
        if (msg) msgb_free(msg);
    }
};

// Both ends can compute the expected data from the index. Lengths run from 1 to 250 (index 10 with
// salt 3: 313 % 250 + 1 = 64) and do not repeat within 200 frames of one salt, so a missing or
// swapped frame cannot pass unnoticed.
Bytes payload(uint32_t i, uint8_t salt) {
    Bytes b(1 + (i * 31 + salt) % 250);
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(i * salt + k * 7);
    return b;
}

class OsmoInteropTest : public L2ProtoTest {};

TEST_F(OsmoInteropTest, TwoHundredFramesEachWayAgainstLibosmoAbisWithLoss) {
    // Switched on before the instance exists, so that its timers start on virtual time.
    osmo_clock_override_enable(CLOCK_MONOTONIC, true);
    osmo_gettimeofday_override = true;
    Peer peer;
    struct lapd_instance* li =
        lapd_instance_alloc2(1, Peer::tx, &peer, Peer::rx, &peer, &lapd_profile_isdn, "network");
    ASSERT_NE(li, nullptr);
    ASSERT_EQ(lapd_sap_start(li, 0, 0), 0);

    // The fixed seed makes the same draws in each run; one draw is taken per frame, in either
    // direction.
    Lcg rng{42};
    uint32_t dropped = 0;
    auto lost = [&] {
        bool l = rng.next() % 100 < 5;
        dropped += l;
        return l;
    };
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0x01));
    // One 20 ms step of the line and both sides.
    auto step = [&] {
        for (auto& f : sent(d_)) {
            if (lost()) continue;
            struct msgb* msg = msgb_alloc_headroom(512, 64, "from user");
            std::memcpy(msgb_put(msg, f.size()), f.data(), f.size());
            // Marks where the layer 2 frame begins for the library, which takes the message over.
            msg->l2h = msg->data;
            int error = 0;
            lapd_receive(li, msg, &error);
        }
        // Answers to the frames just delivered are already in toUs and cross back in this same
        // step. The clear gives the moved-from vector a definite state again.
        std::vector<Bytes> back = std::move(peer.toUs);
        peer.toUs.clear();
        for (auto& f : back)
            if (!lost()) receive(d_, f);
        settle(20);
        // The library's two clocks advance by the same 20 ms as ours, in nanoseconds here and in
        // microseconds below. Timers that expire then may queue frames for the next step.
        osmo_clock_override_add(CLOCK_MONOTONIC, 0, 20 * 1000 * 1000);
        osmo_gettimeofday_override_add(0, 20 * 1000);
        osmo_timers_prepare();
        osmo_timers_update();
    };

    u.request(DL_ESTABLISH);
    // Ends early once both sides are up, or gives up after 1000 steps, 20 s of virtual time.
    for (int i = 0; i < 1000 && !(u.l2->state == LAPD_ESTABLISHED && peer.established); ++i) step();
    ASSERT_EQ(u.l2->state, LAPD_ESTABLISHED);
    ASSERT_GE(peer.established, 1);

    const uint32_t kFrames = 200;
    uint32_t queued = 0, peerQueued = 0;
    for (int i = 0; i < 40000 && (u.count(DL_DATA) < int(kFrames) || peer.got.size() < kFrames); ++i) {
        // The layer above keeps about a window's worth queued.
        while (queued < kFrames && queued < uint32_t(peer.got.size()) + 16) u.request(DL_DATA, payload(queued++, 3));
        while (peerQueued < kFrames && peerQueued < uint32_t(u.count(DL_DATA)) + 16) {
            Bytes b = payload(peerQueued++, 9);
            // The headroom of 64 octets leaves space for the header that lapd_transmit puts in
            // front.
            struct msgb* msg = msgb_alloc_headroom(512, 64, "to user");
            std::memcpy(msgb_put(msg, b.size()), b.data(), b.size());
            lapd_transmit(li, 0, 0, msg);
        }
        step();
    }
    ASSERT_EQ(peer.got.size(), kFrames);
    ASSERT_EQ(u.count(DL_DATA), int(kFrames));
    auto atUser = u.data(DL_DATA);
    for (uint32_t i = 0; i < kFrames; ++i) {
        ASSERT_EQ(peer.got[i], payload(i, 3)) << i;
        ASSERT_EQ(atUser[i], payload(i, 9)) << i;
    }
    // Without a single loss the run would say nothing about retransmission.
    EXPECT_GT(dropped, 0u);

    // The last acknowledgements may have been lost, so the link drains before the release is asked
    // for.
    for (int i = 0; i < 2000 && u.l2->outstanding; ++i) step();
    u.request(DL_RELEASE);
    for (int i = 0; i < 2000 && !u.count(DL_RELEASE); ++i) step();
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_RELEASED});
    for (int i = 0; i < 200 && !peer.released; ++i) step();
    EXPECT_GE(peer.released, 1);
    u.release();
    // Freed while the virtual clock is still in force; the overrides are global and are switched
    // off for later tests.
    lapd_instance_free(li);
    osmo_clock_override_enable(CLOCK_MONOTONIC, false);
    osmo_gettimeofday_override = false;
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

} // namespace
