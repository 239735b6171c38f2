// One active controller exchanging requests, return codes, indications and
// system messages with a simulated card through the DMA rings: a minimal
// board whose RAM window holds the card's request counter, with the
// controller's DMA map of 106 pages.
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/pcinit_decode.h"
#include "sim/vidi_card.h"
#include "tests/xdi/call_helpers.h"
#include "tests/xdi/xdi_fixture.h"
#include "xdi/pcinit.h"
#include "xdi/vidi.h"

#include <array>
#include <memory>
#include <set>
#include <vector>

namespace {

constexpr uint32_t kPages = 106;

class VidiTest : public SysTest {
protected:
    void SetUp() override {
        SysTest::SetUp();
        miniport_ = machine().createMiniportAdapter("\\Registry\\Machine\\Vidi0", nullptr);
        wmpAdapters[0].mpHandle = miniport_;
        a_ = std::make_unique<IoAdapter>();
        std::strcpy(a_->Name, "VIDI-TEST");
        a_->ram = window_.data();
        a_->ramLength = static_cast<uint32_t>(window_.size());
        a_->features = 1;
        a_->vidiMode = 1;
        a_->dmaMap = wmpAllocDmaMapping(0, kPages, 0);
        ASSERT_NE(a_->dmaMap, nullptr);
        xdiUseVidi(a_.get());
        ASSERT_EQ(xdiAdapterInit(a_.get(), table_.data(), static_cast<uint16_t>(table_.size())), 0);
        a_->running = 1;
        xdiAdapterTable[0] = a_.get();
        ASSERT_EQ(vidiStart(a_.get()), 0);
        card_ = std::make_unique<sim::VidiCard>(&machine(), window_.data(), static_cast<uint32_t>(window_.size()),
                                                cardConfig_);
        ASSERT_TRUE(card_->setRings(ringElement()));
        // The doorbell's interrupt schedules the controller's deferred call.
        card_->onInterrupt([this] {
            auto& s = platform::Scheduler::instance();
            s.postDriverWork(s.now(), &machine(), nullptr, platform::RunLevel::Dispatch,
                             [this] { vesk_os_schedule_soft_isr(&a_->dpc); }, "doorbell");
        });
        card_->startProcessor();
        run();
        ASSERT_EQ(a_->vidi.started, 1u);
    }
    void TearDown() override {
        link_.reset();
        card_.reset();
        xdiAdapterTable[0] = nullptr;
        auto* map = static_cast<DmaMapEntry*>(a_->dmaMap);
        vidiStop(a_.get());
        EXPECT_EQ(wmpDmaMapCountFree(map), kPages) << "every page back in the map";
        wmpFreeDmaMapping(map, 0);
        xdiAdapterCleanup(a_.get());
        SysTest::TearDown();
    }
    std::vector<uint8_t> ringElement() const {
        uint32_t w[6];
        xdiVidiRingGeometry(a_.get(), w);
        std::vector<uint8_t> b(24);
        std::memcpy(b.data(), w, sizeof w);
        return b;
    }
    void run(uint64_t ms = 20) { platform::Scheduler::instance().runFor(ms); }
    void assign(User& u) {
        u.send(ASSIGN, {});
        run();
        ASSERT_EQ(u.rcs, std::vector<uint8_t>{ASSIGN_OK});
        u.rcs.clear();
    }
    uint32_t freePages() const { return wmpDmaMapCountFree(static_cast<DmaMapEntry*>(a_->dmaMap)); }
    // A card-to-host entry written as it stands.
    void raw(std::vector<uint8_t> bytes) {
        std::array<uint8_t, 32> e{};
        std::copy(bytes.begin(), bytes.end(), e.begin());
        card_->rawEntry(e);
    }

    platform::MiniportAdapter* miniport_ = nullptr;
    std::vector<uint8_t> window_ = std::vector<uint8_t>(0x1000);
    sim::VidiCard::Config cardConfig_;
    std::unique_ptr<sim::VidiCard> card_;
    std::unique_ptr<sim::CardControllerLink> link_;
    std::unique_ptr<IoAdapter> a_;
    std::vector<XdiEntitySlot> table_ = std::vector<XdiEntitySlot>(32);
};

TEST_F(VidiTest, StartTakesRingPagesAndLendsAThirdOfTheRest) {
    // 106 pages: 2 rings, 32 set aside, a third of the other 72 lent.
    EXPECT_TRUE(traced("A(0) 106:72 free 24 rx 48 tx dma entries"));
    EXPECT_EQ(card_->lentBuffers(), 24u);
    EXPECT_EQ(card_->systemEntries(VIDI_REQ_LEND), 12); // two records an entry
    for (const auto& [code, len] : card_->systemLog())
        if (code == VIDI_REQ_LEND) {
            EXPECT_EQ(len, 20);
        }
    EXPECT_EQ(freePages(), kPages - 2 - 24);
    EXPECT_EQ(vidiStart(a_.get()), -1) << "started already";

    // Geometries the card firmware does not speak are refused.
    struct Case {
        int word;
        uint32_t value;
    } cases[] = {{2, 16}, {3, 8192}, {4, 4096}, {5, 0}, {0, 0x1000}};
    for (const auto& c : cases) {
        auto b = ringElement();
        std::memcpy(b.data() + 4 * c.word, &c.value, 4);
        EXPECT_FALSE(card_->setRings(b)) << c.word;
    }
    EXPECT_FALSE(card_->setRings(std::vector<uint8_t>(20)));

    // The configuration block carries the geometry to the card.
    std::vector<uint8_t> area(kPcInitLimit);
    uint8_t* ram = a_->ram;
    a_->ram = area.data();
    a_->ramLength = kPcInitLimit;
    xdiWritePcInit(a_.get(), kPcInitLimit);
    a_->ram = ram;
    a_->ramLength = static_cast<uint32_t>(window_.size());
    sim::PcInitDecoded block = sim::decodePcInit(area.data(), kPcInitLimit);
    const sim::PcInitElement* rings = block.find(PCINIT_EL_VIDI);
    ASSERT_NE(rings, nullptr);
    EXPECT_EQ(rings->value, ringElement());
    EXPECT_TRUE(card_->setRings(rings->value));
    // The cross-connection pages the block took go back for the page count below.
    auto* map = static_cast<DmaMapEntry*>(a_->dmaMap);
    for (uint32_t i = 0; i < kPages; ++i)
        if (map[i].busy && a_->vidi.pageUse[i] == VIDI_PAGE_NONE && i != a_->vidi.reqPageIndex &&
            i != a_->vidi.indPageIndex)
            wmpDmaMapFreeEntry(map, static_cast<int>(i));
}

TEST_F(VidiTest, CallThroughTheControllerModelWithDataBothWays) {
    callSetUpAndReleased(machine(), *card_, xdiRequestStubs[0], [this](uint64_t ms) { run(ms); });

    sim::IdiController::Config cc;
    sim::IdiController cardSide(&machine(), cc);
    link_ = std::make_unique<sim::CardControllerLink>(*card_, cardSide);
    User net(IDI_TYPE_NET);
    assign(net);
    ENTITY* far = cardSide.requests().back().entity;
    ASSERT_NE(far, nullptr);
    // Host to card: inline, and in a transmit page that comes back with the answer.
    for (size_t n : {size_t(20), size_t(600)}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7);
        net.send(N_DATA, data);
        run();
        EXPECT_EQ(net.rcs.back(), OK);
        EXPECT_EQ(cardSide.requests().back().data, data) << n;
    }
    EXPECT_EQ(freePages(), kPages - 2 - 24);
    // Card to host: inline, and in lent receive buffers that are lent again.
    for (size_t n : {size_t(27), size_t(28), size_t(1500)}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i + n);
        cardSide.indicate(far, N_DATA, data);
        run();
        ASSERT_FALSE(net.inds.empty()) << n;
        EXPECT_EQ(net.inds.back(), data) << n;
    }
    EXPECT_EQ(card_->lentBuffers(), 24u);
    EXPECT_EQ(net.lookAheadStates, (std::vector<uint8_t>{IDI_RSTATE_COMPLETE, IDI_RSTATE_COMPLETE,
                                                         IDI_RSTATE_MORE}));
    net.send(REMOVE, {});
    run();
    EXPECT_EQ(net.rcs.back(), OK);
    EXPECT_EQ(a_->usedEntities, 0);
}

TEST_F(VidiTest, RequestDataInlineInATransmitPageOrRefused) {
    uint32_t value = 0;
    card_->setResponder([&value](const sim::CardRequest&) -> std::vector<sim::CardAnswer> { return {{OK, value}}; });
    User u(IDI_TYPE_SIG);
    assign(u);
    const uint32_t idle = freePages();
    struct Case {
        size_t length;
        uint32_t value;
        uint8_t rc;
        uint32_t pagesOut; // transmit pages the card still holds after the answer
    } cases[] = {
        {0, 0, OK, 0},    {28, 0, OK, 0}, {29, 0, OK, 0}, {4096, 0, OK, 0},
        {29, 11, OK, 1},  // the card keeps the page
        {100, 11, OK, 2}, // and the next one too: both stay out
        {10, 0, OK, 0},   // a later answer gives both back
        {4097, 0, OUT_OF_RESOURCES, 0},
    };
    for (const auto& c : cases) {
        value = c.value;
        std::vector<uint8_t> data(c.length, static_cast<uint8_t>(c.length));
        u.rcs.clear();
        u.send(N_DATA, data);
        run();
        EXPECT_EQ(u.rcs, std::vector<uint8_t>{c.rc}) << c.length;
        if (c.rc == OK) {
            EXPECT_EQ(card_->requests().back().data, data) << c.length;
        }
        EXPECT_EQ(idle - freePages(), c.pagesOut) << c.length << "/" << c.value;
    }
}

TEST_F(VidiTest, RefusedLongAssignGivesItsEntityNumberBack) {
    User u(IDI_TYPE_SIG);
    u.send(ASSIGN, std::vector<uint8_t>(4097, 1));
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OUT_OF_RESOURCES});
    EXPECT_EQ(a_->usedEntities, 0);
    EXPECT_EQ(xdiEntityGet(&a_->io, 1), nullptr);
    // The same entity assigns and removes again: nothing stays in the table.
    u.rcs.clear();
    assign(u);
    u.send(REMOVE, {});
    run();
    EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(a_->usedEntities, 0);
}

// A card made to keep 4 requests.
// A controller with a PRI's entity table.
class VidiPriTest : public VidiTest {
protected:
    VidiPriTest() { table_.resize(252); }
};

TEST_F(VidiPriTest, EveryEntityOfAPriConfigurationGetsAnIdOfItsOwn) {
    // 30 listening lines, 4 ports in calls and the port driver's profile
    // channel: 35 signalling entities, more than one type's row of Ids.
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < 39; ++i) users.push_back(std::make_unique<User>(i < 35 ? IDI_TYPE_SIG : IDI_TYPE_NET));
    std::set<uint8_t> ids;
    for (auto& u : users) {
        u->send(ASSIGN, {});
        run();
        EXPECT_EQ(u->rcs, std::vector<uint8_t>{ASSIGN_OK}) << "entity " << ids.size();
        const uint8_t id = u->e.Id;
        EXPECT_TRUE((id & 0x1F) != 0 && (id & 0x1F) != 0x1F) << std::hex << int(id);
        EXPECT_TRUE(ids.insert(id).second) << std::hex << int(id) << " twice";
    }
    EXPECT_EQ(a_->usedEntities, 39);
    for (auto& u : users) {
        u->rcs.clear();
        u->send(REMOVE, {});
        run();
        EXPECT_EQ(u->rcs, std::vector<uint8_t>{OK});
    }
    EXPECT_EQ(a_->usedEntities, 0);
}

class VidiKeptRequestsTest : public VidiTest {
protected:
    VidiKeptRequestsTest() { cardConfig_.keptRequests = 4; }
};

TEST_F(VidiKeptRequestsTest, CardKeepsOnlyTheNewestRequests) {
    // A long run of a card nobody reads keeps flat memory: the newest
    // requests stay readable, all of them are counted.
    card_->setResponder([](const sim::CardRequest&) -> std::vector<sim::CardAnswer> { return {{OK, 0}}; });
    User u(IDI_TYPE_SIG);
    assign(u);
    for (uint8_t n = 1; n <= 9; ++n) {
        u.rcs.clear();
        u.send(N_DATA, std::vector<uint8_t>(n, n));
        run();
        ASSERT_EQ(u.rcs, std::vector<uint8_t>{OK}) << int(n);
    }
    const auto& kept = card_->requests();
    EXPECT_EQ(kept.total(), 10u) << "the ASSIGN and nine frames";
    ASSERT_EQ(kept.size(), 4u);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].data, std::vector<uint8_t>(6 + i, uint8_t(6 + i))) << i;
}

TEST_F(VidiTest, RequestRingHoldsAtMostOneHundredTwentyEightUnacknowledgedEntries) {
    User a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    assign(a);
    assign(b);
    card_->holdRequests(true);
    a_->vidi.unacked = 127; // as if the card had not taken 127 entries
    a.send(STATUS_REQ, {1});
    run();
    EXPECT_EQ(a_->vidi.unacked, 128u) << "the 128th entry is written";
    b.send(STATUS_REQ, {2});
    run();
    EXPECT_TRUE(traced("A(0) not_ready, all entries occupied"));
    EXPECT_EQ(a_->vidi.unacked, 128u);
    // The card takes the one entry and acknowledges it: room for the next.
    card_->holdRequests(false);
    run();
    EXPECT_EQ(a.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(b.rcs, std::vector<uint8_t>{OK});

    // An acknowledgement of more entries than are out is ignored.
    uint32_t out = a_->vidi.unacked;
    card_->systemMessage(VIDI_MSG_REQ_ACK, 0, {200, 0, 0, 0});
    run(2);
    EXPECT_TRUE(traced("too many requests acknowledged 200 >"));
    EXPECT_EQ(a_->vidi.unacked, out);
}

TEST_F(VidiTest, ConsumedEntriesAreReportedInTwosAndTheCounterWraps) {
    // At rest the card's last acknowledgement is consumed and not reported.
    run(5);
    EXPECT_EQ(a_->vidi.consumed, 1u);
    uint32_t written = a_->vidi.reqWritten;
    run(20);
    EXPECT_EQ(a_->vidi.reqWritten, written) << "a count of 1 waits";
    uint32_t reported = card_->consumedReported();
    int reports = card_->systemEntries(VIDI_REQ_CONSUMED);
    card_->systemMessage(0x33, 0, {}); // unknown: one more consumed entry
    run(2);
    EXPECT_TRUE(traced("A(0) unknown system message: 33"));
    EXPECT_EQ(card_->systemEntries(VIDI_REQ_CONSUMED), reports + 1);
    EXPECT_EQ(card_->consumedReported() - reported, 2u);

    // The card's counter runs from 0xFFFFFFFF to 1: two entries.
    User u(IDI_TYPE_SIG);
    assign(u);
    run(5);
    a_->vidi.indCounterSeen = 0xFFFFFFFF;
    card_->presetIndicationCount(0xFFFFFFFF);
    card_->indicate(u.e.Id, INFO_IND, {7});
    card_->systemMessage(0x35, 0, {});
    run(2);
    EXPECT_TRUE(traced("A(0) local ind: 2"));
    EXPECT_EQ(u.inds, std::vector<std::vector<uint8_t>>{{7}});
}

TEST_F(VidiTest, AcknowledgementsAndLoansArePackedIntoSystemEntries) {
    User u(IDI_TYPE_SIG);
    assign(u);
    run(5);
    size_t log = card_->systemLog().size();
    // 30 indications in one pass: 27 acknowledgements, then 3.
    for (int i = 0; i < 30; ++i) raw({u.e.Id, INFO_IND, 0, 1, 1, static_cast<uint8_t>(i)});
    run(2);
    EXPECT_EQ(u.inds.size(), 30u);
    std::vector<std::pair<uint8_t, uint8_t>> sent(card_->systemLog().begin() + static_cast<std::ptrdiff_t>(log),
                                                  card_->systemLog().end());
    std::vector<uint8_t> acks;
    for (auto [code, len] : sent)
        if (code == VIDI_REQ_IND_ACK) acks.push_back(len);
    EXPECT_EQ(acks, (std::vector<uint8_t>{27, 3}));

    // Three receive buffers back in one pass: a loan of two, then one.
    User v(IDI_TYPE_SIG), w(IDI_TYPE_SIG);
    assign(v);
    assign(w);
    run(5);
    log = card_->systemLog().size();
    std::vector<uint8_t> big(100, 0x5A);
    for (User* x : {&u, &v, &w}) card_->indicate(x->e.Id, INFO_IND, big);
    run(5);
    for (User* x : {&u, &v, &w}) EXPECT_EQ(x->inds.back(), big);
    std::vector<uint8_t> loans;
    for (size_t i = log; i < card_->systemLog().size(); ++i)
        if (card_->systemLog()[i].first == VIDI_REQ_LEND) loans.push_back(card_->systemLog()[i].second);
    EXPECT_EQ(loans, (std::vector<uint8_t>{20, 10}));
    EXPECT_EQ(card_->lentBuffers(), 24u);
}

TEST_F(VidiTest, HeldIndicationsAreRetriedSignallingOnlyEveryFifthTime) {
    struct Case {
        uint8_t type;
        size_t length;  // short: inline in the record; long: in its block
        uint64_t early; // after this long it is still held
        uint64_t late;  // after this long it arrived
    } cases[] = {
        {IDI_TYPE_NET, 100, 0, 15},
        {IDI_TYPE_NET, 10, 0, 15},
        {IDI_TYPE_SIG, 10, 35, 70}, // retries every 10 ms: the fifth delivers
    };
    for (const auto& c : cases) {
        User u(c.type);
        assign(u);
        int notReady = card_->systemEntries(VIDI_REQ_NOT_READY);
        int ready = card_->systemEntries(VIDI_REQ_READY);
        u.notReadyLeft = 1;
        std::vector<uint8_t> data(c.length, 0x42);
        card_->indicate(u.e.Id, INFO_IND, data);
        run(3);
        EXPECT_TRUE(u.inds.empty());
        EXPECT_EQ(card_->systemEntries(VIDI_REQ_NOT_READY), notReady + 1) << int(c.type);
        if (c.early) {
            run(c.early);
            EXPECT_TRUE(u.inds.empty()) << int(c.type);
        }
        run(c.late);
        ASSERT_EQ(u.inds.size(), 1u) << int(c.type) << "/" << c.length;
        EXPECT_EQ(u.inds[0], data);
        EXPECT_EQ(u.lookAheadStates.size(), 2u) << "offered, held, offered once more";
        EXPECT_EQ(card_->systemEntries(VIDI_REQ_READY), ready + 1);
        EXPECT_EQ(a_->vidi.held.head, kVidiNone);
        u.send(REMOVE, {});
        run();
    }
}

// The card retries only when told to: the host's not-ready and ready
// entries (6 and 7) are counted against the retries the test sends.
class VidiNotReadyTest : public VidiTest {
protected:
    VidiNotReadyTest() { cardConfig_.retryMs = 1000000; }
};

TEST_F(VidiNotReadyTest, NotReadyAndReadyEntriesFollowTheHeldList) {
    struct Case {
        int heldU, heldV;   // look-aheads each user answers RNR 1 (0: V gets no indication)
        int retries;        // retry messages until both indications arrived
        int notReady;       // system entries 6 sent
        std::vector<int> ready; // system entries 7 sent after each retry
    } cases[] = {
        {1, 0, 1, 1, {1}},       // held, delivered at the first retry
        {1, 1, 1, 1, {1}},       // a second held while one is held: no second entry 6
        {2, 0, 2, 1, {0, 1}},    // a retry that leaves it held: no entry 7 yet
        {2, 1, 2, 1, {0, 1}},    // one of two still held after the first retry
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.heldU) + "/" + std::to_string(c.heldV));
        User u(IDI_TYPE_NET), v(IDI_TYPE_NET);
        assign(u);
        assign(v);
        run(5);
        const int six = card_->systemEntries(VIDI_REQ_NOT_READY);
        const int seven = card_->systemEntries(VIDI_REQ_READY);
        u.notReadyLeft = c.heldU;
        card_->indicate(u.e.Id, INFO_IND, {1});
        if (c.heldV) {
            v.notReadyLeft = c.heldV;
            card_->indicate(v.e.Id, INFO_IND, {2});
        }
        run(5);
        EXPECT_TRUE(u.inds.empty());
        for (int r = 0; r < c.retries; ++r) {
            card_->retry();
            run(5);
            EXPECT_EQ(card_->systemEntries(VIDI_REQ_READY) - seven, c.ready[size_t(r)]) << "retry " << r;
        }
        EXPECT_EQ(card_->systemEntries(VIDI_REQ_NOT_READY) - six, c.notReady);
        EXPECT_EQ(u.inds, std::vector<std::vector<uint8_t>>{{1}});
        if (c.heldV) {
            EXPECT_EQ(v.inds, std::vector<std::vector<uint8_t>>{{2}});
        }
        EXPECT_EQ(a_->vidi.held.head, kVidiNone);
        for (User* x : {&u, &v}) {
            x->send(REMOVE, {});
            run();
        }
    }
}

TEST_F(VidiTest, NetworkRemoveCompletesWithValueEightAndUremoveReleasesAtOnce) {
    User net(IDI_TYPE_NET);
    assign(net);
    uint8_t id = net.e.Id;
    net.send(REMOVE, {});
    run();
    EXPECT_TRUE(traced("N-REMOVE ignore RC=OK"));
    EXPECT_EQ(net.rcs, std::vector<uint8_t>{OK}) << "one answer: the one with value 8";
    EXPECT_EQ(net.e.Id, 0);
    EXPECT_EQ(a_->io.idMap[id], 0);

    User sig(IDI_TYPE_SIG);
    assign(sig);
    id = sig.e.Id;
    sig.send(UREMOVE, {});
    run();
    EXPECT_TRUE(sig.rcs.empty());
    EXPECT_EQ(a_->usedEntities, 0) << "released when written";
    EXPECT_EQ(a_->io.idMap[id], 0);
    card_->returnCode(id, OK, 0, 0, 0); // a late answer
    run(2);
    EXPECT_TRUE(traced("unknown rc: Id:"));
    EXPECT_TRUE(sig.rcs.empty());
}

TEST_F(VidiTest, PcmAnswerArrivesInFragments) {
    std::vector<uint8_t> answer(60);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(0x80 + i);
    card_->setPcmAnswer(answer); // 27 + 27 + 6 bytes: flags 1, 0, 2
    uint8_t block[146] = {0, IDI_SYNC_REQ_PCM, 0x21};
    EXPECT_EQ(xdiPcmRequest(a_.get(), block), 0);
    EXPECT_TRUE(std::equal(answer.begin(), answer.end(), block + 2));
    EXPECT_EQ(card_->systemEntries(VIDI_REQ_PCM), 1);

    // A fragment that does not follow a first one is dropped; no answer comes.
    card_->setPcmAnswer({});
    card_->systemMessage(VIDI_MSG_PCM, VIDI_PCM_LAST, {1, 2, 3}); // arrives while the host waits
    uint8_t again[146] = {0, IDI_SYNC_REQ_PCM, 0x22};
    EXPECT_EQ(xdiPcmRequest(a_.get(), again), -1);
    EXPECT_EQ(again[2], 0x22);
    EXPECT_EQ(a_->vidi.pcmDest, nullptr);
}

// A card that leaves the PCM request unanswered on the rings is asked through
// its card memory, and the time-out there runs the trap check.
TEST_F(VidiTest, UnansweredPcmRequestTriesTheCardMemoryAndChecksForATrap) {
    static int traps;
    traps = 0;
    a_->trap = [](IoAdapter*) { ++traps; };
    a_->interfaceOffset = 0x800;
    window_[0x801] = 0x5A;
    card_->setPcmAnswer({});
    uint8_t block[146] = {0, IDI_SYNC_REQ_PCM, 0x23};
    EXPECT_EQ(xdiPcmRequest(a_.get(), block), -1);
    EXPECT_EQ(card_->systemEntries(VIDI_REQ_PCM), 1);
    EXPECT_EQ(window_[0x800], 0x23) << "the request code is posted in the card memory";
    EXPECT_EQ(window_[0x801], 0) << "its answer flag cleared first";
    EXPECT_EQ(traps, 1);
    EXPECT_EQ(block[2], 0x23);
}

TEST_F(VidiTest, ErrorEventAndThermalStopEndThePasses) {
    struct Case {
        bool thermal;
        const char* logged;
    } cases[] = {
        {false, "A(0) Error, stop event, info=01 02"},
        {true, "A(0) stop due to thermal problem, T=97C, 12C above max"},
    };
    for (const auto& c : cases) {
        int stops = card_->systemEntries(VIDI_REQ_STOP);
        if (c.thermal)
            card_->thermalStop(97, 12);
        else
            card_->event('e', 0, 1, 2);
        run();
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_EQ(a_->stopReceived, 2u);
        EXPECT_TRUE(card_->stopped());
        EXPECT_EQ(card_->systemEntries(VIDI_REQ_STOP) - stops, c.thermal ? 0 : 1);
        // Nothing goes to the card any more.
        uint32_t written = a_->vidi.reqWritten;
        User u(IDI_TYPE_SIG);
        u.send(ASSIGN, {});
        run();
        EXPECT_EQ(a_->vidi.reqWritten, written);
        EXPECT_TRUE(u.rcs.empty());
        xdiAdapterClearTables(a_.get());
        // A full reset: the exchange starts afresh on the same pages.
        vidiStop(a_.get());
        EXPECT_EQ(freePages(), kPages);
        a_->vidiMode = 1;
        ASSERT_EQ(vidiStart(a_.get()), 0);
        card_->restart();
        ASSERT_TRUE(card_->setRings(ringElement()));
        card_->startProcessor();
        run();
        EXPECT_EQ(a_->vidi.started, 1u);
    }
    User u(IDI_TYPE_SIG);
    assign(u);
}

TEST_F(VidiTest, StopOperationWaitsForTheCardsStopMessage) {
    card_->holdRequests(true); // a card that no longer takes anything
    EXPECT_EQ(xdiVidiStopCpu(a_.get()), -1);
    EXPECT_TRUE(traced("A(0) vidi, failed to stop CPU"));
    card_->holdRequests(false);
    EXPECT_EQ(xdiVidiStopCpu(a_.get()), 0);
    EXPECT_EQ(a_->stopReceived, 2u);
    EXPECT_TRUE(card_->stopped());
    EXPECT_TRUE(traced("A(0) CPU stop message received"));
}

TEST_F(VidiTest, CardEntriesOutsideTheRulesAreDropped) {
    User u(IDI_TYPE_SIG);
    assign(u);
    run(5);
    uint8_t notLent = static_cast<uint8_t>(a_->vidi.reqPageIndex); // a ring page, never lent
    uint8_t lent = 0;
    while (a_->vidi.pageUse[lent] != VIDI_PAGE_RX_CARD) ++lent;
    struct Case {
        std::vector<uint8_t> entry;
        const char* logged;
    } cases[] = {
        {{u.e.Id, INFO_IND, 0, 1, 28}, "inline length 28 too long"},
        {{u.e.Id, INFO_IND, 0, 1, 0x80, 0x10, 0, notLent, 0}, "not lent - dropped"},
        {{u.e.Id, INFO_IND, 0, 1, 0x80, 0x10, 0, 0xFF, 0x7F}, "not lent - dropped"},
        {{u.e.Id, INFO_IND, 0, 1, 0x80, 0x01, 0x10, lent, 0}, "length 4097 too long - dropped"},
        {{0x17, INFO_IND, 0, 1, 1, 9}, "unexpected Ind:"},
        {{0x17, OK, 0, 0}, "unknown rc: Id:17"},
        {{0x17, ASSIGN_OK, 0x1F, 0}, "unknown assign rc: Id:17"},
    };
    for (const auto& c : cases) {
        raw(c.entry);
        run(2);
        EXPECT_TRUE(traced(c.logged)) << c.logged;
    }
    EXPECT_TRUE(u.inds.empty());
    // The buffer of the refused long indication was lent again (the card
    // model, whose entry this was not, now lists it twice).
    EXPECT_EQ(std::count(std::begin(a_->vidi.pageUse), std::end(a_->vidi.pageUse), VIDI_PAGE_RX_CARD), 24);
    EXPECT_EQ(card_->lentBuffers(), 25u);
}

TEST_F(VidiTest, BrokenIndicationOfAnEntityIsAcknowledgedAndTheNextOneComes) {
    using Broken = sim::VidiCard::Broken;
    User u(IDI_TYPE_SIG);
    assign(u);
    struct Case {
        Broken how;
        size_t length;
        const char* logged;
    } cases[] = {
        {Broken::InlineLength, 3, "inline length 28 too long"},
        {Broken::BufferIndex, 100, "in buffer 65535 not lent - dropped"},
        {Broken::ExternalLength, 100, "length 4097 too long - dropped"},
    };
    for (const auto& c : cases) {
        u.inds.clear();
        card_->breakNextIndication(c.how);
        card_->indicate(u.e.Id, INFO_IND, std::vector<uint8_t>(c.length, 1));
        run();
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_TRUE(u.inds.empty()) << c.logged;
        // The entity's indications go on.
        card_->indicate(u.e.Id, INFO_IND, {4, 5});
        run();
        EXPECT_EQ(u.inds, (std::vector<std::vector<uint8_t>>{{4, 5}})) << c.logged;
    }
    EXPECT_TRUE(card_->faults().empty());
    EXPECT_EQ(card_->pendingIndications(), 0u);
}

} // namespace
