// Real serial programs through the lab's pseudo-terminals (lab --pty): chat
// on A dials B's number while chat on B waits for RING and answers; sz on A
// sends a random file that rz on B stores byte-identical; closing A's pty
// makes B's application read NO CARRIER; a PPP client's first frames cross
// from A's pty to B's port in RNA mode, and tshark decodes both pty streams
// and the channel's frames; picocom dials from A's pty, data crosses both
// ways, and the lab's log shows the modem lines of both ptys. A missing
// program skips a test,
// except under CI (CI=true), where scripts/deps.sh installs them: there it
// fails.
#include <gtest/gtest.h>

#include "tests/support/ppp_async.h"
#include "tests/support/tshark.h"

#include "tests/support/pty_session.h"

#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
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
using namespace ptysession;

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

#define REQUIRE_PROGRAMS(...)                                                                            \
    do {                                                                                                 \
        for (const char* prog : {__VA_ARGS__})                                                           \
            if (!haveProgram(prog)) {                                                                    \
                if (underCi()) FAIL() << prog << " is missing (scripts/deps.sh installs it)";            \
                GTEST_SKIP() << prog << " is not installed";                                             \
            }                                                                                            \
    } while (0)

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
        ASSERT_TRUE(startLab(lab_, std::string(bin) + "/lab/lab", out_, std::string(src) + "/tests/e2e/scenarios/pty_pair.lab",
                             "--frames " + out_ + "/frames.pcap"))
            << slurp(out_ + "/lab.log");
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
    // A dials B, B answers: both in data mode.
    static void connect(int a, int b) {
        std::string why;
        ASSERT_TRUE(ptysession::connect(a, b, &why)) << why;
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

using pppasync::asyncFrames;
using pppasync::Bytes;
using pppasync::frame;
using pppasync::hexFrames;
using pppasync::unframe;

// tshark's fields of the packets of a capture, one line each.
std::vector<std::string> decodeFields(const std::string& pcap, const std::string& options) {
    const std::string fields = "-e ppp.protocol -e lcp.opt.asyncmap -e lcp.opt.magic_number -e pap.peer_id "
                               "-e ipcp.opt.pri_dns_address -e ppp.code";
    auto v = tshark::lines(tshark::run("tshark -n -r " + pcap + " " + options + " -T fields -E separator=, " +
                                       fields + " 2>/dev/null"));
    while (!v.empty() && v.back().empty()) v.pop_back();
    return v;
}

TEST_F(PtyPrograms, PppClientThroughAPtyToTheRnaPortOfB) {
    TSHARK_REQUIRE();
    const auto client =
        hexFrames(slurp(std::string(std::getenv("TELBRIX_SOURCE_DIR")) + "/tests/portdriver/fixtures/ppp_client.hex"));
    ASSERT_EQ(client.size(), 3u);
    int a = openSlave(a_), b = openSlave(b_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Both ports in RNA mode (profile 9), result codes as words.
    for (int fd : {a, b}) {
        std::string got;
        put(fd, "ATZ9\r");
        ASSERT_TRUE(await(fd, "0\r", &got)) << got; // profile 9 answers in digits
        put(fd, "AT+iF5V1\r");
        ASSERT_TRUE(await(fd, "OK", &got)) << got;
    }
    connect(a, b);
    std::string rest; // the rest of the result lines
    drain(a, &rest, 200);
    drain(b, &rest, 200);

    // Reads a pty until `count` frames arrived.
    auto frames = [&](int fd, size_t count, std::string* got) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && asyncFrames(*got).size() < count) drain(fd, got, 50);
        return asyncFrames(*got);
    };
    auto send = [&](int fd, const Bytes& f) { put(fd, std::string(f.begin(), f.end())); };
    // The client's LCP request reaches B's application, which acknowledges
    // what it got; then the client's PAP and IPCP requests.
    std::string atA, atB;
    send(a, client[0]);
    const auto first = frames(b, 1, &atB);
    ASSERT_EQ(first.size(), 1u) << atB.size() << " bytes at B";
    Bytes ack = unframe(first[0]);
    ASSERT_GE(ack.size(), 8u);
    ack[4] = 0x02;
    const Bytes ackAsync = frame(ack);
    send(b, ackAsync);
    const auto nearApp = frames(a, 1, &atA);
    ASSERT_EQ(nearApp.size(), 1u);
    send(a, client[1]);
    send(a, client[2]);
    const auto farApp = frames(b, 3, &atB);
    ASSERT_EQ(farApp.size(), 3u);

    // tshark on both pty streams (asynchronous HDLC-like framing) and on
    // the channel's frames as the lab carried them.
    tshark::TempDir dir;
    const std::string raw = "-o 'uat:user_dlts:\"User 0 (DLT=147)\",\"ppp_raw_hdlc\",\"0\",\"\",\"0\",\"\"'";
    // Both pty streams in one capture (one tshark run): A's four frames, then B's.
    std::vector<Bytes> streams = client;
    streams.push_back(nearApp[0]);
    streams.insert(streams.end(), farApp.begin(), farApp.end());
    streams.push_back(ackAsync);
    ASSERT_TRUE(tshark::writePcap(dir.file("ptys.pcap"), tshark::kLinkUser0, streams));
    const auto ptys = decodeFields(dir.file("ptys.pcap"), raw);
    ASSERT_EQ(ptys.size(), 8u);
    const std::vector<std::string> ptyA(ptys.begin(), ptys.begin() + 4), ptyB(ptys.begin() + 4, ptys.end());
    const auto chan = decodeFields(out_ + "/frames.pcap", "");
    // A's application: its request with the ACCM, PAP, IPCP, and an Ack of
    // exactly what it sent.
    EXPECT_EQ(ptyA[0], "0xc021,0x000a0000,0x12345678,,,1");
    EXPECT_EQ(ptyA[1], "0xc023,,,user,,");
    EXPECT_EQ(ptyA[2], "0x8021,,,,0.0.0.0,1");
    EXPECT_EQ(ptyA[3], "0xc021,0x000a0000,0x12345678,,,2");
    // On the channel the ACCM option is gone, the magic number stays; B's
    // Ack crosses as an Ack of the request as the channel carried it.
    ASSERT_EQ(chan.size(), 4u);
    EXPECT_EQ(chan[0], "0xc021,,0x12345678,,,1");
    EXPECT_EQ(chan[1], "0xc021,,0x12345678,,,2");
    EXPECT_EQ(chan[2], ptyA[1]);
    EXPECT_EQ(chan[3], ptyA[2]);
    // B's application sees the request with an ACCM of 0 added (its port's
    // side of the adjustment), then PAP and IPCP as sent.
    EXPECT_EQ(ptyB[0], "0xc021,0x00000000,0x12345678,,,1");
    EXPECT_EQ(ptyB[1], ptyA[1]);
    EXPECT_EQ(ptyB[2], ptyA[2]);
    EXPECT_EQ(ptyB[3], "0xc021,0x00000000,0x12345678,,,2");
}

// picocom on A's pty sets 9600 baud, dials with its init string and takes
// what it sends from a pipe; B answers through the test. Text crosses both
// ways; picocom ends after a second without traffic and its close hangs A
// up, so B reads NO CARRIER; the lab's log shows both ptys' modem lines
// (B's RI with the ring, DCD on both with the call).
TEST_F(PtyPrograms, PicocomDialsSendsAndHangsUp) {
    REQUIRE_PROGRAMS("picocom");
    const std::string fifo = out_ + "/picocom.in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int in = open(fifo.c_str(), O_RDWR); // no wait for picocom's open
    ASSERT_GE(in, 0);
    fds_.push_back(in);
    const int b = openSlave(b_);
    ASSERT_GE(b, 0);
    Child picocom;
    picocom.start("exec picocom -q -b 9600 --initstring \"$(printf 'ATD200\\r')\" -x 1000 " + a_ + " < " + fifo +
                      " > " + out_ + "/picocom.out",
                  out_ + "/picocom.log");
    std::string gb;
    ASSERT_TRUE(await(b, "RING", &gb)) << gb << slurp(out_ + "/picocom.log");
    put(b, "ATA\r");
    ASSERT_TRUE(await(b, "CONNECT", &gb)) << gb;
    std::string seen;
    const auto until = [&](const std::string& path, const std::string& text) {
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && (seen = slurp(path)).find(text) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return seen.find(text) != std::string::npos;
    };
    ASSERT_TRUE(until(out_ + "/picocom.out", "CONNECT 64000")) << seen;
    put(in, "hello from A");
    EXPECT_TRUE(await(b, "hello from A", &gb)) << gb;
    put(b, "hello from B");
    EXPECT_TRUE(until(out_ + "/picocom.out", "hello from B")) << seen;
    // A second without traffic: picocom ends, A's pty closes, A hangs up.
    EXPECT_EQ(picocom.wait(10), 0) << slurp(out_ + "/picocom.log");
    EXPECT_TRUE(await(b, "NO CARRIER", &gb)) << gb;
    const std::string log = out_ + "/lab.log";
    EXPECT_TRUE(until(log, "A.COM1  modem lines: DCD off, RI off, CTS on, DSR on")) << seen;
    EXPECT_TRUE(until(log, "B.COM1  modem lines: RI on")) << seen;
    EXPECT_TRUE(until(log, "B.COM1  modem lines: DCD on, RI off")) << seen;
    EXPECT_TRUE(until(log, "A.COM1  modem lines: DCD on")) << seen;
    EXPECT_TRUE(until(log, "B.COM1  modem lines: DCD off")) << seen;
}

// A pty opened anew: nothing waits to be read, and the port answers the
// first command alone.
void expectFreshOpen(int fd) {
    ASSERT_GE(fd, 0);
    std::string got;
    drain(fd, &got, 1000);
    EXPECT_EQ(got.size(), 0u) << got.substr(0, 200);
    got.clear();
    put(fd, "AT\r");
    ASSERT_TRUE(await(fd, "OK\r\n", &got)) << got;
    EXPECT_EQ(got, "AT\r\r\nOK\r\n");
}

// Writes `chunk` again and again to the pty (made non-blocking) for at
// least `atLeastMs` and until it has taken nothing for half a second: the
// line holds the writer back. Returns the bytes written.
size_t fill(int fd, const std::string& chunk, int atLeastMs = 0) {
    if (fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return 0;
    size_t written = 0;
    const auto start = Clock::now();
    for (auto held = start, end = held + std::chrono::seconds(20);
         Clock::now() < end && (Clock::now() < start + std::chrono::milliseconds(atLeastMs) ||
                                Clock::now() < held + std::chrono::milliseconds(500));) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        written += size_t(n);
        held = Clock::now();
    }
    return written;
}

// An application that closes its pty with output still in it (B reads
// nothing, so the line holds A back and A's pty fills up) leaves nothing
// behind for the next application: the reopened port gets no stale bytes as
// commands (their answers would show), and answers its own first command.
TEST_F(PtyPrograms, OutputLeftAtCloseNeverReachesTheNextOpen) {
    int a = openSlave(a_), b = openSlave(b_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    connect(a, b);
    std::string cmds;
    for (int i = 0; i < 256; ++i) cmds += "ATI\r";
    ASSERT_GT(fill(a, cmds), 16384u);
    closeSlave(a);
    std::string gb;
    EXPECT_TRUE(await(b, "NO CARRIER", &gb)) << gb.size();

    expectFreshOpen(openSlave(a_));
}

// Data of a call that the application did not read before it closed its
// pty is gone with the call: the next application on the pty starts with
// nothing to read (a serial port opens with an empty receive buffer).
TEST_F(PtyPrograms, InputLeftUnreadAtCloseNeverReachesTheNextOpen) {
    int a = openSlave(a_), b = openSlave(b_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    connect(a, b);
    const std::string data(16 * 1024, 'Q'); // two seconds on the line
    ASSERT_TRUE(put(b, data));
    // A reads a little of it, then nothing; the rest waits in A's pty.
    std::string ga;
    ASSERT_TRUE(await(a, "QQQQ", &ga));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    closeSlave(a);
    std::string gb;
    EXPECT_TRUE(await(b, "NO CARRIER", &gb)) << gb;

    expectFreshOpen(openSlave(a_));
}

// Speeds the port has no rate for are refused by the port, and the lab's log
// names each by its rate (none of them is speed 0, which drops DTR); the
// port keeps working at the speed it had.
TEST_F(PtyPrograms, RefusedSpeedsAreToldByTheirRates) {
    const int a = openSlave(a_);
    ASSERT_GE(a, 0);
    const auto speed = [&](speed_t s) {
        termios t{};
        return tcgetattr(a, &t) == 0 && cfsetspeed(&t, s) == 0 && tcsetattr(a, TCSANOW, &t) == 0;
    };
    const struct {
        speed_t code;
        const char* rate;
    } refused[] = {{B921600, "921600"}, {B230400, "230400"}, {B1800, "1800"}, {B4000000, "4000000"}};
    std::string log;
    for (auto& r : refused) {
        ASSERT_TRUE(speed(r.code));
        const std::string line = std::string("A.COM1  speed ") + r.rate + " refused by the port";
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end && (log = slurp(out_ + "/lab.log")).find(line) == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("speed 0"), std::string::npos) << log;
    ASSERT_TRUE(speed(B9600));
    std::string got;
    put(a, "AT\r");
    EXPECT_TRUE(await(a, "OK\r\n", &got)) << got;
}

// The two directions of a pty are independent, as a serial line's are: an
// application that is behind with reading (A floods it and it reads
// nothing) still sends, and what it sends reaches the other side.
TEST_F(PtyPrograms, AnApplicationBehindWithReadingStillSends) {
    int a = openSlave(a_), b = openSlave(b_);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    connect(a, b);
    // Long enough for B's pty and port to fill up.
    ASSERT_GT(fill(a, std::string(4096, 'x'), 3000), 32768u);
    ASSERT_TRUE(put(b, "from B, behind with reading"));
    std::string ga;
    EXPECT_TRUE(await(a, "from B, behind with reading", &ga, 5)) << ga.size() << " bytes at A";
}

} // namespace

// ---- efax on both ptys ---------------------------------------------------------------------
// efax on A sends a one-page TIFF (made by efix from text) to efax on B,
// whose port answers the ring itself (S0=1). In class 1 both run T.30 and
// the ports and the fax modems only relay; in class 2 the ports run the
// adapters' T.30 procedures. The sender's blank header line adds 20 white
// rows above the page; below them the received page has the sent page's
// rows. Both are read back with efix (efax leaves the size fields of its
// received file empty) and compared as TIFFs with tiffcmp.
namespace efaxrun {

constexpr uint32_t kWidth = 1728;
constexpr size_t kRowBytes = kWidth / 8;
constexpr size_t kHeaderRows = 20;

// The rows of a raw PBM (P4) of the fax width; empty when it is not one.
std::vector<std::string> pbmRows(const std::string& pbm) {
    std::istringstream in(pbm);
    std::string magic;
    uint32_t w = 0, h = 0;
    in >> magic >> w >> h;
    if (magic != "P4" || w != kWidth || !in.get()) return {};
    std::vector<std::string> rows;
    const size_t at = size_t(in.tellg());
    for (size_t r = 0; r < h && at + (r + 1) * kRowBytes <= pbm.size(); ++r)
        rows.push_back(pbm.substr(at + r * kRowBytes, kRowBytes));
    return rows;
}

std::string pbmOf(const std::vector<std::string>& rows) {
    std::string out = "P4\n" + std::to_string(kWidth) + " " + std::to_string(rows.size()) + "\n";
    for (const auto& r : rows) out += r;
    return out;
}

int sh(const std::string& cmd) {
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

} // namespace efaxrun

class EfaxPtys : public PtyPrograms {
protected:
    // Sends the page in the class efax option `cls` ("1" or "2") and
    // checks the received page.
    void sendAndCompare(const std::string& cls) {
        using namespace efaxrun;
        const std::string work = out_ + "/fax", recv = out_ + "/fax/recv";
        fs::create_directories(recv);
        std::ofstream(work + "/page.txt") << "A page for the fax test\n\nline three, class " << cls << "\n";
        ASSERT_EQ(sh("efix -i text -o tiffg3 -n " + work + "/page.tif " + work + "/page.txt 2>/dev/null"), 0);
        ASSERT_EQ(sh("tiffinfo " + work + "/page.tif 2>/dev/null | grep -q 'Image Width: 1728'"), 0);

        Child rx, tx;
        rx.start("cd " + recv + " && exec efax -d " + b_ + " -o" + cls + " -iS0=1 -w -r page -v ewinc",
                 work + "/efax-b.log");
        // B's efax has set up its port and waits for the call.
        const auto ready = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < ready && slurp(work + "/efax-b.log").find("waiting for activity") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tx.start("exec efax -d " + a_ + " -o" + cls + " -h '' -v ewinc -t 200 " + work + "/page.tif",
                 work + "/efax-a.log");
        EXPECT_EQ(tx.wait(120), 0) << slurp(work + "/efax-a.log");
        EXPECT_EQ(rx.wait(30), 0) << slurp(work + "/efax-b.log");
        ASSERT_TRUE(fs::exists(recv + "/page.001")) << slurp(work + "/efax-b.log");

        ASSERT_EQ(sh("efix -o pbm " + work + "/page.tif > " + work + "/sent.pbm 2>/dev/null"), 0);
        ASSERT_EQ(sh("efix -o pbm " + recv + "/page.001 > " + work + "/got.pbm 2>/dev/null"), 0);
        const auto sent = pbmRows(slurp(work + "/sent.pbm"));
        const auto got = pbmRows(slurp(work + "/got.pbm"));
        ASSERT_GT(sent.size(), 1000u);
        ASSERT_GT(got.size(), kHeaderRows + 1000);
        const std::string white(kRowBytes, '\0');
        for (size_t r = 0; r < kHeaderRows; ++r) EXPECT_EQ(got[r], white) << "header row " << r;
        // The rows both have; the page has text on it.
        const size_t n = std::min(sent.size(), got.size() - kHeaderRows);
        std::vector<std::string> a(sent.begin(), sent.begin() + long(n));
        std::vector<std::string> b(got.begin() + long(kHeaderRows), got.begin() + long(kHeaderRows + n));
        EXPECT_NE(std::count(a.begin(), a.end(), white), long(n));
        std::ofstream(work + "/sent-rows.pbm", std::ios::binary) << pbmOf(a);
        std::ofstream(work + "/got-rows.pbm", std::ios::binary) << pbmOf(b);
        ASSERT_EQ(sh("ppm2tiff " + work + "/sent-rows.pbm " + work + "/sent-rows.tif 2>/dev/null"), 0);
        ASSERT_EQ(sh("ppm2tiff " + work + "/got-rows.pbm " + work + "/got-rows.tif 2>/dev/null"), 0);
        EXPECT_EQ(sh("tiffcmp " + work + "/sent-rows.tif " + work + "/got-rows.tif > " + work + "/tiffcmp.log 2>&1"),
                  0)
            << slurp(work + "/tiffcmp.log");
    }
};

TEST_F(EfaxPtys, ClassOnePageFromAToB) {
    REQUIRE_PROGRAMS("efax", "efix", "tiffinfo", "tiffcmp", "ppm2tiff");
    sendAndCompare("1");
}

TEST_F(EfaxPtys, ClassTwoPageFromAToB) {
    REQUIRE_PROGRAMS("efax", "efix", "tiffinfo", "tiffcmp", "ppm2tiff");
    sendAndCompare("2");
}
