// The line monitor on a screen-model console: which texts change which cells.
#include "trace_test_util.h"

#include <algorithm>

using namespace tracetest;

namespace {

// A terminal puts a row below its last one on the last row (the cursor
// position is clamped), the screen model would drop it.
class ClampingScreen : public ScreenConsole {
  public:
    ClampingScreen(int columns, int rows) : ScreenConsole(columns, rows), lastRow_(rows - 1) {}
    void write(int x, int y, const char* text, int length) override {
        // A write to row 30 of a 24-row screen lands on row 23 here, so a draw that should not
        // have happened shows up as a changed last row instead of vanishing.
        ScreenConsole::write(x, std::min(y, lastRow_), text, length);
    }

  private:
    int lastRow_;
};

class MoniTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        settings().monitor = true;
        // The monitor draws through the pointer it is given here, so screen_ has to live until
        // TearDown puts another value in its place.
        moniReset(&screen_);
    }
    void TearDown() override {
        // The console is restored while the monitor still has its screen. After that the pointer
        // to screen_ is replaced, because screen_ dies with the fixture.
        moniRestoreConsole(1);
        moniReset(nullptr);
        TraceTest::TearDown();
    }
    // Feeds kind-3 texts of the given class index, numbered from the next sequence.
    void feed(int classIndex, const std::vector<std::string>& texts, uint64_t time = 1000) {
        // All texts go into one buffer and one parse call. The message type holds the class
        // counted from 1, hence classIndex + 1. On return count is the number of bytes left over,
        // so 0 means that every record was consumed.
        std::vector<uint8_t> buf;
        for (const auto& t : texts)
            addText(buf, time, 1, type(classIndex + 1, 3), ++seq_, t);
        uint32_t count = uint32_t(buf.size());
        moniParseBuffer(nullptr, buf.data(), &count);
        EXPECT_EQ(count, 0u);
    }
    // Row of a line as expected: the label and the given cells.
    static std::string row(int line, std::initializer_list<std::pair<int, std::string>> cells) {
        // The label "%3d " takes columns 0 to 3, and each cell replaces as many characters as it
        // has. The row therefore stays 80 wide as long as a cell ends by column 79.
        std::string r(80, ' ');
        char label[8];
        std::snprintf(label, sizeof label, "%3d ", line);
        r.replace(0, 4, label);
        for (const auto& [col, text] : cells)
            r.replace(size_t(col), text.size(), text);
        return r;
    }
    ScreenConsole screen_{80, 40};
    // Raised before use, so the first record of a test is number 1. It runs on over several feed
    // calls, since the monitor skips numbers that it has already passed.
    uint32_t seq_ = 0;
};

} // namespace

TEST_F(MoniTest, HeaderAndRowLabels) {
    feed(1, {"class 2 text"});
    // Only 70 columns are compared because the clock stands in columns 72 to 79 and follows the
    // record time.
    EXPECT_EQ(screen_.row(0).substr(0, 70),
              "Line   State   Connected-Address Proto Speed Charge User/Cause        ");
    EXPECT_EQ(screen_.row(1), row(0, {}));
    EXPECT_EQ(screen_.row(30), row(29, {}));
    // Row 0 is the header and line n stands on row n + 1. The 30 lines shown at the start end on
    // row 30.
    EXPECT_EQ(screen_.row(31), std::string(80, ' '));
}

TEST_F(MoniTest, DialingChargingAndIdle) {
    feed(0, {"Line 3 ==> Dialing '4711' - Data - X.75 - 64000"});
    EXPECT_EQ(screen_.row(4), row(3, {{5, "   Dial   "}, {15, "4711"}, {33, "X.75"}, {39, "64000"}}));
    // The cell shows the latest charge, 3, while the sum 12 + 3 = 15 is kept for the idle state
    // below.
    feed(0, {"Line 3 ==> called '4711' - Charging 12 units", "Line 3 ==> called '4711' - Charging 3 units"});
    EXPECT_EQ(screen_.row(4).substr(46, 6), "    3 ");
    feed(0, {"Line 3 ==> LINE_CALL_STATE__IDLE"});
    EXPECT_EQ(screen_.row(4), row(3, {{5, "   Idle   "}, {46, "   15 "}}));
    // A new dialling shows the old sum once and clears it.
    feed(0, {"Line 3 ==> Dialing '0815' - Modem - V.34 - 28 kbit/s"});
    EXPECT_EQ(screen_.row(4),
              row(3, {{5, "   Dial   "}, {15, "0815"}, {33, "Modem"}, {39, "28 k"}, {46, "   15 "}}));
    feed(0, {"Line 3 ==> LINE_CALL_STATE__IDLE"});
    // The dialling before this took the 15 out of the sum, and no charge came since, so this idle
    // state leaves the charge cell blank.
    EXPECT_EQ(screen_.row(4), row(3, {{5, "   Idle   "}}));
}

TEST_F(MoniTest, AChargeSumOfSixDigitsShowsWhole) {
    // 99999 + 20001 = 120000 fills the charge cell, columns 46 to 51, to its last place. The user
    // cell begins right behind it at column 52.
    feed(0, {"Line 3 ==> called '4711' - Charging 99999 units", "Line 3 ==> called '4711' - Charging 20001 units",
             "Line 3 ==> LINE_CALL_STATE__IDLE"});
    EXPECT_EQ(screen_.row(4).substr(46, 6), "120000");
}

TEST_F(MoniTest, DialingWhileShortholdResumesAndKeepsTheCharge) {
    feed(0, {"Line 2 ==> called '1' - Charging 7", "Line 2 ==> Shorthold established"});
    EXPECT_EQ(screen_.row(3).substr(5, 10), "Shorthold ");
    // In the shorthold state a dialling text means that the same call goes on. The state becomes
    // Resume, not Dial, and the sum of 7 survives until the idle state, where an ordinary dialling
    // would have cleared it.
    feed(0, {"Line 2 ==> Dialing '4711' - Data - V.120 - 56000"});
    EXPECT_EQ(screen_.row(3).substr(5, 10), "  Resume  ");
    feed(0, {"Line 2 ==> LINE_CALL_STATE__IDLE"});
    EXPECT_EQ(screen_.row(3).substr(46, 6), "    7 ");
    // This text also begins with "Shorthold" but has to end in the Connect state, so the two
    // shorthold texts must be told apart by what follows that word.
    feed(0, {"Line 2 ==> Shorthold connection reestablished"});
    EXPECT_EQ(screen_.row(3).substr(5, 10), " Connect  ");
}

TEST_F(MoniTest, CallStatesWrittenAsTokensAreRecognised) {
    feed(0, {"Line 4 ==> `CST_0x100`", "Line 5 ==> `CST_0x4000`", "Line 6 ==> `CST_0x2`"});
    EXPECT_EQ(screen_.row(5).substr(5, 10), " Connect  ");
    EXPECT_EQ(screen_.row(6).substr(5, 10), " Disconn  ");
    // The value 0x2 changes no cell: the row still has only its label.
    EXPECT_EQ(screen_.row(7), row(6, {}));
}

TEST_F(MoniTest, CallerUsersAndRejects) {
    // The caller has 22 digits and the address cell, columns 15 to 32, takes the first 18. The
    // later AUTH text fills the user and result cells and leaves the Ring state alone.
    feed(0, {"Line 1 ==> Called by '0123456789012345678901' - BTX - 64000",
             "Line 1 ==> AUTH for user 'bob' ok", "Line 7 ==> SD_AUTH for 'alice' MODE",
             "Line 8 ==> NumberChecking enabled, REJECT 0815", "Line 9 ==> AUTH for user 'eve' failed"});
    EXPECT_EQ(screen_.row(2), row(1, {{5, "   Ring   "},
                                      {15, "012345678901234567"},
                                      {33, " BTX"},
                                      {39, "64000"},
                                      {52, "bob"},
                                      {77, " OK"}}));
    EXPECT_EQ(screen_.row(2).substr(33, 6), " BTX  ");
    // The user begins at column 52 and the result is set flush right, so that TOKEN, FAIL and OK
    // all end in column 79.
    EXPECT_EQ(screen_.row(8).substr(52, 28), "alice                  TOKEN");
    EXPECT_EQ(screen_.row(9).substr(5, 10), "  Reject  ");
    EXPECT_EQ(screen_.row(10).substr(52, 28), "eve                     FAIL");
    // A detected protocol replaces the one from the call text, and the whole six-column cell is
    // rewritten, so nothing of " BTX" stays behind.
    feed(0, {"Line 1 ==> detect X.75 now"});
    EXPECT_EQ(screen_.row(2).substr(33, 6), "X.75  ");
}

TEST_F(MoniTest, ConnectTextsAndPortCount) {
    feed(18, {"Line 1 ==> DCD on - CONNECT V.34 at 28800/28800 bit/s"});
    EXPECT_EQ(screen_.row(2).substr(33, 13), "V.34  28800  ");
    int clears = screen_.clears;
    feed(8, {"idiInit - PortCount = 0x4"});
    EXPECT_EQ(screen_.clears, clears + 1);
    EXPECT_EQ(screen_.row(4), row(3, {}));
    EXPECT_EQ(screen_.row(5), std::string(80, ' '));
    feed(8, {"idiInit - PortCount = 0x4"}); // unchanged: no redraw
    EXPECT_EQ(screen_.clears, clears + 1);
    feed(8, {"idiInit - PortCount = 0xFFFF"}); // capped at the 100 lines the monitor keeps
    EXPECT_EQ(screen_.row(39), row(38, {}));
}

TEST_F(MoniTest, AnUnchangedPortCountOnASmallTerminalKeepsTheScreen) {
    // 30 lines do not fit a 24-row terminal: it shows 23 of them.
    ScreenConsole terminal(80, 24);
    moniReset(&terminal);
    feed(0, {"Line 3 ==> Dialing '4711' - Data - X.75 - 64000"});
    const int clears = terminal.clears;
    // 0x1E is 30, the count already in force. It has to be compared with the count itself and not
    // with the 23 lines drawn, or each of these texts would wipe the Dial state checked below.
    feed(8, {"idiInit - PortCount = 0x1E", "idiInit - PortCount = 0x1E"});
    EXPECT_EQ(terminal.clears, clears);
    EXPECT_EQ(terminal.row(4).substr(5, 10), "   Dial   ");
    feed(8, {"idiInit - PortCount = 0x4"}); // a change redraws
    EXPECT_EQ(terminal.clears, clears + 1);
    // The terminal is a local object. The monitor goes back to screen_ before it is destroyed, as
    // TearDown uses the console once more.
    moniRestoreConsole(1);
    moniReset(&screen_);
}

TEST_F(MoniTest, OutOfRangeLinesAndOldSequencesAreIgnored) {
    // Lines run from 0 to 99, so 100 is just outside, the long number does not fit 32 bits and x
    // is no number. The last text lacks its closing quote and still gives the address 4711.
    feed(0, {"Line 100 ==> Dialing '1' - Data - X.75 - 64000", "Line 99999999999 ==> LINE_CALL_STATE__IDLE",
             "Line x ==> Dialing", "Line 3 ==> Dialing '4711"});
    EXPECT_EQ(screen_.row(4).substr(5, 28), "   Dial   4711              ");
    // A record numbered below the next acceptable number is skipped.
    std::vector<uint8_t> buf;
    // The four texts above took numbers 1 to 4, so number 2 is old. The text itself is valid and
    // would show Connect on row 6 if it were not skipped.
    addText(buf, 1000, 1, type(1, 3), 2, "Line 5 ==> LINE_CALL_STATE__CONNECTED");
    uint32_t count = uint32_t(buf.size());
    moniParseBuffer(nullptr, buf.data(), &count);
    EXPECT_EQ(screen_.row(6), row(5, {}));
}

TEST_F(MoniTest, LinesBeyondTheRowsShownDrawNothing) {
    // A 24-row terminal shows lines 0..22; later lines must not reach its last row.
    ClampingScreen terminal(80, 24);
    moniReset(&terminal);
    feed(0, {"Line 22 ==> Dialing '0815' - Modem - V.34 - 28 kbit/s",
             "Line 40 ==> Dialing '4711' - Data - X.75 - 64000", "Line 23 ==> LINE_CALL_STATE__IDLE",
             "Line 99 ==> AUTH for user 'mallory' ok"});
    feed(18, {"Line 30 ==> DCD on - CONNECT V.34 at 28800/28800 bit/s"});
    EXPECT_EQ(terminal.row(23), row(22, {{5, "   Dial   "}, {15, "0815"}, {33, "Modem"}, {39, "28 k"}}));
    moniRestoreConsole(1);
    moniReset(&screen_);
    // Lines beyond the port count are not shown either.
    feed(8, {"idiInit - PortCount = 0x4"});
    feed(0, {"Line 10 ==> Dialing '4711' - Data - X.75 - 64000", "Line 3 ==> LINE_CALL_STATE__CONNECTED"});
    feed(18, {"Line 5 ==> DCD on - CONNECT V.34 at 28800/28800 bit/s"});
    EXPECT_EQ(screen_.row(4), row(3, {{5, " Connect  "}}));
    for (int y = 5; y < 40; ++y)
        EXPECT_EQ(screen_.row(y), std::string(80, ' ')) << y;
}

TEST_F(MoniTest, RecordTimeShowsOnTheClock) {
    feed(0, {"Line 1 ==> LINE_CALL_STATE__CONNECTED"}, fileTimeAt(13, 4, 5));
    EXPECT_EQ(screen_.row(0).substr(72, 8), "13:04:05");
}

TEST_F(MoniTest, OldFormAndOversizedRecordsStopTheProgram) {
    std::vector<uint8_t> old;
    addOld(old, 1000, 1, type(1, 3), 1, "old", 3);
    uint32_t count = uint32_t(old.size());
    // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program.
    EXPECT_EXIT(moniParseBuffer(nullptr, old.data(), &count), testing::ExitedWithCode(1),
                "cannot accept old style debug messages");
    std::vector<uint8_t> big(40, 0);
    // 3000 data bytes and the 20 bytes before them make 3020, rounded up to 3024. The buffer has
    // only 40 bytes, so the size must be refused before the parser waits for the rest of the
    // record.
    dbgrec::DebugEntryHeader h{1000, 3000, 0xFFFF, 1, type(1, 3), 1};
    std::memcpy(big.data(), &h, sizeof h);
    count = uint32_t(big.size());
    EXPECT_EXIT(moniParseBuffer(nullptr, big.data(), &count), testing::ExitedWithCode(1),
                "corrupted input, size 3024");
}
