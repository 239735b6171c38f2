// The SCOUT cards (controller class 14 on PCI) against the chip model on an
// S/T bus with an IPAC card: start-up with the timer-kick interrupt test and
// the codec start-up sequence, layer 1 and its supervision, the D channel
// both ways with the transmit guard, the codec command transport and the
// handset codec.
#include "card_fixture.h"

#include "platform/ovad_mgmt_client.h"

#include "sim/scout_card.h"
#include "softstack/card/scout.h"
#include "softstack/mif.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBridge = 0xE1000000ull;
constexpr uint64_t kWindow = 0xE2000000ull;
constexpr uint32_t kBusPort = 0x380;
constexpr uint16_t kUp = sim::ScoutCard::kUpper;

CmResourceList pciList() {
    return cmPciMemoryList(kIrq, kBridge, sim::ScoutCard::kBridgeLength, kWindow, sim::ScoutCard::kWindowLength);
}

using Writes = std::vector<std::pair<uint16_t, uint8_t>>;
using Msgs = std::vector<std::vector<uint8_t>>;

// The soft stack's untyped log lines.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}
void captureLine(const char* format, ...) {
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    logLines().push_back(text);
}

// A ring command as the second handset of variant 3 gets it over the
// monitor: address 0xA1, then 0x00 in place of the length byte.
std::vector<uint8_t> toSecond(std::vector<uint8_t> c) {
    c[0] = 0x00;
    c.insert(c.begin(), 0xA1);
    return c;
}

struct Indications {
    std::vector<std::vector<uint8_t>> got;
    static void callback(void* ctx, void*, const uint8_t* data, uint16_t length) {
        static_cast<Indications*>(ctx)->got.emplace_back(data, data + length);
    }
};

class ScoutTest : public PassiveCard {
  protected:
    explicit ScoutTest(uint32_t cardType = 65, const std::string& sections = "") : PassiveCard(cardType, "", sections) {}
    void SetUp() override {
        PassiveCard::SetUp();
        if (HasFatalFailure()) return;
        savedEntry_ = dbgMaintEntry;
        dbgMaintEntry = captureLine;
        logLines().clear();
        scout_ = std::make_unique<sim::ScoutCard>(machine(), kBridge, kWindow, kIrq, kBusPort);
        raw_ = pciList();
        xlat_ = raw_;
        bus_.plug(card_.get());
        scout_->plug(&bus_);
    }
    void TearDown() override {
        for (uint8_t id : ids_) BRelease(id);
        if (handle_) cliRemoveDevice(handle_);
        handle_ = nullptr;
        settle(100);
        scout_.reset();
        bus_.unplug(card_.get());
        if (savedEntry_) dbgMaintEntry = savedEntry_;
        if (HasFailure())
            for (auto& l : logLines()) std::printf("log: %s\n", l.c_str());
        PassiveCard::TearDown();
    }
    // Adds the adapter and lets the codec start-up sequence run out.
    void start() {
        ASSERT_EQ(add(), 1);
        d_ = l2_line_d_id(0);
        settle(600);
    }
    ScoutDriver* driver() { return static_cast<ScoutDriver*>(passive_hw.scout); }
    void isr() { scut_isr(driver()); }
    void activate() {
        BActivate(d_);
        settle(40);
        ASSERT_EQ(BGetL1State(d_), 7);
    }
    Writes writesFrom(size_t from, const std::vector<uint16_t>& regs) {
        Writes out;
        auto& w = scout_->writes();
        for (size_t i = from; i < w.size(); ++i)
            if (regs.empty() || std::find(regs.begin(), regs.end(), w[i].first) != regs.end()) out.push_back(w[i]);
        return out;
    }
    int logged(const std::string& text) {
        int n = 0;
        for (auto& l : trace().lines) n += l.text.find(text) != std::string::npos;
        for (auto& l : logLines()) n += l.find(text) != std::string::npos;
        return n;
    }
    MsgBuf* message(uint16_t length, uint8_t first) {
        std::vector<uint8_t> bytes(length);
        for (uint16_t i = 0; i < length; ++i) bytes[i] = uint8_t(first + i);
        MsgBuf* m = msg_from_bytes(bytes.data(), length, nullptr, 0);
        if (m) msg_set_code(m, 4);
        return m;
    }
    std::vector<uint8_t> frameBytes(const uint8_t* f) {
        uint16_t n = bch_frame_word(f) & 0x7FFF;
        return std::vector<uint8_t>(f + 2, f + 2 + n);
    }
    // A codec channel of `kind`, switched on to time slot `slot`.
    uint8_t codecChannel(uint16_t kind, uint8_t slot) {
        uint8_t id = uint8_t(0x70 + ids_.size());
        if (!BAssign(id, kind, 0, 0, Indications::callback, &ind_, nullptr)) return 0;
        ids_.push_back(id);
        BSwitchOn(id, slot, nullptr);
        return id;
    }
    // The control request: length byte, request, parameters.
    uint8_t control(uint8_t id, std::vector<uint8_t> block) {
        block.insert(block.begin(), uint8_t(block.size()));
        return BControl(id, block.data(), nullptr);
    }
    // Runs the chip's timer interrupts until the transports are idle.
    void drain() {
        ScoutDriver* d = driver();
        for (int i = 0; i < 500 && (d->mon_busy || d->cmd_fill); ++i) settle(10);
        settle(20);
    }

    // The codec commands the chip's window took since `from`, in the
    // command ring's form: register commands {02, 1n, value} and coefficient
    // blocks {length, 2n, data...} (the block's data goes from the highest
    // coefficient register down, so the writes come in data order).
    Msgs ringCommands(size_t from) {
        Msgs out;
        auto& w = scout_->writes();
        for (size_t i = from; i < w.size(); ++i) {
            auto [r, v] = w[i];
            if (r >= 0x60 && r < 0x6F) {
                out.push_back({0x02, uint8_t(0x10 + r - 0x60), v});
            } else if (r == 0x6F && (v & 0xF0) == 0x20) {
                std::vector<uint8_t> c = {0, v};
                for (++i; i < w.size() && w[i].first != 0x6F; ++i)
                    if (w[i].first >= 0x80 && w[i].first < 0x100) c.push_back(w[i].second);
                c[0] = uint8_t(c.size() - 1);
                out.push_back(c);
            }
        }
        return out;
    }
    // One control request after another: the commands each gives to the
    // local codec and the monitor messages to the second handset.
    struct Step {
        std::vector<uint8_t> request;
        Msgs local, second;
    };
    void expectSteps(uint8_t id, const std::vector<Step>& steps) {
        for (const Step& s : steps) {
            SCOPED_TRACE(int(s.request[0]) * 100 + (s.request.size() > 1 ? s.request[1] : 0));
            size_t from = scout_->writes().size();
            scout_->codec().messages.clear();
            EXPECT_EQ(control(id, s.request), 255);
            drain();
            EXPECT_EQ(ringCommands(from), s.local);
            EXPECT_EQ(scout_->codec().messages, s.second);
        }
    }

    DbgRegisterEntry savedEntry_ = nullptr;
    std::unique_ptr<sim::ScoutCard> scout_;
    sim::StBus bus_;
    uint8_t d_ = 0;
    std::vector<uint8_t> ids_;
    Indications ind_;
};

TEST_F(ScoutTest, StartsWithTheTimerInterruptTestAndTheCodecSequence) {
    ASSERT_EQ(add(), 1);
    // Hardware init: FIFO and register 1, the start-up table, layer 1 and
    // the transmitter reset.
    Writes w = scout_->writes();
    const Writes init = {{0x00, 0x3E}, {0x01, 0x02}, {0x22, 0xCB}, {0x23, 0x10}, {0x29, 0x00}, {0x30, 0x01},
                         {0x31, 0x07}, {0x32, 0x40}, {0x4E, 0x00}, {0x4F, 0x00}, {0x50, 0x00}, {0x51, 0x3E},
                         {0x52, 0xA0}, {0x53, 0x41}, {0x56, 0x18}, {0x54, 0x80}, {0x5E, 0x00}, {0x5F, 0x00},
                         {0x59, 0xFF}, {0x20, 0x08}, {0x39, 0x7F}, {0x3C, 0x1C}, {0x2E, 0x11}, {0x21, 0x41}};
    auto at = std::search(w.begin(), w.end(), init.begin(), init.end());
    ASSERT_NE(at, w.end());
    // The interrupt test kicked the timer; its interrupt switched it off again.
    size_t kick = size_t(at - w.begin()) + init.size();
    Writes after(w.begin() + long(kick), w.end());
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(after[0], (std::pair<uint16_t, uint8_t>{0x46, 0x08}));
    EXPECT_EQ(after[1].first, 0x4F);
    EXPECT_EQ(after[1].second & 0x0A, 0x08);
    EXPECT_EQ(after[2], (std::pair<uint16_t, uint8_t>{0x59, 0xFB}));
    EXPECT_EQ(scout_->interruptControl(), 0x20002u);
    EXPECT_FALSE(scout_->timerRunning());

    // The codec start-up sequence (variant 3), one step per tick.
    size_t from = scout_->writes().size();
    settle(600);
    const Writes steps = {{0x30, 0x81}, {kUp + 1, 0x30}, {0x3F, 0x10}, {0x3F, 0x00}, {0x53, 0xC0},
                          {kUp + 1, 0x10}, {0x30, 0x01}, {0x3F, 0x10}, {0x3F, 0x00}, {0x53, 0xC0},
                          {0x2E, 0x01}};
    EXPECT_EQ(writesFrom(from, {0x30, 0x3F, 0x53, 0x2E, kUp + 1}), steps);
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x40, 0x30, 0x80}));
    EXPECT_EQ(driver()->codec_step, 0);
    EXPECT_FALSE(scout_->timerRunning());
}

TEST_F(ScoutTest, LayerOneUpAndDFramesBothWays) {
    start();
    BActivate(d_);
    EXPECT_EQ(logged("hdlc_ar() "), 1);
    settle(40);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_EQ(driver()->l1_timer, 0); // supervision stopped on activation
    EXPECT_EQ(BCheck(d_), 1);
    EXPECT_EQ(logged("L1(state0->7) "), 1);
    EXPECT_TRUE(card_->activated());

    // A 100-byte frame: blocks of 32, 32, 32 and 4.
    size_t from = scout_->writes().size();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(96, 0x10);
    ASSERT_NE(cont, nullptr);
    EXPECT_EQ(BTxRoom(d_, nullptr), 1);
    BTransmit(d_, header, cont);
    msg_free(cont);
    Writes cmdr = writesFrom(from, {0x21});
    std::vector<uint8_t> blocks;
    for (auto& c : cmdr) blocks.push_back(c.second);
    settle(1);
    cmdr = writesFrom(from, {0x21});
    blocks.clear();
    for (auto& c : cmdr) blocks.push_back(c.second);
    EXPECT_EQ(blocks, (std::vector<uint8_t>{0x08, 0x08, 0x08, 0x0A}));
    ASSERT_EQ(scout_->dSent().size(), 1u);
    EXPECT_EQ(scout_->dSent()[0].size(), 100u);
    // No room until 10 timer interrupts after the last block.
    uint32_t ticks = scout_->timerTicks();
    while (BTxRoom(d_, nullptr) == 0 && scout_->timerTicks() < ticks + 20) settle(1);
    EXPECT_EQ(scout_->timerTicks(), ticks + 10);
    EXPECT_EQ(BTxRoom(d_, nullptr), 1);
    settle(100);
    ASSERT_FALSE(bus_.dFrames().empty());
    EXPECT_EQ(bus_.dFrames().back(), scout_->dSent()[0]);

    // From the IPAC card: frames up to 264 bytes; a second frame before the
    // first is taken is lost.
    for (size_t n : {264u, 265u, 3u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> f(n);
        for (size_t i = 0; i < n; ++i) f[i] = uint8_t(i * 7);
        scout_->receiveD(f);
        isr();
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        uint8_t got = BReceive(&frame, &id, &ch);
        if (n > 264) {
            EXPECT_EQ(got, 0);
        } else {
            ASSERT_EQ(got, 1);
            EXPECT_EQ(id, d_);
            EXPECT_EQ(frameBytes(frame), f);
        }
    }
    scout_->receiveD({1, 2, 3});
    isr();
    scout_->receiveD({4, 5, 6});
    isr();
    uint8_t* frame = nullptr;
    uint8_t id = 0, ch = 0;
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frameBytes(frame), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    // A frame that failed the check is lost.
    scout_->receiveD({7, 8, 9}, true);
    isr();
    EXPECT_EQ(BReceive(&frame, &id, &ch), 0);
    // The Permanent option inverts the C/R bit of what is handed up.
    stack_config.permanent = 1;
    scout_->receiveD({0x00, 0x01, 0x7F});
    isr();
    ASSERT_EQ(BReceive(&frame, &id, &ch), 1);
    EXPECT_EQ(frame[2], 0x02);
    stack_config.permanent = 0;
    // Over the bus from the IPAC card.
    bus_.sendD(card_.get(), {0x02, 0x01, 0x01, 0x05});
    settle(100);
    EXPECT_GE(driver()->d_pc->rx_frames + bch_counters.d.rx_frames, 1u);
}

TEST_F(ScoutTest, InterruptRoutineStopsAfterTenRounds) {
    start();
    activate();
    // Three frames of 200 bytes: seven rounds each (six blocks and the end).
    std::vector<std::vector<uint8_t>> frames;
    for (uint8_t k = 0; k < 3; ++k) {
        frames.emplace_back(200, uint8_t(0x30 + k));
        scout_->receiveD(frames.back());
    }
    auto taken = [this] {
        std::vector<std::vector<uint8_t>> got;
        uint8_t* frame = nullptr;
        uint8_t id = 0, ch = 0;
        while (BReceive(&frame, &id, &ch) == 1)
            got.push_back(frameBytes(frame));
        return got;
    };
    isr();
    // Ten rounds: the first frame, and three blocks of the second.
    EXPECT_EQ(driver()->rx_count, 96);
    EXPECT_EQ(taken(), std::vector<std::vector<uint8_t>>(frames.begin(), frames.begin() + 1));
    std::vector<std::vector<uint8_t>> rest;
    for (int i = 0; i < 5; ++i) {
        isr();
        for (auto& f : taken())
            rest.push_back(f);
    }
    EXPECT_EQ(rest, std::vector<std::vector<uint8_t>>(frames.begin() + 1, frames.end()));
}

TEST_F(ScoutTest, DFramesLongerThanTheBufferAreDroppedUncopied) {
    start();
    activate();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    MsgBuf* cont = message(267, 0x20);
    ASSERT_NE(cont, nullptr);
    BTransmit(d_, header, cont);
    msg_free(cont);
    settle(20);
    EXPECT_TRUE(scout_->dSent().empty());
    EXPECT_EQ(driver()->tx_len, 0);
    EXPECT_EQ(driver()->tx_busy, 0);
}

// A D frame the driver drops (layer 1 not active, or too long for the
// transmit buffer) lets its message go (code word 0), as a sent one does:
// layer 2 does not keep it queued as if the channel still held it.
TEST_F(ScoutTest, DroppedDFramesLetTheirMessageGo) {
    start();
    uint8_t header[2 + 4] = {4, 0, 0x02, 0x01, 0x03, 0x00};
    for (bool active : {false, true}) {
        SCOPED_TRACE(active);
        if (active) activate();
        MsgBuf* cont = message(active ? 267 : 10, 0x20);
        ASSERT_NE(cont, nullptr);
        BTransmit(d_, header, cont);
        EXPECT_EQ(msg_code(cont), 0);
        msg_free(cont);
        settle(20);
        EXPECT_TRUE(scout_->dSent().empty());
        EXPECT_EQ(driver()->tx_busy, 0);
    }
}

// The transmitter reset under a D frame still being written (a flush, or
// the activation indication arriving again) gives the frame up: the rest
// of it does not go out as a frame of its own, and the next frame is whole.
TEST_F(ScoutTest, ATransmitterResetGivesUpTheDFrameBeingWritten) {
    start();
    activate();
    for (bool flush : {true, false}) {
        SCOPED_TRACE(flush);
        size_t sent = scout_->dSent().size();
        MsgBuf* cont = message(96, 0x10);
        ASSERT_NE(cont, nullptr);
        BTransmit(d_, kDFrameHeader, cont);
        if (flush)
            BFlush(d_);
        else
            scout_->indicate(12);
        settle(100);
        EXPECT_EQ(scout_->dSent().size(), sent);
        EXPECT_EQ(BGetL1State(d_), 7);
        ASSERT_NE(BTxRoom(d_, nullptr), 0);
        BTransmit(d_, kDFrameHeader, cont);
        msg_free(cont);
        settle(100);
        ASSERT_EQ(scout_->dSent().size(), sent + 1);
        EXPECT_EQ(scout_->dSent().back().size(), 100u);
    }
}

// An underrun or a repeat request cuts off a D frame after its first
// block, with the transmit-ready interrupt of that block still pending: the
// rest of the frame is given up (the chip aborted it on the line), so none
// of it goes out as a frame of its own; the transmitter is free at once and
// the next frame goes out whole.
TEST_F(ScoutTest, ATransmitErrorGivesUpTheDFrameBeingWritten) {
    start();
    activate();
    for (uint8_t error : {uint8_t(0x04), uint8_t(0x08)}) {
        SCOPED_TRACE(int(error));
        size_t sent = scout_->dSent().size();
        MsgBuf* cont = message(96, 0x10);
        ASSERT_NE(cont, nullptr);
        BTransmit(d_, kDFrameHeader, cont);
        scout_->abortTransmit(error);
        settle(100);
        EXPECT_EQ(scout_->dSent().size(), sent);
        EXPECT_EQ(driver()->tx_busy, 0);
        ASSERT_NE(BTxRoom(d_, nullptr), 0);
        BTransmit(d_, kDFrameHeader, cont);
        msg_free(cont);
        settle(100);
        ASSERT_EQ(scout_->dSent().size(), sent + 1);
        EXPECT_EQ(scout_->dSent().back().size(), 100u);
    }
    EXPECT_EQ(logged("SCOUT XDU-ERROR!"), 1);
    EXPECT_EQ(logged("SCOUT XMR-ERROR!"), 1);
}

// A reset of the hardware while a D frame is being written: the chip's
// transmitter starts empty, and so does the driver's; nothing of the frame
// goes out after the reset.
TEST_F(ScoutTest, HardwareResetDuringADFrameLeavesTheTransmitterFree) {
    start();
    activate();
    MsgBuf* cont = message(96, 0x10);
    ASSERT_NE(cont, nullptr);
    expectResetLeavesTheDTransmitterFree(
        d_, cont, [this] { return sync(IDI_SYNC_REQ_RESET); }, [this](uint64_t ms) { settle(ms); },
        [this] { return driver()->tx_busy; });
    EXPECT_TRUE(scout_->dSent().empty());
}

TEST_F(ScoutTest, UnansweredActivationFailsOnceAfterEightSeconds) {
    start();
    scout_->unplug(); // the cable pulled
    BActivate(d_);
    settle(20);
    EXPECT_EQ(BCheck(d_), 2);
    settle(7700);
    EXPECT_NE(driver()->l1_timer, 0);
    settle(400);
    EXPECT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(logged("Timeout_sync(1) "), 1);
    // The failure is reported once (the D link's pass polls the check).
    settle(100);
    EXPECT_EQ(logged(",0x4) "), 1);
    EXPECT_EQ(BCheck(d_), 0);
}

TEST_F(ScoutTest, DeactivationByTheNetworkEndsAfterTheSupervision) {
    start();
    activate();
    bus_.deactivate();
    settle(20);
    EXPECT_EQ(BGetL1State(d_), 7);
    EXPECT_NE(driver()->l1_timer, 0);
    settle(900);
    EXPECT_EQ(BGetL1State(d_), 0);
}

// Once layer 1 is up the activation request is answered: a later loss of
// framing is supervised again, and a later deactivation by the network is
// not reported as a failed activation.
TEST_F(ScoutTest, ACompletedActivationIsNoLongerPending) {
    start();
    for (bool lostFraming : {false, true}) {
        SCOPED_TRACE(lostFraming);
        activate();
        logLines().clear();
        if (lostFraming) {
            scout_->indicate(4);
            settle(20);
            EXPECT_EQ(BGetL1State(d_), 8);
            EXPECT_NE(driver()->l1_timer, 0);
        } else {
            bus_.deactivate();
        }
        settle(900);
        EXPECT_EQ(BGetL1State(d_), 0);
        EXPECT_EQ(logged("Timeout_sync(0) "), 1);
        EXPECT_EQ(logged(",0x4) "), 0);
        EXPECT_EQ(BCheck(d_), 0);
    }
}

TEST_F(ScoutTest, LoopsOnTheBChannels) {
    start();
    const struct {
        uint8_t ch, req;
        uint16_t reg;
        int value;
        uint8_t loopsel;
    } cases[] = {
        {1, 1, 0x44, 0x80, 0x0A}, {2, 2, 0x45, 0x01, 0x1E}, {1, 0, 0x44, -1, 0x14}, {2, 3, 0x45, -1, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.ch) * 10 + c.req);
        size_t from = scout_->writes().size();
        uint8_t block[3] = {2, c.ch, c.req};
        BControl(d_, block, nullptr);
        Writes w = writesFrom(from, {c.reg});
        if (c.value >= 0) {
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].second, c.value);
        } else {
            EXPECT_TRUE(w.empty());
        }
        EXPECT_EQ(scout_->reg(0x4E), c.loopsel);
    }
}

// ---- command transport ---------------------------------------------------------------------

TEST_F(ScoutTest, CommandRingWritesRegistersAtOnceAndBlocksBehindTheHandshake) {
    start();
    ScoutDriver* d = driver();
    d->codec_assigned = 1; // commands go out only with a codec channel
    size_t from = scout_->writes().size();
    const uint8_t reg16[] = {0x02, 0x16, 0x66};
    scut_codec_cmd(d, 0, reg16);
    EXPECT_EQ(writesFrom(from, {0x66}), (Writes{{0x66, 0x66}}));
    EXPECT_FALSE(scout_->timerRunning());

    from = scout_->writes().size();
    const uint8_t block[] = {0x09, 0x25, 1, 2, 3, 4, 5, 6, 7, 8};
    scut_codec_cmd(d, 0, block);
    EXPECT_TRUE(scout_->timerRunning());
    drain();
    const Writes expect = {{0x6F, 0x15}, {0x6F, 0x25}, {0xAF, 1}, {0xAE, 2}, {0xAD, 3}, {0xAC, 4},
                           {0xAB, 5},    {0xAA, 6},    {0xA9, 7}, {0xA8, 8}, {0x6F, 0x05}};
    Writes got = writesFrom(from, {0x6F, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF});
    EXPECT_EQ(got, expect);
    ASSERT_EQ(scout_->blocks().size(), 1u);
    EXPECT_EQ(scout_->blocks()[0].second, (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_FALSE(scout_->timerRunning());
    // A header of another type does not enter the ring.
    from = scout_->writes().size();
    const uint8_t other[] = {0x02, 0x30, 0x01};
    scut_codec_cmd(d, 0, other);
    EXPECT_TRUE(writesFrom(from, {}).empty());
}

TEST_F(ScoutTest, ABlockTheCodecKeepsBusyIsWrittenAtTheFifthTimerInterrupt) {
    start();
    ScoutDriver* d = driver();
    d->codec_assigned = 1;
    scout_->setCodecBusy(true);
    uint32_t ticks = scout_->timerTicks();
    const uint8_t block[] = {0x05, 0x26, 0xA, 0xB, 0xC, 0xD};
    scut_codec_cmd(d, 0, block);
    while (scout_->blocks().empty() && scout_->timerTicks() < ticks + 20) settle(1);
    EXPECT_EQ(scout_->timerTicks(), ticks + 5);
    ASSERT_EQ(scout_->blocks().size(), 1u);
    EXPECT_EQ(scout_->blocks()[0].first, 6);
    settle(40);
    EXPECT_EQ(logged("scut_drv:hdl_cqueue_read: DSP busy stall!"), 1);
}

TEST_F(ScoutTest, CommandRingOverflowDropsTheCommand) {
    start();
    ScoutDriver* d = driver();
    d->codec_assigned = 1;
    scout_->setCodecBusy(true);
    const uint8_t block[] = {0x09, 0x27, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 26; ++i) scut_codec_cmd(d, 0, block); // 25 x 10 bytes fit
    EXPECT_EQ(d->cmd_fill, 250);
    EXPECT_EQ(logged("CODEC: TXBUF OVERFLOW(256)!"), 1);
    scout_->setCodecBusy(false);
    settle(400);
    EXPECT_EQ(scout_->blocks().size(), 25u);
    EXPECT_EQ(d->cmd_fill, 0);
}

TEST_F(ScoutTest, MonitorAbortSkipsTheRestAndTheNextFollowsAfterThePause) {
    start();
    ScoutDriver* d = driver();
    scout_->codec().messages.clear();
    scout_->abortMonitor();
    const uint8_t a[] = {0x10, 0x01};
    const uint8_t b[] = {0x11, 0x02};
    scut_mon_put(d, 0xA1, a, 2);
    scut_mon_put(d, 0xA1, b, 2);
    drain();
    // Variant 3: count n + 1 and a leading 0x00 in the ring, sent as data.
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x00, 0x11, 0x02}));
    EXPECT_EQ(d->mon_fill, 0);
    EXPECT_EQ(d->mon_busy, 0);
}

TEST_F(ScoutTest, UnacknowledgedFirstByteIsSentAgainAfterThirtyTwoTimerInterrupts) {
    start();
    ScoutDriver* d = driver();
    scout_->codec().messages.clear();
    scout_->withholdAcks(1);
    uint32_t ticks = scout_->timerTicks();
    size_t from = scout_->writes().size();
    scut_mon_regwrite(d, 0x50, 0x01);
    while (writesFrom(from, {0x5E}).size() < 3 && scout_->timerTicks() < ticks + 100) settle(1);
    // Start, the restart after the watchdog, with the pause between.
    Writes w = writesFrom(from, {0x5C, 0x5E});
    ASSERT_GE(w.size(), 4u);
    EXPECT_EQ(w[0], (std::pair<uint16_t, uint8_t>{0x5C, 0xA1}));
    EXPECT_EQ(w[2], (std::pair<uint16_t, uint8_t>{0x5C, 0xA1}));
    EXPECT_GE(scout_->timerTicks(), ticks + 32);
    drain();
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x40, 0x50, 0x01}));
    EXPECT_EQ(logged("SCOUT MON: WATCHDOG CAUGHT MONITOR HANDLER WHILE SLEEPING!"), 1);
}

// A later byte of a message that the monitor never acknowledges: the
// message goes again from its start, and the ring carries the next ones.
TEST_F(ScoutTest, UnacknowledgedLaterByteSendsTheMessageAgain) {
    start();
    ScoutDriver* d = driver();
    scout_->codec().messages.clear();
    scout_->withholdAcks(1, 2);
    scut_mon_regwrite(d, 0x50, 0x01);
    scut_mon_regwrite(d, 0x48, 0x05);
    for (int i = 0; i < 100 && scout_->codec().messages.size() < 2; ++i) settle(10);
    drain();
    EXPECT_EQ(scout_->codec().messages,
              (Msgs{{0xA1, 0x40, 0x50, 0x01}, {0xA1, 0x40, 0x48, 0x05}}));
    EXPECT_EQ(d->mon_fill, 0);
    EXPECT_EQ(d->mon_busy, 0);
    EXPECT_EQ(logged("SCOUT MON: WATCHDOG CAUGHT MONITOR HANDLER WHILE SLEEPING!"), 1);
}

// A monitor status while the ring sends nothing (a late or stray
// acknowledgement or abort) starts no pause of its own: a message put at
// once, long enough to outlast such a pause, goes out whole, and so does
// the next.
TEST_F(ScoutTest, AMonitorStatusWhileIdleLeavesTheRingInStep) {
    start();
    ScoutDriver* d = driver();
    for (uint8_t status : {uint8_t(0x20), uint8_t(0x10)}) {
        SCOPED_TRACE(int(status));
        scout_->codec().messages.clear();
        scout_->raiseMonitorStatus(status);
        settle(1);
        std::vector<uint8_t> bytes(250);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
        scut_mon_put(d, 0xA1, bytes.data(), uint8_t(bytes.size()));
        drain();
        scut_mon_regwrite(d, 0x50, 0x01);
        drain();
        std::vector<uint8_t> first = {0xA1, 0x00};
        first.insert(first.end(), bytes.begin(), bytes.end());
        EXPECT_EQ(scout_->codec().messages, (Msgs{first, {0xA1, 0x40, 0x50, 0x01}}));
        EXPECT_EQ(d->mon_fill, 0);
        EXPECT_EQ(d->mon_busy, 0);
    }
}

// ---- handset codec ---------------------------------------------------------------------------

class ScoutVariant1Test : public ScoutTest {
  protected:
    ScoutVariant1Test() : ScoutTest(45) {}
};

TEST_F(ScoutTest, HandsetOnSendsTheLocalAndSecondHandsetCommands) {
    start();
    scout_->codec().messages.clear();
    uint8_t id = codecChannel(32, 0);
    ASSERT_NE(id, 0);
    drain();
    size_t from = scout_->writes().size();
    scout_->codec().messages.clear();
    ASSERT_EQ(control(id, {1, 7}), 255); // CTRL_CODEC_ON: no time slot yet, nothing
    EXPECT_EQ(driver()->mode, 0);
    BSwitchOn(id, 1, nullptr);
    drain();
    EXPECT_EQ(driver()->mode, 1);
    EXPECT_EQ(logged("CODEC: HandsetON() "), 1);
    // Connect: time slot + 0x80 to 0x48 and 0x49, then 0x50.
    EXPECT_EQ(writesFrom(from, {0x48, 0x49, 0x50}), (Writes{{0x48, 0x81}, {0x49, 0x81}, {0x50, 0x01}}));
    // R0 = 0x04 first, then R8 (codec_sw) ... and R8 = 0x51 (XmitOnDelay) at the end.
    Writes r = writesFrom(from, {0x60, 0x68});
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ(r.front(), (std::pair<uint16_t, uint8_t>{0x60, 0x04}));
    EXPECT_EQ(r.back(), (std::pair<uint16_t, uint8_t>{0x68, 0x51}));
    // The second handset (variant 3) got its commands through the monitor.
    EXPECT_FALSE(scout_->codec().messages.empty());
    bool xmit = false;
    for (auto& m : scout_->codec().messages) xmit |= m == std::vector<uint8_t>{0xA1, 0x00, 0x18, 0x51};
    EXPECT_TRUE(xmit);
}

TEST_F(ScoutTest, ShortControlBlocksAreRefused) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    uint16_t gain = driver()->setting[SV_MIC_GAIN];
    // CTRL_gx/gr needs four parameter bytes.
    uint8_t block[4] = {3, 5, 0x01, 0x88};
    EXPECT_EQ(BControl(id, block, nullptr), 6);
    EXPECT_EQ(driver()->setting[SV_MIC_GAIN], gain);
    // CTRL_UsrMelody needs 21.
    std::vector<uint8_t> mel = {13, 2};
    mel.resize(10, 0xEE);
    EXPECT_EQ(control(id, mel), 6);
    EXPECT_EQ(driver()->melody[2][0], 0x03);
    // With the whole block the gains are set.
    EXPECT_EQ(control(id, {5, 0x01, 0x88, 0x1D, 0x84}), 255);
    EXPECT_EQ(driver()->setting[SV_MIC_GAIN], 0);
    EXPECT_EQ(driver()->setting[SV_SPK_GAIN], 1);
}

TEST_F(ScoutTest, ValueConversionsAndClamps) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    ScoutDriver* d = driver();
    // A transmit gain absent from the table keeps the setting and still rewrites the gains.
    size_t from = scout_->writes().size();
    uint16_t gain = d->setting[SV_MIC_GAIN];
    EXPECT_EQ(control(id, {5, 0x34, 0x12, 0x1D, 0x84}), 255);
    drain();
    EXPECT_EQ(d->setting[SV_MIC_GAIN], gain);
    EXPECT_FALSE(writesFrom(from, {0x6F}).empty());
    // T13 shortcuts: 0 gives setting 0, 12 setting 1.
    EXPECT_EQ(control(id, {4, 1, 12}), 255);
    EXPECT_EQ(d->setting[SV_SPK_LOUD], 1); // in mode 1 the loudspeaker volume
    EXPECT_EQ(control(id, {4, 1, 0}), 255);
    EXPECT_EQ(d->setting[SV_SPK_LOUD], 0);
    // R_MELODY 15 is stored as 9.
    EXPECT_NE(mif_codec_scout.set, nullptr);
    mif_codec_scout.set(1, 1, SV_R_MELODY, 15);
    uint16_t v = 0;
    ASSERT_EQ(mif_codec_scout.get(1, 1, SV_R_MELODY, &v), 1);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(mif_codec_scout.get(2, 1, SV_R_MELODY, &v), 0);
    EXPECT_EQ(mif_codec_scout.get(1, 1, 24, &v), 0);
    // SWITCH_MICRO is the upper bank's register 1, bits 0-2.
    mif_codec_scout.set(1, 1, SV_SWITCH_MICRO, 5);
    ASSERT_EQ(mif_codec_scout.get(1, 1, SV_SWITCH_MICRO, &v), 1);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(scout_->upper(1) & 0x07, 5);
}

TEST_F(ScoutTest, ManagementSwitchesHandsetAndSpeakerphone) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    EXPECT_EQ(driver()->mode, 1);
    mif_codec_scout.switch_device(1, 1);
    EXPECT_EQ(driver()->mode, 2);
    EXPECT_EQ(driver()->back_to_handset, 1);
    mif_codec_scout.switch_device(1, 1);
    EXPECT_EQ(driver()->mode, 1);
    EXPECT_EQ(driver()->back_to_handset, 0);
    drain();
    // Speakerphone without AGC: R0 = 0x04 instead of 0xC4.
    size_t from = scout_->writes().size();
    EXPECT_EQ(control(id, {16}), 255);
    drain();
    EXPECT_EQ(writesFrom(from, {0x60}), (Writes{{0x60, 0xC4}}));
    EXPECT_EQ(control(id, {17}), 255);
    EXPECT_EQ(driver()->mode, 1); // back to the handset
    drain();
    from = scout_->writes().size();
    EXPECT_EQ(control(id, {18}), 255);
    drain();
    EXPECT_EQ(writesFrom(from, {0x60}), (Writes{{0x60, 0x04}}));
}

TEST_F(ScoutTest, RingingAndUserMelody) {
    start();
    uint8_t id = codecChannel(32, 0);
    ASSERT_NE(id, 0);
    drain();
    EXPECT_EQ(control(id, {1, 1}), 255);
    EXPECT_EQ(driver()->mode, 3);
    drain();
    // A new record for the ring melody while ringing is sent at once.
    size_t from = scout_->writes().size();
    std::vector<uint8_t> mel = {13, uint8_t(driver()->setting[SV_R_MELODY])};
    for (int i = 0; i < 20; ++i) mel.push_back(uint8_t(0x40 + i));
    EXPECT_EQ(control(id, mel), 255);
    drain();
    bool b4 = false;
    for (auto& b : scout_->blocks()) b4 |= b.first == 4 && b.second[3] == 0x40 && b.second[0] == 0x43;
    EXPECT_TRUE(b4);
    EXPECT_FALSE(writesFrom(from, {0x6F}).empty());
    // Record 10 changes nothing.
    mel[1] = 10;
    from = scout_->writes().size();
    EXPECT_EQ(control(id, mel), 255);
    EXPECT_TRUE(writesFrom(from, {}).empty());
    EXPECT_EQ(control(id, {1, 2}), 255);
    EXPECT_EQ(driver()->mode, 0);
}

// Melody record 4 (the ring melody) and 6 (the intrusion tone) in blocks
// B1, B0, B2, B4; the ring's B1 volume is 0x13, the tone's T11[5] = 0xB3, and
// the second handset's B1 always takes I_VOL2's T11[5] = 0xB3.
TEST_F(ScoutTest, RingingGivesItsExactCommands) {
    start();
    uint8_t id = codecChannel(32, 0);
    ASSERT_NE(id, 0);
    drain();
    const std::vector<uint8_t> b0 = {0x09, 0x20, 0x10, 0xBD, 0x01, 0x01, 0x01, 0x8F, 0x00, 0x00};
    const std::vector<uint8_t> b1 = {0x09, 0x21, 0x15, 0x15, 0x01, 0x01, 0x01, 0x8F, 0x13, 0x00};
    const std::vector<uint8_t> b2 = {0x09, 0x22, 0x19, 0x1B, 0x01, 0x01, 0x01, 0x8F, 0x00, 0x00};
    const std::vector<uint8_t> b4 = {0x05, 0x24, 0x03, 0xE5, 0x03, 0xE3};
    std::vector<uint8_t> b1second = toSecond(b1);
    b1second[9] = 0xB3;
    const Msgs ampOff = {{0x02, 0x13, 0x40}, {0x02, 0x12, 0x00}};
    const Msgs ampOff2 = {{0xA1, 0x00, 0x13, 0x00}, {0xA1, 0x00, 0x12, 0x00}};
    const Msgs melody2 = {{0xA1, 0x00, 0x10, 0x04},
                          b1second,
                          toSecond(b0),
                          toSecond(b2),
                          toSecond(b4),
                          {0xA1, 0x00, 0x13, 0x10},
                          {0xA1, 0x00, 0x12, 0x1E}};
    expectSteps(
        id,
        {
            // RingExt on: R0, the melody, the amplifier on, R6 = R_VOL's T13[6] = 7.
            {{1, 1},
             {{0x02, 0x10, 0x04}, b1, b0, b2, b4, {0x02, 0x13, 0x10}, {0x02, 0x12, 0x1E}, {0x02, 0x16, 0x07}},
             melody2},
            {{1, 2}, ampOff, ampOff2},
            // RingHset on: R6 = T10[1] x 16 + 12, S6 = T6[1] x 16 (variant 3).
            {{1, 3},
             {{0x02, 0x10, 0x04}, b1, b0, b2, b4, {0x02, 0x13, 0x10}, {0x02, 0x12, 0x1E}, {0x02, 0x16, 0x9C}},
             [&] {
                 Msgs m = melody2;
                 m.push_back({0xA1, 0x00, 0x16, 0x90});
                 return m;
             }()},
            {{1, 2}, ampOff, ampOff2},
            // Ring off outside ringing: nothing.
            {{1, 2}, {}, {}},
        });
    EXPECT_EQ(driver()->mode, 0);
    EXPECT_EQ(scout_->reg(0x50), 0x01);
}

TEST_F(ScoutTest, IntrusionToneAndGainsGiveTheirExactCommands) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    ASSERT_EQ(driver()->mode, 1);
    const std::vector<uint8_t> b7 = {0x09, 0x27, 0xE0, 0xE0, 0x00, 0x4A, 0x58, 0x00, 0x2A, 0x4A};
    const std::vector<uint8_t> b8 = {0x09, 0x28, 0x00, 0xF4, 0xF5, 0x88, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> b9 = {0x09, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> b1 = {0x09, 0x21, 0x0A, 0x8B, 0x01, 0x01, 0x06, 0x3F, 0xB3, 0x00};
    const std::vector<uint8_t> b0 = {0x09, 0x20, 0x08, 0x5D, 0x01, 0x01, 0x06, 0x3F, 0x00, 0x00};
    const std::vector<uint8_t> b2 = {0x09, 0x22, 0x0C, 0x88, 0x01, 0x01, 0x06, 0x3F, 0x00, 0x00};
    const std::vector<uint8_t> b4 = {0x05, 0x24, 0x03, 0xE5, 0x03, 0xE3};
    expectSteps(
        id,
        {
            // Intrusion tone on: melody record 6 with I_VOL, the amplifier on.
            {{1, 16},
             {b1, b0, b2, b4, {0x02, 0x13, 0x10}, {0x02, 0x12, 0x1E}},
             {toSecond(b1),
              toSecond(b0),
              toSecond(b2),
              toSecond(b4),
              {0xA1, 0x00, 0x13, 0x10},
              {0xA1, 0x00, 0x12, 0x1E}}},
            {{1, 16}, {}, {}}, // already sounding
            {{1, 32},
             {{0x02, 0x13, 0x40}, {0x02, 0x12, 0x00}},
             {{0xA1, 0x00, 0x13, 0x00}, {0xA1, 0x00, 0x12, 0x00}}},
            // Gains, low byte first: transmit 0x8801, receive 0x841D, sent high byte first.
            {{5, 0x01, 0x88, 0x1D, 0x84},
             {{0x09, 0x25, 0x88, 0x01, 0x84, 0x1D, 0x00, 0x00, 0x00, 0x00}, b7, b8, b9, {0x02, 0x11, 0xF0}},
             {}},
            {{10, 0x13, 0x99}, {{0x05, 0x26, 0x99, 0x13, 0x00, 0x00}, b7, b8, b9, {0x02, 0x11, 0xF0}}, {}},
            // The second handset's gains and sidetone go over the monitor.
            {{34, 0x13, 0x99, 0x01, 0x10},
             {},
             {toSecond({0x09, 0x25, 0x99, 0x13, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00}),
              toSecond(b7),
              toSecond(b8),
              toSecond(b9),
              {0xA1, 0x00, 0x11, 0xF0}}},
            {{35, 0x01, 0xA9},
             {},
             {toSecond({0x05, 0x26, 0xA9, 0x01, 0x00, 0x00}),
              toSecond(b7),
              toSecond(b8),
              toSecond(b9),
              {0xA1, 0x00, 0x11, 0xF0}}},
        });
    EXPECT_EQ(driver()->setting[SV_MIC_GAIN], 0);
    EXPECT_EQ(driver()->setting[SV_SPK_GAIN], 1);
    EXPECT_EQ(driver()->setting[SV_SIDETONE], 13);
    EXPECT_EQ(driver()->setting[SV_MIC2_GAIN], 13);
    EXPECT_EQ(driver()->setting[SV_SPK2_GAIN], 51);
    EXPECT_EQ(driver()->setting[SV_SIDETONE2], 15);
}

// Handset to speakerphone (with AGC, then without) and back, from the
// preset variables: HandsetOff's sidetone off, the speakerphone blocks, the
// external microphone and speaker, the gains; back on the handset its
// variables and the second handset's again.
TEST_F(ScoutTest, SpeakerphoneGivesItsExactCommands) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    ASSERT_EQ(driver()->mode, 1);
    using V = std::vector<uint8_t>;
    const V b7 = {0x09, 0x27, 0xE0, 0xE0, 0x00, 0x4A, 0x58, 0x00, 0x2A, 0x4A};
    const V b8 = {0x09, 0x28, 0x00, 0xF4, 0xF5, 0x88, 0x00, 0x00, 0x00, 0x00};
    const V b9 = {0x09, 0x29, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const V r1 = {0x02, 0x11, 0xF0};
    auto allToSecond = [](const Msgs& cs) {
        Msgs out;
        for (const V& c : cs)
            out.push_back(toSecond(c));
        return out;
    };
    auto cat = [](std::initializer_list<Msgs> parts) {
        Msgs out;
        for (const Msgs& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // B6 with a sidetone gain, B5 with the preset gains T52[33], T52[20].
    auto sidetone = [&](uint8_t hi, uint8_t lo) {
        return Msgs{{0x05, 0x26, hi, lo, 0x00, 0x00}, b7, b8, b9, r1};
    };
    const Msgs gains = {{0x09, 0x25, 0xA0, 0x01, 0xB9, 0x2C, 0x00, 0x00, 0x00, 0x00}, b7, b8, b9, r1};
    const Msgs blocks = {{0x09, 0x2A, 0x0C, 0xE5, 0x40, 0x0C, 0x32, 0x09, 0x25, 0x64},
                         {0x09, 0x2B, 0x20, 0x06, 0x20, 0x06, 0x40, 0x02, 0x40, 0x02},
                         {0x09, 0x2C, 0x22, 0x0C, 0x0C, 0x20, 0x20, 0xE1, 0xE1, 0x00},
                         {0x09, 0x2D, 0x26, 0xF4, 0x20, 0x44, 0x26, 0xF4, 0x20, 0x44},
                         {0x09, 0x2E, 0x01, 0xC3, 0x01, 0x0A, 0x24, 0x4F, 0x00, 0x00},
                         {0x09, 0x2F, 0xF0, 0xB2, 0x55, 0x00, 0x0A, 0x2F, 0x4F, 0x00}};
    const Msgs handsetOff = cat({{{0x02, 0x18, 0x10}}, sidetone(0x88, 0x01)});
    const Msgs handsetOff2 = cat({{{0xA1, 0x00, 0x18, 0x10}}, allToSecond(sidetone(0x88, 0x01))});
    // MIC_EXT T9[6] x 16 + 1; SPK_EXT T13[5] = 8 with R3 = 0x00; R8 = 0x51 last.
    auto speakerphone = [&](uint8_t r0) {
        return cat({{{0x02, 0x10, r0}},
                    blocks,
                    {{0x02, 0x15, 0x61}, {0x02, 0x13, 0x00}, {0x02, 0x16, 0x08}},
                    gains,
                    sidetone(0x88, 0x01),
                    {{0x02, 0x18, 0x51}}});
    };
    // MIC_HSET T9[4] x 16; SPK_HSET T10[1] = 9 with SPK_LOUD's T13[0] = 12
    // and the loudspeaker path off (R2, R3); the sidetone T52[20].
    const Msgs handsetOn = cat(
        {{{0x02, 0x10, 0x04}, {0x02, 0x15, 0x40}, {0x02, 0x12, 0x00}, {0x02, 0x13, 0x40}, {0x02, 0x16, 0x9C}},
         gains,
         sidetone(0xB9, 0x2C),
         {{0x02, 0x18, 0x51}}});
    const Msgs handsetOn2 = cat({{{0xA1, 0x00, 0x15, 0x40}, {0xA1, 0x00, 0x16, 0x90}},
                                 allToSecond(gains),
                                 allToSecond(sidetone(0xB9, 0x2C)),
                                 {{0xA1, 0x00, 0x18, 0x51}}});
    const Msgs speakerOff = cat({{{0x02, 0x18, 0x10}}, sidetone(0x88, 0x01)});
    expectSteps(id, {
                        {{16}, cat({handsetOff, speakerphone(0xC4)}), handsetOff2},
                        {{17}, cat({speakerOff, handsetOn}), handsetOn2},
                        {{18}, cat({handsetOff, speakerphone(0x04)}), handsetOff2},
                        {{17}, cat({speakerOff, handsetOn}), handsetOn2},
                    });
    EXPECT_EQ(driver()->mode, 1);
}

// Kind 35 (variant 3): the second handset is programmed and connected
// through monitor register writes; the chip connects with 0x48 = 0x04 only.
TEST_F(ScoutTest, Kind35ConnectsTheSecondHandsetThroughTheMonitor) {
    start();
    scout_->codec().messages.clear();
    size_t from = scout_->writes().size();
    uint8_t id = codecChannel(35, 1);
    ASSERT_NE(id, 0);
    EXPECT_EQ(codecChannel(32, 1), 0); // one codec channel of any kind
    drain();
    const Msgs head = {{0xA1, 0x00, 0x10, 0x04},
                       {0xA1, 0x00, 0x18, 0x10},
                       {0xA1, 0x00, 0x17, 0x00},
                       {0xA1, 0x40, 0x48, 0x05},
                       {0xA1, 0x40, 0x50, 0x01}};
    const Msgs& m = scout_->codec().messages;
    ASSERT_GE(m.size(), head.size());
    EXPECT_EQ(Msgs(m.begin(), m.begin() + long(head.size())), head);
    EXPECT_EQ(m.back(), (std::vector<uint8_t>{0xA1, 0x00, 0x18, 0x51}));
    EXPECT_EQ(writesFrom(from, {0x48, 0x49, 0x50}), (Writes{{0x48, 0x04}, {0x50, 0x01}}));
    EXPECT_EQ(driver()->mode, 1);
    Msgs local = ringCommands(from);
    ASSERT_GE(local.size(), 4u);
    EXPECT_EQ(Msgs(local.begin(), local.begin() + 4),
              (Msgs{{0x02, 0x10, 0x04}, {0x02, 0x18, 0x10}, {0x02, 0x17, 0x00}, {0x02, 0x10, 0x04}}));
}

TEST_F(ScoutVariant1Test, Kind35SendsTheSecondHandsetsStartWithTheHighHeaderBit) {
    start();
    uint8_t id = codecChannel(35, 1);
    ASSERT_NE(id, 0);
    drain();
    const Msgs head = {{0xA1, 0x7E}, {0xA1, 0x7F},       {0xA1, 0x7F}, {0xA1, 0x7F},      {0xA1, 0x7F},
                       {0xA1, 0x7F}, {0xA1, 0x50, 0x0E}, {0xA1, 0x7D}, {0xA1, 0x51, 0xF1}};
    const Msgs& m = scout_->codec().messages;
    ASSERT_GE(m.size(), head.size());
    EXPECT_EQ(Msgs(m.begin(), m.begin() + long(head.size())), head);
    // The transmit value S0 | 0x10 goes last, with the kind-35 header 0x50.
    EXPECT_EQ(m.back(), (std::vector<uint8_t>{0xA1, 0x50, 0x1E}));
}

TEST_F(ScoutTest, PlugChangeIsIndicatedOnceAfterDebouncing) {
    start();
    uint8_t id = codecChannel(32, 0);
    ASSERT_NE(id, 0);
    drain();
    ind_.got.clear();
    scout_->setHookInputs(0x02); // the handset plugged
    settle(380);
    EXPECT_TRUE(ind_.got.empty());
    settle(100);
    ASSERT_EQ(ind_.got.size(), 1u);
    EXPECT_EQ(ind_.got[0], (std::vector<uint8_t>{0x01, 0xB1}));
    EXPECT_EQ(logged("CODEC: SCOUT_Dev_Ind(0xb1) "), 1);
    settle(1000);
    EXPECT_EQ(ind_.got.size(), 1u);
    // A bit toggling every 200 ms is never indicated.
    ind_.got.clear();
    for (int i = 0; i < 10; ++i) {
        scout_->setHookInputs(i % 2 ? 0x02 : 0x03);
        settle(200);
    }
    EXPECT_TRUE(ind_.got.empty());
    // CTRL_Dev_State indicates every device again.
    EXPECT_EQ(control(id, {9}), 255);
    settle(40);
    EXPECT_EQ(ind_.got.size(), 3u);
}

TEST_F(ScoutTest, OnlyOneCodecChannel) {
    start();
    ASSERT_NE(codecChannel(33, 0), 0);
    EXPECT_EQ(codecChannel(34, 0), 0);
}

IdiRequestFunc adapterRequest = nullptr;
void mgmtRequest(void* record) {
    adapterRequest(static_cast<ENTITY*>(record));
}

// Layer 1 that the supervision took down comes up again as a change of
// state: the management tree shows it activated, not down.
TEST_F(ScoutTest, ActivationAfterTheSupervisionRanOutIsAStateChange) {
    start();
    adapterRequest = request_;
    platform::MgmtClient c(machine());
    c.attach(mgmtRequest);
    c.offerReceiveBuffers(1, 4096);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    auto layer1 = [&c] {
        EXPECT_EQ(c.read("State\\Layer1"), OK);
        auto els = c.elements();
        return els.empty() ? std::string() : els.back().text();
    };
    activate();
    EXPECT_EQ(layer1(), "Activated");
    bus_.deactivate();
    settle(900);
    ASSERT_EQ(BGetL1State(d_), 0);
    EXPECT_EQ(layer1(), "Down");
    logLines().clear();
    activate();
    EXPECT_EQ(logged("L1(state0->7) "), 1);
    EXPECT_EQ(layer1(), "Activated");
    EXPECT_EQ(c.remove(), OK);
}

TEST_F(ScoutTest, ManagementTreeShowsAndSetsTheCodec) {
    start();
    uint8_t id = codecChannel(32, 0);
    ASSERT_NE(id, 0);
    drain();
    adapterRequest = request_;
    platform::MgmtClient c(machine());
    c.attach(mgmtRequest);
    c.offerReceiveBuffers(1, 4096);
    ASSERT_EQ(c.assign(), ASSIGN_OK);
    auto readOne = [&c](const std::string& path) {
        EXPECT_EQ(c.read(path), OK) << path;
        auto els = c.elements();
        return els.empty() ? platform::MgmtClient::Element{} : els.back();
    };
    EXPECT_EQ(readOne("State\\CODEC 1\\Ring Melody").number(), 4u);
    EXPECT_EQ(c.write("State\\CODEC 1\\Ring Melody", {15, 0}), OK);
    EXPECT_EQ(readOne("State\\CODEC 1\\Ring Melody").number(), 9u);
    EXPECT_EQ(driver()->setting[SV_R_MELODY], 9);
    // A value is read only as far as its length reaches: one byte is the
    // whole number.
    EXPECT_EQ(c.write("State\\CODEC 1\\Ring Melody", {3}), OK);
    EXPECT_EQ(driver()->setting[SV_R_MELODY], 3);
    // The switch row: handset to speakerphone and back.
    BSwitchOff(id);
    BSwitchOn(id, 1, nullptr);
    drain();
    ASSERT_EQ(driver()->mode, 1);
    EXPECT_EQ(c.execute("State\\CODEC 1\\Switch Hdset/Ext"), OK);
    EXPECT_EQ(driver()->mode, 2);
    EXPECT_EQ(readOne("State\\CODEC 1\\Switch Status").text(), "External Mic/Spk ON");
    EXPECT_EQ(c.execute("State\\CODEC 1\\Switch Hdset/Ext"), OK);
    EXPECT_EQ(driver()->mode, 1);
    EXPECT_EQ(readOne("State\\CODEC 1\\Switch Status").text(), "Head/HandSet ON");
    // A plug change: indicated once, and the status row follows.
    ASSERT_EQ(c.eventOn("State\\CODEC 1\\HdSet 1 Status"), OK);
    ind_.got.clear();
    scout_->setHookInputs(0x02);
    settle(600);
    ASSERT_EQ(ind_.got.size(), 1u);
    EXPECT_EQ(readOne("State\\CODEC 1\\HdSet 1 Status").text(), "Operating");
    EXPECT_EQ(c.remove(), OK);
}

class ScoutVariant2Test : public ScoutTest {
  protected:
    ScoutVariant2Test() : ScoutTest(47) {}
};

TEST_F(ScoutVariant2Test, SendsNothingToASecondHandset) {
    start();
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    EXPECT_EQ(control(id, {32, 5}), 255);
    EXPECT_EQ(control(id, {33, 2}), 255);
    EXPECT_EQ(control(id, {1, 5}), 255);
    drain();
    // Only the start-up sequence's register write went over the monitor.
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x40, 0x30, 0x80}));
}

TEST_F(ScoutVariant1Test, SecondHandsetHeaderFollowsTheTimeSlot) {
    start();
    EXPECT_TRUE(scout_->codec().messages.empty()); // no start-up sequence in variant 1
    uint8_t id = codecChannel(32, 1);
    ASSERT_NE(id, 0);
    drain();
    scout_->codec().messages.clear();
    EXPECT_EQ(control(id, {32, 5}), 255); // MIC2_HSET: S5 = 5 x 16 in mode 1
    drain();
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x15, 0x50}));
    // Time slot 2: bit 0x40 in the header.
    BSwitchOff(id);
    drain();
    scout_->codec().messages.clear();
    BSwitchOn(id, 2, nullptr);
    drain();
    scout_->codec().messages.clear();
    EXPECT_EQ(control(id, {32, 3}), 255);
    drain();
    ASSERT_EQ(scout_->codec().messages.size(), 1u);
    EXPECT_EQ(scout_->codec().messages[0], (std::vector<uint8_t>{0xA1, 0x55, 0x30}));
}

// Card type 65 with its second codec disabled in the line configuration runs
// as the single-handset card (type 47).
class ScoutSecondCodecOffTest : public ScoutTest {
  protected:
    ScoutSecondCodecOffTest() : ScoutTest(65, "[Line0\\VendorSpecific]\nDisableSecondCodec = dword:1\n") {}
};

TEST_F(ScoutSecondCodecOffTest, RunsAsTheSingleHandsetCard) {
    start();
    EXPECT_EQ(passiveRegisteredAdapter()->second_codec, 1);
    EXPECT_EQ(driver()->variant, 2);
    EXPECT_TRUE(trace().contains("GetConfig: S0 PCI SCOUT 2 Phones - Second codec disabled"));
}

TEST_F(ScoutTest, TheSecondCodecRunsUnlessDisabled) {
    start();
    EXPECT_EQ(passiveRegisteredAdapter()->second_codec, 0);
    EXPECT_EQ(driver()->variant, 3);
    EXPECT_TRUE(trace().contains("- Second codec enabled"));
}

class ScoutUnknownTypeTest : public ScoutTest {
  protected:
    ScoutUnknownTypeTest() : ScoutTest(62) {}
};

TEST_F(ScoutUnknownTypeTest, AnUnknownScoutCardIsRefused) {
    EXPECT_EQ(add(), 0);
    EXPECT_EQ(logged("InitHardwareDriver: chip driver init failed"), 1);
}

} // namespace
