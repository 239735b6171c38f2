// Requests, return codes and indications of one active controller crossing a
// simulated card's shared memory, and the controller's request door.
#include "tests/xdi/xdi_fixture.h"
#include "xdi/firmware.h"

#include <algorithm>

namespace {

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

// Two Ids' long requests at once, their pieces taken in turn: each record
// holds its own bytes, also in a second round (shorter, so bytes left over
// from the round before would show) in the buffers the card used before.
TEST_F(XdiExchangeTest, LongRequestsOfTwoIdsAtOnceKeepTheirOwnBytes) {
    User a(IDI_TYPE_NET), b(IDI_TYPE_NET);
    assign(a);
    assign(b);
    const size_t lengths[2][2] = {{700, 650}, {300, 541}};
    for (const auto& len : lengths) {
        std::vector<uint8_t> da(len[0]), db(len[1]);
        for (size_t i = 0; i < da.size(); ++i) da[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < db.size(); ++i) db[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
        const size_t before = card_->requests().size();
        a.send(N_DATA, da);
        b.send(N_DATA, db);
        run();
        EXPECT_EQ(a.rcs.back(), OK);
        EXPECT_EQ(b.rcs.back(), OK);
        ASSERT_EQ(card_->requests().size(), before + 2) << len[0];
        for (size_t k = before; k < card_->requests().size(); ++k) {
            const auto& r = card_->requests()[k];
            EXPECT_EQ(r.data, r.id == a.e.Id ? da : db) << len[0] << " Id 0x" << std::hex << int(r.id);
            EXPECT_EQ(r.pieces, (r.data.size() + 269) / 270);
        }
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

// Indications of two Ids queued in turn, the first Id not ready once: the
// host hands back only the buffers of a refused Id up to another Id's, so its
// later indications must not come in the same batch behind the other's. Each
// Id gets its own in order.
TEST_F(XdiExchangeTest, IdNotReadyOnceGetsItsIndicationsInOrderWhenAnotherIdsComeBetween) {
    User a(IDI_TYPE_SIG), b(IDI_TYPE_SIG);
    assign(a);
    assign(b);
    a.notReadyLeft = 1;
    for (uint8_t k = 1; k <= 3; ++k) {
        card_->indicate(a.e.Id, INFO_IND, {k});
        if (k < 3) card_->indicate(b.e.Id, INFO_IND, {uint8_t(0x10 + k)});
    }
    run();
    ASSERT_EQ(a.inds.size(), 3u);
    for (uint8_t k = 1; k <= 3; ++k) EXPECT_EQ(a.inds[k - 1], std::vector<uint8_t>{k}) << int(k);
    ASSERT_EQ(b.inds.size(), 2u);
    EXPECT_EQ(b.inds[0], std::vector<uint8_t>{0x11});
    EXPECT_EQ(b.inds[1], std::vector<uint8_t>{0x12});
}

// An Id that stays not ready keeps no indication buffer from the others: a
// data indication of as many pieces as the card has buffers, refused again
// and again, lets another Id's indication through, and arrives whole, in
// order, once its Id is ready.
TEST_F(XdiExchangeTest, IdThatStaysNotReadyLetsTheOthersIndicationsThrough) {
    User a(IDI_TYPE_NET), b(IDI_TYPE_NET);
    assign(a);
    assign(b);
    std::vector<uint8_t> data(2048);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + i / 256);
    a.notReadyLeft = 1000000;
    card_->indicate(a.e.Id, N_DATA, data);
    card_->indicate(b.e.Id, N_DATA, {7, 8, 9});
    run(50);
    ASSERT_EQ(b.inds.size(), 1u);
    EXPECT_EQ(b.inds[0], (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_TRUE(a.inds.empty());
    a.notReadyLeft = 0;
    run(50);
    ASSERT_EQ(a.inds.size(), 1u);
    EXPECT_EQ(a.inds[0], data);
}

// An Id that was not ready once is not starved by the others: while another
// Id's data comes faster than the card's buffers carry it, the indication the
// first refused once still arrives whole, in order, and so do the others'.
TEST_F(XdiExchangeTest, IdReadyAgainGetsItsIndicationWhileAnotherKeepsTheBuffersFull) {
    User a(IDI_TYPE_NET), b(IDI_TYPE_NET), c(IDI_TYPE_NET);
    assign(a);
    assign(b);
    assign(c);
    std::vector<uint8_t> data(2048), other(2048), third(300);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 5 + i / 256);
    for (size_t i = 0; i < third.size(); ++i) third[i] = static_cast<uint8_t>(i ^ 0x3C);
    a.notReadyLeft = 1;
    c.notReadyLeft = 1000000; // stays not ready throughout
    card_->indicate(c.e.Id, N_DATA, third);
    card_->indicate(a.e.Id, N_DATA, data);
    size_t sent = 0;
    for (int ms = 0; ms < 200; ++ms) {
        for (int k = 0; k < 3; ++k, ++sent) {
            for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<uint8_t>(sent + i);
            card_->indicate(b.e.Id, N_DATA, other);
        }
        run(1);
    }
    ASSERT_EQ(a.inds.size(), 1u);
    EXPECT_EQ(a.inds[0], data);
    EXPECT_TRUE(c.inds.empty());
    c.notReadyLeft = 0;
    run(2000);
    ASSERT_EQ(c.inds.size(), 1u);
    EXPECT_EQ(c.inds[0], third);
    ASSERT_EQ(b.inds.size(), sent);
    for (size_t k = 0; k < sent; ++k)
        for (size_t i = 0; i < other.size(); i += 97) ASSERT_EQ(b.inds[k][i], static_cast<uint8_t>(k + i)) << k;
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
    EXPECT_EQ(a_->io.readyIntRequested, 1); // 8 written, 2 wait: the full card is asked once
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

TEST_F(XdiExchangeTest, UnconditionalRemovalsBeyondTheCardsBuffersAreAllWritten) {
    // Nothing answers a UREMOVE: the removals that a full card leaves queued
    // go out on its ready interrupt, and every entity is let go.
    std::vector<std::unique_ptr<User>> users;
    for (int i = 0; i < 12; ++i) {
        users.push_back(std::make_unique<User>(i % 2 ? IDI_TYPE_NET : IDI_TYPE_SIG));
        assign(*users.back());
    }
    for (auto& u : users) u->send(UREMOVE, {});
    run(40);
    for (auto& u : users) EXPECT_EQ(u->e.Id, 0);
    EXPECT_EQ(a_->usedEntities, 0);
    EXPECT_EQ(a_->reqHead, 0);
    EXPECT_EQ(card_->readyInterrupts(), 1);
    EXPECT_EQ(a_->io.readyIntRequested, 0);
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

TEST_F(XdiExchangeTest, ReturnCodesBeyondTheCardsBuffersArriveOnceEachInTheirOrder) {
    // The card answers held requests all at once: more return codes than it
    // has buffers wait on the card and go out batch by batch, in the order
    // they were given, the second round after the first has moved the
    // card's queue along.
    card_->setResponder([](const sim::SharedMemoryCard::Request&) { return std::vector<sim::SharedMemoryCard::Answer>{}; });
    std::vector<std::unique_ptr<User>> users;
    std::vector<size_t> order;
    for (size_t i = 0; i < 28; ++i) {
        users.push_back(std::make_unique<User>(i < 14 ? IDI_TYPE_SIG : IDI_TYPE_NET));
        assign(*users.back());
        users.back()->onRc = [&order, i](User*) { order.push_back(i); };
    }
    for (size_t count : {size_t(11), users.size()}) {
        order.clear();
        std::vector<size_t> expected;
        for (size_t i = 0; i < count; ++i) {
            users[i]->send(STATUS_REQ, {});
            run(1);
        }
        run();
        for (size_t k = 0; k < count; ++k) {
            const size_t i = (k * 5) % count; // not the order of the requests
            if (std::find(expected.begin(), expected.end(), i) != expected.end()) continue;
            expected.push_back(i);
            card_->returnCode(users[i]->e.Id, OK, 0, 0, 0);
        }
        for (size_t i = 0; i < count; ++i)
            if (std::find(expected.begin(), expected.end(), i) == expected.end()) {
                expected.push_back(i);
                card_->returnCode(users[i]->e.Id, OK, 0, 0, 0);
            }
        run();
        EXPECT_EQ(order, expected) << count;
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(users[i]->e.More & IDI_MORE_OUTSTANDING, 0) << i;
    }
}

// A card that keeps only its newest requests for whoever reads them.
class XdiExchangeFewKeptTest : public XdiExchangeTest {
protected:
    void SetUp() override {
        cardConfig_.keptRequests = 4;
        XdiExchangeTest::SetUp();
    }
};

TEST_F(XdiExchangeFewKeptTest, TheCardKeepsItsNewestRequestsAndCountsThemAll) {
    User u(IDI_TYPE_NET);
    assign(u);
    for (uint8_t i = 1; i <= 10; ++i) {
        u.send(N_DATA, {i});
        run();
    }
    EXPECT_EQ(u.rcs, std::vector<uint8_t>(10, OK));
    ASSERT_EQ(card_->requests().size(), 4u);
    EXPECT_EQ(card_->requests().total(), 11u); // the ASSIGN and ten data requests
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(card_->requests()[k].code, N_DATA);
        EXPECT_EQ(card_->requests()[k].data, std::vector<uint8_t>{static_cast<uint8_t>(7 + k)});
    }
}

} // namespace

namespace {

ENTITY syncBlock(uint8_t code, uint8_t byte2 = 0) {
    ENTITY e{};
    e.Req = 0;
    e.Rc = code;
    idiSyncBytes(&e)[2] = byte2;
    return e;
}

TEST_F(XdiExchangeTest, SynchronousRequestsAreAnsweredInPlace) {
    ENTITY e = syncBlock(IDI_SYNC_REQ_NAME);
    xdiRequestStubs[0](&e);
    EXPECT_STREQ(reinterpret_cast<const char*>(idiSyncBytes(&e) + 2), "XDI-TEST");
    e = syncBlock(IDI_SYNC_REQ_SERIAL);
    xdiRequestStubs[0](&e);
    EXPECT_EQ(idiSyncGetU32(&e, 2), 4711u);
    e = syncBlock(IDI_SYNC_REQ_CARD_TYPE);
    xdiRequestStubs[0](&e);
    EXPECT_EQ(idiSyncGetU32(&e, 2), 42u);
    a_->controllerCount = 1;
    e = syncBlock(IDI_SYNC_REQ_ADAPTER_NUMBERS);
    xdiRequestStubs[0](&e);
    EXPECT_EQ(idiSyncGetU32(&e, 2), 0u);
    EXPECT_EQ(idiSyncGetU32(&e, 10), 1u);

    // Extended features: length 1 gives one byte and the length error; 8 the
    // whole answer.
    struct {
        uint32_t length;
        std::vector<uint8_t> bytes;
        uint32_t answeredLength;
    } features[] = {
        {1, {0x7F, 0xEE}, IDI_SYNC_XFEAT_BAD_LENGTH},
        {8, {0x7F, 0x01, 0, 0, 0, 0, 0, 0}, 8},
    };
    for (auto& f : features) {
        uint8_t buf[8];
        std::memset(buf, 0xEE, sizeof buf);
        e = syncBlock(IDI_SYNC_REQ_XDI_GET_EXTENDED_FEATURES);
        idiSyncPutU32(&e, 2, f.length);
        idiSyncPutPtr(&e, 6, buf);
        xdiRequestStubs[0](&e);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + f.bytes.size()), f.bytes);
        EXPECT_EQ(idiSyncGetU32(&e, 2), f.answeredLength);
    }

    // 148: the caller's length is bounded by its ENTITY-sized block.
    struct {
        ENTITY e;
        uint8_t guard[16];
    } guarded;
    std::memset(&guarded, 0xCC, sizeof guarded);
    guarded.e.Req = 0;
    guarded.e.Rc = IDI_SYNC_REQ_FEATURES2;
    idiSyncPutU32(&guarded.e, 2, 1000);
    a_->featureBits = 2;
    xdiRequestStubs[0](&guarded.e);
    EXPECT_EQ(idiSyncGetU32(&guarded.e, 2), 6u);
    EXPECT_EQ(idiSyncBytes(&guarded.e)[6], 0);
    EXPECT_EQ(idiSyncBytes(&guarded.e)[7], 1);
    EXPECT_EQ(idiSyncBytes(&guarded.e)[79], 0);
    for (uint8_t g : guarded.guard) EXPECT_EQ(g, 0xCC);

    // Driver status by controller state.
    struct {
        uint32_t notAvailable, trapped;
        uint8_t answer;
    } status[] = {{0, 0, DRIVER_STATUS_OK}, {1, 0, DRIVER_STATUS_NOT_READY}, {0, 1, DRIVER_STATUS_TRAPPED}};
    for (auto& s : status) {
        a_->notAvailable = s.notAvailable;
        a_->trapped = s.trapped;
        e = syncBlock(IDI_SYNC_REQ_XDI_DRIVER_STATUS);
        xdiRequestStubs[0](&e);
        EXPECT_EQ(idiSyncBytes(&e)[3], s.answer);
        EXPECT_EQ(e.Rc, 0xFF);
    }
    EXPECT_EQ(idiSyncGetU32(&e, 8), 0u); // not answered with the card type when trapped
    a_->trapped = 0;
    a_->notAvailable = 0;
}

// A protocol change between two known switch types chooses the new image
// and asks the caller for the reset that loads it; the same protocol again
// needs none.
TEST_F(XdiExchangeTest, ReconfigureToAnotherProtocolChoosesItsImageAndAsksForAReset) {
    a_->familyTag = "PM";
    std::strcpy(a_->protocolFile, "te_protu.PM");
    a_->archiveType = 2;
    a_->protocolId = 0;
    ASSERT_EQ(xdiSetProtocolLoad(a_.get(), 0), 1);
    ASSERT_STREQ(a_->firmwareFile, "TE_ETSI.PM");
    auto reconfigure = [](uint32_t protocol) {
        ENTITY e = syncBlock(IDI_SYNC_REQ_RECONFIGURE);
        idiSyncPutU32(&e, IDI_SYNC_RECONF_PROT_OFS, protocol);
        xdiRequestStubs[0](&e);
        EXPECT_EQ(e.Rc, 0xFF);
        return idiSyncBytes(&e)[IDI_SYNC_STATUS_ANS_OFS];
    };
    EXPECT_EQ(reconfigure(0), DRIVER_STATUS_OK);
    EXPECT_FALSE(traced("Xdi:IDI_SYNC_REQ_RECONFIGURE - Protocol changed"));
    EXPECT_EQ(reconfigure(9), DRIVER_STATUS_POWER_OFF);
    EXPECT_EQ(a_->protocolId, 9u);
    EXPECT_STREQ(a_->firmwareFile, "TE_US.PM");
    EXPECT_TRUE(traced("Xdi:IDI_SYNC_REQ_RECONFIGURE - Protocol changed"));
    EXPECT_EQ(reconfigure(9), DRIVER_STATUS_OK);
}

ENTITY dmaRequest(uint32_t code, uint32_t index) {
    ENTITY e = syncBlock(IDI_SYNC_REQ_DMA);
    idiSyncPutU32(&e, 2, code);
    idiSyncPutU32(&e, 6, index);
    xdiRequestStubs[0](&e);
    return e;
}

ENTITY dmaLookup(uint32_t address, uint32_t slot = 0, uint32_t length = 32) {
    ENTITY e = syncBlock(IDI_SYNC_REQ_DMA2);
    idiSyncPutU32(&e, 2, length);
    idiSyncPutU32(&e, 6, slot);
    idiSyncPutU32(&e, 10, address);
    idiSyncPutU32(&e, 14, 0);
    xdiRequestStubs[0](&e);
    return e;
}

uint64_t getU64(const ENTITY& e, size_t ofs) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&e) + ofs, sizeof v);
    return v;
}

TEST_F(XdiDmaMapTest, DmaRequestTakesFreesAndLooksUpTheMapsPages) {
    // Every page in turn, with its addresses; then none is left.
    for (uint32_t i = 0; i < kDmaPages; ++i) {
        ENTITY e = dmaRequest(1, 0);
        EXPECT_EQ(idiSyncGetU32(&e, 2), 0u) << i;
        EXPECT_EQ(idiSyncGetU32(&e, 6), i);
        EXPECT_EQ(getU64(e, 10), reinterpret_cast<uintptr_t>(map_[i].va)) << i;
        EXPECT_EQ(idiSyncGetU32(&e, 18), map_[i].physLow) << i;
    }
    ENTITY none = dmaRequest(1, 0);
    EXPECT_EQ(idiSyncGetU32(&none, 2), 0xFFFFFFFFu);
    EXPECT_EQ(idiSyncGetU32(&none, 6), 0xFFFFFFFFu);

    // A physical address inside a page in use names the page and the offset.
    ENTITY found = dmaLookup(map_[2].physLow + 0x123);
    EXPECT_EQ(found.Rc, 0xFF);
    EXPECT_EQ(idiSyncGetU32(&found, 2), 32u);
    EXPECT_EQ(getU64(found, 18), reinterpret_cast<uintptr_t>(map_[2].va));
    EXPECT_EQ(idiSyncGetU32(&found, 26), 2u);
    EXPECT_EQ(idiSyncGetU32(&found, 30), 0x123u);
    EXPECT_EQ(dmaLookup(map_[3].physLow + 4095).Rc, 0xFF);
    // Another slot or a short answer room: no answer.
    EXPECT_EQ(dmaLookup(map_[2].physLow, 1).Rc, IDI_SYNC_REQ_DMA2);
    EXPECT_EQ(dmaLookup(map_[2].physLow, 0, 31).Rc, IDI_SYNC_REQ_DMA2);

    ENTITY freed = dmaRequest(2, 2);
    EXPECT_EQ(idiSyncGetU32(&freed, 2), 0u);
    EXPECT_EQ(idiSyncGetU32(&freed, 6), 0xFFFFFFFFu);
    EXPECT_EQ(freePages(), 1u);
    EXPECT_FALSE(map_[2].busy);
    ENTITY gone = dmaLookup(map_[2].physLow + 0x123);
    EXPECT_EQ(gone.Rc, IDI_SYNC_REQ_DMA2) << "a free page is not looked up";
    EXPECT_EQ(idiSyncGetU32(&gone, 2), 32u);

    // The index to free is the caller's: one that names no page frees none
    // (257 would be page 1 in a byte), a negative one and an unknown code
    // are no operation.
    struct {
        uint32_t code, index;
        bool logged;
    } refused[] = {{2, kDmaPages, true}, {2, 257, true}, {2, 0x7FFFFFFF, true}, {2, 0xFFFFFFFF, false},
                   {2, 0x80000001, false}, {3, 1, false}};
    for (const auto& r : refused) {
        clearRecords();
        ENTITY e = dmaRequest(r.code, r.index);
        EXPECT_EQ(idiSyncGetU32(&e, 2), 0xFFFFFFFFu) << r.index;
        EXPECT_EQ(idiSyncGetU32(&e, 6), 0xFFFFFFFFu) << r.index;
        EXPECT_EQ(traced("not in the map --> free ignored"), r.logged) << r.index;
        EXPECT_EQ(freePages(), 1u) << r.index;
        for (uint32_t i : {0u, 1u, 3u}) EXPECT_TRUE(map_[i].busy) << r.index << " freed page " << i;
    }

    // A controller without a map answers none, and looks nothing up.
    a_->dmaMap = nullptr;
    ENTITY noMap = dmaRequest(1, 0);
    EXPECT_EQ(idiSyncGetU32(&noMap, 2), 0xFFFFFFFFu);
    EXPECT_EQ(idiSyncGetU32(&noMap, 6), 0xFFFFFFFFu);
    EXPECT_EQ(dmaLookup(map_[0].physLow).Rc, IDI_SYNC_REQ_DMA2);
    a_->dmaMap = map_;
}

TEST_F(XdiExchangeTest, RequestsOfAStoppedControllerOrAnEmptySlotGoNowhere) {
    User u(IDI_TYPE_SIG);
    a_->running = 0;
    u.send(ASSIGN, {});
    run();
    EXPECT_EQ(u.e.Rc, UNKNOWN_COMMAND);
    EXPECT_TRUE(u.rcs.empty()); // no callback
    EXPECT_EQ(a_->usedEntities, 0);
    a_->running = 1;
    ENTITY e = syncBlock(IDI_SYNC_REQ_SERIAL);
    xdiRequestStubs[5](&e); // slot 5 holds no controller
    EXPECT_EQ(idiSyncGetU32(&e, 2), 0u);
    IdiRequest(nullptr, &e);
    EXPECT_TRUE(traced("IdiRequest ==> NULL Parameter - request ignored"));
}

TEST_F(XdiExchangeTest, TraceRecordsShowRequestsReturnCodesAndIndications) {
    User u(IDI_TYPE_SIG);
    assign(u);
    clearRecords();
    u.send(STATUS_REQ, {});
    card_->indicate(u.e.Id, INFO_IND, {1});
    run();
    std::vector<int> codes;
    for (auto& r : records()) {
        if (r.classNo() != 5 || r.data.size() < 2) continue;
        codes.push_back(r.data[0] | r.data[1] << 8);
        if (codes.back() == XDI_LOG_REQ) {
            // slot, sequence, Id, channel, request, entity type
            ASSERT_EQ(r.data.size(), 8u);
            EXPECT_EQ(r.data[2], 0);
            EXPECT_EQ(r.data[4], u.e.Id);
            EXPECT_EQ(r.data[6], STATUS_REQ);
            EXPECT_EQ(r.data[7], IDI_TYPE_SIG);
        }
    }
    EXPECT_NE(std::find(codes.begin(), codes.end(), XDI_LOG_REQ), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), XDI_LOG_RC), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), XDI_LOG_IND), codes.end());
}

} // namespace
