// The data path: sends in one-buffer and copy descriptors with their limits
// and completions, completions that overtake the send, two senders on one
// line, receive indication and return.
#include "proxy_fixture.h"

#include <algorithm>
#include <deque>

namespace {

std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(seed + i * 7);
    return v;
}

} // namespace

class DataTest : public ProxyTest {
  protected:
    void SetUp() override {
        ProxyTest::SetUp();
        openWithSaps();
        vc_ = connectOutgoing(&line_);
        l_ = link(line_);
    }
    void TearDown() override {
        // Hand back whatever is still lent, then close.
        if (vc_ && !vc_->deleted) {
            lower().setResult(Entry::Disc, 0);
            proxy().closeCall(vc_);
            lower().pump();
            proxy().deleteVc(vc_);
        }
        ProxyTest::TearDown();
    }
    NDIS_STATUS statusOf(NDIS_PACKET* p) const {
        for (auto& c : proxy_->sendCompletions)
            if (c.packet == p) return c.status;
        return 0xFFFFFFFF;
    }
    // A layer below hands up a descriptor of its own (as the async
    // conversion does with its work blocks) carrying `frame` in `area`.
    void indicateBelow(pktDesc& below, uint8_t* area, uint32_t size, const std::vector<uint8_t>& frame) {
        std::copy(frame.begin(), frame.end(), area);
        below.data = area;
        below.bufSize = size;
        below.dataLen = uint32_t(frame.size());
        below.status = ISDN_CAUSE_OK;
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_RECV_DONE;
        ev.cause = ISDN_CAUSE_OK;
        isdnEventSetPacket(&ev, &below);
        tapiCallbackHandler(&ev, l_);
    }
    CoVc* vc_ = nullptr;
    uint32_t line_ = 0;
    TapiLink* l_ = nullptr;
};

struct LengthCase {
    std::vector<size_t> buffers;
    NDIS_STATUS status;
    size_t sent; // bytes that went down
};

class SendLengths : public DataTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(SendLengths, LengthDecides) {
    std::vector<std::vector<uint8_t>> bufs;
    for (size_t n : GetParam().buffers)
        bufs.push_back(bytes(n));
    NDIS_PACKET* p = proxy().makePacket(bufs);
    proxy().send(vc_, p);
    lower().pump();
    EXPECT_EQ(statusOf(p), GetParam().status);
    auto sent = lower().sentData(line_);
    if (GetParam().sent) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].size(), GetParam().sent);
    } else {
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(l_->stats.TotalPacketsTxERR, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Proxy, SendLengths,
                         testing::Values(LengthCase{{1536}, NDIS_STATUS_SUCCESS, 1536},
                                         LengthCase{{1}, NDIS_STATUS_SUCCESS, 1},
                                         LengthCase{{1537}, NDIS_STATUS_INVALID_PACKET, 0},
                                         LengthCase{{0}, NDIS_STATUS_INVALID_PACKET, 0},
                                         LengthCase{{}, NDIS_STATUS_INVALID_PACKET, 0},
                                         LengthCase{{1000, 1000}, NDIS_STATUS_SUCCESS, 1536},
                                         LengthCase{{10, 20, 30}, NDIS_STATUS_SUCCESS, 60}));

TEST_F(DataTest, ChainedPacketIsCopiedAndPaddedWithZeros) {
    lower().setAutoSendDone(false);
    NDIS_PACKET* p = proxy().makePacket({bytes(10, 1), bytes(20, 2)});
    proxy().send(vc_, p);
    auto sends = lower().callsOf(Entry::Send);
    ASSERT_EQ(sends.size(), 1u);
    pktDesc* d = sends[0].packet;
    EXPECT_EQ(d, &l_->localSendPkts[0]);
    EXPECT_EQ(d->bufSize, 1536u);
    EXPECT_EQ(d->dataLen, 30u);
    for (size_t i = 30; i < 1536; ++i)
        ASSERT_EQ(d->data[i], 0) << i;
    auto expect = bytes(10, 1);
    auto second = bytes(20, 2);
    expect.insert(expect.end(), second.begin(), second.end());
    EXPECT_EQ(sends[0].data, expect);
    lower().completeSend(line_);
    lower().pump();
    EXPECT_EQ(statusOf(p), NDIS_STATUS_SUCCESS);
}

TEST_F(DataTest, UnmappedBuffersFailThePacket) {
    NDIS_PACKET* one = proxy().makePacketWithUnmapped({std::nullopt});
    NDIS_PACKET* chained = proxy().makePacketWithUnmapped({std::nullopt, bytes(10)});
    proxy().send(vc_, {one, chained});
    lower().pump();
    EXPECT_EQ(statusOf(one), NDIS_STATUS_FAILURE);
    EXPECT_EQ(statusOf(chained), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace().contains("Send, Ndis...Buffer...Safe Resources missing!"));
    EXPECT_TRUE(trace().contains("Send, Ndis...Buffer...Safe's Resources missing!"));
    // Both descriptors are free again.
    EXPECT_EQ(l_->sendPkts[0].dataLen, 0u);
    EXPECT_EQ(l_->localSendPkts[0].dataLen, 0u);
    EXPECT_EQ(l_->stats.TotalPacketsTxERR, 2u);
}

TEST_F(DataTest, DescriptorsRunOutAtTenAndThree) {
    lower().setAutoSendDone(false);
    std::vector<NDIS_PACKET*> singles, chained;
    for (int i = 0; i < 11; ++i)
        singles.push_back(proxy().makePacket({bytes(50, uint8_t(i))}));
    for (int i = 0; i < 4; ++i)
        chained.push_back(proxy().makePacket({bytes(5), bytes(6)}));
    proxy().send(vc_, singles);
    proxy().send(vc_, chained);
    EXPECT_EQ(statusOf(singles[10]), NDIS_STATUS_FAILURE);
    EXPECT_EQ(statusOf(chained[3]), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace().contains("internal error - no free packets !!"));
    EXPECT_TRUE(trace().contains("internal error - no free local packets !!"));
    EXPECT_EQ(l_->NumTxQueued, 13);
    EXPECT_EQ(proxy().sendCompletions.size(), 2u);
    // Completions come back in the order of sending.
    while (lower().completeSend(line_)) {
    }
    lower().pump();
    ASSERT_EQ(proxy().sendCompletions.size(), 15u);
    std::vector<NDIS_PACKET*> order;
    for (auto& c : proxy().sendCompletions)
        if (c.status == NDIS_STATUS_SUCCESS) order.push_back(c.packet);
    std::vector<NDIS_PACKET*> expect(singles.begin(), singles.begin() + 10);
    expect.insert(expect.end(), chained.begin(), chained.begin() + 3);
    EXPECT_EQ(order, expect);
    EXPECT_EQ(l_->NumTxQueued, 0);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(l_->sendPkts[i].sequence, i);
    EXPECT_EQ(l_->stats.TotalPacketsTxOK, 13u);
    EXPECT_EQ(adapter_->stats.TotalPacketsTxOK, 13u);
}

struct StateCase {
    uint32_t state;
    const char* trace;
};

class SendOutsideConnected : public DataTest, public testing::WithParamInterface<StateCase> {};

TEST_P(SendOutsideConnected, CompletesClosed) {
    uint32_t saved = l_->CallState;
    l_->CallState = GetParam().state;
    NDIS_PACKET* p = proxy().makePacket({bytes(20)});
    proxy().send(vc_, p);
    EXPECT_EQ(statusOf(p), NDIS_STATUS_CLOSED);
    EXPECT_TRUE(trace().contains(GetParam().trace));
    EXPECT_TRUE(lower().callsOf(Entry::Send).empty());
    l_->CallState = saved;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, SendOutsideConnected,
    testing::Values(StateCase{LINECALLSTATE_HANGUP, "skip send during DISCONNECT !!"},
                    StateCase{LINECALLSTATE_DROP, "skip send during DISCONNECT !!"},
                    StateCase{LINECALLSTATE_DISCONNECTED, "skip send during DISCONNECT !!"},
                    StateCase{LINECALLSTATE_PROCEEDING, "not in CONNECTED state (0x200) !!"},
                    StateCase{LINECALLSTATE_IDLE, "not in CONNECTED state (0x1) !!"}));

TEST_F(DataTest, SendRefusedBelowFailsOnlyThatPacket) {
    lower().setAutoSendDone(false);
    NDIS_PACKET* a = proxy().makePacket({bytes(10)});
    NDIS_PACKET* b = proxy().makePacket({bytes(11)});
    NDIS_PACKET* c = proxy().makePacket({bytes(12)});
    lower().queueResult(Entry::Send, 0);
    lower().queueResult(Entry::Send, 2);
    proxy().send(vc_, {a, b, c});
    EXPECT_EQ(statusOf(b), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace().contains("ret 2"));
    EXPECT_EQ(l_->NumTxQueued, 2);
    lower().completeSend(line_);
    lower().completeSend(line_);
    lower().pump();
    EXPECT_EQ(statusOf(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statusOf(c), NDIS_STATUS_SUCCESS);
}

TEST_F(DataTest, SendDoneWithAnErrorCauseFailsThePacket) {
    lower().setAutoSendDone(false);
    NDIS_PACKET* a = proxy().makePacket({bytes(10)});
    NDIS_PACKET* b = proxy().makePacket({bytes(10)});
    proxy().send(vc_, {a, b});
    lower().completeSend(line_, ISDN_CAUSE_FAILURE);
    lower().completeSend(line_, ISDN_CAUSE_SHUTDOWN);
    lower().pump();
    EXPECT_EQ(statusOf(a), NDIS_STATUS_FAILURE);
    EXPECT_EQ(statusOf(b), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(trace().contains("cause 0x2100000"));
    EXPECT_TRUE(trace().contains("returned after drop"));
    EXPECT_EQ(l_->stats.TotalPacketsTxERR, 2u);
    EXPECT_EQ(l_->stats.TotalPacketsTxOK, 0u);
}

// The layer below may report the line idle before it hands back the frames
// still out ("IDLE before SEND_DONE"). The release of the VC fails every
// packet still pending, once, in the order sent and on the VC it was sent
// on; the frames' late SEND_DONEs complete nothing a second time.
struct LateSendDoneCase {
    const char* name;
    bool incoming; // the call manager releases its own VC; else the client deletes its VC
};

class LateSendDone : public ProxyTest, public testing::WithParamInterface<LateSendDoneCase> {};

TEST_P(LateSendDone, PacketsPendingAtTheReleaseFailOnce) {
    openWithSaps();
    uint32_t line = 0;
    CoVc* vc = nullptr;
    if (GetParam().incoming) {
        proxy().incomingAnswer = IncomingAnswer::Accept;
        vc = connectIncoming(line);
    } else {
        vc = connectOutgoing(&line);
    }
    ASSERT_NE(vc, nullptr);
    TapiLink* l = link(line);
    ASSERT_EQ(l->CallState, LINECALLSTATE_CONNECTED);
    lower().setAutoSendDone(false);
    NDIS_PACKET* one = proxy().makePacket({bytes(10)});
    NDIS_PACKET* chained = proxy().makePacket({bytes(10), bytes(20)});
    proxy().send(vc, {one, chained});
    ASSERT_EQ(lower().sendingCount(line), 2u);
    // The layer below keeps the frames and hangs up only when told IDLE.
    std::deque<pktDesc*> held;
    held.swap(lower().line(line).sending);
    lower().line(line).inCall = false;
    proxy().closeCall(vc);
    lower().pump();
    ASSERT_EQ(l->CallState, LINECALLSTATE_DROP);
    lower().post(line, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    lower().pump();
    EXPECT_TRUE(trace().contains("IDLE before SEND_DONE"));
    EXPECT_EQ(proxy().count(Ev::CloseCallComplete), 1u);
    if (!GetParam().incoming) {
        EXPECT_TRUE(proxy().sendCompletions.empty()) << "the client's VC is still there";
        EXPECT_EQ(proxy().deleteVc(vc), NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(vc->deleted);
    ASSERT_EQ(proxy().sendCompletions.size(), 2u);
    EXPECT_EQ(proxy().sendCompletions[0].packet, one);
    EXPECT_EQ(proxy().sendCompletions[1].packet, chained);
    for (auto& c : proxy().sendCompletions) {
        EXPECT_EQ(c.status, NDIS_STATUS_FAILURE);
        EXPECT_EQ(c.vc, vc);
    }
    EXPECT_EQ(l->NumTxQueued, 0);
    EXPECT_EQ(l->pendHead, nullptr);
    EXPECT_EQ(l->stats.TotalPacketsTxERR, 2u);
    EXPECT_TRUE(trace().contains("not returned, completed with FAILURE"));

    for (pktDesc* d : held) {
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_SEND_DONE;
        ev.cause = ISDN_CAUSE_SHUTDOWN;
        isdnEventSetPacket(&ev, d);
        tapiCallbackHandler(&ev, l);
    }
    EXPECT_EQ(proxy().sendCompletions.size(), 2u);
    EXPECT_EQ(l->stats.TotalPacketsTxERR, 2u);
}

INSTANTIATE_TEST_SUITE_P(Proxy, LateSendDone,
                         testing::Values(LateSendDoneCase{"ClientVc", false},
                                         LateSendDoneCase{"IncomingVc", true}),
                         [](const testing::TestParamInfo<LateSendDoneCase>& i) {
                             return std::string(i.param.name);
                         });

// ---- a lower layer that completes the send before IfSend returns
// --------------------------------------------

namespace {

struct Overtaking {
    static inline uint32_t cause = ISDN_CAUSE_OK;
    static inline TapiLink* link = nullptr;
    static inline std::vector<pktDesc*> held;
    static inline bool completeNow = true;
    static uint32_t ifSend(LineID, pktDesc* d) {
        if (!completeNow) {
            held.push_back(d);
            return 0;
        }
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_SEND_DONE;
        ev.cause = cause;
        isdnEventSetPacket(&ev, d);
        tapiCallbackHandler(&ev, link);
        return 0;
    }
};

} // namespace

TEST_F(DataTest, CompletionThatOvertakesTheSendKeepsItsStatus) {
    LayerIf patched = *adapter_->lower;
    patched.IfSend = Overtaking::ifSend;
    const LayerIf* saved = adapter_->lower;
    adapter_->lower = &patched;
    Overtaking::link = l_;
    for (uint32_t cause : {ISDN_CAUSE_OK, ISDN_CAUSE_FAILURE}) {
        Overtaking::cause = cause;
        proxy().sendCompletions.clear();
        uint32_t okBefore = l_->stats.TotalPacketsTxOK, errBefore = l_->stats.TotalPacketsTxERR;
        NDIS_PACKET* p = proxy().makePacket({bytes(40)});
        proxy().send(vc_, p);
        ASSERT_EQ(proxy().sendCompletions.size(), 1u);
        EXPECT_EQ(proxy().sendCompletions[0].status,
                  cause == ISDN_CAUSE_OK ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE);
        // Counted once, as what it was.
        EXPECT_EQ(l_->stats.TotalPacketsTxOK - okBefore, cause == ISDN_CAUSE_OK ? 1u : 0u);
        EXPECT_EQ(l_->stats.TotalPacketsTxERR - errBefore, cause == ISDN_CAUSE_OK ? 0u : 1u);
        EXPECT_EQ(l_->NumTxQueued, 0);
        EXPECT_EQ(l_->sendPkts[0].dataLen, 0u);
        EXPECT_EQ(l_->pendHead, nullptr);
    }
    adapter_->lower = saved;
}

// Two senders on one line: each completion finds its own packet, whatever
// order the layer below completes them in.
TEST_F(DataTest, CompletionsFindTheirOwnPackets) {
    LayerIf patched = *adapter_->lower;
    patched.IfSend = Overtaking::ifSend;
    const LayerIf* saved = adapter_->lower;
    adapter_->lower = &patched;
    Overtaking::link = l_;
    Overtaking::completeNow = false;
    Overtaking::held.clear();
    NDIS_PACKET* a = proxy().makePacket({bytes(10, 1)});
    NDIS_PACKET* b = proxy().makePacket({bytes(20, 2)});
    NDIS_PACKET* c = proxy().makePacket({bytes(30, 3), bytes(3)});
    proxy().send(vc_, a);
    proxy().send(vc_, {b, c});
    ASSERT_EQ(Overtaking::held.size(), 3u);
    auto done = [&](pktDesc* d, uint32_t cause) {
        IsdnEvent ev{};
        ev.event = ISDN_EVENT_SEND_DONE;
        ev.cause = cause;
        isdnEventSetPacket(&ev, d);
        tapiCallbackHandler(&ev, l_);
    };
    done(Overtaking::held[1], ISDN_CAUSE_FAILURE); // b
    done(Overtaking::held[2], ISDN_CAUSE_OK);      // c
    done(Overtaking::held[0], ISDN_CAUSE_OK);      // a
    EXPECT_EQ(statusOf(a), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(statusOf(b), NDIS_STATUS_FAILURE);
    EXPECT_EQ(statusOf(c), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(proxy().sendCompletions.size(), 3u);
    EXPECT_EQ(proxy().sendCompletions[0].packet, b);
    EXPECT_EQ(l_->stats.TotalTxBytes, 10u + 33u);
    // A stray completion of a free descriptor completes nothing.
    done(Overtaking::held[0], ISDN_CAUSE_OK);
    EXPECT_EQ(proxy().sendCompletions.size(), 3u);
    EXPECT_TRUE(trace().contains("list empty !!"));
    Overtaking::completeNow = true;
    adapter_->lower = saved;
}

// ---- receive
// --------------------------------------------------------------------------------------------------

TEST_F(DataTest, ReceiveLengthsAndReturn) {
    struct {
        size_t length;
        bool indicated;
    } cases[] = {{1535, true}, {1, true}, {1536, false}, {0, false}};
    for (auto& c : cases) {
        proxy().received.clear();
        uint32_t errors = l_->stats.TotalPacketsRxERR;
        // The biggest buffer is lent first; the recording layer fills the oldest.
        if (c.length) {
            ASSERT_TRUE(lower().receive(line_, bytes(c.length)));
        } else {
            // An empty frame: the oldest lent buffer comes back with nothing in it.
            auto& lent = lower().line(line_).lent;
            pktDesc* d = lent.front();
            lent.pop_front();
            d->dataLen = 0;
            IsdnEvent ev{};
            ev.event = ISDN_EVENT_RECV_DONE;
            ev.cause = ISDN_CAUSE_OK;
            isdnEventSetPacket(&ev, d);
            lower().post(line_, ev);
        }
        lower().pump();
        EXPECT_EQ(proxy().received.size(), c.indicated ? 1u : 0u) << c.length;
        EXPECT_EQ(l_->stats.TotalPacketsRxERR - errors, c.indicated ? 0u : 1u) << c.length;
        if (c.indicated) {
            EXPECT_EQ(proxy().received[0].data, bytes(c.length));
            EXPECT_EQ(proxy().received[0].status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(lower().lentCount(line_), 12u);
            proxy().returnPacket(proxy().received[0].packet);
        }
        EXPECT_EQ(lower().lentCount(line_), 13u) << c.length;
    }
    EXPECT_TRUE(trace().contains("Invalid packet length 1536"));
    EXPECT_EQ(l_->stats.TotalPacketsRxOK, 2u);
    EXPECT_EQ(l_->stats.TotalRxBytes, 1536u);
    EXPECT_EQ(platform::coLiveDescriptors(), 0u);
}

TEST_F(DataTest, ReceiveWithoutPacketsOrBuffersLendsTheDescriptorAgain) {
    for (auto kind : {platform::CoPoolKind::Packet, platform::CoPoolKind::Buffer}) {
        proxy().received.clear();
        platform::coFailNextDescriptors(kind, 1);
        ASSERT_TRUE(lower().receive(line_, bytes(100)));
        lower().pump();
        EXPECT_TRUE(proxy().received.empty());
        EXPECT_EQ(lower().lentCount(line_), 13u);
    }
    EXPECT_TRUE(trace().contains("NdisAllocatePacket Error=0xc000009a"));
    EXPECT_TRUE(trace().contains("Out of NDIS buffer"));
    EXPECT_EQ(platform::coLiveDescriptors(), 0u);
}

TEST_F(DataTest, ShutdownReturnsKeepTheBuffersUntilTheNextConnect) {
    ASSERT_TRUE(lower().receive(line_, bytes(64)));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 1u);
    // The line drops: the twelve lent buffers come back with SHUTDOWN and stay.
    lower().setResult(Entry::Disc, 0);
    proxy().closeCall(vc_);
    lower().pump();
    EXPECT_EQ(lower().lentCount(line_), 0u);
    EXPECT_TRUE(trace().contains("returned after drop"));
    // The packet NDIS still holds comes back after the close: with no VC any
    // more it is still lent down (the next call of the line finds it there).
    proxy().returnPacket(proxy().received[0].packet);
    proxy().received[0].packet = nullptr;
    EXPECT_EQ(lower().lentCount(line_), 1u);
    EXPECT_EQ(proxy().deleteVc(vc_), NDIS_STATUS_SUCCESS);
    vc_ = nullptr;
    // The next call's connect lends the other twelve; that one is not lent twice.
    uint32_t line = 0;
    vc_ = connectOutgoing(&line);
    ASSERT_EQ(line, line_);
    const auto& lent = lower().line(line_).lent;
    EXPECT_EQ(lent.size(), 13u);
    for (const pktDesc& d : l_->recvPkts)
        EXPECT_EQ(std::count(lent.begin(), lent.end(), &d), 1) << &d - l_->recvPkts;
}

// A packet NDIS still holds when its call ends and the next call connects:
// its descriptor stays with NDIS (not lent to the new call, whose data would
// overwrite the packet) until it is returned, and is lent down then.
TEST_F(DataTest, HeldPacketIsNotLentToTheNextCall) {
    const std::vector<uint8_t> first = bytes(64, 3);
    ASSERT_TRUE(lower().receive(line_, first));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 1u);
    NDIS_PACKET* held = proxy().received[0].packet;
    const pktDesc* d = &l_->recvPkts[0]; // the biggest buffer, lent first, filled first
    ASSERT_TRUE(std::equal(first.begin(), first.end(), d->data));
    lower().setResult(Entry::Disc, 0);
    proxy().closeCall(vc_);
    lower().pump();
    EXPECT_EQ(proxy().deleteVc(vc_), NDIS_STATUS_SUCCESS);
    uint32_t line = 0;
    vc_ = connectOutgoing(&line);
    ASSERT_EQ(line, line_);
    const auto& lent = lower().line(line_).lent;
    EXPECT_EQ(lent.size(), 12u);
    EXPECT_EQ(std::count(lent.begin(), lent.end(), d), 0);
    const std::vector<uint8_t> second = bytes(64, 99);
    ASSERT_TRUE(lower().receive(line_, second));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 2u);
    EXPECT_EQ(proxy().received[1].data, second);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), d->data));
    // Returned during the new call, it is lent down again, once.
    proxy().returnPacket(held);
    proxy().received[0].packet = nullptr;
    EXPECT_EQ(std::count(lent.begin(), lent.end(), d), 1);
    EXPECT_EQ(lent.size(), 12u);
    proxy().returnPacket(proxy().received[1].packet);
    proxy().received[1].packet = nullptr;
    EXPECT_EQ(lent.size(), 13u);
    for (const pktDesc& x : l_->recvPkts)
        EXPECT_EQ(std::count(lent.begin(), lent.end(), &x), 1) << &x - l_->recvPkts;
}

// A second connect of a connected call is refused and disconnected below; it
// lends down only the descriptors the layers below do not hold already (a
// descriptor queued twice below would make their queue point into itself).
TEST_F(DataTest, SecondConnectLendsNoDescriptorTwice) {
    ASSERT_TRUE(lower().receive(line_, bytes(64)));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 1u);
    ASSERT_EQ(lower().lentCount(line_), 12u);
    lower().line(line_).inCall = false; // the layer below keeps what it holds
    lower().connect(line_);
    lower().pump();
    EXPECT_TRUE(trace().contains("skip CONNECTED from `CST_0x100`"));
    EXPECT_TRUE(trace().contains("12 buffers still lent"));
    // The one NDIS holds is not lent either; it goes down when it comes back.
    const auto& lent = lower().line(line_).lent;
    EXPECT_EQ(lent.size(), 12u);
    proxy().returnPacket(proxy().received[0].packet);
    proxy().received[0].packet = nullptr;
    EXPECT_EQ(lent.size(), 13u);
    for (const pktDesc& d : l_->recvPkts)
        EXPECT_EQ(std::count(lent.begin(), lent.end(), &d), 1) << &d - l_->recvPkts;
    lower().line(line_).inCall = true;
}

TEST_F(DataTest, ReceiveOnALineWithoutVcCountsAnError) {
    NDIS_HANDLE vc = l_->NdisVcHandle;
    l_->NdisVcHandle = nullptr;
    ASSERT_TRUE(lower().receive(line_, bytes(64)));
    lower().pump();
    EXPECT_TRUE(proxy().received.empty());
    EXPECT_TRUE(trace().contains("Packet recvd on disconnected channel"));
    EXPECT_EQ(l_->stats.TotalPacketsRxERR, 1u);
    EXPECT_EQ(lower().lentCount(line_), 13u);
    l_->NdisVcHandle = vc;
}

TEST_F(DataTest, ReturnedPacketWithStolenReservedAreaIsFoundByItsAddress) {
    ASSERT_TRUE(lower().receive(line_, bytes(64)));
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 1u);
    NDIS_PACKET* p = proxy().received[0].packet;
    std::memset(p->MiniportReservedEx, 0, sizeof p->MiniportReservedEx);
    proxy().returnPacket(p);
    EXPECT_TRUE(trace().contains("wmpReturnPacket - Wmp reserved information are stolen from packet"));
    EXPECT_TRUE(trace().contains("found pkt #0"));
    EXPECT_EQ(lower().lentCount(line_), 13u);
}

// A returned packet whose reserved area lost part of what the indication
// put there: the line and descriptor are restored from what is left.
TEST_F(DataTest, ReturnedPacketRestoresItsLineOrDescriptor) {
    struct Case {
        bool keepDesc, keepLine;
        const char* trace;
    };
    const Case cases[] = {
        {true, false, "wmpReturnPacket - Adapter 3 found Line"},
        {false, true, "found pkt #"},
        {false, false, "found pkt #"},
    };
    for (const Case& c : cases) {
        trace().lines.clear();
        ASSERT_TRUE(lower().receive(line_, bytes(64)));
        lower().pump();
        ASSERT_FALSE(proxy().received.empty());
        NDIS_PACKET* p = proxy().received.back().packet;
        auto* r = reinterpret_cast<TapiRecvReserved*>(p->MiniportReservedEx);
        if (!c.keepDesc) r->desc = nullptr;
        if (!c.keepLine) r->line = 0xFFFFFFFF;
        proxy().returnPacket(p);
        proxy().received.back().packet = nullptr;
        EXPECT_TRUE(trace().contains("Wmp reserved information are stolen from packet")) << c.trace;
        EXPECT_TRUE(trace().contains(c.trace)) << c.trace << "\n" << trace().dump();
        EXPECT_FALSE(trace().contains("cannot restore")) << c.trace;
        EXPECT_EQ(lower().lentCount(line_), 13u) << c.trace;
    }
}

// A layer below may hand up a descriptor of its own (the async conversion
// decodes frames into its work blocks): it is indicated like the line's own
// and lent down again when NDIS returns the packet. A returned packet whose
// descriptor no longer describes the returned buffer is not lent down.
TEST_F(DataTest, ReceiveDoneOfALowerLayersDescriptorGoesUpAndBackDown) {
    // Static: the call's close in TearDown hands back what is still lent.
    static uint8_t data[2][64];
    static pktDesc descs[2];
    static uint8_t other[64];
    for (bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "descriptor moved" : "descriptor kept");
        trace().lines.clear();
        proxy().received.clear();
        pktDesc& below = descs[moved];
        const std::vector<uint8_t> frame = bytes(40, 5);
        indicateBelow(below, data[moved], sizeof data[moved], frame);
        ASSERT_EQ(proxy().received.size(), 1u) << trace().dump();
        EXPECT_EQ(proxy().received[0].data, frame);
        EXPECT_FALSE(trace().contains("unknown descriptor"));
        const size_t lent = lower().lentCount(line_);
        if (moved) below.data = other;
        proxy().returnPacket(proxy().received[0].packet);
        proxy().received[0].packet = nullptr;
        if (!moved) {
            EXPECT_EQ(lower().lentCount(line_), lent + 1);
            EXPECT_EQ(lower().calls.back().packet, &below);
            EXPECT_EQ(below.dataLen, 0u);
        } else {
            EXPECT_EQ(lower().lentCount(line_), lent);
            EXPECT_TRUE(trace().contains("Wmp reserved information are stolen from packet"));
            EXPECT_TRUE(trace().contains("cannot restore"));
        }
    }
}

// NDIS returns a packet only after the line's next call has connected. One
// of the line's own descriptors was not lent at that connect, and a layer
// below keeps its own block out of use until it comes back (the new call's
// frame arrives in another of its blocks): the late return lends the
// descriptor down once, and leaves the new call's frame alone.
TEST_F(DataTest, PacketReturnedAfterTheNextConnectLeavesTheNewCallsDescriptor) {
    // Static: the call's close in TearDown hands back what is still lent.
    static uint8_t data[2][64];
    static pktDesc below, belowNext;
    for (bool own : {true, false}) {
        SCOPED_TRACE(own ? "the line's own descriptor" : "a layer below's descriptor");
        // Indicates a frame of `seed` in the current call; the descriptor
        // that carries it.
        auto indicate = [&](uint8_t seed) -> pktDesc* {
            const std::vector<uint8_t> frame = bytes(40, seed);
            if (own) {
                EXPECT_TRUE(lower().receive(line_, frame));
                lower().pump();
            } else if (seed == 3) {
                indicateBelow(below, data[0], sizeof data[0], frame);
            } else {
                indicateBelow(belowNext, data[1], sizeof data[1], frame);
            }
            if (proxy().received.empty() || proxy().received.back().data != frame) return nullptr;
            return reinterpret_cast<TapiRecvReserved*>(proxy().received.back().packet->MiniportReservedEx)->desc;
        };
        auto timesLent = [&](const pktDesc* d) {
            const auto& lent = lower().line(line_).lent;
            return std::count(lent.begin(), lent.end(), d);
        };
        proxy().received.clear();
        pktDesc* d = indicate(3);
        ASSERT_NE(d, nullptr);
        NDIS_PACKET* late = proxy().received.back().packet;
        proxy().received.back().packet = nullptr;

        lower().setResult(Entry::Disc, 0);
        proxy().closeCall(vc_);
        lower().pump();
        ASSERT_EQ(proxy().deleteVc(vc_), NDIS_STATUS_SUCCESS);
        uint32_t line = 0;
        vc_ = connectOutgoing(&line);
        ASSERT_EQ(line, line_);
        pktDesc* next = indicate(9);
        ASSERT_NE(next, nullptr);
        if (own) {
            // NDIS still holds the line's descriptor: the new call's frame
            // arrives in another one, and the late return lends it down once.
            ASSERT_NE(next, d);
            const size_t lent = lower().lentCount(line_);
            proxy().returnPacket(late);
            EXPECT_EQ(lower().lentCount(line_), lent + 1);
            EXPECT_EQ(timesLent(d), 1);
            EXPECT_EQ(next->dataLen, 40u) << "the new call's frame is still there";
            proxy().returnPacket(proxy().received.back().packet);
            proxy().received.back().packet = nullptr;
            EXPECT_EQ(lower().lentCount(line_), lent + 2);
            EXPECT_EQ(timesLent(next), 1);
            continue;
        }
        ASSERT_EQ(next, &belowNext);
        const size_t lent = lower().lentCount(line_);

        proxy().returnPacket(late);
        EXPECT_EQ(lower().lentCount(line_), lent + 1);
        EXPECT_EQ(timesLent(d), 1);
        EXPECT_EQ(belowNext.dataLen, 40u) << "the new call's frame is still there";

        proxy().returnPacket(proxy().received.back().packet);
        proxy().received.back().packet = nullptr;
        EXPECT_EQ(lower().lentCount(line_), lent + 2);
        EXPECT_EQ(timesLent(&belowNext), 1);
    }
}

// A layer below's block that comes back while it has no way down (the
// layers below refuse it between calls, or hand it up with SHUTDOWN when
// the call ends) is its owner's still: it goes down at the line's next
// connect, once, however often it came back.
TEST_F(DataTest, LayerBelowsBlockWithoutAWayDownGoesDownAtTheNextConnect) {
    // Static: the call's close in TearDown hands back what is still lent.
    static uint8_t data[2][64];
    static pktDesc below[2];
    indicateBelow(below[0], data[0], sizeof data[0], bytes(40, 3));
    ASSERT_EQ(proxy().received.size(), 1u);
    NDIS_PACKET* late = proxy().received.back().packet;
    proxy().received.back().packet = nullptr;

    lower().setResult(Entry::Disc, 0);
    proxy().closeCall(vc_);
    lower().pump();
    ASSERT_EQ(proxy().deleteVc(vc_), NDIS_STATUS_SUCCESS);
    // Between the calls the layers below take nothing.
    lower().setResult(Entry::Recv, LAYER_BAD_STATE);
    proxy().returnPacket(late);
    // Another one comes back without data as the call below ends.
    below[1].data = data[1];
    below[1].bufSize = sizeof data[1];
    below[1].dataLen = 0;
    below[1].status = ISDN_CAUSE_SHUTDOWN;
    IsdnEvent ev{};
    ev.event = ISDN_EVENT_RECV_DONE;
    ev.cause = ISDN_CAUSE_SHUTDOWN;
    isdnEventSetPacket(&ev, &below[1]);
    tapiCallbackHandler(&ev, l_);
    tapiCallbackHandler(&ev, l_); // twice: kept once
    EXPECT_EQ(lower().lentCount(line_), 0u);

    lower().setResult(Entry::Recv, 0);
    uint32_t line = 0;
    vc_ = connectOutgoing(&line);
    ASSERT_EQ(line, line_);
    const auto& lent = lower().line(line_).lent;
    EXPECT_EQ(std::count(lent.begin(), lent.end(), &below[0]), 1);
    EXPECT_EQ(std::count(lent.begin(), lent.end(), &below[1]), 1);
    EXPECT_EQ(lent.size(), size_t(kTapiRecvPkts) + 2);
}
