// A record log of bounded size for the stand-ins: keeps the newest `capacity`
// entries for whoever reads them (tests index it like a vector) and counts
// every entry ever added, so that a reader that only follows what is new
// (the lab) keeps its place with an absolute index even after the oldest
// entries are gone. Long runs stay at flat memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace platform {

template <class T> class BoundedLog {
  public:
    explicit BoundedLog(size_t capacity = 4096) : capacity_(capacity ? capacity : 1) {}

    void push_back(T v) {
        if (items_.size() == capacity_) items_.pop_front();
        items_.push_back(std::move(v));
        ++total_;
    }
    template <class... A> T& emplace_back(A&&... a) {
        if (items_.size() == capacity_) items_.pop_front();
        ++total_;
        return items_.emplace_back(std::forward<A>(a)...);
    }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    T& operator[](size_t i) { return items_[i]; }
    const T& operator[](size_t i) const { return items_[i]; }
    T& front() { return items_.front(); }
    const T& front() const { return items_.front(); }
    T& back() { return items_.back(); }
    const T& back() const { return items_.back(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }
    auto rbegin() const { return items_.rbegin(); }
    auto rend() const { return items_.rend(); }

    size_t capacity() const { return capacity_; }
    void setCapacity(size_t capacity) {
        capacity_ = capacity ? capacity : 1;
        while (items_.size() > capacity_) items_.pop_front();
    }
    // Entries ever added, and the absolute number of the oldest one kept.
    uint64_t total() const { return total_; }
    uint64_t firstKept() const { return total_ - items_.size(); }
    // The entry with absolute number `n`, or NULL once it is gone (or not there yet).
    const T* find(uint64_t n) const {
        if (n < firstKept() || n >= total_) return nullptr;
        return &items_[size_t(n - firstKept())];
    }
    T* find(uint64_t n) {
        if (n < firstKept() || n >= total_) return nullptr;
        return &items_[size_t(n - firstKept())];
    }

  private:
    std::deque<T> items_;
    size_t capacity_;
    uint64_t total_ = 0;
};

} // namespace platform
