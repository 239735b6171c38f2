// The IDI contract as the simulated controller offers it: synchronous
// requests answered in place, assign and remove, one request per entity,
// callbacks from the deferred context, look-ahead, copy and not-ready.
#include "records/idi.h"
#include "sim/idi_controller.h"
#include "tests/support/platform_test.h"

#include <cstring>
#include <functional>
#include <vector>

namespace {

// Values are copied out of the ENTITY because the same record is reused by the next request, so
// its fields no longer show an earlier callback once a test gets to check them.
struct Seen {
    uint8_t rc, ind, rstate;
    uint16_t len;
    std::vector<uint8_t> look;
};

// An ENTITY with a scriptable callback.
struct TestEntity {
    // This has to stay the first member. The callback gets only an ENTITY pointer and casts it
    // back to TestEntity, which works only while both start at the same address.
    ENTITY e{};
    std::vector<Seen> seen;
    std::function<void(TestEntity&)> onCallback;
    // Records the callback first and runs the test's script second. A script therefore finds its
    // own callback already counted in seen, and may set RNR or the receive buffers, or send a new
    // request, without changing the record.
    static void cb(ENTITY* e) {
        auto* t = reinterpret_cast<TestEntity*>(e);
        Seen s{e->Rc, e->Ind, e->RState, e->RDataLen, {}};
        if (e->Ind && e->RData) {
            // RData starts with a 16-bit count, low byte first, and the look-ahead bytes follow
            // it. With 04 00 in front, n is 4 and look takes RData[2] to RData[5]. Return codes
            // without an indication skip this, leaving look empty.
            uint16_t n = static_cast<uint16_t>(e->RData[0] | (e->RData[1] << 8));
            s.look.assign(e->RData + 2, e->RData + 2 + n);
        }
        t->seen.push_back(s);
        if (t->onCallback) t->onCallback(*t);
    }
    // Before an assign, Id holds the entity's type; a successful ASSIGN puts the assigned Id in
    // its place. A record that is to be assigned again therefore needs its type written back
    // first.
    explicit TestEntity(uint8_t type) {
        e.Id = type;
        e.callback = cb;
    }
    IdiBuffer xb{};
    std::vector<uint8_t> data;
    // The request function only queues, so the parameter bytes and their descriptor are kept as
    // members that outlive this call. Each call replaces them, so a second request with other data
    // before the first has run would change what the first one points to.
    void request(IdiRequestFunc f, uint8_t req, std::vector<uint8_t> d = {}) {
        data = std::move(d);
        xb.length = static_cast<uint16_t>(data.size());
        xb.data = data.data();
        e.Req = req;
        e.XCount = 1;
        e.XBufs = &xb;
        f(&e);
    }
};

class IdiControllerTest : public PlatformTest {
protected:
    // The synchronous request test expects exactly these values back. The four numbers differ from
    // each other, so an answer filled from the wrong field shows.
    sim::IdiController::Config cfg() {
        sim::IdiController::Config c;
        c.name = "CTRL-A";
        c.serial = 0xABCDEF;
        c.cardType = 42;
        c.adapterNumber = 3;
        c.indexOnBoard = 1;
        c.controllersOnBoard = 4;
        return c;
    }
    // Advances simulated time by 50 ms, enough for the 20 ms gap of answerInTwo to pass. Tests
    // that have to act between the two return codes call runFor(5) themselves.
    void run() { platform::Scheduler::instance().runFor(50); }
    // An INDICATE_REQ is answered OK_FC at once and OK 20 ms later, or when
    // released (held).
    static void answerInTwo(sim::IdiController& c, bool hold) {
        // Returning false leaves a request to the controller's own answer, so ASSIGN and N_UDATA
        // still work with this responder set. The flag is captured by value because the responder
        // is called after this function has returned.
        c.setResponder([hold](const sim::IdiRequestRecord& r, sim::IdiAnswer* a) {
            if (r.req != INDICATE_REQ) return false;
            a->rcs = {OK_FC, OK};
            a->gapMs = 20;
            a->holdFinal = hold;
            return true;
        });
    }
};

} // namespace

TEST(IdiEntity, TraceNames) {
    EXPECT_STREQ(idiSigReqName(1, false), "ASSIGN");
    // The flag selects how the number is read: 1 is ASSIGN while it is false and CALL_REQ while it
    // is true. Numbers without a name come out in two forms, with the number (20) or as plain
    // question marks (6).
    EXPECT_STREQ(idiSigReqName(1, true), "CALL_REQ");
    EXPECT_STREQ(idiSigReqName(254, true), "U_REMOVE");
    EXPECT_STREQ(idiSigReqName(20, true), "?20?");
    EXPECT_STREQ(idiSigReqName(6, true), "???");
    EXPECT_STREQ(idiNetReqName(1, false), "N_ASSIGN");
    EXPECT_STREQ(idiNetReqName(255, true), "N_REMOVE");
    EXPECT_STREQ(idiSigIndName(14), " REJECT");
    EXPECT_STREQ(idiSigIndName(7), "???");
    EXPECT_STREQ(idiRcName(0xE3), "ASSIGN_RC");
    EXPECT_STREQ(idiRcName(0xFC), "OK_FC");
}

TEST(IdiEntity, WideIdReadFromEnoAndReservedByte) {
    ENTITY e{};
    e.Id = 0x05;
    e.e_no = 0x01;
    e.reserved2 = 0x25;
    EXPECT_EQ(idiEntityId(&e, false), 0x05);
    // In the wide form Id is ignored: e_no gives the high byte and reserved2 the low one, so 0x01
    // and 0x25 make 0x0125.
    EXPECT_EQ(idiEntityId(&e, true), 0x0125);
}

TEST_F(IdiControllerTest, SynchronousRequestsAnsweredInPlace) {
    sim::IdiController c(&machine(), cfg());
    IdiRequestFunc f = c.requestFunc();
    ENTITY s{};
    // A synchronous request puts its code in Rc, and the answer is in the record when the function
    // returns, so no scheduler run is needed. The record is cleared between requests, which keeps
    // an earlier answer from passing for the next one.
    s.Rc = IDI_SYNC_REQ_NAME;
    f(&s);
    EXPECT_STREQ(reinterpret_cast<char*>(idiSyncBytes(&s) + 2), "CTRL-A");
    s = ENTITY{};
    s.Rc = IDI_SYNC_REQ_SERIAL;
    f(&s);
    EXPECT_EQ(idiSyncGetU32(&s, 2), 0xABCDEFu);
    s = ENTITY{};
    s.Rc = IDI_SYNC_REQ_CARD_TYPE;
    f(&s);
    EXPECT_EQ(idiSyncGetU32(&s, 2), 42u);
    s = ENTITY{};
    s.Rc = IDI_SYNC_REQ_ADAPTER_NUMBERS;
    f(&s);
    // Three 32-bit values lie one behind the other from offset 2: the adapter number, the index on
    // the board and the number of controllers on the board.
    EXPECT_EQ(idiSyncGetU32(&s, 2), 3u);
    EXPECT_EQ(idiSyncGetU32(&s, 6), 1u);
    EXPECT_EQ(idiSyncGetU32(&s, 10), 4u);
    s = ENTITY{};
    s.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    // Byte 2 carries the state asked for and byte 3 the answer. Asking for full power on a running
    // controller gives DRIVER_STATUS_OK, with the card type at offset 8.
    idiSyncBytes(&s)[2] = DRIVER_STATUS_FULL_POWER;
    f(&s);
    EXPECT_EQ(idiSyncBytes(&s)[3], DRIVER_STATUS_OK);
    EXPECT_EQ(idiSyncGetU32(&s, 8), 42u);
    EXPECT_EQ(s.Rc, OK);

    // The length at offset 2 goes in as the buffer size and comes back as the result. A narrow
    // controller accepts 2 bytes and a wide one 4; a length of 1 or a null buffer gives
    // IDI_SYNC_XFEAT_BAD_LENGTH instead. 0x80000002 counts as 2 but is returned unchanged.
    struct Case {
        bool wide;
        uint32_t len;
        bool buffer;
        uint32_t answerLen;
        uint8_t b0, b1;
    } cases[] = {
        {false, 2, true, 2, 0x7F, 0x01},
        {true, 4, true, 4, 0xFF, 0x01},
        {false, 0x80000002, true, 0x80000002, 0x7F, 0x01}, // bit 31 ignored
        {false, 1, true, IDI_SYNC_XFEAT_BAD_LENGTH, 0xEE, 0xEE},
        {false, 2, false, IDI_SYNC_XFEAT_BAD_LENGTH, 0xEE, 0xEE},
    };
    for (const auto& k : cases) {
        auto conf = cfg();
        conf.wideId = k.wide;
        sim::IdiController w(&machine(), conf);
        // The fill value shows whether the controller wrote anything: the two refused cases must
        // leave the first bytes at 0xEE.
        uint8_t buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        ENTITY x{};
        x.Rc = IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES;
        idiSyncPutU32(&x, 2, k.len);
        idiSyncPutPtr(&x, 6, k.buffer ? buf : nullptr);
        w.requestFunc()(&x);
        EXPECT_EQ(idiSyncGetU32(&x, 2), k.answerLen);
        EXPECT_EQ(buf[0], k.b0);
        EXPECT_EQ(buf[1], k.b1);
    }
}

TEST_F(IdiControllerTest, AssignRoundTripAndRemove) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    // Parameters are elements made of a code, a length and the contents. CAI takes 3 bytes and LLP
    // 4, which gives the 7 bytes expected in the recorded request.
    sig.request(c.requestFunc(), ASSIGN, {CAI, 1, 0xC0, LLP, 2, 0x02, 0x00});
    EXPECT_TRUE(sig.seen.empty()) << "the request function only queues";
    run();
    ASSERT_EQ(sig.seen.size(), 1u);
    EXPECT_EQ(sig.seen[0].rc, ASSIGN_OK);
    EXPECT_EQ(sig.seen[0].rstate, IDI_RSTATE_RC);
    EXPECT_TRUE(idiIdAssigned(sig.e.Id));
    EXPECT_EQ(sig.e.More & IDI_MORE_OUTSTANDING, 0);
    ASSERT_EQ(c.requests().size(), 1u);
    EXPECT_TRUE(c.requests()[0].assign);
    EXPECT_EQ(c.requests()[0].data.size(), 7u);

    // A network entity names its signalling entity in CAI.
    TestEntity net(IDI_TYPE_NET);
    net.request(c.requestFunc(), ASSIGN, {CAI, 1, sig.e.Id, LLP, 1, 0x01});
    run();
    ASSERT_EQ(net.seen.size(), 1u);
    EXPECT_EQ(net.seen[0].rc, ASSIGN_OK);
    EXPECT_EQ(c.linkedSignalling(&net.e), sig.e.Id);

    // This CAI names 0x1F instead of the Id just assigned to sig. The entity must still get a
    // callback, and the check leaves open which of the assign return codes it carries.
    TestEntity stray(IDI_TYPE_NET);
    stray.request(c.requestFunc(), ASSIGN, {CAI, 1, 0x1F});
    run();
    ASSERT_EQ(stray.seen.size(), 1u);
    EXPECT_TRUE(idiIsAssignRc(stray.seen[0].rc));

    sig.e.Req = 0;
    sig.request(c.requestFunc(), REMOVE);
    run();
    ASSERT_EQ(sig.seen.size(), 2u);
    EXPECT_EQ(sig.seen[1].rc, OK);
    // The Id is looked up after the OK for REMOVE has come, so by that callback the controller
    // must have dropped the entity.
    EXPECT_EQ(c.findEntity(sig.e.Id), nullptr);
}

TEST_F(IdiControllerTest, WideIdAssign) {
    auto conf = cfg();
    conf.wideId = true;
    sim::IdiController c(&machine(), conf);
    TestEntity net(IDI_TYPE_NET);
    // With wide Ids the type is read from e_no and reserved2 too, and the constructor fills in
    // only Id. The type goes in the low byte and the high byte stays zero.
    net.e.e_no = 0x00;
    net.e.reserved2 = IDI_TYPE_NET;
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    uint16_t wide = idiEntityId(&sig.e, true);
    EXPECT_NE(wide >> 8, 0) << "wide Ids use the high byte";
    EXPECT_NE(wide, sig.e.Id);
    // The network ASSIGN names the signalling entity with two bytes, high first.
    net.request(c.requestFunc(), ASSIGN,
                {CAI, 2, static_cast<uint8_t>(wide >> 8), static_cast<uint8_t>(wide & 0xFF)});
    run();
    ASSERT_EQ(net.seen.size(), 1u);
    EXPECT_EQ(net.seen[0].rc, ASSIGN_OK);
    EXPECT_EQ(c.linkedSignalling(&net.e), wide);
}

TEST_F(IdiControllerTest, SecondRequestWhilePendingIsIgnored) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    // No time passes between the two calls, so the first request is still queued. The second is
    // counted and dropped without a callback of its own, which is why one callback is expected in
    // the end. Both carry no data, so refilling the buffers changes nothing for the first.
    sig.request(c.requestFunc(), ASSIGN);
    EXPECT_EQ(c.ignoredRequests(), 1);
    run();
    EXPECT_EQ(sig.seen.size(), 1u);
}

TEST_F(IdiControllerTest, CallbackMayCallTheRequestFunctionAgain) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    IdiRequestFunc f = c.requestFunc();
    sig.onCallback = [f](TestEntity& t) {
        // The size is 1 only in the callback for the ASSIGN. The answer to INDICATE_REQ makes it
        // 2, so the script stops there and does not go on sending requests for ever.
        if (t.seen.size() == 1) {
            t.e.Req = 0;
            t.request(f, INDICATE_REQ);
        }
    };
    sig.request(f, ASSIGN);
    run();
    ASSERT_EQ(sig.seen.size(), 2u);
    EXPECT_EQ(sig.seen[1].rc, OK);
    EXPECT_EQ(c.requests().back().req, INDICATE_REQ);
}

TEST_F(IdiControllerTest, NotReadyIsOfferedAgainAndDiscardDrops) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    int offers = 0;
    sig.onCallback = [&offers](TestEntity& t) {
        // A callback without an indication only brings a return code. It must not count as an
        // offer, and RNR has no meaning for it.
        if (!t.e.Ind) return;
        ++offers;
        // Offers 1 and 2 are refused and offer 3 is discarded, which ends CALL_IND. HANGUP is then
        // offer 4 and is discarded at once. It may not overtake the refused indication queued
        // before it.
        t.e.RNR = offers < 3 ? IDI_RNR_NOT_READY : IDI_RNR_DISCARD;
    };
    c.indicate(&sig.e, CALL_IND, {CPN, 2, 0x81, '1'});
    c.indicate(&sig.e, HANGUP, {});
    // These 50 ms have to cover two waits of reofferMs, since the third offer comes only after two
    // refusals.
    run();
    ASSERT_EQ(offers, 4); // CALL_IND three times, then HANGUP once
    // Index 0 is the ASSIGN answer, so the three offers of CALL_IND are at 1 to 3 and HANGUP is at
    // 4. A repeated offer brings the same indication again.
    EXPECT_EQ(sig.seen[1].ind, CALL_IND);
    EXPECT_EQ(sig.seen[3].ind, CALL_IND);
    EXPECT_EQ(sig.seen[4].ind, HANGUP);
    EXPECT_EQ(sig.seen[1].look, (std::vector<uint8_t>{CPN, 2, 0x81, '1'}));
    EXPECT_EQ(c.pendingIndications(), 0u);
}

// Work posted for later that has run is not remembered for ever: a long run
// of refusals, each offered again by work posted for later, leaves only a
// few tickets held.
TEST_F(IdiControllerTest, RetriesThatRanAreForgotten) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    int offers = 0;
    sig.onCallback = [&offers](TestEntity& t) {
        // The count goes up before the comparison, so offers 1 to 199 are refused and offer 200 is
        // discarded.
        if (t.e.Ind) t.e.RNR = ++offers < 200 ? IDI_RNR_NOT_READY : IDI_RNR_DISCARD;
    };
    c.indicate(&sig.e, CALL_IND, {CPN, 2, 0x81, '1'});
    // 199 refusals need 199 waits of reofferMs. One more period and 50 ms on top leave room for
    // the last offer to run.
    platform::Scheduler::instance().runFor(200 * c.config().reofferMs + 50);
    EXPECT_EQ(offers, 200);
    EXPECT_EQ(c.pendingIndications(), 0u);
    // The limit is small but not zero, as a few finished tickets may still be held. Keeping one
    // per retry would leave close to 200 here.
    EXPECT_LE(c.ticketsHeld(), 8u);
}

TEST_F(IdiControllerTest, LongIndicationIsCopiedIntoReceiveBuffers) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    TestEntity net(IDI_TYPE_NET);
    net.request(c.requestFunc(), ASSIGN, {CAI, 1, sig.e.Id});
    run();
    // The payload must be longer than IDI_LOOKAHEAD_MAX. Only then does the callback show a part
    // of the data with RState IDI_RSTATE_MORE and need buffers for the whole.
    std::vector<uint8_t> payload(1000);
    // Multiplying by 7 runs through all 256 byte values before the pattern repeats, so a copy that
    // is shifted or skips bytes does not compare equal.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    uint8_t target[1200] = {};
    // The copy is made after the callback has returned, so the descriptor and the target live in
    // the test body and not inside the script.
    IdiBuffer rb{sizeof target, {}, target};
    net.onCallback = [&rb](TestEntity& t) {
        // Buffers are handed over only when more data waits. The later callback with
        // IDI_RSTATE_COPIED reports the finished copy and must not offer them again.
        if (t.e.Ind && t.e.RState == IDI_RSTATE_MORE) {
            t.e.RBufs = &rb;
            t.e.RNum = 1;
            t.e.RNR = IDI_RNR_ACCEPT;
        }
    };
    c.indicate(&net.e, N_DATA, payload);
    run();
    ASSERT_EQ(net.seen.size(), 3u);
    EXPECT_EQ(net.seen[1].rstate, IDI_RSTATE_MORE);
    EXPECT_EQ(net.seen[1].len, 1000);
    EXPECT_EQ(net.seen[1].look.size(), IDI_LOOKAHEAD_MAX);
    EXPECT_EQ(net.seen[2].rstate, IDI_RSTATE_COPIED);
    EXPECT_EQ(std::memcmp(target, payload.data(), payload.size()), 0);
}

TEST_F(IdiControllerTest, TrapAndRemoval) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    // Removal gives the entity one last indication, SIG_REMOVED_IND, without a request from it.
    // After that neither requests nor indications may reach its callback.
    c.remove();
    run();
    ASSERT_EQ(sig.seen.size(), 2u);
    EXPECT_EQ(sig.seen[1].ind, SIG_REMOVED_IND);
    sig.e.Req = 0;
    sig.request(c.requestFunc(), INDICATE_REQ);
    run();
    EXPECT_EQ(sig.seen.size(), 2u) << "a removed controller answers nothing";
    // Nor does it indicate anything more: the entity may be freed by now.
    const uint8_t bytes[2] = {1, 2};
    std::vector<uint8_t> taken(bytes, bytes + 2);
    // All four ways to indicate are tried because each is a separate entry to the controller. The
    // count of pending indications checks that they are dropped at once and do not stay in a
    // queue.
    c.indicate(&sig.e, INFO_IND, {1, 2});
    c.indicateCopy(&sig.e, INFO_IND, bytes);
    c.indicateTaking(&sig.e, INFO_IND, taken);
    c.indicateWithRc(&sig.e, OK, INFO_IND, {1, 2});
    run();
    EXPECT_EQ(sig.seen.size(), 2u) << "a removed controller indicates nothing more";
    EXPECT_EQ(c.pendingIndications(), 0u);

    sim::IdiController t(&machine(), cfg());
    t.trap();
    ENTITY s{};
    s.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    idiSyncBytes(&s)[2] = DRIVER_STATUS_OK;
    // A trapped controller still answers the synchronous status request. Its owner learns of the
    // trap from byte 3, even though it asked with DRIVER_STATUS_OK.
    t.requestFunc()(&s);
    EXPECT_EQ(idiSyncBytes(&s)[3], DRIVER_STATUS_TRAPPED);
}

TEST_F(IdiControllerTest, ResetReconfigureAndPowerOff) {
    auto conf = cfg();
    conf.protocol = 9;
    sim::IdiController c(&machine(), conf);
    IdiRequestFunc f = c.requestFunc();
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(f, ASSIGN);
    run();
    ASSERT_EQ(c.assignedEntities(), 1u);

    ENTITY s{};
    s.Rc = IDI_SYNC_REQ_RECONFIGURE;
    idiSyncBytes(&s)[2] = DRIVER_STATUS_OK;
    // The protocol goes in at offset 4. Asking for 9, which the controller already has, is
    // answered OK but not counted; only the change to 7 makes reconfigures() go up to 1.
    idiSyncPutU32(&s, 4, 9);
    f(&s);
    EXPECT_EQ(idiSyncBytes(&s)[3], DRIVER_STATUS_OK) << "same protocol";
    s.Rc = IDI_SYNC_REQ_RECONFIGURE; // the answer overwrote the code
    idiSyncPutU32(&s, 4, 7);
    f(&s);
    EXPECT_EQ(idiSyncBytes(&s)[3], DRIVER_STATUS_OK) << "a new protocol is taken for the next reset";
    EXPECT_EQ(c.protocol(), 7u);
    EXPECT_EQ(c.reconfigures(), 1);

    // The answer and the state afterwards are separate things. A reset with DRIVER_STATUS_TRAPPED
    // echoes that mode but leaves the controller running, while DRIVER_STATUS_POWER_OFF both
    // answers and leaves it powered off.
    struct Case {
        uint8_t mode, answer, status;
    } cases[] = {
        {DRIVER_STATUS_TRAPPED, DRIVER_STATUS_TRAPPED, DRIVER_STATUS_OK},
        {DRIVER_STATUS_POWER_OFF, DRIVER_STATUS_POWER_OFF, DRIVER_STATUS_POWER_OFF},
        {DRIVER_STATUS_FULL_POWER, DRIVER_STATUS_OK, DRIVER_STATUS_OK},
        {0, DRIVER_STATUS_OK, DRIVER_STATUS_OK},
    };
    // One controller goes through all rows in order. The full power row must bring it back from
    // the power off before it, and the last row leaves it running for the shutdown check below.
    // All four count as resets.
    for (auto k : cases) {
        ENTITY r{};
        r.Rc = IDI_SYNC_REQ_RESET;
        idiSyncBytes(&r)[2] = k.mode;
        f(&r);
        EXPECT_EQ(idiSyncBytes(&r)[3], k.answer) << int(k.mode);
        EXPECT_EQ(r.Rc, OK);
        EXPECT_EQ(c.driverStatus(), k.status) << int(k.mode);
    }
    EXPECT_EQ(c.assignedEntities(), 0u) << "a reset starts the controller afresh";
    EXPECT_EQ(c.resets(), 4);

    // Powered off at shutdown: entity requests are no longer taken.
    ENTITY off{};
    off.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
    idiSyncBytes(&off)[2] = DRIVER_STATUS_POWER_OFF;
    f(&off);
    EXPECT_EQ(idiSyncBytes(&off)[3], DRIVER_STATUS_POWER_OFF);
    TestEntity late(IDI_TYPE_SIG);
    late.request(f, ASSIGN);
    run();
    EXPECT_TRUE(late.seen.empty());

    // Codes this model does not serve stay unanswered.
    ENTITY hook{};
    hook.Rc = IDI_SYNC_REQ_PORTDRV_HOOK;
    f(&hook);
    // A code that is not served leaves Rc as it was, whereas a served request overwrites it with
    // OK. This is how a caller can tell them apart.
    EXPECT_EQ(hook.Rc, IDI_SYNC_REQ_PORTDRV_HOOK);
}

// A return code on its way (held and released, or behind its gap) when the
// controller is reset is not given: the entity asked the controller that
// went, and its owner may already have let go of it.
TEST_F(IdiControllerTest, AReturnCodeOnItsWayAtAResetIsNotGiven) {
    struct Case {
        const char* name;
        bool hold;
    } cases[] = {{"held and released", true}, {"behind its gap", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::IdiController c(&machine(), cfg());
        IdiRequestFunc f = c.requestFunc();
        TestEntity sig(IDI_TYPE_SIG);
        sig.request(f, ASSIGN);
        run();
        ASSERT_EQ(sig.seen.size(), 1u);
        answerInTwo(c, k.hold);
        sig.request(f, INDICATE_REQ);
        // 5 ms are enough for OK_FC but less than the 20 ms gap, so the final OK is still to come
        // when the reset arrives.
        platform::Scheduler::instance().runFor(5);
        ASSERT_EQ(sig.seen.size(), 2u);
        EXPECT_EQ(sig.seen[1].rc, OK_FC);
        // Releasing only posts the OK. As the scheduler does not run before the reset, the code is
        // already on its way but not yet given.
        if (k.hold) c.releaseHeld(&sig.e);
        ENTITY r{};
        r.Rc = IDI_SYNC_REQ_RESET;
        idiSyncBytes(&r)[2] = DRIVER_STATUS_OK;
        f(&r);
        run();
        EXPECT_EQ(sig.seen.size(), 2u) << "no answer after the reset";
    }
}

// The indication that ends the DTMF tones is the controller's answer to a
// request: a reset before the tones are over takes it with the request, and
// an entity assigned afresh in the same record does not get it.
TEST_F(IdiControllerTest, TheDtmfIndicationOnItsWayAtAResetIsNotGiven) {
    sim::IdiController c(&machine(), cfg());
    IdiRequestFunc f = c.requestFunc();
    TestEntity net(IDI_TYPE_NET);
    net.request(f, ASSIGN);
    run();
    ASSERT_EQ(net.seen.size(), 1u);
    ASSERT_EQ(net.seen[0].rc, ASSIGN_OK);
    // Two digits of 100 ms tone and 50 ms pause: the indication 300 ms on.
    net.request(f, N_UDATA, {0x10, 100, 0, 50, 0, '1', '2'});
    // After 50 ms the request has its OK, while the indication is due only at 2 * (100 + 50) = 300
    // ms. The reset therefore falls between the two.
    platform::Scheduler::instance().runFor(50);
    ASSERT_EQ(net.seen.size(), 2u);
    EXPECT_EQ(net.seen[1].rc, OK);
    ENTITY r{};
    r.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&r)[2] = DRIVER_STATUS_OK;
    f(&r);
    // The record still holds the Id from before the reset, so the type is written back to make
    // this a first assign. The callback stays, so a leftover indication would be recorded in the
    // same list.
    net.e.Id = IDI_TYPE_NET;
    net.request(f, ASSIGN);
    platform::Scheduler::instance().runFor(50);
    ASSERT_EQ(net.seen.size(), 3u);
    ASSERT_EQ(net.seen[2].rc, ASSIGN_OK);
    // With the two waits of 50 ms before it, this passes 600 ms after the send, well beyond the
    // 300 ms at which the old indication was due.
    platform::Scheduler::instance().runFor(500);
    EXPECT_EQ(net.seen.size(), 3u) << "no DTMF indication from before the reset";
}

// Nor is anything on its way given once the controller stops answering
// (unloaded, powered off or trapped) without starting afresh: its owner lets
// go of the entities then.
TEST_F(IdiControllerTest, NothingOnItsWayIsGivenByAStoppedController) {
    enum class Way { Held, Gap, Dtmf };
    enum class Stop { Unload, PowerOff, Trap };
    struct Case {
        const char* name;
        Way way;
        Stop stop;
    } cases[] = {
        {"held, unloaded", Way::Held, Stop::Unload},     {"gap, unloaded", Way::Gap, Stop::Unload},
        {"dtmf, unloaded", Way::Dtmf, Stop::Unload},     {"held, powered off", Way::Held, Stop::PowerOff},
        {"gap, powered off", Way::Gap, Stop::PowerOff},  {"dtmf, powered off", Way::Dtmf, Stop::PowerOff},
        {"gap, trapped", Way::Gap, Stop::Trap},          {"dtmf, trapped", Way::Dtmf, Stop::Trap},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::IdiController c(&machine(), cfg());
        IdiRequestFunc f = c.requestFunc();
        TestEntity e(k.way == Way::Dtmf ? IDI_TYPE_NET : IDI_TYPE_SIG);
        e.request(f, ASSIGN);
        run();
        ASSERT_EQ(e.seen.size(), 1u);
        answerInTwo(c, k.way == Way::Held);
        if (k.way == Way::Dtmf)
            e.request(f, N_UDATA, {0x10, 100, 0, 50, 0, '1'}); // its indication 150 ms on
        else
            e.request(f, INDICATE_REQ);
        platform::Scheduler::instance().runFor(5);
        // The two callbacks are the ASSIGN answer and the first code of the request: OK_FC for the
        // held and gap ways, OK for the DTMF send. What is still due must not arrive later.
        ASSERT_EQ(e.seen.size(), 2u);
        if (k.way == Way::Held) c.releaseHeld(&e.e);
        ENTITY r{};
        // Unloading and powering off use the same mode byte but different requests: a reset for
        // the first, a driver status request for the second. Both must drop what is on its way, as
        // must a trap, which comes from the controller itself.
        if (k.stop == Stop::Unload) {
            r.Rc = IDI_SYNC_REQ_RESET;
            idiSyncBytes(&r)[2] = DRIVER_STATUS_POWER_OFF;
            f(&r);
        } else if (k.stop == Stop::PowerOff) {
            r.Rc = IDI_SYNC_REQ_XDI_DRIVER_STATUS;
            idiSyncBytes(&r)[2] = DRIVER_STATUS_POWER_OFF;
            f(&r);
        } else {
            c.trap();
        }
        platform::Scheduler::instance().runFor(500);
        EXPECT_EQ(e.seen.size(), 2u) << "nothing after the controller stopped";
    }
}

TEST_F(IdiControllerTest, ReturnCodeAndIndicationInOneCallback) {
    sim::IdiController c(&machine(), cfg());
    TestEntity sig(IDI_TYPE_SIG);
    sig.request(c.requestFunc(), ASSIGN);
    run();
    c.indicateWithRc(&sig.e, OK, INFO_IND, {0x28, 1, 'x'});
    run();
    // The count is 2 and not 3: the code and the indication share a single callback. An entity
    // must therefore look at both Rc and Ind each time and not stop at the first one set.
    ASSERT_EQ(sig.seen.size(), 2u);
    EXPECT_EQ(sig.seen[1].rc, OK);
    EXPECT_EQ(sig.seen[1].ind, INFO_IND);
}

TEST(IdiElements, StrictShiftsAndBounds) {
    // Locking shift to code set 6 moves every element behind it; a
    // non-locking one only the next.
    const uint8_t locking[] = {0x96, 0x01, 0x02, 0x00, 0x00, 0x6C, 0x01, 0xFF};
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(locking, sizeof locking, &els, &why));
    ASSERT_EQ(els.size(), 2u);
    EXPECT_EQ(els[0].codeset, 6);
    EXPECT_EQ(els[1].codeset, 6) << "OAD behind a locking shift is not in code set 0";
    // 0x9E has bit 3 set, so only element 0x01 is in code set 6 and 0x6C is back in 0. The closing
    // 0xA1 has its top bit set and stands alone without a length byte.
    const uint8_t once[] = {0x9E, 0x01, 0x02, 0x00, 0x00, 0x6C, 0x01, 0xFF, 0xA1};
    els.clear();
    ASSERT_TRUE(sim::idiParseElements(once, sizeof once, &els, &why));
    ASSERT_EQ(els.size(), 3u);
    EXPECT_EQ(els[0].codeset, 6);
    EXPECT_EQ(els[1].codeset, 0);
    EXPECT_TRUE(els[2].singleByte);
    // The length says 5 but only two bytes follow, so the whole parse fails.
    const uint8_t overrun[] = {0x70, 0x05, '1', '2'};
    els.clear();
    EXPECT_FALSE(sim::idiParseElements(overrun, sizeof overrun, &els, &why));
    // The first element is complete, yet the shift at the end has no element to act on, and that
    // alone makes the parse fail.
    const uint8_t dangling[] = {0x04, 0x02, 0x88, 0x90, 0x96};
    els.clear();
    EXPECT_FALSE(sim::idiParseElements(dangling, sizeof dangling, &els, &why));
    const uint8_t noLength[] = {0x04};
    els.clear();
    EXPECT_FALSE(sim::idiParseElements(noLength, sizeof noLength, &els, &why));
}

// An entity taken away by UREMOVE while an answer (behind its gap, just
// released from hold, or kept back to come late) or the end of a DTMF send
// was on its way, and assigned again at once, gets nothing of its earlier
// request.
TEST_F(IdiControllerTest, NothingOnItsWayReachesTheEntityAssignedAgain) {
    enum class Way { Held, Gap, Late, Dtmf };
    for (Way way : {Way::Held, Way::Gap, Way::Late, Way::Dtmf}) {
        SCOPED_TRACE(way == Way::Held ? "held" : way == Way::Gap ? "gap" : way == Way::Late ? "late" : "dtmf");
        sim::IdiController c(&machine(), cfg());
        IdiRequestFunc f = c.requestFunc();
        TestEntity e(way == Way::Dtmf ? IDI_TYPE_NET : IDI_TYPE_SIG);
        e.request(f, ASSIGN);
        run();
        ASSERT_EQ(e.seen.size(), 1u);
        answerInTwo(c, way == Way::Held);
        if (way == Way::Late) c.leaveUnanswered(INDICATE_REQ, 1, 0, 20); // its codes 20 ms on
        if (way == Way::Dtmf)
            e.request(f, N_UDATA, {0x10, 100, 0, 50, 0, '1'}); // its indication 150 ms on
        else
            e.request(f, INDICATE_REQ); // its final OK 20 ms on, or once released
        platform::Scheduler::instance().runFor(5);
        // For the late way even the first return code is kept back for 20 ms, so after 5 ms only
        // the ASSIGN answer is there. The other ways already have the first code of their request.
        const size_t before = way == Way::Late ? 1 : 2;
        ASSERT_EQ(e.seen.size(), before);
        if (way == Way::Held) c.releaseHeld(&e.e); // its OK posted for now
        const uint8_t type = way == Way::Dtmf ? IDI_TYPE_NET : IDI_TYPE_SIG;
        // UREMOVE takes effect inside the call: Id is 0 at once, no time has to pass, and no
        // callback is given for it. The count below relies on that.
        e.request(f, UREMOVE);
        ASSERT_EQ(e.e.Id, 0);
        e.e = ENTITY{}; // the record made ready again, as for a first assign
        e.e.Id = type;
        e.e.callback = TestEntity::cb;
        e.request(f, ASSIGN);
        platform::Scheduler::instance().runFor(500);
        EXPECT_EQ(e.seen.size(), before + 1) << "only the new assign's answer";
        // If the new ASSIGN were not answered, the check above has already failed, and this guard
        // keeps the next line from reading past the end of seen.
        if (e.seen.size() > before) {
            EXPECT_EQ(e.seen[before].rc, ASSIGN_OK);
        }
    }
}

// Indications still queued when the controller traps (one the entity
// refused, to be offered again; a copy held back and finished, posted for
// now) are not given to the entities its owner then lets go of.
TEST_F(IdiControllerTest, QueuedIndicationsAreNotGivenByATrappedController) {
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "finished copy" : "refused");
        sim::IdiController c(&machine(), cfg());
        IdiRequestFunc f = c.requestFunc();
        // The entity is on the heap so that it can be deleted while the controller still exists,
        // as an owner would do after a trap. A callback given later would then touch freed memory.
        auto* e = new TestEntity(IDI_TYPE_SIG);
        e->request(f, ASSIGN);
        run();
        ASSERT_EQ(e->seen.size(), 1u);
        int offers = 0;
        uint8_t target[64] = {};
        IdiBuffer rb{sizeof target, {}, target};
        e->onCallback = [&offers, &rb, copy](TestEntity& t) {
            // Return codes and the report of a finished copy also come through here. Neither is an
            // offer, and RNR is set only in reply to one.
            if (!t.e.Ind || t.e.RState == IDI_RSTATE_COPIED) return;
            ++offers;
            t.e.RNR = copy ? IDI_RNR_ACCEPT : IDI_RNR_NOT_READY;
            if (copy) {
                t.e.RBufs = &rb;
                t.e.RNum = 1;
            }
        };
        // While copies are held, an accepted indication stays queued across the run below, until
        // finishCopies posts its completion. No time passes between that and the trap, so the
        // completion is still waiting then.
        c.setHoldCopies(copy);
        c.indicate(&e->e, CALL_IND, {CPN, 2, 0x81, '1'});
        run();
        ASSERT_GE(offers, 1);
        if (copy) c.finishCopies();
        c.trap();
        e->request(f, UREMOVE);
        EXPECT_EQ(e->e.Id, 0);
        delete e;
        // Ten re-offer periods and 50 ms give a leftover retry or completion ample time to run.
        // The entity is gone, so only the controller's queue can be checked afterwards.
        platform::Scheduler::instance().runFor(10 * c.config().reofferMs + 50);
        EXPECT_EQ(c.pendingIndications(), 0u);
    }
}
