// DSP download combifiles: the images meant for a card type are written into
// card memory through the family's segment writer and described by download
// table rows; broken files answer their error texts.
#include "tests/xdi/firmware_fixture.h"

#include <cstring>

namespace {

// Card memory of the writer: parts go one behind the other from 0x1000.
struct CardMemory {
    sim::Bytes ram = sim::Bytes(0x10000, 0);
    // Starting above zero leaves address 0 free to mean that a part was not written, which the
    // tests rely on.
    uint32_t next = 0x1000;
    int writes = 0;
    int failAt = -1;
};
// The writer is a plain function with no argument for the fixture, so it finds the card memory
// here; SetUp sets the pointer and TearDown clears it.
CardMemory* g_card;

int32_t writeSegment(XdiFile* f, uint32_t length, uint32_t* address) {
    // The count before the increment is compared, so failAt is zero-based, and a refused call
    // still counts as a write.
    if (g_card->writes++ == g_card->failAt) return -1;
    if (g_card->next + length > g_card->ram.size()) return -1;
    // A read that comes short is a failure too; a file cut by its last byte ends this way as
    // "download failed".
    if (f->read(f, &g_card->ram[g_card->next], length) != int32_t(length)) return -1;
    *address = g_card->next;
    // Rounded up to four bytes, so each part starts aligned: 17 bytes advance next by 20, while 40
    // advance it by 40.
    g_card->next += (length + 3) & ~3u;
    return 0;
}

// Bytes count up from the seed and wrap after 255; parts with different seeds differ from the
// first byte on, so a swapped address fails the comparison.
sim::Bytes fill(size_t n, uint8_t seed) {
    sim::Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i);
    return b;
}

// The seed makes the values tell their image: seed 1 gives 16 to 22, seed 3 gives 48 to 54. Data
// parts 2 and 4 stay empty, so rows are also checked for address 0 where a part is missing.
sim::DspImage image(std::vector<uint16_t> bits, uint8_t seed) {
    sim::DspImage img;
    img.cardBits = std::move(bits);
    for (int i = 0; i < 7; ++i)
        img.values[i] = uint16_t(seed * 16 + i);
    img.memoryBlocks = 16;
    img.segments = 3;
    img.name = "dsp" + std::to_string(seed) + ".bin";
    img.data[0] = fill(40, seed);
    img.data[1] = fill(17, uint8_t(seed + 1));
    img.data[3] = fill(300, uint8_t(seed + 3));
    return img;
}

class DspCombiTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        g_card = &card_;
    }
    void TearDown() override {
        g_card = nullptr;
        FirmwareTest::TearDown();
    }
    // Reads `bytes` as a combifile for card type 45 into `rows` (capacity `count`).
    const char* read(const sim::Bytes& bytes, uint32_t& count, uint32_t cardType = 45) {
        put("dsp.cmb", bytes);
        XdiFile* f = xdiOpenFile("dsp.cmb");
        if (!f) return "open failed";
        f->writeSegment = writeSegment;
        // count goes in as the capacity of rows_ and comes back as the number of rows filled.
        const char* rc = xdiReadDownloadTable(f, cardType, &count, rows_);
        OsCloseFile(f);
        return rc;
    }
    sim::DspCombi combi() {
        sim::DspCombi c;
        // Each pair is a card type and its bit in cardBits. Type 45 has bit 9, so it takes the
        // first and third image; the second carries only the bits of types 30 and 50.
        c.cardTypes = {{30, 0}, {45, 9}, {50, 3}};
        c.headerExtension = {1, 2, 3, 4};
        c.images = {image({9}, 1), image({0, 3}, 2), image({3, 9}, 3)};
        c.images[2].extension = fill(6, 0x70);
        return c;
    }
    CardMemory card_;
    XdiDownloadRow rows_[130] = {};
};

} // namespace

TEST_F(DspCombiTest, ImagesOfTheCardTypeFillTheTableAndCardMemory) {
    auto c = combi();
    uint32_t count = 128;
    ASSERT_EQ(read(sim::makeDspCombi(c), count), nullptr);
    ASSERT_EQ(count, 2u);
    // Rows follow file order without a gap for the skipped image, so row 1 belongs to image 2.
    const sim::DspImage* used[] = {&c.images[0], &c.images[2]};
    for (uint32_t r = 0; r < 2; ++r) {
        const auto& row = rows_[r];
        const auto& img = *used[r];
        uint16_t values[] = {row.valueA, row.valueB, row.valueC, row.valueD, row.valueE, row.valueF, row.valueG};
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(values[i], img.values[i]);
        EXPECT_EQ(row.extensionLength, img.extension.size());
        EXPECT_EQ(row.memoryBlockCount, 16);
        EXPECT_EQ(row.segmentCount, 3);
        EXPECT_EQ(row.extensionAddress == 0, img.extension.empty());
        if (!img.extension.empty()) {
            EXPECT_EQ(0, std::memcmp(&card_.ram[row.extensionAddress], img.extension.data(), img.extension.size()));
        }
        EXPECT_EQ(0, std::memcmp(&card_.ram[row.nameAddress], img.name.data(), img.name.size()));
        for (int d = 0; d < 5; ++d) {
            if (img.data[d].empty()) {
                EXPECT_EQ(row.dataAddress[d], 0u) << d;
                continue;
            }
            ASSERT_NE(row.dataAddress[d], 0u);
            EXPECT_EQ(0, std::memcmp(&card_.ram[row.dataAddress[d]], img.data[d].data(), img.data[d].size()));
        }
    }
    EXPECT_TRUE(traced("Loading Generated DSP code"));
    EXPECT_TRUE(traced("Loading dsp3.bin"));
    EXPECT_FALSE(traced("Loading dsp2.bin")); // skipped without the writer
    // Name and three data parts for the first image; the third image adds its extension.
    EXPECT_EQ(card_.writes, 4 + 5);
}

TEST_F(DspCombiTest, BrokenFilesAnswerTheirErrorTexts) {
    using Desc = void (*)(sim::DspCombi&);
    using Raw = void (*)(sim::Bytes&);
    // desc alters the description before the file is built, raw the finished bytes. With both null
    // the file stays whole and only the card type is wrong.
    struct Case {
        const char* expected;
        Desc desc;
        Raw raw;
        uint32_t cardType = 45;
    } cases[] = {
        {"file too short", nullptr, [](sim::Bytes& b) { b.resize(61); }},
        {"invalid header format", nullptr, [](sim::Bytes& b) { b[3] = 'x'; }},
        {"invalid header format", nullptr, [](sim::Bytes& b) { b[40] = 1; }},
        {"unsupported header version", [](sim::DspCombi& c) { c.version = 0x0200; }, nullptr},
        {"invalid header format", [](sim::DspCombi& c) { c.bitmapLength = 17; }, nullptr},
        {"card not supported", nullptr, nullptr, 46},
        {"file too short", nullptr, [](sim::Bytes& b) { b.resize(62 + 4 + 18 + 6); }},
        {"invalid file header format", nullptr, [](sim::Bytes& b) { b[62 + 4 + 18 + 12 + 2] = 'Q'; }},
        {"unsupported file header version", [](sim::DspCombi& c) { c.images[0].version = 1; }, nullptr},
        {"invalid memory block count", [](sim::DspCombi& c) { c.images[1].memoryBlocks = 8; }, nullptr},
        {"too many segments", [](sim::DspCombi& c) { c.images[2].segments = 17; }, nullptr},
        {"invalid file header format", [](sim::DspCombi& c) { c.images[0].headerLength = 81; }, nullptr},
        // The writer's read of the last applying part comes short.
        {"download failed", nullptr, [](sim::Bytes& b) { b.pop_back(); }},
        // A skipped image's parts run past the end.
        {"file too short", nullptr, [](sim::Bytes& b) { b.resize(b.size() - 500); }},
    };
    for (const auto& k : cases) {
        auto c = combi();
        if (k.desc) k.desc(c);
        auto bytes = sim::makeDspCombi(c);
        if (k.raw) k.raw(bytes);
        // Assigned in place, so g_card still points at it, and the counters of the previous case
        // do not carry over.
        card_ = CardMemory{};
        uint32_t count = 128;
        EXPECT_STREQ(read(bytes, count, k.cardType), k.expected) << &k - cases;
    }
}

TEST_F(DspCombiTest, WriterFailureAndFullTableStopTheWalk) {
    auto c = combi();
    // Writes 0 and 1 succeed and the third is refused, still within the first image's four parts.
    card_.failAt = 2;
    uint32_t count = 128;
    EXPECT_STREQ(read(sim::makeDspCombi(c), count), "download failed");

    card_ = CardMemory{};
    count = 1;
    EXPECT_STREQ(read(sim::makeDspCombi(c), count), "download table overflow");

    // 129 applying images against 128 rows; a bit beyond the bitmap never applies.
    sim::DspCombi many;
    many.cardTypes = {{45, 2}, {46, 40}};
    for (int i = 0; i < 129; ++i) {
        sim::DspImage img;
        img.cardBits = {2};
        img.name = "x";
        many.images.push_back(img);
    }
    card_ = CardMemory{};
    count = 128;
    EXPECT_STREQ(read(sim::makeDspCombi(many), count), "download table overflow");
    card_ = CardMemory{};
    count = 128;
    // Type 46 is listed in the file, so the answer is success with no rows, not "card not
    // supported".
    EXPECT_EQ(read(sim::makeDspCombi(many), count, 46), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(card_.writes, 0);
}

TEST_F(DspCombiTest, HeaderLength82GivesNoExtension) {
    sim::DspCombi c;
    c.cardTypes = {{45, 0}};
    c.images = {image({0}, 5)};
    // One less, 81, is refused above; 82 is accepted and leaves extension length and address at 0.
    c.images[0].headerLength = 82;
    uint32_t count = 4;
    ASSERT_EQ(read(sim::makeDspCombi(c), count), nullptr);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(rows_[0].extensionLength, 0);
    EXPECT_EQ(rows_[0].extensionAddress, 0u);
}
