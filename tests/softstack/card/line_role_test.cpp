// The passive adapter's start wires the D channel: the layer-2 protocols are
// in the attach table, so the data link runs LAPD; the line's "Role" makes
// the stack the network side; with "StableL2" 2 the data link establishes by
// itself once the bus is up (a user-side line first asks for its TEI).
#include "card_fixture.h"

#include "l2/l2proto.h"
#include "softstack/os_services.h"

#include <vector>

namespace {

class LineRole : public PassiveCard {
  protected:
    explicit LineRole(const std::string& lineValues) : PassiveCard(44, "", "[Line0\\VendorSpecific]\n" + lineValues) {}
    void TearDown() override {
        bus_.unplug(card_.get());
        PassiveCard::TearDown();
    }
    sim::StBus bus_;
};

class UserLine : public LineRole {
  protected:
    UserLine() : LineRole("StableL2 = dword:2\n") {}
};
class NetworkLine : public LineRole {
  protected:
    NetworkLine() : LineRole("Role = dword:1\nStableL2 = dword:2\n") {}
};
class QuietLine : public LineRole {
  protected:
    QuietLine() : LineRole("Role = dword:0\n") {}
};

TEST_F(UserLine, AsksForItsTeiOnceTheBusIsUp) {
    bus_.plug(card_.get());
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(l3_line_config.network_side, 0);
    ASSERT_NE(l3_data_link(), nullptr);
    EXPECT_NE(l3_data_link()->l2->rx, nullptr); // LAPD took the D channel's data link
    bus_.activate();
    settle(1200);
    EXPECT_EQ(l3_data_link()->state, 3);
    // An identity request went out through the chip: SAPI 63, broadcast TEI,
    // UI; management entity 0x0F, a reference, type 1, Ai 127.
    bool request = false;
    for (auto& f : card_->dSent())
        if (f.size() == 8 && f[0] == 0xFC && f[1] == 0xFF && f[2] == 0x03 && f[3] == 0x0F && f[6] == 0x01 &&
            f[7] == 0xFF)
            request = true;
    EXPECT_TRUE(request);
}

TEST_F(NetworkLine, TheRoleMakesTheNetworkSide) {
    bus_.plug(card_.get());
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(l3_line_config.network_side, 1);
    EXPECT_EQ(l3_line_config.tei_count, kL3Endpoints - 1);
    ASSERT_NE(l3_data_link(), nullptr);
    EXPECT_TRUE(lapd_network_side(l3_data_link()->l2));
    bus_.activate();
    settle(1200);
    // The network side waits for a user's identity request: nothing on D.
    EXPECT_EQ(l3_data_link()->state, 3);
    EXPECT_TRUE(card_->dSent().empty());
}

TEST_F(QuietLine, RoleZeroIsTheUserSideAndNoStableLinkWaits) {
    bus_.plug(card_.get());
    ASSERT_EQ(add(), 1);
    EXPECT_EQ(l3_line_config.network_side, 0);
    bus_.activate();
    settle(1200);
    ASSERT_NE(l3_data_link(), nullptr);
    EXPECT_EQ(l3_data_link()->state, 0);
    EXPECT_TRUE(card_->dSent().empty());
}

// The ISA ISAC/HSCX card carries the layer-2 LED in bit 5 of its
// control/status port: the LED switch layer 2 calls (on when its link enters
// multiple-frame operation, off when it leaves it) reaches the card while
// the card is added, and nothing once it is removed.
class LedLine : public PassiveCard {
  protected:
    LedLine() : PassiveCard(26) { chip_ = sim::IpacChip::IsacHscx; }
    bool ledOn() const { return (READ_PORT_UCHAR(kPort + 7) & 0x20) != 0; }
};

TEST_F(LedLine, TheDataLinkLedIsTheCards) {
    ASSERT_EQ(add(), 1);
    ASSERT_EQ(passive_hw.l2_led_mask, 0x20);
    EXPECT_FALSE(ledOn());
    SetL2Led(uint8_t(1));
    EXPECT_EQ(l2_led_state, 1);
    EXPECT_NE(passive_hw.control_shadow & 0x20, 0);
    EXPECT_TRUE(ledOn());
    SetL2Led(uint8_t(0));
    EXPECT_EQ(passive_hw.control_shadow & 0x20, 0);
    EXPECT_FALSE(ledOn());
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    SetL2Led(uint8_t(1));
    EXPECT_EQ(l2_led_state, 1);
    SetL2Led(uint8_t(0));
}

} // namespace
