// The PRI board family on a simulated PRI board: added through the real add
// sequence (resources with the interrupt check, the flash serial, the
// windows, the DSP probe, the protocol image, the DSP tables, the boot-loader
// start, the selftest and the interrupt test), a call over it, a full reset,
// a trap whose memory lands in the dump file, and the load's refusals.
#include "tests/xdi/board_fixture.h"

#include "platform/ovad.h"
#include "proxy/ndis_register.h"
#include "proxy/tapi.h"
#include "sim/firmware_gen.h"
#include "sim/pcinit_decode.h"
#include "sim/pri_board.h"
#include "sys/wmp/slots.h"
#include "xdi/board_resources.h"
#include "xdi/io_adapter.h"
#include "xdi/pri_board.h"

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

class PriBoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        BoardTest::TearDown();
    }
    void board(uint32_t cardType, const std::string& values = "", sim::PriBoard::Config cfg = {}) {
        registerAdapter(cardType, values);
        cfg.vector = kVector;
        cfg.revision2 = cardType == 54 || cardType == 56;
        board_ = std::make_unique<sim::PriBoard>(&machine(), cfg);
    }
    // A protocol image with its end address in the archive, and the DSP
    // combifile under `dspName`.
    sim::Bytes firmware(uint32_t cardType, const std::string& dspName = "dspdv1.bin") {
        bool rev2 = cardType == 54 || cardType == 56;
        return firmwareSet(cardType, 0xA0011000u + 0x3000 + 1, rev2 ? "pm2" : "pm", rev2 ? "PM2" : "PM", dspName);
    }
    int add() { return addBoard(board_->resources()); }
    void dropBoard() {
        board_.reset();
        unregisterAdapter();
    }
    std::unique_ptr<sim::PriBoard> board_;
};

} // namespace

TEST_F(PriBoardTest, BoardIsAddedLoadedStartedAndCarriesACall) {
    sim::Bytes img = firmware(23);
    board(23, "XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // Resources, the serial of the flash block, the windows.
    EXPECT_EQ(a->interruptLevel, 9u);
    EXPECT_EQ(a->serialNumber, 4242u);
    EXPECT_TRUE(traced("Serial No.          : 4242"));
    EXPECT_TRUE(traced("Board Revision      : 1.00"));
    EXPECT_TRUE(traced("Manufacturing Date  : 2005/07/21  (yyyy/mm/dd)"));
    EXPECT_STREQ(a->Name, "#4242+1234");
    // The DSP probe with its picture, all 30 present.
    EXPECT_TRUE(traced("DSP's(present-absent):3FFFFFFF-00000000"));
    EXPECT_TRUE(traced("  |                  +1  +28   +8        +15 +29   +22 |"));
    EXPECT_EQ(a->hardwareInfo >> 16, 30u);
    // The protocol image at 0x11000, the DSP table behind it, the start.
    const uint8_t* mem = board_->memory();
    EXPECT_EQ(0, std::memcmp(mem + 0x11000 + 128, img.data() + 128, img.size() - 128));
    uint32_t base = (0xA0011000u + 0x3000 + 1 + 3) & ~3u;
    EXPECT_TRUE(traced("Protocol end address (a0014001)"));
    EXPECT_EQ(le32(mem + 0x11000 + 108), base);
    EXPECT_EQ(le32(mem + base % kPriMemoryLength), 2u);
    EXPECT_EQ(board_->bootLoaderStarts(), 1u);
    EXPECT_EQ(board_->card().processorStarts(), 1);
    EXPECT_EQ(le32(mem + 4), 0xA0011000u);
    const auto& block = board_->card().configuration();
    sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.cardType, 23);
    EXPECT_TRUE(traced("Protocol startup time"));
    // The interrupt test was answered through the CFG interrupt registers.
    EXPECT_GT(a->interruptCount, 0u);
    EXPECT_TRUE(traced("Successful completed"));
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    EXPECT_FALSE(board_->interruptPending());

    // A full reset stops the card through its handshake and loads it again.
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(a, l, l), 1) << log();
    EXPECT_EQ(board_->stopHandshakes(), 1);
    EXPECT_TRUE(traced("PRI stopped"));
    EXPECT_TRUE(traced("#4242+1234: PRI stopped (", 13)); // trace bit 12
    EXPECT_EQ(board_->bootLoaderStarts(), 2u);
    EXPECT_EQ(board_->card().processorStarts(), 2);
    EXPECT_TRUE(a->running);
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    xdiRemoveDevice(adapters_[0]);
    EXPECT_EQ(board_->resetRegister(), 0x8D);
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

TEST_F(PriBoardTest, TrappedCardLeavesItsMemoryInTheDumpFile) {
    firmware(23);
    board(23, "XdiDpcTimer = dword:5\nDumpMemoryToFile = dword:1\n");
    // The file services write into existing files only: the dump's file is
    // prepared with the card's memory length.
    {
        std::ofstream f(dir_.root / "#4242+1234_ram.bin", std::ios::binary);
        f.write(std::string(kPriMemoryLength, '\0').data(), kPriMemoryLength);
    }
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    board_->trap();
    // The trap is found through the reset request (mode trapped): the
    // family's trap dump prints the card's record and asks for the dump.
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[1] = IDI_SYNC_REQ_RESET;
    b[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_TRAPPED;
    requests_[0](&e);
    EXPECT_EQ(b[IDI_SYNC_STATUS_ANS_OFS], DRIVER_STATUS_TRAPPED);
    EXPECT_TRUE(traced("Breakpoint")) << log();
    run(50);
    EXPECT_EQ(a->trapped, 3u);
    EXPECT_TRUE(traced("Adapter memory was written into file #4242+1234_ram.bin")) << log();
    std::ifstream f(dir_.root / "#4242+1234_ram.bin", std::ios::binary);
    sim::Bytes dump((std::istreambuf_iterator<char>(f)), {});
    ASSERT_EQ(dump.size(), kPriMemoryLength);
    EXPECT_EQ(le32(dump.data() + 0x80), 0x99999999u);
    EXPECT_EQ(0, std::memcmp(dump.data() + 0x11000, board_->memory() + 0x11000, 0x1000));
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(PriBoardTest, LoadRefusals) {
    struct Case {
        const char* what;
        uint32_t dsps;
        bool frozen;
        bool selftest;
        const char* message;
    } cases[] = {
        {"one DSP only", 1u << 28, false, false, ": DSP error!"},
        {"no DSP", 0, false, false, ": DSP error!"},
        {"live counter frozen", 0x3FFFFFFF, true, false, ": CPU is not alive!"},
        {"board selftest failed", 0x3FFFFFFF, false, true, ": Board Selftest failed!"},
    };
    firmware(23);
    for (const Case& c : cases) {
        clearRecords();
        sim::PriBoard::Config cfg;
        cfg.dspPresent = c.dsps;
        cfg.frozenCounter = c.frozen;
        cfg.boardSelftestFails = c.selftest;
        board(23, "", cfg);
        EXPECT_EQ(add(), 0) << c.what;
        EXPECT_TRUE(traced(c.message)) << c.what << "\n" << log();
        // Refused before the protocol image.
        EXPECT_EQ(le32(board_->memory() + 0x11000 + 108), 0u) << c.what;
        EXPECT_EQ(board_->card().processorStarts(), 0) << c.what;
        dropBoard();
    }
}

TEST_F(PriBoardTest, InterruptLevelsOneAnd255AreRefused) {
    for (uint32_t level : {1u, 255u}) {
        clearRecords();
        sim::PriBoard::Config cfg;
        cfg.level = level;
        board(23, "", cfg);
        EXPECT_EQ(add(), 0);
        EXPECT_TRUE(traced("PCI config: No valid BIOS IRQ (" + std::to_string(level) + ") configuration"));
        dropBoard();
    }
}

TEST_F(PriBoardTest, SecondRevisionLoadsWithItsOwnFilesAndPicture) {
    firmware(54, "dspdload.bin");
    sim::PriBoard::Config cfg;
    cfg.dspPresent = (1u << 28) | (1u << 29);
    board(54, "", cfg);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->memoryLength, kPri2MemoryLength);
    EXPECT_STREQ(a->firmwareFile, "TE_ETSI.PM2");
    EXPECT_NE(a->dmaMap, nullptr);
    // The small picture of the second revision; no module lines.
    EXPECT_TRUE(traced("  |    +28 +29              |"));
    EXPECT_TRUE(traced("DSP's(present-absent):30000000-0FFFFFFF"));
    EXPECT_FALSE(traced("GROUP["));
    EXPECT_FALSE(traced("SINGLE-DSP"));
    xdiRemoveDevice(adapters_[0]);
}

// The card names its data areas by card address, the interface area being
// at 0x1000: the engine finds them there.
TEST_F(PriBoardTest, DataAreasAreFoundFromTheInterfaceArea) {
    firmware(23);
    board(23);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->io.mem.cardMemBase(&a->io), 0x1000u);
    xdiRemoveDevice(adapters_[0]);
}

// Each load takes its DMA pages afresh: a reset gives back those of the
// load before.
TEST_F(PriBoardTest, ResetsGiveTheDmaPagesBack) {
    firmware(54, "dspdload.bin");
    board(54, "");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    auto* map = static_cast<DmaMapEntry*>(a->dmaMap);
    ASSERT_NE(map, nullptr);
    const uint32_t freeAfterLoad = wmpDmaMapCountFree(map);
    const CmResourceList* l = &board_->resources();
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(ResetDevice(a, l, l), 1) << i << log();
        EXPECT_EQ(wmpDmaMapCountFree(map), freeAfterLoad) << i;
    }
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(PriBoardTest, DspPicturesAndModuleFailures) {
    struct Case {
        bool rev2;
        uint32_t bitmap;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        // A partial module logs one line per missing DSP; an absent one nothing.
        {false, 0x3FFFFFFF & ~(1u << 9) & ~(1u << 11) & ~0x0FE00000u,
         {"MODULE[2]-DSP[3] failed", "MODULE[2]-DSP[5] failed", "DSP's(present-absent):301FF5FF-0FE00A00",
          "  |                 +3        +10       +17       -24  |"},
         {"MODULE[4]", "MODULE[1]", "ON BOARD"}},
        {false, 0x7F, {"ON BOARD-DSP[1] failed", "ON BOARD-DSP[2] failed", "  |                  +1  -28   -8        -15 -29   -22 |"}, {"MODULE["}},
        {false, 1u << 29, {"ON BOARD-DSP[1] failed", "  |                      -28                 +29       |"}, {"ON BOARD-DSP[2]"}},
        {true, 0x3FFFFFFF & ~(1u << 0), {"GROUP[1]-DSP[1] failed", "  |    +28 +29          -0       +7       +14      +21 |"}, {"SIGNLE"}},
        {true, 0x0FFFFFFF, {"SIGNLE-DSP[1] failed", "SINGLE-DSP[2] failed"}, {"GROUP["}},
    };
    for (const Case& c : cases) {
        clearRecords();
        sim::PriBoard::Config cfg;
        cfg.revision2 = c.rev2;
        cfg.dspPresent = c.bitmap;
        sim::PriBoard b(&machine(), cfg);
        IoAdapter a{};
        wmpAdapters[0].mpHandle = machine().createMiniportAdapter(kReg, nullptr);
        a.cardType = c.rev2 ? 54 : 23;
        ASSERT_EQ(c.rev2 ? prepare_pri2_functions(&a) : prepare_pri_functions(&a), 1);
        ASSERT_EQ(a.resources(&a, &b.resources(), &b.resources()), 1);
        ASSERT_EQ(a.map(&a, kKey), 1);
        EXPECT_EQ(a.dspDetect(&a), c.bitmap);
        EXPECT_EQ(b.resetRegister(), 0);
        for (const auto& l : c.lines) EXPECT_TRUE(traced(l)) << l << "\n" << log();
        for (const auto& l : c.absent) EXPECT_FALSE(traced(l)) << l;
        FreeIoMemory(&a);
        // What the removal of the adapter record frees (revision 2's DMA map).
        if (a.dmaMap) wmpFreeDmaMapping(static_cast<DmaMapEntry*>(a.dmaMap), 0);
        if (a.familyRelease) a.familyRelease(&a);
    }
}

TEST_F(PriBoardTest, DspPresenceCheckAnswersWhichPatternFailed) {
    // A DSP register pair on the bus that answers each pattern as told.
    struct Case {
        uint16_t spoils; // the pattern it answers wrongly (0: none)
        int result;
        const char* message;
    } cases[] = {
        {0, 0, "DSP[5] present"},
        {0x5A5A, -1, "dsp_check_presence: DSP[5] a5a5(is) != 5a5a(should)"},
        {0xA5A5, -2, "dsp_check_presence: DSP[5] 5a5a(is) != a5a5(should)"},
    };
    for (const Case& c : cases) {
        clearRecords();
        uint16_t written = 0;
        platform::MemoryRegion r;
        r.physical = 0x9F000000;
        r.length = 16;
        r.minAccess = r.maxAccess = 2;
        r.read = [&](uint32_t, int) -> uint32_t { return written == c.spoils ? uint16_t(~written) : written; };
        r.write = [&](uint32_t o, int, uint32_t v) {
            if (o == 0) written = uint16_t(v);
        };
        machine().addMemoryRegion(r);
        auto* data = reinterpret_cast<volatile uint16_t*>(machine().findRegionByPhysical(r.physical, 16)->host);
        EXPECT_EQ(dsp_check_presence(data + 4, data, 5), c.result);
        EXPECT_TRUE(traced(c.message)) << c.message << "\n" << log();
        machine().removeMemoryRegion(r.physical);
    }
}

TEST_F(PriBoardTest, FlashBlockWithAnotherSignatureLeavesSerialZero) {
    sim::PriBoard::Config cfg;
    cfg.signature = "VESKserverXX";
    sim::PriBoard b(&machine(), cfg);
    IoAdapter a{};
    wmpAdapters[0].mpHandle = machine().createMiniportAdapter(kReg, nullptr);
    a.cardType = 23;
    prepare_pri_functions(&a);
    EXPECT_EQ(priGetSerial(&a, &b.resources()), 0u);
    EXPECT_TRUE(traced("PCI config: read of serial no. failed"));
    // Without the flash or CFG range there is nothing to read.
    CmResourceList partial = b.resources();
    partial.list[0].count = 3;
    EXPECT_EQ(priGetSerial(&a, &partial), 0u);
    // The block is read with the access bits set, and closed again.
    ASSERT_EQ(a.resources(&a, &b.resources(), &b.resources()), 1);
    ASSERT_EQ(a.map(&a, kKey), 1);
    EXPECT_EQ(a.serialNumber, 0u);
    EXPECT_EQ(b.cfgRegister(0x440), 252u);
    EXPECT_EQ(b.cfgRegister(0x444), 255u);
    EXPECT_EQ(b.cfgRegister(0xC3C) & 8, 8u);
    FreeIoMemory(&a);
}

TEST_F(PriBoardTest, MapFailureUnmapsEverything) {
    sim::PriBoard b(&machine(), {});
    IoAdapter a{};
    std::strcpy(a.Name, "PRI-X");
    wmpAdapters[0].mpHandle = machine().createMiniportAdapter(kReg, nullptr);
    a.cardType = 23;
    prepare_pri_functions(&a);
    CmResourceList l = b.resources();
    l.list[0].partial[4].start = 0x12340000; // CFG where no device answers
    ASSERT_EQ(a.resources(&a, &l, &l), 1);
    EXPECT_EQ(a.map(&a, kKey), 0);
    EXPECT_TRUE(traced("PRI-X: Mapping CFG_MEM to memory failed"));
    // The windows mapped before it (RAM, CS, flash) are each unmapped.
    for (const char* length : {"[4194304])", "[8192])", "[32768])"}) {
        int lines = 0;
        for (auto& r : records()) {
            const std::string& t = r.text();
            if (t.find("FreeIoMemory: MmUnMapIoSpace(") != std::string::npos && t.find(length) != std::string::npos)
                ++lines;
        }
        EXPECT_EQ(lines, 1) << length << "\n" << log();
    }
    for (const XdiMappedWindow& w : a.mappedWindows) EXPECT_EQ(w.base, nullptr);
    EXPECT_EQ(a.ram, nullptr);
    EXPECT_EQ(a.rst, nullptr);
}

// A memory range above 4 GB whose low half names one of the board's own
// windows: nothing is mapped or read through the low half.
TEST_F(PriBoardTest, RangeAbove4GbIsNotMapped) {
    struct Case {
        int partial; // RAM, CS, flash, CFG
        const char* message;
        uint32_t serial; // read from the flash block at resource time
    } cases[] = {
        {0, "PRI-X: Mapping DRAM to memory failed", 4242},
        {2, "PRI-X: Mapping CS_MEM to memory failed", 4242},
        {3, "PRI-X: Mapping FLASHPROM_MEM to memory failed", 0},
        {4, "PRI-X: Mapping CFG_MEM to memory failed", 0},
    };
    sim::PriBoard b(&machine(), {});
    wmpAdapters[0].mpHandle = machine().createMiniportAdapter(kReg, nullptr);
    for (const Case& c : cases) {
        clearRecords();
        IoAdapter a{};
        std::strcpy(a.Name, "PRI-X");
        a.cardType = 23;
        prepare_pri_functions(&a);
        CmResourceList l = b.resources();
        l.list[0].partial[c.partial].start += uint64_t(1) << 32;
        ASSERT_EQ(a.resources(&a, &l, &l), 1) << c.message;
        EXPECT_EQ(a.serialNumber, c.serial) << c.message;
        EXPECT_EQ(a.map(&a, kKey), 0) << c.message;
        EXPECT_TRUE(traced(c.message)) << log();
        for (const XdiMappedWindow& w : a.mappedWindows) EXPECT_EQ(w.base, nullptr) << c.message;
        EXPECT_EQ(a.ram, nullptr) << c.message;
    }
}

TEST_F(PriBoardTest, DumpFileNameIsASafeFormOfTheAdapterName) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {
        {"#4242+1234", "#4242+1234_ram.bin"},
        {"#7-2+AB_c", "#7-2+AB_c_ram.bin"},
        {"..\\..\\boot", "______boot_ram.bin"},
        {"C:x/y", "C_x_y_ram.bin"},
        {"a b.c", "a_b_c_ram.bin"},
    };
    for (const Case& c : cases) {
        IoAdapter a{};
        std::strcpy(a.Name, c.name);
        char file[64];
        xdiDumpFileName(&a, file, sizeof file);
        EXPECT_STREQ(file, c.file) << c.name;
    }
}

TEST_F(PriBoardTest, Pri3CardTypeCorrectionBySubtype) {
    struct Case {
        uint32_t type;
        uint8_t subtype;
        uint32_t becomes;
        const char* message;
    } cases[] = {
        {70, 3, 94, nullptr},   {71, 3, 95, nullptr},  {73, 2, 96, nullptr},
        {74, 2, 97, nullptr},   {75, 2, 98, nullptr},  {115, 2, 117, nullptr},
        {116, 2, 118, nullptr}, {71, 2, 71, nullptr},  {72, 3, 72, nullptr},
        {95, 3, 95, nullptr},   {96, 2, 96, nullptr},
        {95, 2, 95, "PCI config: Illegal Cardsubtype 2 for Cardtype 95"},
        {117, 3, 117, "PCI config: Illegal Cardsubtype 3 for Cardtype 117"},
        {23, 0, 23, "PCI config: Illegal Cardtype 23"},
    };
    for (const Case& c : cases) {
        clearRecords();
        EXPECT_EQ(pri3CorrectCardType(c.type, c.subtype), c.becomes) << c.type << "/" << int(c.subtype);
        if (c.message) {
            EXPECT_TRUE(traced(c.message)) << c.message;
        } else {
            EXPECT_FALSE(traced("Illegal")) << c.type;
        }
    }
}
