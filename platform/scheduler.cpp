// The one scheduler of the process: a virtual clock and a queue of due work,
// run in time order, ties in arrival order. Also the execution context and the
// verifier's report list.
#include "platform/machine.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace platform {

// ---- verifier -------------------------------------------------------------------

namespace {
std::mutex g_verifierMutex;
std::vector<std::string>& verifierList() {
    static std::vector<std::string> list;
    return list;
}
} // namespace

void verifierFail(const char* what, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string line = std::string(what) + ": " + buf;
    // Named by machine and image: "[A/telbrix] pool: ...".
    Machine* m = current().machine;
    DriverImage* image = current().image;
    if (m) line = "[" + m->name() + (image ? "/" + image->name : std::string()) + "] " + line;
    std::fprintf(stderr, "VERIFIER %s\n", line.c_str());
    std::lock_guard<std::mutex> g(g_verifierMutex);
    verifierList().push_back(line);
}

std::vector<std::string> verifierTake() {
    std::lock_guard<std::mutex> g(g_verifierMutex);
    std::vector<std::string> out;
    out.swap(verifierList());
    return out;
}

bool verifierTakeOne(const std::string& needle) {
    std::lock_guard<std::mutex> g(g_verifierMutex);
    auto& list = verifierList();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->find(needle) == std::string::npos) continue;
        list.erase(it);
        return true;
    }
    return false;
}

size_t verifierCount() {
    std::lock_guard<std::mutex> g(g_verifierMutex);
    return verifierList().size();
}

// ---- context ------------------------------------------------------------------------

namespace detail {
constinit thread_local Context t_context __attribute__((tls_model("initial-exec")));
} // namespace detail

namespace {
using detail::t_context;
uint64_t g_nextFrame = 2;
} // namespace

MachineScope::MachineScope(Machine* m, DriverImage* image, KIRQL irql) : saved_(t_context), entered_(irql) {
    t_context.machine = m;
    t_context.image = image;
    t_context.irql = irql;
    t_context.locksHeld = 0;
    t_context.frame = g_nextFrame++;
}

MachineScope::~MachineScope() {
    if (t_context.locksHeld)
        verifierFail("spin lock", "%d spin lock(s) still held when leaving the machine", t_context.locksHeld);
    else if (t_context.irql != entered_)
        verifierFail("level", "level %d left when leaving the machine, entered at %d", t_context.irql, entered_);
    t_context = saved_;
}

// ---- scheduler ---------------------------------------------------------------------


// 2026-01-05 08:00:00 UTC as FILETIME: a fixed start keeps runs repeatable.
constexpr uint64_t kStartTime = 134120736000000000ull;

namespace {
KUSER_SHARED_DATA_STANDIN g_sharedUserData{kStartTime, 0};
} // namespace

Scheduler::Scheduler() : now_(kStartTime), start_(kStartTime) {}

Scheduler& Scheduler::instance() {
    static Scheduler s;
    return s;
}

uint64_t Scheduler::postItem(uint64_t due, Machine* m, DriverImage* image, RunLevel level, std::function<void()>&& fn,
                            const char* what, bool driverWork) {
    if (due < now_) due = now_;
    uint64_t seq = ++seq_;
    if (spareItems_.empty()) {
        queue_.emplace(std::make_pair(due, seq), Item{due, seq, m, image, level, std::move(fn), what, driverWork});
    } else {
        Queue::node_type node = std::move(spareItems_.back());
        spareItems_.pop_back();
        node.key() = std::make_pair(due, seq);
        node.mapped() = Item{due, seq, m, image, level, std::move(fn), what, driverWork};
        queue_.insert(std::move(node));
    }
    if (spareTickets_.empty()) {
        tickets_.emplace(seq, due);
    } else {
        Tickets::node_type node = std::move(spareTickets_.back());
        spareTickets_.pop_back();
        node.key() = seq;
        node.mapped() = due;
        tickets_.insert(std::move(node));
    }
    return seq;
}

uint64_t Scheduler::post(uint64_t due, Machine* m, DriverImage* image, RunLevel level, std::function<void()> fn,
                         const char* what) {
    return postItem(due, m, image, level, std::move(fn), what, false);
}

uint64_t Scheduler::postDriverWork(uint64_t due, Machine* m, DriverImage* image, RunLevel level,
                                   std::function<void()> fn, const char* what) {
    return postItem(due, m, image, level, std::move(fn), what, true);
}

uint64_t Scheduler::postAfterMs(uint64_t ms, Machine* m, RunLevel level, std::function<void()> fn, const char* what) {
    return post(now_ + ms * 10000, m, nullptr, level, std::move(fn), what);
}

bool Scheduler::cancel(uint64_t ticket) {
    auto t = tickets_.find(ticket);
    if (t == tickets_.end()) return false;
    Queue::node_type item = queue_.extract(std::make_pair(t->second, ticket));
    Tickets::node_type tn = tickets_.extract(t);
    if (item && spareItems_.size() < kSpareNodes) {
        item.mapped().fn = nullptr; // what the work holds goes now, as it went with the node
        spareItems_.push_back(std::move(item));
    }
    if (spareTickets_.size() < kSpareNodes) spareTickets_.push_back(std::move(tn));
    return true;
}

bool Scheduler::pending(uint64_t ticket) const { return tickets_.count(ticket) != 0; }

static void setNow(uint64_t& now, uint64_t t) {
    if (t > now) now = t;
    g_sharedUserData.SystemTime = now;
    g_sharedUserData.InterruptTime = now - kStartTime;
}

// Runs the earliest item due at or before `limit` whose level is at least
// `minLevel` (a stall at raised level lets only device models and interrupts
// move on). Returns false when there is none.
bool Scheduler::runNext(uint64_t limit, KIRQL minLevel) {
    for (auto it = queue_.begin(); it != queue_.end() && it->first.first <= limit; ++it) {
        if (KIRQL(it->second.level) < minLevel) continue;
        auto node = queue_.extract(it); // the item lives in the node until it has run
        Scheduler::Item* item = &node.mapped();
        if (auto tn = tickets_.extract(item->seq); tn && spareTickets_.size() < kSpareNodes)
            spareTickets_.push_back(std::move(tn));
        setNow(now_, item->due);
        Context saved = t_context;
        t_context.machine = item->machine;
        t_context.image = item->image;
        t_context.irql = KIRQL(item->level);
        t_context.locksHeld = 0;
        t_context.frame = g_nextFrame++;
        item->fn();
        if (t_context.locksHeld)
            verifierFail("spin lock", "%d spin lock(s) held across the return of %s to the scheduler",
                         t_context.locksHeld, item->what);
        if (t_context.irql != KIRQL(item->level))
            verifierFail("level", "%s returned at level %d, entered at %d", item->what, t_context.irql,
                         int(item->level));
        t_context = saved;
        item->fn = nullptr;
        if (spareItems_.size() < kSpareNodes) spareItems_.push_back(std::move(node));
        return true;
    }
    return false;
}

bool Scheduler::runOne(uint64_t limit) {
    return runNext(limit, t_context.irql >= DISPATCH_LEVEL ? DEVICE_LEVEL : 0);
}

void Scheduler::advanceTo(uint64_t target) {
    while (runOne(target)) {
    }
    setNow(now_, target);
}

void Scheduler::runFor(uint64_t ms) { advanceTo(now_ + ms * 10000); }

void Scheduler::runDue() {
    while (runOne(now_)) {
    }
}

void Scheduler::runUntilIdle(uint64_t limitMs) {
    uint64_t limit = now_ + limitMs * 10000;
    while (!queue_.empty() && queue_.begin()->first.first <= limit) {
        if (!runOne(limit)) break;
    }
}

bool Scheduler::runUntil(const std::function<bool()>& pred, uint64_t limitMs) {
    uint64_t limit = now_ + limitMs * 10000;
    while (!pred()) {
        if (!runOne(limit)) {
            setNow(now_, limit);
            return pred();
        }
    }
    return true;
}

size_t Scheduler::queued() const { return queue_.size(); }

size_t Scheduler::queuedFor(const Machine* m, const DriverImage* image) const {
    size_t n = 0;
    for (auto& [k, item] : queue_)
        if (item.machine == m && (!image || item.image == image)) ++n;
    return n;
}

static std::string describeItem(const Scheduler::Item& item, uint64_t start) {
    return std::string(item.what) + " due at +" + std::to_string((item.due - start) / 10000) + " ms";
}

std::vector<std::string> Scheduler::describeQueued(const Machine* m, const DriverImage* image) const {
    std::vector<std::string> out;
    for (auto& [k, item] : queue_)
        if (item.machine == m && (!image || item.image == image)) out.push_back(describeItem(item, start_));
    return out;
}

std::vector<std::string> Scheduler::describeDriverWork(const Machine* m, const DriverImage* image) const {
    std::vector<std::string> out;
    for (auto& [k, item] : queue_)
        if (item.machine == m && item.image == image && item.driverWork)
            out.push_back(describeItem(item, start_));
    return out;
}

void Scheduler::dropFor(const Machine* m, const DriverImage* image) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->second.machine == m && (!image || it->second.image == image)) {
            tickets_.erase(it->second.seq);
            it = queue_.erase(it);
        } else {
            ++it;
        }
    }
}

void Scheduler::reset() {
    queue_.clear();
    tickets_.clear();
}

} // namespace platform

extern "C" {

const KUSER_SHARED_DATA_STANDIN* SharedUserData() { return &platform::g_sharedUserData; }

void KeQuerySystemTime(uint64_t* time) {
    if (time) *time = platform::Scheduler::instance().now();
}

uint64_t KeQueryInterruptTime() { return platform::g_sharedUserData.InterruptTime; }

} // extern "C"
