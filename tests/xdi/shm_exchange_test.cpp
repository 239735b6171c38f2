// Requests, return codes and indications of one active controller crossing a
// simulated card's shared memory, and the controller's request door.
#include "sim/shm_card.h"
#include "tests/sys/sys_fixture.h"
#include "xdi/io_adapter.h"

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

struct User;
std::map<const ENTITY*, User*> g_users;

// One IDI user entity with the answers it saw.
struct User {
    ENTITY e{};
    std::vector<uint8_t> rcs;
    std::vector<std::vector<uint8_t>> inds; // complete indications
    std::vector<uint8_t> lookAheadStates;
    uint8_t rnr = 0;      // answer to the next look-ahead
    int notReadyLeft = 0; // look-aheads answered RNR 1
    uint8_t rx[2048] = {};
    IdiBuffer rbuf{};
    IdiBuffer xbuf{};
    std::vector<uint8_t> tx;
    std::function<void(User*)> onRc;

    explicit User(uint8_t type) {
        e.Id = type;
        e.callback = callback;
        g_users[&e] = this;
    }
    ~User() { g_users.erase(&e); }
    User(const User&) = delete;
    User& operator=(const User&) = delete;
    static void callback(ENTITY* ent) {
        User* u = g_users.at(ent);
        if (ent->RState == IDI_RSTATE_RC) {
            u->rcs.push_back(ent->Rc);
            if (u->onRc) u->onRc(u);
            return;
        }
        if (ent->RNum == 0 && ent->RIndex == 0xFF) { // look-ahead
            u->lookAheadStates.push_back(ent->RState);
            if (u->notReadyLeft > 0) {
                --u->notReadyLeft;
                ent->RNR = IDI_RNR_NOT_READY;
                return;
            }
            ent->RNR = u->rnr;
            u->rbuf = IdiBuffer{static_cast<uint16_t>(sizeof u->rx), {}, u->rx};
            ent->RBufs = &u->rbuf;
            ent->RNum = 1;
            return;
        }
        if (ent->RState == IDI_RSTATE_COPIED) u->inds.emplace_back(u->rx, u->rx + u->rbuf.length);
    }
    void send(uint8_t req, std::vector<uint8_t> data, uint8_t ch = 0) {
        tx = std::move(data);
        xbuf = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xbuf;
        e.XCount = tx.empty() ? 0 : 1;
        e.Req = req;
        e.ReqCh = ch;
        xdiRequestStubs[0](&e);
    }
};

int g_miniport;

class XdiExchangeTest : public SysTest {
protected:
    void SetUp() override {
        SysTest::SetUp();
        wmpAdapters[0].mpHandle = &g_miniport;
        card_ = std::make_unique<sim::SharedMemoryCard>(&machine(), cardConfig());
        a_ = std::make_unique<IoAdapter>();
        std::strcpy(a_->Name, "XDI-TEST");
        a_->ram = card_->ram();
        a_->ramLength = card_->ramSize();
        a_->features = 1;
        a_->cardType = 42;
        a_->serialNumber = 4711;
        xdiUseSharedMemory(a_.get());
        ASSERT_EQ(xdiAdapterInit(a_.get(), table_, 32), 0);
        a_->running = 1;
        xdiAdapterTable[0] = a_.get();
        // The interrupt's deferred routine schedules the controller's deferred call.
        card_->onInterrupt([this] {
            auto& s = platform::Scheduler::instance();
            s.postDriverWork(s.now(), &machine(), nullptr, platform::RunLevel::Dispatch,
                             [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "card interrupt");
        });
    }
    void TearDown() override {
        xdiAdapterTable[0] = nullptr;
        xdiAdapterCleanup(a_.get());
        card_.reset();
        SysTest::TearDown();
    }
    virtual sim::SharedMemoryCard::Config cardConfig() { return {}; }
    void run(uint64_t ms = 20) { platform::Scheduler::instance().runFor(ms); }
    void assign(User& u) {
        u.send(ASSIGN, {});
        run();
        ASSERT_EQ(u.rcs.size(), 1u);
        ASSERT_EQ(u.rcs.back(), ASSIGN_OK);
        u.rcs.clear();
    }

    std::unique_ptr<sim::SharedMemoryCard> card_;
    std::unique_ptr<IoAdapter> a_;
    XdiEntitySlot table_[32] = {};
};

TEST_F(XdiExchangeTest, AssignRequestReturnCodeAndIndicationCrossTheCard) {
    User sig(IDI_TYPE_SIG);
    assign(sig);
    EXPECT_TRUE(idiIdAssigned(sig.e.Id));
    EXPECT_TRUE(card_->assigned(sig.e.Id));

    sig.send(CALL_REQ, {0x6C, 0x02, 0x81, 0x31});
    run();
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{OK});
    ASSERT_FALSE(card_->requests().empty());
    const auto& r = card_->requests().back();
    EXPECT_EQ(r.code, CALL_REQ);
    EXPECT_EQ(r.id, sig.e.Id);
    EXPECT_EQ(r.data, (std::vector<uint8_t>{0x6C, 0x02, 0x81, 0x31}));

    card_->indicate(sig.e.Id, CALL_IND, {1, 2, 3});
    run();
    ASSERT_EQ(sig.inds.size(), 1u);
    EXPECT_EQ(sig.inds[0], (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(sig.e.Ind, CALL_IND);
    EXPECT_EQ(sig.e.RIndex, 0xFF);

    sig.send(REMOVE, {});
    run();
    EXPECT_EQ(sig.rcs.back(), OK);
    EXPECT_EQ(sig.e.Id, 0);
    EXPECT_EQ(a_->usedEntities, 0);
    EXPECT_TRUE(traced("Id=0x"));
}

TEST_F(XdiExchangeTest, LongRequestTravelsInContinuationPiecesWithOneReturnCode) {
    struct Case {
        uint8_t type;
        size_t length;
        uint32_t pieces;
        size_t cardBytes;
    } cases[] = {
        {IDI_TYPE_NET, 600, 3, 600}, // 270, 270, 60: the first two with the continuation code
        {IDI_TYPE_SIG, 600, 1, 270}, // no continuation code: 270 bytes go
        {IDI_TYPE_NET, 270, 1, 270},
    };
    for (const auto& c : cases) {
        User u(c.type);
        assign(u);
        std::vector<uint8_t> data(c.length);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
        u.send(N_DATA, data);
        run();
        EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK}) << int(c.type) << "/" << c.length;
        const auto& r = card_->requests().back();
        EXPECT_EQ(r.pieces, c.pieces);
        EXPECT_EQ(r.code, N_DATA);
        EXPECT_EQ(r.data, std::vector<uint8_t>(data.begin(), data.begin() + c.cardBytes));
        EXPECT_EQ(u.e.More & 0x5F, 0);
        u.send(REMOVE, {});
        run();
    }
}

TEST_F(XdiExchangeTest, RequestOfMoreThanFifteenBuffersGetsOutOfResources) {
    User u(IDI_TYPE_NET);
    assign(u);
    size_t before = card_->requests().size();
    u.send(N_DATA, std::vector<uint8_t>(15 * 270 + 1, 0x55));
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OUT_OF_RESOURCES});
    EXPECT_EQ(card_->requests().size(), before);
    // 4050 bytes still go, in 15 pieces.
    u.rcs.clear();
    u.send(N_DATA, std::vector<uint8_t>(15 * 270, 0x66));
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(card_->requests().back().pieces, 15u);
}

TEST_F(XdiExchangeTest, NotReadyIndicationIsHandedBackWithLaterOnesOfTheSameId) {
    User a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    assign(a);
    assign(b);
    a.notReadyLeft = 1;
    card_->indicate(a.e.Id, INFO_IND, {1});
    card_->indicate(a.e.Id, INFO_IND, {2});
    card_->indicate(b.e.Id, INFO_IND, {3});
    run();
    EXPECT_EQ(card_->reoffered(), 2);
    ASSERT_EQ(a.inds.size(), 2u);
    EXPECT_EQ(a.inds[0], std::vector<uint8_t>{1}); // order kept
    EXPECT_EQ(a.inds[1], std::vector<uint8_t>{2});
    ASSERT_EQ(b.inds.size(), 1u);
    // Look-ahead without receive buffers: the indication is dropped.
    b.rnr = IDI_RNR_DISCARD;
    card_->indicate(b.e.Id, INFO_IND, {4});
    run();
    EXPECT_EQ(b.inds.size(), 1u);
    EXPECT_EQ(b.e.RIndex, 0xFF);
}

TEST_F(XdiExchangeTest, FullCardAsksForReadyInterruptAndResumes) {
    User u(IDI_TYPE_SIG);
    assign(u);
    card_->holdRequests(true);
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < 10; ++i) {
        users.push_back(std::make_unique<User>(IDI_TYPE_SIG));
        users.back()->send(ASSIGN, {});
    }
    run();
    EXPECT_EQ(a_->io.readyIntRequested, 0); // 8 written, 2 wait for the next pass
    users.push_back(std::make_unique<User>(IDI_TYPE_SIG));
    users.back()->send(ASSIGN, {});
    run();
    EXPECT_EQ(a_->io.readyIntRequested, 1); // a pass without a free buffer asks once
    card_->holdRequests(false);
    run(40);
    EXPECT_EQ(card_->readyInterrupts(), 1);
    EXPECT_EQ(a_->io.readyIntRequested, 0);
    for (auto& x : users) EXPECT_EQ(x->rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(a_->usedEntities, 12);
}

TEST_F(XdiExchangeTest, ThirtyOneOfThirtyTwoEntitiesAndBusyRequests) {
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < 31; ++i) {
        users.push_back(std::make_unique<User>(i < 16 ? IDI_TYPE_SIG : IDI_TYPE_NET));
        assign(*users.back());
    }
    User extra(IDI_TYPE_SIG);
    extra.send(ASSIGN, {});
    run();
    EXPECT_TRUE(extra.rcs.empty());
    EXPECT_TRUE(traced("xdi: all Ids in use (max=32) --> Req ignored"));
    // Freeing entity number 5 makes the next assign take it.
    User& fifth = *users[4];
    EXPECT_EQ(fifth.e.e_no, 5);
    fifth.send(REMOVE, {});
    run();
    extra.send(ASSIGN, {});
    run();
    EXPECT_EQ(extra.e.e_no, 5);
    // A second request before the first's return code is dropped.
    card_->setResponder([](const sim::SharedMemoryCard::Request&) { return std::vector<sim::SharedMemoryCard::Answer>{}; });
    User& u = *users[0];
    u.send(STATUS_REQ, {});
    u.send(STATUS_REQ, {});
    run();
    EXPECT_TRUE(traced("busy --> Req 0x"));
}

} // namespace
