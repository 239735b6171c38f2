// Calls of the ISDN layer between two machines through the network model:
// set-up sequences, data both ways under flow control, release.
#include "isdn_fixture.h"

#include <algorithm>
#include <cstring>

namespace {

class IsdnCallTest : public IsdnTest {
protected:
    void SetUp() override {
        IsdnTest::SetUp();
        IsdnSide& b = second();
        ctrlA_ = addController(a_, "CTRL-A", 2, kFeatModem | kFeatV120);
        ctrlB_ = addController(b, "CTRL-B", 2, kFeatModem | kFeatV120);
        net_ = std::make_unique<sim::Network>();
        net_->attach(ctrlA_, {"100"});
        net_->attach(ctrlB_, {"200"});
        ASSERT_NE(attach(a_), nullptr);
        ASSERT_NE(attach(b), nullptr);
        pa_ = &port(a_, "com1");
        pb_ = &port(b, "com2");
        on(a_, [&] { return isdnBindPort(a_.isdn.get(), pa_->ctx.get(), nullptr); });
        on(b, [&] { return isdnBindPort(b.isdn.get(), pb_->ctx.get(), nullptr); });
        run(1000);
        b.ringTo = pb_;
    }
    void TearDown() override {
        net_.reset();
        IsdnTest::TearDown();
    }

    // A dials B; B answers with `answerProtocol` once it rang.
    ChannelRecord* call(CallParms parms, uint8_t answerProtocol) {
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), pa_->ctx.get(), &parms, nullptr, nullptr); });
        EXPECT_NE(ch, nullptr) << char(parms.cause);
        if (!ch) return nullptr;
        size_t rings = b_->offered.size();
        EXPECT_TRUE(runUntil([&] { return b_->offered.size() > rings; }));
        if (b_->offered.size() == rings) return nullptr;
        CallParms offer = b_->offered.back();
        offer.protocol = answerProtocol;
        EXPECT_EQ(on(*b_, [&] { return Answer(pb_->ctx.get(), pb_->channel, &offer, nullptr, nullptr); }), 1);
        return ch;
    }

    // A's controller answers UREMOVE only when released, and keeps the
    // entities until then.
    void keepEntitiesOnRemovalA() {
        sim::IdiController* gone = ctrlA_;
        sim::Network* net = net_.get();
        ctrlA_->setDeferUserRemove(true);
        ctrlA_->setResponder([gone, net](const sim::IdiRequestRecord& r, sim::IdiAnswer* answer) {
            if (r.req != UREMOVE) return net->answer(gone, r, answer);
            answer->rcs.assign(1, OK);
            answer->holdFinal = true;
            return true;
        });
    }
    // The directory reports A's controller gone while A's call is up; the
    // adapter record that stays.
    AdapterRecord* removeControllerA() {
        net_->dropCalls(ctrlA_);
        on(a_, [&] { return a_.ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(ctrlA_->requestFunc())); });
        EXPECT_TRUE(runUntil([&] { return pa_->saw("down F"); }));
        run(500);
        return adapter(a_, "CTRL-A");
    }

    // A's controller added again under its name; the adapter's one channel then.
    ChannelRecord* addControllerAAgain(AdapterRecord* a) {
        sim::IdiController* again = addController(a_, "CTRL-A", 2, kFeatModem | kFeatV120);
        net_->attach(again, {"101"});
        run(1000);
        EXPECT_EQ(a->present, 1);
        auto chans = channelsOf(a);
        EXPECT_EQ(chans.size(), 1u);
        return chans.size() == 1 ? chans[0] : nullptr;
    }
    // An entity callback on machine A, as its controller makes it.
    void callBackOnA(ENTITY* e) {
        on(a_, [&] {
            KIRQL old = 0;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            e->callback(e);
            KeLowerIrql(old);
            return 0;
        });
    }

    static std::string log(sim::IdiController* c) {
        std::string s;
        for (auto& r : c->requests())
            s += std::string((r.type & 0xE0) == IDI_TYPE_NET ? "n" : "s") + (r.assign ? "A" : std::to_string(r.req)) + " ";
        return s;
    }

    sim::IdiController* ctrlA_ = nullptr;
    sim::IdiController* ctrlB_ = nullptr;
    std::unique_ptr<sim::Network> net_;
    PortDouble* pa_ = nullptr;
    PortDouble* pb_ = nullptr;
};

std::vector<uint8_t> frame(uint32_t n) {
    std::vector<uint8_t> f(8);
    for (int i = 0; i < 4; ++i) f[i] = uint8_t(n >> (8 * i));
    for (int i = 4; i < 8; ++i) f[i] = uint8_t(n * 7 + i);
    return f;
}

TEST_F(IsdnCallTest, HdlcCallDataBothWaysAndRelease) {
    ctrlA_->clearRequests();
    ctrlB_->clearRequests();
    ChannelRecord* chA = call(dialParms("200"), PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->saw("up 64000") && pb_->saw("up 64000"); }));
    ChannelRecord* chB = pb_->channel;
    // The requests each side's controller saw, in order.
    EXPECT_EQ(log(ctrlA_), "s1 nA n2 ");
    EXPECT_EQ(log(ctrlB_), "s12 nA s11 n3 ");
    EXPECT_EQ(chA->state, ST_TRANSFER);
    EXPECT_EQ(chB->state, ST_TRANSFER);

    // 10,000 frames each way; the receivers stop the flow now and then.
    constexpr uint32_t kFrames = 10000;
    uint32_t sent[2] = {0, 0};
    PortDouble* tx[2] = {pa_, pb_};
    PortDouble* rx[2] = {pb_, pa_};
    IsdnSide* side[2] = {&a_, b_.get()};
    ChannelRecord* ch[2] = {chA, chB};
    int deferred = 0;
    size_t pausedAt[2] = {0, 0};
    int resumeIn[2] = {0, 0};
    for (int round = 0; round < 40000; ++round) {
        bool done = true;
        for (int w = 0; w < 2; ++w) {
            on(*side[w], [&] {
                while (sent[w] < kFrames) {
                    auto f = frame(sent[w]);
                    int r = Xmit(tx[w]->ctx.get(), ch[w], f.data(), uint16_t(f.size()), N_DATA);
                    if (r != 1) break;
                    ++sent[w];
                }
                return 0;
            });
            // Every 997 frames the receiver is full for a while: 0, then 2.
            size_t got = rx[w]->received.size();
            if (resumeIn[w] && --resumeIn[w] == 0) rx[w]->want = 1;
            if (got / 997 > pausedAt[w] && got < kFrames) {
                pausedAt[w] = got / 997;
                rx[w]->want = pausedAt[w] % 2 ? 0 : 2;
                resumeIn[w] = 4;
                ++deferred;
            }
            if (got < kFrames) done = false;
        }
        if (done) break;
        run(5);
    }
    for (int w = 0; w < 2; ++w) {
        ASSERT_EQ(rx[w]->received.size(), kFrames) << w;
        for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(rx[w]->received[i], frame(i)) << w << " " << i;
    }
    EXPECT_GT(deferred, 0);
    EXPECT_GT(tracedCount("port want msg later again"), 0u);
    EXPECT_GT(net_->flowControlled(), 0u);
    EXPECT_GT(tracedCount("isdnEvent: netDataGo"), 0u);
    EXPECT_GT(pa_->gos, 0);

    // A drops; B hears of it, both channels listen again.
    EXPECT_EQ(on(a_, [&] { return Drop(pa_->ctx.get(), chA, 'x', 0); }), 0);
    ASSERT_TRUE(runUntil([&] { return pb_->saw("down @") && chA->state == ST_IDLE && chB->state == ST_IDLE; }));
    run(500);
    EXPECT_EQ(chA->port, nullptr);
    EXPECT_EQ(chB->port, nullptr);
    EXPECT_EQ(chA->netState, NS_DOWN);
    EXPECT_EQ(chB->netState, NS_DOWN);
    // Listening again: a second call rings.
    pb_->channel = nullptr;
    ASSERT_NE(call(dialParms("200"), PROT_HDLC), nullptr);
    EXPECT_TRUE(runUntil([&] { return pa_->ups.size() == 2; }));
}

TEST_F(IsdnCallTest, V120AddsAndStripsItsHeader) {
    ChannelRecord* chA = call(dialParms("200", PROT_V120), PROT_V120);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
    EXPECT_EQ(pa_->ups[0].frameSize, 256);
    std::vector<uint8_t> data(100, 0x41);
    ctrlA_->clearRequests();
    on(a_, [&] { return Xmit(pa_->ctx.get(), chA, data.data(), 100, N_DATA); });
    ASSERT_TRUE(runUntil([&] { return pb_->received.size() == 1; }));
    EXPECT_EQ(pb_->received[0], data);
    ASSERT_GE(ctrlA_->requests().size(), 1u);
    auto& r = ctrlA_->requests().back();
    ASSERT_EQ(r.data.size(), 101u);
    EXPECT_EQ(r.data[0], 0x83);
}

// A modem call waits in Wait until the modems report their carrier (DCD on,
// then CTS on, as the network model's DSPs send them) and comes up at the
// carrier's rate on both sides.
TEST_F(IsdnCallTest, ModemCallComesUpAtTheCarrier) {
    CallParms parms = dialParms("200", PROT_MODEM);
    parms.service = 1; // telephony: an analog line
    ChannelRecord* chA = call(parms, PROT_MODEM);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
    for (PortDouble* p : {pa_, pb_}) {
        EXPECT_EQ(p->ups[0].rxRate, 33600u);
        EXPECT_EQ(p->ups[0].txRate, 33600u);
        EXPECT_EQ(p->ups[0].norm, 6);
        EXPECT_EQ(p->ups[0].protocol, PROT_MODEM);
        // Up once, at the carrier; CTS follows as a line change.
        std::vector<std::string> calls = p->calls;
        if (!calls.empty() && calls[0] == "ring") calls.erase(calls.begin());
        EXPECT_EQ(calls, (std::vector<std::string>{"up 33600", "cts 1"})) << p->name;
        EXPECT_EQ(p->channel->protocol, PROT_MODEM_RAW);
        EXPECT_EQ(p->channel->state, ST_TRANSFER);
        EXPECT_TRUE(p->channel->modemUp);
    }
    EXPECT_GE(tracedCount("NetDataInd[DCD]"), 2u);
    // Data both ways once up.
    std::vector<uint8_t> ab{'A', 'T', 0x7E, 0x00}, ba{'O', 'K'};
    on(a_, [&] { return Xmit(pa_->ctx.get(), chA, ab.data(), uint16_t(ab.size()), N_DATA); });
    on(*b_, [&] { return Xmit(pb_->ctx.get(), pb_->channel, ba.data(), uint16_t(ba.size()), N_DATA); });
    ASSERT_TRUE(runUntil([&] { return pa_->received.size() == 1 && pb_->received.size() == 1; }));
    EXPECT_EQ(pb_->received[0], ab);
    EXPECT_EQ(pa_->received[0], ba);
    EXPECT_EQ(on(a_, [&] { return Drop(pa_->ctx.get(), chA, 'x', 0); }), 0);
    ASSERT_TRUE(runUntil([&] { return pb_->saw("down @") && chA->state == ST_IDLE; }));
}

// The time (ms) of A's first network request with this code after `from`.
uint64_t netRequestAt(sim::IdiController* c, uint8_t req, uint64_t from = 0, std::vector<uint8_t>* data = nullptr) {
    for (auto& r : c->requests())
        if ((r.type & 0xE0) == IDI_TYPE_NET && !r.assign && r.req == req && r.timeMs >= from) {
            if (data) *data = r.data;
            return r.timeMs;
        }
    return 0;
}

TEST_F(IsdnCallTest, InBandDiallingWithPausesThenReassign) {
    ctrlA_->clearRequests();
    CallParms parms = dialParms("200,,3");
    parms.pause = 2;
    parms.digitalLine = 1;
    parms.tone[0] = 80;
    parms.tone[1] = 60;
    ChannelRecord* chA = call(parms, PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    // The call request carries the number up to the first pause.
    auto sig = ctrlA_->requests();
    bool sawCallReq = false;
    for (auto& r : sig)
        if ((r.type & 0xE0) == IDI_TYPE_SIG && !r.assign && r.req == CALL_REQ) {
            sawCallReq = true;
            const std::vector<uint8_t> called = {0x70, 0x04, 0x81, '2', '0', '0', 0x04};
            EXPECT_NE(std::search(r.data.begin(), r.data.end(), called.begin(), called.end()), r.data.end());
        }
    EXPECT_TRUE(sawCallReq);
    // The two pauses (2 s each) run after the connect, then the 3 goes in-band.
    ASSERT_TRUE(runUntil([&] { return netRequestAt(ctrlA_, N_UDATA) != 0; }, 10000));
    std::vector<uint8_t> dtmf;
    const uint64_t connect = netRequestAt(ctrlA_, N_CONNECT);
    const uint64_t digits = netRequestAt(ctrlA_, N_UDATA, 0, &dtmf);
    ASSERT_NE(connect, 0u);
    EXPECT_GE(digits - connect, 4000u);
    EXPECT_LT(digits - connect, 4100u);
    EXPECT_EQ(dtmf, (std::vector<uint8_t>{0x10, 80, 0, 60, 0, 8}));
    EXPECT_TRUE(pa_->ups.empty()); // not up while dialling in-band
    // Digits sent: the B-channel is given the call's protocol.
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1; }));
    EXPECT_TRUE(tracedCount("] Reassign start") >= 1);
    auto kinds = requests(ctrlA_, 0x00);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), int(RESOURCES)), kinds.end());
    EXPECT_EQ(chA->state, ST_TRANSFER);
    EXPECT_EQ(chA->reassignStep, 0);
    // Data crosses on the new network connection; B stayed connected.
    std::vector<uint8_t> d = {1, 2, 3};
    on(a_, [&] { return Xmit(pa_->ctx.get(), chA, d.data(), 3, N_DATA); });
    ASSERT_TRUE(runUntil([&] { return !pb_->received.empty() && pb_->received.back() == d; }));
    EXPECT_EQ(pb_->channel->state, ST_TRANSFER);
    EXPECT_FALSE(pb_->saw("down f"));
}

TEST_F(IsdnCallTest, StayInCommandThenMoreDigits) {
    ctrlA_->clearRequests();
    CallParms parms = dialParms("200");
    parms.digitalLine = 1;
    parms.stayInCommand = 1;
    ChannelRecord* chA = call(parms, PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->saw("go"); }));
    EXPECT_TRUE(pa_->ups.empty());
    EXPECT_EQ(netRequestAt(ctrlA_, N_UDATA), 0u); // no digits yet
    CallParms more = dialParms("456");
    EXPECT_EQ(on(a_, [&] { return isdnDial(a_.isdn.get(), pa_->ctx.get(), &more, nullptr, nullptr); }), chA);
    std::vector<uint8_t> dtmf;
    ASSERT_TRUE(runUntil([&] { return netRequestAt(ctrlA_, N_UDATA, 0, &dtmf) != 0; }));
    ASSERT_GE(dtmf.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(dtmf.begin() + 5, dtmf.end()), (std::vector<uint8_t>{1, 5, 9}));
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1; }));
}

TEST_F(IsdnCallTest, FirstFrameDecidesTheProtocol) {
    struct Case {
        const char* what;
        uint8_t dialled;
        std::vector<uint8_t> first;
        uint8_t protocol, detail;
        bool delivered;
    } cases[] = {
        {"X.75", PROT_X75, {0x01, 0x3F}, PROT_X75, 0, false},
        {"PPP LCP", PROT_HDLC, {0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04}, PROT_HDLC, 1, true},
        {"plain HDLC", PROT_HDLC, {0x45, 0x00, 0x00}, PROT_HDLC, 0, true},
    };
    for (auto& k : cases) {
        pa_->ups.clear();
        pb_->ups.clear();
        pb_->received.clear();
        pb_->channel = nullptr;
        ChannelRecord* chA = call(dialParms("200", k.dialled), PROT_DETECT);
        ASSERT_NE(chA, nullptr) << k.what;
        ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1; })) << k.what;
        ChannelRecord* chB = pb_->channel;
        ASSERT_NE(chB, nullptr);
        run(200);
        EXPECT_TRUE(pb_->ups.empty()) << k.what; // waits for the first frame
        EXPECT_EQ(chB->state, ST_WAIT) << k.what;
        on(a_, [&] { return Xmit(pa_->ctx.get(), chA, k.first.data(), uint16_t(k.first.size()), N_DATA); });
        ASSERT_TRUE(runUntil([&] { return pb_->ups.size() == 1; })) << k.what;
        EXPECT_EQ(pb_->ups[0].protocol, k.protocol) << k.what;
        EXPECT_EQ(pb_->ups[0].detail, k.detail) << k.what;
        EXPECT_EQ(pb_->received.size(), k.delivered ? 1u : 0u) << k.what;
        EXPECT_EQ(chB->state, ST_TRANSFER) << k.what;
        on(a_, [&] { return Drop(pa_->ctx.get(), chA, 'x', 0); });
        ASSERT_TRUE(runUntil([&] { return chA->state == ST_IDLE && chB->state == ST_IDLE; })) << k.what;
        run(500);
    }
    EXPECT_EQ(tracedCount("NetDataInd[PPP]"), 1u);
    EXPECT_EQ(tracedCount("n_conn_ind[X.75]"), 1u);
}

TEST_F(IsdnCallTest, NoPortTakesTheCall) {
    struct Case {
        uint8_t cause;
        int request;
        char letter;
    } cases[] = {{'A', REJECT, 'A'}, {0, HANGUP, 'A'}};
    for (auto& k : cases) {
        b_->ringTo = nullptr;
        b_->ringCause = k.cause;
        ctrlB_->clearRequests();
        pa_->calls.clear();
        CallParms parms = dialParms("200");
        ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), pa_->ctx.get(), &parms, nullptr, nullptr); });
        ASSERT_NE(ch, nullptr);
        ASSERT_TRUE(runUntil([&] { return !pa_->calls.empty(); }));
        auto sig = requests(ctrlB_, 0x00);
        EXPECT_NE(std::find(sig.begin(), sig.end(), k.request), sig.end()) << k.request;
        EXPECT_EQ(pa_->calls[0], std::string("down ") + k.letter);
        run(500);
        EXPECT_EQ(ch->state, ST_IDLE);
    }
}

// A detach whose controller stops answering but keeps running: the wait
// gives up, and the entities the controller still holds are taken away
// before the channel records go, so the far end's data, still carried by the
// network, reaches no freed channel.
TEST_F(IsdnCallTest, DetachThatGivesUpTakesTheEntitiesAway) {
    ChannelRecord* chA = call(dialParms("200"), PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->saw("up 64000") && pb_->saw("up 64000"); }));
    ctrlA_->setResponder([](const sim::IdiRequestRecord&, sim::IdiAnswer*) { return true; }); // answers nothing
    on(a_, [&] {
        EXPECT_EQ(isdnBind(a_.isdn.get(), nullptr, nullptr, 0), &kIsdnOps);
        return 0;
    });
    EXPECT_TRUE(traced("Detach: IDI request timed out"));
    EXPECT_TRUE(traced("[101] Detach: network entity taken away"));
    EXPECT_TRUE(traced("[101] Detach: signalling entity taken away"));
    EXPECT_EQ(a_.isdn->channels, nullptr);
    EXPECT_EQ(ctrlA_->assignedEntities(), 0u);
    auto sent = requests(ctrlA_, IDI_TYPE_NET);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), int(UREMOVE)), 1);
    sent = requests(ctrlA_, IDI_TYPE_SIG);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), int(UREMOVE)), 1);

    const std::vector<uint8_t> data = frame(1);
    on(*b_, [&] { return Xmit(pb_->ctx.get(), pb_->channel, data.data(), uint16_t(data.size()), N_DATA); });
    run(500);
    a_.isdn->callbacks = nullptr;
}

TEST_F(IsdnCallTest, RemovingTheCalledControllerMidCall) {
    ChannelRecord* chA = call(dialParms("200"), PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return pb_->ups.size() == 1; }));
    net_->removeController(ctrlB_);
    on(*b_, [&] {
        b_->ovad->removeEntry(reinterpret_cast<platform::OvadRequestFn>(ctrlB_->requestFunc()));
        return 0;
    });
    ASSERT_TRUE(runUntil([&] { return pb_->saw("down F"); }));
    run(500);
    AdapterRecord* b = adapter(*b_, "CTRL-B");
    EXPECT_TRUE(channelsOf(b).empty());
    EXPECT_FALSE(pa_->calls.empty()); // A was cleared by the network
}

// A controller the directory reported gone while it still held the call's
// entities (it answers UREMOVE and keeps them) answers late, after it was
// added again: its return codes and its removal indication stay with the
// kept record. The channel that took the record's slot and the adapter
// added again are left alone, and the next call comes up through them.
TEST_F(IsdnCallTest, LateAnswersOfARemovedControllerLeaveTheAdapterAddedAgainAlone) {
    keepEntitiesOnRemovalA();
    ChannelRecord* kept = call(dialParms("200"), PROT_HDLC);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
    AdapterRecord* a = removeControllerA();
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(channelsOf(a).empty());
    ASSERT_NE(kept->index, 0); // its controller holds it
    ASSERT_EQ(ctrlA_->heldCount(), 2u);
    const uint8_t slot = kept->index;

    ChannelRecord* fresh = addControllerAAgain(a);
    ASSERT_NE(fresh, nullptr);
    ASSERT_EQ(fresh->index, slot);
    ASSERT_EQ(fresh->state, ST_IDLE);

    // The old controller answers the removal, and tells of it, only now.
    const size_t outOfOrder = tracedCount("Event: queues out of order!");
    ctrlA_->releaseHeld();
    uint8_t none[2] = {0, 0};
    kept->sig.Ind = UREMOVE;
    kept->sig.RState = IDI_RSTATE_COMPLETE;
    kept->sig.RData = none;
    kept->sig.RDataLen = 0;
    callBackOnA(&kept->sig);
    run(500);
    EXPECT_EQ(a->present, 1);
    EXPECT_EQ(tracedCount("Event: queues out of order!"), outOfOrder);
    EXPECT_EQ(fresh->state, ST_IDLE);
    EXPECT_EQ(a->slot[slot], fresh);

    b_->ringTo = pb_;
    pb_->channel = nullptr;
    ASSERT_NE(call(dialParms("200"), PROT_HDLC), nullptr);
    EXPECT_TRUE(runUntil([&] { return pa_->ups.size() == 2 && pb_->ups.size() == 2; }));
    kept->sig.Id = 0;
    kept->net.Id = 0;
    run(1500);
    EXPECT_TRUE(traced("[" + std::string(kept->name) + "] RemoveAdapter: channel freed, its controller let go"));
}

// A frame beyond the look-ahead that the controller copies in a second step.
TEST_F(IsdnCallTest, AFrameCopiedInTwoStepsReachesThePort) {
    ctrlA_->setHoldCopies(true);
    ASSERT_NE(call(dialParms("200"), PROT_HDLC), nullptr);
    ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
    std::vector<uint8_t> big(IDI_LOOKAHEAD_MAX + 30);
    for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 5);
    on(*b_, [&] { return Xmit(pb_->ctx.get(), pb_->channel, big.data(), uint16_t(big.size()), N_DATA); });
    ASSERT_TRUE(runUntil([&] { return ctrlA_->heldCopies() == 1; }));
    run(100);
    EXPECT_TRUE(pa_->received.empty());
    ctrlA_->finishCopies();
    ASSERT_TRUE(runUntil([&] { return pa_->received.size() == 1; }));
    EXPECT_EQ(pa_->received[0], big);
}

// A frame beyond the look-ahead is copied by the controller in a second step.
// A channel that leaves its adapter between the two (freed, or kept while its
// controller holds the entities) gives the copy up: the adapter's events
// behind it are served, also once the adapter was added again, and the end
// of a copy that comes late is dropped.
class CopyUnderWayTest : public IsdnCallTest {
protected:
    void channelLeavesDuringACopy(bool keep) {
        if (keep) keepEntitiesOnRemovalA();
        ctrlA_->setHoldCopies(true);
        ChannelRecord* ch = call(dialParms("200"), PROT_HDLC);
        ASSERT_NE(ch, nullptr);
        ASSERT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
        std::vector<uint8_t> big(IDI_LOOKAHEAD_MAX + 30);
        for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 3);
        on(*b_, [&] { return Xmit(pb_->ctx.get(), pb_->channel, big.data(), uint16_t(big.size()), N_DATA); });
        ASSERT_TRUE(runUntil([&] { return ctrlA_->heldCopies() == 1; }));
        ASSERT_NE(ch->netR.data, nullptr);
        const uint8_t slot = ch->index;

        AdapterRecord* a = removeControllerA();
        ASSERT_NE(a, nullptr);
        EXPECT_TRUE(channelsOf(a).empty());
        // The copy went with the entity; a kept record is still in use.
        EXPECT_EQ(ctrlA_->heldCopies(), 0u);
        if (keep) {
            ASSERT_EQ(ch->index, slot);
        }

        ChannelRecord* fresh = addControllerAAgain(a);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->state, ST_IDLE); // its assign was answered and served

        if (keep) {
            ctrlA_->releaseHeld();
            run(500);
            const char* late = "NetCb: Rc 0, Ind 8 for a channel that left its adapter, dropped";
            const size_t dropped = tracedCount(late);
            // The old controller ends the copy it had begun only now.
            ch->net.Ind = N_DATA;
            ch->net.RState = IDI_RSTATE_COPIED;
            ch->net.RDataLen = uint16_t(big.size());
            callBackOnA(&ch->net);
            run(500);
            EXPECT_EQ(tracedCount(late), dropped + 1);
            EXPECT_EQ(a->slot[slot], fresh);
            EXPECT_EQ(fresh->state, ST_IDLE);
        }
        EXPECT_TRUE(pa_->received.empty());

        b_->ringTo = pb_;
        pb_->channel = nullptr;
        ASSERT_NE(call(dialParms("200"), PROT_HDLC), nullptr);
        EXPECT_TRUE(runUntil([&] { return pa_->ups.size() == 2 && pb_->ups.size() == 2; }));
        if (keep) {
            ch->sig.Id = 0;
            ch->net.Id = 0;
            run(1500);
        }
    }
};

TEST_F(CopyUnderWayTest, WhenTheChannelIsFreed) {
    channelLeavesDuringACopy(false);
}

TEST_F(CopyUnderWayTest, WhenTheChannelIsKept) {
    channelLeavesDuringACopy(true);
}

} // namespace

// The pause timer of a call that the far end ended leaves the channel's
// next call alone: a call dialled to stay in command mode waits for its
// further digits.
TEST_F(IsdnCallTest, PauseOfAnEndedCallLeavesTheNextCallAlone) {
    CallParms parms = dialParms("200,5");
    parms.pause = 30;
    parms.digitalLine = 1;
    ChannelRecord* chA = call(parms, PROT_HDLC);
    ASSERT_NE(chA, nullptr);
    ASSERT_TRUE(runUntil([&] { return chA->state == ST_UPDTMF && chA->netState == NS_CONNECTED; }));
    run(100); // the pause runs
    ChannelRecord* chB = pb_->channel;
    EXPECT_EQ(on(*b_, [&] { return Drop(pb_->ctx.get(), chB, 'x', 0); }), 0);
    ASSERT_TRUE(runUntil([&] { return chA->state == ST_IDLE && chB->state == ST_IDLE; }));
    run(500);
    pb_->channel = nullptr;
    CallParms more = dialParms("200");
    more.digitalLine = 1;
    more.stayInCommand = 1;
    ASSERT_EQ(call(more, PROT_HDLC), chA);
    ASSERT_TRUE(runUntil([&] { return pa_->gos > 0; }));
    run(40000);
    EXPECT_EQ(chA->state, ST_UPDTMF);
    EXPECT_TRUE(pa_->ups.empty());
}

// The directory reports the controller gone while the network entity's
// assign of a call being dialled is still queued in the controller: the
// entity is taken away with its assign, and the controller's next pass
// reaches no freed channel. Added again, the adapter carries the next call.
TEST_F(IsdnCallTest, RemovalWhileTheNetworkAssignOfADialIsQueued) {
    CallParms parms = dialParms("200");
    ChannelRecord* ch = on(a_, [&] { return isdnDial(a_.isdn.get(), pa_->ctx.get(), &parms, nullptr, nullptr); });
    ASSERT_NE(ch, nullptr);
    ASSERT_TRUE(runUntil([&] { return ch->net.Req == ASSIGN; }, 1000));
    ASSERT_EQ(ctrlA_->assignedEntities(), 1u); // the network entity not yet
    removalNotice(a_, "CTRL-A");
    EXPECT_TRUE(pa_->saw("down F"));
    EXPECT_EQ(a_.isdn->channels, nullptr);
    run(1000);
    EXPECT_EQ(ctrlA_->assignedEntities(), 0u);
    on(a_, [&] {
        net_->removeController(ctrlA_); // the far end is cleared
        return 0;
    });
    run(500);

    sim::IdiController* again = addController(a_, "CTRL-A", 2, kFeatModem | kFeatV120);
    net_->attach(again, {"101"});
    run(1000);
    b_->ringTo = pb_;
    ASSERT_NE(call(dialParms("200"), PROT_HDLC), nullptr);
    EXPECT_TRUE(runUntil([&] { return pa_->ups.size() == 1 && pb_->ups.size() == 1; }));
}
