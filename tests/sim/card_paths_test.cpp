// The shared-memory card and the controller model behind it, driven from the
// host's side of the card memory by hand: the paths the models take for the
// common case give the host exactly what the general paths give.
// - A continuation piece is taken in the card's loop over the request
//   buffers; while the return codes wait for the host (the queue of answers
//   grows), pieces go the general way. Both give the same requests and the
//   same return codes in the same order.
// - An indication reaches the card whole from the controller; with that
//   turned off it goes through the look-ahead call and the copy into receive
//   buffers. Both give the host the same pieces, and the controller notes
//   the same.
// - A buffer link the host spoiled that leaves the card's RAM traps the
//   card (its processor faults there) instead of taking or writing a buffer
//   beyond it; an indication queued for an Id's receive area goes out in
//   one buffer's piece once the Id and its area are gone.
// - Requests of several Ids keep their own bytes while the buffers they
//   grow in pass from one Id's request to the next one's.
// - A PRI's firmware gives every entity of a full configuration an Id of
//   its own (30 lines and a few ports: more signalling entities than one
//   type's row of Ids holds), never one of the "no Id" marks, and runs out
//   only when all 240 Ids are in use.
#include "records/idi.h"
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/shm_card.h"
#include "tests/support/platform_test.h"

#include <algorithm>
#include <set>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

struct Answer {
    uint8_t rc, id, ch;
    bool operator==(const Answer&) const = default;
};
struct Piece {
    uint8_t code, id, ch, real;
    uint16_t total;
    std::vector<uint8_t> data;
    bool operator==(const Piece&) const = default;
};

// The host's side of the interface area: posts request buffers, reads
// return codes and indications when told to.
struct Host {
    sim::SharedMemoryCard& card;
    uint16_t nextRequest;
    explicit Host(sim::SharedMemoryCard& c) : card(c), nextRequest(get16(c.ram())) {}
    uint8_t* buffer(uint16_t link) { return card.ram() + link + 32; }
    uint8_t freeRequestBuffers() { return static_cast<uint8_t>(card.ram()[7] - card.ram()[6]); }
    void post(uint8_t code, uint8_t id, const uint8_t* data, uint16_t len) {
        uint8_t* b = buffer(nextRequest);
        b[2] = code;
        b[3] = id;
        b[4] = 0;
        put16(b + 16, len);
        if (len) std::memcpy(b + 18, data, len);
        nextRequest = get16(b);
        ++card.ram()[6];
    }
    std::vector<Answer> takeAnswers() {
        std::vector<Answer> got;
        uint8_t* r = card.ram();
        uint16_t link = get16(r + 2);
        for (uint8_t i = 0; i < r[11]; ++i) {
            const uint8_t* b = buffer(link);
            got.push_back({b[2], b[3], b[4]});
            link = get16(b);
        }
        r[11] = 0;
        return got;
    }
    std::vector<Piece> takeIndications() {
        std::vector<Piece> got;
        uint8_t* r = card.ram();
        uint16_t link = get16(r + 4);
        for (uint8_t i = 0; i < r[12]; ++i) {
            const uint8_t* b = buffer(link);
            const uint16_t len = get16(b + 16);
            got.push_back({b[2], b[3], b[4], b[5], get16(b + 6), std::vector<uint8_t>(b + 18, b + 18 + len)});
            link = get16(b);
        }
        r[12] = 0;
        return got;
    }
};

// A card whose backend is the controller model, with the host side that
// drives its memory.
struct LinkedCard {
    sim::SharedMemoryCard card;
    sim::IdiController controller;
    sim::CardControllerLink link;
    Host host;
    explicit LinkedCard(platform::Machine* m)
        : card(m, sim::SharedMemoryCard::Config{}), controller(m, sim::IdiController::Config{}),
          link(card, controller), host(card) {}
};

class CardPathsTest : public PlatformTest {
protected:
    void tick() { platform::Scheduler::instance().runFor(1); }
    // Assigns an entity of `type` through the card; its Id.
    uint8_t assign(Host& host, uint8_t type) {
        host.post(ASSIGN, type, nullptr, 0);
        for (int i = 0; i < 5; ++i) {
            tick();
            for (const Answer& a : host.takeAnswers())
                if (a.rc == ASSIGN_OK) return a.id;
        }
        ADD_FAILURE() << "no ASSIGN_OK";
        return 0;
    }
};

struct PieceCase {
    const char* name;
    size_t requests;
    size_t pieces; // of each request, the last one of 100 bytes
    bool holdAnswers; // the host reads no return code until every piece is taken
};

class CardContinuationTest : public CardPathsTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(CardContinuationTest, PiecesGiveTheSameRequestsAndAnswersWhicheverWayTheyAreTaken) {
    const PieceCase& c = GetParam();
    struct Outcome {
        std::vector<std::vector<uint8_t>> requests;
        std::vector<Answer> answers;
    } outcome[2];
    for (int run = 0; run < 2; ++run) {
        const bool hold = run == 1 && c.holdAnswers;
        sim::SharedMemoryCard::Config cc;
        sim::SharedMemoryCard card(&machine(), cc);
        Host host(card);
        const uint8_t id = assign(host, IDI_TYPE_NET);
        std::vector<uint8_t> piece(sim::SharedMemoryCard::kDataMax);
        size_t posted = 0;
        const size_t total = c.requests * c.pieces;
        for (int t = 0; t < 400 && outcome[run].requests.size() < c.requests; ++t) {
            while (posted < total && host.freeRequestBuffers()) {
                const bool last = (posted + 1) % c.pieces == 0;
                for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<uint8_t>(posted * 31 + i);
                host.post(last ? N_DATA : N_MDATA, id, piece.data(), last ? 100 : sim::SharedMemoryCard::kDataMax);
                ++posted;
            }
            tick();
            if (!hold || posted == total)
                for (const Answer& a : host.takeAnswers()) outcome[run].answers.push_back(a);
            outcome[run].requests.clear();
            for (const auto& r : card.requests())
                if (r.id == id) outcome[run].requests.push_back(r.data);
        }
        for (int t = 0; t < 20; ++t) {
            tick();
            for (const Answer& a : host.takeAnswers()) outcome[run].answers.push_back(a);
        }
        ASSERT_EQ(outcome[run].requests.size(), c.requests) << "run " << run;
        EXPECT_EQ(outcome[run].answers.size(), total) << "run " << run;
    }
    EXPECT_EQ(outcome[0].requests, outcome[1].requests);
    EXPECT_EQ(outcome[0].answers, outcome[1].answers);
}

INSTANTIATE_TEST_SUITE_P(Pieces, CardContinuationTest,
                         ::testing::Values(PieceCase{"one_long", 1, 30, true}, PieceCase{"many_short", 12, 3, true},
                                           PieceCase{"frames", 6, 6, true}),
                         [](const ::testing::TestParamInfo<PieceCase>& i) { return std::string(i.param.name); });

TEST_F(CardPathsTest, IndicationsGiveTheSamePiecesWholeAndThroughTheLookAhead) {
    const size_t sizes[] = {0, 1, 269, 270, 271, 1500, 4096, 5000};
    struct Outcome {
        std::vector<std::vector<Piece>> pieces;
        std::vector<std::string> notes;
    } outcome[2];
    for (int run = 0; run < 2; ++run) {
        LinkedCard rig(&machine());
        sim::IdiController& controller = rig.controller;
        Host& host = rig.host;
        const uint8_t id = assign(host, IDI_TYPE_NET);
        ASSERT_FALSE(controller.requests().empty());
        ENTITY* e = controller.requests().back().entity;
        ASSERT_TRUE(controller.assigned(e));
        if (run == 1) controller.takeWhole(e, nullptr); // the look-ahead call and the copy
        for (size_t size : sizes) {
            std::vector<uint8_t> data(size);
            for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(size + i * 7);
            controller.indicate(e, N_DATA, data);
            std::vector<Piece> got;
            for (int t = 0; t < 40; ++t) {
                tick();
                for (Piece& p : host.takeIndications()) got.push_back(std::move(p));
            }
            EXPECT_FALSE(got.empty()) << size;
            for (const Piece& p : got) EXPECT_EQ(p.id, id);
            outcome[run].pieces.push_back(got);
        }
        outcome[run].notes = controller.log();
    }
    ASSERT_EQ(outcome[0].pieces.size(), outcome[1].pieces.size());
    for (size_t k = 0; k < outcome[0].pieces.size(); ++k)
        EXPECT_EQ(outcome[0].pieces[k], outcome[1].pieces[k]) << "size " << sizes[k];
    EXPECT_EQ(outcome[0].notes, outcome[1].notes);
    // The longest one was cut to what a receive area holds, and noted so.
    bool noted = false;
    for (const std::string& n : outcome[0].notes) noted = noted || n.find("4096 of 5000 bytes") != std::string::npos;
    EXPECT_TRUE(noted);
}

TEST_F(CardPathsTest, RequestsOfSeveralIdsKeepTheirBytesWhileTheBuffersPassBetweenThem) {
    // Requests of two Ids in turn, of sizes that take one piece, several or
    // none: each Id's next request grows in a buffer another request gave up.
    const size_t sizes[] = {1500, 10, 0, 540, 271, 1500, 270, 1, 4000, 2};
    LinkedCard rig(&machine());
    Host& host = rig.host;
    const uint8_t ids[2] = {assign(host, IDI_TYPE_NET), assign(host, IDI_TYPE_NET)};
    std::vector<std::vector<uint8_t>> sent[2];
    for (size_t k = 0; k < std::size(sizes); ++k) {
        const int w = int(k % 2);
        std::vector<uint8_t> data(sizes[k]);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(k * 13 + i);
        sent[w].push_back(data);
        size_t at = 0;
        do {
            while (!host.freeRequestBuffers()) {
                tick();
                host.takeAnswers();
            }
            const size_t n = std::min<size_t>(data.size() - at, sim::SharedMemoryCard::kDataMax);
            host.post(at + n == data.size() ? N_DATA : N_MDATA, ids[w], data.data() + at, static_cast<uint16_t>(n));
            at += n;
        } while (at < data.size());
        for (int t = 0; t < 3; ++t) {
            tick();
            host.takeAnswers();
        }
    }
    std::vector<std::vector<uint8_t>> taken[2];
    for (const auto& r : rig.card.requests())
        for (int w = 0; w < 2; ++w)
            if (r.id == ids[w] && r.code == N_DATA) taken[w].push_back(r.data);
    EXPECT_EQ(taken[0], sent[0]);
    EXPECT_EQ(taken[1], sent[1]);
}

struct LinkCase {
    const char* name;
    uint32_t link; // the offset in the interface area of the link the host spoils (0: the next request buffer's)
};

class CardLinkTest : public CardPathsTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(CardLinkTest, ALinkOutOfTheRamTrapsTheCard) {
    sim::SharedMemoryCard::Config cc;
    sim::SharedMemoryCard card(&machine(), cc);
    Host host(card);
    const uint8_t id = assign(host, IDI_TYPE_NET);
    uint8_t* const r = card.ram();
    const uint16_t bad = 0xFFF0; // its buffer would end past the 64 KiB of RAM
    const uint8_t data[4] = {1, 2, 3, 4};
    switch (GetParam().link) {
    case 0:
        // The buffer the host fills next leads on to the bad one, and the
        // host says it posted that one too.
        put16(host.buffer(host.nextRequest), bad);
        host.post(N_DATA, id, data, sizeof data);
        ++r[6];
        break;
    case 2: // the first return-code buffer
        put16(r + 2, bad);
        host.post(N_DATA, id, data, sizeof data);
        break;
    case 4: // the first indication buffer
        put16(r + 4, bad);
        card.indicate(id, N_DATA, std::vector<uint8_t>(100, 7));
        break;
    }
    for (int t = 0; t < 5 && !card.trapped(); ++t) tick();
    EXPECT_TRUE(card.trapped());
}

INSTANTIATE_TEST_SUITE_P(Links, CardLinkTest,
                         ::testing::Values(LinkCase{"request", 0}, LinkCase{"return_code", 2},
                                           LinkCase{"indication", 4}),
                         [](const ::testing::TestParamInfo<LinkCase>& i) { return std::string(i.param.name); });

TEST_F(CardPathsTest, AnIndicationForAGoneReceiveAreaGoesInOneBuffer) {
    sim::SharedMemoryCard::Config cc;
    cc.cmaForNetwork = true;
    sim::SharedMemoryCard card(&machine(), cc);
    Host host(card);
    const uint8_t id = assign(host, IDI_TYPE_NET);
    // Queued for the receive area, then the Id goes (without an answer)
    // before the card offers it: the card takes the removal first.
    std::vector<uint8_t> data(1500);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3);
    card.indicate(id, N_DATA, data);
    host.post(UREMOVE, id, nullptr, 0);
    std::vector<Piece> got;
    for (int t = 0; t < 5; ++t) {
        tick();
        for (Piece& p : host.takeIndications()) got.push_back(std::move(p));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, id);
    EXPECT_EQ(got[0].total, 1500);
    EXPECT_EQ(got[0].data, std::vector<uint8_t>(data.begin(), data.begin() + sim::SharedMemoryCard::kDataMax));
    EXPECT_FALSE(card.trapped());
}

} // namespace

TEST_F(CardPathsTest, EveryEntityOfAPriConfigurationGetsAnIdOfItsOwn) {
    // 30 listening miniport lines, 4 ports in calls, the port driver's
    // profile channel and a management entity: 35 signalling entities.
    struct Group {
        uint8_t type;
        int count;
    } groups[] = {{IDI_TYPE_SIG, 30}, {IDI_TYPE_SIG, 5}, {IDI_TYPE_NET, 4}, {IDI_TYPE_MAN, 1}};
    LinkedCard rig(&machine());
    std::set<uint8_t> ids;
    size_t n = 0;
    for (const Group& g : groups)
        for (int i = 0; i < g.count; ++i, ++n) {
            const uint8_t id = assign(rig.host, g.type);
            EXPECT_TRUE((id & 0x1F) != 0 && (id & 0x1F) != 0x1F) << "entity " << n << " got 0x" << std::hex << int(id);
            EXPECT_TRUE(ids.insert(id).second) << "entity " << n << " got 0x" << std::hex << int(id) << " again";
        }
    EXPECT_EQ(rig.card.assignedCount(), n);
    // The controller behind the card took every one, each with its own Id.
    EXPECT_EQ(rig.controller.assignedEntities(), n);
    std::set<uint16_t> controllerIds;
    for (const auto& r : rig.controller.requests())
        if (r.assign) {
            const uint16_t id = rig.controller.entityId(r.entity);
            EXPECT_TRUE((id & 0x1F) != 0 && (id & 0x1F) != 0x1F) << std::hex << id;
            controllerIds.insert(id);
        }
    EXPECT_EQ(controllerIds.size(), n);

    // The card's Ids last until all 240 are in use; the next assign is refused.
    sim::SharedMemoryCard card(&machine(), sim::SharedMemoryCard::Config{});
    Host host(card);
    std::set<uint8_t> all;
    for (int i = 0; i < 240; ++i) all.insert(assign(host, i % 2 ? IDI_TYPE_SIG : IDI_TYPE_NET));
    EXPECT_EQ(all.size(), 240u);
    EXPECT_FALSE(all.contains(0));
    host.post(ASSIGN, IDI_TYPE_SIG, nullptr, 0);
    tick();
    EXPECT_EQ(host.takeAnswers(), (std::vector<Answer>{{0xE7, 0, 0}}));
}

TEST_F(CardPathsTest, TheControllerBehindACardTakesAnEntityForEveryIdOfTheCard) {
    // A PRI with 30 lines and 4 ports all in calls, the profile channel and
    // a management entity, then every other Id the card has.
    LinkedCard rig(&machine());
    for (int i = 0; i < 35; ++i) assign(rig.host, IDI_TYPE_SIG);
    for (int i = 0; i < 34; ++i) assign(rig.host, IDI_TYPE_NET);
    assign(rig.host, IDI_TYPE_MAN);
    EXPECT_EQ(rig.controller.assignedEntities(), 70u);
    for (int i = 70; i < 240; ++i) assign(rig.host, i % 2 ? IDI_TYPE_SIG : IDI_TYPE_NET);
    EXPECT_EQ(rig.card.assignedCount(), 240u);
    EXPECT_EQ(rig.controller.assignedEntities(), 240u);
}
