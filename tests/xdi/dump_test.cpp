// What a trapped card leaves: the processor's trap record and the
// firmware's log ring, printed to the trace with every link checked.
#include "tests/sys/sys_fixture.h"
#include "xdi/io_adapter.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

class DumpTest : public SysTest {
  protected:
    void SetUp() override {
        SysTest::SetUp();
        std::strcpy(a_.Name, "PRI-1");
        std::strcpy(a_.microcode, "ETSI PRI 9.1");
    }
    int xlogRecords() {
        int n = 0;
        // The class number of a record is one above its bit number, hence the one added.
        for (auto& r : records()) n += r.classNo() == DBG_BIT_XLOG + 1;
        return n;
    }
    IoAdapter a_{};
};

TEST_F(DumpTest, CauseTextsFollowTheExceptionCode) {
    struct Case {
        // The exception code sits in bits 2 to 6: 0x24 >> 2 is 9, Breakpoint, and 0x44 >> 2 is 17.
        // The last case also sets bit 31 and must give the same text as 0x7C.
        uint32_t cause;
        const char* text;
    } cases[] = {{0x00, "Interrupt"}, {0x20, "Syscall"},  {0x24, "Breakpoint"}, {0x10, "Address error load"},
                 {0x5C, "WATCH"},     {0x44, "Reserved 17"}, {0x7C, "VCED"},     {0x8000007C, "VCED"}};
    for (const Case& c : cases) EXPECT_STREQ(xdiTrapCause(c.cause), c.text) << std::hex << c.cause;
}

TEST_F(DumpTest, TrapRecordIsPrintedInRegisterOrder) {
    XdiTrapRecord t{};
    t.status = 0x1000FF01;
    t.cause = 0x24;
    t.epc = 0x80012340;
    t.badVaddr = 0xDEADBEEF;
    // Each register holds its own number, so a value printed under the wrong name shows: t8 is
    // register 24 and must read 0x18.
    for (uint32_t r = 0; r < 32; ++r) t.gpr[r] = r;
    t.mdLow = 0x11111111;
    t.mdHigh = 0x22222222;
    t.trapClass = 7;
    xdiDumpTrap(&a_, &t);
    EXPECT_TRUE(traced("PRI-1: ***************** CPU TRAPPED *****************"));
    EXPECT_TRUE(traced("Microcode: ETSI PRI 9.1"));
    EXPECT_TRUE(traced("Cause: Breakpoint"));
    EXPECT_TRUE(traced("sr    0x1000ff01 cr    0x00000024 epc   0x80012340 vaddr 0xdeadbeef"));
    EXPECT_TRUE(traced("zero  0x00000000 at    0x00000001 v0    0x00000002 v1    0x00000003"));
    EXPECT_TRUE(traced("t8    0x00000018 t9    0x00000019 k0    0x0000001a k1    0x0000001b"));
    EXPECT_TRUE(traced("gp    0x0000001c sp    0x0000001d s8    0x0000001e ra    0x0000001f"));
    // The high half is printed before the low one, and resvd is 0 from the empty initialiser.
    EXPECT_TRUE(traced("md    0x22222222|11111111         resvd 0x00000000 class 0x00000007"));
}

TEST_F(DumpTest, XlogRingIsWalkedWithItsLinksChecked) {
    // Two entries: bytes 0-5 (link 6, four data bytes) and 6-11 (link 12),
    // then a link 0 that restarts the ring.
    std::vector<uint16_t> ring{6, 0x4241, 0x4443, 12, 0x4645, 0x4847, 0, 0};
    // Links and sizes count bytes, not words: link 6 leads to word 3, and the eight words make 16.
    const uint32_t size = uint32_t(ring.size() * 2);
    struct Case {
        const char* name;
        std::vector<uint16_t> words;
        // first is a byte offset. count is the number of steps, and the restart uses one: 4 steps
        // from 6 visit 6, 12, 0 and 6 and print three records.
        uint32_t count, first;
        int records;
        // A bad start is reported with three entries left but passed over silently with two. An
        // entry with a bad link is not printed itself, so those cases expect no record.
        const char* says; // null: no corruption report
    } cases[] = {
        {"whole ring", ring, 2, 0, 2, nullptr},
        {"wraps once", ring, 4, 6, 3, nullptr}, // entry 2, the restart, entry 1 ... and entry 2 again
        {"start beyond the array, 3 left", ring, 3, 200, 0, "Possibly corrupted XLOG: 3 entries left (200)"},
        {"start beyond the array, 2 left", ring, 2, 200, 0, nullptr},
        {"link beyond the array", {40, 1, 2, 3}, 3, 0, 0, "Possibly corrupted XLOG: 3 entries left (40)"},
        {"link backwards", {6, 1, 2, 1, 0, 0}, 3, 6, 0, "Possibly corrupted XLOG: 3 entries left"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clearRecords();
        XdiXlog d{c.words.data(), c.count, c.first};
        xdiDumpXlog(&a_, &d, c.words == ring ? size : uint32_t(c.words.size() * 2));
        EXPECT_TRUE(traced("PRI-1: ************* XLOG recovery (" + std::to_string(c.count) + ") *************"));
        EXPECT_EQ(xlogRecords(), c.records);
        EXPECT_EQ(traced("Possibly corrupted XLOG"), c.says != nullptr);
        if (c.says) {
            EXPECT_TRUE(traced(c.says));
        }
        // The closing line is expected after a corruption report too.
        EXPECT_TRUE(traced("PRI-1: ***************** end of XLOG *****************"));
    }
}

} // namespace
