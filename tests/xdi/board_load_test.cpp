// The shared load steps: a generated protocol image identified, placed,
// patched and copied into card RAM, and a generated combifile turned into
// the download table behind the DSP code base.
#include "tests/xdi/firmware_fixture.h"
#include "xdi/board_load.h"

#include <cstring>

namespace {

// Exercises the load helpers against a 256 KB byte vector standing in for card memory, so card
// addresses double as vector indexes. BoardLoadTest supplies an adapter record and that memory,
// and each test plants header, ring or interface words in it and calls a helper. The results are
// then read back from memory, the adapter fields, the trace records and the allocation counter.
// Values wider than a byte are written and read low byte first.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Stores the image's end address in header bytes 124 to 127, low byte first, directly before the
// identification text at 128.
void setEnd(sim::Bytes& img, uint32_t end) {
    for (int i = 0; i < 4; ++i)
        img[124 + size_t(i)] = uint8_t(end >> (8 * i));
}

// Both members are rebuilt for each test, but a loop inside a test shares them between its cases,
// so whatever a case depends on has to be set again.
class BoardLoadTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        // The name turns up as the prefix of traced messages such as "PRI1: Adapter selftest
        // failed", which the tests search for.
        std::strcpy(a_.Name, "PRI1");
        a_.memoryLength = uint32_t(ram_.size());
        a_.cardType = 45;
    }
    XdiImagePlacement placement() {
        return XdiImagePlacement{ram_.data(), 0, 16, 0x20000, 0, 1, 45, false};
    }
    IoAdapter a_{};
    // The 0xEE fill marks untouched memory: a byte that still reads 0xEE shows that no helper
    // wrote there.
    sim::Bytes ram_ = sim::Bytes(0x40000, 0xEE);
};

} // namespace

TEST_F(BoardLoadTest, IdentificationTextAndFeatures) {
    // The last complete [F#hex] tag wins and is not merged with earlier ones: 0x11 followed by
    // 0xFF0 gives 0xFF0. A control character ends the text, so a tag behind it does not count, and
    // an unfinished tag gives 0. A null microcode means that the text is expected cut to 79
    // characters; with 78 letters in front, only the tag's bracket survives and the features stay
    // 0.
    struct Case {
        std::string text;
        uint8_t after; // byte behind the text
        const char* microcode;
        uint32_t features;
    } cases[] = {
        {"PRI ETSI V2.1", 0, "PRI ETSI V2.1", 0},
        {"PRI [F#1a2B] ETSI", 0, "PRI [F#1a2B] ETSI", 0x1A2B},
        {"[F#11] x [F#ff0]", 0, "[F#11] x [F#ff0]", 0xFF0},
        {"ETSI\x01[F#12]", 0, "ETSI", 0},
        {std::string(78, 'a') + "[F#7]", 0, nullptr, 0},
        {"[F#", 0, "[F#", 0},
    };
    for (const auto& c : cases) {
        auto img = sim::makeProtocolImage(512, c.text);
        xdiIdentifyProtocol(&a_, img.data(), uint32_t(img.size()));
        std::string expected = c.microcode ? c.microcode : c.text.substr(0, 79);
        EXPECT_EQ(std::string(a_.microcode), expected) << c.text;
        EXPECT_EQ(a_.features, c.features) << c.text;
    }
    // A text running to the image's end stops there.
    auto img = sim::makeProtocolImage(140, std::string(40, 'z'));
    xdiIdentifyProtocol(&a_, img.data(), uint32_t(img.size()));
    // The text starts at offset 128, so a 140-byte image has room for only 12 of the 40 letters.
    EXPECT_EQ(std::string(a_.microcode), std::string(12, 'z'));
    EXPECT_TRUE(traced("Loading zzzzzzzzzzzz"));
}

TEST_F(BoardLoadTest, ImageIsPlacedPatchedCopiedAndVerified) {
    auto img = sim::makeProtocolImage(0x3000, "[F#3] PRI");
    setEnd(img, 0x3001);
    ASSERT_EQ(xdiPlaceProtocol(&a_, placement(), img.data(), uint32_t(img.size()), "TE_ETSI.PM"), 1);
    // The end address 0x3001 rounded up to the next multiple of 16 is 0x3010.
    EXPECT_EQ(a_.dspCodeBase, 0x3010u);
    EXPECT_EQ(a_.dspMaxSize, 0x20000u);
    EXPECT_EQ(a_.hardwareInfo & 0x80, 0x80u);
    EXPECT_EQ(ram_[104], 1);
    EXPECT_EQ(ram_[105], 45);
    EXPECT_EQ(le32(&ram_[108]), 0x3010u);
    // The comparison starts at 128 because header bytes below it, such as 104, 105 and 108, are
    // patched in card memory and differ from the image.
    EXPECT_EQ(0, std::memcmp(ram_.data() + 128, img.data() + 128, img.size() - 128));
    // The image is 0x3000 bytes long, so this first byte behind it must keep its fill.
    EXPECT_EQ(ram_[0x3000], 0xEE);
    EXPECT_TRUE(traced("DSP code base 0x00003010, max size 0x00020000 (00003001,80)"));
}

TEST_F(BoardLoadTest, PlacementRefusals) {
    // An end address of 0 is refused unless a fixed DSP room is given. With 0x10000 reserved out
    // of 0x40000, 0x30000 bytes remain, which a 0x38000 image exceeds. An end address beyond
    // memory does not make the placement fail.
    struct Case {
        const char* what;
        uint32_t length;
        uint32_t end;
        uint32_t fixedRoom;
        bool tooBig;
        const char* message;
        int result;
    } cases[] = {
        {"end address missing", 0x1000, 0, 0, false, "Invalid protocol image - protocol end address missing", 0},
        {"fixed room rule", 0x1000, 0, 0x10000, false, nullptr, 1},
        {"image beyond its end address", 0x2000, 0x1000, 0, false, "Protocol code 'TE_X.PM' too long (8192)", 0},
        {"image beyond the fixed room", 0x38000, 0, 0x10000, true, "Protocol code 'TE_X.PM' too big (229376)", 0},
        {"end address beyond memory", 0x1000, 0x7FFFFFF0, 0, false, nullptr, 1},
        {"shorter than its header", 100, 0, 0, false, "shorter than its header", 0},
    };
    for (const auto& c : cases) {
        clearRecords();
        std::fill(ram_.begin(), ram_.end(), 0xEE);
        // The generated image has at least 128 bytes so that setEnd stays inside it; the short
        // case passes only its length of 100 to the helper.
        auto img = sim::makeProtocolImage(std::max<uint32_t>(c.length, 128), "X");
        setEnd(img, c.end);
        auto p = placement();
        p.fixedDspRoom = c.fixedRoom;
        p.tooBig = c.tooBig;
        EXPECT_EQ(xdiPlaceProtocol(&a_, p, img.data(), c.length, "TE_X.PM"), c.result) << c.what;
        if (c.message) {
            EXPECT_TRUE(traced(c.message)) << c.what;
        }
        if (!c.result) {
            EXPECT_EQ(ram_[200], 0xEE) << c.what; // nothing written
        }
    }
}

TEST_F(BoardLoadTest, DspTableGoesBehindTheCodeBase) {
    sim::DspCombi combi;
    combi.cardTypes = {{45, 1}};
    for (int i = 0; i < 3; ++i) {
        sim::DspImage img;
        img.cardBits = {1};
        img.values[0] = uint16_t(0x100 + i);
        img.name = "dsp" + std::to_string(i);
        img.data[0] = sim::Bytes(size_t(50 + i), uint8_t(0x30 + i));
        img.data[2] = sim::Bytes(7, uint8_t(0x40 + i));
        combi.images.push_back(img);
    }
    put("dspdload.bin", sim::makeDspCombi(combi));
    a_.dspCodeBase = 0x3010;
    a_.dspMaxSize = 0x10000;
    ASSERT_EQ(xdiLoadDspTable(&a_, ram_.data(), "dspdload.bin", "pri_brakmor_load"), 1);
    EXPECT_EQ(le32(&ram_[0x3010]), 3u);
    // The table takes 6148 bytes, a 4-byte count and room for 128 rows of 48 bytes, and the data
    // follows at the next multiple of 4: 0x3010 + 6148 = 0x4814.
    uint32_t first = (0x3010 + 6151) & ~3u;
    XdiDownloadRow rows[3];
    std::memcpy(rows, &ram_[0x3014], sizeof rows);
    EXPECT_EQ(rows[0].nameAddress, first);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].valueA, 0x100 + i);
        EXPECT_EQ(ram_[rows[i].dataAddress[0]], 0x30 + i);
        // Offset 6 is the last byte of the 7-byte segment, so this shows that it was copied to its
        // end.
        EXPECT_EQ(ram_[rows[i].dataAddress[2] + 6], 0x40 + i);
        // A segment without data gets address 0 in its row.
        EXPECT_EQ(rows[i].dataAddress[1], 0u);
        // The segment lengths of 50 to 52 bytes are not all multiples of 4, so alignment has to be
        // restored between segments.
        EXPECT_EQ(rows[i].dataAddress[0] % 4, 0u);
    }
    EXPECT_EQ(a_.downloadAddress, a_.dspCodeBase);
    EXPECT_GT(a_.dspImageLength, 6148u);
    EXPECT_EQ(le32(&ram_[0x3014 + 3 * 48]), 0u); // unused rows stay clear
    EXPECT_EQ(sys_AllocMemBlocks, 0u);

    // Errors: a missing file, a table that does not fit, segments beyond the maximum.
    EXPECT_EQ(xdiLoadDspTable(&a_, ram_.data(), "none.bin", "pri_brakmor_load"), 0);
    EXPECT_TRUE(traced("pri_brakmor_load: none.bin not found!"));
    // Only 6000 bytes remain up to the end of memory, fewer than the 6148 the table needs.
    a_.dspCodeBase = uint32_t(ram_.size()) - 6000;
    EXPECT_EQ(xdiLoadDspTable(&a_, ram_.data(), "dspdload.bin", "pri_brakmor_load"), 0);
    a_.dspCodeBase = 0x3010;
    // Here the table fits but leaves 52 bytes, too few for the three images' segments, which total
    // 174 bytes.
    a_.dspMaxSize = 6200;
    EXPECT_EQ(xdiLoadDspTable(&a_, ram_.data(), "dspdload.bin", "pri_brakmor_load"), 0);
    EXPECT_TRUE(traced("PRI1: out of card memory during DSP download"));
    EXPECT_TRUE(traced("Download file error: download failed"));
    // The failed loads must release their buffers as well.
    EXPECT_EQ(sys_AllocMemBlocks, 0u);
}

namespace {
// These counters outlive a single test, so each test that reads one sets it to 0 first.
int g_trapCalls;
int g_stopCalls;
void countTrap(IoAdapter*) { ++g_trapCalls; }
void countStop(IoAdapter*) { ++g_stopCalls; }
void put32(sim::Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
} // namespace

TEST_F(BoardLoadTest, DebugBufferStep) {
    // A result of 1 ends the load and clears the features; 0 leaves them alone. Modes 3 and 0x23
    // end it whatever the signature, mode 0x20 ends it here with the signature present, and in
    // mode 0 a signature is only reported.
    struct Case {
        uint32_t cardMode;
        uint32_t signature;
        int ends;
        const char* message;
    } cases[] = {
        {3, 0x1234, 1, "A(0) configured as DebugBuffer Signatur(0x1234)"},
        {0x23, 0, 1, "A(0) configured as DebugBuffer Signatur(0x0)"},
        {0x20, kXdiDebugBufferSignature, 1, "A(0) Maint DebugBuffer signature found ==> must be read"},
        {0, kXdiDebugBufferSignature, 0, "A(0) Maint DebugBuffer signature found"},
        {0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        clearRecords();
        a_.cardMode = c.cardMode;
        a_.features = 7;
        put32(ram_, kXdiInterfaceOffset, c.signature);
        EXPECT_EQ(xdiCheckDebugBuffer(&a_, ram_.data() + kXdiInterfaceOffset), c.ends) << c.cardMode;
        EXPECT_EQ(a_.features, c.ends ? 0u : 7u);
        if (c.message) {
            EXPECT_TRUE(traced(c.message)) << c.message;
        }
    }
}

TEST_F(BoardLoadTest, SelftestPassesOrTimesOutWithTrapDump) {
    g_trapCalls = 0;
    a_.trap = countTrap;
    uint8_t* iface = ram_.data() + kXdiInterfaceOffset;
    // The two bytes form the word 0x4447, which counts as a passed selftest. Clearing the upper
    // one leaves 0x0047, the value quoted in the failure message.
    iface[0x1E] = 0x47;
    iface[0x1F] = 0x44;
    EXPECT_EQ(xdiWaitSelftest(&a_, iface, 300), 1);
    EXPECT_TRUE(traced("Protocol startup time 0.00 seconds"));
    iface[0x1F] = 0x00;
    EXPECT_EQ(xdiWaitSelftest(&a_, iface, 5), 0);
    EXPECT_TRUE(traced("PRI1: Adapter selftest failed (0x0047)!"));
    // One trap dump over both calls: the timeout runs the adapter's trap function.
    EXPECT_EQ(g_trapCalls, 1);
}

TEST_F(BoardLoadTest, TrapDumpReadsTrapRecordAndLogRing) {
    std::fill(ram_.begin(), ram_.end(), 0);
    // No trap signature, no ring: nothing.
    xdiCommonTrapDump(&a_, ram_.data(), 0, true);
    EXPECT_EQ(a_.trapped, 0u);
    put32(ram_, 0x80, 0x99999901);
    // The trap record's registers lie behind its signature at 0x80.
    put32(ram_, 0x90 + 8, 0xBFC00180); // epc
    // A ring at 0x20000 with two entries, its index words at 0x1F000 and 0x1F002.
    put32(ram_, 0x70, 0x20000);
    // The header holds addresses here, not values: 0x74 points to the entry count and 0x78 to the
    // offset of the first entry.
    put32(ram_, 0x74, 0x1F000);
    put32(ram_, 0x78, 0x1F002);
    ram_[0x1F000] = 2; // entries
    ram_[0x1F002] = 0; // first entry at byte 0
    // Each entry begins with the ring offset of the next one, followed by its content at byte 2.
    ram_[0x20000] = 6; // next entry at byte 6
    ram_[0x20002] = 'o';
    ram_[0x20003] = 'k';
    ram_[0x20006] = 10;
    xdiCommonTrapDump(&a_, ram_.data(), 0, true);
    EXPECT_TRUE(traced("CPU TRAPPED"));
    EXPECT_TRUE(traced("XLOG recovery (2)"));
    // The value is 2 once the ring has been read too, and 1 when only the trap record was.
    EXPECT_EQ(a_.trapped, 2u);
    // A ring address at the last byte of memory stops after the trap record.
    a_.trapped = 0;
    put32(ram_, 0x70, uint32_t(ram_.size()) - 1);
    xdiCommonTrapDump(&a_, ram_.data(), 0, false);
    EXPECT_EQ(a_.trapped, 1u);
    EXPECT_EQ(sys_AllocMemBlocks, 0u);
}

TEST_F(BoardLoadTest, ImageLoadAndDebugArea) {
    g_stopCalls = 0;
    a_.running = 1;
    // The image must stay below memory size minus 4096: 0x3F000 bytes are refused and 0x3EFFF are
    // accepted. The refusal comes before any side effect, so the card keeps running and its memory
    // stays as it was.
    sim::Bytes image(ram_.size() - 4096, 0x5A);
    EXPECT_EQ(xdiCommonImageLoad(&a_, ram_.data(), image.data(), uint32_t(image.size()), countStop), uint32_t(-1));
    EXPECT_EQ(a_.running, 1u);
    EXPECT_EQ(g_stopCalls, 0);
    EXPECT_EQ(ram_[0], 0xEE);
    EXPECT_EQ(xdiCommonImageLoad(&a_, ram_.data(), image.data(), uint32_t(image.size()) - 1, countStop), 0u);
    EXPECT_EQ(a_.running, 0u);
    EXPECT_EQ(g_stopCalls, 1);
    EXPECT_EQ(ram_[0], 0x5A);

    uint8_t block[16];
    struct Case {
        uint32_t features;
        bool half;
        bool area;
        uint32_t length;
    } cases[] = {
        {0, false, true, 0x40000 - 4096}, {0, true, true, 0x20000 - 4096}, {5, false, false, 0}};
    for (const auto& c : cases) {
        a_.features = c.features;
        // The 0xFF fill proves that the helper writes both the pointer and the length, even when
        // it reports no area.
        std::memset(block, 0xFF, sizeof block);
        xdiCommonDebugArea(&a_, ram_.data() + kXdiInterfaceOffset, c.half, block);
        void* p = nullptr;
        uint32_t len = 0;
        // The block holds a pointer directly followed by a 32-bit length; memcpy reads them
        // without relying on the byte array's alignment.
        std::memcpy(&p, block, sizeof p);
        std::memcpy(&len, block + sizeof p, sizeof len);
        EXPECT_EQ(p, c.area ? ram_.data() + kXdiInterfaceOffset : nullptr);
        EXPECT_EQ(len, c.length);
    }
}
