// Real programs on the lab's pseudo-terminals (lab --pty), shared by the end
// to end tests and the port benchmark: a shell command as a child process,
// the lab started on a scenario until its ports are served, reading a
// pty until a text arrived, and a modem call dialled and answered on two of
// them. Header only, no test framework.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ptysession {

using Clock = std::chrono::steady_clock;

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool haveProgram(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"})
        if (access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

// A shell command as a child process; its output goes to a file (standard
// output too, unless the command redirects it).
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
    int wait(int seconds) { return waitMs(seconds * 1000); }
    int waitMs(int ms) {
        if (pid < 0) return -1;
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        int st = 0;
        while (Clock::now() < end) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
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

// Starts the lab serving the scenario's ports as ptys (output to
// <out>/lab.log); true once it serves them (within 30 s).
inline bool startLab(Child& lab, const std::string& labProgram, const std::string& out, const std::string& scenario,
                     const std::string& options) {
    lab.start("exec " + labProgram + " --pty --no-raw --out " + out + " " + options + " " + scenario,
              out + "/lab.log");
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (Clock::now() < end) {
        if (slurp(out + "/lab.log").find("serving the ports") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline bool put(int fd, const std::string& s) {
    return write(fd, s.data(), s.size()) == ssize_t(s.size());
}

// Reads what arrives within the time into *got.
inline void drain(int fd, std::string* got, int ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) got->append(buf, size_t(n));
        }
    }
}

// Reads until the text arrived (collected into *got) or the time is up.
inline bool await(int fd, const std::string& text, std::string* got, int seconds = 10) {
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end && got->find(text) == std::string::npos) drain(fd, got, 50);
    return got->find(text) != std::string::npos;
}

// A dials B's number 200, B answers: both in data mode. False (with what
// was read in *why) when a step did not come.
inline bool connect(int a, int b, std::string* why) {
    std::string ga, gb;
    if (!put(a, "ATD200\r") || !await(b, "RING", &gb)) return *why = "B: " + gb, false;
    if (!put(b, "ATA\r") || !await(b, "CONNECT", &gb)) return *why = "B: " + gb, false;
    if (!await(a, "CONNECT", &ga)) return *why = "A: " + ga, false;
    // The rest of A's result line.
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end && ga.find("\r\n", ga.find("CONNECT")) == std::string::npos) drain(a, &ga, 20);
    return true;
}

} // namespace ptysession
