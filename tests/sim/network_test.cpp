// The simulated exchange on its own: entities of two controller models
// driven by hand, as a user of the IDI contract would.
#include "ial/idi.h"
#include "sim/idi_controller.h"
#include "sim/network.h"
#include "tests/support/platform_test.h"

#include <string>
#include <vector>

namespace {

struct Got {
    uint8_t rc, ind;
    std::vector<uint8_t> data;
};

struct User {
    ENTITY e{};
    std::vector<Got> got;
    IdiBuffer xb{};
    std::vector<uint8_t> buf;
    static void cb(ENTITY* e) {
        auto* u = reinterpret_cast<User*>(e);
        Got g{e->Rc, e->Ind, {}};
        if (e->Ind && e->RData) {
            const uint16_t n = static_cast<uint16_t>(e->RData[0] | (e->RData[1] << 8));
            g.data.assign(e->RData + 2, e->RData + 2 + n);
        }
        u->got.push_back(g);
        if (e->Ind) {
            e->Ind = 0;
            e->RNR = IDI_RNR_DISCARD;
        }
    }
    explicit User(uint8_t type) {
        e.Id = type;
        e.callback = cb;
    }
    void request(sim::IdiController& c, uint8_t req, std::vector<uint8_t> d = {}) {
        buf = std::move(d);
        xb.length = static_cast<uint16_t>(buf.size());
        xb.data = buf.data();
        e.Req = req;
        e.XCount = 1;
        e.XBufs = &xb;
        c.requestFunc()(&e);
    }
    const Got* ind(uint8_t code) const {
        for (auto& g : got)
            if (g.ind == code) return &g;
        return nullptr;
    }
};

const sim::IdiElement* find(const std::vector<uint8_t>& data, uint8_t code, std::vector<sim::IdiElement>* els) {
    std::string why;
    els->clear();
    if (!sim::idiParseElements(data.data(), data.size(), els, &why)) return nullptr;
    return sim::idiFindElement(*els, 0, code);
}

class NetworkTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        sim::IdiController::Config c;
        c.name = "A";
        a_ = std::make_unique<sim::IdiController>(&machine(), c);
        c.name = "B";
        b_ = std::make_unique<sim::IdiController>(&machine(), c);
        net_ = std::make_unique<sim::Network>();
        net_->attach(a_.get(), {"100"});
        net_->attach(b_.get(), {"200"});
        sigA_.request(*a_, ASSIGN, {CAI, 1, 0xC0});
        sigB_.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        sigB_.request(*b_, INDICATE_REQ);
        run();
    }
    void TearDown() override {
        net_.reset();
        a_.reset();
        b_.reset();
        PlatformTest::TearDown();
    }
    void run() { platform::Scheduler::instance().runFor(5); }
    std::unique_ptr<sim::IdiController> a_, b_;
    std::unique_ptr<sim::Network> net_;
    User sigA_{IDI_TYPE_SIG}, sigB_{IDI_TYPE_SIG};
};

std::vector<uint8_t> callReq(const std::string& number) {
    std::vector<uint8_t> d{CAI, 1, 0x05, BC, 2, 0x88, 0x90, CPN, static_cast<uint8_t>(number.size() + 1), 0xFF};
    d.insert(d.end(), number.begin(), number.end());
    return d;
}

TEST_F(NetworkTest, CallReachesTheListeningEntityWithNumbers) {
    sigA_.request(*a_, CALL_REQ, callReq("0200"));
    run();
    ASSERT_FALSE(sigA_.got.empty());
    EXPECT_EQ(sigA_.got.back().ind, INFO_IND) << "call proceeding";
    const Got* ring = sigB_.ind(INDICATE_IND);
    ASSERT_NE(ring, nullptr);
    std::vector<sim::IdiElement> els;
    const sim::IdiElement* cpn = find(ring->data, CPN, &els);
    ASSERT_NE(cpn, nullptr);
    EXPECT_EQ(std::string(cpn->content.begin() + 1, cpn->content.end()), "0200");
    const sim::IdiElement* oad = sim::idiFindElement(els, 0, OAD);
    ASSERT_NE(oad, nullptr);
    EXPECT_EQ(std::string(oad->content.begin() + 2, oad->content.end()), "100");
    EXPECT_EQ(sim::idiFindElement(els, 0, BC)->content, (std::vector<uint8_t>{0x88, 0x90}));
    EXPECT_EQ(net_->activeCalls(), 1u);

    // Answer, then both network entities connect and carry a frame.
    sigB_.request(*b_, CALL_RES, {CAI, 1, 0x05});
    run();
    EXPECT_NE(sigA_.ind(CALL_CONF), nullptr);
    EXPECT_NE(sigB_.ind(CALL_IND), nullptr);
    User netA{IDI_TYPE_NET}, netB{IDI_TYPE_NET};
    netA.request(*a_, ASSIGN, {CAI, 1, sigA_.e.Id, LLC, 2, 0x02, 0x04});
    netB.request(*b_, ASSIGN, {CAI, 1, sigB_.e.Id, LLC, 2, 0x03, 0x04});
    run();
    netA.request(*a_, N_CONNECT);
    run();
    EXPECT_NE(netB.ind(N_CONNECT), nullptr);
    netB.request(*b_, N_CONNECT_ACK);
    run();
    EXPECT_NE(netA.ind(N_CONNECT_ACK), nullptr);
    netA.request(*a_, N_DATA, {'h', 'i'});
    run();
    const Got* data = netB.ind(N_DATA);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data, (std::vector<uint8_t>{'h', 'i'}));
    EXPECT_EQ(net_->framesCarried(), 1u);

    // B hangs up: A hears the normal clearing, B its own release.
    sigB_.request(*b_, HANGUP);
    run();
    EXPECT_NE(netA.ind(N_DISC), nullptr);
    const Got* hangup = sigA_.ind(HANGUP);
    ASSERT_NE(hangup, nullptr);
    EXPECT_EQ(hangup->data, (std::vector<uint8_t>{ESC, 3, CAU, 0x90, 0}));
    EXPECT_NE(sigB_.ind(HANGUP), nullptr);
    EXPECT_EQ(net_->activeCalls(), 0u);
}

TEST_F(NetworkTest, RefusedCalls) {
    struct Case {
        const char* number;
        bool busy;
        uint8_t cause;
    } cases[] = {{"999", false, 0x81}, {"200", true, 0x91}};
    for (auto& c : cases) {
        net_->setBusy("200", c.busy);
        sigA_.got.clear();
        sigA_.request(*a_, CALL_REQ, callReq(c.number));
        run();
        const Got* h = sigA_.ind(HANGUP);
        ASSERT_NE(h, nullptr) << c.number;
        ASSERT_GE(h->data.size(), 4u);
        EXPECT_EQ(h->data[3], c.cause) << c.number;
        sigA_.request(*a_, HANGUP);
        run();
    }
    // Nobody listening any more: busy.
    net_->setBusy("200", false);
    sigB_.request(*b_, HANGUP);
    run();
    sigA_.got.clear();
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    ASSERT_NE(sigA_.ind(HANGUP), nullptr);
    EXPECT_EQ(sigA_.ind(HANGUP)->data[3], 0x91);
    EXPECT_EQ(sigB_.ind(INDICATE_IND), nullptr);
}

// The network disconnect of a connected call, from one end and from both at
// once: each N_DISC sent is confirmed by exactly one N_DISC_ACK, also when it
// crosses the far end's (as each controller's link layer confirms its own
// disconnect when it meets the other one).
TEST_F(NetworkTest, NetworkDisconnectIsConfirmedOnceFromOneOrBothEnds) {
    for (bool both : {false, true}) {
        SCOPED_TRACE(both ? "both ends at once" : "one end");
        sigA_.got.clear();
        sigB_.got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        run();
        sigB_.request(*b_, CALL_RES, {CAI, 1, 0x05});
        run();
        User netA{IDI_TYPE_NET}, netB{IDI_TYPE_NET};
        netA.request(*a_, ASSIGN, {CAI, 1, sigA_.e.Id, LLC, 2, 0x02, 0x04});
        netB.request(*b_, ASSIGN, {CAI, 1, sigB_.e.Id, LLC, 2, 0x03, 0x04});
        run();
        netA.request(*a_, N_CONNECT);
        run();
        netB.request(*b_, N_CONNECT_ACK);
        run();
        ASSERT_NE(netA.ind(N_CONNECT_ACK), nullptr);
        netA.got.clear();
        netB.got.clear();
        auto count = [](const User& u, uint8_t ind) {
            int n = 0;
            for (auto& g : u.got) n += g.ind == ind;
            return n;
        };
        netA.request(*a_, N_DISC);
        if (both) netB.request(*b_, N_DISC); // before B has seen A's
        run();
        EXPECT_EQ(count(netB, N_DISC), 1) << "A's disconnect reached B";
        if (both) {
            EXPECT_EQ(count(netA, N_DISC), 0) << "B's crossing disconnect confirms A's instead";
            EXPECT_EQ(count(netA, N_DISC_ACK), 1);
            EXPECT_EQ(count(netB, N_DISC_ACK), 1);
            // B answers the indication it saw as well: no second confirmation for A.
            netB.request(*b_, N_DISC_ACK);
            run();
            EXPECT_EQ(count(netA, N_DISC_ACK), 1);
        } else {
            EXPECT_EQ(count(netA, N_DISC_ACK), 0) << "awaits B's answer";
            netB.request(*b_, N_DISC_ACK);
            run();
            EXPECT_EQ(count(netA, N_DISC_ACK), 1);
            netB.request(*b_, N_DISC_ACK);
            run();
            EXPECT_EQ(count(netA, N_DISC_ACK), 1) << "confirmed once only";
            EXPECT_EQ(count(netB, N_DISC_ACK), 0);
        }
        netA.request(*a_, REMOVE);
        netB.request(*b_, REMOVE);
        sigA_.request(*a_, HANGUP);
        run();
        sigB_.request(*b_, INDICATE_REQ);
        run();
        EXPECT_EQ(net_->activeCalls(), 0u);
    }
}

} // namespace
