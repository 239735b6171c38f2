// Entities and the scheduler on a started stack: test IDI users, the
// signalling and network-layer stand-ins, and test tasks.
#include "tests/softstack/idi_user.h"
#include "tests/softstack/softstack_fixture.h"

#include <algorithm>
#include <iterator>

namespace {

// A signalling entity and, over its B-channel resource, a network entity
// carried by the raw layer 2.
struct Call {
    IdiUser sig{IDI_TYPE_SIG};
    IdiUser net{IDI_TYPE_NET};
    uint8_t sigId = 0;
};

// A task of the test serving the management entity type: assigns get a new
// Id; other requests are answered as the test says.
// An entity type no task of the stack serves: the test task serves it.
constexpr uint8_t kTestType = 0x60;

struct TestTask {
    StackTask task{};
    std::vector<uint8_t> answers; // return codes for the next requests (empty: OK)
    bool consumeOnly = false;     // take requests without answering
    int runs = 0;
    bool keepBusy = false;        // leave a message in its input queue every run
    static TestTask* self;
    static void run(StackTask* t) {
        TestTask& me = *self;
        ++me.runs;
        while (MsgBuf* m = msg_queue_pop(&t->input)) msg_free(m);
        if (me.keepBusy) {
            if (MsgBuf* m = msg_alloc_append(&t->input)) {
                msg_set_code(m, 0);
                msg_set_length(m, 0);
            }
        }
        if (!ent_table.cur_req || stack_task_for_id(ent_table.cur_id) != t) return;
        uint8_t id = ent_table.cur_id;
        uint8_t ch = ent_table.cur_ch;
        if (!idiIdAssigned(id)) {
            ent_send_rc(CREATEID(kTestType), ch, ASSIGN_OK);
            return;
        }
        if (me.consumeOnly) {
            ent_req_done();
            return;
        }
        uint8_t rc = OK;
        if (!me.answers.empty()) {
            rc = me.answers.front();
            me.answers.erase(me.answers.begin());
        }
        ent_send_rc(id, ch, rc);
    }
    TestTask() {
        self = this;
        task.callback = run;
        task.id = kTestType;
    }
};
TestTask* TestTask::self = nullptr;

class EntityStackTest : public StackTest {
  protected:
    // Assigns the signalling entity, gives its Id a B-channel resource and
    // the network entity a raw layer 2 over it.
    void connect(Call& c) {
        c.sig.request(ASSIGN);
        settle(40);
        ASSERT_EQ(c.sig.rcs(), std::vector<uint8_t>{ASSIGN_OK});
        c.sigId = c.sig.e().Id;
        ASSERT_TRUE(BAssign(c.sigId, 16, 1, 2140, nullptr, nullptr, nullptr));
        BSwitchOn(c.sigId, 1, nullptr);
        NlBinding& b = nl_bindings.entries[nl_bindings.count++];
        b = NlBinding{c.sigId, 3, 1, nullptr};
        c.net.request(ASSIGN);
        settle(40);
        ASSERT_EQ(c.net.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    }
    std::vector<uint8_t> pattern(size_t n) {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 7 + 3);
        return v;
    }
};

} // namespace

TEST_F(EntityStackTest, SignallingLinesComeUpListeningAndLeave) {
    IdiUser u(IDI_TYPE_SIG);
    u.request(ASSIGN);
    settle(0);
    ASSERT_EQ(u.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(u.e().Id, 0x02); // 0x01 is the D channel's
    u.request(LISTEN_REQ);
    settle(0);
    u.request(REMOVE);
    settle(0);
    EXPECT_EQ(u.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK, OK}));
    EXPECT_EQ(u.e().Id, 0);
    EXPECT_EQ(ent_table.count, 0);
    EXPECT_EQ(IdTable[0x02], kIdFree);
    // The data link of layer 3 runs over the D-channel resource.
    ASSERT_NE(l3_data_link(), nullptr);
    EXPECT_EQ(l3_data_link()->l2->channel_key, l2_line_d_id(0));
}

// UREMOVE gets no return code: the entity leaves its slot, the Id map and
// its Id at once, so that its user may let the record go (its Id 0) and
// nothing of the stack reaches it afterwards.
TEST_F(EntityStackTest, UserRemoveLetsGoOfTheEntityWithoutAnAnswer) {
    Call c;
    connect(c);
    for (IdiUser* u : {&c.net, &c.sig}) {
        SCOPED_TRACE(u == &c.net ? "network" : "signalling");
        const uint8_t id = u->e().Id;
        const uint8_t slot = u->e().e_no;
        const uint8_t count = ent_table.count;
        u->request(UREMOVE);
        settle(20);
        EXPECT_EQ(u->rcs(), std::vector<uint8_t>{ASSIGN_OK});
        EXPECT_EQ(u->e().Id, 0);
        EXPECT_EQ(ent_table.slots[slot], nullptr);
        EXPECT_EQ(ent_table.id_map[id], 0);
        EXPECT_EQ(ent_table.count, count - 1);
        EXPECT_EQ(ent_table.ring_head, 0);
        EXPECT_EQ(IdTable[id], kIdFree);
    }
    EXPECT_EQ(nl_find_instance(c.sigId), nullptr);
}

// A UREMOVE sent while the entity's ASSIGN still waits in the ring (a
// controller removed right after a channel asked for its entities) takes the
// assign with it: nothing answers, no Id is created, the entity's Id is 0 and
// its slot comes back, whichever task serves the type (or none).
TEST_F(EntityStackTest, UserRemoveOfAQueuedAssignTakesTheAssignWithIt) {
    auto freeIds = [] { return std::count(std::begin(IdTable), std::end(IdTable), kIdFree); };
    const auto idsBefore = freeIds();
    for (uint8_t type : {IDI_TYPE_SIG, IDI_TYPE_NET, IDI_TYPE_MAN, uint8_t(0x40)}) {
        SCOPED_TRACE(int(type));
        IdiUser u(type);
        u.request(ASSIGN);
        ASSERT_EQ(ent_table.count, 1);
        u.request(UREMOVE);
        settle(20);
        EXPECT_TRUE(u.rcs().empty());
        EXPECT_EQ(u.e().Id, 0);
        EXPECT_EQ(ent_table.count, 0);
        EXPECT_EQ(ent_table.slots[u.e().e_no], nullptr);
        EXPECT_EQ(ent_table.ring_head, 0);
        EXPECT_EQ(freeIds(), idsBefore);
    }
}

TEST_F(EntityStackTest, ASixHundredByteIndicationComesIn270270And60) {
    Call c;
    connect(c);
    auto data = pattern(600);
    softtest::softChannelReceive(&provider(), c.sigId, data);
    settle(20);
    std::vector<IdiEvent> pieces;
    for (auto& ev : c.net.events)
        if (!ev.rc) pieces.push_back(ev);
    ASSERT_EQ(pieces.size(), 3u);
    const uint16_t sizes[] = {270, 270, 60}, totals[] = {600, 330, 60}, states[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].code, N_DATA);
        EXPECT_EQ(pieces[i].data.size(), sizes[i]);
        EXPECT_EQ(pieces[i].rdatalen, totals[i]);
        EXPECT_EQ(pieces[i].rstate, states[i]);
    }
    EXPECT_EQ(c.net.received, data);
    // Every message taken lowered held_bytes again.
    EXPECT_EQ(nl_find_instance(c.sigId)->l2->held_bytes, 0);

    // Through receive buffers: the first look-ahead offers them; a buffer
    // without data pointer would skip, here all have one.
    c.net.received.clear();
    c.net.events.clear();
    c.net.offer = {500, 50, 200};
    softtest::softChannelReceive(&provider(), c.sigId, data);
    settle(20);
    ASSERT_EQ(c.net.events.size(), 2u);
    EXPECT_EQ(c.net.events[0].rstate, IDI_RSTATE_MORE);
    EXPECT_EQ(c.net.events[1].rstate, IDI_RSTATE_COPIED);
    EXPECT_EQ(c.net.e().RNum, 3);
    EXPECT_EQ(c.net.received, data);
}

TEST_F(EntityStackTest, NotReadyKeepsTheDataForTheNextTry) {
    Call c;
    connect(c);
    auto data = pattern(100);
    c.net.rnr = IDI_RNR_NOT_READY;
    softtest::softChannelReceive(&provider(), c.sigId, data);
    settle(20);
    EXPECT_TRUE(c.net.received.empty());
    c.net.rnr = IDI_RNR_ACCEPT;
    settle(60);
    EXPECT_EQ(c.net.received, data);
}

TEST_F(EntityStackTest, DataRequestsGoOutOverTheLayerTwoInstance) {
    Call c;
    connect(c);
    auto data = pattern(100);
    c.net.request(N_DATA, data);
    settle(20);
    EXPECT_EQ(c.net.rcs().back(), OK);
    softtest::SoftChannel* ch = softtest::softChannelOf(&provider(), c.sigId);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(ch->lineOut.size(), 1u);
    EXPECT_EQ(ch->lineOut[0], data);
}

TEST_F(EntityStackTest, FlowControlAnswersOkFcThenOk) {
    Call c;
    connect(c);
    softtest::SoftChannel* ch = softtest::softChannelOf(&provider(), c.sigId);
    provider().lineRunning = false; // frames stay in the transmitter
    c.net.request(N_DATA, pattern(2900));
    settle(20);
    EXPECT_EQ(c.net.rcs().back(), OK_FC);
    L2Instance* l2 = nl_find_instance(c.sigId)->l2;
    EXPECT_TRUE(l2->flow_stopped);
    EXPECT_EQ(ch->tx.size(), 1u);
    provider().lineRunning = true;
    settle(60);
    EXPECT_EQ(c.net.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC, OK}));
    EXPECT_FALSE(l2->flow_stopped);
    EXPECT_EQ(l2->outstanding, 0);
}

// A UREMOVE while an earlier request of the entity still owes its answer
// (a disconnect taken behind a data request that got OK_FC, on a line that
// no longer sends): nothing would ever end that pending state, so the
// UREMOVE is not held back by it. The entity goes at once, without an
// answer, and the final OK never comes to it.
TEST_F(EntityStackTest, UserRemoveIsServedWhileAnAnswerIsOwed) {
    Call c;
    connect(c);
    provider().lineRunning = false; // frames stay in the transmitter
    c.net.request(N_DATA, pattern(2900));
    settle(20);
    ASSERT_EQ(c.net.rcs().back(), OK_FC);
    c.net.request(N_DISC);
    settle(20);
    // Its OK goes with the final OK of the data that still waits.
    ASSERT_EQ(c.net.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC}));
    ASSERT_TRUE(c.net.e().More & ENT_MORE_PENDING);
    const uint8_t id = c.net.e().Id;
    const uint8_t slot = c.net.e().e_no;
    c.net.request(UREMOVE);
    settle(20);
    EXPECT_EQ(c.net.e().Id, 0);
    EXPECT_EQ(ent_table.slots[slot], nullptr);
    EXPECT_EQ(ent_table.id_map[id], 0);
    EXPECT_EQ(ent_table.ring_head, 0);
    EXPECT_EQ(IdTable[id], kIdFree);
    EXPECT_EQ(nl_find_instance(c.sigId), nullptr);
    provider().lineRunning = true;
    settle(60);
    EXPECT_EQ(c.net.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC}));
}

TEST_F(EntityStackTest, AnOverTakingRequestTakesTheFinalOkOfAnOkFc) {
    TestTask t;
    ASSERT_TRUE(stack_register_task(&t.task));
    IdiUser u(kTestType);
    u.request(ASSIGN);
    settle(0);
    ASSERT_EQ(u.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    uint8_t id = u.e().Id;
    // Without an overtaking request the final OK is delivered.
    t.answers = {OK_FC};
    u.request(N_DATA);
    settle(0);
    EXPECT_EQ(u.rcs().back(), OK_FC);
    ent_table.hold = 1;
    ent_send_rc(id, 0, OK);
    ent_table.hold = 0;
    EXPECT_EQ(u.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC, OK}));
    // A further request taken meanwhile: the OK answering it ends the wait
    // and is not delivered.
    t.answers = {OK_FC, OK};
    u.request(N_DATA);
    settle(0);
    u.request(N_DATA);
    settle(20);
    EXPECT_EQ(u.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC, OK, OK_FC}));
    EXPECT_EQ(ent_table.fc_wait[0], 0);
}

// The final OK of an OK_FC that arrives while the entity's next request
// still waits in the ring ends the entity's pending state; a request sent
// after it must not link the slot into the ring a second time, or the
// requests queued behind it fall out of the ring and are never served.
TEST_F(EntityStackTest, ARequestAfterAnEarlyFinalOkKeepsTheRingWhole) {
    TestTask t;
    ASSERT_TRUE(stack_register_task(&t.task));
    IdiUser u(kTestType), v(kTestType);
    u.request(ASSIGN);
    stack_service(adapter(), 1);
    v.request(ASSIGN);
    stack_service(adapter(), 1);
    ASSERT_EQ(u.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    ASSERT_EQ(v.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    t.answers = {OK_FC};
    u.request(N_DATA);
    stack_service(adapter(), 1);
    ASSERT_EQ(u.rcs().back(), OK_FC);
    // The next data request of u, then one of v behind it; no pass yet.
    u.request(N_DATA);
    v.request(N_DATA);
    // The final OK of u's first request comes now.
    ent_table.hold = 1;
    ent_send_rc(u.e().Id, 0, OK);
    ent_table.hold = 0;
    ASSERT_EQ(u.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC, OK}));
    u.request(N_DATA);
    for (int i = 0; i < 4; ++i) stack_service(adapter(), 1);
    EXPECT_EQ(u.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK_FC, OK, OK}));
    EXPECT_EQ(v.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
    EXPECT_EQ(ent_table.ring_head, 0);
    // v is not left pending: its next request is served.
    v.request(N_DATA);
    stack_service(adapter(), 1);
    EXPECT_EQ(v.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK, OK}));
}

TEST_F(EntityStackTest, ANetworkEntityRemoveIsDeliveredOnlyWithKindEight) {
    Call c;
    connect(c);
    uint8_t id = c.net.e().Id;
    uint8_t slot = c.net.e().e_no;
    // The rule itself: a plain OK to a network entity's REMOVE stays back.
    ent_table.slot_flags[slot] |= ENT_SLOT_REMOVING;
    ent_table.slot_type[slot] = IDI_TYPE_NET;
    ent_send_rc(id, 0, OK);
    EXPECT_EQ(c.net.rcs().size(), 1u);
    EXPECT_EQ(ent_table.slots[slot], &c.net.e());
    ent_table.slot_flags[slot] = 0;
    // Through the network layer: it completes with kind 8.
    c.net.request(REMOVE);
    settle(20);
    EXPECT_EQ(c.net.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
    EXPECT_EQ(ent_table.slots[slot], nullptr);
    EXPECT_EQ(nl_find_instance(c.sigId), nullptr);
}

TEST_F(EntityStackTest, AnUnservedTypeGetsE7AndLeavesNoSlot) {
    IdiUser u(0x40);
    u.request(ASSIGN);
    settle(0);
    EXPECT_EQ(u.rcs(), std::vector<uint8_t>{0xE7});
    EXPECT_EQ(u.e().Id, 0x5F);
    EXPECT_EQ(u.e().RcCh, 0);
    EXPECT_EQ(ent_table.count, 0);
}

TEST_F(EntityStackTest, TheFortiethAssignGetsSevenWithoutCallback) {
    std::vector<std::unique_ptr<IdiUser>> users;
    for (int i = 0; i < 40; ++i) users.push_back(std::make_unique<IdiUser>(0x40));
    for (int i = 0; i < 39; ++i) users[i]->request(ASSIGN);
    EXPECT_EQ(ent_table.count, 39);
    clearRecords();
    users[39]->request(ASSIGN);
    EXPECT_EQ(users[39]->e().Rc, OUT_OF_RESOURCES);
    EXPECT_TRUE(users[39]->events.empty());
    EXPECT_EQ(countLines(records(), "VEOutOfEntities "), 1);
    // The 39 are answered; with no task to run, a pass hands out one.
    settle(39 * 20);
    for (int i = 0; i < 39; ++i) EXPECT_EQ(users[i]->rcs(), std::vector<uint8_t>{0xE7});
    EXPECT_EQ(ent_table.count, 0);
}

TEST_F(EntityStackTest, ASecondRequestWaitsForTheNextTrigger) {
    IdiUser a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    a.request(ASSIGN);
    b.request(ASSIGN);
    settle(0); // the zero-delay timer's pass
    EXPECT_EQ(a.rcs().size(), 1u);
    EXPECT_TRUE(b.rcs().empty());
    settle(19);
    EXPECT_TRUE(b.rcs().empty());
    settle(1); // the tick
    EXPECT_EQ(b.rcs().size(), 1u);
}

// With the card gone (a USB adapter unplugged, a PCMCIA card pulled) the
// tick no longer runs; requests still queued behind the one a pass handed
// out are answered all the same, each user's without waiting for another
// user's next request.
TEST_F(EntityStackTest, RequestsQueuedAfterTheCardWentAreAllAnswered) {
    ClearDevicePresent();
    settle(kStackTickMs); // the tick's last pass: it is not armed again
    ASSERT_EQ(sys_TimerActive(&stack_sched.tick_timer), 0);
    IdiUser a(IDI_TYPE_SIG), b(IDI_TYPE_SIG), c(IDI_TYPE_SIG);
    a.request(ASSIGN);
    b.request(ASSIGN);
    c.request(ASSIGN);
    settle(10 * kStackTickMs);
    EXPECT_EQ(a.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(b.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(c.rcs(), std::vector<uint8_t>{ASSIGN_OK});
    // Nothing waits any more: the tick stays off.
    settle(kStackTickMs);
    EXPECT_EQ(sys_TimerActive(&stack_sched.tick_timer), 0);
    a.request(REMOVE);
    b.request(REMOVE);
    c.request(REMOVE);
    settle(10 * kStackTickMs);
    for (IdiUser* u : {&a, &b, &c}) {
        EXPECT_EQ(u->rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
        EXPECT_EQ(u->e().Id, 0);
    }
    EXPECT_EQ(ent_table.count, 0);
    EXPECT_EQ(ent_table.ring_head, 0);
}

TEST_F(EntityStackTest, APassEnteredWhileOneRunsReturnsAtOnce) {
    IdiUser a(IDI_TYPE_SIG);
    bool nested = false;
    size_t before = 0;
    a.onEvent = [&](IdiUser& u) {
        if (nested) return;
        nested = true;
        // From the callback (inside the pass): a new request and a pass.
        u.request(LISTEN_REQ);
        before = u.events.size();
        stack_service(adapter(), 1);
        EXPECT_EQ(u.events.size(), before);
    };
    a.request(ASSIGN);
    settle(0);
    EXPECT_TRUE(nested);
    settle(0); // the zero-delay timer armed by the request
    EXPECT_EQ(a.rcs(), (std::vector<uint8_t>{ASSIGN_OK, OK}));
}

TEST_F(EntityStackTest, ABusyTaskRunsFourCyclesAPass) {
    TestTask t;
    t.keepBusy = true;
    ASSERT_TRUE(stack_register_task(&t.task));
    task_schedule(&t.task);
    stack_service(adapter(), 1);
    EXPECT_EQ(t.runs, 4);
    stack_service(adapter(), 1);
    EXPECT_EQ(t.runs, 8);
    t.keepBusy = false;
    stack_service(adapter(), 1);
    EXPECT_EQ(t.runs, 9);
    while (MsgBuf* m = msg_queue_pop(&t.task.input)) msg_free(m);
    // Requests: at most four per pass while the task stays busy.
    t.keepBusy = true;
    std::vector<std::unique_ptr<IdiUser>> users;
    for (int i = 0; i < 6; ++i) {
        users.push_back(std::make_unique<IdiUser>(kTestType));
        users.back()->request(ASSIGN);
    }
    stack_service(adapter(), 1);
    int answered = 0;
    for (auto& u : users) answered += int(u->rcs().size());
    EXPECT_EQ(answered, 4);
    t.keepBusy = false;
    stack_service(adapter(), 1);
    stack_service(adapter(), 1);
    answered = 0;
    for (auto& u : users) answered += int(u->rcs().size());
    EXPECT_EQ(answered, 6);
    while (MsgBuf* m = msg_queue_pop(&t.task.input)) msg_free(m);
    task_schedule(&t.task);
    stack_service(adapter(), 1);
}

TEST_F(EntityStackTest, RequestZeroAndUnservedIdsAreAnswered) {
    IdiUser u(IDI_TYPE_SIG);
    u.request(ASSIGN);
    settle(0);
    // A request code 0 in the ring: 2 for an assigned Id.
    u.e().Req = 0;
    StackLock();
    ent_request(&u.e());
    StackUnlock();
    stack_service(adapter(), 1);
    EXPECT_EQ(u.rcs().back(), WRONG_COMMAND);
    // An assigned Id that no task serves: 3.
    IdiUser m(IDI_TYPE_SIG);
    m.request(ASSIGN);
    settle(0);
    IdTable[m.e().Id] = 0x66; // owned by nobody
    m.request(LISTEN_REQ);
    settle(0);
    EXPECT_EQ(m.rcs().back(), WRONG_ID);
}

// A removal stops the tick while a pass is running (another processor): the
// pass's own re-arm at its end must leave the tick stopped, and no further pass
// may run.
struct StoppingTask {
    StackTask task{};
    PassiveAdapter* adapter = nullptr;
    int runs = 0;
    static StoppingTask* self;
    static void run(StackTask* t) {
        ++self->runs;
        StopTickTimer(self->adapter);
        task_schedule(t); // would run again in a later pass
    }
};
StoppingTask* StoppingTask::self = nullptr;

TEST_F(EntityStackTest, ATickStoppedDuringItsPassIsNotArmedAgain) {
    StoppingTask t;
    StoppingTask::self = &t;
    t.task.callback = StoppingTask::run;
    t.task.id = kTestType;
    t.adapter = adapter();
    ASSERT_TRUE(stack_register_task(&t.task));
    task_schedule(&t.task);
    settle(kStackTickMs); // the tick's pass runs the task, which stops the tick
    const int firstPass = t.runs;
    EXPECT_GE(firstPass, 1);
    EXPECT_EQ(stack_sched.tick_stopped, 1);
    EXPECT_EQ(sys_TimerActive(&stack_sched.tick_timer), 0);
    settle(10 * kStackTickMs);
    EXPECT_EQ(t.runs, firstPass);
    // An explicit start arms it again.
    StartTickTimer(adapter());
    settle(kStackTickMs);
    EXPECT_GT(t.runs, firstPass);
    StoppingTask::self = nullptr;
}
