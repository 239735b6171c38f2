// The passive adapter's contract as the IDI binding relies on it, against
// the real card layer: add, remove, and the request function with its
// synchronous answers and entity requests.
#include "card_fixture.h"

namespace {

using PassiveContract = PassiveCard;

TEST_F(PassiveContract, AddChecksItsArguments) {
    IdiRequestFunc r = nullptr;
    void* h = nullptr;
    EXPECT_EQ(cliAddDevice(nullptr, &r, kKey, &raw_, &xlat_, kSlot), 0);
    EXPECT_EQ(cliAddDevice(&h, nullptr, kKey, &raw_, &xlat_, kSlot), 0);
    EXPECT_EQ(cliAddDevice(&h, &r, nullptr, &raw_, &xlat_, kSlot), 0);
    EXPECT_EQ(trace().count("cliAddDevice: idiHandle/idiRequest/DeviceKey ==> NULL"), 3u);
    EXPECT_EQ(passiveRegisteredAdapter(), nullptr);
}

TEST_F(PassiveContract, RemoveAllowsANewAddOfTheSameDevice) {
    cliRemoveDevice(nullptr);
    EXPECT_TRUE(trace().contains("cliRemoveDevice: not registered"));
    ASSERT_EQ(add(), 1);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    ASSERT_EQ(add(), 1);
    EXPECT_TRUE(trace().contains(std::string("cliAddDevice: Restart device - ") + kKey));
}

// A USB card is added with its USB device objects: without them its add
// fails cleanly (the first-generation adapter itself: usb_v1_test.cpp).
class PassiveUsbContract : public PassiveCard {
  protected:
    PassiveUsbContract() : PassiveCard(5) {}
};

TEST_F(PassiveUsbContract, UsbCardsFailTheirAddCleanly) {
    size_t blocks = machine().poolBlocks();
    EXPECT_EQ(cliAddDevice(&handle_, &request_, kKey, nullptr, nullptr, kSlot), 0);
    EXPECT_TRUE(trace().contains("cliAddDevice: PhysDev 0x00000000 NextDev 0x00000000"));
    EXPECT_EQ(passiveRegisteredAdapter(), nullptr);
    EXPECT_EQ(machine().poolBlocks(), blocks);
}

// An entity request is only queued: its return code arrives through the
// callback from the adapter's deferred context.
TEST_F(PassiveContract, EntityRequestsAnswerThroughTheCallback) {
    ASSERT_EQ(add(), 1);
    static int callbacks;
    static uint8_t lastRc;
    callbacks = 0;
    lastRc = 0;
    ENTITY e{};
    e.Req = ASSIGN;
    e.Id = IDI_TYPE_SIG;
    e.callback = [](ENTITY* x) {
        ++callbacks;
        if (x->Rc) lastRc = x->Rc;
    };
    IdiBuffer none{};
    e.XBufs = &none;
    e.XCount = 1;
    request_(&e);
    EXPECT_EQ(callbacks, 0);
    settle(50);
    EXPECT_GE(callbacks, 1);
    EXPECT_EQ(lastRc, ASSIGN_OK);
    // The entity goes with the adapter.
    e.Req = REMOVE;
    request_(&e);
    settle(50);
}

} // namespace
