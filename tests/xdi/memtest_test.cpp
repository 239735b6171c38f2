// Adapter memory test through the board model: host tests against card RAM
// faults, the card's test program through its mailbox, and the bridge's DMA
// channels moving pages between card RAM and host memory.
#include "tests/xdi/fpga_board.h"

#include <string>

using namespace fpgaboard;

namespace {

// Fixture for tests that set up a board model, choose the memory area to test and call
// xdiMemoryTest with a mask. The tests then compare its return value, the trace records and the
// state left in the simulated RAM, bridge and window. A table-driven test builds a new board for
// each row and drops it at the end of that row, so faults do not carry over.
class MemTest : public FpgaBoardTest {
protected:
    // The offset counts from a_.ram, so this belongs after board(), as in the tests below.
    void area(uint32_t length, uint32_t offset = 0) {
        a_.memTestArea = a_.ram + offset;
        a_.memTestLength = length;
    }
    // Records are cleared just before the call, so a later traced() sees this run only and not
    // what board() or an earlier run logged.
    int run(uint32_t mask) {
        a_.adapterTestMask = mask;
        clearRecords();
        return xdiMemoryTest(&a_);
    }
};

} // namespace

TEST_F(MemTest, IdleAndUnsupportedBoards) {
    board({});
    EXPECT_EQ(run(0), 0);
    EXPECT_TRUE(traced("Vesk memory test: idle"));
    EXPECT_FALSE(traced("Vesk adapter memory pass"));
    EXPECT_EQ(run(1), -1);
    EXPECT_TRUE(traced("Adapter type '77' not supported by Vesk memory test"));
    // PRI boards of revision 3 test their RAM without a kept area.
    a_.cardType = 72;
    // The length is 20481 bytes and the trace must report 16384, which is 4097 bytes less.
    a_.memoryLength = 0x4000 + 4097;
    EXPECT_EQ(run(1), 0);
    EXPECT_TRUE(traced("Vesk memory test: Test board (Type 72, Serial: 4711), command:00000001"));
    EXPECT_TRUE(traced("length=16384"));
}

TEST_F(MemTest, HostTestsAgainstRamFaults) {
    struct Case {
        const char* what;
        uint32_t mask;
        sim::FpgaCardRam::Faults faults;
        // A failing host test returns its own mask bit: 1, 2, 4 or 8.
        int result;
        const char* logged;
    } cases[] = {
        {"all host tests, sound RAM", 0xF, {}, 0, "Large Memorytest passed"},
        {"quick test, stuck bit", 0x1, {{{2, 4, true}}, {}, -1}, 1, "Quick-Mode Memory Test failed!"},
        {"walking data bits of the first byte", 0x2, {{{0, 0, false}}, {}, -1}, 2,
         "Walking Byte Data bit test failed data<->mem: 0x01<->0x00 !"},
        {"walking data bits of the word at 4", 0x2, {{{6, 7, true}}, {}, -1}, 2,
         "Walking Multibyte Data bit test failed data<->mem: 0x00000001<->0x00800001 !"},
        {"fast test, byte wrong at index 5 after the byte-wide zero fill", 0x2, {{}, {{5, 0x00, 0x10, 1}}, -1}, 2,
         "Memory byte pattern at 00000005 = 10 != 00"},
        {"fast test, word of ones", 0x2, {{}, {{0x2001, 0xFF, 0x7F}}, -1}, 2,
         "Memory dword pattern at 00000800 = ffff7fff != ffffffff"},
        {"aliased address line escapes the fast test", 0x3, {{}, {}, 12}, 0, "Fast Memorytest passed"},
        {"aliased address line caught by the medium test", 0x4, {{}, {}, 12}, 4,
         "Walk Addr Bit Test failed at 0x00001004. SetAddr=0x00000004!"},
        {"aliased low address line", 0x4, {{}, {}, 2}, 4, "Walk Addr Bit Test failed at 0x00000005. SetAddr=0x00000001!"},
        {"pattern fault caught by the large test", 0x8, {{{0x2A, 0, true}}, {}, -1}, 8,
         "Modulo Test failed at 0x00000028 (mod=10)!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        board({});
        area(0x4000);
        ram_->faults() = c.faults;
        EXPECT_EQ(run(c.mask), c.result);
        // On a mismatch every record is listed, since the missing text alone does not tell what
        // was logged instead.
        if (!traced(c.logged))
            for (auto& r : records()) ADD_FAILURE() << r.text();
        EXPECT_TRUE(traced(c.result ? "Vesk adapter memory test failed (" + std::to_string(c.result) + ")"
                                    : "Vesk adapter memory pass"));
        // The bridge goes first and the RAM last, an order the other table-driven tests keep too.
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
}

TEST_F(MemTest, FaultInTheLastWordOfTheWholeWindowDumpsOnlyTheArea) {
    // The test area is the whole mapped card memory: the dump of a failing
    // word near its end stays inside the window.
    struct Case {
        const char* what;
        uint32_t mask;
        int result;
        const char* logged;
    } cases[] = {
        {"medium test", 0x4, 4, "Walk Addr Bit Test failed at 0x0000fffc. SetAddr=0x00000004!"},
        {"large test", 0x8, 8, "Modulo Test failed at 0x0000fffc (mod=3)!"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        board({});
        area(ram_->length());
        // The stuck bit sits in the last word. The window is 0x10000 bytes long, so both messages
        // must name 0x0000fffc.
        ram_->faults() = {{{ram_->length() - 4, 0, true}}, {}, -1};
        EXPECT_EQ(run(c.mask), c.result);
        EXPECT_TRUE(traced(c.logged));
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
}

TEST_F(MemTest, ProcessorTestThroughTheMailbox) {
    using O = sim::MemTestProgram::Outcome;
    struct Case {
        const char* what;
        uint32_t cardType;
        uint32_t mask;
        O outcome;
        int result;
        const char* logged;
        // Whether the run must stop the card, counted in win_.stops.
        bool stopped;
        // Whether the quick host test must follow. In this table it does so only after a processor
        // test that passed with mask bit 0x1 set.
        bool hostTest;
    } cases[] = {
        {"pass, then the quick test", 77, 0x101, O::Pass, 0, "CPU test 00000101 at 00000000 length 00004000 passed",
         true, true},
        {"pass, card left running, no host test", 77, 0x300, O::Pass, 0, "CPU test 00000300", false, false},
        {"failure reported by the program", 77, 0x101, O::Fail, 0x101,
         "Memory test 00000002 failed (3) at 00001234 read 00000055 instead of 000000aa", true, false},
        {"program restarted", 53, 0x102, O::Restart, 0x102, "Memory test restarted (00000002)", true, false},
        {"program never booted", 77, 0x101, O::NoBoot, 0x101, "Test failed, boot counter=00000000", true, false},
        {"only the processor bit", 77, 0x100, O::Pass, 1, "Invalid command", false, false},
        {"no test program for this card", 45, 0x101, O::Pass, 0x101, "Unsuported adapter type: 45", false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig bc;
        bc.cardType = c.cardType;
        board(bc);
        area(0x4000);
        sim::MemTestProgram::Config pc;
        pc.outcome = c.outcome;
        program(pc);
        EXPECT_EQ(run(c.mask), c.result);
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_EQ(win_.stops, c.stopped ? 1 : 0);
        EXPECT_EQ(traced("Quick Memory test passed"), c.hostTest);
        // Rows in which the program was not started have no command, length or board kind to
        // compare.
        if (program_->starts()) {
            // Bit 0x100 asks for the processor test and is not passed on: 0x101 arrives as 1,
            // 0x102 as 2 and 0x300 as 0x200.
            EXPECT_EQ(program_->command(), c.mask & ~0x100u);
            EXPECT_EQ(program_->testLength(), c.cardType == 53 ? 0x4000u : 0x4000u);
            EXPECT_EQ(program_->boardKind(), c.cardType == 53 ? 2u : 5u);
        }
        // In this table the expression is true for the 0x300 row alone, which passes without a
        // stop.
        EXPECT_EQ(program_->running(), c.result == 0 && !c.stopped && c.mask != 0x100);
        program_.reset();
        // Cleared together with program_, so that the window does not keep referring to a program
        // that is gone.
        win_.program = nullptr;
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
    // Without the program's first word the test does not start the card.
    board({});
    area(0x4000);
    program({});
    // The word is zeroed after program() has set the program up; the run must then fail before any
    // start.
    ram_->setWord(0, 0);
    EXPECT_EQ(run(0x101), 0x101);
    EXPECT_TRUE(traced("Firmware missing"));
    EXPECT_EQ(program_->starts(), 0u);
}

TEST_F(MemTest, StalledProgramIsTerminated) {
    board({});
    area(0x4000);
    sim::MemTestProgram::Config pc;
    pc.outcome = sim::MemTestProgram::Outcome::Stall;
    pc.runMs = 500;
    program(pc);
    uint64_t before = platform::Scheduler::instance().nowMs();
    EXPECT_EQ(run(0x101), 0x101);
    uint64_t took = platform::Scheduler::instance().nowMs() - before;
    EXPECT_TRUE(traced("Memory test 00000001 terminated, live counter="));
    // Times are scheduler milliseconds. The wait must last at least 100000 and may exceed that by
    // 1500, which leaves room for the 500 of runMs.
    EXPECT_GE(took, 100000u);
    EXPECT_LE(took, 101500u);
    EXPECT_EQ(win_.stops, 1);
}

TEST_F(MemTest, DmaChannels) {
    struct Case {
        const char* what;
        uint32_t mask;
        uint32_t ramLength;
        uint32_t pages;
        int result;
        const char* logged;
        // Descriptors each channel must have walked. When channel 1 cannot be set up, channel 0
        // has still walked its 1025.
        uint32_t walked[2];
    } cases[] = {
        {"channel 0 from board to host", 0x5000, 0x600000, 2, 0, "Start channel 0 from board to host", {1025, 0}},
        {"channel 1 from host to board", 0x8000, 0x600000, 2, 0, "Start channel 1 from host to board", {0, 1025}},
        {"both channels", 0xC000, 0x600000, 2, 0, "OK (", {1025, 1025}},
        {"channel 1 beyond the mapped RAM", 0xC000, 0x400000, 2, -1,
         "DMA channel at 0x00400100: card memory beyond the mapped 0x00400000 bytes", {1025, 0}},
        {"no page for channel 1", 0xC000, 0x600000, 1, -1, "Vesk adapter memory test failed (-1)", {1025, 0}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        BoardConfig bc;
        bc.ramLength = c.ramLength;
        board(bc);
        area(0x1000, 0x200000);
        dmaPages(c.pages);
        // A nonzero marker in the range channel 1 writes. Without it, the later check for 0 could
        // pass on RAM that was never written.
        ram_->setByte(0x500001, 0x77);
        EXPECT_EQ(run(c.mask), c.result);
        EXPECT_TRUE(traced(c.logged)) << c.logged;
        EXPECT_TRUE(traced("LBRD0 18 00000000"));
        EXPECT_TRUE(traced("LMISC 0d 00"));
        // A DMA run leaves the mask at 0x1 whatever was passed in, so run() has to set it anew
        // each time.
        EXPECT_EQ(a_.adapterTestMask, 0x1u);
        for (int ch = 0; ch < 2; ++ch) {
            EXPECT_EQ(bridge_->dmaDescriptors(ch), c.walked[ch]) << ch;
            EXPECT_EQ(bridge_->dmaErrors(ch), 0u) << ch;
        }
        EXPECT_EQ(wmpDmaMapCountFree(dma_), c.pages); // the pages went back
        if (c.mask == 0x5000) {
            // The last descriptor brought the buffer's first 4096 bytes.
            void* va = nullptr;
            uint32_t phys = 0;
            // The page is already back in the map, but its memory stays readable until the map is
            // freed below. The expected bytes repeat every 256: index 255 holds 255, index 256
            // holds 0 and index 4095 holds 255.
            wmpDmaMapGetEntry(dma_, 0, &va, &phys);
            auto* page = static_cast<uint8_t*>(va);
            for (uint32_t i : {0u, 1u, 255u, 256u, 4095u}) EXPECT_EQ(page[i], uint8_t(i));
        }
        if (c.mask == 0x8000) {
            EXPECT_EQ(ram_->byte(0x500001), 0); // the zero page went to the board
        }
        // Bit 0 is the enable bit of channel 0, which must be off after the run.
        EXPECT_EQ(bridge_->reg(PLX9054_DMACSR0) & 1, 0u);
        wmpFreeDmaMapping(dma_, 0);
        dma_ = nullptr;
        bridge_.reset();
        ctl_.reset();
        ram_.reset();
    }
}

TEST_F(MemTest, DmaWaitIsBounded) {
    BoardConfig bc;
    bc.ramLength = 0x200000;
    bc.bridge.dmaHangs = true;
    board(bc);
    area(0x1000, 0x180000);
    dmaPages(1);
    uint64_t before = platform::Scheduler::instance().nowMs();
    EXPECT_EQ(run(0x4001), -1);
    // The 1000 polls take exactly 1000 ms, one each.
    EXPECT_EQ(platform::Scheduler::instance().nowMs() - before, 1000u);
    EXPECT_TRUE(traced("DMA test: channels not done after 1000 polls"));
    // Mask bit 0x1 was set as well, but the failed DMA test ends the run before the quick test.
    EXPECT_FALSE(traced("Quick Memory test passed"));
    EXPECT_EQ(a_.adapterTestMask, 0x1u);
    EXPECT_EQ(wmpDmaMapCountFree(dma_), 1u);
    // Without a DMA map the test cannot be set up.
    a_.dmaMap = nullptr;
    EXPECT_EQ(run(0x4000), -1);
}
