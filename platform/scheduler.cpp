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

#include <ucontext.h>

#if defined(__SANITIZE_ADDRESS__)
#define PLATFORM_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PLATFORM_ASAN_FIBERS 1
#endif
#endif
#ifdef PLATFORM_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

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
// Added (modulo 2^64) to the time since the start to give the up-time: 0
// unless a run starts the machines' up-time elsewhere (Scheduler::setUpTime).
uint64_t g_upTimeBias = 0;
} // namespace

// The ring starts with room for a few due times, so that it always has a
// size (a power of two) and a mask.
Scheduler::Scheduler() : now_(kStartTime), start_(kStartTime), ring_(16), ringMask_(15) {}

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
[[gnu::always_inline]] inline Scheduler::Bucket* Scheduler::bucketFor(uint64_t due) {
    if (ringCount_) {
        // Most work is queued for the earliest time queued (now) or for the
        // time queued for last (the devices' next ticks).
        const Due& front = ring_[ringHead_];
        if (front.due == due) return front.bucket;
        // With a bucket in the ring lastBucket_ names a bucket (there are
        // buckets, it starts at the first and buckets never go).
        const Bucket* k = lastBucket_;
        if (k->inRing && k->due == due) return lastBucket_;
    }
    return searchBucket(due);
}

Scheduler::Bucket* Scheduler::bucketOf(uint64_t due) {
    // Work posted from outside the machines for the time the clock stands
    // at, with the devices' next ticks queued: a new earliest due time.
    if (!ringCount_ || due < ring_[ringHead_].due) return newFrontBucket(due);
    return bucketFor(due);
}

Scheduler::Bucket* Scheduler::searchBucket(uint64_t due) {
    // pos: how many due times queued are earlier than `due`. Most work is
    // due soon after the earliest (the longer timers wait behind it): look
    // there first, one by one.
    const size_t n = ringCount_;
    if (n == 0 || due < dueAt(0).due) return newFrontBucket(due);
    const size_t scanEnd = n < kScanLimit ? n : kScanLimit;
    size_t pos = 1;
    for (; pos < scanEnd; ++pos) {
        const Due& d = dueAt(pos);
        if (d.due == due) return lastBucket_ = d.bucket;
        if (d.due > due) return newBucket(due, pos);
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
    return newBucket(due, pos);
}

Scheduler::Bucket* Scheduler::newBucket(uint64_t due, size_t pos) {
    Bucket* k = freeBucket_;
    if (!k || ringCount_ > ringMask_) [[unlikely]]
        return newBucketGrown(due, pos);
    freeBucket_ = k->nextFree;
    k->due = due;
    k->first = k->last = nullptr;
    k->inRing = true;
    // Room at `pos`: the shorter side moves by one.
    if (pos < ringCount_ - pos) {
        ringHead_ = (ringHead_ - 1) & ringMask_;
        for (size_t i = 0; i < pos; ++i) dueAt(i) = dueAt(i + 1);
    } else {
        for (size_t i = ringCount_; i > pos; --i) dueAt(i) = dueAt(i - 1);
    }
    ++ringCount_;
    dueAt(pos) = Due{due, k};
    return lastBucket_ = k;
}

// The same for a due time earlier than every one queued: at the ring's front.
inline Scheduler::Bucket* Scheduler::newFrontBucket(uint64_t due) {
    Bucket* k = freeBucket_;
    if (!k || ringCount_ > ringMask_) [[unlikely]]
        return newBucketGrown(due, 0);
    freeBucket_ = k->nextFree;
    k->due = due;
    k->first = k->last = nullptr;
    k->inRing = true;
    ringHead_ = (ringHead_ - 1) & ringMask_;
    ++ringCount_;
    ring_[ringHead_] = Due{due, k};
    return lastBucket_ = k;
}

// The same when there is no bucket to take again or the ring is full: a
// bucket more, a ring twice the size with the earliest at its start.
Scheduler::Bucket* Scheduler::newBucketGrown(uint64_t due, size_t pos) {
    if (!freeBucket_) {
        Bucket& k = buckets_.emplace_back();
        k.nextFree = freeBucket_;
        freeBucket_ = &k;
    }
    if (ringCount_ > ringMask_) {
        std::vector<Due> bigger(2 * ring_.size());
        for (size_t i = 0; i < ringCount_; ++i) bigger[i] = dueAt(i);
        ring_.swap(bigger);
        ringMask_ = ring_.size() - 1;
        ringHead_ = 0;
    }
    return newBucket(due, pos);
}

[[gnu::always_inline]] inline Scheduler::Bucket* Scheduler::earliest() {
    while (ringCount_) {
        Bucket* k = ring_[ringHead_].bucket;
        if (k->first) return k;
        // Empty: it leaves the ring (a later post for its time makes it anew).
        ringHead_ = (ringHead_ + 1) & ringMask_;
        --ringCount_;
        k->inRing = false;
        k->nextFree = freeBucket_;
        freeBucket_ = k;
    }
    return nullptr;
}

[[gnu::always_inline]] inline void Scheduler::unlink(Slot* s) {
    Bucket* k = s->bucket;
    Slot* prev = s->prev;
    Slot* next = s->next;
    if (prev) prev->next = next;
    else k->first = next;
    if (next) next->prev = prev;
    else k->last = prev;
    s->used = false;
}

[[gnu::always_inline]] inline void Scheduler::freeSlot(Slot* s) {
    s->next = freeSlot_;
    freeSlot_ = s;
}

inline void Scheduler::remove(Slot* s, Work* fn) {
    unlink(s);
    // Queued again while it runs: its work goes (and the slot is free) once
    // it returned.
    if (s->running) return;
    freeSlot(s);
    if (fn) {
        fn->fill(std::move(s->fn)); // *fn is empty: the slot's work is empty again
    } else if (s->fn.holdsResources()) {
        // What the work holds goes now, once the slot is empty: what it frees
        // may queue work into this slot.
        Work gone = std::move(s->fn);
    } else {
        s->fn.forget();
    }
}

[[gnu::always_inline]] inline Scheduler::Slot* Scheduler::takeSlot() {
    if (Slot* s = freeSlot_) [[likely]] {
        freeSlot_ = s->next;
        return s;
    }
    return newSlot();
}

Scheduler::Slot* Scheduler::newSlot() {
    if (slotCount_ >> kSlotBits) {
        std::fprintf(stderr, "scheduler: more than %u items queued at once\n", 1u << kSlotBits);
        std::abort();
    }
    if ((slotCount_ & ((size_t(1) << kBlockBits) - 1)) == 0)
        slotBlocks_.push_back(std::make_unique<Slot[]>(size_t(1) << kBlockBits));
    Slot& s = slotAt(slotCount_);
    s.index = uint32_t(slotCount_++);
    return &s;
}

[[gnu::always_inline]] inline uint64_t Scheduler::postItem(uint64_t due, Machine* m, DriverImage* image,
                                                         RunLevel level, Work&& fn, const char* what,
                                                         bool driverWork) {
    if (due < now_) due = now_;
    Slot* s = takeSlot();
    const uint64_t ticket = ++seq_ << kSlotBits | s->index;
    s->seq = ticket;
    s->machine = m;
    s->image = image;
    s->level = level;
    s->fn.fill(std::move(fn)); // the slot's was empty
    s->what = what;
    s->driverWork = driverWork;
    linkTo(s, due, bucketFor(due));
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
    Slot* s = running_;
    if (!s || s->used) [[unlikely]] {
        std::fprintf(stderr, "scheduler: repost %s\n",
                     !s ? "outside a running item" : "of an item queued again already");
        std::abort();
    }
    if (due < now_) due = now_;
    const uint64_t ticket = ++seq_ << kSlotBits | s->index;
    s->seq = ticket;
    // A bucket in the ring is the one of its due time.
    Bucket* k = lastRepostBucket_;
    if (!k || !k->inRing || k->due != due) lastRepostBucket_ = k = bucketFor(due);
    linkTo(s, due, k);
    return ticket;
}

bool Scheduler::cancel(uint64_t ticket) {
    Slot* s = slotOf(ticket);
    if (!s) return false;
    remove(s, nullptr);
    return true;
}

bool Scheduler::pending(uint64_t ticket) const { return slotOf(ticket) != nullptr; }

uint64_t Scheduler::requeue(uint64_t ticket, uint64_t due, Machine* m, DriverImage* image) {
    Slot* s = slotOf(ticket);
    if (!s || s->running) return 0;
    // A cancel and a post would free the slot and take it again at once
    // (the newest free slot goes first): the same slot and a new ticket.
    unlink(s);
    if (due < now_) due = now_;
    const uint64_t t = ++seq_ << kSlotBits | s->index;
    s->seq = t;
    s->machine = m;
    s->image = image;
    linkTo(s, due, bucketFor(due));
    return t;
}

// The clock moves only here, so the shared page changes only with it.
[[gnu::always_inline]] static inline void setNow(uint64_t& now, uint64_t t) {
    if (t <= now) return;
    now = t;
    g_sharedUserData.SystemTime = now;
    g_sharedUserData.InterruptTime = now - kStartTime + g_upTimeBias;
}

void Scheduler::setUpTime(uint64_t upTime) {
    g_upTimeBias = upTime - (now_ - kStartTime);
    g_sharedUserData.InterruptTime = upTime;
}

void Scheduler::resetUpTime() { setUpTime(now_ - kStartTime); }

[[gnu::always_inline]] inline Scheduler::Slot* Scheduler::nextDue(uint64_t limit, KIRQL minLevel) {
    Bucket* k = earliest();
    if (!k || k->due > limit) return nullptr;
    Slot* s = k->first;
    if (KIRQL(s->level) < minLevel || sleepers_) [[unlikely]]
        return nextRaised(limit, minLevel);
    return s;
}

// A stall at raised level, or a work item asleep: the earliest due item of a
// level high enough and, at passive level, of a machine whose turn no
// sleeping work item holds (in each bucket the first such is its earliest).
Scheduler::Slot* Scheduler::nextRaised(uint64_t limit, KIRQL minLevel) {
    Slot* found = nullptr;
    size_t empty = 0;
    for (size_t i = 0; i < ringCount_ && !found; ++i) {
        const Due& d = dueAt(i);
        if (d.due > limit) break;
        if (!d.bucket->first) ++empty;
        for (Slot* at = d.bucket->first; at; at = at->next) {
            if (KIRQL(at->level) < minLevel) continue;
            if (sleepers_ && at->level == RunLevel::Passive && machineSleeps(at->machine)) continue;
            found = at;
            break;
        }
    }
    // The earliest bucket leaves the ring only once it is empty: while work
    // that may not run yet holds it (a sleeping work item's machine's), the
    // buckets of the work that ran behind it would stay and every search
    // would pass them again.
    if (empty >= kEmptyLimit) dropEmptyBuckets();
    return found;
}

void Scheduler::dropEmptyBuckets() {
    size_t kept = 0;
    for (size_t i = 0; i < ringCount_; ++i) {
        const Due d = dueAt(i);
        if (d.bucket->first) {
            dueAt(kept++) = d;
            continue;
        }
        d.bucket->inRing = false;
        d.bucket->nextFree = freeBucket_;
        freeBucket_ = d.bucket;
    }
    ringCount_ = kept;
}

// What an item left behind when it returned to the scheduler.
[[gnu::always_inline]] static inline void checkReturn(const char* what, RunLevel level) {
    if (t_context.locksHeld) [[unlikely]]
        verifierFail("spin lock", "%d spin lock(s) held across the return of %s to the scheduler",
                     t_context.locksHeld, what);
    if (t_context.irql != KIRQL(level)) [[unlikely]]
        verifierFail("level", "%s returned at level %d, entered at %d", what, t_context.irql, int(level));
}

// The item leaves the queue (its ticket no longer pending) before it runs;
// it runs in its slot (the blocks never move), which is free again once the
// work ran and, back in the caller's context, what it held went (unless the
// work queued itself again).
template <bool kKeep>
[[gnu::always_inline]] inline void Scheduler::runItem(Slot* s, const Context& caller, Slot* outer) {
    if (s->running) [[unlikely]] {
        std::fprintf(stderr, "scheduler: %s came due again inside its own run\n", s->what);
        std::abort();
    }
    unlink(s);
    s->running = true;
    if (s->level == RunLevel::Passive && s->driverWork) [[unlikely]] {
        // A work item: on a worker, back here once it returned or waits.
        setNow(now_, s->due);
        startOnWorker(s);
        return;
    }
    running_ = s;
    const RunLevel level = s->level;
    setNow(now_, s->due);
    t_context.machine = s->machine;
    t_context.image = s->image;
    t_context.irql = KIRQL(level);
    t_context.locksHeld = 0;
    t_context.frame = g_nextFrame++;
    s->fn();
    checkReturn(s->what, level);
    if (!kKeep) t_context = caller;
    s->running = false;
    running_ = outer;
    if (s->used) return;
    if (s->fn.heldNeedsDestroy()) { // the work that ran is still there
        if (kKeep) t_context = caller;
        s->fn.reset();
    } else {
        s->fn.forget();
    }
    freeSlot(s);
}

template <bool kToNow> void Scheduler::runAll(uint64_t limit, KIRQL minLevel) {
    // Each item goes back to the caller's context when it returned; no one
    // looks at the context between two items, so the caller's is set again
    // once, at the end (and before what a work held goes).
    const Context caller = t_context;
    // A stall at raised level lets only device models and interrupts move on.
    if (caller.irql >= DISPATCH_LEVEL) minLevel = DEVICE_LEVEL;
    // A worker's stall runs no passive work: it holds its processor.
    else if (worker_ && minLevel < DISPATCH_LEVEL) minLevel = DISPATCH_LEVEL;
    // The item running around this loop (each item sets it back).
    Slot* const outer = running_;
    if (wakeDue(caller.irql)) [[unlikely]]
        wakeWaiters();
    // Nor does the scheduler start passive work of a machine while a work
    // item of that machine sleeps: it holds its machine's turn (nextDue).
    while (Slot* s = nextDue(kToNow ? now_ : limit, minLevel)) {
        runItem<true>(s, caller, outer);
        if (wakeDue(caller.irql)) [[unlikely]]
            wakeWaiters();
    }
    t_context = caller;
}

// Runs the earliest item due at or before `limit` that the caller's level
// lets run. Returns false when there is none.
bool Scheduler::runOne(uint64_t limit) {
    const Context caller = t_context;
    if (wakeDue(caller.irql)) [[unlikely]]
        wakeWaiters();
    Slot* s = nextDue(limit, caller.irql >= DISPATCH_LEVEL ? DEVICE_LEVEL
                                   : worker_ ? DISPATCH_LEVEL
                                             : 0);
    if (!s) return false;
    runItem<false>(s, caller, running_);
    if (wakeDue(caller.irql)) [[unlikely]]
        wakeWaiters();
    return true;
}

// ---- worker threads ----------------------------------------------------------------

namespace {
// Room for the deepest driver path (the sanitizer build's frames are large).
constexpr size_t kWorkerStack = size_t(1) << 20;

// The address sanitizer is told of every switch between stacks.
#ifdef PLATFORM_ASAN_FIBERS
void startSwitch(void** fakeStack, const void* bottom, size_t size) {
    __sanitizer_start_switch_fiber(fakeStack, bottom, size);
}
void finishSwitch(void* fakeStack, const void** bottom, size_t* size) {
    __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
}
#else
void startSwitch(void**, const void*, size_t) {}
void finishSwitch(void*, const void**, size_t*) {}
#endif
} // namespace

struct Scheduler::Worker {
    ucontext_t self{};
    ucontext_t back{}; // the stack that entered it last
    std::unique_ptr<char[]> stack;
    Slot* slot = nullptr;  // the work item it runs; null while idle
    bool finished = false; // its work item returned
    bool sleeping = false; // waits for its time only, holding its turn
    const std::function<bool()>* until = nullptr; // while it waits
    uint64_t wake = 0;                              // the ticket of its wait's time-out
    // Its context and innermost item while another stack runs.
    Context context{};
    Slot* running = nullptr;
    void* fakeStack = nullptr;
    const void* backBottom = nullptr;
    size_t backSize = 0;
};

// Whether a work item of machine `m` sleeps: it holds that machine's turn.
bool Scheduler::machineSleeps(const Machine* m) const {
    for (const Worker* w : waiting_)
        if (w->sleeping && w->context.machine == m) return true;
    return false;
}

void Scheduler::workerEntry() {
    Scheduler& s = instance();
    s.workerLoop(s.worker_);
}

void Scheduler::workerLoop(Worker* w) {
    finishSwitch(nullptr, &w->backBottom, &w->backSize);
    for (;;) {
        Slot* s = w->slot;
        s->fn();
        checkReturn(s->what, RunLevel::Passive);
        w->finished = true;
        leaveWorker(w);
    }
}

void Scheduler::startOnWorker(Slot* s) {
    Worker* w;
    if (!idleWorkers_.empty()) {
        w = idleWorkers_.back();
        idleWorkers_.pop_back();
    } else {
        w = workers_.emplace_back(std::make_unique<Worker>()).get();
        w->stack = std::make_unique<char[]>(kWorkerStack);
        getcontext(&w->self);
        w->self.uc_stack.ss_sp = w->stack.get();
        w->self.uc_stack.ss_size = kWorkerStack;
        w->self.uc_link = nullptr;
        makecontext(&w->self, &Scheduler::workerEntry, 0);
    }
    w->slot = s;
    w->finished = false;
    w->context = Context{s->machine, s->image, PASSIVE_LEVEL, 0, g_nextFrame++};
    w->running = s;
    enterWorker(w);
}

void Scheduler::enterWorker(Worker* w) {
    const Context caller = t_context;
    Slot* const outer = running_;
    Worker* const outerWorker = worker_;
    t_context = w->context;
    running_ = w->running;
    worker_ = w;
    void* fakeStack = nullptr;
    startSwitch(&fakeStack, w->stack.get(), kWorkerStack);
    swapcontext(&w->back, &w->self);
    finishSwitch(fakeStack, nullptr, nullptr);
    worker_ = outerWorker;
    running_ = outer;
    t_context = caller;
    if (!w->finished) return;
    Slot* s = w->slot;
    w->slot = nullptr;
    idleWorkers_.push_back(w);
    endRun(s);
}

void Scheduler::leaveWorker(Worker* w) {
    w->context = t_context;
    w->running = running_;
    startSwitch(&w->fakeStack, w->backBottom, w->backSize);
    swapcontext(&w->self, &w->back);
    finishSwitch(w->fakeStack, &w->backBottom, &w->backSize);
}

void Scheduler::endRun(Slot* s) {
    s->running = false;
    if (s->used) return;
    if (s->fn.heldNeedsDestroy()) s->fn.reset();
    else s->fn.forget();
    freeSlot(s);
}

bool Scheduler::waitOnWorker(const std::function<bool()>& pred, uint64_t limit) {
    if (pred()) return true;
    Worker* w = worker_;
    w->until = &pred;
    w->wake = postDriverWork(limit, t_context.machine, t_context.image, RunLevel::Dispatch,
                             [this, w] { resumeWaiter(w, true); }, "wait of a work item");
    waiting_.push_back(w);
    leaveWorker(w);
    return pred();
}

void Scheduler::resumeWaiter(Worker* w, bool timedOut) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), w));
    w->until = nullptr;
    if (w->sleeping) {
        w->sleeping = false;
        --sleepers_;
    }
    if (!timedOut) cancel(w->wake);
    w->wake = 0;
    enterWorker(w);
}

void Scheduler::wakeWaiters() {
    // What a worker taken up did may end the waits of those before it: from
    // the first again after each.
    for (size_t i = 0; i < waiting_.size();) {
        Worker* w = waiting_[i];
        if (!(*w->until)()) {
            ++i;
            continue;
        }
        resumeWaiter(w, false);
        i = 0;
    }
}

void Scheduler::strandWaiters() {
    std::erase_if(waiting_, [this](Worker* w) {
        if (pending(w->wake)) return false;
        if (w->sleeping) {
            w->sleeping = false;
            --sleepers_;
        }
        return true;
    });
}

void Scheduler::advanceTo(uint64_t target) {
    runAll<false>(target);
    setNow(now_, target);
}

void Scheduler::sleepTo(uint64_t target) {
    if (worker_) {
        // Work items of a machine take turns: one that sleeps keeps its
        // machine's turn (no other passive work of that machine starts
        // meanwhile; other machines' work goes on), one that waits on an
        // event hands it on.
        static const std::function<bool()> never = [] { return false; };
        worker_->sleeping = true;
        ++sleepers_;
        waitOnWorker(never, target);
        setNow(now_, target);
        return;
    }
    const bool inPassiveWork = running_ && running_->level == RunLevel::Passive;
    runAll<false>(target, inPassiveWork ? DISPATCH_LEVEL : 0);
    setNow(now_, target);
}

void Scheduler::runFor(uint64_t ms) { advanceTo(now_ + ms * 10000); }

void Scheduler::runDue() { runAll<true>(0); }

void Scheduler::runUntilIdle(uint64_t limitMs) { runAll<false>(now_ + limitMs * 10000); }

bool Scheduler::runUntil(const std::function<bool()>& pred, uint64_t limitMs) {
    uint64_t limit = now_ + limitMs * 10000;
    if (worker_) return waitOnWorker(pred, limit);
    while (!pred()) {
        if (!runOne(limit)) {
            setNow(now_, limit);
            return pred();
        }
    }
    return true;
}

// Counted when asked (the tests ask), not kept by every post and run.
size_t Scheduler::queued() const {
    size_t n = 0;
    for (size_t at = 0; at < slotCount_; ++at) n += slotAt(at).used;
    return n;
}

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
        remove(&slotAt(at), &gone.back());
    }
    strandWaiters();
}

void Scheduler::reset() {
    std::vector<Work> gone;
    for (size_t at = 0; at < slotCount_; ++at) {
        if (!slotAt(at).used) continue;
        gone.emplace_back();
        remove(&slotAt(at), &gone.back());
    }
    strandWaiters();
    resetUpTime();
}

} // namespace platform

extern "C" {

const KUSER_SHARED_DATA_STANDIN* SharedUserData() { return &platform::g_sharedUserData; }

void KeQuerySystemTime(uint64_t* time) {
    if (time) *time = platform::Scheduler::instance().now();
}

uint64_t KeQueryInterruptTime() { return platform::g_sharedUserData.InterruptTime; }

} // extern "C"
