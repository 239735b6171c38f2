// Resets, traps and other synchronous requests of the binding: a reset goes
// to the line's controller only and carries the device's resource lists (or,
// behind another bus driver, its device objects); a card without a physical
// device is refused unless it is unloaded; what an active controller's
// request function leaves unanswered goes again through the adapter layer's
// own entry.
#include "ial/ial.h"
#include "ial/idi_binding.h"
#include "platform/device_props_table.h"
#include "sim/idi_controller.h"
#include "tests/ial/ial_fixture.h"

#include <cstring>
#include <string>

namespace {

const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0031";

// What the capturing request function saw of the last reset block.
struct Seen {
    int resets = 0;
    uint8_t mode = 0;
    void* raw = nullptr;
    void* translated = nullptr;
    IdiRequestFunc forward = nullptr;
};
Seen g_seen;

void capturingRequest(ENTITY* e) {
    if (e->Req == 0 && e->Rc == IDI_SYNC_REQ_RESET) {
        ++g_seen.resets;
        g_seen.mode = idiSyncBytes(e)[IDI_SYNC_RESET_MODE_OFS];
        g_seen.raw = idiSyncGetPtr(e, IDI_SYNC_RESET_RAW_OFS);
        g_seen.translated = idiSyncGetPtr(e, IDI_SYNC_RESET_TRANSLATED_OFS);
    }
    g_seen.forward(e);
}

class IdiResetTest : public IalFixture {
protected:
    void SetUp() override {
        IalFixture::SetUp();
        g_seen = Seen{};
    }
    // 8: two controllers of two B channels on PCI; 9: one controller on USB
    // (behind the bus driver); 7: a passive card.
    bool cardRow(uint32_t cardType, IdiCardRow* row) override {
        if (cardType == 8) *row = IdiCardRow{2, 2, 2, 0, 3, 0, 0};
        else if (cardType == 9) *row = IdiCardRow{1, 2, 2, 0, 5, 0, 0};
        else if (cardType == 7) *row = IdiCardRow{1, 2, 1, 0, 5, 0, 0};
        else return false;
        return true;
    }
    uint32_t controllersPerDevice() override { return cardType_ == 8 ? 2 : 1; }
    int requestAgain(void* handle, uint32_t adapterIndex, ENTITY* e) override {
        ++again_;
        againHandle_ = handle;
        againIndex_ = adapterIndex;
        if (!forwardAgain_) return 0;
        static_cast<sim::IdiController*>(handle)->requestFunc()(e);
        return 1;
    }

    IAL_CONTEXT* bringUp(uint32_t cardType) {
        cardType_ = cardType;
        const uint32_t d = cardType == 8 ? 2 : 1;
        IAL_CONTEXT* a = bringUpInstance(kKey, "WanEndpoints = dword:" + std::to_string(2 * d) +
                                                   "\nIsdnNumDChannels = dword:" + std::to_string(d) +
                                                   "\nIsdnSwitchTypes = dword:0xffff\n[VendorSpecific]\n"
                                                   "CardTypeNum = dword:" + std::to_string(cardType) + "\n");
        if (!a) return nullptr;
        run(50);
        platform::DeviceProps* props = platform::devicePropsOf(machine());
        CmResourceList raw{}, translated{};
        raw.count = translated.count = 1;
        raw.list[0].count = translated.list[0].count = 1;
        raw.list[0].partial[0].type = translated.list[0].partial[0].type = CmResourceTypeMemory;
        raw.list[0].partial[0].start = 0xD0000;
        translated.list[0].partial[0].start = 0xF00D0000;
        props->resources[lastAdapter()] = {raw, translated};
        return a;
    }
    // Puts the capturing function in front of controller c's request function.
    void capture(IAL_CONTEXT* a, uint32_t c) {
        IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(a)];
        g_seen.forward = ent.requests[c];
        ent.requests[c] = capturingRequest;
    }
    iLnk* lineOf(IAL_CONTEXT* a, uint32_t controller) {
        for (uint32_t i = 0; i < a->numLines; ++i)
            if (a->ilinks[i].ctrlIndex == controller) return &a->ilinks[i];
        return nullptr;
    }
    std::pair<CmResourceList, CmResourceList>& lists() {
        return platform::devicePropsOf(machine())->resources.at(lastAdapter());
    }

    uint32_t cardType_ = 5;
    int again_ = 0;
    void* againHandle_ = nullptr;
    uint32_t againIndex_ = 0;
    bool forwardAgain_ = true;
};

TEST_F(IdiResetTest, ResetGoesToTheLinesControllerOnlyWithTheResourceLists) {
    IAL_CONTEXT* a = bringUp(8);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ctrls_.size(), 2u);
    capture(a, 1);
    iLnk* line = lineOf(a, 1);
    ASSERT_NE(line, nullptr);
    idiAdapters[ialAdapterIndex(a)].cardFailure = 1;
    for (uint8_t code : {DRIVER_STATUS_OK, DRIVER_STATUS_FULL_POWER, DRIVER_STATUS_POWER_OFF}) {
        SCOPED_TRACE(int(code));
        const int before0 = ctrls_[0]->resets(), before1 = ctrls_[1]->resets();
        EXPECT_EQ(sys_IdiReset(line, code), 1);
        EXPECT_EQ(ctrls_[0]->resets(), before0) << "the other controller is left alone";
        EXPECT_EQ(ctrls_[1]->resets(), before1 + 1);
        EXPECT_EQ(g_seen.mode, code);
        EXPECT_EQ(g_seen.raw, &lists().first);
        EXPECT_EQ(g_seen.translated, &lists().second);
    }
    EXPECT_EQ(idiAdapters[ialAdapterIndex(a)].cardFailure, 0u);
    EXPECT_EQ(again_, 0) << "answered requests are not sent again";
}

TEST_F(IdiResetTest, CardBehindABusDriverGetsItsDeviceObjects) {
    IAL_CONTEXT* a = bringUp(9);
    ASSERT_NE(a, nullptr);
    capture(a, 0);
    EXPECT_EQ(sys_IdiReset(&a->ilinks[0], DRIVER_STATUS_OK), 1);
    EXPECT_EQ(g_seen.raw, pdos_.back().get());
    EXPECT_EQ(g_seen.translated, pdos_.back().get()) << "the next lower device";
}

TEST_F(IdiResetTest, CardWithoutPhysicalDeviceIsOnlyUnloaded) {
    IAL_CONTEXT* a = bringUp(8);
    ASSERT_NE(a, nullptr);
    platform::devicePropsOf(machine())->physical.erase(lastAdapter());
    IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(a)];
    ent.cardFailure = 1;
    EXPECT_EQ(sys_IdiReset(&a->ilinks[0], DRIVER_STATUS_OK), 0);
    EXPECT_EQ(sys_IdiReset(&a->ilinks[0], DRIVER_STATUS_FULL_POWER), 0);
    EXPECT_EQ(traced("sys_IdiReset: PhysicalDevice ==> NULL"), 2);
    EXPECT_EQ(ctrls_[0]->resets(), 0);
    EXPECT_EQ(ent.cardFailure, 1u) << "a refused reset clears nothing";
    EXPECT_EQ(sys_IdiReset(&a->ilinks[0], DRIVER_STATUS_POWER_OFF), 1);
    EXPECT_EQ(ctrls_[0]->lastResetMode(), DRIVER_STATUS_POWER_OFF);
}

// A controller the device directory reported gone keeps a request function
// that answers nothing: the binding's synchronous requests reach it again
// through the adapter layer's entry with its handle.
TEST_F(IdiResetTest, UnansweredRequestsGoAgainThroughTheAdapterLayer) {
    IAL_CONTEXT* a = bringUp(8);
    ASSERT_NE(a, nullptr);
    const uint32_t index = ialAdapterIndex(a);
    idiRemoveAdapter(ctrls_[1]->requestFunc());
    ASSERT_EQ(idiAdapters[index].requests[1], dummy_request);
    iLnk* line = lineOf(a, 1);

    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_OK), 1);
    EXPECT_EQ(again_, 1);
    EXPECT_EQ(againHandle_, ctrls_[1].get());
    EXPECT_EQ(againIndex_, index);
    EXPECT_EQ(ctrls_[1]->resets(), 1);

    EXPECT_EQ(sys_IdiTrap(line), 1);
    EXPECT_EQ(again_, 2);
    EXPECT_EQ(ctrls_[1]->lastResetMode(), DRIVER_STATUS_TRAPPED);
    EXPECT_TRUE(traced("sys_IdiTrap: Adapter " + std::to_string(index) + " Controller 1"));

    // An adapter layer that refuses it too: the reset failed.
    forwardAgain_ = false;
    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_OK), 0);
    EXPECT_EQ(again_, 3);
    EXPECT_EQ(ctrls_[1]->resets(), 2);
}

// A virtual adapter shares the controller of a board that another instance
// owns: its reset never reaches that controller (it has none of the board's
// resources to load it again with). It succeeds once the controller runs;
// while it does not, it fails and the next check tries again.
TEST_F(IdiResetTest, VirtualAdapterLeavesTheSharedControllerToItsBoard) {
    IAL_CONTEXT* a = bringUpInstance(kKey, "WanEndpoints = dword:1\n[VendorSpecific]\nCardTypeNum = dword:0\n");
    ASSERT_NE(a, nullptr);
    run(50);
    IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(a)];
    ASSERT_EQ(ent.kind, IDI_KIND_VIRTUAL);
    ASSERT_FALSE(ctrls_.empty());
    sim::IdiController& board = *ctrls_.back();
    iLnk* line = &a->ilinks[0];

    board.trap();
    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_OK), 0);
    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_FULL_POWER), 0);
    EXPECT_EQ(board.resets(), 0) << "the board stays as its owner left it";
    EXPECT_EQ(sys_IdiCheck(line), 0) << "the next check resets the virtual adapter again";

    // The board's own instance reloads it.
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&sync)[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_OK;
    board.requestFunc()(&sync);
    ASSERT_FALSE(board.trapped());
    const int owned = board.resets();

    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_OK), 1);
    EXPECT_EQ(sys_IdiCheck(line), 1);
    EXPECT_EQ(sys_IdiReset(line, DRIVER_STATUS_POWER_OFF), 1);
    EXPECT_EQ(board.resets(), owned);
    EXPECT_EQ(ent.cardFailure, 0u);
}

TEST_F(IdiResetTest, PassiveCardIsNotSentAgain) {
    IAL_CONTEXT* a = bringUp(7);
    ASSERT_NE(a, nullptr);
    idiRemoveAdapter(ctrls_[0]->requestFunc());
    EXPECT_EQ(sys_IdiReset(&a->ilinks[0], DRIVER_STATUS_OK), 0);
    EXPECT_EQ(again_, 0);
    EXPECT_TRUE(traced("sys_IdiReset - Todo: cliRequest"));
}

} // namespace
