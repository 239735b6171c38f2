// An async/sync layer over the recording lower layer, with a test top layer
// that collects the events, lends receive buffers and hands work blocks back.
#pragma once

#include "async/async_hdlc.h"
#include "async/sync_if.h"
#include "tests/support/platform_test.h"
#include "tests/support/recording_layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

using Bytes = std::vector<uint8_t>;

// The layer above: keeps a copy of every event, and the frames of RECV_DONE.
struct TopLayer {
    LineID id = 0;
    uint32_t (*recvEntry)(LineID, pktDesc*) = nullptr;
    std::vector<IsdnEvent> events;
    std::vector<Bytes> frames;      // data of RECV_DONE events with data
    std::vector<pktDesc*> sendDone; // blocks handed back by SEND_DONE
    std::vector<uint32_t> sendDoneCause;
    std::vector<pktDesc*> held; // received blocks not yet returned
    bool holdRecv = false;      // keep received blocks instead of returning them
    uint32_t ringAnswer = ISDN_CAUSE_OK;

    static void handler(IsdnEvent* ev, void* ctx) {
        auto* t = static_cast<TopLayer*>(ctx);
        t->events.push_back(*ev);
        if (ev->event == ISDN_EVENT_RING) ev->cause = t->ringAnswer;
        if (ev->event == ISDN_EVENT_SEND_DONE) {
            t->sendDone.push_back(isdnEventPacket(ev));
            t->sendDoneCause.push_back(ev->cause);
        }
        if (ev->event == ISDN_EVENT_RECV_DONE) {
            pktDesc* p = isdnEventPacket(ev);
            if (p && ev->cause == ISDN_CAUSE_OK && p->dataLen)
                t->frames.emplace_back(p->data, p->data + p->dataLen);
            if (p && ev->cause == ISDN_CAUSE_OK) {
                if (t->holdRecv)
                    t->held.push_back(p);
                else if (t->recvEntry)
                    t->recvEntry(t->id, p);
            }
        }
    }
    cbContext cb(uint64_t mask = 0x08007FFF) { return cbContext{this, mask, &TopLayer::handler}; }
    size_t count(uint32_t event) const {
        size_t n = 0;
        for (const auto& e : events)
            n += e.event == event;
        return n;
    }
    const IsdnEvent* first(uint32_t event) const {
        for (const auto& e : events)
            if (e.event == event) return &e;
        return nullptr;
    }
    int indexOf(uint32_t event) const {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].event == event) return static_cast<int>(i);
        return -1;
    }
};

// Receive buffers the top layer lends (like the NDIS/PROXY layer's 13 descriptors).
struct RecvPool {
    std::vector<std::unique_ptr<pktDesc>> descs;
    std::vector<std::unique_ptr<uint8_t[]>> areas;
    pktDesc* make(uint32_t size) {
        descs.push_back(std::make_unique<pktDesc>());
        areas.push_back(std::make_unique<uint8_t[]>(size));
        pktDesc* p = descs.back().get();
        *p = pktDesc{};
        p->status = ISDN_CAUSE_OK;
        p->bufSize = size;
        p->data = areas.back().get();
        return p;
    }
};

// A send block owning its bytes.
struct SendBlock {
    Bytes bytes;
    pktDesc desc{};
    explicit SendBlock(Bytes b) : bytes(std::move(b)) {
        desc.status = ISDN_CAUSE_OK;
        desc.bufSize = static_cast<uint32_t>(bytes.size());
        desc.dataLen = static_cast<uint32_t>(bytes.size());
        desc.data = bytes.data();
    }
};

class AsyncLayerTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        lower = std::make_unique<RecordingLayer>(0, 2);
        const LayerIf* li = lower->layerIf();
        ctx = asyncInit(reinterpret_cast<NDIS_HANDLE>(0), reinterpret_cast<NDIS_HANDLE>(&miniportTag),
                        lower->hwInfo(), &li);
        ASSERT_NE(ctx, nullptr);
        async = li;
        top.id = MakeLineID(0, 0);
        top.recvEntry = async->IfRecv;
    }
    void TearDown() override {
        if (ctx) asyncIfDeinit(ctx);
        lower.reset();
        PlatformTest::TearDown();
    }

    AsyncLine& line(uint32_t i = 0) { return static_cast<AsyncAdapter*>(ctx)->line[i]; }

    void listen(uint32_t l = 0) {
        IalListenParam rec{};
        rec.cb = top.cb();
        rec.listenCaps = 0xFFFF;
        ASSERT_EQ(async->IfListen(MakeLineID(0, l), &rec), 0u);
    }
    // An incoming call taken with the given attributes, connected.
    void incoming(uint32_t bearer, uint32_t protocol, uint32_t l = 0) {
        listen(l);
        connAttr attr{0, ISDN_SPEED(27), ISDN_SPEED(27), bearer, protocol, {0, 0, 0}};
        lower->ring(l, attr, "4711", "0815");
        lower->pump();
        ASSERT_EQ(line(l).state, ASYNC_LINK_OFFERING);
        IalAcceptParam acc{};
        acc.cb = top.cb();
        acc.attr = attr;
        ASSERT_EQ(async->IfAccept(MakeLineID(0, l), &acc), 0u);
        lower->connect(l);
        lower->pump();
        ASSERT_EQ(line(l).state, ASYNC_LINK_CONNECTED);
    }
    void outgoing(uint32_t bearer, uint32_t protocol, uint32_t l = 0) {
        IalDialParam dial{};
        dial.cb = top.cb();
        dial.attr = connAttr{0, ISDN_SPEED(37), ISDN_SPEED(37), bearer, protocol, {0, 0, 0}};
        isdnNumberSet(&dial.number, "4711", nullptr);
        ASSERT_EQ(async->IfDial(MakeLineID(0, l), &dial), 0u);
        ASSERT_EQ(line(l).state, ASYNC_LINK_DIALING);
        lower->connect(l);
        lower->pump();
        ASSERT_EQ(line(l).state, ASYNC_LINK_CONNECTED);
    }
    // Lends n buffers of the given size down through the layer.
    void lend(int n, uint32_t size = 1600, uint32_t l = 0) {
        for (int i = 0; i < n; ++i)
            ASSERT_EQ(async->IfRecv(MakeLineID(0, l), pool.make(size)), 0u);
    }
    // Bytes of every chunk sent below on a line, concatenated.
    Bytes wire(uint32_t l = 0) {
        Bytes out;
        for (const auto& c : lower->sentData(l))
            out.insert(out.end(), c.begin(), c.end());
        return out;
    }

    int miniportTag = 0;
    std::unique_ptr<RecordingLayer> lower;
    void* ctx = nullptr;
    const LayerIf* async = nullptr;
    TopLayer top;
    RecvPool pool;
};

// Async HDLC frame of a body (reference encoder: every control character escaped).
inline Bytes asyncFrame(const Bytes& body, uint32_t accm = 0xFFFFFFFF) {
    AsyncEncoder enc{};
    enc.state = ASYNC_ENC_IDLE;
    enc.accm = accm;
    enc.in = body.data();
    enc.inCount = static_cast<uint32_t>(body.size());
    Bytes area(body.size() * 2 + 16);
    enc.outStart = enc.out = area.data();
    enc.outSize = static_cast<uint32_t>(area.size());
    uint32_t n = asyncFrameEncode(&enc);
    return Bytes(area.begin(), area.begin() + n);
}
