// Real serial programs through the lab's pseudo-terminals (lab --pty): chat
// on A dials B's number while chat on B waits for RING and answers; sz on A
// sends a random file that rz on B stores byte-identical; closing A's pty
// makes B's application read NO CARRIER. A missing program skips a test,
// except under CI (CI=true), where scripts/deps.sh installs them: there it
// fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

bool haveProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

#define REQUIRE_PROGRAMS(...)                                                                            \
    do {                                                                                                 \
        for (const char* prog : {__VA_ARGS__})                                                           \
            if (!haveProgram(prog)) {                                                                    \
                if (underCi()) FAIL() << prog << " is missing (scripts/deps.sh installs it)";            \
                GTEST_SKIP() << prog << " is not installed";                                             \
            }                                                                                            \
    } while (0)

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A shell command as a child process; its output goes to a file.
struct Child {
    pid_t pid = -1;
    void start(const std::string& cmd, const std::string& log) {
        pid = fork();
        if (pid == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                if (cmd.find("> ") == std::string::npos) dup2(fd, 1);
            }
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    // Exit status, or -1 when it did not end within the time (it is killed then).
    int wait(int seconds) {
        if (pid < 0) return -1;
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        int st = 0;
        while (Clock::now() < end) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        pid = -1;
        return -1;
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

class PtyPrograms : public testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("TELBRIX_BINARY_DIR");
        const char* src = std::getenv("TELBRIX_SOURCE_DIR");
        ASSERT_TRUE(bin && src);
        out_ = std::string(bin) + "/tests/e2e/out/pty-" + std::to_string(getpid()) + "-" +
               testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(out_);
        fs::create_directories(out_);
        lab_.start("exec " + std::string(bin) + "/lab/lab --pty --no-raw --out " + out_ + " " + src +
                       "/tests/e2e/scenarios/pty_pair.lab",
                   out_ + "/lab.log");
        // Ready once both slaves are published and the script has run.
        const auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end && slurp(out_ + "/lab.log").find("serving the ports") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(slurp(out_ + "/lab.log").find("serving the ports"), std::string::npos) << slurp(out_ + "/lab.log");
        a_ = out_ + "/A/COM1";
        b_ = out_ + "/B/COM1";
        ASSERT_TRUE(fs::exists(a_) && fs::exists(b_));
    }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
        if (lab_.pid > 0) {
            kill(lab_.pid, SIGTERM);
            const int rc = lab_.wait(30);
            const std::string log = slurp(out_ + "/lab.log");
            EXPECT_EQ(rc, 0) << log;
            EXPECT_NE(log.find("lab: passed"), std::string::npos) << log;
        }
    }
    int openSlave(const std::string& path) {
        int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
        fds_.push_back(fd);
        return fd;
    }
    void closeSlave(int fd) {
        for (auto& f : fds_)
            if (f == fd) f = -1;
        close(fd);
    }
    static void put(int fd, const std::string& s) { ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size())); }
    // Reads until the text arrived (collected into *got) or the time is up.
    static bool await(int fd, const std::string& text, std::string* got, int seconds = 10) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end && got->find(text) == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                char buf[4096];
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) got->append(buf, size_t(n));
            }
        }
        return got->find(text) != std::string::npos;
    }
    // A dials B, B answers: both in data mode.
    void connect(int a, int b) {
        std::string ga, gb;
        put(a, "ATD200\r");
        ASSERT_TRUE(await(b, "RING", &gb)) << gb;
        put(b, "ATA\r");
        ASSERT_TRUE(await(b, "CONNECT", &gb)) << gb;
        ASSERT_TRUE(await(a, "CONNECT", &ga)) << ga;
        ASSERT_TRUE(await(a, "\r\n", &ga)); // the rest of the result line
    }

    Child lab_;
    std::string out_, a_, b_;
    std::vector<int> fds_;
};

TEST_F(PtyPrograms, ChatDialsAndChatAnswers) {
    REQUIRE_PROGRAMS("chat");
    Child answer, dial;
    answer.start("chat -t 20 -s RING ATA CONNECT '\\c' < " + b_ + " > " + b_, out_ + "/chat-b.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    dial.start("chat -t 20 -s '' AT OK ATD200 CONNECT '\\c' < " + a_ + " > " + a_, out_ + "/chat-a.log");
    EXPECT_EQ(dial.wait(30), 0) << slurp(out_ + "/chat-a.log");
    EXPECT_EQ(answer.wait(30), 0) << slurp(out_ + "/chat-b.log");
}

TEST_F(PtyPrograms, SzToRzByteIdenticalThenClosingGivesNoCarrier) {
    REQUIRE_PROGRAMS("sz", "rz");
    // 64 KB of random bytes: about 8 s at the line's 64 kbit/s.
    std::string data(64 * 1024, '\0');
    std::mt19937 rng(40);
    for (auto& c : data) c = char(rng());
    const std::string sendDir = out_ + "/send", recvDir = out_ + "/recv";
    fs::create_directories(sendDir);
    fs::create_directories(recvDir);
    std::ofstream(sendDir + "/random.bin", std::ios::binary) << data;

    // The test keeps both slaves open: the programs' closes are not the last.
    int a = openSlave(a_), b = openSlave(b_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    connect(a, b);
    Child rz, sz;
    rz.start("cd " + recvDir + " && exec rz -y -q < " + b_ + " > " + b_, out_ + "/rz.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sz.start("cd " + sendDir + " && exec sz -q random.bin < " + a_ + " > " + a_, out_ + "/sz.log");
    EXPECT_EQ(sz.wait(60), 0) << slurp(out_ + "/sz.log");
    // rz has stored the file before it answers sz's finish; it then waits up
    // to 30 s for sz's closing "OO", which sz's flush on exit may take from
    // a pty before the bridge read it (a UART would have sent it): rz gets
    // two seconds, then it is stopped.
    const int rc = rz.wait(2);
    EXPECT_TRUE(rc == 0 || rc == -1) << slurp(out_ + "/rz.log");
    EXPECT_TRUE(slurp(recvDir + "/random.bin") == data) << "rz stored " << slurp(recvDir + "/random.bin").size()
                                                         << " bytes";

    // A's last close drops DTR: A's modem hangs up and B hears it.
    closeSlave(a);
    std::string gb;
    EXPECT_TRUE(await(b, "NO CARRIER", &gb)) << gb;
}

} // namespace
