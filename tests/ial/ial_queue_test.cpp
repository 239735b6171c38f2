// The IDI abstraction layer over simulated controllers: an instance with two
// controllers of two B-channels, its lines brought up, requests one at a
// time per line, return codes mapped to causes, flow control, received data
// in lent buffers, request time-outs and removed controllers.
#include "ial/ial.h"
#include "ial/ial_call.h"
#include "ial/idi_binding.h"
#include "platform/qalvern.h"
#include "sim/idi_controller.h"
#include "sys/base/dbg.h"
#include "sys/wmp/slots.h"
#include "sys/wmp/wmp_parts.h"
#include "tests/ial/ial_fixture.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char* kAdapterKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\Net\\0007";

struct Got {
    uint32_t ind, error, length;
    uint8_t* data;
};
std::vector<Got> g_got;
void testHandler(iLnk*, IalIndication* r) { g_got.push_back({r->ind, r->error, r->length, r->data}); }

std::vector<IsdnEvent> g_events;
void upper(IsdnEvent* ev, void*) { g_events.push_back(*ev); }

class IalTest : public IalFixture {
protected:
    void SetUp() override {
        IalFixture::SetUp();
        g_got.clear();
        g_events.clear();
    }
    bool cardRow(uint32_t cardType, IdiCardRow* row) override {
        if (cardType != 5) return false;
        *row = IdiCardRow{controllers_, 2, 2, 0, 3, 0, 0};
        return true;
    }
    uint32_t controllersPerDevice() override { return controllers_; }
    void configure(sim::IdiController::Config& c, uint32_t adapterIndex, uint32_t index) override {
        c.cardType = 5;
        if (wide_) {
            c.name = "WIDE-" + std::to_string(index);
            c.wideId = true;
            return;
        }
        c.name = "SIM-" + std::to_string(index);
        c.adapterNumber = adapterIndex;
        c.indexOnBoard = index;
        c.controllersOnBoard = controllers_;
    }
    IAL_CONTEXT* init(const std::string& fixture) {
        HwInfo* hw = nullptr;
        const LayerIf* lif = nullptr;
        auto* a = open(kAdapterKey, fixture, &hw, &lif);
        adapter_ = lastAdapter();
        if (a) {
            EXPECT_EQ(hw, a->hwInfo);
            EXPECT_EQ(lif, &ialLayerIf);
        }
        return a;
    }
    IAL_CONTEXT* bringUp() {
        IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                              "[VendorSpecific]\nCardTypeNum = dword:5\n");
        if (!a) return nullptr;
        EXPECT_EQ(ialInitIdi(adapter_), 1);
        run(50);
        return a;
    }
    // Puts a listening line into the data phase with a network entity and a Link.
    iLnk* connect(IAL_CONTEXT* a, uint32_t lineIndex) {
        iLnk* il = &a->ilinks[lineIndex];
        Link* l = &a->links[lineIndex];
        il->handler = testHandler;
        uint8_t cai[] = {CAI, 1, static_cast<uint8_t>(il->sigId)};
        idiNetReqEnque(il, ASSIGN, cai, sizeof cai, nullptr);
        run(20);
        l->ilnk = il;
        il->link = l;
        l->cb.cbHandler = upper;
        l->cb.eventMask = 0x7FFF;
        il->state = ISDN_LINK_CONNECTED;
        g_got.clear();
        return il;
    }

    // A virtual adapter on 4 lines, brought up while its controller keeps the
    // answer to the first signalling ASSIGN of line `lineIndex` back (the
    // controller and the count of that line's ASSIGNs in *ctrl / *assigns).
    IAL_CONTEXT* upWithAssignHeld(uint32_t lineIndex, sim::IdiController** ctrl, int* assigns) {
        IAL_CONTEXT* a = init("WanEndpoints = dword:4\n");
        if (!a) return nullptr;
        EXPECT_EQ(ialInitIdi(adapter_), 1);
        EXPECT_FALSE(sys_IdiResetRestartsController(&a->ilinks[0]));
        iLnk* late = &a->ilinks[lineIndex];
        *ctrl = ctrls_[late->ctrlIndex].get();
        (*ctrl)->setResponder([late, assigns](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            if (!r.assign || r.entity != &late->sigEnt || ++*assigns > 1) return false;
            ans->rcs = {ASSIGN_OK};
            ans->holdFinal = true;
            return true;
        });
        run(50);
        EXPECT_EQ(late->sigEnt.Req, ASSIGN) << "the line's ASSIGN is out";
        return a;
    }
    IdiRequestFunc rebind(void* handle, IdiRequestFunc bound) override {
        (void)handle;
        return rebindTo_ ? rebindTo_ : bound;
    }

    uint32_t controllers_ = 2; // controllers of the card (its row) and of the device made
    IdiRequestFunc rebindTo_ = nullptr; // what the directory knows under a gone controller's name
    bool wide_ = false;        // the controllers made give wide entity ids
    platform::MiniportAdapter* adapter_ = nullptr;
};

} // namespace

TEST(IalLines, DistributionOverControllers) {
    struct Case {
        uint32_t controllers, bChannels;
        uint16_t used[2];
        uint8_t lineUsed[4];
        uint16_t ctrl[4];
    } cases[] = {
        {2, 4, {1, 2}, {1, 0, 1, 1}, {0, 0, 1, 1}},
        {2, 4, {3, 2}, {1, 1, 1, 0}, {0, 0, 1, 1}}, // carry-over replaces controller 1's count
        {2, 4, {0, 2}, {1, 1, 0, 0}, {1, 1, 0, 0}}, // first controller without lines is skipped
        {2, 4, {2, 2}, {1, 1, 1, 1}, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        uint8_t used[4];
        uint16_t ctrl[4];
        ialDistributeLines(c.controllers, c.bChannels, c.used, 4, used, ctrl);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(used[i], c.lineUsed[i]) << "line " << i << " of {" << int(c.used[0]) << "," << int(c.used[1]) << "}";
            EXPECT_EQ(ctrl[i], c.ctrl[i]) << "line " << i;
        }
    }
}

TEST(IalLines, MoreLinesThanSlotsNeverReuseAController) {
    const uint16_t usedLines[2] = {2, 2};
    uint8_t used[8];
    uint16_t ctrl[8];
    ialDistributeLines(2, 4, usedLines, 8, used, ctrl);
    const uint8_t expectUsed[8] = {1, 1, 1, 1, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(used[i], expectUsed[i]) << i;
    EXPECT_EQ(ctrl[5], 0);
}

TEST(IalLines, IndicationQueueHoldsSeveralLargestRecords) {
    const uint32_t largest = queueMsgSize(sizeof(IalIndication) + IDI_LOOKAHEAD_MAX);
    EXPECT_GE(ialIndQueueSize(1), 4 * largest);
    EXPECT_GE(ialIndQueueSize(30), 30 * IAL_IND_QUEUE_PER_LINE);
}

TEST_F(IalTest, InitWithTwoControllersBringsUpFourListeningLines) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->numControllers, 2u);
    EXPECT_EQ(a->numLines, 4u);
    EXPECT_EQ(a->hwInfo->version, kHwInfoVersion);
    EXPECT_EQ(a->hwInfo->ControllerCount, 2);
    EXPECT_EQ(a->hwInfo->cardInfo[0].extended_features & NO_CANCEL_RC, NO_CANCEL_RC);
    EXPECT_EQ(a->hwInfo->cardInfo[1].extended_features, a->hwInfo->cardInfo[0].extended_features);
    const uint16_t ctrl[] = {0, 0, 1, 1};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a->ilinks[i].ctrlIndex, ctrl[i]);
        EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_LISTENING) << i;
        EXPECT_NE(a->ilinks[i].sigId, IAL_ID_NONE);
        EXPECT_EQ(a->links[i].lineId, i);
        EXPECT_EQ(ialGetLink(i), &a->links[i]);
    }
    EXPECT_EQ(ialGetLink(4), nullptr);
    EXPECT_EQ(ialGetLink(0x220000), nullptr);
    // Each controller saw ASSIGN then INDICATE_REQ for each of its lines,
    // the second only after the first was answered, and one LAW_REQ that
    // brought its profile.
    for (auto& c : ctrls_) {
        ASSERT_EQ(c->requests().size(), 5u);
        int laws = 0;
        for (auto& r : c->requests()) laws += r.req == LAW_REQ && !r.assign;
        EXPECT_EQ(laws, 1);
        EXPECT_TRUE(c->requests()[0].assign);
    }
    // A second instance for the same miniport is refused, the first untouched.
    HwInfo* hw = nullptr;
    const LayerIf* lif = nullptr;
    EXPECT_EQ(ialInit(nullptr, adapter_, &hw, &lif), nullptr);
    EXPECT_EQ(ialAdapters[0], a);
}

TEST_F(IalTest, LineEndPointsLeaveLinesUnused) {
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                          "[VendorSpecific]\nCardTypeNum = dword:5\n[0]\nLineEndPoints = dword:1\n[1]\nLineEndPoints = dword:2\n");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->ilinks[0].state, ISDN_LINK_DOWN);
    EXPECT_EQ(a->ilinks[1].state, ISDN_LINK_DEAD);
    EXPECT_EQ(a->ilinks[2].state, ISDN_LINK_DOWN);
    EXPECT_EQ(a->ilinks[3].state, ISDN_LINK_DOWN);
    EXPECT_EQ(traced("ialInit - Line 1 is unused"), 1);
}

TEST_F(IalTest, SignallingAndNetworkRequestsGoOutOneAfterTheOther) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[0];
    il->handler = testHandler;
    sim::IdiController& c = *ctrls_[0];
    c.clearRequests();
    c.setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req == USER_DATA) {
            ans->rcs = {OK};
            ans->holdFinal = true;
            return true;
        }
        return false;
    });
    const uint8_t uui[] = {UUI, 2, 'h', 'i'};
    idiSigEnque(il, USER_DATA, uui, sizeof uui, nullptr);
    uint8_t cai[] = {CAI, 1, static_cast<uint8_t>(il->sigId)};
    idiNetReqEnque(il, ASSIGN, cai, sizeof cai, nullptr);
    run(20);
    ASSERT_EQ(c.requests().size(), 1u) << "the network request waits for the signalling return code";
    EXPECT_EQ(c.requests()[0].req, USER_DATA);
    // The signalling copy carries one 0 byte more.
    EXPECT_EQ(c.requests()[0].data, (std::vector<uint8_t>{UUI, 2, 'h', 'i', 0}));
    EXPECT_EQ(il->netEnt.Req, 0);
    c.releaseHeld();
    run(20);
    ASSERT_EQ(c.requests().size(), 2u);
    EXPECT_TRUE(c.requests()[1].assign);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].error, ISDN_CAUSE_OK);
    EXPECT_EQ(g_got[1].error, ISDN_CAUSE_ASSIGN_OK);
    EXPECT_EQ(g_got[1].ind, il->netId);
    EXPECT_NE(il->netId, IAL_ID_NONE);
}

// Requests queued while one is out, and requests a handler queues from the
// dispatcher, go out one at a time in their order; every entry leaves the
// adapter lock free.
namespace {
iLnk* g_resendLine;
uint8_t g_resendFrame[3][200];
int g_resendLeft;
void resendHandler(iLnk* line, IalIndication* r) {
    testHandler(line, r);
    if (r->ind == ISDN_IND_N_SEND_DONE && g_resendLeft > 0) {
        --g_resendLeft;
        idiNetReqEnque(g_resendLine, N_DATA, g_resendFrame[2 - g_resendLeft], 200, resendHandler);
    }
}
} // namespace

TEST_F(IalTest, QueuedAndDispatcherRequestsGoOutInOrder) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    sim::IdiController& c = *ctrls_[0];
    c.clearRequests();
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 200; ++i) g_resendFrame[f][i] = static_cast<uint8_t>(f * 50 + i);
    struct Case {
        const char* name;
        int queuedAtOnce; // frames handed over before the controller answers
        int fromHandler;  // frames the handler sends on completions
    } cases[] = {{"queued", 3, 0}, {"from the dispatcher", 1, 2}, {"both", 2, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        c.clearRequests();
        g_got.clear();
        g_resendLine = il;
        g_resendLeft = k.fromHandler;
        il->handler = resendHandler;
        for (int f = 0; f < k.queuedAtOnce; ++f) {
            idiNetReqEnque(il, N_DATA, g_resendFrame[f], 200, resendHandler);
            EXPECT_FALSE(a->lock.flags & SYS_LOCK_ACQUIRED);
        }
        // Only the first is out until its return code is back.
        EXPECT_EQ(il->netEnt.Req, N_DATA);
        run(50);
        EXPECT_FALSE(a->lock.flags & SYS_LOCK_ACQUIRED);
        const int total = k.queuedAtOnce + k.fromHandler;
        ASSERT_EQ(c.requests().size(), static_cast<size_t>(total));
        ASSERT_EQ(g_got.size(), static_cast<size_t>(total));
        // Frames leave in the order they were handed over, each intact and
        // completed with its own buffer.
        for (int f = 0; f < total; ++f) {
            const int which = f < k.queuedAtOnce ? f : 3 - k.fromHandler + (f - k.queuedAtOnce);
            const uint8_t* frame = g_resendFrame[which];
            EXPECT_EQ(c.requests()[f].req, N_DATA);
            EXPECT_EQ(c.requests()[f].data, std::vector<uint8_t>(frame, frame + 200)) << "frame " << f;
            EXPECT_EQ(g_got[f].ind, ISDN_IND_N_SEND_DONE);
            EXPECT_EQ(g_got[f].error, ISDN_CAUSE_OK);
            EXPECT_EQ(g_got[f].data, frame) << "frame " << f;
        }
        EXPECT_EQ(il->netEnt.Req, 0);
        EXPECT_EQ(il->curReq, nullptr);
    }
}

TEST_F(IalTest, ReturnCodesMapToCauses) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[1];
    il->handler = testHandler;
    struct Case {
        uint8_t req, rc;
        bool delivered;
        uint32_t error;
    } cases[] = {
        {USER_DATA, 1, true, ISDN_CAUSE_FAILURE},   {USER_DATA, 6, true, ISDN_CAUSE_FAILURE},
        {USER_DATA, 7, true, ISDN_CAUSE_E_RETRY},   {USER_DATA, 16, true, ISDN_CAUSE_E_RETRY},
        {USER_DATA, 0xE0, true, ISDN_CAUSE_ASSIGN_KO}, {USER_DATA, 0xE8, true, 0},
        {USER_DATA, OK_FC, true, ISDN_CAUSE_E_AGAIN}, {USER_DATA, TIMER_INT, true, ISDN_CAUSE_TIMEOUT},
        {USER_DATA, OK, true, ISDN_CAUSE_OK},        {0, OK, false, 0},
        {USER_DATA, 0x99, false, 0},
    };
    for (const auto& k : cases) {
        g_got.clear();
        il->curReq = nullptr;
        il->sigEnt.Req = k.req;
        il->sigEnt.Rc = k.rc;
        il->sigEnt.Ind = 0;
        idiCallback(&il->sigEnt);
        run(5);
        if (!k.delivered) {
            EXPECT_TRUE(g_got.empty()) << "rc " << int(k.rc);
        } else {
            ASSERT_EQ(g_got.size(), 1u) << "rc " << int(k.rc);
            EXPECT_EQ(g_got[0].error, k.error) << "rc " << int(k.rc);
        }
        EXPECT_EQ(il->sigEnt.Req, 0);
        EXPECT_EQ(il->sigEnt.Rc, 0);
    }
}

TEST_F(IalTest, DataByReferenceWithFlowControlCompletesOnce) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    sim::IdiController& c = *ctrls_[0];
    c.setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req == N_DATA) {
            ans->rcs = {OK_FC, OK};
            ans->holdFinal = true;
            return true;
        }
        return false;
    });
    uint8_t frame[300];
    for (int i = 0; i < 300; ++i) frame[i] = static_cast<uint8_t>(i);
    idiNetReqEnque(il, N_DATA, frame, sizeof frame, nullptr);
    run(20);
    EXPECT_EQ(il->fcActive, 1u);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(c.requests().back().data.size(), 300u);
    EXPECT_EQ(std::memcmp(c.requests().back().data.data(), frame, 300), 0);
    // While flow control holds the request no time-out strikes.
    run(30000);
    EXPECT_TRUE(g_got.empty());
    c.releaseHeld();
    run(20);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].ind, ISDN_IND_N_SEND_DONE);
    EXPECT_EQ(g_got[0].error, ISDN_CAUSE_OK);
    EXPECT_EQ(g_got[0].data, frame);
    EXPECT_EQ(il->fcActive, 0u);
    // Null or empty data is refused.
    idiNetReqEnque(il, N_DATA, nullptr, 10, nullptr);
    idiNetReqEnque(il, N_DATA, frame, 0, nullptr);
    run(20);
    EXPECT_EQ(g_got.size(), 1u);
}

TEST_F(IalTest, ReceivedDataLandsInLentBuffers) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 2);
    std::vector<uint8_t> small(100, 0x5A), big(1500);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 3);
    uint8_t b1[200], b2[1600];
    pktDesc p2{0, sizeof b2, 0, b2, nullptr, 0};
    pktDesc p1{0, sizeof b1, 0, b1, &p2, 0};
    ASSERT_EQ(ialIfRecv(il->lineId, &p1), 0u);
    EXPECT_EQ(il->link->recvPool, &p1);
    sim::IdiController& c = *ctrls_[1];
    // Look-ahead path: the whole frame is in the look-ahead.
    c.indicate(&il->netEnt, N_DATA, small);
    run(20);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].ind, ISDN_IND_N_DATA);
    EXPECT_EQ(reinterpret_cast<pktDesc*>(g_got[0].data), &p1);
    EXPECT_EQ(p1.dataLen, 100u);
    EXPECT_EQ(std::memcmp(b1, small.data(), 100), 0);
    // Copy path: longer than the look-ahead, the controller copies.
    c.indicate(&il->netEnt, N_DATA, big);
    run(20);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(reinterpret_cast<pktDesc*>(g_got[1].data), &p2);
    EXPECT_EQ(p2.dataLen, 1500u);
    EXPECT_EQ(std::memcmp(b2, big.data(), 1500), 0);
    EXPECT_EQ(il->copyBuf, nullptr);
    // No buffer left: not ready up to 19 times, then discarded.
    c.indicate(&il->netEnt, N_DATA, small);
    run(1000);
    EXPECT_EQ(g_got.size(), 2u);
    EXPECT_EQ(c.pendingIndications(), 0u);
    EXPECT_EQ(traced("no more recv buffers available"), 1);
}

TEST_F(IalTest, DataWaitsForConnectAcknowledge) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    uint8_t b1[200];
    pktDesc p1{0, sizeof b1, 0, b1, nullptr, 0};
    ASSERT_EQ(ialIfRecv(il->lineId, &p1), 0u);
    il->state = ISDN_LINK_CONN_ACK_WAIT;
    ctrls_[0]->indicate(&il->netEnt, N_DATA, std::vector<uint8_t>(50, 1));
    run(30);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(ctrls_[0]->pendingIndications(), 1u);
    il->state = ISDN_LINK_CONNECTED;
    run(30);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(p1.dataLen, 50u);
}

TEST_F(IalTest, UnansweredRequestTimesOut) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[3];
    il->handler = testHandler;
    const uint32_t before = il->state;
    ctrls_[1]->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != USER_DATA) return false;
        ans->rcs = {};
        return true;
    });
    idiSigEnque(il, USER_DATA, nullptr, 0, nullptr);
    run(9000);
    EXPECT_EQ(il->savedState, 0u);
    EXPECT_TRUE(machine().eventLog().empty());
    run(3000);
    EXPECT_EQ(il->savedState, before);
    EXPECT_EQ(il->handler, ialIndIdle);
    EXPECT_EQ(traced("enque synthetic Rc 0xfe"), 1);
    ASSERT_FALSE(machine().eventLog().empty());
    EXPECT_EQ(machine().eventLog()[0].code, EVENT_FATAL_TIMEOUT);
    ASSERT_GE(machine().eventLog()[0].strings.size(), 1u);
    EXPECT_EQ(machine().eventLog()[0].strings[0], "ISDN4");
    EXPECT_TRUE(g_got.empty()) << "the time-out record goes to the idle handler";
    EXPECT_EQ(traced("ialIndIdle: timeout in state"), 1);
}

TEST_F(IalTest, AwaitedIndicationTimesOut) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[0];
    il->handler = testHandler;
    EXPECT_EQ(ialAwaitInd(il, ISDN_IND_CALL_CONF, 2000), 2001);
    run(2500);
    EXPECT_TRUE(g_got.empty());
    run(1000);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].ind, ISDN_IND_CALL_CONF);
    EXPECT_EQ(g_got[0].error, ISDN_CAUSE_TIMEOUT);
    EXPECT_EQ(il->waitTimer, 0);
    // An indication noted before the wait starts clears it at once.
    EXPECT_EQ(ialNoteInd(il, ISDN_IND_N_CONNECT), 0);
    EXPECT_EQ(ialAwaitInd(il, ISDN_IND_N_CONNECT, 1000), 0);
}

// A virtual adapter's one controller owns all its lines: more than 255 of
// them are used as well, up to the 1023 an instance may have.
TEST_F(IalTest, VirtualAdapterUsesEveryLine) {
    struct Case {
        uint32_t wanEndpoints, lines;
    } cases[] = {{300, 300}, {2000, 1023}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wanEndpoints);
        IAL_CONTEXT* a = init("WanEndpoints = dword:" + std::to_string(c.wanEndpoints) + "\n");
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->numLines, c.lines);
        EXPECT_EQ(a->usedLines[0], c.lines);
        uint32_t unused = 0;
        for (uint32_t i = 0; i < a->numLines; ++i) unused += a->ilinks[i].state == ISDN_LINK_DEAD;
        EXPECT_EQ(unused, 0u);
        ialIfDeinit(a);
    }
    EXPECT_EQ(traced("is unused"), 0);
}

TEST_F(IalTest, LargeCallOfferFitsOneLineInstance) {
    controllers_ = 1;
    IAL_CONTEXT* a = init("WanEndpoints = dword:1\n");
    controllers_ = 2;
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    run(50);
    iLnk* il = &a->ilinks[0];
    ASSERT_EQ(il->state, ISDN_LINK_LISTENING);
    il->handler = testHandler;
    std::vector<uint8_t> offer(IDI_LOOKAHEAD_MAX, 0x31);
    ctrls_[0]->indicate(&il->sigEnt, CALL_IND, offer);
    ctrls_[0]->indicate(&il->sigEnt, HANGUP, std::vector<uint8_t>(200, 0x32));
    run(20);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].ind, ISDN_IND_CALL_IND);
    EXPECT_EQ(g_got[0].length, IDI_LOOKAHEAD_MAX);
    EXPECT_EQ(g_got[1].ind, ISDN_IND_HANGUP);
}

TEST_F(IalTest, RemovedControllerIsAnsweredByDummyRequest) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    idiRemoveAdapter(ctrls_[0]->requestFunc());
    EXPECT_EQ(idiAdapters[0].requests[0], dummy_request);
    EXPECT_NE(idiAdapters[0].requests[1], dummy_request);
    iLnk* il = &a->ilinks[1];
    il->handler = testHandler;
    idiSigEnque(il, USER_DATA, nullptr, 0, nullptr); // assigned entity: UNKNOWN_COMMAND
    run(10);
    uint8_t cai[] = {CAI, 1, static_cast<uint8_t>(il->sigId)};
    idiNetReqEnque(il, ASSIGN, cai, sizeof cai, nullptr); // unassigned ASSIGN: 0xE1
    run(10);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].error, ISDN_CAUSE_FAILURE);
    EXPECT_EQ(g_got[1].error, ISDN_CAUSE_ASSIGN_KO);
    EXPECT_EQ(il->netEnt.Id, IDI_TYPE_NET);
    ENTITY sync{};
    sync.Rc = IDI_SYNC_REQ_NAME;
    dummy_request(&sync);
    EXPECT_EQ(idiSyncBytes(&sync)[2], 0) << "synchronous requests get no answer";
    dummy_request(nullptr);
}

TEST_F(IalTest, ListenHandsQueuedDescriptorsBackOnce) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    Link* l = &a->links[0];
    uint8_t b[10];
    pktDesc r1{0, 10, 0, b, nullptr, 0};
    l->recvPool = &r1;
    l->cb.cbHandler = upper;
    IalListenParam lp{};
    lp.cb.cbHandler = upper;
    lp.cb.eventMask = ISDN_EVENTS_ALL;
    lp.listenCaps = 0x1;
    EXPECT_EQ(ialIfListen(0, &lp), 0u);
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0].event, ISDN_EVENT_RECV_DONE);
    EXPECT_EQ(isdnEventPacket(&g_events[0]), &r1);
    EXPECT_EQ(r1.status, ISDN_CAUSE_SHUTDOWN);
    EXPECT_EQ(l->recvPool, nullptr);
    // Listen without RING is refused, a NULL handler with an empty mask disables.
    lp.cb.eventMask = 0x7700;
    EXPECT_EQ(ialIfListen(0, &lp), 5u);
    IalListenParam off{};
    EXPECT_EQ(ialIfListen(0, &off), 0u);
    EXPECT_EQ(ialIfListen(0x220000, &off), 1u);
}

TEST_F(IalTest, SendAndReceiveLimits) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    static uint8_t buf[4281];
    pktDesc p{0, 0, 2141, buf, nullptr, 0};
    EXPECT_EQ(ialIfSend(il->lineId, &p), 3u);
    EXPECT_EQ(ialIfSend(il->lineId, nullptr), 3u);
    pktDesc r{0, 4281, 0, buf, nullptr, 0};
    EXPECT_EQ(ialIfRecv(il->lineId, &r), 3u);
    r.bufSize = 4280;
    EXPECT_EQ(ialIfRecv(il->lineId, &r), 0u);
    p.dataLen = 2140;
    il->link->sendReady = 1;
    EXPECT_EQ(ialIfSend(il->lineId, &p), 0u);
    run(20);
    ASSERT_EQ(g_got.size(), 1u);
    EXPECT_EQ(g_got[0].ind, ISDN_IND_N_SEND_DONE);
    EXPECT_EQ(g_got[0].data, buf);
    il->link->sendQueue = nullptr;
    il->link->recvPool = nullptr;
    il->state = ISDN_LINK_LISTENING;
    EXPECT_EQ(ialIfSend(il->lineId, &p), 2u);
}

TEST_F(IalTest, CheckProtocolAsksTheInstance) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ialCheckProtocol(nullptr, 0, 0, 7), 7u);
    EXPECT_EQ(ialCheckProtocol(adapter_, 0, 5, 7), 7u);
    EXPECT_EQ(ialCheckProtocol(adapter_, 9, 1, 9), 9u); // found by handle
    EXPECT_EQ(a->hwInfo->cardInfo[1].Protocol, 9u);
    // The frame's slot service reaches the layer through the driver's parts.
    WmpParts parts{};
    parts.checkProtocol = ialCheckProtocol;
    wmpSetParts(&parts);
    wmpAdapters[0].mpHandle = adapter_;
    EXPECT_EQ(CheckProtocol(0, 0, 3), 3u);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Protocol, 3u);
    wmpAdapters[0].mpHandle = nullptr;
    EXPECT_EQ(CheckProtocol(0, 0, 4), 4u);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Protocol, 3u);
    wmpSetParts(nullptr);
}

TEST_F(IalTest, LateReturnCodeForReplacedRequestIsDropped) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[0];
    il->handler = testHandler;
    ctrls_[0]->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != USER_DATA) return false;
        ans->rcs = {};
        return true;
    });
    idiSigEnque(il, USER_DATA, nullptr, 0, nullptr);
    run(10);
    ASSERT_NE(il->curReq, nullptr);
    // A return code that names another request than the one out.
    il->sigEnt.Req = INDICATE_REQ;
    il->sigEnt.Rc = OK;
    idiCallback(&il->sigEnt);
    run(10);
    EXPECT_TRUE(g_got.empty());
    EXPECT_EQ(traced("for outdated Req"), 1);
}

TEST_F(IalTest, UremoveStartsNoRequestClock) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[2];
    idiSigEnque(il, UREMOVE, nullptr, 0, nullptr);
    run(10);
    EXPECT_EQ(il->reqTimer, 0u);
    EXPECT_EQ(il->sigEnt.Req, 0);
    EXPECT_EQ(ctrls_[1]->requests().back().req, UREMOVE);
    EXPECT_EQ(ctrls_[1]->findEntity(il->sigId), nullptr);
}

TEST_F(IalTest, X75UiConnectIsAnsweredWithoutTheController) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = &a->ilinks[1];
    Link* l = &a->links[1];
    il->link = l;
    l->ilnk = il;
    l->attr.bearerCaps = ISDN_BC_DATA;
    l->attr.protocol = ISDN_PROTO_X75_UI;
    const size_t before = ctrls_[0]->requests().size();
    idiNetReqEnque(il, N_CONNECT, nullptr, 0, testHandler);
    run(10);
    EXPECT_EQ(ctrls_[0]->requests().size(), before);
    ASSERT_EQ(g_got.size(), 2u);
    EXPECT_EQ(g_got[0].error, ISDN_CAUSE_OK);
    EXPECT_EQ(g_got[1].ind, ISDN_IND_N_CONNECT_ACK);
    // Without a Link there is no network connection to make.
    il->link = nullptr;
    l->ilnk = nullptr;
    idiNetReqEnque(il, N_CONNECT, nullptr, 0, testHandler);
    run(10);
    EXPECT_EQ(g_got.size(), 2u);
    EXPECT_EQ(traced("Link structure is not available"), 1);
}

TEST_F(IalTest, EmptyInfoGivesALongSendMoreTime) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    ctrls_[0]->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != N_DATA) return false;
        ans->rcs = {};
        return true;
    });
    static uint8_t frame[10];
    idiNetReqEnque(il, N_DATA, frame, sizeof frame, nullptr);
    run(10);
    il->reqTimer = 10500;
    ctrls_[0]->indicate(&il->sigEnt, INFO_IND, {});
    run(10);
    EXPECT_EQ(il->reqTimer, 5500u);
    EXPECT_TRUE(g_got.empty()) << "an empty INFO is not queued";
}

TEST_F(IalTest, TimedOutSendIsCompletedOnlyOnce) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    ctrls_[0]->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (r.req != N_DATA) return false;
        ans->rcs = {OK};
        ans->holdFinal = true;
        return true;
    });
    static uint8_t frame[10];
    idiNetReqEnque(il, N_DATA, frame, sizeof frame, nullptr);
    run(12000);
    EXPECT_EQ(il->handler, ialIndIdle);
    il->handler = testHandler; // watch what the late return code does
    ctrls_[0]->releaseHeld();
    run(10);
    EXPECT_TRUE(g_got.empty()) << "the frame went back with the time-out already";
    EXPECT_EQ(il->netEnt.Req, 0);
    EXPECT_EQ(traced("Net request timed out"), 1);
}

TEST_F(IalTest, DialAcceptDiscChecks) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    IalDialParam d{};
    d.cb.cbHandler = upper;
    d.cb.eventMask = 0x7FFF;
    d.attr.bearerCaps = ISDN_BC_DATA;
    d.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    EXPECT_EQ(ialIfDial(0, nullptr), 3u);
    d.cb.eventMask = 0x0600;
    EXPECT_EQ(ialIfDial(0, &d), 5u);
    d.cb.eventMask = 0x7FFF;
    d.cb.cbHandler = nullptr;
    EXPECT_EQ(ialIfDial(0, &d), 4u);
    d.cb.cbHandler = upper;
    d.attr.protocol = ISDN_PROTO_PIAFS21; // no profile yet: no PIAFS
    EXPECT_EQ(ialIfDial(0, &d), 6u);
    d.attr.protocol = ISDN_PROTO_HDLC_SYNC;
    // A service the card refuses: answer 6 and both sides free again.
    d.attr.bearerCaps = ISDN_BC_BTX;
    EXPECT_EQ(ialIfDial(0, &d), 6u);
    d.attr.bearerCaps = ISDN_BC_DATA;
    EXPECT_EQ(a->links[0].ilnk, nullptr);
    EXPECT_EQ(a->ilinks[0].link, nullptr);
    EXPECT_EQ(ialCheckLineAvail(0), 0u);
    // Own line busy: another idle line of the group serves.
    a->ilinks[0].link = &a->links[3];
    EXPECT_EQ(ialCheckLineAvail(0), 0u);
    a->ilinks[1].link = &a->links[3];
    EXPECT_EQ(ialCheckLineAvail(0), 2u) << "lines 2 and 3 are of controller 1's group";
    a->ilinks[0].link = a->ilinks[1].link = nullptr;
    EXPECT_EQ(ialIfDial(0x220000, &d), 1u);

    // Accept and disconnect by state of the bound real line.
    Link* l = &a->links[2];
    iLnk* il = &a->ilinks[2];
    IalAcceptParam acc{};
    EXPECT_EQ(ialIfAccept(2, &acc), 1u);
    l->ilnk = il;
    il->link = l;
    EXPECT_EQ(ialIfAccept(2, &acc), 2u);
    il->state = ISDN_LINK_CONNECTED;
    EXPECT_EQ(ialIfAccept(2, &acc), 0u) << "a connected line takes the record without mask check";
    IalDiscParam disc{};
    struct Case {
        uint32_t state, result;
    } cases[] = {{ISDN_LINK_LISTENING, 2}, {ISDN_LINK_DOWN, 2}, {ISDN_LINK_LISTEN_REQ, 0},
                 {ISDN_LINK_HANGUP_REQ, 0}, {ISDN_LINK_IDLE, 0},    {ISDN_LINK_REMOVE, 0}};
    for (auto c : cases) {
        il->state = c.state;
        EXPECT_EQ(ialIfDisc(2, &disc), c.result) << std::hex << c.state;
    }
    il->state = ISDN_LINK_CONNECTED;
    EXPECT_EQ(ialIfDisc(2, &disc), 5u);
    disc.cb.eventMask = 0x600;
    EXPECT_EQ(ialIfDisc(2, &disc), 4u);
    l->ilnk = nullptr;
    il->link = nullptr;
    il->state = ISDN_LINK_LISTENING;
}

TEST_F(IalTest, AttributeHelpers) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    Link* l = &a->links[0];
    a->hwInfo->cardInfo[0].bearerMask = 0x1;
    EXPECT_EQ(checkBC(l, ISDN_BC_FAX3, ISDN_PROTO_HDLC_SYNC, "t"), 6u);
    EXPECT_EQ(checkBC(l, ISDN_BC_VOICE, ISDN_PROTO_HDLC_SYNC, "t"), 0u) << "voice skips the mask";
    EXPECT_EQ(checkBC(l, ISDN_BC_FAX3, ISDN_PROTO_SPEECH_TRANSPARENT, "t"), 0u);
    EXPECT_EQ(checkBC(nullptr, ISDN_BC_DATA, 0, "t"), 3u);
    EXPECT_EQ(checkManuFeat(&a->hwInfo->cardInfo[0], ISDN_PROTO_PIAFS20), 6u);
    a->hwInfo->cardInfo[0].manufacturer_features = 0x100000;
    EXPECT_EQ(checkManuFeat(&a->hwInfo->cardInfo[0], ISDN_PROTO_PIAFS20), 0u);
    connAttr attr{};
    EXPECT_EQ(ialVerifyAttributs(0, &attr), 0u);
    EXPECT_EQ(ialVerifyAttributs(0x220000, &attr), 3u);
    ialSetDefaultProto(&attr, 0);
    EXPECT_EQ(attr.bearerCaps, 0x06000001u);
    EXPECT_EQ(attr.protocol, 0x07800001u);
    a->hwInfo->cardInfo[0].manufacturer_features2 = 0x2000;
    ialSetDefaultProto(&attr, 0);
    EXPECT_EQ(attr.bearerCaps, 0x06000002u);
    EXPECT_EQ(attr.protocol, 0x07002000u);
    EXPECT_EQ(attr.speed, 0x05000019u);
    ialSetDefaultProto(&attr, 34);
    EXPECT_EQ(attr.protocol, 0x07800001u);
    EXPECT_EQ(ialSetLaw(3, 0x55), 0u);
    EXPECT_EQ(a->hwInfo->cardInfo[1].Law, 0x55);
    EXPECT_EQ(a->hwInfo->cardInfo[0].Law, 0x55);
    EXPECT_EQ(ialSetLaw(9, 1), 3u);
    a->defaultProtocol = 0x07040000;
    a->defaultSpeed = 0x05000016;
    attr = connAttr{};
    EXPECT_EQ(ialReplaceAttributs(0, &attr), 0u);
    EXPECT_EQ(attr.protocol, 0x07040000u);
    EXPECT_EQ(attr.speed, 0x05000016u);
}

TEST_F(IalTest, SignallingAssignKeepsServiceIndicatorLast) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const sim::IdiRequestRecord& r = ctrls_[0]->requests()[0];
    ASSERT_TRUE(r.assign);
    std::vector<sim::IdiElement> els;
    std::string why;
    ASSERT_TRUE(sim::idiParseElements(r.data.data(), r.data.size(), &els, &why)) << why;
    const sim::IdiElement* key = sim::idiFindElement(els, 0, KEY);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(std::string(key->content.begin(), key->content.end()), "D0FF");
    ASSERT_NE(sim::idiFindElement(els, 0, TAG), nullptr);
    EXPECT_EQ(std::string(sim::idiFindElement(els, 0, TAG)->content.begin(),
                          sim::idiFindElement(els, 0, TAG)->content.end()),
              "WMP00000000");
    ASSERT_NE(sim::idiFindElement(els, 0, OAD), nullptr) << "own number in code set 0";
    ASSERT_NE(sim::idiFindElement(els, 6, SIN), nullptr);
    EXPECT_EQ(sim::idiFindElement(els, 0, CAI)->content, std::vector<uint8_t>{0xC0});
    EXPECT_EQ(a->links[0].group, a->ilinks[0].group);
    EXPECT_EQ(a->ilinks[0].group & 0x80, 0x80u);
}

TEST_F(IalTest, WideIdControllersGiveWideEntityIds) {
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                          "[VendorSpecific]\nCardTypeNum = dword:5\n");
    ASSERT_NE(a, nullptr);
    // The controllers of this instance are made wide ones when they are bound.
    wide_ = true;
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    run(50);
    EXPECT_EQ(a->hwInfo->cardInfo[0].extended_features & WIDE_ID, WIDE_ID);
    iLnk* il = &a->ilinks[0];
    EXPECT_EQ(il->state, ISDN_LINK_LISTENING);
    EXPECT_GT(il->sigId, 0xFF);
    EXPECT_EQ(il->sigId, idiEntityId(&il->sigEnt, true));
    EXPECT_EQ(ctrls_[0]->findEntity(il->sigId), &il->sigEnt);
}

// The frame takes the layers above down first: at de-initialisation their
// handlers and the descriptors in their records are gone, so nothing is
// posted up and the descriptors still held are not touched, whether the line
// is idle or still in a call (the case of a halt with a call up).
class IalDeinitTest : public IalTest, public testing::WithParamInterface<bool> {};

TEST_P(IalDeinitTest, TakesDownLinesWithoutReachingTheLayersAbove) {
    const bool callUp = GetParam();
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    uint8_t b[10], c[10], d[4] = {1, 2, 3, 4};
    pktDesc r{0, 10, 0, b, nullptr, 0};
    pktDesc r2{0, 10, 0, c, nullptr, 0};
    ASSERT_EQ(ialIfRecv(il->lineId, &r), 0u);
    ASSERT_EQ(ialIfRecv(il->lineId, &r2), 0u);
    pktDesc s{0, 4, 4, d, nullptr, 0};
    if (callUp) {
        il->handler = ialIndDialing; // the data phase's own handler
        ASSERT_EQ(ialIfSend(il->lineId, &s), 0u);
    } else {
        il->link->ilnk = nullptr; // a connected line with nothing outstanding
        il->link = nullptr;
    }
    a->links[0].cb.cbHandler = upper;
    r.status = r2.status = s.status = 0x5A5A5A5A;
    g_events.clear();
    // With the call up the far end clears while the halt waits for the line.
    if (callUp) ctrls_[0]->indicate(&il->netEnt, N_DISC, {});
    ialIfDeinit(a);
    run(100);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_TRUE(g_events.empty()) << "first event 0x" << std::hex << g_events[0].event;
    EXPECT_EQ(r.status, 0x5A5A5A5Au);
    EXPECT_EQ(r.next, &r2) << "the pool is let go as it stood";
    EXPECT_EQ(r2.status, 0x5A5A5A5Au);
    EXPECT_EQ(s.status, 0x5A5A5A5Au);
    EXPECT_EQ(ctrls_[0]->assignedEntities(), 0u) << "every entity was removed";
    EXPECT_EQ(ctrls_[1]->assignedEntities(), 0u);
    ialIfDeinit(a); // no longer in the table: nothing happens
}

INSTANTIATE_TEST_SUITE_P(Line, IalDeinitTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "CallUp" : "Idle"; });

TEST_F(IalTest, RefusedAssignIsRetriedByTheCheck) {
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                          "[VendorSpecific]\nCardTypeNum = dword:5\n");
    ASSERT_NE(a, nullptr);
    // Controllers are made by ialInitIdi; refuse through a responder set right after.
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    // The ASSIGNs are queued in the controllers, not yet taken: refuse them.
    for (auto& c : ctrls_) c->refuseAssigns(2, 0xE2);
    run(50);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_DOWN) << i;
        EXPECT_EQ(a->ilinks[i].sigId, IAL_ID_NONE);
        EXPECT_EQ(a->ilinks[i].sigEnt.Id, IDI_TYPE_SIG);
    }
    run(1000); // the check assigns again: lines 0 and 2 were refused twice
    run(1000);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_LISTENING) << i;
}

// A controller that never answers a line's signalling ASSIGN (`late`: it
// answers right after the time-out after all). The ASSIGN stays out, so the
// check cannot assign again: the time-out resets the instance, which costs
// the other lines their calls, and every line listens again with one Id per
// entity. An answer that comes before the time-out is handled is taken, and
// nothing is reset.
class IalUnansweredAssignTest : public IalTest, public testing::WithParamInterface<bool> {};

TEST_P(IalUnansweredAssignTest, TimeOutResetsTheInstanceAndTheLineListensAgain) {
    const bool late = GetParam();
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                          "[VendorSpecific]\nCardTypeNum = dword:5\n");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    iLnk* lost = &a->ilinks[2];
    sim::IdiController* ctrl = ctrls_[lost->ctrlIndex].get();
    int assigns = 0;
    ctrl->setResponder([lost, late, &assigns](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign || r.entity != &lost->sigEnt || ++assigns > 1) return false;
        ans->rcs.clear();
        if (late) {
            ans->rcs = {ASSIGN_OK};
            ans->holdFinal = true;
        }
        return true;
    });
    run(50);
    ASSERT_EQ(lost->state, ISDN_LINK_DOWN);
    ASSERT_EQ(lost->sigEnt.Req, ASSIGN) << "the line's ASSIGN is out";
    iLnk* called = connect(a, 0); // a call on another line of the instance
    run(9000);
    for (int ms = 0; ms < 3000 && !traced("Sig request timed out"); ++ms) run(1);
    ASSERT_EQ(traced("Sig request timed out"), 1);
    if (late) ctrl->releaseHeld(); // the answer comes right after the time-out
    run(3000);
    EXPECT_EQ(traced("Line 2 ==> reset instance"), late ? 0 : 1);
    EXPECT_EQ(traced("Reset finishes"), late ? 0 : 1);
    EXPECT_EQ(assigns, late ? 1 : 2) << "the reset assigns the line again";
    for (uint32_t i = late ? 1 : 0; i < a->numLines; ++i) {
        const iLnk* il = &a->ilinks[i];
        EXPECT_EQ(il->state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(il->sigId, ctrls_[il->ctrlIndex]->entityId(&il->sigEnt)) << i;
    }
    EXPECT_EQ(ctrls_[lost->ctrlIndex]->assignedEntities(), 2u) << "one entity per line";
    EXPECT_EQ(traced("async Rc"), 0);
    const bool disconnected = std::any_of(g_events.begin(), g_events.end(),
                                          [](const IsdnEvent& e) { return e.event == ISDN_EVENT_DISCONNECT; });
    if (late) {
        EXPECT_EQ(called->link, &a->links[0]) << "the other line's call goes on";
        EXPECT_FALSE(disconnected);
    } else {
        EXPECT_EQ(called->link, nullptr) << "the reset took the other line's call down";
        EXPECT_TRUE(disconnected);
    }
    run(15000);
    EXPECT_EQ(traced("Sig request timed out"), 1) << "nothing is out any more";
}

INSTANTIATE_TEST_SUITE_P(Answer, IalUnansweredAssignTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Late" : "Never"; });

// A virtual adapter's reset does not restart the shared controller, which
// answers a line's signalling ASSIGN only after the reset's wait for it has
// ended: the line keeps its entity for that answer (it is not zeroed and
// assigned again), and listens with the Id the controller gave it.
TEST_F(IalTest, VirtualAdaptersResetLeavesAnAssignStillOutToItsAnswer) {
    sim::IdiController* ctrl = nullptr;
    int assigns = 0;
    IAL_CONTEXT* a = upWithAssignHeld(2, &ctrl, &assigns);
    ASSERT_NE(a, nullptr);
    iLnk* late = &a->ilinks[2];
    ASSERT_EQ(late->sigEnt.Req, ASSIGN);
    ialReset(late, a, IAL_WORK_RESET);
    run(3000);
    ASSERT_EQ(traced("Reset finishes"), 1);
    EXPECT_EQ(late->sigEnt.Req, ASSIGN) << "the line still waits for its answer";
    ctrl->releaseHeld();
    run(3000);
    EXPECT_EQ(assigns, 1);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        const iLnk* il = &a->ilinks[i];
        EXPECT_EQ(il->state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(il->sigId, ctrl->entityId(&il->sigEnt)) << i;
    }
    EXPECT_EQ(ctrl->assignedEntities(), a->numLines) << "one entity per line";
    EXPECT_EQ(traced("async Rc"), 0);
}

// The shared controller stops with a line's ASSIGN still out, which it then
// never answers: it traps, or it leaves the device directory and the virtual
// adapter's reset binds to the controller that comes back under its name
// before its board has loaded it. That reset finds the controller not
// running and fails; the later one, once the board loaded it, sets the line
// up afresh instead of waiting for the answer for good.
class IalStoppedControllerTest : public IalTest, public testing::WithParamInterface<bool> {};

TEST_P(IalStoppedControllerTest, VirtualAdaptersLaterResetSetsUpALineWhoseAssignWasOut) {
    const bool leaves = GetParam();
    sim::IdiController* old = nullptr;
    int assigns = 0;
    IAL_CONTEXT* a = upWithAssignHeld(1, &old, &assigns);
    ASSERT_NE(a, nullptr);
    iLnk* late = &a->ilinks[1];
    ASSERT_EQ(late->ctrlIndex, 0u);
    ASSERT_EQ(late->sigEnt.Req, ASSIGN);
    sim::IdiController* back = old;
    if (leaves) {
        old->remove();
        idiControllerRemoved(old->requestFunc());
        ctrls_.push_back(std::make_unique<sim::IdiController>(&machine(), old->config()));
        back = ctrls_.back().get();
        rebindTo_ = back->requestFunc();
    }
    back->trap();
    ialReset(late, a, IAL_WORK_RESET);
    run(3000);
    ASSERT_GE(traced("controller not running"), 1);
    // The board's own instance loads the controller again.
    ENTITY load{};
    load.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&load)[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_OK;
    back->requestFunc()(&load);
    ASSERT_EQ(back->driverStatus(), DRIVER_STATUS_OK);
    run(10000);
    EXPECT_EQ(traced("not set up again"), 0);
    uint32_t lines = 0;
    for (uint32_t i = 0; i < a->numLines; ++i) {
        const iLnk* il = &a->ilinks[i];
        if (il->ctrlIndex != 0) continue;
        ++lines;
        EXPECT_EQ(il->state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(il->sigId, back->entityId(&il->sigEnt)) << i;
    }
    EXPECT_EQ(back->assignedEntities(), lines) << "one entity per line of the controller";
}

INSTANTIATE_TEST_SUITE_P(Controller, IalStoppedControllerTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "LeftAndBack" : "Trapped"; });

// A multiplexer reports that the entity went, whose ASSIGN it still had out
// at the controller behind it (that controller stopped): the ASSIGN is never
// answered. The line is set up again, and once the multiplexer's change
// report brings the reset, the line does not wait for the answer for good.
TEST_F(IalTest, VirtualAdaptersLineWhoseEntityWentWithItsAssignOutIsSetUpAgain) {
    sim::IdiController* ctrl = nullptr;
    int assigns = 0;
    IAL_CONTEXT* a = upWithAssignHeld(1, &ctrl, &assigns);
    ASSERT_NE(a, nullptr);
    iLnk* late = &a->ilinks[1];
    ctrl->indicate(&late->sigEnt, SIG_REMOVED_IND, {});
    run(5);
    // The controller behind it is started afresh.
    ENTITY load{};
    load.Rc = IDI_SYNC_REQ_RESET;
    idiSyncBytes(&load)[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_OK;
    ctrl->requestFunc()(&load);
    run(1500);
    EXPECT_EQ(late->state, ISDN_LINK_LISTENING);
    // The multiplexer reports the change.
    EXPECT_EQ(ialAdapterChangeNotification(late->lineId, 1, ctrl->requestFunc()), 0);
    run(5000);
    EXPECT_GE(traced("Reset finishes"), 1);
    EXPECT_EQ(traced("not set up again"), 0);
    for (uint32_t i = 0; i < a->numLines; ++i) {
        const iLnk* il = &a->ilinks[i];
        EXPECT_EQ(il->state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(il->sigId, ctrl->entityId(&il->sigEnt)) << i;
    }
    EXPECT_EQ(ctrl->assignedEntities(), a->numLines) << "one entity per line";
}

// The shared controller of a virtual adapter has answered a down line's
// signalling ASSIGN (the line has its Id) when the adapter's reset runs, but
// the answer has not reached the line's handler yet: the tear-down removes
// the entity the controller holds, and the set-up assigns it once more, so
// that the line listens with one entity and nothing is answered as unknown.
TEST_F(IalTest, VirtualAdaptersResetRemovesAnEntityAssignedToADownLine) {
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\n");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    ASSERT_FALSE(sys_IdiResetRestartsController(&a->ilinks[0]));
    iLnk* late = &a->ilinks[2];
    sim::IdiController* ctrl = ctrls_[late->ctrlIndex].get();
    bool held = false;
    ctrl->setResponder([late, &held](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign || r.entity != &late->sigEnt || held) return false;
        held = true;
        ans->rcs = {ASSIGN_OK};
        ans->holdFinal = true;
        return true;
    });
    run(50);
    ASSERT_EQ(late->sigEnt.Req, ASSIGN) << "the line's ASSIGN is out";
    // The controller's answer comes in; the dispatch that hands it to the
    // line's handler is still due when the reset runs.
    ctrl->deliverHeldNow(&late->sigEnt);
    ASSERT_NE(late->sigId, IAL_ID_NONE);
    ASSERT_EQ(late->state, ISDN_LINK_DOWN);
    ASSERT_EQ(ialResetLines(a, false, DRIVER_STATUS_OK), 1);
    run(3000);
    EXPECT_EQ(late->state, ISDN_LINK_LISTENING);
    EXPECT_EQ(late->sigId, ctrl->entityId(&late->sigEnt));
    EXPECT_EQ(ctrl->assignedEntities(), a->numLines) << "one entity per line";
    EXPECT_EQ(traced("unexpected"), 0);
    EXPECT_EQ(traced("Req 1 Rc 0xff"), 0) << "an ASSIGN of an entity the controller holds";
}

TEST_F(IalTest, ControllerRemovalTakesLinesDown) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    ctrls_[1]->remove();
    run(20);
    EXPECT_EQ(a->ilinks[0].state, ISDN_LINK_LISTENING);
    EXPECT_EQ(a->ilinks[2].state, ISDN_LINK_DOWN);
    EXPECT_EQ(a->ilinks[3].state, ISDN_LINK_DOWN);
    EXPECT_EQ(a->ilinks[3].sigId, IAL_ID_NONE);
    EXPECT_EQ(a->hwInfo->lineStats[3].state, HW_LINE_DOWN);
    // The directory reports it gone: its lines are refused from now on.
    idiRemoveAdapter(ctrls_[1]->requestFunc());
    run(1000);
    EXPECT_EQ(a->ilinks[2].state, ISDN_LINK_DOWN);
    EXPECT_EQ(a->ilinks[2].sigEnt.Id, IDI_TYPE_SIG);
}

TEST_F(IalTest, DeinitWithRequestsStillOutLeavesNothingBehind) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    for (auto& c : ctrls_)
        c->setResponder([](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
            if (r.req != USER_DATA) return false;
            ans->rcs = {OK};
            ans->holdFinal = true;
            return true;
        });
    for (uint32_t i = 0; i < 4; ++i) idiSigEnque(&a->ilinks[i], USER_DATA, nullptr, 0, nullptr);
    run(10);
    ctrls_[0]->indicate(&a->ilinks[0].sigEnt, INFO_IND, {0x28, 1, 'x'});
    ialIfDeinit(a);
    // Answers that were due are dropped with the entities; nothing reaches freed lines.
    for (auto& c : ctrls_) {
        c->releaseHeld();
        EXPECT_EQ(c->assignedEntities(), 0u);
        EXPECT_EQ(c->heldCount(), 0u);
    }
    run(100);
    EXPECT_EQ(ialAdapters[0], nullptr);
}

// A controller that outlives the instance (a virtual adapter's) queues the
// removals of the halt and writes them later, as the adapter layer's engine
// does: it reads each entity then and lets it go by clearing its Id.
namespace queued {
struct Held {
    ENTITY* e;
    IdiRequestFunc controller;
};
IdiRequestFunc g_controllers[2];
std::vector<Held> g_queue;
std::vector<uint8_t> g_written;
void writeQueued() {
    for (const Held& h : g_queue) {
        g_written.push_back(h.e->Req);
        h.controller(h.e);
    }
    g_queue.clear();
}
uint64_t g_writeAfterMs = 5; // how long the controller keeps the removals
template <int N> void request(ENTITY* e) {
    if (e->Req != UREMOVE) return g_controllers[N](e);
    g_queue.push_back({e, g_controllers[N]});
    auto& s = platform::Scheduler::instance();
    if (g_queue.size() == 1)
        s.post(s.now() + g_writeAfterMs * 10000, nullptr, nullptr, platform::RunLevel::Dispatch, writeQueued,
               "queued-removals");
}

// Every line of the instance listens; from here on both controllers hold
// the removals they are given and write them later.
void holdRemovals(const IAL_CONTEXT* a, uint64_t writeAfterMs = 5) {
    for (uint32_t i = 0; i < a->numLines; ++i) ASSERT_EQ(a->ilinks[i].state, ISDN_LINK_LISTENING) << i;
    g_written.clear();
    g_writeAfterMs = writeAfterMs;
    const IdiRequestFunc wrappers[2] = {request<0>, request<1>};
    for (int c = 0; c < 2; ++c) {
        g_controllers[c] = idiAdapters[0].requests[c];
        idiAdapters[0].requests[c] = wrappers[c];
    }
}
} // namespace queued

TEST_F(IalTest, DeinitKeepsTheEntitiesUntilTheControllerHasWrittenTheirRemoval) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const uint32_t lines = a->numLines;
    ASSERT_NO_FATAL_FAILURE(queued::holdRemovals(a));
    ialIfDeinit(a);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_EQ(queued::g_written, std::vector<uint8_t>(lines, UREMOVE))
        << "each line's signalling entity is removed unconditionally when the controller writes it";
    for (auto& c : ctrls_) EXPECT_EQ(c->assignedEntities(), 0u) << "the removals reached the controllers";
    EXPECT_EQ(traced("still held by the controller"), 0);
}

// A controller slower than the halt's wait: it writes the removals only
// after the instance has gone. The entities are not freed under it; their
// memory goes once it has written them, and an indication that reaches one
// of them meanwhile is discarded.
TEST_F(IalTest, DeinitKeepsEntitiesStillHeldAfterTheWaitUntilTheControllerLetsGo) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const uint32_t lines = a->numLines;
    ENTITY* sig = &a->ilinks[0].sigEnt;
    ASSERT_NO_FATAL_FAILURE(queued::holdRemovals(a, 3000));
    const uint32_t blocks = sys_AllocMemBlocks;
    ialIfDeinit(a);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_EQ(traced("still held by the controller at shutdown"), static_cast<int>(lines));
    EXPECT_EQ(sys_AllocMemBlocks, blocks) << "the instance's memory stays while the controller holds its entities";
    EXPECT_TRUE(queued::g_written.empty());
    // The controller delivers an indication to an entity it still holds.
    sig->Ind = INFO_IND;
    sig->RNR = 0;
    sig->callback(sig);
    EXPECT_EQ(sig->Ind, 0);
    EXPECT_EQ(sig->RNR, IDI_RNR_DISCARD);
    run(2000);
    EXPECT_EQ(queued::g_written, std::vector<uint8_t>(lines, UREMOVE))
        << "each entity still holds its removal when the controller writes it";
    for (auto& c : ctrls_) EXPECT_EQ(c->assignedEntities(), 0u);
    ialIfDeinit(a); // no longer in the table: the memory kept for the controller goes
    EXPECT_LT(sys_AllocMemBlocks, blocks);
}

// A controller that answers a line's signalling ASSIGN only after the
// instance has gone: the instance is kept while the ASSIGN is out, the entity
// the late answer assigns is removed at once, and the memory goes once the
// controller has let go of it.
TEST_F(IalTest, DeinitKeepsAnInstanceWhoseAssignIsUnansweredAndRemovesWhatItAssigns) {
    IAL_CONTEXT* a = init("WanEndpoints = dword:4\nIsdnNumDChannels = dword:2\nIsdnSwitchTypes = dword:0xffff\n"
                          "[VendorSpecific]\nCardTypeNum = dword:5\n");
    ASSERT_NE(a, nullptr);
    ENTITY* sig = &a->ilinks[0].sigEnt;
    ASSERT_EQ(ialInitIdi(adapter_), 1);
    ASSERT_FALSE(ctrls_.empty());
    sim::IdiController* ctrl = ctrls_[a->ilinks[0].ctrlIndex].get();
    ctrl->setResponder([sig](const sim::IdiRequestRecord& r, sim::IdiAnswer* ans) {
        if (!r.assign || r.entity != sig) return false;
        ans->rcs = {ASSIGN_OK};
        ans->holdFinal = true;
        return true;
    });
    run(50);
    ASSERT_EQ(sig->Req, ASSIGN) << "the line's ASSIGN is out";
    const uint32_t blocks = sys_AllocMemBlocks;
    ialIfDeinit(a);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_EQ(traced("ASSIGN still unanswered at shutdown"), 1);
    EXPECT_EQ(sys_AllocMemBlocks, blocks) << "the memory stays while the ASSIGN is out";
    // The answer assigns the entity after all.
    ctrl->releaseHeld();
    run(10);
    EXPECT_EQ(traced("late ASSIGN answer after shutdown, entity removed"), 1);
    EXPECT_FALSE(ctrl->assigned(sig)) << "the entity was removed";
    for (auto& c : ctrls_) EXPECT_EQ(c->assignedEntities(), 0u);
    ialIfDeinit(a); // no longer in the table: the memory kept for the controller goes
    EXPECT_LT(sys_AllocMemBlocks, blocks);
}

// A controller that, as the adapter layer's engine does, refuses a request
// for an entity whose request before it is still out ("busy") and answers
// that one later: here the first USER_DATA of an entity stays out until
// answered, and a removal asked for meanwhile is dropped.
namespace busy {
IdiRequestFunc g_controllers[2];
std::vector<ENTITY*> g_out;
int g_dropped = 0;
int g_removals = 0;         // removals that reached the wrapper
bool g_answerTakesId = false; // the answer lets go of the entity (as a REMOVE's OK does)
uint64_t g_answerAfterMs = 100;
void answerOut() {
    std::vector<ENTITY*> out;
    out.swap(g_out);
    for (ENTITY* e : out) {
        if (g_answerTakesId) e->Id = 0;
        e->Rc = OK;
        e->callback(e);
    }
}
template <int N> void request(ENTITY* e) {
    if (e->Req == UREMOVE) ++g_removals;
    if (std::find(g_out.begin(), g_out.end(), e) != g_out.end()) {
        ++g_dropped;
        return;
    }
    if (e->Req != USER_DATA) return g_controllers[N](e);
    g_out.push_back(e);
    auto& s = platform::Scheduler::instance();
    s.post(s.now() + g_answerAfterMs * 10000, nullptr, nullptr, platform::RunLevel::Dispatch, answerOut, "late-answer");
}
// Puts the wrapper in front of both controllers of the instance and sends
// line 0 a request that stays out for `afterMs`.
void holdARequest(IAL_CONTEXT* a, bool answerTakesId, uint64_t afterMs) {
    const IdiRequestFunc wrappers[2] = {request<0>, request<1>};
    for (int c = 0; c < 2; ++c) {
        g_controllers[c] = idiAdapters[0].requests[c];
        idiAdapters[0].requests[c] = wrappers[c];
    }
    g_dropped = g_removals = 0;
    g_answerTakesId = answerTakesId;
    g_answerAfterMs = afterMs;
    idiSigEnque(&a->ilinks[0], USER_DATA, nullptr, 0, nullptr);
}
} // namespace busy

// Whether the answer to the request before the removal lets go of the entity.
class IalBusyRemovalTest : public IalTest, public testing::WithParamInterface<bool> {};

TEST_P(IalBusyRemovalTest, DeinitRemovesAgainAnEntityWhoseRemovalCameWhileARequestWasOut) {
    const bool answerTakesId = GetParam();
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const int lines = static_cast<int>(a->numLines);
    busy::holdARequest(a, answerTakesId, 100);
    run(10);
    ASSERT_EQ(busy::g_out.size(), 1u);
    ialIfDeinit(a);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_EQ(busy::g_dropped, 1) << "the removal came while the request was out";
    EXPECT_TRUE(busy::g_out.empty()) << "the request was answered during the halt's wait";
    if (answerTakesId) {
        EXPECT_EQ(busy::g_removals, lines) << "nothing is sent for an entity the controller let go of";
    } else {
        EXPECT_EQ(busy::g_removals, lines + 1) << "line 0's removal was asked for again";
        for (auto& c : ctrls_) EXPECT_EQ(c->assignedEntities(), 0u) << "the removal reached the controller";
    }
    EXPECT_EQ(traced("still held by the controller"), 0);
}

INSTANTIATE_TEST_SUITE_P(Answer, IalBusyRemovalTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "TakesTheId" : "KeepsTheId"; });

// The same, with the answer to the request before the removal coming only
// after the halt's wait: the instance is kept for the entity the controller
// still has, and the late answer has the removal asked for again through the
// controller kept with it; then the memory can go.
TEST_F(IalTest, KeptInstanceAsksAgainForARemovalRefusedAsBusy) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const int lines = static_cast<int>(a->numLines);
    busy::holdARequest(a, false, 3000);
    run(10);
    ASSERT_EQ(busy::g_out.size(), 1u);
    const uint32_t blocks = sys_AllocMemBlocks;
    ialIfDeinit(a);
    EXPECT_EQ(ialAdapters[0], nullptr);
    EXPECT_EQ(busy::g_dropped, 1) << "the removal came while the request was out";
    EXPECT_EQ(traced("still held by the controller at shutdown"), 1);
    EXPECT_EQ(sys_AllocMemBlocks, blocks) << "the memory stays while the controller has the entity";
    run(4000);
    EXPECT_TRUE(busy::g_out.empty()) << "the request was answered after the wait";
    EXPECT_EQ(busy::g_removals, lines + 1) << "line 0's removal was asked for again";
    for (auto& c : ctrls_) EXPECT_EQ(c->assignedEntities(), 0u) << "the removal reached the controller";
    ialIfDeinit(a); // no longer in the table: the memory kept for the controller goes
    EXPECT_LT(sys_AllocMemBlocks, blocks);
}

// The same controller on a reset: the tear-down queues each line's removal,
// the controller writes it after the reset has been answered. The entities
// are zeroed and assigned again only once it has: it finds the removal in
// them, not a cleared or reassigned entity, and the lines listen again.
TEST_F(IalTest, ResetKeepsTheEntitiesUntilTheControllerHasWrittenTheirRemoval) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    const uint32_t lines = a->numLines;
    ASSERT_NO_FATAL_FAILURE(queued::holdRemovals(a));
    ASSERT_EQ(ialReset(&a->ilinks[0], a, IAL_WORK_RESET), 1);
    run(3000);
    EXPECT_EQ(queued::g_written, std::vector<uint8_t>(lines, UREMOVE))
        << "each line's signalling entity still holds its removal when the controller writes it";
    for (uint32_t i = 0; i < lines; ++i) EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_LISTENING) << i << allTraces();
    EXPECT_EQ(traced("still held by the controller"), 0);
    for (int c = 0; c < 2; ++c) idiAdapters[0].requests[c] = queued::g_controllers[c];
}

// The same reset with the periodic check falling due while the reset waits
// for the removals, once the controller has written them: the check leaves
// the lines to the reset, which sets each one up once. One ASSIGN per line,
// one Id per entity, no stray return code.
TEST_F(IalTest, CheckDuringAResetLeavesTheLinesToIt) {
    IAL_CONTEXT* a = bringUp(); // the check was armed 50 ms ago
    ASSERT_NE(a, nullptr);
    const uint32_t lines = a->numLines;
    ASSERT_NO_FATAL_FAILURE(queued::holdRemovals(a));
    run(943); // the check is due in 7 ms, the held removals are written in 5
    for (auto& c : ctrls_) c->clearRequests();
    ASSERT_EQ(ialReset(&a->ilinks[0], a, IAL_WORK_RESET), 1);
    run(3000);
    size_t assigns = 0;
    for (auto& c : ctrls_)
        for (const sim::IdiRequestRecord& r : c->requests())
            if (r.req == ASSIGN && r.assign) ++assigns;
    EXPECT_EQ(assigns, lines);
    EXPECT_EQ(traced("async Rc"), 0);
    for (uint32_t i = 0; i < lines; ++i) {
        EXPECT_EQ(a->ilinks[i].state, ISDN_LINK_LISTENING) << i;
        EXPECT_EQ(a->ilinks[i].sigId, ctrls_[a->ilinks[i].ctrlIndex]->entityId(&a->ilinks[i].sigEnt)) << i;
    }
    for (int c = 0; c < 2; ++c) idiAdapters[0].requests[c] = queued::g_controllers[c];
}

// Frames handed down through the line go to the controller one at a time, in
// order and whole; the next one leaves from the completion of the one before,
// and no path leaves the adapter lock held.
TEST_F(IalTest, SentFramesGoOutInOrderFromTheCompletionOfTheOneBefore) {
    IAL_CONTEXT* a = bringUp();
    ASSERT_NE(a, nullptr);
    iLnk* il = connect(a, 0);
    il->handler = ialIndDialing; // the data phase's own handler
    a->links[0].cb.cbHandler = upper;
    sim::IdiController& c = *ctrls_[0];
    const size_t before = c.requests().size();
    struct Case {
        uint32_t length;
        uint8_t seed;
    };
    const Case cases[] = {{1, 0x11}, {270, 0x22}, {271, 0x33}, {1500, 0x44}, {IAL_MAX_SEND, 0x55}};
    constexpr size_t kFrames = sizeof cases / sizeof cases[0];
    static uint8_t data[kFrames][IAL_MAX_SEND];
    pktDesc frames[kFrames];
    il->link->sendReady = 1;
    g_events.clear();
    for (size_t i = 0; i < kFrames; ++i) {
        for (uint32_t k = 0; k < cases[i].length; ++k) data[i][k] = static_cast<uint8_t>(cases[i].seed + k);
        frames[i] = pktDesc{0, cases[i].length, cases[i].length, data[i], nullptr, 0};
        ASSERT_EQ(ialIfSend(il->lineId, &frames[i]), 0u) << i;
        EXPECT_FALSE(a->lock.flags & SYS_LOCK_ACQUIRED) << i;
    }
    // Only the first one is out before anything completes.
    EXPECT_EQ(il->link->sendInFlight, &frames[0]);
    EXPECT_EQ(il->netEnt.Req, N_DATA);
    EXPECT_LE(c.requests().size(), before + 1);
    run(200);
    EXPECT_FALSE(a->lock.flags & SYS_LOCK_ACQUIRED);
    ASSERT_EQ(c.requests().size(), before + kFrames);
    ASSERT_EQ(g_events.size(), kFrames);
    for (size_t i = 0; i < kFrames; ++i) {
        const auto& r = c.requests()[before + i];
        EXPECT_EQ(r.req, N_DATA) << i;
        ASSERT_EQ(r.data.size(), cases[i].length) << i;
        EXPECT_EQ(std::memcmp(r.data.data(), data[i], cases[i].length), 0) << i;
        EXPECT_EQ(g_events[i].event, ISDN_EVENT_SEND_DONE) << i;
        EXPECT_EQ(isdnEventPacket(&g_events[i]), &frames[i]) << i;
        EXPECT_EQ(frames[i].status, ISDN_CAUSE_OK) << i;
    }
    EXPECT_EQ(il->link->sendQueue, nullptr);
    EXPECT_EQ(il->link->sendInFlight, nullptr);
}
