// The PRI rev.3 board family on a simulated board behind the bridge model:
// loaded and started through the start signature and the selftest, or with
// the DMA rings through the interrupt test; a PCI card type turned into its
// PCI Express form by the VPD subtype; calls and data both ways, a trap and
// the reset that brings the board back; the DSP probe and its pictures; the
// load's failures; a debug-buffer start that keeps the card RAM; and the
// card's own memory test program.
#include "tests/xdi/board_fixture.h"

#include "platform/machine.h"
#include "sim/bitfile_gen.h"
#include "sim/firmware_gen.h"
#include "sim/pcinit_decode.h"
#include "sim/plx_board.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"
#include "xdi/pri3_board.h"
#include "xdi/vidi.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kEnd = 0x80100001; // the DSP code base is 0x80100004
constexpr uint32_t kAllDsps = 0x7FFFFFFF;

class Pri3BoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        BoardTest::TearDown();
    }
    // The board with its VPD subtype, both default FPGA files (each its own
    // bitstream behind a header), the protocol image and the DSP combifile
    // of the card type the board runs as.
    void board(uint32_t cardType, int subtype, uint32_t runsAs, const std::string& values = "",
               const std::function<void(sim::PlxBoard::Config&)>& tune = {}) {
        sim::Bytes img = sim::makeProtocolImage(0x800, "ETSI test code [F#1]");
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(kEnd >> (8 * i));
        for (int i = 0; i < 4; ++i) img[0x70 + size_t(i)] = 0; // no log ring until the card names one
        dir_.put("te_prot.PM3", sim::makeTar({{"TE_ETSI.PM3", img}}));
        putCombi(runsAs, "dspdload.bin");
        uint8_t seed = 1;
        for (const char* name : {"vspri331.bit", "vsprie31.bit"}) {
            bits_[name] = sim::makeOldBitstream(80, seed++);
            dir_.put(name, sim::makeHeadedBitstream(std::string(name) + " header", bits_[name]));
        }
        registerAdapter(cardType,
                        std::string("XdiDpcTimer = dword:5\nvidi_mode = dword:") + (vidi_ ? "1" : "0") + "\n" + values,
                        "[0]\nIsdnNumBChannels = dword:30\n");
        sim::PlxBoard::Config cfg = sim::pri3BoardConfig(cardType, subtype);
        cfg.vector = kVector;
        cfg.fpga.expectedBytes = uint32_t(bits_["vspri331.bit"].size());
        if (tune) tune(cfg);
        board_ = std::make_unique<sim::PlxBoard>(&machine(), cfg);
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
    }
    int add() { return addBoard(board_->resources()); }
    void call() {
        callSetUpAndReleased(machine(), board_->front(0), requests_[0], [this](uint64_t ms) { run(ms); });
    }
    void data() { dataBothWays(machine(), board_->front(0), requests_[0], [this](uint64_t ms) { run(ms); }); }
    // The adapter goes, the board stays on the bus as it is.
    void removeAdapter() {
        xdiRemoveDevice(adapters_[0]);
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
    // The card traps as soon as it has booted.
    void trapAfterBoot() {
        watch_ = [this] {
            if (!board_) return;
            if (board_->bootCount() > 0) {
                board_->trap(0);
                return;
            }
            platform::Scheduler::instance().postAfterMs(1, &machine(), platform::RunLevel::Device, watch_, "trap");
        };
        watch_();
    }
    // The trap reset through the request function, then the full reset.
    void trapAndReset() {
        board_->trap(0);
        requestTrappedReset(requests_[0]);
        EXPECT_TRUE(traced("Breakpoint")) << log();
        EXPECT_NE(adapters_[0]->trapped, 0u);
        const CmResourceList* l = &board_->resources();
        ASSERT_EQ(ResetDevice(adapters_[0], l, l), 1) << log();
        EXPECT_EQ(board_->processorStarts(), 2u);
        EXPECT_TRUE(adapters_[0]->running);
    }
    std::unique_ptr<sim::PlxBoard> board_;
    bool vidi_ = false;
    std::map<std::string, sim::Bytes> bits_;
    std::function<void()> watch_;
};

} // namespace

TEST_F(Pri3BoardTest, SharedMemoryBoardCarriesACallTrapsAndComesBack) {
    board(70, 1, 70);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->cardType, 70u); // subtype 1 changes nothing
    EXPECT_EQ(a->memoryLength, 0x800000u);
    EXPECT_EQ(a->vidiMode, 0u);
    EXPECT_EQ(a->requestOut, xdiSendReq);
    EXPECT_EQ(a->serialNumber, 0x1234u);
    EXPECT_EQ(board_->fpga().received(), bits_["vspri331.bit"]);
    // All 31 DSPs found, the large picture.
    EXPECT_EQ(a->hardwareInfo, 31u << 16 | 0x80);
    EXPECT_TRUE(traced("DSP's(present-absent):7fffffff-00000000")) << log();
    EXPECT_TRUE(traced("  | +28 +29         +0  +1       +7       +14      +21 |"));
    EXPECT_FALSE(traced("SINGLE-DSP") || traced("SIGNLE-DSP"));
    // The image at card RAM 0 with its DSP code base, the interface area at 0x1000.
    const uint8_t* mem = board_->memory();
    EXPECT_EQ(le32(mem + 108), 0x80100004u);
    EXPECT_EQ(a->ram - static_cast<uint8_t*>(a->mappedWindows[0].base), 0x1000);
    EXPECT_EQ(a->io.mem.cardMemBase(&a->io), 0x1000u);
    const auto& block = board_->card(0).configuration();
    sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.cardType, 70u);
    // Started, the signature seen, then the selftest.
    EXPECT_EQ(board_->processorStarts(), 1u);
    EXPECT_EQ(board_->bootCount(), 1u);
    EXPECT_TRUE(traced("A(0) Protocol startup time"));
    EXPECT_TRUE(traced("Protocol init time"));
    call();
    if (HasFatalFailure()) return;
    data();
    if (HasFatalFailure()) return;
    trapAndReset();
    if (HasFatalFailure()) return;
    EXPECT_EQ(board_->stopsAnswered(), 1u);
    EXPECT_EQ(board_->bootCount(), 2u);
    call();
}

TEST_F(Pri3BoardTest, TrappedCardLeavesItsMemoryInTheDumpFile) {
    board(70, 1, 70, "DumpMemoryToFile = dword:1\n");
    ASSERT_EQ(add(), 1) << log();
    expectMemoryDumpAfterTrap([&] { board_->trap(0); }, board_->memory());
}

TEST_F(Pri3BoardTest, Type71WithSubtype3RunsAs95WithVidi) {
    vidi_ = true;
    board(71, 3, 95);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // The PCI Express form from the subtype on: its FPGA file, its row.
    EXPECT_EQ(a->cardType, 95u);
    EXPECT_STREQ(a->cardProperties.modelName, "PRI/T1 PCIe PM3");
    EXPECT_EQ(board_->fpga().received(), bits_["vsprie31.bit"]);
    // The rings announced, the CPU started by the interrupt test, message 5.
    EXPECT_EQ(a->vidiMode, 1u);
    EXPECT_EQ(a->requestOut, vidiSendReq);
    EXPECT_EQ(a->vidi.started, 1u);
    EXPECT_TRUE(traced("A(0) 106:72 free 24 rx 48 tx dma entries")) << log();
    EXPECT_TRUE(traced("A(0) vidi init OK"));
    EXPECT_TRUE(traced("VIDI: INTERRUPTS ACTIVATED, START ADAPTER NOW"));
    EXPECT_TRUE(traced("A(0) VIDI ADAPTER STARTED"));
    EXPECT_FALSE(traced("Adapter start failed"));
    ASSERT_NE(board_->vidiCard(0), nullptr);
    EXPECT_EQ(&board_->front(0), static_cast<sim::CardFront*>(board_->vidiCard(0)));
    EXPECT_EQ(board_->processorStarts(), 1u);
    call();
    if (HasFatalFailure()) return;
    data();
    if (HasFatalFailure()) return;
    EXPECT_EQ(board_->vidiCard(0)->faults(), std::vector<std::string>{});
    EXPECT_EQ(board_->bridge().reg(PLX9054_DOORBELL), 0u);
    // The trap, and the reset: the card stops on the stop request, the rings anew.
    trapAndReset();
    if (HasFatalFailure()) return;
    EXPECT_FALSE(traced("vidi, failed to stop CPU")) << log();
    EXPECT_GE(board_->vidiCard(0)->systemEntries(VIDI_REQ_STOP), 1);
    EXPECT_EQ(a->vidi.started, 1u);
    data();
    if (HasFatalFailure()) return;
    call();
}

// A reset whose load fails after the rings were set up (here the interrupt
// cannot be connected) leaves the board down; the next load sets the rings
// up afresh and the board runs again, every DMA page back in the map.
TEST_F(Pri3BoardTest, ReloadAfterAFailedVidiLoadStartsTheRingsAgain) {
    vidi_ = true;
    board(71, 3, 95);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    const CmResourceList* l = &board_->resources();
    platform::scriptRegisterInterrupt(machine(), NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(ResetDevice(a, l, l), 0);
    EXPECT_TRUE(traced("LoadAdapter - IoConnectInterrupt()")) << log();
    EXPECT_EQ(a->running, 0u);
    clearRecords();
    ASSERT_EQ(ResetDeviceLoad(a, l, l), 1) << log();
    EXPECT_FALSE(traced("vidi init failed"));
    EXPECT_EQ(a->vidiMode, 1u);
    EXPECT_EQ(a->vidi.started, 1u);
    EXPECT_TRUE(traced("A(0) 106:72 free 24 rx 48 tx dma entries")) << log();
    call();
    if (HasFatalFailure()) return;
    data();
}

TEST_F(Pri3BoardTest, RemovalStopsVidiBeforeFreeingTheDmaMap) {
    vidi_ = true;
    board(71, 3, 95);
    ASSERT_EQ(add(), 1) << log();
    ASSERT_EQ(adapters_[0]->vidi.started, 1u);
    clearRecords();
    removeBoards();
    std::vector<std::string> texts;
    for (auto& r : records()) texts.push_back(r.text());
    auto at = [&texts](const std::string& fragment) {
        auto it = std::find_if(texts.begin(), texts.end(),
                               [&](const std::string& t) { return t.find(fragment) != std::string::npos; });
        return it - texts.begin();
    };
    auto freed = at(": free A(0)"), vidi = at(": Cleanup VIDI:"), dma = at(": Free DMA mapping:");
    ASSERT_LT(dma, static_cast<long>(texts.size())) << log();
    ASSERT_LT(vidi, static_cast<long>(texts.size())) << log();
    EXPECT_LT(freed, vidi);
    EXPECT_LT(vidi, dma);
    EXPECT_NE(texts[size_t(vidi)].find("FreeAdapter - "), std::string::npos);
    for (IoAdapter*& a : adapters_) a = nullptr;
}

TEST_F(Pri3BoardTest, LoadFailuresAndDspPictures) {
    struct Case {
        const char* name;
        std::function<void(sim::PlxBoard::Config&)> tune;
        bool selftest;
        int added;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    } cases[] = {
        {"only the on-board DSPs: the small picture",
         [](sim::PlxBoard::Config& c) { c.dsps = 0x70000000; },
         true,
         1,
         {"  +-------------------------+", "  | +28 +29         -0  -1  |", "  |     +30         -2  -3  |",
          "DSP's(present-absent):70000000-0fffffff"},
         {"SIGNLE-DSP", "SINGLE-DSP", "  +----------------------------------------------------+"}},
        {"no DSP 30",
         [](sim::PlxBoard::Config& c) { c.dsps = 0x3FFFFFFF; },
         true,
         1,
         {"W: SINGLE-DSP[3] not found", "  |     -30         +2  +3   +8  +9   +15 +16  +22 +23 |"},
         {"SIGNLE-DSP"}},
        {"one DSP only",
         [](sim::PlxBoard::Config& c) { c.dsps = 0x10000000; },
         true,
         0,
         {"A(0) DSP error!", "A: SIGNLE-DSP[2] failed", "W: SINGLE-DSP[3] not found"},
         {"A: SIGNLE-DSP[1] failed"}},
        {"start signature without selftest", {}, false, 0,
         {"A(0) Protocol startup time", "Adapter selftest failed (0x0000)!", "Breakpoint"},
         {"Adapter start failed", "Protocol init time"}},
        {"no start signature",
         [](sim::PlxBoard::Config& c) { c.startSignature = false; },
         true,
         0,
         // The words as the image left them: the card never wrote them.
         {"A(0) Adapter start failed Signature=0x", ", TrapId=49535445, boot count="},
         {"Protocol startup time"}},
        {"the RAM check after the FPGA fails",
         [](sim::PlxBoard::Config& c) { c.ramFaultAt = 3, c.ramFaultMask = 0x04; },
         true,
         0,
         {"Memory test failed (Halho World!)"},
         {"DSP's(present-absent)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        board(70, 1, 70, "", c.tune);
        board_->card(0).failSelftest(!c.selftest);
        if (!c.selftest) trapAfterBoot();
        EXPECT_EQ(add(), c.added);
        for (const std::string& s : c.logged) EXPECT_TRUE(traced(s)) << s << "\n" << log();
        for (const std::string& s : c.notLogged) EXPECT_FALSE(traced(s)) << s;
        if (c.added) {
            call();
            if (HasFatalFailure()) return;
        }
        removeBoards();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
        board_.reset();
    }
}

TEST_F(Pri3BoardTest, DebugBufferStartKeepsTheRamOfARunningFpga) {
    for (bool fpgaRuns : {true, false}) {
        SCOPED_TRACE(fpgaRuns);
        clearRecords();
        board(70, 1, 70, "CardMode = dword:1\n");
        ASSERT_EQ(add(), 1) << log();
        removeAdapter();
        // The card memory as the card left it; the adapter comes back to read it.
        uint8_t* mem = board_->memory();
        for (uint32_t i = 0; i < 0x2000; ++i) mem[i] = uint8_t(i * 13 + 5);
        const std::vector<uint8_t> before(mem, mem + board_->memorySize());
        board_->fpgaSilent(!fpgaRuns);
        const size_t downloads = board_->fpga().received().size();
        registerAdapter(70, "XdiDpcTimer = dword:5\nCardMode = dword:3\n", "[0]\nIsdnNumBChannels = dword:30\n");
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
        clearRecords();
        ASSERT_EQ(add(), 1) << log();
        EXPECT_TRUE(traced("A(0) configured as DebugBuffer Signatur")) << log();
        EXPECT_EQ(adapters_[0]->ram - static_cast<uint8_t*>(adapters_[0]->mappedWindows[0].base), 0x1000);
        EXPECT_EQ(board_->processorStarts(), 1u) << "not started again";
        if (fpgaRuns) {
            // Image, start signature and DSP code as they were (the
            // interface area is the debug buffer's to serve).
            EXPECT_TRUE(std::equal(before.begin(), before.begin() + 0x1000, mem));
            EXPECT_TRUE(std::equal(before.begin() + 0x11000, before.end(), mem + 0x11000));
            EXPECT_FALSE(traced("DSP's(present-absent)"));
            EXPECT_EQ(board_->fpga().received().size(), downloads);
        } else {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem)), "Hallo World!") << "the FPGA loaded anew";
        }
        removeAdapter();
        board_.reset();
    }
}

TEST_F(Pri3BoardTest, ProcessorMemoryTestOfKind1RunsBeforeTheFirmware) {
    board(72, 1, 72, "AdapterTestMask = dword:0x101\n");
    sim::MemTestProgram::Config pc;
    sim::MemTestProgram program(&machine(), board_->memory(), 0, pc);
    board_->runTestProgram(&program);
    ASSERT_EQ(add(), 1) << log();
    EXPECT_TRUE(traced("CPU test 00000101 at 00000000 length 04000000 passed")) << log();
    EXPECT_EQ(program.starts(), 1u);
    EXPECT_EQ(program.boardKind(), 1u);
    EXPECT_EQ(program.testLength(), 0x4000000u);
    EXPECT_EQ(program.command(), 1u);
    EXPECT_FALSE(program.running());
    // Then the quick host test on the card RAM, the firmware and a call.
    EXPECT_TRUE(traced("Quick Memory test passed"));
    EXPECT_TRUE(traced("Vesk adapter memory pass"));
    EXPECT_EQ(board_->processorStarts(), 2u);
    call();
    board_->runTestProgram(nullptr);
}

// A card that does not take the stop request leaves what the FPGA saw of it
// in the log; one that takes it goes straight to the board hold.
TEST_F(Pri3BoardTest, StopWithoutHandshakeLogsTheDebugState) {
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        clearRecords();
        board(70, 1, 70);
        ASSERT_EQ(add(), 1) << log();
        board_->answerStops(answers);
        board_->control().write(0x6000, 0x01000000);
        board_->control().write(0xA000, 0x1234);
        board_->control().write(0xA004, 5);
        board_->control().write(0xB000, 0x77);
        xdiRemoveDevice(adapters_[0]);
        EXPECT_EQ(traced("A(0) idi, failed to stop CPU"), !answers) << log();
        EXPECT_EQ(traced("Hardware debug register: address:00001234 command:00000005"), !answers);
        EXPECT_EQ(traced("FPGA bus state: 00000077"), !answers);
        EXPECT_FALSE(board_->processorRunning());
        board_.reset();
        unregisterAdapter();
        for (auto& a : adapters_) a = nullptr;
    }
}

TEST_F(Pri3BoardTest, ImageLoadStopsTheBoardAndChecksTheFpgaLine) {
    board(70, 1, 70);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    std::vector<uint8_t> image(0x1000, 0xA5);
    // Too long: refused, the board runs on.
    EXPECT_EQ(a->namedOp(a, image.data(), 0x800000 - 4096), uint32_t(-1));
    EXPECT_TRUE(a->running);
    EXPECT_TRUE(board_->processorRunning());
    // A silent FPGA: the board is stopped, but nothing is copied.
    board_->fpgaSilent(true);
    EXPECT_EQ(a->namedOp(a, image.data(), uint32_t(image.size())), uint32_t(-1));
    EXPECT_FALSE(a->running);
    EXPECT_FALSE(board_->processorRunning());
    EXPECT_EQ(board_->control().read(0x20000), 0u);
    EXPECT_NE(board_->memory()[0x800], 0xA5);
    board_->fpgaSilent(false);
    EXPECT_EQ(a->namedOp(a, image.data(), uint32_t(image.size())), 0u);
    EXPECT_EQ(board_->memory()[0x800], 0xA5);
    EXPECT_EQ(board_->bridge().reg(PLX9054_INTCSR) & (PLX9054_INTCSR_PCI_ENABLE | 0x200), 0u);
}
