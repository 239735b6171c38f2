// FPGA bitstream download through the bridge model: the bit-file reader on
// generated files (cross-checked with xc3sprog's bitparse), the four
// download routines with the FPGA model confirming the bitstream, the FPGA
// test and its faults, and the bridge set-up for PCI and PCI Express.
#include "tests/xdi/fpga_board.h"
#include "tests/xdi/pci_dump.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace fpgaboard;

namespace {

// Assembles the value byte by byte with the lowest address as the least significant byte, so it
// does not depend on the host's byte order. Bytes 10 5C 00 00 at 0x54 read as 0x00005C10. The
// caller must keep at + 3 inside the config array, as nothing here checks it.
uint32_t pciWord(platform::PciFunction* f, uint32_t at) {
    return uint32_t(f->config[at]) | uint32_t(f->config[at + 1]) << 8 | uint32_t(f->config[at + 2]) << 16 |
           uint32_t(f->config[at + 3]) << 24;
}
// Inverse of pciWord: the shift by 8 * i puts the low byte at the lowest address. It stores
// straight into the function's config array, so a test can preset a register before the driver
// sees it.
void setPciWord(platform::PciFunction* f, uint32_t at, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) f->config[at + i] = uint8_t(v >> (8 * i));
}

// Adds the helpers that work out the expected bitstream from a generated file: dataStart finds
// where the header ends and from cuts the file there. Tests compare that slice with what the FPGA
// model received.
class FpgaTest : public FpgaBoardTest {
protected:
    // The bitstream of a file as the FPGA must receive it.
    static sim::Bytes from(const sim::Bytes& file, size_t offset) { return sim::Bytes(file.begin() + long(offset), file.end()); }
    sim::Bytes xilinx(const sim::XilinxBitFile& f) { return sim::makeXilinxBitFile(f); }
    // Offset of the bitstream in a generated Xilinx file.
    static size_t dataStart(const sim::Bytes& file) {
        // The search starts at index 1, so a leading 0xFF is never reported as offset 0; raw files
        // are compared whole instead of through this helper. The header must hold no 0xFF of its
        // own, or the slice would begin too early.
        for (size_t i = 1; i < file.size(); ++i)
            if (file[i] == 0xFF) return i;
        // Without any 0xFF the file size is returned, which makes from yield an empty slice rather
        // than run past the end.
        return file.size();
    }
};

} // namespace

TEST_F(FpgaTest, BitFileHeadersAndFormats) {
    board({});
    // One file for the reader together with its full outcome: whether a block comes back, which
    // text is logged and the exact feature bits. Accepted files have a logged text too, which
    // shows the header fields as they were parsed.
    struct Case {
        const char* what;
        uint32_t cardType;
        sim::Bytes file;
        bool ok;
        const char* logged;
        // Compared for equality, not masked, so a bit set without cause fails the case as much as
        // one left out.
        uint32_t features;
    } cases[] = {
        {"Xilinx bit file, year 2005", 77,
         xilinx({"vsap8.ncd", "2s200pq208", "2005/03/14", "12:34:56", sim::makeOldBitstream(300)}), true,
         "FPGA[2s200pq208] file vsap8.bit vsap8.ncd (2005/03/14 12:34:56) len 2432", FPGA_FEATURE_NEW_GENERATION},
        {"zero low length bytes take 12, 10 and 11", 77,
         xilinx({"design1.ncd", "3s400pq20", "2006/01/02", "10:00:00", sim::makeOldBitstream(40), 0, 0, 0, -1}), true,
         "FPGA[3s400pq20] file vsap8.bit design1.ncd (2006/01/02 10:00:00)", FPGA_FEATURE_NEW_GENERATION},
        {"year 2000 is no newer FPGA", 77,
         xilinx({"old.ncd", "4005e", "2000/12/31", "23:59:59", sim::makeOldBitstream(20)}), true, "(2000/12/31", 0},
        {"4BRI after 2006", 53, xilinx({"q.ncd", "2s100", "07-05-2008", "1:2:3", sim::makeOldBitstream(20)}), true,
         "(07-05-2008 1:2:3)", FPGA_FEATURE_NEW_GENERATION | FPGA_FEATURE_4BRI_AFTER_2006},
        {"card type 61 takes no year bit", 61, xilinx({"q.ncd", "2s100", "2008/01/01", "x", sim::makeOldBitstream(20)}),
         true, "(2008/01/01 x)", 0},
        {"first byte 0xFF: no header", 77, sim::makeOldBitstream(64), true, "FPGA[] file vsap8.bit  ( ) len 544",
         0},
        {"new format, second-generation 4BRI", 53,
         sim::makeHeadedBitstream("header", sim::makeNewBitstream(40)), true,
         "FPGA[vsap8.bit] download: use new file format", FPGA_FEATURE_NEW_GENERATION},
        {"new format, analog", 77, sim::makeNewBitstream(40), true, "download: use new file format", 0},
        {"no data start", 77, sim::Bytes(50, 0x11), false, "FPGA download: start of data header not found", 0},
        {"empty file", 77, sim::Bytes{}, false, "start of data header not found", 0},
        {"preamble cut short", 77, sim::Bytes{0x00, 0xFF, 0x21, 0x00}, false, "file too small (4 < ", 0},
        {"file too small", 77,
         [] {
             // The generator adds 5 bytes to the count it is given: 300 gives the logged 2432
             // bits, which is 304 bytes behind the first one. So 100 gives 105 bytes, and the 104
             // in the expected message is that stream without its first byte.
             auto f = sim::makeOldBitstream(100);
             f.resize(60);
             return f;
         }(),
         false, "FPGA download: 'vsap8.bit' file too small (60 < 104)", 0},
        {"field reaching past the data start", 77,
         xilinx({"design.ncd", "part", "2005/01/01", "1:00", sim::makeOldBitstream(20), -1, -1, -1, 200}), true,
         "FPGA[part] file vsap8.bit design.ncd (2005/01/01 ) len", FPGA_FEATURE_NEW_GENERATION},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the records of the previous case, since several cases expect the same message and
        // an old one would satisfy the check.
        clearRecords();
        put("vsap8.bit", c.file);
        a_.cardType = c.cardType;
        // Starts from zero so that the equality check below sees only the bits this file brought.
        a_.fpgaFeatures = 0;
        uint32_t length = 0, offset = 0;
        uint8_t* d = fpga_parse_bitfile(&a_, "vsap8.bit", &length, &offset);
        EXPECT_EQ(d != nullptr, c.ok);
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_EQ(a_.fpgaFeatures, c.features);
        if (d) {
            // The returned length is that of the whole file, header included; the bitstream starts
            // at d + offset, where the first 0xFF must stand.
            EXPECT_EQ(length, c.file.size());
            EXPECT_EQ(d[offset], 0xFF);
            // An accepted file comes back as a block the caller owns and must release with
            // xdiFreeFile. A refused file gives null, so there is nothing to release.
            xdiFreeFile(d);
        }
    }
    uint32_t length = 0, offset = 0;
    EXPECT_EQ(fpga_parse_bitfile(&a_, "missing.bit", &length, &offset), nullptr);
}

// xc3sprog's bitparse reads the same design, part, date, time and length
// from the generated headers as the driver's reader (whose count covers the
// bitstream behind its first byte).
TEST_F(FpgaTest, BitFileHeadersAgreeWithBitparse) {
    // The shell's exit status tells whether the tool is on the path. On CI its absence fails the
    // test, elsewhere it skips it; both macros leave the test body at once.
    if (std::system("command -v bitparse >/dev/null 2>&1") != 0) {
        if (std::getenv("CI")) FAIL() << "bitparse (xc3sprog) is missing: scripts/deps.sh installs it";
        GTEST_SKIP() << "bitparse (xc3sprog) not installed";
    }
    board({});
    const sim::XilinxBitFile files[] = {
        {"vsap8.ncd", "2s200pq208", "2005/03/14", "12:34:56", sim::makeOldBitstream(300)},
        {"vs4bri_top.ncd", "xc2s100-tq144", "2008/11/02", "09:08:07", sim::makeOldBitstream(1234, 7)},
        {"a.ncd", "p", "2001/1/1", "0:0:0", sim::makeOldBitstream(1)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.design);
        auto bytes = sim::makeXilinxBitFile(f);
        put("x.bit", bytes);
        // The path is quoted for the shell, and stderr is merged into the pipe so that a failure
        // message of the tool shows up in the output printed by the checks below.
        std::string cmd = "bitparse '" + (dir_.folder() / "x.bit").string() + "' 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        // A line longer than 255 characters arrives in several reads; appending them to one string
        // keeps the searches below independent of where the reads split.
        std::array<char, 256> buf{};
        while (fgets(buf.data(), int(buf.size()), p)) out += buf.data();
        pclose(p);
        clearRecords();
        uint32_t length = 0, offset = 0;
        uint8_t* d = fpga_parse_bitfile(&a_, "x.bit", &length, &offset);
        ASSERT_NE(d, nullptr);
        // The block can go at once, because the comparison uses only the traced header line and
        // not the file's contents.
        xdiFreeFile(d);
        // The driver leaves the first byte out of its count and bitparse does not, hence the + 8
        // below. For the first file, 305 bytes give 304 * 8 = 2432 here and 2440 from bitparse.
        uint32_t bits = uint32_t(f.bitstream.size() - 1) * 8;
        EXPECT_NE(out.find("Created from NCD file: " + f.design + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Target device: " + f.part + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Created: " + f.date + " " + f.time + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("Bitstream length: " + std::to_string(bits + 8) + " bits"), std::string::npos) << out;
        EXPECT_TRUE(traced("FPGA[" + f.part + "] file x.bit " + f.design + " (" + f.date + " " + f.time + ") len " +
                           std::to_string(bits)));
    }
}

// The full path of an analog PCI board: the header is stripped, the bitstream arrives bit for bit,
// the FPGA test passes at the first attempt and the bridge registers end with their PCI values.
TEST_F(FpgaTest, AnalogXilinxFileWithFpgaTest) {
    BoardConfig c;
    c.cardType = 77;
    board(c);
    auto file = xilinx({"vsap8.ncd", "2s200pq208", "2005/03/14", "12:34:56", sim::makeOldBitstream(200)});
    put("vsap8.bit", file);
    // The header is cut off here, because on this path the FPGA must see the file only from its
    // first 0xFF on.
    expect(from(file, dataStart(file)));
    ASSERT_EQ(analog_FPGA_download(&a_, "vsap8.bit"), 1);
    EXPECT_TRUE(fpga_->configured());
    EXPECT_EQ(fpga_->received(), from(file, dataStart(file)));
    EXPECT_EQ(fpga_->surplusBits(), 0u);
    EXPECT_FALSE(fpga_->interruptActive()); // the test acknowledged it
    EXPECT_FALSE(traced("Skip FPGA test"));
    // The trials message appears when the download had to be repeated, so its absence shows that
    // one attempt was enough.
    EXPECT_FALSE(traced("trials"));
    EXPECT_TRUE(traced("FPGA download successful"));
    EXPECT_EQ(a_.fpgaFeatures & FPGA_FEATURE_NEW_GENERATION, FPGA_FEATURE_NEW_GENERATION);
    // The bridge for PCI: interrupts back on, local bus set up.
    EXPECT_EQ(bridge_->reg(PLX9054_INTCSR) & 0x900, 0x100u);
    EXPECT_EQ(bridge_->reg(PLX9054_MABR0), 0x03810000u);
    EXPECT_EQ(bridge_->reg(PLX9054_LBRD0), 0x08000000u);
}

TEST_F(FpgaTest, AnalogPciExpressRawBitstream) {
    BoardConfig c;
    c.cardType = 106;
    c.boardFlags = 0x10;
    board(c);
    uint8_t* cfg = mp_->pci->config;
    cfg[0x00] = 0x33; // vendor 0x1133
    cfg[0x01] = 0x11;
    // The device ID is stored low byte first as well, so these two bytes make 0xE06A.
    cfg[0x02] = 0x6A;
    cfg[0x03] = 0xE0;
    cfg[0x0A] = 0x04; // ISDN controller
    cfg[0x0B] = 0x02;
    sim::Plx9054::addPciExpressCapability(mp_->pci);
    // lspci finds the PCI Express capability at 0x4C, and its Device Control register lies 8 bytes
    // further on, at 0x54. The read request size is in bits 14 to 12: 0x5C10 holds 5 there, and
    // 128 << 5 is 4096.
    setPciWord(mp_->pci, 0x54, 0x00005C10); // max read request 4096 bytes
    // The lspci checks are a second opinion on the register layout. Without the tool the rest of
    // the test still runs; on CI its absence is recorded as a failure without stopping the test.
    const bool lspci = lspciPresent();
    if (!lspci && std::getenv("CI")) ADD_FAILURE() << "lspci (pciutils) is missing";
    int status = 0;
    if (lspci) {
        std::string text = lspciDecode(*mp_->pci, "03:00.0", &status);
        EXPECT_NE(text.find("MaxReadReq 4096 bytes"), std::string::npos) << text;
    }
    auto file = sim::makeNewBitstream(500, 3);
    put("vsap8e.bin", file);
    expect(file);
    // Presets bit 24, which is no longer set in the 0x00000140 expected after the download. The
    // check therefore proves that the register was rewritten.
    bridge_->setReg(PLX9054_LBRD0, 0x01000000);
    ASSERT_EQ(analog_FPGA_download(&a_, "vsap8e.bin"), 1);
    EXPECT_EQ(fpga_->received(), file);
    // Only bits 14 to 12 change, from 5 to 2, and 128 << 2 is 512 bytes. The remaining bits,
    // 0xC10, must survive the adjustment.
    EXPECT_EQ(pciWord(mp_->pci, 0x54), 0x00002C10u);
    EXPECT_TRUE(traced("PEDEVCR:00005c10, MaxReadReq:05"));
    if (lspci) {
        std::string text = lspciDecode(*mp_->pci, "03:00.0", &status);
        EXPECT_EQ(status, 0);
        EXPECT_NE(text.find("Capabilities: [4c] Express (v1) Endpoint"), std::string::npos) << text;
        EXPECT_NE(text.find("MaxReadReq 512 bytes"), std::string::npos) << text;
    }
    EXPECT_TRUE(traced("FPGA rom length: 8"));
    EXPECT_GT(ctl_->infoReads(), 0u);
    EXPECT_EQ(bridge_->reg(PLX9054_MABR0), 0x00240000u);
    EXPECT_EQ(bridge_->reg(PLX9054_LBRD0), 0x00000140u);
    // No FPGA test on PCI Express boards: the interrupt is still signalling.
    EXPECT_TRUE(fpga_->interruptActive());
    EXPECT_EQ(bridge_->resetPulses(), 0u);
    // A second adjustment finds 512 bytes and leaves the register alone.
    clearRecords();
    xdiPciExpressAdjust(&a_);
    EXPECT_FALSE(traced("PEDEVCR"));
}

// Each fault must end in its own error code. Codes -1 and -2 give up after a single memory clear,
// while -3, an interrupt that does not go away, is reached only after three complete downloads.
TEST_F(FpgaTest, DownloadFailures) {
    struct Case {
        const char* what;
        sim::FpgaModel::DoneFault done;
        bool interruptStuck;
        uint32_t expectedBytes; // 0: the file's bitstream
        const char* logged;
        int code;
        uint32_t clears; // downloads started
    } cases[] = {
        {"done stuck high", sim::FpgaModel::DoneFault::StuckHigh, false, 0,
         "FPGA download: acknowledge for FPGA memory clear missing", -1, 1},
        {"done stuck low", sim::FpgaModel::DoneFault::StuckLow, false, 0, "FPGA download: chip remains in busy state (0x",
         -2, 1},
        {"bitstream short of what the FPGA expects", sim::FpgaModel::DoneFault::None, false, 5000,
         "chip remains in busy state (0x0", -2, 1},
        {"interrupt stuck", sim::FpgaModel::DoneFault::None, true, 0, "Failed to start FPGA (-3)", -3, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig bc;
        bc.fpga.done = c.done;
        bc.fpga.interruptStuck = c.interruptStuck;
        board(bc);
        auto file = sim::makeOldBitstream(64);
        put("f.bit", file);
        // Set after board() because it depends on the file. With 5000 the 69-byte file leaves the
        // FPGA waiting for more data, so the driver sees the chip stay busy although the model has
        // no fault switched on.
        fpga_->config().expectedBytes = c.expectedBytes ? c.expectedBytes : uint32_t(file.size());
        clearRecords();
        EXPECT_EQ(analog_FPGA_download(&a_, "f.bit"), 0);
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_TRUE(traced("Failed to start FPGA (" + std::to_string(c.code) + ")"));
        EXPECT_EQ(fpga_->clears(), c.clears);
        // The three models of this pass are released before the next one calls board() again with
        // another fault.
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
    board({});
    EXPECT_EQ(analog_FPGA_download(&a_, "missing.bit"), 0);
}

TEST_F(FpgaTest, FpgaTestRepeatsTheDownloadUntilTheInterruptClears) {
    board({});
    auto file = sim::makeOldBitstream(32);
    put("f.bit", file);
    expect(file);
    // The first configuration keeps signalling; the second acknowledges.
    int acknowledges = 0;
    // A write of 0 to 0x400 counts as an acknowledge. The counter sits last in the condition, so
    // other writes do not advance it, and only the first match lifts the fault; the interrupt then
    // clears from the second download on.
    ctl_->onWrite = [&](uint32_t offset, uint32_t value) {
        if (offset == 0x400 && value == 0 && ++acknowledges == 1) fpga_->config().interruptStuck = false;
    };
    // The fault has to be in place before the download starts, or the first attempt would pass and
    // no second trial would be logged.
    fpga_->config().interruptStuck = true;
    ASSERT_EQ(analog_FPGA_download(&a_, "f.bit"), 1);
    EXPECT_TRUE(traced("Started FPGA after 2 trials"));
    EXPECT_EQ(fpga_->clears(), 2u);
    // An FPGA that raises no interrupt skips the test.
    clearRecords();
    fpga_->config().signalsInterrupt = false;
    ASSERT_EQ(analog_FPGA_download(&a_, "f.bit"), 1);
    EXPECT_TRUE(traced("Skip FPGA test"));
}

// The same file goes in by both access ways and must give the same bitstream, feature bits and
// acknowledged interrupt. Only the ROM length message differs, being logged for access through
// memory and not for the port.
TEST_F(FpgaTest, QBriThroughMemoryAndThroughThePort) {
    for (bool viaPort : {false, true}) {
        SCOPED_TRACE(viaPort ? "port" : "memory");
        BoardConfig c;
        c.cardType = 53;
        c.boardFlags = 0x02;
        c.viaPort = viaPort;
        board(c);
        auto file = xilinx({"vs4bri.ncd", "2s100", "2008/02/03", "01:02:03", sim::makeOldBitstream(150)});
        put("vs4bri.bit", file);
        expect(from(file, dataStart(file)));
        clearRecords();
        ASSERT_EQ(qBri_FPGA_download(&a_, "vs4bri.bit"), 1);
        EXPECT_EQ(fpga_->received(), from(file, dataStart(file)));
        EXPECT_EQ(traced("FPGA rom length"), !viaPort);
        // The date in the file is from 2008, so card type 53 gets both bits.
        EXPECT_EQ(a_.fpgaFeatures, FPGA_FEATURE_NEW_GENERATION | FPGA_FEATURE_4BRI_AFTER_2006);
        EXPECT_FALSE(fpga_->interruptActive());
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
    // First generation: the interrupt register at 0x608.
    BoardConfig c;
    c.cardType = 22;
    c.interruptRegisters = {0x608};
    board(c);
    auto file = xilinx({"vs4bri.ncd", "2s100", "2003/02/03", "01:02:03", sim::makeOldBitstream(40)});
    put("vs4bri.bit", file);
    expect(from(file, dataStart(file)));
    ASSERT_EQ(qBri_FPGA_download(&a_, "vs4bri.bit"), 1);
    EXPECT_FALSE(fpga_->interruptActive());
}

// The features word tells the card what the loaded FPGA offers: a file whose
// download fails leaves none of its bits behind, and the file loaded after it
// brings only its own.
TEST_F(FpgaTest, FeaturesAreThoseOfTheFileThatLoaded) {
    BoardConfig c;
    c.cardType = 53;
    board(c);
    // The two files differ only in the year, so their bitstreams and data offsets are equal and
    // one expected stream serves every step. The year alone decides the feature bits: 2005 brings
    // one, 2008 brings two.
    auto good = xilinx({"vs4bri.ncd", "2s100", "2005/02/03", "01:02:03", sim::makeOldBitstream(150)});
    auto later = xilinx({"vs4bri.ncd", "2s100", "2008/02/03", "01:02:03", sim::makeOldBitstream(150)});
    put("vs4bri.bit", good);
    put("later.bit", later);
    // The steps run in order on one board and the features word is not cleared between them. The
    // last step therefore shows that the bit brought by the 2008 file goes away when the 2005 file
    // is loaded after it.
    struct Step {
        const char* file;
        sim::FpgaModel::DoneFault done;
        int loaded;
        uint32_t features;
    } steps[] = {
        {"later.bit", sim::FpgaModel::DoneFault::StuckLow, 0, 0},
        {"vs4bri.bit", sim::FpgaModel::DoneFault::None, 1, FPGA_FEATURE_NEW_GENERATION},
        {"later.bit", sim::FpgaModel::DoneFault::None, 1, FPGA_FEATURE_NEW_GENERATION | FPGA_FEATURE_4BRI_AFTER_2006},
        {"vs4bri.bit", sim::FpgaModel::DoneFault::None, 1, FPGA_FEATURE_NEW_GENERATION},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.file);
        fpga_->config().done = s.done;
        expect(from(good, dataStart(good)));
        EXPECT_EQ(qBri_FPGA_download(&a_, s.file), s.loaded);
        EXPECT_EQ(a_.fpgaFeatures, s.features);
    }
    // The analog download's own bit goes with a failed download too.
    c.cardType = 92;
    bridge_.reset();
    ctl_.reset();
    ram_.reset();
    board(c);
    // A raw stream has no header and so no date that could bring a bit. The bit seen after the
    // good load comes from the download routine itself, and must be gone when that routine fails.
    auto raw = sim::makeOldBitstream(64);
    put("vsap8.bit", raw);
    expect(raw);
    fpga_->config().done = sim::FpgaModel::DoneFault::StuckHigh;
    EXPECT_EQ(analog_FPGA_download(&a_, "vsap8.bit"), 0);
    EXPECT_EQ(a_.fpgaFeatures, 0u);
    fpga_->config().done = sim::FpgaModel::DoneFault::None;
    EXPECT_EQ(analog_FPGA_download(&a_, "vsap8.bit"), 1);
    EXPECT_EQ(a_.fpgaFeatures, FPGA_FEATURE_NEW_GENERATION);
}

// The bridge register is either readable or not. If it cannot be read, the download must report
// failure, although the read request size has been adjusted by then.
TEST_F(FpgaTest, QBriPciExpressAndUnreadableLbrd0) {
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable);
        BoardConfig c;
        c.cardType = 100;
        c.bridge.lbrd0Unreadable = unreadable;
        board(c);
        // Bits 14 to 12 are 0 here, which means 128 bytes. The expected 0x2810 shows that the
        // adjustment also raises a size below 512, where the analog test lowers one above it.
        setPciWord(mp_->pci, 0x54, 0x00000810);
        auto file = xilinx({"vs4brie.ncd", "2s100", "2009/02/03", "01:02:03", sim::makeOldBitstream(40)});
        put("q.bit", file);
        expect(from(file, dataStart(file)));
        bridge_->setReg(PLX9054_LBRD0, 0x01000080);
        clearRecords();
        EXPECT_EQ(qBri_FPGA_download(&a_, "q.bit"), unreadable ? 0 : 1);
        EXPECT_EQ(traced("PLX9054_LBRD0 is not accessable!"), unreadable);
        EXPECT_EQ(pciWord(mp_->pci, 0x54), 0x00002810u);
        // The register's final value is checked only in the pass where the bridge lets it be read.
        if (!unreadable) {
            EXPECT_EQ(bridge_->reg(PLX9054_LBRD0), 0x08000100u);
        }
        EXPECT_TRUE(fpga_->interruptActive()); // no FPGA test on these boards
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
}

TEST_F(FpgaTest, MultiPriSendsTheWholeFileAndSetsTheBridgeUp) {
    BoardConfig c;
    c.cardType = 79;
    c.infoAt = 0x9000;
    board(c);
    auto file = sim::makeHeadedBitstream("vs2pri100 header", sim::makeOldBitstream(80));
    put("vs2pri100.bit", file);
    // Here the header text counts as part of the expected data: this routine sends the file from
    // its first byte and does not look for a 0xFF, unlike the one for card type 85 below.
    expect(file);
    ASSERT_EQ(qPri_FPGA_download(&a_, "vs2pri100.bit"), 1);
    EXPECT_EQ(fpga_->received(), file);
    EXPECT_TRUE(traced("FPGA rom length: 8"));
    EXPECT_EQ(bridge_->reg(PLX9054_MABR0), 0x038700FFu);
    EXPECT_EQ(bridge_->reg(PLX9054_LBRD0), 0x09000080u);
    // Keeps the writes to the two registers in the order they happened and drops all others, so
    // the indexes below are positions within the light sequence alone.
    std::vector<std::pair<uint32_t, uint32_t>> leds;
    for (auto& w : ctl_->writes())
        if (w.first == 0x7000 || w.first == 0x3004) leds.push_back(w);
    // Must be an ASSERT: it leaves the test before the fixed indexes up to 18 could reach past the
    // end of a shorter list.
    ASSERT_EQ(leds.size(), 19u);
    EXPECT_EQ(leds[0], std::make_pair(0x3004u, 0xF8000000u));
    EXPECT_EQ(leds[2], std::make_pair(0x7000u, 0x2121u));
    EXPECT_EQ(leds[3], std::make_pair(0x7000u, 0x8484u));
    EXPECT_EQ(leds[18], std::make_pair(0x7000u, 0u));
}

TEST_F(FpgaTest, PriRev3FindsTheBitstreamAndChecksTheRam) {
    BoardConfig c;
    c.cardType = 85;
    c.infoAt = 0x30000;
    board(c);
    auto bits = sim::makeOldBitstream(80);
    auto file = sim::makeHeadedBitstream("vspri331 header", bits);
    put("vspri331.bit", file);
    // Only the part behind the header text is expected, so the routine has to find the first 0xFF
    // by itself.
    expect(bits);
    ASSERT_EQ(pri3_FPGA_download(&a_, "vspri331.bit"), 1);
    EXPECT_EQ(fpga_->received(), bits);
    // Bits 3 to 6 of this register must all be 0 once the load has finished.
    EXPECT_EQ(ctl_->read(0x20000) & 0x78, 0u);
    // The RAM check leaves its text in card memory, and this is the first letter of it.
    EXPECT_EQ(ram_->byte(0), 'H');
    // A RAM that does not answer fails the load.
    ram_->faults().stuck.push_back({3, 0, true});
    // The successful load above has left its records, which must not mix with those of the failing
    // one.
    clearRecords();
    EXPECT_EQ(pri3_FPGA_download(&a_, "vspri331.bit"), 0);
    // The message shows the text as read back. Bit 0 of byte 3 is stuck at 1, which turns the
    // second l of Hallo, 0x6C, into m, 0x6D.
    EXPECT_TRUE(traced("Memory test failed (Halmo World!)"));
    // A file without any 0xFF byte has no bitstream.
    put("none.bit", sim::Bytes(40, 0x12));
    EXPECT_EQ(pri3_FPGA_download(&a_, "none.bit"), 0);
    // The stuck RAM bit is still in place and would fail the load as well, so this message is what
    // proves that the file was refused for its contents.
    EXPECT_TRUE(traced("start of data header not found"));
}

// The adapter's memTest hook has the last word: any result but 0, such as the 4 used here, fails
// the load and holds back the success message, even with a good bitstream.
TEST_F(FpgaTest, MemoryTestHookDecidesTheLoad) {
    board({});
    auto file = sim::makeOldBitstream(16);
    put("f.bit", file);
    expect(file);
    // Static because the hook is a lambda without captures; it can read a static variable, but not
    // an ordinary local one.
    static int result;
    a_.memTest = [](IoAdapter*) { return result; };
    result = 4;
    EXPECT_EQ(analog_FPGA_download(&a_, "f.bit"), 0);
    EXPECT_FALSE(traced("FPGA download successful"));
    result = 0;
    EXPECT_EQ(analog_FPGA_download(&a_, "f.bit"), 1);
}

TEST_F(FpgaTest, BridgeResetPulsesAndInterruptLine) {
    BoardConfig c;
    c.bridge.resetClearsInterruptLine = true;
    board(c);
    mp_->pci->config[0x3C] = 11;
    // Setting a bit and then writing 0 makes one pulse, so 0x4000 and 0x2000 together give the two
    // pulses counted below.
    for (int bit : {14, 13}) {
        writeProm(&a_, uint16_t(1u << bit));
        writeProm(&a_, 0);
    }
    EXPECT_EQ(bridge_->resetPulses(), 2u);
    // The model is set to lose the interrupt line on reset, so the 11 stored before the pulses
    // reads as 0 afterwards.
    EXPECT_EQ(mp_->pci->config[0x3C], 0);
    // The doorbell is written back to clear.
    bridge_->doorbellRaise(0x5);
    // Bit 13 of INTCSR follows the doorbell: it is set while any doorbell bit is pending and drops
    // once the doorbell reads 0.
    EXPECT_EQ(readRst(&a_, PLX9054_INTCSR, 4) & 0x2000, 0x2000u);
    // Writing back the value just read clears exactly the bits that were pending, here bits 0 and
    // 2 of 0x5.
    writeRst(&a_, PLX9054_DOORBELL, 4, readRst(&a_, PLX9054_DOORBELL, 4));
    EXPECT_EQ(readRst(&a_, PLX9054_DOORBELL, 4), 0u);
    EXPECT_EQ(readRst(&a_, PLX9054_INTCSR, 4) & 0x2000, 0u);
}

// The local window base (bridge register 0x04) moves the part of card memory
// the host's RAM window shows, the host's pointer staying where it is.
TEST_F(FpgaTest, LocalWindowBaseMovesTheRamWindow) {
    // A 64 KiB window onto 1 MiB of card memory, so the host sees one sixteenth of the card at a
    // time.
    platform::WindowedMemory window(&machine(), 0xE4000000, 0x10000, 0x100000);
    ASSERT_TRUE(window.ok());
    BoardConfig c;
    c.bridge.window = &window;
    board(c);
    uint8_t* host = map(0xE4000000, 0x10000);
    window.card()[0x30004] = 0x5A;
    // The base is 0x30000; the low bit set in the written value is not part of it, as the next
    // check shows. Host offset 4 now reaches card address 0x30004.
    writeRst(&a_, PLX9054_LAS0BA, 4, 0x00030001);
    EXPECT_EQ(window.base(), 0x30000u);
    EXPECT_EQ(READ_REGISTER_UCHAR(host + 4), 0x5A);
    WRITE_REGISTER_UCHAR(host + 8, 0xA5);
    EXPECT_EQ(window.card()[0x30008], 0xA5);
    // With the base back at 0 the same host address shows card byte 4, which was never written,
    // instead of the 0x5A at 0x30004.
    writeRst(&a_, PLX9054_LAS0BA, 4, 0x00000001);
    EXPECT_EQ(READ_REGISTER_UCHAR(host + 4), 0);
}
