// The port-I/O BRI board family on a simulated board: behind a PLX 9050
// whose misaligned register range is moved by the workaround, added, loaded
// through the ports, started and carrying a call; the non-PCI port layout;
// every page, address and data sequence under the board's port lock; the
// download's page pieces and read-back, the DSP file choice and the trap
// signatures this family reports.
#include "tests/xdi/board_fixture.h"

#include "platform/machine.h"
#include "sim/bri_board.h"
#include "sim/pcinit_decode.h"
#include "xdi/board_resources.h"
#include "xdi/bri_board.h"

#include <memory>

namespace {

constexpr uint32_t kBri = 21;

class BriBoardTest : public BoardTest {
  protected:
    void TearDown() override {
        removeBoards();
        board_.reset();
        xdiSetFamilyOverride(kBri, nullptr);
        BoardTest::TearDown();
    }
    // `lineValues` go into the line's VendorSpecific key.
    void board(const std::string& values = "", sim::PortBriBoard::Config cfg = {},
               const std::string& lineValues = "") {
        registerAdapter(kBri, values, lineValues + "[0]\nIsdnNumBChannels = dword:2\n");
        cfg.vector = kVector;
        cfg.serial = 0xAB0CDE;
        board_ = std::make_unique<sim::PortBriBoard>(&machine(), cfg);
        static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
    }
    sim::Bytes firmware(const std::string& dspName = "dspdv1.bin", uint32_t end = 0x3001) {
        return firmwareSet(kBri, end, "sm", "SM", dspName);
    }
    int add() { return addBoard(board_->resources()); }
    // A controller of the family on the board without the add sequence: its
    // firmware names set as the protocol selection would set them.
    void direct(IoAdapter& a) {
        a.cardType = kBri;
        a.cardProperties = *cardPropertiesOf(kBri);
        std::strcpy(a.Name, "BRI-1");
        std::strcpy(a.protocolFile, "te_prot.sm");
        std::strcpy(a.firmwareFile, "TE_ETSI.SM");
        ASSERT_EQ(prepare_bri_functions(&a), 1);
        ASSERT_EQ(a.resources(&a, &board_->resources(), &board_->resources()), 1);
        ASSERT_EQ(a.map(&a, kKey), 1);
    }
    // The board alone on the bus with a miniport adapter on its PCI function.
    void standalone(const sim::PortBriBoard::Config& cfg) {
        board_ = std::make_unique<sim::PortBriBoard>(&machine(), cfg);
        auto* mp = machine().createMiniportAdapter(kReg, nullptr);
        mp->pci = board_->pci();
        wmpAdapters[0].mpHandle = mp;
    }
    void release(IoAdapter& a) {
        if (a.familyRelease) a.familyRelease(&a);
    }
    std::unique_ptr<sim::PortBriBoard> board_;
};

} // namespace

TEST_F(BriBoardTest, BoardBehindThe9050IsMovedLoadedAndCarriesACall) {
    sim::Bytes img = firmware();
    board("XdiDpcTimer = dword:5\nDumpMemoryToFile = dword:1\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // The register range sat at 0x...80: the workaround swapped the ranges
    // and read the serial at the registers' new place.
    EXPECT_EQ(board_->registersAt(), 0xE100u);
    EXPECT_EQ(board_->localAt(), 0xE080u);
    EXPECT_TRUE(traced("PCI config: PLX 9050 - addr1 0xE100 size 128"));
    EXPECT_TRUE(traced("PCI config: PLX 9050 - addr2 0xE080 size 128"));
    EXPECT_EQ(a->serialNumber, 0xAB0CDEu);
    EXPECT_TRUE(traced("PLX 9050 - Serial No. 11209950"));
    EXPECT_EQ(a->port, 0xE080u);
    EXPECT_EQ(board_->interruptControl(), 0x41);
    // The image at card address 0, the DSP table behind it, the start.
    const uint8_t* mem = board_->memory();
    EXPECT_EQ(0, std::memcmp(mem + 128, img.data() + 128, img.size() - 128));
    EXPECT_EQ(le32(mem + 108), 0x3004u);
    EXPECT_EQ(le32(mem + 0x3004), 2u);
    EXPECT_EQ(board_->card().processorStarts(), 1);
    const auto& block = board_->card().configuration();
    sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.cardType, int(kBri));
    EXPECT_TRUE(traced("Protocol startup time"));
    EXPECT_GT(a->interruptCount, 0u);
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    // A trap found through the request path while the data deferred call
    // runs from the polling timer and the card's interrupt: the dump and the
    // accessors reprogram page and address one sequence at a time.
    board_->trap();
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[1] = IDI_SYNC_REQ_RESET;
    b[IDI_SYNC_RESET_MODE_OFS] = DRIVER_STATUS_TRAPPED;
    requests_[0](&e);
    EXPECT_TRUE(traced("Breakpoint")) << log();
    run(30);
    EXPECT_TRUE(traced("WorkItemCallback: Missing MemDump"));
    EXPECT_GT(board_->accesses(), 1000);
    EXPECT_EQ(board_->unlockedAccesses(), 0);
    EXPECT_EQ(board_->page(), 0x7F) << "the dump leaves the interface page selected";
    xdiRemoveDevice(adapters_[0]);
    EXPECT_EQ(board_->interruptControl(), 0);
    EXPECT_FALSE(board_->running());
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

// A full reset hands the family the bus's resource lists from before the
// workaround's swap: the board is found at its present places and reloaded.
TEST_F(BriBoardTest, BoardBehindThe9050IsReloadedAfterTheSwap) {
    firmware();
    board("XdiDpcTimer = dword:5\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_EQ(board_->registersAt(), 0xE100u);
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(a, l, l), 1) << log();
    EXPECT_EQ(board_->registersAt(), 0xE100u) << "not swapped back";
    EXPECT_EQ(board_->localAt(), 0xE080u);
    EXPECT_EQ(a->port, 0xE080u);
    EXPECT_EQ(a->serialNumber, 0xAB0CDEu);
    EXPECT_EQ(board_->card().processorStarts(), 2);
    EXPECT_TRUE(a->running);
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    xdiRemoveDevice(adapters_[0]);
    EXPECT_EQ(sys_AllocMemBlocks, blocksBefore_);
}

// The image variant of the line stays the one loaded after a reset.
TEST_F(BriBoardTest, ResetKeepsTheImageVariant) {
    sim::Bytes img = sim::makeProtocolImage(0x3000, "ETSI variant code [F#1]");
    for (int i = 0; i < 4; ++i) img[124 + size_t(i)] = uint8_t(0x3001 >> (8 * i));
    dir_.put("te_prot.sm", sim::makeTar({{"TE_ETSI2.SM", img}}));
    putCombi(kBri, "dspdvmdm.bin");
    registerAdapter(kBri, "", "CodeVariant = dword:1\n[0]\nIsdnNumBChannels = dword:2\n");
    sim::PortBriBoard::Config cfg;
    cfg.vector = kVector;
    cfg.serial = 0xAB0CDE;
    board_ = std::make_unique<sim::PortBriBoard>(&machine(), cfg);
    static_cast<platform::MiniportAdapter*>(mp_)->pci = board_->pci();
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    ASSERT_STREQ(a->firmwareFile, "TE_ETSI2.SM");
    const CmResourceList* l = &board_->resources();
    ASSERT_EQ(ResetDevice(a, l, l), 1) << log();
    EXPECT_STREQ(a->firmwareFile, "TE_ETSI2.SM");
    EXPECT_EQ(board_->card().processorStarts(), 2);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(BriBoardTest, DataCallAndTrapDumpInterleaveOnlyBetweenSequences) {
    firmware();
    board("XdiDpcTimer = dword:1\n");
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    // Inside every sequence of the trap dump the scheduler gets a turn: the
    // data deferred call of the polling timer and the card's tick run then.
    // A sequence that left the lock would let them in between page, address
    // and data.
    int inside = 0;
    bool dumping = false;
    board_->onAccess([&] {
        if (!dumping) return;
        if (platform::current().locksHeld) ++inside;
    });
    board_->trap();
    dumping = true;
    a->trap(a);
    dumping = false;
    run(10);
    EXPECT_GT(inside, 100);
    EXPECT_EQ(a->trapped, 2u);
    EXPECT_EQ(board_->unlockedAccesses(), 0);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(BriBoardTest, PortLayoutOfOtherBuses) {
    firmware();
    sim::PortBriBoard::Config cfg;
    cfg.pci = false;
    cfg.local = 0x300;
    xdiSetFamilyOverride(kBri, [](IoAdapter* m) {
        m->cardProperties.busType = 1; // ISA
        return prepare_bri_functions(m);
    });
    board("XdiDpcTimer = dword:5\n", cfg);
    ASSERT_EQ(add(), 1) << log();
    IoAdapter* a = adapters_[0];
    EXPECT_EQ(a->port, 0x300u);
    EXPECT_EQ(a->pagePort, 0x306u);
    EXPECT_EQ(a->controlPort, 0x307u);
    EXPECT_EQ(a->bridgePort, 0u);
    EXPECT_TRUE(traced("Protocol startup time"));
    callSetUpAndReleased(machine(), board_->card(), requests_[0], [this](uint64_t ms) { run(ms); });
    if (HasFatalFailure()) return;
    EXPECT_EQ(board_->unlockedAccesses(), 0);
    xdiRemoveDevice(adapters_[0]);
}

TEST_F(BriBoardTest, Plx9050WorkaroundAndItsRefusals) {
    struct Case {
        const char* what;
        uint32_t registers, local, localSize;
        uint32_t serial, port, bridge;
        const char* message;
    } cases[] = {
        {"swapped", 0xE080, 0xE100, 0x100, 0xAB0CDE, 0xE080, 0xE100, "PLX 9050 - Serial No. 11209950"},
        {"aligned registers", 0xE000, 0xE100, 0x100, 0xAB0CDE, 0xE100, 0xE000, "PLX 9050 - Serial No. 11209950"},
        {"second range of another size", 0xE080, 0xE200, 0x200, 0, 0xE200, 0xE080,
         "PCI config: PLX 9050 - misalignment workaround impossible"},
        {"second range misplaced", 0xE080, 0xE110, 0x100, 0, 0xE110, 0xE080, "PLX 9050 - no Serial No. present"},
    };
    for (const Case& c : cases) {
        clearRecords();
        sim::PortBriBoard::Config cfg;
        cfg.registers = c.registers;
        cfg.local = c.local;
        cfg.localSize = c.localSize;
        cfg.serial = 0xAB0CDE;
        standalone(cfg);
        IoAdapter a{};
        a.cardProperties = *cardPropertiesOf(kBri);
        ASSERT_EQ(prepare_bri_functions(&a), 1);
        ASSERT_EQ(a.resources(&a, &board_->resources(), &board_->resources()), 1) << c.what;
        EXPECT_EQ(a.serialNumber, c.serial) << c.what;
        EXPECT_EQ(a.portPhysical, c.port) << c.what;
        EXPECT_EQ(a.bridgePhysical, c.bridge) << c.what;
        EXPECT_TRUE(traced(c.message)) << c.what << "\n" << log();
        release(a);
        board_.reset();
    }
    // Without its second port range the board is refused.
    board_ = std::make_unique<sim::PortBriBoard>(&machine(), sim::PortBriBoard::Config{});
    IoAdapter a{};
    a.cardProperties = *cardPropertiesOf(kBri);
    prepare_bri_functions(&a);
    CmResourceList l = board_->resources();
    l.list[0].partial[1].type = CmResourceTypeNull;
    EXPECT_EQ(a.resources(&a, &l, &l), 0);
    release(a);
}

TEST_F(BriBoardTest, WritesInPagePiecesAndReadBack) {
    standalone({});
    IoAdapter a{};
    direct(a);
    // A write crossing a 64 KB page goes in two pieces with their pages.
    std::vector<uint8_t> data(0x20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(0xA0 + i);
    ASSERT_EQ(bri_write_card(&a, 0x1FFF0, data.data(), uint32_t(data.size()), 1), 1);
    EXPECT_EQ(0, std::memcmp(board_->memory() + 0x1FFF0, data.data(), data.size()));
    std::vector<uint8_t> back(0x20);
    bri_read_card(&a, 0x1FFF0, back.data(), uint32_t(back.size()));
    EXPECT_EQ(back, data);
    // An odd length moves whole words on the card and compares only its bytes.
    ASSERT_EQ(bri_write_card(&a, 0x400, data.data(), 3, 1), 1);
    // A word that reads back differently fails the write with its address.
    struct Case {
        uint32_t at;
        uint32_t spoil; // the card byte that changes after the write
        const char* message;
    } cases[] = {
        {0x200, 0x202, "BRI-1: Memory test failed! (0x202 - 0x44FF/0x4433)"},
        {0x2FFFE, 0x30000, "BRI-1: Memory test failed! (0x30000 - 0x44FF/0x4433)"},
    };
    for (const Case& c : cases) {
        clearRecords();
        const uint8_t four[4] = {0x11, 0x22, 0x33, 0x44};
        board_->onAccess([&] {
            uint8_t* m = board_->memory();
            if (m[c.spoil] == 0x33 && m[c.spoil + 1] == 0x44) m[c.spoil] = 0xFF;
        });
        EXPECT_EQ(bri_write_card(&a, c.at, four, 4, 1), 0);
        EXPECT_TRUE(traced(c.message)) << c.message << "\n" << log();
    }
    board_->onAccess(nullptr);
    EXPECT_EQ(board_->unlockedAccesses(), 0);
    release(a);
}

TEST_F(BriBoardTest, DspFileByCodeVariantAndProtocol) {
    struct Case {
        const char* what;
        uint32_t variant;
        uint32_t protocol;
        std::vector<std::string> files; // present in the driver directory
        bool loads;
        const char* used;
    } cases[] = {
        {"modem variant", 1, 0, {"dspdvmdm.bin"}, true, nullptr},
        {"fax variant", 2, 0, {"dspdvfax.bin"}, true, nullptr},
        {"fax variant has no fallback", 2, 0, {"dspdload.bin", "dspdv1.bin"}, false, "dspdvfax.bin not found!"},
        {"QSIG", 0, 21, {"dspdqsig.bin"}, true, nullptr},
        {"CORNETN", 0, 20, {"dspdqsig.bin"}, true, nullptr},
        {"default chain, first", 0, 1, {"dspdv1.bin"}, true, nullptr},
        {"default chain, second", 0, 1, {"dspdload.bin"}, true, "dspdv1.bin not found!"},
        {"nothing there", 0, 1, {}, false, "dspdload.bin not found!"},
    };
    for (const Case& c : cases) {
        clearRecords();
        dir_.remove();
        dir_.create(machine(), "bri");
        firmwareSet(kBri, 0x3001, "sm", "SM", "unused.bin");
        for (const auto& f : c.files) putCombi(kBri, f);
        standalone({});
        IoAdapter a{};
        direct(a);
        a.codeVariant = c.variant;
        a.protocolId = c.protocol;
        EXPECT_EQ(a.load(&a), c.loads ? 1 : 0) << c.what << "\n" << log();
        if (c.used) {
            EXPECT_TRUE(traced(c.used)) << c.what;
        }
        if (c.loads) {
            EXPECT_EQ(le32(board_->memory() + 0x3004), 2u) << c.what;
        }
        release(a);
        board_.reset();
    }
}

TEST_F(BriBoardTest, DownloadTableMustEndWithinCardMemory) {
    struct Case {
        uint32_t end; // protocol end address
        bool loads;
    } cases[] = {
        {0x9F7FE7F9, true},  // count and table end at the last byte of card memory
        {0x9F7FF001, false}, // they would run past it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.end);
        clearRecords();
        sim::Bytes img = firmware("unused.bin", c.end);
        // A combifile without DSP code for the card: only the count and
        // the table are written behind the code base.
        sim::DspCombi combi;
        combi.cardTypes = {{uint16_t(kBri), 3}};
        dir_.put("dspdv1.bin", sim::makeDspCombi(combi));
        standalone({});
        IoAdapter a{};
        direct(a);
        EXPECT_EQ(a.load(&a), c.loads ? 1 : 0) << log();
        EXPECT_EQ(traced("leaves no room for the download table"), !c.loads);
        // The protocol image at card address 0 stays as it was written.
        const uint32_t base = (c.end + 3) & ~3u;
        for (int i = 0; i < 4; ++i) img[108 + size_t(i)] = uint8_t(base >> (8 * i));
        EXPECT_TRUE(std::equal(img.begin(), img.end(), board_->memory()));
        release(a);
        board_.reset();
    }
}

TEST_F(BriBoardTest, AnAllocationFailureDuringTheLoadFailsItCleanly) {
    firmware();
    bool loaded = false;
    bool tableMessage = false;
    for (int skip = 0; skip < 100 && !loaded; ++skip) {
        SCOPED_TRACE(skip);
        clearRecords();
        standalone({});
        IoAdapter a{};
        direct(a);
        const uint32_t blocks = sys_AllocMemBlocks;
        machine().failPoolAllocation(skip);
        loaded = a.load(&a) == 1;
        machine().failPoolAllocation(-1);
        EXPECT_EQ(sys_AllocMemBlocks, blocks);
        if (!loaded) {
            EXPECT_FALSE(board_->running()) << log();
        }
        // One of them is the download table's.
        tableMessage = tableMessage || traced("Out of memory allocating download table");
        release(a);
        board_.reset();
    }
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(tableMessage);
}

TEST_F(BriBoardTest, OldImagesAndTrapSignatures) {
    // An image without end address gets its DSP area by its features.
    struct Case {
        const char* ident;
        uint32_t base;
        uint32_t flags;
    } images[] = {
        {"BRI old code", 0x9F7A0000, 0},
        {"BRI old code [F#8]", 0x9F790000, 4},
    };
    for (const Case& c : images) {
        clearRecords();
        firmwareSet(kBri, 0, "sm", "SM", "dspdv1.bin", c.ident);
        standalone({});
        IoAdapter a{};
        direct(a);
        EXPECT_EQ(a.load(&a), 1) << c.ident << "\n" << log();
        EXPECT_EQ(a.dspCodeBase, c.base) << c.ident;
        EXPECT_EQ(a.hardwareInfo & 0xFF, c.flags) << c.ident;
        EXPECT_EQ(le32(board_->memory() + (c.base & 0xFFFFF)), 2u) << c.ident;
        // 0x99999901 is no trap of this family; 0x99999999 is.
        uint8_t* m = board_->memory();
        std::memset(m + 112, 0, 12);
        for (uint32_t signature : {0x99999901u, 0x99999999u}) {
            for (int i = 0; i < 4; ++i) m[128 + i] = uint8_t(signature >> (8 * i));
            a.trapped = 0;
            a.trap(&a);
            EXPECT_EQ(a.trapped, signature == 0x99999999u ? 1u : 0u) << std::hex << signature;
        }
        release(a);
        board_.reset();
    }
}

TEST_F(BriBoardTest, TrapDumpPrintsTheWholeTrapRecord) {
    // The record's last words (t8 to ra, the multiply pair, class) lie
    // beyond the first 256 bytes of card memory.
    firmwareSet(kBri, 0, "sm", "SM", "dspdv1.bin", "BRI trap code");
    standalone({});
    IoAdapter a{};
    direct(a);
    uint8_t* m = board_->memory();
    std::memset(m + 112, 0, 12);
    for (int i = 0; i < 4; ++i) m[128 + i] = 0x99;
    for (uint32_t k = 0; k < 40; ++k)
        for (int i = 0; i < 4; ++i) m[144 + 4 * k + uint32_t(i)] = uint8_t((0x5EED0000u + k) >> (8 * i));
    clearRecords();
    a.trap(&a);
    EXPECT_EQ(a.trapped, 1u);
    EXPECT_TRUE(traced("sr    0x5eed0000 cr    0x5eed0001")) << log();
    EXPECT_TRUE(traced("ra    0x5eed0023")) << log();
    EXPECT_TRUE(traced("md    0x5eed0025|5eed0024")) << log();
    EXPECT_TRUE(traced("class 0x5eed0027")) << log();
    release(a);
}

// Line values reach the card in elements narrower than the registry's
// numbers: a value beyond what its element holds is refused with a trace and
// the card keeps its own, not given the value's low bits. The alert time (ms)
// goes into a 16-bit count of 20 ms (1400000 ms would ring for 89 s), the
// layer-2 link count into one byte (256 would be none, 300 would be 44).
TEST_F(BriBoardTest, LineValuesBeyondTheCardsElementAreRefused) {
    struct Case {
        const char* name;
        const char* value;
        uint8_t element;
        uint32_t count; // the element's value; 0: no element
        const char* refusal;
    };
    const char* const alert = "GetConfig - AlertTimeout out of range, ignored";
    const char* const l2 = "GetConfig - L2Count out of range, ignored";
    const Case cases[] = {
        {"AlertTimeout", "dword:3000", 39, 150, nullptr},
        {"AlertTimeout", "dword:1310700", 39, 65535, nullptr},
        {"AlertTimeout", "dword:1310720", 39, 0, alert},
        {"AlertTimeout", "dword:1400000", 39, 0, alert},
        {"AlertTimeout", "dword:0xffffffff", 39, 0, alert},
        {"AlertTimeout", "sz:\"3000\"", 39, 0x3000 / 20, nullptr}, // a text reads as a hexadecimal number
        {"L2Count", "dword:2", 34, 2, nullptr},
        {"L2Count", "dword:255", 34, 255, nullptr},
        {"L2Count", "dword:256", 34, 0, l2},
        {"L2Count", "dword:300", 34, 0, l2},
        {"L2Count", "dword:0xffffffff", 34, 0, l2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " = " + c.value);
        firmware();
        board("", {}, std::string(c.name) + " = " + c.value + "\n");
        ASSERT_EQ(add(), 1) << log();
        const auto& block = board_->card().configuration();
        sim::PcInitDecoded d = sim::decodePcInit(block.data(), uint32_t(block.size()));
        ASSERT_EQ(d.error, "");
        const auto* element = d.find(c.element);
        if (c.count) {
            ASSERT_NE(element, nullptr);
            EXPECT_EQ(element->u32(), c.count);
        } else {
            EXPECT_EQ(element, nullptr);
        }
        for (const char* refusal : {alert, l2}) EXPECT_EQ(traced(refusal), refusal == c.refusal) << refusal;
        xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        clearRecords();
    }
}

// The line's code variant chooses the protocol image and the DSP file; the
// configuration library's pass goes on from it in one byte. A variant beyond
// that byte is refused with a trace and the board loads the plain image, not
// the variant of the low byte (257 would load the modem DSP file).
TEST_F(BriBoardTest, CodeVariantBeyondOneByteIsRefused) {
    struct Case {
        const char* value;
        uint32_t variant;
        bool refused;
    };
    const Case cases[] = {{"dword:1", 1, false}, {"dword:256", 0, true}, {"dword:257", 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        sim::Bytes img = firmware();
        dir_.put("te_prot.sm", sim::makeTar({{"TE_ETSI.SM", img}, {"TE_ETSI2.SM", img}}));
        putCombi(kBri, "dspdvmdm.bin");
        board("", {}, std::string("CodeVariant = ") + c.value + "\n");
        ASSERT_EQ(add(), 1) << log();
        EXPECT_EQ(adapters_[0]->codeVariant, c.variant);
        EXPECT_STREQ(adapters_[0]->firmwareFile, c.variant ? "TE_ETSI2.SM" : "TE_ETSI.SM");
        EXPECT_EQ(traced("GetBriRev1Config - CodeVariant out of range, ignored"), c.refused);
        xdiRemoveDevice(adapters_[0]);
        board_.reset();
        unregisterAdapter();
        clearRecords();
    }
}
