// Queued work: a move-only callable of no arguments that keeps small captures
// (up to kInline bytes, a std::function among them) in place and larger ones
// on the heap. The scheduler queues and runs many of these per frame; a
// std::function would allocate for any capture over 16 bytes.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace platform {

class Work {
public:
    static constexpr size_t kInline = 32;

    Work() noexcept = default;
    Work(std::nullptr_t) noexcept {}

    template <class F, class D = std::decay_t<F>,
              class = std::enable_if_t<!std::is_same_v<D, Work> && std::is_invocable_r_v<void, D&>>>
    Work(F&& f) { // NOLINT: converts like std::function does
        emplace(std::forward<F>(f));
    }

    // Makes this work, which is empty, hold `f` (the queue makes the work
    // of a post in its place this way).
    template <class F, class D = std::decay_t<F>> void emplace(F&& f) {
        if constexpr (fitsInline<D>()) {
            ::new (static_cast<void*>(buf_)) D(std::forward<F>(f));
            ops_ = &kInlineOps<D>;
        } else {
            D* p = new D(std::forward<F>(f));
            std::memcpy(buf_, &p, sizeof p);
            ops_ = &kHeapOps<D>;
        }
    }

    Work(Work&& o) noexcept { take(o); }
    Work& operator=(Work&& o) noexcept {
        if (this != &o) {
            reset();
            take(o);
        }
        return *this;
    }
    Work& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    ~Work() { reset(); }

    // Takes what `o` holds into this work, which is empty.
    void fill(Work&& o) noexcept { take(o); }

    explicit operator bool() const noexcept { return ops_ != nullptr; }
    void operator()() { ops_->call(buf_); }

    // Whether what the work holds needs its destructor (a plain capture
    // needs none); the second for a work known to hold something.
    bool holdsResources() const noexcept { return ops_ && ops_->destroy; }
    bool heldNeedsDestroy() const noexcept { return ops_->destroy != nullptr; }
    // Empties a work that holds no resources (holdsResources() is false).
    void forget() noexcept { ops_ = nullptr; }

    // What the work holds goes now; the work is empty again.
    void reset() noexcept {
        if (!ops_) return;
        const Ops* ops = ops_;
        ops_ = nullptr;
        if (ops->destroy) ops->destroy(buf_);
    }

private:
    struct Ops {
        void (*call)(void* buf);
        // Moves the callable from `from` to the empty `to` and ends it in
        // `from`; null: a plain copy of the buffer does.
        void (*move)(void* to, void* from) noexcept;
        void (*destroy)(void* buf) noexcept; // null: nothing to do
    };

    template <class D> static constexpr bool fitsInline() {
        return sizeof(D) <= kInline && alignof(D) <= alignof(void*) && std::is_nothrow_move_constructible_v<D>;
    }

    template <class D> static D* heapPtr(void* buf) {
        D* p;
        std::memcpy(&p, buf, sizeof p);
        return p;
    }

    template <class D>
    static constexpr bool kPlain = std::is_trivially_copyable_v<D> && std::is_trivially_destructible_v<D>;

    template <class D>
    static constexpr Ops kInlineOps{
        [](void* buf) { (*std::launder(static_cast<D*>(buf)))(); },
        kPlain<D> ? nullptr
                  : +[](void* to, void* from) noexcept {
                        D* f = std::launder(static_cast<D*>(from));
                        ::new (to) D(std::move(*f));
                        f->~D();
                    },
        kPlain<D> ? nullptr : +[](void* buf) noexcept { std::launder(static_cast<D*>(buf))->~D(); },
    };

    template <class D>
    static constexpr Ops kHeapOps{
        [](void* buf) { (*heapPtr<D>(buf))(); },
        nullptr, // the pointer moves
        [](void* buf) noexcept { delete heapPtr<D>(buf); },
    };

    [[gnu::always_inline]] void take(Work& o) noexcept {
        ops_ = o.ops_;
        if (!ops_) return;
        if (ops_->move) ops_->move(buf_, o.buf_);
        else std::memcpy(buf_, o.buf_, kInline);
        o.ops_ = nullptr;
    }

    const Ops* ops_ = nullptr;
    alignas(void*) unsigned char buf_[kInline];
};

} // namespace platform
