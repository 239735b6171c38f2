// The PPP filter layer stacked on the shorthold layer of a dialling end: the
// link parameters that the filter takes from the LCP negotiation shape the
// shorthold frames the client sends on the idle call.
#include "ppp/ppp_if.h"
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const uint8_t kAddrA[6] = {0x40, 0x00, 0x0A, 0x0A, 0x0A, 0x0A};

// The local PPP engine's side above the filter.
struct Engine {
    std::vector<std::vector<uint8_t>> received;
    std::vector<uint32_t> events;
    cbContext cb(uint64_t mask = 0x7FFF) { return cbContext{this, mask, &Engine::handler}; }
    static void handler(IsdnEvent* ev, void* ctx) {
        auto* e = static_cast<Engine*>(ctx);
        e->events.push_back(ev->event);
        pktDesc* p = isdnEventPacket(ev);
        if (ev->event == ISDN_EVENT_RECV_DONE && p && p->dataLen) e->received.emplace_back(p->data, p->data + p->dataLen);
    }
};

std::vector<uint8_t> lcp(uint8_t code, uint8_t id, std::vector<uint8_t> options) {
    std::vector<uint8_t> f = {0xFF, 0x03, 0xC0, 0x21, code, id, 0, uint8_t(4 + options.size())};
    f.insert(f.end(), options.begin(), options.end());
    return f;
}
std::vector<uint8_t> magic(uint32_t v) {
    return {5, 6, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
std::vector<uint8_t> withOptions(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
const std::vector<uint8_t> kPfcAcfc = {7, 2, 8, 2};

class PppOverShorthold : public ShTest {
protected:
    void SetUp() override {
        ShTest::SetUp();
        a_ = &end(0, 1, "5551000", "ShortholdMode = dword:1\nShortholdTime = dword:2");
        const LayerIf* lif = &shCbLayerIf;
        ppp_ = pppInit(nullptr, a_->miniport, a_->rec.hwInfo(), &lif);
        ASSERT_NE(ppp_, nullptr);
        top_ = lif;
        IalDialParam d{};
        d.cb = engine_.cb();
        d.attr = connAttr{0, ISDN_SPEED(27), ISDN_SPEED(27), ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}};
        isdnNumberSet(&d.number, "5552000", nullptr);
        ASSERT_EQ(top_->IfDial(a_->id(0), &d), 0u);
        a_->connectLine(0);
        settle();
        for (int i = 0; i < 4; ++i) ASSERT_EQ(top_->IfRecv(a_->id(0), a_->uppers[0].newDesc(1600)), 0u);
        ConfigNetworkAddressRequest addr{};
        addr.type = CONFIG_NETWORK_ADDRESS;
        std::memcpy(addr.address, kAddrA, 6);
        top_->IfConfig(a_->id(0), reinterpret_cast<ConfigRequest*>(&addr));
    }
    void TearDown() override {
        if (ppp_) pppIfDeinit(ppp_);
        ShTest::TearDown();
    }
    // A frame of the local engine, sent through the filter.
    void local(const std::vector<uint8_t>& f) {
        pktDesc* p = a_->uppers[0].newDesc(f.size());
        std::memcpy(p->data, f.data(), f.size());
        p->dataLen = uint32_t(f.size());
        p->status = ISDN_CAUSE_OK;
        ASSERT_EQ(top_->IfSend(a_->id(0), p), 0u);
        settle();
    }
    // A frame of the peer, arriving on the line.
    void peer(const std::vector<uint8_t>& f) {
        size_t before = engine_.received.size();
        ASSERT_TRUE(a_->arrive(0, f));
        settle();
        ASSERT_EQ(engine_.received.size(), before + 1);
    }
    // Both directions of LCP: each request acknowledged.
    void negotiate(uint8_t id, const std::vector<uint8_t>& localOptions, const std::vector<uint8_t>& peerOptions) {
        peer(lcp(1, id, peerOptions));
        local(lcp(2, id, peerOptions));
        local(lcp(1, id, localOptions));
        peer(lcp(2, id, localOptions));
    }

    ShEnd* a_ = nullptr;
    void* ppp_ = nullptr;
    const LayerIf* top_ = nullptr;
    Engine engine_;
};

// The peer restarts LCP and both sides now leave out address-and-control-field
// and protocol-field compression: the shorthold frames go out with their
// address and control field again, as the peer now expects them, and the
// MRU left out of the new request is the default again.
TEST_F(PppOverShorthold, RenegotiationWithoutCompressionSendsFullHeaders) {
    negotiate(1, withOptions(withOptions(magic(0x11111111), kPfcAcfc), {1, 4, 0x01, 0x28}),
              withOptions(magic(0x22222222), kPfcAcfc));
    ASSERT_TRUE(a_->lineRec(0)->linkParamsValid);
    EXPECT_EQ(a_->lineRec(0)->linkParams.maxSendFrame, 296u);
    EXPECT_EQ(a_->lineRec(0)->linkParams.sendFraming, 0x700u);
    EXPECT_EQ(a_->lineRec(0)->linkParams.recvFraming, 0x700u);

    negotiate(2, magic(0x11111111), magic(0x33333333));
    EXPECT_EQ(a_->lineRec(0)->linkParams.sendFraming, 0x100u);
    EXPECT_EQ(a_->lineRec(0)->linkParams.recvFraming, 0x100u);
    EXPECT_EQ(a_->lineRec(0)->linkParams.maxSendFrame, 1500u); // the MRU left out is the default

    run(3000);
    ASSERT_EQ(a_->state(0), SHCB_SH_REQUESTED);
    auto frames = a_->frames(0);
    ASSERT_GE(frames.size(), 1u);
    const auto& req = frames[0]; // the first, LCP-encapsulated
    ASSERT_EQ(req.size(), 52u);
    EXPECT_EQ(req[0], 0xFF);
    EXPECT_EQ(req[1], 0x03);
    EXPECT_EQ(ShEnd::frameType(req), 1);
    // The local magic number of the negotiation.
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 8, req.begin() + 12), (std::vector<uint8_t>{0x11, 0x11, 0x11, 0x11}));
}

// The stack of the miniport's line (PPP filter over shorthold over the
// conversion layer) on a listening line whose client dials: a dial refused
// below places no call, and the line goes on listening with the records it
// had. The client's dial record takes no RING; a layer that kept it would
// turn every later call away.
TEST_F(ShTest, DialRefusedBelowLeavesTheStackListening) {
    ShEnd& e = end(0, 1, "5551000", "ShortholdMode = dword:1");
    const LayerIf* top = &shCbLayerIf;
    void* ppp = pppInit(nullptr, e.miniport, e.rec.hwInfo(), &top);
    ASSERT_NE(ppp, nullptr);
    Engine engine;
    IalListenParam l{};
    l.cb = engine.cb(ISDN_EVENT_RING | ISDN_EVENT_DISCONNECT | ISDN_EVENT_IDLE);
    l.listenCaps = 0x1;
    ASSERT_EQ(top->IfListen(e.id(0), &l), 0u);

    IalDialParam d{};
    d.cb = engine.cb(0x08007F36); // as the client dials: no RING
    d.attr = connAttr{0, ISDN_SPEED(27), ISDN_SPEED(27), ISDN_BC_DATA, ISDN_PROTO_HDLC_SYNC, {0, 0, 0}};
    isdnNumberSet(&d.number, "5552000", nullptr);
    e.rec.queueResult(RecordingLayer::Entry::Dial, LAYER_NO_LINE);
    EXPECT_EQ(top->IfDial(e.id(0), &d), uint32_t(LAYER_NO_LINE));
    EXPECT_EQ(e.state(0), SHCB_IDLE);

    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;
    uint32_t answer = ISDN_CAUSE_IGNORE;
    e.rec.ring(0, attr, "5552000", "5551000", &answer);
    settle();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    EXPECT_EQ(std::count(engine.events.begin(), engine.events.end(), ISDN_EVENT_RING), 1);
    EXPECT_EQ(e.state(0), SHCB_OFFERING);
    pppIfDeinit(ppp);
}

} // namespace
