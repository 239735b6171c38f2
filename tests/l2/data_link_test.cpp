// The layer-3 placeholder's data link over LAPD on the D channel: with stable
// layer-2 mode 2 it establishes the link 50 ticks after the stack's start and
// again 50 ticks after every loss; mode 3 only after the start; modes 0 and 1
// wait for a call that never comes.
#include "tests/l2/l2_fixture.h"

#include <gtest/gtest.h>

namespace {

// The user's SABME with TEI 0, and the network side's answers (commands C/R 1).
const Bytes kSabme = {0x00, 0x01, 0x7F};
const Bytes kUa = {0x00, 0x01, 0x73};
const Bytes kDisc = {0x02, 0x01, 0x53};

class DataLinkTest : public L2ProtoTest {
  protected:
    // Restarts the stack with the placeholder's data link on the D channel,
    // a fixed TEI 0 and the given stable layer-2 mode.
    void restart(uint8_t stableMode) {
        softtest::softStackStop(stack_.get());
        stack_config = StackConfig{};
        stack_config.stable_l2 = stableMode;
        stack_config.tei_octet = 0x01;
        ASSERT_TRUE(softtest::softStackStart(stack_.get()));
        d_ = l2_line_d_id(0);
        ASSERT_NE(l3_data_link(), nullptr);
        layer1(d_, true);
    }
    // Runs the stack for a number of 20-ms ticks and returns what went out on D.
    std::vector<Bytes> ticks(int n) {
        settle(uint64_t(n) * 20);
        return sent(d_);
    }
    static bool has(const std::vector<Bytes>& out, const Bytes& f) {
        for (auto& o : out)
            if (o == f) return true;
        return false;
    }
    bool traced(const std::string& text) {
        for (auto& r : records())
            if (r.text().find(text) != std::string::npos) return true;
        return false;
    }
};

TEST_F(DataLinkTest, ModeTwoEstablishesAfterStartAndAgainAfterEveryLoss) {
    restart(2);
    EXPECT_TRUE(ticks(45).empty());
    EXPECT_EQ(l3_data_link()->state, 0);
    auto out = ticks(10);
    ASSERT_TRUE(has(out, kSabme));
    EXPECT_EQ(l3_data_link()->state, 3);
    EXPECT_TRUE(traced("D-channel link establishing"));

    receive(d_, kUa);
    pass();
    EXPECT_EQ(l3_data_link()->state, 1);
    EXPECT_EQ(l3_data_link()->l2->state, LAPD_ESTABLISHED);
    EXPECT_TRUE(traced("D-channel link established"));

    // The peer releases: the link comes back 50 ticks later by itself.
    receive(d_, kDisc);
    pass();
    EXPECT_EQ(l3_data_link()->state, 0);
    EXPECT_TRUE(traced("D-channel link released"));
    sent(d_);
    EXPECT_FALSE(has(ticks(45), kSabme));
    ASSERT_TRUE(has(ticks(10), kSabme));
    receive(d_, kUa);
    pass();
    EXPECT_EQ(l3_data_link()->state, 1);
}

TEST_F(DataLinkTest, ModeThreeEstablishesOnlyAfterStart) {
    restart(3);
    ASSERT_TRUE(has(ticks(55), kSabme));
    receive(d_, kUa);
    pass();
    EXPECT_EQ(l3_data_link()->state, 1);
    receive(d_, kDisc);
    pass();
    EXPECT_EQ(l3_data_link()->state, 0);
    sent(d_);
    EXPECT_FALSE(has(ticks(200), kSabme));
    EXPECT_EQ(l3_data_link()->state, 0);
}

TEST_F(DataLinkTest, ModesZeroAndOneWaitForACall) {
    for (uint8_t mode : {0, 1}) {
        SCOPED_TRACE(int(mode));
        restart(mode);
        EXPECT_TRUE(ticks(200).empty());
        EXPECT_EQ(l3_data_link()->state, 0);
        // The peer may still establish: the link follows.
        receive(d_, {0x02, 0x01, 0x7F}); // SABME command of the network
        pass();
        EXPECT_TRUE(has(sent(d_), Bytes{0x02, 0x01, 0x73})); // UA response of the user
        EXPECT_EQ(l3_data_link()->state, 1);
    }
}

TEST_F(DataLinkTest, ALostLayerOneDuringEstablishmentTriesAgain) {
    restart(2);
    ASSERT_TRUE(has(ticks(55), kSabme));
    EXPECT_EQ(l3_data_link()->state, 3);
    layer1(d_, false);
    pass(3);
    EXPECT_EQ(l3_data_link()->state, 0);
    EXPECT_TRUE(traced("D-channel link released, cause 8"));
    layer1(d_, true);
    sent(d_);
    ASSERT_TRUE(has(ticks(55), kSabme));
    EXPECT_EQ(l3_data_link()->state, 3);
}

} // namespace
