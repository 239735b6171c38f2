// The lab's serial ports: the port driver on the machines that have ports and
// the serial application of each port, over the file API.
#include "lab/ports.h"

#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/serial_io.h"
#include "records/idi.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace lab {

namespace {

// Byte i of the counting pattern that `send` writes: never three equal bytes
// in a row, so no escape sequence.
uint8_t patternByte(uint64_t i) { return uint8_t(i + i / 251); }

constexpr const char* kSarnelService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";
// The serial device controls the application uses.
constexpr uint32_t kIoctlSetTimeouts = 0x1B001C;
constexpr uint32_t kIoctlSetDtr = 0x1B0024;
constexpr uint32_t kIoctlClrDtr = 0x1B0028;
constexpr uint32_t kIoctlSetRts = 0x1B0030;
constexpr uint32_t kIoctlClrRts = 0x1B0034;
constexpr uint32_t kIoctlSetBaudRate = 0x1B0004;
constexpr uint32_t kIoctlSetLineControl = 0x1B000C;
constexpr uint32_t kIoctlGetHandflow = 0x1B0060;
constexpr uint32_t kIoctlSetHandflow = 0x1B0064;
constexpr uint32_t kIoctlGetModemStatus = 0x1B0068;
constexpr uint32_t kCtsHandshake = 0x08;       // ControlHandShake
constexpr uint32_t kAutoTransmit = 0x01;       // FlowReplace: XON/XOFF on what the port sends
constexpr uint32_t kAutoReceive = 0x02;        // and on what it receives
constexpr uint32_t kRtsMask = 0xC0;            // FlowReplace: the RTS control field
constexpr uint32_t kRtsHandshake = 0x80;
constexpr uint32_t kRtsControl = 0x40;
constexpr uint32_t kReadChunk = 4096;
constexpr uint32_t kWriteChunk = 4096;
constexpr uint32_t kReadWaitMs = 100;     // a read returns at once with data, else after this
constexpr size_t kKeptText = 256 * 1024;  // received bytes kept for the reads the script waits for
constexpr uint32_t kToldLines = 200;      // received text lines told per port
constexpr size_t kToldLineMax = 60;
constexpr uint64_t kLinesPollMs = 10;     // a pty's modem lines are looked at this often

// The speeds of the termios interface and their rates.
struct Speed {
    speed_t code;
    uint32_t baud;
};
constexpr Speed kSpeeds[] = {{B50, 50},       {B75, 75},       {B110, 110},     {B134, 134},     {B150, 150},
                             {B200, 200},     {B300, 300},     {B600, 600},     {B1200, 1200},   {B1800, 1800},
                             {B2400, 2400},   {B4800, 4800},   {B9600, 9600},   {B19200, 19200}, {B38400, 38400},
                             {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                             {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
                             {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000},
                             {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000}};

uint32_t baudOf(speed_t code) {
    for (auto& s : kSpeeds)
        if (s.code == code) return s.baud;
    return 0;
}

struct Watch {
    std::string text;
    uint64_t deadlineMs = 0;
    int line = 0;
    std::string source;
};

// The modem status lines a port reports, in the order the log tells them.
struct ModemLine {
    uint8_t bit;
    const char* name;
};
constexpr ModemLine kModemLines[] = {{0x80, "DCD"}, {0x40, "RI"}, {0x10, "CTS"}, {0x20, "DSR"}};

// The name a directory entry's controller answers to (the port driver asks
// the same way).
std::string controllerName(platform::Machine& m, platform::Ovad& dir, platform::OvadRequestFn request) {
    ENTITY e{};
    uint8_t* b = idiSyncBytes(&e);
    b[1] = IDI_SYNC_REQ_NAME;
    {
        platform::MachineScope scope(&m, dir.imageOf(request), KeGetCurrentIrql());
        request(reinterpret_cast<void*>(&e));
    }
    return std::string(reinterpret_cast<const char*>(b + IDI_SYNC_PARAM),
                       strnlen(reinterpret_cast<const char*>(b + IDI_SYNC_PARAM), IDI_SYNC_NAME_MAX - 1));
}

constexpr size_t kPortListChars = 63; // what the port driver's "ComPort" holds

// Ports COM<first> to COM<first + n - 1>, in order, as the port driver's
// numbered ports ("NumPorts", "FirstPort"); false for any other set of names.
bool numberedRun(const std::vector<std::string>& names, std::string* text) {
    uint32_t first = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (n.size() < 4 || n.size() > 6 || n.compare(0, 3, "COM") != 0 || n[3] == '0' ||
            !std::all_of(n.begin() + 3, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const uint32_t k = uint32_t(std::stoul(n.substr(3)));
        if (i == 0) first = k;
        else if (k != first + i) return false;
    }
    *text = "NumPorts = sz:\"" + std::to_string(names.size()) + "\"\nFirstPort = sz:\"" + std::to_string(first) + "\"\n";
    return true;
}

// The key of a port with a profile or bindings (Parameters\<n> for COM<n>):
// its profile, and one line subkey per bound controller with the binding's
// numbers, incoming-call policy and line type. A port without bindings is bound to
// every controller of the machine.
std::string portKeyText(const std::string& name, const PortSetup& ps, const std::vector<PortController>& controllers) {
    const std::string key = name.substr(3);
    std::string t = "[" + key + "]\n";
    if (ps.hasProfile) t += "Profile = dword:" + std::to_string(ps.profile) + "\n";
    std::vector<PortBindSpec> binds = ps.binds;
    if (binds.empty())
        for (auto& c : controllers)
            if (std::none_of(binds.begin(), binds.end(), [&](auto& b) { return b.adapter == c.adapter; }))
                binds.push_back(PortBindSpec{c.adapter, {}, false, 2});
    uint32_t line = 0;
    for (auto& b : binds)
        for (auto& c : controllers) {
            if (c.adapter != b.adapter) continue;
            std::string quoted;
            for (char ch : c.name) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
            t += "[" + key + "\\" + std::to_string(line++) + "]\nBindTo = sz:\"" + quoted + "\"\n";
            t += "CallPolicyIncoming = dword:" + std::to_string(b.answer) + "\n";
            if (b.hasLineType) t += "LineType = dword:" + std::to_string(b.lineType) + "\n";
            if (b.msns.empty()) continue;
            t += "NumberModeMSN = dword:" + std::string(b.range ? "0" : "1") + "\nMSN = multi_sz:";
            for (size_t i = 0; i < b.msns.size(); ++i) t += (i ? ",\"" : "\"") + b.msns[i] + "\"";
            t += "\n";
        }
    return t;
}

} // namespace

struct LabPorts::PtyReader {
    std::thread thread;
    std::atomic<bool> quit{false};
    std::mutex mu;
    std::string fromMaster; // what the application wrote, not handed to the port yet
    bool flushRead = false; // the application flushed its input
};

struct LabPorts::Port {
    std::string name;
    platform::UserFile* file = nullptr;
    IRP* read = nullptr;
    IRP* write = nullptr;
    std::string out;        // bytes the script wrote, not taken by the driver yet
    size_t outPos = 0;
    // The parts of `out` that `send`s wrote, in their order (their rest is not
    // written once the carrier they were sent over is gone), and whether the
    // port showed a carrier since the first of them began (a half-duplex far
    // end may hold its carrier off all through a transfer).
    std::vector<std::pair<size_t, size_t>> sends;
    bool sendCarrier = false;
    std::string in;         // received bytes kept (from inBase on)
    uint64_t inBase = 0;    // absolute number of the first byte in `in`
    uint64_t cursor = 0;    // absolute position after the last matched read
    uint64_t received = 0;
    // The counting pattern of `send` as it arrives: the bytes of the run
    // being received in order, and the longest run received unbroken.
    uint64_t run = 0, longestRun = 0;
    bool holdReads = false; // the application reads nothing for now
    std::string lineSoFar;  // the text line being received
    bool lineSpoiled = false;
    uint32_t linesTold = 0;
    std::vector<Watch> watches;
    // The pty bridge: the master side, the slave's published name, whether
    // an application has the slave open, and the settings last mapped.
    int master = -1;
    std::string slave, link;
    bool slaveOpen = false;
    std::string toMaster; // read data the master did not take yet
    std::unique_ptr<PtyReader> pty;
    bool mapped = false;
    termios last{};
    // The modem lines the port shows (a pty has none: the log tells them).
    bool linesKnown = false;
    uint8_t lines = 0;
    uint64_t linesAtMs = 0; // when they are looked at next
};

struct LabPorts::Host {
    std::string name;
    platform::Machine* m = nullptr;
    platform::DriverImage* image = nullptr;
    std::vector<void*> listed; // controllers the lab listed in the directory
    std::vector<std::unique_ptr<Port>> ports;
};

LabPorts::LabPorts(const RunOptions& opt, Tell say, Tell fail) : opt_(opt), say_(std::move(say)), fail_(std::move(fail)) {}

LabPorts::~LabPorts() = default;

bool LabPorts::start(const MachineSpec& ms, platform::Machine* m, platform::DriverImage* wanImage,
                     const std::vector<PortController>& controllers) {
    if (ms.ports.empty()) return true;
    auto h = std::make_unique<Host>();
    h->name = ms.name;
    h->m = m;
    // The port driver takes the controllers the WAN miniport's adapter layer
    // registered in the directory; where that layer registers none (the
    // lab's stand-in board), the lab lists them as it would.
    platform::Ovad* dir = platform::ovadOf(*m);
    if (!dir) {
        fail_("machine " + ms.name + ": no device directory for the port driver");
        return false;
    }
    bool registered = false;
    std::vector<platform::OvadRequestFn> entries; // the WAN miniport's, in the order it registered them
    for (auto& e : dir->entries())
        if (e.type >= 1 && e.type <= 63 && dir->imageOf(e.request) == wanImage) {
            registered = true;
            entries.push_back(e.request);
        }
    if (!registered)
        for (auto& c : controllers) {
            platform::OvadEntry e{c.type, c.channels, c.features, 0, reinterpret_cast<platform::OvadRequestFn>(c.request)};
            if (dir->addEntry(e)) h->listed.push_back(c.request);
            entries.push_back(e.request);
        }
    std::string list, keyed;
    std::vector<std::string> plain; // the ports without a key of their own
    for (auto& p : ms.ports)
        if (!ms.portSetups.count(p)) {
            list += (list.empty() ? "" : ",") + p;
            plain.push_back(p);
        }
    // "ComPort" holds at most 63 characters; more ports go as numbered
    // ports (COM<first> to COM<first + n - 1>), which must then be a run.
    if (list.size() > kPortListChars) {
        if (!numberedRun(plain, &list)) {
            fail_("machine " + ms.name + ": " + std::to_string(plain.size()) +
                  " ports without a key are more than the port driver's port list holds; name them COM<n> to "
                  "COM<n + " + std::to_string(plain.size() - 1) + "> in order, or give them keys");
            return false;
        }
    } else {
        list = "ComPort = sz:\"" + list + "\"\n";
    }
    if (!ms.portSetups.empty()) {
        // Bindings name a controller as the port driver hears it named: the
        // adapters register their controllers in the order the lab starts
        // them, the order of `controllers`.
        if (entries.size() != controllers.size()) {
            fail_("machine " + ms.name + ": " + std::to_string(entries.size()) + " controllers in the directory for " +
                  std::to_string(controllers.size()) + " of the adapters: the bindings cannot name them");
            return false;
        }
        std::vector<PortController> named = controllers;
        for (size_t i = 0; i < named.size(); ++i) named[i].name = controllerName(*m, *dir, entries[i]);
        for (auto& [name, ps] : ms.portSetups) keyed += portKeyText(name, ps, named);
    }
    std::string err;
    if (!m->registry().loadText(list + keyed, std::string(kSarnelService) + "\\Parameters",
                                &err)) {
        fail_("machine " + ms.name + ": port driver parameters: " + err);
        return false;
    }
    const std::string image = opt_.portImage.empty() ? TELBRIX_SARNEL_IMAGE : opt_.portImage;
    h->image = m->loadImage(image, "sarnel", kSarnelService);
    if (!h->image || h->image->entryStatus != STATUS_SUCCESS) {
        fail_("machine " + ms.name + ": the port driver image did not load" +
              (h->image ? "" : " (" + image + ")"));
        machines_.push_back(std::move(h));
        return false;
    }
    std::string all;
    for (auto& p : ms.ports) all += (all.empty() ? "" : ",") + p;
    say_("machine " + ms.name + ": Sarnel loaded, port(s) " + all + " on " + std::to_string(controllers.size()) +
         " controller(s)" + (registered ? "" : " (listed by the lab)"));
    platform::Scheduler::instance().runDue();
    platform::MachineScope scope(m);
    for (auto& name : ms.ports) {
        auto p = std::make_unique<Port>();
        p->name = name;
        if (opt_.pty) {
            if (openPty(ms.name, *p)) say_(ms.name + "." + name + "  pty " + p->link);
            h->ports.push_back(std::move(p));
            continue;
        }
        NTSTATUS st = 0;
        p->file = platform::fileOpen(name, &st);
        if (!p->file) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(st));
            fail_("machine " + ms.name + ": cannot open " + name + ", status 0x" + hex);
            h->ports.push_back(std::move(p));
            continue;
        }
        prepare(*p);
        platform::fileIoctl(p->file, kIoctlSetDtr, nullptr, 0, 0);
        h->ports.push_back(std::move(p));
    }
    machines_.push_back(std::move(h));
    return true;
}

// Reads return at once with what is there, else after a short wait; RTS on
// (the application takes data).
void LabPorts::prepare(Port& p) {
    const uint32_t timeouts[5] = {0xFFFFFFFF, 0xFFFFFFFF, kReadWaitMs, 0, 0};
    platform::fileIoctl(p.file, kIoctlSetTimeouts, timeouts, sizeof timeouts, 0);
    platform::fileIoctl(p.file, kIoctlSetRts, nullptr, 0, 0);
}

// ---- the pty bridge -----------------------------------------------------------------------------

bool LabPorts::openPty(const std::string& machine, Port& p) {
    const std::string where = machine + "." + p.name;
    int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        if (fd >= 0) close(fd);
        fail_(where + ": no pseudo-terminal: " + std::strerror(errno));
        return false;
    }
    char slave[128];
    if (ptsname_r(fd, slave, sizeof slave) != 0) {
        close(fd);
        fail_(where + ": no pseudo-terminal name");
        return false;
    }
    // Raw at 115200 with hardware flow control (the port holds the line
    // back while the application does not read) until the application sets
    // its own; packet mode tells flushes.
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD | CRTSCTS;
    cfsetspeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
    int on = 1;
    ioctl(fd, TIOCPKT, &on);
    // The master reports a hang-up while no slave is open only once one
    // was: open and close it once here.
    int once = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (once >= 0) close(once);
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::path(opt_.outDir) / machine;
    std::filesystem::create_directories(dir, ec);
    const std::filesystem::path link = dir / p.name;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slave, link, ec);
    if (ec) {
        close(fd);
        fail_(where + ": cannot publish " + link.string() + ": " + ec.message());
        return false;
    }
    p.master = fd;
    p.slave = slave;
    p.link = link.string();
    p.pty = std::make_unique<PtyReader>();
    p.pty->thread = std::thread(&LabPorts::readMaster, &p);
    return true;
}

// Maps the slave's settings (Linux reports them on the master) to the port.
void LabPorts::mapSettings(Host& h, Port& p) {
    termios t{};
    if (tcgetattr(p.master, &t) != 0) return;
    const bool first = !p.mapped;
    const termios& o = p.last;
    const speed_t speed = cfgetospeed(&t);
    if (first || speed != cfgetospeed(&o)) {
        if (speed == B0) {
            say_(h.name + "." + p.name + "  speed 0: DTR drops");
            platform::fileIoctl(p.file, kIoctlClrDtr, nullptr, 0, 0);
        } else {
            if (!first && cfgetospeed(&o) == B0) platform::fileIoctl(p.file, kIoctlSetDtr, nullptr, 0, 0);
            const uint32_t baud = baudOf(speed);
            IRP* r = platform::fileIoctl(p.file, kIoctlSetBaudRate, &baud, sizeof baud, 0);
            // A speed outside the table (a rate of its own) has no number here.
            if (r->completed && r->status != STATUS_SUCCESS)
                say_(h.name + "." + p.name + "  speed " + (baud ? std::to_string(baud) : "of its own") +
                     " refused by the port");
        }
    }
    const tcflag_t lineBits = CSIZE | PARENB | PARODD | CSTOPB;
    if (first || (t.c_cflag & lineBits) != (o.c_cflag & lineBits)) {
        const tcflag_t size = t.c_cflag & CSIZE;
        const uint8_t line[3] = {uint8_t(t.c_cflag & CSTOPB ? 2 : 0),
                                 uint8_t(!(t.c_cflag & PARENB) ? 0 : (t.c_cflag & PARODD) ? 1 : 2),
                                 uint8_t(size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8)};
        platform::fileIoctl(p.file, kIoctlSetLineControl, line, sizeof line, 0);
    }
    const bool rtscts = t.c_cflag & CRTSCTS, ixon = t.c_iflag & IXON, ixoff = t.c_iflag & IXOFF;
    if (first || rtscts != bool(o.c_cflag & CRTSCTS) || ixon != bool(o.c_iflag & IXON) ||
        ixoff != bool(o.c_iflag & IXOFF)) {
        IRP* g = platform::fileIoctl(p.file, kIoctlGetHandflow, nullptr, 0, 16);
        if (g->completed && g->status == STATUS_SUCCESS) {
            uint32_t hf[4];
            std::memcpy(hf, g->systemBuffer, sizeof hf);
            hf[0] = rtscts ? hf[0] | kCtsHandshake : hf[0] & ~kCtsHandshake;
            hf[1] = (hf[1] & ~(kRtsMask | kAutoTransmit | kAutoReceive)) | (rtscts ? kRtsHandshake : kRtsControl) |
                    (ixon ? kAutoTransmit : 0) | (ixoff ? kAutoReceive : 0);
            platform::fileIoctl(p.file, kIoctlSetHandflow, hf, sizeof hf, 0);
        }
    }
    p.last = t;
    p.mapped = true;
}

// The modem status lines the port shows (false: no answer).
bool LabPorts::modemLines(Host& h, Port& p, uint8_t* lines) {
    platform::MachineScope scope(h.m);
    IRP* r = platform::fileIoctl(p.file, kIoctlGetModemStatus, nullptr, 0, 4);
    if (!r->completed || r->status != STATUS_SUCCESS || r->information < 4) return false;
    uint32_t status = 0;
    std::memcpy(&status, r->systemBuffer, sizeof status);
    *lines = uint8_t(status);
    return true;
}

// Whether the port shows a carrier (DCD on); a port that does not tell has one.
bool LabPorts::carrier(Host& h, Port& p) {
    uint8_t lines = 0;
    return !modemLines(h, p, &lines) || (lines & kModemLines[0].bit) != 0;
}

// Tells the modem lines of a pty's port when they change (the first time all
// of them).
void LabPorts::tellLines(Host& h, Port& p) {
    uint8_t now = 0;
    if (!modemLines(h, p, &now)) return;
    if (p.linesKnown && now == p.lines) return;
    std::string text;
    for (auto& l : kModemLines)
        if (!p.linesKnown || ((now ^ p.lines) & l.bit))
            text += std::string(text.empty() ? "" : ", ") + l.name + ((now & l.bit) ? " on" : " off");
    say_(h.name + "." + p.name + "  modem lines: " + text);
    p.lines = now;
    p.linesKnown = true;
}

void LabPorts::servePty(Host& h, Port& p) {
    pollfd pf{p.master, POLLIN, 0};
    if (poll(&pf, 1, 0) < 0) return;
    const bool open = !(pf.revents & POLLHUP);
    platform::MachineScope scope(h.m);
    const std::string where = h.name + "." + p.name;
    if (open && !p.slaveOpen) {
        NTSTATUS st = 0;
        p.file = platform::fileOpen(p.name, &st);
        if (!p.file) return; // tried again at the next step
        p.slaveOpen = true;
        p.mapped = false;
        say_(where + "  pty opened");
        prepare(p);
        mapSettings(h, p);
        p.linesKnown = false;
    } else if (!open && p.slaveOpen) {
        say_(where + "  pty closed");
        closeFile(p);
        p.slaveOpen = false;
        p.toMaster.clear();
        std::lock_guard<std::mutex> lock(p.pty->mu);
        p.pty->fromMaster.clear();
        p.pty->flushRead = false;
        // What the port received that the application did not read waits
        // in the slave for whoever opens it next: it is dropped (a port
        // opens with nothing to read). What the reader takes from the
        // master while the bridge has the slave open for this, it drops
        // once it has the lock (the slave is closed again by then).
        const int flush = ::open(p.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (flush >= 0) {
            tcflush(flush, TCIFLUSH);
            close(flush);
        }
        return;
    }
    if (!p.slaveOpen) return;
    mapSettings(h, p);
    // What the application wrote goes to the port one write at a time.
    std::lock_guard<std::mutex> lock(p.pty->mu);
    if (p.pty->flushRead) {
        // The application flushed its input. The pty tells it only after the
        // fact, so the port is not purged: what it holds now may have come
        // after the flush (rz flushes and then waits for sz's closing "OO").
        say_(h.name + "." + p.name + "  the application flushed its input");
        p.pty->flushRead = false;
    }
    if (!p.write && p.outPos >= p.out.size() && !p.pty->fromMaster.empty()) {
        p.out.swap(p.pty->fromMaster);
        p.pty->fromMaster.clear();
        p.outPos = 0;
    }
}

// The master's reader: takes what the application writes as soon as it is
// there (a pty's drain returns at once, and a flush right after it would
// discard what the master has not read, where a UART would have sent it),
// but no more than one write's worth ahead of the port, so that the pty's
// buffer holds the writer back while the port is busy. A flush of the
// application's output finds nothing here to purge: what the bridge took
// was drained.
void LabPorts::readMaster(Port* p) {
    PtyReader& r = *p->pty;
    while (!r.quit.load()) {
        bool room;
        {
            std::lock_guard<std::mutex> lock(r.mu);
            room = r.fromMaster.size() < kWriteChunk;
        }
        pollfd pf{p->master, short(room ? POLLIN : 0), 0};
        if (poll(&pf, 1, 5) <= 0 || !(pf.revents & POLLIN)) {
            if (pf.revents & POLLHUP || !room) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        char buf[kWriteChunk + 1];
        const ssize_t n = read(p->master, buf, sizeof buf);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> lock(r.mu);
        // What a closed slave left unread belongs to the application that
        // closed it: it goes nowhere, least of all to the port's next open.
        // (Asked under the lock: a close that the bridge has already seen
        // and cleared up after is seen here too.)
        pollfd hup{p->master, 0, 0};
        if (poll(&hup, 1, 0) < 0 || (hup.revents & POLLHUP)) continue;
        if (buf[0] == TIOCPKT_DATA) r.fromMaster.append(buf + 1, size_t(n - 1));
        else if (buf[0] & TIOCPKT_FLUSHREAD) r.flushRead = true;
    }
}

void LabPorts::closeFile(Port& p) {
    auto& sched = platform::Scheduler::instance();
    if (p.read && !p.read->completed) platform::fileCancel(p.read);
    if (p.write && !p.write->completed) platform::fileCancel(p.write);
    sched.runDue();
    platform::fileClose(p.file);
    p.file = nullptr;
    p.read = p.write = nullptr;
    p.out.clear();
    p.outPos = 0;
    p.sends.clear();
    p.sendCarrier = false;
}

LabPorts::Port* LabPorts::find(const std::string& machine, const std::string& name) const {
    for (auto& h : machines_)
        if (h->name == machine)
            for (auto& p : h->ports)
                if (p->name == name) return p.get();
    return nullptr;
}

void LabPorts::pump(Host& h, Port& p, uint64_t nowMs) {
    if (p.master >= 0) {
        servePty(h, p);
        if (p.slaveOpen && nowMs >= p.linesAtMs) {
            p.linesAtMs = nowMs + kLinesPollMs;
            tellLines(h, p);
        }
        // Read data the master could not take yet holds the next read back
        // (and only that: what the application writes still goes out).
        if (!p.toMaster.empty()) {
            const ssize_t n = write(p.master, p.toMaster.data(), p.toMaster.size());
            if (n > 0) p.toMaster.erase(0, size_t(n));
        }
    }
    if (!p.file) return;
    platform::MachineScope scope(h.m);
    for (int round = 0; round < 8; ++round) {
        bool again = false;
        if (p.read && p.read->completed) {
            std::vector<uint8_t> got = platform::fileOutput(p.read);
            p.read = nullptr;
            p.received += got.size();
            for (uint8_t ch : got) {
                // A byte out of order ends the run; a 0 may start the next one.
                p.run = ch == patternByte(p.run) ? p.run + 1 : ch == patternByte(0) ? 1 : 0;
                p.longestRun = std::max(p.longestRun, p.run);
            }
            if (p.master >= 0) {
                p.toMaster.append(got.begin(), got.end());
                const ssize_t n = write(p.master, p.toMaster.data(), p.toMaster.size());
                if (n > 0) p.toMaster.erase(0, size_t(n));
                // The writes in the next round; no new read until the master took it.
                again = !got.empty();
                continue;
            }
            p.in.append(got.begin(), got.end());
            for (uint8_t ch : got) {
                if (ch == '\r' || ch == '\n') {
                    if (!p.lineSoFar.empty() && !p.lineSpoiled && p.linesTold < kToldLines) {
                        ++p.linesTold;
                        say_(h.name + "." + p.name + "  <- \"" + p.lineSoFar + "\"");
                    }
                    p.lineSoFar.clear();
                    p.lineSpoiled = false;
                } else if (ch >= 0x20 && ch < 0x7F && p.lineSoFar.size() < kToldLineMax) {
                    p.lineSoFar += char(ch);
                } else {
                    p.lineSpoiled = true; // data, no text line: never told
                }
            }
            again = !got.empty();
        }
        if (p.write && p.write->completed) {
            p.outPos += std::min<size_t>(p.write->information, p.out.size() - p.outPos);
            if (p.write->status != STATUS_SUCCESS) p.outPos = p.out.size(); // the rest is dropped
            p.write = nullptr;
            if (!p.sends.empty() && p.sends.back().second > p.outPos) {
                if (carrier(h, p)) {
                    p.sendCarrier = true;
                } else if (p.sendCarrier) {
                    // The call is gone: an application ends its transfer there,
                    // and the rest of it does not go to the modem as command
                    // text (what the script wrote between its parts does).
                    std::string kept = p.out.substr(0, p.outPos);
                    size_t at = p.outPos;
                    for (auto [from, to] : p.sends) {
                        from = std::max(from, at);
                        if (to <= from) continue;
                        kept.append(p.out, at, from - at);
                        at = to;
                    }
                    kept.append(p.out, at, std::string::npos);
                    p.out.swap(kept);
                    p.sends.clear();
                }
            }
            if (p.outPos == p.out.size()) {
                p.out.clear();
                p.outPos = 0;
                p.sends.clear();
            }
            again = true;
        }
        platform::fileReap(p.file);
        if (!p.read && p.toMaster.empty() && !p.holdReads) p.read = platform::fileRead(p.file, kReadChunk);
        if (!p.write && p.outPos < p.out.size()) {
            const uint32_t n = uint32_t(std::min<size_t>(kWriteChunk, p.out.size() - p.outPos));
            p.write = platform::fileWrite(p.file, p.out.data() + p.outPos, n);
        }
        if (!again && !(p.read && p.read->completed) && !(p.write && p.write->completed)) break;
    }
    // The reads the script waits for, in their order.
    while (!p.watches.empty()) {
        Watch& w = p.watches.front();
        const uint64_t from = std::max(p.cursor, p.inBase);
        const size_t at = p.in.find(w.text, size_t(from - p.inBase));
        if (at != std::string::npos) {
            p.cursor = p.inBase + at + w.text.size();
            say_("expect " + w.source + ": ok");
        } else if (nowMs >= w.deadlineMs) {
            fail_("line " + std::to_string(w.line) + ": " + w.source + ": not received");
        } else {
            break;
        }
        p.watches.erase(p.watches.begin());
    }
    // Keep what a later read may still match.
    if (p.in.size() > kKeptText) {
        const size_t drop = p.in.size() - kKeptText / 2;
        p.in.erase(0, drop);
        p.inBase += drop;
    }
}

void LabPorts::step(uint64_t nowMs) {
    for (auto& h : machines_)
        for (auto& p : h->ports) pump(*h, *p, nowMs);
}

void LabPorts::act(const Action& a, uint64_t nowMs) {
    Port* p = find(a.port.machine, a.portName);
    Host* h = nullptr;
    for (auto& x : machines_)
        if (x->name == a.port.machine) h = x.get();
    const std::string where = a.port.machine + "." + a.portName;
    if (p && h && a.kind == ActionKind::PortOpen) {
        if (p->file || p->master >= 0) {
            fail_("line " + std::to_string(a.line) + ": port " + where + " is open already");
            return;
        }
        platform::MachineScope scope(h->m);
        NTSTATUS st = 0;
        p->file = platform::fileOpen(p->name, &st);
        if (!p->file) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(st));
            fail_("line " + std::to_string(a.line) + ": cannot open " + where + ", status 0x" + hex);
            return;
        }
        say_(where + "  opened");
        prepare(*p);
        platform::fileIoctl(p->file, kIoctlSetDtr, nullptr, 0, 0);
        pump(*h, *p, nowMs);
        return;
    }
    if (!p || !p->file || !h) {
        fail_("line " + std::to_string(a.line) + ": port " + where + " is not open");
        return;
    }
    switch (a.kind) {
    case ActionKind::PortWrite: {
        std::string shown;
        for (char c : a.text) shown += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        say_(where + "  -> \"" + shown + "\"");
        p->out += a.text;
        break;
    }
    case ActionKind::PortSend: {
        say_(where + "  sends " + std::to_string(a.count) + " bytes");
        std::string data(a.count, '\0');
        for (uint32_t i = 0; i < a.count; ++i) data[i] = char(patternByte(i));
        if (p->sends.empty() || p->sends.back().second <= p->outPos) {
            p->sends.clear();
            p->sendCarrier = false;
        }
        if (!p->sends.empty() && p->sends.back().second == p->out.size())
            p->sends.back().second += data.size();
        else
            p->sends.emplace_back(p->out.size(), p->out.size() + data.size());
        p->out += data;
        break;
    }
    case ActionKind::PortRead:
        p->watches.push_back({a.text, nowMs + a.withinMs, a.line, a.source});
        break;
    case ActionKind::PortDropDtr:
    case ActionKind::PortRaiseDtr:
    case ActionKind::PortDropRts:
    case ActionKind::PortRaiseRts: {
        const bool drop = a.kind == ActionKind::PortDropDtr || a.kind == ActionKind::PortDropRts;
        const bool dtr = a.kind == ActionKind::PortDropDtr || a.kind == ActionKind::PortRaiseDtr;
        say_(where + (drop ? "  drops " : "  raises ") + (dtr ? "DTR" : "RTS"));
        platform::MachineScope scope(h->m);
        const uint32_t code = dtr ? (drop ? kIoctlClrDtr : kIoctlSetDtr) : (drop ? kIoctlClrRts : kIoctlSetRts);
        platform::fileIoctl(p->file, code, nullptr, 0, 0);
        break;
    }
    case ActionKind::PortStopReading:
    case ActionKind::PortGoReading:
        p->holdReads = a.kind == ActionKind::PortStopReading;
        say_(where + (p->holdReads ? "  stops reading" : "  reads again"));
        break;
    case ActionKind::PortClose: {
        if (p->master >= 0) {
            fail_("line " + std::to_string(a.line) + ": port " + where + " is served as a pseudo-terminal");
            return;
        }
        say_(where + "  closed");
        platform::MachineScope scope(h->m);
        closeFile(*p);
        return;
    }
    default:
        break;
    }
    pump(*h, *p, nowMs);
}

bool LabPorts::check(const Expectation& e, std::string* detail) const {
    Port* p = find(e.machine, e.portName);
    if (e.kind == ExpectKind::PortIntactAtLeast) {
        const uint64_t run = p ? p->longestRun : 0;
        *detail = " (longest intact run " + std::to_string(run) + ")";
        return run >= e.bytes;
    }
    const uint64_t got = p ? p->received : 0;
    *detail = " (received " + std::to_string(got) + ")";
    return got >= e.bytes;
}

void LabPorts::stop() {
    auto& sched = platform::Scheduler::instance();
    for (auto& h : machines_) {
        for (auto& p : h->ports) {
            for (auto& w : p->watches) fail_("line " + std::to_string(w.line) + ": " + w.source + ": not received");
            p->watches.clear();
            if (p->pty) {
                p->pty->quit = true;
                p->pty->thread.join();
                p->pty.reset();
            }
            if (p->master >= 0) {
                close(p->master);
                p->master = -1;
                std::error_code ec;
                std::filesystem::remove(p->link, ec);
            }
            if (!p->file) continue;
            platform::MachineScope scope(h->m);
            closeFile(*p);
        }
        sched.advanceTo(sched.now() + 500 * 10000); // DTR drops, calls clear
        if (h->image) {
            auto report = h->m->unloadImage(h->image);
            h->image = nullptr;
            for (auto& v : platform::verifierTake()) fail_("verifier: " + v);
            if (report.empty()) say_("machine " + h->name + ": Sarnel unloaded, pool empty");
            for (auto& l : report) fail_("machine " + h->name + ": Sarnel left behind: " + l);
        }
        if (platform::Ovad* dir = platform::ovadOf(*h->m))
            for (void* r : h->listed) dir->removeEntry(reinterpret_cast<platform::OvadRequestFn>(r));
        h->listed.clear();
    }
    machines_.clear();
}

} // namespace lab
