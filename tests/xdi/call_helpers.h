// IDI users of the board tests: a user of a board controller that keeps
// every answer, a peer user straight on a controller model, and a whole call
// from a board's controller to a far end through the network model.
#pragma once

#include "records/idi.h"
#include "sim/card_link.h"
#include "sim/idi_controller.h"
#include "sim/network.h"
#include "sim/shm_card.h"

#include <algorithm>
#include <functional>
#include <map>
#include <vector>
#include <gtest/gtest.h>

// An IDI user of a board controller that keeps every answer with its code.
struct CallUser {
    ENTITY e{};
    std::vector<uint8_t> rcs;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> inds;
    uint8_t rx[2048] = {};
    IdiBuffer rb{};
    IdiBuffer xb{};
    std::vector<uint8_t> tx;
    IdiRequestFunc request = nullptr;
    int notReadyLeft = 0; // look-aheads answered RNR 1
    static inline std::map<const ENTITY*, CallUser*> users;

    CallUser(uint8_t type, IdiRequestFunc f) : request(f) {
        e.Id = type;
        e.callback = cb;
        users[&e] = this;
    }
    ~CallUser() { users.erase(&e); }
    static void cb(ENTITY* ent) {
        CallUser* u = users.at(ent);
        if (ent->RState == IDI_RSTATE_RC) {
            u->rcs.push_back(ent->Rc);
            return;
        }
        if (ent->RState == IDI_RSTATE_COPIED) {
            uint16_t n = ent->RNum ? u->rb.length : 0;
            u->inds.emplace_back(ent->Ind, std::vector<uint8_t>(u->rx, u->rx + n));
            return;
        }
        // Look-ahead: not ready while the test says so, else take the whole indication.
        if (u->notReadyLeft > 0) {
            --u->notReadyLeft;
            ent->RNR = IDI_RNR_NOT_READY;
            return;
        }
        ent->RNR = 0;
        u->rb = IdiBuffer{static_cast<uint16_t>(sizeof u->rx), {}, u->rx};
        ent->RBufs = &u->rb;
        ent->RNum = 1;
    }
    void send(uint8_t req, std::vector<uint8_t> data) {
        tx = std::move(data);
        xb = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xb;
        e.XCount = 1;
        e.Req = req;
        request(&e);
    }
    bool got(uint8_t ind) const {
        for (auto& i : inds)
            if (i.first == ind) return true;
        return false;
    }
};

// A peer user straight on a controller model.
struct PeerUser {
    ENTITY e{};
    std::vector<uint8_t> rcs, inds;
    std::vector<uint8_t> tx;
    IdiBuffer xb{};
    static void cb(ENTITY* ent) {
        auto* u = reinterpret_cast<PeerUser*>(ent);
        if (ent->Rc) u->rcs.push_back(ent->Rc);
        if (ent->Ind) {
            u->inds.push_back(ent->Ind);
            ent->Ind = 0;
            ent->RNR = IDI_RNR_DISCARD;
        }
    }
    explicit PeerUser(uint8_t type) {
        e.Id = type;
        e.callback = cb;
    }
    void send(sim::IdiController& c, uint8_t req, std::vector<uint8_t> d = {}) {
        tx = std::move(d);
        xb = IdiBuffer{static_cast<uint16_t>(tx.size()), {}, tx.data()};
        e.XBufs = &xb;
        e.XCount = 1;
        e.Req = req;
        c.requestFunc()(&e);
    }
};

// A call from the board's controller to a far end, connected and cleared,
// then the entity removed. The card's firmware is a controller model on the
// exchange; the far end is a bare controller model.
inline void callSetUpAndReleased(platform::Machine& machine, sim::CardFront& card, IdiRequestFunc request,
                          const std::function<void(uint64_t)>& run) {
    sim::IdiController::Config cc;
    cc.name = "A";
    sim::IdiController cardSide(&machine, cc);
    cc.name = "B";
    sim::IdiController far(&machine, cc);
    sim::CardControllerLink link(card, cardSide);
    sim::Network net;
    net.attach(&cardSide, {"100"});
    net.attach(&far, {"200"});

    PeerUser sigB(IDI_TYPE_SIG);
    sigB.send(far, ASSIGN, {CAI, 1, 0xC0});
    run(5);
    sigB.send(far, INDICATE_REQ);
    run(5);

    CallUser sig(IDI_TYPE_SIG, request);
    sig.send(ASSIGN, {CAI, 1, 0xC0});
    run(60);
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{ASSIGN_OK});
    EXPECT_EQ(link.linkedIds(), 1u);

    std::vector<uint8_t> call{CAI, 1, 0x05, BC, 2, 0x88, 0x90, CPN, 5, 0xFF, '0', '2', '0', '0'};
    sig.send(CALL_REQ, call);
    run(60);
    ASSERT_FALSE(sig.rcs.empty());
    EXPECT_EQ(sig.rcs.back(), OK);
    ASSERT_NE(std::find(sigB.inds.begin(), sigB.inds.end(), INDICATE_IND), sigB.inds.end()) << "the far end rings";
    sigB.send(far, CALL_RES, {CAI, 1, 0x05});
    run(60);
    EXPECT_TRUE(sig.got(CALL_CONF)) << "the call is connected";
    EXPECT_EQ(net.activeCalls(), 1u);

    sig.send(HANGUP, {});
    run(60);
    EXPECT_EQ(net.activeCalls(), 0u);
    EXPECT_NE(std::find(sigB.inds.begin(), sigB.inds.end(), HANGUP), sigB.inds.end()) << "the far end is cleared";

    sig.rcs.clear();
    sig.send(REMOVE, {});
    run(60);
    ASSERT_EQ(sig.rcs, std::vector<uint8_t>{OK});
    EXPECT_EQ(link.linkedIds(), 0u);
    EXPECT_EQ(cardSide.assignedEntities(), 0u);
}

// A network entity on a controller carries data both ways with the card's
// controller model: inline and page-sized requests, short and long indications.
inline void dataBothWays(platform::Machine& machine, sim::CardFront& front, IdiRequestFunc request,
                         const std::function<void(uint64_t)>& run) {
    sim::IdiController::Config cc;
    sim::IdiController cardSide(&machine, cc);
    sim::CardControllerLink link(front, cardSide);
    CallUser net(IDI_TYPE_NET, request);
    net.send(ASSIGN, {});
    run(60);
    ASSERT_EQ(net.rcs, std::vector<uint8_t>{ASSIGN_OK});
    ENTITY* far = cardSide.requests().back().entity;
    ASSERT_NE(far, nullptr);
    for (size_t n : {size_t(20), size_t(1200)}) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + n);
        net.rcs.clear();
        net.send(N_DATA, data);
        run(60);
        EXPECT_EQ(net.rcs, std::vector<uint8_t>{OK}) << n;
        EXPECT_EQ(cardSide.requests().back().data, data) << n;
        cardSide.indicate(far, N_DATA, data);
        run(60);
        ASSERT_FALSE(net.inds.empty()) << n;
        EXPECT_EQ(net.inds.back().second, data) << n;
    }
    net.rcs.clear();
    net.send(REMOVE, {});
    run(60);
    EXPECT_EQ(net.rcs, std::vector<uint8_t>{OK});
}
