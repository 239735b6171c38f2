// Edge cases of the exchange: released removes, the assign list, data areas
// in card memory, the remove answered twice, card memory that cannot be
// trusted, and the PCM request on both paths.
#include "tests/xdi/xdi_fixture.h"

#include "sim/card_link.h"
#include "xdi/board_load.h"

#include <algorithm>
#include <cstdio>

namespace {

using Answer = sim::SharedMemoryCard::Answer;

TEST_F(XdiExchangeTest, EveryUnansweredRemoveOfAPassIsReleased) {
    User gone(IDI_TYPE_SIG), stays(IDI_TYPE_SIG);
    assign(gone);
    assign(stays);
    uint8_t oldId = gone.e.Id;
    // Both written in one pass, the UREMOVE first.
    gone.send(UREMOVE, {});
    stays.send(STATUS_REQ, {});
    run();
    EXPECT_EQ(gone.e.Id, 0);
    EXPECT_EQ(a_->io.idMap[oldId], 0);
    EXPECT_EQ(a_->usedEntities, 1);
    EXPECT_TRUE(gone.rcs.empty());
    // The card gives the Id again: the new entity gets its answers, the old none.
    User next(IDI_TYPE_SIG);
    assign(next);
    EXPECT_EQ(next.e.Id, oldId);
    next.send(STATUS_REQ, {});
    card_->indicate(next.e.Id, INFO_IND, {9});
    run();
    EXPECT_EQ(next.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(next.inds.size(), 1u);
    EXPECT_TRUE(gone.rcs.empty());
    EXPECT_TRUE(gone.inds.empty());
}

// A seeded random run over the entity table: every answered assign is found
// under its key, older pending assigns survive the answered slot moving on to
// the request queue, and every lookup ends.
TEST_F(XdiExchangeTest, AssignListFindsEveryAnswerUnderRandomTraffic) {
    XdiIoContext* io = &a_->io;
    ENTITY dummy[32] = {};
    std::mt19937 rng(19);
    std::map<uint8_t, uint16_t> pending; // slot -> key
    std::vector<uint8_t> queued;
    uint16_t nextKey = 1;
    for (int step = 0; step < 5000; ++step) {
        int op = static_cast<int>(rng() % 5);
        if (op == 0) { // a new assign written
            for (uint8_t n = 1; n < 32; ++n) {
                if (table_[n].entity) continue;
                table_[n].entity = &dummy[n];
                ++a_->usedEntities;
                xdiEntityAssign(io, n, nextKey);
                pending[n] = nextKey++;
                break;
            }
        } else if (op == 1 && !pending.empty()) { // an assign answered, its entity sends
            auto it = std::next(pending.begin(), static_cast<long>(rng() % pending.size()));
            ASSERT_EQ(xdiEntityFind(io, it->second), it->first) << "step " << step;
            ASSERT_EQ(xdiEntityFind(io, it->second), 0) << "answered twice at step " << step;
            xdiReqQueueAppend(io, it->first);
            queued.push_back(it->first);
            pending.erase(it);
        } else if (op == 2 && !queued.empty()) { // the queue head written
            ASSERT_EQ(xdiReqQueueHead(io), queued.front());
            xdiReqQueueNext(io);
            queued.erase(queued.begin());
        } else if (op == 4 && !queued.empty()) { // the head's request continues: back to the tail
            ASSERT_EQ(xdiReqQueueHead(io), queued.front());
            xdiReqQueueRequeue(io);
            std::rotate(queued.begin(), queued.begin() + 1, queued.end());
            ASSERT_EQ(xdiReqQueueHead(io), queued.front()) << "step " << step;
        } else if (op == 3) { // an entity freed (pending or idle, never queued)
            for (uint8_t n = 1; n < 32; ++n) {
                if (!table_[n].entity || std::count(queued.begin(), queued.end(), n)) continue;
                xdiEntityFree(io, n);
                pending.erase(n);
                break;
            }
        }
        for (auto& [n, key] : pending) ASSERT_EQ(xdiEntityFind(io, key), n) << "step " << step;
        // Finding removes; put them back as they were (most recent first order is irrelevant).
        for (auto& [n, key] : pending) xdiEntityAssign(io, n, key);
    }
    for (uint8_t n : queued) {
        ASSERT_EQ(xdiReqQueueHead(io), n);
        xdiReqQueueNext(io);
    }
    EXPECT_EQ(xdiReqQueueHead(io), 0);
}

class XdiCmaTest : public XdiExchangeTest {
protected:
    XdiCmaTest() { cardConfig_.cmaForNetwork = true; }
};

TEST_F(XdiCmaTest, DataTravelsThroughTheEntitysCardMemoryAreas) {
    User net(IDI_TYPE_NET);
    assign(net);
    uint8_t id = net.e.Id;
    EXPECT_NE(a_->io.dmaLow[id], 0u);
    EXPECT_EQ(a_->io.dmaHigh[id], card_->rxArea(id));
    EXPECT_TRUE(traced("CMA="));

    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    net.send(N_DATA, data);
    run();
    EXPECT_EQ(net.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(card_->requests().back().pieces, 1u); // one buffer of length 0
    EXPECT_EQ(card_->requests().back().data, data);

    // 300 bytes in the receive area: look-ahead of 270, more to come.
    std::vector<uint8_t> in(300, 0xA5);
    in[299] = 0x5A;
    card_->indicate(id, N_DATA, in);
    run();
    ASSERT_EQ(net.lookAheadStates.size(), 1u);
    EXPECT_EQ(net.lookAheadStates[0], IDI_RSTATE_MORE);
    EXPECT_EQ(net.e.RDataLen, 300);
    ASSERT_EQ(net.inds.size(), 1u);
    EXPECT_EQ(net.inds[0], in);
}

TEST_F(XdiDmaMapTest, NetworkAndManagementEntitiesReceiveIntoTheirDmaPages) {
    card_->lendDmaPages({page(1), page(0)});
    User net(IDI_TYPE_NET), man(IDI_TYPE_MAN);
    assign(net);
    assign(man);
    const uint8_t id = net.e.Id;
    EXPECT_EQ(a_->io.dmaHigh[id], 1u);
    EXPECT_NE(a_->io.dmaLow[id], 0u) << "the transmit area in card memory";
    EXPECT_EQ(a_->io.dmaHigh[man.e.Id], 0u) << "page 0";
    EXPECT_EQ(a_->io.dmaLow[man.e.Id], 0u);
    EXPECT_TRUE(a_->io.entityFlags[net.e.e_no] & XDI_EFLAG_RX_DMA);
    EXPECT_TRUE(a_->io.entityFlags[man.e.e_no] & XDI_EFLAG_RX_DMA);
    char line[32];
    std::snprintf(line, sizeof line, "Id=0x%x RxDMA=", id);
    EXPECT_TRUE(traced(line));
    EXPECT_TRUE(traced("management RxDMA="));
    EXPECT_FALSE(traced("without a DMA map"));

    // 300 bytes in the page: a look-ahead of 270 with more to come, then
    // all of them.
    std::vector<uint8_t> in(300);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 3 + 1);
    card_->indicate(id, N_DATA, in);
    card_->indicate(man.e.Id, INFO_IND, {7, 8, 9});
    run();
    ASSERT_EQ(net.lookAheadStates, std::vector<uint8_t>{IDI_RSTATE_MORE});
    EXPECT_EQ(net.e.RDataLen, 300);
    ASSERT_EQ(net.inds.size(), 1u);
    EXPECT_EQ(net.inds[0], in);
    EXPECT_EQ(man.inds, (std::vector<std::vector<uint8_t>>{{7, 8, 9}}));

    // Sending still goes through the transmit area.
    std::vector<uint8_t> out(600, 0x3C);
    net.send(N_DATA, out);
    run();
    EXPECT_EQ(net.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(card_->requests().back().pieces, 1u);
    EXPECT_EQ(card_->requests().back().data, out);
}

// The page a DMA entity receives into is named by the card: an entry that
// is not in the map, or a length beyond its page, is logged and the
// indication dropped; the entity goes on receiving.
TEST_F(XdiDmaMapTest, BadDmaEntryOrLengthDropsTheIndication) {
    struct {
        const char* name;
        uint32_t index;
        size_t size;
        const char* logged;
    } cases[] = {
        {"entry past the map", kDmaPages, 10, "receive DMA entry 4 not in the map - dropped"},
        {"entry far past the map", 0x80000000u, 10, "receive DMA entry 2147483648 not in the map - dropped"},
        {"length beyond the page", 1, 4093, "receive DMA entry 1 length 4093 too long - dropped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        card_->lendDmaPages({{c.index, map_[1].physLow}});
        User net(IDI_TYPE_NET);
        assign(net);
        EXPECT_EQ(a_->io.dmaHigh[net.e.Id], c.index);
        card_->indicate(net.e.Id, N_DATA, std::vector<uint8_t>(c.size, 0x11));
        run();
        EXPECT_TRUE(traced(c.logged));
        EXPECT_TRUE(net.lookAheadStates.empty());
        EXPECT_TRUE(net.inds.empty());
        EXPECT_EQ(net.e.RIndex, 0xFF);
        // A page filled to its end is taken (as far as the receive buffer holds).
        if (c.index < kDmaPages) {
            card_->indicate(net.e.Id, N_DATA, std::vector<uint8_t>(4092, 0x22));
            run();
            EXPECT_EQ(net.e.RDataLen, 4092);
            EXPECT_EQ(net.inds, std::vector<std::vector<uint8_t>>{std::vector<uint8_t>(sizeof net.rx, 0x22)});
        }
        net.send(REMOVE, {});
        run();
        EXPECT_EQ(net.e.Id, 0);
    }
}

// Without a DMA map the offer is logged and the data stay in the buffers.
TEST_F(XdiExchangeTest, ReceiveByDmaWithoutAMapKeepsTheDataInTheBuffers) {
    card_->lendDmaPages({{0, 0x1000}});
    User net(IDI_TYPE_NET);
    assign(net);
    EXPECT_TRUE(traced("receive by DMA offered without a DMA map - data in buffers"));
    EXPECT_FALSE(a_->io.entityFlags[net.e.e_no] & XDI_EFLAG_RX_DMA);
    EXPECT_EQ(a_->io.dmaHigh[net.e.Id], 0u);
    EXPECT_EQ(a_->io.dmaLow[net.e.Id], 0u);
}

// Two return-code buffers: the answers of many simultaneous requests queue
// on the card.
class XdiFewRcBuffersTest : public XdiExchangeTest {
protected:
    XdiFewRcBuffersTest() { cardConfig_.rcBuffers = 2; }
};

TEST_F(XdiFewRcBuffersTest, ReturnCodeComesBeforeTheIndicationsItsRequestCaused) {
    // Every request at once makes the card indicate on the same Id (as a
    // network answers a call response with its connect indication): each
    // entity sees its return code first, even when return codes wait for
    // buffers while indication buffers are free.
    constexpr int kUsers = 12;
    std::vector<std::unique_ptr<User>> users;
    std::vector<size_t> indsAtRc(kUsers, 99);
    for (int i = 0; i < kUsers; ++i) {
        users.push_back(std::make_unique<User>(IDI_TYPE_SIG));
        assign(*users.back());
        users.back()->onRc = [&indsAtRc, i](User* u) { indsAtRc[size_t(i)] = u->inds.size(); };
    }
    card_->setResponder([this](const sim::SharedMemoryCard::Request& r) {
        card_->indicate(r.id, CALL_IND, {r.id});
        return std::vector<Answer>{{OK, 0}};
    });
    for (auto& u : users) u->send(CALL_RES, {});
    run(100);
    for (int i = 0; i < kUsers; ++i) {
        const User& u = *users[size_t(i)];
        EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK}) << "user " << i;
        EXPECT_EQ(indsAtRc[size_t(i)], 0u) << "user " << i << " saw its indication before its return code";
        ASSERT_EQ(u.inds.size(), 1u) << "user " << i;
        EXPECT_EQ(u.inds[0], std::vector<uint8_t>{u.e.Id});
    }
}

// A network entity whose one-byte N_DATA on the channel was answered OK_FC:
// the channel waits for the card's release; longer requests are answered OK.
class XdiFlowControlTest : public XdiExchangeTest {
protected:
    static constexpr uint8_t kCh = 3;
    void flowControlled(User& u) {
        assign(u);
        card_->setResponder([](const sim::SharedMemoryCard::Request& r) {
            return std::vector<Answer>{{r.data.size() == 1 ? OK_FC : OK, 0}};
        });
        u.send(N_DATA, {1}, kCh);
        run();
        ASSERT_EQ(u.rcs, std::vector<uint8_t>{OK_FC});
    }
};

// A card with one request buffer: a long request goes out one piece per pass.
class XdiOneRequestBufferTest : public XdiFlowControlTest {
protected:
    XdiOneRequestBufferTest() { cardConfig_.requestBuffers = 1; }
};

TEST_F(XdiOneRequestBufferTest, FlowControlReleaseBetweenThePiecesOfALongRequestIsNotItsAnswer) {
    User u(IDI_TYPE_NET);
    flowControlled(u);
    if (HasFatalFailure()) return;
    // A long request on the channel, its first piece written; the release
    // comes before the card takes it.
    size_t cardBytesAtRc = 0;
    u.onRc = [&](User*) { cardBytesAtRc = card_->requests().back().data.size(); };
    card_->holdRequests(true);
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
    u.send(N_DATA, data, kCh);
    run();
    card_->returnCode(u.e.Id, OK, 0, kCh);
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK_FC}) << "the release answered a request still being written";
    card_->holdRequests(false);
    run(60);
    // One answer, after the card had the whole request.
    EXPECT_EQ(u.rcs, (std::vector<uint8_t>{OK_FC, OK}));
    EXPECT_EQ(cardBytesAtRc, 600u);
    EXPECT_EQ(card_->requests().back().data, data);
    EXPECT_EQ(u.e.More & 0x5F, 0);
}

TEST_F(XdiFlowControlTest, FlowControlReleaseBeforeTheNextRequestIsWrittenIsNotItsAnswer) {
    User u(IDI_TYPE_NET);
    flowControlled(u);
    if (HasFatalFailure()) return;
    // The card's release waits in its return-code buffers, its interrupt not
    // yet served, when the next request on the channel is queued.
    card_->onInterrupt([] {});
    card_->returnCode(u.e.Id, OK, 0, kCh);
    run();
    ASSERT_EQ(u.rcs, std::vector<uint8_t>{OK_FC});
    card_->onInterrupt([this] {
        auto& s = platform::Scheduler::instance();
        s.postDriverWork(s.now(), &machine(), nullptr, platform::RunLevel::Dispatch,
                         [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "card interrupt");
    });
    size_t cardBytesAtRc = 0;
    u.onRc = [&](User*) { cardBytesAtRc = card_->requests().back().data.size(); };
    u.send(N_DATA, {2, 3}, kCh);
    run();
    EXPECT_EQ(u.rcs, (std::vector<uint8_t>{OK_FC, OK}));
    EXPECT_EQ(cardBytesAtRc, 2u) << "the release answered a request the card had not seen";
    EXPECT_EQ(u.e.More & 0x5F, 0);
}

TEST_F(XdiExchangeTest, SecondRemoveAnswerIsIgnoredOnceTheFinalOneWasSeen) {
    User first(IDI_TYPE_NET), second(IDI_TYPE_NET);
    assign(first);
    assign(second);
    card_->setRemoveAnswers({{OK, 8}});
    first.send(REMOVE, {});
    run();
    EXPECT_EQ(first.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(a_->io.removeOkSeen, 1);
    // OK value 0 then OK value 8: only the second completes the remove.
    card_->setRemoveAnswers({{OK, 0}, {OK, 8}});
    second.send(REMOVE, {});
    run();
    EXPECT_EQ(second.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(second.e.Id, 0);
    EXPECT_TRUE(traced("ignore RC=OK"));
    EXPECT_EQ(a_->usedEntities, 0);
}

TEST_F(XdiExchangeTest, RefusedAssignFreesTheEntityNumber) {
    User u(IDI_TYPE_SIG);
    card_->refuseAssigns(1);
    u.send(ASSIGN, {});
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{0xE2});
    EXPECT_EQ(a_->usedEntities, 0);
    u.e.Id = IDI_TYPE_SIG;
    u.rcs.clear();
    assign(u);
}

// An assign sent again while the first is still with the card (the user's
// own timeout gave up on it) is the busy entity's second request: dropped,
// so the entity keeps one slot and gets one Id.
TEST_F(XdiExchangeTest, SecondAssignWhileTheFirstIsOutstandingIsRefusedAsBusy) {
    int traps = 0;
    static int* trapCount;
    trapCount = &traps;
    a_->trap = [](IoAdapter*) { ++*trapCount; };
    User u(IDI_TYPE_SIG);
    card_->holdRequests(true);
    u.send(ASSIGN, {});
    run();
    EXPECT_TRUE(u.rcs.empty());
    clearRecords();
    u.send(ASSIGN, {});
    EXPECT_TRUE(traced("busy --> Req 0x1 ignored"));
    EXPECT_EQ(traps, 1);
    EXPECT_EQ(a_->usedEntities, 1);
    card_->holdRequests(false);
    run(60);
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(a_->usedEntities, 1);
    // The entity works on its one Id and is removed from its one slot.
    u.rcs.clear();
    u.send(REMOVE, {});
    run(60);
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(a_->usedEntities, 0);
}

// Card memory is outside input: bad links, counts and lengths are logged and
// their buffers handed back; nothing outside the window is touched.
TEST_F(XdiExchangeTest, BadCardMemoryIsRefusedWithoutHarm) {
    User u(IDI_TYPE_SIG);
    assign(u);
    uint8_t* ram = card_->ram();
    struct Case {
        const char* what;
        std::function<void()> corrupt;
        const char* logged;
    } cases[] = {
        {"return-code link outside the window",
         [&] {
             ram[2] = 0xF0;
             ram[3] = 0xFF;
             ram[11] = 3;
         },
         "bad return code link"},
        {"indication link outside the window",
         [&] {
             ram[4] = 0xF0;
             ram[5] = 0xFF;
             ram[12] = 200;
         },
         "bad indication link"},
        {"indication longer than a buffer",
         [&] {
             uint16_t link = static_cast<uint16_t>(ram[4] | ram[5] << 8);
             uint32_t b = link + 32u;
             ram[b + 2] = INFO_IND;
             ram[b + 3] = u.e.Id;
             ram[b + 16] = 0xFF;
             ram[b + 17] = 0xFF;
             ram[12] = 1;
         },
         "too long - dropped"},
        {"request link outside the window",
         [&] {
             ram[0] = 0xF0;
             ram[1] = 0xFF;
             u.send(STATUS_REQ, {});
         },
         "bad request buffer link"},
    };
    for (auto& c : cases) {
        clearRecords();
        uint8_t saved[16];
        std::memcpy(saved, ram, sizeof saved);
        c.corrupt();
        ram[0x3FE] = 1;
        vesk_os_schedule_soft_isr(&a_->dpc);
        platform::Scheduler::instance().runFor(0);
        run(1);
        EXPECT_TRUE(traced(c.logged)) << c.what;
        EXPECT_EQ(ram[11], 0) << c.what;
        EXPECT_EQ(ram[12], 0) << c.what;
        std::memcpy(ram, saved, 6); // the card's links back
    }
    EXPECT_TRUE(u.inds.empty());
}

TEST_F(XdiExchangeTest, PcmRequestOnBothPathsAndItsTimeOut) {
    a_->interfaceOffset = 0xEF00;
    int traps = 0;
    static int* trapCount;
    trapCount = &traps;
    a_->trap = [](IoAdapter*) { ++*trapCount; };
    for (uint8_t family : {uint8_t(10), uint8_t(12)}) {
        a_->cardProperties.hardwareFamily = family;
        uint8_t block[146] = {0, IDI_SYNC_REQ_PCM, 0x21};
        EXPECT_EQ(xdiPcmRequest(a_.get(), block), 0) << int(family);
        EXPECT_EQ(block[2], 0x21);
        EXPECT_EQ(block[3], 1);
        EXPECT_EQ(block[2 + 100], static_cast<uint8_t>(0x21 + 100));
    }
    card_->silentPcm(true);
    uint8_t block[146] = {0, IDI_SYNC_REQ_PCM, 0x22};
    EXPECT_NE(xdiPcmRequest(a_.get(), block), 0);
    EXPECT_EQ(traps, 1);
    EXPECT_EQ(a_->pcmState, 0u);
}

// A trapped card takes nothing and leaves what the families' trap dump reads;
// booted again it lays its communication area out afresh and forgets its Ids, and the controller model behind it is reset
// with them.
TEST_F(XdiExchangeTest, BootedCardStartsAfreshAndResetsItsController) {
    sim::IdiController::Config cc;
    cc.name = "FW";
    sim::IdiController fw(&machine(), cc);
    sim::CardControllerLink link(*card_, fw);
    User sig(IDI_TYPE_SIG);
    sig.send(ASSIGN, {CAI, 1, 0xC0});
    run(60);
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(link.linkedIds(), 1u);
    EXPECT_EQ(fw.assignedEntities(), 1u);

    card_->trap();
    const size_t taken = card_->requests().size();
    sig.rcs.clear();
    sig.send(INDICATE_REQ, {});
    run(60);
    EXPECT_EQ(card_->requests().size(), taken) << "a trapped card takes nothing";
    EXPECT_TRUE(sig.rcs.empty());
    // It left its trap record and its log ring (the one request it took).
    a_->memoryLength = card_->ramSize();
    xdiCommonTrapDump(a_.get(), card_->ram(), 0x8000, false);
    EXPECT_TRUE(traced("Cause: Breakpoint"));
    EXPECT_TRUE(traced("XLOG recovery (1)"));
    EXPECT_EQ(a_->trapped, 2u);

    card_->restart();
    EXPECT_FALSE(card_->trapped());
    EXPECT_EQ(card_->assignedCount(), 0u);
    EXPECT_EQ(link.linkedIds(), 0u);
    EXPECT_EQ(fw.assignedEntities(), 0u);
    EXPECT_EQ(fw.resets(), 1);
    EXPECT_EQ(card_->ram()[7], 8) << "the request buffers are offered again";
}

// A reset drops the request queue: an unconditional removal queued before
// the deferred call could write it is never written, so its entity is let
// go as if it had been; other queued requests keep their Id.
TEST_F(XdiExchangeTest, ResetLetsGoOfTheRemovalsStillQueued) {
    User gone(IDI_TYPE_SIG), stays(IDI_TYPE_SIG);
    assign(gone);
    assign(stays);
    const uint8_t staysId = stays.e.Id;
    gone.send(UREMOVE, {});
    stays.send(STATUS_REQ, {});
    ASSERT_NE(gone.e.Id, 0) << "queued, not written yet";
    xdiReleaseQueuedRemovals(a_.get());
    xdiAdapterClearTables(a_.get());
    EXPECT_EQ(gone.e.Id, 0);
    EXPECT_EQ(stays.e.Id, staysId);
    EXPECT_TRUE(gone.rcs.empty());
}

// An unconditional removal asked for while the entity's call response was
// still unanswered (the card trapped) is dropped as busy and sits in no
// queue; the reset lets go of that entity too, or its user would wait for a
// removal no controller writes any more.
TEST_F(XdiExchangeTest, ResetLetsGoOfARemovalDroppedWhileARequestWasOutstanding) {
    User gone(IDI_TYPE_SIG), stays(IDI_TYPE_SIG);
    assign(gone);
    assign(stays);
    const uint8_t staysId = stays.e.Id;
    card_->setResponder([](const sim::SharedMemoryCard::Request&) { return std::vector<Answer>{}; });
    gone.send(CALL_RES, {});
    run();
    ASSERT_TRUE(gone.rcs.empty()) << "the answer stays out";
    ASSERT_EQ(a_->reqHead, 0) << "written, out of the queue";
    gone.send(UREMOVE, {});
    EXPECT_TRUE(traced("busy --> Req 0xfe ignored"));
    ASSERT_NE(gone.e.Id, 0);
    xdiReleaseQueuedRemovals(a_.get());
    xdiAdapterClearTables(a_.get());
    EXPECT_EQ(gone.e.Id, 0);
    EXPECT_EQ(stays.e.Id, staysId);
}

// A controller that is not running refuses requests; an unconditional
// removal, which nothing answers, lets go of its entity there at once (out
// of the table and the request queue, its Id 0), so its user may free it.
// The requests queued beside it stay queued, in order.
TEST_F(XdiExchangeTest, StoppedControllerLetsGoOfAnEntityRemovedUnconditionally) {
    User first(IDI_TYPE_SIG), gone(IDI_TYPE_NET), last(IDI_TYPE_SIG);
    for (User* u : {&first, &gone, &last}) assign(*u);
    for (User* u : {&first, &gone, &last}) u->send(STATUS_REQ, {});
    const uint8_t slot = gone.e.e_no;
    a_->running = 0;
    gone.send(UREMOVE, {});
    EXPECT_TRUE(traced("not initialized"));
    EXPECT_EQ(gone.e.Id, 0);
    EXPECT_EQ(xdiEntityGet(&a_->io, slot), nullptr);
    EXPECT_EQ(a_->usedEntities, 2);
    a_->running = 1;
    vesk_os_schedule_soft_isr(&a_->dpc);
    run();
    EXPECT_EQ(first.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(last.rcs, std::vector<uint8_t>{OK});
    EXPECT_TRUE(gone.rcs.empty());
    EXPECT_EQ(a_->reqHead, 0);
    EXPECT_EQ(a_->reqTail, 0);
}

// Answers the card gives for Ids no entity holds (never handed out, removed
// already, an assign answer naming no waiting entity) reach nobody, leave
// the entity that is there alone, and the exchange goes on.
// A request whose entity number is not this entity's slot (out of the
// table, or a slot given to another entity since, the Id kept over a reset)
// is refused: it neither writes past the table nor joins another's queue.
TEST_F(XdiExchangeTest, RequestOfAnEntityNotInTheTableIsRefused) {
    User stray(IDI_TYPE_SIG);
    stray.e.Id = 0x21;
    stray.e.e_no = 200; // beyond the table
    stray.send(STATUS_REQ, {});
    EXPECT_EQ(a_->reqHead, 0);
    EXPECT_EQ(a_->reqTail, 0);
    EXPECT_EQ(stray.e.More & IDI_MORE_OUTSTANDING, 0);

    User a(IDI_TYPE_SIG);
    assign(a);
    const uint8_t aNo = a.e.e_no;
    xdiAdapterClearTables(a_.get()); // the controller starts afresh
    User b(IDI_TYPE_SIG);
    assign(b);
    ASSERT_EQ(b.e.e_no, aNo);
    const size_t before = card_->requests().total();
    b.send(STATUS_REQ, {});
    a.send(REMOVE, {}); // a's stale number names b's slot
    run();
    EXPECT_EQ(card_->requests().total(), before + 1); // b's request, once
    EXPECT_EQ(b.rcs.size(), 1u);
    EXPECT_EQ(a.e.More & IDI_MORE_OUTSTANDING, 0);
    EXPECT_TRUE(traced("not assigned here"));
}

// An unconditional removal of an entity whose slot went with a reset of the
// controller is written by no pass and answered by nobody: the entity is let
// go at once (its Id 0), and the entity now in that slot is left alone.
TEST_F(XdiExchangeTest, RemovalOfAnEntityNotInTheTableLetsItGo) {
    User gone(IDI_TYPE_SIG);
    assign(gone);
    xdiAdapterClearTables(a_.get()); // the controller starts afresh
    User now(IDI_TYPE_SIG);
    assign(now);
    ASSERT_EQ(now.e.e_no, gone.e.e_no);
    const uint8_t nowId = now.e.Id;
    gone.send(UREMOVE, {});
    EXPECT_TRUE(traced("not assigned here --> Req 0xfe ignored"));
    EXPECT_EQ(gone.e.Id, 0);
    run();
    EXPECT_TRUE(gone.rcs.empty());
    EXPECT_EQ(xdiEntityGet(&a_->io, now.e.e_no), &now.e);
    EXPECT_EQ(now.e.Id, nowId);
}

TEST_F(XdiExchangeTest, AnswersForUnmappedIdsReachNobody) {
    User u(IDI_TYPE_SIG), gone(IDI_TYPE_SIG);
    assign(u);
    assign(gone);
    const uint8_t goneId = gone.e.Id;
    gone.send(REMOVE, {});
    run();
    ASSERT_EQ(gone.rcs, std::vector<uint8_t>{OK});
    gone.rcs.clear();
    uint8_t stray = 0x7E;
    while (stray == u.e.Id || stray == goneId) --stray;
    struct Case {
        const char* what;
        std::function<void()> send;
    } cases[] = {
        {"return code of an Id never handed out", [&] { card_->returnCode(stray, OK); }},
        {"indication to an Id never handed out", [&] { card_->indicate(stray, INFO_IND, {1, 2, 3}); }},
        {"return code of a removed Id", [&] { card_->returnCode(goneId, OK); }},
        {"indication to a removed Id", [&] { card_->indicate(goneId, CALL_IND, {4}); }},
        {"assign answer with no entity waiting", [&] { card_->returnCode(stray, ASSIGN_OK, 0, 0, 0x1234); }},
        {"outdated assign refusal", [&] { card_->returnCode(stray, 0xE2, 0, 0, 0x4321); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.send();
        run();
        EXPECT_TRUE(u.rcs.empty());
        EXPECT_TRUE(u.inds.empty());
        EXPECT_TRUE(gone.rcs.empty());
        EXPECT_TRUE(gone.inds.empty());
        EXPECT_EQ(a_->io.idMap[stray], 0);
        EXPECT_EQ(a_->io.idMap[goneId], 0);
        EXPECT_EQ(a_->usedEntities, 1);
        EXPECT_EQ(card_->ram()[11], 0) << "return codes taken";
        EXPECT_EQ(card_->ram()[12], 0) << "indications taken";
        // The entity that is there still talks to the card.
        u.send(STATUS_REQ, {7});
        run();
        EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK});
        u.rcs.clear();
        card_->indicate(u.e.Id, INFO_IND, {9});
        run();
        ASSERT_EQ(u.inds.size(), 1u);
        EXPECT_EQ(u.inds[0], std::vector<uint8_t>{9});
        u.inds.clear();
    }
}

// A user that sends its next request from the callback of the last one's
// return code: every request reaches the card once, in order, and every one
// is answered; the callback is never entered while it runs.
TEST_F(XdiExchangeTest, CallbackReentersTheRequestFunction) {
    User u(IDI_TYPE_NET);
    assign(u);
    size_t before = card_->requests().size();
    int depth = 0, deepest = 0, sent = 1;
    u.onRc = [&](User* self) {
        deepest = std::max(deepest, ++depth);
        if (sent < 5) {
            ++sent;
            self->send(N_DATA, {static_cast<uint8_t>(sent)});
        }
        --depth;
    };
    u.send(N_DATA, {1});
    run(100);
    EXPECT_EQ(deepest, 1);
    ASSERT_EQ(u.rcs, std::vector<uint8_t>(5, OK));
    ASSERT_EQ(card_->requests().size(), before + 5);
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(card_->requests()[before + i].code, N_DATA);
        EXPECT_EQ(card_->requests()[before + i].data, std::vector<uint8_t>{static_cast<uint8_t>(i + 1)});
    }
    u.onRc = nullptr;
    EXPECT_FALSE(traced("busy"));
}

// The data deferred call entered three ways while it runs (from a callback
// it calls): the board deferred routine after an interrupt, the polling
// timer, and the controller's own deferred call. None of them runs the
// exchange inside the running pass; the running call makes one pass more
// for each, which serves what came meanwhile.
TEST_F(XdiExchangeTest, DataDeferredCallEnteredThreeWaysAtOnce) {
    User u(IDI_TYPE_SIG), other(IDI_TYPE_SIG);
    assign(u);
    assign(other);
    bool inCallback = false, nested = false;
    uint32_t countInside = 0;
    size_t indsInside = 0;
    u.onRc = [&](User*) {
        if (inCallback) nested = true;
        inCallback = true;
        card_->indicate(other.e.Id, INFO_IND, {5, 6});
        other.send(STATUS_REQ, {8});
        a_->interruptPending = 1;
        qBriVEDpcRoutine(nullptr, a_.get(), nullptr, nullptr);
        xdiCheckIoAdapter(nullptr);
        xdiDpcRoutine(&a_->dpc, a_.get());
        countInside = a_->dpcRunCount;
        indsInside = other.inds.size();
        inCallback = false;
    };
    u.send(STATUS_REQ, {1});
    run();
    EXPECT_FALSE(nested);
    EXPECT_EQ(countInside, 4u) << "three entries counted beside the running one";
    EXPECT_EQ(indsInside, 0u) << "nothing served inside the running pass";
    EXPECT_EQ(a_->dpcRunCount, 0u);
    EXPECT_EQ(a_->interruptPending, 0u);
    ASSERT_EQ(u.rcs, std::vector<uint8_t>{OK});
    ASSERT_EQ(other.inds.size(), 1u);
    EXPECT_EQ(other.inds[0], (std::vector<uint8_t>{5, 6}));
    EXPECT_EQ(other.rcs, std::vector<uint8_t>{OK});
    u.onRc = nullptr;
}

} // namespace
