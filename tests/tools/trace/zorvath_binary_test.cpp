// The real `zorvath` program against a maintenance driver served on a socket:
// list, masks, single copy, polling into rotating raw files and their replay,
// remarks, the crash-dump scan and the monitor on a screen model.
#include "trace_test_util.h"

#include "platform/machine.h"
#include "platform/qalvern.h"
#include "records/dbg_handle.h"
#include "tests/support/peer.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tracetest;
namespace fs = std::filesystem;

namespace {

void callPrint(DbgPrintEntry fn, uint16_t id, uint32_t cls, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fn(id, cls, fmt, ap);
    va_end(ap);
}

struct RunResult {
    int exitCode = -1;
    std::string out, err;
};

class ZorvathBinaryTest : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        const char* bin = std::getenv("TELBRIX_BINARY_DIR");
        binary_ = std::string(bin ? bin : ".") + "/tools/trace/zorvath";
        TELBRIX_REQUIRE_PEER(::access(binary_.c_str(), X_OK) == 0, "the zorvath binary at " + binary_);
        dir_ = fs::temp_directory_path() / ("zorvath-bin-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        socket_ = (dir_ / "qalvern.sock").string();
        machine_ = std::make_unique<platform::Machine>("lab");
        scope_ = std::make_unique<platform::MachineScope>(machine_.get());
        machine_->installQalvern(0x40000);
        q_ = machine_->qalvern();
        ASSERT_TRUE(q_->serve(socket_));
        registerDriver(telbrix_, "Telbrix", "4.2 (Dec 16 2026/10:00:00)");
        registerDriver(sarnel_, "SARNEL", "1.1");
    }
    void TearDown() override {
        if (q_) q_->stopServing();
        scope_.reset();
        machine_.reset();
        platform::Scheduler::instance().reset();
        for (auto& l : platform::verifierTake()) ADD_FAILURE() << "verifier: " << l;
        fs::remove_all(dir_);
        TraceTest::TearDown();
    }
    void registerDriver(DbgHandle& h, const char* name, const char* version) {
        std::memset(&h, 0, sizeof h);
        h.interfaceVersion = 1;
        h.id = 0xFFFF;
        std::snprintf(h.drvName, sizeof h.drvName, "%s", name);
        std::snprintf(h.drvTag, sizeof h.drvTag, "%s", version);
        platform::qalvernRegistrationEntry(kDbgRegisterMarker, &h);
    }
    std::vector<std::string> environment(const std::vector<std::string>& extra) {
        std::vector<std::string> env = extra; // first: the first of a name wins
        env.push_back("ZORVATH_DEVICE=" + socket_);
        env.push_back("TZ=UTC");
        env.push_back("XDG_RUNTIME_DIR=" + dir_.string()); // a stop event of this test's own
        for (char** e = environ; *e; ++e)
            env.emplace_back(*e);
        return env;
    }
    // `terminal`: a terminal device for the standard input and output (then not to tag.out).
    pid_t spawn(const std::vector<std::string>& args, const std::string& tag,
                const std::string& stdinFile = "", const std::vector<std::string>& extraEnv = {},
                const std::string& terminal = "") {
        std::vector<std::string> argStore = {binary_};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        auto envStore = environment(extraEnv);
        std::vector<char*> envp;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        std::string in = stdinFile.empty() ? "/dev/null" : stdinFile;
        std::string outPath = (dir_ / (tag + ".out")).string(), errPath = (dir_ / (tag + ".err")).string();
        if (terminal.empty()) {
            posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
            posix_spawn_file_actions_addopen(&fa, 1, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0);
        return pid;
    }
    RunResult finish(pid_t pid, const std::string& tag) {
        RunResult r;
        int status = 0;
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = readFile(dir_ / (tag + ".out"));
        r.err = readFile(dir_ / (tag + ".err"));
        return r;
    }
    RunResult run(const std::vector<std::string>& args, const std::string& stdinFile = "",
                  const std::vector<std::string>& extraEnv = {}) {
        return finish(spawn(args, "run", stdinFile, extraEnv), "run");
    }
    static std::string readFile(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Waits (real time, bounded) until `done` holds.
    static bool waitFor(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return done();
    }
    // Waits (real time, bounded) until the process ended; one that does not is killed.
    bool endsInTime(pid_t pid, const std::string& tag, RunResult* r) {
        int status = 0;
        bool ended = waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        r->exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r->out = readFile(dir_ / (tag + ".out"));
        r->err = readFile(dir_ / (tag + ".err"));
        return ended;
    }
    // What the store holds, as a replay prints it, and its raw bytes.
    std::string expectedText(std::vector<uint8_t>* raw = nullptr) {
        std::vector<uint8_t> buf;
        for (const auto& r : q_->records()) {
            size_t at = buf.size();
            buf.resize(at + dbgrec::recordLength(r.data.size()));
            dbgrec::writeRecord(buf.data() + at, r.time, r.driverId, r.msgType, r.sequence, r.data.data(),
                                r.data.size());
        }
        if (raw) *raw = buf;
        // What a replay of these bytes prints (with the program's own decoders).
        std::ofstream(dir_ / "expected.raw", std::ios::binary)
            .write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
        RunResult r = run({"-i", (dir_ / "expected.raw").string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }
    void traceSome(int count, int textSize) {
        std::string pad(size_t(textSize), '.');
        for (int i = 0; i < count; ++i) {
            callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "Line %d ==> `CST_0x%lx` %s", i % 4,
                      1L << (i % 16), pad.c_str());
            if (i % 9 == 4) {
                uint8_t frame[6] = {0xFF, 0x03, 0xC0, 0x21, 0x01, uint8_t(i)};
                callPrint(sarnel_.dbg_prt, sarnel_.id, 0xE00, reinterpret_cast<const char*>(frame), 6u);
            }
            platform::Scheduler::instance().runFor(700); // some pauses show as "--"
        }
    }

    std::string binary_;
    fs::path dir_;
    std::string socket_;
    std::unique_ptr<platform::Machine> machine_;
    std::unique_ptr<platform::MachineScope> scope_;
    platform::Qalvern* q_ = nullptr;
    DbgHandle telbrix_{}, sarnel_{};
};

} // namespace

TEST_F(ZorvathBinaryTest, ListsDriversAndGetsAndSetsMasks) {
    RunResult r = run({"-l"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(" L  " + std::to_string(telbrix_.id) + " Telbrix: 4.2 (Dec 16 2026/10:00:00)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("SARNEL: 1.1\n"), std::string::npos);

    r = run({"-d", std::to_string(sarnel_.id), "-m", "0x80000010", "-p"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sarnel_.dbgMask, 0x10u);

    r = run({"-d", std::to_string(sarnel_.id), "-m"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("active debug flags 0x00000010\n"), std::string::npos) << r.out;

    r = run({"-wmp", "-m"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(" " + std::to_string(telbrix_.id) + " active debug flags"), std::string::npos)
        << r.out;

    r = run({"-d", "5", "-m"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Zorvath: driver <5> not registered\n");

    r = run({"-m"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(ZorvathBinaryTest, RefusalsEndWithExitCodeOne) {
    RunResult r = run({"-x"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("usage: Zorvath  -l\n  or   Zorvath  -d <driver_id> -m [<debug_mask>]\n", 0), 0u)
        << r.err;
    r = run({"-l"}, "", {"ZORVATH_DEVICE=" + (dir_ / "absent.sock").string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Zorvath: CreateFile(\\\\.\\Wempt_QALVERN) ==> 2\n");
    r = run({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "Zorvath: debug buffer empty !\n");
    // A replay or a scan whose file cannot be opened is an error too.
    std::string absent = (dir_ / "absent.raw").string();
    for (const char* option : {"-i", "-a"}) {
        r = run({option, absent});
        EXPECT_EQ(r.exitCode, 1) << option;
        EXPECT_EQ(r.err, "Zorvath: fopen(" + absent + ") ==> 2\n") << option;
        EXPECT_EQ(r.out, "") << option;
    }
    // A polling instance ends with exit code 0 when another instance says -stop;
    // -stop wins over every other word, also over an invalid one.
    callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "poller is up");
    pid_t poller = spawn({"-p", "-s", "100"}, "poller");
    // Once the poller took the record it holds the stop event, which therefore
    // outlives the -stop instance's own handle.
    EXPECT_TRUE(waitFor([&] { return q_->records().empty(); }));
    r = run({"-x", "-stop"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    RunResult p = finish(poller, "poller");
    EXPECT_EQ(p.exitCode, 0) << p.err;
    // The event lives only while an instance holds it: a new poller is not
    // stopped. It takes a record, and a second one a poll period later: it
    // went through its stop check and is still running (and has its signal
    // handlers in place).
    pid_t next = spawn({"-p", "-s", "100"}, "next");
    for (const char* text : {"first for the next poller", "second for the next poller"}) {
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "%s", text);
        EXPECT_TRUE(waitFor([&] { return q_->records().empty(); })) << text;
    }
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "next.out").find("second for the next poller") !=
                                     std::string::npos; }));
    int status = 0;
    EXPECT_EQ(waitpid(next, &status, WNOHANG), 0);
    ::kill(next, SIGTERM);
    EXPECT_EQ(finish(next, "next").exitCode, SIGTERM);
}

TEST_F(ZorvathBinaryTest, StopInAnotherSpellingStopsThePollers) {
    // Options are recognised after '-' or '/' without regard to case: these
    // stop the running instances as the exact word does, and do no other job.
    for (const char* word : {"/stop", "-Stop"}) {
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "poller is up");
        pid_t poller = spawn({"-p", "-s", "100"}, "poller");
        EXPECT_TRUE(waitFor([&] { return q_->records().empty(); })) << word;
        RunResult r = run({word});
        EXPECT_EQ(r.exitCode, 0) << word;
        EXPECT_EQ(r.err, "") << word;
        EXPECT_EQ(r.out, "") << word;
        RunResult p;
        EXPECT_TRUE(endsInTime(poller, "poller", &p)) << word;
        EXPECT_EQ(p.exitCode, 0) << word << ": " << p.err;
    }
}

TEST_F(ZorvathBinaryTest, SingleCopyPrintsAndEmptiesTheStore) {
    traceSome(12, 10);
    std::string expected = expectedText();
    RunResult r = run({});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.out.find("LINE_CALL_STATE__CONNECTED"), std::string::npos);
    EXPECT_TRUE(q_->records().empty());
}

TEST_F(ZorvathBinaryTest, PollingPrintsWhatTheStoreHeld) {
    traceSome(30, 20);
    std::string expected = expectedText();
    pid_t pid = spawn({"-p", "-s", "100"}, "poll");
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "poll.out").size() >= expected.size(); }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "poll");
    EXPECT_EQ(r.exitCode, SIGTERM);
    EXPECT_EQ(r.out, expected);
}

// With several copies out (-b) and each taking a few records (-t), copies
// are done several at once: their records are printed in the order they
// were stored, as a replay prints them.
TEST_F(ZorvathBinaryTest, PollingWithCopiesOutPrintsTheRecordsInTheirOrder) {
    traceSome(120, 20);
    std::string expected = expectedText();
    pid_t pid = spawn({"-p", "-b", "7", "-t", "256", "-s", "100"}, "poll");
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "poll.out").size() >= expected.size(); }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "poll");
    EXPECT_EQ(r.exitCode, SIGTERM);
    EXPECT_EQ(r.out.find("sequence mismatch"), std::string::npos) << r.out;
    EXPECT_EQ(r.out, expected);
}

// A poller stopped for a while (Ctrl-Z) while the trace goes on: its copies
// are answered meanwhile with more than its socket holds. Once it runs again
// it gets every answer, also when the device stops serving meanwhile (the
// machine went): then it ends, having printed them all.
TEST_F(ZorvathBinaryTest, APollerThatStopsReadingForAWhileLosesNothing) {
    for (const bool deviceStops : {false, true}) {
        SCOPED_TRACE(deviceStops ? "the device stops meanwhile" : "the device serves on");
        const std::string tag = deviceStops ? "stops" : "serves";
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "poller is up");
        // A long period: the copies wait for records all the while the poller is stopped.
        pid_t pid = spawn({"-p", "-b", "7", "-t", "0x40000", "-s", "60000"}, tag);
        ASSERT_TRUE(waitFor([&] { return readFile(dir_ / (tag + ".out")).find("poller is up") != std::string::npos; }));
        ::kill(pid, SIGSTOP);
        // Two bursts of 120 records of 2 KB: each fits the store and goes to
        // one or two of the copies waiting, and each is more than the socket holds.
        const std::string pad(2000, '.');
        const int chunks = 2, perChunk = 120;
        for (int c = 0; c < chunks; ++c) {
            for (int i = 0; i < perChunk; ++i)
                callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "record %d %s", c * perChunk + i, pad.c_str());
            ASSERT_TRUE(waitFor([&] { return q_->records().empty(); })) << "chunk " << c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::thread stopping;
        if (deviceStops) {
            stopping = std::thread([this] { q_->stopServing(); });
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        ::kill(pid, SIGCONT);
        const std::string last = "record " + std::to_string(chunks * perChunk - 1) + " ";
        int status = 0;
        bool exited = false;
        EXPECT_TRUE(waitFor([&] {
            exited = exited || waitpid(pid, &status, WNOHANG) == pid;
            return exited || readFile(dir_ / (tag + ".out")).find(last) != std::string::npos;
        }));
        if (stopping.joinable()) stopping.join();
        RunResult r;
        if (deviceStops) {
            if (exited) {
                r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                r.out = readFile(dir_ / (tag + ".out"));
                r.err = readFile(dir_ / (tag + ".err"));
            } else {
                EXPECT_TRUE(endsInTime(pid, tag, &r));
            }
            EXPECT_EQ(r.exitCode, 1); // the device went
            EXPECT_NE(r.err.find("GetOverlappedResult() ==> 1167"), std::string::npos) << r.err;
            ASSERT_TRUE(q_->serve(socket_));
        } else {
            ASSERT_FALSE(exited) << readFile(dir_ / (tag + ".err"));
            ::kill(pid, SIGTERM);
            r = finish(pid, tag);
            EXPECT_EQ(r.exitCode, SIGTERM) << r.err;
        }
        // (A later poller starts with the records the first one took missing.)
        const std::string after = r.out.substr(std::min(r.out.size(), r.out.find("poller is up")));
        EXPECT_EQ(after.find("missing sequence"), std::string::npos);
        EXPECT_EQ(after.find("sequence mismatch"), std::string::npos);
        size_t lines = 0;
        for (size_t at = r.out.find("record "); at != std::string::npos; at = r.out.find("record ", at + 1)) ++lines;
        EXPECT_EQ(lines, size_t(chunks * perChunk));
    }
}

TEST_F(ZorvathBinaryTest, ASignalEndsPollingAtOnceWhateverThePeriod) {
    // The period is ten minutes: the signal must not wait for its end, and the
    // run ends through its clean-up (the monitor's screen model prints there).
    struct Case {
        std::vector<std::string> args, env;
        const char* shown;
    };
    const Case cases[] = {
        {{"-p", "-s", "600000"}, {}, " poller is up\n"},
        {{"-moni", "-s", "600000"}, {"ZORVATH_CONSOLE=screen"}, "  1   Connect\n"},
    };
    for (const auto& c : cases) {
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "poller is up");
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "Line 1 ==> `CST_0x100`");
        pid_t pid = spawn(c.args, "poll", "", c.env);
        EXPECT_TRUE(waitFor([&] { return q_->records().empty(); })) << c.args[0];
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // into the wait for the next copy
        auto sent = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
        RunResult r;
        EXPECT_TRUE(endsInTime(pid, "poll", &r)) << c.args[0];
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << c.args[0];
        EXPECT_EQ(r.exitCode, SIGTERM) << c.args[0] << ": " << r.err;
        EXPECT_NE(r.out.find(c.shown), std::string::npos) << c.args[0] << ": " << r.out;
    }
}

TEST_F(ZorvathBinaryTest, AForcedExitGivesTheTerminalBack) {
    // The monitor on a 24-row terminal: it hides the cursor, stops the line
    // wrap and reads keys without echo.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string slavePath = ptsname(master);
    winsize ws{24, 80, 0, 0};
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    std::string screen;
    auto drain = [&] {
        char buf[4096];
        for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;)
            screen.append(buf, size_t(n));
    };
    auto echoOn = [&] {
        termios t{};
        return tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) && (t.c_lflag & ICANON);
    };
    callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "Line 1 ==> `CST_0x100`");
    pid_t pid = spawn({"-moni"}, "tty", "", {}, slavePath);
    EXPECT_TRUE(waitFor([&] {
        drain();
        return screen.find("\x1b[?25l") != std::string::npos && !echoOn();
    }));
    // A second signal before the first one was acted on ends the process at
    // once: stopped, both are there when it goes on.
    ::kill(pid, SIGSTOP);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status));
    ::kill(pid, SIGINT);
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    RunResult r;
    EXPECT_TRUE(endsInTime(pid, "tty", &r));
    EXPECT_TRUE(r.exitCode == SIGINT || r.exitCode == SIGTERM) << r.exitCode << ": " << r.err;
    drain();
    EXPECT_TRUE(echoOn());
    size_t hidden = screen.rfind("\x1b[?25l");
    ASSERT_NE(hidden, std::string::npos);
    EXPECT_NE(screen.find("\x1b[?7h\x1b[?25h", hidden), std::string::npos);
    ::close(slave);
    ::close(master);
}

TEST_F(ZorvathBinaryTest, RawFilesRotateAndTheirReplayReproducesTheLines) {
    traceSome(100, 1200); // about 125 KB of records: four files
    std::vector<uint8_t> raw;
    std::string expected = expectedText(&raw);
    ASSERT_GT(raw.size(), 3u * (32768u + 4096u));
    std::string base = (dir_ / "trace").string();
    std::ofstream(base + ".0") << "oldest"; // replaced by the rotation
    pid_t pid = spawn({"-p", "-o", base, "-w", "128", "-t", "4096"}, "raw");
    auto total = [&] {
        uintmax_t n = 0;
        for (int i = 0; i <= 3; ++i) {
            std::error_code ec;
            auto s = fs::file_size(base + "." + std::to_string(i), ec);
            if (!ec) n += s;
        }
        return n;
    };
    EXPECT_TRUE(waitFor([&] { return q_->records().empty() && total() >= raw.size(); }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "raw");
    EXPECT_EQ(r.exitCode, SIGTERM) << r.err;
    EXPECT_EQ(r.out, "");
    // Every file ends at the first copy boundary at or after 32 KB.
    for (int i = 0; i <= 2; ++i) {
        auto size = fs::file_size(base + "." + std::to_string(i));
        EXPECT_GE(size, 32768u) << i;
        EXPECT_LT(size, 32768u + 4096u + dbgrec::kMaxRecord) << i;
    }
    std::string all =
        readFile(base + ".0") + readFile(base + ".1") + readFile(base + ".2") + readFile(base + ".3");
    EXPECT_EQ(all.size(), raw.size());
    EXPECT_EQ(std::memcmp(all.data(), raw.data(), raw.size()), 0);
    std::ofstream(dir_ / "all.raw", std::ios::binary) << all;
    r = run({"-i"}, (dir_ / "all.raw").string());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, expected);
    r = run({"-i", base + ".3", "-o", (dir_ / "ignored").string()});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out.rfind("==> missing sequence 1 - ", 0), 0u) << r.out.substr(0, 80);
    EXPECT_FALSE(fs::exists(dir_ / "ignored.3"));
}

TEST_F(ZorvathBinaryTest, RemarksEnterTheTrace) {
    std::string longLine(1500, 'r');
    std::ofstream(dir_ / "remarks.txt") << "first remark\r\n" << longLine << "\n";
    pid_t pid = spawn({"-p", "-s", "100", "-r", "tag"}, "remarks", (dir_ / "remarks.txt").string());
    auto out = [&] { return readFile(dir_ / "remarks.out"); };
    EXPECT_TRUE(waitFor([&] {
        std::string o = out();
        size_t first = o.find("*** tag *** rrr");
        return first != std::string::npos && o.find("*** tag *** rrr", first + 1) != std::string::npos;
    }));
    // The remark reader says it reached the end of its input only after the
    // last line went out: wait for that too before stopping the tool.
    EXPECT_TRUE(waitFor([&] { return readFile(dir_ / "remarks.err").find("Zorvath: end of remarks\n") !=
                                     std::string::npos; }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "remarks");
    EXPECT_NE(r.out.find(" L  0 *** tag *** first remark\n"), std::string::npos) << r.out;
    // The long line arrives in two pieces, each with the prefix.
    size_t first = r.out.find("*** tag *** rrr");
    size_t second = r.out.find("*** tag *** rrr", first + 1);
    EXPECT_NE(second, std::string::npos);
    EXPECT_EQ(r.err.rfind("Zorvath: enter remarks\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Zorvath: end of remarks\n"), std::string::npos);
}

// After -l the free list holds the list's 4096-byte block, which the remark
// block may be taken from: a line is still cut at the remark block's 1024 bytes,
// so a long one arrives whole in pieces instead of losing what the maintenance
// driver cannot hold in one record.
TEST_F(ZorvathBinaryTest, RemarksAfterAListAreCutAtTheRemarkBlock) {
    std::string longLine(3000, 'r');
    std::ofstream(dir_ / "remarks.txt") << longLine << "\nlast\n";
    pid_t pid = spawn({"-l", "-p", "-s", "100", "-r", "tag"}, "remarks", (dir_ / "remarks.txt").string());
    EXPECT_TRUE(waitFor(
        [&] { return readFile(dir_ / "remarks.out").find("*** tag *** last\n") != std::string::npos; }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "remarks");
    size_t pieces = 0, letters = 0;
    const std::string prefix = "*** tag *** ";
    for (size_t at = r.out.find(prefix + "r"); at != std::string::npos;
         at = r.out.find(prefix + "r", at + 1)) {
        size_t from = at + prefix.size(), end = r.out.find('\n', from);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(prefix.size() + (end - from) + 1, 1024u);
        letters += end - from;
        ++pieces;
    }
    EXPECT_EQ(pieces, 3u);
    EXPECT_EQ(letters, longLine.size());
}

TEST_F(ZorvathBinaryTest, ALineThatFillsTheRemarkBlockExactlySendsNoEmptyRemark) {
    // Two pieces of 1011 letters each fill the block behind "*** tag *** " exactly.
    std::string longLine(2 * (1024 - 1 - 12), 'r');
    std::ofstream(dir_ / "remarks.txt") << longLine << "\r\nlast\n";
    pid_t pid = spawn({"-l", "-p", "-s", "100", "-r", "tag"}, "remarks", (dir_ / "remarks.txt").string());
    EXPECT_TRUE(waitFor(
        [&] { return readFile(dir_ / "remarks.out").find("*** tag *** last\n") != std::string::npos; }));
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "remarks");
    const std::string piece = "*** tag *** " + std::string(1011, 'r') + "\n";
    size_t first = r.out.find(piece);
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(piece, first + 1), std::string::npos);
    EXPECT_EQ(r.out.find("*** tag *** \n"), std::string::npos) << r.out;
}

TEST_F(ZorvathBinaryTest, CrashDumpScanListsRecordsInSequenceOrder) {
    std::vector<uint8_t> img(3 * 4096, 0x5A);
    std::vector<uint8_t> a, b;
    addText(a, fileTimeAt(10, 0, 2), 1, type(1, 3), 2, "second");
    addText(b, fileTimeAt(10, 0, 1), 1, type(1, 3), 1, "first");
    std::memcpy(img.data() + 5000, a.data(), a.size());
    std::memcpy(img.data() + 9000, b.data(), b.size());
    std::ofstream(dir_ / "dump.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), std::streamsize(img.size()));
    RunResult r = run({"-a", (dir_ / "dump.bin").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "10:00:01.000 L  1 first\n10:00:02.000 L  1 second\n");
}

TEST_F(ZorvathBinaryTest, MonitorReplayRendersTheCells) {
    std::vector<uint8_t> buf;
    addText(buf, 1000, 1, type(9, 3), 1, "idiInit - PortCount = 0x2");
    addText(buf, 2000, 1, type(1, 3), 2, "Line 1 ==> Dialing '4711' - Data - X.75 - 64000");
    addText(buf, 3000, 1, type(1, 3), 3, "Line 0 ==> `CST_0x100`");
    std::ofstream(dir_ / "moni.3", std::ios::binary)
        .write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
    RunResult r = run({"-moni", "-i", (dir_ / "moni.3").string()}, "", {"ZORVATH_CONSOLE=screen"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Line   State   Connected-Address Proto Speed Charge User/Cause\n"
                     "  0   Connect\n"
                     "  1     Dial   4711              X.75  64000\n" +
                         std::string(27, '\n'));
}

TEST_F(ZorvathBinaryTest, ReplayOfAGeneratedFilePrintsTheExpectedText) {
    std::vector<uint8_t> buf;
    addText(buf, fileTimeAt(23, 59, 50), 3, type(1, 1), 0, "Telbrix: 4.2");
    uint32_t mask = 0x40187;
    addRecord(buf, fileTimeAt(23, 59, 51), 3, type(1, 2), 0, &mask, 4);
    addText(buf, fileTimeAt(23, 59, 58, 250), 3, type(1, 3, 1), 4,
            "Line 1 ==> `CST_0x4000` `ISDN_CAUSE_0x2000010`");
    addOld(buf, fileTimeAt(23, 59, 59), 3, type(2, 3), 5, "old form", 8);
    addText(buf, fileTimeAt(0, 0, 1), 3, type(28, 3), 7, "`LDM_0x20` OID_0x04010107_");
    addText(buf, 61001, 12, type(3, 3), 8, "relative");
    addText(buf, fileTimeAt(0, 0, 2), 3, type(1, 3), 6, "late");
    std::ofstream(dir_ / "gen.3", std::ios::binary)
        .write(reinterpret_cast<const char*>(buf.data()), std::streamsize(buf.size()));
    RunResult r = run({"-i", (dir_ / "gen.3").string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "23:59:50.000 L  3 Telbrix: 4.2\n"
                     "23:59:51.000 L  3 active debug flags 0x00040187\n"
                     "==> missing sequence 1 - 3\n"
                     "--\n"
                     "23:59:58.250 1 L  3 Line 1 ==> LINE_CALL_STATE__DISCONNECTED ISDN_CAUSE_BUSY\n"
                     "23:59:59.000 F  3 old form\n"
                     "==> missing sequence 6 - 6\n"
                     " 0:00:01.000 3  3 LINE_DISCONNECT_MODE__BUSY OID_WAN_GET_INFO\n"
                     "   0:0061:001 E 12 relative\n"
                     "Zorvath: sequence mismatch 8 / 6\n"
                     " 0:00:02.000 L  3 late\n");
}

TEST_F(ZorvathBinaryTest, LiveMonitorRunsAloneAndShowsTheDriversTexts) {
    callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "Line %d ==> Dialing '%s' - Data - X.75 - 64000", 2,
              "0815");
    callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "Line %d ==> `CST_0x%lx`", 1, 0x100L);
    pid_t pid = spawn({"-moni", "-p", "-l"}, "moni", "", {"ZORVATH_CONSOLE=screen"});
    EXPECT_TRUE(waitFor([&] { return q_->records().empty(); }));
    // The screen model prints only when the run ends. One copy is pending at a
    // time (no -b), the next one is posted in the completion of the one before,
    // and completions run one after the other: once two more records were
    // taken, the completion that drew the first block has ended.
    for (const char* text : {"first mark", "second mark"}) {
        callPrint(telbrix_.dbg_prt, telbrix_.id, 0x100, "%s", text);
        EXPECT_TRUE(waitFor([&] { return q_->records().empty(); })) << text;
    }
    const std::string cells = "\n  1   Connect\n  2     Dial   0815              X.75  64000\n";
    ::kill(pid, SIGTERM);
    RunResult r = finish(pid, "moni");
    EXPECT_EQ(r.exitCode, SIGTERM) << r.err;
    EXPECT_EQ(r.out.find("Telbrix: 4.2"), std::string::npos) << r.out; // -l is not acted on
    EXPECT_EQ(r.out.rfind("Line   State   Connected-Address Proto Speed Charge User/Cause", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(cells), std::string::npos) << r.out;
}
