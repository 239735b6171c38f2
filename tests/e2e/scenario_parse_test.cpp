// The scenario parser: a complete scenario in every statement form, the
// embedded default and the examples parse; faulty files fail with the line
// and the reason, and nothing of them is taken.
#include "lab/scenario.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

// The raw string keeps its backslashes, so \n, \" and the '#' reach the parser exactly as a
// scenario file would hold them. EveryStatementForm reads the result back by position, so adding,
// removing or moving a statement here shifts the indexes and counts asserted there. The mixed time
// forms are deliberate: "+" times build on the action before, plain ones count from the start.
const char* const kFull = R"(# every statement
scenario "full form"
machine A
  adapter 0 card 12 controllers 1 lines 2 number 100 number 101
  value Logging = dword:4            # adapter key
  vendor NumberCheckingSubPath = sz:"nc # file.txt"
  file nc.txt "100\n; comment \"quoted\"\n"
  answer accept
machine B-2
  adapter 3 card 13 controllers 4 lines 8 number 200
wire A.0 B-2.3
halt with-calls
at 100ms call c1 A 200
at +1.5s accept c1
at 2s    send c1 B-2 3x1536
at +0ms  expect c1 bytes A >= 10
at 2s    pull-cable A.0
at 2s    plug-cable A.0
at 2s    trap B-2.3
at 2s    refuse c1
at 3s    hangup c1 B-2
at 3s    hangup c1 both
at 3s    frame c1 A "ff03 c029 01 01 0007 020300"
at 3s    busy 200 on
at 3s    no-answer 200 1.5s
expect c1 idle
expect trace A "text with blanks"
expect no-trace B-2 "TRAP"
)";

// Parses kFull once and then checks the scenario piece by piece, from machines and wires through
// the timed actions to the final expectations. Actions are looked up by their place in the text:
// index 0 is the call, 3 the expect, 8 and 9 the two hangups, 12 the no-answer.
TEST(ScenarioParse, EveryStatementForm) {
    lab::Scenario sc;
    std::string err;
    // ASSERT rather than EXPECT, because the checks below index into vectors that a failed parse
    // may have left empty; the streamed err then shows the parser's own reason.
    ASSERT_TRUE(lab::parseScenario(kFull, &sc, &err)) << err;
    EXPECT_EQ(sc.title, "full form");
    ASSERT_EQ(sc.machines.size(), 2u);
    const auto& a = sc.machines[0];
    EXPECT_EQ(a.answer, lab::Answer::Accept);
    ASSERT_EQ(a.adapters.size(), 1u);
    EXPECT_EQ(a.adapters[0].cardType, 12u);
    EXPECT_EQ(a.adapters[0].numbers, (std::vector<std::string>{"100", "101"}));
    // Both "value" and "vendor" statements land in the one values list of their adapter, in the
    // order written; the vendor flag is what tells them apart.
    ASSERT_EQ(a.adapters[0].values.size(), 2u);
    EXPECT_FALSE(a.adapters[0].values[0].vendor);
    // The blanks and the comment behind dword:4 in kFull are not part of the value.
    EXPECT_EQ(a.adapters[0].values[0].value, "dword:4");
    // A '#' inside the quoted fixture value is part of the value.
    EXPECT_EQ(a.adapters[0].values[1].value, "sz:\"nc # file.txt\"");
    // The text of a file statement is unescaped and loses its outer quotes, unlike the sz: value
    // above, which keeps its quotes as written. Here the two characters \n became a line break and
    // \" a plain quote.
    EXPECT_EQ(a.files.at("nc.txt"), "100\n; comment \"quoted\"\n");
    // Index 0 is the place in the list, not the adapter number: machine B-2 declares a single
    // adapter, numbered 3, and it sits at adapters[0].
    EXPECT_EQ(sc.machines[1].adapters[0].controllers, 4u);
    ASSERT_EQ(sc.wires.size(), 1u);
    EXPECT_TRUE(sc.haltWithCalls);
    // A wire is a pair of ends, [0] the first one written and [1] the second. "B-2.3" splits at
    // the dot into machine B-2 and adapter 3, so a hyphen in a machine name does no harm.
    EXPECT_EQ(sc.wires[0][1].machine, "B-2");
    EXPECT_EQ(sc.wires[0][1].adapter, 3u);
    // The 13 lines of kFull that begin with "at". The three "expect" lines without a time are not
    // counted here but go to finalExpectations.
    ASSERT_EQ(sc.actions.size(), 13u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Call);
    EXPECT_EQ(sc.actions[0].number, "200");
    EXPECT_EQ(sc.actions[1].timeMs, 1600u); // +1.5s after 100ms
    // "3x1536" is three frames of 1536 bytes, the largest size send accepts; the fault table has
    // 1537 refused.
    EXPECT_EQ(sc.actions[2].frames, 3u);
    EXPECT_EQ(sc.actions[2].frameBytes, 1536u);
    EXPECT_EQ(sc.actions[3].kind, lab::ActionKind::Expect);
    // A timed expect is an action that carries its expectation inside it. "bytes A >= 10" becomes
    // the kind BytesAtLeast with the bound 10 in bytes.
    EXPECT_EQ(sc.actions[3].expect.kind, lab::ExpectKind::BytesAtLeast);
    EXPECT_EQ(sc.actions[3].expect.bytes, 10u);
    EXPECT_EQ(sc.actions[8].kind, lab::ActionKind::Hangup);
    // "hangup c1 both" sets a flag instead of naming a machine; the hangup at index 8 names B-2.
    EXPECT_TRUE(sc.actions[9].bothEnds);
    EXPECT_EQ(sc.actions[10].kind, lab::ActionKind::Frame);
    // Blanks between the hex pairs are dropped: "ff03 c029 01 01 0007 020300" gives 11 bytes. A
    // blank inside a pair, as in "f f", is a fault covered by kCases.
    EXPECT_EQ(sc.actions[10].bytes, (std::vector<uint8_t>{0xFF, 0x03, 0xC0, 0x29, 1, 1, 0, 7, 2, 3, 0}));
    EXPECT_EQ(sc.actions[11].kind, lab::ActionKind::Busy);
    EXPECT_TRUE(sc.actions[11].on);
    EXPECT_EQ(sc.actions[12].kind, lab::ActionKind::NoAnswer);
    // The duration of no-answer is held in ms, apart from timeMs, so 1.5s gives 1500 while the
    // action itself stays at 3000.
    EXPECT_EQ(sc.actions[12].ms, 1500u);
    // The end is the time of the last actions, 3s. The 1500 ms of no-answer do not push it to
    // 4500; the read of a serial port does extend it, as SerialPorts checks.
    EXPECT_EQ(sc.endMs(), 3000u);
    ASSERT_EQ(sc.finalExpectations.size(), 3u);
    // The quotes go and the blanks between the words stay, so a trace text can hold several words.
    EXPECT_EQ(sc.finalExpectations[1].text, "text with blanks");
    EXPECT_EQ(sc.finalExpectations[2].kind, lab::ExpectKind::TraceLacks);
}

// Parses the embedded scenario and then each .lab file of the source tree's scenario folder, so a
// change of the grammar that breaks a shipped example shows up here. It needs TELBRIX_SOURCE_DIR
// in the environment and fails without it.
TEST(ScenarioParse, DefaultAndExamplesParse) {
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(lab::kDefaultScenario, &sc, &err)) << err;
    EXPECT_EQ(sc.machines.size(), 2u);
    const char* src = std::getenv("TELBRIX_SOURCE_DIR");
    // Has to stop the test: building a std::string from a null pointer further down would be
    // undefined behaviour.
    ASSERT_NE(src, nullptr);
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(std::string(src) + "/lab/scenarios")) {
        // Other files in the folder are passed over and do not count towards n.
        if (e.path().extension() != ".lab") continue;
        ++n;
        // EXPECT keeps the loop going after a bad file, so one run reports the faults of the
        // remaining examples too. The same sc is filled again for each file.
        EXPECT_TRUE(lab::loadScenarioFile(e.path().string(), &sc, &err)) << err;
    }
    // Without a lower bound the loop would also pass on a folder holding no scenarios. Removing
    // examples until fewer than seven are left means lowering this number.
    EXPECT_GE(n, 7);
}

// One faulty scenario and the exact error it must give. Both pointers are borrowed: text points
// into a string of kCases or a literal, so what it points to has to outlive the test run.
struct Bad {
    const char* text;
    const char* error;
};

// Adds nothing to the gtest base; it exists to carry a Bad as the parameter, so that one test body
// runs once for each row of kBad.
class ScenarioFaults : public testing::TestWithParam<Bad> {};

// The optional word behind the machine sets whenDelivered, and a hangup without it leaves the flag
// false. The two hangups differ in nothing but their time and that word.
TEST(ScenarioParse, HangupWhenDelivered) {
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario("machine A\n adapter 0 card 12 number 1\nmachine B\n adapter 0 card 12 number 2\n"
                                   "at 1s call c1 A 2\nat 2s hangup c1 A when-delivered\nat 3s hangup c1 A\n",
                                   &sc, &err))
        << err;
    ASSERT_EQ(sc.actions.size(), 3u);
    EXPECT_TRUE(sc.actions[1].whenDelivered);
    EXPECT_FALSE(sc.actions[2].whenDelivered);
}

// Compares the whole message, not a part of it, so rewording an error in the parser means changing
// the table as well. The line number is part of what is checked.
TEST_P(ScenarioFaults, FailWithLineAndReason) {
    lab::Scenario sc;
    std::string err;
    EXPECT_FALSE(lab::parseScenario(GetParam().text, &sc, &err));
    EXPECT_EQ(err, GetParam().error);
}

const char* const kM = "machine A\n adapter 0 card 12 number 1\nmachine B\n adapter 0 card 12 number 2\n";

// Returns a new string with the tail set behind kM. The tails supply their own line ends.
std::string with(const char* tail) {
    return std::string(kM) + tail;
}

// Holds the texts that kBad points into. It must stay above kBad: objects of one source file are
// initialised in the order they are defined, and kBad takes c_str() of these strings while it is
// built. Rows are matched by index, so a new case belongs at the end, or the indexes behind it in
// kBad have to move.
const std::string kCases[] = {
    with("at 1s call c1 A 2\nat 0s expect c1 idle\n"),
    with("at 1s call c1 A 2\nat 2s call c1 B 1\n"),
    with("at 1s hangup c9 A\n"),
    with("at 1s call c1 C 2\n"),
    with("at 1s trap A\n"),
    with("at 1s trap A.5\n"),
    with("at 1s call c1 A 2\nat 2s send c1 A 0x100\n"),
    with("at 1s call c1 A 2\nat 2s send c1 A 1x1537\n"),
    with("at 1.2345s expect trace A \"x\"\n"),
    with("at 1s expect trace A \"unterminated\n"),
    with("at 25h expect trace A \"x\"\n"),
    with("at 1s call c1 A 2\nmachine C\n"),
    with("frobnicate\n"),
    "machine A\n adapter 0 card 12\n adapter 0 card 13\n",
    "machine A\n adapter 0 card 119\n",
    "machine A\n adapter 0 card 12 lines 121\n",
    "machine A\n file ../escape \"x\"\n",
    "machine A\n value Logging dword:1\n",
    "machine A\n adapter 0 card 12\n vendor Bad/Name = dword:1\n",
    "machine A\nmachine A\n",
    "adapter 0 card 12\n",
    "scenario \"only a title\"\n",
    with("at 1s call c1 A 12a\n"),
    with("wire A.0 A.0\n"),
    with("at 1s call c1 A 2\nat 2s frame c1 A \"ff0\"\n"),
    with("at 1s call c1 A 2\nat 2s frame c1 A \"f f\"\n"),
    with("at 1s call c1 A 2\nat 2s frame c1 A \"\"\n"),
    with("at 1s busy 200 maybe\n"),
    with("at 1s no-answer 200 soon\n"),
    with("halt now\n"),
    with("at 1s call c1 A 2 channels 0\n"),
    with("at 1s call c1 A 2 lines 2\n"),
    with("at 1s call c1 A 2\nat 2s send c1 A 1x1\n"),
    with("at 1s call c1 A 2\nat 2s send c1 A 3x4\n"),
    with("at 1s call c1 A 2\nat 2s hangup c1 both when-delivered\n"),
    with("at 1s call c1 A 2\nat 2s hangup c1 A later\n"),
};

// Pairs each text with its message by index. Some rows also fix which check wins: case 17 lacks
// both an adapter and the "=", and the missing adapter is what gets reported. Case 21 has no line
// number, since a scenario without a machine is a fault of the whole text. Cases 6 and 32 show
// that a count of 0 and a frame below 5 bytes give different messages.
const Bad kBad[] = {
    {kCases[0].c_str(), "line 6: time goes back (the previous action is at 1000ms)"},
    {kCases[1].c_str(), "line 6: call c1 placed twice"},
    {kCases[2].c_str(), "line 5: unknown call \"c9\""},
    {kCases[3].c_str(), "line 5: unknown machine \"C\""},
    {kCases[4].c_str(), "line 5: \"A\" names no adapter (write <machine>.<adapter>)"},
    {kCases[5].c_str(), "line 5: machine A has no adapter 5"},
    {kCases[6].c_str(), "line 6: frames are <count>x<bytes>, 1 to 100000 frames of 5 to 1536 bytes"},
    {kCases[7].c_str(), "line 6: frames are <count>x<bytes>, 1 to 100000 frames of 5 to 1536 bytes"},
    {kCases[8].c_str(), "line 5: bad time \"1.2345s\" (e.g. 1500ms, 2s, +500ms)"},
    {kCases[9].c_str(), "line 5: unterminated quote"},
    {kCases[10].c_str(), "line 5: bad time \"25h\" (e.g. 1500ms, 2s, +500ms)"},
    {kCases[11].c_str(), "line 6: machines come before wires and actions"},
    {kCases[12].c_str(), "line 5: unknown statement \"frobnicate\""},
    {kCases[13].c_str(), "line 3: adapter 0 given twice on machine A"},
    {kCases[14].c_str(), "line 2: card type must be 0 to 118"},
    {kCases[15].c_str(), "line 2: lines must be 1 to 120"},
    {kCases[16].c_str(), "line 2: file takes a plain file name and a quoted text"},
    {kCases[17].c_str(), "line 2: \"value\" before any adapter"},
    {kCases[18].c_str(), "line 3: bad value name \"Bad/Name\""},
    {kCases[19].c_str(), "line 2: machine A given twice"},
    {kCases[20].c_str(), "line 1: \"adapter\" belongs to a machine"},
    {kCases[21].c_str(), "no machine"},
    {kCases[22].c_str(), "line 5: bad number \"12a\""},
    {kCases[23].c_str(), "line 5: A.0 wired twice"},
    {kCases[24].c_str(), "line 6: a frame is 1 to 1536 bytes in hex pairs"},
    {kCases[25].c_str(), "line 6: a frame is 1 to 1536 bytes in hex pairs"},
    {kCases[26].c_str(), "line 6: a frame is 1 to 1536 bytes in hex pairs"},
    {kCases[27].c_str(), "line 5: busy takes <number> on|off"},
    {kCases[28].c_str(), "line 5: bad time \"soon\""},
    {kCases[29].c_str(), "line 5: halt takes with-calls or with-ports"},
    {kCases[30].c_str(), "line 5: channels are 1 to 120"},
    {kCases[31].c_str(), "line 5: call takes <call> <machine>[.<adapter>] <number> [channels <n>]"},
    {kCases[32].c_str(), "line 6: a frame of 1 byte(s) cannot hold the PPP header and an IP byte: send takes 5 to 1536 bytes a frame (frame sends shorter ones as given)"},
    {kCases[33].c_str(), "line 6: a frame of 4 byte(s) cannot hold the PPP header and an IP byte: send takes 5 to 1536 bytes a frame (frame sends shorter ones as given)"},
    {kCases[34].c_str(), "line 6: hangup takes <call> <machine> [when-delivered] | <call> both"},
    {kCases[35].c_str(), "line 6: hangup takes <call> <machine> [when-delivered] | <call> both"},
};

// Checks the channels option of a call and the names it creates. A call with channels 2 makes c1/2
// usable in later statements, while c1/3, or c1/2 of a call with one channel, is an unknown call.
TEST(ScenarioParse, CallBundlingChannels) {
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(with("at 1s call c1 A 2 channels 2\nat 2s call c2 B 1\n"), &sc, &err)) << err;
    ASSERT_EQ(sc.actions.size(), 2u);
    EXPECT_EQ(sc.actions[0].channels, 2u);
    // A call that gives no channels gets 1, not 0; an explicit 0 is refused in the fault table.
    EXPECT_EQ(sc.actions[1].channels, 1u);
    // The links of a bundle answer to their own names; no link beyond them does.
    const std::string links = with("at 1s call c1 A 2 channels 2\nat 2s frame c1/2 A \"ff03\"\n"
                                   "at 3s hangup c1/2 B\nexpect c1/2 idle\n");
    ASSERT_TRUE(lab::parseScenario(links, &sc, &err)) << err;
    // The scenario parsed before had c2 at this index. Finding c1/2 shows that a parse into a used
    // Scenario replaces the old actions instead of adding to them.
    EXPECT_EQ(sc.actions[1].call, "c1/2");
    EXPECT_FALSE(lab::parseScenario(with("at 1s call c1 A 2 channels 2\nat 2s send c1/3 A 1x10\n"), &sc, &err));
    EXPECT_EQ(err, "line 6: unknown call \"c1/3\"");
    EXPECT_FALSE(lab::parseScenario(with("at 1s call c1 A 2\nat 2s send c1/2 A 1x10\n"), &sc, &err));
}

// Registers one test per row of kBad under the prefix Table. gtest numbers them from 0, so the
// number in a failing test's name is the row in kBad and, with it, the index in kCases.
INSTANTIATE_TEST_SUITE_P(Table, ScenarioFaults, testing::ValuesIn(kBad));

// Calls parseDuration directly to fix its limits. A unit is required, seconds may have decimals
// down to one millisecond (0.001s is 1), and milliseconds may have none. The longest time is one
// day: 86400s gives 86400000, 86401s fails. The 20-digit value is larger than 64 bits can hold and
// must fail rather than wrap round to a small number.
TEST(ScenarioParse, Durations) {
    struct {
        const char* w;
        bool ok;
        uint64_t ms;
    } cases[] = {{"0ms", true, 0},     {"1500ms", true, 1500}, {"2s", true, 2000},  {"2.5s", true, 2500},
                 {"0.001s", true, 1},  {"1.5ms", false, 0},    {"s", false, 0},     {"-1s", false, 0},
                 {"1", false, 0},      {"1.s", false, 0},      {"86400s", true, 86400000},
                 {"86401s", false, 0}, {"99999999999999999999s", false, 0}};
    for (auto& c : cases) {
        // Starts at a value that no row expects, so the "0ms" row passes only if parseDuration
        // really writes the 0.
        uint64_t ms = 7;
        EXPECT_EQ(lab::parseDuration(c.w, &ms), c.ok) << c.w;
        if (c.ok) {
            EXPECT_EQ(ms, c.ms) << c.w;
        }
    }
}

// The statements of passive adapters: line values, the NT's activation and
// the layer-1 expectation; their faults name the line and the form.
TEST(ScenarioParse, PassiveAdapterStatements) {
    const char* text = R"(machine A
  adapter 0 card 44 number 100
  line 0 Role = dword:1      # the network side
  line 1 StableL2 = dword:2
  vendor Logging = dword:4
machine B
  adapter 0 card 44
wire A.0 B.0
at 100ms activate B.0
at +1s   expect layer1 A.0 active
expect layer1 B.0 down
)";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(text, &sc, &err)) << err;
    const auto& v = sc.machines[0].adapters[0].values;
    // Line values share the adapter's one list with its plain and vendor values, in the order
    // written.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].lineIndex, 0);
    EXPECT_EQ(v[0].name, "Role");
    EXPECT_EQ(v[0].value, "dword:1");
    EXPECT_EQ(v[1].lineIndex, 1);
    EXPECT_EQ(v[1].name, "StableL2");
    // -1 marks a value of the adapter as a whole. 0 could not serve for that, as it is a real line
    // index.
    EXPECT_EQ(v[2].lineIndex, -1);
    EXPECT_TRUE(v[2].vendor);
    ASSERT_EQ(sc.actions.size(), 2u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Activate);
    EXPECT_EQ(sc.actions[0].port.machine, "B");
    EXPECT_EQ(sc.actions[1].expect.kind, lab::ExpectKind::Layer1Active);
    // The expectation keeps its own machine and adapter, split from "A.0", so a layer-1 check is
    // not tied to a call.
    EXPECT_EQ(sc.actions[1].expect.machine, "A");
    EXPECT_EQ(sc.actions[1].expect.adapter, 0u);
    ASSERT_EQ(sc.finalExpectations.size(), 1u);
    EXPECT_EQ(sc.finalExpectations[0].kind, lab::ExpectKind::Layer1Down);

    const std::string m = "machine A\n adapter 0 card 44\n";
    struct Case {
        std::string text;
        // A bad line index and a missing "=" give different messages: the first adds the range 0
        // to 7, the second names just the form. The first row does without m, because it needs a
        // machine that has no adapter yet.
        const char* error;
    } cases[] = {
        {"machine A\n line 0 Role = dword:1\n", "line 2: \"line\" before any adapter"},
        {m + " line 8 Role = dword:1\n", "line 3: line takes <n> <Name> = <fixture value> (n from 0 to 7)"},
        {m + " line x Role = dword:1\n", "line 3: line takes <n> <Name> = <fixture value> (n from 0 to 7)"},
        {m + " line 0 Role dword:1\n", "line 3: line takes <n> <Name> = <fixture value>"},
        {m + " line 0 Bad/Name = dword:1\n", "line 3: bad value name \"Bad/Name\""},
        {m + "at 1s activate A\n", "line 3: \"A\" names no adapter (write <machine>.<adapter>)"},
        {m + "at 1s activate A.0 now\n", "line 3: activate takes <machine>.<adapter>"},
        {m + "expect layer1 A.0 up\n", "line 3: layer1 takes <machine>.<adapter> active|down"},
        {m + "expect layer1 A.1 down\n", "line 3: machine A has no adapter 1"},
    };
    for (auto& c : cases) {
        // A failure inside the loop prints the scenario text with it; otherwise the report would
        // give just the line of the EXPECT, the same for every row.
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(lab::parseScenario(c.text, &sc, &err));
        EXPECT_EQ(err, c.error);
    }
}

// Management statements: a function executed and a number variable expected,
// each on the miniport of a named machine.
TEST(ScenarioParse, ManagementStatements) {
    // Backslashes are undone twice. Four in this source are two in the scenario text, and the
    // parser's quoting turns those into one, so the path arrives as State\A0\Reset.
    const char* text = "machine A\n"
                       "  adapter 0 card 21\n"
                       "at 1s mif-execute A \"State\\\\A0\\\\Reset\"\n"
                       "at +1s expect mif A \"Statistics\\\\A0\\\\Line0\\\\totalConn\" = 2\n"
                       "at +1s mif-read A \"State\\\\A0\\\\Line0\"\n"
                       "at +1s mif-execute A \"State\\\\A0\\\\Reset\" \"U\"\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(text, &sc, &err)) << err;
    ASSERT_EQ(sc.actions.size(), 4u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::MifExecute);
    EXPECT_EQ(sc.actions[0].port.machine, "A");
    EXPECT_EQ(sc.actions[0].text, "State\\A0\\Reset");
    EXPECT_EQ(sc.actions[1].expect.kind, lab::ExpectKind::MifEquals);
    EXPECT_EQ(sc.actions[1].expect.text, "Statistics\\A0\\Line0\\totalConn");
    // The number after "=" is kept in bytes, the same field that a "bytes >=" expectation uses;
    // the kind decides how it is to be read.
    EXPECT_EQ(sc.actions[1].expect.bytes, 2u);
    EXPECT_EQ(sc.actions[2].kind, lab::ActionKind::MifRead);
    EXPECT_EQ(sc.actions[2].text, "State\\A0\\Line0");
    // The optional second text of mif-execute is stored in number. It is empty when left out, and
    // the length rule of 1 to 8 characters keeps a given argument from looking the same.
    EXPECT_EQ(sc.actions[0].number, "");
    EXPECT_EQ(sc.actions[3].number, "U");

    const std::string m = "machine A\n adapter 0 card 21\n";
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {m + "at 1s mif-execute B \"State\"\n", "line 3: unknown machine \"B\""},
        {m + "at 1s mif-execute A\n", "line 3: mif-execute takes <machine> \"<path>\""},
        {m + "at 1s mif-execute A \"\"\n", "line 3: mif-execute takes <machine> \"<path>\""},
        {m + "at 1s mif-execute A \"State\" \"123456789\"\n", "line 3: a function's argument has 1 to 8 characters"},
        {m + "at 1s mif-read A \"State\" \"U\"\n", "line 3: mif-read takes <machine> \"<path>\""},
        {m + "expect mif A \"State\" 2\n", "line 3: mif takes <machine> \"<path>\" = <n>"},
        {m + "expect mif B \"State\" = 2\n", "line 3: unknown machine \"B\""},
        {m + "expect mif A \"\" = 2\n", "line 3: empty management path"},
        {m + "expect mif A \"State\" = x\n", "line 3: bad value \"x\""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(lab::parseScenario(c.text, &sc, &err));
        EXPECT_EQ(err, c.error);
    }
}

// The USB adapter's firmware goes to its one folder of the driver file
// directory; every other name stays plain. Unplug and plug name an adapter.
TEST(ScenarioParse, UsbFirmwareFolderAndUnplug) {
    // The file name is an unquoted word, so its single backslash is taken literally, while \r and
    // \n in the quoted text are unescaped into a carriage return and a line feed.
    const char* text = "machine A\n"
                       "  adapter 0 card 86\n"
                       "  file vesdn\\usbdload.hex \":00000001FF\\r\\n\"\n"
                       "at 1s unplug A.0\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(text, &sc, &err)) << err;
    // The folder stays in the key of the files map, backslash included; the name is not cut down
    // to its last part.
    EXPECT_EQ(sc.machines[0].files.at("vesdn\\usbdload.hex"), ":00000001FF\r\n");
    ASSERT_EQ(sc.actions.size(), 1u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Unplug);
    EXPECT_EQ(sc.actions[0].port.machine, "A");

    // Plug brings it back, and may pull it again a while after it came.
    ASSERT_TRUE(lab::parseScenario(std::string(text) + "at 2s plug A.0\nat 3s plug A.0 unplug-after 250ms\n", &sc, &err))
        << err;
    ASSERT_EQ(sc.actions.size(), 3u);
    EXPECT_EQ(sc.actions[1].kind, lab::ActionKind::Plug);
    EXPECT_EQ(sc.actions[1].port.adapter, 0u);
    // 0 means that no later unplug was asked for. That fits the refusal of "unplug-after 0ms"
    // below: accepted, it would look the same as leaving the option out.
    EXPECT_EQ(sc.actions[1].unplugAfterMs, 0u);
    EXPECT_EQ(sc.actions[2].unplugAfterMs, 250u);

    const std::string m = "machine A\n adapter 0 card 86\n";
    const char* badName = "line 3: file takes a plain file name and a quoted text";
    struct Case {
        std::string text;
        // The first six rows try to leave the one permitted folder: an empty name, "..", a path
        // through "..", another folder, a forward slash and a folder inside the folder. They give
        // the same message as a bad plain name.
        const char* error;
    } cases[] = {
        {m + " file vesdn\\ \"x\"\n", badName},
        {m + " file vesdn\\..\\x \"x\"\n", badName},
        {m + " file vesdn\\.. \"x\"\n", badName},
        {m + " file other\\usbdload.hex \"x\"\n", badName},
        {m + " file vesdn/usbdload.hex \"x\"\n", badName},
        {m + " file vesdn\\vesdn\\x \"x\"\n", badName},
        {m + "at 1s unplug A.0 now\n", "line 3: unplug takes <machine>.<adapter>"},
        {m + "at 1s unplug A\n", "line 3: \"A\" names no adapter (write <machine>.<adapter>)"},
        {m + "at 1s plug A.0 now\n", "line 3: plug takes <machine>.<adapter> [unplug-after <time>]"},
        {m + "at 1s plug A.0 unplug-after\n", "line 3: plug takes <machine>.<adapter> [unplug-after <time>]"},
        {m + "at 1s plug A.0 unplug-after 0ms\n", "line 3: bad time \"0ms\""},
        {m + "at 1s plug A.0 unplug-after soon\n", "line 3: bad time \"soon\""},
        {m + "at 1s plug A\n", "line 3: \"A\" names no adapter (write <machine>.<adapter>)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(lab::parseScenario(c.text, &sc, &err));
        EXPECT_EQ(err, c.error);
    }
}

// A machine whose maintenance driver takes board registrations, and the
// card log of a board: its text is bounded by what one record holds.
TEST(ScenarioParse, BoardTraceAndCardLog) {
    const std::string m = "machine A\n board-trace\n adapter 0 card 21\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(m + "at 1s card-log A.0 \"hello card\"\n", &sc, &err)) << err;
    EXPECT_TRUE(sc.machines[0].boardTrace);
    ASSERT_EQ(sc.actions.size(), 1u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::CardLog);
    EXPECT_EQ(sc.actions[0].text, "hello card");
    const std::string usage = "line 4: card-log takes <machine>.<adapter> \"<text>\" (1 to 100 characters)";
    struct Case {
        // The texts are built to sit just outside the limits of 1 to 100 characters: one is empty,
        // the other has 101. The last two rows bring their own machine part and so have other line
        // numbers.
        std::string text;
        std::string error;
    } cases[] = {
        {m + "at 1s card-log A.0\n", usage},
        {m + "at 1s card-log A.0 \"\"\n", usage},
        {m + "at 1s card-log A.0 \"" + std::string(101, 'x') + "\"\n", usage},
        {m + "at 1s card-log A \"x\"\n", "line 4: \"A\" names no adapter (write <machine>.<adapter>)"},
        {"machine A\n board-trace on\n", "line 2: board-trace takes nothing"},
        {"board-trace\n", "line 1: \"board-trace\" belongs to a machine"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(lab::parseScenario(c.text, &sc, &err));
        EXPECT_EQ(err, c.error);
    }
}

// The adapter's device power state: full power or off, nothing between.
// A trap of one controller of a board: the controller is named, the
// adapter's plain trap names none.
TEST(ScenarioParse, TrapOfOneController) {
    // Checks the optional controller of a trap. Left out it is -1, since 0 would name a
    // controller.
    const std::string m = "machine A\n adapter 0 card 53 lines 4\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(m + "at 1s trap A.0 controller 2\nat 2s trap A.0\n", &sc, &err)) << err;
    ASSERT_EQ(sc.actions.size(), 2u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Trap);
    EXPECT_EQ(sc.actions[0].controller, 2);
    EXPECT_EQ(sc.actions[1].controller, -1);
    const char* usage = "line 3: trap takes <machine>.<adapter> [controller <n>]";
    // The wrong forms share one message, whether the number is missing, too large, not a number,
    // or follows another word than "controller". The loop therefore varies just the statement.
    for (const char* bad : {"at 1s trap A.0 controller\n", "at 1s trap A.0 controller 8\n",
                            "at 1s trap A.0 controller x\n", "at 1s trap A.0 line 1\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(lab::parseScenario(m + bad, &sc, &err));
        EXPECT_EQ(err, usage);
    }
}

// A virtual adapter disabled and enabled again: each names one adapter.
TEST(ScenarioParse, DisableAndEnable) {
    // Three lines, with a second adapter so that the statements can name A.1 and the checks can
    // tell its index from a default of 0.
    const std::string m = "machine A\n adapter 0 card 21\n adapter 1 card 0\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(m + "at 1s disable A.1\nat +1s enable A.1\n", &sc, &err)) << err;
    ASSERT_EQ(sc.actions.size(), 2u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Disable);
    EXPECT_EQ(sc.actions[1].kind, lab::ActionKind::Enable);
    // 1s plus the relative 1s: disable and enable take part in the running time like other
    // actions.
    EXPECT_EQ(sc.actions[1].timeMs, 2000u);
    EXPECT_EQ(sc.actions[1].port.adapter, 1u);
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"at 1s disable A.1 now\n", "line 4: disable takes <machine>.<adapter>"},
        {"at 1s enable\n", "line 4: enable takes <machine>.<adapter>"},
        {"at 1s enable A\n", "line 4: \"A\" names no adapter (write <machine>.<adapter>)"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        EXPECT_FALSE(lab::parseScenario(m + b.text, &sc, &err));
        EXPECT_EQ(err, b.error);
    }
}

// Good rows first, then faulty ones. A load-fault belongs to the adapter declared above it and
// takes a kind, a count of loads from 1 to 100 and, behind "after", a number from 0 to 100 that is
// kept in passed and is 0 when left out.
TEST(ScenarioParse, LoadFaultOfABoard) {
    const std::string m = "machine A\n adapter 0 card 114\n";
    const struct {
        const char* text;
        lab::LoadFaultKind kind;
        uint32_t count, passed;
    } good[] = {
        {" load-fault selftest 2\n", lab::LoadFaultKind::Selftest, 2, 0},
        {" load-fault Interrupt 1 after 3\n", lab::LoadFaultKind::Interrupt, 1, 3},
        {" load-fault dead 100 after 0\n", lab::LoadFaultKind::Dead, 100, 0},
        {" load-fault refuse 3 after 1\n", lab::LoadFaultKind::Refuse, 3, 1},
    };
    for (const auto& g : good) {
        SCOPED_TRACE(g.text);
        // A new Scenario for each row, so a fault left from the row before cannot make a check
        // pass.
        lab::Scenario sc;
        std::string err;
        ASSERT_TRUE(lab::parseScenario(m + g.text, &sc, &err)) << err;
        const lab::LoadFault& f = sc.machines[0].adapters[0].loadFault;
        EXPECT_EQ(f.kind, g.kind);
        EXPECT_EQ(f.count, g.count);
        EXPECT_EQ(f.passed, g.passed);
        EXPECT_EQ(f.line, 3);
    }
    const std::string usage = "line 3: load-fault takes selftest, interrupt, dead or refuse, a count of loads (1 to "
                              "100) and optionally after <n> (0 to 100)";
    const struct {
        std::string text, error;
    } bad[] = {
        {m + " load-fault\n", usage},
        {m + " load-fault trap 1\n", usage},
        {m + " load-fault dead 0\n", usage},
        {m + " load-fault dead 101\n", usage},
        {m + " load-fault dead -1\n", usage},
        {m + " load-fault dead 1 after\n", usage},
        {m + " load-fault dead 1 after 101\n", usage},
        {m + " load-fault dead 1 before 1\n", usage},
        {m + " load-fault dead 1 after 1 more\n", usage},
        {m + " load-fault dead 1\n load-fault refuse 1\n", "line 4: load-fault given twice for adapter 0"},
        {"machine A\n load-fault dead 1\n", "line 2: \"load-fault\" before any adapter"},
        {m + "at 1s trap A.0\n load-fault dead 1\n", "line 4: \"load-fault\" belongs to a machine"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        lab::Scenario sc;
        std::string err;
        EXPECT_FALSE(lab::parseScenario(b.text, &sc, &err));
        EXPECT_EQ(err, b.error);
    }
}

// The state is matched without regard to case, as "d3" and "D0" show, and d2 is refused along with
// a missing or surplus word.
TEST(ScenarioParse, PowerState) {
    const std::string m = "machine A\n adapter 0 card 21\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(m + "at 1s power A.0 d3\nat +1s power A.0 D0\n", &sc, &err)) << err;
    ASSERT_EQ(sc.actions.size(), 2u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::Power);
    // The state is stored in count as one more than the digit in its name: d3 gives 4, d0 gives 1.
    EXPECT_EQ(sc.actions[0].count, 4u);
    EXPECT_EQ(sc.actions[1].count, 1u);
    const std::string usage = "line 3: power takes <machine>.<adapter> d0|d3";
    for (const std::string bad : {"at 1s power A.0\n", "at 1s power A.0 d2\n", "at 1s power A.0 d3 now\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(lab::parseScenario(m + bad, &sc, &err));
        EXPECT_EQ(err, usage);
    }
    EXPECT_FALSE(lab::parseScenario(m + "at 1s power A d3\n", &sc, &err));
    EXPECT_EQ(err, "line 3: \"A\" names no adapter (write <machine>.<adapter>)");
}

// Serial ports of the port driver: the statements and their faults.
TEST(ScenarioParse, SerialPorts) {
    const std::string head = "machine A\n adapter 0 card 12 number 1\n port COM1\n port COM2\nmachine B\n"
                             " adapter 0 card 12 number 2\n";
    lab::Scenario sc;
    std::string err;
    // "send" has two forms. With a call it takes <count>x<bytes>; with a port, as here, it takes a
    // plain number of bytes and becomes the separate kind PortSend.
    ASSERT_TRUE(lab::parseScenario(head + "at 1s write A.COM1 \"ATD2\\r\"\n"
                                          "at +0ms read A.COM1 \"CONNECT 64000\" within 30s\n"
                                          "at 2s send A.COM2 102400\n"
                                          "at 3s drop-dtr A.COM1\n"
                                          "at 4s raise-dtr A.COM1\n"
                                          "expect port A.COM2 bytes >= 100\n",
                                   &sc, &err))
        << err;
    EXPECT_EQ(sc.machines[0].ports, (std::vector<std::string>{"COM1", "COM2"}));
    ASSERT_EQ(sc.actions.size(), 5u);
    EXPECT_EQ(sc.actions[0].kind, lab::ActionKind::PortWrite);
    EXPECT_EQ(sc.actions[0].text, "ATD2\r");
    EXPECT_EQ(sc.actions[1].kind, lab::ActionKind::PortRead);
    EXPECT_EQ(sc.actions[1].withinMs, 30000u);
    EXPECT_EQ(sc.actions[2].kind, lab::ActionKind::PortSend);
    EXPECT_EQ(sc.actions[2].count, 102400u);
    EXPECT_EQ(sc.actions[3].kind, lab::ActionKind::PortDropDtr);
    EXPECT_EQ(sc.actions[4].kind, lab::ActionKind::PortRaiseDtr);
    // The read starts at 1s and may wait 30s, which gives 31000, well past the last action at 4s.
    // Taking just the last start time would end the run before the read's time is up.
    EXPECT_EQ(sc.endMs(), 31000u); // the read may wait beyond the last action
    ASSERT_EQ(sc.finalExpectations.size(), 1u);
    EXPECT_EQ(sc.finalExpectations[0].kind, lab::ExpectKind::PortBytesAtLeast);
    EXPECT_EQ(sc.finalExpectations[0].portName, "COM2");

    // Bytes given in hex, the application pausing its reads and setting RTS,
    // the intact run.
    ASSERT_TRUE(lab::parseScenario(head + "at 1s write A.COM1 \"\\x10\\x03-\\x1\\xZZ\"\n"
                                          "at 2s stop-reading A.COM1\n"
                                          "at 3s go-reading A.COM1\n"
                                          "at 4s drop-rts A.COM1\n"
                                          "at 5s raise-rts A.COM1\n"
                                          "at 6s close A.COM1\n"
                                          "at 7s open A.COM1\n"
                                          "expect port A.COM1 intact >= 4096\n",
                                   &sc, &err))
        << err;
    ASSERT_EQ(sc.actions.size(), 7u);
    // \x takes exactly two hex digits. \x10 and \x03 become bytes; \x1 and \xZZ lack a second or a
    // valid digit, so they lose the backslash and stay as x1 and xZZ. In the expected literal the
    // '-' also ends the C++ escape \x03, which would otherwise run on through further hex digits.
    EXPECT_EQ(sc.actions[0].text, std::string("\x10\x03-x1xZZ"));
    EXPECT_EQ(sc.actions[1].kind, lab::ActionKind::PortStopReading);
    EXPECT_EQ(sc.actions[2].kind, lab::ActionKind::PortGoReading);
    EXPECT_EQ(sc.actions[3].kind, lab::ActionKind::PortDropRts);
    EXPECT_EQ(sc.actions[4].kind, lab::ActionKind::PortRaiseRts);
    EXPECT_EQ(sc.actions[5].kind, lab::ActionKind::PortClose);
    EXPECT_EQ(sc.actions[6].kind, lab::ActionKind::PortOpen);
    ASSERT_EQ(sc.finalExpectations.size(), 1u);
    EXPECT_EQ(sc.finalExpectations[0].kind, lab::ExpectKind::PortIntactAtLeast);
    EXPECT_EQ(sc.finalExpectations[0].bytes, 4096u);

    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {"machine A\n port COM/1\n", "line 2: a port name is 1 to 8 letters and digits (e.g. COM1)"},
        {"machine A\n port COM1\n port com1\n", "line 3: port com1 given twice on machine A"},
        {"port COM1\n", "line 1: \"port\" belongs to a machine"},
        {head + "at 1s write A.COM3 \"x\"\n", "line 7: machine A has no port COM3"},
        {head + "at 1s write A \"x\"\n", "line 7: \"A\" names no port (write <machine>.<port>)"},
        {head + "at 1s read A.COM1 \"OK\"\n", "line 7: read takes <machine>.<port> \"<text>\" within <time>"},
        {head + "at 1s send A.COM1 0\n", "line 7: send on a port takes 1 to 16777216 bytes"},
        {head + "at 1s drop-dtr A.COM1 now\n", "line 7: drop-dtr takes <machine>.<port>"},
        {head + "expect port B.COM1 bytes >= 1\n", "line 7: machine B has no port COM1"},
        {head + "expect port A.COM1 bytes 1\n", "line 7: port takes <machine>.<port> bytes >= <n>"},
        {head + "expect port A.COM1 intact 1\n", "line 7: port takes <machine>.<port> intact >= <n>"},
        {head + "at 1s stop-reading A.COM1 5s\n", "line 7: stop-reading takes <machine>.<port>"},
        {head + "at 1s close A.COM1 now\n", "line 7: close takes <machine>.<port>"},
    };
    for (auto& b : bad) {
        EXPECT_FALSE(lab::parseScenario(b.text, &sc, &err)) << b.text;
        EXPECT_EQ(err, b.error) << b.text;
    }
}

// Ports with their own key: profile and bindings with numbers, and faults.
TEST(ScenarioParse, PortProfilesAndBindings) {
    const std::string head = "machine B\n adapter 0 card 12 number 200\n adapter 1 card 12 number 300\n";
    lab::Scenario sc;
    std::string err;
    ASSERT_TRUE(lab::parseScenario(head + " port COM3 bind 0 msn 200,201 answer msn bind 1 msn 300-309 answer all linetype 2\n"
                                          " port COM4 profile 9\n"
                                          " port COM1\n",
                                   &sc, &err))
        << err;
    const lab::MachineSpec& m = sc.machines[0];
    EXPECT_EQ(m.ports, (std::vector<std::string>{"COM3", "COM4", "COM1"}));
    // ports lists the three names in the order declared, but COM1 has no options and so gets no
    // entry in portSetups. Code that looks up a setup has to allow for a port without one.
    ASSERT_EQ(m.portSetups.size(), 2u);
    const lab::PortSetup& com3 = m.portSetups.at("COM3");
    EXPECT_FALSE(com3.hasProfile);
    ASSERT_EQ(com3.binds.size(), 2u);
    EXPECT_EQ(com3.binds[0].adapter, 0u);
    // A comma list is stored number by number with range false. "300-309" is stored as its two
    // ends with range true, not as ten numbers, so msns can be read correctly only together with
    // range.
    EXPECT_EQ(com3.binds[0].msns, (std::vector<std::string>{"200", "201"}));
    EXPECT_FALSE(com3.binds[0].range);
    // The answer word is kept as a number: "msn" gives 3 and "all" gives 2.
    EXPECT_EQ(com3.binds[0].answer, 3u);
    EXPECT_EQ(com3.binds[1].msns, (std::vector<std::string>{"300", "309"}));
    EXPECT_TRUE(com3.binds[1].range);
    EXPECT_EQ(com3.binds[1].answer, 2u);
    // A separate flag records whether linetype was given, so a missing one can be told from a
    // given 0.
    EXPECT_FALSE(com3.binds[0].hasLineType);
    EXPECT_TRUE(com3.binds[1].hasLineType);
    EXPECT_EQ(com3.binds[1].lineType, 2u);
    const lab::PortSetup& com4 = m.portSetups.at("COM4");
    EXPECT_TRUE(com4.hasProfile);
    EXPECT_EQ(com4.profile, 9u);
    EXPECT_TRUE(com4.binds.empty());

    const struct {
        std::string text;
        const char* error;
    } bad[] = {
        {head + " port X1 profile 9\n", "line 4: a port with a profile or bindings is named COM1 to COM255"},
        {head + " port COM0 profile 9\n", "line 4: a port with a profile or bindings is named COM1 to COM255"},
        {head + " port COM07 profile 9\n", "line 4: a port with a profile or bindings is named COM1 to COM255"},
        {head + " port COM256 profile 9\n", "line 4: a port with a profile or bindings is named COM1 to COM255"},
        {head + " port COM3 profile 17\n", "line 4: profile must be 0 to 16"},
        {head + " port COM3 profile 1 profile 2\n", "line 4: profile given twice"},
        {head + " port COM3 bind 2\n", "line 4: bind: no adapter 2 on machine B (declare it first)"},
        {head + " port COM3 bind 0 bind 0\n", "line 4: adapter 0 bound twice"},
        {head + " port COM3 msn 200\n", "line 4: \"msn\" follows a bind"},
        {head + " port COM3 bind 0 msn 20x\n", "line 4: bad number \"20x\""},
        {head + " port COM3 bind 0 msn 200,\n", "line 4: bad number \"\""},
        {head + " port COM3 bind 0 msn 209-200\n",
         "line 4: an msn range is <from>-<to> of equal lengths, from not above to"},
        {head + " port COM3 bind 0 msn 1,2,3,4,5,6,7,8,9,10,11\n", "line 4: more than 10 msns"},
        {head + " port COM3 bind 0 msn 1 msn 2\n", "line 4: msn given twice for a binding"},
        {head + " port COM3 bind 0 answer some\n", "line 4: answer takes all, none or msn"},
        {head + " port COM3 bind\n", "line 4: \"bind\" needs a value"},
        {head + " port COM3 linetype 2\n", "line 4: \"linetype\" follows a bind"},
        {head + " port COM3 bind 0 linetype analog\n", "line 4: linetype takes a number (2: analog)"},
        {head + " port COM3 bind 0 linetype 2 linetype 0\n", "line 4: linetype given twice for a binding"},
        {head + " port COM3 speed 9600\n", "line 4: unknown port option \"speed\""},
    };
    for (auto& b : bad) {
        EXPECT_FALSE(lab::parseScenario(b.text, &sc, &err)) << b.text;
        EXPECT_EQ(err, b.error) << b.text;
    }
}

} // namespace
