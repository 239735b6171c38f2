// POSIX implementation of the trace tool's system services.
#include "tools/trace/win_standin.h"
#include "records/le_bytes.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr uint32_t kMagic = 0x4E564C51; // "QLVN", see platform/qalvern.h
constexpr uint32_t kMaxAnswer = 0x1000000; // the largest output a request may ask for

uint64_t monotonicMs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

} // namespace

// ---- device ---------------------------------------------------------------------------------

std::string deviceSocketPath(const std::string& deviceName) {
    const char* env = std::getenv("ZORVATH_DEVICE");
    if (env && *env) return env;
    std::string base = deviceName;
    size_t slash = base.find_last_of("\\/");
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string d = dir && *dir ? dir : "/tmp";
    return d + "/" + base + ".sock";
}

DeviceHandle* openDevice(const std::string& deviceName, uint32_t* error) {
    std::string path = deviceSocketPath(deviceName);
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        *error = 206; // file name too long
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = uint32_t(errno);
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *error = (errno == ENOENT || errno == ECONNREFUSED) ? ERROR_FILE_NOT_FOUND_ : uint32_t(errno);
        ::close(fd);
        return nullptr;
    }
    auto* dev = new DeviceHandle;
    dev->fd = fd;
    return dev;
}

void closeDevice(DeviceHandle* dev) {
    if (!dev) return;
    if (dev->fd >= 0) ::close(dev->fd);
    delete dev;
}

namespace {

bool sendAll(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Reads what the socket holds and completes the requests whose answers are whole.
// Returns false when the connection is gone.
bool pumpAnswers(DeviceHandle* dev) {
    uint8_t buf[65536];
    ssize_t n = ::recv(dev->fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    dev->in.insert(dev->in.end(), buf, buf + n);
    while (dev->in.size() >= 16) {
        uint32_t magic = le::rd32(dev->in.data()), tag = le::rd32(dev->in.data() + 4);
        uint32_t status = le::rd32(dev->in.data() + 8), bytes = le::rd32(dev->in.data() + 12);
        if (magic != kMagic) return false;
        // No request takes more than its own buffer, and none asks for more
        // than kMaxAnswer: an answer claiming more is out of step, and waiting
        // for its bytes would only pile up what the device sends.
        auto it = dev->outstanding.find(tag);
        if (bytes > (it != dev->outstanding.end() ? it->second.outLen : kMaxAnswer)) return false;
        if (dev->in.size() < 16 + size_t(bytes)) break;
        if (it != dev->outstanding.end()) {
            auto o = it->second;
            dev->outstanding.erase(it);
            // Never more than the request's own buffer, whatever the answer claims.
            uint32_t take = std::min(bytes, o.outLen);
            if (take) std::memcpy(o.out, dev->in.data() + 16, take);
            o.ov->status = status;
            o.ov->transferred = status ? 0 : take;
            o.ov->pending = false;
            if (o.ov->event) o.ov->event->set();
        }
        dev->in.erase(dev->in.begin(), dev->in.begin() + 16 + bytes);
    }
    return true;
}

} // namespace

uint32_t deviceIoControl(DeviceHandle* dev, uint32_t code, const void* in, uint32_t inLen, void* out,
                         uint32_t outLen, uint32_t* returned, Overlapped* ov) {
    if (!dev || dev->fd < 0 || !ov) return 6; // invalid handle
    *returned = 0;
    uint32_t tag = dev->nextTag++;
    std::vector<uint8_t> frame(20 + inLen);
    le::wr32(frame.data(), kMagic);
    le::wr32(frame.data() + 4, tag);
    le::wr32(frame.data() + 8, code);
    le::wr32(frame.data() + 12, inLen);
    le::wr32(frame.data() + 16, outLen);
    if (inLen) std::memcpy(frame.data() + 20, in, inLen);
    if (!sendAll(dev->fd, frame.data(), frame.size())) return 1167; // device not connected
    ov->pending = true;
    ov->status = 0;
    ov->transferred = 0;
    dev->outstanding[tag] = DeviceHandle::Outstanding{ov, static_cast<uint8_t*>(out), outLen};
    return ERROR_IO_PENDING_;
}

void deviceForget(DeviceHandle* dev, Overlapped* ov) {
    if (!dev) return;
    for (auto it = dev->outstanding.begin(); it != dev->outstanding.end();) {
        if (it->second.ov == ov)
            it = dev->outstanding.erase(it);
        else
            ++it;
    }
}

namespace {
// wakeWaits sets the flag and writes to the pipe, which stays readable: a wake
// before the flag is looked at is seen there, one after it ends the poll.
volatile std::sig_atomic_t g_woken = 0;
volatile std::sig_atomic_t g_wakeWriteFd = -1;
int g_wakeReadFd = -1;

void makeWakePipe() {
    if (g_wakeReadFd >= 0) return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return; // then the flag alone, seen within 1 s
    g_wakeReadFd = fds[0];
    g_wakeWriteFd = fds[1];
}
} // namespace

void wakeWaits() {
    g_woken = 1;
    int fd = g_wakeWriteFd;
    if (fd >= 0) {
        const char one = 1;
        ssize_t w = ::write(fd, &one, 1);
        (void)w; // a full pipe is as good as a written one
    }
}

uint32_t waitForEvents(DeviceHandle* dev, ToolEvent* const* events, int count, uint32_t timeoutMs,
                       bool alertable) {
    if (alertable) makeWakePipe();
    uint64_t end = monotonicMs() + timeoutMs;
    for (;;) {
        if (alertable && g_woken) return WAIT_IO_COMPLETION_;
        for (int i = 0; i < count; ++i)
            if (events[i] && events[i]->signalled) return uint32_t(i);
        if (dev && dev->fd < 0 && !dev->outstanding.empty()) {
            // The device went away: every outstanding request fails, once the
            // answers that came whole before have been handed out above.
            for (auto& [tag, o] : dev->outstanding) {
                o.ov->status = 1167;
                o.ov->pending = false;
                if (o.ov->event) o.ov->event->set();
            }
            dev->outstanding.clear();
            continue;
        }
        uint64_t now = monotonicMs();
        if (now >= end) return WAIT_TIMEOUT_;
        int wait = int(std::min<uint64_t>(end - now, 1000));
        bool haveDevice = dev && dev->fd >= 0;
        int wakeFd = alertable ? g_wakeReadFd : -1;
        if (!haveDevice && wakeFd < 0) {
            sleepMs(uint32_t(wait));
            continue;
        }
        pollfd pf[2] = {{haveDevice ? dev->fd : -1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int r = ::poll(pf, 2, wait);
        if (r < 0 && errno != EINTR) return WAIT_FAILED_;
        if (r > 0 && haveDevice && pf[0].revents && !pumpAnswers(dev)) {
            ::close(dev->fd);
            dev->fd = -1;
        }
    }
}

uint32_t overlappedResult(const Overlapped* ov, uint32_t* transferred) {
    *transferred = 0;
    if (ov->pending) return 996; // incomplete
    if (ov->status) return ov->status;
    *transferred = ov->transferred;
    return 0;
}

// ---- stop event -----------------------------------------------------------------------------

StopEvent* createStopEvent(const char* name) {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getuid());
    // The directory may be one that others write (/tmp): a link there is not
    // followed, and only a plain file of this user serves as the event.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        ::close(fd);
        return nullptr;
    }
    // The first holder makes the event new (not set); later ones open the existing one.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        uint8_t zero = 0;
        if (::pwrite(fd, &zero, 1, 0) != 1) {
            ::close(fd);
            return nullptr;
        }
    }
    if (::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto* ev = new StopEvent;
    ev->fd = fd;
    return ev;
}

void setStopEvent(StopEvent* ev) {
    if (!ev) return;
    uint8_t one = 1;
    if (::pwrite(ev->fd, &one, 1, 0) != 1) return;
}

bool isStopEventSet(StopEvent* ev) {
    if (!ev) return false;
    uint8_t b = 0;
    return ::pread(ev->fd, &b, 1, 0) == 1 && b == 1;
}

void closeStopEvent(StopEvent* ev) {
    if (!ev) return;
    ::close(ev->fd);
    delete ev;
}

void sleepMs(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

uint64_t currentFileTime() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return uint64_t(ns / 100) + 116444736000000000ULL;
}

// ---- console --------------------------------------------------------------------------------

namespace {

termios g_savedTerm;
volatile std::sig_atomic_t g_termSaved = 0;
volatile std::sig_atomic_t g_terminalTaken = 0; // the monitor's modes are set on the terminal

constexpr char kTerminalModesBack[] = "\x1b[?7h\x1b[?25h"; // wrap at the line end, cursor shown
constexpr char kTerminalClear[] = "\x1b[2J\x1b[H";

bool rawKeys() {
    if (g_termSaved) return true;
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_savedTerm) != 0) return false;
    termios t = g_savedTerm;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) return false;
    g_termSaved = 1;
    return true;
}

int readOneKey() {
    if (!rawKeys()) return -1;
    pollfd pf{STDIN_FILENO, POLLIN, 0};
    if (::poll(&pf, 1, 0) <= 0) return -1;
    unsigned char c;
    if (::read(STDIN_FILENO, &c, 1) != 1) return -1;
    return c;
}

class TerminalConsole : public Console {
  public:
    bool take(int* bufferRows) override {
        if (!isatty(STDOUT_FILENO)) return false;
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0) return false;
        *bufferRows = ws.ws_row;
        g_terminalTaken = 1;
        std::fputs("\x1b[?7l\x1b[?25l", stdout); // no wrap at the line end, no cursor
        std::fflush(stdout);
        return true;
    }
    void write(int x, int y, const char* text, int length) override {
        std::fprintf(stdout, "\x1b[%d;%dH%.*s", y + 1, x + 1, length, text);
        std::fflush(stdout);
    }
    void clearScreen() override {
        std::fputs(kTerminalClear, stdout);
        std::fflush(stdout);
    }
    void restore() override {
        std::fputs(kTerminalModesBack, stdout);
        std::fflush(stdout);
        g_terminalTaken = 0;
        consoleKeysOff();
    }
    int readKey() override { return readOneKey(); }
};

} // namespace

int consoleKey() {
    return readOneKey();
}

void consoleKeysOff() {
    if (g_termSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    g_termSaved = 0;
}

void consoleRestoreAtSignal() {
    // Only what may run in a signal handler: write(2) and tcsetattr.
    if (g_terminalTaken) {
        ssize_t w = ::write(STDOUT_FILENO, kTerminalModesBack, sizeof kTerminalModesBack - 1);
        w = ::write(STDOUT_FILENO, kTerminalClear, sizeof kTerminalClear - 1);
        (void)w; // nothing more to be done about a terminal that takes nothing
        g_terminalTaken = 0;
    }
    if (g_termSaved) tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    g_termSaved = 0;
}

ScreenConsole::ScreenConsole(int columns, int rows)
    : columns_(columns), rows_(rows), cells_(size_t(rows), std::string(size_t(columns), ' ')) {}

bool ScreenConsole::take(int* bufferRows) {
    *bufferRows = rows_;
    return true;
}

void ScreenConsole::write(int x, int y, const char* text, int length) {
    if (y < 0 || y >= rows_) return;
    for (int i = 0; i < length && text[i]; ++i)
        if (x + i >= 0 && x + i < columns_) cells_[size_t(y)][size_t(x + i)] = text[i];
}

void ScreenConsole::clearScreen() {
    ++clears;
    for (auto& r : cells_)
        r.assign(size_t(columns_), ' ');
}

void ScreenConsole::restore() {
    if (printAtRestore) {
        std::fputs(dump().c_str(), stdout);
        std::fflush(stdout);
    }
}

int ScreenConsole::readKey() {
    if (keys.empty()) return -1;
    int k = keys.front();
    keys.erase(keys.begin());
    return k;
}

std::string ScreenConsole::row(int y) const {
    return y >= 0 && y < rows_ ? cells_[size_t(y)] : std::string();
}

std::string ScreenConsole::dump() const {
    std::string out;
    for (auto& r : cells_) {
        std::string t = r;
        while (!t.empty() && t.back() == ' ')
            t.pop_back();
        out += t + "\n";
    }
    return out;
}

Console* systemConsole() {
    static Console* console = nullptr;
    if (!console) {
        const char* e = std::getenv("ZORVATH_CONSOLE");
        if (e && std::strcmp(e, "screen") == 0) {
            auto* s = new ScreenConsole(80, 30);
            s->printAtRestore = true;
            console = s;
        } else {
            console = new TerminalConsole;
        }
    }
    return console;
}
