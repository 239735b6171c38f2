// The record parser: record lengths, old and new forms, sequence reports, the
// filters, the line head and the payload printers by kind.
#include "trace_test_util.h"

using namespace tracetest;

namespace {

class ParserTest : public TraceTest {};

const uint64_t kTen = fileTimeAt(10, 0, 0);

} // namespace

TEST_F(ParserTest, ShortBufferPrintsNothingAndKeepsItsBytes) {
    // One byte less than the 20 that stand before a record's data. Not even the size can be relied
    // on yet, so the bytes are left for the next call.
    std::vector<uint8_t> buf(19, 0xAA);
    uint32_t left = 0;
    EXPECT_EQ(parse(buf, &left), "");
    EXPECT_EQ(left, 19u);
}

struct LengthCase {
    // The data and the 20 bytes before it, rounded up to a multiple of 8: 4 + 20 is 24 as it
    // stands, 5 + 20 is 25 and takes 32.
    size_t size;
    uint32_t occupies;
};

TEST_F(ParserTest, RecordLengthsAreRoundedToEightBytes) {
    // 2156 is the longest data allowed. With it a record has 2176 bytes, as it has with 2153.
    const LengthCase cases[] = {{0, 24}, {4, 24}, {5, 32}, {2153, 2176}, {2156, 2176}};
    for (const auto& c : cases) {
        std::vector<uint8_t> buf;
        std::vector<uint8_t> data(c.size, 'a');
        addRecord(buf, kTen, 1, type(1, 1), 0, data.data(), data.size());
        ASSERT_EQ(buf.size(), c.occupies) << c.size;
        // A second record cut short stays for the next call, moved to the start.
        std::vector<uint8_t> second;
        addText(second, kTen, 2, type(1, 1), 0, "tail");
        // 21 bytes hold the whole head but not the data, so the parser can read the length and
        // must still wait.
        buf.insert(buf.end(), second.begin(), second.begin() + 21);
        uint32_t count = uint32_t(buf.size());
        // Called directly, because the test looks at what is left in the buffer: the 21 bytes have
        // to be at its start, where a caller can append the rest.
        parseTraceBuffer(buf.data(), &count);
        EXPECT_EQ(count, 21u) << c.size;
        EXPECT_EQ(std::memcmp(buf.data(), second.data(), 21), 0);
        std::string out = output();
        EXPECT_EQ(out, "10:00:00.000 L  1 " + std::string(c.size, 'a') + "\n") << c.size;
    }
}

TEST_F(ParserTest, OversizedRecordStopsTheProgram) {
    std::vector<uint8_t> buf(2200, 0);
    // One data byte above the limit: 2157 + 20 = 2177, rounded up to 2184. The buffer is long
    // enough for it, so the record is refused for its size alone.
    dbgrec::DebugEntryHeader h{kTen, 2157, 0xFFFF, 5, type(1, 1), 0};
    std::memcpy(buf.data(), &h, sizeof h);
    EXPECT_EXIT(parse(buf), testing::ExitedWithCode(1), "Zorvath: corrupted input, msg_id 5 / size 2184");
    std::vector<uint8_t> old;
    // The old form has 24 bytes before its data, so its limit is 2152. One more gives 2153 + 24 =
    // 2177 and again 2184.
    std::vector<uint8_t> data(2153, 'x');
    addOld(old, kTen, 6, type(1, 1), 0, data.data(), 2153);
    EXPECT_EXIT(parse(old), testing::ExitedWithCode(1), "corrupted input \\(old\\), msg_id 6 / size 2184");
}

TEST_F(ParserTest, OldFormIsConvertedAndPrintedLikeTheNewForm) {
    std::vector<uint8_t> data(2152, 'o');
    data[100] = 0; // text ends at its first NUL
    std::vector<uint8_t> oldBuf, newBuf;
    addOld(oldBuf, kTen, 4, type(1, 1), 0, data.data(), 2152);
    EXPECT_EQ(oldBuf.size(), 2176u);
    addRecord(newBuf, kTen, 4, type(1, 1), 0, data.data(), 2152);
    std::string fromOld = parse(oldBuf);
    // The second parse has to start from the same state as the first, without its last time and
    // last number.
    parserState() = ParserState{};
    EXPECT_EQ(fromOld, parse(newBuf));
    EXPECT_EQ(fromOld, "10:00:00.000 L  4 " + std::string(100, 'o') + "\n");
}

struct SequenceCase {
    const char* what;
    std::vector<uint32_t> sequences;
    std::string expected; // sequence reports only
};

TEST_F(ParserTest, SequenceReports) {
    // The check starts from 0, so a first record 7 reports 1 to 6. A repeated number is silent, a
    // jump from 8 to 12 reports 9 to 11, and a lower number is a mismatch given as the last number
    // and the new one.
    const SequenceCase cases[] = {
        {"repeat and gap", {7, 8, 8, 12}, "==> missing sequence 1 - 6\n==> missing sequence 9 - 11\n"},
        {"out of order", {1, 12, 10}, "==> missing sequence 2 - 11\nZorvath: sequence mismatch 12 / 10\n"},
        {"first record 500", {500}, "==> missing sequence 1 - 499\n"},
        {"in order", {1, 2, 3}, ""},
        // The highest number repeated is no gap: nothing comes between it and itself.
        {"repeat at the top", {0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF}, "==> missing sequence 1 - 4294967293\n"},
    };
    settings().debugMask = 0; // records filtered out still take part in the sequence check
    for (const auto& c : cases) {
        parserState() = ParserState{};
        std::vector<uint8_t> buf;
        for (uint32_t s : c.sequences)
            addText(buf, kTen, 1, type(1, 3), s, "x");
        EXPECT_EQ(parse(buf), c.expected) << c.what;
    }
}

TEST_F(ParserTest, TextAndMaskRecordsTakeNoPartInTheSequenceCheck) {
    std::vector<uint8_t> buf;
    // Had the numbers 100 and 1 counted, the list text would have reported 6 to 99 as a gap and
    // the mask record a mismatch. Number 6 follows 5 without a report only because both were left
    // out.
    addText(buf, kTen, 1, type(1, 3), 5, "a");
    addText(buf, kTen, 1, type(1, 1), 100, "list");
    uint32_t mask = 0x83;
    addRecord(buf, kTen, 1, type(1, 2), 1, &mask, 4);
    addText(buf, kTen, 1, type(1, 3), 6, "b");
    EXPECT_EQ(parse(buf), "==> missing sequence 1 - 4\n10:00:00.000 L  1 a\n10:00:00.000 L  1 list\n"
                          "10:00:00.000 L  1 active debug flags 0x00000083\n10:00:00.000 L  1 b\n");
    EXPECT_EQ(parserState().lastSequence, 6u);
}

TEST_F(ParserTest, PauseSeparatorAndMidnight) {
    std::vector<uint8_t> buf;
    // Steps of 5 seconds bring no separator, while the 10 seconds between a and b in the second
    // buffer do.
    addText(buf, fileTimeAt(9, 59, 50), 1, type(1, 1), 0, "a");
    addText(buf, fileTimeAt(9, 59, 55), 1, type(1, 1), 0, "b");
    addText(buf, fileTimeAt(10, 0, 0), 1, type(1, 1), 0, "c");
    EXPECT_EQ(parse(buf), " 9:59:50.000 L  1 a\n 9:59:55.000 L  1 b\n10:00:00.000 L  1 c\n");
    parserState() = ParserState{};
    buf.clear();
    addText(buf, fileTimeAt(9, 59, 50), 1, type(1, 1), 0, "a");
    addText(buf, fileTimeAt(10, 0, 0), 1, type(1, 1), 0, "b");
    addText(buf, fileTimeAt(23, 59, 59, 5), 1, type(1, 1), 0, "c");
    // The time of d is lower than that of c, as after midnight. This must not be taken for a
    // pause, so no separator stands before it.
    addText(buf, fileTimeAt(0, 0, 2), 1, type(1, 1), 0, "d");
    EXPECT_EQ(parse(buf), " 9:59:50.000 L  1 a\n--\n10:00:00.000 L  1 b\n--\n23:59:59.005 L  1 c\n"
                          " 0:00:02.000 L  1 d\n");
}

TEST_F(ParserTest, RelativeTimesShowSecondsWithinTheHour) {
    std::vector<uint8_t> buf;
    // Small times count milliseconds from a start and have no time of day. The middle field is the
    // seconds within the hour: 2 * 60 + 3 = 123, printed as 0123.
    addText(buf, 3723456, 7, type(2, 1), 0, "rel"); // 1 h 2 min 3.456 s
    addText(buf, 10, 7, type(2, 1), 0, "early");
    EXPECT_EQ(parse(buf), "   1:0123:456 F  7 rel\n   0:0000:010 F  7 early\n");
}

TEST_F(ParserTest, TimeWindow) {
    // An end hour without minutes includes the whole hour, so 17:59 passes and 18:00 does not. A
    // relative time has no place in the window and is printed. The first record is dropped and
    // does not count for the pause either: a minute lies between it and "start", yet no separator
    // is printed.
    parseTimeWindow("8-17");
    std::vector<uint8_t> buf;
    addText(buf, fileTimeAt(7, 59, 0), 1, type(1, 1), 0, "before");
    addText(buf, fileTimeAt(8, 0, 0), 1, type(1, 1), 0, "start");
    addText(buf, fileTimeAt(17, 59, 0), 1, type(1, 1), 0, "last");
    addText(buf, fileTimeAt(18, 0, 0), 1, type(1, 1), 0, "after");
    addText(buf, 5000, 1, type(1, 1), 0, "relative");
    EXPECT_EQ(parse(buf),
              " 8:00:00.000 L  1 start\n--\n17:59:00.000 L  1 last\n   0:0005:000 L  1 relative\n");
}

TEST_F(ParserTest, ProcessorDriverAndMaskFilters) {
    // A record that names no processor passes this filter and is printed without a processor
    // number.
    settings().processor = 1;
    std::vector<uint8_t> buf;
    addText(buf, kTen, 1, type(1, 1), 0, "none");
    addText(buf, kTen, 1, type(1, 1, 1), 0, "one");
    addText(buf, kTen, 1, type(1, 1, 2), 0, "two");
    EXPECT_EQ(parse(buf), "10:00:00.000 L  1 none\n10:00:00.000 1 L  1 one\n");
    resetSettings();
    settings().driverId = 3;
    // The bit is the class index, one less than the class: class 28 passes by bit 27. Class 1
    // needs bit 0 and is dropped, and the second record has the right class but the wrong driver.
    settings().debugMask = 1u << 13 | 1u << 27;
    buf.clear();
    addText(buf, kTen, 3, type(1, 1), 0, "class L filtered");
    addText(buf, kTen, 4, type(28, 1), 0, "other driver");
    addText(buf, kTen, 3, type(28, 1), 0, "class 3");
    EXPECT_EQ(parse(buf), "10:00:00.000 3  3 class 3\n");
}

TEST_F(ParserTest, LevelLetters) {
    // The argument is the index from 0, so class 1 prints L. Some indexes, such as 5, have only a
    // blank.
    const std::pair<int, char> cases[] = {{0, 'L'},  {1, 'F'},  {4, 'X'}, {13, 'B'},
                                          {20, 'x'}, {24, '0'}, {5, ' '}};
    for (auto [index, letter] : cases)
        EXPECT_EQ(levelLetter(index), letter) << index;
}

TEST_F(ParserTest, AdapterLogRecordsPassByTheBitOfTheirEventCode) {
    struct Case {
        uint8_t code;
        uint32_t bit;
    };
    // For these records the first data byte picks the mask bit, and the class does not: class 5
    // would be bit 4, which no row uses.
    const Case table[] = {{1, 20}, {2, 21}, {3, 18},  {22, 18}, {6, 19}, {15, 19},
                          {9, 2},  {20, 0}, {23, 24}, {0, 3},   {24, 3}};
    for (const auto& c : table) {
        EXPECT_EQ(xlogFilterBit(c.code), 1u << c.bit) << int(c.code);
        resetSettings();
        // First the one bit alone lets the record through, then all bits but that one stop it.
        // Together they show that no other bit plays a part.
        settings().debugMask = 1u << c.bit;
        std::vector<uint8_t> buf;
        uint8_t data[3] = {c.code, 0, 0x55};
        addRecord(buf, kTen, 2, type(5, 4), 1, data, 3);
        std::string out = parse(buf);
        EXPECT_EQ(out.rfind("10:00:00.000 B  2 ", 0), 0u) << int(c.code) << out;
        resetSettings();
        settings().debugMask = ~(1u << c.bit);
        EXPECT_EQ(parse(buf), "") << int(c.code);
    }
}

TEST_F(ParserTest, TokensAreExpandedInKindThree) {
    std::vector<uint8_t> buf;
    // The backquotes go with the token, and so does the underscore that ends the OID number.
    addText(buf, kTen, 1, type(1, 3), 1, "Line 3 ==> `CST_0x100` OID_0x0001010C_ done");
    EXPECT_EQ(parse(buf), "10:00:00.000 L  1 Line 3 ==> LINE_CALL_STATE__CONNECTED OID_GEN_VENDOR_ID done\n");
}

TEST_F(ParserTest, BadClassAndKindSkipOneRecordAndKeepInStep) {
    std::vector<uint8_t> buf;
    // Classes run from 1 to 32. A class outside them is reported on stderr with its message type
    // in hex, 33 being 0x21, whereas an unknown kind gets a line in the output. In each case the
    // parser steps on by the record's length, or the last record would not be read at its start.
    addText(buf, kTen, 1, type(0, 1), 0, "class zero");
    addText(buf, kTen, 1, type(33, 1), 0, "class 33");
    addText(buf, kTen, 1, type(1, 9), 1, "kind nine");
    addText(buf, kTen, 1, type(1, 1), 0, "good");
    testing::internal::CaptureStderr();
    std::string out = parse(buf);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Zorvath: corrupted input, msgType 0001\nZorvath: corrupted input, msgType 2101\n");
    EXPECT_EQ(out, "10:00:00.000 L  1 unknown message type 0x109, fatal happens !\n10:00:00.000 L  1 good\n");
}

TEST_F(ParserTest, BinaryRecordsGoToTheirDecoders) {
    // Each kind-4 class reaches a decoder that prints something behind the line head.
    const std::pair<int, char> cases[] = {{5, 'B'}, {6, 'B'}, {14, 'B'}, {3, 'E'}};
    for (auto [cls, letter] : cases) {
        std::vector<uint8_t> buf;
        uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        addRecord(buf, kTen, 9, type(cls, 4), 1, data, sizeof data);
        parserState() = ParserState{};
        std::string out = parse(buf);
        std::string head = std::string("10:00:00.000 ") + letter + "  9 ";
        EXPECT_EQ(out.rfind(head, 0), 0u) << cls << out;
        // More than the head and the newline, so the decoder did print something. What it prints
        // is left open.
        EXPECT_GT(out.size(), head.size() + 1) << cls;
    }
}
