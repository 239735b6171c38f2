// A record log of bounded size for the stand-ins: keeps the newest `capacity`
// entries for whoever reads them (tests index it like a vector) and counts
// every entry ever added, so that a reader that only follows what is new
// (the lab) keeps its place with an absolute index even after the oldest
// entries are gone. Long runs stay at flat memory.
//
// The entries lie in one ring whose room for `capacity` entries is taken when
// the log is made (its pages only as entries are written): a new entry takes
// the oldest one's place, so adding allocates nothing, and an entry stays
// where it is until it is the oldest and a new one comes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace platform {

template <class T> class BoundedLog {
    template <bool Const> class Iter;

  public:
    using value_type = T;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    explicit BoundedLog(size_t capacity = 4096) : capacity_(capacity ? capacity : 1) { items_.reserve(capacity_); }

    void push_back(T v) { emplace_back(std::move(v)); }
    // The place of the next entry: a fresh one while the log is not full,
    // else the oldest entry's as it is, so that the caller, making the new
    // entry there, may take over what the old one holds (its buffers).
    T& nextSlot() {
        ++total_;
        if (items_.size() < capacity_) return items_.emplace_back();
        T& slot = items_[head_];
        advance();
        return slot;
    }
    template <class... A> T& emplace_back(A&&... a) {
        ++total_;
        if (items_.size() < capacity_) return items_.emplace_back(std::forward<A>(a)...);
        T* slot = &items_[head_];
        std::destroy_at(slot);
        std::construct_at(slot, std::forward<A>(a)...);
        advance();
        return *slot;
    }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() {
        items_.clear();
        head_ = 0;
    }
    T& operator[](size_t i) { return items_[at(i)]; }
    const T& operator[](size_t i) const { return items_[at(i)]; }
    T& front() { return (*this)[0]; }
    const T& front() const { return (*this)[0]; }
    T& back() { return (*this)[size() - 1]; }
    const T& back() const { return (*this)[size() - 1]; }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size()}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    auto rbegin() { return std::reverse_iterator<iterator>(end()); }
    auto rend() { return std::reverse_iterator<iterator>(begin()); }
    auto rbegin() const { return std::reverse_iterator<const_iterator>(end()); }
    auto rend() const { return std::reverse_iterator<const_iterator>(begin()); }

    size_t capacity() const { return capacity_; }
    // Keeps the newest `capacity` entries (at least one), oldest first.
    void setCapacity(size_t capacity) {
        capacity = capacity ? capacity : 1;
        const size_t keep = size() < capacity ? size() : capacity;
        std::vector<T> items;
        items.reserve(capacity);
        for (size_t i = size() - keep; i < size(); ++i) items.push_back(std::move((*this)[i]));
        items_ = std::move(items);
        head_ = 0;
        capacity_ = capacity;
    }
    // Entries ever added, and the absolute number of the oldest one kept.
    uint64_t total() const { return total_; }
    uint64_t firstKept() const { return total_ - items_.size(); }
    // The entry with absolute number `n`, or NULL once it is gone (or not there yet).
    const T* find(uint64_t n) const {
        if (n < firstKept() || n >= total_) return nullptr;
        return &(*this)[size_t(n - firstKept())];
    }
    T* find(uint64_t n) {
        if (n < firstKept() || n >= total_) return nullptr;
        return &(*this)[size_t(n - firstKept())];
    }

  private:
    // The oldest entry's place moves on. The entry there is the next one
    // taken over, long after it was last touched: its line is asked for now,
    // so that the next entry finds it in the cache.
    void advance() {
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        __builtin_prefetch(&items_[head_], 1);
    }
    // Where the i-th oldest entry lies: the ring starts at head_ once full
    // (head_ is 0 until then).
    size_t at(size_t i) const {
        const size_t p = head_ + i;
        return p < items_.size() ? p : p - items_.size();
    }

    template <bool Const> class Iter {
        using Log = std::conditional_t<Const, const BoundedLog, BoundedLog>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;

        Iter() = default;
        Iter(Log* log, size_t i) : log_(log), i_(i) {}
        operator Iter<true>() const { return {log_, i_}; }

        reference operator*() const { return (*log_)[i_]; }
        pointer operator->() const { return &(*log_)[i_]; }
        reference operator[](difference_type n) const { return (*log_)[size_t(difference_type(i_) + n)]; }
        Iter& operator++() {
            ++i_;
            return *this;
        }
        Iter operator++(int) {
            Iter o = *this;
            ++i_;
            return o;
        }
        Iter& operator--() {
            --i_;
            return *this;
        }
        Iter operator--(int) {
            Iter o = *this;
            --i_;
            return o;
        }
        Iter& operator+=(difference_type n) {
            i_ = size_t(difference_type(i_) + n);
            return *this;
        }
        Iter& operator-=(difference_type n) { return *this += -n; }
        friend Iter operator+(Iter a, difference_type n) { return a += n; }
        friend Iter operator+(difference_type n, Iter a) { return a += n; }
        friend Iter operator-(Iter a, difference_type n) { return a -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) {
            return difference_type(a.i_) - difference_type(b.i_);
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.i_ <=> b.i_; }

      private:
        Log* log_ = nullptr;
        size_t i_ = 0;
    };

    std::vector<T> items_;
    size_t capacity_;
    size_t head_ = 0; // the oldest entry's place once the ring is full
    uint64_t total_ = 0;
};

} // namespace platform
