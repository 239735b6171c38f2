// Two soft V.110 framers face to face over a transparent B channel's byte
// stream (each side's output is the other's input, clocked by reception as on
// a B channel): the start-up through idle blocks, sync frames and the S/X
// handshake to data transfer; start/stop characters and HDLC frames across,
// at every rate; frame search from any bit offset; loss of synchronisation
// and the failed state; and the parameter block's rate and format codes.
#include "prot/lib/softv110.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<SoftV110Channel> makeChannel(uint16_t number, const Bytes& block, uint8_t mode,
                                              uint16_t maxFrame = 2048) {
    auto ch = std::make_unique<SoftV110Channel>();
    ch->number = number;
    ch->max_frame = maxFrame;
    EXPECT_TRUE(v110_setup(ch.get(), block.empty() ? nullptr : block.data(), mode));
    softv110_switch_on(ch.get());
    return ch;
}

// A parameter block: length, a byte, the rate code, the character format,
// one more byte, padding to 6.
Bytes params(uint8_t rateCode, uint8_t format = 0) {
    return Bytes{6, 0, rateCode, format, 0, 0, 0};
}

// The two framers on one channel. A B channel carries 8000 bytes a second,
// one 20 ms tick is 160 bytes: `run` moves that much each way per tick.
struct Link {
    Link(const Bytes& block, uint8_t mode, uint16_t maxFrame = 2048)
        : a(makeChannel(1, block, mode, maxFrame)), b(makeChannel(2, block, mode, maxFrame)) {
        // The line carries idle until the framers answer.
        toA.assign(160, 0xFF);
        toB.assign(160, 0xFF);
    }
    void tick() {
        Bytes outA(toA.size() + 80), outB(toB.size() + 80);
        outA.resize(softv110_process(a.get(), toA.data(), toA.size(), outA.data()));
        outB.resize(softv110_process(b.get(), toB.data(), toB.size(), outB.data()));
        softv110_tick(a.get());
        softv110_tick(b.get());
        if (corruptAtoB) corruptAtoB(outA);
        toB = pace(carryB, outA);
        toA = pace(carryA, outB);
    }
    // Keeps the line at 160 bytes a tick: what a side sends beyond that waits.
    static Bytes pace(Bytes& carry, const Bytes& out) {
        carry.insert(carry.end(), out.begin(), out.end());
        Bytes now(carry.begin(), carry.begin() + long(std::min<size_t>(160, carry.size())));
        carry.erase(carry.begin(), carry.begin() + long(now.size()));
        now.resize(160, 0xFF);
        return now;
    }
    void runUntilData(int maxTicks = 200) {
        for (int i = 0; i < maxTicks && !(a->v110State == 4 && b->v110State == 4); ++i) tick();
    }
    static Bytes drain(SoftV110Channel* ch) {
        Bytes all;
        uint16_t n = 0;
        while (const uint8_t* p = softv110_block(ch, &n)) {
            all.insert(all.end(), p, p + n);
            softv110_block_done(ch);
        }
        return all;
    }

    std::unique_ptr<SoftV110Channel> a, b;
    Bytes toA, toB, carryA, carryB;
    std::function<void(Bytes&)> corruptAtoB;
};

// Sends `data` from A to B in frames of up to `chunk` bytes and collects
// what B's receive blocks deliver.
Bytes sendAsync(Link& l, const Bytes& data, size_t chunk, int maxTicks) {
    Bytes got;
    size_t at = 0;
    for (int i = 0; i < maxTicks && got.size() < data.size(); ++i) {
        if (at < data.size() && softv110_tx_room(l.a.get())) {
            size_t n = std::min(chunk, data.size() - at);
            if (softv110_queue(l.a.get(), data.data() + at, uint16_t(n), nullptr)) at += n;
        }
        l.tick();
        Bytes d = Link::drain(l.b.get());
        got.insert(got.end(), d.begin(), d.end());
    }
    return got;
}

TEST(SoftV110, RateCodesAndCharacterFormats) {
    struct Case {
        Bytes block;
        uint8_t index, irate, data, stop, parity;
    };
    const Case cases[] = {
        {{}, 8, 2, 8, 1, 0},                        // none: 9600
        {{5, 0, 1, 0, 0, 0}, 8, 2, 8, 1, 0},        // five bytes: 9600 all the same
        {params(1), 1, 1, 8, 1, 0},                 // 600
        {params(7), 10, 8, 8, 1, 0},                // 38400
        {params(20), 8, 2, 8, 1, 0},                // unknown code: 9600
        {params(5, 0x61), 8, 2, 7, 2, 0x80},        // 7 data bits, two stop bits, space parity
        {params(3, 0xC5), 3, 1, 5, 1, 0x82},        // 5 data bits, even parity
    };
    for (const Case& c : cases) {
        SoftV110Channel ch{};
        ASSERT_TRUE(v110_setup(&ch, c.block.empty() ? nullptr : c.block.data(), 1));
        EXPECT_EQ(ch.rateIndex, c.index);
        EXPECT_EQ(ch.irate, c.irate);
        EXPECT_EQ(ch.data_bits, c.data);
        EXPECT_EQ(ch.stop_bits, c.stop);
        EXPECT_EQ(ch.parity, c.parity);
        EXPECT_EQ(ch.v110State, 1);
    }
    // Codes 8, 9, 14 and 15 name rates this framer does not run.
    for (uint8_t code : {8, 9, 14, 15}) {
        SoftV110Channel ch{};
        Bytes b = params(code);
        EXPECT_FALSE(v110_setup(&ch, b.data(), 1)) << int(code);
    }
}

TEST(SoftV110, StartUpPassesTheStatesToDataTransfer) {
    Link l(params(5), 1);
    std::vector<uint8_t> seen;
    for (int i = 0; i < 100 && l.a->v110State != 4; ++i) {
        if (seen.empty() || seen.back() != l.a->v110State) seen.push_back(l.a->v110State);
        l.tick();
    }
    seen.push_back(l.a->v110State);
    EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 3, 4}));
    l.runUntilData();
    EXPECT_EQ(l.b->v110State, 4);
    EXPECT_EQ(l.a->sync_timer, 0); // stopped in data transfer
    EXPECT_TRUE(softv110_tx_room(l.a.get()));
}

struct RateCase {
    uint8_t code;
    uint8_t format;
    uint8_t mode;
    const char* name;
};

class SoftV110Rates : public ::testing::TestWithParam<RateCase> {};

TEST_P(SoftV110Rates, DataCrossesIntact) {
    const RateCase& c = GetParam();
    Link l(params(c.code, c.format), c.mode);
    l.runUntilData();
    ASSERT_EQ(l.a->v110State, 4);
    ASSERT_EQ(l.b->v110State, 4);
    uint32_t mask = c.mode == 1 ? (1u << l.a->data_bits) - 1 : 0xFF;
    const V110Rate* r = v110_rate(l.a->rateIndex);
    // About four seconds of the user rate.
    size_t n = std::max<size_t>(64, r->user_rate / 10 * 4 / 10);
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = uint8_t((i * 37 + 11) & mask);
    Bytes got;
    if (c.mode == 1) {
        got = sendAsync(l, data, 200, 5000);
    } else {
        // Synchronous: HDLC frames of 100 bytes, one block each.
        size_t at = 0;
        for (int i = 0; i < 5000 && got.size() < data.size(); ++i) {
            if (at < data.size() && softv110_tx_room(l.a.get())) {
                size_t k = std::min<size_t>(100, data.size() - at);
                if (softv110_queue(l.a.get(), data.data() + at, uint16_t(k), nullptr)) at += k;
            }
            l.tick();
            uint16_t len = 0;
            while (const uint8_t* p = softv110_block(l.b.get(), &len)) {
                EXPECT_EQ(len, std::min<size_t>(100, data.size() - got.size()));
                got.insert(got.end(), p, p + len);
                softv110_block_done(l.b.get());
            }
        }
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(l.a->sync_losses, 0u);
    EXPECT_GT(l.b->frames_rx, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, SoftV110Rates,
    ::testing::Values(RateCase{1, 0, 1, "Async600"}, RateCase{2, 0, 1, "Async1200"},
                      RateCase{3, 0x61, 1, "Async2400_7S2"}, RateCase{4, 0, 1, "Async4800"},
                      RateCase{5, 0, 1, "Async9600_8N1"}, RateCase{6, 0x45, 1, "Async19200_7E1"},
                      RateCase{7, 0, 1, "Async38400"}, RateCase{10, 0, 1, "Async7200"},
                      RateCase{13, 0, 1, "Async12000"}, RateCase{6, 0, 2, "SyncHdlc19200"},
                      RateCase{5, 0, 2, "SyncHdlc9600"}, RateCase{7, 0, 2, "SyncHdlc38400"},
                      RateCase{1, 0, 2, "SyncHdlc600"}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

TEST(SoftV110, APeerWhoseXStaysOneNeverSynchronises) {
    Link l(params(5), 1);
    // Every frame from A reaches B with its X bits set.
    l.corruptAtoB = [&l](Bytes& out) {
        (void)l;
        // At 16 kbit/s a frame is 40 bytes of 2 bits: octet 2's last bit
        // (bit 23 of the frame) is byte 11's bit 1; octet 7's (bit 63)
        // byte 31's bit 1.
        for (size_t at = 0; at + 40 <= out.size(); at += 40) {
            out[at + 11] |= 0x02;
            out[at + 31] |= 0x02;
        }
    };
    for (int i = 0; i < 9400 && l.b->v110State != 5; ++i) l.tick();
    EXPECT_EQ(l.b->v110State, 5);
}

TEST(SoftV110, LossOfSynchronisationRestartsTheShortTimer) {
    Link l(params(5), 1);
    l.runUntilData();
    ASSERT_EQ(l.b->v110State, 4);
    bool once = true;
    l.corruptAtoB = [&once](Bytes& out) {
        if (!once || out.size() < 40) return;
        once = false;
        out[11] |= 0x02; // X of one frame
    };
    l.tick();
    l.tick();
    EXPECT_EQ(l.b->sync_losses, 1u);
    // Back in data transfer on the next frames; the timer was 300 ticks.
    l.corruptAtoB = nullptr;
    l.runUntilData();
    EXPECT_EQ(l.b->v110State, 4);
}

TEST(SoftV110, HdlcFrameWithABadCheckSequenceDeliversNothing) {
    Link l(params(5), 2);
    l.runUntilData();
    ASSERT_EQ(l.b->v110State, 4);
    Bytes frame = {1, 2, 3};
    bool hit = false;
    // Flip one bit of the line after the frame is queued.
    ASSERT_TRUE(softv110_queue(l.a.get(), frame.data(), 3, nullptr));
    l.corruptAtoB = [&hit](Bytes& out) {
        if (hit || out.empty()) return;
        hit = true;
        for (size_t i = 0; i < out.size(); i += 40) out[i + 15] ^= 0x01; // a data bit of each frame
    };
    for (int i = 0; i < 20; ++i) l.tick();
    EXPECT_TRUE(Link::drain(l.b.get()).empty());
    // The next one arrives whole.
    l.corruptAtoB = nullptr;
    ASSERT_TRUE(softv110_queue(l.a.get(), frame.data(), 3, nullptr));
    for (int i = 0; i < 20; ++i) l.tick();
    EXPECT_EQ(Link::drain(l.b.get()), frame);
}

TEST(SoftV110, BlocksCloseAt2048BytesEvenWithALongerMaximum) {
    Link l(params(7), 1, 2140);
    l.runUntilData();
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
    Bytes got;
    size_t at = 0;
    for (int i = 0; i < 3000 && got.size() < data.size(); ++i) {
        if (at < data.size() && softv110_tx_room(l.a.get())) {
            size_t n = std::min<size_t>(1000, data.size() - at);
            if (softv110_queue(l.a.get(), data.data() + at, uint16_t(n), nullptr)) at += n;
        }
        l.tick();
        uint16_t len = 0;
        while (const uint8_t* p = softv110_block(l.b.get(), &len)) {
            EXPECT_LE(len, 2048);
            got.insert(got.end(), p, p + len);
            softv110_block_done(l.b.get());
        }
    }
    EXPECT_EQ(got, data);
}

} // namespace
