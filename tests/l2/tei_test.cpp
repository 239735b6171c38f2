// TEI management against a scripted peer: the user side's automatic TEI,
// check and removal; the network side's assignment after polling.
#include "tests/l2/l2_fixture.h"

#include <gtest/gtest.h>

namespace {

Bytes mgmt(uint8_t a1, uint16_t ri, uint8_t type, uint8_t ai) {
    return {a1, 0xFF, 0x03, 0x0F, uint8_t(ri), uint8_t(ri >> 8), type, ai};
}
uint16_t riOf(const Bytes& f) {
    return uint16_t(f[4] | f[5] << 8);
}

class TeiUserTest : public L2ProtoTest {
  protected:
    // An automatic-TEI link asked to establish: returns the identity request's Ri.
    uint16_t requestTei(softtest::DlUser& u) {
        layer1(d_, true);
        sent(d_);
        EXPECT_TRUE(u.attachD(0, 0));
        u.request(DL_ESTABLISH);
        pass();
        auto out = sent(d_);
        EXPECT_EQ(out.size(), 1u);
        if (out.size() != 1) return 0;
        uint16_t ri = riOf(out[0]);
        EXPECT_EQ(out[0], mgmt(0xFC, ri, 1, 0xFF));
        EXPECT_EQ(u.l2->config_byte, 2);
        return ri;
    }
    // Lets T200 run out once more; in the pass in which it has asked for its
    // first retry, the network removes every TEI. Returns whether it did.
    bool removeTeisInTheFirstRetryPass(softtest::DlUser& u) {
        bool removed = false;
        provider().lineStep = [&] {
            if (u.l2->retry == 1 && !removed) {
                removed = true;
                receive(d_, mgmt(0xFE, 0, 6, 0xFF));
            }
            softtest::softLineStep(&provider());
        };
        settle(kLapdT200 * 20 + 20);
        provider().lineStep = nullptr;
        return removed;
    }
};

TEST_F(TeiUserTest, AutomaticTeiThenEstablishment) {
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    // A check request while the TEI is pending is not for us.
    receive(d_, mgmt(0xFE, 0, 4, 0xFF));
    receive(d_, mgmt(0xFE, ri, 2, 0x81));
    pass(2);
    EXPECT_EQ(u.l2->config_byte, 0x81);
    EXPECT_EQ(u.l2->addr_b, 0x81);
    auto out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Bytes{0x00, 0x81, 0x7F}));
    receive(d_, {0x00, 0x81, 0x73});
    pass();
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    EXPECT_EQ(u.parameters(DL_ESTABLISH), std::vector<uint16_t>{0});

    // A check request for all TEIs: a check response with a fresh Ri.
    receive(d_, mgmt(0xFE, 0, 4, 0xFF));
    pass();
    out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], mgmt(0xFC, riOf(out[0]), 5, 0x81));
    EXPECT_NE(riOf(out[0]), ri);

    // Removal of all TEIs drops the automatic one: the link goes with cause 9.
    receive(d_, mgmt(0xFE, 0, 6, 0xFF));
    pass();
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_TEI});
    EXPECT_EQ(u.l2->state, LAPD_TEI_UNASSIGNED);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

TEST_F(TeiUserTest, IdentityAssignedFramesThatAreIgnored) {
    struct Case {
        const char* name;
        bool riMatches;
        Bytes (*make)(uint16_t ri);
    };
    const Case cases[] = {
        {"Ai 0xFF", true, [](uint16_t ri) { return mgmt(0xFE, ri, 2, 0xFF); }},
        {"Ai below 0x80", true, [](uint16_t ri) { return mgmt(0xFE, ri, 2, 0x7F); }},
        {"no EA bit", false, [](uint16_t ri) { return mgmt(0xFE, ri, 2, 0x82); }},
        {"Ri mismatch", false, [](uint16_t ri) { return mgmt(0xFE, uint16_t(ri + 1), 2, 0x81); }},
        {"wrong C/R", false, [](uint16_t ri) { return mgmt(0xFC, ri, 2, 0x81); }},
        {"7 octets", false, [](uint16_t ri) {
             Bytes f = mgmt(0xFE, ri, 2, 0x81);
             f.pop_back();
             return f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        softtest::DlUser u;
        uint16_t ri = requestTei(u);
        receive(d_, c.make(ri));
        pass();
        EXPECT_EQ(u.l2->config_byte, 2);
        EXPECT_EQ(u.l2->state, LAPD_TEI_UNASSIGNED);
        EXPECT_TRUE(sent(d_).empty());
        // A frame taken as the answer to our request ends it; after the others the right answer still counts.
        receive(d_, mgmt(0xFE, ri, 2, 0x83));
        pass();
        EXPECT_EQ(u.l2->config_byte, c.riMatches ? 2 : 0x83);
        u.release();
    }
}

TEST_F(TeiUserTest, ThreeUnansweredRequestsReleaseWithCause8) {
    softtest::DlUser u;
    requestTei(u);
    settle(kTeiUserTimer * 20 + 20);
    EXPECT_EQ(sent(d_).size(), 1u);
    settle(kTeiUserTimer * 20);
    EXPECT_EQ(sent(d_).size(), 1u);
    EXPECT_TRUE(u.got.empty());
    settle(kTeiUserTimer * 20);
    EXPECT_TRUE(sent(d_).empty());
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_LAYER1});
    EXPECT_EQ(u.l2->config_byte, 0);
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
}

// With protocol code 8 an identity denied answering our request runs the
// expiry of timer 2 at once: the next identity request goes out, and the
// channel is flushed as at every expiry.
TEST_F(TeiUserTest, IdentityDeniedWithProtocol8RetriesAtOnce) {
    stack_config.protocol = 8;
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    const uint32_t flushes = channel(d_)->flushes;
    receive(d_, mgmt(0xFE, ri, 3, 0xFF));
    pass();
    auto out = sent(d_);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], mgmt(0xFC, riOf(out[0]), 1, 0xFF));
    EXPECT_EQ(channel(d_)->flushes, flushes + 1);
    EXPECT_EQ(u.l2->retry, 1);
    u.release();
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

// The answer to our request comes off the line in the pass in which timer 2
// has run out (the expiry has asked for the next identity request): the TEI
// is taken and no further request goes out, so the network is not asked for
// a second TEI that would replace this one.
TEST_F(TeiUserTest, AnAssignmentInThePassOfTheTimerExpiryEndsTheRequests) {
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    bool arrived = false;
    provider().lineStep = [&] {
        if (u.l2->retry == 1 && !arrived) {
            arrived = true;
            receive(d_, mgmt(0xFE, ri, 2, 0x81));
        }
        softtest::softLineStep(&provider());
    };
    settle(kTeiUserTimer * 20 + 20);
    provider().lineStep = nullptr;
    ASSERT_TRUE(arrived);
    EXPECT_EQ(u.l2->config_byte, 0x81);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x81, 0x7F})}); // only the SABME
    EXPECT_FALSE(u.l2->tei_flags & 0x21);
    u.release();
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

// The TEI is removed in the pass in which T200 has run out during the
// establishment (the expiry has asked for the SABME again): the SABME of the
// removed TEI is not sent (it would leave with TEI octet 0 and cut the wait
// for a new TEI to one T200), and the establishment starts again with the new TEI.
TEST_F(TeiUserTest, ARemovalInThePassOfAnEstablishmentRetryDropsTheSabme) {
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    receive(d_, mgmt(0xFE, ri, 2, 0x81));
    pass();
    ASSERT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x81, 0x7F})});
    ASSERT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
    ASSERT_TRUE(removeTeisInTheFirstRetryPass(u));
    EXPECT_EQ(u.l2->state, LAPD_TEI_UNASSIGNED);
    auto out = sent(d_);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out, std::vector<Bytes>{mgmt(0xFC, riOf(out[0]), 1, 0xFF)}); // only the new identity request
    EXPECT_GT(u.l2->timer_count[0], kLapdT200); // the wait for a new TEI runs
    receive(d_, mgmt(0xFE, riOf(out[0]), 2, 0x83));
    pass(2);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x83, 0x7F})});
    EXPECT_TRUE(u.got.empty());
    u.release();
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

// The TEI is removed in the pass in which T200 has run out while awaiting
// release (the expiry has asked for the DISC again): the link goes with one
// DL_RELEASE, and no DISC leaves with the removed TEI (its T200 would give a
// second DL_RELEASE).
TEST_F(TeiUserTest, ARemovalInThePassOfAReleaseRetryReleasesOnce) {
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    receive(d_, mgmt(0xFE, ri, 2, 0x81));
    pass();
    sent(d_);
    receive(d_, {0x00, 0x81, 0x73}); // UA F=1
    pass();
    ASSERT_EQ(u.l2->state, LAPD_ESTABLISHED);
    u.request(DL_RELEASE);
    pass();
    ASSERT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x81, 0x53})}); // DISC, P
    ASSERT_TRUE(removeTeisInTheFirstRetryPass(u));
    EXPECT_EQ(u.l2->state, LAPD_TEI_UNASSIGNED);
    for (auto& f : sent(d_)) EXPECT_NE(f, (Bytes{0x00, 0x81, 0x53}));
    settle(kLapdT200 * 20 + 20);
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_TEI});
    u.release();
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

// The TEI is removed while the link awaits establishment and no new TEI
// comes within the 2-second wait: the link is given up with one DL_RELEASE
// (cause 9), and so is the establishment it waited for. The identity request
// still running neither releases the link a second time when it fails nor
// sets the link up unasked when its answer comes late.
TEST_F(TeiUserTest, AWaitForANewTeiThatRunsOutReleasesOnce) {
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "answered late" : "never answered");
        softtest::DlUser u;
        uint16_t ri = requestTei(u);
        receive(d_, mgmt(0xFE, ri, 2, 0x81));
        pass();
        ASSERT_EQ(u.l2->state, LAPD_AWAIT_ESTABLISH);
        receive(d_, mgmt(0xFE, 0, 6, 0xFF));
        pass();
        ASSERT_EQ(u.l2->state, LAPD_TEI_UNASSIGNED);
        settle(kLapdTeiLossWait * 20 + 20);
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_TEI});
        auto out = sent(d_);
        ASSERT_FALSE(out.empty());
        if (answered) {
            receive(d_, mgmt(0xFE, riOf(out.back()), 2, 0x83));
            pass(2);
            EXPECT_EQ(u.l2->config_byte, 0x83);
            EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
        }
        settle(kTeiUserTimer * 20 * 3);
        EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_TEI});
        EXPECT_TRUE(u.parameters(DL_ESTABLISH).empty());
        for (auto& f : sent(d_)) EXPECT_EQ(f[1], 0xFF) << "only identity requests, no SABME";
        EXPECT_EQ(u.l2->request_queue.head, nullptr);
        u.release();
        EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
    }
}

TEST_F(TeiUserTest, DeactivationWhileARequestIsPendingFailsAtOnce) {
    softtest::DlUser u;
    requestTei(u);
    layer1(d_, false);
    pass();
    EXPECT_EQ(u.parameters(DL_RELEASE), std::vector<uint16_t>{LAPD_CAUSE_LAYER1});
    EXPECT_EQ(u.l2->config_byte, 0);
    u.release();
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

TEST_F(TeiUserTest, RemovalKeepsAFixedTei) {
    softtest::DlUser u;
    layer1(d_, true);
    ASSERT_TRUE(u.attachD(0, 0x01));
    pass();
    receive(d_, mgmt(0xFE, 0, 6, 0xFF));
    receive(d_, mgmt(0xFE, 0, 6, 0x01));
    pass(2);
    EXPECT_EQ(u.l2->config_byte, 0x01);
    EXPECT_EQ(u.l2->state, LAPD_TEI_ASSIGNED);
    u.release();
}

TEST_F(TeiUserTest, DoubleAssignmentOfTheOwnTeiDropsIt) {
    softtest::DlUser u;
    uint16_t ri = requestTei(u);
    receive(d_, mgmt(0xFE, ri, 2, 0x85));
    pass();
    ASSERT_EQ(u.l2->config_byte, 0x85);
    receive(d_, mgmt(0xFE, uint16_t(ri ^ 0x5555), 2, 0x85)); // the same TEI for someone else
    pass();
    EXPECT_NE(u.l2->config_byte, 0x85);
    u.release();
}

class TeiNetworkTest : public L2ProtoTest {
  protected:
    void SetUp() override {
        L2ProtoTest::SetUp();
        l3_line_config.network_side = 1;
        l3_line_config.tei_count = 1;
    }
};

TEST_F(TeiNetworkTest, AssignsTei64AfterPollingAndAcceptsTheLink) {
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0));
    pass();
    receive(d_, mgmt(0xFC, 0x1234, 1, 0xFF));
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{mgmt(0xFE, 0, 4, 0xFF)});
    settle(kTeiNetworkTimer * 20 + 40);
    EXPECT_EQ(sent(d_), std::vector<Bytes>{mgmt(0xFE, 0x1234, 2, 0x81)});
    EXPECT_EQ(u.l2->addr_b, 0x81);
    EXPECT_EQ(l3_line_config.tei[0].tei_octet, 0x81);
    EXPECT_EQ(l3_line_config.tei[0].tei_state, 4);
    EXPECT_TRUE(traced("0 TEIs used"));
    receive(d_, {0x00, 0x81, 0x7F}); // SABME from the user
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{Bytes({0x00, 0x81, 0x73})}); // UA F=1, network response
    EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
    EXPECT_EQ(u.parameters(DL_ESTABLISH), std::vector<uint16_t>{0});
    u.release();
    EXPECT_EQ(msg_free_count(), freeAtStart_);
    EXPECT_EQ(stimer_free_nodes(), timersAtStart_);
}

// A terminal that lost its TEI asks again, with a fresh Ri in each of its
// requests (as the user side sends them): the link that assigned TEI 64
// before, released, takes the repeated requests as one requester and
// assigns again.
TEST_F(TeiNetworkTest, ARequesterWithAFreshRiEachTimeIsAssignedAgain) {
    for (uint8_t c : {uint8_t(1), uint8_t(kL3Endpoints - 1)}) {
        SCOPED_TRACE(int(c));
        l3_line_config.tei_count = c;
        for (auto& r : l3_line_config.tei) r = L3TeiRecord{};
        layer1(d_, true);
        softtest::DlUser u;
        ASSERT_TRUE(u.attachD(0, 0));
        pass();
        receive(d_, mgmt(0xFC, 0x1234, 1, 0xFF));
        pass();
        settle(kTeiNetworkTimer * 20 + 40);
        sent(d_);
        ASSERT_EQ(u.l2->addr_b, 0x81);
        // The terminal's requests, 101 ticks apart, until one is answered.
        Bytes assigned;
        for (uint16_t ri = 0x2001; ri < 0x2001 + 3 && assigned.empty(); ++ri) {
            receive(d_, mgmt(0xFC, ri, 1, 0xFF));
            pass();
            settle(kTeiUserTimer * 20);
            for (auto& f : sent(d_))
                if (f.size() == 8 && f[6] == 2) assigned = f;
        }
        ASSERT_EQ(assigned.size(), 8u);
        EXPECT_GE(riOf(assigned), 0x2001);
        EXPECT_EQ(u.l2->addr_b, assigned[7]);
        // In multiple-frame operation with that terminal, another one's
        // requests leave the link to it.
        const uint8_t tei = assigned[7];
        receive(d_, {0x00, tei, 0x7F}); // SABME
        pass();
        ASSERT_EQ(u.l2->state, LAPD_ESTABLISHED);
        sent(d_);
        for (uint16_t ri = 0x3001; ri < 0x3001 + 6; ++ri) {
            receive(d_, mgmt(0xFC, ri, 1, 0xFF));
            pass();
            settle(kTeiUserTimer * 20);
            for (auto& f : sent(d_)) EXPECT_FALSE(f.size() == 8 && (f[6] == 2 || f[6] == 4)) << ri;
        }
        EXPECT_EQ(u.l2->addr_b, tei);
        EXPECT_EQ(u.l2->state, LAPD_ESTABLISHED);
        u.release();
    }
}

TEST_F(TeiNetworkTest, EveryRecordInUseMeansNoAnswer) {
    for (auto i : {0, 1}) {
        l3_line_config.tei[i].tei_octet = uint8_t(0x81 + 2 * i);
        l3_line_config.tei[i].tei_state = 4;
    }
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0));
    pass();
    receive(d_, mgmt(0xFC, 0x4321, 1, 0xFF));
    pass();
    settle(kTeiNetworkTimer * 20 + 40);
    EXPECT_TRUE(sent(d_).empty());
    u.release();
}

TEST_F(TeiNetworkTest, OutOfTeisWhenTheOthersAnswerTheCheck) {
    l3_line_config.tei[0].tei_octet = 0x81;
    l3_line_config.tei[0].tei_state = 4;
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0));
    pass();
    receive(d_, mgmt(0xFC, 0x1111, 1, 0xFF));
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{mgmt(0xFE, 0, 4, 0xFF)});
    receive(d_, mgmt(0xFC, 0x2222, 5, 0x81)); // TEI 64 is still in use
    pass();
    settle(kTeiNetworkTimer * 20 + 40);
    EXPECT_TRUE(sent(d_).empty());
    EXPECT_TRUE(traced("out of TEIs"));
    u.release();
}

TEST_F(TeiNetworkTest, ShortFramesAndASingleRecordAreSafe) {
    l3_line_config.tei_count = 0; // one endpoint record: nowhere to park a second requester
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0));
    pass();
    receive(d_, {0xFE, 0xFF, 0x03});
    receive(d_, {0xFC, 0xFF, 0x03, 0x0F, 0x01});
    receive(d_, mgmt(0xFC, 0x1111, 1, 0xFF));
    receive(d_, mgmt(0xFC, 0x2222, 1, 0xFF));
    receive(d_, mgmt(0xFC, 0x3333, 1, 0xFF));
    pass(6);
    settle(kTeiNetworkTimer * 20 + 40);
    // With one record the count is reached at once: the evaluation finds no room.
    EXPECT_TRUE(traced("out of TEIs"));
    for (uint32_t i = 1; i < kL3Endpoints; ++i) EXPECT_EQ(l3_line_config.tei[i].ri, 0) << i;
    u.release();
}

} // namespace

namespace {

TEST_F(TeiUserTest, TheLineRoleMakesTheNetworkSide) {
    l3_line_set_role(1);
    l3_line_config.tei_count = 1;
    layer1(d_, true);
    softtest::DlUser u;
    ASSERT_TRUE(u.attachD(0, 0));
    EXPECT_TRUE(lapd_network_side(u.l2));
    pass();
    receive(d_, mgmt(0xFC, 0x0102, 1, 0xFF));
    pass();
    EXPECT_EQ(sent(d_), std::vector<Bytes>{mgmt(0xFE, 0, 4, 0xFF)}); // the network polls
    u.release();
    l3_line_set_role(0);
    EXPECT_EQ(l3_line_config.network_side, 0);
}

} // namespace
