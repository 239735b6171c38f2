// The lab's serial ports: the port driver on the machines that have ports and
// the serial application of each port, over the file API.
#include "lab/ports.h"

#include "platform/machine.h"
#include "platform/ovad.h"
#include "platform/serial_io.h"

#include <algorithm>
#include <cstring>

namespace lab {

namespace {

constexpr const char* kSarnelService = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Sarnel";
// The serial device controls the application uses.
constexpr uint32_t kIoctlSetTimeouts = 0x1B001C;
constexpr uint32_t kIoctlSetDtr = 0x1B0024;
constexpr uint32_t kIoctlClrDtr = 0x1B0028;
constexpr uint32_t kIoctlSetRts = 0x1B0030;
constexpr uint32_t kReadChunk = 4096;
constexpr uint32_t kWriteChunk = 4096;
constexpr uint32_t kReadWaitMs = 100;     // a read returns at once with data, else after this
constexpr size_t kKeptText = 256 * 1024;  // received bytes kept for the reads the script waits for
constexpr uint32_t kToldLines = 200;      // received text lines told per port
constexpr size_t kToldLineMax = 60;

struct Watch {
    std::string text;
    uint64_t deadlineMs = 0;
    int line = 0;
    std::string source;
};

} // namespace

struct LabPorts::Port {
    std::string name;
    platform::UserFile* file = nullptr;
    IRP* read = nullptr;
    IRP* write = nullptr;
    std::string out;        // bytes the script wrote, not taken by the driver yet
    size_t outPos = 0;
    std::string in;         // received bytes kept (from inBase on)
    uint64_t inBase = 0;    // absolute number of the first byte in `in`
    uint64_t cursor = 0;    // absolute position after the last matched read
    uint64_t received = 0;
    std::string lineSoFar;  // the text line being received
    bool lineSpoiled = false;
    uint32_t linesTold = 0;
    std::vector<Watch> watches;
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
    for (auto& e : dir->entries())
        registered = registered || (e.type >= 1 && e.type <= 63 && dir->imageOf(e.request) == wanImage);
    if (!registered)
        for (auto& c : controllers) {
            platform::OvadEntry e{c.type, c.channels, c.features, 0, reinterpret_cast<platform::OvadRequestFn>(c.request)};
            if (dir->addEntry(e)) h->listed.push_back(c.request);
        }
    std::string list;
    for (auto& p : ms.ports) list += (list.empty() ? "" : ",") + p;
    std::string err;
    if (!m->registry().loadText("ComPort = sz:\"" + list + "\"\n", std::string(kSarnelService) + "\\Parameters", &err)) {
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
    say_("machine " + ms.name + ": Sarnel loaded, port(s) " + list + " on " + std::to_string(controllers.size()) +
         " controller(s)" + (registered ? "" : " (listed by the lab)"));
    platform::Scheduler::instance().runDue();
    platform::MachineScope scope(m);
    for (auto& name : ms.ports) {
        auto p = std::make_unique<Port>();
        p->name = name;
        NTSTATUS st = 0;
        p->file = platform::fileOpen(name, &st);
        if (!p->file) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08x", unsigned(st));
            fail_("machine " + ms.name + ": cannot open " + name + ", status 0x" + hex);
            h->ports.push_back(std::move(p));
            continue;
        }
        // Reads return at once with what is there, else after a short wait.
        const uint32_t timeouts[5] = {0xFFFFFFFF, 0xFFFFFFFF, kReadWaitMs, 0, 0};
        platform::fileIoctl(p->file, kIoctlSetTimeouts, timeouts, sizeof timeouts, 0);
        platform::fileIoctl(p->file, kIoctlSetDtr, nullptr, 0, 0);
        platform::fileIoctl(p->file, kIoctlSetRts, nullptr, 0, 0);
        h->ports.push_back(std::move(p));
    }
    machines_.push_back(std::move(h));
    return true;
}

LabPorts::Port* LabPorts::find(const std::string& machine, const std::string& name) const {
    for (auto& h : machines_)
        if (h->name == machine)
            for (auto& p : h->ports)
                if (p->name == name) return p.get();
    return nullptr;
}

void LabPorts::pump(Host& h, Port& p, uint64_t nowMs) {
    if (!p.file) return;
    platform::MachineScope scope(h.m);
    for (int round = 0; round < 8; ++round) {
        bool again = false;
        if (p.read && p.read->completed) {
            std::vector<uint8_t> got = platform::fileOutput(p.read);
            p.read = nullptr;
            p.received += got.size();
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
            if (p.outPos == p.out.size()) {
                p.out.clear();
                p.outPos = 0;
            }
            again = true;
        }
        platform::fileReap(p.file);
        if (!p.read) p.read = platform::fileRead(p.file, kReadChunk);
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
        // A counting pattern: never three equal bytes in a row, so no escape sequence.
        for (uint32_t i = 0; i < a.count; ++i) data[i] = char(uint8_t(i + i / 251));
        p->out += data;
        break;
    }
    case ActionKind::PortRead:
        p->watches.push_back({a.text, nowMs + a.withinMs, a.line, a.source});
        break;
    case ActionKind::PortDropDtr:
    case ActionKind::PortRaiseDtr: {
        const bool drop = a.kind == ActionKind::PortDropDtr;
        say_(where + (drop ? "  drops DTR" : "  raises DTR"));
        platform::MachineScope scope(h->m);
        platform::fileIoctl(p->file, drop ? kIoctlClrDtr : kIoctlSetDtr, nullptr, 0, 0);
        break;
    }
    default:
        break;
    }
    pump(*h, *p, nowMs);
}

bool LabPorts::check(const Expectation& e, std::string* detail) const {
    Port* p = find(e.machine, e.portName);
    const uint64_t got = p ? p->received : 0;
    *detail = " (received " + std::to_string(got) + ")";
    return got >= e.bytes;
}

void LabPorts::stop() {
    auto& sched = platform::Scheduler::instance();
    for (auto& h : machines_) {
        for (auto& p : h->ports) {
            if (!p->file) continue;
            for (auto& w : p->watches) fail_("line " + std::to_string(w.line) + ": " + w.source + ": not received");
            p->watches.clear();
            {
                platform::MachineScope scope(h->m);
                if (p->read && !p->read->completed) platform::fileCancel(p->read);
                if (p->write && !p->write->completed) platform::fileCancel(p->write);
            }
            sched.runDue();
            platform::MachineScope scope(h->m);
            platform::fileClose(p->file);
            p->file = nullptr;
            p->read = p->write = nullptr;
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
