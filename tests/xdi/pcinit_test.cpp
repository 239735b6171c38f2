// The configuration block written into a controller's interface area, read
// back the way the card firmware reads it.
#include "sim/pcinit_decode.h"
#include "tests/sys/sys_fixture.h"
#include "xdi/pcinit.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks the configuration block that xdiWritePcInit builds in a controller's memory, and the text
// lines that CopyCfgBuffer turns into bytes of it. SetUp lays an adapter over a 64 KiB buffer; a
// test then changes a_ and either calls write(), which builds the block and decodes it again, or
// lines(), which runs one text over a cleared buffer. The block has a fixed part at offsets 0 to
// 223, followed from 224 by elements of id, length and value, and a zero byte ends it. Results are
// compared decoded, as raw bytes and through recorded trace messages.
class PcInitTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        // The adapter holds a bare pointer into ram_, so the vector must keep its size while a_ is
        // in use.
        a_.ram = ram_.data();
        a_.ramLength = uint32_t(ram_.size());
        // CopyCfgBuffer and PcInitWriter are handed only &a_.io; this link leads from there back
        // to the adapter.
        a_.io.adapter = &a_;
        a_.cardType = 24;
        a_.cardProperties.cardFamily = CARD_FAMILY_ACTIVE;
        a_.cardProperties.bChannels = 2;
        a_.channels = 2;
        a_.protocolId = 0;
        a_.protocolCode = 0x81;
        a_.slot = 3;
        xdiUseSharedMemory(&a_);
    }
    // Does not clear the buffer first, so a test that writes a second time zeroes ram_ itself. It
    // decodes ram_, not a_.ram: a test that points the adapter at another window has to call the
    // writer and the decoder directly.
    sim::PcInitDecoded write() {
        xdiWritePcInit(&a_, kPcInitLimit);
        return sim::decodePcInit(ram_.data(), uint32_t(ram_.size()));
    }
    // The bytes CopyCfgBuffer leaves for one text, from a cleared area.
    std::vector<uint8_t> lines(const char* text, uint32_t start = 224, uint32_t limit = kPcInitLimit) {
        std::fill(ram_.begin(), ram_.end(), 0);
        end_ = CopyCfgBuffer(&a_.io, text, start, limit);
        // 256 bytes cover the whole fixed part plus the first 32 bytes of the element area.
        return {ram_.begin(), ram_.begin() + 256};
    }
    std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x10000, 0);
    IoAdapter a_{};
    // Offset returned by the last CopyCfgBuffer call, one past the last element written; it equals
    // the start offset when no element was added.
    uint32_t end_ = 0;
};

// There is no range check: offset + n must stay within v, which means 256 for a result of lines().
std::vector<uint8_t> at(const std::vector<uint8_t>& v, size_t offset, size_t n) {
    return {v.begin() + long(offset), v.begin() + long(offset + n)};
}

TEST_F(PcInitTest, FixedPartNumbersAndLineElements) {
    auto& l = a_.line;
    l.tei = 11;
    l.nt2 = 1;
    l.didLen = 3;
    l.forceLaw = 1;
    l.crc4 = 2;
    l.stableL2 = 8;
    std::strcpy(l.oad1, "123");
    std::strcpy(l.spid2, "0123456789");
    // memset adds no terminator; the string ends because a_ was zero-initialised.
    std::memset(l.oad2, '9', 40); // more than 31 characters: left out
    l.modemMinSpeed = 2400;
    l.alertTo = 150;
    l.aniDniLimiter[0] = 1;
    l.aniDniLimiter[1] = 2;
    l.aniDniLimiter[2] = 3;
    a_.hardwareInfo = 0x00020085;
    a_.serialNumber = 0x12345678;
    a_.features = 0x80;
    a_.cardAddress = 0xF0000000;
    auto d = write();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 11);
    EXPECT_EQ(d.nt2, 1);
    EXPECT_EQ(d.didLen, 3);
    EXPECT_EQ(d.forceLaw, 1);
    EXPECT_EQ(d.crc4, 2);
    EXPECT_EQ(d.protocol, 0x81);
    // Only the low byte of hardwareInfo, 0x85 of 0x00020085, arrives as dspInfo.
    EXPECT_EQ(d.dspInfo, 0x85);
    EXPECT_EQ(d.cardType, 24);
    EXPECT_EQ(at(ram_, 32, 4), (std::vector<uint8_t>{'1', '2', '3', 0}));
    EXPECT_EQ(d.spid2, "0123456789");
    EXPECT_EQ(d.oad2, "");
    EXPECT_TRUE(traced("  OAD2 too long (40 characters), not written"));
    const auto* min = d.find(2);
    ASSERT_NE(min, nullptr);
    // 2400 is 0x0960, stored low byte first.
    EXPECT_EQ(min->value, (std::vector<uint8_t>{0x60, 0x09}));
    EXPECT_EQ(d.find(3), nullptr) << "a value of 0 gives no element";
    ASSERT_NE(d.find(39), nullptr);
    EXPECT_EQ(d.find(39)->u32(), 150u);
    // The element carries the raw 150 while the message shows milliseconds, at 20 ms a unit: 150 *
    // 20 = 3000.
    EXPECT_TRUE(traced("  AlsertTo = 3000 ms"));
    ASSERT_NE(d.find(54), nullptr);
    EXPECT_EQ(d.find(54)->value, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(d.find(37)->u32(), 0x12345678u);
    EXPECT_EQ(d.find(29)->u32(), 1u);
    EXPECT_EQ(d.find(38), nullptr) << "the first controller has no port number";
    const auto* card = d.find(20);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->value.size(), 12u);
    EXPECT_EQ(card->u32(), 0xF0000000u);
    EXPECT_EQ(card->value[8], 4); // slot 3 + 1
    EXPECT_TRUE(traced("  CardAddress = 0xf0000000, CardID:00000004"));
    // Line elements come first, in their order; the card address after them.
    EXPECT_LT(d.find(2)->offset, d.find(39)->offset);
    EXPECT_LT(d.find(54)->offset, d.find(20)->offset);
    EXPECT_EQ(ram_[d.end], 0);
    // d.end is the offset of the closing zero byte, so the used size counts one more than that.
    EXPECT_TRUE(traced("Used configuration space " + std::to_string(d.end + 1) + " of 65536 Bytes!"));
}

TEST_F(PcInitTest, PrimaryRateCardsCarryTheRobbedBitBlockAndForceNoHscx30) {
    a_.cardProperties.bChannels = 30;
    a_.channels = 8;
    a_.hardwareInfo = 8u << 16; // eight DSPs
    a_.protocolId = 19;
    // Here spid1 is not text: its first byte is a count, and that many data bytes follow. The nine
    // bytes appear unchanged at offset 96.
    a_.line.spid1[0] = 8;
    for (int i = 1; i <= 8; ++i) a_.line.spid1[i] = char(0x10 + i);
    std::strcpy(a_.line.oad1, "555"); // no number strings on primary-rate cards
    auto d = write();
    EXPECT_EQ(at(ram_, 96, 9), (std::vector<uint8_t>{8, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}));
    EXPECT_EQ(d.oad1, "");
    // The line setting was left at 0; the 1 comes from configuring 8 channels on a card with 30.
    EXPECT_EQ(d.noHscx30, 1);
    // With every channel configured NoHscx30 stays as set.
    std::fill(ram_.begin(), ram_.end(), 0);
    a_.line.noHscx30 = 0;
    a_.channels = 30;
    a_.hardwareInfo = 30u << 16;
    d = write();
    EXPECT_EQ(d.noHscx30, 0);
    // Card families other than the active one get no DidLen, ForceLaw, QSIG byte.
    std::fill(ram_.begin(), ram_.end(), 0);
    a_.cardProperties.cardFamily = CARD_FAMILY_ACTIVE_FIRST;
    a_.line.didLen = 4;
    a_.line.forceLaw = 1;
    a_.line.l1TristateOrQsig = 3;
    d = write();
    EXPECT_EQ(d.didLen, 0);
    EXPECT_EQ(d.forceLaw, 0);
    EXPECT_EQ(d.l1TristateOrQsig, 0);
}

TEST_F(PcInitTest, MemoryLines) {
    struct Case {
        const char* text;
        size_t offset;
        // Expected bytes from offset on. Words and dwords are stored low byte first, so 258
        // (0x0102) gives 2, 1. A trailing 0 in many cases shows that writing stopped there.
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"M x = 0x10 W 258 772", 0x10, {2, 1, 4, 3, 0}},
        {"m x = 16 D 258", 0x10, {2, 1, 0, 0, 0}},
        {"  M abc=0x10 B 1 2 3", 0x10, {1, 2, 3, 0}},
        {"M =0x10 Y 1 300 3", 0x10, {1, 0}},         // 300 ends the list
        {"M x=222 D 0xFFFFFFFF", 220, {0, 0, 0, 0}}, // would pass offset 223
        {"M x=222 W 0xABCD 5", 222, {0xCD, 0xAB}},   // the second value has no room
        {"M x=221 B 1 2 3 4", 221, {1, 2, 3}},       // stops at 223
        {"M x=40 S \"hi there\"", 40, {'h', 'i', ' ', 't', 'h', 'e', 'r', 'e', 0}},
        {"M x=40 S abc\r", 40, {'a', 'b', 'c', 0}},
        {"M x=40 S a", 40, {0, 0}},                  // one unquoted character yields nothing
        {"M x=40 S ab\rM x=50 B 7", 40, {'a', 'b', 0}}, // an unquoted text ends at a CR
        {"M x=220 S \"abcd\"", 220, {0, 0, 0, 0}},   // 220 + 4 is not below 224
        {"W x=0x10 B 1\nE y\nM x=0x10 Q", 0x10, {0}}, // management lines are skipped
        {"M x=0x1g B 1\nM x=300 B 1\nM no equals B 1", 0, std::vector<uint8_t>(224, 0)},
    };
    for (const auto& c : cases) {
        auto v = lines(c.text);
        EXPECT_EQ(at(v, c.offset, c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(end_, 224u) << c.text << ": memory lines add no element";
    }
}

// A memory line is not cut at a list length of its own: its values fill the
// fixed part from its offset up to offset 223.
TEST_F(PcInitTest, MemoryLineValuesReachTheEndOfTheFixedPart) {
    // Each line lists more values than fit: 224 bytes, 112 words or 56 dwords fill the fixed part
    // exactly, while 230, 120 and 60 are given.
    std::string b = "M x=0 B", w = "M x=0 W", d = "M x=0 D";
    std::vector<uint8_t> bytes, words, dwords;
    for (uint32_t i = 0; i < 230; ++i) {
        b += " " + std::to_string(i % 256);
        if (i < 224) bytes.push_back(uint8_t(i));
    }
    for (uint32_t i = 0; i < 120; ++i) {
        w += " " + std::to_string(0x100 + i);
        // 0x100 + i has i as its low byte and 1 as its high byte; i stays below 112, so there is
        // no carry.
        if (i < 112) words.insert(words.end(), {uint8_t(i), 1});
    }
    for (uint32_t i = 0; i < 60; ++i) {
        d += " " + std::to_string(0x1000000 + i);
        if (i < 56) dwords.insert(dwords.end(), {uint8_t(i), 0, 0, 1});
    }
    for (const auto& [text, expected] :
         {std::pair{b, bytes}, std::pair{w, words}, std::pair{d, dwords}}) {
        auto v = lines(text.c_str());
        EXPECT_EQ(at(v, 0, 224), expected) << text.substr(0, 8);
        // The surplus values must not spill into the element area, where they would be read as ids
        // and lengths.
        EXPECT_EQ(at(v, 224, 32), std::vector<uint8_t>(32, 0)) << text.substr(0, 8);
    }
}

// The number after the equals sign becomes the element id. Ids below 0x80 get a length byte and a
// value, and a numeric value of 0 gives no element. Id 0x80 with a number is a single byte without
// length, so the end moves from 224 to 225 only.
TEST_F(PcInitTest, ParameterLines) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes; // from offset 224
        // Start plus two bytes of id and length plus the value: "P x=7 B 1 2 3" ends at 224 + 2 +
        // 3 = 229.
        uint32_t end;
    } cases[] = {
        {"P x=0x80 D 5", {0x80, 0}, 225},
        {"P x=0x20 D 0", {0}, 224},
        {"P x=0x20 D 0x01020304", {0x20, 4, 4, 3, 2, 1}, 230},
        {"p x=33 W 0x1234", {33, 2, 0x34, 0x12}, 228},
        {"P x=33 W 0x12345", {0}, 224},
        {"P x=7 B 1 2 3", {7, 3, 1, 2, 3}, 229},
        {"P x=7 S \"ab\"", {7, 2, 'a', 'b'}, 228},
        {"P x=7 S ab\rcd", {7, 2, 'a', 'b', 0}, 228},
        {"P x=0x81 S \"ab\"", {0}, 224},
        {"P x=0x81 B 1", {0}, 224},
        {"P a=1 D 1\r\nP b=2 D 2\r\n", {1, 4, 1, 0, 0, 0, 2, 4, 2, 0, 0, 0}, 236},
    };
    for (const auto& c : cases) {
        auto v = lines(c.text);
        EXPECT_EQ(at(v, 224, c.bytes.size()), c.bytes) << c.text;
        EXPECT_EQ(end_, c.end) << c.text;
    }
    EXPECT_TRUE(traced("There is something to do in file"));
    // 64 numbers: 63 kept, the rest dropped with its message.
    std::string many = "P x=9 B";
    for (int i = 0; i < 70; ++i) many += " 1";
    lines(many.c_str());
    EXPECT_EQ(ram_[225], 63);
    EXPECT_EQ(end_, 224u + 2 + 63);
    EXPECT_TRUE(traced("CopyCfgBuffer: Temporay buffersize 64 reached"));
    // An overlong text is dropped whole, unlike the number list above, which is cut and kept.
    std::string text = "P x=9 S \"" + std::string(300, 'q') + "\"";
    lines(text.c_str());
    EXPECT_EQ(end_, 224u);
    EXPECT_TRUE(traced("CopyCfgBuffer: too many chars 300"));
    // An element that would reach the limit is left out.
    lines("P x=9 D 1\nP x=10 Y 7", 224, 224 + 2 + 4 + 3);
    EXPECT_EQ(end_, 230u);
    // A missing text is allowed and hands back the start offset unchanged.
    EXPECT_EQ(CopyCfgBuffer(&a_.io, nullptr, 300, kPcInitLimit), 300u);
}

TEST_F(PcInitTest, ConfigurationTextsFollowTheElements) {
    std::string text2 = "P x=0x40 Y 9\n";
    std::string text = "W some\\path = 1\nP x=0x41 Y 10\nM x=0x30 B 0x55\n";
    // mgmtConfig2 is processed before mgmtConfig, and both after the card address element 20. An M
    // line in either text still reaches back into the fixed part, as offset 0x30 shows.
    a_.mgmtConfig2 = text2.data();
    a_.mgmtConfig = text.data();
    auto d = write();
    ASSERT_EQ(d.error, "");
    ASSERT_NE(d.find(0x40), nullptr);
    ASSERT_NE(d.find(0x41), nullptr);
    EXPECT_LT(d.find(20)->offset, d.find(0x40)->offset);
    EXPECT_LT(d.find(0x40)->offset, d.find(0x41)->offset);
    EXPECT_EQ(ram_[0x30], 0x55);
    // The texts are locals of this test while a_ lives on until the fixture is destroyed, so the
    // pointers are taken back.
    a_.mgmtConfig = a_.mgmtConfig2 = nullptr;
}

TEST_F(PcInitTest, SavedAdapterBlockIsBoundedByTheLimit) {
    // A block of the configuration library is copied to offset 0 and the
    // second table goes on at its last byte.
    std::vector<uint8_t> block(240, 0);
    block[8] = 0x77;
    block[224] = 5;
    block[225] = 1;
    block[226] = 0x42; // one element, then the end byte at 227
    a_.savedConfig = block.data();
    // The length includes the end byte at 227. Element 20 starts on that byte and replaces it,
    // which keeps the element list unbroken.
    a_.savedConfigLength = 228;
    a_.line.tei = 11; // not written in this mode
    a_.hardwareInfo = 0x33;
    auto d = write();
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 0x77);
    // The dspInfo byte is still filled in from the adapter, over the copied block.
    EXPECT_EQ(d.dspInfo, 0x33);
    ASSERT_GE(d.elements.size(), 2u);
    EXPECT_EQ(d.elements[0].id, 5);
    EXPECT_EQ(d.elements[1].id, 20);
    EXPECT_EQ(d.elements[1].offset, 227u);
    EXPECT_TRUE(traced("  CfgLib init memory length = 228"));

    // A block filling the whole interface window leaves no room: dropped,
    // the line configuration applies and nothing passes the window.
    std::vector<uint8_t> big(0x10000 + 64, 0xAB);
    std::vector<uint8_t> window(0x1000 + 16, 0xCD); // 16 guard bytes behind the window
    a_.ram = window.data();
    a_.ramLength = 0x1000;
    std::fill(window.begin(), window.begin() + 0x1000, 0);
    a_.savedConfig = big.data();
    a_.savedConfigLength = uint32_t(big.size());
    // Called directly because write() would decode ram_ instead of this window.
    xdiWritePcInit(&a_, kPcInitLimit);
    d = sim::decodePcInit(window.data(), 0x1000);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.tei, 11);
    EXPECT_TRUE(traced("xdiWritePcInit - adapter configuration too long (65600 of 4096 Bytes), not used"));
    for (size_t i = 0x1000; i < window.size(); ++i) ASSERT_EQ(window[i], 0xCD) << i;
    // Configuration lines stop at the limit as well.
    std::fill(window.begin(), window.begin() + 0x1000, 0);
    a_.savedConfig = nullptr;
    a_.savedConfigLength = 0;
    std::string text;
    // Each line makes 12 bytes, so 400 of them ask for 4800 bytes, more than the 4096 of the
    // window.
    for (int i = 0; i < 400; ++i) text += "P x=9 S \"0123456789\"\n";
    a_.mgmtConfig = text.data();
    xdiWritePcInit(&a_, kPcInitLimit);
    d = sim::decodePcInit(window.data(), 0x1000);
    EXPECT_EQ(d.error, "");
    EXPECT_LT(d.end, 0x1000u);
    for (size_t i = 0x1000; i < window.size(); ++i) ASSERT_EQ(window[i], 0xCD) << i;
    a_.mgmtConfig = nullptr;
}

TEST_F(PcInitTest, ElementWritersGiveUpWhatDoesNotFit) {
    PcInitWriter w{&a_.io, 300, kPcInitLimit};
    // One format letter describes one value. 'x' is character code 0x78, hence the 78 in the
    // message; the valid 'd' before it is given up too, and the offset stays at 300.
    EXPECT_EQ(xdiPcInitElementList(w, 60, "dx", {1, 2}), 300u);
    EXPECT_TRUE(traced("unknown element 78 in PCINIT 60"));
    std::string longFormat(32, 'd'); // 128 bytes
    // The value list is empty, so the length must be judged from the format alone.
    EXPECT_EQ(xdiPcInitElementList(w, 61, longFormat.c_str(), {}), 300u);
    EXPECT_TRUE(traced("PCINIT 61 too long"));
    // The letters take 1, 2, 4 and 8 bytes, 15 in all, after the id and length bytes.
    EXPECT_EQ(xdiPcInitElementList(w, 62, "bwdp", {1, 2, 3, 4}), 300u + 2 + 15);
    EXPECT_EQ(ram_[301], 15);
    // A value of 0 writes no element. The result is 300, not 317, because the list call did not
    // advance w: a caller has to store the returned offset itself.
    EXPECT_EQ(xdiPcInitElement(w, 63, 0, 4), 300u);
}

TEST_F(PcInitTest, FpgaInformationBlock) {
    // Builds a 128-byte block: the length word first, then the information words, each low byte
    // first.
    auto block = [](uint32_t length, std::vector<uint32_t> words) {
        std::vector<uint8_t> b(128, 0);
        words.insert(words.begin(), length);
        for (size_t i = 0; i < words.size(); ++i)
            for (int k = 0; k < 4; ++k) b[i * 4 + size_t(k)] = uint8_t(words[i] >> (8 * k));
        return b;
    };
    // The first word comes to 0x01010002. The date word 0x1F0C1407 holds one number a byte: 31,
    // 12, 20 and 7, shown as 31/12/2007.
    const std::vector<uint32_t> words = {(1u << 1) | (1u << 16) | (1u << 24), 4, 2, 3, 7, 1, 0x1F0C1407, 0x89};
    auto shortBlock = block(7, words);
    // Drops earlier messages, so that the check for an absent line sees only what the short block
    // produced.
    clearRecords();
    xdiFpgaInfoShow(shortBlock.data());
    EXPECT_TRUE(traced("FPGA rom length: 7"));
    EXPECT_FALSE(traced("Telecommunication interface"));
    EXPECT_EQ(xdiFpgaFeatures(shortBlock.data()), 0u);
    auto full = block(8, words);
    xdiFpgaInfoShow(full.data());
    EXPECT_TRUE(traced(" Telecommunication interface   : 01010002  BRI TE 1 dsp"));
    EXPECT_TRUE(traced(" Host interface                : 00000004  PCI Express"));
    EXPECT_TRUE(traced(" Local interface frequency     : 00000002  49.152 MHz"));
    EXPECT_TRUE(traced(" Release flag                  : 00000001  Beta"));
    EXPECT_TRUE(traced(" Date D/M/Y                    : 1f0c1407  31/12/2007"));
    EXPECT_TRUE(traced(" Supported FPGA features       : 00000089  UUID, Watchdog, memory only SPI I/O MMU, HW Timer"));
    EXPECT_EQ(xdiFpgaFeatures(full.data()), 0x89u);
    // 32 words after the length word would take 132 bytes, beyond the 128 of the block; such a
    // length yields no features.
    auto tooLong = block(32, words);
    EXPECT_EQ(xdiFpgaFeatures(tooLong.data()), 0u);
}

} // namespace
