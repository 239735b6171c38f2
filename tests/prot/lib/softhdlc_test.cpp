// The soft HDLC framer over a transparent chip channel of our own: frames
// both ways against spandsp's coder (its byte interface sends a byte's most
// significant bit first, the chip's line the least significant: the bytes
// cross bit-reversed), transmission clocked by reception, the start-up
// flags, abort, the receive errors, 56 kbit/s between two framers, the
// control request and the assign.
#include "prot/lib/softhdlc.h"

#include "softstack/l2inst.h"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <string>
#include <vector>

// After the standard headers; telephony.h first: the others build on it.
#include <spandsp/telephony.h>

#include <spandsp/async.h>
#include <spandsp/hdlc.h>

namespace {

using Bytes = std::vector<uint8_t>;

uint8_t reverse(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// The chip's transparent channel: blocks to the framer from a queue, blocks
// from the framer onto `line`, released at once unless `hold` is set.
struct FakeChip {
    std::deque<Bytes> rx;
    Bytes current;
    Bytes line;
    std::vector<MsgBuf*> held;
    bool hold = false;
    uint16_t room = 1;
    int switchOns = 0, switchOffs = 0, releases = 0, controls = 0;
    size_t blocks = 0;
};
FakeChip* chip = nullptr;

void chipSwitchOn(ProviderChannel*) {
    ++chip->switchOns;
}
void chipSwitchOff(ProviderChannel*) {
    ++chip->switchOffs;
}
void chipRelease(ProviderChannel*) {
    ++chip->releases;
}
void chipTxRoom(ProviderChannel* pc) {
    pc->result = chip->room;
}
void chipTransmit(ProviderChannel* pc) {
    uint16_t hl = bch_frame_word(pc->frame);
    chip->line.insert(chip->line.end(), pc->frame + 2, pc->frame + 2 + hl);
    if (pc->cont) {
        Bytes b(msg_length(pc->cont));
        msg_read(pc->cont, b.data(), uint16_t(b.size()), nullptr);
        chip->line.insert(chip->line.end(), b.begin(), b.end());
        ++chip->blocks;
        if (chip->hold)
            chip->held.push_back(pc->cont);
        else
            msg_set_code(pc->cont, 0);
    }
    pc->result = chip->room;
}
void chipReceive(ProviderChannel* pc) {
    pc->result = 0;
    if (chip->rx.empty()) return;
    Bytes& b = chip->rx.front();
    chip->current.assign(2, 0);
    bch_set_frame_word(chip->current.data(), uint16_t(b.size()));
    chip->current.insert(chip->current.end(), b.begin(), b.end());
    chip->rx.pop_front();
    pc->frame = chip->current.data();
    pc->result = 1;
}
void chipControl(ProviderChannel* pc) {
    ++chip->controls;
    pc->result = 42;
}
const ChannelOps chipOps = {nullptr,      chipRelease, chipSwitchOn, chipSwitchOff, chipTxRoom,
                            chipTransmit, nullptr,     chipReceive,  nullptr,       nullptr,
                            nullptr,      chipControl, nullptr};

void setUpPool() {
    static std::vector<uint8_t> memory(SetMsgPoolMemory(nullptr));
    SetMsgPoolMemory(memory.data());
    InitMsgPool();
}

// One framer on the fake chip, assigned and switched on.
struct Side {
    explicit Side(uint16_t kind = kSoftHdlcKind64, uint8_t bchannel = 1) {
        chip = &fake;
        softhdlc_init(&s, bchannel);
        pc.ops = &chipOps;
        pc.chan = &fake;
        uint8_t channel = 1;
        uint16_t parameter = 2048;
        const uint8_t data[] = {3, 0xA1, 0xA2, 0xA3};
        EXPECT_TRUE(softhdlc_assign(&s, &pc, &kind, &channel, &parameter, data));
        EXPECT_EQ(kind, kSoftHdlcKindTransparent);
        EXPECT_EQ(parameter, 128);
        pc.bchannel = bchannel;
        pc.ops->switch_on(&pc);
    }
    ~Side() {
        if (chip == &fake) chip = nullptr;
    }
    // Layer 2 sends a frame (no header); false when the framer refused it.
    bool send(const Bytes& frame) {
        chip = &fake;
        pc.ops->tx_room(&pc);
        if (!pc.result) return false;
        MsgBuf* m = msg_from_bytes(frame.data(), uint16_t(frame.size()), nullptr, 0);
        if (!m) return false;
        msg_set_code(m, 0x10);
        static uint8_t header[2] = {0, 0};
        pc.frame = header;
        pc.cont = m;
        pc.ops->transmit(&pc);
        sent.push_back(m);
        return true;
    }
    // One block from the line, then the receive calls until the framer has
    // nothing more; the frames found are collected.
    void clock(const Bytes& in) {
        chip = &fake;
        fake.rx.push_back(in);
        for (;;) {
            pc.ops->receive(&pc);
            if (!pc.result) break;
            uint16_t n = bch_frame_word(pc.frame);
            frames.emplace_back(pc.frame + 2, pc.frame + 2 + n);
            if (pc.post) pc.post();
        }
        freeSent();
    }
    void freeSent() {
        for (size_t i = 0; i < sent.size();) {
            if (msg_code(sent[i]) == 0) {
                msg_free(sent[i]);
                sent.erase(sent.begin() + long(i));
            } else {
                ++i;
            }
        }
    }
    Bytes takeLine() {
        Bytes l;
        l.swap(fake.line);
        return l;
    }

    FakeChip fake;
    SoftHdlc s{};
    ProviderChannel pc{};
    std::vector<MsgBuf*> sent;
    std::vector<Bytes> frames;
};

Bytes idleFlags(size_t n) {
    return Bytes(n, 0x7E);
}

// spandsp's receiver on the framer's line (bit-reversed bytes).
struct SpanRx {
    SpanRx() { rx = hdlc_rx_init(nullptr, false, true, 1, &SpanRx::frame, this); }
    ~SpanRx() { hdlc_rx_free(rx); }
    static void frame(void* user, const uint8_t* pkt, int len, int ok) {
        auto* r = static_cast<SpanRx*>(user);
        if (len < 0) return;
        if (ok)
            r->frames.emplace_back(pkt, pkt + len);
        else
            ++r->bad;
    }
    void put(const Bytes& line) {
        for (uint8_t b : line) hdlc_rx_put_byte(rx, reverse(b));
    }
    hdlc_rx_state_t* rx = nullptr;
    std::vector<Bytes> frames;
    int bad = 0;
};

// spandsp's transmitter feeding the framer (bit-reversed bytes).
struct SpanTx {
    SpanTx() { tx = hdlc_tx_init(nullptr, false, 1, false, nullptr, nullptr); }
    ~SpanTx() { hdlc_tx_free(tx); }
    Bytes get(size_t n) {
        Bytes b(n);
        for (auto& x : b) x = reverse(uint8_t(hdlc_tx_get_byte(tx)));
        return b;
    }
    hdlc_tx_state_t* tx = nullptr;
};

// Frames of every awkward kind: all 0xFF, runs of 0x7E and 0x7D, one byte,
// random lengths and contents.
std::vector<Bytes> testFrames(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) {
        size_t len = 1 + rng() % 300;
        Bytes f(len);
        switch (i % 5) {
        case 0: std::fill(f.begin(), f.end(), 0xFF); break;
        case 1:
            for (size_t k = 0; k < len; ++k) f[k] = (k / 7) % 2 ? 0x7D : 0x7E;
            break;
        case 2: f.assign(1, uint8_t(rng())); break;
        default:
            for (auto& x : f) x = uint8_t(rng());
        }
        out.push_back(std::move(f));
    }
    return out;
}

class SoftHdlcTest : public ::testing::Test {
protected:
    void SetUp() override { setUpPool(); }
};

TEST_F(SoftHdlcTest, CheckSequenceValues) {
    const std::string s = "123456789";
    uint16_t fcs = softhdlc_fcs(0xFFFF, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(uint16_t(~fcs), 0x906E);
    uint8_t tail[2] = {uint8_t(~fcs), uint8_t(~fcs >> 8)};
    EXPECT_EQ(softhdlc_fcs(fcs, tail, 2), 0xF0B8);
}

TEST_F(SoftHdlcTest, AssignLeavesOtherKindsAloneAndControlAnswersItself) {
    SoftHdlc s{};
    softhdlc_init(&s, 2);
    EXPECT_TRUE(stack_profile[PROFILE_B1] & 1u);
    ProviderChannel pc{};
    pc.ops = &chipOps;
    uint16_t kind = 18, parameter = 2048;
    uint8_t channel = 2;
    EXPECT_TRUE(softhdlc_assign(&s, &pc, &kind, &channel, &parameter, nullptr));
    EXPECT_EQ(kind, 18);
    EXPECT_EQ(pc.ops, &chipOps);
    EXPECT_EQ(s.status, 0);

    Side side(kSoftHdlcKind56, 2);
    EXPECT_EQ(side.pc.ops, &softhdlc_ops);
    EXPECT_EQ(side.fake.switchOns, 1);
    // Request code 0: the framer's own answer, bounded by the block.
    uint8_t block[16] = {14, 0};
    side.pc.frame = block;
    side.pc.ops->control(&side.pc);
    EXPECT_EQ(side.pc.result, 255);
    const uint8_t want[] = {17, 0, 1, 2, 0, 8, 3, 0xA1, 0xA2, 0xA3};
    EXPECT_EQ(Bytes(block + 2, block + 12), Bytes(want, want + 10));
    uint8_t small[8] = {7, 0, 0, 0, 0, 0, 0, 0};
    side.pc.frame = small;
    side.pc.ops->control(&side.pc);
    EXPECT_EQ(small[7], 8); // the parameter's high byte; nothing past the block
    uint8_t tooSmall[4] = {3, 0, 0x55, 0x55};
    side.pc.frame = tooSmall;
    side.pc.ops->control(&side.pc);
    EXPECT_EQ(side.pc.result, 6);
    EXPECT_EQ(tooSmall[2], 0x55);
    // Other request codes go to the chip.
    uint8_t other[4] = {3, 5, 0, 0};
    side.pc.frame = other;
    side.pc.ops->control(&side.pc);
    EXPECT_EQ(side.pc.result, 42);
    EXPECT_EQ(side.fake.controls, 1);
    side.pc.ops->release(&side.pc);
    EXPECT_EQ(side.fake.switchOffs, 1);
    EXPECT_EQ(side.fake.releases, 1);
    EXPECT_EQ(side.s.status, 0);
    EXPECT_EQ(side.pc.chan, nullptr);
}

TEST_F(SoftHdlcTest, NothingSentBeforeTheFirstBlockAndTheTickThenFlags) {
    Side a;
    ASSERT_TRUE(a.send(Bytes{1, 2, 3}));
    EXPECT_TRUE(a.takeLine().empty());
    a.clock(idleFlags(128));
    softhdlc_tick(&a.s); // half a ring requested
    EXPECT_TRUE(a.takeLine().empty());
    a.clock(idleFlags(128));
    Bytes line = a.takeLine();
    EXPECT_EQ(line.size(), 512u + 128u);
    for (int i = 0; i < 2; ++i) {
        a.clock(idleFlags(128));
        Bytes l = a.takeLine();
        line.insert(line.end(), l.begin(), l.end());
    }
    // The start: 801 flags, then the frame.
    for (size_t i = 0; i < 801; ++i) ASSERT_EQ(line[i], 0x7E) << i;
    EXPECT_NE(line[801], 0x7E);
    SpanRx rx;
    rx.put(line);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0], (Bytes{1, 2, 3}));
    EXPECT_TRUE(a.sent.empty()); // released once encoded
}

// Runs `frames` from the framer to spandsp and from spandsp to the framer.
void bothWays(const std::vector<Bytes>& frames) {
    Side a;
    SpanRx spanRx;
    SpanTx spanTx;
    size_t toSend = 0, toSpan = 0;
    a.clock(idleFlags(128));
    softhdlc_tick(&a.s);
    for (int step = 0; step < 200000 && (spanRx.frames.size() < frames.size() || a.frames.size() < frames.size());
         ++step) {
        if (toSend < frames.size() && a.send(frames[toSend])) ++toSend;
        if (toSpan < frames.size() && hdlc_tx_frame(spanTx.tx, frames[toSpan].data(), frames[toSpan].size()) == 0)
            ++toSpan;
        a.clock(spanTx.get(128));
        spanRx.put(a.takeLine());
    }
    EXPECT_EQ(spanRx.bad, 0);
    EXPECT_EQ(a.s.crc_errors, 0);
    EXPECT_EQ(a.s.aborted, 0);
    ASSERT_EQ(spanRx.frames.size(), frames.size());
    ASSERT_EQ(a.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(spanRx.frames[i], frames[i]) << "to spandsp, frame " << i;
        EXPECT_EQ(a.frames[i], frames[i]) << "from spandsp, frame " << i;
    }
}

TEST_F(SoftHdlcTest, ThousandFramesBothWaysAgainstSpandsp) {
    bothWays(testFrames(1000, 7));
}

TEST_F(SoftHdlcTest, AllOnesFrameTakesAZeroAfterEveryFiveOnes) {
    Side a;
    a.clock(idleFlags(128));
    softhdlc_tick(&a.s);
    ASSERT_TRUE(a.send(Bytes(10, 0xFF)));
    Bytes line;
    for (int i = 0; i < 12; ++i) {
        a.clock(idleFlags(128));
        Bytes l = a.takeLine();
        line.insert(line.end(), l.begin(), l.end());
    }
    // Ten 0xFF bytes are 80 ones with a 0 after every five: only the flags
    // have six ones in a row.
    int run = 0, maxRun = 0;
    for (uint8_t b : line)
        for (int i = 0; i < 8; ++i) {
            run = (b >> i) & 1 ? run + 1 : 0;
            maxRun = std::max(maxRun, run);
        }
    EXPECT_EQ(maxRun, 6);
    SpanRx rx;
    rx.put(line);
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0], Bytes(10, 0xFF));
}

TEST_F(SoftHdlcTest, AbortSendsOnesThenAFlagAndTheFrameIsNotResent) {
    Side a;
    a.clock(idleFlags(128));
    softhdlc_tick(&a.s);
    Bytes big(2500, 0x11); // longer than the ring: it stays in the encoder
    ASSERT_TRUE(a.send(big));
    EXPECT_TRUE(a.s.encoding);
    a.pc.cont = nullptr;
    a.pc.ops->abort(&a.pc);
    EXPECT_FALSE(a.s.encoding);
    EXPECT_TRUE(a.sent.empty() || msg_code(a.sent[0]) == 0);
    Bytes line;
    for (int i = 0; i < 40; ++i) {
        a.clock(idleFlags(128));
        Bytes l = a.takeLine();
        line.insert(line.end(), l.begin(), l.end());
    }
    SpanRx rx;
    rx.put(line);
    EXPECT_TRUE(rx.frames.empty());
    // Eight ones in a row followed by a flag somewhere on the line.
    std::string bits;
    for (uint8_t b : line)
        for (int i = 0; i < 8; ++i) bits.push_back(char('0' + ((b >> i) & 1)));
    EXPECT_NE(bits.find("1111111101111110"), std::string::npos);
    // The next frame goes through.
    ASSERT_TRUE(a.send(Bytes{9, 8, 7}));
    for (int i = 0; i < 20; ++i) {
        a.clock(idleFlags(128));
        rx.put(a.takeLine());
    }
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0], (Bytes{9, 8, 7}));
}

// A line of bits (LSB first into bytes), padded with flags.
struct BitLine {
    void bits(const std::string& s) {
        for (char c : s) put(c == '1');
    }
    void byteStuffed(uint8_t b) {
        for (int i = 0; i < 8; ++i) {
            bool bit = (b >> i) & 1;
            put(bit);
            ones = bit ? ones + 1 : 0;
            if (ones == 5) {
                put(false);
                ones = 0;
            }
        }
    }
    void frame(const Bytes& f, bool goodFcs = true) {
        bits("01111110");
        ones = 0;
        uint16_t fcs = softhdlc_fcs(0xFFFF, f.data(), f.size());
        for (uint8_t b : f) byteStuffed(b);
        fcs = uint16_t(~fcs ^ (goodFcs ? 0 : 1));
        byteStuffed(uint8_t(fcs));
        byteStuffed(uint8_t(fcs >> 8));
        bits("01111110");
    }
    void put(bool b) {
        if (b) cur = uint8_t(cur | 1u << n);
        if (++n == 8) {
            out.push_back(cur);
            cur = 0;
            n = 0;
        }
    }
    Bytes take() {
        while (n) bits("1");
        Bytes r;
        r.swap(out);
        return r;
    }
    Bytes out;
    uint8_t cur = 0;
    int n = 0;
    int ones = 0;
};

TEST_F(SoftHdlcTest, ReceiveErrorsAreCountedOnceAGoodFrameWasSeen) {
    Side a;
    BitLine l;
    l.bits("0111111001111110");
    l.frame(Bytes{1}, false); // a bad frame before any good one: not counted
    l.frame(Bytes{0x42});     // one byte plus its check sequence
    l.frame(Bytes{5, 6}, false);
    l.bits("01111110");
    l.bits("10101010"); // one byte between flags: too short
    l.bits("01111110");
    l.bits("1011001101111111101111110"); // abort inside a frame
    l.frame(Bytes{7, 7, 7});
    a.clock(l.take());
    ASSERT_EQ(a.frames.size(), 2u);
    EXPECT_EQ(a.frames[0], Bytes{0x42});
    EXPECT_EQ(a.frames[1], (Bytes{7, 7, 7}));
    EXPECT_EQ(a.s.crc_errors, 1);
    EXPECT_EQ(a.s.too_short, 1);
    EXPECT_EQ(a.s.aborted, 1);
    // Over 3002 bytes: an overflow, then the decoder finds the next frame.
    BitLine big;
    big.frame(Bytes(3100, 0x33));
    big.frame(Bytes{1, 2});
    Bytes line = big.take();
    for (size_t i = 0; i < line.size(); i += 128)
        a.clock(Bytes(line.begin() + long(i), line.begin() + long(std::min(line.size(), i + 128))));
    EXPECT_EQ(a.s.overflows, 1);
    ASSERT_EQ(a.frames.size(), 3u);
    EXPECT_EQ(a.frames[2], (Bytes{1, 2}));
    a.pc.ops->switch_off(&a.pc);
    EXPECT_EQ(a.s.total_crc, 1u);
    EXPECT_EQ(a.s.total_aborted, 1u);
}

TEST_F(SoftHdlcTest, FiftySixKbitBetweenTwoFramers) {
    Side a(kSoftHdlcKind56, 1), b(kSoftHdlcKind56, 2);
    auto frames = testFrames(100, 11);
    Bytes toA(128, 0xFF), toB(128, 0xFF);
    size_t sentA = 0, sentB = 0;
    bool ticked = false;
    for (int step = 0; step < 20000 && (a.frames.size() < frames.size() || b.frames.size() < frames.size());
         ++step) {
        if (sentA < frames.size() && a.send(frames[sentA])) ++sentA;
        if (sentB < frames.size() && b.send(frames[sentB])) ++sentB;
        a.clock(toA);
        b.clock(toB);
        if (!ticked) {
            softhdlc_tick(&a.s);
            softhdlc_tick(&b.s);
            ticked = true;
        }
        toB = a.takeLine();
        toA = b.takeLine();
        for (uint8_t x : toA) ASSERT_TRUE(x & 0x80);
        for (uint8_t x : toB) ASSERT_TRUE(x & 0x80);
        // Bit 7 carries nothing: clear it on the way.
        for (auto& x : toA) x &= 0x7F;
    }
    ASSERT_EQ(a.frames.size(), frames.size());
    ASSERT_EQ(b.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(a.frames[i], frames[i]) << i;
        EXPECT_EQ(b.frames[i], frames[i]) << i;
    }
}

TEST_F(SoftHdlcTest, ChipThatHoldsItsBlocksCountsOverrunsAndRecovers) {
    Side a;
    a.clock(idleFlags(128));
    softhdlc_tick(&a.s);
    a.fake.hold = true;
    for (int i = 0; i < 30; ++i) a.clock(idleFlags(128));
    // 16 blocks fill the ring; after that the clock asks for more than there is.
    EXPECT_EQ(a.s.blocks_out, 16);
    EXPECT_GT(a.s.overruns, 0u);
    for (MsgBuf* m : a.fake.held) msg_set_code(m, 0);
    a.fake.held.clear();
    a.fake.hold = false;
    a.takeLine();
    ASSERT_TRUE(a.send(Bytes{3, 1, 4, 1, 5}));
    SpanRx rx;
    rx.put(idleFlags(4)); // the receiver finds the framing first
    for (int i = 0; i < 40; ++i) {
        a.clock(idleFlags(128));
        rx.put(a.takeLine());
    }
    ASSERT_EQ(rx.frames.size(), 1u);
    EXPECT_EQ(rx.frames[0], (Bytes{3, 1, 4, 1, 5}));
}

} // namespace
