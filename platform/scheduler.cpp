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

namespace {
constexpr uint64_t kSlotMask = (uint64_t(1) << 24) - 1;
constexpr uint32_t kNoBucket = UINT32_MAX;
} // namespace

inline Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) {
    static_assert(kSlotMask == (uint64_t(1) << kSlotBits) - 1);
    const size_t at = size_t(ticket & kSlotMask);
    if (at >= slots_.size() || !slots_[at].used || slots_[at].seq != ticket) return nullptr;
    return &slots_[at];
}

const Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) const {
    return const_cast<Scheduler*>(this)->slotOf(ticket);
}

[[gnu::always_inline]] inline bool Scheduler::stale(const Key& k) const {
    const Slot& s = slots_[size_t(k.ticket & kSlotMask)];
    return !s.used || s.seq != k.ticket;
}

// The bucket of `due`, made (and put in the heap) when there is none.
inline uint32_t Scheduler::bucketFor(uint64_t due) {
    // Most work is queued for the earliest time queued (now) or for the
    // time queued for last (the devices' next ticks).
    if (!dueHeap_.empty() && buckets_[dueHeap_.front()].due == due) return dueHeap_.front();
    if (lastBucket_ < buckets_.size() && buckets_[lastBucket_].inHeap && buckets_[lastBucket_].due == due)
        return lastBucket_;
    uint32_t b;
    if (auto it = bucketByDue_.find(due); it != bucketByDue_.end()) {
        b = it->second;
    } else {
        if (!freeBuckets_.empty()) {
            b = freeBuckets_.back();
            freeBuckets_.pop_back();
        } else {
            b = uint32_t(buckets_.size());
            buckets_.emplace_back();
        }
        Bucket& k = buckets_[b];
        k.due = due;
        k.head = k.live = 0;
        k.keys.clear();
        k.inHeap = true;
        bucketByDue_.emplace(due, b);
        dueHeap_.push_back(b);
        std::push_heap(dueHeap_.begin(), dueHeap_.end(),
                       [this](uint32_t x, uint32_t y) { return buckets_[x].due > buckets_[y].due; });
    }
    lastBucket_ = b;
    return b;
}

[[gnu::always_inline]] inline uint32_t Scheduler::earliest() {
    while (!dueHeap_.empty()) {
        const uint32_t b = dueHeap_.front();
        Bucket& k = buckets_[b];
        if (k.live) {
            while (stale(k.keys[k.head])) ++k.head;
            return b;
        }
        // Empty: it leaves the heap (a later post for its time makes it anew).
        std::pop_heap(dueHeap_.begin(), dueHeap_.end(),
                      [this](uint32_t x, uint32_t y) { return buckets_[x].due > buckets_[y].due; });
        dueHeap_.pop_back();
        bucketByDue_.erase(k.due);
        k.inHeap = false;
        k.keys.clear();
        k.head = 0;
        freeBuckets_.push_back(b);
    }
    return kNoBucket;
}

inline void Scheduler::remove(uint32_t slot, Work* fn) {
    Slot& s = slots_[slot];
    Bucket& k = buckets_[s.bucket];
    // At the front it goes now; elsewhere it stays behind, stale.
    if (k.head < k.keys.size() && k.keys[k.head].ticket == s.seq) ++k.head;
    if (--k.live == 0) {
        k.keys.clear();
        k.head = 0;
    } else if (k.head >= 4096 && 2 * k.head >= k.keys.size()) {
        // Never empty for long: what ran goes from the front.
        k.keys.erase(k.keys.begin(), k.keys.begin() + std::ptrdiff_t(k.head));
        k.head = 0;
    }
    --live_;
    s.used = false;
    freeSlots_.push_back(slot);
    if (fn) {
        fn->fill(std::move(s.fn)); // *fn is empty: the slot's work is empty again
    } else {
        // What the work holds goes now, once the slot is empty: what it frees
        // may queue work into this slot.
        Work gone = std::move(s.fn);
    }
}

uint64_t Scheduler::postItem(uint64_t due, Machine* m, DriverImage* image, RunLevel level, Work&& fn,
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
    const uint32_t b = bucketFor(due);
    Slot& s = slots_[slot];
    Item& item = s;
    item.due = due;
    item.seq = ticket;
    item.machine = m;
    item.image = image;
    item.level = level;
    item.fn.fill(std::move(fn)); // the slot's was empty
    item.what = what;
    item.driverWork = driverWork;
    s.used = true;
    s.bucket = b;
    // The latest ticket of all: the end of its due time's arrival order.
    Bucket& k = buckets_[b];
    k.keys.push_back(Key{ticket, level});
    ++k.live;
    ++live_;
    return ticket;
}

uint64_t Scheduler::post(uint64_t due, Machine* m, DriverImage* image, RunLevel level, Work fn,
                         const char* what) {
    return postItem(due, m, image, level, std::move(fn), what, false);
}

uint64_t Scheduler::postDriverWork(uint64_t due, Machine* m, DriverImage* image, RunLevel level,
                                   Work fn, const char* what) {
    return postItem(due, m, image, level, std::move(fn), what, true);
}

uint64_t Scheduler::postAfterMs(uint64_t ms, Machine* m, RunLevel level, Work fn, const char* what) {
    return postItem(now_ + ms * 10000, m, nullptr, level, std::move(fn), what, false);
}

bool Scheduler::cancel(uint64_t ticket) {
    Slot* s = slotOf(ticket);
    if (!s) return false;
    remove(uint32_t(ticket & kSlotMask), nullptr);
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
    uint32_t b = earliest();
    if (b == kNoBucket || buckets_[b].due > limit) return false;
    const Key* first = &buckets_[b].keys[buckets_[b].head];
    if (KIRQL(first->level) < minLevel) {
        // A stall at raised level: the earliest due item of a level high
        // enough (in each bucket the first such is its earliest).
        first = nullptr;
        uint64_t firstDue = 0;
        for (uint32_t at : dueHeap_) {
            const Bucket& k = buckets_[at];
            if (k.due > limit || (first && k.due > firstDue)) continue;
            for (size_t i = k.head; i < k.keys.size(); ++i) {
                const Key& key = k.keys[i];
                if (KIRQL(key.level) < minLevel || stale(key)) continue;
                if (!first || k.due < firstDue) {
                    first = &key;
                    firstDue = k.due;
                }
                break;
            }
        }
        if (!first) return false;
    }
    const uint32_t slot = uint32_t(first->ticket & kSlotMask);
    const Slot& s = slots_[slot];
    // The item leaves the queue (its ticket no longer pending) before it runs.
    const uint64_t due = s.due;
    Machine* const machine = s.machine;
    DriverImage* const image = s.image;
    const RunLevel level = s.level;
    const char* const what = s.what;
    Work fn;
    remove(slot, &fn);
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
    for (uint32_t b = earliest(); b != kNoBucket && buckets_[b].due <= limit; b = earliest()) {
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

size_t Scheduler::queued() const { return live_; }

size_t Scheduler::queuedFor(const Machine* m, const DriverImage* image) const {
    size_t n = 0;
    for (auto& s : slots_)
        if (s.used && s.machine == m && (!image || s.image == image)) ++n;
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
        if (s.used && keep(s)) items.push_back(&s);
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
    std::vector<Work> gone;
    for (size_t at = 0; at < slots_.size(); ++at) {
        Slot& s = slots_[at];
        if (!s.used || s.machine != m || (image && s.image != image)) continue;
        gone.emplace_back();
        remove(uint32_t(at), &gone.back());
    }
}

void Scheduler::reset() {
    std::vector<Work> gone;
    for (size_t at = 0; at < slots_.size(); ++at) {
        if (!slots_[at].used) continue;
        gone.emplace_back();
        remove(uint32_t(at), &gone.back());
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
