// The multi-PRI board family on a simulated board behind the bridge model:
// every controller of an eight-controller board loaded and started from
// controller 0 and carrying calls, the doorbell bit of each controller, the
// default FPGA file per card type, the DSP image behind the protocol image
// written through the moving RAM window, a start without signature, the stop
// handshake time-out, per-slot trap dumps and the image load with its
// local-interrupt check.
#include "platform/cfglib.h"
#include "tests/xdi/board_fixture.h"

#include "platform/machine.h"
#include "sim/bitfile_gen.h"
#include "sim/firmware_gen.h"
#include "sim/pcinit_decode.h"
#include "sim/plx_board.h"
#include "sys/base/cfglib.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"
#include "xdi/mpri_board.h"
#include "xdi/vidi.h"

#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kEnd = 0x80100001; // the DSP code behind every controller's slot
constexpr uint32_t kMemLen = 0x800000;

class MPriBoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        BoardTest::TearDown();
    }
    static uint32_t controllersOf(uint32_t t) { return cardPropertiesOf(t)->controllers; }
    // The board, its FPGA files (each default name its own bitstream), the
    // protocol image ending at `end` and a DSP image of `dspLength` bytes.
    void board(uint32_t cardType, uint32_t end = kEnd, uint32_t dspLength = 0x400,
               const std::function<void(sim::PlxBoard::Config&)>& tune = {}) {
        sim::Bytes img = sim::makeProtocolImage(0x800, "ETSI test code [F#1]");
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(end >> (8 * i));
        for (int i = 0; i < 4; ++i) img[0x70 + size_t(i)] = 0; // no log ring until the card names one
        dir_.put("te_prot.QPM", sim::makeTar({{"TE_ETSI.QPM", img}}));
        dsp_.assign(dspLength, 0);
        for (uint32_t i = 0; i < dspLength; ++i) dsp_[i] = uint8_t(i * 7 + 1);
        dir_.put("bfdload.bin", dsp_);
        uint8_t seed = 1;
        for (const char* name : {"vs2pri100.bit", "vs4pri100.bit", "vs4pe100.bit"}) {
            sim::Bytes file = sim::makeHeadedBitstream(name, sim::makeOldBitstream(80, seed++));
            dir_.put(name, file);
            files_[name] = file;
        }
        std::string lines;
        for (uint32_t i = 0; i < controllersOf(cardType); ++i) {
            std::string n = std::to_string(i);
            lines += (i ? "[" + n + "\\VendorSpecific]\n" : "") + "[" + n + "]\nIsdnNumBChannels = dword:30\n";
        }
        registerAdapter(cardType,
                        std::string("XdiDpcTimer = dword:5\nvidi_mode = dword:") + (vidi_ ? "1" : "0") + "\n" + values_,
                        lines);
        sim::PlxBoard::Config cfg = sim::multiPriBoardConfig(cardType, controllersOf(cardType));
        cfg.vector = kVector;
        cfg.fpga.expectedBytes = uint32_t(files_["vs4pe100.bit"].size());
        if (tune) tune(cfg);
        board_ = std::make_unique<sim::PlxBoard>(&machine(), cfg);
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
    }
    int add() { return addBoard(board_->resources()); }
    void call(uint32_t controller) {
        callSetUpAndReleased(machine(), board_->front(controller), requests_[controller],
                             [this](uint64_t ms) { run(ms); });
    }
    void remove() {
        xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
    std::unique_ptr<sim::PlxBoard> board_;
    bool vidi_ = false; // the board's exchange: DMA rings or shared memory
    std::string values_; // further card values of the adapter's key
    sim::Bytes dsp_;
    std::map<std::string, sim::Bytes> files_;
};

} // namespace

namespace {

// A call from one controller of the board to another: each card runs a
// controller model, both on one network.
void callBetween(platform::Machine& machine, sim::CardFront& from, IdiRequestFunc fromRequest, sim::CardFront& to, IdiRequestFunc toRequest, const std::function<void(uint64_t)>& run) {
    sim::IdiController::Config cc;
    cc.name = "A";
    sim::IdiController a(&machine, cc);
    cc.name = "B";
    sim::IdiController b(&machine, cc);
    sim::CardControllerLink linkA(from, a);
    sim::CardControllerLink linkB(to, b);
    sim::Network net;
    net.attach(&a, {"100"});
    net.attach(&b, {"200"});
    CallUser caller(IDI_TYPE_SIG, fromRequest);
    CallUser callee(IDI_TYPE_SIG, toRequest);
    for (CallUser* u : {&callee, &caller}) {
        u->send(ASSIGN, {CAI, 1, 0xC0});
        run(60);
        ASSERT_EQ(u->rcs, std::vector<uint8_t>{ASSIGN_OK});
    }
    callee.send(INDICATE_REQ, {});
    run(60);
    caller.send(CALL_REQ, {CAI, 1, 0x05, BC, 2, 0x88, 0x90, CPN, 5, 0xFF, '0', '2', '0', '0'});
    run(60);
    ASSERT_TRUE(callee.got(INDICATE_IND)) << "the other controller rings";
    callee.send(CALL_RES, {CAI, 1, 0x05});
    run(60);
    EXPECT_TRUE(caller.got(CALL_CONF)) << "the call is connected";
    EXPECT_EQ(net.activeCalls(), 1u);
    caller.send(HANGUP, {});
    run(60);
    EXPECT_EQ(net.activeCalls(), 0u);
    EXPECT_TRUE(callee.got(HANGUP)) << "the other controller is cleared";
    for (CallUser* u : {&caller, &callee}) {
        u->rcs.clear();
        u->send(REMOVE, {});
        run(60);
        EXPECT_EQ(u->rcs, std::vector<uint8_t>{OK});
    }
    EXPECT_EQ(a.assignedEntities() + b.assignedEntities(), 0u);
}

} // namespace

TEST_F(MPriBoardTest, EightControllersLoadStartAndCallEachOther) {
    board(114);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    EXPECT_EQ(m->memoryLength, kMemLen);
    EXPECT_EQ(m->mappedWindows[0].length, kMemLen);
    EXPECT_EQ(board_->memorySize(), 0x4000000u);
    EXPECT_EQ(board_->fpga().received(), files_["vs4pe100.bit"]);
    // Configured for shared memory.
    EXPECT_EQ(m->vidiMode, 0u);
    EXPECT_EQ(m->requestOut, xdiSendReq);
    EXPECT_EQ(board_->vidiCard(0), nullptr);
    // One image for all, the DSP image behind it.
    const uint8_t* mem = board_->memory();
    EXPECT_EQ(mem[104], 8);
    EXPECT_EQ(mem[105], 114);
    EXPECT_EQ(le32(mem + 108), 0x80100010u);
    EXPECT_TRUE(std::equal(dsp_.begin(), dsp_.end(), mem + 0x100010));
    EXPECT_TRUE(traced("Start DSP download at 80100010, length=00000400"));
    // Started once, the signature seen, then the selftest.
    EXPECT_EQ(board_->processorStarts(), 1u);
    EXPECT_EQ(board_->bootCount(), 1u);
    EXPECT_TRUE(traced("A(0) Protocol startup time"));
    for (uint32_t i = 0; i < 8; ++i) {
        IoAdapter* c = adapters_[i];
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->running) << i;
        EXPECT_EQ(c->fpgaFeatures, m->fpgaFeatures);
        EXPECT_EQ(c->features, m->features);
        // The host's window and the card's own view map the same memory.
        EXPECT_EQ(c->ram - static_cast<uint8_t*>(m->mappedWindows[0].base), ptrdiff_t(0x1000 + i * 0x11000)) << i;
        EXPECT_EQ(c->io.mem.cardMemBase(&c->io), 0x1000 + i * 0x11000);
        EXPECT_EQ(c->namedOp != nullptr, i == 0);
        const auto& block = board_->card(i).configuration();
        sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
        EXPECT_EQ(d.error, "") << i;
        EXPECT_EQ(d.cardType, 114u);
    }
    // Controller 2 calls controller 5: only their doorbell bits schedule them.
    uint32_t before[8];
    for (uint32_t i = 0; i < 8; ++i) before[i] = adapters_[i]->interruptCount;
    callBetween(machine(), board_->card(2), requests_[2], board_->card(5), requests_[5], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    for (uint32_t i = 0; i < 8; ++i) {
        if (i == 2 || i == 5)
            EXPECT_GT(adapters_[i]->interruptCount, before[i]) << i;
        else
            EXPECT_EQ(adapters_[i]->interruptCount, before[i]) << i;
    }
    EXPECT_EQ(board_->bridge().reg(PLX9054_DOORBELL), 0u);
    EXPECT_FALSE(board_->interruptPending());
    call(7);
    if (HasFatalFailure()) return;
    // The full reset: stopped through the handshake, reset, loaded and started again.
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(m, l, l), 1) << log();
    EXPECT_EQ(board_->stopsAnswered(), 1u);
    EXPECT_EQ(board_->processorStarts(), 2u);
    EXPECT_EQ(board_->bootCount(), 2u);
    call(0);
    if (HasFatalFailure()) return;
    remove();
}

TEST_F(MPriBoardTest, VidiBoardStartsCarriesCallsAndDataAndResets) {
    vidi_ = true;
    board(114);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    EXPECT_TRUE(traced("VIDI: INTERRUPTS ACTIVATED, START ADAPTER NOW")) << log();
    EXPECT_FALSE(traced("not available")); // no fallback to shared memory
    EXPECT_EQ(board_->processorStarts(), 1u);
    for (uint32_t i = 0; i < 8; ++i) {
        IoAdapter* c = adapters_[i];
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(i);
        EXPECT_EQ(c->vidiMode, 1u);
        EXPECT_TRUE(c->running);
        EXPECT_EQ(c->vidi.started, 1u) << "system message 5";
        EXPECT_EQ(c->requestOut, vidiSendReq);
        EXPECT_TRUE(traced("A(" + std::to_string(c->slot) + ") 106:72 free 24 rx 48 tx dma entries")) << "106 pages";
        // The rings were announced in the configuration block of the controller's slot.
        ASSERT_NE(board_->vidiCard(i), nullptr);
        EXPECT_EQ(&board_->front(i), static_cast<sim::CardFront*>(board_->vidiCard(i)));
        EXPECT_TRUE(board_->vidiCard(i)->running());
        EXPECT_EQ(board_->vidiCard(i)->faults(), std::vector<std::string>{});
        const std::string n = std::to_string(c->slot);
        EXPECT_TRUE(traced("A(" + n + ") vidi init OK"));
        EXPECT_TRUE(traced("A(" + n + ") VIDI ADAPTER STARTED"));
    }
    callBetween(machine(), board_->front(2), requests_[2], board_->front(5), requests_[5],
                [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    dataBothWays(machine(), board_->front(7), requests_[7], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(board_->bridge().reg(PLX9054_DOORBELL), 0u);
    // The full reset: the card stops on controller 0's stop request, the
    // board is loaded and started again, the rings anew.
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(m, l, l), 1) << log();
    EXPECT_FALSE(traced("vidi, failed to stop CPU")) << log();
    EXPECT_GE(board_->vidiCard(0)->systemEntries(VIDI_REQ_STOP), 1);
    EXPECT_EQ(board_->processorStarts(), 2u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(adapters_[i]->vidi.started, 1u) << i;
    dataBothWays(machine(), board_->front(0), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    call(3);
    if (HasFatalFailure()) return;
    remove();
}

TEST_F(MPriBoardTest, EveryCardTypeLoadsItsDefaultFpgaFile) {
    struct Case {
        uint32_t type;
        const char* file;
    } cases[] = {{83, "vs2pri100.bit"}, {85, "vs4pri100.bit"}, {111, "vs4pe100.bit"}, {110, "vs4pe100.bit"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        clearRecords();
        board(c.type, kEnd, 0x400, [&](sim::PlxBoard::Config& cfg) {
            cfg.fpga.expectedBytes = uint32_t(files_[c.file].size());
        });
        // Card type 110 has one controller and still its controller list.
        ASSERT_EQ(add(), 1) << log();
        const uint32_t n = controllersOf(c.type);
        EXPECT_NE(adapters_[0]->controllerList, nullptr);
        EXPECT_EQ(board_->fpga().received(), files_[c.file]);
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(adapters_[i] != nullptr && adapters_[i]->running, i < n) << i;
        call(n - 1);
        if (HasFatalFailure()) return;
        remove();
    }
}

TEST_F(MPriBoardTest, DspImageGoesThroughTheMovingWindow) {
    struct Case {
        uint32_t end;      // protocol end address: the DSP code base
        uint32_t length;   // of the DSP image
        bool loads;
    } cases[] = {
        {0x807FFF00, 0x200, true},  // across the first window page
        {0x83FFFF00, 0x0FF, true},  // in the last page, one byte below the maximum
        {0x83FFFF00, 0x100, false}, // at the maximum
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        clearRecords();
        board(79, c.end, c.length);
        ASSERT_EQ(add(), c.loads ? 1 : 0) << log();
        if (c.loads) {
            EXPECT_TRUE(std::equal(dsp_.begin(), dsp_.end(), board_->memory() + (c.end & 0x3FFFFFF)));
            EXPECT_EQ(adapters_[0]->dspImageLength, c.length);
        } else {
            EXPECT_TRUE(traced("DSP Image length 00000100, max: 00000100")) << log();
            EXPECT_EQ(board_->processorStarts(), 0u);
        }
        // The window shows card memory from 0 again.
        EXPECT_EQ(board_->bridge().reg(PLX9054_LAS0BA), 0u);
        EXPECT_EQ(board_->window()->base(), 0u);
        remove();
    }
}

TEST_F(MPriBoardTest, ConfiguredDspImageFirstThenTheDefault) {
    struct Case {
        const char* what;
        uint32_t configuredLength; // 0: the configured file is missing
        bool configuredUsed;
    } cases[] = {
        {"configured file there", 0x40, true},
        {"configured file missing", 0, false},
        {"configured file too long", 0x200, false},
    };
    constexpr uint32_t kTopEnd = 0x83FFFF00; // the DSP area: 0x100 bytes
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        dir_.remove();
        dir_.create(machine(), "board");
        values_ = "FileConfiguration = dword:1\nDspFile = sz:\"special.bin\"\n";
        board(79, kTopEnd, 0x80);
        sim::Bytes special(c.configuredLength, 0x5C);
        if (c.configuredLength) dir_.put("special.bin", special);
        ASSERT_EQ(add(), 1) << log();
        EXPECT_STREQ(adapters_[0]->dspFile, "special.bin");
        const sim::Bytes& used = c.configuredUsed ? special : dsp_;
        EXPECT_EQ(adapters_[0]->dspImageLength, used.size());
        EXPECT_TRUE(std::equal(used.begin(), used.end(), board_->memory() + (kTopEnd & 0x3FFFFFF)));
        EXPECT_EQ(traced("Failed to open 'special.bin' DSP image file"), c.configuredLength == 0) << log();
        EXPECT_EQ(traced("DSP Image length 00000200, max: 00000100"), c.configuredLength == 0x200);
        call(1);
        if (HasFatalFailure()) return;
        remove();
    }
    values_.clear();
}

TEST_F(MPriBoardTest, StartSignatureIsOnlyLoggedTheSelftestDecides) {
    for (bool selftest : {true, false}) {
        SCOPED_TRACE(selftest);
        clearRecords();
        board(111, kEnd, 0x400, [](sim::PlxBoard::Config& cfg) { cfg.startSignature = false; });
        board_->card(0).failSelftest(!selftest);
        EXPECT_EQ(add(), selftest ? 1 : 0);
        EXPECT_TRUE(traced("A(0) Adapter start failed Signature=0x00000000, TrapId=")) << log();
        EXPECT_TRUE(traced(", boot count=00000000"));
        EXPECT_EQ(traced("Adapter selftest failed (0x0000)"), !selftest);
        if (selftest) {
            call(1);
            if (HasFatalFailure()) return;
        }
        remove();
    }
}

TEST_F(MPriBoardTest, DoorbellBitsOfControllersNotRunningScheduleNothing) {
    board(111);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    adapters_[1]->running = 0;
    const uint32_t counts[2] = {adapters_[0]->interruptCount, adapters_[1]->interruptCount};
    board_->bridge().doorbellRaise(0x2 | 0x100); // controller 1, and a controller the board lacks
    EXPECT_EQ(m->isr(m), 1);
    EXPECT_EQ(board_->bridge().reg(PLX9054_DOORBELL), 0u); // acknowledged
    EXPECT_EQ(adapters_[0]->interruptCount, counts[0]);
    EXPECT_EQ(adapters_[1]->interruptCount, counts[1]);
    EXPECT_EQ(m->isr(m), 0); // no doorbell: not this board's
    adapters_[1]->running = 1;
}

TEST_F(MPriBoardTest, StopWithoutHandshakeLogsTheDebugState) {
    board(79);
    ASSERT_EQ(add(), 1) << log();
    board_->answerStops(false);
    board_->control().write(0x6000, 0x01000000);
    board_->control().write(0xA000, 0x1234);
    board_->control().write(0xA004, 5);
    board_->control().write(0xB000, 0x77);
    xdiRemoveDevice(adapters_[0]);
    EXPECT_TRUE(traced("A(0) idi, failed to stop CPU")) << log();
    EXPECT_TRUE(traced("Hardware debug register: address:00001234 command:00000005"));
    EXPECT_TRUE(traced("FPGA bus state: 00000077"));
    EXPECT_FALSE(board_->processorRunning());
    EXPECT_EQ(board_->stopsAnswered(), 0u);
}

TEST_F(MPriBoardTest, TrapDumpsTheControllersOwnSlot) {
    board(81);
    ASSERT_EQ(add(), 1) << log();
    call(3);
    if (HasFatalFailure()) return;
    board_->trap(3);
    requestTrappedReset(requests_[3]);
    EXPECT_TRUE(traced("Breakpoint")) << log();
    EXPECT_TRUE(traced("#0-4+1234: ************* XLOG recovery (4) *************")) << log(); // its own ring
    EXPECT_NE(adapters_[3]->trapped, 0u);
    EXPECT_EQ(adapters_[0]->trapped, 0u);
    // A ring of 0 and an index word beyond the mapped RAM: the record only.
    struct Case {
        uint32_t controller, word, value;
    } cases[] = {{1, 0x70, 0}, {2, 0x74, 0x7FFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.controller);
        board_->trap(c.controller);
        uint8_t* at = board_->memory() + c.controller * 0x11000 + c.word;
        for (int i = 0; i < 4; ++i) at[i] = uint8_t(c.value >> (8 * i));
        IoAdapter* a = adapters_[c.controller];
        a->trap(a);
        EXPECT_EQ(a->trapped, 1u);
    }
}

// The board's memory, all controllers' slots, goes into the dump file of
// controller 0 when that controller finds the card trapped.
TEST_F(MPriBoardTest, TrappedCardLeavesItsMemoryInTheDumpFile) {
    values_ = "DumpMemoryToFile = dword:1\n";
    board(81);
    ASSERT_EQ(add(), 1) << log();
    expectMemoryDumpAfterTrap([&] { board_->trap(0); }, board_->memory());
}

// A board loaded as debug buffer shows every controller its own interface
// area, no longer than the mapped RAM behind it.
TEST_F(MPriBoardTest, DebugBufferAreaOfEveryController) {
    values_ = "CardMode = dword:3\n";
    board(81);
    ASSERT_EQ(add(), 1) << log();
    const auto* base = static_cast<uint8_t*>(adapters_[0]->mappedWindows[0].base);
    ASSERT_NE(base, nullptr);
    for (uint32_t i = 0; i < controllersOf(81); ++i) {
        SCOPED_TRACE(i);
        ENTITY e{};
        idiSyncBytes(&e)[1] = IDI_SYNC_REQ_ADAPTER_OPS_EX;
        requests_[i](&e);
        const uint32_t at = i * 0x11000 + 0x1000;
        EXPECT_EQ(idiSyncGetPtr(&e, 2), base + at);
        EXPECT_EQ(idiSyncGetPtr(&e, 2), adapters_[i]->ram);
        EXPECT_EQ(idiSyncGetU32(&e, 10), kMemLen - at);
    }
}

TEST_F(MPriBoardTest, ImageLoadChecksTheFpgaInterruptLine) {
    board(79);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    std::vector<uint8_t> image(0x1000, 0xA5);
    // Too long: refused, the board runs on.
    EXPECT_EQ(m->namedOp(m, image.data(), kMemLen - 4096), uint32_t(-1));
    EXPECT_TRUE(m->running);
    EXPECT_TRUE(board_->processorRunning());
    EXPECT_EQ(adapters_[1]->namedOp, nullptr);
    // A silent FPGA: stopped, but nothing copied.
    board_->fpgaSilent(true);
    EXPECT_EQ(m->namedOp(m, image.data(), uint32_t(image.size())), uint32_t(-1));
    EXPECT_FALSE(m->running);
    EXPECT_FALSE(board_->processorRunning());
    EXPECT_NE(board_->memory()[0x800], 0xA5);
    board_->fpgaSilent(false);
    EXPECT_EQ(m->namedOp(m, image.data(), uint32_t(image.size())), 0u);
    EXPECT_EQ(board_->memory()[0x800], 0xA5);
    // The local interrupt input is off again.
    EXPECT_EQ(board_->bridge().reg(PLX9054_INTCSR) & PLX9054_INTCSR_LOCAL_ENABLE, 0u);
    // A latched bus error refuses the load.
    board_->control().write(0xB000, 1);
    EXPECT_EQ(m->namedOp(m, image.data(), uint32_t(image.size())), uint32_t(-1));
}

TEST_F(MPriBoardTest, ProcessorMemoryTestRunsBeforeTheFirmware) {
    using O = sim::MemTestProgram::Outcome;
    struct Case {
        O outcome;
        int added;
        const char* logged;
    } cases[] = {
        {O::Pass, 1, "CPU test 00000101 at 00000000 length 04000000 passed"},
        {O::Fail, 0, "Memory test 00000002 failed (3) at 00001234 read 00000055 instead of 000000aa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        clearRecords();
        board(113);
        unregisterAdapter();
        registerAdapter(113, "XdiDpcTimer = dword:5\nvidi_mode = dword:0\nAdapterTestMask = dword:0x101\n");
        sim::MemTestProgram::Config pc;
        pc.outcome = c.outcome;
        sim::MemTestProgram program(&machine(), board_->memory(), 0, pc);
        board_->runTestProgram(&program);
        board_->memory()[0] = 0x3C; // the test program's first word
        EXPECT_EQ(add(), c.added);
        EXPECT_TRUE(traced(c.logged)) << log();
        EXPECT_EQ(program.starts(), 1u);
        EXPECT_EQ(program.boardKind(), 7u);
        EXPECT_EQ(program.testLength(), 0x4000000u);
        EXPECT_EQ(program.command(), 1u);
        EXPECT_FALSE(program.running());
        if (c.added) {
            // Then the quick host test, the firmware and a call.
            EXPECT_TRUE(traced("Quick Memory test passed"));
            EXPECT_EQ(board_->processorStarts(), 2u);
            call(3);
            if (HasFatalFailure()) return;
        }
        board_->runTestProgram(nullptr);
        remove();
    }
}

TEST_F(MPriBoardTest, VidiBoardHoldsIndicationsStopsOnAnErrorEventAndIsResetBack) {
    vidi_ = true;
    board(114);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    // An indication the user is not ready for is held and retried on the
    // card's retry message; a signalling entity's only at every fifth retry.
    {
        sim::IdiController::Config cc;
        sim::IdiController cardSide(&machine(), cc);
        sim::CardControllerLink link(board_->front(4), cardSide);
        sim::VidiCard& card = *board_->vidiCard(4);
        struct Case {
            uint8_t type;
            uint64_t early; // after this long it is still held
            uint64_t late;  // after this long more it arrived
        } cases[] = {{IDI_TYPE_NET, 0, 20}, {IDI_TYPE_SIG, 30, 80}};
        for (const Case& c : cases) {
            SCOPED_TRACE(int(c.type));
            CallUser u(c.type, requests_[4]);
            u.send(ASSIGN, {});
            run(60);
            ASSERT_EQ(u.rcs, std::vector<uint8_t>{ASSIGN_OK});
            ENTITY* far = cardSide.requests().back().entity;
            const int notReady = card.systemEntries(VIDI_REQ_NOT_READY);
            const int ready = card.systemEntries(VIDI_REQ_READY);
            u.notReadyLeft = 1;
            cardSide.indicate(far, INFO_IND, {1, 2, 3});
            run(3);
            EXPECT_TRUE(u.inds.empty());
            EXPECT_EQ(card.systemEntries(VIDI_REQ_NOT_READY), notReady + 1);
            if (c.early) {
                run(c.early);
                EXPECT_TRUE(u.inds.empty()) << "still held";
            }
            run(c.late);
            ASSERT_EQ(u.inds.size(), 1u);
            EXPECT_EQ(u.inds[0].second, (std::vector<uint8_t>{1, 2, 3}));
            EXPECT_EQ(card.systemEntries(VIDI_REQ_READY), ready + 1);
            u.rcs.clear();
            u.send(REMOVE, {});
            run(60);
            EXPECT_EQ(u.rcs, std::vector<uint8_t>{OK});
        }
    }
    // An error event on controller 6: the next pass sends the stop request,
    // the card's stop message ends the controller's passes; the others run on.
    sim::VidiCard& six = *board_->vidiCard(6);
    six.event('e', 0, 1, 2);
    run(60);
    EXPECT_TRUE(traced("A(" + std::to_string(adapters_[6]->slot) + ") Error, stop event, info=01 02")) << log();
    EXPECT_EQ(six.systemEntries(VIDI_REQ_STOP), 1);
    EXPECT_EQ(adapters_[6]->stopReceived, 2u);
    EXPECT_TRUE(six.stopped());
    const uint32_t written = adapters_[6]->vidi.reqWritten;
    CallUser late(IDI_TYPE_SIG, requests_[6]);
    late.send(ASSIGN, {});
    run(60);
    EXPECT_EQ(adapters_[6]->vidi.reqWritten, written) << "nothing goes to a stopped card";
    EXPECT_TRUE(late.rcs.empty());
    call(1);
    if (HasFatalFailure()) return;
    // The full reset brings the whole board back, controller 6 with it.
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(m, l, l), 1) << log();
    EXPECT_EQ(board_->processorStarts(), 2u);
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(adapters_[i]->vidi.started, 1u) << i;
        EXPECT_TRUE(board_->vidiCard(i)->running()) << i;
    }
    dataBothWays(machine(), board_->front(6), requests_[6], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    remove();
}

// A VIDI board stopped for a reset first runs each controller's deferred
// call once more, so that what its rings still hold is exchanged before the
// card stops. The reset then reads the card values again: a VIDI mode changed
// in the configuration library takes effect with the reload.
TEST_F(MPriBoardTest, VidiResetRunsTheDeferredCallsFirstAndReadsTheModeAgain) {
    vidi_ = true;
    platform::Cfglib* lib = platform::installCfglib(machine());
    platform::Cfglib::Instance* inst = lib->addInstance(CFGLIB_OWNER_ADAPTER, wmpAdapters[0].InstanceNo);
    lib->setNumber(inst, "vidi_mode", 1);
    board(114);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    EXPECT_EQ(m->vidiMode, 1u);
    lib->setNumber(inst, "vidi_mode", 0);
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(m, l, l), 1) << log();
    const std::string who = m->Name + std::string(" (") + m->cardProperties.modelName + "): ";
    const std::vector<std::string> order = {who + "ResetDeviceUnload - Execute any queued DPCs",
                                            "ResetDeviceUnload - Cleanup Adapter # 0", who + "Execute any queued DPCs",
                                            who + "hardware was reset and stopped"};
    std::vector<std::string> all;
    for (auto& r : records()) all.push_back(r.text());
    auto at = all.begin();
    for (const std::string& line : order) {
        at = std::find(at, all.end(), line);
        ASSERT_NE(at, all.end()) << line << "\n" << log();
    }
    for (uint32_t i = 0; i < 8; ++i) {
        EXPECT_EQ(adapters_[i]->vidiMode, 0u) << i;
        EXPECT_NE(adapters_[i]->requestOut, vidiSendReq) << i;
    }
    call(3);
    remove();
    platform::uninstallCfglib(machine());
}

TEST_F(MPriBoardTest, SharedMemoryAndVidiCarryTheSameCalls) {
    for (bool vidi : {true, false}) {
        SCOPED_TRACE(vidi ? "VIDI" : "shared memory");
        clearRecords();
        vidi_ = vidi;
        board(114);
        ASSERT_EQ(add(), 1) << log();
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(adapters_[i]->vidiMode, vidi ? 1u : 0u) << i;
            EXPECT_EQ(board_->vidiCard(i) != nullptr, vidi) << i;
        }
        callBetween(machine(), board_->front(2), requests_[2], board_->front(5), requests_[5],
                    [this](uint64_t ms) { run(ms); });
        if (HasFatalFailure()) return;
        dataBothWays(machine(), board_->front(7), requests_[7], [this](uint64_t ms) { run(ms); });
        if (HasFatalFailure()) return;
        call(0);
        if (HasFatalFailure()) return;
        remove();
    }
}
