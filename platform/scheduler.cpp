// The one scheduler of the process: a virtual clock and a queue of due work,
// run in time order, ties in arrival order. Also the execution context and the
// verifier's report list.
#include "platform/machine.h"

#include <algorithm>
#include <atomic>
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
namespace detail {
constinit std::atomic<Scheduler*> g_scheduler{nullptr};
} // namespace detail

Scheduler& Scheduler::make() {
    static Scheduler& s = *new Scheduler;
    detail::g_scheduler.store(&s, std::memory_order_release);
    return s;
}

namespace {
constexpr uint64_t kSlotMask = (uint64_t(1) << 24) - 1;
constexpr uint32_t kNoBucket = UINT32_MAX;
} // namespace

inline Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) {
    static_assert(kSlotMask == (uint64_t(1) << kSlotBits) - 1);
    const size_t at = size_t(ticket & kSlotMask);
    if (at >= slotCount_) return nullptr;
    Slot& s = slotAt(at);
    if (!s.used || s.seq != ticket) return nullptr;
    return &s;
}

const Scheduler::Slot* Scheduler::slotOf(uint64_t ticket) const {
    return const_cast<Scheduler*>(this)->slotOf(ticket);
}

// The bucket of `due`, made (and put in the ring) when there is none.
inline uint32_t Scheduler::bucketFor(uint64_t due) {
    const size_t n = ringCount_;
    if (n) {
        // Most work is queued for the earliest time queued (now) or for the
        // time queued for last (the devices' next ticks).
        const Due& front = dueAt(0);
        if (front.due == due) return front.bucket;
        // With a bucket in the ring lastBucket_ names a bucket (there are
        // buckets, it starts at the first and buckets never go).
        const Bucket& k = buckets_[lastBucket_];
        if (k.inRing && k.due == due) return lastBucket_;
    }
    // pos: how many due times queued are earlier than `due`. Most work is
    // due soon after the earliest (the longer timers wait behind it): look
    // there first, one by one.
    size_t pos = 1;
    const size_t scanEnd = n < kScanLimit ? n : kScanLimit;
    if (n == 0 || due < dueAt(0).due) {
        pos = 0;
    } else {
        for (; pos < scanEnd; ++pos) {
            const Due& d = dueAt(pos);
            if (d.due == due) return lastBucket_ = d.bucket;
            if (d.due > due) return lastBucket_ = newBucket(due, pos);
        }
        if (pos < n) {
            // Those before pos are all earlier: halve the rest.
            size_t lo = pos;
            size_t hi = n;
            while (lo < hi) {
                const size_t mid = lo + (hi - lo) / 2;
                if (dueAt(mid).due < due) lo = mid + 1;
                else hi = mid;
            }
            pos = lo;
            if (pos < n && dueAt(pos).due == due) return lastBucket_ = dueAt(pos).bucket;
        }
    }
    return lastBucket_ = newBucket(due, pos);
}

uint32_t Scheduler::newBucket(uint64_t due, size_t pos) {
    uint32_t b;
    if (!freeBuckets_.empty()) {
        b = freeBuckets_.back();
        freeBuckets_.pop_back();
    } else {
        b = uint32_t(buckets_.size());
        buckets_.emplace_back();
    }
    Bucket& k = buckets_[b];
    k.due = due;
    k.first = k.last = kNoSlot;
    k.live = 0;
    k.inRing = true;
    if (ringCount_ == ring_.size()) {
        // Full: a ring twice the size, the earliest at its start.
        std::vector<Due> bigger(ring_.empty() ? 16 : 2 * ring_.size());
        for (size_t i = 0; i < ringCount_; ++i) bigger[i] = dueAt(i);
        ring_.swap(bigger);
        ringHead_ = 0;
    }
    // Room at `pos`: the shorter side moves by one.
    if (pos < ringCount_ - pos) {
        ringHead_ = (ringHead_ - 1) & (ring_.size() - 1);
        for (size_t i = 0; i < pos; ++i) dueAt(i) = dueAt(i + 1);
    } else {
        for (size_t i = ringCount_; i > pos; --i) dueAt(i) = dueAt(i - 1);
    }
    ++ringCount_;
    dueAt(pos) = Due{due, b};
    return b;
}

[[gnu::always_inline]] inline uint32_t Scheduler::earliest() {
    while (ringCount_) {
        const uint32_t b = ring_[ringHead_].bucket;
        Bucket& k = buckets_[b];
        if (k.live) return b;
        // Empty: it leaves the ring (a later post for its time makes it anew).
        ringHead_ = (ringHead_ + 1) & (ring_.size() - 1);
        --ringCount_;
        k.inRing = false;
        freeBuckets_.push_back(b);
    }
    return kNoBucket;
}

inline void Scheduler::unlink(uint32_t slot) {
    Slot& s = slotAt(slot);
    Bucket& k = buckets_[s.bucket];
    if (s.prev == kNoSlot) k.first = s.next;
    else slotAt(s.prev).next = s.next;
    if (s.next == kNoSlot) k.last = s.prev;
    else slotAt(s.next).prev = s.prev;
    --k.live;
    --live_;
    s.used = false;
}

inline void Scheduler::remove(uint32_t slot, Work* fn) {
    unlink(slot);
    Slot& s = slotAt(slot);
    // Queued again while it runs: its work goes (and the slot is free) once
    // it returned.
    if (s.running) return;
    freeSlots_.push_back(slot);
    if (fn) {
        fn->fill(std::move(s.fn)); // *fn is empty: the slot's work is empty again
    } else {
        // What the work holds goes now, once the slot is empty: what it frees
        // may queue work into this slot.
        Work gone = std::move(s.fn);
    }
}

inline uint32_t Scheduler::takeSlot() {
    if (!freeSlots_.empty()) {
        const uint32_t slot = freeSlots_.back();
        freeSlots_.pop_back();
        return slot;
    }
    if (slotCount_ >> kSlotBits) {
        std::fprintf(stderr, "scheduler: more than %u items queued at once\n", 1u << kSlotBits);
        std::abort();
    }
    if ((slotCount_ & ((size_t(1) << kBlockBits) - 1)) == 0)
        slotBlocks_.push_back(std::make_unique<Slot[]>(size_t(1) << kBlockBits));
    return uint32_t(slotCount_++);
}

[[gnu::always_inline]] inline void Scheduler::link(uint32_t slot, uint64_t due) { linkTo(slot, due, bucketFor(due)); }

[[gnu::always_inline]] inline void Scheduler::linkTo(uint32_t slot, uint64_t due, uint32_t b) {
    Slot& s = slotAt(slot);
    s.due = due;
    s.used = true;
    s.bucket = b;
    // The latest ticket of all: the end of its due time's arrival order.
    Bucket& k = buckets_[b];
    s.next = kNoSlot;
    s.prev = k.last;
    if (k.last == kNoSlot) k.first = slot;
    else slotAt(k.last).next = slot;
    k.last = slot;
    ++k.live;
    ++live_;
}

[[gnu::always_inline]] inline uint64_t Scheduler::postItem(uint64_t due, Machine* m, DriverImage* image,
                                                         RunLevel level, Work&& fn, const char* what,
                                                         bool driverWork) {
    if (due < now_) due = now_;
    const uint32_t slot = takeSlot();
    const uint64_t ticket = ++seq_ << kSlotBits | slot;
    Slot& s = slotAt(slot);
    Item& item = s;
    item.seq = ticket;
    item.machine = m;
    item.image = image;
    item.level = level;
    item.fn.fill(std::move(fn)); // the slot's was empty
    item.what = what;
    item.driverWork = driverWork;
    link(slot, due);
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

uint64_t Scheduler::repost(uint64_t due) {
    if (running_ == kNoSlot || slotAt(running_).used) {
        std::fprintf(stderr, "scheduler: repost %s\n",
                     running_ == kNoSlot ? "outside a running item" : "of an item queued again already");
        std::abort();
    }
    if (due < now_) due = now_;
    const uint32_t slot = running_;
    const uint64_t ticket = ++seq_ << kSlotBits | slot;
    slotAt(slot).seq = ticket;
    // A bucket in the ring is the one of its due time.
    uint32_t b = lastRepostBucket_;
    if (b >= buckets_.size() || !buckets_[b].inRing || buckets_[b].due != due) lastRepostBucket_ = b = bucketFor(due);
    linkTo(slot, due, b);
    return ticket;
}

bool Scheduler::cancel(uint64_t ticket) {
    Slot* s = slotOf(ticket);
    if (!s) return false;
    remove(uint32_t(ticket & kSlotMask), nullptr);
    return true;
}

bool Scheduler::pending(uint64_t ticket) const { return slotOf(ticket) != nullptr; }

uint64_t Scheduler::requeue(uint64_t ticket, uint64_t due, Machine* m, DriverImage* image) {
    Slot* s = slotOf(ticket);
    if (!s || s->running) return 0;
    // A cancel and a post would free the slot and take it again at once
    // (the newest free slot goes first): the same slot and a new ticket.
    const uint32_t slot = uint32_t(ticket & kSlotMask);
    unlink(slot);
    if (due < now_) due = now_;
    const uint64_t t = ++seq_ << kSlotBits | slot;
    s->seq = t;
    s->machine = m;
    s->image = image;
    link(slot, due);
    return t;
}

// The clock moves only here, so the shared page changes only with it.
static void setNow(uint64_t& now, uint64_t t) {
    if (t <= now) return;
    now = t;
    g_sharedUserData.SystemTime = now;
    g_sharedUserData.InterruptTime = now - kStartTime;
}

// Runs the earliest item due at or before `limit` whose level is at least
// `minLevel` (a stall at raised level lets only device models and interrupts
// move on). Returns false when there is none.
[[gnu::always_inline]] inline bool Scheduler::runNext(uint64_t limit, KIRQL minLevel) {
    uint32_t b = earliest();
    if (b == kNoBucket || buckets_[b].due > limit) return false;
    uint32_t slot = buckets_[b].first;
    if (KIRQL(slotAt(slot).level) < minLevel) {
        // A stall at raised level: the earliest due item of a level high
        // enough (in each bucket the first such is its earliest).
        slot = kNoSlot;
        for (size_t i = 0; i < ringCount_ && slot == kNoSlot; ++i) {
            const Due& d = dueAt(i);
            if (d.due > limit) break;
            for (uint32_t at = buckets_[d.bucket].first; at != kNoSlot; at = slotAt(at).next) {
                if (KIRQL(slotAt(at).level) < minLevel) continue;
                slot = at;
                break;
            }
        }
        if (slot == kNoSlot) return false;
    }
    Slot& s = slotAt(slot);
    if (s.running) {
        std::fprintf(stderr, "scheduler: %s came due again inside its own run\n", s.what);
        std::abort();
    }
    // The item leaves the queue (its ticket no longer pending) before it
    // runs; it runs in its slot (the blocks never move), which is free again
    // once the work ran and, back in the caller's context, what it held went
    // (unless the work queued itself again).
    unlink(slot);
    struct Release {
        Scheduler* self;
        Slot& s; // the blocks never move
        uint32_t slot;
        uint32_t outer;
        ~Release() {
            s.running = false;
            self->running_ = outer;
            if (s.used) return;
            s.fn.reset();
            self->freeSlots_.push_back(slot);
        }
    } release{this, s, slot, running_};
    s.running = true;
    running_ = slot;
    const RunLevel level = s.level;
    setNow(now_, s.due);
    Context saved = t_context;
    t_context.machine = s.machine;
    t_context.image = s.image;
    t_context.irql = KIRQL(level);
    t_context.locksHeld = 0;
    t_context.frame = g_nextFrame++;
    s.fn();
    if (t_context.locksHeld)
        verifierFail("spin lock", "%d spin lock(s) held across the return of %s to the scheduler",
                     t_context.locksHeld, s.what);
    if (t_context.irql != KIRQL(level))
        verifierFail("level", "%s returned at level %d, entered at %d", s.what, t_context.irql, int(level));
    t_context = saved;
    return true;
}

[[gnu::always_inline]] inline bool Scheduler::runOne(uint64_t limit) {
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
    for (size_t at = 0; at < slotCount_; ++at) {
        const Slot& s = slotAt(at);
        if (s.used && s.machine == m && (!image || s.image == image)) ++n;
    }
    return n;
}

static std::string describeItem(const Scheduler::Item& item, uint64_t start) {
    return std::string(item.what) + " due at +" + std::to_string((item.due - start) / 10000) + " ms";
}

// The items given, in time order (ties in arrival order).
static std::vector<std::string> describeInOrder(std::vector<const Scheduler::Item*> items, uint64_t start) {
    std::sort(items.begin(), items.end(), [](const Scheduler::Item* a, const Scheduler::Item* b) {
        return a->due != b->due ? a->due < b->due : a->seq < b->seq;
    });
    std::vector<std::string> out;
    out.reserve(items.size());
    for (const Scheduler::Item* i : items) out.push_back(describeItem(*i, start));
    return out;
}

std::vector<std::string> Scheduler::describeQueued(const Machine* m, const DriverImage* image) const {
    std::vector<const Item*> items;
    for (size_t at = 0; at < slotCount_; ++at) {
        const Slot& s = slotAt(at);
        if (s.used && s.machine == m && (!image || s.image == image)) items.push_back(&s);
    }
    return describeInOrder(std::move(items), start_);
}

std::vector<std::string> Scheduler::describeDriverWork(const Machine* m, const DriverImage* image) const {
    std::vector<const Item*> items;
    for (size_t at = 0; at < slotCount_; ++at) {
        const Slot& s = slotAt(at);
        if (s.used && s.machine == m && s.image == image && s.driverWork) items.push_back(&s);
    }
    return describeInOrder(std::move(items), start_);
}

void Scheduler::dropFor(const Machine* m, const DriverImage* image) {
    // The work's captures go after the queue is consistent again: what they
    // free may cancel or queue work.
    std::vector<Work> gone;
    for (size_t at = 0; at < slotCount_; ++at) {
        Slot& s = slotAt(at);
        if (!s.used || s.machine != m || (image && s.image != image)) continue;
        gone.emplace_back();
        remove(uint32_t(at), &gone.back());
    }
}

void Scheduler::reset() {
    std::vector<Work> gone;
    for (size_t at = 0; at < slotCount_; ++at) {
        if (!slotAt(at).used) continue;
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
