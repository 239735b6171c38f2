// The passive adapter's card-layer contract as the IDI binding relies on it:
// add, remove, and the request function with its synchronous answers. The
// tests reach the adapter only through the contract's three functions; the
// one line that chooses the card (`configureCard`) is all that would change
// to run them against the host-side stack itself.
#include "platform/qalvern.h"
#include "sim/passive_standin.h"
#include "sys/base/dbg.h"
#include "tests/support/platform_test.h"
#include "sys/wmp/cardtype.h"

#include <cstring>
#include <string>

namespace {

class PassiveContract : public PlatformTest {
  protected:
    static constexpr const char* kKey = "\\Registry\\Machine\\System\\Adapters\\0007";

    void SetUp() override {
        PlatformTest::SetUp();
        machine().installQalvern();
        dbgConnect("Telbrix", "1.0 (test)");
        dbgSetMask(0xFFFFFFFFu);
        configureCard(3);
    }
    void TearDown() override {
        // Only one adapter can be added at a time, so one left over would make the next test's add
        // fail. A test that removes the adapter itself must set handle_ to null, or it would be
        // removed twice.
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        dbgDeregister();
        PlatformTest::TearDown();
    }
    static void configureCard(uint32_t cardType, bool hardwareFails = false) {
        sim::PassiveStandinConfig c;
        c.cardType = cardType;
        c.hardwareFails = hardwareFails;
        sim::passiveStandinConfigure(c);
    }
    int add(const char* key = kKey, void* phys = nullptr, void* next = nullptr) {
        return cliAddDevice(&handle_, &request_, key, phys, next, 7);
    }
    // Needs a successful add(), since request_ is null before. Req 0 marks the request as
    // synchronous and Rc carries its code. The answer comes back in the same ENTITY: Rc turns to
    // OK if answered and keeps the code if not.
    ENTITY sync(uint8_t code, uint8_t param = 0) {
        ENTITY e{};
        e.Req = 0;
        e.Rc = code;
        idiSyncBytes(&e)[IDI_SYNC_PARAM] = param;
        request_(&e);
        return e;
    }
    // Counts matching records, not occurrences, over everything recorded so far.
    int traced(const std::string& text) {
        int n = 0;
        for (auto& r : machine().qalvern()->records())
            if (r.text().find(text) != std::string::npos) ++n;
        return n;
    }
    void* handle_ = nullptr;
    IdiRequestFunc request_ = nullptr;
};

TEST_F(PassiveContract, AddChecksItsArgumentsAndTakesOneAdapter) {
    IdiRequestFunc r = nullptr;
    void* h = nullptr;
    EXPECT_EQ(cliAddDevice(nullptr, &r, kKey, nullptr, nullptr, 0), 0);
    EXPECT_EQ(cliAddDevice(&h, nullptr, kKey, nullptr, nullptr, 0), 0);
    EXPECT_EQ(cliAddDevice(&h, &r, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_EQ(traced("cliAddDevice: idiHandle/idiRequest/DeviceKey ==> NULL"), 3);
    ASSERT_EQ(add(), 1);
    EXPECT_NE(handle_, nullptr);
    EXPECT_EQ(request_, &cliIdiRequestEntry);
    EXPECT_GE(traced("cliAddDevice: successfull"), 1);
    // A separate handle variable takes the refused add, so handle_ still names the real adapter
    // for TearDown.
    EXPECT_EQ(cliAddDevice(&h, &r, "\\other", nullptr, nullptr, 1), 0);
    EXPECT_GE(traced("cliAddDevice: Only one adapter supported"), 1);
}

TEST_F(PassiveContract, RemoveRefusesStrangersAndAllowsANewAdd) {
    cliRemoveDevice(nullptr);
    EXPECT_GE(traced("cliRemoveDevice: not registered"), 1);
    ASSERT_EQ(add(), 1);
    // Only the address matters: it is a non-null handle that add never gave out.
    int stranger;
    cliRemoveDevice(&stranger);
    EXPECT_GE(traced("cliRemoveDevice: bad Adapter"), 1);
    cliRemoveDevice(handle_);
    handle_ = nullptr;
    EXPECT_GE(traced("cliRemoveDevice: accepted!"), 1);
    ASSERT_EQ(add(), 1);
    EXPECT_GE(traced(std::string("cliAddDevice: Restart device - ") + kKey), 1);
}

TEST_F(PassiveContract, CardsBehindAnotherBusNeedBothDeviceObjects) {
    // Takes the first passive USB card in the table. Zero doubles as "none found", which the
    // assertion after the loop catches.
    uint32_t usbType = 0;
    for (uint32_t t = 0; t < kCardTypeCount; ++t) {
        const CardProperties* p = cardPropertiesOf(t);
        if (p && p->cardFamily == CARD_FAMILY_PASSIVE && p->busType == CARD_BUS_USB) {
            usbType = t;
            break;
        }
    }
    ASSERT_NE(usbType, 0u);
    configureCard(usbType);
    int phys, next;
    EXPECT_EQ(add(kKey, &phys, nullptr), 0);
    EXPECT_EQ(add(kKey, nullptr, &next), 0);
    ASSERT_EQ(add(kKey, &phys, &next), 1);
}

TEST_F(PassiveContract, FailedHardwareStartAddsNothing) {
    configureCard(3, true);
    EXPECT_EQ(add(), 0);
    EXPECT_GE(traced("cliAddDevice: Hardware initialization failed!"), 1);
    // With working hardware the same add succeeds, although only one adapter is allowed: the
    // failed start did not occupy the place.
    configureCard(3);
    EXPECT_EQ(add(), 1);
}

TEST_F(PassiveContract, SynchronousAnswers) {
    ASSERT_EQ(add(), 1);
    ENTITY name = sync(IDI_SYNC_REQ_NAME);
    EXPECT_EQ(name.Rc, OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(idiSyncBytes(&name) + IDI_SYNC_PARAM),
                 cardPropertiesOf(3)->modelName);

    ENTITY serial = sync(IDI_SYNC_REQ_SERIAL);
    EXPECT_EQ(serial.Rc, OK);
    EXPECT_NE(idiSyncGetU32(&serial, IDI_SYNC_SERIAL_OFS), 0u);

    ENTITY status = sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS, 0);
    EXPECT_EQ(status.Rc, OK);
    EXPECT_EQ(idiSyncBytes(&status)[IDI_SYNC_STATUS_ANS_OFS], DRIVER_STATUS_OK);
    EXPECT_EQ(idiSyncGetU32(&status, IDI_SYNC_STATUS_INFO_OFS), 3u);

    ENTITY reset = sync(IDI_SYNC_REQ_RESET, DRIVER_STATUS_OK);
    EXPECT_EQ(reset.Rc, OK);
    EXPECT_EQ(idiSyncBytes(&reset)[IDI_SYNC_STATUS_ANS_OFS], DRIVER_STATUS_OK);

    // Built by hand because sync() sets a single parameter byte. The block holds 1 to 24, so
    // finding 24 at index 23 shows that the copy reaches its last byte.
    ENTITY hook{};
    hook.Rc = IDI_SYNC_REQ_PORTDRV_HOOK;
    for (int i = 0; i < 24; ++i)
        idiSyncBytes(&hook)[IDI_SYNC_PARAM + size_t(i)] = uint8_t(i + 1);
    request_(&hook);
    EXPECT_EQ(hook.Rc, OK);
    EXPECT_EQ(sim::passiveStandinHook()[23], 24);

    // Not answered: the binding reads them as "not supported".
    for (uint8_t code :
         {IDI_SYNC_REQ_CARD_TYPE, IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES, IDI_SYNC_REQ_RECONFIGURE}) {
        ENTITY e = sync(code);
        EXPECT_EQ(e.Rc, code);
        EXPECT_EQ(idiSyncBytes(&e)[IDI_SYNC_STATUS_ANS_OFS], 0) << int(code);
    }
    // The same request was answered for DRIVER_STATUS_OK above; the parameter decides whether a
    // reset gets an answer.
    ENTITY trap = sync(IDI_SYNC_REQ_RESET, DRIVER_STATUS_TRAPPED);
    EXPECT_EQ(trap.Rc, IDI_SYNC_REQ_RESET);
    EXPECT_EQ(idiSyncBytes(&trap)[IDI_SYNC_STATUS_ANS_OFS], 0);

    // Power off stops the adapter.
    ENTITY off = sync(IDI_SYNC_REQ_XDI_DRIVER_STATUS, DRIVER_STATUS_POWER_OFF);
    EXPECT_EQ(off.Rc, OK);
    EXPECT_TRUE(sim::passiveStandinStopped());
}

// An entity request is only queued: its return code arrives through the
// callback from the adapter's deferred context.
TEST_F(PassiveContract, EntityRequestsAnswerThroughTheCallback) {
    ASSERT_EQ(add(), 1);
    // The callback captures nothing, so its results live in statics. These outlast a test run and
    // are therefore reset before use.
    static int callbacks;
    static uint8_t lastRc;
    callbacks = 0;
    lastRc = 0;
    ENTITY e{};
    e.Req = ASSIGN;
    e.Id = IDI_TYPE_SIG;
    e.callback = [](ENTITY* x) {
        ++callbacks;
        // A callback with Rc 0 must not wipe out the return code seen earlier.
        if (x->Rc) lastRc = x->Rc;
    };
    // The request is still being worked on after request_ returns, so both e and this buffer must
    // stay alive until runFor is done.
    IdiBuffer none{};
    e.XBufs = &none;
    e.XCount = 1;
    request_(&e);
    EXPECT_EQ(callbacks, 0);
    platform::Scheduler::instance().runFor(50);
    EXPECT_GE(callbacks, 1);
    EXPECT_EQ(lastRc, ASSIGN_OK);
}

} // namespace
