// The passive adapter added through the IDI binding of the miniport frame:
// the binding takes the resource lists of the miniport's device, as the
// active boards' add does, and hands them to the card layer's add.
#include "card_fixture.h"

#include "ial/idi_binding.h"
#include "platform/device_props_table.h"
#include "sys/wmp/wmp.h"
#include "sys/wmp/wmp_parts.h"

namespace {

const IdiBindingOps* g_bound = nullptr;
void captureOps(const IdiBindingOps* ops) { g_bound = ops; }

class PassiveBinding : public PassiveCard {
  protected:
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        parts_.cliAddDevice = cliAddDevice;
        parts_.cliRemoveDevice = cliRemoveDevice;
        parts_.setBindingOps = captureOps;
        wmpSetParts(&parts_);
        wmpSetBindingOps();
        ASSERT_NE(g_bound, nullptr);
        props_ = platform::installDeviceProps(machine());
        ASSERT_NE(props_, nullptr);
    }
    void TearDown() override {
        if (bound_) g_bound->removeDevice(IDI_KIND_PASSIVE, handles_[0]);
        bound_ = false;
        wmpSetParts(nullptr);
        g_bound = nullptr;
        platform::uninstallDeviceProps(machine());
        PassiveCard::TearDown();
    }
    int bind() {
        int ok = g_bound->addDevice(IDI_KIND_PASSIVE, handles_, requests_, kKey, kSlot);
        bound_ = ok != 0;
        return ok;
    }

    WmpParts parts_{};
    platform::DeviceProps* props_ = nullptr;
    void* handles_[8] = {};
    IdiRequestFunc requests_[8] = {};
    bool bound_ = false;
};

TEST_F(PassiveBinding, AddsTheCardWithTheDeviceResources) {
    props_->resources[wmpAdapters[kSlot].mpHandle] = {raw_, xlat_};
    ASSERT_EQ(bind(), 1);
    EXPECT_EQ(requests_[0], &cliIdiRequestEntry);
    EXPECT_NE(handles_[0], nullptr);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 1);
    EXPECT_EQ(passive_int_seen, 1); // the interrupt test reached the card's port and vector
    ENTITY e{};
    e.Rc = IDI_SYNC_REQ_SERIAL;
    requests_[0](&e);
    EXPECT_EQ(idiSyncGetU32(&e, 2), 4711u);
    g_bound->removeDevice(IDI_KIND_PASSIVE, handles_[0]);
    bound_ = false;
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    EXPECT_EQ(platform::ovadOf(machine())->longForm(
                  reinterpret_cast<platform::OvadRequestFn>(&cliIdiRequestEntry)),
              nullptr);
}

TEST_F(PassiveBinding, RefusesACardWhoseDeviceHasNoResources) {
    EXPECT_EQ(bind(), 0);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
    // A port without an interrupt is refused as well.
    CmResourceList portOnly = isaList(kPort, kIrq, true, false);
    props_->resources[wmpAdapters[kSlot].mpHandle] = {portOnly, portOnly};
    EXPECT_EQ(bind(), 0);
    EXPECT_EQ(platform::connectedInterrupts(&machine()), 0);
}

} // namespace
