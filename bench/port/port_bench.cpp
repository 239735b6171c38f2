// The serial path against a plain pty pair: one run sends the same file with
// sz to rz
//   - over the lab's two ports: A's pty, A's port driver and modem, a call
//     through the controller models and the network model (lines of
//     infinite speed), B's modem and port, B's pty;
//   - over two pseudo-terminals whose masters a relay joins, read for write
//     as the lab's bridge does, with nothing between them;
// and reports bytes per second of both and their ratio (lab/relay). The
// received file must be byte-identical in both, or the run fails.
//
// The file is 64 KiB unless --bytes=N says otherwise (8 MiB: --bytes=8388608).
#include "bench/bench_check.h"
#include "tests/support/pty_session.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <stdlib.h>
#include <termios.h>

namespace {

namespace fs = std::filesystem;
using namespace ptysession;

size_t gBytes = 64 * 1024;

bool inCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

// A private directory, removed with its files.
struct WorkDir {
    std::string path;
    WorkDir() {
        char tmpl[] = "/tmp/telbrix-port-bench-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~WorkDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

// sz on `from` sends <dir>/send/file.bin to rz on `to`, storing it in
// <dir>/recv; the seconds sz took, or a negative number with *why set.
double transfer(const std::string& dir, const std::string& from, const std::string& to, const std::string& data,
                std::string* why) {
    const std::string send = dir + "/send", recv = dir + "/recv";
    std::error_code ec;
    fs::remove_all(recv, ec);
    fs::create_directories(send);
    fs::create_directories(recv);
    std::ofstream(send + "/file.bin", std::ios::binary) << data;
    Child rz, sz;
    rz.start("cd " + recv + " && exec rz -y -q < " + to + " > " + to, dir + "/rz.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t0 = Clock::now();
    sz.start("cd " + send + " && exec sz -q file.bin < " + from + " > " + from, dir + "/sz.log");
    const int rc = sz.wait(600);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // rz stored the file before it answered sz's finish; it may then wait
    // for sz's closing "OO" that sz's exit flush took from the pty.
    rz.waitMs(2000);
    if (rc != 0) return *why = "sz failed: " + slurp(dir + "/sz.log") + slurp(dir + "/rz.log"), -1;
    if (slurp(recv + "/file.bin") != data)
        return *why = "rz stored " + std::to_string(slurp(recv + "/file.bin").size()) + " bytes, not the file", -1;
    return seconds;
}

// A pseudo-terminal, raw; the slave's name in *slave.
int rawPty(std::string* slave) {
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) return -1;
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &t);
    *slave = name;
    return fd;
}

// Joins two masters: what one side's application writes, the other's reads.
struct Relay {
    int m[2] = {-1, -1};
    std::string slave[2];
    std::atomic<bool> quit{false};
    std::thread thread;
    bool open() {
        m[0] = rawPty(&slave[0]);
        m[1] = rawPty(&slave[1]);
        if (m[0] < 0 || m[1] < 0) return false;
        thread = std::thread([this] { run(); });
        return true;
    }
    void run() {
        while (!quit.load()) {
            pollfd p[2] = {{m[0], POLLIN, 0}, {m[1], POLLIN, 0}};
            if (poll(p, 2, 5) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & POLLIN)) {
                    if (p[i].revents & POLLHUP) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                char buf[4096];
                const ssize_t n = read(m[i], buf, sizeof buf);
                for (ssize_t done = 0; n > 0 && done < n && !quit.load();) {
                    const ssize_t w = write(m[1 - i], buf + done, size_t(n - done));
                    if (w > 0) done += w;
                    else std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
        }
    }
    ~Relay() {
        quit = true;
        if (thread.joinable()) thread.join();
        for (int fd : m)
            if (fd >= 0) close(fd);
    }
};

void BM_SzToRzLabAgainstRelay(benchmark::State& state) {
    for (const char* prog : {"sz", "rz"})
        if (!haveProgram(prog)) {
            if (inCi()) return bench::fail(state, "sz and rz are missing (scripts/deps.sh installs lrzsz)");
            state.SkipWithError("sz or rz is not installed");
            return;
        }
    std::string data(gBytes, '\0');
    std::mt19937 rng(40);
    for (auto& c : data) c = char(rng());
    for (auto _ : state) {
        WorkDir dir;
        if (dir.path.empty()) return bench::fail(state, "no work directory");
        // The lab's two ports, a call between them.
        Child lab;
        const std::string out = dir.path + "/lab";
        fs::create_directories(out);
        if (!startLab(lab, TELBRIX_LAB_PROGRAM, out, TELBRIX_PORT_SCENARIO, "--no-line-time"))
            return bench::fail(state, ("the lab did not serve its ports: " + slurp(out + "/lab.log")).c_str());
        const std::string a = out + "/A/COM1", b = out + "/B/COM1";
        // The bench keeps both slaves open: the programs' closes are not the last.
        const int fa = open(a.c_str(), O_RDWR | O_NOCTTY), fb = open(b.c_str(), O_RDWR | O_NOCTTY);
        std::string why;
        if (fa < 0 || fb < 0 || !connect(fa, fb, &why))
            return bench::fail(state, ("no call between the ports: " + why).c_str());
        const double labSeconds = transfer(dir.path, a, b, data, &why);
        close(fa);
        close(fb);
        kill(lab.pid, SIGTERM);
        const int labRc = lab.wait(30);
        if (labSeconds < 0) return bench::fail(state, ("lab: " + why).c_str());
        if (labRc != 0) return bench::fail(state, ("the lab failed: " + slurp(out + "/lab.log")).c_str());
        // The same over the relay.
        Relay relay;
        if (!relay.open()) return bench::fail(state, "no pseudo-terminals for the relay");
        const double relaySeconds = transfer(dir.path, relay.slave[0], relay.slave[1], data, &why);
        if (relaySeconds < 0) return bench::fail(state, ("relay: " + why).c_str());
        state.SetIterationTime(labSeconds);
        state.counters["bytes"] = double(gBytes);
        state.counters["lab_Bps"] = double(gBytes) / labSeconds;
        state.counters["relay_Bps"] = double(gBytes) / relaySeconds;
        state.counters["lab/relay"] = relaySeconds / labSeconds;
    }
}
BENCHMARK(BM_SzToRzLabAgainstRelay)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // --bytes=N: the file's size (the rest goes to the benchmark library).
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--bytes=", 8) == 0) {
            char* end = nullptr;
            const unsigned long long v = std::strtoull(argv[i] + 8, &end, 10);
            if (!end || *end || v == 0 || v > (1ull << 30)) {
                std::fprintf(stderr, "port_bench: --bytes takes 1 to 1073741824\n");
                return 2;
            }
            gBytes = size_t(v);
            continue;
        }
        argv[kept++] = argv[i];
    }
    return bench::runAll(kept, argv);
}
