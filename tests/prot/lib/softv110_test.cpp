// Two soft V.110 framers face to face over a transparent B channel's byte
// stream (each side's output is the other's input, clocked by reception as on
// a B channel): the start-up through idle blocks, sync frames and the S/X
// handshake to data transfer; start/stop characters and HDLC frames across,
// at every rate; frame search from any bit offset; loss of synchronisation
// and the failed state; and the parameter block's rate and format codes.
#include "prot/lib/softv110.h"

#include "softstack/msg.h"
#include "softstack/stimer.h"
#include "tests/sys/sys_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// After the standard headers; telephony.h first: the others build on it.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>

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

// A received HDLC frame whose check sequence is wrong is traced in hex.
class SoftV110Trace : public SysTest {};

TEST_F(SoftV110Trace, AFrameWithACheckSequenceErrorIsTracedInHex) {
    Link l(params(5), 2);
    l.runUntilData();
    ASSERT_EQ(l.b->v110State, 4);
    Bytes frame = {0x41, 0x20, 0x7E, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(softv110_queue(l.a.get(), frame.data(), uint16_t(frame.size()), nullptr));
    bool hit = false;
    l.corruptAtoB = [&hit](Bytes& out) {
        if (hit || out.empty()) return;
        hit = true;
        for (size_t i = 0; i < out.size(); i += 40) out[i + 15] ^= 0x01;
    };
    clearRecords();
    for (int i = 0; i < 20; ++i) l.tick();
    EXPECT_TRUE(Link::drain(l.b.get()).empty());
    EXPECT_EQ(countTraced("[2]block_append: HDLC CRC error = 0x75be should be 0xf0b8"), 1);
    // The hex trace: class bit 3 (record class 4), the title, then ten bytes
    // a line with their characters.
    EXPECT_EQ(countTraced("[2] CRC ERROR:, 14 byte", 4), 1);
    EXPECT_EQ(countTraced("  0: 41 22 7e 01 02 03 04 04 06 07  A\"~.......", 4), 1);
    EXPECT_EQ(countTraced(" 10: 08 09 9c b3                    ..", 4), 1);
}

TEST(SoftV110, HdlcAbortWhileTheOpeningFlagGoesOutLeavesTheNextFramesInOrder) {
    // 600 bit/s: six data bits a frame, so a flag spans frames and the
    // transmitter is seen between a frame's opening flag and its data.
    Link l(params(1), 2);
    l.runUntilData();
    ASSERT_EQ(l.a->v110State, 4);
    ASSERT_EQ(l.b->v110State, 4);
    // One frame's worth (80 bytes at one bit a byte) each way per step.
    Bytes qA = l.carryA, qB = l.carryB;
    qA.insert(qA.begin(), l.toA.begin(), l.toA.end());
    qB.insert(qB.begin(), l.toB.begin(), l.toB.end());
    auto take = [](Bytes& q) {
        Bytes now(q.begin(), q.begin() + long(std::min<size_t>(80, q.size())));
        q.erase(q.begin(), q.begin() + long(now.size()));
        now.resize(80, 0xFF);
        return now;
    };
    auto step = [&] {
        Bytes inA = take(qA), inB = take(qB);
        Bytes outA(160), outB(160);
        outA.resize(softv110_process(l.a.get(), inA.data(), inA.size(), outA.data()));
        outB.resize(softv110_process(l.b.get(), inB.data(), inB.size(), outB.data()));
        qB.insert(qB.end(), outA.begin(), outA.end());
        qA.insert(qA.end(), outB.begin(), outB.end());
    };
    Bytes first = {1, 2, 3, 4};
    ASSERT_TRUE(softv110_queue(l.a.get(), first.data(), uint16_t(first.size()), nullptr));
    for (int i = 0; i < 50 && l.a->hdlc_tx_state != 1; ++i) step();
    ASSERT_EQ(l.a->hdlc_tx_state, 1);
    ProviderChannel pc{};
    pc.chan = l.a.get();
    softv110_ops.abort(&pc);
    // The flag goes out; nothing waits when the transmitter looks again.
    for (int i = 0; i < 5; ++i) step();
    Bytes second = {5, 6, 7}, third = {8, 9, 10};
    ASSERT_TRUE(softv110_tx_room(l.a.get()));
    ASSERT_TRUE(softv110_queue(l.a.get(), second.data(), uint16_t(second.size()), nullptr));
    Bytes got;
    for (int i = 0; i < 400 && got.empty(); ++i) {
        step();
        got = Link::drain(l.b.get());
    }
    EXPECT_EQ(got, second);
    ASSERT_TRUE(softv110_queue(l.a.get(), third.data(), uint16_t(third.size()), nullptr));
    got.clear();
    for (int i = 0; i < 400 && got.empty(); ++i) {
        step();
        got = Link::drain(l.b.get());
    }
    EXPECT_EQ(got, third);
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

// ---- the framer over a chip's transparent channel ------------------------------------

// The chip's side: 160-byte blocks to the framer from `in`, chains from the
// framer onto `out`. Like the controllers' B channels it takes a chain only
// while it has room and drops one that comes without.
struct V110Chip {
    Bytes in, out, current;
    bool room = true;
    int refused = 0;
    std::vector<MsgBuf*>* starve = nullptr; // takes every free chunk at each receive
};

void v110ChipReceive(ProviderChannel* pc) {
    auto* c = static_cast<V110Chip*>(pc->chan);
    if (c->starve)
        while (MsgBuf* m = msg_alloc()) c->starve->push_back(m);
    pc->result = 0;
    if (c->in.empty()) return;
    size_t n = std::min<size_t>(160, c->in.size());
    c->current.assign(2, 0);
    le::wr16(c->current.data(), uint16_t(n));
    c->current.insert(c->current.end(), c->in.begin(), c->in.begin() + long(n));
    c->in.erase(c->in.begin(), c->in.begin() + long(n));
    pc->frame = c->current.data();
    pc->result = 1;
}
void v110ChipTxRoom(ProviderChannel* pc) {
    pc->result = static_cast<V110Chip*>(pc->chan)->room ? 1 : 0;
}
void v110ChipTransmit(ProviderChannel* pc) {
    auto* c = static_cast<V110Chip*>(pc->chan);
    if (!pc->cont) return;
    if (c->room) {
        Bytes b(msg_length(pc->cont));
        msg_read(pc->cont, b.data(), uint16_t(b.size()), nullptr);
        c->out.insert(c->out.end(), b.begin(), b.end());
    } else {
        ++c->refused;
    }
    msg_set_code(pc->cont, 0);
}
const ChannelOps v110ChipOps = {nullptr, nullptr,          nullptr, nullptr, v110ChipTxRoom, v110ChipTransmit, nullptr,
                                v110ChipReceive, nullptr, nullptr, nullptr, nullptr,         nullptr};

struct ChipSide {
    explicit ChipSide(uint16_t number) {
        softv110_init(ch.get(), nullptr, number);
        pc.ops = &v110ChipOps;
        pc.chan = &chip;
        uint16_t kind = 0x55; // asynchronous, 9600 bit/s without a parameter block
        uint8_t channel = uint8_t(number);
        uint16_t maxLength = 2048;
        EXPECT_TRUE(softv110_assign(ch.get(), &pc, &kind, &channel, &maxLength, nullptr));
        EXPECT_EQ(kind, 18);
        pc.ops->switch_on(&pc);
    }
    std::unique_ptr<SoftV110Channel> ch = std::make_unique<SoftV110Channel>();
    V110Chip chip;
    ProviderChannel pc{};
};

// Ten ticks mid-transfer without room for A's chains: the chip has none
// (`chipFull`) or the message pool has no chunks left.
void transferThroughAShortage(bool chipFull) {
    static std::vector<uint8_t> memory(SetMsgPoolMemory(nullptr));
    SetMsgPoolMemory(memory.data());
    InitMsgPool();
    ChipSide a(1), b(2);
    std::vector<MsgBuf*> taken;
    // Every service call follows a 20 ms tick: the receive flush timer runs.
    stimer_ticked = 1;
    // Each tick 160 bytes cross each way: what the other side sent, else idle.
    auto feed = [](Bytes& from, Bytes& to) {
        size_t n = std::min<size_t>(160, from.size());
        to.insert(to.end(), from.begin(), from.begin() + long(n));
        from.erase(from.begin(), from.begin() + long(n));
        to.resize(160, 0xFF);
    };
    auto tick = [&] {
        feed(a.chip.out, b.chip.in);
        feed(b.chip.out, a.chip.in);
        softv110_service(a.ch.get());
        softv110_service(b.ch.get());
    };
    for (int i = 0; i < 300 && !(a.ch->v110State == 4 && b.ch->v110State == 4); ++i) tick();
    ASSERT_EQ(a.ch->v110State, 4);
    ASSERT_EQ(b.ch->v110State, 4);
    Bytes data(600);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 5);
    Bytes got;
    size_t at = 0;
    int blocked = 0;
    for (int i = 0; i < 2000 && got.size() < data.size(); ++i) {
        if (at < data.size() && softv110_tx_room(a.ch.get())) {
            size_t n = std::min<size_t>(200, data.size() - at);
            if (softv110_queue(a.ch.get(), data.data() + at, uint16_t(n), nullptr)) at += n;
        }
        // Ten ticks without room while the second piece is under way.
        bool shortage = at >= 400 && blocked < 10;
        if (shortage) ++blocked;
        if (chipFull) a.chip.room = !shortage;
        a.chip.starve = !chipFull && shortage ? &taken : nullptr;
        tick();
        for (MsgBuf* m : taken) msg_free(m);
        taken.clear();
        uint16_t len = 0;
        while (const uint8_t* p = softv110_block(b.ch.get(), &len)) {
            got.insert(got.end(), p, p + len);
            softv110_block_done(b.ch.get());
        }
    }
    stimer_ticked = 0;
    EXPECT_EQ(blocked, 10);
    EXPECT_EQ(a.chip.refused, 0);
    EXPECT_EQ(got, data);
}

TEST(SoftV110Service, FramesTheChipHasNoRoomForKeepTheirData) {
    transferThroughAShortage(true);
}

TEST(SoftV110Service, FramesWithoutChunksForTheirChainKeepTheirData) {
    transferThroughAShortage(false);
}

// A pool without the chunks for the chain skips the idle blocks and the sync
// frames due with the pool's lines: the chip has room all along.
class SoftV110ServiceLog : public SysTest {};

TEST_F(SoftV110ServiceLog, APoolWithoutChunksIsLoggedAsThePoolNotAsTheChip) {
    static std::vector<uint8_t> memory(SetMsgPoolMemory(nullptr));
    SetMsgPoolMemory(memory.data());
    InitMsgPool();
    ChipSide a(1);
    std::vector<MsgBuf*> taken;
    a.chip.starve = &taken;
    clearRecords();
    for (int i = 0; i < 14; ++i) {
        a.chip.in.assign(160, 0xFF);
        softv110_service(a.ch.get());
    }
    for (MsgBuf* m : taken) msg_free(m);
    EXPECT_EQ(a.ch->v110State, 2);
    EXPECT_TRUE(a.chip.out.empty());
    // Ten pieces in the starting state, then four with frames due.
    EXPECT_EQ(countTraced("send_idle_block: not enough space 0/160!"), 10);
    EXPECT_EQ(countTraced("add_sync_frame: no more empty buffers - leave!"), 4);
    EXPECT_EQ(countTraced("L1 not ready"), 0);
}

// ---- an independent reading of the line -----------------------------------------------

// A V.110 frame reader written from the frame tables: `irate` bits per
// B-channel byte from bit 0 up; a frame is an all-zero octet followed by nine
// octets whose first bit is 1; the data bits are bits 6 to 1 of octets 1-4
// and 6-9, each repeated `repeat` times (the first copy is taken). Frames
// whose E4 to E7 are not all 1 (synchronising) carry no data.
std::vector<uint8_t> readDataBits(const Bytes& line, uint8_t irate, uint8_t repeat, uint8_t perHalf) {
    std::vector<uint8_t> bits;
    for (uint8_t b : line)
        for (uint8_t k = 0; k < irate; ++k) bits.push_back(uint8_t((b >> k) & 1));
    std::vector<uint8_t> data;
    size_t i = 0;
    auto octetAt = [&bits](size_t at) {
        uint8_t v = 0;
        for (size_t k = 0; k < 8; ++k) v = uint8_t(v << 1 | bits[at + k]);
        return v;
    };
    while (i + 80 <= bits.size()) {
        bool frame = octetAt(i) == 0;
        for (int o = 1; frame && o < 10; ++o) frame = bits[i + size_t(o) * 8] == 1;
        if (!frame) {
            ++i;
            continue;
        }
        uint8_t o5 = octetAt(i + 40);
        if ((o5 & 0x0F) == 0x0F && (o5 & 0x70) != 0x70) {
            for (int half = 0; half < 2; ++half) {
                size_t base = i + (half ? 48 : 8);
                for (uint8_t n = 0; n < perHalf; ++n) {
                    size_t p = size_t(n) * repeat; // position among the 24 of the half
                    data.push_back(bits[base + (p / 6) * 8 + 1 + p % 6]);
                }
            }
        }
        i += 80;
    }
    return data;
}

// Runs the pair to data transfer, sends `data` from A (async: in 200-byte
// pieces; sync: 100-byte HDLC frames) and records A's line.
Bytes lineFromA(Link& l, const Bytes& data, bool hdlc) {
    Bytes line;
    l.runUntilData();
    l.corruptAtoB = [&line](Bytes& out) { line.insert(line.end(), out.begin(), out.end()); };
    size_t at = 0, chunk = hdlc ? 100 : 200;
    for (int i = 0; i < 3000 && (at < data.size() || l.a->tx[0].total || l.a->tx[1].total); ++i) {
        if (at < data.size() && softv110_tx_room(l.a.get())) {
            size_t n = std::min(chunk, data.size() - at);
            if (softv110_queue(l.a.get(), data.data() + at, uint16_t(n), nullptr)) at += n;
        }
        l.tick();
    }
    for (int i = 0; i < 20; ++i) l.tick();
    l.corruptAtoB = nullptr;
    return line;
}

void collectByte(void* user, int byte) {
    if (byte >= 0) static_cast<Bytes*>(user)->push_back(uint8_t(byte));
}

void collectFrame(void* user, const uint8_t* pkt, int len, int ok) {
    if (len > 0 && ok) static_cast<std::vector<Bytes>*>(user)->emplace_back(pkt, pkt + len);
}

TEST(SoftV110Peer, SpandspReadsTheCharactersOffTheLine) {
    struct Case {
        uint8_t code, format;
        int dataBits, parity, stopBits;
        uint8_t irate, repeat, perHalf;
    };
    // 9600 8N1; 2400 7E2 with each bit sent twice.
    for (const Case& c : {Case{5, 0x00, 8, ASYNC_PARITY_NONE, 1, 2, 1, 24},
                          Case{3, 0x65, 7, ASYNC_PARITY_EVEN, 2, 1, 2, 12}}) {
        SCOPED_TRACE(int(c.code));
        Link l(params(c.code, c.format), 1);
        Bytes data(600);
        for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t((i * 29 + 3) & ((1 << c.dataBits) - 1));
        Bytes line = lineFromA(l, data, false);
        std::vector<uint8_t> bits = readDataBits(line, c.irate, c.repeat, c.perHalf);
        Bytes got;
        async_rx_state_t* rx = async_rx_init(nullptr, c.dataBits, c.parity, c.stopBits, false, collectByte, &got);
        ASSERT_NE(rx, nullptr);
        for (uint8_t b : bits) async_rx_put_bit(rx, b);
        async_rx_free(rx);
        EXPECT_EQ(got, data);
    }
}

TEST(SoftV110Peer, SpandspReadsTheHdlcFramesOffTheLine) {
    Link l(params(6), 2); // 19200 bit/s, 4 bits a byte
    Bytes data(1000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 11 + 7);
    Bytes line = lineFromA(l, data, true);
    std::vector<uint8_t> bits = readDataBits(line, 4, 1, 24);
    std::vector<Bytes> frames;
    hdlc_rx_state_t* rx = hdlc_rx_init(nullptr, false, false, 1, collectFrame, &frames);
    ASSERT_NE(rx, nullptr);
    for (uint8_t b : bits) hdlc_rx_put_bit(rx, b);
    hdlc_rx_free(rx);
    ASSERT_EQ(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i], Bytes(data.begin() + long(i * 100), data.begin() + long(i * 100 + 100))) << i;
}

} // namespace
