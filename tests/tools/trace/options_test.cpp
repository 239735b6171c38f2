// The command line: option words, arguments and their limits.
#include "trace_test_util.h"

using namespace tracetest;

namespace {

class OptionsTest : public TraceTest {
  protected:
    bool parseWords(std::vector<std::string> words) {
        // Each call starts from fresh settings, so no case sees the options of the one before.
        resetSettings();
        // parseOptions gets the words as a program does, with its name first. The insertion comes
        // before the pointers are taken, because it may move the strings. The vector is a by-value
        // copy that outlives the call.
        words.insert(words.begin(), "zorvath");
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        return parseOptions(int(argv.size()), argv.data());
    }
};

} // namespace

TEST_F(OptionsTest, MalformedWordsAreRefused) {
    // In order: an unknown letter, a word with no option sign, a sign alone, the beginning of
    // -vsig which does not count as the whole word, and an argument behind an option that takes
    // none.
    const std::vector<std::vector<std::string>> bad = {{"-x"}, {"p"}, {"-"}, {"-v"}, {"-p", "file"}};
    for (const auto& w : bad)
        EXPECT_FALSE(parseWords(w)) << w[0];
    // A slash works as the option sign too, and upper and lower case are alike.
    EXPECT_TRUE(parseWords({"/P"}));
    EXPECT_TRUE(settings().poll);
    EXPECT_TRUE(parseWords({"-LIST"}));
    EXPECT_TRUE(settings().list);
}

TEST_F(OptionsTest, NumbersAndTheirLimits) {
    struct Case {
        std::vector<std::string> words;
        // A pointer to member lets one table check a different setting in each row.
        uint32_t TraceSettings::*field;
        uint32_t expected;
    };
    // Values outside the limits are moved to the nearest limit. For -w the result is 256 times the
    // argument: 0x200 is 512 and gives 131072, while 1 would give 256 and is raised to 32768. A
    // leading 0 makes a number octal, so 010000 is 4096. The order of words matters for -moni,
    // which sets the period to 100: a later -s 500 wins, an earlier one is lost. The number after
    // -m goes to debugMask, but to maskValue when -d is given.
    const Case cases[] = {
        {{"-w", "1"}, &TraceSettings::wrapSize, 32768},
        {{"-w", "2000000"}, &TraceSettings::wrapSize, 268435456},
        {{"-w", "0x200"}, &TraceSettings::wrapSize, 0x20000},
        {{"-t", "100"}, &TraceSettings::copyLimit, 256},
        {{"-t", "99999999"}, &TraceSettings::copyLimit, 0x400000},
        {{"-t", "010000"}, &TraceSettings::copyLimit, 010000},
        {{"-s", "5"}, &TraceSettings::period, 100},
        {{"-s", "500"}, &TraceSettings::period, 500},
        {{"-moni", "-s", "500"}, &TraceSettings::period, 500},
        {{"-s", "500", "-moni"}, &TraceSettings::period, 100},
        {{"-b", "9"}, &TraceSettings::extraPending, 7},
        {{"-b", "0"}, &TraceSettings::extraPending, 0},
        {{"-d", "3", "-m", "0xFFFFFFFF"}, &TraceSettings::maskValue, 0x7FFFFFFF},
        {{"-m", "0x10"}, &TraceSettings::debugMask, 0x10},
        {{"-o"}, &TraceSettings::wrapSize, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parseWords(c.words)) << c.words[0];
        // The -o case has a single word, so the second is printed only where there is one.
        EXPECT_EQ(settings().*c.field, c.expected)
            << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    }
    ASSERT_TRUE(parseWords({"-o"}));
    EXPECT_FALSE(settings().haveRawFileName);
}

// A number beyond 32 bits reads as the largest unsigned number, not as its
// low 32 bits: -w 4294967296 is the largest wrap size, not the smallest.
TEST_F(OptionsTest, NumbersBeyondThirtyTwoBitsReadAsTheLargest) {
    struct Case {
        std::vector<std::string> words;
        uint32_t TraceSettings::*field;
        uint32_t expected;
    };
    // The low 32 bits of these numbers would look like ordinary input: 4294967396 is 2^32 + 100
    // and would pass as a period of 100. The period has no upper limit, so it shows the largest
    // number itself, while the other rows show the limit of their option. The last number does not
    // even fit 64 bits.
    const Case cases[] = {
        {{"-w", "4294967296"}, &TraceSettings::wrapSize, 268435456},
        {{"-t", "0x100000000"}, &TraceSettings::copyLimit, 0x400000},
        {{"-s", "4294967396"}, &TraceSettings::period, 0xFFFFFFFF},
        {{"-b", "4294967296"}, &TraceSettings::extraPending, 7},
        {{"-d", "3", "-m", "0x100000010"}, &TraceSettings::maskValue, 0x7FFFFFFF},
        {{"-w", "99999999999999999999999"}, &TraceSettings::wrapSize, 268435456},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parseWords(c.words)) << c.words[0];
        EXPECT_EQ(settings().*c.field, c.expected) << c.words[0] << " " << c.words[1];
    }
}

TEST_F(OptionsTest, ProcessorOutOfRangeIsIgnored) {
    testing::internal::CaptureStderr();
    ASSERT_TRUE(parseWords({"-proc", "9"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Zorvath: processor argument out of range, ignored\n");
    // The bad number does not refuse the command line. It leaves the processor at -1, the value it
    // has when none is chosen.
    EXPECT_EQ(settings().processor, -1);
    ASSERT_TRUE(parseWords({"-proc", "3"}));
    EXPECT_EQ(settings().processor, 3);
}

TEST_F(OptionsTest, TimeWindows) {
    struct Case {
        const char* arg;
        uint16_t sh, sm, eh, em;
    };
    // A part left out is filled so that the window is as wide as possible: the start gets 0:00,
    // the end 23:59, and an end hour without minutes runs to minute 59. An hour or minute out of
    // range is taken as 0 and the rest of the argument still counts, so 25:10 becomes 0:10 and
    // 9:75 becomes 9:00.
    const Case cases[] = {
        {"8-17", 8, 0, 17, 59},  {"-12", 0, 0, 12, 59},      {"25:10-17", 0, 10, 17, 59},
        {"9:30", 9, 30, 23, 59}, {"9:75-10:5", 9, 0, 10, 5}, {"7-", 7, 0, 23, 59},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(parseWords({"-time", c.arg})) << c.arg;
        const TraceSettings& s = settings();
        EXPECT_EQ(s.timeStartHour, c.sh) << c.arg;
        EXPECT_EQ(s.timeStartMinute, c.sm) << c.arg;
        EXPECT_EQ(s.timeEndHour, c.eh) << c.arg;
        EXPECT_EQ(s.timeEndMinute, c.em) << c.arg;
    }
}

TEST_F(OptionsTest, OptionalArgumentsAndFlags) {
    // The word after -i begins with an option sign, so it is read as the next option and not as a
    // file name.
    ASSERT_TRUE(parseWords({"-i", "-proc", "1"}));
    EXPECT_TRUE(settings().replay);
    EXPECT_FALSE(settings().haveReplayFile);
    ASSERT_TRUE(parseWords({"-i", "trace.3", "-o", "out"}));
    EXPECT_EQ(settings().replayFile, "trace.3");
    EXPECT_EQ(settings().rawFileName, "out");
    ASSERT_TRUE(parseWords({"-a", "dump.bin", "-c", "-q", "-vsig", "-debug"}));
    EXPECT_EQ(settings().dumpFile, "dump.bin");
    EXPECT_TRUE(settings().compact);
    EXPECT_TRUE(settings().decodeFacilities);
    EXPECT_EQ(settings().sigFlags, 1u);
    // The flags for the decoders have to arrive in decoderSettings() as well as in settings().
    EXPECT_TRUE(decoderSettings().compactBData);
    EXPECT_TRUE(decoderSettings().decodeFacilities);
    EXPECT_EQ(decoderSettings().sigFlags, 1u);
    // As with -i, the argument of -m is optional: -d follows, so the mask is wanted but has no
    // value, and the 4 belongs to -d.
    ASSERT_TRUE(parseWords({"-m", "-d", "4"}));
    EXPECT_TRUE(settings().mask);
    EXPECT_FALSE(settings().haveMaskValue);
    EXPECT_EQ(settings().driverId, 4);
    ASSERT_TRUE(parseWords({"-p", "-r", "tag", "-moni", "-l"}));
    EXPECT_TRUE(settings().monitor);
    EXPECT_EQ(settings().remarkTag, "tag");
}
