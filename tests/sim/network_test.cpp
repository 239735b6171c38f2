// The simulated exchange on its own: entities of two controller models
// driven by hand, as a user of the IDI contract would.
#include "records/idi.h"
#include "sim/idi_controller.h"
#include "sim/network.h"
#include "tests/support/platform_test.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Got {
    uint8_t rc, ind;
    std::vector<uint8_t> data;
    uint64_t at = 0; // scheduler time (100 ns)
};

struct User {
    ENTITY e{};
    std::vector<Got> got;
    IdiBuffer xb{};
    std::vector<uint8_t> buf;
    static void cb(ENTITY* e) {
        auto* u = reinterpret_cast<User*>(e);
        Got g{e->Rc, e->Ind, {}, platform::Scheduler::instance().now()};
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
    std::vector<const Got*> all(uint8_t ind, uint8_t rc = 0) const {
        std::vector<const Got*> v;
        for (auto& g : got)
            if ((ind && g.ind == ind) || (rc && g.rc == rc)) v.push_back(&g);
        return v;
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
    // The driver resets B's controller with the mode (a synchronous request).
    void resetB(uint8_t mode) {
        ENTITY sync{};
        sync.Rc = IDI_SYNC_REQ_RESET;
        idiSyncBytes(&sync)[IDI_SYNC_RESET_MODE_OFS] = mode;
        b_->requestFunc()(&sync);
    }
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

// A call ends at the far end when its terminal's signalling entity is
// removed (REMOVE or the unanswered UREMOVE of a shutdown) or when the
// terminal's controller is reset or powered off; a trap dump asked of the
// controller leaves the call alone.
TEST_F(NetworkTest, RemovedEntityOrResetControllerEndsItsCall) {
    struct Case {
        const char* name;
        std::function<void()> end;
        bool ends;
    } cases[] = {
        {"trap dump", [this] { resetB(DRIVER_STATUS_TRAPPED); }, false},
        {"remove", [this] { sigB_.request(*b_, REMOVE); }, true},
        {"reset", [this] { resetB(DRIVER_STATUS_OK); }, true},
        {"power off", [this] { resetB(DRIVER_STATUS_POWER_OFF); }, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!b_->assigned(&sigB_.e)) {
            sigB_.e = ENTITY{};
            sigB_.e.Id = IDI_TYPE_SIG;
            sigB_.e.callback = User::cb;
            sigB_.request(*b_, ASSIGN, {CAI, 1, 0xC0});
            run();
        }
        sigB_.request(*b_, INDICATE_REQ);
        run();
        sigA_.got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        run();
        sigB_.request(*b_, CALL_RES, {CAI, 1, 0x05});
        run();
        ASSERT_EQ(net_->activeCalls(), 1u);
        c.end();
        run();
        EXPECT_EQ(net_->activeCalls(), c.ends ? 0u : 1u);
        EXPECT_EQ(sigA_.ind(HANGUP) != nullptr, c.ends);
        if (!c.ends) {
            sigB_.request(*b_, HANGUP);
            run();
        }
        sigA_.request(*a_, HANGUP);
        run();
        ASSERT_EQ(net_->activeCalls(), 0u);
    }
}

// The callee's cable is pulled while its terminal listens: calls to it are
// refused until it is back, then they reach the terminal, which was never
// told to listen again.
TEST_F(NetworkTest, IdleTerminalTakesCallsAgainWhenItsCableIsBack) {
    const size_t heard = sigB_.got.size();
    net_->cableLoss(b_.get());
    run();
    EXPECT_EQ(sigB_.got.size(), heard) << "an idle terminal is told nothing";
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    ASSERT_NE(sigA_.ind(HANGUP), nullptr);
    EXPECT_EQ(sigA_.ind(HANGUP)->data[3], 0x91);
    EXPECT_EQ(sigB_.ind(INDICATE_IND), nullptr);
    sigA_.request(*a_, HANGUP);
    run();

    net_->cableBack(b_.get());
    sigA_.got.clear();
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    EXPECT_NE(sigB_.ind(INDICATE_IND), nullptr);
    EXPECT_EQ(sigA_.ind(HANGUP), nullptr);
    EXPECT_EQ(net_->activeCalls(), 1u);
}

// A controller that starts afresh (its user resets it) loses its calls with
// its entities: the far end hears the release and the network keeps no call
// of it; after it, the terminal assigned and listening again takes calls.
TEST_F(NetworkTest, ResetControllerClearsItsCallsAtTheFarEnd) {
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    ASSERT_NE(sigB_.ind(INDICATE_IND), nullptr);
    sigB_.request(*b_, CALL_RES);
    run();
    ASSERT_EQ(net_->activeCalls(), 1u);
    ASSERT_EQ(sigA_.ind(HANGUP), nullptr);
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&sync)[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_OK;
    b_->requestFunc()(&sync);
    run();
    EXPECT_EQ(net_->activeCalls(), 0u);
    const Got* h = sigA_.ind(HANGUP);
    ASSERT_NE(h, nullptr);
    ASSERT_GE(h->data.size(), 4u);
    EXPECT_EQ(h->data[3], 0x9B) << "destination out of order";
    sigA_.request(*a_, HANGUP);
    run();
    sigB_ = User{IDI_TYPE_SIG};
    sigB_.request(*b_, ASSIGN, {CAI, 1, 0xC0});
    run();
    sigB_.request(*b_, INDICATE_REQ);
    run();
    sigA_.got.clear();
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    EXPECT_NE(sigB_.ind(INDICATE_IND), nullptr);
    EXPECT_EQ(net_->activeCalls(), 1u);
}

// A terminal that rejects an offer with a cause (user busy) has the caller
// hear that cause; a REJECT without one reads "call rejected".
TEST_F(NetworkTest, RejectPassesTheTerminalsCauseToTheCaller) {
    struct Case {
        std::vector<uint8_t> elements;
        uint8_t cause;
    } cases[] = {{{ESC, 0x03, CAU, 0x91, 0x00}, 0x91}, {{ESC, 0x03, CAU, 0x95, 0x00}, 0x95}, {{}, 0x95}};
    for (auto& c : cases) {
        sigA_.got.clear();
        sigB_.got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        run();
        ASSERT_NE(sigB_.ind(INDICATE_IND), nullptr);
        sigB_.request(*b_, REJECT, c.elements);
        run();
        const Got* h = sigA_.ind(HANGUP);
        ASSERT_NE(h, nullptr);
        ASSERT_GE(h->data.size(), 4u);
        EXPECT_EQ(h->data[3], c.cause) << int(c.cause);
        EXPECT_EQ(net_->activeCalls(), 0u);
        sigA_.request(*a_, HANGUP);
        sigB_.request(*b_, INDICATE_REQ);
        run();
    }
}

// A frame's bytes reach the far entity alike whether the sender's controller
// copies them out of its request record or, its records keeping no bytes,
// hands them on with their buffer; a tone request, which the controller reads
// again after the exchange has seen it, still gets its tones.
// A user that takes each indication whole (into a receive buffer when it is
// longer than the look-ahead) and notes it with its bytes.
struct Receiver : User {
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> recv; // indication, bytes
    std::vector<uint8_t> room;
    IdiBuffer rb{};
    explicit Receiver(uint8_t type) : User(type) { e.callback = cb; }
    static void cb(ENTITY* e) {
        auto* r = reinterpret_cast<Receiver*>(e);
        if (!e->Ind) return;
        if (e->RState == IDI_RSTATE_MORE) {
            r->room.assign(e->RDataLen, 0);
            r->rb = IdiBuffer{e->RDataLen, {}, r->room.data()};
            e->RBufs = &r->rb;
            e->RNum = 1;
            return;
        }
        if (e->RState == IDI_RSTATE_COMPLETE) {
            const uint16_t n = static_cast<uint16_t>(e->RData[0] | (e->RData[1] << 8));
            r->recv.emplace_back(e->Ind, std::vector<uint8_t>(e->RData + 2, e->RData + 2 + n));
            e->RNR = IDI_RNR_DISCARD;
        } else {
            r->recv.emplace_back(e->Ind, std::vector<uint8_t>(r->room.begin(), r->room.begin() + e->RDataLen));
        }
        e->Ind = 0;
    }
};

class NetworkFrames : public PlatformTest {};

TEST_F(NetworkFrames, CrossAlikeWhetherCopiedOrHandedOn) {
    using Got = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
    const std::vector<size_t> sizes{0, 2, 270, 271, 1500, 3000};
    const std::vector<uint8_t> tones{0x10, 40, 0, 40, 0, '1', '2'};
    auto frameOf = [](size_t n) {
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 7 + n);
        return f;
    };
    Got seen[2][2]; // [keep][A's, B's network entity]
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        sim::IdiController::Config c;
        c.name = "A";
        c.keepRequestBytes = keep;
        sim::IdiController a(&machine(), c);
        c.name = "B";
        c.keepRequestBytes = true;
        sim::IdiController b(&machine(), c);
        sim::Network net;
        net.setLineTime(false); // frames cross at once
        net.attach(&a, {"100"});
        net.attach(&b, {"200"});
        auto run = [] { platform::Scheduler::instance().runFor(5); };
        User sigA(IDI_TYPE_SIG), sigB(IDI_TYPE_SIG);
        sigA.request(a, ASSIGN, {CAI, 1, 0xC0});
        sigB.request(b, ASSIGN, {CAI, 1, 0xC0});
        run();
        sigB.request(b, INDICATE_REQ);
        run();
        sigA.request(a, CALL_REQ, callReq("200"));
        run();
        sigB.request(b, CALL_RES, {CAI, 1, 0x05});
        run();
        Receiver netA(IDI_TYPE_NET), netB(IDI_TYPE_NET);
        netA.request(a, ASSIGN, {CAI, 1, sigA.e.Id, LLC, 2, 0x02, 0x04});
        netB.request(b, ASSIGN, {CAI, 1, sigB.e.Id, LLC, 2, 0x03, 0x04});
        run();
        netA.request(a, N_CONNECT);
        run();
        netB.request(b, N_CONNECT_ACK);
        run();
        ASSERT_FALSE(netA.recv.empty());
        EXPECT_EQ(netA.recv.back().first, N_CONNECT_ACK);
        netA.recv.clear();
        netB.recv.clear();
        for (size_t n : sizes) {
            netA.request(a, N_DATA, frameOf(n));
            run();
            ASSERT_EQ(a.requests().back().req, N_DATA);
            EXPECT_EQ(a.requests().back().data.size(), keep ? n : 0u) << n;
        }
        netA.request(a, N_UDATA, tones);
        platform::Scheduler::instance().runFor(200);
        EXPECT_EQ(net.framesCarried(), sizes.size() + 1);
        seen[keep][0] = std::move(netA.recv);
        seen[keep][1] = std::move(netB.recv);
    }
    EXPECT_EQ(seen[0][0], seen[1][0]);
    EXPECT_EQ(seen[0][1], seen[1][1]);
    // B got each frame whole and the tone request; A the end of its tones.
    Got toB;
    for (size_t n : sizes) toB.emplace_back(N_DATA, frameOf(n));
    toB.emplace_back(N_UDATA, tones);
    EXPECT_EQ(seen[0][1], toB);
    EXPECT_EQ(seen[0][0], (Got{{N_UDATA, {0x10}}}));
}

// A log limited to a few lines keeps the latest ones, however many calls go.
TEST_F(NetworkTest, LimitedLogKeepsTheLatestLines) {
    constexpr size_t kLimit = 3;
    net_->setLogLimit(kLimit);
    for (int i = 0; i < 20; ++i) {
        sigA_.request(*a_, CALL_REQ, callReq("999"));
        run();
        sigA_.request(*a_, HANGUP);
        run();
        EXPECT_LE(net_->log().size(), 2 * kLimit);
    }
    ASSERT_GE(net_->log().size(), kLimit);
    sigA_.request(*a_, CALL_REQ, callReq("998"));
    run();
    // The newest call's line is among those kept.
    bool found = false;
    for (auto& line : net_->log()) found = found || line.find("998") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_LE(net_->log().size(), 2 * kLimit);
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

// A call from A's entity to B's, answered, its network connection made:
// the two network entities carry frames.
struct Connected {
    User netA{IDI_TYPE_NET}, netB{IDI_TYPE_NET};
};

class LineTimeTest : public NetworkTest {
protected:
    // `bc` is the bearer capability's content of the call.
    void connect(Connected& k, std::vector<uint8_t> bc = {0x88, 0x90}) {
        std::vector<uint8_t> d{CAI, 1, 0x05, BC, static_cast<uint8_t>(bc.size())};
        d.insert(d.end(), bc.begin(), bc.end());
        for (uint8_t b : std::vector<uint8_t>{CPN, 4, 0xFF, '2', '0', '0'}) d.push_back(b);
        sigA_.request(*a_, CALL_REQ, d);
        run();
        sigB_.request(*b_, CALL_RES, {CAI, 1, 0x05});
        run();
        k.netA.request(*a_, ASSIGN, {CAI, 1, sigA_.e.Id, LLC, 2, 0x02, 0x04});
        k.netB.request(*b_, ASSIGN, {CAI, 1, sigB_.e.Id, LLC, 2, 0x03, 0x04});
        run();
        k.netA.request(*a_, N_CONNECT);
        run();
        k.netB.request(*b_, N_CONNECT_ACK);
        run();
        ASSERT_NE(k.netA.ind(N_CONNECT_ACK), nullptr);
        k.netA.got.clear();
        k.netB.got.clear();
    }
    // A's network entity sends `frames` frames of `bytes` bytes, each as soon
    // as the previous one's final return code came; runs until all went.
    void sendAll(Connected& k, int frames, size_t bytes) {
        std::vector<uint8_t> frame(bytes, 0x5A);
        int sent = 0;
        std::function<void()> next = [&] {
            if (sent == frames || (k.netA.e.More & IDI_MORE_OUTSTANDING)) return;
            frame[0] = static_cast<uint8_t>(sent++);
            k.netA.request(*a_, N_DATA, frame);
        };
        const uint64_t limit = platform::Scheduler::instance().nowMs() + 60000;
        next();
        while (platform::Scheduler::instance().nowMs() < limit &&
               (sent < frames || k.netB.all(N_DATA).size() < size_t(frames))) {
            platform::Scheduler::instance().runFor(1);
            next();
        }
    }
    // Both network entities go, A hangs up, B listens again.
    void release(Connected& k) {
        k.netA.request(*a_, REMOVE);
        k.netB.request(*b_, REMOVE);
        sigA_.request(*a_, HANGUP);
        run();
        sigB_.request(*b_, INDICATE_REQ);
        run();
    }
    static constexpr double kTicksPerMs = 10000.0;
};

// Frames cross one after the other at the bearer's rate: a frame arrives when
// its bytes, check sequence and flag have gone at 64 kbit/s (56 kbit/s where
// the bearer capability says so), and not before.
TEST_F(LineTimeTest, FramesTakeTheirLineTimeAtTheBearersRate) {
    struct Case {
        std::vector<uint8_t> bc;
        uint32_t rate;
    } cases[] = {{{0x88, 0x90}, 64000}, {{0x88, 0x90, 0x21, 0x8F}, 56000}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.rate);
        EXPECT_EQ(sim::Network::bearerRate(c.bc, false), c.rate);
        Connected k;
        connect(k, c.bc);
        const uint64_t start = platform::Scheduler::instance().now();
        sendAll(k, 10, 250);
        auto got = k.netB.all(N_DATA);
        ASSERT_EQ(got.size(), 10u);
        const double frameMs = 253.0 * 8 * 1000 / c.rate;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i]->data.size(), 250u);
            EXPECT_EQ(got[i]->data[0], i) << "in order";
            // Arrival of frame i: (i + 1) line times after the start, within a millisecond.
            EXPECT_NEAR(double(got[i]->at - start) / kTicksPerMs, frameMs * double(i + 1), 1.0) << i;
        }
        release(k);
    }
}

// On a modem call a transmitter request is the own modem's business: the
// side that sends it learns clear to send on or off, the far end nothing,
// with line time or without.
TEST_F(LineTimeTest, ModemTransmitterRequestIsAnsweredByTheOwnModem) {
    for (bool lineTime : {true, false}) {
        SCOPED_TRACE(lineTime);
        net_->setLineTime(lineTime);
        Connected k;
        connect(k, {0x80, 0x90, 0xA3}); // speech: the modems train
        platform::Scheduler::instance().runFor(200);
        ASSERT_EQ(k.netA.all(N_UDATA).size(), 2u) << "carrier on, clear to send on";
        const size_t farBefore = k.netB.all(N_UDATA).size();
        for (uint8_t on : {0, 1}) {
            k.netA.got.clear();
            k.netA.request(*a_, N_UDATA, {0x04, on});
            run();
            auto mine = k.netA.all(N_UDATA);
            ASSERT_EQ(mine.size(), 1u) << int(on);
            EXPECT_EQ(mine[0]->data, (std::vector<uint8_t>{uint8_t(on ? 0x04 : 0x03)}));
        }
        EXPECT_EQ(k.netB.all(N_UDATA).size(), farBefore) << "the far end's modem reports nothing of it";
        release(k);
    }
}

// The controller takes frames into the line's transmit queue at once while it
// has room; beyond that the sender sees flow control (OK_FC) and the frame's
// final OK only when the line has sent one. A disconnect waits behind the
// frames taken, and the far end gets them all before it.
TEST_F(LineTimeTest, FullTransmitQueueFlowControlsTheSender) {
    Connected k;
    connect(k);
    const size_t queue = sim::Network::kLineQueueFrames;
    const uint64_t start = platform::Scheduler::instance().now();
    for (size_t i = 0; i <= queue; ++i) {
        k.netA.request(*a_, N_DATA, std::vector<uint8_t>(797, uint8_t(i))); // 100 ms on the line
        run();
    }
    // The first frames were taken at once, the last one is flow controlled.
    EXPECT_EQ(k.netA.all(0, OK).size(), queue);
    ASSERT_EQ(k.netA.all(0, OK_FC).size(), 1u);
    EXPECT_EQ(net_->flowControlled(), 1u);
    EXPECT_TRUE(k.netA.e.More & IDI_MORE_OUTSTANDING);
    EXPECT_TRUE(k.netB.all(N_DATA).empty());
    platform::Scheduler::instance().runFor(100);
    ASSERT_EQ(k.netA.all(0, OK).size(), queue + 1) << "room after the first frame went";
    EXPECT_NEAR(double(k.netA.got.back().at - start) / kTicksPerMs, 100.0, 1.0);
    EXPECT_EQ(k.netB.all(N_DATA).size(), 1u);
    // The disconnect goes behind the frames still on the line.
    k.netA.request(*a_, N_DISC);
    run();
    EXPECT_EQ(k.netB.ind(N_DISC), nullptr);
    platform::Scheduler::instance().runFor(400);
    ASSERT_EQ(k.netB.all(N_DATA).size(), queue + 1);
    ASSERT_NE(k.netB.ind(N_DISC), nullptr);
    EXPECT_EQ(k.netB.got.back().ind, N_DISC) << "after the last frame";
    k.netB.request(*b_, N_DISC_ACK);
    run();
    EXPECT_NE(k.netA.ind(N_DISC_ACK), nullptr);
}

// The far end's disconnect ends what this end still had to send: a held
// return code is given at once (the sender can disconnect too) and the
// frames are dropped.
TEST_F(LineTimeTest, DisconnectFromTheFarEndFreesAHeldSender) {
    Connected k;
    connect(k);
    for (size_t i = 0; i <= sim::Network::kLineQueueFrames; ++i) {
        k.netA.request(*a_, N_DATA, std::vector<uint8_t>(1000, 1));
        run();
    }
    ASSERT_TRUE(k.netA.e.More & IDI_MORE_OUTSTANDING);
    k.netB.request(*b_, N_DISC);
    run();
    EXPECT_FALSE(k.netA.e.More & IDI_MORE_OUTSTANDING);
    ASSERT_NE(k.netA.ind(N_DISC), nullptr);
    k.netA.request(*a_, N_DISC_ACK);
    run();
    EXPECT_NE(k.netB.ind(N_DISC_ACK), nullptr);
    platform::Scheduler::instance().runFor(1000);
    EXPECT_TRUE(k.netB.all(N_DATA).empty());
    EXPECT_EQ(net_->framesCarried(), 0u);
}

// A controller that leaves the network (its board goes) takes its calls
// with it: the far end hears the release, and the frames it still had on the
// line never reach anyone once the controller is gone.
TEST_F(LineTimeTest, AControllerLeavingTheNetworkEndsItsCalls) {
    Connected k;
    connect(k);
    for (int i = 0; i < 3; ++i) {
        k.netA.request(*a_, N_DATA, std::vector<uint8_t>(1000, 1));
        run();
    }
    net_->detach(a_.get());
    a_.reset();
    platform::Scheduler::instance().runFor(1000);
    EXPECT_EQ(net_->activeCalls(), 0u);
    EXPECT_NE(sigB_.ind(HANGUP), nullptr);
    EXPECT_NE(k.netB.ind(N_DISC), nullptr);
    EXPECT_TRUE(k.netB.all(N_DATA).empty());
}

// Switched off, lines have infinite speed: frames cross at once and no
// sender is ever flow controlled.
TEST_F(LineTimeTest, InfiniteSpeedWhenSwitchedOff) {
    net_->setLineTime(false);
    Connected k;
    connect(k);
    for (int i = 0; i < 10; ++i) {
        k.netA.request(*a_, N_DATA, std::vector<uint8_t>(1500, uint8_t(i)));
        run();
    }
    EXPECT_EQ(k.netB.all(N_DATA).size(), 10u);
    EXPECT_EQ(k.netA.all(0, OK).size(), 10u);
    EXPECT_EQ(net_->flowControlled(), 0u);
}

// Two lines on each side, as on a basic-rate pair: an entity that places a
// call stops listening, so a call the other way reaches the second line,
// whether it comes a second later or crosses the first at the same instant.
TEST_F(NetworkTest, CrossingCallsReachTheSecondLine) {
    for (bool sameInstant : {false, true}) {
        SCOPED_TRACE(sameInstant ? "at the same instant" : "a second apart");
        User a2{IDI_TYPE_SIG}, b2{IDI_TYPE_SIG};
        a2.request(*a_, ASSIGN, {CAI, 1, 0xC0});
        b2.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        for (User* u : {&sigA_, &a2}) u->request(*a_, INDICATE_REQ);
        for (User* u : {&sigB_, &b2}) u->request(*b_, INDICATE_REQ);
        run();
        for (User* u : {&sigA_, &a2, &sigB_, &b2}) u->got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        User* bDials = &sigB_;
        User* bRings = &b2;
        if (!sameInstant) {
            platform::Scheduler::instance().runFor(1000);
            // B dials on its line that did not ring.
            if (sigB_.ind(INDICATE_IND)) std::swap(bDials, bRings);
        }
        bDials->request(*b_, CALL_REQ, callReq("100"));
        run();
        // Each call rings at the other side's line that did not dial.
        EXPECT_EQ(sigA_.ind(INDICATE_IND), nullptr);
        EXPECT_EQ(bDials->ind(INDICATE_IND), nullptr);
        ASSERT_NE(a2.ind(INDICATE_IND), nullptr);
        ASSERT_NE(bRings->ind(INDICATE_IND), nullptr);
        EXPECT_EQ(sigA_.ind(HANGUP), nullptr);
        EXPECT_EQ(bDials->ind(HANGUP), nullptr);
        a2.request(*a_, CALL_RES, {CAI, 1, 0x05});
        bRings->request(*b_, CALL_RES, {CAI, 1, 0x05});
        run();
        EXPECT_NE(sigA_.ind(CALL_CONF), nullptr);
        EXPECT_NE(bDials->ind(CALL_CONF), nullptr);
        EXPECT_EQ(net_->activeCalls(), 2u);
        sigA_.request(*a_, HANGUP);
        bDials->request(*b_, HANGUP);
        run();
        EXPECT_EQ(net_->activeCalls(), 0u);
        a2.request(*a_, REMOVE);
        b2.request(*b_, REMOVE);
        run();
    }
}

// Two terminals listen on B's controller (the WAN miniport's line and a port
// of the port driver): one that clears the offered call without alerting
// ignored it, and the other is offered it; one that alerted and then clears
// refuses it, and the caller hears the clearing.
TEST_F(NetworkTest, AnIgnoredCallIsOfferedToTheNextListeningTerminal) {
    for (bool alertFirst : {false, true}) {
        SCOPED_TRACE(alertFirst ? "refused after alerting" : "ignored");
        User b2{IDI_TYPE_SIG};
        b2.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        for (User* u : {&sigB_, &b2}) u->request(*b_, INDICATE_REQ);
        run();
        for (User* u : {&sigA_, &sigB_, &b2}) u->got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        run();
        User* first = sigB_.ind(INDICATE_IND) ? &sigB_ : &b2;
        User* second = first == &sigB_ ? &b2 : &sigB_;
        ASSERT_NE(first->ind(INDICATE_IND), nullptr);
        EXPECT_EQ(second->ind(INDICATE_IND), nullptr);
        if (alertFirst) {
            first->request(*b_, CALL_ALERT);
            run();
        }
        first->request(*b_, HANGUP);
        run();
        EXPECT_NE(first->ind(HANGUP), nullptr);
        if (alertFirst) {
            EXPECT_EQ(second->ind(INDICATE_IND), nullptr);
            EXPECT_NE(sigA_.ind(HANGUP), nullptr);
            EXPECT_EQ(net_->activeCalls(), 0u);
        } else {
            ASSERT_NE(second->ind(INDICATE_IND), nullptr);
            EXPECT_EQ(sigA_.ind(HANGUP), nullptr);
            second->request(*b_, CALL_RES, {CAI, 1, 0x05});
            run();
            EXPECT_NE(sigA_.ind(CALL_CONF), nullptr);
            sigA_.request(*a_, HANGUP);
            run();
            EXPECT_NE(second->ind(HANGUP), nullptr);
            EXPECT_EQ(net_->activeCalls(), 0u);
        }
        b2.request(*b_, REMOVE);
        run();
    }
}

// A terminal offered a call that places one of its own at the same instant
// (the two crossed, glare): its request reaches the controller while the
// offer still waits there, and the controller takes the offer back. The
// terminal never sees it and keeps its own call; the offered call goes to
// another listening terminal of the controller, or its caller hears busy.
TEST_F(NetworkTest, ACallCrossingOneOfferedToTheTerminalLeavesItTheOwnCall) {
    for (bool secondTerminal : {false, true}) {
        SCOPED_TRACE(secondTerminal ? "another terminal listens" : "no other terminal");
        User a2{IDI_TYPE_SIG}, b2{IDI_TYPE_SIG};
        a2.request(*a_, ASSIGN, {CAI, 1, 0xC0});
        b2.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        a2.request(*a_, INDICATE_REQ);
        sigB_.request(*b_, INDICATE_REQ);
        if (secondTerminal) b2.request(*b_, INDICATE_REQ);
        run();
        for (User* u : {&sigA_, &a2, &sigB_, &b2}) u->got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        // The offer waits in B's controller (for the terminal of the lowest Id).
        ASSERT_TRUE(platform::Scheduler::instance().runUntil([this] { return b_->pendingIndications() > 0; }, 5));
        ASSERT_LT(b_->entityId(&sigB_.e), b_->entityId(&b2.e));
        User* rung = &sigB_;
        User* other = &b2;
        rung->request(*b_, CALL_REQ, callReq("100"));
        run();
        EXPECT_EQ(rung->ind(INDICATE_IND), nullptr) << "the offer was taken back";
        // B's own call rings at A's other line.
        ASSERT_NE(a2.ind(INDICATE_IND), nullptr);
        EXPECT_EQ(rung->ind(HANGUP), nullptr);
        if (secondTerminal) {
            ASSERT_NE(other->ind(INDICATE_IND), nullptr);
            EXPECT_EQ(sigA_.ind(HANGUP), nullptr);
            EXPECT_EQ(net_->activeCalls(), 2u);
        } else {
            const Got* h = sigA_.ind(HANGUP);
            ASSERT_NE(h, nullptr);
            ASSERT_GE(h->data.size(), 4u);
            EXPECT_EQ(h->data[3], 0x91);
            EXPECT_EQ(net_->activeCalls(), 1u);
        }
        a2.request(*a_, CALL_RES, {CAI, 1, 0x05});
        run();
        EXPECT_NE(rung->ind(CALL_CONF), nullptr);
        for (User* u : {&sigA_, &a2}) u->request(*a_, HANGUP);
        for (User* u : {&sigB_, &b2}) u->request(*b_, HANGUP);
        run();
        EXPECT_EQ(net_->activeCalls(), 0u);
        a2.request(*a_, REMOVE);
        b2.request(*b_, REMOVE);
        run();
    }
}

// A terminal that was handed the offer before its own call request reached
// the controller has a call: the call stays offered to it, and its request
// is refused (no call is placed), so that the terminal may take the call it
// was told of, or clear it for the next listening terminal.
TEST_F(NetworkTest, ATerminalHandedAnOfferPlacesNoCallOverIt) {
    for (bool takes : {true, false}) {
        SCOPED_TRACE(takes ? "the terminal takes the offered call" : "the terminal clears it");
        User a2{IDI_TYPE_SIG}, b2{IDI_TYPE_SIG};
        a2.request(*a_, ASSIGN, {CAI, 1, 0xC0});
        b2.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        a2.request(*a_, INDICATE_REQ);
        for (User* u : {&sigB_, &b2}) u->request(*b_, INDICATE_REQ);
        run();
        for (User* u : {&sigA_, &a2, &sigB_, &b2}) u->got.clear();
        sigA_.request(*a_, CALL_REQ, callReq("200"));
        run();
        ASSERT_NE(sigB_.ind(INDICATE_IND), nullptr);
        sigB_.request(*b_, CALL_REQ, callReq("100"));
        run();
        EXPECT_EQ(sigB_.all(0, WRONG_COMMAND).size(), 1u);
        EXPECT_EQ(a2.ind(INDICATE_IND), nullptr) << "no call placed";
        EXPECT_EQ(sigA_.ind(HANGUP), nullptr);
        EXPECT_EQ(net_->activeCalls(), 1u);
        User* answers = &sigB_;
        if (!takes) {
            sigB_.request(*b_, HANGUP);
            run();
            answers = &b2;
            ASSERT_NE(b2.ind(INDICATE_IND), nullptr);
        }
        answers->request(*b_, CALL_RES, {CAI, 1, 0x05});
        run();
        EXPECT_NE(sigA_.ind(CALL_CONF), nullptr);
        EXPECT_NE(answers->ind(CALL_IND), nullptr);
        sigA_.request(*a_, HANGUP);
        run();
        EXPECT_NE(answers->ind(HANGUP), nullptr);
        EXPECT_EQ(net_->activeCalls(), 0u);
        a2.request(*a_, REMOVE);
        b2.request(*b_, REMOVE);
        run();
    }
}

// Which terminal takes a call, and the order in which the controller offers
// indications of one instant, follow the Ids it gave the entities, not where
// the host keeps them: the same scenario runs alike whatever its heap does.
TEST_F(NetworkTest, TerminalsAreTakenInTheOrderOfTheirIdsWhereverTheyLie) {
    User users[2] = {User{IDI_TYPE_SIG}, User{IDI_TYPE_SIG}};
    User& low = users[1]; // assigned first: the lower Id at the higher address
    User& high = users[0];
    low.request(*b_, ASSIGN, {CAI, 1, 0xC0});
    run();
    high.request(*b_, ASSIGN, {CAI, 1, 0xC0});
    run();
    ASSERT_LT(b_->entityId(&low.e), b_->entityId(&high.e));
    sigB_.request(*b_, REMOVE); // the fixture's listener
    run();
    for (User* u : {&high, &low}) u->request(*b_, INDICATE_REQ);
    run();
    sigA_.request(*a_, CALL_REQ, callReq("200"));
    run();
    EXPECT_NE(low.ind(INDICATE_IND), nullptr);
    EXPECT_EQ(high.ind(INDICATE_IND), nullptr);
    // Ignored, it goes to the other one.
    low.request(*b_, HANGUP);
    run();
    EXPECT_NE(high.ind(INDICATE_IND), nullptr);
    sigA_.request(*a_, HANGUP);
    run();

    // Indications of one instant, given in the other order, come by Id.
    static std::vector<ENTITY*> order;
    order.clear();
    for (User* u : {&low, &high}) {
        u->got.clear();
        u->e.callback = [](ENTITY* e) {
            order.push_back(e);
            User::cb(e);
        };
    }
    b_->indicate(&high.e, INFO_IND, {});
    b_->indicate(&low.e, INFO_IND, {});
    run();
    EXPECT_EQ(order, (std::vector<ENTITY*>{&low.e, &high.e}));
    for (User* u : {&low, &high}) u->request(*b_, REMOVE);
    run();
}

} // namespace

// The controllers of a board that share a number form a hunt group: calls
// go to the first controller in service with a free channel and a listening
// terminal, in the order they joined; with every channel taken the caller
// hears busy, with every controller out of service "out of order".
TEST_F(NetworkTest, NumberIsHuntedOverTheControllersThatShareIt) {
    sim::IdiController::Config cc;
    std::vector<std::unique_ptr<sim::IdiController>> board;
    std::vector<std::unique_ptr<User>> listeners;
    for (int i = 0; i < 3; ++i) {
        cc.name = "Q" + std::to_string(i);
        board.push_back(std::make_unique<sim::IdiController>(&machine(), cc));
        net_->attach(board.back().get(), {"300"}, 1); // one channel each
        for (int k = 0; k < 2; ++k) {
            listeners.push_back(std::make_unique<User>(IDI_TYPE_SIG));
            listeners.back()->request(*board.back(), ASSIGN, {CAI, 1, 0xC0});
            run();
            listeners.back()->request(*board.back(), INDICATE_REQ);
            run();
        }
    }
    auto ringsOn = [&](int ctrl) {
        int n = 0;
        for (int k = 0; k < 2; ++k) n += listeners[size_t(ctrl * 2 + k)]->ind(INDICATE_IND) ? 1 : 0;
        return n;
    };
    std::vector<std::unique_ptr<User>> callers;
    auto place = [&] {
        callers.push_back(std::make_unique<User>(IDI_TYPE_SIG));
        callers.back()->request(*a_, ASSIGN, {CAI, 1, 0xC0});
        run();
        callers.back()->request(*a_, CALL_REQ, callReq("300"));
        run();
        return callers.back().get();
    };
    // Controller 0 out of service: the hunt passes it.
    board[0]->trap();
    place();
    EXPECT_EQ(ringsOn(0), 0);
    EXPECT_EQ(ringsOn(1), 1);
    place();
    EXPECT_EQ(ringsOn(2), 1) << "controller 1's only channel is taken";
    const User* third = place();
    ASSERT_NE(third->ind(HANGUP), nullptr);
    EXPECT_EQ(third->ind(HANGUP)->data[3], 0x91) << "every channel taken: busy";
    EXPECT_EQ(net_->activeCalls(), 2u);
    // Every controller of the number out of service.
    board[1]->trap();
    board[2]->trap();
    const User* fourth = place();
    ASSERT_NE(fourth->ind(HANGUP), nullptr);
    EXPECT_EQ(fourth->ind(HANGUP)->data[3], 0x9B);
    for (auto& c : board) net_->detach(c.get());
}

// A line carries no more calls than it has channels, on the caller's side
// too: terminals of one controller (two drivers) that place more calls than
// its line has channels get "No circuit/channel available" for the extra
// one, and a call to the line's own number takes two of its channels.
TEST_F(NetworkTest, ACallBeyondTheCallersChannelsIsClearedWithoutAChannel) {
    sim::IdiController::Config cc;
    cc.name = "Q";
    sim::IdiController q(&machine(), cc);
    net_->attach(&q, {"400"}, 2);
    User calls[3] = {User(IDI_TYPE_SIG), User(IDI_TYPE_SIG), User(IDI_TYPE_SIG)};
    User own(IDI_TYPE_SIG), moreB(IDI_TYPE_SIG);
    for (User* u : {&calls[0], &calls[1], &calls[2], &own}) u->request(q, ASSIGN, {CAI, 1, 0xC0});
    moreB.request(*b_, ASSIGN, {CAI, 1, 0xC0});
    run();
    own.request(q, INDICATE_REQ);
    moreB.request(*b_, INDICATE_REQ);
    run();
    calls[0].request(q, CALL_REQ, callReq("200"));
    run();
    EXPECT_EQ(calls[0].ind(HANGUP), nullptr);
    // One channel left: a call to Q's own number needs two.
    calls[1].request(q, CALL_REQ, callReq("400"));
    run();
    ASSERT_NE(calls[1].ind(HANGUP), nullptr);
    EXPECT_EQ(calls[1].ind(HANGUP)->data[3], 0x91);
    EXPECT_EQ(own.ind(INDICATE_IND), nullptr);
    calls[1].got.clear();
    calls[1].request(q, CALL_REQ, callReq("200"));
    run();
    EXPECT_EQ(calls[1].ind(HANGUP), nullptr);
    EXPECT_EQ(net_->activeCalls(), 2u);
    // Both channels carry a call: the third finds none, and B is not offered it.
    calls[2].request(q, CALL_REQ, callReq("200"));
    run();
    ASSERT_NE(calls[2].ind(HANGUP), nullptr);
    EXPECT_EQ(calls[2].ind(HANGUP)->data[3], 0xA2);
    EXPECT_EQ(net_->activeCalls(), 2u);
    EXPECT_NE(sigB_.ind(INDICATE_IND), nullptr);
    EXPECT_NE(moreB.ind(INDICATE_IND), nullptr);
    net_->detach(&q);
}

// A return code the controller keeps back for a while is given late only by
// a controller still running: one that trapped, was powered off or removed
// meanwhile answers nothing more.
TEST_F(NetworkTest, AKeptReturnCodeIsNotGivenByAControllerThatStopped) {
    struct Case {
        const char* name;
        std::function<void()> stop;
        bool answered;
    } cases[] = {
        {"running", [] {}, true},
        {"trapped", [this] { b_->trap(); }, false},
        {"powered off", [this] { resetB(DRIVER_STATUS_POWER_OFF); }, false},
        {"removed", [this] { b_->remove(); }, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetB(DRIVER_STATUS_OK); // the controller starts afresh
        User sig{IDI_TYPE_SIG};
        sig.request(*b_, ASSIGN, {CAI, 1, 0xC0});
        run();
        ASSERT_TRUE(b_->assigned(&sig.e));
        b_->leaveUnanswered(INDICATE_REQ, 1, 0, 50);
        sig.got.clear();
        sig.request(*b_, INDICATE_REQ);
        run();
        EXPECT_TRUE(sig.all(0, OK).empty()); // kept back so far
        c.stop();
        platform::Scheduler::instance().runFor(100);
        EXPECT_EQ(!sig.all(0, OK).empty(), c.answered);
        if (!c.answered) continue;
        sig.request(*b_, REMOVE);
        run();
    }
}
