// Calls end to end: two adapter instances whose controllers are joined by
// the simulated exchange. Instance A (own number 1234) dials instance B (own
// number 4711); the upper layers are the tests' recorders.
#include "ial/ial.h"
#include "ial/ial_call.h"
#include "ial/ial_decode.h"
#include "ial/idi_binding.h"
#include "platform/cfglib.h"
#include "platform/ovad.h"
#include "platform/qalvern.h"
#include "sim/idi_controller.h"
#include "sim/network.h"
#include "sys/base/cfglib.h"
#include "sys/base/dbg.h"
#include "sys/base/ovad.h"
#include "sys/wmp/wmp.h"
#include "tests/ial/ial_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* kKeyA = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0011";
const char* kKeyB = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0012";

uint32_t g_profileB2 = 0; // non-zero: the B2 protocols the controllers report
uint32_t g_privateOptions = 0; // non-zero: the private options the controllers report

// The upper layer of one Link: records its events, accepts rings when told,
// and keeps receive buffers with the layer.
struct Upper {
    LineID id = 0;
    std::vector<IsdnEvent> events;
    bool refuseRing = false;
    std::function<void(IsdnEvent*)> onEvent; // run after the event is recorded
    int count(uint32_t event) const {
        int n = 0;
        for (auto& e : events) n += e.event == event;
        return n;
    }
    const IsdnEvent* last(uint32_t event) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->event == event) return &*it;
        return nullptr;
    }
};

void upperHandler(IsdnEvent* ev, void* ctx) {
    auto* u = static_cast<Upper*>(ctx);
    u->events.push_back(*ev);
    if (ev->event == ISDN_EVENT_RING && u->refuseRing) ev->cause = ISDN_CAUSE_REJECT;
    if (u->onEvent) u->onEvent(ev);
}

cbContext cbOf(Upper* u) { return cbContext{u, 0x7FFF, upperHandler}; }

class IalCallTest : public IalFixture {
protected:
    void releaseModels() override { net_.reset(); }
    bool cardRow(uint32_t cardType, IdiCardRow* row) override {
        if (cardType == 5) *row = IdiCardRow{1, 2, 2, 0, 5, 0, 0};       // BRI, one controller
        else if (cardType == 6) *row = IdiCardRow{1, 30, 2, 0, 5, 0, 0}; // PRI, one controller
        else if (cardType == 7) *row = IdiCardRow{1, 2, 1, 0, 5, 0, 0};  // passive BRI
        else return false;
        return true;
    }
    void configure(sim::IdiController::Config& c, uint32_t adapterIndex, uint32_t) override {
        c.name = "NET-" + std::to_string(adapterIndex);
        c.cardType = 5;
        c.adapterNumber = adapterIndex;
        if (g_profileB2) c.profileB2 = g_profileB2;
        if (g_privateOptions) c.privateOptions = g_privateOptions;
    }
    IAL_CONTEXT* instance(const char* key, const std::string& extra = "") {
        return instanceText(key, "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                                 "[VendorSpecific]\nCardTypeNum = dword:5\n" +
                                     extra);
    }
    IAL_CONTEXT* instanceText(const char* key, const std::string& text) { return bringUpInstance(key, text); }
    // With `virtualA` A is a virtual adapter (its reset leaves its controller
    // as it is), else a card as B is.
    void bringUp(bool virtualA = false) {
        a_ = virtualA ? instanceText(kKeyA, "WanEndpoints = dword:2\n") : instance(kKeyA);
        ctrlA_ = ctrls_.back().get();
        b_ = instance(kKeyB);
        ctrlB_ = ctrls_.back().get();
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        net_ = std::make_unique<sim::Network>();
        net_->attach(ctrlA_, {"1234"});
        net_->attach(ctrlB_, {"4711"});
        run(50);
        for (uint32_t i = 0; i < 2; ++i) {
            upA_[i] = Upper{};
            upB_[i] = Upper{};
            upA_[i].id = a_->lineIdBase | i;
            upB_[i].id = b_->lineIdBase | i;
            listen(upA_[i]);
            listen(upB_[i]);
        }
    }
    void listen(Upper& u, uint32_t caps = 0x06000003) {
        IalListenParam p{cbOf(&u), caps};
        ASSERT_EQ(ialIfListen(u.id, &p), 0u);
    }
    uint32_t dial(Upper& u, const char* number, const char* options = "") {
        IalDialParam d{};
        d.cb = cbOf(&u);
        ialSetDefaultProto(&d.attr, u.id >> 16);
        std::string text = std::string(number) + options;
        if (!ialConvertNumber(u.id, text.c_str(), &d.number, &d.attr)) return 99;
        return ialIfDial(u.id, &d);
    }
    uint32_t accept(Upper& u) {
        IalAcceptParam p{};
        p.cb = cbOf(&u);
        const IsdnEvent* ring = u.last(ISDN_EVENT_RING);
        if (ring) p.attr = ring->attr;
        return ialIfAccept(u.id, &p);
    }
    uint32_t disc(Upper& u) {
        IalDiscParam p{};
        p.cb = cbOf(&u);
        p.cause = ISDN_CAUSE_NORMAL;
        return ialIfDisc(u.id, &p);
    }
    void giveBuffers(Upper& u, int n) {
        for (int i = 0; i < n; ++i) {
            auto& b = bufs_.emplace_back(std::make_unique<Buf>());
            b->d.bufSize = sizeof b->bytes;
            b->d.data = b->bytes;
            ASSERT_EQ(ialIfRecv(u.id, &b->d), 0u);
        }
    }
    uint32_t send(Upper& u, const std::string& text) {
        auto& b = bufs_.emplace_back(std::make_unique<Buf>());
        std::memcpy(b->bytes, text.data(), text.size());
        b->d.data = b->bytes;
        b->d.dataLen = static_cast<uint32_t>(text.size());
        b->d.bufSize = sizeof b->bytes;
        return ialIfSend(u.id, &b->d);
    }
    // Both sides connected: A line 0 called B, B line 0 or 1 answered.
    Upper* connect(const char* options = "") {
        EXPECT_EQ(dial(upA_[0], "4711", options), 0u);
        run(20);
        Upper* callee = nullptr;
        for (auto& u : upB_)
            if (u.count(ISDN_EVENT_RING)) callee = &u;
        EXPECT_NE(callee, nullptr);
        if (!callee) return nullptr;
        EXPECT_EQ(accept(*callee), 0u);
        run(50);
        return callee;
    }
    bool allListening(IAL_CONTEXT* a) {
        for (uint32_t i = 0; i < a->numLines; ++i)
            if (a->ilinks[i].state != ISDN_LINK_LISTENING) return false;
        return true;
    }
    // The controller keeps the return code of the first request `req` of a
    // network entity (releaseHeld gives it); everything else goes to the
    // network as usual.
    void holdFirstNet(sim::IdiController* ctrl, uint8_t req) {
        auto hold = std::make_shared<bool>(true);
        ctrl->setResponder([this, ctrl, req, hold](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            bool s = net_->answer(ctrl, r, ans);
            if (*hold && !r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == req) {
                *hold = false;
                ans->holdFinal = true;
            }
            return s;
        });
    }
    // A virtual adapter A whose first call's network ASSIGN the shared
    // controller holds (releaseHeld gives it), reset while that ASSIGN is
    // out: the line the call had, or null where the set-up went otherwise.
    iLnk* resetWithTheNetworkAssignOut() {
        bringUp(true);
        EXPECT_FALSE(sys_IdiResetRestartsController(&a_->ilinks[0]));
        auto hold = std::make_shared<bool>(true);
        ctrlA_->setResponder([this, hold](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            bool s = net_->answer(ctrlA_, r, ans);
            if (*hold && r.assign && (r.type & 0xE0) == IDI_TYPE_NET) {
                *hold = false;
                if (!s) ans->rcs.assign(1, ASSIGN_OK);
                ans->holdFinal = true;
                return true;
            }
            return s;
        });
        net_->setNoAnswer("4711", 60000);
        EXPECT_EQ(dial(upA_[0], "4711"), 0u);
        run(20);
        iLnk* line = a_->links[0].ilnk;
        if (!line || line->netEnt.Req != ASSIGN) {
            ADD_FAILURE() << "the call's network ASSIGN is not out";
            return nullptr;
        }
        ialReset(line, a_, IAL_WORK_RESET);
        run(3000);
        EXPECT_EQ(traced("Reset finishes"), 1);
        return line;
    }
    // Caller A's controller answers the first request `req` of its network
    // entity with `rc`, counted in `*refused`; every other request goes to
    // the network as usual.
    void refuseFirst(uint8_t req, uint8_t rc, int* refused) {
        ctrlA_->setResponder([this, req, rc, refused](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            if (!r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == req && *refused == 0) {
                ++*refused;
                ans->rcs.assign(1, rc);
                return true;
            }
            return net_->answer(ctrlA_, r, ans);
        });
    }

    struct Buf {
        pktDesc d{};
        uint8_t bytes[2048]{};
    };
    std::vector<std::unique_ptr<Buf>> bufs_;
    std::unique_ptr<sim::Network> net_;
    IAL_CONTEXT* a_ = nullptr;
    IAL_CONTEXT* b_ = nullptr;
    sim::IdiController* ctrlA_ = nullptr;
    sim::IdiController* ctrlB_ = nullptr;
    Upper upA_[2], upB_[2];
};

} // namespace

TEST_F(IalCallTest, CallSetUpDataAndRelease) {
    bringUp();
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));

    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    Upper* callee = nullptr;
    for (auto& u : upB_)
        if (u.count(ISDN_EVENT_RING)) callee = &u;
    ASSERT_NE(callee, nullptr);
    const IsdnEvent* ring = callee->last(ISDN_EVENT_RING);
    EXPECT_STREQ(ring->numberA.number, "1234");
    EXPECT_STREQ(ring->numberB.number, "4711");
    EXPECT_EQ(ring->attr.bearerCaps, ISDN_BC_DATA);
    EXPECT_EQ(ring->attr.speed, ialSpeedCodeForRate(64000));
    EXPECT_EQ(ring->attr.lineId, callee->id);
    EXPECT_EQ(ring->value, 1u) << "first pass";
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DIALTONE), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DIALING), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_PROCEEDING), 1);
    EXPECT_GE(upA_[0].count(ISDN_EVENT_ALERT), 1);

    ASSERT_EQ(accept(*callee), 0u);
    run(50);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    ASSERT_EQ(callee->count(ISDN_EVENT_CONNECT), 1);
    EXPECT_EQ(a_->ilinks[0].state, ISDN_LINK_CONNECTED);

    // The signalling and network requests in the order of the call.
    std::vector<uint8_t> seenB;
    for (auto& r : ctrlB_->requests())
        if (!r.assign || (r.type & 0xE0) == IDI_TYPE_NET) seenB.push_back(r.assign ? 0xAA : r.req);
    const std::vector<uint8_t> callPart{CALL_ALERT, CALL_RES, 0xAA, N_CONNECT_ACK};
    EXPECT_NE(std::search(seenB.begin(), seenB.end(), callPart.begin(), callPart.end()), seenB.end());

    // Frames both ways.
    giveBuffers(upA_[0], 2);
    giveBuffers(*callee, 2);
    ASSERT_EQ(send(upA_[0], "hello from A"), 0u);
    ASSERT_EQ(send(upA_[0], "second frame"), 0u);
    ASSERT_EQ(send(*callee, "hello from B"), 0u);
    run(50);
    ASSERT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 2);
    pktDesc* got = isdnEventPacket(callee->last(ISDN_EVENT_RECV_DONE));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got->data), got->dataLen), "second frame");
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_SEND_DONE), 2);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 1);
    EXPECT_EQ(a_->links[0].stats->sendFrames, 2u);
    EXPECT_EQ(a_->links[0].stats->sendBytes, 24u);
    EXPECT_EQ(net_->framesCarried(), 3u);

    // A disconnects.
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(100);
    EXPECT_EQ(callee->count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
    EXPECT_LE(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(a_->links[0].stats->totalConn, 1u);
    EXPECT_EQ(a_->links[0].ilnk, nullptr);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(net_->activeCalls(), 0u);
    // The release went N_DISC, N_REMOVE, HANGUP on A.
    std::vector<uint8_t> seenA;
    for (auto& r : ctrlA_->requests()) seenA.push_back(r.req);
    const std::vector<uint8_t> release{N_DISC, REMOVE, HANGUP, INDICATE_REQ};
    EXPECT_NE(std::search(seenA.begin(), seenA.end(), release.begin(), release.end()), seenA.end());
}

TEST_F(IalCallTest, OwnNumberTagAndServiceElementsOfCallRequest) {
    bringUp();
    ASSERT_EQ(dial(upA_[1], "4711|77"), 0u);
    run(20);
    const sim::IdiRequestRecord* callReq = nullptr;
    for (auto& r : ctrlA_->requests())
        if (r.req == CALL_REQ && !r.assign) callReq = &r;
    ASSERT_NE(callReq, nullptr);
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(callReq->data.data(), callReq->data.size(), &els, &why)) << why;
    EXPECT_EQ(sim::idiFindElement(els, 0, CAI)->content, std::vector<uint8_t>{0x05});
    EXPECT_EQ(sim::idiFindElement(els, 0, BC)->content, (std::vector<uint8_t>{0x88, 0x90}));
    EXPECT_EQ(sim::idiFindElement(els, 0, DSA)->content, (std::vector<uint8_t>{0xFF, '7', '7'}));
    const sim::IdiElement* tag = sim::idiFindElement(els, 0, TAG);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(std::string(tag->content.begin(), tag->content.end()), "WMP00001001");
}

TEST_F(IalCallTest, TagsStayDistinctForLargeIndexes) {
    char t1[16], t2[16];
    ialOriginTag(33, 0x3FF, 0x100, t1);
    ialOriginTag(3, 0x3FF, 0x100, t2);
    EXPECT_STREQ(t1, "WMP213FF100");
    EXPECT_STRNE(t1, t2);
    ialOriginTag(16, 1, 2, t1);
    ialOriginTag(1, 1, 2, t2);
    EXPECT_STRNE(t1, t2) << "adapter 16 is not adapter 1";
}

TEST_F(IalCallTest, ServiceIndicatorBehindNonLockingShiftKeepsOwnNumber) {
    bringUp();
    // Every signalling ASSIGN: the own-number element stays in code set 0.
    for (auto& r : ctrlA_->requests()) {
        if (!r.assign || (r.type & 0xE0) != IDI_TYPE_SIG) continue;
        std::vector<sim::IdiElement> els;
        std::string why;
        ASSERT_TRUE(sim::idiParseElements(r.data.data(), r.data.size(), &els, &why)) << why;
        EXPECT_NE(sim::idiFindElement(els, 0, OAD), nullptr);
        EXPECT_NE(sim::idiFindElement(els, 6, 0x01), nullptr);
        EXPECT_NE(sim::idiFindElement(els, 0, TAG), nullptr);
    }
}

namespace {

struct FailedCall {
    const char* name;
    std::function<void(sim::Network&)> script;
    const char* number;
    uint64_t runMs;
    uint32_t cause;
    const char* text;
};

class IalFailedCallTest : public IalCallTest, public testing::WithParamInterface<FailedCall> {};
} // namespace

TEST_P(IalFailedCallTest, EndsWithTheNetworksCause) {
    const FailedCall& c = GetParam();
    bringUp();
    c.script(*net_);
    ASSERT_EQ(dial(upA_[0], c.number), 0u);
    run(c.runMs);
    run(100);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    ASSERT_NE(upA_[0].last(ISDN_EVENT_DISCONNECT), nullptr);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_DISCONNECT)->cause, c.cause);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_GE(traced(c.text), 1);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IalFailedCallTest,
    testing::Values(
        FailedCall{"busy", [](sim::Network& n) { n.setBusy("4711", true); }, "4711", 100, ISDN_CAUSE_BUSY,
                   "User busy"},
        FailedCall{"unassigned", [](sim::Network&) {}, "999", 100, ISDN_CAUSE_UNREACHABLE, "Unassigned number"},
        FailedCall{"no_answer", [](sim::Network& n) { n.setNoAnswer("4711", 3000); }, "4711", 4000,
                   ISDN_CAUSE_NO_ANSWER, "No user responding"}),
    [](const testing::TestParamInfo<FailedCall>& i) { return std::string(i.param.name); });

TEST_F(IalCallTest, CallConfTimeOutReleasesBothSides) {
    bringUp();
    net_->setDropCallConf(true);
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 0);
    run(12000);
    EXPECT_GE(traced("Timeout CALL_CONF indication"), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_DISCONNECT)->cause, ISDN_CAUSE_TIMEOUT);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
    run(40000);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
}

TEST_F(IalCallTest, AnalogModemCallSignalsCarrier) {
    bringUp();
    Upper* callee = connect("^MODEM");
    giveBuffers(upA_[0], 2);
    ASSERT_NE(callee, nullptr);
    const IsdnEvent* ring = callee->last(ISDN_EVENT_RING);
    EXPECT_EQ(ring->attr.bearerCaps, ISDN_BC_MODEM);
    EXPECT_EQ(ring->attr.protocol, 0x07000820u);
    giveBuffers(*callee, 2);
    run(50);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    ASSERT_GE(upA_[0].count(ISDN_EVENT_REASSIGN_HW), 1);
    connAttr at{};
    isdnEventGetReassign(upA_[0].last(ISDN_EVENT_REASSIGN_HW), &at, nullptr);
    EXPECT_EQ(at.speed, ialSpeedCodeForRate(33600));
    EXPECT_GE(traced("DCD on - CONNECT V.34 at 33600/33600 bit/s"), 1);
    // The line monitor takes the connect text from class 0x1300 only.
    for (auto& r : machine().qalvern()->records())
        if (r.text().find("DCD on - CONNECT") != std::string::npos) {
            EXPECT_EQ(r.classNo(), 19) << r.text();
        }
    // The carrier message is not data: the buffers stay with the layer.
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 0);
}

TEST_F(IalCallTest, CableLossDisconnectsAndLogs) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    net_->cableLoss(ctrlA_);
    run(100);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_DISCONNECT)->cause, ISDN_CAUSE_HARDWARE);
    bool logged = false;
    for (auto& e : machine().eventLog()) logged |= e.code == EVENT_LAYER1_LOST;
    EXPECT_TRUE(logged);
    EXPECT_EQ(callee->count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
}

TEST_F(IalCallTest, ControllerRemovalDuringCall) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    giveBuffers(upA_[0], 1);
    ASSERT_EQ(send(upA_[0], "queued"), 0u);
    net_->removeController(ctrlA_);
    idiRemoveAdapter(ctrlA_->requestFunc());
    run(100);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
    // Every descriptor came back once.
    int sends = upA_[0].count(ISDN_EVENT_SEND_DONE), recvs = upA_[0].count(ISDN_EVENT_RECV_DONE);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(recvs, 1);
    EXPECT_EQ(a_->ilinks[0].state, ISDN_LINK_DOWN);
}

TEST_F(IalCallTest, RingRefusedByFirstLinkGoesToSecond) {
    bringUp();
    // B's two Links listen; the first refuses.
    upB_[0].refuseRing = true;
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_RING), 1);
    EXPECT_EQ(upB_[1].count(ISDN_EVENT_RING), 1);
    EXPECT_EQ(b_->links[1].ilnk != nullptr, true);
    EXPECT_EQ(b_->links[0].ilnk, nullptr);
}

// A Link that refuses a ring keeps the statistics of its last call: the
// frames it sent and received stay beside their bytes, and it shows idle.
TEST_F(IalCallTest, RingRefusedKeepsTheLinksLastCallStatistics) {
    bringUp();
    Upper* callee = connect();
    ASSERT_EQ(callee, &upB_[0]);
    giveBuffers(*callee, 2);
    ASSERT_EQ(send(upA_[0], "first"), 0u);
    ASSERT_EQ(send(upA_[0], "second"), 0u);
    ASSERT_EQ(send(*callee, "back"), 0u);
    run(50);
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(300);
    ASSERT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
    ASSERT_TRUE(allListening(b_));
    const HwLineStats before = *b_->links[0].stats;
    EXPECT_EQ(before.recvFrames, 2u);
    EXPECT_EQ(before.recvBytes, 11u);
    EXPECT_EQ(before.sendFrames, 1u);
    EXPECT_EQ(before.sendBytes, 4u);

    listen(upB_[0]);
    upB_[0].refuseRing = true;
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    // Listening again after its call, Link 0 is offered the next one first.
    ASSERT_EQ(upB_[0].count(ISDN_EVENT_RING), 2);
    ASSERT_EQ(upB_[1].count(ISDN_EVENT_RING), 1);
    ASSERT_NE(b_->links[1].ilnk, nullptr);
    const HwLineStats& after = *b_->links[0].stats;
    EXPECT_EQ(after.state, uint32_t(HW_LINE_IDLE));
    EXPECT_EQ(after.totalConn, 1u);
    EXPECT_EQ(after.sendFrames, before.sendFrames);
    EXPECT_EQ(after.recvFrames, before.recvFrames);
    EXPECT_EQ(after.sendBytes, before.sendBytes);
    EXPECT_EQ(after.recvBytes, before.recvBytes);
    // The Link that took the call starts its own counts.
    EXPECT_EQ(b_->links[1].stats->state, uint32_t(HW_LINE_OFFERING));
    EXPECT_EQ(b_->links[1].stats->recvFrames, 0u);
}

TEST_F(IalCallTest, RingRefusedByEveryLinkIsOfferedAgainThenHungUp) {
    bringUp();
    // Both refuse: a second pass with value 0, then the call is hung up.
    upB_[0].refuseRing = upB_[1].refuseRing = true;
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(200);
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_RING), 2);
    EXPECT_EQ(upB_[1].count(ISDN_EVENT_RING), 2);
    EXPECT_EQ(upB_[1].last(ISDN_EVENT_RING)->value, 0u);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_TRUE(allListening(b_));
}

TEST_F(IalCallTest, SendHeldByControllerIsNotHandedBackEarly) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    // The controller keeps the frame (return code held) while the call breaks.
    ctrlA_->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != N_DATA) return false;
        ans->rcs = {OK};
        ans->holdFinal = true;
        return true;
    });
    ASSERT_EQ(send(upA_[0], "in flight"), 0u);
    ASSERT_EQ(send(upA_[0], "queued"), 0u);
    run(10);
    a_->links[0].sendBroken = 1;
    TriggerSend(&a_->links[0]);
    // Only the frame the controller does not hold comes back now.
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_SEND_DONE), 1);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_SEND_DONE)->cause, ISDN_CAUSE_FAILURE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(isdnEventPacket(upA_[0].last(ISDN_EVENT_SEND_DONE))->data), 6),
              "queued");
    ctrlA_->releaseHeld();
    run(10);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_SEND_DONE), 2);
}

// The far end never confirms this end's disconnect: when the wait for
// N_DISC_ACK times out, the buffers lent to the line come back at once
// (IDLE posted as in NDISC_IND), not never.
TEST_F(IalCallTest, DiscAckTimeOutHandsTheBuffersBack) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    giveBuffers(upA_[0], 2);
    ctrlA_->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != N_DISC) return false;
        ans->rcs = {OK}; // the disconnect never reaches the far end
        return true;
    });
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(50);
    EXPECT_EQ(a_->ilinks[0].state, ISDN_LINK_DISC_ACK);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 0);
    run(a_->ilinks[0].reqTimeout + 3000); // the wait is counted down by the 1 s check
    EXPECT_GE(traced("N_DISC_ACK indication timed out"), 1);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 2);
    for (auto& e : upA_[0].events) {
        if (e.event == ISDN_EVENT_RECV_DONE) {
            EXPECT_EQ(e.cause, ISDN_CAUSE_SHUTDOWN);
        }
    }
}

// What one call leaves on its line does not reach the next one: its release
// cause, a wait for an indication, a flow-control count.
TEST_F(IalCallTest, TheNextDialledCallGetsItsOwnReleaseCause) {
    bringUp();
    net_->setBusy("4711", true);
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(300);
    ASSERT_NE(upA_[0].last(ISDN_EVENT_DISCONNECT), nullptr);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_DISCONNECT)->cause, ISDN_CAUSE_BUSY);
    ASSERT_TRUE(allListening(a_));
    upA_[0].events.clear();
    ASSERT_EQ(dial(upA_[0], "999"), 0u);
    run(300);
    ASSERT_NE(upA_[0].last(ISDN_EVENT_DISCONNECT), nullptr);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_DISCONNECT)->cause, ISDN_CAUSE_UNREACHABLE);
}

TEST_F(IalCallTest, AWaitOfAnEndedCallDoesNotHangUpTheNextOffer) {
    bringUp();
    bool holdHangup = true;
    ctrlA_->setResponder([&](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        bool s = net_->answer(ctrlA_, r, ans);
        if (holdHangup && !r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == HANGUP) ans->holdFinal = true;
        return s;
    });
    net_->setNoAnswer("4711", 60000);
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(500);
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(200);
    // The network's HANGUP overtakes the return code of ours.
    ctrlA_->releaseHeld();
    holdHangup = false;
    run(200);
    ASSERT_TRUE(allListening(a_));
    EXPECT_EQ(a_->ilinks[0].waitTimer, 0);
    // A call to A that its upper layer leaves ringing for a while.
    run(3000);
    ASSERT_EQ(dial(upB_[0], "1234"), 0u);
    run(7700);
    EXPECT_EQ(traced("force TIMEOUT for missing"), 0);
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_DISCONNECT), 0);
}

TEST_F(IalCallTest, AFlowControlledSendEndingInATimeOutLeavesNoCount) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    bool first = true, silentDisc = false;
    ctrlA_->setResponder([&](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == N_DATA && first) {
            first = false;
            ans->rcs = {OK_FC, TIMER_INT};
            ans->gapMs = 10;
            return true;
        }
        if (silentDisc && !r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == N_DISC) {
            ans->rcs.clear();
            return true;
        }
        return net_->answer(ctrlA_, r, ans);
    });
    giveBuffers(*callee, 2);
    ASSERT_EQ(send(upA_[0], "frame"), 0u);
    run(500);
    EXPECT_EQ(a_->ilinks[0].fcActive, 0u);
    run(40000);
    // The next call: a disconnect the controller never answers still times out.
    for (auto& u : upB_) u.events.clear();
    upA_[0].events.clear();
    callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(a_->ilinks[0].state, ISDN_LINK_CONNECTED);
    silentDisc = true;
    int before = traced("Net request timed out");
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(60000);
    EXPECT_GT(traced("Net request timed out"), before);
}

namespace {

// A call that ends while its network entity's ASSIGN is still out: the
// caller's or the callee's upper layer hangs up, or the network does.
struct LateAssignCase {
    const char* name;
    bool callee;         // the accepting side B ends the call, else the dialling side A
    bool networkHangup;  // a HANGUP indication ends it, else the upper layer's disconnect
    bool hangupRcLate;   // the network's HANGUP overtakes the return code of ours
};

class IalLateAssignTest : public IalCallTest, public testing::WithParamInterface<LateAssignCase> {};

} // namespace

// The late ASSIGN_OK removes the entity that no call needs any more, and the
// line takes the next call.
TEST_P(IalLateAssignTest, RemovesTheEntityAndTakesTheNextCall) {
    const LateAssignCase& c = GetParam();
    bringUp();
    sim::IdiController* ctrl = c.callee ? ctrlB_ : ctrlA_;
    // The controller keeps the answer to the first network ASSIGN (and, where
    // asked, to the first HANGUP) until the test lets it go.
    struct Holds {
        bool assign = true, hangup = false;
    };
    auto holds = std::make_shared<Holds>();
    holds->hangup = c.hangupRcLate;
    ctrl->setResponder([this, ctrl, holds](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        bool s = net_->answer(ctrl, r, ans);
        if (holds->assign && r.assign && (r.type & 0xE0) == IDI_TYPE_NET) {
            holds->assign = false;
            if (!s) ans->rcs.assign(1, ASSIGN_OK);
            ans->holdFinal = true;
            return true;
        }
        if (holds->hangup && !r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == HANGUP) {
            holds->hangup = false;
            ans->holdFinal = true;
        }
        return s;
    });
    net_->setNoAnswer("4711", 60000);
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    Upper* u = &upA_[0];
    iLnk* line = a_->links[0].ilnk;
    if (c.callee) {
        const int k = upB_[0].count(ISDN_EVENT_RING) ? 0 : 1;
        u = &upB_[k];
        line = b_->links[k].ilnk;
        ASSERT_EQ(u->count(ISDN_EVENT_RING), 1);
        ASSERT_EQ(accept(*u), 0u);
        run(20);
    }
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->state, ISDN_LINK_PROCEED);
    ASSERT_EQ(line->netId, IAL_ID_NONE);
    if (c.networkHangup)
        ctrl->indicate(&line->sigEnt, HANGUP, {ESC, 0x03, CAU, 0x91, 0x00});
    else
        ASSERT_EQ(disc(*u), 0u);
    run(20);
    ASSERT_EQ(u->count(ISDN_EVENT_DISCONNECT), 1);
    ctrl->releaseHeld(); // the ASSIGN_OK, after the call has ended
    run(20);
    ctrl->releaseHeld(); // the return code of our HANGUP, where it was kept
    run(40000);
    int removes = 0;
    for (auto& r : ctrl->requests())
        removes += !r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == REMOVE && r.entity == &line->netEnt;
    EXPECT_EQ(removes, 1);
    EXPECT_FALSE(ctrl->assigned(&line->netEnt));
    EXPECT_EQ(line->netId, IAL_ID_NONE);
    EXPECT_NE(line->sigId, IAL_ID_NONE);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(u->count(ISDN_EVENT_IDLE), 1);
    // Both lines of each side take a call again, the one that had the call too.
    listen(*u);
    net_->setNoAnswer("4711", 0);
    for (auto& x : upA_) x.events.clear();
    for (auto& x : upB_) x.events.clear();
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    ASSERT_EQ(dial(upA_[1], "4711"), 0u);
    run(20);
    for (auto& x : upB_) {
        ASSERT_EQ(x.count(ISDN_EVENT_RING), 1);
        ASSERT_EQ(accept(x), 0u);
    }
    run(50);
    for (IAL_CONTEXT* a : {a_, b_})
        for (uint32_t i = 0; i < a->numLines; ++i) EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_CONNECTED) << i;
    for (auto& x : upA_) EXPECT_EQ(x.count(ISDN_EVENT_CONNECT), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalLateAssignTest,
                         testing::Values(LateAssignCase{"caller_disconnects", false, false, false},
                                         LateAssignCase{"caller_network_hangup", false, true, false},
                                         LateAssignCase{"caller_hangup_rc_late", false, false, true},
                                         LateAssignCase{"callee_disconnects", true, false, false},
                                         LateAssignCase{"callee_network_hangup", true, true, false},
                                         LateAssignCase{"callee_hangup_rc_late", true, false, true}),
                         [](const testing::TestParamInfo<LateAssignCase>& i) { return std::string(i.param.name); });

// A virtual adapter's call is being set up when its reset comes, and the
// shared controller, which the reset does not restart, answers the call's
// network ASSIGN only after the reset's wait for it has ended. The line stays
// down until then (set up again, its records zeroed, a new call on it took
// that answer for its own and the controller held the entity twice); the
// entity the answer assigns is removed again, the line listens and its next
// call connects.
TEST_F(IalCallTest, VirtualAdaptersResetInACallsSetUpRemovesTheEntityItsLateAssignGives) {
    iLnk* line = resetWithTheNetworkAssignOut();
    ASSERT_NE(line, nullptr);
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    run(3000); // the checks meanwhile
    // The upper layer listens and dials again before the answer comes.
    listen(upA_[0]);
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    ctrlA_->releaseHeld(); // the ASSIGN_OK, after the reset
    run(3000);
    for (uint32_t i = 0; i < a_->numLines; ++i) {
        const iLnk* il = &a_->ilinks[i];
        EXPECT_EQ(il->sigId, ctrlA_->entityId(&il->sigEnt)) << i;
        EXPECT_EQ(il->netId == IAL_ID_NONE, !ctrlA_->assigned(&il->netEnt)) << i;
    }
    EXPECT_EQ(traced("unexpected"), 0);
    EXPECT_EQ(traced("remove NL entity"), 1);
    EXPECT_FALSE(ctrlA_->assigned(&line->netEnt)) << "no entity left for the reset's call";
    EXPECT_EQ(line->state, ISDN_LINK_LISTENING);
    // The new call went on the other line, with an entity of its own.
    const iLnk* other = a_->links[0].ilnk;
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, line);
    EXPECT_NE(other->netId, IAL_ID_NONE);
    EXPECT_EQ(ctrlA_->assignedEntities(), a_->numLines + 1) << "a signalling entity per line, one for the call";
}

// The same reset, and the shared controller answers the ended call's network
// ASSIGN while the line is down; a second reset runs before the answer's
// dispatch reaches the line: it removes the entity the controller assigned,
// and the set-up assigns the line's own once more, so that the line listens
// with one entity and nothing is answered as unknown.
TEST_F(IalCallTest, VirtualAdaptersResetRemovesANetworkEntityAssignedToADownLine) {
    iLnk* line = resetWithTheNetworkAssignOut();
    ASSERT_NE(line, nullptr);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(line->state, ISDN_LINK_DOWN);
    ASSERT_EQ(line->netEnt.Req, ASSIGN) << "the line waits for the answer";
    // The controller's answer comes in; the dispatch that hands it to the
    // line's handler is still due when the next reset runs.
    ctrlA_->deliverHeldNow(&line->netEnt);
    ASSERT_NE(line->netId, IAL_ID_NONE);
    ASSERT_EQ(line->state, ISDN_LINK_DOWN);
    const int answeredOk = traced("Req 1 Rc 0xff"), unexpected = traced("unexpected");
    ASSERT_EQ(ialResetLines(a_, false, DRIVER_STATUS_OK), 1);
    run(3000);
    for (uint32_t i = 0; i < a_->numLines; ++i) {
        const iLnk* il = &a_->ilinks[i];
        EXPECT_EQ(il->state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(il->sigId, ctrlA_->entityId(&il->sigEnt)) << i;
        EXPECT_EQ(il->netId, IAL_ID_NONE) << i;
    }
    EXPECT_FALSE(ctrlA_->assigned(&line->netEnt)) << "no entity left for the reset's call";
    EXPECT_EQ(ctrlA_->assignedEntities(), a_->numLines) << "one entity per line";
    EXPECT_EQ(traced("unexpected"), unexpected);
    EXPECT_EQ(traced("Req 1 Rc 0xff"), answeredOk) << "an ASSIGN of an entity the controller holds";
    // The adapter takes a call again.
    listen(upA_[0]);
    net_->setNoAnswer("4711", 0);
    for (auto& x : upA_) x.events.clear();
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    for (auto& x : upB_) {
        if (x.count(ISDN_EVENT_RING)) {
            ASSERT_EQ(accept(x), 0u);
        }
    }
    run(50);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
}

// A run without receive buffers belongs to its call: the next call's first
// frame, which comes before that call's upper layer has lent a buffer, is
// refused for the moment and delivered once a buffer is there.
TEST_F(IalCallTest, ABufferShortageOfAnEndedCallDoesNotDropTheNextCallsFirstFrame) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(send(*callee, "nobody takes this"), 0u);
    run(1000);
    ASSERT_EQ(traced("no more recv buffers available"), 1);
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(40000);
    ASSERT_TRUE(allListening(a_));
    ASSERT_TRUE(allListening(b_));
    listen(*callee);
    for (auto& x : upA_) x.events.clear();
    for (auto& x : upB_) x.events.clear();
    callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    ASSERT_EQ(send(*callee, "first frame"), 0u);
    run(3);
    giveBuffers(upA_[0], 1);
    run(100);
    EXPECT_EQ(traced("no more recv buffers available"), 1);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 1);
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_RECV_DONE)->cause, ISDN_CAUSE_OK);
}

namespace {
// An upper layer that does something of its own on each event it is given.
struct HookUpper {
    Upper* u;
    std::function<void(IsdnEvent*)> hook;
};
void hookHandler(IsdnEvent* ev, void* ctx) {
    auto* h = static_cast<HookUpper*>(ctx);
    upperHandler(ev, h->u);
    if (h->hook) h->hook(ev);
}
} // namespace

// A send the controller refuses for the moment is sent again, though the
// layer above sends nothing more.
TEST_F(IalCallTest, ASendRefusedForTheMomentIsSentAgain) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    int refused = 0;
    refuseFirst(N_DATA, OUT_OF_RESOURCES, &refused);
    giveBuffers(*callee, 2);
    ASSERT_EQ(send(upA_[0], "only frame"), 0u);
    run(5000);
    EXPECT_EQ(refused, 1);
    EXPECT_GE(traced("send blocked, try later"), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_SEND_DONE), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 1);
}

// A frame the controller refuses for good comes back with FAILURE, and the
// frames behind it still go out: the call goes on.
TEST_F(IalCallTest, ASendRefusedForGoodComesBackAndTheNextGoesOut) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    int refused = 0;
    refuseFirst(N_DATA, WRONG_COMMAND, &refused);
    giveBuffers(*callee, 2);
    ASSERT_EQ(send(upA_[0], "refused"), 0u);
    ASSERT_EQ(send(upA_[0], "second"), 0u);
    run(3000);
    EXPECT_EQ(refused, 1);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_SEND_DONE), 2);
    const IsdnEvent* first = nullptr;
    for (auto& e : upA_[0].events)
        if (e.event == ISDN_EVENT_SEND_DONE && !first) first = &e;
    EXPECT_EQ(first->cause, ISDN_CAUSE_FAILURE);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(isdnEventPacket(first)->data), 7), "refused");
    EXPECT_EQ(upA_[0].last(ISDN_EVENT_SEND_DONE)->cause, ISDN_CAUSE_OK);
    ASSERT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(isdnEventPacket(callee->last(ISDN_EVENT_RECV_DONE))->data), 6),
              "second");
    EXPECT_EQ(a_->ilinks[0].state, ISDN_LINK_CONNECTED);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 0);
}

namespace {
// A release request of the network entity that the controller refuses as a
// command (return code WRONG_COMMAND): who ends the call, and the request.
struct RefusedRelease {
    const char* name;
    bool localDisc; // A's upper layer disconnects (else the far end does)
    uint8_t req;    // the refused request of A's network entity
    const char* text;
};
class IalRefusedReleaseTest : public IalCallTest, public testing::WithParamInterface<RefusedRelease> {};
} // namespace

// The release goes on past the refused request: the line listens again, its
// Link gets its IDLE, and the next call on it connects.
TEST_P(IalRefusedReleaseTest, TheLineIsFreeAgain) {
    const RefusedRelease& c = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    int refused = 0;
    refuseFirst(c.req, WRONG_COMMAND, &refused);
    ASSERT_EQ(disc(c.localDisc ? upA_[0] : *callee), 0u);
    run(2000);
    EXPECT_EQ(refused, 1);
    EXPECT_GE(traced(c.text), 1);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(a_->ilinks[0].link, nullptr);
    // The next call on the same Link.
    for (auto& u : upB_) u.events.clear();
    ASSERT_NE(connect(), nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IalRefusedReleaseTest,
    testing::Values(RefusedRelease{"n_disc", true, N_DISC, "N_DISC request failed"},
                    RefusedRelease{"n_disc_ack", false, N_DISC_ACK, "N_DISC_ACK request failed"}),
    [](const testing::TestParamInfo<RefusedRelease>& i) { return std::string(i.param.name); });

// Frames that arrive while the line is being cleared (the upper layer hung
// up at the first one) still give every lent buffer back once.
TEST_F(IalCallTest, DataArrivingWhileTheLineIsClearedGivesEveryBufferBack) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    HookUpper h{&upA_[0], nullptr};
    bool done = false;
    h.hook = [&](IsdnEvent* ev) {
        if (ev->event == ISDN_EVENT_RECV_DONE && ev->cause == ISDN_CAUSE_OK && !done) {
            done = true;
            IalDiscParam p{};
            p.cb = cbContext{&h, 0x7FFF, hookHandler};
            p.cause = ISDN_CAUSE_NORMAL;
            EXPECT_EQ(ialIfDisc(upA_[0].id, &p), 0u);
        }
    };
    a_->links[0].cb = cbContext{&h, 0x7FFF, hookHandler};
    giveBuffers(upA_[0], 3);
    run(10);
    for (int k = 0; k < 3; ++k) ctrlA_->indicate(&a_->ilinks[0].netEnt, N_DATA, {'a', 'b', 'c'});
    run(40000);
    int back = 0;
    for (auto& e : upA_[0].events) back += e.event == ISDN_EVENT_RECV_DONE;
    EXPECT_EQ(back, 3);
    EXPECT_GE(traced("recv data discarded"), 1);
    EXPECT_TRUE(allListening(a_));
}

// The controller takes the first fragment of a long frame into a reserved
// buffer and never comes back with the copy: when the call ends, that buffer
// goes back with the rest of the pool.
TEST_F(IalCallTest, ABufferReservedForAnUncopiedFrameComesBackAtIdle) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    giveBuffers(upA_[0], 2);
    run(10);
    iLnk* il = &a_->ilinks[0];
    ENTITY* e = &il->netEnt;
    std::vector<uint8_t> la(2 + 100, 0x33);
    la[0] = 100;
    la[1] = 0;
    e->Rc = 0;
    e->Ind = N_DATA;
    e->RState = IDI_RSTATE_MORE;
    e->RDataLen = 1500;
    e->RData = la.data();
    e->RNum = 0;
    e->RBufs = nullptr;
    e->callback(e);
    ASSERT_EQ(e->RNR, IDI_RNR_ACCEPT);
    ASSERT_NE(il->copyBuf, nullptr);
    // The controller drops the frame instead of copying it.
    e->Ind = 0;
    e->RNum = 0;
    e->RBufs = nullptr;
    e->RData = nullptr;
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(40000);
    EXPECT_TRUE(allListening(a_));
    EXPECT_EQ(il->copyBuf, nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 2);
    for (auto& ev : upA_[0].events) {
        if (ev.event == ISDN_EVENT_RECV_DONE) {
            EXPECT_EQ(ev.cause, ISDN_CAUSE_SHUTDOWN);
        }
    }
}

// A frame the controller hands over while the card's removal is being
// handled (its callback on another processor, modelled here from inside the
// DISCONNECT of the removal, when the line still looks connected) takes a
// receive buffer and is queued; the removal then unbinds the Link. The
// buffer comes back with the unbind, once, and not with the record later.
TEST_F(IalCallTest, AFrameQueuedWhileTheLinkIsUnboundGivesItsBufferBack) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    giveBuffers(upA_[0], 2);
    run(10);
    iLnk* il = &a_->ilinks[0];
    std::vector<uint8_t> la{3, 0, 'x', 'y', 'z'};
    HookUpper h{&upA_[0], nullptr};
    bool queued = false;
    h.hook = [&](IsdnEvent* ev) {
        if (ev->event != ISDN_EVENT_DISCONNECT || queued) return;
        queued = true;
        ENTITY* e = &il->netEnt;
        e->Rc = 0;
        e->Ind = N_DATA;
        e->RState = IDI_RSTATE_COMPLETE;
        e->RData = la.data();
        e->RNum = 0;
        e->RBufs = nullptr;
        e->callback(e);
        EXPECT_EQ(e->RNR, IDI_RNR_DISCARD);
        e->RData = nullptr;
    };
    a_->links[0].cb = cbContext{&h, 0x7FFF, hookHandler};
    net_->removeController(ctrlA_);
    idiRemoveAdapter(ctrlA_->requestFunc());
    run(100);
    ASSERT_TRUE(queued);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(a_->links[0].ilnk, nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 2);
    for (auto& ev : upA_[0].events)
        if (ev.event == ISDN_EVENT_RECV_DONE) {
            EXPECT_EQ(ev.cause, ISDN_CAUSE_SHUTDOWN);
        }
    EXPECT_EQ(a_->links[0].recvPool, nullptr);
}

// The caller sends its first frame as soon as it has our N_CONNECT_ACK,
// before that request's return code has reached the answering side: the
// frame is refused for the moment and taken once the call is connected,
// not thrown away.
TEST_F(IalCallTest, AFrameBeforeTheAnswerIsConnectedIsTakenAfterwards) {
    bringUp();
    ctrlB_->setResponder([&](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        const bool ack = !r.assign && (r.type & 0xE0) == IDI_TYPE_NET && r.req == N_CONNECT_ACK;
        const bool answered = net_->answer(ctrlB_, r, ans);
        if (ack) ans->holdFinal = true;
        return answered;
    });
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    Upper* callee = nullptr;
    for (auto& u : upB_)
        if (u.count(ISDN_EVENT_RING)) callee = &u;
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(accept(*callee), 0u);
    run(50);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    iLnk* answering = ialGetLink(callee->id)->ilnk;
    ASSERT_NE(answering, nullptr);
    ASSERT_EQ(answering->state, ISDN_LINK_N_CONN_ACK);
    ASSERT_EQ(ctrlB_->heldCount(), 1u);
    ASSERT_EQ(send(upA_[0], "first frame"), 0u);
    run(30);
    EXPECT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 0);
    ctrlB_->releaseHeld();
    run(5);
    ASSERT_EQ(callee->count(ISDN_EVENT_CONNECT), 1);
    giveBuffers(*callee, 1);
    run(50);
    ASSERT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 1);
    const IsdnEvent* got = callee->last(ISDN_EVENT_RECV_DONE);
    EXPECT_EQ(got->cause, ISDN_CAUSE_OK);
    pktDesc* p = isdnEventPacket(got);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->data), p->dataLen), "first frame");
}

// A controller that refuses the request for its profile (LAW_REQ) still
// gets its first line listening, without a profile; that line stayed idle
// and never took a call.
TEST_F(IalCallTest, ARefusedProfileRequestStillListens) {
    a_ = instance(kKeyA);
    ASSERT_NE(a_, nullptr);
    ctrlA_ = ctrls_.back().get();
    int refused = 0;
    ctrlA_->setResponder([&](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.assign || (r.type & 0xE0) != IDI_TYPE_SIG || r.req != LAW_REQ) return false;
        ++refused;
        ans->rcs.assign(1, WRONG_COMMAND);
        return true;
    });
    run(100);
    EXPECT_EQ(refused, 1);
    EXPECT_TRUE(allListening(a_));
    EXPECT_EQ(traced("LAW_REQ request failed"), 1);
}

// ---- reset, supervision and configuration --------------------------------------------------------

namespace {

ConfigValueRequest valueRequest(uint32_t type, uint32_t line, const char* name, uint32_t valueType, uint32_t number) {
    ConfigValueRequest r{};
    r.type = type;
    r.line = line;
    r.name = name;
    r.value = valueType;
    r.length = 4;
    r.data.number = number;
    return r;
}

} // namespace

TEST_F(IalCallTest, TrappedControllerDuringCallIsResetByTheCheck) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    ctrlA_->trap();
    net_->dropCalls(ctrlA_);
    run(1500);
    EXPECT_GE(traced("was trapped"), 1);
    EXPECT_GE(ctrlA_->resets(), 1);
    EXPECT_EQ(ctrlA_->lastResetMode(), DRIVER_STATUS_OK);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(a_->links[0].ilnk, nullptr);
    bool restarted = false;
    for (auto& e : machine().eventLog()) restarted |= e.code == EVENT_ADAPTER_RESTARTED;
    EXPECT_TRUE(restarted);
    run(200);
    EXPECT_TRUE(allListening(a_));
    // The far end was cleared by the network.
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
}

TEST_F(IalCallTest, NoAutomaticResetLeavesTrappedControllerAlone) {
    a_ = instance(kKeyA, "AutomaticReset = dword:0\n");
    ASSERT_NE(a_, nullptr);
    ctrlA_ = ctrls_.back().get();
    run(50);
    ctrlA_->trap();
    run(3500);
    EXPECT_GE(traced("was trapped"), 3);
    EXPECT_EQ(ctrlA_->resets(), 0);
    // An explicit reset is not scheduled either: no run, no earlier result.
    auto r = valueRequest(CONFIG_RESET_INSTANCE, 0, nullptr, 0, CONFIG_RESET_KIND_RESET);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 11u);
    EXPECT_EQ(ctrlA_->resets(), 0);
}

TEST_F(IalCallTest, ResetInstanceRunsTheWorkItem) {
    bringUp();
    auto r = valueRequest(CONFIG_RESET_INSTANCE, 0, nullptr, 0, CONFIG_RESET_KIND_RESET);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(ctrlA_->resets(), 1);
    EXPECT_GE(traced("reset instance 0x0 successfully"), 1);
    run(100);
    EXPECT_TRUE(allListening(a_));
    // A call after the reset still works.
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
}

// Data the controller handed over just before a reset: still waiting in the
// indication queue (a whole frame) or in the buffer reserved for the rest of
// a longer one. The reset gives every receive buffer back up once.
class IalResetBufferTest : public IalCallTest, public testing::WithParamInterface<bool> {};

TEST_P(IalResetBufferTest, ResetGivesBackTheBuffersOfDataNotYetHandled) {
    const bool longFrame = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    giveBuffers(upA_[0], 3);
    run(10);
    ENTITY& e = a_->ilinks[0].netEnt;
    uint8_t lookAhead[2 + 3] = {3, 0, 'x', 'y', 'z'};
    e.Rc = 0;
    e.Ind = N_DATA;
    e.RData = lookAhead;
    e.RDataLen = longFrame ? 100 : 3;
    e.RState = longFrame ? IDI_RSTATE_MORE : IDI_RSTATE_COMPLETE;
    e.RNR = IDI_RNR_ACCEPT;
    e.RNum = 0;
    idiCallback(&e);
    e.Ind = 0;
    e.RData = nullptr;
    e.RNum = 0;
    e.RBufs = nullptr;
    if (longFrame)
        ASSERT_NE(a_->ilinks[0].copyBuf, nullptr);
    else
        ASSERT_EQ(queueIsEmpty(&a_->indQueue), 0);

    EXPECT_EQ(ialResetLines(a_, false, DRIVER_STATUS_OK), 1);
    run(200);
    std::vector<pktDesc*> back;
    for (auto& ev : upA_[0].events)
        if (ev.event == ISDN_EVENT_RECV_DONE) back.push_back(isdnEventPacket(&ev));
    EXPECT_EQ(back.size(), 3u);
    std::sort(back.begin(), back.end());
    EXPECT_EQ(std::unique(back.begin(), back.end()), back.end()) << "a buffer came back twice";
    EXPECT_EQ(a_->links[0].recvPool, nullptr);
    EXPECT_EQ(a_->ilinks[0].copyBuf, nullptr);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_TRUE(allListening(a_));
}

INSTANTIATE_TEST_SUITE_P(WholeOrLongFrame, IalResetBufferTest, testing::Bool());

TEST_F(IalCallTest, ResetWithUnloadTakesConnectedCallDown) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    auto r = valueRequest(CONFIG_RESET_INSTANCE, 0, nullptr, 0, CONFIG_RESET_KIND_UNLOAD);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(ctrlA_->lastResetMode(), DRIVER_STATUS_POWER_OFF);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    for (uint32_t i = 0; i < a_->numLines; ++i) EXPECT_EQ(a_->ilinks[i].state, ISDN_LINK_DOWN);
}

// The caller's end places a new call as soon as the reset's tear-down hands
// up its call's IDLE (a shorthold server calling its client back does). The
// lines are the reset's until it is over: the dial is refused as finding no
// idle line, and no Link is left bound to a line the reset took down. After
// a plain reset the lines take calls again.
class IalResetDialTest : public IalCallTest, public testing::WithParamInterface<uint8_t> {};

TEST_P(IalResetDialTest, DialFromTheResetsIdleFindsNoLine) {
    const uint8_t code = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    uint32_t avail = 99, dialed = 99;
    bool once = false;
    upA_[0].onEvent = [&](IsdnEvent* ev) {
        if (ev->event != ISDN_EVENT_IDLE || once) return;
        once = true;
        avail = ialCheckLineAvail(upA_[0].id);
        dialed = dial(upA_[0], "4711");
    };
    EXPECT_EQ(ialResetLines(a_, false, code), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(avail, 2u);
    EXPECT_EQ(dialed, LAYER_NO_LINE);
    EXPECT_GE(traced("Line 0 ==> DIAL - currently no idle line"), 1);
    for (uint32_t i = 0; i < a_->numLines; ++i) {
        EXPECT_EQ(a_->links[i].ilnk, nullptr) << i;
        EXPECT_EQ(a_->ilinks[i].link, nullptr) << i;
    }
    run(200);
    if (code == DRIVER_STATUS_POWER_OFF) {
        for (uint32_t i = 0; i < a_->numLines; ++i) EXPECT_EQ(a_->ilinks[i].state, ISDN_LINK_DOWN) << i;
        EXPECT_EQ(dial(upA_[0], "4711"), LAYER_NO_LINE);
        return;
    }
    EXPECT_TRUE(allListening(a_));
    EXPECT_EQ(dial(upA_[0], "4711"), 0u);
}

INSTANTIATE_TEST_SUITE_P(ResetOrUnload, IalResetDialTest, testing::Values(DRIVER_STATUS_OK, DRIVER_STATUS_POWER_OFF));

TEST_F(IalCallTest, ReconfigureSwitchtypeReachesController) {
    bringUp();
    auto r = valueRequest(CONFIG_RECONFIGURE_VALUE, 0, "Switchtype", CONFIG_VALUE_NUMBER, 5);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
    EXPECT_EQ(ctrlA_->protocol(), a_->hwInfo->cardInfo[0].Protocol);
    EXPECT_EQ(ctrlA_->reconfigures(), 1);
    // A controller the instance does not have, and a value of the wrong type.
    r = valueRequest(CONFIG_RECONFIGURE_VALUE, 1, "Switchtype", CONFIG_VALUE_NUMBER, 5);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 3u);
    r = valueRequest(CONFIG_RECONFIGURE_VALUE, 0, "Switchtype", CONFIG_VALUE_TEXT, 5);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 3u);
    r = valueRequest(CONFIG_RECONFIGURE_VALUE, 0, "LineEndPoints", CONFIG_VALUE_NUMBER, 1);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 3u);
    r = valueRequest(CONFIG_RECONFIGURE_VALUE, 0, "NoSuchName", CONFIG_VALUE_NUMBER, 1);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
}

// A protocol change the controller cannot take is refused and leaves the
// controller's card entry at the protocol the controller runs, so that
// later calls are still built for that one.
TEST_F(IalCallTest, RefusedProtocolChangeLeavesTheCardEntryAlone) {
    bringUp();
    const uint32_t before = a_->hwInfo->cardInfo[0].Protocol;
    ASSERT_NE(before, 99u);
    for (const char* name : {"Switchtype", "Protocol"}) {
        auto r = valueRequest(CONFIG_RECONFIGURE_VALUE, 0, name, CONFIG_VALUE_NUMBER, 99);
        EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 11u) << name;
        EXPECT_EQ(a_->hwInfo->cardInfo[0].Protocol, before) << name;
    }
    EXPECT_EQ(ctrlA_->reconfigures(), 0);
    EXPECT_EQ(ctrlA_->protocol(), before);
}

// A time-out in seconds whose milliseconds do not fit 32 bits is the longest
// one, from the registry and at run time, never a wrapped short one
// (4294968 s would otherwise be 704 ms).
TEST_F(IalCallTest, HugeNoAnswerTimeoutDoesNotWrapToAShortOne) {
    struct Case {
        uint32_t seconds, ms;
    } cases[] = {{4294967, 4294967000u}, {4294968, UINT32_MAX}, {UINT32_MAX, UINT32_MAX}};
    a_ = instance(kKeyA, "NoAnswerTimeout = dword:4294968\n");
    ASSERT_NE(a_, nullptr);
    EXPECT_EQ(a_->NoAnswerTimeout, 4294968u);
    for (uint32_t i = 0; i < a_->numLines; ++i) EXPECT_EQ(a_->ilinks[i].reqTimeout, UINT32_MAX);
    for (auto& c : cases) {
        auto r = valueRequest(CONFIG_SET_VALUE, 0, "NoAnswerTimeout", c.seconds, 0);
        EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
        for (uint32_t i = 0; i < a_->numLines; ++i) EXPECT_EQ(a_->ilinks[i].reqTimeout, c.ms) << c.seconds;
    }
}

TEST_F(IalCallTest, RunTimeParameters) {
    bringUp();
    struct Case {
        const char* name;
        uint32_t line, value, result;
    } cases[] = {
        {"NoAnswerTimeout", 0, 10, 0},   {"NoAnswerTimeout", 0, 11, 0}, {"NoAnswerTimeout", 1, 30, 3},
        {"Protocol", 0, 2, 0},           {"ProtocolSpeed", 0, 56000, 0}, {"AutomaticReset", 0, 0, 0},
    };
    for (auto& c : cases) {
        auto r = valueRequest(CONFIG_RECONFIGURE_VALUE, c.line, c.name, CONFIG_VALUE_NUMBER, c.value);
        EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), c.result) << c.name;
    }
    EXPECT_EQ(a_->NoAnswerTimeout, 11u) << "10 is ignored, 11 taken";
    EXPECT_EQ(a_->ilinks[1].reqTimeout, 11000u);
    EXPECT_EQ(a_->allowedWork & IAL_WORK_RESET, 0u);
    // Adapter-wide values through IALconfigureParam.
    uint32_t v = 2;
    EXPECT_EQ(IALconfigureParam(a_, 0, 0, 11, &v, 4), 11u);
    EXPECT_EQ(a_->defaultProtocol, 0x07000001u);
    v = 115200;
    EXPECT_EQ(IALconfigureParam(a_, 0, 0, 12, &v, 4), 3u);
    v = 2;
    EXPECT_EQ(IALconfigureParam(a_, 0, 0, 3, &v, 4), 0u);
    EXPECT_EQ(a_->links[0].flag_range_check, 0);
    EXPECT_EQ(IALconfigureParam(a_, 0, 0, 3, nullptr, 4), 3u);
    // Link parameters only on a connected line.
    uint8_t lp[16] = {};
    uint32_t t = CONFIG_LINK_PARAMETERS, max = 1500;
    std::memcpy(lp, &t, 4);
    std::memcpy(lp + 12, &max, 4);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(lp)), 1u);
}

TEST_F(IalCallTest, NumberTypeMsnMapsTheSameInEveryReader) {
    for (uint32_t v : {0u, 1u, 2u, 3u, 7u, 0xFFFFFFFFu}) {
        const uint8_t expect = v == 0 ? 1 : v == 1 ? 2 : v == 2 ? 0 : v == 3 ? 3 : v == 7 ? 2 : 0;
        EXPECT_EQ(ialNumberCheckMode(v), expect) << v;
    }
}

namespace {

struct FixtureCase {
    const char* name;
    std::string text;
    bool ok;
    uint32_t lines;
    uint32_t protocol;
};

// 30 own numbers of 21 digits, separated by blanks.
std::string longList() {
    std::string s;
    for (int i = 0; i < 30; ++i) {
        char n[24];
        std::snprintf(n, sizeof n, "4910000000000000000%02d", i);
        s += (i ? " " : "") + std::string(n);
    }
    return s;
}

class IalRegistryFixtureTest : public IalCallTest, public testing::WithParamInterface<FixtureCase> {};
} // namespace

TEST_P(IalRegistryFixtureTest, InstanceComesUpAsConfigured) {
    const FixtureCase& c = GetParam();
    IAL_CONTEXT* a = instanceText("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0020", c.text);
    if (!c.ok) {
        EXPECT_EQ(a, nullptr);
        return;
    }
    ASSERT_NE(a, nullptr);
    run(50);
    EXPECT_EQ(a->numLines, c.lines);
    const IdiAdapterEntry& ent = idiAdapters[ialAdapterIndex(a)];
    EXPECT_EQ(ent.protocol, c.protocol);
    const std::string name = c.name;
    if (name == "bri_msn" || name == "bri_msn_list") {
        EXPECT_EQ(a->links[0].flag_range_check, 1);
        EXPECT_STREQ(a->links[0].oad, "4711");
        EXPECT_STREQ(a->links[0].numberTable[2].number, "4713");
        EXPECT_TRUE(allListening(a));
    }
    if (name == "loopback") {
        EXPECT_TRUE(ctrls_.empty()) << "no controller bound";
        for (uint32_t i = 0; i < a->numLines; ++i) EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_DEAD);
    }
    if (name == "virtual") {
        EXPECT_EQ(ent.kind, IDI_KIND_VIRTUAL);
        EXPECT_EQ(ent.Controller, 1u);
    }
    if (name == "virtual_long_list") {
        // 30 numbers of 21 digits: more than 600 bytes, one number a line.
        EXPECT_EQ(a->links[0].flag_range_check, 3);
        EXPECT_STREQ(a->links[0].oad, "491000000000000000000");
        EXPECT_STREQ(a->links[29].oad, "491000000000000000029");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IalRegistryFixtureTest,
    testing::Values(
        FixtureCase{"bri_msn",
                    "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                    "IsdnSwitchType = dword:0x80\n[VendorSpecific]\nCardTypeNum = dword:5\n[0\\VendorSpecific]\n"
                    "NumberTypeMSN = dword:0\n[0]\nIsdnMultiSubscriberNumbers = sz:\"4711 4712 4713\"\n",
                    true, 2, 0},
        FixtureCase{"bri_msn_list",
                    "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                    "IsdnSwitchType = dword:0x80\n[VendorSpecific]\nCardTypeNum = dword:5\n[0\\VendorSpecific]\n"
                    "NumberTypeMSN = dword:0\n[0]\nIsdnMultiSubscriberNumbers = multi_sz:\"4711\", \"4712\", \"4713\"\n",
                    true, 2, 0},
        FixtureCase{"virtual_long_list",
                    "WanEndpoints = dword:30\n[0\\VendorSpecific]\nNumberTypeMSN = dword:3\n[0]\n"
                    "IsdnMultiSubscriberNumbers = sz:\"" + longList() + "\"\n",
                    true, 30, 0},
        FixtureCase{"virtual_most_lines", "WanEndpoints = dword:0xffffffff\n", true, IAL_MAX_LINES, 0},
        FixtureCase{"pri_30_limited_to_23",
                    "WanEndpoints = dword:30\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                    "IsdnSwitchType = dword:0x4\n[VendorSpecific]\nCardTypeNum = dword:6\n",
                    true, 23, 5},
        FixtureCase{"pri_30_kept",
                    "WanEndpoints = dword:30\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                    "IsdnSwitchType = dword:0x80\n[VendorSpecific]\nCardTypeNum = dword:6\n",
                    true, 30, 0},
        FixtureCase{"virtual", "WanEndpoints = dword:3\n", true, 3, 0},
        FixtureCase{"loopback", "WanEndpoints = dword:2\n[VendorSpecific]\nLoopBack = dword:1\n", true, 2, 0},
        FixtureCase{"switch_type_not_allowed",
                    "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0x1\n"
                    "IsdnSwitchType = dword:0x80\n[VendorSpecific]\nCardTypeNum = dword:5\n",
                    false, 0, 0},
        FixtureCase{"d_channels",
                    "WanEndpoints = dword:2\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                    "[VendorSpecific]\nCardTypeNum = dword:5\n",
                    false, 0, 0},
        FixtureCase{"extended_0x100_on_0x80",
                    "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                    "IsdnSwitchType = dword:0x80\nExtendedSwitchType = dword:0x100\n[VendorSpecific]\n"
                    "CardTypeNum = dword:5\n",
                    true, 2, 7}),
    [](const testing::TestParamInfo<FixtureCase>& i) { return std::string(i.param.name); });

TEST_F(IalCallTest, RangeAndListNumberChecks) {
    bringUp();
    Link* l = &b_->links[0];
    IsdnEvent ev{};
    auto called = [&](const char* n) {
        isdnNumberSet(&ev.numberB, n, nullptr);
        return ialCheckNumber(l, &ev);
    };
    IalNumberEntry* t = l->numberTable;
    ASSERT_NE(t, nullptr);
    std::memset(t, 0, IAL_NUMBER_ENTRIES * sizeof *t);
    l->flag_range_check = 1;
    EXPECT_EQ(called("20"), 0u) << "no range";
    std::strcpy(t[0].number, "20");
    t[0].length = 2;
    std::strcpy(t[1].number, "29");
    t[1].length = 2;
    EXPECT_EQ(called("0891234525"), 1u);
    EXPECT_EQ(called("0891234529"), 1u);
    EXPECT_EQ(called("0891234530"), 0u);
    EXPECT_EQ(called("5"), 1u) << "shorter: against the bounds' last character (0..9)";
    l->flag_range_check = 2;
    EXPECT_EQ(called("0894711"), 0u);
    std::strcpy(t[3].number, "4711");
    t[3].length = 4;
    EXPECT_EQ(called("0894711"), 1u);
    EXPECT_EQ(called(""), 0u);
    l->flag_range_check = 3;
    std::strcpy(l->oad, "4711");
    l->oadLen = 4;
    EXPECT_EQ(called("0894711"), 1u);
    EXPECT_EQ(called("0894712"), 0u);
    l->flag_range_check = 9;
    EXPECT_EQ(called("x"), 1u);
}

TEST_F(IalCallTest, OwnNumbersAtRunTime) {
    bringUp();
    // The sim controllers run protocol 0: numbers go by the first line's check mode.
    a_->links[0].flag_range_check = 2;
    const char list[] = "  1111;2222 3333";
    EXPECT_EQ(IalReconfigureMSN(a_, 0, list, sizeof list), 0u);
    EXPECT_STREQ(a_->numberTables[1].number, "2222");
    a_->links[0].flag_range_check = 3;
    const char two[] = "5551 5552";
    EXPECT_EQ(IalReconfigureMSN(a_, 0, two, sizeof two), 0u);
    EXPECT_STREQ(a_->links[1].oad, "5552");
    const char longer[] = "123456789012345678901234567890";
    a_->links[0].flag_range_check = 2;
    EXPECT_EQ(IalReconfigureMSN(a_, 0, longer, sizeof longer), 0u);
    EXPECT_EQ(a_->numberTables[0].length, 0u) << "refused, entry cleared";
    EXPECT_EQ(IalReconfigureMSN(a_, 3, two, sizeof two), 3u);
    EXPECT_EQ(IalReconfigureOAD(a_, 0, 1, two, sizeof two), 0u);
    EXPECT_GE(traced("don't touch any numbers for protocol 0"), 1);
}

namespace {

struct LibCtx {
    IAL_CONTEXT* a;
    std::vector<uint32_t> results;
};

int32_t onLibNotify(void* context, const void* record, void* instance, void*) {
    auto* c = static_cast<LibCtx*>(context);
    if (!record) {
        ConfigInstanceHandleRequest r{};
        r.type = CONFIG_CFGLIB_INSTANCE_HANDLE;
        setConfigInstanceHandle(&r, instance);
        c->results.push_back(ialIfConfig(c->a->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)));
    } else {
        const auto* n = static_cast<const CfglibNotify*>(record);
        ConfigInstanceVariableRequest r{};
        r.type = CONFIG_CFGLIB_INSTANCE_VARIABLE;
        r.InstanceNo = n->number;
        r.variable = reinterpret_cast<uint64_t>(n->variable);
        c->results.push_back(ialIfConfig(c->a->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)));
    }
    return 0;
}

} // namespace

TEST_F(IalCallTest, LibraryVariablesChangeTheLayer) {
    bringUp();
    std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
    std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
    platform::installOvad(machine());
    platform::Cfglib* lib = platform::installCfglib(machine());
    ASSERT_EQ(sys_OvadConnect(), 1);
    LibCtx ctx{a_, {}};
    void* notify = sys_CfglibConnect(onLibNotify, &ctx, CFGLIB_OWNER_DRIVER_INSTANCE);
    ASSERT_NE(notify, nullptr);
    platform::Cfglib::Instance* inst = lib->addInstance(platform::kCfgOwnerDriverInstance, 0);

    lib->setNumber(inst, "NoAnswerTimeout", 25, 4, platform::kCfgTypeNumber, true);
    EXPECT_EQ(a_->NoAnswerTimeout, 25u);
    a_->links[0].flag_range_check = 2;
    lib->setText(inst, "\\0\\IsdnMultiSubscriberNumbers", "7001 7002", true);
    EXPECT_STREQ(a_->numberTables[1].number, "7002");
    lib->setNumber(inst, "\\0\\Switchtype", 9, 4, platform::kCfgTypeNumber, true);
    EXPECT_EQ(ctrlA_->reconfigures(), 1);
    lib->setNumber(inst, "\\x\\NumberTypeMSN", 1, 4, platform::kCfgTypeNumber, true);
    EXPECT_GE(traced("findIndex - illegal Controller"), 1);
    lib->setNumber(inst, "NoSuchVariable", 1, 4, platform::kCfgTypeNumber, true);
    for (uint32_t r : ctx.results) EXPECT_EQ(r, 0u);

    // The instance configured anew: every row is read again.
    ctx.results.clear();
    lib->setNumber(inst, "NoAnswerTimeout", 40);
    lib->configureInstance(inst);
    ASSERT_EQ(ctx.results.size(), 1u);
    EXPECT_EQ(ctx.results[0], 0u);
    EXPECT_EQ(a_->NoAnswerTimeout, 40u);

    sys_CfglibDisconnect(notify);
    while (sys_Cfglib.access) sys_CfglibDisconnect(nullptr);
    sys_OvadDisconnect();
    std::memset(&sys_Ovad, 0, sizeof sys_Ovad);
    std::memset(&sys_Cfglib, 0, sizeof sys_Cfglib);
    platform::uninstallCfglib(machine());
    platform::uninstallOvad(machine());
}

TEST_F(IalCallTest, ControllerNamesAndShutdown) {
    bringUp();
    const std::string nameB = ctrlB_->config().name;
    EXPECT_EQ(idiFindAdapterFromInstanceName(nameB.c_str(), static_cast<uint32_t>(nameB.size())),
              static_cast<int>(ialAdapterIndex(b_)));
    EXPECT_EQ(idiFindAdapterFromInstanceName("NET", 3), -1) << "a prefix is not a name";
    EXPECT_EQ(idiFindAdapterFromInstanceName(nullptr, 0), -1);
    sys_IdiShutdown(adapters_[0], ialAdapterIndex(a_));
    EXPECT_EQ(ctrlA_->driverStatus(), DRIVER_STATUS_POWER_OFF);
    EXPECT_EQ(ctrlB_->driverStatus(), DRIVER_STATUS_OK);
}

TEST_F(IalCallTest, OwnNumbersPerLineAndSharedKeys) {
    // Euro-ISDN numbers per line: both lines answer to 100, so they share one key.
    IAL_CONTEXT* a = instanceText(kKeyA,
                                  "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                                  "IsdnSwitchType = dword:0x1\n[VendorSpecific]\nCardTypeNum = dword:5\n"
                                  "[0\\0]\nIsdnPhoneNumber = sz:\" 100\"\n[0\\1]\nIsdnPhoneNumber = sz:\"100\"\n");
    ASSERT_NE(a, nullptr);
    run(50);
    EXPECT_EQ(idiAdapters[ialAdapterIndex(a)].protocol, 9u);
    EXPECT_STREQ(a->links[0].oad, "100");
    EXPECT_EQ(a->links[0].flag_range_check, 3);
    EXPECT_EQ(a->ilinks[0].group, a->ilinks[1].group);
    EXPECT_EQ(a->ilinks[1].group & 0x80, 0x80u);
    EXPECT_TRUE(allListening(a));
    // The second line's ASSIGN carries the shared key and no own-number element.
    std::vector<const sim::IdiRequestRecord*> assigns;
    for (auto& r : ctrls_.back()->requests())
        if (r.assign && (r.type & 0xE0) == IDI_TYPE_SIG) assigns.push_back(&r);
    ASSERT_EQ(assigns.size(), 2u);
    std::vector<sim::IdiElement> els;  // the parser appends: cleared before each parse
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(assigns[1]->data.data(), assigns[1]->data.size(), &els, &why)) << why;
    EXPECT_EQ(sim::idiFindElement(els, 0, OAD), nullptr);
    const sim::IdiElement* key = sim::idiFindElement(els, 0, KEY);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key->content.begin(), key->content.end()), "D0FF");

    // A call placed with the own number: the next listen asks for all numbers again.
    net_ = std::make_unique<sim::Network>();
    net_->attach(ctrls_.back().get(), {"100"});
    upA_[0] = Upper{};
    upA_[0].id = a->lineIdBase;
    listen(upA_[0]);
    ASSERT_EQ(dial(upA_[0], "999"), 0u);
    run(200);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    const sim::IdiRequestRecord* callReq = nullptr;
    const sim::IdiRequestRecord* relisten = nullptr;
    for (auto& r : ctrls_.back()->requests()) {
        if (r.req == CALL_REQ && !r.assign) callReq = &r;
        if (callReq && r.req == INDICATE_REQ && r.entity == callReq->entity) relisten = &r;
    }
    ASSERT_NE(callReq, nullptr);
    els.clear();
    ASSERT_TRUE(sim::idiParseElements(callReq->data.data(), callReq->data.size(), &els, &why)) << why;
    ASSERT_NE(sim::idiFindElement(els, 0, OAD), nullptr);
    EXPECT_EQ(sim::idiFindElement(els, 0, OAD)->content, (std::vector<uint8_t>{0xFF, '1', '0', '0'}));
    ASSERT_NE(relisten, nullptr);
    els.clear();
    ASSERT_TRUE(sim::idiParseElements(relisten->data.data(), relisten->data.size(), &els, &why)) << why;
    ASSERT_NE(sim::idiFindElement(els, 0, OAD), nullptr);
    EXPECT_EQ(sim::idiFindElement(els, 0, OAD)->content, std::vector<uint8_t>{0xFF});
}

TEST_F(IalCallTest, ProtocolChangeOfConnectedCall) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    ASSERT_EQ(callee->count(ISDN_EVENT_CONNECT), 1);
    iLnk* il = b_->links[callee->id & 0xFFFF].ilnk;
    ASSERT_NE(il, nullptr);
    // Same speeds, data to data with X.75: the network entity is assigned anew.
    IalAcceptParam p{};
    p.cb = cbOf(callee);
    p.attr = b_->links[callee->id & 0xFFFF].attr;
    p.attr.protocol = ISDN_PROTO_X75_SYNC;
    ASSERT_EQ(ialIfAccept(callee->id, &p), 0u);
    run(50);
    EXPECT_EQ(il->state, ISDN_LINK_CONNECTED);
    EXPECT_EQ(callee->count(ISDN_EVENT_CONNECT), 2);
    EXPECT_EQ(b_->links[callee->id & 0xFFFF].attr.protocol, ISDN_PROTO_X75_SYNC);
    // The new ASSIGN asks for X.75.
    const sim::IdiRequestRecord* last = nullptr;
    for (auto& r : ctrlB_->requests())
        if (r.assign && (r.type & 0xE0) == IDI_TYPE_NET) last = &r;
    ASSERT_NE(last, nullptr);
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(last->data.data(), last->data.size(), &els, &why)) << why;
    EXPECT_EQ(sim::idiFindElement(els, 0, LLC)->content, (std::vector<uint8_t>{0x01, 0x04}));
    EXPECT_NE(sim::idiFindElement(els, 0, BCF), nullptr);
    // Data still flows.
    giveBuffers(*callee, 1);
    ASSERT_EQ(send(upA_[0], "after"), 0u);
    run(20);
    EXPECT_EQ(callee->count(ISDN_EVENT_RECV_DONE), 1);
}

namespace {

struct PerChannelCase {
    const char* name;
    uint32_t numberType;
    const char* numbers;
    uint8_t mode;
    const char* oadLine1;
};

class IalPerChannelNumberTest : public IalCallTest, public testing::WithParamInterface<PerChannelCase> {};
} // namespace

TEST_P(IalPerChannelNumberTest, PrimaryRateUsesTheSameNumberTypeMapping) {
    const PerChannelCase& c = GetParam();
    std::string text = "WanEndpoints = dword:30\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                       "IsdnSwitchType = dword:0x4\n[VendorSpecific]\nCardTypeNum = dword:6\n"
                       "[0\\VendorSpecific]\nNumberTypeMSN = dword:" +
                       std::to_string(c.numberType) + "\n";
    std::string nums = c.numbers;
    for (int k = 0; !nums.empty(); ++k) {
        const size_t sp = nums.find(' ');
        text += "[0\\" + std::to_string(k) + "]\nIsdnPhoneNumber = sz:\"" + nums.substr(0, sp) + "\"\n";
        nums = sp == std::string::npos ? "" : nums.substr(sp + 1);
    }
    IAL_CONTEXT* a = instanceText("\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0040", text);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->numLines, 23u);
    EXPECT_EQ(a->links[0].flag_range_check, c.mode);
    EXPECT_STREQ(a->links[1].oad, c.oadLine1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IalPerChannelNumberTest,
    testing::Values(PerChannelCase{"type3_no_numbers", 3, "", 3, ""}, // single number per line, as readMSNs reads 3
                    PerChannelCase{"type2_no_numbers", 2, "", 0, ""}, // no check, as readMSNs reads 2
                    PerChannelCase{"type3_numbers", 3, "500 501", 3, "501"},
                    PerChannelCase{"type2_numbers", 2, "500 501", 3, "501"}), // numbers found: one per line
    [](const testing::TestParamInfo<PerChannelCase>& i) { return std::string(i.param.name); });

TEST_F(IalCallTest, ServiceIndicatorCallRequestKeepsLaterElementsInCodeSet0) {
    // Protocol code 1 (switch type 0x20): the service goes as SIN, not BC.
    a_ = instanceText(kKeyA, "WanEndpoints = dword:2\nIsdnNumDChannels = dword:1\nIsdnSwitchTypes = dword:0xffff\n"
                             "IsdnSwitchType = dword:0x20\n[VendorSpecific]\nCardTypeNum = dword:5\n");
    ASSERT_NE(a_, nullptr);
    ctrlA_ = ctrls_.back().get();
    b_ = instance(kKeyB);
    ASSERT_NE(b_, nullptr);
    ctrlB_ = ctrls_.back().get();
    EXPECT_EQ(a_->hwInfo->cardInfo[0].Protocol, 1u);
    net_ = std::make_unique<sim::Network>();
    net_->attach(ctrlA_, {"100"});
    net_->attach(ctrlB_, {"4711"});
    run(50);
    upA_[0] = Upper{};
    upA_[0].id = a_->lineIdBase;
    upB_[0] = Upper{};
    upB_[0].id = b_->lineIdBase;
    listen(upA_[0]);
    listen(upB_[0]);
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    const sim::IdiRequestRecord* callReq = nullptr;
    for (auto& r : ctrlA_->requests())
        if (r.req == CALL_REQ && !r.assign) callReq = &r;
    ASSERT_NE(callReq, nullptr);
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(callReq->data.data(), callReq->data.size(), &els, &why)) << why;
    EXPECT_EQ(sim::idiFindElement(els, 0, BC), nullptr);
    ASSERT_NE(sim::idiFindElement(els, 6, 0x01), nullptr);
    EXPECT_EQ(sim::idiFindElement(els, 6, 0x01)->content, (std::vector<uint8_t>{0x07, 0x00}));
    EXPECT_NE(sim::idiFindElement(els, 0, TAG), nullptr) << "the tag behind the SIN stays in code set 0";
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_RING), 1);
}

TEST_F(IalCallTest, VerifyDownloadSizeLoadsEverySwitchType) {
    bringUp();
    auto r = valueRequest(CONFIG_VERIFY_DOWNLOAD_SIZE, 0, nullptr, 0, 0);
    EXPECT_EQ(ialIfConfig(a_->lineIdBase, reinterpret_cast<ConfigRequest*>(&r)), 0u);
    run(2000);
    EXPECT_EQ(ctrlA_->resets(), 40);
    EXPECT_EQ(ctrlA_->reconfigures(), 39) << "38 new switch types, then back to the configured one";
    EXPECT_EQ(ctrlA_->protocol(), 0u);
    EXPECT_GE(traced("Verify downloadsize finishes"), 1);
    run(200);
    EXPECT_TRUE(allListening(a_));
}

// Dial and answer with the PIAFS, V.110, V.120 and GSM services: the
// elements of the call request the calling controller receives, and the
// answer on the called side.
namespace {

struct ServiceCase {
    const char* name;
    const char* option;
    std::vector<uint8_t> cai; // whole content, or only its first byte when `caiFirstOnly`
    bool caiFirstOnly;
    std::vector<uint8_t> bc;
    std::vector<uint8_t> llc; // empty: no LLC element
    std::vector<uint8_t> osa; // empty: no OSA element
};

// The controllers report V.120 among their B2 protocols and PIAFS among
// their private options.
class IalServiceCallTest : public IalCallTest, public testing::WithParamInterface<ServiceCase> {
protected:
    void SetUp() override {
        g_profileB2 = 0xFFF;
        g_privateOptions = 0x00100001;
        IalCallTest::SetUp();
    }
    void TearDown() override {
        IalCallTest::TearDown();
        g_profileB2 = 0;
        g_privateOptions = 0;
    }
};
} // namespace

TEST_P(IalServiceCallTest, CallElementsAndAnswer) {
    const ServiceCase& c = GetParam();
    bringUp();
    for (auto& u : upB_) listen(u, 0x06000B03); // the called side takes every one of these services
    const size_t before = ctrlA_->requests().size();
    ASSERT_EQ(dial(upA_[0], "4711", c.option), 0u);
    run(20);
    const sim::IdiRequestRecord* callReq = nullptr;
    const auto& reqs = ctrlA_->requests();
    for (size_t i = before; i < reqs.size(); ++i)
        if (reqs[i].req == CALL_REQ && !reqs[i].assign) callReq = &reqs[i];
    ASSERT_NE(callReq, nullptr);
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(callReq->data.data(), callReq->data.size(), &els, &why)) << why;
    const sim::IdiElement* cai = sim::idiFindElement(els, 0, CAI);
    ASSERT_NE(cai, nullptr);
    if (c.caiFirstOnly) {
        ASSERT_FALSE(cai->content.empty());
        EXPECT_EQ(cai->content[0], c.cai[0]);
    } else {
        EXPECT_EQ(cai->content, c.cai);
    }
    const sim::IdiElement* bc = sim::idiFindElement(els, 0, BC);
    ASSERT_NE(bc, nullptr);
    EXPECT_EQ(bc->content, c.bc);
    const sim::IdiElement* llc = sim::idiFindElement(els, 0, LLC);
    if (c.llc.empty()) {
        EXPECT_EQ(llc, nullptr);
    } else {
        ASSERT_NE(llc, nullptr);
        EXPECT_EQ(llc->content, c.llc);
    }
    const sim::IdiElement* osa = sim::idiFindElement(els, 0, OSA);
    if (c.osa.empty()) {
        EXPECT_EQ(osa, nullptr);
    } else {
        ASSERT_NE(osa, nullptr);
        EXPECT_EQ(osa->content, c.osa);
    }
    // The called side is offered the call and answers it; both ends connect.
    Upper* callee = nullptr;
    for (auto& u : upB_)
        if (u.last(ISDN_EVENT_RING) && !u.last(ISDN_EVENT_CONNECT)) callee = &u;
    ASSERT_NE(callee, nullptr);
    {
        const size_t beforeB = ctrlB_->requests().size();
        EXPECT_EQ(accept(*callee), 0u);
        run(50);
        bool answered = false;
        const auto& rb = ctrlB_->requests();
        for (size_t i = beforeB; i < rb.size(); ++i) answered |= rb[i].req == CALL_RES && !rb[i].assign;
        EXPECT_TRUE(answered);
        EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 1);
    }
    EXPECT_EQ(disc(upA_[0]), 0u);
    run(200);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IalServiceCallTest,
    testing::Values(
        ServiceCase{"V110", "^V.110", {0x0D}, true, {0x88, 0x90}, {0x88, 0x90, 0x21, 0xC8}, {}},
        ServiceCase{"V120", "^V.120", {0x05}, false, {0x88, 0x90}, {0x88, 0x90, 0x28, 0x50, 0x02, 0xBB}, {}},
        ServiceCase{"GSM", "^GSM", {0x0D}, true, {0x88, 0x90, 0xA1}, {}, {}},
        ServiceCase{"GSM1", "^GSM1", {0x0D}, true, {0x88, 0x90}, {0x88, 0x90, 0x21, 0x48, 0x40, 0xBB}, {}},
        ServiceCase{"GSM2", "^GSM2", {0x0D}, true, {0x88, 0x90}, {0x88, 0x90, 0x21, 0x48, 0x46, 0xBB}, {}},
        ServiceCase{"GSM3", "^GSM3", {0x0D}, true, {0x88, 0x90, 0x21, 0x48, 0x46, 0xBB}, {}, {}},
        ServiceCase{"PIAFS", "^PIAFS", {0x23, 0x00, 0x00, 0x00, 0x5C, 0x08}, false, {0x88, 0x90}, {},
                    {0xA0, 0x00, 0x81, 0x01, 0x02, '4', 0x30}},
        ServiceCase{"PIAFS20", "^PIAFS20", {0x23, 0x00, 0x00, 0x00, 0x5C, 0x08}, false, {0x88, 0x90}, {},
                    {0xA0, 0x00, 0x81, 0x01, 0x02, '1', 0x30}},
        ServiceCase{"PIAFS21Fixed", "^PIAFS21^FIX", {0x23, 0x00, 0x00, 0x00, 0x5C, 0x08}, false, {0x88, 0x90}, {},
                    {0xA0, 0x00, 0x81, 0x01, 0x02, '4', 0x30}},
        ServiceCase{"PIAFS10", "^PIAFS10", {0x23, 0x00, 0x00, 0x00, 0x5C, 0x08}, false, {0x88, 0x90, 0x21, 0x8C},
                    {}, {}}),
    [](const testing::TestParamInfo<ServiceCase>& i) { return std::string(i.param.name); });

namespace {

// A protocol change of a connected call that the network's hang-up overtakes
// while the old network entity's removal is still out: the same speeds (a new
// network entity only) or other speeds (RESOURCES after the removal); or
// the removal times out and the release it starts goes on before the
// removal's answer comes.
struct OvertakenChangeCase {
    const char* name;
    bool otherSpeed;
    bool timeOut;
};

class IalOvertakenChangeTest : public IalCallTest, public testing::WithParamInterface<OvertakenChangeCase> {};

} // namespace

// The removal's answer lets the release go on: no new network entity and no
// RESOURCES for a call that is gone, and the line listens again at once.
TEST_P(IalOvertakenChangeTest, TheReleaseGoesOn) {
    const OvertakenChangeCase& c = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    Link* link = &b_->links[callee->id & 0xFFFF];
    iLnk* il = link->ilnk;
    ASSERT_NE(il, nullptr);
    ASSERT_EQ(il->state, ISDN_LINK_CONNECTED);
    holdFirstNet(ctrlB_, REMOVE);
    const size_t before = ctrlB_->requests().size();
    IalAcceptParam p{};
    p.cb = cbOf(callee);
    p.attr = link->attr;
    p.attr.protocol = ISDN_PROTO_X75_SYNC;
    if (c.otherSpeed) p.attr.speed = p.attr.speedBack = ialSpeedCodeForRate(56000);
    ASSERT_EQ(ialIfAccept(callee->id, &p), 0u);
    run(20);
    ASSERT_EQ(il->state, ISDN_LINK_REMOVE);
    if (c.timeOut) {
        run(il->reqTimeout + 3 * IAL_CHECK_INTERVAL_MS);
        ASSERT_EQ(traced("Net request timed out"), 1);
        ASSERT_EQ(il->state, ISDN_LINK_HANGUP_REQ);
    } else {
        ctrlB_->indicate(&il->sigEnt, HANGUP, {ESC, 0x03, CAU, 0x90, 0x00});
        run(20);
    }
    ctrlB_->releaseHeld(); // the removal's return code, after the release began
    run(200);
    int assigns = 0, resources = 0;
    for (size_t i = before; i < ctrlB_->requests().size(); ++i) {
        const sim::IdiRequestRecord& r = ctrlB_->requests()[i];
        assigns += r.assign && (r.type & 0xE0) == IDI_TYPE_NET;
        resources += !r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == RESOURCES;
    }
    EXPECT_EQ(assigns, 0);
    EXPECT_EQ(resources, 0);
    EXPECT_EQ(il->netId, IAL_ID_NONE);
    EXPECT_FALSE(ctrlB_->assigned(&il->netEnt));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(link->ilnk, nullptr);
    EXPECT_EQ(callee->count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(callee->count(ISDN_EVENT_CONNECT), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalOvertakenChangeTest,
                         testing::Values(OvertakenChangeCase{"same_speed", false, false},
                                         OvertakenChangeCase{"other_speed", true, false},
                                         OvertakenChangeCase{"same_speed_timed_out", false, true},
                                         OvertakenChangeCase{"other_speed_timed_out", true, true}),
                         [](const testing::TestParamInfo<OvertakenChangeCase>& i) { return std::string(i.param.name); });

// The removal of a released call's network entity times out and its answer
// comes after the release went on: the line listens again with one HANGUP
// and the entity counts as given up.
TEST_F(IalCallTest, ALateAnswerToATimedOutRemovalLeavesNoNetworkEntity) {
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    iLnk* il = &a_->ilinks[0];
    holdFirstNet(ctrlA_, REMOVE);
    const size_t before = ctrlA_->requests().size();
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(200);
    ASSERT_EQ(il->state, ISDN_LINK_REMOVE);
    run(il->reqTimeout + 3 * IAL_CHECK_INTERVAL_MS);
    ASSERT_EQ(traced("Net request timed out"), 1);
    ctrlA_->releaseHeld();
    run(40000);
    int hangups = 0;
    for (size_t i = before; i < ctrlA_->requests().size(); ++i) {
        const sim::IdiRequestRecord& r = ctrlA_->requests()[i];
        hangups += !r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == HANGUP;
    }
    EXPECT_EQ(hangups, 1);
    EXPECT_EQ(il->netId, IAL_ID_NONE);
    EXPECT_TRUE(allListening(a_));
}

namespace {

// A network request of a call's release that the controller never answers
// (N_DISC, or the N_REMOVE after it), or answers only between the request's
// first time-out and its second (`late`).
struct UnansweredNetCase {
    const char* name;
    uint8_t req;
    bool late;
};

class IalUnansweredNetRequestTest : public IalCallTest, public testing::WithParamInterface<UnansweredNetCase> {};

} // namespace

// The release the first time-out starts waits behind the request. A late
// answer lets it go on, with no reset; a request the second time-out still
// finds out resets the instance, and the line listens again and takes the
// next call, with one Id per entity.
TEST_P(IalUnansweredNetRequestTest, TheLineTakesCallsAgain) {
    const UnansweredNetCase& c = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    iLnk* il = &a_->ilinks[0];
    holdFirstNet(ctrlA_, c.req);
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(200);
    ASSERT_EQ(il->netEnt.Req, c.req) << "the request is out";
    run(il->reqTimeout + 3 * IAL_CHECK_INTERVAL_MS);
    ASSERT_EQ(traced("Net request timed out"), 1);
    if (c.late) ctrlA_->releaseHeld();
    run(il->reqTimeout + 3 * IAL_CHECK_INTERVAL_MS);
    EXPECT_EQ(traced("request still unanswered after its time-out"), c.late ? 0 : 1);
    EXPECT_EQ(traced("Line 0 ==> reset instance"), c.late ? 0 : 1);
    EXPECT_EQ(ctrlA_->resets(), c.late ? 0 : 1);
    run(200);
    ASSERT_TRUE(allListening(a_));
    EXPECT_EQ(il->netId, IAL_ID_NONE);
    EXPECT_FALSE(ctrlA_->assigned(&il->netEnt));
    for (uint32_t i = 0; i < a_->numLines; ++i)
        EXPECT_EQ(a_->ilinks[i].sigId, ctrlA_->entityId(&a_->ilinks[i].sigEnt)) << i;
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(traced("async Rc"), 0);

    // The next call.
    std::vector<int> rings;
    for (auto& u : upB_) rings.push_back(u.count(ISDN_EVENT_RING));
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    Upper* next = nullptr;
    for (size_t i = 0; i < rings.size(); ++i)
        if (upB_[i].count(ISDN_EVENT_RING) > rings[i]) next = &upB_[i];
    ASSERT_NE(next, nullptr) << "the call reaches the far end";
    ASSERT_EQ(accept(*next), 0u);
    run(50);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 2);
    EXPECT_EQ(a_->ilinks[0].state, ISDN_LINK_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalUnansweredNetRequestTest,
                         testing::Values(UnansweredNetCase{"disc", N_DISC, false},
                                         UnansweredNetCase{"disc_late", N_DISC, true},
                                         UnansweredNetCase{"remove", REMOVE, false},
                                         UnansweredNetCase{"remove_late", REMOVE, true}),
                         [](const testing::TestParamInfo<UnansweredNetCase>& i) { return std::string(i.param.name); });

namespace {

// A listen request (INDICATE_REQ) that the controller refuses once, after a
// call released by this end (the line still holds its Link) or after an
// offer that no Link took (the line holds none).
struct RefusedListenCase {
    const char* name;
    bool afterOffer; // B's line, after both its Links refused the ring
    uint8_t rc;
};

class IalRefusedListenTest : public IalCallTest, public testing::WithParamInterface<RefusedListenCase> {};

} // namespace

// The line asks to listen again and takes the next call; it was never used
// again.
TEST_P(IalRefusedListenTest, TheLineListensAgain) {
    const RefusedListenCase& c = GetParam();
    bringUp();
    sim::IdiController* ctrl = c.afterOffer ? ctrlB_ : ctrlA_;
    IAL_CONTEXT* inst = c.afterOffer ? b_ : a_;
    int refused = 0;
    ctrl->setResponder([&, ctrl](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == INDICATE_REQ && refused == 0) {
            ++refused;
            ans->rcs.assign(1, c.rc);
            return true;
        }
        return net_->answer(ctrl, r, ans);
    });
    if (c.afterOffer) {
        upB_[0].refuseRing = upB_[1].refuseRing = true;
        ASSERT_EQ(dial(upA_[0], "4711"), 0u);
        run(300);
        ASSERT_EQ(upB_[0].count(ISDN_EVENT_RING), 2);
        upB_[0].refuseRing = upB_[1].refuseRing = false;
    } else {
        Upper* callee = connect();
        ASSERT_NE(callee, nullptr);
        ASSERT_EQ(disc(upA_[0]), 0u);
        run(300);
    }
    ASSERT_EQ(refused, 1);
    run(3 * IAL_CHECK_INTERVAL_MS);
    EXPECT_TRUE(allListening(inst));
    for (auto& u : upA_) u.events.clear();
    for (auto& u : upB_) u.events.clear();
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(50);
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_RING) + upB_[1].count(ISDN_EVENT_RING), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalRefusedListenTest,
                         testing::Values(RefusedListenCase{"released_call", false, WRONG_COMMAND},
                                         RefusedListenCase{"released_call_no_resources", false, OUT_OF_RESOURCES},
                                         RefusedListenCase{"refused_offer", true, WRONG_COMMAND}),
                         [](const testing::TestParamInfo<RefusedListenCase>& i) { return std::string(i.param.name); });

namespace {

// This end's HANGUP of a connected call that ends without the hang-up's
// indication: confirmed but never indicated (the wait for it times out), or
// refused.
struct LostHangupCase {
    const char* name;
    uint8_t rc;
};

class IalLostHangupTest : public IalCallTest, public testing::WithParamInterface<LostHangupCase> {};

} // namespace

// The buffers lent to the line come back before it listens again, as they do
// when the indication comes; they stayed with the Link.
TEST_P(IalLostHangupTest, TheBuffersComeBack) {
    const LostHangupCase& c = GetParam();
    bringUp();
    Upper* callee = connect();
    ASSERT_NE(callee, nullptr);
    giveBuffers(upA_[0], 2);
    // Neither side's HANGUP reaches the network, which therefore indicates
    // none to A.
    for (sim::IdiController* ctrl : {ctrlA_, ctrlB_}) {
        ctrl->setResponder([this, ctrl, &c](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            if (!r.assign && (r.type & 0xE0) == IDI_TYPE_SIG && r.req == HANGUP) {
                ans->rcs.assign(1, ctrl == ctrlA_ ? c.rc : OK);
                return true;
            }
            return net_->answer(ctrl, r, ans);
        });
    }
    ASSERT_EQ(disc(upA_[0]), 0u);
    run(200);
    if (c.rc == OK) {
        ASSERT_EQ(a_->ilinks[0].state, ISDN_LINK_IDLE);
        run(a_->ilinks[0].reqTimeout + 20000 + 3 * IAL_CHECK_INTERVAL_MS);
        EXPECT_GE(traced("missing HANGUP indication"), 1);
    } else {
        EXPECT_GE(traced("HANGUP REQ request fails"), 1);
    }
    EXPECT_TRUE(allListening(a_));
    EXPECT_EQ(a_->links[0].recvPool, nullptr);
    ASSERT_EQ(upA_[0].count(ISDN_EVENT_RECV_DONE), 2);
    for (auto& e : upA_[0].events) {
        if (e.event == ISDN_EVENT_RECV_DONE) {
            EXPECT_EQ(e.cause, ISDN_CAUSE_SHUTDOWN);
        }
    }
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_IDLE), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalLostHangupTest,
                         testing::Values(LostHangupCase{"indication_timed_out", OK},
                                         LostHangupCase{"hangup_refused", WRONG_COMMAND}),
                         [](const testing::TestParamInfo<LostHangupCase>& i) { return std::string(i.param.name); });

// A hang-up indication while listening makes the line send INDICATE_REQ
// again; the controller refuses that one: the check asks once more, and the
// line stays listening for calls.
TEST_F(IalCallTest, ARefusedResentListenIsAskedForAgain) {
    bringUp();
    iLnk* il = &b_->ilinks[0];
    int refused = 0, asked = 0;
    ctrlB_->setResponder([&](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign && r.entity == &il->sigEnt && r.req == INDICATE_REQ) {
            ++asked;
            if (refused == 0) {
                ++refused;
                ans->rcs.assign(1, WRONG_COMMAND);
                return true;
            }
        }
        return net_->answer(ctrlB_, r, ans);
    });
    ctrlB_->indicate(&il->sigEnt, HANGUP, {});
    run(100);
    ASSERT_EQ(refused, 1);
    run(3 * IAL_CHECK_INTERVAL_MS);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(il->state, ISDN_LINK_LISTENING);
    EXPECT_EQ(ctrlB_->heldCount(), 0u);
}

// The controller refuses a request of the call's set-up: a CALL_REQ for the
// moment (out of resources), the N_CONNECT of an outgoing call, the CALL_RES
// of an accepted one. The call is released at once (DISCONNECT, HANGUP, the
// network entity removed) on both ends, every line listens again and the next
// call rings. The line stayed in CALL_REQ, N_CONNECT or CALL_RES for good, or
// until the far end gave up.
struct RefusedSetupCase {
    const char* name;
    bool answering; // refused by the called side's controller
    uint8_t type;
    uint8_t req;
    uint8_t rc;
    bool accept; // the call is offered and accepted before the refusal
};

class IalRefusedSetupTest : public IalCallTest, public testing::WithParamInterface<RefusedSetupCase> {};

TEST_P(IalRefusedSetupTest, TheCallIsReleased) {
    const RefusedSetupCase& c = GetParam();
    bringUp();
    int refused = 0;
    auto* ctrl = c.answering ? ctrlB_ : ctrlA_;
    ctrl->setResponder([&, ctrl](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign && (r.type & 0xE0) == c.type && r.req == c.req && refused == 0) {
            ++refused;
            ans->rcs.assign(1, c.rc);
            return true;
        }
        return net_->answer(ctrl, r, ans);
    });
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(20);
    Upper* callee = nullptr;
    if (c.accept) {
        for (auto& u : upB_)
            if (u.count(ISDN_EVENT_RING)) callee = &u;
        ASSERT_NE(callee, nullptr);
        ASSERT_EQ(accept(*callee), 0u);
    }
    run(500);
    ASSERT_EQ(refused, 1);
    Upper& released = c.answering ? *callee : upA_[0];
    EXPECT_EQ(released.count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_EQ(released.count(ISDN_EVENT_IDLE), 1);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_CONNECT), 0);
    EXPECT_EQ(upA_[0].count(ISDN_EVENT_DISCONNECT), 1);
    EXPECT_TRUE(allListening(a_));
    EXPECT_TRUE(allListening(b_));
    EXPECT_EQ(a_->links[0].ilnk, nullptr);
    EXPECT_EQ(a_->ilinks[0].netId, IAL_ID_NONE);
    upA_[0].events.clear();
    for (auto& u : upB_) u.events.clear();
    ASSERT_EQ(dial(upA_[0], "4711"), 0u);
    run(50);
    EXPECT_EQ(upB_[0].count(ISDN_EVENT_RING) + upB_[1].count(ISDN_EVENT_RING), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, IalRefusedSetupTest,
                         testing::Values(RefusedSetupCase{"CallRequest", false, IDI_TYPE_SIG, CALL_REQ,
                                                          OUT_OF_RESOURCES, false},
                                         RefusedSetupCase{"NetworkConnect", false, IDI_TYPE_NET, N_CONNECT,
                                                          WRONG_COMMAND, true},
                                         RefusedSetupCase{"CallResponse", true, IDI_TYPE_SIG, CALL_RES, WRONG_IE,
                                                          true},
                                         RefusedSetupCase{"NetworkConnectAck", true, IDI_TYPE_NET, N_CONNECT_ACK,
                                                          WRONG_COMMAND, true}),
                         [](const testing::TestParamInfo<RefusedSetupCase>& i) { return std::string(i.param.name); });
