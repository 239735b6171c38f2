// Maintenance driver stand-in: registration of the drivers' trace clients, the
// print and event entries, the record store and the device commands of the trace
// tool (in process through control(), out of process through serve()).
#include "platform/qalvern.h"

#include "platform/machine.h"
#include "platform/quick_format.h"
#include "records/dbg_handle.h"
#include "records/le_bytes.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <unordered_map>

#include <fcntl.h>
#include <linux/futex.h>
#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <link.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr const char* kDeviceName = "\\Device\\Wempt_QALVERN";
constexpr uint8_t kClassText = 1;  // untyped prints and remarks: class of mask bit 0
constexpr uint8_t kClassEvent = 8; // events: mask bit 7

// Board registrations (interface byte 2) keep at offset 160 the address of their
// extension, whose bytes 8..15 hold the mask-change notification entry.
using BoardNotifyEntry = void (*)(void* handle);

// Images unloaded in this process so far. A format text in a read-only part
// of a loaded image stays the same at its address until an image goes (a
// later one may be loaded at the same address).
std::atomic<uint64_t> g_imageUnloads{0};

// Whether p[0..n) lies in a read-only segment of a loaded object.
bool inReadOnlyImage(const void* p, size_t n) {
    struct Range {
        uintptr_t begin, end;
        bool found;
    } range{uintptr_t(p), uintptr_t(p) + n, false};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* r = static_cast<Range*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
                const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
                if (r->begin >= begin && r->end <= begin + ph.p_memsz) {
                    r->found = true;
                    return 1;
                }
            }
            return 0;
        },
        &range);
    return range.found;
}

// Whether this process may use the expedited private memory barrier, asked
// and registered once. Where the kernel lacks it or a sandbox forbids it
// (ENOSYS, EPERM, EINVAL) every store lock is a plain futex lock.
bool privateBarrierReady() {
    static const bool ready = [] {
        const long cmds = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
        return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ready;
}

// Stores made while this is set lock as where the barrier is missing.
std::atomic<bool> g_plainStoreLocks{false};

// The calling thread, told apart from every other live thread of the process
// without a call: the address of its thread control block.
inline uintptr_t threadKey() {
#if defined(__x86_64__) || defined(__aarch64__)
    return uintptr_t(__builtin_thread_pointer());
#else
    return uintptr_t(pthread_self());
#endif
}

// The store's lock. Nearly every record is printed by the thread that made
// the store (the one that runs the virtual clock); another thread (the device
// server, a trace tool or test in the process) takes the lock now and then.
// So the lock is biased to the maker, whose way in and out has no locked
// instruction:
//
//   maker in:    in_ = 1; (compiler barrier) if wanted_ == 0 (acquire): in
//                else: in_ = 0, wake a waiter on in_, take the futex lock
//   maker out:   in_ = 0 (release); (compiler barrier) if wanted_: wake a waiter on in_
//   other in:    take the futex lock; wanted_ = 1; membarrier(private expedited);
//                wait on in_ until it is 0 (acquire)
//   other out:   wanted_ = 0 (release); let go of the futex lock
//
// Mutual exclusion. The maker's store to in_ and its load of wanted_ are kept
// in that order by the compiler only: the processor may let the load pass
// the store (x86 store buffer). The other thread's membarrier closes that
// gap: it returns only after every running thread of the process has passed
// a full barrier, and a thread not running has passed one when it was
// switched out and passes another when it comes back. Call that point B in
// the maker's run. If the maker loaded wanted_ before B, its store to in_
// (earlier in program order) is visible once membarrier returns, so the
// other thread sees in_ = 1 and waits; if it loads wanted_ after B, it sees
// the 1 stored before the membarrier and backs off. A maker that is not
// running at all is either out (in_ = 0 seen) or stopped inside, holding
// in_ = 1 until it runs again and leaves. Other threads exclude each other
// and the maker's slow way by the futex lock, which they hold throughout.
//
// Ordering. Maker after other: the other's release store of wanted_ = 0
// follows its critical section, and the maker's acquire load that reads it
// (or a later 0) makes that section visible. Other after maker: the maker's
// release store of in_ = 0 follows its section, and the waiter's acquire
// load of in_ that reads it makes that section visible. The slow ways pair
// through the futex word's exchange (acquire) and release.
//
// Wake-up. The waiter sleeps on in_ only while it holds 1 (the kernel checks
// the word under its queue lock). By the same point B: either the maker's
// last in_ = 0 was visible to the waiter's check (no sleep), or the maker
// loads wanted_ = 1 after B, in its way out (wakes) or in (backs off and
// wakes): no wake-up is lost.
//
// Without the barrier (or with g_plainStoreLocks set when the store was
// made) no thread is the maker and every thread takes the futex lock: free,
// it costs one atomic exchange each way; a thread that finds it held sleeps
// on the word until the holder lets go.
class StoreLock {
public:
    StoreLock()
        : owner_(!g_plainStoreLocks.load(std::memory_order_relaxed) && privateBarrierReady() ? threadKey() : 0) {}
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

    // Whether the maker gets in without a locked instruction.
    bool biased() const { return owner_ != 0; }

    __attribute__((always_inline)) void lock() {
        if (owner_ == threadKey()) {
            in_.store(1, std::memory_order_relaxed);
            std::atomic_signal_fence(std::memory_order_seq_cst);
            if (wanted_.load(std::memory_order_acquire) == 0) [[likely]]
                return;
            makerBackOff();
            return;
        }
        lockOther();
    }
    // lock() in two steps, so that a print's quick way has no call: the
    // maker's way in, written out where it is called (true: the store is the
    // caller's until makerLeave()); false for another thread (nothing done)
    // and for the maker that found another thread wanting the store (it is
    // half in): lockRest() then does the rest of lock().
    __attribute__((always_inline)) bool makerEnter() {
        if (owner_ != threadKey()) return false;
        in_.store(1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return wanted_.load(std::memory_order_acquire) == 0;
    }
    __attribute__((noinline)) void lockRest() {
        if (owner_ == threadKey()) makerBackOff();
        else lockOther();
    }
    // unlock() for a maker that came in by makerEnter(): true when a waiter
    // must be woken (by wakeWaiter()).
    __attribute__((always_inline)) bool makerLeave() {
        in_.store(0, std::memory_order_release);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return wanted_.load(std::memory_order_relaxed) != 0;
    }
    __attribute__((noinline)) void wakeWaiter() { wake(in_); }

    __attribute__((always_inline)) void unlock() {
        if (owner_ == threadKey()) {
            if (!makerShared_) [[likely]] {
                in_.store(0, std::memory_order_release);
                std::atomic_signal_fence(std::memory_order_seq_cst);
                if (wanted_.load(std::memory_order_relaxed)) wake(in_);
                return;
            }
            makerShared_ = false;
            unlockShared();
            return;
        }
        if (owner_) wanted_.store(0, std::memory_order_release);
        unlockShared();
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    static void wake(std::atomic<uint32_t>& word) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    static void sleepWhile(std::atomic<uint32_t>& word, uint32_t value) {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
    }
    // The maker found another thread wanting the store: it steps out and
    // waits its turn at the futex lock.
    __attribute__((noinline)) void makerBackOff() {
        in_.store(0, std::memory_order_release);
        wake(in_);
        lockShared();
        makerShared_ = true;
    }
    __attribute__((noinline)) void lockOther() {
        lockShared();
        if (!owner_) return;
        wanted_.store(1, std::memory_order_relaxed);
        // A full barrier on every running thread of the process (and on this one).
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
        // The maker, if in, is most often within one short print: a while
        // of looking spares both threads a sleep and a wake-up.
        for (int spins = 0; spins < kSpins && in_.load(std::memory_order_acquire); ++spins) pause();
        while (in_.load(std::memory_order_acquire)) sleepWhile(in_, 1);
    }
    void lockShared() {
        uint32_t seen = kFree;
        if (state_.compare_exchange_strong(seen, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
            return;
        // Held: say that someone waits, and sleep until it is let go.
        if (seen != kWaited) seen = state_.exchange(kWaited, std::memory_order_acquire);
        while (seen != kFree) {
            state_.wait(kWaited, std::memory_order_relaxed);
            seen = state_.exchange(kWaited, std::memory_order_acquire);
        }
    }
    void unlockShared() {
        if (state_.exchange(kFree, std::memory_order_release) == kWaited) state_.notify_one();
    }

    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }

    static constexpr uint32_t kFree = 0, kHeld = 1, kWaited = 2;
    static constexpr int kSpins = 2000; // looks at in_ before sleeping on it (some microseconds)
    const uintptr_t owner_;              // the maker's threadKey(), 0: none
    std::atomic<uint32_t> in_{0};        // the maker is inside (written by the maker only)
    std::atomic<uint32_t> wanted_{0};    // another thread holds the futex lock and wants in
    bool makerShared_ = false;           // the maker holds the futex lock (maker only)
    std::atomic<uint32_t> state_{kFree}; // the futex lock of the other threads
};

// Copies the packed arguments of a print (a multiple of four bytes, most
// often a few words) without a call, word by word as capture() has just
// written them: a load that spans two of those stores would wait until both
// left the store buffer, where one of a word takes its value from there.
inline void copyPacked(uint8_t* to, const uint8_t* from, size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
        return;
    }
    auto word = [&](size_t i) {
        uint32_t w;
        std::memcpy(&w, from + 4 * i, 4);
        std::memcpy(to + 4 * i, &w, 4);
    };
    switch (n / 4) {
    case 8: word(7); [[fallthrough]];
    case 7: word(6); [[fallthrough]];
    case 6: word(5); [[fallthrough]];
    case 5: word(4); [[fallthrough]];
    case 4: word(3); [[fallthrough]];
    case 3: word(2); [[fallthrough]];
    case 2: word(1); [[fallthrough]];
    case 1: word(0); [[fallthrough]];
    default: break;
    }
}

struct FormatExtra;

// A format of the drivers' prints, read once and kept while the maintenance
// driver lives. What a print or a reader of its records keeps beside it
// stands in the store's table of FormatExtra (one block, made with the
// store), so that interning a format takes from the heap what it always
// did: the drivers' own blocks come from the same heap, and a simulated
// device that tells them apart by their addresses sees the same addresses.
struct PrintFormat {
    std::string text;
    FormatProgram program;
    bool compiled = false; // false: vsnprintf formats it
    bool later = false;    // numbers only: its records keep the values, formatted when read
    bool fits = false;     // later, and every record of it fits the store with its values packed
    // Fits, and its numbers are all of 32 bits: a print whose values came in
    // the registers its caller saved stores them from there.
    bool quick = false;
    FormatExtra* extra = nullptr; // its entry in the store's table
    // The tag of the reader's format set found to hold it (see
    // Qalvern::Impl::quietTag); no tag is all ones.
    mutable uint64_t quietFor = UINT64_MAX;
};
#if defined(__GLIBCXX__) && defined(__x86_64__)
static_assert(sizeof(PrintFormat) > 152 && sizeof(PrintFormat) <= 168,
              "a format takes a heap block of the size it always took (176 bytes with the heap's own)");
#endif

// What a quick print and the readers keep beside a format.
struct FormatExtra {
    const PrintFormat* format = nullptr;
    // Quick: the rest of its print from the argument slots, made for its kinds of numbers.
    using Tail = void (*)(Qalvern::Impl* q, const FormatExtra* x, const uint8_t* slots, uint32_t idType);
    Tail tail = nullptr;
    uint32_t slotBytes = 0; // quick: the bytes of the argument slots its values take
    // Quick: its text's length without the numbers, with the first digit of
    // each hexadecimal number (what quickTail() counts from).
    uint32_t tailBase = 0;
    uintptr_t pendingEntry = 0; // the format's address with bit 0 set: the store's entry of a record of its values
    // Its program's narrowWriter(), kept.
    FormatProgram::NarrowWriter writer = nullptr;
    // The text of the last of its records that a reader had written out,
    // and the values it was written from: a record of the same values reads
    // that text again (formats of up to four 32-bit numbers, texts of at
    // most kRememberedText bytes; lastSize 0: none).
    static constexpr size_t kRememberedText = 48;
    bool remembers = false;
    uint16_t lastSize = 0;
    uint64_t lastValues[2] = {};
    char lastText[kRememberedText];
};

static_assert(alignof(PrintFormat) >= 2, "the store keeps a flag in bit 0 of a format's address");

} // namespace

// The record store: encoded records, oldest first, laid one after the other
// in one buffer allocated at once (as a maintenance driver's buffer is), so
// a long run neither allocates per record nor grows. A record never wraps:
// one that does not fit at the end starts at the beginning. The records held
// take at most the store's limit once a record is in (the oldest go until
// they do), and the buffer has room for three of the longest records beyond
// it, so a new record always finds its place free before any goes: the end
// a wrap leaves unused is shorter than one record. (Not wrapped, the records
// lie between the oldest and the newest, and one that wraps starts before
// the oldest, which lies at least the buffer less the limit and one record
// from the start. Wrapped, the free space from the newest to the oldest is
// the buffer less the unused end and the records held: more than two of the
// longest records.) Both are written through when made, so that they are
// resident from then on, as a maintenance driver's buffer in non-paged
// memory is: the prints never wait for the host to map a page.
class RecordStore {
public:
    explicit RecordStore(size_t limit)
        : limit_(limit), size_(limit + 3 * kLongest), mask_(std::bit_ceil(limit / dbgrec::recordLength(0) + 4) - 1),
          bytes_(new uint8_t[size_]()), index_(new Entry[mask_ + 1]()), room_(ptrdiff_t(limit)) {}
    size_t size() const { return size_t(taken_ - first_); }
    bool empty() const { return taken_ == first_; }
    // Records the store took since it was made or cleared: the oldest held
    // is number taken() - size() of them.
    uint64_t taken() const { return taken_; }
    // Records the limit pushed out since the store was made before a copy
    // handed them out.
    uint64_t pushedOut() const { return pushedOutBefore_ + first_ - (handed_ - (copied_ - std::min(copied_, first_))); }
    std::span<const uint8_t> operator[](size_t i) const { return view(at(i)); }
    // Copies hand out each record once, oldest first; the records handed out
    // stay for the store's other readers until the limit pushes them out.
    // The first record (an index as for operator[]) not handed out yet:
    size_t copyStart() const { return copied_ > first_ ? size_t(copied_ - first_) : 0; }
    size_t uncopied() const { return size() - copyStart(); }
    // The i-th record went to a copy (i is copyStart()).
    void handOut(size_t i) {
        copied_ = first_ + i + 1;
        ++handed_;
    }
    void clear() {
        newestTimeGone_ = newestTime();
        pushedOutBefore_ = pushedOut();
        taken_ = first_ = copied_ = handed_ = head_ = 0;
        room_ = ptrdiff_t(limit_);
    }
    // The time of the newest record the store took (0 before any), whether
    // or not it is still held: the newest is never pushed out.
    uint64_t newestTime() const {
        if (empty()) return newestTimeGone_;
        uint64_t time;
        std::memcpy(&time, bytes_.get() + at(size() - 1).offset + offsetof(dbgrec::DebugEntryHeader, time), sizeof time);
        return time;
    }
    // The format of the i-th record (interned by the store's owner), nullptr
    // for a record that was not printed through one.
    const PrintFormat* format(size_t i) const { return at(i).format(); }
    // The format whose packed arguments the i-th record holds in place of
    // its text (its header is whole), nullptr once the text is there.
    const PrintFormat* pending(size_t i) const {
        const Entry& e = at(i);
        return e.pending() ? e.format() : nullptr;
    }
    uint8_t* settle(size_t i) {
        Entry& e = index_[(first_ + i) & mask_];
        e.formatAndPending &= ~uintptr_t(1);
        return bytes_.get() + e.offset;
    }
    // A new record of `len` bytes (at most the limit, and at most kLongest),
    // the newest; trim() then lets the oldest go until the limit holds.
    __attribute__((always_inline)) uint8_t* push(size_t len, const PrintFormat* format, bool pending) {
        const Place p = place(len);
        commit(p, len, uintptr_t(format) | (pending ? 1 : 0));
        return bytes_.get() + p.where;
    }
    // push() in two steps, so that a record may be written between them:
    // where it goes (at bytes() + where) and its entry, then the entry made.
    struct Place {
        size_t where;
        void* entry;
    };
    __attribute__((always_inline)) Place place(size_t len) const {
        const size_t where = head_ + len <= size_ ? head_ : 0;
        Entry* const e = &index_[taken_ & mask_];
        // The records and their entries go round the store one after the
        // other, over bytes last touched a round ago: the bytes some records
        // ahead are asked for now, to be written (an address past the end is
        // only a hint, never read).
        __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(bytes_.get()) + where + kWriteAhead), 1);
        __builtin_prefetch(reinterpret_cast<const void*>(uintptr_t(e) + kWriteAhead), 1);
        assert(len <= limit_ && len <= kLongest && size() <= mask_ && (empty() || !blocks(at(0), where, len)));
        return {where, e};
    }
    uint8_t* bytes() const { return bytes_.get(); }
    // `tagged`: the format's address with bit 0 set where the record holds
    // its packed arguments.
    __attribute__((always_inline)) void commit(const Place& p, size_t len, uintptr_t tagged) {
        Entry& e = *static_cast<Entry*>(p.entry);
        e.offset = uint32_t(p.where);
        e.length = uint32_t(len);
        e.formatAndPending = tagged;
        ++taken_;
        head_ = p.where + len;
        room_ -= ptrdiff_t(len);
    }
    // After push(): the oldest records go (counted in pushedOut()) until
    // those held take at most the limit.
    __attribute__((always_inline)) void trim() {
        if (room_ >= 0) [[likely]]
            return;
        ptrdiff_t room = room_;
        uint64_t first = first_;
        do room += index_[first++ & mask_].length; // never the newest: it alone fits
        while (room < 0);
        room_ = room;
        first_ = first;
        // The store goes round its index: the entries of the oldest records,
        // which the next records look at and push out, were last touched a
        // round ago. Asked for ahead, they are there in time.
        __builtin_prefetch(&index_[(first + kAhead) & mask_], 0);
    }

    static constexpr size_t kLongest = dbgrec::recordLength(dbgrec::kMaxData);
    static constexpr size_t kAhead = 16;         // entries asked for ahead of the oldest
    static constexpr size_t kWriteAhead = 1024;  // bytes asked for ahead of the newest

private:
    struct Entry {
        uint32_t offset, length;
        // The record's format, and in bit 0 whether the record holds the
        // packed arguments of its format in place of its text.
        uintptr_t formatAndPending;
        const PrintFormat* format() const {
            return reinterpret_cast<const PrintFormat*>(formatAndPending & ~uintptr_t(1));
        }
        bool pending() const { return formatAndPending & 1; }
    };
    const Entry& at(size_t i) const { return index_[(first_ + i) & mask_]; }
    // Whether a record of `len` bytes at `where` would overlap the stored record `e`.
    static bool blocks(const Entry& e, size_t where, size_t len) {
        return e.offset < where + len && where < size_t(e.offset) + e.length;
    }
    std::span<const uint8_t> view(const Entry& e) const { return {bytes_.get() + e.offset, e.length}; }
    size_t limit_; // bytes the records may take
    size_t size_;  // bytes of the buffer
    // The index is a ring with room for more records than the limit holds,
    // a power of two of them (a position without a division).
    size_t mask_;
    std::unique_ptr<uint8_t[]> bytes_;
    std::unique_ptr<Entry[]> index_;
    // Counts of records since the store was made or cleared: those taken
    // (the next goes to index_[taken_ & mask_]) and those gone.
    uint64_t taken_ = 0, first_ = 0;
    size_t head_ = 0;     // where the next record goes
    ptrdiff_t room_;      // the limit less the bytes of the records held (below 0 until trimmed)
    uint64_t copied_ = 0;         // the count of records up to the last one a copy handed out
    uint64_t handed_ = 0;         // records copies handed out since the store was cleared
    uint64_t newestTimeGone_ = 0; // newestTime() while the store is empty
    uint64_t pushedOutBefore_ = 0; // records pushed out before the store was last cleared
};

struct Qalvern::Impl {
    Machine& machine;
    Scheduler& scheduler = Scheduler::instance(); // its clock stamps the records
    size_t bufferSize;
    DEVICE_OBJECT* device = nullptr;
    bool oldInterface = false;
    bool bothInterfaces = false;

    mutable StoreLock mu;                   // store and driver list (scheduler and server thread)
    RecordStore store; // encoded records, oldest first
    uint32_t lastSequence = 0;
    // The format set of the last reader that named one (its tag), and the
    // count of records the store had taken when it took the newest record
    // whose format that set was not known to hold: a reader of the same set
    // whose cursor is there or beyond has only records to pass over.
    uint64_t quietTag = 0;
    uint64_t loudEnd = 0;
    std::vector<Driver> driverList;
    uint16_t nextId = 1;
    // A driver that registers again under its name keeps its id, so that a
    // trace filtered by driver id follows it across its service reconnects.
    std::map<std::string, uint16_t> idByName;

    // The formats of the drivers' prints, each read once: interned by their
    // text (what a record's format points to stays while the store lives)
    // and found again by their address. A format in a read-only part of an
    // image is taken at its address while no image was unloaded since it
    // was seen there; any other (one built in a buffer) is checked against
    // the text there, since its address may hold a new text.
    using Format = PrintFormat;
    static constexpr size_t kMaxFormats = 4096; // more are formatted without being kept
    // The FormatExtra of every format kept, by its number: one block made
    // with the store (a size the heap maps apart from its small blocks).
    std::unique_ptr<FormatExtra[]> extras{new FormatExtra[kMaxFormats]()};
    static FormatExtra& extra(const Format* f) { return *f->extra; }
    static constexpr size_t kMaxPacked = 128;   // arguments of a format formatted later
    std::unordered_map<std::string_view, std::unique_ptr<Format>> formats;
    struct FormatSlot {
        const char* address = nullptr;
        const Format* format = nullptr;
        uint64_t unloads = 0; // g_imageUnloads when it was seen
        bool fixed = false;   // in a read-only part of an image
    };
    std::array<FormatSlot, 512> formatSlots{};
    // The quick formats (PrintFormat::quick) of the fixed slots seen since
    // the unload count `quickUnloads`, slot for slot: what a print looks at
    // first. Emptied (under the store's lock) as soon as an image goes.
    struct QuickSlot {
        const char* address = nullptr;
        const FormatExtra* extra = nullptr;
        FormatExtra::Tail tail = nullptr; // the format's, beside it: no look at the format before the jump
        uint32_t slotBytes = 0;
    };
    std::array<QuickSlot, 512> quickSlots{};
    uint64_t quickUnloads = 0;
    static size_t slotOf(const char* format) { return (uintptr_t(format) >> 3) % 512; }
    // Keeps the quick slot of `i` in step with its fixed slot.
    void noteSlot(size_t i) {
        const FormatSlot& slot = formatSlots[i];
        const bool quick = slot.fixed && slot.format->quick && slot.unloads == quickUnloads;
        const FormatExtra& x = extra(slot.format);
        quickSlots[i] = quick ? QuickSlot{slot.address, &x, x.tail, x.slotBytes} : QuickSlot{};
    }
    // An image went (`unloads` of them so far): the quick slots start anew.
    void forgetQuickSlots(uint64_t unloads) {
        std::lock_guard<StoreLock> g(mu);
        quickSlots.fill(QuickSlot{});
        quickUnloads = unloads;
    }

    // socket server
    std::thread server;
    // Mask changes set over the socket whose board has yet to hear of them
    // (under mu); deliverMaskNotices() hands them to the machine.
    struct MaskNotice {
        BoardNotifyEntry notify;
        uint16_t id;
        DbgHandle* handle;
    };
    std::vector<MaskNotice> maskNotices;
    std::atomic<bool> stop{false};
    int listenFd = -1;
    std::string socketPath;

    Impl(Machine& m, size_t size);
    ~Impl();
    Impl* nextStore = nullptr; // the next in the list of the stores of the process

    // `time` 0: the virtual clock's now (scheduler thread only; the server thread
    // passes the newest record's time instead of reading the clock).
    void add(uint16_t driverId, uint16_t type, const void* data, size_t size, uint64_t time = 0);
    // A print of a text class (its type of kind 3): formatted and stored
    // under one lock. Written out in the entry that calls it, so that a
    // print of numbers stores without a call (every other way is a call at
    // its end, so that the quick way saves no registers).
    __attribute__((always_inline)) inline void print(uint16_t driverId, uint16_t type, const char* format,
                                                     va_list args);
    // print() by the general way.
    void printAny(uint16_t driverId, uint16_t type, const char* format, va_list args);
    // The rest of print() once makerEnter() did not let it in.
    void printLocking(uint16_t driverId, uint16_t type, const char* format, va_list args);
    // The rest of print() with `mu` held: lets it go.
    void printHeld(uint16_t driverId, uint16_t type, const char* format, va_list args, uint64_t time);
    // The rest of print() for a print that does not take the quick way (with `mu` held).
    void printOther(uint16_t driverId, uint16_t type, const char* format, const Format* f, va_list args,
                    uint64_t time);
    // The rest of printOther() for a format whose text is written now.
    void printText(uint16_t driverId, uint16_t type, const char* format, const Format* f, va_list args,
                   uint64_t time);
    // With `mu` held. `pending`: `data` holds the packed arguments of that
    // format, whose text of `size` bytes is written when the record is read.
    // Written out where it is called: a print stores without a call.
    __attribute__((always_inline)) inline void addLocked(uint16_t driverId, uint16_t type, const void* data,
                                                         size_t size, uint64_t time, const Format* format,
                                                         bool pending = false);
    // Writes the text of the i-th stored record if it still holds its
    // format's arguments (with `mu` held): every reader of the store's bytes
    // settles the records it reads first.
    void settle(size_t i);
    void settleText(uint8_t* data, size_t area, size_t size, const FormatProgram* p, const uint8_t* packed);
    const Format* intern(const char* format);
    // intern() where the format was seen at its address in a read-only part
    // of an image since the last unload: a look at one slot.
    const Format* find(const char* format) {
        const FormatSlot& slot = formatSlots[slotOf(format)];
        if (slot.address == format && slot.fixed && slot.unloads == g_imageUnloads.load(std::memory_order_acquire))
            return slot.format;
        return intern(format);
    }
    uint16_t assignId();
    Driver* findDriver(uint16_t id);
    uint32_t command(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen, uint32_t* returned,
                     bool mayPend);
    void serveLoop();
};

// ---- store ---------------------------------------------------------------------------

void Qalvern::Impl::add(uint16_t driverId, uint16_t type, const void* data, size_t size, uint64_t time) {
    if (size > dbgrec::kMaxData) size = dbgrec::kMaxData; // the record format holds no more
    size_t len = dbgrec::recordLength(size);
    if (len > bufferSize) return;
    if (!time) time = Scheduler::instance().now();
    std::lock_guard<StoreLock> g(mu);
    addLocked(driverId, type, data, size, time, nullptr);
}

inline void Qalvern::Impl::addLocked(uint16_t driverId, uint16_t type, const void* data, size_t size, uint64_t time,
                                     const Format* format, bool pending) {
    size_t len = dbgrec::recordLength(size);
    uint8_t kind = type & 0x0F;
    uint32_t seq = lastSequence;
    if (kind != dbgrec::KindText && kind != dbgrec::KindMask) seq = ++lastSequence;
    uint8_t* rec = store.push(len, format, pending);
    if (pending) {
        const dbgrec::DebugEntryHeader h{time, uint16_t(size), dbgrec::kNewFormMarker, driverId, type, seq};
        std::memcpy(rec, &h, sizeof h);
        copyPacked(rec + dbgrec::kHeaderSize, static_cast<const uint8_t*>(data), format->program.packedSize());
    } else {
        dbgrec::writeRecord(rec, time, driverId, type, seq, data, size);
    }
    store.trim();
    if (!format || format->quietFor != quietTag) loudEnd = store.taken();
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define QALVERN_QUICK_PRINTS 1
// The argument list as the System V ABI lays it out.
struct __attribute__((may_alias)) SysVArgList {
    unsigned gpOffset, fpOffset;
    void* overflowArea;
    void* regSaveArea;
};
static_assert(sizeof(SysVArgList) == 24, "the System V argument list");
constexpr unsigned kSysVGpSaveBytes = 48; // the six integer registers of a variadic function's save area
#endif

void Qalvern::Impl::print(uint16_t driverId, uint16_t type, const char* format, va_list args) {
#ifdef QALVERN_QUICK_PRINTS
    if (!mu.makerEnter()) [[unlikely]]
        return printLocking(driverId, type, format, args);
    // A quick format seen at this address in a read-only part of an image
    // while no image went since: a look at one slot.
    static_assert(sizeof(QuickSlot) == 32 && std::tuple_size_v<decltype(quickSlots)> == 512);
    // quickSlots[slotOf(format)], its place taken from the address's bits in one step.
    const QuickSlot& slot = *reinterpret_cast<const QuickSlot*>(reinterpret_cast<const char*>(quickSlots.data()) +
                                                                 ((uintptr_t(format) & (511u << 3)) << 2));
    if (slot.address != format) [[unlikely]]
        return printHeld(driverId, type, format, args, scheduler.now());
    // The quick way, most prints: numbers of 32 bits that all still lie in
    // the registers the driver's print function saved, which the format's
    // tail stores from there.
    SysVArgList* const va = reinterpret_cast<SysVArgList*>(args);
    const unsigned at = va->gpOffset;
    if (at + slot.slotBytes > kSysVGpSaveBytes) [[unlikely]]
        return printHeld(driverId, type, format, args, scheduler.now());
    // (The list is not read again: the caller's va_end is all that follows
    // an entry, so the offset past the values need not be written back.)
    return slot.tail(this, slot.extra, static_cast<const uint8_t*>(va->regSaveArea) + at,
                     uint32_t(driverId) | uint32_t(type) << 16);
#else
    printAny(driverId, type, format, args);
#endif
}

#ifdef QALVERN_QUICK_PRINTS
namespace {

// The rest of a quick print once the length of its text is known: the
// record goes in with the values as they lie in the slots, and the store is
// let go (the maker holds it).
__attribute__((always_inline)) inline void storeQuick(Qalvern::Impl* q, const FormatExtra* x, const uint8_t* slots,
                                                      uint32_t idType, size_t size, auto pack) {
    // The record first, then its entry, each field read as late as it can
    // be (what the record's bytes are written with is in registers by then,
    // and little else is).
    const size_t len = dbgrec::recordLength(size);
    const RecordStore::Place place = q->store.place(len);
    uint8_t* const rec = q->store.bytes() + place.where;
    const uint32_t seq = ++q->lastSequence; // kind 3: the record is numbered
    // The maker runs the clock: it stands still while the maker prints.
    const uint64_t time = q->scheduler.now();
    // The header in four stores: (size, marker) and (driver id, type) as one word each.
    static_assert(std::endian::native == std::endian::little, "the record's fields are stored as they lie");
    const uint32_t sizeMarker = uint32_t(size) | uint32_t(dbgrec::kNewFormMarker) << 16;
    std::memcpy(rec + offsetof(dbgrec::DebugEntryHeader, time), &time, 8);
    std::memcpy(rec + offsetof(dbgrec::DebugEntryHeader, size), &sizeMarker, 4);
    std::memcpy(rec + offsetof(dbgrec::DebugEntryHeader, driverId), &idType, 4);
    std::memcpy(rec + offsetof(dbgrec::DebugEntryHeader, sequence), &seq, 4);
    pack(rec + dbgrec::kHeaderSize, slots);
    q->store.commit(place, len, x->pendingEntry);
    if (x->format->quietFor != q->quietTag) q->loudEnd = q->store.taken();
    q->store.trim();
    if (q->mu.makerLeave()) [[unlikely]]
        q->mu.wakeWaiter();
}

// The tail of a quick format of any count of numbers.
void quickTailAny(Qalvern::Impl* q, const FormatExtra* x, const uint8_t* slots, uint32_t idType) {
    const FormatProgram& program = x->format->program;
    storeQuick(q, x, slots, idType, program.measureSlots(slots),
               [&program](uint8_t* packed, const uint8_t* from) __attribute__((always_inline)) {
                   program.packSlots(packed, from);
               });
}

// The tail of a quick format whose numbers are of the kinds Kinds
// (FormatProgram::narrowKind), written out for them.
template <unsigned... Kinds>
void quickTail(Qalvern::Impl* q, const FormatExtra* x, const uint8_t* slots, uint32_t idType) {
    using namespace format_digits;
    // The digits of each number; a hexadecimal one's first digit is counted
    // with the literal text, once for all.
    [[maybe_unused]] auto digits = [slots](unsigned kind, unsigned i) __attribute__((always_inline)) {
        uint32_t v;
        std::memcpy(&v, slots + 8 * i, sizeof v);
        if (kind == 2) return size_t(31u ^ unsigned(__builtin_clz(v | 1))) / 4;
        if (kind == 0 && int32_t(v) < 0) [[unlikely]]
            return 1 + decimalDigits32(0u - v);
        return decimalDigits32(v);
    };
    size_t size = x->tailBase;
    unsigned i = 0;
    ((size += digits(Kinds, i++)), ...);
    storeQuick(q, x, slots, idType, size, [](uint8_t* packed, const uint8_t* from) __attribute__((always_inline)) {
        unsigned k = 0;
        ((std::memcpy(packed + 4 * k, from + 8 * k, 4), ++k, void(Kinds)), ...);
    });
}

// Tails made for every sequence of up to three kinds: number n of them
// stands for the kinds k0 + 3 k1 + 9 k2 of a count c (n = (3^c - 1) / 2 + that).
constexpr unsigned kTailedCount = 3;
template <unsigned N>
constexpr FormatExtra::Tail tailNumber() {
    if constexpr (N == 0) return quickTail<>;
    else if constexpr (N < 4) return quickTail<N - 1>;
    else if constexpr (N < 13) return quickTail<(N - 4) % 3, (N - 4) / 3>;
    else return quickTail<(N - 13) % 3, (N - 13) / 3 % 3, (N - 13) / 9>;
}
template <size_t... N>
constexpr std::array<FormatExtra::Tail, sizeof...(N)> makeTails(std::index_sequence<N...>) {
    return {tailNumber<N>()...};
}
constexpr auto kTails = makeTails(std::make_index_sequence<40>{});

FormatExtra::Tail tailFor(const FormatProgram& p) {
    const unsigned count = p.packCount();
    if (count > kTailedCount) return quickTailAny;
    unsigned n = 0, first = 0, scale = 1;
    for (unsigned i = 0; i < count; ++i, scale *= 3) {
        first += scale;
        n += p.narrowKind(i) * scale;
    }
    return kTails[first + n];
}

} // namespace
#endif

__attribute__((noinline)) void Qalvern::Impl::printAny(uint16_t driverId, uint16_t type, const char* format,
                                                       va_list args) {
    const uint64_t time = scheduler.now();
    mu.lock();
    printHeld(driverId, type, format, args, time);
}

__attribute__((noinline)) void Qalvern::Impl::printLocking(uint16_t driverId, uint16_t type, const char* format,
                                                           va_list args) {
    const uint64_t time = scheduler.now();
    mu.lockRest();
    printHeld(driverId, type, format, args, time);
}

__attribute__((noinline)) void Qalvern::Impl::printHeld(uint16_t driverId, uint16_t type, const char* format,
                                                        va_list args, uint64_t time) {
    printOther(driverId, type, format, find(format), args, time);
    mu.unlock();
}

__attribute__((noinline)) void Qalvern::Impl::printOther(uint16_t driverId, uint16_t type, const char* format,
                                                         const Format* f, va_list args, uint64_t time) {
    if (f && f->later) {
        // The values now, the text when someone reads the record.
        uint8_t packed[kMaxPacked];
        if (f->fits) {
            const size_t size = f->program.capture(packed, args);
            addLocked(driverId, type, packed, size, time, f, true);
            return;
        }
        va_list again;
        va_copy(again, args);
        const size_t size = f->program.capture(packed, again);
        va_end(again);
        const size_t len = dbgrec::recordLength(size);
        if (size <= dbgrec::kMaxData && f->program.packedSize() <= len - dbgrec::kHeaderSize) {
            if (len > bufferSize) return;
            addLocked(driverId, type, packed, size, time, f, true);
            return;
        }
    }
    printText(driverId, type, format, f, args, time);
}

__attribute__((noinline)) void Qalvern::Impl::printText(uint16_t driverId, uint16_t type, const char* format,
                                                        const Format* f, va_list args, uint64_t time) {
    char text[dbgrec::kMaxData + 1];
    int n = -1;
    if (f && f->compiled) {
        va_list again;
        va_copy(again, args);
        n = f->program.run(text, sizeof text, again);
        va_end(again);
    }
    if (n < 0) n = std::vsnprintf(text, sizeof text, format, args);
    if (n < 0) return;
    const size_t size = std::min<size_t>(size_t(n), dbgrec::kMaxData);
    if (dbgrec::recordLength(size) > bufferSize) return;
    addLocked(driverId, type, text, size, time, f);
}

__attribute__((noinline)) const Qalvern::Impl::Format* Qalvern::Impl::intern(const char* format) {
    const size_t i = slotOf(format);
    FormatSlot& slot = formatSlots[i];
    const uint64_t unloads = g_imageUnloads.load(std::memory_order_acquire);
    const bool seenHere = slot.address == format;
    if (seenHere && slot.fixed && slot.unloads == unloads) return slot.format;
    if (seenHere && std::strncmp(slot.format->text.c_str(), format, slot.format->text.size() + 1) == 0) {
        if (slot.fixed) slot.fixed = inReadOnlyImage(format, slot.format->text.size() + 1); // images went
        slot.unloads = unloads;
        noteSlot(i);
        return slot.format;
    }
    const std::string_view text(format);
    auto it = formats.find(text);
    if (it == formats.end()) {
        if (formats.size() >= kMaxFormats) return nullptr;
        auto f = std::make_unique<Format>();
        f->text = text;
        f->compiled = f->program.compile(format);
        f->later = f->compiled && f->program.numbersOnly() && f->program.packedSize() <= kMaxPacked;
        size_t shortest = 0, longest = 0;
        f->fits = f->later && f->program.capturedLengths(&shortest, &longest) && longest <= dbgrec::kMaxData &&
                  f->program.packedSize() <= dbgrec::recordLength(shortest) - dbgrec::kHeaderSize &&
                  dbgrec::recordLength(longest) <= bufferSize;
        f->quick = f->fits && f->program.narrow();
        FormatExtra& x = extras[formats.size()];
        f->extra = &x;
        x = FormatExtra{};
        x.format = f.get();
        x.slotBytes = 8 * f->program.packCount();
#ifdef QALVERN_QUICK_PRINTS
        if (f->quick) x.tail = tailFor(f->program);
#endif
        x.pendingEntry = uintptr_t(f.get()) | 1;
        x.tailBase = uint32_t(f->program.literalLength());
        for (unsigned i = 0; f->quick && i < f->program.packCount(); ++i) x.tailBase += f->program.narrowKind(i) == 2;
        x.writer = f->later ? f->program.narrowWriter() : nullptr;
        x.remembers = f->later && f->program.narrow() && f->program.packedSize() <= sizeof x.lastValues;
        it = formats.emplace(std::string_view(f->text), std::move(f)).first;
    }
    // An address that held another text since the last unload is a buffer.
    const bool fixed = (!seenHere || slot.unloads != unloads) && inReadOnlyImage(format, text.size() + 1);
    slot = {format, it->second.get(), unloads, fixed};
    noteSlot(i);
    return slot.format;
}

namespace {

// Copies n bytes (at most 48) without a call.
inline void copyShort(uint8_t* to, const uint8_t* from, size_t n) {
    auto piece = [&](size_t at, auto word) __attribute__((always_inline)) {
        std::memcpy(&word, from + at, sizeof word);
        std::memcpy(to + at, &word, sizeof word);
    };
    struct Block {
        uint64_t a, b;
    };
    if (n >= 16) {
        piece(0, Block{});
        if (n > 32) piece(16, Block{});
        piece(n - 16, Block{});
    } else if (n >= 8) {
        piece(0, uint64_t{});
        piece(n - 8, uint64_t{});
    } else if (n >= 4) {
        piece(0, uint32_t{});
        piece(n - 4, uint32_t{});
    } else if (n) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

} // namespace

void Qalvern::Impl::settle(size_t i) {
    const PrintFormat* f = store.pending(i);
    if (!f) return;
    const FormatProgram* p = &f->program;
    FormatExtra& x = extra(f);
    const size_t area = store[i].size() - dbgrec::kHeaderSize;
    uint8_t* rec = store.settle(i);
    uint8_t* const data = rec + dbgrec::kHeaderSize;
    const size_t size = le::rd16(rec + offsetof(dbgrec::DebugEntryHeader, size));
    uint8_t packed[kMaxPacked];
    std::memset(packed, 0, sizeof x.lastValues); // values of fewer bytes compare with their zeros
    copyPacked(packed, data, p->packedSize());
    // A format of 32-bit numbers writes its text in place: the padding first,
    // in one store over the record's last bytes (its area is 4 bytes, or 12
    // or more, and the padding at most 7), then the text over what it covers.
    static constexpr uint8_t kZeros[8] = {};
    if (area >= 8) std::memcpy(data + area - 8, kZeros, 8);
    else std::memcpy(data, kZeros, 4);
    if (x.remembers) {
        uint64_t values[2];
        std::memcpy(values, packed, sizeof values);
        if (size == x.lastSize && values[0] == x.lastValues[0] && values[1] == x.lastValues[1]) {
            copyShort(data, reinterpret_cast<const uint8_t*>(x.lastText), size);
            return;
        }
        if (size > area || !p->writeNarrow(x.writer, reinterpret_cast<char*>(data), size, packed))
            return settleText(data, area, size, p, packed);
        if (size <= FormatExtra::kRememberedText) {
            x.lastSize = uint16_t(size);
            x.lastValues[0] = values[0];
            x.lastValues[1] = values[1];
            copyShort(reinterpret_cast<uint8_t*>(x.lastText), data, size);
        }
        return;
    }
    if (size <= area && p->writeNarrow(x.writer, reinterpret_cast<char*>(data), size, packed)) return;
    settleText(data, area, size, p, packed);
}

// The rest of settle() for a format whose text goes through runPacked().
void Qalvern::Impl::settleText(uint8_t* data, size_t area, size_t size, const FormatProgram* p,
                               const uint8_t* packed) {
    char text[dbgrec::kMaxData + 1];
    const int n = p->runPacked(text, sizeof text, packed);
    // The length was taken from the same values: n is the header's size.
    const size_t put = n < 0 ? 0 : std::min(size_t(n), size);
    std::memcpy(data, text, put);
    std::memset(data + put, 0, area - put);
}

uint16_t Qalvern::Impl::assignId() {
    for (;;) {
        uint16_t id = nextId++;
        if (nextId == 0xFFFF) nextId = 1;
        if (id == kAdapterLogId) continue;
        if (!findDriver(id)) return id;
    }
}

Qalvern::Driver* Qalvern::Impl::findDriver(uint16_t id) {
    for (auto& d : driverList)
        if (d.id == id) return &d;
    return nullptr;
}

// ---- entries the drivers call ----------------------------------------------------------

namespace {

Qalvern::Impl* currentImpl();

// What the print entries store for a class and a format or record pointer.
__attribute__((noinline)) void storePrint(Qalvern::Impl* q, uint16_t driverId, uint32_t dbgClass,
                                          const char* format, va_list args, bool second) {
    uint8_t cls = uint8_t(dbgClass >> 8);
    // Binary classes carry a (pointer, length) pair, never a format.
    if (dbgClass == 0x600 || dbgClass == 0xE00) {
        unsigned len = va_arg(args, unsigned);
        if (!format) len = 0;
        q->add(driverId, dbgrec::msgType(cls, dbgrec::KindBinary), format, len);
        return;
    }
    if (dbgClass == 0x500 && (!format || format[0] == '\0' || second)) {
        // Adapter trace record: (pointer, record code, length).
        const uint8_t* p = va_arg(args, const uint8_t*);
        unsigned code = va_arg(args, unsigned);
        unsigned len = va_arg(args, unsigned);
        if (!p) len = 0;
        if (len > dbgrec::kMaxData - 2) len = dbgrec::kMaxData - 2;
        uint8_t buf[dbgrec::kMaxData];
        le::wr16(buf, uint16_t(code));
        if (len) std::memcpy(buf + 2, p, len);
        q->add(driverId, dbgrec::msgType(cls, dbgrec::KindBinary), buf, len + 2);
        return;
    }
    if (!format) return;
    if (cls < 1 || cls > 32) cls = kClassText;
    q->printAny(driverId, dbgrec::msgType(cls, dbgrec::KindTokens), format, args);
}

// The classes whose prints are always texts (bit n: class n): 1 to 32 but
// 5 (a text or an adapter trace record), 6 and 14 (blocks of bytes).
constexpr uint64_t kTextClasses = (uint64_t(1) << 33) - 2 - (1u << 5 | 1u << 6 | 1u << 14);

// The print entries: nearly every print is of a text class with its
// format, stored in the entry's own call; the rest go to storePrint().
__attribute__((always_inline)) inline void entryPrint(uint16_t driverId, uint32_t dbgClass, const char* format,
                                                      va_list args, bool second) {
    Machine* m = currentMachine();
    if (!m || !m->qalvern()) return;
    Qalvern::Impl* q = m->qalvern()->impl();
    if (!(dbgClass & ~0x3F00u) && (kTextClasses >> (dbgClass >> 8) & 1) && format) [[likely]] {
        q->print(driverId, uint16_t(dbgClass | dbgrec::KindTokens), format, args);
        return;
    }
    storePrint(q, driverId, dbgClass, format, args, second);
}

void qalvernPrint(uint16_t driverId, uint32_t dbgClass, const char* format, va_list args) {
    entryPrint(driverId, dbgClass, format, args, false);
}

void qalvernPrint2(uint16_t driverId, uint32_t dbgClass, const char* format, va_list args) {
    entryPrint(driverId, dbgClass, format, args, true);
}

void qalvernOldPrint(uint16_t driverId, const char* format, va_list args) {
    entryPrint(driverId, 0x100, format, args, false);
}

void qalvernEvent(uint16_t driverId, uint32_t code, va_list strings) {
    Qalvern::Impl* q = currentImpl();
    if (!q) return;
    EventLogEntry e;
    e.code = code;
    char text[dbgrec::kMaxData + 1];
    int n = snprintf(text, sizeof text, "event 0x%08X:", code);
    for (int i = 0; i < 16; ++i) { // a list without its NULL end stops here
        const char* s = va_arg(strings, const char*);
        if (!s) break;
        e.strings.emplace_back(s);
        if (n >= 0 && size_t(n) < sizeof text) n += snprintf(text + n, sizeof text - n, " %s", s);
    }
    q->machine.eventLog().push_back(e);
    size_t len = std::min<size_t>(n < 0 ? 0 : size_t(n), dbgrec::kMaxData);
    q->add(driverId, dbgrec::msgType(kClassEvent, dbgrec::KindTokens), text, len);
}

void qalvernDeregister(void* handle) {
    Qalvern::Impl* q = currentImpl();
    if (!q || !handle) return;
    std::lock_guard<StoreLock> g(q->mu);
    auto& list = q->driverList;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Qalvern::Driver& d) { return d.handle == handle; }),
               list.end());
}

void registerHandle(Qalvern::Impl* q, DbgHandle* h) {
    char name[sizeof h->drvName + 1] = {};
    char tag[sizeof h->drvTag + 1] = {};
    std::memcpy(name, h->drvName, sizeof h->drvName);
    std::memcpy(tag, h->drvTag, sizeof h->drvTag);
    std::lock_guard<StoreLock> g(q->mu);
    // A handle registered again ends its previous registration.
    auto& list = q->driverList;
    list.erase(
        std::remove_if(list.begin(), list.end(), [&](const Qalvern::Driver& d) { return d.handle == h; }),
        list.end());
    uint16_t id = 0;
    auto known = q->idByName.find(name);
    if (known != q->idByName.end() && !q->findDriver(known->second)) id = known->second;
    if (!id) {
        id = q->assignId();
        q->idByName[name] = id;
    }
    h->id = id;
    if (q->oldInterface) {
        h->oldWord1 = 1;
        h->oldWord2 = 1;
        DbgDeregisterEntry end = qalvernDeregister;
        std::memcpy(reinterpret_cast<uint8_t*>(h) + kDbgHandleOldDeregisterOffset, &end, sizeof end);
    } else {
        h->dbg_end = qalvernDeregister;
        h->dbg_prt = qalvernPrint;
        h->dbg_old = qalvernOldPrint;
        h->dbg_ev = qalvernEvent;
        h->dbg_irq = qalvernPrint2;
        if (q->bothInterfaces) h->oldWord1 = h->oldWord2 = 1;
    }
    list.push_back(Qalvern::Driver{id, name, tag, h});
}

} // namespace

extern "C" void qalvernRegistrationEntry(const char* format, ...) {
    Qalvern::Impl* q = currentImpl();
    if (!q || !format) return;
    va_list ap;
    va_start(ap, format);
    if (format[0] == '\0') {
        // The registration marker; an empty plain print has nothing to store.
        if (format[1] == kDbgRegisterMarker[1] && format[2] == '\0') {
            DbgHandle* h = va_arg(ap, DbgHandle*);
            if (h) registerHandle(q, h);
        }
        va_end(ap);
        return;
    }
    char text[dbgrec::kMaxData + 1];
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    if (n < 0) return;
    q->add(0, dbgrec::msgType(kClassText, dbgrec::KindText), text,
           std::min<size_t>(size_t(n), dbgrec::kMaxData));
}

namespace {
Qalvern::Impl* currentImpl() {
    Machine* m = currentMachine();
    if (!m || !m->qalvern()) return nullptr;
    return m->qalvern()->impl();
}
} // namespace

// ---- the object ---------------------------------------------------------------------------

std::string Qalvern::Record::text() const {
    auto end = std::find(data.begin(), data.end(), uint8_t(0));
    return std::string(data.begin(), end);
}

Qalvern::Qalvern(Machine& machine, size_t bufferSize) : impl_(std::make_unique<Impl>(machine, bufferSize)) {}

Qalvern::~Qalvern() {
    stopServing();
}

bool Qalvern::install() {
    if (impl_->device) return true;
    DEVICE_OBJECT* dev = nullptr;
    if (impl_->machine.createDevice(nullptr, 8, kDeviceName, 0, &dev) != STATUS_SUCCESS || !dev) return false;
    void (*entry)(const char*, ...) = qalvernRegistrationEntry;
    std::memcpy(dev->DeviceExtension, &entry, sizeof entry);
    impl_->device = dev;
    return true;
}

void Qalvern::uninstall() {
    stopServing();
    if (impl_->device) impl_->machine.deleteDevice(impl_->device);
    impl_->device = nullptr;
}

namespace {
Qalvern::Record decodeRecord(std::span<const uint8_t> r) {
    dbgrec::DebugEntryHeader h;
    std::memcpy(&h, r.data(), sizeof h);
    return Qalvern::Record{
        h.time, h.driverId, h.msgType, h.sequence,
        std::vector<uint8_t>(r.begin() + dbgrec::kHeaderSize, r.begin() + dbgrec::kHeaderSize + h.size)};
}
} // namespace

std::vector<Qalvern::Record> Qalvern::records() const {
    std::lock_guard<StoreLock> g(impl_->mu);
    std::vector<Record> out;
    out.reserve(impl_->store.uncopied());
    for (size_t i = impl_->store.copyStart(); i < impl_->store.size(); ++i) {
        impl_->settle(i);
        out.push_back(decodeRecord(impl_->store[i]));
    }
    return out;
}

uint64_t Qalvern::readSince(uint64_t* cursor, const std::function<void(const RecordView&)>& fn) const {
    static const FormatSet none;
    uint64_t passed = 0;
    return readSince(cursor, fn, none, &passed);
}

uint64_t Qalvern::FormatSet::newTag() {
    static std::atomic<uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint64_t Qalvern::readSince(uint64_t* cursor, const std::function<void(const RecordView&)>& fn,
                            const FormatSet& passOver, uint64_t* passed) const {
    std::lock_guard<StoreLock> g(impl_->mu);
    const uint64_t added = impl_->store.taken();
    const uint64_t first = added - impl_->store.size();
    uint64_t skipped = 0;
    if (*cursor > added) *cursor = added; // the store was cleared
    if (*cursor < first) {
        skipped = first - *cursor;
        *cursor = first;
    }
    // Since the last look at this set, only records of formats it holds.
    const uint64_t tag = passOver.tag();
    if (impl_->quietTag == tag && impl_->loudEnd <= *cursor) {
        *passed += added - *cursor;
        *cursor = added;
        return skipped;
    }
    // From here the stores tell of the records of formats not known to be in
    // this set; those found in it are marked so as records come.
    impl_->quietTag = tag;
    // `fn` adds no record (the store is locked), so the count holds; records
    // passed over are counted in a local, which no store of `fn` can touch.
    const RecordStore& store = impl_->store;
    const size_t count = store.size();
    uint64_t passedHere = 0;
    for (size_t i = size_t(*cursor - first); i < count; ++i) {
        const PrintFormat* f = store.format(i);
        const char* format = f ? f->text.c_str() : nullptr;
        if (passOver.contains(format)) {
            f->quietFor = tag;
            ++passedHere;
            continue;
        }
        const std::span<const uint8_t> r = store[i];
        dbgrec::DebugEntryHeader h;
        std::memcpy(&h, r.data(), sizeof h);
        fn(RecordView(h.time, h.driverId, h.msgType, h.sequence, h.size, r.size(), format, impl_.get(), i));
    }
    *passed += passedHere;
    *cursor = added;
    return skipped;
}

const uint8_t* Qalvern::RecordView::encoded() const {
    impl_->settle(index_);
    return impl_->store[index_].data();
}

const uint8_t* Qalvern::RecordView::data() const {
    return encoded() + dbgrec::kHeaderSize;
}

std::string_view Qalvern::RecordView::text() const {
    const uint8_t* d = data();
    const void* nul = std::memchr(d, 0, size);
    return std::string_view(reinterpret_cast<const char*>(d), nul ? size_t(static_cast<const uint8_t*>(nul) - d) : size);
}

uint64_t Qalvern::overflowed() const {
    std::lock_guard<StoreLock> g(impl_->mu);
    return impl_->store.pushedOut();
}

std::vector<Qalvern::Driver> Qalvern::drivers() const {
    std::lock_guard<StoreLock> g(impl_->mu);
    return impl_->driverList;
}

size_t Qalvern::bufferSize() const {
    return impl_->bufferSize;
}

void Qalvern::clear() {
    std::lock_guard<StoreLock> g(impl_->mu);
    impl_->store.clear();
    impl_->loudEnd = 0;
}

void Qalvern::setBothInterfaces(bool both) {
    impl_->bothInterfaces = both;
}

void Qalvern::setOldInterface(bool old) {
    impl_->oldInterface = old;
}

void Qalvern::usePlainStoreLocks(bool plain) {
    g_plainStoreLocks.store(plain, std::memory_order_relaxed);
}

bool Qalvern::storeLockBiased() const {
    return impl_->mu.biased();
}

namespace {

// The stores of the process, told when an image goes: a list through the
// stores themselves, which takes nothing from the heap.
std::mutex g_storesLock;
Qalvern::Impl* g_stores = nullptr;

} // namespace

Qalvern::Impl::Impl(Machine& m, size_t size) : machine(m), bufferSize(size), store(size) {
    std::lock_guard<std::mutex> g(g_storesLock);
    quickUnloads = g_imageUnloads.load(std::memory_order_acquire);
    nextStore = g_stores;
    g_stores = this;
}

Qalvern::Impl::~Impl() {
    std::lock_guard<std::mutex> g(g_storesLock);
    for (Impl** p = &g_stores; *p; p = &(*p)->nextStore)
        if (*p == this) {
            *p = nextStore;
            break;
        }
}

void Qalvern::imageUnloaded() {
    std::lock_guard<std::mutex> g(g_storesLock);
    const uint64_t unloads = g_imageUnloads.fetch_add(1, std::memory_order_acq_rel) + 1;
    for (Impl* q = g_stores; q; q = q->nextStore) q->forgetQuickSlots(unloads);
}

void Qalvern::addRecord(uint16_t driverId, uint16_t msgType, const void* data, size_t size) {
    impl_->add(driverId, msgType, data, size);
}

// ---- device commands ------------------------------------------------------------------------

uint32_t Qalvern::Impl::command(const uint8_t* in, uint32_t inLen, uint8_t* out, uint32_t outLen,
                                uint32_t* returned, bool mayPend) {
    using Cmd = dbgrec::DbgCommand;
    if (inLen < sizeof(Cmd) || !in) return kErrorInvalidParameter;
    uint32_t cmd = le::rd32(in + offsetof(Cmd, command)), arg1 = le::rd32(in + offsetof(Cmd, arg1)),
             arg2 = le::rd32(in + offsetof(Cmd, arg2));
    if (outLen && !out) return kErrorInvalidParameter;
    std::unique_lock<StoreLock> g(mu);
    uint64_t now = store.newestTime();
    switch (cmd) {
    case DBG_COPY_LOGS: {
        if (!store.uncopied()) {
            if (mayPend) return kErrorIoPending;
            return 0;
        }
        // The limit is a wish: at least one record goes out when the buffer holds it.
        uint32_t limit = arg1 ? std::min(arg1, outLen) : outLen;
        uint32_t n = 0;
        for (size_t i = store.copyStart(); i < store.size(); ++i) {
            settle(i);
            const auto r = store[i];
            if (n + r.size() > outLen) break;
            if (n && n + r.size() > limit) break;
            std::memcpy(out + n, r.data(), r.size());
            n += uint32_t(r.size());
            store.handOut(i);
        }
        if (n == 0) return kErrorInvalidParameter; // output buffer cannot hold one record
        *returned = n;
        return 0;
    }
    case DBG_FLUSH_LOGS:
        return 0;
    case DBG_LIST_DRVS: {
        uint32_t n = 0;
        for (auto& d : driverList) {
            std::string text = d.name + ": " + d.version;
            size_t size = std::min(text.size() + 1, dbgrec::kMaxData);
            size_t len = dbgrec::recordLength(size);
            if (n + len > outLen) break;
            dbgrec::writeRecord(out + n, now, d.id, dbgrec::msgType(kClassText, dbgrec::KindText),
                                lastSequence, text.c_str(), size);
            out[n + dbgrec::kHeaderSize + size - 1] = 0;
            n += uint32_t(len);
        }
        *returned = n;
        return 0;
    }
    case DBG_GET_MASK:
    case DBG_SET_MASK: {
        Driver* d = findDriver(uint16_t(arg1));
        if (arg1 > 0xFFFF || !d) return kErrorInvalidParameter;
        auto* h = static_cast<DbgHandle*>(d->handle);
        if (cmd == DBG_SET_MASK) {
            // The driver reads the mask at every trace call: it acts at once.
            __atomic_store_n(&h->dbgMask, arg2, __ATOMIC_RELAXED);
            BoardNotifyEntry notify = nullptr;
            if (h->interfaceVersion == 2 && h->reserved160)
                std::memcpy(&notify, reinterpret_cast<uint8_t*>(uintptr_t(h->reserved160)) + 8,
                            sizeof notify);
            if (notify && server.joinable() && std::this_thread::get_id() == server.get_id()) {
                // The tool's request came over the socket: the board's code
                // runs on its machine, not on the server thread.
                maskNotices.push_back({notify, d->id, h});
                return 0;
            }
            g.unlock();
            if (notify) notify(h);
            return 0;
        }
        uint32_t mask = __atomic_load_n(&h->dbgMask, __ATOMIC_RELAXED);
        if (outLen < dbgrec::recordLength(4)) return kErrorInvalidParameter;
        uint8_t word[4];
        le::wr32(word, mask);
        *returned = uint32_t(dbgrec::writeRecord(
            out, now, d->id, dbgrec::msgType(kClassText, dbgrec::KindMask), lastSequence, word, 4));
        return 0;
    }
    case DBG_GET_BUFSIZE:
        if (outLen < 4) return kErrorInvalidParameter;
        le::wr32(out, uint32_t(bufferSize));
        *returned = 4;
        return 0;
    default:
        return kErrorInvalidParameter;
    }
}

uint32_t Qalvern::control(uint32_t code, const void* in, uint32_t inLen, void* out, uint32_t outLen,
                          uint32_t* returned, bool mayPend) {
    uint32_t dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    if (code == kIoctlCommand)
        return impl_->command(static_cast<const uint8_t*>(in), inLen, static_cast<uint8_t*>(out), outLen,
                              returned, mayPend);
    if (code == kIoctlWriteLine) {
        if (!in || inLen == 0) return kErrorInvalidParameter;
        const char* text = static_cast<const char*>(in);
        size_t len = strnlen(text, inLen);
        impl_->add(0, dbgrec::msgType(kClassText, dbgrec::KindText), text, std::min(len, dbgrec::kMaxData));
        return 0;
    }
    return kErrorInvalidFunction;
}

// ---- socket server ----------------------------------------------------------------------------

namespace {

struct Client {
    int fd;
    std::vector<uint8_t> in;
    bool dead = false;
    // Answers not yet taken by the reader, from `sent` on: a reader that
    // stops reading for a while keeps its connection and its answers, and
    // the other readers are served meanwhile.
    std::vector<uint8_t> out;
    size_t sent = 0;
};

// A reader that lets this much pile up unread is dropped.
constexpr size_t kMaxUnread = size_t(64) << 20;
// The answer buffer a connection keeps once its reader has taken everything.
constexpr size_t kKeptAnswerBuffer = size_t(1) << 20;

struct PendingCopy {
    int fd;
    uint32_t tag;
    uint32_t outLen;
    uint8_t cmd[16];
    std::chrono::steady_clock::time_point deadline;
};

// Sends what the reader's socket takes now; false when the connection is gone.
bool flushAnswers(Client& c) {
    while (c.sent < c.out.size()) {
        ssize_t w = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            return false;
        }
        c.sent += size_t(w);
    }
    if (c.sent == c.out.size()) {
        // All taken: the buffer of a burst goes back as well.
        if (c.out.capacity() > kKeptAnswerBuffer)
            std::vector<uint8_t>().swap(c.out);
        else
            c.out.clear();
        c.sent = 0;
    } else if (c.sent >= c.out.size() / 2) {
        // A reader that takes its answers steadily but never all of them:
        // what it has taken is not kept for it.
        c.out.erase(c.out.begin(), c.out.begin() + std::ptrdiff_t(c.sent));
        c.sent = 0;
    }
    return true;
}

// Queues one answer behind those the reader has yet to take and sends what it takes now.
bool sendAnswer(Client& c, uint32_t tag, uint32_t status, const uint8_t* out, uint32_t n) {
    if (c.out.size() - c.sent + 16 + n > kMaxUnread) return false;
    uint8_t head[16];
    le::wr32(head, Qalvern::kSocketMagic);
    le::wr32(head + 4, tag);
    le::wr32(head + 8, status);
    le::wr32(head + 12, n);
    c.out.insert(c.out.end(), head, head + sizeof head);
    if (n) c.out.insert(c.out.end(), out, out + n);
    return flushAnswers(c);
}

} // namespace

bool Qalvern::serve(const std::string& path) {
    if (impl_->server.joinable()) return false;
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        return false;
    }
    impl_->listenFd = fd;
    impl_->socketPath = path;
    impl_->stop = false;
    impl_->server = std::thread([this] { impl_->serveLoop(); });
    return true;
}

void Qalvern::deliverMaskNotices() {
    std::vector<Impl::MaskNotice> due;
    {
        std::lock_guard<StoreLock> g(impl_->mu);
        if (impl_->maskNotices.empty()) return;
        due.swap(impl_->maskNotices);
    }
    Impl* q = impl_.get();
    for (const Impl::MaskNotice& n : due)
        q->scheduler.post(q->scheduler.now(), &q->machine, nullptr, RunLevel::Passive, [q, n] {
            {
                // A board that went meanwhile hears nothing.
                std::lock_guard<StoreLock> g(q->mu);
                Driver* d = q->findDriver(n.id);
                if (!d || d->handle != n.handle) return;
            }
            n.notify(n.handle);
        }, "mask notice");
}

void Qalvern::stopServing() {
    if (!impl_->server.joinable()) return;
    impl_->stop = true;
    impl_->server.join();
    ::close(impl_->listenFd);
    impl_->listenFd = -1;
    ::unlink(impl_->socketPath.c_str());
}

void Qalvern::Impl::serveLoop() {
    std::vector<Client> clients;
    std::vector<PendingCopy> pending;
    std::vector<uint8_t> out;
    while (!stop) {
        std::vector<pollfd> fds;
        fds.push_back({listenFd, POLLIN, 0});
        for (auto& c : clients)
            fds.push_back({c.fd, short(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
        int r = ::poll(fds.data(), fds.size(), 10);
        if (r > 0 && (fds[0].revents & POLLIN)) {
            int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (c >= 0) clients.push_back(Client{c, {}, false, {}, 0});
        }
        for (size_t i = 1; r > 0 && i < fds.size(); ++i) {
            Client& c = clients[i - 1];
            if ((fds[i].revents & POLLOUT) && !flushAnswers(c)) c.dead = true;
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            uint8_t buf[4096];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                c.dead = true;
                continue;
            }
            c.in.insert(c.in.end(), buf, buf + n);
            // Work off every whole request frame.
            while (!c.dead && c.in.size() >= 20) {
                uint32_t magic = le::rd32(c.in.data()), tag = le::rd32(c.in.data() + 4),
                         code = le::rd32(c.in.data() + 8);
                uint32_t inLen = le::rd32(c.in.data() + 12), outLen = le::rd32(c.in.data() + 16);
                if (magic != kSocketMagic || inLen > kSocketMaxInput || outLen > 0x1000000) {
                    c.dead = true; // out of step: no way to find the next frame
                    break;
                }
                if (c.in.size() < 20 + inLen) break;
                std::vector<uint8_t> input(c.in.begin() + 20, c.in.begin() + 20 + inLen);
                c.in.erase(c.in.begin(), c.in.begin() + 20 + inLen);
                out.assign(outLen, 0);
                uint32_t returned = 0;
                using Cmd = dbgrec::DbgCommand;
                bool isCopy = code == kIoctlCommand && inLen >= sizeof(Cmd) &&
                              le::rd32(input.data() + offsetof(Cmd, command)) == DBG_COPY_LOGS;
                uint32_t period = isCopy ? le::rd32(input.data() + offsetof(Cmd, arg2)) : 0;
                // Copies of one connection are answered in the order they came:
                // one behind a waiting copy waits behind it, or it would take
                // records older than those the earlier copy gets later.
                const bool behind = isCopy && std::any_of(pending.begin(), pending.end(),
                                                          [&](const PendingCopy& p) { return p.fd == c.fd; });
                uint32_t status = 0;
                if (behind) {
                    status = kErrorIoPending;
                } else if (code == kIoctlCommand) {
                    status =
                        command(input.data(), inLen, out.data(), outLen, &returned, isCopy && period != 0);
                } else if (code == kIoctlWriteLine) {
                    if (inLen == 0) {
                        status = kErrorInvalidParameter;
                    } else {
                        size_t len = strnlen(reinterpret_cast<const char*>(input.data()), inLen);
                        uint64_t stamp;
                        {
                            std::lock_guard<StoreLock> g(mu);
                            const uint64_t newest = store.newestTime();
                            stamp = newest ? newest : 1;
                        }
                        add(0, dbgrec::msgType(kClassText, dbgrec::KindText), input.data(),
                            std::min(len, dbgrec::kMaxData), stamp);
                    }
                } else {
                    status = kErrorInvalidFunction;
                }
                if (status == kErrorIoPending) {
                    PendingCopy p{c.fd,
                                  tag,
                                  outLen,
                                  {},
                                  std::chrono::steady_clock::now() + std::chrono::milliseconds(period)};
                    std::memcpy(p.cmd, input.data(), 16);
                    pending.push_back(p);
                    continue;
                }
                if (!sendAnswer(c, tag, status, out.data(), returned)) c.dead = true;
            }
        }
        // Pending copies: answer when records are there or their period ended.
        // A copy behind one of its connection that goes on waiting waits too,
        // also for records stored meanwhile (they are the earlier copy's);
        // when its period ends first, it is answered with no records.
        auto now = std::chrono::steady_clock::now();
        std::vector<int> waiting;
        for (size_t i = 0; i < pending.size();) {
            PendingCopy& p = pending[i];
            auto owner = std::find_if(clients.begin(), clients.end(), [&](const Client& c) { return c.fd == p.fd; });
            if (owner != clients.end() && !owner->dead) {
                const bool behind = std::find(waiting.begin(), waiting.end(), p.fd) != waiting.end();
                uint32_t returned = 0;
                uint32_t status = kErrorIoPending;
                if (!behind) {
                    out.assign(p.outLen, 0);
                    status = command(p.cmd, 16, out.data(), p.outLen, &returned, true);
                }
                if (status == kErrorIoPending && now < p.deadline) {
                    if (!behind) waiting.push_back(p.fd);
                    ++i;
                    continue;
                }
                if (status == kErrorIoPending) status = 0;
                if (!sendAnswer(*owner, p.tag, status, out.data(), returned)) owner->dead = true;
            }
            pending.erase(pending.begin() + i);
        }
        for (size_t i = 0; i < clients.size();) {
            if (clients[i].dead) {
                int fd = clients[i].fd;
                pending.erase(std::remove_if(pending.begin(), pending.end(),
                                             [&](const PendingCopy& p) { return p.fd == fd; }),
                              pending.end());
                ::close(fd);
                clients.erase(clients.begin() + i);
            } else {
                ++i;
            }
        }
    }
    // Answers made before the stop still reach the readers that go on taking them.
    for (auto& c : clients) {
        while (!c.dead && !c.out.empty()) {
            pollfd pf{c.fd, POLLOUT, 0};
            if (::poll(&pf, 1, 1000) <= 0 || !flushAnswers(c)) break;
        }
        ::close(c.fd);
    }
}

} // namespace platform
