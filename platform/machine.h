// Host side of the simulated platform: machines, the one scheduler with its
// virtual clock, driver images, verifier reports. Tests, the lab and device
// models use this header; driver code never does.
#pragma once

#include "platform/kernel.h"
#include "platform/ndis.h"
#include "platform/work.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace platform {

class Machine;
class Registry;
class Qalvern;
struct DriverImage;
struct CoAdapterState;

// ---- verifier -----------------------------------------------------------------
// Every check failure is printed to stderr and kept; the test support fails a
// test that leaves any behind.
PLATFORM_API void verifierFail(const char* what, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
PLATFORM_API std::vector<std::string> verifierTake();   // returns and clears the failures
PLATFORM_API size_t verifierCount();
// Takes the first failure that contains `needle` and leaves the others; true
// when there was one.
PLATFORM_API bool verifierTakeOne(const std::string& needle);

// ---- scheduler ------------------------------------------------------------------
// One virtual clock for the whole process, in 100 ns units since 1601 (FILETIME).
enum class RunLevel : uint8_t { Passive = PASSIVE_LEVEL, Dispatch = DISPATCH_LEVEL, Device = DEVICE_LEVEL };

class Scheduler;
struct Context;
namespace detail {
// The clock once made (null before): instance() reaches it without the
// guard of a function-local static.
extern PLATFORM_API std::atomic<Scheduler*> g_scheduler;
// A callable other than a work, that a work can hold.
template <class F, class D = std::decay_t<F>>
using WorkFrom = std::enable_if_t<!std::is_same_v<D, Work> && std::is_invocable_r_v<void, D&>>;
} // namespace detail

class PLATFORM_API Scheduler {
public:
    static Scheduler& instance() {
        Scheduler* s = detail::g_scheduler.load(std::memory_order_acquire);
        return s ? *s : make();
    }

    uint64_t now() const { return now_; }
    uint64_t nowMs() const { return (now_ - start_) / 10000; }
    // The up-time that the drivers read (the interrupt time, 100 ns units):
    // by default the time since the clock started; setUpTime makes it
    // `upTime` now and lets it run on from there with the clock (so a run
    // can cross the wrap of a 32-bit millisecond count a few seconds in),
    // resetUpTime puts it back to the default. The clock itself, the
    // system time and nowMs() stay as they are.
    void setUpTime(uint64_t upTime);
    void resetUpTime();
    // Queue work: run at `due` (absolute 100 ns time), on machine `m` (may be
    // null), at `level`. Returns a ticket that can cancel it.
    uint64_t post(uint64_t due, Machine* m, DriverImage* image, RunLevel level, Work fn,
                  const char* what = "work");
    // The same for work that driver code queued (it is reported when the code's
    // image unloads or, without an image, when the machine goes).
    uint64_t postDriverWork(uint64_t due, Machine* m, DriverImage* image, RunLevel level, Work fn,
                            const char* what);
    uint64_t postAfterMs(uint64_t ms, Machine* m, RunLevel level, Work fn, const char* what = "work");
    // The same for a callable given as it is: its work is made in the slot
    // that queues it (no work is made first and moved). The usual post, for
    // the earliest time queued, is done in place.
    template <class F, class = detail::WorkFrom<F>>
    uint64_t post(uint64_t due, Machine* m, DriverImage* image, RunLevel level, F&& f, const char* what = "work") {
        return emplace<false>(due, m, image, level, std::forward<F>(f), what);
    }
    template <class F, class = detail::WorkFrom<F>>
    uint64_t postDriverWork(uint64_t due, Machine* m, DriverImage* image, RunLevel level, F&& f,
                            const char* what) {
        return emplace<true>(due, m, image, level, std::forward<F>(f), what);
    }
    template <class F, class = detail::WorkFrom<F>>
    uint64_t postAfterMs(uint64_t ms, Machine* m, RunLevel level, F&& f, const char* what = "work") {
        return emplace<false>(now_ + ms * 10000, m, nullptr, level, std::forward<F>(f), what);
    }
    // Queues the item now running again, at `due`, with its work as it is
    // (nothing is moved, made or destroyed), where a post made at this moment
    // would put it: for periodic work that re-arms itself as its last step
    // (nothing may run the scheduler after it). Returns the new ticket.
    // Called outside a running item, or twice in one run, it aborts.
    uint64_t repost(uint64_t due);
    bool cancel(uint64_t ticket);
    bool pending(uint64_t ticket) const;
    // Moves the queued item of `ticket` to `due`, on `m` and `image`, with its
    // work as it is: it runs where cancelling it and posting its work again
    // at this moment would put it. Returns the new ticket; 0 (and nothing
    // done) when the ticket is not pending or its work is running.
    uint64_t requeue(uint64_t ticket, uint64_t due, Machine* m, DriverImage* image);
    // postDriverWork of the usual kind only: work for the earliest time
    // queued (now) with a slot free, made in place with no call; false (and
    // nothing done) for any other, which the caller posts its own way. For
    // a caller whose every other path leaves the way of the usual one.
    template <class F, class = detail::WorkFrom<F>>
    [[gnu::always_inline]] bool postDriverWorkHere(uint64_t due, Machine* m, DriverImage* image, RunLevel level,
                                                   F&& f, const char* what, uint64_t* ticket) {
        if (due < now_) due = now_;
        Slot* s = freeSlot_;
        if (!s || !ringCount_ || ring_[ringHead_].due != due) return false;
        *ticket = fill<true>(s, ring_[ringHead_].bucket, due, m, image, level, std::forward<F>(f), what);
        return true;
    }

    // Runs due work in time order (ties in arrival order).
    // runFor advances the clock by `ms`, running everything that falls due.
    void runFor(uint64_t ms);
    // Runs everything due now (and what that queues for now), without advancing.
    void runDue();
    // Runs until nothing is queued or `limitMs` of virtual time passed.
    void runUntilIdle(uint64_t limitMs = 3600 * 1000);
    // Runs until pred() holds or `limitMs` passed; returns pred().
    bool runUntil(const std::function<bool()>& pred, uint64_t limitMs);
    // Advance to `target`, running due items on the way.
    void advanceTo(uint64_t target);
    // The same for a sleep at passive level. Work items run on worker
    // threads, each on a stack of its own, and take turns: a sleep or an
    // event wait inside a work item leaves its stack until its time or its
    // event comes, and the scheduler below runs what falls due meanwhile, on
    // its own stack. A sleeping work item keeps its machine's turn: the
    // timers, DPCs, interrupts and devices run, other passive work of its
    // machine waits until it returned (other machines' passive work, on
    // computers of their own, goes on). A work item waiting on an event hands its turn on: other
    // work items run (on their own stacks, never on the waiter's), and the
    // waiter goes on once its event came, even inside another's sleep. One
    // that waits for what the waiting one holds (the miniport's
    // initialisation guard) thus gets it once the holder went on and let it
    // go. A sleep in other passive work runs no passive work on its stack.
    void sleepTo(uint64_t target);

    size_t queued() const;
    // The due times the queue holds (those of work that ran may stay a while).
    size_t dueTimes() const { return ringCount_; }
    size_t queuedFor(const Machine* m, const DriverImage* image) const;
    std::vector<std::string> describeQueued(const Machine* m, const DriverImage* image) const;
    // Work of driver code (DPCs, timers, work items, interrupts) queued for the
    // machine by exactly this image (null: code running without an image).
    std::vector<std::string> describeDriverWork(const Machine* m, const DriverImage* image) const;
    void dropFor(const Machine* m, const DriverImage* image);

    // Reset for a new test: drops queued work and puts the up-time back to
    // its default (a test that set it and ended early leaves no other test
    // running across its wrap), keeps the clock running forward.
    void reset();

    struct Item {
        uint64_t due;
        uint64_t seq;
        Machine* machine;
        DriverImage* image;
        const char* what;
        Work fn;
        RunLevel level;
        bool driverWork; // queued by driver code: reported if still queued when its owner goes
    };
private:
#define PLATFORM_HIDDEN [[gnu::visibility("hidden")]]
    struct Slot;
    struct Bucket;
    // A post that makes its work in the slot that queues it. The usual one,
    // for the earliest time queued (now) with a free slot, is done in place;
    // any other time is looked for (or made) out of the way.
    template <bool kDriverWork, class F>
    [[gnu::always_inline]] uint64_t emplace(uint64_t due, Machine* m, DriverImage* image, RunLevel level, F&& f,
                                            const char* what) {
        if (due < now_) due = now_;
        Slot* s = freeSlot_;
        if (!s || !ringCount_ || ring_[ringHead_].due != due) [[unlikely]]
            return emplaceElsewhere<kDriverWork>(due, m, image, level, std::forward<F>(f), what);
        return fill<kDriverWork>(s, ring_[ringHead_].bucket, due, m, image, level, std::forward<F>(f), what);
    }
    template <bool kDriverWork, class F>
    [[gnu::noinline]] uint64_t emplaceElsewhere(uint64_t due, Machine* m, DriverImage* image, RunLevel level, F&& f,
                                                const char* what) {
        Slot* s = freeSlot_;
        if (!s) {
            // A slot to make: the general post.
            if constexpr (kDriverWork) return postDriverWork(due, m, image, level, Work(std::forward<F>(f)), what);
            else return post(due, m, image, level, Work(std::forward<F>(f)), what);
        }
        return fill<kDriverWork>(s, bucketOf(due), due, m, image, level, std::forward<F>(f), what);
    }
    // Queues the free slot `s` into bucket `k`, the one of `due`, with the
    // work made of `f`.
    template <bool kDriverWork, class F>
    [[gnu::always_inline]] uint64_t fill(Slot* s, Bucket* k, uint64_t due, Machine* m, DriverImage* image,
                                         RunLevel level, F&& f, const char* what) {
        s->fn.emplace(std::forward<F>(f)); // the free slot's work is empty
        freeSlot_ = s->next;
        const uint64_t ticket = ++seq_ << kSlotBits | s->index;
        s->seq = ticket;
        s->machine = m;
        s->image = image;
        s->level = level;
        s->what = what;
        s->driverWork = kDriverWork;
        linkTo(s, due, k);
        return ticket;
    }
    Scheduler();
    static Scheduler& make();
    uint64_t postItem(uint64_t due, Machine* m, DriverImage* image, RunLevel level, Work&& fn,
                      const char* what, bool driverWork);
    uint64_t now_;
    uint64_t start_;
    uint64_t seq_ = 0;
    // Work waits in buckets, one per due time, each a list of its items in
    // arrival order (tickets only grow), the buckets in a ring kept in time
    // order: the work of one instant (DPCs, interrupts, the devices' ticks of
    // each millisecond) is queued, taken and cancelled in constant time. A
    // new due time is nearly always the latest queued (a device's next tick)
    // or the earliest (work for now), so it finds its place at one end of the
    // ring; the earliest bucket leaves from the front. An empty bucket leaves
    // the ring once it comes to its front.
    //
    // The items stay in slots, used again once they ran or were cancelled
    // (queueing work allocates nothing once warm). The slots come in blocks
    // that never move, so an item runs in its slot and the lists hold the
    // slots themselves; the slot is free again once the work ran and what it
    // held went. A ticket is the arrival number with the item's slot in its
    // low bits, so it finds its item at once and orders the work of one
    // instant.
    static constexpr unsigned kSlotBits = 24;
    static constexpr unsigned kBlockBits = 8;
    // The buckets never move either (a deque grows at its end): slots and
    // the ring name them by address.
    struct Bucket {
        uint64_t due = 0;
        Slot* first = nullptr; // the bucket's items, oldest first; null: empty
        Slot* last = nullptr;
        Bucket* nextFree = nullptr; // while out of the ring
        bool inRing = false;
    };
    // The slot's own fields fill the item's tail.
    struct Slot : Item {
        bool used = false;
        bool running = false; // its work is running: it and the slot stay until it returns
        uint32_t index = 0;   // its place among the slots (the low bits of its tickets)
        Bucket* bucket = nullptr;
        Slot* next = nullptr; // neighbours in the bucket's list; next: the next free slot while free
        Slot* prev = nullptr;
    };
    static_assert(sizeof(Slot) <= 112);
    // A bucket in the ring, with its due time beside it: the search compares
    // without reaching into the buckets.
    struct Due {
        uint64_t due;
        Bucket* bucket;
    };
    // Up to this many due times from the ring's front a post looks for its
    // place one by one; beyond it, by halving.
    static constexpr size_t kScanLimit = 8;
    Slot& slotAt(size_t at) { return slotBlocks_[at >> kBlockBits][at & ((size_t(1) << kBlockBits) - 1)]; }
    const Slot& slotAt(size_t at) const {
        return slotBlocks_[at >> kBlockBits][at & ((size_t(1) << kBlockBits) - 1)];
    }
    PLATFORM_HIDDEN Slot* slotOf(uint64_t ticket);
    PLATFORM_HIDDEN const Slot* slotOf(uint64_t ticket) const;
    // Takes the item of `s` out of its bucket (its ticket no longer
    // pending); the slot stays taken.
    PLATFORM_HIDDEN void unlink(Slot* s);
    // Takes the item of `s` out of the queue and frees the slot; the item's
    // work moves to `*fn` (or goes at once when fn is null).
    PLATFORM_HIDDEN void remove(Slot* s, Work* fn);
    PLATFORM_HIDDEN void freeSlot(Slot* s);
    PLATFORM_HIDDEN Slot* takeSlot();
    PLATFORM_HIDDEN Slot* newSlot();
    // Puts the item of the taken `s` at the end of bucket `k`, the one of `due`.
    [[gnu::always_inline]] void linkTo(Slot* s, uint64_t due, Bucket* k) {
        s->due = due;
        s->used = true;
        s->bucket = k;
        // The latest ticket of all: the end of its due time's arrival order.
        Slot* last = k->last;
        s->next = nullptr;
        s->prev = last;
        if (last) last->next = s;
        else k->first = s;
        k->last = s;
    }
    PLATFORM_HIDDEN Bucket* bucketFor(uint64_t due);
    Bucket* bucketOf(uint64_t due); // the same, out of line
    PLATFORM_HIDDEN Bucket* searchBucket(uint64_t due);
    // A new bucket for `due`, put into the ring at `pos` (the number of
    // due times queued before it); the bucket queued into last.
    PLATFORM_HIDDEN Bucket* newBucket(uint64_t due, size_t pos);
    PLATFORM_HIDDEN Bucket* newFrontBucket(uint64_t due);
    PLATFORM_HIDDEN Bucket* newBucketGrown(uint64_t due, size_t pos);
    // The ring's `i`th due time, the earliest first.
    Due& dueAt(size_t i) { return ring_[(ringHead_ + i) & ringMask_]; }
    const Due& dueAt(size_t i) const { return ring_[(ringHead_ + i) & ringMask_]; }
    // The bucket holding the earliest queued item; null when nothing is
    // queued.
    PLATFORM_HIDDEN Bucket* earliest();
    // The item to run next: the earliest due at or before `limit` whose
    // level is at least `minLevel`; null when there is none.
    PLATFORM_HIDDEN Slot* nextDue(uint64_t limit, KIRQL minLevel);
    PLATFORM_HIDDEN Slot* nextRaised(uint64_t limit, KIRQL minLevel);
    PLATFORM_HIDDEN bool machineSleeps(const Machine* m) const;
    // Takes the empty buckets out of the ring (the others keep their order);
    // a search that passed this many does so.
    PLATFORM_HIDDEN void dropEmptyBuckets();
    static constexpr size_t kEmptyLimit = 64;
    // Runs the item of `s` in its machine's context; `caller` is the context
    // to go back to, `outer` the item running around it. With kKeep the
    // item's context may stay once it returned (the caller's loop sets the
    // next one and restores the caller's at its end); what the work held
    // goes in the caller's context either way.
    template <bool kKeep> PLATFORM_HIDDEN void runItem(Slot* s, const Context& caller, Slot* outer);
    // Runs, in time order, the items due at or before `limit` (now, read
    // again after each item, with kToNow) that the caller's level lets run.
    // minLevel: the lowest level of work that may run (a passive caller's
    // sleep lets no passive work run); a caller at raised level runs only
    // device-level work whatever it asks.
    template <bool kToNow> PLATFORM_HIDDEN void runAll(uint64_t limit, KIRQL minLevel = 0);
    PLATFORM_HIDDEN bool runOne(uint64_t limit);
    // ---- worker threads ----
    // A work item runs on a worker: a stack of its own that the scheduler
    // switches to, so that a sleep or a wait inside it is left (the worker
    // suspended) and taken up again at its time or once its event came, with
    // the work between run by the scheduler below, in time order.
    struct Worker;
    static void workerEntry();
    PLATFORM_HIDDEN void workerLoop(Worker* w);
    // Starts the work item of `s` (unlinked, running) on an idle worker.
    PLATFORM_HIDDEN void startOnWorker(Slot* s);
    // Switches to `w` until it waits again or its work item returned.
    PLATFORM_HIDDEN void enterWorker(Worker* w);
    // From inside the worker running: back to the stack that entered it.
    PLATFORM_HIDDEN void leaveWorker(Worker* w);
    // The wait of the worker running, until pred() or `limit`: returns pred().
    PLATFORM_HIDDEN bool waitOnWorker(const std::function<bool()>& pred, uint64_t limit);
    PLATFORM_HIDDEN void resumeWaiter(Worker* w, bool timedOut);
    // Takes up, in the order they began to wait, the workers whose wait ended.
    PLATFORM_HIDDEN void wakeWaiters();
    // Workers whose time-out was dropped with their machine's work are never
    // taken up again (their work item never returns).
    PLATFORM_HIDDEN void strandWaiters();
    // The end of a run: the slot is free again unless queued again meanwhile;
    // what the work held goes in the current context.
    PLATFORM_HIDDEN void endRun(Slot* s);
    // Waiters are taken up from the host's stack, by a caller below
    // dispatch level (a stall at raised level holds the processor).
    bool wakeDue(KIRQL callerLevel) const {
        return !waiting_.empty() && !worker_ && callerLevel < DISPATCH_LEVEL;
    }
    std::vector<std::unique_ptr<Worker>> workers_;
    std::vector<Worker*> idleWorkers_;
    std::vector<Worker*> waiting_; // in the order they began to wait
    Worker* worker_ = nullptr;     // the worker running; null on the host's own stack
    size_t sleepers_ = 0;          // work items sleeping: no other passive work of their machines starts
    std::deque<Bucket> buckets_;
    Bucket* freeBucket_ = nullptr;
    std::vector<Due> ring_; // the due times queued, in time order from ringHead_; its size a power of two
    size_t ringMask_ = 0;   // its size less one
    size_t ringHead_ = 0;
    size_t ringCount_ = 0;
    Bucket* lastBucket_ = nullptr; // the bucket queued into last: a look-up saved
    // The bucket reposted into last: the devices' ticks of one instant queue
    // themselves again for the same next instant, with other work between.
    Bucket* lastRepostBucket_ = nullptr;
    Slot* running_ = nullptr; // the slot of the innermost item running
    std::vector<std::unique_ptr<Slot[]>> slotBlocks_;
    size_t slotCount_ = 0;
    Slot* freeSlot_ = nullptr; // the free slots, the one freed last first
#undef PLATFORM_HIDDEN
};

// ---- execution context ------------------------------------------------------------
// The machine and driver image whose code is running, and its level.
struct PLATFORM_API Context {
    Machine* machine = nullptr;
    DriverImage* image = nullptr;
    KIRQL irql = PASSIVE_LEVEL;
    int locksHeld = 0;
    uint64_t frame = 1; // one per scheduler item run; host code is frame 1
};
// One per host thread, in the static TLS block of the platform library (which
// every program links at start), so that the lock and level calls reach it
// with one load instead of a look-up call.
namespace detail {
extern PLATFORM_API constinit thread_local Context t_context __attribute__((tls_model("initial-exec")));
} // namespace detail
inline Context& current() { return detail::t_context; }
inline Machine* currentMachine() { return detail::t_context.machine; }

// Enter a machine (and optionally an image) from host code, at passive level.
class PLATFORM_API MachineScope {
public:
    explicit MachineScope(Machine* m, DriverImage* image = nullptr, KIRQL irql = PASSIVE_LEVEL);
    ~MachineScope();
    MachineScope(const MachineScope&) = delete;
    MachineScope& operator=(const MachineScope&) = delete;
private:
    Context saved_;
    KIRQL entered_;
};

// ---- registry ----------------------------------------------------------------------
enum class RegType : uint32_t { None = 0, Sz = 1, ExpandSz = 2, Binary = 3, Dword = 4, MultiSz = 7 };

struct RegValue {
    RegType type = RegType::None;
    uint32_t dword = 0;
    std::string text;                 // Sz
    std::vector<std::string> multi;   // MultiSz
    std::vector<uint8_t> bytes;       // Binary
    bool unterminated = false;        // Sz set through the API without its terminator: handed out so
};

class PLATFORM_API Registry {
public:
    struct Key {
        std::map<std::string, RegValue> values;   // names compared case-insensitively (stored lower-case key)
        std::map<std::string, std::string> valueNames; // lower-case -> original
        std::map<std::string, std::unique_ptr<Key>> subkeys;
        std::string name;
    };
    Registry();
    // Paths use backslashes; "\Registry\Machine\..." or any other root text.
    Key* openKey(const std::string& path, bool create);
    Key* subKey(Key* key, const std::string& name, bool create);
    const RegValue* value(Key* key, const std::string& name) const;
    void setValue(Key* key, const std::string& name, const RegValue& v);
    bool deleteValue(Key* key, const std::string& name);

    // Fixture text format (also used by the lab's scenarios):
    //   [path\of\key]                  opens (creates) a key; relative to `base` unless it starts with '\'
    //   Name = dword:0x1a              32-bit number (decimal or 0x hex)
    //   Name = sz:"text"               string, \" and \\ escapes
    //   Name = multi_sz:"a","b"        list of strings
    //   Name = hex:01,02,ff            raw bytes
    //   ; comment / # comment
    // Returns false and sets `error` ("line N: ...") on bad input.
    bool loadText(const std::string& text, const std::string& base, std::string* error);
    bool loadFile(const std::string& path, const std::string& base, std::string* error);

private:
    std::unique_ptr<Key> root_;
};

// ---- pool accounting ------------------------------------------------------------
struct PoolBlock {
    size_t size;
    uint32_t tag;
    DriverImage* image;
    uint64_t serial;
};

// ---- hardware stand-ins owned by the machine ------------------------------------------
// Device models register what they own; the platform routes accesses to them.
struct PciFunction {
    uint8_t config[256] = {};
    std::function<void(uint32_t offset, uint32_t length)> onWrite; // optional model hook
};

struct MemoryRegion {
    uint64_t physical = 0;
    uint32_t length = 0;
    // Access sizes in bytes the region accepts (1, 2 or 4); a register access
    // of another width is reported and not passed on.
    uint8_t minAccess = 1;
    uint8_t maxAccess = 4;
    uint8_t* host = nullptr; // plain memory (card memory shared with the model), or
    std::function<uint32_t(uint32_t offset, int width)> read;          // register window
    std::function<void(uint32_t offset, int width, uint32_t value)> write;
    // Mappings of the region a driver holds (NdisMMapIoSpace less
    // NdisMUnmapIoSpace); once the last is unmapped, a register access into
    // the region is reported and not carried out until it is mapped again.
    uint32_t mappings = 0;
    bool unmapped = false;
};

struct PortRange {
    uint32_t base = 0;
    uint32_t count = 0;
    std::function<uint32_t(uint32_t offset, int width)> read;
    std::function<void(uint32_t offset, int width, uint32_t value)> write;
};

// The framework's record of one miniport adapter (what an NDIS_HANDLE of a
// miniport points at in this platform).
struct MiniportAdapter {
    uint32_t magic;
    Machine* machine;
    DriverImage* image;
    std::string registryPath;         // the adapter's key
    PciFunction* pci = nullptr;       // slot 0 of the adapter
    int mapRegisters = 0;
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> errorLog;
    void* miniportContext = nullptr;  // the driver's adapter context
    std::map<std::string, void*> extra; // for framework parts built later
    // The connection-oriented framework's record of the adapter (null until
    // the miniport registers with it), reached at once from every receive
    // completion.
    CoAdapterState* coState = nullptr;
};

struct ErrorLogEntry {
    MiniportAdapter* adapter;
    uint32_t code;
    std::vector<uint32_t> values;
};

struct EventLogEntry {
    uint32_t code;
    std::vector<std::string> strings;
};

// Per-machine state of a part of the platform (the framework's registrations,
// interrupt connections, packet pools ...): made on first use, gone with the
// machine. report() lists what an image still holds (null: code that runs
// without an image); the machine calls it when the image unloads and when it
// goes itself.
struct PLATFORM_API MachinePart {
    virtual ~MachinePart();
    virtual void report(const DriverImage* image, std::vector<std::string>& out) const;
};

// ---- driver images ------------------------------------------------------------------
using DriverEntryFn = NTSTATUS (*)(DRIVER_OBJECT* drv, const char* registryPath);

struct DriverImage {
    std::string name;
    std::string path;        // the machine's private copy of the shared object
    void* handle = nullptr;  // dlopen handle; null for code linked into the host
    DRIVER_OBJECT driverObject{};
    Machine* machine = nullptr;
    NTSTATUS entryStatus = STATUS_UNSUCCESSFUL;
    void* symbol(const char* name) const;
};

// ---- the machine ----------------------------------------------------------------------
class PLATFORM_API Machine {
public:
    explicit Machine(std::string name);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    const std::string& name() const { return name_; }
    Registry& registry() { return registry_; }

    // Driver file directory (firmware, dumps, number-checking files ...): a host
    // directory; NdisOpenFile names resolve inside it and never outside.
    void setFileDirectory(const std::string& dir) { fileDir_ = dir; }
    const std::string& fileDirectory() const { return fileDir_; }

    // Outside drivers.
    void installQalvern(size_t bufferSize = 0x100000);
    Qalvern* qalvern() { return qalvern_; }

    // Driver images: loads a private copy of the shared object and calls its
    // DriverEntry; a null path makes an image for code linked into the host
    // (unit tests), whose entry is given directly.
    DriverImage* loadImage(const std::string& soPath, const std::string& name,
                           const std::string& registryPath);
    DriverImage* attachStaticImage(const std::string& name, DriverEntryFn entry, const std::string& registryPath);
    // Calls the unload routine, drops nothing, reports leaks: returns the report
    // lines (empty when clean); each line is also a verifier failure.
    // Waits (the machines running) while a device of the image is open, at
    // most kUnloadWaitMs; the report then names the device.
    std::vector<std::string> unloadImage(DriverImage* image);
    static constexpr uint64_t kUnloadWaitMs = 60000;
    DriverImage* image(const std::string& name);
    // The loaded image whose driver object this is (null for none).
    DriverImage* imageOf(const DRIVER_OBJECT* driver);

    // Pool.
    void* poolAllocate(size_t size, uint32_t tag);
    // The pool allocation after the next `skip` ones fails (once).
    void failPoolAllocation(int skip) { poolFailIn_ = skip; }
    bool poolFree(void* p);
    size_t poolBlocks(const DriverImage* image = nullptr) const;
    std::vector<std::string> poolReport(const DriverImage* image) const;

    // I/O namespace.
    NTSTATUS createDevice(DRIVER_OBJECT* drv, uint32_t extSize, const std::string& name, uint32_t type,
                          DEVICE_OBJECT** out);
    void deleteDevice(DEVICE_OBJECT* dev);
    DEVICE_OBJECT* findDevice(const std::string& name);
    bool addLink(const std::string& link, const std::string& target);
    bool removeLink(const std::string& link);
    std::vector<std::string> deviceNames() const;
    // Devices of the platform's own stand-ins (no driver object) are served by
    // a dispatch function given here; driver devices use their driver object.
    void setDeviceDispatch(DEVICE_OBJECT* dev, std::function<NTSTATUS(DEVICE_OBJECT*, IRP*)> dispatch);

    // Framework adapters.
    MiniportAdapter* createMiniportAdapter(const std::string& registryPath, DriverImage* image);
    void destroyMiniportAdapter(MiniportAdapter* a);
    std::vector<ErrorLogEntry>& errorLog() { return errorLog_; }
    std::vector<EventLogEntry>& eventLog() { return eventLog_; }

    // Hardware: PCI functions, memory regions and port ranges of device models.
    PciFunction* addPciFunction();
    void addMemoryRegion(const MemoryRegion& r);
    void removeMemoryRegion(uint64_t physical);
    const MemoryRegion* findRegionByPhysical(uint64_t pa, uint32_t len) const;
    // The region whose host memory holds `p` (what a register access
    // reaches), or null. The interrupt path asks for the same few regions
    // several times a frame: the one found last for the address's line is
    // looked at first.
    MemoryRegion* regionByHost(const volatile void* p) {
        if (MemoryRegion* r = foundRegionByHost(p)) return r;
        return searchRegionByHost(p);
    }
    // The same when it was found before (and nothing changed since); null
    // when it must be looked for.
    MemoryRegion* foundRegionByHost(const volatile void* p) const {
        MemoryRegion* r = regionCache_[regionCacheLine(p)];
        if (r && reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r->host) < r->length) return r;
        return nullptr;
    }
    void addPortRange(const PortRange& r);
    void removePortRange(uint32_t base);
    PortRange* findPort(uint32_t port);
    // Shared memory for DMA: each allocation gets a physical address from the
    // machine's allocator; `forceHighAddressAt(n)` gives the n-th next
    // allocation (0 = the next one) an address above 4 GB.
    void forceHighAddressAt(int n) { highAt_ = n; }
    bool sharedAllocate(uint32_t length, void** va, NDIS_PHYSICAL_ADDRESS* pa, DriverImage* image);
    bool sharedFree(void* va);
    size_t sharedBlocks(const DriverImage* image = nullptr) const;
    // Host view of `length` bytes of shared memory at a physical address (what
    // a bus master reaches), or null when no one allocation holds them.
    uint8_t* sharedHost(uint64_t physical, uint32_t length) const;

    // Hooks for framework parts built later (miniport registration and so on).
    std::map<std::string, void*>& attachments() { return attachments_; }
    MachinePart* part(const std::string& key) const;
    // The same for a key that lives as long as the program (a part's
    // kPartKey): found by the key's address after the first look-up (the
    // packet and buffer calls ask for their part several times a frame).
    MachinePart* partByStaticKey(const char* key) const;
    MachinePart* addPart(const std::string& key, std::unique_ptr<MachinePart> part);
    // The same again by a number the process gives each such key once
    // (partIndex): an array look-up, for parts asked for on every interrupt
    // and packet. Null until indexPart put the part there (and again after
    // addPart replaced a part); an index beyond the array is never filled.
    static uint32_t partIndex(const char* key);
    MachinePart* indexedPart(uint32_t index) const {
        return index < kIndexedParts ? partsByIndex_[index] : nullptr;
    }
    void indexPart(uint32_t index, MachinePart* p) const {
        if (index < kIndexedParts) partsByIndex_[index] = p;
    }

    // IRPs built on the machine, from their building to IoFreeIrp. One that
    // never completed is reported when the image that built it or owns its
    // device unloads, and when the machine goes.
    void irpBuilt(IRP* irp, DEVICE_OBJECT* target);
    void irpSent(IRP* irp, DEVICE_OBJECT* target);
    bool irpFreed(IRP* irp);
    std::vector<std::string> irpReport(const DriverImage* image);

    // Memory the machine handed out as shared memory (plain memory for
    // register calls).
    bool isSharedMemory(const volatile void* p, uint32_t length) const;

    // The I/O manager's cancel lock of this machine.
    KSPIN_LOCK cancelLock{0, 0, nullptr, "cancel"};

    uint32_t magic = 0x4d414348; // 'MACH'

private:
    std::string name_;
    Registry registry_;
    std::string fileDir_;
    Qalvern* qalvern_ = nullptr;
    std::vector<std::unique_ptr<DriverImage>> images_;
    std::map<void*, PoolBlock> pool_;
    uint64_t poolSerial_ = 0;
    std::map<std::string, DEVICE_OBJECT*> devices_;
    std::map<std::string, std::string> links_;
    std::vector<std::unique_ptr<MiniportAdapter>> adapters_;
    std::vector<ErrorLogEntry> errorLog_;
    std::vector<EventLogEntry> eventLog_;
    std::vector<std::unique_ptr<PciFunction>> pci_;
    std::vector<MemoryRegion> regions_;
    // The regions found by host address, by bits of the address: emptied
    // when a region comes or goes, and not used when the regions' host
    // memory overlaps (the first in order that holds an address is the one).
    static constexpr size_t kRegionCacheLines = 64;
    static size_t regionCacheLine(const volatile void* p) {
        // Small regions side by side on one page, and register windows of
        // several boards at one offset of their pages, fall on lines of
        // their own.
        const auto a = reinterpret_cast<uintptr_t>(p);
        return ((a >> 6) ^ (a >> 12)) & (kRegionCacheLines - 1);
    }
    MemoryRegion* regionCache_[kRegionCacheLines] = {};
    bool regionsOverlap_ = false;
    MemoryRegion* searchRegionByHost(const volatile void* p);
    void regionsChanged();
    std::vector<PortRange> ports_;
    int poolFailIn_ = -1;
    struct Shared {
        uint32_t length;
        uint64_t physical;
        DriverImage* image;
    };
    std::map<void*, Shared> shared_;
    uint64_t nextPhysical_ = 0x10000000;
    int highAt_ = -1;
    std::map<std::string, void*> attachments_;
    std::map<std::string, std::unique_ptr<MachinePart>> parts_;
    static constexpr size_t kPartCache = 8;
    mutable std::pair<const char*, MachinePart*> partCache_[kPartCache] = {};
    mutable size_t partCacheNext_ = 0;
    static constexpr uint32_t kIndexedParts = 16;
    mutable MachinePart* partsByIndex_[kIndexedParts] = {};
    // What the machine knew of an IRP's target when it was built or sent (the
    // device may be gone by report time).
    struct IrpRecord {
        DriverImage* builder;
        std::string target;        // device name
        const DriverImage* owner;  // image of the target's driver
        bool reported;
    };
    std::map<IRP*, IrpRecord> irps_;
    void irpTarget(IrpRecord& rec, const DEVICE_OBJECT* dev) const;
    // Shared memory an image (null: code without one) still holds.
    std::vector<std::string> sharedReport(const DriverImage* img) const;
    std::vector<std::string> machineEndReport();
};

} // namespace platform
