// The PPP filter layer over the recording lower layer, with a test top layer
// (the local PPP engine's side) and builders for PPP control frames.
#pragma once

#include "async/sync_if.h"
#include "ppp/ppp_if.h"
#include "tests/async/async_layer_fixture.h"
#include "tests/async/trace_capture.h"

#include <initializer_list>

// A control packet with its protocol field and the address-and-control field.
inline Bytes pppFrame(uint16_t protocol, uint8_t code, uint8_t id, const Bytes& data, bool address = true) {
    Bytes f;
    // Without the address field everything moves up two bytes, so accmOf and lcpLength, which use
    // fixed offsets, can't read such a frame.
    if (address) f = {0xFF, 0x03};
    f.push_back(static_cast<uint8_t>(protocol >> 8));
    f.push_back(static_cast<uint8_t>(protocol));
    // The length covers code, id, the length field itself and the data, but neither protocol nor
    // address: with no data it is 4.
    uint16_t len = static_cast<uint16_t>(4 + data.size());
    f.push_back(code);
    f.push_back(id);
    f.push_back(static_cast<uint8_t>(len >> 8));
    f.push_back(static_cast<uint8_t>(len));
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
inline Bytes opt(uint8_t type, std::initializer_list<uint8_t> data) {
    // The length byte counts the type and itself: four data bytes give 6.
    Bytes o = {type, static_cast<uint8_t>(2 + data.size())};
    o.insert(o.end(), data.begin(), data.end());
    return o;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes accmOpt(uint32_t v) {
    return opt(2, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
inline Bytes mruOpt(uint16_t v) {
    return opt(1, {uint8_t(v >> 8), uint8_t(v)});
}
inline Bytes magicOpt(uint32_t v) {
    return opt(5, {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}
// Each byte is widened before its shift, since a plain int would overflow for a first byte of 0x80
// or more.
inline uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Value of the ACCM option of an LCP frame (with address field), or -1.
inline int64_t accmOf(const Bytes& f) {
    // Options start after two address, two protocol and four header bytes.
    size_t i = 8;
    while (i + 2 <= f.size()) {
        uint8_t len = f[i + 1];
        // A length of 0 would keep the loop on the same option forever.
        if (len < 2) return -1;
        // The wider return type keeps an ACCM of 0xFFFFFFFF apart from -1.
        if (f[i] == 2 && len == 6 && i + 6 <= f.size()) return be32(&f[i + 2]);
        i += len;
    }
    return -1;
}
// Reads bytes 6 and 7 unchecked: the frame needs its address field and at least 8 bytes.
inline uint16_t lcpLength(const Bytes& f) {
    return static_cast<uint16_t>((f[6] << 8) | f[7]);
}

class PppLayerTest : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        lower = std::make_unique<RecordingLayer>(0, 3);
        const LayerIf* li = lower->layerIf();
        // li goes in pointing at the lower layer's table and is used afterwards as the filter's
        // own entry table.
        ctx = pppInit(nullptr, reinterpret_cast<NDIS_HANDLE>(&miniportTag), lower->hwInfo(), &li);
        ASSERT_NE(ctx, nullptr);
        ppp = li;
        top.id = MakeLineID(0, 0);
        // The top layer gives received blocks back through this entry; a test that sets it to null
        // keeps them.
        top.recvEntry = ppp->IfRecv;
    }
    void TearDown() override {
        // ctx is null when the assertion in SetUp failed, and TearDown still runs then. The filter
        // goes before the lower layer it was built on.
        if (ctx) pppIfDeinit(ctx);
        lower.reset();
        PlatformTest::TearDown();
    }
    PppAdapter& adapter() { return *static_cast<PppAdapter*>(ctx); }
    PppLine& line(uint32_t i = 0) { return adapter().line[i]; }

    void dial(uint32_t bearer, uint32_t l = 0) {
        IalDialParam d{};
        d.cb = top.cb();
        d.attr = connAttr{0,
                          ISDN_SPEED(27),
                          ISDN_SPEED(27),
                          bearer,
                          bearer == ISDN_BC_DATA ? ISDN_PROTO_HDLC_SYNC : ISDN_PROTO_V90,
                          {0, 0, 0}};
        ASSERT_EQ(ppp->IfDial(MakeLineID(0, l), &d), 0u);
        lower->connect(l);
        lower->pump();
        ASSERT_EQ(line(l).state, PPP_LINE_CONNECTED);
        // Lends four receive buffers, so frames from the peer have somewhere to land.
        for (int i = 0; i < 4; ++i)
            ASSERT_EQ(ppp->IfRecv(MakeLineID(0, l), pool.make(1600)), 0u);
    }
    // A frame from the peer; returns what the local engine got (empty when swallowed).
    Bytes fromPeer(const Bytes& f, uint32_t l = 0) {
        // The count tells a swallowed frame from a delivered one; if several arrive, only the last
        // is returned.
        size_t before = top.frames.size();
        EXPECT_TRUE(lower->receive(l, f));
        lower->pump();
        if (top.frames.size() == before) return {};
        return top.frames.back();
    }
    // A frame from the local engine; returns the result and what went below.
    uint32_t fromLocal(const Bytes& f, Bytes* below = nullptr, uint32_t l = 0) {
        // Kept until the fixture is destroyed, because the layers may still use the descriptor
        // after IfSend returns. Growing the vector doesn't move the block itself.
        blocks.push_back(std::make_unique<SendBlock>(f));
        size_t before = lower->callsOf(RecordingLayer::Entry::Send).size();
        uint32_t r = ppp->IfSend(MakeLineID(0, l), &blocks.back()->desc);
        // Taken before the pump, so below shows only what IfSend passed down directly, and of
        // several sends the last.
        auto sends = lower->callsOf(RecordingLayer::Entry::Send);
        if (below) *below = sends.size() > before ? sends.back().data : Bytes{};
        lower->pump();
        return r;
    }
    std::vector<RecordingLayer::Call> configs(uint32_t type) {
        std::vector<RecordingLayer::Call> out;
        for (auto& c : lower->callsOf(RecordingLayer::Entry::Config))
            if (c.configType == type) out.push_back(c);
        return out;
    }
    void reconfigure(uint32_t value, uint32_t lineField = 0, uint32_t type = 1, uint32_t* result = nullptr) {
        ConfigValueRequest r{};
        r.type = CONFIG_RECONFIGURE_VALUE;
        r.line = lineField;
        r.name = "YalmoFeatures";
        // The names cross here: the request's value field carries the type, and the new value
        // travels in data.number.
        r.value = type;
        r.length = 4;
        r.data.number = value;
        uint32_t res = ppp->IfConfig(MakeLineID(0, 0), reinterpret_cast<ConfigRequest*>(&r));
        if (result) *result = res;
    }

    // Only its address matters, as a distinct non-null handle.
    int miniportTag = 0;
    std::unique_ptr<RecordingLayer> lower;
    void* ctx = nullptr;
    const LayerIf* ppp = nullptr;
    TopLayer top;
    RecvPool pool;
    std::vector<std::unique_ptr<SendBlock>> blocks;
};
