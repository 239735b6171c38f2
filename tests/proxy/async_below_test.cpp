// The layer over the async conversion layer, which decodes received frames
// into three work blocks of its own and hands them up: NDIS may keep such a
// block past the end of its call.
#include "proxy_fixture.h"

#include "async/async_hdlc.h"
#include "async/sync_if.h"

namespace {

// An LCP configure request with identifier `id`.
std::vector<uint8_t> lcp(uint8_t id) {
    return {0xFF, 0x03, 0xC0, 0x21, 0x01, id, 0x00, 0x04};
}

// The frame in asynchronous HDLC framing (every control character escaped).
std::vector<uint8_t> framed(const std::vector<uint8_t>& body) {
    AsyncEncoder enc{};
    enc.state = ASYNC_ENC_IDLE;
    enc.accm = 0xFFFFFFFF;
    enc.in = body.data();
    enc.inCount = uint32_t(body.size());
    std::vector<uint8_t> area(body.size() * 2 + 16);
    enc.outStart = enc.out = area.data();
    enc.outSize = uint32_t(area.size());
    area.resize(asyncFrameEncode(&enc));
    return area;
}

} // namespace

class AsyncBelowTest : public ProxyTest {
  protected:
    void stackMiddle(const LayerIf** lif) override {
        async_ = asyncInit(config_, mp_, lower_->hwInfo(), lif);
        ASSERT_NE(async_, nullptr);
    }
    void unstackMiddle() override {
        if (async_) asyncIfDeinit(async_);
        async_ = nullptr;
    }
    AsyncLine& asyncLine(uint32_t i) { return static_cast<AsyncAdapter*>(async_)->line[i]; }
    // The descriptor an indicated packet carries.
    static pktDesc* descOf(NDIS_PACKET* p) {
        return reinterpret_cast<TapiRecvReserved*>(p->MiniportReservedEx)->desc;
    }
    // Hands a frame in from the line.
    void receive(uint32_t line, uint8_t id) {
        ASSERT_TRUE(lower().receive(line, framed(lcp(id))));
        lower().pump();
    }
    // The network clears the call and the client closes it.
    void clear(uint32_t line, CoVc* vc) {
        lower().hangUp(line, ISDN_CAUSE_NORMAL);
        lower().pump();
        ASSERT_EQ(proxy().closeCall(vc), NDIS_STATUS_PENDING);
        ASSERT_EQ(link(line)->CallState, LINECALLSTATE_IDLE);
        advanceSeconds(11);
    }
    void* async_ = nullptr;
};

// A frame NDIS still holds when the line's next call connects stays as it
// was while the new call's frames arrive in the other work blocks; returned
// during that call, its block goes back to the async layer and carries the
// new call's frames again.
TEST_F(AsyncBelowTest, FrameHeldByNdisOutlivesTheNextCall) {
    openWithSaps();
    const uint32_t line = 0;
    CoVc* vc = connectIncoming(line);
    ASSERT_NE(vc, nullptr);
    receive(line, 1);
    ASSERT_EQ(asyncLine(line).framing, uint32_t(ASYNC_FRAMING_ASYNC_PPP));
    ASSERT_EQ(proxy().received.size(), 1u);
    NDIS_PACKET* late = proxy().received[0].packet;
    proxy().received[0].packet = nullptr;
    pktDesc* held = descOf(late);
    ASSERT_EQ(std::vector<uint8_t>(held->data, held->data + held->dataLen), lcp(1));
    clear(line, vc);

    vc = connectIncoming(line);
    ASSERT_NE(vc, nullptr);
    for (uint8_t id = 2; id <= 4; ++id)
        receive(line, id);
    // Two work blocks for three frames: the last waits for the held one.
    ASSERT_EQ(proxy().received.size(), 3u);
    EXPECT_EQ(std::vector<uint8_t>(held->data, held->data + held->dataLen), lcp(1))
        << "the old call's frame is untouched";
    for (size_t i = 1; i < 3; ++i)
        EXPECT_NE(descOf(proxy().received[i].packet), held);
    proxy().returnPacket(late);
    lower().pump();
    ASSERT_EQ(proxy().received.size(), 4u);
    EXPECT_EQ(descOf(proxy().received[3].packet), held);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(proxy().received[i].data, lcp(uint8_t(i + 1)));
    clear(line, vc);
}
