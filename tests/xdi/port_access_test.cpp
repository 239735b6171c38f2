// Card memory behind an address and a data port: the accesses each accessor
// makes, odd offsets and lengths, the look-ahead bound and the window.
#include "tests/sys/sys_fixture.h"
#include "xdi/io_adapter.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Drives the accessors of xdiPortAccessors against a small model of a card reached through I/O
// ports. A write at port offset 4 sets the address, and reads at offset 0 and writes at other
// offsets move data there and advance it. The model logs these accesses as text, so a test clears
// the log, calls an accessor and compares both the log and the bytes moved.
constexpr uint32_t kBase = 0x300;

class PortAccessTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        platform::PortRange r;
        r.base = kBase;
        r.count = 8;
        // A read at a nonzero offset answers all ones and leaves no trace in the log.
        r.read = [this](uint32_t offset, int width) -> uint32_t {
            if (offset != 0) return 0xFFFF;
            uint32_t v = mem_[addr_ & 0xFFFF];
            if (width == 2) v |= uint32_t(mem_[(addr_ + 1) & 0xFFFF]) << 8;
            log_ += width == 1 ? "r1 " : "r2 ";
            addr_ += uint32_t(width);
            return v;
        };
        r.write = [this](uint32_t offset, int width, uint32_t value) {
            if (offset == 4) {
                addr_ = value & 0xFFFF;
                log_ += "a" + std::to_string(addr_) + " ";
                return;
            }
            // Low byte first: a word write of 0x6261 at address 10 puts 0x61 at 10 and 0x62 at 11.
            mem_[addr_ & 0xFFFF] = uint8_t(value);
            if (width == 2) mem_[(addr_ + 1) & 0xFFFF] = uint8_t(value >> 8);
            log_ += width == 1 ? "w1 " : "w2 ";
            addr_ += uint32_t(width);
        };
        machine().addPortRange(r);
        a_.port = kBase;
        a_.ramLength = 0x10000;
        a_.io.adapter = &a_;
        a_.io.mem = xdiPortAccessors;
        // Each byte holds the low byte of its own offset, so expected data can be computed from
        // the offset alone.
        for (size_t i = 0; i < mem_.size(); ++i) mem_[i] = uint8_t(i);
    }
    XdiIoContext* io() { return &a_.io; }
    const XdiMemOps& m() { return a_.io.mem; }
    std::vector<uint8_t> mem_ = std::vector<uint8_t>(0x10000);
    // May step past 0xFFFF after a transfer; the mask at each memory access wraps it.
    uint32_t addr_ = 0;
    std::string log_;
    IoAdapter a_{};
};

TEST_F(PortAccessTest, BlocksMoveWholeWordsButOnlyTheCallersBytes) {
    struct Case {
        uint32_t offset;
        uint16_t length;
        const char* accesses;
    } cases[] = {
        {5, 4, "a5 r1 r2 r2 "}, // odd offset: one byte first, the odd rest rounded up to a word
        {8, 3, "a8 r2 r2 "},
        {8, 4, "a8 r2 r2 "},
        {9, 1, "a9 r1 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        log_.clear();
        uint8_t dst[8];
        std::memset(dst, 0xEE, sizeof dst);
        // For offset 5 and length 4, the byte read gives 5 and the words give 6, 7 and 8, 9; the 9
        // must be dropped, or it would overwrite the marker at dst[4].
        m().readBlock(io(), c.offset, dst, c.length);
        EXPECT_EQ(log_, c.accesses);
        for (uint16_t i = 0; i < c.length; ++i) EXPECT_EQ(dst[i], uint8_t(c.offset + i));
        EXPECT_EQ(dst[c.length], 0xEE) << "nothing written beyond the caller's buffer";
    }
    log_.clear();
    const uint8_t text[] = {'a', 'b', 'c'};
    m().writeBlock(io(), 5, text, 3);
    EXPECT_EQ(log_, "a5 w1 w2 ");
    EXPECT_EQ(std::string(mem_.begin() + 5, mem_.begin() + 8), "abc");
    log_.clear();
    m().writeBlock(io(), 10, text, 3);
    EXPECT_EQ(log_, "a10 w2 w2 ");
    EXPECT_EQ(std::string(mem_.begin() + 10, mem_.begin() + 13), "abc");
    // The fill had left 13 here, so a zero proves the padding was written.
    EXPECT_EQ(mem_[13], 0) << "the rounded-up word carries a zero, not a byte past the source";
}

TEST_F(PortAccessTest, SingleAccessesLookAheadAndTheWindow) {
    mem_[0x40] = 0x2C; // length 300
    mem_[0x41] = 0x01;
    ENTITY e{};
    log_.clear();
    m().readLookAhead(io(), 0x40, &e);
    EXPECT_EQ(e.RData, a_.lookAhead);
    // The stored length is 300, but the buffer reports the bound of 270.
    EXPECT_EQ(a_.lookAhead[0] | a_.lookAhead[1] << 8, 270);
    EXPECT_EQ(a_.lookAhead[2], 0x42);
    // Searching from position 0 checks the prefix alone; the reads after the length word are not
    // pinned.
    EXPECT_EQ(log_.rfind("a64 r2 ", 0), 0u);

    log_.clear();
    mem_[0x20] = 7;
    m().incByte(io(), 0x20);
    // The read moved the port on to 0x21, so the address is set again before the write.
    EXPECT_EQ(log_, "a32 r1 a32 w1 ");
    EXPECT_EQ(mem_[0x20], 8);

    m().writeWord(io(), 0x30, 0xBEEF);
    EXPECT_EQ(m().readWord(io(), 0x30), 0xBEEF);
    EXPECT_EQ(m().readByte(io(), 0x31), 0xBE);

    // Offsets outside the card's window reach no port.
    a_.ramLength = 0x100;
    log_.clear();
    // The word starts on the last byte inside the window but ends beyond it, so it is refused
    // whole.
    EXPECT_EQ(m().readWord(io(), 0xFF), 0);
    m().writeByte(io(), 0x100, 1);
    uint8_t dst[4] = {1, 1, 1, 1};
    // 0xFE plus 4 ends at 0x102; the buffer is cleared, without fetching the two bytes that would
    // fit.
    m().readBlock(io(), 0xFE, dst, 4);
    EXPECT_EQ(dst[0] | dst[3], 0);
    EXPECT_EQ(log_, "");
    // A port card has no data areas.
    uint32_t w[2] = {5, 5};
    m().readDwords(io(), 0, w, 2);
    EXPECT_EQ(w[0] | w[1], 0u);
    EXPECT_EQ(m().memAddress(io(), 0), nullptr);
}

} // namespace
