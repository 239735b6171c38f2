// The movable card-memory window: the host's pointer stays while the base
// moves, and what the host writes lands in card memory behind the base.
#include "platform/ndis.h"
#include "platform/windowed_memory.h"
#include "tests/support/platform_test.h"

class WindowedMemoryTest : public PlatformTest {};

TEST_F(WindowedMemoryTest, BaseMovesTheWindowInPlace) {
    platform::WindowedMemory w(&machine(), 0xD0000000, 0x2000, 0x10000);
    ASSERT_TRUE(w.ok());
    const platform::MemoryRegion* r = machine().findRegionByPhysical(0xD0000000, 0x2000);
    ASSERT_NE(r, nullptr);
    uint8_t* host = r->host;
    EXPECT_EQ(host, w.window());
    host[5] = 0x11;
    EXPECT_EQ(w.card()[5], 0x11);
    ASSERT_TRUE(w.setBase(0x8000));
    EXPECT_EQ(w.base(), 0x8000u);
    EXPECT_EQ(host[5], 0); // the same address now shows card memory from 0x8000
    host[0x1FFF] = 0x22;
    EXPECT_EQ(w.card()[0x9FFF], 0x22);
    w.card()[0x8010] = 0x33;
    EXPECT_EQ(host[0x10], 0x33);
    // Register access through the window reaches the same memory.
    EXPECT_EQ(READ_REGISTER_UCHAR(host + 0x10), 0x33);
    // A base off a page is rounded down; one near the end is moved down.
    ASSERT_TRUE(w.setBase(0x1234));
    EXPECT_EQ(w.base(), 0x1000u);
    ASSERT_TRUE(w.setBase(0xF000));
    EXPECT_EQ(w.base(), 0xE000u);
    ASSERT_TRUE(w.setBase(0));
    EXPECT_EQ(host[5], 0x11);
}

TEST_F(WindowedMemoryTest, WindowLargerThanTheCardIsRefused) {
    platform::WindowedMemory w(&machine(), 0xD0000000, 0x4000, 0x2000);
    EXPECT_FALSE(w.ok());
    EXPECT_FALSE(w.setBase(0));
    EXPECT_EQ(machine().findRegionByPhysical(0xD0000000, 1), nullptr);
}
