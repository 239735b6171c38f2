// The number-checking file: the text parser, the table read through the
// driver's file services, the check of a caller, and number checking on
// incoming calls of the layer.
#include "shorthold/numcheck.h"
#include "shorthold/numcheck_parse.h"
#include "tests/shorthold/sh_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Tests number checking in three stages: text to entries, file to shared table, and table to the
// decision on an incoming call. The parser tests go through parse(), which collects what the sink
// callbacks report in a Parsed. The file tests call ReadNumberCheckFile and numberCheck directly,
// while the layer tests switch checking on through registry values and ring lines from below. The
// table is shared by the whole process: once one is loaded, another read leaves it as it is until
// it is freed, so the order of reads matters.
struct Parsed {
    struct Entry {
        uint32_t line;
        std::string number, sub, repl, replSub;
    };
    std::vector<Entry> entries;
    // Line numbers count from 1, and blank or comment lines count too.
    std::vector<uint32_t> malformed;
    int illegalEnds = 0;
};

Parsed parse(const std::string& text) {
    Parsed out;
    // The lambdas capture nothing, so the result has to reach them through the context pointer.
    NcParseSink sink{&out,
                     [](void* c, uint32_t line, const NcField* n, const NcField* r) {
                         static_cast<Parsed*>(c)->entries.push_back(
                             {line, n->number, n->subaddress, r->number, r->subaddress});
                         return true;
                     },
                     [](void* c, uint32_t line, NcLineKind kind, bool illegalEnd) {
                         auto* p = static_cast<Parsed*>(c);
                         // Counted apart from the line's kind, so a last line that lacks its line
                         // feed can still yield an entry.
                         if (illegalEnd) ++p->illegalEnds;
                         if (kind == NC_LINE_MALFORMED) p->malformed.push_back(line);
                     }};
    // An exact-size copy: a read past the end of the data is caught.
    std::vector<uint8_t> bytes(text.begin(), text.end());
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    // The length is passed separately, so a NUL in the text is ordinary input and doesn't end it.
    ncParseText(exact.get(), bytes.size(), &sink);
    return out;
}

// A field keeps digits, '*', '#' and the letters A to D in either case and drops other characters:
// "+49 (30) 1234-0" becomes 493012340 and "EFG123xyz" becomes 123. A second '|' or '^' ends what
// is used, so 12|34|56 gives 12 and 34 and loses 56.
TEST(NumberCheckParse, FieldTable) {
    struct Case {
        const char* text;
        const char* number;
        const char* sub;
        const char* repl;
        const char* replSub;
    } cases[] = {
        {"+49 (30) 1234-0 ^ 0301234 | 12\n", "493012340", "", "0301234", "12"},
        {"   \t4711|99\n", "4711", "99", "", ""},
        {"*31#ABCDabcd\n", "*31#ABCDabcd", "", "", ""},
        {"12|34|56\n", "12", "34", "", ""},
        {"12 ^ 34 ^ 56\n", "12", "", "34", ""},
        {"5551234\r\n", "5551234", "", "", ""},
        {"EFG123xyz\n", "123", "", "", ""},
    };
    for (const auto& c : cases) {
        Parsed p = parse(c.text);
        ASSERT_EQ(p.entries.size(), 1u) << c.text;
        EXPECT_EQ(p.entries[0].number, c.number) << c.text;
        EXPECT_EQ(p.entries[0].sub, c.sub) << c.text;
        EXPECT_EQ(p.entries[0].repl, c.repl) << c.text;
        EXPECT_EQ(p.entries[0].replSub, c.replSub) << c.text;
    }
}

// Overlong fields are cut, not rejected: 70 digits keep 59 and 30 subaddress digits keep 23. The
// surplus is skipped up to the next separator, so the fields after it are still found.
TEST(NumberCheckParse, DigitLimits) {
    std::string longNumber(70, '7');
    std::string longSub(30, '3');
    Parsed p = parse(longNumber + "|" + longSub + "^" + longNumber + "\n");
    ASSERT_EQ(p.entries.size(), 1u);
    EXPECT_EQ(p.entries[0].number, std::string(59, '7'));
    EXPECT_EQ(p.entries[0].sub, std::string(23, '3'));
    EXPECT_EQ(p.entries[0].repl, std::string(59, '7'));
}

TEST(NumberCheckParse, LinesWithoutEntries) {
    // The digits in the first comment must not become an entry, and "^ 4711" has a replacement but
    // no number to match, so it yields nothing either.
    Parsed p = parse("; comment 12345\n\n   \n\t; indented comment\n - ( ) \n^ 4711\n");
    EXPECT_TRUE(p.entries.empty());
    EXPECT_EQ(p.illegalEnds, 0);
}

TEST(NumberCheckParse, LastLineWithoutLineFeedIsTaken) {
    Parsed p = parse("111\n222 ^ 333");
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[1].number, "222");
    EXPECT_EQ(p.entries[1].repl, "333");
    EXPECT_EQ(p.illegalEnds, 1);
    // The data may also stop inside a subaddress; the field read so far is kept.
    EXPECT_EQ(parse("444|5").entries.at(0).sub, "5");
}

TEST(NumberCheckParse, BinaryLinesAreSkippedAndNeverSpill) {
    std::string text = "111\n";
    // The explicit length 6 keeps the bytes after the NUL, which a plain C string would lose. The
    // literal is split so that the 2 isn't read as part of the octal escape.
    text += std::string("22\0" "2^9", 6) + "\n"; // a NUL inside the line
    text += "33\x01" "3\n";
    text += "\x7f" "44\n";
    text += "555";
    Parsed p = parse(text);
    ASSERT_EQ(p.entries.size(), 2u);
    EXPECT_EQ(p.entries[0].number, "111");
    EXPECT_EQ(p.entries[1].number, "555");
    EXPECT_EQ(p.malformed, (std::vector<uint32_t>{2, 3, 4}));
}

// Bytes above 0x7F are characters like any other that is not a digit: a
// byte-order mark or a name in another code page loses no entry.
TEST(NumberCheckParse, BytesAboveAsciiAreIgnoredInAField) {
    // In the third line the bytes between 0 and 1 drop out and the digits join to "01". The
    // literals are split where a following digit would otherwise extend the hex escape.
    Parsed p = parse("\xEF\xBB\xBF" "5551234\n" "5559999 M\xFCller\n" "\xC3\xA9 5550000 ^ 0\xE2\x80\x93" "1\n");
    ASSERT_EQ(p.entries.size(), 3u);
    EXPECT_EQ(p.entries[0].number, "5551234");
    EXPECT_EQ(p.entries[1].number, "5559999");
    EXPECT_EQ(p.entries[2].number, "5550000");
    EXPECT_EQ(p.entries[2].repl, "01");
    EXPECT_TRUE(p.malformed.empty());
}

class NumberCheckFile : public ShTest {};

TEST_F(NumberCheckFile, ReadsTheTableOnceAndShares) {
    writeFile("numbers.txt", "; listed callers\n+49 30 1234 | 5\n0301111 ^ 301111\n");
    ASSERT_EQ(ReadNumberCheckFile("numbers.txt"), 1);
    EXPECT_EQ(numberCheckCount(), 2u);
    EXPECT_TRUE(traced("ReadNumberCheckFile 'numbers.txt' finished, found 2 entries"));
    // The file changes between the two reads to show that the second call reports success without
    // reading it: the count stays 2 instead of falling to 1.
    writeFile("numbers.txt", "999\n");
    EXPECT_EQ(ReadNumberCheckFile("numbers.txt"), 1);
    EXPECT_TRUE(traced("ReadNumberCheckFile called twice"));
    EXPECT_EQ(numberCheckCount(), 2u);
    EXPECT_STREQ(numberCheckEntry(0)->number.number, "49301234");
    EXPECT_STREQ(numberCheckEntry(0)->number.subaddress, "5");
}

TEST_F(NumberCheckFile, FailuresLeaveNoTable) {
    EXPECT_EQ(ReadNumberCheckFile("missing.txt"), 0);
    EXPECT_TRUE(traced("Telbrix - open 'missing.txt' failed"));
    EXPECT_EQ(numberCheckCount(), 0u);
    writeFile("comments.txt", "; nothing\n\n");
    // A file that opens but holds no entry fails like a missing one, so a successful read implies
    // at least one entry.
    EXPECT_EQ(ReadNumberCheckFile("comments.txt"), 0);
    EXPECT_TRUE(traced("found 0 entries"));
    writeFile("empty.txt", "");
    EXPECT_EQ(ReadNumberCheckFile("empty.txt"), 0);
    // After the failures a good file is read anew.
    writeFile("good.txt", "123\n");
    EXPECT_EQ(ReadNumberCheckFile("good.txt"), 1);
    EXPECT_EQ(numberCheckCount(), 1u);
    // The single block is the table of the good file; the three failed reads before it have left
    // none behind.
    EXPECT_EQ(machine().poolBlocks(), 1u);
    FreeNumberCheckFile();
    EXPECT_EQ(machine().poolBlocks(), 0u);
}

TEST_F(NumberCheckFile, UsesAtMostAThousandEntries) {
    std::string text;
    // Writes 100000 to 101004. The first 1000 are kept, so the last index, 999, holds 100999, and
    // the read still succeeds.
    for (int i = 0; i < 1005; ++i) text += std::to_string(100000 + i) + "\n";
    writeFile("many.txt", text);
    ASSERT_EQ(ReadNumberCheckFile("many.txt"), 1);
    EXPECT_EQ(numberCheckCount(), 1000u);
    EXPECT_TRUE(traced("ReadNumberCheckFile 'many.txt', use only 1000 entries"));
    EXPECT_STREQ(numberCheckEntry(999)->number.number, "100999");
}

TEST_F(NumberCheckFile, CheckTable) {
    writeFile("n.txt", "+49 30 1234 | 5\n0301111 ^ 301111 | 7\n4711\n");
    ASSERT_EQ(ReadNumberCheckFile("n.txt"), 1);
    struct Case {
        const char* number;
        const char* sub;
        int result;
        // The expected rewrite is compared only for accepted callers; the empty strings in the
        // refused rows are fillers.
        const char* after;
        const char* afterSub;
    } cases[] = {
        {"49301234", "5", 1, "49301234", "5"},  // the entry's own record
        {"49301234", "", 0, "", ""},            // the subaddress must match too
        {"49301234", "6", 0, "", ""},
        {"0301111", "", 1, "301111", "7"},      // substituted
        {"301111", "", 0, "", ""},              // exact, no leading-zero rule
        {"4711", "", 1, "4711", ""},
        {"94711", "", 0, "", ""},               // no suffix rule
        {"", "", 0, "", ""},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, since numberCheck overwrites the caller's number and
        // subaddress when it finds a match. 0301111 comes without a subaddress and leaves as
        // 301111 with 7.
        IsdnNumber n{};
        n.type = ISDN_NUMBER_NATIONAL;
        isdnNumberSet(&n, c.number, c.sub);
        EXPECT_EQ(numberCheck(MakeLineID(0, 3), &n), c.result) << c.number << "|" << c.sub;
        if (c.result) {
            EXPECT_STREQ(n.number, c.after) << c.number;
            EXPECT_STREQ(n.subaddress, c.afterSub) << c.number;
        }
    }
    EXPECT_TRUE(traced("Line 3 ==> Substitute '0301111' with '301111'"));
    // An entry without a replacement puts its own record in place, hence the same number twice in
    // the trace.
    EXPECT_TRUE(traced("Line 3 ==> Replace '4711' with '4711'"));
    EXPECT_TRUE(traced("Line 3 ==> NumberChecking enabled, REJECT unregistered OAD '94711'"));
    EXPECT_TRUE(traced("Line 3 ==> NumberChecking enabled, REJECT call without OAD"));
}

// ---- number checking on incoming calls of the layer ----------------------------------------

class NumberCheckLayer : public ShTest {};

TEST_F(NumberCheckLayer, AcceptsAndRewritesAListedCallerAndRefusesOthers) {
    std::filesystem::create_directories(dir_ / "check");
    writeFile("check/callers.txt", "0301234567 ^ 301234567\n4711\n");
    // The file sits in a subdirectory, which NumberCheckingSubPath can name. The path is escaped
    // once for C++ and once more for the registry text.
    ShEnd& e = end(0, 2, "1", "NumberChecking = dword:1\nNumberCheckingSubPath = sz:\"check\\\\callers.txt\"");
    // Stays 1 only if the file was read; a failed read at init would have turned checking off.
    ASSERT_EQ(e.layer()->NumberChecking, 1u);
    ASSERT_EQ(e.listen(0), 0u);
    ASSERT_EQ(e.listen(1), 0u);

    uint32_t answer = 0;
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;
    e.rec.ring(0, attr, "0301234567", "1", &answer);
    settle();
    EXPECT_EQ(answer, ISDN_CAUSE_OK);
    ASSERT_EQ(e.uppers[0].count(ISDN_EVENT_RING), 1);
    // The layer above sees the number from the file, not the one that came in.
    EXPECT_STREQ(e.uppers[0].events[0].numberA.number, "301234567");
    EXPECT_EQ(e.state(0), SHCB_OFFERING);

    e.rec.ring(1, attr, "0309999", "1", &answer);
    settle();
    EXPECT_EQ(e.uppers[1].count(ISDN_EVENT_RING), 0);
    // The refused caller is never shown above; the layer itself disconnects the call below.
    auto discs = e.rec.callsOf(RecordingLayer::Entry::Disc);
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_EQ(discs[0].line, e.id(1));
    EXPECT_EQ(discs[0].discCause, ISDN_CAUSE_NORMAL);
    EXPECT_EQ(e.state(1), SHCB_OFFERING); // until the release below is reported
    EXPECT_TRUE(traced("Line 1 ==> NumberChecking enabled, REJECT unregistered OAD '0309999'"));
    // The test plays the lower layer and reports the line idle, which completes the release.
    e.rec.post(1, ISDN_EVENT_IDLE, ISDN_CAUSE_NORMAL);
    settle();
    EXPECT_EQ(e.state(1), SHCB_IDLE);
}

// A listed caller whose offer this line does not take goes on to the next
// line with the number it came with, not the one from the file (which the
// next line would check, and might refuse, a second time).
TEST_F(NumberCheckLayer, RefusedOfferKeepsTheCallersOwnNumber) {
    writeFile("callers.txt", "0301234567 ^ 301234567\n");
    ShEnd& e = end(0, 2, "1", "NumberChecking = dword:1\nNumberCheckingFile = sz:\"callers.txt\"");
    ASSERT_EQ(e.layer()->NumberChecking, 1u);
    connAttr attr{};
    attr.bearerCaps = ISDN_BC_DATA;
    attr.protocol = ISDN_PROTO_HDLC_SYNC;

    // Refused above.
    ASSERT_EQ(e.listen(0), 0u);
    // Checking accepts the caller and rewrites the number first; the refusal comes later, from
    // above, so the rewrite has to be undone in the event handed back.
    e.uppers[0].ringAnswer = ISDN_CAUSE_REJECT;
    uint32_t answer = 0;
    e.rec.ring(0, attr, "0301234567", "1", &answer);
    settle();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_STREQ(e.uppers[0].events.back().numberA.number, "301234567");
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "0301234567");

    // Refused by a callback reservation of the line.
    e.lineRec(1)->dialled = 1;
    // The line now waits for 5550000, so a listed caller with another number is refused here
    // before it is accepted.
    isdnNumberSet(&e.lineRec(1)->expectedNumber, "5550000", nullptr);
    e.lineRec(1)->expectedTime = 60000;
    ASSERT_EQ(e.listen(1), 0u);
    e.rec.ring(1, attr, "0301234567", "1", &answer);
    settle();
    EXPECT_EQ(answer, ISDN_CAUSE_REJECT);
    EXPECT_TRUE(traced("Line 1 ==> Reserved for callback from '5550000'"));
    EXPECT_STREQ(e.rec.delivered.back().numberA.number, "0301234567");
    // The length must return with the digits: the original has 10, the replacement 9.
    EXPECT_EQ(e.rec.delivered.back().numberA.numberLength, 10u);
}

TEST_F(NumberCheckLayer, UnacceptablePathsDisableChecking) {
    struct Case {
        const char* vendor;
        // Separates a path turned down as such, here a missing one or one starting with a
        // backslash, from an acceptable path whose file can't be opened. Checking ends up off in
        // both cases.
        bool pathRefused;
    } cases[] = {
        {"NumberChecking = dword:1", true},
        {"NumberChecking = dword:1\nNumberCheckingSubPath = sz:\"\\\\abs\\\\n.txt\"", true},
        {"NumberChecking = dword:1\nNumberCheckingFile = sz:\"nofile.txt\"", false},
    };
    uint32_t adapter = 0;
    for (const auto& c : cases) {
        // Without this, the "unacceptable" trace of an earlier case would still be found in the
        // last one, which expects none.
        clearTraces();
        // The ends of earlier cases stay alive, so each case takes the next adapter number.
        ShEnd& e = end(adapter++, 1, "1", c.vendor);
        EXPECT_EQ(e.layer()->NumberChecking, 0u) << c.vendor;
        EXPECT_EQ(traced("shCbInit - NumberCheckingSubPath unacceptable !!"), c.pathRefused) << c.vendor;
        if (c.pathRefused) {
            EXPECT_TRUE(traced("shCbInit - NumberChecking disabled !!"));
        }
    }
}

TEST_F(NumberCheckLayer, SecondAdapterUsesTheFirstTable) {
    writeFile("a.txt", "111\n");
    writeFile("b.txt", "222\n");
    ShEnd& a = end(0, 1, "1", "NumberChecking = dword:1\nNumberCheckingFile = sz:\"a.txt\"");
    // b.txt is not read, yet checking stays on for this adapter, which now works with the 111 from
    // a.txt.
    ShEnd& b = end(1, 1, "2", "NumberChecking = dword:1\nNumberCheckingFile = sz:\"b.txt\"");
    EXPECT_EQ(a.layer()->NumberChecking, 1u);
    EXPECT_EQ(b.layer()->NumberChecking, 1u);
    EXPECT_TRUE(traced("ReadNumberCheckFile called twice"));
    ASSERT_EQ(numberCheckCount(), 1u);
    EXPECT_STREQ(numberCheckEntry(0)->number.number, "111");
    // The table stays while one adapter still uses it.
    ends_.erase(ends_.begin());
    // The adapter that read the file is gone, but the table isn't tied to it; only when the last
    // user goes is it freed.
    EXPECT_EQ(numberCheckCount(), 1u);
    ends_.clear();
    EXPECT_EQ(numberCheckCount(), 0u);
}

} // namespace
