// Two machines, each with the WAN miniport image as built and one ISA IPAC
// card, on one S/T bus: the miniport's initialisation binds each card through
// the IDI binding, which hands the card layer the resource lists of the
// adapter's device; an activation by the network brings layer 1 up on both
// cards, a deactivation takes it down; the adapters halt and the images
// unload without a verifier report.
#include "passive_station.h"

using namespace passive_station;

TEST(PassiveCardsOnOneBus, BindThroughTheImageAndShareLayerOne) {
    platform::verifierTake();
    {
        sim::StBus bus;
        Station a("A", 4711), b("B", 4712);
        ASSERT_TRUE(a.loaded && b.loaded);
        for (Station* s : {&a, &b}) {
            SCOPED_TRACE(s->m.name());
            bus.plug(s->card.get());
            ASSERT_TRUE(s->load(TELBRIX_IMAGE_PATH));
            ASSERT_EQ(s->initialize(), NDIS_STATUS_SUCCESS) << s->trace();
            settle(50);
            // The card layer took the port and the interrupt of the device's
            // resource lists: its interrupt is connected and the chip runs.
            EXPECT_EQ(platform::connectedInterrupts(&s->m), 1);
            EXPECT_NE(s->card->reg(0xC9), 0x20); // out of reset
        }
        // The network activates the bus: both cards answer with AR8 and
        // reach the activated state.
        bus.activate();
        settle(50);
        for (Station* s : {&a, &b}) {
            SCOPED_TRACE(s->m.name());
            EXPECT_TRUE(s->card->activated());
            EXPECT_EQ(s->card->reg(kCix0), 0x63);
        }
        // Deactivated by the network: after the hold time the driver goes
        // back to idle on both.
        bus.deactivate();
        settle(1000);
        for (Station* s : {&a, &b}) {
            SCOPED_TRACE(s->m.name());
            EXPECT_EQ(s->card->reg(kCix0), 0x03);
        }
        for (Station* s : {&a, &b}) {
            SCOPED_TRACE(s->m.name());
            s->halt();
            EXPECT_EQ(platform::connectedInterrupts(&s->m), 0);
            EXPECT_EQ(s->card->reg(0xC9), 0x20); // chip held in reset
            bus.unplug(s->card.get());
            EXPECT_EQ(s->m.unloadImage(s->image), std::vector<std::string>{});
        }
    }
    EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
}
