// "Show Log...": the trace tool copies the maintenance driver's buffer into
// its raw files, replays them into a text file, appends the driver list, and
// the text is opened with the shell.
#include "tazumel_fixture.h"

#include <fstream>
#include <sstream>

namespace {

constexpr int kButtonShowLog = 1009;

class ShowLogTest : public TazumelTest {
  protected:
    std::string logText() {
        std::ifstream in(um_->hostPath(u"C:\\WINDOWS\\system32\\drivers\\vesdn\\log.txt"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(ShowLogTest, RunsTheTraceToolThreeTimesAndOpensItsText) {
    if (!std::filesystem::exists(toolPath())) {
        if (std::getenv("CI")) FAIL() << "the trace tool is not built: " << toolPath();
        GTEST_SKIP() << "the trace tool is not built";
    }
    DbgHandle* wmp = traceClient("Telbrix", 0xFFFFFFFF);
    std::string text = "Telbrix: adapter 7 ready";
    machine().qalvern()->addRecord(wmp->id, dbgrec::msgType(2, dbgrec::KindTokens), text.data(), text.size());
    serveMaintenance();
    installTool();

    auto& page = open();
    page.click(kButtonShowLog);

    ASSERT_EQ(um_->runs.size(), 5u); // the tool, cmd and the tool, cmd and the tool
    const std::string sys = "C:\\WINDOWS\\system32";
    EXPECT_EQ(show(um_->runs[0].commandLine), sys + "\\zorvath.exe -o " + sys + "\\drivers\\vesdn\\log");
    EXPECT_EQ(show(um_->runs[1].commandLine), "cmd /C " + sys + "\\zorvath.exe -i " + sys +
                                                  "\\drivers\\vesdn\\log.3 > " + sys + "\\drivers\\vesdn\\log.txt");
    EXPECT_EQ(show(um_->runs[3].commandLine),
              "cmd /C " + sys + "\\zorvath.exe -l >>" + sys + "\\drivers\\vesdn\\log.txt");
    EXPECT_EQ(um_->runs[0].waits, std::vector<DWORD>{10000});
    EXPECT_EQ(um_->runs[1].waits, std::vector<DWORD>{10000});
    EXPECT_EQ(um_->runs[3].waits, std::vector<DWORD>{5000});
    for (size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(um_->runs[i].creationFlags, CREATE_NEW_CONSOLE);
        EXPECT_EQ(um_->runs[i].showWindow, SW_HIDE);
        EXPECT_FALSE(um_->runs[i].terminated);
    }
    // The text holds the replayed trace, then the driver list.
    std::string log = logText();
    size_t record = log.find("adapter 7 ready");
    size_t list = log.find("Telbrix", record == std::string::npos ? 0 : record + 1);
    EXPECT_NE(record, std::string::npos) << log;
    EXPECT_NE(list, std::string::npos) << log;
    ASSERT_EQ(desk_->shellRuns.size(), 1u);
    EXPECT_EQ(show(desk_->shellRuns[0].verb), "open");
    EXPECT_EQ(show(desk_->shellRuns[0].file), sys + "\\drivers\\vesdn\\log.txt");
}

TEST_F(ShowLogTest, HangingToolIsTerminatedAtItsLimit) {
    um_->addCommandInterpreter();
    std::vector<size_t> started;
    um_->addProgram(u"C:\\WINDOWS\\system32\\zorvath.exe", [&](const std::vector<std::u16string>& argv) {
        started.push_back(argv.size());
        return platform::UmProgramResult{0, started.size() == 1, "line\n"};
    });
    um_->writeFile(u"C:\\WINDOWS\\system32\\drivers\\vesdn\\placeholder", "");
    uint64_t before = platform::Scheduler::instance().now();
    auto& page = open();
    page.click(kButtonShowLog);
    ASSERT_EQ(um_->runs.size(), 5u);
    EXPECT_TRUE(um_->runs[0].terminated);
    EXPECT_EQ(um_->runs[0].waits, std::vector<DWORD>{10000});
    EXPECT_GE(platform::Scheduler::instance().now() - before, 10000ull * 10000);
    EXPECT_FALSE(um_->runs[1].terminated);
    EXPECT_EQ(logText(), "line\nline\n");
    EXPECT_EQ(desk_->shellRuns.size(), 1u);
}

TEST_F(ShowLogTest, ProgramThatCannotStartEndsTheSequence) {
    // No trace tool and no command interpreter: the first run fails.
    auto& page = open();
    page.click(kButtonShowLog);
    EXPECT_TRUE(um_->runs.empty());
    EXPECT_TRUE(desk_->shellRuns.empty());

    // The tool is there but not the interpreter: the second step ends it.
    um_->addProgram(u"C:\\WINDOWS\\system32\\zorvath.exe",
                    [](const std::vector<std::u16string>&) { return platform::UmProgramResult{0, false, {}}; });
    page.click(kButtonShowLog);
    EXPECT_EQ(um_->runs.size(), 1u);
    EXPECT_TRUE(desk_->shellRuns.empty());
}

} // namespace
