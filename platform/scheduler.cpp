// The one scheduler of the process: a virtual clock and a queue of due work,
// run in time order, ties in arrival order. Also the execution context and the
// verifier's report list.
#include "platform/machine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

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

// The clock outlives every machine: a machine with static storage (a fuzz
// target's) reports its queued work from its destructor at exit, after
// function-local statics constructed later are gone. So it is never destroyed.
Scheduler& Scheduler::instance() {
    static Scheduler& s = *new Scheduler;
    return s;
}

// The heap's moves, on the scheduler's keys and slots (here, where the
// compiler folds them into their callers).
namespace {
constexpr uint64_t kSlotMask = (uint64_t(1) << 24) - 1;

template <class K>
inline bool keyEarlier(const K& a, const K& b) {
    return a.due != b.due ? a.due < b.due : a.ticket < b.ticket;
}

template <class H, class S, class K>
inline void heapPlace(H& heap, S& slots, size_t at, const K& k) {
    heap[at] = k;
    slots[size_t(k.ticket & kSlotMask)].heapAt = at;
}

template <class H, class S>
inline void heapUp(H& heap, S& slots, size_t at) {
    const auto k = heap[at];
    while (at > 0) {
        const size_t up = (at - 1) / 2;
        if (!keyEarlier(k, heap[up])) break;
        heapPlace(heap, slots, at, heap[up]);
        at = up;
    }
    heapPlace(heap, slots, at, k);
}

template <class H, class S>
inline void heapDown(H& heap, S& slots, size_t at) {
    const auto k = heap[at];
    const size_t n = heap.size();
    for (;;) {
        size_t child = 2 * at + 1;
        if (child >= n) break;
        if (child + 1 < n && keyEarlier(heap[child + 1], heap[child])) ++child;
        if (!keyEarlier(heap[child], k)) break;
        heapPlace(heap, slots, at, heap[child]);
        at = child;
    }
    heapPlace(heap, slots, at, k);
}
} // namespace

Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) {
    static_assert(kSlotMask == (uint64_t(1) << kSlotBits) - 1);
    const size_t at = size_t(ticket & kSlotMask);
    if (at >= slots_.size() || !slots_[at].used || slots_[at].item.seq != ticket) return nullptr;
    return &slots_[at];
}

const Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) const {
    return const_cast<Scheduler*>(this)->slotOf(ticket);
}

void Scheduler::remove(size_t at, std::function<void()>* fn) {
    const uint32_t slot = uint32_t(heap_[at].ticket & kSlotMask);
    const Key last = heap_.back();
    heap_.pop_back();
    if (at < heap_.size()) {
        heapPlace(heap_, slots_, at, last);
        if (at > 0 && keyEarlier(last, heap_[(at - 1) / 2])) heapUp(heap_, slots_, at);
        else heapDown(heap_, slots_, at);
    }
    Slot& s = slots_[slot];
    s.used = false;
    freeSlots_.push_back(slot);
    if (fn) *fn = std::move(s.item.fn);
    s.item.fn = nullptr; // what the work holds goes now (or with *fn)
}

uint64_t Scheduler::postItem(uint64_t due, Machine* m, DriverImage* image, RunLevel level, std::function<void()>&& fn,
                            const char* what, bool driverWork) {
    if (due < now_) due = now_;
    uint32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        if (slots_.size() >> kSlotBits) {
            std::fprintf(stderr, "scheduler: more than %u items queued at once\n", 1u << kSlotBits);
            std::abort();
        }
        slot = uint32_t(slots_.size());
        slots_.emplace_back();
    }
    const uint64_t ticket = ++seq_ << kSlotBits | slot;
    Slot& s = slots_[slot];
    s.item = Item{due, ticket, m, image, level, std::move(fn), what, driverWork};
    s.used = true;
    heap_.push_back(Key{due, ticket, level});
    heapUp(heap_, slots_, heap_.size() - 1);
    return ticket;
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
    Slot* s = slotOf(ticket);
    if (!s) return false;
    remove(s->heapAt, nullptr);
    return true;
}

bool Scheduler::pending(uint64_t ticket) const { return slotOf(ticket) != nullptr; }

static void setNow(uint64_t& now, uint64_t t) {
    if (t > now) now = t;
    g_sharedUserData.SystemTime = now;
    g_sharedUserData.InterruptTime = now - kStartTime;
}

// Runs the earliest item due at or before `limit` whose level is at least
// `minLevel` (a stall at raised level lets only device models and interrupts
// move on). Returns false when there is none.
bool Scheduler::runNext(uint64_t limit, KIRQL minLevel) {
    if (heap_.empty() || heap_[0].due > limit) return false;
    size_t at = 0;
    if (KIRQL(heap_[0].level) < minLevel) {
        // A stall at raised level: the earliest due item of a level high enough.
        at = heap_.size();
        for (size_t i = 1; i < heap_.size(); ++i)
            if (heap_[i].due <= limit && KIRQL(heap_[i].level) >= minLevel &&
                (at == heap_.size() || keyEarlier(heap_[i], heap_[at])))
                at = i;
        if (at == heap_.size()) return false;
    }
    const Slot& s = slots_[size_t(heap_[at].ticket & kSlotMask)];
    // The item leaves the queue (its ticket no longer pending) before it runs.
    const uint64_t due = s.item.due;
    Machine* const machine = s.item.machine;
    DriverImage* const image = s.item.image;
    const RunLevel level = s.item.level;
    const char* const what = s.item.what;
    std::function<void()> fn;
    remove(at, &fn);
    setNow(now_, due);
    Context saved = t_context;
    t_context.machine = machine;
    t_context.image = image;
    t_context.irql = KIRQL(level);
    t_context.locksHeld = 0;
    t_context.frame = g_nextFrame++;
    fn();
    if (t_context.locksHeld)
        verifierFail("spin lock", "%d spin lock(s) held across the return of %s to the scheduler",
                     t_context.locksHeld, what);
    if (t_context.irql != KIRQL(level))
        verifierFail("level", "%s returned at level %d, entered at %d", what, t_context.irql, int(level));
    t_context = saved;
    return true;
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
    while (!heap_.empty() && heap_[0].due <= limit) {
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

size_t Scheduler::queued() const { return heap_.size(); }

size_t Scheduler::queuedFor(const Machine* m, const DriverImage* image) const {
    size_t n = 0;
    for (auto& s : slots_)
        if (s.used && s.item.machine == m && (!image || s.item.image == image)) ++n;
    return n;
}

static std::string describeItem(const Scheduler::Item& item, uint64_t start) {
    return std::string(item.what) + " due at +" + std::to_string((item.due - start) / 10000) + " ms";
}

// The queued items `keep` picks, in time order (ties in arrival order).
template <class Slots, class Keep>
static std::vector<std::string> describeInOrder(const Slots& slots, uint64_t start, Keep keep) {
    std::vector<const Scheduler::Item*> items;
    for (auto& s : slots)
        if (s.used && keep(s.item)) items.push_back(&s.item);
    std::sort(items.begin(), items.end(), [](const Scheduler::Item* a, const Scheduler::Item* b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Scheduler::Item* i : items) out.push_back(describeItem(*i, start));
    return out;
}

std::vector<std::string> Scheduler::describeQueued(const Machine* m, const DriverImage* image) const {
    return describeInOrder(slots_, start_,
                           [&](const Item& i) { return i.machine == m && (!image || i.image == image); });
}

std::vector<std::string> Scheduler::describeDriverWork(const Machine* m, const DriverImage* image) const {
    return describeInOrder(slots_, start_,
                           [&](const Item& i) { return i.machine == m && i.image == image && i.driverWork; });
}

void Scheduler::dropFor(const Machine* m, const DriverImage* image) {
    // The work's captures go after the queue is consistent again: what they
    // free may cancel or queue work.
    std::vector<std::function<void()>> gone;
    for (size_t at = 0; at < slots_.size(); ++at) {
        Slot& s = slots_[at];
        if (!s.used || s.item.machine != m || (image && s.item.image != image)) continue;
        gone.emplace_back();
        remove(s.heapAt, &gone.back());
    }
}

void Scheduler::reset() {
    std::vector<std::function<void()>> gone;
    while (!heap_.empty()) {
        gone.emplace_back();
        remove(heap_.size() - 1, &gone.back());
    }
}

} // namespace platform

extern "C" {

const KUSER_SHARED_DATA_STANDIN* SharedUserData() { return &platform::g_sharedUserData; }

void KeQuerySystemTime(uint64_t* time) {
    if (time) *time = platform::Scheduler::instance().now();
}

uint64_t KeQueryInterruptTime() { return platform::g_sharedUserData.InterruptTime; }

} // extern "C"
