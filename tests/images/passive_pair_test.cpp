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

// One machine with its adapter and the port driver, one port bound to every
// controller: the adapter halts with the port's channel assigned on it and
// is initialised again, three times over. The directory reports the
// controller gone only after the adapter went; the port driver's channel is
// let go all the same (not kept for a controller that no longer exists),
// and both images unload without a verifier report.
TEST(PassiveCardOnItsBus, HaltsUnderThePortDriverAndLetsItsChannelGo) {
    platform::verifierTake();
    {
        sim::StBus bus;
        Station s("A", 4711);
        ASSERT_TRUE(s.loaded);
        std::string err;
        ASSERT_TRUE(s.m.registry().loadText(
            "ComPort = sz:\"COM2\"\n", "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel\\Parameters",
            &err)) << err;
        platform::ovadOf(s.m)->setDirectoryListed(true);
        bus.plug(s.card.get());
        ASSERT_TRUE(s.load(TELBRIX_IMAGE_PATH));
        platform::DriverImage* port = nullptr;
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE(cycle);
            ASSERT_EQ(s.initialize(), NDIS_STATUS_SUCCESS) << s.trace();
            settle(200);
            if (!port) {
                port = s.m.loadImage(SARNEL_IMAGE_PATH, "sarnel",
                                     "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel");
                ASSERT_TRUE(port && port->entryStatus == STATUS_SUCCESS);
                settle(200);
            }
            s.halt();
            settle(200);
        }
        EXPECT_EQ(s.m.unloadImage(port), std::vector<std::string>{});
        bus.unplug(s.card.get());
        EXPECT_EQ(s.m.unloadImage(s.image), std::vector<std::string>{});
        const std::string t = s.trace();
        EXPECT_NE(t.find("[101] RemoveAdapter: signalling entity taken away"), std::string::npos);
        EXPECT_EQ(t.find("still held"), std::string::npos);
        EXPECT_EQ(t.find("channel kept"), std::string::npos);
        if (HasFailure()) std::printf("%s", t.c_str());
    }
    EXPECT_EQ(platform::verifierTake(), std::vector<std::string>{});
}
