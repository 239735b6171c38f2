// The analog board family on a simulated board behind the bridge model: the
// FPGA configured from the configured file or the card type's default (PCI
// with the FPGA test, PCI Express with the bridge and device control set
// up), the memory test, the protocol image and DSP tables, the processor
// start through the control area, a call, the stop, the trap dump and the
// resets of both bus kinds.
#include "tests/xdi/board_fixture.h"

#include "platform/machine.h"
#include "sim/bitfile_gen.h"
#include "sim/firmware_gen.h"
#include "sim/pcinit_decode.h"
#include "sim/plx_board.h"
#include "sys/wmp/slots.h"
#include "xdi/analog_board.h"
#include "xdi/board_resources.h"
#include "xdi/fpga.h"

#include <memory>

namespace {

constexpr uint32_t kEnd = 0xA0000801; // end address of the test image (below the interface area)

uint32_t pciWord(const platform::PciFunction* f, uint32_t at) {
    return uint32_t(f->config[at]) | uint32_t(f->config[at + 1]) << 8 | uint32_t(f->config[at + 2]) << 16 |
           uint32_t(f->config[at + 3]) << 24;
}

class AnalogBoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        BoardTest::TearDown();
    }
    static bool express(uint32_t t) { return t >= 104 && t <= 109; }
    // The board with the FPGA expecting `bitstream`.
    void board(uint32_t cardType, const sim::Bytes& bitstream, const std::string& values = "",
               sim::PlxBoard::Config cfg = {}) {
        registerAdapter(cardType, values);
        cfg.vector = kVector;
        cfg.memoryLength = express(cardType) ? 0x800000 : 0x1000000;
        cfg.pciExpress = express(cardType);
        cfg.fpga.expectedBytes = uint32_t(bitstream.size());
        board_ = std::make_unique<sim::PlxBoard>(&machine(), cfg);
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
    }
    // The analog protocol image and the DSP combifile.
    sim::Bytes firmware(uint32_t cardType) {
        sim::Bytes img = sim::makeProtocolImage(0x800, "ANALOG test code [F#1]");
        for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(kEnd >> (8 * i));
        for (int i = 0; i < 4; ++i) img[0x70 + size_t(i)] = 0xFF; // no log ring until the card names one
        dir_.put("te_prot.am", sim::makeTar({{"TE_MULTI.AM", img}}));
        putCombi(cardType, "dspdload.bin");
        return img;
    }
    static sim::Bytes xilinx(const sim::Bytes& bitstream) {
        sim::XilinxBitFile f;
        f.bitstream = bitstream;
        return sim::makeXilinxBitFile(f);
    }
    int add() { return addBoard(board_->resources()); }
    std::unique_ptr<sim::PlxBoard> board_;
};

} // namespace

TEST_F(AnalogBoardTest, PciBoardLoadsThroughItsFpgaStartsCarriesACallAndStops) {
    sim::Bytes img = firmware(77);
    sim::Bytes bits = sim::makeOldBitstream(300);
    dir_.put("vsap8.bit", xilinx(bits));
    board(77, bits, "XdiDpcTimer = dword:5\nAdapterTestMask = dword:1\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // The FPGA received the bitstream of the default file and passed its test.
    EXPECT_TRUE(board_->fpga().configured());
    EXPECT_EQ(board_->fpga().received(), bits);
    EXPECT_FALSE(traced("Skip FPGA test"));
    EXPECT_TRUE(traced("FPGA download successful"));
    EXPECT_EQ(board_->bridge().reg(PLX9054_LBRD0) & 0x08000000u, 0x08000000u);
    // The memory test ran on the card memory before the image went there.
    EXPECT_TRUE(traced("Quick Memory test passed"));
    EXPECT_TRUE(traced("Vesk adapter memory pass"));
    // The image at card RAM 0, patched; the DSP table at the code base.
    const uint8_t* mem = board_->memory();
    EXPECT_EQ(0, std::memcmp(mem + 128, img.data() + 128, img.size() - 128));
    EXPECT_EQ(mem[104], 1);
    EXPECT_EQ(mem[105], 77);
    const uint32_t base = (kEnd + 3) & ~3u;
    EXPECT_EQ(le32(mem + 108), base);
    EXPECT_EQ(a->hardwareInfo & 0x80, 0x80u);
    EXPECT_EQ(a->dspMaxSize, ((0x1000000u | 0xA0000000u) - base) % 0x1000000u); // the memory-length rule
    EXPECT_EQ(le32(mem + base % 0x1000000), 2u);
    // Started through the control area; the configuration block for the card.
    EXPECT_EQ(board_->processorStarts(), 1u);
    EXPECT_TRUE(traced("started processor @ addr"));
    EXPECT_TRUE(traced("Protocol init time"));
    const auto& block = board_->card().configuration();
    sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.cardType, 77);
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    EXPECT_GT(a->interruptCount, 1u);
    EXPECT_FALSE(board_->interruptPending());
    xdiRemoveDevice(adapters_[0]);
    EXPECT_TRUE(traced("stopped processor @ addr"));
    EXPECT_TRUE(traced("ClearInterrupts - disable_analog_interrupt!"));
    EXPECT_FALSE(board_->processorRunning());
    EXPECT_EQ(board_->bridge().reg(PLX9054_INTCSR) & 0xFF00u, 0u);
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(AnalogBoardTest, ConfiguredFpgaFileFirstThenTheDefault) {
    firmware(92);
    sim::Bytes bits = sim::makeOldBitstream(120, 5);
    dir_.put("special.bit", sim::makeNewBitstream(60, 7));
    dir_.put("vsap2.bit", bits);
    // The configured file goes in first; the FPGA expects the default's
    // length, so the configured one leaves it busy and the default follows.
    board(92, bits, "FileConfiguration = dword:1\nFPGAFile = sz:\"special.bit\"\n");
    ASSERT_EQ(add(), 1) << log();
    EXPECT_STREQ(adapters_[0]->fpgaFile, "special.bit");
    EXPECT_TRUE(traced("FPGA download: chip remains in busy state")) << log();
    EXPECT_TRUE(board_->fpga().configured());
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(AnalogBoardTest, PciExpressBoardRawBitstreamReadRequestAndResetWithoutPulses) {
    firmware(106);
    sim::Bytes bits = sim::makeNewBitstream(400, 3);
    dir_.put("vap8pe1.bit", bits);
    board(106, bits, "XdiDpcTimer = dword:5\n");
    board_->pci()->config[0x54] = 0x10;
    board_->pci()->config[0x55] = 0x5C; // max read request 4096 bytes
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(board_->fpga().received(), bits);
    EXPECT_FALSE(traced("Skip FPGA test")); // no FPGA test on PCI Express
    EXPECT_EQ(pciWord(board_->pci(), 0x54), 0x00002C10u);
    EXPECT_TRUE(traced("FPGA rom length: 8"));
    EXPECT_EQ(a->memoryLength, 0x800000u);
    const uint32_t base = (kEnd + 3) & ~3u;
    EXPECT_EQ(a->dspMaxSize, (0u - base) & 0x3FFFFFFu); // the 26-bit rule
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    // The reset operation: the control register alone.
    a->reset(a);
    EXPECT_EQ(board_->bridge().resetPulses(), 0u);
    EXPECT_FALSE(traced("reset board @ reset addr"));
    EXPECT_TRUE(traced("reset board @ cntrl addr"));
    EXPECT_FALSE(board_->processorRunning());
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(AnalogBoardTest, PciResetPulsesTheBridgeAndTrapDumpsTheRing) {
    firmware(78);
    sim::Bytes bits = sim::makeOldBitstream(100);
    dir_.put("vsap8.bit", xilinx(bits));
    board(78, bits, "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    board_->trap();
    requestTrappedReset(requests_[0]);
    EXPECT_TRUE(traced("Breakpoint")) << log();
    EXPECT_TRUE(traced("end of XLOG"));
    EXPECT_NE(a->trapped, 0u);
    a->reset(a);
    EXPECT_EQ(board_->bridge().resetPulses(), 2u);
    EXPECT_TRUE(traced("reset board @ reset addr"));
    EXPECT_FALSE(board_->processorRunning());
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(AnalogBoardTest, TrappedCardLeavesItsMemoryInTheDumpFile) {
    firmware(106);
    sim::Bytes bits = sim::makeNewBitstream(100, 3);
    dir_.put("vap8pe1.bit", bits);
    board(106, bits, "XdiDpcTimer = dword:5\nDumpMemoryToFile = dword:1\n");
    ASSERT_EQ(add(), 1) << log();
    expectMemoryDumpAfterTrap([&] { board_->trap(); }, board_->memory());
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(AnalogBoardTest, LoadRefusals) {
    struct Case {
        const char* what;
        bool image;
        bool fpgaFile;
        bool selftest;
        const char* message;
    } cases[] = {
        {"empty FPGA file", true, false, true, "FPGA download: start of data header not found"},
        {"no protocol image", false, true, true, "Hardware initialization failed"},
        {"selftest fails", true, true, false, "Adapter selftest failed"},
    };
    for (const Case& c : cases) {
        clearRecords();
        sim::Bytes bits = sim::makeOldBitstream(64);
        if (c.image) firmware(77);
        dir_.put("vsap8.bit", c.fpgaFile ? xilinx(bits) : sim::Bytes{});
        board(77, bits);
        board_->card().failSelftest(!c.selftest);
        EXPECT_EQ(add(), 0) << c.what;
        EXPECT_TRUE(traced(c.message)) << c.what << "\n" << log();
        board_.reset();
        unregisterAdapter();
        dir_.remove();
        dir_.create(machine(), "board");
    }
}

TEST_F(AnalogBoardTest, DspSegmentAcrossAWindowPageIsWrittenInTwoPieces) {
    // A board whose window shows 64 KB of card memory at the base the
    // bridge's local base register sets.
    board(77, {});
    IoAdapter a{};
    a.cardType = 77;
    ASSERT_EQ(prepare_analog_functions(&a), 1);
    ASSERT_EQ(a.resources(&a, &board_->resources(), &board_->resources()), 1);
    ASSERT_EQ(a.map(&a, kKey), 1);
    a.memoryLength = 0x10000;
    a.dspCodeBase = 0x8000;
    a.dspMaxSize = 0x20000;
    a.downloadAddress = 0xFFF0;
    sim::Bytes data(0x20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0x40 + i);
    dir_.put("seg.bin", data);
    XdiFile* f = xdiOpenFile("seg.bin");
    ASSERT_NE(f, nullptr);
    f->adapter = &a;
    board_->bridge().setReg(PLX9054_LAS0BA, 0x1);
    uint32_t at = 0;
    ASSERT_EQ(analog_dsp_writer(f, 0x20, &at), 0);
    OsCloseFile(f);
    EXPECT_EQ(at, 0xFFF0u);
    EXPECT_EQ(a.downloadAddress, 0x10010u);
    // First piece at the window's end, the second at its start (page 1).
    EXPECT_EQ(board_->memory()[0xFFF0], 0x40);
    EXPECT_EQ(board_->memory()[0x0000], 0x50);
    EXPECT_EQ(board_->bridge().reg(PLX9054_LAS0BA), 0x1u); // restored
    FreeIoMemory(&a);
    // The DMA pages go with the adapter record, which this test has none of.
    if (a.dmaMap) wmpFreeDmaMapping(static_cast<DmaMapEntry*>(a.dmaMap), 0);
}
