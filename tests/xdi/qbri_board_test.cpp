// The 4BRI board family on a simulated board behind the bridge model: every
// controller of a board of either generation loaded from controller 0 and
// carrying a call, the board interrupt scheduling exactly the controllers
// whose card raised it, the interrupt-line repair after the bridge reset,
// card type 61's task images, card type 103 without DSP tables, boards with
// one and two controllers, a trap of one controller and the full reset.
#include "tests/xdi/board_fixture.h"

#include "platform/machine.h"
#include "sim/bitfile_gen.h"
#include "sim/firmware_gen.h"
#include "sim/pcinit_decode.h"
#include "sim/plx_board.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"
#include "xdi/qbri_board.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kEnd = 0xA0100001; // the DSP code behind every controller's slot
constexpr uint32_t kBase = 0xA0100010;

class QBriBoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        BoardTest::TearDown();
    }
    static bool firstGeneration(uint32_t t) { return t == 22 || t == 52; }
    static uint32_t controllersOf(uint32_t t) { return cardPropertiesOf(t)->controllers; }
    // The board, its FPGA file (a Xilinx file of 2007) and firmware.
    sim::Bytes board(uint32_t cardType, const std::string& values = "XdiDpcTimer = dword:5\n",
                     bool resetClearsLine = false, bool dsp = true) {
        sim::Bytes img = sim::makeProtocolImage(0x800, "ETSI test code [F#1]");
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(kEnd >> (8 * i));
        for (int i = 0; i < 4; ++i) img[0x70 + size_t(i)] = 0xFF; // no log ring until the card names one
        const char* tag = firstGeneration(cardType) ? "QM" : "2QM";
        dir_.put(std::string("te_prot.") + tag, sim::makeTar({{std::string("TE_ETSI.") + tag, img}}));
        if (dsp) putCombi(cardType, "dspdload.bin");
        sim::Bytes bits = sim::makeOldBitstream(150, uint8_t(cardType));
        sim::XilinxBitFile f;
        f.date = "2007/05/01";
        f.bitstream = bits;
        sim::Bytes file = sim::makeXilinxBitFile(f);
        for (const char* name : {"vs4bri.bit", "vs4bri2.bit", "vsbri2m.bit", "vsbri2f.bit", "v4bripe1.bit",
                                 "vbripe1.bit"})
            dir_.put(name, file);
        // A basic-rate line key per controller.
        std::string lines;
        for (uint32_t i = 0; i < controllersOf(cardType); ++i) {
            std::string n = std::to_string(i);
            lines += (i ? "[" + n + "\\VendorSpecific]\n" : "") + "[" + n + "]\nIsdnNumBChannels = dword:2\n";
        }
        registerAdapter(cardType, values, lines);
        sim::PlxBoard::Config cfg = sim::qBriBoardConfig(cardType, controllersOf(cardType));
        cfg.vector = kVector;
        cfg.fpga.expectedBytes = uint32_t(bits.size());
        cfg.resetClearsInterruptLine = resetClearsLine;
        board_ = std::make_unique<sim::PlxBoard>(&machine(), cfg);
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
        bits_ = bits;
        return img;
    }
    int add() { return addBoard(board_->resources()); }
    void call(uint32_t controller) {
        callSetUpAndReleased(machine(), board_->card(controller), requests_[controller],
                             [this](uint64_t ms) { run(ms); });
    }
    std::unique_ptr<sim::PlxBoard> board_;
    sim::Bytes bits_;
};

} // namespace

TEST_F(QBriBoardTest, EveryControllerOfBothGenerationsLoadsAndCarriesACall) {
    for (uint32_t type : {53u, 22u}) {
        SCOPED_TRACE(type);
        clearRecords();
        board(type, "XdiDpcTimer = dword:5\n", true);
        blocksBefore_ = sys_AllocMemBlocks;
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* m = adapters_[0];
        const uint32_t memLen = firstGeneration(type) ? 0x400000 : 0x1000000;
        EXPECT_EQ(m->memoryLength, memLen);
        EXPECT_EQ(m->mappedWindows[0].length, firstGeneration(type) ? memLen : memLen / 2);
        // Controller 0 reset the board, repaired the interrupt line, loaded the FPGA.
        EXPECT_TRUE(traced("reset board @ line (11) != line1 (0)"));
        EXPECT_EQ(board_->pci()->config[0x3C], 11);
        EXPECT_EQ(board_->fpga().received(), bits_);
        EXPECT_EQ(board_->bridge().resetPulses(), 2u);
        if (!firstGeneration(type)) {
            // Through the bridge's I/O ports, without the information block.
            EXPECT_NE(m->port, 0u);
            EXPECT_EQ(board_->control().infoReads(), 0u);
        }
        // One image for all, the DSP table behind it.
        const uint8_t* mem = board_->memory();
        EXPECT_EQ(mem[104], 4);
        EXPECT_EQ(mem[105], type);
        EXPECT_EQ(le32(mem + 108), kBase);
        EXPECT_EQ(le32(mem + kBase % memLen), 2u);
        EXPECT_EQ(board_->processorStarts(), 1u);
        EXPECT_TRUE(traced("Protocol startup time"));
        for (uint32_t i = 0; i < 4; ++i) {
            IoAdapter* c = adapters_[i];
            ASSERT_NE(c, nullptr);
            EXPECT_TRUE(c->running);
            EXPECT_EQ(c->features, 1u);
            EXPECT_EQ(c->fpgaFeatures, m->fpgaFeatures);
            EXPECT_EQ(c->ram, board_->card(i).ram());
            EXPECT_TRUE(traced("Configure instance " + std::to_string(i) + " shared memory"));
            const auto& block = board_->card(i).configuration();
            sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
            EXPECT_EQ(d.error, "") << i;
            EXPECT_EQ(d.cardType, type);
        }
        // A call on controller 2: the board interrupt schedules it alone.
        uint32_t before[4];
        for (uint32_t i = 0; i < 4; ++i) before[i] = adapters_[i]->interruptCount;
        call(2);
        if (HasFatalFailure()) return;
        for (uint32_t i = 0; i < 4; ++i) {
            if (i == 2)
                EXPECT_GT(adapters_[i]->interruptCount, before[i]);
            else
                EXPECT_EQ(adapters_[i]->interruptCount, before[i]) << i;
        }
        for (uint32_t i : {0u, 1u, 3u}) {
            call(i);
            if (HasFatalFailure()) return;
        }
        EXPECT_FALSE(board_->interruptPending());
        // The full reset: stopped, reset, loaded and started again.
        const CmResourceList* l = &board_->resources();
        ASSERT_EQ(ResetDevice(m, l, l), 1) << log();
        EXPECT_TRUE(traced("stopped processor @ addr"));
        EXPECT_EQ(board_->processorStarts(), 2u);
        call(1);
        if (HasFatalFailure()) return;
        xdiRemoveDevice(adapters_[0]);
        EXPECT_FALSE(board_->processorRunning());
        EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
}

TEST_F(QBriBoardTest, InterruptNoRunningControllerClaimsIsAcknowledged) {
    board(53);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* m = adapters_[0];
    // The card raises its interrupt with nothing for any controller.
    board_->bridge().localInterrupt = [] { return true; };
    EXPECT_EQ(m->isr(m), 0);
    auto& writes = board_->control().writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back(), std::make_pair(0x400u, 0u));
    board_->bridge().localInterrupt = [] { return false; };
    EXPECT_EQ(m->isr(m), 0);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(QBriBoardTest, CardType61StartsWithAndWithoutItsTaskImages) {
    auto image = [](uint32_t start) {
        sim::Bytes f(0x400, 0x5A);
        for (uint32_t i = 0; i < 4; ++i) {
            f[112 + i] = uint8_t(0x11111111u >> (8 * i));
            f[116 + i] = uint8_t((start + 0x200) >> (8 * i));
            f[120 + i] = uint8_t(start >> (8 * i));
            f[124 + i] = uint8_t((start + 0x400) >> (8 * i));
        }
        return f;
    };
    for (bool present : {false, true}) {
        SCOPED_TRACE(present);
        clearRecords();
        board(61, "XdiDpcTimer = dword:5\n", false, false);
        if (present) {
            dir_.put("sdp0.2q0", image(0xA0200000));
            dir_.put("sdp1.2q0", image(0xA0280000));
        }
        ASSERT_EQ(add(), 1) << log();
        const uint8_t* mem = board_->memory();
        EXPECT_EQ(adapters_[0]->mappedWindows[0].length, 0x800000u); // card type 61 maps all of it
        if (present) {
            EXPECT_EQ(le32(mem + 108), 0xA0200000u);
            EXPECT_EQ(le32(mem + 0x200000 + 108), 0xA0280000u); // linked to the second
            EXPECT_EQ(mem[0x280000 + 0x300], 0x5A);
            EXPECT_TRUE(traced("Image [sdp0.2q0] start = a0200000"));
            EXPECT_TRUE(traced("Write task [sdp1.2q0] link a0280000 at 0020006c"));
        } else {
            EXPECT_EQ(le32(mem + 108), 0u);
            EXPECT_TRUE(traced("Can't open [sdp0.2q0] image"));
            EXPECT_TRUE(traced("Write task [none] link 00000000 at 0000006c"));
        }
        xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        dir_.remove();
        dir_.create(machine(), "board");
    }
}

TEST_F(QBriBoardTest, CardType103LoadsNoDspTables) {
    board(103, "XdiDpcTimer = dword:5\n", false, false);
    ASSERT_EQ(add(), 1) << log();
    EXPECT_EQ(le32(board_->memory() + kBase % 0x800000), 0u);
    EXPECT_TRUE(adapters_[0]->running);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(QBriBoardTest, DownloadTableMustLieInTheMappedHalfOfTheRam) {
    struct Case {
        uint32_t end;    // protocol end address
        uint32_t offset; // of the DSP code base in card RAM
        bool loads;
    } cases[] = {
        {0xA07FE001, 0x7FE010, true},  // the table ends just below the mapped half's end
        {0xA0C00001, 0xC00010, false}, // behind the mapped half
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        clearRecords();
        sim::Bytes img = board(53);
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(c.end >> (8 * i));
        dir_.put("te_prot.2QM", sim::makeTar({{"TE_ETSI.2QM", img}}));
        // A combifile that knows the card type but has no DSP code for it:
        // only the count and the table are written.
        sim::DspCombi combi;
        combi.cardTypes = {{53, 3}};
        dir_.put("dspdload.bin", sim::makeDspCombi(combi));
        uint8_t* behind = board_->memory() + c.offset;
        std::memset(behind, 0xEE, 4 + 6144);
        ASSERT_EQ(add(), c.loads ? 1 : 0) << log();
        EXPECT_EQ(traced("leaves no room for the download table"), !c.loads);
        EXPECT_EQ(std::count(behind, behind + 4 + 6144, uint8_t(0xEE)), c.loads ? 0 : 4 + 6144);
        if (adapters_[0]) xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
}

TEST_F(QBriBoardTest, DspTableFailuresAndTheirMessages) {
    struct Case {
        const char* what;
        bool present;     // dspdload.bin in the driver directory
        uint16_t forType; // the card type the combifile serves
        const char* message;
    } cases[] = {
        {"combifile for another card type", true, 22, "download file error: card not supported"},
        {"no combifile", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        dir_.remove();
        dir_.create(machine(), "board");
        board(53, "XdiDpcTimer = dword:5\n", false, false);
        if (c.present) putCombi(c.forType, "dspdload.bin");
        EXPECT_EQ(add(), 0);
        if (c.message) {
            EXPECT_TRUE(traced(c.message)) << log();
        }
        EXPECT_FALSE(traced("Download file error"));
        EXPECT_FALSE(traced("not found!"));
        EXPECT_EQ(board_->processorStarts(), 0u);
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
}

TEST_F(QBriBoardTest, BoardsWithOneAndTwoControllers) {
    struct Case {
        uint32_t type;
        uint32_t controllers;
        uint32_t memoryLength;
    } cases[] = {{60, 1, 0x800000}, {55, 2, 0x1000000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        clearRecords();
        board(c.type);
        ASSERT_EQ(add(), 1) << log();
        IoAdapter* m = adapters_[0];
        EXPECT_EQ(m->controllerCount, c.controllers);
        EXPECT_EQ(m->memoryLength, c.memoryLength);
        EXPECT_EQ(m->mappedWindows[0].length, c.memoryLength / 2);
        EXPECT_EQ(board_->memory()[104], c.controllers);
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(adapters_[i] != nullptr, i < c.controllers) << i;
        call(c.controllers - 1);
        if (HasFatalFailure()) return;
        xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
}

// A second-generation board loaded as debug buffer shows every controller
// its own interface area within the mapped half of the RAM.
TEST_F(QBriBoardTest, DebugBufferAreaOfEveryController) {
    board(55, "CardMode = dword:3\n");
    ASSERT_EQ(add(), 1) << log();
    const auto* base = static_cast<uint8_t*>(adapters_[0]->mappedWindows[0].base);
    ASSERT_NE(base, nullptr);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ENTITY e{};
        idiSyncBytes(&e)[1] = IDI_SYNC_REQ_ADAPTER_OPS_EX;
        requests_[i](&e);
        const uint32_t at = i * 0x11000 + 0x1000;
        EXPECT_EQ(idiSyncGetPtr(&e, 2), base + at);
        EXPECT_EQ(idiSyncGetU32(&e, 10), 0x1000000u / 2 - at);
    }
}

TEST_F(QBriBoardTest, TrapOfOneControllerDumpsItsSlot) {
    board(53);
    ASSERT_EQ(add(), 1) << log();
    call(2);
    if (HasFatalFailure()) return;
    board_->trap(2);
    requestTrappedReset(requests_[2]);
    EXPECT_TRUE(traced("Breakpoint")) << log();
    EXPECT_TRUE(traced("#0-3+1234: ************* XLOG recovery (4) *************")); // its own ring
    EXPECT_NE(adapters_[2]->trapped, 0u);
    EXPECT_EQ(adapters_[0]->trapped, 0u);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(QBriBoardTest, RingAtTheVeryEndOfItsSlotPrintsNoLog) {
    board(53);
    ASSERT_EQ(add(), 1) << log();
    board_->trap(1);
    // The card names a ring in the last bytes of controller 1's slot: no room
    // is left for a log there, and the memory behind the slot is no log.
    const uint32_t slot = kQBriSlotSize;
    for (uint32_t ring : {0x10FF4u, 0x10FF8u, 0x10FFEu}) {
        machine().qalvern()->clear();
        for (int i = 0; i < 4; ++i) board_->memory()[slot + 0x70 + uint32_t(i)] = uint8_t(ring >> (8 * i));
        adapters_[1]->trapped = 0;
        adapters_[1]->trap(adapters_[1]);
        EXPECT_TRUE(traced("Breakpoint")) << std::hex << ring;
        EXPECT_FALSE(traced("XLOG recovery")) << std::hex << ring << "\n" << log();
        EXPECT_EQ(adapters_[1]->trapped, 1u) << std::hex << ring;
    }
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(QBriBoardTest, PciExpressBoardIsNotResetBeforeItsDownload) {
    board(99);
    board_->pci()->config[0x55] = 0x5C; // max read request 4096 bytes
    ASSERT_EQ(add(), 1) << log();
    EXPECT_TRUE(traced("load_qBri_hardware - Don't call the function reset_qBri_hardware"));
    EXPECT_EQ(board_->bridge().resetPulses(), 0u);
    EXPECT_EQ(board_->pci()->config[0x55] & 0x70, 0x20); // 512 bytes
    EXPECT_EQ(board_->bridge().reg(PLX9054_LBRD0) & 0x08000100u, 0x08000100u);
    call(3);
    if (HasFatalFailure()) return;
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(QBriBoardTest, DmaTestBeyondTheHalfMappedRamIsRefused) {
    // One controller: 8 MB of card memory, 4 MB mapped; channel 1's
    // descriptors would lie at 0x400100.
    board(60, "AdapterTestMask = dword:0x8000\n");
    EXPECT_EQ(add(), 0);
    EXPECT_TRUE(traced("card memory beyond the mapped 0x00400000 bytes")) << log();
    EXPECT_TRUE(traced("Vesk adapter memory test failed (-1)"));
    EXPECT_EQ(board_->processorStarts(), 0u);
}

// Controller 0 of a board calls controller 2 of the same board through the
// exchange: both slots' card firmware on the network model, the board
// interrupt scheduling exactly the two controllers the card flagged.
TEST_F(QBriBoardTest, ControllerZeroCallsControllerTwoOfTheSameBoard) {
    board(53);
    ASSERT_EQ(add(), 1) << log();
    sim::IdiController::Config cc;
    cc.name = "Q0";
    sim::IdiController c0(&machine(), cc);
    cc.name = "Q2";
    sim::IdiController c2(&machine(), cc);
    sim::CardControllerLink l0(board_->card(0), c0), l2(board_->card(2), c2);
    sim::Network net;
    net.attach(&c0, {"10"}, 2);
    net.attach(&c2, {"12"}, 2);
    uint32_t before[4];
    for (uint32_t i = 0; i < 4; ++i) before[i] = adapters_[i]->interruptCount;

    CallUser callee(IDI_TYPE_SIG, requests_[2]);
    callee.send(ASSIGN, {CAI, 1, 0xC0});
    run(60);
    callee.send(INDICATE_REQ, {});
    run(60);
    CallUser caller(IDI_TYPE_SIG, requests_[0]);
    caller.send(ASSIGN, {CAI, 1, 0xC0});
    run(60);
    caller.send(CALL_REQ, {CAI, 1, 0x05, BC, 2, 0x88, 0x90, CPN, 3, 0xFF, '1', '2'});
    run(60);
    ASSERT_TRUE(callee.got(INDICATE_IND)) << "controller 2 rings";
    callee.send(CALL_RES, {CAI, 1, 0x05});
    run(60);
    EXPECT_TRUE(caller.got(CALL_CONF));
    EXPECT_TRUE(callee.got(CALL_IND));
    EXPECT_EQ(net.activeCalls(), 1u);
    EXPECT_EQ(net.log().front(), "CALL 10->12");
    caller.send(HANGUP, {});
    run(60);
    EXPECT_TRUE(callee.got(HANGUP));
    EXPECT_EQ(net.activeCalls(), 0u);
    for (uint32_t i : {1u, 3u}) EXPECT_EQ(adapters_[i]->interruptCount, before[i]) << i;
    for (uint32_t i : {0u, 2u}) EXPECT_GT(adapters_[i]->interruptCount, before[i]) << i;
    for (CallUser* u : {&caller, &callee}) {
        u->send(REMOVE, {});
        run(60);
    }
    EXPECT_EQ(l0.linkedIds() + l2.linkedIds(), 0u);
}
